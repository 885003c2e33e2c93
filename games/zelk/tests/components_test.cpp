// The game's six component types after the scene's 21: the whole registry
// of a running world, with defaults, field tables and the game's readers.

#include "zelk_game/components.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_scene/components.hpp"

namespace {

using ostrel_ecs::Entity;
using ostrel_ecs::World;
using ostrel_json::Json;

// Reports bad text as a failure but lets the test go on with a default Json. ASSERT macros cannot
// be used here, as they return without a value.
Json parse(std::string_view text) {
  auto value = ostrel_json::parse(text);
  if (!value) ADD_FAILURE() << "bad JSON in a test: " << text;
  return value ? std::move(*value) : Json();
}

// Flattens a field table into one string so that names, kinds and order are compared at once: Spin
// gives "axis:Vec3 rate:F32", and a type without fields gives an empty string.
std::string field_list(const ostrel_ecs::ComponentInfo& info) {
  std::string out;
  for (const ostrel_ecs::FieldInfo& f : info.fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += ':';
    out += ostrel_ecs::name(f.kind);
  }
  return out;
}

// The order of the two calls sets the registry order: the scene's types take indices 0 to 20 and
// the game's 21 to 26. kAllTypes and the fixed indices in the tests below rely on it.
World running_world() {
  World world;
  ostrel_scene::register_components(world);
  zelk_game::register_components(world);
  return world;
}

// One expected registry entry, shared by the test of the registry and the test of the defaults. A
// new or changed component needs its row changed at the matching position.
struct TypeRow {
  const char* name;
  const char* path;
  // Independent of whether there are fields: YardPiece has none and is saved, while Renderable has
  // none and is not.
  bool saved;
  // In the format of field_list, so the order of the fields counts.
  const char* fields;
  // The exact compact JSON, key order included. It can hold fewer keys than the field list:
  // Collider has seven shape fields, but its default writes only the box.
  const char* defaults;
};

// The registry of a running world, in registry order.
const TypeRow kAllTypes[] = {
    {"Transform", "ostrel_math::transform::Transform", true, "position:Vec3 rotation:Quat scale:Vec3",
     R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
    {"Name", "ostrel_scene::components::Name", true, "name:String", R"({"name":""})"},
    {"Parent", "ostrel_scene::components::Parent", true, "entity:Entity", R"({"entity":null})"},
    {"Mesh", "ostrel_scene::components::Mesh", true, "asset:String material:String",
     R"({"asset":"","material":""})"},
    {"Tint", "ostrel_scene::components::Tint", true, "color:Color glow:Color",
     R"({"color":[1,1,1,1],"glow":[0,0,0,1]})"},
    {"PointLight", "ostrel_scene::components::PointLight", true, "color:Color intensity:F32 range:F32",
     R"({"color":[1,1,1,1],"intensity":10,"range":10})"},
    {"SpotLight", "ostrel_scene::components::SpotLight", true,
     "color:Color intensity:F32 range:F32 angle:F32 softness:F32",
     R"({"color":[1,1,1,1],"intensity":20,"range":15,"angle":30,"softness":0.3})"},
    {"CastShadows", "ostrel_scene::components::CastShadows", true, "strength:F32", R"({"strength":1})"},
    {"Renderable", "ostrel_scene::components::Renderable", false, "", "{}"},
    {"MeshState", "ostrel_scene::components::MeshState", false, "", "{}"},
    {"ModelPart", "ostrel_scene::components::ModelPart", false, "", "{}"},
    {"SceneId", "ostrel_scene::components::SceneId", false, "", "{}"},
    {"PrefabInstance", "ostrel_scene::components::PrefabInstance", false, "", "{}"},
    {"RigidBody", "ostrel_scene::physics::RigidBody", true,
     "kind:String mass:F32 linear_damping:F32 angular_damping:F32 gravity_scale:F32 can_sleep:Bool "
     "velocity:Vec3 angular_velocity:Vec3 bullet:Bool",
     R"({"kind":"dynamic","mass":0,"linear_damping":0,"angular_damping":0.05,"gravity_scale":1,)"
     R"("can_sleep":true,"velocity":[0,0,0],"angular_velocity":[0,0,0],"bullet":false})"},
    {"Collider", "ostrel_scene::physics::Collider", true,
     "box:Vec3 sphere:F32 capsule:Vec2 plane:Bool hull:String mesh:String heightfield:String offset:Vec3 "
     "friction:F32 restitution:F32 rolling_resistance:F32 density:F32 layer:U32 mask:U32 trigger:Bool",
     R"({"box":[1,1,1],"offset":[0,0,0],"friction":0.6,"restitution":0,"rolling_resistance":0,)"
     R"("density":1000,"layer":1,"mask":4294967295,"trigger":false})"},
    {"PhysicsBody", "ostrel_scene::physics::PhysicsBody", false, "", "{}"},
    {"CharacterBody", "ostrel_scene::physics::CharacterBody", true,
     "radius:F32 height:F32 max_slope:F32 step_height:F32 snap_distance:F32 mass:F32 gravity_scale:F32 "
     "layer:U32 mask:U32",
     R"({"radius":0.35,"height":1.8,"max_slope":50,"step_height":0.35,"snap_distance":0.4,"mass":80,)"
     R"("gravity_scale":1,"layer":1,"mask":4294967295})"},
    {"Character", "ostrel_scene::physics::Character", false, "", "{}"},
    {"Joint", "ostrel_scene::physics::Joint", true,
     "kind:String body:Entity other:Entity anchor:Vec3 other_anchor:Vec3 axis:Vec3 limited:Bool lower:F32 "
     "upper:F32 motor_speed:F32 max_motor_torque:F32 length:F32 spring_hertz:F32 damping_ratio:F32 "
     "collide_connected:Bool break_force:F32",
     R"({"kind":"ball","body":null,"other":null,"anchor":[0,0,0],"other_anchor":[0,0,0],"axis":[0,1,0],)"
     R"("limited":false,"lower":0,"upper":0,"motor_speed":0,"max_motor_torque":0,"length":0,)"
     R"("spring_hertz":0,"damping_ratio":0.7,"collide_connected":false,"break_force":0})"},
    {"JointState", "ostrel_scene::physics::JointState", false, "", "{}"},
    {"ParticleEmitter", "ostrel_scene::particles::ParticleEmitter", true,
     "effect:String playing:Bool scale:F32 speed:F32",
     R"({"effect":"","playing":true,"scale":0.01,"speed":1})"},
    {"Spin", "zelk_game::Spin", true, "axis:Vec3 rate:F32", R"({"axis":[0,1,0],"rate":1})"},
    {"Bob", "zelk_game::Bob", true, "base:F32 height:F32 speed:F32 phase:F32",
     R"({"base":0,"height":0.4,"speed":1.7,"phase":0})"},
    {"Slide", "zelk_game::Slide", true, "origin:Vec3 axis:Vec3 distance:F32 speed:F32",
     R"({"origin":[0,0,0],"axis":[1,0,0],"distance":4,"speed":0.5})"},
    {"YardPiece", "zelk_game::YardPiece", true, "", "{}"},
    {"ThrownPiece", "zelk_game::ThrownPiece", true, "", "{}"},
    {"JointPiece", "zelk_game::JointPiece", true, "", "{}"},
};

// Compares by position and not by name, so a type registered in the wrong place fails even if its
// entry is right.
TEST(GameComponents, RunningWorldRegistersAllTwentySevenTypesInOrder) {
  World world = running_world();
  // Has to stop the test on a mismatch, because the loop indexes the registry by the table's
  // length and would read past the end of a shorter one.
  ASSERT_EQ(world.registry().size(), std::size(kAllTypes));
  for (std::size_t i = 0; i < std::size(kAllTypes); ++i) {
    const TypeRow& row = kAllTypes[i];
    const ostrel_ecs::ComponentInfo& info = world.registry()[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.type_path, row.path);
    EXPECT_EQ(info.saved, row.saved);
    EXPECT_EQ(field_list(info), row.fields);
  }
}

// An object without keys must still put the component on the entity, with each field at its
// default. This holds for the unsaved types too, which accept and write "{}".
TEST(GameComponents, EmptyObjectOnAFreshEntityWritesTheDefault) {
  World world = running_world();
  for (const TypeRow& row : kAllTypes) {
    SCOPED_TRACE(row.name);
    // A fresh entity for each row, so the values can only come from the type's defaults and not
    // from something applied earlier.
    Entity e = world.spawn();
    ASSERT_TRUE(world.apply_component_json(e, row.name, Json::object(), nullptr));
    std::optional<Json> written = world.find_component(row.name)->to_json(world, e, nullptr);
    // to_json gives an empty optional when the entity lacks the component, so this must hold
    // before the value is read.
    ASSERT_TRUE(written);
    EXPECT_EQ(written->to_string(), row.defaults);
  }
}

// Registers both sets again, this time the game's first, to show that neither adds entries nor
// reorders them. Checking index 21 and index 26 pins both ends of the game's block.
TEST(GameComponents, GameRegistrationTwiceOrAfterInsertionChangesNothing) {
  World world = running_world();
  zelk_game::register_components(world);
  ostrel_scene::register_components(world);
  EXPECT_EQ(world.registry().size(), std::size(kAllTypes));
  EXPECT_EQ(world.registry()[21].name, "Spin");
  EXPECT_EQ(world.registry()[26].name, "JointPiece");
}

// Feeds each reader through the world and compares either the component as written back or the
// exact refusal message. Refusals name the type and the field, then what was expected and what
// came.
TEST(GameComponents, ReadersApplyTheirFieldsAndNameRefusals) {
  struct Case {
    const char* name;
    const char* given;
    const char* result;  // the written component, or the failure message
    bool ok;
  };
  // Keys left out keep their defaults, as the Slide row shows with origin and speed. The value
  // 1e39 is valid JSON but lies above the largest 32-bit float, about 3.4e38, so it is refused and
  // not turned into infinity.
  const Case cases[] = {
      {"Bob", R"({"base":1.2,"height":0.4,"speed":1.7,"phase":0})",
       R"({"base":1.2,"height":0.4,"speed":1.7,"phase":0})", true},
      {"Slide", R"({"axis":[2,0,0],"distance":1})",
       R"({"origin":[0,0,0],"axis":[2,0,0],"distance":1,"speed":0.5})", true},
      {"Spin", R"({"axis":[0,5,0]})", R"({"axis":[0,5,0],"rate":1})", true},  // stored as given
      {"Spin", R"({"rate":"fast"})", "Spin.rate: expected a number, got a string", false},
      {"Spin", R"({"rate":null})", "Spin.rate: expected a number, got null", false},
      {"Bob", R"({"phase":1e39})",
       "Bob.phase: expected a number within the 32-bit float range, got "
       "1000000000000000000000000000000000000000",
       false},
      {"Slide", R"({"axis":[0,1]})", "Slide.axis: expected 3 numbers, got 2", false},
      {"Slide", R"({"origin":"here"})", "Slide.origin: expected an array of 3 numbers, got a string", false},
      {"YardPiece", "[]", "YardPiece expects an object, got an array", false},
      {"JointPiece", "null", "JointPiece expects an object, got null", false},
  };
  World world = running_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Entity e = world.spawn();
    auto applied = world.apply_component_json(e, c.name, parse(c.given), nullptr);
    // Ends the test if the outcome is not the expected one, since the branches below read either
    // the stored component or the error, and only one of them exists.
    ASSERT_EQ(applied.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(world.find_component(c.name)->to_json(world, e, nullptr)->to_string(), c.result);
    } else {
      EXPECT_EQ(applied.error(), c.result);
      // A refused value must leave the fresh entity without the component, not with a half-read
      // one.
      EXPECT_FALSE(world.find_component(c.name)->to_json(world, e, nullptr));
    }
  }
}

// Holds its own copies of the record's texts, so they can be checked after the hook has returned.
struct Logged {
  ostrel_log::LogLevel level;
  std::string target, file, message;
  std::uint32_t line;
};

// The hook captures nothing, so it reaches the list through this function. The list is built on
// first use and lives until the program ends, which is why each case has to clear it.
std::vector<Logged>& logged() {
  static std::vector<Logged> list;
  return list;
}

// Every reader of a running world (the engine's Transform, the field tables
// of the scene and of the game, types without fields) treats a key it does
// not know alike: a warning naming the type, the key and the known fields,
// and the rest of the object is read; a refused value ends the reading, so
// keys after it are not warned about.
TEST(GameComponents, UnknownKeysAreWarnedAboutAndSkipped) {
  struct Case {
    const char* name;
    const char* given;
    const char* result;  // the written component, or the failure message
    bool ok;
    // The full warning texts in the order in which the unknown keys stand in the input.
    std::vector<std::string> warned;
  };
  // Key names are matched by exact case, so "Position" counts as unknown and position keeps its
  // default. For a type without fields the list of known ones is simply empty: "(it has: )".
  const Case cases[] = {
      {"Transform",
       R"({"Position":[1,2,3],"size":1,"scale":[2,2,2]})",
       R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[2,2,2]})",
       true,
       {"Transform has no field 'Position' (it has: position, rotation, scale); skipped",
        "Transform has no field 'size' (it has: position, rotation, scale); skipped"}},
      {"Tint",
       R"({"colour":[1,0,0,1],"glow":[0,1,0,1]})",
       R"({"color":[1,1,1,1],"glow":[0,1,0,1]})",
       true,
       {"Tint has no field 'colour' (it has: color, glow); skipped"}},
      {"PointLight",
       R"({"colour":[1,0,0,1],"range":3})",
       R"({"color":[1,1,1,1],"intensity":10,"range":3})",
       true,
       {"PointLight has no field 'colour' (it has: color, intensity, range); skipped"}},
      {"Bob",
       R"({"speed":2,"colour":1,"phase":0.5})",
       R"({"base":0,"height":0.4,"speed":2,"phase":0.5})",
       true,
       {"Bob has no field 'colour' (it has: base, height, speed, phase); skipped"}},
      {"Renderable", R"({"mesh":3})", "{}", true, {"Renderable has no field 'mesh' (it has: ); skipped"}},
      {"YardPiece",
       R"({"x":1,"y":2})",
       "{}",
       true,
       {"YardPiece has no field 'x' (it has: ); skipped", "YardPiece has no field 'y' (it has: ); skipped"}},
      {"PointLight",
       R"({"a":1,"range":"far","b":2})",
       "PointLight.range: expected a number, got a string",
       false,
       {"PointLight has no field 'a' (it has: color, intensity, range); skipped"}},
      {"Bob",
       R"({"x":1,"speed":null,"y":2})",
       "Bob.speed: expected a number, got null",
       false,
       {"Bob has no field 'x' (it has: base, height, speed, phase); skipped"}},
  };
  World world = running_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    logged().clear();
    // Installed just around the reading, so the list holds the records of this one case.
    ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
      logged().push_back(
          {r.level, std::string(r.target), std::string(r.file), std::string(r.message), r.line});
    });
    Entity e = world.spawn();
    auto applied = world.apply_component_json(e, c.name, parse(c.given), nullptr);
    // Removed before the first ASSERT, because a failing one leaves the test at once and would
    // otherwise leave the hook installed for the tests that follow.
    ostrel_log::log::set_hook(nullptr);
    ASSERT_EQ(applied.has_value(), c.ok);
    // Read back for both outcomes: an accepted object must be there, and a refused one must have
    // left nothing.
    std::optional<Json> written = world.find_component(c.name)->to_json(world, e, nullptr);
    if (c.ok) {
      ASSERT_TRUE(written);
      EXPECT_EQ(written->to_string(), c.result);
    } else {
      EXPECT_EQ(applied.error(), c.result);
      EXPECT_FALSE(written);
    }
    std::vector<std::string> messages;
    for (const Logged& l : logged()) {
      messages.push_back(l.message);
      EXPECT_EQ(l.level, ostrel_log::LogLevel::Warn);
      EXPECT_EQ(l.target, "ostrel_ecs::component");
      // The record names the code that wrote it, relative to the repository.
      EXPECT_EQ(l.file, "libs/ostrel_ecs/src/component.cpp");
      // Only asks that some line is given, so moving code within component.cpp does not break the
      // test.
      EXPECT_GT(l.line, 0u);
    }
    // Comparing the whole list checks number, order and text together, so an extra warning fails
    // as surely as a lost one.
    EXPECT_EQ(messages, c.warned);
  }
}

// Calls the readers directly, with no world between. This shows a difference from the tests above:
// fields are written into the object as they are read, and a refusal does not undo them.
TEST(GameComponents, ReadersByNameMatchTheRegistry) {
  zelk_game::Slide slide;
  ASSERT_TRUE(zelk_game::Slide::from_json(slide, parse(R"({"distance":2,"speed":1})"), nullptr));
  EXPECT_EQ(slide.distance, 2.0f);
  EXPECT_EQ(slide.speed, 1.0f);
  // Uses the slide that was already filled. The origin is accepted and stored, then the speed is
  // refused, so the call fails with the object partly changed.
  auto refused = zelk_game::Slide::from_json(slide, parse(R"({"origin":[1,2,3],"speed":"x"})"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Slide.speed: expected a number, got a string");
  EXPECT_EQ(slide.origin, (ostrel_math::Vec3{1, 2, 3}));  // set before the refusal
  zelk_game::ThrownPiece marker;
  EXPECT_TRUE(zelk_game::ThrownPiece::from_json(marker, Json::object(), nullptr));
}

}  // namespace
