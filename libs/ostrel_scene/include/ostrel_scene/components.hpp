#pragma once
// The scene's component types: naming, hierarchy, looks and lights, and the
// runtime records that the asset pump and the scene reader keep. The physics
// components are in physics.hpp and the particle emitter in particles.hpp,
// both included at the end of this header.
//
// Every type is registered by register_components and read and written as
// JSON through its field table; a type's `from_json` applies one JSON object
// to a value (keys in document order, the first refused value stops it, the
// fields set before it stay set).

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel_ecs/component.hpp"
#include "ostrel_ecs/entity.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_render/ids.hpp"

namespace ostrel_scene {

// Registers the 21 scene component types in registry order: Transform, Name,
// Parent, Mesh, Tint, PointLight, SpotLight, CastShadows, Renderable,
// MeshState, ModelPart, SceneId, PrefabInstance, RigidBody, Collider,
// PhysicsBody, CharacterBody, Character, Joint, JointState, ParticleEmitter.
// Types registered already keep their entries.
void register_components(ostrel_ecs::World& world);

}  // namespace ostrel_scene

namespace ostrel_scene::components {

using ostrel_ecs::Entity;
using ostrel_ecs::EntityIdMap;
using ostrel_json::Json;
using ostrel_log::Result;
using ostrel_math::Color;

struct Name {
  std::string name;

  static Result<> from_json(Name& value, const Json& json, const EntityIdMap* ids);
};

// The entity whose world transform this entity's Transform is relative to.
struct Parent {
  Entity entity = Entity::NONE;

  static Result<> from_json(Parent& value, const Json& json, const EntityIdMap* ids);
};

// "@cube", "@sphere", "@plane", "@capsule" or a model's asset path, and an
// optional material file.
struct Mesh {
  std::string asset;
  std::string material;

  static Result<> from_json(Mesh& value, const Json& json, const EntityIdMap* ids);
};

struct Tint {
  Color color{1.0f, 1.0f, 1.0f, 1.0f};  // multiplies the material's colour
  Color glow{0.0f, 0.0f, 0.0f, 1.0f};   // added emission

  static Result<> from_json(Tint& value, const Json& json, const EntityIdMap* ids);
};

struct PointLight {
  Color color{1.0f, 1.0f, 1.0f, 1.0f};
  float intensity = 10.0f;
  float range = 10.0f;  // metres

  static Result<> from_json(PointLight& value, const Json& json, const EntityIdMap* ids);
};

// Shines along the entity's -Z axis.
struct SpotLight {
  Color color{1.0f, 1.0f, 1.0f, 1.0f};
  float intensity = 20.0f;
  float range = 15.0f;    // metres
  float angle = 30.0f;    // degrees: half-angle of the cone's outer edge
  float softness = 0.3f;  // fraction of the cone over which it fades

  static Result<> from_json(SpotLight& value, const Json& json, const EntityIdMap* ids);
};

// Shadow strength of a light on the same entity.
struct CastShadows {
  float strength = 1.0f;

  static Result<> from_json(CastShadows& value, const Json& json, const EntityIdMap* ids);
};

// What the asset pump made from a Mesh. Runtime only: no fields in JSON.
struct Renderable {
  ostrel_render::MeshId mesh = 0;
  ostrel_render::MaterialId material = 0;

  static Result<> from_json(Renderable& value, const Json& json, const EntityIdMap* ids);
};

// What the asset pump last built for the entity's Mesh.
struct MeshState {
  std::string asset;
  std::string material;
  bool done = false;

  static Result<> from_json(MeshState& value, const Json& json, const EntityIdMap* ids);
};

// Marks an entity spawned from a model's node tree.
struct ModelPart {
  Entity model = Entity::NONE;  // the entity whose Mesh made it

  static Result<> from_json(ModelPart& value, const Json& json, const EntityIdMap* ids);
};

// The id a top-level scene-file entity had in its file.
struct SceneId {
  std::uint64_t id = 0;

  static Result<> from_json(SceneId& value, const Json& json, const EntityIdMap* ids);
};

// Marks the root of an instantiated prefab.
struct PrefabInstance {
  std::string prefab;  // the prefab's asset path

  static Result<> from_json(PrefabInstance& value, const Json& json, const EntityIdMap* ids);
};

}  // namespace ostrel_scene::components

template <>
struct ostrel_ecs::Component<ostrel_scene::components::Name> {
  using T = ostrel_scene::components::Name;
  static constexpr std::string_view path = "ostrel_scene::components::Name";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {field<&T::name>("name")};
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::Parent> {
  using T = ostrel_scene::components::Parent;
  static constexpr std::string_view path = "ostrel_scene::components::Parent";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {field<&T::entity>("entity")};
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::Mesh> {
  using T = ostrel_scene::components::Mesh;
  static constexpr std::string_view path = "ostrel_scene::components::Mesh";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {field<&T::asset>("asset"), field<&T::material>("material")};
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::Tint> {
  using T = ostrel_scene::components::Tint;
  static constexpr std::string_view path = "ostrel_scene::components::Tint";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {field<&T::color>("color"), field<&T::glow>("glow")};
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::PointLight> {
  using T = ostrel_scene::components::PointLight;
  static constexpr std::string_view path = "ostrel_scene::components::PointLight";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::color>("color"),
      field<&T::intensity>("intensity"),
      field<&T::range>("range"),
  };
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::SpotLight> {
  using T = ostrel_scene::components::SpotLight;
  static constexpr std::string_view path = "ostrel_scene::components::SpotLight";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::color>("color"), field<&T::intensity>("intensity"), field<&T::range>("range"),
      field<&T::angle>("angle"), field<&T::softness>("softness"),
  };
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::CastShadows> {
  using T = ostrel_scene::components::CastShadows;
  static constexpr std::string_view path = "ostrel_scene::components::CastShadows";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {field<&T::strength>("strength")};
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::Renderable> {
  static constexpr std::string_view path = "ostrel_scene::components::Renderable";
  static constexpr bool saved = false;
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::MeshState> {
  static constexpr std::string_view path = "ostrel_scene::components::MeshState";
  static constexpr bool saved = false;
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::ModelPart> {
  static constexpr std::string_view path = "ostrel_scene::components::ModelPart";
  static constexpr bool saved = false;
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::SceneId> {
  static constexpr std::string_view path = "ostrel_scene::components::SceneId";
  static constexpr bool saved = false;
};

template <>
struct ostrel_ecs::Component<ostrel_scene::components::PrefabInstance> {
  static constexpr std::string_view path = "ostrel_scene::components::PrefabInstance";
  static constexpr bool saved = false;
};

#include "ostrel_scene/particles.hpp"
#include "ostrel_scene/physics.hpp"
