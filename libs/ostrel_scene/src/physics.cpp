#include "ostrel_scene/physics.hpp"

#include "ostrel_log/clock.hpp"

namespace ostrel_scene::physics {

void ScenePhysics::step(ostrel_ecs::World&, assets::Assets&, float dt) {
  double start = ostrel_log::clock::now();
  events.clear();
  ++steps;
  (void)dt;
  stats_ = StepStats{};
  stats_.step_ms = static_cast<float>(ostrel_log::clock::now() - start) * 1000.0f;
}

void ScenePhysics::draw_debug(ostrel_render::RenderFrame&, bool) const {
  // Nothing is bound, so there is no outline to draw.
}

std::uint64_t ScenePhysics::state_hash() const {
  return kEmptyStateHash;
}

}  // namespace ostrel_scene::physics
