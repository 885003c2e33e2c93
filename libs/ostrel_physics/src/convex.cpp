/*
 * Finds contacts between convex shapes by working on their difference, the points of one minus the
 * points of the other, which contains the origin when the shapes overlap. gjk moves a simplex
 * towards the origin and reports either the closest points or an overlap. An overlap goes to epa,
 * which grows a polytope to find depth and direction. gjk_epa_manifold runs these on the bare
 * cores, adds the radii afterwards, and clips a segment or face to get several points where a face
 * is well aligned. Working buffers are shared by successive calls on a thread.
 */
#include "ostrel_physics/convex.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "ostrel_physics/collide.hpp"
#include "shape_math.hpp"

namespace ostrel_physics {

using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length_squared;

// Needs the normal to be set already, and silently drops a fifth point. Separation is negative
// when the surfaces overlap: with the normal along x, point_a at x = 1 and point_b at x = 0.7 give
// -0.3.
void ContactSet::add_point(Vec3 point_a, Vec3 point_b) {
  if (count >= 4) return;
  Vec3 d = point_b - point_a;
  float separation = 0.0f + d.x * normal.x + d.y * normal.y + d.z * normal.z;
  points[count++] = {point_a, point_b, separation};
}

// Exchanges the roles of the two shapes. The separations stay as they are, since reversing both
// the normal and the point difference leaves their product unchanged.
void ContactSet::flip() {
  normal = -normal;
  for (std::uint64_t i = 0; i < count; ++i) std::swap(points[i].point_a, points[i].point_b);
}

// Returns the point of the core farthest along d, which need not be a unit vector. gjk and epa
// probe the shapes through this call, and ties are settled by a fixed choice, so equal directions
// give equal points.
Vec3 ConvexShape::support(Vec3 d) const {
  switch (kind()) {
    case ConvexKind::Point:
      return std::get<Point>(value).p;
    case ConvexKind::Segment: {
      const Segment& s = std::get<Segment>(value);
      return dot(s.p0, d) >= dot(s.p1, d) ? s.p0 : s.p1;
    }
    case ConvexKind::Box: {
      const Box& b = std::get<Box>(value);
      float sx = dot(b.axis_x, d) >= 0.0f ? 1.0f : -1.0f;
      float sy = dot(b.axis_y, d) >= 0.0f ? 1.0f : -1.0f;
      float sz = dot(b.axis_z, d) >= 0.0f ? 1.0f : -1.0f;
      return b.centre + b.axis_x * (sx * b.half_extents.x) + b.axis_y * (sy * b.half_extents.y) +
             b.axis_z * (sz * b.half_extents.z);
    }
    case ConvexKind::Hull: {
      const Hull& h = std::get<Hull>(value);
      if (h.hull == nullptr || h.hull->vertices.empty()) return h.position;
      Vec3 dl = h.rotation.conjugate().rotate(d);
      const std::vector<Vec3>& vs = h.hull->vertices;
      std::size_t best = 0;
      float best_dot = dot(vs[0], dl);
      for (std::size_t i = 1; i < vs.size(); ++i) {
        float p = dot(vs[i], dl);
        if (p > best_dot) {
          best_dot = p;
          best = i;
        }
      }
      return h.position + h.rotation.rotate(vs[best]);
    }
    case ConvexKind::Triangle: {
      const Triangle& t = std::get<Triangle>(value);
      float d0 = dot(t.v0, d), d1 = dot(t.v1, d), d2 = dot(t.v2, d);
      if (d0 >= d1 && d0 >= d2) return t.v0;
      return d1 >= d2 ? t.v1 : t.v2;
    }
  }
  return {};
}

Vec3 ConvexShape::centre() const {
  switch (kind()) {
    case ConvexKind::Point:
      return std::get<Point>(value).p;
    case ConvexKind::Segment: {
      const Segment& s = std::get<Segment>(value);
      return (s.p0 + s.p1) / 2.0f;
    }
    case ConvexKind::Box:
      return std::get<Box>(value).centre;
    case ConvexKind::Hull:
      return std::get<Hull>(value).position;
    case ConvexKind::Triangle: {
      const Triangle& t = std::get<Triangle>(value);
      return (t.v0 + t.v1 + t.v2) / 3.0f;
    }
  }
  return {};
}

namespace {

// The face of a core facing d: its normal, and its corners when `polygon` is
// set. False for points and segments.
bool feature_face_of(const ConvexShape& shape, Vec3 d, FeatureFace& f, bool polygon) {
  f.polygon.count = 0;
  const auto& value = shape.value;
  switch (shape.kind()) {
    case ConvexKind::Point:
    case ConvexKind::Segment:
      return false;
    case ConvexKind::Box: {
      const auto& b = std::get<ConvexShape::Box>(value);
      const Vec3 axes[3] = {b.axis_x, b.axis_y, b.axis_z};
      const float h[3] = {b.half_extents.x, b.half_extents.y, b.half_extents.z};
      int k = 0;
      float best = std::fabs(dot(axes[0], d));
      for (int i = 1; i < 3; ++i) {
        float v = std::fabs(dot(axes[i], d));
        if (v > best) {
          best = v;
          k = i;
        }
      }
      float s = dot(axes[k], d) >= 0.0f ? 1.0f : -1.0f;
      f.normal = axes[k] * s;
      if (!polygon) return true;
      // Taking the other two axes in cyclic order makes U cross V point along axis k for a
      // right-handed frame. Both push orders then run counter-clockwise seen from outside, which
      // edge_plane relies on to face its planes outwards.
      int m = (k + 1) % 3;
      int t = (k + 2) % 3;
      Vec3 U = axes[m] * h[m];
      Vec3 V = axes[t] * h[t];
      Vec3 c = b.centre + f.normal * h[k];
      if (s > 0.0f) {
        f.polygon.push(c + U + V);
        f.polygon.push(c - U + V);
        f.polygon.push(c - U - V);
        f.polygon.push(c + U - V);
      } else {
        f.polygon.push(c + U - V);
        f.polygon.push(c - U - V);
        f.polygon.push(c - U + V);
        f.polygon.push(c + U + V);
      }
      return true;
    }
    case ConvexKind::Hull: {
      const auto& h = std::get<ConvexShape::Hull>(value);
      if (h.hull == nullptr || h.hull->faces.empty()) return false;
      Vec3 dl = h.rotation.conjugate().rotate(d);
      const std::vector<HullFace>& faces = h.hull->faces;
      std::size_t best = 0;
      float best_dot = dot(faces[0].normal, dl);
      for (std::size_t i = 1; i < faces.size(); ++i) {
        float p = dot(faces[i].normal, dl);
        if (p > best_dot) {
          best_dot = p;
          best = i;
        }
      }
      f.normal = h.rotation.rotate(faces[best].normal);
      if (!polygon) return true;
      for (std::uint16_t corner : faces[best].corners) {
        if (corner < h.hull->vertices.size())
          f.polygon.push(h.position + h.rotation.rotate(h.hull->vertices[corner]));
      }
      return true;
    }
    case ConvexKind::Triangle: {
      const auto& t = std::get<ConvexShape::Triangle>(value);
      // The triangle counts as two-sided: seen from behind, its normal is negated and v1 and v2
      // trade places so that the winding still matches the normal.
      if (dot(t.normal, d) >= 0.0f) {
        f.normal = t.normal;
        if (!polygon) return true;
        f.polygon.push(t.v0);
        f.polygon.push(t.v1);
        f.polygon.push(t.v2);
      } else {
        f.normal = -t.normal;
        if (!polygon) return true;
        f.polygon.push(t.v0);
        f.polygon.push(t.v2);
        f.polygon.push(t.v1);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<FeatureFace> ConvexShape::feature_face(Vec3 d) const {
  FeatureFace f;
  if (!feature_face_of(*this, d, f, true)) return std::nullopt;
  return f;
}

namespace convex {

namespace {

Simplex one(const SimplexVertex& a) {
  Simplex s;
  s.vertices[0] = a;
  s.weights[0] = 1.0f;
  s.count = 1;
  return s;
}

Simplex two(const SimplexVertex& a, const SimplexVertex& b, float t) {
  Simplex s;
  s.vertices[0] = a;
  s.vertices[1] = b;
  s.weights[0] = 1.0f - t;
  s.weights[1] = t;
  s.count = 2;
  return s;
}

Vec3 closest_point(const Simplex& s) {
  Vec3 v;
  for (std::uint64_t i = 0; i < s.count; ++i) v = v + s.vertices[i].w * s.weights[i];
  return v;
}

// Reduces the simplex to the part nearest the origin and gives each kept vertex its weight in that
// nearest point. Dropping the other vertices is what lets gjk add one each round without exceeding
// four.
Simplex solve(const Simplex& s) {
  const auto& vs = s.vertices;
  switch (s.count) {
    case 1:
      return one(vs[0]);
    case 2: {
      Vec3 e = vs[1].w - vs[0].w;
      float ee = length_squared(e);
      if (ee <= 1e-20f) return one(vs[0]);
      float t = -dot(vs[0].w, e) / ee;
      if (!(t > 0.0f)) t = 0.0f;
      if (t > 1.0f) return one(vs[1]);
      if (t <= 0.0f) return one(vs[0]);
      if (t >= 1.0f) return one(vs[1]);
      return two(vs[0], vs[1], t);
    }
    case 3:
      return closest_on_triangle(vs[0], vs[1], vs[2]);
    default: {
      // Each row lists a face and then the vertex opposite it. A face is a candidate only if the
      // origin lies on the other side from that vertex. A flat tetrahedron has no reliable sides,
      // so all four faces are tried.
      static constexpr int faces[4][4] = {{0, 1, 2, 3}, {0, 3, 1, 2}, {0, 2, 3, 1}, {1, 3, 2, 0}};
      Vec3 w0 = vs[0].w;
      float triple = dot(vs[1].w - w0, cross(vs[2].w - w0, vs[3].w - w0));
      bool flat = std::fabs(triple) < 1e-12f;
      bool found = false;
      Simplex best;
      float best_d2 = 0.0f;
      for (const auto& f : faces) {
        const Vec3 p = vs[f[0]].w, q = vs[f[1]].w, r = vs[f[2]].w, o = vs[f[3]].w;
        if (!flat) {
          Vec3 n = cross(q - p, r - p);
          if (!(-dot(n, p) * dot(n, o - p) < 0.0f)) continue;
        }
        Simplex c = closest_on_triangle(vs[f[0]], vs[f[1]], vs[f[2]]);
        float d2 = length_squared(closest_point(c));
        if (!found || d2 < best_d2) {
          best = c;
          best_d2 = d2;
          found = true;
        }
      }
      if (found) return best;
      // The origin is outside no face, so the tetrahedron encloses it. Four vertices are the
      // signal gjk reads; the equal weights do not describe where the origin lies.
      Simplex inside = s;
      inside.weights = {0.25f, 0.25f, 0.25f, 0.25f};
      inside.count = 4;
      return inside;
    }
  }
}

// Each w is a point of a minus a point of b, so the weights found for the difference also give the
// closest point on each shape when applied to the source points.
GjkSeparated separated(const Simplex& s) {
  GjkSeparated r;
  for (std::uint64_t i = 0; i < s.count; ++i) {
    r.point_a = r.point_a + s.vertices[i].a * s.weights[i];
    r.point_b = r.point_b + s.vertices[i].b * s.weights[i];
  }
  r.distance = std::sqrt(length_squared(r.point_a - r.point_b));
  r.simplex = s;
  return r;
}

SimplexVertex support_vertex(const ConvexShape& a, const ConvexShape& b, Vec3 d) {
  Vec3 sa = a.support(d);
  Vec3 sb = b.support(-d);
  return {sa - sb, sa, sb};
}

// EPA's working lists, kept per thread so that a warm narrow phase does not
// allocate.
struct EpaScratch {
  std::vector<SimplexVertex> vertices;
  std::vector<EpaFace> faces;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> horizon;
};

EpaScratch& epa_scratch() {
  thread_local EpaScratch scratch;
  return scratch;
}

std::size_t closest_face(const std::vector<EpaFace>& faces) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < faces.size(); ++i) {
    if (detail::total_less(faces[i].distance, faces[best].distance)) best = i;
  }
  return best;
}

struct EpaResult {
  Vec3 point_a;
  Vec3 point_b;
  Vec3 normal;
};

// Expands a polytope inside the difference until its nearest face lies on the surface, within eps.
// That face's normal is then the direction of least penetration and its distance the depth. Gives
// nothing when no tetrahedron can be built, and the caller then picks a normal another way.
std::optional<EpaResult> epa(const ConvexShape& a, const ConvexShape& b, const Simplex& simplex, float size) {
  const float eps = std::fmax(size * 1e-5f, 1e-7f);
  EpaScratch& s = epa_scratch();
  std::vector<SimplexVertex>& verts = s.vertices;
  verts.clear();
  for (std::uint64_t i = 0; i < simplex.count; ++i) verts.push_back(simplex.vertices[i]);
  if (verts.empty()) return std::nullopt;

  // gjk may stop with fewer than four vertices when the shapes just touch. These steps run in
  // order, each adding one vertex that leaves the current point, line or plane by more than eps.
  if (verts.size() == 1) {
    static constexpr Vec3 dirs[6] = {{1.0f, 0.0f, 0.0f},  {-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f},
                                     {0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, 1.0f},  {0.0f, 0.0f, -1.0f}};
    for (const Vec3& d : dirs) {
      SimplexVertex v = support_vertex(a, b, d);
      if (std::sqrt(length_squared(v.w - verts[0].w)) > eps) {
        verts.push_back(v);
        break;
      }
    }
  }
  if (verts.size() == 2) {
    Vec3 e = detail::normalize_above(verts[1].w - verts[0].w, 1e-12f);
    // The helper axis must not be near e. If e.x is below 0.6 in size, the cross product with x is
    // at least 0.8 long; otherwise e.y is at most 0.8 and the product with y is at least 0.6 long.
    Vec3 h = std::fabs(e.x) < 0.6f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
    Vec3 u = detail::normalize_above(cross(e, h), 1e-12f);
    Vec3 t = cross(e, u);
    for (int i = 0; i < 6; ++i) {
      float angle = static_cast<float>(i) * 3.14159265f / 3.0f;
      Vec3 d = u * std::cos(angle) + t * std::sin(angle);
      SimplexVertex v = support_vertex(a, b, d);
      Vec3 r = v.w - verts[0].w;
      if (std::sqrt(length_squared(r - e * dot(r, e))) > eps) {
        verts.push_back(v);
        break;
      }
    }
  }
  if (verts.size() == 3) {
    Vec3 m = detail::normalize_above(cross(verts[1].w - verts[0].w, verts[2].w - verts[0].w), 1e-12f);
    for (const Vec3& d : {m, -m}) {
      SimplexVertex v = support_vertex(a, b, d);
      if (std::fabs(dot(m, v.w - verts[0].w)) > eps) {
        verts.push_back(v);
        break;
      }
    }
  }
  if (verts.size() < 4) return std::nullopt;

  // Expansion only adds to the polytope, so this centroid of the first tetrahedron stays inside
  // and can orient every later face.
  const Vec3 interior = (verts[0].w + verts[1].w + verts[2].w + verts[3].w) / 4.0f;
  std::vector<EpaFace>& faces = s.faces;
  faces.clear();
  static constexpr std::uint64_t start[4][3] = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
  for (const auto& f : start) {
    auto face = epa_face(verts, f[0], f[1], f[2], interior);
    if (!face) return std::nullopt;
    faces.push_back(*face);
  }

  auto& horizon = s.horizon;
  for (int expansions = 0; expansions < 64; ++expansions) {
    const EpaFace closest = faces[closest_face(faces)];
    SimplexVertex v = support_vertex(a, b, closest.normal);
    if (eps >= dot(closest.normal, v.w) - closest.distance) break;
    horizon.clear();
    for (std::size_t i = 0; i < faces.size();) {
      // Copied because the slot is overwritten on removal. i then stays put, so that the face
      // moved into the slot is tested too.
      const EpaFace f = faces[i];
      if (!(dot(f.normal, v.w - verts[f.a].w) > 0.0f)) {
        ++i;
        continue;
      }
      faces[i] = faces.back();
      faces.pop_back();
      // Neighbouring removed faces hold their shared edge in opposite directions, so it cancels,
      // and what remains is the rim of the hole to be joined to the new vertex. Removing (0, 1, 2)
      // and (0, 2, 3) cancels 2-0 against 0-2 and leaves 0-1, 1-2, 2-3 and 3-0.
      const std::pair<std::uint64_t, std::uint64_t> edges[3] = {{f.a, f.b}, {f.b, f.c}, {f.c, f.a}};
      for (const auto& e : edges) {
        bool removed = false;
        for (std::size_t k = 0; k < horizon.size(); ++k) {
          if (horizon[k].first == e.second && horizon[k].second == e.first) {
            horizon[k] = horizon.back();
            horizon.pop_back();
            removed = true;
            break;
          }
        }
        if (!removed) horizon.push_back(e);
      }
    }
    verts.push_back(v);
    const std::uint64_t added = verts.size() - 1;
    for (const auto& e : horizon) {
      if (auto face = epa_face(verts, e.first, e.second, added, interior)) faces.push_back(*face);
    }
    if (faces.empty()) return std::nullopt;
    // A convex polytope of V corners has at most 2V - 4 faces. More means
    // rounding has folded it; growing on would multiply the faces with every
    // expansion, so the closest face so far stands.
    if (faces.size() > 2 * verts.size()) break;
  }

  const EpaFace& f = faces[closest_face(faces)];
  const SimplexVertex& A = verts[f.a];
  const SimplexVertex& B = verts[f.b];
  const SimplexVertex& C = verts[f.c];
  // Writes the foot of the origin on the chosen face as weights of its corners, then applies them
  // to the points of a and of b. If den is too small to divide by, corner A is taken alone.
  Vec3 p = f.normal * f.distance;
  Vec3 e1 = B.w - A.w, e2 = C.w - A.w, e3 = p - A.w;
  float d00 = dot(e1, e1), d01 = dot(e1, e2), d11 = dot(e2, e2), d20 = dot(e3, e1), d21 = dot(e3, e2);
  float den = d00 * d11 - d01 * d01;
  float lb = 0.0f, lc = 0.0f;
  if (std::fabs(den) > 1e-20f) {
    lb = (d11 * d20 - d01 * d21) / den;
    lc = (d00 * d21 - d01 * d20) / den;
  }
  float la = 1.0f - lb - lc;
  return EpaResult{A.a * la + B.a * lb + C.a * lc, A.b * la + B.b * lb + C.b * lc, f.normal};
}

// Fallback normal, pointing from a to b. A triangle's own normal comes first, negated when the
// triangle is b, then the line between the centres, then +y, so coincident centres still get a
// direction.
Vec3 normal_chain(const ConvexShape& a, const ConvexShape& b) {
  if (const auto* t = b.as<ConvexShape::Triangle>()) return -t->normal;
  if (const auto* t = a.as<ConvexShape::Triangle>()) return t->normal;
  Vec3 v = b.centre() - a.centre();
  if (length_squared(v) > 1e-12f) return ostrel_math::normalize(v);
  return {0.0f, 1.0f, 0.0f};
}

bool is_faceted(const ConvexShape& s) {
  ConvexKind k = s.kind();
  return k == ConvexKind::Box || k == ConvexKind::Hull || k == ConvexKind::Triangle;
}

// The face buffers of one contact, kept per thread: a face is 64 corners
// and is built, not copied.
struct FaceScratch {
  FeatureFace face_a;
  FeatureFace face_b;
  FeatureFace incident;
  ClipPolygon buffers[2];
};

// The contents last until the next contact on this thread. clip_faces reads its reference from
// face_a or face_b while writing incident and buffers, so these must remain separate members.
FaceScratch& face_scratch() {
  thread_local FaceScratch scratch;
  return scratch;
}

// The plane through a face's edge c0 -> c1 facing out of the face (unit
// normal, offset); none for an edge too short to have one.
struct EdgePlane {
  Vec3 normal;
  float offset = 0.0f;
};
// Relies on the corners running counter-clockwise about face_normal: the side vector then points
// out of the face, and a point is inside when its dot product with it is at most the offset.
std::optional<EdgePlane> edge_plane(Vec3 c0, Vec3 c1, Vec3 face_normal) {
  Vec3 side = cross(c1 - c0, face_normal);
  if (std::sqrt(length_squared(side)) < 1e-9f) return std::nullopt;
  side = ostrel_math::normalize(side);
  return EdgePlane{side, dot(side, c0)};
}

// Clips the incident face of the other core against the reference face.
std::optional<ContactSet> clip_faces(const ConvexShape& a, const ConvexShape& b, const FeatureFace& reference,
                                     bool reference_is_a, float margin, FaceScratch& scratch) {
  const ConvexShape& other = reference_is_a ? b : a;
  if (!feature_face_of(other, -reference.normal, scratch.incident, true) || reference.polygon.count == 0) {
    return std::nullopt;
  }
  const ClipPolygon* poly = &scratch.incident.polygon;
  const ClipPolygon& ref = reference.polygon;
  int next_buffer = 0;
  for (std::uint64_t i = 0; i < ref.count; ++i) {
    auto plane = edge_plane(ref.points[i], ref.points[(i + 1) % ref.count], reference.normal);
    if (!plane) continue;
    const Vec3 side = plane->normal;
    const float k = plane->offset;
    // The two buffers alternate so that the polygon being read is never the one being written.
    // poly stays on the incident face until the first usable edge.
    ClipPolygon& next = scratch.buffers[next_buffer];
    next_buffer ^= 1;
    next.count = 0;
    for (std::uint64_t j = 0; j < poly->count; ++j) {
      Vec3 p = poly->points[j];
      Vec3 q = poly->points[(j + 1) % poly->count];
      float dp = dot(side, p) - k;
      float dq = dot(side, q) - k;
      if (dp <= 0.0f) next.push(p);
      if ((dp <= 0.0f) != (dq <= 0.0f)) next.push(p + (q - p) * (dp / (dp - dq)));
    }
    poly = &next;
  }
  Vec3 normal = reference_is_a ? reference.normal : -reference.normal;
  ContactCandidates candidates;
  const Vec3 c0 = ref.points[0];
  for (std::uint64_t j = 0; j < poly->count; ++j) {
    Vec3 x = poly->points[j];
    // Height over the reference face, negative when sunk into it. Because xp is x projected onto
    // that plane, the separation equals this depth whichever shape is the reference.
    float depth = dot(x - c0, reference.normal);
    if (!(depth <= margin)) continue;
    Vec3 xp = x - reference.normal * depth;
    Vec3 pa = reference_is_a ? xp : x;
    Vec3 pb = reference_is_a ? x : xp;
    candidates.add(pa, pb, dot(pb - pa, normal));
  }
  ContactSet set = collide::reduce_manifold(candidates, normal);
  if (set.count == 0) return std::nullopt;
  return set;
}

}  // namespace

// Checks the corners, then the edges, then the interior, and keeps only the vertices that hold the
// point nearest the origin. d1 to d6 place the origin along the two sides as seen from each
// corner; va_, vb_ and vc_ are proportional to the corners' weights.
Simplex closest_on_triangle(const SimplexVertex& va, const SimplexVertex& vb, const SimplexVertex& vc) {
  const Vec3 A = va.w, B = vb.w, C = vc.w;
  const Vec3 ab = B - A, ac = C - A;
  float d1 = dot(ab, -A), d2 = dot(ac, -A);
  if (d1 <= 0.0f && d2 <= 0.0f) return one(va);
  float d3 = dot(ab, -B), d4 = dot(ac, -B);
  if (d3 >= 0.0f && d4 <= d3) return one(vb);
  float vc_ = d1 * d4 - d3 * d2;
  // For an edge from (-1, 1, 0) to (3, 1, 0) and a third corner at (0, 3, 0), d1 is 4 and d3 is
  // -12, so t is 4 / 16 = 0.25 and the nearest point is (0, 1, 0).
  if (vc_ <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return two(va, vb, d1 / (d1 - d3));
  float d5 = dot(ab, -C), d6 = dot(ac, -C);
  if (d6 >= 0.0f && d5 <= d6) return one(vc);
  float vb_ = d5 * d2 - d1 * d6;
  if (vb_ <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return two(va, vc, d2 / (d2 - d6));
  float va_ = d3 * d6 - d5 * d4;
  if (va_ <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f) {
    return two(vb, vc, (d4 - d3) / ((d4 - d3) + (d5 - d6)));
  }
  float s = va_ + vb_ + vc_;
  if (std::fabs(s) < 1e-30f) return one(va);
  float v = vb_ / s, w = vc_ / s;
  Simplex r;
  r.vertices[0] = va;
  r.vertices[1] = vb;
  r.vertices[2] = vc;
  r.weights[0] = 1.0f - v - w;
  r.weights[1] = v;
  r.weights[2] = w;
  r.count = 3;
  return r;
}

// Each round finds the point v of the simplex nearest the origin, then adds the support point of
// the difference along -v, until the origin is enclosed or nothing closer turns up. size scales
// the tolerances to the pair.
GjkResult gjk(const ConvexShape& a, const ConvexShape& b, float size) {
  Vec3 d = b.centre() - a.centre();
  if (!(length_squared(d) > 1e-12f)) d = {1.0f, 0.0f, 0.0f};
  Vec3 a0 = a.support(-d);
  Vec3 b0 = b.support(d);
  Simplex simplex;
  simplex.vertices[0] = {a0 - b0, a0, b0};
  simplex.weights[0] = 1.0f;
  simplex.count = 1;
  const float eps = std::fmax(size * 1e-6f, 1e-9f);
  const float eps2 = eps * eps;
  int additions = 0;
  for (;;) {
    Simplex solved = solve(simplex);
    Vec3 v = closest_point(solved);
    float vv = length_squared(v);
    // Four kept vertices enclose the origin, and a v this short counts as touching. Past this line
    // at most three vertices remain, so there is room to append one.
    if (solved.count == 4 || eps2 > vv) return GjkOverlapping{solved};
    Vec3 sa = a.support(-v);
    Vec3 sb = b.support(v);
    Vec3 w = sa - sb;
    // The dot product of v and w bounds how near the difference can come to the origin; once it is
    // this close to v's squared length, no useful progress is left.
    if (vv - dot(v, w) <= 1e-6f * vv + eps2) return separated(solved);
    for (std::uint64_t i = 0; i < solved.count; ++i) {
      if (length_squared(solved.vertices[i].w - w) < eps2) return separated(solved);
    }
    // A NaN pose must not spin the loop: it ends at the addition limit.
    solved.vertices[solved.count] = {w, sa, sb};
    solved.count += 1;
    ++additions;
    if (additions == 48) {
      // The vertex just added has not been given a weight by solve, so it is dropped before
      // separated uses the weights.
      solved.count -= 1;
      return separated(solved);
    }
    simplex = solved;
  }
}

std::optional<ClosestPoints> closest_points(const ConvexShape& a, const ConvexShape& b) {
  float size = std::sqrt(length_squared(a.centre() - b.centre())) + 1.0f;
  GjkResult r = gjk(a, b, size);
  if (const auto* s = std::get_if<GjkSeparated>(&r); s && s->distance > std::fmax(size * 1e-6f, 1e-6f)) {
    return ClosestPoints{s->distance, s->point_a, s->point_b};
  }
  return std::nullopt;
}

// The normal points away from interior. Swapping ib and ic along with the sign keeps the winding
// consistent, without which the rim edges in epa would not cancel. A triangle without area, or
// with NaN corners, gives nothing.
std::optional<EpaFace> epa_face(std::span<const SimplexVertex> vertices, std::uint64_t ia, std::uint64_t ib,
                                std::uint64_t ic, Vec3 interior) {
  const Vec3 A = vertices[ia].w;
  Vec3 m = cross(vertices[ib].w - A, vertices[ic].w - A);
  float len = std::sqrt(length_squared(m));
  if (!(len >= 1e-20f)) return std::nullopt;
  m = m * (1.0f / len);
  if (dot(A - interior, m) < 0.0f) {
    m = -m;
    std::swap(ib, ic);
  }
  return EpaFace{ia, ib, ic, m, dot(m, A)};
}

// Cuts the segment by the face's edge planes, narrowing t_min and t_max, and tests a contact at
// each remaining end. segment_is_b decides which shape each point is credited to.
std::optional<ContactSet> clip_segment_to_face(Vec3 p0, Vec3 p1, float radius, const FeatureFace& face,
                                               Vec3 normal, float margin, bool segment_is_b) {
  const Vec3 E = p1 - p0;
  float ee = length_squared(E);
  if (ee < 1e-12f || face.polygon.count == 0) return std::nullopt;
  // 0.2 is the sine of the tilt out of the face plane, about 11.5 degrees. A steeper segment is
  // refused, and the caller uses a single point.
  if (std::fabs(dot(E * (1.0f / std::sqrt(ee)), face.normal)) > 0.2f) return std::nullopt;
  float t_min = 0.0f, t_max = 1.0f;
  const ClipPolygon& poly = face.polygon;
  for (std::uint64_t i = 0; i < poly.count; ++i) {
    auto plane = edge_plane(poly.points[i], poly.points[(i + 1) % poly.count], face.normal);
    if (!plane) continue;
    const Vec3 side = plane->normal;
    const float k = plane->offset;
    float d0 = dot(side, p0) - k;
    float d1 = dot(side, p1) - k;
    // With d0 = 2 and d1 = -6 the segment enters at 2 / 8 = 0.25; with d0 = -1 and d1 = 3 it
    // leaves at -1 / -4 = 0.25. Both ends outside the same edge mean a miss.
    if (d0 > 0.0f) {
      if (d1 > 0.0f) return std::nullopt;
      t_min = std::fmax(t_min, d0 / (d0 - d1));
    } else if (d1 > 0.0f) {
      t_max = std::fmin(t_max, d0 / (d0 - d1));
    }
  }
  if (t_max < t_min) return std::nullopt;
  Vec3 xs[2] = {p0 + E * t_min, p0 + E * t_max};
  int nx = t_max - t_min > 1e-4f ? 2 : 1;
  ContactSet set;
  set.normal = normal;
  const Vec3 c0 = poly.points[0];
  for (int i = 0; i < nx; ++i) {
    Vec3 x = xs[i];
    float h = dot(x - c0, face.normal);
    if (!(h - radius <= margin)) continue;
    Vec3 on_capsule = x - face.normal * radius;
    Vec3 on_face = x - face.normal * h;
    Vec3 pa = segment_is_b ? on_face : on_capsule;
    Vec3 pb = segment_is_b ? on_capsule : on_face;
    set.points[set.count++] = {pa, pb, dot(pb - pa, normal)};
  }
  if (set.count == 0) return std::nullopt;
  return set;
}

// Each shape is a core thickened by a radius, and n runs from a to b. Adding the radii along n
// afterwards lets slightly overlapping round shapes be solved as separated cores: cores 0.8 apart
// with radii of 0.5 each give a separation of -0.2.
std::optional<ContactSet> gjk_epa_manifold(const ConvexShape& a, float radius_a, const ConvexShape& b,
                                           float radius_b, float margin) {
  const Vec3 ca = a.centre();
  const Vec3 cb = b.centre();
  const float size = std::sqrt(length_squared(ca - cb)) + radius_a + radius_b + 1.0f;
  GjkResult g = gjk(a, b, size);
  Vec3 n, qa, qb;
  if (const auto* over = std::get_if<GjkOverlapping>(&g)) {
    if (auto e = epa(a, b, over->simplex, size)) {
      qa = e->point_a;
      qb = e->point_b;
      n = e->normal;
    } else {
      // Without a result from epa, as when the difference has no volume, one shared point serves
      // both cores, and the separation becomes minus the sum of the radii.
      Vec3 mean;
      for (std::uint64_t i = 0; i < over->simplex.count; ++i) mean = mean + over->simplex.vertices[i].a;
      if (over->simplex.count > 0) mean = mean / static_cast<float>(over->simplex.count);
      qa = qb = mean;
      n = normal_chain(a, b);
    }
  } else {
    const GjkSeparated& sep = std::get<GjkSeparated>(g);
    qa = sep.point_a;
    qb = sep.point_b;
    if (sep.distance > std::fmax(size * 1e-6f, 1e-6f)) {
      if (sep.distance - radius_a - radius_b > margin) return std::nullopt;
      n = (sep.point_b - sep.point_a) / sep.distance;
    } else {
      const Simplex& s = sep.simplex;
      // The gap is too short to give a dependable direction, so the simplex supplies it: square to
      // its edge or triangle, and turned towards b's centre.
      Vec3 v = cb - ca;
      if (s.count == 2) {
        Vec3 e = detail::normalize_above(s.vertices[1].w - s.vertices[0].w, 1e-12f);
        n = detail::normalize_above(v - e * dot(e, v), 1e-12f);
      } else if (s.count == 3) {
        n = detail::normalize_above(
            cross(s.vertices[1].w - s.vertices[0].w, s.vertices[2].w - s.vertices[0].w), 1e-12f);
        if (dot(v, n) < 0.0f) n = -n;
      } else {
        float len = std::sqrt(length_squared(v));
        n = len > 1e-12f ? v / len : Vec3{};
      }
      if (n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) n = normal_chain(a, b);
    }
  }
  const Vec3 pa = qa + n * radius_a;
  const Vec3 pb = qb - n * radius_b;

  auto single = [&]() -> std::optional<ContactSet> {
    float s = dot(pb - pa, n);
    if (!(s <= margin)) return std::nullopt;
    return ContactSet::single(n, {pa, pb, s});
  };

  // Normals first; a face's corners only where a case clips against them.
  FaceScratch& faces = face_scratch();
  const bool has_a = feature_face_of(a, n, faces.face_a, false);
  const bool has_b = feature_face_of(b, -n, faces.face_b, false);
  // -1 marks a shape without a face and fails the 0.98 tests below, which allow about 11.5 degrees
  // between a face normal and n.
  float align_a = has_a ? dot(faces.face_a.normal, n) : -1.0f;
  float align_b = has_b ? -dot(faces.face_b.normal, n) : -1.0f;
  if (has_b && a.kind() == ConvexKind::Segment && align_b >= 0.98f) {
    const auto& seg = std::get<ConvexShape::Segment>(a.value);
    feature_face_of(b, -n, faces.face_b, true);
    if (auto set = clip_segment_to_face(seg.p0, seg.p1, radius_a, faces.face_b, n, margin, false)) return set;
    return single();
  }
  if (has_a && b.kind() == ConvexKind::Segment && align_a >= 0.98f) {
    const auto& seg = std::get<ConvexShape::Segment>(b.value);
    feature_face_of(a, n, faces.face_a, true);
    if (auto set = clip_segment_to_face(seg.p0, seg.p1, radius_b, faces.face_a, n, margin, true)) return set;
    return single();
  }
  if (is_faceted(a) && is_faceted(b) && std::fmax(align_a, align_b) >= 0.98f) {
    // a's face wins ties and a NaN alignment of b's.
    bool reference_is_a = !(align_b - 0.01f > align_a);
    if (reference_is_a ? has_a : has_b) {
      FeatureFace& reference = reference_is_a ? faces.face_a : faces.face_b;
      feature_face_of(reference_is_a ? a : b, reference_is_a ? n : -n, reference, true);
      if (auto set = clip_faces(a, b, reference, reference_is_a, margin, faces)) return set;
    }
  }
  return single();
}

}  // namespace convex

}  // namespace ostrel_physics
