#pragma once
// Convex cores with a support mapping, the GJK distance query, and the
// contact of two cores (EPA, feature faces and clipping). A core travels with
// a separate radius: the shape it stands for is the core grown by it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "ostrel_math/math.hpp"
#include "ostrel_physics/hull.hpp"

namespace ostrel_physics {

// ---- contact records shared by every pair routine ----

// point_a on a's surface, point_b on b's; separation = (point_b - point_a) .
// normal, negative when the shapes interpenetrate.
struct ContactSetPoint {
  Vec3 point_a;
  Vec3 point_b;
  float separation = 0.0f;
};

// The contact of one shape pair or one triangle: at most four points and a
// unit normal from a toward b.
struct ContactSet {
  std::array<ContactSetPoint, 4> points{};
  std::uint64_t count = 0;
  Vec3 normal;

  // The set of one point, its separation as given.
  static ContactSet single(Vec3 normal, const ContactSetPoint& point) {
    ContactSet set;
    set.normal = normal;
    set.points[0] = point;
    set.count = 1;
    return set;
  }
  // Stores the point with its separation along `normal` (set that first);
  // does nothing once four points are held.
  void add_point(Vec3 point_a, Vec3 point_b);
  // Negates the normal and exchanges point_a and point_b, so the set
  // describes (b, a).
  void flip();
};

inline constexpr std::size_t max_contact_candidates = 64;

// Candidate points before the reduction to four; a 65th is dropped.
struct ContactCandidates {
  std::array<ContactSetPoint, max_contact_candidates> points{};
  std::uint64_t count = 0;

  void add(Vec3 point_a, Vec3 point_b, float separation) {
    if (count < max_contact_candidates) points[count++] = {point_a, point_b, separation};
  }
};

inline constexpr std::size_t max_clip_points = 64;

// A fixed polygon buffer; a 65th point is dropped.
struct ClipPolygon {
  std::array<Vec3, max_clip_points> points{};
  std::uint64_t count = 0;

  void push(Vec3 p) {
    if (count < max_clip_points) points[count++] = p;
  }
};

// The face of a core that faces a direction.
struct FeatureFace {
  Vec3 normal;          // outward, unit
  ClipPolygon polygon;  // counter-clockwise about normal from outside
};

// ---- convex cores ----

enum class ConvexKind : std::uint32_t { Point = 0, Segment = 1, Box = 2, Hull = 3, Triangle = 4 };

// The support-mapped form of a convex shape, in world space.
struct ConvexShape {
  struct Point {
    Vec3 p;
  };
  struct Segment {
    Vec3 p0;
    Vec3 p1;
  };
  struct Box {
    Vec3 centre;
    Vec3 axis_x;
    Vec3 axis_y;
    Vec3 axis_z;
    Vec3 half_extents;
  };
  // The hull is borrowed from the world's store for the length of one query.
  struct Hull {
    Vec3 position;
    Quat rotation;
    const ConvexHull* hull = nullptr;
  };
  struct Triangle {
    Vec3 v0;
    Vec3 v1;
    Vec3 v2;
    Vec3 normal;
  };

  std::variant<Point, Segment, Box, Hull, Triangle> value{Point{}};

  ConvexKind kind() const { return static_cast<ConvexKind>(value.index()); }
  template <class S>
  const S* as() const {
    return std::get_if<S>(&value);
  }

  // The core's point farthest along direction (need not be unit).
  Vec3 support(Vec3 direction) const;
  // The point that seeds GJK's first direction and sizes its tolerances.
  Vec3 centre() const;
  // The face that faces direction; none for Point and Segment.
  std::optional<FeatureFace> feature_face(Vec3 direction) const;
};

// A core with the radius it is grown by.
struct RoundedConvex {
  ConvexShape core;
  float radius = 0.0f;
};

// ---- GJK ----

struct SimplexVertex {
  Vec3 w;  // a - b
  Vec3 a;
  Vec3 b;
};

struct Simplex {
  std::array<SimplexVertex, 4> vertices{};
  std::array<float, 4> weights{};
  std::uint64_t count = 0;
};

struct GjkSeparated {
  Vec3 point_a;
  Vec3 point_b;
  float distance = 0.0f;
  Simplex simplex;
};

struct GjkOverlapping {
  Simplex simplex;
};

using GjkResult = std::variant<GjkSeparated, GjkOverlapping>;

struct ClosestPoints {
  float distance = 0.0f;
  Vec3 point_a;
  Vec3 point_b;
};

// One triangle of the EPA polytope.
struct EpaFace {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  Vec3 normal;  // outward, unit
  float distance = 0.0f;
};

namespace convex {

// The closest point of triangle (a.w, b.w, c.w) to the origin as the smallest
// sub-simplex that holds it, vertices in the given order.
Simplex closest_on_triangle(const SimplexVertex& a, const SimplexVertex& b, const SimplexVertex& c);

// The cores apart (closest points) or overlapping (the final simplex). size
// scales the tolerances.
GjkResult gjk(const ConvexShape& a, const ConvexShape& b, float size);

// The closest points of clearly separated cores; none when they touch or
// overlap.
std::optional<ClosestPoints> closest_points(const ConvexShape& a, const ConvexShape& b);

// The contact of two rounded cores: up to four points, normal from a to b.
std::optional<ContactSet> gjk_epa_manifold(const ConvexShape& a, float radius_a, const ConvexShape& b,
                                           float radius_b, float margin);

std::optional<EpaFace> epa_face(std::span<const SimplexVertex> vertices, std::uint64_t ia, std::uint64_t ib,
                                std::uint64_t ic, Vec3 interior);

// A capsule's segment lying on a face, clipped to the face's outline.
std::optional<ContactSet> clip_segment_to_face(Vec3 p0, Vec3 p1, float radius, const FeatureFace& face,
                                               Vec3 normal, float margin, bool segment_is_b);

}  // namespace convex

}  // namespace ostrel_physics
