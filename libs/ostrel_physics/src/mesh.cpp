#include "ostrel_physics/mesh.hpp"

namespace ostrel_physics {

ostrel_log::Result<TriMesh> TriMesh::build(std::span<const Vec3>, std::span<const std::uint32_t>) {
  return ostrel_log::fail("the mesh has no triangles with area");
}
void TriMesh::query_aabb(const Aabb&, std::vector<std::uint32_t>& out) const {
  out.clear();
}
std::optional<ShapeRayHit> TriMesh::raycast(Vec3, Vec3, float) const {
  return std::nullopt;
}
Aabb TriMesh::triangle_aabb(std::uint32_t) const {
  return {};
}
std::array<Vec3, 3> TriMesh::triangle(std::uint32_t) const {
  return {};
}

ostrel_log::Result<HeightfieldData> HeightfieldData::build(std::uint64_t, std::uint64_t, std::vector<float>,
                                                           float, float) {
  return ostrel_log::fail("a heightfield needs at least 2 x 2 samples");
}
std::array<Vec3, 3> HeightfieldData::triangle(std::uint32_t) const {
  return {};
}
std::uint8_t HeightfieldData::edge_flags(std::uint32_t) const {
  return 0;
}
void HeightfieldData::query_aabb(const Aabb&, std::vector<std::uint32_t>& out) const {
  out.clear();
}
std::optional<ShapeRayHit> HeightfieldData::raycast(Vec3, Vec3, float) const {
  return std::nullopt;
}

}  // namespace ostrel_physics
