#include "ostrel_physics/convex.hpp"

namespace ostrel_physics {

void ContactSet::add_point(Vec3 point_a, Vec3 point_b) {
  if (count >= 4) return;
  Vec3 d = point_b - point_a;
  float separation = 0.0f + d.x * normal.x + d.y * normal.y + d.z * normal.z;
  points[count++] = {point_a, point_b, separation};
}

void ContactSet::flip() {
  normal = -normal;
  for (std::uint64_t i = 0; i < count; ++i) std::swap(points[i].point_a, points[i].point_b);
}

Vec3 ConvexShape::support(Vec3) const {
  return {};
}
Vec3 ConvexShape::centre() const {
  return {};
}
std::optional<FeatureFace> ConvexShape::feature_face(Vec3) const {
  return std::nullopt;
}

namespace convex {
Simplex closest_on_triangle(const SimplexVertex& a, const SimplexVertex&, const SimplexVertex&) {
  Simplex s;
  s.vertices[0] = a;
  s.weights[0] = 1.0f;
  s.count = 1;
  return s;
}
GjkResult gjk(const ConvexShape&, const ConvexShape&, float) {
  return GjkOverlapping{};
}
std::optional<ClosestPoints> closest_points(const ConvexShape&, const ConvexShape&) {
  return std::nullopt;
}
std::optional<ContactSet> gjk_epa_manifold(const ConvexShape&, float, const ConvexShape&, float, float) {
  return std::nullopt;
}
std::optional<EpaFace> epa_face(std::span<const SimplexVertex>, std::uint64_t, std::uint64_t, std::uint64_t,
                                Vec3) {
  return std::nullopt;
}
std::optional<ContactSet> clip_segment_to_face(Vec3, Vec3, float, const FeatureFace&, Vec3, float, bool) {
  return std::nullopt;
}
}  // namespace convex

}  // namespace ostrel_physics
