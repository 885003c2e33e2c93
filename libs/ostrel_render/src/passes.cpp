// The passes of one frame in their fixed order, and its statistics.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ostrel_log/clock.hpp"
#include "ostrel_render/renderer.hpp"

namespace ostrel_render {

using ostrel_gpu::BindingResource;
using ostrel_gpu::ColorTarget;
using ostrel_gpu::PassDesc;

namespace {

// The span borrows the object's own bytes, so it must be used while that object is still alive.
template <class T>
std::span<const std::uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

}  // namespace

// prepare has to run before the draws, since it fills the batches, cascades, shadow tiles and
// instance buffer they read. The main pass then writes the HDR target, bloom reads it, post puts
// both on the surface, and the overlay comes last so that exposure does not touch it. A frame the
// device refuses to begin still counts in frames_rendered.
void Renderer::render(const RenderFrame& frame) {
  const double t0 = ostrel_log::clock::now();
  ++frames_rendered;
  // Cleared before begin_frame can refuse, so a skipped frame shows zero counts and not those of
  // the frame before.
  for (PassStats& p : stats.passes) {
    p.triangles = 0;
    p.draw_calls = 0;
    p.instances = 0;
    p.gpu_ms = 0.0f;
  }
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  if (!g.begin_frame()) {
    last_frame_skipped = true;
    return;
  }
  last_frame_skipped = false;
  prepare(frame);
  draw_shader_effects(frame);
  draw_shadows();
  draw_main(frame);
  draw_bloom(frame);
  draw_post(frame);
  draw_overlay(frame);
  // Read before end_frame, so the time spent in that call is not part of cpu_ms. The clock counts
  // in seconds, hence the factor of 1000.
  stats.cpu_ms = static_cast<float>((ostrel_log::clock::now() - t0) * 1000.0);
  g.end_frame();
  const ostrel_gpu::GpuTimings& t = g.timings();
  stats.has_gpu_time = t.valid;
  // Without valid timings the passes keep the 0 set at the top, while stats.gpu_ms keeps the value
  // of an earlier frame.
  if (t.valid) {
    stats.gpu_ms = t.frame_ms;
    for (std::size_t s = 0; s < stats.passes.size(); ++s) stats.passes[s].gpu_ms = t.pass_ms[s];
  }
}

// Effects run in table order. One that samples the target of a later entry therefore sees that
// entry's image from the frame before, while targets of earlier entries are already up to date.
void Renderer::draw_shader_effects(const RenderFrame& frame) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  for (ShaderEffectEntry& e : shader_effects) {
    // 48 floats are 192 bytes, the size create_shader_effect gives the uniform buffer. The array
    // is zeroed first, so the slots not set below upload as 0.
    float u[48] = {};
    u[0] = static_cast<float>(e.width);
    u[1] = static_cast<float>(e.height);
    u[2] = 1.0f;
    u[8] = e.time;
    u[9] = frame.dt;
    u[10] = static_cast<float>(e.frame);
    // Eight params of four floats fill u[16] to u[47]: slot 7 starts at 16 + 28 = 44 and ends
    // exactly at the end of the array.
    for (std::size_t s = 0; s < 8; ++s) std::copy(e.params[s].begin(), e.params[s].end(), u + 16 + 4 * s);
    g.write_buffer(e.uniform, 0, bytes_of(u));
    // The group is built on the first draw and kept until a channel changes or truncate empties
    // one. The entries follow the order of the effect pipeline's layout: uniform, four textures,
    // sampler. A channel that is empty or holds an unknown id gets the white texture.
    if (!e.bind_group) {
      BindingResource entries[6] = {BindingResource::buffer(e.uniform)};
      for (std::size_t c = 0; c < 4; ++c)
        entries[1 + c] = BindingResource::texture(texture_or(e.channels[c], white_srgb_));
      entries[5] = BindingResource::sampler(material_sampler_);
      e.bind_group = g.create_bind_group(entries);
    }
    // truncate can cut the texture table below an effect's target. Such an effect draws nothing,
    // but its time and frame count still move on.
    if (e.target < textures.size()) {
      g.timer_slot = kShadersPass;
      PassDesc p;
      p.clear_color = std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f};
      p.color = ColorTarget::of(textures[e.target].gpu);
      g.begin_pass(p);
      g.set_pipeline(e.pipeline);
      g.set_bind_group(0, *e.bind_group);
      g.draw(3, 1);
      g.end_pass();
      pass(kShadersPass).draw_calls += 1;
      pass(kShadersPass).triangles += 1;
    }
    // Advanced after the upload, so the shader sees the time and frame number from before this
    // step.
    e.time += frame.dt;
    e.frame += 1;
  }
}

// Runs before draw_main because the lit pipelines sample these maps through frame_group_. In
// shadow mode draw_batches binds mesh buffers and nothing else, so pipeline, group 0 and instance
// buffer are set here first.
void Renderer::draw_shadows() {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  if (sun_shadows_) {
    // Each cascade has its own map, matrix buffer and pass. Depth is cleared to 1, the far end for
    // these maps, to suit the pipeline's LessEqual test.
    for (std::uint32_t c = 0; c < kCascades; ++c) {
      const auto m = cascades_[c].view_proj.to_cols_array();
      g.write_buffer(cascade_buffers_[c], 0, {reinterpret_cast<const std::uint8_t*>(m.data()), 64});
      g.timer_slot = kShadowPass;
      PassDesc p;
      p.depth = cascade_maps_[c];
      p.clear_depth = 1.0f;
      p.color = ColorTarget::none();
      g.begin_pass(p);
      g.set_pipeline(shadow_pipeline_);
      g.set_bind_group(0, cascade_groups_[c]);
      g.set_vertex_buffer(1, instance_buffer_);
      draw_batches(kShadowPass, true);
      g.end_pass();
    }
  }
  // All tiles share one pass, because its clear covers the whole atlas: a pass for each tile would
  // wipe the tiles drawn before it. The matrices in tile_groups_ were already uploaded by prepare.
  if (tiles_used_ > 0) {
    g.timer_slot = kShadowPass;
    PassDesc p;
    p.depth = atlas_;
    p.clear_depth = 1.0f;
    p.color = ColorTarget::none();
    g.begin_pass(p);
    g.set_pipeline(shadow_pipeline_);
    g.set_vertex_buffer(1, instance_buffer_);
    for (std::uint32_t t = 0; t < tiles_used_; ++t) {
      // Tiles fill rows of eight. Tile 10 lies in column 10 % 8 = 2 and row 10 / 8 = 1, the same
      // place prepare writes into its tile record.
      g.set_viewport(static_cast<float>((t % 8) * kTileSize), static_cast<float>((t / 8) * kTileSize),
                     static_cast<float>(kTileSize), static_cast<float>(kTileSize));
      g.set_bind_group(0, tile_groups_[t]);
      draw_batches(kShadowPass, true);
    }
    g.end_pass();
  }
}

void Renderer::draw_main(const RenderFrame& frame) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  // The slot stays the same for the whole pass, as sprites and debug lines set none of their own.
  // Their draw counts still go to their own entries.
  g.timer_slot = kOpaquePass;
  PassDesc p;
  // With MSAA the pass draws into the multisampled image and resolves into hdr, so bloom and post
  // read hdr in both cases.
  if (targets_.msaa && targets_.msaa_color) {
    p.color = ColorTarget::of(*targets_.msaa_color);
    p.resolve = targets_.hdr;
  } else {
    p.color = ColorTarget::of(targets_.hdr);
  }
  p.depth = targets_.depth;
  p.clear_color = std::array<float, 4>{frame.clear_color.r, frame.clear_color.g, frame.clear_color.b, 1.0f};
  // The camera projection gives depth near / distance, so 0 is infinitely far away and the Greater
  // test lets nearer surfaces win.
  p.clear_depth = 0.0f;
  g.begin_pass(p);
  draw_batches(kOpaquePass, false);
  if (!frame.sprites.empty()) draw_sprites(frame);
  // A line needs two vertices, so a single leftover vertex draws nothing.
  if (frame.debug_lines.size() >= 2) draw_debug(frame);
  g.end_pass();
}

// Sprites blend and do not write depth, so they are sorted far to near and drawn in that order.
// Must run inside the main pass and after prepare, which sets view_proj_ and basis_.
void Renderer::draw_sprites(const RenderFrame& frame) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  sprite_keys_.clear();
  const Vec3 eye = frame.camera.position;
  for (std::size_t i = 0; i < frame.sprites.size(); ++i) {
    sprite_keys_.push_back(
        {ostrel_math::length_squared(frame.sprites[i].position - eye), static_cast<std::uint32_t>(i)});
  }
  std::sort(sprite_keys_.begin(), sprite_keys_.end(), farther_first);
  sprite_instances_.resize(16 * sprite_keys_.size());
  for (std::size_t k = 0; k < sprite_keys_.size(); ++k) {
    const Sprite& s = frame.sprites[sprite_keys_[k].index];
    float* o = &sprite_instances_[16 * k];
    // One record is four float4 values, 64 bytes, matching the stride of the sprite pipelines. The
    // two zeros pad the second float4 so that uv starts at float 8.
    const float rec[16] = {s.position.x, s.position.y, s.position.z, s.width,  s.height, s.rotation,
                           0.0f,         0.0f,         s.uv[0],      s.uv[1],  s.uv[2],  s.uv[3],
                           s.color.r,    s.color.g,    s.color.b,    s.color.a};
    std::copy(rec, rec + 16, o);
  }
  // Growing can replace the buffer, so this comes before both the write and the binding below.
  grow_buffer(sprite_buffer_, sprite_capacity_, sprite_keys_.size(), 64);
  g.write_buffer(sprite_buffer_, 0,
                 {reinterpret_cast<const std::uint8_t*>(sprite_instances_.data()),
                  sprite_instances_.size() * sizeof(float)});
  // 24 floats fill the 96 bytes of sprite_camera_: the matrix, then right and up as float4 values
  // whose last component stays 0.
  float cam[24] = {};
  const auto vp = view_proj_.to_cols_array();
  std::copy(vp.begin(), vp.end(), cam);
  cam[16] = basis_.right.x;
  cam[17] = basis_.right.y;
  cam[18] = basis_.right.z;
  cam[20] = basis_.up.x;
  cam[21] = basis_.up.y;
  cam[22] = basis_.up.z;
  g.write_buffer(sprite_camera_, 0, bytes_of(cam));

  PassStats& stat = pass(kSpritesPass);
  std::size_t start = 0;
  // Neighbours that share texture and blend mode become one instanced draw. Only neighbours may
  // merge, or the distance order would break: textures A A B A give three draws, with first
  // instance and count 0 and 2, 2 and 1, 3 and 1.
  while (start < sprite_keys_.size()) {
    const Sprite& first = frame.sprites[sprite_keys_[start].index];
    std::size_t end = start + 1;
    while (end < sprite_keys_.size()) {
      const Sprite& s = frame.sprites[sprite_keys_[end].index];
      if (s.texture != first.texture || s.blend != first.blend) break;
      ++end;
    }
    const auto count = static_cast<std::uint32_t>(end - start);
    std::optional<ostrel_gpu::BindGroupId> group;
    if (!first.texture) {
      group = sprite_default_group_;
    } else if (*first.texture < textures.size()) {
      const TextureId t = *first.texture;
      // The cache is indexed by texture id and grows on demand. Entries last until the texture's
      // nearest flag changes or truncate drops them.
      if (sprite_groups_.size() <= t) sprite_groups_.resize(std::size_t{t} + 1);
      if (!sprite_groups_[t]) {
        // The nearest list can be shorter than the texture table; a texture beyond its end counts
        // as not nearest.
        const bool point = t < nearest.size() && nearest[t] != 0;
        const BindingResource entries[] = {
            BindingResource::buffer(sprite_camera_), BindingResource::texture(textures[t].gpu),
            BindingResource::sampler(point ? point_sampler_ : material_sampler_)};
        sprite_groups_[t] = g.create_bind_group(entries);
      }
      group = sprite_groups_[t];
    }
    // A run whose texture id is unknown has no group and is left out, but start still moves past
    // it.
    if (group) {
      // The vertex-buffer stride comes from the bound pipeline, so the
      // buffer is bound after it.
      g.set_pipeline(first.blend == kBlendAdditive ? sprites_add_ : sprites_alpha_);
      g.set_vertex_buffer(0, sprite_buffer_);
      g.set_index_buffer(quad_indices_);
      g.set_bind_group(0, *group);
      g.draw_indexed(6, count, static_cast<std::uint32_t>(start));
      stat.draw_calls += 1;
      stat.instances += count;
      stat.triangles += 2ull * count;
    }
    start = end;
  }
}

void Renderer::draw_debug(const RenderFrame& frame) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  // Rounds down to whole lines: 7 vertices become 6, and the last one is ignored.
  const std::size_t vertices = frame.debug_lines.size() / 2 * 2;
  grow_buffer(debug_buffer_, debug_capacity_, vertices, sizeof(DebugVertex));
  g.write_buffer(
      debug_buffer_, 0,
      {reinterpret_cast<const std::uint8_t*>(frame.debug_lines.data()), vertices * sizeof(DebugVertex)});
  g.set_pipeline(debug_pipeline_);
  g.set_bind_group(0, debug_group_);
  g.set_vertex_buffer(0, debug_buffer_);
  g.draw(static_cast<std::uint32_t>(vertices), 1);
  pass(kDebugPass).draw_calls += 1;
  pass(kDebugPass).instances += static_cast<std::uint32_t>(vertices / 2);
}

void Renderer::draw_bloom(const RenderFrame& frame) {
  // There are no levels when a side of the window is below 8 pixels. draw_post reads bloom_ran_ in
  // the same frame, so it must be set even on the early return.
  bloom_ran_ = frame.bloom_strength > 0.0f && !targets_.levels.empty();
  if (!bloom_ran_) return;
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  // Replaces the params create_targets gave the first pass, as threshold and knee can change each
  // frame. That pass reads hdr at full size, hence the texel size of the window. The knee is kept
  // at 0.001 or more.
  const float first[4] = {1.0f / static_cast<float>(width), 1.0f / static_cast<float>(height),
                          frame.bloom_threshold, std::max(frame.bloom_knee, 0.001f)};
  g.write_buffer(targets_.down[0].params, 0, bytes_of(first));
  auto run = [&](const BloomPass& b, ostrel_gpu::PipelineId pipeline) {
    g.timer_slot = kBloomPass;
    PassDesc p;
    p.color = ColorTarget::of(b.target);
    g.begin_pass(p);
    g.set_pipeline(pipeline);
    g.set_bind_group(0, b.bind_group);
    g.draw(3, 1);
    g.end_pass();
    pass(kBloomPass).draw_calls += 1;
  };
  // Down goes from hdr through ever smaller levels, with the prefilter on the first step. Up then
  // adds each level onto the next larger one and ends in level 0, which post samples.
  for (std::size_t i = 0; i < targets_.down.size(); ++i)
    run(targets_.down[i], i == 0 ? bloom_prefilter_ : bloom_down_);
  for (const BloomPass& b : targets_.up) run(b, bloom_up_);
}

void Renderer::draw_post(const RenderFrame& frame) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  // When bloom did not run, level 0 may still hold an old image, so a strength of 0 goes to the
  // shader in its place.
  const float params[4] = {frame.exposure, bloom_ran_ ? frame.bloom_strength : 0.0f, 0.0f, 0.0f};
  g.write_buffer(post_params_, 0, bytes_of(params));
  g.timer_slot = kPostPass;
  PassDesc p;
  p.color = ColorTarget::surface();
  g.begin_pass(p);
  g.set_pipeline(post_pipeline_);
  g.set_bind_group(0, targets_.post_group);
  g.draw(3, 1);
  g.end_pass();
  pass(kPostPass).draw_calls += 1;
  pass(kPostPass).triangles += 1;
}

// Batches are drawn in the caller's order with one pipeline and one quad buffer, so within the
// loop nothing but group 0 changes.
void Renderer::draw_overlay(const RenderFrame& frame) {
  if (frame.overlay_quads.empty()) return;
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  const std::size_t quads = frame.overlay_quads.size();
  grow_buffer(overlay_buffer_, overlay_capacity_, quads, sizeof(OverlayQuad));
  g.write_buffer(
      overlay_buffer_, 0,
      {reinterpret_cast<const std::uint8_t*>(frame.overlay_quads.data()), quads * sizeof(OverlayQuad)});
  const float screen[4] = {static_cast<float>(width), static_cast<float>(height), 0.0f, 0.0f};
  g.write_buffer(overlay_screen_, 0, bytes_of(screen));
  g.timer_slot = kOverlayPass;
  PassDesc p;
  p.color = ColorTarget::surface();
  g.begin_pass(p);
  g.set_pipeline(overlay_pipeline_);
  g.set_vertex_buffer(0, overlay_buffer_);
  g.set_index_buffer(quad_indices_);
  PassStats& stat = pass(kOverlayPass);
  for (const OverlayBatch& b : frame.overlay_batches) {
    // A batch is drawn only over quads that exist.
    if (b.first >= quads) continue;
    // Cuts the batch at the end of the quads: with 10 quads, first 8 and count 5, two are drawn.
    // The subtraction cannot wrap, because first is already known to be below quads.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(b.count, quads - b.first));
    if (count == 0) continue;
    std::optional<ostrel_gpu::BindGroupId> group;
    if (b.textured == 0) {
      group = overlay_default_group_;
    } else if (b.texture < textures.size()) {
      const TextureId t = b.texture;
      if (overlay_groups_.size() <= t) overlay_groups_.resize(std::size_t{t} + 1);
      // The sampler choice is fixed inside the cached group, which is why set_texture_nearest has
      // to drop it.
      if (!overlay_groups_[t]) {
        const bool point = t < nearest.size() && nearest[t] != 0;
        const BindingResource entries[] = {BindingResource::buffer(overlay_screen_),
                                           BindingResource::texture(textures[t].gpu),
                                           BindingResource::sampler(point ? point_sampler_ : linear_clamp_)};
        overlay_groups_[t] = g.create_bind_group(entries);
      }
      group = overlay_groups_[t];
    }
    // A textured batch with an unknown texture id is skipped, not drawn in white.
    if (!group) continue;
    g.set_bind_group(0, *group);
    g.draw_indexed(6, count, b.first);
    stat.draw_calls += 1;
    stat.instances += count;
    stat.triangles += 2ull * count;
  }
  g.end_pass();
}

}  // namespace ostrel_render
