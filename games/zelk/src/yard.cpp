// The yard of stacked and falling bodies with its sensor pad, and the rocks
// and balls on the hill and in the half-pipe.

#include <cmath>

#include "build.hpp"
#include "ostrel_physics/hull.hpp"
#include "ostrel_render/mesh.hpp"
#include "zelk_game/components.hpp"
#include "zelk_game/lib.hpp"
#include "zelk_game/noise.hpp"

namespace zelk_game {

using namespace build;
using ostrel_scene::physics::ShapeSource;

namespace {
// Turns a noise value into an angle in radians: a noise of 0.25 becomes a quarter turn, about
// 1.57.
constexpr float kTwoPi = 6.2831855f;
}  // namespace

void spawn_yard_piece(MeshId mesh, MaterialId material, ostrel_app::AppContext& app, Vec3 position,
                      Quat rotation, Vec3 scale, Color colour) {
  ostrel_ecs::World& world = app.world;
  Entity e = world.spawn();
  world.insert(e, transform(position, rotation, scale));
  world.insert(e, Renderable{mesh, material});
  world.insert(e, tint(colour));
  world.insert(e, body("dynamic", 20.0f));
  world.insert(e, collider(box_shape(), 0.6f));
  // The marker is how rebuild_yard finds the piece again. Without it the piece would outlive the
  // next rebuild and a new one would be spawned in the same place.
  world.insert(e, YardPiece{});
}

// Clears the old yard first and then builds tower, pyramid, slabs, loose bodies and sensor pad
// from fixed numbers and loop indices. Clearing must come first, because the new pieces carry the
// same marker that despawn_all looks for.
void GameState::rebuild_yard(ostrel_app::AppContext& app) {
  ostrel_ecs::World& world = app.world;
  despawn_all<YardPiece>(world);
  // Shots are tracked in this queue, so each entity is despawned before its handle is dropped, and
  // no handle to a dead shot stays behind.
  while (!projectiles.empty()) {
    world.despawn(projectiles.front());
    projectiles.pop_front();
  }
  // The pad itself is replaced below, so the count starts again with it.
  pad_contacts = 0;

  // A tower of 20 cubes one unit high. Centres at 0.5, 1.5 and so on up to 19.5 make the faces
  // just touch without overlapping.
  for (int i = 0; i < 20; ++i) {
    float fi = static_cast<float>(i);
    spawn_yard_piece(cube_mesh, plain_material, app, {-36.0f, fi + 0.5f, -10.0f}, {}, {1.0f, 1.0f, 1.0f},
                     hsv_color(0.08f + 0.02f * fi, 0.65f, 0.95f));
  }
  // A pyramid: row l holds 10 - l cubes, from ten at the bottom to a single one on top, 55 in all.
  for (int l = 0; l < 10; ++l) {
    float fl = static_cast<float>(l);
    for (int j = 0; j <= 9 - l; ++j) {
      // Centres each row on x = -48 and leaves 0.02 between neighbours. In the bottom row j = 0
      // gives -4.5 * 1.02 - 48 = -52.59 and j = 9 gives -43.41; the top cube sits at -48 exactly.
      float x = (static_cast<float>(j) - static_cast<float>(9 - l) * 0.5f) * 1.02f - 48.0f;
      spawn_yard_piece(cube_mesh, plain_material, app, {x, fl + 0.5f, -10.0f}, {}, {1.0f, 1.0f, 1.0f},
                       hsv_color(0.55f + 0.03f * fl, 0.55f, 0.9f));
    }
  }
  for (int i = 0; i < 24; ++i) {
    // Only the first slab is turned, by -0.4 radians about z (the parts are -sin 0.2 and cos 0.2).
    // That tips its top toward +x, where the next slab stands one unit away, so its fall can set
    // off the row.
    Quat rotation = i == 0 ? Quat{0.0f, 0.0f, -0.1986693f, 0.9800666f} : Quat{};
    Color colour = i % 2 == 0 ? Color{0.9046614f, 0.8796223f, 0.8227859f, 1.0f}
                              : Color{0.02415763f, 0.02842604f, 0.03954624f, 1.0f};
    spawn_yard_piece(cube_mesh, plain_material, app, {static_cast<float>(i) - 56.0f, 0.85f, 3.0f}, rotation,
                     {0.2f, 1.6f, 0.8f}, colour);
  }
  for (std::uint32_t a = 0; a < 3; ++a) {
    for (std::uint32_t b = 0; b < 4; ++b) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        // A distinct number from 0 to 47 for each body, used to seed its noise. The offset 99
        // below keeps the z jitter off the indices used for x.
        std::uint32_t n = 16 * a + 4 * b + c;
        // Spheres and capsules alternate like a chessboard in all three directions, since one step
        // along any axis flips the parity.
        bool ball = (a + b + c) % 2 == 0;
        Entity e = world.spawn();
        Vec3 position{-47.0f + 1.3f * static_cast<float>(b) + (noise(n) - 0.5f) * 0.4f,
                      4.0f + 1.6f * static_cast<float>(a),
                      12.0f + 1.3f * static_cast<float>(c) + (noise(n + 99) - 0.5f) * 0.4f};
        Quat rotation = euler_rotation(kTwoPi * noise(3 * n), kTwoPi * noise(7 * n), 0.0f);
        float scale = ball ? 0.8f : 1.2f;
        world.insert(e, transform(position, rotation, {scale, scale, scale}));
        world.insert(e, Renderable{ball ? sphere_mesh : capsule_mesh, plain_material});
        world.insert(e, tint(hsv_color(noise(5 * n), 0.6f, 0.95f)));
        world.insert(e, body("dynamic", 0.0f));
        Collider col = collider(ball ? sphere_shape(0.5f) : capsule_shape(0.25f, 0.5f), 0.5f);
        col.restitution = 0.2f;
        // Takes speed out of bodies that roll without slipping, which friction alone would not do.
        col.rolling_resistance = 0.1f;
        world.insert(e, std::move(col));
        world.insert(e, YardPiece{});
      }
    }
  }
  Entity p = world.spawn();
  world.insert(p, transform({-37.0f, 1.0f, 10.0f}, {}, {5.0f, 2.0f, 5.0f}));
  world.insert(p, Renderable{cube_mesh, pad_material});
  world.insert(p, tint({1.0f, 1.0f, 1.0f, 1.0f}));
  Collider sensor = collider(box_shape(), 0.6f);
  // As a trigger the pad detects overlaps and does not push bodies away, so they can fall into its
  // volume, which reaches from height 0 to 2.
  sensor.trigger = true;
  world.insert(p, std::move(sensor));
  world.insert(p, YardPiece{});
  // The previous pad was despawned at the top with the other yard pieces, so the stored handle has
  // to be renewed on each rebuild.
  pad = p;
}

// Replaces all ThrownPiece entities with 18 rocks and 8 balls. With no rock shapes the rocks are
// left out, which also avoids a modulo by zero, but the balls still appear.
void GameState::scatter_rocks(ostrel_app::AppContext& app) {
  ostrel_ecs::World& world = app.world;
  despawn_all<ThrownPiece>(world);
  if (!rock_shapes.empty()) {
    const std::uint32_t count = static_cast<std::uint32_t>(rock_shapes.size());
    for (std::uint32_t k = 0; k < 18; ++k) {
      // Shapes are reused in turn when there are fewer than 18: with 6 shapes, rock 7 takes shape
      // 1.
      const RockShape& shape = rock_shapes[k < count ? k : k % count];
      float s = noise(5 * k) * 0.35f + 0.45f;
      float z = (noise(13 * k + 2) - 0.5f) * 28.0f * 0.6f;
      float x = (noise(13 * k + 1) - 0.5f) * 28.0f * 0.6f;
      float drop = noise(13 * k + 3) * 4.0f;
      Entity e = world.spawn();
      // hill_height gets the offsets from the hill's centre, not world coordinates; -44 and 44 are
      // added only for the final position. The 2 units on top keep the rock's centre clear of the
      // ground before the random drop is added.
      world.insert(e, transform({-44.0f + x, hill_height(x, z) + 2.0f + drop, 44.0f + z},
                                euler_rotation(kTwoPi * noise(7 * k), kTwoPi * noise(7 * k + 1),
                                               kTwoPi * noise(7 * k + 2))));
      world.insert(e, Renderable{shape.mesh, rock_material});
      world.insert(e, tint({s, 0.94f * s, 0.86f * s, 1.0f}));
      world.insert(e, body("dynamic", 0.0f));
      // Uses the same points from which make_rock built the visible mesh, so the rock collides as
      // it looks.
      Collider col = collider(ShapeSource::hull_points(shape.points), 0.7f);
      col.density = 2500.0f;
      world.insert(e, std::move(col));
      world.insert(e, ThrownPiece{});
    }
  }
  for (std::uint32_t i = 0; i < 8; ++i) {
    float a = noise(3 * i) * 0.4f + 0.9f;
    if (i % 2 == 0) a = -a;
    Entity e = world.spawn();
    // Places the ball on an arc of radius 3.4 about (-18, 4.2), with a measured from straight
    // down. For a = 0.9 that is x = -15.34 and y = 2.09; the sign flip above puts odd and even
    // balls on opposite sides.
    world.insert(e, transform({-18.0f + 3.4f * std::sin(a), 4.2f - 3.4f * std::cos(a),
                               40.0f + 2.0f * static_cast<float>(i)},
                              {}, {0.8f, 0.8f, 0.8f}));
    world.insert(e, Renderable{sphere_mesh, plain_material});
    world.insert(e, tint(hsv_color(0.55f + 0.06f * static_cast<float>(i), 0.6f, 0.95f)));
    world.insert(e, body("dynamic", 0.0f));
    Collider col = collider(sphere_shape(0.5f), 0.6f);
    col.restitution = 0.1f;
    col.rolling_resistance = 0.02f;
    world.insert(e, std::move(col));
    world.insert(e, ThrownPiece{});
  }
}

// Point k of n on a spiral over the unit sphere, then stretched by radii and roughened. It needs k
// < n: at k = n, y drops below -1 and the square root gives NaN.
Vec3 rock_points(std::uint32_t k, std::uint32_t n, std::uint32_t seed, Vec3 radii) {
  // Takes the middle of one of n equal height bands, so the poles are never hit: for n = 20, y
  // runs from 0.95 down to -0.95.
  float y = 1.0f - 2.0f * (static_cast<float>(k) + 0.5f) / static_cast<float>(n);
  float r = std::sqrt(1.0f - y * y);
  // Steps by the golden angle, which spreads successive points evenly around the axis; the seed
  // only turns the whole spiral.
  float angle = static_cast<float>(seed) + static_cast<float>(k) * 2.399963f;
  // One factor for all three axes, so a point moves straight in or out from the centre.
  float e = 0.8f + 0.4f * noise(k + 97 * seed);
  return {std::cos(angle) * r * radii.x * e, y * radii.y * e, std::sin(angle) * r * radii.z * e};
}

// Adds the centre back to vertices that are stored relative to it. Corners that index past the end
// are skipped, so fewer positions may be added than there are corners.
void append_rock_vertices(std::vector<Vec3>& positions, const std::vector<std::uint16_t>& corners,
                          const std::vector<Vec3>& vertices, Vec3 centre) {
  for (std::uint16_t c : corners) {
    if (c < vertices.size()) positions.push_back(vertices[c] + centre);
  }
}

// Returns nullopt when no hull can be built from the points. The mesh is added only after that
// check, so a failed rock leaves nothing in the renderer.
std::optional<RockShape> make_rock(ostrel_app::AppContext& app, std::uint32_t index) {
  std::uint32_t m = 31 * index;
  Vec3 radii{0.5f + 0.5f * noise(m), 0.35f + 0.35f * noise(m + 1), 0.5f + 0.4f * noise(m + 2)};
  RockShape rock;
  rock.points.reserve(20);
  for (std::uint32_t k = 0; k < 20; ++k) rock.points.push_back(rock_points(k, 20, index, radii));
  auto hull = ostrel_physics::ConvexHull::build(rock.points);
  if (!hull) return std::nullopt;
  std::vector<Vec3> positions;
  std::vector<std::uint32_t> indices;
  for (const ostrel_physics::HullFace& face : hull->faces) {
    // Each face gets its own run of positions, even for corners shared with other faces, and its
    // size is measured by growth because corners can be skipped.
    std::size_t before = positions.size();
    append_rock_vertices(positions, face.corners, hull->vertices, hull->centre_of_mass);
    // Signed: a face with fewer than 3 corners adds no triangle.
    std::int64_t corners = static_cast<std::int64_t>(positions.size() - before);
    auto base = static_cast<std::uint32_t>(before);
    // Splits the face into a fan around its first corner, which works because hull faces are
    // convex. Five corners from base 8 give (8,9,10), (8,10,11) and (8,11,12).
    for (std::int64_t k = 1; k <= corners - 2; ++k) {
      auto kk = static_cast<std::uint32_t>(k);
      indices.insert(indices.end(), {base, base + kk, base + kk + 1});
    }
  }
  rock.mesh = app.renderer.add_mesh(ostrel_render::meshgen::flat_shaded(positions, indices));
  return rock;
}

}  // namespace zelk_game
