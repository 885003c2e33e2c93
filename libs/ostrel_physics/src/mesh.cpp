/*
 * Builds triangle meshes and heightfields from raw input and answers box queries and ray casts on
 * them in their local space. TriMesh::build welds close positions, drops triangles without area,
 * flags edges and then sorts the triangles into a tree of boxes; the order matters, as the later
 * steps read the vertices and triangles the earlier ones left. Mesh queries go through
 * walk_hierarchy, which takes one callback to accept a box and one to visit a triangle. A
 * heightfield stores no triangles: it derives them from the grid on demand, so its queries go
 * straight to the cells involved.
 */
#include "ostrel_physics/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "shape_math.hpp"

namespace ostrel_physics {

using ostrel_log::fail;
using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length_squared;

namespace {

// The walk pops one node and pushes two, so the stack grows by one entry per level. The median
// split halves the triangles at each level, which keeps a tree over 32-bit triangle numbers to
// about 30 levels.
constexpr std::size_t stack_size = 64;

// Round half away from zero to a 64-bit integer, saturating; NaN gives 0.
std::int64_t weld_coordinate(float v) {
  float r = std::round(v);
  if (r != r) return 0;
  // Casting a float outside the 64-bit range is undefined, hence the two limits. 2^63 is the first
  // float too large, while -2^63 itself still fits, so one test is >= and the other is a strict <.
  if (r >= 0x1p63f) return std::numeric_limits<std::int64_t>::max();
  if (r < -0x1p63f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// The weld cell of a position, in whole cells per axis. Equality is exact, so two points on either
// side of a cell border stay apart however close they are: 0.4 and 0.6 of a cell round to 0 and 1.
struct WeldKey {
  std::int64_t x, y, z;
  bool operator==(const WeldKey&) const = default;
};
struct WeldHash {
  std::size_t operator()(const WeldKey& k) const {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::int64_t v : {k.x, k.y, k.z}) {
      h ^= static_cast<std::uint64_t>(v);
      h *= 0x100000001b3ull;
      // Multiplication carries bits upward only; the shift folds the high bits back so that the
      // low bits depend on them too.
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

// The slab test of a box against a ray; NaN slab values (a zero direction
// component on a slab plane) are ignored.
bool ray_box(const Vec3& bmin, const Vec3& bmax, Vec3 o, Vec3 inv, float t_enter, float t_exit,
             float* entry) {
  for (int k = 0; k < 3; ++k) {
    float ik = detail::component(inv, k);
    float ok = detail::component(o, k);
    // A zero direction component makes ik infinite. With the origin strictly between the planes
    // the two values are infinities of opposite sign and the axis sets no limit; outside they
    // share a sign, and the interval becomes empty.
    float t1 = (detail::component(bmin, k) - ok) * ik;
    float t2 = (detail::component(bmax, k) - ok) * ik;
    float tn = std::fmin(t1, t2);
    float tf = std::fmax(t1, t2);
    t_enter = std::fmax(t_enter, tn);
    t_exit = std::fmin(t_exit, tf);
  }
  // Written on a miss as well, so the value means something only when the result is true.
  if (entry != nullptr) *entry = t_enter;
  return t_enter <= t_exit;
}

// Moeller-Trumbore for a front-facing triangle; the caller checks the facing.
std::optional<float> ray_triangle(Vec3 o, Vec3 d, Vec3 v0, Vec3 v1, Vec3 v2) {
  Vec3 e1 = v1 - v0;
  Vec3 e2 = v2 - v0;
  Vec3 p = cross(d, e2);
  // det equals minus the dot of d with the normal e1 x e2, so it is positive for a ray that meets
  // the front. Near zero the ray runs along the plane or the triangle is tiny, and the divisions
  // below would blow up.
  float det = dot(e1, p);
  if (std::fabs(det) < 1e-12f) return std::nullopt;
  Vec3 s = o - v0;
  float u = dot(s, p) / det;
  // u and v are the weights of v1 and v2 at the hit point; v0 gets 1 - u - v. The tests are
  // written negated so that a NaN is rejected too.
  if (!(u >= 0.0f && u <= 1.0f)) return std::nullopt;
  Vec3 q = cross(s, e1);
  float v = dot(d, q) / det;
  if (!(v >= 0.0f && u + v <= 1.0f)) return std::nullopt;
  // The distance is in multiples of d's length and can be negative, behind the origin; the callers
  // check its range.
  return dot(e2, q) / det;
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    // The digits come out lowest first, so each goes in front of the others.
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// A triangle waiting to be placed in the tree. The centre is that of its bounding box, not the
// mean of its corners.
struct BuildItem {
  std::uint32_t triangle;
  Vec3 centre;
};

// Writes the tree in depth-first order, so a left child sits right after its parent and needs no
// stored index. An inner node has count 0 and keeps its right child in index; a leaf has a count
// of 1 to 4 and keeps in index its first slot in the item order. The items are reordered in place,
// and their final order becomes triangle_order.
struct HierarchyBuilder {
  TriMesh& mesh;
  std::vector<BuildItem>& items;

  void build(std::size_t begin, std::size_t end) {
    // The node is addressed by index, as the recursive calls push nodes and may move the array
    // under a reference. The range must not be empty: the first item seeds the bounds.
    const std::size_t node_index = mesh.nodes.size();
    mesh.nodes.push_back({});
    Aabb box = mesh.triangle_aabb(items[begin].triangle);
    Vec3 cmin = items[begin].centre;
    Vec3 cmax = items[begin].centre;
    for (std::size_t i = begin + 1; i < end; ++i) {
      Aabb t = mesh.triangle_aabb(items[i].triangle);
      box.min = ostrel_math::min(box.min, t.min);
      box.max = ostrel_math::max(box.max, t.max);
      cmin = ostrel_math::min(cmin, items[i].centre);
      cmax = ostrel_math::max(cmax, items[i].centre);
    }
    mesh.nodes[node_index].min = box.min;
    mesh.nodes[node_index].max = box.max;
    const std::size_t n = end - begin;
    if (n <= 4) {
      mesh.nodes[node_index].index = static_cast<std::uint32_t>(begin);
      mesh.nodes[node_index].count = static_cast<std::uint32_t>(n);
      return;
    }
    // The axis comes from the spread of the centres, not of the boxes, so one large triangle does
    // not decide it. On a tie x goes before y and y before z.
    Vec3 ext = cmax - cmin;
    int axis = 0;
    if (ext.x < ext.y || ext.x < ext.z) axis = ext.y < ext.z ? 2 : 1;
    const std::size_t half = n / 2;
    // Only the two halves matter, so a partial sort is enough. Breaking ties by triangle number
    // gives a strict total order, which fixes the members of each half even when many centres
    // coincide. Five items split into 2 and 3.
    std::nth_element(items.begin() + static_cast<std::ptrdiff_t>(begin),
                     items.begin() + static_cast<std::ptrdiff_t>(begin + half),
                     items.begin() + static_cast<std::ptrdiff_t>(end),
                     [axis](const BuildItem& a, const BuildItem& b) {
                       float ka = detail::component(a.centre, axis);
                       float kb = detail::component(b.centre, axis);
                       if (ka != kb) return ka < kb;
                       return a.triangle < b.triangle;
                     });
    build(begin, begin + half);
    // The left subtree is complete here, so the next free slot is where the right child will land.
    mesh.nodes[node_index].index = static_cast<std::uint32_t>(mesh.nodes.size());
    build(begin + half, end);
  }
};

}  // namespace

ostrel_log::Result<TriMesh> TriMesh::build(std::span<const Vec3> positions,
                                           std::span<const std::uint32_t> indices) {
  if (indices.size() % 3 != 0) return fail("triangle indices must come in threes");

  // The weld cell: a millionth of the extent of the finite coordinates.
  float f = 1e-6f;
  {
    float lo[3] = {detail::largest_float, detail::largest_float, detail::largest_float};
    float hi[3] = {-detail::largest_float, -detail::largest_float, -detail::largest_float};
    bool any[3] = {false, false, false};
    for (const Vec3& p : positions) {
      for (int k = 0; k < 3; ++k) {
        float v = detail::component(p, k);
        if (!std::isfinite(v)) continue;
        lo[k] = std::min(lo[k], v);
        hi[k] = std::max(hi[k], v);
        any[k] = true;
      }
    }
    float extent = 0.0f;
    for (int k = 0; k < 3; ++k) {
      // An axis without a finite coordinate adds nothing to the extent.
      if (any[k]) extent = std::max(extent, hi[k] - lo[k]);
    }
    // The difference of two finite floats can overflow to infinity.
    if (!std::isfinite(extent)) extent = detail::largest_float;
    // A mesh 100 units wide gets cells of 0.0001; at a width of 1 or less the floor of 1e-6
    // applies, which also keeps the divisions by f away from zero.
    f = std::max(extent * 1e-6f, 1e-6f);
  }

  TriMesh mesh;
  // Maps an input position to its welded vertex.
  std::vector<std::uint32_t> welded(positions.size());
  {
    std::unordered_map<WeldKey, std::uint32_t, WeldHash> cells;
    cells.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const Vec3& p = positions[i];
      WeldKey key{weld_coordinate(p.x / f), weld_coordinate(p.y / f), weld_coordinate(p.z / f)};
      // The first position in a cell becomes the vertex with its coordinates unrounded, and later
      // ones in that cell reuse its number. The number offered is the next free one and is dropped
      // when the cell exists.
      auto [it, inserted] = cells.try_emplace(key, static_cast<std::uint32_t>(mesh.vertices.size()));
      if (inserted) mesh.vertices.push_back(p);
      welded[i] = it->second;
    }
  }

  for (std::size_t i = 0; i < indices.size(); i += 3) {
    std::uint32_t v[3];
    for (int k = 0; k < 3; ++k) {
      std::uint32_t index = indices[i + static_cast<std::size_t>(k)];
      // This must come before the lookup in welded, which is not bounds checked.
      if (index >= positions.size())
        return fail("index {} is past the {} positions", index, positions.size());
      v[k] = welded[index];
    }
    const Vec3 p0 = mesh.vertices[v[0]];
    const Vec3 p1 = mesh.vertices[v[1]];
    const Vec3 p2 = mesh.vertices[v[2]];
    // Taken from the welded corners, so a triangle whose corners fell into one cell has a zero
    // normal and is dropped. The length of n is twice the area; the limit of 1e-20 on its square
    // asks for a length above 1e-10.
    Vec3 n = cross(p1 - p0, p2 - p0);
    float n2 = length_squared(n);
    // A non-finite corner or normal is dropped like a zero-area triangle.
    if (!(n2 > 1e-20f) || !std::isfinite(n2) || !detail::finite3(p0) || !detail::finite3(p1) ||
        !detail::finite3(p2)) {
      continue;
    }
    // Both arrays grow together, so a triangle and its normal share an index. Vertices used only
    // by dropped triangles stay in the mesh.
    mesh.triangles.push_back({v[0], v[1], v[2]});
    mesh.normals.push_back(n * (1.0f / std::sqrt(n2)));
  }
  // The tree needs at least one triangle, as its root reads the first item.
  if (mesh.triangles.empty()) return fail("the mesh has no triangles with area");

  // Edge flags from the triangles that share each edge.
  {
    // Count runs on past two, but only the first two triangles are kept, as neighbours are
    // compared only when there are exactly two.
    struct EdgeUse {
      std::uint32_t count = 0;
      std::uint32_t triangle[2] = {0, 0};
    };
    std::unordered_map<std::uint64_t, EdgeUse> edges;
    edges.reserve(mesh.triangles.size() * 2);
    // The smaller vertex goes in the high half, so the edge 7 to 3 and the edge 3 to 7 give one
    // key whichever way a triangle runs along it.
    auto key = [](std::uint32_t a, std::uint32_t b) {
      std::uint32_t lo = std::min(a, b), hi = std::max(a, b);
      return (static_cast<std::uint64_t>(lo) << 32) | hi;
    };
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
      const auto& tri = mesh.triangles[t];
      for (int i = 0; i < 3; ++i) {
        EdgeUse& use =
            edges[key(tri[static_cast<std::size_t>(i)], tri[static_cast<std::size_t>((i + 1) % 3)])];
        if (use.count < 2) use.triangle[use.count] = t;
        ++use.count;
      }
    }
    mesh.edge_flags.assign(mesh.triangles.size(), 0);
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
      const auto& tri = mesh.triangles[t];
      const Vec3 n = mesh.normals[t];
      for (int i = 0; i < 3; ++i) {
        std::uint32_t ea = tri[static_cast<std::size_t>(i)];
        std::uint32_t eb = tri[static_cast<std::size_t>((i + 1) % 3)];
        const EdgeUse& use = edges[key(ea, eb)];
        // An edge with one triangle, or with three or more, stays active.
        bool active = true;
        if (use.count == 2) {
          std::uint32_t other = use.triangle[0] == t ? use.triangle[1] : use.triangle[0];
          const auto& ot = mesh.triangles[other];
          // Finds the neighbour's corner that is not on the shared edge.
          std::uint32_t pv = ot[0];
          for (std::uint32_t k : ot) {
            if (k != ea && k != eb) pv = k;
          }
          Vec3 p = mesh.vertices[pv];
          Vec3 o = mesh.vertices[ea];
          // With two triangles the edge counts only if it is convex and not nearly flat: the
          // neighbour's far corner lies more than one weld cell below this plane, and the normals
          // differ by more than about 1.8 degrees. Between the top and side of a unit cube the
          // corner is 1 below and the normals' dot is 0, so the edge is active.
          active = dot(p - o, n) < -f && dot(n, mesh.normals[other]) < 0.9995f;
        }
        if (active) mesh.edge_flags[t] = static_cast<std::uint8_t>(mesh.edge_flags[t] | (1u << i));
      }
    }
  }

  // The hierarchy, median split on the longest axis of the centres.
  std::vector<BuildItem> items;
  items.reserve(mesh.triangles.size());
  for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
    Aabb b = mesh.triangle_aabb(t);
    items.push_back({t, (b.min + b.max) * 0.5f});
  }
  // A starting size, not a bound: ten triangles reserve 6 nodes but make 7, splitting into 5 and 5
  // and those into 2 and 3.
  mesh.nodes.reserve(items.size() / 2 + 1);
  HierarchyBuilder{mesh, items}.build(0, items.size());
  mesh.triangle_order.reserve(items.size());
  for (const BuildItem& it : items) mesh.triangle_order.push_back(it.triangle);
  mesh.local_aabb = {mesh.nodes[0].min, mesh.nodes[0].max};
  return mesh;
}

std::array<Vec3, 3> TriMesh::triangle(std::uint32_t t) const {
  const auto& tri = triangles[t];
  return {vertices[tri[0]], vertices[tri[1]], vertices[tri[2]]};
}

Aabb TriMesh::triangle_aabb(std::uint32_t t) const {
  auto v = triangle(t);
  return {ostrel_math::min(ostrel_math::min(v[0], v[1]), v[2]),
          ostrel_math::max(ostrel_math::max(v[0], v[1]), v[2])};
}

namespace {

// Every triangle of the leaves whose boxes `enter` accepts, depth first with
// the left child first; enter may tighten between calls (a ray's limit).
template <class Enter, class Visit>
void walk_hierarchy(const TriMesh& mesh, Enter&& enter, Visit&& visit) {
  if (mesh.nodes.empty()) return;
  std::uint32_t stack[stack_size];
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const std::uint32_t index = stack[--top];
    const MeshNode& node = mesh.nodes[index];
    if (!enter(node)) continue;
    // Count 0 marks an inner node. The right child is pushed first so that the left one is popped
    // next.
    if (node.count == 0) {
      if (top + 2 > stack_size) continue;
      stack[top++] = node.index;
      stack[top++] = index + 1;
      continue;
    }
    for (std::uint32_t i = 0; i < node.count; ++i) visit(mesh.triangle_order[node.index + i]);
  }
}

}  // namespace

void TriMesh::query_aabb(const Aabb& box, std::vector<std::uint32_t>& out) const {
  out.clear();
  walk_hierarchy(
      *this, [&](const MeshNode& node) { return box.overlaps(node.min, node.max); },
      [&](std::uint32_t t) {
        // An accepted leaf may hold triangles that lie outside the box, so their own bounds are
        // tested.
        Aabb tb = triangle_aabb(t);
        if (box.overlaps(tb)) out.push_back(t);
      });
  // Ascending triangle numbers make the result independent of the shape of the tree.
  std::sort(out.begin(), out.end());
}

std::optional<ShapeRayHit> TriMesh::raycast(Vec3 o, Vec3 d, float max_distance) const {
  Vec3 inv{1.0f / d.x, 1.0f / d.y, 1.0f / d.z};
  std::optional<ShapeRayHit> best;
  float limit = max_distance;
  walk_hierarchy(
      *this, [&](const MeshNode& node) { return ray_box(node.min, node.max, o, inv, 0.0f, limit, nullptr); },
      [&](std::uint32_t t) {
        // Triangles seen from behind, or edge on, are skipped, which is what ray_triangle relies
        // on.
        if (!(dot(d, normals[t]) < 0.0f)) return;
        auto v = triangle(t);
        auto hit = ray_triangle(o, d, v[0], v[1], v[2]);
        // A hit lowers the limit, so boxes that start farther away are rejected from then on. At
        // equal distance the triangle visited first stays.
        if (hit && *hit >= 0.0f && *hit <= limit && (!best || *hit < best->t)) {
          best = ShapeRayHit{*hit, normals[t]};
          limit = *hit;
        }
      });
  return best;
}

ostrel_log::Result<HeightfieldData> HeightfieldData::build(std::uint64_t cols, std::uint64_t rows,
                                                           std::vector<float> heights, float size_x,
                                                           float size_z) {
  if (cols < 2 || rows < 2) return fail("a heightfield needs at least 2 x 2 samples");
  constexpr std::uint64_t max_triangles = 0x7FFFFFFFu;
  // (cols - 1)(rows - 1) fits 128 bits; twice it may not, so the text saturates.
  const unsigned __int128 cells = static_cast<unsigned __int128>(cols - 1) * (rows - 1);
  // The cap keeps triangle numbers within 32 bits. It also bounds cols and rows, since both
  // factors are at least 1, so the narrowing casts below lose nothing.
  if (cells > max_triangles / 2) {
    const unsigned __int128 top = ~static_cast<unsigned __int128>(0);
    const unsigned __int128 triangles = cells > top / 2 ? top : cells * 2;
    return fail("{} x {} samples make {} triangles, more than {}", cols, rows, u128_text(triangles),
                max_triangles);
  }
  unsigned __int128 samples = static_cast<unsigned __int128>(cols) * rows;
  if (samples != heights.size()) {
    return fail("{} x {} samples need {} heights, got {}", cols, rows, u128_text(samples), heights.size());
  }
  // An infinite size would put NaN into every corner.
  if (!(size_x > 0.0f) || !(size_z > 0.0f) || !std::isfinite(size_x) || !std::isfinite(size_z)) {
    return fail("a heightfield needs a size above zero");
  }
  float lowest = 0.0f;
  float highest = 0.0f;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    float h = heights[i];
    if (!std::isfinite(h)) return fail("a height is not a number");
    // The first sample seeds both values; otherwise a field wholly above 0 would keep 0 as its
    // lowest height.
    if (i == 0 || h < lowest) lowest = h;
    if (i == 0 || h > highest) highest = h;
  }
  HeightfieldData hf;
  hf.heights = std::move(heights);
  hf.cols = static_cast<std::uint32_t>(cols);
  hf.rows = static_cast<std::uint32_t>(rows);
  // The grid is centred on the origin in x and z, while heights are kept as given. Five columns
  // over a size of 8 run from -4 to 4 in cells of 2. The y of cell_size is the step along z.
  hf.local_aabb = {{-size_x / 2.0f, lowest, -size_z / 2.0f}, {size_x / 2.0f, highest, size_z / 2.0f}};
  hf.cell_size = {size_x / static_cast<float>(cols - 1), size_z / static_cast<float>(rows - 1)};
  return hf;
}

std::array<Vec3, 3> HeightfieldData::triangle(std::uint32_t index) const {
  // Two triangles per cell, cells counted row by row. With 4 columns, index 9 is the second
  // triangle of cell 4, at row 1 and column 1, and its samples are 5, 6, 9 and 10. The index is
  // not checked.
  std::uint32_t cell = index / 2;
  std::uint32_t row = cell / (cols - 1);
  std::uint32_t col = cell % (cols - 1);
  float x0 = local_aabb.min.x + static_cast<float>(col) * cell_size.x;
  float x1 = local_aabb.min.x + static_cast<float>(col + 1) * cell_size.x;
  float z0 = local_aabb.min.z + static_cast<float>(row) * cell_size.y;
  float z1 = local_aabb.min.z + static_cast<float>(row + 1) * cell_size.y;
  std::size_t base = static_cast<std::size_t>(row) * cols + col;
  float h00 = heights[base];
  float h10 = heights[base + 1];
  float h01 = heights[base + cols];
  float h11 = heights[base + cols + 1];
  // Both triangles are wound so that their normals point toward +y. They share the diagonal from
  // h01 to h10.
  if (index % 2 == 0) return {Vec3{x0, h00, z0}, Vec3{x0, h01, z1}, Vec3{x1, h10, z0}};
  return {Vec3{x1, h10, z0}, Vec3{x0, h01, z1}, Vec3{x1, h11, z1}};
}

std::uint8_t HeightfieldData::edge_flags(std::uint32_t index) const {
  std::uint32_t cell = index / 2;
  std::uint32_t row = cell / (cols - 1);
  std::uint32_t col = cell % (cols - 1);
  std::uint8_t flags = 0;
  // Only edges on the rim of the grid are flagged. The diagonal and the sides shared with other
  // cells stay clear whatever the slope there.
  if (index % 2 == 0) {
    if (col == 0) flags |= edge_v0_v1;
    if (row == 0) flags |= edge_v2_v0;
  } else {
    if (row == rows - 2) flags |= edge_v1_v2;
    if (col == cols - 2) flags |= edge_v2_v0;
  }
  return flags;
}

namespace {

// A cell range along one axis, clamped in the float domain; false when empty.
bool cell_range(float lo, float hi, float origin, float step, std::uint32_t last, std::uint32_t* first,
                std::uint32_t* end) {
  float a = std::floor((lo - origin) / step);
  float b = std::floor((hi - origin) / step);
  if (a != a || b != b) return false;
  float top = static_cast<float>(last);
  if (b < 0.0f || a > top) return false;
  // Clamping comes before the casts, since converting an out-of-range float is undefined. The end
  // is exclusive: an origin of -4 with step 2 and a box from -1 to 1 gives floors 1 and 2, hence
  // cells 1 up to 3.
  a = detail::clampf(a, 0.0f, top);
  b = detail::clampf(b, 0.0f, top);
  if (a > b) return false;
  *first = static_cast<std::uint32_t>(a);
  *end = std::min(static_cast<std::uint32_t>(b), last) + 1;
  return true;
}

// Only a grid of at least 2 x 2 samples with every height has cells; a
// record filled in by hand may have neither.
bool has_cells(const HeightfieldData& hf) {
  // The product is taken in 64 bits so it cannot wrap. Callers depend on this check before they
  // use cols - 2 and rows - 2, which would wrap below two samples.
  return hf.cols >= 2 && hf.rows >= 2 &&
         hf.heights.size() >= static_cast<std::uint64_t>(hf.cols) * static_cast<std::uint64_t>(hf.rows);
}

}  // namespace

void HeightfieldData::query_aabb(const Aabb& box, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (!has_cells(*this)) return;
  if (box.min.y > local_aabb.max.y || box.max.y < local_aabb.min.y) return;
  std::uint32_t c0, c1, r0, r1;
  if (!cell_range(box.min.x, box.max.x, local_aabb.min.x, cell_size.x, cols - 2, &c0, &c1)) return;
  if (!cell_range(box.min.z, box.max.z, local_aabb.min.z, cell_size.y, rows - 2, &r0, &r1)) return;
  for (std::uint32_t row = r0; row < r1; ++row) {
    for (std::uint32_t col = c0; col < c1; ++col) {
      std::size_t base = static_cast<std::size_t>(row) * cols + col;
      float h00 = heights[base];
      float h10 = heights[base + 1];
      float h01 = heights[base + cols];
      float h11 = heights[base + cols + 1];
      std::uint32_t c = row * (cols - 1) + col;
      // Both triangles span their whole cell in x and z, so only their height ranges remain to be
      // tested. Row order already yields ascending numbers without a sort.
      float lo = std::min(h00, std::min(h01, h10));
      float hi = std::max(h00, std::max(h01, h10));
      if (lo <= box.max.y && hi >= box.min.y) out.push_back(2 * c);
      lo = std::min(h10, std::min(h01, h11));
      hi = std::max(h10, std::max(h01, h11));
      if (lo <= box.max.y && hi >= box.min.y) out.push_back(2 * c + 1);
    }
  }
}

std::optional<ShapeRayHit> HeightfieldData::raycast(Vec3 o, Vec3 d, float max_distance) const {
  if (!has_cells(*this)) return std::nullopt;
  // A level field has a box without thickness; the margin gives the ray something to enter.
  const Vec3 grow{0.001f, 0.001f, 0.001f};
  Vec3 inv{1.0f / d.x, 1.0f / d.y, 1.0f / d.z};
  float entry = 0.0f;
  if (!ray_box(local_aabb.min - grow, local_aabb.max + grow, o, inv, 0.0f, max_distance, &entry)) {
    return std::nullopt;
  }
  // Used only to pick the first cell. Distances are still measured from o, so they compare
  // directly with max_distance.
  const Vec3 start = o + d * entry;
  const Vec3 mn = local_aabb.min;
  const float dx = cell_size.x;
  const float dz = cell_size.y;
  auto start_cell = [](float v, std::uint32_t last) {
    float c = v > 0.0f ? v : 0.0f;  // a NaN becomes 0
    float top = static_cast<float>(last) + 0.999f;
    c = c < top ? c : top;
    return std::min(static_cast<std::int64_t>(c), static_cast<std::int64_t>(last));
  };
  std::int64_t col = start_cell((start.x - mn.x) / dx, cols - 2);
  std::int64_t row = start_cell((start.z - mn.z) / dz, rows - 2);

  std::int64_t step_c = d.x > 0.0f ? 1 : -1;
  std::int64_t step_r = d.z > 0.0f ? 1 : -1;
  float next_c = detail::largest_float, delta_c = detail::largest_float;
  float next_r = detail::largest_float, delta_r = detail::largest_float;
  if (std::fabs(d.x) > 1e-12f) {
    // The distance at which the ray crosses the next column line. With the grid starting at -4,
    // cells of 2, column 1 and a ray from x = -1 along +x, the line is at 0 and the distance 1;
    // delta_c then adds 2 per column. A direction component near zero leaves the value huge, so
    // that axis is not stepped.
    next_c = (mn.x + static_cast<float>(d.x > 0.0f ? col + 1 : col) * dx - o.x) / d.x;
    delta_c = std::fabs(1.0f / d.x) * dx;
  }
  if (std::fabs(d.z) > 1e-12f) {
    next_r = (mn.z + static_cast<float>(d.z > 0.0f ? row + 1 : row) * dz - o.z) / d.z;
    delta_r = std::fabs(1.0f / d.z) * dz;
  }

  // A straight ray crosses at most about cols + rows lines; the cap ends the loop regardless of
  // rounding.
  const std::uint64_t max_cells = 2ull * (static_cast<std::uint64_t>(cols) + rows) + 4;
  for (std::uint64_t visited = 0; visited < max_cells; ++visited) {
    if (col < 0 || row < 0 || col > static_cast<std::int64_t>(cols) - 2 ||
        row > static_cast<std::int64_t>(rows) - 2) {
      return std::nullopt;
    }
    std::uint32_t c = static_cast<std::uint32_t>(row) * (cols - 1) + static_cast<std::uint32_t>(col);
    std::optional<ShapeRayHit> best;
    for (std::uint32_t t = 2 * c; t <= 2 * c + 1; ++t) {
      auto v = triangle(t);
      Vec3 n = detail::normalize_above(cross(v[1] - v[0], v[2] - v[0]), 1e-12f);
      if (!(dot(d, n) < 0.0f)) continue;
      auto hit = ray_triangle(o, d, v[0], v[1], v[2]);
      if (hit && *hit >= 0.0f && *hit <= max_distance && (!best || *hit < best->t))
        best = ShapeRayHit{*hit, n};
    }
    // Cells are visited in order along the ray, so the first one with a hit ends the search.
    if (best) return best;
    // The ray leaves this cell beyond its reach, so no later cell can count.
    if (std::min(next_c, next_r) > max_distance) return std::nullopt;
    if (next_c < next_r) {
      col += step_c;
      next_c += delta_c;
    } else {
      row += step_r;
      next_r += delta_r;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel_physics
