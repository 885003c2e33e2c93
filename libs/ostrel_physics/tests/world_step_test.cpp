// Short physical runs of the whole step: falling, resting, stacking,
// bouncing, sliding, events, sleeping, fast bodies and determinism.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ostrel_log/format.hpp"
#include "ostrel_physics/world.hpp"
#include "world_fixture.hpp"

namespace ostrel_physics {
namespace {

using namespace ostrel_physics::testing;
using ostrel_math::length;

constexpr float kDt = 1.0f / 60.0f;

TEST(WorldStep, FreeFallFollowsTheIntegrator) {
  PhysicsWorld w;
  BodyHandle h = w.add_body(desc(sphere(0.5f), {0.0f, 100.0f, 0.0f}, BodyKind::Dynamic));
  const int steps = 30;
  for (int s = 0; s < steps; ++s) w.step(kDt);
  // Semi-implicit Euler over n substeps of h: v = n h g, y = y0 + h^2 g n (n + 1) / 2.
  double h4 = static_cast<double>(kDt) / 4.0;
  double n = 4.0 * steps;
  double v = n * h4 * -9.81;
  double y = 100.0 + h4 * h4 * -9.81 * n * (n + 1.0) / 2.0;
  EXPECT_NEAR(w.body(h)->velocity.y, v, 1e-4);
  EXPECT_NEAR(w.body(h)->position.y, y, 1e-3);
  // The speed cap holds.
  w.config.max_linear_speed = 5.0f;
  for (int s = 0; s < 10; ++s) w.step(kDt);
  EXPECT_LE(length(w.body(h)->velocity), 5.0f * 1.000001f);
  // Spin is capped at (pi / 4) / h after each integration: 500 rad/s becomes about 188.5.
  BodyDesc spin = desc(sphere(0.5f), {10.0f, 100.0f, 0.0f}, BodyKind::Dynamic);
  spin.angular_velocity = {0.0f, 500.0f, 0.0f};
  BodyHandle sp = w.add_body(spin);
  spin.angular_velocity = {0.0f, 100.0f, 0.0f};
  spin.position.x = 20.0f;
  BodyHandle slow = w.add_body(spin);
  w.step(kDt);
  EXPECT_NEAR(w.body(sp)->angular_velocity.y, 0.7853982f * 240.0f, 0.01f);
  EXPECT_FLOAT_EQ(w.body(slow)->angular_velocity.y, 100.0f);
}

float run_until_rest(PhysicsWorld& w, BodyHandle h, int steps) {
  for (int s = 0; s < steps; ++s) w.step(kDt);
  return length(w.body(h)->velocity);
}

TEST(WorldStep, BoxComesToRestOnAPlaneAndOnABox) {
  {
    PhysicsWorld w;
    w.config.time_to_sleep = 1e9f;
    ground(w);
    BodyHandle b = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 2.0f, 0.0f}, BodyKind::Dynamic));
    EXPECT_LT(run_until_rest(w, b, 180), 0.01f);
    EXPECT_NEAR(w.body(b)->position.y, 0.5f, 0.02f);
    EXPECT_NEAR(w.body(b)->rotation.w, 1.0f, 1e-3f);
  }
  {
    PhysicsWorld w;
    w.config.time_to_sleep = 1e9f;
    w.add_body(desc(box({5.0f, 0.5f, 5.0f}), {0.0f, -0.5f, 0.0f}, BodyKind::Static));
    BodyHandle b = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.3f, 1.5f, -0.2f}, BodyKind::Dynamic));
    EXPECT_LT(run_until_rest(w, b, 180), 0.01f);
    EXPECT_NEAR(w.body(b)->position.y, 0.5f, 0.02f);
    EXPECT_NEAR(w.body(b)->position.x, 0.3f, 0.01f);
  }
}

// The soft contacts give under the load (about a centimetre at the bottom
// joint, 10 cm over the tower); once settled the tower must not sag, lean or
// creep. With sleeping off a column this tall and this soft slowly buckles,
// so the run keeps the default sleeping rules.
TEST(WorldStep, TowerOfTwentyCubesStands) {
  PhysicsWorld w;
  ground(w);
  std::vector<BodyHandle> tower;
  for (int i = 0; i < 20; ++i) {
    tower.push_back(w.add_body(
        desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 0.5f + static_cast<float>(i) * 1.0f, 0.0f}, BodyKind::Dynamic)));
  }
  Vec3 start = w.body(tower.back())->position;
  for (int s = 0; s < 60; ++s) w.step(kDt);
  Vec3 settled = w.body(tower.back())->position;
  EXPECT_LT(length(settled - start), 0.15f);
  for (int s = 0; s < 600; ++s) w.step(kDt);
  Vec3 top = w.body(tower.back())->position;
  EXPECT_LT(length(top - settled), 0.02f);
  EXPECT_LT(std::hypot(top.x - start.x, top.z - start.z), 0.02f);
}

TEST(WorldStep, PyramidOfBaseThirtyStandsAwake) {
  PhysicsWorld w;
  w.config.time_to_sleep = 1e9f;
  ground(w);
  std::vector<BodyHandle> boxes;
  std::vector<Vec3> start;
  const int base = 30;
  for (int row = 0; row < base; ++row) {
    for (int i = 0; i < base - row; ++i) {
      float x = (static_cast<float>(i) - static_cast<float>(base - row - 1) * 0.5f) * 1.02f;
      Vec3 p{x, 0.5f + static_cast<float>(row) * 1.0f, 0.0f};
      boxes.push_back(w.add_body(desc(box({0.5f, 0.5f, 0.5f}), p, BodyKind::Dynamic)));
      start.push_back(p);
    }
  }
  ASSERT_EQ(boxes.size(), 465u);
  for (int s = 0; s < 600; ++s) w.step(kDt);
  int moved = 0;
  float worst = 0.0f;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    float d = length(w.body(boxes[i])->position - start[i]);
    worst = std::max(worst, d);
    if (d > 0.1f) ++moved;
  }
  EXPECT_EQ(moved, 0) << "worst " << worst;
  EXPECT_EQ(w.stats.awake, 465u);
}

TEST(WorldStep, RestitutionBounces) {
  PhysicsWorld w;
  ground(w);
  BodyDesc d = desc(sphere(0.25f), {0.0f, 3.25f, 0.0f}, BodyKind::Dynamic);
  d.restitution = 0.5f;
  BodyHandle h = w.add_body(d);
  float best = 0.0f;
  bool bounced = false;
  for (int s = 0; s < 180; ++s) {
    w.step(kDt);
    float vy = w.body(h)->velocity.y;
    if (vy > 0.0f) bounced = true;
    if (bounced) best = std::max(best, w.body(h)->position.y - 0.25f);
  }
  ASSERT_TRUE(bounced);
  // Height scales with the square of the speed ratio: 3 m -> about 0.75 m.
  EXPECT_NEAR(best, 0.75f, 0.15f);
}

// A box on a plane tilted about z by `angle`: friction 0.6 holds it up to atan(0.6), about 31 degrees.
float slide_on_incline(float angle) {
  PhysicsWorld w;
  w.config.time_to_sleep = 1e9f;
  Quat tilt = Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, angle);
  BodyDesc p = desc(plane(), {}, BodyKind::Static);
  p.rotation = tilt;
  w.add_body(p);
  BodyDesc b = desc(box({0.5f, 0.5f, 0.5f}), tilt.rotate({0.0f, 0.5f, 0.0f}), BodyKind::Dynamic);
  b.rotation = tilt;
  BodyHandle h = w.add_body(b);
  for (int s = 0; s < 30; ++s) w.step(kDt);
  Vec3 settled = w.body(h)->position;
  for (int s = 0; s < 120; ++s) w.step(kDt);
  return length(w.body(h)->position - settled);
}

TEST(WorldStep, FrictionThresholdOnAnIncline) {
  EXPECT_LT(slide_on_incline(25.0f * 3.1415927f / 180.0f), 0.01f);
  EXPECT_GT(slide_on_incline(37.0f * 3.1415927f / 180.0f), 0.5f);
}

int count(const std::vector<PhysicsEvent>& events, PhysicsEventKind kind) {
  int n = 0;
  for (const PhysicsEvent& e : events) n += e.kind == kind ? 1 : 0;
  return n;
}

TEST(WorldStep, TriggersReportEnterAndLeaveOnce) {
  PhysicsWorld w;
  w.config.gravity = {};
  BodyDesc t = desc(box({1.0f, 1.0f, 1.0f}), {}, BodyKind::Static);
  t.trigger = true;
  t.user_data = 7;
  BodyHandle trig = w.add_body(t);
  BodyDesc s = desc(sphere(0.25f), {-3.0f, 0.0f, 0.0f}, BodyKind::Dynamic);
  s.velocity = {3.0f, 0.0f, 0.0f};
  s.can_sleep = false;
  BodyHandle ball = w.add_body(s);
  int entered = 0, left = 0;
  for (int step = 0; step < 150; ++step) {
    w.step(kDt);
    for (const PhysicsEvent& e : w.events) {
      if (e.kind == PhysicsEventKind::TriggerEntered || e.kind == PhysicsEventKind::TriggerLeft) {
        EXPECT_EQ(e.body_a, trig);
        EXPECT_EQ(e.body_b, ball);
        EXPECT_EQ(e.user_data_a, 7u);
      }
    }
    entered += count(w.events, PhysicsEventKind::TriggerEntered);
    left += count(w.events, PhysicsEventKind::TriggerLeft);
    EXPECT_EQ(count(w.events, PhysicsEventKind::TouchBegan), 0);
  }
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(left, 1);
  EXPECT_NEAR(w.body(ball)->velocity.x, 3.0f, 1e-5f);  // no contact force
  // Removed while inside: no leave event.
  s.position = {};
  s.velocity = {};
  BodyHandle inside = w.add_body(s);
  w.step(kDt);
  EXPECT_EQ(count(w.events, PhysicsEventKind::TriggerEntered), 1);
  w.remove_body(inside);
  w.step(kDt);
  EXPECT_EQ(count(w.events, PhysicsEventKind::TriggerLeft), 0);
}

TEST(WorldStep, TouchBeganOnceWhileResting) {
  PhysicsWorld w;
  BodyHandle g = ground(w);
  BodyHandle b = w.add_body(desc(sphere(0.5f), {0.0f, 0.7f, 0.0f}, BodyKind::Dynamic));
  int began = 0, ended = 0;
  for (int s = 0; s < 120; ++s) {
    w.step(kDt);
    for (const PhysicsEvent& e : w.events) {
      if (e.kind == PhysicsEventKind::TouchBegan) {
        ++began;
        EXPECT_EQ(e.body_a, g);
        EXPECT_EQ(e.body_b, b);
        EXPECT_NEAR(e.normal.y, 1.0f, 1e-4f);
        EXPECT_NEAR(e.point.y, 0.0f, 0.02f);
      }
    }
    ended += count(w.events, PhysicsEventKind::TouchEnded);
  }
  EXPECT_EQ(began, 1);
  EXPECT_EQ(ended, 0);
  w.set_transform(b, {0.0f, 3.0f, 0.0f}, Quat::identity());
  w.step(kDt);
  EXPECT_EQ(count(w.events, PhysicsEventKind::TouchEnded), 1);
}

// The touch events of a step, made from the manifolds before and after it
// by walking both key-ordered lists together: a key whose manifolds went
// from none touching to some (or back) raises one event, in key order.
std::vector<PhysicsEvent> touch_events_between(const PhysicsWorld& w, const std::vector<Manifold>& before) {
  auto touching = [&](const Manifold& m) {
    for (std::uint64_t k = 0; k < m.count && k < 4; ++k) {
      if (m.points[k].separation < w.config.linear_slop) return true;
    }
    return false;
  };
  auto key_of = [](const Manifold& m) { return BodyPair{m.a, m.b}; };
  std::vector<PhysicsEvent> out;
  const std::vector<Manifold>& after = w.manifolds;
  std::size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    BodyPair key = j >= after.size() || (i < before.size() && key_of(before[i]) < key_of(after[j]))
                       ? key_of(before[i])
                       : key_of(after[j]);
    bool was = false;
    for (; i < before.size() && key_of(before[i]) == key; ++i) was = was || touching(before[i]);
    const Manifold* now = nullptr;
    for (; j < after.size() && key_of(after[j]) == key; ++j) {
      if (now == nullptr && touching(after[j])) now = &after[j];
    }
    if (was == (now != nullptr)) continue;
    PhysicsEvent e;
    e.body_a = {key.first, w.bodies[key.first].generation};
    e.body_b = {key.second, w.bodies[key.second].generation};
    e.kind = now != nullptr ? PhysicsEventKind::TouchBegan : PhysicsEventKind::TouchEnded;
    if (now != nullptr) {
      e.point = (now->points[0].point_a + now->points[0].point_b) / 2.0f;
      e.normal = now->normal;
    }
    out.push_back(e);
  }
  return out;
}

// Bouncing bodies begin and end touches many times, among sleeping ones, a
// trigger's pairs and bodies teleported away (the last one's touch of the
// ground, in the slot after it, is the last key): every step's touch events
// are those of its manifolds, in key order, with the first touching
// manifold's point and normal.
TEST(WorldStep, TouchEventsFollowTheManifoldsInKeyOrder) {
  PhysicsWorld w;
  std::vector<BodyHandle> bodies;
  for (int i = 0; i < 40; ++i) {
    const Vec3 p{static_cast<float>(i % 5) * 0.9f - 1.8f, 0.6f + static_cast<float>(i / 5) * 1.1f,
                 static_cast<float>((i * 7) % 3) * 0.7f - 0.7f};
    BodyDesc d = desc(i % 3 == 0 ? box({0.35f, 0.3f, 0.4f}) : sphere(0.4f), p, BodyKind::Dynamic);
    d.restitution = i % 2 == 0 ? 0.6f : 0.0f;
    bodies.push_back(w.add_body(d));
  }
  ground(w);
  BodyDesc t = desc(sphere(1.5f), {0.0f, 2.0f, 0.0f}, BodyKind::Static);
  t.trigger = true;
  w.add_body(t);
  int began = 0, ended = 0;
  std::vector<Manifold> before;
  for (int s = 0; s < 240; ++s) {
    if (s == 150) w.set_transform(bodies[3], {30.0f, 5.0f, 0.0f}, Quat::identity());
    if (s == 200) w.set_transform(bodies.back(), {-30.0f, 5.0f, 0.0f}, Quat::identity());
    before = w.manifolds;
    w.step(kDt);
    std::vector<PhysicsEvent> touches;
    for (const PhysicsEvent& e : w.events) {
      if (e.kind == PhysicsEventKind::TouchBegan || e.kind == PhysicsEventKind::TouchEnded)
        touches.push_back(e);
    }
    const std::vector<PhysicsEvent> expect = touch_events_between(w, before);
    ASSERT_EQ(touches.size(), expect.size()) << "step " << s;
    for (std::size_t k = 0; k < expect.size(); ++k) {
      EXPECT_EQ(touches[k].kind, expect[k].kind) << "step " << s << " event " << k;
      EXPECT_EQ(touches[k].body_a, expect[k].body_a) << "step " << s << " event " << k;
      EXPECT_EQ(touches[k].body_b, expect[k].body_b) << "step " << s << " event " << k;
      EXPECT_EQ(touches[k].point, expect[k].point) << "step " << s << " event " << k;
      EXPECT_EQ(touches[k].normal, expect[k].normal) << "step " << s << " event " << k;
      (expect[k].kind == PhysicsEventKind::TouchBegan ? began : ended) += 1;
    }
  }
  EXPECT_GT(began, 60);
  EXPECT_GT(ended, 20);
}

TEST(WorldStep, StackSleepsAtOnceAndWakesWhenTouched) {
  PhysicsWorld w;
  ground(w);
  std::vector<BodyHandle> stack;
  for (int i = 0; i < 3; ++i) {
    stack.push_back(w.add_body(
        desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 0.5f + static_cast<float>(i), 0.0f}, BodyKind::Dynamic)));
  }
  int slept_at = -1;
  for (int s = 0; s < 300 && slept_at < 0; ++s) {
    w.step(kDt);
    int asleep = 0;
    for (auto h : stack) asleep += w.body(h)->awake ? 0 : 1;
    if (asleep > 0) {
      EXPECT_EQ(asleep, 3) << "the island sleeps as one";
      slept_at = s;
    }
  }
  ASSERT_GE(slept_at, 0);
  for (auto h : stack) EXPECT_EQ(w.body(h)->velocity, (Vec3{}));
  // Asleep, the manifolds and their impulses stay as they are.
  std::vector<Manifold> kept = w.manifolds;
  for (int s = 0; s < 10; ++s) w.step(kDt);
  ASSERT_EQ(kept.size(), w.manifolds.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].points[0].normal_impulse, w.manifolds[i].points[0].normal_impulse);
  }
  EXPECT_TRUE(w.events.empty());
  // A box dropped on top wakes the whole stack.
  w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 4.0f, 0.0f}, BodyKind::Dynamic));
  bool woke = false;
  for (int s = 0; s < 60 && !woke; ++s) {
    w.step(kDt);
    woke = w.body(stack[0])->awake;
  }
  EXPECT_TRUE(woke);
  for (auto h : stack) EXPECT_TRUE(w.body(h)->awake);
}

// A world where everything sleeps keeps its manifolds without contact
// generation, but what changes around it still counts: a filter that ends a
// sleeping pair drops its manifold with TouchEnded, a slot reused in place
// touches again; with a trigger zone around them, too (a trigger sees the
// filter end its overlap, and keeps its sleeping visitors otherwise).
TEST(WorldStep, ASleepingWorldStillSeesItsPairsChange) {
  struct Case {
    const char* name;
    void (*edit)(PhysicsWorld& w, BodyHandle box);
    int touch_ended;
    int touch_began;
    std::size_t manifolds;  // after the edit's step
  };
  const Case cases[] = {
      {"nothing", [](PhysicsWorld&, BodyHandle) {}, 0, 0, 2},
      {"mask cleared", [](PhysicsWorld& w, BodyHandle b) { w.bodies[b.index].mask = 0; }, 2, 0, 0},
      {"layer moved", [](PhysicsWorld& w, BodyHandle b) { w.bodies[b.index].layer = 0; }, 2, 0, 0},
      {"slot reused in place",
       [](PhysicsWorld& w, BodyHandle b) {
         Vec3 at = w.body(b)->position;
         w.remove_body(b);
         w.add_body(desc(box({0.5f, 0.5f, 0.5f}), at, BodyKind::Dynamic));
       },
       0, 2, 2},
  };
  for (const Case& c : cases) {
    for (bool with_zone : {false, true}) {
      SCOPED_TRACE(ostrel_log::format("{}{}", c.name, with_zone ? " in a trigger zone" : ""));
      PhysicsWorld w;
      ground(w);
      if (with_zone) {
        BodyDesc zone = desc(box({3.0f, 3.0f, 3.0f}), {}, BodyKind::Static);
        zone.trigger = true;
        w.add_body(zone);
      }
      BodyHandle low = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 0.5f, 0.0f}, BodyKind::Dynamic));
      BodyHandle top = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 1.5f, 0.0f}, BodyKind::Dynamic));
      int steps = 0;
      while ((w.body(low)->awake || w.body(top)->awake) && steps < 600) {
        w.step(kDt);
        ++steps;
      }
      ASSERT_FALSE(w.body(top)->awake);
      for (int s = 0; s < 5; ++s) {
        w.step(kDt);
        EXPECT_TRUE(w.events.empty());
      }
      ASSERT_EQ(w.manifolds.size(), 2u);
      ASSERT_EQ(w.trigger_pairs.size(), with_zone ? 2u : 0u);
      c.edit(w, low);
      w.step(kDt);
      EXPECT_EQ(count(w.events, PhysicsEventKind::TouchEnded), c.touch_ended);
      EXPECT_EQ(count(w.events, PhysicsEventKind::TouchBegan), c.touch_began);
      EXPECT_EQ(count(w.events, PhysicsEventKind::TriggerLeft), with_zone && c.touch_ended > 0 ? 1 : 0);
      EXPECT_EQ(w.manifolds.size(), c.manifolds);
    }
  }
}

TEST(WorldStep, TeleportedPlatformWakesWhatSleepsOnIt) {
  PhysicsWorld w;
  BodyHandle platform = w.add_body(desc(box({2.0f, 0.25f, 2.0f}), {0.0f, -0.25f, 0.0f}, BodyKind::Kinematic));
  BodyHandle b = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 0.5f, 0.0f}, BodyKind::Dynamic));
  for (int s = 0; s < 120; ++s) w.step(kDt);
  ASSERT_FALSE(w.body(b)->awake);
  w.set_transform(platform, {0.0f, -1.25f, 0.0f}, Quat::identity());
  EXPECT_TRUE(w.body(b)->awake);
  for (int s = 0; s < 60; ++s) w.step(kDt);
  EXPECT_NEAR(w.body(b)->position.y, -0.5f, 0.05f);
}

TEST(WorldStep, FastSphereDoesNotPassAThinWall) {
  PhysicsWorld w;
  w.config.gravity = {};
  w.add_body(desc(box({0.025f, 2.0f, 2.0f}), {}, BodyKind::Static));
  BodyDesc d = desc(sphere(0.1f), {-2.0f, 0.0f, 0.0f}, BodyKind::Dynamic);
  d.velocity = {200.0f, 0.0f, 0.0f};
  BodyHandle h = w.add_body(d);
  for (int s = 0; s < 30; ++s) {
    w.step(kDt);
    ASSERT_LT(w.body(h)->position.x, 0.0f) << "step " << s;
  }
  // A bullet is held back by a thin dynamic wall as well.
  PhysicsWorld v;
  v.config.gravity = {};
  BodyDesc wall = desc(box({0.025f, 2.0f, 2.0f}), {}, BodyKind::Dynamic);
  wall.mass = 1000.0f;
  v.add_body(wall);
  d.bullet = true;
  BodyHandle s = v.add_body(d);
  for (int k = 0; k < 5; ++k) {
    v.step(kDt);
    EXPECT_LT(v.body(s)->position.x, v.bodies[0].position.x);
  }
}

// What holds a fast body that is not a bullet follows the wall's kind and
// trigger flag as they are at the step, also when they were written after
// the wall was added.
TEST(WorldStep, FastSphereMeetsTheWallAsItIsNow) {
  struct Case {
    const char* name;
    BodyKind kind;
    bool trigger_at_add;
    bool trigger_at_step;
    bool holds;
  };
  const Case cases[] = {
      {"static", BodyKind::Static, false, false, true},
      {"kinematic", BodyKind::Kinematic, false, false, true},
      {"static trigger made solid", BodyKind::Static, true, false, true},
      {"kinematic trigger made solid", BodyKind::Kinematic, true, false, true},
      {"solid made a trigger", BodyKind::Static, false, true, false},
      {"kinematic made a trigger", BodyKind::Kinematic, false, true, false},
  };
  for (const Case& c : cases) {
    PhysicsWorld w;
    w.config.gravity = {};
    BodyDesc wall = desc(box({0.025f, 2.0f, 2.0f}), {}, c.kind);
    wall.trigger = c.trigger_at_add;
    BodyHandle wh = w.add_body(wall);
    // At rest at the step's start, so no contact is made ahead of it; a push
    // within the step carries it about 2 m, through the wall. The flag
    // changes after a first step.
    BodyDesc d = desc(sphere(0.1f), {-1.0f, 0.0f, 0.0f}, BodyKind::Dynamic);
    BodyHandle h = w.add_body(d);
    w.step(kDt);
    w.bodies[wh.index].trigger = c.trigger_at_step;
    w.bodies[h.index].force = {50000.0f, 0.0f, 0.0f};
    w.step(kDt);
    EXPECT_EQ(w.body(h)->position.x < 0.0f, c.holds) << c.name << ": x " << w.body(h)->position.x;
  }
}

// The step's pairs by testing every pair of bodies (planes lie flat at their
// position, as in the scenes here).
std::vector<BodyPair> brute_force_pairs(const PhysicsWorld& w) {
  std::vector<BodyPair> expect;
  auto overlap = [](const Aabb& a, const Aabb& b) {
    return a.max.x >= b.min.x && a.min.x <= b.max.x && a.max.y >= b.min.y && a.min.y <= b.max.y &&
           a.max.z >= b.min.z && a.min.z <= b.max.z;
  };
  for (std::uint32_t i = 0; i < w.bodies.size(); ++i) {
    for (std::uint32_t j = i + 1; j < w.bodies.size(); ++j) {
      const Body& a = w.bodies[i];
      const Body& b = w.bodies[j];
      bool plane_a = a.shape.kind() == ShapeKind::Plane;
      bool plane_b = b.shape.kind() == ShapeKind::Plane;
      if (plane_a && plane_b) continue;
      if (!w.can_collide(i, j)) continue;
      if (plane_a || plane_b) {
        const Body& pl = plane_a ? a : b;
        const Body& o = plane_a ? b : a;
        Vec3 c = (o.aabb.min + o.aabb.max) / 2.0f;
        Vec3 h = (o.aabb.max - o.aabb.min) / 2.0f;
        if (c.y - pl.position.y - h.y <= 0.0f) expect.emplace_back(i, j);
      } else if (overlap(a.aabb, b.aabb) && !(a.kind == BodyKind::Static && b.kind == BodyKind::Static)) {
        expect.emplace_back(i, j);
      }
    }
  }
  return expect;
}

// Over 2,048 slots and tens of thousands of new leaf pairs in one step: the
// pair list is still every overlapping pair, in order, while the pile falls
// and its leaves move.
TEST(WorldStep, ALargePilesPairsMatchBruteForce) {
  PhysicsWorld w;
  ground(w);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 15; ++x) {
      for (int z = 0; z < 15; ++z) {
        const Vec3 p{static_cast<float>(x) * 0.9f, 0.5f + static_cast<float>(y) * 0.9f,
                     static_cast<float>(z) * 0.9f};
        w.add_body(desc(y % 2 == 0 ? sphere(0.45f) : box({0.4f, 0.4f, 0.4f}), p, BodyKind::Dynamic));
      }
    }
  }
  ASSERT_GT(w.bodies.size(), 2048u);
  for (int step = 0; step < 12; ++step) {
    w.step(kDt);
    if (step % 4 != 0 && step != 11) continue;
    EXPECT_EQ(w.pairs, brute_force_pairs(w)) << "step " << step;
  }
  EXPECT_GT(w.pairs.size(), 5000u);
}

// A scene with contacts, a joint chain, a bullet and sleeping bodies.
void build_mixed(PhysicsWorld& w, bool sleeping) {
  if (!sleeping) w.config.time_to_sleep = 1e9f;
  ground(w);
  for (int i = 0; i < 6; ++i) {
    w.add_body(desc(box({0.5f, 0.5f, 0.5f}),
                    {0.1f * static_cast<float>(i), 0.5f + static_cast<float>(i) * 1.05f, 0.0f},
                    BodyKind::Dynamic));
  }
  for (int i = 0; i < 5; ++i) {
    w.add_body(desc(sphere(0.3f), {3.0f + static_cast<float>(i) * 0.2f, 1.0f + static_cast<float>(i), 0.5f},
                    BodyKind::Dynamic));
  }
  BodyHandle prev = w.add_body(desc(sphere(0.05f), {-4.0f, 6.0f, 0.0f}, BodyKind::Static));
  for (int i = 1; i <= 4; ++i) {
    Vec3 p{-4.0f + 0.5f * static_cast<float>(i), 6.0f, 0.0f};
    BodyHandle h = w.add_body(desc(capsule(0.1f, 0.15f), p, BodyKind::Dynamic));
    w.add_joint(joint_desc(JointKind::Ball, prev, h, p - Vec3{0.25f, 0.0f, 0.0f}));
    prev = h;
  }
  BodyDesc bullet = desc(sphere(0.1f), {-10.0f, 0.5f, 0.0f}, BodyKind::Dynamic);
  bullet.velocity = {150.0f, 0.0f, 0.0f};
  bullet.bullet = true;
  w.add_body(bullet);
}

TEST(WorldStep, TwoWorldsFedAlikeHashAlike) {
  for (bool sleeping : {false, true}) {
    PhysicsWorld a;
    PhysicsWorld b;
    build_mixed(a, sleeping);
    build_mixed(b, sleeping);
    std::uint32_t fewest_awake = 0xFFFFFFFFu;
    for (int s = 0; s < 240; ++s) {
      if (s == 100) {
        a.apply_impulse({1, 0}, {0.0f, 5.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
        b.apply_impulse({1, 0}, {0.0f, 5.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
      }
      a.step(kDt);
      b.step(kDt);
      ASSERT_EQ(a.state_hash(), b.state_hash()) << "step " << s;
      fewest_awake = std::min(fewest_awake, a.stats.awake);
    }
    if (sleeping) {
      EXPECT_LT(fewest_awake, 16u);
    }
  }
}

// The step's pair list equals a brute-force sort of every overlapping,
// colliding pair, with static bodies in any slot and planes.
TEST(WorldStep, BroadPhasePairsMatchBruteForce) {
  PhysicsWorld w;
  w.config.gravity = {};
  ostrel_physics::testing::Lcg rng;
  for (int i = 0; i < 400; ++i) {
    BodyKind kind = static_cast<BodyKind>(rng.next_int(3));
    Vec3 p{rng.next() * 16.0f - 8.0f, rng.next() * 16.0f - 8.0f, rng.next() * 16.0f - 8.0f};
    Shape shape = i % 3 == 0 ? sphere(0.3f + rng.next()) : box({0.3f + rng.next(), 0.4f, 0.5f});
    BodyDesc d = desc(shape, p, kind);
    // A third move; the rest keep their boxes from step to step.
    if (i % 3 == 0) d.velocity = {rng.next() - 0.5f, 0.0f, 0.0f};
    d.layer = 1u << rng.next_int(2);
    d.mask = i % 7 == 0 ? 1u : 0xFFFFFFFFu;
    d.trigger = i % 11 == 0;
    w.add_body(d);
    if (i == 150) ground(w);
  }
  for (int step = 0; step < 40; ++step) {
    // Changes between steps: teleports, removals, new bodies in old slots,
    // joints (exclusions) and a filter written directly.
    if (step % 5 == 1)
      w.set_transform({static_cast<std::uint32_t>(step * 7 % 400), w.bodies[step * 7 % 400].generation},
                      {rng.next() * 16.0f - 8.0f, 0.0f, 0.0f}, Quat::identity());
    if (step % 7 == 2) {
      std::uint32_t victim = static_cast<std::uint32_t>(step * 13 % 400);
      if (w.bodies[victim].alive && w.bodies[victim].shape.kind() != ShapeKind::Plane) {
        w.remove_body({victim, w.bodies[victim].generation});
        w.add_body(desc(box({1.0f, 1.0f, 1.0f}), {rng.next() * 16.0f - 8.0f, 0.0f, 0.0f}, BodyKind::Dynamic));
      }
    }
    if (step == 10) {
      for (std::uint32_t k = 0; k + 1 < w.bodies.size() && k < 60; k += 2) {
        if (w.bodies[k].alive && w.bodies[k + 1].alive) {
          w.add_joint(joint_desc(JointKind::Ball, {k, w.bodies[k].generation},
                                 {k + 1, w.bodies[k + 1].generation}, {}));
        }
      }
    }
    if (step == 20) w.bodies[5].mask = 0;
    if (step == 25) w.remove_joint_at(0);
    w.step(kDt);
    std::vector<BodyPair> expect = brute_force_pairs(w);
    EXPECT_EQ(w.pairs, expect) << "step " << step;
    EXPECT_FALSE(expect.empty());
    if (step == 39) {
      EXPECT_LT(w.stats.awake, 250u);  // many asleep, their boxes unchanged
    }
  }
}

TEST(WorldStep, MovingPlatformWakesWhatSleepsOnItAndAStillOneDoesNot) {
  PhysicsWorld w;
  BodyHandle platform = w.add_body(desc(box({2.0f, 0.25f, 2.0f}), {0.0f, -0.25f, 0.0f}, BodyKind::Kinematic));
  BodyHandle b = w.add_body(desc(box({0.5f, 0.5f, 0.5f}), {0.0f, 0.5f, 0.0f}, BodyKind::Dynamic));
  for (int s = 0; s < 120; ++s) w.step(kDt);
  ASSERT_FALSE(w.body(b)->awake);
  for (int s = 0; s < 30; ++s) w.step(kDt);
  EXPECT_FALSE(w.body(b)->awake);  // the platform at rest leaves it asleep
  w.set_kinematic_target(platform, {0.5f, -0.25f, 0.0f}, Quat::identity(), 1.0f);
  w.step(kDt);
  EXPECT_TRUE(w.body(b)->awake);
  for (int s = 0; s < 60; ++s) {
    w.step(kDt);
    EXPECT_EQ(w.body(b)->sleep_time, 0.0f);
  }
  EXPECT_GT(w.body(b)->position.x, 0.3f);  // carried along by friction
}

}  // namespace
}  // namespace ostrel_physics
