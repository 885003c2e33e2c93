/*
 * Small factories return a component by value, so a caller can change single members before
 * handing it to world.insert, as shoot does with velocity and restitution. Only despawn_all
 * touches a world: called with a marker type, it clears what a builder made before.
 */
#pragma once
// Component values the world builders share: the defaults of the bodies and
// colliders they make, so each place names only what differs.

#include <string_view>

#include "ostrel_ecs/transform.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/physics.hpp"
#include "zelk_game/lib.hpp"

namespace zelk_game::build {

using ostrel_math::transform::Transform;
using ostrel_scene::components::Renderable;
using ostrel_scene::components::Tint;
using ostrel_scene::physics::Collider;
using ostrel_scene::physics::ColliderShape;
using ostrel_scene::physics::RigidBody;

inline Transform transform(Vec3 position, Quat rotation = {}, Vec3 scale = {1.0f, 1.0f, 1.0f}) {
  Transform t;
  t.position = position;
  t.rotation = rotation;
  t.scale = scale;
  return t;
}

// The default glow is black with alpha 1, so a caller that names only a colour adds no glow.
inline Tint tint(Color colour, Color glow = {0.0f, 0.0f, 0.0f, 1.0f}) {
  return Tint{colour, glow};
}

inline ColliderShape box_shape() {
  return ColliderShape{ColliderShape::Box{}};
}
inline ColliderShape sphere_shape(float radius) {
  return ColliderShape{ColliderShape::Sphere{radius}};
}
inline ColliderShape capsule_shape(float radius, float height) {
  return ColliderShape{ColliderShape::Capsule{radius, height}};
}

inline Collider collider(ColliderShape shape, float friction) {
  Collider c;
  c.shape = std::move(shape);
  c.friction = friction;
  return c;
}

// kind is copied into a string, so the view need only live for the call. shoot passes a mass of 0
// and sets a density on the collider instead.
inline RigidBody body(std::string_view kind, float mass) {
  RigidBody b;
  b.kind = std::string(kind);
  b.mass = mass;
  return b;
}

// Despawns every entity that carries T.
template <class T>
void despawn_all(ostrel_ecs::World& world) {
  for (Entity e : world.query<const T&>().entities()) world.despawn(e);
}

}  // namespace zelk_game::build
