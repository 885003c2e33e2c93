// The world's ray and overlap queries against a plain scan over every slot,
// bit for bit: the culling they use between steps must never change which
// body they report, nor any bit of where.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../bench/scenes.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_physics/hull.hpp"
#include "ostrel_physics/mesh.hpp"
#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

using testing::box;
using testing::capsule;
using testing::desc;
using testing::Lcg;
using testing::plane;
using testing::sphere;

constexpr float kDt = 1.0f / 60.0f;

// The slab test of the scan, written out again.
bool meets_box(Vec3 o, Vec3 d, float limit, const Aabb& box) {
  // The ray is inside the box for t between entry and exit. Each axis can only narrow that span,
  // which starts as 0 to limit, so a negative limit meets nothing.
  float entry = 0.0f;
  float exit = limit;
  const float os[3] = {o.x, o.y, o.z};
  const float ds[3] = {d.x, d.y, d.z};
  const float lo[3] = {box.min.x, box.min.y, box.min.z};
  const float hi[3] = {box.max.x, box.max.y, box.max.z};
  for (int k = 0; k < 3; ++k) {
    // A parallel ray never crosses this pair of faces, so it either lies between them all the way
    // or misses. Dividing here would give infinities, or NaN for an origin exactly on a face.
    if (ds[k] == 0.0f) {
      if (os[k] < lo[k] || os[k] > hi[k]) return false;
      continue;
    }
    float t1 = (lo[k] - os[k]) / ds[k];
    float t2 = (hi[k] - os[k]) / ds[k];
    // A ray running towards negative values meets the high face first, hence the min and max. From
    // x = 5 with direction -1 and a box from 0 to 1, t1 is 5 and t2 is 4, so entry becomes 4 and
    // exit 5.
    entry = std::max(entry, std::min(t1, t2));
    exit = std::min(exit, std::max(t1, t2));
  }
  // Equality counts as a hit, so a ray that only grazes an edge still goes on to the exact shape
  // test.
  return !(entry > exit);
}

// Decides which bodies either scan may report. The exclusion compares the slot index alone, so a
// handle with an outdated generation still hides whatever body now lives in that slot. A mask of 0
// matches no layer.
bool usable(const Body& b, std::uint32_t i, std::uint32_t mask, std::optional<BodyHandle> exclude) {
  return b.alive && !b.trigger && (mask & b.layer) != 0 && !(exclude && exclude->index == i);
}

// Every slot in order, the box test at the current limit, a hit taken when
// strictly nearer.
std::optional<RayHit> scan_raycast(const PhysicsWorld& w, Vec3 origin, Vec3 direction, float max_distance,
                                   std::uint32_t mask, std::optional<BodyHandle> exclude) {
  const auto finite = [](Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); };
  // An infinite max_distance is allowed and means no limit; only NaN is turned away.
  if (!finite(origin) || !finite(direction) || std::isnan(max_distance)) return std::nullopt;
  float len = ostrel_math::length(direction);
  // Distances are measured along a unit vector, whatever length the caller passed. A direction too
  // short to normalise becomes zero and yields no hit on the next line.
  Vec3 d = len > 1e-12f ? direction / len : Vec3{};
  if (d.x == 0.0f && d.y == 0.0f && d.z == 0.0f) return std::nullopt;
  float limit = max_distance;
  std::optional<RayHit> best;
  for (std::uint32_t i = 0; i < w.bodies.size(); ++i) {
    const Body& b = w.bodies[i];
    if (!usable(b, i, mask, exclude)) continue;
    // Planes skip the box test and go straight to the exact raycast, since a plane has no bounds
    // to cull by.
    if (b.shape.kind() != ShapeKind::Plane &&
        !meets_box(origin, d, limit, b.shape.world_aabb(b.position, b.rotation, w.shapes))) {
      continue;
    }
    auto hit = b.shape.raycast(b.position, b.rotation, origin, d, limit, w.shapes);
    // An equal distance does not replace the current best. As slots are visited in ascending
    // order, a tie stays with the lowest slot.
    if (!hit || (best && !(hit->t < best->distance))) continue;
    best = RayHit{{i, b.generation}, b.user_data, origin + hit->t * d, hit->normal, hit->t};
    // Later bodies are then tested only as far as the nearest hit so far, both by the box test and
    // by the exact raycast.
    limit = hit->t;
  }
  return best;
}

// Collides the probe with each usable body whose box meets the probe's grown box, and collects
// hits in ascending slot order. same_hits depends on that order.
std::vector<ShapeHit> scan_query(const PhysicsWorld& w, const Shape& shape, Vec3 position, Quat rotation,
                                 float margin, std::uint32_t mask, std::optional<BodyHandle> exclude) {
  std::vector<ShapeHit> out;
  ShapeKind k = shape.kind();
  // These kinds are not supported as probes, so the answer is empty, though bodies of these kinds
  // can still be hit.
  if (k == ShapeKind::Plane || k == ShapeKind::Mesh || k == ShapeKind::Heightfield) return out;
  // The margin is added to the probe's box alone. Growing the bodies' boxes too would count it
  // twice.
  Aabb reach = shape.world_aabb(position, rotation, w.shapes).grown(margin);
  std::vector<std::uint32_t> scratch;
  for (std::uint32_t i = 0; i < w.bodies.size(); ++i) {
    const Body& b = w.bodies[i];
    if (!usable(b, i, mask, exclude)) continue;
    if (b.shape.kind() != ShapeKind::Plane &&
        !reach.overlaps(b.shape.world_aabb(b.position, b.rotation, w.shapes))) {
      continue;
    }
    collide::collide(
        {shape, position, rotation}, {b.shape, b.position, b.rotation}, margin, w.shapes, scratch,
        [&](std::uint32_t, const ContactSet& set) {
          if (set.count == 0) return;
          // Picks the point with the smallest separation, which is the deepest one. With
          // separations 0.02, -0.01 and -0.01 it settles on index 1, because only a strictly
          // smaller value replaces the choice. The index never goes past 3.
          std::uint64_t p = 0;
          for (std::uint64_t q = 1; q < set.count && q < 4; ++q) {
            if (set.points[q].separation < set.points[p].separation) p = q;
          }
          // If even the closest point lies beyond the margin, the set adds no hit.
          if (set.points[p].separation > margin) return;
          // The probe was passed as the first shape and the body as the second; the normal is
          // turned round for the report.
          out.push_back(ShapeHit{
              {i, b.generation}, b.user_data, -set.normal, set.points[p].point_b, set.points[p].separation});
        });
  }
  return out;
}

// Stricter than comparing floats with ==: 0.0 and -0.0 count as different, while two NaNs with the
// same bits count as equal.
bool same_bits(const void* a, const void* b, std::size_t n) {
  return std::memcmp(a, b, n) == 0;
}

// Two misses are equal, and a hit never equals a miss. Members are compared one by one because
// padding between them could hold arbitrary bytes.
bool same_hit(const std::optional<RayHit>& a, const std::optional<RayHit>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->body == b->body && a->user_data == b->user_data &&
         same_bits(&a->point, &b->point, sizeof(Vec3)) && same_bits(&a->normal, &b->normal, sizeof(Vec3)) &&
         same_bits(&a->distance, &b->distance, sizeof(float));
}

// Position in the list matters: the same hits in another order count as a mismatch.
bool same_hits(const std::vector<ShapeHit>& a, const std::vector<ShapeHit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].body == b[i].body) || a[i].user_data != b[i].user_data ||
        !same_bits(&a[i].normal, &b[i].normal, sizeof(Vec3)) ||
        !same_bits(&a[i].point, &b[i].point, sizeof(Vec3)) ||
        !same_bits(&a[i].separation, &b[i].separation, sizeof(float))) {
      return false;
    }
  }
  return true;
}

std::string describe(const std::optional<RayHit>& h) {
  if (!h) return "none";
  return ostrel_log::format("slot {} at {} normal {}", h->body.index, h->distance, h->normal);
}

// Braced initialisers are evaluated from left to right, so x, y and z take their draws in a fixed
// order and a seed gives the same point every time.
Vec3 random_in(Lcg& rng, Vec3 lo, Vec3 hi) {
  return {lo.x + (hi.x - lo.x) * rng.next(), lo.y + (hi.y - lo.y) * rng.next(),
          lo.z + (hi.z - lo.z) * rng.next()};
}

Quat random_rotation(Lcg& rng) {
  Quat q{rng.next() - 0.5f, rng.next() - 0.5f, rng.next() - 0.5f, rng.next() - 0.5f};
  // Four draws near 0.5 give a quaternion close to zero, which cannot be normalised reliably, so
  // identity stands in for it.
  return q.length() > 1e-3f ? q.normalize() : Quat::identity();
}

// Rays and probes over the region, with masks, exclusions (stale ones too)
// and limits from none to endless; some rays start at a body's centre, some
// aim at one, and the first ones aim at each focus slot from three sides.
void expect_queries_match(const PhysicsWorld& w, Vec3 lo, Vec3 hi, int rays, std::uint32_t seed,
                          const std::string& label, const std::vector<std::uint32_t>& focus = {}) {
  Lcg rng;
  // The seed fixes the whole sequence of draws, so a reported ray or probe number can be
  // reproduced.
  rng.state = seed;
  for (std::uint32_t slot : focus) {
    for (int k = 0; k < 3; ++k) {
      const Vec3 origin = random_in(rng, lo, hi);
      // The direction is left unnormalised, so the query's own scaling is tested as well.
      const Vec3 dir = w.bodies[slot].position - origin;
      auto fast = w.raycast(origin, dir, 100.0f, 0xFFFFFFFFu, std::nullopt);
      auto slow = scan_raycast(w, origin, dir, 100.0f, 0xFFFFFFFFu, std::nullopt);
      EXPECT_TRUE(same_hit(fast, slow))
          << label << " ray at slot " << slot << ": " << describe(fast) << ", the scan " << describe(slow);
    }
  }
  // The draws below use the literal counts 6 and 5. Change them together with these two arrays, or
  // entries are left out or read past the end.
  const float limits[] = {100.0f, 3.0f, 0.5f, 0.0f, -1.0f, std::numeric_limits<float>::infinity()};
  const std::uint32_t masks[] = {0xFFFFFFFFu, 1u, 2u, 6u, 0u};
  int mismatches = 0;
  int ray_hits = 0;
  std::size_t probe_hits = 0;
  for (int r = 0; r < rays; ++r) {
    Vec3 origin = random_in(rng, lo, hi);
    // Starting at a body's centre covers rays that begin inside a shape. Planes are passed over,
    // and the random origin stays.
    if (r % 7 == 0 && !w.bodies.empty()) {
      const Body& b = w.bodies[rng.next_int(static_cast<std::uint32_t>(w.bodies.size()))];
      if (b.shape.kind() != ShapeKind::Plane) origin = b.position;
    }
    Vec3 dir = random_in(rng, {-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f});
    // When the slot drawn here is the one the origin came from, the direction is zero and both
    // sides must report no hit. This can happen at r = 7, which satisfies both conditions.
    if (r % 3 == 1 && !w.bodies.empty()) {
      dir = w.bodies[rng.next_int(static_cast<std::uint32_t>(w.bodies.size()))].position - origin;
    }
    // Rays along an axis take the slab test's parallel branch.
    if (r % 11 == 0) dir = {0.0f, -2.0f, 0.0f};
    // Where this and the line above both apply, as for r = 0 and r = 143, the direction ends up
    // zero, which exercises the refusal again.
    if (r % 13 == 0) dir = {dir.x, 0.0f, 0.0f};
    const float limit = r % 3 == 0 ? limits[rng.next_int(6)] : 100.0f;
    const std::uint32_t mask = r % 4 == 0 ? masks[rng.next_int(5)] : 0xFFFFFFFFu;
    std::optional<BodyHandle> exclude;
    if (r % 5 == 0 && !w.bodies.empty()) {
      const auto slot = rng.next_int(static_cast<std::uint32_t>(w.bodies.size()));
      // Every other exclusion carries a made-up generation. The scan ignores generations when
      // excluding, so the world's queries have to do the same to match.
      exclude = BodyHandle{slot, r % 10 == 0 ? 12345u : w.bodies[slot].generation};
    }
    auto fast = w.raycast(origin, dir, limit, mask, exclude);
    auto slow = scan_raycast(w, origin, dir, limit, mask, exclude);
    // Counted from the scan, so the check at the end measures the scene and the rays rather than
    // the code under test.
    ray_hits += slow ? 1 : 0;
    // The counter rises only on a mismatch. Every mismatch is counted, but only the first five,
    // shared between rays and probes, are printed.
    if (!same_hit(fast, slow) && ++mismatches <= 5) {
      ADD_FAILURE() << label << " ray " << r << ": " << describe(fast) << ", the scan " << describe(slow);
    }
    if (r % 4 == 0) {
      // All three probes are built before one is chosen, so each round uses the same number of
      // draws whichever is picked.
      const Shape probes[] = {sphere(0.4f + rng.next()), box({0.5f, 0.3f + rng.next(), 0.4f}),
                              capsule(0.3f, 0.2f + rng.next())};
      const Shape& probe = probes[rng.next_int(3)];
      const Quat q = random_rotation(rng);
      const float margin = r % 8 == 0 ? 0.0f : 0.1f * rng.next();
      // Most probes beside a body, so that they touch something.
      Vec3 at = origin;
      // Probes run at multiples of 4. Those at r = 4, 12 and 20 move beside a body, while r = 8
      // and 16 stay at the ray's origin with a margin of zero.
      if (r % 8 != 0 && !w.bodies.empty()) {
        at = w.bodies[rng.next_int(static_cast<std::uint32_t>(w.bodies.size()))].position +
             random_in(rng, {-0.8f, -0.8f, -0.8f}, {0.8f, 0.8f, 0.8f});
      }
      std::vector<ShapeHit> hits;
      w.query_shape(probe, at, q, margin, mask, exclude, hits);
      probe_hits += hits.size();
      if (!same_hits(hits, scan_query(w, probe, at, q, margin, mask, exclude)) && ++mismatches <= 5) {
        ADD_FAILURE() << label << " probe " << r << ": " << hits.size() << " hits differ from the scan's";
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << label;
  // Mostly hits, or the comparison proves little.
  EXPECT_GT(ray_hits, rays / 3) << label;
  // With 400 rays there are 100 probes, and they must give more than 12 hits in total; the rays
  // must give more than 133.
  EXPECT_GT(probe_hits, static_cast<std::size_t>(rays / 32)) << label;
}

// Boxes, spheres and capsules on three layers, some triggers, over a ground
// plane; turned at random.
void add_mixed(PhysicsWorld& w, int count, std::uint32_t seed, BodyKind kind) {
  Lcg rng;
  rng.state = seed;
  for (int i = 0; i < count; ++i) {
    // All three shapes are built for each body, so every body takes the same number of draws
    // regardless of its kind.
    const Shape shapes[] = {box({0.2f + 0.4f * rng.next(), 0.3f, 0.2f + 0.3f * rng.next()}),
                            sphere(0.2f + 0.4f * rng.next()), capsule(0.2f, 0.1f + 0.4f * rng.next())};
    BodyDesc d = desc(shapes[i % 3], random_in(rng, {-6.0f, 0.5f, -6.0f}, {6.0f, 8.0f, 6.0f}), kind);
    d.rotation = random_rotation(rng);
    // Boxes get layer 1, spheres 2 and capsules 4. The masks 1, 2 and 6 used by the queries
    // therefore select boxes, spheres, or spheres and capsules.
    d.layer = 1u << (i % 3);
    // Bodies 0, 17, 34 and so on are triggers, which neither queries nor scan may report.
    d.trigger = i % 17 == 0;
    // Distinct within one call and never zero here, so a hit carrying another body's data, or
    // none, is noticed.
    d.user_data = static_cast<std::uint64_t>(i) * 3u + 1u;
    w.add_body(d);
  }
}

// Each case fills a fresh world through make, and the same seeded queries then run inside its lo
// to hi region. A new scene needs a region tight enough for over a third of the rays to hit.
TEST(WorldQueryCull, MatchesTheScanInEveryScene) {
  struct SceneCase {
    const char* label;
    std::function<void(PhysicsWorld&)> make;
    Vec3 lo;
    Vec3 hi;
  };
  const SceneCase cases[] = {
      {"rain after 45 steps",
       [](PhysicsWorld& w) {
         bench::build(w, bench::rain(300), false);
         for (int s = 0; s < 45; ++s) w.step(kDt);
       },
       {-12.0f, -1.0f, -12.0f},
       {12.0f, 12.0f, 12.0f}},
      {"rain never stepped",
       [](PhysicsWorld& w) { bench::build(w, bench::rain(300), false); },
       {-12.0f, -1.0f, -12.0f},
       {12.0f, 12.0f, 12.0f}},
      {"pyramid asleep",
       [](PhysicsWorld& w) {
         bench::build(w, bench::pyramid_3d(5), true);
         for (int s = 0; s < 240; ++s) w.step(kDt);
         // A failed ASSERT leaves only this lambda; the queries on the scene still run afterwards.
         ASSERT_EQ(w.stats.awake, 0u);
       },
       {-4.0f, -1.0f, -4.0f},
       {4.0f, 6.0f, 4.0f}},
      {"mixed shapes falling",
       [](PhysicsWorld& w) {
         testing::ground(w);
         add_mixed(w, 150, 99u, BodyKind::Dynamic);
         for (int s = 0; s < 30; ++s) w.step(kDt);
       },
       {-7.0f, -1.0f, -7.0f},
       {7.0f, 9.0f, 7.0f}},
      {"planes, a mesh, a heightfield and hulls",
       [](PhysicsWorld& w) {
         BodyDesc tilted = desc(plane(), {0.0f, -0.5f, 0.0f}, BodyKind::Static);
         tilted.rotation = Quat{0.1f, 0.0f, 0.05f, 1.0f}.normalize();
         w.add_body(tilted);
         BodyDesc wall = desc(plane(), {7.0f, 0.0f, 0.0f}, BodyKind::Static);
         // A quarter turn about z, so the plane stands upright at x = 7 as a wall.
         wall.rotation = Quat{0.0f, 0.0f, 0.70710677f, 0.70710677f};
         // The tilted floor keeps layer 1, so some masks see just one of the two planes.
         wall.layer = 2;
         w.add_body(wall);
         const std::vector<Vec3> ramp = {{-6, 0, -6}, {-6, 0, 0}, {0, 2, -6}, {0, 2, 0}, {0, 0, 6}};
         const std::vector<std::uint32_t> ramp_tris = {0, 1, 2, 2, 1, 3, 1, 4, 3};
         BodyDesc mesh = desc(Shape{Shape::Mesh{w.add_trimesh(*TriMesh::build(ramp, ramp_tris))}},
                              {0.0f, 0.0f, 0.0f}, BodyKind::Static);
         mesh.rotation = Quat{0.0f, 0.2f, 0.0f, 1.0f}.normalize();
         w.add_body(mesh);
         std::vector<float> heights;
         // One height for each of the 5 by 5 samples passed to the build below.
         for (int k = 0; k < 25; ++k) heights.push_back(0.3f * std::sin(static_cast<float>(k)));
         w.add_body(
             desc(Shape{Shape::Heightfield{w.add_heightfield(*HeightfieldData::build(5, 5, heights, 6, 6))}},
                  {3.0f, 0.0f, 3.0f}, BodyKind::Static));
         Lcg rng;
         std::vector<Vec3> points;
         for (int k = 0; k < 20; ++k)
           points.push_back(random_in(rng, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}));
         // The twelve bodies below share this one hull through its id, each with its own pose.
         const HullId rock = w.add_hull(*ConvexHull::build(points));
         for (int k = 0; k < 12; ++k) {
           BodyDesc d =
               desc(Shape{Shape::Hull{rock}}, random_in(rng, {-5.0f, 1.0f, -5.0f}, {5.0f, 4.0f, 5.0f}),
                    k % 2 == 0 ? BodyKind::Dynamic : BodyKind::Static);
           d.rotation = random_rotation(rng);
           w.add_body(d);
         }
         add_mixed(w, 40, 7u, BodyKind::Kinematic);
         for (int s = 0; s < 20; ++s) w.step(kDt);
       },
       {-7.0f, -2.0f, -7.0f},
       {8.0f, 6.0f, 8.0f}},
      {"ties between slots",
       [](PhysicsWorld& w) {
         // Twins at the same pose in slots apart: the lower slot must win.
         for (int k = 0; k < 40; ++k) {
           const float x = static_cast<float>(k % 8) - 4.0f;
           const float z = static_cast<float>(k / 8) - 2.0f;
           const Shape s = k % 2 == 0 ? box({0.4f, 0.4f, 0.4f}) : sphere(0.4f);
           w.add_body(desc(s, {x, 1.0f, z}, BodyKind::Static));
         }
         for (int k = 0; k < 40; ++k) {
           const float x = static_cast<float>(k % 8) - 4.0f;
           const float z = static_cast<float>(k / 8) - 2.0f;
           const Shape s = k % 2 == 0 ? box({0.4f, 0.4f, 0.4f}) : sphere(0.4f);
           w.add_body(desc(s, {x, 1.0f, z}, BodyKind::Static));
         }
         testing::ground(w);
       },
       {-5.0f, 0.0f, -3.0f},
       {4.0f, 3.0f, 3.0f}},
  };
  for (const SceneCase& c : cases) {
    PhysicsWorld w;
    c.make(w);
    expect_queries_match(w, c.lo, c.hi, 400, 17u, c.label);
  }
}

// Rays straight down onto every twin: the first of each pair answers.
TEST(WorldQueryCull, ATieGoesToTheLowerSlot) {
  PhysicsWorld w;
  const BodyHandle first = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 1.0f, 0.0f}, BodyKind::Static));
  // Fillers that put 30 slots between the twins. They start at x = 5, well clear of the ray at x =
  // 0.1.
  for (int k = 0; k < 30; ++k)
    w.add_body(desc(sphere(0.2f), {5.0f + static_cast<float>(k), 1.0f, 0.0f}, BodyKind::Static));
  const BodyHandle twin = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 1.0f, 0.0f}, BodyKind::Static));
  // Both twins have their top face at y = 1.5, so both are hit at distance 3.5 and only the slot
  // order can decide.
  auto hit = w.raycast({0.1f, 5.0f, 0.2f}, {0.0f, -1.0f, 0.0f}, 10.0f, 0xFFFFFFFFu, std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, first);
  // Excluding the winner shows that the twin was reachable all along and lost only the tie.
  hit = w.raycast({0.1f, 5.0f, 0.2f}, {0.0f, -1.0f, 0.0f}, 10.0f, 0xFFFFFFFFu, first);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, twin);
}

// Between steps the cull is reused; teleports, additions and removals in
// between must be seen by the very next query.
TEST(WorldQueryCull, SeesChangesMadeBetweenSteps) {
  PhysicsWorld w;
  bench::build(w, bench::rain(200), false);
  for (int s = 0; s < 30; ++s) w.step(kDt);
  const Vec3 lo{-12.0f, -1.0f, -12.0f};
  const Vec3 hi{12.0f, 8.0f, 12.0f};
  expect_queries_match(w, lo, hi, 100, 1u, "after the steps");

  // A body teleported into an empty spot is hit there, not where it was.
  const BodyHandle moved{10, w.bodies[10].generation};
  w.set_transform(moved, {30.0f, 1.0f, 30.0f}, Quat::identity());
  // The target lies far outside the rain's region, so a cull still holding the old place would
  // miss it.
  auto hit = w.raycast({30.0f, 10.0f, 30.0f}, {0.0f, -1.0f, 0.0f}, 100.0f, 0xFFFFFFFFu, std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, moved);
  std::vector<ShapeHit> hits;
  w.query_shape(sphere(0.5f), {30.0f, 1.0f, 30.0f}, Quat::identity(), 0.0f, 0xFFFFFFFFu, std::nullopt, hits);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].body, moved);
  expect_queries_match(w, lo, hi, 100, 2u, "after one teleport");

  // Many teleports, then removals whose slots are taken again, then new
  // slots at the end, each checked before the next step.
  Lcg rng;
  std::vector<std::uint32_t> changed;
  // Slots 20 to 59 move here and 60 to 79 are removed further down, so the two kinds of change
  // touch different bodies.
  for (std::uint32_t k = 20; k < 60; ++k) {
    w.set_transform({k, w.bodies[k].generation}, random_in(rng, lo, hi), random_rotation(rng));
    changed.push_back(k);
  }
  expect_queries_match(w, lo, hi, 100, 3u, "after teleports", changed);
  for (std::uint32_t k = 60; k < 80; ++k) w.remove_body({k, w.bodies[k].generation});
  expect_queries_match(w, lo, hi, 100, 4u, "after removals");
  changed.clear();
  // The slots are noted before add_mixed runs, because adding bodies changes the free list.
  for (std::uint32_t k = 0; k < 10; ++k) changed.push_back(w.free_bodies[w.free_bodies.size() - 1 - k]);
  add_mixed(w, 10, 5u, BodyKind::Dynamic);  // into the freed slots
  expect_queries_match(w, lo, hi, 100, 5u, "after slots were reused", changed);
  changed.clear();
  for (std::uint32_t k = 0; k < 30; ++k) changed.push_back(static_cast<std::uint32_t>(w.bodies.size()) + k);
  add_mixed(w, 30, 6u, BodyKind::Static);  // past the end
  expect_queries_match(w, lo, hi, 100, 6u, "after slots were added", changed);
  for (int s = 0; s < 10; ++s) w.step(kDt);
  expect_queries_match(w, lo, hi, 100, 7u, "after the next steps");
  // Queried after every step: the cull's kept shape refitted, then taken
  // again, with a teleport now and then.
  for (std::uint32_t s = 0; s < 20; ++s) {
    w.step(kDt);
    // Runs after the step and before the queries, at s = 1, 5, 9, 13 and 17, so the cull faces a
    // move that no step has taken in. The focus slot is s, which aims three rays at the moved
    // body.
    if (s % 4 == 1) w.set_transform({s, w.bodies[s].generation}, random_in(rng, lo, hi), Quat::identity());
    expect_queries_match(w, lo, hi, 64, 100u + s, "step " + std::to_string(s) + " of the refits", {s});
  }
}

// A broad-phase tree that does not hold together (a loop) neither hangs the
// query nor changes its answer: every body is tested directly.
TEST(WorldQueryCull, ABrokenTreeFallsBackToTestingEveryBody) {
  PhysicsWorld w;
  testing::ground(w);
  add_mixed(w, 60, 3u, BodyKind::Static);
  // Copied before the damage below, so that its own tree stays whole.
  const PhysicsWorld sound = w;
  ASSERT_NE(w.tree.root, -1);
  TreeNode& root = w.tree.nodes[static_cast<std::size_t>(w.tree.root)];
  // The root must be an inner node, as a leaf has no children to redirect.
  ASSERT_NE(root.child1, -1);
  // Following child2 from the root now leads back to the root, so an unguarded walk would never
  // end. The bodies themselves are untouched, which keeps the scan a valid reference.
  root.child2 = w.tree.root;
  expect_queries_match(w, {-7.0f, -1.0f, -7.0f}, {7.0f, 9.0f, 7.0f}, 200, 8u, "broken tree");
  // The same seed repeats the same queries on the intact copy, showing that the scene also matches
  // when the tree is whole.
  expect_queries_match(sound, {-7.0f, -1.0f, -7.0f}, {7.0f, 9.0f, 7.0f}, 200, 8u, "sound copy");
}

}  // namespace
}  // namespace ostrel_physics
