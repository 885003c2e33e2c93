#include "ostrel_physics/joint.hpp"

#include <gtest/gtest.h>

#include <cmath>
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
  Vec3 start{len * std::sin(angle), 5.0f - len * std::cos(angle), 0.0f};
  BodyHandle bob = w.add_body(desc(sphere(0.02f), start, BodyKind::Dynamic));
  ASSERT_TRUE(w.add_joint(joint_desc(JointKind::Ball, anchor, bob, {0.0f, 5.0f, 0.0f})));
  float prev = start.x;
  std::vector<float> crossings;
  for (int s = 0; s < 600 && crossings.size() < 3; ++s) {
    w.step(kDt);
    float x = w.body(bob)->position.x;
    if ((prev > 0.0f) != (x > 0.0f)) {
      float f = prev / (prev - x);
      crossings.push_back((static_cast<float>(s) + f) * kDt);
    }
    prev = x;
  }
  ASSERT_EQ(crossings.size(), 3u);
  float period = crossings[2] - crossings[0];
  float expect = 2.0f * 3.1415927f * std::sqrt(len / 9.81f);
  EXPECT_NEAR(period, expect, expect * 0.02f);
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
  d.position = {};  // turning about its own centre
  b = w2.add_body(d);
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
      for (const PhysicsEvent& e : w.events) {
        if (e.kind != PhysicsEventKind::JointBroke) continue;
        ++broke;
        EXPECT_EQ(e.body_b, b);
        EXPECT_EQ(e.user_data_b, 42u);
        EXPECT_NEAR(e.point.y, 2.0f, 0.01f);
      }
      if (factor > 1.0f) {
        ASSERT_NE(w.joint(*h), nullptr);
        EXPECT_NEAR(w.joint(*h)->last_force, weight, weight * 0.05f);
      }
    }
    if (factor < 1.0f) {
      EXPECT_EQ(broke, 1);
      EXPECT_EQ(w.joint(*h), nullptr);
      EXPECT_TRUE(w.body(b)->awake);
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
  d.velocity = {0.0f, 3.0f, 0.0f};
  BodyHandle b = w.add_body(d);
  JointDesc rod = joint_desc(JointKind::Distance, a, b, {});
  rod.other_anchor = {2.0f, 0.0f, 0.0f};
  rod.length = 0.0f;  // the distance at creation
  auto h = w.add_joint(rod);
  EXPECT_FLOAT_EQ(w.joint(*h)->length, 2.0f);
  for (int s = 0; s < 120; ++s) w.step(kDt);
  EXPECT_NEAR(length(w.body(b)->position), 2.0f, 0.01f);

  // A range with no spring: free inside, held at the ends.
  PhysicsWorld r;
  r.config.gravity = {};
  a = r.add_body(desc(sphere(0.1f), {}, BodyKind::Static));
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
  for (int s = 0; s < 120; ++s) r.step(kDt);
  EXPECT_NEAR(r.body(b)->position.x, 3.0f, 0.02f);
}

}  // namespace
}  // namespace ostrel_physics
