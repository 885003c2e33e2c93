// The uniform bytes the renderer writes, read from a recording context.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "recording_context.hpp"
#include "render_support.hpp"

namespace ostrel_render::testing {
namespace {

using ostrel_gpu::testing::Recorder;
using ostrel_gpu::testing::Recording;

// The element count comes from integer division, so 192 bytes give 48 floats and a remainder of
// one to three bytes is dropped. Copying with memcpy avoids reading the byte storage through a
// float pointer.
std::vector<float> floats(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The last whole-buffer write of `buffer` in the recording.
std::vector<float> last_write(Renderer& r, Recording& rec, ostrel_gpu::BufferId buffer) {
  // Recorded updates name their target by native pointer, so the buffer id is resolved to that
  // pointer before comparing.
  const void* target = r.device().native().buffers[buffer].buffer.get();
  for (auto it = rec.updates().rbegin(); it != rec.updates().rend(); ++it) {
    if (it->resource == target) return floats(it->bytes);
  }
  // An empty result means nothing wrote the buffer; callers must check the size before indexing.
  return {};
}

// The number after each parameter name is its slot. The test finds `speed` in slot 0 at float 16
// and `tint` in slot 3 at float 28, which is 16 + 3 * 4.
constexpr const char* kEffect = R"(
// @param speed 0 2.5
// @param tint 3 1 0.5 0.25 1
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let uv = vec2<f32>(f32((i * 2u) & 2u), f32(i & 2u));
    return vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
}
@fragment
fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)";

TEST_F(RendererTest, EffectUniformOverThreeFrames) {
  Renderer r = make();
  ShaderEffectId e = *r.create_shader_effect(kEffect, 32, 16);
  RenderFrame f;
  const float dts[3] = {0.25f, 0.5f, 0.5f};
  // The expected time is the sum of the earlier frames' steps, without the current one: 0, then
  // 0.25, then 0.25 + 0.5 = 0.75.
  const float times[3] = {0.0f, 0.25f, 0.75f};
  for (int k = 0; k < 3; ++k) {
    f.dt = dts[k];
    // Each frame gets its own recording, made before the render, so the write found belongs to
    // that frame.
    Recording rec(r.device());
    r.render(f);
    const std::vector<float> u = last_write(r, rec, r.shader_effects[e].uniform);
    // This has to be an ASSERT, because the iterator ranges below run up to float 32 and would be
    // invalid on a shorter vector.
    ASSERT_EQ(u.size(), 48u);
    EXPECT_EQ((std::vector<float>(u.begin(), u.begin() + 4)), (std::vector<float>{32, 16, 1, 0}));
    EXPECT_EQ((std::vector<float>(u.begin() + 8, u.begin() + 12)),
              (std::vector<float>{times[k], dts[k], static_cast<float>(k), 0}))
        << "frame " << k;
    EXPECT_EQ((std::vector<float>(u.begin() + 16, u.begin() + 20)), (std::vector<float>{2.5f, 0, 0, 0}));
    EXPECT_EQ((std::vector<float>(u.begin() + 28, u.begin() + 32)), (std::vector<float>{1, 0.5f, 0.25f, 1}));
    // The floats between the checked groups must be written as zero.
    for (int i : {4, 5, 6, 7, 12, 13, 14, 15}) EXPECT_EQ(u[i], 0.0f);
  }
}

TEST_F(RendererTest, FrameUniformAndPostParameters) {
  Renderer r = make(160, 90);
  RenderFrame f;
  f.camera.position = {1, 2, 3};
  // Looking from z = 3 to z = 0 makes the view direction (0, 0, -1), expected at floats 20 to 22.
  f.camera.target = {1, 2, 0};
  // The length of 2 is deliberate input: the uniform must hold the direction both normalised and
  // negated, (0, 1, 0).
  f.sun_direction = {0, -2, 0};
  f.sun_color = {1, 0.5f, 0.25f, 0.75f};
  // Intensity scales only the colour channels: (1, 0.5, 0.25) becomes (2, 1, 0.5), while the
  // fourth value stays 0.75.
  f.sun_intensity = 2.0f;
  f.exposure = 1.5f;
  f.bloom_strength = 0.25f;
  f.lights.resize(3);
  Recording rec(r.device());
  r.render(f);
  // The frame uniform is the only 400-byte write.
  std::vector<float> g;
  for (const Recorder::Update& u : rec.updates()) {
    if (u.bytes.size() == 400) g = floats(u.bytes);
  }
  ASSERT_EQ(g.size(), 100u);
  const auto vp = renderer::view_projection(f.camera, 160.0f / 90.0f).to_cols_array();
  EXPECT_EQ((std::vector<float>(g.begin(), g.begin() + 16)), (std::vector<float>(vp.begin(), vp.end())));
  EXPECT_EQ((std::vector<float>(g.begin() + 16, g.begin() + 20)), (std::vector<float>{1, 2, 3, 1}));
  EXPECT_EQ((std::vector<float>(g.begin() + 20, g.begin() + 24)), (std::vector<float>{0, 0, -1, 0}));
  EXPECT_EQ((std::vector<float>(g.begin() + 24, g.begin() + 28)), (std::vector<float>{0, 1, 0, 0}))
      << "towards the sun";
  EXPECT_EQ((std::vector<float>(g.begin() + 28, g.begin() + 32)), (std::vector<float>{2, 1, 0.5f, 0.75f}));
  EXPECT_EQ(g[40], 3.0f) << "light count";
  EXPECT_FLOAT_EQ(g[47], 0.85f * g[46]) << "fade start";
  EXPECT_EQ(g[51], 1.0f) << "sun shadows on";
  const auto c0 = r.frame_cascades()[0].view_proj.to_cols_array();
  EXPECT_EQ((std::vector<float>(g.begin() + 52, g.begin() + 68)), (std::vector<float>(c0.begin(), c0.end())));

  // Post parameters: exposure and the bloom strength used.
  std::vector<float> post;
  for (const Recorder::Update& u : rec.updates()) {
    if (u.bytes.size() == 16) {
      const std::vector<float> p = floats(u.bytes);
      // Other 16-byte writes may occur, so the exposure of 1.5 in the first float picks out the
      // post parameters. The last match wins.
      if (p[0] == 1.5f) post = p;
    }
  }
  EXPECT_EQ(post, (std::vector<float>{1.5f, 0.25f, 0, 0}));

  f.bloom_strength = 0.0f;
  f.shadows = false;
  Recording off(r.device());
  r.render(f);
  // `g` and `post` still hold the first render's values. If the second render wrote neither, the
  // checks would see 1 and 0.25 and fail.
  for (const Recorder::Update& u : off.updates()) {
    if (u.bytes.size() == 400) g = floats(u.bytes);
    if (u.bytes.size() == 16 && floats(u.bytes)[0] == 1.5f) post = floats(u.bytes);
  }
  EXPECT_EQ(g[51], 0.0f) << "sun shadows off";
  EXPECT_EQ(post, (std::vector<float>{1.5f, 0.0f, 0, 0})) << "no bloom ran";
}

}  // namespace
}  // namespace ostrel_render::testing
