#pragma once
// Handles and records of the physics world that other libraries hold.
// The world itself and its operations live beside these.

#include <cstdint>

#include "ostrel_math/math.hpp"

namespace ostrel_physics {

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

}  // namespace ostrel_physics
