#pragma once
// Message text for findings and errors: "{}" for any argument, "{:x}" for an
// integer in hexadecimal, numbers written as the engine's log writes them. The stand-in sits below the
// engine, so it cannot borrow the engine's formatter; this is all its messages need.

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

namespace d3d11_standin {

namespace text_detail {

struct Arg {
  const void* value;
  void (*write)(std::string& out, const void* value, bool hex);
};

template <std::integral T>
void write_integer(std::string& out, T value, bool hex) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, hex ? 16 : 10);
  out.append(buffer, end);
}

// Shortest text that reads back as the value, never with an exponent.
template <std::floating_point T>
void write_real(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, end);
}

template <class T>
Arg make_arg(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return {&value, [](std::string& o, const void* v, bool) {
              o += *static_cast<const bool*>(v) ? "true" : "false";
            }};
  } else if constexpr (std::is_same_v<U, char>) {
    return {&value, [](std::string& o, const void* v, bool) { o += *static_cast<const char*>(v); }};
  } else if constexpr (std::is_enum_v<U>) {
    return {&value, [](std::string& o, const void* v, bool hex) {
              write_integer(o, static_cast<std::underlying_type_t<U>>(*static_cast<const U*>(v)), hex);
            }};
  } else if constexpr (std::is_integral_v<U>) {
    return {&value, [](std::string& o, const void* v, bool hex) {
              write_integer(o, *static_cast<const U*>(v), hex);
            }};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {&value, [](std::string& o, const void* v, bool) { write_real(o, *static_cast<const U*>(v)); }};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return {&value,
            [](std::string& o, const void* v, bool) { o += std::string_view(*static_cast<const U*>(v)); }};
  } else {
    static_assert(std::is_integral_v<U>, "format: numbers, characters and text only");
  }
}

inline void format_args(std::string& out, std::string_view tmpl, const Arg* args, std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if ((c == '{' || c == '}') && i + 1 < tmpl.size() && tmpl[i + 1] == c) {
      out += c;
      ++i;
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    std::size_t close = tmpl.find('}', i);
    std::string_view spec =
        close == std::string_view::npos ? tmpl.substr(i) : tmpl.substr(i + 1, close - i - 1);
    if ((spec != "" && spec != ":x") || next >= count) {
      // A message template the code got wrong: a broken invariant.
      std::fprintf(stderr, "d3d11_standin: bad message template \"%.*s\"\n", static_cast<int>(tmpl.size()),
                   tmpl.data());
      std::abort();
    }
    args[next].write(out, args[next].value, spec == ":x");
    ++next;
    i = close;
  }
}

}  // namespace text_detail

template <class... A>
std::string format(std::string_view tmpl, const A&... args) {
  const text_detail::Arg list[] = {text_detail::make_arg(args)..., text_detail::Arg{nullptr, nullptr}};
  std::string out;
  text_detail::format_args(out, tmpl, list, sizeof...(A));
  return out;
}

}  // namespace d3d11_standin
