#pragma once
// Failures are values: a Result holds the value or a message text. A caller
// that passes a failure on prefixes its own context as "{}: {}".

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel_log/format.hpp"

namespace ostrel_log {

template <class T = void>
using Result = std::expected<T, std::string>;

using Failure = std::unexpected<std::string>;

// A failure whose message is taken as it stands.
inline Failure fail(std::string message) { return Failure(std::move(message)); }

// A failure whose message is formatted from a template.
template <class A0, class... A>
Failure fail(std::string_view tmpl, const A0& first, const A&... rest) {
  return Failure(format(tmpl, first, rest...));
}

// Passes a result on with the caller's context: "{context}: {message}".
//   return with_context(path, read(path));
template <class T>
Result<T> with_context(std::string_view context, Result<T> result) {
  if (!result) {
    std::string message;
    message.reserve(context.size() + 2 + result.error().size());
    message += context;
    message += ": ";
    message += result.error();
    result.error() = std::move(message);
  }
  return result;
}

}  // namespace ostrel_log
