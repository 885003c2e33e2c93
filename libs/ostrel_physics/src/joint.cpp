/*
 * Keeps pairs of bodies joined by changing their velocities with impulses, which each joint
 * accumulates so that the next warm start can replay them. There are two routes through the same
 * formulas. One walks the joint list directly; the other sorts the joints into batches of four and
 * solves each batch in vector registers. On the second route schedule comes first, prepare renews
 * what depends on the poses, warm_start and solve change the velocities, and store must run before
 * the joints' own impulses are read again.
 */
#include "ostrel_physics/joint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "lane_math.hpp"

namespace ostrel_physics {

using ostrel_math::cross;
using ostrel_math::dot;

// Turns the world-space description into vectors fixed in each body, so that later code finds the
// joint again just by rotating them with the body. Both bodies get the same world axis and the
// same world perpendicular, so a hinge starts at angle 0.
JointConstraint JointConstraint::make(const JointDesc& desc, std::uint32_t index_a, std::uint32_t index_b,
                                      const Body& a, const Body& b) {
  JointConstraint j;
  j.desc = desc;
  Vec3 n{};
  float len = ostrel_math::length(desc.axis);
  if (len > 1e-12f) n = desc.axis / len;
  // Catches both an axis too short to normalize, which left n at zero, and one with infinite or
  // NaN parts. (0, 0, 2) becomes (0, 0, 1), while (0, 0, 0) becomes the y axis.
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
  // The rotation of b as seen from a at this moment; solve_fixed multiplies it onto a's later
  // rotation to find where b should be.
  j.reference_rotation = (ia * b.rotation).normalize();
  // A positive length in the description wins; otherwise the present distance between the anchors
  // becomes the rest length.
  j.length = desc.length > 0.0f ? desc.length : ostrel_math::length(desc.other_anchor - desc.anchor);
  if (j.length < 0.0f) j.length = 0.0f;
  j.alive = true;
  j.generation = 0;
  return j;
}

// World-space values are worked out from the bodies' present poses on each call. The axis is the
// one carried by a, and only a hinge reports an angle.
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
  // References into the body vector, so a Pair must not outlive a change of that vector's size.
  Body& a;
  Body& b;
  bool moving_a;
  bool moving_b;
  // Inverse masses, zero for a body that does not move, so the mass sums below need no special
  // case.
  float ma;
  float mb;
  // World-space arms from each body's position to its anchor.
  Vec3 ra;
  Vec3 rb;

  // A body that does not move answers with zero, whatever its stored inertia says.
  [[gnu::always_inline]] Vec3 wa(Vec3 x) const { return moving_a ? a.inv_inertia_times(x) : Vec3{}; }
  [[gnu::always_inline]] Vec3 wb(Vec3 x) const { return moving_b ? b.inv_inertia_times(x) : Vec3{}; }
  // Velocity of b's anchor as seen from a's; the point and distance rows work to control it.
  [[gnu::always_inline]] Vec3 dv() const {
    return (b.velocity + cross(b.angular_velocity, rb)) - (a.velocity + cross(a.angular_velocity, ra));
  }
  [[gnu::always_inline]] Vec3 dw() const { return b.angular_velocity - a.angular_velocity; }

  // p acts at the anchors and l is a pure turning impulse; b receives them as given and a with the
  // sign reversed, so momentum is kept between moving bodies. With ma 1, mb 0.5 and p (1, 0, 0), a
  // loses 1 along x and b gains 0.5.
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

// The arms come from the rotations at the time of the call, whereas the batches keep those of the
// last prepare.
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

// Each row is the cross product of the other two columns over the determinant: columns (2,0,0),
// (0,4,0), (0,0,5) have det 40 and a first row of (0.5, 0, 0). The negated test refuses NaN, and
// out is left untouched on failure.
bool invert_columns(Vec3 c0, Vec3 c1, Vec3 c2, Inverse3& out) {
  float det = dot(c0, cross(c1, c2));
  if (!(std::fabs(det) >= 1e-20f)) return false;
  out = {cross(c1, c2) / det, cross(c2, c0) / det, cross(c0, c1) / det};
  return true;
}

// Applying the operator to the three unit vectors yields the columns of its matrix, so the caller
// need not write the matrix out.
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
  // Inside the limit, the bias lets the bodies use up the gap within this step but not more. With
  // c 0.02 and h 0.01 it is 2: closing at 1 leaves the sum negative and no push follows, while
  // closing at 3 is slowed to 2. Beyond the limit, the soft terms push back if bias is wanted;
  // otherwise only the velocity is stopped.
  if (c > 0.0f) {
    bias = c / h;
  } else if (use_bias) {
    bias = rigid.bias_rate * c;
    mass_scale = rigid.mass_scale;
    impulse_scale = rigid.impulse_scale;
  }
  float lambda = -k_inv * mass_scale * (c_dot + bias) - impulse_scale * accumulated;
  // The total is clamped, not the change, so a later pass may take back part of what an earlier
  // one pushed too much.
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
// Projects the vectors onto the body's three inertia axes, scales each part by its inverse moment
// and puts the parts together again.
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
  // x, y and z each hold one coordinate of the three columns, so column k is collected from lane k
  // of all three.
  return invert_columns({x[0], y[0], z[0]}, {x[1], y[1], z[1]}, {x[2], y[2], z[2]}, out);
}

// What the hinge rows need of both bodies' inverse inertia: along the axis a
// and across it (t1, t2), the three sent through in one go as lanes.
struct HingeMasses {
  // k is the share along the axis. The other three form the 2x2 matrix across it, where one k12
  // serves both off-diagonal places because inverse inertia is symmetric.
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

// Solves the three directions of the anchor as one block, so they do not disturb each other. A
// matrix that cannot be inverted leaves both the bodies and the stored impulse alone. Nothing is
// clamped, since the anchors may pull as well as push.
void solve_point(Pair& p, JointConstraint& j, Softness s, bool bias) {
  if (!bias) s = Softness::rigid();
  Inverse3 k_inv;
  if (!invert_point_mass(p, k_inv)) return;
  Vec3 c = (p.b.position + p.rb) - (p.a.position + p.ra);
  // The velocity difference and a share of the position error are turned into an impulse, less a
  // share of what has already been accumulated; that last term is what makes the row soft.
  Vec3 lambda = -s.mass_scale * (k_inv * (p.dv() + s.bias_rate * c)) - s.impulse_scale * j.linear_impulse;
  j.linear_impulse += lambda;
  p.apply_impulse(lambda, Vec3{});
}

// The cross product of the two axes is the direction that turns a's axis towards b's. Where they
// are parallel or opposite it vanishes and gives no direction, so there is no cone row for that
// pose.
bool cone_axis(const JointConstraint& j, const Body& a, const Body& b, Vec3& axis) {
  if (!j.desc.limited) return false;
  Vec3 c = cross(a.rotation.rotate(j.local_axis_a), b.rotation.rotate(j.local_axis_b));
  float len = ostrel_math::length(c);
  if (!(len > 1e-6f)) return false;
  axis = c / len;
  return true;
}

// The cone comes before the point, so the anchors have the last word and a cone push cannot leave
// them with an uncorrected velocity.
void solve_ball(Pair& p, JointConstraint& j, float h, bool use_bias, Softness rigid) {
  Vec3 c;
  if (cone_axis(j, p.a, p.b, c)) {
    float k = dot(c, p.wa(c) + p.wb(c));
    if (k > 1e-12f) {
      Vec3 aa = p.a.rotation.rotate(j.local_axis_a);
      Vec3 ab = p.b.rotation.rotate(j.local_axis_b);
      // Rounding can take the cosine slightly past 1, where acos would return NaN.
      float theta = std::acos(std::clamp(dot(aa, ab), -1.0f, 1.0f));
      // Positive while the axes are within the cone: upper 0.5 and theta 0.6 give -0.1, which asks
      // for a push. c_dot is the rate of this value, hence a's spin minus b's.
      float err = j.desc.upper - theta;
      float c_dot = dot(p.a.angular_velocity - p.b.angular_velocity, c);
      float delta = one_sided(err, c_dot, 1.0f / k, j.upper_impulse, h, use_bias, rigid);
      // The sign is reversed because the push must turn b's axis back towards a's, against c.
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
  // The sine and cosine parts together give the angle with its sign, between -pi and pi. A quarter
  // turn of b about the axis reads as pi/2.
  return std::atan2(dot(axis, cross(pa, pb)), dot(pa, pb));
}

// Runs the motor, then the limits, then the alignment of the axes, then the anchor point. Each row
// reads the velocities left by the one before, so changing this order changes the result.
void solve_hinge(Pair& p, JointConstraint& j, float h, bool use_bias, Softness rigid) {
  Vec3 a = p.a.rotation.rotate(j.local_axis_a);
  Vec3 t1;
  Vec3 t2;
  orthonormal_basis(a, t1, t2);
  const HingeMasses m = hinge_masses(p, a, t1, t2);
  float k = m.k;
  // A zero here switches off the motor and both limits, which would otherwise divide by next to
  // nothing.
  float k_inv = k > 1e-12f ? 1.0f / k : 0.0f;
  if (j.desc.max_motor_torque > 0.0f && k_inv > 0.0f) {
    // A torque over one step is an impulse: 10 with h 0.01 allows 0.1 either way. The running
    // total is held within the bound, and only its change is applied.
    float bound = j.desc.max_motor_torque * h;
    float lambda = -k_inv * (dot(p.dw(), a) - j.desc.motor_speed);
    float old = j.motor_impulse;
    j.motor_impulse = std::clamp(old + lambda, -bound, bound);
    p.apply_impulse(Vec3{}, (j.motor_impulse - old) * a);
  }
  if (j.desc.limited && k_inv > 0.0f) {
    float theta = hinge_angle_about(a, j, p.a, p.b);
    // A positive impulse about the axis raises theta, which is what the lower limit needs. The
    // upper limit works with both the speed and the push reversed, and reads the velocities again
    // because the lower one may have changed them.
    float delta = one_sided(theta - j.desc.lower, dot(p.dw(), a), k_inv, j.lower_impulse, h, use_bias, rigid);
    p.apply_impulse(Vec3{}, delta * a);
    delta = one_sided(j.desc.upper - theta, dot(p.a.angular_velocity - p.b.angular_velocity, a), k_inv,
                      j.upper_impulse, h, use_bias, rigid);
    p.apply_impulse(Vec3{}, -delta * a);
  }
  {
    Vec3 b = p.b.rotation.rotate(j.local_axis_b);
    // For small tilts this is the rotation between the two axes. It has no part along a itself, so
    // its two components along t1 and t2 describe the whole misalignment.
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
      // The 2x2 system is solved by Cramer's rule. angular_impulse is kept as a world vector and
      // projected here, because t1 and t2 are built anew from the pose and components stored along
      // them could not be carried over.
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
  // A spring lives off its bias, so it stays on in passes that switch the bias off for rigid
  // joints.
  bool bias = use_bias || spring;
  Softness used = bias ? s : Softness::rigid();
  Quat target = p.a.rotation * j.reference_rotation;
  // The rotation that leads from the wanted orientation to b's present one; it is the identity
  // when the joint is satisfied.
  Quat e = p.b.rotation * target.conjugate();
  Vec3 ev{e.x, e.y, e.z};
  // q and -q are the same rotation. The one with positive w describes the shorter way round, so
  // the joint does not unwind through almost a full turn.
  if (e.w < 0.0f) ev = -ev;
  // Twice the vector part is close to the rotation vector for small errors: 0.1 rad gives 0.09996.
  Vec3 c = 2.0f * ev;
  Inverse3 k_inv;
  Vec3 rhs = p.dw() + used.bias_rate * c;
  // If the angular mass cannot be inverted, the right-hand side is used as it stands.
  Vec3 solved = invert([&](Vec3 v) { return p.angular_mass_times(v); }, k_inv) ? k_inv * rhs : rhs;
  Vec3 lambda = -used.mass_scale * solved - used.impulse_scale * j.angular_impulse;
  j.angular_impulse += lambda;
  p.apply_impulse(Vec3{}, lambda);
  solve_point(p, j, s, bias);
}

// A spring without limits acts as the two-way row alone, and so does a rigid distance without
// them. With limits and no spring the length is free between the bounds; with both, the spring
// acts first and the limits correct it.
void solve_distance(Pair& p, JointConstraint& j, float h, bool use_bias, Softness rigid) {
  Vec3 d = (p.b.position + p.rb) - (p.a.position + p.ra);
  float len = ostrel_math::length(d);
  // Anchors that coincide give no direction to push along, so the joint rests for this pass.
  if (len < 1e-6f) return;
  Vec3 u = d / len;
  Vec3 rau = cross(p.ra, u);
  Vec3 rbu = cross(p.rb, u);
  // The resistance along the line between the anchors: both inverse masses plus what the turning
  // of each body adds through its arm.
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
    // Impulses along u drive the anchors apart, so the lower limit adds them and the upper one
    // takes them away. dv is read afresh for each.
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

namespace {

// Puts the impulses stored in the joint back onto the bodies as one linear and one angular sum.
// The signs must match those used in solving: lower limits and motors add, upper limits subtract.
void warm_start_one(std::vector<Body>& bodies, const JointConstraint& j) {
  Pair p = two_bodies(bodies, j);
  if (!p.moving_a && !p.moving_b) return;
  Vec3 impulse = j.linear_impulse;
  Vec3 angular = j.angular_impulse;
  switch (j.desc.kind) {
    case JointKind::Ball: {
      Vec3 c;
      // The cone impulse is stored as a bare number, so without a direction in the present pose it
      // is not applied.
      if (cone_axis(j, p.a, p.b, c)) angular -= j.upper_impulse * c;
      break;
    }
    case JointKind::Hinge:
      angular += (j.motor_impulse + j.lower_impulse - j.upper_impulse) * p.a.rotation.rotate(j.local_axis_a);
      break;
    case JointKind::Fixed:
      break;
    case JointKind::Distance: {
      Vec3 d = (p.b.position + p.rb) - (p.a.position + p.ra);
      float len = ostrel_math::length(d);
      Vec3 u = len > 1e-12f ? d / len : Vec3{};
      // Replaces the linear impulse rather than adding to it, since a distance joint works only
      // along its line. Where the anchors coincide u is zero and nothing is applied.
      impulse = (j.axial_impulse + j.lower_impulse - j.upper_impulse) * u;
      break;
    }
  }
  p.apply_impulse(impulse, angular);
}

void solve_one(std::vector<Body>& bodies, JointConstraint& j, float h, bool use_bias, Softness rigid) {
  Pair p = two_bodies(bodies, j);
  if (!p.moving_a && !p.moving_b) return;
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

}  // namespace

// Works straight on the list; the overload that takes JointLanes reads the impulses of most kinds
// from the batches instead.
void warm_start(std::vector<Body>& bodies, const std::vector<JointConstraint>& joints) {
  for (const JointConstraint& j : joints) {
    if (j.alive) warm_start_one(bodies, j);
  }
}

// Joints are solved one after the other, and each sees the velocities left by those before it, so
// list order affects the result. The softness passed in counts only when use_bias is set.
void solve(std::vector<Body>& bodies, std::vector<JointConstraint>& joints, float h, bool use_bias,
           Softness softness) {
  Softness rigid = use_bias ? softness : Softness::rigid();
  for (JointConstraint& j : joints) {
    if (j.alive) solve_one(bodies, j, h, use_bias, rigid);
  }
}

// ---- four joints abreast ----

namespace {

using Wide = JointLanes::Wide;
using WideMask = JointLanes::WideMask;
using Wide3 = JointLanes::Wide3;
constexpr std::uint32_t width = JointLanes::width;

using solver::any;
using solver::cross;
using solver::dot;
using solver::get;
using solver::select;
using solver::spread;
using solver::sqrt_of;
using solver::wide;
using solver::WideQuat;

// Mask lanes are either all ones or zero, so one bitwise and across the four is enough.
[[gnu::always_inline]] inline bool all(WideMask m) {
  return (m[0] & m[1] & m[2] & m[3]) != 0;
}
// Clears the sign bit and leaves the other 31 as they are.
[[gnu::always_inline]] inline Wide abs_of(Wide x) {
  return std::bit_cast<Wide>(std::bit_cast<WideMask>(x) &
                             WideMask{0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF});
}

// Body::inv_inertia_times for each lane's body.
[[gnu::always_inline]] inline Wide3 inv_inertia_times(const JointLanes::Side& s, const Wide3& x) {
  return s.e1 * (s.inv_inertia.x * dot(s.e1, x)) + s.e2 * (s.inv_inertia.y * dot(s.e2, x)) +
         s.e3 * (s.inv_inertia.z * dot(s.e3, x));
}
// As the list code's masses take it: zero for a body that does not move.
[[gnu::always_inline]] inline Wide3 moving_inv_inertia_times(const JointLanes::Side& s, const Wide3& x) {
  return select(s.moving, inv_inertia_times(s, x), Wide3{});
}

// orthonormal_basis in each lane.
[[gnu::always_inline]] inline void orthonormal_lanes(const Wide3& n, Wide3& t1, Wide3& t2) {
  // sigma takes the sign of n.z, so for a unit normal the divisor stays at least 1 in size. For n
  // = (0, 0, -1), sigma is -1 and a is 0.5, which gives t1 = (1, 0, 0) and t2 = (0, -1, 0).
  const Wide sigma = select(n.z < wide(0.0f), wide(-1.0f), wide(1.0f));
  const Wide a = wide(-1.0f) / (sigma + n.z);
  const Wide b = n.x * n.y * a;
  t1 = {wide(1.0f) + sigma * (n.x * n.x) * a, sigma * b, -sigma * n.x};
  t2 = {b, sigma + (n.y * n.y) * a, -n.y};
}

// The velocities of one side's bodies.
struct Velocities {
  Wide3 v;
  Wide3 w;
};

// Gathered in registers: writing lanes one by one into a vector in memory
// and reading it whole stalls on every read.
[[gnu::always_inline]] inline Wide3 gather(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  return {Wide{a.x, b.x, c.x, d.x}, Wide{a.y, b.y, c.y, d.y}, Wide{a.z, b.z, c.z, d.z}};
}

// Copies the velocities out of the bodies; changes reach them only through store_side, so both
// must frame any lane work.
[[gnu::always_inline]] inline Velocities load_side(const std::vector<Body>& bodies,
                                                   const std::uint32_t (&index)[width]) {
  const Body& b0 = bodies[index[0]];
  const Body& b1 = bodies[index[1]];
  const Body& b2 = bodies[index[2]];
  const Body& b3 = bodies[index[3]];
  return {gather(b0.velocity, b1.velocity, b2.velocity, b3.velocity),
          gather(b0.angular_velocity, b1.angular_velocity, b2.angular_velocity, b3.angular_velocity)};
}

// Only the moving lanes write: a body that does not move may sit in several.
[[gnu::always_inline]] inline void store_side(std::vector<Body>& bodies, const std::uint32_t (&index)[width],
                                              WideMask moving, const Velocities& s) {
  for (std::uint32_t l = 0; l < width; ++l) {
    if (moving[l] == 0) continue;
    Body& b = bodies[index[l]];
    b.velocity = get(s.v, l);
    b.angular_velocity = get(s.w, l);
  }
}

// Pair::apply_impulse in the lanes that `on` holds.
[[gnu::always_inline]] inline void apply_lanes(const JointLanes::Batch& bt, Velocities& a, Velocities& b,
                                               WideMask on, const Wide3& p, const Wide3& l) {
  const WideMask on_a = on & bt.a.moving;
  const WideMask on_b = on & bt.b.moving;
  // Worked out for all four lanes, including those where the input means nothing; the masks decide
  // what is kept.
  const Wide3 va = a.v - bt.a.inv_mass * p;
  const Wide3 wa = a.w - inv_inertia_times(bt.a, cross(bt.ra, p) + l);
  const Wide3 vb = b.v + bt.b.inv_mass * p;
  const Wide3 wb = b.w + inv_inertia_times(bt.b, cross(bt.rb, p) + l);
  // Every lane on is the usual case: no masks to merge.
  if (all(on_a & on_b)) {
    a = {va, wa};
    b = {vb, wb};
    return;
  }
  a = {select(on_a, va, a.v), select(on_a, wa, a.w)};
  b = {select(on_b, vb, b.v), select(on_b, wb, b.w)};
}

// one_sided in each lane of `on`.
[[gnu::always_inline]] inline Wide one_sided_lanes(WideMask on, Wide c, Wide c_dot, Wide k_inv,
                                                   Wide& accumulated, float h, bool use_bias,
                                                   Softness rigid) {
  const WideMask inside = c > wide(0.0f);
  Wide bias = select(inside, c / wide(h), wide(0.0f));
  Wide mass_scale = wide(1.0f);
  Wide impulse_scale = wide(0.0f);
  if (use_bias) {
    bias = select(inside, bias, wide(rigid.bias_rate) * c);
    mass_scale = select(inside, mass_scale, wide(rigid.mass_scale));
    impulse_scale = select(inside, impulse_scale, wide(rigid.impulse_scale));
  }
  const Wide lambda = -k_inv * mass_scale * (c_dot + bias) - impulse_scale * accumulated;
  const Wide sum = accumulated + lambda;
  // Written this way round to behave as std::max does in one_sided, down to letting a NaN sum
  // through.
  const Wide next = select(sum < wide(0.0f), wide(0.0f), sum);
  const Wide delta = next - accumulated;
  accumulated = select(on, next, accumulated);
  return delta;
}

// The error and the inverse matrix are those of the last prepare; only the velocities are current.
// The caller picks the softness, so there is no bias switch here as in solve_point.
void solve_point_lanes(JointLanes::Batch& bt, Velocities& a, Velocities& b, Softness s) {
  const Wide3 dv = (b.v + cross(b.w, bt.rb)) - (a.v + cross(a.w, bt.ra));
  const Wide3 x = dv + wide(s.bias_rate) * bt.error;
  const Wide3 solved{dot(bt.k_inv0, x), dot(bt.k_inv1, x), dot(bt.k_inv2, x)};
  const Wide3 lambda = wide(-s.mass_scale) * solved - wide(s.impulse_scale) * bt.linear_impulse;
  // A lane whose matrix could not be inverted keeps its old impulse, and the same mask keeps its
  // velocities unchanged.
  bt.linear_impulse = select(bt.point_ok, bt.linear_impulse + lambda, bt.linear_impulse);
  apply_lanes(bt, a, b, bt.point_ok, lambda, Wide3{});
}

// Has no motor row, since lane_kind sends hinges with a motor to the scalar code. Otherwise the
// order is that of solve_hinge: lower limit, upper limit, alignment, point.
void solve_hinge_lanes(JointLanes::Batch& bt, JointLanes::Hinge& hg, Velocities& a, Velocities& b, float h,
                       bool use_bias, Softness rigid) {
  // The whole block is skipped only when no lane needs it; otherwise the lanes without a limit are
  // computed along and masked out.
  if (any(hg.limit_on)) {
    Wide delta = one_sided_lanes(hg.limit_on, hg.theta - hg.lower, dot(b.w - a.w, hg.axis), hg.k_inv,
                                 hg.lower_impulse, h, use_bias, rigid);
    apply_lanes(bt, a, b, hg.limit_on, Wide3{}, delta * hg.axis);
    // dot reads a and b again because the lower limit has just changed them.
    delta = one_sided_lanes(hg.limit_on, hg.upper - hg.theta, dot(a.w - b.w, hg.axis), hg.k_inv,
                            hg.upper_impulse, h, use_bias, rigid);
    apply_lanes(bt, a, b, hg.limit_on, Wide3{}, -delta * hg.axis);
  }
  if (any(hg.det_ok)) {
    const Wide3 dw = b.w - a.w;
    const Wide r1 = dot(hg.t1, dw) + wide(rigid.bias_rate) * hg.t1_error;
    const Wide r2 = dot(hg.t2, dw) + wide(rigid.bias_rate) * hg.t2_error;
    const Wide ms = wide(-rigid.mass_scale);
    const Wide is = wide(rigid.impulse_scale);
    const Wide l1 = ms * (hg.k22 * r1 - hg.k12 * r2) / hg.det - is * dot(hg.t1, bt.angular_impulse);
    const Wide l2 = ms * (hg.k11 * r2 - hg.k12 * r1) / hg.det - is * dot(hg.t2, bt.angular_impulse);
    const Wide3 l = l1 * hg.t1 + l2 * hg.t2;
    bt.angular_impulse = select(hg.det_ok, bt.angular_impulse + l, bt.angular_impulse);
    apply_lanes(bt, a, b, hg.det_ok, Wide3{}, l);
  }
  solve_point_lanes(bt, a, b, rigid);
}

// As in solve_ball, the cone goes first and the anchor point last. The axis and the error stay
// fixed between two calls of prepare.
void solve_cone_lanes(JointLanes::Batch& bt, JointLanes::Cone& cn, Velocities& a, Velocities& b, float h,
                      bool use_bias, Softness rigid) {
  if (any(cn.cone_on)) {
    const Wide delta = one_sided_lanes(cn.cone_on, cn.error, dot(a.w - b.w, cn.axis), cn.k_inv,
                                       cn.upper_impulse, h, use_bias, rigid);
    apply_lanes(bt, a, b, cn.cone_on, Wide3{}, -delta * cn.axis);
  }
  solve_point_lanes(bt, a, b, rigid);
}

struct Poses {
  Wide3 pa, pb;
  WideQuat qa, qb;
};

WideQuat gather(const Quat& a, const Quat& b, const Quat& c, const Quat& d) {
  return {gather(a.xyz(), b.xyz(), c.xyz(), d.xyz()), Wide{a.w, b.w, c.w, d.w}};
}

// Reads each lane's poses once per batch, so the point, hinge and cone preparations work from the
// same snapshot.
Poses load_poses(const std::vector<Body>& bodies, const JointLanes::Batch& bt) {
  const Body& a0 = bodies[bt.body_a[0]];
  const Body& a1 = bodies[bt.body_a[1]];
  const Body& a2 = bodies[bt.body_a[2]];
  const Body& a3 = bodies[bt.body_a[3]];
  const Body& b0 = bodies[bt.body_b[0]];
  const Body& b1 = bodies[bt.body_b[1]];
  const Body& b2 = bodies[bt.body_b[2]];
  const Body& b3 = bodies[bt.body_b[3]];
  return {gather(a0.position, a1.position, a2.position, a3.position),
          gather(b0.position, b1.position, b2.position, b3.position),
          gather(a0.rotation, a1.rotation, a2.rotation, a3.rotation),
          gather(b0.rotation, b1.rotation, b2.rotation, b3.rotation)};
}

// invert_point_mass and the point's error in each lane.
void prepare_point_lanes(JointLanes::Batch& bt, const Poses& p) {
  bt.ra = p.qa.rotate(bt.a.local_anchor);
  bt.rb = p.qb.rotate(bt.b.local_anchor);
  const Wide m = bt.a.inv_mass + bt.b.inv_mass;
  auto column = [&](Vec3 axis) {
    const Wide3 v = spread(axis);
    const Wide3 ca = cross(moving_inv_inertia_times(bt.a, cross(bt.ra, v)), bt.ra);
    const Wide3 cb = cross(moving_inv_inertia_times(bt.b, cross(bt.rb, v)), bt.rb);
    return (m * v + ca) + cb;
  };
  const Wide3 c0 = column({1.0f, 0.0f, 0.0f});
  const Wide3 c1 = column({0.0f, 1.0f, 0.0f});
  const Wide3 c2 = column({0.0f, 0.0f, 1.0f});
  const Wide det = dot(c0, cross(c1, c2));
  // The rows below are divided by det in all lanes, so where this mask is off they may hold
  // infinities or NaN. Nothing may use them without it.
  bt.point_ok = abs_of(det) >= wide(1e-20f);
  bt.k_inv0 = cross(c1, c2) / det;
  bt.k_inv1 = cross(c2, c0) / det;
  bt.k_inv2 = cross(c0, c1) / det;
  bt.error = (p.pb + bt.rb) - (p.pa + bt.ra);
}

void prepare_hinge_lanes(const JointLanes::Batch& bt, JointLanes::Hinge& hg, const Poses& p) {
  hg.axis = p.qa.rotate(hg.local_axis_a);
  orthonormal_lanes(hg.axis, hg.t1, hg.t2);
  auto both = [&](const Wide3& v) {
    // The sum of both bodies' inverse inertia applied to v, as HingeMasses takes it on the scalar
    // route.
    return moving_inv_inertia_times(bt.a, v) + moving_inv_inertia_times(bt.b, v);
  };
  const Wide3 w_axis = both(hg.axis);
  const Wide3 w_t1 = both(hg.t1);
  const Wide3 w_t2 = both(hg.t2);
  const Wide k = dot(hg.axis, w_axis);
  hg.k11 = dot(hg.t1, w_t1);
  hg.k12 = dot(hg.t1, w_t2);
  hg.k22 = dot(hg.t2, w_t2);
  // The division may hit zero in some lanes; select throws those quotients away and leaves 0,
  // which also turns the limits off below.
  hg.k_inv = select(k > wide(1e-12f), wide(1.0f) / k, wide(0.0f));
  hg.limit_on = hg.has_limit & (hg.k_inv > wide(0.0f));
  if (any(hg.limit_on)) {
    const Wide3 pa = p.qa.rotate(hg.local_perp_a);
    const Wide3 pb = p.qb.rotate(hg.local_perp_b);
    const Wide y = dot(hg.axis, cross(pa, pb));
    const Wide x = dot(pa, pb);
    // There is no vector atan2 at hand, so the angle is taken lane by lane, and only where a limit
    // will read it.
    for (std::uint32_t l = 0; l < width; ++l) hg.theta[l] = hg.limit_on[l] ? std::atan2(y[l], x[l]) : 0.0f;
  }
  const Wide3 e = cross(hg.axis, p.qb.rotate(hg.local_axis_b));
  // Stored as components along t1 and t2, which is all the alignment row needs of the
  // misalignment.
  hg.t1_error = dot(hg.t1, e);
  hg.t2_error = dot(hg.t2, e);
  hg.det = hg.k11 * hg.k22 - hg.k12 * hg.k12;
  hg.det_ok = abs_of(hg.det) > wide(1e-20f);
}

// cone_axis, the mass about it and the cone's error in each lane.
void prepare_cone_lanes(const JointLanes::Batch& bt, JointLanes::Cone& cn, const Poses& p) {
  const Wide3 aa = p.qa.rotate(cn.local_axis_a);
  const Wide3 ab = p.qb.rotate(cn.local_axis_b);
  const Wide3 c = cross(aa, ab);
  const Wide len = sqrt_of(dot(c, c));
  // Kept apart from cone_on because warm_start_one applies the cone impulse whenever there is an
  // axis, even if the mass about it is too small to solve. Lanes where neither body moves, empty
  // ones included, are off.
  cn.has_axis = (bt.a.moving | bt.b.moving) & (len > wide(1e-6f));
  // Lanes with a zero length divide by zero here and are kept out by has_axis.
  cn.axis = c / len;
  const Wide k =
      dot(cn.axis, moving_inv_inertia_times(bt.a, cn.axis) + moving_inv_inertia_times(bt.b, cn.axis));
  cn.cone_on = cn.has_axis & (k > wide(1e-12f));
  cn.k_inv = wide(1.0f) / k;
  if (any(cn.cone_on)) {
    const Wide cosine = dot(aa, ab);
    for (std::uint32_t l = 0; l < width; ++l) {
      cn.error[l] = cn.cone_on[l] ? cn.upper[l] - std::acos(std::clamp(cosine[l], -1.0f, 1.0f)) : 0.0f;
    }
  }
}

// One figure of each lane's joint or body, gathered as in load_side.
template <class T, class F>
[[gnu::always_inline]] inline Wide3 gather_vec(const T* const (&x)[width], F&& f) {
  return gather(f(*x[0]), f(*x[1]), f(*x[2]), f(*x[3]));
}
template <class T, class F>
[[gnu::always_inline]] inline Wide gather_num(const T* const (&x)[width], F&& f) {
  return Wide{f(*x[0]), f(*x[1]), f(*x[2]), f(*x[3])};
}

// Masses and inertia frames are copied here and nowhere else. prepare renews only what follows
// from positions and rotations, so changed mass data calls for a new schedule.
void fill_side(JointLanes::Side& s, const Body* const (&body)[width], const WideMask& filled,
               const Wide3& local_anchor) {
  s.e1 = gather_vec(body, [](const Body& b) { return b.inertia_frame.cols[0]; });
  s.e2 = gather_vec(body, [](const Body& b) { return b.inertia_frame.cols[1]; });
  s.e3 = gather_vec(body, [](const Body& b) { return b.inertia_frame.cols[2]; });
  s.inv_inertia = gather_vec(body, [](const Body& b) { return b.inv_inertia; });
  const WideMask moving = WideMask{body[0]->moving() ? -1 : 0, body[1]->moving() ? -1 : 0,
                                   body[2]->moving() ? -1 : 0, body[3]->moving() ? -1 : 0};
  // An empty lane counts as not moving, which gives it zero inverse mass and keeps it from writing
  // to the first lane's body.
  s.moving = filled & moving;
  s.inv_mass = select(s.moving, gather_num(body, [](const Body& b) { return b.inv_mass; }), wide(0.0f));
  s.local_anchor = local_anchor;
}

JointLanes::Kind lane_kind(const JointConstraint& j) {
  // With the same body on both sides, each side would hold its own copy of the velocities and the
  // later write would undo the earlier one. The scalar code works on the body itself.
  if (j.body_a == j.body_b) return JointLanes::Kind::Alone;
  // A limited ball needs the cone row and its extra record. Fixed and distance joints, like hinges
  // with a motor, end up as Alone.
  if (j.desc.kind == JointKind::Ball) return j.desc.limited ? JointLanes::Kind::Cone : JointLanes::Kind::Ball;
  if (j.desc.kind == JointKind::Hinge && !(j.desc.max_motor_torque > 0.0f)) return JointLanes::Kind::Hinge;
  return JointLanes::Kind::Alone;
}

}  // namespace

// Builds the batches from the joints and bodies as they stand and finishes with prepare, so the
// lanes are ready for warm_start and solve. It must run again when joints are added, removed or
// changed.
void schedule(const std::vector<Body>& bodies, const std::vector<JointConstraint>& joints,
              JointLanes& lanes) {
  constexpr std::uint32_t kinds = 4;
  // A joint's level is one past the last level that holds one of its moving
  // bodies; the levels go in order and each level's joints, which share no
  // moving body, fill its batches kind by kind in list order.
  if (joints.empty()) {
    lanes.batches.clear();
    return;
  }
  lanes.batch_of.assign(joints.size(), JointLanes::none);
  lanes.body_ready.assign(bodies.size(), 0);
  std::uint32_t levels = 0;
  for (std::size_t k = 0; k < joints.size(); ++k) {
    const JointConstraint& j = joints[k];
    // Dead joints and those between two unmoving bodies keep none in batch_of and get no lane.
    if (!j.alive) continue;
    const bool moving_a = bodies[j.body_a].moving();
    const bool moving_b = bodies[j.body_b].moving();
    if (!moving_a && !moving_b) continue;
    // With moving bodies throughout, joints 0-1, 2-3 and 1-2 in that order get the levels 0, 0 and
    // 1. A body that does not move holds nothing back, so many joints to the ground can share a
    // level.
    std::uint32_t level = 0;
    if (moving_a) level = std::max(level, lanes.body_ready[j.body_a]);
    if (moving_b) level = std::max(level, lanes.body_ready[j.body_b]);
    if (moving_a) lanes.body_ready[j.body_a] = level + 1;
    if (moving_b) lanes.body_ready[j.body_b] = level + 1;
    levels = std::max(levels, level + 1);
    // Level and kind are packed into one key, and key % kinds gives the kind back. Sorting by key
    // therefore keeps the levels in order.
    lanes.batch_of[k] = level * kinds + static_cast<std::uint32_t>(lane_kind(j));
  }
  // Per level and kind: its joints, then its first batch and its fill.
  lanes.group_first.assign(std::size_t{levels} * kinds, 0);
  for (std::uint32_t key : lanes.batch_of) {
    if (key != JointLanes::none) ++lanes.group_first[key];
  }
  std::uint32_t total = 0;
  // Turns the counts into starting positions, rounding each group up to whole batches. Counts of
  // 5, 0 and 2 need 2, 0 and 1 batches, so the groups start at 0, 2 and 2 and the total is 3.
  for (std::uint32_t& first : lanes.group_first) {
    const std::uint32_t count = first;
    first = total;
    total += (count + width - 1) / width;
  }
  // Only resized: every field a pass reads is set below or by prepare, so
  // the records kept from the last step need no clearing.
  lanes.batches.resize(total);
  std::uint32_t hinge_batches = 0;
  std::uint32_t cone_batches = 0;
  lanes.group_fill.assign(lanes.group_first.size(), 0);
  for (JointLanes::Batch& bt : lanes.batches) {
    for (std::uint32_t l = 0; l < width; ++l) bt.joint[l] = JointLanes::none;
  }
  for (std::size_t k = 0; k < joints.size(); ++k) {
    const std::uint32_t key = lanes.batch_of[k];
    if (key == JointLanes::none) continue;
    const std::uint32_t n = lanes.group_fill[key]++;
    JointLanes::Batch& bt = lanes.batches[lanes.group_first[key] + n / width];
    bt.kind = static_cast<JointLanes::Kind>(key % kinds);
    bt.joint[n % width] = static_cast<std::uint32_t>(k);
    // The first joint of a batch claims its record, so rows numbers hinge and cone batches
    // separately and indexes hinges or cones according to the kind.
    if (n % width == 0 && bt.kind == JointLanes::Kind::Hinge) bt.rows = hinge_batches++;
    if (n % width == 0 && bt.kind == JointLanes::Kind::Cone) bt.rows = cone_batches++;
  }
  lanes.hinges.resize(hinge_batches);
  lanes.cones.resize(cone_batches);
  for (JointLanes::Batch& bt : lanes.batches) {
    // An empty lane reads the first lane's joint and bodies and writes
    // nothing.
    const JointConstraint* j[width];
    const Body* body_a[width];
    const Body* body_b[width];
    WideMask filled;
    for (std::uint32_t l = 0; l < width; ++l) {
      filled[l] = bt.joint[l] != JointLanes::none ? -1 : 0;
      // The first lane can stand in because each batch has at least one joint and lanes fill from
      // the front.
      j[l] = &joints[bt.joint[filled[l] != 0 ? l : 0]];
      bt.body_a[l] = j[l]->body_a;
      bt.body_b[l] = j[l]->body_b;
      body_a[l] = &bodies[j[l]->body_a];
      body_b[l] = &bodies[j[l]->body_b];
    }
    // These are solved from the joint itself, so no masses or impulses are copied for them.
    if (bt.kind == JointLanes::Kind::Alone) continue;
    fill_side(bt.a, body_a, filled, gather_vec(j, [](const JointConstraint& x) { return x.local_anchor_a; }));
    fill_side(bt.b, body_b, filled, gather_vec(j, [](const JointConstraint& x) { return x.local_anchor_b; }));
    // From here on the batch holds the current impulses of its joints, and the joints' own values
    // stay behind until store.
    bt.linear_impulse = gather_vec(j, [](const JointConstraint& x) { return x.linear_impulse; });
    bt.angular_impulse = gather_vec(j, [](const JointConstraint& x) { return x.angular_impulse; });
    if (bt.kind == JointLanes::Kind::Cone) {
      JointLanes::Cone& cn = lanes.cones[bt.rows];
      cn.local_axis_a = gather_vec(j, [](const JointConstraint& x) { return x.local_axis_a; });
      cn.local_axis_b = gather_vec(j, [](const JointConstraint& x) { return x.local_axis_b; });
      cn.upper = gather_num(j, [](const JointConstraint& x) { return x.desc.upper; });
      cn.upper_impulse = gather_num(j, [](const JointConstraint& x) { return x.upper_impulse; });
    }
    if (bt.kind != JointLanes::Kind::Hinge) continue;
    JointLanes::Hinge& hg = lanes.hinges[bt.rows];
    hg.local_axis_a = gather_vec(j, [](const JointConstraint& x) { return x.local_axis_a; });
    hg.local_axis_b = gather_vec(j, [](const JointConstraint& x) { return x.local_axis_b; });
    hg.local_perp_a = gather_vec(j, [](const JointConstraint& x) { return x.local_perp_a; });
    hg.local_perp_b = gather_vec(j, [](const JointConstraint& x) { return x.local_perp_b; });
    hg.lower = gather_num(j, [](const JointConstraint& x) { return x.desc.lower; });
    hg.upper = gather_num(j, [](const JointConstraint& x) { return x.desc.upper; });
    hg.has_limit = filled & WideMask{j[0]->desc.limited ? -1 : 0, j[1]->desc.limited ? -1 : 0,
                                     j[2]->desc.limited ? -1 : 0, j[3]->desc.limited ? -1 : 0};
    hg.lower_impulse = gather_num(j, [](const JointConstraint& x) { return x.lower_impulse; });
    hg.upper_impulse = gather_num(j, [](const JointConstraint& x) { return x.upper_impulse; });
    // No lane row changes this; warm_start adds it just as the scalar code does, and store does
    // not write it back.
    hg.motor_impulse = gather_num(j, [](const JointConstraint& x) { return x.motor_impulse; });
  }
  prepare(bodies, lanes);
}

// To be called again whenever the bodies have moved since the last call, or the lanes go on
// solving for the old pose. The accumulated impulses are left as they are.
void prepare(const std::vector<Body>& bodies, JointLanes& lanes) {
  for (JointLanes::Batch& bt : lanes.batches) {
    if (bt.kind == JointLanes::Kind::Alone) continue;
    const Poses p = load_poses(bodies, bt);
    prepare_point_lanes(bt, p);
    if (bt.kind == JointLanes::Kind::Hinge) prepare_hinge_lanes(bt, lanes.hinges[bt.rows], p);
    if (bt.kind == JointLanes::Kind::Cone) prepare_cone_lanes(bt, lanes.cones[bt.rows], p);
  }
}

// Takes the impulses from the batches, so it can be repeated between solves without a store.
// Joints of the Alone kind are replayed from the joint itself.
void warm_start(std::vector<Body>& bodies, const std::vector<JointConstraint>& joints,
                const JointLanes& lanes) {
  for (const JointLanes::Batch& bt : lanes.batches) {
    if (bt.kind == JointLanes::Kind::Alone) {
      // Lanes fill from the front, so the first empty one ends the batch.
      for (std::uint32_t l = 0; l < width && bt.joint[l] != JointLanes::none; ++l) {
        warm_start_one(bodies, joints[bt.joint[l]]);
      }
      continue;
    }
    Velocities a = load_side(bodies, bt.body_a);
    Velocities b = load_side(bodies, bt.body_b);
    Wide3 angular = bt.angular_impulse;
    if (bt.kind == JointLanes::Kind::Hinge) {
      const JointLanes::Hinge& hg = lanes.hinges[bt.rows];
      angular = angular + (hg.motor_impulse + hg.lower_impulse - hg.upper_impulse) * hg.axis;
    } else if (bt.kind == JointLanes::Kind::Cone) {
      const JointLanes::Cone& cn = lanes.cones[bt.rows];
      // Lanes without a cone axis hold no usable direction and keep the plain angular impulse.
      angular = select(cn.has_axis, angular - cn.upper_impulse * cn.axis, angular);
    }
    const WideMask all{-1, -1, -1, -1};
    // All lanes can be switched on because apply_lanes narrows the mask to moving bodies, which
    // leaves out the empty ones.
    apply_lanes(bt, a, b, all, bt.linear_impulse, angular);
    store_side(bodies, bt.body_a, bt.a.moving, a);
    store_side(bodies, bt.body_b, bt.b.moving, b);
  }
}

// Batches run in the order of their levels, and joints within one level share no moving body. That
// is why four can be loaded, solved and written back together without one lane overwriting
// another's result.
void solve(std::vector<Body>& bodies, std::vector<JointConstraint>& joints, JointLanes& lanes, float h,
           bool use_bias, Softness softness) {
  const Softness rigid = use_bias ? softness : Softness::rigid();
  for (JointLanes::Batch& bt : lanes.batches) {
    if (bt.kind == JointLanes::Kind::Alone) {
      for (std::uint32_t l = 0; l < width && bt.joint[l] != JointLanes::none; ++l) {
        solve_one(bodies, joints[bt.joint[l]], h, use_bias, rigid);
      }
      continue;
    }
    Velocities a = load_side(bodies, bt.body_a);
    Velocities b = load_side(bodies, bt.body_b);
    if (bt.kind == JointLanes::Kind::Hinge) {
      solve_hinge_lanes(bt, lanes.hinges[bt.rows], a, b, h, use_bias, rigid);
    } else if (bt.kind == JointLanes::Kind::Cone) {
      solve_cone_lanes(bt, lanes.cones[bt.rows], a, b, h, use_bias, rigid);
    } else {
      solve_point_lanes(bt, a, b, rigid);
    }
    // Written back after each batch, since the next level may load the same bodies.
    store_side(bodies, bt.body_a, bt.a.moving, a);
    store_side(bodies, bt.body_b, bt.b.moving, b);
  }
}

// Brings the impulses home to the joints so that the next schedule can gather them again. Joints
// of the Alone kind were updated in place and are passed over.
void store(const JointLanes& lanes, std::vector<JointConstraint>& joints) {
  for (const JointLanes::Batch& bt : lanes.batches) {
    if (bt.kind == JointLanes::Kind::Alone) continue;
    for (std::uint32_t l = 0; l < width && bt.joint[l] != JointLanes::none; ++l) {
      JointConstraint& j = joints[bt.joint[l]];
      j.linear_impulse = get(bt.linear_impulse, l);
      j.angular_impulse = get(bt.angular_impulse, l);
      // Only what the kind solves in lanes is copied; other impulses in the joint keep their
      // values.
      if (bt.kind == JointLanes::Kind::Hinge) {
        j.lower_impulse = lanes.hinges[bt.rows].lower_impulse[l];
        j.upper_impulse = lanes.hinges[bt.rows].upper_impulse[l];
      }
      if (bt.kind == JointLanes::Kind::Cone) j.upper_impulse = lanes.cones[bt.rows].upper_impulse[l];
    }
  }
}

}  // namespace joint
}  // namespace ostrel_physics
