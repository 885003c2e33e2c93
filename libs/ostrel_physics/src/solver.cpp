#include "ostrel_physics/solver.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel_physics/world.hpp"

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

void warm_start(std::vector<Body>& bodies, const std::vector<ContactConstraint>& constraints) {
  for (const ContactConstraint& c : constraints) {
    Body& a = bodies[c.body_a];
    Body& b = bodies[c.body_b];
    const Vec3 rolling = c.rolling_impulse;
    if (rolling.x != 0.0f || rolling.y != 0.0f || rolling.z != 0.0f) {
      if (c.moving_a) a.angular_velocity -= a.inv_inertia_times(rolling);
      if (c.moving_b) b.angular_velocity += b.inv_inertia_times(rolling);
    }
    Lanes va = lanes(a.velocity);
    Lanes wa = lanes(a.angular_velocity);
    Lanes vb = lanes(b.velocity);
    Lanes wb = lanes(b.angular_velocity);
    const Lanes n = lanes(c.normal);
    const Lanes t1 = lanes(c.tangent1);
    const Lanes t2 = lanes(c.tangent2);
    const Lanes ma = splat(c.inv_mass_a);
    const Lanes mb = splat(c.inv_mass_b);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const ContactConstraintPoint& p = c.points[i];
      const Lanes jn = splat(p.normal_impulse);
      const Lanes j1 = splat(p.tangent_impulse1);
      const Lanes j2 = splat(p.tangent_impulse2);
      const Lanes impulse = jn * n + j1 * t1 + j2 * t2;
      if (c.moving_a) {
        va -= ma * impulse;
        wa -= jn * lanes(p.angular_a_normal) + j1 * lanes(p.angular_a_tangent1) +
              j2 * lanes(p.angular_a_tangent2);
      }
      if (c.moving_b) {
        vb += mb * impulse;
        wb += jn * lanes(p.angular_b_normal) + j1 * lanes(p.angular_b_tangent1) +
              j2 * lanes(p.angular_b_tangent2);
      }
    }
    if (c.moving_a) {
      a.velocity = vec3(va);
      a.angular_velocity = vec3(wa);
    }
    if (c.moving_b) {
      b.velocity = vec3(vb);
      b.angular_velocity = vec3(wb);
    }
  }
}

void solve_contacts(std::vector<Body>& bodies, std::vector<ContactConstraint>& constraints, float inv_h,
                    bool use_bias, const PhysicsConfig& config) {
  const float max_push = config.max_push_out_speed;
  for (ContactConstraint& c : constraints) {
    Body& a = bodies[c.body_a];
    Body& b = bodies[c.body_b];
    // The two bodies differ, so working on copies gives the same numbers and
    // spares the reloads that possible aliasing would force.
    Lanes va = lanes(a.velocity);
    Lanes wa = lanes(a.angular_velocity);
    Lanes vb = lanes(b.velocity);
    Lanes wb = lanes(b.angular_velocity);
    const Lanes n = lanes(c.normal);
    const bool moving_a = c.moving_a;
    const bool moving_b = c.moving_b;
    const float ma = c.inv_mass_a;
    const float mb = c.inv_mass_b;
    // A relax pass follows the position update: it takes the separations at
    // the new poses, which stay valid until the poses change again, through
    // the next substep's biased pass.
    if (!use_bias) {
      const Vec3 pa = a.position;
      const Vec3 pb = b.position;
      const Quat qa = a.rotation;
      const Quat qb = b.rotation;
      for (std::uint32_t i = 0; i < c.count; ++i) {
        ContactConstraintPoint& p = c.points[i];
        p.separation = current_separation(p, c.normal, pa, qa, pb, qb);
      }
    }
    // Normal rows.
    for (std::uint32_t i = 0; i < c.count; ++i) {
      ContactConstraintPoint& p = c.points[i];
      const float s = p.separation;
      float bias = 0.0f;
      float mass_scale = 1.0f;
      float impulse_scale = 0.0f;
      if (s > 0.0f) {
        bias = s * inv_h;
      } else if (use_bias) {
        bias = std::max(c.softness.bias_rate * s, -max_push);
        mass_scale = c.softness.mass_scale;
        impulse_scale = c.softness.impulse_scale;
      }
      float vn = dot(n, relative(va, wa, vb, wb, lanes(p.anchor_a), lanes(p.anchor_b)));
      float lambda = -p.normal_mass * mass_scale * (vn + bias) - impulse_scale * p.normal_impulse;
      float next = std::max(p.normal_impulse + lambda, 0.0f);
      float delta = next - p.normal_impulse;
      p.normal_impulse = next;
      p.max_normal_impulse = std::max(p.max_normal_impulse, delta);
      if (moving_a) {
        va -= splat(ma * delta) * n;
        wa -= splat(delta) * lanes(p.angular_a_normal);
      }
      if (moving_b) {
        vb += splat(mb * delta) * n;
        wb += splat(delta) * lanes(p.angular_b_normal);
      }
    }
    // Friction rows: a circular cone per point.
    const Lanes t1 = lanes(c.tangent1);
    const Lanes t2 = lanes(c.tangent2);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      ContactConstraintPoint& p = c.points[i];
      Lanes dv = relative(va, wa, vb, wb, lanes(p.anchor_a), lanes(p.anchor_b));
      float new1 = p.tangent_impulse1 - p.tangent_mass1 * dot(t1, dv);
      float new2 = p.tangent_impulse2 - p.tangent_mass2 * dot(t2, dv);
      float limit = c.friction * p.normal_impulse;
      float len2 = new1 * new1 + new2 * new2;
      float len = std::sqrt(len2);
      if (len > limit) {
        float scale = len2 == 0.0f ? 0.0f : limit / len;
        new1 *= scale;
        new2 *= scale;
      }
      float d1 = new1 - p.tangent_impulse1;
      float d2 = new2 - p.tangent_impulse2;
      p.tangent_impulse1 = new1;
      p.tangent_impulse2 = new2;
      const Lanes l1 = splat(d1);
      const Lanes l2 = splat(d2);
      Lanes impulse = l1 * t1 + l2 * t2;
      if (moving_a) {
        va -= splat(ma) * impulse;
        wa -= l1 * lanes(p.angular_a_tangent1) + l2 * lanes(p.angular_a_tangent2);
      }
      if (moving_b) {
        vb += splat(mb) * impulse;
        wb += l1 * lanes(p.angular_b_tangent1) + l2 * lanes(p.angular_b_tangent2);
      }
    }
    // Rolling resistance on the whole relative spin.
    if (c.rolling_resistance > 0.0f) {
      float total_normal = 0.0f;
      for (std::uint32_t i = 0; i < c.count; ++i) total_normal += c.points[i].normal_impulse;
      float limit = c.rolling_resistance * total_normal;
      Vec3 next = c.rolling_impulse - c.rolling_mass * (vec3(wb) - vec3(wa));
      float len2 = ostrel_math::length_squared(next);
      float len = std::sqrt(len2);
      if (len > limit) next = next * (len2 == 0.0f ? 0.0f : limit / len);
      Vec3 delta = next - c.rolling_impulse;
      c.rolling_impulse = next;
      if (moving_a) wa = lanes(vec3(wa) - a.inv_inertia_times(delta));
      if (moving_b) wb = lanes(vec3(wb) + b.inv_inertia_times(delta));
    }
    if (moving_a) {
      a.velocity = vec3(va);
      a.angular_velocity = vec3(wa);
    }
    if (moving_b) {
      b.velocity = vec3(vb);
      b.angular_velocity = vec3(wb);
    }
  }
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
