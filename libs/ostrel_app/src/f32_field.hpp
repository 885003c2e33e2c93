#pragma once
// The channel's and the recording's one reading of a float field.

#include <optional>
#include <string>
#include <string_view>

#include "ostrel_json/json.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_log/result.hpp"

namespace ostrel_app {

// A JSON number read into a 32-bit float, refused by its field as the
// component readers refuse one whose 32-bit value is not finite: an infinite
// scale, distance or mouse position would reach the tick and the input.
inline ostrel_log::Result<float> f32_field(const ostrel_json::Json& number, std::string_view field) {
  if (std::optional<float> f = number.as_f32()) return *f;
  std::string text;
  ostrel_log::write_shortest(text, number.as_number().value_or(0.0));
  return ostrel_log::fail("{}: expected a number within the 32-bit float range, got {}", field, text);
}

}  // namespace ostrel_app
