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

// Four floats, one per constraint of a batch.
using Wide = float __attribute__((vector_size(16)));
using WideMask = std::int32_t __attribute__((vector_size(16)));
struct Wide3 {
  Wide x, y, z;
};

// The step's constraints regrouped for the passes: up to four constraints
// that share no moving body side by side, one per lane, each lane doing the
// scalar arithmetic of its constraint. Constraints that share a moving body
// stay in list order, and those that share none do not see each other, so
// every velocity and impulse is the one the list order gives.
struct ContactLanes {
  static constexpr std::uint32_t width = 4;
  static constexpr std::uint32_t none = 0xFFFFFFFFu;
  // Point i of each lane's constraint: what every pass reads. In a lone
  // batch the x of each vector holds the whole vector, (x, y, z, 0).
  struct Point {
    Wide3 anchor_a, anchor_b;
    Wide3 angular_a_normal, angular_b_normal;
    Wide3 angular_a_tangent1, angular_b_tangent1;
    Wide3 angular_a_tangent2, angular_b_tangent2;
    Wide normal_mass, tangent_mass1, tangent_mass2;
    Wide normal_impulse, tangent_impulse1, tangent_impulse2;
    Wide max_normal_impulse;
    Wide separation;
  };
  // What only a relax pass, the restitution pass and the copy into the
  // list read.
  struct Track {
    Wide3 local_anchor_a, local_anchor_b;
    Wide base_separation;
    Wide relative_velocity;
  };
  struct Batch {
    std::uint32_t constraint[width];  // none for an empty lane
    std::uint32_t manifold[width];
    std::uint32_t body_a[width];
    std::uint32_t body_b[width];
    std::uint32_t first_point = 0;
    std::uint32_t count = 0;  // the most points of any lane
    bool rolling = false;     // some lane has rolling resistance
    // Only the first lane holds a constraint: the passes take it alone, one
    // body's vector to a register, as lanes would cost more than they share.
    bool lone = false;
    // Some lane's side does not move or has fewer points: its updates are
    // masked.
    bool masked_a = false;
    bool masked_b = false;
    // Set where the relax pass follows the biased one (most batches lone).
    // Lanes, one bit each, whose moving side is in no later batch: its pose
    // may move once this batch's biased pass is done.
    std::uint8_t last_a = 0;
    std::uint8_t last_b = 0;
    // The biased batches a relax pass over this one waits for: the last that
    // holds one of its moving bodies, and all before it.
    std::uint32_t relax_after = 0;
    WideMask counts;
    WideMask moving_a, moving_b;  // all ones where moving
    Wide inv_mass_a, inv_mass_b;
    Wide3 normal, tangent1, tangent2;
    Wide friction, restitution;
    Wide bias_rate, mass_scale, impulse_scale;
    Wide rolling_resistance, rolling_mass;
    Wide3 rolling_impulse;
  };
  std::vector<Batch> batches;      // in solving order
  std::uint32_t lone_batches = 0;  // of one constraint
  std::vector<Point> points;
  std::vector<Track> tracks;
  // Scheduling scratch: per body the batch after its last use, per batch
  // its used lanes, per constraint its batch and manifold.
  std::vector<std::uint32_t> body_ready;
  std::vector<std::uint8_t> fill;
  std::vector<std::uint32_t> batch_of;
  std::vector<std::uint32_t> manifold_of;
};

// The step works on the lanes from preparation to storing; the functions
// on a list of records below do the same through lanes of their own.
// prepare_contacts straight into lanes.
void prepare_lanes(const std::vector<Body>& bodies, const std::vector<Manifold>& manifolds,
                   ContactLanes& lanes, Softness contact_softness, Softness static_softness);
void apply_restitution(std::vector<Body>& bodies, ContactLanes& lanes, float threshold);
void store_impulses(const ContactLanes& lanes, std::vector<Manifold>& manifolds);

// Groups the constraints into lanes; the bodies are those they were
// prepared from.
void load_lanes(const std::vector<Body>& bodies, const std::vector<ContactConstraint>& constraints,
                ContactLanes& lanes);
// Writes the impulses, the kept separations and the rolling impulses back.
void unload_lanes(const ContactLanes& lanes, std::vector<ContactConstraint>& constraints);
void warm_start(std::vector<Body>& bodies, const ContactLanes& lanes);
void solve_contacts(std::vector<Body>& bodies, ContactLanes& lanes, float inv_h, bool use_bias,
                    const PhysicsConfig& config);
// A substep after the warm start with no joints in between: the biased
// pass, the pose update of every body the step moves and the relax pass.
// Where most batches are lone, a batch is relaxed as soon as the biased
// batches it waits for are done and its bodies have moved, side by side
// with the next biased batch, so two chains of rows run at once; each body
// still sees the pass-by-pass operations in their order. Reads the
// schedule's body_ready.
void solve_substep(std::vector<Body>& bodies, ContactLanes& lanes, float h, float inv_h,
                   const PhysicsConfig& config);
// The pose update of a substep for every body the step moves.
void integrate_poses(std::vector<Body>& bodies, float h);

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
