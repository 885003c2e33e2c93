/*
 * Writes recorded frames and window events as JSON and reads them back. Reading runs from
 * frames_from_json through FrameRecord::from_json to read_event, and writing takes the mirrored
 * path through recording_json, to_json and event_to_json. Unreadable events are dropped on the way
 * in, while a number that does not fit a float refuses the whole recording. Key names, omitted
 * defaults and the hash text form a contract between the two directions, so a change on one side
 * needs its match on the other.
 */
#include "ostrel_app/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

#include "f32_field.hpp"

namespace ostrel_app {

using ostrel_json::Json;
using ostrel_log::Result;
namespace ev = ostrel_platform::win32::events;

namespace {

// Surrogates and values past U+10FFFF have no UTF-8 form and become U+FFFD. Each further byte
// carries six bits: U+00E9 gives C3 A9.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The first character of a JSON string's text (which is UTF-8).
std::uint32_t first_code_point(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  // Reads byte 0 without a check, so the text must not be empty; read_event tests that before the
  // call.
  std::uint32_t c = b(0);
  if (c < 0x80) return c;
  // The lead byte tells the length, and a text shorter than that gives U+FFFD. For E2 82 AC the
  // length is 3, the lead leaves 2, and two six-bit steps build 0x20AC.
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  if (s.size() < len) return 0xFFFD;
  std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

std::string_view button_word(ostrel_platform::MouseButton button) {
  switch (button) {
    case ostrel_platform::MouseButton::Left:
      return "left";
    case ostrel_platform::MouseButton::Right:
      return "right";
    case ostrel_platform::MouseButton::Middle:
      return "middle";
  }
  return "left";
}

// A missing member and one that is not a bool both read as false, which lets the writer leave out
// false flags.
bool flag(const Json& value, std::string_view key) {
  const Json* member = value.get(key);
  return member && member->as_bool().value_or(false);
}

// The event, none for one that is not readable, or the refusal of a number
// out of the float range.
Result<std::optional<WindowEvent>> read_event(const Json& value) {
  using Read = std::optional<WindowEvent>;
  const Json::Object* members = value.as_object();
  if (!members || members->empty()) return Read();
  bool down = flag(value, "down");
  // The tests run in a fixed order and the first fitting member decides. A string key with an
  // unknown name ends the read at once, even if other members follow.
  if (const Json* key = value.get("key"); key && key->is_string()) {
    ostrel_platform::Key k = ostrel_platform::key_from_name(*key->as_string());
    if (k == ostrel_platform::Key::None) return Read();
    return Read(ev::Key{k, down, flag(value, "repeat")});
  }
  if (const Json* mouse = value.get("mouse")) {
    const Json::Array* xy = mouse->as_array();
    // A short or non-numeric pair is merely unreadable; numbers that f32_field refuses are an
    // error instead.
    if (!xy || xy->size() < 2 || !(*xy)[0].is_number() || !(*xy)[1].is_number()) return Read();
    auto x = f32_field((*xy)[0], "mouse");
    if (!x) return ostrel_log::Failure(std::move(x.error()));
    auto y = f32_field((*xy)[1], "mouse");
    if (!y) return ostrel_log::Failure(std::move(y.error()));
    return Read(ev::MouseMove{*x, *y});
  }
  if (const Json* button = value.get("button"); button && button->is_string()) {
    const std::string& word = *button->as_string();
    ostrel_platform::MouseButton b;
    if (word == "left") {
      b = ostrel_platform::MouseButton::Left;
    } else if (word == "right") {
      b = ostrel_platform::MouseButton::Right;
    } else if (word == "middle") {
      b = ostrel_platform::MouseButton::Middle;
    } else {
      return Read();
    }
    return Read(ev::MouseButton{b, down});
  }
  if (const Json* wheel = value.get("wheel"); wheel && wheel->is_number()) {
    auto notches = f32_field(*wheel, "wheel");
    if (!notches) return ostrel_log::Failure(std::move(notches.error()));
    return Read(ev::Wheel{*notches});
  }
  if (const Json* focus = value.get("focus"); focus && focus->is_bool()) {
    return Read(ev::Focus{*focus->as_bool()});
  }
  if (const Json* text = value.get("text"); text && text->is_string() && !text->as_string()->empty()) {
    return Read(ev::Char{first_code_point(*text->as_string())});
  }
  // An object with none of the members above, such as the close event that event_to_json writes,
  // reads as no event.
  return Read();
}

}  // namespace

namespace record {

Json event_to_json(const WindowEvent& event) {
  Json o = Json::object();
  if (const auto* e = std::get_if<ev::Key>(&event)) {
    o.set("key", ostrel_platform::name(e->key));
    o.set("down", e->down);
    if (e->repeat) o.set("repeat", true);
  } else if (const auto* e = std::get_if<ev::MouseMove>(&event)) {
    o.set("mouse", Json::array({Json(e->x), Json(e->y)}));
  } else if (const auto* e = std::get_if<ev::MouseButton>(&event)) {
    o.set("button", button_word(e->button));
    o.set("down", e->down);
  } else if (const auto* e = std::get_if<ev::Wheel>(&event)) {
    o.set("wheel", e->notches);
  } else if (const auto* e = std::get_if<ev::Char>(&event)) {
    std::string text;
    append_utf8(e->code_point, text);
    o.set("text", std::move(text));
  } else if (const auto* e = std::get_if<ev::Focus>(&event)) {
    o.set("focus", e->focused);
  } else if (std::holds_alternative<ev::Close>(event)) {
    o.set("close", true);
  }
  // An event of a kind not listed above stays an empty object, which read_event takes as no event.
  return o;
}

// Folds a refused number and an unreadable event into the same empty result; the frame reader
// calls read_event directly to keep the error.
std::optional<WindowEvent> event_from_json(const Json& value) {
  auto read = read_event(value);
  return read ? std::move(*read) : std::nullopt;
}

// Fills sixteen digits from the right, so leading zeros stay and the width is fixed: 0x2A ends in
// "2a" after fourteen zeros.
std::string hash_text(std::uint64_t hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
    hash >>= 4;
  }
  return out;
}

// Returns 0 for a hash that is missing, not a string, empty, malformed or wider than 64 bits, so a
// recorded 0 cannot be told from these.
std::uint64_t read_hash(const Json* value) {
  if (!value || !value->is_string()) return 0;
  std::string_view text = *value->as_string();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t out = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  // The whole text must be consumed: "12x" stops at the x and counts as malformed, not as 0x12.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

double clamp_dt(double dt) {
  if (!(dt >= 0.0)) return 0.0;  // NaN too
  return dt > kMaxDt ? kMaxDt : dt;
}

// Finds a step length that survives writing and parsing unchanged, by trying the round trip
// itself, so that a replay can step by the same value as the live run.
double recordable_dt(double dt) {
  // The writer gives a value that is exactly a 32-bit float that float's
  // shortest digits, which read back as a different 64-bit value; one step
  // toward zero leaves the float grid and writes with 64-bit digits.
  for (int i = 0; i < 4; ++i) {
    Json written(dt);
    auto back = ostrel_json::parse(written.to_string());
    if (back && back->as_number() == dt) return dt;
    dt = std::nextafter(dt, 0.0);
  }
  return dt;
}

// The first bad frame fails the whole list, and its position goes into the message. An empty list
// is a valid recording.
Result<std::vector<FrameRecord>> frames_from_json(const Json& recording) {
  const Json* frames = recording.get("frames");
  const Json::Array* list = frames ? frames->as_array() : nullptr;
  if (!list) return ostrel_log::fail("the recording has no frames (ask for it with full: true)");
  std::vector<FrameRecord> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto frame = FrameRecord::from_json((*list)[i], i);
    if (!frame) return ostrel_log::Failure(std::move(frame.error()));
    out.push_back(std::move(*frame));
  }
  return out;
}

// Without full, only the rate and the frame count are written, and frames_from_json refuses such a
// summary.
Json recording_json(const Recording& recording, float fixed_hz, bool full) {
  Json o = Json::object();
  o.set("fixed_hz", fixed_hz);
  o.set("frames_recorded", recording.frames.size());
  if (full) {
    Json::Array frames;
    frames.reserve(recording.frames.size());
    for (const FrameRecord& f : recording.frames) frames.push_back(f.to_json());
    o.set("frames", Json(std::move(frames)));
  }
  return o;
}

}  // namespace record

// Members at their resting value are left out, and the reader then keeps what a new FrameRecord
// starts with. Those starting values must therefore agree with the ones skipped here.
Json FrameRecord::to_json() const {
  Json o = Json::object();
  o.set("dt", dt);
  if (paused) o.set("paused", true);
  if (scale != 1.0f) o.set("scale", scale);
  if (steps != 0) o.set("steps", steps);
  if (!events.empty()) {
    Json::Array list;
    list.reserve(events.size());
    for (const WindowEvent& e : events) list.push_back(record::event_to_json(e));
    o.set("events", Json(std::move(list)));
  }
  if (!edits.empty()) o.set("edits", Json(edits));
  o.set("hash", record::hash_text(hash));
  return o;
}

// Only dt is required. Other members of the wrong type are ignored, but a scale or event number
// out of float range fails the frame.
Result<FrameRecord> FrameRecord::from_json(const Json& value, std::size_t index) {
  const Json* dt = value.get("dt");
  if (!value.is_object() || !dt || !dt->is_number()) return ostrel_log::fail("frame {}: no dt", index);
  FrameRecord r;
  // A foreign recording must not feed the accumulator a NaN or a stall.
  r.dt = record::clamp_dt(*dt->as_number());
  r.paused = flag(value, "paused");
  if (const Json* scale = value.get("scale"); scale && scale->is_number()) {
    auto read = f32_field(*scale, "scale");
    if (!read) return ostrel_log::fail("frame {}: {}", index, read.error());
    r.scale = *read;
  }
  if (const Json* steps = value.get("steps")) {
    // The cut to 32 bits comes before the cap, so 4294967297 turns into 1 and is then compared
    // with the limit. A number that is not whole leaves the steps alone.
    Json::U64 n = steps->as_u64();
    // The low 32 bits, held to what a live frame can have pending: a foreign
    // recording must not hold the main thread for longer than a live run.
    if (n.whole) r.steps = std::min(static_cast<std::uint32_t>(n.value), kMaxSingleSteps);
  }
  if (const Json* events = value.get("events"); events && events->is_array()) {
    const Json::Array& list = *events->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto read = read_event(list[i]);
      if (!read) return ostrel_log::fail("frame {}: event {}: {}", index, i, read.error());
      // Unreadable events are skipped, so the list can be shorter than the JSON one; the index in
      // the error above counts JSON entries.
      if (*read) r.events.push_back(std::move(**read));
    }
  }
  // Edits are copied as raw JSON without a look at their content, so whoever applies them has to
  // check them.
  if (const Json* edits = value.get("edits"); edits && edits->is_array()) r.edits = *edits->as_array();
  r.hash = record::read_hash(value.get("hash"));
  return r;
}

}  // namespace ostrel_app
