// The bridge between the scene's physics components and the physics world:
// binding, removal, pose sync, stepping, write-back and events.

#include "ostrel_scene/physics.hpp"

#include <cmath>

#include "angles.hpp"
#include "ostrel_log/clock.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/transforms.hpp"

namespace ostrel_scene::physics {

using components::Parent;
using ostrel_ecs::Entity;
using ostrel_math::Quat;
using ostrel_math::transform::Transform;
using ostrel_physics::BodyHandle;
using ostrel_physics::BodyKind;

namespace {

constexpr std::string_view kTarget = "ostrel_scene::physics";

// Reverses the to_bits() stored as user_data when a body or a character is created.
Entity entity_of(std::uint64_t user_data) {
  return Entity::from_bits(user_data);
}

// Places child c in the space of parent p: scale, then rotate, then translate. With a parent at x
// = 10 and scale 2, a child at x = 1 lands at 12.
Transform combine(const Transform& p, const Transform& c) {
  Transform out;
  out.scale = p.scale * c.scale;
  out.rotation = p.rotation * c.rotation;
  out.position = p.position + p.rotation.rotate(p.scale * c.position);
  return out;
}

// Takes the entity out of its Parent tree, remembering where it was, so
// that despawning the tree (a scene reload) still takes it along.
void unparent(ostrel_ecs::World& w, Entity e) {
  std::optional<Parent> parent = w.remove<Parent>(e);
  if (parent && !parent->entity.is_none()) w.insert(e, transforms::Unparented{parent->entity});
}

Vec3 abs3(Vec3 v) {
  return {std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)};
}

}  // namespace

// Applies the parents from the nearest outwards. The walk ends at an entity without a Parent, at a
// parent without a Transform, or after kMaxParentLinks, so a loop of parents cannot hang it.
Transform world_transform(const ostrel_ecs::World& world, Entity entity) {
  Transform out;
  if (auto t = world.get<Transform>(entity)) out = *t;
  Entity at = entity;
  for (int link = 0; link < kMaxParentLinks; ++link) {
    Entity parent;
    if (auto p = world.get<Parent>(at)) {
      parent = p->entity;
    } else {
      break;
    }
    auto pt = world.get<Transform>(parent);
    if (!pt) break;
    out = combine(*pt, out);
    at = parent;
  }
  return out;
}

// Binds what is new, drops what is gone, sends edited poses in, steps and writes results back.
// Colliders come before joints so that bodies made in this step already exist for them. events
// holds this step's events only and must be read before the next one.
void ScenePhysics::step(ostrel_ecs::World& w, assets::Assets& assets, float dt) {
  ++steps;
  create_characters(w);

  // Entities are gathered first because binding inserts components, which should not happen under
  // a running query. create_characters uses the same list, so it has to be finished by now.
  scratch.clear();
  w.query<const Collider&>().without<PhysicsBody>().for_each(
      [&](Entity e, const Collider&) { scratch.push_back(e); });
  for (std::size_t i = 0; i < scratch.size(); ++i) bind_collider(w, assets, scratch[i]);

  scratch.clear();
  w.query<const Joint&>().without<JointState>().for_each(
      [&](Entity e, const Joint&) { scratch.push_back(e); });
  for (std::size_t i = 0; i < scratch.size(); ++i) bind_joint(w, scratch[i]);

  remove_unwanted(w);
  drop_stale_joints(w);
  push_poses(w, dt);
  world.step(dt);
  write_back(w);

  events.clear();
  for (const ostrel_physics::PhysicsEvent& e : world.events) {
    // The cast relies on both enums giving the same number to the same kind.
    events.push_back(SceneEvent{entity_of(e.user_data_a), entity_of(e.user_data_b), e.point, e.normal,
                                static_cast<SceneEventKind>(e.kind)});
  }
}

// Makes the body for one collider. While the shape is not ready no PhysicsBody is added, so step
// tries again next time.
void ScenePhysics::bind_collider(ostrel_ecs::World& w, assets::Assets& assets, Entity e) {
  Collider collider;
  if (auto c = w.get<Collider>(e)) {
    collider = *c;
  } else {
    return;
  }
  RigidBody body;
  bool has_body = false;
  if (auto b = w.get<RigidBody>(e)) {
    body = *b;
    has_body = true;
  }
  // A collider without a RigidBody is static; the other body values then come from the defaults of
  // RigidBody.
  BodyKind kind = BodyKind::Static;
  if (has_body) {
    if (body.kind == "static") {
      kind = BodyKind::Static;
    } else if (body.kind == "kinematic") {
      kind = BodyKind::Kinematic;
    } else if (body.kind == "dynamic") {
      kind = BodyKind::Dynamic;
    } else {
      ostrel_log::log::warn(kTarget, "RigidBody kind '{}' is not dynamic, kinematic or static; using dynamic",
                            body.kind);
      kind = BodyKind::Dynamic;
    }
  }
  Transform wt = world_transform(w, e);
  if (kind == BodyKind::Dynamic && w.has<Parent>(e)) {
    // A dynamic body lives in world space.
    unparent(w, e);
    // wt was taken while the parent still applied; without one, the local pose has to be the world
    // pose or the entity would jump.
    w.insert(e, wt);
  }
  if (!w.has<Transform>(e)) {
    // With a Parent kept, the world pose as a local pose would apply the
    // parent twice: the entity sits at its parent's origin instead.
    w.insert(e, w.has<Parent>(e) ? Transform{} : wt);
    wt = world_transform(w, e);
  }
  // The shape is sized by the magnitude of the scale, so mirrored entities work too. The offset
  // below keeps the sign and moves to the mirrored side.
  ShapeBuild built = build_shape(assets, collider.shape, abs3(wt.scale));
  if (std::holds_alternative<ShapeNotYet>(built)) return;
  if (auto* message = std::get_if<std::string>(&built)) {
    ostrel_log::log::error(kTarget, "collider on {}: {}", e, *message);
    // The empty PhysicsBody takes the entity out of step's query, so the error is logged once and
    // not on every step.
    w.insert(e, PhysicsBody{});
    return;
  }
  const BuiltShape& shape = std::get<BuiltShape>(built);
  Vec3 offset = collider.offset * wt.scale + shape.centre;
  ostrel_physics::BodyDesc desc;
  desc.shape = shape.shape;
  desc.rotation = wt.rotation;
  desc.position = wt.position + wt.rotation.rotate(offset);
  desc.user_data = e.to_bits();
  desc.velocity = body.velocity;
  desc.angular_velocity = body.angular_velocity;
  desc.mass = body.mass;
  desc.linear_damping = body.linear_damping;
  desc.angular_damping = body.angular_damping;
  desc.gravity_scale = body.gravity_scale;
  desc.can_sleep = body.can_sleep;
  desc.bullet = body.bullet;
  desc.density = collider.density;
  desc.friction = collider.friction;
  desc.restitution = collider.restitution;
  desc.rolling_resistance = collider.rolling_resistance;
  desc.layer = collider.layer;
  desc.mask = collider.mask;
  desc.trigger = collider.trigger;
  desc.kind = kind;
  BodyHandle handle = world.add_body(desc);
  // Read back so that the stored pose equals the component; push_poses would take any difference
  // for an edit.
  Transform now;
  if (auto t = w.get<Transform>(e)) now = *t;
  w.insert(e, PhysicsBody{handle, now, offset});
}

// Walks the bodies, not the entities, so that bodies of despawned entities are found as well. A
// body stays only if its entity still refers to this very handle, generation included; one that
// was replaced is removed.
void ScenePhysics::remove_unwanted(ostrel_ecs::World& w) {
  std::optional<BodyHandle> anchor = world.anchor;
  for (std::uint32_t i = 0; i < world.bodies.size(); ++i) {
    const ostrel_physics::Body& b = world.bodies[i];
    if (!b.alive) continue;
    BodyHandle handle{i, b.generation};
    // The world's anchor is kept without asking for an entity.
    if (anchor && *anchor == handle) continue;
    Entity e = entity_of(b.user_data);
    bool alive = w.is_alive(e);
    bool keep = false;
    if (alive && w.has<Collider>(e)) {
      if (auto pb = w.get<PhysicsBody>(e)) keep = pb->body == handle;
    }
    if (!keep && alive && w.has<CharacterBody>(e)) {
      if (auto c = w.get<Character>(e)) keep = c->controller && c->controller->body == handle;
    }
    if (keep) continue;
    world.remove_body(handle);
    if (alive) {
      // Clearing the component along with its collider lets the entity bind again if it is given a
      // collider later.
      if (!w.has<Collider>(e)) w.remove<PhysicsBody>(e);
      if (!w.has<CharacterBody>(e)) w.remove<Character>(e);
    }
  }
}

// Sends poses changed since the last step to the bodies. pb.transform holds the last pose both
// sides agreed on.
void ScenePhysics::push_poses(ostrel_ecs::World& w, float dt) {
  w.query<PhysicsBody&, const Transform&>().for_each([&](Entity e, PhysicsBody& pb, const Transform& t) {
    const ostrel_physics::Body* body = world.body(pb.body);
    // Kinematic bodies are sent every time: a moving parent can carry them along while their own
    // Transform stays the same.
    bool kinematic = body && body->kind == BodyKind::Kinematic;
    // Transform's == compares the floats: a NaN anywhere counts as an edit.
    if (t == pb.transform && !kinematic) return;
    if (!body) return;
    Transform wt = world_transform(w, e);
    Vec3 target = wt.position + wt.rotation.rotate(pb.offset);
    if (kinematic) {
      world.set_kinematic_target(pb.body, target, wt.rotation, dt);
    } else {
      world.set_transform(pb.body, target, wt.rotation.normalize());
    }
    pb.transform = t;
  });
}

// Copies the poses of awake dynamic bodies to their entities; a sleeping body has not moved, so
// its entity is left alone.
void ScenePhysics::write_back(ostrel_ecs::World& w) {
  scratch.clear();
  w.query<const PhysicsBody&, const Transform&>().for_each(
      [&](Entity e, const PhysicsBody& pb, const Transform&) {
        const ostrel_physics::Body* body = world.body(pb.body);
        if (body && body->kind == BodyKind::Dynamic && body->awake) scratch.push_back(e);
      });
  for (Entity e : scratch) {
    Vec3 offset;
    BodyHandle handle;
    if (auto pb = w.get<PhysicsBody>(e)) {
      offset = pb->offset;
      handle = pb->body;
    }
    const ostrel_physics::Body* body = world.body(handle);
    if (!body) continue;
    Quat rotation = body->rotation;
    // Undoes the offset that push_poses adds: the body sits at the shape's centre, the entity at
    // its own origin.
    Vec3 position = body->position - rotation.rotate(offset);
    // An entity given a Parent after binding is written back in its
    // parent's space, so that it is drawn where its body is.
    Entity parent = Entity::NONE;
    if (auto p = w.get<Parent>(e)) parent = p->entity;
    if (w.is_alive(parent) && w.has<Transform>(parent)) {
      Transform pw = world_transform(w, parent);
      // The conjugate is the inverse only for a unit quaternion; dividing by the squared length
      // covers the others.
      Quat inverse = pw.rotation.conjugate() / pw.rotation.length_squared();
      Vec3 local = inverse.rotate(position - pw.position);
      // Reverses combine: translation, then rotation, then scale. A body at x = 14 under a parent
      // at 10 with scale 2 gets a local x of 2.
      position = Vec3{local.x / pw.scale.x, local.y / pw.scale.y, local.z / pw.scale.z};
      rotation = inverse * rotation;
    }
    Transform now;
    if (auto t = w.get_mut<Transform>(e)) {
      t->rotation = rotation;
      t->position = position;
      now = *t;
    }
    // Stores exactly what was written, or push_poses would see an edit and set the body's pose
    // again on the next step.
    if (auto pb = w.get_mut<PhysicsBody>(e)) pb->transform = now;
  }
}

std::optional<SceneRayHit> ScenePhysics::raycast(Vec3 origin, Vec3 direction, float max_distance,
                                                 std::uint32_t mask) const {
  auto hit = world.raycast(origin, direction, max_distance, mask, std::nullopt);
  if (!hit) return std::nullopt;
  return SceneRayHit{entity_of(hit->user_data), hit->point, hit->normal, hit->distance};
}

// Gives each new CharacterBody its controller. Characters live in world space, so the world pose
// is taken first, then the parent is removed. This overwrites scratch.
void ScenePhysics::create_characters(ostrel_ecs::World& w) {
  scratch.clear();
  w.query<const CharacterBody&>().without<Character>().for_each(
      [&](Entity e, const CharacterBody&) { scratch.push_back(e); });
  for (std::size_t i = 0; i < scratch.size(); ++i) {
    Entity e = scratch[i];
    CharacterBody cb;
    if (auto b = w.get<CharacterBody>(e)) cb = *b;
    ostrel_physics::CharacterConfig config;
    config.radius = cb.radius;
    config.height = cb.height;
    config.max_slope = cb.max_slope * kRadiansPerDegree;
    config.step_height = cb.step_height;
    config.snap_distance = cb.snap_distance;
    config.mass = cb.mass;
    config.gravity_scale = cb.gravity_scale;
    config.layer = cb.layer;
    config.mask = cb.mask;
    Transform wt = world_transform(w, e);
    unparent(w, e);
    w.insert(e, wt);
    Character character;
    character.controller =
        ostrel_physics::CharacterController::create(world, config, wt.position, e.to_bits());
    // Matches the Transform, so the first move_character does not take the starting place for an
    // outside move.
    character.last_position = wt.position;
    w.insert(e, std::move(character));
  }
}

// Moves one character by dt. It can come before the first step, in which case the controller is
// made here.
void ScenePhysics::move_character(ostrel_ecs::World& w, Entity e, float dt) {
  if (w.is_alive(e) && w.has<CharacterBody>(e) && !w.has<Character>(e)) create_characters(w);
  auto character = w.get_mut<Character>(e);
  if (!character || !character->controller) return;
  ostrel_physics::CharacterController& controller = *character->controller;
  std::optional<Vec3> placed;
  if (auto t = w.get<Transform>(e)) placed = t->position;
  // An exact comparison is enough: each move ends by writing the same position to both places, so
  // a difference means someone else changed the Transform.
  if (placed && *placed != character->last_position) {
    // Moved from outside: start from there, in the air.
    controller.position = *placed;
    controller.grounded = false;
    controller.ground_body.reset();
    // The controller's position is at the feet, the body's at mid-height.
    world.set_transform(controller.body, *placed + Vec3{0.0f, controller.height * 0.5f, 0.0f}, Quat{});
  }
  controller.velocity = character->velocity;
  controller.step(world, dt);
  character->velocity = controller.velocity;
  character->last_position = controller.position;
  Vec3 feet = controller.position;
  character.reset();
  if (auto t = w.get_mut<Transform>(e)) t->position = feet;
}

}  // namespace ostrel_scene::physics
