#include "ostrel_audio/audio.hpp"

#include <gtest/gtest.h>

namespace ostrel_audio {
namespace {

using ostrel_math::Vec3;

TEST(Audio, ListenerFollowsTheCameraAndKeepsItsRightWhenDegenerate) {
  Audio audio = Audio::create();
  const SharedMixer& mixer = audio.mixer();
  ASSERT_TRUE(mixer);
  EXPECT_FALSE(audio.manual_listener);

  EXPECT_TRUE(Audio::set_listener(mixer, {0, 5, 10}, {0, 5, 0}, {0, 1, 0}));  // along -Z
  EXPECT_EQ(mixer->listener_position, (Vec3{0, 5, 10}));
  EXPECT_EQ(mixer->listener_right, (Vec3{1, 0, 0}));

  EXPECT_TRUE(Audio::set_listener(mixer, {0, 0, 0}, {3, 0, 0}, {0, 1, 0}));  // along +X
  EXPECT_EQ(mixer->listener_right, (Vec3{0, 0, 1}));

  EXPECT_FALSE(Audio::set_listener(mixer, {2, 2, 2}, {2, 2, 2}, {0, 1, 0}));
  EXPECT_EQ(mixer->listener_position, (Vec3{2, 2, 2}));
  EXPECT_EQ(mixer->listener_right, (Vec3{0, 0, 1}));

  EXPECT_FALSE(Audio::set_listener(mixer, {1, 0, 0}, {1, 4, 0}, {0, 1, 0}));  // along up
  EXPECT_EQ(mixer->listener_position, (Vec3{1, 0, 0}));
  EXPECT_EQ(mixer->listener_right, (Vec3{0, 0, 1}));
}

}  // namespace
}  // namespace ostrel_audio
