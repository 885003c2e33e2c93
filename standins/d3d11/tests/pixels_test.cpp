// Real pixels through the OpenGL executor, read back and checked by number.
// Each test also writes its image under the build tree for a person to see.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "support.hpp"

namespace d3d11_standin {
namespace {

using namespace testing_support;

// A full-screen triangle from SV_VertexID; uv (0,0) at the top left.
const char* kFullScreen = R"(
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
cbuffer Draw : register(b0) { float4 color; float depth; float3 pad; };
VsOut vs_main(uint id : SV_VertexID) {
  VsOut o;
  float2 uv = float2((id << 1) & 2, id & 2);
  o.uv = uv;
  o.pos = float4(uv.x * 2 - 1, 1 - uv.y * 2, depth, 1);
  return o;
}
VsOut vs_half(uint id : SV_VertexID) {
  VsOut o = vs_main(id);
  o.pos.xy *= 0.5;
  return o;
}
Texture2D tex : register(t0);
SamplerState smp : register(s0);
Texture2D shadow : register(t1);
SamplerComparisonState cmp : register(s1);
float4 ps_color(VsOut i) : SV_Target0 { return color; }
float4 ps_texture(VsOut i) : SV_Target0 { return tex.Sample(smp, i.uv); }
float4 ps_heavy(VsOut i) : SV_Target0 {
  float4 c = color;
  [loop] for (int k = 0; k < 256; ++k) c = frac(c * 1.37 + i.uv.xyxy);
  return c;
}
float4 ps_compare(VsOut i) : SV_Target0 {
  return float4(shadow.SampleCmpLevelZero(cmp, i.uv, 0.25), shadow.SampleCmpLevelZero(cmp, i.uv, 0.75), 0, 1);
}
)";

// Fixture for tests that draw a few triangles and compare single pixels. HLSL goes through
// bytecode() into shader objects, a draw fills a texture, and read() brings it back as an image.
// SetUp leaves a default vertex shader, a constant buffer at b0 and a triangle list bound, and a
// test replaces what it needs. Most helpers put what they create into made, which TearDown
// releases, so a test must not release those objects itself. TearDown also fails on leftover
// findings, so deliberate misuse has to clear them.
class D3dPixels : public DeviceTest {
 protected:
  void SetUp() override {
    open(t::Executor::Gl);
    // Stops the setup when another executor is active, because the pixel checks need real
    // rendering.
    ASSERT_EQ(t::active_executor(), t::Executor::Gl) << "no OpenGL executor";
    vs = vertex_shader(kFullScreen, "vs_main");
    // 32 bytes hold the Draw block: color takes 0 to 15, depth 16 to 19 and the padding the
    // remaining 12. The buffer serves both stages, since the vertex shader reads depth and the
    // pixel shader reads color.
    D3D11_BUFFER_DESC cd{32, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ASSERT_EQ(device->CreateBuffer(&cd, nullptr, &cb), S_OK);
    context->VSSetConstantBuffers(0, 1, &cb);
    context->PSSetConstantBuffers(0, 1, &cb);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context->VSSetShader(vs, nullptr, 0);
  }
  void TearDown() override {
    // Unbinding comes first so that the context no longer holds the objects released next. The
    // findings are read after those releases, so a release too many would still fail the test.
    if (context) context->ClearState();
    for (IUnknown* o : made) o->Release();
    release(vs);
    release(cb);
    EXPECT_TRUE(t::findings().empty()) << findings_text();
    DeviceTest::TearDown();
  }

  // Returns a copy of the compiled code, or an empty vector after recording a failure. The error
  // text is copied before its blob is released because the message below still prints it.
  std::vector<std::uint8_t> bytecode(const char* hlsl, const char* entry, const char* target) {
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    HRESULT hr = D3DCompile(hlsl, std::strlen(hlsl), "pixels", nullptr, nullptr, entry, target,
                            D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    std::string text =
        errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize())
               : "";
    release(errors);
    EXPECT_EQ(hr, S_OK) << text;
    if (!code) return {};
    auto* p = static_cast<const std::uint8_t*>(code->GetBufferPointer());
    std::vector<std::uint8_t> out(p, p + code->GetBufferSize());
    release(code);
    return out;
  }
  // The shader is not added to made: SetUp keeps its result in vs, which TearDown releases
  // separately. A test that creates another one has to add it to made itself.
  ID3D11VertexShader* vertex_shader(const char* hlsl, const char* entry) {
    auto code = bytecode(hlsl, entry, "vs_5_0");
    ID3D11VertexShader* s = nullptr;
    EXPECT_EQ(device->CreateVertexShader(code.data(), code.size(), nullptr, &s), S_OK);
    return s;
  }
  // Compiles entry points of the shared source only. Tests with their own HLSL call bytecode() and
  // create the shader directly.
  ID3D11PixelShader* pixel_shader(const char* entry) {
    auto code = bytecode(kFullScreen, entry, "ps_5_0");
    ID3D11PixelShader* s = nullptr;
    EXPECT_EQ(device->CreatePixelShader(code.data(), code.size(), nullptr, &s), S_OK);
    made.push_back(s);
    return s;
  }
  ID3D11Texture2D* texture(UINT w, UINT h, DXGI_FORMAT f, UINT bind, UINT samples = 1, UINT mips = 1,
                           UINT misc = 0, const void* data = nullptr) {
    D3D11_TEXTURE2D_DESC d{w, h, mips, 1, f, {samples, 0}, D3D11_USAGE_DEFAULT, bind, 0, misc};
    // The row pitch assumes four bytes per texel, and there is one entry for one level. Initial
    // data therefore suits 32-bit formats with a single mip; other cases upload after creation.
    D3D11_SUBRESOURCE_DATA init{data, w * 4, 0};
    ID3D11Texture2D* t = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&d, data ? &init : nullptr, &t), S_OK);
    made.push_back(t);
    return t;
  }
  ID3D11RenderTargetView* rtv(ID3D11Texture2D* t, DXGI_FORMAT f = DXGI_FORMAT_UNKNOWN) {
    D3D11_TEXTURE2D_DESC td;
    t->GetDesc(&td);
    D3D11_RENDER_TARGET_VIEW_DESC d{};
    d.Format = f;
    d.ViewDimension =
        td.SampleDesc.Count > 1 ? D3D11_RTV_DIMENSION_TEXTURE2DMS : D3D11_RTV_DIMENSION_TEXTURE2D;
    ID3D11RenderTargetView* v = nullptr;
    // Without an explicit format the description is left out and the view takes the texture's own
    // format and shape. The dimension chosen above matters only when a format is given, for
    // example for a differently typed view.
    EXPECT_EQ(device->CreateRenderTargetView(t, f == DXGI_FORMAT_UNKNOWN ? nullptr : &d, &v), S_OK);
    made.push_back(v);
    return v;
  }
  ID3D11ShaderResourceView* srv(ID3D11Texture2D* t, DXGI_FORMAT f = DXGI_FORMAT_UNKNOWN) {
    D3D11_SHADER_RESOURCE_VIEW_DESC d{};
    d.Format = f;
    d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    // An explicit format limits the view to the top mip level. Without one the description is not
    // passed at all, so the view covers the whole chain.
    d.Texture2D = {0, 1};
    ID3D11ShaderResourceView* v = nullptr;
    EXPECT_EQ(device->CreateShaderResourceView(t, f == DXGI_FORMAT_UNKNOWN ? nullptr : &d, &v), S_OK);
    made.push_back(v);
    return v;
  }
  ID3D11SamplerState* sampler(D3D11_FILTER filter, D3D11_COMPARISON_FUNC cmp = D3D11_COMPARISON_NEVER,
                              D3D11_TEXTURE_ADDRESS_MODE address = D3D11_TEXTURE_ADDRESS_CLAMP,
                              UINT max_anisotropy = 1) {
    // One address mode serves all three axes, and the open upper limit on the level of detail
    // leaves the whole mip chain available.
    D3D11_SAMPLER_DESC d{filter,         address, address,      address, 0,
                         max_anisotropy, cmp,     {0, 0, 0, 0}, 0,       D3D11_FLOAT32_MAX};
    ID3D11SamplerState* s = nullptr;
    EXPECT_EQ(device->CreateSamplerState(&d, &s), S_OK);
    made.push_back(s);
    return s;
  }
  void set_draw(float r, float g, float b, float a, float depth = 0.5f) {
    // The order follows the Draw block: color in the first four floats, depth in the fifth, then
    // padding. The whole buffer is replaced, so calling this between two draws gives each draw its
    // own values.
    float data[8] = {r, g, b, a, depth, 0, 0, 0};
    context->UpdateSubresource(cb, 0, nullptr, data, 0, 0);
  }
  void viewport(float x, float y, float w, float h) {
    // The depth range 0 to 1 passes the shader's depth through unchanged, so tests can compare
    // stored depth with what they gave set_draw().
    D3D11_VIEWPORT v{x, y, w, h, 0, 1};
    context->RSSetViewports(1, &v);
  }
  void no_depth() {
    D3D11_DEPTH_STENCIL_DESC d{};
    d.DepthEnable = FALSE;
    d.DepthFunc = D3D11_COMPARISON_ALWAYS;
    // The stencil operations and comparisons are filled in although depth is off, because zero is
    // not a value of these enumerations.
    d.FrontFace = d.BackFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                D3D11_COMPARISON_ALWAYS};
    ID3D11DepthStencilState* s = nullptr;
    ASSERT_EQ(device->CreateDepthStencilState(&d, &s), S_OK);
    made.push_back(s);
    context->OMSetDepthStencilState(s, 0);
  }
  // Returns an empty image after recording a failure, so a test that reads many pixels should
  // assert on the size first. The picture is written before the caller checks it and is therefore
  // there for a failed test as well.
  t::Image read(ID3D11Texture2D* tex, const char* name, UINT sub = 0) {
    auto img = t::read_texture(tex, sub);
    EXPECT_TRUE(img.has_value());
    if (!img) return {};
    t::write_png(image_path(name), *img);
    return *img;
  }
  ID3D11VertexShader* vs = nullptr;
  ID3D11Buffer* cb = nullptr;
  // Holds one reference to each object listed, released together in TearDown.
  std::vector<IUnknown*> made;
};

TEST_F(D3dPixels, TexturedQuadIsUprightWithExactTexels) {
  // Top row red, green; bottom row blue, white.
  const std::uint8_t texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  // Switched on before the draw so that the log checked at the end contains it.
  t::set_draw_log(true);
  ID3D11Texture2D* src =
      texture(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 1, 1, 0, texels);
  ID3D11Texture2D* target = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  ID3D11ShaderResourceView* sv = srv(src);
  ID3D11SamplerState* point = sampler(D3D11_FILTER_MIN_MAG_MIP_POINT);
  context->OMSetRenderTargets(1, &view, nullptr);
  viewport(0, 0, 8, 8);
  no_depth();
  context->PSSetShader(pixel_shader("ps_texture"), nullptr, 0);
  context->PSSetShaderResources(0, 1, &sv);
  context->PSSetSamplers(0, 1, &point);
  // No vertex buffer is bound: SV_VertexID 0, 1 and 2 give uv (0,0), (2,0) and (0,2), hence
  // corners at (-1,1), (3,1) and (-1,-3). That triangle covers the whole viewport, with uv running
  // from 0 to 1 across it.
  context->DrawInstanced(3, 1, 0, 0);
  t::Image img = read(target, "textured_quad");
  ASSERT_EQ(img.width, 8u);
  struct Expect {
    std::uint32_t x, y;
    std::uint8_t r, g, b;
  };
  // Each source texel covers a block of 4 by 4 pixels. Pixel 3 samples at 3.5 / 8 = 0.4375, still
  // in the first texel, and pixel 4 at 0.5625, in the second. The two middle pixels therefore
  // catch a shift of one pixel, and the corners catch a flip.
  for (Expect e : {Expect{0, 0, 255, 0, 0}, Expect{7, 0, 0, 255, 0}, Expect{0, 7, 0, 0, 255},
                   Expect{7, 7, 255, 255, 255}, Expect{3, 3, 255, 0, 0}, Expect{4, 4, 255, 255, 255}}) {
    EXPECT_EQ(img.at(e.x, e.y, 0), e.r) << e.x << "," << e.y;
    EXPECT_EQ(img.at(e.x, e.y, 1), e.g) << e.x << "," << e.y;
    EXPECT_EQ(img.at(e.x, e.y, 2), e.b) << e.x << "," << e.y;
  }
  ASSERT_EQ(t::draw_log().size(), 1u);
  EXPECT_EQ(t::draw_log()[0].primitives, 1u);
}

// The renderer's default textures are one texel, sampled through its 16x
// anisotropic sampler; every filter must return that texel, exactly.
TEST_F(D3dPixels, OneTexelThroughAnAnisotropicSamplerIsThatTexel) {
  const std::uint8_t texel[4] = {10, 200, 30, 255};
  ID3D11Texture2D* src =
      texture(1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, 1, 1, 0, texel);
  ID3D11Texture2D* target = texture(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  ID3D11ShaderResourceView* sv = srv(src);
  // With wrapping, every neighbour the filter reads is the same texel again, so whatever the
  // weights are, their sum must give it back: 200 stays 200.
  ID3D11SamplerState* aniso =
      sampler(D3D11_FILTER_ANISOTROPIC, D3D11_COMPARISON_NEVER, D3D11_TEXTURE_ADDRESS_WRAP, 16);
  context->OMSetRenderTargets(1, &view, nullptr);
  viewport(0, 0, 16, 16);
  no_depth();
  context->PSSetShader(pixel_shader("ps_texture"), nullptr, 0);
  context->PSSetShaderResources(0, 1, &sv);
  context->PSSetSamplers(0, 1, &aniso);
  context->DrawInstanced(3, 1, 0, 0);
  t::Image img = read(target, "one_texel_anisotropic");
  // Guards the loops, which read all 256 pixels. The assertion inside stops at the first wrong
  // channel instead of reporting each one.
  ASSERT_EQ(img.width, 16u);
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      for (unsigned c = 0; c < 4; ++c)
        ASSERT_EQ(img.at(x, y, c), texel[c]) << x << "," << y << " channel " << c;
}

TEST_F(D3dPixels, ReversedDepthKeepsTheNearerSurface) {
  ID3D11Texture2D* target = texture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11Texture2D* depth = texture(4, 4, DXGI_FORMAT_D32_FLOAT, D3D11_BIND_DEPTH_STENCIL);
  ID3D11RenderTargetView* view = rtv(target);
  ID3D11DepthStencilView* dsv = nullptr;
  ASSERT_EQ(device->CreateDepthStencilView(depth, nullptr, &dsv), S_OK);
  made.push_back(dsv);
  D3D11_DEPTH_STENCIL_DESC dd{};
  dd.DepthEnable = TRUE;
  dd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
  dd.DepthFunc = D3D11_COMPARISON_GREATER;
  dd.FrontFace = dd.BackFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                D3D11_COMPARISON_ALWAYS};
  ID3D11DepthStencilState* greater = nullptr;
  ASSERT_EQ(device->CreateDepthStencilState(&dd, &greater), S_OK);
  made.push_back(greater);
  context->OMSetRenderTargets(1, &view, dsv);
  context->OMSetDepthStencilState(greater, 0);
  viewport(0, 0, 4, 4);
  const float black[4] = {0, 0, 0, 1};
  context->ClearRenderTargetView(view, black);
  // With a GREATER test the far value is 0, so that is the clear value. The first draw passes with
  // 0.6 > 0 and stores 0.6; the second fails with 0.3 > 0.6 and must change neither colour nor
  // depth.
  context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 0.0f, 0);
  context->PSSetShader(pixel_shader("ps_color"), nullptr, 0);
  set_draw(0, 1, 0, 1, 0.6f);  // nearer in reversed depth
  context->DrawInstanced(3, 1, 0, 0);
  set_draw(1, 0, 0, 1, 0.3f);  // farther: rejected
  context->DrawInstanced(3, 1, 0, 0);
  t::Image img = read(target, "reversed_depth");
  EXPECT_EQ(img.at(1, 1, 0), 0);
  EXPECT_EQ(img.at(1, 1, 1), 255);
  auto z = t::read_floats(depth);
  ASSERT_TRUE(z);
  // Index 5 is row 1, column 1 of a texture 4 wide, the same pixel as the colour checks above.
  EXPECT_NEAR((*z)[5], 0.6f, 1e-6f);
}

TEST_F(D3dPixels, FrontFacesFollowTheRasterizerState) {
  // The full-screen triangle is clockwise on screen.
  ID3D11Texture2D* target = texture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  context->OMSetRenderTargets(1, &view, nullptr);
  viewport(0, 0, 4, 4);
  no_depth();
  context->PSSetShader(pixel_shader("ps_color"), nullptr, 0);
  set_draw(1, 1, 1, 1);
  for (BOOL ccw : {FALSE, TRUE}) {
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_BACK, ccw, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* raster = nullptr;
    ASSERT_EQ(device->CreateRasterizerState(&rd, &raster), S_OK);
    made.push_back(raster);
    context->RSSetState(raster);
    const float black[4] = {0, 0, 0, 1};
    // Cleared on each pass, or the white of the first draw would still be there when the second
    // one is culled.
    context->ClearRenderTargetView(view, black);
    context->DrawInstanced(3, 1, 0, 0);
    t::Image img = read(target, ccw ? "cull_ccw_front" : "cull_cw_front");
    // A clockwise triangle faces front when FrontCounterClockwise is false, so it is drawn white.
    // When it is true the same triangle faces back and is culled, leaving the black clear.
    EXPECT_EQ(img.at(1, 1, 0), ccw ? 0 : 255) << "FrontCounterClockwise " << ccw;
  }
}

TEST_F(D3dPixels, MatricesMultiplyAsTheHlslSays) {
  // A column-major float4x4 (HLSL's default) stored column by column: the
  // translation is in the last column, and mul(m, v) moves the triangle.
  const char* hlsl = R"(
cbuffer Transform : register(b1) { float4x4 m; };
float4 vs_main(uint id : SV_VertexID) : SV_Position {
  float2 corner = float2(id == 1, id == 2) * 0.5;
  return mul(m, float4(corner.x - 1, 1 - corner.y, 0.5, 1));
}
)";
  ID3D11VertexShader* moved = vertex_shader(hlsl, "vs_main");
  made.push_back(moved);
  // The last four values are the fourth column (1, -1, 0, 1). Read as rows instead, 1 and -1 would
  // end up in the equation for w and the triangle would not be moved.
  const float columns[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1.0f, -1.0f, 0, 1};  // move right 1, down 1
  D3D11_BUFFER_DESC bd{64, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
  D3D11_SUBRESOURCE_DATA init{columns, 0, 0};
  ID3D11Buffer* transform = nullptr;
  ASSERT_EQ(device->CreateBuffer(&bd, &init, &transform), S_OK);
  made.push_back(transform);
  ID3D11Texture2D* target = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  context->OMSetRenderTargets(1, &view, nullptr);
  const float black[4] = {0, 0, 0, 1};
  context->ClearRenderTargetView(view, black);
  viewport(0, 0, 8, 8);
  no_depth();
  context->VSSetShader(moved, nullptr, 0);
  // The matrix goes to b1 so that b0 keeps the colour ps_color reads.
  context->VSSetConstantBuffers(1, 1, &transform);
  context->PSSetShader(pixel_shader("ps_color"), nullptr, 0);
  set_draw(1, 0, 0, 1);
  context->DrawInstanced(3, 1, 0, 0);
  t::Image img = read(target, "matrix");
  // Untranslated it would cover the top-left corner; moved, it starts at the centre.
  EXPECT_EQ(img.at(0, 0, 0), 0);
  // The corners start at (-1,1), (-0.5,1) and (-1,0.5) and move to (0,0), (0.5,0) and (0,-0.5). On
  // 8 pixels that is (4,4), (6,4) and (4,6), which contains the centre of pixel (4,4).
  EXPECT_EQ(img.at(4, 4, 0), 255);
}

TEST_F(D3dPixels, EdgesThroughPixelCentresFollowTheTopLeftRule) {
  // A square from (1.5, 1.5) to (3.5, 3.5): its edges run through pixel
  // centres. Direct3D covers a centre on a top or left edge, not one on a
  // bottom or right edge: rows and columns 1 and 2.
  const char* hlsl = R"(
cbuffer Rect : register(b0) { float4 rect; float4 size; };
float4 vs_main(uint id : SV_VertexID) : SV_Position {
  float2 c[6] = {float2(0, 0), float2(1, 0), float2(0, 1), float2(0, 1), float2(1, 0), float2(1, 1)};
  float2 p = rect.xy + c[id] * rect.zw;
  return float4(p.x / size.x * 2 - 1, 1 - p.y / size.y * 2, 0.5, 1);
}
float4 ps_main() : SV_Target0 { return float4(1, 1, 1, 1); }
)";
  ID3D11VertexShader* square = vertex_shader(hlsl, "vs_main");
  made.push_back(square);
  auto pcode = bytecode(hlsl, "ps_main", "ps_5_0");
  ID3D11PixelShader* white = nullptr;
  ASSERT_EQ(device->CreatePixelShader(pcode.data(), pcode.size(), nullptr, &white), S_OK);
  made.push_back(white);
  // Origin 1.5, extent 2 and target size 8, in the order of the Rect block. It reuses the
  // fixture's 32-byte buffer at b0 under another layout, so set_draw() must not be called before
  // this draw.
  const float rect[8] = {1.5f, 1.5f, 2, 2, 8, 8, 0, 0};
  context->UpdateSubresource(cb, 0, nullptr, rect, 0, 0);
  ID3D11Texture2D* target = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  context->OMSetRenderTargets(1, &view, nullptr);
  const float black[4] = {0, 0, 0, 1};
  context->ClearRenderTargetView(view, black);
  viewport(0, 0, 8, 8);
  no_depth();
  context->VSSetShader(square, nullptr, 0);
  context->PSSetShader(white, nullptr, 0);
  context->DrawInstanced(6, 1, 0, 0);
  t::Image img = read(target, "fill_rule");
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      // Pixel 1 has its centre at 1.5, on the left or top edge, and is covered. Pixel 3 has its
      // centre at 3.5, on the right or bottom edge, and is not.
      bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      EXPECT_EQ(img.at(x, y, 0), inside ? 255 : 0) << x << "," << y;
    }
}

TEST_F(D3dPixels, ScreenDerivativesRunRightAndDown) {
  // ddx and ddy follow the screen's axes: x to the right, y down.
  const char* hlsl = R"(
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
float4 ps_main(VsOut i) : SV_Target0 {
  return float4(ddx(i.pos.x), ddy(i.pos.y), ddy(i.uv.y) * 8 + 0.5, ddx(i.uv.y) + 0.5);
}
)";
  auto pcode = bytecode(hlsl, "ps_main", "ps_5_0");
  ID3D11PixelShader* derivatives = nullptr;
  ASSERT_EQ(device->CreatePixelShader(pcode.data(), pcode.size(), nullptr, &derivatives), S_OK);
  made.push_back(derivatives);
  ID3D11Texture2D* target = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  context->OMSetRenderTargets(1, &view, nullptr);
  viewport(0, 0, 8, 8);
  no_depth();
  context->PSSetShader(derivatives, nullptr, 0);
  context->DrawInstanced(3, 1, 0, 0);
  t::Image img = read(target, "derivatives");
  // The target clamps to 0 to 1, so a derivative of the wrong sign would read 0 here.
  EXPECT_EQ(img.at(2, 2, 0), 255);       // +1 per pixel to the right
  EXPECT_EQ(img.at(2, 2, 1), 255);       // +1 per pixel down
  // uv.y rises by 1/8 per row, so the shader writes 1/8 * 8 + 0.5 = 1.5, clamped to 255. Growing
  // upward it would be -0.5 and read 0.
  EXPECT_NEAR(img.at(2, 2, 2), 255, 1);  // uv.y grows downward: 1/8 per pixel row
  // A zero derivative leaves the offset of 0.5, which is 127.5 of 255; the tolerance allows either
  // rounding.
  EXPECT_NEAR(img.at(2, 2, 3), 128, 1);  // and not sideways
}

TEST_F(D3dPixels, IsFrontFaceAgreesWithCulling) {
  const char* hlsl = R"(
float4 ps_main(float4 pos : SV_Position, bool front : SV_IsFrontFace) : SV_Target0 {
  return front ? float4(1, 1, 1, 1) : float4(0, 0, 0, 1);
}
)";
  auto pcode = bytecode(hlsl, "ps_main", "ps_5_0");
  ID3D11PixelShader* facing = nullptr;
  ASSERT_EQ(device->CreatePixelShader(pcode.data(), pcode.size(), nullptr, &facing), S_OK);
  made.push_back(facing);
  ID3D11Texture2D* target = texture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  context->OMSetRenderTargets(1, &view, nullptr);
  viewport(0, 0, 4, 4);
  no_depth();
  context->PSSetShader(facing, nullptr, 0);
  // The full-screen triangle is clockwise on screen.
  for (BOOL ccw : {FALSE, TRUE}) {
    // Culling is off so that the triangle is drawn both times and the colour comes from
    // SV_IsFrontFace alone. Each draw covers the target, so no clear is needed in between.
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_NONE, ccw, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* raster = nullptr;
    ASSERT_EQ(device->CreateRasterizerState(&rd, &raster), S_OK);
    made.push_back(raster);
    context->RSSetState(raster);
    context->DrawInstanced(3, 1, 0, 0);
    t::Image img = read(target, ccw ? "facing_ccw" : "facing_cw");
    EXPECT_EQ(img.at(1, 1, 0), ccw ? 0 : 255) << "FrontCounterClockwise " << ccw;
  }
}

TEST_F(D3dPixels, DepthOnlyPassWritesDepth) {
  // A shadow pass: no pixel shader, no colour target, normal depth cleared to 1.
  ID3D11Texture2D* depth =
      texture(8, 8, DXGI_FORMAT_R32_TYPELESS, D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE);
  D3D11_DEPTH_STENCIL_VIEW_DESC dd{};
  // The texture is typeless and has no format a depth view could take over, so the view has to
  // name one.
  dd.Format = DXGI_FORMAT_D32_FLOAT;
  dd.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
  ID3D11DepthStencilView* dsv = nullptr;
  ASSERT_EQ(device->CreateDepthStencilView(depth, &dd, &dsv), S_OK);
  made.push_back(dsv);
  context->OMSetRenderTargets(0, nullptr, dsv);
  context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
  viewport(0, 0, 4, 8);  // the left half
  context->PSSetShader(nullptr, nullptr, 0);
  set_draw(0, 0, 0, 0, 0.25f);
  // The test sets no depth state, so Direct3D's default applies: depth test on with LESS, writes
  // on. 0.25 < 1 passes and is stored.
  context->DrawInstanced(3, 1, 0, 0);
  auto z = t::read_floats(depth);
  ASSERT_TRUE(z);
  // Both samples lie in row 3 of a texture 8 wide. Column 1 is inside the viewport and holds the
  // drawn depth; column 6 is outside and keeps the clear value.
  EXPECT_FLOAT_EQ((*z)[8 * 3 + 1], 0.25f);
  EXPECT_FLOAT_EQ((*z)[8 * 3 + 6], 1.0f);
  read(depth, "depth_only");
}

TEST_F(D3dPixels, ComparisonSampleOfADepthTexture) {
  ID3D11Texture2D* depth =
      texture(4, 4, DXGI_FORMAT_R32_TYPELESS, D3D11_BIND_DEPTH_STENCIL | D3D11_BIND_SHADER_RESOURCE);
  D3D11_DEPTH_STENCIL_VIEW_DESC dd{};
  dd.Format = DXGI_FORMAT_D32_FLOAT;
  dd.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
  ID3D11DepthStencilView* dsv = nullptr;
  ASSERT_EQ(device->CreateDepthStencilView(depth, &dd, &dsv), S_OK);
  made.push_back(dsv);
  // The clear alone supplies the depth to compare against. The depth view is never bound as an
  // output, so the texture is free to be read.
  context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 0.5f, 0);
  ID3D11ShaderResourceView* sv = srv(depth, DXGI_FORMAT_R32_FLOAT);
  // The filter blends the results of the comparisons, not the depths. All stored depths are equal,
  // so the blend is exactly 0 or 1.
  ID3D11SamplerState* cmp =
      sampler(D3D11_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT, D3D11_COMPARISON_LESS_EQUAL);
  ID3D11Texture2D* target = texture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  context->OMSetRenderTargets(1, &view, nullptr);
  viewport(0, 0, 4, 4);
  no_depth();
  context->PSSetShader(pixel_shader("ps_compare"), nullptr, 0);
  // Slot 1 for both texture and sampler, matching t1 and s1 in the shared source; slot 0 belongs
  // to the plain texture.
  context->PSSetShaderResources(1, 1, &sv);
  context->PSSetSamplers(1, 1, &cmp);
  context->DrawInstanced(3, 1, 0, 0);
  t::Image img = read(target, "comparison_sample");
  EXPECT_EQ(img.at(2, 2, 0), 255);  // 0.25 <= 0.5
  EXPECT_EQ(img.at(2, 2, 1), 0);    // 0.75 > 0.5
}

TEST_F(D3dPixels, AlphaBlending) {
  ID3D11Texture2D* target = texture(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  D3D11_BLEND_DESC bd{};
  // Every entry is filled because zero is not a valid blend factor or operation. Independent
  // blending stays off, so the first entry is the one that counts.
  for (auto& r : bd.RenderTarget)
    r = {TRUE,
         D3D11_BLEND_SRC_ALPHA,
         D3D11_BLEND_INV_SRC_ALPHA,
         D3D11_BLEND_OP_ADD,
         D3D11_BLEND_ONE,
         D3D11_BLEND_INV_SRC_ALPHA,
         D3D11_BLEND_OP_ADD,
         D3D11_COLOR_WRITE_ENABLE_ALL};
  ID3D11BlendState* blend = nullptr;
  ASSERT_EQ(device->CreateBlendState(&bd, &blend), S_OK);
  made.push_back(blend);
  context->OMSetRenderTargets(1, &view, nullptr);
  context->OMSetBlendState(blend, nullptr, 0xffffffffu);
  viewport(0, 0, 4, 4);
  no_depth();
  const float blue[4] = {0, 0, 1, 1};
  context->ClearRenderTargetView(view, blue);
  context->PSSetShader(pixel_shader("ps_color"), nullptr, 0);
  set_draw(1, 0, 0, 0.5f);
  context->DrawInstanced(3, 1, 0, 0);
  t::Image img = read(target, "blending");
  // Red is 1 * 0.5 + 0 * 0.5 and blue is 0 * 0.5 + 1 * 0.5, both 127.5 of 255, so the tolerance
  // allows either rounding.
  EXPECT_NEAR(img.at(1, 1, 0), 128, 1);
  EXPECT_EQ(img.at(1, 1, 1), 0);
  EXPECT_NEAR(img.at(1, 1, 2), 128, 1);
}

TEST_F(D3dPixels, SrgbBackBufferViewEncodesAndPresents) {
  HWND window = make_window(16, 8);
  IDXGIFactory2* factory = nullptr;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)), S_OK);
  // A size of zero asks the chain to take the window's size, which the width and height checks
  // below confirm as 16 by 8.
  DXGI_SWAP_CHAIN_DESC1 d = flip_chain_desc(0, 0);
  IDXGISwapChain1* chain = nullptr;
  ASSERT_EQ(factory->CreateSwapChainForHwnd(device, window, &d, nullptr, nullptr, &chain), S_OK);
  ID3D11Texture2D* back = nullptr;
  ASSERT_EQ(chain->GetBuffer(0, IID_PPV_ARGS(&back)), S_OK);
  D3D11_TEXTURE2D_DESC bd;
  back->GetDesc(&bd);
  EXPECT_EQ(bd.Width, 16u);
  EXPECT_EQ(bd.Height, 8u);
  ID3D11RenderTargetView* view = nullptr;
  D3D11_RENDER_TARGET_VIEW_DESC vd{};
  // The encoding is asked for by the view's format: what is written through this view is converted
  // from linear to sRGB.
  vd.Format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
  vd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
  ASSERT_EQ(device->CreateRenderTargetView(back, &vd, &view), S_OK);
  // While the view lives the buffers cannot be resized.
  release(back);
  EXPECT_EQ(chain->ResizeBuffers(0, 32, 16, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
  // The refused resize may leave a finding, which TearDown would otherwise count as a failure.
  t::clear_findings();
  const float half[4] = {0.5f, 0.5f, 0.5f, 1};
  context->ClearRenderTargetView(view, half);
  EXPECT_EQ(chain->Present(1, 0), S_OK);
  auto shown = t::presented();
  ASSERT_TRUE(shown);
  t::write_png(image_path("srgb_present"), *shown);
  EXPECT_EQ(shown->width, 16u);
  // Linear 0.5 encodes to 1.055 * 0.5^(1/2.4) - 0.055, about 0.7354, and times 255 that is 188.
  // Without the encoding the value would be about 128. Alpha is not encoded and stays 255.
  EXPECT_EQ(shown->at(3, 3, 0), 188);
  EXPECT_EQ(shown->at(3, 3, 3), 255);
  release(view);
  // The same resize succeeds once the view, the last reference to a buffer, is gone.
  EXPECT_EQ(chain->ResizeBuffers(0, 32, 16, DXGI_FORMAT_UNKNOWN, 0), S_OK);
  release(chain);
  release(factory);
  DestroyWindow(window);
}

TEST_F(D3dPixels, GpuTimestampsBecomeReadyAfterPresent) {
  HWND window = make_window(8, 8);
  IDXGIFactory2* factory = nullptr;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)), S_OK);
  DXGI_SWAP_CHAIN_DESC1 d = flip_chain_desc(8, 8);
  IDXGISwapChain1* chain = nullptr;
  ASSERT_EQ(factory->CreateSwapChainForHwnd(device, window, &d, nullptr, nullptr, &chain), S_OK);
  D3D11_QUERY_DESC dq{D3D11_QUERY_TIMESTAMP_DISJOINT, 0}, tq{D3D11_QUERY_TIMESTAMP, 0};
  ID3D11Query *disjoint = nullptr, *begin = nullptr, *end = nullptr;
  ASSERT_EQ(device->CreateQuery(&dq, &disjoint), S_OK);
  ASSERT_EQ(device->CreateQuery(&tq, &begin), S_OK);
  ASSERT_EQ(device->CreateQuery(&tq, &end), S_OK);
  ID3D11Texture2D* target = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  // The disjoint query has to enclose both timestamps, as its frequency applies to them. A
  // timestamp has no Begin; End marks its moment.
  context->Begin(disjoint);
  context->End(begin);
  context->OMSetRenderTargets(1, &view, nullptr);
  viewport(0, 0, 8, 8);
  context->PSSetShader(pixel_shader("ps_color"), nullptr, 0);
  context->DrawInstanced(3, 1, 0, 0);
  context->End(end);
  context->End(disjoint);
  UINT64 a = 0, b = 0;
  D3D11_QUERY_DATA_TIMESTAMP_DISJOINT dj{};
  // Asked before Present and without a flush, the result must not be ready yet. S_FALSE says so
  // without being an error.
  EXPECT_EQ(context->GetData(end, &b, 8, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_FALSE);
  EXPECT_EQ(chain->Present(0, 0), S_OK);
  EXPECT_EQ(context->GetData(disjoint, &dj, sizeof dj, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
  // A billion ticks per second makes one tick a nanosecond.
  EXPECT_EQ(dj.Frequency, 1'000'000'000u);
  EXPECT_EQ(context->GetData(begin, &a, 8, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
  EXPECT_EQ(context->GetData(end, &b, 8, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
  // These queries were created directly and are not in made, so they are released here.
  for (ID3D11Query* q : {disjoint, begin, end}) q->Release();
  release(chain);
  release(factory);
  DestroyWindow(window);
}

// Timestamps tell when the work ran, not when it was submitted: one triangle
// whose every pixel runs a long loop over a large target takes far longer
// than one small triangle, though both cost the same to submit.
TEST_F(D3dPixels, GpuTimestampsSpanTheWorkThatRan) {
  HWND window = make_window(8, 8);
  IDXGIFactory2* factory = nullptr;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(&factory)), S_OK);
  DXGI_SWAP_CHAIN_DESC1 d = flip_chain_desc(8, 8);
  IDXGISwapChain1* chain = nullptr;
  ASSERT_EQ(factory->CreateSwapChainForHwnd(device, window, &d, nullptr, nullptr, &chain), S_OK);
  ID3D11RenderTargetView* small = rtv(texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET));
  ID3D11RenderTargetView* large =
      rtv(texture(1024, 1024, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET));
  ID3D11PixelShader* light = pixel_shader("ps_color");
  ID3D11PixelShader* heavy = pixel_shader("ps_heavy");
  set_draw(0.5f, 0.25f, 1, 1);
  // Runs both passes and calls mark between them, so the same commands serve the warm-up with an
  // empty mark and the measured run with a timestamp in the middle.
  auto passes = [&](const std::function<void()>& mark) {
    context->OMSetRenderTargets(1, &small, nullptr);
    viewport(0, 0, 8, 8);
    context->PSSetShader(light, nullptr, 0);
    context->DrawInstanced(3, 1, 0, 0);
    mark();
    context->OMSetRenderTargets(1, &large, nullptr);
    viewport(0, 0, 1024, 1024);
    context->PSSetShader(heavy, nullptr, 0);
    context->DrawInstanced(3, 1, 0, 0);
  };
  passes([] {});  // the shaders' first use compiles them; not measured
  // Submits the warm-up and ends its frame before the first measured timestamp is issued.
  EXPECT_EQ(chain->Present(0, 0), S_OK);
  D3D11_QUERY_DESC tq{D3D11_QUERY_TIMESTAMP, 0};
  ID3D11Query* q[3] = {};
  for (ID3D11Query*& one : q) ASSERT_EQ(device->CreateQuery(&tq, &one), S_OK);
  context->End(q[0]);
  // The timestamps surround the passes: q[0] before the small one, q[1] between them and q[2]
  // after the large one.
  passes([&] { context->End(q[1]); });
  context->End(q[2]);
  EXPECT_EQ(chain->Present(0, 0), S_OK);
  UINT64 at[3] = {};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(context->GetData(q[i], &at[i], 8, 0), S_OK);
  // The differences below are unsigned, so a timestamp out of order would wrap to a huge number.
  EXPECT_LE(at[0], at[1]);
  // The large pass shades 1024 * 1024 pixels with 256 loop steps each, the small one 64 pixels
  // with a constant colour. A factor of 4 is far below that ratio and leaves room for fixed costs
  // and noise.
  EXPECT_GT(at[2] - at[1], 4 * (at[1] - at[0]))
      << "small pass " << (at[1] - at[0]) << " ns, large pass " << (at[2] - at[1]) << " ns";
  for (ID3D11Query* one : q) one->Release();
  release(chain);
  release(factory);
  DestroyWindow(window);
}

TEST_F(D3dPixels, MultisampledEdgeAfterResolve) {
  // Four samples per pixel, so an edge pixel can resolve to quarters of full white.
  ID3D11Texture2D* ms = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET, 4);
  ID3D11Texture2D* resolved = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
  ID3D11RenderTargetView* view = rtv(ms);
  context->OMSetRenderTargets(1, &view, nullptr);
  // Half the full-screen triangle: its long edge runs along x + y = 12 pixels.
  ID3D11VertexShader* half = vertex_shader(kFullScreen, "vs_half");
  // vertex_shader() does not register what it creates, and TearDown releases only the default
  // shader on its own.
  made.push_back(half);
  context->VSSetShader(half, nullptr, 0);
  viewport(0, 0, 8, 8);
  no_depth();
  const float black[4] = {0, 0, 0, 1};
  context->ClearRenderTargetView(view, black);
  context->PSSetShader(pixel_shader("ps_color"), nullptr, 0);
  set_draw(1, 1, 1, 1);
  context->DrawInstanced(3, 1, 0, 0);
  // Resolving averages the samples of each pixel into a single-sampled texture, which read() can
  // then return.
  context->ResolveSubresource(resolved, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
  t::Image img = read(resolved, "msaa_resolve");
  EXPECT_EQ(img.at(3, 3, 0), 255);  // inside
  EXPECT_EQ(img.at(7, 7, 0), 0);    // outside
  EXPECT_EQ(img.at(1, 1, 0), 0);    // left of and above the triangle
  // Pixels the edge cuts in half are partly covered.
  for (auto [x, y] : {std::pair{5u, 6u}, std::pair{6u, 5u}}) {
    // The centre of pixel (5,6) is (5.5, 6.5), exactly on the line where x + y is 12. One to three
    // covered samples give about 64, 128 or 191, all within these bounds, while 0 and 255 fall
    // outside.
    EXPECT_GT(img.at(x, y, 0), 40) << x << "," << y;
    EXPECT_LT(img.at(x, y, 0), 215) << x << "," << y;
  }
}

TEST_F(D3dPixels, MipChainAfterGenerateMips) {
  std::vector<std::uint8_t> texels(8 * 8 * 4);
  for (std::size_t i = 0; i < 64; ++i) {
    // i % 8 is the column, so the left half is black and the right half 200, with the border
    // between columns 3 and 4.
    std::uint8_t v = (i % 8) < 4 ? 0 : 200;
    texels[i * 4] = texels[i * 4 + 1] = texels[i * 4 + 2] = v;
    texels[i * 4 + 3] = 255;
  }
  // Zero mips asks for the full chain: 8, 4, 2 and 1. The texture is created without data, as that
  // would need an entry for each level. Generating mips requires both bind flags, because levels
  // are read and written.
  ID3D11Texture2D* tex =
      texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, 1, 0,
              D3D11_RESOURCE_MISC_GENERATE_MIPS);
  // Only the top level is uploaded, with 8 * 4 = 32 bytes per row; the other levels come from
  // GenerateMips.
  context->UpdateSubresource(tex, 0, nullptr, texels.data(), 32, 0);
  ID3D11ShaderResourceView* view = nullptr;
  ASSERT_EQ(device->CreateShaderResourceView(tex, nullptr, &view), S_OK);
  made.push_back(view);
  context->GenerateMips(view);
  t::Image m1 = read(tex, "mip1", 1);
  t::Image m3 = read(tex, "mip3", 3);
  ASSERT_EQ(m1.width, 4u);
  EXPECT_EQ(m1.at(0, 0, 0), 0);
  // Each texel of level 1 averages two columns from the same half, so 0 and 200 survive exactly.
  EXPECT_EQ(m1.at(3, 0, 0), 200);
  ASSERT_EQ(m3.width, 1u);
  // The last level averages both halves: (0 + 200) / 2 = 100, give or take rounding in the levels
  // between.
  EXPECT_NEAR(m3.at(0, 0, 0), 100, 1);
}

TEST_F(D3dPixels, ViewportSmallerThanItsTarget) {
  ID3D11Texture2D* target = texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = rtv(target);
  context->OMSetRenderTargets(1, &view, nullptr);
  const float black[4] = {0, 0, 0, 1};
  context->ClearRenderTargetView(view, black);
  // The margins differ on purpose of the check: one row above and four below, so a viewport
  // measured from the bottom edge would show up as the wrong rows.
  viewport(2, 1, 4, 3);
  no_depth();
  context->PSSetShader(pixel_shader("ps_color"), nullptr, 0);
  set_draw(0, 1, 0, 1);
  context->DrawInstanced(3, 1, 0, 0);
  t::Image img = read(target, "viewport");
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      // The triangle itself reaches far past the viewport, so the pixels outside stay black only
      // if drawing is cut at its edges: columns 2 to 5 and rows 1 to 3.
      bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
      EXPECT_EQ(img.at(x, y, 1), inside ? 255 : 0) << x << "," << y;
    }
}

}  // namespace
}  // namespace d3d11_standin
