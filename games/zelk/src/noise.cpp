/*
 * Turns integers into repeatable pseudo-random fractions, hue, saturation and value into linear
 * colour, angles into a quaternion, and a ground position into a hill height. Each result depends
 * on the arguments alone and no state is kept, so callers may run in whatever order they like and
 * still get the same world.
 */
#include "zelk_game/noise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk_game {

using ostrel_math::Color;
using ostrel_math::Quat;

std::uint32_t hash_u32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

float noise(std::uint32_t x) {
  // The factor is 2^-32. Both ends can occur: hash_u32(0) is 0, and the largest hashes round up to
  // 2^32 as floats and give 1.0.
  return static_cast<float>(hash_u32(x)) * 2.3283064e-10f;
}

namespace {

float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// floor(f) as an integer: NaN gives 0, values past the range saturate.
int sector_of(float f) {
  float s = std::floor(f);
  if (std::isnan(s)) return 0;
  if (s >= 2147483647.0f) return std::numeric_limits<int>::max();
  if (s <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(s);
}

Quat axis_turn(float x, float y, float z, float angle) {
  float s = std::sin(angle / 2.0f);
  return Quat{x * s, y * s, z * s, std::cos(angle / 2.0f)};
}

}  // namespace

Color hsv_color(float h, float s, float v) {
  // Only the fraction of the hue counts, so 1.25 acts as 0.25, which gives 1.5: sector 1, half way
  // through.
  float f = (h - std::floor(h)) * 6.0f;
  int sector = sector_of(f);
  f = f - std::floor(f);
  float p = v * (1.0f - s);
  float q = v * (1.0f - s * f);
  float t = v * (1.0f - s * (1.0f - f));
  float r, g, b;
  switch (sector) {
    case 0:
      r = v, g = t, b = p;
      break;
    case 1:
      r = q, g = v, b = p;
      break;
    case 2:
      r = p, g = v, b = t;
      break;
    case 3:
      r = p, g = q, b = v;
      break;
    case 4:
      r = t, g = p, b = v;
      break;
    default:
      r = v, g = p, b = q;
      break;
  }
  return Color{srgb_to_linear(r), srgb_to_linear(g), srgb_to_linear(b), 1.0f};
}

Quat euler_rotation(float yaw, float pitch, float roll) {
  return axis_turn(0.0f, 1.0f, 0.0f, yaw) * axis_turn(1.0f, 0.0f, 0.0f, pitch) *
         axis_turn(0.0f, 0.0f, 1.0f, roll);
}

float hill_height(float x, float z) {
  float e1 = 4.5f * std::exp(-((x - 3.0f) * (x - 3.0f) + (z + 2.0f) * (z + 2.0f)) / 30.0f);
  float e2 = 3.0f * std::exp(-((x + 5.0f) * (x + 5.0f) + (z - 5.0f) * (z - 5.0f)) / 18.0f);
  float w = 0.3f * std::sin(0.7f * x) * std::cos(0.6f * z);
  // Full height up to 11 from the centre, fading smoothly to nothing at 14. At x = 12.5, z = 0, t
  // is 0.5 and the factor 0.5.
  float t = (14.0f - std::max(std::fabs(x), std::fabs(z))) / 3.0f;
  t = std::min(std::max(t, 0.0f), 1.0f);
  return std::max(e1 + e2 + w + 0.3f, 0.0f) * t * t * (3.0f - 2.0f * t) + 0.03f;
}

}  // namespace zelk_game
