/*
 * Builds the game's world through the fixture and holds it to exact numbers: entity counts, mesh
 * and material indices, positions and anchors. Later tests press keys that rebuild the yard, throw
 * rocks or drop ragdolls, then compare counts and old entity handles to show that the replaced
 * pieces are gone and nothing has piled up. Many expectations rest on the order in which init
 * creates things, so adding or moving a spawn, mesh or material shifts them even when the game
 * still behaves. Each TEST_F starts from its own fixture object, so no test sees the key presses
 * of another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "game_fixture.hpp"
#include "ostrel_physics/hull.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/physics.hpp"
#include "zelk_game/noise.hpp"

namespace zelk_game::testing {
namespace {

using ostrel_ecs::Entity;
using ostrel_scene::components::PointLight;
using ostrel_scene::components::Renderable;
using ostrel_scene::components::SpotLight;
using ostrel_scene::components::Tint;
using ostrel_scene::physics::Collider;
using ostrel_scene::physics::ColliderShape;
using ostrel_scene::physics::Joint;
using ostrel_scene::physics::RigidBody;

using WorldSetup = GameTest;

TEST_F(WorldSetup, MakesItsEntitiesMeshesAndMaterials) {
  EXPECT_EQ(game().rock_shapes.size(), 6u);
  EXPECT_EQ(world().live(), 1405u);
  EXPECT_EQ(count<YardPiece>(), 148u);
  EXPECT_EQ(count<ThrownPiece>(), 26u);
  EXPECT_EQ(count<JointPiece>(), 171u);
  // 4 built-in meshes, then 14 of the game's; material 0 and 18 of the game's.
  EXPECT_EQ(ctx().renderer.meshes.size(), 18u);
  EXPECT_EQ(ctx().renderer.materials.size(), 19u);
  EXPECT_EQ(game().cube_mesh, ctx().assets.builtin_meshes[0]);
  EXPECT_EQ(game().character_mesh, 4u);
  // The six rock shapes take one mesh each, 5 to 10, which is why the upper arm follows at 11.
  // Another rock shape would push every later index up.
  EXPECT_EQ(game().rock_shapes.front().mesh, 5u);
  EXPECT_EQ(game().upper_arm_mesh, 11u);
  EXPECT_EQ(game().head_mesh, 15u);
  EXPECT_EQ(ctx().renderer.meshes[17].index_count, 864u);  // the half-pipe, one vertex per corner
  EXPECT_EQ(game().plain_material, 14u);
  EXPECT_EQ(game().pad_material, 15u);
  EXPECT_EQ(game().rock_material, 16u);
  const ostrel_render::MaterialDesc& pad = ctx().renderer.materials[game().pad_material];
  EXPECT_EQ(pad.alpha_mode, ostrel_render::AlphaMode::Blend);
  EXPECT_TRUE(pad.unlit);
  EXPECT_TRUE(ctx().renderer.materials[18].double_sided);
  EXPECT_EQ(ctx().renderer.materials[17].grid_cells, 28.0f);
}

TEST_F(WorldSetup, TheMiddleGridGlowsAndLights) {
  std::size_t glowing = 0;
  world().query<const Spin&, const Bob&, const Tint&>().for_each(
      [&](Entity, const Spin&, const Bob&, const Tint& t) {
        // One channel above or below zero is enough to count as glowing; a cube whose glow is
        // exactly black is left out.
        if (t.glow.r != 0.0f || t.glow.g != 0.0f || t.glow.b != 0.0f) ++glowing;
      });
  EXPECT_EQ(glowing, 77u);
  std::vector<std::uint32_t> lit;
  world().query<const PointLight&>().for_each([&](Entity e, const PointLight&) { lit.push_back(e.index); });
  // Sorting makes the comparison independent of the order in which the query visits entities.
  std::sort(lit.begin(), lit.end());
  EXPECT_EQ(lit, (std::vector<std::uint32_t>{20, 97, 120, 150, 205, 233, 294, 362, 449, 506, 562, 611, 652,
                                             756, 805, 828}));
  // The grid is the first thing spawned: cube w is entity w.
  auto first = world().get<Transform>(Entity{0, 0});
  ASSERT_TRUE(first);
  // Entities 0 and 1023 sit at opposite corners of the grid. With 1024 cubes, 32 to a side, the
  // 46.5 units between the corners span 31 gaps of 1.5.
  EXPECT_EQ(first->position, (Vec3{-23.25f, 1.2f, -23.25f}));
  EXPECT_EQ(world().get<Bob>(Entity{0, 0})->phase, 0.0f);
  EXPECT_EQ(world().get<Transform>(Entity{1023, 0})->position, (Vec3{23.25f, 1.2f, 23.25f}));
}

TEST_F(WorldSetup, SpotChecks) {
  // The lamp under the rotating pivot.
  std::vector<Quat> lamps;
  world().query<const SpotLight&, const Transform&>().for_each(
      [&](Entity, const SpotLight&, const Transform& t) { lamps.push_back(t.rotation); });
  ASSERT_EQ(lamps.size(), 2u);
  // A turn of -0.9 radians about x: sin(0.45) is about 0.4349655 and cos(0.45) about 0.9004471.
  // Index 0 is the first lamp the query visits, so the check also depends on that order.
  EXPECT_EQ(lamps[0], (Quat{-0.4349655f, 0.0f, 0.0f, 0.9004471f}));
  // The hill's collider: border at 0.03, the centre sample at hill_height(0, 0).
  bool hill = false;
  // The flag proves that a heightfield was met at all; without it the checks inside the callback
  // would pass by never running.
  world().query<const Collider&>().for_each([&](Entity, const Collider& c) {
    if (const auto* h = c.shape.as<ColliderShape::Heightfield>()) {
      hill = true;
      ASSERT_EQ(h->source->heights.size(), 57u * 57u);
      EXPECT_EQ(h->source->heights[0], 0.03f);
      EXPECT_EQ(h->source->heights[56], 0.03f);
      // Samples 0 to 56 have their middle at 28, so row 28, column 28 is index 57 * 28 + 28 =
      // 1624. Indices 0 and 56 above are the two ends of the first row.
      EXPECT_EQ(h->source->heights[57 * 28 + 28], hill_height(0.0f, 0.0f));
      EXPECT_NEAR(h->source->heights[57 * 28 + 28], 3.434f, 1e-3f);
    }
    if (const auto* m = c.shape.as<ColliderShape::Mesh>()) {
      EXPECT_EQ(m->source->positions.size(), 175u);
      // 864 indices make 288 triangles that share 175 positions, whereas the drawn half-pipe has
      // the same index count with a separate vertex for each corner.
      EXPECT_EQ(m->source->indices.size(), 864u);
    }
  });
  EXPECT_TRUE(hill);
}

// Every entity's components as JSON, in entity order.
std::string dump(ostrel_ecs::World& world) {
  std::string out;
  // The bound only has to exceed the highest index in use, and 4000 leaves ample room over the
  // 1405 live entities. Handles are built with a second field of 0, so an entity with another
  // value there would not be found.
  for (std::uint32_t i = 0; i < 4000; ++i) {
    Entity e{i, 0};
    if (!world.is_alive(e)) continue;
    ostrel_json::Json o = ostrel_json::Json::object();
    for (const ostrel_ecs::ComponentInfo* info : world.components_of(e)) {
      // A component that yields no JSON is left out of the line, so a difference in it would go
      // unnoticed by a comparison of dumps.
      if (auto j = info->to_json(world, e, nullptr)) o.set(info->name, std::move(*j));
    }
    out += ostrel_log::format("{} ", i);
    o.write(out, false);
    out += '\n';
  }
  return out;
}

TEST_F(WorldSetup, TwoInitsBuildTheSameWorld) {
  auto other = make_app();
  ASSERT_TRUE(other);
  // Equal text needs the same indices, the same components in the same order and the same values,
  // so state left over from the first init that changes the second would show here.
  EXPECT_EQ(dump(world()), dump(other->context.world));
}

TEST(RockPoints, FibonacciSphere) {
  Vec3 radii{1.0f, 2.0f, 3.0f};
  Vec3 p = rock_points(0, 20, 0, radii);
  float e = 0.8f + 0.4f * noise(0);
  // With 20 points the first lies at height 1 - 2 * 0.5 / 20 = 0.95 on the unit sphere. Its ring
  // then has radius sqrt(1 - 0.95 * 0.95), and an angle of 0 puts all of that on x, leaving z at
  // exactly 0. The noise factor multiplies each axis on top of the radii.
  EXPECT_NEAR(p.y, 0.95f * 2.0f * e, 1e-6f);
  EXPECT_NEAR(p.x, std::sqrt(1.0f - 0.9025f) * e, 1e-6f);
  EXPECT_EQ(p.z, 0.0f);
}

using YardAndRocks = GameTest;

TEST_F(YardAndRocks, RebuildingLeavesOneYard) {
  // This extra entity lifts the live count by one, so the final 1405 shows that a rebuild despawns
  // projectiles and does not merely empty the list.
  game().projectiles.push_back(world().spawn());
  ostrel_platform::Key r = ostrel_platform::Key::KeyR;
  press({r});
  press({r});
  EXPECT_EQ(count<YardPiece>(), 148u);
  EXPECT_TRUE(game().projectiles.empty());
  EXPECT_EQ(game().pad_contacts, 0u);
  std::size_t pads = 0;
  world().query<const Collider&, const YardPiece&>().for_each(
      [&](Entity e, const Collider& c, const YardPiece&) {
        if (c.trigger) {
          ++pads;
          // The rebuild has to store the new pad's handle; one kept from the old yard would differ
          // from the trigger found here.
          EXPECT_EQ(e, game().pad);
        }
      });
  EXPECT_EQ(pads, 1u);
  EXPECT_EQ(world().live(), 1405u);
}

TEST_F(YardAndRocks, ThrowingReplacesExactlyTheRocksAndBalls) {
  // The handles are copied out before the key press, because the throw replaces the entities
  // behind them.
  std::vector<Entity> before = world().query<const ThrownPiece&>().entities();
  std::uint64_t live = world().live();
  press({ostrel_platform::Key::KeyT});
  std::vector<Entity> after = world().query<const ThrownPiece&>().entities();
  EXPECT_EQ(after.size(), 26u);
  EXPECT_EQ(world().live(), live);
  for (Entity e : before) EXPECT_FALSE(world().is_alive(e));
}

TEST_F(YardAndRocks, RockMeshesAreClosedWithOutwardFaces) {
  for (const RockShape& rock : game().rock_shapes) {
    auto hull = ostrel_physics::ConvexHull::build(rock.points);
    ASSERT_TRUE(hull);
    // Each face's fan points away from the hull's centre, and every edge is
    // used once each way.
    std::multiset<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (const ostrel_physics::HullFace& face : hull->faces) {
      std::size_t n = face.corners.size();
      // The modulo closes the loop: corners a, b, c give the edges (a, b), (b, c) and (c, a). A
      // multiset keeps repeats, so an edge used twice in one direction is still counted twice.
      for (std::size_t k = 0; k < n; ++k) edges.insert({face.corners[k], face.corners[(k + 1) % n]});
      std::vector<Vec3> p;
      append_rock_vertices(p, face.corners, hull->vertices, hull->centre_of_mass);
      ASSERT_GE(p.size(), 3u);
      // The list is new for each face, so its first three points belong to this face. Their cross
      // product follows the winding, and a positive dot product with the direction away from the
      // centre means the triangle faces outward.
      Vec3 normal = ostrel_math::cross(p[1] - p[0], p[2] - p[0]);
      EXPECT_GT(ostrel_math::dot(normal, p[0] - hull->centre_of_mass), 0.0f);
    }
    // No reverse edge would mean a hole in the surface; more than one would mean overlapping or
    // wrongly wound faces.
    for (auto [a, b] : edges) EXPECT_EQ(edges.count({b, a}), 1u);
  }
}

using Playground = GameTest;

TEST_F(Playground, PiecesJointsAndStaticParts) {
  std::size_t joints = 0, pieces = 0, statics = 0;
  std::set<std::string> kinds;
  // The pointer terms are optional: an entity without a Joint or RigidBody is still visited, with
  // null in that place. JointPiece marks both joints and bodies, so the null test is what
  // separates them.
  world().query<const JointPiece&, const Joint*, const RigidBody*>().for_each(
      [&](Entity, const JointPiece&, const Joint* j, const RigidBody* rb) {
        if (j) {
          ++joints;
          kinds.insert(j->kind);
        } else {
          ++pieces;
          if (!rb) ++statics;
        }
      });
  EXPECT_EQ(joints, 13u + 17u + 2u + 1u + 60u);
  // The 93 joints and these 78 pieces add up to the 171 JointPiece entities counted after init.
  EXPECT_EQ(pieces, 14u + 18u + 3u + 6u + 1u + 36u);
  EXPECT_EQ(statics, 1u + 2u + 1u);  // beam, posts, pillar
  EXPECT_EQ(kinds, (std::set<std::string>{"ball", "hinge", "fixed", "distance"}));
}

TEST_F(Playground, SpawnJointPutsAnchorsIntoTheBodiesFrames) {
  struct Case {
    Vec3 position, scale, anchor, expected;
  };
  // Each expected anchor is (anchor - position) / scale, axis by axis; in the last case (12 - 10)
  // / 2 = 1, 4 / 4 = 1 and 1 / 0.5 = 2. The middle case spells out its division so that the exact
  // float comparison sees the same rounding. No case sets a rotation.
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, {1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}},
      {{-22.0f, 9.4f, -50.0f},
       {0.2f, 0.7f, 0.2f},
       {-22.0f, 9.8f, -50.0f},
       {0.0f, (9.8f - 9.4f) / 0.7f, 0.0f}},
      {{10.0f, 0.0f, 0.0f}, {2.0f, 4.0f, 0.5f}, {12.0f, 4.0f, 1.0f}, {1.0f, 1.0f, 2.0f}},
  };
  for (const Case& c : cases) {
    Entity a = world().spawn();
    Transform t;
    t.position = c.position;
    t.scale = c.scale;
    world().insert(a, t);
    Entity b = world().spawn();
    // Both bodies get the same transform, so one expected value serves for both anchors.
    world().insert(b, t);
    Joint templ;
    templ.kind = "distance";
    templ.other_anchor = c.anchor;
    Entity j = spawn_joint(ctx(), a, b, c.anchor, templ);
    {
      auto joint = world().get<Joint>(j);
      ASSERT_TRUE(joint);
      EXPECT_EQ(joint->anchor, c.expected);
      EXPECT_EQ(joint->other_anchor, c.expected);
      EXPECT_EQ(joint->body, a);
      EXPECT_EQ(joint->other, b);
      EXPECT_TRUE(world().has<JointPiece>(j));
    }
    // Against the world, the other anchor stays a world point.
    Entity w = spawn_joint(ctx(), a, Entity::NONE, c.anchor, templ);
    EXPECT_EQ(world().get<Joint>(w)->other_anchor, c.anchor);
  }
  // Without a Transform the body counts as placed at the origin, unscaled.
  Entity bare = world().spawn();
  Entity j = spawn_joint(ctx(), bare, Entity::NONE, {1.0f, 2.0f, 3.0f}, Joint{});
  EXPECT_EQ(world().get<Joint>(j)->anchor, (Vec3{1.0f, 2.0f, 3.0f}));
}

using Ragdolls = GameTest;

TEST_F(Ragdolls, SevenPressesLeaveSix) {
  std::uint64_t live = world().live();
  std::vector<Entity> first;
  for (int i = 0; i < 7; ++i) {
    press({ostrel_platform::Key::KeyJ});
    // Copied, not referenced, because the seventh press removes this ragdoll from the queue and
    // its handles are needed afterwards.
    if (i == 0) first = game().ragdolls.front();
    ASSERT_EQ(game().ragdolls.back().size(), 21u);
  }
  EXPECT_EQ(game().ragdolls.size(), 6u);
  // Six ragdolls of 21 entities make 126; the seventh press adds 21 and removes the 21 of the
  // oldest.
  EXPECT_EQ(world().live(), live + 126u);
  for (Entity e : first) EXPECT_FALSE(world().is_alive(e));
  // Colliders match their meshes: capsule height is twice the mesh's half height.
  const std::vector<Entity>& doll = game().ragdolls.back();
  // Index 6 relies on the order in which a ragdoll's parts are stored.
  auto shin = world().get<Collider>(doll[6]);
  ASSERT_TRUE(shin);
  const auto* capsule = shin->shape.as<ColliderShape::Capsule>();
  ASSERT_NE(capsule, nullptr);
  EXPECT_EQ(capsule->radius, 0.07f);
  EXPECT_EQ(capsule->height, 0.28f);
}

TEST_F(Ragdolls, PlacesCycleWithTheQueueLength) {
  std::vector<float> xs;
  for (int i = 0; i < 8; ++i) {
    press({ostrel_platform::Key::KeyJ});
    xs.push_back(world().get<Transform>(game().ragdolls.back()[0])->position.x);
  }
  // The place is -4 + 2 * (n % 5), where n is the queue length before the press. Lengths 0 to 4
  // give -4 to 4, 5 wraps to -4 and 6 gives -2. The last value repeats because the queue stays at
  // six, which also shows that the length is read before the oldest ragdoll is dropped.
  EXPECT_EQ(xs, (std::vector<float>{-4.0f, -2.0f, 0.0f, 2.0f, 4.0f, -4.0f, -2.0f, -2.0f}));
}

}  // namespace
}  // namespace zelk_game::testing
