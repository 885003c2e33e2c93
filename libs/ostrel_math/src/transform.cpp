/*
 * Splits a matrix into position (column 3), scale (column lengths) and a unit quaternion built
 * from the divided columns. Those columns are taken to be perpendicular; shear has no place in the
 * result.
 */
#include "ostrel_math/transform.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel_math::transform {

Transform Transform::from_matrix(const Mat4& m) {
  Vec3 c0 = m.cols[0].xyz();
  Vec3 c1 = m.cols[1].xyz();
  Vec3 c2 = m.cols[2].xyz();

  Transform out;
  out.position = m.cols[3].xyz();

  float lx = std::max(length(c0), 1e-12f);
  float ly = std::max(length(c1), 1e-12f);
  float lz = std::max(length(c2), 1e-12f);
  // A negative triple product means a mirror. The sign must be set before c0 is divided, so that
  // the k columns form a pure rotation.
  if (dot(c0, cross(c1, c2)) < 0.0f) lx = -lx;
  out.scale = {lx, ly, lz};

  Vec3 k0 = c0 / lx;
  Vec3 k1 = c1 / ly;
  Vec3 k2 = c2 / lz;
  float r00 = k0.x, r10 = k0.y, r20 = k0.z;
  float r01 = k1.x, r11 = k1.y, r21 = k1.z;
  float r02 = k2.x, r12 = k2.y, r22 = k2.z;

  float x, y, z, w;
  float trace = r00 + r11 + r22;
  // The branches keep the divisor away from zero: here s is above 1. A quarter turn about z has
  // trace 1, so w = 1.4142 / 2 = 0.7071.
  if (trace > 0.0f) {
    float s = std::sqrt(trace + 1.0f);
    w = s / 2.0f;
    x = (r21 - r12) / (2.0f * s);
    y = (r02 - r20) / (2.0f * s);
    z = (r10 - r01) / (2.0f * s);
  } else if (r00 > r11 && r00 > r22) {
    float s = 2.0f * std::sqrt(1.0f + r00 - r11 - r22);
    x = s / 4.0f;
    y = (r01 + r10) / s;
    z = (r02 + r20) / s;
    w = (r21 - r12) / s;
  } else if (r11 > r22) {
    float s = 2.0f * std::sqrt(1.0f + r11 - r00 - r22);
    x = (r01 + r10) / s;
    y = s / 4.0f;
    z = (r12 + r21) / s;
    w = (r02 - r20) / s;
  } else {
    // Ties fall here, to the later axis.
    float s = 2.0f * std::sqrt(1.0f + r22 - r00 - r11);
    x = (r02 + r20) / s;
    y = (r12 + r21) / s;
    z = s / 4.0f;
    w = (r10 - r01) / s;
  }
  float inv = 1.0f / std::sqrt(x * x + y * y + z * z + w * w);
  out.rotation = {x * inv, y * inv, z * inv, w * inv};
  return out;
}

}  // namespace ostrel_math::transform
