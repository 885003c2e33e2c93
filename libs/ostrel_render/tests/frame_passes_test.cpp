// Frame preparation and the passes of a whole frame, checked against the
// stand-in's draw log.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "d3d11_native.hpp"
#include "render_support.hpp"

namespace ostrel_render::testing {
namespace {

using ostrel_math::Vec4;

Vec4 project(const Mat4& m, Vec3 p) {
  Vec4 c = m * Vec4{p.x, p.y, p.z, 1.0f};
  return {c.x / c.w, c.y / c.w, c.z / c.w, c.w};
}

TEST(ViewProjection, ReversedInfiniteDepthAndAxes) {
  Camera cam;
  cam.position = {0, 0, 0};
  cam.target = {0, 0, -1};
  cam.fov_y = 1.5707964f;
  cam.near = 0.1f;
  const Mat4 vp = renderer::view_projection(cam, 1.0f);
  EXPECT_NEAR(project(vp, {0, 0, -0.1f}).z, 1.0f, 1e-6f);
  EXPECT_NEAR(project(vp, {0, 0, -1.0f}).z, 0.1f, 1e-6f);
  EXPECT_GT(project(vp, {0, 0, -1e6f}).z, 0.0f);
  EXPECT_NEAR(project(vp, {1, 0, -1}).x, 1.0f, 1e-5f) << "right is +x";
  EXPECT_NEAR(project(vp, {0, 1, -1}).y, 1.0f, 1e-5f) << "up is +y";
  EXPECT_NEAR(project(renderer::view_projection(cam, 2.0f), {1, 0, -1}).x, 0.5f, 1e-5f);

  // Degenerate cameras still give finite matrices.
  Camera same = cam;
  same.target = same.position;
  Camera parallel = cam;
  parallel.up = {0, 0, -3};
  Camera flat = cam;
  flat.near = 0.0f;
  for (const Camera& c : {same, parallel, flat}) {
    for (float v : renderer::view_projection(c, 1.0f).to_cols_array()) EXPECT_TRUE(std::isfinite(v));
  }
  EXPECT_NEAR(project(renderer::view_projection(flat, 1.0f), {0, 0, -0.01f}).z, 1.0f, 1e-5f);
  EXPECT_NEAR(project(renderer::view_projection(same, 1.0f), {0, 0, -1.0f}).z, 0.1f, 1e-6f)
      << "looks down -z";
}

TEST(Cascades, SplitsSnappingAndFloors) {
  Camera cam;
  const auto c =
      renderer::cascades(cam, 16.0f / 9.0f, 90.0f, ostrel_math::normalize(Vec3{-0.4f, -1.0f, -0.3f}));
  EXPECT_LT(c[0].far_distance, c[1].far_distance);
  EXPECT_LT(c[1].far_distance, c[2].far_distance);
  EXPECT_NEAR(c[2].far_distance, 90.0f, 1e-3f);
  auto d = [](float t) { return 0.25f * (0.1f + t * 89.9f) + 0.75f * 0.1f * std::pow(900.0f, t); };
  EXPECT_NEAR(c[0].far_distance, d(1.0f / 3.0f), 1e-4f);
  for (const Cascade& k : c) {
    const Vec4 o = k.view_proj * Vec4{0, 0, 0, 1};
    EXPECT_NEAR(o.x * 1024.0f, std::round(o.x * 1024.0f), 1e-2f) << "the origin sits on a texel";
    EXPECT_NEAR(o.y * 1024.0f, std::round(o.y * 1024.0f), 1e-2f);
    const float r = k.texel * 2048.0f / 2.0f;
    EXPECT_EQ(r * 16.0f, std::ceil(r * 16.0f)) << "radius in sixteenths";
  }
  Camera tiny = cam;
  tiny.near = 0.001f;
  const auto t = renderer::cascades(tiny, 1.0f, 0.01f, {0, -1, 0});
  EXPECT_NEAR(t[2].far_distance, 0.02f, 1e-6f) << "twice the floored near plane";
  for (float v : t[0].view_proj.to_cols_array()) EXPECT_TRUE(std::isfinite(v));
}

TEST(PostCurves, TonemapAndBloomWeights) {
  EXPECT_EQ(renderer::tonemap(0.0f), 0.0f);
  EXPECT_NEAR(renderer::tonemap(1e6f), 1.0f, 1e-3f);
  EXPECT_LT(renderer::tonemap(0.5f), renderer::tonemap(1.0f));
  EXPECT_FLOAT_EQ(0.125f + 4 * 0.03125f + 4 * 0.0625f + 4 * 0.125f, 1.0f) << "13-tap reduction";
  EXPECT_FLOAT_EQ((4.0f + 4 * 2.0f + 4 * 1.0f) / 16.0f, 1.0f) << "3x3 tent";
}

TEST(LightRecord, SpotConesAndFallbacks) {
  Light spot;
  spot.kind = kSpotLight;
  spot.inner = 0.5f;
  spot.outer = 0.5f;
  spot.direction = {0, 0, 0};
  spot.color = {1, 0.5f, 0.25f, 1};
  spot.intensity = 2.0f;
  const auto r = renderer::light_record(spot, 7);
  EXPECT_EQ((std::array<float, 4>{r[4], r[5], r[6], r[7]}), (std::array<float, 4>{2, 1, 0.5f, 1}));
  EXPECT_EQ((std::array<float, 3>{r[8], r[9], r[10]}), (std::array<float, 3>{0, -1, 0}));
  EXPECT_FLOAT_EQ(r[11], std::cos(0.5f));
  EXPECT_GE(r[12], r[11] + 1e-4f) << "smoothstep never divides by zero";
  EXPECT_EQ(r[13], 7.0f);
  Light point;
  const auto p = renderer::light_record(point, 0);
  EXPECT_EQ(p[11], -2.0f);
  EXPECT_EQ(p[12], 0.0f);
  EXPECT_EQ(p[7], 0.0f);
}

Mat4 at(Vec3 p) {
  return Mat4::from_translation(p);
}

TEST_F(RendererTest, BatchesSortAndSkip) {
  Renderer r = make();
  MeshId cube = r.add_mesh(meshgen::cube(1.0f));
  MeshId ball = r.add_mesh(meshgen::sphere(1.0f, 8, 4));
  MaterialDesc glass;
  glass.alpha_mode = AlphaMode::Blend;
  MaterialId blend = r.create_material(glass);
  MaterialDesc two;
  two.double_sided = true;
  MaterialId sided = r.create_material(two);
  RenderFrame f;
  f.camera.position = {0, 0, 0};
  f.camera.target = {0, 0, -1};
  f.draw(ball, 0, at({0, 0, -3}), {1, 0, 0, 1}, {});
  f.draw(cube, sided, at({0, 0, -3}), {}, {});
  f.draw(cube, blend, at({0, 0, -5}), {}, {});
  f.draw(cube, 0, at({0, 0, -3}), {0, 1, 0, 1}, {});
  f.draw(ball, blend, at({0, 0, -9}), {}, {});
  f.draw(cube, 99, at({0, 0, -2}), {}, {});  // unknown material: material 0
  f.draw(42, 0, at({0, 0, -2}), {}, {});     // unknown mesh: not drawn
  f.draw(cube, blend, at({0, 0, -1}), {}, {});
  f.instances.pop_back();  // the last draw has no instance: walked to the shorter list
  r.render(f);
  const std::vector<Batch>& b = r.batches();
  ASSERT_EQ(b.size(), 5u);
  // Opaque by (double-sided, material, mesh); recoloured copies share a batch.
  EXPECT_EQ((std::vector<std::uint32_t>{b[0].kind, b[0].material, b[0].mesh, b[0].first, b[0].count}),
            (std::vector<std::uint32_t>{0, 0, cube, 0, 2}));
  EXPECT_EQ((std::vector<std::uint32_t>{b[1].kind, b[1].mesh, b[1].count}),
            (std::vector<std::uint32_t>{0, ball, 1}));
  EXPECT_EQ((std::vector<std::uint32_t>{b[2].kind, b[2].material}), (std::vector<std::uint32_t>{1, sided}));
  // Blended ones after them, farthest first: 9, then 5.
  EXPECT_EQ((std::vector<std::uint32_t>{b[3].kind, b[3].mesh, b[3].first}),
            (std::vector<std::uint32_t>{2, ball, 4}));
  EXPECT_EQ((std::vector<std::uint32_t>{b[4].kind, b[4].mesh, b[4].first}),
            (std::vector<std::uint32_t>{2, cube, 5}));
  EXPECT_EQ(r.stats.passes[kOpaquePass].draw_calls, 3u);
  EXPECT_EQ(r.stats.passes[kOpaquePass].instances, 4u);
  EXPECT_EQ(r.stats.passes[kOpaquePass].triangles, 3u * 12u + 8u * 4u * 2u);
  EXPECT_EQ(r.stats.passes[kTransparentPass].draw_calls, 2u);
  EXPECT_EQ(r.stats.passes[kShadowPass].draw_calls, 3u * 3u) << "every opaque batch in each cascade";
}

TEST_F(RendererTest, LightsAndShadowTiles) {
  Renderer r = make();
  RenderFrame f;
  f.camera.position = {0, 0, 0};
  for (int i = 0; i < 40; ++i) {
    Light l;
    l.position = {static_cast<float>(i + 1), 0, 0};
    f.lights.push_back(l);
  }
  Light dark;
  dark.range = 0.0f;
  f.lights.insert(f.lights.begin(), dark);
  r.render(f);
  EXPECT_EQ(r.stats.lights, 32u);
  EXPECT_EQ(r.light_records()[0], 1.0f) << "the nearest first; the light of range 0 never";
  EXPECT_EQ(r.light_records()[16 * 31], 32.0f);
  EXPECT_EQ(r.shadow_tiles_used(), 0u);

  f.lights.clear();
  for (int i = 0; i < 6; ++i) {
    Light l;
    l.position = {0, 1, static_cast<float>(-i - 1)};
    l.shadow = 1.0f;
    f.lights.push_back(l);
  }
  Light spot;
  spot.kind = kSpotLight;
  spot.outer = 0.6f;
  spot.inner = 0.4f;
  spot.position = {0, 2, -20};
  spot.shadow = 0.5f;
  f.lights.push_back(spot);
  r.render(f);
  EXPECT_EQ(r.shadow_tiles_used(), 31u);
  const std::vector<float>& rec = r.light_records();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rec[16 * i + 13], static_cast<float>(6 * i + 1)) << i;
  EXPECT_EQ(rec[16 * 5 + 13], 0.0f) << "the sixth finds two tiles and casts no shadow";
  EXPECT_EQ(rec[16 * 6 + 13], 31.0f) << "the spot light still gets tile 30";
  // Cascades (3 x 0 batches) and one atlas pass; no geometry to draw.
  EXPECT_EQ(r.stats.passes[kShadowPass].draw_calls, 0u);
}

TEST_F(RendererTest, GrowingListsReallocateToPowersOfTwo) {
  Renderer r = make();
  MeshId cube = r.add_mesh(meshgen::cube(0.1f));
  RenderFrame f;
  for (int i = 0; i < 1500; ++i) f.draw(cube, 0, at({0, 0, -5}), {}, {});
  for (int i = 0; i < 300; ++i) f.sprites.push_back(Sprite{});
  for (int i = 0; i < 5000; ++i) f.debug_point({}, 1.0f, {1, 1, 1, 1});
  for (int i = 0; i < 257; ++i)
    f.overlay_quad(std::nullopt, {0, 0, 4, 4}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 9, 9}, 0);
  r.render(f);
  EXPECT_EQ(r.instance_capacity(), 2048u);
  EXPECT_EQ(r.sprite_capacity(), 512u);
  EXPECT_EQ(r.debug_capacity(), 32768u);
  EXPECT_EQ(r.overlay_capacity(), 512u);
  EXPECT_EQ(r.stats.passes[kDebugPass].instances, 15000u) << "segments, not vertices";
  f.instances.clear();
  f.draws.clear();
  r.render(f);
  EXPECT_EQ(r.instance_capacity(), 2048u) << "never shrinks";
}

// Which pass slot a draw belongs to, from the pipeline whose shaders it used.
std::map<std::uint64_t, std::uint32_t> slot_of_vertex_shader(Renderer& r) {
  std::map<std::uint64_t, std::uint32_t> slots;
  const std::uint32_t table[13] = {
      kOpaquePass, kOpaquePass, kTransparentPass, kTransparentPass, kShadowPass,  kDebugPass,  kBloomPass,
      kBloomPass,  kBloomPass,  kPostPass,        kOverlayPass,     kSpritesPass, kSpritesPass};
  const auto ids = r.pipeline_ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    slots[st::object_id(r.device().native().pipelines[ids[i]].vertex.get())] = table[i];
  }
  for (const ShaderEffectEntry& e : r.shader_effects) {
    slots[st::object_id(r.device().native().pipelines[e.pipeline].vertex.get())] = kShadersPass;
  }
  return slots;
}

TEST_F(RendererTest, AFullFrameMatchesTheDrawLog) {
  Renderer r = make(160, 90);
  MeshId cube = r.add_mesh(meshgen::cube(1.0f));
  MeshId ground = r.add_mesh(meshgen::height_grid(2, 2, {}, 20.0f, 20.0f));
  MaterialDesc glass;
  glass.alpha_mode = AlphaMode::Blend;
  MaterialId blend = r.create_material(glass);
  std::vector<std::uint8_t> px(4 * 4 * 4, 200);
  TextureId tex = *r.create_texture(4, 4, px, true);
  r.set_texture_nearest(tex, true);
  ShaderEffectId effect = *r.create_shader_effect(R"(
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let uv = vec2<f32>(f32((i * 2u) & 2u), f32(i & 2u));
    return vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
}
@fragment
fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)",
                                                  16, 16);
  (void)effect;
  RenderFrame f;
  f.draw(ground, 0, Mat4{}, {1, 1, 1, 1}, {});
  f.draw(cube, 0, at({0, 0.5f, 0}), {1, 1, 1, 1}, {});
  f.draw(cube, 0, at({2, 0.5f, 0}), {1, 0, 0, 1}, {});
  f.draw(cube, blend, at({-2, 0.5f, 0}), {1, 1, 1, 0.5f}, {});
  Light spot;
  spot.kind = kSpotLight;
  spot.position = {0, 4, 0};
  spot.outer = 0.7f;
  spot.shadow = 1.0f;
  f.lights.push_back(spot);
  f.sprites.push_back(Sprite{std::nullopt, {0, 2, 0}});
  f.sprites.push_back(Sprite{tex, {1, 2, 0}});
  f.sprites.push_back(Sprite{tex, {1, 2, 1}, 1, 1, 0, {0, 0, 1, 1}, {1, 1, 1, 1}, kBlendAdditive});
  f.sprites.push_back(Sprite{999, {1, 2, 1}});  // not a texture: its run is skipped
  f.debug_box({}, {}, {1, 1, 1}, {1, 1, 0, 1});
  f.overlay_quad(std::nullopt, {4, 4, 20, 10}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 160, 90}, 3);
  f.overlay_quad(tex, {30, 4, 20, 10}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 160, 90}, 0);
  f.overlay_quad(tex, {60, 4, 20, 10}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 160, 90}, 0);
  f.overlay_batches.push_back({1, 12345, 0, 1});  // a texture not in the table: skipped
  f.overlay_batches.push_back({0, 0, 2, 100});    // past the quads: clamped to 1

  st::set_draw_log(true);
  st::clear_draw_log();
  r.render(f);
  const std::vector<st::DrawRecord> log = st::draw_log();
  const auto slots = slot_of_vertex_shader(r);
  struct Count {
    std::uint32_t draws = 0;
    std::uint64_t instances = 0;
    std::uint64_t triangles = 0;
  };
  std::array<Count, 9> counted{};
  std::vector<std::uint32_t> order;
  for (const st::DrawRecord& d : log) {
    ASSERT_TRUE(slots.contains(d.vertex_shader));
    const std::uint32_t s = slots.at(d.vertex_shader);
    if (order.empty() || order.back() != s) order.push_back(s);
    counted[s].draws += 1;
    counted[s].instances += d.instances;
    if (d.topology == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST) counted[s].triangles += d.primitives;
  }
  EXPECT_EQ(order,
            (std::vector<std::uint32_t>{kShadersPass, kShadowPass, kOpaquePass, kTransparentPass,
                                        kSpritesPass, kDebugPass, kBloomPass, kPostPass, kOverlayPass}));
  for (std::uint32_t s = 0; s < 9; ++s) {
    const PassStats& p = r.stats.passes[s];
    EXPECT_EQ(p.draw_calls, counted[s].draws) << p.name;
    if (s != kDebugPass && s != kBloomPass && s != kPostPass && s != kShadersPass) {
      EXPECT_EQ(p.instances, counted[s].instances) << p.name;
    }
    if (s != kDebugPass && s != kBloomPass) {
      EXPECT_EQ(p.triangles, counted[s].triangles) << p.name;
    }
  }
  EXPECT_EQ(r.stats.passes[kSpritesPass].draw_calls, 3u) << "white, texture alpha, texture additive";
  EXPECT_EQ(r.stats.passes[kOverlayPass].draw_calls, 3u);
  EXPECT_EQ(r.stats.passes[kOverlayPass].instances, 1u + 2u + 1u);
  EXPECT_EQ(r.stats.passes[kDebugPass].instances, 12u);
  EXPECT_EQ(r.stats.passes[kBloomPass].draw_calls, 4u + 3u) << "160x90: 80x45, 40x22, 20x11, 10x5";
  EXPECT_EQ(r.stats.passes[kShadowPass].draw_calls, 3u * 2u + 2u)
      << "two opaque batches, 3 cascades and 1 tile";
  EXPECT_EQ(r.stats.lights, 1u);
  EXPECT_FALSE(r.last_frame_skipped);

  // Viewports: the shadow tile draws at its atlas place, the main pass at the drawing size.
  bool tile_seen = false;
  for (const st::DrawRecord& d : log) {
    if (slots.at(d.vertex_shader) == kShadowPass && d.viewport.Width == 512.0f) tile_seen = true;
    if (slots.at(d.vertex_shader) == kOpaquePass) {
      EXPECT_EQ(d.viewport.Width, 160.0f);
    }
    if (slots.at(d.vertex_shader) == kShadowPass && d.viewport.Width != 512.0f) {
      EXPECT_EQ(d.viewport.Width, 2048.0f);
    }
  }
  EXPECT_TRUE(tile_seen);

  // Bloom off: no bloom pass, post still runs.
  f.bloom_strength = 0.0f;
  r.render(f);
  EXPECT_EQ(r.stats.passes[kBloomPass].draw_calls, 0u);
  EXPECT_EQ(r.stats.passes[kPostPass].draw_calls, 1u);
  // Sun off and no shadowed light: the shadow slot stays at zero.
  f.sun_intensity = 0.0f;
  f.lights.clear();
  r.render(f);
  EXPECT_EQ(r.stats.passes[kShadowPass].draw_calls, 0u);
  // No overlay quads: no overlay pass, the frame still presents.
  f.overlay_quads.clear();
  f.overlay_batches.clear();
  const std::uint64_t presents = st::present_count();
  r.render(f);
  EXPECT_EQ(r.stats.passes[kOverlayPass].draw_calls, 0u);
  EXPECT_EQ(st::present_count(), presents + 1);
}

TEST_F(RendererTest, ASkippedFrameKeepsThePreviousTimes) {
  Renderer r = make();
  RenderFrame f;
  f.lights.push_back(Light{});
  for (int i = 0; i < 6; ++i) r.render(f);
  const float cpu = r.stats.cpu_ms;
  const bool gpu = r.stats.has_gpu_time;
  st::fail_next("CreateRenderTargetView", E_OUTOFMEMORY);
  r.resize(200, 100);
  logged().clear();
  f.lights.clear();
  r.render(f);
  EXPECT_TRUE(r.last_frame_skipped);
  EXPECT_EQ(r.stats.cpu_ms, cpu);
  EXPECT_EQ(r.stats.has_gpu_time, gpu);
  EXPECT_EQ(r.stats.lights, 1u);
  for (const PassStats& p : r.stats.passes) EXPECT_EQ(p.draw_calls, 0u) << p.name;
  r.resize(210, 100);
  r.render(f);
  EXPECT_FALSE(r.last_frame_skipped);
  EXPECT_EQ(r.stats.passes[kPostPass].draw_calls, 1u);

  // Asking again for the size whose view failed makes the view.
  st::fail_next("CreateRenderTargetView", E_OUTOFMEMORY);
  r.resize(220, 100);
  r.render(f);
  EXPECT_TRUE(r.last_frame_skipped);
  r.resize(220, 100);
  r.render(f);
  EXPECT_FALSE(r.last_frame_skipped);
  EXPECT_EQ(r.width, 220u);
  EXPECT_EQ(r.device().width(), 220u);
}

}  // namespace
}  // namespace ostrel_render::testing

namespace ostrel_render::testing {
namespace {

TEST(RadixSort, AStableSortByKey) {
  std::mt19937_64 rng(7);
  std::vector<OpaqueKey> scratch;
  for (std::size_t n : {0u, 1u, 2u, 17u, 5000u}) {
    for (std::uint64_t mask : {std::uint64_t{0x3}, std::uint64_t{0xFFFF}, ~std::uint64_t{0}}) {
      std::vector<OpaqueKey> keys;
      for (std::size_t i = 0; i < n; ++i) keys.push_back({rng() & mask, static_cast<std::uint32_t>(i)});
      std::vector<OpaqueKey> want = keys;
      std::stable_sort(want.begin(), want.end(),
                       [](const OpaqueKey& a, const OpaqueKey& b) { return a.key < b.key; });
      renderer::radix_sort(keys, scratch);
      ASSERT_EQ(keys.size(), want.size());
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(keys[i].key, want[i].key) << i;
        ASSERT_EQ(keys[i].draw, want[i].draw) << i;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel_render::testing
