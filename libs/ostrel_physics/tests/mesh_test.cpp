/*
 * Checks triangle meshes and heightfields from two sides: what building accepts, drops or rejects,
 * and what box and ray queries then return. Build failures are compared by their exact message
 * text. Queries on larger surfaces are compared with slow reference answers, a loop over the
 * triangle boxes or brute_ray over the triangle corners, using seeded random input so that a
 * failure repeats. Small hand-made shapes pin the tree layout, the edge flags and one-sidedness,
 * where the numbers can be worked out on paper.
 */
#include "ostrel_physics/mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shape_fixtures.hpp"

namespace ostrel_physics {
namespace {

using ostrel_math::cross;
using ostrel_math::dot;
using testing::Rng;

// Folds success into the string "built", so a build that wrongly succeeds shows up as a plain text
// mismatch instead of a read of a missing error.
std::string mesh_error(std::vector<Vec3> positions, std::vector<std::uint32_t> indices) {
  auto m = TriMesh::build(positions, indices);
  return m ? std::string("built") : m.error();
}

// A grid of quads in the xz plane, two triangles each, wound to face +y,
// with heights from f.
template <class F>
TriMesh grid_mesh(int n, float cell, F height) {
  // Positions go row by row along x, n + 1 per row, and the index formula below relies on that
  // order. With n = 2 the point x = 1, z = 2 has index 2 * 3 + 1 = 7.
  std::vector<Vec3> positions;
  std::vector<std::uint32_t> indices;
  for (int z = 0; z <= n; ++z) {
    for (int x = 0; x <= n; ++x) {
      float px = static_cast<float>(x) * cell, pz = static_cast<float>(z) * cell;
      positions.push_back({px, height(px, pz), pz});
    }
  }
  auto at = [n](int x, int z) { return static_cast<std::uint32_t>(z * (n + 1) + x); };
  for (int z = 0; z < n; ++z) {
    for (int x = 0; x < n; ++x) {
      // Going +z first and then +x gives cross((0,0,1), (1,0,0)) = (0,1,0), which is what makes
      // the face point up. Swapping two corners would turn the triangle away from rays coming from
      // above.
      indices.insert(indices.end(), {at(x, z), at(x, z + 1), at(x + 1, z)});
      // The second triangle shares the diagonal from (x+1, z) to (x, z+1) and runs along it in the
      // opposite direction, as neighbours with the same facing must.
      indices.insert(indices.end(), {at(x + 1, z), at(x, z + 1), at(x + 1, z + 1)});
    }
  }
  auto m = TriMesh::build(positions, indices);
  EXPECT_TRUE(m) << m.error();
  return *m;
}

// The nearest front-facing triangle hit over every triangle.
std::optional<float> brute_ray(const std::vector<std::array<Vec3, 3>>& tris, Vec3 o, Vec3 d,
                               float max_distance) {
  std::optional<float> best;
  for (const auto& t : tris) {
    Vec3 n = cross(t[1] - t[0], t[2] - t[0]);
    // The negated comparison skips back faces, rays parallel to the plane, triangles without area
    // (n is zero) and NaN in one test. It also means the division below never has a zero divisor.
    if (!(dot(n, d) < 0.0f)) continue;
    // Plane hit, then the inside test by edge orientation.
    float tt = dot(t[0] - o, n) / dot(d, n);
    if (tt < 0.0f || tt > max_distance) continue;
    Vec3 p = o + d * tt;
    // The small negative tolerance lets a point on a shared edge count as inside both neighbours,
    // so rounding does not open a gap between them. The dot products scale with the triangle's
    // size, so the tolerance is not a distance.
    bool inside = dot(cross(t[1] - t[0], p - t[0]), n) >= -1e-6f &&
                  dot(cross(t[2] - t[1], p - t[1]), n) >= -1e-6f &&
                  dot(cross(t[0] - t[2], p - t[2]), n) >= -1e-6f;
    // tt is measured in lengths of d, so it equals a distance only for a unit direction, which is
    // what the tests pass.
    if (inside && (!best || tt < *best)) best = tt;
  }
  return best;
}

TEST(TriMeshBuild, Messages) {
  // The points lie on the parabola y = x * x, where no three are in line, so a triangle with three
  // different valid indices has area and the errors below come from the indices alone.
  std::vector<Vec3> nine(9);
  for (int i = 0; i < 9; ++i)
    nine[static_cast<std::size_t>(i)] = {static_cast<float>(i), static_cast<float>(i * i), 0.0f};
  EXPECT_EQ(mesh_error(nine, {0, 1, 2, 3, 4, 5, 6, 7}), "triangle indices must come in threes");
  // An empty index list passes the rule of threes, zero being a multiple of three, and fails later
  // for want of a usable triangle. Triangles that repeat a corner end with the same message.
  EXPECT_EQ(mesh_error(nine, {}), "the mesh has no triangles with area");
  EXPECT_EQ(mesh_error(nine, {0, 0, 1, 2, 2, 2}), "the mesh has no triangles with area");
  EXPECT_EQ(mesh_error(nine, {0, 1, 10}), "index 10 is past the 9 positions");
}

TEST(TriMeshBuild, WeldsAndDropsDegenerateTriangles) {
  // Positions 0 and 3 lie within one weld cell (the extent is 1, the cell 1e-6).
  std::vector<Vec3> p = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {2e-7f, 0, 0}, {0.5f, 0, 0}};
  // After position 3 welds to 0, the triangles read (0,2,1), (0,2,1) and (0,0,2). The first two
  // become equal and are both kept, since building removes flat triangles but not duplicates.
  auto m = TriMesh::build(p, std::vector<std::uint32_t>{0, 2, 1, 3, 2, 1, 0, 3, 2});
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->vertices.size(), 4u);   // every position welded, used or not
  EXPECT_EQ(m->triangles.size(), 2u);  // the third collapses to a line
  EXPECT_EQ(m->triangles[0], m->triangles[1]);
  EXPECT_EQ(m->normals[0], (Vec3{0.0f, 1.0f, 0.0f}));

  // A non-finite corner drops its triangle and does not widen the weld cell.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Vec3> q = {{0, 0, 0},   {0, 0, 1},    {1, 0, 0},       {inf, 0, 0},
                         {nan, 1, 1}, {0.5f, 0, 0}, {0.5f, 0, 1e-3f}};
  // Triangles two and three use the infinite and the NaN corner and are dropped. The last one has
  // corners just 1e-3 apart: if the infinite corner counted towards the extent, the weld cell
  // would grow, those corners would merge and the triangle would vanish too.
  auto n = TriMesh::build(q, std::vector<std::uint32_t>{0, 1, 2, 0, 1, 3, 4, 1, 2, 5, 6, 2});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->triangles.size(), 2u);
  // The non-finite positions stay in the vertex list, so the seven inputs give seven vertices
  // although two of them end up in no triangle.
  EXPECT_EQ(n->vertices.size(), 7u);
}

TEST(TriMeshBuild, EdgeFlags) {
  // The far corner's height decides the fold along the shared edge. Below the plane it makes a
  // convex ridge, which sets the bit; level or above it makes a flat joint or a valley, which
  // leaves the bit clear.
  struct Case {
    const char* name;
    float second_y;  // the far corner of the second triangle
    std::uint8_t shared_bit_set;
  };
  // Triangle 0: (0,0,0) (0,0,1) (1,0,0); triangle 1 shares the edge (0,0,1)-(1,0,0).
  const Case cases[] = {{"flat", 0.0f, 0}, {"ridge", -1.0f, 1}, {"valley", 1.0f, 0}};
  for (const Case& c : cases) {
    std::vector<Vec3> p = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, c.second_y, 1}};
    // Triangle 1 lists its corners as (2, 1, 3), so its first edge is the second edge of triangle
    // 0 walked backwards. The same edge therefore sits at bit 1 in one triangle and bit 0 in the
    // other.
    auto m = TriMesh::build(p, std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3});
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    // Edge v1->v2 of triangle 0 and v0->v1 of triangle 1 are the shared edge.
    EXPECT_EQ((m->edge_flags[0] >> 1) & 1, c.shared_bit_set) << c.name;
    // Both sides of an edge must agree, because a query may reach the edge through either
    // triangle.
    EXPECT_EQ(m->edge_flags[1] & 1, c.shared_bit_set) << c.name;
    // The outer edges are borders.
    EXPECT_EQ(m->edge_flags[0] & 5, 5) << c.name;
    // The masks pick the two edges that are not shared: 5 is bits 0 and 2 for triangle 0, and 6 is
    // bits 1 and 2 for triangle 1. A border edge has its bit set whatever the fold.
    EXPECT_EQ(m->edge_flags[1] & 6, 6) << c.name;
  }
  // A ridge at 90 degrees: a roof.
  std::vector<Vec3> roof = {{0, 0, 0}, {0, 0, 1}, {1, 1, 0}, {1, 1, 1}, {2, 0, 0}, {2, 0, 1}};
  // Triangles 0 and 1 form the left slope and 2 and 3 the right one. Each slope rises at 45
  // degrees, so the faces meet at a right angle along x = 1.
  auto r = TriMesh::build(roof, std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5});
  ASSERT_TRUE(r) << r.error();
  // The diagonal of the left slope is flat on both sides.
  EXPECT_EQ(r->edge_flags[0] & edge_v1_v2, 0);
  EXPECT_EQ(r->edge_flags[1] & edge_v0_v1, 0);
  // The ridge (1,1,0)-(1,1,1): v2->v0 of triangle 1 and v0->v1 of triangle 2.
  EXPECT_EQ(r->edge_flags[1] & edge_v2_v0, edge_v2_v0);
  EXPECT_EQ(r->edge_flags[2] & edge_v0_v1, edge_v0_v1);
}

TEST(TriMeshBuild, FiveTrianglesMakeTwoLeaves) {
  std::vector<Vec3> p;
  std::vector<std::uint32_t> idx;
  for (int i = 0; i < 5; ++i) {
    float x = static_cast<float>(i) * 2.0f;
    std::uint32_t b = static_cast<std::uint32_t>(p.size());
    // The triangles stand 2 apart and are 1 wide, so they share no corners and nothing is welded.
    p.insert(p.end(), {{x, 0, 0}, {x, 0, 1}, {x + 1, 0, 0}});
    idx.insert(idx.end(), {b, b + 1, b + 2});
  }
  auto m = TriMesh::build(p, idx);
  ASSERT_TRUE(m) << m.error();
  // Five triangles split into leaves of 2 and 3 under one root. The root has count 0 because it
  // holds no triangles itself, and the second leaf starts at triangle 2, right after the two of
  // the first.
  ASSERT_EQ(m->nodes.size(), 3u);
  EXPECT_EQ(m->nodes[0].count, 0u);
  EXPECT_EQ(m->nodes[0].index, 2u);
  EXPECT_EQ(m->nodes[1].count, 2u);
  EXPECT_EQ(m->nodes[2].count, 3u);
  EXPECT_EQ(m->nodes[2].index, 2u);
  EXPECT_EQ(m->local_aabb.min, (Vec3{0, 0, 0}));
  // The last triangle starts at x = 4 * 2 = 8 and is 1 wide, hence 9.
  EXPECT_EQ(m->local_aabb.max, (Vec3{9, 0, 1}));
}

TEST(TriMeshQuery, BoxAndRayAgainstBruteForce) {
  Rng rng(21);
  // The surface covers 0 to 20 in x and z with heights within -1 to 1. Boxes and rays start from
  // -2 to 22, so some of them lie off its edge.
  TriMesh m = grid_mesh(40, 0.5f, [](float x, float z) { return std::sin(x) * std::cos(z * 0.7f); });
  std::vector<std::array<Vec3, 3>> tris;
  for (std::uint32_t t = 0; t < m.triangles.size(); ++t) tris.push_back(m.triangle(t));
  std::vector<std::uint32_t> out;
  for (int i = 0; i < 200; ++i) {
    Vec3 c = rng.vec(-2.0f, 22.0f);
    Vec3 h = rng.vec(0.0f, 2.0f);
    Aabb box{c - h, c + h};
    // out is reused without being cleared, so the query has to replace the old contents rather
    // than append to them.
    m.query_aabb(box, out);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t t = 0; t < m.triangles.size(); ++t) {
      Aabb tb = m.triangle_aabb(t);
      // Touching counts as overlap, hence <= and >=.
      if (tb.min.x <= box.max.x && tb.max.x >= box.min.x && tb.min.y <= box.max.y && tb.max.y >= box.min.y &&
          tb.min.z <= box.max.z && tb.max.z >= box.min.z) {
        expected.push_back(t);
      }
    }
    // Comparing whole vectors also pins the order: the query must return triangles by ascending
    // index, however it walks the tree.
    EXPECT_EQ(out, expected);
  }
  int hits = 0;
  for (int i = 0; i < 300; ++i) {
    Vec3 o = rng.vec(-2.0f, 22.0f);
    // The height is drawn again close to the surface, since most rays starting up to 22 above it
    // would miss.
    o.y = rng.uniform(-3.0f, 3.0f);
    Vec3 d = rng.unit();
    auto got = m.raycast(o, d, 30.0f);
    auto want = brute_ray(tris, o, d, 30.0f);
    // This has to stop the test on a mismatch, because the lines below read both results.
    ASSERT_EQ(got.has_value(), want.has_value()) << i;
    if (got) {
      ++hits;
      EXPECT_NEAR(got->t, *want, 1e-3f);
      EXPECT_LT(dot(got->normal, d), 0.0f);
    }
  }
  // Guards against a seed or range change that leaves almost no hits and so makes the loop check
  // nothing.
  EXPECT_GT(hits, 30);
  // From below, a one-sided floor is not there.
  TriMesh floor = grid_mesh(2, 1.0f, [](float, float) { return 0.0f; });
  // The point x = 0.5, z = 0.5 lies exactly on the diagonal of the first cell. The downward ray
  // below must therefore not slip between the two triangles, while this upward one must pass both.
  EXPECT_FALSE(floor.raycast({0.5f, -1.0f, 0.5f}, {0.0f, 1.0f, 0.0f}, 10.0f));
  auto down = floor.raycast({0.5f, 1.0f, 0.5f}, {0.0f, -1.0f, 0.0f}, 10.0f);
  ASSERT_TRUE(down);
  EXPECT_FLOAT_EQ(down->t, 1.0f);
  EXPECT_EQ(down->normal, (Vec3{0.0f, 1.0f, 0.0f}));
}

TEST(HeightfieldBuild, Messages) {
  auto error = [](std::uint64_t cols, std::uint64_t rows, std::vector<float> h, float sx, float sz) {
    auto r = HeightfieldData::build(cols, rows, std::move(h), sx, sz);
    return r ? std::string("built") : r.error();
  };
  EXPECT_EQ(error(1, 5, std::vector<float>(5), 1, 1), "a heightfield needs at least 2 x 2 samples");
  // The product of columns and rows must match the number of heights: 3 * 3 = 9, not 8.
  EXPECT_EQ(error(3, 3, std::vector<float>(8), 1, 1), "3 x 3 samples need 9 heights, got 8");
  EXPECT_EQ(error(3, 3, std::vector<float>(9), 0, 1), "a heightfield needs a size above zero");
  // NaN compares false with everything, so the size check has to be written in a way that rejects
  // it along with zero.
  EXPECT_EQ(error(3, 3, std::vector<float>(9), 1, std::numeric_limits<float>::quiet_NaN()),
            "a heightfield needs a size above zero");
  std::vector<float> h(9, 0.0f);
  h[4] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(error(3, 3, h, 1, 1), "a height is not a number");
  // 39999 * 39999 cells of two triangles make 3199840002. The heights are empty here, so this
  // message also shows that the triangle limit is tested before the number of heights.
  EXPECT_EQ(error(40000, 40000, {}, 1, 1),
            "40000 x 40000 samples make 3199840002 triangles, more than 2147483647");
  // The product of these counts does not fit in 64 bits. The comparison stops after 46 characters,
  // so the start of the message is pinned and the number that follows is left open.
  EXPECT_EQ(error(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, {}, 1, 1).substr(0, 46),
            "18446744073709551615 x 18446744073709551615 sa");
}

HeightfieldData bumpy(std::uint32_t cols, std::uint32_t rows, float sx, float sz) {
  std::vector<float> h;
  // Heights are stored row by row, so the column is the inner loop. The values stay within -0.8 to
  // 0.8.
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      h.push_back(0.5f * std::sin(static_cast<float>(c) * 0.9f) +
                  0.3f * std::cos(static_cast<float>(r) * 1.3f));
    }
  }
  auto hf = HeightfieldData::build(cols, rows, h, sx, sz);
  EXPECT_TRUE(hf) << hf.error();
  return *hf;
}

TEST(HeightfieldQuery, CellsBoxesAndRays) {
  HeightfieldData hf = bumpy(9, 7, 16.0f, 12.0f);
  // The grid is centred on its origin, so a width of 16 runs from -8 to 8. Nine columns make 8
  // cells of 2, and 8 * 6 cells of two triangles give 96.
  EXPECT_EQ(hf.local_aabb.min.x, -8.0f);
  EXPECT_EQ(hf.local_aabb.max.z, 6.0f);
  EXPECT_EQ(hf.cell_size.x, 2.0f);
  EXPECT_EQ(hf.triangle_count(), 96u);
  // Corners are samples, wound to face up.
  for (std::uint32_t t = 0; t < hf.triangle_count(); ++t) {
    auto v = hf.triangle(t);
    EXPECT_GT(cross(v[1] - v[0], v[2] - v[0]).y, 0.0f);
  }
  std::vector<std::uint32_t> out;
  hf.query_aabb({{-100, -100, -100}, {100, 100, 100}}, out);
  EXPECT_EQ(out.size(), 96u);
  hf.query_aabb({{8.5f, -10, -2}, {9.0f, 10, 2}}, out);
  EXPECT_TRUE(out.empty());
  hf.query_aabb({{-1, 50, -1}, {1, 60, 1}}, out);
  EXPECT_TRUE(out.empty());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN bound must give an empty result, not a cell range computed from NaN.
  hf.query_aabb({{nan, -10, -1}, {1, 10, 1}}, out);
  EXPECT_TRUE(out.empty());
  // Bounds this large do not fit an integer, and converting them in C++ is undefined, so they need
  // clamping to the grid first. The box covers the grid and must return it whole.
  hf.query_aabb({{-1e30f, -10, -1e30f}, {1e30f, 10, 1e30f}}, out);
  EXPECT_EQ(out.size(), 96u);

  // Border bits: left and bottom of even triangles, top and right of odd.
  EXPECT_EQ(hf.edge_flags(0), edge_v0_v1 | edge_v2_v0);
  EXPECT_EQ(hf.edge_flags(1), 0);
  // Cell k owns triangles 2k and 2k + 1, so 15 is the odd triangle of cell 7, the last of eight in
  // the first row. It touches the right border but not the top one.
  EXPECT_EQ(hf.edge_flags(2 * 7 + 1), edge_v2_v0);
  // Triangle 95 belongs to cell 47, the far corner, and so has both a top and a right border.
  EXPECT_EQ(hf.edge_flags(95), edge_v1_v2 | edge_v2_v0);

  std::vector<std::array<Vec3, 3>> tris;
  for (std::uint32_t t = 0; t < hf.triangle_count(); ++t) tris.push_back(hf.triangle(t));
  Rng rng(5);
  int hits = 0;
  for (int i = 0; i < 400; ++i) {
    Vec3 o = rng.vec(-10.0f, 10.0f);
    o.y = rng.uniform(-1.0f, 4.0f);
    // One ray in ten goes straight down. Its x and z are zero, so it stays in one cell, a case
    // that random directions would hardly produce.
    Vec3 d = i % 10 == 0 ? Vec3{0.0f, -1.0f, 0.0f} : rng.unit();
    auto got = hf.raycast(o, d, 40.0f);
    auto want = brute_ray(tris, o, d, 40.0f);
    ASSERT_EQ(got.has_value(), want.has_value()) << i << " o " << o.x << "," << o.y << "," << o.z;
    if (got) {
      ++hits;
      EXPECT_NEAR(got->t, *want, 1e-3f);
    }
  }
  EXPECT_GT(hits, 50);
}

// A record filled in by hand rather than built: too few samples or heights touch
// nothing, whatever the box or ray.
TEST(HeightfieldQuery, UnbuiltGridsTouchNothing) {
  HeightfieldData one_column;
  one_column.cols = 1;
  one_column.rows = 5;
  one_column.heights.assign(5, 0.0f);
  HeightfieldData too_few_heights = one_column;
  // Two columns by five rows need 10 heights and this copy has 5. It is taken before the box and
  // cell size are set below, so it keeps their defaults.
  too_few_heights.cols = 2;
  // With a plausible box and cell size, the single column cannot be turned away just because its
  // bounds are empty.
  one_column.local_aabb = {{-1, -1, -1}, {1, 1, 1}};
  one_column.cell_size = {1.0f, 1.0f};
  for (const HeightfieldData& hf : {HeightfieldData{}, one_column, too_few_heights}) {
    // The stale entry shows that a query on an unusable grid still clears its output.
    std::vector<std::uint32_t> out{7};
    hf.query_aabb({{-100, -100, -100}, {100, 100, 100}}, out);
    EXPECT_TRUE(out.empty()) << hf.cols << " x " << hf.rows;
    if (hf.cols < 2) {
      EXPECT_EQ(hf.triangle_count(), 0u) << hf.cols << " x " << hf.rows;
    }
    EXPECT_FALSE(hf.raycast({0, 5, 0}, {0, -1, 0}, 10.0f)) << hf.cols << " x " << hf.rows;
  }
}

}  // namespace
}  // namespace ostrel_physics
