/*
 * Turns a JSON scene document into entities and turns the scene's entities back into JSON. Reading
 * goes through instantiate, which makes one Spawn record and hands it to read_file; that function
 * calls itself for each prefab, so limits, spawned entities and logged warnings are shared by the
 * whole tree. Each document is read in two passes, first entities and ids, then names, parents and
 * components, so references may point forward. Writing starts from scene_entities, which finds
 * just the entities marked with a SceneId; read_file gives that mark at the top level alone, so
 * entities inside a prefab are represented by the prefab's name.
 */
#include "ostrel_scene/scene_file.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "ostrel_ecs/transform.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/components.hpp"

namespace ostrel_scene::scene_file {

using components::Name;
using components::Parent;
using components::PrefabInstance;
using components::SceneId;
using ostrel_ecs::Entity;
using ostrel_ecs::EntityIdMap;
using ostrel_json::Json;
using ostrel_math::transform::Transform;

namespace {

constexpr std::string_view kTarget = "ostrel_scene::scene_file";

// What one spawn has used so far, prefabs included.
struct Spawn {
  // Held by reference, so a Spawn must not outlive the budget passed to instantiate.
  const SpawnBudget& budget;
  // Entities spawned so far at every prefab depth, so that instantiate can despawn them all if a
  // later element fails.
  std::vector<Entity> made;
  // Running total over all documents of the spawn. A prefab used ten times adds its elements ten
  // times.
  std::uint64_t bytes = 0;
  // Documents whose warnings were logged: a prefab read again for another
  // instance has the same faults, and says so once.
  std::unordered_set<std::string> warned;
  // The walk of element_bytes, kept from element to element.
  std::vector<const Json*> stack;
};

// A component value without the members its type has no field for. The
// reader warns about each such member; a document read again for another
// instance has said so already, and a prefab used many times over must not
// repeat it per instance. Nothing when every member is known.
std::optional<Json> known_members(const ostrel_ecs::World& world, std::string_view component,
                                  const Json& value) {
  const ostrel_ecs::ComponentInfo* info = world.find_component(component);
  const Json::Object* members = value.as_object();
  // With an unknown component, one that lists no fields, or a value that is not an object, there
  // is nothing to filter against, so the caller passes the original value on.
  if (!info || info->fields.empty() || !members) return std::nullopt;
  auto known = [&](std::string_view key) {
    return std::any_of(info->fields.begin(), info->fields.end(),
                       [&](const ostrel_ecs::FieldInfo& f) { return f.name == key; });
  };
  // The usual case leaves here without copying any JSON. Just the top-level members are compared,
  // not those of nested objects.
  if (std::all_of(members->begin(), members->end(), [&](const auto& m) { return known(m.first); })) {
    return std::nullopt;
  }
  Json::Object kept;
  for (const auto& [key, item] : *members) {
    if (known(key)) kept.emplace_back(std::string(key), item);
  }
  return Json(std::move(kept));
}

// Estimates the size of one element by walking its tree with an explicit stack, so deep nesting
// does not use up the call stack. Keys and strings add their length and every value adds 8:
// {"id":7,"name":"ab"} gives 8 for the object, 2+8 for the id and 4+8+2 for the name, 32 in all.
std::uint64_t bytes_of(const Json& element, std::vector<const Json*>& stack) {
  // A few bytes for every value, besides what its text holds.
  constexpr std::uint64_t kValueBytes = 8;
  std::uint64_t total = 0;
  // The stack is borrowed from the caller to reuse its capacity, so leftovers are dropped first.
  // It holds pointers into the element, which must stay unchanged during the walk.
  stack.clear();
  stack.push_back(&element);
  while (!stack.empty()) {
    const Json* value = stack.back();
    stack.pop_back();
    total += kValueBytes;
    if (const ostrel_json::String* text = value->as_string()) {
      total += text->size();
    } else if (const Json::Array* items = value->as_array()) {
      for (const Json& item : *items) stack.push_back(&item);
    } else if (const Json::Object* members = value->as_object()) {
      for (const auto& [key, item] : *members) {
        total += key.size();
        stack.push_back(&item);
      }
    }
  }
  return total;
}

// Reads one document and returns its roots, the entities without a "parent" key. On failure it
// returns at once and leaves the entities made so far in spawn.made; undoing them is up to
// instantiate, which alone sees the whole spawn.
ostrel_log::Result<std::vector<Entity>> read_file(ostrel_ecs::World& world, const Json& document,
                                                  std::string_view file_name, const PrefabLookup& lookup,
                                                  int depth, bool top_level, Spawn& spawn) {
  std::vector<Entity>& made = spawn.made;
  // This is also what ends a prefab that includes itself: each inclusion adds one to depth until
  // the limit is passed.
  if (depth > assets::kMaxPrefabDepth) {
    return ostrel_log::fail("{}: prefabs nest more than {} deep (does one include itself?)", file_name,
                            assets::kMaxPrefabDepth);
  }
  const Json* entities = document.is_object() ? document.get("entities") : nullptr;
  if (!entities || !entities->is_array()) return ostrel_log::fail("{}: no \"entities\" array", file_name);
  const Json::Array& elements = *entities->as_array();

  // Ids are local to one document. Every call has its own map, so two instances of a prefab can
  // both use id 1 without clashing.
  EntityIdMap ids;
  std::vector<Entity> of_element;
  std::vector<std::uint64_t> id_of_element;
  of_element.reserve(elements.size());
  id_of_element.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Json& element = elements[i];
    const Json* id_value = element.is_object() ? element.get("id") : nullptr;
    Json::U64 id = id_value ? id_value->as_u64() : Json::U64{false, 0};
    // An element that is not an object has no id and fails here too, which is what lets the second
    // pass dereference as_object() without a test.
    if (!id.whole) return ostrel_log::fail("{}: entity #{} needs a numeric \"id\"", file_name, i);
    if (made.size() >= kMaxSpawnEntities) {
      return ostrel_log::fail(
          "{}: the spawn makes more than {} entities (are prefabs named many times over?)", file_name,
          kMaxSpawnEntities);
    }
    // Counts everything alive in the world, not just this spawn, and is tested again for each
    // element because the recursion below adds entities as well.
    if (world.live() >= spawn.budget.world_entities) {
      return ostrel_log::fail("{}: the world holds {} entities, its budget for spawns and model trees",
                              file_name, world.live());
    }
    // Charged before the prefab is expanded, so a document that multiplies through nested prefabs
    // is stopped while it grows rather than after it has been built.
    spawn.bytes += bytes_of(element, spawn.stack);
    if (spawn.bytes > spawn.budget.bytes) {
      return ostrel_log::fail(
          "{}: the spawn copies more than {} bytes of entity data (are prefabs named many times over?)",
          file_name, spawn.budget.bytes);
    }
    Entity entity;
    const Json* prefab = element.get("prefab");
    if (prefab && prefab->is_string()) {
      const std::string& prefab_name = *prefab->as_string();
      // The shared pointer keeps the prefab document alive for the whole nested read. An empty
      // lookup function is treated like a prefab that is not loaded.
      std::shared_ptr<const Json> prefab_doc = lookup ? lookup(prefab_name) : nullptr;
      if (!prefab_doc) return ostrel_log::fail("{}: prefab {} is not loaded", file_name, prefab_name);
      // The nested call finishes both of its passes before returning, so the components in this
      // element are applied after the prefab's own and on top of them.
      auto roots = read_file(world, *prefab_doc, prefab_name, lookup, depth + 1, false, spawn);
      if (!roots) return roots;
      // A prefab with exactly one root lends that root to the element, so no extra entity is made.
      // With several roots, or none, a new entity with an identity Transform stands for the
      // instance and becomes the parent of the roots.
      if (roots->size() == 1) {
        entity = (*roots)[0];
      } else {
        entity = world.spawn();
        made.push_back(entity);
        world.insert(entity, Transform{});
        for (Entity root : *roots) world.insert(root, Parent{entity});
      }
      world.insert(entity, PrefabInstance{prefab_name});
    } else {
      entity = world.spawn();
      made.push_back(entity);
    }
    // A duplicate id would make references ambiguous, so it fails the whole spawn. The entity just
    // made is already in spawn.made and is cleaned up with the rest.
    if (ids.find_entity(id.value))
      return ostrel_log::fail("{}: two entities have id {}", file_name, id.value);
    ids.add(id.value, entity);
    of_element.push_back(entity);
    id_of_element.push_back(id.value);
  }

  // emplace reports false when the name was already there, so the first reading of a document
  // warns and later ones in the same spawn stay quiet.
  const bool quiet = !spawn.warned.emplace(file_name).second;
  std::vector<Entity> roots;
  // Second pass: every id of the document is now in the map, so element 0 may name a parent that
  // is defined in element 5.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Entity entity = of_element[i];
    std::uint64_t id = id_of_element[i];
    bool has_parent = false;
    for (const auto& [key, value] : *elements[i].as_object()) {
      if (key == "id" || key == "prefab") continue;
      if (key == "name") {
        const ostrel_json::String* text = value.as_string();
        world.insert(entity, Name{text ? text->str() : std::string()});
      } else if (key == "parent") {
        // Set even when the reference turns out to be unusable, so such an entity is not returned
        // as a root.
        has_parent = true;
        auto parent = ostrel_ecs::component::read_entity(value, &ids);
        if (parent) {
          world.insert(entity, Parent{*parent});
        } else if (!quiet) {
          ostrel_log::log::warn(kTarget, "{}: entity {}: parent: {}", file_name, id, parent.error());
        }
      } else {
        // On a first reading the value goes through untrimmed, so that the reader can report
        // unknown members itself.
        std::optional<Json> trimmed = quiet ? known_members(world, key, value) : std::nullopt;
        auto applied = world.apply_component_json(entity, key, trimmed ? *trimmed : value, &ids);
        if (!applied && !quiet)
          ostrel_log::log::warn(kTarget, "{}: entity {}: {}", file_name, id, applied.error());
      }
    }
    if (!has_parent) roots.push_back(entity);
    if (top_level) world.insert(entity, SceneId{id});
  }
  return roots;
}

}  // namespace

ostrel_log::Result<std::vector<Entity>> instantiate(ostrel_ecs::World& world, const Json& document,
                                                    std::string_view file_name, const PrefabLookup& lookup,
                                                    int depth, bool top_level, const SpawnBudget& budget) {
  // One Spawn for the whole call: counts and the set of warned documents start afresh with each
  // instantiate.
  Spawn spawn{budget, {}, 0, {}, {}};
  auto roots = read_file(world, document, file_name, lookup, depth, top_level, spawn);
  if (!roots) {
    // A failed spawn leaves nothing half-built behind.
    for (Entity e : spawn.made) world.despawn(e);
  }
  return roots;
}

std::uint64_t element_bytes(const Json& element) {
  std::vector<const Json*> stack;
  return bytes_of(element, stack);
}

std::vector<std::pair<std::uint64_t, Entity>> scene_entities(ostrel_ecs::World& world) {
  std::vector<std::pair<std::uint64_t, Entity>> out;
  world.query<const SceneId&>().for_each([&](Entity e, const SceneId& id) { out.emplace_back(id.id, e); });
  return out;
}

// A strict ordering as std::sort requires, hence the early false for equal names. "Transform"
// comes before everything else and the rest follow by character order, so "Camera" sorts after
// "Transform" but before "Light".
bool sort_components(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (a == "Transform") return true;
  if (b == "Transform") return false;
  return a < b;
}

Json write(ostrel_ecs::World& world) {
  auto listed = scene_entities(world);
  // Ties on the id are broken by index and then generation, so which holder of a repeated id keeps
  // it does not depend on query order.
  std::sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    if (x.second.index != y.second.index) return x.second.index < y.second.index;
    return x.second.generation < y.second.generation;
  });

  // Repeated ids (a scene spawned twice) would not read back: later holders
  // get ids past the largest one.
  EntityIdMap map;
  std::uint64_t next_free = listed.empty() ? 0 : listed.back().first + 1;
  // Ids are JSON numbers (doubles): past 2^53 a fresh id could round onto a
  // taken one, so the fresh ids are then sought from 0.
  if (next_free > (std::uint64_t{1} << 53)) next_free = 0;
  std::size_t renumbered = 0;
  std::unordered_set<std::uint64_t> taken;
  for (auto& [id, entity] : listed) {
    std::uint64_t written = id;
    // With ids 3, 3, 5 the next free id starts at 6: the first holder keeps 3, the second is
    // written as 6, and 5 stays as it is.
    if (!taken.insert(id).second) {
      while (taken.contains(next_free)) ++next_free;
      written = next_free++;
      taken.insert(written);
      ++renumbered;
    }
    // Both directions are filled before any component is written, because a reference may point to
    // an entity that comes later in the list.
    map.by_entity[entity] = written;
    map.by_id[written] = entity;
  }
  if (renumbered > 0) {
    ostrel_log::log::warn(kTarget, "{} entities share a scene id with another; written with new ids",
                          renumbered);
  }

  const auto name_key = ostrel_ecs::ComponentDesc<Name>::key;
  const auto parent_key = ostrel_ecs::ComponentDesc<Parent>::key;
  Json::Array out;
  out.reserve(listed.size());
  std::vector<const ostrel_ecs::ComponentInfo*> infos;
  for (const auto& [id, entity] : listed) {
    Json object = Json::object();
    object.set("id", Json(static_cast<double>(*map.find_id(entity))));
    if (auto name = world.get<Name>(entity)) object.set("name", Json(name->name));
    // A parent without a SceneId has no id in the file, so the "parent" key is left out and the
    // entity reads back as a root.
    if (auto parent = world.get<Parent>(entity)) {
      if (auto parent_id = map.find_id(parent->entity))
        object.set("parent", Json(static_cast<double>(*parent_id)));
    }
    if (auto prefab = world.get<PrefabInstance>(entity)) object.set("prefab", Json(prefab->prefab));
    infos = world.components_of(entity);
    // Name and Parent are dropped because they were written above under their own keys; components
    // not marked as saved are dropped too.
    std::erase_if(infos, [&](const ostrel_ecs::ComponentInfo* info) {
      return !info->saved || info->type_key == name_key || info->type_key == parent_key;
    });
    std::sort(infos.begin(), infos.end(),
              [](const auto* x, const auto* y) { return sort_components(x->name, y->name); });
    for (const ostrel_ecs::ComponentInfo* info : infos) {
      if (auto value = info->to_json(world, entity, &map)) object.set(info->name, std::move(*value));
    }
    out.push_back(std::move(object));
  }
  return Json::object({{"entities", Json(std::move(out))}});
}

}  // namespace ostrel_scene::scene_file
