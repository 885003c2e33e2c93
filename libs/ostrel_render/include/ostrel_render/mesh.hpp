#pragma once
// Mesh data ready for Renderer::add_mesh, and the builders of the built-in
// shapes. Every builder writes the colour (1, 1, 1, 1); for each triangle the
// right-hand normal points out of the surface; uv (0, 0) is the image's
// top-left.

#include <cstdint>
#include <vector>

#include "ostrel_assets/mesh.hpp"
#include "ostrel_math/math.hpp"

namespace ostrel_render {

// One type with the decoders' meshes, so that imported models upload as
// they are.
using ostrel_assets::MeshData;
using ostrel_assets::Vertex;

// Appends one quad spanning centre +- u +- v (half axes), two triangles.
void push_quad(MeshData& mesh, const ostrel_math::Vec3& centre, const ostrel_math::Vec3& u,
               const ostrel_math::Vec3& v, const ostrel_math::Vec3& normal);

namespace meshgen {

// Axis-aligned cube of edge `size` centred on the origin: 24 vertices.
MeshData cube(float size);
// One vertex per triangle corner with the face normal; only whole triangles
// are used and an index outside `positions` reads (0, 0, 0).
MeshData flat_shaded(const std::vector<ostrel_math::Vec3>& positions,
                     const std::vector<std::uint32_t>& indices);
// Terrain in the XZ plane centred on the origin: heights row by row (row j,
// column i at j * columns + i; missing ones read 0), at least 2 x 2 samples.
MeshData height_grid(std::uint32_t columns, std::uint32_t rows, const std::vector<float>& heights,
                     float size_x, float size_z);
// UV sphere; at least 3 segments and 2 rings.
MeshData sphere(float radius, std::uint32_t segments, std::uint32_t rings);
// Capsule along Y whose cylinder part is 2 * half_height long.
MeshData capsule(float radius, float half_height, std::uint32_t segments, std::uint32_t rings);

}  // namespace meshgen
}  // namespace ostrel_render
