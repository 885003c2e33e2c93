// The per-frame hook: keys and mouse to game actions, the scene outcome, the
// camera and walking input, and the window's title line. Its time base is
// the frame's real dt, also while paused.

#include <algorithm>
#include <cmath>

#include "build.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_scene/scene_file.hpp"
#include "zelk_game/components.hpp"
#include "zelk_game/lib.hpp"

namespace zelk_game {

using namespace build;
using ostrel_platform::Key;
using ostrel_platform::MouseButton;
using ostrel_scene::components::Parent;
using ostrel_scene::physics::CharacterBody;

namespace {

// Must match the fov_y that render sets (1.0471976 radians), or pick_ray would miss what is drawn
// under the mouse.
constexpr float kTanHalfFov = 0.5773503f;  // tan 30 degrees: the camera's 60 degree vertical view
constexpr std::size_t kMaxShots = 30;

struct Preset {
  Key key;
  float distance;
  Vec3 target;
};
constexpr Preset kPresets[] = {
    {Key::Digit1, 60.0f, {0.0f, 0.0f, 0.0f}},    {Key::Digit2, 38.0f, {-45.0f, 2.0f, 2.0f}},
    {Key::Digit3, 18.0f, {0.0f, 1.0f, -34.0f}},  {Key::Digit4, 32.0f, {46.0f, 1.0f, 24.0f}},
    {Key::Digit5, 40.0f, {-32.0f, 2.0f, 46.0f}}, {Key::Digit6, 42.0f, {4.0f, 3.0f, -51.0f}},
};

// What sets the two kinds of shot apart; shoot picks one and copies its values into the new
// entity's components.
struct ShotKind {
  float scale;
  float speed;
  Color colour;
  Color glow;
  float restitution;
  float rolling_resistance;
  float density;
  bool bullet;
};
constexpr ShotKind kPlainShot{
    0.7f,    35.0f, {1.0f, 0.6444798f, 0.04970656f, 1.0f}, {0.6f, 0.1966669f, 0.01705562f, 1.0f}, 0.3f, 0.1f,
    4000.0f, false};
constexpr ShotKind kFastShot{0.25f,
                             120.0f,
                             {1.0f, 0.09084173f, 0.03310476f, 1.0f},
                             {2.0f, 0.06620952f, 0.01121078f, 1.0f},
                             0.0f,
                             0.0f,
                             8000.0f,
                             true};

// A complete set of light values for one time of day. render copies one of the two sets into each
// frame, so switching needs nothing to be undone.
struct Lighting {
  Color sun_colour;
  Vec3 sun_direction;  // as written, not normalised
  float sun_intensity;
  Color sky;
  Color ground;
  Color clear;
  float exposure;
  float bloom;  // with bloom on
};
constexpr Lighting kDay{{1.0f, 0.8796223f, 0.7156937f, 1.0f},
                        {-0.45f, -1.0f, -0.35f},
                        3.2f,
                        {0.22f, 0.28f, 0.4f, 1.0f},
                        {0.08f, 0.07f, 0.06f, 1.0f},
                        {0.004024717f, 0.005181517f, 0.009134057f, 1.0f},
                        1.0f,
                        0.08f};
constexpr Lighting kNight{{0.3467041f, 0.4564111f, 1.0f, 1.0f},
                          {0.3f, -1.0f, 0.5f},
                          0.25f,
                          {0.015f, 0.022f, 0.05f, 1.0f},
                          {0.008f, 0.008f, 0.01f, 1.0f},
                          {0.000910581f, 0.001517635f, 0.002731743f, 1.0f},
                          1.5f,
                          0.14f};

// A key as a number, so that opposite keys cancel when subtracted.
float held(const ostrel_platform::Input& input, Key key) {
  return input.key_held(key) ? 1.0f : 0.0f;
}

// Yaw 0 and pitch 0 put the eye on the +z side of the target: with distance 10 it is at target +
// (0, 0, 10). Positive pitch raises it.
Vec3 eye_of(const GameState& s) {
  return s.target +
         Vec3{std::sin(s.yaw) * std::cos(s.pitch), std::sin(s.pitch), std::cos(s.yaw) * std::cos(s.pitch)} *
             s.distance;
}

void shoot(GameState& s, ostrel_app::AppContext& app) {
  Ray ray = pick_ray(s, app);
  bool fast = app.input.key_held(Key::ShiftLeft) || app.input.key_held(Key::ShiftRight);
  const ShotKind& kind = fast ? kFastShot : kPlainShot;
  ostrel_ecs::World& world = app.world;
  Entity e = world.spawn();
  // The shot starts 2 metres in front of the eye, along the ray through the mouse.
  world.insert(e, transform(ray.origin + ray.direction * 2.0f, {}, {kind.scale, kind.scale, kind.scale}));
  world.insert(e, Renderable{s.sphere_mesh, s.plain_material});
  world.insert(e, tint(kind.colour, kind.glow));
  RigidBody rb = body("dynamic", 0.0f);
  rb.velocity = ray.direction * kind.speed;
  rb.bullet = kind.bullet;
  world.insert(e, std::move(rb));
  Collider col = collider(sphere_shape(0.5f), 0.6f);
  col.restitution = kind.restitution;
  col.rolling_resistance = kind.rolling_resistance;
  col.density = kind.density;
  world.insert(e, std::move(col));
  s.projectiles.push_back(e);
  // The new shot is already in the queue, so the 31st despawns the first and 30 remain.
  while (s.projectiles.size() > kMaxShots) {
    world.despawn(s.projectiles.front());
    s.projectiles.pop_front();
  }
}

void poke(const GameState& s, ostrel_app::AppContext& app) {
  Ray ray = pick_ray(s, app);
  auto& physics = app.physics.world;
  auto hit = physics.raycast(ray.origin, ray.direction, 500.0f, 0xFFFFFFFFu, std::nullopt);
  if (!hit) return;
  // The body's user data is read as the bits of its entity. The lookup that follows gives up if
  // that entity has no PhysicsBody.
  Entity entity = Entity::from_bits(hit->user_data);
  auto link = app.world.get<ostrel_scene::physics::PhysicsBody>(entity);
  if (!link) return;
  std::optional<float> mass = physics.body_mass(link->body);
  // Static and kinematic bodies have no mass to push.
  if (!mass || !(*mass > 0.0f)) return;
  // Scaling by mass gives each body the same push in speed: 2 kg gets an impulse of 12, which is 6
  // m/s. Applied at the hit point, it also turns a body struck off centre.
  physics.apply_impulse(link->body, ray.direction * (*mass * 6.0f), hit->point);
}

// The walking character: a root with the capsule body, and the drawn body
// and visor under it.
Entity spawn_character(const GameState& s, ostrel_app::AppContext& app) {
  ostrel_render::MaterialDesc desc;
  desc.roughness = 0.5f;
  MaterialId m = app.renderer.create_material(desc);
  ostrel_ecs::World& world = app.world;
  Entity root = world.spawn();
  // The quaternion is a half turn about y. It carries the visor's local z of -0.3 round to +0.3,
  // so the character faces +z.
  world.insert(root, transform({44.0f, 0.0f, 9.0f}, Quat{0.0f, 1.0f, 0.0f, -4.371139e-08f}));
  world.insert(root, CharacterBody{});
  Entity body_entity = world.spawn();
  world.insert(body_entity, transform({0.0f, 0.9f, 0.0f}));
  world.insert(body_entity, Parent{root});
  world.insert(body_entity, Renderable{s.character_mesh, m});
  world.insert(body_entity, tint({1.0f, 0.1946178f, 0.04666508f, 1.0f}));
  Entity visor = world.spawn();
  world.insert(visor, transform({0.0f, 1.45f, -0.3f}, {}, {0.45f, 0.14f, 0.12f}));
  world.insert(visor, Parent{root});
  world.insert(visor, Renderable{s.cube_mesh, m});
  world.insert(visor,
               tint({0.01096009f, 0.01599629f, 0.02955683f, 1.0f}, {0.06254994f, 0.5100776f, 0.8f, 1.0f}));
  return root;
}

// The parts of a character whose root is gone would stay drawn: despawn
// every entity still parented to the old root.
void despawn_orphans(ostrel_ecs::World& world, Entity root) {
  // Collected first and despawned after, so the world does not change while the query walks it.
  std::vector<Entity> orphans;
  world.query<const Parent&>().for_each([&](Entity e, const Parent& p) {
    if (p.entity == root) orphans.push_back(e);
  });
  for (Entity e : orphans) world.despawn(e);
}

// Turning walking off leaves the character in the world, and turning it on again takes up the same
// one where it stands. A new one is made only on first use or when the old root is no longer
// alive.
void toggle_walk(GameState& s, ostrel_app::AppContext& app) {
  s.walk = !s.walk;
  if (!s.walk) return;
  if (!s.character || !app.world.is_alive(*s.character)) {
    // Must run before the new character replaces the stored id, which is the only way to find the
    // old parts.
    if (s.character) despawn_orphans(app.world, *s.character);
    s.character = spawn_character(s, app);
    // A yaw of pi puts the eye on the -z side, behind the new character, which faces +z.
    s.yaw = 3.14159265f;
  }
  auto t = app.world.get<Transform>(*s.character);
  s.target = t ? t->position + Vec3{0.0f, 1.5f, 0.0f} : Vec3{44.0f, 1.5f, 9.0f};
  s.pitch = 0.35f;
  s.distance = 7.0f;
}

void report_scene(GameState& s, ostrel_app::AppContext& app) {
  // Polled each frame until a result is there; the flag then keeps it to one log line.
  if (s.scene_reported) return;
  const ostrel_scene::assets::SpawnResult* result = app.assets.spawn_result(s.scene_request);
  if (!result) return;
  s.scene_reported = true;
  if (std::holds_alternative<std::string>(*result)) {
    ostrel_log::log::error("zelk_game", "scene failed: {}", std::get<std::string>(*result));
  } else {
    ostrel_log::log::info("zelk_game", "scene ready: {} entities in the world", app.world.live());
  }
}

void move_camera(GameState& s, ostrel_app::AppContext& app) {
  const ostrel_platform::Input& in = app.input;
  const float dt = app.frame_dt;
  if (in.button_held(MouseButton::Left) || in.button_held(MouseButton::Right)) {
    // A drag of 200 pixels turns the camera by one radian. No dt here, because the delta is
    // already a distance moved, not a rate.
    s.yaw -= in.mouse_delta.x * 0.005f;
    s.pitch += in.mouse_delta.y * 0.005f;
  }
  // Each wheel unit scales the distance by 0.9, so a zoom step feels alike near and far: from 60,
  // one unit gives 54 and minus one gives about 66.7.
  s.distance = std::min(std::max(s.distance * std::pow(0.9f, in.wheel), 3.0f), 160.0f);
  float forward =
      held(in, Key::KeyW) - held(in, Key::KeyS) + held(in, Key::ArrowUp) - held(in, Key::ArrowDown);
  float side =
      held(in, Key::KeyD) - held(in, Key::KeyA) + held(in, Key::ArrowRight) - held(in, Key::ArrowLeft);
  if (s.walk) {
    float sn = std::sin(s.yaw);
    float cs = std::cos(s.yaw);
    // Turns the keys into a level direction relative to the camera. At yaw 0, W gives (0, 0, -1),
    // away from the eye, and D gives (1, 0, 0).
    Vec3 v{side * cs - forward * sn, 0.0f, -side * sn - forward * cs};
    float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // Only shortened, never stretched: W and D together have length 1.41 and come down to 1. With
    // no key held the length is 0 and the division is skipped.
    if (len > 1.0f) v = v / len;
    s.walk_input = v;
    s.sprint = in.key_held(Key::ShiftLeft) || in.key_held(Key::ShiftRight);
    // update leaves the pause alone while walking, so Space has one meaning at a time.
    if (in.key_pressed(Key::Space)) s.jump_buffer = 0.15f;
    // Walking lets the camera dip below its target, orbiting does not. Both upper limits stay
    // under a quarter turn (1.5708), where the view would be vertical and pick_ray would have no
    // right-hand direction.
    s.pitch = std::min(std::max(s.pitch, -0.3f), 1.3f);
  } else {
    // Cleared so that the last walking direction does not linger once walking is off.
    s.walk_input = Vec3{};
    s.yaw += side * 1.5f * dt;
    s.pitch = std::min(std::max(s.pitch + forward * dt, 0.05f), 1.5f);
  }
}

}  // namespace

Ray pick_ray(const GameState& s, const ostrel_app::AppContext& app) {
  // At least 1, so that a zero-sized target does not lead to a division by zero.
  float w = static_cast<float>(std::max(app.renderer.width, 1u));
  float h = static_cast<float>(std::max(app.renderer.height, 1u));
  // Pixels become -1 to 1 across the view: at a width of 1280, x = 640 gives 0 and x = 1280 gives
  // 1. The next line flips y, because pixels count downwards.
  float nx = 2.0f * app.input.mouse_position.x / w - 1.0f;
  float ny = 1.0f - 2.0f * app.input.mouse_position.y / h;
  Vec3 eye = eye_of(s);
  Vec3 f = ostrel_math::normalize(s.target - eye);
  // This is the cross product of f with the world's up, (0, 1, 0), written out. It has no length
  // when f is vertical.
  Vec3 r = ostrel_math::normalize(Vec3{-f.z, 0.0f, f.x});
  Vec3 u = ostrel_math::cross(r, f);
  // The field of view is vertical, so only the sideways part is scaled by w / h. At 1280 x 720 the
  // right edge lies 1.026 to the side for each unit forward.
  Vec3 d = ostrel_math::normalize(f + r * (nx * kTanHalfFov * w / h) + u * (ny * kTanHalfFov));
  return {eye, d};
}

std::string title_line(const GameState&, const ostrel_app::AppContext& app) {
  std::uint64_t draws = 0;
  std::uint64_t triangles = 0;
  // Summed over the passes, so a mesh drawn in two of them counts twice.
  for (const ostrel_render::PassStats& pass : app.renderer.stats.passes) {
    draws += pass.draw_calls;
    triangles += pass.triangles;
  }
  const ostrel_physics::StepStats& physics = app.physics.step_stats();
  std::string state = app.paused ? std::string("paused") : ostrel_log::format("x{}", app.time_scale);
  return ostrel_log::format(
      "Ostrel zelk | {:.0} fps | {} draws | {}k tris | {} lights | bodies {} (awake {}) | contacts {} | "
      "physics "
      "{:.2} ms | {}",
      app.fps, draws, triangles / 1000, app.renderer.stats.lights, physics.bodies, physics.awake,
      physics.contact_points, physics.step_ms, state);
}

// The order of the keys matters. Space is tested before C can change walk, the presets come after
// C and so win over it, and shots and pokes are aimed before move_camera applies this frame's
// mouse movement.
void GameState::update(ostrel_app::AppContext& app) {
  const ostrel_platform::Input& in = app.input;
  if (in.key_pressed(Key::Escape)) app.quit = true;
  if (in.key_pressed(Key::Space) && !walk) app.paused = !app.paused;
  if (in.key_pressed(Key::Period) && app.paused) app.add_pending_steps(1);
  // Halving and doubling keep to powers of two between 0.125 and 4, so the speed comes back to
  // exactly 1.
  if (in.key_pressed(Key::BracketLeft)) app.time_scale = std::max(app.time_scale * 0.5f, 0.125f);
  if (in.key_pressed(Key::BracketRight)) app.time_scale = std::min(app.time_scale * 2.0f, 4.0f);
  if (in.key_pressed(Key::KeyP)) {
    std::string text;
    ostrel_scene::scene_file::write(app.world).write(text, true);
    // A record per line: the logger escapes line feeds, and this is for a
    // person to read.
    ostrel_log::log::info("zelk_game", "scene as saved:");
    for (std::string_view rest = text; !rest.empty();) {
      // find gives npos on a last line without a line feed, and min turns that into the rest of
      // the text.
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      ostrel_log::log::info("zelk_game", rest.substr(0, end));
      // Drops the line and its line feed. The min matters at the end: for a final "b", end + 1 is
      // 2 but only 1 character is left, and removing more than that is undefined.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  if (in.key_pressed(Key::KeyN)) night = !night;
  if (in.key_pressed(Key::KeyB)) bloom = !bloom;
  if (in.key_pressed(Key::KeyK)) shadows = !shadows;
  if (in.key_pressed(Key::KeyG)) outline_mode = static_cast<std::uint8_t>((outline_mode + 1) % 3);
  if (in.key_pressed(Key::KeyC)) toggle_walk(*this, app);
  for (const Preset& p : kPresets) {
    if (!in.key_pressed(p.key)) continue;
    // Without this, render would set the target back to the character in the same frame.
    walk = false;
    distance = p.distance;
    target = p.target;
  }
  if (in.key_pressed(Key::KeyF)) shoot(*this, app);
  if (in.key_pressed(Key::KeyJ)) spawn_ragdoll(*this, app);
  if (in.key_pressed(Key::KeyE)) poke(*this, app);
  if (in.key_pressed(Key::KeyR)) {
    rebuild_yard(app);
    rebuild_playground(app);
  }
  if (in.key_pressed(Key::KeyT)) scatter_rocks(app);
  report_scene(*this, app);
  move_camera(*this, app);

  // Starts at 0, so the first update writes a title at once. Setting it to 0.5 afterwards, not
  // adding 0.5, means one long frame causes one title and no burst.
  title_timer -= app.frame_dt;
  if (title_timer <= 0.0f) {
    title_timer = 0.5f;
    app.pending_title = title_line(*this, app);
  }
}

void GameState::render(ostrel_app::AppContext& app, ostrel_render::RenderFrame& frame) {
  if (walk && character) {
    // Follows the character's world matrix, aiming 1.5 above its root. It must come before eye_of,
    // which measures from target, or the eye would lag behind. If there is no matrix the last
    // target stays.
    if (auto m = app.transforms.world_matrix(*character)) target = m->translation() + Vec3{0.0f, 1.5f, 0.0f};
  }
  frame.camera.position = eye_of(*this);
  frame.camera.target = target;
  frame.camera.up = Vec3{0.0f, 1.0f, 0.0f};
  frame.camera.fov_y = 1.0471976f;
  frame.camera.near = 0.1f;
  const Lighting& light = night ? kNight : kDay;
  frame.sun_color = light.sun_colour;
  frame.sun_direction = light.sun_direction;
  frame.sun_intensity = light.sun_intensity;
  frame.sky_color = light.sky;
  frame.ground_color = light.ground;
  frame.clear_color = light.clear;
  frame.exposure = light.exposure;
  // Bloom is switched off by a strength of 0; the chosen set's own value is untouched.
  frame.bloom_strength = bloom ? light.bloom : 0.0f;
  frame.shadows = shadows;
  // Mode 1 draws outlines alone, and mode 2 passes true to add the contacts.
  if (outline_mode != 0) app.physics.draw_debug(frame, outline_mode == 2);
}

}  // namespace zelk_game
