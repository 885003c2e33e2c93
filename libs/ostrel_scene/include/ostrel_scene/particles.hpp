#pragma once
// Particles: one effect instance per entity with a ParticleEmitter, its
// particles moved and aged by the scaled dt and drawn as sprites.
//
// This version runs no effects yet: emitters are not picked up, so there are
// no particles to advance or draw.

#include <cstdint>

#include "ostrel_ecs/world.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/transforms.hpp"

namespace ostrel_scene::particles {

// The seed generator's state at creation.
inline constexpr std::uint64_t kInitialSeed = 0x2545F4914F6CDD1Dull;

class ParticleSystem {
 public:
  ParticleSystem() = default;
  ParticleSystem(ParticleSystem&&) noexcept = default;
  ParticleSystem& operator=(ParticleSystem&&) noexcept = default;

  std::uint64_t seed = kInitialSeed;
  double time = 0.0;  // seconds advanced in total

  // Loads the effects of ParticleEmitter entities and advances their
  // particles by dt (0 while paused).
  void update(ostrel_ecs::World& world, const transforms::TransformCache& transforms, assets::Assets& assets,
              ostrel_render::Renderer& renderer, float dt);
  // Appends every live particle as a sprite.
  void draw(ostrel_render::RenderFrame& frame) const;

 private:
};

}  // namespace ostrel_scene::particles
