// What the device asks of the immediate context: a recording context in front
// of the stand-in's shows which registers set_bind_group binds, what
// begin_pass unbinds and which strides the vertex buffers get.

#include <gtest/gtest.h>

#include <random>

#include "gpu_support.hpp"
#include "ostrel_shader/shader.hpp"

namespace ostrel_gpu::testing {
namespace {

using d3d11::GpuDevice;

struct Call {
  std::string method;
  UINT slot;
  UINT count;
  const void* first;  // the first object bound
  UINT stride;        // IASetVertexBuffers only
};

// Forwards every call to the real context and records the binding ones.
class Recorder final : public ID3D11DeviceContext {
 public:
  explicit Recorder(ID3D11DeviceContext* real) : inner(real) {}
  ID3D11DeviceContext* inner;
  std::vector<Call> calls;
  struct Update {
    bool box;
    UINT left, right;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Update> updates;  // buffer writes only

  HRESULT QueryInterface(REFIID riid, void** out) override { return inner->QueryInterface(riid, out); }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }  // owned by the test
  void GetDevice(ID3D11Device** device) override { inner->GetDevice(device); }
  void VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                            ID3D11Buffer* const* ppConstantBuffers) override {
    calls.push_back(
        {"VSSetConstantBuffers", StartSlot, NumBuffers, static_cast<const void*>(ppConstantBuffers[0]), 0});
    inner->VSSetConstantBuffers(StartSlot, NumBuffers, ppConstantBuffers);
  }
  void PSSetShaderResources(UINT StartSlot, UINT NumViews,
                            ID3D11ShaderResourceView* const* ppShaderResourceViews) override {
    calls.push_back(
        {"PSSetShaderResources", StartSlot, NumViews, static_cast<const void*>(ppShaderResourceViews[0]), 0});
    inner->PSSetShaderResources(StartSlot, NumViews, ppShaderResourceViews);
  }
  void PSSetShader(ID3D11PixelShader* pPixelShader, ID3D11ClassInstance* const* ppClassInstances,
                   UINT NumClassInstances) override {
    inner->PSSetShader(pPixelShader, ppClassInstances, NumClassInstances);
  }
  void PSSetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState* const* ppSamplers) override {
    calls.push_back({"PSSetSamplers", StartSlot, NumSamplers, static_cast<const void*>(ppSamplers[0]), 0});
    inner->PSSetSamplers(StartSlot, NumSamplers, ppSamplers);
  }
  void VSSetShader(ID3D11VertexShader* pVertexShader, ID3D11ClassInstance* const* ppClassInstances,
                   UINT NumClassInstances) override {
    inner->VSSetShader(pVertexShader, ppClassInstances, NumClassInstances);
  }
  void PSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                            ID3D11Buffer* const* ppConstantBuffers) override {
    calls.push_back(
        {"PSSetConstantBuffers", StartSlot, NumBuffers, static_cast<const void*>(ppConstantBuffers[0]), 0});
    inner->PSSetConstantBuffers(StartSlot, NumBuffers, ppConstantBuffers);
  }
  void IASetInputLayout(ID3D11InputLayout* pInputLayout) override { inner->IASetInputLayout(pInputLayout); }
  void IASetVertexBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer* const* ppVertexBuffers,
                          const UINT* pStrides, const UINT* pOffsets) override {
    calls.push_back({"IASetVertexBuffers", StartSlot, NumBuffers,
                     static_cast<const void*>(ppVertexBuffers[0]), pStrides[0]});
    inner->IASetVertexBuffers(StartSlot, NumBuffers, ppVertexBuffers, pStrides, pOffsets);
  }
  void IASetIndexBuffer(ID3D11Buffer* pIndexBuffer, DXGI_FORMAT Format, UINT Offset) override {
    inner->IASetIndexBuffer(pIndexBuffer, Format, Offset);
  }
  void DrawIndexedInstanced(UINT IndexCountPerInstance, UINT InstanceCount, UINT StartIndexLocation,
                            INT BaseVertexLocation, UINT StartInstanceLocation) override {
    inner->DrawIndexedInstanced(IndexCountPerInstance, InstanceCount, StartIndexLocation, BaseVertexLocation,
                                StartInstanceLocation);
  }
  void DrawInstanced(UINT VertexCountPerInstance, UINT InstanceCount, UINT StartVertexLocation,
                     UINT StartInstanceLocation) override {
    inner->DrawInstanced(VertexCountPerInstance, InstanceCount, StartVertexLocation, StartInstanceLocation);
  }
  void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY Topology) override {
    inner->IASetPrimitiveTopology(Topology);
  }
  void VSSetShaderResources(UINT StartSlot, UINT NumViews,
                            ID3D11ShaderResourceView* const* ppShaderResourceViews) override {
    calls.push_back(
        {"VSSetShaderResources", StartSlot, NumViews, static_cast<const void*>(ppShaderResourceViews[0]), 0});
    inner->VSSetShaderResources(StartSlot, NumViews, ppShaderResourceViews);
  }
  void VSSetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState* const* ppSamplers) override {
    calls.push_back({"VSSetSamplers", StartSlot, NumSamplers, static_cast<const void*>(ppSamplers[0]), 0});
    inner->VSSetSamplers(StartSlot, NumSamplers, ppSamplers);
  }
  void Begin(ID3D11Asynchronous* pAsync) override { inner->Begin(pAsync); }
  void End(ID3D11Asynchronous* pAsync) override { inner->End(pAsync); }
  HRESULT GetData(ID3D11Asynchronous* pAsync, void* pData, UINT DataSize, UINT GetDataFlags) override {
    return inner->GetData(pAsync, pData, DataSize, GetDataFlags);
  }
  void OMSetRenderTargets(UINT NumViews, ID3D11RenderTargetView* const* ppRenderTargetViews,
                          ID3D11DepthStencilView* pDepthStencilView) override {
    inner->OMSetRenderTargets(NumViews, ppRenderTargetViews, pDepthStencilView);
  }
  void OMSetBlendState(ID3D11BlendState* pBlendState, const FLOAT BlendFactor[4], UINT SampleMask) override {
    inner->OMSetBlendState(pBlendState, BlendFactor, SampleMask);
  }
  void OMSetDepthStencilState(ID3D11DepthStencilState* pDepthStencilState, UINT StencilRef) override {
    inner->OMSetDepthStencilState(pDepthStencilState, StencilRef);
  }
  void RSSetState(ID3D11RasterizerState* pRasterizerState) override { inner->RSSetState(pRasterizerState); }
  void RSSetViewports(UINT NumViewports, const D3D11_VIEWPORT* pViewports) override {
    inner->RSSetViewports(NumViewports, pViewports);
  }
  void UpdateSubresource(ID3D11Resource* pDstResource, UINT DstSubresource, const D3D11_BOX* pDstBox,
                         const void* pSrcData, UINT SrcRowPitch, UINT SrcDepthPitch) override {
    D3D11_RESOURCE_DIMENSION type{};
    pDstResource->GetType(&type);
    if (type == D3D11_RESOURCE_DIMENSION_BUFFER) {
      D3D11_BUFFER_DESC desc{};
      static_cast<ID3D11Buffer*>(pDstResource)->GetDesc(&desc);
      const UINT left = pDstBox != nullptr ? pDstBox->left : 0;
      const UINT right = pDstBox != nullptr ? pDstBox->right : desc.ByteWidth;
      const auto* bytes = static_cast<const std::uint8_t*>(pSrcData);
      updates.push_back(
          {pDstBox != nullptr, left, right, std::vector<std::uint8_t>(bytes, bytes + (right - left))});
    }
    inner->UpdateSubresource(pDstResource, DstSubresource, pDstBox, pSrcData, SrcRowPitch, SrcDepthPitch);
  }
  void ClearRenderTargetView(ID3D11RenderTargetView* pRenderTargetView, const FLOAT ColorRGBA[4]) override {
    inner->ClearRenderTargetView(pRenderTargetView, ColorRGBA);
  }
  void ClearDepthStencilView(ID3D11DepthStencilView* pDepthStencilView, UINT ClearFlags, FLOAT Depth,
                             UINT8 Stencil) override {
    inner->ClearDepthStencilView(pDepthStencilView, ClearFlags, Depth, Stencil);
  }
  void GenerateMips(ID3D11ShaderResourceView* pShaderResourceView) override {
    inner->GenerateMips(pShaderResourceView);
  }
  void ResolveSubresource(ID3D11Resource* pDstResource, UINT DstSubresource, ID3D11Resource* pSrcResource,
                          UINT SrcSubresource, DXGI_FORMAT Format) override {
    inner->ResolveSubresource(pDstResource, DstSubresource, pSrcResource, SrcSubresource, Format);
  }
  void ClearState() override { inner->ClearState(); }
  void Flush() override { inner->Flush(); }
};

// Puts a recorder in front of the device's context for one scope.
class Recording {
 public:
  explicit Recording(GpuDevice& d) : device_(d), recorder_(d.native().context.get()) {
    real_ = std::exchange(*reinterpret_cast<ID3D11DeviceContext**>(&d.native().context), &recorder_);
  }
  ~Recording() { *reinterpret_cast<ID3D11DeviceContext**>(&device_.native().context) = real_; }
  std::vector<Call>& calls() { return recorder_.calls; }
  std::vector<Recorder::Update>& updates() { return recorder_.updates; }

 private:
  GpuDevice& device_;
  Recorder recorder_;
  ID3D11DeviceContext* real_ = nullptr;
};

std::string declarations(const PipelineLayout& layout) {
  std::string out = "struct U { v: vec4<f32>, };\n";
  for (std::size_t g = 0; g < layout.groups.size(); ++g) {
    for (std::size_t b = 0; b < layout.groups[g].size(); ++b) {
      const std::string name = "g" + std::to_string(g) + "_" + std::to_string(b);
      out += "@group(" + std::to_string(g) + ") @binding(" + std::to_string(b) + ") var";
      switch (layout.groups[g][b]) {
        case BindingKind::Uniform:
          out += "<uniform> " + name + ": U;\n";
          break;
        case BindingKind::Texture:
          out += " " + name + ": texture_2d<f32>;\n";
          break;
        case BindingKind::DepthTexture:
          out += " " + name + ": texture_depth_2d;\n";
          break;
        case BindingKind::Sampler:
          out += " " + name + ": sampler;\n";
          break;
        case BindingKind::ComparisonSampler:
          out += " " + name + ": sampler_comparison;\n";
          break;
      }
    }
  }
  out += "@vertex\nfn vs_main() -> @builtin(position) vec4<f32> { return vec4<f32>(0.0); }\n";
  return out;
}

// The register the translator gave a binding: "... g0_1 : register(t3) ...".
std::pair<char, UINT> translated_register(const std::string& hlsl, const std::string& name) {
  const std::string marker = name + " : register(";
  const std::size_t at = hlsl.find(marker);
  if (at == std::string::npos) return {'?', 0};
  return {hlsl[at + marker.size()], static_cast<UINT>(std::stoul(hlsl.substr(at + marker.size() + 1)))};
}

TEST_F(Gpu, SetBindGroupBindsWhereTheTranslatorPutTheRegisters) {
  GpuDevice d = open();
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
    desc.source = declarations(layout);
    desc.layout = layout;
    auto pipeline = d.create_pipeline(desc);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error();
    auto hlsl = ostrel_shader::shader::translate(desc.source, layout);
    ASSERT_TRUE(hlsl.has_value());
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
      Recording rec(d);
      d.set_bind_group(g, group);
      // Two calls per entry, vertex and pixel stage, at the same register.
      ASSERT_EQ(rec.calls().size(), 2 * entries.size());
      for (std::size_t b = 0; b < entries.size(); ++b) {
        const auto [letter, reg] =
            translated_register(*hlsl, "g" + std::to_string(g) + "_" + std::to_string(b));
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

TEST_F(Gpu, BindingFailedOrFreedResourcesBindsNothing) {
  GpuDevice d = open();
  PipelineDesc desc;
  desc.label = "nothing";
  desc.layout.groups = {{BindingKind::Uniform, BindingKind::Texture, BindingKind::Sampler}};
  desc.source = declarations(desc.layout);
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
  ASSERT_EQ(rec.calls().size(), 6u);
  for (const Call& c : rec.calls()) EXPECT_EQ(c.first, nullptr) << c.method;
  rec.calls().clear();
  d.set_bind_group(0, 999);  // no such group
  EXPECT_TRUE(rec.calls().empty());
}

TEST_F(Gpu, BeginPassUnbindsTheTextureRegistersOfBothStages) {
  GpuDevice d = open();
  ASSERT_TRUE(d.begin_frame());
  Recording rec(d);
  PassDesc pass;
  pass.color = ColorTarget::surface();
  d.begin_pass(pass);
  d.end_pass();
  int stages = 0;
  for (const Call& c : rec.calls()) {
    if (c.method.ends_with("SetShaderResources")) {
      ++stages;
      EXPECT_EQ(c.slot, 0u);
      EXPECT_GE(c.count, 9u) << "t0 to t8 at least: the lit layout reaches t8";
      EXPECT_EQ(c.first, nullptr);
    }
  }
  EXPECT_EQ(stages, 2);
  d.end_frame();
}

TEST_F(Gpu, VertexBufferStridesComeFromTheCurrentPipeline) {
  GpuDevice d = open();
  PipelineDesc desc;
  desc.label = "strides";
  desc.source =
      "@vertex\nfn vs_main(@location(0) p: vec4<f32>) -> @builtin(position) vec4<f32> { return p; }\n";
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
  d.write_buffer(u, 0, whole);
  ASSERT_EQ(rec.updates().size(), 5u);
  EXPECT_EQ(rec.updates()[4].bytes, whole);
}

}  // namespace
}  // namespace ostrel_gpu::testing
