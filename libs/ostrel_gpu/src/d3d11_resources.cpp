// Buffers, textures, samplers and bind groups, and the binding of a group
// at the translator's registers.

#include <algorithm>
#include <cstring>

#include "d3d11_native.hpp"
#include "ostrel_gpu/d3d11.hpp"
#include "ostrel_log/format.hpp"

namespace ostrel_gpu::d3d11 {

DXGI_FORMAT texture_dxgi_format(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8:
      return DXGI_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::Rgba8Srgb:
    case TextureFormat::Surface:
      return DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
    case TextureFormat::Rgba16Float:
      return DXGI_FORMAT_R16G16B16A16_FLOAT;
    case TextureFormat::Depth32Float:
      return DXGI_FORMAT_D32_FLOAT;
  }
  return DXGI_FORMAT_R8G8B8A8_UNORM;
}

namespace {

constexpr std::uint64_t kMaxBufferSize = 0xFFFFFFFFull;

UINT bind_flag(BufferKind kind) {
  switch (kind) {
    case BufferKind::Vertex:
      return D3D11_BIND_VERTEX_BUFFER;
    case BufferKind::Index:
      return D3D11_BIND_INDEX_BUFFER;
    case BufferKind::Uniform:
      return D3D11_BIND_CONSTANT_BUFFER;
  }
  return D3D11_BIND_VERTEX_BUFFER;
}

// Scans from the front, so the lowest freed slot is reused first. With no free slot it returns
// table.size(), one past the end, which place takes as a request to append.
template <class Table, class Free>
std::uint32_t first_free(const Table& table, Free is_free) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (is_free(table[i])) return static_cast<std::uint32_t>(i);
  }
  return static_cast<std::uint32_t>(table.size());
}

// The slot must come from first_free on the same table with nothing added in between, as only slot
// == size appends and a larger one would index past the end. The slot is also the caller's id, so
// after freeing 1 of 0 to 2 the next create returns 1 again.
template <class Table, class Entry>
std::uint32_t place(Table& table, std::uint32_t slot, Entry&& entry) {
  if (slot == table.size()) {
    table.push_back(std::forward<Entry>(entry));
  } else {
    table[slot] = std::forward<Entry>(entry);
  }
  return slot;
}

}  // namespace

// Hands out an id even when creation fails: the entry is stored with a null buffer, and
// write_buffer and set_bind_group allow for that. The failure goes to the log, not to the caller.
BufferId GpuDevice::create_buffer(BufferKind kind, std::uint64_t size,
                                  std::optional<std::span<const std::uint8_t>> initial) {
  Native& n = *native_;
  std::uint64_t width = size;
  // Constant buffer sizes must be multiples of 16, so 20 becomes 32. A size already past the limit
  // skips the rounding, as adding 15 near the 64-bit maximum would wrap to a small number.
  if (kind == BufferKind::Uniform) width = width > kMaxBufferSize ? width : (width + 15) / 16 * 16;
  width = std::max<std::uint64_t>(width, 16);
  BufferEntry entry;
  entry.kind = static_cast<std::uint8_t>(kind);
  // Checked after the rounding, because a uniform size of 0xFFFFFFFF rounds up to 0x100000000 and
  // no longer fits ByteWidth.
  if (width > kMaxBufferSize) {
    // Direct3D sizes are 32-bit: such a buffer cannot be made at all.
    log_error(*check(E_INVALIDARG, "Creating a buffer"));
  } else {
    entry.size = width;
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = static_cast<UINT>(width);
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = bind_flag(kind);
    // Declared out here because data.pSysMem may point into it and has to stay valid until
    // CreateBuffer has read it.
    std::vector<std::uint8_t> copy;
    D3D11_SUBRESOURCE_DATA data{};
    const D3D11_SUBRESOURCE_DATA* init = nullptr;
    if (initial) {
      // Direct3D reads ByteWidth bytes from pSysMem however long the span is, so only an exact
      // match is passed straight through.
      if (initial->size() == width) {
        data.pSysMem = initial->data();
      } else {
        // Cut to the buffer, or zero-filled up to it.
        copy.assign(width, 0);
        std::memcpy(copy.data(), initial->data(), std::min<std::size_t>(initial->size(), width));
        data.pSysMem = copy.data();
      }
      init = &data;
    }
    if (auto m = check(n.device->CreateBuffer(&desc, init, entry.buffer.put()), "Creating a buffer")) {
      entry.buffer.reset();
      log_error(*m);
    }
  }
  std::uint32_t slot = first_free(n.buffers, [](const BufferEntry& e) { return e.kind == kFreeBuffer; });
  return place(n.buffers, slot, std::move(entry));
}

void GpuDevice::write_buffer(BufferId id, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  Native& n = *native_;
  BufferEntry* e = n.live_buffer(id);
  if (bytes.empty() || e == nullptr || !e->buffer) return;
  const std::uint64_t size = e->size;
  // offset + length saturates, so a huge offset cannot wrap into range.
  const std::uint64_t length = bytes.size();
  const std::uint64_t end_raw = offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
  const std::uint64_t end = std::min(size, end_raw);
  if (e->kind == static_cast<std::uint8_t>(BufferKind::Uniform)) {
    if (offset == 0 && length == size) {
      n.context->UpdateSubresource(e->buffer.get(), 0, nullptr, bytes.data(), 0, 0);
      return;
    }
    // Constant buffers take no partial box: the whole buffer is replaced.
    std::vector<std::uint8_t>& block = n.scratch;
    // Bytes outside the written range are cleared, not kept: 16 bytes at offset 16 of a 64-byte
    // uniform leave 0 to 15 and 32 to 63 at zero. An offset at or past the end still uploads a
    // zeroed block.
    block.assign(size, 0);
    if (offset < end) std::memcpy(block.data() + offset, bytes.data(), end - offset);
    n.context->UpdateSubresource(e->buffer.get(), 0, nullptr, block.data(), 0, 0);
    return;
  }
  // A vertex or index write that starts at or past the end is dropped, which also keeps left below
  // right. 100 bytes at offset 40 of a 64-byte buffer become the box 40 to 64.
  if (offset >= end) return;
  D3D11_BOX box{};
  box.left = static_cast<UINT>(offset);
  box.right = static_cast<UINT>(end);
  box.top = 0;
  box.bottom = 1;
  box.front = 0;
  box.back = 1;
  n.context->UpdateSubresource(e->buffer.get(), 0, &box, bytes.data(), 0, 0);
}

void GpuDevice::destroy_buffer(BufferId id) {
  BufferEntry* e = native_->live_buffer(id);
  if (e == nullptr) return;
  e->buffer.reset();
  e->size = 0;
  e->kind = kFreeBuffer;
}

GpuTextureId GpuDevice::create_texture(const TextureDesc& desc) {
  Native& n = *native_;
  const bool depth = desc.format == TextureFormat::Depth32Float;
  D3D11_TEXTURE2D_DESC td{};
  td.Width = std::max(desc.width, 1u);
  td.Height = std::max(desc.height, 1u);
  td.MipLevels = std::max(desc.mip_levels, 1u);
  td.ArraySize = 1;
  // A D32_FLOAT texture cannot have a shader view, so a sampled depth texture is made typeless and
  // each view names its own format: R32_FLOAT for reading, D32_FLOAT for depth.
  td.Format = depth && desc.sampled ? DXGI_FORMAT_R32_TYPELESS : texture_dxgi_format(desc.format);
  td.SampleDesc.Count = std::max(desc.sample_count, 1u);
  td.SampleDesc.Quality = 0;
  td.Usage = D3D11_USAGE_DEFAULT;
  td.BindFlags = 0;
  if (desc.sampled) td.BindFlags |= D3D11_BIND_SHADER_RESOURCE;
  if (desc.render_target) td.BindFlags |= depth ? D3D11_BIND_DEPTH_STENCIL : D3D11_BIND_RENDER_TARGET;
  td.CPUAccessFlags = 0;
  // Direct3D accepts this flag only together with both the shader resource and the render target
  // bind, hence the conditions on both.
  td.MiscFlags = td.MipLevels > 1 && desc.render_target && desc.sampled && !depth
                     ? UINT{D3D11_RESOURCE_MISC_GENERATE_MIPS}
                     : 0u;

  TextureEntry entry;
  // Stored as given, without the clamping to 1 applied to td, so write_texture has to repeat it.
  entry.desc = desc;
  if (auto m = check(n.device->CreateTexture2D(&td, nullptr, entry.texture.put()),
                     ostrel_log::format("Creating a {}x{} texture", td.Width, td.Height))) {
    entry.texture.reset();
    log_error(*m);
  } else {
    const bool ms = td.SampleDesc.Count > 1;
    if (desc.sampled) {
      if (depth) {
        // The typeless format rules out a null description, which would take the texture's own
        // format. Only the top level is exposed.
        D3D11_SHADER_RESOURCE_VIEW_DESC sd{};
        sd.Format = DXGI_FORMAT_R32_FLOAT;
        sd.ViewDimension = ms ? D3D11_SRV_DIMENSION_TEXTURE2DMS : D3D11_SRV_DIMENSION_TEXTURE2D;
        if (!ms) {
          sd.Texture2D.MostDetailedMip = 0;
          sd.Texture2D.MipLevels = 1;
        }
        if (n.device->CreateShaderResourceView(entry.texture.get(), &sd, entry.shader_view.put()) < 0) {
          entry.shader_view.reset();
        }
      } else if (n.device->CreateShaderResourceView(entry.texture.get(), nullptr, entry.shader_view.put()) <
                 0) {
        entry.shader_view.reset();
      }
    }
    if (desc.render_target && depth) {
      D3D11_DEPTH_STENCIL_VIEW_DESC dd{};
      dd.Format = DXGI_FORMAT_D32_FLOAT;
      dd.ViewDimension = ms ? D3D11_DSV_DIMENSION_TEXTURE2DMS : D3D11_DSV_DIMENSION_TEXTURE2D;
      dd.Flags = 0;
      if (!ms) dd.Texture2D.MipSlice = 0;
      if (n.device->CreateDepthStencilView(entry.texture.get(), desc.sampled ? &dd : nullptr,
                                           entry.depth_view.put()) < 0) {
        entry.depth_view.reset();
      }
    } else if (desc.render_target) {
      if (n.device->CreateRenderTargetView(entry.texture.get(), nullptr, entry.target_view.put()) < 0) {
        entry.target_view.reset();
      }
    }
  }
  std::uint32_t slot =
      first_free(n.textures, [](const std::optional<TextureEntry>& e) { return !e.has_value(); });
  return place(n.textures, slot, std::optional<TextureEntry>(std::move(entry)));
}

void GpuDevice::write_texture(GpuTextureId id, std::uint32_t mip, std::span<const std::uint8_t> bytes) {
  Native& n = *native_;
  TextureEntry* e = n.live_texture(id);
  if (e == nullptr || !e->texture) return;
  const TextureDesc& d = e->desc;
  const std::uint32_t mips = std::max(d.mip_levels, 1u);
  if (mip >= mips) {
    log_error(ostrel_log::format("Writing texture {}: mip {} is past its {} levels", id, mip, mips));
    return;
  }
  if (std::max(d.sample_count, 1u) > 1 || d.format == TextureFormat::Depth32Float) {
    log_error(ostrel_log::format("Writing texture {}: only single-sample colour textures take pixels", id));
    return;
  }
  const std::uint64_t texel = d.format == TextureFormat::Rgba16Float ? 8 : 4;
  // Each level halves the one above, rounded down but not below 1: a 10x4 Rgba8 texture at mip 3
  // is 1x1, so 4 bytes are enough. Surplus bytes are ignored.
  const std::uint64_t w = std::max<std::uint64_t>(std::max(d.width, 1u) >> mip, 1);
  const std::uint64_t h = std::max<std::uint64_t>(std::max(d.height, 1u) >> mip, 1);
  const std::uint64_t pitch = w * texel;
  if (bytes.size() < pitch * h) {
    log_error(ostrel_log::format("Writing texture {}: {} bytes, expected {} ({} rows of {})", id,
                                 bytes.size(), pitch * h, h, pitch));
    return;
  }
  n.context->UpdateSubresource(e->texture.get(), mip, nullptr, bytes.data(), static_cast<UINT>(pitch), 0);
}

// The lower levels are filled from the top one through the shader view, so level 0 has to be
// written first. Without that view, or with a single level, nothing is done.
void GpuDevice::generate_mips(GpuTextureId id) {
  TextureEntry* e = native_->live_texture(id);
  if (e == nullptr || !e->shader_view || e->desc.mip_levels <= 1) return;
  native_->context->GenerateMips(e->shader_view.get());
}

void GpuDevice::destroy_texture(GpuTextureId id) {
  Native& n = *native_;
  if (n.live_texture(id) == nullptr) return;
  n.textures[id].reset();
}

SamplerId GpuDevice::create_sampler(const SamplerDesc& desc) {
  Native& n = *native_;
  D3D11_SAMPLER_DESC sd{};
  if (desc.compare) {
    sd.Filter = D3D11_FILTER_COMPARISON_MIN_MAG_LINEAR_MIP_POINT;
    sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    sd.ComparisonFunc = D3D11_COMPARISON_LESS_EQUAL;
  } else {
    sd.Filter = desc.linear ? D3D11_FILTER_MIN_MAG_MIP_LINEAR : D3D11_FILTER_MIN_MAG_MIP_POINT;
    // Anisotropy of 2 or more replaces the linear or point choice. The limit below is kept within
    // 1 to 16, so 0 becomes 1 and 64 becomes 16.
    if (desc.max_anisotropy >= 2) sd.Filter = D3D11_FILTER_ANISOTROPIC;
    sd.AddressU = sd.AddressV = sd.AddressW =
        desc.repeat ? D3D11_TEXTURE_ADDRESS_WRAP : D3D11_TEXTURE_ADDRESS_CLAMP;
    sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
  }
  sd.MaxAnisotropy = desc.max_anisotropy == 0 ? 1 : std::min(desc.max_anisotropy, 16u);
  sd.MipLODBias = 0.0f;
  sd.MinLOD = 0.0f;
  sd.MaxLOD = D3D11_FLOAT32_MAX;
  Com<ID3D11SamplerState> sampler;
  if (auto m = check(n.device->CreateSamplerState(&sd, sampler.put()), "Creating a sampler")) {
    sampler.reset();
    log_error(*m);
  }
  // Samplers are appended and not placed in a free slot. A failed one keeps its null entry, so the
  // ids after it still equal their index.
  n.samplers.push_back(std::move(sampler));
  return static_cast<SamplerId>(n.samplers.size() - 1);
}

// Copies the entries, which hold ids and no references. Nothing is checked here: set_bind_group
// looks the ids up on each call, so a resource destroyed in between binds null, and a reused id
// binds its new owner.
BindGroupId GpuDevice::create_bind_group(std::span<const BindingResource> entries) {
  Native& n = *native_;
  std::uint32_t slot = first_free(n.bind_groups, [](const auto& e) { return !e.has_value(); });
  return place(n.bind_groups, slot,
               std::optional<std::vector<BindingResource>>(
                   std::vector<BindingResource>(entries.begin(), entries.end())));
}

void GpuDevice::destroy_bind_group(BindGroupId id) {
  Native& n = *native_;
  if (id < n.bind_groups.size()) n.bind_groups[id].reset();
}

// set_pipeline has to come first, since the registers follow from the current pipeline's layout.
// Without a pipeline or a live group the call does nothing.
void GpuDevice::set_bind_group(std::uint32_t group, BindGroupId id) {
  Native& n = *native_;
  if (!n.current_pipeline || id >= n.bind_groups.size() || !n.bind_groups[id]) return;
  RegisterCounters counters = group_register_bases(n.pipelines[*n.current_pipeline].layout, group);
  ID3D11DeviceContext* c = n.context.get();
  for (const BindingResource& r : *n.bind_groups[id]) {
    const RegisterClass cls = register_class(r.tag);
    // The register is taken before the lookup, so an entry with a dead resource still uses up its
    // place and the later ones stay aligned. Each class counts on its own: uniform, texture,
    // texture takes one b and two successive t registers. Entries must therefore follow the
    // layout's order.
    const UINT reg = counters.advance(cls);
    switch (cls) {
      case RegisterClass::B: {
        BufferEntry* e = n.live_buffer(r.id);
        // Binding null clears the register, where skipping the call would leave an earlier group's
        // buffer there.
        ID3D11Buffer* b = e != nullptr ? e->buffer.get() : nullptr;
        c->VSSetConstantBuffers(reg, 1, &b);
        c->PSSetConstantBuffers(reg, 1, &b);
        break;
      }
      case RegisterClass::T: {
        TextureEntry* e = n.live_texture(r.id);
        ID3D11ShaderResourceView* v = e != nullptr ? e->shader_view.get() : nullptr;
        c->PSSetShaderResources(reg, 1, &v);
        c->VSSetShaderResources(reg, 1, &v);
        break;
      }
      case RegisterClass::S: {
        ID3D11SamplerState* s = r.id < n.samplers.size() ? n.samplers[r.id].get() : nullptr;
        c->PSSetSamplers(reg, 1, &s);
        c->VSSetSamplers(reg, 1, &s);
        break;
      }
    }
  }
}

}  // namespace ostrel_gpu::d3d11
