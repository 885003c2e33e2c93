// The scene's 21 component types as the registry holds them: order, saved
// flags, field tables, defaults and the JSON the readers accept or refuse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components_test_util.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_scene/components.hpp"

namespace {

using ostrel_ecs::Entity;
using ostrel_ecs::FieldKind;
using ostrel_ecs::World;
using ostrel_json::Json;
using scene_test::parse;
using scene_test::WarningLog;

// One expected registry entry. Both JSON and field list are compared as whole strings, so key
// order, spacing and number format all count: a default of 10 has to be written "10", not "10.0".
struct TypeRow {
  const char* name;
  bool saved;
  // "name:Kind" per field, in table order, joined by spaces.
  const char* fields;
  // What {} applied to a fresh entity writes back, compact.
  const char* defaults;
};

// Row i is checked against registry entry i, so the row order is the registration order and a new
// type needs its row at the matching place. The unsaved types have an empty field table and
// therefore write {} whatever they hold. Collider lists seven shape keys from box to heightfield,
// yet its default writes box alone: a shape that is not set is left out instead of being written
// as null.
const TypeRow kSceneTypes[] = {
    {"Transform", true, "position:Vec3 rotation:Quat scale:Vec3",
     R"({"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]})"},
    {"Name", true, "name:String", R"({"name":""})"},
    {"Parent", true, "entity:Entity", R"({"entity":null})"},
    {"Mesh", true, "asset:String material:String", R"({"asset":"","material":""})"},
    {"Tint", true, "color:Color glow:Color", R"({"color":[1,1,1,1],"glow":[0,0,0,1]})"},
    {"PointLight", true, "color:Color intensity:F32 range:F32",
     R"({"color":[1,1,1,1],"intensity":10,"range":10})"},
    {"SpotLight", true, "color:Color intensity:F32 range:F32 angle:F32 softness:F32",
     R"({"color":[1,1,1,1],"intensity":20,"range":15,"angle":30,"softness":0.3})"},
    {"CastShadows", true, "strength:F32", R"({"strength":1})"},
    {"Renderable", false, "", "{}"},
    {"MeshState", false, "", "{}"},
    {"ModelPart", false, "", "{}"},
    {"SceneId", false, "", "{}"},
    {"PrefabInstance", false, "", "{}"},
    {"RigidBody", true,
     "kind:String mass:F32 linear_damping:F32 angular_damping:F32 gravity_scale:F32 can_sleep:Bool "
     "velocity:Vec3 angular_velocity:Vec3 bullet:Bool",
     R"({"kind":"dynamic","mass":0,"linear_damping":0,"angular_damping":0.05,"gravity_scale":1,)"
     R"("can_sleep":true,"velocity":[0,0,0],"angular_velocity":[0,0,0],"bullet":false})"},
    {"Collider", true,
     "box:Vec3 sphere:F32 capsule:Vec2 plane:Bool hull:String mesh:String heightfield:String offset:Vec3 "
     "friction:F32 restitution:F32 rolling_resistance:F32 density:F32 layer:U32 mask:U32 trigger:Bool",
     R"({"box":[1,1,1],"offset":[0,0,0],"friction":0.6,"restitution":0,"rolling_resistance":0,)"
     R"("density":1000,"layer":1,"mask":4294967295,"trigger":false})"},
    {"PhysicsBody", false, "", "{}"},
    {"CharacterBody", true,
     "radius:F32 height:F32 max_slope:F32 step_height:F32 snap_distance:F32 mass:F32 gravity_scale:F32 "
     "layer:U32 mask:U32",
     R"({"radius":0.35,"height":1.8,"max_slope":50,"step_height":0.35,"snap_distance":0.4,"mass":80,)"
     R"("gravity_scale":1,"layer":1,"mask":4294967295})"},
    {"Character", false, "", "{}"},
    {"Joint", true,
     "kind:String body:Entity other:Entity anchor:Vec3 other_anchor:Vec3 axis:Vec3 limited:Bool lower:F32 "
     "upper:F32 motor_speed:F32 max_motor_torque:F32 length:F32 spring_hertz:F32 damping_ratio:F32 "
     "collide_connected:Bool break_force:F32",
     R"({"kind":"ball","body":null,"other":null,"anchor":[0,0,0],"other_anchor":[0,0,0],"axis":[0,1,0],)"
     R"("limited":false,"lower":0,"upper":0,"motor_speed":0,"max_motor_torque":0,"length":0,)"
     R"("spring_hertz":0,"damping_ratio":0.7,"collide_connected":false,"break_force":0})"},
    {"JointState", false, "", "{}"},
    {"ParticleEmitter", true, "effect:String playing:Bool scale:F32 speed:F32",
     R"({"effect":"","playing":true,"scale":0.01,"speed":1})"},
};

// Parallel to kSceneTypes: entry i is the path of row i. The loop that reads it is bounded by
// kSceneTypes and nothing compares the two lengths, so a row added there needs a path here at the
// same index.
const char* const kTypePaths[] = {
    "ostrel_math::transform::Transform",
    "ostrel_scene::components::Name",
    "ostrel_scene::components::Parent",
    "ostrel_scene::components::Mesh",
    "ostrel_scene::components::Tint",
    "ostrel_scene::components::PointLight",
    "ostrel_scene::components::SpotLight",
    "ostrel_scene::components::CastShadows",
    "ostrel_scene::components::Renderable",
    "ostrel_scene::components::MeshState",
    "ostrel_scene::components::ModelPart",
    "ostrel_scene::components::SceneId",
    "ostrel_scene::components::PrefabInstance",
    "ostrel_scene::physics::RigidBody",
    "ostrel_scene::physics::Collider",
    "ostrel_scene::physics::PhysicsBody",
    "ostrel_scene::physics::CharacterBody",
    "ostrel_scene::physics::Character",
    "ostrel_scene::physics::Joint",
    "ostrel_scene::physics::JointState",
    "ostrel_scene::particles::ParticleEmitter",
};

// Walks the registry by index, so a type that is registered in another place fails even if its own
// table is right.
TEST(SceneComponents, RegistryHoldsTheTwentyOneTypesInOrderWithTheirTables) {
  World world;
  ostrel_scene::register_components(world);
  // An assertion, not an expectation, because the loop below indexes the registry by row; with
  // fewer entries it would read past the end. It also catches a type registered without a row.
  ASSERT_EQ(world.registry().size(), std::size(kSceneTypes));
  for (std::size_t i = 0; i < std::size(kSceneTypes); ++i) {
    const TypeRow& row = kSceneTypes[i];
    const ostrel_ecs::ComponentInfo& info = world.registry()[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.type_path, kTypePaths[i]);
    EXPECT_EQ(info.saved, row.saved);
    EXPECT_EQ(scene_test::field_list(info), row.fields);
    // Compares addresses: the lookup by name has to give the registry's own entry, not an equal
    // copy.
    EXPECT_EQ(world.find_component(row.name), &info);
  }
}

// With no key to set, what is written back is the component's own default. The unsaved types go
// through the same calls, so the saved flag does not stop either the reader or the writer.
TEST(SceneComponents, EmptyObjectOnAFreshEntityInsertsTheDefault) {
  World world;
  ostrel_scene::register_components(world);
  for (const TypeRow& row : kSceneTypes) {
    SCOPED_TRACE(row.name);
    // A new entity per row keeps each default free of what another row inserted.
    Entity e = world.spawn();
    ASSERT_TRUE(world.apply_component_json(e, row.name, Json::object(), nullptr));
    const ostrel_ecs::ComponentInfo* info = world.find_component(row.name);
    std::optional<Json> written = info->to_json(world, e, nullptr);
    // to_json gives an empty optional for an entity without the component, so this is the check
    // that applying {} really inserted one.
    ASSERT_TRUE(written);
    EXPECT_EQ(written->to_string(), row.defaults);
  }
}

// Here the readers meet each key that the writers produce, which {} never exercises: null for an
// entity, a rotation of four numbers, and the mask 4294967295, the largest 32-bit value. A writer
// form that its reader refused would break saving and loading.
TEST(SceneComponents, WrittenDefaultsReadBackUnchanged) {
  World world;
  ostrel_scene::register_components(world);
  for (const TypeRow& row : kSceneTypes) {
    SCOPED_TRACE(row.name);
    Entity e = world.spawn();
    ASSERT_TRUE(world.apply_component_json(e, row.name, parse(row.defaults), nullptr));
    EXPECT_EQ(world.find_component(row.name)->to_json(world, e, nullptr)->to_string(), row.defaults);
  }
}

// Registering twice must neither append duplicates nor move entries; the size together with the
// first and last names shows both.
TEST(SceneComponents, RegisteringAgainChangesNothing) {
  World world;
  ostrel_scene::register_components(world);
  ostrel_scene::register_components(world);
  EXPECT_EQ(world.registry().size(), std::size(kSceneTypes));
  EXPECT_EQ(world.registry()[0].name, "Transform");
  // Index 20 is the last of the 21 rows, so it changes along with the table.
  EXPECT_EQ(world.registry()[20].name, "ParticleEmitter");
}

// Values each type's table reads and writes back in its own form.
TEST(SceneComponents, AuthoredValuesRoundTrip) {
  // The given text may be partial and in any key order; the written text is the whole component in
  // table order, with defaults for the absent keys.
  struct Case {
    const char* name;
    const char* given;
    const char* written;
  };
  // Three rotation numbers are angles in degrees, the first about Y: 90 gives sin 45 = cos 45 =
  // 0.70710677 in y and w. In a hex colour the last pair is alpha, 0x80 / 255 = 0.5019608, and a
  // colour of three numbers gets alpha 1. "Dynamic" keeps its capital, so the reader stores the
  // text as given. A spot angle of 120 is kept too; limiting it is left to the extraction pass.
  const Case cases[] = {
      {"Transform", R"({"rotation":[90,0,0],"position":[1,2,3]})",
       R"({"position":[1,2,3],"rotation":[0,0.70710677,0,0.70710677],"scale":[1,1,1]})"},
      {"Tint", R"({"color":"#ff000080","glow":[0.5,0.25,0]})",
       R"({"color":[1,0,0,0.5019608],"glow":[0.5,0.25,0,1]})"},
      {"SpotLight", R"({"angle":120,"intensity":0.1})",
       R"({"color":[1,1,1,1],"intensity":0.1,"range":15,"angle":120,"softness":0.3})"},
      {"RigidBody", R"({"kind":"Dynamic","bullet":true,"velocity":[1,0,-2]})",
       R"({"kind":"Dynamic","mass":0,"linear_damping":0,"angular_damping":0.05,"gravity_scale":1,)"
       R"("can_sleep":true,"velocity":[1,0,-2],"angular_velocity":[0,0,0],"bullet":true})"},
      {"CharacterBody", R"({"layer":4294967295,"mask":0})",
       R"({"radius":0.35,"height":1.8,"max_slope":50,"step_height":0.35,"snap_distance":0.4,"mass":80,)"
       R"("gravity_scale":1,"layer":4294967295,"mask":0})"},
      {"ParticleEmitter", R"({"effect":"fx/smoke.particles","playing":false})",
       R"({"effect":"fx/smoke.particles","playing":false,"scale":0.01,"speed":1})"},
  };
  World world;
  ostrel_scene::register_components(world);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entity e = world.spawn();
    ASSERT_TRUE(world.apply_component_json(e, c.name, parse(c.given), nullptr));
    EXPECT_EQ(world.find_component(c.name)->to_json(world, e, nullptr)->to_string(), c.written);
  }
}

// Each case starts from an entity without the component, so a refusal must leave it that way. The
// message is matched in full because it has to lead the author of a scene to the exact key.
TEST(SceneComponents, RefusedValuesNameTheTypeAndTheKey) {
  struct Case {
    const char* name;
    const char* given;
    const char* message;
  };
  // 1e39 is a valid double but lies above the largest float, about 3.4e38. 4294967296 is 2^32, one
  // past the largest U32, and gets the same message as the fraction 2.5. A value that is no object
  // at all is reported under the type's name without a key. Four zeros are a well-formed
  // quaternion that cannot be normalised, hence a message of their own.
  const Case cases[] = {
      {"PointLight", R"({"intensity":"bright"})", "PointLight.intensity: expected a number, got a string"},
      {"PointLight", R"({"range":1e39})",
       "PointLight.range: expected a number within the 32-bit float range, got "
       "1000000000000000000000000000000000000000"},
      {"Renderable", "[]", "Renderable expects an object, got an array"},
      {"Collider", R"({"layer":4294967296})",
       "Collider.layer: expected a whole number 0 or above, got 4294967296"},
      {"Collider", R"({"layer":2.5})", "Collider.layer: expected a whole number 0 or above, got 2.5"},
      {"CharacterBody", R"({"mask":"all"})",
       R"(CharacterBody.mask: expected a whole number 0 or above, got "all")"},
      {"RigidBody", R"({"can_sleep":1})", "RigidBody.can_sleep: expected true or false, got a number"},
      {"Mesh", R"({"asset":5})", "Mesh.asset: expected a string, got a number"},
      {"Parent", R"({"entity":-1})", "Parent.entity: expected an entity id, got -1"},
      {"Joint", R"({"axis":[0,1]})", "Joint.axis: expected 3 numbers, got 2"},
      {"Tint", R"({"color":"#fff"})", "Tint.color: '#fff' is not a hex colour like #ff8800"},
      {"Transform", R"({"rotation":[0,0,0,0]})", "Transform.rotation: rotation has zero length"},
  };
  World world;
  ostrel_scene::register_components(world);
  for (const Case& c : cases) {
    // Traces the JSON and not the type, since several cases share a type name.
    SCOPED_TRACE(c.given);
    Entity e = world.spawn();
    auto result = world.apply_component_json(e, c.name, parse(c.given), nullptr);
    // The error is read just below, so the test must stop here if the value was accepted.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    // Nothing is inserted when the new value is refused.
    EXPECT_FALSE(world.find_component(c.name)->to_json(world, e, nullptr));
  }
}

// Applying to a component that already exists is not all-or-nothing. Keys are taken in the
// document's order, not the table's: range is set to 4, intensity is refused, and color is never
// reached. A caller that needs the old value back after a failure has to keep a copy.
TEST(SceneComponents, FieldsSetBeforeARefusedValueStaySet) {
  World world;
  ostrel_scene::register_components(world);
  Entity e = world.spawn();
  ASSERT_TRUE(world.apply_component_json(e, "PointLight", Json::object(), nullptr));
  auto result = world.apply_component_json(
      e, "PointLight", parse(R"({"range":4,"intensity":"x","color":[1,0,0,1]})"), nullptr);
  ASSERT_FALSE(result);
  auto light = world.get<ostrel_scene::components::PointLight>(e);
  EXPECT_EQ(light->range, 4.0f);
  EXPECT_EQ(light->intensity, 10.0f);
  // Still white although the document asked for red, because color came after the refused key. In
  // table order it would have been set first.
  EXPECT_EQ(light->color, (ostrel_math::Color{1, 1, 1, 1}));
}

// An id map translates between entities and the ids of a scene document. The same joint is written
// once with the map and once without it, to show that the two forms differ.
TEST(SceneComponents, JointEntitiesUseTheIdMapWhenGiven) {
  World world;
  ostrel_scene::register_components(world);
  Entity a = world.spawn();
  Entity b = world.spawn();
  Entity c = world.spawn();
  ostrel_ecs::EntityIdMap ids;
  // Only b gets an id, which leaves c as the entity the map does not know.
  ids.add(7, b);
  ostrel_scene::physics::Joint joint;
  joint.body = b;
  joint.other = c;
  ASSERT_TRUE(world.insert(a, joint));
  const auto* info = world.find_component("Joint");
  Json with_map = *info->to_json(world, a, &ids);
  EXPECT_EQ(with_map.get("body")->to_string(), "7");
  EXPECT_TRUE(with_map.get("other")->is_null());  // the map lacks it

  // Without a map the entities' raw ids are written, and reading them back without a map gives the
  // same entities. The copy goes to d in the same world, where those ids still stand for b and c.
  Json raw = *info->to_json(world, a, nullptr);
  Entity d = world.spawn();
  ASSERT_TRUE(world.apply_component_json(d, "Joint", raw, nullptr));
  auto read = world.get<ostrel_scene::physics::Joint>(d);
  EXPECT_EQ(read->body, b);
  EXPECT_EQ(read->other, c);
}

// These eight types write {} whatever they hold, so their JSON cannot show a wrong default. The
// members are read directly instead, and all eight components sit on one entity together.
TEST(SceneComponents, RuntimeTypesInsertTheirDefaults) {
  using namespace ostrel_scene;
  World world;
  register_components(world);
  Entity e = world.spawn();
  for (const char* name : {"Renderable", "MeshState", "ModelPart", "SceneId", "PrefabInstance", "PhysicsBody",
                           "Character", "JointState"}) {
    // The name is streamed here because the loop has no scoped trace to tell which type failed.
    ASSERT_TRUE(world.apply_component_json(e, name, Json::object(), nullptr)) << name;
  }
  EXPECT_EQ(world.get<components::MeshState>(e)->asset, "");
  EXPECT_EQ(world.get<components::MeshState>(e)->material, "");
  EXPECT_FALSE(world.get<components::MeshState>(e)->done);
  // The default is the explicit no-entity value, so a part without a model cannot be mistaken for
  // a part of some real entity.
  EXPECT_EQ(world.get<components::ModelPart>(e)->model, Entity::NONE);
  EXPECT_EQ(world.get<components::SceneId>(e)->id, 0u);
  EXPECT_EQ(world.get<components::PrefabInstance>(e)->prefab, "");
  auto body = world.get<physics::PhysicsBody>(e);
  EXPECT_TRUE(body->body.is_none());
  EXPECT_EQ(body->transform, ostrel_math::transform::Transform{});
  EXPECT_EQ(body->offset, (ostrel_math::Vec3{0, 0, 0}));
  auto character = world.get<physics::Character>(e);
  EXPECT_FALSE(character->controller.has_value());
  EXPECT_EQ(character->velocity, (ostrel_math::Vec3{0, 0, 0}));
  EXPECT_EQ(character->last_position, (ostrel_math::Vec3{0, 0, 0}));
  EXPECT_TRUE(world.get<physics::JointState>(e)->joint.is_none());
}

// The readers are static functions that fill a plain value, so they can run without a world, a
// registry or an entity. Messages carry the type name in this use as well.
TEST(SceneComponents, EachTypesReaderWorksOnAPlainValue) {
  using namespace ostrel_scene;
  components::PointLight light;
  ASSERT_TRUE(components::PointLight::from_json(light, parse(R"({"intensity":5})"), nullptr));
  EXPECT_EQ(light.intensity, 5.0f);
  // A key that the JSON lacks leaves the member as it was, here the default of 10.
  EXPECT_EQ(light.range, 10.0f);
  components::SpotLight spot;
  auto refused = components::SpotLight::from_json(spot, parse("true"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SpotLight expects an object, got a boolean");

  physics::Joint joint;
  ostrel_ecs::EntityIdMap ids;
  // The map is empty, so id 7 cannot be resolved and the read fails. That is stricter than
  // writing, where an entity missing from the map becomes null.
  refused = physics::Joint::from_json(joint, parse(R"({"kind":"hinge","body":7})"), &ids);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Joint.body: no entity with id 7 in this scene");
  // kind was read before body failed and stays set, so a refused read can leave a plain value
  // partly changed.
  EXPECT_EQ(joint.kind, "hinge");

  particles::ParticleEmitter emitter;
  ASSERT_TRUE(particles::ParticleEmitter::from_json(emitter, parse(R"({"speed":2.5})"), nullptr));
  EXPECT_EQ(emitter.speed, 2.5f);
}

}  // namespace
