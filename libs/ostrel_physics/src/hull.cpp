#include "ostrel_physics/hull.hpp"

namespace ostrel_physics {

ostrel_log::Result<ConvexHull> ConvexHull::build(std::span<const Vec3> points) {
  return ostrel_log::fail("a hull needs at least 4 points, got {}", points.size());
}

}  // namespace ostrel_physics
