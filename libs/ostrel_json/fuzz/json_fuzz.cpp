// Any input either fails with a position inside it or reads to a value that
// the writer writes, compact and pretty, as text that reads back to the same
// tree (a number that is exactly a 32-bit float may come back as the 64-bit
// value nearest its 32-bit text; a non-finite number comes back as null).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel_json/json.hpp"

namespace {

using ostrel_json::Json;

bool same(const Json& a, const Json& b) {
  if (auto x = a.as_number()) {
    if (!std::isfinite(*x)) return b.is_null();
    auto y = b.as_number();
    return y && (*x == *y || static_cast<float>(*x) == static_cast<float>(*y));
  }
  if (a.kind() != b.kind()) return false;
  if (const Json::Array* items = a.as_array()) {
    const Json::Array& other = *b.as_array();
    if (items->size() != other.size()) return false;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (!same((*items)[i], other[i])) return false;
    }
    return true;
  }
  if (const Json::Object* members = a.as_object()) {
    const Json::Object& other = *b.as_object();
    if (members->size() != other.size()) return false;
    for (std::size_t i = 0; i < members->size(); ++i) {
      if ((*members)[i].first != other[i].first || !same((*members)[i].second, other[i].second)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = ostrel_json::parse(input);
  if (!value) {
    if (value.error().line == 0 || value.error().column == 0 || value.error().line > size + 1) std::abort();
    return 0;
  }
  for (bool pretty : {false, true}) {
    auto again = ostrel_json::parse(value->to_string(pretty));
    if (!again || !same(*value, *again)) std::abort();
  }
  return 0;
}
