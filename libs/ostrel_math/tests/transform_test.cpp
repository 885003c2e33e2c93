/*
 * Checks that a Transform turns into a matrix and back. Fixed cases reach the four quaternion
 * branches of from_matrix, then random round trips and mirrored matrices set the two directions
 * against each other. Fields are compared where scale is positive; for mirrors the rebuilt matrix
 * is compared instead, because the minus sign may have moved to another axis.
 */
#include "ostrel_math/transform.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include <cmath>
#include <random>
#include <string>

#include "ostrel_log/format.hpp"

namespace {

using ostrel_math::Mat4;
using ostrel_math::Quat;
using ostrel_math::Vec3;
using ostrel_math::Vec4;
using ostrel_math::transform::Transform;

constexpr float kPi = 3.14159265f;

void expect_near(const Mat4& got, const Mat4& want, float tol) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(got.at(i, j), want.at(i, j), tol) << "r_" << i << j;
  }
}

// q and -q are one rotation.
void expect_same_rotation(Quat got, Quat want, float tol) {
  // A negative dot means got has the opposite sign to want, so it is flipped before the components
  // are compared.
  float sign = got.dot(want) < 0.0f ? -1.0f : 1.0f;
  EXPECT_NEAR(got.x * sign, want.x, tol);
  EXPECT_NEAR(got.y * sign, want.y, tol);
  EXPECT_NEAR(got.z * sign, want.z, tol);
  EXPECT_NEAR(got.w * sign, want.w, tol);
}

TEST(Transform, DefaultIsIdentity) {
  Transform t;
  EXPECT_EQ(t.position, (Vec3{0, 0, 0}));
  EXPECT_EQ(t.rotation, (Quat{0, 0, 0, 1}));
  EXPECT_EQ(t.scale, (Vec3{1, 1, 1}));
  EXPECT_EQ(t.to_matrix(), Mat4{});
}

TEST(Transform, ToMatrixIsTranslationRotationScale) {
  Transform t{{1, 2, 3}, Quat::from_axis_angle({0, 0, 1}, kPi / 2), {2, 3, 4}};
  Mat4 m = t.to_matrix();
  EXPECT_EQ(m.cols[3], (Vec4{1, 2, 3, 1}));
  // Local x (scaled by 2) turns to world y.
  EXPECT_NEAR(m.cols[0].x, 0, 1e-6f);
  EXPECT_NEAR(m.cols[0].y, 2, 1e-6f);
  // Local y, scaled by 3, turns to world -x.
  EXPECT_NEAR(m.cols[1].x, -3, 1e-6f);
  EXPECT_NEAR(m.cols[2].z, 4, 1e-6f);
  EXPECT_EQ(m.cols[0].w, 0.0f);
  // A parent and child compose as parent matrix x child matrix.
  Transform child{{1, 0, 0}, {}, {1, 1, 1}};
  // The child's offset (1, 0, 0) is scaled to 2, turned to +y and added to (1, 2, 3), giving (1,
  // 4, 3).
  Vec3 p = (m * child.to_matrix()).translation();
  EXPECT_NEAR(p.x, 1, 1e-6f);
  EXPECT_NEAR(p.y, 4, 1e-6f);
  EXPECT_NEAR(p.z, 3, 1e-6f);
}

// For mirror y, x scale becomes -1 and the divided diagonal is (-1, -1, 1), so the last branch has
// s = 4 and z = 1. The zero matrix leaves zero columns there: s = 2 and z = 0.5, which the final
// normalise raises to 1.
TEST(Transform, FromMatrixEdgeCases) {
  struct Case {
    const char* name;
    Mat4 m;
    Vec3 position;
    Quat rotation;
    Vec3 scale;
  };
  const Case cases[] = {
      {"identity", Mat4{}, {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}},
      {"uniform scale and translation",
       Mat4{{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {1, 2, 3, 1}}},
       {1, 2, 3},
       {0, 0, 0, 1},
       {2, 2, 2}},
      {"mirror x", Mat4::from_scale({-1, 1, 1}), {0, 0, 0}, {0, 0, 0, 1}, {-1, 1, 1}},
      // The mirror moves to x; the remaining turn is half a turn about z.
      {"mirror y", Mat4::from_scale({1, -1, 1}), {0, 0, 0}, {0, 0, 1, 0}, {-1, 1, 1}},
      // Every diagonal element ties at 0: the last branch.
      {"all zero", Mat4::zero(), {0, 0, 0}, {0, 0, 1, 0}, {1e-12f, 1e-12f, 1e-12f}},
      {"row 3 ignored",
       Mat4{{{1, 0, 0, 5}, {0, 1, 0, 6}, {0, 0, 1, 7}, {4, 5, 6, 0}}},
       {4, 5, 6},
       {0, 0, 0, 1},
       {1, 1, 1}},
      {"half turn about x", Mat4::from_scale({1, -1, -1}), {0, 0, 0}, {1, 0, 0, 0}, {1, 1, 1}},
      {"half turn about y", Mat4::from_scale({-1, 1, -1}), {0, 0, 0}, {0, 1, 0, 0}, {1, 1, 1}},
      {"quarter turn about z",
       Mat4{{{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
       {0, 0, 0},
       {0, 0, 0.70710677f, 0.70710677f},
       {1, 1, 1}},
      // Diagonal (0, 0, -1): x ties with y and falls to the y branch.
      {"half turn about x+y",
       Mat4{{{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}},
       {0, 0, 0},
       {0.70710677f, 0.70710677f, 0, 0},
       {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transform t = Transform::from_matrix(c.m);
    EXPECT_EQ(t.position, c.position);
    // Equality works because the column lengths here are whole numbers or the 1e-12 floor.
    EXPECT_EQ(t.scale, c.scale);
    std::string got = ostrel_log::format("{}", t.rotation);
    EXPECT_NEAR(t.rotation.x, c.rotation.x, 1e-7f) << got;
    EXPECT_NEAR(t.rotation.y, c.rotation.y, 1e-7f) << got;
    EXPECT_NEAR(t.rotation.z, c.rotation.z, 1e-7f) << got;
    EXPECT_NEAR(t.rotation.w, c.rotation.w, 1e-7f) << got;
  }
}

TEST(Transform, FromMatrixRoundTripsPositiveScale) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Angles reach 3.2, just past half a turn, where w turns negative; the recovered quaternion can
  // then have the opposite sign, which expect_same_rotation accepts.
  for (int n = 0; n < 500; ++n) {
    Vec3 axis = ostrel_math::normalize(Vec3{u(rng), u(rng), u(rng)});
    Transform t{{20 * u(rng), 20 * u(rng), 20 * u(rng)},
                Quat::from_axis_angle(axis, 3.2f * u(rng)),
                {0.1f + 3 * std::abs(u(rng)), 0.1f + 3 * std::abs(u(rng)), 0.1f + 3 * std::abs(u(rng))}};
    SCOPED_TRACE(ostrel_log::format("{} {} {}", t.position, t.rotation, t.scale));
    Transform back = Transform::from_matrix(t.to_matrix());
    // Position is copied through column 3 without arithmetic, so it must match exactly.
    EXPECT_EQ(back.position, t.position);
    // The tolerance is relative, since scales range from 0.1 to 3.1.
    EXPECT_NEAR(back.scale.x, t.scale.x, 1e-5f * t.scale.x);
    EXPECT_NEAR(back.scale.y, t.scale.y, 1e-5f * t.scale.y);
    EXPECT_NEAR(back.scale.z, t.scale.z, 1e-5f * t.scale.z);
    expect_same_rotation(back.rotation, t.rotation, 2e-5f);
    EXPECT_NEAR(back.rotation.length(), 1.0f, 1e-6f);
  }
}

TEST(Transform, FromMatrixRebuildsMirroredMatrices) {
  // Whatever axis is mirrored, the decomposition (negative x scale) composes back to the same matrix.
  const Vec3 mirrors[] = {{-1, 1, 1}, {1, -1, 1}, {1, 1, -1}, {-1, -1, -1}};
  const Quat q = Quat::from_axis_angle(ostrel_math::normalize(Vec3{1, -2, 0.5f}), 0.8f);
  for (Vec3 mirror : mirrors) {
    // These mirrors negate one or three axes, so the determinant is negative and from_matrix puts
    // the minus on x. For {1, -1, 1} the rotation comes back with an extra half turn about local
    // z: the fields differ from the inputs, the product does not.
    Mat4 m = Mat4::from_trs({1, 2, 3}, q, Vec3{2, 0.5f, 1.5f} * mirror);
    Transform t = Transform::from_matrix(m);
    EXPECT_LT(t.scale.x, 0.0f);
    expect_near(t.to_matrix(), m, 1e-5f);
  }
}

}  // namespace
