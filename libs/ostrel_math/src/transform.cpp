#include "ostrel_math/transform.hpp"

namespace ostrel_math::transform {

Transform Transform::from_matrix(const Mat4&) {
  return {};
}

}  // namespace ostrel_math::transform
