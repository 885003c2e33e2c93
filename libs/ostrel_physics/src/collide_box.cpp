// Boxes against boxes and capsules: separating axes with a bias toward face
// axes, then face clipping or edge contact.

#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "ostrel_physics/collide.hpp"
#include "shape_math.hpp"

namespace ostrel_physics::collide {

using detail::clampf;
using detail::largest_float;
using ostrel_math::cross;
using ostrel_math::dot;
using ostrel_math::length_squared;

namespace {

constexpr std::size_t max_polygon = 16;
static_assert(max_polygon <= max_contact_candidates);

using Lanes = float __attribute__((vector_size(16)));
using LaneBits = std::int32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Lanes abs_lanes(Lanes v) {
  return reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(v) & 0x7fffffff);
}

// Square roots lane by lane: IEEE square roots are exact to the rounding,
// so one instruction gives each lane the scalar result.
[[gnu::always_inline]] inline Lanes sqrt_lanes(Lanes v) {
#if defined(__SSE__)
  return reinterpret_cast<Lanes>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
  return Lanes{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// Four floats read one at a time: a clipped polygon's corners are stored
// singly, and one wide read of them would wait for the stores to finish.
[[gnu::always_inline]] inline Lanes gather_lanes(const float* p) {
  float a = p[0], b = p[1], c = p[2], d = p[3];
#if defined(__SSE__)
  // Kept apart, or the compiler would join them into the one wide read.
  asm("" : "+x"(a), "+x"(b), "+x"(c), "+x"(d));
#endif
  return Lanes{a, b, c, d};
}

// Corners by coordinate, four at a time in lanes. Nothing past count is set:
// no call clears the arrays, and no lane past count is read.
struct Polygon {
  float x[max_polygon];
  float y[max_polygon];
  float z[max_polygon];
  std::size_t count = 0;
  void push(float px, float py, float pz) {
    if (count < max_polygon) {
      x[count] = px;
      y[count] = py;
      z[count] = pz;
      ++count;
    }
  }
  void push(Vec3 p) { push(p.x, p.y, p.z); }
};

// Keeps the part where n . x <= offset; hands back `in` itself when all of
// it is kept, else the clipped polygon in `out`.
const Polygon& clip(const Polygon& in, Vec3 n, float offset, Polygon& out) {
  const std::size_t count = in.count;
  float dist[max_polygon];
  LaneBits inside{-1, -1, -1, -1};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const Lanes d =
        n.x * gather_lanes(in.x + i) + n.y * gather_lanes(in.y + i) + n.z * gather_lanes(in.z + i) - offset;
    inside &= d <= 0.0f;
    std::memcpy(dist + i, &d, sizeof d);
  }
  inside &= __builtin_shufflevector(inside, inside, 2, 3, 0, 1);
  inside &= __builtin_shufflevector(inside, inside, 1, 0, 3, 2);
  bool all_in = inside[0] != 0;
  for (; i < count; ++i) {
    dist[i] = n.x * in.x[i] + n.y * in.y[i] + n.z * in.z[i] - offset;
    all_in = all_in && dist[i] <= 0.0f;
  }
  if (all_in) return in;
  out.count = 0;
  // The edge from corner p to corner q; the last one runs back to corner 0.
  auto edge = [&](std::size_t p, std::size_t q) {
    const float dp = dist[p];
    const float dq = dist[q];
    if (dp <= 0.0f) out.push(in.x[p], in.y[p], in.z[p]);
    if ((dp <= 0.0f) != (dq <= 0.0f)) {
      const float t = dp / (dp - dq);
      out.push(in.x[p] + (in.x[q] - in.x[p]) * t, in.y[p] + (in.y[q] - in.y[p]) * t,
               in.z[p] + (in.z[q] - in.z[p]) * t);
    }
  };
  for (i = 0; i + 1 < count; ++i) edge(i, i + 1);
  edge(count - 1, 0);
  return out;
}

// The index of the largest of three, ties to the lower index. The larger
// of the first two is taken as fmax would, a NaN giving way to the other,
// without the library call fmax stays without fast math; only its value is
// compared, so the sign it gives a zero does not matter.
int best_of_three(const float s[3]) {
  const float larger = s[0] > s[1] || std::isnan(s[1]) ? s[0] : s[1];
  if (s[2] > larger) return 2;
  if (s[1] > s[0]) return 1;
  return 0;
}

struct BoxFrame {
  Vec3 centre;
  Vec3 axes[3];
  float h[3];
};

[[gnu::always_inline]] inline BoxFrame box_frame(const PosedShape& s, Vec3 half) {
  Vec3 a = detail::abs3(half);
  return {s.position,
          {detail::axis_x(s.rotation), detail::axis_y(s.rotation), detail::axis_z(s.rotation)},
          {a.x, a.y, a.z}};
}

// Whether an edge axis separates clearly more than the best face axis. Faces
// are favoured by 5 % of the face separation plus 1 cm on either side of
// contact: scaling a positive separation down would favour the edges
// instead, and an edge axis parallel to a face axis would win at equal gaps.
bool edge_beats_face(float edge, float face) {
  const float threshold = face <= 0.0f ? 0.95f * face + 0.01f : 1.05f * face + 0.01f;
  return edge > threshold;
}

}  // namespace

Vec3 closest_point_on_box(Vec3 p, Vec3 centre, const std::array<Vec3, 3>& axes, Vec3 half_extents) {
  Vec3 d = p - centre;
  Vec3 h = detail::abs3(half_extents);
  Vec3 r = centre;
  r = r + axes[0] * clampf(dot(d, axes[0]), -h.x, h.x);
  r = r + axes[1] * clampf(dot(d, axes[1]), -h.y, h.y);
  r = r + axes[2] * clampf(dot(d, axes[2]), -h.z, h.z);
  return r;
}

std::optional<ContactSet> box_box(const PosedShape& pa, Vec3 half_a, const PosedShape& pb, Vec3 half_b,
                                  float margin) {
  // Every return hands back this one object, so it is built where the
  // caller wants it, not copied there.
  std::optional<ContactSet> result;
  const BoxFrame A = box_frame(pa, half_a);
  const BoxFrame B = box_frame(pb, half_b);
  const Vec3 d = B.centre - A.centre;

  // Both boxes' face tests in lanes, lane i for A's axis i and lane j for
  // B's axis j. Each lane does the scalar products and sums in the scalar
  // order, and the product of an axis of A with one of B is the same either
  // way round, so every separation is the scalar one to the bit.
  const Lanes ax{A.axes[0].x, A.axes[1].x, A.axes[2].x, 0.0f};
  const Lanes ay{A.axes[0].y, A.axes[1].y, A.axes[2].y, 0.0f};
  const Lanes az{A.axes[0].z, A.axes[1].z, A.axes[2].z, 0.0f};
  const Lanes bx{B.axes[0].x, B.axes[1].x, B.axes[2].x, 0.0f};
  const Lanes by{B.axes[0].y, B.axes[1].y, B.axes[2].y, 0.0f};
  const Lanes bz{B.axes[0].z, B.axes[1].z, B.axes[2].z, 0.0f};
  const Lanes ah{A.h[0], A.h[1], A.h[2], 0.0f};
  const Lanes bh{B.h[0], B.h[1], B.h[2], 0.0f};
  // |A_i . B_j| with lanes j (rows) and with lanes i (columns).
  const Lanes row0 = abs_lanes(A.axes[0].x * bx + A.axes[0].y * by + A.axes[0].z * bz);
  const Lanes row1 = abs_lanes(A.axes[1].x * bx + A.axes[1].y * by + A.axes[1].z * bz);
  const Lanes row2 = abs_lanes(A.axes[2].x * bx + A.axes[2].y * by + A.axes[2].z * bz);
  const Lanes col0 = abs_lanes(ax * B.axes[0].x + ay * B.axes[0].y + az * B.axes[0].z);
  const Lanes col1 = abs_lanes(ax * B.axes[1].x + ay * B.axes[1].y + az * B.axes[1].z);
  const Lanes col2 = abs_lanes(ax * B.axes[2].x + ay * B.axes[2].y + az * B.axes[2].z);
  const Lanes face_a =
      abs_lanes(d.x * ax + d.y * ay + d.z * az) - ah - (col0 * B.h[0] + col1 * B.h[1] + col2 * B.h[2]);
  const Lanes face_b =
      abs_lanes(d.x * bx + d.y * by + d.z * bz) - bh - (row0 * A.h[0] + row1 * A.h[1] + row2 * A.h[2]);
  const LaneBits apart = (face_a > margin) | (face_b > margin);
  if ((apart[0] | apart[1] | apart[2]) != 0) return result;
  const float sepA[3] = {face_a[0], face_a[1], face_a[2]};
  const float sepB[3] = {face_b[0], face_b[1], face_b[2]};
  const int kA = best_of_three(sepA);
  const int kB = best_of_three(sepB);
  const float faceA = sepA[kA];
  const float faceB = sepB[kB];

  // The nine edge axes, three at a time: lane j crosses A's axis i with B's
  // axis j, each lane doing the scalar operations in the scalar order, so
  // every separation is the scalar one to the bit. The fourth lane crosses
  // with zero and is skipped as parallel. All nine are made before any is
  // read, so the three rows' square roots and divisions overlap; the scan
  // then takes them in the order the per-axis loop did.
  Lanes ex[3], ey[3], ez[3], sep[3];
  LaneBits usable[3];
  for (int i = 0; i < 3; ++i) {
    const Vec3 a = A.axes[i];
    Lanes x = a.y * bz - a.z * by;
    Lanes y = a.z * bx - a.x * bz;
    Lanes z = a.x * by - a.y * bx;
    const Lanes len = sqrt_lanes(x * x + y * y + z * z);
    const Lanes inv = 1.0f / len;
    x = x * inv;
    y = y * inv;
    z = z * inv;
    const Lanes sa = abs_lanes(A.axes[0].x * x + A.axes[0].y * y + A.axes[0].z * z) * A.h[0] +
                     abs_lanes(A.axes[1].x * x + A.axes[1].y * y + A.axes[1].z * z) * A.h[1] +
                     abs_lanes(A.axes[2].x * x + A.axes[2].y * y + A.axes[2].z * z) * A.h[2];
    const Lanes sb = abs_lanes(B.axes[0].x * x + B.axes[0].y * y + B.axes[0].z * z) * B.h[0] +
                     abs_lanes(B.axes[1].x * x + B.axes[1].y * y + B.axes[1].z * z) * B.h[1] +
                     abs_lanes(B.axes[2].x * x + B.axes[2].y * y + B.axes[2].z * z) * B.h[2];
    ex[i] = x;
    ey[i] = y;
    ez[i] = z;
    sep[i] = abs_lanes(d.x * x + d.y * y + d.z * z) - sa - sb;
    // Not "at least 1e-4": a NaN length counts as an axis, as it did.
    usable[i] = ~(len < 1e-4f) & LaneBits{-1, -1, -1, 0};
  }
  // Any usable axis apart ends the test whichever comes first.
  const LaneBits apart_edge =
      ((sep[0] > margin) & usable[0]) | ((sep[1] > margin) & usable[1]) | ((sep[2] > margin) & usable[2]);
  if ((apart_edge[0] | apart_edge[1] | apart_edge[2]) != 0) return result;
  float best_edge = -largest_float;
  int edge_i = -1, edge_j = -1;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (usable[i][j] != 0 && sep[i][j] > best_edge) {
        best_edge = sep[i][j];
        edge_i = i;
        edge_j = j;
      }
    }
  }

  bool use_edge = false;
  bool reference_is_a = true;
  if (edge_beats_face(faceB, faceA)) {
    if (edge_beats_face(best_edge, faceB)) {
      use_edge = true;
    } else {
      reference_is_a = false;
    }
  } else if (edge_beats_face(best_edge, faceA)) {
    use_edge = true;
  }

  if (use_edge && edge_i >= 0) {
    const Vec3 edge_axis{ex[edge_i][edge_j], ey[edge_i][edge_j], ez[edge_i][edge_j]};
    Vec3 e = dot(edge_axis, d) >= 0.0f ? edge_axis : -edge_axis;
    Vec3 ea = A.centre;
    for (int k = 0; k < 3; ++k) {
      if (k == edge_i) continue;
      ea = dot(A.axes[k], e) >= 0.0f ? ea + A.axes[k] * A.h[k] : ea - A.axes[k] * A.h[k];
    }
    Vec3 eb = B.centre;
    for (int k = 0; k < 3; ++k) {
      if (k == edge_j) continue;
      eb = dot(B.axes[k], e) > 0.0f ? eb - B.axes[k] * B.h[k] : eb + B.axes[k] * B.h[k];
    }
    Vec3 ha = A.axes[edge_i] * A.h[edge_i];
    Vec3 hb = B.axes[edge_j] * B.h[edge_j];
    auto [c1, c2] = closest_segment_points(ea - ha, ea + ha, eb - hb, eb + hb);
    float sep = dot(c2 - c1, e);
    if (!(sep <= margin)) return result;
    result = ContactSet::single(e, {c1, c2, sep});
    return result;
  }

  const BoxFrame& R = reference_is_a ? A : B;
  const BoxFrame& I = reference_is_a ? B : A;
  const int k = reference_is_a ? kA : kB;
  const Vec3 dR = I.centre - R.centre;
  const Vec3 nR = dot(dR, R.axes[k]) >= 0.0f ? R.axes[k] : -R.axes[k];
  const Vec3 cR = R.centre + nR * R.h[k];

  float align[3];
  for (int j = 0; j < 3; ++j) align[j] = std::fabs(dot(I.axes[j], nR));
  int j = 0;
  if (align[2] > align[0] && align[2] > align[1]) {
    j = 2;
  } else if (align[1] > align[0]) {
    j = 1;
  }
  const float s = dot(I.axes[j], nR) < 0.0f ? 1.0f : -1.0f;
  const Vec3 c = I.centre + I.axes[j] * (s * I.h[j]);
  const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
  const Vec3 U = I.axes[j1] * I.h[j1];
  const Vec3 V = I.axes[j2] * I.h[j2];
  // The face's corners are stored a coordinate at a time as lanes, as the
  // clip reads them: four single stores read back as one would wait.
  Polygon buffers[2];
  const Vec3 q0 = c + U + V, q1 = c - U + V, q2 = c - U - V, q3 = c + U - V;
  const Lanes qx{q0.x, q1.x, q2.x, q3.x};
  const Lanes qy{q0.y, q1.y, q2.y, q3.y};
  const Lanes qz{q0.z, q1.z, q2.z, q3.z};
  std::memcpy(buffers[0].x, &qx, sizeof qx);
  std::memcpy(buffers[0].y, &qy, sizeof qy);
  std::memcpy(buffers[0].z, &qz, sizeof qz);
  buffers[0].count = 4;
  const Polygon* poly = &buffers[0];
  for (int m : {(k + 1) % 3, (k + 2) % 3}) {
    const Vec3 Rm = R.axes[m];
    poly = &clip(*poly, Rm, dot(Rm, cR) + R.h[m], buffers[poly == &buffers[0] ? 1 : 0]);
    poly = &clip(*poly, -Rm, dot(-Rm, cR) + R.h[m], buffers[poly == &buffers[0] ? 1 : 0]);
  }
  // No more candidates than polygon corners: a small list, left unset past
  // the points written, not the general candidate buffer. Four corners or
  // fewer need no reduction, which would copy them as they are: they are
  // written straight into the set handed back.
  union Candidates {
    Candidates() {}
    ContactSetPoint points[max_polygon];
  } candidates;
  const bool in_place = poly->count <= 4;
  ContactSetPoint* points = in_place ? result.emplace().points.data() : candidates.points;
  std::size_t count = 0;
  for (std::size_t i = 0; i < poly->count; ++i) {
    const Vec3 p{poly->x[i], poly->y[i], poly->z[i]};
    float depth = dot(p - cR, nR);
    if (!(depth <= margin)) continue;
    if (reference_is_a) {
      points[count++] = {p - nR * depth, p, depth};
    } else {
      points[count++] = {p, p - nR * depth, depth};
    }
  }
  const Vec3 normal = reference_is_a ? nR : -nR;
  if (count == 0) {
    result.reset();
  } else if (in_place) {
    result->normal = normal;
    result->count = count;
  } else {
    result.emplace(reduce_manifold(std::span<const ContactSetPoint>(candidates.points, count), normal));
  }
  return result;
}

std::optional<ContactSet> capsule_box(const PosedShape& a, const PosedShape& b, float margin) {
  const auto& cap = std::get<Shape::Capsule>(a.shape.value);
  const float r = cap.radius;
  const float hh = cap.half_height;
  const Vec3 u = a.rotation.rotate(Vec3{0.0f, 1.0f, 0.0f});
  const Vec3 s0 = a.position - u * hh;
  const Vec3 s1 = a.position + u * hh;
  const BoxFrame B = box_frame(b, std::get<Shape::Box>(b.shape.value).half_extents);
  const Vec3 d = a.position - B.centre;

  float sepF[3];
  for (int k = 0; k < 3; ++k) {
    sepF[k] = std::fabs(dot(d, B.axes[k])) - B.h[k] - std::fabs(dot(B.axes[k], u)) * hh - r;
    if (sepF[k] > margin) return std::nullopt;
  }
  const int k = best_of_three(sepF);
  const float face = sepF[k];
  const Vec3 nF = dot(d, B.axes[k]) >= 0.0f ? B.axes[k] : -B.axes[k];

  float best_edge = -largest_float;
  Vec3 edge_axis;
  for (int i = 0; i < 3; ++i) {
    Vec3 e = cross(u, B.axes[i]);
    float len = std::sqrt(length_squared(e));
    if (len < 1e-4f) continue;
    e = e * (1.0f / len);
    float sep = std::fabs(dot(d, e)) -
                (std::fabs(dot(B.axes[0], e)) * B.h[0] + std::fabs(dot(B.axes[1], e)) * B.h[1] +
                 std::fabs(dot(B.axes[2], e)) * B.h[2]) -
                r;
    if (sep > margin) return std::nullopt;
    if (sep > best_edge) {
      best_edge = sep;
      edge_axis = e;
    }
  }
  const bool edge_wins = edge_beats_face(best_edge, face);
  const Vec3 seg = s1 - s0;

  if (!edge_wins) {
    const Vec3 fc = B.centre + nF * B.h[k];
    float t_in = 0.0f, t_out = 1.0f;
    bool first = true;
    for (int m : {(k + 1) % 3, (k + 2) % 3}) {
      for (float sign : {1.0f, -1.0f}) {
        const Vec3 n = B.axes[m] * sign;
        const float offset = dot(n, fc) + B.h[m];
        const float d0 = dot(n, s0) - offset;
        const float d1 = dot(n, s1) - offset;
        const float ratio = d0 / (d0 - d1);
        if (first) {
          first = false;
          if (d0 <= 0.0f) {
            t_in = 0.0f;
            t_out = d1 <= 0.0f ? 1.0f : std::fmin(1.0f, ratio);
          } else {
            t_out = 1.0f;
            t_in = d1 <= 0.0f ? std::fmax(0.0f, ratio) : 2.0f;
          }
        } else if (d0 <= 0.0f && d1 > 0.0f) {
          t_out = std::fmin(t_out, ratio);
        } else if (d1 <= 0.0f && d0 > 0.0f) {
          t_in = std::fmax(t_in, ratio);
        } else if (d0 > 0.0f && d1 > 0.0f) {
          t_in = 2.0f;
        }
      }
    }
    if (t_in <= t_out) {
      ContactSet set;
      set.normal = -nF;
      const float ts[2] = {t_in, t_out};
      const int nt = t_out - t_in > 1e-4f ? 2 : 1;
      for (int i = 0; i < nt; ++i) {
        Vec3 P = s0 + seg * ts[i];
        float depth = dot(P - fc, nF);
        if (depth - r <= margin) set.points[set.count++] = {P - nF * r, P - nF * depth, depth - r};
      }
      if (set.count > 0) return set;
    }
  }

  const std::array<Vec3, 3> axes = {B.axes[0], B.axes[1], B.axes[2]};
  const Vec3 half{B.h[0], B.h[1], B.h[2]};
  auto f = [&](float t) {
    Vec3 x = s0 + seg * t;
    return length_squared(x - closest_point_on_box(x, B.centre, axes, half));
  };
  float lo = 0.0f, hi = 1.0f;
  for (int it = 0; it < 24; ++it) {
    float m1 = lo + (hi - lo) / 3.0f;
    float m2 = hi - (hi - lo) / 3.0f;
    if (f(m1) <= f(m2)) {
      hi = m2;
    } else {
      lo = m1;
    }
  }
  const float t = (lo + hi) / 2.0f;
  const Vec3 P = s0 + seg * t;
  const Vec3 Q = closest_point_on_box(P, B.centre, axes, half);
  const Vec3 v = P - Q;
  const float dist = std::sqrt(length_squared(v));
  if (dist > 1e-5f) {
    if (dist - r > margin) return std::nullopt;
    Vec3 n = v / dist;
    return ContactSet::single(-n, {P - n * r, Q, dist - r});
  }
  Vec3 n = nF;
  float sep = face;
  if (edge_wins) {
    n = dot(d, edge_axis) >= 0.0f ? edge_axis : -edge_axis;
    sep = best_edge;
  }
  const Vec3 E = dot(n, s1) < dot(n, s0) ? s1 : s0;
  const Vec3 p_a = E - n * r;
  return ContactSet::single(-n, {p_a, p_a - n * sep, sep});
}

}  // namespace ostrel_physics::collide
