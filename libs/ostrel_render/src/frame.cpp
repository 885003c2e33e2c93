/*
 * Fills the lists that describe one frame: mesh instances, debug lines and overlay quads. A mesh
 * draw derives its normal matrix from the model matrix and then appends an instance and a draw as
 * a pair. The wire shapes break down into straight segments that all pass through debug_line, so
 * their cost is simply vertices in one list. Overlay quads are kept in call order and grouped into
 * batches that refer to them by index, which is why these lists have to be emptied together by
 * clear_lists.
 */
#include "ostrel_render/frame.hpp"

#include <cmath>

namespace ostrel_render {
namespace {

using ostrel_math::cross;
using ostrel_math::dot;

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

// The unit axes X, Y, Z turned by the rotation.
struct Axes {
  Vec3 x, y, z;
};
Axes rotated_axes(const Quat& rotation) {
  return Axes{rotation.rotate(Vec3{1.0f, 0.0f, 0.0f}), rotation.rotate(Vec3{0.0f, 1.0f, 0.0f}),
              rotation.rotate(Vec3{0.0f, 0.0f, 1.0f})};
}

}  // namespace

// Computes the inverse transpose of the upper 3x3 from cross products of its columns, so normals
// stay perpendicular to surfaces under uneven scale. For a scale of (2, 1, 1) the determinant is 2
// and the columns come out as (0.5, 0, 0), (0, 1, 0) and (0, 0, 1). The result is not normalised,
// and translation plays no part.
void normal_matrix(const Mat4& model, float out[3][3]) {
  Vec3 a{model.cols[0].x, model.cols[0].y, model.cols[0].z};
  Vec3 b{model.cols[1].x, model.cols[1].y, model.cols[1].z};
  Vec3 c{model.cols[2].x, model.cols[2].y, model.cols[2].z};
  Vec3 bc = cross(b, c);
  float det = dot(a, bc);
  Vec3 cols[3];
  // Written as a negated comparison so that a NaN determinant also falls back to the identity. A
  // uniform scale of 1e-7 gives about 1e-21 and lands here too, losing its rotation for normals.
  if (!(std::fabs(det) >= 1e-20f)) {
    cols[0] = Vec3{1.0f, 0.0f, 0.0f};
    cols[1] = Vec3{0.0f, 1.0f, 0.0f};
    cols[2] = Vec3{0.0f, 0.0f, 1.0f};
  } else {
    // Divided, not multiplied by 1 / det: the reciprocal rounds once more.
    cols[0] = bc / det;
    cols[1] = cross(c, a) / det;
    cols[2] = cross(a, b) / det;
  }
  for (int i = 0; i < 3; ++i) {
    out[i][0] = cols[i].x;
    out[i][1] = cols[i].y;
    out[i][2] = cols[i].z;
  }
}

// Batches hold indices into overlay_quads, and instances pair with draws by position, so clearing
// only one list of a pair would leave the other out of step.
void RenderFrame::clear_lists() {
  overlay_quads.clear();
  overlay_batches.clear();
  instances.clear();
  draws.clear();
  lights.clear();
  debug_lines.clear();
  sprites.clear();
}

void RenderFrame::draw(MeshId mesh, MaterialId material, const Mat4& model, const Color& tint,
                       const Color& glow) {
  float normal[3][3];
  normal_matrix(model, normal);
  push_instance(mesh, material, model, normal, tint, glow);
}

// Takes a ready normal matrix, so a caller that already has one avoids computing it again; draw is
// the variant that derives it.
void RenderFrame::push_instance(MeshId mesh, MaterialId material, const Mat4& model, const float normal[3][3],
                                const Color& tint, const Color& glow) {
  Instance inst{};
  for (int i = 0; i < 4; ++i) {
    inst.model[i][0] = model.cols[i].x;
    inst.model[i][1] = model.cols[i].y;
    inst.model[i][2] = model.cols[i].z;
    inst.model[i][3] = model.cols[i].w;
  }
  for (int i = 0; i < 3; ++i) {
    inst.normal[i][0] = normal[i][0];
    inst.normal[i][1] = normal[i][1];
    inst.normal[i][2] = normal[i][2];
    inst.normal[i][3] = 0.0f;
  }
  inst.tint[0] = tint.r;
  inst.tint[1] = tint.g;
  inst.tint[2] = tint.b;
  inst.tint[3] = tint.a;
  inst.glow[0] = glow.r;
  inst.glow[1] = glow.g;
  inst.glow[2] = glow.b;
  inst.glow[3] = glow.a;
  // Both lists grow together: draws[i] names the mesh and material for instances[i].
  instances.push_back(inst);
  draws.push_back(Draw{mesh, material});
}

// Two consecutive vertices make one segment, so the list must keep an even length.
void RenderFrame::debug_line(const Vec3& a, const Vec3& b, const Color& color) {
  debug_lines.push_back(DebugVertex{a, color});
  debug_lines.push_back(DebugVertex{b, color});
}

// Draws nine lines each way in the plane of the rotated X and Z axes, centred on the given point.
// With size 8, h is 4 and t runs from -4 to 4 in steps of 1.
void RenderFrame::debug_grid(const Vec3& centre, const Quat& rotation, float size, const Color& color) {
  const Axes axes = rotated_axes(rotation);
  const Vec3 x = axes.x;
  const Vec3 z = axes.z;
  float h = size / 2.0f;
  for (int i = 0; i <= 8; ++i) {
    float t = static_cast<float>(i) * size / 8.0f - h;
    debug_line(centre + x * t - z * h, centre + x * t + z * h, color);
    debug_line(centre + z * t - x * h, centre + z * t + x * h, color);
  }
}

// Approximates the circle with 24 chords. It is round only if u and v are perpendicular unit
// vectors; otherwise it becomes an ellipse or is scaled.
void RenderFrame::debug_circle(const Vec3& centre, const Vec3& u, const Vec3& v, float radius,
                               const Color& color) {
  auto point = [&](int i) {
    float a = kTwoPi * static_cast<float>(i) / 24.0f;
    return centre + (u * std::cos(a) + v * std::sin(a)) * radius;
  };
  for (int i = 0; i < 24; ++i) debug_line(point(i), point(i + 1), color);
}

void RenderFrame::debug_sphere(const Vec3& centre, const Quat& rotation, float radius, const Color& color) {
  auto [x, y, z] = rotated_axes(rotation);
  debug_circle(centre, x, y, radius, color);
  debug_circle(centre, y, z, radius, color);
  debug_circle(centre, z, x, radius, color);
}

// Here half_height reaches from the centre to the middle of each cap, so the full length is 2 *
// (half_height + radius).
void RenderFrame::debug_capsule(const Vec3& centre, const Quat& rotation, float radius, float half_height,
                                const Color& color) {
  auto [x, y, z] = rotated_axes(rotation);
  Vec3 top = centre + y * half_height;
  Vec3 bottom = centre - y * half_height;
  debug_circle(top, x, z, radius, color);
  debug_circle(bottom, x, z, radius, color);
  const Vec3 sides[4] = {x * radius, -(x * radius), z * radius, -(z * radius)};
  for (const Vec3& s : sides) debug_line(top + s, bottom + s, color);
  const Vec3 ends[2] = {top, bottom};
  const Vec3 dirs[2] = {y, -y};
  for (int e = 0; e < 2; ++e) {
    for (const Vec3& axis : {x, z}) {
      // Sweeps half a turn from +axis over the cap to -axis. At i = 6 the angle is a quarter turn,
      // which puts the point at the tip, radius beyond the cap's middle along dirs[e].
      auto point = [&](int i) {
        float a = kPi * static_cast<float>(i) / 12.0f;
        return ends[e] + (axis * std::cos(a) + dirs[e] * std::sin(a)) * radius;
      };
      for (int i = 0; i < 12; ++i) debug_line(point(i), point(i + 1), color);
    }
  }
}

// The arms follow the world axes and extend by size both ways, so each line is 2 * size long.
void RenderFrame::debug_point(const Vec3& position, float size, const Color& color) {
  const Vec3 arms[3] = {Vec3{size, 0.0f, 0.0f}, Vec3{0.0f, size, 0.0f}, Vec3{0.0f, 0.0f, size}};
  for (const Vec3& arm : arms) debug_line(position - arm, position + arm, color);
}

void RenderFrame::debug_box(const Vec3& centre, const Quat& rotation, const Vec3& half_extents,
                            const Color& color) {
  static constexpr float kSigns[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                         {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
  // The first four edges go round the face at negative local z, the next four round the opposite
  // face, and the last four join matching corners. Reordering kSigns would break these pairs.
  static constexpr int kEdges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                        {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
  Vec3 corners[8];
  for (int k = 0; k < 8; ++k) {
    Vec3 local{kSigns[k][0] * half_extents.x, kSigns[k][1] * half_extents.y, kSigns[k][2] * half_extents.z};
    corners[k] = centre + rotation.rotate(local);
  }
  for (const auto& edge : kEdges) debug_line(corners[edge[0]], corners[edge[1]], color);
}

void RenderFrame::overlay_quad(std::optional<TextureId> texture, const Rect& rect, const Box& uv,
                               const Color& color, const Box& clip, float radius) {
  // The negated tests reject NaN as well as zero and negative values. Leaving before the push
  // keeps invisible quads from splitting a batch.
  if (!(rect.width > 0.0f) || !(rect.height > 0.0f) || !(color.a > 0.0f)) return;
  if (!(radius > 0.0f)) radius = 0.0f;
  // Read before the push, so this is the index of the quad about to be added.
  auto first = static_cast<std::uint32_t>(overlay_quads.size());
  overlay_quads.push_back(OverlayQuad{{rect.x, rect.y, rect.width, rect.height},
                                      {uv.left, uv.top, uv.right, uv.bottom},
                                      {color.r, color.g, color.b, color.a},
                                      {clip.left, clip.top, clip.right, clip.bottom},
                                      {radius, 0.0f, 0.0f, 0.0f}});
  std::uint32_t textured = texture ? 1 : 0;
  std::uint32_t id = texture ? *texture : 0;
  if (!overlay_batches.empty()) {
    OverlayBatch& last = overlay_batches.back();
    // Only the last batch can grow, because merging with an earlier one would change the order of
    // overlapping quads. Quads with texture 5, texture 5, none, texture 5 give three batches with
    // counts 2, 1 and 1. Untextured quads match whatever their id.
    if (last.textured == textured && (!textured || last.texture == id)) {
      ++last.count;
      return;
    }
  }
  overlay_batches.push_back(OverlayBatch{textured, id, first, 1});
}

// Adds an untextured quad whose second parameter is the line width, a slot that overlay_quad
// leaves at zero. Because the width travels with the quad, outlines and plain untextured quads can
// share a batch.
void RenderFrame::overlay_outline(const Rect& rect, const Color& color, const Box& clip, float radius,
                                  float width) {
  if (!(rect.width > 0.0f) || !(rect.height > 0.0f) || !(width > 0.0f) || !(color.a > 0.0f)) {
    return;
  }
  if (!(radius > 0.0f)) radius = 0.0f;
  auto first = static_cast<std::uint32_t>(overlay_quads.size());
  overlay_quads.push_back(OverlayQuad{{rect.x, rect.y, rect.width, rect.height},
                                      {0.0f, 0.0f, 1.0f, 1.0f},
                                      {color.r, color.g, color.b, color.a},
                                      {clip.left, clip.top, clip.right, clip.bottom},
                                      {radius, width, 0.0f, 0.0f}});
  if (!overlay_batches.empty() && overlay_batches.back().textured == 0) {
    ++overlay_batches.back().count;
    return;
  }
  overlay_batches.push_back(OverlayBatch{0, 0, first, 1});
}

}  // namespace ostrel_render
