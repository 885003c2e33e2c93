#pragma once
// Readable values in test failures instead of byte dumps.

#include <ostream>
#include <string>

#include "ostrel_math/math.hpp"

namespace ostrel_math {

template <class T>
requires requires(const T& v, std::string& s) {
  v.fmt(s);
}
void PrintTo(const T& value, std::ostream* os) {
  std::string text;
  value.fmt(text);
  *os << text;
}

}  // namespace ostrel_math
