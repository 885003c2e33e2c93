#pragma once
// Joints between two bodies: ball (with a cone), hinge (limits, motor),
// fixed (optionally soft) and distance (rod, spring or range), solved with
// the contacts in every substep.

#include <cstdint>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_physics/solver.hpp"
#include "ostrel_physics/world.hpp"

namespace ostrel_physics {

enum class JointKind : std::uint8_t { Ball = 0, Hinge = 1, Fixed = 2, Distance = 3 };

struct JointDesc {
  BodyHandle body;
  BodyHandle other;
  std::uint64_t user_data = 0;
  Vec3 anchor;        // world, on body
  Vec3 other_anchor;  // world, on other
  Vec3 axis{0.0f, 1.0f, 0.0f};
  float motor_speed = 0.0f;
  float max_motor_torque = 0.0f;
  float length = 0.0f;  // 0 or less: the anchors' distance at creation
  float spring_hertz = 0.0f;
  float damping_ratio = 0.0f;
  float break_force = 0.0f;  // 0 or less: unbreakable
  bool limited = false;
  float lower = 0.0f;
  float upper = 0.0f;
  JointKind kind = JointKind::Ball;
  bool collide_connected = false;
};

struct JointView {
  BodyHandle body;
  BodyHandle other;
  std::uint64_t user_data = 0;
  Vec3 anchor;
  Vec3 other_anchor;
  Vec3 axis;
  float angle = 0.0f;
  float last_force = 0.0f;
  JointKind kind = JointKind::Ball;
};

struct JointConstraint {
  JointDesc desc;
  Quat reference_rotation;
  std::uint32_t generation = 0;
  std::uint32_t body_a = 0;
  std::uint32_t body_b = 0;
  Vec3 local_anchor_a;
  Vec3 local_anchor_b;
  Vec3 local_axis_a;
  Vec3 local_axis_b;
  Vec3 local_perp_a;
  Vec3 local_perp_b;
  float length = 0.0f;
  Vec3 linear_impulse;
  Vec3 angular_impulse;
  float axial_impulse = 0.0f;
  float lower_impulse = 0.0f;
  float upper_impulse = 0.0f;
  float motor_impulse = 0.0f;
  float last_force = 0.0f;
  bool alive = false;

  static JointConstraint make(const JointDesc& desc, std::uint32_t index_a, std::uint32_t index_b,
                              const Body& a, const Body& b);
  JointView view(const std::vector<Body>& bodies) const;
};

namespace joint {

float hinge_angle(const JointConstraint& joint, const Body& a, const Body& b);
void warm_start(std::vector<Body>& bodies, const std::vector<JointConstraint>& joints);
void solve(std::vector<Body>& bodies, std::vector<JointConstraint>& joints, float h, bool use_bias,
           Softness softness);

}  // namespace joint
}  // namespace ostrel_physics
