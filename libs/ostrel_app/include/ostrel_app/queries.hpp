#pragma once
// What the control channel's inspection queries make of the world and the
// physics world: registry entries, bodies, shapes and contact points as
// JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_physics/world.hpp"

namespace ostrel_app::runner {

// One {"name", "kind"} per field of a type's table, in table order.
ostrel_json::Json fields_json(std::span<const ostrel_ecs::FieldInfo> fields);

// A 32-bit float as the shortest decimal that reads back to it, always with
// a fraction ("2.0"), in exponent form below 1e-4 (not zero) and from 1e16.
std::string float_text(float value);

// "Sphere { radius: 0.5 }", "Box { half_extents: Vec3 { x: 1.0, ... } }",
// "Capsule { radius: R, half_height: H }", "Plane", "Hull(HullId(3))", ...
std::string shape_text(const ostrel_physics::Shape& shape);

// {"kind", "position", "rotation", "velocity", "angular_velocity", "mass",
// "awake", "shape"}; none for a handle that finds no body.
std::optional<ostrel_json::Json> body_json(const ostrel_physics::PhysicsWorld& world,
                                           ostrel_physics::BodyHandle handle);

// {"bodies", "awake", "pairs", "contact_points", "step_ms", "hash"}.
ostrel_json::Json physics_json(const ostrel_physics::PhysicsWorld& world);

// One contact point of the last step with the slots of its two bodies.
struct Contact {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  ostrel_math::Vec3 point_a;
  ostrel_math::Vec3 point_b;
  ostrel_math::Vec3 normal;
  float separation = 0.0f;
  float impulse = 0.0f;
};

// The manifolds' points in the world's order.
std::vector<Contact> collect_contacts(const ostrel_physics::PhysicsWorld& world);

// {"a", "b", "point", "normal", "separation", "impulse"}; none when a body
// slot is no longer in use, or when neither body's user data is the filter.
std::optional<ostrel_json::Json> contact_json(const ostrel_physics::PhysicsWorld& world,
                                              const Contact& contact, std::optional<std::uint64_t> filter);

}  // namespace ostrel_app::runner
