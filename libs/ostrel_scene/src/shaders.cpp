#include "ostrel_scene/shaders.hpp"

#include "ostrel_log/log.hpp"

namespace ostrel_scene::shaders {

void ShaderEffects::update(assets::Assets& assets, ostrel_render::Renderer& renderer) {
  for (ShaderEffect& effect : effects) {
    if (effect.error || effect.effect_id) continue;
    auto text = assets.text(effect.path);
    if (std::holds_alternative<assets::NotYet>(text)) continue;
    if (auto* failed = std::get_if<assets::Failed>(&text)) {
      effect.error = failed->message;
      ostrel_log::log::error("ostrel_scene::shaders", "shader effect {}: {}", effect.path, failed->message);
      continue;
    }
    auto made = renderer.create_shader_effect(std::get<assets::Ready<std::string>>(text).value, effect.width,
                                              effect.height);
    if (!made) {
      effect.error = made.error();
      ostrel_log::log::error("ostrel_scene::shaders", "shader effect {}: {}", effect.path, made.error());
      continue;
    }
    effect.effect_id = *made;
  }
}

}  // namespace ostrel_scene::shaders
