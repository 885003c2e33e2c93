#include "ostrel_render/renderer.hpp"

#include <algorithm>
#include <thread>

#include "ostrel_log/clock.hpp"

namespace ostrel_render {

using ostrel_log::fail;
using ostrel_log::Result;

Result<Renderer> Renderer::create(const ostrel_platform::win32::Window& window, std::uint32_t msaa,
                                  bool vsync) {
  // A swap chain needs a window; DXGI answers a null handle with E_INVALIDARG.
  if (window.raw() == nullptr) {
    return fail("Creating the swap chain failed (error 0x{:08x})", 0x80070057u);
  }
  Renderer r;
  r.native_window = window.raw();
  r.samples = msaa >= 4 ? 4 : 1;
  r.vsync = vsync;
  r.materials.push_back(MaterialDesc{});  // material 0, the default
  r.stats.passes.reserve(kPassNames.size());
  for (const char* name : kPassNames) r.stats.passes.push_back(PassStats{name});
  return r;
}

RendererMark Renderer::mark() const {
  return RendererMark{meshes.size(), textures.size(), materials.size(), shader_effects.size()};
}

void Renderer::truncate(const RendererMark& m) {
  auto cut = [](auto& table, std::uint64_t count) {
    if (table.size() > count) table.resize(static_cast<std::size_t>(count));
  };
  cut(meshes, m.meshes);
  cut(materials, m.materials);
  cut(shader_effects, m.shader_effects);
  std::uint64_t n = std::min<std::uint64_t>(m.textures, textures.size());
  cut(nearest, n);
  cut(textures, n);
}

MeshId Renderer::add_mesh(const MeshData& mesh) {
  meshes.push_back(MeshEntry{static_cast<std::uint32_t>(mesh.vertices.size()),
                             static_cast<std::uint32_t>(mesh.indices.size())});
  return static_cast<MeshId>(meshes.size() - 1);
}

namespace {
Result<> check_texture_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxTextureSize || height > kMaxTextureSize) {
    return fail("texture is {}x{}; sizes from 1 to {} are supported", width, height, kMaxTextureSize);
  }
  return {};
}
}  // namespace

Result<TextureId> Renderer::create_texture(std::uint32_t w, std::uint32_t h,
                                           std::span<const std::uint8_t> rgba, bool srgb) {
  if (auto ok = check_texture_size(w, h); !ok) return ostrel_log::Failure(ok.error());
  std::uint64_t expected = std::uint64_t{w} * h * 4;
  if (rgba.size() != expected) {
    return fail("texture data is {} bytes, expected {}", rgba.size(), expected);
  }
  textures.push_back(TextureEntry{w, h, srgb});
  return static_cast<TextureId>(textures.size() - 1);
}

Result<TextureId> Renderer::create_blank_texture(std::uint32_t w, std::uint32_t h, bool srgb) {
  if (auto ok = check_texture_size(w, h); !ok) return ostrel_log::Failure(ok.error());
  textures.push_back(TextureEntry{w, h, srgb});
  return static_cast<TextureId>(textures.size() - 1);
}

void Renderer::write_texture(TextureId, std::span<const std::uint8_t>) {
  // Pixels live on the GPU only; without a device there is nothing to replace.
}

void Renderer::set_texture_nearest(TextureId texture, bool flag) {
  if (nearest.size() <= texture) nearest.resize(std::size_t{texture} + 1, 0);
  nearest[texture] = flag ? 1 : 0;
}

MaterialId Renderer::create_material(const MaterialDesc& desc) {
  materials.push_back(desc);
  return static_cast<MaterialId>(materials.size() - 1);
}

Result<ShaderEffectId> Renderer::create_shader_effect(std::string_view wgsl, std::uint32_t w,
                                                      std::uint32_t h) {
  if (w == 0 || h == 0 || w > kMaxTextureSize || h > kMaxTextureSize) {
    return fail("a shader effect is {}x{}; sizes from 1 to {} are supported", w, h, kMaxTextureSize);
  }
  auto target = create_blank_texture(w, h, false);
  if (!target) return ostrel_log::Failure(target.error());
  shader_effects.push_back(ShaderEffectEntry{std::string(wgsl), w, h, *target, {}});
  return static_cast<ShaderEffectId>(shader_effects.size() - 1);
}

void Renderer::set_shader_effect_channel(ShaderEffectId effect, std::uint32_t channel,
                                         std::optional<TextureId> texture) {
  if (effect >= shader_effects.size() || channel > 3) return;
  shader_effects[effect].channels[channel] = texture;
}

void Renderer::resize(std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return;
  w = std::min(w, kMaxTextureSize);
  h = std::min(h, kMaxTextureSize);
  if (w == width && h == height) return;
  width = w;
  height = h;
}

Result<> Renderer::render(const RenderFrame& frame) {
  double start = ostrel_log::clock::now();
  for (PassStats& pass : stats.passes) {
    pass.triangles = 0;
    pass.draw_calls = 0;
    pass.instances = 0;
    pass.gpu_ms = 0.0f;
  }
  // Counted as the passes would draw them; nothing reaches a GPU.
  PassStats& opaque = stats.passes[1];
  for (const Draw& draw : frame.draws) {
    if (draw.mesh >= meshes.size()) continue;
    ++opaque.draw_calls;
    ++opaque.instances;
    opaque.triangles += meshes[draw.mesh].index_count / 3;
  }
  if (!frame.debug_lines.empty()) {
    stats.passes[3].draw_calls = 1;
    stats.passes[3].instances = static_cast<std::uint32_t>(frame.debug_lines.size() / 2);
  }
  stats.passes[5].draw_calls = 1;
  stats.passes[5].triangles = 1;
  stats.passes[6].draw_calls = static_cast<std::uint32_t>(frame.overlay_batches.size());
  stats.passes[6].instances = static_cast<std::uint32_t>(frame.overlay_quads.size());
  stats.passes[6].triangles = 2 * frame.overlay_quads.size();
  stats.passes[7].draw_calls = frame.sprites.empty() ? 0 : 1;
  stats.passes[7].instances = static_cast<std::uint32_t>(frame.sprites.size());
  stats.passes[7].triangles = 2 * frame.sprites.size();
  stats.lights = static_cast<std::uint32_t>(std::min<std::size_t>(frame.lights.size(), kMaxLights));
  stats.has_gpu_time = false;
  stats.gpu_ms = 0.0f;
  stats.cpu_ms = static_cast<float>(ostrel_log::clock::now() - start) * 1000.0f;
  present();
  ++frames_rendered;
  return {};
}

void Renderer::present() {
  if (!vsync) return;
  // Without a display to wait for, the refresh is paced on the clock, so a
  // vsynced run does not spin.
  constexpr auto kRefresh = std::chrono::nanoseconds(16'666'667);
  auto now = std::chrono::steady_clock::now();
  if (next_refresh_ > now) {
    std::this_thread::sleep_until(next_refresh_);
    next_refresh_ += kRefresh;
  } else {
    next_refresh_ = now + kRefresh;
  }
}

}  // namespace ostrel_render
