// The built-in shaders as the translator writes them, handed straight to the
// Direct3D stand-in: D3DCompile takes them and reflects their constant
// buffers by Direct3D's packing, and its OpenGL executor draws them.

#include <gtest/gtest.h>

#include <d3d11_standin/d3d11.hpp>
#include <d3d11_standin/test.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel_gpu/layout.hpp"
#include "ostrel_render/shaders.hpp"
#include "ostrel_shader/lexer.hpp"
#include "ostrel_shader/parser.hpp"
#include "ostrel_shader/shader.hpp"
#include "shader_code.hpp"

namespace ostrel_render::testing {
namespace {

namespace t = d3d11_standin::test;
namespace fs = std::filesystem;
using d3d11_standin::Cbuffer;
using d3d11_standin::ShaderCode;

// Takes the pointer by reference and clears it, so a null pointer or a second call does nothing.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// A file that cannot be opened yields an empty string, not an error; the fixture test catches that
// with its check for empty source.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The renderer's built-in shaders, or the translator's module of the
// constructs they do not use.
std::string shader_source(std::string_view file) {
  // This one is read from the source tree, whose root comes from the OSTREL_SOURCE_DIR macro, so
  // the test needs the sources at run time. The built-in shaders are linked in.
  if (file == "constructs.wgsl")
    return read_file(fs::path(OSTREL_SOURCE_DIR) / "libs/ostrel_shader/tests/fixtures" / file);
  const std::pair<std::string_view, std::string_view> builtin[] = {
      {"lit.wgsl", shaders::kLitSource},
      {"shadow.wgsl", shaders::kShadowSource},
      {"debug_lines.wgsl", shaders::kDebugLinesSource},
      {"bloom.wgsl", shaders::kBloomSource},
      {"post.wgsl", shaders::kPostSource},
      {"overlay.wgsl", shaders::kOverlaySource},
      {"sprites.wgsl", shaders::kSpritesSource},
  };
  for (const auto& [name, source] : builtin)
    if (name == file) return std::string(source);
  // An unknown name gives empty source, which the fixture test reports under the file's name.
  return {};
}

// Turns a short text into a pipeline layout: each letter adds a binding to the current group and
// "|" opens the next group. "UTS|DCT" gives group 0 a uniform, a texture and a sampler, and group
// 1 a depth texture, a comparison sampler and a texture. The letters must follow the shader's
// binding order. Other characters are ignored, so a typing error silently shortens the layout.
ostrel_gpu::PipelineLayout layout_of(std::string_view text) {
  using ostrel_gpu::BindingKind;
  ostrel_gpu::PipelineLayout layout;
  // Group 0 has to exist before the first letter, since back() on an empty list is undefined.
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

// The flag is false for a fragment entry; callers use it to choose between the vs_5_0 and ps_5_0
// targets.
struct Entry {
  std::string name;
  bool vertex;
};

// Finds the entry points by parsing the WGSL, so a new one in a shader is tested without a list to
// maintain. Source that cannot be tokenized or parsed gives an empty list, which the fixture test
// treats as a failure. Functions with neither a vertex nor a fragment attribute are left out.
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

// Code stays empty when the compiler returns no blob. The error text can be present beside a good
// result, because D3DCompile also delivers warnings there, so success is judged by hr.
struct Compiled {
  HRESULT hr;
  std::optional<ShaderCode> code;
  std::string errors;
};

Compiled compile(const std::string& hlsl, const std::string& entry, const char* target,
                 const char* name = "test") {
  // Both start as null because D3DCompile may fill in either, both or neither, and the checks
  // below rely on that.
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  Compiled r;
  r.hr = D3DCompile(hlsl.data(), hlsl.size(), name, nullptr, nullptr, entry.c_str(), target,
                    D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
  // The blobs own their memory, so the code and the text are copied out before the releases below.
  if (code) r.code = d3d11_standin::deserialize(code->GetBufferPointer(), code->GetBufferSize());
  if (errors) r.errors.assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
  release(code);
  release(errors);
  return r;
}

// The result points into the given code, which must outlive it. Null means that no constant buffer
// of this entry sits in the slot.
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
  // One layout per shader, written out by hand; a binding added to a shader has to be added here
  // at the same place. In "UUDDDCUD|UTTTTTS" the first group has eight bindings and the second
  // seven.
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
    std::string wgsl = shader_source(f.file);
    ASSERT_FALSE(wgsl.empty()) << f.file;
    auto hlsl = ostrel_shader::shader::translate(wgsl, layout_of(f.layout));
    ASSERT_TRUE(hlsl) << f.file << ": " << hlsl.error();
    auto entries = entry_points(wgsl);
    ASSERT_FALSE(entries.empty()) << f.file;
    for (const Entry& e : entries) {
      Compiled r = compile(*hlsl, e.name, e.vertex ? "vs_5_0" : "ps_5_0", f.file);
      ASSERT_EQ(r.hr, S_OK) << f.file << " " << e.name << ":\n" << r.errors << "\n" << *hlsl;
      ASSERT_TRUE(r.code) << f.file << " " << e.name;
      EXPECT_FALSE(r.code->glsl.empty());
      // Direct3D sizes constant buffers in registers of 16 bytes.
      for (const Cbuffer& c : r.code->cbuffers) EXPECT_EQ(c.size % 16, 0u) << f.file << " " << c.name;
    }
  }
}

TEST(D3dCompile, LitGlobalsAreFourHundredBytes) {
  std::string wgsl = shader_source("lit.wgsl");
  auto hlsl = ostrel_shader::shader::translate(wgsl, layout_of("UUDDDCUD|UTTTTTS"));
  ASSERT_TRUE(hlsl);
  std::string entry;
  // Keeps the last vertex entry if there are several.
  for (const Entry& e : entry_points(wgsl))
    if (e.vertex) entry = e.name;
  Compiled r = compile(*hlsl, entry, "vs_5_0");
  ASSERT_TRUE(r.code) << r.errors;
  // The globals are the first uniform in the layout, so they are looked for in slot 0. The size
  // comes from the compiler's reflection, which checks Direct3D's packing and not just the WGSL
  // rule.
  const Cbuffer* globals = find_cbuffer(*r.code, 0);
  ASSERT_NE(globals, nullptr);
  // view_proj, nine vec4 and three shadow matrices.
  EXPECT_EQ(globals->size, 64u + 9 * 16 + 3 * 64);
}

// A device on the OpenGL executor, with the objects a test makes released
// and no finding or live object left at the end.
class D3dPixels : public ::testing::Test {
 protected:
  void SetUp() override {
    t::reset();
    t::set_strict(false);
    t::set_executor(t::Executor::Gl);
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context),
              S_OK);
    // Asking for the OpenGL executor does not ensure that it runs, so the active one is checked
    // once the device exists; without it the pixel checks would mean nothing.
    ASSERT_EQ(t::active_executor(), t::Executor::Gl) << "no OpenGL executor";
    // 32 bytes, because a constant buffer's width must be a multiple of 16. Tests fill all eight
    // floats even when a shader declares fewer.
    D3D11_BUFFER_DESC cd{32, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ASSERT_EQ(device->CreateBuffer(&cd, nullptr, &cb), S_OK);
    // Slot 0 of both stages holds the same buffer, so one update reaches the vertex and the pixel
    // shader.
    context->VSSetConstantBuffers(0, 1, &cb);
    context->PSSetConstantBuffers(0, 1, &cb);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  }
  void TearDown() override {
    // Googletest runs TearDown even after a fatal failure in SetUp, so the context may be null.
    // Clearing the state first drops the references that the bindings hold, so the releases below
    // can really free the objects.
    if (context) context->ClearState();
    for (IUnknown* o : made) o->Release();
    release(cb);
    std::string findings;
    for (auto& f : t::findings()) findings += f.text() + "\n";
    EXPECT_TRUE(t::findings().empty()) << findings;
    // The context and the device go after the objects made from them and before the count of live
    // objects, so that the count can reach zero. The reset comes last because it would wipe the
    // records being checked.
    release(context);
    release(device);
    std::string live;
    for (auto& s : t::live_objects()) live += s + "\n";
    EXPECT_EQ(t::live_count(""), 0u) << live;
    t::reset();
  }

  // Compiles one entry and returns a copy of its bytes that outlives the blob. A failure is
  // recorded with the compiler's text and gives an empty vector when there is no code.
  std::vector<std::uint8_t> bytecode(const char* hlsl, const char* entry, const char* target) {
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    HRESULT hr = D3DCompile(hlsl, std::strlen(hlsl), "pixels", nullptr, nullptr, entry, target,
                            D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    std::string text =
        errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize())
               : "";
    release(errors);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot stand in a
    // function that returns one.
    EXPECT_EQ(hr, S_OK) << text;
    if (!code) return {};
    auto* p = static_cast<const std::uint8_t*>(code->GetBufferPointer());
    std::vector<std::uint8_t> out(p, p + code->GetBufferSize());
    release(code);
    return out;
  }
  // Makes a texture with one mip level, one layer and one sample. The fixture owns it and releases
  // it in TearDown, so the caller must not.
  ID3D11Texture2D* texture(UINT w, UINT h, DXGI_FORMAT f, UINT bind, const void* data = nullptr) {
    D3D11_TEXTURE2D_DESC d{w, h, 1, 1, f, {1, 0}, D3D11_USAGE_DEFAULT, bind, 0, 0};
    // The row pitch assumes four bytes a pixel, so initial data works for formats of that size
    // alone.
    D3D11_SUBRESOURCE_DATA init{data, w * 4, 0};
    ID3D11Texture2D* tex = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&d, data ? &init : nullptr, &tex), S_OK);
    made.push_back(tex);
    return tex;
  }
  // Takes over the reference that a Create call handed out, without adding one. Pass an object
  // once and do not release it elsewhere, or TearDown would release it twice.
  template <class T>
  T* keep(T* object) {
    made.push_back(object);
    return object;
  }
  t::Image read(ID3D11Texture2D* tex, const std::string& name) {
    auto img = t::read_texture(tex);
    EXPECT_TRUE(img.has_value());
    if (!img) return {};
    // Beside the test program, for a person to look at.
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "pixels";
    // The folder is found through the link to the running program in /proc, which ties this to
    // Linux but makes it independent of the working directory. The picture is output only; the
    // tests compare the returned pixels.
    fs::create_directories(dir);
    t::write_png((dir / (name + ".png")).string(), *img);
    return *img;
  }

  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  ID3D11Buffer* cb = nullptr;
  // Holds one owned reference per entry, released in TearDown in the order of creation.
  std::vector<IUnknown*> made;
};

TEST_F(D3dPixels, TranslatedOverlayShaderDraws) {
  // The overlay shader through the engine's translator, drawn as the renderer
  // draws quads: four corners per instance, the quad's records per instance.
  using ostrel_gpu::BindingKind;
  ostrel_gpu::PipelineLayout layout{{{BindingKind::Uniform, BindingKind::Texture, BindingKind::Sampler}}};
  auto hlsl = ostrel_shader::shader::translate(shaders::kOverlaySource, layout);
  ASSERT_TRUE(hlsl) << hlsl.error();
  // The vertex bytes are needed twice: for the shader, and again for the input layout, which
  // Direct3D checks against the shader's input signature.
  auto vcode = bytecode(hlsl->c_str(), "vs_main", "vs_5_0");
  auto pcode = bytecode(hlsl->c_str(), "fs_main", "ps_5_0");
  ID3D11VertexShader* overlay_vs = nullptr;
  ID3D11PixelShader* overlay_ps = nullptr;
  ASSERT_EQ(device->CreateVertexShader(vcode.data(), vcode.size(), nullptr, &overlay_vs), S_OK);
  ASSERT_EQ(device->CreatePixelShader(pcode.data(), pcode.size(), nullptr, &overlay_ps), S_OK);
  keep(overlay_vs);
  keep(overlay_ps);
  std::vector<D3D11_INPUT_ELEMENT_DESC> elements;
  // Five vec4 inputs at offsets 0 to 64 make up the 80-byte record. They advance once per
  // instance, so all four corners of a quad read the same record.
  for (UINT i = 0; i < 5; ++i)
    elements.push_back(
        {"TEXCOORD", i, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, i * 16, D3D11_INPUT_PER_INSTANCE_DATA, 1});
  ID3D11InputLayout* il = nullptr;
  ASSERT_EQ(device->CreateInputLayout(elements.data(), 5, vcode.data(), vcode.size(), &il), S_OK);
  keep(il);
  // One record of 20 floats. The first four place the quad at (4,4) with a size of 8x8, and the
  // third four are its colour: full red, half green, no blue, opaque.
  const float quad[20] = {4, 4, 8, 8, 0, 0, 1, 1, 1, 0.5f, 0, 1, 0, 0, 16, 16, 0, 0, 0, 0};
  D3D11_BUFFER_DESC bd{sizeof quad, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
  D3D11_SUBRESOURCE_DATA init{quad, 0, 0};
  ID3D11Buffer* instances = nullptr;
  ASSERT_EQ(device->CreateBuffer(&bd, &init, &instances), S_OK);
  keep(instances);
  // Two triangles over four corners that share the edge from 1 to 2. No buffer supplies corner
  // positions; the index itself reaches the shader as the vertex number.
  const std::uint32_t corners[6] = {0, 1, 2, 2, 1, 3};
  bd = {sizeof corners, D3D11_USAGE_DEFAULT, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
  // The description and the initial data are reused, so the pointer must move to the indices
  // before the next buffer is created.
  init.pSysMem = corners;
  ID3D11Buffer* indices = nullptr;
  ASSERT_EQ(device->CreateBuffer(&bd, &init, &indices), S_OK);
  keep(indices);
  // The size of the target in pixels, padded to 32 bytes: an update without a box reads as many
  // bytes as the whole buffer has.
  const float screen[8] = {16, 16, 0, 0};
  context->UpdateSubresource(cb, 0, nullptr, screen, 0, 0);
  // A single white texel, so that sampling leaves the quad's own colour unchanged for the pixel
  // check.
  const std::uint8_t white[4] = {255, 255, 255, 255};
  ID3D11Texture2D* tex = texture(1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, white);
  ID3D11ShaderResourceView* sv = nullptr;
  ASSERT_EQ(device->CreateShaderResourceView(tex, nullptr, &sv), S_OK);
  keep(sv);
  D3D11_SAMPLER_DESC sd{D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                        D3D11_TEXTURE_ADDRESS_CLAMP,
                        D3D11_TEXTURE_ADDRESS_CLAMP,
                        D3D11_TEXTURE_ADDRESS_CLAMP,
                        0,
                        1,
                        D3D11_COMPARISON_NEVER,
                        {0, 0, 0, 0},
                        0,
                        D3D11_FLOAT32_MAX};
  ID3D11SamplerState* smp = nullptr;
  ASSERT_EQ(device->CreateSamplerState(&sd, &smp), S_OK);
  keep(smp);
  ID3D11Texture2D* target = texture(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  ID3D11RenderTargetView* view = nullptr;
  ASSERT_EQ(device->CreateRenderTargetView(target, nullptr, &view), S_OK);
  keep(view);
  context->OMSetRenderTargets(1, &view, nullptr);
  // Red and green start at 0, which is what the check expects outside the quad.
  const float black[4] = {0, 0, 0, 1};
  context->ClearRenderTargetView(view, black);
  D3D11_VIEWPORT vp{0, 0, 16, 16, 0, 1};
  context->RSSetViewports(1, &vp);
  D3D11_DEPTH_STENCIL_DESC dd{};
  // No depth view is bound, so the depth test is off. The comparison and stencil values are still
  // filled in, because zero is not a valid value of those enumerations.
  dd.DepthEnable = FALSE;
  dd.DepthFunc = D3D11_COMPARISON_ALWAYS;
  dd.FrontFace = dd.BackFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                D3D11_COMPARISON_ALWAYS};
  ID3D11DepthStencilState* depth = nullptr;
  ASSERT_EQ(device->CreateDepthStencilState(&dd, &depth), S_OK);
  keep(depth);
  context->OMSetDepthStencilState(depth, 0);
  // Culling is off, so the quad shows whichever way its triangles wind; the scissor test is off
  // too, so the rasterizer state cuts nothing away.
  D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_NONE, TRUE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
  ID3D11RasterizerState* raster = nullptr;
  ASSERT_EQ(device->CreateRasterizerState(&rd, &raster), S_OK);
  keep(raster);
  context->RSSetState(raster);
  context->IASetInputLayout(il);
  // Must equal the five vec4 inputs declared above: 5 x 16 = 80.
  UINT stride = 80, offset = 0;
  context->IASetVertexBuffers(0, 1, &instances, &stride, &offset);
  context->IASetIndexBuffer(indices, DXGI_FORMAT_R32_UINT, 0);
  context->VSSetShader(overlay_vs, nullptr, 0);
  context->PSSetShader(overlay_ps, nullptr, 0);
  context->PSSetShaderResources(0, 1, &sv);
  context->PSSetSamplers(0, 1, &smp);
  context->DrawIndexedInstanced(6, 1, 0, 0, 0);
  t::Image img = read(target, "overlay_fixture");
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      // The quad starts at 4 and is 8 wide, so it covers pixels 4 to 11; 12 is already outside.
      // Checking every pixel of the target catches a shift or a flipped axis that lets the edges
      // move.
      bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
      EXPECT_EQ(img.at(x, y, 0), inside ? 255 : 0) << x << "," << y;
      // Half green is 127.5 of 255, which may be stored as 127 or 128, hence the tolerance of 1;
      // red is exact.
      EXPECT_NEAR(img.at(x, y, 1), inside ? 128 : 0, 1) << x << "," << y;
    }
}

}  // namespace
}  // namespace ostrel_render::testing
