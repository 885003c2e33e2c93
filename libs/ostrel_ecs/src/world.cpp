/*
 * Keeps entities grouped by archetype: a slot records an entity's archetype, row and generation,
 * and an archetype holds an entity list and columns whose rows run in parallel. Removing a row
 * swaps the last one into the gap, and the slot of the entity that moved is corrected at once.
 * Spawning, despawning and creating an archetype first demand that no query or guard is alive,
 * because they change storage that a guard may refer to. Component types sit in a registry that is
 * indexed both by type key and by name.
 */
#include "ostrel_ecs/world.hpp"

#include <algorithm>

#include "ostrel_log/fatal.hpp"
#include "ostrel_log/format.hpp"

namespace ostrel_ecs {

void Entity::fmt(std::string& out) const {
  if (is_none()) {
    out += "Entity(none)";
  } else {
    ostrel_log::format_to(out, "Entity({}v{})", index, generation);
  }
}

// Both halves are padded to 16 digits, so the text is 32 digits long and hi and lo cannot run into
// each other.
void TypeKey::fmt(std::string& out) const {
  ostrel_log::format_to(out, "{:016x}{:016x}", hi, lo);
}

namespace detail {

void row_out_of_range(std::size_t row, std::size_t length) {
  ostrel_log::fatal("row {} is out of range for a list of {} rows", row, length);
}

void refuse_shared(std::string_view type_path) {
  ostrel_log::fatal("{} is already borrowed mutably (by a query or get_mut that is still running)",
                    type_path);
}

void refuse_exclusive(std::string_view type_path) {
  ostrel_log::fatal(
      "{} is already borrowed (a query names it twice, or another query or get is still running)", type_path);
}

}  // namespace detail

// Mixes in both halves of each key, and the order of the keys matters. One set of types still has
// one hash, because archetypes list their types in ascending order.
std::size_t World::KeyListHash::operator()(const std::vector<TypeKey>& keys) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const TypeKey& k : keys) {
    h = (h ^ k.hi) * 0x100000001b3ull;
    h = (h ^ k.lo) * 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

// The archetype without types must be number 0, since spawn puts new entities there by index.
World::World() {
  find_or_create_archetype({});
}

World::~World() {
  if (guards_ != 0) ostrel_log::fatal("the world is destroyed while a query or a get/get_mut guard is alive");
}

World::World(World&& other) noexcept : World() {
  *this = std::move(other);
}

World& World::operator=(World&& other) noexcept {
  if (this == &other) return *this;
  // Both worlds must be idle: this one loses its old storage and the other one is emptied.
  if (guards_ != 0 || other.guards_ != 0) {
    ostrel_log::fatal("a world is moved while a query or a get/get_mut guard is alive");
  }
  slots_ = std::move(other.slots_);
  free_ = std::move(other.free_);
  archetypes_ = std::move(other.archetypes_);
  registry_ = std::move(other.registry_);
  registry_tags_ = std::move(other.registry_tags_);
  archetype_index_ = std::move(other.archetype_index_);
  type_index_ = std::move(other.type_index_);
  name_index_ = std::move(other.name_index_);
  live_ = std::exchange(other.live_, 0);
  // The moved-from world is a new, empty one.
  other.slots_.clear();
  other.free_.clear();
  other.archetypes_.clear();
  other.registry_.clear();
  other.registry_tags_.clear();
  other.archetype_index_.clear();
  other.type_index_.clear();
  other.name_index_.clear();
  // Gives the emptied world its archetype 0 back. archetype_index_ has to be cleared before this,
  // or a leftover entry could be found and nothing would be created.
  other.find_or_create_archetype({});
  return *this;
}

void World::require_idle(std::string_view operation, std::string_view type_path) const {
  if (guards_ == 0) return;
  if (type_path.empty()) {
    ostrel_log::fatal("{} needs the world to itself, but a query or a get/get_mut guard is still alive",
                      operation);
  }
  ostrel_log::fatal("{} of {} needs the world to itself, but a query or a get/get_mut guard is still alive",
                    operation, type_path);
}

Entity World::spawn() {
  require_idle("spawn", {});
  std::uint32_t index;
  if (!free_.empty()) {
    // The index freed last is reused first. Its slot already carries the generation that despawn
    // advanced, so the new handle differs from the old one.
    index = free_.back();
    free_.pop_back();
  } else {
    // The largest index handed out is 0xFFFFFFFE.
    if (slots_.size() >= 0xFFFFFFFFu) ostrel_log::fatal("no entity index is left");
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(Slot{});
  }
  Slot& slot = slots_[index];
  Entity entity{index, slot.generation};
  Archetype& empty = archetypes_[0];
  slot.archetype = 0;
  // The row is the list's length before the push: with three entities present, the new one gets
  // row 3.
  slot.row = static_cast<std::uint32_t>(empty.entities.size());
  empty.entities.push_back(entity);
  ++live_;
  return entity;
}

// Returns false for a handle that is not alive. The columns and the entity list all swap-remove
// the same row, which keeps them parallel.
bool World::despawn(Entity entity) {
  require_idle("despawn", {});
  const Slot* found = alive_slot(entity);
  if (!found) return false;
  std::uint32_t a = found->archetype;
  std::uint32_t row = found->row;
  Archetype& archetype = archetypes_[a];
  for (ColumnCell& cell : archetype.columns) cell.column->swap_remove(row);
  remove_entity_row(archetype, a, row);
  Slot& slot = slots_[entity.index];
  slot.archetype = kNoArchetype;
  slot.row = 0;
  // A handle kept from before the despawn no longer matches the slot.
  slot.generation = detail::next_generation(slot.generation);
  free_.push_back(entity.index);
  --live_;
  return true;
}

bool World::is_alive(Entity entity) const {
  return alive_slot(entity) != nullptr;
}

std::optional<Location> World::location(Entity entity) const {
  const Slot* slot = alive_slot(entity);
  if (!slot) return std::nullopt;
  return Location{slot->archetype, slot->row};
}

// Fills the gap with the last entity and repoints that entity's slot: removing row 0 of [A, B, C]
// leaves [C, B], with C now at row 0. The caller must take the same row out of the columns and
// update the slot of the removed entity itself.
void World::remove_entity_row(Archetype& archetype, std::uint32_t archetype_index, std::uint32_t row) {
  std::vector<Entity>& entities = archetype.entities;
  if (row >= entities.size()) detail::row_out_of_range(row, entities.size());
  if (row + 1 != entities.size()) {
    entities[row] = entities.back();
    Slot& moved = slots_[entities[row].index];
    moved.archetype = archetype_index;
    moved.row = row;
  }
  entities.pop_back();
}

// Makes one empty, unborrowed column per type, in the order of the list. A type has to be
// registered before an archetype can hold it.
std::vector<ColumnCell> World::new_columns(const std::vector<TypeKey>& types) const {
  std::vector<ColumnCell> cells;
  cells.reserve(types.size());
  for (const TypeKey& key : types) {
    auto found = type_index_.find(key);
    if (found == type_index_.end()) ostrel_log::fatal("type key {} has no registry entry", key);
    cells.push_back(ColumnCell{0, registry_[found->second].new_column()});
  }
  return cells;
}

// Returns the archetype with exactly these types, creating it on first use. The list must be
// strictly ascending, which also rules out duplicates. Indexes stay valid after a creation, but
// references into archetypes_ may not.
std::uint32_t World::find_or_create_archetype(std::vector<TypeKey> types) {
  auto found = archetype_index_.find(types);
  if (found != archetype_index_.end()) return found->second;
  require_idle("creating an archetype", {});
  for (std::size_t i = 1; i < types.size(); ++i) {
    if (!(types[i - 1] < types[i]))
      ostrel_log::fatal("the types of a new archetype are not strictly ascending");
  }
  Archetype archetype;
  archetype.columns = new_columns(types);
  // Copied rather than moved, because the list is needed again as the key of archetype_index_.
  archetype.types = types;
  auto index = static_cast<std::uint32_t>(archetypes_.size());
  archetypes_.push_back(std::move(archetype));
  archetype_index_.emplace(std::move(types), index);
  return index;
}

// Finds the archetype reached by adding or removing one type and caches the answer as an edge of
// the source. For Add the key must be absent and for Remove it must be present, as the position
// found is used unchecked. Adding B to {A, C} finds C's place and gives {A, B, C}.
std::uint32_t World::transition(std::uint32_t source, TypeKey key, Change change) {
  auto edges_of = [&](Archetype & a) -> auto& {
    return change == Change::Add ? a.add_edges : a.remove_edges;
  };
  auto& edges = edges_of(archetypes_[source]);
  if (auto edge = edges.find(key); edge != edges.end()) return edge->second;
  std::vector<TypeKey> types = archetypes_[source].types;
  auto at = std::lower_bound(types.begin(), types.end(), key);
  if (change == Change::Add) {
    types.insert(at, key);
  } else {
    types.erase(at);
  }
  std::uint32_t target = find_or_create_archetype(std::move(types));
  // Creating the target may have moved the archetypes: look the source up again.
  edges_of(archetypes_[source]).emplace(key, target);
  return target;
}

// Takes the entity's row out of source and appends it to target. Types that both have are moved
// and types that target lacks are dropped, while the column named by skip is left to the caller. A
// type that only target has gets no row here, so the caller must add it to keep the columns
// parallel.
void World::move_entity(Entity entity, std::uint32_t source, std::uint32_t row, std::uint32_t target,
                        std::optional<TypeKey> skip) {
  if (source == target || source >= archetypes_.size() || target >= archetypes_.size()) {
    ostrel_log::fatal("source and target differ");
  }
  Archetype& from = archetypes_[source];
  Archetype& to = archetypes_[target];
  std::size_t n = std::min(from.types.size(), from.columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TypeKey& key = from.types[i];
    if (skip && *skip == key) continue;
    if (ColumnCell* cell = to.column(key)) {
      from.columns[i].column->move_row(row, *cell->column);
    } else {
      from.columns[i].column->swap_remove(row);
    }
  }
  // The entity list follows the columns, so row must still mean the same position that they used.
  remove_entity_row(from, source, row);
  Slot& slot = slots_[entity.index];
  slot.archetype = target;
  slot.row = static_cast<std::uint32_t>(to.entities.size());
  to.entities.push_back(entity);
}

// Both clashes are checked before anything is stored. The same key with the same path means a path
// used twice, and the same key with different paths means that the keys collide. An info and its
// tag share one position in their two lists.
void World::register_info(ComponentInfo info, const void* type_tag) {
  auto same_key = type_index_.find(info.type_key);
  if (same_key != type_index_.end()) {
    const ComponentInfo& earlier = registry_[same_key->second];
    if (earlier.type_path == info.type_path) {
      ostrel_log::fatal("two component types are both registered as {}", info.type_path);
    }
    ostrel_log::fatal("component types {} and {} have the same type key", earlier.type_path, info.type_path);
  }
  if (name_index_.contains(info.name)) {
    ostrel_log::fatal("two component types are both named {} ({} and another)", info.name, info.type_path);
  }
  auto position = static_cast<std::uint32_t>(registry_.size());
  type_index_.emplace(info.type_key, position);
  name_index_.emplace(info.name, position);
  registry_.push_back(std::move(info));
  registry_tags_.push_back(type_tag);
}

const ComponentInfo* World::find_component(std::string_view name) const {
  auto found = name_index_.find(name);
  return found == name_index_.end() ? nullptr : &registry_[found->second];
}

Result<> World::apply_component_json(Entity entity, std::string_view name, const Json& value,
                                     const EntityIdMap* ids) {
  const ComponentInfo* info = find_component(name);
  if (!info) return ostrel_log::fail("unknown component '{}'", component::quoted(name));
  return info->apply_json(*this, entity, value, ids);
}

// The order is that of the type keys, not of insertion. An entity that is not alive gives an empty
// list.
std::vector<const ComponentInfo*> World::components_of(Entity entity) const {
  std::vector<const ComponentInfo*> out;
  const Slot* slot = alive_slot(entity);
  if (!slot) return out;
  const Archetype& archetype = archetypes_[slot->archetype];
  out.reserve(archetype.types.size());
  for (const TypeKey& key : archetype.types) {
    auto found = type_index_.find(key);
    if (found != type_index_.end()) out.push_back(&registry_[found->second]);
  }
  return out;
}

std::optional<std::size_t> World::type_index(TypeKey key) const {
  auto found = type_index_.find(key);
  if (found == type_index_.end()) return std::nullopt;
  return found->second;
}

}  // namespace ostrel_ecs
