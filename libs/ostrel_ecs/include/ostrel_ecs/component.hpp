#pragma once
// Component descriptions, the registry's entries and the JSON form of
// component values.
//
// A component type is described once by specialising `Component<T>`:
//
//   template <>
//   struct ostrel_ecs::Component<game::Spin> {
//     static constexpr std::string_view path = "game::Spin";
//     static constexpr bool saved = true;
//     static constexpr ostrel_ecs::Field<game::Spin> fields[] = {
//         ostrel_ecs::field<&game::Spin::axis>("axis"),
//         ostrel_ecs::field<&game::Spin::rate>("rate"),
//     };
//     static game::Spin make_default() { return {}; }   // optional: T{} otherwise
//   };
//
// `fields` may be left out for a type without fields. A type whose JSON
// object is not simply one member per field supplies its own writer:
//   static ostrel_json::Json to_json(const T& value, const EntityIdMap* ids);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel_ecs/entity.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"

namespace ostrel_ecs {

using ostrel_json::Json;
using ostrel_log::Result;

class World;
class Column;

// The kind of one field; the numbers are those the components listing shows.
enum class FieldKind : std::uint8_t {
  Bool = 0,
  I32 = 1,
  U32 = 2,
  F32 = 3,
  Vec2 = 4,
  Vec3 = 5,
  Vec4 = 6,
  Quat = 7,
  Color = 8,
  String = 9,
  Entity = 10,
};

// "Bool", "I32", "U32", "F32", "Vec2", "Vec3", "Vec4", "Quat", "Color",
// "String" or "Entity".
std::string_view name(FieldKind kind);

// Scene-file ids and entities. A reader consults `by_id`, a writer
// `by_entity`; without a map entities read and write as their 64-bit value.
struct EntityIdMap {
  std::unordered_map<std::uint64_t, Entity> by_id;
  std::unordered_map<Entity, std::uint64_t, EntityHash> by_entity;

  // Records the pair in both directions.
  void add(std::uint64_t id, Entity entity) {
    by_id[id] = entity;
    by_entity[entity] = id;
  }
  std::optional<Entity> find_entity(std::uint64_t id) const {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> find_id(Entity entity) const {
    auto it = by_entity.find(entity);
    if (it == by_entity.end()) return std::nullopt;
    return it->second;
  }
};

// One row of a component type's static field table; the table order is the
// JSON order. A getter cannot fail; a setter stores only what it accepted and
// otherwise returns a message that names the problem, not the field.
template <class T>
struct Field {
  std::string_view name;
  Json (*getter)(const T& value, const EntityIdMap* ids);
  Result<> (*setter)(T& value, const Json& json, const EntityIdMap* ids);
  FieldKind kind;
};

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
};

// The registry entry of one component type. The operations reach the type's
// components through the world for code that knows the type only by name.
struct ComponentInfo {
  std::vector<FieldInfo> fields;
  std::string_view name;
  std::unique_ptr<Column> (*new_column)();
  std::optional<Json> (*to_json)(const World& world, Entity entity, const EntityIdMap* ids);
  Result<> (*apply_json)(World& world, Entity entity, const Json& value, const EntityIdMap* ids);
  // apply_json on a copy of the value (or on the defaults), stored only when
  // every member was read: a refusal leaves the stored value untouched, bit
  // for bit.
  Result<> (*apply_json_whole)(World& world, Entity entity, const Json& value, const EntityIdMap* ids);
  bool (*remove)(World& world, Entity entity);
  TypeKey type_key;
  bool saved;
  // The full type path, for messages.
  std::string_view type_path;
};

// Specialised once per component type (see the top of this file).
template <class T>
struct Component;

template <class T>
concept ComponentType = std::is_object_v<T> && !std::is_const_v<T> && requires {
  { Component<T>::path } -> std::convertible_to<std::string_view>;
  { Component<T>::saved } -> std::convertible_to<bool>;
};

namespace detail {

// Identity of a C++ type within the program, for the checked column casts.
template <class T>
inline char type_tag = 0;

}  // namespace detail

// What the world knows of a component type, read from its `Component`.
template <ComponentType T>
struct ComponentDesc {
  static constexpr std::string_view path = Component<T>::path;
  static constexpr std::string_view name = short_name_of_path(path);
  static constexpr TypeKey key = type_key_of_path(path);
  static constexpr bool saved = Component<T>::saved;

  static constexpr std::span<const Field<T>> fields() {
    if constexpr (requires { Component<T>::fields; }) {
      return std::span<const Field<T>>(Component<T>::fields);
    } else {
      return {};
    }
  }

  static T make_default() {
    if constexpr (requires { Component<T>::make_default(); }) {
      return Component<T>::make_default();
    } else {
      return T{};
    }
  }

  static constexpr bool has_own_writer = requires(const T& v, const EntityIdMap* ids) {
    { Component<T>::to_json(v, ids) } -> std::same_as<Json>;
  };
};

template <ComponentType T>
constexpr TypeKey type_key() {
  return ComponentDesc<T>::key;
}

namespace component {

// "null", "a boolean", "a number", "a string", "an array" or "an object".
std::string_view kind_word(const Json& value);

// The most bytes of a value that a refusal quotes.
inline constexpr std::size_t kMaxQuotedBytes = 100;
// A value as a refusal quotes it: its compact JSON (or the text), cut after
// kMaxQuotedBytes with "..." so that a huge value cannot flood the log.
std::string quoted(const Json& value);
std::string quoted(std::string_view text);

// The plain kinds.
Result<bool> read_bool(const Json& value);
Result<std::int32_t> read_i32(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
// Rounded to the nearest 32-bit float; refused when that is not finite.
Result<float> read_f32(const Json& value);
Result<std::string> read_string(const Json& value);

// Arrays of exactly 2, 3 or 4 numbers.
Result<ostrel_math::Vec2> read_vec2(const Json& value);
Result<ostrel_math::Vec3> read_vec3(const Json& value);
Result<ostrel_math::Vec4> read_vec4(const Json& value);

// [x, y, z, w] (normalised) or [yaw, pitch, roll] in degrees.
Result<ostrel_math::Quat> read_rotation(const Json& value);

// [r, g, b] or [r, g, b, a] (linear), or "#rrggbb" / "#rrggbbaa" (sRGB).
Result<ostrel_math::Color> read_color(const Json& value);

// null (the none entity) or a whole number: the entity's 64-bit value, or
// with `ids` its scene id.
Result<Entity> read_entity(const Json& value, const EntityIdMap* ids);

// The getter side: exact widenings of the stored 32-bit floats.
Json write_vec2(ostrel_math::Vec2 v);
Json write_vec3(ostrel_math::Vec3 v);
Json write_vec4(ostrel_math::Vec4 v);
Json write_quat(ostrel_math::Quat q);
Json write_color(ostrel_math::Color c);
// null for the none entity, and with `ids` for an entity the map lacks.
Json write_entity(Entity entity, const EntityIdMap* ids);

// How a field of a C++ member type reads and writes.
template <class V>
struct FieldValue;

template <>
struct FieldValue<bool> {
  static constexpr FieldKind kind = FieldKind::Bool;
  static Result<bool> read(const Json& j, const EntityIdMap*) { return read_bool(j); }
  static Json write(bool v, const EntityIdMap*) { return Json(v); }
};
template <>
struct FieldValue<std::int32_t> {
  static constexpr FieldKind kind = FieldKind::I32;
  static Result<std::int32_t> read(const Json& j, const EntityIdMap*) { return read_i32(j); }
  static Json write(std::int32_t v, const EntityIdMap*) { return Json(v); }
};
template <>
struct FieldValue<std::uint32_t> {
  static constexpr FieldKind kind = FieldKind::U32;
  static Result<std::uint32_t> read(const Json& j, const EntityIdMap*) { return read_u32(j); }
  static Json write(std::uint32_t v, const EntityIdMap*) { return Json(v); }
};
template <>
struct FieldValue<float> {
  static constexpr FieldKind kind = FieldKind::F32;
  static Result<float> read(const Json& j, const EntityIdMap*) { return read_f32(j); }
  static Json write(float v, const EntityIdMap*) { return Json(static_cast<double>(v)); }
};
template <>
struct FieldValue<std::string> {
  static constexpr FieldKind kind = FieldKind::String;
  static Result<std::string> read(const Json& j, const EntityIdMap*) { return read_string(j); }
  static Json write(const std::string& v, const EntityIdMap*) { return Json(std::string_view(v)); }
};
template <>
struct FieldValue<ostrel_math::Vec2> {
  static constexpr FieldKind kind = FieldKind::Vec2;
  static Result<ostrel_math::Vec2> read(const Json& j, const EntityIdMap*) { return read_vec2(j); }
  static Json write(ostrel_math::Vec2 v, const EntityIdMap*) { return write_vec2(v); }
};
template <>
struct FieldValue<ostrel_math::Vec3> {
  static constexpr FieldKind kind = FieldKind::Vec3;
  static Result<ostrel_math::Vec3> read(const Json& j, const EntityIdMap*) { return read_vec3(j); }
  static Json write(ostrel_math::Vec3 v, const EntityIdMap*) { return write_vec3(v); }
};
template <>
struct FieldValue<ostrel_math::Vec4> {
  static constexpr FieldKind kind = FieldKind::Vec4;
  static Result<ostrel_math::Vec4> read(const Json& j, const EntityIdMap*) { return read_vec4(j); }
  static Json write(ostrel_math::Vec4 v, const EntityIdMap*) { return write_vec4(v); }
};
template <>
struct FieldValue<ostrel_math::Quat> {
  static constexpr FieldKind kind = FieldKind::Quat;
  static Result<ostrel_math::Quat> read(const Json& j, const EntityIdMap*) { return read_rotation(j); }
  static Json write(ostrel_math::Quat v, const EntityIdMap*) { return write_quat(v); }
};
template <>
struct FieldValue<ostrel_math::Color> {
  static constexpr FieldKind kind = FieldKind::Color;
  static Result<ostrel_math::Color> read(const Json& j, const EntityIdMap*) { return read_color(j); }
  static Json write(ostrel_math::Color v, const EntityIdMap*) { return write_color(v); }
};
template <>
struct FieldValue<Entity> {
  static constexpr FieldKind kind = FieldKind::Entity;
  static Result<Entity> read(const Json& j, const EntityIdMap* ids) { return read_entity(j, ids); }
  static Json write(Entity v, const EntityIdMap* ids) { return write_entity(v, ids); }
};

namespace detail {

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

}  // namespace detail

// Getter and setter of one data member, usable as a `Field`'s functions.
template <auto Member>
Json get_member(const typename detail::MemberOf<decltype(Member)>::Class& value, const EntityIdMap* ids) {
  using V = typename detail::MemberOf<decltype(Member)>::Value;
  return FieldValue<V>::write(value.*Member, ids);
}

template <auto Member>
Result<> set_member(typename detail::MemberOf<decltype(Member)>::Class& value, const Json& json,
                    const EntityIdMap* ids) {
  using V = typename detail::MemberOf<decltype(Member)>::Value;
  auto read = FieldValue<V>::read(json, ids);
  if (!read) return ostrel_log::fail(std::move(read.error()));
  value.*Member = std::move(*read);
  return {};
}

// The object of one member per field row, in table order.
template <class T>
Json::Object fields_to_json(const T& value, std::span<const Field<T>> fields, const EntityIdMap* ids) {
  Json::Object members;
  members.reserve(fields.size());
  for (const Field<T>& f : fields) members.emplace_back(std::string(f.name), f.getter(value, ids));
  return members;
}

// Logs the warning for a key that names no field.
void warn_unknown_field(std::string_view type_name, std::string_view key,
                        std::span<const std::string_view> names);

// The component reader: applies the JSON object's members in document order
// through the field table. Fields set before a refused member stay set.
template <class T>
Result<> read_fields(T& value, std::span<const Field<T>> fields, std::string_view type_name, const Json& json,
                     const EntityIdMap* ids) {
  const Json::Object* members = json.as_object();
  if (!members) return ostrel_log::fail("{} expects an object, got {}", type_name, kind_word(json));
  for (const auto& [key, item] : *members) {
    const Field<T>* found = nullptr;
    for (const Field<T>& f : fields) {
      if (f.name == key) {
        found = &f;
        break;
      }
    }
    if (!found) {
      std::vector<std::string_view> names;
      names.reserve(fields.size());
      for (const Field<T>& f : fields) names.push_back(f.name);
      warn_unknown_field(type_name, key, names);
      continue;
    }
    auto set = found->setter(value, item, ids);
    if (!set) return ostrel_log::fail("{}.{}: {}", type_name, key, set.error());
  }
  return {};
}

// `T::from_json`: the component reader over T's own table.
template <ComponentType T>
Result<> from_json(T& value, const Json& json, const EntityIdMap* ids) {
  return read_fields<T>(value, ComponentDesc<T>::fields(), ComponentDesc<T>::name, json, ids);
}

// The object that the registry's `to_json` gives for one value.
template <ComponentType T>
Json value_to_json(const T& value, const EntityIdMap* ids) {
  if constexpr (ComponentDesc<T>::has_own_writer) {
    return Component<T>::to_json(value, ids);
  } else {
    return Json(fields_to_json<T>(value, ComponentDesc<T>::fields(), ids));
  }
}

// The registry operations (defined in world.hpp, which needs the World).
template <ComponentType T>
std::optional<Json> to_json(const World& world, Entity entity, const EntityIdMap* ids);
template <ComponentType T>
Result<> apply_json(World& world, Entity entity, const Json& value, const EntityIdMap* ids);
template <ComponentType T>
Result<> apply_json_whole(World& world, Entity entity, const Json& value, const EntityIdMap* ids);
template <ComponentType T>
bool remove(World& world, Entity entity);

}  // namespace component

// A field row for a data member, its kind taken from the member's type:
//   ostrel_ecs::field<&PointLight::intensity>("intensity")
template <auto Member>
constexpr Field<typename component::detail::MemberOf<decltype(Member)>::Class> field(std::string_view name) {
  using V = typename component::detail::MemberOf<decltype(Member)>::Value;
  return {name, &component::get_member<Member>, &component::set_member<Member>,
          component::FieldValue<V>::kind};
}

}  // namespace ostrel_ecs

#include "ostrel_ecs/world.hpp"
