/*
 * Drives a physics world through its public calls and public fields and checks the results against
 * closed formulas, hand-built bytes or plain reference loops. The tests build their own worlds
 * with the fixture's description helpers, and bodies are mostly re-read by handle, because adding
 * a body may move the list that a returned pointer points into. Slots count up from 0 in a fresh
 * world, so many tests write slot numbers and generations as literals, and changing the order of
 * the add calls changes what they mean. Warnings are observed through one global log hook, so a
 * test that counts them needs its recorder alive before the call that warns.
 */
#include "ostrel_physics/world.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ostrel_log/log.hpp"
#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

using namespace ostrel_physics::testing;

// The hook is a plain function and can carry no state, so this pointer tells it where to write. It
// is null while no recorder lives.
std::vector<std::string>* g_warnings = nullptr;

// Runs for the log records written while the hook is set. Only warnings are kept, and the message
// is stored as a string of its own, so the lines can be read after the record is gone.
void collect(const ostrel_log::LogRecord& r) {
  if (g_warnings != nullptr && r.level == ostrel_log::LogLevel::Warn) g_warnings->emplace_back(r.message);
}

// Records the warnings written while it lives.
struct WarningLog {
  std::vector<std::string> lines;
  // The target is set before the hook, so the first record to arrive already has a list to go to.
  // There is one global target, so two recorders must not live at once: the second would take over
  // the lines, and whichever ends first would stop the recording for both.
  WarningLog() {
    g_warnings = &lines;
    ostrel_log::log::set_hook(collect);
  }
  // The reverse order of the constructor: the hook goes first, so no record can arrive while the
  // pointer is being cleared and the list is about to be destroyed.
  ~WarningLog() {
    ostrel_log::log::set_hook(nullptr);
    g_warnings = nullptr;
  }
};

// Moments of inertia about the centre, by midpoint integration over a grid.
Vec3 numeric_moments(float mass, Vec3 half, auto inside) {
  // Each axis is cut into 80 cells and sampled at their midpoints: i = 0 gives -0.9875 of the half
  // extent and i = 79 gives +0.9875. The box given by half must enclose the whole shape, or the
  // part outside it is left out of the moments.
  const int n = 80;
  double ix = 0, iy = 0, iz = 0, count = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) {
        double x = (-1.0 + (2.0 * i + 1.0) / n) * half.x;
        double y = (-1.0 + (2.0 * j + 1.0) / n) * half.y;
        double z = (-1.0 + (2.0 * k + 1.0) / n) * half.z;
        if (!inside(x, y, z)) continue;
        // A moment about an axis sums the squared distance from that axis, so the x moment leaves
        // x out and uses y and z.
        ix += y * y + z * z;
        iy += x * x + z * z;
        iz += x * x + y * y;
        count += 1;
      }
    }
  }
  // The cells inside share the mass evenly, mass / count each, so the sums need only this one
  // scaling. A shape that holds no sample would divide by zero here.
  return {static_cast<float>(mass * ix / count), static_cast<float>(mass * iy / count),
          static_cast<float>(mass * iz / count)};
}

// Checks one box against hand-computed values, then three shapes against numeric integration, then
// the fallbacks for bodies without a usable mass.
TEST(World, MassPropertiesOfBoxSphereAndCapsule) {
  PhysicsWorld w;
  BodyDesc d = desc(box({1.0f, 2.0f, 3.0f}), {}, BodyKind::Dynamic);
  // With half extents 1, 2, 3 and mass 6, a moment is m / 3 times the sum of the other two
  // squares: 2 * (4 + 9) = 26, 2 * (1 + 9) = 20 and 2 * (1 + 4) = 10. The outer radius is the half
  // diagonal, sqrt(1 + 4 + 9), and the inner one the smallest half extent.
  d.mass = 6.0f;
  const Body* b = w.body(w.add_body(d));
  ASSERT_NE(b, nullptr);
  EXPECT_FLOAT_EQ(b->inv_inertia.x, 1.0f / 26.0f);
  EXPECT_FLOAT_EQ(b->inv_inertia.y, 1.0f / 20.0f);
  EXPECT_FLOAT_EQ(b->inv_inertia.z, 1.0f / 10.0f);
  EXPECT_FLOAT_EQ(b->outer_radius, std::sqrt(14.0f));
  EXPECT_EQ(b->inner_radius, 1.0f);

  // A shape with its closed-form volume and a test for points inside it. The capsule's half height
  // is 0.5 of segment plus 0.3 of radius, hence 0.8, and its volume is a cylinder of length 1 plus
  // one full sphere for the two caps.
  struct Case {
    Shape shape;
    Vec3 half;  // of the integration box
    float volume;
    bool (*inside)(double, double, double);
  };
  const Case cases[] = {
      {box({0.3f, 0.5f, 0.8f}),
       {0.3f, 0.5f, 0.8f},
       8.0f * 0.3f * 0.5f * 0.8f,
       [](double, double, double) { return true; }},
      {sphere(0.5f),
       {0.5f, 0.5f, 0.5f},
       4.1887903f * 0.125f,
       [](double x, double y, double z) { return x * x + y * y + z * z <= 0.25; }},
      {capsule(0.3f, 0.5f),
       {0.3f, 0.8f, 0.3f},
       3.1415927f * 0.09f * 1.0f + 4.1887903f * 0.027f,
       [](double x, double y, double z) {
         // Clamping y to the segment gives the nearest point on the capsule's core line, and a
         // point is inside when it lies within the radius, 0.3, of that point.
         double cy = std::fmax(-0.5, std::fmin(0.5, y));
         return x * x + (y - cy) * (y - cy) + z * z <= 0.09;
       }},
  };
  for (const Case& c : cases) {
    BodyDesc cd = desc(c.shape, {}, BodyKind::Dynamic);
    // The mass is left to follow from density times volume: the sphere of radius 0.5 has a volume
    // of 0.5236 and so weighs about 261.8.
    cd.density = 500.0f;
    const Body* body = w.body(w.add_body(cd));
    ASSERT_NE(body, nullptr);
    float mass = 500.0f * c.volume;
    EXPECT_NEAR(1.0f / body->inv_mass, mass, mass * 1e-5f);
    Vec3 expect = numeric_moments(mass, c.half, c.inside);
    // The mass is compared with a closed formula and so tightly, to 1e-5 of its value. The moments
    // get 1 percent, because the grid only approximates a curved surface.
    EXPECT_NEAR(1.0f / body->inv_inertia.x, expect.x, expect.x * 0.01f);
    EXPECT_NEAR(1.0f / body->inv_inertia.y, expect.y, expect.y * 0.01f);
    EXPECT_NEAR(1.0f / body->inv_inertia.z, expect.z, expect.z * 0.01f);
  }

  // No usable mass: 1. A capsule with no size puts it on the spheres (no 0/0).
  BodyDesc none = desc(sphere(0.5f), {}, BodyKind::Dynamic);
  none.density = 0.0f;
  EXPECT_EQ(w.body_mass(w.add_body(none)), 1.0f);
  BodyDesc point = desc(capsule(0.0f, 0.0f), {}, BodyKind::Dynamic);
  const Body* pb = w.body(w.add_body(point));
  EXPECT_EQ(pb->inv_mass, 1.0f);
  // The zero moments are stored as inverse 0, not as infinity, so such a body does not turn at
  // all.
  EXPECT_EQ(pb->inv_inertia, (Vec3{}));
  // Static bodies have mass 0, present.
  EXPECT_EQ(w.body_mass(w.add_body(desc(sphere(1.0f), {}, BodyKind::Static))), 0.0f);
}

// Negative half extents count as their size, as the contacts and ray casts
// take them: the same mass, inertia and radii as the positive box.
TEST(World, MassPropertiesOfABoxWithNegativeHalfExtents) {
  PhysicsWorld w;
  // Copied by value on purpose: the loop adds more bodies, which may move the list and leave a
  // pointer dangling.
  const Body plain = *w.body(w.add_body(desc(box({0.3f, 0.5f, 0.8f}), {}, BodyKind::Dynamic)));
  for (Vec3 half : {Vec3{-0.3f, 0.5f, 0.8f}, Vec3{0.3f, -0.5f, -0.8f}, Vec3{-0.3f, -0.5f, -0.8f}}) {
    const Body b = *w.body(w.add_body(desc(box(half), {}, BodyKind::Dynamic)));
    // Compared exactly, without tolerance: the sign must be dropped before any arithmetic, so the
    // numbers come out identical.
    EXPECT_EQ(b.inv_mass, plain.inv_mass) << half.x << " " << half.y << " " << half.z;
    EXPECT_EQ(b.inv_inertia, plain.inv_inertia) << half.x << " " << half.y << " " << half.z;
    EXPECT_EQ(b.outer_radius, plain.outer_radius) << half.x << " " << half.y << " " << half.z;
    EXPECT_EQ(b.inner_radius, plain.inner_radius) << half.x << " " << half.y << " " << half.z;
  }
}

// The lists the removal and the step are described by: the other body of
// each manifold, the live planes of a slot range and a body's joints.
TEST(World, TouchingPlaneAndJointListsOfASlot) {
  PhysicsWorld w;
  ground(w);                                                                                  // 0
  BodyHandle a = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0, 0.5f, 0}, BodyKind::Dynamic));  // 1
  w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0, 1.5f, 0}, BodyKind::Dynamic));                 // 2
  w.add_body(desc(plane(), {0, -10, 0}, BodyKind::Static));                                   // 3
  BodyHandle c = w.add_body(desc(sphere(0.5f), {10, 0.5f, 0}, BodyKind::Dynamic));            // 4
  // The literal {2, 0} is slot 2 in its first generation, the upper box. Joint slot 0 joins bodies
  // 2 and 4, and joint slot 1 joins bodies 1 and 4.
  ASSERT_TRUE(w.add_joint(joint_desc(JointKind::Ball, {2, 0}, c, {5, 1, 0})));
  ASSERT_TRUE(w.add_joint(joint_desc(JointKind::Ball, a, c, {5, 0.5f, 0})));
  // The contact manifolds come from the step, so the touching lists are read only after one.
  w.step(1.0f / 60.0f);
  using List = std::vector<std::uint32_t>;
  // The lower box and the sphere both reach down to y = 0 and so touch the ground; the upper box
  // touches only the lower one. The results come in ascending slot order.
  EXPECT_EQ(w.touching_bodies(0), (List{1, 4}));
  EXPECT_EQ(w.touching_bodies(1), (List{0, 2}));
  EXPECT_EQ(w.touching_bodies(3), List{});
  // The range is half open and may run past the end: 1 to 3 leaves out the plane in slot 3, while
  // 1 to 100 finds it and stops at the last body.
  EXPECT_EQ(w.plane_bodies(0, 5), (List{0, 3}));
  EXPECT_EQ(w.plane_bodies(1, 3), List{});
  EXPECT_EQ(w.plane_bodies(1, 100), List{3});
  EXPECT_EQ(w.joints_of(4, 0, 2), (List{0, 1}));
  EXPECT_EQ(w.joints_of(2, 0, 2), List{0});
  // The last two arguments are a range of joint slots, not of bodies, so starting at 1 skips joint
  // 0 although it also holds body 4.
  EXPECT_EQ(w.joints_of(4, 1, 100), List{1});
  // Removing a body takes its joints and its manifolds with it.
  ASSERT_TRUE(w.remove_body(a));
  EXPECT_EQ(w.joints_of(4, 0, 2), List{0});
  // No step has run since the removal, so the manifold must have been dropped by the removal
  // itself.
  EXPECT_EQ(w.touching_bodies(0), List{4});
  w.remove_joint_at(0);
  EXPECT_EQ(w.joints_of(4, 0, 2), List{});
}

// Rolling resistance is given as a share of the radius and stored as a length: 0.2 * 0.5 = 0.1 for
// the sphere. A box has none, whatever was asked for. Negative material values and a NaN damping
// are stored as 0.
TEST(World, RollingResistanceAndClampedMaterial) {
  PhysicsWorld w;
  BodyDesc s = desc(sphere(0.5f), {}, BodyKind::Dynamic);
  s.rolling_resistance = 0.2f;
  s.friction = -1.0f;
  s.restitution = -0.5f;
  s.linear_damping = -2.0f;
  s.angular_damping = std::numeric_limits<float>::quiet_NaN();
  const Body* b = w.body(w.add_body(s));
  EXPECT_FLOAT_EQ(b->rolling_resistance, 0.1f);
  EXPECT_EQ(b->friction, 0.0f);
  EXPECT_EQ(b->restitution, 0.0f);
  EXPECT_EQ(b->linear_damping, 0.0f);
  EXPECT_EQ(b->angular_damping, 0.0f);
  BodyDesc x = desc(box({1.0f, 1.0f, 1.0f}), {}, BodyKind::Dynamic);
  x.rolling_resistance = 0.2f;
  EXPECT_EQ(w.body(w.add_body(x))->rolling_resistance, 0.0f);
}

// The lines add up in one recorder, so the expected count rises by one with each correction. The
// messages are compared whole, so a change of wording in the world has to be made here too.
TEST(World, ShapeAndKindCorrectionsWarn) {
  PhysicsWorld w;
  WarningLog log;
  // No mesh was added, so id 4 finds nothing. The body stays dynamic and takes the mass of the
  // replacement sphere: 1000 * 4.18879 * 0.1^3, about 4.19.
  BodyDesc m = desc(Shape{Shape::Mesh{TriMeshId{4}}}, {}, BodyKind::Dynamic);
  m.density = 1000.0f;
  const Body* b = w.body(w.add_body(m));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "Mesh(TriMeshId(4)) is not in this physics world; using a small sphere");
  EXPECT_EQ(b->kind, BodyKind::Dynamic);
  ASSERT_NE(b->shape.as<Shape::Sphere>(), nullptr);
  EXPECT_EQ(b->shape.as<Shape::Sphere>()->radius, 0.1f);
  EXPECT_FLOAT_EQ(1.0f / b->inv_mass, 1000.0f * 4.1887903f * 0.001f);

  // A hull without faces counts as missing.
  HullId empty = w.add_hull(ConvexHull{});
  w.add_body(desc(Shape{Shape::Hull{empty}}, {}, BodyKind::Dynamic));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "Hull(HullId(0)) is not in this physics world; using a small sphere");

  BodyDesc p = desc(plane(), {}, BodyKind::Kinematic);
  // The velocity is given so that the change to static can be seen to clear it. The plane also
  // gets no leaf in the tree.
  p.velocity = {1.0f, 2.0f, 3.0f};
  const Body* pl = w.body(w.add_body(p));
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[2], "planes, meshes and heightfields can only be static; made static");
  EXPECT_EQ(pl->kind, BodyKind::Static);
  EXPECT_EQ(pl->tree_leaf, no_leaf);
  EXPECT_EQ(pl->velocity, (Vec3{}));
}

TEST(World, NonFiniteInputsNeverEnter) {
  PhysicsWorld w;
  WarningLog log;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A single bad component discards its whole vector: the y and z of the position, though finite,
  // are dropped with the NaN. The valid spin is kept, and the zero quaternion becomes the
  // identity. All of this raises one warning, not one per field.
  BodyDesc d = desc(sphere(0.5f), {nan, 1.0f, 2.0f}, BodyKind::Dynamic);
  d.velocity = {inf, 0.0f, 0.0f};
  d.angular_velocity = {1.0f, 2.0f, 3.0f};
  d.rotation = {0.0f, 0.0f, 0.0f, 0.0f};
  BodyHandle h = w.add_body(d);
  EXPECT_EQ(log.lines.size(), 1u);
  const Body* b = w.body(h);
  EXPECT_EQ(b->position, (Vec3{}));
  EXPECT_EQ(b->velocity, (Vec3{}));
  EXPECT_EQ(b->angular_velocity, (Vec3{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(b->rotation, Quat::identity());

  // Each of these four calls has one bad argument and one good one, and the whole call must be
  // refused, not just its bad half.
  w.set_transform(h, {nan, 0.0f, 0.0f}, Quat::identity());
  w.set_transform(h, {1.0f, 0.0f, 0.0f}, Quat{nan, 0.0f, 0.0f, 1.0f});
  w.apply_impulse(h, {inf, 0.0f, 0.0f}, {});
  w.apply_impulse(h, {1.0f, 0.0f, 0.0f}, {nan, 0.0f, 0.0f});
  EXPECT_EQ(b->position, (Vec3{}));
  EXPECT_EQ(b->velocity, (Vec3{}));
  // Finite but far too short to be normalised, so it counts as no rotation.
  w.set_transform(h, {1.0f, 0.0f, 0.0f}, Quat{0.0f, 0.0f, 0.0f, 1e-20f});
  EXPECT_EQ(b->rotation, Quat::identity());

  BodyHandle k = w.add_body(desc(sphere(0.5f), {5.0f, 0.0f, 0.0f}, BodyKind::Kinematic));
  // First a bad target with a good time, then a good target with an infinite time; neither may set
  // a velocity.
  w.set_kinematic_target(k, {nan, 0.0f, 0.0f}, Quat::identity(), 0.1f);
  w.set_kinematic_target(k, {6.0f, 0.0f, 0.0f}, Quat::identity(), inf);
  EXPECT_EQ(w.body(k)->velocity, (Vec3{}));

  JointDesc j = joint_desc(JointKind::Ball, h, k, {nan, 0.0f, 0.0f});
  EXPECT_FALSE(w.add_joint(j).has_value());
  // An axis that is not a number means +Y, as a zero one does.
  for (Vec3 axis : {Vec3{inf, 0.0f, 0.0f}, Vec3{nan, 1.0f, 0.0f}}) {
    // The second axis has a usable y component, but one NaN is enough to replace the axis as a
    // whole. The joint is removed again so that the next round starts from the same state.
    j = joint_desc(JointKind::Hinge, h, k, {});
    j.axis = axis;
    auto added = w.add_joint(j);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(w.joint(*added)->view(w.bodies).axis, (Vec3{0.0f, 1.0f, 0.0f}));
    w.remove_joint_at(added->index);
  }

  // A step with dt NaN, infinite, 0 or negative moves nothing and keeps the stats.
  w.step(1.0f / 60.0f);
  StepStats before = w.stats;
  std::uint64_t hash = w.state_hash();
  for (float dt : {nan, inf, 0.0f, -1.0f}) {
    w.step(dt);
    EXPECT_EQ(w.state_hash(), hash);
    EXPECT_EQ(w.stats.bodies, before.bodies);
    EXPECT_EQ(w.stats.step_ms, before.step_ms);
  }
}

TEST(World, SlotsAreReusedLastFreedFirstAndStaleHandlesFindNothing) {
  PhysicsWorld w;
  BodyHandle a = w.add_body(desc(sphere(0.5f), {0.0f, 0.0f, 0.0f}, BodyKind::Dynamic));
  BodyHandle b = w.add_body(desc(sphere(0.5f), {3.0f, 0.0f, 0.0f}, BodyKind::Dynamic));
  BodyHandle c = w.add_body(desc(sphere(0.5f), {6.0f, 0.0f, 0.0f}, BodyKind::Kinematic));
  EXPECT_EQ(a, (BodyHandle{0, 0}));
  EXPECT_EQ(b, (BodyHandle{1, 0}));
  // The freed slots form a stack: 0 goes in, then 1, so the next two bodies get slot 1 and then
  // slot 0. Removing the first body twice fails the second time, because its handle no longer
  // names a live body.
  EXPECT_TRUE(w.remove_body(a));
  EXPECT_TRUE(w.remove_body(b));
  EXPECT_FALSE(w.remove_body(a));
  // The last removed slot comes back first, one generation on.
  BodyHandle d = w.add_body(desc(sphere(0.5f), {}, BodyKind::Dynamic));
  BodyHandle e = w.add_body(desc(sphere(0.5f), {}, BodyKind::Dynamic));
  EXPECT_EQ(d, (BodyHandle{1, 1}));
  EXPECT_EQ(e, (BodyHandle{0, 1}));

  // Stale handles are refused by every operation.
  EXPECT_EQ(w.body(a), nullptr);
  EXPECT_FALSE(w.body_mass(b).has_value());
  // The stale handle names slot 0, which now belongs to the newest body. A check of the index
  // alone would move that body, so its pose and velocity are compared.
  Vec3 before = w.body(e)->position;
  w.set_transform(a, {9.0f, 9.0f, 9.0f}, Quat::identity());
  w.apply_impulse(a, {1.0f, 0.0f, 0.0f}, {});
  EXPECT_EQ(w.body(e)->position, before);
  EXPECT_EQ(w.body(e)->velocity, (Vec3{}));
  EXPECT_FALSE(w.add_joint(joint_desc(JointKind::Ball, a, c, {})).has_value());
  // A body cannot be joined to itself, even with a live handle.
  EXPECT_FALSE(w.add_joint(joint_desc(JointKind::Ball, c, c, {})).has_value());
  EXPECT_EQ(w.body(BodyHandle{99, 0}), nullptr);

  // Joints follow the same rules.
  auto j1 = w.add_joint(joint_desc(JointKind::Ball, d, c, {}));
  auto j2 = w.add_joint(joint_desc(JointKind::Ball, e, c, {}));
  ASSERT_TRUE(j1 && j2);
  EXPECT_EQ(*j1, (JointHandle{0, 0}));
  w.remove_joint_at(j1->index);
  w.remove_joint_at(j1->index);  // no live joint there: left alone
  EXPECT_EQ(w.joint(*j1), nullptr);
  // Joint slot 0 comes back with generation 1, so the handle of the removed joint stays dead
  // although its slot is in use again.
  auto j3 = w.add_joint(joint_desc(JointKind::Ball, d, c, {}));
  EXPECT_EQ(*j3, (JointHandle{0, 1}));
  // Removing a body removes its joints.
  w.remove_body(e);
  EXPECT_EQ(w.joint(*j2), nullptr);
  EXPECT_NE(w.joint(*j3), nullptr);
}

// The bodies share one position, since the answer depends on kind, trigger flag, filter and
// joints, not on where the bodies are.
TEST(World, CanCollideTruthTable) {
  PhysicsWorld w;
  auto add = [&](BodyKind kind, bool trigger, std::uint32_t layer = 1, std::uint32_t mask = 0xFFFFFFFFu) {
    BodyDesc d = desc(sphere(0.5f), {}, kind);
    d.trigger = trigger;
    d.layer = layer;
    d.mask = mask;
    return w.add_body(d).index;
  };
  std::uint32_t s = add(BodyKind::Static, false);
  std::uint32_t st = add(BodyKind::Static, true);
  std::uint32_t k1 = add(BodyKind::Kinematic, false);
  std::uint32_t k2 = add(BodyKind::Kinematic, false);
  std::uint32_t kt = add(BodyKind::Kinematic, true);
  std::uint32_t d1 = add(BodyKind::Dynamic, false);
  std::uint32_t d2 = add(BodyKind::Dynamic, false);
  // This body is on layer 1 and accepts only layer 2; the next one is the mirror image, so these
  // two accept each other. Against a plain body on layer 1 the first fails, because both sides
  // must accept.
  std::uint32_t d3 = add(BodyKind::Dynamic, false, 1, 2);
  std::uint32_t d4 = add(BodyKind::Dynamic, false, 2, 1);
  JointDesc j = joint_desc(JointKind::Ball, {d1, 0}, {d2, 0}, {});
  ASSERT_TRUE(w.add_joint(j).has_value());
  struct Row {
    std::uint32_t i, j;
    bool expect;
  };
  // Two static bodies never pair, even if one is a trigger. Two kinematic ones, or a static and a
  // kinematic one, pair only when a trigger is among them. The pairs given in both orders check
  // that the order of the arguments does not matter.
  const Row rows[] = {
      {s, st, false},  {k1, k2, false}, {k1, kt, true},  {s, kt, true},  {s, d1, true},   {d1, s, true},
      {d1, d2, false}, {d2, d1, false}, {d1, d3, false}, {d3, d4, true}, {k1, d3, false}, {s, k1, false},
  };
  for (const Row& r : rows) EXPECT_EQ(w.can_collide(r.i, r.j), r.expect) << r.i << " " << r.j;
  // Exclusion belongs to the joint, not to the pair: a second joint that allows collisions does
  // not lift the first one's exclusion. Only when joint 0 goes does the pair collide again, and
  // the list of exclusions must then be empty.
  j.collide_connected = true;
  ASSERT_TRUE(w.add_joint(j).has_value());
  EXPECT_FALSE(w.can_collide(d1, d2));  // the first joint still excludes the pair
  w.remove_joint_at(0);
  EXPECT_TRUE(w.can_collide(d1, d2));
  EXPECT_TRUE(w.joint_exclusions.empty());
}

// The body starts at rest, so its spin after the impulse is just the inverse inertia applied to
// the torque, and its velocity is the impulse divided by the mass of 3.
TEST(World, ImpulseOnARotatedBoxMatchesTheMatrixForm) {
  PhysicsWorld w;
  BodyDesc d = desc(box({0.5f, 1.0f, 2.0f}), {1.0f, 2.0f, 3.0f}, BodyKind::Dynamic);
  d.mass = 3.0f;
  Quat q = Quat{0.3f, -0.5f, 0.2f, 0.8f}.normalize();
  d.rotation = q;
  BodyHandle h = w.add_body(d);
  Vec3 j{2.0f, -1.0f, 0.5f};
  Vec3 point{1.5f, 2.5f, 2.0f};
  w.apply_impulse(h, j, point);
  const Body* b = w.body(h);
  // Reference in double: R diag(1/I) R^T (r x J).
  double hx = 0.5, hy = 1.0, hz = 2.0, m = 3.0;
  // The inverse of m / 3 times the sum of two squared half extents: about 0.2, 0.235 and 0.8. The
  // three differ, so a mixed-up axis or a missing rotation shows in the result.
  double inv[3] = {3.0 / (m * (hy * hy + hz * hz)), 3.0 / (m * (hx * hx + hz * hz)),
                   3.0 / (m * (hx * hx + hy * hy))};
  double x = b->rotation.x, y = b->rotation.y, z = b->rotation.z, s = b->rotation.w;
  double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * s), 2 * (x * z + y * s)},
                    {2 * (x * y + z * s), 1 - 2 * (x * x + z * z), 2 * (y * z - x * s)},
                    {2 * (x * z - y * s), 2 * (y * z + x * s), 1 - 2 * (x * x + y * y)}};
  // The point minus the centre: (1.5, 2.5, 2) - (1, 2, 3). Crossed with the impulse it gives the
  // torque (-0.75, -2.25, -1.5).
  double arm[3] = {0.5, 0.5, -1.0};
  double t[3] = {arm[1] * j.z - arm[2] * j.y, arm[2] * j.x - arm[0] * j.z, arm[0] * j.y - arm[1] * j.x};
  double local[3];
  // The indices are swapped, r[0][i] rather than r[i][0], which applies the transpose and takes
  // the torque into the body's own axes, where the inertia is diagonal. The loop below uses the
  // plain matrix to turn the result back.
  for (int i = 0; i < 3; ++i) local[i] = inv[i] * (r[0][i] * t[0] + r[1][i] * t[1] + r[2][i] * t[2]);
  double world[3];
  for (int i = 0; i < 3; ++i) world[i] = r[i][0] * local[0] + r[i][1] * local[1] + r[i][2] * local[2];
  EXPECT_NEAR(b->angular_velocity.x, world[0], 1e-5);
  EXPECT_NEAR(b->angular_velocity.y, world[1], 1e-5);
  EXPECT_NEAR(b->angular_velocity.z, world[2], 1e-5);
  EXPECT_FLOAT_EQ(b->velocity.x, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(b->velocity.y, -1.0f / 3.0f);
  // Static and kinematic bodies ignore impulses.
  BodyHandle k = w.add_body(desc(sphere(1.0f), {}, BodyKind::Kinematic));
  w.apply_impulse(k, j, point);
  EXPECT_EQ(w.body(k)->velocity, (Vec3{}));
}

TEST(World, KinematicTargets) {
  PhysicsWorld w;
  BodyHandle k = w.add_body(desc(box({1.0f, 1.0f, 1.0f}), {1.0f, 0.0f, 0.0f}, BodyKind::Kinematic));
  Quat quarter = Quat::from_axis_angle({0.0f, 1.0f, 0.0f}, 1.5707964f);
  // The velocity is the way to go over the time: (1, 1, 0) / 0.5 gives 2 on x and y, and a quarter
  // turn in half a second gives pi rad/s.
  w.set_kinematic_target(k, {2.0f, 1.0f, 0.0f}, quarter, 0.5f);
  const Body* b = w.body(k);
  EXPECT_FLOAT_EQ(b->velocity.x, 2.0f);
  EXPECT_FLOAT_EQ(b->velocity.y, 2.0f);
  EXPECT_NEAR(b->angular_velocity.y, 3.1415927f, 1e-5f);
  EXPECT_NEAR(b->angular_velocity.x, 0.0f, 1e-6f);
  EXPECT_EQ(b->position, (Vec3{1.0f, 0.0f, 0.0f}));  // not moved until the step
  // The step carries it there.
  w.config.substeps = 1;
  w.step(0.5f);
  EXPECT_NEAR(b->position.x, 2.0f, 1e-5f);
  EXPECT_NEAR(b->position.y, 1.0f, 1e-5f);
  EXPECT_NEAR(std::fabs(b->rotation.dot(quarter)), 1.0f, 2e-2f);
  // Shortest arc: a target rotation given with negative w turns the short way.
  BodyHandle k2 = w.add_body(desc(box({1.0f, 1.0f, 1.0f}), {}, BodyKind::Kinematic));
  b = nullptr;  // the body list may have moved
  // The negated quaternion is the same orientation, so the speed must match the first case. Taken
  // literally it would mean three quarters of a turn the other way, about -9.42 rad/s.
  w.set_kinematic_target(k2, {}, -quarter, 0.5f);
  EXPECT_NEAR(w.body(k2)->angular_velocity.y, 3.1415927f, 1e-5f);
  // Only kinematic bodies, only dt above 0.
  BodyHandle d = w.add_body(desc(sphere(1.0f), {}, BodyKind::Dynamic));
  w.set_kinematic_target(d, {5.0f, 0.0f, 0.0f}, Quat::identity(), 0.5f);
  EXPECT_EQ(w.body(d)->velocity, (Vec3{}));
  // With a time of 0 the velocity is kept as it was, neither cleared nor divided by zero.
  Vec3 kept = w.body(k)->velocity;
  w.set_kinematic_target(k, {9.0f, 0.0f, 0.0f}, Quat::identity(), 0.0f);
  EXPECT_EQ(w.body(k)->velocity, kept);
}

// FNV-1a: the byte is mixed in before the multiplication, and the product wraps at 64 bits. The
// running hash is passed by reference, so several blocks can be chained.
void fnv(std::uint64_t& h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
}

TEST(World, StateHashIsFnvOverLiveBodies) {
  PhysicsWorld w;
  // With no bodies nothing is mixed in, so the result is the starting value of FNV itself.
  EXPECT_EQ(w.state_hash(), 0xcbf29ce484222325ull);
  BodyDesc a = desc(sphere(0.5f), {1.0f, 2.0f, 3.0f}, BodyKind::Dynamic);
  a.velocity = {0.25f, -0.5f, 4.0f};
  a.angular_velocity = {-1.0f, 0.125f, 8.0f};
  BodyHandle ha = w.add_body(a);
  BodyDesc b = desc(box({1.0f, 1.0f, 1.0f}), {-7.0f, 0.5f, 0.0f}, BodyKind::Static);
  b.rotation = {0.0f, 0.6f, 0.0f, 0.8f};
  w.add_body(b);
  // Hand-built little-endian bytes, independent of the world's writer.
  std::vector<unsigned char> bytes;
  // Lowest byte first on any machine: 0x01020304 becomes 04 03 02 01.
  auto put32 = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>(v >> (8 * k)));
  };
  // Takes the exact bits of the float, so values that compare equal but differ in bits, such as 0
  // and -0, hash differently.
  auto putf = [&](float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(v);
  };
  // The slot number and 13 floats make 56 bytes, so two bodies make 112. The order of the fields
  // is part of the hash, and a change in the world's order has to be repeated here.
  auto body_bytes = [&](std::uint32_t slot, const Body& x) {
    put32(slot);
    for (float f : {x.position.x, x.position.y, x.position.z, x.velocity.x, x.velocity.y, x.velocity.z,
                    x.angular_velocity.x, x.angular_velocity.y, x.angular_velocity.z, x.rotation.x,
                    x.rotation.y, x.rotation.z, x.rotation.w}) {
      putf(f);
    }
  };
  body_bytes(0, w.bodies[0]);
  body_bytes(1, w.bodies[1]);
  EXPECT_EQ(bytes.size(), 112u);
  std::uint64_t h = 0xcbf29ce484222325ull;
  fnv(h, bytes.data(), bytes.size());
  EXPECT_EQ(w.state_hash(), h);
  // Removing a body changes it; generations do not enter.
  w.remove_body(ha);
  EXPECT_NE(w.state_hash(), h);
  // The body returns to slot 0 with generation 1 and the same values, so the hash must be the old
  // one again.
  BodyHandle again = w.add_body(a);
  EXPECT_EQ(again.generation, 1u);
  EXPECT_EQ(w.state_hash(), h);
}

TEST(World, WakeAtWakesTheWholeIslandAndFreesItsSlot) {
  PhysicsWorld w;
  w.config.gravity = {};
  BodyHandle b[3];
  for (int i = 0; i < 3; ++i) {
    // The spheres are 1 apart with a radius of 0.2, so they do not touch; only the joints make
    // them one island. Without gravity they stay at rest.
    b[i] = w.add_body(desc(sphere(0.2f), {static_cast<float>(i), 5.0f, 0.0f}, BodyKind::Dynamic));
  }
  JointDesc j = joint_desc(JointKind::Distance, b[0], b[1], {0.0f, 5.0f, 0.0f});
  j.other_anchor = {1.0f, 5.0f, 0.0f};
  ASSERT_TRUE(w.add_joint(j));
  j = joint_desc(JointKind::Distance, b[1], b[2], {1.0f, 5.0f, 0.0f});
  j.other_anchor = {2.0f, 5.0f, 0.0f};
  ASSERT_TRUE(w.add_joint(j));
  // Two thirds of a second at rest, which is enough here for the whole chain to fall asleep.
  for (int s = 0; s < 40; ++s) w.step(1.0f / 60.0f);
  ASSERT_EQ(w.islands.size(), 1u);
  EXPECT_EQ(w.islands[0], (std::vector<std::uint32_t>{0, 1, 2}));
  for (auto h : b) EXPECT_FALSE(w.body(h)->awake);
  EXPECT_EQ(w.stats.awake, 0u);
  // Slot 2 is the end of the chain and not joined to slot 0 directly, so waking both shows that
  // the island is woken, not just the neighbours. The island's entry stays in the list, empty, and
  // its index becomes free.
  w.wake_at(2);
  for (auto h : b) {
    EXPECT_TRUE(w.body(h)->awake);
    EXPECT_EQ(w.body(h)->island, no_island);
  }
  EXPECT_TRUE(w.islands[0].empty());
  EXPECT_EQ(w.free_islands, (std::vector<std::uint32_t>{0}));
  // The next island to fall asleep takes the freed slot.
  for (int s = 0; s < 40; ++s) w.step(1.0f / 60.0f);
  EXPECT_EQ(w.islands.size(), 1u);
  EXPECT_TRUE(w.free_islands.empty());
  // A body that may not sleep keeps everything joined to it awake.
  BodyDesc awake = desc(sphere(0.2f), {3.0f, 5.0f, 0.0f}, BodyKind::Dynamic);
  // The new sphere is joined only to the last one of the chain, but that makes all four one
  // island. 60 steps are longer than the 40 that were enough before.
  awake.can_sleep = false;
  BodyHandle keep = w.add_body(awake);
  j = joint_desc(JointKind::Distance, b[2], keep, {2.0f, 5.0f, 0.0f});
  j.other_anchor = {3.0f, 5.0f, 0.0f};
  ASSERT_TRUE(w.add_joint(j));
  for (int s = 0; s < 60; ++s) w.step(1.0f / 60.0f);
  for (auto h : b) EXPECT_TRUE(w.body(h)->awake);
}

TEST(WorldQueries, Raycast) {
  PhysicsWorld w;
  // Two spheres in the same place give a tie. In front of them lie a trigger and a box on layer 4,
  // which the first casts must see through.
  BodyHandle near = w.add_body(desc(sphere(1.0f), {0.0f, 0.0f, -5.0f}, BodyKind::Static));
  BodyHandle same = w.add_body(desc(sphere(1.0f), {0.0f, 0.0f, -5.0f}, BodyKind::Dynamic));
  BodyDesc t = desc(box({1.0f, 1.0f, 1.0f}), {0.0f, 0.0f, -2.0f}, BodyKind::Static);
  t.trigger = true;
  w.add_body(t);
  BodyDesc other_layer = desc(box({1.0f, 1.0f, 1.0f}), {0.0f, 0.0f, -2.5f}, BodyKind::Static);
  other_layer.layer = 4;
  w.add_body(other_layer);
  ground(w);

  EXPECT_FALSE(w.raycast({}, {0.0f, 0.0f, 0.0f}, 100.0f, 1, std::nullopt));
  // A long direction is normalised: distances in metres; equal distances go to the lower slot.
  auto hit = w.raycast({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -5.0f}, 100.0f, 1, std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, near);
  EXPECT_FLOAT_EQ(hit->distance, 4.0f);
  EXPECT_EQ(hit->normal, (Vec3{0.0f, 0.0f, 1.0f}));
  EXPECT_FLOAT_EQ(hit->point.z, -4.0f);
  // The layer mask sees the other box; the excluded slot is skipped by index alone.
  hit = w.raycast({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, 100.0f, 5, std::nullopt);
  EXPECT_FLOAT_EQ(hit->distance, 1.5f);
  // Generation 77 does not exist, but the slot is left out all the same, so the second sphere is
  // found at the same place.
  hit = w.raycast({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, 100.0f, 1, BodyHandle{near.index, 77});
  EXPECT_EQ(hit->body, same);
  // The nearest allowed surface is 4 away, beyond the limit of 3.5.
  EXPECT_FALSE(w.raycast({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, 3.5f, 1, std::nullopt));
  // The plane from above hits, from below it does not.
  hit = w.raycast({3.0f, 2.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 100.0f, 1, std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_FLOAT_EQ(hit->distance, 2.0f);
  EXPECT_EQ(hit->normal, (Vec3{0.0f, 1.0f, 0.0f}));
  EXPECT_FALSE(w.raycast({3.0f, -2.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 100.0f, 1, std::nullopt));
  // Starting inside a sphere: distance 0.
  hit = w.raycast({0.0f, 0.0f, -5.0f}, {1.0f, 0.0f, 0.0f}, 100.0f, 1, std::nullopt);
  EXPECT_EQ(hit->distance, 0.0f);
}

TEST(WorldQueries, QueryShape) {
  PhysicsWorld w;
  BodyHandle b = w.add_body(desc(box({1.0f, 1.0f, 1.0f}), {}, BodyKind::Static));
  BodyDesc t = desc(box({5.0f, 5.0f, 5.0f}), {}, BodyKind::Static);
  t.trigger = true;
  w.add_body(t);
  BodyHandle g = ground(w);
  std::vector<ShapeHit> hits;
  // Touching within the margin: a hit with a positive separation.
  w.query_shape(sphere(0.5f), {0.0f, 1.52f, 0.0f}, Quat::identity(), 0.05f, 1, std::nullopt, hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].body, b);
  EXPECT_NEAR(hits[0].separation, 0.02f, 1e-4f);
  EXPECT_NEAR(hits[0].normal.y, 1.0f, 1e-5f);
  EXPECT_NEAR(hits[0].point.y, 1.0f, 1e-4f);
  // Overlapping the box and the plane, excluding the box.
  w.query_shape(sphere(0.5f), {3.0f, 0.3f, 0.0f}, Quat::identity(), 0.0f, 1, b, hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].body, g);
  EXPECT_NEAR(hits[0].separation, -0.2f, 1e-4f);
  // Probes that cannot be queried give nothing.
  w.query_shape(plane(), {}, Quat::identity(), 1.0f, 1, std::nullopt, hits);
  EXPECT_TRUE(hits.empty());
  w.query_shape(Shape{Shape::Hull{HullId{3}}}, {}, Quat::identity(), 1.0f, 1, std::nullopt, hits);
  EXPECT_TRUE(hits.empty());
}

TEST(World, ABodyThatTurnsNonFiniteGoesBackToItsStart) {
  PhysicsWorld w;
  WarningLog log;
  BodyHandle h = w.add_body(desc(sphere(0.5f), {1.0f, 2.0f, 3.0f}, BodyKind::Dynamic));
  // Written straight into the body, past the checks of the public calls, so that the velocity
  // overflows inside the step and the step itself must catch it.
  w.bodies[h.index].force = {std::numeric_limits<float>::infinity(), 0.0f, 0.0f};
  w.step(1.0f / 60.0f);
  const Body* b = w.body(h);
  EXPECT_EQ(b->position, (Vec3{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(b->velocity, (Vec3{}));
  EXPECT_EQ(log.lines.size(), 1u);
  // Falling normally here also shows that the infinite force did not outlast the first step.
  w.step(1.0f / 60.0f);
  EXPECT_LT(b->position.y, 2.0f);  // falls again as usual
}

TEST(WorldQueries, NonFiniteQueriesFindNothing) {
  PhysicsWorld w;
  ground(w);
  w.add_body(desc(box({1.0f, 1.0f, 1.0f}), {0.0f, 1.0f, 0.0f}, BodyKind::Static));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The same ray with finite numbers does hit, so the misses below come from the bad values and
  // not from the scene.
  ASSERT_TRUE(w.raycast({0.0f, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 100.0f, 0xFFFFFFFFu, std::nullopt));
  struct Ray {
    Vec3 origin;
    Vec3 direction;
    float max_distance;
  };
  // Each ray has exactly one bad number, so no check can hide behind another.
  const Ray rays[] = {
      {{nan, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 100.0f}, {{0.0f, inf, 0.0f}, {0.0f, -1.0f, 0.0f}, 100.0f},
      {{0.0f, 5.0f, 0.0f}, {0.0f, nan, 0.0f}, 100.0f},  {{0.0f, 5.0f, 0.0f}, {0.0f, -inf, 0.0f}, 100.0f},
      {{0.0f, 5.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, nan},
  };
  for (const Ray& r : rays) {
    EXPECT_FALSE(w.raycast(r.origin, r.direction, r.max_distance, 0xFFFFFFFFu, std::nullopt).has_value());
  }
  std::vector<ShapeHit> hits;
  // Leaves hits in the list on purpose: the refused queries must empty it, not just return early
  // with the old result.
  w.query_shape(sphere(0.5f), {0.0f, 1.0f, 0.0f}, Quat::identity(), 0.0f, 0xFFFFFFFFu, std::nullopt, hits);
  ASSERT_FALSE(hits.empty());
  const Vec3 positions[] = {{nan, 1.0f, 0.0f}, {0.0f, inf, 0.0f}};
  for (Vec3 p : positions) {
    w.query_shape(sphere(0.5f), p, Quat::identity(), 0.0f, 0xFFFFFFFFu, std::nullopt, hits);
    EXPECT_TRUE(hits.empty());
  }
  w.query_shape(sphere(0.5f), {0.0f, 1.0f, 0.0f}, Quat{nan, 0.0f, 0.0f, 1.0f}, 0.0f, 0xFFFFFFFFu,
                std::nullopt, hits);
  EXPECT_TRUE(hits.empty());
  w.query_shape(sphere(0.5f), {0.0f, 1.0f, 0.0f}, Quat::identity(), nan, 0xFFFFFFFFu, std::nullopt, hits);
  EXPECT_TRUE(hits.empty());
}

// A body too small for its moments to invert in floats spins about none of
// its axes, and a body that does go out of range is reported once.
TEST(World, TinyBodiesHaveFiniteInverseInertiaAndResetsWarnOnce) {
  PhysicsWorld w;
  WarningLog log;
  float x = 0.0f;
  // Mass times radius squared is about 1e-18 at first, which inverts well. At 3e-17 it is about
  // 1e-39, whose inverse is beyond the largest float, and at 1e-20 it underflows to 0. Both must
  // end as a finite inverse, not infinity.
  for (float r : {1e-6f, 3e-17f, 1e-20f}) {
    x += 3.0f;
    BodyDesc d = desc(capsule(r, r), {x, 5.0f, 0.0f}, BodyKind::Dynamic);
    d.mass = 1e-6f;
    BodyHandle h = w.add_body(d);
    const Vec3 inv = w.body(h)->inv_inertia;
    EXPECT_TRUE(std::isfinite(inv.x) && std::isfinite(inv.y) && std::isfinite(inv.z)) << r;
    w.apply_impulse(h, {0.0f, 0.0f, 1e-6f}, {x + r, 5.0f, 0.0f});
    w.step(1.0f / 60.0f);
    const Vec3 spin = w.body(h)->angular_velocity;
    EXPECT_TRUE(std::isfinite(spin.x) && std::isfinite(spin.y) && std::isfinite(spin.z)) << r;
  }
  EXPECT_TRUE(log.lines.empty());

  // A box that keeps going out of range is put back every step but warns
  // once (alone: what is not finite spreads through its contacts).
  PhysicsWorld lone;
  BodyHandle fast = lone.add_body(desc(box({0.5f, 0.5f, 0.5f}), {10.0f, 5.0f, 0.0f}, BodyKind::Dynamic));
  for (int s = 0; s < 5; ++s) {
    // Set again before each step, since the step puts the velocity back to 0. All five resets must
    // work, but only the first may warn; the recorder was still empty before this loop.
    lone.bodies[fast.index].velocity.x = std::numeric_limits<float>::infinity();
    lone.step(1.0f / 60.0f);
    EXPECT_EQ(lone.body(fast)->velocity, (Vec3{}));
  }
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(WorldQueries, BoxesFollowTeleportsStepsAndReusedSlots) {
  PhysicsWorld w;
  w.config.gravity = {};
  BodyHandle a = w.add_body(desc(box({2.0f, 2.0f, 2.0f}), {0.0f, 0.0f, -10.0f}, BodyKind::Dynamic));
  auto ray = [&] { return w.raycast({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, 100.0f, 1, std::nullopt); };
  ASSERT_TRUE(ray());
  EXPECT_FLOAT_EQ(ray()->distance, 8.0f);
  w.set_transform(a, {0.0f, 0.0f, -20.0f}, Quat::identity());
  EXPECT_FLOAT_EQ(ray()->distance, 18.0f);
  // An impulse of 60 times the mass gives 60 m/s, which is one metre in a step of 1/60 s. Applied
  // at the centre it causes no spin, so the face stays square to the ray.
  w.apply_impulse(a, {0.0f, 0.0f, w.body_mass(a).value() * 60.0f}, w.body(a)->position);
  w.step(1.0f / 60.0f);  // one metre toward the origin
  EXPECT_NEAR(ray()->distance, 17.0f, 1e-3f);
  // The same slot and pose with a smaller shape.
  Vec3 at = w.body(a)->position;
  w.remove_body(a);
  // The new body takes the old slot, so a box left over from the previous shape would show as a
  // hit at the wrong distance.
  BodyHandle b = w.add_body(desc(sphere(0.5f), at, BodyKind::Dynamic));
  EXPECT_EQ(b.index, a.index);
  EXPECT_NEAR(ray()->distance, -at.z - 0.5f, 1e-3f);
  std::vector<ShapeHit> hits;
  // The probe's lowest point is 0.8 above the centre: clear of the sphere's 0.5, but well inside
  // the 2 of the removed box.
  w.query_shape(sphere(0.2f), at + Vec3{0.0f, 1.0f, 0.0f}, Quat::identity(), 0.0f, 1, std::nullopt, hits);
  EXPECT_TRUE(hits.empty());  // the old box would have been hit
}

TEST(WorldDeathTest, SlotsBeyondTheBodyListAreProgrammingErrors) {
  PhysicsWorld w;
  w.add_body(desc(sphere(0.5f), {}, BodyKind::Dynamic));
  // Slot 1 is the first one past the end of a list of one. The expected text is matched against
  // what the dying process writes, so the slot and the count in it are checked too.
  EXPECT_DEATH(w.wake_at(1), "wake_at: body slot 1 of 1");
  EXPECT_DEATH(w.can_collide(0, 3), "can_collide: body slots 0 and 3 of 1");
}

// The world's ray cast against the plain form of its rules (an exact slab
// test before each shape, nearest hit, lower slot on ties) over random rays
// through a crowd of rotated shapes, rays grazing box faces included.
TEST(WorldQueries, RaycastMatchesThePlainScan) {
  PhysicsWorld w;
  ostrel_physics::testing::Lcg rng;
  for (int i = 0; i < 300; ++i) {
    Vec3 p{rng.next() * 20.0f - 10.0f, rng.next() * 20.0f - 10.0f, rng.next() * 20.0f - 10.0f};
    Shape shape = i % 3 == 0   ? sphere(0.2f + rng.next())
                  : i % 3 == 1 ? box({0.3f + rng.next(), 0.5f, 0.2f})
                               : capsule(0.3f, 0.5f);
    BodyDesc d = desc(shape, p, i % 2 == 0 ? BodyKind::Static : BodyKind::Dynamic);
    d.rotation = Quat{rng.next() - 0.5f, rng.next() - 0.5f, rng.next() - 0.5f, rng.next()};
    w.add_body(d);
  }
  ground(w);
  // The reference scans the slots in ascending order and accepts a hit only when it is strictly
  // nearer, which leaves ties with the lower slot. The limit shrinks to the best distance so far.
  auto plain = [&](Vec3 origin, Vec3 direction, float max_distance) {
    float len = ostrel_math::length(direction);
    Vec3 d = direction / len;
    float limit = max_distance;
    std::optional<RayHit> best;
    for (std::uint32_t i = 0; i < w.bodies.size(); ++i) {
      const Body& b = w.bodies[i];
      // A plane has no finite box, so it skips the slab test and goes straight to its shape's ray
      // cast.
      if (b.shape.kind() != ShapeKind::Plane) {
        Aabb box = b.shape.world_aabb(b.position, b.rotation, w.shapes);
        // The entry starts at 0, so a box wholly behind the origin ends with its exit below its
        // entry and is dropped.
        float entry = 0.0f, exit = limit;
        bool miss = false;
        const float o[3] = {origin.x, origin.y, origin.z}, dd[3] = {d.x, d.y, d.z};
        const float lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
        for (int k = 0; k < 3 && !miss; ++k) {
          // A ray parallel to a slab never crosses it, so it is inside for its whole length or not
          // at all. Dividing instead would give 0 / 0, a NaN, when the origin lies exactly on a
          // face; here the faces count as inside.
          if (dd[k] == 0.0f) {
            miss = o[k] < lo[k] || o[k] > hi[k];
            continue;
          }
          float t1 = (lo[k] - o[k]) / dd[k], t2 = (hi[k] - o[k]) / dd[k];
          // The two crossings come in either order, depending on the sign of the direction. With a
          // slab from 2 to 4, origin 0 and direction 0.5 they are 4 and 8, and the ray is inside
          // all slabs only between the latest entry and the earliest exit.
          entry = std::max(entry, std::min(t1, t2));
          exit = std::min(exit, std::max(t1, t2));
        }
        // Strictly greater, so a ray that only grazes an edge, with entry equal to exit, still
        // reaches the shape.
        if (miss || entry > exit) continue;
      }
      auto hit = b.shape.raycast(b.position, b.rotation, origin, d, limit, w.shapes);
      if (hit && (!best || hit->t < best->distance)) {
        best = RayHit{{i, b.generation}, b.user_data, origin + hit->t * d, hit->normal, hit->t};
        limit = hit->t;
      }
    }
    return best;
  };
  int hits = 0;
  for (int r = 0; r < 3000; ++r) {
    Vec3 o{rng.next() * 30.0f - 15.0f, rng.next() * 30.0f - 15.0f, rng.next() * 30.0f - 15.0f};
    Vec3 dir{rng.next() - 0.5f, rng.next() - 0.5f, rng.next() - 0.5f};
    // The special directions override one another in this order: ray 35 counts as nearly
    // axis-aligned, and a multiple of 11 is a grazing ray whatever else it is.
    if (r % 5 == 0) dir = {0.0f, -1.0f, 0.0f};               // axis-aligned
    if (r % 7 == 0) dir = {1.0f, 0.0f, 1e-7f * rng.next()};  // nearly along an axis
    if (r % 11 == 0) {
      // Grazing a box face exactly.
      const Body& b = w.bodies[static_cast<std::size_t>(r % 300)];
      Aabb box = b.shape.world_aabb(b.position, b.rotation, w.shapes);
      // Starts 5 below the box and runs up exactly along one of its vertical edges, so x and z
      // both take the parallel branch with the origin on a face.
      o = {box.max.x, box.min.y - 5.0f, box.min.z};
      dir = {0.0f, 1.0f, 0.0f};
    }
    auto got = w.raycast(o, dir, 40.0f, 0xFFFFFFFFu, std::nullopt);
    auto want = plain(o, dir, 40.0f);
    ASSERT_EQ(got.has_value(), want.has_value()) << "ray " << r;
    if (!got) continue;
    ++hits;
    EXPECT_EQ(got->body, want->body) << "ray " << r;
    // Compared bit for bit: the world may skip shapes in its own way, but has to reach the winning
    // one with the same arithmetic.
    EXPECT_EQ(got->distance, want->distance) << "ray " << r;
    EXPECT_EQ(got->normal, want->normal) << "ray " << r;
  }
  // Guards against a scene in which both sides agree merely because nearly all rays miss.
  EXPECT_GT(hits, 500);
}

}  // namespace
}  // namespace ostrel_physics
