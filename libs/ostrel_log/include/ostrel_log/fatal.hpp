#pragma once
// Fatal errors mark broken invariants: the message goes to standard error and
// the process aborts.

#include <string_view>

#include "ostrel_log/format.hpp"

namespace ostrel_log {

[[noreturn]] void fatal(std::string_view message);

template <class A0, class... A>
[[noreturn]] void fatal(std::string_view tmpl, const A0& first, const A&... rest) {
  fatal(std::string_view(format(tmpl, first, rest...)));
}

}  // namespace ostrel_log
