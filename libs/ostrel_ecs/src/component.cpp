/*
 * Turns JSON values into the field types of components and back. The readers check a value's kind,
 * count and range and return either the converted value or a failure text for the caller. The
 * fixed-size vector readers share one array reader that puts every number through the same
 * 64-to-32-bit check, and the rotation and colour readers build on them. The writers give arrays
 * in the component order the readers take. Entity references go through an id map when one is
 * passed and as raw bits otherwise, so reading and writing need the same choice.
 */
#include "ostrel_ecs/component.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <string>
#include <tuple>

#include "ostrel_ecs/hex_color.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_log/log.hpp"

namespace ostrel_ecs {

using ostrel_log::fail;
using ostrel_math::Color;
using ostrel_math::Quat;
using ostrel_math::Vec2;
using ostrel_math::Vec3;
using ostrel_math::Vec4;

std::string_view name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Bool:
      return "Bool";
    case FieldKind::I32:
      return "I32";
    case FieldKind::U32:
      return "U32";
    case FieldKind::F32:
      return "F32";
    case FieldKind::Vec2:
      return "Vec2";
    case FieldKind::Vec3:
      return "Vec3";
    case FieldKind::Vec4:
      return "Vec4";
    case FieldKind::Quat:
      return "Quat";
    case FieldKind::Color:
      return "Color";
    case FieldKind::String:
      return "String";
    case FieldKind::Entity:
      return "Entity";
  }
  // Reached only by a value outside the cases above, such as an integer cast to FieldKind.
  return "?";
}

namespace component {

namespace {

// The number as written in a refusal: shortest digits, or inf / NaN.
std::string number_text(double value) {
  std::string out;
  ostrel_log::write_shortest(out, value);
  return out;
}

// A 64-bit number rounded to 32 bits; refused when that overflows.
Result<float> to_f32(double value) {
  std::optional<float> f = ostrel_json::finite_f32(value);
  if (!f) return fail("expected a number within the 32-bit float range, got {}", number_text(value));
  return *f;
}

// V from an array of exactly N numbers, each rounded to 32 bits.
template <class V, std::size_t N>
Result<V> read_vector(const Json& value) {
  const Json::Array* items = value.as_array();
  if (!items) return fail("expected an array of {} numbers, got {}", N, kind_word(value));
  // The count must match exactly: short arrays are not padded and long ones are not cut.
  if (items->size() != N) return fail("expected {} numbers, got {}", N, items->size());
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    std::optional<double> number = (*items)[i].as_number();
    if (!number) return fail("expected a number, got {}", kind_word((*items)[i]));
    auto f = to_f32(*number);
    if (!f) return fail(std::move(f.error()));
    out[i] = *f;
  }
  // Unpacks the array into V's braces, so element order in the JSON is member order in V.
  return std::apply([](auto... f) { return V{f...}; }, out);
}

// Widening float to double is exact, so the numbers handed to the JSON value lose nothing.
Json numbers(std::initializer_list<float> values) {
  Json::Array out;
  out.reserve(values.size());
  for (float v : values) out.emplace_back(static_cast<double>(v));
  return Json(std::move(out));
}

}  // namespace

// Keeps long input from flooding a message. The limit applies to the text before the dots, so a
// cut result can be up to three bytes longer than kMaxQuotedBytes.
std::string quoted(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  std::size_t cut = kMaxQuotedBytes;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string quoted(const Json& value) {
  std::string text;
  value.write(text, false);
  // The explicit view selects the text overload, which does the cutting; the whole value has been
  // written out by then.
  return quoted(std::string_view(text));
}

std::string_view kind_word(const Json& value) {
  switch (value.kind()) {
    case ostrel_json::Kind::Null:
      return "null";
    case ostrel_json::Kind::Bool:
      return "a boolean";
    case ostrel_json::Kind::Number:
      return "a number";
    case ostrel_json::Kind::String:
      return "a string";
    case ostrel_json::Kind::Array:
      return "an array";
    case ostrel_json::Kind::Object:
      return "an object";
  }
  return "?";
}

Result<bool> read_bool(const Json& value) {
  std::optional<bool> b = value.as_bool();
  if (!b) return fail("expected true or false, got {}", kind_word(value));
  return *b;
}

Result<std::int32_t> read_i32(const Json& value) {
  std::optional<double> n = value.as_number();
  // The range test is written negated so that NaN, which fails every comparison, is refused too.
  // It must pass before the cast below, since converting an out-of-range double to an integer is
  // undefined. 3.0 is accepted, 2.5 is not.
  if (!n || !(*n >= -2147483648.0 && *n <= 2147483647.0) || std::trunc(*n) != *n) {
    return fail("expected a whole number from -2147483648 to 2147483647, got {}", quoted(value));
  }
  return static_cast<std::int32_t>(*n);
}

Result<std::uint32_t> read_u32(const Json& value) {
  std::optional<double> n = value.as_number();
  // Same scheme as read_i32: NaN, fractions and anything above 4294967295 stop here, before the
  // cast.
  if (!n || !(*n >= 0.0 && *n <= 4294967295.0) || std::trunc(*n) != *n) {
    return fail("expected a whole number 0 or above, got {}", quoted(value));
  }
  return static_cast<std::uint32_t>(*n);
}

Result<float> read_f32(const Json& value) {
  std::optional<double> n = value.as_number();
  if (!n) return fail("expected a number, got {}", kind_word(value));
  return to_f32(*n);
}

Result<std::string> read_string(const Json& value) {
  const ostrel_json::String* s = value.as_string();
  if (!s) return fail("expected a string, got {}", kind_word(value));
  return *s;
}

Result<Vec2> read_vec2(const Json& value) {
  return read_vector<Vec2, 2>(value);
}
Result<Vec3> read_vec3(const Json& value) {
  return read_vector<Vec3, 3>(value);
}
Result<Vec4> read_vec4(const Json& value) {
  return read_vector<Vec4, 4>(value);
}

Result<Quat> read_rotation(const Json& value) {
  const Json::Array* items = value.as_array();
  // Three numbers are always taken as angles, so a quaternion with a number left out is read as
  // degrees instead of being refused.
  if (items && items->size() == 3) {
    auto angles = read_vec3(value);
    if (!angles) return fail(std::move(angles.error()));
    // Degrees to radians; the further 0.5 is there because a quaternion holds the sine and cosine
    // of half the angle.
    const float to_radians = 0.017453292f;
    float hy = angles->x * to_radians * 0.5f;
    float hp = angles->y * to_radians * 0.5f;
    float hr = angles->z * to_radians * 0.5f;
    float sy = std::sin(hy), cy = std::cos(hy);
    float sp = std::sin(hp), cp = std::cos(hp);
    float sr = std::sin(hr), cr = std::cos(hr);
    // The product yaw (about y) * pitch (about x) * roll (about z), so roll acts first and yaw
    // last. [90, 0, 0] has half-angle 45 degrees and gives about (0, 0.7071, 0, 0.7071).
    return Quat{cy * sp * cr + sy * cp * sr, sy * cp * cr - cy * sp * sr, cy * cp * sr - sy * sp * cr,
                cy * cp * cr + sy * sp * sr};
  }
  auto q = read_vec4(value);
  // Replaces read_vec4's own failure, which would mention only four numbers and hide the angle
  // form.
  if (!q) return fail("expected [x, y, z, w] or [yaw, pitch, roll] in degrees, got {}", quoted(value));
  float x = q->x, y = q->y, z = q->z, w = q->w;
  float sum = x * x + y * y + z * z + w * w;
  if (!std::isfinite(sum)) {
    // Too large to square in 32 bits: bring the largest component to 1 first.
    float m = std::max(std::max(std::fabs(x), std::fabs(y)), std::max(std::fabs(z), std::fabs(w)));
    // With [1e20, 0, 0, 0] the square overflows to infinity; dividing by m = 1e20 gives [1, 0, 0,
    // 0] and a sum of 1. After this step the sum lies between 1 and 4.
    x /= m;
    y /= m;
    z /= m;
    w /= m;
    sum = x * x + y * y + z * z + w * w;
  }
  float length = std::sqrt(sum);
  // Also refuses tiny but non-zero input such as [0, 0, 0, 1e-7], and keeps the division below
  // from reaching zero.
  if (length < 0.000001f) return fail("rotation has zero length");
  float inv = 1.0f / length;
  return Quat{x * inv, y * inv, z * inv, w * inv};
}

// Array channels are stored as given, with no sRGB conversion and no clamping to 0..1; only the
// text form goes through the hex reader. Three numbers get alpha 1.
Result<Color> read_color(const Json& value) {
  const Json::Array* items = value.as_array();
  if (items && items->size() == 3) {
    auto rgb = read_vec3(value);
    if (!rgb) return fail(std::move(rgb.error()));
    return Color{rgb->x, rgb->y, rgb->z, 1.0f};
  }
  if (const ostrel_json::String* text = value.as_string()) return read_hex_color(*text);
  auto rgba = read_vec4(value);
  if (!rgba) return fail("expected [r, g, b, a] or \"#rrggbb\", got {}", quoted(value));
  return Color{rgba->x, rgba->y, rgba->z, rgba->w};
}

// Null means no entity. Without a map the id is the entity's own bits; with one, an id the map
// lacks is a failure, not Entity::NONE.
Result<Entity> read_entity(const Json& value, const EntityIdMap* ids) {
  if (value.is_null()) return Entity::NONE;
  Json::U64 id = value.as_u64();
  if (!id.whole) return fail("expected an entity id, got {}", quoted(value));
  if (!ids) return Entity::from_bits(id.value);
  std::optional<Entity> found = ids->find_entity(id.value);
  if (!found) return fail("no entity with id {} in this scene", id.value);
  return *found;
}

Json write_vec2(Vec2 v) {
  return numbers({v.x, v.y});
}
Json write_vec3(Vec3 v) {
  return numbers({v.x, v.y, v.z});
}
Json write_vec4(Vec4 v) {
  return numbers({v.x, v.y, v.z, v.w});
}
Json write_quat(Quat q) {
  return numbers({q.x, q.y, q.z, q.w});
}
// Always four plain numbers, never hex text, so reading it back skips the sRGB step and is not
// limited to byte steps.
Json write_color(Color c) {
  return numbers({c.r, c.g, c.b, c.a});
}

Json write_entity(Entity entity, const EntityIdMap* ids) {
  if (entity.is_none()) return Json();
  if (ids) {
    std::optional<std::uint64_t> id = ids->find_id(entity);
    // An entity the map does not know is written as null, so it reads back as Entity::NONE and the
    // reference is dropped without a message.
    if (!id) return Json();
    return Json(*id);
  }
  return Json(entity.to_bits());
}

// Only logs, so the caller carries on with its next key. The key comes from the input and is cut
// by quoted; the known names are listed in full.
void warn_unknown_field(std::string_view type_name, std::string_view key,
                        std::span<const std::string_view> names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  ostrel_log::log::warn("ostrel_ecs::component", "{} has no field '{}' (it has: {}); skipped", type_name,
                        quoted(key), list);
}

}  // namespace component
}  // namespace ostrel_ecs
