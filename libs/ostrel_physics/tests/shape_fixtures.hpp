/*
 * Turns a fixed seed into repeatable random numbers, directions and rotations, from which the
 * geometry tests build poses, rays and point clouds.
 */
#pragma once
// Seeded random poses, points and shapes for the geometry tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_physics/collide.hpp"

namespace ostrel_physics::testing {

using ostrel_math::Quat;
using ostrel_math::Vec3;

struct Rng {
  std::mt19937 engine;
  explicit Rng(std::uint32_t seed) : engine(seed) {}

  // Draws advance the shared engine, so adding or reordering calls changes the values that follow.
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(engine); }
  Vec3 vec(float lo, float hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
  // Points outside the unit ball are rejected, as they would crowd directions towards the cube's
  // corners; those within 0.1 of the centre normalise poorly.
  Vec3 unit() {
    for (;;) {
      Vec3 v = vec(-1.0f, 1.0f);
      float l2 = ostrel_math::length_squared(v);
      if (l2 > 0.01f && l2 <= 1.0f) return ostrel_math::normalize(v);
    }
  }
  Quat rotation() {
    Quat q{uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f)};
    return q.normalize();
  }
};

inline std::vector<Vec3> box_corners(Vec3 centre, Vec3 half) {
  std::vector<Vec3> out;
  for (int i = 0; i < 8; ++i) {
    // The bits of i choose the signs: 5 gives +x, -y, +z.
    out.push_back(centre +
                  Vec3{(i & 4) ? half.x : -half.x, (i & 2) ? half.y : -half.y, (i & 1) ? half.z : -half.z});
  }
  return out;
}

// A jittered rock of `count` points about the origin.
inline std::vector<Vec3> rock_points(Rng& rng, int count, float radius) {
  std::vector<Vec3> out;
  for (int i = 0; i < count; ++i) out.push_back(rng.unit() * (radius * rng.uniform(0.7f, 1.0f)));
  return out;
}

inline PosedShape posed(Shape shape, Vec3 position = {}, Quat rotation = {}) {
  return {shape, position, rotation};
}

}  // namespace ostrel_physics::testing
