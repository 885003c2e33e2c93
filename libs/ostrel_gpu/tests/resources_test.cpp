// Buffer, texture, sampler and bind-group tables, read back from the stand-in.

#include <gtest/gtest.h>

#include <random>

#include "gpu_support.hpp"
#include "ostrel_shader/shader.hpp"

namespace ostrel_gpu::testing {
namespace {

using d3d11::GpuDevice;

// Reads the description back from the native buffer object, not from the size the device keeps
// beside it, so tests see what was really asked of Direct3D. The id must belong to a buffer that
// was made: a failed one has an entry whose native pointer is null.
D3D11_BUFFER_DESC buffer_desc(GpuDevice& d, BufferId id) {
  D3D11_BUFFER_DESC desc{};
  d.native().buffers.at(id).buffer->GetDesc(&desc);
  return desc;
}

// The table pins the size rule. Uniform sizes go up to a multiple of 16, as Direct3D demands of
// constant buffers: 20 gives 32, and 400 (25 x 16) stays. Nothing comes out below 16, so 0 and a
// 4-byte vertex buffer both give 16. The 24-byte index buffer stays 24, which shows that the
// multiple of 16 is not forced on that kind.
TEST_F(Gpu, BufferSizesAreRoundedAndFlagged) {
  GpuDevice d = open();
  struct Case {
    BufferKind kind;
    std::uint64_t size;
    UINT width;
    UINT bind;
  };
  const Case cases[] = {
      {BufferKind::Uniform, 20, 32, D3D11_BIND_CONSTANT_BUFFER},
      {BufferKind::Uniform, 0, 16, D3D11_BIND_CONSTANT_BUFFER},
      {BufferKind::Uniform, 400, 400, D3D11_BIND_CONSTANT_BUFFER},
      {BufferKind::Vertex, 4, 16, D3D11_BIND_VERTEX_BUFFER},
      {BufferKind::Vertex, 147456, 147456, D3D11_BIND_VERTEX_BUFFER},
      {BufferKind::Index, 24, 24, D3D11_BIND_INDEX_BUFFER},
  };
  for (const Case& c : cases) {
    BufferId id = d.create_buffer(c.kind, c.size);
    D3D11_BUFFER_DESC desc = buffer_desc(d, id);
    EXPECT_EQ(desc.ByteWidth, c.width) << c.size;
    EXPECT_EQ(desc.BindFlags, c.bind);
    EXPECT_EQ(desc.Usage, D3D11_USAGE_DEFAULT);
    EXPECT_EQ(desc.CPUAccessFlags, 0u);
    // The device's own record holds the rounded width, not the requested size: 32 for the 20-byte
    // request.
    EXPECT_EQ(d.native().buffers[id].size, c.width);
  }
}

TEST_F(Gpu, BufferSlotsAreReusedAndFailedBuffersBindAsNothing) {
  GpuDevice d = open();
  BufferId a = d.create_buffer(BufferKind::Vertex, 64);
  BufferId b = d.create_buffer(BufferKind::Vertex, 64);
  BufferId c = d.create_buffer(BufferKind::Vertex, 64);
  EXPECT_EQ((std::vector<BufferId>{a, b, c}), (std::vector<BufferId>{0, 1, 2}));
  // Counted with a, b and c alive, so the check after the two destroys proves that exactly one
  // native buffer was released.
  const std::size_t live = st::live_count("ID3D11Buffer");
  d.destroy_buffer(b);
  d.destroy_buffer(b);  // twice is harmless
  EXPECT_EQ(st::live_count("ID3D11Buffer"), live - 1);
  EXPECT_EQ(d.create_buffer(BufferKind::Index, 8), 1u) << "the lowest freed slot";
  // Slot 1 was the only hole and has just been filled, so the table grows and the id is 3.
  EXPECT_EQ(d.create_buffer(BufferKind::Index, 8), 3u);

  st::fail_next("CreateBuffer", E_OUTOFMEMORY);
  BufferId failed = d.create_buffer(BufferKind::Uniform, 64);
  // A failed creation still takes a slot and returns a usable id, so callers need no special value
  // for failure.
  EXPECT_EQ(failed, 4u);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "ostrel_gpu::d3d11: Creating a buffer failed (error 0x8007000e)");
  EXPECT_FALSE(d.native().buffers[failed].buffer);
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  d.write_buffer(failed, 0, bytes);  // ignored
  // An id far outside the table must be ignored as well, not used as an index.
  d.write_buffer(999, 0, bytes);
  d.set_vertex_buffer(0, failed);
  d.set_index_buffer(failed);

  // Sizes past Direct3D's 32 bits cannot be made: logged, and the id binds as nothing.
  BufferId huge = d.create_buffer(BufferKind::Vertex, std::uint64_t{1} << 33);
  // 2^33 has only zeros in its low 32 bits. A plain cast to UINT would turn it into 0 and make a
  // tiny buffer instead of reporting the error.
  EXPECT_FALSE(d.native().buffers[huge].buffer);
  EXPECT_EQ(logged().back(), "ostrel_gpu::d3d11: Creating a buffer failed (error 0x80070057)");
  // This size still fits in 32 bits, but the next multiple of 16 is 0x100000000. The limit
  // therefore has to be tested after rounding, not before.
  BufferId edge = d.create_buffer(BufferKind::Uniform, 0xFFFFFFF8ull);
  EXPECT_FALSE(d.native().buffers[edge].buffer) << "rounding up to 16 passes 2^32 - 1";
}

TEST_F(Gpu, WriteBufferClampsItsRangeWithoutWrapping) {
  GpuDevice d = open();
  BufferId v = d.create_buffer(BufferKind::Vertex, 64);
  BufferId u = d.create_buffer(BufferKind::Uniform, 64);
  // Longer than either 64-byte buffer, so even offset 0 needs cutting. Offset 40 leaves room for
  // 24 bytes and offset 64 for none. At 2^64 - 11, adding 100 wraps round to 89.
  std::vector<std::uint8_t> bytes(100, 7);
  // In range, cut at the end, at the end, and offsets so large that
  // offset + length wraps: none may reach the stand-in as a bad box.
  for (std::uint64_t offset :
       {std::uint64_t{0}, std::uint64_t{40}, std::uint64_t{64}, ~std::uint64_t{0} - 10, ~std::uint64_t{0}}) {
    d.write_buffer(v, offset, bytes);
    // Both kinds are tried because UpdateSubresource takes no destination box for a constant
    // buffer, while a vertex buffer can be updated in part.
    d.write_buffer(u, offset, bytes);
  }
  d.write_buffer(v, 0, {});
  EXPECT_TRUE(st::findings().empty());
}

TEST_F(Gpu, TexturesDescribeTheirFormatsFlagsAndViews) {
  GpuDevice d = open();
  struct Case {
    TextureDesc desc;
    DXGI_FORMAT format;
    UINT bind;
    UINT misc;
    bool srv, rtv, dsv;
  };
  // In each description the last two numbers ask for sampling and for rendering. GENERATE_MIPS
  // needs both bindings, so the first row has it and the second, with three levels but no target,
  // does not. A depth texture that is also sampled must be typeless, since D32_FLOAT cannot back a
  // shader view. The all-zero row shows that zero width, levels and samples become 1.
  const Case cases[] = {
      {{4, 4, 3, 1, TextureFormat::Rgba8Srgb, 1, 1},
       DXGI_FORMAT_R8G8B8A8_UNORM_SRGB,
       D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
       D3D11_RESOURCE_MISC_GENERATE_MIPS,
       true,
       true,
       false},
      {{4, 4, 3, 1, TextureFormat::Rgba8, 1, 0},
       DXGI_FORMAT_R8G8B8A8_UNORM,
       D3D11_BIND_SHADER_RESOURCE,
       0,
       true,
       false,
       false},
      {{8, 8, 1, 4, TextureFormat::Rgba16Float, 0, 1},
       DXGI_FORMAT_R16G16B16A16_FLOAT,
       D3D11_BIND_RENDER_TARGET,
       0,
       false,
       true,
       false},
      {{2048, 2048, 1, 1, TextureFormat::Depth32Float, 1, 1},
       DXGI_FORMAT_R32_TYPELESS,
       D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_DEPTH_STENCIL,
       0,
       true,
       false,
       true},
      {{64, 48, 1, 4, TextureFormat::Depth32Float, 0, 1},
       DXGI_FORMAT_D32_FLOAT,
       D3D11_BIND_DEPTH_STENCIL,
       0,
       false,
       false,
       true},
      {{0, 0, 0, 0, TextureFormat::Rgba8, 1, 0},
       DXGI_FORMAT_R8G8B8A8_UNORM,
       D3D11_BIND_SHADER_RESOURCE,
       0,
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    GpuTextureId id = d.create_texture(c.desc);
    const d3d11::TextureEntry& e = *d.native().textures.at(id);
    D3D11_TEXTURE2D_DESC td{};
    e.texture->GetDesc(&td);
    EXPECT_EQ(td.Width, std::max(c.desc.width, 1u));
    EXPECT_EQ(td.MipLevels, std::max(c.desc.mip_levels, 1u));
    EXPECT_EQ(td.SampleDesc.Count, std::max(c.desc.sample_count, 1u));
    EXPECT_EQ(td.Format, c.format);
    EXPECT_EQ(td.BindFlags, c.bind);
    EXPECT_EQ(td.MiscFlags, c.misc);
    EXPECT_EQ(static_cast<bool>(e.shader_view), c.srv);
    EXPECT_EQ(static_cast<bool>(e.target_view), c.rtv);
    EXPECT_EQ(static_cast<bool>(e.depth_view), c.dsv);
    // For the last row this means the stored description still holds zeros although the native
    // texture was made with ones.
    EXPECT_EQ(e.desc, c.desc) << "the description is kept as given";
    // A typeless resource gives its views no format to inherit, so each view has to name one:
    // R32_FLOAT for reading and D32_FLOAT for depth testing.
    if (c.format == DXGI_FORMAT_R32_TYPELESS) {
      D3D11_SHADER_RESOURCE_VIEW_DESC sd{};
      e.shader_view->GetDesc(&sd);
      EXPECT_EQ(sd.Format, DXGI_FORMAT_R32_FLOAT);
      EXPECT_EQ(sd.ViewDimension, D3D11_SRV_DIMENSION_TEXTURE2D);
      D3D11_DEPTH_STENCIL_VIEW_DESC dd{};
      e.depth_view->GetDesc(&dd);
      EXPECT_EQ(dd.Format, DXGI_FORMAT_D32_FLOAT);
      EXPECT_EQ(dd.ViewDimension, D3D11_DSV_DIMENSION_TEXTURE2D);
    }
  }
}

TEST_F(Gpu, TextureSlotsFailuresAndWriteChecks) {
  GpuDevice d = open();
  GpuTextureId a = d.create_texture({4, 4, 1, 1, TextureFormat::Rgba8, 1, 0});
  GpuTextureId b = d.create_texture({4, 4, 1, 1, TextureFormat::Rgba8, 1, 0});
  d.destroy_texture(a);
  // The replacement has another size, so the slot is reused by position alone and not by matching
  // descriptions.
  EXPECT_EQ(d.create_texture({2, 2, 1, 1, TextureFormat::Rgba8, 1, 0}), a);
  EXPECT_EQ(b, 1u);

  st::fail_next("CreateTexture2D", E_OUTOFMEMORY);
  GpuTextureId failed = d.create_texture({300, 20, 1, 1, TextureFormat::Rgba8, 1, 0});
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "ostrel_gpu::d3d11: Creating a 300x20 texture failed (error 0x8007000e)");
  // The entry itself exists, or this dereference would fail; only the objects inside it are empty.
  EXPECT_FALSE(d.native().textures[failed]->texture);
  EXPECT_FALSE(d.native().textures[failed]->shader_view);

  // Short data, a mip past the chain, multisampled and depth textures write nothing.
  logged().clear();
  GpuTextureId mips = d.create_texture({8, 4, 4, 1, TextureFormat::Rgba8, 1, 1});
  GpuTextureId hdr = d.create_texture({8, 4, 1, 1, TextureFormat::Rgba16Float, 1, 1});
  GpuTextureId ms = d.create_texture({8, 4, 1, 4, TextureFormat::Rgba8, 0, 1});
  GpuTextureId depth = d.create_texture({8, 4, 1, 1, TextureFormat::Depth32Float, 1, 1});
  // 256 bytes, exactly one 8 x 4 level at the 8 bytes a pixel of Rgba16Float. The Rgba8 level of
  // the same size needs 128.
  std::vector<std::uint8_t> bytes(8 * 4 * 8, 0);
  d.write_texture(mips, 0, std::span(bytes).first(8 * 4 * 4));
  // Halving 8 x 4 three times gives 1 x 0, and each side is held at 1 or more, so this level is
  // one pixel of 4 bytes.
  d.write_texture(mips, 3, std::span(bytes).first(4));  // 1 x 1 at mip 3
  d.write_texture(hdr, 0, bytes);
  EXPECT_TRUE(logged().empty());
  // One byte short of 128. The next calls ask for level 4 of a chain numbered 0 to 3, then give
  // the 8-byte format only half its 256 bytes.
  d.write_texture(mips, 0, std::span(bytes).first(8 * 4 * 4 - 1));
  d.write_texture(mips, 4, bytes);
  d.write_texture(hdr, 0, std::span(bytes).first(8 * 4 * 4));
  d.write_texture(ms, 0, bytes);
  d.write_texture(depth, 0, bytes);
  // One message for each of the five refused writes.
  EXPECT_EQ(logged().size(), 5u);
  d.write_texture(failed, 0, bytes);  // no texture: ignored
  d.write_texture(77, 0, bytes);
  // Unlike the refused writes, those to a failed or unknown texture stay silent, so the count has
  // not moved.
  EXPECT_EQ(logged().size(), 5u);
  d.generate_mips(mips);
  d.generate_mips(hdr);  // one level: nothing
}

TEST_F(Gpu, SamplersFollowTheirDescriptions) {
  GpuDevice d = open();
  struct Case {
    SamplerDesc desc;
    D3D11_FILTER filter;
    D3D11_TEXTURE_ADDRESS_MODE address;
    UINT anisotropy;
    D3D11_COMPARISON_FUNC compare;
  };
  // Anisotropy wins over the linear flag: {8, 0, 0, 0} is anisotropic though the flag is 0, and 32
  // is cut to Direct3D's limit of 16. The last row asks for wrapping, yet the comparison sampler
  // clamps, so comparison overrides the address mode.
  const Case cases[] = {
      {{16, 1, 1, 0}, D3D11_FILTER_ANISOTROPIC, D3D11_TEXTURE_ADDRESS_WRAP, 16, D3D11_COMPARISON_NEVER},
      {{0, 0, 1, 0}, D3D11_FILTER_MIN_MAG_MIP_LINEAR, D3D11_TEXTURE_ADDRESS_CLAMP, 1, D3D11_COMPARISON_NEVER},
      {{0, 0, 0, 0}, D3D11_FILTER_MIN_MAG_MIP_POINT, D3D11_TEXTURE_ADDRESS_CLAMP, 1, D3D11_COMPARISON_NEVER},
      {{8, 0, 0, 0}, D3D11_FILTER_ANISOTROPIC, D3D11_TEXTURE_ADDRESS_CLAMP, 8, D3D11_COMPARISON_NEVER},
      {{32, 0, 1, 0}, D3D11_FILTER_ANISOTROPIC, D3D11_TEXTURE_ADDRESS_CLAMP, 16, D3D11_COMPARISON_NEVER},
      {{0, 1, 1, 1},
       D3D11_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT,
       D3D11_TEXTURE_ADDRESS_CLAMP,
       1,
       D3D11_COMPARISON_LESS_EQUAL},
  };
  for (const Case& c : cases) {
    SamplerId id = d.create_sampler(c.desc);
    D3D11_SAMPLER_DESC sd{};
    d.native().samplers.at(id)->GetDesc(&sd);
    EXPECT_EQ(sd.Filter, c.filter) << id;
    EXPECT_EQ(sd.AddressU, c.address);
    EXPECT_EQ(sd.AddressW, c.address);
    EXPECT_EQ(sd.MaxAnisotropy, c.anisotropy);
    EXPECT_EQ(sd.ComparisonFunc, c.compare);
    // With the range open from 0 to the largest float, the sampler never hides a mip level.
    EXPECT_EQ(sd.MaxLOD, D3D11_FLOAT32_MAX);
    EXPECT_EQ(sd.MinLOD, 0.0f);
  }
  st::fail_next("CreateSamplerState", E_OUTOFMEMORY);
  SamplerId failed = d.create_sampler({});
  // The six cases took ids 0 to 5, one each, and the failed sampler still takes the next, 6.
  EXPECT_EQ(failed, std::size(cases));
  EXPECT_EQ(logged().back(), "ostrel_gpu::d3d11: Creating a sampler failed (error 0x8007000e)");
}

TEST_F(Gpu, BindGroupSlotsAreReused) {
  GpuDevice d = open();
  // This test creates neither buffer 0 nor texture 1: making a group only records its entries.
  const BindingResource entries[] = {BindingResource::buffer(0), BindingResource::texture(1)};
  BindGroupId a = d.create_bind_group(entries);
  BindGroupId b = d.create_bind_group(entries);
  d.destroy_bind_group(a);
  d.destroy_bind_group(a);
  // An empty group is valid and takes the freed slot like any other.
  EXPECT_EQ(d.create_bind_group({}), a);
  EXPECT_EQ(b, 1u);
  // Stops the test here if the slot is empty, since the next line dereferences it.
  ASSERT_TRUE(d.native().bind_groups[b].has_value());
  EXPECT_EQ(*d.native().bind_groups[b], std::vector<BindingResource>(std::begin(entries), std::end(entries)));
  d.set_bind_group(0, b);  // no pipeline yet: nothing happens
}

TEST(RegisterRule, TheTranslatorAndTheBindingAgreeOnRandomLayouts) {
  // A fixed seed keeps the 200 layouts the same on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    PipelineLayout layout;
    const int groups = static_cast<int>(rng() % 4) + 1;
    for (int g = 0; g < groups; ++g) {
      layout.groups.emplace_back();
      // From 0 to 5 bindings, so empty groups occur and must not upset the numbering of the
      // others.
      const int n = static_cast<int>(rng() % 6);
      // The cast relies on BindingKind having its values at 0 to 4; a kind added after those would
      // not be drawn until the 5 is raised.
      for (int b = 0; b < n; ++b) layout.groups.back().push_back(static_cast<BindingKind>(rng() % 5));
    }
    auto hlsl = ostrel_shader::shader::translate(declarations(layout), layout);
    ASSERT_TRUE(hlsl.has_value()) << hlsl.error();
    for (std::uint32_t g = 0; g < layout.groups.size(); ++g) {
      // Computed from the layout alone, without looking at the translated text, so the two sides
      // can be compared.
      const std::vector<Register> bound = bind_group_registers(layout, g, layout.groups[g]);
      for (std::uint32_t b = 0; b < layout.groups[g].size(); ++b) {
        const std::string name = "g" + std::to_string(g) + "_" + std::to_string(b);
        // "Texture2D<float4> g0_1 : register(t0);" or "cbuffer ostrel_cb_g0_1 : register(b0) { ... }"
        const std::string marker = name + " : register(";
        // Searching for the name together with the register clause finds the declaration and skips
        // plain uses of the name in the shader body.
        const std::size_t at = hlsl->find(marker);
        ASSERT_NE(at, std::string::npos) << name << "\n" << *hlsl;
        const std::size_t reg = at + marker.size();
        EXPECT_EQ((*hlsl)[reg], register_letter(bound[b].cls)) << name;
        // For "register(t0);" the character at reg is the class letter, and stoul reads the digits
        // after it and stops at the bracket. Indices of several digits work too.
        EXPECT_EQ(std::stoul(hlsl->substr(reg + 1)), bound[b].index) << name;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel_gpu::testing
