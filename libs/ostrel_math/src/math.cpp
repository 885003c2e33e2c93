/*
 * Computes lengths, unit vectors, quaternion interpolation, matrix inverses, view and projection
 * matrices, and their text form. The normalize functions share inverse_length, whose 0 result
 * selects a fallback value; determinant and inverse share the 2x2 minors. Matrices are arrays of
 * columns, so a braced row in a returned Mat4 is one column. The text writers append to the
 * caller's string.
 */
#include "ostrel_math/math.hpp"

#include <cmath>
#include <initializer_list>

#include "ostrel_log/format.hpp"

namespace ostrel_math {

namespace {

// 1 / length, or 0 when that is not a usable finite factor (zero, subnormal,
// infinite or NaN length), so callers fall back instead of spreading NaN.
float inverse_length(float length_squared) {
  // Zero divides to infinity and fails isfinite; infinity divides to 0 and NaN compares false, so
  // both fail inv > 0. A squared length that overflowed counts as infinite.
  float inv = 1.0f / std::sqrt(length_squared);
  return (inv > 0.0f && std::isfinite(inv)) ? inv : 0.0f;
}

void write_list(std::string& out, std::initializer_list<float> values) {
  out += '(';
  bool first = true;
  for (float v : values) {
    if (!first) out += ", ";
    first = false;
    ostrel_log::write_shortest(out, v);
  }
  out += ')';
}

}  // namespace

float length(Vec2 v) {
  return std::sqrt(length_squared(v));
}
float length(Vec3 v) {
  return std::sqrt(length_squared(v));
}
float length(Vec4 v) {
  return std::sqrt(length_squared(v));
}

// The exact test against 0 works because inverse_length returns a literal 0 on failure. The
// fallback is the zero vector, not a unit one.
Vec2 normalize(Vec2 v) {
  float inv = inverse_length(length_squared(v));
  return inv == 0.0f ? Vec2{} : v * inv;
}
Vec3 normalize(Vec3 v) {
  float inv = inverse_length(length_squared(v));
  return inv == 0.0f ? Vec3{} : v * inv;
}
Vec4 normalize(Vec4 v) {
  float inv = inverse_length(length_squared(v));
  return inv == 0.0f ? Vec4{} : v * inv;
}

// ---- Quat ----

Quat Quat::from_axis_angle(Vec3 axis, float angle) {
  // Half the angle, because rotating applies the quaternion on both sides of the vector. The axis
  // must be unit length; a quarter turn about y gives (0, 0.7071, 0, 0.7071).
  float half = angle * 0.5f;
  float s = std::sin(half);
  return {axis.x * s, axis.y * s, axis.z * s, std::cos(half)};
}

float Quat::length() const {
  return std::sqrt(length_squared());
}

Quat Quat::normalize() const {
  float inv = inverse_length(length_squared());
  if (inv == 0.0f) return {};
  return {x * inv, y * inv, z * inv, w * inv};
}

Quat Quat::slerp(Quat end, float t) const {
  float d = x * end.x + y * end.y + z * end.z + w * end.w;
  // q and -q are one rotation, so negating end takes the shorter arc. At t = 1 the result is then
  // -end.
  if (d < 0.0f) {
    end = {-end.x, -end.y, -end.z, -end.w};
    d = -d;
  }
  // This branch also takes a d that rounding pushed past 1, where acos would give NaN.
  if (d > 0.9995f) {
    // Nearly the same rotation: the arc is too short for sin θ to divide by.
    float u = 1.0f - t;
    Quat r{u * x + t * end.x, u * y + t * end.y, u * z + t * end.z, u * w + t * end.w};
    float inv = 1.0f / std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
    return {r.x * inv, r.y * inv, r.z * inv, r.w * inv};
  }
  // For finite input d is now between 0 and 0.9995, so s is at least about 0.03. At t = 0 the
  // weights are exactly 1 and 0.
  float theta = std::acos(d);
  float s = std::sin(theta);
  float a = std::sin((1.0f - t) * theta) / s;
  float b = std::sin(t * theta) / s;
  return {x * a + end.x * b, y * a + end.y * b, z * a + end.z * b, w * a + end.w * b};
}

// ---- Mat4 ----

namespace {

// 2x2 minors of the top two and the bottom two rows; a_ij is row i, column j.
struct Minors {
  // Index 0 to 5 is the column pair 01, 02, 03, 12, 13, 23; s takes rows 0 and 1, c rows 2 and 3.
  float s0, s1, s2, s3, s4, s5;
  float c0, c1, c2, c3, c4, c5;
  float det;
};

Minors minors(const Mat4& m) {
  const Vec4* k = m.cols;
  float a00 = k[0].x, a01 = k[1].x, a02 = k[2].x, a03 = k[3].x;
  float a10 = k[0].y, a11 = k[1].y, a12 = k[2].y, a13 = k[3].y;
  float a20 = k[0].z, a21 = k[1].z, a22 = k[2].z, a23 = k[3].z;
  float a30 = k[0].w, a31 = k[1].w, a32 = k[2].w, a33 = k[3].w;
  Minors r;
  r.s0 = a00 * a11 - a10 * a01;
  r.s1 = a00 * a12 - a10 * a02;
  r.s2 = a00 * a13 - a10 * a03;
  r.s3 = a01 * a12 - a11 * a02;
  r.s4 = a01 * a13 - a11 * a03;
  r.s5 = a02 * a13 - a12 * a03;
  r.c5 = a22 * a33 - a32 * a23;
  r.c4 = a21 * a33 - a31 * a23;
  r.c3 = a21 * a32 - a31 * a22;
  r.c2 = a20 * a33 - a30 * a23;
  r.c1 = a20 * a32 - a30 * a22;
  r.c0 = a20 * a31 - a30 * a21;
  // Each s meets the c of the two other columns. Scale (2, 3, 4) leaves s0 * c5 = 6 * 4 = 24.
  r.det = r.s0 * r.c5 - r.s1 * r.c4 + r.s2 * r.c3 + r.s3 * r.c2 - r.s4 * r.c1 + r.s5 * r.c0;
  return r;
}

}  // namespace

float Mat4::determinant() const {
  return minors(*this).det;
}

Mat4 Mat4::inverse() const {
  Minors n = minors(*this);
  // The identity fallback cannot be told from a true inverse. The zero test is exact, so a nearly
  // singular matrix still goes through.
  if (n.det == 0.0f || !std::isfinite(n.det)) return {};
  float inv = 1.0f / n.det;
  // A determinant such as 1e-39 is not zero, but its reciprocal overflows.
  if (!std::isfinite(inv)) return {};
  const Vec4* k = cols;
  float a00 = k[0].x, a01 = k[1].x, a02 = k[2].x, a03 = k[3].x;
  float a10 = k[0].y, a11 = k[1].y, a12 = k[2].y, a13 = k[3].y;
  float a20 = k[0].z, a21 = k[1].z, a22 = k[2].z, a23 = k[3].z;
  float a30 = k[0].w, a31 = k[1].w, a32 = k[2].w, a33 = k[3].w;
  // b_ij of the adjugate, row i and column j.
  float b00 = a11 * n.c5 - a12 * n.c4 + a13 * n.c3;
  float b01 = -a01 * n.c5 + a02 * n.c4 - a03 * n.c3;
  float b02 = a31 * n.s5 - a32 * n.s4 + a33 * n.s3;
  float b03 = -a21 * n.s5 + a22 * n.s4 - a23 * n.s3;
  float b10 = -a10 * n.c5 + a12 * n.c2 - a13 * n.c1;
  float b11 = a00 * n.c5 - a02 * n.c2 + a03 * n.c1;
  float b12 = -a30 * n.s5 + a32 * n.s2 - a33 * n.s1;
  float b13 = a20 * n.s5 - a22 * n.s2 + a23 * n.s1;
  float b20 = a10 * n.c4 - a11 * n.c2 + a13 * n.c0;
  float b21 = -a00 * n.c4 + a01 * n.c2 - a03 * n.c0;
  float b22 = a30 * n.s4 - a31 * n.s2 + a33 * n.s0;
  float b23 = -a20 * n.s4 + a21 * n.s2 - a23 * n.s0;
  float b30 = -a10 * n.c3 + a11 * n.c1 - a12 * n.c0;
  float b31 = a00 * n.c3 - a01 * n.c1 + a02 * n.c0;
  float b32 = -a30 * n.s3 + a31 * n.s1 - a32 * n.s0;
  float b33 = a20 * n.s3 - a21 * n.s1 + a22 * n.s0;
  return {{{b00 * inv, b10 * inv, b20 * inv, b30 * inv},
           {b01 * inv, b11 * inv, b21 * inv, b31 * inv},
           {b02 * inv, b12 * inv, b22 * inv, b32 * inv},
           {b03 * inv, b13 * inv, b23 * inv, b33 * inv}}};
}

// The rotation's rows are right, up and backward, so the view looks down -z. From (0, 0, 5)
// towards the origin, f is (0, 0, -1) and the origin lands at z = -5. If eye equals target or up
// is parallel to f, normalize returns zero and the axes collapse.
Mat4 Mat4::look_at_rh(Vec3 eye, Vec3 target, Vec3 up) {
  Vec3 f = normalize(target - eye);
  Vec3 s = normalize(cross(f, up));
  Vec3 t = cross(s, f);
  return {{{s.x, t.x, -f.x, 0.0f},
           {s.y, t.y, -f.y, 0.0f},
           {s.z, t.z, -f.z, 0.0f},
           {-dot(s, eye), -dot(t, eye), dot(f, eye), 1.0f}}};
}

// Clip w is -z, and depth runs from 0 at z_near to 1 at z_far. With planes 0.5 and 100, range is
// about -1.005.
Mat4 Mat4::perspective_rh(float fov_y, float aspect, float z_near, float z_far) {
  float f = 1.0f / std::tan(fov_y * 0.5f);
  float range = z_far / (z_near - z_far);
  return {{{f / aspect, 0.0f, 0.0f, 0.0f},
           {0.0f, f, 0.0f, 0.0f},
           {0.0f, 0.0f, range, -1.0f},
           {0.0f, 0.0f, range * z_near, 0.0f}}};
}

// Depth is z_near / -z: 1 at the near plane, falling towards 0 with distance, so nearer points
// have the greater value.
Mat4 Mat4::perspective_infinite_reverse_rh(float fov_y, float aspect, float z_near) {
  float f = 1.0f / std::tan(fov_y * 0.5f);
  return {{{f / aspect, 0.0f, 0.0f, 0.0f},
           {0.0f, f, 0.0f, 0.0f},
           {0.0f, 0.0f, 0.0f, -1.0f},
           {0.0f, 0.0f, z_near, 0.0f}}};
}

// Depth spans 0 to 1, so rd lacks the factor 2 of x and y; planes 0 and 50 put z = -25 at 0.5.
Mat4 Mat4::orthographic_rh(float left, float right, float bottom, float top, float z_near, float z_far) {
  float rw = 1.0f / (right - left);
  float rh = 1.0f / (top - bottom);
  float rd = 1.0f / (z_near - z_far);
  return {{{2.0f * rw, 0.0f, 0.0f, 0.0f},
           {0.0f, 2.0f * rh, 0.0f, 0.0f},
           {0.0f, 0.0f, rd, 0.0f},
           {-(left + right) * rw, -(top + bottom) * rh, z_near * rd, 1.0f}}};
}

// ---- text ----

void Vec2::fmt(std::string& out) const {
  write_list(out, {x, y});
}
void Vec3::fmt(std::string& out) const {
  write_list(out, {x, y, z});
}
void Vec4::fmt(std::string& out) const {
  write_list(out, {x, y, z, w});
}
void Color::fmt(std::string& out) const {
  write_list(out, {r, g, b, a});
}
void Quat::fmt(std::string& out) const {
  write_list(out, {x, y, z, w});
}

namespace {

// "[c0, c1, ...]", each column as its vector.
template <class Matrix>
void write_columns(std::string& out, const Matrix& m) {
  out += '[';
  bool first = true;
  for (const auto& column : m.cols) {
    if (!first) out += ", ";
    first = false;
    column.fmt(out);
  }
  out += ']';
}

}  // namespace

void Mat3::fmt(std::string& out) const {
  write_columns(out, *this);
}

void Mat4::fmt(std::string& out) const {
  write_columns(out, *this);
}

}  // namespace ostrel_math
