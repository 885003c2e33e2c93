#pragma once
// The two static shapes built once from caller data: a welded triangle soup
// with a bounding-volume hierarchy, and a regular grid of heights centred on
// the body origin. Both answer box queries and ray casts in their own frame.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"

namespace ostrel_physics {

using ostrel_math::Quat;
using ostrel_math::Vec2;
using ostrel_math::Vec3;

// An axis-aligned box {min, max}.
struct Aabb {
  Vec3 min;
  Vec3 max;

  constexpr bool operator==(const Aabb&) const = default;

  // Whether the box shares a point with the box lo..hi (touching counts);
  // never when a corner is NaN.
  bool overlaps(const Vec3& lo, const Vec3& hi) const {
    return max.x >= lo.x && min.x <= hi.x && max.y >= lo.y && min.y <= hi.y && max.z >= lo.z && min.z <= hi.z;
  }
  bool overlaps(const Aabb& other) const { return overlaps(other.min, other.max); }
  // The box moved out by e on every side.
  Aabb grown(float e) const { return {{min.x - e, min.y - e, min.z - e}, {max.x + e, max.y + e, max.z + e}}; }
};

// A ray hit on one shape: the distance along the ray's direction (in units of
// that direction's length) and the normal, in the frame the ray was given in.
struct ShapeRayHit {
  float t = 0.0f;
  Vec3 normal;
};

struct MeshNode {
  Vec3 min;
  Vec3 max;
  // Inner node: the right child (the left child follows its parent).
  // Leaf: the first entry of its run in triangle_order.
  std::uint32_t index = 0;
  std::uint32_t count = 0;  // 0 for an inner node, else 1 to 4
};

// Edge bits of a triangle: a set bit marks an edge where a contact normal may
// leave the face normal.
inline constexpr std::uint8_t edge_v0_v1 = 1;
inline constexpr std::uint8_t edge_v1_v2 = 2;
inline constexpr std::uint8_t edge_v2_v0 = 4;

struct TriMesh {
  std::vector<Vec3> vertices;  // welded positions
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<Vec3> normals;  // unit, counter-clockwise winding faces them
  std::vector<std::uint8_t> edge_flags;
  std::vector<MeshNode> nodes;  // root first, depth first
  std::vector<std::uint32_t> triangle_order;
  Aabb local_aabb;

  // Welds the positions, keeps the triangles with area and builds the
  // hierarchy. Fails with "triangle indices must come in threes",
  // "index {} is past the {} positions" or "the mesh has no triangles with area".
  static ostrel_log::Result<TriMesh> build(std::span<const Vec3> positions,
                                           std::span<const std::uint32_t> indices);

  // out = the triangles whose boxes overlap box, ascending.
  void query_aabb(const Aabb& box, std::vector<std::uint32_t>& out) const;
  // The nearest front-facing hit with 0 <= t <= max_distance.
  std::optional<ShapeRayHit> raycast(Vec3 origin, Vec3 direction, float max_distance) const;
  Aabb triangle_aabb(std::uint32_t triangle) const;
  std::array<Vec3, 3> triangle(std::uint32_t triangle) const;
};

struct HeightfieldData {
  std::vector<float> heights;  // row-major, entry row * cols + col
  std::uint32_t cols = 0;      // samples along local x, at least 2
  std::uint32_t rows = 0;      // samples along local z, at least 2
  Aabb local_aabb;
  Vec2 cell_size;  // (dx, dz)

  // Fails with "a heightfield needs at least 2 x 2 samples",
  // "{} x {} samples need {} heights, got {}", "{} x {} samples make {}
  // triangles, more than {}", "a heightfield needs a size above zero" or
  // "a height is not a number".
  static ostrel_log::Result<HeightfieldData> build(std::uint64_t cols, std::uint64_t rows,
                                                   std::vector<float> heights, float size_x, float size_z);

  // 0 for a record of fewer than 2 x 2 samples.
  std::uint32_t triangle_count() const { return cols < 2 || rows < 2 ? 0u : 2u * (cols - 1u) * (rows - 1u); }
  // The three local corners of triangle 2c or 2c + 1 of cell c.
  std::array<Vec3, 3> triangle(std::uint32_t index) const;
  // The border edges of a triangle, as edge bits.
  std::uint8_t edge_flags(std::uint32_t index) const;
  // out = the candidate triangles under box, row by row, column by column.
  void query_aabb(const Aabb& box, std::vector<std::uint32_t>& out) const;
  std::optional<ShapeRayHit> raycast(Vec3 origin, Vec3 direction, float max_distance) const;
};

}  // namespace ostrel_physics
