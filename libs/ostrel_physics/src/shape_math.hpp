#pragma once
// Small float helpers of the geometry code. Every formula keeps the order it
// is written in: replays compare a hash of the results.

#include <bit>
#include <cmath>
#include <cstdint>

#include "ostrel_math/math.hpp"

namespace ostrel_physics::detail {

using ostrel_math::Quat;
using ostrel_math::Vec3;

inline constexpr float largest_float = 3.4028235e38f;

// v times its inverse length when the length exceeds min_length, else zero.
inline Vec3 normalize_above(Vec3 v, float min_length) {
  float len = std::sqrt(ostrel_math::length_squared(v));
  if (!(len > min_length)) return {};
  float inv = 1.0f / len;
  return v * inv;
}

// min(max(v, lo), hi): defined for every lo and hi, and a NaN v stays NaN
// only where the comparisons let it through.
inline float clampf(float v, float lo, float hi) {
  float m = v < lo ? lo : v;
  return m > hi ? hi : m;
}

// A key whose signed integer order is the IEEE 754 total order of the float.
inline std::int32_t total_order_key(float f) {
  std::int32_t i = std::bit_cast<std::int32_t>(f);
  return i < 0 ? static_cast<std::int32_t>(i ^ 0x7FFFFFFF) : i;
}

inline bool total_less(float a, float b) {
  return total_order_key(a) < total_order_key(b);
}

inline Vec3 abs3(Vec3 v) {
  return {std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)};
}

inline float component(Vec3 v, int i) {
  return i == 0 ? v.x : i == 1 ? v.y : v.z;
}

inline bool finite3(Vec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Columns of the rotation matrix of a unit quaternion.
inline Vec3 axis_x(Quat q) {
  return {1.0f - 2.0f * (q.y * q.y + q.z * q.z), 2.0f * (q.x * q.y + q.z * q.w),
          2.0f * (q.x * q.z - q.y * q.w)};
}
inline Vec3 axis_y(Quat q) {
  return {2.0f * (q.x * q.y - q.z * q.w), 1.0f - 2.0f * (q.x * q.x + q.z * q.z),
          2.0f * (q.y * q.z + q.x * q.w)};
}
inline Vec3 axis_z(Quat q) {
  return {2.0f * (q.x * q.z + q.y * q.w), 2.0f * (q.y * q.z - q.x * q.w),
          1.0f - 2.0f * (q.x * q.x + q.y * q.y)};
}

}  // namespace ostrel_physics::detail
