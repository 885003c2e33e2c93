/*
 * Runs joints in small worlds and compares the outcome with worked physics: a pendulum's period, a
 * torque-limited spin, a weld's breaking load. The lane tests at the end leave the world's step
 * aside and call the joint functions directly on the bodies from lane_world. One of them runs
 * plain lists and JointLanes over copies of the same state and demands equal bits; the other looks
 * at how joints are grouped. Lanes need their calls in order: schedule first, prepare after the
 * poses move, store before the impulses are read from the joints.
 */
#include "ostrel_physics/joint.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

using namespace ostrel_physics::testing;
using ostrel_math::length;

constexpr float kDt = 1.0f / 60.0f;

TEST(Joint, AxisFallsBackToUp) {
  PhysicsWorld w;
  BodyHandle a = w.add_body(desc(sphere(0.1f), {}, BodyKind::Static));
  BodyHandle b = w.add_body(desc(sphere(0.1f), {1.0f, 0.0f, 0.0f}, BodyKind::Dynamic));
  JointDesc j = joint_desc(JointKind::Hinge, a, b, {0.5f, 0.0f, 0.0f});
  // A zero axis has no direction to normalise, so the joint must fall back to +y, and the view
  // must report that same axis.
  j.axis = {0.0f, 0.0f, 0.0f};
  auto h = w.add_joint(j);
  ASSERT_TRUE(h);
  EXPECT_EQ(w.joint(*h)->local_axis_a, (Vec3{0.0f, 1.0f, 0.0f}));
  JointView v = w.joint(*h)->view(w.bodies);
  EXPECT_EQ(v.axis, (Vec3{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(v.angle, 0.0f);
  EXPECT_EQ(v.anchor, (Vec3{0.5f, 0.0f, 0.0f}));
}

// Time between the first and the third crossing of x = 0 going the same way.
TEST(Joint, PendulumPeriodAndOnlyTheDynamicBodyMoves) {
  PhysicsWorld w;
  BodyHandle anchor = w.add_body(desc(sphere(0.01f), {0.0f, 5.0f, 0.0f}, BodyKind::Static));
  const float len = 1.0f;
  const float angle = 0.1f;
  // Starts 0.1 rad off the vertical at exactly the rod's length, so the joint has no error to
  // correct at the start. The small angle keeps the small-swing formula valid.
  Vec3 start{len * std::sin(angle), 5.0f - len * std::cos(angle), 0.0f};
  BodyHandle bob = w.add_body(desc(sphere(0.02f), start, BodyKind::Dynamic));
  ASSERT_TRUE(w.add_joint(joint_desc(JointKind::Ball, anchor, bob, {0.0f, 5.0f, 0.0f})));
  float prev = start.x;
  std::vector<float> crossings;
  // Ten seconds at most; with a period near 2 s the third crossing comes at about 2.5 s.
  for (int s = 0; s < 600 && crossings.size() < 3; ++s) {
    w.step(kDt);
    float x = w.body(bob)->position.x;
    if ((prev > 0.0f) != (x > 0.0f)) {
      // Places the crossing between two steps by a straight line: from 0.02 to -0.03 it is f = 0.4
      // of the way. prev belongs to time s * kDt, so s + f is the time in steps.
      float f = prev / (prev - x);
      crossings.push_back((static_cast<float>(s) + f) * kDt);
    }
    prev = x;
  }
  ASSERT_EQ(crossings.size(), 3u);
  // Neighbouring crossings go opposite ways and are half a swing apart, so the first and third
  // span one full period.
  float period = crossings[2] - crossings[0];
  float expect = 2.0f * 3.1415927f * std::sqrt(len / 9.81f);
  EXPECT_NEAR(period, expect, expect * 0.02f);
  // Exact equality, because a static body must not receive even a rounding-sized push.
  EXPECT_EQ(w.body(anchor)->position, (Vec3{0.0f, 5.0f, 0.0f}));
  EXPECT_EQ(w.body(anchor)->velocity, (Vec3{}));
  EXPECT_NEAR(length(w.body(bob)->position - Vec3{0.0f, 5.0f, 0.0f}), len, 0.01f);
}

TEST(Joint, HangingChainStretchesLittle) {
  PhysicsWorld w;
  const int links = 10;
  const float spacing = 0.5f;
  BodyHandle prev = w.add_body(desc(sphere(0.05f), {0.0f, 10.0f, 0.0f}, BodyKind::Static));
  std::vector<BodyHandle> bodies;
  for (int i = 1; i <= links; ++i) {
    Vec3 p{0.0f, 10.0f - static_cast<float>(i) * spacing, 0.0f};
    BodyDesc d = desc(sphere(0.1f), p, BodyKind::Dynamic);
    d.mass = 1.0f;
    BodyHandle h = w.add_body(d);
    // The joint sits halfway between the two bodies, so each link hangs on a lever arm of 0.25 on
    // either side.
    Vec3 mid{0.0f, 10.0f - (static_cast<float>(i) - 0.5f) * spacing, 0.0f};
    ASSERT_TRUE(w.add_joint(joint_desc(JointKind::Ball, prev, h, mid)));
    bodies.push_back(h);
    prev = h;
  }
  for (int s = 0; s < 300; ++s) w.step(kDt);
  // Each joint's two anchors stay together; the chain hangs nearly straight down.
  float worst = 0.0f;
  for (const JointConstraint& j : w.joints) {
    JointView v = j.view(w.bodies);
    worst = std::max(worst, length(v.other_anchor - v.anchor));
  }
  EXPECT_LT(worst, 0.01f);
  float drop = 10.0f - w.body(bodies.back())->position.y;
  // The chain is built 5 m long, so the end must hang between 4.995 and 5.05 m down after 5 s.
  EXPECT_GT(drop, links * spacing * 0.999f);
  EXPECT_LT(drop, links * spacing * 1.01f);
}

TEST(Joint, HingeMotorReachesItsSpeed) {
  PhysicsWorld w;
  w.config.gravity = {};
  BodyHandle a = w.add_body(desc(sphere(0.1f), {}, BodyKind::Static));
  BodyDesc d = desc(box({0.5f, 0.1f, 0.1f}), {0.5f, 0.0f, 0.0f}, BodyKind::Dynamic);
  d.mass = 2.0f;
  BodyHandle b = w.add_body(d);
  JointDesc j = joint_desc(JointKind::Hinge, a, b, {});
  // The torque is ample: the box has a moment of about 0.67 around the hinge, so 100 N m gets it
  // to 2 rad/s almost at once and the speed target is what decides.
  j.motor_speed = 2.0f;
  j.max_motor_torque = 100.0f;
  auto h = w.add_joint(j);
  ASSERT_TRUE(h);
  for (int s = 0; s < 60; ++s) w.step(kDt);
  Vec3 wv = w.body(b)->angular_velocity;
  EXPECT_NEAR(wv.y, 2.0f, 0.02f);
  EXPECT_NEAR(wv.x, 0.0f, 1e-3f);
  EXPECT_NEAR(wv.z, 0.0f, 1e-3f);
  // The hinge point stays put while it turns.
  JointView v = w.joint(*h)->view(w.bodies);
  EXPECT_LT(length(v.other_anchor - v.anchor), 1e-3f);
  // A weak motor turns slower: torque-limited.
  PhysicsWorld w2;
  w2.config.gravity = {};
  a = w2.add_body(desc(sphere(0.1f), {}, BodyKind::Static));
  // With the centre on the hinge the moment has no term for the offset, which gives the short
  // formula below.
  d.position = {};  // turning about its own centre
  b = w2.add_body(d);
  // The description still names bodies of the first world, so both handles must be replaced before
  // it is used in the second.
  j.body = a;
  j.other = b;
  j.max_motor_torque = 0.05f;
  ASSERT_TRUE(w2.add_joint(j));
  for (int s = 0; s < 60; ++s) w2.step(kDt);
  // 0.05 N m on a moment of 2/3 (0.25 + 0.01) for 1 s.
  EXPECT_NEAR(w2.body(b)->angular_velocity.y, 0.05f / (2.0f / 3.0f * 0.26f), 0.02f);
}

TEST(Joint, HingeLimitsHoldTheAngle) {
  PhysicsWorld w;
  w.config.gravity = {};
  BodyHandle a = w.add_body(desc(sphere(0.1f), {}, BodyKind::Static));
  BodyHandle b = w.add_body(desc(box({0.5f, 0.1f, 0.1f}), {0.5f, 0.0f, 0.0f}, BodyKind::Dynamic));
  JointDesc j = joint_desc(JointKind::Hinge, a, b, {});
  // At 3 rad/s the upper limit is reached in about a sixth of a second. For the rest of the 2 s
  // the motor keeps pushing, and the limit has to hold against it.
  j.motor_speed = 3.0f;
  j.max_motor_torque = 50.0f;
  j.limited = true;
  j.lower = -0.5f;
  j.upper = 0.5f;
  auto h = w.add_joint(j);
  for (int s = 0; s < 120; ++s) w.step(kDt);
  EXPECT_NEAR(w.joint(*h)->view(w.bodies).angle, 0.5f, 0.02f);
}

TEST(Joint, WeldBreaksAtItsWeight) {
  const float mass = 4.0f;
  const float weight = mass * 9.81f;
  // The box weighs 39.24 N; the weld may carry 35.3 N in the first run and 43.2 N in the second,
  // so only the first may break.
  for (float factor : {0.9f, 1.1f}) {
    PhysicsWorld w;
    BodyHandle a = w.add_body(desc(sphere(0.1f), {0.0f, 3.0f, 0.0f}, BodyKind::Static));
    BodyDesc d = desc(box({0.2f, 0.2f, 0.2f}), {0.0f, 2.0f, 0.0f}, BodyKind::Dynamic);
    d.mass = mass;
    d.user_data = 42;
    BodyHandle b = w.add_body(d);
    JointDesc j = joint_desc(JointKind::Fixed, a, b, {0.0f, 2.0f, 0.0f});
    j.break_force = weight * factor;
    auto h = w.add_joint(j);
    ASSERT_TRUE(h);
    int broke = 0;
    for (int s = 0; s < 120; ++s) {
      w.step(kDt);
      // Events are looked at after every step and counted across all of them, so a joint that
      // reported its break twice would fail.
      for (const PhysicsEvent& e : w.events) {
        if (e.kind != PhysicsEventKind::JointBroke) continue;
        ++broke;
        EXPECT_EQ(e.body_b, b);
        EXPECT_EQ(e.user_data_b, 42u);
        EXPECT_NEAR(e.point.y, 2.0f, 0.01f);
      }
      if (factor > 1.0f) {
        // A joint that broke by mistake leaves a null pointer, so this assertion has to come
        // before last_force is read.
        ASSERT_NE(w.joint(*h), nullptr);
        EXPECT_NEAR(w.joint(*h)->last_force, weight, weight * 0.05f);
      }
    }
    if (factor < 1.0f) {
      EXPECT_EQ(broke, 1);
      EXPECT_EQ(w.joint(*h), nullptr);
      EXPECT_TRUE(w.body(b)->awake);
      // Nearly 2 s of free fall from y = 2 is some 19 m, so being below 0 leaves no doubt that the
      // weld let go.
      EXPECT_LT(w.body(b)->position.y, 0.0f);  // fell away
    } else {
      EXPECT_EQ(broke, 0);
      EXPECT_NEAR(w.body(b)->position.y, 2.0f, 0.01f);
    }
  }
}

TEST(Joint, DistanceRodAndRange) {
  PhysicsWorld w;
  w.config.gravity = {};
  BodyHandle a = w.add_body(desc(sphere(0.1f), {}, BodyKind::Static));
  BodyDesc d = desc(sphere(0.1f), {2.0f, 0.0f, 0.0f}, BodyKind::Dynamic);
  // The velocity is at right angles to the rod, so the body would fly off along a straight line if
  // the rod did not hold it on a circle.
  d.velocity = {0.0f, 3.0f, 0.0f};
  BodyHandle b = w.add_body(d);
  JointDesc rod = joint_desc(JointKind::Distance, a, b, {});
  rod.other_anchor = {2.0f, 0.0f, 0.0f};
  rod.length = 0.0f;  // the distance at creation
  auto h = w.add_joint(rod);
  // A length of 0 is replaced by the distance between the two anchors, here from the origin to x =
  // 2.
  EXPECT_FLOAT_EQ(w.joint(*h)->length, 2.0f);
  for (int s = 0; s < 120; ++s) w.step(kDt);
  EXPECT_NEAR(length(w.body(b)->position), 2.0f, 0.01f);

  // A range with no spring: free inside, held at the ends.
  PhysicsWorld r;
  r.config.gravity = {};
  a = r.add_body(desc(sphere(0.1f), {}, BodyKind::Static));
  // Now the velocity points along the joint, straight at the upper end of the range.
  d.velocity = {1.0f, 0.0f, 0.0f};
  b = r.add_body(d);
  JointDesc range = rod;
  range.body = a;
  range.other = b;
  range.limited = true;
  range.lower = 1.0f;
  range.upper = 3.0f;
  ASSERT_TRUE(r.add_joint(range));
  for (int s = 0; s < 30; ++s) r.step(kDt);
  EXPECT_NEAR(r.body(b)->position.x, 2.5f, 0.01f);  // moved freely for 0.5 s
  EXPECT_NEAR(r.body(b)->velocity.x, 1.0f, 1e-4f);
  // Two more seconds at 1 m/s would carry the body to 4.5; the upper limit stops it at 3.
  for (int s = 0; s < 120; ++s) r.step(kDt);
  EXPECT_NEAR(r.body(b)->position.x, 3.0f, 0.02f);
}

// Lanes against the list functions: the same bodies and joints stepped
// through the substeps' passes both ways must give the same bits.
struct LaneJoint {
  // The cases below fill these fields by position, so their order matters. a and b are indices
  // into the bodies of lane_world, and the defaults leave a joint without limit, motor or spring.
  JointKind kind = JointKind::Ball;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  bool limited = false;
  float lower = 0.0f;
  float upper = 0.0f;
  float motor_torque = 0.0f;
  float spring_hertz = 0.0f;
};

struct LaneCase {
  const char* name;
  std::vector<LaneJoint> joints;
  // The default is larger than any joint count here, so the bounds test in lane_world skips the
  // removal.
  std::uint32_t removed = 0xFFFFFFFFu;  // a joint taken out before the step
};

// 0 static, 1 kinematic, 2 asleep, 3 heavy beyond the mass limits, the rest
// dynamic with turned inertia and their own velocities.
constexpr std::uint32_t kLaneBodies = 20;

// Builds the same world for the same case each time, as the generator starts from its default
// state. Bodies are added in index order, so handles[i] and w.bodies[i] mean the same body.
PhysicsWorld lane_world(const LaneCase& c) {
  PhysicsWorld w;
  w.config.gravity = {};
  Lcg rng;
  std::vector<BodyHandle> handles;
  for (std::uint32_t i = 0; i < kLaneBodies; ++i) {
    const BodyKind kind = i == 0 ? BodyKind::Static : i == 1 ? BodyKind::Kinematic : BodyKind::Dynamic;
    const Vec3 p{static_cast<float>(i % 5) * 0.7f, static_cast<float>(i / 5) * 0.6f, 0.2f * rng.next()};
    const Shape shape = i % 3 == 0   ? box({0.3f, 0.1f + 0.1f * rng.next(), 0.2f})
                        : i % 3 == 1 ? capsule(0.1f, 0.2f + 0.1f * rng.next())
                                     : sphere(0.15f);
    BodyDesc d = desc(shape, p, kind);
    d.rotation =
        Quat::from_axis_angle(ostrel_math::normalize(Vec3{rng.next(), 1.0f, rng.next()}), rng.next());
    d.velocity = {rng.next() - 0.5f, rng.next() - 0.5f, rng.next() - 0.5f};
    d.angular_velocity = {3.0f * rng.next() - 1.5f, 3.0f * rng.next() - 1.5f, 3.0f * rng.next() - 1.5f};
    if (i == 3) d.mass = 1e20f;
    handles.push_back(w.add_body(d));
  }
  for (const LaneJoint& lj : c.joints) {
    const Vec3 pa = w.bodies[lj.a].position;
    const Vec3 pb = w.bodies[lj.b].position;
    JointDesc d = joint_desc(lj.kind, handles[lj.a], handles[lj.b], (pa + pb) / 2.0f);
    // Pulls the two anchors slightly apart, so that the solver has a position error to work on
    // from the first pass.
    d.other_anchor = d.anchor + Vec3{0.01f, -0.02f, 0.015f};
    // The fixed 0.3 keeps the axis from being zero whatever the two positions are.
    d.axis = ostrel_math::normalize(Vec3{pb.y - pa.y + 0.1f, 0.3f, pa.x - pb.x});
    d.limited = lj.limited;
    d.lower = lj.lower;
    d.upper = lj.upper;
    d.motor_speed = 1.5f;
    d.max_motor_torque = lj.motor_torque;
    d.spring_hertz = lj.spring_hertz;
    d.damping_ratio = 0.7f;
    EXPECT_TRUE(w.add_joint(d)) << c.name;
  }
  if (c.removed < w.joints.size()) w.remove_joint_at(c.removed);
  w.bodies[2].awake = false;  // after the joints, which wake their bodies
  // Impulses carried in from a last step, for the warm start.
  for (std::size_t k = 0; k < w.joints.size(); ++k) {
    JointConstraint& j = w.joints[k];
    // Scales the impulses with the joint's place in the list, so that joints swapped between lanes
    // cannot give matching results by chance.
    const float f = 0.01f * static_cast<float>(k + 1);
    j.linear_impulse = {f, -0.5f * f, 0.3f * f};
    // Joints that could not have built up such an impulse start at zero: a ball joint has no
    // angular one, and a joint without motor torque no motor one.
    j.angular_impulse = j.desc.kind == JointKind::Ball ? Vec3{} : Vec3{-0.2f * f, 0.1f * f, 0.4f * f};
    j.lower_impulse = 0.2f * f;
    j.upper_impulse = 0.1f * f;
    j.motor_impulse = j.desc.max_motor_torque > 0.0f ? 0.05f * f : 0.0f;
    j.axial_impulse = 0.3f * f;
  }
  return w;
}

// What the step does to the poses between a substep's passes.
void move_poses(std::vector<Body>& bodies, float h) {
  for (Body& b : bodies) {
    if (!(b.kind == BodyKind::Kinematic || b.moving())) continue;
    b.position += h * b.velocity;
    const Vec3 w = b.angular_velocity;
    const Quat spin = Quat{w.x, w.y, w.z, 0.0f} * b.rotation;
    b.rotation = (b.rotation + (h / 2.0f) * spin).normalize();
  }
}

// Stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same bits are equal.
void expect_bits(float x, float y, const char* what, const char* name) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y)) << name << ": " << what;
}
void expect_bits(Vec3 x, Vec3 y, const char* what, const char* name) {
  expect_bits(x.x, y.x, what, name);
  expect_bits(x.y, y.y, what, name);
  expect_bits(x.z, y.z, what, name);
}

TEST(Joint, FourAbreastGiveTheBitsOfOneAtATime) {
  using K = JointKind;
  // Links n bodies in a row with n - 1 joints, balls from even bodies and hinges from odd ones.
  // With first = 4 and n = 4 these are 4-5, 5-6 and 6-7.
  auto chain = [](std::uint32_t first, std::uint32_t n, std::vector<LaneJoint>& out) {
    for (std::uint32_t i = first; i + 1 < first + n; ++i) {
      const bool hinge = i % 2 == 1;
      out.push_back({hinge ? K::Hinge : K::Ball, i, i + 1, hinge, -0.3f, 0.02f});
    }
  };
  std::vector<LaneJoint> chains;
  // The chains start at bodies 4, 8, 12 and 16 and share none, so joints of the same kind can be
  // solved side by side.
  for (std::uint32_t c = 0; c < 4; ++c) chain(4 + 4 * c, 4, chains);
  // Tight, loose and closed cones side by side, then plain balls and cones
  // on the same bodies.
  std::vector<LaneJoint> cones;
  // Picked by i % 3, so neighbours differ: body 4 takes 0.8, body 6 takes 0.02 and body 8 takes 0.
  const float uppers[] = {0.02f, 0.8f, 0.0f};
  for (std::uint32_t i = 4; i + 1 < kLaneBodies; i += 2)
    cones.push_back({K::Ball, i, i + 1, true, 0.0f, uppers[i % 3]});
  for (std::uint32_t i = 5; i + 1 < kLaneBodies; i += 2) cones.push_back({K::Ball, i, i + 1});
  for (std::uint32_t i = 4; i + 2 < kLaneBodies; i += 2)
    cones.push_back({K::Ball, i, i + 2, true, 0.0f, uppers[(i + 1) % 3]});
  std::vector<LaneJoint> hub;
  // All fifteen joints touch body 4, so each depends on the result of the one before it and the
  // order must be kept.
  for (std::uint32_t i = 5; i < kLaneBodies; ++i) hub.push_back({i % 2 == 0 ? K::Ball : K::Hinge, 4, i});
  // Joints measure their angle from the pose they are made in, so a range such as 0.05 to 0.5
  // starts below its lower limit and -2.0 to -0.1 above its upper one. Both sides of the limit
  // code are thus pushed from the first pass.
  const std::vector<LaneCase> cases = {
      {"independent chains of balls and limited hinges", chains},
      {"every joint on one hub", hub},
      {"cones, plain balls among them", cones},
      {"lanes among joints solved alone",
       {{K::Ball, 4, 5},
        {K::Ball, 5, 6, true, 0.0f, 0.1f},           // a cone
        {K::Hinge, 6, 7, false, 0.0f, 0.0f, 20.0f},  // a motor
        {K::Hinge, 8, 9, true, 0.05f, 0.5f},
        {K::Fixed, 7, 8},
        {K::Fixed, 10, 11, false, 0.0f, 0.0f, 0.0f, 4.0f},
        {K::Distance, 11, 12},
        {K::Distance, 12, 13, true, 0.1f, 0.3f},
        {K::Distance, 13, 14, false, 0.0f, 0.0f, 0.0f, 3.0f},
        {K::Ball, 9, 10},
        {K::Hinge, 14, 15, true, -2.0f, -0.1f},
        {K::Hinge, 15, 16},
        {K::Ball, 5, 16},
        {K::Hinge, 17, 18, true, -0.5f, 0.5f},
        {K::Ball, 18, 19}}},
      {"static, kinematic, asleep and immovable partners",
       {{K::Ball, 0, 4},
        {K::Hinge, 0, 5, true, -0.1f, 0.1f},
        {K::Ball, 1, 6},
        {K::Hinge, 7, 1, true, 0.1f, 0.4f},
        {K::Ball, 2, 8},
        {K::Hinge, 9, 2},
        {K::Ball, 3, 10},
        {K::Hinge, 3, 11, true, -1.0f, 1.0f},
        {K::Ball, 0, 1},
        {K::Ball, 0, 12},
        {K::Hinge, 0, 13},
        {K::Ball, 0, 3, true, 0.0f, 0.05f},  // a cone with no mass about its axis
        {K::Ball, 14, 1, true, 0.0f, 0.05f}}},
      {"a removed joint leaves its slot empty", chains, 5},
  };
  const float h = kDt / 4.0f;
  const Softness soft = Softness::make(60.0f, 2.0f, h);
  for (const LaneCase& c : cases) {
    PhysicsWorld w = lane_world(c);
    std::vector<Body> list_bodies = w.bodies;
    std::vector<JointConstraint> list_joints = w.joints;
    std::vector<Body> lane_bodies = w.bodies;
    std::vector<JointConstraint> lane_joints = w.joints;
    JointLanes lanes;
    // Runs once, before the substeps; from here the lane copy is driven through the batches laid
    // out in lanes.
    joint::schedule(lane_bodies, lane_joints, lanes);
    for (int substep = 0; substep < 3; ++substep) {
      joint::warm_start(list_bodies, list_joints);
      joint::warm_start(lane_bodies, lane_joints, lanes);
      joint::solve(list_bodies, list_joints, h, true, soft);
      joint::solve(lane_bodies, lane_joints, lanes, h, true, soft);
      move_poses(list_bodies, h);
      move_poses(lane_bodies, h);
      // The lanes must take up the poses that have just moved before the second solve. The list
      // functions have no such step, so only the lane side calls it.
      joint::prepare(lane_bodies, lanes);
      joint::solve(list_bodies, list_joints, h, false, soft);
      joint::solve(lane_bodies, lane_joints, lanes, h, false, soft);
    }
    // The comparison below reads impulses from the joints, so the lanes must write theirs back
    // first.
    joint::store(lanes, lane_joints);
    // Poses need no check of their own: they started equal and depend only on these velocities
    // through move_poses.
    for (std::size_t i = 0; i < list_bodies.size(); ++i) {
      expect_bits(list_bodies[i].velocity, lane_bodies[i].velocity, "velocity", c.name);
      expect_bits(list_bodies[i].angular_velocity, lane_bodies[i].angular_velocity, "angular velocity",
                  c.name);
    }
    for (std::size_t k = 0; k < list_joints.size(); ++k) {
      const JointConstraint& x = list_joints[k];
      const JointConstraint& y = lane_joints[k];
      expect_bits(x.linear_impulse, y.linear_impulse, "linear impulse", c.name);
      expect_bits(x.angular_impulse, y.angular_impulse, "angular impulse", c.name);
      expect_bits(x.lower_impulse, y.lower_impulse, "lower impulse", c.name);
      expect_bits(x.upper_impulse, y.upper_impulse, "upper impulse", c.name);
      expect_bits(x.motor_impulse, y.motor_impulse, "motor impulse", c.name);
      expect_bits(x.axial_impulse, y.axial_impulse, "axial impulse", c.name);
    }
    // The joints moved something, and the bodies that may not move did not.
    EXPECT_NE(list_bodies[5].velocity, w.bodies[5].velocity) << c.name;
    for (std::uint32_t still : {0u, 1u, 2u}) {
      EXPECT_EQ(lane_bodies[still].velocity, w.bodies[still].velocity) << c.name;
      EXPECT_EQ(lane_bodies[still].angular_velocity, w.bodies[still].angular_velocity) << c.name;
    }
  }
}

// The chains fill whole batches of each lane kind; the joints the lanes do
// not cover are solved alone, after the lane joints on their bodies.
TEST(Joint, LanesGroupByKindAndKeepTheOrderOfSharedBodies) {
  std::vector<LaneJoint> joints;
  // Each chain adds ball, hinge and fixed in turn, so chain l holds joints 3 * l to 3 * l + 2. The
  // hinge shares a body with the ball before it and the fixed joint shares one with the hinge, so
  // the kinds must run in that order.
  for (std::uint32_t c = 0; c < 4; ++c) {
    joints.push_back({JointKind::Ball, 4 + 4 * c, 5 + 4 * c});
    joints.push_back({JointKind::Hinge, 5 + 4 * c, 6 + 4 * c, true, -1.0f, 1.0f});
    joints.push_back({JointKind::Fixed, 6 + 4 * c, 7 + 4 * c});
  }
  // Joint 12 links the static body to the kinematic one. It must not show up in a batch, which is
  // why the count below stays at 3.
  joints.push_back({JointKind::Ball, 0, 1});  // neither body moves
  PhysicsWorld w = lane_world({"", joints});
  JointLanes lanes;
  joint::schedule(w.bodies, w.joints, lanes);
  ASSERT_EQ(lanes.batches.size(), 3u);
  const JointLanes::Kind order[] = {JointLanes::Kind::Ball, JointLanes::Kind::Hinge, JointLanes::Kind::Alone};
  for (std::uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(lanes.batches[b].kind, order[b]);
    // Lane l takes its joint from chain l: the hinge batch, b = 1, holds joints 1, 4, 7 and 10.
    for (std::uint32_t l = 0; l < JointLanes::width; ++l) EXPECT_EQ(lanes.batches[b].joint[l], 3 * l + b);
  }
}

}  // namespace
}  // namespace ostrel_physics
