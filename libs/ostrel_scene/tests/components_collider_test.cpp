// The Collider: its seven shape keys, its writer and the shared records
// behind hull, mesh and heightfield shapes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components_test_util.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/physics.hpp"

namespace {

using ostrel_ecs::Entity;
using ostrel_ecs::World;
using ostrel_json::Json;
using ostrel_math::Vec3;
using ostrel_scene::physics::Collider;
using ostrel_scene::physics::ColliderShape;
using ostrel_scene::physics::HeightfieldSource;
using ostrel_scene::physics::ShapeSource;
using scene_test::parse;

// The eight members every collider writes after its shape's.
constexpr const char* kRest =
    R"("offset":[0,0,0],"friction":0.6,"restitution":0,"rolling_resistance":0,"density":1000,"layer":1,)"
    R"("mask":4294967295,"trigger":false})";

// The tests compare this text literally, so the order of the members and the way numbers are
// written are part of what they check.
std::string written(const Collider& c) {
  return Collider::to_json(c, nullptr).to_string();
}

// Starts from a default collider, so keys missing from the text keep their default values. A
// refusal is reported as a test failure, but the collider is still returned and the test goes on.
Collider read(const char* text) {
  Collider c;
  auto result = Collider::from_json(c, parse(text), nullptr);
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error());
  return c;
}

// Reaches the collider through the world's component registry by its name, where the other tests
// call `Collider` directly. The types must be registered before `apply` or `written` can look the
// name up, hence the constructor.
class ColliderInWorld : public ::testing::Test {
 protected:
  ColliderInWorld() { ostrel_scene::register_components(world); }

  // Adds the component if the entity has none, and otherwise changes the existing one in place.
  ostrel_log::Result<> apply(Entity e, const char* text) {
    return world.apply_component_json(e, "Collider", parse(text), nullptr);
  }
  // Hides the free function of the same name inside these tests. An entity without a collider
  // gives "nothing", which no JSON object can be mistaken for.
  std::string written(Entity e) const {
    auto json = world.find_component("Collider")->to_json(world, e, nullptr);
    return json ? json->to_string() : "nothing";
  }

  World world;
};

TEST(ColliderShapes, EveryFormRoundTripsThroughItsOwnKey) {
  // Each shape once by name (where it has one) and once by data.
  const char* const shapes[] = {
      R"("box":[1,2,3])",
      R"("sphere":0.5)",
      R"("capsule":[0.25,1.5])",
      R"("plane":true)",
      R"("hull":"models/rock.glb")",
      R"("hull":[[0,0,0],[1,0,0],[0,1,0],[0,0,1.5]])",
      R"("mesh":"models/ramp.glb")",
      R"("mesh":{"positions":[[0,0,0],[1,0,0],[0,0,1]],"indices":[0,1,2]})",
      R"("heightfield":{"image":"terrain/hill.png","size":[64,8,64]})",
      R"("heightfield":{"cols":2,"rows":2,"heights":[0,0.5,1,0.25],"size":[10,2,10]})",
  };
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    // `kRest` ends with the closing brace, so only the opening one is added here. The text is
    // already in the writer's own form, which is why the output can be compared with the input
    // itself.
    std::string text = std::string("{") + shape + "," + kRest;
    Collider c = read(text.c_str());
    Json json = Collider::to_json(c, nullptr);
    EXPECT_EQ(json.to_string(), text);
    // One shape key and the eight members of `kRest`: no second shape key was written.
    EXPECT_EQ(json.as_object()->size(), 9u);
    Collider again = read(text.c_str());
    // The two colliders come from separate reads, so their hull, mesh and heightfield records have
    // to compare by content for this to hold.
    EXPECT_EQ(again, c);
  }
}

// Keys take effect in the order of the text, so the last shape wins and is the only one written. A
// false "plane" chooses no shape and leaves the earlier box alone.
TEST(ColliderShapes, ALaterShapeKeyReplacesAnEarlierOne) {
  struct Case {
    const char* given;
    const char* shape;
  };
  const Case cases[] = {
      {R"({"sphere":0.5,"box":[1,2,3]})", R"("box":[1,2,3])"},
      {R"({"box":[1,2,3],"plane":false})", R"("box":[1,2,3])"},
      {R"({"box":[1,2,3],"plane":true})", R"("plane":true)"},
      {R"({"plane":true,"sphere":2})", R"("sphere":2)"},
      {R"({"hull":"a.glb","mesh":"b.glb"})", R"("mesh":"b.glb")"},
      {R"({"heightfield":{"image":"h.png","size":[1,1,1]},"capsule":[1,2]})", R"("capsule":[1,2])"},
      {R"({"trigger":true,"sphere":1})", R"("sphere":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string expected = std::string("{") + c.shape + "," + kRest;
    // `kRest` has the default trigger value, so the one case that sets it needs its expected text
    // changed. 15 is the length of the replaced `"trigger":false`.
    if (std::string(c.given).find("trigger") != std::string::npos) {
      expected.replace(expected.find("\"trigger\":false"), 15, "\"trigger\":true");
    }
    EXPECT_EQ(written(read(c.given)), expected);
  }
}

TEST(ColliderShapes, PlaneFalseLeavesTheShapeAsItIs) {
  Collider c = read(R"({"sphere":0.75})");
  // Reads into the existing value a second time. The sphere and its radius must both survive, not
  // fall back to the default shape.
  ASSERT_TRUE(Collider::from_json(c, parse(R"({"plane":false})"), nullptr));
  ASSERT_NE(c.shape.as<ColliderShape::Sphere>(), nullptr);
  EXPECT_EQ(c.shape.as<ColliderShape::Sphere>()->radius, 0.75f);
}

TEST(ColliderShapes, RefusedShapeValues) {
  struct Case {
    const char* given;
    const char* message;
  };
  // The messages also fix the order of the checks. A mesh value without "positions", even a plain
  // number, is reported as null because that member is what gets looked up. A heightfield is
  // checked for its size first, then cols, rows and heights, so the first problem in that order is
  // the one named. The value 1e39 is a valid double but lies above the largest 32-bit float, about
  // 3.4e38.
  const Case cases[] = {
      {R"({"box":"big"})", "Collider.box: expected an array of 3 numbers, got a string"},
      {R"({"box":[1,2]})", "Collider.box: expected 3 numbers, got 2"},
      {R"({"sphere":"x"})", "Collider.sphere: expected a number, got a string"},
      {R"({"sphere":[1]})", "Collider.sphere: expected a number, got an array"},
      {R"({"sphere":1e39})",
       "Collider.sphere: expected a number within the 32-bit float range, got "
       "1000000000000000000000000000000000000000"},
      {R"({"capsule":[1]})", "Collider.capsule: expected 2 numbers, got 1"},
      {R"({"capsule":{"r":1}})", "Collider.capsule: expected an array of 2 numbers, got an object"},
      {R"({"plane":1})", "Collider.plane: expected true or false, got a number"},
      {R"({"plane":"true"})", "Collider.plane: expected true or false, got a string"},
      {R"({"hull":5})", "Collider.hull: expected a list of [x, y, z], got 5"},
      {R"({"hull":{"a":1}})", R"(Collider.hull: expected a list of [x, y, z], got {"a":1})"},
      {R"({"hull":null})", "Collider.hull: expected a list of [x, y, z], got null"},
      {R"({"hull":[[1,2,3],[1,2]]})", "Collider.hull: expected 3 numbers, got 2"},
      {R"({"hull":[[1,2,3],"p"]})", "Collider.hull: expected an array of 3 numbers, got a string"},
      {R"({"mesh":[1,2]})", "Collider.mesh: expected a list of [x, y, z], got null"},
      {R"({"mesh":7})", "Collider.mesh: expected a list of [x, y, z], got null"},
      {R"({"mesh":{"indices":[0,1,2]}})", "Collider.mesh: expected a list of [x, y, z], got null"},
      {R"({"mesh":{"positions":5,"indices":[]}})", "Collider.mesh: expected a list of [x, y, z], got 5"},
      {R"({"mesh":{"positions":[[0,0,0]]}})", "Collider.mesh: indices: expected a list of numbers"},
      {R"({"mesh":{"positions":[[0,0,0]],"indices":3}})",
       "Collider.mesh: indices: expected a list of numbers"},
      {R"({"mesh":{"positions":[[0,0,0]],"indices":[0,"1"]}})",
       R"(Collider.mesh: indices: "1" is not a number)"},
      {R"({"mesh":{"positions":[[0,0,0]],"indices":[[0]]}})", "Collider.mesh: indices: [0] is not a number"},
      {R"({"heightfield":5})", "Collider.heightfield: heightfield: needs a size [w, h, d]"},
      {R"({"heightfield":{}})", "Collider.heightfield: heightfield: needs a size [w, h, d]"},
      {R"({"heightfield":{"image":"a.png"}})", "Collider.heightfield: heightfield: needs a size [w, h, d]"},
      {R"({"heightfield":{"image":"a.png","size":[1,2]}})",
       "Collider.heightfield: expected 3 numbers, got 2"},
      {R"({"heightfield":{"size":"big"}})",
       "Collider.heightfield: expected an array of 3 numbers, got a string"},
      {R"({"heightfield":{"size":[1,1,1]}})", "Collider.heightfield: heightfield: needs cols"},
      {R"({"heightfield":{"size":[1,1,1],"cols":2.5,"rows":2}})",
       "Collider.heightfield: heightfield: needs cols"},
      {R"({"heightfield":{"size":[1,1,1],"cols":-1,"rows":2}})",
       "Collider.heightfield: heightfield: needs cols"},
      {R"({"heightfield":{"size":[1,1,1],"cols":"2","rows":2}})",
       "Collider.heightfield: heightfield: needs cols"},
      {R"({"heightfield":{"size":[1,1,1],"cols":2}})", "Collider.heightfield: heightfield: needs rows"},
      {R"({"heightfield":{"size":[1,1,1],"cols":2,"rows":true}})",
       "Collider.heightfield: heightfield: needs rows"},
      {R"({"heightfield":{"size":[1,1,1],"cols":2,"rows":2}})",
       "Collider.heightfield: heights: expected a list of numbers"},
      {R"({"heightfield":{"size":[1,1,1],"cols":2,"rows":2,"heights":{}}})",
       "Collider.heightfield: heights: expected a list of numbers"},
      {R"({"heightfield":{"size":[1,1,1],"cols":2,"rows":2,"heights":[1,null]}})",
       "Collider.heightfield: heights: null is not a number"},
      {R"({"heightfield":{"size":[1,1,1],"cols":2,"rows":2,"heights":[1,"2"]}})",
       R"(Collider.heightfield: heights: "2" is not a number)"},
      {R"({"heightfield":{"size":[1,1,1],"cols":1,"rows":1,"heights":[1e39]}})",
       "Collider.heightfield: heights: expected a number within the 32-bit float range, got "
       "1000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Starts from a shape that none of the cases use, so a partly applied value would show in the
    // comparison at the end.
    Collider value = read(R"({"capsule":[0.5,2]})");
    auto result = Collider::from_json(value, parse(c.given), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(written(value), std::string(R"({"capsule":[0.5,2],)") + kRest);  // untouched
  }
}

// A number under "image" is no error: it is passed over and the grid members are read as if the
// key were absent. The written text therefore has no "image" either.
TEST(ColliderShapes, HeightfieldImageThatIsNotATextFallsBackToTheGrid) {
  Collider c = read(R"({"heightfield":{"size":[4,1,4],"image":3,"cols":2,"rows":2,"heights":[0,1,2,3]}})");
  EXPECT_EQ(written(c),
            std::string(R"({"heightfield":{"cols":2,"rows":2,"heights":[0,1,2,3],"size":[4,1,4]},)") + kRest);
  const auto* field = c.shape.as<ColliderShape::Heightfield>();
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->source->named());
}

TEST(ColliderShapes, MeshIndicesAreExactAboveTwoToTheTwentyFour) {
  // Through a 32-bit float 16777217 would become 16777216, another vertex.
  Collider c = read(
      R"({"mesh":{"positions":[],"indices":[16777217,4294967295,4294967296,-3,2.7,1e400,-1e400,4294967294.5]}})");
  const auto* mesh = c.shape.as<ColliderShape::Mesh>();
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->source->indices, (std::vector<std::uint32_t>{16777217u, 4294967295u, 4294967295u, 0u, 2u,
                                                               4294967295u, 0u, 4294967294u}));
  // The writer gives back the adjusted indices, not the numbers of the original text.
  EXPECT_EQ(Collider::to_json(c, nullptr).get("mesh")->to_string(),
            R"({"positions":[],"indices":[16777217,4294967295,4294967295,0,2,4294967295,0,4294967294]})");
}

TEST(ColliderShapes, EmptyNamesAndEmptyListsStayWhatTheyWere) {
  // An empty model name holds no data, so it writes as (and reads back to)
  // the empty inline form; the builder refuses both alike.
  struct Case {
    const char* given;
    const char* shape;
  };
  const Case cases[] = {
      {R"({"hull":""})", R"("hull":[])"},
      {R"({"hull":[]})", R"("hull":[])"},
      {R"({"mesh":""})", R"("mesh":{"positions":[],"indices":[]})"},
      {R"({"heightfield":{"image":"","size":[1,1,1]}})",
       R"("heightfield":{"cols":0,"rows":0,"heights":[],"size":[1,1,1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Collider first = read(c.given);
    std::string text = written(first);
    EXPECT_EQ(text, std::string("{") + c.shape + "," + kRest);
    // The texts differ from what was given, yet reading them must give an equal collider. For the
    // heightfield this means a grid of 0 x 0 that keeps its size.
    EXPECT_EQ(read(text.c_str()), first);
  }
}

// The needed count is cols times rows, compared with the number of heights. The last two products
// do not fit into 64 bits, and the message still has to show them in full.
TEST(ColliderShapes, SampleCountIsCheckedWithoutOverflow) {
  struct Case {
    std::uint64_t cols;
    std::uint64_t rows;
    std::size_t heights;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {3, 3, 9, ""},
      {0, 0, 0, ""},
      {3, 3, 8, "3 x 3 samples need 9 heights, got 8"},
      {2, 3, 7, "2 x 3 samples need 6 heights, got 7"},
      // The product wraps to 0 in 64 bits; it must not pass as 0 samples.
      {4294967296ull, 4294967296ull, 0,
       "4294967296 x 4294967296 samples need 18446744073709551616 heights, got 0"},
      {18446744073709551615ull, 2, 2,
       "18446744073709551615 x 2 samples need 36893488147419103230 heights, got 2"},
  };
  for (const Case& c : cases) {
    HeightfieldSource source;
    source.cols = c.cols;
    source.rows = c.rows;
    // Only the number of heights matters here, not their values.
    source.heights.assign(c.heights, 0.0f);
    auto count = source.sample_count();
    if (*c.message == '\0') {
      ASSERT_TRUE(count) << count.error();
      // The accepted cases are small, so this plain product cannot wrap.
      EXPECT_EQ(*count, c.cols * c.rows);
    } else {
      ASSERT_FALSE(count);
      EXPECT_EQ(count.error(), c.message);
    }
  }
}

// The given count is 2 to the 64th, one more than the type can hold, and is lowered to the largest
// value. Reading accepts the grid even though it has no heights; the mismatch comes out only when
// `sample_count` is asked.
TEST(ColliderShapes, HugeColumnCountsReadAsWholeNumbers) {
  Collider c = read(R"({"heightfield":{"size":[1,1,1],"cols":18446744073709551616,"rows":1,"heights":[]}})");
  const auto* field = c.shape.as<ColliderShape::Heightfield>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->source->cols, 18446744073709551615ull);
  EXPECT_FALSE(field->source->sample_count());
}

TEST_F(ColliderInWorld, NoKeysGiveTheDefaultBox) {
  Entity e = world.spawn();
  // An empty object still adds the component, with all values at their defaults.
  ASSERT_TRUE(apply(e, "{}"));
  auto c = world.get<Collider>(e);
  ASSERT_NE(c->shape.as<ColliderShape::Box>(), nullptr);
  EXPECT_EQ(c->shape.as<ColliderShape::Box>()->size, (Vec3{1, 1, 1}));
  EXPECT_EQ(c->friction, 0.6f);
  EXPECT_EQ(c->density, 1000.0f);
  EXPECT_EQ(c->layer, 1u);
  EXPECT_EQ(c->mask, 4294967295u);
}

// The keys before the refused one stay applied and those after it are not reached: the capsule has
// become a sphere, while the friction is still 0.6. A caller that gets an error can therefore not
// assume an unchanged collider.
TEST_F(ColliderInWorld, ARefusedShapeOnALiveColliderKeepsWhatWasSetBeforeIt) {
  Entity e = world.spawn();
  ASSERT_TRUE(apply(e, R"({"capsule":[0.5,2]})"));
  auto result = apply(e, R"({"sphere":0.5,"box":"big","friction":0.1})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Collider.box: expected an array of 3 numbers, got a string");
  EXPECT_EQ(written(e), std::string(R"({"sphere":0.5,)") + kRest);
}

TEST_F(ColliderInWorld, ReplacingASharedShapeReleasesTheCollidersShare) {
  Entity e = world.spawn();
  ASSERT_TRUE(apply(e, R"({"hull":[[0,0,0],[1,0,0],[0,1,0],[0,0,1]]})"));
  // A weak pointer watches the record without adding to its use count, so the counts below are
  // those of the colliders alone.
  std::weak_ptr<const ostrel_scene::physics::HullSource> source;
  {
    // The inner block ends the access to the component before the world is changed again.
    auto c = world.get<Collider>(e);
    source = c->shape.as<ColliderShape::Hull>()->source;
  }
  // The collider in the world is the single owner; nothing left over from reading the JSON still
  // holds the record.
  ASSERT_EQ(source.use_count(), 1);
  {
    // Copies of the value share the record instead of copying it.
    Collider copy = *world.get<Collider>(e);
    // One share for the collider in the world and one for the copy. The copy's share ends with the
    // block, so the replacement below releases the last one.
    EXPECT_EQ(source.use_count(), 2);
  }
  ASSERT_TRUE(apply(e, R"({"box":[2,2,2]})"));
  // Replacing the shape in place has to destroy the old hull, not just hide it behind the new box.
  EXPECT_TRUE(source.expired());

  ASSERT_TRUE(apply(e, R"({"mesh":"a.glb"})"));
  std::weak_ptr<const ostrel_scene::physics::MeshSource> mesh =
      world.get<Collider>(e)->shape.as<ColliderShape::Mesh>()->source;
  // Goes from one shared shape straight to another, which must release the mesh as the box
  // released the hull.
  ASSERT_TRUE(apply(e, R"({"heightfield":{"image":"h.png","size":[1,1,1]}})"));
  EXPECT_TRUE(mesh.expired());

  std::weak_ptr<const HeightfieldSource> field =
      world.get<Collider>(e)->shape.as<ColliderShape::Heightfield>()->source;
  // Here the share ends because the component is removed, while the entity itself stays.
  ASSERT_TRUE(world.find_component("Collider")->remove(world, e));
  EXPECT_TRUE(field.expired());
}

// Despawning destroys the entity's components as well, so the mesh is released without an explicit
// removal.
TEST_F(ColliderInWorld, DespawningReleasesTheShareToo) {
  Entity e = world.spawn();
  ASSERT_TRUE(apply(e, R"({"mesh":{"positions":[[0,0,0],[1,0,0],[0,0,1]],"indices":[0,1,2]}})"));
  std::weak_ptr<const ostrel_scene::physics::MeshSource> source =
      world.get<Collider>(e)->shape.as<ColliderShape::Mesh>()->source;
  ASSERT_TRUE(world.despawn(e));
  EXPECT_TRUE(source.expired());
}

TEST(ColliderShapes, ConstructedShapesBehaveLikeReadOnes) {
  // What a constructor makes is what reading the shape's key makes: the
  // writer gives the key form back, and reading that gives an equal shape.
  struct Case {
    ColliderShape shape;
    const char* key;
  };
  const Case cases[] = {
      {ShapeSource::hull_model("m.glb"), R"("hull":"m.glb")"},
      {ShapeSource::hull_points({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}),
       R"("hull":[[0,0,0],[1,0,0],[0,1,0],[0,0,1]])"},
      {ShapeSource::mesh_model("ramp.glb"), R"("mesh":"ramp.glb")"},
      {ShapeSource::mesh_data({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {0, 1, 2}),
       R"("mesh":{"positions":[[0,0,0],[1,0,0],[0,0,1]],"indices":[0,1,2]})"},
      {ShapeSource::heightfield_image("h.png", Vec3{1, 2, 3}),
       R"("heightfield":{"image":"h.png","size":[1,2,3]})"},
      {ShapeSource::heightfield({0, 1, 2, 3}, 2, 2, Vec3{4, 1, 4}),
       R"("heightfield":{"cols":2,"rows":2,"heights":[0,1,2,3],"size":[4,1,4]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Only the shape is set. The other members keep their defaults, which are exactly the values
    // in `kRest`.
    Collider made;
    made.shape = c.shape;
    std::string text = std::string("{") + c.key + "," + kRest;
    EXPECT_EQ(written(made), text);
    // Compares the shapes alone: the record that was read is a different object with the same
    // content.
    EXPECT_EQ(read(text.c_str()).shape, c.shape);
  }

  // Copies share one record; every constructor call makes its own.
  ColliderShape first = ShapeSource::mesh_model("a.glb");
  ColliderShape copy = first;
  ColliderShape second = ShapeSource::mesh_model("a.glb");
  // Comparing `source` compares addresses, which tells a shared record from an equal one.
  EXPECT_EQ(copy.as<ColliderShape::Mesh>()->source, first.as<ColliderShape::Mesh>()->source);
  EXPECT_NE(second.as<ColliderShape::Mesh>()->source, first.as<ColliderShape::Mesh>()->source);
  EXPECT_EQ(second, first);  // compared by content
  // The same model name does not make a hull equal to a mesh; the kind of shape counts too.
  EXPECT_FALSE(ShapeSource::mesh_model("a.glb") == ShapeSource::hull_model("a.glb"));
  // Both grids hold the same two heights and the same size, and differ only in being 1 x 2 or 2 x
  // 1.
  EXPECT_FALSE(ShapeSource::heightfield({1, 2}, 1, 2, Vec3{1, 1, 1}) ==
               ShapeSource::heightfield({1, 2}, 2, 1, Vec3{1, 1, 1}));

  // A grid whose heights do not fill it says so.
  auto grid = ShapeSource::heightfield({1, 2, 3}, 2, 2, Vec3{1, 1, 1});
  auto count = grid.as<ColliderShape::Heightfield>()->source->sample_count();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "2 x 2 samples need 4 heights, got 3");
}

}  // namespace
