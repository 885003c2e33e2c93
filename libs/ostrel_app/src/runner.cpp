/*
 * Builds the subsystems of a running app and supplies the pieces a frame is made of. make_context
 * starts the subsystems in order and moves them into one AppContext, which AppCore holds and its
 * methods share. Events go to the renderer or the input; begin_record takes the frame's starting
 * values and queued events, refill_frame rebuilds the draw lists from the world,
 * finish_render_group adds interface and debug drawing, and end_record completes the record with
 * results known only after the tick. The functions in tick do the arithmetic for time, input
 * scaling and gizmos on their arguments alone.
 */
#include "ostrel_app/runner.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "ostrel_scene/extract.hpp"

namespace ostrel_app {

using ostrel_json::Json;
using ostrel_math::Color;
using ostrel_math::Quat;
using ostrel_math::Vec3;
using ostrel_platform::Key;
using ostrel_platform::MouseButton;
using ostrel_render::RenderFrame;

// The initialisers run from effects to world, and members are destroyed in reverse. The world
// therefore goes first, then assets, transforms and physics, while the renderer is still alive.
// Reordering the members changes the teardown order.
AppContext::AppContext(ostrel_ecs::World&& world_, ostrel_scene::assets::Assets&& assets_,
                       ostrel_scene::transforms::TransformCache&& transforms_,
                       ostrel_scene::physics::ScenePhysics&& physics_, ostrel_render::Renderer&& renderer_,
                       ostrel_platform::Input&& input_, ostrel_ui::Ui&& ui_, ostrel_audio::Audio&& audio_,
                       ostrel_scene::particles::ParticleSystem&& particles_,
                       ostrel_scene::shaders::ShaderEffects&& effects_)
    : effects(std::move(effects_)),
      particles(std::move(particles_)),
      audio(std::move(audio_)),
      ui(std::move(ui_)),
      input(std::move(input_)),
      renderer(std::move(renderer_)),
      physics(std::move(physics_)),
      transforms(std::move(transforms_)),
      assets(std::move(assets_)),
      world(std::move(world_)) {}

// A saturating add: the count is compared with the room left, so the unsigned sum is formed only
// when it cannot wrap. With one step of room, adding 2 gives kMaxSingleSteps. The inner min keeps
// the subtraction from going below zero if pending_steps was set above the maximum directly.
void AppContext::add_pending_steps(std::uint32_t count) {
  pending_steps = count > kMaxSingleSteps - std::min(pending_steps, kMaxSingleSteps) ? kMaxSingleSteps
                                                                                     : pending_steps + count;
}

namespace tick {

// Simulation time for one frame: 0.1 s at scale 2 gives 0.2 s. There is no upper limit here, so an
// infinite scale with a positive dt returns infinity.
double scaled_dt(double dt, bool paused, float time_scale) {
  if (paused) return 0.0;
  // Written as comparisons so that NaN, like a negative scale, counts as 0.
  // The product is checked too: an infinite scale times a dt of 0 is NaN, and
  // a NaN in the accumulator would stop every later step.
  double scale = time_scale > 0.0f ? static_cast<double>(time_scale) : 0.0;
  double scaled = scale * dt;
  return scaled > 0.0 ? scaled : 0.0;
}

// Takes seconds. The subtraction stays in double, so a short span keeps its precision even when
// both clock readings are large.
float span_ms(double earlier, double later) {
  return static_cast<float>(later - earlier) * 1000.0f;
}

// Averages over windows of at least half a second and returns true only on the frame that closes
// one. Five frames of 0.1 s give 5 / 0.5 = 10; a single frame of 2 s gives 0.5. Until then fps
// keeps its previous value.
bool measure_fps(double dt, double& fps_time, std::uint32_t& fps_frames, float& fps) {
  fps_time += dt;
  ++fps_frames;
  if (!(fps_time >= 0.5)) return false;
  fps = static_cast<float>(static_cast<double>(fps_frames) / fps_time);
  fps_time = 0.0;
  fps_frames = 0;
  return true;
}

// The floor keeps the divisions in ui_input finite. NaN fails the comparison and so also becomes
// 0.01.
float ui_scale(float dpi_scale) {
  return dpi_scale > 0.01f ? dpi_scale : 0.01f;
}

// Converts the mouse from physical to logical pixels: x = 300 at a scale of 1.5 becomes 200.
// Button edges come from the frame's set, not the fixed step's, so a click arrives even in a frame
// that runs no step.
ostrel_ui::UiInput ui_input(const ostrel_platform::Input& input, float dpi_scale) {
  float scale = ui_scale(dpi_scale);
  ostrel_ui::UiInput out;
  out.text = input.text;
  out.keys = input.key_events;
  out.mouse = ostrel_math::Vec2{input.mouse_position.x / scale, input.mouse_position.y / scale};
  out.wheel = input.wheel;
  auto left = static_cast<std::size_t>(MouseButton::Left);
  out.mouse_down = input.buttons[left];
  out.mouse_pressed = input.frame_edges.buttons_pressed[left];
  out.mouse_released = input.frame_edges.buttons_released[left];
  out.ctrl = input.key_held(Key::ControlLeft) || input.key_held(Key::ControlRight);
  return out;
}

void draw_light_gizmos(RenderFrame& frame) {
  const Color colour{1.0f, 0.9f, 0.4f, 1.0f};
  constexpr float kTwoPi = 6.2831855f;
  // Appending grows the debug-line list, never the light list.
  for (std::size_t l = 0; l < frame.lights.size(); ++l) {
    const ostrel_render::Light light = frame.lights[l];
    if (light.kind == ostrel_render::kPointLight) {
      frame.debug_sphere(light.position, Quat{}, light.range, colour);
      continue;
    }
    // Kinds other than point and spot get no gizmo.
    if (light.kind != ostrel_render::kSpotLight) continue;
    Vec3 p = light.position;
    float len = ostrel_math::length(light.direction);
    Vec3 d = len > 1e-12f ? light.direction / len : Vec3{};
    // The reference must not be parallel to d, or the cross product would vanish. A direction near
    // the vertical, such as (0, -1, 0), therefore uses the x axis.
    Vec3 reference = std::fabs(d.y) >= 0.9f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
    Vec3 u = ostrel_math::cross(d, reference);
    float u_len = ostrel_math::length(u);
    // A zero direction has no basis: u stays zero and the cone collapses onto
    // its apex instead of turning into NaN.
    u = u_len > 0.0f ? u / u_len : Vec3{};
    Vec3 v = ostrel_math::cross(d, u);
    float r = light.range;
    // The tangent grows without bound towards a right angle, so the base radius is held to ten
    // times the range. An outer angle of 1.5 with range 5 gives 50, not about 70.
    float rho = std::min(std::tan(light.outer), 10.0f) * r;
    Vec3 c = p + d * r;
    auto q = [&](float theta) { return c + (u * std::cos(theta) + v * std::sin(theta)) * rho; };
    // Sixteen chords close the base circle, and every fourth one adds an edge from the apex: 20
    // lines for each spot light.
    for (int i = 0; i < 16; ++i) {
      float a = static_cast<float>(i) * 0.0625f * kTwoPi;
      float b = static_cast<float>(i + 1) * 0.0625f * kTwoPi;
      frame.debug_line(q(a), q(b), colour);
      if (i % 4 == 0) frame.debug_line(p, q(a), colour);
    }
  }
}

// Compares the start of the next step with the budget, not its end, so the last step may overrun
// it. The comparison is strict: a step due exactly at the limit waits.
bool single_step_fits(double started, double now) {
  return now - started < kSingleStepBudget;
}

}  // namespace tick

Json::Array pass_stats_json(const std::vector<ostrel_render::PassStats>& passes,
                            const ostrel_render::RenderStats& stats) {
  Json::Array out;
  out.reserve(passes.size());
  for (const ostrel_render::PassStats& pass : passes) {
    Json o = Json::object();
    o.set("name", pass.name);
    o.set("draw_calls", pass.draw_calls);
    o.set("instances", pass.instances);
    o.set("triangles", pass.triangles);
    // The key is left out, not written as 0, when the frame has no GPU timing, so readers can tell
    // "not measured" from "free".
    if (stats.has_gpu_time) o.set("gpu_ms", pass.gpu_ms);
    out.push_back(std::move(o));
  }
  return out;
}

// Members are written in a fixed order that the tests check. The physics block describes the
// scene's latest step statistics, which need not belong to a step of this frame.
Json stats_json(const AppContext& c, const FrameStats& s) {
  Json o = Json::object();
  o.set("frame", c.frame);
  o.set("total_ms", s.total_ms);
  o.set("fixed_steps", s.fixed_steps);
  o.set("fixed_update_ms", s.fixed_update_ms);
  o.set("physics_ms", s.physics_ms);
  const ostrel_scene::physics::StepStats& step = c.physics.step_stats();
  Json physics = Json::object();
  physics.set("broad_ms", step.broad_ms);
  physics.set("narrow_ms", step.narrow_ms);
  physics.set("solve_ms", step.solve_ms);
  physics.set("continuous_ms", step.continuous_ms);
  physics.set("sleep_ms", step.sleep_ms);
  physics.set("bodies", step.bodies);
  physics.set("awake", step.awake);
  physics.set("pairs", step.pairs);
  physics.set("contact_points", step.contact_points);
  o.set("physics", std::move(physics));
  o.set("assets_ms", s.assets_ms);
  o.set("update_ms", s.update_ms);
  o.set("transforms_ms", s.transforms_ms);
  o.set("extract_ms", s.extract_ms);
  o.set("game_render_ms", s.game_render_ms);
  o.set("render_ms", s.render_ms);
  const ostrel_render::RenderStats& rs = c.renderer.stats;
  Json renderer = Json::object();
  renderer.set("cpu_ms", rs.cpu_ms);
  // Unlike the passes, the renderer object keeps its gpu_ms key without a measurement and sets it
  // to null.
  if (auto gpu = rs.frame_gpu_ms()) {
    renderer.set("gpu_ms", *gpu);
  } else {
    renderer.set("gpu_ms", nullptr);
  }
  renderer.set("lights", rs.lights);
  renderer.set("passes", Json(pass_stats_json(rs.passes, rs)));
  o.set("renderer", std::move(renderer));
  o.set("entities", c.world.live());
  return o;
}

// The host is made first and so destroyed last, after the whole context has been torn down.
AppCore::AppCore(AppContext&& context_, AppConfig&& config_, std::optional<host::Host>&& host_,
                 std::uint64_t window_, ostrel_render::RendererMark mark)
    : host(std::move(host_)),
      config(std::move(config_)),
      context(std::move(context_)),
      window(window_),
      renderer_mark(mark) {}

// A resize goes to the renderer alone and returns early, so it reaches neither the input nor the
// record. Other events are queued for the record only while there is a host.
void AppCore::handle_event(const WindowEvent& event) {
  if (const auto* resized = std::get_if<ostrel_platform::win32::events::Resized>(&event)) {
    context.renderer.resize(resized->width, resized->height);
    return;
  }
  context.input.handle_event(event);
  if (host) pending_events.push_back(event);
}

// Copies the pause flag, scale and pending steps as they stand at the call, before later code in
// the frame can change them. The step count is provisional; end_record replaces it.
FrameRecord AppCore::begin_record(double dt) {
  FrameRecord record;
  record.dt = dt;
  record.paused = context.paused;
  record.scale = context.time_scale;
  record.steps = context.pending_steps;
  record.events = std::move(pending_events);
  record.edits = std::move(pending_edits);
  // A moved-from vector has an unspecified state, so both queues are emptied explicitly before new
  // entries arrive.
  pending_events.clear();
  pending_edits.clear();
  return record;
}

// Requires a host, which is dereferenced unchecked. The object is sent before it is moved into the
// history, and the oldest entry is dropped once kStatsHistory is exceeded.
void AppCore::end_record(FrameRecord&& record) {
  // What a replay must run again: the steps this tick took, not those asked
  // for, since the rest wait for the next frames.
  record.steps = single_steps_run;
  record.hash = context.physics.state_hash();
  recording.frames.push_back(std::move(record));
  Json object = stats_json();
  if (!host->frame_subscribers().empty()) host->send_frame(object);
  stats_history.push_back(std::move(object));
  if (stats_history.size() > kStatsHistory) stats_history.pop_front();
}

// The answer latches: once a close has been seen, later calls return true without asking again.
bool AppCore::replay_should_stop() {
  if (!replay_closing) replay_closing = ostrel_platform::win32::close_pending();
  return replay_closing;
}

// Applies a requested title once; resetting the optional keeps the next frame from setting it
// again.
void AppCore::apply_title(Window& window) {
  if (!context.pending_title) return;
  std::string title = std::move(*context.pending_title);
  context.pending_title.reset();
  window.set_title(title);
}

// The frame object is reused, so its lists must be emptied before the extractors append to them.
// The dt is the scaled one, which is 0 while paused.
void AppCore::refill_frame() {
  AppContext& c = context;
  render_frame.clear_lists();
  render_frame.dt = c.scaled_dt;
  ostrel_scene::extract::renderables(c.world, c.transforms, render_frame);
  ostrel_scene::extract::point_lights(c.world, c.transforms, render_frame);
  ostrel_scene::extract::spot_lights(c.world, c.transforms, render_frame);
  c.particles.draw(render_frame);
}

// Runs on a frame that is already filled: the listener follows the camera found there, and the
// gizmos cover lights added by the game's render hook. Asking for contacts alone also turns on the
// physics drawing.
void AppCore::finish_render_group() {
  AppContext& c = context;
  c.ui.render(c.renderer, render_frame);
  if (!c.audio.manual_listener) {
    const ostrel_render::Camera& cam = render_frame.camera;
    (void)ostrel_audio::Audio::set_listener(c.audio.mixer(), cam.position, cam.target, cam.up);
  }
  if (debug_physics || debug_contacts) c.physics.draw_debug(render_frame, debug_contacts);
  if (debug_lights) tick::draw_light_gizmos(render_frame);
}

// On failure the host is reset and the error returned before any other subsystem exists. On
// success the host is left alone and mark is filled in.
ostrel_log::Result<AppContext> make_context(Window& window, const AppConfig& config,
                                            std::optional<host::Host>& host,
                                            ostrel_render::RendererMark& mark) {
  auto renderer = ostrel_render::Renderer::create(window, config.msaa, config.vsync);
  if (!renderer) {
    host.reset();  // its connections close before the error box shows
    return ostrel_log::Failure(std::move(renderer.error()));
  }
  lifecycle::report("Renderer", true);
  // Taken before the asset store adds its built-in meshes, so those count as made after the mark.
  mark = renderer->mark();
  ostrel_scene::assets::Assets assets = ostrel_scene::assets::Assets::create(config.assets, *renderer);
  lifecycle::report("Assets", true);
  ostrel_ecs::World world;
  ostrel_scene::register_components(world);
  ostrel_scene::transforms::TransformCache transforms;
  lifecycle::report("TransformCache", true);
  ostrel_scene::physics::ScenePhysics physics;
  lifecycle::report("ScenePhysics", true);
  ostrel_platform::Input input;
  ostrel_ui::Ui ui;
  lifecycle::report("Ui", true);
  ostrel_audio::Audio audio = ostrel_audio::Audio::create();
  lifecycle::report("Audio", true);
  ostrel_scene::particles::ParticleSystem particles;
  lifecycle::report("ParticleSystem", true);
  ostrel_scene::shaders::ShaderEffects effects;
  lifecycle::report("ShaderEffects", true);
  AppContext context(std::move(world), std::move(assets), std::move(transforms), std::move(physics),
                     std::move(*renderer), std::move(input), std::move(ui), std::move(audio),
                     std::move(particles), std::move(effects));
  // At 60 Hz this is 0.016666668 as a float, slightly more than a sixtieth of a second.
  context.fixed_dt = 1.0f / config.fixed_hz;
  context.dpi_scale = window.dpi_scale();
  return context;
}

}  // namespace ostrel_app
