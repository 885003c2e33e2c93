/*
 * Loads shader effects and supplies the textures for their numbered input channels.
 * ShaderEffects::update is meant to be called repeatedly: for each effect it waits for the source
 * text, has create compile it and read the input lines from its comments, then lets bind_inputs
 * attach images as they arrive. Built-in images are generated here on the CPU and bound at once,
 * whereas image files go through the asset store and may take several calls. Textures of both
 * kinds are cached in ShaderEffects and shared between effects, and an effect with an error is
 * skipped from then on.
 */
#include "ostrel_scene/shaders.hpp"

#include <algorithm>
#include <charconv>

#include "ostrel_log/log.hpp"

namespace ostrel_scene::shaders {

namespace {

constexpr std::string_view kTarget = "ostrel_scene::shaders";
constexpr std::string_view kPrefix = "// @iChannel";

// Unlike std::isspace, this does not depend on the locale and is well defined for negative char
// values, which bytes of UTF-8 text can be.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of whitespace, so no word is empty. The results are views into s and are valid
// just as long as its text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Clamps to 0..255 before the cast, since converting an out-of-range float to an integer type is
// undefined. The fraction is cut off, not rounded: 27.9 gives 27.
std::uint8_t channel_byte(float value) {
  return static_cast<std::uint8_t>(std::min(std::max(value, 0.0f), 255.0f));
}

}  // namespace

// Collects the input declarations from the shader's comments. "// @iChannel0 noise" leaves "0
// noise" after the prefix and yields channel 0 with source "noise"; words after the second are
// ignored, and lines that do not fit are skipped without a message.
std::vector<InputLine> input_lines(std::string_view text) {
  std::vector<InputLine> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    start = end + 1;
    if (!line.starts_with(kPrefix)) continue;
    auto parts = words(line.substr(kPrefix.size()));
    if (parts.size() < 2) continue;
    std::string_view number = parts[0];
    // std::from_chars does not accept a leading plus sign, so one is removed first.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint64_t channel = 0;
    auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), channel);
    // The whole word has to be a number, so "1x" is refused although from_chars would read the 1.
    // Channels run from 0 to 3.
    if (number.empty() || error != std::errc() || at != number.data() + number.size() || channel > 3)
      continue;
    out.push_back(InputLine{channel, std::string(parts[1])});
  }
  return out;
}

// Resolves an image name from a shader comment. "assets/tex/a.png" becomes "tex/a.png",
// "tex/a.png" is kept, and a bare "a.png" is placed beside the effect: for "shaders/fire.glsl" it
// becomes "shaders/a.png".
std::string image_path(std::string_view effect_path, std::string_view source) {
  std::string s(source);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.starts_with("assets/")) return s.substr(7);
  if (s.find('/') != std::string::npos) return s;
  std::size_t slash = effect_path.rfind('/');
  if (slash == std::string_view::npos) return s;
  return std::string(effect_path.substr(0, slash)) + "/" + s;
}

// The names here have to match the branches of builtin_image; a name accepted here but not drawn
// there would give a plain white image.
bool is_builtin(std::string_view source) {
  return source == "noise" || source == "rgbnoise" || source == "gradient" || source == "checker" ||
         source == "sample";
}

std::vector<std::uint8_t> builtin_image(std::string_view name) {
  constexpr std::uint32_t n = kBuiltinSide;
  // Everything starts at 255, and set writes just red, green and blue, so alpha stays opaque.
  std::vector<std::uint8_t> px(std::size_t{n} * n * 4, 255);
  auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::size_t at = (std::size_t{y} * n + x) * 4;
    px[at] = r;
    px[at + 1] = g;
    px[at + 2] = b;
  };
  // The minimal standard generator, from state 1 for each image.
  std::uint64_t state = 1;
  auto draw = [&]() {
    // The product of a state below 2^31 and 16807 fits easily in 64 bits. The modulus is prime and
    // the start is not zero, so the state never gets stuck at zero.
    state = state * 16807 % 2147483647;
    return static_cast<float>(static_cast<double>(state) * (1.0 / 2147483648.0) * 255.0);
  };
  if (name == "checker") {
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        // Shifting by 5 makes squares of 32 pixels. Pixel (40, 0) gives 1 + 0, which is odd and so
        // light; pixel (0, 0) gives 0 and is dark.
        std::uint8_t v = (((x >> 5) + (y >> 5)) & 1) ? 232 : 58;
        set(x, y, v, v, v);
      }
    }
  } else if (name == "gradient") {
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        // Runs from 0 at the bottom left (x 0, y 255) to 1 at the top right. Adding 255 before
        // subtracting y keeps the unsigned sum from wrapping. Both halves meet at the colour 217,
        // 87, 122, so there is no seam at 0.5.
        float t = static_cast<float>(x + 255 - y) / 510.0f;
        if (t < 0.5f) {
          float s = std::min(2.0f * t, 1.0f);
          set(x, y, channel_byte(190 * s + 27), channel_byte(60 * s + 27), channel_byte(58 * s + 64));
        } else {
          float s = std::min(std::max(2.0f * t - 1.0f, 0.0f), 1.0f);
          set(x, y, channel_byte(38 * s + 217), channel_byte(137 * s + 87), channel_byte(16 * s + 122));
        }
      }
    }
  } else if (name == "rgbnoise") {
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        // Drawn into locals first, because the order in which function arguments are evaluated is
        // unspecified and the generator's sequence must go to red, green and blue in turn.
        std::uint8_t r = channel_byte(draw());
        std::uint8_t g = channel_byte(draw());
        std::uint8_t b = channel_byte(draw());
        set(x, y, r, g, b);
      }
    }
  } else if (name == "noise") {
    // The raw noise is kept apart from the output, so that the averaging below reads unblurred
    // neighbours.
    std::vector<std::uint8_t> grey(std::size_t{n} * n);
    for (std::uint8_t& g : grey) g = channel_byte(draw());
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        std::uint32_t sum = 0;
        // Offsets from n - 1 to n + 1 stand for -1 to +1 modulo n without going below zero. The
        // row above row 0 is therefore row n - 1, and the blurred image tiles without a seam.
        for (std::uint32_t dy = n - 1; dy <= n + 1; ++dy) {
          for (std::uint32_t dx = n - 1; dx <= n + 1; ++dx) {
            sum += grey[((y + dy) % n) * n + (x + dx) % n];
          }
        }
        auto v = static_cast<std::uint8_t>(sum / 9);
        set(x, y, v, v, v);
      }
    }
  } else if (name == "sample") {
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        float fx = static_cast<float>(x) + 0.5f;
        float fy = static_cast<float>(y) + 0.5f;
        float v = std::min(fy / 256.0f, 1.0f);
        // Height of the skyline at this column, in four straight pieces that meet: both sides give
        // 110 at 80, 180 at 150 and 130 at 210. Rows count downwards, so a pixel with a larger fy
        // than h is ground.
        float h = fx <= 80.0f    ? 170.0f - 0.75f * fx
                  : fx <= 150.0f ? fx + 30.0f
                  : fx <= 210.0f ? 180.0f - (fx - 150.0f) * 50.0f / 60.0f
                                 : 130.0f + (fx - 210.0f) * 40.0f / 46.0f;
        if (h < fy) {
          set(x, y, 61, 138, 74);
        } else if ((fx - 180.0f) * (fx - 180.0f) + (fy - 70.0f) * (fy - 70.0f) < 1156.0f) {
          set(x, y, 255, 210, 90);
        } else {
          set(x, y, channel_byte(90 - 48 * v), channel_byte(176 - 118 * v), channel_byte(255 - 143 * v));
        }
      }
    }
  }
  return px;
}

// The returned number is the effect's position in effects. Nothing is loaded yet; update does
// that.
std::size_t ShaderEffects::add(std::string_view path, std::uint32_t width, std::uint32_t height) {
  ShaderEffect effect;
  effect.path = std::string(path);
  effect.width = width;
  effect.height = height;
  effects.push_back(std::move(effect));
  return effects.size() - 1;
}

void ShaderEffects::create(ShaderEffect& effect, const std::string& text, ostrel_render::Renderer& renderer) {
  auto made = renderer.create_shader_effect(text, effect.width, effect.height);
  if (!made) {
    ostrel_log::log::error(kTarget, "{}: {}", effect.path, made.error());
    // A stored error makes update pass over this effect, so a shader that does not compile is
    // reported once rather than on every call.
    effect.error = made.error();
    return;
  }
  effect.effect_id = *made;
  for (const InputLine& line : input_lines(text)) {
    auto channel = static_cast<std::uint32_t>(line.channel);
    if (!is_builtin(line.source)) {
      // Kept under the store's name of the image, so that one image spelled
      // two ways makes one texture.
      effect.inputs.push_back(
          ShaderInput{line.channel, assets::image_key(image_path(effect.path, line.source))});
      continue;
    }
    std::optional<ostrel_render::TextureId> texture;
    // A built-in image is generated for the first effect that names it; later effects reuse the
    // texture from the cache.
    if (auto found = builtins.find(line.source); found != builtins.end()) {
      texture = found->second;
    } else {
      auto pixels = builtin_image(line.source);
      if (auto created = renderer.create_texture(kBuiltinSide, kBuiltinSide, pixels, true)) {
        builtins.emplace(line.source, *created);
        texture = *created;
      }
    }
    renderer.set_shader_effect_channel(*effect.effect_id, channel, texture);
  }
}

// Needs an effect that already has its effect_id. The predicate does the binding itself: true
// means the input is settled and leaves the list, false keeps it for the next call.
void ShaderEffects::bind_inputs(ShaderEffect& effect, assets::Assets& assets,
                                ostrel_render::Renderer& renderer) {
  // The inputs still waiting are kept in place, so that a frame spent
  // waiting allocates nothing.
  std::erase_if(effect.inputs, [&](const ShaderInput& input) {
    auto channel = static_cast<std::uint32_t>(input.channel);
    // Looked up before asking the store, so an image already uploaded for another effect is bound
    // without a second texture.
    if (auto found = images.find(input.path); found != images.end()) {
      renderer.set_shader_effect_channel(*effect.effect_id, channel, found->second);
      return true;
    }
    assets.request_image(input.path);
    const auto* state = assets.image_state(input.path);
    if (!state || std::holds_alternative<assets::Pending>(*state)) return false;
    // A failed image is dropped after one warning; the effect goes on running without that input.
    if (const auto* failed = std::get_if<assets::Failed>(state)) {
      ostrel_log::log::warn(kTarget, "{}: iChannel{}: {}", effect.path, input.channel, failed->message);
      return true;
    }
    const ostrel_assets::Image& image = *std::get<assets::Loaded<ostrel_assets::Image>>(*state).value;
    if (auto created = renderer.create_texture(image.width, image.height, image.pixels, true)) {
      images.emplace(input.path, *created);
      renderer.set_shader_effect_channel(*effect.effect_id, channel, *created);
    }
    return true;
  });
}

void ShaderEffects::update(assets::Assets& assets, ostrel_render::Renderer& renderer) {
  for (ShaderEffect& effect : effects) {
    if (effect.error) continue;
    if (!effect.effect_id) {
      auto text = assets.text(effect.path);
      // The text is not there yet, so the effect is left as it is and tried again on the next
      // update.
      if (std::holds_alternative<assets::NotYet>(text)) continue;
      if (auto* failed = std::get_if<assets::Failed>(&text)) {
        // The store has logged a read failure already.
        effect.error = failed->message;
        continue;
      }
      create(effect, std::get<assets::Ready<std::string>>(text).value, renderer);
      // create reports failure by leaving effect_id empty, and bind_inputs dereferences it.
      if (!effect.effect_id) continue;
    }
    bind_inputs(effect, assets, renderer);
  }
}

}  // namespace ostrel_scene::shaders
