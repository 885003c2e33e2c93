/*
 * Overrides the context interface with bodies that read no argument and keep no state, so a call
 * costs little more than the virtual dispatch. With no state there is no required order of calls,
 * and one object can stand in at any point of a frame. The few methods that return something give
 * fixed answers, chosen so that a caller neither frees the object nor reads a result.
 */
#pragma once
// A Direct3D 11 immediate context that does nothing: put in place of the
// stand-in's, it leaves the engine's own work per call to be timed. Queries
// never become ready and nothing is validated. Benchmarks only.

#include "d3d11_native.hpp"

namespace ostrel_gpu::testing {

// The class must stay concrete: a pure method added to the interface needs an empty override here
// as well, or the benchmarks can no longer create it.
class IdleContext final : public ID3D11DeviceContext {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Fixed numbers in place of a count. Release never reports 0 and never deletes, so the owner
  // alone decides the lifetime and the object can be a plain member.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  void GetDevice(ID3D11Device**) override {}
  void VSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override {}
  void PSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override {}
  void PSSetShader(ID3D11PixelShader*, ID3D11ClassInstance* const*, UINT) override {}
  void PSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override {}
  void VSSetShader(ID3D11VertexShader*, ID3D11ClassInstance* const*, UINT) override {}
  void PSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override {}
  void IASetInputLayout(ID3D11InputLayout*) override {}
  void IASetVertexBuffers(UINT, UINT, ID3D11Buffer* const*, const UINT*, const UINT*) override {}
  void IASetIndexBuffer(ID3D11Buffer*, DXGI_FORMAT, UINT) override {}
  void DrawIndexedInstanced(UINT, UINT, UINT, INT, UINT) override {}
  void DrawInstanced(UINT, UINT, UINT, UINT) override {}
  void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY) override {}
  void VSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override {}
  void VSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override {}
  void Begin(ID3D11Asynchronous*) override {}
  void End(ID3D11Asynchronous*) override {}
  // S_FALSE is Direct3D's answer for data that is not available yet. S_OK would make the caller
  // use an output that was never written, while a caller that loops until the data arrives would
  // never finish.
  HRESULT GetData(ID3D11Asynchronous*, void*, UINT, UINT) override { return S_FALSE; }
  void OMSetRenderTargets(UINT, ID3D11RenderTargetView* const*, ID3D11DepthStencilView*) override {}
  void OMSetBlendState(ID3D11BlendState*, const FLOAT*, UINT) override {}
  void OMSetDepthStencilState(ID3D11DepthStencilState*, UINT) override {}
  void RSSetState(ID3D11RasterizerState*) override {}
  void RSSetViewports(UINT, const D3D11_VIEWPORT*) override {}
  void UpdateSubresource(ID3D11Resource*, UINT, const D3D11_BOX*, const void*, UINT, UINT) override {}
  void ClearRenderTargetView(ID3D11RenderTargetView*, const FLOAT*) override {}
  void ClearDepthStencilView(ID3D11DepthStencilView*, UINT, FLOAT, UINT8) override {}
  void GenerateMips(ID3D11ShaderResourceView*) override {}
  void ResolveSubresource(ID3D11Resource*, UINT, ID3D11Resource*, UINT, DXGI_FORMAT) override {}
  void ClearState() override {}
  void Flush() override {}
};

}  // namespace ostrel_gpu::testing
