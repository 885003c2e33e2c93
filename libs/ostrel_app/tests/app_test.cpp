#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include "ostrel_app/runner.hpp"
#include "ostrel_log/clock.hpp"
#include "ostrel_test_support/test_window.hpp"
#include "win32_standin/test.hpp"

namespace ostrel_app_tests {
// The world's own creation goes unreported, so a component stands in for it. The expected lists
// hold one "+World" and one "-World" although the sentinel starts as a temporary, so a moved-from
// token has to stay silent.
struct Sentinel {
  // Reports "World" when the world that holds it is dropped.
  ostrel_app::lifecycle::Token token{"World"};
};
}  // namespace ostrel_app_tests

// The specialisation has to be declared before the first insert of a Sentinel instantiates the
// template, which is why it stands between the two namespaces.
template <>
struct ostrel_ecs::Component<ostrel_app_tests::Sentinel> {
  static constexpr std::string_view path = "ostrel_app_tests::Sentinel";
  static constexpr bool saved = false;
};

namespace ostrel_app {
namespace {

using ostrel_platform::win32::events::Close;
using ostrel_platform::win32::events::Key;
using ostrel_platform::win32::events::Resized;
using ostrel_render::RenderFrame;

// ---- probes and the fake clock ----

std::vector<std::string> g_lifecycle;

// Writes "+Renderer" for a part made and "-Renderer" for one dropped, so one list holds both
// orders.
void record_lifecycle(std::string_view name, bool alive) {
  g_lifecycle.push_back(std::string(alive ? "+" : "-") + std::string(name));
}

// Milliseconds, while the app's clock reports seconds: 1000 here reads as 1.0 there. Time stands
// still unless a test or a fixed step advances it, so measured spans are exact.
double g_now_ms = 0.0;
double fake_clock() {
  return g_now_ms;
}

// A game that counts its hooks and, when told to, quits after some frames.
struct TestGame {
  // The settings and logs are static because the app creates the game itself through init, leaving
  // a test no instance to configure beforehand. They also stay readable after run has destroyed
  // the game.
  static inline int quit_after = -1;  // updates before quit; -1: never
  static inline std::vector<double> step_elapsed;
  static inline std::string title;
  static inline bool add_light = false;
  static inline std::vector<bool> pressed_in_steps;
  static inline std::vector<bool> pressed_in_updates;
  static inline double step_cost_ms = 0.0;  // the fake clock's advance per fixed step
  static inline std::uint32_t steps_on_first_update = 0;
  static inline int signal_at_step = -1;  // raises SIGTERM in that fixed step

  int fixed_updates = 0;
  int updates = 0;
  int renders = 0;
  ostrel_app::lifecycle::Token token{"Game"};

  // Spawns the one entity that the statistics test counts. The sentinel goes in before the game's
  // own token is made, which puts "+World" ahead of "+Game".
  static TestGame init(AppContext& c) {
    ostrel_ecs::Entity e = c.world.spawn();
    c.world.insert(e, ostrel_app_tests::Sentinel{});
    return TestGame{};
  }
  void fixed_update(AppContext& c) {
    ++fixed_updates;
    // The clock moves inside the step, so the budget check before the next single step sees what
    // this one cost.
    g_now_ms += step_cost_ms;
    // The counter has already been raised, so steps count from 1 and the default of -1 never
    // matches.
    if (fixed_updates == signal_at_step) std::raise(SIGTERM);
    step_elapsed.push_back(c.elapsed);
    pressed_in_steps.push_back(c.input.key_pressed(ostrel_platform::Key::KeyA));
  }
  void update(AppContext& c) {
    ++updates;
    // Only the first update asks for steps; repeating the request would refill the queue on every
    // frame and it would never drain.
    if (updates == 1) c.add_pending_steps(steps_on_first_update);
    pressed_in_updates.push_back(c.input.key_pressed(ostrel_platform::Key::KeyA));
    if (!title.empty()) c.pending_title = title;
    if (quit_after >= 0 && updates >= quit_after) c.quit = true;
  }
  void render(AppContext&, RenderFrame& frame) {
    ++renders;
    frame.exposure = 1.5f;
    // One default light per render call. The default kind is a point light, as the gizmo tests
    // rely on.
    if (add_light) frame.lights.push_back(ostrel_render::Light{});
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32_standin::test::reset();
    win32_standin::test::set_real_sleep(false);
    window_ = Window(ostrel_test_support::test_window());
    g_lifecycle.clear();
    TestGame::quit_after = -1;
    TestGame::step_elapsed.clear();
    TestGame::title.clear();
    TestGame::add_light = false;
    TestGame::pressed_in_steps.clear();
    TestGame::pressed_in_updates.clear();
    TestGame::step_cost_ms = 0.0;
    TestGame::steps_on_first_update = 0;
    TestGame::signal_at_step = -1;
    g_now_ms = 1000.0;
    ostrel_log::clock::set_time_source(&fake_clock);
  }
  // Both hooks are global function pointers; clearing them keeps a later test from writing to this
  // one's list or reading its clock.
  void TearDown() override {
    ostrel_app::lifecycle::set(nullptr);
    ostrel_log::clock::set_time_source(nullptr);
  }

  // Presents without waiting for a display refresh, so ticks run at once.
  static AppConfig unpaced() {
    AppConfig config;
    config.vsync = false;
    return config;
  }

  std::unique_ptr<App<TestGame>> make(std::optional<host::Host> host = std::nullopt,
                                      AppConfig config = unpaced()) {
    // A failed creation is reported by the expectation, but the dereference below still needs a
    // value, so tests of failing start-up call create_with_host themselves.
    auto app = App<TestGame>::create_with_host(window_, std::move(config), std::move(host));
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }

  // Starts empty and is filled by SetUp. An app held by a test body is destroyed before this
  // member, so the window outlives it.
  Window window_{nullptr};
};

// ---- configuration and start-up ----

TEST_F(AppTest, DefaultsAndTheFixedStep) {
  AppConfig c = AppConfig::defaults();
  EXPECT_EQ(c.title, "Ostrel");
  EXPECT_EQ(c.assets, "assets");
  EXPECT_EQ(c.width, 1280u);
  EXPECT_EQ(c.height, 720u);
  EXPECT_EQ(c.fixed_hz, 60.0f);
  EXPECT_EQ(c.msaa, 4u);
  EXPECT_TRUE(c.vsync);

  auto app = make();
  // The float nearest to 1/60 lies slightly above it. Several step counts further down depend on
  // that difference.
  EXPECT_EQ(app->context.fixed_dt, 0.016666668f);
  EXPECT_EQ(app->context.time_scale, 1.0f);
  EXPECT_FALSE(app->context.paused);
  // Start-up reads the fake clock at 1000 ms, so the first frame's dt is measured from 1.0 s.
  EXPECT_EQ(app->last_frame_time, 1.0);
  EXPECT_EQ(app->context.renderer.samples, 4u);
  // The mark is taken before the asset store adds its four built-in meshes.
  EXPECT_EQ(app->renderer_mark.meshes, 0u);
  EXPECT_EQ(app->context.renderer.meshes.size(), 4u);
  EXPECT_EQ(app->context.world.registry().size(), 21u + 1u);  // the scene's and the sentinel
}

TEST_F(AppTest, StartUpAndTeardownFollowTheirOrder) {
  // Set before the host is built, or its "+Host" would be missed.
  ostrel_app::lifecycle::set(&record_lifecycle);
  // The reset destroys the app within this statement, while the hook is still in place to record
  // the teardown.
  make(host::Host{}).reset();
  // The sentinel joins the world inside the game's initialise hook, so the
  // world reports itself made after the game's token.
  EXPECT_EQ(g_lifecycle,
            (std::vector<std::string>{"+Host",          "+Renderer", "+Assets",         "+TransformCache",
                                      "+ScenePhysics",  "+Ui",       "+Audio",          "+ParticleSystem",
                                      "+ShaderEffects", "+World",    "+Game",           "-Game",
                                      "-World",         "-Assets",   "-TransformCache", "-ScenePhysics",
                                      "-Renderer",      "-Ui",       "-Audio",          "-ParticleSystem",
                                      "-ShaderEffects", "-Host"}));
}

// A window without a handle makes the renderer fail. make_context reports the renderer only after
// that check, so the list shows just the host coming and going.
TEST_F(AppTest, RendererFailureDropsTheChannelAndMakesNothingElse) {
  ostrel_app::lifecycle::set(&record_lifecycle);
  Window no_window(nullptr);
  auto app = App<TestGame>::create_with_host(no_window, AppConfig{}, host::Host{});
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error(), "Creating the swap chain failed (error 0x80070057)");
  EXPECT_EQ(g_lifecycle, (std::vector<std::string>{"+Host", "-Host"}));
}

TEST_F(AppTest, RunEndsWithStatusZeroAfterQuitAndTearsDownBeforeTheWindow) {
  TestGame::quit_after = 3;
  TestGame::title = "frames";
  // Static because the hook below is a lambda without captures, passed as a plain function
  // pointer. Statics outlive the test, so they are cleared by hand before use.
  static HWND window_during_renderer_drop;
  static bool window_alive_then;
  static std::string title_then;
  window_during_renderer_drop = nullptr;
  window_alive_then = false;
  title_then.clear();
  ostrel_app::lifecycle::set([](std::string_view name, bool alive) {
    // The renderer's drop is a moment when the app is going but the window should still exist; the
    // handle is kept to check after run returns that the window has gone too.
    if (name == "Renderer" && !alive) {
      HWND w = win32_standin::test::focus();
      window_during_renderer_drop = w;
      window_alive_then = w != nullptr && win32_standin::test::is_window(w);
      if (window_alive_then) title_then = win32_standin::test::title_utf8(w);
    }
  });
  AppConfig config;
  config.title = "probe run";
  EXPECT_EQ(runner::run<TestGame>(config), 0);
  EXPECT_TRUE(window_alive_then);
  // The window opened as "probe run", so this value can only come from the title the game
  // requested.
  EXPECT_EQ(title_then, "frames");  // the pending title was applied
  ASSERT_NE(window_during_renderer_drop, nullptr);
  EXPECT_FALSE(win32_standin::test::is_window(window_during_renderer_drop));
  EXPECT_TRUE(win32_standin::test::message_boxes().empty());
}

// The window comes before everything else: with no window, no subsystem or host is reported, and
// one message box tells the user.
TEST_F(AppTest, RunWithoutAWindowEndsWithStatusOne) {
  ostrel_app::lifecycle::set(&record_lifecycle);
  win32_standin::test::fail_next_window_creation();
  EXPECT_EQ(runner::run<TestGame>(AppConfig{}), 1);
  EXPECT_TRUE(g_lifecycle.empty());
  auto boxes = win32_standin::test::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not open a window.");
  EXPECT_EQ(boxes[0].caption, "Ostrel");
}

// ---- the tick ----

TEST_F(AppTest, FixedStepsPerTickFollowTheAccumulator) {
  struct Case {
    const char* name;
    double dt;
    std::vector<std::uint32_t> steps;  // per tick
  };
  // Widened from float exactly as the app's own step is, so comparisons with the accumulator use
  // the same value.
  const double fixed = static_cast<double>(0.016666668f);
  // At 1/60 the first tick falls just short of the slightly longer float step and runs nothing;
  // from then on each tick completes the step before it. At 1/30 the first tick likewise gives 1,
  // then 2 each time. A quarter second is worth nearly 15 steps but meets the cap of 8.
  const Case cases[] = {
      {"steady 1/60", 1.0 / 60.0, {0, 1, 1, 1, 1}},    {"steady 1/120", 1.0 / 120.0, {0, 0, 1, 0, 1, 0, 1}},
      {"steady 1/30", 1.0 / 30.0, {1, 2, 2, 2}},       {"a quarter second", 0.25, {8, 8}},
      {"eight and a half steps", 8.5 * fixed, {8, 8}}, {"nothing", 0.0, {0, 0}},
  };
  for (const Case& c : cases) {
    auto app = make();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      app->tick(c.dt, true);
      EXPECT_EQ(app->stats.fixed_steps, c.steps[i]) << c.name << " tick " << i;
      // No whole step may stay in the accumulator after a tick, even when the cap was reached.
      EXPECT_LT(app->accumulator, fixed) << c.name;
    }
  }
}

// The same pattern as with direct ticks, but with dt taken from the clock. A 300 ms stall reaches
// the tick as 0.25 s, and a clock that does not move gives a dt of 0 and no steps.
TEST_F(AppTest, FramesOnTheClockStepAsTheirMeasuredDt) {
  struct Case {
    const char* name;
    double ms_per_frame;
    std::vector<std::uint32_t> steps;
    float frame_dt;  // the dt each frame hands the tick
  };
  const Case cases[] = {
      {"60 Hz", 1000.0 / 60.0, {0, 1, 1, 1, 1}, 1.0f / 60.0f},
      {"120 Hz", 1000.0 / 120.0, {0, 0, 1, 0, 1, 0}, 1.0f / 120.0f},
      {"a stall", 300.0, {8, 8, 8}, 0.25f},
      {"a frozen clock", 0.0, {0, 0}, 0.0f},
  };
  for (const Case& c : cases) {
    // Must come before make, which takes the starting time from the clock.
    g_now_ms = 1000.0;
    auto app = make();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      g_now_ms += c.ms_per_frame;
      app->frame(window_);
      EXPECT_EQ(app->stats.fixed_steps, c.steps[i]) << c.name << " frame " << i;
      EXPECT_NEAR(app->context.frame_dt, c.frame_dt, 1e-6f) << c.name << " frame " << i;
    }
  }
}

TEST_F(AppTest, AlphaAndTheDroppedBacklog) {
  auto app = make();
  app->tick(1.0 / 60.0, true);
  // The largest float below 1: the accumulator holds almost a whole step, yet alpha must not reach
  // 1 here.
  EXPECT_EQ(app->context.alpha, 0.99999994f);
  app->tick(1.0 / 60.0, true);
  EXPECT_LT(app->context.alpha, 1.0f);
  EXPECT_GT(app->context.alpha, 0.99f);

  app->tick(0.25, true);  // almost 15 steps' worth: 8 run, the rest dropped
  EXPECT_EQ(app->stats.fixed_steps, 8u);
  EXPECT_EQ(app->accumulator, 0.0);
  EXPECT_EQ(app->context.alpha, 0.0f);
  // One step from the second tick and eight from the third; the first ran none.
  EXPECT_EQ(app->context.step_count, 9u);
  EXPECT_EQ(app->game.fixed_updates, 9);
}

TEST_F(AppTest, PauseAndSingleSteps) {
  auto app = make();
  AppContext& c = app->context;
  c.paused = true;
  app->tick(0.1, true);
  EXPECT_EQ(app->stats.fixed_steps, 0u);
  // Alpha stays at 1 on paused ticks, with or without single steps. Only the scaled time stops;
  // frame_dt keeps the real 0.1 s.
  EXPECT_EQ(c.alpha, 1.0f);
  EXPECT_EQ(c.scaled_dt, 0.0f);
  EXPECT_EQ(c.frame_dt, 0.1f);
  EXPECT_EQ(app->render_frame.dt, 0.0f);

  c.pending_steps = 3;
  app->tick(0.1, true);
  EXPECT_EQ(app->stats.fixed_steps, 3u);
  EXPECT_EQ(c.pending_steps, 0u);
  EXPECT_EQ(c.alpha, 1.0f);
  const double fixed = static_cast<double>(c.fixed_dt);
  // Summed term by term because the app adds one step at a time; three times the step could round
  // differently.
  EXPECT_EQ(c.elapsed, fixed + fixed + fixed);
  // The hook sees the time before its own step.
  EXPECT_EQ(TestGame::step_elapsed, (std::vector<double>{0.0, fixed, fixed + fixed}));

  c.paused = false;
  app->accumulator = 0.0;
  c.pending_steps = 2;
  double before = 0.0;
  // A dt of exactly one step leaves nothing behind, so the single steps can be seen not to draw on
  // the accumulator.
  app->tick(fixed, true);  // one step due from the accumulator, then two single steps
  EXPECT_EQ(app->stats.fixed_steps, 3u);
  EXPECT_EQ(app->accumulator, before);
}

TEST_F(AppTest, TimeScaleScalesOnlyTheSimulation) {
  struct Case {
    float scale;
    float scaled;
  };
  const Case cases[] = {{1.0f, 0.1f},
                        {2.0f, 0.2f},
                        {0.5f, 0.05f},
                        {0.0f, 0.0f},
                        {-1.0f, 0.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                        {-std::numeric_limits<float>::infinity(), 0.0f}};
  for (const Case& k : cases) {
    auto app = make();
    app->context.time_scale = k.scale;
    app->tick(0.1, true);
    EXPECT_FLOAT_EQ(app->context.scaled_dt, k.scaled) << k.scale;
    EXPECT_FLOAT_EQ(app->render_frame.dt, k.scaled) << k.scale;
    EXPECT_EQ(app->context.frame_dt, 0.1f) << k.scale;
    if (k.scaled == 0.0f) {
      EXPECT_EQ(app->stats.fixed_steps, 0u) << k.scale;
    }
  }
  // Pausing wins over any scale. The second call shows that the product is not capped: 0.5 s at
  // scale 4 gives 2 s, and only the number of steps per tick is limited.
  EXPECT_EQ(tick::scaled_dt(0.5, true, 4.0f), 0.0);
  EXPECT_EQ(tick::scaled_dt(0.5, false, 4.0f), 2.0);
}

TEST_F(AppTest, AnInfiniteScaleOnAFrozenFrameKeepsTheAccumulatorANumber) {
  auto app = make();
  AppContext& c = app->context;
  const double fixed = static_cast<double>(c.fixed_dt);
  c.time_scale = std::numeric_limits<float>::infinity();
  app->tick(0.0, true);  // infinity times 0
  EXPECT_EQ(app->accumulator, 0.0);
  EXPECT_EQ(c.scaled_dt, 0.0f);
  // Subtracting a step from infinity leaves infinity, so only dropping the backlog at the cap can
  // bring the accumulator back to 0.
  app->tick(0.1, true);  // an infinite backlog: eight steps, then none left
  EXPECT_EQ(app->stats.fixed_steps, 8u);
  EXPECT_EQ(app->accumulator, 0.0);
  c.time_scale = 1.0f;
  // The extra microsecond keeps rounding from leaving the second step just out of reach.
  app->tick(2.0 * fixed + 1e-6, true);
  EXPECT_EQ(app->stats.fixed_steps, 2u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(tick::scaled_dt(nan, false, 1.0f), 0.0);
  EXPECT_EQ(tick::scaled_dt(-0.1, false, 1.0f), 0.0);
}

TEST_F(AppTest, PendingStepsAreHeldToTheLiveMaximum) {
  auto app = make();
  AppContext& c = app->context;
  c.add_pending_steps(5);
  EXPECT_EQ(c.pending_steps, 5u);
  // 5 plus the maximum less 6 is one short of the maximum, so the next request for 2 has to be cut
  // to 1.
  c.add_pending_steps(kMaxSingleSteps - 6);
  EXPECT_EQ(c.pending_steps, kMaxSingleSteps - 1);
  c.add_pending_steps(2);
  EXPECT_EQ(c.pending_steps, kMaxSingleSteps);
  for (int i = 0; i < 20; ++i) c.add_pending_steps(kMaxSingleSteps);  // twenty requests in one write
  EXPECT_EQ(c.pending_steps, kMaxSingleSteps);
  // A plain unsigned sum would wrap here to one less than the current count.
  c.add_pending_steps(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(c.pending_steps, kMaxSingleSteps);
}

// Steps that take longer than a frame's budget go on in the next frames; each
// record keeps the steps its tick ran, so a replay runs them again exactly.
TEST_F(AppTest, ALongRunOfSingleStepsSpreadsOverFramesAndReplaysExactly) {
  // A host is needed because steps are recorded only while there is one.
  auto app = make(host::Host{});
  AppContext& c = app->context;
  c.paused = true;
  // Steps start at 0, 12, 24, 36 and 48 ms into the run; a sixth would start at 60, so it waits.
  TestGame::step_cost_ms = 12.0;  // five start within a frame's 50 ms
  c.add_pending_steps(12);
  std::vector<std::uint32_t> per_frame;
  for (int i = 0; i < 4; ++i) {
    g_now_ms += 16.0;
    app->frame(window_);
    per_frame.push_back(app->recording.frames.back().steps);
    EXPECT_EQ(app->stats.fixed_steps, per_frame.back());
  }
  // 5 + 5 + 2 makes the 12 requested. The fourth frame runs none, which shows the queue is empty.
  EXPECT_EQ(per_frame, (std::vector<std::uint32_t>{5, 5, 2, 0}));
  EXPECT_EQ(c.step_count, 12u);
  EXPECT_EQ(c.pending_steps, 0u);

  // A replay runs each record's steps whole, whatever the clock says.
  ostrel_json::Json result = app->replay(app->recording.frames, 4);
  // Still 12, not 24: the replay counts its steps afresh instead of adding to those of the live
  // run.
  EXPECT_EQ(c.step_count, 12u);
  EXPECT_EQ(*result.get("first_mismatch"), ostrel_json::Json());
  std::vector<std::uint32_t> replayed;
  // Replayed ticks are recorded as well, after the four live frames, which is why the comparison
  // starts at index 4.
  for (std::size_t i = 4; i < app->recording.frames.size(); ++i)
    replayed.push_back(app->recording.frames[i].steps);
  EXPECT_EQ(replayed, per_frame);

  // One step always runs, however slow.
  TestGame::step_cost_ms = 500.0;
  // The first step is run without asking the budget; otherwise steps this slow could leave the
  // queue stuck for good.
  c.add_pending_steps(2);
  app->frame(window_);
  EXPECT_EQ(app->stats.fixed_steps, 1u);
  EXPECT_EQ(c.pending_steps, 1u);
}

// The steps a long run leaves for later frames do not keep the loop from
// the window: SIGTERM (a close like the window's own) ends the run within
// the frame's budget, not after ten thousand steps.
TEST_F(AppTest, SigtermEndsARunWhileSingleStepsArePending) {
  TestGame::steps_on_first_update = kMaxSingleSteps;
  TestGame::step_cost_ms = 10.0;
  // quit_after stays at -1, so the signal is the only thing that can end this run.
  TestGame::signal_at_step = 12;
  static int steps_run;
  steps_run = 0;
  ostrel_app::lifecycle::set([](std::string_view name, bool alive) {
    if (name == "Game" && !alive) steps_run = static_cast<int>(TestGame::step_elapsed.size());
  });
  EXPECT_EQ(runner::run<TestGame>(unpaced()), 0);
  EXPECT_GE(steps_run, 12);
  // The frame in which the signal arrives may still finish. At 10 ms each, five single steps start
  // within 50 ms, on top of at most kMaxStepsPerTick steps from the accumulator.
  EXPECT_LE(steps_run, 12 + static_cast<int>(kMaxStepsPerTick) + 5);
}

TEST_F(AppTest, FramesPerSecondCloseOverHalfASecond) {
  auto app = make();
  for (int i = 0; i < 4; ++i) {
    app->tick(0.1, true);
    EXPECT_EQ(app->context.fps, 0.0f);
  }
  app->tick(0.1, true);
  EXPECT_EQ(app->context.fps, 10.0f);
  EXPECT_EQ(app->fps_frames, 0u);
  app->tick(0.1, true);
  EXPECT_EQ(app->context.fps, 10.0f);
  EXPECT_EQ(app->context.frame, 6u);
}

// The figure is the real rate: frames of 2 s read 0.5 fps, while the tick
// still gets the capped dt; until the first window closes it stays 0.
TEST_F(AppTest, FramesPerSecondCountTheRealLengthOfSlowFrames) {
  struct Case {
    double ms_per_frame;
    float fps;
  };
  for (Case k : {Case{2000.0, 0.5f}, Case{400.0, 2.5f}, Case{100.0, 10.0f}}) {
    auto app = make();
    g_now_ms = 1000.0;
    // The clock was set back after make, so the starting time must follow it. Otherwise the second
    // case would measure its first frame from a time later than now.
    app->last_frame_time = ostrel_log::clock::now();
    int frames = 0;
    // The counter returns to 0 when a window closes, which ends the loop; it also starts at 0,
    // hence the test for the first pass. At 400 ms two frames close the window, and 2 / 0.8 = 2.5.
    while (app->fps_frames != 0 || frames == 0) {
      if (frames > 0) {
        EXPECT_EQ(app->context.fps, 0.0f) << k.ms_per_frame;
      }
      g_now_ms += k.ms_per_frame;
      app->frame(window_);
      ++frames;
      EXPECT_LE(app->context.frame_dt, static_cast<float>(ostrel_app::kMaxFrameDt));
    }
    EXPECT_FLOAT_EQ(app->context.fps, k.fps) << k.ms_per_frame;
    // The real frame length is kept only while a frame runs; afterwards the field reads -1 again.
    EXPECT_EQ(app->frame_seconds, -1.0);
  }
}

// The second argument decides only whether the renderer draws. The game's update and render hooks
// run either way and fill the frame.
TEST_F(AppTest, TickCallsTheGameAndRendersOnlyWhenAsked) {
  auto app = make();
  app->tick(0.0, false);
  EXPECT_EQ(app->game.updates, 1);
  EXPECT_EQ(app->game.renders, 1);
  EXPECT_EQ(app->render_frame.exposure, 1.5f);
  EXPECT_EQ(app->context.renderer.frames_rendered, 0u);
  EXPECT_EQ(app->stats.render_ms, 0.0f);
  app->tick(0.0, true);
  EXPECT_EQ(app->context.renderer.frames_rendered, 1u);
}

TEST_F(AppTest, StepEdgesReachOneStepAndFrameEdgesTheUpdate) {
  auto app = make();
  const double fixed = static_cast<double>(app->context.fixed_dt);
  app->event(window_, Key{ostrel_platform::Key::KeyA, true, false});
  // A press must be seen by the first of several steps only, or one key press would act twice. The
  // small surplus makes sure both steps run.
  app->tick(2.0 * fixed + 1e-6, true);  // two steps
  EXPECT_EQ(TestGame::pressed_in_steps, (std::vector<bool>{true, false}));
  EXPECT_EQ(TestGame::pressed_in_updates, (std::vector<bool>{true}));
  EXPECT_FALSE(app->context.input.in_fixed_step);
  EXPECT_TRUE(app->context.input.key_held(ostrel_platform::Key::KeyA));

  // Pressed in a frame without a step: that frame's update sees it, and so
  // does the step of a later frame, once.
  app->event(window_, Key{ostrel_platform::Key::KeyA, false, false});
  app->event(window_, Key{ostrel_platform::Key::KeyA, true, false});
  TestGame::pressed_in_steps.clear();
  TestGame::pressed_in_updates.clear();
  // Clears the remainder of the first tick so the next three ticks start from a known point: a
  // quarter step runs nothing, then each full step runs one.
  app->accumulator = 0.0;
  app->tick(fixed / 4.0, true);
  app->tick(fixed, true);
  app->tick(fixed, true);
  EXPECT_EQ(TestGame::pressed_in_updates, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(TestGame::pressed_in_steps, (std::vector<bool>{true, false}));
}

TEST_F(AppTest, DebugFlagsDrawLightGizmosAfterTheGame) {
  // The light is added in the render hook, so its gizmo can appear only if the drawing comes after
  // that hook.
  TestGame::add_light = true;
  auto app = make();
  app->tick(0.0, true);
  EXPECT_TRUE(app->render_frame.debug_lines.empty());
  app->debug_lights = true;
  app->debug_physics = true;
  app->tick(0.0, true);
  // 144 end points make 72 lines, which the renderer counts as 72 instances below. A light left
  // over from the first tick would have doubled both. Physics drawing adds nothing, as there are
  // no bodies.
  EXPECT_EQ(app->render_frame.debug_lines.size(), 144u);
  EXPECT_EQ(app->context.renderer.stats.passes[3].instances, 72u);
}

TEST_F(AppTest, TheFrameIsRefilledFromTheWorldEveryTick) {
  auto app = make();
  ostrel_ecs::World& world = app->context.world;
  ostrel_ecs::Entity lamp = world.spawn();
  ostrel_math::transform::Transform at;
  at.position = {0, 2, 0};
  world.insert(lamp, at);
  world.insert(lamp, ostrel_scene::components::Renderable{app->context.assets.builtin_meshes[0], 0});
  world.insert(lamp, ostrel_scene::components::PointLight{});
  app->debug_lights = true;
  // Two rounds are needed: lists that were not emptied would hold two draws and two lights after
  // the second.
  for (int i = 0; i < 2; ++i) {
    app->tick(0.0, true);
    ASSERT_EQ(app->render_frame.draws.size(), 1u);
    ASSERT_EQ(app->render_frame.lights.size(), 1u);
    EXPECT_EQ(app->render_frame.lights[0].position, (ostrel_math::Vec3{0, 2, 0}));
    EXPECT_EQ(app->render_frame.debug_lines.size(), 144u);  // the gizmo of the extracted light
    EXPECT_EQ(app->context.renderer.stats.passes[1].draw_calls, 1u);
  }
}

TEST_F(AppTest, FrameMeasuresDtOnTheClockAndClampsIt) {
  auto app = make();
  g_now_ms = 1300.0;  // 0.3 s after the end of start-up
  EXPECT_TRUE(app->frame(window_));
  EXPECT_EQ(app->context.frame_dt, 0.25f);
  // The real time is stored although dt was cut to 0.25 s, so the 50 ms above the limit are lost
  // and do not lengthen the next frame.
  EXPECT_EQ(app->last_frame_time, 1.3);
  g_now_ms = 1310.0;
  app->frame(window_);
  EXPECT_FLOAT_EQ(app->context.frame_dt, 0.01f);
}

TEST_F(AppTest, QuitEndsTheRunAfterTheFrameCompletes) {
  auto app = make();
  TestGame::quit_after = 2;
  EXPECT_TRUE(app->frame(window_));
  // frame reports the quit by returning false, but the frame counter has still gone up, so the
  // frame was completed first.
  EXPECT_FALSE(app->frame(window_));
  EXPECT_EQ(app->context.frame, 2u);
  EXPECT_TRUE(app->context.quit);
}

TEST_F(AppTest, ResizeGoesToTheRendererOnly) {
  auto app = make(host::Host{});
  app->event(window_, Resized{640, 480});
  EXPECT_EQ(app->context.renderer.width, 640u);
  EXPECT_EQ(app->context.renderer.height, 480u);
  // The host is present, so other events would be queued here; a resize is not, and a replay
  // therefore does not repeat it.
  EXPECT_TRUE(app->pending_events.empty());
}

// ---- frame statistics and the frame record ----

TEST_F(AppTest, WithoutTheChannelNothingIsRecordedOrKept) {
  auto app = make();
  app->event(window_, Key{ostrel_platform::Key::KeyA, true, false});
  g_now_ms += 16.0;
  app->frame(window_);
  EXPECT_TRUE(app->pending_events.empty());
  EXPECT_TRUE(app->recording.frames.empty());
  EXPECT_TRUE(app->stats_history.empty());
  EXPECT_EQ(app->stats.fixed_steps, 0u);  // the stats themselves are still measured
  EXPECT_GE(app->stats.total_ms, 0.0f);
}

TEST_F(AppTest, WithTheChannelEveryFrameIsRecorded) {
  auto app = make(host::Host{});
  app->event(window_, Resized{800, 600});
  app->event(window_, Key{ostrel_platform::Key::KeyA, true, false});
  app->event(window_, Close{});
  app->pending_edits.push_back(ostrel_json::Json::object({{"cmd", "spawn"}}));
  app->context.paused = true;
  app->context.time_scale = 0.5f;
  app->context.pending_steps = 2;
  g_now_ms += 20.0;
  app->frame(window_);
  ASSERT_EQ(app->recording.frames.size(), 1u);
  const FrameRecord& r = app->recording.frames[0];
  // Written as the same subtraction of seconds the app performs, since 0.02 would differ in the
  // last bits and the comparison is exact.
  EXPECT_EQ(r.dt, 1020.0 / 1000.0 - 1.0);  // the clamped clock difference, unchanged
  EXPECT_TRUE(r.paused);
  EXPECT_EQ(r.scale, 0.5f);
  EXPECT_EQ(r.steps, 2u);
  ASSERT_EQ(r.events.size(), 2u);  // the resize is not kept
  // The last event sent was the Close, so the order of arrival is kept once the resize has been
  // left out.
  EXPECT_EQ(r.events[1].index(), 7u);
  ASSERT_EQ(r.edits.size(), 1u);
  // No bodies exist, so the two steps leave the physics state at its empty hash.
  EXPECT_EQ(r.hash, ostrel_scene::physics::kEmptyStateHash);
  EXPECT_TRUE(app->pending_events.empty());
  EXPECT_TRUE(app->pending_edits.empty());
  ASSERT_EQ(app->stats_history.size(), 1u);
  EXPECT_EQ(*app->stats_history[0].get("fixed_steps"), ostrel_json::Json(2));
}

TEST_F(AppTest, StatisticsObjectHasItsMembersInOrder) {
  auto app = make(host::Host{});
  g_now_ms += 16.0;
  app->frame(window_);
  const ostrel_json::Json& s = app->stats_history.back();
  std::vector<std::string> keys;
  for (const auto& m : *s.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"frame", "total_ms", "fixed_steps", "fixed_update_ms", "physics_ms",
                                      "physics", "assets_ms", "update_ms", "transforms_ms", "extract_ms",
                                      "game_render_ms", "render_ms", "renderer", "entities"}));
  EXPECT_EQ(*s.get("frame"), ostrel_json::Json(1));
  // The game's sentinel entity is the only one.
  EXPECT_EQ(*s.get("entities"), ostrel_json::Json(1));
  // 16 ms is less than one step, so physics has not run and its figures are still at zero.
  std::string physics = s.get("physics")->to_string();
  EXPECT_EQ(physics, R"({"broad_ms":0,"narrow_ms":0,"solve_ms":0,"continuous_ms":0,"sleep_ms":0,)"
                     R"("bodies":0,"awake":0,"pairs":0,"contact_points":0})");
  const ostrel_json::Json* renderer = s.get("renderer");
  EXPECT_TRUE(renderer->get("gpu_ms")->is_null());
  const auto& passes = *renderer->get("passes")->as_array();
  ASSERT_EQ(passes.size(), 9u);
  // Without a GPU time the passes carry no gpu_ms key, while the renderer object above holds an
  // explicit null.
  EXPECT_EQ(passes[0].to_string(), R"({"name":"shadow","draw_calls":0,"instances":0,"triangles":0})");
}

TEST_F(AppTest, PassObjectsCarryGpuTimesOnlyWithTheFramesGpuTime) {
  ostrel_render::RenderStats stats;
  // The struct's order differs from the JSON order: triangles come first, then draw calls and
  // instances. The distinct numbers would expose a swapped pair.
  stats.passes.push_back(ostrel_render::PassStats{"opaque", 45000, 12, 300, 0.1f});
  stats.has_gpu_time = true;
  auto with = pass_stats_json(stats.passes, stats);
  EXPECT_EQ(with[0].to_string(),
            R"({"name":"opaque","draw_calls":12,"instances":300,"triangles":45000,"gpu_ms":0.1})");
  stats.has_gpu_time = false;
  auto without = pass_stats_json(stats.passes, stats);
  EXPECT_EQ(without[0].get("gpu_ms"), nullptr);
}

TEST_F(AppTest, HistoryKeepsTheLast300AndSubscribersGetFrameEvents) {
  host::Host channel;
  // Declared before the app, so it outlives the channel whose callback writes to it by reference.
  std::vector<std::string> lines;
  host::Client viewer;
  viewer.id = 1;
  viewer.authed = true;
  viewer.frames = true;
  viewer.write = [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  channel.clients.push_back(std::move(viewer));
  auto app = make(std::move(channel));
  for (int i = 0; i < 301; ++i) {
    g_now_ms += 1.0;
    app->frame(window_);
  }
  ASSERT_EQ(app->stats_history.size(), 300u);
  // With 301 frames and room for 300, frame 1 has been pushed out. The recording has no such limit
  // and keeps all 301.
  EXPECT_EQ(*app->stats_history.front().get("frame"), ostrel_json::Json(2));
  EXPECT_EQ(*app->stats_history.back().get("frame"), ostrel_json::Json(301));
  EXPECT_EQ(app->recording.frames.size(), 301u);
  ASSERT_EQ(lines.size(), 301u);
  // rfind from position 0 tests for a prefix only, since the rest of the line holds further
  // figures.
  EXPECT_EQ(lines[0].rfind("{\"event\":\"frame\",\"frame\":{\"frame\":1,", 0), 0u);
}

// ---- the interface's input and the light gizmos ----

TEST_F(AppTest, InterfaceInputIsInLogicalPixels) {
  ostrel_platform::Input input;
  input.mouse_position = {300.0f, 150.0f};
  input.text = "a";
  // Only the right control key is held, to show that either one sets ctrl. It is also the single
  // key event; the mouse button is not counted among the keys.
  input.key(ostrel_platform::Key::ControlRight, true, false);
  input.handle_event(ostrel_platform::win32::events::MouseButton{ostrel_platform::MouseButton::Left, true});
  ostrel_ui::UiInput ui = tick::ui_input(input, 1.5f);
  EXPECT_EQ(ui.mouse.x, 200.0f);
  EXPECT_EQ(ui.mouse.y, 100.0f);
  EXPECT_EQ(ui.text, "a");
  EXPECT_TRUE(ui.ctrl);
  EXPECT_TRUE(ui.mouse_down);
  EXPECT_TRUE(ui.mouse_pressed);
  EXPECT_EQ(ui.keys.size(), 1u);
  EXPECT_EQ(tick::ui_scale(0.0f), 0.01f);
  EXPECT_EQ(tick::ui_scale(std::numeric_limits<float>::quiet_NaN()), 0.01f);
  // A NaN scale becomes 0.01, so 300 / 0.01 gives a large but finite coordinate.
  EXPECT_EQ(tick::ui_input(input, std::numeric_limits<float>::quiet_NaN()).mouse.x, 30000.0f);
}

TEST_F(AppTest, LightGizmos) {
  RenderFrame f;
  ostrel_render::Light point;
  point.position = {1, 2, 3};
  point.range = 4.0f;
  ostrel_render::Light spot;
  spot.kind = ostrel_render::kSpotLight;
  // Length 2 on purpose: without normalising, the base would lie at -10 and not at the range of 5.
  spot.direction = {0, -2, 0};
  spot.range = 5.0f;
  spot.outer = 0.5f;
  ostrel_render::Light wide = spot;
  wide.direction = {0, 0, -1};
  wide.outer = 1.5f;  // tan > 10: the base radius is 10 x range
  ostrel_render::Light zero = spot;
  zero.direction = {0, 0, 0};
  f.lights = {point, spot, wide, zero};
  tick::draw_light_gizmos(f);
  ASSERT_EQ(f.lights.size(), 4u);
  // Entries are end points, not lines: the sphere takes 144, and each cone has 16 chords and 4
  // edges, making 20 lines or 40 entries.
  ASSERT_EQ(f.debug_lines.size(), 144u + 3u * 40u);
  EXPECT_EQ(f.debug_lines[0].color, (ostrel_math::Color{1.0f, 0.9f, 0.4f, 1.0f}));
  // Spot: the first chord starts on the base circle, the apex edge follows.
  const auto& first = f.debug_lines[144];
  EXPECT_FLOAT_EQ(first.position.y, -5.0f);
  EXPECT_FLOAT_EQ(std::hypot(first.position.x, first.position.z), std::tan(0.5f) * 5.0f);
  // Entries 144 and 145 are the first chord, so 146 starts the first edge at the apex, which is
  // the light's position.
  EXPECT_EQ(f.debug_lines[146].position, (ostrel_math::Vec3{0, 0, 0}));
  const auto& wide_first = f.debug_lines[144 + 40];
  // The light points along z, so its base circle lies in the x-y plane, and the radius is 10 x 5.
  EXPECT_FLOAT_EQ(std::hypot(wide_first.position.x, wide_first.position.y), 50.0f);
  // The point light and two cones come before this, 144 + 80 entries. All those of the light
  // without a direction must sit at its position; NaN would fail the comparison.
  for (std::size_t i = 144 + 80; i < f.debug_lines.size(); ++i) {
    EXPECT_EQ(f.debug_lines[i].position, (ostrel_math::Vec3{0, 0, 0}));
  }
}

}  // namespace
}  // namespace ostrel_app
