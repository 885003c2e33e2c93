// Fast bodies against thin and one-sided static geometry: seeded shots that
// must never end behind what they hit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ostrel_physics/hull.hpp"
#include "ostrel_physics/mesh.hpp"
#include "ostrel_physics/world.hpp"
#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

using namespace ostrel_physics::testing;
using ostrel_math::dot;
using ostrel_math::length;

// A shot at 120 m/s covers 2 m in one step and one at 300 m/s covers 5 m, far more than the 1 cm
// plate, so checking overlap only at step ends would miss it.
constexpr float kDt = 1.0f / 60.0f;

enum class Shooter { GameShot, Sphere, Box, Capsule };
// TiltedPlate and PlateHeadOn build the same plate; they differ only in the direction of the shot.
enum class Target { MeshFloor, TiltedPlate, PlateHeadOn, Heightfield };

struct ShotCase {
  const char* name;
  Shooter shooter;
  Target target;
  float speed;
};

float range(Lcg& r, float lo, float hi) {
  return lo + (hi - lo) * r.next();
}

// The target in a fresh world; returns its surface normal. Its front
// surface passes through the origin (the plate's mid-plane).
Vec3 add_target(PhysicsWorld& w, Target target, Quat& frame, float& half, float& half_thickness) {
  // The out parameters let the caller test a crossing in the target's own frame: half is the
  // outline's reach along local x and z, and half_thickness stays 0 for the bare surfaces.
  frame = Quat::identity();
  half_thickness = 0.0f;
  if (target == Target::MeshFloor) {
    std::vector<Vec3> positions;
    std::vector<std::uint32_t> indices;
    const std::uint32_t n = 8;
    const float size = 40.0f;
    for (std::uint32_t i = 0; i <= n; ++i) {
      for (std::uint32_t j = 0; j <= n; ++j) {
        positions.push_back({-size / 2 + size * static_cast<float>(i) / n, 0.0f,
                             -size / 2 + size * static_cast<float>(j) / n});
      }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t j = 0; j < n; ++j) {
        // Vertices run along z first, so a row holds n + 1 = 9 of them: cell i=1, j=2 has a=11,
        // b=12, c=20, d=21. The order a, b, c turns from +z to +x, which makes the normal +y; the
        // second triangle agrees. Reversing it would turn the floor's front side away from the
        // shots.
        std::uint32_t a = i * (n + 1) + j, b = a + 1, c = a + n + 1, d = c + 1;
        indices.insert(indices.end(), {a, b, c, b, d, c});
      }
    }
    auto mesh = TriMesh::build(positions, indices);
    EXPECT_TRUE(mesh.has_value());
    w.add_body(desc(Shape{Shape::Mesh{w.add_trimesh(std::move(*mesh))}}, {}, BodyKind::Static));
    half = 20.0f;
  } else if (target == Target::Heightfield) {
    auto field = HeightfieldData::build(33, 33, std::vector<float>(33 * 33, 0.0f), 40.0f, 40.0f);
    EXPECT_TRUE(field.has_value());
    w.add_body(desc(Shape{Shape::Heightfield{w.add_heightfield(std::move(*field))}}, {}, BodyKind::Static));
    half = 20.0f;
  } else {
    // A 1 cm plate tilted 40 degrees.
    frame = Quat::from_axis_angle({1.0f, 0.0f, 0.0f}, 0.6981317f);
    BodyDesc plate = desc(box({2.0f, 0.005f, 2.0f}), {}, BodyKind::Static);
    plate.rotation = frame;
    w.add_body(plate);
    half = 2.0f;
    half_thickness = 0.005f;
  }
  // For the plate this is about (0, 0.77, 0.64); for the flat targets it is straight up.
  return frame.rotate({0.0f, 1.0f, 0.0f});
}

// Whether one seeded shot ends a step with its centre behind the target,
// having crossed it inside its outline.
bool passes_through(const ShotCase& c, Lcg& r) {
  // A world per shot keeps one shot's contacts and bodies out of the next.
  PhysicsWorld w;
  Quat frame;
  float half = 0.0f;
  float half_thickness = 0.0f;
  const Vec3 n = add_target(w, c.target, frame, half, half_thickness);
  Shape shape = sphere(0.05f);
  float density = 1000.0f;
  bool bullet = false;
  switch (c.shooter) {
    case Shooter::GameShot:  // the game's fast shot
      shape = sphere(0.125f);
      density = 8000.0f;
      bullet = true;
      break;
    case Shooter::Sphere:
      break;
    case Shooter::Box:
      shape = box({0.05f, 0.05f, 0.05f});
      break;
    case Shooter::Capsule:
      shape = capsule(0.05f, 0.05f);
      break;
  }
  // The aim point stays within 0.5 of the centre in the target's plane, well inside even the
  // plate's outline of 2.
  const Vec3 aim = frame.rotate({range(r, -0.5f, 0.5f), 0.0f, range(r, -0.5f, 0.5f)});
  Vec3 dir;
  if (c.target == Target::MeshFloor || c.target == Target::Heightfield) {
    float az = range(r, 0.0f, 6.2831853f);
    // Down at 45 degrees, from a random side.
    dir = {std::cos(az) * 0.70710678f, -0.70710678f, std::sin(az) * 0.70710678f};
  } else if (c.target == Target::TiltedPlate) {
    dir = Vec3{range(r, -0.05f, 0.05f), -1.0f, range(r, -0.05f, 0.05f)};
  } else {
    dir = -1.0f * n + Vec3{range(r, -0.05f, 0.05f), range(r, -0.05f, 0.05f), range(r, -0.05f, 0.05f)};
  }
  dir = dir / length(dir);
  // Backing off 1 to 3 m along the path varies how far into a step the impact falls. The body
  // starts in front of the surface, so front_gap begins positive.
  BodyDesc d = desc(shape, aim - dir * range(r, 1.0f, 3.0f), BodyKind::Dynamic);
  d.density = density;
  d.bullet = bullet;
  d.angular_damping = 0.05f;
  Vec3 axis{range(r, -1.0f, 1.0f), range(r, -1.0f, 1.0f), range(r, -1.0f, 1.0f)};
  // A nearly zero axis cannot be normalised, so a fixed one replaces it.
  if (length(axis) < 1e-3f) axis = {0.0f, 1.0f, 0.0f};
  d.rotation = Quat::from_axis_angle(axis / length(axis), range(r, 0.0f, 6.28f));
  d.velocity = dir * c.speed;
  const BodyHandle h = w.add_body(d);
  Vec3 front = d.position;
  float front_gap = dot(front, n);
  for (int s = 0; s < 20; ++s) {
    w.step(kDt);
    const Vec3 p = w.body(h)->position;
    const float gap = dot(p, n);
    // front keeps the last centre seen on the front side. A centre inside the plate's back half
    // changes nothing: it is neither in front nor through yet.
    if (gap >= 0.0f) {
      front = p;
      front_gap = gap;
    } else if (gap < -half_thickness) {
      // The point where the straight line from front to p meets the plane. With front_gap 1 and
      // gap -3 it lies a quarter of the way along. Only a crossing inside the outline counts,
      // since a body may also get behind the plate by passing its edge.
      const Vec3 at = front + (p - front) * (front_gap / (front_gap - gap));
      const Vec3 local = frame.conjugate().rotate(at);
      if (std::fabs(local.x) < half && std::fabs(local.z) < half) return true;
    }
  }
  return false;
}

TEST(FastMotion, ShotsNeverEndBehindThinOrOneSidedGeometry) {
  const ShotCase cases[] = {
      {"game shot, mesh floor", Shooter::GameShot, Target::MeshFloor, 120.0f},
      {"game shot, tilted plate", Shooter::GameShot, Target::TiltedPlate, 120.0f},
      {"game shot, heightfield", Shooter::GameShot, Target::Heightfield, 120.0f},
      {"sphere, mesh floor", Shooter::Sphere, Target::MeshFloor, 100.0f},
      {"sphere, tilted plate", Shooter::Sphere, Target::TiltedPlate, 100.0f},
      {"sphere, plate head-on", Shooter::Sphere, Target::PlateHeadOn, 300.0f},
      {"box, mesh floor", Shooter::Box, Target::MeshFloor, 100.0f},
      {"box, tilted plate", Shooter::Box, Target::TiltedPlate, 100.0f},
      {"box, plate head-on", Shooter::Box, Target::PlateHeadOn, 300.0f},
      {"box, heightfield", Shooter::Box, Target::Heightfield, 100.0f},
      {"capsule, mesh floor", Shooter::Capsule, Target::MeshFloor, 100.0f},
      {"capsule, tilted plate", Shooter::Capsule, Target::TiltedPlate, 100.0f},
      {"capsule, heightfield", Shooter::Capsule, Target::Heightfield, 100.0f},
  };
  for (const ShotCase& c : cases) {
    // A fresh generator per case keeps a case's shots the same when others are added, removed or
    // reordered.
    Lcg r;
    int through = 0;
    const int shots = 200;
    for (int k = 0; k < shots; ++k) through += passes_through(c, r) ? 1 : 0;
    EXPECT_EQ(through, 0) << c.name << ": " << through << " of " << shots << " shots ended behind";
  }
}

// max_spin is the peak over the whole run, while tilt and height are read after the last step.
struct Landing {
  float max_spin = 0.0f;
  float tilt = 0.0f;
  float height = 0.0f;
};

// The world comes from the caller because a hull shape refers to data that must already have been
// added to that same world.
Landing drop_flat(Shape shape, PhysicsWorld& w, float speed) {
  // The slab's top is at y = 0, so a cube at rest has its centre at its half extent, 0.25.
  w.add_body(desc(box({3.0f, 0.5f, 3.0f}), {0.0f, -0.5f, 0.0f}, BodyKind::Static));
  BodyDesc d = desc(shape, {0.0f, 1.5f, 0.0f}, BodyKind::Dynamic);
  d.velocity = {0.0f, -speed, 0.0f};
  const BodyHandle h = w.add_body(d);
  Landing out;
  for (int s = 0; s < 90; ++s) {
    w.step(kDt);
    out.max_spin = std::max(out.max_spin, length(w.body(h)->angular_velocity));
  }
  // The y part of the turned up axis is the cosine of the tilt. Rounding can push it just past 1,
  // where acos gives NaN, hence the clamp. Turning about the vertical does not count as tilt.
  out.tilt = std::acos(std::clamp(w.body(h)->rotation.rotate({0.0f, 1.0f, 0.0f}).y, -1.0f, 1.0f));
  out.height = w.body(h)->position.y;
  return out;
}

// A box dropped flat lands as the same cube built as a hull does: its first
// contact is the whole face, not one corner.
TEST(FastMotion, FastFlatBoxImpactsLandAsTheHullDoes) {
  std::vector<Vec3> corners;
  for (int i = 0; i < 8; ++i) {
    // Each bit of i picks the sign on one axis: i = 5 gives (0.25, -0.25, 0.25).
    corners.push_back({i & 1 ? 0.25f : -0.25f, i & 2 ? 0.25f : -0.25f, i & 4 ? 0.25f : -0.25f});
  }
  for (float speed : {5.0f, 15.0f, 30.0f}) {
    PhysicsWorld boxes;
    const Landing b = drop_flat(box({0.25f, 0.25f, 0.25f}), boxes, speed);
    PhysicsWorld hulls;
    auto hull = ConvexHull::build(corners);
    ASSERT_TRUE(hull.has_value());
    const Landing h = drop_flat(Shape{Shape::Hull{hulls.add_hull(std::move(*hull))}}, hulls, speed);
    EXPECT_LT(b.tilt, 0.01f) << speed << " m/s";
    // The hull's landing is the yardstick, with a little slack, while the checks on tilt and
    // height also hold the box to fixed limits.
    EXPECT_LE(b.tilt, h.tilt + 0.005f) << speed << " m/s";
    EXPECT_LE(b.max_spin, h.max_spin + 0.5f) << speed << " m/s";
    EXPECT_NEAR(b.height, 0.25f, 0.02f) << speed << " m/s";
  }
}

// A sphere spinning fast against the floor keeps its contact: the point that
// turns with it swings away from the floor, the sphere does not.
TEST(FastMotion, SpinningSphereOnAMeshFloorKeepsItsHeight) {
  PhysicsWorld w;
  // Both triangles are wound so that their normals point up, towards the sphere.
  auto mesh = TriMesh::build(std::vector<Vec3>{{-10, 0, -10}, {10, 0, -10}, {-10, 0, 10}, {10, 0, 10}},
                             std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3});
  ASSERT_TRUE(mesh.has_value());
  w.add_body(desc(Shape{Shape::Mesh{w.add_trimesh(std::move(*mesh))}}, {}, BodyKind::Static));
  BodyDesc d = desc(sphere(0.125f), {0.0f, 0.125f, 0.0f}, BodyKind::Dynamic);
  // 180 rad/s is 3 rad per step, almost half a turn, so a surface point that touches the floor at
  // the start of a step is near the top at its end. The fall of 20 m/s would carry the sphere 0.33
  // m per step, more than its radius, if the contact were dropped.
  d.angular_velocity = {0.0f, 0.0f, 180.0f};
  d.velocity = {0.0f, -20.0f, 0.0f};
  d.friction = 0.0f;
  const BodyHandle h = w.add_body(d);
  for (int s = 0; s < 30; ++s) {
    w.step(kDt);
    // Checked after every step, so a brief dip fails as well; resting height is 0.125, which
    // leaves 0.025 for sinking in.
    ASSERT_GT(w.body(h)->position.y, 0.1f) << "step " << s;
  }
}

}  // namespace
}  // namespace ostrel_physics
