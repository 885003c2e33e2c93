/*
 * A default Json is null; values built from a number, string or boolean keep their kind.
 */
#include "ostrel_json/json.hpp"

#include <gtest/gtest.h>

namespace ostrel_json {
namespace {

TEST(JsonValue, KindsAndAccess) {
  Json n;
  EXPECT_TRUE(n.is_null());
  EXPECT_EQ(Json(3).as_number(), 3.0);
  EXPECT_EQ(*Json("a").as_string(), "a");
  EXPECT_TRUE(Json(true).is_bool());
}

}  // namespace
}  // namespace ostrel_json
