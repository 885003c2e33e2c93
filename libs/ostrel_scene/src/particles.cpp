#include "ostrel_scene/particles.hpp"

namespace ostrel_scene::particles {

void ParticleSystem::update(ostrel_ecs::World&, const transforms::TransformCache&, assets::Assets&,
                            ostrel_render::Renderer&, float dt) {
  time += static_cast<double>(dt);
}

void ParticleSystem::draw(ostrel_render::RenderFrame&) const {}

}  // namespace ostrel_scene::particles
