#pragma once
// Mesh data ready for Renderer::add_mesh, and the builders of the built-in
// shapes. Every builder writes the colour (1, 1, 1, 1); for each triangle the
// right-hand normal points out of the surface; uv (0, 0) is the image's
// top-left.

#include <cstdint>
#include <vector>

#include "ostrel_math/math.hpp"

namespace ostrel_render {

// GPU layout of the mesh pipelines' vertex buffer 0.
struct Vertex {
  float position[3];
  float normal[3];
  float uv[2];
  float color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
};
static_assert(sizeof(Vertex) == 48);

struct MeshData {
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle

  // One quad spanning centre +- u +- v (half axes), two triangles.
  void push_quad(const ostrel_math::Vec3& centre, const ostrel_math::Vec3& u, const ostrel_math::Vec3& v,
                 const ostrel_math::Vec3& normal);
};

namespace meshgen {

// Axis-aligned cube of edge `size` centred on the origin: 24 vertices.
MeshData cube(float size);
// UV sphere; at least 3 segments and 2 rings.
MeshData sphere(float radius, std::uint32_t segments, std::uint32_t rings);
// Capsule along Y whose cylinder part is 2 * half_height long.
MeshData capsule(float radius, float half_height, std::uint32_t segments, std::uint32_t rings);

}  // namespace meshgen
}  // namespace ostrel_render
