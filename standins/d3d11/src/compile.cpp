// D3DCompile.

#include <string>

#include "front.hpp"

using namespace d3d11_standin;

HRESULT WINAPI D3DCompile(LPCVOID pSrcData, SIZE_T SrcDataSize, LPCSTR pSourceName,
                          const D3D_SHADER_MACRO* pDefines, ID3DInclude* pInclude, LPCSTR pEntrypoint,
                          LPCSTR pTarget, UINT Flags1, UINT Flags2, ID3DBlob** ppCode,
                          ID3DBlob** ppErrorMsgs) {
  (void)pSrcData, (void)SrcDataSize, (void)pSourceName, (void)pDefines, (void)pInclude, (void)pEntrypoint,
      (void)pTarget, (void)Flags1, (void)Flags2;
  if (ppCode) *ppCode = nullptr;
  if (ppErrorMsgs) *ppErrorMsgs = nullptr;
  std::string text = "error: the stand-in's HLSL compiler is not built yet\n";
  if (ppErrorMsgs) *ppErrorMsgs = make_blob(std::vector<std::uint8_t>(text.begin(), text.end()));
  return E_FAIL;
}
