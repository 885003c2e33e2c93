#pragma once
// The entity-component world: entity slots, archetypes of typed columns, the
// component registry and borrow-checked access.
//
// Structural changes (spawn, despawn, insert, remove) need the world to
// themselves: while a ComponentRef, a ComponentMut or a query is alive they
// stop the program. Code that must change what it finds collects the
// entities first (Query::entities) and changes them afterwards.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel_ecs/component.hpp"
#include "ostrel_ecs/entity.hpp"
#include "ostrel_log/fatal.hpp"

namespace ostrel_ecs {

template <ComponentType T>
class TypedColumn;

namespace detail {
[[noreturn]] void row_out_of_range(std::size_t row, std::size_t length);
}  // namespace detail

// A type-erased column: the values of one component type in one archetype.
class Column {
 public:
  virtual ~Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  // The identity of the column's concrete type.
  const void* type_id() const { return type_id_; }
  virtual std::size_t size() const = 0;
  // Destroys the value at `row`; the last value moves into its place.
  virtual void swap_remove(std::size_t row) = 0;
  // Takes the value at `row` out as swap_remove does and appends it to
  // `target`, which must be a column of the same type.
  virtual void move_row(std::size_t row, Column& target) = 0;

  // The checked conversion to the column of T.
  template <ComponentType T>
  TypedColumn<T>& as() {
    if (type_id_ != &detail::type_tag<T>) ostrel_log::fatal("column type matches its TypeId");
    return static_cast<TypedColumn<T>&>(*this);
  }
  template <ComponentType T>
  const TypedColumn<T>& as() const {
    if (type_id_ != &detail::type_tag<T>) ostrel_log::fatal("column type matches its TypeId");
    return static_cast<const TypedColumn<T>&>(*this);
  }

 protected:
  explicit Column(const void* type_id) : type_id_(type_id) {}

 private:
  const void* type_id_;
};

template <ComponentType T>
class TypedColumn final : public Column {
 public:
  TypedColumn() : Column(&detail::type_tag<T>) {}

  std::size_t size() const override { return values_.size(); }
  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }
  T& operator[](std::size_t row) { return values_[row]; }
  const T& operator[](std::size_t row) const { return values_[row]; }
  void push_back(T value) { values_.push_back(std::move(value)); }

  // The value at `row`, taken out; the last value fills its place.
  T take(std::size_t row) {
    if (row >= values_.size()) detail::row_out_of_range(row, values_.size());
    T out = std::move(values_[row]);
    fill_hole(row);
    return out;
  }

  void swap_remove(std::size_t row) override {
    if (row >= values_.size()) detail::row_out_of_range(row, values_.size());
    fill_hole(row);
  }

  void move_row(std::size_t row, Column& target) override {
    if (row >= values_.size()) detail::row_out_of_range(row, values_.size());
    target.as<T>().values_.push_back(std::move(values_[row]));
    fill_hole(row);
  }

 private:
  void fill_hole(std::size_t row) {
    if (row + 1 != values_.size()) values_[row] = std::move(values_.back());
    values_.pop_back();
  }

  std::vector<T> values_;
};

struct ColumnCell {
  // 0 free, n > 0 shared borrows, -1 one exclusive borrow.
  // Mutable: shared access through a read-only world still counts.
  mutable std::int64_t borrow = 0;
  std::unique_ptr<Column> column;
};

inline constexpr std::int64_t kExclusive = -1;
inline constexpr std::int64_t kMaxShared = std::numeric_limits<std::int64_t>::max();

// All entities with one exact set of component types.
struct Archetype {
  std::vector<TypeKey> types;       // strictly ascending
  std::vector<ColumnCell> columns;  // parallel to types
  std::vector<Entity> entities;     // row order
  std::unordered_map<TypeKey, std::uint32_t, TypeKeyHash> add_edges;
  std::unordered_map<TypeKey, std::uint32_t, TypeKeyHash> remove_edges;

  // Position of `key` in `types`, or -1.
  std::ptrdiff_t find(TypeKey key) const {
    std::size_t lo = 0;
    std::size_t hi = types.size();
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (types[mid] < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < types.size() && types[lo] == key ? static_cast<std::ptrdiff_t>(lo) : -1;
  }
  ColumnCell* column(TypeKey key) {
    std::ptrdiff_t at = find(key);
    return at < 0 ? nullptr : &columns[static_cast<std::size_t>(at)];
  }
  const ColumnCell* column(TypeKey key) const {
    std::ptrdiff_t at = find(key);
    return at < 0 ? nullptr : &columns[static_cast<std::size_t>(at)];
  }
};

struct Location {
  std::uint32_t archetype;
  std::uint32_t row;
  constexpr bool operator==(const Location&) const = default;
};

namespace detail {

// 0xFFFFFFFE is followed by 0, so that no slot ever carries the none value.
constexpr std::uint32_t next_generation(std::uint32_t g) {
  return g == 0xFFFFFFFEu ? 0 : g + 1;
}

[[noreturn]] void refuse_shared(std::string_view type_path);
[[noreturn]] void refuse_exclusive(std::string_view type_path);

inline void borrow_shared(std::int64_t& counter, std::string_view type_path) {
  if (counter < 0 || counter == kMaxShared) refuse_shared(type_path);
  ++counter;
}
inline void borrow_exclusive(std::int64_t& counter, std::string_view type_path) {
  if (counter != 0) refuse_exclusive(type_path);
  counter = kExclusive;
}

}  // namespace detail

namespace detail {

// What a guard holds: the value, its column's borrow counter and the world's
// count of live guards. V is const T for a shared borrow, T for the
// exclusive one.
template <class V>
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept { take(other); }
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~Guard() { reset(); }

  explicit operator bool() const { return value_ != nullptr; }
  V& operator*() const { return *value_; }
  V* operator->() const { return value_; }
  V* get() const { return value_; }

  // Gives the borrow back: a shared one counts down, the exclusive one up
  // from -1 to 0.
  void reset() {
    if (value_) {
      if constexpr (std::is_const_v<V>) {
        --*borrow_;
      } else {
        ++*borrow_;
      }
      --*guards_;
      value_ = nullptr;
    }
  }

 protected:
  Guard(V* value, std::int64_t* borrow, std::uint64_t* guards)
      : value_(value), borrow_(borrow), guards_(guards) {}

 private:
  void take(Guard& other) {
    value_ = std::exchange(other.value_, nullptr);
    borrow_ = other.borrow_;
    guards_ = other.guards_;
  }

  V* value_ = nullptr;
  std::int64_t* borrow_ = nullptr;
  std::uint64_t* guards_ = nullptr;
};

}  // namespace detail

// A shared borrow of one component value; empty when there was none to lend.
// The borrow ends with the guard (or reset()).
template <class T>
class ComponentRef : public detail::Guard<const T> {
 public:
  ComponentRef() = default;

 private:
  friend class World;
  ComponentRef(const T* value, std::int64_t* borrow, std::uint64_t* guards)
      : detail::Guard<const T>(value, borrow, guards) {}
};

// The exclusive borrow of one component value; empty when there was none.
template <class T>
class ComponentMut : public detail::Guard<T> {
 public:
  ComponentMut() = default;

 private:
  friend class World;
  ComponentMut(T* value, std::int64_t* borrow, std::uint64_t* guards)
      : detail::Guard<T>(value, borrow, guards) {}
};

template <class... Fetch>
class Query;

class World {
 public:
  World();
  ~World();
  World(World&& other) noexcept;
  World& operator=(World&& other) noexcept;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // ---- entities ----

  // A new alive entity without components; the index freed last is reused
  // first, with its advanced generation.
  Entity spawn();
  // Destroys the entity and its components; false when it is not alive.
  bool despawn(Entity entity);
  bool is_alive(Entity entity) const;
  // The number of alive entities.
  std::uint64_t live() const { return live_; }

  // ---- components ----

  // Adds the value, or replaces the one the entity has; registers T first
  // when needed. False (the value destroyed) when the entity is not alive.
  template <ComponentType T>
  bool insert(Entity entity, T value);
  // The removed value; none when the entity is not alive or lacks T.
  template <ComponentType T>
  std::optional<T> remove(Entity entity);
  // Takes no borrow, so it may be asked at any time.
  template <ComponentType T>
  bool has(Entity entity) const;

  // Borrow-checked access: empty when the entity is not alive or lacks T;
  // a borrow that the column's counter refuses stops the program.
  template <ComponentType T>
  ComponentRef<T> get(Entity entity) const;
  template <ComponentType T>
  ComponentMut<T> get_mut(Entity entity) const;

  // world.query<Transform&, const Spin&, const Tint*>().without<Parent>()
  //   .for_each([](Entity e, Transform& t, const Spin& s, const Tint* tint) { ... });
  // `const T&` is read, `T&` written, `const T*` optional (null where absent).
  template <class... Fetch>
  Query<Fetch...> query();

  // ---- registry ----

  // Registers T unless it is registered already.
  template <ComponentType T>
  void register_component();
  // The entry of that short name (exact bytes), or null.
  const ComponentInfo* find_component(std::string_view name) const;
  // The named type's apply_json; "unknown component '{}'" for a name that no
  // registered type has.
  Result<> apply_component_json(Entity entity, std::string_view name, const Json& value,
                                const EntityIdMap* ids);
  // The entries of the entity's components in ascending TypeKey order; empty
  // for an entity that is not alive. Valid until the next registration.
  std::vector<const ComponentInfo*> components_of(Entity entity) const;
  // Every entry, in registration order.
  std::span<const ComponentInfo> registry() const { return registry_; }
  // The registry index of a key, or none.
  std::optional<std::size_t> type_index(TypeKey key) const;

  // ---- storage ----

  std::span<const Archetype> archetypes() const { return archetypes_; }
  // The archetype with exactly these types (sorted, without repeats),
  // created when new.
  std::uint32_t find_or_create_archetype(std::vector<TypeKey> types);
  // Where an alive entity's row is; none otherwise.
  std::optional<Location> location(Entity entity) const;
  // The number of entity slots ever handed out.
  std::size_t slot_count() const { return slots_.size(); }

 private:
  template <class... Fetch>
  friend class Query;

  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t archetype = kNoArchetype;
    std::uint32_t row = 0;
  };
  static constexpr std::uint32_t kNoArchetype = 0xFFFFFFFFu;

  // Stops the program when a guard or a query is alive.
  void require_idle(std::string_view operation, std::string_view type_path) const;
  const Slot* alive_slot(Entity entity) const {
    if (entity.index >= slots_.size()) return nullptr;
    const Slot& slot = slots_[entity.index];
    if (slot.archetype == kNoArchetype || slot.generation != entity.generation) return nullptr;
    return &slot;
  }
  std::vector<ColumnCell> new_columns(const std::vector<TypeKey>& types) const;
  enum class Change : std::uint8_t { Add, Remove };
  // The archetype reached from `source` by adding or removing `key`, through
  // its edge cache; the first such transition fills the cache.
  std::uint32_t transition(std::uint32_t source, TypeKey key, Change change);
  void move_entity(Entity entity, std::uint32_t source, std::uint32_t row, std::uint32_t target,
                   std::optional<TypeKey> skip);
  // Swap-removes `row` of an archetype's entity list, fixing the moved slot.
  void remove_entity_row(Archetype& archetype, std::uint32_t archetype_index, std::uint32_t row);
  void register_info(ComponentInfo info, const void* type_tag);

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<Archetype> archetypes_;
  std::vector<ComponentInfo> registry_;
  std::vector<const void*> registry_tags_;  // parallel to registry_
  struct KeyListHash {
    std::size_t operator()(const std::vector<TypeKey>& keys) const noexcept;
  };
  std::unordered_map<std::vector<TypeKey>, std::uint32_t, KeyListHash> archetype_index_;
  std::unordered_map<TypeKey, std::uint32_t, TypeKeyHash> type_index_;
  std::unordered_map<std::string_view, std::uint32_t> name_index_;
  std::uint64_t live_ = 0;
  // Live guards and running queries; structural changes need 0.
  mutable std::uint64_t guards_ = 0;
};

// ---- templates ----

template <ComponentType T>
void World::register_component() {
  using D = ComponentDesc<T>;
  auto found = type_index_.find(D::key);
  if (found != type_index_.end() && registry_tags_[found->second] == &detail::type_tag<T>) return;
  ComponentInfo info;
  info.fields.reserve(D::fields().size());
  for (const Field<T>& f : D::fields()) info.fields.push_back({f.name, f.kind});
  info.name = D::name;
  info.new_column = []() -> std::unique_ptr<Column> { return std::make_unique<TypedColumn<T>>(); };
  info.to_json = &component::to_json<T>;
  info.apply_json = &component::apply_json<T>;
  info.apply_json_whole = &component::apply_json_whole<T>;
  info.remove = &component::remove<T>;
  info.type_key = D::key;
  info.saved = D::saved;
  info.type_path = D::path;
  register_info(std::move(info), &detail::type_tag<T>);
}

template <ComponentType T>
bool World::insert(Entity entity, T value) {
  using D = ComponentDesc<T>;
  require_idle("insert", D::path);
  const Slot* slot = alive_slot(entity);
  if (!slot) return false;
  std::uint32_t source = slot->archetype;
  std::uint32_t row = slot->row;
  if (ColumnCell* cell = archetypes_[source].column(D::key)) {
    detail::borrow_exclusive(cell->borrow, D::path);
    cell->column->as<T>()[row] = std::move(value);
    cell->borrow = 0;
    return true;
  }
  register_component<T>();
  std::uint32_t target = transition(source, D::key, Change::Add);
  move_entity(entity, source, row, target, std::nullopt);
  ColumnCell* cell = archetypes_[target].column(D::key);
  if (!cell) ostrel_log::fatal("target archetype has the new column");
  detail::borrow_exclusive(cell->borrow, D::path);
  cell->column->as<T>().push_back(std::move(value));
  cell->borrow = 0;
  return true;
}

template <ComponentType T>
std::optional<T> World::remove(Entity entity) {
  using D = ComponentDesc<T>;
  require_idle("remove", D::path);
  const Slot* slot = alive_slot(entity);
  if (!slot) return std::nullopt;
  std::uint32_t source = slot->archetype;
  std::uint32_t row = slot->row;
  ColumnCell* cell = archetypes_[source].column(D::key);
  if (!cell) return std::nullopt;
  std::optional<T> out(cell->column->as<T>().take(row));
  std::uint32_t target = transition(source, D::key, Change::Remove);
  move_entity(entity, source, row, target, D::key);
  return out;
}

template <ComponentType T>
bool World::has(Entity entity) const {
  const Slot* slot = alive_slot(entity);
  return slot && archetypes_[slot->archetype].find(ComponentDesc<T>::key) >= 0;
}

template <ComponentType T>
ComponentRef<T> World::get(Entity entity) const {
  using D = ComponentDesc<T>;
  const Slot* slot = alive_slot(entity);
  if (!slot) return {};
  const ColumnCell* cell = archetypes_[slot->archetype].column(D::key);
  if (!cell) return {};
  detail::borrow_shared(cell->borrow, D::path);
  ++guards_;
  return ComponentRef<T>(&cell->column->as<T>()[slot->row], &cell->borrow, &guards_);
}

template <ComponentType T>
ComponentMut<T> World::get_mut(Entity entity) const {
  using D = ComponentDesc<T>;
  const Slot* slot = alive_slot(entity);
  if (!slot) return {};
  const ColumnCell* cell = archetypes_[slot->archetype].column(D::key);
  if (!cell) return {};
  detail::borrow_exclusive(cell->borrow, D::path);
  ++guards_;
  return ComponentMut<T>(&cell->column->as<T>()[slot->row], &cell->borrow, &guards_);
}

namespace component {

template <ComponentType T>
std::optional<Json> to_json(const World& world, Entity entity, const EntityIdMap* ids) {
  ComponentRef<T> value = world.get<T>(entity);
  if (!value) return std::nullopt;
  return value_to_json<T>(*value, ids);
}

template <ComponentType T>
Result<> apply_json(World& world, Entity entity, const Json& value, const EntityIdMap* ids) {
  if (ComponentMut<T> stored = world.get_mut<T>(entity)) return from_json<T>(*stored, value, ids);
  T fresh = ComponentDesc<T>::make_default();
  if (auto read = from_json<T>(fresh, value, ids); !read) return read;
  if (!world.insert<T>(entity, std::move(fresh))) return ostrel_log::fail("{} is not alive", entity);
  return {};
}

template <ComponentType T>
Result<> apply_json_whole(World& world, Entity entity, const Json& value, const EntityIdMap* ids) {
  if constexpr (!std::is_copy_constructible_v<T>) {
    // Nothing to read onto but the value itself; a refusal keeps what was
    // set before it.
    return apply_json<T>(world, entity, value, ids);
  } else {
    std::optional<T> copy;
    if (ComponentRef<T> stored = world.get<T>(entity)) copy.emplace(*stored);
    if (!copy) return apply_json<T>(world, entity, value, ids);  // a fresh value is inserted only whole
    if (auto read = from_json<T>(*copy, value, ids); !read) return read;
    if (ComponentMut<T> stored = world.get_mut<T>(entity)) *stored = std::move(*copy);
    return {};
  }
}

template <ComponentType T>
bool remove(World& world, Entity entity) {
  return world.remove<T>(entity).has_value();
}

}  // namespace component

}  // namespace ostrel_ecs

#include "ostrel_ecs/query.hpp"
