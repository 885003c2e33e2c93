#pragma once
// The rigid-body world: bodies in slots, the shape stores, the broad-phase
// tree, joints, contact manifolds, sleeping islands, the events of the last
// step and its statistics. Used from one thread.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_physics/shape.hpp"

namespace ostrel_physics {

using ostrel_math::Mat3;
using ostrel_math::Quat;
using ostrel_math::Vec3;

enum class BodyKind : std::uint8_t { Static = 0, Kinematic = 1, Dynamic = 2 };

// A body slot and its generation; a stale handle finds nothing.
struct BodyHandle {
  std::uint32_t index = 0xFFFFFFFFu;
  std::uint32_t generation = 0xFFFFFFFFu;

  // All ones: names no body.
  static constexpr BodyHandle none() { return {}; }
  constexpr bool is_none() const { return index == 0xFFFFFFFFu && generation == 0xFFFFFFFFu; }
  constexpr bool operator==(const BodyHandle&) const = default;
};

// A joint slot and its generation, like BodyHandle.
struct JointHandle {
  std::uint32_t index = 0xFFFFFFFFu;
  std::uint32_t generation = 0xFFFFFFFFu;

  static constexpr JointHandle none() { return {}; }
  constexpr bool is_none() const { return index == 0xFFFFFFFFu && generation == 0xFFFFFFFFu; }
  constexpr bool operator==(const JointHandle&) const = default;
};

// One body touched by an overlap query.
struct ShapeHit {
  BodyHandle body;
  std::uint64_t user_data = 0;
  Vec3 normal;              // out of the hit body, toward the probe
  Vec3 point;               // on the hit body's surface
  float separation = 0.0f;  // negative when overlapping
};

// The nearest body on a ray.
struct RayHit {
  BodyHandle body;
  std::uint64_t user_data = 0;
  Vec3 point;
  Vec3 normal;  // unit, facing the ray's origin side
  float distance = 0.0f;
};

// Figures of the last step: counts and the milliseconds of each phase.
struct StepStats {
  std::uint32_t bodies = 0;
  std::uint32_t awake = 0;
  std::uint32_t pairs = 0;
  std::uint32_t manifolds = 0;
  std::uint32_t contact_points = 0;
  float step_ms = 0.0f;
  float broad_ms = 0.0f;
  float narrow_ms = 0.0f;
  float solve_ms = 0.0f;
  float continuous_ms = 0.0f;
  float sleep_ms = 0.0f;
};

enum class PhysicsEventKind : std::uint8_t {
  TouchBegan = 0,
  TouchEnded = 1,
  TriggerEntered = 2,
  TriggerLeft = 3,
  JointBroke = 4,
};

struct PhysicsEvent {
  BodyHandle body_a;
  BodyHandle body_b;
  std::uint64_t user_data_a = 0;
  std::uint64_t user_data_b = 0;
  Vec3 point;
  Vec3 normal;
  PhysicsEventKind kind = PhysicsEventKind::TouchBegan;
};

}  // namespace ostrel_physics

// The joint, solver and tree records name the handles above.
#include "ostrel_physics/collide.hpp"
#include "ostrel_physics/joint.hpp"
#include "ostrel_physics/solver.hpp"
#include "ostrel_physics/tree.hpp"

namespace ostrel_physics {

struct PhysicsConfig {
  Vec3 gravity{0.0f, -9.81f, 0.0f};
  std::uint32_t substeps = 4;  // 0 counts as 1
  float contact_hertz = 30.0f;
  float contact_damping_ratio = 10.0f;
  float max_push_out_speed = 3.0f;
  float restitution_threshold = 1.0f;
  float speculative_margin = 0.04f;
  float linear_slop = 0.005f;
  float time_to_sleep = 0.5f;
  float sleep_threshold = 0.05f;
  float max_linear_speed = 400.0f;
};

inline constexpr std::uint32_t no_island = 0xFFFFFFFFu;
inline constexpr std::uint32_t no_leaf = 0xFFFFFFFFu;

struct Body {
  Shape shape;
  Quat rotation;
  Quat inertia_rotation;  // principal axes in body space
  std::uint64_t user_data = 0;
  Aabb aabb;  // exact box at the pose, grown by the broad phase
  std::uint32_t generation = 0;
  Vec3 position;
  Vec3 velocity;
  Vec3 angular_velocity;  // world axes
  Vec3 force;
  Vec3 torque;
  float inv_mass = 0.0f;
  Vec3 inv_inertia;    // principal, 0 where the moment is not above 0
  Mat3 inertia_frame;  // rotation x inertia_rotation
  float friction = 0.0f;
  float restitution = 0.0f;
  float linear_damping = 0.0f;
  float angular_damping = 0.0f;
  float gravity_scale = 0.0f;
  float rolling_resistance = 0.0f;
  std::uint32_t layer = 0;
  std::uint32_t mask = 0;
  float sleep_time = 0.0f;
  std::uint32_t island = no_island;
  float outer_radius = 0.0f;
  std::uint32_t tree_leaf = no_leaf;
  Vec3 start_position;
  float inner_radius = 0.0f;
  bool alive = false;
  bool trigger = false;
  bool can_sleep = true;
  bool awake = false;
  bool bullet = false;
  bool reset_reported = false;  // the step has warned once that it put the body back
  BodyKind kind = BodyKind::Static;

  // Dynamic and awake: the solver may change it.
  bool moving() const { return kind == BodyKind::Dynamic && awake; }
  // Kinematic, or dynamic and awake: the step moves it.
  bool moved_by_step() const { return kind == BodyKind::Kinematic || moving(); }
  // The world inverse inertia applied to x:
  // e1 (i1 (e1 . x)) + e2 (i2 (e2 . x)) + e3 (i3 (e3 . x)).
  Vec3 inv_inertia_times(Vec3 x) const {
    const Vec3& e1 = inertia_frame.cols[0];
    const Vec3& e2 = inertia_frame.cols[1];
    const Vec3& e3 = inertia_frame.cols[2];
    return e1 * (inv_inertia.x * ostrel_math::dot(e1, x)) + e2 * (inv_inertia.y * ostrel_math::dot(e2, x)) +
           e3 * (inv_inertia.z * ostrel_math::dot(e3, x));
  }
};

// What add_body reads; every caller sets every field.
struct BodyDesc {
  Shape shape;
  Quat rotation;
  std::uint64_t user_data = 0;
  Vec3 position;
  Vec3 velocity;
  Vec3 angular_velocity;
  float mass = 0.0f;
  float density = 0.0f;
  float friction = 0.0f;
  float restitution = 0.0f;
  float linear_damping = 0.0f;
  float angular_damping = 0.0f;
  float gravity_scale = 0.0f;
  float rolling_resistance = 0.0f;
  std::uint32_t layer = 0;
  std::uint32_t mask = 0;
  bool trigger = false;
  bool can_sleep = true;
  bool bullet = false;
  BodyKind kind = BodyKind::Static;
};

// Complete in joint.hpp, which may be the header that included this one.
struct JointDesc;
struct JointConstraint;

using BodyPair = std::pair<std::uint32_t, std::uint32_t>;

class PhysicsWorld {
 public:
  // Poses, shapes and lives change through the functions below (add_body,
  // remove_body, set_transform, step), never by writing these records: the
  // ray and overlap queries rely on it to reuse their cull between steps.
  std::vector<Body> bodies;
  std::vector<std::uint32_t> free_bodies;  // a stack
  ShapeStores shapes;
  AabbTree tree;
  std::vector<JointConstraint> joints;
  std::vector<std::uint32_t> free_joints;
  std::vector<BodyPair> joint_exclusions;  // sorted, unique
  std::vector<Manifold> manifolds;         // ordered by (a, b)
  std::vector<BodyPair> trigger_pairs;     // (trigger, other), sorted
  std::vector<std::vector<std::uint32_t>> islands;
  std::vector<std::uint32_t> free_islands;
  std::vector<PhysicsEvent> events;  // of the last step
  // Step scratch, kept only for its storage.
  std::vector<std::uint32_t> tree_stack;
  std::vector<std::uint32_t> collide_scratch;
  std::vector<BodyPair> pairs;  // the broad-phase pairs of the last step
  std::vector<Manifold> spare_manifolds;
  std::vector<BodyPair> spare_trigger_pairs;
  solver::ContactLanes contact_constraints;  // the contact solver's rows, four constraints abreast
  JointLanes joint_lanes;                    // the step's joints, four abreast
  std::vector<std::uint32_t> island_parent;
  std::vector<float> island_min_sleep;
  std::vector<std::uint32_t> plane_scratch;
  std::vector<std::uint32_t> candidate_scratch;
  std::optional<BodyHandle> anchor;  // kept by the scene, never read here
  PhysicsConfig config;
  StepStats stats;

  PhysicsWorld() = default;

  HullId add_hull(ConvexHull hull);
  TriMeshId add_trimesh(TriMesh mesh);
  HeightfieldId add_heightfield(HeightfieldData heightfield);

  BodyHandle add_body(const BodyDesc& desc);
  bool remove_body(BodyHandle handle);
  std::optional<JointHandle> add_joint(const JointDesc& desc);
  void remove_joint_at(std::uint32_t slot);
  const Body* body(BodyHandle handle) const;
  void set_transform(BodyHandle handle, Vec3 position, Quat rotation);
  void set_kinematic_target(BodyHandle handle, Vec3 position, Quat rotation, float dt);
  void wake_at(std::uint32_t index);
  void apply_impulse(BodyHandle handle, Vec3 impulse, Vec3 point);
  std::optional<float> body_mass(BodyHandle handle) const;
  bool can_collide(std::uint32_t i, std::uint32_t j) const;
  void rebuild_joint_exclusions();
  std::uint64_t state_hash() const;
  // The joint in a slot, when alive and of that generation.
  const JointConstraint* joint(JointHandle handle) const;

  std::optional<RayHit> raycast(Vec3 origin, Vec3 direction, float max_distance, std::uint32_t mask,
                                std::optional<BodyHandle> exclude) const;
  void query_shape(const Shape& shape, Vec3 position, Quat rotation, float margin, std::uint32_t mask,
                   std::optional<BodyHandle> exclude, std::vector<ShapeHit>& out) const;

  void step(float dt);

  std::vector<std::uint32_t> touching_bodies(std::uint32_t index) const;
  std::vector<std::uint32_t> plane_bodies(std::uint32_t from, std::uint32_t to) const;
  std::vector<std::uint32_t> joints_of(std::uint32_t index, std::uint32_t from, std::uint32_t to) const;

 private:
  bool live(BodyHandle handle) const;
  void wake_touching(std::uint32_t index);
  void broad_phase(float dt);
  void narrow_phase(float dt);
  bool narrow_phase_is_still() const;
  // What the narrow phase reads of a body for its pairs. The speeds are
  // |velocity| and |angular velocity| x outer radius, as the pair margins
  // add them.
  struct NarrowBody {
    PosedShape pose;
    float friction = 0.0f;
    float restitution = 0.0f;
    float rolling_resistance = 0.0f;
    float linear_speed = 0.0f;
    float angular_speed = 0.0f;
    bool moved = false;  // by the step: kinematic, or dynamic and awake
    bool trigger = false;
  };
  std::vector<NarrowBody> narrow_bodies_;
  void solve(float dt);
  void continuous(float dt);
  void sleep_islands(float dt);
  void guard_non_finite();
  std::vector<Quat> start_rotations_;
  std::vector<std::uint64_t> pair_keys_;
  std::vector<std::uint64_t> pair_keys_scratch_;
  // What the step's pair search reads of each slot, packed together.
  struct BroadEntry {
    Aabb box;
    std::uint32_t layer = 0;
    std::uint32_t mask = 0;
    std::uint32_t generation = 0;
    BodyKind kind = BodyKind::Static;
    bool trigger = false;
    bool valid = false;   // set by the last broad phase for a live body
    bool changed = true;  // box or filter differ from the step before
  };
  std::uint32_t exclusions_version_ = 0;
  std::uint32_t broad_exclusions_version_ = 0xFFFFFFFFu;
  std::vector<BroadEntry> broad_;
  // The leaf box of each slot as leaf_pairs_ knows it (leaf no_leaf: none).
  struct LeafRecord {
    Vec3 min;
    Vec3 max;
    std::uint32_t leaf = no_leaf;
    std::uint32_t generation = 0;
    bool requery = false;  // changed in this step's refresh
  };
  std::vector<LeafRecord> leaves_;
  // A pair of tree leaves whose boxes overlap, as (low << 32 | high), and
  // whether it passed the pair test in the last step.
  struct LeafPair {
    std::uint64_t key = 0;
    bool fresh = true;  // not tested yet
    bool passes = false;
  };
  std::vector<LeafPair> leaf_pairs_;  // ascending by key
  std::vector<LeafPair> leaf_pairs_scratch_;
  // Marks the leaves that moved or came or went since the last step and
  // gathers the new leaf pairs they take part in, sorted, in pair_keys_;
  // false when no leaf changed.
  bool refresh_leaf_pairs();
  FlatTree leaf_search_;  // the tree as refresh_leaf_pairs searches it
  struct ExactBox {
    Aabb box;
    Vec3 position;
    Quat rotation;
    std::uint32_t generation = 0;
    bool valid = false;
  };
  mutable std::vector<ExactBox> exact_boxes_;
  const Aabb& exact_box(std::uint32_t i) const;
  // The queries' cull: the tree's shape over the bodies' exact boxes, made
  // for the poses of one pose epoch (every step starts a new one). Bodies
  // without a place in it (planes, boxes that are not numbers, bodies added
  // or teleported since) are tested directly.
  enum class QuerySlot : std::uint8_t { Untested = 0, Culled = 1, Direct = 2, Boxed = 3 };
  struct QueryIndex {
    std::uint64_t epoch = 0;
    bool made = false;
    std::uint64_t scanned_epoch = 0;
    bool scanned = false;  // a query of scanned_epoch went over every slot
    BoxHierarchy hierarchy;
    std::size_t shape_slots = 0;      // the slot count its shape was taken for
    std::uint32_t shape_age = ~0u;    // epochs refitted since
    std::vector<std::uint8_t> slots;  // a QuerySlot per body slot
    std::vector<std::uint32_t> direct;
    std::vector<std::uint32_t> stack;
    std::vector<std::uint32_t> candidates;
  };
  mutable QueryIndex query_index_;
  std::uint64_t pose_epoch_ = 0;
  void prepare_queries() const;
  // The body in the slot may have a new pose or shape: it leaves the cull.
  void query_slot_changed(std::uint32_t slot);
  template <class Test>
  const std::vector<std::uint32_t>& query_candidates(Test&& test) const;
  bool broad_can_collide(std::uint32_t i, std::uint32_t j) const;
  std::vector<std::uint32_t> island_of_root_;
};

}  // namespace ostrel_physics
