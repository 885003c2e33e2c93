#pragma once
// Transform as a component: the first type of every world's registry, saved
// to scene files. Its JSON form is {"position": [x, y, z], "rotation": [x, y,
// z, w], "scale": [x, y, z]}; a rotation may also be read as [yaw, pitch,
// roll] in degrees, and is always written as the quaternion.

#include <string_view>

#include "ostrel_ecs/component.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/transform.hpp"

template <>
struct ostrel_ecs::Component<ostrel_math::transform::Transform> {
  using T = ostrel_math::transform::Transform;
  static constexpr std::string_view path = "ostrel_math::transform::Transform";
  static constexpr bool saved = true;
  static constexpr Field<T> fields[] = {
      field<&T::position>("position"),
      field<&T::rotation>("rotation"),
      field<&T::scale>("scale"),
  };
};

namespace ostrel_ecs::transform {

// Applies a JSON object to a Transform in place: keys in document order,
// the first refused value stops it and the fields set before it stay set;
// unknown keys are warned about and skipped.
ostrel_log::Result<> from_json(ostrel_math::transform::Transform& value, const ostrel_json::Json& json,
                               const EntityIdMap* ids);

}  // namespace ostrel_ecs::transform
