// Renderer construction, targets and resize, the resource tables and the
// shader effects.

#include "ostrel_render/renderer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "ostrel_log/format.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_render/shaders.hpp"

namespace ostrel_render {

using ostrel_gpu::BindingKind;
using ostrel_gpu::BindingResource;
using ostrel_gpu::BufferKind;
using ostrel_gpu::PipelineDesc;
using ostrel_gpu::PipelineLayout;
using ostrel_gpu::TextureDesc;
using ostrel_gpu::TextureFormat;
using ostrel_gpu::VertexBufferLayout;
using ostrel_gpu::VertexFormat;
using ostrel_log::fail;
using ostrel_log::Result;

namespace {

template <class T>
std::span<const std::uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

template <class T>
std::span<const std::uint8_t> bytes_of_span(std::span<const T> values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

constexpr std::uint8_t kYes = 1;
constexpr std::uint8_t kNo = 0;

// Position, normal-sized and uv-sized fields end at byte 32, and a float4 brings the vertex to 48
// bytes. That last one sits at location 12 because the instance data takes locations 3 to 11.
VertexBufferLayout mesh_layout() {
  return {{{0, 0, VertexFormat::Float3},
           {1, 12, VertexFormat::Float3},
           {2, 24, VertexFormat::Float2},
           {12, 32, VertexFormat::Float4}},
          48,
          kNo};
}

// Describes a buffer made purely of float4 values. With first location 3 and count 9 it covers
// locations 3 to 11 at offsets 0 to 128, which fills the 144 bytes of an instance.
VertexBufferLayout float4_layout(std::uint32_t first_location, std::uint32_t count, std::uint32_t stride,
                                 std::uint8_t per_instance) {
  VertexBufferLayout layout{{}, stride, per_instance};
  for (std::uint32_t k = 0; k < count; ++k)
    layout.attributes.push_back({first_location + k, 16 * k, VertexFormat::Float4});
  return layout;
}

// Each inner list is one bind group. The entries passed to create_bind_group elsewhere follow the
// same order as these lists, so a change here needs the same change there.
PipelineLayout layout_of(std::initializer_list<std::initializer_list<BindingKind>> groups) {
  PipelineLayout layout;
  for (auto g : groups) layout.groups.emplace_back(g);
  return layout;
}

constexpr BindingKind U = BindingKind::Uniform;
constexpr BindingKind T = BindingKind::Texture;
constexpr BindingKind S = BindingKind::Sampler;
constexpr BindingKind D = BindingKind::DepthTexture;
constexpr BindingKind CS = BindingKind::ComparisonSampler;

// The pipeline table, in creation order.
std::vector<PipelineDesc> pipeline_table(std::uint32_t samples) {
  using ostrel_gpu::BlendMode;
  using ostrel_gpu::CompareFunction;
  using ostrel_gpu::CullMode;
  using ostrel_gpu::DepthMode;
  const auto hdr = static_cast<std::uint8_t>(TextureFormat::Rgba16Float);
  const auto surface = static_cast<std::uint8_t>(TextureFormat::Surface);
  // The position in this table is a contract: create_on picks pipelines by index, and pipeline_ids
  // lists them in the same order.
  std::vector<PipelineDesc> table;
  // The index is the batch kind that prepare assigns: 0 opaque, 1 opaque double-sided, 2 blended,
  // 3 blended double-sided.
  for (std::uint32_t i = 0; i < kLitKinds; ++i) {
    PipelineDesc d;
    d.fragment_entry = "fs_main";
    d.label = "lit";
    d.source = std::string(shaders::kLitSource);
    d.vertex_buffers = {mesh_layout(), float4_layout(3, 9, 144, kYes)};
    d.layout = layout_of({{U, U, D, D, D, CS, U, D}, {U, T, T, T, T, T, S}});
    d.sample_count = samples;
    // Blended surfaces test depth but do not write it, so one does not hide another drawn after
    // it.
    d.depth = i < 2 ? DepthMode::ReadWrite : DepthMode::Read;
    d.compare = CompareFunction::Greater;
    d.color_format = hdr;
    d.blend = i < 2 ? BlendMode::Opaque : BlendMode::Alpha;
    d.cull = i % 2 == 0 ? CullMode::Back : CullMode::None;
    table.push_back(std::move(d));
  }
  {
    PipelineDesc d;
    d.label = "shadow";
    d.source = std::string(shaders::kShadowSource);
    d.vertex_buffers = {mesh_layout(), float4_layout(3, 9, 144, kYes)};
    d.layout = layout_of({{U}});
    d.depth = DepthMode::ReadWrite;
    // Shadow maps use ordinary depth, 0 near and 1 far, so the test runs the other way from the
    // lit pipelines.
    d.compare = CompareFunction::LessEqual;
    d.cull = CullMode::Back;
    // Pushes stored depths away from the light, so that a surface does not shadow itself through
    // rounding.
    d.depth_bias = 2;
    d.slope_bias = 2.0f;
    table.push_back(std::move(d));
  }
  {
    PipelineDesc d;
    d.fragment_entry = "fs_main";
    d.label = "debug lines";
    d.source = std::string(shaders::kDebugLinesSource);
    d.vertex_buffers = {{{{0, 0, VertexFormat::Float3}, {1, 12, VertexFormat::Float4}}, 28, kNo}};
    d.layout = layout_of({{U}});
    d.sample_count = samples;
    d.depth = DepthMode::Read;
    // Equal depth passes too, so a line lying exactly on a surface is still visible.
    d.compare = CompareFunction::GreaterEqual;
    d.color_format = hdr;
    d.lines = 1;
    table.push_back(std::move(d));
  }
  // Bloom pipelines have no vertex buffers; their draws pass three vertices and the shader has to
  // place them itself. The up step is additive because it adds to what the down step left in the
  // target.
  for (auto [entry, blend] :
       {std::pair{"fs_prefilter", BlendMode::Opaque}, std::pair{"fs_down", BlendMode::Opaque},
        std::pair{"fs_up", BlendMode::Additive}}) {
    PipelineDesc d;
    d.fragment_entry = entry;
    d.label = std::string(entry) == "fs_prefilter" ? "bloom prefilter"
              : std::string(entry) == "fs_down"    ? "bloom down"
                                                   : "bloom up";
    d.source = std::string(shaders::kBloomSource);
    d.layout = layout_of({{T, S, U}});
    d.color_format = hdr;
    d.blend = blend;
    table.push_back(std::move(d));
  }
  {
    PipelineDesc d;
    d.fragment_entry = "fs_main";
    d.label = "post";
    d.source = std::string(shaders::kPostSource);
    d.layout = layout_of({{T, T, S, U}});
    d.color_format = surface;
    table.push_back(std::move(d));
  }
  {
    PipelineDesc d;
    d.fragment_entry = "fs_main";
    d.label = "overlay";
    d.source = std::string(shaders::kOverlaySource);
    // Five float4 values make up the 80 bytes of an overlay quad. It advances per instance, while
    // the corners come from the shared index buffer.
    d.vertex_buffers = {float4_layout(0, 5, 80, kYes)};
    d.layout = layout_of({{U, T, S}});
    d.color_format = surface;
    d.blend = BlendMode::Alpha;
    table.push_back(std::move(d));
  }
  // Both sprite pipelines differ only in entry point and blending, so draw_sprites can switch
  // between them and keep the same bind group.
  for (auto [entry, blend] :
       {std::pair{"fs_alpha", BlendMode::Alpha}, std::pair{"fs_add", BlendMode::Additive}}) {
    PipelineDesc d;
    d.fragment_entry = entry;
    d.label = "sprites";
    d.source = std::string(shaders::kSpritesSource);
    d.vertex_buffers = {float4_layout(0, 4, 64, kYes)};
    d.layout = layout_of({{U, T, S}});
    d.sample_count = samples;
    d.depth = DepthMode::Read;
    d.compare = CompareFunction::Greater;
    d.color_format = hdr;
    d.blend = blend;
    table.push_back(std::move(d));
  }
  return table;
}

// Counts the levels down to 1x1: the longer side decides, so 256x64 has 9 levels and 1x1 has one.
std::uint32_t mip_count(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint32_t>(std::bit_width(std::max(width, height)));
}

Result<> check_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxTextureSize || height > kMaxTextureSize) {
    return fail("texture is {}x{}; sizes from 1 to {} are supported", width, height, kMaxTextureSize);
  }
  return {};
}

}  // namespace

std::vector<PipelineDesc> renderer::builtin_pipelines(std::uint32_t samples) {
  return pipeline_table(samples);
}

Result<Renderer> Renderer::create(const ostrel_platform::win32::Window& window, std::uint32_t msaa,
                                  bool vsync) {
  auto device = ostrel_gpu::d3d11::GpuDevice::open(window.raw(), vsync);
  if (!device) return fail(std::move(device.error()));
  return create_on(std::move(*device), msaa);
}

// Builds everything that lasts for the run. Order matters: samplers and buffers come before the
// groups that name them, and default textures before the first material. A failed pipeline ends
// the whole creation with its error.
Result<Renderer> Renderer::create_on(ostrel_gpu::d3d11::GpuDevice&& device, std::uint32_t msaa) {
  Renderer r;
  r.device_.emplace(std::move(device));
  ostrel_gpu::d3d11::GpuDevice& g = *r.device_;
  r.width = g.width();
  r.height = g.height();
  // Only 4 and 1 are used: a request for 2 becomes 1, and 8 becomes 4.
  r.samples = msaa >= 4 ? 4 : 1;
  r.stats.passes.reserve(kPassNames.size());
  // One entry per name and in the same order, so the pass constants can index this list.
  for (const char* name : kPassNames) r.stats.passes.push_back(PassStats{name});

  r.material_sampler_ = g.create_sampler({16, kYes, kYes, kNo});
  r.linear_clamp_ = g.create_sampler({0, kNo, kYes, kNo});
  r.shadow_sampler_ = g.create_sampler({0, kNo, kYes, kYes});

  const TextureDesc cascade{kCascadeSize, kCascadeSize, 1, 1, TextureFormat::Depth32Float, kYes, kYes};
  for (auto& map : r.cascade_maps_) map = g.create_texture(cascade);
  // One buffer per cascade lets each keep its own matrix and a bind group that never has to be
  // rebuilt.
  for (auto& buffer : r.cascade_buffers_) buffer = g.create_buffer(BufferKind::Uniform, 64);
  for (std::uint32_t c = 0; c < kCascades; ++c) {
    BindingResource entry = BindingResource::buffer(r.cascade_buffers_[c]);
    r.cascade_groups_[c] = g.create_bind_group({&entry, 1});
  }
  r.atlas_ = g.create_texture({kAtlasWidth, kAtlasHeight, 1, 1, TextureFormat::Depth32Float, kYes, kYes});
  // 96 bytes hold one tile record: a matrix and two float4 values.
  r.tile_buffer_ = g.create_buffer(BufferKind::Uniform, 96 * kShadowTiles);
  for (auto& buffer : r.tile_buffers_) buffer = g.create_buffer(BufferKind::Uniform, 64);
  for (std::uint32_t t = 0; t < kShadowTiles; ++t) {
    BindingResource entry = BindingResource::buffer(r.tile_buffers_[t]);
    r.tile_groups_[t] = g.create_bind_group({&entry, 1});
  }

  r.frame_buffer_ = g.create_buffer(BufferKind::Uniform, 400);
  r.lights_buffer_ = g.create_buffer(BufferKind::Uniform, 64 * kMaxLights);
  // Follows group 0 of the lit layout entry by entry. The resources here are not replaced on
  // resize, so the group is built once.
  const BindingResource frame_entries[] = {BindingResource::buffer(r.frame_buffer_),
                                           BindingResource::buffer(r.lights_buffer_),
                                           BindingResource::depth_texture(r.cascade_maps_[0]),
                                           BindingResource::depth_texture(r.cascade_maps_[1]),
                                           BindingResource::depth_texture(r.cascade_maps_[2]),
                                           BindingResource::comparison_sampler(r.shadow_sampler_),
                                           BindingResource::buffer(r.tile_buffer_),
                                           BindingResource::depth_texture(r.atlas_)};
  r.frame_group_ = g.create_bind_group(frame_entries);
  // The debug lines read the frame uniform too, whose first member is the view projection.
  BindingResource debug_entry = BindingResource::buffer(r.frame_buffer_);
  r.debug_group_ = g.create_bind_group({&debug_entry, 1});
  r.post_params_ = g.create_buffer(BufferKind::Uniform, 16);

  std::vector<ostrel_gpu::PipelineId> ids;
  for (const PipelineDesc& desc : pipeline_table(r.samples)) {
    auto id = g.create_pipeline(desc);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(*id);
  }
  // Guards the copy below, but the indices after it also assume exactly four lit pipelines and
  // nine more behind them.
  if (ids.size() < kLitKinds) return fail("expected four lit pipelines");
  std::copy_n(ids.begin(), kLitKinds, r.lit_.begin());
  r.shadow_pipeline_ = ids[4];
  r.debug_pipeline_ = ids[5];
  r.bloom_prefilter_ = ids[6];
  r.bloom_down_ = ids[7];
  r.bloom_up_ = ids[8];
  r.post_pipeline_ = ids[9];
  r.overlay_pipeline_ = ids[10];
  r.sprites_alpha_ = ids[11];
  r.sprites_add_ = ids[12];

  auto default_texture = [&](TextureFormat format, std::array<std::uint8_t, 4> texel) {
    ostrel_gpu::GpuTextureId id = g.create_texture({1, 1, 1, 1, format, kYes, kNo});
    g.write_texture(id, 0, texel);
    return id;
  };
  // White leaves a factor unchanged when multiplied. Colour data needs the sRGB version, while
  // data maps use the linear one.
  r.white_srgb_ = default_texture(TextureFormat::Rgba8Srgb, {255, 255, 255, 255});
  r.white_linear_ = default_texture(TextureFormat::Rgba8, {255, 255, 255, 255});
  // These bytes decode to roughly (0, 0, 1), a normal that points straight out of the surface.
  r.flat_normal_ = default_texture(TextureFormat::Rgba8, {128, 128, 255, 255});

  // The starting capacity must match the buffer's real size, because grow_buffer trusts the number
  // and does not ask the device.
  r.instance_buffer_ =
      g.create_buffer(BufferKind::Vertex, std::uint64_t{r.instance_capacity_} * sizeof(Instance));
  r.debug_buffer_ =
      g.create_buffer(BufferKind::Vertex, std::uint64_t{r.debug_capacity_} * sizeof(DebugVertex));

  r.targets_ = create_targets(g, r.width, r.height, r.samples, r.linear_clamp_, r.post_params_);

  r.overlay_screen_ = g.create_buffer(BufferKind::Uniform, 16);
  const BindingResource overlay_entries[] = {BindingResource::buffer(r.overlay_screen_),
                                             BindingResource::texture(r.white_linear_),
                                             BindingResource::sampler(r.linear_clamp_)};
  r.overlay_default_group_ = g.create_bind_group(overlay_entries);
  r.overlay_buffer_ =
      g.create_buffer(BufferKind::Vertex, std::uint64_t{r.overlay_capacity_} * sizeof(OverlayQuad));
  // Two triangles over four corners, 0 1 2 and 2 1 3, sharing the edge from 1 to 2. Sprites and
  // overlay quads both draw with these six indices.
  const std::uint32_t quad[6] = {0, 1, 2, 2, 1, 3};
  r.quad_indices_ = g.create_buffer(BufferKind::Index, sizeof(quad), bytes_of(quad));
  r.point_sampler_ = g.create_sampler({0, kNo, kNo, kNo});

  r.sprite_camera_ = g.create_buffer(BufferKind::Uniform, 96);
  const BindingResource sprite_entries[] = {BindingResource::buffer(r.sprite_camera_),
                                            BindingResource::texture(r.white_linear_),
                                            BindingResource::sampler(r.linear_clamp_)};
  r.sprite_default_group_ = g.create_bind_group(sprite_entries);
  r.sprite_buffer_ = g.create_buffer(BufferKind::Vertex, std::uint64_t{r.sprite_capacity_} * 64);

  ostrel_log::log::write(ostrel_log::LogLevel::Info, "ostrel_render::renderer", __FILE__, __LINE__,
                         "GPU: {}, MSAA x{}, HDR, {} shadow cascades at {}", g.adapter_name(), r.samples,
                         kCascades, kCascadeSize);
  // Makes material 0, which prepare uses for unknown material ids. It needs the default textures
  // and the sampler, so it comes last.
  r.create_material(MaterialDesc{});
  return r;
}

std::vector<ostrel_gpu::PipelineId> Renderer::pipeline_ids() const {
  std::vector<ostrel_gpu::PipelineId> ids(lit_.begin(), lit_.end());
  ids.insert(ids.end(), {shadow_pipeline_, debug_pipeline_, bloom_prefilter_, bloom_down_, bloom_up_,
                         post_pipeline_, overlay_pipeline_, sprites_alpha_, sprites_add_});
  return ids;
}

// Touches no renderer state, so resize can build a complete new set while the old one is still in
// place.
RenderTargets Renderer::create_targets(ostrel_gpu::d3d11::GpuDevice& g, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t samples,
                                       ostrel_gpu::SamplerId linear_clamp, ostrel_gpu::BufferId post_params) {
  RenderTargets t;
  t.depth = g.create_texture({width, height, 1, samples, TextureFormat::Depth32Float, kNo, kYes});
  t.msaa = samples > 1;
  if (t.msaa)
    t.msaa_color = g.create_texture({width, height, 1, samples, TextureFormat::Rgba16Float, kNo, kYes});
  t.hdr = g.create_texture({width, height, 1, 1, TextureFormat::Rgba16Float, kYes, kYes});
  std::uint32_t w = width;
  std::uint32_t h = height;
  // Halves until a side falls below 8 or the limit is reached. 100x20 gives 50x10 and 25x5 and
  // then stops; a window with a side below 8 gets no levels at all.
  while (t.levels.size() < kMaxBloomLevels && w >= 8 && h >= 8) {
    w /= 2;
    h /= 2;
    t.levels.push_back({g.create_texture({w, h, 1, 1, TextureFormat::Rgba16Float, kYes, kYes}), w, h});
  }
  // Params start with the texel size of the source, not the target. Each pass has its own buffer,
  // so the values are written once here and only the first down pass is updated per frame.
  auto make_pass = [&](ostrel_gpu::GpuTextureId source, std::uint32_t sw, std::uint32_t sh,
                       ostrel_gpu::GpuTextureId target) {
    const float params[4] = {1.0f / static_cast<float>(sw), 1.0f / static_cast<float>(sh), 1.0f, 0.5f};
    ostrel_gpu::BufferId buffer = g.create_buffer(BufferKind::Uniform, 16, bytes_of(params));
    const BindingResource entries[] = {BindingResource::texture(source),
                                       BindingResource::sampler(linear_clamp),
                                       BindingResource::buffer(buffer)};
    return BloomPass{target, g.create_bind_group(entries), buffer};
  };
  for (std::size_t i = 0; i < t.levels.size(); ++i) {
    if (i == 0) {
      t.down.push_back(make_pass(t.hdr, width, height, t.levels[0].texture));
    } else {
      const BloomLevel& src = t.levels[i - 1];
      t.down.push_back(make_pass(src.texture, src.width, src.height, t.levels[i].texture));
    }
  }
  // Runs from the smallest level up to level 1. With three levels i takes 2 and then 1; with one
  // level or none the loop does not run.
  for (std::size_t i = t.levels.size(); i-- > 1;) {
    const BloomLevel& src = t.levels[i];
    t.up.push_back(make_pass(src.texture, src.width, src.height, t.levels[i - 1].texture));
  }
  // Without bloom levels hdr fills the second texture slot, because the layout wants two.
  // draw_post then sends a bloom strength of 0.
  const BindingResource post_entries[] = {
      BindingResource::texture(t.hdr),
      BindingResource::texture(t.levels.empty() ? t.hdr : t.levels[0].texture),
      BindingResource::sampler(linear_clamp), BindingResource::buffer(post_params)};
  t.post_group = g.create_bind_group(post_entries);
  return t;
}

// Frees groups before the textures and buffers they name. The sampler and the post params are
// shared and stay. The struct is reset at the end so that no freed id is left in it.
void Renderer::release_targets(RenderTargets& t) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  g.destroy_bind_group(t.post_group);
  for (const BloomPass& p : t.down) {
    g.destroy_bind_group(p.bind_group);
    g.destroy_buffer(p.params);
  }
  for (const BloomPass& p : t.up) {
    g.destroy_bind_group(p.bind_group);
    g.destroy_buffer(p.params);
  }
  for (const BloomLevel& level : t.levels) g.destroy_texture(level.texture);
  g.destroy_texture(t.hdr);
  g.destroy_texture(t.depth);
  if (t.msaa_color) g.destroy_texture(*t.msaa_color);
  t = RenderTargets{};
}

void Renderer::resize(std::uint32_t w, std::uint32_t h) {
  // A minimised window reports a size of zero; the old targets are kept for it.
  if (w == 0 || h == 0) return;
  w = std::min(w, kMaxTextureSize);
  h = std::min(h, kMaxTextureSize);
  // The device does nothing at its own size, unless it has no view to draw
  // into. A swap chain that could not be resized keeps its old size; the
  // targets stay with it, so asking for the new size again tries again.
  device_->resize(w, h);
  // From here on the device's size counts, not the requested one, since the depth and colour
  // targets must match what the device really has.
  w = device_->width();
  h = device_->height();
  if (w == width && h == height) return;
  width = w;
  height = h;
  // The old set is released by hand before the move, because assigning over it would lose the ids
  // still needed to free it.
  RenderTargets fresh = create_targets(*device_, w, h, samples, linear_clamp_, post_params_);
  release_targets(targets_);
  targets_ = std::move(fresh);
}

// ---- resource tables ----

RendererMark Renderer::mark() const {
  // Sizes are enough as a mark, since new entries always go at the end of these tables and
  // truncate cuts from there.
  return RendererMark{meshes.size(), textures.size(), materials.size(), shader_effects.size()};
}

// Dropping is enough: the next draw that uses the texture finds the slot empty and builds a new
// group.
void Renderer::drop_cached_group(std::vector<std::optional<ostrel_gpu::BindGroupId>>& cache,
                                 TextureId texture) {
  if (texture < cache.size() && cache[texture]) {
    device_->destroy_bind_group(*cache[texture]);
    cache[texture].reset();
  }
}

// Returns the tables to the sizes in the mark. Materials, effects and cached groups go before the
// textures they refer to. A table already shorter than its mark is left alone, and effect
// pipelines are kept.
void Renderer::truncate(const RendererMark& m) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  if (meshes.size() > m.meshes) {
    for (std::size_t i = m.meshes; i < meshes.size(); ++i) {
      g.destroy_buffer(meshes[i].vertex_buffer);
      g.destroy_buffer(meshes[i].index_buffer);
    }
    meshes.resize(static_cast<std::size_t>(m.meshes));
  }
  if (materials.size() > m.materials) {
    // materials and material_gpu share their index, so both are cut to the same length.
    for (std::size_t i = m.materials; i < materials.size(); ++i) {
      g.destroy_bind_group(material_gpu[i].bind_group);
      g.destroy_buffer(material_gpu[i].uniform);
    }
    materials.resize(static_cast<std::size_t>(m.materials));
    material_gpu.resize(static_cast<std::size_t>(m.materials));
  }
  if (shader_effects.size() > m.shader_effects) {
    for (std::size_t i = m.shader_effects; i < shader_effects.size(); ++i) {
      if (shader_effects[i].bind_group) g.destroy_bind_group(*shader_effects[i].bind_group);
      g.destroy_buffer(shader_effects[i].uniform);
    }
    shader_effects.resize(static_cast<std::size_t>(m.shader_effects));
  }
  // Taking the smaller number means that a mark beyond the current size can never make the table
  // grow.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m.textures, textures.size()));
  // Ids above n will be given out again, and a group left here would show the old texture under
  // the new id.
  for (auto* cache : {&overlay_groups_, &sprite_groups_}) {
    for (std::size_t i = n; i < cache->size(); ++i) {
      if ((*cache)[i]) g.destroy_bind_group(*(*cache)[i]);
    }
    if (cache->size() > n) cache->resize(n);
  }
  // A later texture with the same id must not inherit the nearest flag.
  if (nearest.size() > n) nearest.resize(n);
  // A surviving effect must not go on sampling a slot that a later texture
  // will take.
  for (ShaderEffectEntry& e : shader_effects) {
    bool changed = false;
    for (auto& input : e.channels) {
      if (input && *input >= n) {
        input.reset();
        changed = true;
      }
    }
    // The group still names the texture about to be freed. The next draw builds a new one with
    // white in the emptied channel.
    if (changed && e.bind_group) {
      g.destroy_bind_group(*e.bind_group);
      e.bind_group.reset();
    }
  }
  // Freed last, when the cached groups and effect groups above no longer refer to these textures.
  for (std::size_t i = n; i < textures.size(); ++i) g.destroy_texture(textures[i].gpu);
  textures.resize(n);
}

// The id is the position in the table, so it stays valid until truncate cuts below it. Sizes are
// in bytes for the buffers but in indices for index_count.
MeshId Renderer::add_mesh(const MeshData& mesh) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  auto vertices = bytes_of_span(std::span<const Vertex>(mesh.vertices));
  auto indices = bytes_of_span(std::span<const std::uint32_t>(mesh.indices));
  GpuMesh entry;
  entry.vertex_buffer = g.create_buffer(BufferKind::Vertex, vertices.size(), vertices);
  entry.index_buffer = g.create_buffer(BufferKind::Index, indices.size(), indices);
  entry.index_count = static_cast<std::uint32_t>(mesh.indices.size());
  meshes.push_back(entry);
  return static_cast<MeshId>(meshes.size() - 1);
}

Result<TextureId> Renderer::create_texture(std::uint32_t w, std::uint32_t h,
                                           std::span<const std::uint8_t> rgba, bool srgb) {
  if (auto ok = check_size(w, h); !ok) return ostrel_log::Failure(std::move(ok.error()));
  // Worked out in 64 bits so that large sizes cannot wrap. A 2x2 texture needs 16 bytes.
  const std::uint64_t expected = std::uint64_t{w} * h * 4;
  if (rgba.size() != expected) return fail("texture data is {} bytes, expected {}", rgba.size(), expected);
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  const std::uint32_t mips = mip_count(w, h);
  // Direct3D 11 generates mips by rendering, so a texture with more than one level must also be a
  // render target. At 1x1 there is just one level and no need for it.
  const bool target = std::max(w, h) > 1;
  ostrel_gpu::GpuTextureId id = g.create_texture(
      {w, h, mips, 1, srgb ? TextureFormat::Rgba8Srgb : TextureFormat::Rgba8, kYes, target ? kYes : kNo});
  g.write_texture(id, 0, rgba);
  if (mips > 1) g.generate_mips(id);
  // The entry is added after all checks, so a rejected texture does not use up an id.
  textures.push_back({id, srgb ? kYes : kNo, w, h});
  return static_cast<TextureId>(textures.size() - 1);
}

// Has one mip level, unlike create_texture, so write_texture can later replace the whole image. It
// starts as transparent black.
Result<TextureId> Renderer::create_blank_texture(std::uint32_t w, std::uint32_t h, bool srgb) {
  if (auto ok = check_size(w, h); !ok) return ostrel_log::Failure(std::move(ok.error()));
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  ostrel_gpu::GpuTextureId id =
      g.create_texture({w, h, 1, 1, srgb ? TextureFormat::Rgba8Srgb : TextureFormat::Rgba8, kYes, kNo});
  std::vector<std::uint8_t> zeros(std::size_t{w} * h * 4, 0);
  g.write_texture(id, 0, zeros);
  textures.push_back({id, srgb ? kYes : kNo, w, h});
  return static_cast<TextureId>(textures.size() - 1);
}

void Renderer::write_texture(TextureId texture, std::span<const std::uint8_t> rgba) {
  if (texture >= textures.size()) return;
  const TextureEntry& t = textures[texture];
  // The data must be exactly width * height * 4 bytes; any other amount is ignored without an
  // error, as is an unknown id.
  if (rgba.size() != std::uint64_t{t.width} * t.height * 4) return;
  device_->write_texture(t.gpu, 0, rgba);
}

void Renderer::set_texture_nearest(TextureId texture, bool flag) {
  // A flag for no texture would only grow the list (by up to 4 GB for a
  // stray id); it could never be read.
  if (texture >= textures.size()) return;
  // New slots are filled with 0, so the textures in between stay filtered.
  if (nearest.size() <= texture) nearest.resize(std::size_t{texture} + 1, 0);
  const std::uint8_t value = flag ? 1 : 0;
  // Setting the same value again keeps the cached groups.
  if (nearest[texture] == value) return;
  nearest[texture] = value;
  // Both groups have the old sampler built in, so they must be made anew. Materials are not
  // affected, as they use material_sampler_ for all textures.
  drop_cached_group(overlay_groups_, texture);
  drop_cached_group(sprite_groups_, texture);
}

// An empty id and one beyond the table are treated alike, so callers always get a texture they can
// bind.
ostrel_gpu::GpuTextureId Renderer::texture_or(std::optional<TextureId> id,
                                              ostrel_gpu::GpuTextureId fallback) const {
  if (id && *id < textures.size()) return textures[*id].gpu;
  return fallback;
}

// Textures are looked up once, here. The group keeps what it found, fallbacks included, and the
// entries follow group 1 of the lit layout.
MaterialId Renderer::create_material(const MaterialDesc& desc) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  const std::array<float, 16> uniform = renderer::material_uniform(desc);
  MaterialGpu entry;
  entry.uniform = g.create_buffer(BufferKind::Uniform, sizeof(uniform), bytes_of(uniform));
  const BindingResource entries[] = {
      BindingResource::buffer(entry.uniform),
      BindingResource::texture(texture_or(desc.base_color_texture, white_srgb_)),
      BindingResource::texture(texture_or(desc.metallic_roughness_texture, white_linear_)),
      BindingResource::texture(texture_or(desc.normal_texture, flat_normal_)),
      BindingResource::texture(texture_or(desc.emissive_texture, white_srgb_)),
      BindingResource::texture(texture_or(desc.occlusion_texture, white_linear_)),
      BindingResource::sampler(material_sampler_)};
  entry.bind_group = g.create_bind_group(entries);
  // Both lists must grow together, because draw_batches uses the material id as an index into
  // material_gpu.
  materials.push_back(desc);
  material_gpu.push_back(entry);
  return static_cast<MaterialId>(materials.size() - 1);
}

// ---- shader effects ----

namespace renderer {

std::array<float, 16> material_uniform(const MaterialDesc& desc) {
  const float blend = desc.alpha_mode == AlphaMode::Blend ? 1.0f : 0.0f;
  // A cutoff of 0 stands for no alpha test, so a masked material always gets at least 0.0001. The
  // normal scale below follows the same rule, with 0 meaning no normal map.
  const float cutoff = desc.alpha_mode == AlphaMode::Mask ? std::max(desc.alpha_cutoff, 0.0001f) : 0.0f;
  return {desc.base_color.r,
          desc.base_color.g,
          desc.base_color.b,
          desc.base_color.a,
          desc.emissive.r,
          desc.emissive.g,
          desc.emissive.b,
          desc.emissive.a,
          desc.metallic,
          desc.roughness,
          desc.normal_texture ? std::max(desc.normal_scale, 0.0001f) : 0.0f,
          desc.occlusion_texture ? desc.occlusion_strength : 0.0f,
          cutoff,
          desc.unlit ? 1.0f : 0.0f,
          desc.grid_cells,
          blend};
}

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of blanks, so repeated spaces give no empty tokens. The views point into s and
// last only as long as its text.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts an optional plus sign and digits for slots 0 to 7. "+3" gives 3 and "007" gives 7, while
// "8", "-1" and "+" give nothing.
std::optional<std::uint32_t> slot_of(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturates: a long run of digits is simply too big.
    value = value > 100 ? value : value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // A long number such as 4294967297 stops growing at 429 and is rejected here, where plain 32-bit
  // arithmetic would have wrapped it to 1.
  if (value > 7) return std::nullopt;
  return value;
}

// The whole token has to be a number: "1.5x" gives 0, not 1.5. from_chars does not accept a
// leading plus, so it is stepped over first.
float number_of(std::string_view t) {
  float value = 0.0f;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return 0.0f;
  return value;
}

}  // namespace

// Reads default values from comment lines in the shader source. "// @param tint 2 1 0.5" sets slot
// 2 to 1, 0.5, 0, 0; the first word after the keyword is not used. If a slot appears twice, the
// later line overwrites just the components it lists.
std::array<std::array<float, 4>, 8> effect_params(std::string_view source) {
  std::array<std::array<float, 4>, 8> params{};
  std::size_t start = 0;
  // The last line may lack a newline; find then returns npos and the loop ends after that line.
  while (start <= source.size()) {
    std::size_t end = source.find('\n', start);
    std::string_view line =
        source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    line = trim(line);
    constexpr std::string_view kKeyword = "// @param ";
    if (line.starts_with(kKeyword)) {
      std::vector<std::string_view> parts = tokens(line.substr(kKeyword.size()));
      if (parts.size() >= 2) {
        if (auto slot = slot_of(parts[1])) {
          // Takes at most four numbers and ignores the rest. Components that are not given keep
          // their value.
          for (std::size_t k = 0; k < 4 && k + 2 < parts.size(); ++k)
            params[*slot][k] = number_of(parts[k + 2]);
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return params;
}

}  // namespace renderer

Result<ShaderEffectId> Renderer::create_shader_effect(std::string_view wgsl, std::uint32_t w,
                                                      std::uint32_t h) {
  if (w == 0 || h == 0 || w > kMaxTextureSize || h > kMaxTextureSize) {
    return fail("a shader effect is {}x{}; sizes from 1 to {} are supported", w, h, kMaxTextureSize);
  }
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  // Pipelines live for the run: an effect made again after a replay's
  // truncate takes the pipeline its source already has.
  auto known = effect_pipelines_.find(wgsl);
  std::optional<ostrel_gpu::PipelineId> pipeline;
  // The full source text is the key, so two effects with the same text share one pipeline but keep
  // their own target, time and params.
  if (known != effect_pipelines_.end()) {
    pipeline = known->second;
  } else {
    PipelineDesc d;
    d.fragment_entry = "fs_main";
    d.label = "shader effect";
    d.source = std::string(wgsl);
    // Must match the entries that draw_shader_effects puts in the group: uniform, four channels,
    // sampler.
    d.layout = layout_of({{U, T, T, T, T, S}});
    d.color_format = static_cast<std::uint8_t>(TextureFormat::Rgba8Srgb);
    auto made = g.create_pipeline(d);
    // Nothing has been added to the tables yet, so a shader that fails to build leaves the
    // renderer as it was.
    if (!made) return ostrel_log::Failure(std::move(made.error()));
    pipeline = *made;
    effect_pipelines_.emplace(std::string(wgsl), *made);
  }
  ShaderEffectEntry e;
  e.width = w;
  e.height = h;
  e.params = renderer::effect_params(wgsl);
  e.pipeline = *pipeline;
  // The target becomes an ordinary entry in the texture table, so its id can be used by materials,
  // sprites and overlay batches. The format has to be the one the pipeline was made for.
  ostrel_gpu::GpuTextureId target = g.create_texture({w, h, 1, 1, TextureFormat::Rgba8Srgb, kYes, kYes});
  textures.push_back({target, kYes, w, h});
  e.target = static_cast<TextureId>(textures.size() - 1);
  e.uniform = g.create_buffer(BufferKind::Uniform, 192);
  // The entry has no bind group yet; the first draw creates it, after the caller has had a chance
  // to set the channels.
  shader_effects.push_back(std::move(e));
  return static_cast<ShaderEffectId>(shader_effects.size() - 1);
}

// The texture id is not checked here, as the draw puts white in place of an unknown one. Four
// channels exist, 0 to 3, and calls for others are ignored.
void Renderer::set_shader_effect_channel(ShaderEffectId effect, std::uint32_t channel,
                                         std::optional<TextureId> texture) {
  if (effect >= shader_effects.size() || channel > 3) return;
  ShaderEffectEntry& e = shader_effects[effect];
  if (e.channels[channel] == texture) return;
  e.channels[channel] = texture;
  // The group names the old texture, so it is freed and rebuilt at the next draw. Several changes
  // in one frame thus cost a single rebuild.
  if (e.bind_group) {
    device_->destroy_bind_group(*e.bind_group);
    e.bind_group.reset();
  }
}

void Renderer::set_shader_effect_input(ShaderEffectId effect, std::uint32_t channel, TextureId texture) {
  set_shader_effect_channel(effect, channel, texture);
}

// Gives the target's texture id, or nothing for an unknown effect.
std::optional<TextureId> Renderer::shader_effect_texture(ShaderEffectId effect) const {
  if (effect >= shader_effects.size()) return std::nullopt;
  return shader_effects[effect].target;
}

}  // namespace ostrel_render
