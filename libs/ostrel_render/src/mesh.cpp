/*
 * Generates triangle meshes on the CPU as a vertex list plus an index list. The cube is assembled
 * from quads, the sphere and capsule from stacked rings joined by one shared indexing routine, and
 * the height grid and flat-shaded mesh write their own triangles. The built-in shapes wind
 * counterclockwise seen from outside, or from above for the grid, given positive sizes. Too small
 * segment, ring or grid counts are raised to a workable minimum rather than rejected.
 */
#include "ostrel_render/mesh.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel_render {
namespace {

using ostrel_math::Vec3;

constexpr float kPi = 3.1415927f;

// The last four floats stay at 1 for each generated vertex.
Vertex vertex(const Vec3& p, const Vec3& n, float u, float v) {
  return Vertex{{p.x, p.y, p.z}, {n.x, n.y, n.z}, {u, v}, {1.0f, 1.0f, 1.0f, 1.0f}};
}

// Rings of (segments + 1) vertices each: the seam repeats its first vertex.
void ring_indices(MeshData& mesh, std::uint32_t ring_count, std::uint32_t segments) {
  std::uint32_t w = segments + 1;
  // Adding to j instead of subtracting from ring_count keeps a count of zero from wrapping round.
  for (std::uint32_t j = 0; j + 1 < ring_count; ++j) {
    for (std::uint32_t i = 0; i < segments; ++i) {
      // Here a + w is the vertex straight below a in the next ring, so rings must be appended from
      // top to bottom for the winding to hold.
      std::uint32_t a = j * w + i;
      mesh.indices.insert(mesh.indices.end(), {a, a + w, a + w + 1, a, a + w + 1, a + 1});
    }
  }
}

}  // namespace

// The vectors u and v are half edges, so the quad spans 2u by 2v around c. The front faces along u
// x v, and normal should point the same way since it is stored unchecked. Texture v runs
// downwards, from 0 at +v to 1 at -v.
void push_quad(MeshData& mesh, const Vec3& c, const Vec3& u, const Vec3& v, const Vec3& normal) {
  auto& vertices = mesh.vertices;
  auto& indices = mesh.indices;
  // Indices are offset by the vertices already present, so quads can be appended to a mesh that
  // has content.
  auto b = static_cast<std::uint32_t>(vertices.size());
  vertices.push_back(vertex(c - u - v, normal, 0, 1));
  vertices.push_back(vertex(c + u - v, normal, 1, 1));
  vertices.push_back(vertex(c + u + v, normal, 1, 0));
  vertices.push_back(vertex(c - u + v, normal, 0, 0));
  indices.insert(indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
}

namespace meshgen {

MeshData cube(float size) {
  struct Face {
    Vec3 normal, u, v;
  };
  // In each row u x v equals the normal, for instance (0, 0, -1) x (0, 1, 0) = (1, 0, 0). Swapping
  // u and v would turn that face inside out.
  static const Face kFaces[6] = {
      {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
  };
  float h = size * 0.5f;
  MeshData mesh;
  mesh.vertices.reserve(24);
  mesh.indices.reserve(36);
  for (const Face& f : kFaces) {
    push_quad(mesh, f.normal * h, f.u * h, f.v * h, f.normal);
  }
  return mesh;
}

// Gives each triangle three vertices of its own, since a shared vertex could not carry a different
// normal for each face.
MeshData flat_shaded(const std::vector<Vec3>& positions, const std::vector<std::uint32_t>& indices) {
  // Drops a trailing incomplete triangle: 7 indices give a count of 6.
  const std::size_t count = indices.size() / 3 * 3;
  MeshData mesh;
  mesh.vertices.reserve(count);
  mesh.indices.reserve(count);
  // An index past the end yields the origin instead of reading out of bounds.
  auto corner = [&](std::uint32_t i) { return i < positions.size() ? positions[i] : Vec3{}; };
  for (std::size_t t = 0; t < count; t += 3) {
    const Vec3 a = corner(indices[t]);
    const Vec3 b = corner(indices[t + 1]);
    const Vec3 c = corner(indices[t + 2]);
    Vec3 n = ostrel_math::cross(b - a, c - a);
    const float len = ostrel_math::length(n);
    // A triangle with almost no area gets a zero normal, avoiding a division by zero, but is still
    // emitted.
    n = len > 1e-12f ? n / len : Vec3{};
    const float ax = std::fabs(n.x);
    const float ay = std::fabs(n.y);
    const float az = std::fabs(n.z);
    // Projects along the dominant axis of the normal, so the texture is not squashed on steep
    // faces. Ties prefer y, then x. The coordinates are in position units and can leave the range
    // 0 to 1.
    auto uv_of = [&](const Vec3& p) -> std::pair<float, float> {
      if (ay >= ax && ay >= az) return {p.x, p.z};
      if (ax >= az) return {p.z, p.y};
      return {p.x, p.y};
    };
    const auto k = static_cast<std::uint32_t>(mesh.vertices.size());
    for (const Vec3& p : {a, b, c}) {
      auto [u, v] = uv_of(p);
      mesh.vertices.push_back(vertex(p, n, u, v));
    }
    mesh.indices.insert(mesh.indices.end(), {k, k + 1, k + 2});
  }
  return mesh;
}

MeshData height_grid(std::uint32_t columns, std::uint32_t rows, const std::vector<float>& heights,
                     float size_x, float size_z) {
  // At least two points each way keep n - 1 and m - 1 from being zero in the divisions below.
  // Heights are then read row by row with the raised n as the stride.
  const std::uint32_t n = std::max(columns, 2u);
  const std::uint32_t m = std::max(rows, 2u);
  const float dx = size_x / static_cast<float>(n - 1);
  const float dz = size_z / static_cast<float>(m - 1);
  auto height = [&](std::uint32_t i, std::uint32_t j) {
    // Widened before multiplying so that a large grid does not overflow 32 bits. Missing heights
    // count as 0.
    const std::size_t at = std::size_t{j} * n + i;
    return at < heights.size() ? heights[at] : 0.0f;
  };
  // A grid of no extent has no slope (rather than 0 / 0).
  auto slope = [](float rise, float run) { return run != 0.0f ? rise / run : 0.0f; };
  MeshData mesh;
  mesh.vertices.reserve(std::size_t{n} * m);
  mesh.indices.reserve(std::size_t{n - 1} * (m - 1) * 6);
  for (std::uint32_t j = 0; j < m; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const Vec3 p{static_cast<float>(i) * dx - size_x / 2.0f, height(i, j),
                   static_cast<float>(j) * dz - size_z / 2.0f};
      // Neighbours are clamped at the border, where the slope becomes one-sided over one cell;
      // inside it spans two cells, and i1 - i0 keeps the run correct in both cases.
      const std::uint32_t i0 = i > 0 ? i - 1 : 0;
      const std::uint32_t i1 = std::min(i + 1, n - 1);
      const std::uint32_t j0 = j > 0 ? j - 1 : 0;
      const std::uint32_t j1 = std::min(j + 1, m - 1);
      const float sx = slope(height(i1, j) - height(i0, j), static_cast<float>(i1 - i0) * dx);
      const float sz = slope(height(i, j1) - height(i, j0), static_cast<float>(j1 - j0) * dz);
      // A rise of 1 per unit along x gives sx = 1 and a normal of about (-0.707, 0.707, 0),
      // leaning away from the climb.
      const Vec3 normal = Vec3{-sx, 1.0f, -sz} / std::sqrt(sx * sx + 1.0f + sz * sz);
      mesh.vertices.push_back(vertex(p, normal, static_cast<float>(i) / static_cast<float>(n - 1),
                                     static_cast<float>(j) / static_cast<float>(m - 1)));
    }
  }
  for (std::uint32_t j = 0; j + 1 < m; ++j) {
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      const std::uint32_t a = j * n + i;
      mesh.indices.insert(mesh.indices.end(), {a, a + n, a + 1, a + 1, a + n, a + n + 1});
    }
  }
  return mesh;
}

MeshData sphere(float radius, std::uint32_t segments, std::uint32_t rings) {
  std::uint32_t s = std::max(segments, 3u);
  std::uint32_t r = std::max(rings, 2u);
  MeshData mesh;
  mesh.vertices.reserve(static_cast<std::size_t>(r + 1) * (s + 1));
  mesh.indices.reserve(static_cast<std::size_t>(r) * s * 6);
  for (std::uint32_t j = 0; j <= r; ++j) {
    float theta = kPi * static_cast<float>(j) / static_cast<float>(r);
    // Runs to s inclusive because the seam needs two vertices at the same place, one with u = 0
    // and one with u = 1.
    for (std::uint32_t i = 0; i <= s; ++i) {
      float phi = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(s);
      // Theta goes from the +Y pole down to -Y. The minus on z makes the ring winding face
      // outwards.
      Vec3 n{std::cos(phi) * std::sin(theta), std::cos(theta), -std::sin(phi) * std::sin(theta)};
      mesh.vertices.push_back(vertex(n * radius, n, static_cast<float>(i) / static_cast<float>(s),
                                     static_cast<float>(j) / static_cast<float>(r)));
    }
  }
  ring_indices(mesh, r + 1, s);
  return mesh;
}

// Builds two hemispheres and lets the band between their equators form the cylinder. An odd ring
// count is rounded down, so 5 gives h = 2 and six rings of vertices.
MeshData capsule(float radius, float half_height, std::uint32_t segments, std::uint32_t rings) {
  std::uint32_t s = std::max(segments, 3u);
  std::uint32_t h = rings / 2;
  if (h == 0) h = 1;
  float length = kPi * radius + 2.0f * half_height;
  MeshData mesh;
  mesh.vertices.reserve(static_cast<std::size_t>(2 * h + 2) * (s + 1));
  mesh.indices.reserve(static_cast<std::size_t>(2 * h + 1) * s * 6);
  // Counts finished rings. Once it exceeds h the lower half has begun, and v must include the
  // cylinder's length. With radius 1, half_height 1 and h = 1, v takes the values 0, 0.31, 0.69
  // and 1.
  std::uint32_t q = 0;
  auto ring = [&](std::uint32_t k, float offset) {
    float t = 0.5f * static_cast<float>(k) / static_cast<float>(h);
    float theta = kPi * t;
    // A capsule of no size has no length to spread v over.
    float v = length != 0.0f ? (theta * radius + (q > h ? 2.0f * half_height : 0.0f)) / length : 0.0f;
    for (std::uint32_t i = 0; i <= s; ++i) {
      float phi = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(s);
      Vec3 n{std::cos(phi) * std::sin(theta), std::cos(theta), -std::sin(phi) * std::sin(theta)};
      mesh.vertices.push_back(vertex(Vec3{n.x * radius, n.y * radius + offset, n.z * radius}, n,
                                     static_cast<float>(i) / static_cast<float>(s), v));
    }
    ++q;
  };
  for (std::uint32_t k = 0; k <= h; ++k) ring(k, half_height);
  // Starts at h again, repeating the equator at the lower offset; skipping it would slant the
  // sides into the bottom cap.
  for (std::uint32_t k = h; k <= 2 * h; ++k) ring(k, -half_height);
  ring_indices(mesh, 2 * h + 2, s);
  return mesh;
}

}  // namespace meshgen
}  // namespace ostrel_render
