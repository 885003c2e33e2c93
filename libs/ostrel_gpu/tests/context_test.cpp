// What the device asks of the immediate context: a recording context in front
// of the stand-in's shows which registers set_bind_group binds, what
// begin_pass unbinds and which strides the vertex buffers get.

#include <gtest/gtest.h>

#include <random>

#include "gpu_support.hpp"
#include "ostrel_shader/shader.hpp"
#include "recording_context.hpp"

namespace ostrel_gpu::testing {
namespace {

using d3d11::GpuDevice;

// The layout's bindings and a vertex entry, so that the shader compiles.
std::string shader_with(const PipelineLayout& layout) {
  return declarations(layout) +
         "@vertex\nfn vs_main() -> @builtin(position) vec4<f32> { return vec4<f32>(0.0); }\n";
}

// The register the translator gave a binding: "... g0_1 : register(t3) ...".
std::pair<char, UINT> translated_register(const std::string& hlsl, const std::string& name) {
  // The space after the name keeps g0_1 from matching g0_10. For "g0_1 : register(t3)" the result
  // is {'t', 3}, as stoul stops at the closing bracket. A missing binding gives '?', which matches
  // no wanted letter and so fails the caller's check.
  const std::string marker = name + " : register(";
  const std::size_t at = hlsl.find(marker);
  if (at == std::string::npos) return {'?', 0};
  return {hlsl[at + marker.size()], static_cast<UINT>(std::stoul(hlsl.substr(at + marker.size() + 1)))};
}

// Runs 40 random layouts and compares two sides: the registers set_bind_group passes to the
// context, and those written in the HLSL that translate returns for the same source and layout. If
// either side changes its counting, they part here.
TEST_F(Gpu, SetBindGroupBindsWhereTheTranslatorPutTheRegisters) {
  GpuDevice d = open();
  // A fixed seed gives the same layouts on every run, so a failure can be repeated.
  std::mt19937 rng(99);
  const BufferId buffer = d.create_buffer(BufferKind::Uniform, 16);
  const GpuTextureId texture = d.create_texture({4, 4, 1, 1, TextureFormat::Rgba8, 1, 0});
  const GpuTextureId depth = d.create_texture({4, 4, 1, 1, TextureFormat::Depth32Float, 1, 1});
  const SamplerId sampler = d.create_sampler({0, 0, 1, 0});
  const SamplerId comparison = d.create_sampler({0, 0, 1, 1});
  for (int round = 0; round < 40; ++round) {
    PipelineLayout layout;
    const int groups = static_cast<int>(rng() % 3) + 1;
    for (int g = 0; g < groups; ++g) {
      layout.groups.emplace_back();
      const int n = static_cast<int>(rng() % 5) + 1;
      for (int b = 0; b < n; ++b) layout.groups.back().push_back(static_cast<BindingKind>(rng() % 5));
    }
    PipelineDesc desc;
    desc.label = "registers";
    desc.source = shader_with(layout);
    desc.layout = layout;
    auto pipeline = d.create_pipeline(desc);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error();
    auto hlsl = ostrel_shader::shader::translate(desc.source, layout);
    ASSERT_TRUE(hlsl.has_value());
    // Needed before set_bind_group, which does nothing without a current pipeline and takes its
    // register bases from that pipeline's layout.
    d.set_pipeline(*pipeline);
    for (std::uint32_t g = 0; g < layout.groups.size(); ++g) {
      std::vector<BindingResource> entries;
      for (BindingKind k : layout.groups[g]) {
        const std::uint32_t id = k == BindingKind::Uniform        ? buffer
                                 : k == BindingKind::Texture      ? texture
                                 : k == BindingKind::DepthTexture ? depth
                                 : k == BindingKind::Sampler      ? sampler
                                                                  : comparison;
        entries.push_back({k, id});
      }
      const BindGroupId group = d.create_bind_group(entries);
      // Made anew for each group, so indexes into calls start at 0 with this group's first entry.
      Recording rec(d);
      d.set_bind_group(g, group);
      // Two calls per entry, vertex and pixel stage, at the same register.
      ASSERT_EQ(rec.calls().size(), 2 * entries.size());
      for (std::size_t b = 0; b < entries.size(); ++b) {
        const auto [letter, reg] =
            translated_register(*hlsl, "g" + std::to_string(g) + "_" + std::to_string(b));
        // Entry b owns calls 2b and 2b + 1: entry 2 is found at 4 and 5. The order of the two
        // stages differs between classes, so only the method's ending is compared.
        for (const Call& c : {rec.calls()[2 * b], rec.calls()[2 * b + 1]}) {
          const char want = c.method.ends_with("ConstantBuffers") ? 'b'
                            : c.method.ends_with("Samplers")      ? 's'
                                                                  : 't';
          EXPECT_EQ(letter, want) << c.method;
          EXPECT_EQ(c.slot, reg) << c.method << " for g" << g << "_" << b;
          EXPECT_EQ(c.count, 1u);
          EXPECT_NE(c.first, nullptr);
        }
      }
      d.destroy_bind_group(group);
    }
  }
}

// Covers three ways for an entry to have nothing behind it: a buffer whose creation failed, a
// texture already destroyed and a sampler id past the table.
TEST_F(Gpu, BindingFailedOrFreedResourcesBindsNothing) {
  GpuDevice d = open();
  PipelineDesc desc;
  desc.label = "nothing";
  desc.layout.groups = {{BindingKind::Uniform, BindingKind::Texture, BindingKind::Sampler}};
  desc.source = shader_with(desc.layout);
  auto pipeline = d.create_pipeline(desc);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error();
  st::fail_next("CreateBuffer", E_OUTOFMEMORY);
  const BufferId failed = d.create_buffer(BufferKind::Uniform, 16);
  const GpuTextureId freed = d.create_texture({4, 4, 1, 1, TextureFormat::Rgba8, 1, 0});
  d.destroy_texture(freed);
  const BindingResource entries[] = {BindingResource::buffer(failed), BindingResource::texture(freed),
                                     BindingResource::sampler(1234)};
  const BindGroupId group = d.create_bind_group(entries);
  d.set_pipeline(*pipeline);
  Recording rec(d);
  d.set_bind_group(0, group);
  // Three entries in two stages make six calls: empty entries are bound as null, not skipped, so
  // nothing from an earlier group stays at those registers.
  ASSERT_EQ(rec.calls().size(), 6u);
  for (const Call& c : rec.calls()) EXPECT_EQ(c.first, nullptr) << c.method;
  rec.calls().clear();
  d.set_bind_group(0, 999);  // no such group
  EXPECT_TRUE(rec.calls().empty());
}

// A texture cannot be read by a shader and rendered to at once, so begin_pass clears the texture
// registers in case the new target was sampled before.
TEST_F(Gpu, BeginPassUnbindsTheTextureRegistersOfBothStages) {
  GpuDevice d = open();
  ASSERT_TRUE(d.begin_frame());
  // Starts after begin_frame, so what that call does to the context is not counted.
  Recording rec(d);
  PassDesc pass;
  pass.color = ColorTarget::surface();
  d.begin_pass(pass);
  d.end_pass();
  int stages = 0;
  for (const Call& c : rec.calls()) {
    if (c.method.ends_with("SetShaderResources")) {
      // Counts calls, not registers: one range starting at t0 is expected for the vertex stage and
      // one for the pixel stage.
      ++stages;
      EXPECT_EQ(c.slot, 0u);
      EXPECT_GE(c.count, 9u) << "t0 to t8 at least: the lit layout reaches t8";
      EXPECT_EQ(c.first, nullptr);
    }
  }
  EXPECT_EQ(stages, 2);
  d.end_frame();
}

TEST_F(Gpu, TheResolveNeedsBothTexturesLive) {
  GpuDevice d = open();
  const GpuTextureId ms = d.create_texture({16, 16, 1, 4, TextureFormat::Rgba16Float, 0, 1});
  const GpuTextureId hdr = d.create_texture({16, 16, 1, 1, TextureFormat::Rgba16Float, 1, 1});
  const GpuTextureId gone = d.create_texture({16, 16, 1, 1, TextureFormat::Rgba16Float, 1, 1});
  d.destroy_texture(gone);
  ASSERT_TRUE(d.begin_frame());
  Recording rec(d);
  // Counts over the whole recording, so the second check for 1 means that the two later passes
  // added no resolve.
  auto resolves = [&] {
    int n = 0;
    for (const Call& c : rec.calls()) n += c.method == "ResolveSubresource" ? 1 : 0;
    return n;
  };
  PassDesc pass;
  pass.color = ColorTarget::of(ms);
  pass.resolve = hdr;
  d.begin_pass(pass);
  d.end_pass();
  ASSERT_EQ(resolves(), 1);
  // The resolve must be the last call by the end of the pass. For this method the recorder's first
  // holds the destination texture and count the format.
  EXPECT_EQ(rec.calls().back().first, d.native().textures[hdr]->texture.get());
  EXPECT_EQ(rec.calls().back().count, static_cast<UINT>(DXGI_FORMAT_R16G16B16A16_FLOAT));
  pass.resolve = gone;  // destroyed: drawn normally, not resolved
  d.begin_pass(pass);
  d.end_pass();
  pass.resolve.reset();
  d.begin_pass(pass);
  d.end_pass();
  EXPECT_EQ(resolves(), 1);
  d.end_frame();
}

TEST_F(Gpu, VertexBufferStridesComeFromTheCurrentPipeline) {
  GpuDevice d = open();
  PipelineDesc desc;
  desc.label = "strides";
  desc.source =
      "@vertex\nfn vs_main(@location(0) p: vec4<f32>) -> @builtin(position) vec4<f32> { return p; }\n";
  // The stride of 48 is larger than the 16 bytes of the one Float4 attribute, so a stride worked
  // out from the attributes would show up as 16.
  desc.vertex_buffers = {{{{0, 0, VertexFormat::Float4}}, 48, 0}};
  auto pipeline = d.create_pipeline(desc);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error();
  const BufferId vb = d.create_buffer(BufferKind::Vertex, 96);
  Recording rec(d);
  d.set_vertex_buffer(0, vb);  // no pipeline yet
  d.set_pipeline(*pipeline);
  d.set_vertex_buffer(0, vb);
  d.set_vertex_buffer(1, vb);   // beyond the pipeline's layouts
  d.set_vertex_buffer(32, vb);  // beyond Direct3D's slots: ignored
  std::vector<std::pair<UINT, UINT>> got;
  for (const Call& c : rec.calls()) {
    if (c.method == "IASetVertexBuffers") got.emplace_back(c.slot, c.stride);
  }
  // Stride 0 stands for no known layout: slot 0 before any pipeline, and slot 1, for which the
  // pipeline has none. Slot 32 leaves no entry, as Direct3D 11 has slots 0 to 31.
  EXPECT_EQ(got, (std::vector<std::pair<UINT, UINT>>{{0, 0}, {0, 48}, {1, 0}}));
}

TEST_F(Gpu, BufferWritesReplaceUniformsWholeAndVertexDataByRange) {
  GpuDevice d = open();
  const BufferId u = d.create_buffer(BufferKind::Uniform, 64);
  const BufferId v = d.create_buffer(BufferKind::Vertex, 64);
  std::vector<std::uint8_t> sixteen(16, 5);
  std::vector<std::uint8_t> hundred(100, 9);
  Recording rec(d);

  d.write_buffer(u, 16, sixteen);
  ASSERT_EQ(rec.updates().size(), 1u);
  EXPECT_FALSE(rec.updates()[0].box) << "constant buffers take no box";
  std::vector<std::uint8_t> want(64, 0);
  std::fill(want.begin() + 16, want.begin() + 32, 5);
  EXPECT_EQ(rec.updates()[0].bytes, want);

  d.write_buffer(u, 64, sixteen);
  // This offset plus 16 would wrap to 11. Saturated, the end is clipped to 64 and lies below the
  // offset, so no bytes are copied and zeros are uploaded.
  d.write_buffer(u, ~std::uint64_t{0} - 4, sixteen);  // offset + length wraps: saturated, past the end
  ASSERT_EQ(rec.updates().size(), 3u);
  EXPECT_EQ(rec.updates()[1].bytes, std::vector<std::uint8_t>(64, 0)) << "at the end: all zeros";
  EXPECT_EQ(rec.updates()[2].bytes, std::vector<std::uint8_t>(64, 0));

  d.write_buffer(v, 40, hundred);
  ASSERT_EQ(rec.updates().size(), 4u);
  EXPECT_TRUE(rec.updates()[3].box);
  EXPECT_EQ(rec.updates()[3].left, 40u);
  EXPECT_EQ(rec.updates()[3].right, 64u) << "24 bytes; the rest is dropped";
  d.write_buffer(v, 64, hundred);
  d.write_buffer(v, ~std::uint64_t{0} - 4, hundred);
  d.write_buffer(v, 0, {});
  EXPECT_EQ(rec.updates().size(), 4u) << "nothing at or past the end";

  std::vector<std::uint8_t> whole(64, 3);
  // Offset 0 and the full size take the direct path, with no zero-filled block in between.
  d.write_buffer(u, 0, whole);
  ASSERT_EQ(rec.updates().size(), 5u);
  EXPECT_EQ(rec.updates()[4].bytes, whole);
}

}  // namespace
}  // namespace ostrel_gpu::testing
