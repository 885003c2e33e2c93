#pragma once
// Four-lane float helpers shared by the contact and joint solvers. Each is
// the scalar vector code's operation, operand for operand, so every lane's
// result is the scalar one to the bit.

#include <bit>
#include <cmath>
#include <cstdint>

#include "ostrel_physics/solver.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace ostrel_physics::solver {

[[gnu::always_inline]] inline Wide wide(float s) {
  return Wide{s, s, s, s};
}
[[gnu::always_inline]] inline Wide select(WideMask m, Wide a, Wide b) {
  return std::bit_cast<Wide>((m & std::bit_cast<WideMask>(a)) | (~m & std::bit_cast<WideMask>(b)));
}
[[gnu::always_inline]] inline Wide3 select(WideMask m, const Wide3& a, const Wide3& b) {
  return {select(m, a.x, b.x), select(m, a.y, b.y), select(m, a.z, b.z)};
}
[[gnu::always_inline]] inline bool any(WideMask m) {
#if defined(__SSE__)
  return _mm_movemask_ps(std::bit_cast<__m128>(m)) != 0;
#else
  return (m[0] | m[1] | m[2] | m[3]) != 0;
#endif
}
// Correctly rounded in every lane, as std::sqrt.
[[gnu::always_inline]] inline Wide sqrt_of(Wide x) {
#if defined(__SSE__)
  return std::bit_cast<Wide>(_mm_sqrt_ps(std::bit_cast<__m128>(x)));
#else
  return Wide{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}
[[gnu::always_inline]] inline Wide3 operator+(const Wide3& a, const Wide3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
[[gnu::always_inline]] inline Wide3 operator-(const Wide3& a, const Wide3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
[[gnu::always_inline]] inline Wide3 operator*(const Wide3& a, Wide s) {
  return {a.x * s, a.y * s, a.z * s};
}
[[gnu::always_inline]] inline Wide3 operator*(Wide s, const Wide3& a) {
  return {s * a.x, s * a.y, s * a.z};
}
[[gnu::always_inline]] inline Wide3 operator/(const Wide3& a, Wide s) {
  return {a.x / s, a.y / s, a.z / s};
}
[[gnu::always_inline]] inline Wide3 operator-(const Wide3& a) {
  return {-a.x, -a.y, -a.z};
}
[[gnu::always_inline]] inline Wide3 cross(const Wide3& a, const Wide3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
[[gnu::always_inline]] inline Wide dot(const Wide3& a, const Wide3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
[[gnu::always_inline]] inline Vec3 get(const Wide3& w, std::uint32_t l) {
  return {w.x[l], w.y[l], w.z[l]};
}
// The same vector in every lane.
[[gnu::always_inline]] inline Wide3 spread(Vec3 v) {
  return {wide(v.x), wide(v.y), wide(v.z)};
}

// Quat::rotate in lanes: v + t w + q x t with t = 2 (q x v).
struct WideQuat {
  Wide3 v;
  Wide w;
  [[gnu::always_inline]] Wide3 rotate(const Wide3& x) const {
    Wide3 t = cross(v, x) * wide(2.0f);
    return x + t * w + cross(v, t);
  }
};

}  // namespace ostrel_physics::solver
