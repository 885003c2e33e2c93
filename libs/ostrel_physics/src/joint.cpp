#include "ostrel_physics/joint.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel_physics {

using ostrel_math::cross;
using ostrel_math::dot;

JointConstraint JointConstraint::make(const JointDesc& desc, std::uint32_t index_a, std::uint32_t index_b,
                                      const Body& a, const Body& b) {
  JointConstraint j;
  j.desc = desc;
  Vec3 n{};
  float len = ostrel_math::length(desc.axis);
  if (len > 1e-12f) n = desc.axis / len;
  if (!(n.x != 0.0f || n.y != 0.0f || n.z != 0.0f) || !std::isfinite(n.x) || !std::isfinite(n.y) ||
      !std::isfinite(n.z)) {
    n = {0.0f, 1.0f, 0.0f};
  }
  Vec3 p;
  Vec3 unused;
  orthonormal_basis(n, p, unused);
  Quat ia = a.rotation.conjugate();
  Quat ib = b.rotation.conjugate();
  j.body_a = index_a;
  j.body_b = index_b;
  j.local_anchor_a = ia.rotate(desc.anchor - a.position);
  j.local_anchor_b = ib.rotate(desc.other_anchor - b.position);
  j.local_axis_a = ia.rotate(n);
  j.local_axis_b = ib.rotate(n);
  j.local_perp_a = ia.rotate(p);
  j.local_perp_b = ib.rotate(p);
  j.reference_rotation = (ia * b.rotation).normalize();
  j.length = desc.length > 0.0f ? desc.length : ostrel_math::length(desc.other_anchor - desc.anchor);
  if (j.length < 0.0f) j.length = 0.0f;
  j.alive = true;
  j.generation = 0;
  return j;
}

JointView JointConstraint::view(const std::vector<Body>& bodies) const {
  const Body& a = bodies[body_a];
  const Body& b = bodies[body_b];
  JointView v;
  v.body = {body_a, a.generation};
  v.other = {body_b, b.generation};
  v.user_data = desc.user_data;
  v.anchor = a.position + a.rotation.rotate(local_anchor_a);
  v.other_anchor = b.position + b.rotation.rotate(local_anchor_b);
  v.axis = a.rotation.rotate(local_axis_a);
  v.angle = desc.kind == JointKind::Hinge ? joint::hinge_angle(*this, a, b) : 0.0f;
  v.last_force = last_force;
  v.kind = desc.kind;
  return v;
}

namespace joint {

namespace {

// The two bodies of one joint with what the rows need of them.
struct Pair {
  Body& a;
  Body& b;
  bool moving_a;
  bool moving_b;
  float ma;
  float mb;
  Vec3 ra;
  Vec3 rb;

  [[gnu::always_inline]] Vec3 wa(Vec3 x) const { return moving_a ? a.inv_inertia_times(x) : Vec3{}; }
  [[gnu::always_inline]] Vec3 wb(Vec3 x) const { return moving_b ? b.inv_inertia_times(x) : Vec3{}; }
  [[gnu::always_inline]] Vec3 dv() const {
    return (b.velocity + cross(b.angular_velocity, rb)) - (a.velocity + cross(a.angular_velocity, ra));
  }
  [[gnu::always_inline]] Vec3 dw() const { return b.angular_velocity - a.angular_velocity; }

  [[gnu::always_inline]] void apply_impulse(Vec3 p, Vec3 l) {
    if (moving_a) {
      a.velocity -= ma * p;
      a.angular_velocity -= a.inv_inertia_times(cross(ra, p) + l);
    }
    if (moving_b) {
      b.velocity += mb * p;
      b.angular_velocity += b.inv_inertia_times(cross(rb, p) + l);
    }
  }
  [[gnu::always_inline]] Vec3 angular_mass_times(Vec3 v) const { return wa(v) + wb(v); }
};

[[gnu::always_inline]] inline Pair two_bodies(std::vector<Body>& bodies, const JointConstraint& j) {
  Body& a = bodies[j.body_a];
  Body& b = bodies[j.body_b];
  bool moving_a = a.moving();
  bool moving_b = b.moving();
  return Pair{a,
              b,
              moving_a,
              moving_b,
              moving_a ? a.inv_mass : 0.0f,
              moving_b ? b.inv_mass : 0.0f,
              a.rotation.rotate(j.local_anchor_a),
              b.rotation.rotate(j.local_anchor_b)};
}

// Rows of the inverse of the matrix with columns c0, c1, c2; false when
// |det| is below the limit.
struct Inverse3 {
  Vec3 r0, r1, r2;
  Vec3 operator*(Vec3 x) const { return {dot(r0, x), dot(r1, x), dot(r2, x)}; }
};

bool invert_columns(Vec3 c0, Vec3 c1, Vec3 c2, Inverse3& out) {
  float det = dot(c0, cross(c1, c2));
  if (!(std::fabs(det) >= 1e-20f)) return false;
  out = {cross(c1, c2) / det, cross(c2, c0) / det, cross(c0, c1) / det};
  return true;
}

template <class F>
bool invert(F&& times, Inverse3& out) {
  return invert_columns(times(Vec3{1.0f, 0.0f, 0.0f}), times(Vec3{0.0f, 1.0f, 0.0f}),
                        times(Vec3{0.0f, 0.0f, 1.0f}), out);
}

// A one-sided limit with position error c (c >= 0 inside) on `accumulated`;
// returns the change.
float one_sided(float c, float c_dot, float k_inv, float& accumulated, float h, bool use_bias,
                Softness rigid) {
  float bias = 0.0f;
  float mass_scale = 1.0f;
  float impulse_scale = 0.0f;
  if (c > 0.0f) {
    bias = c / h;
  } else if (use_bias) {
    bias = rigid.bias_rate * c;
    mass_scale = rigid.mass_scale;
    impulse_scale = rigid.impulse_scale;
  }
  float lambda = -k_inv * mass_scale * (c_dot + bias) - impulse_scale * accumulated;
  float next = std::max(accumulated + lambda, 0.0f);
  float delta = next - accumulated;
  accumulated = next;
  return delta;
}

// Three vectors as lanes: x, y and z of each in one register, the fourth
// lane unused. Every operation works lane by lane in the scalar order, so
// each column is the scalar product of the matrix with that axis to the bit.
using Lanes = float __attribute__((vector_size(16)));

struct Columns {
  Lanes x, y, z;
};

[[gnu::always_inline]] inline Columns cross_columns(Vec3 a, const Columns& v) {
  return {a.y * v.z - a.z * v.y, a.z * v.x - a.x * v.z, a.x * v.y - a.y * v.x};
}
[[gnu::always_inline]] inline Columns cross_columns(const Columns& w, Vec3 b) {
  return {w.y * b.z - w.z * b.y, w.z * b.x - w.x * b.z, w.x * b.y - w.y * b.x};
}
[[gnu::always_inline]] inline Columns inv_inertia_columns(const Body& body, bool moving, const Columns& v) {
  if (!moving) return {Lanes{}, Lanes{}, Lanes{}};
  const Vec3& e1 = body.inertia_frame.cols[0];
  const Vec3& e2 = body.inertia_frame.cols[1];
  const Vec3& e3 = body.inertia_frame.cols[2];
  const Lanes s1 = body.inv_inertia.x * (e1.x * v.x + e1.y * v.y + e1.z * v.z);
  const Lanes s2 = body.inv_inertia.y * (e2.x * v.x + e2.y * v.y + e2.z * v.z);
  const Lanes s3 = body.inv_inertia.z * (e3.x * v.x + e3.y * v.y + e3.z * v.z);
  return {e1.x * s1 + e2.x * s2 + e3.x * s3, e1.y * s1 + e2.y * s2 + e3.y * s3,
          e1.z * s1 + e2.z * s2 + e3.z * s3};
}

// The point mass matrix (ma + mb) v + wa(ra x v) x ra + wb(rb x v) x rb applied
// to the three axes at once, inverted.
bool invert_point_mass(const Pair& p, Inverse3& out) {
  const Columns v{Lanes{1.0f, 0.0f, 0.0f, 0.0f}, Lanes{0.0f, 1.0f, 0.0f, 0.0f},
                  Lanes{0.0f, 0.0f, 1.0f, 0.0f}};
  const float m = p.ma + p.mb;
  const Columns ca = cross_columns(inv_inertia_columns(p.a, p.moving_a, cross_columns(p.ra, v)), p.ra);
  const Columns cb = cross_columns(inv_inertia_columns(p.b, p.moving_b, cross_columns(p.rb, v)), p.rb);
  const Lanes x = (m * v.x + ca.x) + cb.x;
  const Lanes y = (m * v.y + ca.y) + cb.y;
  const Lanes z = (m * v.z + ca.z) + cb.z;
  return invert_columns({x[0], y[0], z[0]}, {x[1], y[1], z[1]}, {x[2], y[2], z[2]}, out);
}

// What the hinge rows need of both bodies' inverse inertia: along the axis a
// and across it (t1, t2), the three sent through in one go as lanes.
struct HingeMasses {
  float k, k11, k12, k22;
};

HingeMasses hinge_masses(const Pair& p, Vec3 a, Vec3 t1, Vec3 t2) {
  const Columns v{Lanes{a.x, t1.x, t2.x, 0.0f}, Lanes{a.y, t1.y, t2.y, 0.0f}, Lanes{a.z, t1.z, t2.z, 0.0f}};
  const Columns wa = inv_inertia_columns(p.a, p.moving_a, v);
  const Columns wb = inv_inertia_columns(p.b, p.moving_b, v);
  const Lanes x = wa.x + wb.x;
  const Lanes y = wa.y + wb.y;
  const Lanes z = wa.z + wb.z;
  const Vec3 wt2{x[2], y[2], z[2]};
  return {dot(a, Vec3{x[0], y[0], z[0]}), dot(t1, Vec3{x[1], y[1], z[1]}), dot(t1, wt2), dot(t2, wt2)};
}

void solve_point(Pair& p, JointConstraint& j, Softness s, bool bias) {
  if (!bias) s = Softness::rigid();
  Inverse3 k_inv;
  if (!invert_point_mass(p, k_inv)) return;
  Vec3 c = (p.b.position + p.rb) - (p.a.position + p.ra);
  Vec3 lambda = -s.mass_scale * (k_inv * (p.dv() + s.bias_rate * c)) - s.impulse_scale * j.linear_impulse;
  j.linear_impulse += lambda;
  p.apply_impulse(lambda, Vec3{});
}

bool cone_axis(const JointConstraint& j, const Body& a, const Body& b, Vec3& axis) {
  if (!j.desc.limited) return false;
  Vec3 c = cross(a.rotation.rotate(j.local_axis_a), b.rotation.rotate(j.local_axis_b));
  float len = ostrel_math::length(c);
  if (!(len > 1e-6f)) return false;
  axis = c / len;
  return true;
}

void solve_ball(Pair& p, JointConstraint& j, float h, bool use_bias, Softness rigid) {
  Vec3 c;
  if (cone_axis(j, p.a, p.b, c)) {
    float k = dot(c, p.wa(c) + p.wb(c));
    if (k > 1e-12f) {
      Vec3 aa = p.a.rotation.rotate(j.local_axis_a);
      Vec3 ab = p.b.rotation.rotate(j.local_axis_b);
      float theta = std::acos(std::clamp(dot(aa, ab), -1.0f, 1.0f));
      float err = j.desc.upper - theta;
      float c_dot = dot(p.a.angular_velocity - p.b.angular_velocity, c);
      float delta = one_sided(err, c_dot, 1.0f / k, j.upper_impulse, h, use_bias, rigid);
      p.apply_impulse(Vec3{}, -delta * c);
    }
  }
  solve_point(p, j, rigid, use_bias);
}

// The hinge angle about `axis`, a's axis already in world space (the solve
// has it at hand; rotating it again costs as much as the angle itself).
float hinge_angle_about(Vec3 axis, const JointConstraint& j, const Body& a, const Body& b) {
  Vec3 pa = a.rotation.rotate(j.local_perp_a);
  Vec3 pb = b.rotation.rotate(j.local_perp_b);
  return std::atan2(dot(axis, cross(pa, pb)), dot(pa, pb));
}

void solve_hinge(Pair& p, JointConstraint& j, float h, bool use_bias, Softness rigid) {
  Vec3 a = p.a.rotation.rotate(j.local_axis_a);
  Vec3 t1;
  Vec3 t2;
  orthonormal_basis(a, t1, t2);
  const HingeMasses m = hinge_masses(p, a, t1, t2);
  float k = m.k;
  float k_inv = k > 1e-12f ? 1.0f / k : 0.0f;
  if (j.desc.max_motor_torque > 0.0f && k_inv > 0.0f) {
    float bound = j.desc.max_motor_torque * h;
    float lambda = -k_inv * (dot(p.dw(), a) - j.desc.motor_speed);
    float old = j.motor_impulse;
    j.motor_impulse = std::clamp(old + lambda, -bound, bound);
    p.apply_impulse(Vec3{}, (j.motor_impulse - old) * a);
  }
  if (j.desc.limited && k_inv > 0.0f) {
    float theta = hinge_angle_about(a, j, p.a, p.b);
    float delta = one_sided(theta - j.desc.lower, dot(p.dw(), a), k_inv, j.lower_impulse, h, use_bias, rigid);
    p.apply_impulse(Vec3{}, delta * a);
    delta = one_sided(j.desc.upper - theta, dot(p.a.angular_velocity - p.b.angular_velocity, a), k_inv,
                      j.upper_impulse, h, use_bias, rigid);
    p.apply_impulse(Vec3{}, -delta * a);
  }
  {
    Vec3 b = p.b.rotation.rotate(j.local_axis_b);
    Vec3 e = cross(a, b);
    float k11 = m.k11;
    float k12 = m.k12;
    float k22 = m.k22;
    float det = k11 * k22 - k12 * k12;
    if (std::fabs(det) > 1e-20f) {
      Softness s = use_bias ? rigid : Softness::rigid();
      Vec3 dw = p.dw();
      float r1 = dot(t1, dw) + s.bias_rate * dot(t1, e);
      float r2 = dot(t2, dw) + s.bias_rate * dot(t2, e);
      float l1 = -s.mass_scale * (k22 * r1 - k12 * r2) / det - s.impulse_scale * dot(t1, j.angular_impulse);
      float l2 = -s.mass_scale * (k11 * r2 - k12 * r1) / det - s.impulse_scale * dot(t2, j.angular_impulse);
      Vec3 l = l1 * t1 + l2 * t2;
      j.angular_impulse += l;
      p.apply_impulse(Vec3{}, l);
    }
  }
  solve_point(p, j, rigid, use_bias);
}

void solve_fixed(Pair& p, JointConstraint& j, float h, bool use_bias, Softness rigid) {
  bool spring = j.desc.spring_hertz > 0.0f;
  Softness s = spring ? Softness::make(j.desc.spring_hertz, j.desc.damping_ratio, h) : rigid;
  bool bias = use_bias || spring;
  Softness used = bias ? s : Softness::rigid();
  Quat target = p.a.rotation * j.reference_rotation;
  Quat e = p.b.rotation * target.conjugate();
  Vec3 ev{e.x, e.y, e.z};
  if (e.w < 0.0f) ev = -ev;
  Vec3 c = 2.0f * ev;
  Inverse3 k_inv;
  Vec3 rhs = p.dw() + used.bias_rate * c;
  Vec3 solved = invert([&](Vec3 v) { return p.angular_mass_times(v); }, k_inv) ? k_inv * rhs : rhs;
  Vec3 lambda = -used.mass_scale * solved - used.impulse_scale * j.angular_impulse;
  j.angular_impulse += lambda;
  p.apply_impulse(Vec3{}, lambda);
  solve_point(p, j, s, bias);
}

void solve_distance(Pair& p, JointConstraint& j, float h, bool use_bias, Softness rigid) {
  Vec3 d = (p.b.position + p.rb) - (p.a.position + p.ra);
  float len = ostrel_math::length(d);
  if (len < 1e-6f) return;
  Vec3 u = d / len;
  Vec3 rau = cross(p.ra, u);
  Vec3 rbu = cross(p.rb, u);
  float k = p.ma + p.mb + dot(rau, p.wa(rau)) + dot(rbu, p.wb(rbu));
  if (!(k > 1e-12f)) return;
  float k_inv = 1.0f / k;
  bool spring = j.desc.spring_hertz > 0.0f;
  auto axial = [&](Softness s) {
    float c_dot = dot(u, p.dv());
    float lambda =
        -k_inv * s.mass_scale * (c_dot + s.bias_rate * (len - j.length)) - s.impulse_scale * j.axial_impulse;
    j.axial_impulse += lambda;
    p.apply_impulse(lambda * u, Vec3{});
  };
  if (spring) {
    axial(Softness::make(j.desc.spring_hertz, j.desc.damping_ratio, h));
  } else if (!j.desc.limited) {
    axial(use_bias ? rigid : Softness::rigid());
    return;
  }
  if (j.desc.limited) {
    float delta = one_sided(len - j.desc.lower, dot(u, p.dv()), k_inv, j.lower_impulse, h, use_bias, rigid);
    p.apply_impulse(delta * u, Vec3{});
    delta = one_sided(j.desc.upper - len, -dot(u, p.dv()), k_inv, j.upper_impulse, h, use_bias, rigid);
    p.apply_impulse(-delta * u, Vec3{});
  }
}

}  // namespace

float hinge_angle(const JointConstraint& j, const Body& a, const Body& b) {
  return hinge_angle_about(a.rotation.rotate(j.local_axis_a), j, a, b);
}

void warm_start(std::vector<Body>& bodies, const std::vector<JointConstraint>& joints) {
  for (const JointConstraint& j : joints) {
    if (!j.alive) continue;
    Pair p = two_bodies(bodies, j);
    if (!p.moving_a && !p.moving_b) continue;
    Vec3 impulse = j.linear_impulse;
    Vec3 angular = j.angular_impulse;
    switch (j.desc.kind) {
      case JointKind::Ball: {
        Vec3 c;
        if (cone_axis(j, p.a, p.b, c)) angular -= j.upper_impulse * c;
        break;
      }
      case JointKind::Hinge:
        angular +=
            (j.motor_impulse + j.lower_impulse - j.upper_impulse) * p.a.rotation.rotate(j.local_axis_a);
        break;
      case JointKind::Fixed:
        break;
      case JointKind::Distance: {
        Vec3 d = (p.b.position + p.rb) - (p.a.position + p.ra);
        float len = ostrel_math::length(d);
        Vec3 u = len > 1e-12f ? d / len : Vec3{};
        impulse = (j.axial_impulse + j.lower_impulse - j.upper_impulse) * u;
        break;
      }
    }
    p.apply_impulse(impulse, angular);
  }
}

void solve(std::vector<Body>& bodies, std::vector<JointConstraint>& joints, float h, bool use_bias,
           Softness softness) {
  Softness rigid = use_bias ? softness : Softness::rigid();
  for (JointConstraint& j : joints) {
    if (!j.alive) continue;
    Pair p = two_bodies(bodies, j);
    if (!p.moving_a && !p.moving_b) continue;
    switch (j.desc.kind) {
      case JointKind::Ball:
        solve_ball(p, j, h, use_bias, rigid);
        break;
      case JointKind::Hinge:
        solve_hinge(p, j, h, use_bias, rigid);
        break;
      case JointKind::Fixed:
        solve_fixed(p, j, h, use_bias, rigid);
        break;
      case JointKind::Distance:
        solve_distance(p, j, h, use_bias, rigid);
        break;
    }
  }
}

}  // namespace joint
}  // namespace ostrel_physics
