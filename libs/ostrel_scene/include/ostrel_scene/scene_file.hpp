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
// The most live entities a world may hold for spawns and model trees to add
// more: one budget for all of them, so that many spawns or Mesh components
// naming the same content cannot multiply it without bound.
inline constexpr std::uint64_t kMaxWorldEntities = 2000000;
// The most bytes of element data (names and component values, as the JSON
// gives them) that one spawn copies into the world, prefabs included: a
// prefab named many times over multiplies its size too.
inline constexpr std::uint64_t kMaxSpawnBytes = std::uint64_t{256} << 20;

// The limits one spawn works within; the defaults are the constants above.
struct SpawnBudget {
  std::uint64_t world_entities = kMaxWorldEntities;
  std::uint64_t bytes = kMaxSpawnBytes;
};

// A prefab's document when it is loaded, else none.
using PrefabLookup = std::function<std::shared_ptr<const ostrel_json::Json>(std::string_view name)>;

// Spawns the document's entities and returns its roots in document order.
// Prefabs are looked up and instantiated in the place of the entity naming
// them; a top-level file gives its entities their SceneId. On failure every
// entity made so far, prefab entities included, is despawned again.
ostrel_log::Result<std::vector<ostrel_ecs::Entity>> instantiate(
    ostrel_ecs::World& world, const ostrel_json::Json& document, std::string_view file_name,
    const PrefabLookup& lookup, int depth, bool top_level, const SpawnBudget& budget = {});

// What an element costs a spawn's byte budget: the bytes of its strings and
// keys, and a few for every other value.
std::uint64_t element_bytes(const ostrel_json::Json& element);

// {"entities": [...]}: every entity with a SceneId, ordered by id. Entities
// that share an id keep the first one; the others are written with fresh
// ids, so that the text always reads back.
ostrel_json::Json write(ostrel_ecs::World& world);

// (id, entity) of every entity with a SceneId, in query order.
std::vector<std::pair<std::uint64_t, ostrel_ecs::Entity>> scene_entities(ostrel_ecs::World& world);

// The writer's component order: "Transform" first, then by bytes.
bool sort_components(std::string_view a, std::string_view b);

}  // namespace ostrel_scene::scene_file
