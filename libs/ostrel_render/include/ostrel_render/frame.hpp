#pragma once
// Everything drawn in one frame. The application owns one value for the whole
// run and empties its seven lists every tick; the scalars keep their last
// values, so a caller sets only what it changes.

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_render/ids.hpp"

namespace ostrel_render {

using ostrel_math::Color;
using ostrel_math::Mat4;
using ostrel_math::Quat;
using ostrel_math::Vec3;

struct Camera {
  Vec3 position{0.0f, 5.0f, 10.0f};
  Vec3 target{0.0f, 0.0f, 0.0f};
  Vec3 up{0.0f, 1.0f, 0.0f};
  float fov_y = 1.0471976f;  // 60 degrees
  float near = 0.1f;
};

struct Draw {
  MeshId mesh;
  MaterialId material;
};

// GPU layout (vertex buffer 1 of the lit and shadow pipelines): copied byte
// for byte, so the field order and sizes are fixed.
struct Instance {
  float model[4][4];   // columns
  float normal[3][4];  // columns, w = 0
  float tint[4];
  float glow[4];
};
static_assert(sizeof(Instance) == 144);

inline constexpr std::uint32_t kPointLight = 0;
inline constexpr std::uint32_t kSpotLight = 1;

struct Light {
  std::uint32_t kind = kPointLight;
  float inner = 0.0f;  // radians, spot only
  float outer = 0.0f;  // radians, spot only
  Vec3 position{};
  Vec3 direction{0.0f, -1.0f, 0.0f};
  Color color{1.0f, 1.0f, 1.0f, 1.0f};
  float intensity = 1.0f;
  float range = 10.0f;
  float shadow = 0.0f;
};

// GPU layout of the debug-line pipeline.
struct DebugVertex {
  Vec3 position;
  Color color;
};
static_assert(sizeof(DebugVertex) == 28);

inline constexpr std::uint8_t kBlendAlpha = 0;
inline constexpr std::uint8_t kBlendAdditive = 1;

struct Sprite {
  std::optional<TextureId> texture;  // none: the white default
  Vec3 position{};
  float width = 1.0f;
  float height = 1.0f;
  float rotation = 0.0f;  // radians, in the view plane
  float uv[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  Color color{1.0f, 1.0f, 1.0f, 1.0f};
  std::uint8_t blend = kBlendAlpha;
};

// GPU layout of the overlay pipeline's instance buffer.
struct OverlayQuad {
  float rect[4];   // x, y, width, height in window pixels
  float uv[4];     // left, top, right, bottom
  float color[4];  // RGBA
  float clip[4];   // x0, y0, x1, y1
  float shape[4];  // corner radius, border width (0 = filled), 0, 0
};
static_assert(sizeof(OverlayQuad) == 80);

struct OverlayBatch {
  std::uint32_t textured = 0;
  std::uint32_t texture = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};
static_assert(sizeof(OverlayBatch) == 16);

struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

// left, top, right, bottom: a uv rectangle or a clip box.
struct Box {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

struct RenderFrame {
  std::vector<OverlayQuad> overlay_quads;
  std::vector<OverlayBatch> overlay_batches;
  std::vector<Instance> instances;
  std::vector<Draw> draws;  // parallel to instances
  std::vector<Light> lights;
  std::vector<DebugVertex> debug_lines;  // vertices 2k and 2k+1 form a segment
  std::vector<Sprite> sprites;

  float shadow_distance = 90.0f;
  bool shadows = true;
  Color clear_color{0.02f, 0.025f, 0.04f, 1.0f};
  Color sun_color{1.0f, 1.0f, 1.0f, 1.0f};
  Vec3 sun_direction{-0.4f, -1.0f, -0.3f};
  float sun_intensity = 3.0f;
  Color sky_color{0.22f, 0.28f, 0.4f, 1.0f};
  Color ground_color{0.08f, 0.07f, 0.06f, 1.0f};
  Camera camera{};
  float exposure = 1.0f;
  float bloom_strength = 0.08f;
  float bloom_threshold = 1.0f;
  float bloom_knee = 0.5f;
  float dt = 0.0f;

  // Empties the seven lists by length, keeping their storage.
  void clear_lists();

  // Appends one instance with the normal matrix of `model`.
  void draw(MeshId mesh, MaterialId material, const Mat4& model, const Color& tint, const Color& glow);
  void push_instance(MeshId mesh, MaterialId material, const Mat4& model, const float normal[3][3],
                     const Color& tint, const Color& glow);

  void debug_line(const Vec3& a, const Vec3& b, const Color& color);
  void debug_grid(const Vec3& centre, const Quat& rotation, float size, const Color& color);
  void debug_sphere(const Vec3& centre, const Quat& rotation, float radius, const Color& color);
  void debug_capsule(const Vec3& centre, const Quat& rotation, float radius, float half_height,
                     const Color& color);
  void debug_point(const Vec3& position, float size, const Color& color);
  void debug_circle(const Vec3& centre, const Vec3& u, const Vec3& v, float radius, const Color& color);
  void debug_box(const Vec3& centre, const Quat& rotation, const Vec3& half_extents, const Color& color);

  void overlay_quad(std::optional<TextureId> texture, const Rect& rect, const Box& uv, const Color& color,
                    const Box& clip, float radius);
  void overlay_outline(const Rect& rect, const Color& color, const Box& clip, float radius, float width);
};

// The inverse transpose of the upper 3x3 of `model`, as three columns; the
// identity when the determinant is (nearly) zero.
void normal_matrix(const Mat4& model, float out[3][3]);

}  // namespace ostrel_render
