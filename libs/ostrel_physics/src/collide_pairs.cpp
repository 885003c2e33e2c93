// Closed-form pairs of spheres, capsules and planes.

#include <cmath>
#include <cstddef>

#include "ostrel_physics/collide.hpp"
#include "shape_math.hpp"

namespace ostrel_physics::collide {

using detail::clampf;
using ostrel_math::dot;
using ostrel_math::length_squared;

namespace {

// A capsule's axis and a plane's normal both run along local y, so rotating this vector by a
// shape's pose gives either. It is also the fallback normal when a sphere's centre offers no
// direction.
constexpr Vec3 up{0.0f, 1.0f, 0.0f};

struct CapsuleAxis {
  Vec3 s0;
  Vec3 s1;
  float radius;
};

// Puts the segment's ends half_height either side of the position, with the round caps beyond
// them. A half_height of 1 and a radius of 0.5 therefore span 3 units from tip to tip.
CapsuleAxis capsule_axis(const PosedShape& s) {
  const auto& c = std::get<Shape::Capsule>(s.shape.value);
  Vec3 u = s.rotation.rotate(up);
  return {s.position - u * c.half_height, s.position + u * c.half_height, c.radius};
}

ContactSet one_point(Vec3 normal, Vec3 point_a, Vec3 point_b) {
  ContactSet set;
  set.normal = normal;
  // The normal has to be set first, because add_point measures the separation along it.
  set.add_point(point_a, point_b);
  return set;
}

}  // namespace

std::optional<ContactSet> sphere_sphere(const PosedShape& a, const PosedShape& b, float margin) {
  float ra = std::get<Shape::Sphere>(a.shape.value).radius;
  float rb = std::get<Shape::Sphere>(b.shape.value).radius;
  Vec3 d = b.position - a.position;
  // Comparing squares rejects a distant pair before the square root, and needs a reach that is not
  // negative. Radii 1 and 2 with margin 0.1 give a reach of 3.1, so centres 3.05 apart still yield
  // a contact, with separation 0.05.
  float reach = ra + rb + margin;
  if (length_squared(d) > reach * reach) return std::nullopt;
  float dist = std::sqrt(length_squared(d));
  Vec3 n = dist > 1e-6f ? d / dist : up;
  return one_point(n, a.position + n * ra, b.position - n * rb);
}

std::optional<ContactSet> sphere_box(const PosedShape& a, const PosedShape& b, float margin) {
  const Vec3 c = a.position;
  const float r = std::get<Shape::Sphere>(a.shape.value).radius;
  const Vec3 h3 = detail::abs3(std::get<Shape::Box>(b.shape.value).half_extents);
  const Vec3 A[3] = {detail::axis_x(b.rotation), detail::axis_y(b.rotation), detail::axis_z(b.rotation)};
  const float h[3] = {h3.x, h3.y, h3.z};
  float l[3], q[3], m[3] = {0.0f, 0.0f, 0.0f};
  for (int i = 0; i < 3; ++i) {
    // Works in the box's frame: l is the sphere's centre along each box axis and q its clamp to
    // the half extents, so q is the box point nearest the centre. If nothing was clamped, the
    // centre is inside.
    l[i] = dot(c - b.position, A[i]);
    q[i] = clampf(l[i], -h[i], h[i]);
  }
  Vec3 v{l[0] - q[0], l[1] - q[1], l[2] - q[2]};
  if (length_squared(v) > 1e-12f) {
    float dist = std::sqrt(length_squared(v));
    if (dist - r > margin) return std::nullopt;
    m[0] = v.x / dist;
    m[1] = v.y / dist;
    m[2] = v.z / dist;
  } else {
    // With the centre inside or on the surface, the face with the least room decides the normal;
    // ties favour x, then y. For half extents 1, 2, 3 and a centre at (0.8, 0, 0) the rooms are
    // 0.2, 2, 3, so q moves to x = 1, and a radius of 0.5 gives separation -0.7.
    float room[3];
    for (int i = 0; i < 3; ++i) room[i] = h[i] - std::fabs(l[i]);
    int k = (room[0] <= room[1] && room[0] <= room[2]) ? 0 : (room[2] < room[1] ? 2 : 1);
    float s = l[k] < 0.0f ? -1.0f : 1.0f;
    q[k] = s * h[k];
    m[k] = s;
  }
  Vec3 B = b.position + A[0] * q[0] + A[1] * q[1] + A[2] * q[2];
  Vec3 N = A[0] * m[0] + A[1] * m[1] + A[2] * m[2];
  Vec3 pa = c - N * r;
  float separation = -dot(B - pa, N);
  // Written as a negation so that a NaN separation counts as no contact.
  if (!(separation <= margin)) return std::nullopt;
  return ContactSet::single(-N, {pa, B, separation});
}

std::optional<ContactSet> sphere_capsule(const PosedShape& a, const PosedShape& b, float margin) {
  const Vec3 c = a.position;
  const float rs = std::get<Shape::Sphere>(a.shape.value).radius;
  const CapsuleAxis cap = capsule_axis(b);
  Vec3 seg = cap.s1 - cap.s0;
  float ss = length_squared(seg);
  float t = ss <= 1e-12f ? 0.0f : clampf(dot(c - cap.s0, seg) / ss, 0.0f, 1.0f);
  Vec3 Q = cap.s0 + seg * t;
  Vec3 d = Q - c;
  float reach = margin + cap.radius + rs;
  if (length_squared(d) > reach * reach) return std::nullopt;
  float dist = std::sqrt(length_squared(d));
  Vec3 n = dist > 1e-6f ? d / dist : up;
  return one_point(n, c + n * rs, Q - n * cap.radius);
}

// Solves for the infinite lines first, with s along p and t along q, then clamps to the segments.
// A segment no longer than 1e-6 is treated as a point, which keeps a and e out of the divisions
// when they vanish.
std::pair<Vec3, Vec3> closest_segment_points(Vec3 p0, Vec3 p1, Vec3 q0, Vec3 q1) {
  const float eps = 1e-12f;
  Vec3 d1 = p1 - p0, d2 = q1 - q0, r = p0 - q0;
  float a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
  float s = 0.0f, t = 0.0f;
  if (a <= eps && e <= eps) return {p0, q0};
  if (a <= eps) {
    s = 0.0f;
    t = clampf(f / e, 0.0f, 1.0f);
  } else {
    float c = dot(d1, r);
    if (e <= eps) {
      t = 0.0f;
      s = clampf(-c / a, 0.0f, 1.0f);
    } else {
      float b = dot(d1, d2);
      float denom = a * e - b * b;
      s = denom > eps ? clampf((b * f - c * e) / denom, 0.0f, 1.0f) : 0.0f;
      t = (b * s + f) / e;
      // When t leaves its segment it is clamped, and s must then be solved again for that end, or
      // the pair would no longer be the closest.
      if (t < 0.0f) {
        t = 0.0f;
        s = clampf(-c / a, 0.0f, 1.0f);
      } else if (t > 1.0f) {
        t = 1.0f;
        s = clampf((b - c) / a, 0.0f, 1.0f);
      }
    }
  }
  return {p0 + d1 * s, q0 + d2 * t};
}

std::optional<ContactSet> capsule_capsule(const PosedShape& a, const PosedShape& b, float margin) {
  const CapsuleAxis ca = capsule_axis(a);
  const CapsuleAxis cb = capsule_axis(b);
  auto [c1, c2] = closest_segment_points(ca.s0, ca.s1, cb.s0, cb.s1);
  Vec3 d = c2 - c1;
  float dist = std::sqrt(length_squared(d));
  if (dist - ca.radius - cb.radius > margin) return std::nullopt;
  const Vec3 dA = ca.s1 - ca.s0;
  const Vec3 dB = cb.s1 - cb.s0;
  Vec3 N;
  if (dist > 1e-6f) {
    N = d / dist;
  } else {
    // Crossing axes give no direction, so a normal square to a's axis is used. A vertical axis
    // makes the cross product vanish, and x is square to that one.
    Vec3 side = ostrel_math::cross(dA, up);
    N = length_squared(side) > 1e-8f ? ostrel_math::normalize(side) : Vec3{1.0f, 0.0f, 0.0f};
  }
  ContactSet set;
  set.normal = N;
  float aa = length_squared(dA), bb = length_squared(dB);
  if (aa > 1e-8f && bb > 1e-8f &&
      std::fabs(dot(dA * (1.0f / std::sqrt(aa)), dB * (1.0f / std::sqrt(bb)))) > 0.995f) {
    // Axes within about 5.7 degrees of parallel can get two contacts, which stops a resting
    // capsule from pivoting on one. b's ends are projected onto a: with a from x = 0 to 4 and b
    // from 2 to 6, t0 is 0.5 and t1 clamps to 1, giving points at x = 2 and 4.
    float t0 = clampf(dot(cb.s0 - ca.s0, dA) / aa, 0.0f, 1.0f);
    float t1 = clampf(dot(cb.s1 - ca.s0, dA) / aa, 0.0f, 1.0f);
    if (std::fabs(t0 - t1) > 0.001f) {
      for (float t : {t0, t1}) {
        Vec3 P = ca.s0 + dA * t;
        float s = clampf(dot(P - cb.s0, dB) / bb, 0.0f, 1.0f);
        Vec3 Q = cb.s0 + dB * s;
        Vec3 pa = P + N * ca.radius;
        Vec3 pb = Q - N * cb.radius;
        if (dot(pb - pa, N) <= margin) set.add_point(pa, pb);
      }
      if (set.count > 0) return set;
    }
  }
  set.add_point(c1 + N * ca.radius, c2 - N * cb.radius);
  return set;
}

std::optional<ContactSet> sphere_plane(const PosedShape& a, const PosedShape& b, float margin) {
  const Vec3 c = a.position;
  const float r = std::get<Shape::Sphere>(a.shape.value).radius;
  const Vec3 n = b.rotation.rotate(up);
  float d = dot(c - b.position, n);
  // d is signed, so the plane bounds a solid half-space: a centre far behind it still gives a
  // contact, with a deeply negative separation.
  if (d - r > margin) return std::nullopt;
  return ContactSet::single(-n, {c - n * r, c - n * d, d - r});
}

std::optional<ContactSet> capsule_plane(const PosedShape& a, const PosedShape& b, float margin) {
  const CapsuleAxis cap = capsule_axis(a);
  const Vec3 n = b.rotation.rotate(up);
  ContactSet set;
  set.normal = -n;
  for (Vec3 E : {cap.s0, cap.s1}) {
    float d = dot(E - b.position, n);
    if (d - cap.radius <= margin) set.points[set.count++] = {E - n * cap.radius, E - n * d, d - cap.radius};
  }
  if (set.count == 0) return std::nullopt;
  return set;
}

std::optional<ContactSet> box_plane(const PosedShape& a, const PosedShape& b, float margin) {
  const Vec3 h = detail::abs3(std::get<Shape::Box>(a.shape.value).half_extents);
  const Vec3 A0 = detail::axis_x(a.rotation), A1 = detail::axis_y(a.rotation),
             A2 = detail::axis_z(a.rotation);
  const Vec3 n = b.rotation.rotate(up);
  // Eight corners at most: a small list, not the general candidate buffer
  // that would be cleared on every call.
  ContactSetPoint candidates[8];
  std::size_t count = 0;
  for (int i = 0; i < 8; ++i) {
    // The three low bits of i pick the signs, so the loop visits each corner once: i = 5 is +x,
    // -y, +z.
    float s0 = (i & 4) != 0 ? 1.0f : -1.0f;
    float s1 = (i & 2) != 0 ? 1.0f : -1.0f;
    float s2 = (i & 1) != 0 ? 1.0f : -1.0f;
    Vec3 C = a.position + A0 * (s0 * h.x) + A1 * (s1 * h.y) + A2 * (s2 * h.z);
    float d = dot(C - b.position, n);
    if (d <= margin) candidates[count++] = {C, C - n * d, d};
  }
  if (count == 0) return std::nullopt;
  return reduce_manifold(std::span<const ContactSetPoint>(candidates, count), -n);
}

std::optional<ContactSet> hull_plane(const PosedShape& a, const PosedShape& b, float margin,
                                     std::span<const ConvexHull> hulls) {
  const HullId id = std::get<Shape::Hull>(a.shape.value).id;
  // An id outside the table means no contact instead of a read past its end.
  if (id.value >= hulls.size()) return std::nullopt;
  const ConvexHull& hull = hulls[id.value];
  const Vec3 n = b.rotation.rotate(up);
  ContactCandidates candidates;
  for (const Vec3& v : hull.vertices) {
    Vec3 V = a.position + a.rotation.rotate(v);
    float d = dot(V - b.position, n);
    if (d <= margin) candidates.add(V, V - n * d, d);
  }
  if (candidates.count == 0) return std::nullopt;
  return reduce_manifold(candidates, -n);
}

}  // namespace ostrel_physics::collide
