/*
 * Puts Mesh components on entities, lets the fixture's pump run, and checks what grows from them:
 * Renderables for built-in shapes, and for model files trees of part entities plus a merged
 * geometry in root space. A tree hangs under the entity that names the model, and MeshState's done
 * flag tells when a Mesh has been dealt with, whether it succeeded, failed or was cut short. A
 * file takes two pumps from its first mention, so tests that need a tree within one pump request
 * the model beforehand. Log lines are captured to prove that failures and limits are reported
 * once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "assets_test_util.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/transforms.hpp"

namespace ostrel_scene::assets {
namespace {

namespace fs = std::filesystem;

using components::Mesh;
using components::MeshState;
using components::ModelPart;
using components::Name;
using components::Parent;
using components::Renderable;
using ostrel_ecs::Entity;
using ostrel_math::transform::Transform;
using scene_test::TestNode;
using scene_test::triangle;

// Shares its helpers between the tests below; the world, store, renderer and temporary folder come
// from the base class.
class ModelsTest : public scene_test::AssetFolder {
 protected:
  // Spawns an entity that names a model or built-in shape. Nothing is built here: the Mesh is
  // acted on by the next pump.
  Entity with_mesh(std::string asset, std::string material = "") {
    Entity e = world.spawn();
    world.insert(e, Transform{});
    world.insert(e, Mesh{std::move(asset), std::move(material)});
    return e;
  }
  // An entity that has no MeshState yet counts as not done, so this can be asked before the first
  // pump.
  bool done(Entity e) {
    auto state = world.get<MeshState>(e);
    return state && state->done;
  }
  std::vector<Entity> parts(Entity e) { return model_parts(world, e); }
  // A model named for the first time is read at once and filed by the next
  // pump, which also spawns its tree.
  void settle() {
    pump();
    pump();
  }
};

TEST_F(ModelsTest, BuiltInMeshesByNameAndChangesBetweenThem) {
  Entity e = with_mesh("@sphere");
  Entity none = with_mesh("");
  // One pump is enough, as a built-in shape needs no file.
  pump();
  ASSERT_TRUE(world.has<Renderable>(e));
  EXPECT_EQ(world.get<Renderable>(e)->mesh, store().builtin_meshes[1]);
  EXPECT_EQ(world.get<Renderable>(e)->material, 0u);
  EXPECT_TRUE(done(e));
  // An empty asset name is finished work too: it is marked done and gets nothing to draw.
  EXPECT_TRUE(done(none));
  EXPECT_FALSE(world.has<Renderable>(none));
  // Writing through get_mut is enough to list the Mesh as changed; the pump that handles it takes
  // it off the list again.
  world.get_mut<Mesh>(e)->asset = "@cube";
  EXPECT_EQ(changed_meshes(world).size(), 1u);
  pump();
  EXPECT_EQ(world.get<Renderable>(e)->mesh, store().builtin_meshes[0]);
  EXPECT_TRUE(changed_meshes(world).empty());
  world.get_mut<Mesh>(e)->asset = "@Cube";  // names are whole, exact byte strings: a model file
  settle();
  // The old cube must not stay visible when its replacement cannot be loaded, and the failed load
  // still ends as done.
  EXPECT_FALSE(world.has<Renderable>(e));
  EXPECT_TRUE(done(e));
}

TEST_F(ModelsTest, AChainOfNodesBecomesATreeOfEntities) {
  // Node 0 holds node 1, which holds node 2. All three draw mesh 0 and are shifted by one unit
  // along x, y and z in turn, so a wrong parent or a lost offset shows in the numbers below.
  write("chain.gltf",
        scene_test::gltf_text({TestNode{"a", 0, {1}, {1, 0, 0}}, TestNode{"b", 0, {2}, {0, 1, 0}},
                               TestNode{"c", 0, {}, {0, 0, 1}}},
                              {{triangle()}}, {0}));
  scene_test::LogLines log;
  Entity e = with_mesh("chain.gltf");
  settle();
  EXPECT_EQ(log.of("INFO").back(), "ostrel_scene::assets: loaded chain.gltf: 3 nodes, 0 materials");
  auto tree = parts(e);
  ASSERT_EQ(tree.size(), 3u);
  std::vector<std::string> names;
  for (Entity p : tree) {
    names.push_back(world.get<Name>(p)->name);
    EXPECT_TRUE(world.has<Renderable>(p));
    EXPECT_TRUE(world.has<Transform>(p));
  }
  // Parents come before their children in the part list, which is what lets the parent checks
  // below go by index.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // The root node hangs under the entity that holds the Mesh, so the whole model follows that
  // entity.
  EXPECT_EQ(world.get<Parent>(tree[0])->entity, e);
  EXPECT_EQ(world.get<Parent>(tree[1])->entity, tree[0]);
  EXPECT_EQ(world.get<Parent>(tree[2])->entity, tree[1]);
  // A part keeps its node's own offset. The 1 along x that node b gets from node a stays in a's
  // Transform and is not folded in here.
  EXPECT_EQ(world.get<Transform>(tree[1])->position.y, 1.0f);

  // Geometry in root space: each copy of the triangle is moved by its node
  // chain, and the indices of later copies are offset.
  auto geometry = store().model("chain.gltf");
  ASSERT_TRUE((std::holds_alternative<Ready<std::shared_ptr<const ModelGeometry>>>(geometry)));
  const ModelGeometry& g = *std::get<Ready<std::shared_ptr<const ModelGeometry>>>(geometry).value;
  ASSERT_EQ(g.positions.size(), 9u);
  // The first corner of each copy shows the summed chain: (1,0,0) for a, plus (0,1,0) gives
  // (1,1,0) for b, plus (0,0,1) gives (1,1,1) for c.
  EXPECT_EQ(g.positions[0], (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(g.positions[3], (std::array<float, 3>{1, 1, 0}));
  EXPECT_EQ(g.positions[6], (std::array<float, 3>{1, 1, 1}));
  // Each copy of the indices 0, 1, 2 is raised by the positions stored before it: by 0, then 3,
  // then 6.
  EXPECT_EQ(g.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ModelsTest, TwoPrimitivesGoToUnnamedChildrenAndOverridesReachEveryPart) {
  write("two.gltf",
        scene_test::gltf_text({TestNode{"n", 0, {}, {}}}, {{triangle(0, 0), triangle(2, 1)}}, {0}, 2));
  write("red.material.json", R"({"base_color":[1,0,0,1]})");
  // Both entities name the same file, but one overrides its materials. The geometry can be shared
  // while the materials on the parts differ.
  Entity plain = with_mesh("two.gltf");
  Entity red = with_mesh("two.gltf", "red.material.json");
  // The built-in shapes are the base line: the file adds one mesh per primitive, so 2. A separate
  // upload for each user would add 4.
  std::size_t meshes_before = store().builtin_meshes.size();
  settle();
  EXPECT_EQ(renderer->meshes.size(), meshes_before + 2);  // one upload for both users
  auto plain_parts = parts(plain);
  ASSERT_EQ(plain_parts.size(), 3u);
  // A node with two primitives draws nothing itself. It carries the name, and each primitive
  // becomes a child with its own Renderable, making 1 + 2 = 3 parts.
  EXPECT_FALSE(world.has<Renderable>(plain_parts[0]));
  EXPECT_TRUE(world.has<Name>(plain_parts[0]));
  for (int k = 1; k <= 2; ++k) {
    EXPECT_FALSE(world.has<Name>(plain_parts[k]));
    EXPECT_EQ(world.get<Parent>(plain_parts[k])->entity, plain_parts[0]);
    // The children sit exactly on their node, so the node's Transform places both primitives.
    EXPECT_EQ(*world.get<Transform>(plain_parts[k]), Transform{});
  }
  // Without an override the primitives keep the separate materials the file gives them.
  EXPECT_NE(world.get<Renderable>(plain_parts[1])->material, world.get<Renderable>(plain_parts[2])->material);
  auto red_parts = parts(red);
  ASSERT_EQ(red_parts.size(), 3u);
  // std::get throws if the material is in any state but Loaded, which ends the test before the
  // comparisons below.
  ostrel_render::MaterialId override_id =
      std::get<Loaded<ostrel_render::MaterialId>>(store().materials.at("red.material.json"))
          .value.
          operator*();
  // The override replaces both of the file's materials, not just that of the first primitive.
  EXPECT_EQ(world.get<Renderable>(red_parts[1])->material, override_id);
  EXPECT_EQ(world.get<Renderable>(red_parts[2])->material, override_id);
}

TEST_F(ModelsTest, AMissingModelIsDoneWithNothingAndNotReadAgain) {
  scene_test::LogLines log;
  Entity e = with_mesh("gone.gltf");
  settle();
  // A failed load is a finished one; otherwise the Mesh would be tried again in every pump.
  EXPECT_TRUE(done(e));
  EXPECT_TRUE(parts(e).empty());
  ASSERT_EQ(log.count("ERROR"), 1u);
  // Searching backwards from position 0 can match at the very start only, so this tests for a
  // prefix.
  EXPECT_EQ(log.of("ERROR")[0].rfind("ostrel_scene::assets: gone.gltf: ", 0), 0u);
  // The file exists from here on, and the changed material makes the Mesh be handled again. The
  // tree stays empty because the store remembers the failure under the file's name and does not go
  // back to disk.
  write("gone.gltf", scene_test::gltf_text({TestNode{"n", 0, {}, {}}}, {{triangle()}}, {0}));
  write("m.json", "{}");
  world.get_mut<Mesh>(e)->material = "m.json";
  pump();
  pump();
  EXPECT_TRUE(parts(e).empty());
  EXPECT_TRUE(std::holds_alternative<Failed>(store().models.at("gone.gltf")));
}

TEST_F(ModelsTest, CyclesAndDeepChainsEndWithABoundedTree) {
  // Node 1 names node 0, its own parent.
  write("cycle.gltf",
        scene_test::gltf_text({TestNode{"a", 0, {1}, {}}, TestNode{"b", 0, {0}, {}}}, {{triangle()}}, {0}));
  std::vector<TestNode> deep;
  // Node i names node i + 1, so the last one made here, 9999, points at index 10000, which is the
  // node pushed after the loop. The chain is 10,001 levels deep.
  for (int i = 0; i < 10000; ++i) deep.push_back(TestNode{"n", 0, {i + 1}, {}});
  deep.push_back(TestNode{"last", 0, {}, {}});
  write("deep.gltf", scene_test::gltf_text(deep, {{triangle()}}, {0}));
  scene_test::LogLines log;
  Entity cycle = with_mesh("cycle.gltf");
  Entity chain = with_mesh("deep.gltf");
  settle();
  EXPECT_EQ(parts(cycle).size(), 2u);
  EXPECT_EQ(parts(chain).size(), 10001u);
  auto geometry = std::get<Ready<std::shared_ptr<const ModelGeometry>>>(store().model("cycle.gltf")).value;
  // Two visited nodes with three corners each: the geometry stops at the same node as the spawned
  // tree.
  EXPECT_EQ(geometry->positions.size(), 6u);
  std::size_t cycle_warnings = 0;
  // A comparison counts as 0 or 1 when added, so the sum is the number of matching warnings.
  for (const std::string& w : log.of("WARN"))
    cycle_warnings += w.find("among its own ancestors") != std::string::npos;
  EXPECT_EQ(cycle_warnings, 2u);  // one for the geometry, one for the spawn
}

TEST_F(ModelsTest, AFanOutOfManyPrimitivesStopsAtTheEntityCap) {
  // One hub names a three-primitive node 30,000 times: four entities per
  // visit would make 120,001, past the cap.
  TestNode hub{"hub", std::nullopt, std::vector<int>(30000, 1), {}};
  write("fan.gltf", scene_test::gltf_text({hub, TestNode{"leaf", 0, {}, {}}},
                                          {{triangle(0), triangle(1), triangle(2)}}, {0}));
  scene_test::LogLines log;
  Entity fan = with_mesh("fan.gltf");
  settle();
  // A tree that was cut at the cap is still done, so it is not built again in the next pump.
  EXPECT_TRUE(done(fan));
  // The cap is filled exactly, even where it falls in the middle of a node's primitives.
  EXPECT_EQ(parts(fan).size(), kMaxModelNodes);
  std::size_t cap_warnings = 0;
  // Matching on the wording keeps warnings about other limits out of the count.
  for (const std::string& w : log.of("WARN"))
    cap_warnings += w.find("entities; the rest") != std::string::npos;
  EXPECT_EQ(cap_warnings, 1u);
}

TEST_F(ModelsTest, AFanOutOfALargeMeshKeepsItsGeometryBounded) {
  // 20,000 uses of a 256-vertex mesh would be 5,120,000 positions.
  scene_test::TestPrimitive strip;
  // Builds a zigzag strip. From the third vertex on, each one closes a triangle with the two
  // before it, so 256 vertices give 254 triangles and 762 indices.
  for (std::uint32_t i = 0; i < 256; ++i) {
    strip.positions.push_back({static_cast<float>(i), static_cast<float>(i % 2), 0});
    if (i >= 2) strip.indices.insert(strip.indices.end(), {i - 2, i - 1, i});
  }
  TestNode hub{"hub", std::nullopt, std::vector<int>(20000, 1), {}};
  write("wide.gltf", scene_test::gltf_text({hub, TestNode{"leaf", 0, {}, {}}}, {{strip}}, {0}));
  // One use of the leaf on its own measures what a single copy costs once it has been read, so the
  // sums below need not assume that the 256 vertices are kept as they are.
  write("one.gltf", scene_test::gltf_text({TestNode{"leaf", 0, {}, {}}}, {{strip}}, {0}));
  scene_test::LogLines log;
  // Requesting models straight from the store reads them without an entity, so no tree is spawned
  // and no tree warning is logged.
  store().request_model("wide.gltf");
  store().request_model("one.gltf");
  settle();
  auto geometry = std::get<Ready<std::shared_ptr<const ModelGeometry>>>(store().model("wide.gltf")).value;
  auto one = std::get<Ready<std::shared_ptr<const ModelGeometry>>>(store().model("one.gltf")).value;
  // Whole copies of the leaf's geometry, as many as fit, its indices
  // counted with its positions.
  std::size_t copies = kMaxModelGeometryPositions / (one->positions.size() + one->indices.size());
  EXPECT_EQ(geometry->positions.size(), copies * one->positions.size());
  EXPECT_EQ(geometry->indices.size(), copies * one->indices.size());
  // The last copy's indices are shifted by the positions of all the copies before it, which shows
  // that the kept copies are numbered without gaps.
  EXPECT_EQ(geometry->indices.back(), one->indices.back() + (copies - 1) * one->positions.size());
  std::size_t full = 0;
  for (const std::string& w : log.of("WARN"))
    full += w.find("collision geometry reached") != std::string::npos;
  EXPECT_EQ(full, 1u);
}

TEST_F(ModelsTest, ALongIndexListSharedManyTimesIsChargedToTheGeometryBudget) {
  // Three positions (with normals, so they stay three) and 3,000 indices,
  // used 2,000 times: 6,000,000 indices.
  scene_test::TestPrimitive tri = triangle();
  // The triangle starts with 3 indices and gets 999 more sets of 3, making 3,000 indices over the
  // same three positions. A budget that counted positions alone would let this through.
  for (int i = 1; i < 1000; ++i) tri.indices.insert(tri.indices.end(), {0, 1, 2});
  TestNode hub{"hub", std::nullopt, std::vector<int>(2000, 1), {}};
  write("idx.gltf",
        scene_test::gltf_text({hub, TestNode{"leaf", 0, {}, {}}}, {{tri}}, {0}, 0, {}, nullptr, true));
  scene_test::LogLines log;
  store().request_model("idx.gltf");
  settle();
  auto geometry = std::get<Ready<std::shared_ptr<const ModelGeometry>>>(store().model("idx.gltf")).value;
  EXPECT_LE(geometry->positions.size() + geometry->indices.size(), kMaxModelGeometryPositions);
  // One copy costs 3 + 3,000 = 3,003 units. Dividing first gives the number of whole copies, each
  // worth 3,000 indices: a budget of 10,000 would hold 3 copies, so 9,000 indices.
  EXPECT_EQ(geometry->indices.size(), kMaxModelGeometryPositions / 3003 * 3000);
  ASSERT_EQ(log.count("WARN"), 1u);
  EXPECT_EQ(log.of("WARN")[0].find("ostrel_scene::assets: idx.gltf: the collision geometry reached"), 0u)
      << log.of("WARN")[0];
}

TEST_F(ModelsTest, ModelTreesShareOneEntityBudgetPerWorld) {
  // Ten Mesh entities naming a model of 1,000 nodes would make 10,010
  // entities; the world's budget holds them to 5,000.
  TestNode hub{"hub", std::nullopt, std::vector<int>(999, 1), {}};
  write("big.gltf", scene_test::gltf_text({hub, TestNode{"leaf", 0, {}, {}}}, {{triangle()}}, {0}));
  // Lowers the budget before anything is spawned, so that the trees run into it.
  store().budget.world_entities = 5000;
  // The model is filed before the owners exist, so all ten trees are asked for in one pump and
  // share what is left of the budget.
  store().request_model("big.gltf");
  pump();
  scene_test::LogLines log;
  std::vector<Entity> owners;
  for (int i = 0; i < 10; ++i) owners.push_back(with_mesh("big.gltf"));
  pump();
  // The ten owners leave room for 4,990 parts. Four trees of 1,000 fit, the fifth, owners[4], gets
  // 990 and the other five get none, which is what the warning says.
  EXPECT_EQ(world.live(), 5000u);
  // Owners with a shortened or an empty tree are done as well and are not retried when room
  // appears.
  for (Entity e : owners) EXPECT_TRUE(done(e));
  ASSERT_EQ(log.count("WARN"), 1u);
  EXPECT_EQ(
      log.of("WARN")[0],
      ostrel_log::format("ostrel_scene::assets: big.gltf: the world holds 5000 entities, its budget; the "
                         "tree on {} and 5 more are cut short",
                         owners[4]));
  // A scene spawned into the full world fails with one clear line, and the
  // world keeps what it had.
  write("s.json", R"({"entities":[{"id":1}]})");
  log.clear();
  std::uint32_t id = store().spawn_scene("s.json");
  pump();
  ASSERT_NE(store().spawn_result(id), nullptr);
  // The result holds a string when the spawn failed. The single entity in the scene is already one
  // too many.
  EXPECT_EQ(std::get<std::string>(*store().spawn_result(id)),
            "s.json: the world holds 5000 entities, its budget for spawns and model trees");
  EXPECT_EQ(log.count("ERROR"), 1u);
  EXPECT_EQ(world.live(), 5000u);
}

TEST_F(ModelsTest, ExternalFilesAndTheFirstMissingOne) {
  std::vector<std::uint8_t> buffer;
  write("ext/model.gltf",
        scene_test::gltf_text({TestNode{"n", 0, {}, {}}}, {{triangle()}}, {0}, 0, {"data.bin"}, &buffer));
  // The buffer's bytes are filled in by the gltf_text call, so the .bin files are written after
  // it. Their names are taken relative to the model's own folder, hence ext/data.bin.
  write("ext/data.bin", buffer);
  // Lists three files, of which the second is never written.
  write("bad/model.gltf", scene_test::gltf_text({TestNode{"n", 0, {}, {}}}, {{triangle()}}, {0}, 0,
                                                {"one.bin", "two.bin", "three.bin"}, &buffer));
  write("bad/one.bin", buffer);
  write("bad/three.bin", buffer);
  scene_test::LogLines log;
  Entity good = with_mesh("ext/model.gltf");
  Entity bad = with_mesh("bad/model.gltf");
  settle();  // the model and its files are filed and uploaded in one pump
  EXPECT_EQ(parts(good).size(), 1u);
  EXPECT_TRUE(done(bad));
  ASSERT_EQ(log.count("ERROR"), 1u);
  std::string error = log.of("ERROR")[0];
  EXPECT_EQ(error.rfind("ostrel_scene::assets: bad/model.gltf: ", 0), 0u) << error;
  // The error names the missing file with its folder, as seen from the asset root.
  EXPECT_NE(error.find("bad/two.bin"), std::string::npos) << error;
  // Neither the loaded nor the failed model may stay in the waiting list.
  EXPECT_TRUE(store().waiting_models.empty());
}

TEST_F(ModelsTest, RealSamplesSpawnWithTheirTextures) {
  for (const char* sample : {"Duck.gltf", "BoxTextured.gltf"}) {
    fs::copy_file(fs::path(OSTREL_TESTDATA) / "gltf" / sample, root / sample);
  }
  Entity duck = with_mesh("Duck.gltf");
  Entity box = with_mesh("BoxTextured.gltf");
  // The comma calls store() first and drops its result, so a texture which that call might upload
  // is already in the count.
  std::size_t textures_before = (store(), renderer->textures.size());
  settle();
  // One texture for each of the two models.
  EXPECT_EQ(renderer->textures.size(), textures_before + 2);
  for (Entity e : {duck, box}) {
    auto tree = parts(e);
    ASSERT_FALSE(tree.empty());
    std::size_t drawn = 0;
    for (Entity p : tree) {
      if (auto r = world.get<Renderable>(p)) {
        ++drawn;
        EXPECT_TRUE(renderer->materials.at(r->material).base_color_texture.has_value());
      }
    }
    // Nodes that draw nothing are allowed in the tree, but exactly one part carries the model's
    // mesh.
    EXPECT_EQ(drawn, 1u);
  }
  auto duck_geometry =
      std::get<Ready<std::shared_ptr<const ModelGeometry>>>(store().model("Duck.gltf")).value;
  // The count is exact, so any splitting or merging of the duck's vertices would show here.
  EXPECT_EQ(duck_geometry->positions.size(), 2399u);
}

TEST_F(ModelsTest, ChangingTheAssetDespawnsTheOldTree) {
  write("m.gltf",
        scene_test::gltf_text({TestNode{"a", 0, {1}, {}}, TestNode{"b", 0, {}, {}}}, {{triangle()}}, {0}));
  Entity e = with_mesh("m.gltf");
  settle();
  EXPECT_EQ(parts(e).size(), 2u);
  // Clearing the name needs no file, so one pump removes the tree. The live count of 1 is the
  // owner, which must survive.
  world.get_mut<Mesh>(e)->asset = "";
  pump();
  EXPECT_TRUE(parts(e).empty());
  EXPECT_EQ(world.live(), 1u);
  EXPECT_TRUE(done(e));
}

TEST_F(ModelsTest, APartWithItsOwnMeshGoesWithItsOwnersTree) {
  write("one.gltf", scene_test::gltf_text({TestNode{"a", 0, {}, {}}}, {{triangle()}}, {0}));
  write("two.gltf",
        scene_test::gltf_text({TestNode{"a", 0, {1}, {}}, TestNode{"b", 0, {}, {}}}, {{triangle()}}, {0}));
  // Both files are filed ahead of time, so every change below takes effect within a single pump.
  store().request_model("one.gltf");
  store().request_model("two.gltf");
  pump();
  // Every model part belongs to a live model entity and hangs under a live
  // parent: nothing is left drawn at the origin.
  auto orphans = [&] {
    std::size_t n = 0;
    // Looks at every part in the world, not just at those of one owner, as a stray part would no
    // longer be found through its owner.
    world.query<const ModelPart&, const Parent&>().for_each([&](Entity, const ModelPart& m, const Parent& p) {
      n += !world.is_alive(m.model) || !world.is_alive(p.entity);
    });
    return n;
  };
  Entity owner = with_mesh("one.gltf");
  pump();
  ASSERT_EQ(parts(owner).size(), 1u);
  // The part is given a Mesh in the same pump as its owner's Mesh changes.
  world.insert(parts(owner)[0], components::Mesh{"two.gltf", ""});
  // The part now counts as an owner with a changed Mesh, yet it is about to be despawned with the
  // old tree. Building its tree anyway would leave parts under a dead entity.
  world.get_mut<Mesh>(owner)->asset = "two.gltf";
  pump();
  EXPECT_EQ(orphans(), 0u);
  // The owner and the two nodes of two.gltf; nothing from the part's own Mesh.
  EXPECT_EQ(world.live(), 3u);
  // A part whose own tree is built, then its owner changes: both trees go.
  Entity part = parts(owner)[0];
  world.insert(part, components::Mesh{"one.gltf", ""});
  pump();
  ASSERT_EQ(parts(part).size(), 1u);
  // Before this change four entities are live: the owner, its two parts, and the one part under
  // the first of them. Removing the owner's tree has to reach the nested one too.
  world.get_mut<Mesh>(owner)->asset = "one.gltf";
  pump();
  EXPECT_EQ(orphans(), 0u);
  // The owner and the single node of one.gltf.
  EXPECT_EQ(world.live(), 2u);
}

TEST_F(ModelsTest, AModelStillBeingReadIsRetriedAndResetOnce) {
  write("m.gltf", scene_test::gltf_text({TestNode{"a", 0, {}, {}}}, {{triangle()}}, {0}));
  Entity e = with_mesh("m.gltf");
  // A Renderable from other code is removed once, when the build starts.
  world.insert(e, Renderable{0, 0});
  pump();  // the model is requested here and filed by the next pump
  EXPECT_FALSE(world.has<Renderable>(e));
  EXPECT_FALSE(done(e));
  // While the file is being read the Mesh stays listed as changed, which is how the next pump
  // comes back to it.
  EXPECT_EQ(changed_meshes(world).size(), 1u);
  // Put back between the two pumps, this shows whether the retry clears the entity again. The
  // model itself is drawn by its part, so this Renderable can only be the one inserted here.
  world.insert(e, Renderable{0, 0});
  pump();
  EXPECT_TRUE(world.has<Renderable>(e));  // not reset a second time
  EXPECT_TRUE(done(e));
  EXPECT_EQ(parts(e).size(), 1u);
}

}  // namespace
}  // namespace ostrel_scene::assets
