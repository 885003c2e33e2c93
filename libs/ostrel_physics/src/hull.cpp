/*
 * Builds a convex hull from a cloud of points, together with the mass properties of the solid
 * inside it. The input is filtered, a first tetrahedron is grown by quickhull until no face has
 * points waiting outside it, and the surviving triangles are renumbered to the corners they use.
 * Volume, centre of mass and inertia are then summed over those triangles, which relies on their
 * closed, outward winding. The corners are moved to the centre of mass before the triangles are
 * merged into polygon faces, so the face planes are measured from there.
 */
#include "ostrel_physics/hull.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "shape_math.hpp"

namespace ostrel_physics {

using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length_squared;
using ostrel_math::Mat3;

// The order of a, b and c decides which way the face looks: (0,0,0), (1,0,0), (0,1,0) gives the
// normal +z with offset 0. When the normal comes out as the zero vector the offset is 0 too, so
// any finite point has height 0 over such a face and it collects no points.
QuickhullFace QuickhullFace::make(std::span<const Vec3> points, std::uint32_t a, std::uint32_t b,
                                  std::uint32_t c) {
  QuickhullFace f;
  f.a = a;
  f.b = b;
  f.c = c;
  f.normal = detail::normalize_above(cross(points[b] - points[a], points[c] - points[a]), 1e-12f);
  f.offset = f.normal == Vec3{} ? 0.0f : dot(f.normal, points[a]);
  return f;
}

namespace hull {

// Hands the point to the live face it stands highest above, looking only from start onwards; equal
// heights keep the earlier face. A point no higher than the tolerance over its best face goes to
// none and drops out of the build. Heights of -0.2, 0.5 and 0.3 with a tolerance of 0.01 pick the
// second face.
void assign_point(std::span<QuickhullFace> faces, std::size_t start, std::span<const Vec3> points,
                  std::uint32_t point, float tolerance) {
  const Vec3 p = points[point];
  std::size_t best = faces.size();
  float best_height = 0.0f;
  for (std::size_t i = start; i < faces.size(); ++i) {
    const QuickhullFace& f = faces[i];
    if (!f.alive) continue;
    float h = dot(f.normal, p) - f.offset;
    // faces.size() stands for no face yet, so the first live face is taken even at a negative
    // height.
    if (best == faces.size() || h > best_height) {
      best = i;
      best_height = h;
    }
  }
  if (best < faces.size() && best_height > tolerance) faces[best].outside.push_back(point);
}

// The indices used during the build refer to this filtered copy, so they differ from the caller's
// as soon as one point is dropped.
std::vector<Vec3> finite_points(std::span<const Vec3> points) {
  std::vector<Vec3> out;
  out.reserve(points.size());
  for (const Vec3& p : points) {
    if (detail::finite3(p)) out.push_back(p);
  }
  return out;
}

// Keeps the order in which the faces were made, which later fixes the numbering of the hull's
// corners. Faces with a zero normal are left out along with the dead ones.
std::vector<Triangle> live_triangles(std::span<const QuickhullFace> faces) {
  std::vector<Triangle> out;
  for (const QuickhullFace& f : faces) {
    if (f.alive && f.normal != Vec3{}) out.push_back({f.a, f.b, f.c});
  }
  return out;
}

// Comparing integer keys gives std::sort a strict order even when an angle is NaN, which a plain
// float comparison would not. Equal keys fall back to the index, so the outcome does not depend on
// the incoming order.
bool corner_angle_less(float angle_i, std::uint16_t i, float angle_j, std::uint16_t j) {
  std::int32_t ki = detail::total_order_key(angle_i);
  std::int32_t kj = detail::total_order_key(angle_j);
  if (ki != kj) return ki < kj;
  return i < j;
}

// Sorts the corners counter-clockwise as seen from the tip of face.normal, which must be set
// beforehand. Angles are taken about the mean corner, from the direction of the first one. With
// normal +z, the corners (1,0), (0,1), (-1,0), (0,-1) get 0, 90, 180 and -90 degrees, so the
// outline starts at (0,-1), not at the corner that was first.
void order_face_corners(std::span<HullFace> faces, std::span<const Vec3> vertices) {
  struct Corner {
    float angle;
    std::uint16_t index;
  };
  std::vector<Corner> corners;
  for (HullFace& face : faces) {
    if (face.corners.empty()) continue;
    Vec3 sum;
    for (std::uint16_t k : face.corners) sum = sum + vertices[k];
    Vec3 c = sum / static_cast<float>(face.corners.size());
    Vec3 u = detail::normalize_above(vertices[face.corners[0]] - c, 1e-12f);
    Vec3 w = cross(face.normal, u);
    corners.clear();
    for (std::uint16_t k : face.corners) {
      Vec3 d = vertices[k] - c;
      corners.push_back({std::atan2(dot(d, w), dot(d, u)), k});
    }
    std::sort(corners.begin(), corners.end(), [](const Corner& x, const Corner& y) {
      return corner_angle_less(x.angle, x.index, y.angle, y.index);
    });
    for (std::size_t i = 0; i < corners.size(); ++i) face.corners[i] = corners[i].index;
    // A provisional plane through the mean corner; merge_faces replaces it with the supporting
    // plane once the outline is settled.
    face.offset = dot(face.normal, c);
  }
}

}  // namespace hull

namespace {

using ostrel_log::fail;

// The key is directed: 1 to 2 gives 0x100000002 and 2 to 1 gives 0x200000001. Two triangles with
// the same outward winding run along their common edge in opposite directions, so the neighbour is
// found by looking up the reversed pair.
std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  return (static_cast<std::uint64_t>(a) << 32) | b;
}

// The quaternion of a rotation matrix given by its columns.
Quat quat_from_columns(Vec3 x, Vec3 y, Vec3 z) {
  float m00 = x.x, m10 = x.y, m20 = x.z;
  float m01 = y.x, m11 = y.y, m21 = y.z;
  float m02 = z.x, m12 = z.y, m22 = z.z;
  float trace = m00 + m11 + m22;
  Quat q;
  // The branches keep the divisor away from zero: for a true rotation s is at least 2 in whichever
  // one is taken. The identity has trace 3, so s is 4 and the result is (0, 0, 0, 1). A half turn
  // about x has trace -1 and the largest entry m00, so s is again 4 and the result is (1, 0, 0,
  // 0).
  if (trace > 0.0f) {
    float s = std::sqrt(trace + 1.0f) * 2.0f;
    q = {(m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, 0.25f * s};
  } else if (m00 > m11 && m00 > m22) {
    float s = std::sqrt(1.0f + m00 - m11 - m22) * 2.0f;
    q = {0.25f * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
  } else if (m11 > m22) {
    float s = std::sqrt(1.0f + m11 - m00 - m22) * 2.0f;
    q = {(m01 + m10) / s, 0.25f * s, (m12 + m21) / s, (m02 - m20) / s};
  } else {
    float s = std::sqrt(1.0f + m22 - m00 - m11) * 2.0f;
    q = {(m02 + m20) / s, (m12 + m21) / s, 0.25f * s, (m10 - m01) / s};
  }
  return q.normalize();
}

// Outer product a b^T added with a factor, as a symmetric 3x3 of floats.
struct Sym3 {
  float m[3][3] = {};
  // All nine entries are written, so the matrix stays symmetric only while a and b are the same
  // vector, as they are in the calls below.
  void add_outer(Vec3 a, Vec3 b, float f) {
    const float av[3] = {a.x, a.y, a.z};
    const float bv[3] = {b.x, b.y, b.z};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m[r][c] += f * (av[r] * bv[c]);
  }
};

// Cyclic Jacobi sweeps on a symmetric matrix; Q collects the eigenvectors.
void jacobi(double I[3][3], double Q[3][3]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Q[r][c] = r == c ? 1.0 : 0.0;
  static constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int sweep = 0; sweep < 32; ++sweep) {
    double off = std::fabs(I[0][1]) + std::fabs(I[0][2]) + std::fabs(I[1][2]);
    double diag = std::fabs(I[0][0]) + std::fabs(I[1][1]) + std::fabs(I[2][2]);
    // The test is relative to the diagonal, so it does not depend on the size of the body. The
    // floor of 1e-30 only matters for a vanishing diagonal. If 32 sweeps are not enough, the loop
    // ends with what it has reached.
    if (off <= 1e-12 * std::max(diag, 1e-30)) return;
    for (const auto& pq : pairs) {
      int p = pq[0], q = pq[1];
      if (std::fabs(I[p][q]) < 1e-30) continue;
      // t is the tangent of the rotation that zeroes I[p][q], the smaller of the two solutions, so
      // the turn is at most 45 degrees. Diagonal entries 2 and 2 with 1 beside them give theta 0,
      // t 1 and c = s = 0.707, and the diagonal becomes 1 and 3.
      double theta = (I[q][q] - I[p][p]) / (2.0 * I[p][q]);
      double t = theta == 0.0
                     ? 1.0
                     : (theta > 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
      double c = 1.0 / std::sqrt(t * t + 1.0);
      double s = t * c;
      for (int r = 0; r < 3; ++r) {
        double ip = I[r][p], iq = I[r][q];
        I[r][p] = c * ip - s * iq;
        I[r][q] = s * ip + c * iq;
      }
      for (int k = 0; k < 3; ++k) {
        double ip = I[p][k], iq = I[q][k];
        I[p][k] = c * ip - s * iq;
        I[q][k] = s * ip + c * iq;
      }
      // Q takes the column rotation alone, which keeps its columns in step with the diagonal of I.
      for (int r = 0; r < 3; ++r) {
        double qp = Q[r][p], qq = Q[r][q];
        Q[r][p] = c * qp - s * qq;
        Q[r][q] = s * qp + c * qq;
      }
    }
  }
}

// A vector in doubles: the face planes are taken from the corners' float
// coordinates without the rounding of float cross products, which gives the
// thin triangles of a noisy cloud meaningless normals.
struct Dvec {
  double x = 0.0, y = 0.0, z = 0.0;
};
Dvec dvec(Vec3 v) {
  return {static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z)};
}
Dvec operator-(Dvec a, Dvec b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Dvec operator+(Dvec a, Dvec b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Dvec operator*(Dvec a, double f) {
  return {a.x * f, a.y * f, a.z * f};
}
double ddot(Dvec a, Dvec b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Dvec dcross(Dvec a, Dvec b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Coplanar triangles merge into polygons. Faces grow from the largest
// triangles across shared edges; a triangle joins when its corners lie
// within the tolerance of the face's plane, whatever its own normal, so the
// slivers of a noisy cloud join the face they lie in. A face's normal is the
// area-weighted mean of its triangles' and its offset is the hull's support
// along it, so every corner lies on or behind every face. A corner all of
// whose triangles lie in one face is inside that face and left out of its
// outline.
void merge_faces(ConvexHull& h, const std::vector<hull::Triangle>& triangles, float tau) {
  const std::size_t nt = triangles.size();
  const std::uint32_t none = 0xFFFFFFFFu;
  std::vector<Dvec> twice_area(nt);  // the cross product of each triangle's edges
  // The length of that cross product, so twice the real area. The factor does no harm: the values
  // are compared with each other, used as weights that are divided out again, or used to bring the
  // same cross product to unit length.
  std::vector<double> area(nt);
  std::unordered_map<std::uint64_t, std::uint32_t> edge_triangle;
  edge_triangle.reserve(nt * 3);
  for (std::uint32_t t = 0; t < nt; ++t) {
    const hull::Triangle& tr = triangles[t];
    const Dvec a = dvec(h.vertices[tr.a]);
    twice_area[t] = dcross(dvec(h.vertices[tr.b]) - a, dvec(h.vertices[tr.c]) - a);
    area[t] = std::sqrt(ddot(twice_area[t], twice_area[t]));
    edge_triangle.emplace(edge_key(tr.a, tr.b), t);
    edge_triangle.emplace(edge_key(tr.b, tr.c), t);
    edge_triangle.emplace(edge_key(tr.c, tr.a), t);
  }
  // A triangle of practically no area neither starts nor joins a face. Its face_of entry stays
  // none and the later loops pass over it; its corners reach the outlines only through other
  // triangles.
  auto usable = [&](std::uint32_t t) { return area[t] > 1e-12; };
  // Looks up the three edges reversed, which finds the triangles on their far sides. An edge
  // without a partner yields none.
  auto neighbours = [&](std::uint32_t t, std::uint32_t out[3]) {
    const hull::Triangle& tr = triangles[t];
    const std::pair<std::uint32_t, std::uint32_t> rev[3] = {{tr.b, tr.a}, {tr.c, tr.b}, {tr.a, tr.c}};
    for (int k = 0; k < 3; ++k) {
      auto it = edge_triangle.find(edge_key(rev[k].first, rev[k].second));
      out[k] = it != edge_triangle.end() ? it->second : none;
    }
  };
  // Seeds from the largest triangle down (ties to the lower index).
  std::vector<std::uint32_t> by_area(nt);
  for (std::uint32_t t = 0; t < nt; ++t) by_area[t] = t;
  std::sort(by_area.begin(), by_area.end(),
            [&](std::uint32_t x, std::uint32_t y) { return area[x] != area[y] ? area[x] > area[y] : x < y; });
  struct Group {
    Dvec sum;       // of the members' cross products
    Dvec weighted;  // area-weighted sum of the members' centroids
    double area = 0.0;
    std::uint32_t first = 0;  // lowest member index
  };
  std::vector<Group> groups;
  std::vector<std::uint32_t> face_of(nt, none);
  std::vector<std::uint32_t> queue;
  const double tol = static_cast<double>(tau);
  auto add = [&](Group& g, std::uint32_t t) {
    const hull::Triangle& tr = triangles[t];
    const Dvec centroid =
        (dvec(h.vertices[tr.a]) + dvec(h.vertices[tr.b]) + dvec(h.vertices[tr.c])) * (1.0 / 3.0);
    g.sum = g.sum + twice_area[t];
    g.weighted = g.weighted + centroid * area[t];
    g.area += area[t];
    g.first = std::min(g.first, t);
  };
  // Tests against the plane of the members so far, with the summed cross products as normal and
  // the weighted centroid as a point on it. That plane shifts with each addition and earlier
  // members are not tested again. With tau at 1e-4, a corner 0.00005 off the plane passes and one
  // 0.0002 off does not.
  auto fits = [&](const Group& g, std::uint32_t t) {
    const double len = std::sqrt(ddot(g.sum, g.sum));
    // Cross products that cancel out leave no direction to test against; the negated comparison
    // turns away NaN as well.
    if (!(len > 0.0)) return false;
    const Dvec n = g.sum * (1.0 / len);
    const Dvec centre = g.weighted * (1.0 / g.area);
    const hull::Triangle& tr = triangles[t];
    for (std::uint32_t k : {tr.a, tr.b, tr.c}) {
      if (std::fabs(ddot(n, dvec(h.vertices[k]) - centre)) >= tol) return false;
    }
    return true;
  };
  for (std::uint32_t seed : by_area) {
    if (face_of[seed] != none || !usable(seed)) continue;
    const std::uint32_t g = static_cast<std::uint32_t>(groups.size());
    // first starts at the seed because add only ever lowers it; starting at 0 would pin it there
    // and spoil the order of the faces.
    groups.push_back(Group{{}, {}, 0.0, seed});
    add(groups[g], seed);
    face_of[seed] = g;
    queue.assign(1, seed);
    // Walks by index because the queue grows inside the loop, and push_back may move its storage.
    for (std::size_t next = 0; next < queue.size(); ++next) {
      std::uint32_t nb[3];
      neighbours(queue[next], nb);
      for (std::uint32_t u : nb) {
        if (u == none || face_of[u] != none || !usable(u) || !fits(groups[g], u)) continue;
        add(groups[g], u);
        face_of[u] = g;
        queue.push_back(u);
      }
    }
  }
  // The faces in the order of their lowest triangle; corners in triangle order.
  std::vector<std::uint32_t> order(groups.size());
  for (std::uint32_t g = 0; g < groups.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t x, std::uint32_t y) { return groups[x].first < groups[y].first; });
  std::vector<std::uint32_t> slot(groups.size(), none);
  std::vector<Dvec> normals;
  for (std::uint32_t g : order) {
    slot[g] = static_cast<std::uint32_t>(h.faces.size());
    const double len = std::sqrt(ddot(groups[g].sum, groups[g].sum));
    normals.push_back(groups[g].sum * (1.0 / len));
    h.faces.push_back(HullFace{});
  }
  // Remembers the first face met at each corner; meeting a different one later marks the corner as
  // shared. Only shared corners enter an outline.
  std::vector<std::uint32_t> vertex_face(h.vertices.size(), none);
  std::vector<bool> shared(h.vertices.size(), false);
  for (std::uint32_t t = 0; t < nt; ++t) {
    if (face_of[t] == none) continue;
    const std::uint32_t f = slot[face_of[t]];
    for (std::uint32_t k : {triangles[t].a, triangles[t].b, triangles[t].c}) {
      if (vertex_face[k] == none) {
        vertex_face[k] = f;
      } else if (vertex_face[k] != f) {
        shared[k] = true;
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> members(h.faces.size());
  for (std::uint32_t t = 0; t < nt; ++t) {
    if (face_of[t] == none) continue;
    const std::uint32_t f = slot[face_of[t]];
    members[f].push_back(t);
    HullFace& face = h.faces[f];
    for (std::uint32_t k : {triangles[t].a, triangles[t].b, triangles[t].c}) {
      if (!shared[k]) continue;
      // Corner numbers are narrowed to 16 bits here. They index h.vertices, whose size
      // build_with_limit checks against max_hull_vertices before it calls this.
      std::uint16_t c = static_cast<std::uint16_t>(k);
      if (std::find(face.corners.begin(), face.corners.end(), c) == face.corners.end())
        face.corners.push_back(c);
    }
  }
  // The plane through the hull's outermost corner along the normal.
  auto support_plane = [&](HullFace& face, Dvec n) {
    double top = -std::numeric_limits<double>::infinity();
    for (const Vec3& v : h.vertices) top = std::max(top, ddot(n, dvec(v)));
    face.normal = Vec3{static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z)};
    face.offset = static_cast<float>(top);
  };
  // The normals have to be in place before the corners are ordered, since the ordering turns about
  // them.
  for (std::size_t f = 0; f < h.faces.size(); ++f) {
    const Dvec n = normals[f];
    h.faces[f].normal = Vec3{static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z)};
  }
  hull::order_face_corners(h.faces, h.vertices);
  // A merged outline that does not turn one way throughout goes back to
  // its triangles.
  const float turn_tolerance = -(tau * tau);
  std::vector<HullFace> finished;
  finished.reserve(h.faces.size());
  for (std::size_t f = 0; f < h.faces.size(); ++f) {
    HullFace& face = h.faces[f];
    // An outline with fewer than three shared corners cannot stand as a polygon. A merged face
    // then falls back to its triangles, while a face of one triangle is kept for now and removed
    // by the erase_if below.
    bool convex = face.corners.size() >= 3;
    const std::size_t m = face.corners.size();
    for (std::size_t i = 0; convex && i < m && members[f].size() > 1; ++i) {
      Vec3 p0 = h.vertices[face.corners[(i + m - 1) % m]];
      Vec3 p1 = h.vertices[face.corners[i]];
      Vec3 p2 = h.vertices[face.corners[(i + 1) % m]];
      if (dot(cross(p1 - p0, p2 - p1), face.normal) < turn_tolerance) convex = false;
    }
    if (convex || members[f].size() <= 1) {
      support_plane(face, normals[f]);
      finished.push_back(std::move(face));
      continue;
    }
    for (std::uint32_t t : members[f]) {
      const hull::Triangle& tr = triangles[t];
      // Uses all three corners of the triangle, including any that were left out of the merged
      // outline.
      HullFace single{{static_cast<std::uint16_t>(tr.a), static_cast<std::uint16_t>(tr.b),
                       static_cast<std::uint16_t>(tr.c)},
                      {},
                      0.0f};
      const Dvec n = twice_area[t] * (1.0 / area[t]);
      single.normal = Vec3{static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z)};
      hull::order_face_corners(std::span<HullFace>(&single, 1), h.vertices);
      support_plane(single, n);
      finished.push_back(std::move(single));
    }
  }
  h.faces = std::move(finished);
  std::erase_if(h.faces, [](const HullFace& f) { return f.corners.size() < 3; });
  // A sliver folded across an edge (its corners on two faces and its own
  // normal pointing nowhere useful) stands off its own supporting plane; it
  // takes the mean normal of the faces around it instead, which touches
  // the hull along that edge.
  std::unordered_map<std::uint64_t, std::uint32_t> edge_face;
  // Filled only after the erase, so that the face numbers stored here stay valid.
  for (std::uint32_t f = 0; f < h.faces.size(); ++f) {
    const std::vector<std::uint16_t>& c = h.faces[f].corners;
    for (std::size_t k = 0; k < c.size(); ++k) edge_face.emplace(edge_key(c[k], c[(k + 1) % c.size()]), f);
  }
  auto stands_off = [&](const HullFace& face) {
    for (std::uint16_t k : face.corners) {
      if (face.offset - dot(face.normal, h.vertices[k]) > 4.0f * tau) return true;
    }
    return false;
  };
  // Planes are replaced in place, so a face handled later can already lean on a neighbour put
  // right earlier. Neighbours that still stand off add nothing to the mean, and if the sum nearly
  // vanishes the face keeps its plane.
  for (std::uint32_t f = 0; f < h.faces.size(); ++f) {
    HullFace& face = h.faces[f];
    if (!stands_off(face)) continue;
    Dvec sum;
    const std::vector<std::uint16_t>& c = face.corners;
    for (std::size_t k = 0; k < c.size(); ++k) {
      auto it = edge_face.find(edge_key(c[(k + 1) % c.size()], c[k]));
      if (it == edge_face.end() || it->second == f) continue;
      const HullFace& other = h.faces[it->second];
      if (!stands_off(other)) sum = sum + dvec(other.normal);
    }
    const double len = std::sqrt(ddot(sum, sum));
    if (len > 1e-12) support_plane(face, sum * (1.0 / len));
  }
}
}  // namespace

ostrel_log::Result<ConvexHull> ConvexHull::build(std::span<const Vec3> points) {
  return hull::build_with_limit(points, 0);
}

// Fails with a message for fewer than four usable points, for clouds that are too large or lie in
// one place, on a line or in a plane, for too many corners, and when the iterations run out.
ostrel_log::Result<ConvexHull> hull::build_with_limit(std::span<const Vec3> input, std::size_t limit) {
  const std::vector<Vec3> points = hull::finite_points(input);
  const std::size_t n = points.size();
  // Counted after filtering: five points of which two are not finite leave three, and that is
  // refused.
  if (n <= 3) return fail("a hull needs at least 4 points, got {}", n);

  Vec3 lo = points[0];
  Vec3 hi = points[0];
  for (const Vec3& p : points) {
    lo = ostrel_math::min(lo, p);
    hi = ostrel_math::max(hi, p);
  }
  Vec3 ext = hi - lo;
  float L = std::max(ext.x, std::max(ext.y, ext.z));
  if (!(L > 0.0f)) return fail("the points are all in one place");
  if (L > max_hull_extent) return fail("the points span {} m; {} m at most", L, max_hull_extent);
  // The tolerance grows with the cloud: 10 m across gives 0.0001 m. Here it separates flat input
  // from solid input, and later it decides which points lie outside a face.
  const float eps = 1e-5f * L;

  // The initial tetrahedron.
  int axis = (ext.x >= ext.y && ext.x >= ext.z) ? 0 : (ext.y >= ext.z ? 1 : 2);
  // The two ends along the longest axis make the first edge. Strict comparisons keep the lowest
  // index among equal points.
  std::uint32_t i0 = 0, i1 = 0;
  for (std::uint32_t i = 1; i < n; ++i) {
    float v = detail::component(points[i], axis);
    if (v < detail::component(points[i0], axis)) i0 = i;
    if (v > detail::component(points[i1], axis)) i1 = i;
  }
  const Vec3 p0 = points[i0];
  Vec3 dir = detail::normalize_above(points[i1] - p0, 1e-12f);
  std::uint32_t i2 = i0;
  float best = 0.0f;
  for (std::uint32_t i = 0; i < n; ++i) {
    Vec3 v = points[i] - p0;
    // Taking away the part along dir leaves the offset from the line, so best holds a squared
    // distance and needs the root before it is compared with eps.
    float d2 = length_squared(v - dir * dot(v, dir));
    if (d2 > best) {
      best = d2;
      i2 = i;
    }
  }
  if (std::sqrt(best) <= eps) return fail("the points are all on one line");
  Vec3 pn = detail::normalize_above(cross(points[i1] - p0, points[i2] - p0), 1e-12f);
  std::uint32_t i3 = i0;
  best = 0.0f;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The sign is dropped because the fourth point may lie on either side of the plane; the
    // winding is put right below.
    float d = std::fabs(dot(pn, points[i] - p0));
    if (d > best) {
      best = d;
      i3 = i;
    }
  }
  if (best <= eps) return fail("the points are all in one plane");

  std::vector<QuickhullFace> faces;
  {
    const std::uint32_t t[4] = {i0, i1, i2, i3};
    // Each row is a face followed by the corner opposite it. If that corner lies above the face,
    // the normal points inwards and the face is made again with two corners swapped.
    const std::uint32_t spec[4][4] = {{t[0], t[1], t[2], t[3]},
                                      {t[0], t[3], t[1], t[2]},
                                      {t[1], t[3], t[2], t[0]},
                                      {t[2], t[3], t[0], t[1]}};
    for (const auto& s : spec) {
      QuickhullFace f = QuickhullFace::make(points, s[0], s[1], s[2]);
      if (f.offset < dot(f.normal, points[s[3]])) f = QuickhullFace::make(points, s[0], s[2], s[1]);
      faces.push_back(std::move(f));
    }
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == i0 || i == i1 || i == i2 || i == i3) continue;
    hull::assign_point(faces, 0, points, i, eps);
  }

  // Faces before the cursor have empty outside lists for good: points are
  // only ever handed to faces made after them.
  std::size_t cursor = 0;
  // Each iteration makes one point a corner, so 4n + 64 is generous: 100 points may take 464. The
  // cap stops a build that rounding would otherwise keep going.
  const std::size_t max_iterations = limit == 0 ? 4 * n + 64 : limit;
  std::size_t iterations = 0;
  std::vector<std::size_t> visible;
  std::unordered_set<std::uint64_t> visible_edges;
  std::unordered_map<std::uint64_t, std::uint32_t> edge_face;
  for (std::uint32_t g = 0; g < faces.size(); ++g) {
    // Assignment rather than emplace, here and for the new faces below: a reused edge must lead to
    // its newest face. Entries of dead faces can linger, hence the alive test in the search.
    edge_face[edge_key(faces[g].a, faces[g].b)] = g;
    edge_face[edge_key(faces[g].b, faces[g].c)] = g;
    edge_face[edge_key(faces[g].c, faces[g].a)] = g;
  }
  // Holds the number of the last iteration that looked at each face, which spares clearing it each
  // time. stamp is raised before its first use, so 0 means not looked at.
  std::vector<std::uint32_t> seen;
  std::uint32_t stamp = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> horizon;
  std::vector<std::uint32_t> orphans;
  for (;;) {
    while (cursor < faces.size() && (!faces[cursor].alive || faces[cursor].outside.empty())) ++cursor;
    if (cursor == faces.size()) break;
    if (iterations == max_iterations)
      return fail("building the hull did not finish (points too close together?)");
    ++iterations;
    // This refers into faces, which may move when new faces are appended, so it must not be used
    // beyond that point.
    const QuickhullFace& work = faces[cursor];
    std::uint32_t eye = work.outside[0];
    float eye_height = dot(work.normal, points[eye]) - work.offset;
    for (std::uint32_t idx : work.outside) {
      float h = dot(work.normal, points[idx]) - work.offset;
      std::int32_t kh = detail::total_order_key(h);
      std::int32_t kb = detail::total_order_key(eye_height);
      // The farthest point wins and equal heights go to the lower index, so the choice does not
      // hang on the order of the list.
      if (kh > kb || (kh == kb && idx < eye)) {
        eye = idx;
        eye_height = h;
      }
    }
    const Vec3 pe = points[eye];
    // The faces that see the eye, grown across shared edges from the working
    // face: a face that sees it only beyond a ring of faces within the
    // tolerance would leave a hole in the cone of new faces.
    visible.clear();
    visible_edges.clear();
    ++stamp;
    seen.resize(faces.size(), 0);
    seen[cursor] = stamp;
    visible.push_back(cursor);
    for (std::size_t next = 0; next < visible.size(); ++next) {
      const QuickhullFace& f = faces[visible[next]];
      for (std::uint64_t key : {edge_key(f.b, f.a), edge_key(f.c, f.b), edge_key(f.a, f.c)}) {
        auto it = edge_face.find(key);
        if (it == edge_face.end()) continue;
        std::uint32_t g = it->second;
        if (seen[g] == stamp) continue;
        seen[g] = stamp;
        const QuickhullFace& nf = faces[g];
        if (nf.alive && dot(nf.normal, pe) - nf.offset > eps) visible.push_back(g);
      }
    }
    // Puts the faces back in index order, so the horizon and the orphans do not depend on the path
    // the search took.
    std::sort(visible.begin(), visible.end());
    for (std::size_t i : visible) {
      const QuickhullFace& f = faces[i];
      visible_edges.insert(edge_key(f.a, f.b));
      visible_edges.insert(edge_key(f.b, f.c));
      visible_edges.insert(edge_key(f.c, f.a));
    }
    horizon.clear();
    // An edge is on the horizon when its reverse belongs to no visible face. Visible triangles
    // (0,1,2) and (2,1,3) share 1-2, which drops out and leaves 0-1, 2-0, 1-3 and 3-2. The
    // direction is kept, so a new face from the edge to the eye is wound outwards like the old
    // one.
    for (std::size_t i : visible) {
      const QuickhullFace& f = faces[i];
      const std::pair<std::uint32_t, std::uint32_t> edges[3] = {{f.a, f.b}, {f.b, f.c}, {f.c, f.a}};
      for (const auto& e : edges) {
        if (!visible_edges.contains(edge_key(e.second, e.first))) horizon.push_back(e);
      }
    }
    orphans.clear();
    for (std::size_t i : visible) {
      QuickhullFace& f = faces[i];
      // Dead faces stay in the vector, since edge_face, visible and the cursor address faces by
      // index; only their lists are freed.
      f.alive = false;
      orphans.insert(orphans.end(), f.outside.begin(), f.outside.end());
      f.outside.clear();
      f.outside.shrink_to_fit();
    }
    const std::size_t first_new = faces.size();
    for (const auto& e : horizon) {
      const std::uint32_t g = static_cast<std::uint32_t>(faces.size());
      faces.push_back(QuickhullFace::make(points, e.first, e.second, eye));
      edge_face[edge_key(e.first, e.second)] = g;
      edge_face[edge_key(e.second, eye)] = g;
      edge_face[edge_key(eye, e.first)] = g;
    }
    // Orphans are offered to the new faces only, which is what lets the cursor move forward
    // without looking back.
    for (std::uint32_t idx : orphans) {
      if (idx != eye) hull::assign_point(faces, first_new, points, idx, eps);
    }
  }

  // Compact the corners in the order the triangles use them.
  std::vector<hull::Triangle> triangles = hull::live_triangles(faces);
  // -1 marks a point no triangle has used yet. Points that never turn up in a triangle are left
  // behind.
  std::vector<std::int32_t> remap(n, -1);
  ConvexHull h;
  for (hull::Triangle& t : triangles) {
    for (std::uint32_t* k : {&t.a, &t.b, &t.c}) {
      if (remap[*k] < 0) {
        remap[*k] = static_cast<std::int32_t>(h.vertices.size());
        h.vertices.push_back(points[*k]);
      }
      *k = static_cast<std::uint32_t>(remap[*k]);
    }
  }
  if (h.vertices.size() > max_hull_vertices) {
    return fail("the hull has {} corners; {} at most", h.vertices.size(), max_hull_vertices);
  }

  // Mass properties of the solid, in 32-bit floats.
  Vec3 r;
  for (const Vec3& v : h.vertices) r = r + v;
  if (!h.vertices.empty()) r = r / static_cast<float>(h.vertices.size());
  float volume = 0.0f;
  Vec3 moment;
  Sym3 cov;
  for (const hull::Triangle& t : triangles) {
    Vec3 A = h.vertices[t.a] - r;
    Vec3 B = h.vertices[t.b] - r;
    Vec3 C = h.vertices[t.c] - r;
    // Six times the signed volume of the tetrahedron from r to this triangle, positive when the
    // triangle is wound outwards as seen from r.
    float det = dot(A, cross(B, C));
    volume += det / 6.0f;
    // With its tip at the origin, a tetrahedron has its centroid at a quarter of the sum of the
    // other three corners.
    moment = moment + (A + B + C) * ((det / 6.0f) * 0.25f);
    Vec3 S = A + B + C;
    // Second moments of the tetrahedron. For corners at the three unit vectors det is 1 and the xx
    // entry gets (1 + 1) / 120 = 1/60, the exact integral of x squared.
    float f = det / 120.0f;
    Sym3 sum;
    sum.add_outer(A, A, 1.0f);
    sum.add_outer(B, B, 1.0f);
    sum.add_outer(C, C, 1.0f);
    sum.add_outer(S, S, 1.0f);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) cov.m[i][j] += f * sum.m[i][j];
  }
  // Must come before the divisions by volume; written negated, it also refuses a NaN.
  if (triangles.empty() || !(volume > 1e-12f)) return fail("the points are too flat to make a solid");
  Vec3 d = moment / volume;
  h.centre_of_mass = r + d;
  // Moves the second moments from r to the centre of mass, where they are smaller by volume times
  // d d^T.
  cov.add_outer(d, d, -volume);
  float trace = cov.m[0][0] + cov.m[1][1] + cov.m[2][2];
  double I[3][3];
  // Turns second moments into inertia and divides by the volume, which gives moments for a mass of
  // 1. A diagonal of 1, 2, 3 with volume 1 has trace 6 and becomes 5, 4, 3.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      I[i][j] = static_cast<double>(((i == j ? trace : 0.0f) - cov.m[i][j]) / volume);
  double Q[3][3];
  jacobi(I, Q);
  // Rounding can push a tiny moment below zero.
  h.principal_moments = {std::max(static_cast<float>(I[0][0]), 0.0f),
                         std::max(static_cast<float>(I[1][1]), 0.0f),
                         std::max(static_cast<float>(I[2][2]), 0.0f)};
  Vec3 ax = ostrel_math::normalize(
      Vec3{static_cast<float>(Q[0][0]), static_cast<float>(Q[1][0]), static_cast<float>(Q[2][0])});
  Vec3 ay = ostrel_math::normalize(
      Vec3{static_cast<float>(Q[0][1]), static_cast<float>(Q[1][1]), static_cast<float>(Q[2][1])});
  // Taking the third axis from the other two guarantees a right-handed set, without which
  // quat_from_columns would have no rotation to convert.
  Vec3 az = ostrel_math::normalize(cross(ax, ay));
  h.principal_rotation = quat_from_columns(ax, ay, az);
  h.volume = volume;

  // Corners about the centre of mass.
  float R = 0.0f;
  for (Vec3& v : h.vertices) {
    v = v - h.centre_of_mass;
    R = std::max(R, std::sqrt(length_squared(v)));
  }
  // One ten-thousandth of the radius, so 2 m gives 0.0002 m; the floor keeps it above zero for a
  // vanishing radius.
  const float tau = std::max(R, 1e-6f) * 1e-4f;

  merge_faces(h, triangles, tau);

  h.max_radius = R;
  if (!h.vertices.empty()) {
    h.aabb_min = h.vertices[0];
    h.aabb_max = h.vertices[0];
    for (const Vec3& v : h.vertices) {
      h.aabb_min = ostrel_math::min(h.aabb_min, v);
      h.aabb_max = ostrel_math::max(h.aabb_max, v);
    }
  }
  return h;
}

}  // namespace ostrel_physics
