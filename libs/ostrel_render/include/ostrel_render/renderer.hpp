#pragma once
// The renderer: the GPU device for the whole run, the resource tables behind
// the ids the rest of the engine holds, the size-dependent targets, and the
// passes that draw one RenderFrame (shader effects, sun cascades, the light
// shadow atlas, the lit main pass with sprites and debug lines, bloom, post
// and the overlay).

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_assets/gltf.hpp"
#include "ostrel_gpu/d3d11.hpp"
#include "ostrel_gpu/gpu.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_platform/win32.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_render/ids.hpp"
#include "ostrel_render/mesh.hpp"

namespace ostrel_render {

inline constexpr std::uint32_t kMaxTextureSize = 16384;
inline constexpr std::uint32_t kMaxLights = 32;
inline constexpr std::uint32_t kCascades = 3;
inline constexpr std::uint32_t kCascadeSize = 2048;
inline constexpr std::uint32_t kShadowTiles = 32;
inline constexpr std::uint32_t kTileSize = 512;
inline constexpr std::uint32_t kAtlasWidth = 4096;
inline constexpr std::uint32_t kAtlasHeight = 2048;
inline constexpr std::uint32_t kMaxBloomLevels = 6;

// Materials come from the model importer; one alpha mode serves both.
using ostrel_assets::AlphaMode;

struct MaterialDesc {
  std::optional<TextureId> base_color_texture;
  std::optional<TextureId> metallic_roughness_texture;
  std::optional<TextureId> normal_texture;
  std::optional<TextureId> occlusion_texture;
  std::optional<TextureId> emissive_texture;
  AlphaMode alpha_mode = AlphaMode::Opaque;
  float alpha_cutoff = 0.5f;
  ostrel_math::Color base_color{1.0f, 1.0f, 1.0f, 1.0f};
  float metallic = 0.0f;
  float roughness = 0.5f;
  float normal_scale = 1.0f;
  float occlusion_strength = 1.0f;
  ostrel_math::Color emissive{0.0f, 0.0f, 0.0f, 1.0f};
  float grid_cells = 0.0f;
  bool double_sided = false;
  bool unlit = false;
};

// The renderer's resource counts: meshes, textures, materials, shader effects.
struct RendererMark {
  std::uint64_t meshes = 0;
  std::uint64_t textures = 0;
  std::uint64_t materials = 0;
  std::uint64_t shader_effects = 0;
};

struct PassStats {
  std::string name;
  std::uint64_t triangles = 0;
  std::uint32_t draw_calls = 0;
  std::uint32_t instances = 0;
  float gpu_ms = 0.0f;
};

// The nine pass slots; a slot's index is also its GPU timing bucket.
inline constexpr std::array<const char*, 9> kPassNames = {
    "shadow", "opaque", "transparent", "debug", "bloom", "post", "overlay", "sprites", "shaders"};
enum PassSlot : std::uint32_t {
  kShadowPass = 0,
  kOpaquePass = 1,
  kTransparentPass = 2,
  kDebugPass = 3,
  kBloomPass = 4,
  kPostPass = 5,
  kOverlayPass = 6,
  kSpritesPass = 7,
  kShadersPass = 8,
};

struct RenderStats {
  std::vector<PassStats> passes;
  bool has_gpu_time = false;
  float gpu_ms = 0.0f;  // meaningful only with has_gpu_time
  float cpu_ms = 0.0f;
  std::uint32_t lights = 0;

  // The frame's GPU milliseconds when they were measured.
  std::optional<float> frame_gpu_ms() const {
    return has_gpu_time ? std::optional<float>(gpu_ms) : std::nullopt;
  }
};

struct GpuMesh {
  ostrel_gpu::BufferId vertex_buffer = 0;
  ostrel_gpu::BufferId index_buffer = 0;
  std::uint32_t index_count = 0;
};

struct TextureEntry {
  ostrel_gpu::GpuTextureId gpu = 0;
  std::uint8_t srgb = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The GPU side of a material: its 64-byte uniform and its bind group.
struct MaterialGpu {
  ostrel_gpu::BufferId uniform = 0;
  ostrel_gpu::BindGroupId bind_group = 0;
};

struct ShaderEffectEntry {
  std::optional<ostrel_gpu::BindGroupId> bind_group;  // built on first draw
  std::array<std::optional<TextureId>, 4> channels{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<std::array<float, 4>, 8> params{};
  ostrel_gpu::PipelineId pipeline = 0;
  ostrel_gpu::BufferId uniform = 0;
  TextureId target = 0;
  float time = 0.0f;
  std::uint32_t frame = 0;
};

// One bloom level and the passes that fill it.
struct BloomLevel {
  ostrel_gpu::GpuTextureId texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct BloomPass {
  ostrel_gpu::GpuTextureId target = 0;
  ostrel_gpu::BindGroupId bind_group = 0;
  ostrel_gpu::BufferId params = 0;
};

struct RenderTargets {
  std::vector<BloomLevel> levels;
  std::vector<BloomPass> down;
  std::vector<BloomPass> up;
  ostrel_gpu::GpuTextureId depth = 0;
  bool msaa = false;
  std::optional<ostrel_gpu::GpuTextureId> msaa_color;
  ostrel_gpu::GpuTextureId hdr = 0;
  ostrel_gpu::BindGroupId post_group = 0;
};

// Lit pipeline index: 2 x blended + double-sided.
inline constexpr std::uint32_t kLitKinds = 4;

struct Batch {
  std::uint32_t kind = 0;
  MaterialId material = 0;
  MeshId mesh = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// Everything one frame's preparation computed, kept for the passes (and
// for tests).
struct Cascade {
  Mat4 view_proj{};
  float far_distance = 0.0f;
  float texel = 0.0f;
};

struct ShadowTileView {
  Mat4 view_proj{};
  float texel_per_metre = 0.0f;
  float strength = 0.0f;
};

// An opaque draw's sort key: (double-sided, material, mesh) and the draw.
struct OpaqueKey {
  std::uint64_t key;
  std::uint32_t draw;
};

namespace renderer {

// Sorts by key, keeping the order of equal keys; `scratch` is working room
// kept from call to call.
void radix_sort(std::vector<OpaqueKey>& keys, std::vector<OpaqueKey>& scratch);

// Infinite far plane, reversed depth: depth = near / distance after the
// divide. A zero-length view direction looks down -z, an up parallel to it is
// replaced, and a near plane at or below 0 uses 0.01.
Mat4 view_projection(const Camera& camera, float aspect);

// The camera's unit right, up and forward as view_projection builds them.
struct CameraBasis {
  Vec3 right;
  Vec3 up;
  Vec3 forward;
};
CameraBasis camera_basis(const Camera& camera);

// The three sun cascades for the camera and a unit sun direction.
std::array<Cascade, kCascades> cascades(const Camera& camera, float aspect, float shadow_distance, Vec3 sun);

// The parameter defaults of "// @param name slot x [y [z [w]]]" lines.
std::array<std::array<float, 4>, 8> effect_params(std::string_view source);

// The built-in pipelines in creation order (lit 0..3, shadow, debug lines,
// bloom prefilter, down, up, post, overlay, sprites alpha, sprites additive).
std::vector<ostrel_gpu::PipelineDesc> builtin_pipelines(std::uint32_t samples);

// The 64-byte material uniform (Material of the lit shader).
std::array<float, 16> material_uniform(const MaterialDesc& desc);

// One light's 64-byte record of the lights uniform; first_tile is the first
// shadow-atlas tile + 1, or 0 without a shadow.
std::array<float, 16> light_record(const Light& light, std::uint32_t first_tile);

// The fitted ACES curve the post pass applies per channel.
float tonemap(float x);

}  // namespace renderer

class Renderer {
 public:
  // Opens the GPU on the window and makes everything the run keeps: four
  // samples when msaa is 4 or more, else one. Fails with the message of the
  // step that failed.
  static ostrel_log::Result<Renderer> create(const ostrel_platform::win32::Window& window, std::uint32_t msaa,
                                             bool vsync);
  // The same on a device that is already open; the renderer takes it over.
  static ostrel_log::Result<Renderer> create_on(ostrel_gpu::d3d11::GpuDevice&& device, std::uint32_t msaa);

  Renderer(Renderer&&) noexcept = default;
  Renderer& operator=(Renderer&&) noexcept = default;

  // Drawing size in pixels.
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t samples = 1;

  RenderStats stats;  // of the last rendered frame
  bool last_frame_skipped = false;
  std::uint64_t frames_rendered = 0;  // calls of render

  std::vector<GpuMesh> meshes;
  std::vector<TextureEntry> textures;
  std::vector<std::uint8_t> nearest;  // per TextureId, grown on demand
  std::vector<MaterialDesc> materials;
  std::vector<MaterialGpu> material_gpu;  // parallel to materials
  std::vector<ShaderEffectEntry> shader_effects;

  RendererMark mark() const;
  // Drops whatever was made after the mark; a larger mark changes nothing.
  void truncate(const RendererMark& mark);

  MeshId add_mesh(const MeshData& mesh);
  ostrel_log::Result<TextureId> create_texture(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba, bool srgb);
  ostrel_log::Result<TextureId> create_blank_texture(std::uint32_t width, std::uint32_t height, bool srgb);
  // Replaces the pixels of mip 0 of a live texture (width x height x 4
  // bytes); other ids and sizes do nothing.
  void write_texture(TextureId texture, std::span<const std::uint8_t> rgba);
  // Point sampling in the overlay and sprite passes; ids not in the table are ignored.
  void set_texture_nearest(TextureId texture, bool nearest);
  MaterialId create_material(const MaterialDesc& desc);
  ostrel_log::Result<ShaderEffectId> create_shader_effect(std::string_view wgsl, std::uint32_t width,
                                                          std::uint32_t height);
  void set_shader_effect_input(ShaderEffectId effect, std::uint32_t channel, TextureId texture);
  // As set_shader_effect_input; none binds the white default.
  void set_shader_effect_channel(ShaderEffectId effect, std::uint32_t channel,
                                 std::optional<TextureId> texture);
  // The effect's output texture, when the effect exists.
  std::optional<TextureId> shader_effect_texture(ShaderEffectId effect) const;

  // Ignores a side of 0 and an unchanged size; clamps each side to 16384.
  // The size taken is the swap chain's: one that refuses keeps the old size
  // (logged), and the same request later tries again, as it does after the
  // back buffer's view failed.
  void resize(std::uint32_t width, std::uint32_t height);

  // Draws and presents the frame and leaves its statistics in `stats`.
  void render(const RenderFrame& frame);

  ostrel_gpu::d3d11::GpuDevice& device() { return *device_; }
  const RenderTargets& targets() const { return targets_; }
  const std::vector<Batch>& batches() const { return batches_; }
  const std::array<Cascade, kCascades>& frame_cascades() const { return cascades_; }
  std::uint32_t shadow_tiles_used() const { return tiles_used_; }
  // The lights uniform of the last frame: 16 floats per selected light.
  const std::vector<float>& light_records() const { return lights_bytes_; }
  std::uint32_t instance_capacity() const { return instance_capacity_; }
  std::uint32_t sprite_capacity() const { return sprite_capacity_; }
  std::uint32_t overlay_capacity() const { return overlay_capacity_; }
  std::uint32_t debug_capacity() const { return debug_capacity_; }

  // Pipeline ids in creation order: lit 0..3, shadow, debug lines, bloom
  // prefilter, down, up, post, overlay, sprites alpha, sprites additive.
  std::vector<ostrel_gpu::PipelineId> pipeline_ids() const;

  // Draws the frame's batches into pass slot `slot`; in shadow mode only the
  // mesh buffers change and blended batches cast nothing.
  void draw_batches(std::uint32_t slot, bool shadow_mode);

  static RenderTargets create_targets(ostrel_gpu::d3d11::GpuDevice& device, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t samples,
                                      ostrel_gpu::SamplerId linear_clamp, ostrel_gpu::BufferId post_params);

 private:
  Renderer() = default;

  void release_targets(RenderTargets& targets);
  void prepare(const RenderFrame& frame);
  void draw_shader_effects(const RenderFrame& frame);
  void draw_shadows();
  void draw_main(const RenderFrame& frame);
  void draw_sprites(const RenderFrame& frame);
  void draw_debug(const RenderFrame& frame);
  void draw_bloom(const RenderFrame& frame);
  void draw_post(const RenderFrame& frame);
  void draw_overlay(const RenderFrame& frame);
  void grow_buffer(ostrel_gpu::BufferId& buffer, std::uint32_t& capacity, std::size_t count,
                   std::uint32_t stride);
  ostrel_gpu::GpuTextureId texture_or(std::optional<TextureId> id, ostrel_gpu::GpuTextureId fallback) const;
  void drop_cached_group(std::vector<std::optional<ostrel_gpu::BindGroupId>>& cache, TextureId texture);
  PassStats& pass(std::uint32_t slot) { return stats.passes[slot]; }

  std::optional<ostrel_gpu::d3d11::GpuDevice> device_;
  bool sun_shadows_ = false;
  bool bloom_ran_ = false;

  ostrel_gpu::SamplerId material_sampler_ = 0;
  ostrel_gpu::SamplerId linear_clamp_ = 0;
  ostrel_gpu::SamplerId shadow_sampler_ = 0;
  ostrel_gpu::SamplerId point_sampler_ = 0;

  std::array<ostrel_gpu::GpuTextureId, kCascades> cascade_maps_{};
  std::array<ostrel_gpu::BufferId, kCascades> cascade_buffers_{};
  std::array<ostrel_gpu::BindGroupId, kCascades> cascade_groups_{};
  ostrel_gpu::GpuTextureId atlas_ = 0;
  ostrel_gpu::BufferId tile_buffer_ = 0;
  std::array<ostrel_gpu::BufferId, kShadowTiles> tile_buffers_{};
  std::array<ostrel_gpu::BindGroupId, kShadowTiles> tile_groups_{};

  ostrel_gpu::BufferId frame_buffer_ = 0;
  ostrel_gpu::BufferId lights_buffer_ = 0;
  ostrel_gpu::BindGroupId frame_group_ = 0;
  ostrel_gpu::BindGroupId debug_group_ = 0;
  ostrel_gpu::BufferId post_params_ = 0;

  std::array<ostrel_gpu::PipelineId, kLitKinds> lit_{};
  ostrel_gpu::PipelineId shadow_pipeline_ = 0;
  ostrel_gpu::PipelineId debug_pipeline_ = 0;
  ostrel_gpu::PipelineId bloom_prefilter_ = 0;
  ostrel_gpu::PipelineId bloom_down_ = 0;
  ostrel_gpu::PipelineId bloom_up_ = 0;
  ostrel_gpu::PipelineId post_pipeline_ = 0;
  ostrel_gpu::PipelineId overlay_pipeline_ = 0;
  ostrel_gpu::PipelineId sprites_alpha_ = 0;
  ostrel_gpu::PipelineId sprites_add_ = 0;

  RenderTargets targets_;
  std::map<std::string, ostrel_gpu::PipelineId, std::less<>> effect_pipelines_;  // by WGSL source

  ostrel_gpu::GpuTextureId white_srgb_ = 0;
  ostrel_gpu::GpuTextureId white_linear_ = 0;
  ostrel_gpu::GpuTextureId flat_normal_ = 0;

  std::vector<std::optional<ostrel_gpu::BindGroupId>> overlay_groups_;
  std::vector<std::optional<ostrel_gpu::BindGroupId>> sprite_groups_;

  ostrel_gpu::BufferId instance_buffer_ = 0;
  std::uint32_t instance_capacity_ = 1024;
  ostrel_gpu::BufferId debug_buffer_ = 0;
  std::uint32_t debug_capacity_ = 4096;

  ostrel_gpu::BufferId overlay_screen_ = 0;
  ostrel_gpu::BindGroupId overlay_default_group_ = 0;
  ostrel_gpu::BufferId overlay_buffer_ = 0;
  std::uint32_t overlay_capacity_ = 256;
  ostrel_gpu::BufferId quad_indices_ = 0;

  ostrel_gpu::BufferId sprite_camera_ = 0;
  ostrel_gpu::BindGroupId sprite_default_group_ = 0;
  ostrel_gpu::BufferId sprite_buffer_ = 0;
  std::uint32_t sprite_capacity_ = 256;

  // Per-frame working lists; emptied each frame, capacity kept.
  struct DistanceKey {
    float distance;
    std::uint32_t index;
  };
  // Keys that order floats as IEEE 754's total order does.
  static std::uint32_t total_order_key(float f) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
    return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
  }
  // Back to front; equal distances keep their order.
  static bool farther_first(const DistanceKey& a, const DistanceKey& b) {
    const std::uint32_t ka = total_order_key(a.distance);
    const std::uint32_t kb = total_order_key(b.distance);
    return ka != kb ? ka > kb : a.index < b.index;
  }
  std::vector<OpaqueKey> opaque_keys_;
  std::vector<OpaqueKey> opaque_scratch_;
  std::vector<DistanceKey> transparent_keys_;
  std::vector<Instance> frame_instances_;
  std::vector<Batch> batches_;
  std::vector<DistanceKey> light_keys_;
  std::vector<DistanceKey> sprite_keys_;
  std::vector<float> sprite_instances_;
  std::vector<float> lights_bytes_;
  std::vector<float> tile_bytes_;
  std::array<Cascade, kCascades> cascades_{};
  std::array<ShadowTileView, kShadowTiles> tile_views_{};
  std::uint32_t tiles_used_ = 0;
  renderer::CameraBasis basis_{};
  Mat4 view_proj_{};
};

}  // namespace ostrel_render
