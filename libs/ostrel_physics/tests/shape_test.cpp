/*
 * Compares the bounding boxes and raycasts of the shapes with answers found another way. Each kind
 * is paired with a signed distance function in its own frame; march walks a ray through that
 * function to find the entry point, and gradient supplies the normal there. The random tests move
 * the ray into the shape's frame, run both methods and compare. Fixed cases then cover starts
 * inside a shape, parallel rays, ray length limits and one-sided surfaces, where the expected
 * numbers follow from the dimensions.
 */
#include "ostrel_physics/shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ostrel_log/format.hpp"
#include "shape_fixtures.hpp"

namespace ostrel_physics {
namespace {

using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length;
using testing::Rng;

// The shape in its own frame as a signed distance (negative inside).
using Sdf = std::function<float(Vec3)>;

Vec3 detail_abs(Vec3 v) {
  return {std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)};
}

// q tells how far p lies beyond each pair of faces. Outside, its positive parts give the distance;
// inside, the largest (least negative) part does. For half extents of 1, the point (2,0,0) gives 1
// and the centre gives -1.
float box_sdf(Vec3 p, Vec3 h) {
  Vec3 q{std::fabs(p.x) - h.x, std::fabs(p.y) - h.y, std::fabs(p.z) - h.z};
  Vec3 out{std::max(q.x, 0.0f), std::max(q.y, 0.0f), std::max(q.z, 0.0f)};
  return length(out) + std::min(std::max(q.x, std::max(q.y, q.z)), 0.0f);
}

float capsule_sdf(Vec3 p, float r, float hh) {
  // Clamping y gives the nearest point of the capsule's core segment. With hh = 0 the segment
  // shrinks to a point and the result is a sphere.
  float y = std::min(std::max(p.y, -hh), hh);
  return length(p - Vec3{0.0f, y, 0.0f}) - r;
}

float hull_sdf(Vec3 p, const ConvexHull& h) {
  float d = -1e30f;
  // The largest plane distance has the right sign everywhere. Outside, near an edge or corner, it
  // is smaller than the true distance, which does no harm here because march looks at the sign
  // alone.
  for (const HullFace& f : h.faces) d = std::max(d, dot(f.normal, p) - f.offset);
  return d;
}

Vec3 gradient(const Sdf& f, Vec3 p) {
  const float e = 1e-3f;
  // Central differences along each axis. The division by 2e is left out because the result is
  // normalised anyway, and since the function grows outwards the vector points out of the shape.
  Vec3 g{f(p + Vec3{e, 0, 0}) - f(p - Vec3{e, 0, 0}), f(p + Vec3{0, e, 0}) - f(p - Vec3{0, e, 0}),
         f(p + Vec3{0, 0, e}) - f(p - Vec3{0, 0, e})};
  return ostrel_math::normalize(g);
}

// The first t at which the ray enters the shape, by marching and bisecting.
std::optional<float> march(const Sdf& f, Vec3 o, Vec3 d, float max_distance) {
  // A start inside or on the surface is a hit at 0, without any marching.
  if (f(o) <= 0.0f) return 0.0f;
  const float step = 1e-3f;
  float prev = 0.0f;
  // The limit is one step longer so that the last sample, clamped below, lands exactly on
  // max_distance even when it is not a multiple of the step.
  for (float t = step; t <= max_distance + step; t += step) {
    float tt = std::min(t, max_distance);
    if (f(o + d * tt) <= 0.0f) {
      float lo = prev, hi = tt;
      // lo stays outside and hi inside throughout. Thirty halvings of a 1e-3 interval go below
      // what a float can resolve.
      for (int i = 0; i < 30; ++i) {
        float mid = 0.5f * (lo + hi);
        (f(o + d * mid) <= 0.0f ? hi : lo) = mid;
      }
      return hi;
    }
    prev = tt;
    // Later samples would clamp to the same point again.
    if (tt == max_distance) break;
  }
  return std::nullopt;
}

struct Kind {
  std::string name;
  Shape shape;
  Sdf local;
  // False for the hull, where a ray that starts inside finds nothing; the other kinds report a hit
  // at t = 0.
  bool hits_from_inside;
};

// The hull's function keeps a reference to stores, so stores must outlive the returned list. The
// box with negative extents shares the distance function of the ordinary box, which requires the
// shape to treat extents by their absolute value.
std::vector<Kind> kinds(const ShapeStores& stores) {
  return {
      {"sphere", {Shape::Sphere{0.8f}}, [](Vec3 p) { return length(p) - 0.8f; }, true},
      {"box",
       {Shape::Box{{0.5f, 1.0f, 0.3f}}},
       [](Vec3 p) {
         return box_sdf(p, {0.5f, 1.0f, 0.3f});
       },
       true},
      {"box with negative extents",
       {Shape::Box{{-0.5f, 1.0f, -0.3f}}},
       [](Vec3 p) {
         return box_sdf(p, {0.5f, 1.0f, 0.3f});
       },
       true},
      {"capsule", {Shape::Capsule{0.4f, 0.9f}}, [](Vec3 p) { return capsule_sdf(p, 0.4f, 0.9f); }, true},
      {"capsule of no height",
       {Shape::Capsule{0.6f, 0.0f}},
       [](Vec3 p) { return capsule_sdf(p, 0.6f, 0.0f); },
       true},
      {"hull", {Shape::Hull{HullId{0}}}, [&stores](Vec3 p) { return hull_sdf(p, stores.hulls[0]); }, false},
  };
}

// The rock lands at index 0, which is the HullId{0} used throughout. The fixed seed makes it the
// same rock in each test.
ShapeStores rock_store() {
  ShapeStores stores;
  Rng rng(3);
  auto h = ConvexHull::build(testing::rock_points(rng, 30, 1.0f));
  EXPECT_TRUE(h) << h.error();
  stores.hulls.push_back(*h);
  return stores;
}

// Points of the shape's surface that reach its extremes along every world
// axis (all of them for the hull, whose box is its local box turned).
std::vector<Vec3> extreme_points(const Shape& s, Vec3 p, Quat q, const ShapeStores& stores) {
  std::vector<Vec3> out;
  const Vec3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  if (const auto* sp = s.as<Shape::Sphere>()) {
    // A sphere looks the same under rotation, so q plays no part.
    for (Vec3 e : axes) out.push_back(p + e * sp->radius);
  } else if (const auto* b = s.as<Shape::Box>()) {
    Vec3 h = detail_abs(b->half_extents);
    for (Vec3 c : testing::box_corners({}, h)) out.push_back(p + q.rotate(c));
  } else if (const auto* c = s.as<Shape::Capsule>()) {
    Vec3 u = q.rotate({0.0f, 1.0f, 0.0f});
    // The extreme of a capsule along a world axis is one of its two end centres moved by the
    // radius along that axis, so these twelve points are enough.
    for (float end : {-c->half_height, c->half_height}) {
      for (Vec3 e : axes) out.push_back(p + u * end + e * c->radius);
    }
  } else if (const auto* h = s.as<Shape::Hull>()) {
    for (Vec3 v : stores.hulls[h->id.value].vertices) out.push_back(p + q.rotate(v));
  }
  return out;
}

TEST(ShapeAabb, EveryKindHoldsItsSurfaceTightly) {
  ShapeStores stores = rock_store();
  Rng rng(1);
  for (const Kind& k : kinds(stores)) {
    for (int trial = 0; trial < 50; ++trial) {
      Vec3 p = rng.vec(-5.0f, 5.0f);
      Quat q = rng.rotation();
      Aabb box = k.shape.world_aabb(p, q, stores);
      // Starts as an inverted box, so the first point sets both bounds.
      Vec3 lo{1e30f, 1e30f, 1e30f}, hi = -lo;
      for (Vec3 w : extreme_points(k.shape, p, q, stores)) {
        lo = ostrel_math::min(lo, w);
        hi = ostrel_math::max(hi, w);
      }
      for (int a = 0; a < 3; ++a) {
        auto c = [a](Vec3 v) { return a == 0 ? v.x : a == 1 ? v.y : v.z; };
        // First the box must contain the points, then, except for the hull, it must also touch
        // them.
        EXPECT_LE(c(box.min), c(lo) + 1e-5f) << k.name;
        EXPECT_GE(c(box.max), c(hi) - 1e-5f) << k.name;
        if (k.name != "hull") {
          EXPECT_NEAR(c(box.min), c(lo), 1e-5f) << k.name;
          EXPECT_NEAR(c(box.max), c(hi), 1e-5f) << k.name;
        }
      }
      if (k.name == "hull") {
        const ConvexHull& h = stores.hulls[0];
        // The hull's world box comes from turning its local box, which may be larger than the
        // turned hull needs. It is therefore compared with that construction, exactly, instead of
        // being tested for tightness.
        Aabb local = Shape::local_box_to_world(h.aabb_min, h.aabb_max, p, q);
        EXPECT_EQ(box, local);
      }
    }
  }
  Shape plane{Shape::Plane{}};
  Aabb pb = plane.world_aabb({1.0f, 2.0f, 3.0f}, Quat{}, stores);
  // A plane has no end, so its box reaches 1e9 to each side of its position.
  EXPECT_EQ(pb.min, (Vec3{1.0f - 1e9f, 2.0f - 1e9f, 3.0f - 1e9f}));
}

TEST(ShapeRaycast, EveryKindAgainstMarching) {
  ShapeStores stores = rock_store();
  Rng rng(2);
  for (const Kind& k : kinds(stores)) {
    int hits = 0, misses = 0, grazing = 0;
    for (int i = 0; i < 300; ++i) {
      Vec3 p = rng.vec(-2.0f, 2.0f);
      Quat q = rng.rotation();
      // Rays from around the shape through a point near it; some start inside.
      Vec3 o = p + rng.unit() * rng.uniform(0.0f, 3.0f);
      Vec3 target = p + rng.vec(-1.0f, 1.0f);
      Vec3 d = ostrel_math::normalize(target - o);
      // The target almost coincides with the origin, so d has no meaningful direction.
      if (length(target - o) < 1e-3f) continue;
      const float max_distance = rng.uniform(0.5f, 6.0f);
      auto got = k.shape.raycast(p, q, o, d, max_distance, stores);
      // For a unit quaternion the conjugate is the inverse. Turning and moving the ray keeps
      // lengths, so t means the same in both frames.
      Quat inv = q.conjugate();
      Vec3 lo = inv.rotate(o - p);
      Vec3 ld = inv.rotate(d);
      bool inside = k.local(lo) <= 0.0f;
      // The marcher would report 0 for a start inside the hull, so that case gets the expected
      // miss by hand.
      auto want = inside && !k.hits_from_inside ? std::nullopt : march(k.local, lo, ld, max_distance);
      if (got.has_value() != want.has_value()) {
        // Only a grazing ray may fall between the marcher's steps.
        Vec3 n = got ? got->normal : q.rotate(gradient(k.local, lo + ld * *want));
        // The two may disagree when the ray runs within about 6 degrees of the surface, where the
        // stretch inside can be shorter than one marching step.
        EXPECT_LT(std::fabs(dot(n, d)), 0.1f) << k.name << " ray " << i;
        ++grazing;
        continue;
      }
      if (!got) {
        ++misses;
        continue;
      }
      ++hits;
      // The tolerance is two marching steps.
      EXPECT_NEAR(got->t, *want, 2e-3f) << k.name << " ray " << i;
      EXPECT_NEAR(length(got->normal), 1.0f, 1e-4f) << k.name;
      // At t = 0 the normal is a convention rather than a surface direction; EdgeCases checks it
      // instead.
      if (got->t > 0.0f) {
        Vec3 expected = q.rotate(gradient(k.local, lo + ld * got->t));
        // Edges of boxes and hulls have no single normal; skip near them.
        if (dot(expected, got->normal) < 0.99f && k.name != "sphere" && k.name.rfind("capsule", 0) != 0)
          continue;
        // Spheres and capsules are smooth, so they are held to this at each hit. A dot product of
        // 0.99 allows about 8 degrees.
        EXPECT_GT(dot(expected, got->normal), 0.99f) << k.name << " ray " << i;
      }
    }
    // The first two bounds make sure that both outcomes were really exercised. The last keeps the
    // grazing exception rare, with at most five rays per kind.
    EXPECT_GT(hits, 50) << k.name;
    EXPECT_GT(misses, 5) << k.name;
    EXPECT_LT(grazing, 6) << k.name;
  }
}

TEST(ShapeRaycast, EdgeCases) {
  ShapeStores stores = rock_store();
  const Quat turn = Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, 0.7f);
  Shape sphere{Shape::Sphere{1.0f}};
  Shape box{Shape::Box{{1.0f, 2.0f, 3.0f}}};
  Shape capsule{Shape::Capsule{0.5f, 1.0f}};
  Shape plane{Shape::Plane{}};
  Shape hull{Shape::Hull{HullId{0}}};

  // From inside: t = 0; the box's normal is its +x axis, the sphere's and the
  // capsule's point from the centre or axis toward the origin.
  auto s = sphere.raycast({}, {}, {0.5f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 10.0f, stores);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->t, 0.0f);
  // The normal points from the centre to the ray's origin and ignores the direction, which is +y
  // here.
  EXPECT_EQ(s->normal, (Vec3{1.0f, 0.0f, 0.0f}));
  auto b = box.raycast({}, turn, {0.1f, 0.2f, 0.3f}, {0.0f, 0.0f, 1.0f}, 10.0f, stores);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->t, 0.0f);
  EXPECT_NEAR(dot(b->normal, turn.rotate({1.0f, 0.0f, 0.0f})), 1.0f, 1e-6f);
  auto c = capsule.raycast({}, {}, {0.0f, 0.9f, 0.2f}, {0.0f, 1.0f, 0.0f}, 10.0f, stores);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->t, 0.0f);
  // The origin is level with y = 0.9 on the axis, within the half height of 1, so the offset from
  // the axis is purely +z.
  EXPECT_NEAR(c->normal.z, 1.0f, 1e-6f);
  EXPECT_FALSE(hull.raycast({}, {}, {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 10.0f, stores));

  // Along the capsule's axis the nearer cap answers; across it, the side.
  auto cap = capsule.raycast({}, {}, {0.0f, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 10.0f, stores);
  ASSERT_TRUE(cap);
  // The top of the cap is at 1 + 0.5 = 1.5, and 5 - 1.5 = 3.5.
  EXPECT_FLOAT_EQ(cap->t, 3.5f);
  EXPECT_EQ(cap->normal, (Vec3{0.0f, 1.0f, 0.0f}));
  auto side = capsule.raycast({}, {}, {3.0f, 0.5f, 0.0f}, {-1.0f, 0.0f, 0.0f}, 10.0f, stores);
  ASSERT_TRUE(side);
  EXPECT_FLOAT_EQ(side->t, 2.5f);
  EXPECT_EQ(side->normal, (Vec3{1.0f, 0.0f, 0.0f}));

  // Parallel rays: outside a box slab they miss; a plane is one-sided.
  EXPECT_FALSE(box.raycast({}, {}, {1.5f, 0.0f, -10.0f}, {0.0f, 0.0f, 1.0f}, 100.0f, stores));
  // The x and y directions are zero, so those slabs can only accept or reject the ray; z alone
  // decides t, 10 - 3 = 7.
  auto inside_slab = box.raycast({}, {}, {0.5f, 0.0f, -10.0f}, {0.0f, 0.0f, 1.0f}, 100.0f, stores);
  ASSERT_TRUE(inside_slab);
  EXPECT_FLOAT_EQ(inside_slab->t, 7.0f);
  EXPECT_EQ(inside_slab->normal, (Vec3{0.0f, 0.0f, -1.0f}));
  EXPECT_FALSE(plane.raycast({}, {}, {0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 100.0f, stores));
  // The ray runs along the plane's normal from behind, so it passes through.
  EXPECT_FALSE(plane.raycast({}, {}, {0.0f, -1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 100.0f, stores));
  auto above = plane.raycast({0.0f, 1.0f, 0.0f}, {}, {0.0f, 3.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 100.0f, stores);
  ASSERT_TRUE(above);
  EXPECT_FLOAT_EQ(above->t, 2.0f);

  // A ray of length 0 only finds what it starts in.
  EXPECT_FALSE(sphere.raycast({}, {}, {2.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, 0.0f, stores));
  // Starting inside gives t = 0, which is within a limit of 0.
  EXPECT_TRUE(sphere.raycast({}, {}, {0.2f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, 0.0f, stores));
  EXPECT_FALSE(box.raycast({}, {}, {2.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, 0.0f, stores));
  EXPECT_FALSE(capsule.raycast({}, {}, {2.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, 0.0f, stores));
  // Results beyond the limit are misses.
  EXPECT_FALSE(sphere.raycast({}, {}, {5.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, 3.9f, stores));
}

TEST(ShapeRaycast, MeshAndHeightfieldTurnWithTheirPose) {
  ShapeStores stores;
  std::vector<Vec3> positions = {{-1, 0, -1}, {-1, 0, 1}, {1, 0, -1}, {1, 0, 1}};
  auto mesh = TriMesh::build(positions, std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3});
  ASSERT_TRUE(mesh) << mesh.error();
  stores.meshes.push_back(*mesh);
  // Four zero heights over 2 by 2 make the same flat square as the mesh above, so one set of
  // expectations serves both shapes.
  auto hf = HeightfieldData::build(2, 2, {0.0f, 0.0f, 0.0f, 0.0f}, 2.0f, 2.0f);
  ASSERT_TRUE(hf) << hf.error();
  stores.heightfields.push_back(*hf);
  const Quat tilt = Quat::from_axis_angle({1.0f, 0.0f, 0.0f}, 1.5707964f);  // +y becomes +z
  for (Shape s : {Shape{Shape::Mesh{TriMeshId{0}}}, Shape{Shape::Heightfield{HeightfieldId{0}}}}) {
    // The tilt turns the square upright, facing +z in the plane z = 2, so a ray from z = 5 travels
    // 3.
    auto hit = s.raycast({0.0f, 0.0f, 2.0f}, tilt, {0.2f, 0.3f, 5.0f}, {0.0f, 0.0f, -1.0f}, 10.0f, stores);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->t, 3.0f, 1e-5f);
    EXPECT_NEAR(hit->normal.z, 1.0f, 1e-5f);
    // From z = -5 the ray meets the back of the surface and must miss, which shows that the facing
    // turns with the pose.
    EXPECT_FALSE(s.raycast({0.0f, 0.0f, 2.0f}, tilt, {0.2f, 0.3f, -5.0f}, {0.0f, 0.0f, 1.0f}, 10.0f, stores));
    Aabb box = s.world_aabb({0.0f, 0.0f, 2.0f}, tilt, stores);
    // The local z range of -1 to 1 becomes the world y range, while the flat local y ends up at z
    // = 2.
    EXPECT_NEAR(box.min.y, -1.0f, 1e-5f);
    EXPECT_NEAR(box.max.z, 2.0f, 1e-5f);
  }
}

// The text of a shape wraps the text of its id, so a log line shows both which store and which
// entry is meant.
TEST(ShapeText, NamesTheKindAndId) {
  EXPECT_EQ(ostrel_log::format("{}", Shape{Shape::Hull{HullId{3}}}), "Hull(HullId(3))");
  EXPECT_EQ(ostrel_log::format("{}", Shape{Shape::Heightfield{HeightfieldId{0}}}),
            "Heightfield(HeightfieldId(0))");
  EXPECT_EQ(ostrel_log::format("{}", Shape{Shape::Mesh{TriMeshId{12}}}), "Mesh(TriMeshId(12))");
}

}  // namespace
}  // namespace ostrel_physics
