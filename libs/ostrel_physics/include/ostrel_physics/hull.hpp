#pragma once
// The solid convex hull of a point cloud: corners about the centre of mass,
// merged counter-clockwise faces and the mass properties of the solid.

#include <cstdint>
#include <span>
#include <vector>

#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"

namespace ostrel_physics {

using ostrel_math::Quat;
using ostrel_math::Vec3;

inline constexpr std::size_t max_hull_vertices = 1024;
// The widest cloud a hull is built from, in metres: the mass properties are
// integrated in floats, whose moments overflow for clouds near 1e8 m.
inline constexpr float max_hull_extent = 1e6f;

struct HullFace {
  std::vector<std::uint16_t> corners;  // at least 3, counter-clockwise about normal from outside
  Vec3 normal;                         // outward, unit
  float offset = 0.0f;                 // the face plane is normal . x = offset
};

struct ConvexHull {
  std::vector<Vec3> vertices;  // relative to the centre of mass
  std::vector<HullFace> faces;
  Quat principal_rotation;  // principal axes into the hull's frame
  Vec3 aabb_min;
  Vec3 aabb_max;
  Vec3 centre_of_mass;  // in the frame of the input points
  float volume = 0.0f;
  Vec3 principal_moments;  // per unit mass
  float max_radius = 0.0f;

  // Quickhull over the finite points. Fails with one of:
  // "a hull needs at least 4 points, got {}", "the points are all in one place",
  // "the points are all on one line", "the points are all in one plane",
  // "building the hull did not finish (points too close together?)",
  // "the hull has {} corners; {} at most", "the points are too flat to make a solid",
  // "the points span {} m; {} m at most".
  static ostrel_log::Result<ConvexHull> build(std::span<const Vec3> points);
};

// The working face of the build.
struct QuickhullFace {
  std::vector<std::uint32_t> outside;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  Vec3 normal;
  float offset = 0.0f;
  bool alive = true;

  static QuickhullFace make(std::span<const Vec3> points, std::uint32_t a, std::uint32_t b, std::uint32_t c);
};

namespace hull {

// Appends the point to the outside list of the live face from `start` on that
// it is highest above, when that height exceeds the tolerance.
void assign_point(std::span<QuickhullFace> faces, std::size_t start, std::span<const Vec3> points,
                  std::uint32_t point, float tolerance);
std::vector<Vec3> finite_points(std::span<const Vec3> points);
struct Triangle {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};
std::vector<Triangle> live_triangles(std::span<const QuickhullFace> faces);
// Sorts each face's corners counter-clockwise about its normal and sets its
// offset from their mean.
void order_face_corners(std::span<HullFace> faces, std::span<const Vec3> vertices);
// Angle order in the IEEE total order, then the smaller vertex index.
bool corner_angle_less(float angle_i, std::uint16_t i, float angle_j, std::uint16_t j);

// ConvexHull::build with the iteration limit given (ConvexHull::build uses
// 4n + 64 for n finite points; a limit of 0 means that).
ostrel_log::Result<ConvexHull> build_with_limit(std::span<const Vec3> points, std::size_t max_iterations);

}  // namespace hull

}  // namespace ostrel_physics
