/*
 * Writes small JSON scenes into an asset folder, spawns them through the asset store and checks
 * the resulting entities, messages and log lines. Most tests take the same path: write the files,
 * ask for a spawn, pump the store, then look up the result by the spawn's id, which holds either
 * the root entities or an error text. Others call instantiate directly, with a lookup for prefabs,
 * or turn the world back into JSON and read that into a second world. Documents stay in the store
 * between spawns, so a test that rewrites a file has to make the store forget it first.
 */
#include "ostrel_scene/scene_file.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "assets_test_util.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/transforms.hpp"

namespace ostrel_scene::scene_file {
namespace {

using components::Name;
using components::Parent;
using components::PrefabInstance;
using components::SceneId;
using components::Tint;
using ostrel_ecs::Entity;
using ostrel_json::Json;
using ostrel_math::transform::Transform;

// Uses EXPECT because gtest's ASSERT macros need a void function. Bad text is reported as a
// failure and a default Json is returned, so the caller never dereferences an empty result.
Json parse(std::string_view text) {
  auto value = ostrel_json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Json();
}

class SceneFileTest : public scene_test::AssetFolder {
 protected:
  // Spawns a scene file through the pump and returns its result.
  assets::SpawnResult spawn(const std::string& name) {
    std::uint32_t id = store().spawn_scene(name);
    pump();
    const assets::SpawnResult* result = store().spawn_result(id);
    EXPECT_NE(result, nullptr) << name;
    // A missing result becomes an error text instead of a null dereference, so callers that check
    // for the vector alternative fail in the ordinary way.
    return result ? *result : assets::SpawnResult(std::string("no result"));
  }
  // An entity without a Name gives an empty string, so comparisons need no check of their own.
  std::string name_of(Entity e) {
    auto name = world.get<Name>(e);
    return name ? name->name : "";
  }
};

TEST_F(SceneFileTest, ParentsMayComeLaterRootsKeepDocumentOrderSceneIdsOnlyAtTheTop) {
  write("p.json", R"({"entities":[{"id":1,"name":"inner"}]})");
  // Entity 3 names parent 5 before 5 has been read. The roots are 9, 5 and 6, in the order
  // written; 4 is not among them, because even a null parent counts as having one.
  write("s.json", R"({"entities":[
      {"id":3,"name":"child","parent":5},
      {"id":9,"name":"first root"},
      {"id":5,"name":"second root","Tint":{"color":[1,0,0,1]}},
      {"id":4,"name":"orphan","parent":null},
      {"id":6,"prefab":"p.json"}]})");
  scene_test::LogLines log;
  auto result = spawn("s.json");
  ASSERT_TRUE(std::holds_alternative<std::vector<Entity>>(result)) << std::get<std::string>(result);
  const auto& roots = std::get<std::vector<Entity>>(result);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(name_of(roots[0]), "first root");
  EXPECT_EQ(name_of(roots[1]), "second root");
  EXPECT_EQ(name_of(roots[2]), "inner");  // a one-root prefab stands in for its entity
  EXPECT_EQ(world.get<PrefabInstance>(roots[2])->prefab, "p.json");
  EXPECT_EQ(world.get<SceneId>(roots[2])->id, 6u);
  EXPECT_EQ(world.get<Tint>(roots[1])->color.r, 1.0f);
  std::map<std::uint64_t, Entity> by_id;
  for (auto [id, e] : scene_entities(world)) by_id[id] = e;
  // The five ids are 3, 4, 5, 6 and 9. The prefab's own id 1 is absent, which shows that inner
  // entities get no SceneId. The size is asserted first because the [] lookups below would quietly
  // add a default Entity for a missing key.
  ASSERT_EQ(by_id.size(), 5u);
  EXPECT_EQ(world.get<Parent>(by_id[3])->entity, by_id[5]);
  // A null parent is kept as a Parent component that points at no entity, which is different from
  // having no Parent at all.
  EXPECT_TRUE(world.get<Parent>(by_id[4])->entity.is_none());
  EXPECT_EQ(log.of("INFO").back(), "ostrel_scene::assets: spawned s.json: 3 root entities");
}

TEST_F(SceneFileTest, FailuresNameTheFaultAndLeaveNothingInTheWorld) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An id must be a whole, non-negative JSON number. The duplicate-id case has a prefab between
  // the two 7s, and the last case nests without end, so the check for an empty world also covers
  // scenes with prefabs in them.
  const Case cases[] = {
      {R"({"entities":[{"id":1.5}]})", "s.json: entity #0 needs a numeric \"id\""},
      {R"({"entities":[{"id":-1}]})", "s.json: entity #0 needs a numeric \"id\""},
      {R"({"entities":[{"id":"7"}]})", "s.json: entity #0 needs a numeric \"id\""},
      {R"({"entities":[{}]})", "s.json: entity #0 needs a numeric \"id\""},
      {R"({"entities":[3]})", "s.json: entity #0 needs a numeric \"id\""},
      {R"({"entities":[{"id":7},{"id":2,"prefab":"two.json"},{"id":7}]})", "s.json: two entities have id 7"},
      {R"({"entities":{}})", "s.json: no \"entities\" array"},
      {R"([1, 2])", "s.json: no \"entities\" array"},
      {R"({"entities":[{"id":1,"prefab":"self.json"}]})",
       "self.json: prefabs nest more than 16 deep (does one include itself?)"},
  };
  write("two.json", R"({"entities":[{"id":1},{"id":2}]})");
  write("self.json", R"({"entities":[{"id":1,"prefab":"self.json"}]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write("s.json", c.text);
    // Each case rewrites s.json under the same name, so the store must drop the copy it read for
    // the case before.
    store().forget_documents();
    auto result = spawn("s.json");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.message);
    EXPECT_EQ(world.live(), 0u);
  }
  // The reader's own nesting check, without the pump.
  auto self = store().document("self.json");
  // self.json is still in the store because the last case above loaded it after the final
  // forget_documents.
  ASSERT_NE(self, nullptr);
  auto direct = instantiate(
      world, *self, "self.json", [&](std::string_view n) { return store().document(n); }, 0, true);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "self.json: prefabs nest more than 16 deep (does one include itself?)");
  EXPECT_EQ(world.live(), 0u);
  // This lookup finds nothing, so the error names the document that asked for the prefab, m.json,
  // as well as the prefab itself.
  auto missing = instantiate(
      world, parse(R"({"entities":[{"id":1,"prefab":"nope.json"}]})"), "m.json",
      [](std::string_view) { return nullptr; }, 0, true);
  EXPECT_EQ(missing.error(), "m.json: prefab nope.json is not loaded");
}

TEST_F(SceneFileTest, BadMembersWarnAndTheRestIsRead) {
  write("s.json", R"({"entities":[{"id":1,"parent":99,"Nope":{},"Tint":{"color":"red"},"name":"kept"}]})");
  scene_test::LogLines log;
  auto result = spawn("s.json");
  ASSERT_TRUE(std::holds_alternative<std::vector<Entity>>(result));
  auto warnings = log.of("WARN");
  // One warning for each bad member: the parent that matches no id, the unknown component and the
  // colour of the wrong type. The good name is still read.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "ostrel_scene::scene_file: s.json: entity 1: parent: no entity with id 99 in this scene");
  EXPECT_EQ(warnings[1], "ostrel_scene::scene_file: s.json: entity 1: unknown component 'Nope'");
  // rfind with position 0 tests for a prefix. The end of this warning comes from the colour reader
  // and is left open.
  EXPECT_EQ(warnings[2].rfind("ostrel_scene::scene_file: s.json: entity 1: Tint.color: ", 0), 0u)
      << warnings[2];
  // A "parent" member, even a bad one, keeps the entity out of the roots.
  EXPECT_TRUE(std::get<std::vector<Entity>>(result).empty());
  ASSERT_EQ(scene_entities(world).size(), 1u);
  Entity e = scene_entities(world)[0].second;
  EXPECT_EQ(name_of(e), "kept");
  EXPECT_FALSE(world.has<Parent>(e));
}

TEST_F(SceneFileTest, APrefabsFaultsAreWarnedOnceAndQuoteLittleOfTheValue) {
  // Four faults with huge values, in a prefab named 50 times.
  std::string numbers;
  for (int i = 0; i < 2000; ++i) numbers += (i ? ",1" : "1");
  // The four faults are a parent that is a string of 5000 letters, a colour of 2000 numbers, a
  // component name of 5000 letters and a Transform field name of 5000 letters.
  write("p.json", R"({"entities":[{"id":1,"parent":")" + std::string(5000, 'p') + R"(","Tint":{"color":[)" +
                      numbers + R"(]},")" + std::string(5000, 'C') + R"(":{},"Transform":{")" +
                      std::string(5000, 'q') + R"(":1}}]})");
  std::string entities;
  for (int k = 1; k <= 50; ++k)
    entities += ostrel_log::format(R"({}{{"id":{},"prefab":"p.json"}})", k > 1 ? "," : "", k);
  write("s.json", R"({"entities":[)" + entities + "]}");
  // The documents are loaded before the log capture is made, so the warnings counted below come
  // from the spawn.
  store().request_document("s.json");
  pump();
  scene_test::LogLines log;
  auto result = spawn("s.json");
  ASSERT_TRUE(std::holds_alternative<std::vector<Entity>>(result));
  auto warnings = log.of("WARN");
  // Reported for each of the 50 copies, the four faults would give 200 warnings.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].rfind(
                "ostrel_scene::scene_file: p.json: entity 1: parent: expected an entity id, got \"ppp", 0),
            0u);
  EXPECT_EQ(warnings[1].rfind("ostrel_scene::scene_file: p.json: entity 1: Tint.color: ", 0), 0u);
  EXPECT_EQ(warnings[2].rfind("ostrel_scene::scene_file: p.json: entity 1: unknown component 'CCC", 0), 0u);
  EXPECT_EQ(warnings[3].rfind("ostrel_ecs::component: Transform has no field 'qqq", 0), 0u);
  for (const std::string& w : warnings) {
    // Each quoted value is thousands of characters long, so a short line with "..." in it shows
    // that the value was cut.
    EXPECT_LT(w.size(), 250u) << w;
    EXPECT_NE(w.find("..."), std::string::npos) << w;
  }
}

TEST_F(SceneFileTest, PrefabBytesNamedManyTimesOverStopAtTheByteBudget) {
  // A 64 KB name, 100 times: 6.4 MB against a 1 MB budget.
  write("p.json", R"({"entities":[{"id":1,"name":")" + std::string(65536, 'n') + R"("}]})");
  std::string entities;
  for (int k = 1; k <= 100; ++k)
    entities += ostrel_log::format(R"({}{{"id":{},"prefab":"p.json"}})", k > 1 ? "," : "", k);
  write("s.json", R"({"entities":[)" + entities + "]}");
  // 1 << 20 is the 1048576 quoted in the error. Sixteen names of 65536 bytes already fill it, so
  // the hundred cannot fit.
  store().budget.bytes = 1 << 20;
  scene_test::LogLines log;
  store().request_document("s.json");
  pump();
  auto result = spawn("s.json");
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(
      std::get<std::string>(result),
      "p.json: the spawn copies more than 1048576 bytes of entity data (are prefabs named many times over?)");
  // The whole spawn fails with one error line, not one for each prefab that did not fit, and the
  // copies already made are gone from the world.
  EXPECT_EQ(log.count("ERROR"), 1u);
  EXPECT_EQ(world.live(), 0u);
  // Within the budget, the same scene spawns whole.
  store().budget.bytes = 8 << 20;
  result = spawn("s.json");
  ASSERT_TRUE(std::holds_alternative<std::vector<Entity>>(result));
  // A hundred and not two hundred, because each one-root prefab takes the place of the entity that
  // names it.
  EXPECT_EQ(world.live(), 100u);
}

TEST_F(SceneFileTest, AFailedSpawnNamesTheSpawnAndTheDocumentWithoutRepeatingItsError) {
  struct Case {
    const char* scene;
    const char* message;
  };
  write("s.json", R"({"entities":[{"id":1,"prefab":"gone.json"}]})");
  write("bad.json", "{");
  const Case cases[] = {
      {"s.json", "prefab gone.json did not load"},
      {"bad.json", "the file did not load"},
  };
  // Counts along with the store, whose first spawn has id 1, so the two messages begin "spawn 1 of
  // s.json" and "spawn 2 of bad.json". An extra spawn before the loop would shift both.
  std::uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    // A new capture for each case keeps the first case's errors out of the second's count.
    scene_test::LogLines log;
    auto result = spawn(c.scene);
    ++id;
    std::string expected = ostrel_log::format("spawn {} of {}: {}", id, c.scene, c.message);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), expected);
    auto errors = log.of("ERROR");
    ASSERT_EQ(errors.size(), 2u);  // the document's own error, then the spawn's
    EXPECT_EQ(errors[1], "ostrel_scene::assets: " + expected);
  }
}

TEST_F(SceneFileTest, APrefabWithTwoRootsMakesAGroup) {
  // Entity 3 hangs under entity 1, so the prefab has three entities but two roots. With no single
  // root to stand in for the naming entity, a group entity is made to hold both.
  write("pair.json", R"({"entities":[{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"parent":1}]})");
  write("s.json", R"({"entities":[{"id":1,"prefab":"pair.json","Transform":{"position":[0,2,0]}}]})");
  auto result = spawn("s.json");
  ASSERT_TRUE(std::holds_alternative<std::vector<Entity>>(result));
  const auto& roots = std::get<std::vector<Entity>>(result);
  ASSERT_EQ(roots.size(), 1u);
  Entity group = roots[0];
  EXPECT_EQ(world.get<Transform>(group)->position.y, 2.0f);
  // The scene gives the group a position and nothing else, so the scale keeps its default of 1.
  EXPECT_EQ(world.get<Transform>(group)->scale.x, 1.0f);
  EXPECT_EQ(world.get<PrefabInstance>(group)->prefab, "pair.json");
  EXPECT_EQ(world.get<SceneId>(group)->id, 1u);
  auto children = transforms::children(world, group);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(scene_entities(world).size(), 1u);  // nothing inside the prefab has a SceneId
  // The group, its two children a and b, and the child under a.
  EXPECT_EQ(world.live(), 4u);
}

TEST_F(SceneFileTest, WritingAndReadingBackGivesTheSameText) {
  write("pair.json", R"({"entities":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})");
  // The ids are out of order and the lamp comes before its parent, so the checks below also show
  // that entities are written sorted by id: 1, 2, 7.
  write("s.json", R"({"entities":[
      {"id":2,"name":"lamp","parent":1,"PointLight":{"intensity":3},"Transform":{"position":[1,2,3]}},
      {"id":1,"name":"base","Mesh":{"asset":"@cube"},"Tint":{"color":[0.5,0.5,0.5,1]}},
      {"id":7,"prefab":"pair.json"}]})");
  ASSERT_TRUE(std::holds_alternative<std::vector<Entity>>(spawn("s.json")));
  Entity outside = world.spawn();  // a parent without a SceneId is not written
  std::string first = scene_file::write(world).to_string(true);
  Json doc = parse(first);
  const Json::Array& entities = *doc.get("entities")->as_array();
  ASSERT_EQ(entities.size(), 3u);
  EXPECT_EQ(entities[0].as_object()->at(0).first, "id");
  EXPECT_EQ(*entities[0].get("id")->as_number(), 1.0);
  // Renderable, MeshState and SceneId are left out as components: the SceneId appears as "id", and
  // the other two have no place in a scene file.
  EXPECT_EQ(entities[0].get("Renderable"), nullptr);
  EXPECT_EQ(entities[0].get("MeshState"), nullptr);
  EXPECT_EQ(entities[0].get("SceneId"), nullptr);
  EXPECT_EQ(entities[1].as_object()->at(3).first, "Transform");  // id, name, parent, then Transform first
  EXPECT_EQ(*entities[2].get("prefab")->as_string(), "pair.json");
  (void)outside;

  ostrel_ecs::World second;
  // A new world needs its components registered before instantiate can read them from the
  // document.
  register_components(second);
  auto lookup = [&](std::string_view n) { return store().document(n); };
  ASSERT_TRUE(instantiate(second, doc, "written", lookup, 0, true));
  // Comparing whole texts catches a lost field, a changed id or a changed order at once. The
  // pair.json prefab is written as a reference, so the second world has to fetch it through the
  // lookup.
  EXPECT_EQ(scene_file::write(second).to_string(true), first);
}

TEST_F(SceneFileTest, SharedSceneIdsAreWrittenApartAndReadBack) {
  write("s.json", R"({"entities":[{"id":1,"name":"a"},{"id":2,"name":"b","parent":1}]})");
  spawn("s.json");
  spawn("s.json");  // the same ids twice
  scene_test::LogLines log;
  Json doc = scene_file::write(world);
  // One warning covers the whole write, although two ids had to be changed.
  EXPECT_EQ(log.count("WARN"), 1u);
  std::vector<double> ids;
  for (const Json& e : *doc.get("entities")->as_array()) ids.push_back(*e.get("id")->as_number());
  // Sorted by id, the entities are 1, 1, 2, 2. The first of each pair keeps its id and the second
  // takes a fresh one past the largest, 2: first 3, then 4.
  EXPECT_EQ(ids, (std::vector<double>{1, 3, 2, 4}));
  // The second copy's child names the second copy's root.
  const Json::Array& entities = *doc.get("entities")->as_array();
  EXPECT_EQ(*entities[2].get("parent")->as_number(), 1.0);
  EXPECT_EQ(*entities[3].get("parent")->as_number(), 3.0);
  ostrel_ecs::World second;
  register_components(second);
  // No entity here names a prefab, so the lookup may be null. The read would fail on a repeated
  // id, so success also shows that the written ids are distinct.
  EXPECT_TRUE(instantiate(second, doc, "written", nullptr, 0, true));
}

TEST_F(SceneFileTest, FreshIdsPastTheLargestOneStayExactInJson) {
  // 2^60 + 1 is no JSON number: the fresh id comes from the free ones below.
  write("big.json", R"({"entities":[{"id":1152921504606846976,"name":"a"}]})");
  spawn("big.json");
  spawn("big.json");
  Json doc = scene_file::write(world);
  std::vector<double> ids;
  for (const Json& e : *doc.get("entities")->as_array()) ids.push_back(*e.get("id")->as_number());
  // The first copy keeps 2^60 and the second takes 0, the lowest free id.
  EXPECT_EQ(ids, (std::vector<double>{1152921504606846976.0, 0}));
  ostrel_ecs::World second;
  register_components(second);
  EXPECT_TRUE(instantiate(second, doc, "written", nullptr, 0, true));
}

TEST_F(SceneFileTest, ComponentOrderPutsTransformFirst) {
  // Transform comes before every other name, even "A"; the rest go alphabetically, with a prefix
  // before the longer name. Equal names give false, as a strict ordering must.
  EXPECT_TRUE(sort_components("Transform", "A"));
  EXPECT_FALSE(sort_components("A", "Transform"));
  EXPECT_TRUE(sort_components("Mesh", "MeshState"));
  EXPECT_TRUE(sort_components("Collider", "Mesh"));
  EXPECT_FALSE(sort_components("Tint", "Tint"));
}

TEST_F(SceneFileTest, AForgottenDocumentIsAskedForAgain) {
  write("p.json", R"({"entities":[{"id":1}]})");
  write("s.json", R"({"entities":[{"id":1,"prefab":"p.json"}]})");
  store().request_document("s.json");
  pump();
  // Drops both the scene and its prefab, so the spawn below cannot lean on the earlier load.
  store().forget_documents();
  std::uint32_t id = store().spawn_scene("s.json");
  pump();  // the scene is read again, and its prefab with it
  pump();
  const assets::SpawnResult* result = store().spawn_result(id);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(std::holds_alternative<std::vector<Entity>>(*result));
}

// Judging every path would mean visiting 65536 of them, while judging each document once takes 17
// visits.
TEST_F(SceneFileTest, AWideGraphOfPrefabsIsJudgedQuickly) {
  // Every level names the next one twice: 2^16 paths, 17 documents.
  for (int i = 0; i < 16; ++i) {
    std::string next = "l" + std::to_string(i + 1) + ".json";
    write("l" + std::to_string(i) + ".json",
          R"({"entities":[{"id":1,"prefab":")" + next + R"("},{"id":2,"prefab":")" + next + R"("}]})");
  }
  write("l16.json", R"({"entities":[{"id":1}]})");
  store().request_document("l0.json");
  pump();
  pump();
  // l16 lies sixteen levels below l0, the deepest nesting that the error text for self.json
  // allows. Starting the count at 1 instead of 0 goes past it and gives an error text.
  EXPECT_TRUE(std::holds_alternative<assets::SceneReady>(store().scene_ready("l0.json", 0)));
  EXPECT_TRUE(std::holds_alternative<std::string>(store().scene_ready("l0.json", 1)));
}

TEST_F(SceneFileTest, PrefabsNamedManyTimesOverStopAtTheEntityCapAndLeaveNothing) {
  // Ten copies of the next level on each of eight levels: 10^8 entities.
  for (int i = 0; i < 8; ++i) {
    std::string next = "f" + std::to_string(i + 1) + ".json";
    std::string entities;
    for (int k = 1; k <= 10; ++k) {
      // The doubled braces are literal ones in the format string; k and next fill the other two
      // places.
      entities += (k > 1 ? "," : "") + ostrel_log::format(R"({{"id":{},"prefab":"{}"}})", k, next);
    }
    write("f" + std::to_string(i) + ".json", R"({"entities":[)" + entities + "]}");
  }
  write("f8.json", R"({"entities":[{"id":1}]})");
  std::uint32_t id = store().spawn_scene("f0.json");
  // The nine documents may need several pumps, so the loop stops as soon as there is a result, and
  // the bound of four keeps a stuck spawn from hanging the test.
  for (int i = 0; i < 4 && !store().spawn_result(id); ++i) pump();
  ASSERT_NE(store().spawn_result(id), nullptr);
  assets::SpawnResult result = *store().spawn_result(id);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  // Only the middle of the message is compared, so the test does not depend on which document was
  // being read when the cap was reached.
  EXPECT_NE(std::get<std::string>(result).find(": the spawn makes more than 1000000 entities"),
            std::string::npos);
  // A spawn stopped at the cap has to remove everything it had made up to then.
  EXPECT_EQ(world.live(), 0u);
}

}  // namespace
}  // namespace ostrel_scene::scene_file

namespace ostrel_scene::scene_file {
namespace {

TEST_F(SceneFileTest, TheGamesMainSceneSpawnsAndIsDrawn) {
  namespace fs = std::filesystem;
  // copy_file does not create missing folders, so the target's folder has to exist first. The
  // scene is copied from the source tree, which ties this test to the game's current file.
  fs::create_directories(root / "scenes");
  fs::copy_file(fs::path(OSTREL_SOURCE_DIR) / "games/zelk/assets/scenes/main.scene.json",
                root / "scenes/main.scene.json");
  scene_test::LogLines log;
  auto result = spawn("scenes/main.scene.json");
  ASSERT_TRUE(std::holds_alternative<std::vector<Entity>>(result)) << std::get<std::string>(result);
  EXPECT_EQ(log.count("ERROR"), 0u);
  // Unknown components and unreadable fields only warn and do not stop a spawn, so this check is
  // what catches them in the game's scene.
  EXPECT_EQ(log.count("WARN"), 0u);
  // Counts entities that carry a Renderable. No frame is rendered here, so this shows that there
  // is something to draw, not how it looks.
  std::size_t drawn = 0;
  world.query<const components::Renderable&>().for_each([&](const components::Renderable&) { ++drawn; });
  EXPECT_GE(drawn, 1u);
}

}  // namespace
}  // namespace ostrel_scene::scene_file
