// Pipelines: state objects, failures, and real pixels on the GL executor.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "gpu_support.hpp"

namespace ostrel_gpu::testing {
namespace {

using d3d11::GpuDevice;

// Has a vertex stage only, so a pipeline made from it needs no pixel shader. Its inputs use
// locations 0 and 3, which leaves a gap that the input layout has to cope with.
constexpr const char* kDepthOnly = R"(
struct S { view_proj: mat4x4<f32>, };
@group(0) @binding(0) var<uniform> s: S;
@vertex
fn vs_main(@location(0) position: vec3<f32>, @location(3) offset: vec4<f32>) -> @builtin(position) vec4<f32> {
    return s.view_proj * vec4<f32>(position + offset.xyz, 1.0);
}
)";

// Two-dimensional quads: a per-vertex corner, a per-instance offset and
// colour, a uniform scale; also a full-screen entry that needs no buffers.
constexpr const char* kQuads = R"(
struct P { scale: vec4<f32>, };
@group(0) @binding(0) var<uniform> p: P;

struct Out {
    @builtin(position) pos: vec4<f32>,
    @location(0) @interpolate(flat) color: vec4<f32>,
};

@vertex
fn vs_main(@location(0) corner: vec2<f32>, @location(1) offset: vec2<f32>, @location(2) color: vec4<f32>) -> Out {
    var out: Out;
    out.pos = vec4<f32>(corner * p.scale.xy + offset, 0.5, 1.0);
    out.color = color;
    return out;
}

@vertex
fn vs_full(@builtin(vertex_index) i: u32) -> Out {
    let uv = vec2<f32>(f32((i * 2u) & 2u), f32(i & 2u));
    var out: Out;
    out.pos = vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
    out.color = vec4<f32>(0.0, 0.0, 1.0, 1.0);
    return out;
}

@fragment
fn fs_main(in: Out) -> @location(0) vec4<f32> {
    return in.color;
}
)";

// The valid baseline description. Tests copy it and change just the fields they are about, so a
// change here reaches nearly all of them.
PipelineDesc quads_desc() {
  PipelineDesc d;
  d.fragment_entry = "fs_main";
  d.label = "quads";
  d.source = kQuads;
  // Buffer 0 steps per vertex and holds one Float2, hence stride 8. Buffer 1 steps per instance: a
  // Float2 at 0 and a Float4 at 8, so 8 + 16 = 24 bytes. Locations 0, 1 and 2 must match the
  // inputs of vs_main, and the strides must match the arrays in draw_quads.
  d.vertex_buffers = {{{{0, 0, VertexFormat::Float2}}, 8, 0},
                      {{{1, 0, VertexFormat::Float2}, {2, 8, VertexFormat::Float4}}, 24, 1}};
  d.layout.groups = {{BindingKind::Uniform}};
  d.color_format = static_cast<std::uint8_t>(TextureFormat::Rgba8);
  return d;
}

TEST_F(Gpu, PipelineStatesFollowTheDescription) {
  GpuDevice d = open();
  struct Case {
    BlendMode blend;
    CullMode cull;
    DepthMode depth;
    CompareFunction compare;
    std::uint8_t lines;
    std::uint32_t samples;
  };
  // Together the rows use three blend, three cull and three depth modes and five comparisons. Less
  // is paired with DepthMode::Off, so that row checks that the comparison is overridden rather
  // than passed on.
  const Case cases[] = {
      {BlendMode::Opaque, CullMode::Back, DepthMode::ReadWrite, CompareFunction::Greater, 0, 4},
      {BlendMode::Alpha, CullMode::None, DepthMode::Read, CompareFunction::GreaterEqual, 1, 1},
      {BlendMode::Additive, CullMode::Front, DepthMode::Off, CompareFunction::Less, 0, 1},
      {BlendMode::Opaque, CullMode::Back, DepthMode::ReadWrite, CompareFunction::LessEqual, 0, 1},
      {BlendMode::Opaque, CullMode::None, DepthMode::Read, CompareFunction::Always, 0, 1},
  };
  // This table and the three after it are indexed by the numeric value of the matching enum.
  // Reordering an enum's values without reordering its table makes the expectations wrong.
  const D3D11_BLEND src[] = {D3D11_BLEND_ONE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_ONE};
  const D3D11_BLEND dst[] = {D3D11_BLEND_ZERO, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_ONE};
  const D3D11_CULL_MODE cull[] = {D3D11_CULL_NONE, D3D11_CULL_BACK, D3D11_CULL_FRONT};
  const D3D11_COMPARISON_FUNC func[] = {D3D11_COMPARISON_LESS, D3D11_COMPARISON_LESS_EQUAL,
                                        D3D11_COMPARISON_GREATER, D3D11_COMPARISON_GREATER_EQUAL,
                                        D3D11_COMPARISON_ALWAYS};
  for (const Case& c : cases) {
    PipelineDesc desc = quads_desc();
    desc.blend = c.blend;
    desc.cull = c.cull;
    desc.depth = c.depth;
    desc.compare = c.compare;
    desc.lines = c.lines;
    desc.sample_count = c.samples;
    // Both biases are set in every case, so the depth-off row proves that they are dropped there.
    desc.depth_bias = 2;
    desc.slope_bias = 2.0f;
    auto id = d.create_pipeline(desc);
    ASSERT_TRUE(id.has_value()) << id.error();
    // The id is used directly as an index into the native pipeline list, which is why the
    // assertion above must stop the test on failure.
    const d3d11::PipelineEntry& p = d.native().pipelines[*id];
    D3D11_RASTERIZER_DESC rd{};
    p.rasterizer->GetDesc(&rd);
    EXPECT_EQ(rd.CullMode, cull[static_cast<int>(c.cull)]);
    EXPECT_TRUE(rd.FrontCounterClockwise);
    EXPECT_EQ(rd.DepthBias, c.depth == DepthMode::Off ? 0 : 2);
    EXPECT_EQ(rd.SlopeScaledDepthBias, c.depth == DepthMode::Off ? 0.0f : 2.0f);
    // Multisampling is expected from two samples up: the row with 4 turns it on, the rows with 1
    // leave it off.
    EXPECT_EQ(rd.MultisampleEnable != 0, c.samples >= 2);
    EXPECT_TRUE(rd.DepthClipEnable);
    D3D11_BLEND_DESC bd{};
    p.blend->GetDesc(&bd);
    // All render target slots are checked, not just the first, so the same blend state is expected
    // in each. Factors are compared even for Opaque, where blending is disabled but ONE and ZERO
    // are still expected.
    for (const D3D11_RENDER_TARGET_BLEND_DESC& t : bd.RenderTarget) {
      EXPECT_EQ(t.BlendEnable != 0, c.blend != BlendMode::Opaque);
      EXPECT_EQ(t.SrcBlend, src[static_cast<int>(c.blend)]);
      EXPECT_EQ(t.DestBlend, dst[static_cast<int>(c.blend)]);
      // Source alpha is weighted by ONE even in Alpha mode, where colour uses SRC_ALPHA. Adding
      // source alpha 0.5 to target alpha 1.0 then gives 0.5 + 1.0 * 0.5 = 1.0, so an opaque target
      // stays opaque.
      EXPECT_EQ(t.SrcBlendAlpha, D3D11_BLEND_ONE);
      EXPECT_EQ(t.DestBlendAlpha, t.DestBlend);
      EXPECT_EQ(t.RenderTargetWriteMask, D3D11_COLOR_WRITE_ENABLE_ALL);
    }
    D3D11_DEPTH_STENCIL_DESC dd{};
    p.depth->GetDesc(&dd);
    EXPECT_EQ(dd.DepthEnable != 0, c.depth != DepthMode::Off);
    EXPECT_EQ(dd.DepthWriteMask,
              c.depth == DepthMode::ReadWrite ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO);
    // With depth off the comparison is expected to be ALWAYS whatever the description asked for.
    EXPECT_EQ(dd.DepthFunc,
              c.depth == DepthMode::Off ? D3D11_COMPARISON_ALWAYS : func[static_cast<int>(c.compare)]);
    EXPECT_FALSE(dd.StencilEnable);
    EXPECT_EQ(p.topology,
              c.lines ? D3D11_PRIMITIVE_TOPOLOGY_LINELIST : D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    EXPECT_EQ(p.strides, (std::vector<std::uint32_t>{8, 24}));
    EXPECT_TRUE(p.input);
    EXPECT_TRUE(p.pixel);
  }
}

TEST_F(Gpu, DepthOnlyAndBufferlessPipelines) {
  GpuDevice d = open();
  PipelineDesc depth;
  depth.label = "shadow";
  depth.source = kDepthOnly;
  // Location 3 lives in the second buffer, so location numbers are independent of buffer slots.
  // The strides are the plain sizes: three floats are 12 bytes, four are 16.
  depth.vertex_buffers = {{{{0, 0, VertexFormat::Float3}}, 12, 0}, {{{3, 0, VertexFormat::Float4}}, 16, 1}};
  depth.layout.groups = {{BindingKind::Uniform}};
  depth.depth = DepthMode::ReadWrite;
  depth.compare = CompareFunction::LessEqual;
  auto a = d.create_pipeline(depth);
  ASSERT_TRUE(a.has_value()) << a.error();
  // The description names no fragment entry, and that alone is what leaves the pixel shader empty.
  EXPECT_FALSE(d.native().pipelines[*a].pixel);
  EXPECT_TRUE(d.native().pipelines[*a].input);

  PipelineDesc full = quads_desc();
  // vs_full derives its corners from the vertex index: 0, 1 and 2 give (-1, 1), (3, 1) and (-1,
  // -3), one triangle that covers the whole screen.
  full.vertex_entry = "vs_full";
  // The buffers must go as well, since vs_full takes no location inputs and the test expects no
  // input layout.
  full.vertex_buffers.clear();
  auto b = d.create_pipeline(full);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_FALSE(d.native().pipelines[*b].input) << "no attributes, no input layout";
  // Ids are handed out consecutively, in creation order, on one device.
  EXPECT_EQ(*b, *a + 1);
}

TEST_F(Gpu, TranslationAndCompileFailuresNameThePipeline) {
  GpuDevice d = open();
  PipelineDesc bad = quads_desc();
  bad.label = "post";
  // Malformed WGSL is rejected while it is being translated, so the message carries a source line
  // number and no HLSL listing is expected.
  bad.source = "fn broken( {";
  auto a = d.create_pipeline(bad);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().starts_with("Shader 'post': line 1: ")) << a.error();

  bad.source = kQuads;
  // The source is valid again and only the entry name is wrong. This failure is reported by the
  // Direct3D compile step instead, after translation has produced HLSL.
  bad.fragment_entry = "fs_missing";
  auto b = d.create_pipeline(bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().starts_with("Shader 'post' did not compile for Direct3D:\n")) << b.error();
  // The translated HLSL is appended with numbered lines, so that compiler messages can be matched
  // to it.
  const std::size_t listing = b.error().find("\nTranslated HLSL:\n   1 ");
  ASSERT_NE(listing, std::string::npos) << b.error();
  EXPECT_TRUE(b.error().ends_with("\n"));
  // Neither failure may leave an entry behind, or later ids would be shifted.
  EXPECT_EQ(d.native().pipelines.size(), 0u);
}

TEST_F(Gpu, AFailureAtEachCreationStepReleasesWhatWasMade) {
  GpuDevice d = open();
  // Made once so that the compiler cache holds both stages.
  ASSERT_TRUE(d.create_pipeline(quads_desc()).has_value());
  // The baseline is taken after the first success, so objects belonging to that pipeline and to
  // the caches are already counted.
  const std::size_t live = st::live_count("");
  struct Case {
    const char* method;
    const char* step;
  };
  const Case cases[] = {
      {"CreateVertexShader", "Creating a vertex shader"},
      {"CreatePixelShader", "Creating a pixel shader"},
      {"CreateInputLayout", "Creating the vertex input layout"},
      {"CreateRasterizerState", "Creating rasterizer state"},
      {"CreateBlendState", "Creating blend state"},
      {"CreateDepthStencilState", "Creating depth state"},
  };
  for (const Case& c : cases) {
    // The failure is armed afresh for each row, and the create call below then runs from the
    // start, making real objects up to the failing step.
    st::fail_next(c.method, E_OUTOFMEMORY);
    auto id = d.create_pipeline(quads_desc());
    ASSERT_FALSE(id.has_value()) << c.method;
    // The exact text is compared: the step's name followed by the HRESULT in hexadecimal, which
    // for E_OUTOFMEMORY is 0x8007000e.
    EXPECT_EQ(id.error(), std::string(c.step) + " failed (error 0x8007000e)");
    // Returning to the baseline shows that objects created before the failing step were released.
    // For a failed blend state, for example, that includes the shaders.
    EXPECT_EQ(st::live_count(""), live) << c.method;
  }
  st::fail_next("D3DCompile", E_FAIL);
  PipelineDesc other = quads_desc();
  // The extra function changes the source text, so the compiler cache cannot answer and D3DCompile
  // is really called. Without it the armed failure would not be reached.
  other.source += "\nfn not_cached() -> f32 { return 2.0; }\n";
  auto id = d.create_pipeline(other);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().starts_with("Shader 'quads' did not compile for Direct3D:\n")) << id.error();
  EXPECT_EQ(st::live_count(""), live);
  // Only the pipeline made at the start remains after seven failed attempts.
  EXPECT_EQ(d.native().pipelines.size(), 1u);
}

// Draws two instances of a quad, red and green, in the left and right halves.
void draw_quads(GpuDevice& d, PipelineId pipeline, const PassDesc& pass) {
  // Corners of a unit square centred on the origin, as x, y pairs in the order bottom left, bottom
  // right, top left, top right.
  const float corners[] = {-0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  // Two triangles share the diagonal from corner 1 to corner 2. Both run counterclockwise in clip
  // space, matching the front-face rule that the pipelines use.
  const std::uint32_t indices[] = {0, 1, 2, 2, 1, 3};
  // Six floats per instance: offset x and y, then red, green, blue and alpha. That is the 24-byte
  // stride of buffer 1.
  const float instances[] = {-0.5f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
  // Half a corner times 0.75 is 0.375, so the left quad spans x from -0.875 to -0.125, which is
  // pixels 2 to 14 of 32. The right one covers 18 to 30. Vertically 0.5 * 1.5 = 0.75, which leaves
  // rows 0 and 1 of 16 uncovered. expect_quads samples its points from these figures.
  const float scale[4] = {0.75f, 1.5f, 0.0f, 0.0f};
  // Taking the array by reference keeps its full type, so sizeof gives the whole array: 32 bytes
  // for the eight corner floats. The span only views the array and must not outlive it.
  auto bytes = [](const auto& a) { return std::span(reinterpret_cast<const std::uint8_t*>(&a), sizeof(a)); };
  BufferId vb = d.create_buffer(BufferKind::Vertex, sizeof(corners), bytes(corners));
  BufferId ib = d.create_buffer(BufferKind::Index, sizeof(indices), bytes(indices));
  BufferId inst = d.create_buffer(BufferKind::Vertex, sizeof(instances), bytes(instances));
  // Sixteen bytes hold the single vec4 of the uniform block. The buffer starts without data and is
  // filled by the write below, which exercises that path too.
  BufferId ub = d.create_buffer(BufferKind::Uniform, 16);
  d.write_buffer(ub, 0, bytes(scale));
  // One entry, because group 0 of the layout declares one uniform binding.
  const BindingResource entries[] = {BindingResource::buffer(ub)};
  BindGroupId group = d.create_bind_group(entries);
  d.begin_pass(pass);
  d.set_pipeline(pipeline);
  d.set_bind_group(0, group);
  d.set_vertex_buffer(0, vb);
  d.set_vertex_buffer(1, inst);
  d.set_index_buffer(ib);
  d.draw_indexed(6, 2, 0);
  d.end_pass();
}

void expect_quads(const st::Image& image, const std::string& what) {
  // The fixed x positions below are only meaningful at this width. A failed assertion here leaves
  // this helper, not the calling test.
  ASSERT_EQ(image.width, 32u);
  const std::uint32_t h = image.height;
  // Exact comparison works because the colours are flat and their channels are 0 or 1, which map
  // to 0 and 255 without rounding.
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    return std::array<int, 4>{image.at(x, y, 0), image.at(x, y, 1), image.at(x, y, 2), image.at(x, y, 3)};
  };
  EXPECT_EQ(pixel(8, h / 2), (std::array<int, 4>{255, 0, 0, 255})) << what << ": left instance red";
  EXPECT_EQ(pixel(24, h / 2), (std::array<int, 4>{0, 255, 0, 255})) << what << ": right instance green";
  EXPECT_EQ(pixel(16, h / 2), (std::array<int, 4>{0, 0, 0, 255}))
      << what << ": between them the clear colour";
  EXPECT_EQ(pixel(8, 0), (std::array<int, 4>{0, 0, 0, 255})) << what << ": above the quads";
}

TEST_F(Gpu, RealPixelsIntoATextureAndTheSwapChain) {
  // Must come before open(), because SetUp has selected the Null executor. The active executor is
  // checked only after the device exists.
  st::set_executor(st::Executor::Auto);
  GpuDevice d = open(32, 16);
  if (st::active_executor() != st::Executor::Gl) {
    // CI has EGL and llvmpipe: there a missing executor is a fault, not a reason to skip.
    if (std::getenv("CI") != nullptr) FAIL() << "no OpenGL executor";
    GTEST_SKIP() << "no OpenGL executor here";
  }
  PipelineDesc desc = quads_desc();
  auto pipeline = d.create_pipeline(desc);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error();
  // The swap chain gets its own pipeline: the colour format is part of the description, and the
  // first one was made for Rgba8.
  desc.color_format = static_cast<std::uint8_t>(TextureFormat::Surface);
  auto surface_pipeline = d.create_pipeline(desc);
  ASSERT_TRUE(surface_pipeline.has_value()) << surface_pipeline.error();

  GpuTextureId target = d.create_texture({32, 16, 1, 1, TextureFormat::Rgba8, 1, 1});
  ASSERT_TRUE(d.begin_frame());
  PassDesc pass;
  pass.color = ColorTarget::of(target);
  // Opaque black, the value expect_quads looks for between and above the quads.
  pass.clear_color = std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f};
  // Both passes are recorded in the same frame, so the second also checks that switching targets
  // leaves the first image intact.
  draw_quads(d, *pipeline, pass);
  pass.color = ColorTarget::surface();
  draw_quads(d, *surface_pipeline, pass);
  d.end_frame();

  auto image = st::read_texture(d.native().textures[target]->texture.get());
  ASSERT_TRUE(image.has_value());
  // Written before the pixel checks, so the picture is there to look at when they fail.
  st::write_png(image_path("gpu_quads_texture.png"), *image);
  expect_quads(*image, "texture");
  // What was presented can be read only after end_frame above has finished the frame.
  auto shown = st::presented();
  ASSERT_TRUE(shown.has_value());
  st::write_png(image_path("gpu_quads_surface.png"), *shown);
  expect_quads(*shown, "swap chain");
}

}  // namespace
}  // namespace ostrel_gpu::testing
