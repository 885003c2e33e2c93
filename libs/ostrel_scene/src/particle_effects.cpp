// The particle effect file reader: forgiving, every bad value takes its
// default without a message.

#include <algorithm>
#include <limits>

#include "ostrel_ecs/hex_color.hpp"
#include "ostrel_scene/particles.hpp"

namespace ostrel_scene::particles {

using ostrel_json::Json;

namespace {

// Null for anything that is not an object, so the readers built on it accept any JSON value.
const Json* key(const Json& object, std::string_view name) {
  return object.is_object() ? object.get(name) : nullptr;
}

// A number whose 32-bit value is not finite counts as no number.
float number(const Json& object, std::string_view name, float fallback) {
  const Json* v = key(object, name);
  auto n = v ? v->as_f32() : std::nullopt;
  return n ? *n : fallback;
}

bool flag(const Json& object, std::string_view name, bool fallback) {
  const Json* v = key(object, name);
  auto b = v ? v->as_bool() : std::nullopt;
  return b ? *b : fallback;
}

// An empty string in the file is kept as it is; only a missing or non-string value takes the
// fallback.
std::string text(const Json& object, std::string_view name, std::string_view fallback) {
  const Json* v = key(object, name);
  const ostrel_json::String* s = v ? v->as_string() : nullptr;
  return s ? s->str() : std::string(fallback);
}

float number_or(const Json& value, float fallback) {
  return value.as_f32().value_or(fallback);
}

// The default is always {0, 0}, not one chosen by the caller. Bad items are replaced singly, so
// ["x", 3] gives {0, 3}, while a list of one item counts as missing.
Vec2 pair(const Json& object, std::string_view name) {
  const Json* v = key(object, name);
  const Json::Array* items = v ? v->as_array() : nullptr;
  if (!items || items->size() < 2) return {0.0f, 0.0f};
  return {number_or((*items)[0], 0.0f), number_or((*items)[1], 0.0f)};
}

// A single number means a fixed value, so 5 gives {5, 5}. In a list each bad item takes its own
// side of the fallback: ["x", 8] keeps the fallback's minimum and sets the maximum to 8.
Range range(const Json& object, std::string_view name, Range fallback) {
  const Json* v = key(object, name);
  if (!v) return fallback;
  if (auto n = v->as_f32()) return {*n, *n};
  const Json::Array* items = v->as_array();
  if (!items || items->size() < 2) return fallback;
  return {number_or((*items)[0], fallback.min), number_or((*items)[1], fallback.max)};
}

// Truncates toward zero into [0, limit], saturating; NaN gives 0.
template <class U>
U truncate_unsigned(float value) {
  // Written negated so that NaN, which fails every comparison, ends here together with zero and
  // negative values.
  if (!(value > 0.0f)) return 0;
  // Converting a float outside the target's range is undefined in C++, so this test must come
  // first. For 32 bits the limit rounds up to 4294967296 as a float, and the next float below it
  // still fits.
  if (value >= static_cast<float>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(value);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<Color> parse_hex_color(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  // Short forms are accepted too, on top of the surrounding spaces trimmed above.
  auto color = ostrel_ecs::component::read_hex_color(s, ostrel_ecs::component::HexForms::ShortToo);
  if (!color) return std::nullopt;
  return *color;
}

// Each item yields a burst, so the result is as long as the list; an item that is not an object
// becomes a default burst.
std::vector<Burst> read_bursts(const Json::Array& items) {
  std::vector<Burst> out;
  out.reserve(items.size());
  for (const Json& item : items) {
    Burst burst;
    if (item.is_object()) {
      burst.at = number(item, "at", 0.0f);
      const Json* count = item.get("count");
      // Counts lose their fraction and cannot go negative: 3.9 gives 3 and -2 gives 0.
      if (auto n = count ? count->as_f32() : std::nullopt) burst.count = truncate_unsigned<std::uint32_t>(*n);
    }
    out.push_back(burst);
  }
  return out;
}

// Most members pass the current value of `d` as the fallback, so the defaults live in EmitterDef
// and not here. A value that is not an object gives a wholly default emitter, not an error.
EmitterDef read_emitter(const Json& value) {
  EmitterDef d;
  if (!value.is_object()) return d;
  d.enabled = flag(value, "enabled", d.enabled);
  d.offset = pair(value, "offset");
  d.shape = text(value, "shape", d.shape);
  d.radius = number(value, "radius", d.radius);
  d.width = number(value, "width", d.width);
  d.height = number(value, "height", d.height);
  d.rate = number(value, "rate", d.rate);
  if (const Json* bursts = key(value, "bursts"); bursts && bursts->as_array()) {
    d.bursts = read_bursts(*bursts->as_array());
  }
  d.duration = number(value, "duration", d.duration);
  d.loop = flag(value, "loop", d.loop);
  d.lifetime = range(value, "lifetime", d.lifetime);
  d.speed = range(value, "speed", d.speed);
  d.angle = number(value, "angle", d.angle);
  d.spread = number(value, "spread", d.spread);
  d.gravity = pair(value, "gravity");
  d.drag = number(value, "drag", d.drag);
  d.size = range(value, "size", d.size);
  // A list replaces the default keys, even when none of its entries turns out usable. Without a
  // list the defaults stay.
  if (const Json* keys = key(value, "sizeOverLife"); keys && keys->as_array()) {
    d.size_over_life.clear();
    for (const Json& k : *keys->as_array()) {
      // Counts keys that were kept, so skipped entries do not use up the limit.
      if (d.size_over_life.size() == kMaxKeysPerList) break;
      const Json::Array* items = k.as_array();
      if (!items || items->size() < 2) continue;
      auto t = (*items)[0].as_f32();
      auto v = (*items)[1].as_f32();
      // A key needs both its time and its value; half a key is dropped instead of being filled
      // with a default.
      if (t && v) d.size_over_life.push_back({*t, *v});
    }
  }
  // Same rules as for the sizes, with a hex colour string as the second item.
  if (const Json* keys = key(value, "color"); keys && keys->as_array()) {
    d.color.clear();
    for (const Json& k : *keys->as_array()) {
      if (d.color.size() == kMaxKeysPerList) break;
      const Json::Array* items = k.as_array();
      if (!items || items->size() < 2) continue;
      auto t = (*items)[0].as_f32();
      const ostrel_json::String* c = (*items)[1].as_string();
      std::optional<Color> color = c ? parse_hex_color(*c) : std::nullopt;
      if (t && color) d.color.push_back({*t, *color});
    }
  }
  if (const Json* palette = key(value, "palette"); palette && palette->as_array()) {
    for (const Json& p : *palette->as_array()) {
      const ostrel_json::String* c = p.as_string();
      if (auto color = c ? parse_hex_color(*c) : std::nullopt) d.palette.push_back(*color);
    }
  }
  d.spin = range(value, "spin", d.spin);
  d.rotation = range(value, "rotation", d.rotation);
  d.direction = text(value, "direction", d.direction);
  d.texture = text(value, "texture", d.texture);
  const Json* blend = key(value, "blend");
  const ostrel_json::String* blend_text = blend ? blend->as_string() : nullptr;
  // Additive unless the file holds some other string: a missing or non-string value also counts as
  // "add", while a misspelt word turns it off.
  d.additive = !blend_text || *blend_text == "add";
  d.stretch = number(value, "stretch", d.stretch);
  if (const Json* max = key(value, "max"); max && max->as_f32()) {
    // Raised to 1 before truncation, so 0.5 and -4 both give one particle, never none.
    float m = std::max(*max->as_f32(), 1.0f);
    // A huge cap with a high rate would take all memory.
    d.max = std::min(truncate_unsigned<std::uint64_t>(m), kMaxParticlesPerEmitter);
  }
  if (const Json* motion = key(value, "motion"); motion && motion->is_object()) {
    d.motion_type = text(*motion, "type", d.motion_type);
    d.motion_radius = number(*motion, "radius", d.motion_radius);
    d.motion_speed = number(*motion, "speed", d.motion_speed);
  }
  return d;
}

// Fails in just two cases, no emitter list or too many emitters; problems inside an emitter turn
// into defaults. An empty list is valid and gives an effect without emitters.
ostrel_log::Result<EffectDefs> read_effect(const Json& document) {
  const Json* emitters = key(document, "emitters");
  if (!emitters || !emitters->as_array()) return ostrel_log::fail("a .particles file needs \"emitters\"");
  // Each emitter may hold its own cap of particles, so their number is what
  // a small file multiplies.
  if (emitters->as_array()->size() > kMaxEmittersPerEffect) {
    return ostrel_log::fail("{} emitters, more than the {} an effect may have", emitters->as_array()->size(),
                            kMaxEmittersPerEffect);
  }
  EffectDefs out;
  out.reserve(emitters->as_array()->size());
  for (const Json& e : *emitters->as_array()) out.push_back(read_emitter(e));
  return out;
}

}  // namespace ostrel_scene::particles
