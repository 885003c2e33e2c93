// The game world under physics: the pad, the walking character, what stands
// and what breaks, and determinism of whole runs.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "game_fixture.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/physics.hpp"

namespace zelk_game::testing {
namespace {

using ostrel_ecs::Entity;
using ostrel_platform::Key;
using ostrel_scene::components::Renderable;
using ostrel_scene::components::Tint;
using ostrel_scene::physics::Character;
using ostrel_scene::physics::Collider;
using ostrel_scene::physics::RigidBody;
using ostrel_scene::physics::SceneEventKind;

constexpr double kFrame = 1.0 / 60.0;
const ostrel_math::Color kOccupied{0.06254994f, 0.5100776f, 0.8f, 1.0f};
const ostrel_math::Color kEmpty{0.0f, 0.0f, 0.0f, 1.0f};

class Play : public GameTest {
 protected:
  void ticks(int n) {
    for (int i = 0; i < n; ++i) app_->tick(kFrame, false);
  }
  // Frames with keys held throughout.
  void hold(std::initializer_list<Key> keys, int frames) {
    for (Key k : keys) ctx().input.key(k, true, false);
    ticks(frames);
    for (Key k : keys) ctx().input.key(k, false, false);
  }
  Entity spawn_box(Vec3 position) {
    Entity e = world().spawn();
    Transform t;
    t.position = position;
    world().insert(e, t);
    world().insert(e, RigidBody{});
    world().insert(e, Collider{});
    return e;
  }
  ostrel_math::Color pad_glow() { return world().get<Tint>(game().pad)->glow; }
  Vec3 character_velocity() { return world().get<Character>(*game().character)->velocity; }
  float horizontal_speed() {
    Vec3 v = character_velocity();
    return std::sqrt(v.x * v.x + v.z * v.z);
  }
};

TEST_F(Play, PadGlowsWhileSomethingIsInsideIncludingARemovedShot) {
  ticks(3);
  EXPECT_EQ(game().pad_contacts, 0u);
  EXPECT_EQ(pad_glow(), kEmpty);
  Entity a = spawn_box({-37.0f, 1.0f, 9.0f});
  Entity b = spawn_box({-37.0f, 1.0f, 11.0f});
  ticks(3);
  EXPECT_EQ(game().pad_contacts, 2u);
  EXPECT_EQ(pad_glow(), kOccupied);
  world().despawn(a);
  ticks(3);
  EXPECT_EQ(game().pad_contacts, 1u);
  EXPECT_EQ(pad_glow(), kOccupied);
  // Removed while inside: no leave event, and still the pad goes dark.
  world().despawn(b);
  ticks(3);
  EXPECT_EQ(game().pad_contacts, 0u);
  EXPECT_EQ(pad_glow(), kEmpty);
}

TEST_F(Play, CharacterWalksSprintsStopsAndJumps) {
  press({Key::KeyC});
  ASSERT_TRUE(game().character);
  ticks(30);  // lands on the ground
  ASSERT_TRUE(world().get<Character>(*game().character)->controller);
  EXPECT_TRUE(world().get<Character>(*game().character)->controller->grounded);
  game().yaw = 0.0f;
  hold({Key::KeyW}, 30);
  EXPECT_NEAR(horizontal_speed(), 4.5f, 1e-3f);
  EXPECT_LT(character_velocity().z, 0.0f);  // W walks along the view, toward -Z at yaw 0
  hold({Key::KeyW, Key::ShiftLeft}, 30);
  EXPECT_NEAR(horizontal_speed(), 8.0f, 1e-3f);
  ticks(30);
  EXPECT_EQ(horizontal_speed(), 0.0f);  // 60 m/s^2 on the ground stops it within 0.15 s
  // The jump is buffered: armed by the frame, done by the next step on the ground.
  press({Key::Space});
  EXPECT_EQ(game().jump_buffer, 0.15f);
  ticks(2);
  EXPECT_EQ(game().jump_buffer, 0.0f);
  EXPECT_GT(world().get<Transform>(*game().character)->position.y, 0.05f);
  // In the air the same input accelerates at only 12 m/s^2.
  hold({Key::KeyW}, 6);
  EXPECT_LT(horizontal_speed(), 12.0f * 6.0f / 60.0f + 1e-3f);
}

TEST_F(Play, CharacterRespawnsAndFacesItsWay) {
  press({Key::KeyC});
  ticks(10);
  world().get_mut<Transform>(*game().character)->position = {44.0f, -25.0f, 9.0f};
  ticks(2);
  Vec3 p = world().get<Transform>(*game().character)->position;
  EXPECT_NEAR(p.x, 44.0f, 1e-3f);
  EXPECT_GT(p.y, -1.0f);
  EXPECT_NEAR(p.z, 9.0f, 1e-3f);
  game().yaw = 0.0f;
  hold({Key::KeyS}, 120);  // walking toward +Z: the visor (-Z) turns to +Z, a yaw of pi
  Quat q = world().get<Transform>(*game().character)->rotation;
  EXPECT_NEAR(std::fabs(q.y), 1.0f, 1e-3f);
}

TEST_F(Play, TheYardStandsAndTheWallBreaks) {
  ticks(600);
  // The tower's top box and the pyramid's top box are still on top.
  float tower_top = 0.0f, pyramid_top = 0.0f;
  world().query<const Transform&, const YardPiece&>().for_each(
      [&](Entity, const Transform& t, const YardPiece&) {
        if (std::fabs(t.position.x + 36.0f) < 0.3f && std::fabs(t.position.z + 10.0f) < 0.3f)
          tower_top = std::max(tower_top, t.position.y);
        if (std::fabs(t.position.x + 48.0f) < 0.3f && std::fabs(t.position.z + 10.0f) < 0.3f)
          pyramid_top = std::max(pyramid_top, t.position.y);
      });
  // Stacked contacts give a little under the weight above them (about 1 cm at
  // the tower's foot), so "standing" is the top box still on top.
  EXPECT_NEAR(tower_top, 19.5f, 0.3f);
  EXPECT_NEAR(pyramid_top, 9.5f, 0.3f);

  // A fast heavy shot into the wall breaks welds.
  game().target = {0.0f, 1.5f, -57.0f};
  game().yaw = 0.0f;
  game().pitch = 0.0f;
  game().distance = 12.0f;
  ctx().renderer.width = 1280;
  ctx().renderer.height = 720;
  ctx().input.mouse_position = {640.0f, 360.0f};
  ctx().input.key(Key::ShiftLeft, true, false);
  press({Key::KeyF});
  ctx().input.key(Key::ShiftLeft, false, false);
  int broken = 0;
  for (int i = 0; i < 60; ++i) {
    app_->tick(kFrame, false);
    for (const auto& e : ctx().physics.events) broken += e.kind == SceneEventKind::JointBroke;
    if (i % 5 == 0) {
      auto t = world().get<Transform>(game().projectiles.back());
      std::printf("tick %d shot %f %f %f events %zu\n", i, t->position.x, t->position.y, t->position.z,
                  ctx().physics.events.size());
    }
  }
  EXPECT_GT(broken, 0);
}

std::uint64_t run_hash(Play& test, std::unique_ptr<ostrel_app::App<GameState>> app, int steps) {
  (void)test;
  for (int i = 0; i < steps; ++i) app->tick(kFrame, false);
  return app->context.physics.state_hash();
}

TEST_F(Play, TheWholeWorldSteppedTwiceGivesOneHash) {
  std::uint64_t first = run_hash(*this, make_app(), 600);
  std::uint64_t second = run_hash(*this, make_app(), 600);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, 0xcbf29ce484222325ull);  // bodies were hashed
  // Pinned: work that only makes the engine faster leaves every bit of the
  // world as it was; a change meant to move results updates it.
  EXPECT_EQ(first, 0xb29a43961f518147ull) << ostrel_log::format("the hash is now 0x{:016x}ull", first);
}

// Twenty seconds of scripted play: orbit, walk, jump, shots, pokes, R, T, J,
// the presets and night. Nothing is logged as an error, and two runs end on
// one hash.
std::uint64_t played_session(std::unique_ptr<ostrel_app::App<GameState>> app, int& errors) {
  static int error_count;
  error_count = 0;
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
    if (r.level == ostrel_log::LogLevel::Error) ++error_count;
  });
  auto& c = app->context;
  c.renderer.width = 1280;
  c.renderer.height = 720;
  struct Step {
    int frame;
    Key key;
    bool down;
  };
  const Step script[] = {
      {30, Key::Digit2, true},      {31, Key::Digit2, false}, {60, Key::KeyF, true},
      {61, Key::KeyF, false},       {90, Key::KeyE, true},    {91, Key::KeyE, false},
      {120, Key::KeyJ, true},       {121, Key::KeyJ, false},  {150, Key::KeyT, true},
      {151, Key::KeyT, false},      {180, Key::KeyR, true},   {181, Key::KeyR, false},
      {200, Key::KeyN, true},       {201, Key::KeyN, false},  {220, Key::KeyC, true},
      {221, Key::KeyC, false},      {240, Key::KeyW, true},   {400, Key::KeyW, false},
      {410, Key::Space, true},      {411, Key::Space, false}, {420, Key::KeyD, true},
      {520, Key::KeyD, false},      {600, Key::Digit4, true}, {601, Key::Digit4, false},
      {660, Key::ShiftLeft, true},  {661, Key::KeyF, true},   {662, Key::KeyF, false},
      {663, Key::ShiftLeft, false}, {700, Key::Digit5, true}, {701, Key::Digit5, false},
      {800, Key::KeyG, true},       {801, Key::KeyG, false},  {900, Key::Digit6, true},
      {901, Key::Digit6, false},    {1000, Key::KeyJ, true},  {1001, Key::KeyJ, false},
  };
  std::size_t next = 0;
  for (int frame = 0; frame < 1200; ++frame) {
    while (next < std::size(script) && script[next].frame == frame) {
      c.input.key(script[next].key, script[next].down, false);
      ++next;
    }
    // Orbit with the mouse now and then.
    c.input.mouse_position = {640.0f + static_cast<float>(frame % 200), 360.0f};
    if (frame % 300 < 20) {
      c.input.buttons[0] = true;
      c.input.mouse_delta = {3.0f, 1.0f};
    } else {
      c.input.buttons[0] = false;
    }
    app->tick(kFrame, false);
  }
  ostrel_log::log::set_hook(nullptr);
  errors = error_count;
  return c.physics.state_hash();
}

TEST_F(Play, ATwentySecondSessionIsQuietAndRepeatable) {
  int errors_first = 0, errors_second = 0;
  std::uint64_t first = played_session(make_app(), errors_first);
  std::uint64_t second = played_session(make_app(), errors_second);
  EXPECT_EQ(errors_first, 0);
  EXPECT_EQ(errors_second, 0);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace zelk_game::testing
