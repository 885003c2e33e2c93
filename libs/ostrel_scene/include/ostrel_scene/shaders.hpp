#pragma once
// Shader effects, the scene's side: effects named by their WGSL file, loaded
// through the asset store and handed to the renderer once, with their input
// channels fed with textures. An effect text declares its inputs in comment
// lines such as "// @iChannel0 noise" or "// @iChannel1 clouds.png".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel_render/ids.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"

namespace ostrel_scene::shaders {

// The side of the built-in channel images.
inline constexpr std::uint32_t kBuiltinSide = 256;

// A channel waiting for its image.
struct ShaderInput {
  std::uint64_t channel = 0;
  std::string path;  // after the path rules
};

// Waiting (neither set), created (effect_id) or failed (error).
struct ShaderEffect {
  std::string path;
  std::vector<ShaderInput> inputs;
  std::optional<std::string> error;  // once set the effect is never tried again
  std::optional<ostrel_render::ShaderEffectId> effect_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One "// @iChannel" line: its channel (0 to 3) and its source word.
struct InputLine {
  std::uint64_t channel = 0;
  std::string source;
  bool operator==(const InputLine&) const = default;
};

// The input lines of an effect text, in text order; malformed ones and
// channels above 3 are left out.
std::vector<InputLine> input_lines(std::string_view text);

// Where an image source of the effect at effect_path is read from.
std::string image_path(std::string_view effect_path, std::string_view source);

// Whether the source names a built-in image: "noise", "rgbnoise",
// "gradient", "checker" or "sample".
bool is_builtin(std::string_view source);
// The 256 x 256 RGBA pixels of a built-in image, rows from the top.
std::vector<std::uint8_t> builtin_image(std::string_view name);

class ShaderEffects {
 public:
  ShaderEffects() = default;
  ShaderEffects(ShaderEffects&&) noexcept = default;
  ShaderEffects& operator=(ShaderEffects&&) noexcept = default;

  std::vector<ShaderEffect> effects;  // in the order they were added
  std::unordered_map<std::string, ostrel_render::TextureId> builtins;
  std::unordered_map<std::string, ostrel_render::TextureId> images;

  // Appends a waiting effect for the WGSL file; returns its index.
  std::size_t add(std::string_view path, std::uint32_t width, std::uint32_t height);

  // Loads and creates the waiting effects and binds their inputs; errors
  // are logged.
  void update(assets::Assets& assets, ostrel_render::Renderer& renderer);

 private:
  void create(ShaderEffect& effect, const std::string& text, ostrel_render::Renderer& renderer);
  void bind_inputs(ShaderEffect& effect, assets::Assets& assets, ostrel_render::Renderer& renderer);
};

}  // namespace ostrel_scene::shaders
