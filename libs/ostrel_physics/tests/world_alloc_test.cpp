// Steady-state steps allocate nothing: every per-step list is kept.

#include <gtest/gtest.h>

#include <cmath>

#include "ostrel_physics/character.hpp"
#include "ostrel_physics/world.hpp"
#include "ostrel_test_support/counting_new.hpp"
#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

using namespace ostrel_physics::testing;

// Builds a busy scene, runs it for 240 steps so that the lists can grow to the size they need,
// then compares the heap counter before and after 60 more steps.
TEST(WorldAllocations, SteadyStepsAllocateNothing) {
  PhysicsWorld w;
  // Keeps bodies awake through all 300 steps (five seconds), so the measured ones still do full
  // contact work.
  w.config.time_to_sleep = 1e9f;
  ground(w);
  // Five layers of eight unit boxes, with columns 1.1 apart. Box 13 sits at x = 5 * 1.1 = 5.5, y =
  // 0.5 + 1 = 1.5.
  for (int i = 0; i < 40; ++i) {
    float x = static_cast<float>(i % 8) * 1.1f;
    float y = 0.5f + static_cast<float>(i / 8) * 1.0f;
    w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {x, y, 0.0f}, BodyKind::Dynamic));
  }
  for (int i = 0; i < 10; ++i) {
    w.add_body(desc(sphere(0.4f), {static_cast<float>(i) * 0.9f, 0.4f, 3.0f}, BodyKind::Dynamic));
    w.add_body(desc(capsule(0.2f, 0.3f), {static_cast<float>(i) * 0.9f, 0.2f, -3.0f}, BodyKind::Dynamic));
  }
  // Hulls resting on boxes go through GJK and EPA every step.
  std::vector<Vec3> points;
  for (int i = 0; i < 12; ++i) {
    float a = 6.2831855f * static_cast<float>(i) / 12.0f;
    points.push_back({0.4f * std::cos(a), -0.3f, 0.4f * std::sin(a)});
    points.push_back({0.3f * std::cos(a), 0.3f, 0.3f * std::sin(a)});
  }
  auto hull = ConvexHull::build(points);
  ASSERT_TRUE(hull.has_value()) << hull.error();
  HullId id = w.add_hull(std::move(*hull));
  // One hull per column: the stacks end at y = 5.0 and the hulls' lower rings start at 5.5, so
  // they drop onto the boxes during the warm-up.
  for (int i = 0; i < 8; ++i) {
    w.add_body(
        desc(Shape{Shape::Hull{id}}, {static_cast<float>(i) * 1.1f, 5.5f + 0.3f, 0.0f}, BodyKind::Dynamic));
  }
  BodyHandle prev = w.add_body(desc(sphere(0.05f), {-4.0f, 6.0f, 0.0f}, BodyKind::Static));
  for (int i = 1; i <= 4; ++i) {
    Vec3 p{-4.0f + 0.5f * static_cast<float>(i), 6.0f, 0.0f};
    BodyHandle h = w.add_body(desc(sphere(0.1f), p, BodyKind::Dynamic));
    // The joint sits halfway between neighbours: for i = 1 the sphere is at x = -3.5 and the
    // anchor at -3.75.
    w.add_joint(joint_desc(JointKind::Ball, prev, h, p - Vec3{0.25f, 0.0f, 0.0f}));
    prev = h;
  }
  for (int s = 0; s < 240; ++s) w.step(1.0f / 60.0f);
  const std::uint64_t before = ostrel_test_support::heap::allocations();
  for (int s = 0; s < 60; ++s) w.step(1.0f / 60.0f);
  EXPECT_EQ(ostrel_test_support::heap::allocations() - before, 0u);
  // Without live contacts, a count of zero allocations would prove nothing.
  EXPECT_GT(w.stats.manifolds, 40u);
}

TEST(WorldAllocations, CharacterStepsAllocateNothing) {
  PhysicsWorld w;
  ground(w);
  for (int i = 0; i < 20; ++i) {
    w.add_body(desc(box({0.4f, 0.4f, 0.4f}),
                    {static_cast<float>(i % 5) * 2.0f, 0.4f, static_cast<float>(i / 5) * 2.0f},
                    BodyKind::Dynamic));
  }
  std::vector<CharacterController> characters;
  for (int i = 0; i < 8; ++i) {
    CharacterConfig c{0.3f, 1.8f, 0.785f, 0.3f, 0.3f, 80.0f, 1.0f, 2, 0xFFFFFFFFu};
    characters.push_back(CharacterController::create(w, c, {static_cast<float>(i) - 4.0f, 0.0f, -3.0f}, 0));
  }
  // Characters move before the world in each step. The angle restarts from s = 0 on the second
  // call.
  auto run = [&](int steps) {
    for (int s = 0; s < steps; ++s) {
      for (std::size_t i = 0; i < characters.size(); ++i) {
        // At 0.05 radians a step and speed 3, an unhindered path is a circle of radius 1.
        float a = static_cast<float>(s) * 0.05f + static_cast<float>(i);
        characters[i].velocity.x = 3.0f * std::cos(a);
        characters[i].velocity.z = 3.0f * std::sin(a);
        characters[i].step(w, 1.0f / 60.0f);
      }
      w.step(1.0f / 60.0f);
    }
  };
  run(240);
  const std::uint64_t before = ostrel_test_support::heap::allocations();
  run(60);
  EXPECT_EQ(ostrel_test_support::heap::allocations() - before, 0u);
}

}  // namespace
}  // namespace ostrel_physics
