#pragma once
// Entity handles and type keys: the small values the whole world is indexed by.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel_ecs {

// A handle to a slot of the world. Alive only while its generation equals the
// slot's; a freed index comes back with the next generation.
struct Entity {
  std::uint32_t index = 0xFFFFFFFFu;
  std::uint32_t generation = 0xFFFFFFFFu;

  // Never alive: no slot ever carries generation 0xFFFFFFFF.
  static const Entity NONE;

  constexpr bool is_none() const { return index == 0xFFFFFFFFu && generation == 0xFFFFFFFFu; }

  // The one-number form used in JSON without an id map: index + generation * 2^32.
  constexpr std::uint64_t to_bits() const {
    return static_cast<std::uint64_t>(index) | (static_cast<std::uint64_t>(generation) << 32);
  }
  static constexpr Entity from_bits(std::uint64_t bits) {
    return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  }

  constexpr bool operator==(const Entity&) const = default;

  // "Entity(3v1)" or "Entity(none)".
  void fmt(std::string& out) const;
};

inline constexpr Entity Entity::NONE{0xFFFFFFFFu, 0xFFFFFFFFu};

struct EntityHash {
  std::size_t operator()(Entity e) const noexcept {
    std::uint64_t h = e.to_bits() * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// The identity of a component type: a 128-bit FNV-1a hash of its full type
// path, so that the order built on it (archetype type lists, an entity's
// component listing) is the same in every run and every build.
struct TypeKey {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  constexpr auto operator<=>(const TypeKey&) const = default;

  // 32 lower-case hexadecimal digits.
  void fmt(std::string& out) const;
};

struct TypeKeyHash {
  std::size_t operator()(const TypeKey& k) const noexcept {
    return static_cast<std::size_t>(k.lo ^ (k.hi * 0x9E3779B97F4A7C15ull));
  }
};

// FNV-1a with the 128-bit prime 2^88 + 2^8 + 0x3b and its offset basis.
constexpr TypeKey type_key_of_path(std::string_view path) {
  __extension__ using U128 = unsigned __int128;
  U128 h = (static_cast<U128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
  const U128 prime = (static_cast<U128>(1) << 88) | 0x13Bu;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= prime;
  }
  return {static_cast<std::uint64_t>(h >> 64), static_cast<std::uint64_t>(h)};
}

// The last "::" segment of a type path: the component's short name.
constexpr std::string_view short_name_of_path(std::string_view path) {
  std::size_t at = path.rfind("::");
  return at == std::string_view::npos ? path : path.substr(at + 2);
}

}  // namespace ostrel_ecs
