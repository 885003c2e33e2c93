// A real shader effect: a WGSL file with a built-in noise input, drawn by the
// renderer into its target on the Direct3D 11 stand-in's OpenGL executor, and
// its output shown across the window and read back.

#include <gtest/gtest.h>

#include <d3d11_standin/test.hpp>
#include <win32_standin/test.hpp>

#include <algorithm>
#include <filesystem>

#include "assets_test_util.hpp"
#include "ostrel_render/test_window.hpp"
#include "ostrel_scene/shaders.hpp"

namespace ostrel_scene::shaders {
namespace {

namespace st = d3d11_standin::test;

// The vertex stage builds one oversized triangle from the vertex index alone: indices 0, 1 and 2
// give uv (0,0), (2,0) and (0,2), so positions (-1,1), (3,1) and (-1,-3), which cover the whole
// target without a vertex buffer. The fragment stage divides the pixel position by the size in the
// uniform block to get 0 to 1 coordinates, so a wrong size or an unbound channel 0 shows in the
// output.
constexpr const char* kNoiseEffect = R"(// @iChannel0 noise
struct Effect {
    size: vec4<f32>,
    pad0: vec4<f32>,
    time: vec4<f32>,
    pad1: vec4<f32>,
    params: array<vec4<f32>, 8>,
};
@group(0) @binding(0) var<uniform> fx: Effect;
@group(0) @binding(1) var channel0: texture_2d<f32>;
@group(0) @binding(5) var samp: sampler;

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let uv = vec2<f32>(f32((i * 2u) & 2u), f32(i & 2u));
    return vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
    let uv = p.xy / fx.size.xy;
    let n = textureSample(channel0, samp, uv);
    return vec4<f32>(n.r, n.g, n.b, 1.0);
}
)";

class ShaderPixels : public scene_test::AssetFolder {
 protected:
  void SetUp() override {
    st::reset();
    st::set_executor(st::Executor::Auto);
    win32_standin::test::reset();
    scene_test::AssetFolder::SetUp();
  }
  void TearDown() override {
    renderer.reset();
    scene_test::AssetFolder::TearDown();
    st::reset();
  }
};

TEST_F(ShaderPixels, ANoiseEffectDrawsSomethingThatIsNotUniform) {
  if (st::active_executor() != st::Executor::Gl) GTEST_SKIP() << "no OpenGL executor here";
  constexpr std::uint32_t kSide = 64;
  renderer->resize(kSide, kSide);
  write("fx/noise.wgsl", kNoiseEffect);
  ShaderEffects effects;
  std::size_t index = effects.add("fx/noise.wgsl", kSide, kSide);
  // The first update starts reading the file, pump lets the read finish, and the second update
  // creates the effect.
  effects.update(store(), *renderer);
  pump();
  effects.update(store(), *renderer);
  const ShaderEffect& effect = effects.effects[index];
  ASSERT_FALSE(effect.error) << *effect.error;
  ASSERT_TRUE(effect.effect_id);
  ostrel_render::TextureId target = renderer->shader_effects.at(*effect.effect_id).target;

  // The effect's output across the whole window, through the overlay.
  ostrel_render::RenderFrame frame;
  // Window, target and quad are 64 by 64, so the output is shown at its own size.
  frame.overlay_quad(target, {0, 0, static_cast<float>(kSide), static_cast<float>(kSide)}, {0, 0, 1, 1},
                     {1, 1, 1, 1}, {0, 0, static_cast<float>(kSide), static_cast<float>(kSide)}, 0);
  (void)renderer->render(frame);
  auto image = st::presented();
  ASSERT_TRUE(image.has_value());
  std::filesystem::create_directories("images");
  st::write_png("images/shader_effect_noise.png", *image);
  // The bounds start crossed, so the first pixel sets both. A flat picture gives a difference of
  // 0.
  std::uint8_t lo = 255;
  std::uint8_t hi = 0;
  for (std::uint32_t y = 0; y < image->height; ++y) {
    for (std::uint32_t x = 0; x < image->width; ++x) {
      lo = std::min(lo, image->at(x, y, 0));
      hi = std::max(hi, image->at(x, y, 0));
    }
  }
  EXPECT_GT(hi - lo, 20) << "the noise input reaches the effect's output";
}

}  // namespace
}  // namespace ostrel_scene::shaders
