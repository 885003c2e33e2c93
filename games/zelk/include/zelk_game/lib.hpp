#pragma once
// The game: its configuration, its one state record, the world builders and
// the four hooks the application frame calls.

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_app/runner.hpp"
#include "ostrel_ecs/entity.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_render/ids.hpp"
#include "ostrel_scene/physics.hpp"

namespace zelk_game {

using ostrel_ecs::Entity;
using ostrel_math::Color;
using ostrel_math::Quat;
using ostrel_math::Vec3;
using ostrel_render::MaterialId;
using ostrel_render::MeshId;

// The engine's defaults with the game's title and its own asset folder.
ostrel_app::AppConfig app_config();

inline constexpr std::string_view kMainScene = "scenes/main.scene.json";

inline constexpr std::string_view kHelpText =
    "Drag to orbit, wheel to zoom, 1-5 look at middle/yard/crates/playground/hill, C walk (WASD, Shift, "
    "Space "
    "jump), N night, G physics outlines, B bloom, K shadows, T throw rocks, F shoot, E poke, R rebuild yard, "
    "Space pause, . step, [ ] speed, P print scene, Esc quit";

// One random rock: the points it was made from, in its own frame, and the
// mesh of their hull.
struct RockShape {
  std::vector<Vec3> points;
  MeshId mesh = 0;
};

struct GameState {
  // Made once by init.
  std::vector<RockShape> rock_shapes;
  MeshId cube_mesh = 0;
  MeshId sphere_mesh = 0;
  MeshId capsule_mesh = 0;
  MeshId character_mesh = 0;
  MeshId upper_arm_mesh = 0;
  MeshId forearm_mesh = 0;
  MeshId thigh_mesh = 0;
  MeshId shin_mesh = 0;
  MeshId head_mesh = 0;
  MaterialId plain_material = 0;
  MaterialId pad_material = 0;
  MaterialId rock_material = 0;
  std::uint32_t scene_request = 0;

  // The orbit camera.
  float yaw = 0.6f;
  float pitch = 0.45f;
  float distance = 60.0f;
  Vec3 target;

  std::deque<Entity> projectiles;            // oldest first, at most 30
  std::deque<std::vector<Entity>> ragdolls;  // 11 parts then 10 joints each, at most 6

  Entity pad = Entity::NONE;
  std::uint32_t pad_contacts = 0;

  std::optional<Entity> character;
  Vec3 walk_input;
  float jump_buffer = 0.0f;
  bool walk = false;
  bool sprint = false;

  bool night = false;
  bool bloom = true;
  bool shadows = true;
  std::uint8_t outline_mode = 0;  // 0 off, 1 outlines, 2 with contacts
  bool scene_reported = false;
  float title_timer = 0.0f;

  // The hooks.
  static GameState init(ostrel_app::AppContext& app);
  void fixed_update(ostrel_app::AppContext& app);
  void update(ostrel_app::AppContext& app);
  void render(ostrel_app::AppContext& app, ostrel_render::RenderFrame& frame);

  // The world builders: each first despawns what carries its own marker.
  void rebuild_yard(ostrel_app::AppContext& app);
  void scatter_rocks(ostrel_app::AppContext& app);
  void rebuild_playground(ostrel_app::AppContext& app);
};

// ---- builders ----

void spawn_yard_piece(MeshId mesh, MaterialId material, ostrel_app::AppContext& app, Vec3 position,
                      Quat rotation, Vec3 scale, Color colour);

// The k-th of n points of a stretched, jittered Fibonacci sphere.
Vec3 rock_points(std::uint32_t k, std::uint32_t n, std::uint32_t seed, Vec3 radii);
// Appends the hull's corners of one face, moved back into the points' frame.
void append_rock_vertices(std::vector<Vec3>& positions, const std::vector<std::uint16_t>& corners,
                          const std::vector<Vec3>& vertices, Vec3 centre);
// None when the hull of the rock's points cannot be built.
std::optional<RockShape> make_rock(ostrel_app::AppContext& app, std::uint32_t index);

Entity spawn_playground_piece(MeshId mesh, MaterialId material, ostrel_app::AppContext& app, Vec3 position,
                              Vec3 scale, std::string_view kind, float mass, Color colour);
// Makes a joint entity from the template, with the world anchor turned into
// the body's local frame (and the other anchor into the other's, when there
// is another body). Rotation is ignored: the game joins bodies that have
// not turned yet.
Entity spawn_joint(ostrel_app::AppContext& app, Entity body, Entity other, Vec3 anchor,
                   ostrel_scene::physics::Joint joint);

void spawn_ragdoll(GameState& state, ostrel_app::AppContext& app);
Entity spawn_ragdoll_part(Vec3 origin, Color colour, std::vector<Entity>& parts, ostrel_app::AppContext& app,
                          Vec3 offset, MeshId mesh, MaterialId material, Vec3 scale,
                          ostrel_scene::physics::ColliderShape shape, float mass);

// ---- controls ----

struct Ray {
  Vec3 origin;
  Vec3 direction;  // unit
};

// From the camera through the mouse position.
Ray pick_ray(const GameState& state, const ostrel_app::AppContext& app);

// The window's title line.
std::string title_line(const GameState& state, const ostrel_app::AppContext& app);

}  // namespace zelk_game
