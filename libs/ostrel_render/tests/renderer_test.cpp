/*
 * Checks the renderer through its tables, error texts and counters without reading back a pixel,
 * and the generated meshes by their sizes, positions and winding. A renderer test builds one from
 * a test window, changes its tables or size and compares what the renderer then reports. Order
 * matters inside a test: ids count up from 0, and a resize starts from the size the last one left.
 * The mesh tests create no renderer.
 */
#include "ostrel_render/renderer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel_render/mesh.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace ostrel_render {
namespace {

// The vertex stage builds one triangle from the vertex index alone: indices 0, 1 and 2 give uv
// (0,0), (2,0) and (0,2), hence the corners (-1,1), (3,1) and (-1,-3), which cover the whole clip
// square without a vertex buffer.
constexpr const char* kEffect = R"(
struct U { size: vec4<f32>, pad: vec4<f32>, time: vec4<f32>, pad2: vec4<f32>, params: array<vec4<f32>, 8>, };
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var c0: texture_2d<f32>;
@group(0) @binding(2) var c1: texture_2d<f32>;
@group(0) @binding(3) var c2: texture_2d<f32>;
@group(0) @binding(4) var c3: texture_2d<f32>;
@group(0) @binding(5) var samp: sampler;
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let uv = vec2<f32>(f32((i * 2u) & 2u), f32(i & 2u));
    return vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
}
@fragment
fn fs_main() -> @location(0) vec4<f32> {
    return vec4<f32>(fract(u.time.x), 0.5, 0.25, 1.0) * textureSample(c0, samp, vec2<f32>(0.5));
}
)";

Renderer make(std::uint32_t msaa = 4) {
  ostrel_platform::win32::Window window(ostrel_test_support::test_window());
  auto r = Renderer::create(window, msaa, false);
  EXPECT_TRUE(r.has_value()) << r.error();
  return std::move(*r);
}

TEST(Renderer, OpensWithDefaultMaterialAndNinePasses) {
  Renderer r = make();
  EXPECT_EQ(r.samples, 4u);
  EXPECT_EQ(make(2).samples, 1u);
  EXPECT_EQ(make(8).samples, 4u);
  RendererMark m = r.mark();
  EXPECT_EQ(m.meshes, 0u);
  EXPECT_EQ(m.textures, 0u);
  // The default material already fills one slot, so a fresh mark is not zero in this table.
  EXPECT_EQ(m.materials, 1u);
  EXPECT_EQ(m.shader_effects, 0u);
  ASSERT_EQ(r.stats.passes.size(), 9u);
  EXPECT_EQ(r.stats.passes[0].name, "shadow");
  EXPECT_EQ(r.stats.passes[8].name, "shaders");
}

TEST(Renderer, FailsWithoutAWindow) {
  ostrel_platform::win32::Window none(nullptr);
  auto r = Renderer::create(none, 4, true);
  ASSERT_FALSE(r.has_value());
  // 0x80070057 is E_INVALIDARG, here the answer to a null window handle.
  EXPECT_EQ(r.error(), "Creating the swap chain failed (error 0x80070057)");
}

TEST(Renderer, TextureSizesAndDataAreChecked) {
  Renderer r = make();
  // 16 bytes are exactly a 2x2 image at four bytes a pixel. For 16385x1 they are far too few, yet
  // the size error is the one expected, so the size check must come before the data check.
  std::vector<std::uint8_t> pixels(16);
  EXPECT_EQ(r.create_texture(0, 4, pixels, true).error(),
            "texture is 0x4; sizes from 1 to 16384 are supported");
  EXPECT_EQ(r.create_texture(16385, 1, pixels, true).error(),
            "texture is 16385x1; sizes from 1 to 16384 are supported");
  std::vector<std::uint8_t> short_data(15);
  EXPECT_EQ(r.create_texture(2, 2, short_data, true).error(), "texture data is 15 bytes, expected 16");
  // Id 0 shows that the refused calls above took no slot in the table.
  EXPECT_EQ(r.create_texture(2, 2, pixels, true).value(), 0u);
  EXPECT_EQ(r.create_blank_texture(3, 3, false).value(), 1u);
  EXPECT_EQ(r.textures.size(), 2u);
}

TEST(Renderer, TruncateCutsEachTableBackToTheMark) {
  Renderer r = make();
  r.add_mesh(meshgen::cube(1.0f));
  // The mark holds one mesh, no texture, the default material and no effect; what is added below
  // must go again.
  RendererMark mark = r.mark();
  r.add_mesh(meshgen::cube(2.0f));
  ASSERT_TRUE(r.create_blank_texture(4, 4, true).has_value());
  // Index 10 lies beyond the one texture made so far, so the nearest table may be longer than the
  // texture table and has to be cut back as well.
  r.set_texture_nearest(10, true);
  r.create_material(MaterialDesc{});
  ASSERT_TRUE(r.create_shader_effect(kEffect, 64, 32).has_value());
  r.truncate(mark);
  EXPECT_EQ(r.meshes.size(), 1u);
  EXPECT_EQ(r.textures.size(), 0u);
  EXPECT_EQ(r.nearest.size(), 0u);
  EXPECT_EQ(r.materials.size(), 1u);
  EXPECT_EQ(r.shader_effects.size(), 0u);
  // A mark above the current sizes must leave the tables as they are, not grow them.
  RendererMark larger{100, 100, 100, 100};
  r.truncate(larger);
  EXPECT_EQ(r.meshes.size(), 1u);
}

TEST(Renderer, ShaderEffectSizesAreChecked) {
  Renderer r = make();
  EXPECT_EQ(r.create_shader_effect("", 0, 10).error(),
            "a shader effect is 0x10; sizes from 1 to 16384 are supported");
  auto id = r.create_shader_effect(kEffect, 8, 8);
  ASSERT_TRUE(id.has_value());
  // Texture 7 does not exist, but the channel keeps the id as given. Channels run from 0 to 3,
  // matching c0 to c3 in the effect source, so channel 4 and the unknown effect 99 must be
  // ignored.
  r.set_shader_effect_channel(*id, 2, 7u);
  r.set_shader_effect_channel(*id, 4, 7u);
  r.set_shader_effect_channel(99, 0, 7u);
  EXPECT_EQ(r.shader_effects[0].channels[2], 7u);
  EXPECT_EQ(r.textures.size(), 1u);  // the effect's own target
}

TEST(Renderer, ResizeIgnoresZeroAndClamps) {
  Renderer r = make();
  r.resize(800, 600);
  EXPECT_EQ(r.width, 800u);
  // One zero side drops the whole call, so the height stays 600 and does not become 300.
  r.resize(0, 300);
  EXPECT_EQ(r.height, 600u);
  // The sides are clamped separately: 20000 becomes 16384 while 100 is kept.
  r.resize(20000, 100);
  EXPECT_EQ(r.width, 16384u);
  EXPECT_EQ(r.height, 100u);
}

TEST(Renderer, RenderCountsWhatTheFrameAsked) {
  Renderer r = make();
  MeshId cube = r.add_mesh(meshgen::cube(1.0f));
  RenderFrame f;
  f.draw(cube, 0, ostrel_math::Mat4{}, {}, {});
  f.draw(cube + 7, 0, ostrel_math::Mat4{}, {}, {});  // not in the table: not drawn
  f.debug_point({}, 1.0f, {});
  f.sprites.resize(3);
  // More lights than the renderer takes: 40 are asked for and 32 are reported.
  f.lights.resize(40);
  f.overlay_quad(std::nullopt, Rect{0, 0, 4, 4}, Box{0, 0, 1, 1}, {}, Box{0, 0, 9, 9}, 0);
  r.render(f);
  EXPECT_EQ(r.stats.passes[1].draw_calls, 1u);
  // A cube has 36 indices, hence 12 triangles; the draw with the unknown mesh id adds nothing.
  EXPECT_EQ(r.stats.passes[1].triangles, 12u);
  EXPECT_EQ(r.stats.passes[3].instances, 3u);
  EXPECT_EQ(r.stats.passes[6].triangles, 2u);
  EXPECT_EQ(r.stats.passes[7].instances, 3u);
  EXPECT_EQ(r.stats.lights, 32u);
  EXPECT_FALSE(r.stats.frame_gpu_ms().has_value());
  EXPECT_EQ(r.frames_rendered, 1u);
}

TEST(MeshBuilders, BuiltInShapesHaveTheirSizes) {
  MeshData cube = meshgen::cube(1.0f);
  // Four corners for each of six faces, not eight shared ones, so that every face can have its own
  // normals; two triangles a face give the 36 indices.
  EXPECT_EQ(cube.vertices.size(), 24u);
  EXPECT_EQ(cube.indices.size(), 36u);
  for (const Vertex& v : cube.vertices) EXPECT_EQ(std::abs(v.position[0]), 0.5f);
  MeshData sphere = meshgen::sphere(0.5f, 48, 24);
  // The seam and the end rows are repeated: (48 + 1) x (24 + 1) = 1225 vertices, and 48 x 24 x 6 =
  // 6912 indices.
  EXPECT_EQ(sphere.vertices.size(), 1225u);
  EXPECT_EQ(sphere.indices.size(), 6912u);
  // Zero counts are raised to the minimum, giving (3 + 1) x (2 + 1) = 12 vertices.
  MeshData tiny = meshgen::sphere(1.0f, 0, 0);
  EXPECT_EQ(tiny.vertices.size(), 12u);  // 3 segments, 2 rings
  MeshData capsule = meshgen::capsule(0.25f, 0.25f, 32, 16);
  // A capsule has one row more than a sphere of 16 rings, so 18 rows of 33 vertices and 17 bands
  // between them.
  EXPECT_EQ(capsule.vertices.size(), 18u * 33u);
  EXPECT_EQ(capsule.indices.size(), 17u * 32u * 6u);
  // One ring is raised to two, which gives 2 + 2 = 4 rows of 8 + 1 vertices.
  EXPECT_EQ(meshgen::capsule(1, 1, 8, 1).vertices.size(), 4u * 9u);
}

TEST(MeshBuilders, CubeFacesWindOutwards) {
  MeshData cube = meshgen::cube(1.0f);
  for (std::size_t face = 0; face < 6; ++face) {
    const Vertex& a = cube.vertices[cube.indices[face * 6 + 0]];
    const Vertex& b = cube.vertices[cube.indices[face * 6 + 1]];
    const Vertex& c = cube.vertices[cube.indices[face * 6 + 2]];
    ostrel_math::Vec3 pa{a.position[0], a.position[1], a.position[2]};
    ostrel_math::Vec3 pb{b.position[0], b.position[1], b.position[2]};
    ostrel_math::Vec3 pc{c.position[0], c.position[1], c.position[2]};
    // The cross product of two edges of a face's first triangle follows the order of its indices.
    // Swapping two of them would flip its sign, so equality with the stored normal fixes the
    // winding.
    ostrel_math::Vec3 n = ostrel_math::normalize(ostrel_math::cross(pb - pa, pc - pa));
    EXPECT_FLOAT_EQ(n.x, a.normal[0]) << face;
    EXPECT_FLOAT_EQ(n.y, a.normal[1]) << face;
    EXPECT_FLOAT_EQ(n.z, a.normal[2]) << face;
  }
}

}  // namespace
}  // namespace ostrel_render
