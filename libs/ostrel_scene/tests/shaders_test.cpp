/*
 * Checks how shader effects find their inputs and come to life, from the text of a WGSL file to
 * textures bound on the renderer. The table tests cover the pure steps: reading channel lines from
 * the source, turning an image name into an asset path, and generating the built-in pictures. The
 * fixture test then runs those steps together over several frames, because files and images arrive
 * between updates. It follows effects that succeed, wait, share textures and fail, and counts the
 * log lines they leave.
 */
#include "ostrel_scene/shaders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assets_test_util.hpp"

namespace ostrel_scene::shaders {
namespace {

namespace fs = std::filesystem;

// The rules the cases pin: leading blanks, a space or a plus sign before the digit and a tab after
// it are accepted, and words after the name are dropped. Channels end at 3, case matters, the
// space after the slashes is required, and nothing but blanks may come before them. Lines further
// down the source still count, and a channel named twice is returned twice in source order.
TEST(ShaderInputLines, Table) {
  struct Case {
    const char* text;
    std::vector<InputLine> lines;
  };
  const Case cases[] = {
      {"// @iChannel0 noise", {{0, "noise"}}},
      {"  // @iChannel 1 clouds.png extra words\r\n", {{1, "clouds.png"}}},
      {"// @iChannel+2 checker", {{2, "checker"}}},
      {"// @iChannel3\tgradient", {{3, "gradient"}}},
      {"// @iChannel4 noise", {}},
      {"// @IChannel0 noise", {}},
      {"// @ichannel0 noise", {}},
      {"// @iChannel0", {}},
      {"// @iChannelx noise", {}},
      {"x // @iChannel0 noise", {}},
      {"//@iChannel0 noise", {}},
      {"// @iChannel0 noise\n// @iChannel1 a.png\nfn main() {}\n// @iChannel0 sample",
       {{0, "noise"}, {1, "a.png"}, {0, "sample"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(input_lines(c.text), c.lines) << c.text;
}

// A bare file name is looked for beside the effect, so clouds.png in fx/glow.wgsl becomes
// fx/clouds.png. A name with a folder starts at the asset root instead, with backslashes turned
// into slashes and a leading assets folder removed. That is why assets\x.png gives x.png and not
// fx/x.png.
TEST(ShaderInputPaths, Table) {
  struct Case {
    const char* effect;
    const char* source;
    const char* path;
  };
  const Case cases[] = {
      {"fx/glow.wgsl", "clouds.png", "fx/clouds.png"}, {"fx/glow.wgsl", "assets/tex/a.png", "tex/a.png"},
      {"fx/glow.wgsl", "tex\\a.png", "tex/a.png"},     {"glow.wgsl", "clouds.png", "clouds.png"},
      {"a/b/glow.wgsl", "c.png", "a/b/c.png"},         {"fx/glow.wgsl", "assets\\x.png", "x.png"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(image_path(c.effect, c.source), c.path) << c.effect << " " << c.source;
}

// Exact values are compared, so a change to a generator's arithmetic or rounding fails here even
// when the picture looks the same.
TEST(ShaderBuiltins, Pixels) {
  auto rgb = [](const std::vector<std::uint8_t>& px, int x, int y) {
    // Rows are 256 pixels of 4 bytes, top row first: (32, 0) starts at byte 128 and (0, 255) at
    // byte 261120.
    std::size_t at = (static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(x)) * 4;
    return std::array<int, 4>{px[at], px[at + 1], px[at + 2], px[at + 3]};
  };
  auto checker = builtin_image("checker");
  ASSERT_EQ(checker.size(), 256u * 256u * 4u);
  // A step of 32 across changes the shade and a further 32 down changes it back, which fixes the
  // square size.
  EXPECT_EQ(rgb(checker, 0, 0), (std::array<int, 4>{58, 58, 58, 255}));
  EXPECT_EQ(rgb(checker, 32, 0), (std::array<int, 4>{232, 232, 232, 255}));
  EXPECT_EQ(rgb(checker, 32, 32), (std::array<int, 4>{58, 58, 58, 255}));
  auto gradient = builtin_image("gradient");
  EXPECT_EQ(rgb(gradient, 0, 255), (std::array<int, 4>{27, 27, 64, 255}));
  EXPECT_EQ(rgb(gradient, 255, 0), (std::array<int, 4>{255, 224, 138, 255}));
  auto rgbnoise = builtin_image("rgbnoise");
  EXPECT_EQ(rgb(rgbnoise, 0, 0), (std::array<int, 4>{0, 33, 192, 255}));
  EXPECT_EQ(rgb(rgbnoise, 1, 0), (std::array<int, 4>{116, 135, 55, 255}));
  auto noise = builtin_image("noise");
  EXPECT_EQ(rgb(noise, 0, 0), (std::array<int, 4>{121, 121, 121, 255}));
  EXPECT_EQ(rgb(noise, 1, 0), (std::array<int, 4>{109, 109, 109, 255}));
  EXPECT_EQ(rgb(noise, 255, 255), (std::array<int, 4>{124, 124, 124, 255}));
  EXPECT_EQ(rgb(noise, 17, 3), (std::array<int, 4>{145, 145, 145, 255}));
  auto sample = builtin_image("sample");
  EXPECT_EQ(rgb(sample, 180, 70), (std::array<int, 4>{255, 210, 90, 255}));  // the sun
  EXPECT_EQ(rgb(sample, 10, 250), (std::array<int, 4>{61, 138, 74, 255}));   // the ground
  EXPECT_EQ(rgb(sample, 10, 0)[2], 254);                                     // the sky's top
}

class ShaderEffectsTest : public scene_test::AssetFolder {
 protected:
  // Pumping comes first so that reads which have finished are there for the update to pick up.
  void frame() {
    pump();
    effects.update(store(), *renderer);
  }
  ShaderEffects effects;
};

// The first update requests the sources, the second creates the effects and requests their images,
// and the third binds those images. A fourth checks that a failed input is not reported again.
TEST_F(ShaderEffectsTest, EffectsWaitCreateBindAndFail) {
  std::ifstream png(fs::path(OSTREL_TESTDATA) / "pngsuite" / "basn6a08.png", std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(png), {}};
  write("fx/clouds.png", bytes);
  write("fx/bad.png", "not an image");
  const char* body =
      "@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {\n"
      "  let x = f32(i % 2u) * 4.0 - 1.0;\n"
      "  let y = f32(i / 2u) * 4.0 - 1.0;\n"
      "  return vec4<f32>(x, y, 0.0, 1.0);\n"
      "}\n"
      "@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {\n"
      "  return vec4<f32>(p.x / 64.0, p.y / 64.0, 0.5, 1.0);\n"
      "}\n";
  write("fx/a.wgsl",
        std::string("// @iChannel0 noise\n// @iChannel1 clouds.png\n// @iChannel2 bad.png\n") + body);
  // The same two inputs as the first effect but on other channels, so sharing has to follow the
  // input and not the channel number.
  write("fx/b.wgsl", std::string("// @iChannel3 noise\n// @iChannel0 clouds.png\n") + body);
  write("fx/c.wgsl", std::string("// @iChannel1 fx/./clouds.png\n") + body);  // the same image
  write("fx/huge.wgsl", body);
  effects.update(store(), *renderer);  // an empty list does nothing
  std::size_t a = effects.add("fx/a.wgsl", 64, 64);
  std::size_t b = effects.add("fx/b.wgsl", 32, 32);
  std::size_t c = effects.add("fx/c.wgsl", 16, 16);
  // The source is valid; the width of 0 is what makes this effect fail.
  std::size_t huge = effects.add("fx/huge.wgsl", 0, 16);
  std::size_t missing = effects.add("fx/missing.wgsl", 8, 8);
  scene_test::LogLines log;
  effects.update(store(), *renderer);
  EXPECT_FALSE(effects.effects[a].effect_id);  // waiting for the file
  EXPECT_FALSE(effects.effects[a].error);
  frame();
  ASSERT_TRUE(effects.effects[a].effect_id);
  ASSERT_TRUE(effects.effects[b].effect_id);
  EXPECT_TRUE(effects.effects[huge].error);
  EXPECT_TRUE(effects.effects[missing].error);
  EXPECT_EQ(effects.builtins.size(), 1u);  // "noise" shared by both effects
  // These are references, so the checks after the next frame see the channels that frame fills in.
  const auto& ra = renderer->shader_effects.at(*effects.effects[a].effect_id);
  const auto& rb = renderer->shader_effects.at(*effects.effects[b].effect_id);
  EXPECT_EQ(ra.channels[0], effects.builtins.at("noise"));
  EXPECT_EQ(rb.channels[3], effects.builtins.at("noise"));
  EXPECT_FALSE(ra.channels[1]);  // the images are still being read
  // The noise input was bound at once and left the list; clouds.png and bad.png are still pending.
  EXPECT_EQ(effects.effects[a].inputs.size(), 2u);
  frame();
  EXPECT_TRUE(ra.channels[1]);
  EXPECT_EQ(ra.channels[1], rb.channels[0]);  // one texture for one image
  EXPECT_EQ(renderer->shader_effects.at(*effects.effects[c].effect_id).channels[1], ra.channels[1]);
  EXPECT_EQ(effects.images.size(), 1u);
  EXPECT_FALSE(ra.channels[2]);
  // An input that failed leaves the list too, which keeps its warning from coming back on later
  // frames.
  EXPECT_TRUE(effects.effects[a].inputs.empty());
  std::size_t errors = 0;
  std::size_t warns = 0;
  for (const std::string& line : log.of("ERROR"))
    errors += line.starts_with("ostrel_scene::shaders: fx/huge.wgsl: ");
  for (const std::string& line : log.of("WARN"))
    warns += line.starts_with("ostrel_scene::shaders: fx/a.wgsl: iChannel2: ");
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(warns, 1u);
  frame();
  EXPECT_EQ(log.count("WARN"), 1u);  // once
}

}  // namespace
}  // namespace ostrel_scene::shaders
