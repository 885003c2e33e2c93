#pragma once
// The contact solver: soft, sub-stepped sequential impulses over the step's
// manifolds, warm-started from the impulses the manifolds carry.

#include <cstdint>
#include <vector>

#include "ostrel_math/math.hpp"

namespace ostrel_physics {

using ostrel_math::Vec3;

struct Body;
struct Manifold;
struct PhysicsConfig;

// One soft constraint's spring-damper, in solver terms.
struct Softness {
  float bias_rate = 0.0f;      // per second
  float mass_scale = 1.0f;     // 0..1
  float impulse_scale = 0.0f;  // 0..1

  // Frequency f (Hz), damping ratio and substep length h. f = 0 is rigid;
  // so are inputs that are not numbers or would divide by zero.
  static Softness make(float hertz, float damping_ratio, float h);
  static constexpr Softness rigid() { return {0.0f, 1.0f, 0.0f}; }
};

struct ContactConstraintPoint {
  Vec3 anchor_a;
  Vec3 anchor_b;
  // The points whose closing along the normal the row's gap follows, in
  // body space, and that gap less their distance along the normal at
  // preparation. A rounded side is followed by its core point.
  Vec3 local_anchor_a;
  Vec3 local_anchor_b;
  float base_separation = 0.0f;
  float normal_mass = 0.0f;
  float tangent_mass1 = 0.0f;
  float tangent_mass2 = 0.0f;
  Vec3 angular_a_normal;
  Vec3 angular_b_normal;
  Vec3 angular_a_tangent1;
  Vec3 angular_b_tangent1;
  Vec3 angular_a_tangent2;
  Vec3 angular_b_tangent2;
  float normal_impulse = 0.0f;
  float tangent_impulse1 = 0.0f;
  float tangent_impulse2 = 0.0f;
  float max_normal_impulse = 0.0f;
  float relative_velocity = 0.0f;
  // At the bodies' poses when last refreshed: the poses do not change
  // within a pass, nor from one substep's last pass to the next one's first.
  float separation = 0.0f;
};

struct ContactConstraint {
  ContactConstraintPoint points[4];
  std::uint32_t manifold = 0;
  std::uint32_t body_a = 0;
  std::uint32_t body_b = 0;
  std::uint32_t count = 0;
  float inv_mass_a = 0.0f;
  float inv_mass_b = 0.0f;
  Vec3 normal;
  Vec3 tangent1;
  Vec3 tangent2;
  float friction = 0.0f;
  float restitution = 0.0f;
  float rolling_resistance = 0.0f;
  float rolling_mass = 0.0f;
  Vec3 rolling_impulse;
  Softness softness;
  bool moving_a = false;
  bool moving_b = false;
};

// An orthonormal pair perpendicular to the unit n (Duff et al. 2017).
void orthonormal_basis(Vec3 n, Vec3& t1, Vec3& t2);

namespace solver {

void prepare_contacts(const std::vector<Body>& bodies, const std::vector<Manifold>& manifolds,
                      std::vector<ContactConstraint>& constraints, Softness contact_softness,
                      Softness static_softness);
void warm_start(std::vector<Body>& bodies, const std::vector<ContactConstraint>& constraints);
// A pass without bias takes each row's separation at the bodies' poses and
// keeps it; a biased pass reads the kept one (from prepare_contacts or the
// last pass without bias), so the poses must not change in between.
void solve_contacts(std::vector<Body>& bodies, std::vector<ContactConstraint>& constraints, float inv_h,
                    bool use_bias, const PhysicsConfig& config);
void apply_restitution(std::vector<Body>& bodies, std::vector<ContactConstraint>& constraints,
                       float threshold);
void store_impulses(const std::vector<ContactConstraint>& constraints, std::vector<Manifold>& manifolds);

}  // namespace solver
}  // namespace ostrel_physics
