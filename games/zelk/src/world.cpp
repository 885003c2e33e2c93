// The world that code builds at start-up. The creation order of meshes,
// materials and entities is fixed: replays rebuild it and compare physics
// hashes, which depend on entity ids and body order.

#include <cmath>
#include <vector>

#include "build.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_render/mesh.hpp"
#include "zelk_game/components.hpp"
#include "zelk_game/lib.hpp"
#include "zelk_game/noise.hpp"

namespace zelk_game {

using namespace build;
using ostrel_render::MaterialDesc;
using ostrel_scene::components::CastShadows;
using ostrel_scene::components::Parent;
using ostrel_scene::components::PointLight;
using ostrel_scene::components::SpotLight;
using ostrel_scene::physics::ShapeSource;
namespace meshgen = ostrel_render::meshgen;

ostrel_app::AppConfig app_config() {
  ostrel_app::AppConfig config = ostrel_app::AppConfig::defaults();
  config.title = "Ostrel zelk";
  config.assets = ZELK_ASSETS_DIR;
  return config;
}

namespace {

MaterialDesc material(Color base, float metallic, float roughness) {
  MaterialDesc desc;
  desc.base_color = base;
  desc.metallic = metallic;
  desc.roughness = roughness;
  return desc;
}

// Fills a 32 by 32 field with spinning, bobbing cubes. The random choices are seeded from the
// cube's index w, so the field comes out the same at each start; changing a seed factor changes
// the world that is rebuilt.
void spawn_middle_grid(ostrel_app::AppContext& app, MeshId cube, MaterialId grid) {
  ostrel_ecs::World& world = app.world;
  std::uint32_t glowing_made = 0;
  for (std::uint32_t g = 0; g < 32; ++g) {
    for (std::uint32_t i = 0; i < 32; ++i) {
      std::uint32_t w = 32 * g + i;
      // g + i runs from 0 to 62, so the hue goes from 0.55 to about 0.99 across the diagonal and
      // stays below the wrap at 1.
      float hue = static_cast<float>(g + i) * 0.015625f * 0.45f + 0.55f;
      bool glowing = noise(w ^ 0x9e37u) > 0.94f;
      Entity e = world.spawn();
      world.insert(
          e, transform({(static_cast<float>(i) - 15.5f) * 1.5f, 1.2f, (static_cast<float>(g) - 15.5f) * 1.5f},
                       {}, {0.7f, 0.7f, 0.7f}));
      world.insert(e, Renderable{cube, grid});
      Color glow{0.0f, 0.0f, 0.0f, 1.0f};
      if (glowing) {
        Color c = hsv_color(hue, 0.8f, 1.0f);
        glow = Color{c.r * 1.5f, c.g * 1.5f, c.b * 1.5f, 1.0f};
      }
      world.insert(e, tint(hsv_color(hue, 0.7f, 0.95f), glow));
      Vec3 a{noise(3 * w) - 0.5f, noise(3 * w + 1) - 0.5f, noise(3 * w + 2) - 0.5f};
      float length = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
      // A vector too short to normalise becomes zero here, and the next line replaces it by +Y, so
      // Spin does not get a zero axis.
      Vec3 axis = length > 1e-12f ? a / length : Vec3{};
      if (axis.x == 0.0f && axis.y == 0.0f && axis.z == 0.0f) axis = Vec3{0.0f, 1.0f, 0.0f};
      world.insert(e, Spin{axis, noise(7 * w) * 2.5f + 0.5f});
      world.insert(e, Bob{1.2f, 0.4f, 1.7f, noise(11 * w) * 6.283185f});
      if (glowing) {
        // Every fourth glowing cube gets a light, but only among the first 64, which caps the
        // field at 16 lights. glowing_made counts the cubes before this one, so the first glowing
        // cube is lit.
        if (glowing_made % 4 == 0 && glowing_made < 64) {
          world.insert(e, PointLight{hsv_color(hue, 0.8f, 1.0f), 4.0f, 5.0f});
        }
        ++glowing_made;
      }
    }
  }
}

// Each sphere needs its own material: row 0 is metallic, row 1 is not, and roughness climbs from
// 0.08 to 0.98 in steps of 0.18.
void spawn_material_spheres(ostrel_app::AppContext& app, MeshId sphere) {
  const Color metal{0.8879232f, 0.5520115f, 0.15292616f, 1.0f};
  const Color plain{0.6866854f, 0.03688945f, 0.10224175f, 1.0f};
  for (std::uint32_t u = 0; u < 6; ++u) {
    for (std::uint32_t row = 0; row < 2; ++row) {
      MaterialId m = app.renderer.create_material(
          material(row == 0 ? metal : plain, row == 0 ? 1.0f : 0.0f, 0.08f + 0.18f * static_cast<float>(u)));
      Entity e = app.world.spawn();
      app.world.insert(
          e, transform({(static_cast<float>(u) - 2.5f) * 3.2f, 1.3f, static_cast<float>(row) * 3.4f + 30.0f},
                       {}, {2.6f, 2.6f, 2.6f}));
      app.world.insert(e, Renderable{sphere, m});
      app.world.insert(e, collider(sphere_shape(0.5f), 0.6f));
    }
  }
}

// Only the pivot spins. The lamp is its child with a fixed tilt of -0.9 radians about X, so the
// beam sweeps round while its tilt stays the same.
void spawn_rotating_spotlight(ostrel_ecs::World& world) {
  Entity pivot = world.spawn();
  world.insert(pivot, transform({-44.0f, 12.0f, 2.0f}));
  world.insert(pivot, Spin{{0.0f, 1.0f, 0.0f}, 0.45f});
  Entity lamp = world.spawn();
  world.insert(lamp, transform({}, Quat{-0.4349655f, 0.0f, 0.0f, 0.9004471f}));
  world.insert(lamp, Parent{pivot});
  world.insert(lamp, SpotLight{{1.0f, 0.8713672f, 0.6307572f, 1.0f}, 600.0f, 35.0f, 16.0f, 0.35f});
  world.insert(lamp, CastShadows{1.0f});
}

struct StepPiece {
  Vec3 position;
  Quat rotation;
  Vec3 scale;
  Color colour;
};

void spawn_steps_and_platforms(const GameState& s, ostrel_ecs::World& world) {
  const Color light{0.2663557f, 0.3049874f, 0.3915726f, 1.0f};
  const Color dark{0.1094617f, 0.1328683f, 0.1878208f, 1.0f};
  // Gives the piece a collider but no body. The entity is returned so that the lift, shuttle and
  // turntable can be given a kinematic body and the component that moves them.
  auto piece = [&](const StepPiece& p) {
    Entity e = world.spawn();
    world.insert(e, transform(p.position, p.rotation, p.scale));
    world.insert(e, Renderable{s.cube_mesh, s.plain_material});
    world.insert(e, tint(p.colour));
    world.insert(e, collider(box_shape(), 0.8f));
    return e;
  };
  for (int k = 0; k < 6; ++k) {
    float kf = static_cast<float>(k);
    // The centre is at half the height, so each step stands on y 0: step 0 is 0.25 high, step 5 is
    // 1.5. Step 5 ends at z 16.0, where the platform spawned next begins, its top also at 1.5.
    piece({{40.0f, 0.125f * (kf + 1.0f), 13.25f + 0.5f * kf},
           {},
           {3.0f, 0.25f * (kf + 1.0f), 0.5f},
           k % 2 == 0 ? light : dark});
  }
  piece({{40.0f, 0.75f, 17.5f}, {}, {3.0f, 1.5f, 3.0f}, light});
  Entity lift = piece({{40.0f, 1.55f, 20.5f}, {}, {3.0f, 0.4f, 3.0f}, {0.07818743f, 0.3915726f, 1.0f, 1.0f}});
  world.insert(lift, body("kinematic", 0.0f));
  world.insert(lift, Bob{1.55f, 1.45f, 0.7f, 0.0f});
  piece({{40.0f, 1.6f, 24.0f}, {}, {3.0f, 3.2f, 4.0f}, dark});
  // A tilt of 25 degrees about X raises the +Z end. Its top edge reaches y 3.38 (1.509 + 4 sin 25
  // + 0.2 cos 25) at z 20.25, the near top edge of the platform spawned next, so moving either one
  // opens a gap or a ledge.
  piece({{46.0f, 1.509f, 16.71f},
         {-0.2164396f, 0.0f, 0.0f, 0.976296f},
         {3.0f, 0.4f, 8.0f},
         {0.3277781f, 0.5209957f, 0.1946178f, 1.0f}});
  piece({{46.0f, 1.69f, 21.75f}, {}, {3.0f, 3.38f, 3.0f}, light});
  piece({{51.5f, 2.065f, 15.42f},
         {-0.5f, 0.0f, 0.0f, 0.8660254f},
         {3.0f, 0.4f, 5.0f},
         {0.6307572f, 0.1620294f, 0.1022417f, 1.0f}});
  Entity shuttle =
      piece({{46.0f, 0.25f, 30.0f}, {}, {3.0f, 0.5f, 3.0f}, {0.8713672f, 0.4564111f, 0.06847818f, 1.0f}});
  world.insert(shuttle, body("kinematic", 0.0f));
  world.insert(shuttle, Slide{{46.0f, 0.25f, 30.0f}, {1.0f, 0.0f, 0.0f}, 4.5f, 0.6f});
  Entity turntable =
      piece({{53.0f, 0.15f, 37.0f}, {}, {5.0f, 0.3f, 5.0f}, {0.4620771f, 0.1946178f, 0.6724432f, 1.0f}});
  world.insert(turntable, body("kinematic", 0.0f));
  world.insert(turntable, Spin{{0.0f, 1.0f, 0.0f}, 0.5f});
}

void spawn_crates(const GameState& s, ostrel_ecs::World& world) {
  auto crate = [&](Vec3 position, Vec3 scale, Color colour, float mass) {
    Entity e = world.spawn();
    world.insert(e, transform(position, {}, scale));
    world.insert(e, Renderable{s.cube_mesh, s.plain_material});
    world.insert(e, tint(colour));
    world.insert(e, body("dynamic", mass));
    world.insert(e, collider(box_shape(), 0.5f));
  };
  for (int k = 0; k < 4; ++k) {
    float kf = static_cast<float>(k);
    // The centre height is half the size, so the crates start with their base on y 0; spaced 1.6
    // apart, they have 0.6 between them.
    crate({40.0f + 1.6f * kf, 0.5f, 37.0f}, {1.0f, 1.0f, 1.0f}, hsv_color(0.07f + 0.03f * kf, 0.55f, 0.95f),
          25.0f);
  }
  crate({47.5f, 0.75f, 37.0f}, {1.5f, 1.5f, 1.5f}, {0.1470273f, 0.06847818f, 0.04231141f, 1.0f}, 300.0f);
}

void spawn_overhead_spotlight(ostrel_ecs::World& world) {
  Entity e = world.spawn();
  // The rotation is -90 degrees about X, which takes -Z to straight down.
  world.insert(e, transform({46.0f, 14.0f, 24.0f}, Quat{-0.7071068f, 0.0f, 0.0f, 0.7071068f}));
  world.insert(e, SpotLight{{0.7156937f, 0.8069524f, 1.0f, 1.0f}, 500.0f, 30.0f, 38.0f, 0.5f});
}

// One height array feeds both the drawn mesh and the collider, so what is seen and what is touched
// agree. The mesh must be made first, as the array is moved into the collider at the end.
void spawn_hill(ostrel_app::AppContext& app) {
  constexpr std::uint32_t kSamples = 57;
  std::vector<float> heights;
  heights.reserve(kSamples * kSamples);
  for (std::uint32_t r = 0; r < kSamples; ++r) {
    for (std::uint32_t c = 0; c < kSamples; ++c) {
      // 57 samples make 56 cells over 28 units, so they lie 0.5 apart: column 0 is x = -14, column
      // 28 is 0 and column 56 is 14, the edge where hill_height has faded out.
      float x = (static_cast<float>(c) / 56.0f - 0.5f) * 28.0f;
      float z = (static_cast<float>(r) / 56.0f - 0.5f) * 28.0f;
      heights.push_back(hill_height(x, z));
    }
  }
  MaterialDesc desc = material({0.2122307f, 0.3231432f, 0.1221388f, 1.0f}, 0.0f, 0.9f);
  desc.grid_cells = 28.0f;
  MaterialId m = app.renderer.create_material(desc);
  MeshId mesh = app.renderer.add_mesh(meshgen::height_grid(kSamples, kSamples, heights, 28.0f, 28.0f));
  Entity e = app.world.spawn();
  app.world.insert(e, transform({-44.0f, 0.0f, 44.0f}));
  app.world.insert(e, Renderable{mesh, m});
  app.world.insert(
      e,
      collider(ShapeSource::heightfield(std::move(heights), kSamples, kSamples, {28.0f, 1.0f, 28.0f}), 0.8f));
}

// Sweeps a half circle of radius 4 along Z in seven rings, 3 apart, giving a trough 18 long. The
// arrays serve the mesh first and are then moved into the collider, so that order must stay.
void spawn_half_pipe(ostrel_app::AppContext& app) {
  std::vector<Vec3> positions;
  positions.reserve(7 * 25);
  for (int i = 0; i <= 6; ++i) {
    for (int j = 0; j <= 24; ++j) {
      float a = (static_cast<float>(j) / 24.0f - 0.5f) * 3.14159265f;
      positions.push_back({4.0f * std::sin(a), 4.0f * (1.0f - std::cos(a)), 3.0f * static_cast<float>(i)});
    }
  }
  std::vector<std::uint32_t> indices;
  indices.reserve(864);
  for (std::uint32_t i = 0; i < 6; ++i) {
    for (std::uint32_t j = 0; j < 24; ++j) {
      // A ring holds 25 points, so n + 25 is the same point on the next ring. The two triangles of
      // a cell share the edge from n + 1 to n + 25, and 6 * 24 cells of six indices make the 864
      // reserved.
      std::uint32_t n = 25 * i + j;
      indices.insert(indices.end(), {n, n + 25, n + 1, n + 1, n + 25, n + 26});
    }
  }
  MaterialDesc desc = material({0.3231432f, 0.3864295f, 0.5394796f, 1.0f}, 0.6f, 0.35f);
  desc.double_sided = true;
  MaterialId m = app.renderer.create_material(desc);
  MeshId mesh = app.renderer.add_mesh(meshgen::flat_shaded(positions, indices));
  Entity e = app.world.spawn();
  app.world.insert(e, transform({-18.0f, 0.0f, 38.0f}));
  app.world.insert(e, Renderable{mesh, m});
  app.world.insert(e, collider(ShapeSource::mesh_data(std::move(positions), std::move(indices)), 0.6f));
}

}  // namespace

// Fills in the mesh and material handles as it goes, and later builders read them from s, so a
// builder must not move above the handles it uses. Components are registered before the code here
// spawns entities.
GameState GameState::init(ostrel_app::AppContext& app) {
  register_components(app.world);
  GameState s;
  s.scene_request = app.assets.spawn_scene(kMainScene);
  s.cube_mesh = app.assets.builtin_meshes[0];
  s.sphere_mesh = app.assets.builtin_meshes[1];
  s.capsule_mesh = app.assets.builtin_meshes[3];
  s.character_mesh = app.renderer.add_mesh(meshgen::capsule(0.35f, 0.55f, 24, 12));
  // make_rock can yield nothing; that shape is skipped, so rock_shapes may hold fewer than six and
  // its positions need not match i.
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (std::optional<RockShape> rock = make_rock(app, i)) s.rock_shapes.push_back(std::move(*rock));
  }
  MaterialId grid = app.renderer.create_material(material({1.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 0.35f));
  spawn_middle_grid(app, s.cube_mesh, grid);
  spawn_material_spheres(app, s.sphere_mesh);
  spawn_rotating_spotlight(app.world);

  s.plain_material = app.renderer.create_material(material({1.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 0.45f));
  MaterialDesc pad = material({0.07818743f, 0.637597f, 1.0f, 0.22f}, 0.0f, 0.5f);
  pad.alpha_mode = ostrel_render::AlphaMode::Blend;
  pad.unlit = true;
  s.pad_material = app.renderer.create_material(pad);
  s.rock_material = app.renderer.create_material(material({1.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 0.85f));
  // Limb meshes take half the length that spawn_ragdoll passes to capsule_shape, 0.12 here against
  // 0.24 there, with equal radii. Change both together, or the drawn limb no longer matches its
  // collider.
  s.upper_arm_mesh = app.renderer.add_mesh(meshgen::capsule(0.06f, 0.12f, 12, 6));
  s.forearm_mesh = app.renderer.add_mesh(meshgen::capsule(0.05f, 0.13f, 12, 6));
  s.thigh_mesh = app.renderer.add_mesh(meshgen::capsule(0.08f, 0.13f, 12, 6));
  s.shin_mesh = app.renderer.add_mesh(meshgen::capsule(0.07f, 0.14f, 12, 6));
  s.head_mesh = app.renderer.add_mesh(meshgen::sphere(0.13f, 16, 10));

  s.rebuild_yard(app);
  spawn_steps_and_platforms(s, app.world);
  spawn_crates(s, app.world);
  spawn_overhead_spotlight(app.world);
  spawn_hill(app);
  spawn_half_pipe(app);
  s.scatter_rocks(app);
  s.rebuild_playground(app);
  ostrel_log::log::info("zelk_game", "{}", kHelpText);
  return s;
}

}  // namespace zelk_game
