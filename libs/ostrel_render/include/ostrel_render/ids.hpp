#pragma once
// The renderer's table indices: the scene, the game, particles and the
// interface hold these and nothing of the GPU layer.

#include <cstdint>

namespace ostrel_render {

using TextureId = std::uint32_t;
using MaterialId = std::uint32_t;
using MeshId = std::uint32_t;
using ShaderEffectId = std::uint32_t;

}  // namespace ostrel_render
