/*
 * Checks the number helpers behind the game's look and terrain against hand-worked values, a
 * second formula or a range. The tests share no state and need no window or world. Exact
 * comparisons mark results that must not drift by a bit; the others allow for float rounding.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "zelk_game/noise.hpp"

namespace zelk_game {
namespace {

TEST(Noise, HashAndNoise) {
  // Zero is a fixed point: shifts, xors and multiplications all leave it 0.
  EXPECT_EQ(hash_u32(0), 0u);
  EXPECT_EQ(noise(0), 0.0f);
  // The lowbias32 steps by hand for 1.
  std::uint32_t x = 1;
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  EXPECT_EQ(hash_u32(1), x);
  for (std::uint32_t i = 0; i < 10000; ++i) {
    float n = noise(i);
    ASSERT_GE(n, 0.0f);
    ASSERT_LE(n, 1.0f);
  }
}

TEST(Noise, HsvColours) {
  struct Case {
    float h, s, v;
    ostrel_math::Color expected;
  };
  // Expected colours are linear, not sRGB. Hue 0.55 is sector 3 with fraction 0.3, so red is 0.95
  // * (1 - 0.7) = 0.285, which decodes to 0.06603.
  const Case cases[] = {
      {0.0f, 0.0f, 1.0f, {1.0f, 1.0f, 1.0f, 1.0f}},
      {0.5f, 1.0f, 1.0f, {0.0f, 1.0f, 1.0f, 1.0f}},
      {0.55f, 0.7f, 0.95f, {0.06603f, 0.52330f, 0.89001f, 1.0f}},
  };
  for (const Case& c : cases) {
    ostrel_math::Color got = hsv_color(c.h, c.s, c.v);
    EXPECT_NEAR(got.r, c.expected.r, 1e-4f) << c.h;
    EXPECT_NEAR(got.g, c.expected.g, 1e-4f) << c.h;
    EXPECT_NEAR(got.b, c.expected.b, 1e-4f) << c.h;
    EXPECT_EQ(got.a, 1.0f);
  }
  // Hue wraps by whole turns, negative hues included.
  EXPECT_EQ(hsv_color(0.25f, 0.6f, 0.9f), hsv_color(1.25f, 0.6f, 0.9f));
  EXPECT_EQ(hsv_color(-0.25f, 0.6f, 0.9f), hsv_color(0.75f, 0.6f, 0.9f));
  // A NaN hue lands in sector 0 instead of reading out of range.
  ostrel_math::Color nan = hsv_color(std::nanf(""), 0.5f, 0.5f);
  EXPECT_EQ(nan.a, 1.0f);
}

TEST(Noise, EulerRotation) {
  EXPECT_EQ(euler_rotation(0.0f, 0.0f, 0.0f), (ostrel_math::Quat{0.0f, 0.0f, 0.0f, 1.0f}));
  ostrel_math::Quat half_turn = euler_rotation(3.14159265f, 0.0f, 0.0f);
  EXPECT_NEAR(half_turn.x, 0.0f, 1e-7f);
  EXPECT_NEAR(half_turn.y, 1.0f, 1e-7f);
  EXPECT_NEAR(half_turn.w, 0.0f, 1e-7f);
  // With roll 0 the closed form holds.
  float yaw = 0.7f, pitch = -0.4f;
  ostrel_math::Quat q = euler_rotation(yaw, pitch, 0.0f);
  // Yaw about Y multiplies pitch about X from the left; that order makes z negative.
  EXPECT_NEAR(q.x, std::cos(yaw / 2) * std::sin(pitch / 2), 1e-6f);
  EXPECT_NEAR(q.y, std::sin(yaw / 2) * std::cos(pitch / 2), 1e-6f);
  EXPECT_NEAR(q.z, -std::sin(yaw / 2) * std::sin(pitch / 2), 1e-6f);
  EXPECT_NEAR(q.w, std::cos(yaw / 2) * std::cos(pitch / 2), 1e-6f);
}

TEST(Noise, HillHeight) {
  EXPECT_EQ(hill_height(14.0f, 0.0f), 0.03f);
  EXPECT_EQ(hill_height(-30.0f, 50.0f), 0.03f);
  EXPECT_NEAR(hill_height(0.0f, 0.0f), 3.434f, 1e-3f);
  EXPECT_NEAR(hill_height(3.0f, -2.0f), 4.93f, 1e-2f);
}

}  // namespace
}  // namespace zelk_game
