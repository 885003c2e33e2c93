/*
 * Makes the scene's component types known to an ECS world and gives them their JSON readers.
 * Transform is registered along with the component, physics and particle types. The macro then
 * defines a `from_json` member for the latter, which passes the value, the JSON and the entity id
 * map unchanged to the shared reader in ostrel_ecs. The registration list and the reader lists
 * name the same types, apart from Transform, so adding a component means a line in both.
 */
#include "ostrel_scene/components.hpp"

#include "ostrel_ecs/transform.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_scene/particles.hpp"
#include "ostrel_scene/physics.hpp"

namespace ostrel_scene {

// Transform comes from ostrel_math, which is why no reader is defined for it below.
void register_components(ostrel_ecs::World& world) {
  world.register_component<ostrel_math::transform::Transform>();
  world.register_component<components::Name>();
  world.register_component<components::Parent>();
  world.register_component<components::Mesh>();
  world.register_component<components::Tint>();
  world.register_component<components::PointLight>();
  world.register_component<components::SpotLight>();
  world.register_component<components::CastShadows>();
  world.register_component<components::Renderable>();
  world.register_component<components::MeshState>();
  world.register_component<components::ModelPart>();
  world.register_component<components::SceneId>();
  world.register_component<components::PrefabInstance>();
  world.register_component<physics::RigidBody>();
  world.register_component<physics::Collider>();
  world.register_component<physics::PhysicsBody>();
  world.register_component<physics::CharacterBody>();
  world.register_component<physics::Character>();
  world.register_component<physics::Joint>();
  world.register_component<physics::JointState>();
  world.register_component<particles::ParticleEmitter>();
}

}  // namespace ostrel_scene

// Every reader is the generic one over its type's table.
#define OSTREL_SCENE_READER(T)                                               \
  ostrel_log::Result<> T::from_json(T& value, const ostrel_json::Json& json, \
                                    const ostrel_ecs::EntityIdMap* ids) {    \
    return ostrel_ecs::component::from_json<T>(value, json, ids);            \
  }

namespace ostrel_scene::components {
// The macro pastes the bare type name in front of `::from_json`, so each use has to stand inside
// the namespace that declares the type.
OSTREL_SCENE_READER(Name)
OSTREL_SCENE_READER(Parent)
OSTREL_SCENE_READER(Mesh)
OSTREL_SCENE_READER(Tint)
OSTREL_SCENE_READER(PointLight)
OSTREL_SCENE_READER(SpotLight)
OSTREL_SCENE_READER(CastShadows)
OSTREL_SCENE_READER(Renderable)
OSTREL_SCENE_READER(MeshState)
OSTREL_SCENE_READER(ModelPart)
OSTREL_SCENE_READER(SceneId)
OSTREL_SCENE_READER(PrefabInstance)
}  // namespace ostrel_scene::components

namespace ostrel_scene::physics {
// Moving one of these lines into the components block would leave its type name unresolved.
OSTREL_SCENE_READER(RigidBody)
OSTREL_SCENE_READER(Collider)
OSTREL_SCENE_READER(PhysicsBody)
OSTREL_SCENE_READER(CharacterBody)
OSTREL_SCENE_READER(Character)
OSTREL_SCENE_READER(Joint)
OSTREL_SCENE_READER(JointState)
}  // namespace ostrel_scene::physics

namespace ostrel_scene::particles {
OSTREL_SCENE_READER(ParticleEmitter)
}  // namespace ostrel_scene::particles

#undef OSTREL_SCENE_READER
