/*
 * Checks the systems that move entities without physics. Each case puts a Transform and one motion
 * component on an entity, runs the system and reads the Transform back. Spin takes a time step and
 * builds on the current rotation, while bob and slide take the absolute time and overwrite the
 * position.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ostrel_ecs/transform.hpp"
#include "zelk_game/components.hpp"

namespace zelk_game {
namespace {

using ostrel_math::Quat;
using ostrel_math::transform::Transform;

// The absolute value treats q and -q as the same rotation, and the clamp keeps a dot product
// rounded above 1 from making acos return NaN.
float angle_between(const Quat& a, const Quat& b) {
  float d = std::fabs(a.dot(b));
  return 2.0f * std::acos(std::min(d, 1.0f));
}

TEST(Systems, SpinTurnsAboutTheWorldAxisWhateverTheOrientation) {
  ostrel_ecs::World world;
  register_components(world);
  const Quat starts[] = {Quat{}, Quat{0.3826834f, 0.0f, 0.0f, 0.9238795f}, Quat{0.5f, 0.5f, 0.5f, 0.5f}};
  // Both lengths must give the same turn, pi / 60 per step, so the axis counts only as a
  // direction.
  const Vec3 axes[] = {{0.0f, 1.0f, 0.0f}, {0.0f, 5.0f, 0.0f}};
  for (const Quat& start : starts) {
    for (Vec3 axis : axes) {
      ostrel_ecs::World w;
      ostrel_ecs::Entity e = w.spawn();
      Transform t;
      t.rotation = start;
      w.insert(e, t);
      w.insert(e, Spin{axis, 3.14159265f});
      spin_system(w, 1.0f / 60.0f);
      Quat now = w.get<Transform>(e)->rotation;
      EXPECT_NEAR(angle_between(start, now), 3.14159265f / 60.0f, 1e-5f);
      // The turn is on the left: now * start^-1 is about +Y.
      Quat delta = now * start.conjugate();
      EXPECT_NEAR(delta.x, 0.0f, 1e-6f);
      EXPECT_NEAR(delta.z, 0.0f, 1e-6f);
    }
  }
}

TEST(Systems, SpinWithoutAnAxisLeavesTheRotation) {
  // None of these can be normalised, so the rotation must stay bit for bit.
  const Vec3 axes[] = {{0.0f, 0.0f, 0.0f}, {INFINITY, 0.0f, 0.0f}, {NAN, 1.0f, 0.0f}};
  for (Vec3 axis : axes) {
    ostrel_ecs::World w;
    ostrel_ecs::Entity e = w.spawn();
    Transform t;
    t.rotation = Quat{0.0f, 0.6f, 0.0f, 0.8f};
    w.insert(e, t);
    w.insert(e, Spin{axis, 1.0f});
    spin_system(w, 1.0f / 60.0f);
    EXPECT_EQ(w.get<Transform>(e)->rotation, t.rotation);
  }
}

TEST(Systems, BobAndSlideSetTheirPositions) {
  ostrel_ecs::World w;
  ostrel_ecs::Entity bob = w.spawn();
  Transform t;
  t.position = {3.0f, 9.0f, -2.0f};
  w.insert(bob, t);
  w.insert(bob, Bob{1.2f, 0.4f, 1.7f, 0.0f});
  ostrel_ecs::Entity slide = w.spawn();
  w.insert(slide, t);
  w.insert(slide, Slide{{1.0f, 2.0f, 3.0f}, {2.0f, 0.0f, 0.0f}, 1.0f, 0.5f});

  bob_system(w, 0.0f);
  Vec3 p = w.get<Transform>(bob)->position;
  // Only y is replaced, 9 becoming the base height 1.2.
  EXPECT_EQ(p.x, 3.0f);
  EXPECT_EQ(p.y, 1.2f);
  EXPECT_EQ(p.z, -2.0f);

  float t_peak = 3.14159265f;  // sin(0.5 t) = 1
  slide_system(w, t_peak);
  // The axis length counts here: x is 1 + 2 = 3, while y and z come from the slide's origin.
  Vec3 s = w.get<Transform>(slide)->position;
  EXPECT_NEAR(s.x, 3.0f, 1e-6f);  // 2 m each side of the origin
  EXPECT_EQ(s.y, 2.0f);
  EXPECT_EQ(s.z, 3.0f);
  bob_system(w, 1.0f);
  EXPECT_EQ(w.get<Transform>(bob)->position.y, 1.2f + 0.4f * std::sin(1.7f * 1.0f + 0.0f));
}

}  // namespace
}  // namespace zelk_game
