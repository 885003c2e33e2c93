#pragma once
// The one reading of a JSON number as f32 that the interface's file readers
// share.

#include <optional>

#include "ostrel_json/json.hpp"

namespace ostrel_ui {

// The value as f32; none when it is missing, not a number, or a number
// whose f32 value is not finite.
inline std::optional<float> json_f32(const ostrel_json::Json* value) {
  if (value == nullptr) return std::nullopt;
  return value->as_f32();
}

}  // namespace ostrel_ui
