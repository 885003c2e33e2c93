#pragma once
// The GPU layer's plain descriptions and ids. Nothing here names Direct3D:
// the renderer builds these values and the device turns them into objects.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_gpu/layout.hpp"

namespace ostrel_gpu {

// Indices into the device's tables. Buffer, texture and bind-group slots are
// reused after destruction; samplers and pipelines live for the whole run.
using BufferId = std::uint32_t;
using GpuTextureId = std::uint32_t;
using SamplerId = std::uint32_t;
using PipelineId = std::uint32_t;
using BindGroupId = std::uint32_t;

enum class BufferKind : std::uint8_t {
  Vertex = 0,   // vertex and per-instance data
  Index = 1,    // 32-bit indices
  Uniform = 2,  // constant buffer
};

enum class TextureFormat : std::uint8_t {
  Rgba8 = 0,
  Rgba8Srgb = 1,
  Rgba16Float = 2,
  Depth32Float = 3,
  Surface = 4,  // the window's back-buffer view
};

// A 0 in width, height, mip_levels or sample_count counts as 1.
struct TextureDesc {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t mip_levels = 1;
  std::uint32_t sample_count = 1;
  TextureFormat format = TextureFormat::Rgba8;
  std::uint8_t sampled = 0;
  std::uint8_t render_target = 0;  // colour target, or depth target for Depth32Float

  bool operator==(const TextureDesc&) const = default;
};

struct SamplerDesc {
  std::uint32_t max_anisotropy = 0;
  std::uint8_t repeat = 0;
  std::uint8_t linear = 0;
  std::uint8_t compare = 0;
};

// One bind-group entry; the tag is the BindingKind of the layout entry it
// fills (Buffer = Uniform 0, Texture 1, Sampler 2, DepthTexture 3,
// ComparisonSampler 4) and the id names a buffer, texture or sampler.
struct BindingResource {
  BindingKind tag = BindingKind::Uniform;
  std::uint32_t id = 0;

  static BindingResource buffer(BufferId id) { return {BindingKind::Uniform, id}; }
  static BindingResource texture(GpuTextureId id) { return {BindingKind::Texture, id}; }
  static BindingResource sampler(SamplerId id) { return {BindingKind::Sampler, id}; }
  static BindingResource depth_texture(GpuTextureId id) { return {BindingKind::DepthTexture, id}; }
  static BindingResource comparison_sampler(SamplerId id) { return {BindingKind::ComparisonSampler, id}; }

  bool operator==(const BindingResource&) const = default;
};

enum class VertexFormat : std::uint8_t { Float2 = 0, Float3 = 1, Float4 = 2 };

struct VertexAttribute {
  std::uint32_t location = 0;
  std::uint32_t offset = 0;
  VertexFormat format = VertexFormat::Float4;
};

struct VertexBufferLayout {
  std::vector<VertexAttribute> attributes;
  std::uint32_t stride = 0;
  std::uint8_t per_instance = 0;
};

enum class BlendMode : std::uint8_t { Opaque = 0, Alpha = 1, Additive = 2 };
enum class CullMode : std::uint8_t { None = 0, Back = 1, Front = 2 };
enum class CompareFunction : std::uint8_t {
  Less = 0,
  LessEqual = 1,
  Greater = 2,
  GreaterEqual = 3,
  Always = 4
};
enum class DepthMode : std::uint8_t { Read = 0, ReadWrite = 1, Off = 2 };

inline constexpr std::uint8_t kNoColorFormat = 0xFF;

struct PipelineDesc {
  std::optional<std::string> fragment_entry;  // none: depth only, no pixel shader
  std::string label;
  std::string source;  // WGSL
  std::string vertex_entry = "vs_main";
  std::vector<VertexBufferLayout> vertex_buffers;  // position = vertex-buffer slot
  PipelineLayout layout;
  std::uint32_t sample_count = 1;
  std::int32_t depth_bias = 0;
  float slope_bias = 0.0f;
  CompareFunction compare = CompareFunction::Always;
  DepthMode depth = DepthMode::Off;
  std::uint8_t color_format = kNoColorFormat;  // a TextureFormat; not read by the device
  BlendMode blend = BlendMode::Opaque;
  CullMode cull = CullMode::None;
  std::uint8_t lines = 0;
};

enum class ColorTargetKind : std::uint8_t { Surface = 0, Texture = 1, None = 2 };

struct ColorTarget {
  ColorTargetKind kind = ColorTargetKind::Surface;
  GpuTextureId texture = 0;  // with Texture

  static ColorTarget surface() { return {ColorTargetKind::Surface, 0}; }
  static ColorTarget of(GpuTextureId id) { return {ColorTargetKind::Texture, id}; }
  static ColorTarget none() { return {ColorTargetKind::None, 0}; }
};

struct PassDesc {
  std::optional<GpuTextureId> resolve;  // multisampled colour resolved into it at end_pass
  std::optional<GpuTextureId> depth;
  std::optional<std::array<float, 4>> clear_color;
  std::optional<float> clear_depth;
  ColorTarget color;
};

inline constexpr std::uint32_t kTimerBuckets = 16;

struct GpuTimings {
  bool valid = false;  // false until the first frame has been read
  std::array<float, kTimerBuckets> pass_ms{};
  float frame_ms = 0.0f;
};

}  // namespace ostrel_gpu
