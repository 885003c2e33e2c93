#include "ostrel_physics/collide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "shape_fixtures.hpp"

namespace ostrel_physics {
namespace {

using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length;
using testing::posed;
using testing::Rng;

constexpr float pi = 3.14159265f;

std::optional<ContactSet> pair(const PosedShape& a, const PosedShape& b, float margin,
                               const ShapeStores& stores = {}) {
  return collide::shape_pair(a, b, margin, stores);
}

void expect_vec_near(Vec3 got, Vec3 want, float tol, const std::string& what = "") {
  EXPECT_NEAR(got.x, want.x, tol) << what;
  EXPECT_NEAR(got.y, want.y, tol) << what;
  EXPECT_NEAR(got.z, want.z, tol) << what;
}

// Every reported point keeps the conventions: separation along the normal,
// within the margin, the normal of unit length.
void expect_conventions(const ContactSet& s, float margin) {
  EXPECT_NEAR(length(s.normal), 1.0f, 1e-4f);
  ASSERT_LE(s.count, 4u);
  for (std::uint64_t i = 0; i < s.count; ++i) {
    const ContactSetPoint& p = s.points[i];
    EXPECT_LE(p.separation, margin + 1e-5f);
    EXPECT_NEAR(p.separation, dot(p.point_b - p.point_a, s.normal), 1e-4f);
  }
}

TEST(ContactPairs, SpheresAndCapsules) {
  Shape ball{Shape::Sphere{0.5f}};
  auto s = pair(posed(ball), posed(ball, {1.02f, 0, 0}), 0.04f);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count, 1u);
  EXPECT_NEAR(s->points[0].separation, 0.02f, 1e-6f);
  EXPECT_EQ(s->normal, (Vec3{1, 0, 0}));
  EXPECT_FALSE(pair(posed(ball), posed(ball, {1.05f, 0, 0}), 0.04f));
  auto same = pair(posed(ball), posed(ball), 0.0f);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->normal, (Vec3{0, 1, 0}));
  EXPECT_EQ(same->points[0].separation, -1.0f);

  // A centre inside a box, nearer the +x face: normal into the box.
  Shape box{Shape::Box{{1.0f, 2.0f, 3.0f}}};
  auto in = pair(posed(Shape{Shape::Sphere{0.25f}}, {0.7f, 0.1f, 0.2f}), posed(box), 0.0f);
  ASSERT_TRUE(in);
  expect_vec_near(in->normal, {-1, 0, 0}, 1e-6f);
  EXPECT_NEAR(in->points[0].separation, -(1.0f - 0.7f) - 0.25f, 1e-6f);
  // Equal rooms on x and y: x wins; on y and z: y wins.
  Shape cube{Shape::Box{{1, 1, 1}}};
  auto xy = pair(posed(Shape{Shape::Sphere{0.1f}}, {0.5f, 0.5f, 0.0f}), posed(cube), 0.0f);
  ASSERT_TRUE(xy);
  expect_vec_near(xy->normal, {-1, 0, 0}, 0.0f);
  auto yz = pair(posed(Shape{Shape::Sphere{0.1f}}, {0.0f, 0.5f, 0.5f}), posed(cube), 0.0f);
  ASSERT_TRUE(yz);
  expect_vec_near(yz->normal, {0, -1, 0}, 0.0f);

  Shape cap{Shape::Capsule{0.25f, 1.0f}};
  const Quat lying = Quat::from_axis_angle({0, 0, 1}, pi / 2);  // axis along x
  // Crossed: one point at the crossing.
  auto crossed = pair(posed(cap, {0, 0, 0}, lying),
                      posed(cap, {0, 0.45f, 0}, Quat::from_axis_angle({1, 0, 0}, pi / 2)), 0.04f);
  ASSERT_TRUE(crossed);
  ASSERT_EQ(crossed->count, 1u);
  EXPECT_NEAR(crossed->points[0].separation, -0.05f, 1e-5f);
  expect_vec_near(crossed->normal, {0, 1, 0}, 1e-5f);
  // Parallel side by side with overlapping extents: the ends of the overlap.
  auto side = pair(posed(cap, {0, 0, 0}, lying), posed(cap, {0.5f, 0.49f, 0}, lying), 0.04f);
  ASSERT_TRUE(side);
  ASSERT_EQ(side->count, 2u);
  // a's segment runs from +x to -x: the overlap ends at 1 and -0.5.
  EXPECT_NEAR(side->points[0].point_a.x, 1.0f, 1e-5f);
  EXPECT_NEAR(side->points[1].point_a.x, -0.5f, 1e-5f);
  EXPECT_NEAR(side->points[0].separation, -0.01f, 1e-5f);
  // Parallel end to end: one point.
  auto ends = pair(posed(cap, {0, 0, 0}, lying), posed(cap, {2.49f, 0, 0}, lying), 0.04f);
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->count, 1u);
  EXPECT_NEAR(ends->points[0].separation, -0.01f, 1e-5f);
  // Sphere against a capsule's side.
  auto sc = pair(posed(Shape{Shape::Sphere{0.5f}}, {0.3f, 0.7f, 0}), posed(cap, {}, lying), 0.0f);
  ASSERT_TRUE(sc);
  EXPECT_NEAR(sc->points[0].separation, 0.7f - 0.75f, 1e-5f);
  expect_vec_near(sc->normal, {0, -1, 0}, 1e-5f);
}

TEST(ContactPairs, Planes) {
  Shape plane{Shape::Plane{}};
  auto ball = pair(posed(Shape{Shape::Sphere{0.5f}}, {0, -3, 0}), posed(plane), 0.0f);
  ASSERT_TRUE(ball);
  EXPECT_EQ(ball->points[0].separation, -3.5f);
  EXPECT_EQ(ball->normal, (Vec3{0, -1, 0}));

  Shape cap{Shape::Capsule{0.25f, 1.0f}};
  auto flat = pair(posed(cap, {0, 0.24f, 0}, Quat::from_axis_angle({0, 0, 1}, pi / 2)), posed(plane), 0.0f);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->count, 2u);
  auto upright = pair(posed(cap, {0, 1.2f, 0}), posed(plane), 0.0f);
  ASSERT_TRUE(upright);
  ASSERT_EQ(upright->count, 1u);
  EXPECT_NEAR(upright->points[0].point_a.y, -0.05f, 1e-6f);

  Shape box{Shape::Box{{1, 0.5f, 1}}};
  auto rest = pair(posed(box, {0, 0.49f, 0}), posed(plane), 0.0f);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->count, 4u);
  const Vec3 corners[4] = {{-1, -0.01f, -1}, {-1, -0.01f, 1}, {1, -0.01f, -1}, {1, -0.01f, 1}};
  for (int i = 0; i < 4; ++i) {
    expect_vec_near(rest->points[static_cast<std::size_t>(i)].point_a, corners[i], 1e-6f);
    EXPECT_NEAR(rest->points[static_cast<std::size_t>(i)].separation, -0.01f, 1e-6f);
  }
  // Tilted with five corners within the margin: four are kept.
  auto tilted = pair(posed(box, {0, 0.6f, 0}, Quat::from_axis_angle({1, 0, 0}, 0.3f)), posed(plane), 2.0f);
  ASSERT_TRUE(tilted);
  EXPECT_EQ(tilted->count, 4u);

  // A hull with twelve corners below the plane reduces to four, deepest first.
  ShapeStores stores;
  std::vector<Vec3> ring;
  for (int i = 0; i < 12; ++i) {
    float a = static_cast<float>(i) * (2.0f * pi / 12.0f);
    ring.push_back({std::cos(a), -0.5f - 0.01f * static_cast<float>(i % 3), std::sin(a)});
  }
  ring.push_back({0, 1, 0});
  auto h = ConvexHull::build(ring);
  ASSERT_TRUE(h) << h.error();
  stores.hulls.push_back(*h);
  // Placed at its centre of mass the corners are the input points again.
  const Vec3 at = h->centre_of_mass;
  auto hp = pair(posed(Shape{Shape::Hull{HullId{0}}}, at), posed(plane), 0.0f, stores);
  ASSERT_TRUE(hp);
  ASSERT_EQ(hp->count, 4u);
  float deepest = 0.0f;
  for (const Vec3& v : h->vertices) deepest = std::min(deepest, v.y + at.y);
  EXPECT_NEAR(hp->points[0].separation, deepest, 1e-6f);
  EXPECT_EQ(hp->normal, (Vec3{0, -1, 0}));
}

TEST(ContactPairs, BoxBoxFaceAndEdge) {
  // A small box resting centred on a larger one: a's bottom face is the
  // reference, four points under its corners with point_a on its face.
  Shape small{Shape::Box{{0.5f, 0.5f, 0.5f}}};
  Shape large{Shape::Box{{2, 1, 2}}};
  auto s = pair(posed(small, {0, 1.49f, 0}), posed(large), 0.04f);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count, 4u);
  expect_vec_near(s->normal, {0, -1, 0}, 1e-6f);
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(s->points[i].point_a.y, 0.99f, 1e-5f);
    EXPECT_NEAR(std::fabs(s->points[i].point_a.x), 0.5f, 1e-5f);
    EXPECT_NEAR(s->points[i].separation, -0.01f, 1e-5f);
  }
  expect_conventions(*s, 0.04f);

  // Edge across edge: a cube turned about z over a cube turned about x.
  Shape cube{Shape::Box{{0.5f, 0.5f, 0.5f}}};
  const float r2 = std::sqrt(2.0f);
  auto e = pair(posed(cube, {0, r2, 0}, Quat::from_axis_angle({0, 0, 1}, pi / 4)),
                posed(cube, {}, Quat::from_axis_angle({1, 0, 0}, pi / 4)), 0.04f);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->count, 1u);
  expect_vec_near(e->normal, {0, -1, 0}, 1e-5f);
  EXPECT_NEAR(e->points[0].separation, 0.0f, 1e-5f);
  expect_vec_near(e->points[0].point_a, {0, r2 / 2, 0}, 1e-5f);

  // Overlapping on every face axis but apart along an edge axis.
  auto apart = pair(posed(cube, {0.0f, r2 - 0.05f + 0.2f, 0.0f}, Quat::from_axis_angle({0, 0, 1}, pi / 4)),
                    posed(cube, {}, Quat::from_axis_angle({1, 0, 0}, pi / 4)), 0.04f);
  EXPECT_FALSE(apart);
}

// A cube turned a quarter of a right angle on an equal cube: the incident face
// is clipped to an octagon, and the four points kept are octagon corners.
TEST(ContactPairs, TurnedCubeOnCubeClipsToAnOctagon) {
  Shape cube{Shape::Box{{0.5f, 0.5f, 0.5f}}};
  auto s = pair(posed(cube, {0, 0.99f, 0}, Quat::from_axis_angle({0, 1, 0}, pi / 4)), posed(cube), 0.04f);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count, 4u);
  expect_vec_near(s->normal, {0, -1, 0}, 1e-6f);
  const float cut = 0.5f * (std::sqrt(2.0f) - 1.0f);
  for (std::uint64_t i = 0; i < 4; ++i) {
    const Vec3 p = s->points[i].point_b;
    EXPECT_NEAR(p.y, 0.5f, 1e-5f) << i;
    EXPECT_NEAR(std::max(std::fabs(p.x), std::fabs(p.z)), 0.5f, 1e-5f) << i;
    EXPECT_NEAR(std::min(std::fabs(p.x), std::fabs(p.z)), cut, 1e-5f) << i;
    EXPECT_NEAR(s->points[i].separation, -0.01f, 1e-5f) << i;
    for (std::uint64_t k = 0; k < i; ++k) EXPECT_GT(length(p - s->points[k].point_b), 0.1f) << i << " " << k;
  }
  expect_conventions(*s, 0.04f);
}

// Aligned boxes apart by any speculative gap meet face to face: an edge axis
// parallel to a face axis separates no more than that face.
TEST(ContactPairs, AlignedBoxesApartGetFourPoints) {
  Shape cube{Shape::Box{{0.25f, 0.25f, 0.25f}}};
  Shape slab{Shape::Box{{2.0f, 0.5f, 2.0f}}};
  for (float gap : {0.0f, 0.05f, 0.19f, 0.21f, 0.5f, 1.0f, 2.0f}) {
    auto s = pair(posed(cube, {0.1f, 0.75f + gap, -0.2f}), posed(slab), gap + 0.04f);
    ASSERT_TRUE(s) << gap;
    EXPECT_EQ(s->count, 4u) << gap;
    expect_vec_near(s->normal, {0, -1, 0}, 1e-6f);
    for (std::uint64_t i = 0; i < s->count; ++i) EXPECT_NEAR(s->points[i].separation, gap, 1e-5f) << gap;
  }
}

// Separation of two boxes along an axis from their corners' projections.
float projected_gap(const std::vector<Vec3>& a, const std::vector<Vec3>& b, Vec3 axis) {
  float amin = 1e30f, amax = -1e30f, bmin = 1e30f, bmax = -1e30f;
  for (Vec3 p : a) {
    amin = std::min(amin, dot(p, axis));
    amax = std::max(amax, dot(p, axis));
  }
  for (Vec3 p : b) {
    bmin = std::min(bmin, dot(p, axis));
    bmax = std::max(bmax, dot(p, axis));
  }
  return std::max(bmin - amax, amin - bmax);
}

TEST(ContactPairs, BoxBoxAgainstAxisOracle) {
  Rng rng(41);
  int contacts = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    Vec3 ha = rng.vec(0.1f, 1.0f), hb = rng.vec(0.1f, 1.0f);
    Quat qa = rng.rotation(), qb = rng.rotation();
    Vec3 pa{}, pb = rng.vec(-2.0f, 2.0f);
    std::vector<Vec3> ca, cb;
    for (Vec3 c : testing::box_corners({}, ha)) ca.push_back(pa + qa.rotate(c));
    for (Vec3 c : testing::box_corners({}, hb)) cb.push_back(pb + qb.rotate(c));
    Vec3 aa[3] = {qa.rotate({1, 0, 0}), qa.rotate({0, 1, 0}), qa.rotate({0, 0, 1})};
    Vec3 ab[3] = {qb.rotate({1, 0, 0}), qb.rotate({0, 1, 0}), qb.rotate({0, 0, 1})};
    float best = -1e30f;
    for (int i = 0; i < 3; ++i) {
      best = std::max(best, projected_gap(ca, cb, aa[i]));
      best = std::max(best, projected_gap(ca, cb, ab[i]));
      for (int j = 0; j < 3; ++j) {
        Vec3 e = cross(aa[i], ab[j]);
        if (length(e) < 1e-6f) continue;
        best = std::max(best, projected_gap(ca, cb, ostrel_math::normalize(e)));
      }
    }
    const float margin = 0.04f;
    auto s = collide::box_box(posed(Shape{Shape::Box{ha}}, pa, qa), ha, posed(Shape{Shape::Box{hb}}, pb, qb),
                              hb, margin);
    if (std::fabs(best - margin) < 1e-3f) continue;  // too close to call in floats
    // Apart beyond the margin: nothing. Overlapping: a contact. A gap inside
    // the margin along an edge may go unreported when the face bias picks a
    // face whose clipped points all lie beyond the margin.
    if (best > margin) {
      ASSERT_FALSE(s) << trial << " oracle " << best;
    }
    if (best < 0.0f) {
      ASSERT_TRUE(s) << trial << " oracle " << best;
    }
    if (!s) continue;
    ++contacts;
    expect_conventions(*s, margin);
    float deepest = 1e30f;
    for (std::uint64_t i = 0; i < s->count; ++i) deepest = std::min(deepest, s->points[i].separation);
    // The contact goes at least as deep as the least overlap over the axes.
    EXPECT_LE(deepest, best + 1e-3f) << trial;
  }
  EXPECT_GT(contacts, 200);
}

TEST(ContactPairs, CapsuleBox) {
  Shape cap{Shape::Capsule{0.25f, 1.0f}};
  Shape box{Shape::Box{{2, 0.5f, 2}}};
  const Quat lying = Quat::from_axis_angle({0, 0, 1}, pi / 2);
  auto flat = pair(posed(cap, {0.5f, 0.74f, 0}, lying), posed(box), 0.04f);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->count, 2u);
  EXPECT_NEAR(flat->points[0].separation, -0.01f, 1e-5f);
  // Over the edge of the face: the clipped part only.
  auto over = pair(posed(cap, {2.0f, 0.74f, 0}, lying), posed(box), 0.04f);
  ASSERT_TRUE(over);
  ASSERT_EQ(over->count, 2u);
  EXPECT_NEAR(std::max(over->points[0].point_a.x, over->points[1].point_a.x), 2.0f, 1e-4f);
  auto upright = pair(posed(cap, {0, 1.74f, 0}), posed(box), 0.04f);
  ASSERT_TRUE(upright);
  ASSERT_EQ(upright->count, 1u);
  EXPECT_NEAR(upright->points[0].separation, -0.01f, 1e-5f);
  // Lying inside the box the segment still clips to the top face.
  auto through = pair(posed(cap, {0, 0.1f, 0}, lying), posed(box), 0.04f);
  ASSERT_TRUE(through);
  ASSERT_EQ(through->count, 2u);
  EXPECT_NEAR(through->points[0].separation, -0.65f, 1e-5f);
  expect_vec_near(through->normal, {0, -1, 0}, 1e-6f);
  // Any segment that passes through the box sinks the capsule by at least its radius.
  Rng rng(61);
  for (int trial = 0; trial < 500; ++trial) {
    Quat q = rng.rotation();
    Vec3 inside = rng.vec(-0.4f, 0.4f) * Vec3{4.0f, 1.0f, 4.0f};
    Vec3 u = q.rotate({0, 1, 0});
    Vec3 centre = inside + u * rng.uniform(-0.9f, 0.9f);
    auto s = pair(posed(cap, centre, q), posed(box), 0.04f);
    ASSERT_TRUE(s) << trial;
    expect_conventions(*s, 0.04f);
    float deepest = 1e30f;
    for (std::uint64_t i = 0; i < s->count; ++i) deepest = std::min(deepest, s->points[i].separation);
    EXPECT_LE(deepest, -0.25f + 1e-4f) << trial;
  }
  // Across an edge of the box.
  auto edge = pair(posed(cap, {2.1f, 0.6f, 0}, Quat::from_axis_angle({1, 0, 0}, pi / 2)), posed(box), 0.04f);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->count, 1u);
  expect_conventions(*edge, 0.04f);
}

TEST(ContactPairs, DispatchTable) {
  ShapeStores stores;
  stores.hulls.push_back(*ConvexHull::build(testing::box_corners({}, {0.5f, 0.5f, 0.5f})));
  stores.meshes.push_back(*TriMesh::build(std::vector<Vec3>{{-5, 0, -5}, {-5, 0, 5}, {5, 0, -5}},
                                          std::vector<std::uint32_t>{0, 1, 2}));
  stores.heightfields.push_back(*HeightfieldData::build(2, 2, {0, 0, 0, 0}, 4, 4));
  const Shape plane{Shape::Plane{}}, mesh{Shape::Mesh{TriMeshId{0}}},
      hf{Shape::Heightfield{HeightfieldId{0}}};
  std::vector<std::uint32_t> scratch;
  int calls = 0;
  auto count = [&](std::uint32_t, const ContactSet&) { ++calls; };
  for (const Shape& a : {plane, mesh, hf}) {
    for (const Shape& b : {plane, mesh, hf}) {
      collide::collide(posed(a), posed(b, {0, 0.1f, 0}), 1.0f, stores, scratch, count);
    }
  }
  EXPECT_EQ(calls, 0);
  // Triangle pairs never reach the pair dispatcher.
  EXPECT_FALSE(pair(posed(Shape{Shape::Sphere{1}}), posed(mesh), 1.0f, stores));
  // A sphere on a mesh reports the triangle's index + 1.
  std::uint32_t feature = 0;
  collide::collide(posed(Shape{Shape::Sphere{0.5f}}, {-1, 0.49f, -1}), posed(mesh), 0.04f, stores, scratch,
                   [&](std::uint32_t f, const ContactSet& s) {
                     feature = f;
                     EXPECT_NEAR(s.normal.y, -1.0f, 1e-5f);
                   });
  EXPECT_EQ(feature, 1u);
}

TEST(ContactPairs, HullsThroughGjk) {
  ShapeStores stores;
  stores.hulls.push_back(*ConvexHull::build(testing::box_corners({}, {1, 1, 1})));
  stores.hulls.push_back(ConvexHull{});  // no corners, no faces
  const Shape cube{Shape::Hull{HullId{0}}};
  // A box resting on the cube hull: four points under the box, normal down.
  auto box =
      pair(posed(Shape{Shape::Box{{0.5f, 0.5f, 0.5f}}}, {0.2f, 1.48f, 0.1f}), posed(cube), 0.04f, stores);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->count, 4u);
  expect_vec_near(box->normal, {0, -1, 0}, 1e-5f);
  for (std::uint64_t i = 0; i < box->count; ++i) EXPECT_NEAR(box->points[i].separation, -0.02f, 1e-5f);
  // The hull as a against a sphere: the sphere's routine swapped back.
  auto ball = pair(posed(cube), posed(Shape{Shape::Sphere{0.5f}}, {0.3f, 1.45f, 0}), 0.04f, stores);
  ASSERT_TRUE(ball);
  ASSERT_EQ(ball->count, 1u);
  EXPECT_NEAR(ball->points[0].separation, -0.05f, 1e-5f);
  expect_vec_near(ball->normal, {0, 1, 0}, 1e-5f);
  // A hull without corners or faces meets every kind without reading them.
  const Shape empty{Shape::Hull{HullId{1}}};
  std::vector<std::uint32_t> scratch;
  for (const Shape& other : {Shape{Shape::Sphere{0.5f}}, Shape{Shape::Box{{1, 1, 1}}},
                             Shape{Shape::Capsule{0.5f, 1}}, Shape{Shape::Plane{}}, cube, empty}) {
    for (bool first : {false, true}) {
      PosedShape e = posed(empty, {0, 0.2f, 0});
      PosedShape o = posed(other);
      collide::collide(first ? e : o, first ? o : e, 0.04f, stores, scratch,
                       [&](std::uint32_t, const ContactSet& s) { expect_conventions(s, 0.04f); });
    }
  }
  EXPECT_FALSE(empty.raycast({}, {}, {0, 5, 0}, {0, -1, 0}, 10.0f, stores));
}

// collide(b, a) against collide(a, b) flipped.
TEST(ContactPairs, SwapSymmetryOverRandomPoses) {
  ShapeStores stores;
  Rng rng(51);
  stores.hulls.push_back(*ConvexHull::build(testing::rock_points(rng, 20, 0.6f)));
  const Shape shapes[] = {Shape{Shape::Sphere{0.4f}}, Shape{Shape::Box{{0.3f, 0.5f, 0.4f}}},
                          Shape{Shape::Capsule{0.3f, 0.4f}}, Shape{Shape::Plane{}},
                          Shape{Shape::Hull{HullId{0}}}};
  int compared = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const Shape& sa = shapes[trial % 5];
    const Shape& sb = shapes[(trial / 5) % 5];
    if (sa.kind() == sb.kind()) continue;
    PosedShape a = posed(sa, rng.vec(-0.6f, 0.6f), rng.rotation());
    PosedShape b = posed(sb, rng.vec(-0.6f, 0.6f), rng.rotation());
    auto ab = pair(a, b, 0.04f, stores);
    auto ba = pair(b, a, 0.04f, stores);
    ASSERT_EQ(ab.has_value(), ba.has_value()) << trial;
    if (!ab) continue;
    ++compared;
    ba->flip();
    ASSERT_EQ(ab->count, ba->count);
    EXPECT_EQ(ab->normal, ba->normal);
    for (std::uint64_t i = 0; i < ab->count; ++i) {
      EXPECT_EQ(ab->points[i].point_a, ba->points[i].point_a);
      EXPECT_EQ(ab->points[i].point_b, ba->points[i].point_b);
      EXPECT_EQ(ab->points[i].separation, ba->points[i].separation);
    }
    expect_conventions(*ab, 0.04f);
  }
  EXPECT_GT(compared, 500);
  // Same kinds: the same contact seen from the other side.
  for (int trial = 0; trial < 500; ++trial) {
    const Shape& s = shapes[trial % 3];
    PosedShape a = posed(s, {}, rng.rotation());
    PosedShape b = posed(s, rng.unit() * rng.uniform(0.3f, 0.7f), rng.rotation());
    auto ab = pair(a, b, 0.04f, stores);
    auto ba = pair(b, a, 0.04f, stores);
    ASSERT_EQ(ab.has_value(), ba.has_value()) << trial;
    // Boxes may pick the other reference face, parallel capsules project from
    // either segment.
    if (!ab || s.kind() == ShapeKind::Box || ab->count != 1 || ba->count != 1) continue;
    EXPECT_NEAR(dot(ab->normal, ba->normal), -1.0f, 1e-3f) << trial;
    EXPECT_NEAR(ab->points[0].separation, ba->points[0].separation, 1e-4f) << trial;
  }
}

TEST(ContactMesh, BoxSlidesOverASeamWithoutABump) {
  ShapeStores stores;
  // Two coplanar triangles sharing the diagonal, then a grid of many.
  std::vector<Vec3> p;
  std::vector<std::uint32_t> idx;
  const int n = 8;
  for (int z = 0; z <= n; ++z)
    for (int x = 0; x <= n; ++x)
      p.push_back({static_cast<float>(x - n / 2), 0.0f, static_cast<float>(z - n / 2)});
  auto at = [](int x, int z) { return static_cast<std::uint32_t>(z * (n + 1) + x); };
  for (int z = 0; z < n; ++z) {
    for (int x = 0; x < n; ++x) {
      idx.insert(idx.end(), {at(x, z), at(x, z + 1), at(x + 1, z)});
      idx.insert(idx.end(), {at(x + 1, z), at(x, z + 1), at(x + 1, z + 1)});
    }
  }
  auto mesh = TriMesh::build(p, idx);
  ASSERT_TRUE(mesh) << mesh.error();
  stores.meshes.push_back(*mesh);
  std::vector<std::uint32_t> scratch;
  Shape box{Shape::Box{{0.4f, 0.25f, 0.3f}}};
  int sets = 0;
  for (int step = 0; step < 200; ++step) {
    float x = -2.5f + 0.025f * static_cast<float>(step);
    Quat yaw = Quat::from_axis_angle({0, 1, 0}, 0.01f * static_cast<float>(step));
    for (bool mesh_first : {false, true}) {
      PosedShape b = posed(box, {x, 0.245f, 0.37f}, yaw);
      PosedShape m = posed(Shape{Shape::Mesh{TriMeshId{0}}});
      collide::collide(mesh_first ? m : b, mesh_first ? b : m, 0.04f, stores, scratch,
                       [&](std::uint32_t feature, const ContactSet& s) {
                         ++sets;
                         EXPECT_GE(feature, 1u);
                         EXPECT_NEAR(s.normal.y, mesh_first ? 1.0f : -1.0f, 1e-4f) << "step " << step;
                         EXPECT_NEAR(s.normal.x, 0.0f, 1e-3f) << "step " << step;
                         expect_conventions(s, 0.04f);
                       });
    }
  }
  EXPECT_GT(sets, 400);

  // A sphere on the border edge of a heightfield keeps its tilted normal.
  auto hf = HeightfieldData::build(3, 3, std::vector<float>(9, 0.0f), 2.0f, 2.0f);
  ASSERT_TRUE(hf);
  stores.heightfields.push_back(*hf);
  bool tilted = false;
  collide::collide(
      posed(Shape{Shape::Sphere{0.5f}}, {-1.3f, 0.3f, 0.0f}),
      posed(Shape{Shape::Heightfield{HeightfieldId{0}}}), 0.04f, stores, scratch,
      [&](std::uint32_t, const ContactSet& s) { tilted = tilted || std::fabs(s.normal.x) > 0.1f; });
  EXPECT_TRUE(tilted);
  // Behind a one-sided triangle: nothing.
  int behind = 0;
  collide::collide(posed(Shape{Shape::Sphere{0.5f}}, {0.1f, -0.3f, 0.1f}),
                   posed(Shape{Shape::Mesh{TriMeshId{0}}}), 0.04f, stores, scratch,
                   [&](std::uint32_t, const ContactSet&) { ++behind; });
  EXPECT_EQ(behind, 0);
}

TEST(TimeOfImpact, FastShapesStopAtThinBoxes) {
  ShapeStores stores;
  stores.hulls.push_back(*ConvexHull::build(testing::box_corners({}, {0.1f, 0.1f, 0.1f})));
  std::vector<std::uint32_t> scratch;
  const float slop = 0.005f;
  const float dt = 1.0f / 60.0f;
  const Vec3 motion{200.0f * dt, 0.0f, 0.0f};
  const PosedShape wall = posed(Shape{Shape::Box{{0.01f, 2.0f, 2.0f}}}, {1.0f, 0.0f, 0.0f});
  const Shape movers[] = {Shape{Shape::Sphere{0.05f}}, Shape{Shape::Box{{0.05f, 0.05f, 0.05f}}},
                          Shape{Shape::Capsule{0.05f, 0.1f}}, Shape{Shape::Hull{HullId{0}}}};
  for (const Shape& s : movers) {
    PosedShape m = posed(s, {-1.0f, 0.1f, 0.2f}, Quat::from_axis_angle({0, 1, 0}, 0.3f));
    auto t = collide::time_of_impact(m, motion, wall, stores, slop, scratch);
    ASSERT_TRUE(t) << static_cast<int>(s.kind());
    EXPECT_GE(*t, 0.0f);
    EXPECT_LT(*t, 1.0f);
    PosedShape at = posed(s, m.position + motion * *t, m.rotation);
    Aabb box = at.shape.world_aabb(at.position, at.rotation, stores);
    EXPECT_LE(box.max.x, 0.99f + 1e-3f) << static_cast<int>(s.kind());
    EXPECT_GE(box.max.x, 0.99f - 0.05f) << static_cast<int>(s.kind());
  }
  // Against a thin mesh wall facing the mover, and a plane.
  stores.meshes.push_back(*TriMesh::build(std::vector<Vec3>{{1, -2, -2}, {1, -2, 2}, {1, 2, 0}},
                                          std::vector<std::uint32_t>{0, 1, 2}));
  auto tm = collide::time_of_impact(posed(Shape{Shape::Sphere{0.05f}}, {-1.0f, 0.0f, 0.0f}), motion,
                                    posed(Shape{Shape::Mesh{TriMeshId{0}}}), stores, slop, scratch);
  ASSERT_TRUE(tm);
  EXPECT_NEAR(-1.0f + motion.x * *tm, 1.0f - 0.05f - slop, 2e-3f);
  // Moving away from the triangle's front: ignored.
  EXPECT_FALSE(collide::time_of_impact(posed(Shape{Shape::Sphere{0.05f}}, {-1.0f, 0.0f, 0.0f}), -motion,
                                       posed(Shape{Shape::Mesh{TriMeshId{0}}}), stores, slop, scratch));
  const PosedShape floor = posed(Shape{Shape::Plane{}});
  auto tp = collide::time_of_impact(posed(Shape{Shape::Sphere{0.5f}}, {0, 2, 0}), {0, -4, 0}, floor, stores,
                                    slop, scratch);
  ASSERT_TRUE(tp);
  EXPECT_NEAR(*tp, (1.5f - slop) / 4.0f, 1e-6f);
  EXPECT_FALSE(collide::time_of_impact(posed(Shape{Shape::Sphere{0.5f}}, {0, 2, 0}), {3, 0, 0}, floor, stores,
                                       slop, scratch));
  // Already within the margin: left to the contacts.
  EXPECT_FALSE(collide::time_of_impact(posed(Shape{Shape::Sphere{0.05f}}, {0.94f, 0, 0}), motion, wall,
                                       stores, slop, scratch));
}

TEST(Manifolds, ReduceKeepsDepthAndSpread) {
  ContactCandidates c;
  for (int z = 0; z < 4; ++z) {
    for (int x = 0; x < 4; ++x) {
      Vec3 p{static_cast<float>(x), 0.0f, static_cast<float>(z)};
      c.add(p, p, x == 1 && z == 1 ? -0.05f : -0.01f);
    }
  }
  ContactSet s = collide::reduce_manifold(c, {0, 1, 0});
  ASSERT_EQ(s.count, 4u);
  expect_vec_near(s.points[0].point_a, {1, 0, 1}, 0.0f);  // deepest
  expect_vec_near(s.points[1].point_a, {3, 0, 3}, 0.0f);  // farthest from it
  expect_vec_near(s.points[2].point_a, {3, 0, 0}, 0.0f);  // widest triangle, lower index on the tie
  expect_vec_near(s.points[3].point_a, {0, 0, 3}, 0.0f);  // most area beyond it
  // Equal depths: the lowest index first; four or fewer are copied.
  ContactCandidates flat;
  for (int i = 0; i < 6; ++i) flat.add({static_cast<float>(i), 0, static_cast<float>(i % 2)}, {}, -0.02f);
  EXPECT_EQ(collide::reduce_manifold(flat, {0, 1, 0}).points[0].point_a, (Vec3{0, 0, 0}));
  flat.count = 3;
  ContactSet three = collide::reduce_manifold(flat, {0, 1, 0});
  EXPECT_EQ(three.count, 3u);
  EXPECT_EQ(three.points[2].point_a, (Vec3{2, 0, 0}));
  // A 65th candidate is dropped.
  ContactCandidates full;
  for (int i = 0; i < 70; ++i) full.add({}, {}, 0.0f);
  EXPECT_EQ(full.count, 64u);
}

TEST(Manifolds, PersistingPointsKeepTheirImpulses) {
  ManifoldBody a{{1, 0, 0}, Quat::from_axis_angle({0, 1, 0}, 0.5f), 0.6f, 0.0f, 0.1f};
  ManifoldBody b{{}, {}, 0.6f, 0.5f, 0.0f};
  ContactSet set;
  set.normal = {0, -1, 0};
  set.add_point({1, 0, 0}, {1, -0.01f, 0});
  set.add_point({2, 0, 0}, {2, -0.01f, 0});
  std::vector<Manifold> first;
  collide::make_manifold(3, 7, a, b, {}, 0, set, first);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FLOAT_EQ(first[0].friction, 0.6f);
  EXPECT_EQ(first[0].restitution, 0.5f);
  EXPECT_EQ(first[0].rolling_resistance, 0.1f);
  EXPECT_EQ(first[0].points[0].normal_impulse, 0.0f);
  first[0].points[0].normal_impulse = 5.0f;
  first[0].points[0].tangent_impulse = {1, 0, 2};
  first[0].points[1].normal_impulse = 7.0f;

  // The first point moves 0.015, the second 0.025; a third lands by the first.
  ContactSet next;
  next.normal = {0, -1, 0};
  next.add_point({1.015f, 0, 0}, {1.015f, -0.01f, 0});
  next.add_point({2.025f, 0, 0}, {2.025f, -0.01f, 0});
  next.add_point({1.005f, 0, 0}, {1.005f, -0.01f, 0});
  std::vector<Manifold> second;
  collide::make_manifold(3, 7, a, b, first, 0, next, second);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].points[0].normal_impulse, 5.0f);
  EXPECT_EQ(second[0].points[0].tangent_impulse, (Vec3{1, 0, 2}));
  EXPECT_EQ(second[0].points[1].normal_impulse, 0.0f);
  EXPECT_EQ(second[0].points[2].normal_impulse, 5.0f);
  // Another triangle's manifold inherits nothing.
  collide::make_manifold(3, 7, a, b, first, 4, next, second);
  EXPECT_EQ(second[1].points[0].normal_impulse, 0.0f);
  EXPECT_EQ(second[1].feature, 4u);
  // Friction 0 on one body gives 0.
  ManifoldBody ice = b;
  ice.friction = 0.0f;
  collide::make_manifold(3, 7, a, ice, {}, 0, set, second);
  EXPECT_EQ(second[2].friction, 0.0f);
}

// The last step's manifolds may be read from the list being appended to,
// even when appending moves it.
TEST(Manifolds, PreviousMayLieInTheListBeingFilled) {
  ManifoldBody a{{}, {}, 0.5f, 0.0f, 0.0f};
  ContactSet set;
  set.normal = {0, -1, 0};
  set.add_point({1, 0, 0}, {1, -0.01f, 0});
  std::vector<Manifold> list;
  collide::make_manifold(1, 2, a, a, {}, 0, set, list);
  list[0].points[0].normal_impulse = 3.0f;
  list.shrink_to_fit();
  for (int round = 0; round < 4; ++round) {
    const std::span<const Manifold> previous(list.data(), 1);
    collide::make_manifold(1, 2, a, a, previous, 0, set, list);
    EXPECT_EQ(list.back().points[0].normal_impulse, 3.0f) << round;
  }
  EXPECT_EQ(list.size(), 5u);
}

}  // namespace
}  // namespace ostrel_physics
