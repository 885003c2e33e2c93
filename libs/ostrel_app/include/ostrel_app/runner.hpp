#pragma once
// The application: its configuration, the App that owns every subsystem for
// the whole run, start-up and teardown, the frame and the fixed-step tick.
//
// The game is a type G with four hooks that the frame calls directly:
//   static G init(AppContext&);
//   void fixed_update(AppContext&);
//   void update(AppContext&);
//   void render(AppContext&, ostrel_render::RenderFrame&);

#include <concepts>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_app/host.hpp"
#include "ostrel_app/lifecycle.hpp"
#include "ostrel_app/record.hpp"
#include "ostrel_audio/audio.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/clock.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_platform/input.hpp"
#include "ostrel_platform/win32.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/particles.hpp"
#include "ostrel_scene/physics.hpp"
#include "ostrel_scene/shaders.hpp"
#include "ostrel_scene/transforms.hpp"
#include "ostrel_ui/ui.hpp"

namespace ostrel_app {

using ostrel_platform::win32::Window;
using ostrel_platform::win32::WindowEvent;

// The configuration of a run; the game builds it in code.
struct AppConfig {
  std::string title = "Ostrel";
  std::string assets = "assets";  // the asset root the game configures
  std::uint32_t width = 1280;     // client area, logical pixels
  std::uint32_t height = 720;
  float fixed_hz = 60.0f;
  std::uint32_t msaa = 4;  // 4 or more: four samples, else one
  bool vsync = true;

  static AppConfig defaults() { return AppConfig{}; }
};

// Timings of the last tick, in milliseconds.
struct FrameStats {
  float total_ms = 0.0f;
  std::uint32_t fixed_steps = 0;
  float fixed_update_ms = 0.0f;
  float physics_ms = 0.0f;
  float assets_ms = 0.0f;
  float update_ms = 0.0f;
  float transforms_ms = 0.0f;
  float extract_ms = 0.0f;
  float game_render_ms = 0.0f;
  float render_ms = 0.0f;
};

inline constexpr double kMaxFrameDt = 0.25;
inline constexpr std::uint32_t kMaxStepsPerTick = 8;
inline constexpr std::size_t kStatsHistory = 300;
// The wall time a live frame spends on single steps before it leaves the
// rest pending for the next frames, so that the window, its close, Esc,
// SIGINT/SIGTERM and the channel are served while a long run of steps goes
// on. A frame with steps pending runs at least one.
inline constexpr double kSingleStepBudget = 0.05;

// What the game's hooks receive: the subsystems and the time state.
//
// The subsystems are declared in the reverse of their teardown order, because
// members are destroyed last-declared first: the world and the assets go
// before the renderer, and the renderer before the audio thread is joined.
// Each mark is dropped just before the subsystem declared above it.
struct AppContext {
  std::optional<std::string> pending_title;  // applied at the end of the frame
  ostrel_scene::shaders::ShaderEffects effects;
  lifecycle::Token effects_mark{"ShaderEffects", false};
  ostrel_scene::particles::ParticleSystem particles;
  lifecycle::Token particles_mark{"ParticleSystem", false};
  ostrel_audio::Audio audio;
  lifecycle::Token audio_mark{"Audio", false};
  ostrel_ui::Ui ui;
  lifecycle::Token ui_mark{"Ui", false};
  ostrel_platform::Input input;
  ostrel_render::Renderer renderer;
  lifecycle::Token renderer_mark{"Renderer", false};
  ostrel_scene::physics::ScenePhysics physics;
  lifecycle::Token physics_mark{"ScenePhysics", false};
  ostrel_scene::transforms::TransformCache transforms;
  lifecycle::Token transforms_mark{"TransformCache", false};
  ostrel_scene::assets::Assets assets;
  lifecycle::Token assets_mark{"Assets", false};
  ostrel_ecs::World world;

  double elapsed = 0.0;  // simulated seconds
  std::uint64_t frame = 0;
  std::uint64_t step_count = 0;
  float fixed_dt = 0.0f;
  float scaled_dt = 0.0f;
  float frame_dt = 0.0f;
  float alpha = 0.0f;
  float fps = 0.0f;
  float time_scale = 1.0f;
  std::uint32_t pending_steps = 0;
  bool paused = false;
  float dpi_scale = 1.0f;
  bool quit = false;

  AppContext(ostrel_ecs::World&& world, ostrel_scene::assets::Assets&& assets,
             ostrel_scene::transforms::TransformCache&& transforms,
             ostrel_scene::physics::ScenePhysics&& physics, ostrel_render::Renderer&& renderer,
             ostrel_platform::Input&& input, ostrel_ui::Ui&& ui, ostrel_audio::Audio&& audio,
             ostrel_scene::particles::ParticleSystem&& particles,
             ostrel_scene::shaders::ShaderEffects&& effects);
  AppContext(AppContext&&) = default;

  // Requests single steps; the pending count is held to kMaxSingleSteps.
  void add_pending_steps(std::uint32_t count);
};

// Frame and tick arithmetic, kept apart from the App so that it can be
// checked on its own.
namespace tick {

// 0 while paused, else max(time_scale, 0) * dt in f64; a NaN scale, and a
// product that is NaN or negative, count as 0.
double scaled_dt(double dt, bool paused, float time_scale);

// Milliseconds between two clock readings, as the statistics keep them.
float span_ms(double earlier, double later);

// The running frames-per-second window; true when it closed and `fps` changed.
bool measure_fps(double dt, double& fps_time, std::uint32_t& fps_frames, float& fps);

// The interface's input of this frame, from the frame state of the input.
ostrel_ui::UiInput ui_input(const ostrel_platform::Input& input, float dpi_scale);

// max(dpi_scale, 0.01), with NaN as the lower bound.
float ui_scale(float dpi_scale);

// True while a live frame that started at `started` may run another single
// step at `now`.
bool single_step_fits(double started, double now);

// Appends the debug outline of every light in the frame's light list.
void draw_light_gizmos(ostrel_render::RenderFrame& frame);

}  // namespace tick

// One object per pass, in the renderer's order; "gpu_ms" only when the frame
// has a GPU time.
ostrel_json::Json::Array pass_stats_json(const std::vector<ostrel_render::PassStats>& passes,
                                         const ostrel_render::RenderStats& stats);

// The frame statistics object of the frame just ticked.
ostrel_json::Json stats_json(const AppContext& context, const FrameStats& stats);

// Everything of the App but the game. Members are declared in the reverse of
// their teardown order (see AppContext).
class AppCore {
 public:
  std::deque<ostrel_json::Json> stats_history;  // the last 300 statistics objects
  ostrel_json::Json::Array pending_edits;
  std::vector<WindowEvent> pending_events;
  Recording recording;
  std::optional<host::Host> host;  // the control channel is on while present
  AppConfig config;
  ostrel_render::RenderFrame render_frame;
  AppContext context;

  double last_frame_time = 0.0;
  double accumulator = 0.0;
  double fps_time = 0.0;
  std::uint32_t fps_frames = 0;
  // The real, uncapped length of the frame being ticked, which the frame
  // rate counts: a capped dt would read 4 fps for any slow frame. Negative
  // outside App::frame (a replayed tick counts its own dt).
  double frame_seconds = -1.0;
  FrameStats stats;
  std::uint64_t window = 0;  // the native handle as a number
  ostrel_render::RendererMark renderer_mark;
  bool debug_physics = false;
  bool debug_contacts = false;
  bool debug_lights = false;
  // The single steps the last tick ran; a record keeps this count.
  std::uint32_t single_steps_run = 0;
  // A replay's ticks run a record's single steps whole.
  bool replaying = false;
  // A close waits (the window's, a signal's, the quit message): the running
  // replay stops between two steps and the loop shuts down as on any close.
  bool replay_closing = false;
  // How many of its frames the last replay ran when a close stopped it;
  // empty when it ran to its end.
  std::optional<std::size_t> replay_stopped_after;

  AppCore(AppContext&& context, AppConfig&& config, std::optional<host::Host>&& host, std::uint64_t window,
          ostrel_render::RendererMark mark);
  virtual ~AppCore() = default;

  // Serves the control channel: executes and answers its requests in order,
  // records the successful edits, forwards the queued log events. Nothing
  // without a Host.
  void handle_commands();

  // One request of `client` by its command word: the result or the error
  // text. Edits are applied but not recorded here.
  ostrel_log::Result<ostrel_json::Json> dispatch(std::string_view word, const ostrel_json::Json& request,
                                                 std::uint32_t client);

  // "set", "spawn", "remove", "despawn" or "reload_scene"; the live request
  // and its replay run this same code.
  ostrel_log::Result<ostrel_json::Json> apply_edit(std::string_view word, const ostrel_json::Json& request);

  // {"paused", "scale", "frame", "fixed_step", "elapsed", "fps", "recorded_frames"}
  ostrel_json::Json status_json() const;
  // {"engine", "protocol", "title", "pid", "window", "fixed_hz", "frame", "host"}
  ostrel_json::Json hello_json() const;
  // The hash texts of the recorded frames [from, to).
  ostrel_json::Json hashes_json(std::size_t from, std::size_t to) const;
  // One entry per registered component type, in registration order.
  ostrel_json::Json components_json() const;
  // The contact points of the last physics step, those touching the entity
  // number when one is given.
  ostrel_json::Json contacts_json(std::optional<std::uint64_t> entity) const;

  // Rebuilds the simulation as at start-up and ticks the first n frames
  // again, without rendering: {"frame", "first_mismatch", "ms"}. Leaves the
  // program paused; the replayed frames are appended to the recording. A
  // close that arrives meanwhile stops it between two steps (see
  // replay_stopped_after).
  virtual ostrel_json::Json replay(std::vector<FrameRecord> frames, std::size_t n) = 0;

  ostrel_json::Json stats_json() const { return ostrel_app::stats_json(context, stats); }

 protected:
  // Pieces of the tick and the frame that do not call the game.
  void handle_event(const WindowEvent& event);
  FrameRecord begin_record(double dt);
  void end_record(FrameRecord&& record);
  void apply_title(Window& window);
  void refill_frame();
  // After the game's render hook: the overlay, the listener, debug drawing.
  void finish_render_group();
  // The replay's rebuild of everything but the game, in its order.
  void rebuild();
  // True once a close waits; asked between the steps and frames of a replay.
  bool replay_should_stop();
  // The answer to "rewind" or "replay" of that many frames: the result, or
  // the refusal of a replay that a close stopped.
  ostrel_log::Result<ostrel_json::Json> replay_answer(ostrel_json::Json result, std::size_t frames) const;
  // One recorded frame's edits, events and time steering, before its tick.
  void feed(const FrameRecord& record);
};

// The subsystems in start-up order, or the renderer's failure. The control
// channel is dropped when the renderer cannot be made.
ostrel_log::Result<AppContext> make_context(Window& window, const AppConfig& config,
                                            std::optional<host::Host>& host,
                                            ostrel_render::RendererMark& mark);

template <class G>
concept Game = requires(G& game, AppContext& context, ostrel_render::RenderFrame& frame) {
  { G::init(context) } -> std::same_as<G>;
  game.fixed_update(context);
  game.update(context);
  game.render(context, frame);
};

template <Game G>
class App final : public AppCore, public ostrel_platform::win32::WindowHandler {
 public:
  // The builder: start-up in its fixed order. The failure is the renderer's
  // message, unchanged.
  static ostrel_log::Result<std::unique_ptr<App>> create(Window& window, AppConfig config) {
    return create_with_host(window, std::move(config), host::Host::start());
  }

  // The same with the control channel already decided.
  static ostrel_log::Result<std::unique_ptr<App>> create_with_host(Window& window, AppConfig config,
                                                                   std::optional<host::Host> host) {
    ostrel_render::RendererMark mark;
    auto context = make_context(window, config, host, mark);
    if (!context) return ostrel_log::Failure(std::move(context.error()));
    G game = G::init(*context);
    auto app = std::unique_ptr<App>(new App(std::move(*context), std::move(config), std::move(host),
                                            window.handle_value(), mark, std::move(game)));
    app->last_frame_time = ostrel_log::clock::now();
    return app;
  }

  // A member of the App itself, so it is destroyed before everything that
  // AppCore holds: the game goes first at teardown.
  G game;

  void event(Window&, const WindowEvent& event) override { handle_event(event); }

  bool frame(Window& window) override { return run_frame(window, true); }

  // The frame; without `render` it draws nothing, as a replayed tick, which
  // changes nothing that the simulation or the recording sees (headless
  // runs and tests).
  bool run_frame(Window& window, bool render) {
    context.dpi_scale = window.dpi_scale();
    handle_commands();
    double now = ostrel_log::clock::now();
    double dt = now - last_frame_time;
    frame_seconds = dt;
    if (dt > kMaxFrameDt) dt = kMaxFrameDt;
    last_frame_time = now;
    if (host) dt = record::recordable_dt(dt);
    std::optional<FrameRecord> record;
    if (host) record = begin_record(dt);
    tick(dt, render);
    frame_seconds = -1.0;
    if (record) end_record(std::move(*record));
    apply_title(window);
    return !context.quit;
  }

  // One frame of simulation and presentation; the replay passes render false.
  void tick(double dt, bool render);

  ostrel_json::Json replay(std::vector<FrameRecord> frames, std::size_t n) override {
    double t0 = ostrel_log::clock::now();
    rebuild();
    game = G::init(context);
    std::optional<std::size_t> first_mismatch;
    std::size_t count = n < frames.size() ? n : frames.size();
    recording.frames.reserve(recording.frames.size() + count);
    replaying = true;
    replay_closing = false;
    std::size_t done = 0;
    for (; done < count && !replay_should_stop(); ++done) {
      FrameRecord& r = frames[done];
      r.dt = record::clamp_dt(r.dt);
      feed(r);
      tick(r.dt, false);
      if (replay_closing) break;  // cut short: neither compared nor kept
      std::uint64_t h = context.physics.state_hash();
      if (r.hash != 0 && r.hash != h && !first_mismatch) first_mismatch = done;
      r.hash = h;
      recording.frames.push_back(std::move(r));
    }
    replaying = false;
    replay_stopped_after = replay_closing ? std::optional<std::size_t>(done) : std::nullopt;
    if (replay_closing) context.pending_steps = 0;  // the cut frame's rest is no live request
    context.paused = true;
    last_frame_time = ostrel_log::clock::now();
    ostrel_json::Json out = ostrel_json::Json::object();
    out.set("frame", recording.frames.size());
    if (first_mismatch) {
      out.set("first_mismatch", *first_mismatch);
    } else {
      out.set("first_mismatch", nullptr);
    }
    out.set("ms", (ostrel_log::clock::now() - t0) * 1000.0);
    return out;
  }

 private:
  App(AppContext&& context, AppConfig&& config, std::optional<host::Host>&& host, std::uint64_t window,
      ostrel_render::RendererMark mark, G&& g)
      : AppCore(std::move(context), std::move(config), std::move(host), window, mark), game(std::move(g)) {}

  void step(float& fixed_update_ms, float& physics_ms);
  std::uint32_t run_single_steps(double started, float& fixed_update_ms, float& physics_ms);
};

template <Game G>
void App<G>::step(float& fixed_update_ms, float& physics_ms) {
  AppContext& c = context;
  double s0 = ostrel_log::clock::now();
  c.transforms.snapshot(c.world);
  game.fixed_update(c);
  double s1 = ostrel_log::clock::now();
  double p0 = ostrel_log::clock::now();
  c.physics.step(c.world, c.assets, c.fixed_dt);
  double p1 = ostrel_log::clock::now();
  fixed_update_ms += tick::span_ms(s0, s1);
  physics_ms += tick::span_ms(p0, p1);
  ++c.step_count;
  c.elapsed += static_cast<double>(c.fixed_dt);
  c.input.end_step();
}

template <Game G>
std::uint32_t App<G>::run_single_steps(double started, float& fixed_update_ms, float& physics_ms) {
  AppContext& c = context;
  std::uint32_t due = std::exchange(c.pending_steps, 0u);
  std::uint32_t ran = 0;
  while (ran < due) {
    if (ran > 0 &&
        (replaying ? replay_should_stop() : !tick::single_step_fits(started, ostrel_log::clock::now()))) {
      break;
    }
    step(fixed_update_ms, physics_ms);
    ++ran;
  }
  c.pending_steps = due - ran;
  single_steps_run = ran;
  return ran;
}

template <Game G>
void App<G>::tick(double dt, bool render) {
  AppContext& c = context;
  double start = ostrel_log::clock::now();
  c.frame_dt = static_cast<float>(dt);
  double scaled = tick::scaled_dt(dt, c.paused, c.time_scale);
  c.scaled_dt = static_cast<float>(scaled);

  float fixed_update_ms = 0.0f;
  float physics_ms = 0.0f;
  std::uint32_t steps = 0;
  c.input.in_fixed_step = true;
  accumulator += scaled;
  while (accumulator >= static_cast<double>(c.fixed_dt)) {
    step(fixed_update_ms, physics_ms);
    accumulator -= static_cast<double>(c.fixed_dt);
    if (++steps == kMaxStepsPerTick) {
      accumulator = 0.0;  // drops the backlog and the fraction of a step
      break;
    }
  }
  std::uint32_t singles = run_single_steps(start, fixed_update_ms, physics_ms);
  c.input.in_fixed_step = false;
  c.alpha = c.paused ? 1.0f : static_cast<float>(accumulator / static_cast<double>(c.fixed_dt));

  double a0 = ostrel_log::clock::now();
  c.assets.update(c.world, c.renderer);
  c.effects.update(c.assets, c.renderer);
  c.audio.update(c.assets, c.frame_dt);
  float scale = tick::ui_scale(c.dpi_scale);
  c.ui.update(tick::ui_input(c.input, c.dpi_scale), c.renderer.width, c.renderer.height, scale, c.frame_dt,
              c.assets, c.renderer);
  double a1 = ostrel_log::clock::now();

  double u0 = ostrel_log::clock::now();
  game.update(c);
  double u1 = ostrel_log::clock::now();

  double t0 = ostrel_log::clock::now();
  c.transforms.update(c.world, c.alpha);
  c.particles.update(c.world, c.transforms, c.assets, c.renderer, c.scaled_dt);
  double t1 = ostrel_log::clock::now();

  double e0 = ostrel_log::clock::now();
  refill_frame();
  double e1 = ostrel_log::clock::now();

  double g0 = ostrel_log::clock::now();
  game.render(c, render_frame);
  finish_render_group();
  double g1 = ostrel_log::clock::now();

  float render_ms = 0.0f;
  if (render) {
    double r0 = ostrel_log::clock::now();
    (void)c.renderer.render(render_frame);
    double r1 = ostrel_log::clock::now();
    render_ms = tick::span_ms(r0, r1);
  }

  c.input.end_frame();
  ++c.frame;
  tick::measure_fps(frame_seconds >= 0.0 ? frame_seconds : dt, fps_time, fps_frames, c.fps);

  stats.total_ms = tick::span_ms(start, ostrel_log::clock::now());
  // Saturating: a saturated single-step count must not wrap the total.
  stats.fixed_steps = singles > std::numeric_limits<std::uint32_t>::max() - steps
                          ? std::numeric_limits<std::uint32_t>::max()
                          : steps + singles;
  stats.fixed_update_ms = fixed_update_ms;
  stats.physics_ms = physics_ms;
  stats.assets_ms = tick::span_ms(a0, a1);
  stats.update_ms = tick::span_ms(u0, u1);
  stats.transforms_ms = tick::span_ms(t0, t1);
  stats.extract_ms = tick::span_ms(e0, e1);
  stats.game_render_ms = tick::span_ms(g0, g1);
  stats.render_ms = render_ms;
}

namespace runner {

// Opens the window and runs the App on it until the run ends. The exit
// status: 0 after a normal run, 1 when start-up failed (no window, no
// renderer).
template <Game G>
int run(AppConfig config) {
  bool started = false;
  ostrel_platform::win32::WindowConfig window_config{config.title, config.width, config.height};
  ostrel_platform::win32::run(
      window_config,
      [&](Window& window) -> ostrel_log::Result<std::unique_ptr<ostrel_platform::win32::WindowHandler>> {
        auto app = App<G>::create(window, std::move(config));
        if (!app) return ostrel_log::Failure(std::move(app.error()));
        started = true;
        return std::unique_ptr<ostrel_platform::win32::WindowHandler>(std::move(*app));
      });
  return started ? 0 : 1;
}

}  // namespace runner
}  // namespace ostrel_app
