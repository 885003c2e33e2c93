#pragma once
// The physics component types: bodies, colliders, characters and joints as
// authored, and the runtime links to what the physics world made of them.
// Lengths in metres, masses in kilograms, angles in the unit each field
// names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_ecs/component.hpp"
#include "ostrel_ecs/entity.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_math/transform.hpp"
#include "ostrel_physics/character.hpp"
#include "ostrel_physics/world.hpp"
#include "ostrel_scene/collider_shape.hpp"

namespace ostrel_scene::physics {

using ostrel_ecs::Entity;
using ostrel_ecs::EntityIdMap;
using ostrel_json::Json;
using ostrel_log::Result;

struct RigidBody {
  // "dynamic", "kinematic" or "static"; stored as given, judged when the
  // body is built.
  std::string kind = "dynamic";
  float mass = 0.0f;  // 0 or less: from the collider's density and volume
  float linear_damping = 0.0f;
  float angular_damping = 0.05f;
  float gravity_scale = 1.0f;
  bool can_sleep = true;
  Vec3 velocity;          // handed to the body when it is made
  Vec3 angular_velocity;  // radians per second
  bool bullet = false;    // continuous collision

  static Result<> from_json(RigidBody& value, const Json& json, const EntityIdMap* ids);
};

// The shape is set in JSON by one of seven keys ("box", "sphere", "capsule",
// "plane", "hull", "mesh", "heightfield"); a later key replaces the shape an
// earlier one set. Written back, only the current shape's key appears.
struct Collider {
  ColliderShape shape;  // a 1 x 1 x 1 box
  Vec3 offset;          // of the shape from the entity's origin
  float friction = 0.6f;
  float restitution = 0.0f;
  float rolling_resistance = 0.0f;
  float density = 1000.0f;  // kilograms per cubic metre
  std::uint32_t layer = 1;
  std::uint32_t mask = 0xFFFFFFFFu;
  bool trigger = false;  // reports overlaps instead of colliding

  bool operator==(const Collider&) const = default;

  static Result<> from_json(Collider& value, const Json& json, const EntityIdMap* ids);
  // The shape's own key first, then the eight other fields: nine members.
  static Json to_json(const Collider& value, const EntityIdMap* ids);
};

// The link to the body made for the entity's Collider. A none body also
// marks a collider whose shape failed to build, so it is not tried again.
struct PhysicsBody {
  ostrel_physics::BodyHandle body = ostrel_physics::BodyHandle::none();
  // The entity's Transform as the scene physics last wrote or took it.
  ostrel_math::transform::Transform transform;
  // The body's origin from the entity's, in the entity's rotated frame.
  Vec3 offset;

  static Result<> from_json(PhysicsBody& value, const Json& json, const EntityIdMap* ids);
};

struct CharacterBody {
  float radius = 0.35f;
  float height = 1.8f;      // the capsule's total height
  float max_slope = 50.0f;  // degrees
  float step_height = 0.35f;
  float snap_distance = 0.4f;
  float mass = 80.0f;
  float gravity_scale = 1.0f;
  std::uint32_t layer = 1;
  std::uint32_t mask = 0xFFFFFFFFu;

  static Result<> from_json(CharacterBody& value, const Json& json, const EntityIdMap* ids);
};

// The walking character made from the entity's CharacterBody.
struct Character {
  std::optional<ostrel_physics::CharacterController> controller;
  Vec3 velocity;
  // The position last written to the entity's Transform; another position
  // there means the entity was moved from outside.
  Vec3 last_position;

  static Result<> from_json(Character& value, const Json& json, const EntityIdMap* ids);
};

struct Joint {
  // "ball", "hinge", "fixed" or "distance"; stored as given, judged when the
  // joint is built.
  std::string kind = "ball";
  Entity body = Entity::NONE;   // none: the entity holding the Joint
  Entity other = Entity::NONE;  // none: a fixed point of the world
  Vec3 anchor;
  Vec3 other_anchor;
  Vec3 axis{0.0f, 1.0f, 0.0f};
  bool limited = false;
  float lower = 0.0f;  // degrees, or metres for "distance"
  float upper = 0.0f;
  float motor_speed = 0.0f;  // degrees per second
  float max_motor_torque = 0.0f;
  float length = 0.0f;  // of a "distance" joint
  float spring_hertz = 0.0f;
  float damping_ratio = 0.7f;
  bool collide_connected = false;
  float break_force = 0.0f;  // 0 never breaks

  static Result<> from_json(Joint& value, const Json& json, const EntityIdMap* ids);
};

// The physics joint made for the entity's Joint.
struct JointState {
  ostrel_physics::JointHandle joint = ostrel_physics::JointHandle::none();

  static Result<> from_json(JointState& value, const Json& json, const EntityIdMap* ids);
};

// The shape rows of the Collider table. A getter gives null (false for
// "plane") unless the collider has that shape; a setter replaces the whole
// shape or, failing, leaves it as it was.
namespace collider_fields {
Json get_box(const Collider& c, const EntityIdMap* ids);
Json get_sphere(const Collider& c, const EntityIdMap* ids);
Json get_capsule(const Collider& c, const EntityIdMap* ids);
Json get_plane(const Collider& c, const EntityIdMap* ids);
Json get_hull(const Collider& c, const EntityIdMap* ids);
Json get_mesh(const Collider& c, const EntityIdMap* ids);
Json get_heightfield(const Collider& c, const EntityIdMap* ids);
Result<> set_box(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_sphere(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_capsule(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_plane(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_hull(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_mesh(Collider& c, const Json& json, const EntityIdMap* ids);
Result<> set_heightfield(Collider& c, const Json& json, const EntityIdMap* ids);
}  // namespace collider_fields

}  // namespace ostrel_scene::physics

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::RigidBody> {
  using T = ostrel_scene::physics::RigidBody;
  static constexpr std::string_view path = "ostrel_scene::physics::RigidBody";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::kind>("kind"),
      field<&T::mass>("mass"),
      field<&T::linear_damping>("linear_damping"),
      field<&T::angular_damping>("angular_damping"),
      field<&T::gravity_scale>("gravity_scale"),
      field<&T::can_sleep>("can_sleep"),
      field<&T::velocity>("velocity"),
      field<&T::angular_velocity>("angular_velocity"),
      field<&T::bullet>("bullet"),
  };
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::Collider> {
  using T = ostrel_scene::physics::Collider;
  static constexpr std::string_view path = "ostrel_scene::physics::Collider";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      {"box", &ostrel_scene::physics::collider_fields::get_box,
       &ostrel_scene::physics::collider_fields::set_box, FieldKind::Vec3},
      {"sphere", &ostrel_scene::physics::collider_fields::get_sphere,
       &ostrel_scene::physics::collider_fields::set_sphere, FieldKind::F32},
      {"capsule", &ostrel_scene::physics::collider_fields::get_capsule,
       &ostrel_scene::physics::collider_fields::set_capsule, FieldKind::Vec2},
      {"plane", &ostrel_scene::physics::collider_fields::get_plane,
       &ostrel_scene::physics::collider_fields::set_plane, FieldKind::Bool},
      {"hull", &ostrel_scene::physics::collider_fields::get_hull,
       &ostrel_scene::physics::collider_fields::set_hull, FieldKind::String},
      {"mesh", &ostrel_scene::physics::collider_fields::get_mesh,
       &ostrel_scene::physics::collider_fields::set_mesh, FieldKind::String},
      {"heightfield", &ostrel_scene::physics::collider_fields::get_heightfield,
       &ostrel_scene::physics::collider_fields::set_heightfield, FieldKind::String},
      field<&T::offset>("offset"),
      field<&T::friction>("friction"),
      field<&T::restitution>("restitution"),
      field<&T::rolling_resistance>("rolling_resistance"),
      field<&T::density>("density"),
      field<&T::layer>("layer"),
      field<&T::mask>("mask"),
      field<&T::trigger>("trigger"),
  };
  static Json to_json(const T& value, const EntityIdMap* ids) { return T::to_json(value, ids); }
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::PhysicsBody> {
  static constexpr std::string_view path = "ostrel_scene::physics::PhysicsBody";
  static constexpr bool saved = false;
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::CharacterBody> {
  using T = ostrel_scene::physics::CharacterBody;
  static constexpr std::string_view path = "ostrel_scene::physics::CharacterBody";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::radius>("radius"),
      field<&T::height>("height"),
      field<&T::max_slope>("max_slope"),
      field<&T::step_height>("step_height"),
      field<&T::snap_distance>("snap_distance"),
      field<&T::mass>("mass"),
      field<&T::gravity_scale>("gravity_scale"),
      field<&T::layer>("layer"),
      field<&T::mask>("mask"),
  };
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::Character> {
  static constexpr std::string_view path = "ostrel_scene::physics::Character";
  static constexpr bool saved = false;
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::Joint> {
  using T = ostrel_scene::physics::Joint;
  static constexpr std::string_view path = "ostrel_scene::physics::Joint";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::kind>("kind"),
      field<&T::body>("body"),
      field<&T::other>("other"),
      field<&T::anchor>("anchor"),
      field<&T::other_anchor>("other_anchor"),
      field<&T::axis>("axis"),
      field<&T::limited>("limited"),
      field<&T::lower>("lower"),
      field<&T::upper>("upper"),
      field<&T::motor_speed>("motor_speed"),
      field<&T::max_motor_torque>("max_motor_torque"),
      field<&T::length>("length"),
      field<&T::spring_hertz>("spring_hertz"),
      field<&T::damping_ratio>("damping_ratio"),
      field<&T::collide_connected>("collide_connected"),
      field<&T::break_force>("break_force"),
  };
};

template <>
struct ostrel_ecs::Component<ostrel_scene::physics::JointState> {
  static constexpr std::string_view path = "ostrel_scene::physics::JointState";
  static constexpr bool saved = false;
};
