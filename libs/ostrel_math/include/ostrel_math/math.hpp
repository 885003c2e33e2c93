#pragma once
// Vectors, quaternions, colours and matrices: plain values of 32-bit floats.
//
// Every result must be bit-identical across builds (replays compare a hash of
// the physics state), so sums are written in a fixed order and nothing here
// may be reordered or contracted into fused multiply-adds.
//
// Conventions:
// - Right-handed, +Y up. Rotations are unit quaternions (x, y, z, w).
// - Mat4 is column-major: `cols[j]` is column j, column 3 the translation, and
//   "r_ij" (row i of column j) is `cols[j].x/y/z/w` for i = 0/1/2/3, or
//   `at(i, j)`. A point p is transformed as M * (p, 1) with p a column vector;
//   `a * b` applies b first.
// - Clip space is Direct3D's: x and y in -1..1, depth in 0..1.
//
// Defaults: vectors are zero, Quat{} and Mat4{} (and Mat3{}) are the
// identity, Color{} is opaque white.

#include <array>
#include <string>
#include <type_traits>

namespace ostrel_math {

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;

  constexpr bool operator==(const Vec2&) const = default;
  // "(x, y)" with the shortest text of each component.
  void fmt(std::string& out) const;
};

struct Vec3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  constexpr bool operator==(const Vec3&) const = default;
  // "(x, y, z)"
  void fmt(std::string& out) const;
};

struct Vec4 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 0.0f;

  constexpr bool operator==(const Vec4&) const = default;
  constexpr Vec3 xyz() const { return {x, y, z}; }
  // "(x, y, z, w)"
  void fmt(std::string& out) const;
};

// Linear RGBA.
struct Color {
  float r = 1.0f;
  float g = 1.0f;
  float b = 1.0f;
  float a = 1.0f;

  constexpr bool operator==(const Color&) const = default;
  // "(r, g, b, a)"
  void fmt(std::string& out) const;
};

// ---- component-wise arithmetic (Vec2, Vec3, Vec4, Color) ----

constexpr Vec2 operator+(Vec2 a, Vec2 b) {
  return {a.x + b.x, a.y + b.y};
}
constexpr Vec2 operator-(Vec2 a, Vec2 b) {
  return {a.x - b.x, a.y - b.y};
}
constexpr Vec2 operator*(Vec2 a, Vec2 b) {
  return {a.x * b.x, a.y * b.y};
}
constexpr Vec2 operator*(Vec2 a, float s) {
  return {a.x * s, a.y * s};
}
constexpr Vec2 operator*(float s, Vec2 a) {
  return {s * a.x, s * a.y};
}
constexpr Vec2 operator/(Vec2 a, float s) {
  return {a.x / s, a.y / s};
}
constexpr Vec2 operator-(Vec2 a) {
  return {-a.x, -a.y};
}

constexpr Vec3 operator+(Vec3 a, Vec3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
constexpr Vec3 operator-(Vec3 a, Vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
constexpr Vec3 operator*(Vec3 a, Vec3 b) {
  return {a.x * b.x, a.y * b.y, a.z * b.z};
}
constexpr Vec3 operator*(Vec3 a, float s) {
  return {a.x * s, a.y * s, a.z * s};
}
constexpr Vec3 operator*(float s, Vec3 a) {
  return {s * a.x, s * a.y, s * a.z};
}
constexpr Vec3 operator/(Vec3 a, float s) {
  return {a.x / s, a.y / s, a.z / s};
}
constexpr Vec3 operator-(Vec3 a) {
  return {-a.x, -a.y, -a.z};
}

constexpr Vec4 operator+(Vec4 a, Vec4 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
}
constexpr Vec4 operator-(Vec4 a, Vec4 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
}
constexpr Vec4 operator*(Vec4 a, Vec4 b) {
  return {a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w};
}
constexpr Vec4 operator*(Vec4 a, float s) {
  return {a.x * s, a.y * s, a.z * s, a.w * s};
}
constexpr Vec4 operator*(float s, Vec4 a) {
  return {s * a.x, s * a.y, s * a.z, s * a.w};
}
constexpr Vec4 operator/(Vec4 a, float s) {
  return {a.x / s, a.y / s, a.z / s, a.w / s};
}
constexpr Vec4 operator-(Vec4 a) {
  return {-a.x, -a.y, -a.z, -a.w};
}

constexpr Color operator+(Color a, Color b) {
  return {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a};
}
constexpr Color operator-(Color a, Color b) {
  return {a.r - b.r, a.g - b.g, a.b - b.b, a.a - b.a};
}
constexpr Color operator*(Color a, Color b) {
  return {a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a};
}
constexpr Color operator*(Color a, float s) {
  return {a.r * s, a.g * s, a.b * s, a.a * s};
}
constexpr Color operator*(float s, Color a) {
  return {s * a.r, s * a.g, s * a.b, s * a.a};
}
constexpr Color operator/(Color a, float s) {
  return {a.r / s, a.g / s, a.b / s, a.a / s};
}

namespace detail {
template <class V>
concept ComponentWise =
    std::is_same_v<V, Vec2> || std::is_same_v<V, Vec3> || std::is_same_v<V, Vec4> || std::is_same_v<V, Color>;
}  // namespace detail

template <detail::ComponentWise V>
constexpr V& operator+=(V& a, const V& b) {
  return a = a + b;
}
template <detail::ComponentWise V>
constexpr V& operator-=(V& a, const V& b) {
  return a = a - b;
}
template <detail::ComponentWise V>
constexpr V& operator*=(V& a, const V& b) {
  return a = a * b;
}
template <detail::ComponentWise V>
constexpr V& operator*=(V& a, float s) {
  return a = a * s;
}
template <detail::ComponentWise V>
constexpr V& operator/=(V& a, float s) {
  return a = a / s;
}

// ---- products, lengths, blends ----

constexpr float dot(Vec2 a, Vec2 b) {
  return a.x * b.x + a.y * b.y;
}
constexpr float dot(Vec3 a, Vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
constexpr float dot(Vec4 a, Vec4 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

constexpr Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

constexpr float length_squared(Vec2 v) {
  return dot(v, v);
}
constexpr float length_squared(Vec3 v) {
  return dot(v, v);
}
constexpr float length_squared(Vec4 v) {
  return dot(v, v);
}
float length(Vec2 v);
float length(Vec3 v);
float length(Vec4 v);

// v times the inverse of its length. A vector whose inverse length is not
// finite (zero, subnormal or infinite length) gives the zero vector, never NaN.
Vec2 normalize(Vec2 v);
Vec3 normalize(Vec3 v);
Vec4 normalize(Vec4 v);

// a + (b - a) * t; t = 0 gives a exactly.
constexpr Vec2 lerp(Vec2 a, Vec2 b, float t) {
  return a + (b - a) * t;
}
constexpr Vec3 lerp(Vec3 a, Vec3 b, float t) {
  return a + (b - a) * t;
}
constexpr Vec4 lerp(Vec4 a, Vec4 b, float t) {
  return a + (b - a) * t;
}
constexpr Color lerp(Color a, Color b, float t) {
  return a + (b - a) * t;
}

namespace detail {
// b < a ? b : a, so a NaN in b keeps a.
constexpr float min1(float a, float b) {
  return b < a ? b : a;
}
constexpr float max1(float a, float b) {
  return b > a ? b : a;
}
}  // namespace detail

// Component-wise minimum and maximum.
constexpr Vec2 min(Vec2 a, Vec2 b) {
  return {detail::min1(a.x, b.x), detail::min1(a.y, b.y)};
}
constexpr Vec2 max(Vec2 a, Vec2 b) {
  return {detail::max1(a.x, b.x), detail::max1(a.y, b.y)};
}
constexpr Vec3 min(Vec3 a, Vec3 b) {
  return {detail::min1(a.x, b.x), detail::min1(a.y, b.y), detail::min1(a.z, b.z)};
}
constexpr Vec3 max(Vec3 a, Vec3 b) {
  return {detail::max1(a.x, b.x), detail::max1(a.y, b.y), detail::max1(a.z, b.z)};
}
constexpr Vec4 min(Vec4 a, Vec4 b) {
  return {detail::min1(a.x, b.x), detail::min1(a.y, b.y), detail::min1(a.z, b.z), detail::min1(a.w, b.w)};
}
constexpr Vec4 max(Vec4 a, Vec4 b) {
  return {detail::max1(a.x, b.x), detail::max1(a.y, b.y), detail::max1(a.z, b.z), detail::max1(a.w, b.w)};
}

// ---- Mat3 ----

// A 3x3 matrix, column-major like Mat4: `cols[j]` is column j.
struct Mat3 {
  Vec3 cols[3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};

  constexpr bool operator==(const Mat3&) const = default;
  static constexpr Mat3 identity() { return {}; }

  // c0 * v.x + c1 * v.y + c2 * v.z, summed in that order.
  constexpr Vec3 operator*(Vec3 v) const { return cols[0] * v.x + cols[1] * v.y + cols[2] * v.z; }
  constexpr Mat3 operator*(const Mat3& rhs) const {
    return {{*this * rhs.cols[0], *this * rhs.cols[1], *this * rhs.cols[2]}};
  }
  constexpr Mat3 transpose() const {
    return {{{cols[0].x, cols[1].x, cols[2].x},
             {cols[0].y, cols[1].y, cols[2].y},
             {cols[0].z, cols[1].z, cols[2].z}}};
  }

  // Three columns, "[c0, c1, c2]".
  void fmt(std::string& out) const;
};

// ---- Quat ----

struct Quat {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;

  constexpr bool operator==(const Quat&) const = default;
  static constexpr Quat identity() { return {}; }

  // (axis * sin(angle / 2), cos(angle / 2)); the axis is expected to be of
  // unit length and is used as given.
  static Quat from_axis_angle(Vec3 axis, float angle);

  constexpr Vec3 xyz() const { return {x, y, z}; }
  constexpr float dot(const Quat& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }
  constexpr float length_squared() const { return dot(*this); }
  float length() const;

  // (-x, -y, -z, w): the inverse of a unit quaternion.
  constexpr Quat conjugate() const { return {-x, -y, -z, w}; }
  // Multiplied by 1 / length. That can differ in the last bit from dividing
  // by the length; write q / q.length() where the division is wanted. A
  // quaternion whose inverse length is not finite (zero length, for one)
  // gives the identity.
  Quat normalize() const;

  // Hamilton product: (a * b) rotates by b first, then by a.
  constexpr Quat operator*(const Quat& b) const {
    return {w * b.x + x * b.w + y * b.z - z * b.y, w * b.y - x * b.z + y * b.w + z * b.x,
            w * b.z + x * b.y - y * b.x + z * b.w, w * b.w - x * b.x - y * b.y - z * b.z};
  }

  // v + w * t + q x t with q = (x, y, z) and t = 2 (q x v); exact for unit
  // quaternions only.
  constexpr Vec3 rotate(Vec3 v) const {
    Vec3 q = xyz();
    Vec3 t = cross(q, v) * 2.0f;
    return v + t * w + cross(q, t);
  }

  // The standard rotation matrix of (x, y, z, w), computed without
  // normalising first.
  constexpr Mat3 to_mat3() const {
    return {{{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w), 2.0f * (x * z - y * w)},
             {2.0f * (x * y - z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w)},
             {2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * (x * x + y * y)}}};
  }

  // The rotation a fraction t (expected in 0..1) of the way from *this to
  // `end` along the shorter arc: normalised linear blend when the two nearly
  // coincide, spherical otherwise.
  Quat slerp(Quat end, float t) const;

  // "(x, y, z, w)"
  void fmt(std::string& out) const;
};

// Component-wise, as for the vectors: blends, and division by a length.
constexpr Quat operator+(Quat a, Quat b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
}
constexpr Quat operator-(Quat a, Quat b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
}
constexpr Quat operator*(Quat a, float s) {
  return {a.x * s, a.y * s, a.z * s, a.w * s};
}
constexpr Quat operator*(float s, Quat a) {
  return {s * a.x, s * a.y, s * a.z, s * a.w};
}
constexpr Quat operator/(Quat a, float s) {
  return {a.x / s, a.y / s, a.z / s, a.w / s};
}
constexpr Quat operator-(Quat a) {
  return {-a.x, -a.y, -a.z, -a.w};
}

// ---- Mat4 ----

struct Mat4 {
  Vec4 cols[4] = {
      {1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};

  constexpr bool operator==(const Mat4&) const = default;
  static constexpr Mat4 identity() { return {}; }
  static constexpr Mat4 zero() { return {{Vec4{}, Vec4{}, Vec4{}, Vec4{}}}; }

  // Sixteen floats in column-major order (glTF's "matrix", GPU uploads).
  static constexpr Mat4 from_cols_array(const std::array<float, 16>& m) {
    return {{{m[0], m[1], m[2], m[3]},
             {m[4], m[5], m[6], m[7]},
             {m[8], m[9], m[10], m[11]},
             {m[12], m[13], m[14], m[15]}}};
  }
  constexpr std::array<float, 16> to_cols_array() const {
    return {cols[0].x, cols[0].y, cols[0].z, cols[0].w, cols[1].x, cols[1].y, cols[1].z, cols[1].w,
            cols[2].x, cols[2].y, cols[2].z, cols[2].w, cols[3].x, cols[3].y, cols[3].z, cols[3].w};
  }

  // r_ij: row i of column j (both 0..3).
  constexpr float at(int row, int col) const {
    const Vec4& c = cols[col];
    return row == 0 ? c.x : row == 1 ? c.y : row == 2 ? c.z : c.w;
  }

  // c0 * v.x + c1 * v.y + c2 * v.z + c3 * v.w, accumulated in that order.
  constexpr Vec4 operator*(Vec4 v) const {
    return cols[0] * v.x + cols[1] * v.y + cols[2] * v.z + cols[3] * v.w;
  }

  // *this x rhs (rhs applied first): column j is *this applied to rhs column j.
  constexpr Mat4 mul(const Mat4& rhs) const {
    return {{*this * rhs.cols[0], *this * rhs.cols[1], *this * rhs.cols[2], *this * rhs.cols[3]}};
  }
  constexpr Mat4 operator*(const Mat4& rhs) const { return mul(rhs); }

  // M * (p, 1) without the divide by w: for affine matrices.
  constexpr Vec3 transform_point(Vec3 p) const {
    return (cols[0] * p.x + cols[1] * p.y + cols[2] * p.z + cols[3]).xyz();
  }
  // M * (d, 0): rotation and scale, no translation.
  constexpr Vec3 transform_vector(Vec3 d) const {
    return (cols[0] * d.x + cols[1] * d.y + cols[2] * d.z).xyz();
  }

  constexpr Vec3 translation() const { return cols[3].xyz(); }

  static constexpr Mat4 from_translation(Vec3 t) {
    return {{{1.0f, 0.0f, 0.0f, 0.0f},
             {0.0f, 1.0f, 0.0f, 0.0f},
             {0.0f, 0.0f, 1.0f, 0.0f},
             {t.x, t.y, t.z, 1.0f}}};
  }
  static constexpr Mat4 from_scale(Vec3 s) {
    return {{{s.x, 0.0f, 0.0f, 0.0f},
             {0.0f, s.y, 0.0f, 0.0f},
             {0.0f, 0.0f, s.z, 0.0f},
             {0.0f, 0.0f, 0.0f, 1.0f}}};
  }
  // Quat::to_mat3 in the upper 3x3.
  static constexpr Mat4 from_quat(Quat q) { return from_trs({}, q, {1.0f, 1.0f, 1.0f}); }
  static constexpr Mat4 from_mat3(const Mat3& m) {
    return {{{m.cols[0].x, m.cols[0].y, m.cols[0].z, 0.0f},
             {m.cols[1].x, m.cols[1].y, m.cols[1].z, 0.0f},
             {m.cols[2].x, m.cols[2].y, m.cols[2].z, 0.0f},
             {0.0f, 0.0f, 0.0f, 1.0f}}};
  }
  // translation x rotation x scale: columns 0..2 are the rotation matrix's
  // columns times scale x, y, z, column 3 is (translation, 1).
  static constexpr Mat4 from_trs(Vec3 translation, Quat rotation, Vec3 scale) {
    Mat3 r = rotation.to_mat3();
    Vec3 c0 = r.cols[0] * scale.x;
    Vec3 c1 = r.cols[1] * scale.y;
    Vec3 c2 = r.cols[2] * scale.z;
    return {{{c0.x, c0.y, c0.z, 0.0f},
             {c1.x, c1.y, c1.z, 0.0f},
             {c2.x, c2.y, c2.z, 0.0f},
             {translation.x, translation.y, translation.z, 1.0f}}};
  }

  constexpr Mat3 upper3() const { return {{cols[0].xyz(), cols[1].xyz(), cols[2].xyz()}}; }

  constexpr Mat4 transpose() const {
    return {{{cols[0].x, cols[1].x, cols[2].x, cols[3].x},
             {cols[0].y, cols[1].y, cols[2].y, cols[3].y},
             {cols[0].z, cols[1].z, cols[2].z, cols[3].z},
             {cols[0].w, cols[1].w, cols[2].w, cols[3].w}}};
  }

  float determinant() const;
  // The general inverse (adjugate over the determinant). A matrix without a
  // usable inverse (determinant 0, not finite, or so small that its
  // reciprocal overflows) gives the identity.
  Mat4 inverse() const;

  // Right-handed view: rows S, T, -F with translations -S.eye, -T.eye, F.eye,
  // where F = normalize(target - eye), S = normalize(F x up), T = S x F.
  static Mat4 look_at_rh(Vec3 eye, Vec3 target, Vec3 up);
  // Right-handed perspective (the view looks down -Z), depth 0 at z_near and
  // 1 at z_far. fov_y in radians; aspect = width / height.
  static Mat4 perspective_rh(float fov_y, float aspect, float z_near, float z_far);
  // Right-handed perspective without a far plane and with reversed depth:
  // clip z = z_near, clip w = the distance along the view, so depth is
  // z_near / distance (1 at the near plane, towards 0 at infinity).
  static Mat4 perspective_infinite_reverse_rh(float fov_y, float aspect, float z_near);
  // Right-handed orthographic box, depth 0 at z_near and 1 at z_far.
  static Mat4 orthographic_rh(float left, float right, float bottom, float top, float z_near, float z_far);

  // Four columns, "[c0, c1, c2, c3]" each as a Vec4.
  void fmt(std::string& out) const;
};

}  // namespace ostrel_math
