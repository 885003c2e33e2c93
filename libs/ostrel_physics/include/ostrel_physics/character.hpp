#pragma once
// The walking character: an upright capsule moved by its own rules, present
// in the world as a kinematic body.

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_physics/world.hpp"

namespace ostrel_physics {

// What a controller is made from; max_slope in radians.
struct CharacterConfig {
  float radius = 0.0f;
  float height = 0.0f;
  float max_slope = 0.0f;
  float step_height = 0.0f;
  float snap_distance = 0.0f;
  float mass = 0.0f;
  float gravity_scale = 0.0f;
  std::uint32_t layer = 0;
  std::uint32_t mask = 0;
};

// A pending push of a dynamic body, at most one per body and step.
struct CharacterPush {
  BodyHandle body;
  Vec3 impulse;
  Vec3 point;  // world
};

struct CharacterController {
  std::vector<ShapeHit> hits;  // scratch of the overlap queries
  std::vector<CharacterPush> pushes;
  BodyHandle body;  // the kinematic capsule
  std::optional<BodyHandle> ground_body;
  // The clamped settings.
  float radius = 0.0f;
  float height = 0.0f;
  float max_slope = 0.0f;
  float step_height = 0.0f;
  float snap_distance = 0.0f;
  float mass = 0.0f;
  float gravity_scale = 0.0f;
  std::uint32_t layer = 0;
  std::uint32_t mask = 0;
  Vec3 position;  // the feet; the capsule's centre is height / 2 above
  Vec3 velocity;
  Vec3 ground_normal{0.0f, 1.0f, 0.0f};
  Vec3 wall_point;
  Vec3 wall_normal;
  bool grounded = false;
  bool on_wall = false;
  bool on_ceiling = false;

  // Clamps the settings (and writes the clamped values back into config)
  // and adds the character's kinematic capsule to the world; position is
  // the feet.
  static CharacterController create(PhysicsWorld& world, CharacterConfig& config, Vec3 position,
                                    std::uint64_t user_data);

  // One fixed step: riding, gravity, sub-moves with collision, step-up,
  // ground snap, pushes and weight, then the body is teleported to the
  // result. A dt that is not a positive number does nothing.
  void step(PhysicsWorld& world, float dt);

  // The capsule used for the body and every query.
  Shape shape() const;
};

namespace character {

// Sub-moves for a step's travel: ceil(distance / (radius / 2)) in 1..16,
// counted in float; a distance that is not finite gives 1.
int sub_moves(float distance, float radius);

}  // namespace character

}  // namespace ostrel_physics
