// Construction, targets and resize, and the resource tables, on the stand-in.

#include <gtest/gtest.h>

#include "d3d11_native.hpp"
#include "render_support.hpp"

namespace ostrel_render::testing {
namespace {

using ostrel_gpu::BindingKind;
using ostrel_gpu::BindingResource;

TEST_F(RendererTest, TheThirteenPipelinesInTableOrder) {
  Renderer r = make();
  const std::vector<ostrel_gpu::PipelineId> ids = r.pipeline_ids();
  ASSERT_EQ(ids.size(), 13u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i);
  const std::vector<ostrel_gpu::PipelineDesc> table = renderer::builtin_pipelines(r.samples);
  std::vector<std::string> labels;
  for (const auto& d : table) labels.push_back(d.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"lit", "lit", "lit", "lit", "shadow", "debug lines", "bloom prefilter",
                                      "bloom down", "bloom up", "post", "overlay", "sprites", "sprites"}));
  struct Want {
    D3D11_BLEND dest;
    D3D11_CULL_MODE cull;
    BOOL depth;
    D3D11_DEPTH_WRITE_MASK write;
    D3D11_COMPARISON_FUNC func;
    BOOL multisample;
    int bias;
  };
  const D3D11_BLEND kZero = D3D11_BLEND_ZERO;
  const D3D11_BLEND kInv = D3D11_BLEND_INV_SRC_ALPHA;
  const D3D11_BLEND kOne = D3D11_BLEND_ONE;
  const auto kAll = D3D11_DEPTH_WRITE_MASK_ALL;
  const auto kNone = D3D11_DEPTH_WRITE_MASK_ZERO;
  const Want want[13] = {
      {kZero, D3D11_CULL_BACK, TRUE, kAll, D3D11_COMPARISON_GREATER, TRUE, 0},
      {kZero, D3D11_CULL_NONE, TRUE, kAll, D3D11_COMPARISON_GREATER, TRUE, 0},
      {kInv, D3D11_CULL_BACK, TRUE, kNone, D3D11_COMPARISON_GREATER, TRUE, 0},
      {kInv, D3D11_CULL_NONE, TRUE, kNone, D3D11_COMPARISON_GREATER, TRUE, 0},
      {kZero, D3D11_CULL_BACK, TRUE, kAll, D3D11_COMPARISON_LESS_EQUAL, FALSE, 2},
      {kZero, D3D11_CULL_NONE, TRUE, kNone, D3D11_COMPARISON_GREATER_EQUAL, TRUE, 0},
      {kZero, D3D11_CULL_NONE, FALSE, kNone, D3D11_COMPARISON_ALWAYS, FALSE, 0},
      {kZero, D3D11_CULL_NONE, FALSE, kNone, D3D11_COMPARISON_ALWAYS, FALSE, 0},
      {kOne, D3D11_CULL_NONE, FALSE, kNone, D3D11_COMPARISON_ALWAYS, FALSE, 0},
      {kZero, D3D11_CULL_NONE, FALSE, kNone, D3D11_COMPARISON_ALWAYS, FALSE, 0},
      {kInv, D3D11_CULL_NONE, FALSE, kNone, D3D11_COMPARISON_ALWAYS, FALSE, 0},
      {kInv, D3D11_CULL_NONE, TRUE, kNone, D3D11_COMPARISON_GREATER, TRUE, 0},
      {kOne, D3D11_CULL_NONE, TRUE, kNone, D3D11_COMPARISON_GREATER, TRUE, 0},
  };
  auto& pipelines = r.device().native().pipelines;
  for (std::size_t i = 0; i < 13; ++i) {
    const auto& p = pipelines[ids[i]];
    D3D11_BLEND_DESC bd{};
    p.blend->GetDesc(&bd);
    D3D11_RASTERIZER_DESC rd{};
    p.rasterizer->GetDesc(&rd);
    D3D11_DEPTH_STENCIL_DESC dd{};
    p.depth->GetDesc(&dd);
    EXPECT_EQ(bd.RenderTarget[0].DestBlend, want[i].dest) << i;
    EXPECT_EQ(rd.CullMode, want[i].cull) << i;
    EXPECT_EQ(dd.DepthEnable, want[i].depth) << i;
    EXPECT_EQ(dd.DepthWriteMask, want[i].write) << i;
    EXPECT_EQ(dd.DepthFunc, want[i].func) << i;
    EXPECT_EQ(rd.MultisampleEnable, want[i].multisample) << i;
    EXPECT_EQ(rd.DepthBias, want[i].bias) << i;
    EXPECT_EQ(rd.SlopeScaledDepthBias, want[i].bias == 2 ? 2.0f : 0.0f) << i;
    EXPECT_EQ(p.topology, i == 5 ? D3D11_PRIMITIVE_TOPOLOGY_LINELIST : D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST)
        << i;
    EXPECT_EQ(static_cast<bool>(p.pixel), i != 4) << i;
    EXPECT_EQ(static_cast<bool>(p.input), i < 6 || i >= 10) << i;
  }
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "ostrel_render::renderer: GPU: Stand-in adapter (Direct3D 11), MSAA x4, HDR, 3 shadow "
                "cascades at 2048"}));
  ASSERT_EQ(r.materials.size(), 1u);
  EXPECT_EQ(r.materials[0].roughness, 0.5f);
  EXPECT_EQ(r.materials[0].alpha_mode, AlphaMode::Opaque);
}

TEST_F(RendererTest, SampleCountRule) {
  for (auto [msaa, samples] : {std::pair{0u, 1u}, {2u, 1u}, {3u, 1u}, {4u, 4u}, {8u, 4u}}) {
    Renderer r = make(160, 90, msaa);
    EXPECT_EQ(r.samples, samples) << msaa;
    EXPECT_EQ(r.targets().msaa, samples > 1);
    EXPECT_EQ(r.targets().msaa_color.has_value(), samples > 1);
  }
}

TEST_F(RendererTest, APipelineFailureEndsConstruction) {
  ostrel_platform::win32::Window window(ostrel_test_support::test_window());
  st::fail_next("CreateRasterizerState", E_FAIL);
  auto r = Renderer::create(window, 4, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Creating rasterizer state failed (error 0x80004005)");
  st::fail_next("CreateSwapChainForHwnd", DXGI_ERROR_UNSUPPORTED);
  auto again = Renderer::create(window, 4, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Creating the swap chain failed (error 0x887a0004)");
  EXPECT_EQ(st::live_count(""), 0u);
}

TEST_F(RendererTest, ResizesKeepTheLiveObjectCounts) {
  Renderer r = make(160, 90);
  r.resize(200, 100);
  const std::size_t live = st::live_count("");
  const std::size_t textures = st::live_count("ID3D11Texture2D");
  for (int i = 0; i < 100; ++i) r.resize(i % 2 == 0 ? 320 : 200, i % 2 == 0 ? 180 : 100);
  EXPECT_EQ(st::live_count(""), live);
  EXPECT_EQ(st::live_count("ID3D11Texture2D"), textures);
  r.resize(200, 100);  // the current size: nothing is made or released
  r.resize(0, 50);
  EXPECT_EQ(st::live_count(""), live);
  EXPECT_EQ(r.width, 200u);
}

// A swap chain that refuses a resize keeps its old size, and so do the
// renderer and its targets; asking for the same size again then resizes.
TEST_F(RendererTest, AFailedSwapChainResizeKeepsOneSizeAndARetryWorks) {
  Renderer r = make(160, 90);
  logged().clear();
  const std::size_t textures = st::live_count("ID3D11Texture2D");
  st::fail_next("ResizeBuffers", DXGI_ERROR_DEVICE_REMOVED);
  r.resize(200, 100);
  EXPECT_EQ(logged(), (std::vector<std::string>{"ostrel_gpu::d3d11: Resizing the swap chain failed (error "
                                                "0x887a0005)"}));
  EXPECT_EQ(r.width, 160u);
  EXPECT_EQ(r.height, 90u);
  EXPECT_EQ(r.device().width(), 160u);
  EXPECT_EQ(r.device().height(), 90u);
  ASSERT_FALSE(r.targets().levels.empty());
  EXPECT_EQ(r.targets().levels[0].width, 80u);
  EXPECT_EQ(st::live_count("ID3D11Texture2D"), textures);
  RenderFrame f;
  r.render(f);
  EXPECT_FALSE(r.last_frame_skipped);

  r.resize(200, 100);
  EXPECT_EQ(r.width, 200u);
  EXPECT_EQ(r.height, 100u);
  EXPECT_EQ(r.device().width(), 200u);
  EXPECT_EQ(r.device().height(), 100u);
  EXPECT_EQ(r.targets().levels[0].width, 100u);
  EXPECT_EQ(r.targets().levels[0].height, 50u);
  r.render(f);
  EXPECT_FALSE(r.last_frame_skipped);
}

TEST_F(RendererTest, TheBloomChain) {
  Renderer r = make(160, 90);
  struct Case {
    std::uint32_t w, h;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;
  };
  const Case cases[] = {
      {1280, 720, {{640, 360}, {320, 180}, {160, 90}, {80, 45}, {40, 22}, {20, 11}}},
      {20000, 100, {{8192, 50}, {4096, 25}, {2048, 12}, {1024, 6}}},
      {10, 10, {{5, 5}}},
      {6, 6, {}},
  };
  for (const Case& c : cases) {
    r.resize(c.w, c.h);
    const RenderTargets& t = r.targets();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const BloomLevel& l : t.levels) got.emplace_back(l.width, l.height);
    EXPECT_EQ(got, c.levels) << c.w << "x" << c.h;
    EXPECT_EQ(t.down.size(), got.size());
    EXPECT_EQ(t.up.size(), got.empty() ? 0 : got.size() - 1);
    const auto& post = *r.device().native().bind_groups[t.post_group];
    EXPECT_EQ(post[1].id, got.empty() ? t.hdr : t.levels[0].texture) << "no level: post samples hdr twice";
    for (std::size_t i = 0; i + 1 < t.up.size(); ++i) {
      EXPECT_EQ(t.up[i].target, t.levels[t.levels.size() - 2 - i].texture);
    }
  }
}

TEST_F(RendererTest, TextureValidationAndMips) {
  Renderer r = make();
  std::vector<std::uint8_t> px(16, 255);
  EXPECT_EQ(r.create_texture(0, 4, px, true).error(), "texture is 0x4; sizes from 1 to 16384 are supported");
  EXPECT_EQ(r.create_texture(16385, 1, px, true).error(),
            "texture is 16385x1; sizes from 1 to 16384 are supported");
  EXPECT_EQ(r.create_texture(2, 2, std::span(px).first(15), true).error(),
            "texture data is 15 bytes, expected 16");
  EXPECT_EQ(r.create_blank_texture(0, 1, true).error(),
            "texture is 0x1; sizes from 1 to 16384 are supported");
  EXPECT_TRUE(r.textures.empty());
  auto desc_of = [&](TextureId id) {
    D3D11_TEXTURE2D_DESC d{};
    r.device().native().textures[r.textures[id].gpu]->texture->GetDesc(&d);
    return d;
  };
  TextureId one = *r.create_texture(1, 1, std::span(px).first(4), false);
  EXPECT_EQ(desc_of(one).MipLevels, 1u);
  EXPECT_EQ(desc_of(one).BindFlags, UINT{D3D11_BIND_SHADER_RESOURCE}) << "1 x 1 needs no render target";
  std::vector<std::uint8_t> wide(300 * 20 * 4, 9);
  TextureId big = *r.create_texture(300, 20, wide, true);
  EXPECT_EQ(desc_of(big).MipLevels, 9u);
  EXPECT_EQ(desc_of(big).Format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
  EXPECT_EQ(desc_of(big).MiscFlags, UINT{D3D11_RESOURCE_MISC_GENERATE_MIPS});
  TextureId blank = *r.create_blank_texture(8, 8, false);
  EXPECT_EQ(desc_of(blank).Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  r.write_texture(blank, std::vector<std::uint8_t>(8 * 8 * 4, 1));
  r.write_texture(blank, std::vector<std::uint8_t>(7));  // wrong size: nothing
  r.write_texture(99, std::vector<std::uint8_t>(4));
  r.set_texture_nearest(blank, true);
  EXPECT_EQ(r.nearest.size(), blank + 1u) << "grown with zeros up to the id";
  EXPECT_EQ(r.nearest[one], 0);
  r.set_texture_nearest(0xFFFFFFFFu, true);  // no such texture: ignored, nothing allocated
  EXPECT_EQ(r.nearest.size(), blank + 1u);
  EXPECT_EQ(r.textures[big].srgb, 1);
  EXPECT_EQ(r.textures[blank].srgb, 0);
}

TEST(MaterialUniform, Bytes) {
  MaterialDesc mask;
  mask.alpha_mode = AlphaMode::Mask;
  mask.alpha_cutoff = 0.0f;
  mask.normal_scale = 0.0f;
  EXPECT_EQ(renderer::material_uniform(mask)[12], 0.0001f);
  EXPECT_EQ(renderer::material_uniform(mask)[10], 0.0f) << "no normal texture: no normal mapping";
  mask.normal_texture = 3;
  EXPECT_EQ(renderer::material_uniform(mask)[10], 0.0001f);
  MaterialDesc opaque;
  opaque.alpha_cutoff = 0.7f;
  opaque.occlusion_strength = 0.3f;
  const auto u = renderer::material_uniform(opaque);
  EXPECT_EQ(u[12], 0.0f);
  EXPECT_EQ(u[11], 0.0f) << "no occlusion texture";
  EXPECT_EQ(u[15], 0.0f);
  MaterialDesc blend;
  blend.alpha_mode = AlphaMode::Blend;
  blend.unlit = true;
  blend.grid_cells = 8.0f;
  blend.occlusion_texture = 1;
  blend.occlusion_strength = 0.3f;
  blend.base_color = {0.1f, 0.2f, 0.3f, 0.4f};
  const auto b = renderer::material_uniform(blend);
  EXPECT_EQ((std::array<float, 4>{b[0], b[1], b[2], b[3]}), (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ((std::array<float, 4>{b[12], b[13], b[14], b[15]}),
            (std::array<float, 4>{0.0f, 1.0f, 8.0f, 1.0f}));
  EXPECT_EQ(b[11], 0.3f);
}

TEST_F(RendererTest, MaterialBindGroupsTakeDefaultsForMissingTextures) {
  Renderer r = make();
  std::vector<std::uint8_t> px(4, 255);
  TextureId t = *r.create_texture(1, 1, px, true);
  MaterialDesc d;
  d.base_color_texture = t;
  d.normal_texture = 77;  // not in the table
  MaterialId m = r.create_material(d);
  EXPECT_EQ(m, 1u);
  const auto& group = *r.device().native().bind_groups[r.material_gpu[m].bind_group];
  ASSERT_EQ(group.size(), 7u);
  const auto& zero = *r.device().native().bind_groups[r.material_gpu[0].bind_group];
  EXPECT_EQ(group[0].tag, BindingKind::Uniform);
  EXPECT_EQ(group[1].id, r.textures[t].gpu);
  EXPECT_EQ(group[2].id, zero[2].id) << "white linear";
  EXPECT_EQ(group[3].id, zero[3].id) << "flat normal";
  EXPECT_EQ(group[4].id, zero[4].id) << "white sRGB";
  EXPECT_EQ(group[5].id, zero[5].id) << "white linear";
  EXPECT_EQ(zero[1].id, zero[4].id);
  EXPECT_EQ(zero[2].id, zero[5].id);
  EXPECT_NE(zero[1].id, zero[2].id);
  EXPECT_NE(zero[3].id, zero[2].id);
  EXPECT_EQ(group[6].tag, BindingKind::Sampler);
}

constexpr const char* kEffect = R"(
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let uv = vec2<f32>(f32((i * 2u) & 2u), f32(i & 2u));
    return vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
}
@fragment
fn fs_main() -> @location(0) vec4<f32> {
    return vec4<f32>(1.0, 0.5, 0.25, 1.0);
}
)";

TEST_F(RendererTest, TruncateReleasesExactlyWhatWasMadeAfterTheMark) {
  Renderer r = make();
  r.add_mesh(meshgen::cube(1.0f));
  std::vector<std::uint8_t> px(16, 255);
  TextureId kept = *r.create_texture(2, 2, px, true);
  ShaderEffectId effect = *r.create_shader_effect(kEffect, 8, 8);
  const RendererMark mark = r.mark();
  // Timer queries come with the first frames and stay for the run.
  auto live_objects = [] { return st::live_count("") - st::live_count("ID3D11Query"); };
  const std::size_t live = live_objects();

  r.add_mesh(meshgen::sphere(1.0f, 8, 4));
  TextureId later = *r.create_texture(2, 2, px, false);
  r.set_texture_nearest(later, true);
  r.set_texture_nearest(40, true);
  MaterialDesc d;
  d.base_color_texture = later;
  r.create_material(d);
  const std::size_t pipelines = r.device().native().pipelines.size();
  ASSERT_TRUE(r.create_shader_effect(kEffect, 4, 4).has_value());
  EXPECT_EQ(r.device().native().pipelines.size(), pipelines) << "the same source: the same pipeline";
  r.set_shader_effect_input(effect, 1, later);
  RenderFrame f;
  f.sprites.push_back(Sprite{later});
  f.overlay_quad(later, {0, 0, 4, 4}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 100, 100}, 0);
  r.render(f);  // caches the sprite and overlay groups of `later`

  r.truncate(mark);
  EXPECT_EQ(r.meshes.size(), 1u);
  EXPECT_EQ(r.textures.size(), mark.textures);
  EXPECT_EQ(r.materials.size(), 1u);
  EXPECT_EQ(r.shader_effects.size(), 1u);
  EXPECT_LE(r.nearest.size(), mark.textures);
  EXPECT_FALSE(r.shader_effects[effect].channels[1]) << "a removed texture is no input any more";
  EXPECT_FALSE(r.shader_effects[effect].bind_group);
  r.render(f);
  EXPECT_EQ(live_objects(), live) << "the second effect shares the first one's pipeline";
  EXPECT_EQ(r.textures[kept].width, 2u);

  r.truncate({100, 100, 100, 100});
  EXPECT_EQ(r.meshes.size(), 1u);
}

TEST(EffectParams, DeclarationsAndNearMisses) {
  using P = std::array<float, 4>;
  const auto p = renderer::effect_params(
      "// @param speed 0 2.5\n"
      "  // @param colour 3 1 0.5 0.25 1 9   \r\n"
      "// @param high 8 1 1\n"
      "// @param neg -1 1\n"
      "// @param plus +2 7\n"
      "// @param word 1 abc 2\n"
      "//@param tight 4 1\n"
      "// @params longer 5 1\n"
      "// @param nothing\n"
      "// @param big 000000000000000000000000000006 3\n"
      "// @param big 6 _ _ 5\n"
      "fn x() {}\n");
  EXPECT_EQ(p[0], (P{2.5f, 0, 0, 0}));
  EXPECT_EQ(p[3], (P{1.0f, 0.5f, 0.25f, 1.0f}));
  EXPECT_EQ(p[2], (P{7, 0, 0, 0}));
  EXPECT_EQ(p[1], (P{0, 2, 0, 0}));
  EXPECT_EQ(p[4], (P{}));
  EXPECT_EQ(p[5], (P{}));
  EXPECT_EQ(p[6], (P{0, 0, 5, 0})) << "a later line overwrites the components it gives";
  EXPECT_EQ(p[7], (P{}));
  const auto huge = renderer::effect_params("// @param x 999999999999999999999999999999 1\n");
  for (const P& slot : huge) EXPECT_EQ(slot, (P{}));
}

TEST_F(RendererTest, ShaderEffectsFailWithoutMakingAnything) {
  Renderer r = make();
  const std::size_t live = st::live_count("");
  EXPECT_EQ(r.create_shader_effect(kEffect, 0, 10).error(),
            "a shader effect is 0x10; sizes from 1 to 16384 are supported");
  EXPECT_EQ(r.create_shader_effect(kEffect, 16385, 16).error(),
            "a shader effect is 16385x16; sizes from 1 to 16384 are supported");
  auto bad = r.create_shader_effect("fn vs_main( {", 8, 8);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Shader 'shader effect': line 1: ")) << bad.error();
  EXPECT_EQ(st::live_count(""), live);
  EXPECT_TRUE(r.textures.empty());
  auto one = r.create_shader_effect(kEffect, 1, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(r.shader_effect_texture(*one), 0u);
  EXPECT_EQ(r.textures[0].srgb, 1);
}

TEST_F(RendererTest, ShaderEffectTimeFramesAndChannels) {
  Renderer r = make();
  ShaderEffectId e = *r.create_shader_effect(kEffect, 8, 8);
  RenderFrame f;
  f.dt = 0.25f;
  r.render(f);
  ASSERT_TRUE(r.shader_effects[e].bind_group);
  const ostrel_gpu::BindGroupId group = *r.shader_effects[e].bind_group;
  f.dt = 0.5f;
  r.render(f);
  r.render(f);
  EXPECT_EQ(r.shader_effects[e].time, 1.25f);
  EXPECT_EQ(r.shader_effects[e].frame, 3u);
  EXPECT_EQ(r.stats.passes[kShadersPass].draw_calls, 1u);
  EXPECT_EQ(r.stats.passes[kShadersPass].triangles, 1u);

  std::vector<std::uint8_t> px(4, 255);
  TextureId t = *r.create_texture(1, 1, px, true);
  r.set_shader_effect_input(e, 2, t);
  EXPECT_FALSE(r.shader_effects[e].bind_group) << "a new input drops the cached group";
  r.render(f);
  ASSERT_TRUE(r.shader_effects[e].bind_group);
  const ostrel_gpu::BindGroupId rebuilt = *r.shader_effects[e].bind_group;
  EXPECT_EQ((*r.device().native().bind_groups[rebuilt])[3].id, r.textures[t].gpu);
  r.set_shader_effect_input(e, 2, t);
  r.set_shader_effect_input(e, 4, t);   // no such channel
  r.set_shader_effect_input(99, 0, t);  // no such effect
  EXPECT_EQ(r.shader_effects[e].bind_group, rebuilt) << "the same texture keeps the group";
  r.set_shader_effect_channel(e, 2, std::nullopt);
  EXPECT_FALSE(r.shader_effects[e].bind_group);
  (void)group;
}

}  // namespace
}  // namespace ostrel_render::testing
