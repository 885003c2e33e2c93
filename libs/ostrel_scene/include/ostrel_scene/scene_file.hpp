#pragma once
// Scene and prefab files: a JSON document with a list of entities, each with
// an id local to the file, an optional name, parent and prefab, and component
// values by component name. Reading one into the world, and writing the
// world's scene entities back.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"

namespace ostrel_scene::scene_file {

// The most entities one spawn makes, prefabs included: prefabs that name
// each other many times over grow exponentially with their depth.
inline constexpr std::size_t kMaxSpawnEntities = 1000000;

// A prefab's document when it is loaded, else none.
using PrefabLookup = std::function<std::shared_ptr<const ostrel_json::Json>(std::string_view name)>;

// Spawns the document's entities and returns its roots in document order.
// Prefabs are looked up and instantiated in the place of the entity naming
// them; a top-level file gives its entities their SceneId. On failure every
// entity made so far, prefab entities included, is despawned again.
ostrel_log::Result<std::vector<ostrel_ecs::Entity>> instantiate(ostrel_ecs::World& world,
                                                                const ostrel_json::Json& document,
                                                                std::string_view file_name,
                                                                const PrefabLookup& lookup, int depth,
                                                                bool top_level);

// {"entities": [...]}: every entity with a SceneId, ordered by id. Entities
// that share an id keep the first one; the others are written with fresh
// ids, so that the text always reads back.
ostrel_json::Json write(ostrel_ecs::World& world);

// (id, entity) of every entity with a SceneId, in query order.
std::vector<std::pair<std::uint64_t, ostrel_ecs::Entity>> scene_entities(ostrel_ecs::World& world);

// The writer's component order: "Transform" first, then by bytes.
bool sort_components(std::string_view a, std::string_view b);

}  // namespace ostrel_scene::scene_file
