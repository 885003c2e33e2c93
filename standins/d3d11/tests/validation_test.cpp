// Each validation rule fires on a minimal misuse, naming the call; the
// correct sequence beside it reports nothing.

#include <functional>

#include "support.hpp"

namespace d3d11_standin {
namespace {

using namespace testing_support;

// One source serves every entry point used here. Frame takes 64 bytes for view_proj and 16 for
// tint, 80 in all, and the buffer-size cases depend on that sum. ps_main reads t0 through the
// plain sampler s0 and t1 through the comparison sampler s1, so a case can break either pair
// alone. ps_reads_texcoord5 asks for an input that vs_main does not write.
const char* kShaders = R"(
cbuffer Frame : register(b0) { float4x4 view_proj; float4 tint; };
Texture2D albedo : register(t0);
SamplerState linear_sampler : register(s0);
Texture2D shadow_map : register(t1);
SamplerComparisonState shadow_sampler : register(s1);
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD1; };
VsOut vs_main(float3 p : TEXCOORD0, float2 uv : TEXCOORD1) {
  VsOut o;
  o.pos = mul(view_proj, float4(p, 1));
  o.uv = uv;
  return o;
}
float4 ps_main(VsOut i) : SV_Target0 {
  float lit = shadow_map.SampleCmpLevelZero(shadow_sampler, i.uv, 0.5);
  return albedo.Sample(linear_sampler, i.uv) * tint * lit;
}
float4 ps_reads_texcoord5(float4 pos : SV_Position, float2 uv : TEXCOORD5) : SV_Target0 { return uv.xyxy; }
)";

// Compiles one entry point of kShaders and returns the bytecode as an owned copy. A compile
// failure is recorded with the compiler's message and does not stop the test at this point; if no
// code blob came back, the result is empty. Gtest's ASSERT macros cannot be used here because the
// function returns a value.
std::vector<std::uint8_t> compiled(const char* entry, const char* target) {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  HRESULT hr = D3DCompile(kShaders, std::strlen(kShaders), "validation", nullptr, nullptr, entry, target, 0,
                          0, &code, &errors);
  // The error blob may be null even when the call fails, so its text is read only if it exists.
  EXPECT_EQ(hr, S_OK) << (errors ? static_cast<const char*>(errors->GetBufferPointer()) : "");
  std::vector<std::uint8_t> out;
  if (code) {
    auto* p = static_cast<const std::uint8_t*>(code->GetBufferPointer());
    // The bytes are copied out before the blob is released, since the blob owns the memory p
    // points into.
    out.assign(p, p + code->GetBufferSize());
  }
  release(code);
  release(errors);
  return out;
}

// A complete, correct draw set-up; each case breaks one thing.
class D3dValidation : public DeviceTest {
 public:
  // Builds every object a correct draw needs, but binds none of them; bind_all does that. The
  // order follows the dependencies: the input layout is checked against the vertex bytecode, and
  // views need their textures first.
  void SetUp() override {
    open(t::Executor::Null);
    // Kept in a member, unlike the pixel code, because CreationRulesFire builds another input
    // layout against it.
    vs_code = compiled("vs_main", "vs_5_0");
    auto ps_code = compiled("ps_main", "ps_5_0");
    ASSERT_EQ(device->CreateVertexShader(vs_code.data(), vs_code.size(), nullptr, &vs), S_OK);
    ASSERT_EQ(device->CreatePixelShader(ps_code.data(), ps_code.size(), nullptr, &ps), S_OK);
    // The position takes bytes 0 to 11 and the texture coordinate bytes 12 to 19, so a vertex is
    // 20 bytes. The buffer size below and the stride in bind_all must change along with these
    // offsets.
    D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    ASSERT_EQ(device->CreateInputLayout(elements, 2, vs_code.data(), vs_code.size(), &layout), S_OK);
    // Exactly four vertices, 80 bytes, with nothing to spare: moving the start by a single vertex
    // already makes index 3 run past the end.
    vb = buffer(4 * 20, D3D11_BIND_VERTEX_BUFFER);
    // Two triangles over vertices 0 to 3. The six 32-bit indices fill 24 bytes, so any byte offset
    // makes a six-index draw read too far.
    std::uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    ib = buffer(sizeof indices, D3D11_BIND_INDEX_BUFFER, indices);
    // The first buffer matches the 80 bytes of Frame. The second holds view_proj but has no room
    // for tint, which makes it 16 bytes short.
    cb = buffer(80, D3D11_BIND_CONSTANT_BUFFER);
    small_cb = buffer(64, D3D11_BIND_CONSTANT_BUFFER);
    // Both bind flags are needed so that one texture can be viewed as target and as input, which
    // the case that binds it as both at once relies on.
    color = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
    albedo = texture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    // Typeless because the same texels are seen as D32_FLOAT by the depth view and as R32_FLOAT by
    // the shader view. A depth format here would be refused, as CreationRulesFire checks.
    depth = texture(8, 8, DXGI_FORMAT_R32_TYPELESS, D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE);
    ASSERT_EQ(device->CreateRenderTargetView(color, nullptr, &rtv), S_OK);
    ASSERT_EQ(device->CreateShaderResourceView(albedo, nullptr, &albedo_srv), S_OK);
    ASSERT_EQ(device->CreateShaderResourceView(color, nullptr, &color_srv), S_OK);
    // A typeless texture gives a view no format to inherit, so the description is spelled out. It
    // covers one mip level, starting at level 0.
    D3D11_SHADER_RESOURCE_VIEW_DESC sd{};
    sd.Format = DXGI_FORMAT_R32_FLOAT;
    sd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    sd.Texture2D = {0, 1};
    ASSERT_EQ(device->CreateShaderResourceView(depth, &sd, &depth_srv), S_OK);
    D3D11_DEPTH_STENCIL_VIEW_DESC dd{};
    dd.Format = DXGI_FORMAT_D32_FLOAT;
    dd.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    ASSERT_EQ(device->CreateDepthStencilView(depth, &dd, &dsv), S_OK);
    linear = sampler(D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    compare = sampler(D3D11_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT);
    // The set-up has to be free of findings itself; otherwise a test could pass or fail on a
    // message that its own misuse did not cause.
    ASSERT_TRUE(t::findings().empty()) << findings_text();
  }
  // Unbinds first, then drops the fixture's own references, then lets the base class release the
  // context and device. The base class ends by checking that no object is still alive, so an
  // object added to the fixture must also be added to this list.
  void TearDown() override {
    if (context) context->ClearState();
    // Entries may be null, because a failed assertion in SetUp leaves the later fields unset and
    // TearDown still runs.
    for (IUnknown* o :
         std::initializer_list<IUnknown*>{vs, ps, layout, vb, ib, cb, small_cb, color, albedo, depth, rtv,
                                          albedo_srv, color_srv, depth_srv, dsv, linear, compare})
      if (o) o->Release();
    DeviceTest::TearDown();
  }

  // Creates a default-usage buffer and hands its reference to the caller. Without data the
  // initial-data argument is null; passing a description with a null pointer inside would be a
  // different call. A failed creation is recorded and the result stays null.
  ID3D11Buffer* buffer(UINT size, UINT bind, const void* data = nullptr) {
    D3D11_BUFFER_DESC d{size, D3D11_USAGE_DEFAULT, bind, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init{data, 0, 0};
    ID3D11Buffer* b = nullptr;
    EXPECT_EQ(device->CreateBuffer(&d, data ? &init : nullptr, &b), S_OK);
    return b;
  }
  // Makes a texture with one mip level and one array slice, left without initial contents. The
  // caller owns the reference: SetUp stores it in a field that TearDown releases, while tests that
  // make extra textures release them themselves.
  ID3D11Texture2D* texture(UINT w, UINT h, DXGI_FORMAT f, UINT bind, UINT samples = 1) {
    D3D11_TEXTURE2D_DESC d{w, h, 1, 1, f, {samples, 0}, D3D11_USAGE_DEFAULT, bind, 0, 0};
    ID3D11Texture2D* t = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), S_OK);
    return t;
  }
  // Only the filter differs between the two samplers. Both carry LESS_EQUAL, so it is the
  // comparison filter, not the comparison function, that separates a comparison sampler from a
  // plain one.
  ID3D11SamplerState* sampler(D3D11_FILTER f) {
    D3D11_SAMPLER_DESC d{f,
                         D3D11_TEXTURE_ADDRESS_CLAMP,
                         D3D11_TEXTURE_ADDRESS_CLAMP,
                         D3D11_TEXTURE_ADDRESS_CLAMP,
                         0,
                         1,
                         D3D11_COMPARISON_LESS_EQUAL,
                         {0, 0, 0, 0},
                         0,
                         D3D11_FLOAT32_MAX};
    ID3D11SamplerState* s = nullptr;
    EXPECT_EQ(device->CreateSamplerState(&d, &s), S_OK);
    return s;
  }

  // Puts the whole pipeline into the correct state, overwriting each binding the draw cases
  // change. Cases can therefore call it and then break a single thing. It relies on the objects
  // SetUp made and takes no ownership of them.
  void bind_all() {
    UINT stride = 20, offset = 0;
    context->IASetInputLayout(layout);
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R32_UINT, 0);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(vs, nullptr, 0);
    context->PSSetShader(ps, nullptr, 0);
    context->VSSetConstantBuffers(0, 1, &cb);
    context->PSSetConstantBuffers(0, 1, &cb);
    // Slot t1 is emptied here and filled only at the end, after OMSetRenderTargets has removed any
    // depth view. Were a depth view still bound when depth_srv went in, the same texture would be
    // input and target at once.
    ID3D11ShaderResourceView* views[2] = {albedo_srv, nullptr};
    context->PSSetShaderResources(0, 2, views);
    ID3D11SamplerState* samplers[2] = {linear, compare};
    context->PSSetSamplers(0, 2, samplers);
    context->OMSetRenderTargets(1, &rtv, nullptr);
    // Covers the full 8 x 8 colour target with the depth range 0 to 1.
    D3D11_VIEWPORT v{0, 0, 8, 8, 0, 1};
    context->RSSetViewports(1, &v);
    ID3D11ShaderResourceView* shadow = depth_srv;
    context->PSSetShaderResources(1, 1, &shadow);
  }

  std::vector<std::uint8_t> vs_code;
  ID3D11VertexShader* vs = nullptr;
  ID3D11PixelShader* ps = nullptr;
  ID3D11InputLayout* layout = nullptr;
  ID3D11Buffer *vb = nullptr, *ib = nullptr, *cb = nullptr, *small_cb = nullptr;
  ID3D11Texture2D *color = nullptr, *albedo = nullptr, *depth = nullptr;
  ID3D11RenderTargetView* rtv = nullptr;
  ID3D11ShaderResourceView *albedo_srv = nullptr, *color_srv = nullptr, *depth_srv = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  ID3D11SamplerState *linear = nullptr, *compare = nullptr;
};

TEST_F(D3dValidation, CorrectDrawReportsNothing) {
  // Recording is off after the reset in open, so it must be turned on before the draw that is to
  // be counted.
  t::set_draw_log(true);
  bind_all();
  context->DrawIndexedInstanced(6, 1, 0, 0, 0);
  EXPECT_TRUE(t::findings().empty()) << findings_text();
  ASSERT_EQ(t::draw_log().size(), 1u);
  // Six indices as a triangle list make 6 / 3 = 2 primitives for the single instance.
  EXPECT_EQ(t::draw_log()[0].primitives, 2u);
}

// A game draws for hours: nothing is kept unless a test asks, and what is
// kept stays bounded, the latest draws last.
TEST_F(D3dValidation, DrawLogIsOffUnlessAskedAndBounded) {
  bind_all();
  context->DrawIndexedInstanced(6, 1, 0, 0, 0);
  EXPECT_TRUE(t::draw_log().empty());
  t::set_draw_log(true);
  // More than the upper bound of 65,536 records, so the log has to discard some of them during the
  // loop.
  const UINT draws = 70'000;
  // Draws alternate between the first and the second triangle, which gives neighbouring records
  // different start values and lets the check below tell the last draw from the one before it.
  for (UINT i = 0; i < draws; ++i) context->DrawIndexedInstanced(3, 1, i % 2 == 0 ? 0 : 3, 0, 0);
  std::vector<t::DrawRecord> log = t::draw_log();
  // The size may land anywhere from 32,768 to 65,536. The lower bound leaves room for dropping old
  // records in large blocks but rules out a log that empties itself on overflow.
  EXPECT_LE(log.size(), std::size_t{1} << 16);
  EXPECT_GE(log.size(), std::size_t{1} << 15);
  ASSERT_FALSE(log.empty());
  // The last i is 69,999, which is odd, so the newest record must start at index 3.
  EXPECT_EQ(log.back().start, (draws - 1) % 2 == 0 ? 0u : 3u);
  t::reset();
  EXPECT_TRUE(t::draw_log().empty());
  context->DrawIndexedInstanced(6, 1, 0, 0, 0);
  EXPECT_TRUE(t::draw_log().empty()) << "reset turns the log off again";
}

// Every case starts from the complete state of bind_all, applies one misuse and draws. The first
// finding must come from the draw and contain the expected text, so the bad state has to be
// accepted quietly when it is bound and reported only when it is used.
TEST_F(D3dValidation, EachDrawRuleFires) {
  struct Case {
    const char* name;
    std::function<void(D3dValidation&)> misuse;
    const char* expected;  // part of the finding's text
  };
  // In the short index buffer case the offset is 8: six 4-byte indices then end at 8 + 24 = 32,
  // while the buffer has 24 bytes. The small constant buffer goes to the vertex stage alone, and
  // Frame's full 80 bytes count there even though vs_main reads only the 64 of view_proj.
  const Case cases[] = {
      {"no vertex shader", [](D3dValidation& v) { v.context->VSSetShader(nullptr, nullptr, 0); },
       "no vertex shader"},
      {"no input layout", [](D3dValidation& v) { v.context->IASetInputLayout(nullptr); }, "no input layout"},
      {"no vertex buffer",
       [](D3dValidation& v) {
         ID3D11Buffer* none = nullptr;
         UINT z = 0;
         v.context->IASetVertexBuffers(0, 1, &none, &z, &z);
       },
       "no vertex buffer is bound"},
      {"vertex buffer too short",
       [](D3dValidation& v) {
         // Starting at byte 20 leaves 60 bytes, or three vertices. Index 3 needs a fourth, which
         // would end at 20 + 4 * 20 = 100, beyond the 80-byte buffer.
         UINT stride = 20, offset = 20;
         v.context->IASetVertexBuffers(0, 1, &v.vb, &stride, &offset);
       },
       "past the buffer's end"},
      {"index buffer too short",
       [](D3dValidation& v) { v.context->IASetIndexBuffer(v.ib, DXGI_FORMAT_R32_UINT, 8); },
       "past the buffer's end"},
      {"no index buffer",
       [](D3dValidation& v) { v.context->IASetIndexBuffer(nullptr, DXGI_FORMAT_R32_UINT, 0); },
       "no index buffer"},
      {"constant buffer unbound",
       [](D3dValidation& v) {
         // Only the pixel stage loses the buffer; the vertex stage keeps its own binding of the
         // same b0.
         ID3D11Buffer* none = nullptr;
         v.context->PSSetConstantBuffers(0, 1, &none);
       },
       "b0 (Frame), which is not bound"},
      {"constant buffer too small",
       [](D3dValidation& v) { v.context->VSSetConstantBuffers(0, 1, &v.small_cb); },
       "is 80 bytes, the buffer only 64"},
      {"texture unbound",
       [](D3dValidation& v) {
         // Clears t0 alone, so the shadow map in t1 stays valid and cannot be the texture
         // reported.
         ID3D11ShaderResourceView* none = nullptr;
         v.context->PSSetShaderResources(0, 1, &none);
       },
       "texture t0, which is not bound"},
      {"sampler unbound",
       [](D3dValidation& v) {
         ID3D11SamplerState* none = nullptr;
         v.context->PSSetSamplers(0, 1, &none);
       },
       "sampler s0, which is not bound"},
      {"SampleCmp without a comparison sampler",
       [](D3dValidation& v) { v.context->PSSetSamplers(1, 1, &v.linear); }, "has no comparison filter"},
      {"comparison sampler for Sample", [](D3dValidation& v) { v.context->PSSetSamplers(0, 1, &v.compare); },
       "is a comparison sampler"},
      {"input and target at once",
       [](D3dValidation& v) { v.context->PSSetShaderResources(0, 1, &v.color_srv); },
       "as a render or depth target at once"},
      {"depth as input and target", [](D3dValidation& v) { v.context->OMSetRenderTargets(1, &v.rtv, v.dsv); },
       "as a render or depth target at once"},
      {"empty viewport",
       [](D3dValidation& v) {
         // A width of zero with a normal height is enough to count as empty.
         D3D11_VIEWPORT e{0, 0, 0, 8, 0, 1};
         v.context->RSSetViewports(1, &e);
       },
       "viewport 0 is empty"},
      {"no topology",
       [](D3dValidation& v) { v.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED); },
       "no primitive topology"},
      {"stages do not link",
       [](D3dValidation& v) {
         // The shader compiles and is created without trouble, since the mismatch exists only
         // between the two stages and shows up when they are drawn together.
         auto code = compiled("ps_reads_texcoord5", "ps_5_0");
         ID3D11PixelShader* p = nullptr;
         ASSERT_EQ(v.device->CreatePixelShader(code.data(), code.size(), nullptr, &p), S_OK);
         v.context->PSSetShader(p, nullptr, 0);
         // The context holds its own reference to a bound shader, so the local one can go before
         // the draw. ClearState at the end of the case drops the other.
         p->Release();
       },
       "reads TEXCOORD5, which the vertex shader does not write"},
      {"sample counts differ",
       [](D3dValidation& v) {
         // Same 8 x 8 size as the colour target, so the sample count, 4 against 1, is the only
         // difference. The format is not typeless, which lets the view below be made without a
         // description.
         ID3D11Texture2D* ms = v.texture(8, 8, DXGI_FORMAT_D32_FLOAT, D3D11_BIND_DEPTH_STENCIL, 4);
         ID3D11DepthStencilView* msv = nullptr;
         ASSERT_EQ(v.device->CreateDepthStencilView(ms, nullptr, &msv), S_OK);
         v.context->OMSetRenderTargets(1, &v.rtv, msv);
         msv->Release();
         ms->Release();
       },
       "4 samples, where another target has 1"},
  };
  for (const Case& c : cases) {
    // Cleared before bind_all, so a finding caused by the correct bindings would come first in the
    // list and fail the check on the call name.
    t::clear_findings();
    bind_all();
    c.misuse(*this);
    context->DrawIndexedInstanced(6, 1, 0, 0, 0);
    auto f = t::findings();
    // Stops the test on an empty list, as the checks below read the first element. One misuse may
    // set off several rules; findings after the first are not examined.
    ASSERT_FALSE(f.empty()) << c.name;
    EXPECT_EQ(f[0].call, "DrawIndexedInstanced") << c.name << ": " << f[0].text();
    EXPECT_NE(f[0].text().find(c.expected), std::string::npos) << c.name << ": " << f[0].text();
    // Drops what the case bound, including the context's last references to objects made inside
    // the case, before the next one starts.
    if (context) context->ClearState();
  }
}

// Each creation call must fail with E_INVALIDARG and leave exactly one finding that names it. The
// count is strict, so a description has to break one rule only; a second mistake in a new case
// would fail the test even if the intended rule fired.
TEST_F(D3dValidation, CreationRulesFire) {
  struct Case {
    const char* name;
    std::function<HRESULT(D3dValidation&)> create;
    const char* call;
    const char* expected;
  };
  // Shortens the texture cases to the values that vary. The array size stays 1, and a mip count of
  // 0 asks for the full chain.
  auto tex = [](UINT w, UINT h, UINT mips, DXGI_FORMAT f, UINT bind, UINT samples, UINT misc) {
    return D3D11_TEXTURE2D_DESC{w, h, mips, 1, f, {samples, 0}, D3D11_USAGE_DEFAULT, bind, 0, misc};
  };
  auto make_texture = [](D3dValidation& v, D3D11_TEXTURE2D_DESC d) {
    ID3D11Texture2D* t = nullptr;
    HRESULT hr = v.device->CreateTexture2D(&d, nullptr, &t);
    // Releases a texture that was created against expectation, so the failure is reported as a
    // wrong result and not also as a leaked object in TearDown.
    if (t) t->Release();
    return hr;
  };
  // In the mip case a 4 x 4 texture halves to 2 x 2 and 1 x 1, three levels in all, so asking for
  // four is one too many.
  const Case cases[] = {
      {"constant buffer size",
       [](D3dValidation& v) {
         D3D11_BUFFER_DESC d{20, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
         ID3D11Buffer* b = nullptr;
         return v.device->CreateBuffer(&d, nullptr, &b);
       },
       "CreateBuffer", "not a multiple of 16"},
      {"constant buffer bind flags",
       [](D3dValidation& v) {
         D3D11_BUFFER_DESC d{
             64, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER | D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
         ID3D11Buffer* b = nullptr;
         return v.device->CreateBuffer(&d, nullptr, &b);
       },
       "CreateBuffer", "cannot have other bind flags"},
      {"texture size",
       [&](D3dValidation& v) { return make_texture(v, tex(0, 4, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 1, 0)); },
       "CreateTexture2D", "outside 1..16384"},
      {"mip count",
       [&](D3dValidation& v) { return make_texture(v, tex(4, 4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 1, 0)); },
       "CreateTexture2D", "4 mip levels for 4x4 (at most 3)"},
      {"sampled depth must be typeless",
       [&](D3dValidation& v) {
         return make_texture(v, tex(4, 4, 1, DXGI_FORMAT_D32_FLOAT,
                                    D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE, 1, 0));
       },
       "CreateTexture2D", "create it typeless"},
      {"8x MSAA",
       [&](D3dValidation& v) {
         return make_texture(v, tex(4, 4, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET, 8, 0));
       },
       "CreateTexture2D", "8 samples are not supported"},
      {"generate mips needs a render target",
       [&](D3dValidation& v) {
         // The mip count of 0 is fine by itself. What is missing is the render target bind flag,
         // which GENERATE_MIPS needs beside the shader resource flag.
         return make_texture(v, tex(4, 4, 0, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 1,
                                    D3D11_RESOURCE_MISC_GENERATE_MIPS));
       },
       "CreateTexture2D", "GENERATE_MIPS needs"},
      {"view format",
       [](D3dValidation& v) {
         // R32_FLOAT and the texture's R8G8B8A8 both take 32 bits per texel, which shows that
         // equal size is not enough: a view format has to belong to the texture's format family.
         D3D11_SHADER_RESOURCE_VIEW_DESC d{};
         d.Format = DXGI_FORMAT_R32_FLOAT;
         d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
         d.Texture2D = {0, 1};
         ID3D11ShaderResourceView* s = nullptr;
         return v.device->CreateShaderResourceView(v.albedo, &d, &s);
       },
       "CreateShaderResourceView", "does not fit texture format"},
      {"view of a typeless texture without a format",
       [](D3dValidation& v) {
         // A null description takes the format from the texture, and this one is R32_TYPELESS.
         // SetUp makes the valid view of the same texture with an explicit format.
         ID3D11ShaderResourceView* s = nullptr;
         return v.device->CreateShaderResourceView(v.depth, nullptr, &s);
       },
       "CreateShaderResourceView", "typeless"},
      {"render target without the bind flag",
       [](D3dValidation& v) {
         ID3D11RenderTargetView* r = nullptr;
         return v.device->CreateRenderTargetView(v.albedo, nullptr, &r);
       },
       "CreateRenderTargetView", "RENDER_TARGET bind flag"},
      {"anisotropy above 16",
       [](D3dValidation& v) {
         D3D11_SAMPLER_DESC d{D3D11_FILTER_ANISOTROPIC,
                              D3D11_TEXTURE_ADDRESS_WRAP,
                              D3D11_TEXTURE_ADDRESS_WRAP,
                              D3D11_TEXTURE_ADDRESS_WRAP,
                              0,
                              32,
                              D3D11_COMPARISON_NEVER,
                              {0, 0, 0, 0},
                              0,
                              1};
         ID3D11SamplerState* s = nullptr;
         return v.device->CreateSamplerState(&d, &s);
       },
       "CreateSamplerState", "MaxAnisotropy 32"},
      {"input layout lacks a shader input",
       [](D3dValidation& v) {
         // Describes only TEXCOORD0, while vs_main also reads TEXCOORD1. The missing input is
         // found from the vertex bytecode passed along with the elements.
         D3D11_INPUT_ELEMENT_DESC e{
             "TEXCOORD", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
         ID3D11InputLayout* l = nullptr;
         return v.device->CreateInputLayout(&e, 1, v.vs_code.data(), v.vs_code.size(), &l);
       },
       "CreateInputLayout", "reads TEXCOORD1, which no element provides"},
      {"pixel code for a vertex shader",
       [](D3dValidation& v) {
         // The bytecode is valid in itself; only its stage is wrong for the call it is given to.
         auto code = compiled("ps_main", "ps_5_0");
         ID3D11VertexShader* s = nullptr;
         return v.device->CreateVertexShader(code.data(), code.size(), nullptr, &s);
       },
       "CreateVertexShader", "is a pixel shader"},
  };
  for (const Case& c : cases) {
    t::clear_findings();
    EXPECT_EQ(c.create(*this), E_INVALIDARG) << c.name;
    auto f = t::findings();
    // An exact count also guards the reads of the first element below.
    ASSERT_EQ(f.size(), 1u) << c.name;
    EXPECT_EQ(f[0].call, c.call) << c.name;
    EXPECT_NE(f[0].text().find(c.expected), std::string::npos) << c.name << ": " << f[0].text();
  }
}

// These misuses are reported by the call that makes them, with no draw involved. Most of the calls
// return nothing, so the finding is the only sign of the error. Bindings are not cleared between
// cases, which does no harm as long as none of them draws.
TEST_F(D3dValidation, ContextCallRulesFire) {
  struct Case {
    const char* name;
    std::function<void(D3dValidation&)> call;
    const char* expected_call;
    const char* expected;
  };
  const Case cases[] = {
      {"constant buffer without its bind flag",
       [](D3dValidation& v) { v.context->VSSetConstantBuffers(0, 1, &v.vb); }, "VSSetConstantBuffers",
       "without the CONSTANT_BUFFER bind flag"},
      {"vertex buffer without its bind flag",
       [](D3dValidation& v) {
         UINT stride = 16, offset = 0;
         v.context->IASetVertexBuffers(0, 1, &v.cb, &stride, &offset);
       },
       "IASetVertexBuffers", "without the VERTEX_BUFFER bind flag"},
      {"float indices", [](D3dValidation& v) { v.context->IASetIndexBuffer(v.ib, DXGI_FORMAT_R32_FLOAT, 0); },
       "IASetIndexBuffer", "R16_UINT or R32_UINT"},
      {"slots past the end",
       [](D3dValidation& v) {
         // Two samplers from slot 15 would fill slots 15 and 16, and the last slot is 15. Both
         // pointers are valid, so only the range is wrong.
         ID3D11SamplerState* s[2] = {v.linear, v.linear};
         v.context->PSSetSamplers(15, 2, s);
       },
       "PSSetSamplers", "outside 0..15"},
      {"depth range outside 0..1",
       [](D3dValidation& v) {
         D3D11_VIEWPORT vp{0, 0, 8, 8, 0, 2};
         v.context->RSSetViewports(1, &vp);
       },
       "RSSetViewports", "outside 0..1"},
      {"clear without flags", [](D3dValidation& v) { v.context->ClearDepthStencilView(v.dsv, 0, 1, 0); },
       "ClearDepthStencilView", "clear flags 0x0"},
      {"mips of a texture without GENERATE_MIPS",
       [](D3dValidation& v) { v.context->GenerateMips(v.albedo_srv); }, "GenerateMips",
       "without the GENERATE_MIPS flag"},
      {"resolve from a single-sampled texture",
       [](D3dValidation& v) {
         // The destination comes first: albedo receives and color is the source. With one sample
         // per texel the source has nothing to resolve.
         v.context->ResolveSubresource(v.albedo, 0, v.color, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
       },
       "ResolveSubresource", "not multisampled"},
      {"a released object bound",
       [](D3dValidation& v) {
         D3D11_BUFFER_DESC d{64, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
         ID3D11Buffer* b = nullptr;
         ASSERT_EQ(v.device->CreateBuffer(&d, nullptr, &b), S_OK);
         // This drops the only reference, so the pointer bound on the next line names an object
         // that is already gone. The bind call itself has to notice that.
         b->Release();
         v.context->PSSetConstantBuffers(0, 1, &b);
       },
       "PSSetConstantBuffers", "released before it was bound"},
      {"data size of a query",
       [](D3dValidation& v) {
         D3D11_QUERY_DESC qd{D3D11_QUERY_TIMESTAMP, 0};
         ID3D11Query* q = nullptr;
         ASSERT_EQ(v.device->CreateQuery(&qd, &q), S_OK);
         // The query is ended first so that the size is the only thing wrong with the GetData call
         // below.
         v.context->End(q);
         UINT data = 0;
         // A timestamp is a 64-bit value, so 4 bytes cannot hold it. This call can return an
         // error, and it must do so as well as leave the finding.
         EXPECT_EQ(v.context->GetData(q, &data, 4, 0), E_INVALIDARG);
         q->Release();
       },
       "GetData", "data size 4 (the query's is 8)"},
  };
  for (const Case& c : cases) {
    t::clear_findings();
    c.call(*this);
    auto f = t::findings();
    ASSERT_FALSE(f.empty()) << c.name;
    EXPECT_EQ(f[0].call, c.expected_call) << c.name;
    EXPECT_NE(f[0].text().find(c.expected), std::string::npos) << c.name << ": " << f[0].text();
  }
}

TEST_F(D3dValidation, UpdateSubresourceRules) {
  // 256 bytes cover the largest upload described here, the 8 x 8 depth texture with 4 bytes per
  // texel: 8 rows of 32 bytes.
  std::vector<std::uint8_t> bytes(256, 1);
  D3D11_BOX inside{0, 0, 0, 2, 2, 1};
  // Spans x from 2 to 5 in a texture 4 texels wide, so it sticks out by one column. Its row is 3
  // texels, and the pitch of 12 used with it is exact, which leaves the box as the only mistake.
  D3D11_BOX outside{2, 0, 0, 5, 1, 1};
  struct Case {
    const char* name;
    std::function<void(D3dValidation&)> call;
    const char* expected;  // nullptr: no finding
  };
  // Valid and invalid calls are mixed so that each rule is also shown not to fire too eagerly. A
  // full row of albedo is 4 texels * 4 bytes = 16, so the pitch of 12 is too small for the whole
  // texture; the 2 x 2 box needs only 8. Subresource 1 does not exist because albedo has a single
  // mip level.
  const Case cases[] = {
      {"whole constant buffer",
       [&](D3dValidation& v) { v.context->UpdateSubresource(v.cb, 0, nullptr, bytes.data(), 0, 0); },
       nullptr},
      {"box on a constant buffer",
       [&](D3dValidation& v) {
         // The box lies within the 80-byte buffer, yet it is refused: a constant buffer is updated
         // as a whole here.
         D3D11_BOX b{0, 0, 0, 16, 1, 1};
         v.context->UpdateSubresource(v.cb, 0, &b, bytes.data(), 0, 0);
       },
       "no box"},
      {"box inside a texture",
       [&](D3dValidation& v) { v.context->UpdateSubresource(v.albedo, 0, &inside, bytes.data(), 8, 0); },
       nullptr},
      {"box outside a texture",
       [&](D3dValidation& v) { v.context->UpdateSubresource(v.albedo, 0, &outside, bytes.data(), 12, 0); },
       "is outside mip 0"},
      {"subresource out of range",
       [&](D3dValidation& v) { v.context->UpdateSubresource(v.albedo, 1, nullptr, bytes.data(), 16, 0); },
       "subresource 1"},
      {"pitch below a row",
       [&](D3dValidation& v) { v.context->UpdateSubresource(v.albedo, 0, nullptr, bytes.data(), 12, 0); },
       "less than a row of 16 bytes"},
      {"depth target",
       [&](D3dValidation& v) { v.context->UpdateSubresource(v.depth, 0, nullptr, bytes.data(), 32, 0); },
       "depth-stencil"},
  };
  for (const Case& c : cases) {
    t::clear_findings();
    c.call(*this);
    auto f = t::findings();
    // A null expectation means the call is correct and must leave no finding at all; otherwise
    // exactly one is required.
    if (c.expected == nullptr) {
      EXPECT_TRUE(f.empty()) << c.name << ": " << findings_text();
    } else {
      ASSERT_EQ(f.size(), 1u) << c.name;
      EXPECT_EQ(f[0].call, "UpdateSubresource");
      EXPECT_NE(f[0].text().find(c.expected), std::string::npos) << c.name << ": " << f[0].text();
    }
  }
  // A multisampled texture cannot be updated either.
  ID3D11Texture2D* ms = texture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET, 4);
  // Cleared after the texture is made, so the count below covers the update alone. Its pitch of 16
  // is a full row, leaving the sample count as the only fault.
  t::clear_findings();
  context->UpdateSubresource(ms, 0, nullptr, bytes.data(), 16, 0);
  ASSERT_EQ(t::findings().size(), 1u);
  EXPECT_NE(t::findings()[0].message.find("multisampled"), std::string::npos);
  ms->Release();
}

// Tries one bad description after another on the same window, then creates a valid chain there.
// The final success also shows that a refused attempt does not leave the window claimed.
TEST_F(D3dValidation, SwapChainFlipRules) {
  // make_window enlarges the outer size by the frame, so 32 x 16 is the client area, which the
  // size check further down expects.
  HWND window = make_window(32, 16);
  IDXGIFactory2* factory = nullptr;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)), S_OK);
  DXGI_SWAP_CHAIN_DESC1 good = flip_chain_desc(0, 0);
  struct Case {
    const char* name;
    std::function<void(DXGI_SWAP_CHAIN_DESC1&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"one buffer", [](DXGI_SWAP_CHAIN_DESC1& d) { d.BufferCount = 1; }, "2..16 buffers"},
      {"multisampled", [](DXGI_SWAP_CHAIN_DESC1& d) { d.SampleDesc.Count = 4; }, "cannot be multisampled"},
      {"sRGB buffer format", [](DXGI_SWAP_CHAIN_DESC1& d) { d.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB; },
       "an sRGB view of the buffer"},
      {"blit model", [](DXGI_SWAP_CHAIN_DESC1& d) { d.SwapEffect = DXGI_SWAP_EFFECT_DISCARD; },
       "only the flip model"},
  };
  for (const Case& c : cases) {
    t::clear_findings();
    // Every case edits a fresh copy, so one change cannot carry over into the next or into the
    // valid description used afterwards.
    DXGI_SWAP_CHAIN_DESC1 d = good;
    c.change(d);
    IDXGISwapChain1* chain = nullptr;
    // Refusals here come back as DXGI_ERROR_INVALID_CALL, not the E_INVALIDARG of the device's
    // creation calls.
    EXPECT_EQ(factory->CreateSwapChainForHwnd(device, window, &d, nullptr, nullptr, &chain),
              DXGI_ERROR_INVALID_CALL)
        << c.name;
    // With no chain handed out there is nothing to release in this loop.
    EXPECT_EQ(chain, nullptr);
    ASSERT_EQ(t::findings().size(), 1u) << c.name;
    EXPECT_NE(t::findings()[0].text().find(c.expected), std::string::npos) << t::findings()[0].text();
  }
  t::clear_findings();
  IDXGISwapChain1* chain = nullptr;
  ASSERT_EQ(factory->CreateSwapChainForHwnd(device, window, &good, nullptr, nullptr, &chain), S_OK);
  // A 0 x 0 description takes the client area.
  DXGI_SWAP_CHAIN_DESC1 got{};
  chain->GetDesc1(&got);
  EXPECT_EQ(got.Width, 32u);
  EXPECT_EQ(got.Height, 16u);
  // The scripted result is returned by Present until it is replaced, so it is set back to S_OK
  // before the next call. A removed device is a runtime condition and not a misuse, which is why
  // no finding may appear.
  t::set_present_result(DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(chain->Present(0, 0), DXGI_ERROR_DEVICE_REMOVED);
  t::set_present_result(S_OK);
  EXPECT_EQ(chain->Present(0, 0), S_OK);
  EXPECT_TRUE(t::findings().empty()) << findings_text();
  // The chain is released before its window is destroyed, and both DXGI objects go before TearDown
  // counts what is still alive.
  release(chain);
  release(factory);
  DestroyWindow(window);
}

TEST_F(D3dValidation, ScriptedTimestampsBecomeReadyLater) {
  // The script gives the tick values in the order timestamps are ended, then the frequency, the
  // disjoint flag and the number of presents before results are ready. It must be in place before
  // the queries are issued; the reset in TearDown removes it.
  t::set_timestamps({{1000, 3000, 7000}, 1'000'000, false, 2});
  HWND window = make_window(8, 8);
  IDXGIFactory2* factory = nullptr;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)), S_OK);
  DXGI_SWAP_CHAIN_DESC1 d = flip_chain_desc(8, 8);
  IDXGISwapChain1* chain = nullptr;
  ASSERT_EQ(factory->CreateSwapChainForHwnd(device, window, &d, nullptr, nullptr, &chain), S_OK);
  D3D11_QUERY_DESC dq{D3D11_QUERY_TIMESTAMP_DISJOINT, 0}, tq{D3D11_QUERY_TIMESTAMP, 0};
  ID3D11Query *disjoint = nullptr, *a = nullptr, *b = nullptr;
  ASSERT_EQ(device->CreateQuery(&dq, &disjoint), S_OK);
  ASSERT_EQ(device->CreateQuery(&tq, &a), S_OK);
  ASSERT_EQ(device->CreateQuery(&tq, &b), S_OK);
  // The disjoint query has to enclose both timestamps, since its frequency and flag apply to the
  // span between its Begin and End. A timestamp marks a single moment and takes End alone.
  context->Begin(disjoint);
  context->End(a);
  context->End(b);
  context->End(disjoint);
  D3D11_QUERY_DATA_TIMESTAMP_DISJOINT dj{};
  UINT64 ta = 0, tb = 0;
  // Not ready is S_FALSE, which is not a failure code: a check with SUCCEEDED would take it for a
  // result. The script asks for two presents, so this call and the one after the first present
  // must both see it.
  EXPECT_EQ(context->GetData(disjoint, &dj, sizeof dj, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_FALSE);
  chain->Present(0, 0);
  EXPECT_EQ(context->GetData(a, &ta, 8, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_FALSE);
  chain->Present(0, 0);
  // The second present makes the results available. The disjoint data is read first because tick
  // values mean something only with its frequency and a false Disjoint flag.
  EXPECT_EQ(context->GetData(disjoint, &dj, sizeof dj, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
  EXPECT_EQ(dj.Frequency, 1'000'000u);
  EXPECT_EQ(dj.Disjoint, FALSE);
  EXPECT_EQ(context->GetData(a, &ta, 8, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
  EXPECT_EQ(context->GetData(b, &tb, 8, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
  // a was ended first and gets 1000, b gets 3000. At 1,000,000 ticks per second the gap of 2000
  // ticks is 2 ms. The third scripted value is left over, as only two timestamps are ended.
  EXPECT_EQ(ta, 1000u);
  EXPECT_EQ(tb, 3000u);
  // Begin on a timestamp is a misuse.
  context->Begin(a);
  // Findings are not cleared in this test, so a count of one also proves that the whole sequence
  // before the wrong Begin reported nothing.
  ASSERT_EQ(t::findings().size(), 1u);
  EXPECT_NE(t::findings()[0].message.find("End only"), std::string::npos);
  for (ID3D11Query* q : {disjoint, a, b}) q->Release();
  release(chain);
  release(factory);
  DestroyWindow(window);
}

}  // namespace
}  // namespace d3d11_standin
