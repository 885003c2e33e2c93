/*
 * Lets a test watch a GpuDevice's Direct3D calls, or make chosen ones fail, by swapping an
 * interface pointer inside its native state for a wrapper. Recorder wraps the context and logs
 * bindings, resolves and buffer writes before passing them on. RecordingDevice wraps the device,
 * can return an injected error in place of a create call and keeps the last input layout's
 * elements. Recording and DeviceRecording install these wrappers on construction and put the real
 * pointer back on destruction, so the GpuDevice must outlive them.
 */
#pragma once
// A recording context in front of the stand-in's: every call is forwarded,
// the binding calls and buffer writes are kept for the test to read.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "d3d11_native.hpp"

namespace ostrel_gpu::testing {

// One logged call. For ResolveSubresource the fields are reused: slot holds the destination
// subresource, count the format value and first the destination resource.
struct Call {
  std::string method;
  UINT slot;
  UINT count;
  // Kept only to compare identity. No reference is taken, so it must not be dereferenced once the
  // object may be gone. It is null when the first entry was unbound.
  const void* first;  // the first object bound
  // Only the first buffer's stride is kept; the other methods store 0.
  UINT stride;        // IASetVertexBuffers only
};

// Forwards every call to the real context and records the binding ones.
class Recorder final : public ID3D11DeviceContext {
 public:
  // Stores the pointer without taking a reference, so the real context must outlive the recorder.
  explicit Recorder(ID3D11DeviceContext* real) : inner(real) {}
  ID3D11DeviceContext* inner;
  // One list for all logged methods, in the order they were issued. Nothing here empties it, so a
  // test interested in a later stretch has to clear it first.
  std::vector<Call> calls;
  struct Update {
    const void* resource;
    // Tells a partial write from a whole-buffer one, which the range alone cannot do when a box
    // happens to cover the full buffer.
    bool box;
    // Byte offsets in the destination buffer, with right exclusive.
    UINT left, right;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Update> updates;  // buffer writes only

  // An interface obtained this way comes from the inner context, so calls made through it are not
  // logged.
  HRESULT QueryInterface(REFIID riid, void** out) override { return inner->QueryInterface(riid, out); }
  // Fixed counts: the recorder is a plain member of Recording, so reference counting must not
  // destroy it or touch the real context's count.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }  // owned by the test
  void GetDevice(ID3D11Device** device) override { inner->GetDevice(device); }
  void VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                            ID3D11Buffer* const* ppConstantBuffers) override {
    // Logged before forwarding. Only the first array entry is kept, so binding two buffers from
    // slot 1 gives slot 1, count 2 and the first buffer. The array must hold at least one entry,
    // as element 0 is read without looking at the count.
    calls.push_back(
        {"VSSetConstantBuffers", StartSlot, NumBuffers, static_cast<const void*>(ppConstantBuffers[0]), 0});
    inner->VSSetConstantBuffers(StartSlot, NumBuffers, ppConstantBuffers);
  }
  void PSSetShaderResources(UINT StartSlot, UINT NumViews,
                            ID3D11ShaderResourceView* const* ppShaderResourceViews) override {
    // Clearing a slot with a null view is logged as well, with first null, so a test can see that
    // a texture was unbound.
    calls.push_back(
        {"PSSetShaderResources", StartSlot, NumViews, static_cast<const void*>(ppShaderResourceViews[0]), 0});
    inner->PSSetShaderResources(StartSlot, NumViews, ppShaderResourceViews);
  }
  void PSSetShader(ID3D11PixelShader* pPixelShader, ID3D11ClassInstance* const* ppClassInstances,
                   UINT NumClassInstances) override {
    // Shader changes are forwarded without a log entry.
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
    // The stage is told apart only by the method name, so a uniform bound to both stages gives two
    // entries.
    calls.push_back(
        {"PSSetConstantBuffers", StartSlot, NumBuffers, static_cast<const void*>(ppConstantBuffers[0]), 0});
    inner->PSSetConstantBuffers(StartSlot, NumBuffers, ppConstantBuffers);
  }
  void IASetInputLayout(ID3D11InputLayout* pInputLayout) override { inner->IASetInputLayout(pInputLayout); }
  void IASetVertexBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer* const* ppVertexBuffers,
                          const UINT* pStrides, const UINT* pOffsets) override {
    // The stride is read from the first array element; the offsets are forwarded but not logged.
    calls.push_back({"IASetVertexBuffers", StartSlot, NumBuffers,
                     static_cast<const void*>(ppVertexBuffers[0]), pStrides[0]});
    inner->IASetVertexBuffers(StartSlot, NumBuffers, ppVertexBuffers, pStrides, pOffsets);
  }
  void IASetIndexBuffer(ID3D11Buffer* pIndexBuffer, DXGI_FORMAT Format, UINT Offset) override {
    inner->IASetIndexBuffer(pIndexBuffer, Format, Offset);
  }
  void DrawIndexedInstanced(UINT IndexCountPerInstance, UINT InstanceCount, UINT StartIndexLocation,
                            INT BaseVertexLocation, UINT StartInstanceLocation) override {
    // Draws leave no entry, so the list shows the order of bindings but not which draw each one
    // served.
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
    // Only buffers are logged. A texture write is measured in rows and pitches, so the byte range
    // worked out below would not describe its data. The check also makes the cast to ID3D11Buffer
    // valid.
    if (type == D3D11_RESOURCE_DIMENSION_BUFFER) {
      D3D11_BUFFER_DESC desc{};
      static_cast<ID3D11Buffer*>(pDstResource)->GetDesc(&desc);
      // Without a box the write covers the whole buffer, so the range is 0 to ByteWidth.
      const UINT left = pDstBox != nullptr ? pDstBox->left : 0;
      const UINT right = pDstBox != nullptr ? pDstBox->right : desc.ByteWidth;
      const auto* bytes = static_cast<const std::uint8_t*>(pSrcData);
      // The data is copied because the caller may reuse its memory after the call. The source
      // pointer already refers to the first byte written, so it is not advanced by left: a box
      // from 16 to 32 copies 16 bytes from the start of the source.
      updates.push_back({pDstResource, pDstBox != nullptr, left, right,
                         std::vector<std::uint8_t>(bytes, bytes + (right - left))});
    }
    // Forwarded for textures and buffers alike, with the caller's original arguments.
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
    // The source resource is not kept, so a test can check where a resolve went and in which
    // format, but not where it came from.
    calls.push_back({"ResolveSubresource", DstSubresource, static_cast<UINT>(Format), pDstResource, 0});
    inner->ResolveSubresource(pDstResource, DstSubresource, pSrcResource, SrcSubresource, Format);
  }
  // Not logged, so bindings seen earlier in the list may no longer be in force after it.
  void ClearState() override { inner->ClearState(); }
  void Flush() override { inner->Flush(); }
};

// Puts a recorder in front of the device's context for one scope.
class Recording {
 public:
  // The real pointer must be read before the swap below. Read afterwards, it would be the recorder
  // itself, and each forwarded call would recurse without end.
  explicit Recording(d3d11::GpuDevice& d) : device_(d), recorder_(d.native().context.get()) {
    // Overwrites the pointer inside the smart pointer without changing any reference count. This
    // relies on the smart pointer storing its raw pointer as its first member.
    real_ = std::exchange(*reinterpret_cast<ID3D11DeviceContext**>(&d.native().context), &recorder_);
  }
  // Puts the real pointer back so that the device later releases the object it owns. Nested
  // recordings have to end in reverse order, which scopes guarantee.
  ~Recording() { *reinterpret_cast<ID3D11DeviceContext**>(&device_.native().context) = real_; }
  // A live reference: later calls show up in it, and it is valid only while this Recording exists.
  std::vector<Call>& calls() { return recorder_.calls; }
  std::vector<Recorder::Update>& updates() { return recorder_.updates; }

 private:
  d3d11::GpuDevice& device_;
  Recorder recorder_;
  ID3D11DeviceContext* real_ = nullptr;
};

// Forwards every call to the real device; records the input elements of
// each CreateInputLayout and fails the n-th call of a chosen method.
class RecordingDevice final : public ID3D11Device {
 public:
  // Takes no reference of its own; see owns_reference for the case where it stands in for one.
  explicit RecordingDevice(ID3D11Device* real) : inner(real) {}
  ID3D11Device* inner;
  // Replaced, not extended, by each layout. The semantic names are copied as pointers, so their
  // text must still exist when a test reads them.
  std::vector<D3D11_INPUT_ELEMENT_DESC> input_elements;  // of the last input layout
  // Must equal the method name exactly, such as "CreateBuffer". While it matches none, nothing
  // fails.
  std::string fail_method;
  int fail_countdown = 0;  // fails when it reaches 0 from 1
  HRESULT fail_result = E_OUTOFMEMORY;

  // Counts only calls of the chosen method. With fail_countdown 2, the first call lowers it to 1
  // and passes, the second lowers it to 0 and fails, and later ones pass because 0 means disarmed.
  // A test has to set it again for another failure.
  HRESULT injected(const char* method) {
    if (fail_method != method || fail_countdown <= 0) return S_OK;
    return --fail_countdown == 0 ? fail_result : S_OK;
  }

  // When the recorder holds the device's own reference (handed over for
  // good), the device's final Release reaches the real device.
  bool owns_reference = false;

  HRESULT QueryInterface(REFIID riid, void** out) override { return inner->QueryInterface(riid, out); }
  // With owns_reference set, counting goes to the real device, so the reference held through this
  // wrapper is a real one. Otherwise fixed values keep the real count untouched.
  ULONG AddRef() override { return owns_reference ? inner->AddRef() : 2; }
  ULONG Release() override { return owns_reference ? inner->Release() : 1; }
  HRESULT CreateBuffer(const D3D11_BUFFER_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData,
                       ID3D11Buffer** ppBuffer) override {
    // An injected error returns before the real device is asked, so nothing is created and the
    // output pointer is not written. Negative HRESULTs are failures, so fail_result has to be
    // negative to have an effect. The other create methods follow the same pattern.
    if (HRESULT hr = injected("CreateBuffer"); hr < 0) return hr;
    return inner->CreateBuffer(pDesc, pInitialData, ppBuffer);
  }
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData,
                          ID3D11Texture2D** ppTexture2D) override {
    if (HRESULT hr = injected("CreateTexture2D"); hr < 0) return hr;
    return inner->CreateTexture2D(pDesc, pInitialData, ppTexture2D);
  }
  HRESULT CreateShaderResourceView(ID3D11Resource* pResource, const D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc,
                                   ID3D11ShaderResourceView** ppSRView) override {
    if (HRESULT hr = injected("CreateShaderResourceView"); hr < 0) return hr;
    return inner->CreateShaderResourceView(pResource, pDesc, ppSRView);
  }
  HRESULT CreateRenderTargetView(ID3D11Resource* pResource, const D3D11_RENDER_TARGET_VIEW_DESC* pDesc,
                                 ID3D11RenderTargetView** ppRTView) override {
    if (HRESULT hr = injected("CreateRenderTargetView"); hr < 0) return hr;
    return inner->CreateRenderTargetView(pResource, pDesc, ppRTView);
  }
  HRESULT CreateDepthStencilView(ID3D11Resource* pResource, const D3D11_DEPTH_STENCIL_VIEW_DESC* pDesc,
                                 ID3D11DepthStencilView** ppDepthStencilView) override {
    if (HRESULT hr = injected("CreateDepthStencilView"); hr < 0) return hr;
    return inner->CreateDepthStencilView(pResource, pDesc, ppDepthStencilView);
  }
  HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* pInputElementDescs, UINT NumElements,
                            const void* pShaderBytecodeWithInputSignature, SIZE_T BytecodeLength,
                            ID3D11InputLayout** ppInputLayout) override {
    // The injection check comes first, so a failed call leaves the elements of the previous layout
    // in place.
    if (HRESULT hr = injected("CreateInputLayout"); hr < 0) return hr;
    // Copied before forwarding, so the elements are available even when the real device rejects
    // the layout.
    input_elements.assign(pInputElementDescs, pInputElementDescs + NumElements);
    return inner->CreateInputLayout(pInputElementDescs, NumElements, pShaderBytecodeWithInputSignature,
                                    BytecodeLength, ppInputLayout);
  }
  HRESULT CreateVertexShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                             ID3D11ClassLinkage* pClassLinkage,
                             ID3D11VertexShader** ppVertexShader) override {
    if (HRESULT hr = injected("CreateVertexShader"); hr < 0) return hr;
    return inner->CreateVertexShader(pShaderBytecode, BytecodeLength, pClassLinkage, ppVertexShader);
  }
  HRESULT CreatePixelShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                            ID3D11ClassLinkage* pClassLinkage, ID3D11PixelShader** ppPixelShader) override {
    // Vertex and pixel shaders have separate names, so a test can let the first stage succeed and
    // fail the second.
    if (HRESULT hr = injected("CreatePixelShader"); hr < 0) return hr;
    return inner->CreatePixelShader(pShaderBytecode, BytecodeLength, pClassLinkage, ppPixelShader);
  }
  HRESULT CreateBlendState(const D3D11_BLEND_DESC* pBlendStateDesc,
                           ID3D11BlendState** ppBlendState) override {
    if (HRESULT hr = injected("CreateBlendState"); hr < 0) return hr;
    return inner->CreateBlendState(pBlendStateDesc, ppBlendState);
  }
  HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* pDepthStencilDesc,
                                  ID3D11DepthStencilState** ppDepthStencilState) override {
    if (HRESULT hr = injected("CreateDepthStencilState"); hr < 0) return hr;
    return inner->CreateDepthStencilState(pDepthStencilDesc, ppDepthStencilState);
  }
  HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* pRasterizerDesc,
                                ID3D11RasterizerState** ppRasterizerState) override {
    if (HRESULT hr = injected("CreateRasterizerState"); hr < 0) return hr;
    return inner->CreateRasterizerState(pRasterizerDesc, ppRasterizerState);
  }
  HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* pSamplerDesc,
                             ID3D11SamplerState** ppSamplerState) override {
    if (HRESULT hr = injected("CreateSamplerState"); hr < 0) return hr;
    return inner->CreateSamplerState(pSamplerDesc, ppSamplerState);
  }
  HRESULT CreateQuery(const D3D11_QUERY_DESC* pQueryDesc, ID3D11Query** ppQuery) override {
    if (HRESULT hr = injected("CreateQuery"); hr < 0) return hr;
    return inner->CreateQuery(pQueryDesc, ppQuery);
  }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return inner->GetFeatureLevel(); }
  // Hands out the real device's context, not a Recorder. Logging context calls as well takes a
  // separate Recording.
  void GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) override {
    inner->GetImmediateContext(ppImmediateContext);
  }
};

// Puts a recording device in front of the device's own for one scope.
class DeviceRecording {
 public:
  // As in Recording, the wrapper takes the real pointer before the swap, so that it does not
  // forward to itself.
  explicit DeviceRecording(d3d11::GpuDevice& d) : device_(d), recorder_(d.native().device.get()) {
    // Create calls made through this pointer from here on reach the wrapper; objects made earlier
    // are unaffected. No reference count changes.
    real_ = std::exchange(*reinterpret_cast<ID3D11Device**>(&d.native().device), &recorder_);
  }
  // Needed before the wrapper member is destroyed, or the GpuDevice would be left pointing at a
  // dead object.
  ~DeviceRecording() { *reinterpret_cast<ID3D11Device**>(&device_.native().device) = real_; }
  // Gives access to the failure settings and the recorded input elements; changes apply from the
  // next create call.
  RecordingDevice& device() { return recorder_; }

 private:
  d3d11::GpuDevice& device_;
  RecordingDevice recorder_;
  ID3D11Device* real_ = nullptr;
};

}  // namespace ostrel_gpu::testing
