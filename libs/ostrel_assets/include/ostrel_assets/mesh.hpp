#pragma once
// Triangle meshes as the mesh pipelines take them. The layout of Vertex is
// the GPU's vertex buffer 0 format (48 bytes).

#include <cstdint>
#include <vector>

namespace ostrel_assets {

struct Vertex {
  float position[3] = {0.0f, 0.0f, 0.0f};
  float normal[3] = {0.0f, 0.0f, 0.0f};
  float uv[2] = {0.0f, 0.0f};
  float color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
};
static_assert(sizeof(Vertex) == 48);

struct MeshData {
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle
};

}  // namespace ostrel_assets
