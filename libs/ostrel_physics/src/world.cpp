#include "ostrel_physics/world.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <span>

#include "ostrel_log/clock.hpp"
#include "ostrel_log/fatal.hpp"
#include "ostrel_log/log.hpp"
#include "shape_math.hpp"

namespace ostrel_physics {

using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length;

namespace {

constexpr const char* kTarget = "ostrel_physics::world";
constexpr float kPi = 3.1415927f;
constexpr float kSphereVolume = 4.1887903f;
// A moving body's tree leaf reaches this many steps ahead along its velocity
// (when that is at most kLeafLeadCap metres), so a falling pile leaves its
// leaves less often. Only the candidate leaf pairs grow; the pairs are still
// cut to the bodies' own boxes. Two steps re-inserted and searched 13 % more
// than four in the grid's broad phase; six, once the searches ran on the
// flat copy, took 7 % less time than four in the grid's and 5 % in the
// rain's, and eight or more lose the lead of the fastest bodies to the cap.
constexpr float kLeafLeadSteps = 6.0f;
constexpr float kLeafLeadCap = 2.0f;
// The changed leaves search a flat copy of the tree when they make at least
// one search for this many tree nodes: the grid's collapse makes one for
// about eleven, while a character walking through a large still level makes
// one for thousands, where copying the whole tree would cost far more.
constexpr std::size_t kTreeNodesPerFlatSearch = 64;
// The queries' cull keeps the shape it took from the tree for this many
// steps, refitting its boxes, before taking it again.
constexpr std::uint32_t kQueryShapeSteps = 8;

bool finite(Vec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
bool finite(Quat q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// q / |q|, or the identity when that length is not usable.
Quat unit_rotation(Quat q) {
  float len = q.length();
  if (!finite(q) || !std::isfinite(len) || len <= 1e-12f) return Quat::identity();
  return q / len;
}

// A moment too small to invert in floats counts as none: an infinite inverse
// would turn the first impulse into a spin that is not a number.
float inverse_moment(float moment) {
  if (!(moment > 0.0f)) return 0.0f;
  const float inverse = 1.0f / moment;
  return std::isfinite(inverse) ? inverse : 0.0f;
}

float at_least_zero(float x) {
  return x >= 0.0f ? x : 0.0f;
}

bool any_nonzero(Vec3 a, Vec3 b) {
  // A NaN compares unequal to 0 and so counts as moving.
  return a.x != 0.0f || a.y != 0.0f || a.z != 0.0f || b.x != 0.0f || b.y != 0.0f || b.z != 0.0f;
}

// What the continuous pass of a body that is not a bullet can stop at: its
// leaf is marked in the tree, so that pass walks to these leaves alone.
bool stops_sweeps(const Body& b) {
  return b.kind != BodyKind::Dynamic && !b.trigger;
}

// Aabb::overlaps without a branch per axis.
[[gnu::always_inline]] inline bool boxes_meet(const Aabb& a, const Aabb& b) {
  return (a.max.x >= b.min.x) & (a.min.x <= b.max.x) & (a.max.y >= b.min.y) & (a.min.y <= b.max.y) &
         (a.max.z >= b.min.z) & (a.min.z <= b.max.z);
}

bool inside(const Aabb& inner, const Vec3& min, const Vec3& max) {
  return !(inner.min.x < min.x || inner.min.y < min.y || inner.min.z < min.z || inner.max.x > max.x ||
           inner.max.y > max.y || inner.max.z > max.z);
}

// The pair filter over a body or the broad phase's copy of it: two bodies
// that are not dynamic pass only when one is a trigger and not both are
// static, joined bodies never pass, and each must be in the other's mask.
template <class Record>
bool pair_passes(const Record& a, const Record& b, std::uint32_t i, std::uint32_t j,
                 const std::vector<BodyPair>& joint_exclusions) {
  if (a.kind != BodyKind::Dynamic && b.kind != BodyKind::Dynamic) {
    if (!(a.trigger || b.trigger)) return false;
    if (a.kind == BodyKind::Static && b.kind == BodyKind::Static) return false;
  }
  if (!joint_exclusions.empty()) {
    BodyPair key{std::min(i, j), std::max(i, j)};
    if (std::binary_search(joint_exclusions.begin(), joint_exclusions.end(), key)) return false;
  }
  return (b.mask & a.layer) != 0 && (a.mask & b.layer) != 0;
}

// visit(other) for the other body of each manifold naming the body, in list
// order (one call per manifold).
template <class Visit>
void for_each_touching(const std::vector<Manifold>& manifolds, std::uint32_t index, Visit&& visit) {
  for (const Manifold& m : manifolds) {
    if (m.a == index) {
      visit(m.b);
    } else if (m.b == index) {
      visit(m.a);
    }
  }
}

// Appends the ascending slots in [from, to) of live planes.
void append_planes(const std::vector<Body>& bodies, std::uint32_t from, std::uint32_t to,
                   std::vector<std::uint32_t>& out) {
  for (std::uint32_t i = from; i < to && i < bodies.size(); ++i) {
    if (bodies[i].alive && bodies[i].shape.kind() == ShapeKind::Plane) out.push_back(i);
  }
}

bool touching(const Manifold& m, float slop) {
  for (std::uint64_t i = 0; i < m.count && i < 4; ++i) {
    if (m.points[i].separation < slop) return true;
  }
  return false;
}

bool pair_less(const Manifold& m, const BodyPair& key) {
  return m.a < key.first || (m.a == key.first && m.b < key.second);
}

void hash_bytes(std::uint64_t& h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
}

void hash_u32(std::uint64_t& h, std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  hash_bytes(h, b, 4);
}

void hash_f32(std::uint64_t& h, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  hash_u32(h, bits);
}

PosedShape posed(const Body& b) {
  return PosedShape{b.shape, b.position, b.rotation};
}

PosedShape posed_at(const Body& b, Vec3 position) {
  return PosedShape{b.shape, position, b.rotation};
}

}  // namespace

HullId PhysicsWorld::add_hull(ConvexHull hull) {
  shapes.hulls.push_back(std::move(hull));
  return HullId{static_cast<std::uint32_t>(shapes.hulls.size() - 1)};
}

TriMeshId PhysicsWorld::add_trimesh(TriMesh mesh) {
  shapes.meshes.push_back(std::move(mesh));
  return TriMeshId{static_cast<std::uint32_t>(shapes.meshes.size() - 1)};
}

HeightfieldId PhysicsWorld::add_heightfield(HeightfieldData heightfield) {
  shapes.heightfields.push_back(std::move(heightfield));
  return HeightfieldId{static_cast<std::uint32_t>(shapes.heightfields.size() - 1)};
}

bool PhysicsWorld::live(BodyHandle h) const {
  return h.index < bodies.size() && bodies[h.index].alive && bodies[h.index].generation == h.generation;
}

const Body* PhysicsWorld::body(BodyHandle h) const {
  return live(h) ? &bodies[h.index] : nullptr;
}

const JointConstraint* PhysicsWorld::joint(JointHandle h) const {
  if (h.index >= joints.size()) return nullptr;
  const JointConstraint& j = joints[h.index];
  return j.alive && j.generation == h.generation ? &j : nullptr;
}

BodyHandle PhysicsWorld::add_body(const BodyDesc& desc) {
  Body b;
  b.shape = desc.shape;
  b.kind = desc.kind;
  // 1. Shapes that name nothing usable in the stores.
  bool missing = false;
  switch (b.shape.kind()) {
    case ShapeKind::Hull: {
      std::uint32_t id = b.shape.as<Shape::Hull>()->id.value;
      missing =
          id >= shapes.hulls.size() || shapes.hulls[id].vertices.empty() || shapes.hulls[id].faces.empty();
      break;
    }
    case ShapeKind::Mesh:
      missing = b.shape.as<Shape::Mesh>()->id.value >= shapes.meshes.size();
      break;
    case ShapeKind::Heightfield:
      missing = b.shape.as<Shape::Heightfield>()->id.value >= shapes.heightfields.size();
      break;
    default:
      break;
  }
  if (missing) {
    ostrel_log::log::warn(kTarget, "{} is not in this physics world; using a small sphere", b.shape);
    b.shape = Shape{Shape::Sphere{0.1f}};
  }
  // 2. Kinds that cannot move.
  ShapeKind sk = b.shape.kind();
  bool fixed_shape = sk == ShapeKind::Plane || sk == ShapeKind::Mesh || sk == ShapeKind::Heightfield;
  if (fixed_shape && b.kind != BodyKind::Static) {
    ostrel_log::log::warn(kTarget, "planes, meshes and heightfields can only be static; made static");
    b.kind = BodyKind::Static;
  }
  // Numbers that are not finite never enter the world.
  Vec3 position = desc.position;
  Vec3 velocity = desc.velocity;
  Vec3 angular_velocity = desc.angular_velocity;
  if (!finite(position) || !finite(velocity) || !finite(angular_velocity)) {
    ostrel_log::log::warn(kTarget, "a body description has numbers that are not finite; made finite");
    if (!finite(position)) position = {};
    if (!finite(velocity)) velocity = {};
    if (!finite(angular_velocity)) angular_velocity = {};
  }
  // 3. Mass properties.
  const ConvexHull* hull = nullptr;
  if (const auto* h = b.shape.as<Shape::Hull>()) hull = &shapes.hulls[h->id.value];
  if (b.kind == BodyKind::Dynamic) {
    float volume = 0.0f;
    if (const auto* s = b.shape.as<Shape::Sphere>()) {
      float r = s->radius;
      volume = kSphereVolume * (r * r * r);
    } else if (const auto* x = b.shape.as<Shape::Box>()) {
      Vec3 e = detail::abs3(x->half_extents);
      volume = 8.0f * e.x * e.y * e.z;
    } else if (const auto* c = b.shape.as<Shape::Capsule>()) {
      float r = c->radius;
      volume = kPi * (r * r) * (2.0f * c->half_height) + kSphereVolume * (r * r * r);
    } else if (hull != nullptr) {
      volume = hull->volume;
    }
    float m = 1.0f;
    if (desc.mass > 0.0f) {
      m = desc.mass;
    } else if (desc.density * volume > 0.0f) {
      m = desc.density * volume;
    }
    Vec3 moments{};
    if (const auto* s = b.shape.as<Shape::Sphere>()) {
      float i = 0.4f * m * (s->radius * s->radius);
      moments = {i, i, i};
    } else if (const auto* x = b.shape.as<Shape::Box>()) {
      Vec3 e = detail::abs3(x->half_extents);
      float k = m / 3.0f;
      moments = {k * (e.y * e.y + e.z * e.z), k * (e.x * e.x + e.z * e.z), k * (e.x * e.x + e.y * e.y)};
    } else if (const auto* c = b.shape.as<Shape::Capsule>()) {
      float r = c->radius;
      float r2 = r * r;
      float hh = 2.0f * c->half_height;
      float vs = kSphereVolume * (r * r * r);
      float vc = kPi * r2 * hh;
      float ms = m;
      float mc = 0.0f;
      // A capsule with no volume keeps its mass on the spheres.
      if (vs + vc > 0.0f) {
        ms = m * vs / (vs + vc);
        mc = m * vc / (vs + vc);
      }
      float iy = 0.4f * ms * r2 + 0.5f * mc * r2;
      float ix =
          ms * (0.4f * r2 + 0.25f * (hh * hh) + 0.375f * hh * r) + mc * (0.25f * r2 + (hh * hh) / 12.0f);
      moments = {ix, iy, ix};
    } else if (hull != nullptr) {
      moments = m * hull->principal_moments;
    }
    b.inv_mass = 1.0f / m;
    b.inv_inertia = {inverse_moment(moments.x), inverse_moment(moments.y), inverse_moment(moments.z)};
  }
  // 4. Principal frame and radii.
  b.inertia_rotation = hull != nullptr ? hull->principal_rotation : Quat::identity();
  if (const auto* s = b.shape.as<Shape::Sphere>()) {
    b.outer_radius = s->radius;
    b.inner_radius = s->radius;
  } else if (const auto* x = b.shape.as<Shape::Box>()) {
    Vec3 e = detail::abs3(x->half_extents);
    b.outer_radius = length(e);
    b.inner_radius = std::min(e.x, std::min(e.y, e.z));
  } else if (const auto* c = b.shape.as<Shape::Capsule>()) {
    b.outer_radius = c->half_height + c->radius;
    b.inner_radius = c->radius;
  } else if (hull != nullptr) {
    b.outer_radius = hull->max_radius;
    float inner = detail::largest_float;
    for (const HullFace& f : hull->faces) inner = std::min(inner, f.offset);
    b.inner_radius = at_least_zero(inner);
  }
  // 5. Pose.
  b.rotation = unit_rotation(desc.rotation);
  b.inertia_frame = (b.rotation * b.inertia_rotation).to_mat3();
  b.position = position;
  // 6. Velocities.
  if (b.kind != BodyKind::Static) {
    b.velocity = velocity;
    b.angular_velocity = angular_velocity;
  }
  // 7. Box.
  b.aabb = b.shape.world_aabb(b.position, b.rotation, shapes);
  // 8. Material, filter and state.
  b.user_data = desc.user_data;
  b.friction = at_least_zero(desc.friction);
  b.restitution = at_least_zero(desc.restitution);
  b.linear_damping = at_least_zero(desc.linear_damping);
  b.angular_damping = at_least_zero(desc.angular_damping);
  b.gravity_scale = desc.gravity_scale;
  if (const auto* s = b.shape.as<Shape::Sphere>()) {
    b.rolling_resistance = desc.rolling_resistance * s->radius;
  } else if (const auto* c = b.shape.as<Shape::Capsule>()) {
    b.rolling_resistance = desc.rolling_resistance * c->radius;
  }
  b.layer = desc.layer;
  b.mask = desc.mask;
  b.trigger = desc.trigger;
  b.can_sleep = desc.can_sleep;
  b.bullet = desc.bullet;
  b.sleep_time = 0.0f;
  b.island = no_island;
  b.start_position = b.position;
  b.alive = true;
  b.awake = b.kind == BodyKind::Dynamic;
  // 9. Slot.
  std::uint32_t slot;
  if (!free_bodies.empty()) {
    slot = free_bodies.back();
    free_bodies.pop_back();
    b.generation = bodies[slot].generation;
    bodies[slot] = std::move(b);
  } else {
    slot = static_cast<std::uint32_t>(bodies.size());
    b.generation = 0;
    bodies.push_back(std::move(b));
  }
  // 10. Tree leaf.
  Body& placed = bodies[slot];
  if (placed.shape.kind() != ShapeKind::Plane) {
    float e = placed.kind == BodyKind::Static ? 0.0f : 0.1f;
    placed.tree_leaf = tree.create_leaf(placed.aabb.grown(e), slot, stops_sweeps(placed));
  } else {
    placed.tree_leaf = no_leaf;
  }
  query_slot_changed(slot);
  return {slot, placed.generation};
}

void PhysicsWorld::wake_touching(std::uint32_t index) {
  for_each_touching(manifolds, index, [&](std::uint32_t other) { wake_at(other); });
}

bool PhysicsWorld::remove_body(BodyHandle h) {
  if (!live(h)) return false;
  std::uint32_t index = h.index;
  wake_touching(index);
  wake_at(index);
  std::erase_if(manifolds, [&](const Manifold& m) { return m.a == index || m.b == index; });
  std::erase_if(trigger_pairs, [&](const BodyPair& p) { return p.first == index || p.second == index; });
  for (std::uint32_t j : joints_of(index, 0, static_cast<std::uint32_t>(joints.size()))) remove_joint_at(j);
  Body& b = bodies[index];
  if (b.tree_leaf != no_leaf) {
    tree.remove(b.tree_leaf);
    tree.free_node(b.tree_leaf);
    b.tree_leaf = no_leaf;
  }
  b.alive = false;
  b.generation += 1;
  free_bodies.push_back(index);
  return true;
}

std::optional<JointHandle> PhysicsWorld::add_joint(const JointDesc& desc) {
  if (!live(desc.body) || !live(desc.other) || desc.body.index == desc.other.index) return std::nullopt;
  // An axis that is not a number means +Y, as a zero one does.
  if (!finite(desc.anchor) || !finite(desc.other_anchor)) return std::nullopt;
  JointConstraint j = JointConstraint::make(desc, desc.body.index, desc.other.index, bodies[desc.body.index],
                                            bodies[desc.other.index]);
  std::uint32_t slot;
  if (!free_joints.empty()) {
    slot = free_joints.back();
    free_joints.pop_back();
    j.generation = joints[slot].generation;
    joints[slot] = j;
  } else {
    slot = static_cast<std::uint32_t>(joints.size());
    joints.push_back(j);
  }
  rebuild_joint_exclusions();
  wake_at(desc.body.index);
  wake_at(desc.other.index);
  return JointHandle{slot, joints[slot].generation};
}

void PhysicsWorld::remove_joint_at(std::uint32_t slot) {
  if (slot >= joints.size() || !joints[slot].alive) return;
  JointConstraint& j = joints[slot];
  j.alive = false;
  j.generation += 1;
  free_joints.push_back(slot);
  rebuild_joint_exclusions();
  wake_at(j.body_a);
  wake_at(j.body_b);
}

void PhysicsWorld::rebuild_joint_exclusions() {
  joint_exclusions.clear();
  exclusions_version_ += 1;
  for (const JointConstraint& j : joints) {
    if (j.alive && !j.desc.collide_connected) {
      joint_exclusions.emplace_back(std::min(j.body_a, j.body_b), std::max(j.body_a, j.body_b));
    }
  }
  std::sort(joint_exclusions.begin(), joint_exclusions.end());
  joint_exclusions.erase(std::unique(joint_exclusions.begin(), joint_exclusions.end()),
                         joint_exclusions.end());
}

void PhysicsWorld::set_transform(BodyHandle h, Vec3 position, Quat rotation) {
  if (!live(h) || !finite(position) || !finite(rotation)) return;
  Body& b = bodies[h.index];
  const Quat unit = unit_rotation(rotation);
  const bool moved = std::memcmp(&b.position, &position, sizeof(Vec3)) != 0 ||
                     std::memcmp(&b.rotation, &unit, sizeof(Quat)) != 0;
  b.position = position;
  b.rotation = unit;
  b.aabb = b.shape.world_aabb(b.position, b.rotation, shapes);
  if (moved) query_slot_changed(h.index);
  wake_at(h.index);
  // Bodies resting on a teleported platform must not hover asleep; a body
  // put back where it stands (a standing character) disturbs nothing.
  if (b.kind != BodyKind::Dynamic && moved) wake_touching(h.index);
}

void PhysicsWorld::set_kinematic_target(BodyHandle h, Vec3 position, Quat rotation, float dt) {
  if (!live(h) || !finite(position) || !finite(rotation) || !std::isfinite(dt) || !(dt > 0.0f)) return;
  Body& b = bodies[h.index];
  if (b.kind != BodyKind::Kinematic) return;
  b.velocity = (position - b.position) / dt;
  Quat t = unit_rotation(rotation);
  Quat r = t * b.rotation.conjugate();
  if (r.w < 0.0f) r = -r;
  Vec3 v = r.xyz();
  float s = length(v);
  if (s <= 1e-9f) {
    b.angular_velocity = {};
  } else {
    b.angular_velocity = v / s * 2.0f * std::atan2(s, r.w) / dt;
  }
}

void PhysicsWorld::wake_at(std::uint32_t index) {
  if (index >= bodies.size()) ostrel_log::fatal("wake_at: body slot {} of {}", index, bodies.size());
  Body& b = bodies[index];
  if (!b.alive || b.kind != BodyKind::Dynamic) return;
  b.sleep_time = 0.0f;
  if (b.awake) return;
  b.awake = true;
  std::uint32_t island = b.island;
  if (island != no_island) {
    std::vector<std::uint32_t>& list = islands[island];
    free_islands.push_back(island);
    for (std::uint32_t k : list) {
      Body& o = bodies[k];
      if (o.alive && o.island == island) {
        o.awake = true;
        o.sleep_time = 0.0f;
        o.island = no_island;
      }
    }
    list.clear();
  }
  b.island = no_island;
}

void PhysicsWorld::apply_impulse(BodyHandle h, Vec3 impulse, Vec3 point) {
  if (!live(h) || !finite(impulse) || !finite(point)) return;
  Body& b = bodies[h.index];
  if (b.kind != BodyKind::Dynamic) return;
  b.inertia_frame = (b.rotation * b.inertia_rotation).to_mat3();
  b.velocity += impulse * b.inv_mass;
  Vec3 r = point - b.position;
  b.angular_velocity += b.inv_inertia_times(cross(r, impulse));
  wake_at(h.index);
}

std::optional<float> PhysicsWorld::body_mass(BodyHandle h) const {
  if (!live(h)) return std::nullopt;
  float inv = bodies[h.index].inv_mass;
  return inv > 0.0f ? 1.0f / inv : 0.0f;
}

bool PhysicsWorld::can_collide(std::uint32_t i, std::uint32_t j) const {
  if (i >= bodies.size() || j >= bodies.size()) {
    ostrel_log::fatal("can_collide: body slots {} and {} of {}", i, j, bodies.size());
  }
  return pair_passes(bodies[i], bodies[j], i, j, joint_exclusions);
}

std::uint64_t PhysicsWorld::state_hash() const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint32_t i = 0; i < bodies.size(); ++i) {
    const Body& b = bodies[i];
    if (!b.alive) continue;
    hash_u32(h, i);
    const float values[13] = {b.position.x,         b.position.y, b.position.z,         b.velocity.x,
                              b.velocity.y,         b.velocity.z, b.angular_velocity.x, b.angular_velocity.y,
                              b.angular_velocity.z, b.rotation.x, b.rotation.y,         b.rotation.z,
                              b.rotation.w};
    for (float f : values) hash_f32(h, f);
  }
  return h;
}

std::vector<std::uint32_t> PhysicsWorld::touching_bodies(std::uint32_t index) const {
  std::vector<std::uint32_t> out;
  for_each_touching(manifolds, index, [&](std::uint32_t other) { out.push_back(other); });
  return out;
}

std::vector<std::uint32_t> PhysicsWorld::plane_bodies(std::uint32_t from, std::uint32_t to) const {
  std::vector<std::uint32_t> out;
  append_planes(bodies, from, to, out);
  return out;
}

std::vector<std::uint32_t> PhysicsWorld::joints_of(std::uint32_t index, std::uint32_t from,
                                                   std::uint32_t to) const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t j = from; j < to && j < joints.size(); ++j) {
    if (joints[j].alive && (joints[j].body_a == index || joints[j].body_b == index)) out.push_back(j);
  }
  return out;
}

// ---- queries ----

// The exact box of a body at its pose, remembered with the pose (and the
// slot's generation) it was computed for: the same numbers as computing it
// afresh, without the rotation work for bodies that have not moved.
const Aabb& PhysicsWorld::exact_box(std::uint32_t i) const {
  if (exact_boxes_.size() < bodies.size()) exact_boxes_.resize(bodies.size());
  const Body& b = bodies[i];
  ExactBox& e = exact_boxes_[i];
  if (!e.valid || e.generation != b.generation || std::memcmp(&e.position, &b.position, sizeof(Vec3)) != 0 ||
      std::memcmp(&e.rotation, &b.rotation, sizeof(Quat)) != 0) {
    e.box = b.shape.world_aabb(b.position, b.rotation, shapes);
    e.position = b.position;
    e.rotation = b.rotation;
    e.generation = b.generation;
    e.valid = true;
  }
  return e.box;
}

namespace {

// Whether the ray meets the box within [0, limit]: the slabs of the three
// axes, a ray parallel to one missing when it starts outside it. Inline: the
// cull runs it on every node a ray passes.
[[gnu::always_inline]] inline bool ray_meets_box(Vec3 origin, Vec3 d, float limit, const Aabb& box) {
  float entry = 0.0f;
  float exit = limit;
  for (int k = 0; k < 3; ++k) {
    const float o = detail::component(origin, k);
    const float dk = detail::component(d, k);
    const float lo = detail::component(box.min, k);
    const float hi = detail::component(box.max, k);
    if (dk == 0.0f) {
      if (o < lo || o > hi) return false;
      continue;
    }
    float t1 = (lo - o) / dk;
    float t2 = (hi - o) / dk;
    entry = std::max(entry, std::min(t1, t2));
    exit = std::min(exit, std::max(t1, t2));
  }
  return !(entry > exit);
}

}  // namespace

// Made again after a step (or when the slot count moved under it); between
// steps the bodies that were teleported or added are only moved to the direct
// list, so a game that casts between its own changes does not pay a rebuild.
void PhysicsWorld::prepare_queries() const {
  static_assert(static_cast<std::uint8_t>(QuerySlot::Culled) == 1,
                "BoxHierarchy::build marks placed slots 1");
  QueryIndex& q = query_index_;
  if (q.made && q.epoch == pose_epoch_ && q.slots.size() == bodies.size()) return;
  const std::size_t n = bodies.size();
  if (exact_boxes_.size() < n) exact_boxes_.resize(n);
  q.slots.resize(n);
  // The boxes in slot order first, so the tree walk reads only the small
  // box records out of order.
  std::uint8_t* slots = q.slots.data();
  for (std::uint32_t i = 0; i < n; ++i) {
    const Body& b = bodies[i];
    QuerySlot s = QuerySlot::Untested;
    if (b.alive) {
      s = QuerySlot::Direct;
      if (b.shape.kind() != ShapeKind::Plane) {
        const Aabb& box = exact_box(i);
        if (finite(box.min) && finite(box.max) && !(box.min.x > box.max.x)) s = QuerySlot::Boxed;
      }
    }
    slots[i] = static_cast<std::uint8_t>(s);
  }
  const ExactBox* boxes = exact_boxes_.data();
  const auto box_of = [&](std::uint32_t i) -> const Aabb* {
    return slots[i] == static_cast<std::uint8_t>(QuerySlot::Boxed) ? &boxes[i].box : nullptr;
  };
  // The broad tree's shape is taken again every few steps, and whenever
  // slots were added; in between the kept one is refitted.
  if (q.shape_slots == n && q.shape_age < kQueryShapeSteps) {
    q.hierarchy.refit(box_of, q.slots);
    q.shape_age += 1;
  } else if (q.hierarchy.build(tree, box_of, q.slots)) {
    q.shape_slots = n;
    q.shape_age = 0;
  } else {
    // A tree that does not hold together leaves every body to the direct list.
    q.shape_slots = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (bodies[i].alive) slots[i] = static_cast<std::uint8_t>(QuerySlot::Direct);
    }
  }
  q.direct.clear();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (slots[i] == static_cast<std::uint8_t>(QuerySlot::Boxed))
      slots[i] = static_cast<std::uint8_t>(QuerySlot::Direct);
    if (slots[i] == static_cast<std::uint8_t>(QuerySlot::Direct)) q.direct.push_back(i);
  }
  q.epoch = pose_epoch_;
  q.made = true;
}

void PhysicsWorld::query_slot_changed(std::uint32_t slot) {
  QueryIndex& q = query_index_;
  if (!q.made || q.epoch != pose_epoch_) return;
  if (slot >= q.slots.size()) {
    // Only a slot appended at the end keeps the rest of the index.
    if (slot != q.slots.size()) {
      q.made = false;
      return;
    }
    q.slots.push_back(static_cast<std::uint8_t>(QuerySlot::Untested));
  }
  if (q.slots[slot] != static_cast<std::uint8_t>(QuerySlot::Direct)) {
    q.slots[slot] = static_cast<std::uint8_t>(QuerySlot::Direct);
    q.direct.push_back(slot);
  }
}

// The slots a query must look at, ascending: the direct list and the culled
// bodies under boxes that pass the test. Every node box holds the exact box
// of each body below it at its present pose, and the callers' tests pass for
// a box whenever they pass for a box inside it, so no body whose own box
// passes is left out; the callers then test each slot as a scan would.
template <class Test>
const std::vector<std::uint32_t>& PhysicsWorld::query_candidates(Test&& test) const {
  QueryIndex& q = query_index_;
  const bool current = q.made && q.epoch == pose_epoch_ && q.slots.size() == bodies.size();
  if (!current && !(q.scanned && q.scanned_epoch == pose_epoch_)) {
    // Making the cull costs about one scan, so the first query after a step
    // scans every slot, and only a second one makes it: a game that casts
    // one ray a step pays what it did without the cull.
    q.scanned = true;
    q.scanned_epoch = pose_epoch_;
    q.candidates.resize(bodies.size());
    std::iota(q.candidates.begin(), q.candidates.end(), 0u);
    return q.candidates;
  }
  prepare_queries();
  q.candidates.assign(q.direct.begin(), q.direct.end());
  const std::uint8_t* slots = q.slots.data();
  q.hierarchy.for_each_leaf(test, q.stack, [&](std::uint32_t body) {
    if (slots[body] == static_cast<std::uint8_t>(QuerySlot::Culled)) q.candidates.push_back(body);
  });
  std::sort(q.candidates.begin(), q.candidates.end());
  return q.candidates;
}

std::optional<RayHit> PhysicsWorld::raycast(Vec3 origin, Vec3 direction, float max_distance,
                                            std::uint32_t mask, std::optional<BodyHandle> exclude) const {
  // A ray that is not made of numbers meets nothing.
  if (!finite(origin) || !finite(direction) || std::isnan(max_distance)) return std::nullopt;
  float len = length(direction);
  Vec3 d = len > 1e-12f ? direction / len : Vec3{};
  if (d.x == 0.0f && d.y == 0.0f && d.z == 0.0f) return std::nullopt;
  float limit = max_distance;
  std::optional<RayHit> best;
  // The slab test only fails more as its limit shrinks and its box does, so a
  // body the scan would skip at its limit is one the cull may drop at the
  // ray's full length.
  const std::vector<std::uint32_t>& candidates =
      query_candidates([&](const Aabb& box) { return ray_meets_box(origin, d, max_distance, box); });
  for (std::uint32_t i : candidates) {
    const Body& b = bodies[i];
    if (!b.alive || b.trigger || (mask & b.layer) == 0) continue;
    if (exclude && exclude->index == i) continue;
    if (b.shape.kind() != ShapeKind::Plane && !ray_meets_box(origin, d, limit, exact_box(i))) continue;
    auto hit = b.shape.raycast(b.position, b.rotation, origin, d, limit, shapes);
    if (!hit) continue;
    if (!best || hit->t < best->distance) {
      best = RayHit{{i, b.generation}, b.user_data, origin + hit->t * d, hit->normal, hit->t};
      limit = hit->t;
    }
  }
  return best;
}

void PhysicsWorld::query_shape(const Shape& shape, Vec3 position, Quat rotation, float margin,
                               std::uint32_t mask, std::optional<BodyHandle> exclude,
                               std::vector<ShapeHit>& out) const {
  out.clear();
  // Nor does a shape at a pose or reach that is not made of numbers.
  if (!finite(position) || !finite(rotation) || !std::isfinite(margin)) return;
  ShapeKind k = shape.kind();
  if (k == ShapeKind::Plane || k == ShapeKind::Mesh || k == ShapeKind::Heightfield) return;
  if (const auto* h = shape.as<Shape::Hull>(); h != nullptr && h->id.value >= shapes.hulls.size()) return;
  Aabb probe = shape.world_aabb(position, rotation, shapes);
  Aabb reach = probe.grown(margin);
  PosedShape a{shape, position, rotation};
  thread_local std::vector<std::uint32_t> scratch;
  const std::vector<std::uint32_t>& candidates =
      query_candidates([&](const Aabb& box) { return reach.overlaps(box); });
  for (std::uint32_t i : candidates) {
    const Body& b = bodies[i];
    if (!b.alive || b.trigger || (mask & b.layer) == 0) continue;
    if (exclude && exclude->index == i) continue;
    if (b.shape.kind() != ShapeKind::Plane) {
      const Aabb box = exact_box(i);
      if (!reach.overlaps(box)) continue;
    }
    collide::collide(a, posed(b), margin, shapes, scratch, [&](std::uint32_t, const ContactSet& set) {
      if (set.count == 0) return;
      std::uint64_t best = 0;
      for (std::uint64_t p = 1; p < set.count && p < 4; ++p) {
        if (set.points[p].separation < set.points[best].separation) best = p;
      }
      if (set.points[best].separation > margin) return;
      out.push_back(ShapeHit{{i, b.generation},
                             b.user_data,
                             -set.normal,
                             set.points[best].point_b,
                             set.points[best].separation});
    });
  }
}

}  // namespace ostrel_physics

// ---- the step ----

namespace ostrel_physics {

namespace {

bool is_active(const Body& b) {
  if (b.kind == BodyKind::Kinematic) return any_nonzero(b.velocity, b.angular_velocity);
  return b.moving() && b.sleep_time == 0.0f;
}

// Sorts pair keys (low << 32 | high, both halves below `slots`) ascending. A
// step's searches hand back tens of thousands in a falling pile: those go by
// radix over the halves packed side by side, at most 11 bits a pass; the
// order is the same as std::sort's, as the keys are plain integers.
void sort_pair_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch,
                    std::size_t slots) {
  if (keys.size() < 256) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  const auto bits = static_cast<unsigned>(std::bit_width(slots));
  const unsigned total = 2 * bits;
  const unsigned passes = (total + 10) / 11;
  const unsigned digit = (total + passes - 1) / passes;
  const std::uint64_t digit_mask = (std::uint64_t{1} << digit) - 1;
  for (std::uint64_t& k : keys) k = ((k >> 32) << bits) | (k & 0xFFFFFFFFu);
  scratch.resize(keys.size());
  std::array<std::uint32_t, 2048> count;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = pass * digit;
    std::fill_n(count.begin(), std::size_t{1} << digit, 0u);
    for (std::uint64_t k : keys) ++count[(k >> shift) & digit_mask];
    std::uint32_t at = 0;
    for (std::size_t d = 0; d < (std::size_t{1} << digit); ++d) {
      const std::uint32_t n = count[d];
      count[d] = at;
      at += n;
    }
    for (std::uint64_t k : keys) scratch[count[(k >> shift) & digit_mask]++] = k;
    std::swap(keys, scratch);
  }
  const std::uint64_t high_mask = (std::uint64_t{1} << bits) - 1;
  for (std::uint64_t& k : keys) k = ((k >> bits) << 32) | (k & high_mask);
}

// An event between the bodies in two slots, with their handles and user data.
PhysicsEvent event_between(const std::vector<Body>& bodies, std::uint32_t a, std::uint32_t b,
                           PhysicsEventKind kind) {
  PhysicsEvent e;
  e.body_a = {a, bodies[a].generation};
  e.body_b = {b, bodies[b].generation};
  e.user_data_a = bodies[a].user_data;
  e.user_data_b = bodies[b].user_data;
  e.kind = kind;
  return e;
}

float ms_between(double from, double to) {
  return static_cast<float>((to - from) * 1000.0);
}

}  // namespace

void PhysicsWorld::step(float dt) {
  ++pose_epoch_;
  double t0 = ostrel_log::clock::now();
  events.clear();
  if (!std::isfinite(dt) || !(dt > 0.0f)) return;
  double t1 = ostrel_log::clock::now();
  broad_phase(dt);
  double t2 = ostrel_log::clock::now();
  narrow_phase(dt);
  double t3 = ostrel_log::clock::now();
  start_rotations_.resize(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    bodies[i].start_position = bodies[i].position;
    start_rotations_[i] = bodies[i].rotation;
  }
  double t4 = ostrel_log::clock::now();
  solve(dt);
  double t5 = ostrel_log::clock::now();
  continuous(dt);
  guard_non_finite();
  double t6 = ostrel_log::clock::now();
  sleep_islands(dt);
  double t7 = ostrel_log::clock::now();
  StepStats s;
  for (const Body& b : bodies) {
    if (!b.alive) continue;
    s.bodies += 1;
    if (b.moving()) s.awake += 1;
  }
  s.pairs = static_cast<std::uint32_t>(pairs.size());
  s.manifolds = static_cast<std::uint32_t>(manifolds.size());
  for (const Manifold& m : manifolds) s.contact_points += static_cast<std::uint32_t>(m.count);
  s.broad_ms = ms_between(t1, t2);
  s.narrow_ms = ms_between(t2, t3);
  s.solve_ms = ms_between(t4, t5);
  s.continuous_ms = ms_between(t5, t6);
  s.sleep_ms = ms_between(t6, t7);
  s.step_ms = ms_between(t0, ostrel_log::clock::now());
  stats = s;
}

void PhysicsWorld::broad_phase(float dt) {
  const float margin = config.speculative_margin;
  broad_.resize(bodies.size());
  const bool filters_changed = broad_exclusions_version_ != exclusions_version_;
  broad_exclusions_version_ = exclusions_version_;
  std::uint32_t active = 0;
  std::uint32_t sleeping = 0;
  for (std::uint32_t i = 0; i < bodies.size(); ++i) {
    Body& b = bodies[i];
    if (!b.alive) {
      broad_[i].valid = false;
      continue;
    }
    b.inertia_frame = (b.rotation * b.inertia_rotation).to_mat3();
    float e = margin;
    if (b.moved_by_step()) {
      e = margin + (length(b.velocity) + length(b.angular_velocity) * b.outer_radius) * dt;
    }
    b.aabb = b.shape.world_aabb(b.position, b.rotation, shapes).grown(e);
    BroadEntry& entry = broad_[i];
    bool same = entry.valid && !filters_changed && entry.generation == b.generation &&
                entry.layer == b.layer && entry.mask == b.mask && entry.kind == b.kind &&
                entry.trigger == b.trigger && std::memcmp(&entry.box, &b.aabb, sizeof(Aabb)) == 0;
    entry = {b.aabb, b.layer, b.mask, b.generation, b.kind, b.trigger, true, !same};
    if (is_active(b)) ++active;
    if (b.kind == BodyKind::Dynamic && !b.awake) ++sleeping;
    if (b.tree_leaf != no_leaf) {
      TreeNode& leaf = tree.nodes[b.tree_leaf];
      const std::int32_t mark = stops_sweeps(b) ? 1 : 0;
      if (leaf.marked != mark && inside(b.aabb, leaf.min, leaf.max)) {
        // A body that changed kind or became a trigger: the same box, marked anew.
        tree.remove(b.tree_leaf);
        tree.nodes[b.tree_leaf].marked = mark;
        tree.insert(b.tree_leaf);
      } else if (!inside(b.aabb, leaf.min, leaf.max)) {
        tree.remove(b.tree_leaf);
        tree.nodes[b.tree_leaf].marked = mark;
        Aabb fat = b.aabb.grown(b.kind == BodyKind::Static ? 0.0f : 0.1f);
        const Vec3 ahead = b.velocity * (kLeafLeadSteps * dt);
        if (b.moved_by_step() && finite(ahead) && length(ahead) <= kLeafLeadCap) {
          fat.min = ostrel_math::min(fat.min, fat.min + ahead);
          fat.max = ostrel_math::max(fat.max, fat.max + ahead);
        }
        tree.nodes[b.tree_leaf].min = fat.min;
        tree.nodes[b.tree_leaf].max = fat.max;
        tree.insert(b.tree_leaf);
      }
    }
  }
  // The pairs of a step are every pair (i < j) of bodies that are not planes
  // whose boxes overlap and that pass can_collide (both static never pass),
  // plus the plane pairs. A body's box lies inside its leaf, so the pairs
  // are among the pairs of overlapping leaves, which are kept from step to
  // step: only leaves that were moved or made search the tree again.
  const bool searched = refresh_leaf_pairs();
  // Every leaf pair is written in place and only a passing one is kept, up
  // to the most there can be, then the list is cut: in a falling pile about
  // half the leaf pairs pass, in no order a branch could guess.
  pairs.resize(leaf_pairs_.size() + (searched ? pair_keys_.size() : 0));
  BodyPair* const out = pairs.data();
  std::size_t passed = 0;
  const bool plain_filter = joint_exclusions.empty();
  // A pair whose two records are those of the step before passes as it did.
  // Always inlined: tens of thousands of calls a step in a pile.
  auto test = [&] [[gnu::always_inline]] (LeafPair & lp) -> void {
    const auto i = static_cast<std::uint32_t>(lp.key >> 32);
    const auto j = static_cast<std::uint32_t>(lp.key);
    if (lp.fresh || broad_[i].changed || broad_[j].changed) {
      // Without joint exclusions the filter is a few compares, taken
      // alongside the box test so the pair costs no guess; with them it is
      // a search, taken only for boxes that meet.
      const bool meet = boxes_meet(broad_[i].box, broad_[j].box);
      lp.passes = plain_filter ? meet & broad_can_collide(i, j) : meet && broad_can_collide(i, j);
      lp.fresh = false;
    }
    out[passed] = {i, j};
    passed += lp.passes ? 1 : 0;
  };
  if (!searched) {
    for (LeafPair& lp : leaf_pairs_) test(lp);
  } else {
    // One pass: the kept pairs (neither leaf searched) and the sorted new
    // ones merge into the next list and are tested as they land.
    leaf_pairs_scratch_.clear();
    std::size_t k = 0;
    auto take = [&] [[gnu::always_inline]] (const LeafPair& lp) {
      leaf_pairs_scratch_.push_back(lp);
      test(leaf_pairs_scratch_.back());
    };
    for (const LeafPair& lp : leaf_pairs_) {
      if (leaves_[lp.key >> 32].requery || leaves_[lp.key & 0xFFFFFFFFu].requery) continue;
      while (k < pair_keys_.size() && pair_keys_[k] < lp.key) take({pair_keys_[k++]});
      take(lp);
    }
    while (k < pair_keys_.size()) take({pair_keys_[k++]});
    std::swap(leaf_pairs_, leaf_pairs_scratch_);
  }
  pairs.resize(passed);
  plane_scratch.clear();
  pair_keys_.clear();
  append_planes(bodies, 0, static_cast<std::uint32_t>(bodies.size()), plane_scratch);
  for (std::uint32_t p : plane_scratch) {
    const Body& plane = bodies[p];
    Vec3 n = plane.rotation.rotate(Vec3{0.0f, 1.0f, 0.0f});
    for (std::uint32_t j = 0; j < bodies.size(); ++j) {
      const Body& b = bodies[j];
      if (j == p || !b.alive) continue;
      ShapeKind k = b.shape.kind();
      if (k == ShapeKind::Plane || k == ShapeKind::Mesh || k == ShapeKind::Heightfield) continue;
      Vec3 c = (b.aabb.min + b.aabb.max) / 2.0f;
      Vec3 h = (b.aabb.max - b.aabb.min) / 2.0f;
      float reach =
          dot(c - plane.position, n) - (std::fabs(n.x) * h.x + std::fabs(n.y) * h.y + std::fabs(n.z) * h.z);
      // The filter after the cheaper test: most bodies are above every plane.
      if (reach <= 0.0f && can_collide(p, j)) {
        pair_keys_.push_back((static_cast<std::uint64_t>(std::min(p, j)) << 32) | std::max(p, j));
      }
    }
  }
  std::sort(pair_keys_.begin(), pair_keys_.end());
  // Merge the two sorted runs back to front into pairs, dropping repeats.
  {
    std::size_t own = pairs.size();
    std::size_t rest = pair_keys_.size();
    pairs.resize(own + rest);
    std::size_t out = own + rest;
    std::size_t i = own;
    std::size_t k = rest;
    while (k > 0) {
      BodyPair extra{static_cast<std::uint32_t>(pair_keys_[k - 1] >> 32),
                     static_cast<std::uint32_t>(pair_keys_[k - 1])};
      if (i > 0 && pairs[i - 1] > extra) {
        pairs[--out] = pairs[--i];
      } else {
        pairs[--out] = extra;
        --k;
      }
    }
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  }
  // Only an active body wakes another, and a woken body is active: with none
  // to start with, nothing wakes. Only a sleeping body can be woken: with
  // none asleep, nothing either.
  if (active == 0 || sleeping == 0) return;
  for (const BodyPair& pr : pairs) {
    const Body& a = bodies[pr.first];
    const Body& b = bodies[pr.second];
    if (a.trigger || b.trigger) continue;
    if (is_active(a) && b.kind == BodyKind::Dynamic && !b.awake) {
      wake_at(pr.second);
    } else if (is_active(b) && a.kind == BodyKind::Dynamic && !a.awake) {
      wake_at(pr.first);
    }
  }
}

bool PhysicsWorld::refresh_leaf_pairs() {
  leaves_.resize(bodies.size());
  bool any = false;
  std::size_t searches = 0;
  for (std::uint32_t i = 0; i < bodies.size(); ++i) {
    const Body& b = bodies[i];
    LeafRecord& r = leaves_[i];
    const std::uint32_t leaf = b.alive ? b.tree_leaf : no_leaf;
    bool same = leaf == r.leaf;
    if (same && leaf != no_leaf) {
      const TreeNode& node = tree.nodes[leaf];
      same = r.generation == b.generation && std::memcmp(&r.min, &node.min, sizeof(Vec3)) == 0 &&
             std::memcmp(&r.max, &node.max, sizeof(Vec3)) == 0;
    }
    r.requery = !same;
    if (same) continue;
    any = true;
    if (leaf != no_leaf) ++searches;
    r.leaf = leaf;
    r.generation = b.generation;
    if (leaf != no_leaf) {
      r.min = tree.nodes[leaf].min;
      r.max = tree.nodes[leaf].max;
    }
  }
  if (!any) return false;
  // A pair of two searching leaves is found by the lower slot's search.
  pair_keys_.clear();
  // Making the flat copy costs about a walk over the whole tree and saves
  // about a quarter of each search: a few searches take the tree itself.
  const bool flat = searches * kTreeNodesPerFlatSearch >= tree.nodes.size();
  if (flat) leaf_search_.build(tree, tree_stack);
  for (std::uint32_t m = 0; m < leaves_.size(); ++m) {
    const LeafRecord& r = leaves_[m];
    if (!r.requery || r.leaf == no_leaf) continue;
    auto found = [&](std::uint32_t l) {
      if (l == m || (leaves_[l].requery && l < m)) return;
      pair_keys_.push_back((static_cast<std::uint64_t>(std::min(l, m)) << 32) | std::max(l, m));
    };
    if (flat) {
      leaf_search_.for_each_overlap(Aabb{r.min, r.max}, found);
    } else {
      tree.for_each_overlap(Aabb{r.min, r.max}, tree_stack, found);
    }
  }
  sort_pair_keys(pair_keys_, pair_keys_scratch_, leaves_.size());
  return true;
}

bool PhysicsWorld::broad_can_collide(std::uint32_t i, std::uint32_t j) const {
  return pair_passes(broad_[i], broad_[j], i, j, joint_exclusions);
}

// Whether the narrow phase would hand back the manifolds as they are and
// raise nothing: no live body moves, no pair has a trigger, no trigger
// overlap is left over to end, and every manifold's pair is still a pair
// (the runs of the kept pairs are then the whole list, in order).
bool PhysicsWorld::narrow_phase_is_still() const {
  if (!trigger_pairs.empty()) return false;
  // The pairs name live bodies only: with none moving and no triggers,
  // no pair needs its bodies read.
  bool triggers = false;
  for (const Body& b : bodies) {
    if (!b.alive) continue;
    if (b.moved_by_step()) return false;
    triggers = triggers || b.trigger;
  }
  std::size_t cursor = 0;
  for (const BodyPair& pr : pairs) {
    if (triggers && (bodies[pr.first].trigger || bodies[pr.second].trigger)) return false;
    // Manifolds of keys below this pair belong to no pair.
    if (cursor < manifolds.size() && pair_less(manifolds[cursor], pr)) return false;
    while (cursor < manifolds.size() && manifolds[cursor].a == pr.first && manifolds[cursor].b == pr.second) {
      ++cursor;
    }
  }
  return cursor == manifolds.size();
}

void PhysicsWorld::narrow_phase(float dt) {
  // A world that sleeps keeps its manifolds: skip copying them and walking
  // them twice for events that cannot come.
  if (narrow_phase_is_still()) return;
  std::vector<Manifold>& fresh = spare_manifolds;
  std::vector<BodyPair>& fresh_triggers = spare_trigger_pairs;
  fresh.clear();
  fresh_triggers.clear();
  const float slop = config.linear_slop;
  // What the pairs read of each body, gathered once a step: the pairs reach
  // a body's record in no order (eleven times a body in a collapsing pile),
  // and the records are far larger than these parts. The speed terms of the
  // pair margin are taken here once, not once a pair; the library's length,
  // inlined.
  auto speed = [](Vec3 v) { return std::sqrt(ostrel_math::length_squared(v)); };
  narrow_bodies_.resize(bodies.size());
  for (std::size_t k = 0; k < bodies.size(); ++k) {
    const Body& b = bodies[k];
    if (!b.alive) continue;
    NarrowBody& r = narrow_bodies_[k];
    r.pose = posed(b);
    r.friction = b.friction;
    r.restitution = b.restitution;
    r.rolling_resistance = b.rolling_resistance;
    r.linear_speed = speed(b.velocity);
    r.angular_speed = speed(b.angular_velocity) * b.outer_radius;
    r.moved = b.moved_by_step();
    r.trigger = b.trigger;
  }
  auto material = [](const NarrowBody& r) {
    return ManifoldBody{r.pose.position, r.pose.rotation, r.friction, r.restitution, r.rolling_resistance};
  };
  // Touch events come in key order over the last step's manifolds and the
  // new ones. Both lists ascend by (a, b) as the pairs do, so each key's
  // event is raised as its pair is done, while its manifolds are at hand:
  // first those of the last step's keys that no pair holds any more.
  auto touch_event = [&](std::uint32_t ia, std::uint32_t ib, const Manifold* first_touching) {
    PhysicsEvent e = event_between(
        bodies, ia, ib,
        first_touching != nullptr ? PhysicsEventKind::TouchBegan : PhysicsEventKind::TouchEnded);
    if (first_touching != nullptr) {
      e.point = (first_touching->points[0].point_a + first_touching->points[0].point_b) / 2.0f;
      e.normal = first_touching->normal;
    }
    events.push_back(e);
  };
  std::size_t cursor = 0;
  auto end_runs_before = [&](const BodyPair& key, bool to_the_end) {
    while (cursor < manifolds.size() && (to_the_end || pair_less(manifolds[cursor], key))) {
      const std::uint32_t ia = manifolds[cursor].a;
      const std::uint32_t ib = manifolds[cursor].b;
      bool was = false;
      for (; cursor < manifolds.size() && manifolds[cursor].a == ia && manifolds[cursor].b == ib; ++cursor) {
        was = was || touching(manifolds[cursor], slop);
      }
      if (was) touch_event(ia, ib, nullptr);
    }
  };
  for (const BodyPair& pr : pairs) {
    const std::uint32_t ia = pr.first;
    const std::uint32_t ib = pr.second;
    const NarrowBody& a = narrow_bodies_[ia];
    const NarrowBody& b = narrow_bodies_[ib];
    if (!a.trigger && !b.trigger) {
      end_runs_before(pr, false);
      auto lo = manifolds.begin() + static_cast<std::ptrdiff_t>(cursor);
      auto hi = lo;
      while (hi != manifolds.end() && hi->a == ia && hi->b == ib) ++hi;
      cursor = static_cast<std::size_t>(hi - manifolds.begin());
      std::span<const Manifold> previous(manifolds.data() + (lo - manifolds.begin()),
                                         static_cast<std::size_t>(hi - lo));
      if (a.moved || b.moved) {
        const std::size_t made = fresh.size();
        float m = (a.linear_speed + a.angular_speed + b.linear_speed + b.angular_speed) * dt +
                  config.speculative_margin;
        collide::collide(
            a.pose, b.pose, m, shapes, collide_scratch, [&](std::uint32_t feature, const ContactSet& set) {
              collide::make_manifold(ia, ib, material(a), material(b), previous, feature, set, fresh);
            });
        bool was = false;
        for (const Manifold& old : previous) was = was || touching(old, slop);
        const Manifold* first_touching = nullptr;
        for (std::size_t k = made; k < fresh.size() && first_touching == nullptr; ++k) {
          if (touching(fresh[k], slop)) first_touching = &fresh[k];
        }
        if (was != (first_touching != nullptr)) touch_event(ia, ib, first_touching);
      } else {
        // The same manifolds: no touch begins or ends.
        fresh.insert(fresh.end(), lo, hi);
      }
    } else {
      bool overlapping = false;
      collide::collide(a.pose, b.pose, 0.0f, shapes, collide_scratch,
                       [&](std::uint32_t, const ContactSet& set) {
                         for (std::uint64_t k = 0; k < set.count && k < 4; ++k) {
                           if (set.points[k].separation < 0.0f) overlapping = true;
                         }
                       });
      if (overlapping) fresh_triggers.emplace_back(a.trigger ? BodyPair{ia, ib} : BodyPair{ib, ia});
    }
  }
  end_runs_before({}, true);
  std::sort(fresh_triggers.begin(), fresh_triggers.end());
  fresh_triggers.erase(std::unique(fresh_triggers.begin(), fresh_triggers.end()), fresh_triggers.end());
  for (const BodyPair& p : trigger_pairs) {
    if (std::binary_search(fresh_triggers.begin(), fresh_triggers.end(), p)) continue;
    if (!bodies[p.first].alive || !bodies[p.second].alive) continue;
    events.push_back(event_between(bodies, p.first, p.second, PhysicsEventKind::TriggerLeft));
  }
  for (const BodyPair& p : fresh_triggers) {
    if (std::binary_search(trigger_pairs.begin(), trigger_pairs.end(), p)) continue;
    events.push_back(event_between(bodies, p.first, p.second, PhysicsEventKind::TriggerEntered));
  }
  std::swap(manifolds, spare_manifolds);
  std::swap(trigger_pairs, spare_trigger_pairs);
}

void PhysicsWorld::solve(float dt) {
  const std::uint32_t substeps = std::max<std::uint32_t>(1, config.substeps);
  const float h = dt / static_cast<float>(substeps);
  float cap = 0.25f / h;
  float f = std::isnan(cap) ? config.contact_hertz : std::min(config.contact_hertz, cap);
  Softness contact_softness = Softness::make(f, config.contact_damping_ratio, h);
  Softness static_softness = Softness::make(2.0f * f, config.contact_damping_ratio, h);
  Softness joint_softness = Softness::make(2.0f * f, 2.0f, h);
  solver::prepare_lanes(bodies, manifolds, contact_constraints, contact_softness, static_softness);
  joint::schedule(bodies, joints, joint_lanes);
  const float inv_h = 1.0f / h;
  const float max_angular = 0.7853982f / h;
  const Vec3 gravity = config.gravity;
  for (std::uint32_t s = 0; s < substeps; ++s) {
    for (Body& b : bodies) {
      if (!b.alive || !b.moving()) continue;
      b.velocity = (b.velocity + h * (b.inv_mass * b.force + b.gravity_scale * gravity)) /
                   (1.0f + h * b.linear_damping);
      b.angular_velocity =
          (b.angular_velocity + h * b.inv_inertia_times(b.torque)) / (1.0f + h * b.angular_damping);
      float speed = length(b.velocity);
      if (speed > config.max_linear_speed) b.velocity = b.velocity * (config.max_linear_speed / speed);
      float spin = length(b.angular_velocity);
      if (spin > max_angular) b.angular_velocity = b.angular_velocity * (max_angular / spin);
    }
    joint::warm_start(bodies, joints, joint_lanes);
    solver::warm_start(bodies, contact_constraints);
    if (joints.empty()) {
      solver::solve_substep(bodies, contact_constraints, h, inv_h, config);
      continue;
    }
    joint::solve(bodies, joints, joint_lanes, h, true, joint_softness);
    solver::solve_contacts(bodies, contact_constraints, inv_h, true, config);
    solver::integrate_poses(bodies, h);
    joint::prepare(bodies, joint_lanes);
    joint::solve(bodies, joints, joint_lanes, h, false, joint_softness);
    solver::solve_contacts(bodies, contact_constraints, inv_h, false, config);
  }
  joint::store(joint_lanes, joints);
  for (JointConstraint& j : joints) {
    if (!j.alive) continue;
    j.last_force =
        (std::fabs(j.axial_impulse + j.lower_impulse - j.upper_impulse) + length(j.linear_impulse)) / h;
  }
  for (std::uint32_t k = 0; k < joints.size(); ++k) {
    JointConstraint& j = joints[k];
    if (!j.alive || !(j.desc.break_force > 0.0f) || !(j.desc.break_force < j.last_force)) continue;
    PhysicsEvent e = event_between(bodies, j.body_a, j.body_b, PhysicsEventKind::JointBroke);
    e.point = j.view(bodies).anchor;
    events.push_back(e);
    remove_joint_at(k);
  }
  solver::apply_restitution(bodies, contact_constraints, config.restitution_threshold);
  solver::store_impulses(contact_constraints, manifolds);
  for (Body& b : bodies) {
    b.force = {};
    b.torque = {};
  }
}

void PhysicsWorld::continuous(float) {
  plane_scratch.clear();
  append_planes(bodies, 0, static_cast<std::uint32_t>(bodies.size()), plane_scratch);
  for (std::uint32_t i = 0; i < bodies.size(); ++i) {
    Body& b = bodies[i];
    if (!b.alive || !b.moving() || b.trigger) continue;
    Vec3 d = b.position - b.start_position;
    float len = length(d);
    if (len < 1e-6f) continue;
    if (!(b.bullet || len > b.inner_radius * 0.5f)) continue;
    Aabb from = b.shape.world_aabb(b.start_position, b.rotation, shapes);
    Aabb to = b.shape.world_aabb(b.position, b.rotation, shapes);
    Aabb swept{ostrel_math::min(from.min, to.min), ostrel_math::max(from.max, to.max)};
    candidate_scratch.clear();
    if (b.bullet) {
      tree.query(swept, tree_stack, candidate_scratch);
    } else {
      // Only what stops_sweeps names passes the tests below: the same
      // candidates in the same order, without the walk to every neighbour.
      tree.for_each_marked_overlap(swept, tree_stack,
                                   [&](std::uint32_t j) { candidate_scratch.push_back(j); });
    }
    candidate_scratch.insert(candidate_scratch.end(), plane_scratch.begin(), plane_scratch.end());
    Vec3 u = d / len;
    float t_min = 1.0f;
    const PosedShape moving = posed_at(b, b.start_position);
    for (std::uint32_t j : candidate_scratch) {
      const Body& o = bodies[j];
      if (j == i || o.trigger || !can_collide(i, j)) continue;
      if (o.kind == BodyKind::Dynamic && !b.bullet) continue;
      auto crossing = o.shape.raycast(o.position, o.rotation, b.start_position, u, len, shapes);
      if (!crossing) continue;
      auto t = collide::time_of_impact(moving, d, posed(o), shapes, config.linear_slop, collide_scratch);
      if (t && !std::isnan(*t)) t_min = std::min(t_min, *t);
      // The centre's own path enters the obstacle. Where the shapes already
      // touched at the start there is no time of impact, and a fast turn can
      // bring in a part the contacts did not hold: the centre is kept in
      // front, where the next step's contacts push it out frontward.
      const float facing = -dot(u, crossing->normal);
      if (crossing->t > 0.0f && facing > 0.0f) {
        const float back = std::min(crossing->t, 0.5f * b.inner_radius / facing);
        t_min = std::min(t_min, (crossing->t - back) / len);
      }
    }
    if (t_min < 1.0f) b.position = b.start_position + d * t_min;
  }
}

void PhysicsWorld::guard_non_finite() {
  for (std::uint32_t i = 0; i < bodies.size(); ++i) {
    Body& b = bodies[i];
    if (!b.alive || b.kind == BodyKind::Static) continue;
    if (finite(b.position) && finite(b.velocity) && finite(b.angular_velocity) && finite(b.rotation))
      continue;
    // Once per body: a body that keeps going out of range would otherwise
    // fill the log at the step rate.
    if (!b.reset_reported) {
      ostrel_log::log::warn(kTarget, "body {} went out of range; put back at its start at rest", i);
      b.reset_reported = true;
    }
    b.position = b.start_position;
    b.rotation =
        i < start_rotations_.size() && finite(start_rotations_[i]) ? start_rotations_[i] : Quat::identity();
    b.velocity = {};
    b.angular_velocity = {};
  }
}

namespace {

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

void unite(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
  std::uint32_t ra = find_root(parent, a);
  std::uint32_t rb = find_root(parent, b);
  if (ra == rb) return;
  if (ra < rb) {
    parent[rb] = ra;
  } else {
    parent[ra] = rb;
  }
}

}  // namespace

void PhysicsWorld::sleep_islands(float dt) {
  const std::size_t n = bodies.size();
  // An island sleeps when its least rested body has rested long enough: with
  // no body that long at rest, none does, and only the kinematic contacts'
  // resets below are left to do.
  bool any_rested = false;
  for (Body& b : bodies) {
    if (!b.alive || !b.moving()) continue;
    if (length(b.velocity) + length(b.angular_velocity) * b.outer_radius <= config.sleep_threshold &&
        b.can_sleep) {
      b.sleep_time += dt;
    } else {
      b.sleep_time = 0.0f;
    }
    any_rested = any_rested || !(b.sleep_time < config.time_to_sleep);
  }
  island_parent.resize(n);
  if (any_rested) {
    for (std::uint32_t k = 0; k < n; ++k) island_parent[k] = k;
  }
  // Whether connect could do anything for the pair: the bodies are tested
  // first, so contacts between sleeping or static bodies cost no point scan.
  auto may_connect = [&](std::uint32_t ia, std::uint32_t ib) {
    const Body& a = bodies[ia];
    const Body& b = bodies[ib];
    if (a.kind == BodyKind::Dynamic && b.kind == BodyKind::Dynamic) return any_rested && a.awake && b.awake;
    if (a.kind == BodyKind::Dynamic && b.kind == BodyKind::Kinematic) return a.awake;
    if (b.kind == BodyKind::Dynamic && a.kind == BodyKind::Kinematic) return b.awake;
    return false;
  };
  auto connect = [&](std::uint32_t ia, std::uint32_t ib) {
    Body& a = bodies[ia];
    Body& b = bodies[ib];
    if (a.kind == BodyKind::Dynamic && b.kind == BodyKind::Dynamic) {
      if (a.awake && b.awake && any_rested) unite(island_parent, ia, ib);
    } else if (a.kind == BodyKind::Dynamic && b.kind == BodyKind::Kinematic) {
      if (a.awake && any_nonzero(b.velocity, b.angular_velocity)) a.sleep_time = 0.0f;
    } else if (b.kind == BodyKind::Dynamic && a.kind == BodyKind::Kinematic) {
      if (b.awake && any_nonzero(a.velocity, a.angular_velocity)) b.sleep_time = 0.0f;
    }
  };
  for (const Manifold& m : manifolds) {
    if (may_connect(m.a, m.b) && touching(m, config.linear_slop)) connect(m.a, m.b);
  }
  for (const JointConstraint& j : joints) {
    if (j.alive) connect(j.body_a, j.body_b);
  }
  if (!any_rested) return;
  island_min_sleep.assign(n, detail::largest_float);
  for (std::uint32_t k = 0; k < n; ++k) {
    const Body& b = bodies[k];
    if (!b.alive || !b.moving()) continue;
    std::uint32_t r = find_root(island_parent, k);
    island_min_sleep[r] = std::min(island_min_sleep[r], b.sleep_time);
  }
  island_of_root_.assign(n, no_island);
  for (std::uint32_t k = 0; k < n; ++k) {
    Body& b = bodies[k];
    if (!b.alive || !b.moving()) continue;
    std::uint32_t r = find_root(island_parent, k);
    if (!(island_min_sleep[r] >= config.time_to_sleep)) continue;
    std::uint32_t slot = island_of_root_[r];
    if (slot == no_island) {
      if (!free_islands.empty()) {
        slot = free_islands.back();
        free_islands.pop_back();
        islands[slot].clear();
      } else {
        slot = static_cast<std::uint32_t>(islands.size());
        islands.emplace_back();
      }
      island_of_root_[r] = slot;
    }
    islands[slot].push_back(k);
    b.awake = false;
    b.island = slot;
    b.velocity = {};
    b.angular_velocity = {};
  }
}

}  // namespace ostrel_physics
