/*
 * Finds contacts between two posed shapes and the time at which a moving shape meets another.
 * collide sends pairs of convex shapes and planes to shape_pair, and splits a mesh or heightfield
 * into the triangles near the convex side, each handled by triangle_contact. The contact sets go
 * out through a callback; make_manifold turns such a set into a manifold and carries over the
 * impulses of the matching old one. time_of_impact follows the same split, with a closed form for
 * planes and repeated advances for convex shapes. Shape ids must exist in the stores passed in, or
 * the program ends with a fatal log.
 */
#include "ostrel_physics/collide.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>

#include "ostrel_log/fatal.hpp"
#include "shape_math.hpp"

namespace ostrel_physics::collide {

using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length_squared;

namespace {

// The local axis along which a capsule's core runs and a plane's normal points.
constexpr Vec3 up{0.0f, 1.0f, 0.0f};

using Lanes = float __attribute__((vector_size(16)));
using LaneBits = std::int32_t __attribute__((vector_size(16)));

bool is_triangle_side(ShapeKind k) {
  return k == ShapeKind::Mesh || k == ShapeKind::Heightfield;
}

// Solves the pair as (b, a) and flips the result, so the caller still gets it in the order (a, b).
// This ends after one turn because shape_pair handles each reversed pair directly.
std::optional<ContactSet> swapped(const PosedShape& a, const PosedShape& b, float margin,
                                  const ShapeStores& stores) {
  auto set = shape_pair(b, a, margin, stores);
  if (set) set->flip();
  return set;
}

std::optional<ContactSet> through_gjk(const PosedShape& a, const PosedShape& b, float margin,
                                      const ShapeStores& stores) {
  auto ca = convex_shape(a, stores.hulls);
  auto cb = convex_shape(b, stores.hulls);
  if (!ca || !cb) return std::nullopt;
  return convex::gjk_epa_manifold(ca->core, ca->radius, cb->core, cb->radius, margin);
}

// The corner order decides which side is the front. Both callers drop the triangle when the result
// is the zero vector.
Vec3 world_triangle_normal(const std::array<Vec3, 3>& v) {
  return detail::normalize_above(cross(v[1] - v[0], v[2] - v[0]), 1e-12f);
}

// The triangle side's box query for a world box around the convex side.
void gather_triangles(const PosedShape& triangle_side, Aabb world_box, const ShapeStores& stores,
                      std::vector<std::uint32_t>& scratch) {
  // The box is first taken relative to the triangle side's position, so the helper only has to
  // turn it by the inverse rotation to reach the space in which the triangles are stored.
  Vec3 lmin = world_box.min - triangle_side.position;
  Vec3 lmax = world_box.max - triangle_side.position;
  Aabb local = Shape::local_box_to_world(lmin, lmax, Vec3{}, triangle_side.rotation.conjugate());
  if (const auto* m = triangle_side.shape.as<Shape::Mesh>()) {
    if (m->id.value >= stores.meshes.size()) ostrel_log::fatal("{} is not in the shape stores", m->id);
    stores.meshes[m->id.value].query_aabb(local, scratch);
  } else if (const auto* h = triangle_side.shape.as<Shape::Heightfield>()) {
    if (h->id.value >= stores.heightfields.size()) ostrel_log::fatal("{} is not in the shape stores", h->id);
    stores.heightfields[h->id.value].query_aabb(local, scratch);
  } else {
    // The callers loop over scratch afterwards, so indices left by an earlier call must not
    // remain.
    scratch.clear();
  }
}

// Relies on gather_triangles having run for the same shape: the store id is not checked again
// here, and index must be one that it gathered.
TriangleRecord triangle_record(const PosedShape& triangle_side, const ShapeStores& stores,
                               std::uint32_t index) {
  TriangleRecord rec;
  rec.index = index;
  if (const auto* m = triangle_side.shape.as<Shape::Mesh>()) {
    const TriMesh& mesh = stores.meshes[m->id.value];
    rec.corners = mesh.triangle(index);
    rec.edge_flags = mesh.edge_flags[index];
  } else {
    const HeightfieldData& hf =
        stores.heightfields[std::get<Shape::Heightfield>(triangle_side.shape.value).id.value];
    rec.corners = hf.triangle(index);
    rec.edge_flags = hf.edge_flags(index);
  }
  return rec;
}

}  // namespace

// Splits a shape into a sharp core and a radius around it: a sphere is a point, a capsule a
// segment, and boxes and hulls have radius 0. Planes, meshes and heightfields have no such form
// and give nothing.
std::optional<RoundedConvex> convex_shape(const PosedShape& s, std::span<const ConvexHull> hulls) {
  switch (s.shape.kind()) {
    case ShapeKind::Sphere:
      return RoundedConvex{{ConvexShape::Point{s.position}}, std::get<Shape::Sphere>(s.shape.value).radius};
    case ShapeKind::Capsule: {
      const auto& c = std::get<Shape::Capsule>(s.shape.value);
      Vec3 axis = s.rotation.rotate(up);
      return RoundedConvex{
          {ConvexShape::Segment{s.position - axis * c.half_height, s.position + axis * c.half_height}},
          c.radius};
    }
    case ShapeKind::Box:
      return RoundedConvex{{ConvexShape::Box{s.position, detail::axis_x(s.rotation),
                                             detail::axis_y(s.rotation), detail::axis_z(s.rotation),
                                             detail::abs3(std::get<Shape::Box>(s.shape.value).half_extents)}},
                           0.0f};
    case ShapeKind::Hull: {
      HullId id = std::get<Shape::Hull>(s.shape.value).id;
      if (id.value >= hulls.size()) ostrel_log::fatal("{} is not in the shape stores", id);
      // The core keeps a pointer into hulls, so the result must not outlive that storage or a
      // reallocation of it.
      return RoundedConvex{{ConvexShape::Hull{s.position, s.rotation, &hulls[id.value]}}, 0.0f};
    }
    case ShapeKind::Plane:
    case ShapeKind::Mesh:
    case ShapeKind::Heightfield:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ContactSet> shape_pair(const PosedShape& a, const PosedShape& b, float margin,
                                     const ShapeStores& stores) {
  using K = ShapeKind;
  const K ka = a.shape.kind();
  const K kb = b.shape.kind();
  // A triangle side can yield many contact sets while this returns one, so such pairs belong to
  // collide.
  if (is_triangle_side(ka) || is_triangle_side(kb)) return std::nullopt;
  switch (ka) {
    case K::Sphere:
      switch (kb) {
        case K::Sphere:
          return sphere_sphere(a, b, margin);
        case K::Box:
          return sphere_box(a, b, margin);
        case K::Capsule:
          return sphere_capsule(a, b, margin);
        case K::Plane:
          return sphere_plane(a, b, margin);
        default:
          // With triangle sides already gone, only a hull gets here; the same holds for the box
          // and capsule cases below.
          return through_gjk(a, b, margin, stores);
      }
    case K::Box:
      switch (kb) {
        case K::Sphere:
        case K::Capsule:
          return swapped(a, b, margin, stores);
        case K::Box:
          return box_box(a, std::get<Shape::Box>(a.shape.value).half_extents, b,
                         std::get<Shape::Box>(b.shape.value).half_extents, margin);
        case K::Plane:
          return box_plane(a, b, margin);
        default:
          return through_gjk(a, b, margin, stores);
      }
    case K::Capsule:
      switch (kb) {
        case K::Sphere:
          return swapped(a, b, margin, stores);
        case K::Box:
          return capsule_box(a, b, margin);
        case K::Capsule:
          return capsule_capsule(a, b, margin);
        case K::Plane:
          return capsule_plane(a, b, margin);
        default:
          return through_gjk(a, b, margin, stores);
      }
    case K::Plane:
      // Without this test two planes would swap with each other forever.
      if (kb == K::Plane) return std::nullopt;
      return swapped(a, b, margin, stores);
    case K::Hull:
      switch (kb) {
        case K::Plane:
          return hull_plane(a, b, margin, stores.hulls);
        case K::Hull:
          return through_gjk(a, b, margin, stores);
        default:
          return swapped(a, b, margin, stores);
      }
    default:
      return std::nullopt;
  }
}

ContactSet reduce_manifold(const ContactCandidates& candidates, Vec3 normal) {
  const std::uint64_t n =
      candidates.count < max_contact_candidates ? candidates.count : max_contact_candidates;
  return reduce_manifold(std::span<const ContactSetPoint>(candidates.points.data(), n), normal);
}

ContactSet reduce_manifold(std::span<const ContactSetPoint> candidates, Vec3 normal) {
  ContactSet out;
  out.normal = normal;
  // Candidates past max_contact_candidates are ignored, even if one of them is deeper.
  const std::uint64_t n =
      candidates.size() < max_contact_candidates ? candidates.size() : max_contact_candidates;
  const auto& c = candidates;
  if (n <= 4) {
    // A copy of a counted length becomes a string instruction that takes
    // longer to start than four points take to move: one fixed size each.
    ContactSetPoint* to = out.points.data();
    const std::size_t size = sizeof(ContactSetPoint);
    switch (n) {
      case 4:
        std::memcpy(to, c.data(), 4 * size);
        break;
      case 3:
        std::memcpy(to, c.data(), 3 * size);
        break;
      case 2:
        std::memcpy(to, c.data(), 2 * size);
        break;
      case 1:
        std::memcpy(to, c.data(), size);
        break;
      default:
        break;
    }
    out.count = n;
    return out;
  }
  // The first candidate with the largest score; a later one must be strictly better.
  auto pick = [&](auto score, std::uint64_t e0, std::uint64_t e1, std::uint64_t e2) {
    // best == n means that nothing is chosen yet, so the first candidate not excluded is taken
    // whatever its score. At least five candidates and at most three exclusions mean that an index
    // below n is always found. Passing n as an exclusion excludes nothing.
    std::uint64_t best = n;
    float best_score = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i == e0 || i == e1 || i == e2) continue;
      float s = score(c[i].point_a);
      if (best == n || s > best_score) {
        best = i;
        best_score = s;
      }
    }
    return best;
  };
  // The deepest point always survives, as it matters most for pushing the bodies apart; on a tie
  // the earliest is kept.
  std::uint64_t i0 = 0;
  for (std::uint64_t i = 1; i < n; ++i) {
    if (c[i].separation < c[i0].separation) i0 = i;
  }
  const Vec3 P0 = c[i0].point_a;
  // The farthest point from the deepest one gives the contact patch its length.
  std::uint64_t i1 = pick([&](Vec3 p) { return length_squared(p - P0); }, i0, n, n);
  const Vec3 P1 = c[i1].point_a;
  // The cross product along the normal is twice the area of the triangle P0 P1 p, so this picks
  // the point that makes the patch widest.
  std::uint64_t i2 = pick([&](Vec3 p) { return std::fabs(dot(cross(P1 - P0, p - P0), normal)); }, i0, i1, n);
  const Vec3 P2 = c[i2].point_a;
  const float base = std::fabs(dot(cross(P1 - P0, P2 - P0), normal));
  // Scores how far p enlarges the triangle: inside it the three areas add up to base and the score
  // is 0. For corners (0,0), (1,0), (0,1) base is 1, and the point (1,1) scores 1 + 1 + 1 - 1 = 2.
  std::uint64_t i3 = pick(
      [&](Vec3 p) {
        return std::fabs(dot(cross(P0 - P2, p - P2), normal)) +
               std::fabs(dot(cross(P2 - P1, p - P1), normal)) +
               std::fabs(dot(cross(P1 - P0, p - P0), normal)) - base;
      },
      i0, i1, i2);
  for (std::uint64_t i : {i0, i1, i2, i3}) out.points[out.count++] = c[i];
  return out;
}

std::array<Vec3, 3> triangle_to_world(const std::array<Vec3, 3>& t, const PosedShape& pose) {
  return {pose.position + pose.rotation.rotate(t[0]), pose.position + pose.rotation.rotate(t[1]),
          pose.position + pose.rotation.rotate(t[2])};
}

void make_manifold(std::uint32_t a, std::uint32_t b, const ManifoldBody& body_a, const ManifoldBody& body_b,
                   std::span<const Manifold> previous, std::uint32_t feature, const ContactSet& set,
                   std::vector<Manifold>& out) {
  // previous.size() stands for no match. A match needs the same bodies in the same order and the
  // same feature, so a contact that moves to another triangle starts without old impulses.
  std::size_t old_index = previous.size();
  for (std::size_t k = 0; k < previous.size(); ++k) {
    const Manifold& m = previous[k];
    if (m.a == a && m.b == b && m.feature == feature) {
      old_index = k;
      break;
    }
  }
  // `previous` may be part of `out`: growing it would move the old manifold,
  // so the pointer is taken after the new one is in place.
  const bool aliased = !previous.empty() && !out.empty() &&
                       std::less_equal<const Manifold*>{}(out.data(), previous.data()) &&
                       std::less<const Manifold*>{}(previous.data(), out.data() + out.size());
  // Kept as an offset because it survives a reallocation: if previous starts at element 10 of out
  // and the match is its element 2, the old manifold is out[12] afterwards.
  const std::size_t previous_offset = aliased ? static_cast<std::size_t>(previous.data() - out.data()) : 0;
  Manifold& m = out.emplace_back();
  const Manifold* old = old_index == previous.size() ? nullptr
                        : aliased                    ? &out[previous_offset + old_index]
                                                     : &previous[old_index];
  m.a = a;
  m.b = b;
  m.feature = feature;
  m.normal = set.normal;
  m.count = set.count < 4 ? set.count : 4;
  // The geometric mean lets a frictionless body make the whole contact frictionless; 0.9 and 0.4
  // give 0.6. Restitution and rolling resistance take the larger value instead.
  m.friction = std::sqrt(body_a.friction * body_b.friction);
  m.restitution = std::fmax(body_a.restitution, body_b.restitution);
  m.rolling_resistance = std::fmax(body_a.rolling_resistance, body_b.rolling_resistance);
  // Anchors are stored in the space of body a, so a point that stays in place on it matches its
  // old self after the body has moved or turned.
  const Quat inv = body_a.rotation.conjugate();
  const std::uint64_t count = m.count;
  const std::uint64_t old_count = old == nullptr ? 0 : old->count < 4 ? old->count : 4;
  for (std::uint64_t i = 0; i < count; ++i) {
    ContactPoint& p = m.points[i];
    p.point_a = set.points[i].point_a;
    p.point_b = set.points[i].point_b;
    p.separation = set.points[i].separation;
  }
  if (count <= 1) {
    // One point: the lanes would cost more than they save.
    for (std::uint64_t i = 0; i < count; ++i) {
      ContactPoint& p = m.points[i];
      p.local_anchor = inv.rotate((p.point_a + p.point_b) * 0.5f - body_a.position);
      for (std::uint64_t k = 0; k < old_count; ++k) {
        Vec3 d = p.local_anchor - old->points[k].local_anchor;
        // A squared distance, so points match within 0.02. The first old point in range passes on
        // its impulses, and a new point without a match keeps its initial ones. The order of the
        // sum is the one used in the lanes below.
        if (d.z * d.z + (d.y * d.y + d.x * d.x) < 4e-4f) {
          p.normal_impulse = old->points[k].normal_impulse;
          p.tangent_impulse = old->points[k].tangent_impulse;
          break;
        }
      }
    }
    return;
  }
  // The anchors of all points at once and the old anchors in lanes: each lane
  // does the scalar rotation and distance in the scalar order, to the bit.
  // Every lane is filled, past count from the new manifold's zeroed points
  // and the old one's unread ones, so the lanes are put together in
  // registers: single floats stored into a vector and read back whole wait
  // for the stores. No lane past a count is read.
  Vec3 v[4];
  // Runs over all four points rather than count, since every lane needs a value.
  for (std::uint64_t i = 0; i < 4; ++i) {
    const ContactPoint& p = m.points[i];
    v[i] = (p.point_a + p.point_b) * 0.5f - body_a.position;
  }
  const Lanes vx{v[0].x, v[1].x, v[2].x, v[3].x};
  const Lanes vy{v[0].y, v[1].y, v[2].y, v[3].y};
  const Lanes vz{v[0].z, v[1].z, v[2].z, v[3].z};
  const float qx = inv.x, qy = inv.y, qz = inv.z, qw = inv.w;
  // The rotation by a unit quaternion (q, w): t = 2 (q x v), then v + w t + q x t, with each lane
  // holding one point.
  const Lanes tx = (qy * vz - qz * vy) * 2.0f;
  const Lanes ty = (qz * vx - qx * vz) * 2.0f;
  const Lanes tz = (qx * vy - qy * vx) * 2.0f;
  const Lanes ax = vx + tx * qw + (qy * tz - qz * ty);
  const Lanes ay = vy + ty * qw + (qz * tx - qx * tz);
  const Lanes az = vz + tz * qw + (qx * ty - qy * tx);
  Lanes ox{}, oy{}, oz{};
  if (old_count != 0) {
    const auto& o = old->points;
    ox = Lanes{o[0].local_anchor.x, o[1].local_anchor.x, o[2].local_anchor.x, o[3].local_anchor.x};
    oy = Lanes{o[0].local_anchor.y, o[1].local_anchor.y, o[2].local_anchor.y, o[3].local_anchor.y};
    oz = Lanes{o[0].local_anchor.z, o[1].local_anchor.z, o[2].local_anchor.z, o[3].local_anchor.z};
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    ContactPoint& p = m.points[i];
    p.local_anchor = {ax[i], ay[i], az[i]};
    if (old_count == 0) continue;
    // Compares one new anchor with the four old ones at once.
    const Lanes dx = ax[i] - ox;
    const Lanes dy = ay[i] - oy;
    const Lanes dz = az[i] - oz;
    const LaneBits near = dz * dz + (dy * dy + dx * dx) < 4e-4f;
    // Stops at old_count, because the lanes past it may hold anything, and takes the lowest
    // matching index as the scalar path does.
    for (std::uint64_t k = 0; k < old_count; ++k) {
      if (near[k] != 0) {
        p.normal_impulse = old->points[k].normal_impulse;
        p.tangent_impulse = old->points[k].tangent_impulse;
        break;
      }
    }
  }
}

void collide(const PosedShape& a, const PosedShape& b, float margin, const ShapeStores& stores,
             std::vector<std::uint32_t>& scratch, ContactCallback on_contact) {
  const ShapeKind ka = a.shape.kind();
  const ShapeKind kb = b.shape.kind();
  auto in_s = [](ShapeKind k) { return k == ShapeKind::Plane || is_triangle_side(k); };
  // Neither side would have a convex core to test with. Past this line at most one side is made of
  // triangles, so the choice below is unambiguous.
  if (in_s(ka) && in_s(kb)) return;
  const PosedShape* triangle_side = nullptr;
  const PosedShape* convex_side = nullptr;
  bool swap = false;
  if (is_triangle_side(ka)) {
    triangle_side = &a;
    convex_side = &b;
    // triangle_contact works with the convex side first, so its sets must be flipped when the
    // triangles belong to a.
    swap = true;
  } else if (is_triangle_side(kb)) {
    triangle_side = &b;
    convex_side = &a;
  }
  if (triangle_side == nullptr) {
    // Feature 0 is for pairs without triangles; triangle_contact reports the triangle index plus
    // 1, so the two never meet.
    if (auto set = shape_pair(a, b, margin, stores)) on_contact(0, *set);
    return;
  }
  // Grown by the margin so that triangles not yet touched but within it are gathered too.
  Aabb box =
      convex_side->shape.world_aabb(convex_side->position, convex_side->rotation, stores).grown(margin);
  gather_triangles(*triangle_side, box, stores, scratch);
  // on_contact runs inside this loop, so it must not change scratch.
  for (std::uint32_t index : scratch) {
    triangle_contact(*convex_side, *triangle_side, margin, stores,
                     triangle_record(*triangle_side, stores, index), swap, on_contact);
  }
}

void triangle_contact(const PosedShape& convex_side, const PosedShape& triangle_side, float margin,
                      const ShapeStores& stores, const TriangleRecord& triangle, bool swapped_pair,
                      ContactCallback on_contact) {
  const std::array<Vec3, 3> v = triangle_to_world(triangle.corners, triangle_side);
  const Vec3 n = world_triangle_normal(v);
  if (n == Vec3{}) return;
  auto c = convex_shape(convex_side, stores.hulls);
  if (!c) return;
  // Triangles are one-sided: once the shape's position is behind the face, this triangle no longer
  // pushes it.
  if (dot(convex_side.position - v[0], n) < 0.0f) return;
  const ConvexShape tri{ConvexShape::Triangle{v[0], v[1], v[2], n}};
  auto g = convex::gjk_epa_manifold(c->core, c->radius, tri, 0.0f, margin);
  if (!g) return;
  // 1 when the contact normal goes straight into the face, smaller the more it tilts toward an
  // edge or corner. The threshold of 0.9999 allows about 0.8 degrees.
  const float cosine = -dot(n, g->normal);
  bool keep = cosine >= 0.9999f;
  // A tilted normal is kept only where the deepest point lies at a flagged edge. At other edges it
  // would push a shape sideways while it slides from one triangle to the next.
  if (!keep && cosine > 0.0f && g->count > 0) {
    std::uint64_t deepest = 0;
    for (std::uint64_t i = 1; i < g->count; ++i) {
      if (detail::total_less(g->points[i].separation, g->points[deepest].separation)) deepest = i;
    }
    const Vec3 q = g->points[deepest].point_b;
    const Vec3 e1 = v[1] - v[0], e2 = v[2] - v[0];
    float d00 = dot(e1, e1), d11 = dot(e2, e2), d01 = dot(e1, e2);
    float den = d00 * d11 - d01 * d01;
    // den is the squared length of the cross product of the two edges; for a sliver the weights
    // would be meaningless, so the face normal is used instead.
    if (!(std::fabs(den) < 1e-20f)) {
      float d20 = dot(e1, q - v[0]);
      float d21 = dot(e2, q - v[0]);
      float beta = (d11 * d20 - d01 * d21) / den;
      float gamma = (d00 * d21 - d01 * d20) / den;
      float alpha = 1.0f - beta - gamma;
      // alpha, beta and gamma are the weights of v0, v1 and v2, and each falls to 0 on the edge
      // opposite its corner. For corners (0,0), (1,0), (0,1) the point (0.5, 0.005) has gamma
      // 0.005, so only the flag of edge v0_v1 can keep the normal.
      keep = ((triangle.edge_flags & edge_v0_v1) != 0 && gamma < 0.01f) ||
             ((triangle.edge_flags & edge_v1_v2) != 0 && alpha < 0.01f) ||
             ((triangle.edge_flags & edge_v2_v0) != 0 && beta < 0.01f);
    }
  }
  ContactSet set;
  if (keep) {
    set = *g;
  } else {
    // Replaces the contact by one along the face normal, at the convex shape's lowest point over
    // the triangle's plane. depth is signed: a point 0.02 below the plane gives -0.02, and p - n *
    // depth puts the second point back on the plane.
    const Vec3 p = c->core.support(-n) - n * c->radius;
    const float depth = dot(p - v[0], n);
    if (!(depth <= margin)) return;
    set = ContactSet::single(-n, {p, p - n * depth, depth});
  }
  if (swapped_pair) set.flip();
  on_contact(triangle.index + 1, set);
}

// Moves the shape forward along motion by as much as the current gap allows, measures again and
// repeats. The result is a fraction of motion; the rotation stays fixed. A shape within the margin
// at the start gives nothing, since there is no impact left to find.
std::optional<float> convex_time_of_impact(const PosedShape& moving, Vec3 motion,
                                           const ConvexShape& other_core, float other_radius, float margin,
                                           std::span<const ConvexHull> hulls) {
  float t = 0.0f;
  int advances = 0;
  for (;;) {
    PosedShape at{moving.shape, moving.position + motion * t, moving.rotation};
    auto core = convex_shape(at, hulls);
    if (!core) return std::nullopt;
    auto cp = convex::closest_points(core->core, other_core);
    if (!cp) return advances > 0 ? std::optional<float>(t) : std::nullopt;
    const float gap = cp->distance - core->radius - other_radius;
    const Vec3 u = (cp->point_b - cp->point_a) / cp->distance;
    if (gap <= margin) return advances > 0 ? std::optional<float>(t) : std::nullopt;
    const float closing = dot(motion, u);
    // Motion along or away from the direction of the gap cannot close it, because both shapes are
    // convex. The negated test also ends the search on NaN.
    if (!(closing > 1e-9f)) return std::nullopt;
    // With a gap of 1.01, a margin of 0.01 and a motion of 2 straight at the other shape, t grows
    // by 1 / 2 = 0.5. For slanted motion the advance falls short of the impact and never passes
    // it, so more rounds follow.
    t = t + (gap - margin) / closing;
    if (!(t < 1.0f)) return std::nullopt;
    ++advances;
    // Grazing paths can converge slowly. The t reached by now is not past the impact, so it is
    // used as the answer.
    if (advances == 24) return t;
  }
}

std::optional<float> triangle_time_of_impact(const PosedShape& moving, Vec3 motion,
                                             const std::array<Vec3, 3>& world_corners,
                                             std::span<const ConvexHull> hulls, float margin) {
  const Vec3 n = world_triangle_normal(world_corners);
  if (n == Vec3{}) return std::nullopt;
  // Only motion against the front of the face counts, and the next test drops shapes already
  // behind it, matching the one-sided contacts of triangle_contact.
  if (!(dot(motion, n) < 0.0f)) return std::nullopt;
  if (dot(moving.position - world_corners[0], n) < 0.0f) return std::nullopt;
  const ConvexShape tri{ConvexShape::Triangle{world_corners[0], world_corners[1], world_corners[2], n}};
  return convex_time_of_impact(moving, motion, tri, 0.0f, margin, hulls);
}

std::optional<float> time_of_impact(const PosedShape& moving, Vec3 motion, const PosedShape& other,
                                    const ShapeStores& stores, float margin,
                                    std::vector<std::uint32_t>& scratch) {
  auto core = convex_shape(moving, stores.hulls);
  if (!core) return std::nullopt;
  const ShapeKind ko = other.shape.kind();
  if (is_triangle_side(ko)) {
    Aabb start = moving.shape.world_aabb(moving.position, moving.rotation, stores);
    Aabb end = moving.shape.world_aabb(moving.position + motion, moving.rotation, stores);
    // The rotation does not change during the motion, so the box around the start and end boxes
    // covers the whole path.
    Aabb swept{ostrel_math::min(start.min, end.min), ostrel_math::max(start.max, end.max)};
    gather_triangles(other, swept.grown(margin), stores, scratch);
    std::optional<float> best;
    for (std::uint32_t index : scratch) {
      const TriangleRecord rec = triangle_record(other, stores, index);
      auto t = triangle_time_of_impact(moving, motion, triangle_to_world(rec.corners, other), stores.hulls,
                                       margin);
      // Every gathered triangle is tried, because the indices come in no order of impact time.
      if (t && (!best || *t < *best)) best = t;
    }
    return best;
  }
  if (ko == ShapeKind::Plane) {
    const Vec3 n = other.rotation.rotate(up);
    // The point of the shape that reaches the plane first; it stays the same one throughout, as
    // the shape does not turn.
    const Vec3 p = core->core.support(-n) - n * core->radius;
    const float d0 = dot(p - other.position, n);
    const float d1 = d0 + dot(motion, n);
    // The distance changes linearly, so one division gives the time: from 1 to -1 with a margin of
    // 0.01 it is 0.99 / 2 = 0.495. A shape that starts within the margin gives nothing, as in
    // convex_time_of_impact.
    if (d0 > margin && d1 < margin) return (d0 - margin) / (d0 - d1);
    return std::nullopt;
  }
  auto oc = convex_shape(other, stores.hulls);
  if (!oc) return std::nullopt;
  return convex_time_of_impact(moving, motion, oc->core, oc->radius, margin, stores.hulls);
}

}  // namespace ostrel_physics::collide
