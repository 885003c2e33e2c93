#pragma once
// The frame recording: what went into each frame's tick and the physics
// state hash after it, and its JSON form both ways.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_platform/win32.hpp"

namespace ostrel_app {

using ostrel_platform::win32::WindowEvent;

// Single steps pending at once, however they are asked for (the "step"
// command, repeated, or a recorded frame).
inline constexpr std::uint32_t kMaxSingleSteps = 10000;

// One recorded frame.
struct FrameRecord {
  double dt = 0.0;  // the real dt the tick received (at most 0.25)
  bool paused = false;
  float scale = 1.0f;
  std::uint32_t steps = 0;          // single steps the tick ran (at most kMaxSingleSteps)
  std::vector<WindowEvent> events;  // every event but resizes
  ostrel_json::Json::Array edits;
  std::uint64_t hash = 0;  // after the tick; 0: none recorded

  // {"dt", "paused"?, "scale"?, "steps"?, "events"?, "edits"?, "hash"}
  ostrel_json::Json to_json() const;
  // Element `index` of a recording's "frames"; fails without a "dt", and on
  // a time scale, mouse position or wheel whose 32-bit value is not finite.
  static ostrel_log::Result<FrameRecord> from_json(const ostrel_json::Json& value, std::size_t index);
};

struct Recording {
  std::vector<FrameRecord> frames;
};

namespace record {

inline constexpr double kMaxDt = 0.25;

ostrel_json::Json event_to_json(const WindowEvent& event);
// None for a value that is not a readable event (a close among them, and a
// mouse position or wheel whose 32-bit value is not finite).
std::optional<WindowEvent> event_from_json(const ostrel_json::Json& value);

// Every frame of a recording object's "frames".
ostrel_log::Result<std::vector<FrameRecord>> frames_from_json(const ostrel_json::Json& recording);

// {"fixed_hz", "frames_recorded", "frames" (only when `full`)}.
ostrel_json::Json recording_json(const Recording& recording, float fixed_hz, bool full);

// 16 lower-case hexadecimal digits.
std::string hash_text(std::uint64_t hash);
// Hexadecimal digits of either case after an optional "+", fitting in 64
// bits; 0 for anything else.
std::uint64_t read_hash(const ostrel_json::Json* value);

// A dt as a recording may feed it to a tick: not finite or below 0 is 0,
// above 0.25 is 0.25.
double clamp_dt(double dt);

// The dt nearest to `dt` whose JSON text reads back as the same 64-bit
// value; the frame ticks with it, so a replay from JSON equals one from
// memory.
double recordable_dt(double dt);

}  // namespace record
}  // namespace ostrel_app
