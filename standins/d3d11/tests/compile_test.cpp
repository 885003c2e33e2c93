// D3DCompile: HLSL compiles and reflects by Direct3D's packing; errors come
// back in the compiler's usual form.

#include <algorithm>

#include "shader_code.hpp"
#include "support.hpp"

namespace d3d11_standin {
namespace {

using namespace testing_support;

// Compiles small HLSL sources through D3DCompile and checks what comes back: status, error text
// and the reflection that deserialize rebuilds from the code blob. Most tests go through
// compile(), which turns the two blobs into a Result that owns its data, and look up constant
// buffers by register with find_cbuffer(). The damage test calls D3DCompile itself because it
// needs the raw bytes, which it cuts short and corrupts before handing them to deserialize.
struct Result {
  HRESULT hr;
  std::optional<ShaderCode> code;
  std::string errors;
};

// The code stays empty both when no blob was produced and when deserialize refuses the blob, so a
// test must assert on hr before it dereferences the result.
Result compile(const std::string& hlsl, const std::string& entry, const char* target,
               const char* name = "test") {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  Result r;
  r.hr = D3DCompile(hlsl.data(), hlsl.size(), name, nullptr, nullptr, entry.c_str(), target,
                    D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
  // Both blobs are copied out before their release, since the pointers they hand out end with
  // them.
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
  // a takes bytes 0 to 11 and b fills the register at 12. c ends at 24, so the 12 bytes of d would
  // cross 32 and d starts there. The matrix begins on the next register, 48, and its 64 bytes put
  // e at 112. The end, 116, rounds up to 128.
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
  // Array elements start on 16-byte registers, so arr[1] occupies 16 to 19 and x follows directly
  // at 20.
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
  // Sorting makes the comparison independent of the order in which the reflection lists its
  // inputs. SV_Position must be absent from the list, and each location equals its semantic index.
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
  // This source fails for a good target too, so E_FAIL alone proves little; the target's name in
  // the text shows which check refused it.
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
  // The exclusive or inverts one whole byte at a time, so each copy differs from the good one. A
  // copy may still parse, for instance when only a name changed, but then its registers must stay
  // within Direct3D 11's 14 constant buffer and 128 texture slots.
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
