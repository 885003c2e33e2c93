#pragma once
// The Direct3D side of GpuDevice: its objects and tables. Only the d3d11
// sources and the layer's tests include this.

#include OSTREL_D3D11_HEADER

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_gpu/d3d11.hpp"
#include "ostrel_gpu/gpu.hpp"
#include "ostrel_gpu/layout.hpp"

namespace ostrel_gpu::d3d11 {

inline constexpr std::string_view kLogTarget = "ostrel_gpu::d3d11";

// Owns one reference to a COM object.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Com() { reset(); }

  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

inline constexpr std::uint8_t kFreeBuffer = 0xFF;

struct BufferEntry {
  Com<ID3D11Buffer> buffer;  // none when creation failed
  std::uint64_t size = 0;    // byte width as created
  std::uint8_t kind = kFreeBuffer;
};

struct TextureEntry {
  Com<ID3D11Texture2D> texture;
  Com<ID3D11ShaderResourceView> shader_view;
  Com<ID3D11RenderTargetView> target_view;
  Com<ID3D11DepthStencilView> depth_view;
  TextureDesc desc;
};

struct PipelineEntry {
  PipelineLayout layout;
  std::vector<std::uint32_t> strides;
  Com<ID3D11VertexShader> vertex;
  Com<ID3D11PixelShader> pixel;
  Com<ID3D11InputLayout> input;
  Com<ID3D11RasterizerState> rasterizer;
  Com<ID3D11BlendState> blend;
  Com<ID3D11DepthStencilState> depth;
  D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
};

struct PassTiming {
  std::uint32_t begin = 0;
  std::uint32_t slot = 0;
  std::uint32_t end = 0;
};

struct TimerSlot {
  Com<ID3D11Query> disjoint;
  std::vector<Com<ID3D11Query>> queries;
  std::uint32_t used = 0;
  std::vector<PassTiming> passes;
  bool pending = false;
};

struct Native {
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext> context;
  Com<IDXGISwapChain1> swap_chain;
  Com<ID3D11RenderTargetView> back_buffer_view;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool vsync = true;
  std::string adapter_name;

  std::vector<BufferEntry> buffers;
  std::vector<std::optional<TextureEntry>> textures;
  std::vector<Com<ID3D11SamplerState>> samplers;
  std::vector<PipelineEntry> pipelines;
  std::vector<std::optional<std::vector<BindingResource>>> bind_groups;

  std::optional<PipelineId> current_pipeline;
  bool pending_resolve = false;
  GpuTextureId resolve_source = 0;
  GpuTextureId resolve_target = 0;

  std::array<TimerSlot, 4> timer_slots;
  std::uint32_t current_slot = 0;
  bool timing_active = false;
  bool timers_unavailable = false;
  std::optional<std::uint32_t> pass_begin;
  GpuTimings timings;
  // Reused from frame to frame, so a steady frame allocates nothing.
  std::vector<UINT64> ticks;
  std::vector<std::uint8_t> scratch;

  // Release order: tables first, then the views, the swap chain, the
  // context and the device.
  ~Native() {
    bind_groups.clear();
    pipelines.clear();
    samplers.clear();
    textures.clear();
    buffers.clear();
    for (TimerSlot& slot : timer_slots) {
      slot.queries.clear();
      slot.disjoint.reset();
    }
    back_buffer_view.reset();
    if (context) context->ClearState();
    swap_chain.reset();
    context.reset();
    device.reset();
  }

  BufferEntry* live_buffer(BufferId id) {
    if (id >= buffers.size() || buffers[id].kind == kFreeBuffer) return nullptr;
    return &buffers[id];
  }
  TextureEntry* live_texture(GpuTextureId id) {
    if (id >= textures.size() || !textures[id]) return nullptr;
    return &*textures[id];
  }
};

// Logs a creation failure at Error as the whole record.
void log_error(std::string_view message);

DXGI_FORMAT texture_dxgi_format(TextureFormat format);

}  // namespace ostrel_gpu::d3d11
