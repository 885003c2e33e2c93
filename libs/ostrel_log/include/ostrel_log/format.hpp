/*
 * Turns a template and its arguments into text. format and format_to wrap each argument in an Arg,
 * an address paired with a writer that make_arg picks from the type at compile time. vformat_to,
 * which is no template, then parses the text once and calls the writers in order. The Args own
 * nothing, so they are valid only while the arguments live.
 */
#pragma once
// A small "{}" formatter: this compiler has no <format>.
//
// Placeholders: "{}" or "{:[[fill]align][0][width][.precision][type]}" with
// align one of < > ^, type one of d x X b (integers) or f (floats).
// "{{" and "}}" are literal braces. A type formats itself through a member
// `void fmt(std::string& out) const`.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel_log {

// The defaults stand for "not given"; precision uses -1 because 0 is a real request. "{:>8.2f}"
// gives align '>', width 8, precision 2 and type 'f', while "{:04x}" gives zero, width 4 and type
// 'x'.
struct FormatSpec {
  char fill = ' ';
  char align = 0;  // '<', '>', '^' or 0 for the kind's default
  bool zero = false;
  std::uint32_t width = 0;
  int precision = -1;
  char type = 0;
};

// Appends the shortest decimal text that reads back as exactly `value`,
// laid out positionally (never with an exponent). "inf", "-inf" or "NaN"
// for non-finite values.
void write_shortest(std::string& out, double value);
// Needs fewer digits than the double overload: 0.1f gives "0.1" here, but "0.10000000149011612"
// once widened.
void write_shortest(std::string& out, float value);

// The same text into a buffer of at least kShortestMax characters; returns
// its length.
inline constexpr std::size_t kShortestMax = 400;  // "-0.", 323 zeros, 17 digits
// No size is passed, so the caller must make sure that the buffer is large enough.
std::size_t write_shortest(char* out, double value);
std::size_t write_shortest(char* out, float value);

namespace detail {

// Erases the argument's type: write casts value back to the type that make_arg saw, so the two
// must stay paired.
struct Arg {
  const void* value;
  void (*write)(std::string& out, const void* value, const FormatSpec& spec);
};

void write_signed(std::string& out, long long value, const FormatSpec& spec);
void write_unsigned(std::string& out, unsigned long long value, const FormatSpec& spec);
void write_double(std::string& out, double value, const FormatSpec& spec);
void write_float(std::string& out, float value, const FormatSpec& spec);
void write_text(std::string& out, std::string_view value, const FormatSpec& spec);
void write_bool(std::string& out, bool value, const FormatSpec& spec);
void write_char(std::string& out, char value, const FormatSpec& spec);
void pad_from(std::string& out, std::size_t start, const FormatSpec& spec, char default_align);

// fmt must be callable on a const object. It receives no FormatSpec, so make_arg can apply just
// the padding afterwards.
template <class T>
concept SelfFormatting = requires(const T& v, std::string& out) {
  v.fmt(out);
};

// The order of the branches matters. bool and char are integral types too and would print as
// numbers if the integer branches came first. Likewise const char* must reach the string_view
// branch before the pointer branch, or its address would be printed.
template <class T>
Arg make_arg(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              write_bool(o, *static_cast<const bool*>(v), s);
            }};
  } else if constexpr (std::is_same_v<U, char>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              write_char(o, *static_cast<const char*>(v), s);
            }};
  } else if constexpr (std::is_enum_v<U>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              // An enum prints as its underlying number, signed or unsigned to match.
              auto raw = static_cast<std::underlying_type_t<U>>(*static_cast<const U*>(v));
              if constexpr (std::is_signed_v<decltype(raw)>) {
                write_signed(o, raw, s);
              } else {
                write_unsigned(o, raw, s);
              }
            }};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              write_signed(o, *static_cast<const U*>(v), s);
            }};
  } else if constexpr (std::is_integral_v<U>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              write_unsigned(o, *static_cast<const U*>(v), s);
            }};
  } else if constexpr (std::is_same_v<U, float>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              write_float(o, *static_cast<const float*>(v), s);
            }};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              write_double(o, static_cast<double>(*static_cast<const U*>(v)), s);
            }};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              write_text(o, std::string_view(*static_cast<const U*>(v)), s);
            }};
  } else if constexpr (std::is_pointer_v<U>) {
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              // The spec is copied to force hex digits. "0x" is written before write_unsigned
              // notes its start, so width counts the digits alone: "{:08}" of address 0x1f gives
              // 0x0000001f.
              FormatSpec hex = s;
              hex.type = 'x';
              o += "0x";
              write_unsigned(o, reinterpret_cast<std::uintptr_t>(*static_cast<const U*>(v)), hex);
            }};
  } else {
    static_assert(SelfFormatting<U>, "format: the type has no fmt(std::string&) member");
    return {&value, [](std::string& o, const void* v, const FormatSpec& s) {
              // Remembers where the text begins, so that padding leaves earlier output alone.
              std::size_t start = o.size();
              static_cast<const U*>(v)->fmt(o);
              pad_from(o, start, s, '<');
            }};
  }
}

void vformat_to(std::string& out, std::string_view tmpl, std::span<const Arg> args);

}  // namespace detail

template <class... A>
void format_to(std::string& out, std::string_view tmpl, const A&... args) {
  // The extra empty Arg keeps the array from having zero length when there are no arguments; the
  // span's count leaves it out.
  const detail::Arg list[] = {detail::make_arg(args)..., detail::Arg{nullptr, nullptr}};
  detail::vformat_to(out, tmpl, std::span<const detail::Arg>(list, sizeof...(A)));
}

template <class... A>
std::string format(std::string_view tmpl, const A&... args) {
  std::string out;
  format_to(out, tmpl, args...);
  return out;
}

}  // namespace ostrel_log
