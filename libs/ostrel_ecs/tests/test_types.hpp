/*
 * Provides the components the tests put into a world, together with the `Component`
 * specializations that give each one its path and saved flag. Plain structs serve where values or
 * mere presence matter. `Tracked` instead watches object lifetimes through static counters, which
 * a test must reset before it relies on them.
 */
#pragma once
// Small component types shared by the world's tests.

#include <gmock/gmock.h>

#include <cstdint>
#include <string>

#include "ostrel_ecs/world.hpp"

namespace ecs_test {

// Members left out of the braces stay 0, so Pos{1} equals (1, 0, 0).
struct Pos {
  float x = 0, y = 0, z = 0;
  bool operator==(const Pos&) const = default;
};
struct Vel {
  float x = 0, y = 0, z = 0;
  bool operator==(const Vel&) const = default;
};
struct Name {
  std::string text;
  bool operator==(const Name&) const = default;
};
struct Tag {};
struct Other {};

// Counts its live instances per kind and poisons itself on destruction, so
// that leaks, double destruction and rows mixed up between columns show.
template <int K>
struct Tracked {
  static inline long live = 0;
  // Only ever grows, so a bad access stays visible until a test resets it.
  static inline long errors = 0;
  static constexpr std::uint64_t kAlive = 0xA11CEA11CEull;
  static constexpr std::uint64_t kDead = 0xDEADDEADull;

  std::int64_t value = 0;
  std::uint64_t state = kAlive;

  Tracked() { ++live; }
  explicit Tracked(std::int64_t v) : value(v) { ++live; }
  // `state` is not copied: the new object starts as `kAlive` from its initializer, even if the
  // source fails the check.
  Tracked(const Tracked& o) : value(o.value) {
    check(o);
    ++live;
  }
  // The source gets -1 but stays alive and counted, so its destructor still has to run. A
  // moved-from value read by mistake shows as -1.
  Tracked(Tracked&& o) noexcept : value(o.value) {
    check(o);
    o.value = -1;
    ++live;
  }
  Tracked& operator=(const Tracked& o) {
    check(*this);
    check(o);
    value = o.value;
    return *this;
  }
  // Both objects already exist, so `live` does not change. Assigning into storage that holds no
  // live object counts as an error.
  Tracked& operator=(Tracked&& o) noexcept {
    check(*this);
    check(o);
    value = o.value;
    o.value = -1;
    return *this;
  }
  // The check must come before the poisoning, or each ordinary destruction would count as an
  // error.
  ~Tracked() {
    check(*this);
    state = kDead;
    --live;
  }
  static void check(const Tracked& t) {
    if (t.state != kAlive) ++errors;
  }
};

// "{}" of a death test's output: the message exactly, as fatal prints it.
inline auto dies_with(const std::string& message) {
  return ::testing::Eq(message + "\n");
}

}  // namespace ecs_test

template <>
struct ostrel_ecs::Component<ecs_test::Pos> {
  static constexpr std::string_view path = "ecs_test::Pos";
  static constexpr bool saved = true;
};
template <>
struct ostrel_ecs::Component<ecs_test::Vel> {
  static constexpr std::string_view path = "ecs_test::Vel";
  static constexpr bool saved = true;
};
template <>
struct ostrel_ecs::Component<ecs_test::Name> {
  static constexpr std::string_view path = "ecs_test::Name";
  static constexpr bool saved = true;
  // Lists `text` under the name "text"; the other components here declare no fields.
  static constexpr Field<ecs_test::Name> fields[] = {field<&ecs_test::Name::text>("text")};
};
template <>
struct ostrel_ecs::Component<ecs_test::Tag> {
  static constexpr std::string_view path = "ecs_test::Tag";
  static constexpr bool saved = false;
};
template <>
struct ostrel_ecs::Component<ecs_test::Other> {
  static constexpr std::string_view path = "ecs_test::Other";
  static constexpr bool saved = false;
};
template <int K>
struct ostrel_ecs::Component<ecs_test::Tracked<K>> {
  // Gives each kind its own path. K indexes the array at compile time, so a K outside 0 to 3 does
  // not compile.
  static constexpr std::string_view kPaths[] = {"ecs_test::Tracked0", "ecs_test::Tracked1",
                                                "ecs_test::Tracked2", "ecs_test::Tracked3"};
  static constexpr std::string_view path = kPaths[K];
  static constexpr bool saved = true;
};
