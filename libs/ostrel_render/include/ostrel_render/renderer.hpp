#pragma once
// The renderer: resource tables behind the ids that the rest of the engine
// holds, the drawing surface and the statistics of the last frame.
//
// This build has no GPU device behind it yet: the tables are kept, resized
// and cut back as the real renderer's are, and `render` counts what a frame
// asked for into RenderStats, but nothing is drawn.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel_assets/gltf.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_platform/win32.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_render/ids.hpp"
#include "ostrel_render/mesh.hpp"

namespace ostrel_render {

inline constexpr std::uint32_t kMaxTextureSize = 16384;
inline constexpr std::uint32_t kMaxLights = 32;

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

// The nine pass slots, in drawing-statistics order.
inline constexpr std::array<const char*, 9> kPassNames = {
    "shadow", "opaque", "transparent", "debug", "bloom", "post", "overlay", "sprites", "shaders"};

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

struct MeshEntry {
  std::uint32_t vertex_count = 0;
  std::uint32_t index_count = 0;
};

struct TextureEntry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool srgb = false;
};

struct ShaderEffectEntry {
  std::string source;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TextureId target = 0;  // the effect's own render target
  std::array<std::optional<TextureId>, 4> channels{};
};

class Renderer {
 public:
  // Opens the renderer on the window: four samples when msaa is 4 or more,
  // else one. Fails with the message of the step that failed. The surface
  // size is 0 x 0 until the window's first resize.
  static ostrel_log::Result<Renderer> create(const ostrel_platform::win32::Window& window, std::uint32_t msaa,
                                             bool vsync);

  Renderer(Renderer&&) noexcept = default;
  Renderer& operator=(Renderer&&) noexcept = default;

  // Surface size in pixels.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t samples = 1;
  bool vsync = true;
  void* native_window = nullptr;

  RenderStats stats;  // of the last rendered frame
  std::uint64_t frames_rendered = 0;

  std::vector<MeshEntry> meshes;
  std::vector<TextureEntry> textures;
  std::vector<std::uint8_t> nearest;  // per TextureId, grown on demand
  std::vector<MaterialDesc> materials;
  std::vector<ShaderEffectEntry> shader_effects;

  RendererMark mark() const;
  // Drops whatever was made after the mark; a larger mark changes nothing.
  void truncate(const RendererMark& mark);

  MeshId add_mesh(const MeshData& mesh);
  ostrel_log::Result<TextureId> create_texture(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba, bool srgb);
  ostrel_log::Result<TextureId> create_blank_texture(std::uint32_t width, std::uint32_t height, bool srgb);
  // Replaces the pixels of a live texture; other ids do nothing.
  void write_texture(TextureId texture, std::span<const std::uint8_t> rgba);
  void set_texture_nearest(TextureId texture, bool nearest);
  MaterialId create_material(const MaterialDesc& desc);
  ostrel_log::Result<ShaderEffectId> create_shader_effect(std::string_view wgsl, std::uint32_t width,
                                                          std::uint32_t height);
  void set_shader_effect_channel(ShaderEffectId effect, std::uint32_t channel,
                                 std::optional<TextureId> texture);

  // Ignores a side of 0 and an unchanged size; clamps each side to 16384.
  void resize(std::uint32_t width, std::uint32_t height);

  // Draws and presents the frame and leaves its statistics in `stats`. With
  // vsync, presenting waits for the display's next refresh (60 Hz here).
  ostrel_log::Result<> render(const RenderFrame& frame);

 private:
  Renderer() = default;
  void present();
  std::chrono::steady_clock::time_point next_refresh_{};
};

}  // namespace ostrel_render
