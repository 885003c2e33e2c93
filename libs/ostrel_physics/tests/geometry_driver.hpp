/*
 * Spends the bytes in a fixed order: a raw hull that is checked and dropped, then the bounded
 * hull, mesh and heightfield that fill slot 0 of each store, then scenes until the bytes run out.
 * The stores must be filled before the first scene, since read_shape hands out id 0 only. Reads
 * past the end give zeros, so a short input still makes a full case.
 */
#pragma once
// One geometry case read from bytes: a hull from raw floats, then posed
// shapes (bounded, finite) run through collide, time of impact and ray casts.
// Shared by the fuzzer and the seeded random test; a broken promise aborts.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostrel_physics/collide.hpp"

namespace ostrel_physics::driver {

// Does not own the bytes, so the caller's buffer must outlive it. Once at_ reaches size_, byte()
// gives 0 and in() therefore gives lo.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  float raw_float() {
    std::uint32_t bits = static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // A finite value in [lo, hi].
  float in(float lo, float hi) { return lo + (hi - lo) * (static_cast<float>(u16()) / 65535.0f); }
  Vec3 vec(float lo, float hi) { return {in(lo, hi), in(lo, hi), in(lo, hi)}; }
  // Below a length of 0.01 (1e-4 squared) there is too little to normalise, so the default
  // quaternion is used.
  Quat rotation() {
    Quat q{in(-1, 1), in(-1, 1), in(-1, 1), in(-1, 1)};
    return q.length_squared() > 1e-4f ? q.normalize() : Quat{};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "geometry driver: %s\n", what);
  std::abort();
}

inline bool finite(Vec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The count comes first because it bounds the loop over points. A NaN separation would slip
// through the margin comparison, so isfinite has to run before it.
inline void check_set(const ContactSet& s, float margin) {
  if (s.count > 4) broken("more than four points");
  if (s.count == 0) broken("an empty contact set was reported");
  if (!finite(s.normal)) broken("a contact normal is not finite");
  for (std::uint64_t i = 0; i < s.count; ++i) {
    const ContactSetPoint& p = s.points[i];
    if (!finite(p.point_a) || !finite(p.point_b) || !std::isfinite(p.separation))
      broken("a NaN contact point");
    if (p.separation > margin + 1e-3f) broken("a point beyond the margin");
  }
}

// The two triangle shapes come last, so a modulus of 5 leaves them out: byte 12 is a Mesh when
// they are allowed (12 % 7 = 5) and a Capsule when not (12 % 5 = 2).
inline Shape read_shape(Bytes& in, bool allow_triangles) {
  switch (in.byte() % (allow_triangles ? 7 : 5)) {
    case 0:
      return {Shape::Sphere{in.in(0.01f, 2.0f)}};
    case 1:
      return {Shape::Box{in.vec(-2.0f, 2.0f)}};  // negative extents count as their size
    case 2:
      return {Shape::Capsule{in.in(0.01f, 1.0f), in.in(0.0f, 2.0f)}};
    case 3:
      return {Shape::Plane{}};
    case 4:
      return {Shape::Hull{HullId{0}}};
    case 5:
      return {Shape::Mesh{TriMeshId{0}}};
    default:
      return {Shape::Heightfield{HeightfieldId{0}}};
  }
}

inline void run(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  ShapeStores stores;

  // The hull from raw bit patterns: any float, NaN and infinity included.
  std::vector<Vec3> points;
  const int count = in.byte() % 48;
  for (int i = 0; i < count; ++i) {
    float x = in.raw_float(), y = in.raw_float(), z = in.raw_float();
    points.push_back({x, y, z});
  }
  if (auto h = ConvexHull::build(points)) {
    for (const HullFace& f : h->faces) {
      if (f.corners.size() < 3) broken("a face with fewer than three corners");
      for (std::uint16_t c : f.corners) {
        if (c >= h->vertices.size()) broken("a corner past the vertex list");
      }
    }
    // Negated so that a NaN volume fails as well.
    if (!(h->volume > 1e-12f)) broken("a hull without volume");
  }
  // The hull the shapes use: a bounded rock, or a box when it has no volume.
  std::vector<Vec3> rock;
  const int rock_points = 4 + in.byte() % 24;
  for (int i = 0; i < rock_points; ++i) rock.push_back(in.vec(-1.0f, 1.0f));
  auto hull = ConvexHull::build(rock);
  // HullId{0} must exist even when the rock is refused. The fallback points are fixed and span a
  // solid, so their result is dereferenced without a test.
  stores.hulls.push_back(hull ? *hull
                              : *ConvexHull::build(std::vector<Vec3>{
                                    {-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}, {1, 1, 1}}));

  // A small mesh and heightfield from bounded bytes.
  std::vector<Vec3> positions;
  std::vector<std::uint32_t> indices;
  const int vertex_count = 3 + in.byte() % 12;
  for (int i = 0; i < vertex_count; ++i) positions.push_back(in.vec(-3.0f, 3.0f));
  const int index_count = 3 * (1 + in.byte() % 12);
  // The modulo keeps each index inside positions, but a triangle may still repeat a corner; the
  // fixed triangle steps in when build refuses the mesh.
  for (int i = 0; i < index_count; ++i)
    indices.push_back(in.byte() % static_cast<std::uint32_t>(vertex_count));
  auto mesh = TriMesh::build(positions, indices);
  stores.meshes.push_back(mesh ? *mesh
                               : *TriMesh::build(std::vector<Vec3>{{-3, 0, -3}, {-3, 0, 3}, {3, 0, -3}},
                                                 std::vector<std::uint32_t>{0, 1, 2}));
  // From 2 to 7 samples each way, with exactly cols * rows heights; these bounds are what the
  // unchecked dereference below relies on.
  const std::uint32_t cols = 2 + in.byte() % 6, rows = 2 + in.byte() % 6;
  std::vector<float> heights;
  for (std::uint32_t i = 0; i < cols * rows; ++i) heights.push_back(in.in(-1.0f, 1.0f));
  stores.heightfields.push_back(
      *HeightfieldData::build(cols, rows, heights, in.in(0.5f, 8.0f), in.in(0.5f, 8.0f)));

  std::vector<std::uint32_t> scratch;
  // Each pass takes at least one byte, so the loop ends; a pass that runs out midway is finished
  // with zeros.
  while (!in.empty()) {
    PosedShape a{read_shape(in, true), in.vec(-3.0f, 3.0f), in.rotation()};
    PosedShape b{read_shape(in, true), in.vec(-3.0f, 3.0f), in.rotation()};
    const float margin = in.in(0.0f, 0.1f);
    collide::collide(a, b, margin, stores, scratch,
                     [&](std::uint32_t, const ContactSet& s) { check_set(s, margin); });

    PosedShape mover{read_shape(in, false), in.vec(-3.0f, 3.0f), in.rotation()};
    const Vec3 motion = in.vec(-10.0f, 10.0f);
    // The time is a fraction of motion, and an empty result means no hit on the way. The negated
    // range test also catches NaN.
    if (auto t = collide::time_of_impact(mover, motion, b, stores, 0.005f, scratch)) {
      if (!(*t >= 0.0f && *t < 1.0f)) broken("a time of impact outside [0, 1)");
    }

    const Vec3 origin = in.vec(-5.0f, 5.0f);
    const Vec3 direction = ostrel_math::normalize(in.vec(-1.0f, 1.0f));
    if (direction == Vec3{}) continue;
    if (auto hit = a.shape.raycast(a.position, a.rotation, origin, direction, 20.0f, stores)) {
      if (!(hit->t >= 0.0f && hit->t <= 20.0f) || !finite(hit->normal)) broken("a ray hit out of range");
    }
    // Each <= is false for NaN, so this catches NaN as well as swapped bounds.
    Aabb box = a.shape.world_aabb(a.position, a.rotation, stores);
    if (!(box.min.x <= box.max.x && box.min.y <= box.max.y && box.min.z <= box.max.z))
      broken("an inverted box");
  }
}

}  // namespace ostrel_physics::driver
