#pragma once
// Queries: every entity whose archetype has the fetched types and passes the
// With and Without filters, archetype by archetype in creation order and row
// by row. A matching archetype's columns are borrowed once, its rows are
// visited as plain arrays, and the borrows are given back before the next
// archetype is looked at.
//
//   world.query<ostrel_math::transform::Transform&, const Spin&>().for_each(
//       [&](Entity e, Transform& t, const Spin& spin) { ... });
//   world.query<const Renderable&, const Tint*>().for_each(
//       [&](const Renderable& r, const Tint* tint) { ... });  // Entity may be left out
//   std::vector<Entity> pieces = world.query<const YardPiece&>().entities();
//
// Fetch items: `const T&` shared, `T&` exclusive, `const T*` optional (null
// in archetypes without T).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel_ecs/world.hpp"

namespace ostrel_ecs {

namespace detail {

enum class Access : std::uint8_t { Shared, Exclusive, Optional };

template <class F>
struct FetchItem {
  static_assert(sizeof(F) == 0, "a query item is const T& (read), T& (write) or const T* (optional)");
};

template <ComponentType T>
struct FetchItem<const T&> {
  using Component = T;
  using Ptr = const T*;
  static constexpr Access access = Access::Shared;
  static const T& at(Ptr p, std::size_t i) { return p[i]; }
};

template <ComponentType T>
struct FetchItem<T&> {
  using Component = T;
  using Ptr = T*;
  static constexpr Access access = Access::Exclusive;
  static T& at(Ptr p, std::size_t i) { return p[i]; }
};

template <ComponentType T>
struct FetchItem<const T*> {
  using Component = T;
  using Ptr = const T*;
  static constexpr Access access = Access::Optional;
  static const T* at(Ptr p, std::size_t i) { return p ? p + i : nullptr; }
};

[[noreturn]] void too_many_filters(std::string_view which);

}  // namespace detail

template <class... Fetch>
class Query {
  static_assert(sizeof...(Fetch) > 0, "a query fetches at least one component");
  static constexpr std::size_t N = sizeof...(Fetch);
  using Columns = std::array<std::ptrdiff_t, N>;

 public:
  explicit Query(World& world) : world_(&world) {}

  // Only archetypes that hold T match; T is neither borrowed nor handed over.
  template <ComponentType T>
  Query& with() {
    if (with_count_ == with_.size()) detail::too_many_filters("With");
    with_[with_count_++] = ComponentDesc<T>::key;
    return *this;
  }
  // Archetypes that hold T do not match.
  template <ComponentType T>
  Query& without() {
    if (without_count_ == without_.size()) detail::too_many_filters("Without");
    without_[without_count_++] = ComponentDesc<T>::key;
    return *this;
  }

  bool matches(const Archetype& archetype) const {
    Columns columns;
    return match(archetype, columns);
  }

  // Calls body(entity, items...) or body(items...) once per matching row.
  template <class Body>
  void for_each(Body&& body) {
    World& world = *world_;
    ++world.guards_;
    const std::size_t count = world.archetypes_.size();
    for (std::size_t a = 0; a < count; ++a) {
      Archetype& archetype = world.archetypes_[a];
      Columns columns;
      if (!match(archetype, columns)) continue;
      visit(archetype, columns, body, std::index_sequence_for<Fetch...>{});
    }
    --world.guards_;
  }

  // The matching entities in visiting order, for changes made after the run.
  std::vector<Entity> entities() {
    std::vector<Entity> out;
    for_each([&out](Entity e, const auto&...) { out.push_back(e); });
    return out;
  }

 private:
  template <std::size_t I>
  using Item = detail::FetchItem<std::tuple_element_t<I, std::tuple<Fetch...>>>;

  static constexpr std::array<TypeKey, N> kKeys = {
      ComponentDesc<typename detail::FetchItem<Fetch>::Component>::key...};
  static constexpr std::array<detail::Access, N> kAccess = {detail::FetchItem<Fetch>::access...};

  bool match(const Archetype& archetype, Columns& columns) const {
    if (archetype.entities.empty()) return false;
    for (std::size_t i = 0; i < N; ++i) {
      columns[i] = archetype.find(kKeys[i]);
      if (columns[i] < 0 && kAccess[i] != detail::Access::Optional) return false;
    }
    for (std::uint8_t i = 0; i < with_count_; ++i) {
      if (archetype.find(with_[i]) < 0) return false;
    }
    for (std::uint8_t i = 0; i < without_count_; ++i) {
      if (archetype.find(without_[i]) >= 0) return false;
    }
    return true;
  }

  template <std::size_t I>
  static typename Item<I>::Ptr acquire(Archetype& archetype, std::ptrdiff_t column) {
    using C = typename Item<I>::Component;
    if (column < 0) return nullptr;  // an optional item the archetype lacks
    ColumnCell& cell = archetype.columns[static_cast<std::size_t>(column)];
    if constexpr (Item<I>::access == detail::Access::Exclusive) {
      detail::borrow_exclusive(cell.borrow, ComponentDesc<C>::path);
    } else {
      detail::borrow_shared(cell.borrow, ComponentDesc<C>::path);
    }
    return cell.column->template as<C>().data();
  }

  template <std::size_t I>
  static void release(Archetype& archetype, std::ptrdiff_t column) {
    if (column < 0) return;
    ColumnCell& cell = archetype.columns[static_cast<std::size_t>(column)];
    if constexpr (Item<I>::access == detail::Access::Exclusive) {
      ++cell.borrow;
    } else {
      --cell.borrow;
    }
  }

  template <class Body, std::size_t... I>
  static void visit(Archetype& archetype, const Columns& columns, Body& body, std::index_sequence<I...>) {
    // Braced initialisation keeps the borrows in fetch-list order.
    std::tuple<typename Item<I>::Ptr...> ptrs{acquire<I>(archetype, columns[I])...};
    rows(body, archetype.entities.data(), archetype.entities.size(), std::index_sequence<I...>{},
         std::get<I>(ptrs)...);
    (release<I>(archetype, columns[I]), ...);
  }

  // The row loop over plain pointers held in locals, so that the body's
  // writes cannot be taken to change them.
  template <class Body, std::size_t... I, class... Ptr>
  static void rows(Body& body, const Entity* entities, std::size_t count, std::index_sequence<I...>,
                   Ptr... ptrs) {
    if constexpr (std::is_invocable_v<Body&, Entity, decltype(Item<I>::at(ptrs, 0))...>) {
      for (std::size_t r = 0; r < count; ++r) body(entities[r], Item<I>::at(ptrs, r)...);
    } else {
      for (std::size_t r = 0; r < count; ++r) body(Item<I>::at(ptrs, r)...);
    }
  }

  World* world_;
  std::array<TypeKey, 4> with_{};
  std::array<TypeKey, 4> without_{};
  std::uint8_t with_count_ = 0;
  std::uint8_t without_count_ = 0;
};

template <class... Fetch>
Query<Fetch...> World::query() {
  return Query<Fetch...>(*this);
}

}  // namespace ostrel_ecs
