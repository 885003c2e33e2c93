#include "ostrel_physics/solver.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ostrel_physics/world.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace ostrel_physics {

using ostrel_math::cross;
using ostrel_math::dot;

Softness Softness::make(float hertz, float damping_ratio, float h) {
  if (!std::isfinite(hertz) || !std::isfinite(damping_ratio) || !std::isfinite(h)) return rigid();
  if (hertz == 0.0f) return rigid();
  float zeta = damping_ratio < 0.0f ? 0.0f : damping_ratio;
  float omega = 6.2831855f * hertz;
  float a1 = 2.0f * zeta + h * omega;
  if (a1 == 0.0f) return rigid();
  float a2 = h * omega * a1;
  float d = 1.0f + a2;
  if (d == 0.0f) return rigid();
  float a3 = 1.0f / d;
  Softness s{omega / a1, a2 * a3, a3};
  if (!std::isfinite(s.bias_rate) || !std::isfinite(s.mass_scale) || !std::isfinite(s.impulse_scale))
    return rigid();
  return s;
}

void orthonormal_basis(Vec3 n, Vec3& t1, Vec3& t2) {
  float sigma = n.z < 0.0f ? -1.0f : 1.0f;
  float a = -1.0f / (sigma + n.z);
  float b = n.x * n.y * a;
  t1 = {1.0f + sigma * (n.x * n.x) * a, sigma * b, -sigma * n.x};
  t2 = {b, sigma + (n.y * n.y) * a, -n.y};
}

namespace solver {

namespace {

// The velocity of b's anchor relative to a's.
[[gnu::always_inline]] inline Vec3 relative(Vec3 va, Vec3 wa, Vec3 vb, Vec3 wb, Vec3 ra, Vec3 rb) {
  return (vb + cross(wb, rb)) - (va + cross(wa, ra));
}
// Three floats in the first lanes of an SSE register, the fourth 0. Every
// operation below works lane by lane, or adds lanes in the order the scalar
// vector code does, so each result is the scalar code's to the bit.
using Lanes = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Lanes lanes(Vec3 v) {
  return Lanes{v.x, v.y, v.z, 0.0f};
}
[[gnu::always_inline]] inline Lanes splat(float s) {
  return Lanes{s, s, s, s};
}
[[gnu::always_inline]] inline Vec3 vec3(Lanes v) {
  return {v[0], v[1], v[2]};
}
// (a.y b.z - a.z b.y, a.z b.x - a.x b.z, a.x b.y - a.y b.x), as cross.
[[gnu::always_inline]] inline Lanes cross(Lanes a, Lanes b) {
  const Lanes a_yzx = __builtin_shufflevector(a, a, 1, 2, 0, 3);
  const Lanes a_zxy = __builtin_shufflevector(a, a, 2, 0, 1, 3);
  const Lanes b_yzx = __builtin_shufflevector(b, b, 1, 2, 0, 3);
  const Lanes b_zxy = __builtin_shufflevector(b, b, 2, 0, 1, 3);
  return a_yzx * b_zxy - a_zxy * b_yzx;
}
// (x + y) + z of the products, as dot.
[[gnu::always_inline]] inline float dot(Lanes a, Lanes b) {
  Lanes p = a * b;
  return p[0] + p[1] + p[2];
}
[[gnu::always_inline]] inline Lanes relative(Lanes va, Lanes wa, Lanes vb, Lanes wb, Lanes ra, Lanes rb) {
  return (vb + cross(wb, rb)) - (va + cross(wa, ra));
}

// Body::inv_inertia_times in lanes, with the frame loaded once.
struct InverseInertia {
  Lanes e1;
  Lanes e2;
  Lanes e3;
  Vec3 inv;
  explicit InverseInertia(const Body& b)
      : e1(lanes(b.inertia_frame.cols[0])),
        e2(lanes(b.inertia_frame.cols[1])),
        e3(lanes(b.inertia_frame.cols[2])),
        inv(b.inv_inertia) {}
  [[gnu::always_inline]] Lanes times(Lanes x) const {
    return splat(inv.x * dot(e1, x)) * e1 + splat(inv.y * dot(e2, x)) * e2 + splat(inv.z * dot(e3, x)) * e3;
  }
};

[[gnu::always_inline]] inline Vec3 relative(const Body& a, const Body& b, Vec3 ra, Vec3 rb) {
  return relative(a.velocity, a.angular_velocity, b.velocity, b.angular_velocity, ra, rb);
}

// The radius by which a shape is rounded: the part of its surface whose
// contact point stays on the normal through a core point however it turns.
float rounding_radius(const Body& body) {
  if (const auto* s = body.shape.as<Shape::Sphere>()) return s->radius;
  if (const auto* c = body.shape.as<Shape::Capsule>()) return c->radius;
  return 0.0f;
}

// The row's gap now: its prepared gap followed by how far the two tracked
// points have closed along the normal since then. Every pass reads the
// value this gives, so it is the one place that defines it.
[[gnu::always_inline]] inline float current_separation(const ContactConstraintPoint& p, Vec3 n, Vec3 pa,
                                                       Quat qa, Vec3 pb, Quat qb) {
  return p.base_separation + dot(n, (pb + qb.rotate(p.local_anchor_b)) - (pa + qa.rotate(p.local_anchor_a)));
}

// Fills the points' tracked anchors and prepared gaps. A rounded side is
// tracked by its core point, not by the surface point that turns with it: a
// spinning sphere's surface point swings away from the contact while the
// sphere does not, and tracking it would open a gap that is not there.
void track_point(ContactConstraintPoint& p, const ContactPoint& mp, Vec3 n, const Body& a, const Body& b) {
  const float ra = rounding_radius(a);
  const float rb = rounding_radius(b);
  if (ra > 0.0f || rb > 0.0f) {
    // Separation is (point_b - point_a) . n, so the tracked points, each
    // moved in by its side's radius, start that gap plus both radii apart.
    p.local_anchor_a = a.rotation.conjugate().rotate((mp.point_a - ra * n) - a.position);
    p.local_anchor_b = b.rotation.conjugate().rotate((mp.point_b + rb * n) - b.position);
    p.base_separation = -ra - rb;
  } else {
    p.local_anchor_a = a.rotation.conjugate().rotate(p.anchor_a);
    p.local_anchor_b = b.rotation.conjugate().rotate(p.anchor_b);
    p.base_separation = mp.separation;
  }
}

}  // namespace

void prepare_contacts(const std::vector<Body>& bodies, const std::vector<Manifold>& manifolds,
                      std::vector<ContactConstraint>& constraints, Softness contact_softness,
                      Softness static_softness) {
  constraints.clear();
  // A world that sleeps has no rows: no need to look at its manifolds.
  if (std::none_of(bodies.begin(), bodies.end(), [](const Body& b) { return b.moving(); })) return;
  for (std::size_t mi = 0; mi < manifolds.size(); ++mi) {
    const Manifold& m = manifolds[mi];
    const Body& a = bodies[m.a];
    const Body& b = bodies[m.b];
    bool moving_a = a.moving();
    bool moving_b = b.moving();
    if (m.count == 0 || (!moving_a && !moving_b)) continue;
    ContactConstraint& c = constraints.emplace_back();
    c.manifold = static_cast<std::uint32_t>(mi);
    c.body_a = m.a;
    c.body_b = m.b;
    c.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.count, 4));
    c.moving_a = moving_a;
    c.moving_b = moving_b;
    c.inv_mass_a = moving_a ? a.inv_mass : 0.0f;
    c.inv_mass_b = moving_b ? b.inv_mass : 0.0f;
    float s = 0.0f;
    if (moving_a) s += (a.inv_inertia.x + a.inv_inertia.y + a.inv_inertia.z) / 3.0f;
    if (moving_b) s += (b.inv_inertia.x + b.inv_inertia.y + b.inv_inertia.z) / 3.0f;
    c.rolling_mass = s > 0.0f ? 1.0f / s : 0.0f;
    c.softness = moving_a && moving_b ? contact_softness : static_softness;
    c.normal = m.normal;
    orthonormal_basis(c.normal, c.tangent1, c.tangent2);
    c.friction = m.friction;
    c.restitution = m.restitution;
    c.rolling_resistance = m.rolling_resistance;
    c.rolling_impulse = {};
    const Lanes dirs[3] = {lanes(c.normal), lanes(c.tangent1), lanes(c.tangent2)};
    const InverseInertia inertia_a(a);
    const InverseInertia inertia_b(b);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const ContactPoint& mp = m.points[i];
      ContactConstraintPoint& p = c.points[i];
      Vec3 mid = (mp.point_a + mp.point_b) / 2.0f;
      p.anchor_a = mid - a.position;
      p.anchor_b = mid - b.position;
      track_point(p, mp, c.normal, a, b);
      const Lanes ra = lanes(p.anchor_a);
      const Lanes rb = lanes(p.anchor_b);
      Lanes ang_a[3];
      Lanes ang_b[3];
      float mass[3];
      for (int k = 0; k < 3; ++k) {
        Lanes rad = cross(ra, dirs[k]);
        Lanes rbd = cross(rb, dirs[k]);
        ang_a[k] = moving_a ? inertia_a.times(rad) : Lanes{};
        ang_b[k] = moving_b ? inertia_b.times(rbd) : Lanes{};
        // The effective mass of the row.
        float kk = c.inv_mass_a + c.inv_mass_b + dot(rad, ang_a[k]) + dot(rbd, ang_b[k]);
        mass[k] = kk > 0.0f ? 1.0f / kk : 0.0f;
      }
      p.normal_mass = mass[0];
      p.tangent_mass1 = mass[1];
      p.tangent_mass2 = mass[2];
      p.angular_a_normal = vec3(ang_a[0]);
      p.angular_b_normal = vec3(ang_b[0]);
      p.angular_a_tangent1 = vec3(ang_a[1]);
      p.angular_b_tangent1 = vec3(ang_b[1]);
      p.angular_a_tangent2 = vec3(ang_a[2]);
      p.angular_b_tangent2 = vec3(ang_b[2]);
      p.normal_impulse = mp.normal_impulse;
      p.tangent_impulse1 = dot(c.tangent1, mp.tangent_impulse);
      p.tangent_impulse2 = dot(c.tangent2, mp.tangent_impulse);
      p.max_normal_impulse = 0.0f;
      p.relative_velocity = dot(c.normal, relative(a, b, p.anchor_a, p.anchor_b));
      p.separation = current_separation(p, c.normal, a.position, a.rotation, b.position, b.rotation);
    }
  }
}

namespace {

// The lane operations below are those of the scalar vector code, operand
// for operand, so each lane's result is the scalar one to the bit.
[[gnu::always_inline]] inline Wide wide(float s) {
  return Wide{s, s, s, s};
}
[[gnu::always_inline]] inline Wide select(WideMask m, Wide a, Wide b) {
  return std::bit_cast<Wide>((m & std::bit_cast<WideMask>(a)) | (~m & std::bit_cast<WideMask>(b)));
}
[[gnu::always_inline]] inline Wide3 select(WideMask m, const Wide3& a, const Wide3& b) {
  return {select(m, a.x, b.x), select(m, a.y, b.y), select(m, a.z, b.z)};
}
[[gnu::always_inline]] inline bool any(WideMask m) {
#if defined(__SSE__)
  return _mm_movemask_ps(std::bit_cast<__m128>(m)) != 0;
#else
  return (m[0] | m[1] | m[2] | m[3]) != 0;
#endif
}
[[gnu::always_inline]] inline Wide3 operator+(const Wide3& a, const Wide3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
[[gnu::always_inline]] inline Wide3 operator-(const Wide3& a, const Wide3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
[[gnu::always_inline]] inline Wide3 operator*(const Wide3& a, Wide s) {
  return {a.x * s, a.y * s, a.z * s};
}
[[gnu::always_inline]] inline Wide3 operator*(Wide s, const Wide3& a) {
  return {s * a.x, s * a.y, s * a.z};
}
[[gnu::always_inline]] inline Wide3 cross(const Wide3& a, const Wide3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
[[gnu::always_inline]] inline Wide dot(const Wide3& a, const Wide3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
[[gnu::always_inline]] inline Wide3 relative(const Wide3& va, const Wide3& wa, const Wide3& vb,
                                             const Wide3& wb, const Wide3& ra, const Wide3& rb) {
  return (vb + cross(wb, rb)) - (va + cross(wa, ra));
}
// std::max(a, b): b where a < b, else a.
[[gnu::always_inline]] inline Wide max_of(Wide a, Wide b) {
  return select(a < b, b, a);
}
// Correctly rounded in every lane, as std::sqrt.
[[gnu::always_inline]] inline Wide sqrt_of(Wide x) {
#if defined(__SSE__)
  return std::bit_cast<Wide>(_mm_sqrt_ps(std::bit_cast<__m128>(x)));
#else
  return Wide{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}
[[gnu::always_inline]] inline void put(Wide3& w, std::uint32_t l, Vec3 v) {
  w.x[l] = v.x;
  w.y[l] = v.y;
  w.z[l] = v.z;
}
[[gnu::always_inline]] inline Vec3 get(const Wide3& w, std::uint32_t l) {
  return {w.x[l], w.y[l], w.z[l]};
}

struct WideQuat {
  Wide3 v;
  Wide w;
  // Quat::rotate: v + t w + q x t with t = 2 (q x v).
  [[gnu::always_inline]] Wide3 rotate(const Wide3& x) const {
    Wide3 t = cross(v, x) * wide(2.0f);
    return x + t * w + cross(v, t);
  }
};

// The velocities of the bodies on one side of a batch.
struct WideSide {
  Wide3 v;
  Wide3 w;
};

[[gnu::always_inline]] inline WideSide load_side(const std::vector<Body>& bodies,
                                                 const std::uint32_t (&index)[ContactLanes::width]) {
  WideSide s;
  for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
    const Body& b = bodies[index[l]];
    put(s.v, l, b.velocity);
    put(s.w, l, b.angular_velocity);
  }
  return s;
}

// Only the moving lanes write: a body that does not move may sit in several.
[[gnu::always_inline]] inline void store_side(std::vector<Body>& bodies,
                                              const std::uint32_t (&index)[ContactLanes::width],
                                              WideMask moving, const WideSide& s) {
  for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
    if (moving[l] == 0) continue;
    Body& b = bodies[index[l]];
    b.velocity = get(s.v, l);
    b.angular_velocity = get(s.w, l);
  }
}

// Body::inv_inertia_times for each lane's body.
struct WideInertia {
  Wide3 e1, e2, e3;
  Wide i1, i2, i3;
  WideInertia(const std::vector<Body>& bodies, const std::uint32_t (&index)[ContactLanes::width]) {
    for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
      const Body& b = bodies[index[l]];
      put(e1, l, b.inertia_frame.cols[0]);
      put(e2, l, b.inertia_frame.cols[1]);
      put(e3, l, b.inertia_frame.cols[2]);
      i1[l] = b.inv_inertia.x;
      i2[l] = b.inv_inertia.y;
      i3[l] = b.inv_inertia.z;
    }
  }
  [[gnu::always_inline]] Wide3 times(const Wide3& x) const {
    return e1 * (i1 * dot(e1, x)) + e2 * (i2 * dot(e2, x)) + e3 * (i3 * dot(e3, x));
  }
};

// x takes value in the lanes of m; a side that needs no mask takes it in
// all, its other lanes being empty ones whose bodies are never written.
template <bool Masked>
[[gnu::always_inline]] inline void update(Wide3& x, WideMask m, const Wide3& value) {
  if constexpr (Masked) {
    x = select(m, value, x);
  } else {
    x = value;
  }
}

[[gnu::always_inline]] inline WideMask live_points(const ContactLanes::Batch& bt, std::uint32_t i) {
  const auto k = static_cast<std::int32_t>(i);
  return bt.counts > WideMask{k, k, k, k};
}

}  // namespace

void load_lanes(const std::vector<Body>& bodies, const std::vector<ContactConstraint>& constraints,
                ContactLanes& lanes) {
  constexpr std::uint32_t width = ContactLanes::width;
  // Each constraint goes into the first batch with a free lane after the
  // last one that holds one of its moving bodies. A search that runs long
  // opens a new batch at the end instead, which keeps the order as well.
  constexpr std::uint32_t max_search = 64;
  lanes.batches.clear();
  lanes.points.clear();
  lanes.tracks.clear();
  lanes.fill.clear();
  lanes.batch_of.resize(constraints.size());
  lanes.body_ready.assign(bodies.size(), 0);
  std::uint32_t first_open = 0;
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    const ContactConstraint& c = constraints[k];
    std::uint32_t ready = 0;
    if (c.moving_a) ready = std::max(ready, lanes.body_ready[c.body_a]);
    if (c.moving_b) ready = std::max(ready, lanes.body_ready[c.body_b]);
    while (first_open < lanes.fill.size() && lanes.fill[first_open] == width) ++first_open;
    auto slot = static_cast<std::uint32_t>(std::max(ready, first_open));
    const auto end = static_cast<std::uint32_t>(lanes.fill.size());
    for (std::uint32_t searched = 0; slot < end && lanes.fill[slot] == width; ++slot) {
      if (++searched == max_search) {
        slot = end;
        break;
      }
    }
    if (slot == end) lanes.fill.push_back(0);
    lanes.fill[slot] += 1;
    lanes.batch_of[k] = slot;
    if (c.moving_a) lanes.body_ready[c.body_a] = slot + 1;
    if (c.moving_b) lanes.body_ready[c.body_b] = slot + 1;
  }
  lanes.batches.resize(lanes.fill.size());
  for (ContactLanes::Batch& bt : lanes.batches) {
    bt = ContactLanes::Batch{};
    for (std::uint32_t l = 0; l < width; ++l) bt.constraint[l] = ContactLanes::none;
  }
  std::fill(lanes.fill.begin(), lanes.fill.end(), 0);
  for (std::size_t k = 0; k < constraints.size(); ++k) {
    ContactLanes::Batch& bt = lanes.batches[lanes.batch_of[k]];
    const std::uint32_t l = lanes.fill[lanes.batch_of[k]]++;
    const ContactConstraint& c = constraints[k];
    bt.constraint[l] = static_cast<std::uint32_t>(k);
    bt.count = std::max(bt.count, c.count);
    bt.rolling = bt.rolling || c.rolling_resistance > 0.0f;
  }
  for (ContactLanes::Batch& bt : lanes.batches) {
    bt.first_point = static_cast<std::uint32_t>(lanes.points.size());
    lanes.points.resize(lanes.points.size() + bt.count, ContactLanes::Point{});
    lanes.tracks.resize(lanes.tracks.size() + bt.count, ContactLanes::Track{});
    ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    ContactLanes::Track* trs = lanes.tracks.data() + bt.first_point;
    for (std::uint32_t l = 0; l < width; ++l) {
      // An empty lane reads the first lane's bodies and writes nothing.
      const std::uint32_t k = bt.constraint[l] == ContactLanes::none ? bt.constraint[0] : bt.constraint[l];
      const ContactConstraint& c = constraints[k];
      bt.body_a[l] = c.body_a;
      bt.body_b[l] = c.body_b;
      if (bt.constraint[l] == ContactLanes::none) continue;
      bt.counts[l] = static_cast<std::int32_t>(c.count);
      bt.masked_a = bt.masked_a || !c.moving_a || c.count != bt.count;
      bt.masked_b = bt.masked_b || !c.moving_b || c.count != bt.count;
      bt.moving_a[l] = c.moving_a ? -1 : 0;
      bt.moving_b[l] = c.moving_b ? -1 : 0;
      bt.inv_mass_a[l] = c.inv_mass_a;
      bt.inv_mass_b[l] = c.inv_mass_b;
      put(bt.normal, l, c.normal);
      put(bt.tangent1, l, c.tangent1);
      put(bt.tangent2, l, c.tangent2);
      bt.friction[l] = c.friction;
      bt.bias_rate[l] = c.softness.bias_rate;
      bt.mass_scale[l] = c.softness.mass_scale;
      bt.impulse_scale[l] = c.softness.impulse_scale;
      bt.rolling_resistance[l] = c.rolling_resistance;
      bt.rolling_mass[l] = c.rolling_mass;
      put(bt.rolling_impulse, l, c.rolling_impulse);
      for (std::uint32_t i = 0; i < c.count; ++i) {
        const ContactConstraintPoint& p = c.points[i];
        ContactLanes::Point& q = pts[i];
        put(q.anchor_a, l, p.anchor_a);
        put(q.anchor_b, l, p.anchor_b);
        put(q.angular_a_normal, l, p.angular_a_normal);
        put(q.angular_b_normal, l, p.angular_b_normal);
        put(q.angular_a_tangent1, l, p.angular_a_tangent1);
        put(q.angular_b_tangent1, l, p.angular_b_tangent1);
        put(q.angular_a_tangent2, l, p.angular_a_tangent2);
        put(q.angular_b_tangent2, l, p.angular_b_tangent2);
        q.normal_mass[l] = p.normal_mass;
        q.tangent_mass1[l] = p.tangent_mass1;
        q.tangent_mass2[l] = p.tangent_mass2;
        q.normal_impulse[l] = p.normal_impulse;
        q.tangent_impulse1[l] = p.tangent_impulse1;
        q.tangent_impulse2[l] = p.tangent_impulse2;
        q.max_normal_impulse[l] = p.max_normal_impulse;
        q.separation[l] = p.separation;
        put(trs[i].local_anchor_a, l, p.local_anchor_a);
        put(trs[i].local_anchor_b, l, p.local_anchor_b);
        trs[i].base_separation[l] = p.base_separation;
      }
    }
  }
}

void unload_lanes(const ContactLanes& lanes, std::vector<ContactConstraint>& constraints) {
  for (const ContactLanes::Batch& bt : lanes.batches) {
    const ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
      if (bt.constraint[l] == ContactLanes::none) continue;
      ContactConstraint& c = constraints[bt.constraint[l]];
      c.rolling_impulse = get(bt.rolling_impulse, l);
      for (std::uint32_t i = 0; i < c.count; ++i) {
        const ContactLanes::Point& q = pts[i];
        ContactConstraintPoint& p = c.points[i];
        p.normal_impulse = q.normal_impulse[l];
        p.tangent_impulse1 = q.tangent_impulse1[l];
        p.tangent_impulse2 = q.tangent_impulse2[l];
        p.max_normal_impulse = q.max_normal_impulse[l];
        p.separation = q.separation[l];
      }
    }
  }
}

namespace {

template <bool MaskA, bool MaskB>
void warm_start_batch(std::vector<Body>& bodies, const ContactLanes::Batch& bt, const ContactLanes::Point* pts) {
  WideSide a = load_side(bodies, bt.body_a);
  WideSide b = load_side(bodies, bt.body_b);
  if (bt.rolling) {
    const Wide3& r = bt.rolling_impulse;
    const WideMask nonzero = (r.x != wide(0.0f)) | (r.y != wide(0.0f)) | (r.z != wide(0.0f));
    if (any(nonzero)) {
      const WideInertia ia(bodies, bt.body_a);
      const WideInertia ib(bodies, bt.body_b);
      a.w = select(nonzero & bt.moving_a, a.w - ia.times(r), a.w);
      b.w = select(nonzero & bt.moving_b, b.w + ib.times(r), b.w);
    }
  }
  for (std::uint32_t i = 0; i < bt.count; ++i) {
    const ContactLanes::Point& p = pts[i];
    const WideMask live = live_points(bt, i);
    const WideMask ma = live & bt.moving_a;
    const WideMask mb = live & bt.moving_b;
    const Wide jn = p.normal_impulse;
    const Wide j1 = p.tangent_impulse1;
    const Wide j2 = p.tangent_impulse2;
    const Wide3 impulse = jn * bt.normal + j1 * bt.tangent1 + j2 * bt.tangent2;
    update<MaskA>(a.v, ma, a.v - bt.inv_mass_a * impulse);
    update<MaskA>(a.w, ma,
                  a.w - (jn * p.angular_a_normal + j1 * p.angular_a_tangent1 + j2 * p.angular_a_tangent2));
    update<MaskB>(b.v, mb, b.v + bt.inv_mass_b * impulse);
    update<MaskB>(b.w, mb,
                  b.w + (jn * p.angular_b_normal + j1 * p.angular_b_tangent1 + j2 * p.angular_b_tangent2));
  }
  store_side(bodies, bt.body_a, bt.moving_a, a);
  store_side(bodies, bt.body_b, bt.moving_b, b);
}

template <bool MaskA, bool MaskB>
void solve_batch(std::vector<Body>& bodies, ContactLanes::Batch& bt, ContactLanes::Point* pts,
                 const ContactLanes::Track* trs, float inv_h, bool use_bias, float max_push_out_speed) {
  const Wide max_push = wide(max_push_out_speed);
  const Wide zero = wide(0.0f);
  const Wide one = wide(1.0f);
  WideSide a = load_side(bodies, bt.body_a);
  WideSide b = load_side(bodies, bt.body_b);
  // A relax pass follows the position update: it takes the separations at
  // the new poses, which stay valid until the poses change again, through
  // the next substep's biased pass.
  if (!use_bias) {
    Wide3 pa, pb;
    WideQuat qa, qb;
    for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
      const Body& ba = bodies[bt.body_a[l]];
      const Body& bb = bodies[bt.body_b[l]];
      put(pa, l, ba.position);
      put(pb, l, bb.position);
      put(qa.v, l, ba.rotation.xyz());
      put(qb.v, l, bb.rotation.xyz());
      qa.w[l] = ba.rotation.w;
      qb.w[l] = bb.rotation.w;
    }
    for (std::uint32_t i = 0; i < bt.count; ++i) {
      const ContactLanes::Track& t = trs[i];
      pts[i].separation = t.base_separation + dot(bt.normal, (pb + qb.rotate(t.local_anchor_b)) -
                                                                 (pa + qa.rotate(t.local_anchor_a)));
    }
  }
  // Normal rows.
  for (std::uint32_t i = 0; i < bt.count; ++i) {
    ContactLanes::Point& p = pts[i];
    const WideMask live = live_points(bt, i);
    const WideMask ma = live & bt.moving_a;
    const WideMask mb = live & bt.moving_b;
    const Wide s = p.separation;
    const WideMask open = s > zero;
    Wide bias = select(open, s * wide(inv_h), zero);
    Wide mass_scale = one;
    Wide impulse_scale = zero;
    if (use_bias) {
      bias = select(open, bias, max_of(bt.bias_rate * s, -max_push));
      mass_scale = select(open, one, bt.mass_scale);
      impulse_scale = select(open, zero, bt.impulse_scale);
    }
    const Wide vn = dot(bt.normal, relative(a.v, a.w, b.v, b.w, p.anchor_a, p.anchor_b));
    const Wide lambda = -p.normal_mass * mass_scale * (vn + bias) - impulse_scale * p.normal_impulse;
    const Wide next = max_of(p.normal_impulse + lambda, zero);
    const Wide delta = next - p.normal_impulse;
    p.normal_impulse = next;
    p.max_normal_impulse = max_of(p.max_normal_impulse, delta);
    update<MaskA>(a.v, ma, a.v - (bt.inv_mass_a * delta) * bt.normal);
    update<MaskA>(a.w, ma, a.w - delta * p.angular_a_normal);
    update<MaskB>(b.v, mb, b.v + (bt.inv_mass_b * delta) * bt.normal);
    update<MaskB>(b.w, mb, b.w + delta * p.angular_b_normal);
  }
  // Friction rows: a circular cone per point.
  for (std::uint32_t i = 0; i < bt.count; ++i) {
    ContactLanes::Point& p = pts[i];
    const WideMask live = live_points(bt, i);
    const WideMask ma = live & bt.moving_a;
    const WideMask mb = live & bt.moving_b;
    const Wide3 dv = relative(a.v, a.w, b.v, b.w, p.anchor_a, p.anchor_b);
    Wide new1 = p.tangent_impulse1 - p.tangent_mass1 * dot(bt.tangent1, dv);
    Wide new2 = p.tangent_impulse2 - p.tangent_mass2 * dot(bt.tangent2, dv);
    const Wide limit = bt.friction * p.normal_impulse;
    const Wide len2 = new1 * new1 + new2 * new2;
    const Wide len = sqrt_of(len2);
    const WideMask over = len > limit;
    if (any(over)) {
      const Wide scale = select(len2 == zero, zero, limit / len);
      new1 = select(over, new1 * scale, new1);
      new2 = select(over, new2 * scale, new2);
    }
    const Wide d1 = new1 - p.tangent_impulse1;
    const Wide d2 = new2 - p.tangent_impulse2;
    p.tangent_impulse1 = new1;
    p.tangent_impulse2 = new2;
    const Wide3 impulse = d1 * bt.tangent1 + d2 * bt.tangent2;
    update<MaskA>(a.v, ma, a.v - bt.inv_mass_a * impulse);
    update<MaskA>(a.w, ma, a.w - (d1 * p.angular_a_tangent1 + d2 * p.angular_a_tangent2));
    update<MaskB>(b.v, mb, b.v + bt.inv_mass_b * impulse);
    update<MaskB>(b.w, mb, b.w + (d1 * p.angular_b_tangent1 + d2 * p.angular_b_tangent2));
  }
  // Rolling resistance on the whole relative spin.
  if (bt.rolling) {
    const WideMask rolls = bt.rolling_resistance > zero;
    Wide total_normal = zero;
    for (std::uint32_t i = 0; i < bt.count; ++i) {
      total_normal = select(live_points(bt, i), total_normal + pts[i].normal_impulse, total_normal);
    }
    const Wide limit = bt.rolling_resistance * total_normal;
    Wide3 next = bt.rolling_impulse - bt.rolling_mass * (b.w - a.w);
    const Wide len2 = dot(next, next);
    const Wide len = sqrt_of(len2);
    const WideMask over = len > limit;
    next = select(over, next * select(len2 == zero, zero, limit / len), next);
    const Wide3 delta = next - bt.rolling_impulse;
    bt.rolling_impulse = select(rolls, next, bt.rolling_impulse);
    const WideInertia ia(bodies, bt.body_a);
    const WideInertia ib(bodies, bt.body_b);
    a.w = select(rolls & bt.moving_a, a.w - ia.times(delta), a.w);
    b.w = select(rolls & bt.moving_b, b.w + ib.times(delta), b.w);
  }
  store_side(bodies, bt.body_a, bt.moving_a, a);
  store_side(bodies, bt.body_b, bt.moving_b, b);
}

}  // namespace

void warm_start(std::vector<Body>& bodies, const ContactLanes& lanes) {
  for (const ContactLanes::Batch& bt : lanes.batches) {
    const ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    if (bt.masked_a) {
      if (bt.masked_b) {
        warm_start_batch<true, true>(bodies, bt, pts);
      } else {
        warm_start_batch<true, false>(bodies, bt, pts);
      }
    } else if (bt.masked_b) {
      warm_start_batch<false, true>(bodies, bt, pts);
    } else {
      warm_start_batch<false, false>(bodies, bt, pts);
    }
  }
}

void solve_contacts(std::vector<Body>& bodies, ContactLanes& lanes, float inv_h, bool use_bias,
                    const PhysicsConfig& config) {
  const float push = config.max_push_out_speed;
  for (ContactLanes::Batch& bt : lanes.batches) {
    ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    const ContactLanes::Track* trs = lanes.tracks.data() + bt.first_point;
    if (bt.masked_a) {
      if (bt.masked_b) {
        solve_batch<true, true>(bodies, bt, pts, trs, inv_h, use_bias, push);
      } else {
        solve_batch<true, false>(bodies, bt, pts, trs, inv_h, use_bias, push);
      }
    } else if (bt.masked_b) {
      solve_batch<false, true>(bodies, bt, pts, trs, inv_h, use_bias, push);
    } else {
      solve_batch<false, false>(bodies, bt, pts, trs, inv_h, use_bias, push);
    }
  }
}

void warm_start(std::vector<Body>& bodies, const std::vector<ContactConstraint>& constraints) {
  ContactLanes lanes;
  load_lanes(bodies, constraints, lanes);
  warm_start(bodies, lanes);
}

void solve_contacts(std::vector<Body>& bodies, std::vector<ContactConstraint>& constraints, float inv_h,
                    bool use_bias, const PhysicsConfig& config) {
  ContactLanes lanes;
  load_lanes(bodies, constraints, lanes);
  solve_contacts(bodies, lanes, inv_h, use_bias, config);
  unload_lanes(lanes, constraints);
}

void apply_restitution(std::vector<Body>& bodies, std::vector<ContactConstraint>& constraints,
                       float threshold) {
  for (ContactConstraint& c : constraints) {
    if (c.restitution == 0.0f) continue;
    Body& a = bodies[c.body_a];
    Body& b = bodies[c.body_b];
    const Vec3 n = c.normal;
    for (std::uint32_t i = 0; i < c.count; ++i) {
      ContactConstraintPoint& p = c.points[i];
      if (p.max_normal_impulse == 0.0f || !(p.relative_velocity <= -threshold)) continue;
      float vn = dot(n, relative(a, b, p.anchor_a, p.anchor_b));
      float lambda = -p.normal_mass * (vn + c.restitution * p.relative_velocity);
      float next = std::max(p.normal_impulse + lambda, 0.0f);
      float delta = next - p.normal_impulse;
      p.normal_impulse = next;
      if (c.moving_a) {
        a.velocity -= c.inv_mass_a * delta * n;
        a.angular_velocity -= delta * p.angular_a_normal;
      }
      if (c.moving_b) {
        b.velocity += c.inv_mass_b * delta * n;
        b.angular_velocity += delta * p.angular_b_normal;
      }
    }
  }
}

void store_impulses(const std::vector<ContactConstraint>& constraints, std::vector<Manifold>& manifolds) {
  for (const ContactConstraint& c : constraints) {
    Manifold& m = manifolds[c.manifold];
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const ContactConstraintPoint& p = c.points[i];
      m.points[i].normal_impulse = p.normal_impulse;
      m.points[i].tangent_impulse = p.tangent_impulse1 * c.tangent1 + p.tangent_impulse2 * c.tangent2;
    }
  }
}

}  // namespace solver
}  // namespace ostrel_physics
