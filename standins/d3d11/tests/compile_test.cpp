// D3DCompile: the translator's shaders compile and reflect by Direct3D's
// packing; errors come back in the compiler's usual form.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel_gpu/layout.hpp"
#include "ostrel_shader/lexer.hpp"
#include "ostrel_shader/parser.hpp"
#include "ostrel_shader/shader.hpp"
#include "shader_code.hpp"
#include "support.hpp"

namespace d3d11_standin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The renderer's built-in shaders, or the translator's module of the
// constructs they do not use.
fs::path shader_path(std::string_view file) {
  if (file == "constructs.wgsl")
    return fs::path(OSTREL_SOURCE_DIR) / "libs/ostrel_shader/tests/fixtures" / file;
  return fs::path(OSTREL_SOURCE_DIR) / "libs/ostrel_render/shaders" / file;
}

ostrel_gpu::PipelineLayout layout_of(std::string_view text) {
  using ostrel_gpu::BindingKind;
  ostrel_gpu::PipelineLayout layout;
  layout.groups.emplace_back();
  for (char c : text) {
    if (c == '|') layout.groups.emplace_back();
    if (c == 'U') layout.groups.back().push_back(BindingKind::Uniform);
    if (c == 'T') layout.groups.back().push_back(BindingKind::Texture);
    if (c == 'S') layout.groups.back().push_back(BindingKind::Sampler);
    if (c == 'D') layout.groups.back().push_back(BindingKind::DepthTexture);
    if (c == 'C') layout.groups.back().push_back(BindingKind::ComparisonSampler);
  }
  return layout;
}

struct Entry {
  std::string name;
  bool vertex;
};

std::vector<Entry> entry_points(std::string_view wgsl) {
  std::vector<Entry> out;
  auto tokens = ostrel_shader::lexer::tokenize(wgsl);
  if (!tokens) return out;
  auto module = ostrel_shader::parser::parse_module(*tokens);
  if (!module) return out;
  for (const auto& item : module->items) {
    const auto* fn = std::get_if<ostrel_shader::parser::FunctionDecl>(&item);
    if (fn == nullptr) continue;
    for (const auto& a : fn->attributes)
      if (a.name == "vertex" || a.name == "fragment") out.push_back({fn->name, a.name == "vertex"});
  }
  return out;
}

struct Result {
  HRESULT hr;
  std::optional<ShaderCode> code;
  std::string errors;
};

Result compile(const std::string& hlsl, const std::string& entry, const char* target,
               const char* name = "test") {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  Result r;
  r.hr = D3DCompile(hlsl.data(), hlsl.size(), name, nullptr, nullptr, entry.c_str(), target,
                    D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
  if (code) r.code = deserialize(code->GetBufferPointer(), code->GetBufferSize());
  if (errors) r.errors.assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
  release(code);
  release(errors);
  return r;
}

const Cbuffer* find_cbuffer(const ShaderCode& code, std::uint32_t slot) {
  for (const Cbuffer& c : code.cbuffers)
    if (c.slot == slot) return &c;
  return nullptr;
}

TEST(D3dCompile, FixtureShadersCompileAndReflect) {
  struct Fixture {
    const char* file;
    const char* layout;
  };
  const Fixture fixtures[] = {
      {"lit.wgsl", "UUDDDCUD|UTTTTTS"},
      {"shadow.wgsl", "U"},
      {"debug_lines.wgsl", "U"},
      {"bloom.wgsl", "TSU"},
      {"post.wgsl", "TTSU"},
      {"overlay.wgsl", "UTS"},
      {"sprites.wgsl", "UTS"},
      {"constructs.wgsl", "UTS|DCT"},
  };
  for (const Fixture& f : fixtures) {
    std::string wgsl = read_file(shader_path(f.file));
    ASSERT_FALSE(wgsl.empty()) << f.file;
    auto hlsl = ostrel_shader::shader::translate(wgsl, layout_of(f.layout));
    ASSERT_TRUE(hlsl) << f.file << ": " << hlsl.error();
    auto entries = entry_points(wgsl);
    ASSERT_FALSE(entries.empty()) << f.file;
    for (const Entry& e : entries) {
      Result r = compile(*hlsl, e.name, e.vertex ? "vs_5_0" : "ps_5_0", f.file);
      ASSERT_EQ(r.hr, S_OK) << f.file << " " << e.name << ":\n" << r.errors << "\n" << *hlsl;
      ASSERT_TRUE(r.code) << f.file << " " << e.name;
      EXPECT_FALSE(r.code->glsl.empty());
      for (const Cbuffer& c : r.code->cbuffers) EXPECT_EQ(c.size % 16, 0u) << f.file << " " << c.name;
    }
  }
}

TEST(D3dCompile, LitGlobalsAreFourHundredBytes) {
  std::string wgsl = read_file(shader_path("lit.wgsl"));
  auto hlsl = ostrel_shader::shader::translate(wgsl, layout_of("UUDDDCUD|UTTTTTS"));
  ASSERT_TRUE(hlsl);
  std::string entry;
  for (const Entry& e : entry_points(wgsl))
    if (e.vertex) entry = e.name;
  Result r = compile(*hlsl, entry, "vs_5_0");
  ASSERT_TRUE(r.code) << r.errors;
  const Cbuffer* globals = find_cbuffer(*r.code, 0);
  ASSERT_NE(globals, nullptr);
  // view_proj, nine vec4 and three shadow matrices.
  EXPECT_EQ(globals->size, 64u + 9 * 16 + 3 * 64);
}

TEST(D3dCompile, PackingFollowsDirect3D) {
  // float3 then float share a register; a float2 that would straddle moves on.
  const std::string hlsl = R"(
cbuffer Params : register(b2) {
  float3 a;
  float b;
  float2 c;
  float3 d;
  float4x4 m;
  float e;
};
float4 vs_main(float4 p : TEXCOORD0) : SV_Position { return p * a.x + b + c.x + d.y + m[0] + e; }
)";
  Result r = compile(hlsl, "vs_main", "vs_5_0");
  ASSERT_EQ(r.hr, S_OK) << r.errors;
  const Cbuffer* cb = find_cbuffer(*r.code, 2);
  ASSERT_NE(cb, nullptr);
  std::vector<std::uint32_t> offsets;
  for (const auto& m : cb->members) offsets.push_back(m.offset);
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 12, 16, 32, 48, 112}));
  EXPECT_EQ(cb->size, 128u);
  ASSERT_EQ(r.code->inputs.size(), 1u);
  EXPECT_EQ(r.code->inputs[0].semantic, "TEXCOORD");
  EXPECT_EQ(r.code->inputs[0].location, 0);
}

TEST(D3dCompile, PackingIntoAnArrayTailFailsLoudly) {
  // Direct3D puts x at 20, in the array's last register; glslang does not.
  const std::string hlsl = R"(
cbuffer Params : register(b0) { float arr[2]; float x; };
float4 vs_main() : SV_Position { return float4(arr[0], arr[1], x, 1); }
)";
  Result r = compile(hlsl, "vs_main", "vs_5_0");
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_NE(r.errors.find("'x' is at byte 20"), std::string::npos) << r.errors;
}

TEST(D3dCompile, RegistersSignaturesAndComparisonSamplers) {
  const std::string hlsl = R"(
Texture2D albedo : register(t1);
SamplerState linear_sampler : register(s0);
Texture2D shadow_map : register(t3);
SamplerComparisonState shadow_sampler : register(s2);
cbuffer Material : register(b1) { float4 tint; };
struct In { float4 pos : SV_Position; float2 uv : TEXCOORD3; float4 color : TEXCOORD1; };
float4 fs_main(In i) : SV_Target0 {
  float lit = shadow_map.SampleCmpLevelZero(shadow_sampler, i.uv, 0.5);
  return albedo.Sample(linear_sampler, i.uv) * tint * i.color * lit;
}
)";
  Result r = compile(hlsl, "fs_main", "ps_5_0");
  ASSERT_EQ(r.hr, S_OK) << r.errors;
  EXPECT_EQ(r.code->textures, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(r.code->samplers, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(r.code->comparison_samplers, (std::vector<std::uint32_t>{2}));
  ASSERT_NE(find_cbuffer(*r.code, 1), nullptr);
  EXPECT_EQ(find_cbuffer(*r.code, 1)->size, 16u);
  std::vector<std::pair<std::string, int>> inputs;
  for (auto& e : r.code->inputs) inputs.push_back({e.semantic + std::to_string(e.index), e.location});
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::pair<std::string, int>>{{"TEXCOORD1", 1}, {"TEXCOORD3", 3}}));
}

TEST(D3dCompile, ErrorsNameTheLine) {
  const std::string hlsl = "float4 vs_main() : SV_Position\n{\n  return undefined_name;\n}\n";
  Result r = compile(hlsl, "vs_main", "vs_5_0", "post");
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_FALSE(r.code);
  EXPECT_NE(r.errors.find("post(3,1): error: "), std::string::npos) << r.errors;
  Result bad_target = compile(hlsl, "vs_main", "cs_5_0");
  EXPECT_EQ(bad_target.hr, E_FAIL);
  EXPECT_NE(bad_target.errors.find("cs_5_0"), std::string::npos);
}

TEST(D3dCompile, DamagedCodeIsRefused) {
  const std::string hlsl = "float4 vs_main(float4 p : TEXCOORD0) : SV_Position { return p; }";
  ID3DBlob* code = nullptr;
  ASSERT_EQ(
      D3DCompile(hlsl.data(), hlsl.size(), "t", nullptr, nullptr, "vs_main", "vs_5_0", 0, 0, &code, nullptr),
      S_OK);
  auto* bytes = static_cast<const std::uint8_t*>(code->GetBufferPointer());
  std::vector<std::uint8_t> good(bytes, bytes + code->GetBufferSize());
  release(code);
  ASSERT_TRUE(deserialize(good.data(), good.size()));
  // Every truncation, and a flipped byte anywhere in the counts, is refused or still well formed.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(deserialize(good.data(), n)) << n;
  for (std::size_t i = 8; i < good.size(); ++i) {
    std::vector<std::uint8_t> bad = good;
    bad[i] ^= 0xff;
    auto c = deserialize(bad.data(), bad.size());
    if (!c) continue;
    for (const Cbuffer& cb : c->cbuffers) EXPECT_LT(cb.slot, 14u);
    for (const SamplerPair& p : c->pairs) EXPECT_LT(p.texture, 128u);
  }
}

}  // namespace
}  // namespace d3d11_standin
