#pragma once
// The scene's side of physics: the links between entities and bodies, the
// step that binds new physics components and writes poses back, and the
// physics outlines.
//
// This version has no physics engine to bind to: it keeps the step
// statistics and the state hash of an empty world, and a step binds nothing.

#include <cstdint>
#include <vector>

#include "ostrel_ecs/world.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_physics/world.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_scene/assets.hpp"

namespace ostrel_scene::physics {

using ostrel_physics::StepStats;

enum class SceneEventKind : std::uint8_t { TouchBegan, TouchEnded, TriggerEntered, TriggerLeft, JointBroke };

// One physics event of the last fixed step, naming entities.
struct SceneEvent {
  ostrel_ecs::Entity a;
  ostrel_ecs::Entity b;
  ostrel_math::Vec3 point;
  ostrel_math::Vec3 normal;
  SceneEventKind kind = SceneEventKind::TouchBegan;
};

// 64-bit FNV-1a offset basis: the state hash of a world without bodies.
inline constexpr std::uint64_t kEmptyStateHash = 0xcbf29ce484222325ull;

class ScenePhysics {
 public:
  ScenePhysics() = default;
  ScenePhysics(ScenePhysics&&) noexcept = default;
  ScenePhysics& operator=(ScenePhysics&&) noexcept = default;

  std::vector<SceneEvent> events;  // of the last step
  std::uint64_t steps = 0;

  // Binds new physics components, steps the world by dt and writes poses
  // back to the Transforms.
  void step(ostrel_ecs::World& world, assets::Assets& assets, float dt);
  // Collider outlines, and with contacts their points and normals.
  void draw_debug(ostrel_render::RenderFrame& frame, bool with_contacts) const;

  // Of the physics world: the hash over its live bodies, and the statistics
  // of its last step.
  std::uint64_t state_hash() const;
  const StepStats& step_stats() const { return stats_; }

 private:
  StepStats stats_;
};

}  // namespace ostrel_scene::physics
