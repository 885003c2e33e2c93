// Joints: made once both bodies exist, in world terms at that moment, and
// dropped when their Joint, JointState or world joint is gone.

#include "angles.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/physics.hpp"

namespace ostrel_scene::physics {

using ostrel_ecs::Entity;
using ostrel_math::transform::Transform;
using ostrel_physics::BodyHandle;
using ostrel_physics::JointKind;

namespace {

constexpr std::string_view kTarget = "ostrel_scene::physics";

// Scales, then rotates, then moves; another order gives another point. With scale 2, a quarter
// turn about z and position (5, 0, 0), the point (1, 0, 0) becomes (2, 0, 0), then (0, 2, 0), then
// (5, 2, 0).
Vec3 apply_point(const Transform& t, Vec3 p) {
  return t.position + t.rotation.rotate(t.scale * p);
}

}  // namespace

// Supplies the static body that stands for the world when a joint names no other entity. It is
// made on first need, remembered in world.anchor and reused while that handle still resolves; if
// the body has gone, a new one is made.
BodyHandle ScenePhysics::anchor_body() {
  if (world.anchor) {
    const ostrel_physics::Body* b = world.body(*world.anchor);
    if (b) return *world.anchor;
  }
  ostrel_physics::BodyDesc desc;
  desc.shape = ostrel_physics::Shape{ostrel_physics::Shape::Sphere{0.01f}};
  desc.mass = 0.0f;
  desc.density = 1000.0f;
  desc.friction = 0.6f;
  desc.restitution = 0.0f;
  desc.linear_damping = 0.0f;
  desc.angular_damping = 0.05f;
  desc.gravity_scale = 1.0f;
  desc.rolling_resistance = 0.0f;
  desc.layer = 0;
  desc.mask = 0;
  desc.trigger = false;
  desc.can_sleep = true;
  desc.bullet = false;
  desc.kind = ostrel_physics::BodyKind::Static;
  desc.user_data = kAnchorUserData;
  BodyHandle handle = world.add_body(desc);
  world.anchor = handle;
  return handle;
}

// Returns without leaving a JointState while the Joint or either PhysicsBody is missing, so the
// entity stays unmarked and a later call can succeed. Once both bodies are found, a JointState is
// written whatever the outcome.
void ScenePhysics::bind_joint(ostrel_ecs::World& w, Entity j) {
  Joint joint;
  if (auto found = w.get<Joint>(j)) {
    joint = *found;
  } else {
    return;
  }
  // A joint that names no body acts on the entity it sits on.
  Entity b = joint.body.is_none() ? j : joint.body;
  BodyHandle body;
  if (auto pb = w.get<PhysicsBody>(b)) {
    body = pb->body;
  } else {
    return;
  }
  BodyHandle other;
  if (joint.other.is_none()) {
    other = anchor_body();
  } else if (auto pb = w.get<PhysicsBody>(joint.other)) {
    other = pb->body;
  } else {
    return;
  }
  JointKind kind = JointKind::Ball;
  if (joint.kind == "ball") {
    kind = JointKind::Ball;
  } else if (joint.kind == "hinge") {
    kind = JointKind::Hinge;
  } else if (joint.kind == "fixed") {
    kind = JointKind::Fixed;
  } else if (joint.kind == "distance") {
    kind = JointKind::Distance;
  } else {
    ostrel_log::log::warn(kTarget, "Joint kind '{}' is not ball, hinge, fixed or distance; using ball",
                          joint.kind);
  }
  Transform wb = world_transform(w, b);
  ostrel_physics::JointDesc desc;
  desc.body = body;
  desc.other = other;
  desc.user_data = j.to_bits();
  desc.anchor = apply_point(wb, joint.anchor);
  // A distance joint needs two separate points; the other kinds hold both bodies at one shared
  // point, so their other_anchor setting is not used. With no other entity, other_anchor is
  // already a world position and is taken as it is.
  if (kind == JointKind::Distance) {
    desc.other_anchor = joint.other.is_none()
                            ? joint.other_anchor
                            : apply_point(world_transform(w, joint.other), joint.other_anchor);
  } else {
    desc.other_anchor = desc.anchor;
  }
  // A direction is only rotated; applying scale or position would bend it.
  desc.axis = wb.rotation.rotate(joint.axis);
  desc.limited = joint.limited;
  // Limits are lengths for a distance joint and degrees for the rest, so 90 becomes about 1.571
  // for a hinge but stays 90 for a distance.
  float unit = kind == JointKind::Distance ? 1.0f : kRadiansPerDegree;
  desc.lower = joint.lower * unit;
  desc.upper = joint.upper * unit;
  desc.motor_speed = joint.motor_speed * kRadiansPerDegree;
  desc.max_motor_torque = joint.max_motor_torque;
  desc.length = joint.length;
  desc.spring_hertz = joint.spring_hertz;
  desc.damping_ratio = joint.damping_ratio;
  desc.break_force = joint.break_force;
  desc.collide_connected = joint.collide_connected;
  desc.kind = kind;
  auto made = world.add_joint(desc);
  if (made) {
    joints.push_back(TrackedJoint{*made, j});
  } else {
    // Not tried again while the JointState stays, so this is said once.
    ostrel_log::log::warn(kTarget, "joint on {}: the bodies cannot be jointed", j);
  }
  // A refused joint gets the none handle and is not in the joints list, so drop_stale_joints does
  // not visit it.
  w.insert(j, JointState{made.value_or(ostrel_physics::JointHandle::none())});
}

// Filters the list in place: kept is the next slot to write and never passes i, so entries not yet
// read are not overwritten and their order stays.
void ScenePhysics::drop_stale_joints(ostrel_ecs::World& w) {
  auto live = [&](ostrel_physics::JointHandle h) { return world.joint(h) != nullptr; };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    TrackedJoint entry = joints[i];
    Entity j = entry.entity;
    bool alive = w.is_alive(j);
    // Left empty when there is no JointState, which keeps that case apart from a state naming a
    // different joint.
    std::optional<ostrel_physics::JointHandle> state;
    if (auto s = w.get<JointState>(j)) state = s->joint;
    if (alive && w.has<Joint>(j) && state && *state == entry.joint) {
      // A broken joint, or one that went with its body, is dropped and not
      // made again while the JointState stays.
      if (live(entry.joint)) joints[kept++] = entry;
      continue;
    }
    // Removal takes a bare index, so the full handle is checked first to make sure it still names
    // this joint.
    if (live(entry.joint)) world.remove_joint_at(entry.joint.index);
    // A JointState naming a newer binding (made or refused) stays: only the
    // old joint goes.
    bool newer = state && *state != entry.joint;
    if (alive && !newer) w.remove<JointState>(j);
  }
  joints.resize(kept);
}

}  // namespace ostrel_scene::physics
