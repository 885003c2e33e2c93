// The device: creation of every object with the checks a debug layer makes.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "executor.hpp"
#include "front.hpp"
#include "text.hpp"

namespace d3d11_standin {
namespace {

// Counts the levels down to 1x1 from the bit width of the larger side: 640x480 gives
// bit_width(640) = 10, the chain 640, 320, 160, 80, 40, 20, 10, 5, 2, 1. Raising 0 to 1 matters
// because CreateTexture2D calls this before a rejected size has made it return; a 0x0 texture then
// counts one level.
UINT full_mip_count(UINT width, UINT height) {
  UINT largest = std::max(width, height);
  return static_cast<UINT>(std::bit_width(std::max<UINT>(largest, 1)));
}

// Creation ends with a finding and E_INVALIDARG when a rule is broken.
struct Check {
  // The API name that goes with the finding. It is held as a bare pointer, so the text must
  // outlive the check; the callers here pass string literals.
  const char* call;
  // Turns false at the first broken rule and stays false. The create functions test it once their
  // rules have run, and also before steps that would read through a value that was just refused.
  bool ok = true;
  void fail(std::string message) {
    if (!ok) return;  // the first finding is enough for one call
    ok = false;
    // The object pointer is null because the checks run before the object is made.
    report(call, static_cast<const ObjectBase*>(nullptr), std::move(message));
  }
  // Returns the condition itself, not `ok`, so a caller can leave at once when later lines depend
  // on it, or ignore the result and let further rules run. The message argument is built even when
  // the condition holds, so whatever it reads must be valid in both cases.
  bool require(bool condition, const std::string& message) {
    if (!condition) fail(message);
    return condition;
  }
};

// Last common step for the objects a device creates: enter the new object in the register under
// its interface name, then tie it to its device. It is called only after the checks have passed
// and `out` is known to be non-null, so a refused call leaves nothing to undo. The caller of the
// create function takes over the reference the object starts with; no add_ref follows here.
template <class T>
T* finish(T* object, const char* type, Device* device) {
  register_object(object, type);
  object->device = Ref<Device>(device);
  return object;
}

// The enum runs without gaps from NEVER (1) to ALWAYS (8), so a zero-filled description fails this
// test.
bool valid_comparison(D3D11_COMPARISON_FUNC f) {
  return f >= D3D11_COMPARISON_NEVER && f <= D3D11_COMPARISON_ALWAYS;
}
// The enum has a gap between SRC_ALPHA_SAT (11) and BLEND_FACTOR (14), hence a range plus two
// single values. The SRC1 factors of dual-source blending lie above these and are refused.
bool valid_blend(D3D11_BLEND b) {
  return (b >= D3D11_BLEND_ZERO && b <= D3D11_BLEND_SRC_ALPHA_SAT) || b == D3D11_BLEND_BLEND_FACTOR ||
         b == D3D11_BLEND_INV_BLEND_FACTOR;
}
bool valid_blend_op(D3D11_BLEND_OP o) {
  return o >= D3D11_BLEND_OP_ADD && o <= D3D11_BLEND_OP_MAX;
}
// KEEP is 1 and DECR is 8, so an operation left at 0 is refused.
bool valid_stencil_op(D3D11_STENCIL_OP o) {
  return o >= D3D11_STENCIL_OP_KEEP && o <= D3D11_STENCIL_OP_DECR;
}
bool valid_address(D3D11_TEXTURE_ADDRESS_MODE a) {
  return a >= D3D11_TEXTURE_ADDRESS_WRAP && a <= D3D11_TEXTURE_ADDRESS_MIRROR_ONCE;
}
// A filter is a set of bits: 0x01 linear mip, 0x04 linear mag, 0x10 linear min, 0x40 anisotropic,
// 0x80 comparison. The comparison bit is taken off first, as it may join the others. The
// anisotropic bit counts only with the three linear bits, as 0x55. So 0x94 passes (base 0x14) and
// 0xd5 passes (base 0x55), but 0x41 fails because 0x40 is left after masking with ~0x15.
bool valid_filter(D3D11_FILTER f) {
  UINT v = f;
  UINT base = v & ~0x80u;
  if (v & ~0xd5u) return false;
  return base == 0x55 || (base & ~0x15u) == 0;
}

// The closed list of formats CreateInputLayout accepts for an element. A format added here also
// needs a right byte size and float flag from format_info, since the layout code takes appended
// offsets and the type match from there.
bool is_vertex_format(DXGI_FORMAT f) {
  switch (f) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R32G32B32A32_UINT:
    case DXGI_FORMAT_R32G32B32A32_SINT:
    case DXGI_FORMAT_R32G32B32_FLOAT:
    case DXGI_FORMAT_R32G32B32_UINT:
    case DXGI_FORMAT_R32G32B32_SINT:
    case DXGI_FORMAT_R32G32_FLOAT:
    case DXGI_FORMAT_R32G32_UINT:
    case DXGI_FORMAT_R32G32_SINT:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_R32_SINT:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UINT:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return true;
    default:
      return false;
  }
}

// Changes ASCII letters only, whatever the locale, and turns null into an empty string. Semantic
// names in D3D11 ignore case, so "Position" is stored as "POSITION" and can then be compared with
// plain ==.
std::string upper(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// The context is a member of the device, not an object of its own, so it gets a plain back
// pointer. A counted reference would make the device keep itself alive.
Device::Device() {
  context.owner = this;
}

// Defaulted here, where executor.hpp is included, so that the Executor type is complete when its
// owning pointer is destroyed.
Device::~Device() = default;

// The order matters: the context lets go of its bound state while the executor still exists, and
// the executor goes second.
void Device::destroy() {
  context.ClearState();
  executor.reset();
}

// The context lives inside the device, so the reference handed out is counted on the device.
// Releasing the context pointer therefore balances this add_ref, and holding it keeps the device
// alive.
void STDMETHODCALLTYPE Device::GetImmediateContext(ID3D11DeviceContext** out) {
  if (out == nullptr) return;
  *out = &context;
  add_ref();
}

// Sets the pattern that the other create methods follow: clear `out`, give an injected failure the
// chance to end the call, check the description, and return S_FALSE if the caller passed no `out`
// and wanted just the validation. Only after that is an object made. Clearing comes first so that
// a failed call leaves null behind, not an old pointer.
HRESULT STDMETHODCALLTYPE Device::CreateBuffer(const D3D11_BUFFER_DESC* pDesc,
                                               const D3D11_SUBRESOURCE_DATA* pInit, ID3D11Buffer** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateBuffer", &hr)) return hr;
  Check c{"CreateBuffer"};
  // The one rule that must return at once, as the next line binds a reference to the description.
  if (!c.require(pDesc != nullptr, "no description")) return E_INVALIDARG;
  const D3D11_BUFFER_DESC& d = *pDesc;
  c.require(d.ByteWidth > 0, "ByteWidth is 0");
  if (d.BindFlags & D3D11_BIND_CONSTANT_BUFFER) {
    // Shader constants are laid out in 16-byte registers. A ByteWidth of 100 is refused; 112,
    // seven registers, is accepted.
    c.require(d.ByteWidth % 16 == 0,
              format("constant buffer ByteWidth {} is not a multiple of 16", d.ByteWidth));
    // 4096 registers of 16 bytes make the 65536 named in the message.
    c.require(d.ByteWidth <= D3D11_REQ_CONSTANT_BUFFER_ELEMENT_COUNT * 16,
              format("constant buffer ByteWidth {} is above 65536", d.ByteWidth));
    c.require(d.BindFlags == D3D11_BIND_CONSTANT_BUFFER,
              format("a constant buffer cannot have other bind flags (0x{:x})", d.BindFlags));
  }
  c.require((d.BindFlags & ~0xffu) == 0, format("unknown bind flags 0x{:x}", d.BindFlags));
  c.require(d.Usage == D3D11_USAGE_DEFAULT || d.Usage == D3D11_USAGE_IMMUTABLE,
            format("usage {} is not supported here (DEFAULT or IMMUTABLE)", static_cast<UINT>(d.Usage)));
  // An immutable buffer cannot be written later, so its contents have to arrive with this call.
  c.require(d.Usage != D3D11_USAGE_IMMUTABLE || (pInit && pInit->pSysMem),
            "an IMMUTABLE buffer needs initial data");
  c.require(d.CPUAccessFlags == 0, "CPU access flags need DYNAMIC or STAGING usage");
  c.require(!pInit || pInit->pSysMem, "initial data without pSysMem");
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;

  auto* b = finish(new Buffer, "ID3D11Buffer", this);
  b->desc = d;
  // Zero-filled first, so a buffer made without initial data has defined contents.
  b->bytes.assign(d.ByteWidth, 0);
  // Reads exactly ByteWidth bytes, so the caller's memory must hold at least that many. The pitch
  // fields are not used for buffers.
  if (pInit) std::memcpy(b->bytes.data(), pInit->pSysMem, d.ByteWidth);
  // The executor is told about the whole range even when no data came in, so it starts from the
  // same zeros as the bytes held here. The description and bytes must be in place by now.
  executor->buffer_written(*b, 0, d.ByteWidth);
  *out = b;
  return S_OK;
}

// Same steps as CreateBuffer, with one extra: the description is worked on as a copy, because a
// MipLevels of 0 is replaced by the real count and the texture keeps that resolved description.
HRESULT STDMETHODCALLTYPE Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc,
                                                  const D3D11_SUBRESOURCE_DATA* pInit,
                                                  ID3D11Texture2D** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateTexture2D", &hr)) return hr;
  Check c{"CreateTexture2D"};
  if (!c.require(pDesc != nullptr, "no description")) return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC d = *pDesc;
  FormatInfo fi = format_info(d.Format);
  c.require(d.Width >= 1 && d.Width <= D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION && d.Height >= 1 &&
                d.Height <= D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION,
            format("size {}x{} is outside 1..16384", d.Width, d.Height));
  UINT full = full_mip_count(d.Width, d.Height);
  // Zero asks for the full chain. It is resolved before the rules below, so they and the upload
  // loops see a real count: 256x256 with 0 becomes 9.
  if (d.MipLevels == 0) d.MipLevels = full;
  c.require(d.MipLevels <= full,
            format("{} mip levels for {}x{} (at most {})", d.MipLevels, d.Width, d.Height, full));
  c.require(d.ArraySize == 1, format("array size {} (only 1 is supported)", d.ArraySize));
  c.require(fi.bytes != 0, format("format {} is not supported", static_cast<UINT>(d.Format)));
  UINT samples = d.SampleDesc.Count;
  c.require(samples == 1 || samples == 2 || samples == 4,
            format("{} samples are not supported (1, 2 or 4)", samples));
  c.require(d.SampleDesc.Quality == 0, format("sample quality {} (only 0)", d.SampleDesc.Quality));
  // A multisampled texture that leaves MipLevels at 0 is refused here unless it is 1x1, since 0
  // has already become the full chain.
  c.require(samples == 1 || d.MipLevels == 1, "a multisampled texture has one mip level");
  c.require(d.Usage == D3D11_USAGE_DEFAULT || d.Usage == D3D11_USAGE_IMMUTABLE,
            format("usage {} is not supported here (DEFAULT or IMMUTABLE)", static_cast<UINT>(d.Usage)));
  c.require(d.CPUAccessFlags == 0, "CPU access flags need DYNAMIC or STAGING usage");
  const UINT allowed = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_DEPTH_STENCIL;
  c.require((d.BindFlags & ~allowed) == 0, format("bind flags 0x{:x} are not for textures", d.BindFlags));
  // A depth format cannot be sampled directly. The way to read depth in a shader is a typeless
  // texture with one depth view and one colour view on it, which is why the message names the
  // typeless family.
  if (fi.depth) {
    c.require(!(d.BindFlags & D3D11_BIND_SHADER_RESOURCE),
              format("{} cannot be sampled: create it typeless ({}) and view it as a colour format",
                     format_name(d.Format), format_name(fi.family)));
    c.require(!(d.BindFlags & D3D11_BIND_RENDER_TARGET), "a depth format cannot be a render target");
  }
  if (d.BindFlags & D3D11_BIND_DEPTH_STENCIL) {
    // The two typeless formats are let through because a depth view can give them a depth format
    // later.
    c.require(fi.depth || d.Format == DXGI_FORMAT_R32_TYPELESS || d.Format == DXGI_FORMAT_R24G8_TYPELESS,
              format("{} cannot be a depth-stencil target", format_name(d.Format)));
    c.require(!(d.BindFlags & D3D11_BIND_RENDER_TARGET), "depth-stencil and render target at once");
  }
  if (d.MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS) {
    // Mip generation samples one level while it renders into the next, so the texture needs both
    // uses.
    c.require((d.BindFlags & D3D11_BIND_RENDER_TARGET) && (d.BindFlags & D3D11_BIND_SHADER_RESOURCE),
              "GENERATE_MIPS needs both RENDER_TARGET and SHADER_RESOURCE bind flags");
    // Tested on the resolved count, so a MipLevels of 0 passes for textures larger than 1x1.
    c.require(d.MipLevels != 1, "GENERATE_MIPS on a texture of one mip level");
  }
  c.require((d.MiscFlags & ~D3D11_RESOURCE_MISC_GENERATE_MIPS) == 0,
            format("misc flags 0x{:x} are not supported", d.MiscFlags));
  c.require(!pInit || samples == 1, "a multisampled texture cannot have initial data");
  c.require(d.Usage != D3D11_USAGE_IMMUTABLE || pInit, "an IMMUTABLE texture needs initial data");
  // Entered only while no rule is broken: the loop indexes pInit by mip level, so MipLevels must
  // already be known to be in range. The caller must supply one entry per level.
  if (pInit && c.ok) {
    for (UINT m = 0; m < d.MipLevels; ++m) {
      // Bytes in one row of this level, with the width held at 1 or more. A width of 5 at 4 bytes
      // a texel gives 20 for mip 0, 8 for mip 1 and 4 for mip 2.
      UINT row = std::max<UINT>(d.Width >> m, 1) * fi.bytes;
      if (!c.require(pInit[m].pSysMem != nullptr, format("initial data of mip {} has no pSysMem", m))) break;
      // The pitch may be larger than a row, for padding, but a smaller one would make the copied
      // rows overlap.
      if (!c.require(pInit[m].SysMemPitch >= row,
                     format("initial data of mip {}: pitch {} is less than a row ({} bytes)", m,
                            pInit[m].SysMemPitch, row)))
        break;
    }
  }
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;

  auto* t = finish(new Texture2D, "ID3D11Texture2D", this);
  t->desc = d;
  // The front keeps bytes only for what was uploaded; targets stay empty.
  t->data.resize(d.MipLevels);
  for (UINT m = 0; m < d.MipLevels; ++m) {
    UINT row = t->width(m) * fi.bytes;
    if (pInit) {
      t->data[m].assign(std::size_t{row} * t->height(m), 0);
      for (UINT y = 0; y < t->height(m); ++y)
        std::memcpy(
            t->data[m].data() + std::size_t{y} * row,
            static_cast<const std::uint8_t*>(pInit[m].pSysMem) + std::size_t{y} * pInit[m].SysMemPitch, row);
    }
  }
  // Runs after the levels have been copied, so the executor reads finished data. A texture without
  // initial data sends no notice.
  if (pInit)
    for (UINT m = 0; m < d.MipLevels; ++m) executor->texture_written(*t, m);
  *out = t;
  return S_OK;
}

namespace {

// Shared by the three view methods. A false result comes with the finding already recorded, so the
// caller just returns E_INVALIDARG.
bool bind_check(Check& c, const Texture2D& t, UINT flag, const char* name) {
  return c.require((t.desc.BindFlags & flag) != 0,
                   format("{} was not created with the {} bind flag", t.describe(), name));
}

// The live 2D texture of `device` that a view is made of, or null with the
// finding recorded.
Texture2D* viewed_texture(Check& c, ID3D11Resource* resource, const Device* device) {
  // as_texture yields null when the resource is not a live 2D texture. That has to be ruled out
  // before the device comparison reads through the pointer.
  Texture2D* t = as_texture(resource);
  if (!c.require(t != nullptr, "the resource is not a live 2D texture")) return nullptr;
  if (!c.require(t->device.get() == device, "the texture belongs to another device")) return nullptr;
  return t;
}

}  // namespace

// Finds the texture first, then takes the caller's description or derives one, and checks the
// result against the texture. The derived description passes through the same rules as a given
// one.
HRESULT STDMETHODCALLTYPE Device::CreateShaderResourceView(ID3D11Resource* pResource,
                                                           const D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc,
                                                           ID3D11ShaderResourceView** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateShaderResourceView", &hr)) return hr;
  Check c{"CreateShaderResourceView"};
  Texture2D* t = viewed_texture(c, pResource, this);
  // Returns at once, since the lines below read the texture's description.
  if (t == nullptr) return E_INVALIDARG;
  if (!bind_check(c, *t, D3D11_BIND_SHADER_RESOURCE, "SHADER_RESOURCE")) return E_INVALIDARG;
  bool ms = t->desc.SampleDesc.Count > 1;
  D3D11_SHADER_RESOURCE_VIEW_DESC d{};
  if (pDesc) {
    d = *pDesc;
  } else {
    // Without a description the view takes the texture's own format and the whole mip chain. For a
    // typeless texture that format is typeless too, so the rule below turns the call down.
    d.Format = t->desc.Format;
    d.ViewDimension = ms ? D3D11_SRV_DIMENSION_TEXTURE2DMS : D3D11_SRV_DIMENSION_TEXTURE2D;
    if (!ms) d.Texture2D = {0, t->desc.MipLevels};
  }
  c.require(!format_info(d.Format).typeless,
            format("view format {} is typeless: a typeless texture needs a view description with a format",
                   format_name(d.Format)));
  c.require(view_compatible(t->desc.Format, d.Format),
            format("view format {} does not fit texture format {}", format_name(d.Format),
                   format_name(t->desc.Format)));
  // A multisampled texture has a single level, so these values stand for it and the mip fields are
  // not read.
  UINT first = 0, count = 1;
  if (ms) {
    c.require(d.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2DMS, "a multisampled texture needs TEXTURE2DMS");
  } else {
    c.require(
        d.ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2D,
        format("view dimension {} for a single-sampled 2D texture", static_cast<UINT>(d.ViewDimension)));
    first = d.Texture2D.MostDetailedMip;
    // A count of 0xffffffff means the levels from `first` to the last. In a texture of 5 levels,
    // first = 2 gives 3. The min keeps the unsigned subtraction from wrapping: first = 7 gives 5 -
    // 5 = 0, which the test for at least one level refuses.
    count = d.Texture2D.MipLevels == 0xffffffffu ? t->desc.MipLevels - std::min(first, t->desc.MipLevels)
                                                 : d.Texture2D.MipLevels;
    c.require(count >= 1 && first < t->desc.MipLevels && first + count <= t->desc.MipLevels,
              format("mips {}..{} are outside the texture's {}", first, first + count, t->desc.MipLevels));
  }
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* v = finish(new ShaderResourceView, "ID3D11ShaderResourceView", this);
  v->desc = d;
  // The view holds a reference to its texture, so the texture stays alive after the application
  // has released its own pointer.
  v->texture = Ref<Texture2D>(t);
  v->first_mip = first;
  // The stored description can still say 0xffffffff, so code that needs the number of levels
  // should read this resolved count.
  v->mips = count;
  *out = v;
  return S_OK;
}

// Follows CreateShaderResourceView, but selects a single mip and treats swap chain back buffers
// apart, both in the bind flag test and in the format match.
HRESULT STDMETHODCALLTYPE Device::CreateRenderTargetView(ID3D11Resource* pResource,
                                                         const D3D11_RENDER_TARGET_VIEW_DESC* pDesc,
                                                         ID3D11RenderTargetView** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateRenderTargetView", &hr)) return hr;
  Check c{"CreateRenderTargetView"};
  Texture2D* t = viewed_texture(c, pResource, this);
  if (t == nullptr) return E_INVALIDARG;
  // A texture that belongs to a swap chain counts as a render target whatever its bind flags say.
  bool back_buffer = t->swap_chain != nullptr;
  if (!back_buffer && !bind_check(c, *t, D3D11_BIND_RENDER_TARGET, "RENDER_TARGET")) return E_INVALIDARG;
  bool ms = t->desc.SampleDesc.Count > 1;
  D3D11_RENDER_TARGET_VIEW_DESC d{};
  if (pDesc) {
    d = *pDesc;
  } else {
    d.Format = t->desc.Format;
    d.ViewDimension = ms ? D3D11_RTV_DIMENSION_TEXTURE2DMS : D3D11_RTV_DIMENSION_TEXTURE2D;
  }
  c.require(!format_info(d.Format).typeless, format("view format {} is typeless", format_name(d.Format)));
  // Flip-model back buffers are viewed in their format or its sRGB twin.
  bool fits = view_compatible(t->desc.Format, d.Format) ||
              (back_buffer && format_info(t->desc.Format).family == format_info(d.Format).family);
  c.require(fits, format("view format {} does not fit texture format {}", format_name(d.Format),
                         format_name(t->desc.Format)));
  // Stays 0 for a multisampled texture, whose view description has no mip slice to read.
  UINT mip = 0;
  if (ms) {
    c.require(d.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2DMS, "a multisampled texture needs TEXTURE2DMS");
  } else {
    c.require(
        d.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2D,
        format("view dimension {} for a single-sampled 2D texture", static_cast<UINT>(d.ViewDimension)));
    mip = d.Texture2D.MipSlice;
    c.require(mip < t->desc.MipLevels,
              format("mip slice {} of a texture with {} mips", mip, t->desc.MipLevels));
  }
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* v = finish(new RenderTargetView, "ID3D11RenderTargetView", this);
  v->desc = d;
  v->texture = Ref<Texture2D>(t);
  v->first_mip = mip;
  *out = v;
  return S_OK;
}

// The render target version without the back buffer exception, and with the format required to be
// a depth format.
HRESULT STDMETHODCALLTYPE Device::CreateDepthStencilView(ID3D11Resource* pResource,
                                                         const D3D11_DEPTH_STENCIL_VIEW_DESC* pDesc,
                                                         ID3D11DepthStencilView** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateDepthStencilView", &hr)) return hr;
  Check c{"CreateDepthStencilView"};
  Texture2D* t = viewed_texture(c, pResource, this);
  if (t == nullptr) return E_INVALIDARG;
  if (!bind_check(c, *t, D3D11_BIND_DEPTH_STENCIL, "DEPTH_STENCIL")) return E_INVALIDARG;
  bool ms = t->desc.SampleDesc.Count > 1;
  D3D11_DEPTH_STENCIL_VIEW_DESC d{};
  if (pDesc) {
    d = *pDesc;
  } else {
    d.Format = t->desc.Format;
    d.ViewDimension = ms ? D3D11_DSV_DIMENSION_TEXTURE2DMS : D3D11_DSV_DIMENSION_TEXTURE2D;
  }
  // The test is on the view's format and not on the texture's, as CreateTexture2D also allows
  // typeless textures as depth targets.
  c.require(format_info(d.Format).depth,
            format("view format {} is not a depth format", format_name(d.Format)));
  c.require(view_compatible(t->desc.Format, d.Format),
            format("view format {} does not fit texture format {}", format_name(d.Format),
                   format_name(t->desc.Format)));
  // The flags would mark depth or stencil as read-only; a view that asks for this is refused, not
  // quietly made writable.
  c.require(d.Flags == 0, "read-only depth views are not supported");
  UINT mip = 0;
  if (ms) {
    c.require(d.ViewDimension == D3D11_DSV_DIMENSION_TEXTURE2DMS, "a multisampled texture needs TEXTURE2DMS");
  } else {
    c.require(
        d.ViewDimension == D3D11_DSV_DIMENSION_TEXTURE2D,
        format("view dimension {} for a single-sampled 2D texture", static_cast<UINT>(d.ViewDimension)));
    mip = d.Texture2D.MipSlice;
    c.require(mip < t->desc.MipLevels,
              format("mip slice {} of a texture with {} mips", mip, t->desc.MipLevels));
  }
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* v = finish(new DepthStencilView, "ID3D11DepthStencilView", this);
  v->desc = d;
  v->texture = Ref<Texture2D>(t);
  v->first_mip = mip;
  *out = v;
  return S_OK;
}

// Works in two passes. The first turns the caller's elements into InputElement records, resolving
// offsets and rejecting duplicates. The second walks the inputs of the vertex shader and gives the
// matching element its shader location. The bytecode is needed for this second pass, so a layout
// is tied to the input signature it was made with.
HRESULT STDMETHODCALLTYPE Device::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* pElements, UINT count,
                                                    const void* code, SIZE_T length,
                                                    ID3D11InputLayout** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateInputLayout", &hr)) return hr;
  Check c{"CreateInputLayout"};
  std::optional<ShaderCode> shader = deserialize(code, length);
  if (!c.require(shader.has_value(), "the bytecode is not compiled shader code")) return E_INVALIDARG;
  if (!c.require(shader->stage == Stage::Vertex, "the bytecode is not a vertex shader")) return E_INVALIDARG;
  if (!c.require(count <= 32, format("{} elements (at most 32)", count))) return E_INVALIDARG;
  if (!c.require(count == 0 || pElements != nullptr, "no element array")) return E_INVALIDARG;
  std::vector<InputElement> elements;
  // For each input slot, the byte just after the element last handled there. This is where an
  // appended element goes.
  std::array<UINT, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT> next{};
  // Stops after the first broken rule, since later elements could depend on a bad offset.
  for (UINT i = 0; i < count && c.ok; ++i) {
    const D3D11_INPUT_ELEMENT_DESC& e = pElements[i];
    InputElement el;
    if (!c.require(e.SemanticName != nullptr && e.SemanticName[0] != 0,
                   format("element {} has no semantic", i)))
      break;
    // Stored in capitals so that the duplicate test and the search by the shader's names can use
    // ==.
    el.semantic = upper(e.SemanticName);
    el.index = e.SemanticIndex;
    el.format = e.Format;
    el.slot = e.InputSlot;
    el.per_instance = e.InputSlotClass == D3D11_INPUT_PER_INSTANCE_DATA;
    el.step_rate = e.InstanceDataStepRate;
    c.require(is_vertex_format(e.Format), format("element {} ({}{}): {} is not a vertex format", i,
                                                 el.semantic, el.index, format_name(e.Format)));
    // Must leave the loop at once: the slot indexes `next` a few lines below.
    if (!c.require(e.InputSlot < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT,
                   format("element {}: input slot {} (at most 31)", i, e.InputSlot)))
      break;
    c.require(
        e.InputSlotClass == D3D11_INPUT_PER_VERTEX_DATA || e.InputSlotClass == D3D11_INPUT_PER_INSTANCE_DATA,
        format("element {}: unknown slot class", i));
    // A step rate says how many instances share one value, so it has no meaning for per-vertex
    // data.
    c.require(el.per_instance || e.InstanceDataStepRate == 0,
              format("element {}: per-vertex data with step rate {}", i, e.InstanceDataStepRate));
    // Appending follows the previous element of the same slot, including one with an explicit
    // offset. In an empty slot a three-float position gets 0 and sets next to 12; an appended
    // R8G8B8A8 colour gets 12 and sets next to 16. Other slots keep their own count.
    el.offset = e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? next[e.InputSlot] : e.AlignedByteOffset;
    c.require(el.offset % 4 == 0, format("element {}: offset {} is not a multiple of 4", i, el.offset));
    next[e.InputSlot] = el.offset + format_info(e.Format).bytes;
    // Compared with the elements already accepted, so the element is pushed only after this loop.
    // Name and index together must be unique: TEXCOORD0 and TEXCOORD1 may stand side by side.
    for (const InputElement& o : elements)
      c.require(!(o.semantic == el.semantic && o.index == el.index),
                format("semantic {}{} appears twice", el.semantic, el.index));
    elements.push_back(el);
  }
  for (const SignatureElement& in : shader->inputs) {
    if (!c.ok) break;
    // System values such as SV_VertexID are supplied by the pipeline and not by a vertex buffer,
    // so no element has to match them.
    if (in.semantic.rfind("SV_", 0) == 0) continue;
    auto it = std::find_if(elements.begin(), elements.end(), [&](const InputElement& e) {
      return e.semantic == in.semantic && e.index == in.index;
    });
    // The match is required in one direction: an input without an element is an error, while an
    // element the shader does not read is accepted.
    if (!c.require(it != elements.end(),
                   format("the vertex shader reads {}{}, which no element provides", in.semantic, in.index)))
      break;
    FormatInfo fi = format_info(it->format);
    // Float and integer inputs are fetched in different ways, so no conversion between the two
    // kinds is assumed.
    c.require(fi.is_float == in.is_float,
              format("{}{}: {} does not match the shader's {} input", in.semantic, in.index,
                     format_name(it->format), in.is_float ? "float" : "integer"));
    // Written into the local list, which is moved into the layout below. An element without a
    // matching input gets no location here.
    it->location = in.location;
  }
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* l = finish(new InputLayout, "ID3D11InputLayout", this);
  l->elements = std::move(elements);
  // Copied, because the decoded shader is local to this call.
  l->signature = shader->inputs;
  *out = l;
  return S_OK;
}

namespace {

// Common body of the vertex and pixel shader methods. The bytecode is decoded, its stage compared
// with the one asked for, and the result shown to the executor, which can refuse it. T is the
// concrete shader class that will be made.
template <class T>
HRESULT create_shader(Device* device, const char* call, const char* type, Stage stage, const void* code,
                      SIZE_T length, ID3D11ClassLinkage* linkage, T** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected(call, &hr)) return hr;
  Check c{call};
  c.require(linkage == nullptr, "class linkage is not supported");
  std::optional<ShaderCode> shader = deserialize(code, length);
  // Returns at once, as the stage test reads through the decoded shader.
  if (!c.require(shader.has_value(), "the bytecode is not compiled shader code")) return E_INVALIDARG;
  c.require(shader->stage == stage,
            format("the bytecode is a {} shader", shader->stage == Stage::Vertex ? "vertex" : "pixel"));
  if (!c.ok) return E_INVALIDARG;
  std::string message;
  // Comes before the test of `out`, so a call that only validates also learns whether the executor
  // accepts the shader. A refusal is reported with the executor's own message.
  if (!device->executor->shader_created(*shader, &message)) {
    report(call, static_cast<const ObjectBase*>(nullptr), message);
    return E_INVALIDARG;
  }
  if (out == nullptr) return S_FALSE;
  T* s = finish(new T, type, device);
  // The code is moved out of the local, so this must stay after the last use of `shader`. It is
  // shared and const: other holders can keep it without a copy, and none can change it.
  s->code = std::make_shared<const ShaderCode>(std::move(*shader));
  *out = s;
  return S_OK;
}

}  // namespace

// Uses a local of the concrete class because a pointer to an interface pointer cannot be passed as
// a pointer to a class pointer. The local stays null on failure, so `out` does too. A null `out`
// is passed on as null to keep the S_FALSE case working.
HRESULT STDMETHODCALLTYPE Device::CreateVertexShader(const void* code, SIZE_T length,
                                                     ID3D11ClassLinkage* linkage, ID3D11VertexShader** out) {
  VertexShader* s = nullptr;
  HRESULT hr = create_shader(this, "CreateVertexShader", "ID3D11VertexShader", Stage::Vertex, code, length,
                             linkage, out ? &s : nullptr);
  if (out) *out = s;
  return hr;
}

// Same handling as CreateVertexShader, with the pixel stage and class.
HRESULT STDMETHODCALLTYPE Device::CreatePixelShader(const void* code, SIZE_T length,
                                                    ID3D11ClassLinkage* linkage, ID3D11PixelShader** out) {
  PixelShader* s = nullptr;
  HRESULT hr = create_shader(this, "CreatePixelShader", "ID3D11PixelShader", Stage::Pixel, code, length,
                             linkage, out ? &s : nullptr);
  if (out) *out = s;
  return hr;
}

HRESULT STDMETHODCALLTYPE Device::CreateBlendState(const D3D11_BLEND_DESC* pDesc, ID3D11BlendState** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateBlendState", &hr)) return hr;
  Check c{"CreateBlendState"};
  if (!c.require(pDesc != nullptr, "no description")) return E_INVALIDARG;
  // Without independent blending only the first entry counts, so the other seven may hold anything
  // and are not checked.
  UINT targets = pDesc->IndependentBlendEnable ? 8 : 1;
  for (UINT i = 0; i < targets && c.ok; ++i) {
    const D3D11_RENDER_TARGET_BLEND_DESC& r = pDesc->RenderTarget[i];
    // Four bits, one per colour channel. Checked before the skip below because the mask applies to
    // writes without blending as well.
    c.require(r.RenderTargetWriteMask <= 15,
              format("target {}: write mask 0x{:x}", i, r.RenderTargetWriteMask));
    // With blending off the factors and operations are unused, so zeros in them are accepted.
    if (!r.BlendEnable) continue;
    c.require(valid_blend(r.SrcBlend) && valid_blend(r.DestBlend) && valid_blend(r.SrcBlendAlpha) &&
                  valid_blend(r.DestBlendAlpha),
              format("target {}: unknown blend factor", i));
    c.require(valid_blend_op(r.BlendOp) && valid_blend_op(r.BlendOpAlpha),
              format("target {}: unknown blend op", i));
  }
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* s = finish(new BlendState, "ID3D11BlendState", this);
  s->desc = *pDesc;
  *out = s;
  return S_OK;
}

// The rules apply whether or not depth or stencil is enabled. A zero-filled description is
// therefore refused, since 0 is neither a comparison nor a stencil operation.
HRESULT STDMETHODCALLTYPE Device::CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC* pDesc,
                                                          ID3D11DepthStencilState** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateDepthStencilState", &hr)) return hr;
  Check c{"CreateDepthStencilState"};
  if (!c.require(pDesc != nullptr, "no description")) return E_INVALIDARG;
  const D3D11_DEPTH_STENCIL_DESC& d = *pDesc;
  c.require(d.DepthWriteMask == D3D11_DEPTH_WRITE_MASK_ZERO || d.DepthWriteMask == D3D11_DEPTH_WRITE_MASK_ALL,
            "unknown depth write mask");
  c.require(valid_comparison(d.DepthFunc),
            format("depth function {} is not a comparison", static_cast<UINT>(d.DepthFunc)));
  // Both faces go through the same rules, so a caller has to fill in the back face even when it is
  // culled.
  for (const D3D11_DEPTH_STENCILOP_DESC* f : {&d.FrontFace, &d.BackFace}) {
    c.require(valid_stencil_op(f->StencilFailOp) && valid_stencil_op(f->StencilDepthFailOp) &&
                  valid_stencil_op(f->StencilPassOp),
              "unknown stencil operation");
    c.require(valid_comparison(f->StencilFunc), "stencil function is not a comparison");
  }
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* s = finish(new DepthStencilState, "ID3D11DepthStencilState", this);
  s->desc = d;
  *out = s;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::CreateRasterizerState(const D3D11_RASTERIZER_DESC* pDesc,
                                                        ID3D11RasterizerState** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateRasterizerState", &hr)) return hr;
  Check c{"CreateRasterizerState"};
  if (!c.require(pDesc != nullptr, "no description")) return E_INVALIDARG;
  c.require(pDesc->FillMode == D3D11_FILL_SOLID || pDesc->FillMode == D3D11_FILL_WIREFRAME,
            "unknown fill mode");
  c.require(pDesc->CullMode >= D3D11_CULL_NONE && pDesc->CullMode <= D3D11_CULL_BACK, "unknown cull mode");
  // NaN is the one value that differs from itself, so these comparisons fail exactly for NaN.
  c.require(pDesc->DepthBiasClamp == pDesc->DepthBiasClamp &&
                pDesc->SlopeScaledDepthBias == pDesc->SlopeScaledDepthBias,
            "depth bias is not a number");
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* s = finish(new RasterizerState, "ID3D11RasterizerState", this);
  s->desc = *pDesc;
  *out = s;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::CreateSamplerState(const D3D11_SAMPLER_DESC* pDesc,
                                                     ID3D11SamplerState** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateSamplerState", &hr)) return hr;
  Check c{"CreateSamplerState"};
  if (!c.require(pDesc != nullptr, "no description")) return E_INVALIDARG;
  const D3D11_SAMPLER_DESC& d = *pDesc;
  c.require(valid_filter(d.Filter), format("unknown filter 0x{:x}", static_cast<UINT>(d.Filter)));
  c.require(valid_address(d.AddressU) && valid_address(d.AddressV) && valid_address(d.AddressW),
            "unknown address mode");
  // The anisotropic bit, which valid_filter accepts only together with the three linear bits. With
  // it the sample count must be 1 to 16; without it 0 is fine too, as the field is unused.
  bool anisotropic = (d.Filter & 0x40u) != 0;
  if (anisotropic)
    c.require(d.MaxAnisotropy >= 1 && d.MaxAnisotropy <= D3D11_MAX_MAXANISOTROPY,
              format("MaxAnisotropy {} is outside 1..16", d.MaxAnisotropy));
  else
    c.require(d.MaxAnisotropy <= D3D11_MAX_MAXANISOTROPY,
              format("MaxAnisotropy {} is above 16", d.MaxAnisotropy));
  // The comparison function is checked only for comparison filters, so other samplers may leave it
  // at 0.
  if (d.Filter & 0x80u)
    c.require(valid_comparison(d.ComparisonFunc), "a comparison filter needs a comparison function");
  // Equal limits are allowed and pin sampling to one level.
  c.require(!(d.MinLOD > d.MaxLOD), format("MinLOD {} is above MaxLOD {}", d.MinLOD, d.MaxLOD));
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* s = finish(new SamplerState, "ID3D11SamplerState", this);
  s->desc = d;
  *out = s;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::CreateQuery(const D3D11_QUERY_DESC* pDesc, ID3D11Query** out) {
  HRESULT hr;
  if (out) *out = nullptr;
  if (injected("CreateQuery", &hr)) return hr;
  Check c{"CreateQuery"};
  if (!c.require(pDesc != nullptr, "no description")) return E_INVALIDARG;
  // The accepted types are the enum's first four: EVENT, OCCLUSION, TIMESTAMP and
  // TIMESTAMP_DISJOINT. Query::GetDataSize has a case for these same four, so a type added here
  // needs a size there.
  c.require(pDesc->Query <= D3D11_QUERY_TIMESTAMP_DISJOINT,
            format("query type {} is not supported", static_cast<UINT>(pDesc->Query)));
  c.require(pDesc->MiscFlags == 0, "query misc flags are not supported");
  if (!c.ok) return E_INVALIDARG;
  if (out == nullptr) return S_FALSE;
  auto* q = finish(new Query, "ID3D11Query", this);
  q->desc = *pDesc;
  *out = q;
  return S_OK;
}

// The size in bytes of the result for this query type: 4 for an event's BOOL, 8 for a sample count
// or a timestamp, and the whole structure for the disjoint query. The 0 at the end is not reached
// for queries made by CreateQuery, which refuses other types.
UINT STDMETHODCALLTYPE Query::GetDataSize() {
  switch (desc.Query) {
    case D3D11_QUERY_EVENT:
      return sizeof(BOOL);
    case D3D11_QUERY_OCCLUSION:
      return sizeof(UINT64);
    case D3D11_QUERY_TIMESTAMP:
      return sizeof(UINT64);
    case D3D11_QUERY_TIMESTAMP_DISJOINT:
      return sizeof(D3D11_QUERY_DATA_TIMESTAMP_DISJOINT);
  }
  return 0;
}

}  // namespace d3d11_standin

// Entry point ---------------------------------------------------------------

using namespace d3d11_standin;

// Checks the arguments, settles the feature level, picks an executor and only then makes the
// device. Both returned pointers lead to the same allocation, because the context is a member of
// the device.
HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software,
                                 UINT Flags, const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels,
                                 UINT SDKVersion, ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                                 ID3D11DeviceContext** ppImmediateContext) {
  if (ppDevice) *ppDevice = nullptr;
  if (ppImmediateContext) *ppImmediateContext = nullptr;
  HRESULT hr;
  if (injected("D3D11CreateDevice", &hr)) return hr;
  Check c{"D3D11CreateDevice"};
  c.require(SDKVersion == D3D11_SDK_VERSION, format("SDK version {} (expected 7)", SDKVersion));
  // An explicit adapter already fixes the driver, so D3D11 wants UNKNOWN with one and a real
  // driver type without one.
  c.require(
      pAdapter == nullptr ? DriverType != D3D_DRIVER_TYPE_UNKNOWN : DriverType == D3D_DRIVER_TYPE_UNKNOWN,
      "with an adapter the driver type must be UNKNOWN, without one it must not be");
  c.require(Software == nullptr, "no software rasteriser module is supported");
  c.require((Flags & ~(D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_SINGLETHREADED |
                       D3D11_CREATE_DEVICE_DEBUG)) == 0,
            format("flags 0x{:x} are not supported", Flags));
  if (!c.ok) return E_INVALIDARG;
  // A null list leaves the choice to the runtime and is taken as 11_0. A given list must contain
  // 11_0 somewhere; one that asks for other levels alone, or has a length of 0, ends in
  // E_INVALIDARG.
  bool has_11_0 = pFeatureLevels == nullptr;
  for (UINT i = 0; pFeatureLevels && i < FeatureLevels; ++i)
    if (pFeatureLevels[i] == D3D_FEATURE_LEVEL_11_0) has_11_0 = true;
  if (!has_11_0) return E_INVALIDARG;
  // Written before the early return below, so a caller can ask for the feature level without
  // making a device.
  if (pFeatureLevel) *pFeatureLevel = D3D_FEATURE_LEVEL_11_0;
  // No executor is built for such a query, so it does not touch OpenGL.
  if (ppDevice == nullptr && ppImmediateContext == nullptr) return S_FALSE;

  std::unique_ptr<Executor> executor;
  Settings& s = settings();
  // Three outcomes: the Null setting skips OpenGL; the Gl setting makes a missing OpenGL an error;
  // otherwise failure prints a warning and falls through to the null executor.
  if (s.executor != test::Executor::Null) {
    std::string message;
    executor = make_gl_executor(&message);
    if (!executor) {
      if (s.executor == test::Executor::Gl) {
        report("D3D11CreateDevice", static_cast<const ObjectBase*>(nullptr),
               format("the OpenGL executor is unavailable: {}", message));
        return DXGI_ERROR_UNSUPPORTED;
      }
      // Straight to standard error, in the shape of the engine's log records.
      std::fprintf(stderr, "[WARN] d3d11_standin: drawing nothing (null executor): %s\n", message.c_str());
    }
  }
  // Reached with an empty pointer either by choice or after the fallback, so the device below has
  // an executor in both cases.
  if (!executor) executor = make_null_executor();
  // Records which executor was really chosen, which may differ from the one requested. It has to
  // be read before the pointer is moved into the device.
  s.active = executor->kind();
  auto* device = new Device;
  // Registered directly and not through finish, which would give the device a counted reference to
  // itself.
  register_object(device, "ID3D11Device");
  // Must be in place before the device is handed out, since the create methods use the executor
  // without testing it.
  device->executor = std::move(executor);
  if (ppImmediateContext) {
    *ppImmediateContext = &device->context;
    // The device starts with one reference, enough for one returned pointer. When the caller takes
    // both, a second is added, so that releasing device and context in either order ends at zero.
    if (ppDevice) device->add_ref();
  }
  if (ppDevice) *ppDevice = device;
  return S_OK;
}
