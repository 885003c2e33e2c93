#pragma once
// The game builds its world without a random-number generator: every varied
// choice is a pure function of an index, so the first build, every rebuild
// and every replay give the same world.

#include <cstdint>

#include "ostrel_math/math.hpp"

namespace zelk_game {

// The lowbias32 integer hash.
std::uint32_t hash_u32(std::uint32_t x);

// hash_u32(x) as the nearest float times 2^-32: [0, 1].
float noise(std::uint32_t x);

// Hue, saturation and value taken as sRGB, converted to linear; alpha 1.
ostrel_math::Color hsv_color(float h, float s, float v);

// Qy(yaw) * Qx(pitch) * Qz(roll), about the world axes.
ostrel_math::Quat euler_rotation(float yaw, float pitch, float roll);

// The hill's surface at (x, z) from its origin: 0.03 at and beyond the border.
float hill_height(float x, float z);

}  // namespace zelk_game
