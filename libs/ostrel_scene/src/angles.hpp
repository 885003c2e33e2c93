#pragma once
// Authored angles are in degrees; the physics world, the renderer and the
// particles work in radians.

namespace ostrel_scene {

inline constexpr float kRadiansPerDegree = 0.017453292f;

}  // namespace ostrel_scene
