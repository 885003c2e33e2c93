#pragma once
// JSON written in a test, parsed; a text that does not parse fails the test.

#include <gtest/gtest.h>

#include <string_view>

#include "ostrel_json/json.hpp"

namespace ostrel_ui::testing {

inline ostrel_json::Json json(std::string_view text) {
  auto j = ostrel_json::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : ostrel_json::Json();
}

}  // namespace ostrel_ui::testing
