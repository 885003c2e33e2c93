/*
 * Declares the types, constants, interface identifiers, abstract interfaces and entry points that
 * Direct3D 11 code compiles against; only a few inline helpers have bodies here. Control starts at
 * CreateDXGIFactory2, which leads to an adapter and then to D3D11CreateDevice, whose device
 * creates resources and state objects while its immediate context binds them and draws. D3DCompile
 * returns bytecode in a blob, which goes on to the shader and input layout creation calls.
 * Interfaces are asked for by GUID, taken from a trait that is specialised before the interface
 * itself is defined. Objects live by AddRef and Release, and the protected destructors keep
 * callers from deleting them through an interface pointer.
 */
#pragma once
// Direct3D 11, DXGI and D3DCompile for machines without Windows: the subset the
// GPU layer calls, with the Windows names, types, constant values and HRESULTs.
// Interfaces are abstract classes with the methods in use; the stand-in's
// objects implement them, validate every call like a debug layer and draw
// through the platform's own graphics stack (or nothing, with the null
// executor). Tests drive and inspect it through <d3d11_standin/test.hpp>.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "win32_standin/windows.hpp"

// Basic types beyond those of the user32 stand-in.
typedef std::int32_t HRESULT;
typedef int INT;
typedef float FLOAT;
typedef std::uint8_t UINT8;
typedef std::uint64_t UINT64;
typedef std::size_t SIZE_T;
typedef const char* LPCSTR;
typedef const void* LPCVOID;
// Fixed at 32 bits, because unsigned long is 64 bits wide on most Unix-like 64-bit platforms but
// 32 on Windows.
typedef std::uint32_t ULONG;

#define STDMETHODCALLTYPE

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

// The members take 4 + 2 + 2 + 8 = 16 bytes with no padding between them, and the comparison below
// relies on that.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
typedef GUID IID;
typedef const IID& REFIID;
typedef const GUID& REFGUID;

// Comparing raw bytes equals comparing the members only while GUID has no padding, since padding
// bytes could differ between equal values.
inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return a == b;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)

// Result codes.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// HRESULT is signed, so a code with its top bit set, such as 0x80004005, becomes negative and
// counts as failed. S_FALSE and DXGI_STATUS_OCCLUDED are positive and count as success, so code
// that cares about them must compare for them by name.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
// Differs from DXGI_ERROR_INVALID_CALL only in the top bit, 0x087A0001 against 0x887A0001, and
// that bit alone makes this one a success code.
#define DXGI_STATUS_OCCLUDED ((HRESULT)0x087A0001u)
#define DXGI_ERROR_INVALID_CALL ((HRESULT)0x887A0001u)
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002u)
#define DXGI_ERROR_MORE_DATA ((HRESULT)0x887A0003u)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004u)
// After this error the device and what was created from it are of no further use; Direct3D
// recovers only by building a new device and its resources.
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT)0x887A0005u)
#define DXGI_ERROR_DEVICE_HUNG ((HRESULT)0x887A0006u)
#define DXGI_ERROR_DEVICE_RESET ((HRESULT)0x887A0007u)
#define DXGI_ERROR_WAS_STILL_DRAWING ((HRESULT)0x887A000Au)
#define DXGI_ERROR_DRIVER_INTERNAL_ERROR ((HRESULT)0x887A0020u)
#define D3D11_ERROR_TOO_MANY_UNIQUE_STATE_OBJECTS ((HRESULT)0x887C0001u)
#define D3D11_ERROR_FILE_NOT_FOUND ((HRESULT)0x887C0002u)

// Interface identifiers: __uuidof and IID_PPV_ARGS as compilers without the
// Microsoft extension provide them, through a trait each interface defines.
namespace d3d11_standin {
// Left undefined on purpose of the lookup: asking for the identifier of a type without a
// specialisation fails to compile instead of giving a wrong GUID.
template <class T>
struct InterfaceId;
// Removes const and volatile first, so a const interface type finds the same specialisation as the
// plain one. The returned reference names a static member, so it stays valid after the call.
template <class T>
constexpr const GUID& uuid_of() {
  return InterfaceId<std::remove_cv_t<T>>::value;
}
// Accepts only a pointer to a pointer, so passing a plain interface pointer to IID_PPV_ARGS by
// mistake does not compile.
template <class T>
void** ppv_args(T** pp) {
  return reinterpret_cast<void**>(pp);
}
}  // namespace d3d11_standin

// The operand may be a type or an expression, and an expression is not evaluated. For an
// expression such as **(pp), __typeof__ gives the plain type, whereas decltype would give a
// reference, for which InterfaceId has no specialisation.
#define __uuidof(x) ::d3d11_standin::uuid_of<__typeof__(x)>()
// Expands to two arguments, the GUID and the void** that follow each other in calls such as
// GetBuffer(0, IID_PPV_ARGS(&texture)). Deriving both from one pointer keeps identifier and
// pointer type in step. pp is written twice but evaluated once, and the pointer it addresses may
// still be null because the first use is unevaluated.
#define IID_PPV_ARGS(pp) __uuidof(**(pp)), ::d3d11_standin::ppv_args(pp)

// Declares the interface ahead of its definition so that the trait can be specialised for it. It
// has to be used at global scope, or the declaration would name a different type in the enclosing
// namespace.
#define D3D11_STANDIN_INTERFACE_ID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  struct name;                                                                       \
  template <>                                                                        \
  struct d3d11_standin::InterfaceId<name> {                                          \
    static constexpr GUID value{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};       \
  };

// The last eight arguments fill Data4 in order. A mistyped identifier still compiles and shows up
// only as a failed lookup at run time, so copy values with care. A new interface needs an entry in
// this list before __uuidof or the one-argument QueryInterface will accept it.
D3D11_STANDIN_INTERFACE_ID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x46)
D3D11_STANDIN_INTERFACE_ID(IDXGIObject, 0xaec22fb8, 0x76f3, 0x4639, 0x9b, 0xe0, 0x28, 0xeb, 0x43, 0xa6, 0x7a,
                           0x2e)
D3D11_STANDIN_INTERFACE_ID(IDXGIDeviceSubObject, 0x3d3e0379, 0xf9de, 0x4d58, 0xbb, 0x6c, 0x18, 0xd6, 0x29,
                           0x92, 0xf1, 0xa6)
D3D11_STANDIN_INTERFACE_ID(IDXGIAdapter, 0x2411e7e1, 0x12ac, 0x4ccf, 0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d,
                           0xc0)
D3D11_STANDIN_INTERFACE_ID(IDXGIAdapter1, 0x29038f61, 0x3839, 0x4626, 0x91, 0xfd, 0x08, 0x68, 0x79, 0x01,
                           0x1a, 0x05)
D3D11_STANDIN_INTERFACE_ID(IDXGIOutput, 0xae02eedb, 0xc735, 0x4690, 0x8d, 0x52, 0x5a, 0x8d, 0xc2, 0x02, 0x13,
                           0xaa)
D3D11_STANDIN_INTERFACE_ID(IDXGIFactory, 0x7b7166ec, 0x21c7, 0x44ae, 0xb2, 0x1a, 0xc9, 0xae, 0x32, 0x1a, 0xe3,
                           0x69)
D3D11_STANDIN_INTERFACE_ID(IDXGIFactory1, 0x770aae78, 0xf26f, 0x4dba, 0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1,
                           0xb3, 0x87)
D3D11_STANDIN_INTERFACE_ID(IDXGIFactory2, 0x50c83a1c, 0xe072, 0x4c48, 0x87, 0xb0, 0x36, 0x30, 0xfa, 0x36,
                           0xa6, 0xd0)
D3D11_STANDIN_INTERFACE_ID(IDXGIFactory3, 0x25483823, 0xcd46, 0x4c7d, 0x86, 0xca, 0x47, 0xaa, 0x95, 0xb8,
                           0x37, 0xbd)
D3D11_STANDIN_INTERFACE_ID(IDXGIFactory4, 0x1bc6ea02, 0xef36, 0x464f, 0xbf, 0x0c, 0x21, 0xca, 0x39, 0xe5,
                           0x16, 0x8a)
D3D11_STANDIN_INTERFACE_ID(IDXGIFactory5, 0x7632e1f5, 0xee65, 0x4dca, 0x87, 0xfd, 0x84, 0xcd, 0x75, 0xf8,
                           0x83, 0x8d)
D3D11_STANDIN_INTERFACE_ID(IDXGIFactory6, 0xc1b6694f, 0xff09, 0x44a9, 0xb0, 0x3c, 0x77, 0x90, 0x0a, 0x0a,
                           0x1d, 0x17)
D3D11_STANDIN_INTERFACE_ID(IDXGISwapChain, 0x310d36a0, 0xd2e7, 0x4c0a, 0xaa, 0x04, 0x6a, 0x9d, 0x23, 0xb8,
                           0x88, 0x6a)
D3D11_STANDIN_INTERFACE_ID(IDXGISwapChain1, 0x790a45f7, 0x0d42, 0x4876, 0x98, 0x3a, 0x0a, 0x55, 0xcf, 0xe6,
                           0xf4, 0xaa)
D3D11_STANDIN_INTERFACE_ID(ID3D11Device, 0xdb6f6ddb, 0xac77, 0x4e88, 0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1,
                           0x40)
D3D11_STANDIN_INTERFACE_ID(ID3D11DeviceChild, 0x1841e5c8, 0x16b0, 0x489b, 0xbc, 0xc8, 0x44, 0xcf, 0xb0, 0xd5,
                           0xde, 0xae)
D3D11_STANDIN_INTERFACE_ID(ID3D11DeviceContext, 0xc0bfa96c, 0xe089, 0x44fb, 0x8e, 0xaf, 0x26, 0xf8, 0x79,
                           0x61, 0x90, 0xda)
D3D11_STANDIN_INTERFACE_ID(ID3D11Resource, 0xdc8e63f3, 0xd12b, 0x4952, 0xb4, 0x7b, 0x5e, 0x45, 0x02, 0x6a,
                           0x86, 0x2d)
D3D11_STANDIN_INTERFACE_ID(ID3D11Buffer, 0x48570b85, 0xd1ee, 0x4fcd, 0xa2, 0x50, 0xeb, 0x35, 0x07, 0x22, 0xb0,
                           0x37)
D3D11_STANDIN_INTERFACE_ID(ID3D11Texture2D, 0x6f15aaf2, 0xd208, 0x4e89, 0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3,
                           0x4f, 0x9c)
D3D11_STANDIN_INTERFACE_ID(ID3D11View, 0x839d1216, 0xbb2e, 0x412b, 0xb7, 0xf4, 0xa9, 0xdb, 0xeb, 0xe0, 0x8e,
                           0xd1)
D3D11_STANDIN_INTERFACE_ID(ID3D11ShaderResourceView, 0xb0e06fe0, 0x8192, 0x4e1a, 0xb1, 0xca, 0x36, 0xd7, 0x41,
                           0x47, 0x10, 0xb2)
D3D11_STANDIN_INTERFACE_ID(ID3D11RenderTargetView, 0xdfdba067, 0x0b8d, 0x4865, 0x87, 0x5b, 0xd7, 0xb4, 0x51,
                           0x6c, 0xc1, 0x64)
D3D11_STANDIN_INTERFACE_ID(ID3D11DepthStencilView, 0x9fdac92a, 0x1876, 0x48c3, 0xaf, 0xad, 0x25, 0xb9, 0x4f,
                           0x84, 0xa9, 0xb6)
D3D11_STANDIN_INTERFACE_ID(ID3D11SamplerState, 0xda6fea51, 0x564c, 0x4487, 0x98, 0x10, 0xf0, 0xd0, 0xf9, 0xb4,
                           0xe3, 0xa5)
D3D11_STANDIN_INTERFACE_ID(ID3D11BlendState, 0x75b68faa, 0x347d, 0x4159, 0x8f, 0x45, 0xa0, 0x64, 0x0f, 0x01,
                           0xcd, 0x9a)
D3D11_STANDIN_INTERFACE_ID(ID3D11DepthStencilState, 0x03823efb, 0x8d8f, 0x4e1c, 0x9a, 0xa2, 0xf6, 0x4b, 0xb2,
                           0xcb, 0xfd, 0xf1)
D3D11_STANDIN_INTERFACE_ID(ID3D11RasterizerState, 0x9bb4ab81, 0xab1a, 0x4d8f, 0xb5, 0x06, 0xfc, 0x04, 0x20,
                           0x0b, 0x6e, 0xe7)
D3D11_STANDIN_INTERFACE_ID(ID3D11VertexShader, 0x3b301d64, 0xd678, 0x4289, 0x88, 0x97, 0x22, 0xf8, 0x92, 0x8b,
                           0x72, 0xf3)
D3D11_STANDIN_INTERFACE_ID(ID3D11PixelShader, 0xea82e40d, 0x51dc, 0x4f33, 0x93, 0xd4, 0xdb, 0x7c, 0x91, 0x25,
                           0xae, 0x8c)
D3D11_STANDIN_INTERFACE_ID(ID3D11InputLayout, 0xe4819ddc, 0x4cf0, 0x4025, 0xbd, 0x26, 0x5d, 0xe8, 0x2a, 0x3e,
                           0x07, 0xb7)
D3D11_STANDIN_INTERFACE_ID(ID3D11Asynchronous, 0x4b35d0cd, 0x1e15, 0x4258, 0x9c, 0x98, 0x1b, 0x13, 0x33, 0xf6,
                           0xdd, 0x3b)
D3D11_STANDIN_INTERFACE_ID(ID3D11Query, 0xd6c00747, 0x87b7, 0x425e, 0xb8, 0x4d, 0x44, 0xd1, 0x08, 0x56, 0x0a,
                           0xfd)
D3D11_STANDIN_INTERFACE_ID(ID3D11ClassLinkage, 0xddf57cba, 0x9543, 0x46e4, 0xa1, 0x2b, 0xf2, 0x07, 0xa0, 0xfe,
                           0x7f, 0xed)
D3D11_STANDIN_INTERFACE_ID(ID3D11ClassInstance, 0xa6cd7faa, 0xb0b7, 0x4a2f, 0x94, 0x36, 0x86, 0x62, 0xa6,
                           0x57, 0x97, 0xcb)
D3D11_STANDIN_INTERFACE_ID(ID3D10Blob, 0x8ba5fb08, 0x5195, 0x40e2, 0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01,
                           0x02)

#undef D3D11_STANDIN_INTERFACE_ID

// ---------------------------------------------------------------------------
// Formats and DXGI enumerations.

enum DXGI_FORMAT : UINT {
  // The numbers are fixed by DXGI, and the gaps are formats outside this subset. An added format
  // must take its DXGI number, not the next free one.
  DXGI_FORMAT_UNKNOWN = 0,
  // A typeless format fixes only the size and layout of the bits; a view created on the texture
  // decides how they are read.
  DXGI_FORMAT_R32G32B32A32_TYPELESS = 1,
  DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
  DXGI_FORMAT_R32G32B32A32_UINT = 3,
  DXGI_FORMAT_R32G32B32A32_SINT = 4,
  DXGI_FORMAT_R32G32B32_TYPELESS = 5,
  DXGI_FORMAT_R32G32B32_FLOAT = 6,
  DXGI_FORMAT_R32G32B32_UINT = 7,
  DXGI_FORMAT_R32G32B32_SINT = 8,
  DXGI_FORMAT_R16G16B16A16_TYPELESS = 9,
  DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
  DXGI_FORMAT_R16G16B16A16_UNORM = 11,
  DXGI_FORMAT_R32G32_TYPELESS = 15,
  DXGI_FORMAT_R32G32_FLOAT = 16,
  DXGI_FORMAT_R32G32_UINT = 17,
  DXGI_FORMAT_R32G32_SINT = 18,
  DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  // Holds the same bits as the plain UNORM format, but shader reads convert from sRGB to linear
  // and render target writes convert back. Choosing the wrong one of the two therefore shifts
  // brightness without raising an error.
  DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
  DXGI_FORMAT_R8G8B8A8_UINT = 30,
  DXGI_FORMAT_R32_TYPELESS = 39,
  DXGI_FORMAT_D32_FLOAT = 40,
  DXGI_FORMAT_R32_FLOAT = 41,
  DXGI_FORMAT_R32_UINT = 42,
  DXGI_FORMAT_R32_SINT = 43,
  // A depth texture that is also sampled is created with this format, then viewed as
  // D24_UNORM_S8_UINT for depth testing and as R24_UNORM_X8_TYPELESS in the shader.
  DXGI_FORMAT_R24G8_TYPELESS = 44,
  DXGI_FORMAT_D24_UNORM_S8_UINT = 45,
  DXGI_FORMAT_R24_UNORM_X8_TYPELESS = 46,
  DXGI_FORMAT_R16_TYPELESS = 53,
  // As an index format this takes 2 bytes per index, against 4 for R32_UINT, so it reaches vertex
  // numbers up to 65535 before the base vertex is added.
  DXGI_FORMAT_R16_UINT = 57,
  // Blue comes first in memory, so on a little-endian machine a pixel read as a 32-bit integer is
  // 0xAARRGGBB.
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_B8G8R8A8_TYPELESS = 90,
  DXGI_FORMAT_B8G8R8A8_UNORM_SRGB = 91,
};

// Rendering without multisampling is Count 1 and Quality 0. A zero-filled struct has Count 0,
// which is not a valid sample count, so Count must be set by hand.
struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

// A fraction holds rates that have no exact decimal form: 59.94 Hz is 60000 over 1001.
struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
};

typedef UINT DXGI_USAGE;
#define DXGI_USAGE_SHADER_INPUT 0x00000010u
// These bits are not the D3D11_BIND flags even where they coincide. Render target is 0x20 in both
// sets, but shader input is 0x10 here and 0x8 there, where 0x10 means stream output.
#define DXGI_USAGE_RENDER_TARGET_OUTPUT 0x00000020u
#define DXGI_USAGE_BACK_BUFFER 0x00000040u

enum DXGI_SCALING : UINT {
  DXGI_SCALING_STRETCH = 0,
  DXGI_SCALING_NONE = 1,
  DXGI_SCALING_ASPECT_RATIO_STRETCH = 2,
};

// The flip effects need at least two buffers and a SampleDesc.Count of 1. Multisampled drawing
// thus goes to a texture of its own and reaches the back buffer through ResolveSubresource.
enum DXGI_SWAP_EFFECT : UINT {
  DXGI_SWAP_EFFECT_DISCARD = 0,
  DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
  DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
  DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
};

enum DXGI_ALPHA_MODE : UINT {
  DXGI_ALPHA_MODE_UNSPECIFIED = 0,
  DXGI_ALPHA_MODE_PREMULTIPLIED = 1,
  DXGI_ALPHA_MODE_STRAIGHT = 2,
  DXGI_ALPHA_MODE_IGNORE = 3,
};

enum DXGI_MODE_SCANLINE_ORDER : UINT {
  DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED = 0,
  DXGI_MODE_SCANLINE_ORDER_PROGRESSIVE = 1,
};

enum DXGI_MODE_SCALING : UINT {
  DXGI_MODE_SCALING_UNSPECIFIED = 0,
  DXGI_MODE_SCALING_CENTERED = 1,
  DXGI_MODE_SCALING_STRETCHED = 2,
};

// Sets the order in which EnumAdapterByGpuPreference lists adapters, so index 0 is the best match
// for the preference.
enum DXGI_GPU_PREFERENCE : UINT {
  DXGI_GPU_PREFERENCE_UNSPECIFIED = 0,
  DXGI_GPU_PREFERENCE_MINIMUM_POWER = 1,
  DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE = 2,
};

// DXGI takes a zero Width or Height to mean the size of the window's client area. GetDesc1 on the
// swap chain is the way to read the description back.
struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  BOOL Stereo;
  DXGI_SAMPLE_DESC SampleDesc;
  DXGI_USAGE BufferUsage;
  UINT BufferCount;
  DXGI_SCALING Scaling;
  DXGI_SWAP_EFFECT SwapEffect;
  DXGI_ALPHA_MODE AlphaMode;
  UINT Flags;
};

struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC {
  DXGI_RATIONAL RefreshRate;
  DXGI_MODE_SCANLINE_ORDER ScanlineOrdering;
  DXGI_MODE_SCALING Scaling;
  BOOL Windowed;
};

// Description holds at most 127 characters plus the terminator, in WCHAR units, so it needs
// converting before it goes into a narrow string. The three memory sizes are in bytes.
struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
};

#define DXGI_MWA_NO_WINDOW_CHANGES (1u << 0)
#define DXGI_MWA_NO_ALT_ENTER (1u << 1)
#define DXGI_MWA_NO_PRINT_SCREEN (1u << 2)

// Makes Present report its status without showing a frame, which lets an occluded window be polled
// cheaply until it is visible again.
#define DXGI_PRESENT_TEST 0x00000001u
#define DXGI_PRESENT_DO_NOT_SEQUENCE 0x00000002u
#define DXGI_PRESENT_RESTART 0x00000004u
// Applies only when SyncInterval is 0, since waiting for the vertical blank and tearing exclude
// each other.
#define DXGI_PRESENT_ALLOW_TEARING 0x00000200u

// ---------------------------------------------------------------------------
// Direct3D enumerations and constants.

enum D3D_DRIVER_TYPE : UINT {
  // Direct3D requires this value when an explicit adapter is passed to D3D11CreateDevice;
  // combining an adapter with the hardware type is an invalid argument.
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
};

// The top hexadecimal digit is the major version and the next one the minor: 0xb100 is 11.1. The
// values rise with capability, so levels can be compared with < and >=.
enum D3D_FEATURE_LEVEL : UINT {
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

#define D3D11_SDK_VERSION 7u

enum D3D11_CREATE_DEVICE_FLAG : UINT {
  // A promise by the caller that device calls will not overlap between threads, which lets
  // Direct3D leave out its locking.
  D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1,
  D3D11_CREATE_DEVICE_DEBUG = 0x2,
  D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20,
};

// Immutable resources must receive their contents at creation. The context below declares no Map,
// so later uploads from the CPU go through UpdateSubresource, which Direct3D refuses for dynamic
// and immutable resources.
enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

// Combining two flags with | gives a plain UINT, not this enum, which is why BindFlags and the
// similar fields are declared UINT.
enum D3D11_BIND_FLAG : UINT {
  D3D11_BIND_VERTEX_BUFFER = 0x1,
  D3D11_BIND_INDEX_BUFFER = 0x2,
  // Direct3D does not let this be combined with other bind flags, and it wants ByteWidth to be a
  // multiple of 16.
  D3D11_BIND_CONSTANT_BUFFER = 0x4,
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_STREAM_OUTPUT = 0x10,
  D3D11_BIND_RENDER_TARGET = 0x20,
  D3D11_BIND_DEPTH_STENCIL = 0x40,
  D3D11_BIND_UNORDERED_ACCESS = 0x80,
};

enum D3D11_CPU_ACCESS_FLAG : UINT {
  D3D11_CPU_ACCESS_WRITE = 0x10000,
  D3D11_CPU_ACCESS_READ = 0x20000,
};

enum D3D11_RESOURCE_MISC_FLAG : UINT {
  // GenerateMips works only on a texture created with this flag, and the flag in turn needs both
  // the render target and shader resource bind flags, because each level is drawn from the one
  // above.
  D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
  D3D11_RESOURCE_MISC_SHARED = 0x2,
  D3D11_RESOURCE_MISC_TEXTURECUBE = 0x4,
};

enum D3D11_RESOURCE_DIMENSION : UINT {
  D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D11_RESOURCE_DIMENSION_BUFFER = 1,
  D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

// The view dimensions are numbered apart from D3D11_RESOURCE_DIMENSION: a 2D texture is 3 there
// but 4 here, so a value from GetType cannot be cast to this enum.
enum D3D11_SRV_DIMENSION : UINT {
  D3D11_SRV_DIMENSION_UNKNOWN = 0,
  D3D11_SRV_DIMENSION_BUFFER = 1,
  D3D11_SRV_DIMENSION_TEXTURE1D = 2,
  D3D11_SRV_DIMENSION_TEXTURE1DARRAY = 3,
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
  D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
  D3D11_SRV_DIMENSION_TEXTURE2DMS = 6,
  D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY = 7,
  D3D11_SRV_DIMENSION_TEXTURE3D = 8,
  D3D11_SRV_DIMENSION_TEXTURECUBE = 9,
};

enum D3D11_RTV_DIMENSION : UINT {
  D3D11_RTV_DIMENSION_UNKNOWN = 0,
  D3D11_RTV_DIMENSION_BUFFER = 1,
  D3D11_RTV_DIMENSION_TEXTURE1D = 2,
  D3D11_RTV_DIMENSION_TEXTURE1DARRAY = 3,
  D3D11_RTV_DIMENSION_TEXTURE2D = 4,
  D3D11_RTV_DIMENSION_TEXTURE2DARRAY = 5,
  D3D11_RTV_DIMENSION_TEXTURE2DMS = 6,
  D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY = 7,
  D3D11_RTV_DIMENSION_TEXTURE3D = 8,
};

// Depth views have no buffer entry, so the numbers sit one lower than in the other two view enums:
// TEXTURE2D is 3 instead of 4 and TEXTURE2DMS is 5 instead of 6.
enum D3D11_DSV_DIMENSION : UINT {
  D3D11_DSV_DIMENSION_UNKNOWN = 0,
  D3D11_DSV_DIMENSION_TEXTURE1D = 1,
  D3D11_DSV_DIMENSION_TEXTURE1DARRAY = 2,
  D3D11_DSV_DIMENSION_TEXTURE2D = 3,
  D3D11_DSV_DIMENSION_TEXTURE2DARRAY = 4,
  D3D11_DSV_DIMENSION_TEXTURE2DMS = 5,
  D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY = 6,
};

enum D3D11_INPUT_CLASSIFICATION : UINT {
  D3D11_INPUT_PER_VERTEX_DATA = 0,
  // Data of this class advances once per InstanceDataStepRate instances instead of once per
  // vertex. For per-vertex data the step rate must be 0.
  D3D11_INPUT_PER_INSTANCE_DATA = 1,
};
// Used as AlignedByteOffset, it places an element straight after the previous one in the same
// slot. After a 12-byte R32G32B32_FLOAT at offset 0 and an 8-byte R32G32_FLOAT, the next element
// lands at 20.
#define D3D11_APPEND_ALIGNED_ELEMENT 0xffffffffu

// Neither this enum nor the cull mode has a value for 0, so a zero-filled rasterizer description
// is not valid until both are set.
enum D3D11_FILL_MODE : UINT {
  D3D11_FILL_WIREFRAME = 2,
  D3D11_FILL_SOLID = 3,
};

// Which side counts as front is decided by FrontCounterClockwise in the rasterizer description, so
// changing that flag swaps the effect of the last two modes.
enum D3D11_CULL_MODE : UINT {
  D3D11_CULL_NONE = 1,
  D3D11_CULL_FRONT = 2,
  D3D11_CULL_BACK = 3,
};

// Each factor scales one side before the blend operation joins them. With ONE and INV_SRC_ALPHA, a
// premultiplied source of 0.5 with alpha 0.5 over a stored 1.0 gives 0.5 + 1.0 * 0.5 = 1.0. The
// colour factors are not allowed in the alpha fields, where the matching alpha factor must be
// used.
enum D3D11_BLEND : UINT {
  D3D11_BLEND_ZERO = 1,
  D3D11_BLEND_ONE = 2,
  D3D11_BLEND_SRC_COLOR = 3,
  D3D11_BLEND_INV_SRC_COLOR = 4,
  D3D11_BLEND_SRC_ALPHA = 5,
  D3D11_BLEND_INV_SRC_ALPHA = 6,
  D3D11_BLEND_DEST_ALPHA = 7,
  D3D11_BLEND_INV_DEST_ALPHA = 8,
  D3D11_BLEND_DEST_COLOR = 9,
  D3D11_BLEND_INV_DEST_COLOR = 10,
  D3D11_BLEND_SRC_ALPHA_SAT = 11,
  // Reads the constant passed as BlendFactor to OMSetBlendState, so the same blend state can fade
  // by different amounts.
  D3D11_BLEND_BLEND_FACTOR = 14,
  D3D11_BLEND_INV_BLEND_FACTOR = 15,
};

enum D3D11_BLEND_OP : UINT {
  D3D11_BLEND_OP_ADD = 1,
  D3D11_BLEND_OP_SUBTRACT = 2,
  D3D11_BLEND_OP_REV_SUBTRACT = 3,
  // Minimum and maximum compare the two colours directly and ignore the blend factors.
  D3D11_BLEND_OP_MIN = 4,
  D3D11_BLEND_OP_MAX = 5,
};

// The bits add up to 15 for all channels. A zero mask writes nothing, so a zero-filled target
// description turns off colour output even with blending disabled.
enum D3D11_COLOR_WRITE_ENABLE : UINT {
  D3D11_COLOR_WRITE_ENABLE_RED = 1,
  D3D11_COLOR_WRITE_ENABLE_GREEN = 2,
  D3D11_COLOR_WRITE_ENABLE_BLUE = 4,
  D3D11_COLOR_WRITE_ENABLE_ALPHA = 8,
  D3D11_COLOR_WRITE_ENABLE_ALL = 15,
};

// The new value stands on the left and the stored one on the right: LESS passes a fragment of
// depth 0.3 over a stored 0.5. Values start at 1, so a zero-filled field names no comparison.
enum D3D11_COMPARISON_FUNC : UINT {
  D3D11_COMPARISON_NEVER = 1,
  D3D11_COMPARISON_LESS = 2,
  D3D11_COMPARISON_EQUAL = 3,
  D3D11_COMPARISON_LESS_EQUAL = 4,
  D3D11_COMPARISON_GREATER = 5,
  D3D11_COMPARISON_NOT_EQUAL = 6,
  D3D11_COMPARISON_GREATER_EQUAL = 7,
  D3D11_COMPARISON_ALWAYS = 8,
};

// ZERO keeps the depth test but leaves the buffer unchanged, as transparent surfaces usually need.
// With DepthEnable false the buffer is not written either, whatever this mask says.
enum D3D11_DEPTH_WRITE_MASK : UINT {
  D3D11_DEPTH_WRITE_MASK_ZERO = 0,
  D3D11_DEPTH_WRITE_MASK_ALL = 1,
};

enum D3D11_STENCIL_OP : UINT {
  D3D11_STENCIL_OP_KEEP = 1,
  D3D11_STENCIL_OP_ZERO = 2,
  D3D11_STENCIL_OP_REPLACE = 3,
  // The SAT pair stops at the ends of the range, while INCR and DECR wrap: incrementing 255 gives
  // 255 here and 0 with INCR.
  D3D11_STENCIL_OP_INCR_SAT = 4,
  D3D11_STENCIL_OP_DECR_SAT = 5,
  D3D11_STENCIL_OP_INVERT = 6,
  D3D11_STENCIL_OP_INCR = 7,
  D3D11_STENCIL_OP_DECR = 8,
};

#define D3D11_DEFAULT_STENCIL_READ_MASK 0xffu
#define D3D11_DEFAULT_STENCIL_WRITE_MASK 0xffu

// Filters: bit 0 linear mip, bit 2 linear magnification, bit 4 linear
// minification, 0x40 anisotropic, 0x80 comparison.
enum D3D11_FILTER : UINT {
  D3D11_FILTER_MIN_MAG_MIP_POINT = 0x0,
  D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR = 0x1,
  D3D11_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT = 0x4,
  D3D11_FILTER_MIN_POINT_MAG_MIP_LINEAR = 0x5,
  D3D11_FILTER_MIN_LINEAR_MAG_MIP_POINT = 0x10,
  D3D11_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR = 0x11,
  D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT = 0x14,
  // Trilinear filtering sets all three linear bits: 0x1 + 0x4 + 0x10 = 0x15.
  D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
  // The anisotropic bit comes on top of the three linear ones, 0x40 + 0x15 = 0x55; adding the
  // comparison bit 0x80 gives the 0xd5 at the end of the list.
  D3D11_FILTER_ANISOTROPIC = 0x55,
  // Filters from here on compare each fetched texel with a reference through ComparisonFunc and
  // filter the results, as shadow maps need.
  D3D11_FILTER_COMPARISON_MIN_MAG_MIP_POINT = 0x80,
  D3D11_FILTER_COMPARISON_MIN_MAG_POINT_MIP_LINEAR = 0x81,
  D3D11_FILTER_COMPARISON_MIN_POINT_MAG_LINEAR_MIP_POINT = 0x84,
  D3D11_FILTER_COMPARISON_MIN_POINT_MAG_MIP_LINEAR = 0x85,
  D3D11_FILTER_COMPARISON_MIN_LINEAR_MAG_MIP_POINT = 0x90,
  D3D11_FILTER_COMPARISON_MIN_LINEAR_MAG_POINT_MIP_LINEAR = 0x91,
  D3D11_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT = 0x94,
  D3D11_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR = 0x95,
  D3D11_FILTER_COMPARISON_ANISOTROPIC = 0xd5,
};

enum D3D11_TEXTURE_ADDRESS_MODE : UINT {
  D3D11_TEXTURE_ADDRESS_WRAP = 1,
  D3D11_TEXTURE_ADDRESS_MIRROR = 2,
  D3D11_TEXTURE_ADDRESS_CLAMP = 3,
  D3D11_TEXTURE_ADDRESS_BORDER = 4,
  D3D11_TEXTURE_ADDRESS_MIRROR_ONCE = 5,
};

// As MaxLOD this leaves the smallest mip levels reachable, whatever the size of the texture.
#define D3D11_FLOAT32_MAX 3.402823466e+38f
#define D3D11_MAX_MAXANISOTROPY 16u
#define D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION 16384u
// Counted in elements of four 32-bit values, so a shader can see 4096 * 16 = 65536 bytes of one
// constant buffer.
#define D3D11_REQ_CONSTANT_BUFFER_ELEMENT_COUNT 4096u
// Valid slots run from 0 to 13, so StartSlot plus the number of buffers may be at most 14. The
// other slot counts below limit their own calls in the same way.
#define D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT 14u
#define D3D11_COMMONSHADER_INPUT_RESOURCE_SLOT_COUNT 128u
#define D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT 16u
#define D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT 32u
#define D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT 8u
#define D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE 16u
// Keeps all samples; OMSetBlendState takes this as its usual SampleMask, and a mask of 0 would
// drop everything drawn.
#define D3D11_DEFAULT_SAMPLE_MASK 0xffffffffu

enum D3D11_CLEAR_FLAG : UINT {
  D3D11_CLEAR_DEPTH = 0x1,
  D3D11_CLEAR_STENCIL = 0x2,
};

// Event and timestamp queries are issued with End alone, while occlusion and disjoint queries need
// a Begin and End pair. The result is a BOOL for an event, a UINT64 for occlusion and timestamp,
// and D3D11_QUERY_DATA_TIMESTAMP_DISJOINT for the last.
enum D3D11_QUERY : UINT {
  D3D11_QUERY_EVENT = 0,
  D3D11_QUERY_OCCLUSION = 1,
  D3D11_QUERY_TIMESTAMP = 2,
  D3D11_QUERY_TIMESTAMP_DISJOINT = 3,
};

enum D3D11_ASYNC_GETDATA_FLAG : UINT {
  // With this flag GetData does not submit pending commands. A loop that polls with it can wait
  // without end unless something else calls Flush.
  D3D11_ASYNC_GETDATA_DONOTFLUSH = 0x1,
};

// Both prefixes name the same values in one enum, so they can be mixed freely, but a switch that
// lists both names of one topology fails with duplicate cases.
enum D3D_PRIMITIVE_TOPOLOGY : UINT {
  D3D_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  D3D_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
  D3D_PRIMITIVE_TOPOLOGY_LINELIST = 2,
  D3D_PRIMITIVE_TOPOLOGY_LINESTRIP = 3,
  D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
  D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
  D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  D3D11_PRIMITIVE_TOPOLOGY_POINTLIST = 1,
  D3D11_PRIMITIVE_TOPOLOGY_LINELIST = 2,
  D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP = 3,
  D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
  D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
};
typedef D3D_PRIMITIVE_TOPOLOGY D3D11_PRIMITIVE_TOPOLOGY;

// ---------------------------------------------------------------------------
// Direct3D structures.

struct D3D11_BUFFER_DESC {
  // Size in bytes, not in elements.
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
};

// SysMemPitch is the distance in bytes from one row to the next: a 256-pixel row of a 4-byte
// format needs at least 1024. Buffers have no rows and ignore both pitches. A texture takes an
// array of these, one per subresource, with the mip levels of one slice before the next slice.
struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

// MipLevels 0 asks for the full chain, which for 256 by 256 is 9 levels down to 1 by 1; use 1 for
// no mips. Subresources are numbered mip + slice * MipLevels, so with 9 levels mip 2 of slice 1 is
// number 11.
struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

// The far edges are exclusive, so the width is right - left and an equal pair makes an empty box.
// A region of a 2D texture still needs front 0 and back 1.
struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
};

// MipLevels counts from MostDetailedMip, and the value -1 cast to UINT stands for all levels from
// there on.
struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
};
// A multisampled texture has a single mip level, so there is nothing to choose; the member merely
// gives the struct a body for the union.
struct D3D11_TEX2DMS_SRV {
  UINT UnusedField_NothingToDefine;
};
// ViewDimension tells which union member is meant and must agree with the one filled in. The union
// is anonymous, so Texture2D is reached directly on the description.
struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_SRV Texture2D;
    D3D11_TEX2DMS_SRV Texture2DMS;
  };
};

struct D3D11_TEX2D_RTV {
  UINT MipSlice;
};
struct D3D11_TEX2DMS_RTV {
  UINT UnusedField_NothingToDefine;
};
struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_RTV Texture2D;
    D3D11_TEX2DMS_RTV Texture2DMS;
  };
};

struct D3D11_TEX2D_DSV {
  UINT MipSlice;
};
struct D3D11_TEX2DMS_DSV {
  UINT UnusedField_NothingToDefine;
};
// A read-only depth view lets the same texture stay bound as a shader resource, which Direct3D
// does not allow alongside a writable view.
#define D3D11_DSV_READ_ONLY_DEPTH 0x1u
#define D3D11_DSV_READ_ONLY_STENCIL 0x2u
struct D3D11_DEPTH_STENCIL_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_DSV_DIMENSION ViewDimension;
  UINT Flags;
  union {
    D3D11_TEX2D_DSV Texture2D;
    D3D11_TEX2DMS_DSV Texture2DMS;
  };
};

// SemanticName and SemanticIndex together match a vertex shader input: TEXCOORD1 is the name
// TEXCOORD with index 1. InputSlot picks the vertex buffer, and the offset is relative to the
// start of one vertex in that buffer.
struct D3D11_INPUT_ELEMENT_DESC {
  LPCSTR SemanticName;
  UINT SemanticIndex;
  DXGI_FORMAT Format;
  UINT InputSlot;
  UINT AlignedByteOffset;
  D3D11_INPUT_CLASSIFICATION InputSlotClass;
  UINT InstanceDataStepRate;
};

// Zero filling differs from the Direct3D defaults in more than the two modes: DepthClipEnable
// defaults to true, and leaving it 0 stops clipping against the near and far planes.
struct D3D11_RASTERIZER_DESC {
  D3D11_FILL_MODE FillMode;
  D3D11_CULL_MODE CullMode;
  BOOL FrontCounterClockwise;
  // An integer number of depth steps, not a depth: with a 24-bit UNORM buffer, 1 shifts by about
  // 1/2^24. SlopeScaledDepthBias adds an amount that grows with the slope of the triangle.
  INT DepthBias;
  FLOAT DepthBiasClamp;
  FLOAT SlopeScaledDepthBias;
  BOOL DepthClipEnable;
  BOOL ScissorEnable;
  BOOL MultisampleEnable;
  BOOL AntialiasedLineEnable;
};

// Colour and alpha are blended by separate factors and operations. The write mask applies even
// when BlendEnable is false.
struct D3D11_RENDER_TARGET_BLEND_DESC {
  BOOL BlendEnable;
  D3D11_BLEND SrcBlend;
  D3D11_BLEND DestBlend;
  D3D11_BLEND_OP BlendOp;
  D3D11_BLEND SrcBlendAlpha;
  D3D11_BLEND DestBlendAlpha;
  D3D11_BLEND_OP BlendOpAlpha;
  UINT8 RenderTargetWriteMask;
};

// While IndependentBlendEnable is false, only RenderTarget[0] counts and applies to all targets.
// The array length matches D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT.
struct D3D11_BLEND_DESC {
  BOOL AlphaToCoverageEnable;
  BOOL IndependentBlendEnable;
  D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

// One operation runs per fragment: the first when the stencil test fails, the second when stencil
// passes but depth fails, the third when both pass.
struct D3D11_DEPTH_STENCILOP_DESC {
  D3D11_STENCIL_OP StencilFailOp;
  D3D11_STENCIL_OP StencilDepthFailOp;
  D3D11_STENCIL_OP StencilPassOp;
  D3D11_COMPARISON_FUNC StencilFunc;
};

// The stencil reference is not part of the state but comes with OMSetDepthStencilState.
// StencilReadMask is applied to both the reference and the stored value before StencilFunc
// compares them.
struct D3D11_DEPTH_STENCIL_DESC {
  BOOL DepthEnable;
  D3D11_DEPTH_WRITE_MASK DepthWriteMask;
  D3D11_COMPARISON_FUNC DepthFunc;
  BOOL StencilEnable;
  UINT8 StencilReadMask;
  UINT8 StencilWriteMask;
  D3D11_DEPTH_STENCILOP_DESC FrontFace;
  D3D11_DEPTH_STENCILOP_DESC BackFace;
};

// MinLOD and MaxLOD clamp the chosen mip level, so a zero-filled MaxLOD holds sampling at the
// largest level. MaxAnisotropy matters only for the anisotropic filters, and BorderColor only for
// the border address mode.
struct D3D11_SAMPLER_DESC {
  D3D11_FILTER Filter;
  D3D11_TEXTURE_ADDRESS_MODE AddressU;
  D3D11_TEXTURE_ADDRESS_MODE AddressV;
  D3D11_TEXTURE_ADDRESS_MODE AddressW;
  FLOAT MipLODBias;
  UINT MaxAnisotropy;
  D3D11_COMPARISON_FUNC ComparisonFunc;
  FLOAT BorderColor[4];
  FLOAT MinLOD;
  FLOAT MaxLOD;
};

struct D3D11_QUERY_DESC {
  D3D11_QUERY Query;
  UINT MiscFlags;
};

// Frequency is in ticks per second: two timestamps 2,000,000 ticks apart at 1,000,000,000 ticks
// per second are 2 ms apart. When Disjoint is true the clock was not steady over the interval, and
// timestamps taken in it must be thrown away.
struct D3D11_QUERY_DATA_TIMESTAMP_DISJOINT {
  UINT64 Frequency;
  BOOL Disjoint;
};

// Measured in pixels from the top left corner with y going down. MinDepth and MaxDepth lie between
// 0 and 1, and leaving both at 0 flattens the depth of everything drawn.
struct D3D11_VIEWPORT {
  FLOAT TopLeftX;
  FLOAT TopLeftY;
  FLOAT Width;
  FLOAT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
};

// ---------------------------------------------------------------------------
// Interfaces.

struct IUnknown {
  // By the COM contract, success hands out a new reference that the caller must release. An
  // unsupported identifier gives E_NOINTERFACE and a null pointer.
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  // By the COM contract the object goes away when the count reaches zero, so the pointer must not
  // be used after giving up one's last reference. The returned count is meant for diagnosis, not
  // for program logic.
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

  // Takes the identifier from the pointer type, so the two cannot disagree. The interfaces below
  // do not redeclare QueryInterface and so keep this overload visible; a class that overrides the
  // two-argument form hides it unless it adds a using declaration.
  template <class Q>
  HRESULT STDMETHODCALLTYPE QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }

 protected:
  // Being protected, it makes delete on an interface pointer a compile error and so needs no
  // virtual destructor. The derived interfaces repeat it because their implicit destructors would
  // be public.
  ~IUnknown() = default;
};

// DXGI.
struct IDXGIObject : IUnknown {
 protected:
  ~IDXGIObject() = default;
};

// Adds no methods, but keeps the DXGI inheritance chain, so pointers convert to their base types
// as they do on Windows.
struct IDXGIDeviceSubObject : IDXGIObject {
 protected:
  ~IDXGIDeviceSubObject() = default;
};

struct IDXGIOutput : IDXGIObject {
 protected:
  ~IDXGIOutput() = default;
};

struct IDXGIAdapter : IDXGIObject {
 protected:
  ~IDXGIAdapter() = default;
};

struct IDXGIAdapter1 : IDXGIAdapter {
  virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* pDesc) = 0;

 protected:
  ~IDXGIAdapter1() = default;
};

struct IDXGISwapChain : IDXGIDeviceSubObject {
  // SyncInterval 0 does not wait for the display, and 1 waits for the next vertical blank. The
  // result needs more than a FAILED test, since occlusion is reported as a success code.
  virtual HRESULT STDMETHODCALLTYPE Present(UINT SyncInterval, UINT Flags) = 0;
  // The returned buffer carries a reference of its own. DXGI resizes only after such references,
  // and those held through views of the buffer, are released.
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT Buffer, REFIID riid, void** ppSurface) = 0;
  // Release the back buffer and its render target view first, and create the view again afterwards
  // from a fresh GetBuffer, because the old one belongs to the old buffers.
  virtual HRESULT STDMETHODCALLTYPE ResizeBuffers(UINT BufferCount, UINT Width, UINT Height,
                                                  DXGI_FORMAT NewFormat, UINT SwapChainFlags) = 0;

 protected:
  ~IDXGISwapChain() = default;
};

struct IDXGISwapChain1 : IDXGISwapChain {
  virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_SWAP_CHAIN_DESC1* pDesc) = 0;

 protected:
  ~IDXGISwapChain1() = default;
};

struct IDXGIFactory : IDXGIObject {
  // Flags are the DXGI_MWA values. Call it after the swap chain exists and on the factory that
  // created it, or DXGI may not apply it to that window.
  virtual HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND WindowHandle, UINT Flags) = 0;

 protected:
  ~IDXGIFactory() = default;
};

struct IDXGIFactory1 : IDXGIFactory {
 protected:
  ~IDXGIFactory1() = default;
};

struct IDXGIFactory2 : IDXGIFactory1 {
  // pDevice is the Direct3D device, passed as IUnknown because DXGI does not depend on a Direct3D
  // version. A null pFullscreenDesc means windowed, and a null pRestrictToOutput ties the chain to
  // no particular output.
  virtual HRESULT STDMETHODCALLTYPE
  CreateSwapChainForHwnd(IUnknown* pDevice, HWND hWnd, const DXGI_SWAP_CHAIN_DESC1* pDesc,
                         const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* pFullscreenDesc,
                         IDXGIOutput* pRestrictToOutput, IDXGISwapChain1** ppSwapChain) = 0;

 protected:
  ~IDXGIFactory2() = default;
};

// This and the next two interfaces add no methods and only link IDXGIFactory2 to IDXGIFactory6.
struct IDXGIFactory3 : IDXGIFactory2 {
 protected:
  ~IDXGIFactory3() = default;
};
struct IDXGIFactory4 : IDXGIFactory3 {
 protected:
  ~IDXGIFactory4() = default;
};
struct IDXGIFactory5 : IDXGIFactory4 {
 protected:
  ~IDXGIFactory5() = default;
};

struct IDXGIFactory6 : IDXGIFactory5 {
  // Callers count Adapter up from 0 until DXGI_ERROR_NOT_FOUND ends the list. Each adapter found
  // comes with a reference to release.
  virtual HRESULT STDMETHODCALLTYPE EnumAdapterByGpuPreference(UINT Adapter,
                                                               DXGI_GPU_PREFERENCE GpuPreference, REFIID riid,
                                                               void** ppvAdapter) = 0;

 protected:
  ~IDXGIFactory6() = default;
};

// Direct3D 11.
struct ID3D11Device;

struct ID3D11DeviceChild : IUnknown {
  // Hands out an added reference to the device, which leaks the device if the caller does not
  // release it.
  virtual void STDMETHODCALLTYPE GetDevice(ID3D11Device** ppDevice) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

struct ID3D11Resource : ID3D11DeviceChild {
  // Tells which derived interface a plain resource pointer stands for, such as a buffer or a 2D
  // texture.
  virtual void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* pResourceDimension) = 0;

 protected:
  ~ID3D11Resource() = default;
};

struct ID3D11Buffer : ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC* pDesc) = 0;

 protected:
  ~ID3D11Buffer() = default;
};

struct ID3D11Texture2D : ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* pDesc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

struct ID3D11View : ID3D11DeviceChild {
  // Adds a reference to the resource behind the view. A view keeps its resource alive, so the
  // creator may release the texture once the view exists.
  virtual void STDMETHODCALLTYPE GetResource(ID3D11Resource** ppResource) = 0;

 protected:
  ~ID3D11View() = default;
};

struct ID3D11ShaderResourceView : ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc) = 0;

 protected:
  ~ID3D11ShaderResourceView() = default;
};

struct ID3D11RenderTargetView : ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* pDesc) = 0;

 protected:
  ~ID3D11RenderTargetView() = default;
};

struct ID3D11DepthStencilView : ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_DEPTH_STENCIL_VIEW_DESC* pDesc) = 0;

 protected:
  ~ID3D11DepthStencilView() = default;
};

// State objects cannot be changed after creation; a different setting means creating another
// object and binding that.
struct ID3D11SamplerState : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SAMPLER_DESC* pDesc) = 0;

 protected:
  ~ID3D11SamplerState() = default;
};

struct ID3D11BlendState : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BLEND_DESC* pDesc) = 0;

 protected:
  ~ID3D11BlendState() = default;
};

struct ID3D11DepthStencilState : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_DEPTH_STENCIL_DESC* pDesc) = 0;

 protected:
  ~ID3D11DepthStencilState() = default;
};

struct ID3D11RasterizerState : ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_RASTERIZER_DESC* pDesc) = 0;

 protected:
  ~ID3D11RasterizerState() = default;
};

// An opaque handle. Having its own type means that a pixel shader passed to VSSetShader is
// rejected by the compiler.
struct ID3D11VertexShader : ID3D11DeviceChild {
 protected:
  ~ID3D11VertexShader() = default;
};

struct ID3D11PixelShader : ID3D11DeviceChild {
 protected:
  ~ID3D11PixelShader() = default;
};

struct ID3D11InputLayout : ID3D11DeviceChild {
 protected:
  ~ID3D11InputLayout() = default;
};

// Class linkage is not supported by the stand-in: the parameters exist so
// that calls read as on Windows, and must be null.
struct ID3D11ClassLinkage : ID3D11DeviceChild {
 protected:
  ~ID3D11ClassLinkage() = default;
};
struct ID3D11ClassInstance : ID3D11DeviceChild {
 protected:
  ~ID3D11ClassInstance() = default;
};

struct ID3D11Asynchronous : ID3D11DeviceChild {
  // The number of bytes GetData writes for this query, for sizing the buffer passed to it.
  virtual UINT STDMETHODCALLTYPE GetDataSize() = 0;

 protected:
  ~ID3D11Asynchronous() = default;
};

struct ID3D11Query : ID3D11Asynchronous {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_QUERY_DESC* pDesc) = 0;

 protected:
  ~ID3D11Query() = default;
};

// The context is a state machine: what is bound stays bound for later draws until it is replaced
// or ClearState runs. Apart from GetData its methods return nothing, so a bad call gives the
// caller no error to test.
struct ID3D11DeviceContext : ID3D11DeviceChild {
  // Slot n matches register bn in the shader, and each stage has its own set, so a buffer used by
  // both stages must be bound twice. A null entry clears its slot.
  virtual void STDMETHODCALLTYPE VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  // Direct3D does not keep a texture bound for reading and as a render target at once. Clear its
  // slot with a null view before rendering to it again.
  virtual void STDMETHODCALLTYPE PSSetShaderResources(
      UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader* pPixelShader,
                                             ID3D11ClassInstance* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE PSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader* pVertexShader,
                                             ID3D11ClassInstance* const* ppClassInstances,
                                             UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE PSSetConstantBuffers(UINT StartSlot, UINT NumBuffers,
                                                      ID3D11Buffer* const* ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout* pInputLayout) = 0;
  // The three arrays run in parallel, one entry per buffer. Strides and offsets are in bytes, and
  // the stride comes from here, not from the input layout.
  virtual void STDMETHODCALLTYPE IASetVertexBuffers(UINT StartSlot, UINT NumBuffers,
                                                    ID3D11Buffer* const* ppVertexBuffers,
                                                    const UINT* pStrides, const UINT* pOffsets) = 0;
  // Format must be R16_UINT or R32_UINT. Offset is in bytes, unlike StartIndexLocation in the draw
  // call, which counts indices.
  virtual void STDMETHODCALLTYPE IASetIndexBuffer(ID3D11Buffer* pIndexBuffer, DXGI_FORMAT Format,
                                                  UINT Offset) = 0;
  // BaseVertexLocation is added to each index before the vertex is fetched, so index 5 with base
  // 100 reads vertex 105. It is signed, so meshes packed into one buffer can be addressed in both
  // directions.
  virtual void STDMETHODCALLTYPE DrawIndexedInstanced(UINT IndexCountPerInstance, UINT InstanceCount,
                                                      UINT StartIndexLocation, INT BaseVertexLocation,
                                                      UINT StartInstanceLocation) = 0;
  virtual void STDMETHODCALLTYPE DrawInstanced(UINT VertexCountPerInstance, UINT InstanceCount,
                                               UINT StartVertexLocation, UINT StartInstanceLocation) = 0;
  virtual void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY Topology) = 0;
  virtual void STDMETHODCALLTYPE VSSetShaderResources(
      UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView* const* ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE VSSetSamplers(UINT StartSlot, UINT NumSamplers,
                                               ID3D11SamplerState* const* ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE Begin(ID3D11Asynchronous* pAsync) = 0;
  // For event and timestamp queries this is the only issuing call, and it marks the point in the
  // command stream that the result refers to.
  virtual void STDMETHODCALLTYPE End(ID3D11Asynchronous* pAsync) = 0;
  // S_OK means that the result was written, S_FALSE that the GPU has not got there yet. Since both
  // pass SUCCEEDED, compare with S_OK before reading pData.
  virtual HRESULT STDMETHODCALLTYPE GetData(ID3D11Asynchronous* pAsync, void* pData, UINT DataSize,
                                            UINT GetDataFlags) = 0;
  // Replaces the colour targets and the depth view together, so a call that changes only one must
  // pass the other again. Zero views and a null depth view unbind them all.
  virtual void STDMETHODCALLTYPE OMSetRenderTargets(UINT NumViews,
                                                    ID3D11RenderTargetView* const* ppRenderTargetViews,
                                                    ID3D11DepthStencilView* pDepthStencilView) = 0;
  virtual void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState* pBlendState, const FLOAT BlendFactor[4],
                                                 UINT SampleMask) = 0;
  virtual void STDMETHODCALLTYPE OMSetDepthStencilState(ID3D11DepthStencilState* pDepthStencilState,
                                                        UINT StencilRef) = 0;
  virtual void STDMETHODCALLTYPE RSSetState(ID3D11RasterizerState* pRasterizerState) = 0;
  virtual void STDMETHODCALLTYPE RSSetViewports(UINT NumViewports, const D3D11_VIEWPORT* pViewports) = 0;
  // pSrcData is read before the call returns, so the caller may reuse it at once. A null box
  // covers the whole subresource, which is what constant buffers need. For a texture region,
  // SrcRowPitch is the row distance in the source memory, not in the texture.
  virtual void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource* pDstResource, UINT DstSubresource,
                                                   const D3D11_BOX* pDstBox, const void* pSrcData,
                                                   UINT SrcRowPitch, UINT SrcDepthPitch) = 0;
  // Fills the whole view; viewport and scissor do not limit it.
  virtual void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView* pRenderTargetView,
                                                       const FLOAT ColorRGBA[4]) = 0;
  // Only the parts named in ClearFlags are written; the value given for the other is ignored.
  virtual void STDMETHODCALLTYPE ClearDepthStencilView(ID3D11DepthStencilView* pDepthStencilView,
                                                       UINT ClearFlags, FLOAT Depth, UINT8 Stencil) = 0;
  virtual void STDMETHODCALLTYPE GenerateMips(ID3D11ShaderResourceView* pShaderResourceView) = 0;
  // Averages a multisampled source into a single-sample destination of the same size. Format says
  // how to read the samples when the textures are typeless.
  virtual void STDMETHODCALLTYPE ResolveSubresource(ID3D11Resource* pDstResource, UINT DstSubresource,
                                                    ID3D11Resource* pSrcResource, UINT SrcSubresource,
                                                    DXGI_FORMAT Format) = 0;
  // Unbinds everything and restores the defaults, which also drops the references that bindings
  // hold, such as one to the back buffer before a resize.
  virtual void STDMETHODCALLTYPE ClearState() = 0;
  virtual void STDMETHODCALLTYPE Flush() = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

// The creation methods return an HRESULT and hand out the new object with one reference, which the
// caller owns. A failure shows here, while binding calls on the context report nothing.
struct ID3D11Device : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC* pDesc,
                                                 const D3D11_SUBRESOURCE_DATA* pInitialData,
                                                 ID3D11Buffer** ppBuffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc,
                                                    const D3D11_SUBRESOURCE_DATA* pInitialData,
                                                    ID3D11Texture2D** ppTexture2D) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource* pResource,
                                                             const D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc,
                                                             ID3D11ShaderResourceView** ppSRView) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource* pResource,
                                                           const D3D11_RENDER_TARGET_VIEW_DESC* pDesc,
                                                           ID3D11RenderTargetView** ppRTView) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDepthStencilView(ID3D11Resource* pResource,
                                                           const D3D11_DEPTH_STENCIL_VIEW_DESC* pDesc,
                                                           ID3D11DepthStencilView** ppDepthStencilView) = 0;
  // The bytecode is that of a vertex shader; its input signature is checked against the elements.
  // The layout then also works with other vertex shaders that have the same input signature.
  virtual HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* pInputElementDescs,
                                                      UINT NumElements,
                                                      const void* pShaderBytecodeWithInputSignature,
                                                      SIZE_T BytecodeLength,
                                                      ID3D11InputLayout** ppInputLayout) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateVertexShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                                                       ID3D11ClassLinkage* pClassLinkage,
                                                       ID3D11VertexShader** ppVertexShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePixelShader(const void* pShaderBytecode, SIZE_T BytecodeLength,
                                                      ID3D11ClassLinkage* pClassLinkage,
                                                      ID3D11PixelShader** ppPixelShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC* pBlendStateDesc,
                                                     ID3D11BlendState** ppBlendState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateDepthStencilState(
      const D3D11_DEPTH_STENCIL_DESC* pDepthStencilDesc, ID3D11DepthStencilState** ppDepthStencilState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC* pRasterizerDesc,
                                                          ID3D11RasterizerState** ppRasterizerState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC* pSamplerDesc,
                                                       ID3D11SamplerState** ppSamplerState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC* pQueryDesc,
                                                ID3D11Query** ppQuery) = 0;
  virtual D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() = 0;
  // Returns the device's one immediate context with a reference added, not a new context with
  // separate state.
  virtual void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) = 0;

 protected:
  ~ID3D11Device() = default;
};

// The HLSL compiler's blob.
struct ID3D10Blob : IUnknown {
  // The memory belongs to the blob, so copy the bytes or keep the blob while they are in use.
  virtual LPVOID STDMETHODCALLTYPE GetBufferPointer() = 0;
  virtual SIZE_T STDMETHODCALLTYPE GetBufferSize() = 0;

 protected:
  ~ID3D10Blob() = default;
};
typedef ID3D10Blob ID3DBlob;

// D3DCompile takes an array of these without a length, so it must end with an entry whose two
// pointers are null.
struct D3D_SHADER_MACRO {
  LPCSTR Name;
  LPCSTR Definition;
};

// Include handlers are not supported: the parameter must be null.
struct ID3DInclude;

#define D3DCOMPILE_DEBUG (1u << 0)
#define D3DCOMPILE_SKIP_VALIDATION (1u << 1)
#define D3DCOMPILE_SKIP_OPTIMIZATION (1u << 2)
// Sets how matrices in constant buffers are laid out. It must agree with the way the CPU side
// writes them, or they arrive transposed.
#define D3DCOMPILE_PACK_MATRIX_ROW_MAJOR (1u << 3)
#define D3DCOMPILE_PACK_MATRIX_COLUMN_MAJOR (1u << 4)
#define D3DCOMPILE_ENABLE_STRICTNESS (1u << 11)
#define D3DCOMPILE_OPTIMIZATION_LEVEL0 (1u << 14)
// The level is a two-bit field: 0 sets bit 14, 1 sets neither, 2 sets both and 3 sets bit 15.
// Level 1 is thus what a caller gets without choosing, and no single-bit test can tell levels
// apart.
#define D3DCOMPILE_OPTIMIZATION_LEVEL1 0u
#define D3DCOMPILE_OPTIMIZATION_LEVEL2 ((1u << 14) | (1u << 15))
#define D3DCOMPILE_OPTIMIZATION_LEVEL3 (1u << 15)
#define D3DCOMPILE_WARNINGS_ARE_ERRORS (1u << 18)

// ---------------------------------------------------------------------------
// Entry points.

HRESULT WINAPI CreateDXGIFactory2(UINT Flags, REFIID riid, void** ppFactory);

// The feature levels are tried in the order given, so list the highest first; pFeatureLevel
// receives the one chosen. Pass D3D11_SDK_VERSION as SDKVersion.
HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software,
                                 UINT Flags, const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels,
                                 UINT SDKVersion, ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                                 ID3D11DeviceContext** ppImmediateContext);

// The source length is passed explicitly, so the text needs no terminator. pTarget names stage and
// shader model, such as vs_5_0. The message blob can hold warnings on success too, so test it for
// null by itself and release it in both cases.
HRESULT WINAPI D3DCompile(LPCVOID pSrcData, SIZE_T SrcDataSize, LPCSTR pSourceName,
                          const D3D_SHADER_MACRO* pDefines, ID3DInclude* pInclude, LPCSTR pEntrypoint,
                          LPCSTR pTarget, UINT Flags1, UINT Flags2, ID3DBlob** ppCode,
                          ID3DBlob** ppErrorMsgs);
