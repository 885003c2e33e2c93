/*
 * Checks the convex collision routines against answers known beforehand: hand-computed points,
 * depths and contact counts, plus a slow distance routine written here. The slow path places two
 * shapes as world points, builds the hull of their pairwise differences and measures the origin
 * against its faces, so it shares no GJK code with the result it judges. The fixed cases pass
 * cores with separate radii to the manifold call, so spheres and capsules are a point or a segment
 * plus a radius. The tests share no state, and random input comes from a fixed seed.
 */
#include "ostrel_physics/convex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ostrel_physics/collide.hpp"
#include "shape_fixtures.hpp"

namespace ostrel_physics {
namespace {

using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length;
using testing::Rng;

// The closest point of a triangle to the origin, by its regions.
Vec3 closest_on_triangle_to_origin(Vec3 a, Vec3 b, Vec3 c) {
  const Vec3 p{};
  // d1 to d6 are the projections of the origin, seen from each corner, on edges ab and ac. Corners
  // and edges are ruled out first, so the final line is reached only when the nearest point is
  // inside the face. With a=(-1,1,0), b=(3,1,0), c=(0,2,0): d1=4, d3=-12, vc=-16, so edge ab
  // answers with a + ab * 4/16 = (0,1,0).
  Vec3 ab = b - a, ac = c - a, ap = p - a;
  float d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return a;
  Vec3 bp = p - b;
  float d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return b;
  float vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
  Vec3 cp = p - c;
  float d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return c;
  float vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
  float va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  // va, vb and vc are unnormalised weights of a, b and c; dividing by their sum makes them add up
  // to 1, which is why a needs no factor of its own.
  float denom = 1.0f / (va + vb + vc);
  return a + ab * (vb * denom) + ac * (vc * denom);
}

// The distance of two point sets' hulls: the distance of the origin from
// the hull of their differences, or 0 when that hull holds it.
float brute_distance(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
  std::vector<Vec3> diff;
  for (Vec3 p : a)
    for (Vec3 q : b) diff.push_back(p - q);
  auto h = ConvexHull::build(diff);
  EXPECT_TRUE(h) << h.error();
  bool inside = true;
  // Hull vertices are stored relative to the centre of mass, so in the hull's frame the origin is
  // -centre_of_mass. One face with the origin in front of it is enough to put it outside.
  for (const HullFace& f : h->faces) {
    if (dot(f.normal, -h->centre_of_mass) - f.offset > 0.0f) inside = false;
  }
  if (inside) return 0.0f;
  float best = 1e30f;
  for (const HullFace& f : h->faces) {
    // Faces may have more than three corners, so each is cut into a fan around corner 0: a quad
    // gives (0,1,2) and (0,2,3). Adding the centre of mass moves the corners back to the frame
    // where the origin is zero.
    for (std::size_t k = 1; k + 1 < f.corners.size(); ++k) {
      Vec3 c = closest_on_triangle_to_origin(h->vertices[f.corners[0]] + h->centre_of_mass,
                                             h->vertices[f.corners[k]] + h->centre_of_mass,
                                             h->vertices[f.corners[k + 1]] + h->centre_of_mass);
      best = std::min(best, length(c));
    }
  }
  return best;
}

std::vector<Vec3> placed(const ConvexHull& h, Vec3 p, Quat q) {
  std::vector<Vec3> out;
  for (Vec3 v : h.vertices) out.push_back(p + q.rotate(v));
  return out;
}

TEST(Support, TiesAndKinds) {
  ConvexShape seg{ConvexShape::Segment{{0, 0, 0}, {0, 1, 0}}};
  // The direction is square to the segment, so both ends tie and the first one is expected. For
  // the box below, x and z tie and the positive side is expected, while y takes the negative side:
  // 0 - 2 = -2.
  EXPECT_EQ(seg.support({1, 0, 0}), (Vec3{0, 0, 0}));
  ConvexShape box{ConvexShape::Box{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}}};
  EXPECT_EQ(box.support({0, -1, 0}), (Vec3{1, -2, 3}));
  ConvexHull hull;
  hull.vertices = {{1, 0, 0}, {1, 1, 0}, {0, 0, 0}};
  ConvexShape h{ConvexShape::Hull{{10, 0, 0}, {}, &hull}};
  EXPECT_EQ(h.support({1, 0, 0}), (Vec3{11, 0, 0}));
  ConvexShape tri{ConvexShape::Triangle{{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  EXPECT_EQ(tri.support({1, 0, 0}), (Vec3{1, 0, 0}));
  // A hull without corners or faces is answered without reading them.
  ConvexHull empty;
  ConvexShape e{ConvexShape::Hull{{1, 2, 3}, {}, &empty}};
  EXPECT_EQ(e.support({1, 0, 0}), (Vec3{1, 2, 3}));
  EXPECT_FALSE(e.feature_face({1, 0, 0}));
  // The ball centre lies on the empty hull's position, 0.2 away within its 0.5 radius, and 3 away
  // out of reach. Whether a contact comes back is left open; if one does, it must not carry NaN
  // from a direction of zero length.
  for (Vec3 at : {Vec3{1, 2, 3}, Vec3{1.2f, 2, 3}, Vec3{4, 2, 3}}) {
    ConvexShape ball{ConvexShape::Point{at}};
    auto r = convex::gjk_epa_manifold(e, 0.0f, ball, 0.5f, 0.0f);
    if (r) {
      EXPECT_FALSE(std::isnan(r->normal.x) || std::isnan(r->points[0].separation));
    }
  }
}

TEST(Gjk, PointsAndSeparatedSimplices) {
  ConvexShape a{ConvexShape::Point{{0, 0, 0}}};
  ConvexShape b{ConvexShape::Point{{3, 0, 0}}};
  GjkResult r = convex::gjk(a, b, 4.0f);
  ASSERT_TRUE(std::holds_alternative<GjkSeparated>(r));
  const auto& s = std::get<GjkSeparated>(r);
  EXPECT_EQ(s.point_a, (Vec3{0, 0, 0}));
  EXPECT_EQ(s.point_b, (Vec3{3, 0, 0}));
  EXPECT_EQ(s.distance, 3.0f);
  // A point minus itself is the origin, so one simplex vertex already proves the overlap, and
  // closest_points has no pair to return.
  GjkResult same = convex::gjk(a, a, 1.0f);
  ASSERT_TRUE(std::holds_alternative<GjkOverlapping>(same));
  EXPECT_EQ(std::get<GjkOverlapping>(same).simplex.count, 1u);
  EXPECT_FALSE(convex::closest_points(a, a));
}

TEST(Gjk, DistanceOfRandomHullsAgainstBruteForce) {
  Rng rng(31);
  int separated = 0;
  for (int trial = 0; trial < 150; ++trial) {
    // Both rocks are built in box trials too, so the random draws do not depend on which kind of
    // shape b is.
    auto ha = ConvexHull::build(testing::rock_points(rng, 20, rng.uniform(0.3f, 1.5f)));
    auto hb = ConvexHull::build(testing::rock_points(rng, 20, rng.uniform(0.3f, 1.5f)));
    ASSERT_TRUE(ha && hb);
    Vec3 pa = rng.vec(-2.0f, 2.0f), pb = rng.vec(-2.0f, 2.0f);
    Quat qa = rng.rotation(), qb = rng.rotation();
    ConvexShape a{ConvexShape::Hull{pa, qa, &*ha}};
    ConvexShape b = trial % 3 == 0
                        ? ConvexShape{ConvexShape::Box{pb,
                                                       ostrel_math::normalize(qb.rotate({1, 0, 0})),
                                                       ostrel_math::normalize(qb.rotate({0, 1, 0})),
                                                       ostrel_math::normalize(qb.rotate({0, 0, 1})),
                                                       {0.5f, 0.3f, 0.8f}}}
                        : ConvexShape{ConvexShape::Hull{pb, qb, &*hb}};
    std::vector<Vec3> vb;
    if (trial % 3 == 0) {
      // The same box as above, given as corners: they are made around the origin, then turned and
      // moved like the shape.
      for (Vec3 c : testing::box_corners({}, {0.5f, 0.3f, 0.8f})) vb.push_back(pb + qb.rotate(c));
    } else {
      vb = placed(*hb, pb, qb);
    }
    float want = brute_distance(placed(*ha, pa, qa), vb);
    // Both shapes contain their placement point, so the true distance cannot exceed length(pa -
    // pb); the extra 1 keeps the limit above it.
    GjkResult r = convex::gjk(a, b, length(pa - pb) + 1.0f);
    if (const auto* s = std::get_if<GjkSeparated>(&r)) {
      ++separated;
      EXPECT_NEAR(s->distance, want, 1e-3f + 1e-3f * want) << trial;
      EXPECT_NEAR(length(s->point_a - s->point_b), s->distance, 1e-5f);
    } else {
      // A result other than separated is accepted only if the slow distance is practically zero
      // too.
      EXPECT_LT(want, 1e-3f) << trial;
    }
  }
  // Guards the test itself: if nearly every pair overlapped, the distance comparison above would
  // hardly run.
  EXPECT_GT(separated, 30);
}

ConvexShape axis_box(Vec3 c, Vec3 h) {
  return ConvexShape{ConvexShape::Box{c, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, h}};
}

TEST(Epa, DepthOfKnownOverlaps) {
  struct Case {
    Vec3 centre_b;
    Vec3 normal;
    float depth;
  };
  // Overlap along an axis is 2 minus the centre offset, and the smallest one gives the depth. In
  // the first case that is 0.1 on x against 1.8 on y and 1.9 on z. The normal points from a to b,
  // hence -y in the second case.
  const Case cases[] = {{{1.9f, 0.2f, 0.1f}, {1, 0, 0}, 0.1f},
                        {{-0.3f, -1.75f, 0.0f}, {0, -1, 0}, 0.25f},
                        {{0.1f, 0.0f, 1.6f}, {0, 0, 1}, 0.4f}};
  for (const Case& c : cases) {
    ConvexShape a = axis_box({}, {1, 1, 1});
    ConvexShape b = axis_box(c.centre_b, {1, 1, 1});
    auto set = convex::gjk_epa_manifold(a, 0.0f, b, 0.0f, 0.0f);
    ASSERT_TRUE(set);
    EXPECT_NEAR(dot(set->normal, c.normal), 1.0f, 1e-4f);
    EXPECT_EQ(set->count, 4u);
    for (std::uint64_t i = 0; i < set->count; ++i) EXPECT_NEAR(set->points[i].separation, -c.depth, 1e-4f);
  }
  // A sphere sunk into a box face: the single point at its depth.
  ConvexShape box = axis_box({}, {1, 1, 1});
  ConvexShape ball{ConvexShape::Point{{0.2f, 1.3f, -0.1f}}};
  auto s = convex::gjk_epa_manifold(box, 0.0f, ball, 0.5f, 0.0f);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count, 1u);
  // The centre is 0.3 above the face and the radius is 0.5, so the separation is 0.3 - 0.5 = -0.2.
  EXPECT_NEAR(s->points[0].separation, -0.2f, 1e-4f);
  EXPECT_NEAR(s->normal.y, 1.0f, 1e-4f);
  // A centre inside the box, found by EPA on the core.
  ConvexShape deep{ConvexShape::Point{{0.1f, 0.7f, 0.0f}}};
  auto d = convex::gjk_epa_manifold(box, 0.0f, deep, 0.1f, 0.0f);
  ASSERT_TRUE(d);
  // The centre is 0.3 below the top face, its nearest, and the radius adds 0.1, which gives -0.4.
  EXPECT_NEAR(d->points[0].separation, -0.4f, 1e-4f);
  EXPECT_NEAR(d->normal.y, 1.0f, 1e-4f);
}

TEST(ConvexManifold, CubeHullsAndCapsules) {
  auto cube = ConvexHull::build(testing::box_corners({}, {1, 1, 1}));
  ASSERT_TRUE(cube);
  auto small = ConvexHull::build(testing::box_corners({}, {0.5f, 0.5f, 0.5f}));
  ASSERT_TRUE(small);
  // The small cube sunk 0.01 into the top of the large one, upper as a.
  ConvexShape upper{ConvexShape::Hull{{0.1f, 1.49f, 0.2f}, {}, &*small}};
  ConvexShape lower{ConvexShape::Hull{{0, 0, 0}, {}, &*cube}};
  auto set = convex::gjk_epa_manifold(upper, 0.0f, lower, 0.0f, 0.04f);
  ASSERT_TRUE(set);
  EXPECT_NEAR(set->normal.y, -1.0f, 1e-5f);
  ASSERT_EQ(set->count, 4u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(set->points[i].separation, -0.01f, 1e-4f);
    // Contact corners on a lie at x = 0.1 - 0.5 or 0.1 + 0.5, and its bottom face is at y = 1.49 -
    // 0.5 = 0.99.
    EXPECT_NEAR(std::fabs(set->points[i].point_a.x - 0.1f), 0.5f, 1e-4f);
    EXPECT_NEAR(set->points[i].point_a.y, 0.99f, 1e-4f);
  }
  // A capsule lying on a face: its two ends; tilted, one point.
  ConvexShape flat{ConvexShape::Segment{{-0.5f, 1.2f, 0.0f}, {0.5f, 1.2f, 0.0f}}};
  auto c = convex::gjk_epa_manifold(flat, 0.25f, lower, 0.0f, 0.04f);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 2u);
  // The underside is at 1.2 - 0.25 = 0.95, which is 0.05 below the face at y = 1. In the tilted
  // case the high end's underside is at 1.55, far beyond the 0.04 margin, so only the low end
  // counts.
  EXPECT_NEAR(c->points[0].separation, -0.05f, 1e-4f);
  ConvexShape tilted{ConvexShape::Segment{{-0.5f, 1.2f, 0.0f}, {0.5f, 1.8f, 0.0f}}};
  auto t = convex::gjk_epa_manifold(tilted, 0.25f, lower, 0.0f, 0.04f);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->count, 1u);
  // Apart by more than the margin: nothing.
  ConvexShape far{ConvexShape::Hull{{0, 3, 0}, {}, &*small}};
  EXPECT_FALSE(convex::gjk_epa_manifold(far, 0.0f, lower, 0.0f, 0.04f));
}

}  // namespace
}  // namespace ostrel_physics
