/*
 * Supplies the descriptors and handles the tests build their scenes from: the shape helpers feed
 * desc, whose result goes to add_body, and the handles that returns go into joint_desc. The
 * generator yields the same sequence for the same state, so a random scene can be repeated.
 */
#pragma once
// Small builders shared by the world, solver, joint and character tests.

#include <cstdint>

#include "ostrel_physics/joint.hpp"
#include "ostrel_physics/world.hpp"

namespace ostrel_physics::testing {

// A small deterministic generator for random scenes.
struct Lcg {
  std::uint32_t state = 2463534242u;
  float next() {
    // Unsigned overflow wraps, as the recurrence needs. The top 24 bits fit a float exactly, so
    // the result is at least 0 and below 1.
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  }
  // n must not be zero, because it is also the divisor of the remainder.
  std::uint32_t next_int(std::uint32_t n) {
    return static_cast<std::uint32_t>(next() * static_cast<float>(n)) % n;
  }
};

inline BodyDesc desc(Shape shape, Vec3 position, BodyKind kind) {
  BodyDesc d;
  d.shape = shape;
  d.rotation = Quat::identity();
  d.user_data = 0;
  d.position = position;
  d.mass = 0.0f;
  d.density = 1000.0f;
  d.friction = 0.6f;
  d.restitution = 0.0f;
  d.linear_damping = 0.0f;
  d.angular_damping = 0.0f;
  d.gravity_scale = 1.0f;
  d.rolling_resistance = 0.0f;
  d.layer = 1;
  d.mask = 0xFFFFFFFFu;
  d.trigger = false;
  d.can_sleep = true;
  d.bullet = false;
  d.kind = kind;
  return d;
}

inline Shape sphere(float r) {
  return Shape{Shape::Sphere{r}};
}
inline Shape box(Vec3 half) {
  return Shape{Shape::Box{half}};
}
inline Shape capsule(float r, float half_height) {
  return Shape{Shape::Capsule{r, half_height}};
}
inline Shape plane() {
  return Shape{Shape::Plane{}};
}

inline BodyHandle ground(PhysicsWorld& w) {
  return w.add_body(desc(plane(), {}, BodyKind::Static));
}

inline JointDesc joint_desc(JointKind kind, BodyHandle a, BodyHandle b, Vec3 anchor) {
  JointDesc j;
  j.body = a;
  j.other = b;
  j.anchor = anchor;
  // Both bodies get the same anchor point.
  j.other_anchor = anchor;
  j.axis = {0.0f, 1.0f, 0.0f};
  j.kind = kind;
  return j;
}

}  // namespace ostrel_physics::testing
