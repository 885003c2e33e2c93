/*
 * Checks 4x4 matrix maths: column-major layout, products, inverse, view and projection. kCounting
 * is the shared fixture, and its asymmetry exposes a swapped row and column index. Simple cases
 * have hand-computed results; inverse is also checked on generated matrices by multiplying back.
 * The perspective checks divide by w through project before comparing.
 */
#include <gtest/gtest.h>

#include "print.hpp"

#include <cmath>
#include <random>

#include "ostrel_log/format.hpp"
#include "ostrel_math/math.hpp"

namespace {

using ostrel_math::Mat4;
using ostrel_math::Quat;
using ostrel_math::Vec3;
using ostrel_math::Vec4;

constexpr float kPi = 3.14159265f;

// Columns (1, 2, 3, 4), (5, 6, 7, 8), ...: not symmetric, every element distinct.
constexpr Mat4 kCounting = Mat4::from_cols_array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

// The r_ suffix in a failure message gives the row, then the column.
void expect_near(const Mat4& got, const Mat4& want, float tol) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(got.at(i, j), want.at(i, j), tol) << "r_" << i << j;
  }
}

void expect_near(Vec3 got, Vec3 want, float tol = 1e-5f) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

TEST(Mat4, LayoutIsColumnMajor) {
  EXPECT_EQ(Mat4{}, Mat4::identity());
  EXPECT_EQ(kCounting.cols[1], (Vec4{5, 6, 7, 8}));
  EXPECT_EQ(kCounting.at(2, 1), 7.0f);  // row 2 of column 1
  EXPECT_EQ(kCounting.at(3, 3), 16.0f);
  EXPECT_EQ(Mat4::from_cols_array(kCounting.to_cols_array()), kCounting);
  EXPECT_EQ(Mat4::from_translation({4, 5, 6}).translation(), (Vec3{4, 5, 6}));
  EXPECT_EQ(kCounting.transpose().cols[0], (Vec4{1, 5, 9, 13}));
  EXPECT_EQ(kCounting.transpose().transpose(), kCounting);
}

// Column 0 of b is (2, 0, 0, 1), so the product starts with 2 * (1, 2, 3, 4) + (13, 14, 15, 16) =
// (15, 18, 21, 24).
TEST(Mat4, MulHandComputed) {
  const Mat4 b{{{2, 0, 0, 1}, {0, 1, 3, 0}, {1, 0, 0, 0}, {0, 2, 0, 1}}};
  // Column j of the product is kCounting applied to column j of b.
  const Mat4 want{{{15, 18, 21, 24}, {32, 36, 40, 44}, {1, 2, 3, 4}, {23, 26, 29, 32}}};
  EXPECT_EQ(kCounting.mul(b), want);
  EXPECT_EQ(kCounting * b, want);
  EXPECT_EQ((kCounting * Vec4{2, 0, 0, 1}), (Vec4{15, 18, 21, 24}));
}

TEST(Mat4, MulEdgeCases) {
  const Mat4 r = Mat4::from_quat(Quat::from_axis_angle({0, 0, 1}, kPi / 2));
  const Mat4 t = Mat4::from_translation({1, 0, 0});
  struct Case {
    const char* name;
    Mat4 a, b, want;
  };
  const Case cases[] = {
      {"identity on the left", Mat4{}, kCounting, kCounting},
      {"identity on the right", kCounting, Mat4{}, kCounting},
      {"translations add", Mat4::from_translation({1, 2, 3}), Mat4::from_translation({-4, 0.5f, 10}),
       Mat4::from_translation({-3, 2.5f, 13})},
      {"scales multiply", Mat4::from_scale({2, 3, 4}), Mat4::from_scale({0.5f, 2, -1}),
       Mat4::from_scale({1, 6, -4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.mul(c.b), c.want);
  }
  // Rotation after translation moves the offset; translation after rotation does not.
  expect_near((r * t).translation(), {0, 1, 0});
  expect_near((t * r).translation(), {1, 0, 0});
  EXPECT_NE(r * t, t * r);
}

TEST(Mat4, TransformPointAndVector) {
  // Scale acts first, then the turn, then the move: (1, 0, 0) becomes (2, 0, 0), (0, 0, -2), then
  // (10, 20, 28). transform_vector leaves out the move.
  const Mat4 m = Mat4::from_trs({10, 20, 30}, Quat::from_axis_angle({0, 1, 0}, kPi / 2), {2, 2, 2});
  expect_near(m.transform_point({1, 0, 0}), {10, 20, 28});
  expect_near(m.transform_vector({1, 0, 0}), {0, 0, -2});
  expect_near(m.transform_point({0, 1, 0}), {10, 22, 30});
  EXPECT_EQ(Mat4::from_translation({1, 2, 3}).transform_point({1, 1, 1}), (Vec3{2, 3, 4}));
  EXPECT_EQ(Mat4::from_translation({1, 2, 3}).transform_vector({1, 1, 1}), (Vec3{1, 1, 1}));
}

TEST(Mat4, TrsIsTranslationRotationScale) {
  const Vec3 t{1, -2, 3};
  const Quat q = Quat::from_axis_angle(ostrel_math::normalize(Vec3{1, 1, 1}), 1.1f);
  // The negative z scale must keep its sign through from_trs.
  const Vec3 s{2, 0.5f, -3};
  expect_near(Mat4::from_trs(t, q, s), Mat4::from_translation(t) * Mat4::from_quat(q) * Mat4::from_scale(s),
              1e-6f);
  EXPECT_EQ(Mat4::from_quat(q).upper3(), q.to_mat3());
  EXPECT_EQ(Mat4::from_mat3(q.to_mat3()), Mat4::from_quat(q));
}

TEST(Mat4, DeterminantAndInverse) {
  EXPECT_EQ(Mat4::from_scale({2, 3, 4}).determinant(), 24.0f);
  // Column 0 minus twice column 1 plus column 2 is zero, so the columns are dependent; small whole
  // numbers keep the float result at exactly 0.
  EXPECT_EQ(kCounting.determinant(), 0.0f);
  EXPECT_EQ(Mat4::from_translation({1, 2, 3}).inverse(), Mat4::from_translation({-1, -2, -3}));
  EXPECT_EQ(Mat4::from_scale({2, 4, 0.5f}).inverse(), Mat4::from_scale({0.5f, 0.25f, 2}));
  // A permutation with a sign: the inverse is the transpose.
  const Mat4 p{{{0, 1, 0, 0}, {0, 0, -1, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}};
  EXPECT_EQ(p.inverse(), p.transpose());
}

// These determinants are unusable for different reasons: dependent or zero columns give 0, NaN
// spreads into the result, and 1e-20 cubed underflows to 0.
TEST(Mat4, SingularInverseIsIdentity) {
  const Mat4 cases[] = {Mat4::zero(), kCounting, Mat4::from_scale({1, 0, 1}),
                        Mat4::from_scale({std::nanf(""), 1, 1}), Mat4::from_scale({1e-20f, 1e-20f, 1e-20f})};
  for (const Mat4& m : cases) EXPECT_EQ(m.inverse(), Mat4{}) << ostrel_log::format("{}", m);
}

TEST(Mat4, InverseTimesMatrixIsIdentity) {
  // The fixed seed repeats the same matrices on each run with the same standard library.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int n = 0; n < 200; ++n) {
    Mat4 m;
    // Even rounds use scale factors from 0.2 to 2.2, which keep the matrix invertible. Odd rounds
    // fill it at random and skip small determinants, whose inverses could lose too much precision
    // for the 1e-4 tolerance.
    if (n % 2 == 0) {
      Vec3 axis = ostrel_math::normalize(Vec3{u(rng), u(rng), u(rng)});
      Vec3 scale{0.2f + 2 * std::abs(u(rng)), 0.2f + 2 * std::abs(u(rng)), 0.2f + 2 * std::abs(u(rng))};
      m = Mat4::from_trs({10 * u(rng), 10 * u(rng), 10 * u(rng)}, Quat::from_axis_angle(axis, 3 * u(rng)),
                         scale);
    } else {
      for (Vec4& c : m.cols) c = {u(rng), u(rng), u(rng), u(rng)};
      if (std::abs(m.determinant()) < 0.05f) continue;  // badly conditioned
    }
    SCOPED_TRACE(ostrel_log::format("{}", m));
    expect_near(m.inverse() * m, Mat4{}, 1e-4f);
    expect_near(m * m.inverse(), Mat4{}, 1e-4f);
  }
}

TEST(Mat4, LookAtRightHanded) {
  const Mat4 v = Mat4::look_at_rh({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  expect_near(v.transform_point({0, 0, 5}), {0, 0, 0});
  expect_near(v.transform_point({0, 0, 0}), {0, 0, -5});  // in front is -z
  expect_near(v.transform_point({1, 0, 5}), {1, 0, 0});   // right is +x
  expect_near(v.transform_point({0, 1, 5}), {0, 1, 0});
  const Mat4 side = Mat4::look_at_rh({3, 2, 1}, {3, 2, -9}, {0, 1, 0});
  expect_near(side.transform_point({3, 2, -9}), {0, 0, -10});
  // Looking along -x, right is cross((-1, 0, 0), (0, 1, 0)) = (0, 0, -1), so that point lands 1 to
  // the right and 10 ahead.
  const Mat4 from_x = Mat4::look_at_rh({10, 0, 0}, {0, 0, 0}, {0, 1, 0});
  expect_near(from_x.transform_point({0, 0, -1}), {1, 0, -10});
}

// The perspective divide, which turns clip coordinates into the final x, y and depth. w must not
// be 0, so p must not lie in the eye plane z = 0.
Vec3 project(const Mat4& m, Vec3 p) {
  Vec4 c = m * Vec4{p.x, p.y, p.z, 1};
  return {c.x / c.w, c.y / c.w, c.z / c.w};
}

TEST(Mat4, ProjectionsMapToDirect3DClipSpace) {
  const float fov = kPi / 2;  // tan(fov / 2) = 1
  const Mat4 p = Mat4::perspective_rh(fov, 2.0f, 0.5f, 100);
  expect_near(project(p, {0, 0, -0.5f}), {0, 0, 0});
  expect_near(project(p, {0, 0, -100}), {0, 0, 1});
  // With tangent 1 and aspect 2, the view at distance 10 reaches 10 up and 20 sideways, so this
  // point is the corner (1, 1).
  expect_near(project(p, {20, 10, -10}), {1, 1, project(p, {0, 0, -10}).z});

  // Reversed depth is near / distance: 0.1 / 0.1 = 1, 0.1 / 0.2 = 0.5 and 0.1 / 5 = 0.02.
  const Mat4 r = Mat4::perspective_infinite_reverse_rh(fov, 1.0f, 0.1f);
  expect_near(project(r, {0, 0, -0.1f}), {0, 0, 1});
  expect_near(project(r, {0, 0, -0.2f}), {0, 0, 0.5f});
  expect_near(project(r, {-5, 5, -5}), {-1, 1, 0.02f});
  EXPECT_EQ((r * Vec4{0, 0, -7, 1}).w, 7.0f);

  // The box is centred on x = 0, y = 1, and z = -25 is halfway between the planes.
  const Mat4 o = Mat4::orthographic_rh(-2, 2, -1, 3, 0, 50);
  expect_near(o.transform_point({-2, -1, 0}), {-1, -1, 0});
  expect_near(o.transform_point({2, 3, -50}), {1, 1, 1});
  expect_near(o.transform_point({0, 1, -25}), {0, 0, 0.5f});
}

// Columns are printed rather than rows, so the translation is the last group.
TEST(Mat4, Format) {
  EXPECT_EQ(ostrel_log::format("{}", Mat4::from_translation({1, 2, 3})),
            "[(1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (1, 2, 3, 1)]");
}

}  // namespace

namespace {
// Evaluated at compile time, so from_translation, mul and the comparison must stay constexpr.
static_assert(ostrel_math::Mat4::from_translation({1, 2, 3}).mul(ostrel_math::Mat4::from_translation({1, 1,
                                                                                                      1})) ==
              ostrel_math::Mat4::from_translation({2, 3, 4}));
}  // namespace
