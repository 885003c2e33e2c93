#pragma once
// The placement of an entity: position, rotation and scale, relative to its
// parent when it has one. Its JSON form belongs to the component registry.

#include "ostrel_math/math.hpp"

namespace ostrel_math::transform {

struct Transform {
  Vec3 position{};
  Quat rotation{};
  Vec3 scale{1.0f, 1.0f, 1.0f};

  constexpr bool operator==(const Transform&) const = default;

  // The translation, rotation and scale that m composes (translation x
  // rotation x scale). Row 3 is ignored. A mirror shows as a negative x scale,
  // whichever axis m mirrored; column lengths are raised to at least 1e-12 so
  // a zero column never divides by zero.
  static Transform from_matrix(const Mat4& m);

  // translation x rotation x scale (Mat4::from_trs); the rotation is not
  // normalised first.
  constexpr Mat4 to_matrix() const { return Mat4::from_trs(position, rotation, scale); }
};

}  // namespace ostrel_math::transform
