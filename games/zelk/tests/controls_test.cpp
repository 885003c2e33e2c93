/*
 * Plays keys, mouse and wheel into the game's input and checks what the frames leave in the game
 * state, the context and the world. Many tests set the input, call update and then close the input
 * frame, so what is pressed counts for that one frame; the two log tests run whole ticks instead.
 * State carries over from step to step within a test, so the order of presses is part of the
 * expected result. The lighting tests set the game's fields directly and read the frame that
 * render fills.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "game_fixture.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/physics.hpp"
#include "ostrel_scene/scene_file.hpp"

namespace zelk_game::testing {
namespace {

using ostrel_ecs::Entity;
using ostrel_platform::Key;
using ostrel_scene::components::Parent;
using ostrel_scene::components::Tint;
using ostrel_scene::physics::CharacterBody;
using ostrel_scene::physics::Collider;
using ostrel_scene::physics::ColliderShape;
using ostrel_scene::physics::RigidBody;

using Controls = GameTest;

// One row per frame: the keys pressed, then what the frame leaves.
TEST_F(Controls, KeyActions) {
  // The rows build on each other: each starts from the state the one before it left, so a row
  // cannot be moved or removed without changing those after it.
  struct Row {
    std::vector<Key> keys;
    bool paused;
    float time_scale;
    std::uint32_t pending_steps;
    bool walk;
    std::uint8_t outline;
  };
  // The two queued steps stay at 2 after the pause ends, because only update is called here and it
  // does not use them up. The time scale halves or doubles with each press, from 1 down to 0.125.
  const Row rows[] = {
      {{Key::Period}, false, 1.0f, 0, false, 0},              // "." while running does nothing
      {{Key::Space, Key::Period}, true, 1.0f, 1, false, 0},   // pause and queue one step in one frame
      {{Key::Period}, true, 1.0f, 2, false, 0},               //
      {{Key::Space}, false, 1.0f, 2, false, 0},               //
      {{Key::BracketLeft}, false, 0.5f, 2, false, 0},         //
      {{Key::BracketLeft}, false, 0.25f, 2, false, 0},        //
      {{Key::BracketLeft}, false, 0.125f, 2, false, 0},       //
      {{Key::BracketLeft}, false, 0.125f, 2, false, 0},       // the lower limit holds
      {{Key::BracketRight}, false, 0.25f, 2, false, 0},       //
      {{Key::KeyG}, false, 0.25f, 2, false, 1},               //
      {{Key::KeyG}, false, 0.25f, 2, false, 2},               //
      {{Key::KeyG}, false, 0.25f, 2, false, 0},               // three presses: off again
      {{Key::KeyC}, false, 0.25f, 2, true, 0},                // walk mode
      {{Key::Space}, false, 0.25f, 2, true, 0},               // in walk mode Space jumps, never pauses
      {{Key::Digit3}, false, 0.25f, 2, false, 0},             // a preset leaves walk mode
      {{Key::KeyC, Key::Digit2}, false, 0.25f, 2, false, 0},  // a preset with C leaves it off
  };
  int frame = 0;
  for (const Row& row : rows) {
    // The keys go down before update and up after it, so update sees them held; end_frame then
    // closes the input before the next row.
    for (Key k : row.keys) ctx().input.key(k, true, false);
    game().update(ctx());
    for (Key k : row.keys) ctx().input.key(k, false, false);
    ctx().input.end_frame();
    EXPECT_EQ(ctx().paused, row.paused) << "frame " << frame;
    EXPECT_EQ(ctx().time_scale, row.time_scale) << "frame " << frame;
    EXPECT_EQ(ctx().pending_steps, row.pending_steps) << "frame " << frame;
    EXPECT_EQ(game().walk, row.walk) << "frame " << frame;
    EXPECT_EQ(game().outline_mode, row.outline) << "frame " << frame;
    ++frame;
  }
  // The jump was armed in walk mode; the later preset won over the earlier.
  EXPECT_EQ(game().jump_buffer, 0.15f);
  // Distance and target come from Digit2 in the last row, replacing what Digit3 set in the row
  // before.
  EXPECT_EQ(game().distance, 38.0f);
  EXPECT_EQ(game().target, (Vec3{-45.0f, 2.0f, 2.0f}));
}

// Starts outside the range of 0.125 to 4. Raising 16 brings it down to the upper limit, while
// lowering it only halves it, so each key applies just the limit in its own direction.
TEST_F(Controls, TimeScaleLimitsFromOutsideTheRange) {
  ctx().time_scale = 16.0f;
  press({Key::BracketRight});
  EXPECT_EQ(ctx().time_scale, 4.0f);
  ctx().time_scale = 16.0f;
  press({Key::BracketLeft});
  EXPECT_EQ(ctx().time_scale, 8.0f);  // halved, still above the range
  // Halving zero gives zero, so it is the lower limit alone that brings the scale back to 0.125.
  ctx().time_scale = 0.0f;
  press({Key::BracketLeft});
  EXPECT_EQ(ctx().time_scale, 0.125f);
  press({Key::Escape});
  EXPECT_TRUE(ctx().quit);
}

TEST_F(Controls, SwitchesAndPresets) {
  press({Key::KeyN, Key::KeyB, Key::KeyK});
  EXPECT_TRUE(game().night);
  EXPECT_FALSE(game().bloom);
  EXPECT_FALSE(game().shadows);
  press({Key::Digit1, Key::Digit6});
  EXPECT_EQ(game().distance, 42.0f);
  EXPECT_EQ(game().target, (Vec3{4.0f, 3.0f, -51.0f}));
  EXPECT_EQ(game().yaw, 0.6f);  // presets leave the angles
}

// The queue keeps the newest shots: the 31st pushes out the oldest, and its entity must be
// despawned too, not just forgotten.
TEST_F(Controls, ShotsAreCappedAtThirty) {
  Entity first;
  for (int i = 0; i < 31; ++i) {
    press({Key::KeyF});
    // Taken right after the first shot, since the last one removes this handle from the queue.
    if (i == 0) first = game().projectiles.front();
  }
  EXPECT_EQ(game().projectiles.size(), 30u);
  EXPECT_FALSE(world().is_alive(first));
  Entity plain = game().projectiles.back();
  EXPECT_EQ(world().get<Transform>(plain)->scale, (Vec3{0.7f, 0.7f, 0.7f}));
  EXPECT_FALSE(world().get<RigidBody>(plain)->bullet);
  EXPECT_EQ(world().get<Collider>(plain)->density, 4000.0f);

  // Shift is set outside press so that it is already down when F arrives, and it is released
  // afterwards so that it does not affect later input.
  ctx().input.key(Key::ShiftLeft, true, false);
  press({Key::KeyF});
  ctx().input.key(Key::ShiftLeft, false, false);
  Entity fast = game().projectiles.back();
  EXPECT_EQ(world().get<Transform>(fast)->scale, (Vec3{0.25f, 0.25f, 0.25f}));
  auto rb = world().get<RigidBody>(fast);
  EXPECT_TRUE(rb->bullet);
  // The velocity is a direction times a speed, so its length is only near 120 after rounding.
  EXPECT_NEAR(ostrel_math::length(rb->velocity), 120.0f, 1e-3f);
  auto col = world().get<Collider>(fast);
  EXPECT_EQ(col->density, 8000.0f);
  EXPECT_EQ(col->restitution, 0.0f);
  EXPECT_EQ(world().get<Tint>(fast)->glow, (ostrel_math::Color{2.0f, 0.06620952f, 0.01121078f, 1.0f}));
}

TEST_F(Controls, CameraWheelAndPitch) {
  ctx().input.wheel = 2.0f;
  game().update(ctx());
  ctx().input.end_frame();
  // Each wheel notch multiplies the distance by 0.9: two notches take 60 to 60 * 0.81 = 48.6.
  EXPECT_NEAR(game().distance, 60.0f * 0.81f, 1e-4f);
  for (int i = 0; i < 100; ++i) {
    // Negative notches move the camera out. They are set anew for each frame, and 100 frames are
    // far more than it takes to reach 160, so the limit is also shown to hold.
    ctx().input.wheel = -5.0f;
    game().update(ctx());
    ctx().input.end_frame();
  }
  EXPECT_EQ(game().distance, 160.0f);
  // Dragging past the orbit limit comes back to it in the same frame.
  ctx().input.buttons[0] = true;
  // A drag this long would carry the pitch far past its limit if it were not clamped.
  ctx().input.mouse_delta = {0.0f, 1000.0f};
  game().update(ctx());
  ctx().input.end_frame();
  EXPECT_EQ(game().pitch, 1.5f);
}

TEST_F(Controls, WalkInputFollowsTheCamera) {
  press({Key::KeyC});
  ASSERT_TRUE(game().character);
  EXPECT_EQ(game().yaw, 3.14159265f);
  EXPECT_EQ(game().distance, 7.0f);
  EXPECT_EQ(game().pitch, 0.35f);
  struct Case {
    std::vector<Key> held;
    Vec3 expected;
  };
  // Entering walk mode turned the camera, so the yaw is set back to 0. There the view looks toward
  // -Z, and the expected directions for W, S and D can be read straight off the axes.
  game().yaw = 0.0f;
  const Case cases[] = {
      {{Key::KeyW}, {0.0f, 0.0f, -1.0f}},
      {{Key::KeyS}, {0.0f, 0.0f, 1.0f}},
      {{Key::KeyD}, {1.0f, 0.0f, 0.0f}},
      {{Key::KeyW, Key::KeyD}, {0.70710677f, 0.0f, -0.70710677f}},  // diagonal is length 1
      {{}, {0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    for (Key k : c.held) ctx().input.key(k, true, false);
    game().update(ctx());
    // Releases the keys so that they do not add to the next case; the last one, with nothing held,
    // shows that the input falls back to zero.
    for (Key k : c.held) ctx().input.key(k, false, false);
    ctx().input.end_frame();
    EXPECT_NEAR(game().walk_input.x, c.expected.x, 1e-6f);
    EXPECT_EQ(game().walk_input.y, 0.0f);
    EXPECT_NEAR(game().walk_input.z, c.expected.z, 1e-6f);
  }
}

TEST_F(Controls, CharacterIsThreeEntitiesAndIsRemadeWithoutOrphans) {
  // Counted before the character exists, so both checks below measure exactly what it adds.
  std::uint64_t live = world().live();
  press({Key::KeyC});
  ASSERT_TRUE(game().character);
  Entity root = *game().character;
  EXPECT_EQ(world().live(), live + 3u);
  EXPECT_TRUE(world().has<CharacterBody>(root));
  // Removes only the root, leaving its parts with a parent that is gone. Walk mode is still on, so
  // two presses are needed before a new character is made.
  world().despawn(root);
  press({Key::KeyC});  // walk off
  press({Key::KeyC});  // on again: a new character, the old parts gone
  EXPECT_NE(*game().character, root);
  // Three more than at the start and not five: the two parts of the lost character have been
  // removed as well.
  EXPECT_EQ(world().live(), live + 3u);
  std::size_t orphans = 0;
  world().query<const Parent&>().for_each([&](Entity, const Parent& p) {
    if (p.entity == root) ++orphans;
  });
  EXPECT_EQ(orphans, 0u);
}

TEST_F(Controls, TitleLine) {
  ctx().fps = 59.6f;
  // The title sums over the passes: 3 + 4 = 7 draws, and 4000 + 8700 = 12700 triangles, cut to
  // 12k. The frame rate is rounded instead, 59.6 to 60.
  ctx().renderer.stats.passes = {{"shadow", 4000, 3, 3, 0.0f}, {"opaque", 8700, 4, 9, 0.0f}};
  ctx().renderer.stats.lights = 3;
  EXPECT_EQ(
      title_line(game(), ctx()),
      "Ostrel zelk | 60 fps | 7 draws | 12k tris | 3 lights | bodies 0 (awake 0) | contacts 0 | physics 0.00 "
      "ms | x1");
  ctx().time_scale = 0.5f;
  EXPECT_TRUE(title_line(game(), ctx()).ends_with("| x0.5"));
  // While paused, the word takes the place of the time scale, which is still 0.5.
  ctx().paused = true;
  EXPECT_TRUE(title_line(game(), ctx()).ends_with("| paused"));

  // The first frame writes one, then one every half second, also while paused.
  ctx().frame_dt = 0.2f;
  // At 0.2 s a frame, the three frames after the first title add up to 0.6 s, the first sum past
  // half a second, so index 3 writes the next one.
  std::vector<bool> written;
  for (int i = 0; i < 6; ++i) {
    // Cleared before each update, so a title left from an earlier frame is not counted as a new
    // one.
    ctx().pending_title.reset();
    game().update(ctx());
    written.push_back(ctx().pending_title.has_value());
  }
  EXPECT_EQ(written, (std::vector<bool>{true, false, false, true, false, false}));
}

TEST_F(Controls, SceneOutcomeIsLoggedOnce) {
  static std::vector<std::string> lines;
  // The list is static so that the hook can reach it without a capture, and it must be emptied in
  // case the test runs more than once in a process.
  lines.clear();
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
    if (r.target == "zelk_game") lines.emplace_back(r.message);
  });
  // Five ticks give the game several chances to repeat the message, yet only one line may come.
  for (int i = 0; i < 5; ++i) app_->tick(1.0 / 60.0, false);
  ostrel_log::log::set_hook(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("scene ready: ")) << lines[0];
  EXPECT_TRUE(game().scene_reported);
}

// P prints the scene as a person reads it: a heading, then one record per
// line of the pretty JSON, so no line feed reaches the logger's escaping.
TEST_F(Controls, PrintingTheSceneLogsOneRecordPerLine) {
  // Runs the scene in before the hook is set, so the "scene ready" line is not among the records.
  for (int i = 0; i < 5; ++i) app_->tick(1.0 / 60.0, false);
  static std::vector<std::string> lines;
  lines.clear();
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
    if (r.target == "zelk_game") lines.emplace_back(r.message);
  });
  ::testing::internal::CaptureStderr();
  press({Key::KeyP});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ostrel_log::log::set_hook(nullptr);
  // Must stop the test if too little was logged, as the checks below index into the list.
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "scene as saved:");
  std::string joined;
  // Starts after the heading. Each record gets its line feed back, so the joined text can be
  // compared with the JSON written in one piece.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find('\n'), std::string::npos) << i;
    joined += lines[i] + "\n";
  }
  std::string want;
  // Writes the scene a second time, so the comparison needs the world to be unchanged since the
  // key press.
  ostrel_scene::scene_file::write(world()).write(want, true);
  EXPECT_EQ(joined, want + "\n");
  EXPECT_EQ(lines[1], "{");
  EXPECT_EQ(lines.back(), "}");
  // On standard error each record is a line of its own, with no escapes.
  EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')), lines.size());
  // Looks for a backslash followed by an n, which is how an escaped line feed would show.
  EXPECT_EQ(err.find("\\n"), std::string::npos);
  EXPECT_NE(err.find("[INFO] zelk_game:   \"entities\": ["), std::string::npos) << err.substr(0, 300);
}

using Lighting = GameTest;

// Night alone sets exposure and sun. Bloom strength depends on both switches: zero when bloom is
// off, otherwise 0.08 by day and 0.14 by night.
TEST_F(Lighting, DayNightAndBloom) {
  struct Case {
    bool night, bloom;
    float bloom_strength, exposure, sun_intensity;
  };
  const Case cases[] = {
      {false, true, 0.08f, 1.0f, 3.2f},
      {false, false, 0.0f, 1.0f, 3.2f},
      {true, true, 0.14f, 1.5f, 0.25f},
      {true, false, 0.0f, 1.5f, 0.25f},
  };
  for (const Case& c : cases) {
    game().night = c.night;
    game().bloom = c.bloom;
    ostrel_render::RenderFrame frame;
    game().render(ctx(), frame);
    EXPECT_EQ(frame.bloom_strength, c.bloom_strength);
    EXPECT_EQ(frame.exposure, c.exposure);
    EXPECT_EQ(frame.sun_intensity, c.sun_intensity);
  }
}

// With both angles at zero the camera sits straight behind the target on +Z: 3 + 10 = 13, with x
// and y unchanged. The field of view, 1.0471976, is 60 degrees in radians.
TEST_F(Lighting, CameraFormula) {
  game().yaw = 0.0f;
  game().pitch = 0.0f;
  game().distance = 10.0f;
  game().target = {1.0f, 2.0f, 3.0f};
  ostrel_render::RenderFrame frame;
  game().render(ctx(), frame);
  EXPECT_EQ(frame.camera.position, (Vec3{1.0f, 2.0f, 13.0f}));  // looking toward -Z
  EXPECT_EQ(frame.camera.target, game().target);
  EXPECT_EQ(frame.camera.fov_y, 1.0471976f);
  EXPECT_EQ(frame.camera.near, 0.1f);

  // The pick ray through the middle of the screen is the view direction.
  ctx().renderer.width = 1280;
  ctx().renderer.height = 720;
  // The exact middle, (640, 360), is where the pick ray and the view direction must agree; it
  // starts at the camera itself.
  ctx().input.mouse_position = {static_cast<float>(ctx().renderer.width) / 2.0f,
                                static_cast<float>(ctx().renderer.height) / 2.0f};
  Ray ray = pick_ray(game(), ctx());
  EXPECT_EQ(ray.origin, frame.camera.position);
  EXPECT_NEAR(ray.direction.z, -1.0f, 1e-5f);
}

}  // namespace
}  // namespace zelk_game::testing
