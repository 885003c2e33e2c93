/*
 * Checks vector, quaternion and colour maths against values worked out by hand. Tables of cases
 * are walked in a loop, with exact comparison where the float arithmetic is exact and a tolerance
 * where sines or rounding enter. Quaternion tests start with the product and the axis-angle form,
 * check rotate, then use rotate as the reference for the matrix form. The static_asserts at the
 * end stop the build when a value is wrong.
 */
#include "ostrel_math/math.hpp"

#include <gtest/gtest.h>

#include "print.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "ostrel_log/format.hpp"

namespace {

using ostrel_math::Color;
using ostrel_math::Mat3;
using ostrel_math::Quat;
using ostrel_math::Vec2;
using ostrel_math::Vec3;
using ostrel_math::Vec4;

constexpr float kPi = 3.14159265f;
constexpr float kHalfSqrt2 = 0.70710677f;

// A mismatch is reported and the test goes on, so one call can show several wrong components. The
// default tolerance suits values near 1; longer vectors need more.
void expect_near(Vec3 got, Vec3 want, float tol = 1e-6f) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

// Signs count here: q and -q compare as different although they turn a vector alike.
void expect_near(Quat got, Quat want, float tol = 1e-6f) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
  EXPECT_NEAR(got.w, want.w, tol);
}

TEST(Defaults, AreZeroIdentityAndWhite) {
  EXPECT_EQ(Vec3{}, (Vec3{0, 0, 0}));
  EXPECT_EQ(Vec4{}, (Vec4{0, 0, 0, 0}));
  EXPECT_EQ(Quat{}, (Quat{0, 0, 0, 1}));
  EXPECT_EQ(Color{}, (Color{1, 1, 1, 1}));
  EXPECT_EQ(Mat3{}.cols[1], (Vec3{0, 1, 0}));
}

TEST(Vectors, ComponentWiseArithmetic) {
  Vec3 a{1, 2, 3};
  Vec3 b{4, -5, 6};
  EXPECT_EQ(a + b, (Vec3{5, -3, 9}));
  EXPECT_EQ(a - b, (Vec3{-3, 7, -3}));
  EXPECT_EQ(a * b, (Vec3{4, -10, 18}));
  EXPECT_EQ(a * 2.0f, (Vec3{2, 4, 6}));
  EXPECT_EQ(2.0f * a, (Vec3{2, 4, 6}));
  EXPECT_EQ(b / 2.0f, (Vec3{2, -2.5f, 3}));
  EXPECT_EQ(-a, (Vec3{-1, -2, -3}));
  // Runs through (5, -3, 9), (4, -4, 8) and (8, -8, 16) to (2, -2, 4), with no rounding on the
  // way.
  Vec3 c = a;
  c += b;
  c -= Vec3{1, 1, 1};
  c *= 2.0f;
  c /= 4.0f;
  EXPECT_EQ(c, (Vec3{2, -2, 4}));
  EXPECT_EQ((Vec2{1, 2} + Vec2{3, 4}), (Vec2{4, 6}));
  EXPECT_EQ((Vec4{1, 2, 3, 4} * Vec4{2, 2, 2, 0.5f}), (Vec4{2, 4, 6, 2}));
  EXPECT_EQ((Color{0.5f, 1, 0, 1} * 2.0f), (Color{1, 2, 0, 2}));
}

// Swapping the operands negates the cross product, and parallel vectors give zero. For (1, 2, 3)
// and (4, 5, 6), x is 12 - 15 = -3 and the dot is 4 + 10 + 18 = 32.
TEST(Vectors, DotCrossAndLength) {
  struct Case {
    Vec3 a, b, cross;
    float dot;
  };
  const Case cases[] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0}, {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}, 0},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, 0}, {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}, 32},
      {{2, 0, 0}, {4, 0, 0}, {0, 0, 0}, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ostrel_math::cross(c.a, c.b), c.cross);
    EXPECT_EQ(ostrel_math::dot(c.a, c.b), c.dot);
  }
  EXPECT_EQ(ostrel_math::length(Vec3{3, 4, 12}), 13.0f);
  EXPECT_EQ(ostrel_math::length_squared(Vec3{3, 4, 12}), 169.0f);
  EXPECT_EQ(ostrel_math::length(Vec2{3, 4}), 5.0f);
  EXPECT_EQ(ostrel_math::length(Vec4{1, 1, 1, 1}), 2.0f);
}

// 1e-30 squared is below the float range and becomes 0, so it takes the same fallback as the
// infinite and NaN inputs. A NaN result would fail the checks, since NaN equals nothing.
TEST(Vectors, NormalizeNeverGivesNan) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Vec3 in, want;
  };
  const Case cases[] = {
      {{3, 0, 4}, {0.6f, 0, 0.8f}}, {{0, -2, 0}, {0, -1, 0}},
      {{0, 0, 0}, {0, 0, 0}},       {{1e-30f, 0, 0}, {0, 0, 0}},  // length underflows
      {{inf, 0, 0}, {0, 0, 0}},     {{nan, 1, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Vec3 got = ostrel_math::normalize(c.in);
    EXPECT_FLOAT_EQ(got.x, c.want.x);
    EXPECT_FLOAT_EQ(got.y, c.want.y);
    EXPECT_FLOAT_EQ(got.z, c.want.z);
  }
  EXPECT_EQ(ostrel_math::normalize(Vec2{}), Vec2{});
  EXPECT_EQ(ostrel_math::normalize(Vec4{}), Vec4{});
  EXPECT_EQ(ostrel_math::normalize(Vec4{0, 0, 0, 2}), (Vec4{0, 0, 0, 1}));
}

// min and max work per component, so a result can mix both inputs, as (0, 0, -4) does.
TEST(Vectors, LerpMinMax) {
  Vec3 a{0, 10, -4};
  Vec3 b{2, 0, 4};
  EXPECT_EQ(ostrel_math::lerp(a, b, 0.0f), a);
  EXPECT_EQ(ostrel_math::lerp(a, b, 0.5f), (Vec3{1, 5, 0}));
  EXPECT_EQ(ostrel_math::lerp(a, b, 1.0f), b);
  EXPECT_EQ(ostrel_math::min(a, b), (Vec3{0, 0, -4}));
  EXPECT_EQ(ostrel_math::max(a, b), (Vec3{2, 10, 4}));
  EXPECT_EQ(ostrel_math::min(Vec2{1, 5}, Vec2{3, 2}), (Vec2{1, 2}));
  EXPECT_EQ(ostrel_math::max(Vec4{1, 5, 0, 0}, Vec4{3, 2, -1, 1}), (Vec4{3, 5, 0, 1}));
}

// The text is the shortest that reads back as the same float: 0.1f prints as 0.1, and whole
// numbers have no decimal point.
TEST(Vectors, FormatShortest) {
  EXPECT_EQ(ostrel_log::format("{}", Vec3{1, 2, 3}), "(1, 2, 3)");
  EXPECT_EQ(ostrel_log::format("{}", Vec3{0.1f, -2.5f, 0}), "(0.1, -2.5, 0)");
  EXPECT_EQ(ostrel_log::format("{}", Vec2{1, 2}), "(1, 2)");
  EXPECT_EQ(ostrel_log::format("{}", Quat{}), "(0, 0, 0, 1)");
  EXPECT_EQ(ostrel_log::format("{}", Color{1, 0.5f, 0, 1}), "(1, 0.5, 0, 1)");
}

// Components are in the order x, y, z, w. i * j = k but j * i = -k, so operand order matters. In
// the last row, w is 32 - 5 - 12 - 21 = -6 and x is 20 + 8 + 14 - 18 = 24.
TEST(Quat, HamiltonProductOfUnitQuaternions) {
  const Quat i{1, 0, 0, 0}, j{0, 1, 0, 0}, k{0, 0, 1, 0}, one{0, 0, 0, 1};
  struct Case {
    Quat a, b, want;
  };
  const Case cases[] = {
      {i, j, k},
      {j, i, {0, 0, -1, 0}},
      {j, k, i},
      {k, i, j},
      {i, i, {0, 0, 0, -1}},
      {one, k, k},
      {k, one, k},
      {{1, 2, 3, 4}, {5, 6, 7, 8}, {24, 48, 48, -6}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a * c.b, c.want);
}

TEST(Quat, ConjugateAndNormalize) {
  EXPECT_EQ((Quat{1, -2, 3, 4}.conjugate()), (Quat{-1, 2, -3, 4}));
  EXPECT_EQ((Quat{0, 0, 0, 2}.normalize()), (Quat{0, 0, 0, 1}));
  EXPECT_EQ((Quat{0, 3, 0, 4}.normalize()), (Quat{0, 0.6f, 0, 0.8f}));
  // No rotation can be recovered from these: the identity, never NaN.
  EXPECT_EQ((Quat{0, 0, 0, 0}.normalize()), Quat{});
  EXPECT_EQ((Quat{std::numeric_limits<float>::quiet_NaN(), 0, 0, 1}.normalize()), Quat{});
  EXPECT_EQ((Quat{1, 2, 3, 4}.length_squared()), 30.0f);
}

// A half turn about x stores sin 90 degrees = 1 in x and a w that is merely close to 0, because
// kPi is rounded. Angle 0 gives exact sine and cosine, so the last check can use equality.
TEST(Quat, FromAxisAngle) {
  expect_near(Quat::from_axis_angle({0, 1, 0}, kPi / 2), {0, kHalfSqrt2, 0, kHalfSqrt2});
  expect_near(Quat::from_axis_angle({1, 0, 0}, kPi), {1, 0, 0, 0});
  EXPECT_EQ(Quat::from_axis_angle({0, 0, 1}, 0.0f), Quat{});
}

// A positive quarter turn about z takes x to y. In the last row a half turn sends v to twice its
// projection on the axis minus v: 1.2 * (0, 0.6, 0.8) - (0, 1, 0) = (0, -0.28, 0.96).
TEST(Quat, RotateVector) {
  struct Case {
    Quat q;
    Vec3 v, want;
  };
  const Case cases[] = {
      {{}, {1, 2, 3}, {1, 2, 3}},
      {Quat::from_axis_angle({0, 0, 1}, kPi / 2), {1, 0, 0}, {0, 1, 0}},
      {Quat::from_axis_angle({0, 1, 0}, kPi / 2), {1, 0, 0}, {0, 0, -1}},
      {Quat::from_axis_angle({1, 0, 0}, kPi / 2), {0, 1, 0}, {0, 0, 1}},
      {Quat::from_axis_angle({0, 1, 0}, kPi / 2), {0, 5, 0}, {0, 5, 0}},
      {Quat::from_axis_angle({0, 0.6f, 0.8f}, kPi), {0, 1, 0}, {0, -0.28f, 0.96f}},
  };
  for (const Case& c : cases) expect_near(c.q.rotate(c.v), c.want);
  // Half turn about y: every term is exact.
  EXPECT_EQ((Quat{0, 1, 0, 0}.rotate({1, 2, 3})), (Vec3{-1, 2, -3}));
}

// The looser tolerance covers the rounding of chained rotations on a vector more than 5 long.
TEST(Quat, ProductRotatesRightOperandFirst) {
  Quat a = Quat::from_axis_angle({0, 0, 1}, 0.7f);
  Quat b = Quat::from_axis_angle(ostrel_math::normalize(Vec3{1, 2, -1}), -1.3f);
  Vec3 v{0.3f, -2, 5};
  expect_near((a * b).rotate(v), a.rotate(b.rotate(v)), 1e-5f);
  // The conjugate undoes the rotation.
  expect_near(a.conjugate().rotate(a.rotate(v)), v, 1e-5f);
}

// The columns of a rotation matrix are the turned unit axes, so rotate supplies the expected
// columns. The transpose undoes the turn because those columns are perpendicular and of unit
// length.
TEST(Quat, MatrixMatchesRotate) {
  const Quat qs[] = {{},
                     Quat::from_axis_angle({0, 0, 1}, 0.7f),
                     Quat::from_axis_angle(ostrel_math::normalize(Vec3{1, 2, -1}), -1.3f),
                     Quat::from_axis_angle({1, 0, 0}, kPi)};
  for (const Quat& q : qs) {
    Mat3 m = q.to_mat3();
    expect_near(m.cols[0], q.rotate({1, 0, 0}));
    expect_near(m.cols[1], q.rotate({0, 1, 0}));
    expect_near(m.cols[2], q.rotate({0, 0, 1}));
    Vec3 v{1, -2, 0.5f};
    expect_near(m * v, q.rotate(v), 1e-5f);
    expect_near(m.transpose() * (m * v), v, 1e-5f);
  }
  // 90 degrees about z, exactly as written: no normalisation first.
  Mat3 m = Quat{0, 0, 1, 1}.to_mat3();
  // Here 1 - 2 * z * z = -1 and 2 * z * w = 2; a normalised input would give (0, 1, 0).
  EXPECT_EQ(m.cols[0], (Vec3{-1, 2, 0}));
  EXPECT_EQ(m.cols[1], (Vec3{-2, -1, 0}));
  EXPECT_EQ(m.cols[2], (Vec3{0, 0, 1}));
}

// Covers both paths of slerp. q against itself or neg_q has a dot near 1 or -1 and ends in the
// normalised blend; the quarter turns have 0.7071 and take the spherical path. y270 has -0.7071,
// so it is negated first.
TEST(Quat, SlerpEdgeCases) {
  const Quat y90 = Quat::from_axis_angle({0, 1, 0}, kPi / 2);
  const Quat y45 = Quat::from_axis_angle({0, 1, 0}, kPi / 4);
  const Quat y270 = Quat::from_axis_angle({0, 1, 0}, 3 * kPi / 2);
  const Quat q = Quat::from_axis_angle(ostrel_math::normalize(Vec3{1, 2, 3}), 0.9f);
  const Quat neg_q{-q.x, -q.y, -q.z, -q.w};
  struct Case {
    const char* name;
    Quat from, to;
    float t;
    Quat want;
  };
  const Case cases[] = {
      {"self t=0", q, q, 0.0f, q},
      {"self t=0.3", q, q, 0.3f, q},
      {"self t=1", q, q, 1.0f, q},
      {"negated t=0.5", q, neg_q, 0.5f, q},
      {"negated t=1", q, neg_q, 1.0f, q},
      {"quarter turn halfway", {}, y90, 0.5f, y45},
      {"quarter turn t=0", {}, y90, 0.0f, {}},
      {"quarter turn t=1", {}, y90, 1.0f, y90},
      // The shorter arc to 270 degrees is 90 degrees the other way.
      {"270 turn halfway", {}, y270, 0.5f, Quat::from_axis_angle({0, 1, 0}, -kPi / 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_near(c.from.slerp(c.to, c.t), c.want);
  }
  // t = 0 on the spherical path is the start itself.
  EXPECT_EQ(Quat{}.slerp(y90, 0.0f), Quat{});
}

// The dot is cos 0.01 = 0.99995. A plain midpoint would have length cos 0.005, about 1.25e-5 short
// of 1, and fail the 1e-6 check without the renormalising.
TEST(Quat, SlerpNearlyEqualIsNormalisedBlend) {
  Quat a = Quat::from_axis_angle({0, 1, 0}, 0.0f);
  Quat b = Quat::from_axis_angle({0, 1, 0}, 0.02f);  // dot > 0.9995
  ASSERT_GT(a.dot(b), 0.9995f);
  Quat r = a.slerp(b, 0.5f);
  EXPECT_NEAR(r.length(), 1.0f, 1e-6f);
  expect_near(r, Quat::from_axis_angle({0, 1, 0}, 0.01f), 1e-6f);
  // The spherical path does not renormalise: a non-unit start keeps its length at t = 0.
  Quat big{0, 0, 0, 0.5f};
  // The dot is 0.5 * cos 0.5, about 0.44, so this takes the spherical path.
  Quat far = Quat::from_axis_angle({1, 0, 0}, 1.0f);
  EXPECT_EQ(big.slerp(far, 0.0f), big);
}

// The dot is about 0.47, so the weights alone must keep the length at 1. Deriving t from an
// integer makes the last step exactly 1.
TEST(Quat, SlerpStaysUnitAcrossTheArc) {
  Quat a = Quat::from_axis_angle({0, 0, 1}, -1.0f);
  Quat b = Quat::from_axis_angle(ostrel_math::normalize(Vec3{1, 1, 0}), 2.0f);
  for (int i = 0; i <= 10; ++i) {
    float t = static_cast<float>(i) / 10.0f;
    EXPECT_NEAR(a.slerp(b, t).length(), 1.0f, 1e-5f) << "t=" << t;
  }
}

}  // namespace

namespace {

using ostrel_math::Quat;
using ostrel_math::Vec3;

// Scaling touches w as well: these operators treat a Quat as four numbers, not as a rotation.
TEST(Quat, ComponentWiseOperators) {
  Quat a{1, 2, 3, 4};
  Quat b{0.5f, -1, 0, 2};
  EXPECT_EQ(a + b, (Quat{1.5f, 1, 3, 6}));
  EXPECT_EQ(a - b, (Quat{0.5f, 3, 3, 2}));
  EXPECT_EQ(a * 2.0f, (Quat{2, 4, 6, 8}));
  EXPECT_EQ(2.0f * a, (Quat{2, 4, 6, 8}));
  EXPECT_EQ(a / 2.0f, (Quat{0.5f, 1, 1.5f, 2}));
  EXPECT_EQ(-a, (Quat{-1, -2, -3, -4}));
}

// Usable in constant expressions.
static_assert((Quat{0, 1, 0, 0}.rotate(Vec3{1, 2, 3})) == Vec3{-1, 2, -3});
static_assert((Quat{1, 0, 0, 0} * Quat{0, 1, 0, 0}) == Quat{0, 0, 1, 0});
static_assert(ostrel_math::cross(Vec3{1, 0, 0}, Vec3{0, 1, 0}) == Vec3{0, 0, 1});

}  // namespace
