/*
 * Drives a capsule character through small physics worlds and checks where it ends up, which
 * contact flags it reports and what it does to dynamic bodies. Most tests build static geometry,
 * create a controller from one shared set of settings, then advance in fixed ticks. Within a tick
 * the character steps first and the world second. Expected positions are worked out from the
 * capsule's radius and height, so changing the shared settings shifts many of them.
 */
#include "ostrel_physics/character.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

using namespace ostrel_physics::testing;
using ostrel_math::length;

// Sixty steps make one second, so 60 steps at speed 2 should cover 2 units when nothing is in the
// way.
constexpr float kDt = 1.0f / 60.0f;
constexpr float kPi = 3.1415927f;

// The scenes are sized around these values: rises of 0.2 and 0.4 lie either side of the 0.3 step
// height, and slopes of 20 and 60 degrees either side of 45. Tests keep the result in a named
// variable because creating a controller writes the clamped settings back into it.
CharacterConfig config() {
  CharacterConfig c;
  c.radius = 0.3f;
  c.height = 1.8f;
  c.max_slope = 45.0f * kPi / 180.0f;
  c.step_height = 0.3f;
  c.snap_distance = 0.3f;
  c.mass = 80.0f;
  c.gravity_scale = 1.0f;
  c.layer = 2;
  c.mask = 0xFFFFFFFFu;
  return c;
}

// A static box whose top face is at `top`, spanning x in [x0, x1].
BodyHandle slab(PhysicsWorld& w, float x0, float x1, float top, float depth = 1.0f) {
  // For x0 = 1, x1 = 10 and top = 0.2 the half width is 4.5 and the centre is (5.5, -0.3, 0). The
  // depth grows downwards, so adjoining slabs with different tops form a clean step.
  float hx = (x1 - x0) / 2.0f;
  return w.add_body(
      desc(box({hx, depth / 2.0f, 10.0f}), {x0 + hx, top - depth / 2.0f, 0.0f}, BodyKind::Static));
}

// Walks with a horizontal velocity set every step, as the game does.
void walk(CharacterController& c, PhysicsWorld& w, Vec3 horizontal, int steps) {
  for (int s = 0; s < steps; ++s) {
    // Only x and z are overwritten. The vertical speed carries over between steps, so falls and
    // jumps set by a test survive this loop.
    c.velocity.x = horizontal.x;
    c.velocity.z = horizontal.z;
    c.step(w, kDt);
    w.step(kDt);
  }
}

TEST(Character, SettingsAreClampedAndWrittenBack) {
  PhysicsWorld w;
  CharacterConfig c = config();
  c.radius = 0.0f;
  c.height = 0.0f;
  // A right angle is brought down to 89 degrees, which is 1.553343 radians.
  c.max_slope = kPi / 2.0f;
  c.step_height = 5.0f;
  c.snap_distance = -1.0f;
  c.mass = std::numeric_limits<float>::quiet_NaN();
  CharacterController ch = CharacterController::create(w, c, {1.0f, 0.0f, 0.0f}, 9);
  EXPECT_EQ(c.radius, 0.01f);
  EXPECT_EQ(c.height, 0.02f);
  EXPECT_EQ(c.max_slope, 1.553343f);
  // The limit for the step height follows the already clamped size: 5 becomes 0.01, which is both
  // the new radius and half the new height.
  EXPECT_EQ(c.step_height, 0.01f);
  EXPECT_EQ(c.snap_distance, 0.0f);
  EXPECT_EQ(c.mass, 0.0f);
  EXPECT_EQ(ch.radius, 0.01f);
  const Body* b = w.body(ch.body);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->kind, BodyKind::Kinematic);
  EXPECT_EQ(b->user_data, 9u);
  // The controller's position is at its feet while the body's is at its centre, hence the offset
  // of half the clamped height, 0.01.
  EXPECT_EQ(b->position, (Vec3{1.0f, 0.01f, 0.0f}));
  // A dt that is not a positive number does nothing at all.
  ch.velocity = {1.0f, 0.0f, 0.0f};
  for (float dt : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) ch.step(w, dt);
  EXPECT_EQ(ch.position, (Vec3{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(ch.velocity, (Vec3{1.0f, 0.0f, 0.0f}));
}

TEST(Character, SubMoves) {
  // Arguments are a distance and a radius, and each piece covers at most half the radius until the
  // count is capped. With radius 0.3 a piece is 0.15, so 0.16 needs two. A distance of 1.667 with
  // radius 0.2 would need 17 pieces but is held to 16.
  EXPECT_EQ(character::sub_moves(0.0f, 0.3f), 1);
  EXPECT_EQ(character::sub_moves(0.15f, 0.3f), 1);
  EXPECT_EQ(character::sub_moves(0.16f, 0.3f), 2);
  EXPECT_EQ(character::sub_moves(100.0f * kDt, 0.2f), 16);
  EXPECT_EQ(character::sub_moves(std::numeric_limits<float>::infinity(), 0.3f), 1);
  EXPECT_EQ(character::sub_moves(std::numeric_limits<float>::quiet_NaN(), 0.3f), 1);
  // A velocity that is not finite: one sub-move, the velocity zeroed.
  PhysicsWorld w;
  ground(w);
  CharacterConfig cfg = config();
  CharacterController c = CharacterController::create(w, cfg, {}, 0);
  c.velocity = {std::numeric_limits<float>::infinity(), 0.0f, 0.0f};
  c.step(w, kDt);
  EXPECT_EQ(c.velocity, (Vec3{}));
  EXPECT_TRUE(std::isfinite(c.position.x));
}

TEST(Character, StandsOnFlatGround) {
  PhysicsWorld w;
  ground(w);
  CharacterConfig cfg = config();
  CharacterController c = CharacterController::create(w, cfg, {0.5f, 0.0f, -0.5f}, 0);
  Vec3 start = c.position;
  for (int s = 0; s < 300; ++s) {
    c.step(w, kDt);
    w.step(kDt);
    // Checked inside the loop so that losing the ground for a single step fails, even if the
    // character lands again.
    ASSERT_TRUE(c.grounded) << "step " << s;
  }
  EXPECT_LT(length(c.position - start), 0.001f);
  EXPECT_NEAR(w.body(c.body)->position.y, 0.9f, 0.001f);
  EXPECT_EQ(c.ground_normal, (Vec3{0.0f, 1.0f, 0.0f}));
}

TEST(Character, WallsStopAndSlide) {
  PhysicsWorld w;
  ground(w);
  w.add_body(desc(box({0.5f, 2.0f, 20.0f}), {2.0f, 2.0f, 0.0f}, BodyKind::Static));
  CharacterConfig cfg = config();
  CharacterController c = CharacterController::create(w, cfg, {}, 0);
  walk(c, w, {3.0f, 0.0f, 0.0f}, 90);
  // The wall's near face is at 2 - 0.5 = 1.5, and the capsule's axis stops one radius short of it.
  // Unblocked, 90 steps at speed 3 would reach 4.5.
  EXPECT_NEAR(c.position.x, 1.5f - 0.3f, 0.01f);
  EXPECT_TRUE(c.on_wall);
  EXPECT_NEAR(c.wall_normal.x, -1.0f, 1e-3f);
  EXPECT_TRUE(c.grounded);
  // At 45 degrees into the wall: the along-wall part is kept.
  float z0 = c.position.z;
  walk(c, w, {2.0f, 0.0f, 2.0f}, 60);
  EXPECT_NEAR(c.position.x, 1.2f, 0.01f);
  EXPECT_NEAR(c.position.z - z0, 2.0f, 0.1f);
}

TEST(Character, SteepSlopesSlideAndWalkableSlopesClimb) {
  {
    PhysicsWorld w;
    Quat tilt = Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, 60.0f * kPi / 180.0f);
    // Turning the centre offset along with the box keeps the middle of its top face at the origin,
    // so the surface passes through (0, 0, 0) and rises towards +x at either angle.
    BodyDesc s = desc(box({20.0f, 0.5f, 20.0f}), tilt.rotate({0.0f, -0.5f, 0.0f}), BodyKind::Static);
    s.rotation = tilt;
    w.add_body(s);
    CharacterConfig cfg = config();
    // On a 60 degree slope the bottom sphere touches when its centre is 0.3 / cos 60 = 0.6 above
    // the surface, which puts the feet at 0.3. Starting at 0.6 leaves room to fall onto the slope
    // without overlapping it.
    CharacterController c = CharacterController::create(w, cfg, {0.0f, 0.6f, 0.0f}, 0);
    float y0 = c.position.y;
    bool ever_grounded = false;
    for (int k = 0; k < 60; ++k) {
      c.step(w, kDt);
      w.step(kDt);
      ever_grounded = ever_grounded || c.grounded;
    }
    EXPECT_FALSE(ever_grounded);
    EXPECT_LT(c.position.y, y0 - 0.5f);
    EXPECT_LT(c.position.x, -0.2f);  // down the slope
  }
  {
    PhysicsWorld w;
    const float angle = 20.0f * kPi / 180.0f;
    Quat tilt = Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, angle);
    BodyDesc s = desc(box({20.0f, 0.5f, 20.0f}), tilt.rotate({0.0f, -0.5f, 0.0f}), BodyKind::Static);
    s.rotation = tilt;
    w.add_body(s);
    CharacterConfig cfg = config();
    CharacterController c = CharacterController::create(w, cfg, {0.0f, 0.05f, 0.0f}, 0);
    // These first steps let the character settle from its starting height, so the measurement
    // below covers steady climbing only.
    walk(c, w, {2.0f, 0.0f, 0.0f}, 30);
    Vec3 a = c.position;
    walk(c, w, {2.0f, 0.0f, 0.0f}, 60);
    Vec3 b = c.position;
    EXPECT_TRUE(c.grounded);
    // Holding the speed along the slope instead would give only 2 cos 20 = 1.88 here, outside the
    // tolerance.
    EXPECT_NEAR(b.x - a.x, 2.0f, 0.05f);  // the horizontal speed holds
    EXPECT_NEAR(b.y - a.y, 2.0f * std::tan(angle), 0.05f);
  }
}

TEST(Character, CeilingsStopAJump) {
  PhysicsWorld w;
  ground(w);
  w.add_body(desc(box({5.0f, 0.5f, 5.0f}), {0.0f, 2.7f, 0.0f}, BodyKind::Static));  // underside at 2.2
  CharacterConfig cfg = config();
  CharacterController c = CharacterController::create(w, cfg, {}, 0);
  c.velocity.y = 6.0f;
  bool ceiling = false;
  float highest = 0.0f;
  for (int s = 0; s < 60; ++s) {
    c.step(w, kDt);
    w.step(kDt);
    ceiling = ceiling || c.on_ceiling;
    highest = std::max(highest, c.position.y + 1.8f);
    // Being grounded this high would mean that the ceiling, or empty air, was taken for a floor.
    EXPECT_FALSE(c.grounded && c.position.y > 0.1f);
  }
  EXPECT_TRUE(ceiling);
  EXPECT_LT(highest, 2.2f + 0.01f);
  EXPECT_TRUE(c.grounded);
}

TEST(Character, Steps) {
  struct Case {
    float rise;
    bool ceiling;
    bool climbs;
  };
  for (Case k : {Case{0.2f, false, true}, Case{0.4f, false, false}, Case{0.2f, true, false}}) {
    PhysicsWorld w;
    slab(w, -10.0f, 1.0f, 0.0f);
    slab(w, 1.0f, 10.0f, k.rise);
    // The underside sits 1.7 above the raised slab, too low for a 1.8 tall capsule, so a rise that
    // is otherwise climbable must be refused. Over the lower floor it would be 1.9.
    if (k.ceiling)
      w.add_body(desc(box({5.0f, 0.5f, 5.0f}), {6.0f, k.rise + 1.7f + 0.5f, 0.0f}, BodyKind::Static));
    CharacterConfig cfg = config();
    CharacterController c = CharacterController::create(w, cfg, {0.0f, 0.0f, 0.0f}, 0);
    walk(c, w, {2.0f, 0.0f, 0.0f}, 60);
    if (k.climbs) {
      EXPECT_NEAR(c.position.y, k.rise, 0.01f) << k.rise;
      EXPECT_GT(c.position.x, 1.9f);  // speed kept through the step
      // Exact equality: meeting the riser must not take anything off the walking speed.
      EXPECT_EQ(c.velocity.x, 2.0f);
      EXPECT_TRUE(c.grounded);
    } else {
      // Never on top: at most riding the edge with the round bottom.
      EXPECT_LT(c.position.y, k.rise - 0.04f) << k.rise << " " << k.ceiling;
      EXPECT_LT(c.position.x, 1.0f) << k.rise << " " << k.ceiling;
    }
  }
}

TEST(Character, SnapsDownALowLedgeButNotWhileJumping) {
  PhysicsWorld w;
  slab(w, -10.0f, 1.0f, 0.0f);
  slab(w, 1.0f, 10.0f, -0.2f);
  CharacterConfig cfg = config();
  CharacterController c = CharacterController::create(w, cfg, {0.0f, 0.0f, 0.0f}, 0);
  for (int s = 0; s < 60; ++s) {
    walk(c, w, {2.0f, 0.0f, 0.0f}, 1);
    // The drop of 0.2 is within the snap distance of 0.3, so there must be no airborne step while
    // crossing the edge.
    ASSERT_TRUE(c.grounded) << "step " << s;
  }
  EXPECT_NEAR(c.position.y, -0.2f, 0.01f);
  // A jump is not pulled back down.
  c.velocity.y = 4.0f;
  // One step at speed 4 rises less than 0.07, still well within snapping range, so only the upward
  // motion can keep the character from being pulled back.
  walk(c, w, {0.0f, 0.0f, 0.0f}, 1);
  EXPECT_FALSE(c.grounded);
  EXPECT_GT(c.position.y, -0.2f + 0.05f);
}

TEST(Character, KinematicPlatformCarries) {
  PhysicsWorld w;
  BodyHandle p = w.add_body(desc(box({2.0f, 0.25f, 2.0f}), {0.0f, -0.25f, 0.0f}, BodyKind::Kinematic));
  CharacterConfig cfg = config();
  CharacterController c = CharacterController::create(w, cfg, {0.0f, 0.0f, 0.0f}, 0);
  Vec3 target{0.0f, -0.25f, 0.0f};
  for (int s = 0; s < 60; ++s) {
    target.x += 1.0f * kDt;
    // The target is set before either step of the tick. The test never gives the character a
    // horizontal velocity, so its travel comes from the platform.
    w.set_kinematic_target(p, target, Quat::identity(), kDt);
    c.step(w, kDt);
    w.step(kDt);
  }
  EXPECT_NEAR(c.position.x, 1.0f, 0.05f);
  EXPECT_TRUE(c.grounded);
  EXPECT_EQ(c.ground_body, p);
}

// A character standing still is put back where it stands every step; that
// must not keep what rests against it awake.
TEST(Character, BoxRestingAgainstAStandingCharacterSleeps) {
  for (bool with_character : {false, true}) {
    PhysicsWorld w;
    ground(w);
    // The box's near face is at 0.6 - 0.3 = 0.3, exactly touching the capsule's side.
    BodyHandle b = w.add_body(desc(box({0.3f, 0.3f, 0.3f}), {0.6f, 0.3f, 0.0f}, BodyKind::Dynamic));
    CharacterConfig cfg = config();
    std::optional<CharacterController> c;
    if (with_character) c = CharacterController::create(w, cfg, {0.0f, 0.0f, 0.0f}, 0);
    int asleep = 0;
    for (int s = 0; s < 180; ++s) {
      if (c) c->step(w, kDt);
      w.step(kDt);
      if (!w.body(b)->awake) ++asleep;
    }
    // More than 120 sleeping steps out of 180 means the box is awake for less than one second in
    // total. The run without a character shows that the box settles that fast by itself.
    EXPECT_GT(asleep, 120) << (with_character ? "beside a standing character" : "alone");
  }
}

TEST(Character, PushesALightBoxOncePerStep) {
  PhysicsWorld w;
  ground(w);
  BodyDesc d = desc(box({0.3f, 0.3f, 0.3f}), {1.5f, 0.3f, 0.0f}, BodyKind::Dynamic);
  d.mass = 10.0f;
  d.friction = 0.2f;
  BodyHandle b = w.add_body(d);
  CharacterConfig cfg = config();
  CharacterController c = CharacterController::create(w, cfg, {0.0f, 0.0f, 0.0f}, 0);
  int pushed_steps = 0;
  for (int s = 0; s < 90; ++s) {
    walk(c, w, {2.0f, 0.0f, 0.0f}, 1);
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      // A body may appear only once in a step's pushes, however many contacts it had.
      for (std::size_t j = i + 1; j < c.pushes.size(); ++j) EXPECT_NE(c.pushes[i].body, c.pushes[j].body);
    }
    if (!c.pushes.empty()) {
      ++pushed_steps;
      EXPECT_EQ(c.pushes.size(), 1u);
      EXPECT_GT(c.pushes[0].impulse.x, 0.0f);
      EXPECT_LE(c.pushes[0].impulse.x, 2.0f * 10.0f + 1e-3f);  // at most the lighter mass times the speed
    }
  }
  EXPECT_GT(pushed_steps, 10);
  EXPECT_GT(w.body(b)->position.x, 2.5f);
  EXPECT_GT(c.position.x, 1.5f);
}

TEST(Character, WeightTiltsAPlank) {
  PhysicsWorld w;
  // The hinge goes through the plank's centre, so the plank balances on its own and any turn comes
  // from the character standing 1.5 to the right, with its feet on the top face at 1.05.
  BodyHandle pivot = w.add_body(desc(sphere(0.05f), {0.0f, 1.0f, 0.0f}, BodyKind::Static));
  BodyDesc d = desc(box({2.0f, 0.05f, 0.5f}), {0.0f, 1.0f, 0.0f}, BodyKind::Dynamic);
  d.mass = 20.0f;
  BodyHandle plank = w.add_body(d);
  JointDesc j = joint_desc(JointKind::Hinge, pivot, plank, {0.0f, 1.0f, 0.0f});
  j.axis = {0.0f, 0.0f, 1.0f};
  ASSERT_TRUE(w.add_joint(j));
  CharacterConfig cfg = config();
  CharacterController c = CharacterController::create(w, cfg, {1.5f, 1.05f, 0.0f}, 0);
  int on_plank = 0;
  for (int s = 0; s < 30; ++s) {
    c.step(w, kDt);
    w.step(kDt);
    on_plank += c.ground_body == plank ? 1 : 0;
  }
  // Right side down: a negative turn about z.
  EXPECT_LT(w.body(plank)->rotation.z, -0.02f);
  // Contact is not required on every step, since the plank drops away beneath the character as it
  // turns.
  EXPECT_GT(on_plank, 10);
}

TEST(Character, FastCharacterDoesNotPassAThinWall) {
  PhysicsWorld w;
  ground(w);
  w.add_body(desc(box({0.15f, 2.0f, 5.0f}), {2.0f, 2.0f, 0.0f}, BodyKind::Static));
  CharacterConfig cfg = config();
  cfg.radius = 0.2f;
  CharacterController c = CharacterController::create(w, cfg, {0.0f, 0.0f, 0.0f}, 0);
  for (int s = 0; s < 10; ++s) {
    walk(c, w, {100.0f, 0.0f, 0.0f}, 1);
    // Each step asks for 1.667 units, far more than the 0.3 thick wall. The near face is at 1.85,
    // so the axis should stop near 1.65, and the bound allows 0.01 of overlap.
    ASSERT_LT(c.position.x, 1.85f - 0.19f) << "step " << s;
  }
  EXPECT_TRUE(c.on_wall);
}

TEST(Character, IdenticalRunsGiveIdenticalPositions) {
  auto run = [] {
    PhysicsWorld w;
    ground(w);
    slab(w, 2.0f, 4.0f, 0.2f);
    w.add_body(desc(box({0.3f, 0.3f, 0.3f}), {-2.0f, 0.3f, 1.0f}, BodyKind::Dynamic));
    CharacterConfig cfg = config();
    CharacterController c = CharacterController::create(w, cfg, {}, 0);
    std::vector<Vec3> path;
    for (int s = 0; s < 240; ++s) {
      float a = static_cast<float>(s) * 0.03f;
      walk(c, w, {3.0f * std::cos(a), 0.0f, 3.0f * std::sin(a)}, 1);
      // Set after the walk, so the jump takes effect in the next iteration. The turning direction
      // and repeated jumps bring the slab, the box and landings into the compared path.
      if (s % 60 == 0) c.velocity.y = 4.0f;
      path.push_back(c.position);
    }
    return path;
  };
  // Positions are compared exactly, so a difference in the last bit of any step fails.
  EXPECT_EQ(run(), run());
}

TEST(Character, ACeilingEdgeIsPushedButIsNeverGround) {
  PhysicsWorld w;
  // Without gravity the lid hovers in place, and its later motion can only come from being hit.
  w.config.gravity = {};
  ground(w);
  // A light lid over the head's edge: its corner meets the top of the capsule.
  BodyDesc d = desc(box({0.5f, 0.1f, 0.5f}), {0.75f, 2.0f, 0.0f}, BodyKind::Dynamic);
  d.mass = 5.0f;
  d.gravity_scale = 0.0f;
  BodyHandle lid = w.add_body(d);
  CharacterConfig cfg = config();
  // The lid's lower corner is at (0.25, 1.9), within the capsule's 0.3 radius but off its axis, so
  // the rising head meets it on the rounded part and the push has a sideways component.
  CharacterController c = CharacterController::create(w, cfg, {0.0f, 0.01f, 0.0f}, 0);
  c.velocity = {1.0f, 3.0f, 0.0f};
  bool pushed = false;
  bool ceiling = false;
  for (int s = 0; s < 20; ++s) {
    c.step(w, kDt);
    for (const CharacterPush& p : c.pushes) pushed = pushed || p.body == lid;
    ceiling = ceiling || c.on_ceiling;
    EXPECT_FALSE(c.ground_body == lid);
    w.step(kDt);
  }
  EXPECT_TRUE(ceiling);
  EXPECT_TRUE(pushed);
  EXPECT_GT(w.body(lid)->velocity.x, 0.0f);
}

}  // namespace
}  // namespace ostrel_physics
