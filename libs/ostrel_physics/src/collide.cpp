#include "ostrel_physics/collide.hpp"

namespace ostrel_physics::collide {

void collide(const PosedShape&, const PosedShape&, float, const ShapeStores&, std::vector<std::uint32_t>&,
             ContactCallback) {}
std::optional<ContactSet> shape_pair(const PosedShape&, const PosedShape&, float, const ShapeStores&) {
  return std::nullopt;
}
std::optional<RoundedConvex> convex_shape(const PosedShape&, std::span<const ConvexHull>) {
  return std::nullopt;
}
ContactSet reduce_manifold(const ContactCandidates&, Vec3 normal) {
  ContactSet s;
  s.normal = normal;
  return s;
}
std::array<Vec3, 3> triangle_to_world(const std::array<Vec3, 3>& t, const PosedShape& pose) {
  return {pose.position + pose.rotation.rotate(t[0]), pose.position + pose.rotation.rotate(t[1]),
          pose.position + pose.rotation.rotate(t[2])};
}
void make_manifold(std::uint32_t, std::uint32_t, const ManifoldBody&, const ManifoldBody&,
                   std::span<const Manifold>, std::uint32_t, const ContactSet&, std::vector<Manifold>&) {}
std::optional<ContactSet> sphere_sphere(const PosedShape&, const PosedShape&, float) {
  return std::nullopt;
}
std::optional<ContactSet> sphere_box(const PosedShape&, const PosedShape&, float) {
  return std::nullopt;
}
std::optional<ContactSet> sphere_capsule(const PosedShape&, const PosedShape&, float) {
  return std::nullopt;
}
std::optional<ContactSet> capsule_capsule(const PosedShape&, const PosedShape&, float) {
  return std::nullopt;
}
std::optional<ContactSet> sphere_plane(const PosedShape&, const PosedShape&, float) {
  return std::nullopt;
}
std::optional<ContactSet> capsule_plane(const PosedShape&, const PosedShape&, float) {
  return std::nullopt;
}
std::optional<ContactSet> box_plane(const PosedShape&, const PosedShape&, float) {
  return std::nullopt;
}
std::optional<ContactSet> hull_plane(const PosedShape&, const PosedShape&, float,
                                     std::span<const ConvexHull>) {
  return std::nullopt;
}
std::optional<ContactSet> box_box(const PosedShape&, Vec3, const PosedShape&, Vec3, float) {
  return std::nullopt;
}
std::optional<ContactSet> capsule_box(const PosedShape&, const PosedShape&, float) {
  return std::nullopt;
}
std::pair<Vec3, Vec3> closest_segment_points(Vec3 p0, Vec3, Vec3 q0, Vec3) {
  return {p0, q0};
}
Vec3 closest_point_on_box(Vec3, Vec3 centre, const std::array<Vec3, 3>&, Vec3) {
  return centre;
}
void triangle_contact(const PosedShape&, const PosedShape&, float, const ShapeStores&, const TriangleRecord&,
                      bool, ContactCallback) {}
std::optional<float> time_of_impact(const PosedShape&, Vec3, const PosedShape&, const ShapeStores&, float,
                                    std::vector<std::uint32_t>&) {
  return std::nullopt;
}
std::optional<float> triangle_time_of_impact(const PosedShape&, Vec3, const std::array<Vec3, 3>&,
                                             std::span<const ConvexHull>, float) {
  return std::nullopt;
}
std::optional<float> convex_time_of_impact(const PosedShape&, Vec3, const ConvexShape&, float, float,
                                           std::span<const ConvexHull>) {
  return std::nullopt;
}

}  // namespace ostrel_physics::collide
