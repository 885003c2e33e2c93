// The built-in shaders: every entry point translates against its pipeline's
// layout and compiles, and the uniform blocks sit at the offsets the
// renderer writes.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "d3d11_native.hpp"
#include "ostrel_render/shaders.hpp"
#include "ostrel_shader/shader.hpp"
#include "render_support.hpp"

namespace ostrel_render::testing {
namespace {

TEST(BuiltinShaders, EveryEntryTranslatesAndCompiles) {
  for (const ostrel_gpu::PipelineDesc& d : renderer::builtin_pipelines(4)) {
    auto hlsl = ostrel_shader::shader::translate(d.source, d.layout);
    ASSERT_TRUE(hlsl.has_value()) << d.label << ": " << hlsl.error();
    auto vs = ostrel_gpu::d3d11::compile(*hlsl, d.vertex_entry, "vs_5_0", d.label);
    EXPECT_TRUE(vs.has_value()) << (vs ? "" : vs.error());
    // A pipeline may have no fragment entry; then there is no pixel shader to compile.
    if (d.fragment_entry) {
      auto ps = ostrel_gpu::d3d11::compile(*hlsl, *d.fragment_entry, "ps_5_0", d.label);
      EXPECT_TRUE(ps.has_value()) << (ps ? "" : ps.error());
    }
    // Each location is given once; that the buffers cover what the shader
    // reads is checked by the stand-in's CreateInputLayout when a renderer
    // is made in strict mode.
    std::set<std::uint32_t> locations;
    // The set is shared by all buffers of one pipeline, so a location used in both the vertex and
    // the instance buffer fails, not just a repeat within one buffer.
    for (const auto& b : d.vertex_buffers) {
      for (const auto& a : b.attributes) EXPECT_TRUE(locations.insert(a.location).second) << d.label;
    }
  }
}

TEST(BuiltinShaders, VertexLayouts) {
  const auto table = renderer::builtin_pipelines(1);
  // Packs stride and step mode into one number, with the flag in the lowest bit: 96 is 48 bytes
  // per vertex, 289 is 144 bytes per instance, and 161 is 80 bytes per instance.
  auto strides = [](const ostrel_gpu::PipelineDesc& d) {
    std::vector<std::uint32_t> out;
    for (const auto& b : d.vertex_buffers) out.push_back(b.stride * 2 + b.per_instance);
    return out;
  };
  // stride x 2 + per-instance flag
  EXPECT_EQ(strides(table[0]), (std::vector<std::uint32_t>{96, 289}));
  EXPECT_EQ(strides(table[4]), (std::vector<std::uint32_t>{96, 289}));
  EXPECT_EQ(strides(table[5]), (std::vector<std::uint32_t>{56}));
  // These two pipelines take no vertex buffer at all.
  EXPECT_TRUE(table[6].vertex_buffers.empty());
  EXPECT_TRUE(table[9].vertex_buffers.empty());
  EXPECT_EQ(strides(table[10]), (std::vector<std::uint32_t>{161}));
  EXPECT_EQ(strides(table[11]), (std::vector<std::uint32_t>{129}));
  const auto& instance = table[0].vertex_buffers[1].attributes;
  ASSERT_EQ(instance.size(), 9u);
  // Nine attributes, 16 bytes apart, fill the 144-byte instance stride and take locations 3 to 11.
  for (std::uint32_t k = 0; k < 9; ++k) {
    EXPECT_EQ(instance[k].location, 3 + k);
    EXPECT_EQ(instance[k].offset, 16 * k);
  }
  const auto& vertex = table[0].vertex_buffers[0].attributes;
  // The instance attributes hold 3 to 11, so the fourth vertex attribute continues at 12.
  EXPECT_EQ(vertex[3].location, 12u);
  EXPECT_EQ(vertex[3].offset, 32u);
}

// Member offsets of every struct in a WGSL source whose members are vec4,
// mat4x4 or arrays of those and of earlier structs: the uniform layout rule
// puts them one after the other.
std::map<std::string, std::vector<std::pair<std::string, std::uint32_t>>> uniform_layouts(
    std::string_view src) {
  // Starts with the two basic types and gains each struct once it is read to its end, so a struct
  // has to stand before the one that uses it.
  std::map<std::string, std::uint32_t> size = {{"vec4<f32>", 16}, {"mat4x4<f32>", 64}};
  std::map<std::string, std::vector<std::pair<std::string, std::uint32_t>>> out;
  std::istringstream lines{std::string(src)};
  std::string line, current;
  std::uint32_t offset = 0;
  bool ok = true;
  while (std::getline(lines, line)) {
    if (line.starts_with("struct ")) {
      // The name runs from after "struct " to the next space, so a space must stand before the
      // brace.
      current = line.substr(7, line.find(' ', 7) - 7);
      offset = 0;
      ok = true;
      continue;
    }
    if (current.empty()) continue;
    if (line.starts_with("};")) {
      // A struct is kept whole or not at all. A rejected one gets no size either, so a later
      // struct that contains it is rejected in turn.
      if (ok) {
        size[current] = offset;
      } else {
        out.erase(current);
      }
      current.clear();
      continue;
    }
    const std::size_t colon = line.find(':');
    // Members with an attribute belong to shader inputs and outputs, not to a uniform block. One
    // such line, or one without a colon, rejects the struct, though reading goes on to its closing
    // brace.
    if (colon == std::string::npos || line.find('@') != std::string::npos) {
      ok = false;
      continue;
    }
    std::string name = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
    // Skips the colon and one space and stops before the last comma on the line, so the comma
    // inside an array type stays part of the type.
    std::string type = line.substr(colon + 2, line.rfind(',') - colon - 2);
    std::uint32_t bytes = 0;
    if (type.starts_with("array<")) {
      const std::size_t comma = type.find(',');
      const std::string element = type.substr(6, comma - 6);
      // For "array<mat4x4<f32>, 3>" the element is "mat4x4<f32>" and the number parser reads " 3>"
      // as 3, giving 64 x 3 = 192 bytes. The count must be a literal: a named constant would make
      // stoul throw.
      const std::uint32_t count = static_cast<std::uint32_t>(std::stoul(type.substr(comma + 1)));
      if (size.contains(element)) bytes = size[element] * count;
    } else if (size.contains(type)) {
      bytes = size[type];
    }
    if (bytes == 0) {
      ok = false;
      continue;
    }
    out[current].push_back({name, offset});
    offset += bytes;
  }
  // The sizes travel in the same map under a key that cannot clash, since a WGSL name cannot
  // contain "@".
  out["@sizes"];
  for (const auto& [name, bytes] : size) out["@sizes"].push_back({name, bytes});
  return out;
}

std::uint32_t size_of(
    const std::map<std::string, std::vector<std::pair<std::string, std::uint32_t>>>& layouts,
    const std::string& name) {
  for (const auto& [n, bytes] : layouts.at("@sizes")) {
    if (n == name) return bytes;
  }
  // An unknown or rejected struct counts as 0 bytes, so a comparison with a real size fails.
  return 0;
}

TEST(BuiltinShaders, UniformBlocksMatchWhatTheRendererWrites) {
  using Members = std::vector<std::pair<std::string, std::uint32_t>>;
  const auto lit = uniform_layouts(shaders::kLitSource);
  EXPECT_EQ(lit.at("Globals"), (Members{{"view_proj", 0},
                                        {"camera_pos", 64},
                                        {"camera_forward", 80},
                                        {"sun_dir", 96},
                                        {"sun_color", 112},
                                        {"sky_color", 128},
                                        {"ground_color", 144},
                                        {"params", 160},
                                        {"shadow_splits", 176},
                                        {"shadow_texel", 192},
                                        {"shadow_vp", 208}}));
  // The last member starts at 208 and holds three matrices: 208 + 3 x 64 = 400.
  EXPECT_EQ(size_of(lit, "Globals"), 400u);
  EXPECT_EQ(lit.at("Light"),
            (Members{{"pos_range", 0}, {"color_kind", 16}, {"dir_outer", 32}, {"inner", 48}}));
  EXPECT_EQ(size_of(lit, "Lights"), 64u * kMaxLights);
  EXPECT_EQ(lit.at("ShadowTile"), (Members{{"view_proj", 0}, {"rect", 64}, {"params", 80}}));
  EXPECT_EQ(size_of(lit, "ShadowTiles"), 96u * kShadowTiles);
  EXPECT_EQ(lit.at("Material"),
            (Members{{"base_color", 0}, {"emissive", 16}, {"params", 32}, {"flags", 48}}));
  // The call inside sizeof is not executed; its return type alone gives the size, which must equal
  // 48 + 16 = 64.
  EXPECT_EQ(size_of(lit, "Material"), sizeof(renderer::material_uniform({})));
  EXPECT_EQ(size_of(uniform_layouts(shaders::kShadowSource), "Shadow"), 64u);
  EXPECT_EQ(size_of(uniform_layouts(shaders::kDebugLinesSource), "Globals"), 64u);
  EXPECT_EQ(size_of(uniform_layouts(shaders::kBloomSource), "Params"), 16u);
  EXPECT_EQ(size_of(uniform_layouts(shaders::kPostSource), "Post"), 16u);
  EXPECT_EQ(size_of(uniform_layouts(shaders::kOverlaySource), "Screen"), 16u);
  const auto sprites = uniform_layouts(shaders::kSpritesSource);
  EXPECT_EQ(sprites.at("Cam"), (Members{{"view_proj", 0}, {"right", 64}, {"up", 80}}));
  EXPECT_EQ(size_of(sprites, "Cam"), 96u);
  // These C++ structs are uploaded as they lie in memory, so their sizes must equal the strides
  // checked in VertexLayouts: 144, 80, 28 and 48.
  EXPECT_EQ(sizeof(Instance), 144u);
  EXPECT_EQ(sizeof(OverlayQuad), 80u);
  EXPECT_EQ(sizeof(DebugVertex), 28u);
  EXPECT_EQ(sizeof(Vertex), 48u);
}

TEST_F(RendererTest, UniformBuffersHaveTheShadersSizes) {
  Renderer r = make();
  // A multiset, because several buffers share a width and the tests below count how many do.
  std::multiset<UINT> widths;
  for (const auto& b : r.device().native().buffers) {
    // The device's table can contain entries without a buffer.
    if (!b.buffer) continue;
    D3D11_BUFFER_DESC d{};
    b.buffer->GetDesc(&d);
    if (d.BindFlags == D3D11_BIND_CONSTANT_BUFFER) widths.insert(d.ByteWidth);
  }
  EXPECT_EQ(widths.count(400), 1u) << "frame";
  // 32 lights of 64 bytes; the shadow tiles below are 32 entries of 96 bytes.
  EXPECT_EQ(widths.count(2048), 1u) << "lights";
  EXPECT_EQ(widths.count(3072), 1u) << "shadow tiles";
  EXPECT_EQ(widths.count(96), 1u) << "sprite camera";
  EXPECT_EQ(widths.count(64), 3u + 32u + 1u) << "cascades, tiles, material 0";
  // Depends on the fixture's default window size, because the label ties the three bloom passes to
  // 160x90; another size may need another count.
  EXPECT_EQ(widths.count(16), 2u + 4u + 3u) << "post, overlay screen, bloom passes at 160x90";
}

}  // namespace
}  // namespace ostrel_render::testing
