#pragma once
// The one reading of a JSON number as f32 that the interface's file readers
// share.

#include <optional>

#include "ostrel_json/json.hpp"

namespace ostrel_ui {

// The value as f32; none when it is missing or not a number. A number past
// the f32 range becomes an infinity.
inline std::optional<float> json_f32(const ostrel_json::Json* value) {
  if (value == nullptr) return std::nullopt;
  auto n = value->as_number();
  if (!n) return std::nullopt;
  return static_cast<float>(*n);
}

}  // namespace ostrel_ui
