/*
 * Reads a Transform from JSON by forwarding to the generic component reader and returning its
 * Result unchanged.
 */
#include "ostrel_ecs/transform.hpp"

namespace ostrel_ecs::transform {

ostrel_log::Result<> from_json(ostrel_math::transform::Transform& value, const ostrel_json::Json& json,
                               const EntityIdMap* ids) {
  return component::from_json<ostrel_math::transform::Transform>(value, json, ids);
}

}  // namespace ostrel_ecs::transform
