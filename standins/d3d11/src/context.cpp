// The immediate context: its state, the checks at each call and draw, and the
// hand-over of validated work to the executor.

#include <algorithm>
#include <cstring>

#include "executor.hpp"
#include "front.hpp"
#include "text.hpp"

namespace d3d11_standin {
namespace {

// Turns an interface pointer from the caller into the front's own object, or null if it cannot be
// used. A null argument returns null with no report, because that is how a caller unbinds a slot.
// An object that is dead, of another kind or from another device is reported and also becomes
// null, so the slot ends up empty. Callers that must tell the two nulls apart test the original
// pointer again.
template <class T, class I>
T* live(const Device* device, const char* call, I* object, const char* slot_text) {
  if (object == nullptr) return nullptr;
  ObjectBase* b = base_of(object);
  auto* t = dynamic_cast<T*>(b);
  // A failed cast and a dead object share one report. This test has to come before the device
  // comparison, which dereferences t.
  if (t == nullptr || t->dead) {
    report(call, b, format("{} was released before it was bound", slot_text));
    return nullptr;
  }
  if (t->device.get() != device) {
    report(call, b, "belongs to another device");
    return nullptr;
  }
  return t;
}

// Checks that start..start+count fits below limit and reports if not. The callers then return
// without touching any slot, so a bad range changes nothing.
bool slot_range(const char* call, UINT start, UINT count, UINT limit) {
  // Comparing count with limit - start, rather than adding start and count, cannot wrap around.
  // With limit 14, start 12 and count 4, the test is 4 > 2 and the call is refused. The first half
  // keeps the subtraction from going below zero.
  if (start >= limit || count > limit - start) {
    report(call, static_cast<const ObjectBase*>(nullptr),
           format("slots {}..{} are outside 0..{}", start, start + count, limit - 1));
    return false;
  }
  return true;
}

// Shared body of the constant buffer setters. The slot limit is N, the size of the state array
// itself, so the check cannot drift from the storage. A null array unbinds the whole range.
template <std::size_t N>
void set_buffers(const Device* device, const char* call, std::array<Ref<Buffer>, N>& slots, UINT start,
                 UINT count, ID3D11Buffer* const* buffers, UINT flag, const char* flag_name) {
  if (!slot_range(call, start, count, N)) return;
  for (UINT i = 0; i < count; ++i) {
    Buffer* b = live<Buffer>(device, call, buffers ? buffers[i] : nullptr, "the buffer");
    // A buffer without the needed bind flag is reported and its slot is emptied. The previous
    // binding does not survive, so a later draw that reads the slot is reported as well.
    if (b && !(b->desc.BindFlags & flag)) {
      report(call, b, format("bound at slot {} without the {} bind flag", start + i, flag_name));
      b = nullptr;
    }
    slots[start + i] = Ref<Buffer>(b);
  }
}

template <class T, class I, std::size_t N>
void set_objects(const Device* device, const char* call, std::array<Ref<T>, N>& slots, UINT start, UINT count,
                 I* const* objects, const char* what) {
  if (!slot_range(call, start, count, N)) return;
  for (UINT i = 0; i < count; ++i)
    slots[start + i] = Ref<T>(live<T>(device, call, objects ? objects[i] : nullptr, what));
}

// Primitive count for one instance, used for the draw log. Incomplete primitives are dropped: 7
// vertices make 2 triangles as a list and 5 as a strip. The count guards keep short strips from
// wrapping below zero, and other topologies count as 0. Cut indices inside a strip are not taken
// into account.
UINT64 primitives(D3D11_PRIMITIVE_TOPOLOGY t, UINT count) {
  switch (t) {
    case D3D11_PRIMITIVE_TOPOLOGY_POINTLIST:
      return count;
    case D3D11_PRIMITIVE_TOPOLOGY_LINELIST:
      return count / 2;
    case D3D11_PRIMITIVE_TOPOLOGY_LINESTRIP:
      return count >= 2 ? count - 1 : 0;
    case D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST:
      return count / 3;
    case D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP:
      return count >= 3 ? count - 2 : 0;
    default:
      return 0;
  }
}

// Largest index read by a draw, from the front's copy of the index bytes.
UINT scan_indices(const Buffer& ib, DXGI_FORMAT format, UINT offset, UINT start, UINT count) {
  UINT size = format == DXGI_FORMAT_R16_UINT ? 2 : 4;
  // There is no bounds check here. The caller must already have shown that the whole range lies
  // inside the buffer, as validate_draw does before it calls max_index.
  const std::uint8_t* p = ib.bytes.data() + offset + std::size_t{start} * size;
  UINT top = 0;
  if (size == 2) {
    for (UINT i = 0; i < count; ++i) {
      std::uint16_t v;
      // memcpy is used because offset may leave p unaligned for the index type; IASetIndexBuffer
      // reports such an offset but still binds the buffer.
      std::memcpy(&v, p + std::size_t{i} * 2, 2);
      // The all-ones index is the strip cut value, not a vertex, so it must not raise the maximum.
      // Indices 0, 7, 0xffff, 3 give 7. If the range holds nothing but cuts, the result is 0.
      if (v != 0xffff) top = std::max<UINT>(top, v);
    }
  } else {
    for (UINT i = 0; i < count; ++i) {
      std::uint32_t v;
      std::memcpy(&v, p + std::size_t{i} * 4, 4);
      if (v != 0xffffffffu) top = std::max<UINT>(top, v);
    }
  }
  return top;
}

// Remembers the last scan in the buffer, so repeating the same draw does not walk the indices
// again. There is one entry per buffer: draws that alternate between two ranges rescan each time.
UINT max_index(Buffer& ib, DXGI_FORMAT format, UINT offset, UINT start, UINT count) {
  Buffer::IndexScan& c = ib.scan;
  // The key has to hold everything the scan depends on. The version stands for the contents, so
  // code that changes the bytes must also raise it or a stale maximum is returned.
  if (c.version != ib.version || c.offset != offset || c.start != start || c.count != count ||
      c.format != format)
    c = {ib.version, offset, start, count, format, scan_indices(ib, format, offset, start, count)};
  return c.max;
}

}  // namespace

HRESULT STDMETHODCALLTYPE Context::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == __uuidof(ID3D11DeviceContext) || riid == __uuidof(ID3D11DeviceChild) ||
      riid == __uuidof(IUnknown)) {
    *out = static_cast<ID3D11DeviceContext*>(this);
    // Goes through the context's own AddRef, so the reference is counted on the device.
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// The immediate context shares its device's reference count.
ULONG STDMETHODCALLTYPE Context::AddRef() {
  return owner->AddRef();
}
ULONG STDMETHODCALLTYPE Context::Release() {
  return owner->release("Release (immediate context)");
}
void STDMETHODCALLTYPE Context::GetDevice(ID3D11Device** out) {
  if (out == nullptr) return;
  *out = owner;
  // The caller receives a reference of its own, as COM requires for a returned interface, and has
  // to release it.
  owner->add_ref();
}

void STDMETHODCALLTYPE Context::VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
  set_buffers(owner, "VSSetConstantBuffers", state.vs_cb, start, count, buffers, D3D11_BIND_CONSTANT_BUFFER,
              "CONSTANT_BUFFER");
}
void STDMETHODCALLTYPE Context::PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
  set_buffers(owner, "PSSetConstantBuffers", state.ps_cb, start, count, buffers, D3D11_BIND_CONSTANT_BUFFER,
              "CONSTANT_BUFFER");
}
void STDMETHODCALLTYPE Context::VSSetShaderResources(UINT start, UINT count,
                                                     ID3D11ShaderResourceView* const* views) {
  set_objects(owner, "VSSetShaderResources", state.vs_srv, start, count, views, "the view");
}
void STDMETHODCALLTYPE Context::PSSetShaderResources(UINT start, UINT count,
                                                     ID3D11ShaderResourceView* const* views) {
  set_objects(owner, "PSSetShaderResources", state.ps_srv, start, count, views, "the view");
}
void STDMETHODCALLTYPE Context::VSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) {
  set_objects(owner, "VSSetSamplers", state.vs_sampler, start, count, samplers, "the sampler");
}
void STDMETHODCALLTYPE Context::PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) {
  set_objects(owner, "PSSetSamplers", state.ps_sampler, start, count, samplers, "the sampler");
}

void STDMETHODCALLTYPE Context::VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*,
                                            UINT instances) {
  // Class instances are only reported. The shader is still bound, so the draws that follow can go
  // on.
  if (instances != 0) report("VSSetShader", shader, "class instances are not supported");
  state.vs = Ref<VertexShader>(live<VertexShader>(owner, "VSSetShader", shader, "the shader"));
}
void STDMETHODCALLTYPE Context::PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*,
                                            UINT instances) {
  if (instances != 0) report("PSSetShader", shader, "class instances are not supported");
  // Null is a valid pixel shader here. validate_draw insists on a vertex shader only and skips the
  // pixel stage when none is bound.
  state.ps = Ref<PixelShader>(live<PixelShader>(owner, "PSSetShader", shader, "the shader"));
}
void STDMETHODCALLTYPE Context::IASetInputLayout(ID3D11InputLayout* layout) {
  state.layout = Ref<InputLayout>(live<InputLayout>(owner, "IASetInputLayout", layout, "the input layout"));
}

void STDMETHODCALLTYPE Context::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers,
                                                   const UINT* strides, const UINT* offsets) {
  const char* call = "IASetVertexBuffers";
  if (!slot_range(call, start, count, D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT)) return;
  // All three arrays are needed as soon as count is above zero. The test comes before the loop, so
  // a refused call leaves every slot as it was.
  if (count > 0 && (buffers == nullptr || strides == nullptr || offsets == nullptr)) {
    report(call, static_cast<const ObjectBase*>(nullptr), "null buffer, stride or offset array");
    return;
  }
  for (UINT i = 0; i < count; ++i) {
    Buffer* b = live<Buffer>(owner, call, buffers[i], "the buffer");
    if (b && !(b->desc.BindFlags & D3D11_BIND_VERTEX_BUFFER)) {
      report(call, b, format("bound at slot {} without the VERTEX_BUFFER bind flag", start + i));
      b = nullptr;
    }
    // Buffer, stride and offset of a slot are replaced together. Stride and offset are stored even
    // when the buffer was refused; validate_draw reads them only for a slot that holds a buffer.
    state.vb[start + i] = Ref<Buffer>(b);
    state.vb_stride[start + i] = strides[i];
    state.vb_offset[start + i] = offsets[i];
  }
}

void STDMETHODCALLTYPE Context::IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT fmt, UINT offset) {
  const char* call = "IASetIndexBuffer";
  Buffer* b = live<Buffer>(owner, call, buffer, "the buffer");
  if (b && !(b->desc.BindFlags & D3D11_BIND_INDEX_BUFFER)) {
    report(call, b, "bound without the INDEX_BUFFER bind flag");
    b = nullptr;
  }
  // Clearing b keeps a rule that later code relies on: whenever state.ib is set, its format is
  // R16_UINT or R32_UINT. That is why validate_draw and scan_indices can take anything other than
  // R16_UINT as 4 bytes wide. The format is not checked when no buffer is bound.
  if (b && fmt != DXGI_FORMAT_R16_UINT && fmt != DXGI_FORMAT_R32_UINT) {
    report(call, b, format("index format {} (R16_UINT or R32_UINT)", format_name(fmt)));
    b = nullptr;
  }
  // Reported only, the buffer stays bound. Offset 6 is fine for 16-bit indices but not for 32-bit
  // ones, since 6 % 4 is 2.
  if (b && offset % (fmt == DXGI_FORMAT_R16_UINT ? 2 : 4) != 0)
    report(call, b, "offset is not index-aligned");
  state.ib = Ref<Buffer>(b);
  state.ib_format = fmt;
  state.ib_offset = offset;
}

void STDMETHODCALLTYPE Context::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
  // The enum is compared by value, so topologies after TRIANGLESTRIP are reported here. They are
  // stored all the same, and the draw log counts 0 primitives for them. UNDEFINED passes without a
  // report until a draw finds it.
  if (topology > D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP)
    report("IASetPrimitiveTopology", static_cast<const ObjectBase*>(nullptr),
           format("topology {} is not supported", static_cast<UINT>(topology)));
  state.topology = topology;
}

void STDMETHODCALLTYPE Context::OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                                   ID3D11DepthStencilView* dsv) {
  const char* call = "OMSetRenderTargets";
  // Each call starts a new pass, even one that binds the same targets or is reported below. Draw
  // records carry this number, which lets the log be grouped by pass.
  ++passes;
  if (count > D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT) {
    report(call, static_cast<const ObjectBase*>(nullptr), format("{} render targets (at most 8)", count));
    count = D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT;
  }
  // Runs over all eight slots, not just count, so targets left from an earlier call are unbound.
  // With count 1, slots 1 to 7 become empty. Null views have the same effect for every slot.
  for (UINT i = 0; i < D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT; ++i)
    state.rtv[i] = Ref<RenderTargetView>(
        i < count && views ? live<RenderTargetView>(owner, call, views[i], "the view") : nullptr);
  state.dsv = Ref<DepthStencilView>(live<DepthStencilView>(owner, call, dsv, "the view"));
}

void STDMETHODCALLTYPE Context::OMSetBlendState(ID3D11BlendState* blend, const FLOAT factor[4], UINT mask) {
  state.blend = Ref<BlendState>(live<BlendState>(owner, "OMSetBlendState", blend, "the state"));
  // A null factor means 1 in all four channels, as in D3D11. The values are copied, so the
  // caller's array need not outlive the call.
  state.blend_factor = factor ? std::array<FLOAT, 4>{factor[0], factor[1], factor[2], factor[3]}
                              : std::array<FLOAT, 4>{1, 1, 1, 1};
  state.sample_mask = mask;
}
void STDMETHODCALLTYPE Context::OMSetDepthStencilState(ID3D11DepthStencilState* depth, UINT ref) {
  state.depth =
      Ref<DepthStencilState>(live<DepthStencilState>(owner, "OMSetDepthStencilState", depth, "the state"));
  state.stencil_ref = ref;
}
void STDMETHODCALLTYPE Context::RSSetState(ID3D11RasterizerState* raster) {
  state.raster = Ref<RasterizerState>(live<RasterizerState>(owner, "RSSetState", raster, "the state"));
}
void STDMETHODCALLTYPE Context::RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) {
  const char* call = "RSSetViewports";
  if (count > D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE ||
      (count > 0 && viewports == nullptr)) {
    report(call, static_cast<const ObjectBase*>(nullptr), format("{} viewports", count));
    return;
  }
  // The new list replaces the old one entirely, and a count of 0 leaves none, which a draw then
  // reports. Storing comes before the checks below: a viewport with a bad depth range or size is
  // reported but stays set.
  state.viewports.assign(viewports, viewports + count);
  for (UINT i = 0; i < count; ++i) {
    const D3D11_VIEWPORT& v = viewports[i];
    // Written as a negated conjunction so that NaN is reported too, because every comparison with
    // NaN is false. The size test below works the same way.
    if (!(v.MinDepth >= 0 && v.MinDepth <= 1 && v.MaxDepth >= 0 && v.MaxDepth <= 1 &&
          v.MinDepth <= v.MaxDepth))
      report(call, static_cast<const ObjectBase*>(nullptr),
             format("viewport {}: depth range {}..{} is outside 0..1", i, v.MinDepth, v.MaxDepth));
    if (!(v.Width >= 0 && v.Height >= 0))
      report(call, static_cast<const ObjectBase*>(nullptr), format("viewport {}: negative size", i));
  }
}

// Writes into the front's copy first and then tells the executor which part changed. All checks
// come before the first write, so a refused call alters neither side. The depth pitch is unnamed
// because only a single slice can be updated.
void STDMETHODCALLTYPE Context::UpdateSubresource(ID3D11Resource* resource, UINT sub, const D3D11_BOX* box,
                                                  const void* data, UINT row_pitch, UINT) {
  const char* call = "UpdateSubresource";
  ObjectBase* base = resource_base(resource);
  if (data == nullptr) {
    report(call, base, "no source data");
    return;
  }
  if (Buffer* b = as_buffer(resource)) {
    if (b->device.get() != owner) return report(call, b, "belongs to another device");
    if (sub != 0) return report(call, b, format("subresource {} of a buffer", sub));
    if (b->desc.Usage == D3D11_USAGE_IMMUTABLE) return report(call, b, "the buffer is IMMUTABLE");
    UINT left = 0, right = b->desc.ByteWidth;
    if (box) {
      // D3D11 takes constant buffer updates only as a whole, so a box is refused even if it spans
      // the entire buffer.
      if (b->desc.BindFlags & D3D11_BIND_CONSTANT_BUFFER)
        return report(call, b, "a constant buffer is updated whole: no box");
      // Tested before the bounds, so an empty box is ignored without a report even when it lies
      // outside the buffer.
      if (box->left >= box->right || box->top >= box->bottom || box->front >= box->back)
        return;  // empty: no-op
      // A buffer counts as one row of one slice, hence top 0, bottom 1, front 0 and back 1. left
      // and right are byte offsets, and right is exclusive.
      if (box->right > b->desc.ByteWidth || box->top != 0 || box->bottom != 1 || box->front != 0 ||
          box->back != 1)
        return report(call, b,
                      format("box {}..{} (rows {}..{}, slices {}..{}) is outside the buffer", box->left,
                             box->right, box->top, box->bottom, box->front, box->back));
      left = box->left;
      right = box->right;
    }
    // The box moves the destination only; the source is read from its first byte. A box from 16 to
    // 48 copies data[0..31] to bytes 16..47. Without a box, data must hold ByteWidth bytes.
    std::memcpy(b->bytes.data() + left, data, right - left);
    // Makes the index scan cached in this buffer stale, so the next indexed draw that needs the
    // largest index scans the new contents.
    ++b->version;
    // Comes after the copy and the version change, so the executor is told once the front's bytes
    // are up to date.
    owner->executor->buffer_written(*b, left, right - left);
    return;
  }
  Texture2D* t = as_texture(resource);
  if (t == nullptr) return report(call, base, "the resource is not live");
  if (t->device.get() != owner) return report(call, t, "belongs to another device");
  // The subresource number is used directly as a mip level, here and as the index into t->data.
  if (sub >= t->desc.MipLevels)
    return report(call, t, format("subresource {} of a texture with {} mips", sub, t->desc.MipLevels));
  if (t->desc.SampleDesc.Count > 1) return report(call, t, "a multisampled texture cannot be updated");
  if (t->desc.BindFlags & D3D11_BIND_DEPTH_STENCIL)
    return report(call, t, "a depth-stencil texture cannot be updated");
  if (t->desc.Usage == D3D11_USAGE_IMMUTABLE) return report(call, t, "the texture is IMMUTABLE");
  // Size of the chosen mip, not of the texture. The box limits and the row layout below both
  // depend on it.
  UINT w = t->width(sub), h = t->height(sub);
  UINT left = 0, top = 0, right = w, bottom = h;
  if (box) {
    if (box->left >= box->right || box->top >= box->bottom || box->front >= box->back) return;
    if (box->right > w || box->bottom > h || box->front != 0 || box->back != 1)
      return report(call, t,
                    format("box ({},{})..({},{}) is outside mip {} of {}x{}", box->left, box->top, box->right,
                           box->bottom, sub, w, h));
    left = box->left, top = box->top, right = box->right, bottom = box->bottom;
  }
  UINT bpp = format_info(t->desc.Format).bytes;
  // Bytes copied per row. A box 100 texels wide in a 4-byte format needs 400, and a smaller
  // row_pitch is refused because source rows would overlap.
  UINT row = (right - left) * bpp;
  if (row_pitch < row)
    return report(call, t, format("row pitch {} is less than a row of {} bytes", row_pitch, row));
  auto& dst = t->data[sub];
  // Storage for a mip is created on its first update. Zero filling gives the texels outside a
  // partial box a defined value.
  if (dst.empty()) dst.assign(std::size_t{w} * h * bpp, 0);
  // The front's copy is packed with no padding between rows, while the source advances by
  // row_pitch. With w 64, 4 bytes per texel, left 8 and top 2, the first row lands at (2 * 64 + 8)
  // * 4 = 544 and is read from the start of data.
  for (UINT y = top; y < bottom; ++y)
    std::memcpy(dst.data() + (std::size_t{y} * w + left) * bpp,
                static_cast<const std::uint8_t*>(data) + std::size_t{y - top} * row_pitch, row);
  // The executor is given the mip number but no box, unlike the buffer path, which passes the
  // changed byte range.
  owner->executor->texture_written(*t, sub);
}

void STDMETHODCALLTYPE Context::ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) {
  auto* v = live<RenderTargetView>(owner, "ClearRenderTargetView", view, "the view");
  if (v == nullptr) {
    // live is silent on a null view and has already reported any other refusal. Testing the
    // original pointer gives exactly one report in both cases.
    if (view == nullptr) report("ClearRenderTargetView", static_cast<const ObjectBase*>(nullptr), "no view");
    return;
  }
  if (color == nullptr) return report("ClearRenderTargetView", v, "no colour");
  owner->executor->clear_rtv(*v, color);
}

void STDMETHODCALLTYPE Context::ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, FLOAT depth,
                                                      UINT8 stencil) {
  const char* call = "ClearDepthStencilView";
  auto* v = live<DepthStencilView>(owner, call, view, "the view");
  if (v == nullptr) {
    if (view == nullptr) report(call, static_cast<const ObjectBase*>(nullptr), "no view");
    return;
  }
  // Bit 1 clears depth and bit 2 stencil, so 1, 2 and 3 are the values accepted. A call that would
  // clear nothing is reported as well.
  if (flags == 0 || (flags & ~3u)) return report(call, v, format("clear flags 0x{:x}", flags));
  // The negated form also refuses a NaN depth.
  if (!(depth >= 0 && depth <= 1)) return report(call, v, format("depth {} is outside 0..1", depth));
  owner->executor->clear_dsv(*v, flags, depth, stencil);
}

void STDMETHODCALLTYPE Context::GenerateMips(ID3D11ShaderResourceView* view) {
  auto* v = live<ShaderResourceView>(owner, "GenerateMips", view, "the view");
  // A null view returns without a report here, unlike in the two clear calls.
  if (v == nullptr) return;
  if (!(v->texture->desc.MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS))
    return report("GenerateMips", v->texture.get(), "created without the GENERATE_MIPS flag");
  owner->executor->generate_mips(*v);
}

void STDMETHODCALLTYPE Context::ResolveSubresource(ID3D11Resource* dst, UINT dst_sub, ID3D11Resource* src,
                                                   UINT src_sub, DXGI_FORMAT fmt) {
  const char* call = "ResolveSubresource";
  Texture2D* d = as_texture(dst);
  Texture2D* s = as_texture(src);
  if (d == nullptr || s == nullptr)
    return report(call, d ? resource_base(src) : resource_base(dst), "the resource is not a live 2D texture");
  if (s->desc.SampleDesc.Count < 2) return report(call, s, "the source is not multisampled");
  if (d->desc.SampleDesc.Count != 1) return report(call, d, "the destination is multisampled");
  // Has to precede the size comparison, which asks for the width and height of mip dst_sub.
  if (src_sub != 0 || dst_sub >= d->desc.MipLevels) return report(call, d, "subresource out of range");
  if (d->width(dst_sub) != s->desc.Width || d->height(dst_sub) != s->desc.Height)
    return report(call, d,
                  format("{}x{} does not match the source's {}x{}", d->width(dst_sub), d->height(dst_sub),
                         s->desc.Width, s->desc.Height));
  // Both textures must accept fmt, and fmt itself must be a typed format, since a resolve has to
  // know how to average the samples.
  if (!view_compatible(s->desc.Format, fmt) || !view_compatible(d->desc.Format, fmt) ||
      format_info(fmt).typeless)
    return report(call, d, format("format {} does not fit both textures", format_name(fmt)));
  owner->executor->resolve(*d, dst_sub, *s, src_sub, fmt);
}

void STDMETHODCALLTYPE Context::ClearState() {
  // Every binding goes back to its default, but the pass number carries on. Starting over would
  // give later draws in the log the numbers of earlier passes.
  std::uint64_t keep = passes;
  state = PipelineState{};
  passes = keep;
}

void STDMETHODCALLTYPE Context::Flush() {
  owner->executor->flush();
}

// Queries ---------------------------------------------------------------------

void STDMETHODCALLTYPE Context::Begin(ID3D11Asynchronous* async) {
  auto* q = live<Query>(owner, "Begin", async, "the query");
  if (q == nullptr) return;
  if (q->desc.Query == D3D11_QUERY_TIMESTAMP || q->desc.Query == D3D11_QUERY_EVENT)
    return report("Begin", q, "this query type takes End only");
  // Only reported. The query then starts again as if this were its first Begin.
  if (q->begun) report("Begin", q, "begun twice without End");
  q->begun = true;
  // Until the next End, GetData answers DXGI_ERROR_INVALID_CALL instead of returning the previous
  // result.
  q->ended = false;
}

// Closes a query and settles when its result may be read. A timestamp takes its value from the
// first source that has one: the script, a deferred result from the executor, or the executor's
// current time.
void STDMETHODCALLTYPE Context::End(ID3D11Asynchronous* async) {
  auto* q = live<Query>(owner, "End", async, "the query");
  if (q == nullptr) return;
  bool needs_begin =
      q->desc.Query == D3D11_QUERY_TIMESTAMP_DISJOINT || q->desc.Query == D3D11_QUERY_OCCLUSION;
  // Returns before any field changes, so a result from an earlier Begin and End pair stays
  // readable.
  if (needs_begin && !q->begun) return report("End", q, "End without Begin");
  Settings& s = settings();
  q->begun = false;
  q->ended = true;
  // Results are held back by counting presents. Unscripted, a query ended when presents is 5
  // becomes readable at 6, so callers meet the S_FALSE path. A script can choose another delay,
  // including none.
  q->ready_at_present = s.presents + (s.scripted ? s.script.ready_after_presents : 1);
  // A query may be ended again before its last result was fetched. Clearing this first keeps
  // GetData from asking the executor when the new value comes from elsewhere.
  q->pending = false;
  if (q->desc.Query == D3D11_QUERY_TIMESTAMP) {
    if (s.scripted && !s.script.ticks.empty()) {
      // The last tick repeats once the script runs out: ticks 10 and 20 give 10, 20, 20 and so on.
      // next_tick lives in the settings, so all timestamp queries draw from one sequence.
      q->value = s.script.ticks[std::min(s.next_tick, s.script.ticks.size() - 1)];
      ++s.next_tick;
    } else if (owner->executor->end_timestamp(*q)) {
      // The value is not known yet. GetData asks the executor for it on the first read.
      q->pending = true;
    } else {
      q->value = owner->executor->timestamp();
    }
  } else if (q->desc.Query == D3D11_QUERY_TIMESTAMP_DISJOINT) {
    // Without a script the frequency is one billion ticks per second, which makes one tick a
    // nanosecond.
    q->frequency = s.scripted ? s.script.frequency : 1'000'000'000;
    q->disjoint = s.scripted && s.script.disjoint;
  }
}

HRESULT STDMETHODCALLTYPE Context::GetData(ID3D11Asynchronous* async, void* data, UINT size, UINT flags) {
  HRESULT hr;
  // Runs before any argument is looked at, so an injected result replaces the whole call and
  // leaves the query untouched.
  if (injected("GetData", &hr)) return hr;
  auto* q = live<Query>(owner, "GetData", async, "the query");
  if (q == nullptr) return E_INVALIDARG;
  if (flags & ~static_cast<UINT>(D3D11_ASYNC_GETDATA_DONOTFLUSH)) {
    report("GetData", q, format("flags 0x{:x}", flags));
    return E_INVALIDARG;
  }
  // The size matters only when there is somewhere to write. It must match exactly, because the
  // copies below write the full result.
  if (data != nullptr && size != q->GetDataSize()) {
    report("GetData", q, format("data size {} (the query's is {})", size, q->GetDataSize()));
    return E_INVALIDARG;
  }
  if (!q->ended) {
    report("GetData", q, "the query was never ended");
    return DXGI_ERROR_INVALID_CALL;
  }
  // S_FALSE means not ready yet and is no error; nothing is written to data.
  if (settings().presents < q->ready_at_present) return S_FALSE;
  // Null data is a plain readiness poll. It leaves a pending timestamp unfetched.
  if (data == nullptr) return S_OK;
  switch (q->desc.Query) {
    case D3D11_QUERY_TIMESTAMP:
      // The executor is asked once and the answer is kept in the query, so later reads return the
      // same number. If it has no result, the value is 0.
      if (q->pending) {
        q->value = owner->executor->timestamp_result(*q).value_or(0);
        q->pending = false;
      }
      std::memcpy(data, &q->value, 8);
      break;
    case D3D11_QUERY_TIMESTAMP_DISJOINT: {
      D3D11_QUERY_DATA_TIMESTAMP_DISJOINT d{q->frequency, q->disjoint ? TRUE : FALSE};
      std::memcpy(data, &d, sizeof d);
      break;
    }
    case D3D11_QUERY_EVENT: {
      // An event has no value of its own. Getting past the present check above is what makes it
      // done.
      BOOL done = TRUE;
      std::memcpy(data, &done, sizeof done);
      break;
    }
    case D3D11_QUERY_OCCLUSION:
      std::memcpy(data, &q->value, 8);
      break;
  }
  return S_OK;
}

// Draws -----------------------------------------------------------------------

bool Context::validate_draw(const char* call, const DrawArgs& a) {
  const ObjectBase* none = nullptr;
  PipelineState& s = state;
  if (!s.vs) {
    report(call, none, "no vertex shader is bound");
    return false;
  }
  bool ok = true;
  auto fail = [&](const ObjectBase* object, std::string message) {
    report(call, object, std::move(message));
    ok = false;
  };
  const ShaderCode& vs = *s.vs->code;
  if (s.topology == D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED) fail(none, "no primitive topology is set");

  // Input assembly.
  bool reads_vertices = std::any_of(vs.inputs.begin(), vs.inputs.end(), [](const SignatureElement& e) {
    return e.semantic.rfind("SV_", 0) != 0;
  });
  UINT last_vertex = 0;
  // Tells whether last_vertex can be trusted below. It is false for an empty draw and for an
  // indexed draw whose index range could not be read.
  bool have_range = a.count > 0;
  if (a.indexed) {
    if (!s.ib) {
      fail(none, "no index buffer is bound");
      have_range = false;
    } else {
      UINT size = s.ib_format == DXGI_FORMAT_R16_UINT ? 2 : 4;
      // One past the last index byte, in 64 bits so that large arguments do not wrap. Offset 4,
      // start 6 and count 3 with 16-bit indices give 4 + 9 * 2 = 22.
      std::uint64_t end = s.ib_offset + (std::uint64_t{a.start} + a.count) * size;
      if (end > s.ib->desc.ByteWidth) {
        fail(s.ib.get(), format("the draw reads indices up to byte {}, past the buffer's end", end));
        // The scan is reached only after the range was found to fit, since scan_indices reads
        // without checking. It is skipped when no vertex data is fetched, because the largest
        // index would then go unused.
        have_range = false;
      } else if (have_range && reads_vertices) {
        // Signed 64-bit arithmetic is needed because base_vertex may be negative. A largest index
        // of 10 with base -4 gives vertex 6; a sum below zero is clamped to 0.
        std::int64_t top =
            std::int64_t{max_index(*s.ib.get(), s.ib_format, s.ib_offset, a.start, a.count)} + a.base_vertex;
        last_vertex = static_cast<UINT>(std::max<std::int64_t>(top, 0));
      }
    }
  } else if (have_range) {
    last_vertex = a.start + a.count - 1;
  }
  if (reads_vertices) {
    if (!s.layout) {
      fail(s.vs.get(), "the vertex shader reads vertex inputs and no input layout is bound");
    } else {
      for (const SignatureElement& in : vs.inputs) {
        if (in.semantic.rfind("SV_", 0) == 0) continue;
        auto it = std::find_if(
            s.layout->elements.begin(), s.layout->elements.end(),
            [&](const InputElement& e) { return e.semantic == in.semantic && e.index == in.index; });
        if (it == s.layout->elements.end()) {
          fail(s.layout.get(), format("the vertex shader reads {}{}, which the input layout does not provide",
                                      in.semantic, in.index));
          // Without an element there is no slot to look at, so the next input is checked instead.
          continue;
        }
        const Ref<Buffer>& vb = s.vb[it->slot];
        if (!vb) {
          fail(s.layout.get(), format("{}{} reads slot {}, where no vertex buffer is bound", in.semantic,
                                      in.index, it->slot));
          continue;
        }
        // With nothing to fetch, or an unknown range, only the presence of bindings is checked and
        // not their size.
        if (!have_range || a.instances == 0) continue;
        std::uint64_t element =
            it->per_instance ? (it->step_rate == 0 ? 0 : (a.start_instance + a.instances - 1) / it->step_rate)
                             : last_vertex;
        // End of the last element read. With buffer offset 0, stride 20, vertex 9, element offset
        // 12 and an 8-byte format this is 0 + 180 + 12 + 8 = 200, so a buffer of 200 bytes is just
        // enough. The final stride need not be complete.
        std::uint64_t end = s.vb_offset[it->slot] + element * s.vb_stride[it->slot] + it->offset +
                            format_info(it->format).bytes;
        if (end > vb->desc.ByteWidth)
          fail(vb.get(), format("{}{} of {} {} ends at byte {}, past the buffer's end", in.semantic, in.index,
                                it->per_instance ? "instance" : "vertex", element, end));
      }
    }
  }

  // Shader resources of both stages.
  struct StageView {
    const ShaderCode* code;
    const char* name;
    decltype(s.vs_cb)* cb;
    decltype(s.vs_srv)* srv;
    decltype(s.vs_sampler)* sampler;
  };
  StageView stages[2] = {{&vs, "vertex", &s.vs_cb, &s.vs_srv, &s.vs_sampler},
                         {s.ps ? s.ps->code.get() : nullptr, "pixel", &s.ps_cb, &s.ps_srv, &s.ps_sampler}};
  for (const StageView& st : stages) {
    if (st.code == nullptr) continue;
    for (const Cbuffer& cb : st.code->cbuffers) {
      // A buffer larger than the shader's block is fine; only a smaller one is reported below.
      const Ref<Buffer>& b = (*st.cb)[cb.slot];
      if (!b)
        fail(none, format("the {} shader reads constant buffer b{} ({}), which is not bound", st.name,
                          cb.slot, cb.name));
      else if (b->desc.ByteWidth < cb.size)
        fail(b.get(), format("the {} shader's b{} ({}) is {} bytes, the buffer only {}", st.name, cb.slot,
                             cb.name, cb.size, b->desc.ByteWidth));
    }
    for (std::uint32_t t : st.code->textures)
      if (!(*st.srv)[t])
        fail(none, format("the {} shader reads texture t{}, which is not bound", st.name, t));
    for (std::uint32_t r : st.code->samplers) {
      const Ref<SamplerState>& smp = (*st.sampler)[r];
      // The kind of sampler must match its use in both directions: a comparing shader needs a
      // comparison filter, and plain sampling must not have one.
      bool wants_compare = std::find(st.code->comparison_samplers.begin(), st.code->comparison_samplers.end(),
                                     r) != st.code->comparison_samplers.end();
      if (!smp) {
        fail(none, format("the {} shader uses sampler s{}, which is not bound", st.name, r));
        continue;
      }
      bool is_compare = (smp->desc.Filter & 0x80u) != 0;
      if (wants_compare && !is_compare)
        fail(smp.get(),
             format("the {} shader compares with s{} (SampleCmp), but the sampler has no comparison filter",
                    st.name, r));
      if (!wants_compare && is_compare)
        fail(smp.get(),
             format(
                 "the {} shader samples with s{} without comparing, but the sampler is a comparison sampler",
                 st.name, r));
    }
  }

  // Stage linkage as D3D matches it: by semantic.
  if (s.ps) {
    for (const SignatureElement& in : s.ps->code->inputs) {
      // System values such as SV_Position are not matched against the vertex shader's outputs. The
      // check runs one way, so outputs the pixel shader ignores are allowed.
      if (in.semantic.rfind("SV_", 0) == 0) continue;
      bool found = std::any_of(vs.outputs.begin(), vs.outputs.end(), [&](const SignatureElement& o) {
        return o.semantic == in.semantic && o.index == in.index;
      });
      if (!found)
        fail(s.ps.get(), format("the pixel shader reads {}{}, which the vertex shader does not write",
                                in.semantic, in.index));
    }
  }

  // Targets.
  UINT samples = 0, width = 0, height = 0;
  bool any_target = false;
  // The first bound target sets the reference, with render targets before the depth target. Later
  // ones must have the same sample count and be at least as large: after 800x600, a 1024x768
  // target passes and a 640x480 one fails. Sizes are those of the mip the view starts at.
  auto target = [&](const Texture2D* t, const ObjectBase* view, UINT mip) {
    if (!any_target) {
      samples = t->desc.SampleDesc.Count;
      width = t->width(mip);
      height = t->height(mip);
      any_target = true;
      return;
    }
    if (t->desc.SampleDesc.Count != samples)
      fail(view, format("{} samples, where another target has {}", t->desc.SampleDesc.Count, samples));
    if (t->width(mip) < width || t->height(mip) < height)
      fail(view, format("{}x{} is smaller than the other targets ({}x{})", t->width(mip), t->height(mip),
                        width, height));
  };
  for (const auto& r : s.rtv)
    if (r) target(r->texture.get(), r.get(), r->first_mip);
  if (s.dsv) target(s.dsv->texture.get(), s.dsv.get(), s.dsv->first_mip);
  // Looks at every bound view, whether or not the shaders read it, and compares whole textures.
  // Sampling one mip while rendering to another mip of the same texture is therefore reported too.
  for (const auto* srvs : {&s.vs_srv, &s.ps_srv}) {
    for (std::size_t i = 0; i < srvs->size(); ++i) {
      const Ref<ShaderResourceView>& v = (*srvs)[i];
      if (!v) continue;
      bool clash = (s.dsv && s.dsv->texture == v->texture);
      for (const auto& r : s.rtv) clash = clash || (r && r->texture == v->texture);
      if (clash)
        fail(v->texture.get(),
             format("bound as shader input t{} and as a render or depth target at once", i));
    }
  }
  if (s.viewports.empty()) {
    fail(none, "no viewport is set");
  } else if (!(s.viewports[0].Width > 0 && s.viewports[0].Height > 0)) {
    fail(none, format("viewport 0 is empty ({}x{})", s.viewports[0].Width, s.viewports[0].Height));
  }
  return ok;
}

// Common path of both draw calls: validate, log, execute. A draw that fails validation is dropped
// completely and leaves no log record.
void Context::draw(const char* call, const DrawArgs& a) {
  if (!validate_draw(call, a)) return;
  Settings& st = settings();
  if (st.draw_log_on) {
    test::DrawRecord r{};
    // The number of OMSetRenderTargets calls so far, so draws before the first such call have pass
    // 0.
    r.pass = passes;
    r.topology = state.topology;
    r.indexed = a.indexed;
    r.count = a.count;
    r.instances = a.instances;
    r.start = a.start;
    r.base_vertex = a.base_vertex;
    r.start_instance = a.start_instance;
    // Totals all instances: 12 indices as a triangle list with 3 instances make 4 * 3 = 12. The
    // 64-bit return type of primitives keeps the product from wrapping at 32 bits.
    r.primitives = primitives(state.topology, a.count) * a.instances;
    r.vertex_shader = state.vs ? state.vs->id : 0;
    r.pixel_shader = state.ps ? state.ps->id : 0;
    // Empty slots are skipped, so a position in this list is not a slot number: targets in slots 0
    // and 2 become entries 0 and 1.
    for (const auto& v : state.rtv)
      if (v) r.render_targets.push_back(v->texture->id);
    r.depth_target = state.dsv ? state.dsv->texture->id : 0;
    r.viewport = state.viewports.empty() ? D3D11_VIEWPORT{} : state.viewports[0];
    // Dropping the older half at once keeps each draw's cost constant.
    if (st.draw_log.size() >= kMaxDrawRecords)
      st.draw_log.erase(st.draw_log.begin(), st.draw_log.begin() + kMaxDrawRecords / 2);
    st.draw_log.push_back(std::move(r));
  }
  // Placed after validation and logging, so an empty draw is still checked and recorded but never
  // reaches the executor.
  if (a.count == 0 || a.instances == 0) return;
  // The executor receives the context itself and can read the bound state from it, which
  // validate_draw has just checked.
  owner->executor->draw(*this, a);
}

void STDMETHODCALLTYPE Context::DrawIndexedInstanced(UINT count, UINT instances, UINT start, INT base_vertex,
                                                     UINT start_instance) {
  // DrawArgs is filled by position: indexed, count, instances, start, base_vertex, start_instance.
  // A change in its field order must be followed here and in DrawInstanced.
  draw("DrawIndexedInstanced", DrawArgs{true, count, instances, start, base_vertex, start_instance});
}

void STDMETHODCALLTYPE Context::DrawInstanced(UINT count, UINT instances, UINT start, UINT start_instance) {
  // start is the first vertex here rather than the first index, so base_vertex is 0.
  draw("DrawInstanced", DrawArgs{false, count, instances, start, 0, start_instance});
}

}  // namespace d3d11_standin
