#pragma once
// Shader effects, the scene's side: effects named by their WGSL file, loaded
// through the asset store and handed to the renderer once, with their input
// channels fed with textures.
//
// This version creates effects from their text; "// @iChannel" inputs are
// not read yet, so every channel stays empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_render/ids.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"

namespace ostrel_scene::shaders {

struct ShaderEffect {
  std::string path;
  std::optional<std::string> error;  // once set the effect is never tried again
  std::optional<ostrel_render::ShaderEffectId> effect_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class ShaderEffects {
 public:
  ShaderEffects() = default;
  ShaderEffects(ShaderEffects&&) noexcept = default;
  ShaderEffects& operator=(ShaderEffects&&) noexcept = default;

  std::vector<ShaderEffect> effects;  // in the order they were added

  // Loads and creates the waiting effects; errors are logged.
  void update(assets::Assets& assets, ostrel_render::Renderer& renderer);

 private:
};

}  // namespace ostrel_scene::shaders
