#pragma once
// Joints between two bodies: ball (with a cone), hinge (limits, motor),
// fixed (optionally soft) and distance (rod, spring or range), solved with
// the contacts in every substep.

#include <cstdint>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_physics/solver.hpp"

namespace ostrel_physics {

// The step's joints regrouped for the passes, as the contact lanes are: up to
// four joints that share no moving body side by side, one per lane, each lane
// doing its joint's scalar arithmetic. Joints that share a moving body keep
// the list order: each goes one level past the last one that holds its
// moving bodies, and the batches run level by level. What only the poses
// decide is worked out once per pose: the poses change neither within a pass
// nor from one substep's last pass to the next one's first, and the inertia
// frames not at all within a step.
struct JointLanes {
  static constexpr std::uint32_t width = 4;
  static constexpr std::uint32_t none = 0xFFFFFFFFu;
  // Balls, with or without a cone, and hinges without a motor go in lanes.
  // Any other joint is solved by itself, as the list code does, in an alone
  // batch that holds up to four joints sharing no moving body.
  enum class Kind : std::uint8_t { Ball = 0, Hinge = 1, Cone = 2, Alone = 3 };
  using Wide = solver::Wide;
  using WideMask = solver::WideMask;
  using Wide3 = solver::Wide3;
  // One body of each lane: what stays the same through the step.
  struct Side {
    Wide3 e1, e2, e3;  // inertia frame
    Wide3 inv_inertia;
    Wide inv_mass;
    WideMask moving;  // all ones where moving; none in an empty lane
    Wide3 local_anchor;
  };
  struct Batch {
    std::uint32_t joint[width];  // none for an empty lane
    std::uint32_t body_a[width];
    std::uint32_t body_b[width];
    Kind kind = Kind::Alone;
    std::uint32_t rows = 0;  // a hinge or cone batch's rows in `hinges` or `cones`
    Side a, b;
    // At the poses of the last preparation.
    Wide3 ra, rb;
    Wide3 k_inv0, k_inv1, k_inv2;  // rows of the point mass's inverse
    Wide3 error;
    WideMask point_ok;  // the point mass could be inverted
    Wide3 linear_impulse, angular_impulse;
  };
  struct Hinge {
    Wide3 local_axis_a, local_axis_b, local_perp_a, local_perp_b;
    Wide lower, upper;
    WideMask has_limit;
    // At the poses of the last preparation.
    Wide3 axis, t1, t2;
    Wide k_inv, theta;
    Wide k11, k12, k22, det;
    Wide t1_error, t2_error;  // the axes' misalignment along t1 and t2
    WideMask limit_on;        // limited, with a mass along the axis
    WideMask det_ok;
    Wide lower_impulse, upper_impulse, motor_impulse;
  };
  struct Cone {
    Wide3 local_axis_a, local_axis_b;
    Wide upper;
    // At the poses of the last preparation.
    Wide3 axis;  // across the two bodies' axes
    Wide k_inv, error;
    WideMask has_axis;  // the two axes are apart
    WideMask cone_on;   // and there is a mass about the axis
    Wide upper_impulse;
  };
  std::vector<Batch> batches;  // in solving order
  std::vector<Hinge> hinges;
  std::vector<Cone> cones;
  // Scheduling scratch: per body the level after its last use, per joint
  // its level and kind, per level and kind its first batch and its fill.
  std::vector<std::uint32_t> body_ready;
  std::vector<std::uint32_t> batch_of;
  std::vector<std::uint32_t> group_first;
  std::vector<std::uint32_t> group_fill;
};

}  // namespace ostrel_physics

// Complete before the world, which keeps the lanes.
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

// The step works on the lanes: scheduled and prepared at the step's first
// poses, prepared again after every move of the poses, warm-started and
// solved as the list functions above would, and stored into the joints.
void schedule(const std::vector<Body>& bodies, const std::vector<JointConstraint>& joints, JointLanes& lanes);
void prepare(const std::vector<Body>& bodies, JointLanes& lanes);
void warm_start(std::vector<Body>& bodies, const std::vector<JointConstraint>& joints,
                const JointLanes& lanes);
void solve(std::vector<Body>& bodies, std::vector<JointConstraint>& joints, JointLanes& lanes, float h,
           bool use_bias, Softness softness);
void store(const JointLanes& lanes, std::vector<JointConstraint>& joints);

}  // namespace joint
}  // namespace ostrel_physics
