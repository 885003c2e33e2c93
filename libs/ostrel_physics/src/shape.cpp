/*
 * Gives a shape its text form, its world bounds and its ray hits for a given position and
 * rotation. The kind picks the code: spheres, boxes, capsules and planes carry their own sizes,
 * while hulls, meshes and heightfields carry an id that is looked up in the ShapeStores passed in.
 * For those three the ray is turned into local space, cast there, and the normal turned back.
 * Distances are shared by all kinds as lengths, so the ray direction must be a unit vector and the
 * rotation a unit quaternion.
 */
#include "ostrel_physics/shape.hpp"

#include <cmath>

#include "ostrel_log/fatal.hpp"
#include "ostrel_log/format.hpp"
#include "shape_math.hpp"

namespace ostrel_physics {

using detail::abs3;
using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length_squared;

void HullId::fmt(std::string& out) const {
  out += ostrel_log::format("HullId({})", value);
}
void TriMeshId::fmt(std::string& out) const {
  out += ostrel_log::format("TriMeshId({})", value);
}
void HeightfieldId::fmt(std::string& out) const {
  out += ostrel_log::format("HeightfieldId({})", value);
}

void Shape::fmt(std::string& out) const {
  struct Writer {
    std::string& out;
    void operator()(const Sphere& s) const { out += ostrel_log::format("Sphere({})", s.radius); }
    void operator()(const Box& s) const { out += ostrel_log::format("Box({})", s.half_extents); }
    void operator()(const Capsule& s) const {
      out += ostrel_log::format("Capsule({}, {})", s.radius, s.half_height);
    }
    void operator()(const Plane&) const { out += "Plane"; }
    void operator()(const Hull& s) const { out += ostrel_log::format("Hull({})", s.id); }
    void operator()(const Mesh& s) const { out += ostrel_log::format("Mesh({})", s.id); }
    void operator()(const Heightfield& s) const { out += ostrel_log::format("Heightfield({})", s.id); }
  };
  // The visitor needs an overload for each alternative of the variant; a new shape without one
  // does not compile.
  std::visit(Writer{out}, value);
}

namespace {

// The id is a plain index into the store, checked before it is read. The reference points into the
// store's array and lasts only as long as that element stays in place.
const ConvexHull& hull_of(const ShapeStores& stores, HullId id) {
  if (id.value >= stores.hulls.size()) ostrel_log::fatal("{} is not in the shape stores", id);
  return stores.hulls[id.value];
}
const TriMesh& mesh_of(const ShapeStores& stores, TriMeshId id) {
  if (id.value >= stores.meshes.size()) ostrel_log::fatal("{} is not in the shape stores", id);
  return stores.meshes[id.value];
}
const HeightfieldData& heightfield_of(const ShapeStores& stores, HeightfieldId id) {
  if (id.value >= stores.heightfields.size()) ostrel_log::fatal("{} is not in the shape stores", id);
  return stores.heightfields[id.value];
}

Aabb around(Vec3 p, Vec3 e) {
  return {p - e, p + e};
}

// The ray against a sphere of centre c; t clamped to 0 from inside.
std::optional<ShapeRayHit> ray_sphere(Vec3 c, float r, Vec3 origin, Vec3 d, float max_distance) {
  // Solves t^2 + 2bt + cc = 0, where the factor of t^2 is left out because d has length 1. A unit
  // sphere at the origin and a ray from x = -3 along +x give b = -3, cc = 8 and disc = 1, so t =
  // 2.
  Vec3 m = origin - c;
  float b = dot(m, d);
  float cc = dot(m, m) - r * r;
  // Outside the sphere and heading away from it.
  if (cc > 0.0f && b > 0.0f) return std::nullopt;
  float disc = b * b - cc;
  if (disc < 0.0f) return std::nullopt;
  float t = -b - std::sqrt(disc);
  // The nearer root is negative when the ray starts inside. The normal then points from the centre
  // to the origin of the ray, or is zero at the centre itself.
  if (!(t > 0.0f)) t = 0.0f;
  if (t > max_distance) return std::nullopt;
  Vec3 n = origin + d * t - c;
  float len = std::sqrt(length_squared(n));
  Vec3 normal = len > 1e-12f ? n / len : Vec3{};
  return ShapeRayHit{t, normal};
}

std::optional<ShapeRayHit> ray_box(Vec3 h, Vec3 p, Quat q, Vec3 origin, Vec3 d, float max_distance) {
  // In the box's own frame the faces are aligned with the axes. Rotation keeps lengths, so t needs
  // no conversion afterwards.
  Quat inv = q.conjugate();
  Vec3 o = inv.rotate(origin - p);
  Vec3 dl = inv.rotate(d);
  float t_min = 0.0f;
  float t_max = max_distance;
  int axis = 0;
  float sign = 1.0f;
  for (int k = 0; k < 3; ++k) {
    float ok = detail::component(o, k);
    float dk = detail::component(dl, k);
    float hk = detail::component(h, k);
    // Parallel to this pair of faces: the ray misses if it starts outside them, and otherwise they
    // set no limit.
    if (std::fabs(dk) < 1e-12f) {
      if (std::fabs(ok) > hk) return std::nullopt;
      continue;
    }
    float t1 = (-hk - ok) / dk;
    float t2 = (hk - ok) / dk;
    float near = t1 < t2 ? t1 : t2;
    float far = t1 < t2 ? t2 : t1;
    // The last face plane crossed on the way in gives the normal. A ray that starts inside has no
    // near value above 0, so it reports distance 0 with the local +x axis as normal.
    if (near > t_min) {
      t_min = near;
      axis = k;
      // t1 belongs to the negative face. Coming from x = 3 along -x at a half extent of 1, t1 is 4
      // and t2 is 2, so the ray enters by the positive face and the sign is +1.
      sign = t1 > t2 ? 1.0f : -1.0f;
    }
    t_max = far < t_max ? far : t_max;
    if (t_min > t_max) return std::nullopt;
  }
  Vec3 local;
  if (axis == 0) local.x = sign;
  if (axis == 1) local.y = sign;
  if (axis == 2) local.z = sign;
  return ShapeRayHit{t_min, q.rotate(local)};
}

std::optional<ShapeRayHit> ray_capsule(float r, float hh, Vec3 p, Quat q, Vec3 origin, Vec3 d,
                                       float max_distance) {
  // The capsule's axis is its local y; A and B are the centres of the end spheres.
  Vec3 a = q.rotate(Vec3{0.0f, 1.0f, 0.0f});
  Vec3 A = p - a * hh;
  Vec3 B = p + a * hh;
  Vec3 e = B - A;
  float ee = dot(e, e);
  {
    // A ray that starts inside hits at 0, the normal from the axis toward the origin.
    float s = ee > 0.0f ? detail::clampf(dot(origin - A, e) / ee, 0.0f, 1.0f) : 0.0f;
    Vec3 n = origin - (A + e * s);
    if (dot(n, n) <= r * r) {
      float len = std::sqrt(length_squared(n));
      return ShapeRayHit{0.0f, len > 1e-12f ? n / len : Vec3{}};
    }
  }
  // An end sphere can be met at a point within the cylinder part, but the cylinder's surface is
  // then met earlier, so taking the nearest of the hits gives the outer surface.
  std::optional<ShapeRayHit> best = ray_sphere(A, r, origin, d, max_distance);
  if (auto hb = ray_sphere(B, r, origin, d, max_distance); hb && (!best || hb->t < best->t)) best = hb;
  // A capsule of half height 0 is a sphere: the end spheres cover it.
  if (ee > 0.0f) {
    Vec3 m = origin - A;
    // Removing the part along the axis leaves a ray against a circle of radius r. A ray parallel
    // to the axis has nothing left and can meet only the end spheres.
    Vec3 m_perp = m - e * (dot(m, e) / ee);
    Vec3 d_perp = d - e * (dot(d, e) / ee);
    float a2 = dot(d_perp, d_perp);
    if (a2 > 1e-12f) {
      float b2 = 2.0f * dot(m_perp, d_perp);
      float c2 = dot(m_perp, m_perp) - r * r;
      float disc = b2 * b2 - 4.0f * a2 * c2;
      if (disc >= 0.0f) {
        float t = (-b2 - std::sqrt(disc)) / (2.0f * a2);
        if (t >= 0.0f && t <= max_distance) {
          Vec3 x = origin + d * t;
          float s = dot(x - A, e) / ee;
          // The quadratic describes an endless cylinder; s keeps the stretch between the two end
          // centres.
          if (s >= 0.0f && s <= 1.0f) {
            Vec3 n = x - (A + e * s);
            float len = std::sqrt(length_squared(n));
            Vec3 normal = len > 1e-12f ? n / len : Vec3{};
            if (!best || t < best->t) best = ShapeRayHit{t, normal};
          }
        }
      }
    }
  }
  return best;
}

std::optional<ShapeRayHit> ray_hull(const ConvexHull& hull, Vec3 o, Vec3 d, float max_distance) {
  // Clips the ray against the face planes, whose normals point outward: it enters the hull at the
  // latest entry and leaves at the earliest exit.
  float t_enter = 0.0f;
  float t_exit = max_distance;
  Vec3 normal;
  bool entered = false;
  for (const HullFace& f : hull.faces) {
    float a = dot(f.normal, d);
    float b = f.offset - dot(f.normal, o);
    // Parallel to the plane; a negative b means the origin is on its outer side, so the whole ray
    // is.
    if (std::fabs(a) < 1e-12f) {
      if (b < 0.0f) return std::nullopt;
      continue;
    }
    float t = b / a;
    // Moving against the normal is an entry. For a face at x = 1 and a ray from x = 3 along -x, a
    // is -1, b is -2 and t is 2.
    if (a < 0.0f) {
      if (t > t_enter) {
        t_enter = t;
        normal = f.normal;
        entered = true;
      }
    } else {
      t_exit = t < t_exit ? t : t_exit;
    }
    if (t_exit < t_enter) return std::nullopt;
  }
  // A ray that starts inside enters through no face and gets no hit, unlike spheres, boxes and
  // capsules, which report distance 0.
  if (!entered || normal == Vec3{}) return std::nullopt;
  return ShapeRayHit{t_enter, normal};
}

}  // namespace

Aabb Shape::local_box_to_world(Vec3 local_min, Vec3 local_max, Vec3 position, Quat rotation) {
  // The box need not be centred on the origin, so its centre is rotated apart from its half size.
  // The absolute axes add up the farthest reach in each direction: a unit half size turned 45
  // degrees about y reaches about 1.414 in x and z.
  Vec3 c = (local_min + local_max) * 0.5f;
  Vec3 h = (local_max - local_min) * 0.5f;
  Vec3 cx = detail::axis_x(rotation);
  Vec3 cy = detail::axis_y(rotation);
  Vec3 cz = detail::axis_z(rotation);
  Vec3 centre = position + (cx * c.x + cy * c.y + cz * c.z);
  Vec3 e = abs3(cx) * h.x + abs3(cy) * h.y + abs3(cz) * h.z;
  return around(centre, e);
}

Aabb Shape::world_aabb(Vec3 p, Quat q, const ShapeStores& stores) const {
  switch (kind()) {
    case ShapeKind::Sphere: {
      float r = std::get<Sphere>(value).radius;
      return around(p, {r, r, r});
    }
    case ShapeKind::Box: {
      Vec3 h = abs3(std::get<Box>(value).half_extents);
      Vec3 cx = detail::axis_x(q);
      Vec3 cy = detail::axis_y(q);
      Vec3 cz = detail::axis_z(q);
      // Row i of |R| times h.
      Vec3 e{std::fabs(cx.x) * h.x + std::fabs(cy.x) * h.y + std::fabs(cz.x) * h.z,
             std::fabs(cx.y) * h.x + std::fabs(cy.y) * h.y + std::fabs(cz.y) * h.z,
             std::fabs(cx.z) * h.x + std::fabs(cy.z) * h.y + std::fabs(cz.z) * h.z};
      return around(p, e);
    }
    case ShapeKind::Capsule: {
      const Capsule& c = std::get<Capsule>(value);
      Vec3 a = q.rotate(Vec3{0.0f, 1.0f, 0.0f});
      // The reach of the axis segment, widened by the radius on all sides.
      return around(p, Vec3{c.radius, c.radius, c.radius} + abs3(a) * c.half_height);
    }
    case ShapeKind::Plane:
      // A plane has no bounds, so it gets a huge box around its position whatever its rotation.
      return around(p, {1e9f, 1e9f, 1e9f});
    case ShapeKind::Hull: {
      const ConvexHull& h = hull_of(stores, std::get<Hull>(value).id);
      return local_box_to_world(h.aabb_min, h.aabb_max, p, q);
    }
    case ShapeKind::Mesh: {
      const TriMesh& m = mesh_of(stores, std::get<Mesh>(value).id);
      return local_box_to_world(m.local_aabb.min, m.local_aabb.max, p, q);
    }
    case ShapeKind::Heightfield: {
      const HeightfieldData& h = heightfield_of(stores, std::get<Heightfield>(value).id);
      return local_box_to_world(h.local_aabb.min, h.local_aabb.max, p, q);
    }
  }
  return around(p, {});
}

std::optional<ShapeRayHit> Shape::raycast(Vec3 p, Quat q, Vec3 origin, Vec3 d, float max_distance,
                                          const ShapeStores& stores) const {
  switch (kind()) {
    case ShapeKind::Sphere:
      return ray_sphere(p, std::get<Sphere>(value).radius, origin, d, max_distance);
    case ShapeKind::Box:
      return ray_box(abs3(std::get<Box>(value).half_extents), p, q, origin, d, max_distance);
    case ShapeKind::Capsule: {
      const Capsule& c = std::get<Capsule>(value);
      return ray_capsule(c.radius, c.half_height, p, q, origin, d, max_distance);
    }
    case ShapeKind::Plane: {
      Vec3 n = q.rotate(Vec3{0.0f, 1.0f, 0.0f});
      float dn = dot(d, n);
      // Only rays heading into the front, the local +y side, can hit. From behind, t comes out
      // negative and is rejected below. A ray straight down from height 2 gives -2 / -1 = 2.
      if (dn >= -1e-8f) return std::nullopt;
      float t = dot(p - origin, n) / dn;
      if (t >= 0.0f && t <= max_distance) return ShapeRayHit{t, n};
      return std::nullopt;
    }
    case ShapeKind::Hull:
    case ShapeKind::Mesh:
    case ShapeKind::Heightfield: {
      Quat inv = q.conjugate();
      Vec3 o = inv.rotate(origin - p);
      Vec3 dl = inv.rotate(d);
      std::optional<ShapeRayHit> hit;
      if (kind() == ShapeKind::Hull) {
        hit = ray_hull(hull_of(stores, std::get<Hull>(value).id), o, dl, max_distance);
      } else if (kind() == ShapeKind::Mesh) {
        hit = mesh_of(stores, std::get<Mesh>(value).id).raycast(o, dl, max_distance);
      } else {
        hit = heightfield_of(stores, std::get<Heightfield>(value).id).raycast(o, dl, max_distance);
      }
      if (hit) hit->normal = q.rotate(hit->normal);
      return hit;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel_physics
