// Mesh builders: counts, winding, normals and the degenerate inputs.

#include <gtest/gtest.h>

#include <cmath>

#include "ostrel_render/mesh.hpp"

namespace ostrel_render {
namespace {

using ostrel_math::Vec3;

Vec3 pos(const Vertex& v) {
  return {v.position[0], v.position[1], v.position[2]};
}
Vec3 nrm(const Vertex& v) {
  return {v.normal[0], v.normal[1], v.normal[2]};
}

// Every non-degenerate triangle's right-hand normal points away from `inside`
// (or up, for a grid), and every vertex is finite.
void expect_outward(const MeshData& m, Vec3 inside, bool up, const char* what) {
  // A failed ASSERT leaves only this helper, so the calling test goes on to its next mesh.
  ASSERT_EQ(m.indices.size() % 3, 0u) << what;
  for (const Vertex& v : m.vertices) {
    for (float f : {v.position[0], v.position[1], v.position[2], v.normal[0], v.normal[1], v.normal[2],
                    v.uv[0], v.uv[1]}) {
      ASSERT_TRUE(std::isfinite(f)) << what;
    }
    EXPECT_EQ(v.color[3], 1.0f);
  }
  for (std::size_t t = 0; t < m.indices.size(); t += 3) {
    ASSERT_LT(m.indices[t + 2], m.vertices.size());
    const Vec3 a = pos(m.vertices[m.indices[t]]);
    const Vec3 b = pos(m.vertices[m.indices[t + 1]]);
    const Vec3 c = pos(m.vertices[m.indices[t + 2]]);
    const Vec3 n = ostrel_math::cross(b - a, c - a);
    // The cross product's length is twice the triangle's area, and its direction means nothing
    // once that is near 0.
    if (ostrel_math::length(n) < 1e-5f) continue;  // pole triangles (degenerate up to rounding)
    // The centroid minus the inner point gives the outward direction for a convex shape around
    // that point. An open surface has no inside, so it is compared with +y.
    const Vec3 out = up ? Vec3{0, 1, 0} : (a + b + c) / 3.0f - inside;
    EXPECT_GT(ostrel_math::dot(n, out), 0.0f) << what << " triangle " << t / 3;
  }
}

TEST(MeshBuilders, EveryBuilderWindsOutwards) {
  expect_outward(meshgen::cube(2.0f), {}, false, "cube");
  expect_outward(meshgen::sphere(1.0f, 12, 6), {}, false, "sphere");
  expect_outward(meshgen::capsule(0.5f, 1.0f, 12, 8), {}, false, "capsule");
  expect_outward(meshgen::height_grid(4, 3, {0, 1, 0, 2, 1, 0.5f, 0, 1, 0, 0, 0, 3}, 6.0f, 4.0f), {}, true,
                 "grid");
  MeshData quad;
  // The first axis crossed with the second gives the normal: (1, 0, 0) x (0, 0, -1) = (0, 1, 0).
  // Swapping the axes would turn the winding against the stated normal.
  push_quad(quad, {0, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0});
  expect_outward(quad, {}, true, "quad");
  EXPECT_EQ(quad.vertices[3].uv[0], 0.0f);
  EXPECT_EQ(quad.vertices[3].uv[1], 0.0f) << "the fourth corner is the image's top-left";
}

TEST(MeshBuilders, HeightGrid) {
  // Raised to 2 columns by 3 rows, the grid has 6 vertices and 2 cells, each with two triangles: 2
  // * 2 * 3 = 12 indices.
  const MeshData flat = meshgen::height_grid(1, 3, {}, 2.0f, 4.0f);
  ASSERT_EQ(flat.vertices.size(), 6u) << "one column behaves as two";
  EXPECT_EQ(flat.indices.size(), 12u);
  for (const Vertex& v : flat.vertices) {
    EXPECT_EQ(nrm(v), (Vec3{0, 1, 0}));
    EXPECT_EQ(v.position[1], 0.0f) << "missing heights read 0";
  }
  // The grid is centred on the origin and stored row by row, so extents 2 and 4 run from (-1, -2)
  // at the first vertex to (1, 2) at the last.
  EXPECT_EQ(pos(flat.vertices[0]), (Vec3{-1, 0, -2}));
  EXPECT_EQ(pos(flat.vertices[5]), (Vec3{1, 0, 2}));
  EXPECT_EQ(flat.vertices[5].uv[0], 1.0f);
  EXPECT_EQ(flat.vertices[5].uv[1], 1.0f);

  // A ramp rising 1 per metre along x: every normal is (-1, 1, 0) / sqrt 2.
  const MeshData ramp = meshgen::height_grid(3, 2, {0, 1, 2, 0, 1, 2}, 2.0f, 1.0f);
  for (const Vertex& v : ramp.vertices) {
    EXPECT_NEAR(v.normal[0], -std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(v.normal[1], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(v.normal[2], 0.0f, 1e-6f);
  }
  // No extent: slope 0, not 0 / 0.
  for (const Vertex& v : meshgen::height_grid(2, 2, {0, 5, 1, 2}, 0.0f, 0.0f).vertices) {
    EXPECT_EQ(nrm(v), (Vec3{0, 1, 0}));
  }
}

TEST(MeshBuilders, FlatShaded) {
  const std::vector<Vec3> p = {{0, 0, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const MeshData m = meshgen::flat_shaded(p, {0, 1, 2, 0, 3, 4, 9, 1});
  ASSERT_EQ(m.vertices.size(), 6u) << "7 or 8 indices use the first 6";
  // Corner 0 belongs to both triangles but is written twice, since each copy carries its own face
  // normal and uv.
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(nrm(m.vertices[0]), (Vec3{0, -1, 0}));
  EXPECT_EQ(m.vertices[1].uv[0], 0.0f);
  EXPECT_EQ(m.vertices[1].uv[1], -1.0f) << "a y face takes (x, z)";
  EXPECT_EQ(nrm(m.vertices[3]), (Vec3{1, 0, 0}));
  EXPECT_EQ(m.vertices[4].uv[0], 0.0f);
  EXPECT_EQ(m.vertices[4].uv[1], 1.0f) << "an x face takes (z, y)";

  const MeshData odd = meshgen::flat_shaded(p, {0, 1, 2, 3, 4, 0, 1});
  EXPECT_EQ(odd.indices.size(), 6u);
  // The first triangle repeats a corner, so its normal is zero rather than 0 / 0 and its uv falls
  // back to (x, z). The second has all its indices past the five points.
  const MeshData degenerate = meshgen::flat_shaded(p, {0, 0, 1, 7, 8, 9});
  EXPECT_EQ(nrm(degenerate.vertices[0]), (Vec3{0, 0, 0}));
  EXPECT_EQ(degenerate.vertices[2].uv[1], -1.0f) << "(x, z) of its corners";
  EXPECT_EQ(pos(degenerate.vertices[3]), (Vec3{0, 0, 0})) << "an index outside the list reads (0, 0, 0)";
}

TEST(MeshBuilders, DegenerateSizesGiveNumbers) {
  // With no radius and no height the capsule has no length to divide by, so v must become 0.
  const MeshData c = meshgen::capsule(0.0f, 0.0f, 8, 4);
  for (const Vertex& v : c.vertices) EXPECT_EQ(v.uv[1], 0.0f);
  // The triangles have no area here and skip the winding test. What remains is that indices stay
  // in bounds and every number is finite.
  expect_outward(c, {}, false, "empty capsule");
  // Zero segments and rings are raised to a usable minimum, so vertices still come out.
  const MeshData s = meshgen::sphere(0.0f, 0, 0);
  EXPECT_EQ(s.vertices.size(), 12u);
}

}  // namespace
}  // namespace ostrel_render
