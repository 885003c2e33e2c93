// The stand-in's own cost per call with the null executor (so that the
// renderer's CPU benchmark measures the engine), and the OpenGL executor's
// shader compile and frame times on this machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "d3d11_standin/d3d11.hpp"
#include "d3d11_standin/test.hpp"
#include "win32_standin/test.hpp"
#include "win32_standin/xvfb.hpp"

namespace {

namespace t = d3d11_standin::test;

// The constant buffer is 64 + 16 + 20 * 16 = 400 bytes, and the buffer and the upload arrays below
// must keep that size. Neither entry point reads the extra array.
const char* kShader = R"(
cbuffer Frame : register(b0) { float4x4 view_proj; float4 tint; float4 extra[20]; };
Texture2D albedo : register(t0);
SamplerState smp : register(s0);
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD1; };
VsOut vs_main(float3 p : TEXCOORD0, float2 uv : TEXCOORD1) {
  VsOut o;
  o.pos = mul(view_proj, float4(p, 1));
  o.uv = uv;
  return o;
}
float4 ps_main(VsOut i) : SV_Target0 { return albedo.Sample(smp, i.uv) * tint; }
)";

// Returns a copy of the bytecode, or an empty vector when compilation yields no code; the error
// text is dropped. A caller notices a failure only because the shader made from the empty vector
// stays null.
std::vector<std::uint8_t> compile(const char* entry, const char* target) {
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  D3DCompile(kShader, std::strlen(kShader), "bench", nullptr, nullptr, entry, target,
             D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
  if (errors) errors->Release();
  if (!code) return {};
  auto* p = static_cast<const std::uint8_t*>(code->GetBufferPointer());
  // The bytes belong to the blob, so they are copied before it is released.
  std::vector<std::uint8_t> out(p, p + code->GetBufferSize());
  code->Release();
  return out;
}

// A device with one mesh of `triangles` triangles in a grid, ready to draw.
struct Scene {
  // Each pointer here owns one reference, which the destructor gives back. Null means not created,
  // so a constructor that stops early still leaves an object that can be destroyed.
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  ID3D11VertexShader* vs = nullptr;
  ID3D11PixelShader* ps = nullptr;
  ID3D11InputLayout* layout = nullptr;
  ID3D11Buffer *vb = nullptr, *ib = nullptr, *cb = nullptr;
  ID3D11Texture2D *target = nullptr, *depth = nullptr, *albedo = nullptr;
  ID3D11RenderTargetView* rtv = nullptr;
  ID3D11DepthStencilView* dsv = nullptr;
  ID3D11ShaderResourceView* srv = nullptr;
  ID3D11SamplerState* sampler = nullptr;
  ID3D11RasterizerState* raster = nullptr;
  ID3D11BlendState* blend = nullptr;
  ID3D11DepthStencilState* depth_state = nullptr;
  // Six indices for each grid cell: 24 for a grid of 2, and 30,246 for a grid of 71.
  UINT index_count = 0;
  // Stays false until the constructor has made the objects it needs; each benchmark tests it
  // before touching the context.
  bool ok = false;

  // The executor is chosen before the device is created. The grid must be at least 1, because
  // vertex positions are divided by it. Everything a draw needs is left bound at the end, so a
  // benchmark only rebinds what it wants to change.
  Scene(t::Executor executor, UINT width, UINT height, UINT grid) {
    t::reset();
    t::set_executor(executor);
    t::set_draw_log(false);
    if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                          &device, nullptr, &context) != S_OK)
      return;
    auto vcode = compile("vs_main", "vs_5_0");
    auto pcode = compile("ps_main", "ps_5_0");
    device->CreateVertexShader(vcode.data(), vcode.size(), nullptr, &vs);
    device->CreatePixelShader(pcode.data(), pcode.size(), nullptr, &ps);
    // The semantic indices match the vertex shader's inputs: a position of three floats, then
    // texture coordinates 12 bytes in.
    D3D11_INPUT_ELEMENT_DESC el[] = {
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    device->CreateInputLayout(el, 2, vcode.data(), vcode.size(), &layout);
    std::vector<float> verts;
    for (UINT y = 0; y <= grid; ++y)
      for (UINT x = 0; x <= grid; ++x) {
        float u = float(x) / grid, v = float(y) / grid;
        // Positions are already in clip space and fill the target, with v = 0 at the top. The
        // depth of 0.5 is the same everywhere, which the depth test below relies on.
        verts.insert(verts.end(), {u * 2 - 1, 1 - v * 2, 0.5f, u, v});
      }
    std::vector<std::uint32_t> idx;
    for (UINT y = 0; y < grid; ++y)
      for (UINT x = 0; x < grid; ++x) {
        // The corners are top left, top right, bottom left and bottom right. With a grid of 2, the
        // cell at x = 1, y = 0 has corners 1, 2, 4 and 5, giving the triangles 1, 2, 4 and 4, 2,
        // 5.
        UINT a = y * (grid + 1) + x, b = a + 1, c = a + grid + 1, d = c + 1;
        idx.insert(idx.end(), {a, b, c, c, b, d});
      }
    index_count = static_cast<UINT>(idx.size());
    D3D11_BUFFER_DESC bd{
        static_cast<UINT>(verts.size() * 4), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    // Direct3D copies the initial data during the create call, so this one description can be
    // pointed at the indices afterwards.
    D3D11_SUBRESOURCE_DATA init{verts.data(), 0, 0};
    device->CreateBuffer(&bd, &init, &vb);
    bd = {static_cast<UINT>(idx.size() * 4), D3D11_USAGE_DEFAULT, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    init.pSysMem = idx.data();
    device->CreateBuffer(&bd, &init, &ib);
    // Constant buffers need a size that is a multiple of 16, which 400 is. It starts without data,
    // so benchmarks that look at real pixels upload a matrix first.
    bd = {400, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    device->CreateBuffer(&bd, nullptr, &cb);
    D3D11_TEXTURE2D_DESC td{width,
                            height,
                            1,
                            1,
                            DXGI_FORMAT_R8G8B8A8_UNORM,
                            {1, 0},
                            D3D11_USAGE_DEFAULT,
                            D3D11_BIND_RENDER_TARGET,
                            0,
                            0};
    device->CreateTexture2D(&td, nullptr, &target);
    device->CreateRenderTargetView(target, nullptr, &rtv);
    // Only the format and the binding change, so the depth texture keeps the size and sample count
    // of the colour target, as binding the two together requires.
    td.Format = DXGI_FORMAT_D32_FLOAT;
    td.BindFlags = D3D11_BIND_DEPTH_STENCIL;
    device->CreateTexture2D(&td, nullptr, &depth);
    device->CreateDepthStencilView(depth, nullptr, &dsv);
    std::vector<std::uint8_t> texels(64 * 64 * 4, 200);
    td = {64, 64, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE,
          0,  0};
    // The row pitch is 64 texels of 4 bytes, 256 in all.
    D3D11_SUBRESOURCE_DATA tinit{texels.data(), 256, 0};
    device->CreateTexture2D(&td, &tinit, &albedo);
    device->CreateShaderResourceView(albedo, nullptr, &srv);
    D3D11_SAMPLER_DESC sd{D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                          D3D11_TEXTURE_ADDRESS_WRAP,
                          D3D11_TEXTURE_ADDRESS_WRAP,
                          D3D11_TEXTURE_ADDRESS_WRAP,
                          0,
                          1,
                          D3D11_COMPARISON_NEVER,
                          {0, 0, 0, 0},
                          0,
                          D3D11_FLOAT32_MAX};
    device->CreateSamplerState(&sd, &sampler);
    // Nothing is culled, so the winding of the grid's triangles does not matter.
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_NONE, TRUE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    device->CreateRasterizerState(&rd, &raster);
    D3D11_BLEND_DESC blend_desc{};
    // Zero is not a valid blend factor or operation, and a zero write mask would discard all
    // colour, so each target is filled in even though blending is off.
    for (auto& r : blend_desc.RenderTarget)
      r = {FALSE,           D3D11_BLEND_ONE,  D3D11_BLEND_ZERO,   D3D11_BLEND_OP_ADD,
           D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
    device->CreateBlendState(&blend_desc, &blend);
    D3D11_DEPTH_STENCIL_DESC dd{};
    dd.DepthEnable = TRUE;
    dd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
    // Depth is reversed: it is cleared to 0 and larger values win. Equality must pass too, since
    // repeated draws of the same mesh all land at 0.5; a strict comparison would reject every draw
    // after the first.
    dd.DepthFunc = D3D11_COMPARISON_GREATER_EQUAL;
    dd.FrontFace = dd.BackFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                  D3D11_COMPARISON_ALWAYS};
    device->CreateDepthStencilState(&dd, &depth_state);
    // The target, depth and albedo textures are covered through their views.
    ok = vs && ps && layout && vb && ib && cb && rtv && dsv && srv;
    bind_pipeline();
    // Five floats per vertex: 20 bytes.
    UINT stride = 20, offset = 0;
    context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context->IASetIndexBuffer(ib, DXGI_FORMAT_R32_UINT, 0);
    context->VSSetConstantBuffers(0, 1, &cb);
    context->PSSetConstantBuffers(0, 1, &cb);
    context->PSSetShaderResources(0, 1, &srv);
    context->PSSetSamplers(0, 1, &sampler);
    context->OMSetRenderTargets(1, &rtv, dsv);
    D3D11_VIEWPORT vp{0, 0, float(width), float(height), 0, 1};
    context->RSSetViewports(1, &vp);
  }
  // What the GPU layer's set_pipeline does: seven calls.
  void bind_pipeline() {
    // These calls leave the buffers, textures, samplers and targets alone, so the pipeline can be
    // bound again between draws without repeating the rest of the setup.
    context->IASetInputLayout(layout);
    context->VSSetShader(vs, nullptr, 0);
    context->PSSetShader(ps, nullptr, 0);
    context->RSSetState(raster);
    context->OMSetBlendState(blend, nullptr, 0xffffffffu);
    context->OMSetDepthStencilState(depth_state, 0);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  }
  ~Scene() {
    // Clearing the state makes the context drop its own references to the bound objects before
    // ours are released.
    if (context) context->ClearState();
    // The context and the device come last, after the objects made from the device. Null entries
    // are those an early return never created.
    for (IUnknown* o :
         std::initializer_list<IUnknown*>{vs, ps, layout, vb, ib, cb, target, depth, albedo, rtv, dsv, srv,
                                          sampler, raster, blend, depth_state, context, device})
      if (o) o->Release();
    // Runs after the last release, so the next scene does not start with this one's settings.
    t::reset();
  }
};

void NullPipelineBind(benchmark::State& state) {
  Scene s(t::Executor::Null, 64, 64, 2);
  // SkipWithError only marks the run as failed; the return is what leaves before the timed loop,
  // and the scene is still destroyed on the way out.
  if (!s.ok) return state.SkipWithError("no device");
  // The same objects are bound every time, so this measures rebinding an unchanged pipeline.
  for (auto _ : state) s.bind_pipeline();
  // Each iteration makes seven calls, so the item rate reads as calls per second.
  state.SetItemsProcessed(state.iterations() * 7);
}
BENCHMARK(NullPipelineBind);

void NullConstantBufferUpdate(benchmark::State& state) {
  Scene s(t::Executor::Null, 64, 64, 2);
  if (!s.ok) return state.SkipWithError("no device");
  std::uint8_t bytes[400] = {};
  for (auto _ : state) {
    // Changes one byte so that no upload repeats the one before; the counter wraps after 255.
    bytes[0]++;
    // A null box means the whole buffer, so the source must hold all 400 bytes.
    s.context->UpdateSubresource(s.cb, 0, nullptr, bytes, 0, 0);
  }
}
BENCHMARK(NullConstantBufferUpdate);

void NullDraw(benchmark::State& state) {
  Scene s(t::Executor::Null, 64, 64, static_cast<UINT>(state.range(0)));
  if (!s.ok) return state.SkipWithError("no device");
  for (auto _ : state) s.context->DrawIndexedInstanced(s.index_count, 1, 0, 0, 0);
}
// The two grids give 8 and 10,082 triangles, which shows whether the cost of a call grows with the
// index count.
BENCHMARK(NullDraw)->Arg(2)->Arg(71);

void GlShaderCompilePair(benchmark::State& state) {
  Scene s(t::Executor::Gl, 64, 64, 2);
  // The executor in use can differ from the one asked for, so it is checked as well; otherwise the
  // times could belong to another executor.
  if (!s.ok || t::active_executor() != t::Executor::Gl) return state.SkipWithError("no OpenGL executor");
  int n = 0;
  for (auto _ : state) {
    // A new constant each time, so that no cache answers.
    std::string src = std::string(kShader) + "\nstatic const float salt = " + std::to_string(++n) + ";\n";
    // Both stages are built from the same text, and the first letter of the target picks the entry
    // point and the create call. Creating the shader object is part of the measured time.
    for (const char* target : {"vs_5_0", "ps_5_0"}) {
      ID3DBlob* code = nullptr;
      D3DCompile(src.data(), src.size(), "bench", nullptr, nullptr, target[0] == 'v' ? "vs_main" : "ps_main",
                 target, 0, 0, &code, nullptr);
      if (code == nullptr) return state.SkipWithError("compile failed");
      // Holds either kind of shader, since only Release is called through it.
      ID3D11DeviceChild* shader = nullptr;
      if (target[0] == 'v')
        s.device->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                     reinterpret_cast<ID3D11VertexShader**>(&shader));
      else
        s.device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr,
                                    reinterpret_cast<ID3D11PixelShader**>(&shader));
      if (shader) shader->Release();
      code->Release();
    }
  }
}
BENCHMARK(GlShaderCompilePair)->Unit(benchmark::kMillisecond)->Iterations(10);

// 1,000 draws of a 10,082-triangle mesh at 1280x720 on llvmpipe.
void GlFrameOfThousandDraws(benchmark::State& state) {
  // A grid of 71 gives 71 * 71 * 2 = 10,082 triangles.
  Scene s(t::Executor::Gl, 1280, 720, 71);
  if (!s.ok || t::active_executor() != t::Executor::Gl) return state.SkipWithError("no OpenGL executor");
  std::uint8_t bytes[400] = {};
  float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // An identity matrix leaves the grid's clip-space positions as they are, so each draw covers the
  // whole target.
  std::memcpy(bytes, identity, sizeof identity);
  s.context->UpdateSubresource(s.cb, 0, nullptr, bytes, 0, 0);
  const float clear[4] = {0, 0, 0, 1};
  ID3D11Texture2D* readback = s.target;
  for (auto _ : state) {
    s.context->ClearRenderTargetView(s.rtv, clear);
    // Zero is the far end under the reversed depth test; clearing to 1 would reject the mesh at
    // 0.5.
    s.context->ClearDepthStencilView(s.dsv, D3D11_CLEAR_DEPTH, 0, 0);
    for (int i = 0; i < 1000; ++i) {
      if (state.range(0)) s.context->UpdateSubresource(s.cb, 0, nullptr, bytes, 0, 0);
      s.context->DrawIndexedInstanced(s.index_count, 1, 0, 0, 0);
    }
    // Reading a pixel waits for the frame to finish.
    auto img = t::read_texture(readback);
    // Keeps the compiler from discarding the image that was read back.
    benchmark::DoNotOptimize(img);
  }
  // Triangles per frame, 10,082,000, and not a rate.
  state.counters["triangles"] = double(s.index_count / 3) * 1000;
}
// Argument 1: a constant-buffer update before each draw, as the renderer does.
BENCHMARK(GlFrameOfThousandDraws)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1)->Arg(0);

// The anisotropic sampler's cost on llvmpipe by what it samples: a texture of
// one texel, of one level (as shader-effect targets and images without mips
// are) and with a full mip chain, with texture coordinates that stay
// constant over the quad (no footprint at all) or stretch 64-fold along one
// axis (the longest footprint). Argument 3 is 0 for a plain trilinear
// sampler, to compare with; the stand-in gives a one-texel view the plain
// twin of an anisotropic sampler, so that case is cheap by design.
void GlSamplingByTextureShape(benchmark::State& state) {
  const auto side = static_cast<UINT>(state.range(0));
  const bool mipped = state.range(1) != 0;
  const bool stretched = state.range(2) != 0;
  const bool anisotropic = state.range(3) != 0;
  // A grid of 1 gives one quad of four vertices, so the 20 floats below replace the vertex buffer
  // exactly.
  Scene s(t::Executor::Gl, 1280, 720, 1);
  if (!s.ok || t::active_executor() != t::Executor::Gl) return state.SkipWithError("no OpenGL executor");
  // Without stretching, all four corners share the point 0.5, 0.5. With it, v runs to 64 while u
  // runs to 1: for a side of 256 that is 16,384 texels over 720 rows, about 23 per pixel, against
  // 0.2 per pixel across.
  const float v1 = stretched ? 64.0f : 0.5f, u1 = stretched ? 1.0f : 0.5f;
  const float u0 = stretched ? 0.0f : 0.5f, v0 = stretched ? 0.0f : 0.5f;
  // The corners follow the order the constructor uses, row by row from the top left, so its index
  // buffer still fits.
  const float verts[] = {-1, 1, 0.5f, u0, v0, 1, 1, 0.5f, u1, v0, -1, -1, 0.5f, u0, v1, 1, -1, 0.5f, u1, v1};
  s.context->UpdateSubresource(s.vb, 0, nullptr, verts, 0, 0);
  // Counts the levels down to one texel: a side of 256 gives 9. A side of 1 gives a single level
  // whether or not mips are asked for.
  UINT levels = 1;
  while (mipped && (side >> levels) != 0) ++levels;
  // Owns the bytes that the init entries point to, so it must live, without further resizing,
  // until the texture is created.
  std::vector<std::vector<std::uint8_t>> texels(levels);
  std::vector<D3D11_SUBRESOURCE_DATA> init(levels);
  for (UINT l = 0; l < levels; ++l) {
    UINT n = std::max(side >> l, 1u);
    texels[l].resize(std::size_t{n} * n * 4);
    // Varies the bytes between texels and channels, wrapping at 256. The texel at column 1, row 1
    // starts with 37 ^ 91 = 126, and its fourth channel is 126 + 150 = 276, stored as 20.
    for (UINT i = 0; i < n * n; ++i)
      for (UINT c = 0; c < 4; ++c)
        texels[l][i * 4 + c] = static_cast<std::uint8_t>(((i % n) * 37 ^ (i / n) * 91) + c * 50);
    init[l] = {texels[l].data(), n * 4, 0};
  }
  D3D11_TEXTURE2D_DESC td{side,
                          side,
                          levels,
                          1,
                          DXGI_FORMAT_R8G8B8A8_UNORM,
                          {1, 0},
                          D3D11_USAGE_DEFAULT,
                          D3D11_BIND_SHADER_RESOURCE,
                          0,
                          0};
  ID3D11Texture2D* tex = nullptr;
  ID3D11ShaderResourceView* view = nullptr;
  ID3D11SamplerState* smp = nullptr;
  s.device->CreateTexture2D(&td, init.data(), &tex);
  s.device->CreateShaderResourceView(tex, nullptr, &view);
  // Both kinds of sampler share every other setting, so a pair of runs differs only in the filter.
  // The maximum anisotropy of 16 has no effect on the trilinear one.
  D3D11_SAMPLER_DESC sd{anisotropic ? D3D11_FILTER_ANISOTROPIC : D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                        D3D11_TEXTURE_ADDRESS_WRAP,
                        D3D11_TEXTURE_ADDRESS_WRAP,
                        D3D11_TEXTURE_ADDRESS_WRAP,
                        0,
                        16,
                        D3D11_COMPARISON_NEVER,
                        {0, 0, 0, 0},
                        0,
                        D3D11_FLOAT32_MAX};
  s.device->CreateSamplerState(&sd, &smp);
  if (!tex || !view || !smp) return state.SkipWithError("no texture");
  // Replaces the scene's own texture and sampler in slot 0; the scene still owns those and
  // releases them itself.
  s.context->PSSetShaderResources(0, 1, &view);
  s.context->PSSetSamplers(0, 1, &smp);
  std::uint8_t bytes[400] = {};
  // Sixteen floats of identity matrix, then a tint of ones, so the shader returns the sampled
  // colour unchanged.
  const float identity[20] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  std::memcpy(bytes, identity, sizeof identity);
  s.context->UpdateSubresource(s.cb, 0, nullptr, bytes, 0, 0);
  const float clear[4] = {0, 0, 0, 1};
  for (auto _ : state) {
    s.context->ClearRenderTargetView(s.rtv, clear);
    s.context->ClearDepthStencilView(s.dsv, D3D11_CLEAR_DEPTH, 0, 0);
    s.context->DrawIndexedInstanced(s.index_count, 1, 0, 0, 0);
    auto img = t::read_texture(s.target);  // waits for the draw
    benchmark::DoNotOptimize(img);
  }
  s.context->PSSetShaderResources(0, 0, nullptr);
  for (IUnknown* o : std::initializer_list<IUnknown*>{tex, view, smp})
    if (o) o->Release();
}
// Sixteen combinations. With a side of 1, the runs with and without mips use the same one-level
// texture.
BENCHMARK(GlSamplingByTextureShape)
    ->ArgNames({"side", "mips", "stretched", "aniso"})
    ->ArgsProduct({{1, 256}, {0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One Present of a 1280x720 back buffer with the OpenGL executor: into a
// window on a private X server (argument 1), or kept for read-back without
// a display (0). Each frame clears first, so the read-back waits for work.
void GlPresent(benchmark::State& state) {
  const bool on_display = state.range(0) != 0;
  // Declared outside the inner block so that the X server outlives the window, the swap chain and
  // the device that use it.
  std::unique_ptr<win32_standin::test::Xvfb> server;
  win32_standin::test::reset();
  if (on_display) {
    server = std::make_unique<win32_standin::test::Xvfb>(1280, 720);
    if (server->display().empty()) return state.SkipWithError("no Xvfb");
    // The display is chosen before the scene and the window are created.
    win32_standin::test::use_display(server->display());
  }
  {
    // Supplies only the device and the context; its own small target is not drawn to. The inner
    // block ends its life before the window state is reset below.
    Scene s(t::Executor::Gl, 64, 64, 1);
    if (!s.ok || t::active_executor() != t::Executor::Gl) return state.SkipWithError("no OpenGL executor");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"D3DBench";
    RegisterClassExW(&wc);
    RECT r{0, 0, 1280, 720};
    // Grows the rectangle by the window's frame, so that the client area, not the outer window, is
    // 1280x720 and matches the back buffer.
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 96);
    HWND window = CreateWindowExW(0, u"D3DBench", u"bench", WS_OVERLAPPEDWINDOW, 0, 0, r.right - r.left,
                                  r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(window, SW_SHOW);
    IDXGIFactory2* factory = nullptr;
    CreateDXGIFactory2(0, IID_PPV_ARGS(&factory));
    // Flip-model swap chains need at least two buffers and no multisampling.
    DXGI_SWAP_CHAIN_DESC1 d{1280,
                            720,
                            DXGI_FORMAT_R8G8B8A8_UNORM,
                            FALSE,
                            {1, 0},
                            DXGI_USAGE_RENDER_TARGET_OUTPUT,
                            2,
                            DXGI_SCALING_STRETCH,
                            DXGI_SWAP_EFFECT_FLIP_DISCARD,
                            DXGI_ALPHA_MODE_UNSPECIFIED,
                            0};
    IDXGISwapChain1* chain = nullptr;
    ID3D11Texture2D* back = nullptr;
    ID3D11RenderTargetView* view = nullptr;
    // Each step runs only if the one before it succeeded, so the single test of the view covers
    // the whole chain.
    if (factory) factory->CreateSwapChainForHwnd(s.device, window, &d, nullptr, nullptr, &chain);
    if (chain) chain->GetBuffer(0, IID_PPV_ARGS(&back));
    if (back) s.device->CreateRenderTargetView(back, nullptr, &view);
    if (view == nullptr) return state.SkipWithError("no swap chain");
    float clear[4] = {0.2f, 0.4f, 0.8f, 1};
    for (auto _ : state) {
      // Steps the red channel from frame to frame and drops back to 0.1 once it has passed 0.9, so
      // consecutive frames differ.
      clear[0] = clear[0] > 0.9f ? 0.1f : clear[0] + 0.01f;
      s.context->ClearRenderTargetView(view, clear);
      // A sync interval of 0 does not wait for the vertical blank, which would otherwise dominate
      // the time.
      chain->Present(0, 0);
    }
    // The swap chain is released while its window still exists.
    for (IUnknown* o : std::initializer_list<IUnknown*>{view, back, chain, factory})
      if (o) o->Release();
    DestroyWindow(window);
  }
  win32_standin::test::reset();
}
// No iteration count is fixed here, so the library picks one from the measured time.
BENCHMARK(GlPresent)->ArgName("window")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
