/*
 * Turns contact manifolds into velocity changes by applying impulses point by point, four
 * constraints side by side where possible. Preparation packs constraints into batches in which no
 * moving body appears twice; warm start, biased and relaxed passes and restitution then walk the
 * batches in order, loading velocities, changing them and storing them back, so each batch sees
 * what earlier ones did. Batches, points and tracks must therefore be built before a pass runs. A
 * batch holding one constraint takes a separate path with the same arithmetic. The overloads on
 * constraint vectors load temporary batches, run the same passes and, where impulses change, copy
 * them back.
 */
#include "ostrel_physics/solver.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "lane_math.hpp"
#include "ostrel_physics/world.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace ostrel_physics {

using ostrel_math::cross;
using ostrel_math::dot;

// Derives the three factors of a damped spring integrated implicitly over a step h. With hertz 30,
// damping 10 and h 1/240, omega is about 188.5, a1 about 20.79 and a2 about 16.32, so the bias
// rate is about 9.07, the mass scale 0.942 and the impulse scale 0.058. Mass scale and impulse
// scale add up to 1 before rounding, since they are a2 / (1 + a2) and 1 / (1 + a2).
Softness Softness::make(float hertz, float damping_ratio, float h) {
  // Tested before the damping clamp: a damping ratio of minus infinity would become 0 there and
  // slip past the final check on the results.
  if (!std::isfinite(hertz) || !std::isfinite(damping_ratio) || !std::isfinite(h)) return rigid();
  // With a positive damping ratio a zero frequency would give a bias rate of 0, a mass scale of 0
  // and an impulse scale of 1, a row that cancels its own accumulated impulse. It selects the
  // rigid row instead.
  if (hertz == 0.0f) return rigid();
  float zeta = damping_ratio < 0.0f ? 0.0f : damping_ratio;
  float omega = 6.2831855f * hertz;
  float a1 = 2.0f * zeta + h * omega;
  // Zero arises when damping and h are both 0, or when a negative frequency cancels the damping
  // term. The bias rate divides by a1.
  if (a1 == 0.0f) return rigid();
  float a2 = h * omega * a1;
  float d = 1.0f + a2;
  // Reached through a negative frequency: h * omega of -1 with damping 1 gives a1 = 1, a2 = -1 and
  // d = 0.
  if (d == 0.0f) return rigid();
  float a3 = 1.0f / d;
  Softness s{omega / a1, a2 * a3, a3};
  // Finite arguments can still overflow on the way. A hertz of 1e38 makes omega infinite, and the
  // quotient omega / a1 is then a NaN.
  if (!std::isfinite(s.bias_rate) || !std::isfinite(s.mass_scale) || !std::isfinite(s.impulse_scale))
    return rigid();
  return s;
}

// Builds two tangents that form a right-handed frame with n, without a square root or a search for
// the smallest axis. n must have unit length. Since sigma takes the sign of n.z, sigma + n.z has a
// magnitude of at least 1 and the division cannot hit zero. For n = (0, 0, 1), a is -0.5 and the
// tangents are (1, 0, 0) and (0, 1, 0); for n = (0, 0, -1), they are (1, 0, 0) and (0, -1, 0).
void orthonormal_basis(Vec3 n, Vec3& t1, Vec3& t2) {
  float sigma = n.z < 0.0f ? -1.0f : 1.0f;
  float a = -1.0f / (sigma + n.z);
  float b = n.x * n.y * a;
  t1 = {1.0f + sigma * (n.x * n.x) * a, sigma * b, -sigma * n.x};
  t2 = {b, sigma + (n.y * n.y) * a, -n.y};
}

namespace solver {

namespace {

// The radius by which a shape is rounded: the part of its surface whose
// contact point stays on the normal through a core point however it turns.
float rounding_radius(const Body& body) {
  if (const auto* s = body.shape.as<Shape::Sphere>()) return s->radius;
  if (const auto* c = body.shape.as<Shape::Capsule>()) return c->radius;
  // Zero tells the preparation that this side has no core point to track; a contact counts as
  // rounded when at least one side's radius is above zero.
  return 0.0f;
}

}  // namespace

namespace {

// Velocity of b's contact point minus that of a's, each as v + w x r. Projected on the normal, a
// negative value means the points are closing, which is the sign the impulse formulas and the
// restitution threshold count on.
[[gnu::always_inline]] inline Wide3 relative(const Wide3& va, const Wide3& wa, const Wide3& vb,
                                             const Wide3& wb, const Wide3& ra, const Wide3& rb) {
  return (vb + cross(wb, rb)) - (va + cross(wa, ra));
}
// std::max(a, b): b where a < b, else a. maxps(b, a) gives b where b > a,
// else a: the same for zeros of either sign and for NaNs.
[[gnu::always_inline]] inline Wide max_of(Wide a, Wide b) {
#if defined(__SSE__)
  // The operands are swapped on purpose, because maxps returns its second one when the comparison
  // fails. In the other order a NaN impulse clamped against zero would turn into zero, and the
  // lanes would part from the std::max used for lone constraints.
  return std::bit_cast<Wide>(_mm_max_ps(std::bit_cast<__m128>(b), std::bit_cast<__m128>(a)));
#else
  return select(a < b, b, a);
#endif
}
[[gnu::always_inline]] inline void put(Wide3& w, std::uint32_t l, Vec3 v) {
  w.x[l] = v.x;
  w.y[l] = v.y;
  w.z[l] = v.z;
}

// The row's gap now: its prepared gap followed by how far the two tracked
// points have closed along the normal since then. Every pass reads the
// value this gives, so it is the one place that defines it.
[[gnu::always_inline]] inline Wide current_separation(const ContactLanes::Track& t, const Wide3& n,
                                                      const Wide3& pa, const WideQuat& qa, const Wide3& pb,
                                                      const WideQuat& qb) {
  // Rotates both body-fixed anchors to the given orientations and measures their distance along
  // the fixed normal. Two spheres of radius 0.5 have a base separation of -1; with centres 0.98
  // apart along the normal the result is -0.02, an overlap. Unrounded points start from the same
  // midpoint, so the dot product starts near zero and the base separation carries the manifold's
  // gap.
  return t.base_separation + dot(n, (pb + qb.rotate(t.local_anchor_b)) - (pa + qa.rotate(t.local_anchor_a)));
}

// The velocities of the bodies on one side of a batch.
struct WideSide {
  // Working copies that live between load_side and store_side. While they are held, changes to the
  // same bodies elsewhere are neither seen nor kept, so a moving body may sit in just one lane of
  // one side.
  Wide3 v;
  Wide3 w;
};

#if defined(__SSE__)
// The four lanes' bodies are read and written a field's 16 bytes at a time
// and turned between one body to a register and one axis to a register by
// shuffles: a lane written into memory and read back whole waits for the
// stores. A Vec3 read so brings the next field's first float along, which
// this layout keeps inside the body.
static_assert(std::is_standard_layout_v<Body>);
// The register loads treat a vector as three packed floats and a quaternion as four; padding in
// either would shift each later float into the wrong row.
static_assert(sizeof(Vec3) == 3 * sizeof(float) && sizeof(Quat) == 4 * sizeof(float));
// Reading 16 bytes at position also takes the first float of velocity, which load_position drops.
// The adjacency keeps that read inside the body.
static_assert(offsetof(Body, velocity) == offsetof(Body, position) + sizeof(Vec3));
// More than a bounds matter: load_side takes angular velocity's x from the fourth float of the
// velocity row, and store_side writes it back the same way.
static_assert(offsetof(Body, angular_velocity) == offsetof(Body, velocity) + sizeof(Vec3));
static_assert(offsetof(Body, force) == offsetof(Body, angular_velocity) + sizeof(Vec3));

// The offset is in bytes, as offsetof gives it, so the addition has to happen on a char pointer
// before the cast to float.
[[gnu::always_inline]] inline const float* field(const Body& b, std::size_t offset) {
  return reinterpret_cast<const float*>(reinterpret_cast<const char*>(&b) + offset);
}
[[gnu::always_inline]] inline float* field(Body& b, std::size_t offset) {
  return reinterpret_cast<float*>(reinterpret_cast<char*>(&b) + offset);
}

// The 16 bytes at offset of each lane's body, one float of each to a row.
struct Rows {
  // After construction r0 holds the first float of all four bodies, r1 the second and so on. Read
  // at velocity, r0 is the four x components and r3 the four angular x components.
  __m128 r0, r1, r2, r3;
  // Loads from all four indices whether or not the lane is in use, so each must name a real body.
  // The grouping points empty lanes at the first lane's bodies for this reason.
  [[gnu::always_inline]] Rows(const std::vector<Body>& bodies,
                              const std::uint32_t (&index)[ContactLanes::width], std::size_t offset)
      : r0(_mm_loadu_ps(field(bodies[index[0]], offset))),
        r1(_mm_loadu_ps(field(bodies[index[1]], offset))),
        r2(_mm_loadu_ps(field(bodies[index[2]], offset))),
        r3(_mm_loadu_ps(field(bodies[index[3]], offset))) {
    // Until here a register holds one body's four consecutive floats; the transpose turns that
    // into one component across four bodies.
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  }
};

[[gnu::always_inline]] inline Wide as_wide(__m128 x) {
  return std::bit_cast<Wide>(x);
}
[[gnu::always_inline]] inline __m128 as_m128(Wide x) {
  return std::bit_cast<__m128>(x);
}
#endif

// Gathers the velocities of four bodies into one register per axis. Still bodies and empty lanes
// are read as well, since their velocities are needed or harmless as input; the masks matter when
// the results are applied and stored.
[[gnu::always_inline]] inline WideSide load_side(const std::vector<Body>& bodies,
                                                 const std::uint32_t (&index)[ContactLanes::width]) {
  WideSide s;
#if defined(__SSE__)
  // (vx, vy, vz, wx) and (wy, wz, ..) of each body.
  const Rows v(bodies, index, offsetof(Body, velocity));
  // (wy, wz) read as the 8 bytes store_side writes, so the read takes them
  // straight from the store.
  const auto pair = [&](std::uint32_t l) {
    return reinterpret_cast<const __m64*>(
        field(bodies[index[l]], offsetof(Body, angular_velocity) + sizeof(float)));
  };
  // Gives (wy0, wz0, wy1, wz1), and the next line the same for lanes 2 and 3.
  const __m128 low = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(0)), pair(1));
  const __m128 high = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(2)), pair(3));
  s.v = {as_wide(v.r0), as_wide(v.r1), as_wide(v.r2)};
  // The first shuffle picks elements 0 and 2 of each half, the four wy values; the second picks
  // elements 1 and 3, the four wz values.
  s.w = {as_wide(v.r3), as_wide(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
         as_wide(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)))};
#else
  for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
    const Body& b = bodies[index[l]];
    put(s.v, l, b.velocity);
    put(s.w, l, b.angular_velocity);
  }
#endif
  return s;
}

// Only the moving lanes write: a body that does not move may sit in several.
[[gnu::always_inline]] inline void store_side(std::vector<Body>& bodies,
                                              const std::uint32_t (&index)[ContactLanes::width],
                                              WideMask moving, const WideSide& s) {
#if defined(__SSE__)
  // A moving lane is -1, all bits set, so its sign bit shows up here: lanes 0 and 2 moving give 1
  // + 4 = 5.
  const int lanes_moving = _mm_movemask_ps(std::bit_cast<__m128>(moving));
  __m128 r0 = as_m128(s.v.x);
  __m128 r1 = as_m128(s.v.y);
  __m128 r2 = as_m128(s.v.z);
  __m128 r3 = as_m128(s.w.x);
  // Undoes the load's transpose: r0 becomes (vx, vy, vz, wx) of lane 0, ready to be written over
  // velocity and the first float of angular velocity.
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  // (wy, wz) of lanes 0 and 1, then of lanes 2 and 3.
  const __m128 low = _mm_unpacklo_ps(as_m128(s.w.y), as_m128(s.w.z));
  const __m128 high = _mm_unpackhi_ps(as_m128(s.w.y), as_m128(s.w.z));
  // Writes 16 bytes and then 8, exactly the six floats of the two velocities, so the force that
  // follows them is left untouched. The flag tells which half of tail holds this lane's (wy, wz):
  // the upper one for lanes 1 and 3.
  const auto write = [&](std::uint32_t l, __m128 head, __m128 tail, bool upper) {
    Body& b = bodies[index[l]];
    _mm_storeu_ps(field(b, offsetof(Body, velocity)), head);
    auto* rest = reinterpret_cast<__m64*>(field(b, offsetof(Body, angular_velocity) + sizeof(float)));
    if (upper) {
      _mm_storeh_pi(rest, tail);
    } else {
      _mm_storel_pi(rest, tail);
    }
  };
  if (lanes_moving & 1) write(0, r0, low, false);
  if (lanes_moving & 2) write(1, r1, low, true);
  if (lanes_moving & 4) write(2, r2, high, false);
  if (lanes_moving & 8) write(3, r3, high, true);
#else
  for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
    if (moving[l] == 0) continue;
    Body& b = bodies[index[l]];
    b.velocity = get(s.v, l);
    b.angular_velocity = get(s.w, l);
  }
#endif
}

// Body::inv_inertia_times for each lane's body.
struct WideInertia {
  // Applies an inverse inertia kept as three axes and three inverse moments: x is projected on
  // each axis, scaled and put back along it. With the coordinate axes, moments (2, 1, 1) and x =
  // (3, 0, 0), the result is (6, 0, 0). Figures are loaded for still bodies too, so callers must
  // drop those lanes through the moving masks.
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
  // One body in every lane.
  explicit WideInertia(const Body& b)
      : e1{wide(b.inertia_frame.cols[0].x), wide(b.inertia_frame.cols[0].y), wide(b.inertia_frame.cols[0].z)},
        e2{wide(b.inertia_frame.cols[1].x), wide(b.inertia_frame.cols[1].y), wide(b.inertia_frame.cols[1].z)},
        e3{wide(b.inertia_frame.cols[2].x), wide(b.inertia_frame.cols[2].y), wide(b.inertia_frame.cols[2].z)},
        i1(wide(b.inv_inertia.x)),
        i2(wide(b.inv_inertia.y)),
        i3(wide(b.inv_inertia.z)) {}
  [[gnu::always_inline]] Wide3 times(const Wide3& x) const {
    return e1 * (i1 * dot(e1, x)) + e2 * (i2 * dot(e2, x)) + e3 * (i3 * dot(e3, x));
  }
  // The preparation's order: each scale in front of its axis.
  [[gnu::always_inline]] Wide3 scaled_times(const Wide3& x) const {
    return (i1 * dot(e1, x)) * e1 + (i2 * dot(e2, x)) * e2 + (i3 * dot(e3, x)) * e3;
  }
};

[[gnu::always_inline]] inline WideQuat load_rotation(const std::vector<Body>& bodies,
                                                     const std::uint32_t (&index)[ContactLanes::width]) {
  WideQuat q;
#if defined(__SSE__)
  // Takes the quaternion's four floats as x, y, z, w in memory; the branch without SSE reads the
  // same parts by name.
  const Rows r(bodies, index, offsetof(Body, rotation));
  q.v = {as_wide(r.r0), as_wide(r.r1), as_wide(r.r2)};
  q.w = as_wide(r.r3);
#else
  for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
    const Quat r = bodies[index[l]].rotation;
    put(q.v, l, r.xyz());
    q.w[l] = r.w;
  }
#endif
  return q;
}

[[gnu::always_inline]] inline Wide3 load_position(const std::vector<Body>& bodies,
                                                  const std::uint32_t (&index)[ContactLanes::width]) {
  Wide3 p;
#if defined(__SSE__)
  // The fourth row, the bodies' velocity x, is not used.
  const Rows r(bodies, index, offsetof(Body, position));
  p = {as_wide(r.r0), as_wide(r.r1), as_wide(r.r2)};
#else
  for (std::uint32_t l = 0; l < ContactLanes::width; ++l) put(p, l, bodies[index[l]].position);
#endif
  return p;
}

// x takes value in the lanes of m; a side that needs no mask takes it in
// all, its other lanes being empty ones whose bodies are never written.
template <bool Masked>
[[gnu::always_inline]] inline void update(Wide3& x, WideMask m, const Wide3& value) {
  // Leaving the mask out is valid when each occupied lane has a moving body on this side and as
  // many points as the batch, which is what a false masked_a or masked_b records. Used otherwise,
  // it would let a lane's unused points change a real body's velocity.
  if constexpr (Masked) {
    x = select(m, value, x);
  } else {
    x = value;
  }
}

// A lane is live at point i while its own count is larger than i. Counts of (4, 2, 1, 0) at i = 1
// leave lanes 0 and 1 live; an empty lane has count 0 and is live at no point.
[[gnu::always_inline]] inline WideMask live_points(const ContactLanes::Batch& bt, std::uint32_t i) {
  const auto k = static_cast<std::int32_t>(i);
  return bt.counts > WideMask{k, k, k, k};
}

}  // namespace

namespace {

// A lone constraint's figures are lane 0 of its batch. Each vector sits in
// one register, three floats and a 0; every operation works lane by lane or
// adds lanes in the order of the scalar vector code, so the bits are those
// of the four-lane code's first lane.
using Lanes = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Lanes lanes(Vec3 v) {
  return Lanes{v.x, v.y, v.z, 0.0f};
}
[[gnu::always_inline]] inline Lanes first(const Wide3& w) {
  return Lanes{w.x[0], w.y[0], w.z[0], 0.0f};
}
[[gnu::always_inline]] inline Lanes splat(float s) {
  return Lanes{s, s, s, s};
}
// A lone batch's point vectors are kept whole in the x lanes as well,
// (x, y, z, 0), so a row reads each with one load.
[[gnu::always_inline]] inline void pack(Wide3& w) {
  // Lanes 1 to 3 of x are free to overwrite because a lone batch uses lane 0 alone. The y and z
  // registers keep their first lane, so get on lane 0 still returns the whole vector.
  w.x[1] = w.y[0];
  w.x[2] = w.z[0];
  w.x[3] = 0.0f;
}
// Meaningful after pack or put_lone has run on w. On a vector of a four-lane batch it would return
// four constraints' x values instead.
[[gnu::always_inline]] inline Lanes packed(const Wide3& w) {
  return w.x;
}
// Writes both forms at once: the packed one in x, whose first lane is v.x anyway, and the usual
// lane 0 entries of y and z.
[[gnu::always_inline]] inline void put_lone(Wide3& w, Vec3 v) {
  w.x = lanes(v);
  w.y[0] = v.y;
  w.z[0] = v.z;
}
// Covers the vectors the lone rows read through packed. The tracks are left out because they are
// read lane by lane with get.
void pack_lone(ContactLanes::Point& q) {
  pack(q.anchor_a);
  pack(q.anchor_b);
  pack(q.angular_a_normal);
  pack(q.angular_b_normal);
  pack(q.angular_a_tangent1);
  pack(q.angular_b_tangent1);
  pack(q.angular_a_tangent2);
  pack(q.angular_b_tangent2);
}
[[gnu::always_inline]] inline Vec3 vec3(Lanes v) {
  return {v[0], v[1], v[2]};
}
// (a.y b.z - a.z b.y, a.z b.x - a.x b.z, a.x b.y - a.y b.x), as cross.
[[gnu::always_inline]] inline Lanes cross(Lanes a, Lanes b) {
  // Each factor is rotated by one or two places so that two products and one subtraction give all
  // three components. Lane 3 yields 0 * 0 - 0 * 0, which keeps the spare float at zero.
  const Lanes a_yzx = __builtin_shufflevector(a, a, 1, 2, 0, 3);
  const Lanes a_zxy = __builtin_shufflevector(a, a, 2, 0, 1, 3);
  const Lanes b_yzx = __builtin_shufflevector(b, b, 1, 2, 0, 3);
  const Lanes b_zxy = __builtin_shufflevector(b, b, 2, 0, 1, 3);
  return a_yzx * b_zxy - a_zxy * b_yzx;
}
// (x + y) + z of the products, as dot.
[[gnu::always_inline]] inline float dot(Lanes a, Lanes b) {
  // Lane 3 is left out of the sum: adding even its +0 could turn a result of -0 into +0 and change
  // the bits.
  const Lanes p = a * b;
  return p[0] + p[1] + p[2];
}
[[gnu::always_inline]] inline Lanes relative(Lanes va, Lanes wa, Lanes vb, Lanes wb, Lanes ra, Lanes rb) {
  return (vb + cross(wb, rb)) - (va + cross(wa, ra));
}

// prepare_lanes' arithmetic for a lone constraint, its points side by side,
// one to a lane, every lane with the same two bodies; lanes past the last
// point compute from zeros.
void prepare_lone(const Body& a, const Body& b, const Manifold& m, const ContactLanes::Batch& bt,
                  ContactLanes::Point* pts, ContactLanes::Track* trs) {
  // In this function a lane stands for a contact point, not for a constraint as in the batch. The
  // loop at the end turns lane i into lane 0 of the i-th point.
  const Wide zero = wide(0.0f);
  const Wide3 zero3{zero, zero, zero};
  const std::uint32_t count = bt.count;
  Wide3 point_a = zero3;
  Wide3 point_b = zero3;
  Wide3 stored_friction = zero3;
  Wide separation = zero;
  Wide normal_impulse = zero;
  // count is at most 4, as the grouping key caps it, so each point has a lane of its own.
  for (std::uint32_t i = 0; i < count; ++i) {
    const ContactPoint& mp = m.points[i];
    put(point_a, i, mp.point_a);
    put(point_b, i, mp.point_b);
    put(stored_friction, i, mp.tangent_impulse);
    separation[i] = mp.separation;
    normal_impulse[i] = mp.normal_impulse;
  }
  const bool moving_a = bt.moving_a[0] != 0;
  const bool moving_b = bt.moving_b[0] != 0;
  const float ra = rounding_radius(a);
  const float rb = rounding_radius(b);
  // One rounded side is enough. The other, with radius 0, is then tracked by its own contact
  // point, since moving it in by 0 changes nothing.
  const bool rounded = ra > 0.0f || rb > 0.0f;
  const Wide3 n = spread(get(bt.normal, 0));
  const Wide3 t1 = spread(get(bt.tangent1, 0));
  const Wide3 t2 = spread(get(bt.tangent2, 0));
  const Wide inv_mass_a = wide(bt.inv_mass_a[0]);
  const Wide inv_mass_b = wide(bt.inv_mass_b[0]);
  const Wide3 pa = spread(a.position);
  const Wide3 pb = spread(b.position);
  const WideQuat qa{spread(a.rotation.xyz()), wide(a.rotation.w)};
  const WideQuat qb{spread(b.rotation.xyz()), wide(b.rotation.w)};
  // Negating the vector part inverts a rotation when the quaternion has unit length, which
  // integrate_pose restores after each move.
  const WideQuat qa_inverse{-qa.v, qa.w};
  const WideQuat qb_inverse{-qb.v, qb.w};
  const WideInertia ia(a);
  const WideInertia ib(b);
  const Wide3 mid = (point_a + point_b) / wide(2.0f);
  const Wide3 anchor_a = mid - pa;
  const Wide3 anchor_b = mid - pb;
  // For a sphere of radius 0.5 at the origin with normal (0, 0, 1) and point_a (0, 0, 0.5), the
  // tracked offset is (0, 0, 0): the centre, which spin cannot move.
  const Wide3 track_a = rounded ? (point_a - wide(ra) * n) - pa : anchor_a;
  const Wide3 track_b = rounded ? (point_b + wide(rb) * n) - pb : anchor_b;
  ContactLanes::Track t;
  t.local_anchor_a = qa_inverse.rotate(track_a);
  t.local_anchor_b = qb_inverse.rotate(track_b);
  t.base_separation = rounded ? -wide(ra) - wide(rb) : separation;
  const Wide3 dirs[3] = {n, t1, t2};
  Wide3 ang_a[3];
  Wide3 ang_b[3];
  Wide mass[3];
  for (int k = 0; k < 3; ++k) {
    const Wide3 rad = cross(anchor_a, dirs[k]);
    const Wide3 rbd = cross(anchor_b, dirs[k]);
    // The spin change that a unit impulse along this direction causes. It is kept so that the
    // iterations multiply it by an impulse instead of applying the inertia again, and it is zero
    // for a still body.
    ang_a[k] = moving_a ? ia.scaled_times(rad) : zero3;
    ang_b[k] = moving_b ? ib.scaled_times(rbd) : zero3;
    // The effective mass of the row.
    const Wide kk = inv_mass_a + inv_mass_b + dot(rad, ang_a[k]) + dot(rbd, ang_b[k]);
    // Two bodies of inverse mass 1 whose anchors are parallel to the direction give kk = 2 and a
    // mass of 0.5. When nothing can respond kk is 0, and a mass of 0 makes the row contribute no
    // impulse.
    mass[k] = select(kk > zero, wide(1.0f) / kk, zero);
  }
  // The manifold stores friction as a vector in space, so it is projected on the tangents of the
  // present normal. Whatever part of it lies along the normal is lost.
  const Wide tangent_impulse1 = dot(t1, stored_friction);
  const Wide tangent_impulse2 = dot(t2, stored_friction);
  // Taken before impulses are applied, so it records the approach speed. The restitution pass
  // needs that value after solving has already removed it from the bodies.
  t.relative_velocity = dot(n, relative(spread(a.velocity), spread(a.angular_velocity), spread(b.velocity),
                                        spread(b.angular_velocity), anchor_a, anchor_b));
  // Gives the first biased pass a separation to read; from then on the relax passes refresh it.
  const Wide now = current_separation(t, n, pa, qa, pb, qb);
  for (std::uint32_t i = 0; i < count; ++i) {
    ContactLanes::Point& q = pts[i];
    ContactLanes::Track& ti = trs[i];
    // The track goes into lane 0 by plain put, while the anchors below use put_lone because the
    // rows read those packed.
    put(ti.local_anchor_a, 0, get(t.local_anchor_a, i));
    put(ti.local_anchor_b, 0, get(t.local_anchor_b, i));
    ti.base_separation[0] = t.base_separation[i];
    ti.relative_velocity[0] = t.relative_velocity[i];
    put_lone(q.anchor_a, get(anchor_a, i));
    put_lone(q.anchor_b, get(anchor_b, i));
    put_lone(q.angular_a_normal, get(ang_a[0], i));
    put_lone(q.angular_b_normal, get(ang_b[0], i));
    put_lone(q.angular_a_tangent1, get(ang_a[1], i));
    put_lone(q.angular_b_tangent1, get(ang_b[1], i));
    put_lone(q.angular_a_tangent2, get(ang_a[2], i));
    put_lone(q.angular_b_tangent2, get(ang_b[2], i));
    q.normal_mass[0] = mass[0][i];
    q.tangent_mass1[0] = mass[1][i];
    q.tangent_mass2[0] = mass[2][i];
    q.normal_impulse[0] = normal_impulse[i];
    q.tangent_impulse1[0] = tangent_impulse1[i];
    q.tangent_impulse2[0] = tangent_impulse2[i];
    q.max_normal_impulse[0] = 0.0f;
    q.separation[0] = now[i];
  }
}

}  // namespace

namespace {

// Where most batches are lone, the relax pass follows the biased one batch
// by batch; batches in lanes keep the core busy as they are, and following
// them measured a little slower.
bool relax_follows(const ContactLanes& lanes) {
  // Five lone batches out of ten choose the interleaved order, four do not. Both schedule and
  // solve_substep ask this, and the answers have to agree: the first fills relax_after and the
  // last-batch bits just when it is true, and the second relies on them.
  return 2 * lanes.lone_batches >= lanes.batches.size();
}

// What the grouping reads of a constraint.
struct RowKey {
  // One key per constraint lets the same grouping serve manifolds and prepared constraints. The
  // key function is called more than once per constraint and has to give the same answer each
  // time.
  std::uint32_t body_a = 0;
  std::uint32_t body_b = 0;
  std::uint32_t count = 0;
  bool moving_a = false;
  bool moving_b = false;
  bool rolling = false;
};

// Each constraint goes into the first batch with a free lane after the last
// one that holds one of its moving bodies. A search that runs long opens a
// new batch at the end instead, which keeps the order as well. Leaves the
// batches' lanes, bodies and masks set and their points zeroed.
template <class Key>
void schedule(std::size_t n, std::size_t body_count, Key&& key, ContactLanes& lanes) {
  constexpr std::uint32_t width = ContactLanes::width;
  // Bounds the walk over full batches, so a long run of them cannot make each insertion linear in
  // the number of batches.
  constexpr std::uint32_t max_search = 64;
  lanes.lone_batches = 0;
  lanes.fill.clear();
  lanes.batch_of.resize(n);
  // Holds one more than the index of the last batch that moves the body, 0 for none. It outlives
  // the grouping: the relax order and solve_substep read it to learn when a body is finished.
  lanes.body_ready.assign(body_count, 0);
  // Batches before this index are full. It moves forward and never back, so the skipping costs one
  // pass over the batches in total.
  std::uint32_t first_open = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const RowKey c = key(k);
    std::uint32_t ready = 0;
    // Still bodies set no limit, which lets many constraints against the same ground share a
    // batch. For the pairs (A, B), (B, C), (D, E), all moving, the second waits for batch 1
    // because of B, while the third goes back into batch 0.
    if (c.moving_a) ready = std::max(ready, lanes.body_ready[c.body_a]);
    if (c.moving_b) ready = std::max(ready, lanes.body_ready[c.body_b]);
    while (first_open < lanes.fill.size() && lanes.fill[first_open] == width) ++first_open;
    auto slot = static_cast<std::uint32_t>(std::max(ready, first_open));
    const auto end = static_cast<std::uint32_t>(lanes.fill.size());
    // Going further back than necessary is harmless to the order, since a constraint just has to
    // come after earlier ones that share a moving body. At the 64th full batch the search stops
    // and a new batch is appended.
    for (std::uint32_t searched = 0; slot < end && lanes.fill[slot] == width; ++slot) {
      if (++searched == max_search) {
        slot = end;
        break;
      }
    }
    if (slot == end) lanes.fill.push_back(0);
    lanes.fill[slot] += 1;
    lanes.batch_of[k] = slot;
    // slot is at least ready, so this entry grows with each constraint of the body. That is what
    // keeps a moving body out of two lanes of one batch and its constraints in their given order.
    if (c.moving_a) lanes.body_ready[c.body_a] = slot + 1;
    if (c.moving_b) lanes.body_ready[c.body_b] = slot + 1;
  }
  // Last step's batches are kept and cleared once here: a resize from empty
  // would clear each new one first.
  lanes.batches.resize(lanes.fill.size());
  for (ContactLanes::Batch& bt : lanes.batches) {
    // The assignment drops last step's counts, masks and relax data. Lanes left unset below
    // therefore stay empty and still.
    bt = ContactLanes::Batch{};
    for (std::uint32_t l = 0; l < width; ++l) bt.constraint[l] = ContactLanes::none;
  }
  // From here fill is the next free lane of each batch. The second walk takes the constraints in
  // the same order and ends with the same totals as the first.
  std::fill(lanes.fill.begin(), lanes.fill.end(), 0);
  for (std::size_t k = 0; k < n; ++k) {
    ContactLanes::Batch& bt = lanes.batches[lanes.batch_of[k]];
    const std::uint32_t l = lanes.fill[lanes.batch_of[k]]++;
    const RowKey c = key(k);
    bt.constraint[l] = static_cast<std::uint32_t>(k);
    // A batch runs as many points as its longest constraint; live_points masks the shorter ones
    // out.
    bt.count = std::max(bt.count, c.count);
    bt.rolling = bt.rolling || c.rolling;
  }
  std::uint32_t total = 0;
  for (ContactLanes::Batch& bt : lanes.batches) {
    // Batches with 4, 1 and 2 points start at 0, 4 and 5, for a total of 7. Points and tracks
    // share this index, so both arrays need the full total.
    bt.first_point = total;
    total += bt.count;
  }
  // Only grown: the lanes no constraint fills keep old figures, which no
  // body or manifold ever receives.
  if (lanes.points.size() < total) lanes.points.resize(total);
  if (lanes.tracks.size() < total) lanes.tracks.resize(total);
  for (std::uint32_t bi = 0; bi < lanes.batches.size(); ++bi) {
    ContactLanes::Batch& bt = lanes.batches[bi];
    // Lanes fill from the first, which every batch has.
    bt.lone = bt.constraint[1] == ContactLanes::none;
    // Counted before relax_follows is asked below, since that decision rests on the finished
    // count.
    lanes.lone_batches += bt.lone ? 1u : 0u;
    for (std::uint32_t l = 0; l < width; ++l) {
      // An empty lane reads the first lane's bodies and writes nothing.
      const bool empty = bt.constraint[l] == ContactLanes::none;
      // Copying the first lane's indices gives the register loads valid bodies to read, while the
      // zero count and zero moving masks keep the lane from having an effect.
      const RowKey c = key(empty ? bt.constraint[0] : bt.constraint[l]);
      bt.body_a[l] = c.body_a;
      bt.body_b[l] = c.body_b;
      if (empty) continue;
      bt.counts[l] = static_cast<std::int32_t>(c.count);
      // -1 sets all bits, as select and the bitwise masks need, and also the sign bit that
      // store_side tests.
      bt.moving_a[l] = c.moving_a ? -1 : 0;
      bt.moving_b[l] = c.moving_b ? -1 : 0;
      // One still body or one shorter constraint is enough to need masks. Counts of 4 and 2 in one
      // batch set both flags, because the second lane must ignore points 2 and 3.
      bt.masked_a = bt.masked_a || !c.moving_a || c.count != bt.count;
      bt.masked_b = bt.masked_b || !c.moving_b || c.count != bt.count;
    }
  }
  if (!relax_follows(lanes)) return;
  for (std::uint32_t bi = 0; bi < lanes.batches.size(); ++bi) {
    ContactLanes::Batch& bt = lanes.batches[bi];
    // The number of biased batches that must be done before this one may relax: itself at least,
    // and all batches up to the last that moves one of its bodies. A batch 0 whose body is last
    // moved in batch 2 gets 3.
    bt.relax_after = bi + 1;
    for (std::uint32_t l = 0; l < width; ++l) {
      if (bt.constraint[l] == ContactLanes::none) continue;
      const auto bit = static_cast<std::uint8_t>(1u << l);
      if (bt.moving_a[l] != 0) {
        bt.relax_after = std::max(bt.relax_after, lanes.body_ready[bt.body_a[l]]);
        // Marks the lane whose body has its last biased batch here, so integrate_last can move it
        // at once. Each moving body has one last batch and one lane in it, hence one pose update
        // per substep.
        if (lanes.body_ready[bt.body_a[l]] == bi + 1) bt.last_a |= bit;
      }
      if (bt.moving_b[l] != 0) {
        bt.relax_after = std::max(bt.relax_after, lanes.body_ready[bt.body_b[l]]);
        if (lanes.body_ready[bt.body_b[l]] == bi + 1) bt.last_b |= bit;
      }
    }
  }
}

}  // namespace

void load_lanes(const std::vector<Body>& bodies, const std::vector<ContactConstraint>& constraints,
                ContactLanes& lanes) {
  // Groups by the moving flags stored in the constraints, not by the bodies' present state, so the
  // result matches what preparation decided.
  schedule(
      constraints.size(), bodies.size(),
      [&](std::size_t k) {
        const ContactConstraint& c = constraints[k];
        return RowKey{c.body_a, c.body_b, c.count, c.moving_a, c.moving_b, c.rolling_resistance > 0.0f};
      },
      lanes);
  for (ContactLanes::Batch& bt : lanes.batches) {
    ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    ContactLanes::Track* trs = lanes.tracks.data() + bt.first_point;
    for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
      if (bt.constraint[l] == ContactLanes::none) continue;
      const ContactConstraint& c = constraints[bt.constraint[l]];
      bt.manifold[l] = c.manifold;
      bt.inv_mass_a[l] = c.inv_mass_a;
      bt.inv_mass_b[l] = c.inv_mass_b;
      put(bt.normal, l, c.normal);
      put(bt.tangent1, l, c.tangent1);
      put(bt.tangent2, l, c.tangent2);
      bt.friction[l] = c.friction;
      bt.restitution[l] = c.restitution;
      bt.bias_rate[l] = c.softness.bias_rate;
      bt.mass_scale[l] = c.softness.mass_scale;
      bt.impulse_scale[l] = c.softness.impulse_scale;
      bt.rolling_resistance[l] = c.rolling_resistance;
      bt.rolling_mass[l] = c.rolling_mass;
      put(bt.rolling_impulse, l, c.rolling_impulse);
      // Entries past c.count in this lane keep older values; live_points keeps them from reaching
      // a body.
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
        trs[i].relative_velocity[l] = p.relative_velocity;
        // Comes after the puts, which fill lane 0 that packing copies from. In a shared batch the
        // packing would overwrite the other constraints' x values.
        if (bt.lone) pack_lone(q);
      }
    }
  }
}

void prepare_lanes(const std::vector<Body>& bodies, const std::vector<Manifold>& manifolds,
                   ContactLanes& lanes, Softness contact_softness, Softness static_softness) {
  // Cleared before the early return too, so a caller that sizes its constraints by this list gets
  // none when nothing moves.
  lanes.manifold_of.clear();
  // A world that sleeps has no rows: no need to look at its manifolds.
  if (std::none_of(bodies.begin(), bodies.end(), [](const Body& b) { return b.moving(); })) {
    // An empty grouping also empties the batches and body_ready. Later passes then loop over
    // nothing instead of over last step's contacts.
    schedule(
        0, 0, [](std::size_t) { return RowKey{}; }, lanes);
    return;
  }
  for (std::size_t mi = 0; mi < manifolds.size(); ++mi) {
    const Manifold& m = manifolds[mi];
    // Two still bodies cannot respond to an impulse, and a manifold without points has no rows.
    // Constraint numbers thus index manifold_of, not the manifolds.
    if (m.count == 0 || (!bodies[m.a].moving() && !bodies[m.b].moving())) continue;
    lanes.manifold_of.push_back(static_cast<std::uint32_t>(mi));
  }
  schedule(
      lanes.manifold_of.size(), bodies.size(),
      [&](std::size_t k) {
        const Manifold& m = manifolds[lanes.manifold_of[k]];
        // The count is capped at 4, matching the lanes into which prepare_lone spreads a
        // constraint's points.
        return RowKey{m.a,
                      m.b,
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(m.count, 4)),
                      bodies[m.a].moving(),
                      bodies[m.b].moving(),
                      m.rolling_resistance > 0.0f};
      },
      lanes);
  const Wide zero = wide(0.0f);
  for (ContactLanes::Batch& bt : lanes.batches) {
    ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    ContactLanes::Track* trs = lanes.tracks.data() + bt.first_point;
    // The constraint's own figures, lane by lane as prepare_contacts has them.
    Wide ra = zero;
    Wide rb = zero;
    // Each lane's manifold; an empty lane reads none.
    const Manifold* lane_manifold[ContactLanes::width] = {};
    for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
      if (bt.constraint[l] == ContactLanes::none) continue;
      const std::uint32_t mi = lanes.manifold_of[bt.constraint[l]];
      const Manifold& m = manifolds[mi];
      const Body& a = bodies[m.a];
      const Body& b = bodies[m.b];
      const bool moving_a = bt.moving_a[l] != 0;
      const bool moving_b = bt.moving_b[l] != 0;
      bt.manifold[l] = mi;
      // A body that is not moving counts as infinitely heavy here, whatever inverse mass it
      // carries, and its angular responses are zeroed below to match.
      bt.inv_mass_a[l] = moving_a ? a.inv_mass : 0.0f;
      bt.inv_mass_b[l] = moving_b ? b.inv_mass : 0.0f;
      // Uses the mean of the three inverse moments as one number for all spin axes. Moments of (2,
      // 2, 2) on two moving bodies sum to 4 and give a rolling mass of 0.25; a sum of 0 gives 0
      // and thus no rolling impulse.
      float sum = 0.0f;
      if (moving_a) sum += (a.inv_inertia.x + a.inv_inertia.y + a.inv_inertia.z) / 3.0f;
      if (moving_b) sum += (b.inv_inertia.x + b.inv_inertia.y + b.inv_inertia.z) / 3.0f;
      bt.rolling_mass[l] = sum > 0.0f ? 1.0f / sum : 0.0f;
      // The contact softness needs both bodies moving; as soon as one is still, the static one
      // applies.
      const Softness soft = moving_a && moving_b ? contact_softness : static_softness;
      bt.bias_rate[l] = soft.bias_rate;
      bt.mass_scale[l] = soft.mass_scale;
      bt.impulse_scale[l] = soft.impulse_scale;
      Vec3 t1, t2;
      orthonormal_basis(m.normal, t1, t2);
      put(bt.normal, l, m.normal);
      put(bt.tangent1, l, t1);
      put(bt.tangent2, l, t2);
      bt.friction[l] = m.friction;
      bt.restitution[l] = m.restitution;
      bt.rolling_resistance[l] = m.rolling_resistance;
      ra[l] = rounding_radius(a);
      rb[l] = rounding_radius(b);
      // Lane 0 is the single occupied lane, so prepare_lone can fill the points and tracks from
      // this body pair and the lane-wise part below is skipped.
      if (bt.lone) {
        prepare_lone(a, b, m, bt, pts, trs);
        break;
      }
      lane_manifold[l] = &m;
    }
    if (bt.lone) continue;
    // Decided per lane, so a sphere contact and a box contact can share a batch; the selects below
    // pick the tracking of each.
    const WideMask rounded = (ra > zero) | (rb > zero);
    // Loaded once for all points of the batch: preparation reads the bodies and writes none of
    // them.
    const Wide3 pa = load_position(bodies, bt.body_a);
    const Wide3 pb = load_position(bodies, bt.body_b);
    const WideQuat qa = load_rotation(bodies, bt.body_a);
    const WideQuat qb = load_rotation(bodies, bt.body_b);
    const WideQuat qa_inverse{-qa.v, qa.w};
    const WideQuat qb_inverse{-qb.v, qb.w};
    const WideSide va = load_side(bodies, bt.body_a);
    const WideSide vb = load_side(bodies, bt.body_b);
    const WideInertia ia(bodies, bt.body_a);
    const WideInertia ib(bodies, bt.body_b);
    const Wide3 dirs[3] = {bt.normal, bt.tangent1, bt.tangent2};
    for (std::uint32_t i = 0; i < bt.count; ++i) {
      ContactLanes::Point& q = pts[i];
      ContactLanes::Track& t = trs[i];
      // The manifolds' points gathered in registers; lanes past their last
      // point and empty lanes compute from zeros, not from an old step's
      // figures.
      static constexpr ContactPoint no_point{};
      const ContactPoint* mp[ContactLanes::width];
      for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
        // Both tests are needed: an empty lane has no manifold to point into, and a short one must
        // not read past its count.
        const bool live = lane_manifold[l] != nullptr && i < static_cast<std::uint32_t>(bt.counts[l]);
        mp[l] = live ? &lane_manifold[l]->points[i] : &no_point;
      }
      // Picks one vector member of the four chosen points and turns it into a register per axis.
      const auto gather = [&](Vec3 ContactPoint::*f) {
        return Wide3{Wide{(mp[0]->*f).x, (mp[1]->*f).x, (mp[2]->*f).x, (mp[3]->*f).x},
                     Wide{(mp[0]->*f).y, (mp[1]->*f).y, (mp[2]->*f).y, (mp[3]->*f).y},
                     Wide{(mp[0]->*f).z, (mp[1]->*f).z, (mp[2]->*f).z, (mp[3]->*f).z}};
      };
      const Wide3 point_a = gather(&ContactPoint::point_a);
      const Wide3 point_b = gather(&ContactPoint::point_b);
      const Wide3 stored_friction = gather(&ContactPoint::tangent_impulse);
      const Wide separation{mp[0]->separation, mp[1]->separation, mp[2]->separation, mp[3]->separation};
      q.normal_impulse =
          Wide{mp[0]->normal_impulse, mp[1]->normal_impulse, mp[2]->normal_impulse, mp[3]->normal_impulse};
      // Both bodies take their lever arm to the same midpoint, so the opposite impulses act at one
      // place and add no net spin to the pair.
      const Wide3 mid = (point_a + point_b) / wide(2.0f);
      const Wide3 anchor_a = mid - pa;
      const Wide3 anchor_b = mid - pb;
      // A rounded side is tracked by its core point, not by the surface
      // point that turns with it: a spinning sphere's surface point swings
      // away from the contact while the sphere does not, and tracking it
      // would open a gap that is not there. Separation is (point_b -
      // point_a) . n, so the tracked points, each moved in by its side's
      // radius, start that gap plus both radii apart.
      const Wide3 track_a = select(rounded, (point_a - ra * bt.normal) - pa, anchor_a);
      const Wide3 track_b = select(rounded, (point_b + rb * bt.normal) - pb, anchor_b);
      t.local_anchor_a = qa_inverse.rotate(track_a);
      t.local_anchor_b = qb_inverse.rotate(track_b);
      // Radii of 0.5 and 0.25 start at -0.75. With the tracked points moved in by those radii,
      // their distance along the normal makes up the difference to the true gap.
      t.base_separation = select(rounded, -ra - rb, separation);
      q.anchor_a = anchor_a;
      q.anchor_b = anchor_b;
      Wide3 ang_a[3];
      Wide3 ang_b[3];
      Wide mass[3];
      for (int k = 0; k < 3; ++k) {
        const Wide3 rad = cross(anchor_a, dirs[k]);
        const Wide3 rbd = cross(anchor_b, dirs[k]);
        // The selects clear the response of a still body, so the effective mass just below counts
        // nothing for it and later rows cannot turn it.
        ang_a[k] = select(bt.moving_a, ia.scaled_times(rad), Wide3{zero, zero, zero});
        ang_b[k] = select(bt.moving_b, ib.scaled_times(rbd), Wide3{zero, zero, zero});
        // The effective mass of the row.
        const Wide kk = bt.inv_mass_a + bt.inv_mass_b + dot(rad, ang_a[k]) + dot(rbd, ang_b[k]);
        mass[k] = select(kk > zero, wide(1.0f) / kk, zero);
      }
      q.normal_mass = mass[0];
      q.tangent_mass1 = mass[1];
      q.tangent_mass2 = mass[2];
      q.angular_a_normal = ang_a[0];
      q.angular_b_normal = ang_b[0];
      q.angular_a_tangent1 = ang_a[1];
      q.angular_b_tangent1 = ang_b[1];
      q.angular_a_tangent2 = ang_a[2];
      q.angular_b_tangent2 = ang_b[2];
      q.tangent_impulse1 = dot(bt.tangent1, stored_friction);
      q.tangent_impulse2 = dot(bt.tangent2, stored_friction);
      // Starts at zero each time, so a nonzero value later tells the restitution pass that this
      // point has pushed since preparation.
      q.max_normal_impulse = zero;
      t.relative_velocity = dot(bt.normal, relative(va.v, va.w, vb.v, vb.w, anchor_a, anchor_b));
      q.separation = current_separation(t, bt.normal, pa, qa, pb, qb);
    }
  }
}

// Prepares in lanes and then spreads the result out, so the scalar constraints carry the very
// figures the lane solver would use. The output vector is replaced, with one entry per manifold
// that has a moving body and at least one point.
void prepare_contacts(const std::vector<Body>& bodies, const std::vector<Manifold>& manifolds,
                      std::vector<ContactConstraint>& constraints, Softness contact_softness,
                      Softness static_softness) {
  ContactLanes lanes;
  prepare_lanes(bodies, manifolds, lanes, contact_softness, static_softness);
  constraints.clear();
  // Sized before the batches are walked, since they visit constraints in batch order and write
  // each into its own numbered place.
  constraints.resize(lanes.manifold_of.size());
  for (const ContactLanes::Batch& bt : lanes.batches) {
    const ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    const ContactLanes::Track* trs = lanes.tracks.data() + bt.first_point;
    for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
      if (bt.constraint[l] == ContactLanes::none) continue;
      ContactConstraint& c = constraints[bt.constraint[l]];
      c.manifold = bt.manifold[l];
      c.body_a = bt.body_a[l];
      c.body_b = bt.body_b[l];
      c.count = static_cast<std::uint32_t>(bt.counts[l]);
      c.moving_a = bt.moving_a[l] != 0;
      c.moving_b = bt.moving_b[l] != 0;
      c.inv_mass_a = bt.inv_mass_a[l];
      c.inv_mass_b = bt.inv_mass_b[l];
      c.normal = get(bt.normal, l);
      c.tangent1 = get(bt.tangent1, l);
      c.tangent2 = get(bt.tangent2, l);
      c.friction = bt.friction[l];
      c.restitution = bt.restitution[l];
      c.rolling_resistance = bt.rolling_resistance[l];
      c.rolling_mass = bt.rolling_mass[l];
      c.softness = {bt.bias_rate[l], bt.mass_scale[l], bt.impulse_scale[l]};
      for (std::uint32_t i = 0; i < c.count; ++i) {
        const ContactLanes::Point& q = pts[i];
        const ContactLanes::Track& t = trs[i];
        ContactConstraintPoint& p = c.points[i];
        p.anchor_a = get(q.anchor_a, l);
        p.anchor_b = get(q.anchor_b, l);
        p.local_anchor_a = get(t.local_anchor_a, l);
        p.local_anchor_b = get(t.local_anchor_b, l);
        p.base_separation = t.base_separation[l];
        p.normal_mass = q.normal_mass[l];
        p.tangent_mass1 = q.tangent_mass1[l];
        p.tangent_mass2 = q.tangent_mass2[l];
        p.angular_a_normal = get(q.angular_a_normal, l);
        p.angular_b_normal = get(q.angular_b_normal, l);
        p.angular_a_tangent1 = get(q.angular_a_tangent1, l);
        p.angular_b_tangent1 = get(q.angular_b_tangent1, l);
        p.angular_a_tangent2 = get(q.angular_a_tangent2, l);
        p.angular_b_tangent2 = get(q.angular_b_tangent2, l);
        p.relative_velocity = t.relative_velocity[l];
      }
    }
  }
  // Adds the impulses and separations. It loops over c.count, so it has to follow the loop that
  // sets the counts.
  unload_lanes(lanes, constraints);
}

// Copies back what the passes change: the impulses, the largest push and the separation. Masses,
// anchors and tangents are left as they are. The vector must be the one the lanes were built from,
// since batch entries index it directly.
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
void warm_start_batch(std::vector<Body>& bodies, const ContactLanes::Batch& bt,
                      const ContactLanes::Point* pts) {
  WideSide a = load_side(bodies, bt.body_a);
  WideSide b = load_side(bodies, bt.body_b);
  // Comes before the points and uses the stored rolling impulse. When it is zero in all lanes, the
  // inertia need not be gathered at all.
  if (bt.rolling) {
    const Wide3& r = bt.rolling_impulse;
    const WideMask nonzero = (r.x != wide(0.0f)) | (r.y != wide(0.0f)) | (r.z != wide(0.0f));
    if (any(nonzero)) {
      const WideInertia ia(bodies, bt.body_a);
      const WideInertia ib(bodies, bt.body_b);
      // The impulse acts against a and with b, as it does for the point rows. Lanes with a zero
      // impulse keep their spin bit for bit.
      a.w = select(nonzero & bt.moving_a, a.w - ia.times(r), a.w);
      b.w = select(nonzero & bt.moving_b, b.w + ib.times(r), b.w);
    }
  }
  // Applies the accumulated impulses in full, without solving. The rows that follow then compute
  // corrections on top of velocities that already include them.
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
  // Each iteration below works on the register copies, so a row sees the effect of the rows before
  // it. Normal rows run first because friction and rolling take their limits from the new normal
  // impulses.
  const Wide max_push = wide(max_push_out_speed);
  const Wide zero = wide(0.0f);
  const Wide one = wide(1.0f);
  WideSide a = load_side(bodies, bt.body_a);
  WideSide b = load_side(bodies, bt.body_b);
  // A relax pass follows the position update: it takes the separations at
  // the new poses, which stay valid until the poses change again, through
  // the next substep's biased pass.
  if (!use_bias) {
    const Wide3 pa = load_position(bodies, bt.body_a);
    const Wide3 pb = load_position(bodies, bt.body_b);
    const WideQuat qa = load_rotation(bodies, bt.body_a);
    const WideQuat qb = load_rotation(bodies, bt.body_b);
    for (std::uint32_t i = 0; i < bt.count; ++i) {
      const ContactLanes::Track& t = trs[i];
      pts[i].separation = current_separation(t, bt.normal, pa, qa, pb, qb);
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
    // An open gap may close within the step. With s = 0.01 and inv_h = 240 the bias is 2.4, so the
    // row pushes when the points approach faster than 2.4 and leaves slower motion alone.
    Wide bias = select(open, s * wide(inv_h), zero);
    Wide mass_scale = one;
    Wide impulse_scale = zero;
    if (use_bias) {
      // Overlap is pushed out at a limited speed: a rate of 9 and s = -0.5 ask for -4.5, which a
      // limit of 3 cuts to -3. Open lanes keep the plain bias and, below, the rigid scales.
      bias = select(open, bias, max_of(bt.bias_rate * s, -max_push));
      mass_scale = select(open, one, bt.mass_scale);
      impulse_scale = select(open, zero, bt.impulse_scale);
    }
    const Wide vn = dot(bt.normal, relative(a.v, a.w, b.v, b.w, p.anchor_a, p.anchor_b));
    const Wide lambda = -p.normal_mass * mass_scale * (vn + bias) - impulse_scale * p.normal_impulse;
    // The accumulated impulse is clamped, not the correction, so a row may take back what it gave.
    // From 2, a lambda of -3 leads to 0 and a delta of -2.
    const Wide next = max_of(p.normal_impulse + lambda, zero);
    const Wide delta = next - p.normal_impulse;
    // Written in all lanes, dead ones included. Whoever reads it for a body, a manifold or a sum
    // has to check the lane's count first.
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
    // Both tangents are solved against this one velocity and then limited together; neither sees
    // the other's change within the row.
    const Wide3 dv = relative(a.v, a.w, b.v, b.w, p.anchor_a, p.anchor_b);
    Wide new1 = p.tangent_impulse1 - p.tangent_mass1 * dot(bt.tangent1, dv);
    Wide new2 = p.tangent_impulse2 - p.tangent_mass2 * dot(bt.tangent2, dv);
    // Depends on the normal impulse just solved, so a point that no longer presses has no friction
    // either.
    const Wide limit = bt.friction * p.normal_impulse;
    const Wide len2 = new1 * new1 + new2 * new2;
    const Wide len = sqrt_of(len2);
    const WideMask over = len > limit;
    if (any(over)) {
      // Shrinks the pair as one vector, keeping its direction: (3, 4) against a limit of 2.5 has
      // length 5 and becomes (1.5, 2). The select keeps a zero length from being scaled by a
      // quotient with 0 below the line, and lanes within the limit ignore the scale.
      const Wide scale = select(len2 == zero, zero, limit / len);
      new1 = select(over, new1 * scale, new1);
      new2 = select(over, new2 * scale, new2);
    }
    // Bodies receive the change since the last visit, because the earlier part of the impulse is
    // in their velocities already.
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
      // The mask matters here: a short lane's unused points hold figures that must not raise its
      // rolling limit.
      total_normal = select(live_points(bt, i), total_normal + pts[i].normal_impulse, total_normal);
    }
    const Wide limit = bt.rolling_resistance * total_normal;
    // One rolling mass serves all axes, so this is an estimate of the needed impulse; the spin
    // change below goes through the bodies' full inertia. The length is limited like friction's,
    // by the total normal impulse times the resistance.
    Wide3 next = bt.rolling_impulse - bt.rolling_mass * (b.w - a.w);
    const Wide len2 = dot(next, next);
    const Wide len = sqrt_of(len2);
    const WideMask over = len > limit;
    next = select(over, next * select(len2 == zero, zero, limit / len), next);
    const Wide3 delta = next - bt.rolling_impulse;
    // Lanes without rolling resistance share the batch and keep their impulse, and the masks on
    // the next spins leave them alone as well.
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

namespace {

void warm_start_lone(std::vector<Body>& bodies, const ContactLanes::Batch& bt,
                     const ContactLanes::Point* pts) {
  Body& a = bodies[bt.body_a[0]];
  Body& b = bodies[bt.body_b[0]];
  const bool moving_a = bt.moving_a[0] != 0;
  const bool moving_b = bt.moving_b[0] != 0;
  if (bt.rolling) {
    const Vec3 rolling = get(bt.rolling_impulse, 0);
    // Written straight into the bodies, so it has to come before the register copies are taken
    // below; the final store would otherwise overwrite it with older spins.
    if (rolling.x != 0.0f || rolling.y != 0.0f || rolling.z != 0.0f) {
      if (moving_a) a.angular_velocity -= a.inv_inertia_times(rolling);
      if (moving_b) b.angular_velocity += b.inv_inertia_times(rolling);
    }
  }
  Lanes va = lanes(a.velocity);
  Lanes wa = lanes(a.angular_velocity);
  Lanes vb = lanes(b.velocity);
  Lanes wb = lanes(b.angular_velocity);
  const Lanes n = first(bt.normal);
  const Lanes t1 = first(bt.tangent1);
  const Lanes t2 = first(bt.tangent2);
  const Lanes ma = splat(bt.inv_mass_a[0]);
  const Lanes mb = splat(bt.inv_mass_b[0]);
  for (std::uint32_t i = 0; i < bt.count; ++i) {
    const ContactLanes::Point& p = pts[i];
    const Lanes jn = splat(p.normal_impulse[0]);
    const Lanes j1 = splat(p.tangent_impulse1[0]);
    const Lanes j2 = splat(p.tangent_impulse2[0]);
    const Lanes impulse = jn * n + j1 * t1 + j2 * t2;
    // With one constraint the moving test is a plain branch, and the loop runs to that
    // constraint's own count, so no lane mask is needed.
    if (moving_a) {
      va -= ma * impulse;
      wa -= jn * packed(p.angular_a_normal) + j1 * packed(p.angular_a_tangent1) +
            j2 * packed(p.angular_a_tangent2);
    }
    if (moving_b) {
      vb += mb * impulse;
      wb += jn * packed(p.angular_b_normal) + j1 * packed(p.angular_b_tangent1) +
            j2 * packed(p.angular_b_tangent2);
    }
  }
  // A still body is not written at all, so its velocities stay exactly as they were.
  if (moving_a) {
    a.velocity = vec3(va);
    a.angular_velocity = vec3(wa);
  }
  if (moving_b) {
    b.velocity = vec3(vb);
    b.angular_velocity = vec3(wb);
  }
}

// One lone constraint's rows in the order solve_lone takes them, split so
// that two constraints sharing no moving body can take turns row by row.
struct LoneRows {
  // Holds references into the body and batch arrays, which must not be resized while it lives.
  // Velocities are copied on construction and reach the bodies in finish; without that call the
  // impulses would be changed but the velocities lost.
  Body& a;
  Body& b;
  ContactLanes::Batch& bt;
  ContactLanes::Point* pts;
  const ContactLanes::Track* trs;
  // The two bodies differ, so working on copies gives the same numbers and
  // spares the reloads that possible aliasing would force.
  Lanes va, wa, vb, wb;
  Lanes n, t1, t2;
  bool moving_a, moving_b;
  float ma, mb, friction;
  std::uint32_t count;

  // Copies the velocities as they are at this moment, so earlier batches that move these bodies
  // must have stored theirs before.
  [[gnu::always_inline]] LoneRows(std::vector<Body>& bodies, ContactLanes::Batch& batch,
                                  ContactLanes::Point* points, const ContactLanes::Track* tracks)
      : a(bodies[batch.body_a[0]]),
        b(bodies[batch.body_b[0]]),
        bt(batch),
        pts(points),
        trs(tracks),
        va(lanes(a.velocity)),
        wa(lanes(a.angular_velocity)),
        vb(lanes(b.velocity)),
        wb(lanes(b.angular_velocity)),
        n(first(batch.normal)),
        t1(first(batch.tangent1)),
        t2(first(batch.tangent2)),
        moving_a(batch.moving_a[0] != 0),
        moving_b(batch.moving_b[0] != 0),
        ma(batch.inv_mass_a[0]),
        mb(batch.inv_mass_b[0]),
        friction(batch.friction[0]),
        count(batch.count) {}

  // A relax pass takes the separations at the poses the bodies now have.
  [[gnu::always_inline]] void refresh_separations() {
    // The same formula as current_separation, term for term, on lane 0. A change to one has to be
    // made in the other, or lone and grouped contacts would drift apart.
    const Vec3 normal = get(bt.normal, 0);
    const Vec3 pa = a.position;
    const Vec3 pb = b.position;
    const Quat qa = a.rotation;
    const Quat qb = b.rotation;
    for (std::uint32_t i = 0; i < count; ++i) {
      const ContactLanes::Track& t = trs[i];
      pts[i].separation[0] =
          t.base_separation[0] + ostrel_math::dot(normal, (pb + qb.rotate(get(t.local_anchor_b, 0))) -
                                                              (pa + qa.rotate(get(t.local_anchor_a, 0))));
    }
  }

  [[gnu::always_inline]] void normal_row(std::uint32_t i, float inv_h, bool use_bias, float max_push) {
    ContactLanes::Point& p = pts[i];
    const float s = p.separation[0];
    float bias = 0.0f;
    float mass_scale = 1.0f;
    float impulse_scale = 0.0f;
    // An open gap uses the rigid scales in both passes. A closed one gets the soft bias in the
    // biased pass and a bias of 0 in the relax pass, which takes out the extra speed that pushing
    // apart had added.
    if (s > 0.0f) {
      bias = s * inv_h;
    } else if (use_bias) {
      bias = std::max(bt.bias_rate[0] * s, -max_push);
      mass_scale = bt.mass_scale[0];
      impulse_scale = bt.impulse_scale[0];
    }
    const float impulse = p.normal_impulse[0];
    const float vn = dot(n, relative(va, wa, vb, wb, packed(p.anchor_a), packed(p.anchor_b)));
    const float lambda = -p.normal_mass[0] * mass_scale * (vn + bias) - impulse_scale * impulse;
    const float next = std::max(impulse + lambda, 0.0f);
    const float delta = next - impulse;
    p.normal_impulse[0] = next;
    // Keeps the largest single correction, not the largest total; the restitution pass just asks
    // whether it is nonzero.
    p.max_normal_impulse[0] = std::max(p.max_normal_impulse[0], delta);
    if (moving_a) {
      va -= splat(ma * delta) * n;
      wa -= splat(delta) * packed(p.angular_a_normal);
    }
    if (moving_b) {
      vb += splat(mb * delta) * n;
      wb += splat(delta) * packed(p.angular_b_normal);
    }
  }

  // A circular friction cone per point.
  [[gnu::always_inline]] void friction_row(std::uint32_t i) {
    ContactLanes::Point& p = pts[i];
    const float old1 = p.tangent_impulse1[0];
    const float old2 = p.tangent_impulse2[0];
    const Lanes dv = relative(va, wa, vb, wb, packed(p.anchor_a), packed(p.anchor_b));
    float new1 = old1 - p.tangent_mass1[0] * dot(t1, dv);
    float new2 = old2 - p.tangent_mass2[0] * dot(t2, dv);
    // Needs this point's normal row to have run already, which is why the callers finish all
    // normal rows first.
    const float limit = friction * p.normal_impulse[0];
    const float len2 = new1 * new1 + new2 * new2;
    const float len = std::sqrt(len2);
    if (len > limit) {
      const float scale = len2 == 0.0f ? 0.0f : limit / len;
      new1 *= scale;
      new2 *= scale;
    }
    const float d1 = new1 - old1;
    const float d2 = new2 - old2;
    p.tangent_impulse1[0] = new1;
    p.tangent_impulse2[0] = new2;
    const Lanes l1 = splat(d1);
    const Lanes l2 = splat(d2);
    const Lanes impulse = l1 * t1 + l2 * t2;
    if (moving_a) {
      va -= splat(ma) * impulse;
      wa -= l1 * packed(p.angular_a_tangent1) + l2 * packed(p.angular_a_tangent2);
    }
    if (moving_b) {
      vb += splat(mb) * impulse;
      wb += l1 * packed(p.angular_b_tangent1) + l2 * packed(p.angular_b_tangent2);
    }
  }

  // Rolling resistance on the whole relative spin, then the velocities out.
  [[gnu::always_inline]] void finish() {
    // Reads wa and wb after all friction rows. The impulses are converted through the bodies' own
    // inertia, which the rows do not alter.
    if (bt.rolling_resistance[0] > 0.0f) {
      float total_normal = 0.0f;
      for (std::uint32_t i = 0; i < count; ++i) total_normal += pts[i].normal_impulse[0];
      const float limit = bt.rolling_resistance[0] * total_normal;
      const Vec3 rolling = get(bt.rolling_impulse, 0);
      Vec3 next = rolling - bt.rolling_mass[0] * (vec3(wb) - vec3(wa));
      const float len2 = ostrel_math::length_squared(next);
      const float len = std::sqrt(len2);
      if (len > limit) next = next * (len2 == 0.0f ? 0.0f : limit / len);
      const Vec3 delta = next - rolling;
      put(bt.rolling_impulse, 0, next);
      if (moving_a) wa = lanes(vec3(wa) - a.inv_inertia_times(delta));
      if (moving_b) wb = lanes(vec3(wb) + b.inv_inertia_times(delta));
    }
    // The single place where the copies go back to the bodies, done with or without rolling
    // resistance.
    if (moving_a) {
      a.velocity = vec3(va);
      a.angular_velocity = vec3(wa);
    }
    if (moving_b) {
      b.velocity = vec3(vb);
      b.angular_velocity = vec3(wb);
    }
  }
};

void solve_lone(std::vector<Body>& bodies, ContactLanes::Batch& bt, ContactLanes::Point* pts,
                const ContactLanes::Track* trs, float inv_h, bool use_bias, float max_push) {
  LoneRows x(bodies, bt, pts, trs);
  if (!use_bias) x.refresh_separations();
  for (std::uint32_t i = 0; i < x.count; ++i) x.normal_row(i, inv_h, use_bias, max_push);
  for (std::uint32_t i = 0; i < x.count; ++i) x.friction_row(i);
  x.finish();
}

// A biased lone constraint and a relaxed one that share no moving body,
// their rows taken in turn: neither reads what the other writes, so each
// gets the bits it gets alone while the core works on both chains.
void solve_lone_pair(std::vector<Body>& bodies, ContactLanes::Batch& biased, ContactLanes::Point* biased_pts,
                     const ContactLanes::Track* biased_trs, ContactLanes::Batch& relaxed,
                     ContactLanes::Point* relaxed_pts, const ContactLanes::Track* relaxed_trs, float inv_h,
                     float max_push) {
  // Both copies are taken before either constraint runs. That is correct because no moving body is
  // in both; a still body may be shared, as neither writes it.
  LoneRows x(bodies, biased, biased_pts, biased_trs);
  LoneRows y(bodies, relaxed, relaxed_pts, relaxed_trs);
  // Just the relaxed constraint needs new separations. Its bodies have already moved, while the
  // biased one goes on with the values of the last relax pass or the preparation.
  y.refresh_separations();
  // The constraints may have different numbers of points. With 4 and 1, the later turns go to the
  // first alone.
  const std::uint32_t count = std::max(x.count, y.count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i < x.count) x.normal_row(i, inv_h, true, max_push);
    if (i < y.count) y.normal_row(i, inv_h, false, max_push);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i < x.count) x.friction_row(i);
    if (i < y.count) y.friction_row(i);
  }
  x.finish();
  y.finish();
}

}  // namespace

// Runs the batches in their built order, each reading the velocities the previous ones stored. The
// masked variants are chosen per side from the flags set by the grouping.
void warm_start(std::vector<Body>& bodies, const ContactLanes& lanes) {
  for (const ContactLanes::Batch& bt : lanes.batches) {
    const ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    if (bt.lone) {
      warm_start_lone(bodies, bt, pts);
    } else if (bt.masked_a) {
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

namespace {

// Finds the batch's points and tracks through first_point and picks the variant that skips masking
// wherever the flags allow it.
void solve_batch_of(std::vector<Body>& bodies, ContactLanes& lanes, ContactLanes::Batch& bt, float inv_h,
                    bool use_bias, float push) {
  ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
  const ContactLanes::Track* trs = lanes.tracks.data() + bt.first_point;
  if (bt.lone) {
    solve_lone(bodies, bt, pts, trs, inv_h, use_bias, push);
  } else if (bt.masked_a) {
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

// Moves by the new velocity, then adds half of h times the spin times the rotation. A spin of (0,
// 0, 2) with h = 0.01 turns the identity into (0, 0, 0.01, 1) before scaling, close to a turn of
// 0.02. Normalising keeps the quaternion at unit length, which the inverse rotations and axes rely
// on.
[[gnu::always_inline]] inline void integrate_pose(Body& b, float h) {
  b.position += h * b.velocity;
  Vec3 w = b.angular_velocity;
  Quat spin = Quat{w.x, w.y, w.z, 0.0f} * b.rotation;
  b.rotation = (b.rotation + (h / 2.0f) * spin).normalize();
}

// The bodies whose last biased batch this is move on.
void integrate_last(std::vector<Body>& bodies, const ContactLanes::Batch& bt, float h) {
  // Must run after the batch has stored its biased velocities and before a batch holding these
  // bodies relaxes, because relaxing measures separations at the new poses.
  for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
    if ((bt.last_a >> l) & 1u) {
      Body& b = bodies[bt.body_a[l]];
      if (b.alive && b.moved_by_step()) integrate_pose(b, h);
    }
    if ((bt.last_b >> l) & 1u) {
      Body& b = bodies[bt.body_b[l]];
      if (b.alive && b.moved_by_step()) integrate_pose(b, h);
    }
  }
}

}  // namespace

void solve_contacts(std::vector<Body>& bodies, ContactLanes& lanes, float inv_h, bool use_bias,
                    const PhysicsConfig& config) {
  const float push = config.max_push_out_speed;
  // One pass in batch order. With use_bias false the poses must have been moved already, since the
  // separations are taken anew from them.
  for (ContactLanes::Batch& bt : lanes.batches) solve_batch_of(bodies, lanes, bt, inv_h, use_bias, push);
}

void integrate_poses(std::vector<Body>& bodies, float h) {
  for (Body& b : bodies) {
    if (b.alive && b.moved_by_step()) integrate_pose(b, h);
  }
}

// Does a biased pass, a pose update and a relax pass. With few lone batches they run one after the
// other; otherwise the relax pass trails the biased one through the same batches. Each body still
// sees its own batches in the same order, with its pose update between the two passes.
void solve_substep(std::vector<Body>& bodies, ContactLanes& lanes, float h, float inv_h,
                   const PhysicsConfig& config) {
  const float push = config.max_push_out_speed;
  if (!relax_follows(lanes)) {
    solve_contacts(bodies, lanes, inv_h, true, config);
    integrate_poses(bodies, h);
    solve_contacts(bodies, lanes, inv_h, false, config);
    return;
  }
  // Bodies no batch moves (kinematic ones, dynamic ones touching nothing)
  // move first: the biased pass does not read poses, the relax pass does.
  for (std::uint32_t k = 0; k < bodies.size(); ++k) {
    // A nonzero entry means a batch moves this body, and integrate_last will advance it; doing so
    // here as well would move it twice. The size test covers the empty list left when nothing was
    // moving at preparation.
    if (k < lanes.body_ready.size() && lanes.body_ready[k] != 0) continue;
    if (bodies[k].alive && bodies[k].moved_by_step()) integrate_pose(bodies[k], h);
  }
  const auto count = static_cast<std::uint32_t>(lanes.batches.size());
  std::uint32_t biased = 0;
  std::uint32_t relaxed = 0;
  // With three batches and relax_after values of 2, 3 and 3, batches 0 and 1 run biased alone,
  // batch 2 runs biased beside the relaxing batch 0, and then 1 and 2 relax. Since relax_after is
  // at least a batch's index plus 1, no batch relaxes before its own biased turn.
  while (relaxed < count) {
    ContactLanes::Batch& r = lanes.batches[relaxed];
    if (biased < count && r.relax_after > biased) {
      // Its bodies still wait for biased batches: the next one goes alone.
      ContactLanes::Batch& bt = lanes.batches[biased++];
      solve_batch_of(bodies, lanes, bt, inv_h, true, push);
      integrate_last(bodies, bt, h);
      continue;
    }
    // All bodies have moved by now, so the remaining batches just relax in order.
    if (biased == count) {
      solve_batch_of(bodies, lanes, r, inv_h, false, push);
      ++relaxed;
      continue;
    }
    // The biased batch holds none of the relaxed one's moving bodies: those
    // had their last biased batch earlier.
    ContactLanes::Batch& bt = lanes.batches[biased++];
    if (bt.lone && r.lone) {
      solve_lone_pair(bodies, bt, lanes.points.data() + bt.first_point, lanes.tracks.data() + bt.first_point,
                      r, lanes.points.data() + r.first_point, lanes.tracks.data() + r.first_point, inv_h,
                      push);
    } else {
      // The order of these two calls does not affect the result, because neither batch reads a
      // velocity or pose that the other writes.
      solve_batch_of(bodies, lanes, r, inv_h, false, push);
      solve_batch_of(bodies, lanes, bt, inv_h, true, push);
    }
    ++relaxed;
    // Comes after both solves: the poses of the biased batch's finished bodies change here, and
    // later relax turns measure from them.
    integrate_last(bodies, bt, h);
  }
}

// Builds temporary lanes for the one call. Warm starting changes velocities but no impulses, so
// nothing has to be copied back to the constraints.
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
  // Carries the impulses, the largest pushes and the refreshed separations into the constraints,
  // where the next call picks them up when it loads its lanes again.
  unload_lanes(lanes, constraints);
}

// Runs after solving and gives a point back part of its approach speed. It depends on
// relative_velocity from the preparation and on max_normal_impulse gathered by the passes.
void apply_restitution(std::vector<Body>& bodies, ContactLanes& lanes, float threshold) {
  const Wide zero = wide(0.0f);
  // Closing speeds are negative, so the threshold is negated: with 1, a closing speed of -3
  // qualifies and -0.5 does not.
  const Wide limit = -wide(threshold);
  for (ContactLanes::Batch& bt : lanes.batches) {
    const WideMask bounces = bt.restitution != zero;
    if (!any(bounces)) continue;
    ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    const ContactLanes::Track* trs = lanes.tracks.data() + bt.first_point;
    WideSide a = load_side(bodies, bt.body_a);
    WideSide b = load_side(bodies, bt.body_b);
    for (std::uint32_t i = 0; i < bt.count; ++i) {
      ContactLanes::Point& p = pts[i];
      const Wide closing = trs[i].relative_velocity;
      // A point takes part if its lane has it, the pair has restitution, it has pushed at some
      // time and it approached fast enough. Without the push test a pair that never met could be
      // thrown apart.
      const WideMask row = live_points(bt, i) & bounces & (p.max_normal_impulse != zero) & (closing <= limit);
      if (!any(row)) continue;
      const Wide vn = dot(bt.normal, relative(a.v, a.w, b.v, b.w, p.anchor_a, p.anchor_b));
      // Aims at a normal speed of minus restitution times closing. With 0.5 and -3 the target is
      // 1.5, so a point now at rest gets 1.5 times its normal mass.
      const Wide lambda = -p.normal_mass * (vn + bt.restitution * closing);
      const Wide next = max_of(p.normal_impulse + lambda, zero);
      const Wide delta = next - p.normal_impulse;
      // Lanes that do not bounce keep their impulse; the clamp at zero still holds for the others,
      // so the pair is never pulled together.
      p.normal_impulse = select(row, next, p.normal_impulse);
      const WideMask ma = row & bt.moving_a;
      const WideMask mb = row & bt.moving_b;
      a.v = select(ma, a.v - (bt.inv_mass_a * delta) * bt.normal, a.v);
      a.w = select(ma, a.w - delta * p.angular_a_normal, a.w);
      b.v = select(mb, b.v + (bt.inv_mass_b * delta) * bt.normal, b.v);
      b.w = select(mb, b.w + delta * p.angular_b_normal, b.w);
    }
    store_side(bodies, bt.body_a, bt.moving_a, a);
    store_side(bodies, bt.body_b, bt.moving_b, b);
  }
}

// Writes the final impulses back to the manifolds so that the next preparation can start from
// them. Friction is stored as a vector in space, since the tangents are rebuilt from the normal
// each time and their components alone would lose their meaning.
void store_impulses(const ContactLanes& lanes, std::vector<Manifold>& manifolds) {
  for (const ContactLanes::Batch& bt : lanes.batches) {
    const ContactLanes::Point* pts = lanes.points.data() + bt.first_point;
    for (std::uint32_t l = 0; l < ContactLanes::width; ++l) {
      if (bt.constraint[l] == ContactLanes::none) continue;
      Manifold& m = manifolds[bt.manifold[l]];
      const Vec3 t1 = get(bt.tangent1, l);
      const Vec3 t2 = get(bt.tangent2, l);
      // Stops at the lane's own count, because points beyond it hold figures that belong to no
      // contact.
      for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(bt.counts[l]); ++i) {
        m.points[i].normal_impulse = pts[i].normal_impulse[l];
        m.points[i].tangent_impulse = pts[i].tangent_impulse1[l] * t1 + pts[i].tangent_impulse2[l] * t2;
      }
    }
  }
}

// Loads the largest pushes and approach speeds from the constraints, so these must come from
// earlier solve calls on the same vector.
void apply_restitution(std::vector<Body>& bodies, std::vector<ContactConstraint>& constraints,
                       float threshold) {
  ContactLanes lanes;
  load_lanes(bodies, constraints, lanes);
  apply_restitution(bodies, lanes, threshold);
  unload_lanes(lanes, constraints);
}

// The same conversion from prepared constraints. c.manifold indexes the manifold list used for
// preparation, so that list must not have been reordered since.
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
