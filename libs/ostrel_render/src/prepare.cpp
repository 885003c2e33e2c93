// Frame preparation: the camera and light matrices, sorted draw lists and
// batches, the sun's cascades, light selection and shadow tiles, and the
// frame, lights and tile uniforms.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "ostrel_render/renderer.hpp"

namespace ostrel_render {

using ostrel_gpu::BufferKind;
using ostrel_math::Vec4;

namespace {

constexpr float kEpsilon = 1e-12f;

// Gives the zero vector for a length near zero, and also for NaN since the comparison is then
// false. Callers compare the result with Vec3{} to choose a fallback.
Vec3 unit_or_zero(Vec3 v) {
  const float len = ostrel_math::length(v);
  return len > kEpsilon ? v / len : Vec3{};
}

// Right-handed look-at with unit forward f, unit right s and true up t.
Mat4 look_at(Vec3 eye, Vec3 f, Vec3 s, Vec3 t) {
  using ostrel_math::dot;
  // Each row of braces is one column of the matrix. Forward maps to negative z, and the last
  // column moves the eye to the origin.
  return {{{s.x, t.x, -f.x, 0.0f},
           {s.y, t.y, -f.y, 0.0f},
           {s.z, t.z, -f.z, 0.0f},
           {-dot(s, eye), -dot(t, eye), dot(f, eye), 1.0f}}};
}

struct Basis {
  Vec3 s, t;
};

// Needs a unit f, while up may have any length and need not be at right angles to f. A zero up
// also takes the fallback.
Basis basis_for(Vec3 f, Vec3 up) {
  Vec3 s = ostrel_math::cross(f, up);
  if (ostrel_math::length(s) <= 1e-6f) {
    // An up along the view direction leaves the roll undefined: take another.
    Vec3 other = std::fabs(f.y) < 0.99f ? Vec3{0.0f, 1.0f, 0.0f} : Vec3{0.0f, 0.0f, -1.0f};
    // For f = (0, -1, 0) and up = (0, 1, 0) the first cross product is zero. The other up (0, 0,
    // -1) then gives s = (1, 0, 0) and t = (0, 0, -1).
    s = ostrel_math::cross(f, other);
  }
  s = ostrel_math::normalize(s);
  return {s, ostrel_math::cross(s, f)};
}

// Perspective with depth 0 at the near and 1 at the far plane.
Mat4 perspective(float tan_half, float near, float far) {
  // With near 1 and far 2, a is 2: distance 1 gives (2 - 2) / 1 = 0 and distance 2 gives (4 - 2) /
  // 2 = 1. Far must differ from near, which add_tile makes sure of. Both axes share k, as a shadow
  // tile is square.
  const float k = 1.0f / tan_half;
  const float a = far / (far - near);
  return {
      {{k, 0.0f, 0.0f, 0.0f}, {0.0f, k, 0.0f, 0.0f}, {0.0f, 0.0f, -a, -1.0f}, {0.0f, 0.0f, -a * near, 0.0f}}};
}

// dir must already be a unit vector, because look_at uses it unchanged.
Mat4 look_along(Vec3 eye, Vec3 dir, Vec3 up) {
  Basis b = basis_for(dir, up);
  return look_at(eye, dir, b.s, b.t);
}

void put(float* out, const Mat4& m) {
  const auto a = m.to_cols_array();
  std::memcpy(out, a.data(), sizeof(float) * 16);
}

void put4(float* out, float x, float y, float z, float w) {
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

// The frame uniform, a GPU format (the lit shader's Globals).
struct FrameUniform {
  float view_proj[16];
  float camera_pos[4];
  float camera_forward[4];
  float sun_dir[4];
  float sun_color[4];
  float sky_color[4];
  float ground_color[4];
  float params[4];
  // The first three hold the far distance of each cascade, the last 0.85 of the final one.
  float shadow_splits[4];
  // The first three hold the world size of a texel in each cascade, the last is 1 when the sun
  // casts shadows and 0 when not.
  float shadow_texel[4];
  float shadow_vp[3][16];
};
// 16 + 9 * 4 + 48 = 100 floats. The buffer made in create_on has the same 400 bytes, so the two
// must change together.
static_assert(sizeof(FrameUniform) == 400);

constexpr float kPointHalfAngle = 0.8145161f;  // tan = 1.06, a little wider than 90 degrees

}  // namespace

namespace renderer {

// Sorts byte by byte from the lowest up. Each pass keeps the order of equal bytes, so the work of
// earlier passes survives the later ones.
void radix_sort(std::vector<OpaqueKey>& keys, std::vector<OpaqueKey>& scratch) {
  if (keys.size() < 2) return;
  scratch.resize(keys.size());
  // Collects the bits in which any key differs from the first one; a byte left at zero here is the
  // same in all keys.
  std::uint64_t differ = 0;
  for (const OpaqueKey& k : keys) differ |= k.key ^ keys[0].key;
  std::vector<OpaqueKey>* from = &keys;
  std::vector<OpaqueKey>* to = &scratch;
  for (int shift = 0; shift < 64; shift += 8) {
    // A byte every key shares needs no pass.
    if (((differ >> shift) & 0xFF) == 0) continue;
    // Counts are stored one place up, so the running sum turns them into start positions. For
    // bytes 5, 2, 5 the sum gives start[2] = 0 and start[5] = 1, and the two fives land at 1 and 2
    // in their old order.
    std::array<std::uint32_t, 257> start{};
    for (const OpaqueKey& k : *from) ++start[((k.key >> shift) & 0xFF) + 1];
    for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (const OpaqueKey& k : *from) (*to)[start[(k.key >> shift) & 0xFF]++] = k;
    std::swap(from, to);
  }
  // After an odd number of passes the sorted list lies in scratch, so the two vectors trade
  // storage.
  if (from != &keys) keys.swap(*from);
}

// A target equal to the position gives no direction, so the camera then looks along negative z.
CameraBasis camera_basis(const Camera& camera) {
  Vec3 f = unit_or_zero(camera.target - camera.position);
  if (f == Vec3{}) f = Vec3{0.0f, 0.0f, -1.0f};
  Basis b = basis_for(f, camera.up);
  return {b.s, b.t, f};
}

// A projection without a far plane and with depth reversed: clip z is near and w is the distance.
// With near 0.1 a point 10 away gets depth 0.01. The clear to 0 and the Greater test in the lit
// pipelines depend on this.
Mat4 view_projection(const Camera& camera, float aspect) {
  const CameraBasis b = camera_basis(camera);
  const float near = camera.near > 0.0f ? camera.near : 0.01f;
  const float f = 1.0f / std::tan(camera.fov_y / 2.0f);
  const Mat4 view = look_at(camera.position, b.forward, b.right, b.up);
  const Mat4 proj{{{f / aspect, 0.0f, 0.0f, 0.0f},
                   {0.0f, f, 0.0f, 0.0f},
                   {0.0f, 0.0f, 0.0f, -1.0f},
                   {0.0f, 0.0f, near, 0.0f}}};
  return proj.mul(view);
}

// Splits the view range into slices and fits a square light-space box around each. d must be a
// unit vector, since it places the eye and becomes the view direction.
std::array<Cascade, kCascades> cascades(const Camera& camera, float aspect, float shadow_distance, Vec3 d) {
  const CameraBasis b = camera_basis(camera);
  const float n = std::max(camera.near, 0.01f);
  // Keeps the range from being empty or reversed when the shadow distance is tiny.
  const float f = std::max(shadow_distance, 2.0f * n);
  // A quarter even spacing and three quarters logarithmic, exact at both ends. For n = 0.1 and f =
  // 100 the borders fall at about 0.1, 9.1, 24.2 and 100, so near slices are short and get finer
  // texels.
  auto split = [&](float t) { return 0.25f * (n + t * (f - n)) + 0.75f * n * std::pow(f / n, t); };
  const float tan_half = std::tan(camera.fov_y / 2.0f);
  // A sun close to vertical would be almost parallel to the y axis, so the x axis serves as up.
  const Vec3 up = std::fabs(d.y) > 0.99f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
  std::array<Cascade, kCascades> out{};
  for (std::uint32_t c = 0; c < kCascades; ++c) {
    const float d0 = split(static_cast<float>(c) / 3.0f);
    const float d1 = split(static_cast<float>(c + 1) / 3.0f);
    Vec3 corners[8];
    int k = 0;
    for (float dist : {d0, d1}) {
      const float hh = dist * tan_half;
      const float hw = hh * aspect;
      const Vec3 centre = camera.position + b.forward * dist;
      for (float sx : {-1.0f, 1.0f}) {
        for (float sy : {-1.0f, 1.0f}) corners[k++] = centre + b.right * (sx * hw) + b.up * (sy * hh);
      }
    }
    Vec3 centre{};
    for (const Vec3& p : corners) centre += p;
    centre = centre / 8.0f;
    // A sphere round the slice keeps its size when the camera turns, so the map's scale stays
    // constant. Rounding up to sixteenths hides small float differences: 7.03 becomes 7.0625.
    float r = 0.0f;
    for (const Vec3& p : corners) r = std::max(r, ostrel_math::length(p - centre));
    r = std::ceil(16.0f * r) / 16.0f;
    // Keeps the divisions by r below from dividing by zero.
    r = std::max(r, 1.0f / 16.0f);
    // The eye stands 60 units before the sphere, so casters that far outside the slice still reach
    // the map. The far side of the sphere is then 2r + 60 away, which is the depth range.
    const Vec3 eye = centre - d * (r + 60.0f);
    const Mat4 view = look_along(eye, d, up);
    const float depth = 2.0f * r + 60.0f;
    Mat4 proj{{{1.0f / r, 0.0f, 0.0f, 0.0f},
               {0.0f, 1.0f / r, 0.0f, 0.0f},
               {0.0f, 0.0f, -1.0f / depth, 0.0f},
               {0.0f, 0.0f, 0.0f, 1.0f}}};
    Mat4 vp = proj.mul(view);
    // Snap the world origin to whole texels so the map does not shimmer as
    // the camera moves.
    const Vec4 o = vp * Vec4{0.0f, 0.0f, 0.0f, 1.0f};
    // The shift goes into the translation column and is at most half of 1/1024 in clip space. That
    // step is one texel on a map 2048 wide. vp has to be multiplied again afterwards to take it
    // in.
    proj.cols[3].x += std::round(1024.0f * o.x) / 1024.0f - o.x;
    proj.cols[3].y += std::round(1024.0f * o.y) / 1024.0f - o.y;
    vp = proj.mul(view);
    out[c] = {vp, d1, 2.0f * r / static_cast<float>(kCascadeSize)};
  }
  return out;
}

// Packs a light into 16 floats, the 64 bytes reserved for each light in lights_buffer_. first_tile
// counts from 1, and 0 stands for no shadow tile. A point light stores -2 as its outer cosine,
// which is below any real cosine.
std::array<float, 16> light_record(const Light& l, std::uint32_t first_tile) {
  const bool spot = l.kind == kSpotLight;
  Vec3 dir = unit_or_zero(l.direction);
  // The same fallback as the spot light's shadow tile.
  if (spot && dir == Vec3{}) dir = Vec3{0.0f, -1.0f, 0.0f};
  const float cos_outer = std::cos(l.outer);
  // smoothstep(outer, inner, x) divides by their difference.
  const float cos_inner = std::max(std::cos(l.inner), cos_outer + 1e-4f);
  return {l.position.x,
          l.position.y,
          l.position.z,
          l.range,
          l.color.r * l.intensity,
          l.color.g * l.intensity,
          l.color.b * l.intensity,
          spot ? 1.0f : 0.0f,
          dir.x,
          dir.y,
          dir.z,
          spot ? cos_outer : -2.0f,
          spot ? cos_inner : 0.0f,
          static_cast<float>(first_tile),
          0.0f,
          0.0f};
}

// Maps 0 to 0 and 1 to about 0.80. The curve itself tends to 2.51 / 2.43, a little above 1, so the
// clamp is needed for bright values.
float tonemap(float x) {
  return std::clamp(x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f);
}

}  // namespace renderer

void Renderer::grow_buffer(ostrel_gpu::BufferId& buffer, std::uint32_t& capacity, std::size_t count,
                           std::uint32_t stride) {
  // Capacity is counted in elements and never shrinks. Old contents are not carried over, so
  // callers must write all their data again after this and bind the buffer afterwards.
  if (count <= capacity) return;
  device_->destroy_buffer(buffer);
  // Rounded up to a power of two, so a slowly rising count seldom reallocates: 100 elements
  // reserve 128.
  capacity = static_cast<std::uint32_t>(std::bit_ceil(count));
  buffer = device_->create_buffer(BufferKind::Vertex, std::uint64_t{capacity} * stride);
}

// Works in a fixed order: keys, batches and instances first, then camera and sun, then lights and
// their tiles, and the frame uniform last because it needs the light count and cascades found
// before it.
void Renderer::prepare(const RenderFrame& frame) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  opaque_keys_.clear();
  transparent_keys_.clear();
  batches_.clear();
  light_keys_.clear();
  tiles_used_ = 0;

  const Vec3 eye = frame.camera.position;
  // A caller's lists of different lengths never make the renderer read past one.
  const std::size_t draws = std::min(frame.draws.size(), frame.instances.size());
  for (std::size_t i = 0; i < draws; ++i) {
    const Draw& d = frame.draws[i];
    if (d.mesh >= meshes.size()) continue;
    // An unknown material falls back to material 0, the default that create_on makes.
    const MaterialId m = d.material < materials.size() ? d.material : 0;
    const MaterialDesc& desc = materials[m];
    const auto index = static_cast<std::uint32_t>(i);
    // Only Blend goes to the distance-sorted list. Masked materials count as opaque and are
    // grouped by state.
    if (desc.alpha_mode == AlphaMode::Blend) {
      const float* t = frame.instances[i].model[3];
      const Vec3 p{t[0], t[1], t[2]};
      transparent_keys_.push_back({ostrel_math::length_squared(p - eye), index});
    } else {
      // Orders by culling mode, then material, then mesh, so the costlier state changes least
      // often. Material 2 with mesh 5, single-sided, gives 2 * 16777216 + 5. The fields stay apart
      // as long as both ids are below 2^24.
      const std::uint64_t key = (std::uint64_t{desc.double_sided ? 1u : 0u} << 48) +
                                (std::uint64_t{m} << 24) + std::uint64_t{d.mesh};
      opaque_keys_.push_back({key, index});
    }
  }
  // The keys were pushed in draw order, and a radix sort is stable: equal
  // keys keep it.
  renderer::radix_sort(opaque_keys_, opaque_scratch_);
  std::sort(transparent_keys_.begin(), transparent_keys_.end(), farther_first);
  // The instances are gathered in drawing order into a list sized once; it
  // is not emptied between frames, so an unchanged count costs nothing.
  frame_instances_.resize(opaque_keys_.size() + transparent_keys_.size());
  std::uint32_t at = 0;
  // Extends the last batch when kind, material and mesh all match, and otherwise starts one at the
  // current instance. Only neighbours merge, so transparent draws keep their order.
  auto add = [&](std::uint32_t draw, std::uint32_t kind, MaterialId m, MeshId mesh) {
    frame_instances_[at] = frame.instances[draw];
    if (!batches_.empty()) {
      Batch& last = batches_.back();
      if (last.kind == kind && last.material == m && last.mesh == mesh) {
        ++last.count;
        ++at;
        return;
      }
    }
    // Kind picks the lit pipeline: 0 and 1 are opaque, 2 and 3 blend, and the odd ones are
    // double-sided.
    batches_.push_back({kind, m, mesh, at, 1});
    ++at;
  };
  for (const OpaqueKey& k : opaque_keys_) {
    const Draw& d = frame.draws[k.draw];
    const MaterialId m = d.material < materials.size() ? d.material : 0;
    add(k.draw, materials[m].double_sided ? 1u : 0u, m, d.mesh);
  }
  for (const DistanceKey& k : transparent_keys_) {
    const Draw& d = frame.draws[k.index];
    const MaterialId m = d.material < materials.size() ? d.material : 0;
    add(k.index, 2u + (materials[m].double_sided ? 1u : 0u), m, d.mesh);
  }

  grow_buffer(instance_buffer_, instance_capacity_, frame_instances_.size(), sizeof(Instance));
  // The write is skipped for an empty frame, which has no batches that would read the buffer.
  if (!frame_instances_.empty()) {
    g.write_buffer(instance_buffer_, 0,
                   {reinterpret_cast<const std::uint8_t*>(frame_instances_.data()),
                    frame_instances_.size() * sizeof(Instance)});
  }

  // Camera and sun.
  const float aspect = static_cast<float>(width) / static_cast<float>(std::max(height, 1u));
  basis_ = renderer::camera_basis(frame.camera);
  const Vec3 forward = unit_or_zero(frame.camera.target - eye);
  Vec3 sun = unit_or_zero(frame.sun_direction);
  if (sun == Vec3{}) sun = Vec3{0.0f, -1.0f, 0.0f};
  // Turns off the cascade draws and the flag in the uniform. The cascades are still computed, as
  // their matrices and splits are uploaded either way.
  sun_shadows_ = frame.sun_intensity > 0.0f && frame.shadows;
  cascades_ = renderer::cascades(frame.camera, aspect, frame.shadow_distance, sun);

  // Lights: the 32 nearest that give light.
  for (std::size_t i = 0; i < frame.lights.size(); ++i) {
    const Light& l = frame.lights[i];
    if (l.intensity > 0.0f && l.range > 0.0f) {
      light_keys_.push_back({ostrel_math::length_squared(l.position - eye), static_cast<std::uint32_t>(i)});
    }
  }
  // The index settles equal distances, so which lights make the cut does not depend on how the
  // sort treats ties. Integer keys keep the ordering consistent even for a NaN distance.
  std::sort(light_keys_.begin(), light_keys_.end(), [](const DistanceKey& a, const DistanceKey& b) {
    const std::uint32_t ka = total_order_key(a.distance);
    const std::uint32_t kb = total_order_key(b.distance);
    return ka != kb ? ka < kb : a.index < b.index;
  });
  if (light_keys_.size() > kMaxLights) light_keys_.resize(kMaxLights);
  stats.lights = static_cast<std::uint32_t>(light_keys_.size());

  static const Vec3 kFaceDir[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  static const Vec3 kFaceUp[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
  // Zeroed each frame, so slots beyond the lights and tiles in use hold no data from an earlier
  // frame.
  lights_bytes_.assign(16 * kMaxLights, 0.0f);
  tile_bytes_.assign(24 * kShadowTiles, 0.0f);
  // Claims the next tile and stores its matrix twice: in the record for the lit pipelines and in
  // the tile's own buffer for the shadow pass. Callers must check first that a tile is free.
  auto add_tile = [&](const Light& l, Vec3 dir, Vec3 up, float half_angle) {
    const std::uint32_t t = tiles_used_++;
    // Near is 0.2 percent of the range but at least 0.02, so a range of 50 starts at 0.1. Far is
    // at least twice near, which keeps perspective well defined for tiny ranges.
    const float near = std::max(l.range * 0.002f, 0.02f);
    const float far = std::max(l.range, 2.0f * near);
    const float tan_half = std::tan(half_angle);
    const Mat4 vp = perspective(tan_half, near, far).mul(look_along(l.position, dir, up));
    // The tile's width at distance 1 divided by its texels; a texel grows in proportion to
    // distance.
    tile_views_[t] = {vp, 2.0f * tan_half / static_cast<float>(kTileSize), l.shadow};
    float* rec = &tile_bytes_[24 * t];
    put(rec, vp);
    // Offset and scale of the tile in an atlas of 8 by 4. Tile 10 gets the offset 0.25, 0.25.
    put4(rec + 16, static_cast<float>(t % 8) / 8.0f, static_cast<float>(t / 8) / 4.0f, 0.125f, 0.25f);
    put4(rec + 20, tile_views_[t].texel_per_metre, l.shadow, 0.0f, 0.0f);
    const auto m = vp.to_cols_array();
    g.write_buffer(tile_buffers_[t], 0, {reinterpret_cast<const std::uint8_t*>(m.data()), 64});
  };
  for (std::size_t k = 0; k < light_keys_.size(); ++k) {
    const Light& l = frame.lights[light_keys_[k].index];
    const bool spot = l.kind == kSpotLight;
    Vec3 dir = unit_or_zero(l.direction);
    if (spot && dir == Vec3{}) dir = Vec3{0.0f, -1.0f, 0.0f};
    std::uint32_t first_tile = 0;
    // A point light takes six tiles or none. Nearer lights come first in light_keys_, so they are
    // served first, and a spot light may still use tiles too few for a point light.
    if (l.shadow > 0.0f && !spot && tiles_used_ + 6 <= kShadowTiles) {
      // Must be read before add_tile moves tiles_used_ on.
      first_tile = tiles_used_ + 1;
      for (int f = 0; f < 6; ++f) add_tile(l, kFaceDir[f], kFaceUp[f], kPointHalfAngle);
    } else if (l.shadow > 0.0f && spot && tiles_used_ + 1 <= kShadowTiles) {
      first_tile = tiles_used_ + 1;
      // The cone's full angle plus a margin of 0.1, capped at about 170 degrees so that the
      // tangent stays finite. An outer angle of 0.5 gives a half angle of 0.55.
      const float half = std::min(2.0f * l.outer + 0.1f, 2.9670596f) / 2.0f;
      const Vec3 up = std::fabs(dir.y) > 0.99f ? Vec3{0.0f, 0.0f, 1.0f} : Vec3{0.0f, 1.0f, 0.0f};
      add_tile(l, dir, up, half);
    }
    const std::array<float, 16> rec = renderer::light_record(l, first_tile);
    std::copy(rec.begin(), rec.end(), lights_bytes_.begin() + 16 * static_cast<std::ptrdiff_t>(k));
  }
  g.write_buffer(
      lights_buffer_, 0,
      {reinterpret_cast<const std::uint8_t*>(lights_bytes_.data()), lights_bytes_.size() * sizeof(float)});
  // A record is 24 floats or 96 bytes, and only the tiles in use are sent.
  if (tiles_used_ > 0) {
    g.write_buffer(tile_buffer_, 0,
                   {reinterpret_cast<const std::uint8_t*>(tile_bytes_.data()), tiles_used_ * 96u});
  }

  FrameUniform u{};
  view_proj_ = renderer::view_projection(frame.camera, aspect);
  put(u.view_proj, view_proj_);
  put4(u.camera_pos, eye.x, eye.y, eye.z, 1.0f);
  put4(u.camera_forward, forward.x, forward.y, forward.z, 0.0f);
  const Vec3 to_sun = unit_or_zero(-frame.sun_direction);
  put4(u.sun_dir, to_sun.x, to_sun.y, to_sun.z, 0.0f);
  put4(u.sun_color, frame.sun_color.r * frame.sun_intensity, frame.sun_color.g * frame.sun_intensity,
       frame.sun_color.b * frame.sun_intensity, frame.sun_color.a);
  put4(u.sky_color, frame.sky_color.r, frame.sky_color.g, frame.sky_color.b, frame.sky_color.a);
  put4(u.ground_color, frame.ground_color.r, frame.ground_color.g, frame.ground_color.b,
       frame.ground_color.a);
  put4(u.params, static_cast<float>(stats.lights), 0.0f, 0.0f, 0.0f);
  put4(u.shadow_splits, cascades_[0].far_distance, cascades_[1].far_distance, cascades_[2].far_distance,
       0.85f * cascades_[2].far_distance);
  put4(u.shadow_texel, cascades_[0].texel, cascades_[1].texel, cascades_[2].texel,
       sun_shadows_ ? 1.0f : 0.0f);
  for (std::uint32_t c = 0; c < kCascades; ++c) put(u.shadow_vp[c], cascades_[c].view_proj);
  g.write_buffer(frame_buffer_, 0, {reinterpret_cast<const std::uint8_t*>(&u), sizeof(u)});
}

// Remembers what is bound and rebinds just what changes. The optionals start empty and so differ
// from any value, which makes the first batch bind everything it needs.
void Renderer::draw_batches(std::uint32_t slot, bool shadow_mode) {
  ostrel_gpu::d3d11::GpuDevice& g = *device_;
  std::optional<std::uint32_t> kind;
  std::optional<MaterialId> material;
  std::optional<MeshId> mesh;
  for (const Batch& b : batches_) {
    // Blended batches cast no shadows.
    if (shadow_mode && b.kind >= 2) continue;
    if (!shadow_mode) {
      // The lit pipelines share one vertex and binding layout, and the material and mesh tracked
      // below carry over when the kind changes.
      if (kind != b.kind) {
        g.set_pipeline(lit_[b.kind]);
        g.set_bind_group(0, frame_group_);
        g.set_vertex_buffer(1, instance_buffer_);
        kind = b.kind;
      }
      if (material != b.material) {
        g.set_bind_group(1, material_gpu[b.material].bind_group);
        material = b.material;
      }
    }
    const GpuMesh& m = meshes[b.mesh];
    if (mesh != b.mesh) {
      g.set_vertex_buffer(0, m.vertex_buffer);
      g.set_index_buffer(m.index_buffer);
      mesh = b.mesh;
    }
    g.draw_indexed(m.index_count, b.count, b.first);
    // Blended batches are drawn in the same pass as opaque ones but counted apart.
    PassStats& s = pass(!shadow_mode && b.kind >= 2 ? kTransparentPass : slot);
    s.draw_calls += 1;
    s.instances += b.count;
    s.triangles += std::uint64_t{b.count} * (m.index_count / 3);
  }
}

}  // namespace ostrel_render
