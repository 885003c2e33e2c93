// Transform as a component: its table, its JSON form and its reader.

#include "ostrel_ecs/transform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/log.hpp"

namespace {

using ostrel_ecs::Entity;
using ostrel_ecs::World;
using ostrel_json::Json;
using ostrel_math::Quat;
using ostrel_math::Vec3;
using ostrel_math::transform::Transform;

// A malformed literal is recorded as a test failure and read as a default Json, so the calling
// test carries on instead of dereferencing an empty result.
Json parse(std::string_view text) {
  auto value = ostrel_json::parse(text);
  if (!value) ADD_FAILURE() << "bad JSON in a test: " << text;
  return value ? std::move(*value) : Json();
}

struct Warning {
  std::string target;
  std::string message;
  bool operator==(const Warning&) const = default;
};

// collect is a free function with no fixture to reach, so the list is a function-local static. It
// outlives each test, which is why the fixture's constructor clears it.
std::vector<Warning>& warnings() {
  static std::vector<Warning> list;
  return list;
}

// Copies both texts into strings of its own, so an entry does not depend on the record once the
// hook has returned. Records of other levels are dropped.
void collect(const ostrel_log::LogRecord& r) {
  if (r.level == ostrel_log::LogLevel::Warn)
    warnings().push_back({std::string(r.target), std::string(r.message)});
}

// GoogleTest builds a new fixture for each test, so every test starts with a fresh World in which
// Transform is the first and only registered component.
class TransformComponent : public ::testing::Test {
 protected:
  TransformComponent() {
    world.register_component<Transform>();
    warnings().clear();
    ostrel_log::log::set_hook(&collect);
  }
  ~TransformComponent() override { ostrel_log::log::set_hook(nullptr); }

  // Goes through the registry entry's to_json, found by short name. When that gives no value the
  // result is "nothing", which matches no expected JSON, so a missing Transform fails as a
  // readable text mismatch instead of a bad dereference.
  std::string written(Entity e) const {
    auto json = world.find_component("Transform")->to_json(world, e, nullptr);
    return json ? json->to_string() : "nothing";
  }

  World world;
};

TEST_F(TransformComponent, RegistryEntry) {
  const ostrel_ecs::ComponentInfo& info = world.registry()[0];
  EXPECT_EQ(info.name, "Transform");
  EXPECT_EQ(info.type_path, "ostrel_math::transform::Transform");
  EXPECT_TRUE(info.saved);
  // Asserted, not expected: the lines below index fields 0 to 2 and must not run on a shorter
  // list.
  ASSERT_EQ(info.fields.size(), 3u);
  EXPECT_EQ(info.fields[0].name, "position");
  EXPECT_EQ(info.fields[0].kind, ostrel_ecs::FieldKind::Vec3);
  EXPECT_EQ(info.fields[1].name, "rotation");
  EXPECT_EQ(info.fields[1].kind, ostrel_ecs::FieldKind::Quat);
  EXPECT_EQ(info.fields[2].name, "scale");
  EXPECT_EQ(info.fields[2].kind, ostrel_ecs::FieldKind::Vec3);
}

TEST_F(TransformComponent, EmptyObjectGivesTheDefaultOrLeavesTheValue) {
  Entity fresh = world.spawn();
  ASSERT_TRUE(world.apply_component_json(fresh, "Transform", Json::object(), nullptr));
  // With no Transform to start from, the absent fields come from the default, whose rotation is
  // the identity (w is 1) and whose scale is 1, not 0.
  EXPECT_EQ(written(fresh), R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})");

  Entity placed = world.spawn();
  // Each field the JSON could have reset differs from its default except the rotation, so a reader
  // that filled absent fields with defaults would show up. The 0.1f must also come back as 0.1,
  // without the extra digits of its double value.
  ASSERT_TRUE(world.insert(placed, Transform{Vec3{0.1f, -2, 3}, Quat{}, Vec3{2, 2, 2}}));
  ASSERT_TRUE(world.apply_component_json(placed, "Transform", Json::object(), nullptr));
  EXPECT_EQ(written(placed), R"({"position":[0.1,-2,3],"rotation":[0,0,0,1],"scale":[2,2,2]})");
}

TEST_F(TransformComponent, RotationsReadAsAnglesOrQuaternionsAndWriteTheQuaternion) {
  struct Case {
    const char* given;
    const char* rotation;
  };
  // Three numbers are yaw, pitch and roll in degrees, turning about y, x and z. A quaternion holds
  // the half angle, so 90 degrees gives sin 45 = cos 45 = 0.70710677 on that axis and in w. Four
  // numbers are a quaternion that is divided by its length: w of 2 becomes 1, and w of -5 becomes
  // -1, with the sign kept.
  const Case cases[] = {
      {"[90, 0, 0]", "[0,0.70710677,0,0.70710677]"},
      {"[0, 90, 0]", "[0.70710677,0,0,0.70710677]"},
      {"[0, 0, 90]", "[0,0,0.70710677,0.70710677]"},
      {"[0, 0, 0, 2]", "[0,0,0,1]"},
      {"[0, 0, 0, -5]", "[0,0,0,-1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Entity e = world.spawn();
    ASSERT_TRUE(world.apply_component_json(e, "Transform",
                                           parse(std::string(R"({"rotation":)") + c.given + "}"), nullptr));
    Json json = *world.find_component("Transform")->to_json(world, e, nullptr);
    EXPECT_EQ(json.get("rotation")->to_string(), c.rotation);
  }
}

TEST_F(TransformComponent, RefusedValuesAndWhatStaysSet) {
  struct Case {
    const char* given;
    const char* message;
    const char* after;  // the stored value afterwards, which started at the default
  };
  // The first row shows that a refusal does not roll back: the position read before the bad scale
  // stays. In the row with 1e39 the number fits a double but lies above the largest 32-bit float,
  // about 3.4e38, so it is refused rather than stored as infinity.
  const Case cases[] = {
      {R"({"position":[1,2,3],"scale":2})", "Transform.scale: expected an array of 3 numbers, got a number",
       R"({"position":[1,2,3],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
      {R"({"rotation":[0,0,0,0]})", "Transform.rotation: rotation has zero length",
       R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
      {R"({"position":[1,2]})", "Transform.position: expected 3 numbers, got 2",
       R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
      {R"({"scale":[1,"2",3]})", "Transform.scale: expected a number, got a string",
       R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
      {R"({"rotation":"up"})",
       R"(Transform.rotation: expected [x, y, z, w] or [yaw, pitch, roll] in degrees, got "up")",
       R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
      {R"({"position":[1e39,0,0]})",
       "Transform.position: expected a number within the 32-bit float range, got "
       "1000000000000000000000000000000000000000",
       R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
      {"[1,2,3]", "Transform expects an object, got an array",
       R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Entity stored = world.spawn();
    ASSERT_TRUE(world.insert(stored, Transform{}));
    auto result = world.apply_component_json(stored, "Transform", parse(c.given), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(written(stored), c.after);

    // A refused value on an entity without a Transform inserts nothing.
    Entity bare = world.spawn();
    result = world.apply_component_json(bare, "Transform", parse(c.given), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    // In the first row this differs from the stored entity above: there the valid position was
    // kept, here it is lost with the rest because no component is inserted.
    EXPECT_FALSE(world.has<Transform>(bare));
  }
}

// Calls the reader on a local Transform, with no entity involved. The fields may come in another
// order than the registry lists them, and the rotation left out of the first object stays as it
// was.
TEST_F(TransformComponent, ReaderWorksOnAPlainValue) {
  Transform t;
  ASSERT_TRUE(
      ostrel_ecs::transform::from_json(t, parse(R"({"scale":[2,3,4],"position":[0.5,0,0]})"), nullptr));
  EXPECT_EQ(t.position, (Vec3{0.5f, 0, 0}));
  EXPECT_EQ(t.scale, (Vec3{2, 3, 4}));
  // A null counts as a refused value, not as an absent field. The position before it has already
  // been written, so t ends half updated: new position, old rotation.
  auto refused =
      ostrel_ecs::transform::from_json(t, parse(R"({"position":[1,1,1],"rotation":null})"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(t.position, (Vec3{1, 1, 1}));
  EXPECT_EQ(t.rotation, Quat{});
}

}  // namespace
