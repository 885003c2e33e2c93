/*
 * Three systems each query the entities that have both a Transform and their motion component, and
 * write the result straight into the Transform. spin_system builds on the present rotation and so
 * takes a time step, while bob_system and slide_system compute the position afresh from an
 * absolute time, so the same t gives the same place. The from_json members all forward to the
 * generic reader for their type.
 */
#include "zelk_game/components.hpp"

#include <cmath>

#include "ostrel_ecs/query.hpp"
#include "ostrel_ecs/transform.hpp"

namespace zelk_game {

void register_components(ostrel_ecs::World& world) {
  world.register_component<Spin>();
  world.register_component<Bob>();
  world.register_component<Slide>();
  world.register_component<YardPiece>();
  world.register_component<ThrownPiece>();
  world.register_component<JointPiece>();
}

Result<> Spin::from_json(Spin& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<Spin>(value, json, ids);
}

Result<> Bob::from_json(Bob& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<Bob>(value, json, ids);
}

Result<> Slide::from_json(Slide& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<Slide>(value, json, ids);
}

Result<> YardPiece::from_json(YardPiece& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<YardPiece>(value, json, ids);
}

Result<> ThrownPiece::from_json(ThrownPiece& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<ThrownPiece>(value, json, ids);
}

Result<> JointPiece::from_json(JointPiece& value, const Json& json, const EntityIdMap* ids) {
  return ostrel_ecs::component::from_json<JointPiece>(value, json, ids);
}

using ostrel_math::Quat;
using ostrel_math::transform::Transform;

void spin_system(ostrel_ecs::World& world, float dt) {
  world.query<Transform&, const Spin&>().for_each([dt](ostrel_ecs::Entity, Transform& t, const Spin& spin) {
    float length =
        std::sqrt(spin.axis.x * spin.axis.x + spin.axis.y * spin.axis.y + spin.axis.z * spin.axis.z);
    // Written as a negated comparison so that a NaN length is caught too. Dividing by a zero or
    // NaN length would spoil the rotation for good, since each step starts from the last result.
    if (!(length > 0.0f) || !std::isfinite(length)) return;  // no axis to turn about
    // A quaternion holds the sine and cosine of half the angle: rate 1 over a dt of 0.02 turns by
    // 0.02 radians, so half is 0.01.
    float half = spin.rate * dt * 0.5f;
    Vec3 n = spin.axis / length;
    float s = std::sin(half);
    Quat q{n.x * s, n.y * s, n.z * s, std::cos(half)};
    // The step stands on the left, which turns about the world axis; on the right it would turn
    // about the entity's own axis.
    Quat r = q * t.rotation;
    // Rounding makes the product drift from unit length over many steps, so it is scaled back each
    // time.
    t.rotation = r / r.length();
  });
}

void bob_system(ostrel_ecs::World& world, float t) {
  world.query<Transform&, const Bob&>().for_each([t](ostrel_ecs::Entity, Transform& tr, const Bob& bob) {
    // Overwrites the height and leaves x and z alone. With base 2 and height 0.4 the entity moves
    // between 1.6 and 2.4.
    tr.position.y = bob.base + bob.height * std::sin(bob.speed * t + bob.phase);
  });
}

void slide_system(ostrel_ecs::World& world, float t) {
  world.query<Transform&, const Slide&>().for_each(
      [t](ostrel_ecs::Entity, Transform& tr, const Slide& slide) {
        // There is no phase, so the entity is at its origin at t = 0. An axis of length 2 with
        // distance 4 carries it 8 metres to each side.
        float s = slide.distance * std::sin(slide.speed * t);
        tr.position = slide.origin + slide.axis * s;
      });
}

}  // namespace zelk_game
