// Real pixels, drawn by the renderer on the Direct3D 11 stand-in's OpenGL
// executor and read back: a shader effect with a built-in noise input, and
// a burst of particles.

#include <gtest/gtest.h>

#include <d3d11_standin/test.hpp>
#include <win32_standin/test.hpp>

#include <algorithm>
#include <filesystem>

#include "assets_test_util.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/particles.hpp"
#include "ostrel_scene/shaders.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace ostrel_scene {
namespace {

namespace st = d3d11_standin::test;

// The WGSL text of the effect under test. The comment on its first line is part of the text and
// asks for noise on channel 0, which the shader samples at binding 1. vs_main needs no vertex
// buffer: indices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), so positions (-1,1), (3,1) and
// (-1,-3), one triangle that covers the whole target. fs_main then copies the noise straight to
// the output.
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

class Pixels : public scene_test::AssetFolder {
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

TEST_F(Pixels, ANoiseEffectDrawsSomethingThatIsNotUniform) {
  // Without the OpenGL executor there are no real pixels to judge, so the test is skipped rather
  // than failed.
  if (st::active_executor() != st::Executor::Gl) GTEST_SKIP() << "no OpenGL executor here";
  constexpr std::uint32_t kSide = 64;
  renderer->resize(kSide, kSide);
  write("fx/noise.wgsl", kNoiseEffect);
  shaders::ShaderEffects effects;
  std::size_t index = effects.add("fx/noise.wgsl", kSide, kSide);
  // The shader's text comes through the store, so one update alone is not relied on: the pump
  // between the two lets the file arrive, and the effect is checked only after the second.
  effects.update(store(), *renderer);
  pump();
  effects.update(store(), *renderer);
  const shaders::ShaderEffect& effect = effects.effects[index];
  // The streamed operand is evaluated only when the assertion fails, so error is dereferenced only
  // when it holds a message.
  ASSERT_FALSE(effect.error) << *effect.error;
  ASSERT_TRUE(effect.effect_id);
  ostrel_render::TextureId target = renderer->shader_effects.at(*effect.effect_id).target;

  // The effect's output across the whole window, through the overlay.
  ostrel_render::RenderFrame frame;
  frame.overlay_quad(target, {0, 0, static_cast<float>(kSide), static_cast<float>(kSide)}, {0, 0, 1, 1},
                     {1, 1, 1, 1}, {0, 0, static_cast<float>(kSide), static_cast<float>(kSide)}, 0);
  (void)renderer->render(frame);
  auto image = st::presented();
  ASSERT_TRUE(image.has_value());
  std::filesystem::create_directories("images");
  st::write_png("images/shader_effect_noise.png", *image);
  // Starting from the opposite ends lets the first pixel set both values. A flat image at 128
  // would give 128 - 128 = 0 and fail the check below.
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

TEST_F(Pixels, ABurstOfParticlesIsDrawnAroundItsEmitter) {
  if (st::active_executor() != st::Executor::Gl) GTEST_SKIP() << "no OpenGL executor here";
  constexpr std::uint32_t kW = 96;
  constexpr std::uint32_t kH = 64;
  renderer->resize(kW, kH);
  // With a rate of 0 the burst is the one source of particles, which makes the count of 60 exact.
  // The lifetime of 5 seconds outlasts the simulated time.
  write("fx/pop.particles",
        R"({"emitters":[{"rate":0,"bursts":[{"count":60}],"lifetime":5,"speed":[20,60],"spread":180,)"
        R"("size":[20,30],"color":[[0,"#ffcc44"],[1,"#ff440000"]],"texture":"soft"}]})");
  ostrel_ecs::Entity e = world.spawn();
  world.insert(e, ostrel_math::transform::Transform{});
  world.insert(e, particles::ParticleEmitter{"fx/pop.particles", true, 0.01f, 1.0f});
  transforms::TransformCache cache;
  particles::ParticleSystem system;
  ostrel_render::RenderFrame frame;
  // The camera looks from z = 2 at the origin, where the default Transform puts the emitter, so
  // the burst lands in the middle of the image.
  frame.camera.position = {0, 0, 2};
  frame.camera.target = {0, 0, 0};
  frame.clear_color = {0, 0, 0, 1};
  // Sun, sky, ground and bloom are all put out over a black clear colour, leaving the particles to
  // light the image.
  frame.sun_intensity = 0.0f;
  frame.sky_color = {0, 0, 0, 1};
  frame.ground_color = {0, 0, 0, 1};
  frame.bloom_strength = 0.0f;
  // Twenty steps of 1/60 s make a third of a second. The pump comes first so that the particle
  // file can load, and the transform cache is brought up to date before the system that reads it.
  for (int k = 0; k < 20; ++k) {
    pump();
    cache.update(world, 1.0f);
    system.update(world, cache, store(), *renderer, 1.0f / 60.0f);
  }
  frame.clear_lists();
  system.draw(frame);
  ASSERT_EQ(frame.sprites.size(), 60u);
  (void)renderer->render(frame);
  auto image = st::presented();
  ASSERT_TRUE(image.has_value());
  std::filesystem::create_directories("images");
  st::write_png("images/particles_burst.png", *image);
  // Both colour stops begin with ff, so the red channel tells a particle from the black
  // background.
  auto red = [&](std::uint32_t x, std::uint32_t y) { return image->at(x, y, 0); };
  EXPECT_GT(red(kW / 2, kH / 2), 100) << "the middle of the burst is lit";
  EXPECT_LT(red(1, 1), 10) << "the corner is not";
}

}  // namespace
}  // namespace ostrel_scene
