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
};

}  // namespace ostrel_physics
