/*
 * Parses templates and writes the arguments into them. vformat_to copies literal text, has
 * parse_spec read each placeholder and calls the writer stored in the argument. The writers append
 * to the output first and then pad from the remembered start, numbers through pad_number and text
 * through pad_from. A malformed template or a missing argument ends the process through fatal.
 */
#include "ostrel_log/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ostrel_log/fatal.hpp"

namespace ostrel_log {
namespace {

// Reads the parts in their fixed order, each optional: "*>8.3f" gives fill '*', align '>', width
// 8, precision 3 and type 'f'.
void parse_spec(std::string_view text, FormatSpec& spec) {
  std::size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
  // The second character is tested first so that an align sign can itself be the fill: "<>5" fills
  // with '<' and aligns right.
  if (text.size() >= 2 && is_align(text[1])) {
    spec.fill = text[0];
    spec.align = text[1];
    i = 2;
  } else if (!text.empty() && is_align(text[0])) {
    spec.align = text[0];
    i = 1;
  }
  // A leading 0 is a flag and not part of the width: "08" means zero padding to width 8.
  if (i < text.size() && text[i] == '0') {
    spec.zero = true;
    ++i;
  }
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    spec.width = spec.width * 10 + (text[i++] - '0');
  if (i < text.size() && text[i] == '.') {
    spec.precision = 0;
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      spec.precision = spec.precision * 10 + (text[i++] - '0');
  }
  if (i < text.size()) spec.type = text[i++];
  // Anything left after the type letter is an error. The message is joined by hand, so its braces
  // are not parsed as a template.
  if (i != text.size()) fatal("format: bad placeholder '{" + std::string(text) + "}'");
}

// Pads a number written from `start`; zero padding goes after the sign.
void pad_number(std::string& out, std::size_t start, const FormatSpec& spec) {
  std::size_t len = out.size() - start;
  if (len >= spec.width) return;
  // An explicit alignment overrides zero padding. Without one, -42 under "{:06}" becomes "-00042".
  if (spec.zero && !spec.align) {
    std::size_t at = start + (out[start] == '-' ? 1 : 0);
    out.insert(at, spec.width - len, '0');
    return;
  }
  detail::pad_from(out, start, spec, '>');
}

}  // namespace

namespace detail {

// Width counts bytes, and longer text is left whole. When centering, an odd space goes to the
// right: a pad of 5 puts 2 before and 3 after.
void pad_from(std::string& out, std::size_t start, const FormatSpec& spec, char default_align) {
  std::size_t len = out.size() - start;
  if (len >= spec.width) return;
  std::size_t pad = spec.width - len;
  char align = spec.align ? spec.align : default_align;
  if (align == '<') {
    out.append(pad, spec.fill);
  } else if (align == '>') {
    out.insert(start, pad, spec.fill);
  } else {
    out.insert(start, pad / 2, spec.fill);
    out.append(pad - pad / 2, spec.fill);
  }
}

void write_unsigned(std::string& out, unsigned long long value, const FormatSpec& spec) {
  int base = 10;
  bool upper = false;
  switch (spec.type) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::size_t start = out.size();
  // Base 2 is the longest case, 64 digits for a 64-bit value, so to_chars has room.
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
  // to_chars writes lowercase letters, so 'X' needs this pass.
  if (upper) {
    for (char* c = buf; c != end; ++c) {
      if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    }
  }
  out.append(buf, end);
  pad_number(out, start, spec);
}

void write_signed(std::string& out, long long value, const FormatSpec& spec) {
  std::size_t start = out.size();
  unsigned long long magnitude = static_cast<unsigned long long>(value);
  if (value < 0) {
    out += '-';
    // Subtracting as unsigned also works for the smallest long long, whose positive value does not
    // fit the signed type.
    magnitude = 0 - magnitude;
  }
  FormatSpec inner = spec;
  // The digits must not be padded by themselves, or the spaces would land between sign and number;
  // pad_number below handles sign and digits together.
  inner.width = 0;
  write_unsigned(out, magnitude, inner);
  pad_number(out, start, spec);
}

void write_double(std::string& out, double value, const FormatSpec& spec) {
  std::size_t start = out.size();
  // Precision has no meaning for infinity and NaN, so they take the write_shortest path.
  if (spec.precision >= 0 && std::isfinite(value)) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, spec.precision);
    // Fails when the digits exceed the buffer, as with a precision of 500; the shortest text is
    // written instead.
    if (ec == std::errc()) {
      out.append(buf, end);
    } else {
      write_shortest(out, value);
    }
  } else {
    write_shortest(out, value);
  }
  pad_number(out, start, spec);
}

void write_float(std::string& out, float value, const FormatSpec& spec) {
  // With a precision, widening to double is exact and harmless. Without one the value must stay a
  // float, or the longer double digits would appear.
  if (spec.precision >= 0) {
    write_double(out, value, spec);
    return;
  }
  std::size_t start = out.size();
  write_shortest(out, value);
  pad_number(out, start, spec);
}

void write_text(std::string& out, std::string_view value, const FormatSpec& spec) {
  std::size_t start = out.size();
  // For text, precision is a maximum length in bytes: "{:.3}" of "hello" gives "hel".
  if (spec.precision >= 0 && value.size() > static_cast<std::size_t>(spec.precision)) {
    value = value.substr(0, static_cast<std::size_t>(spec.precision));
  }
  out += value;
  pad_from(out, start, spec, '<');
}

void write_bool(std::string& out, bool value, const FormatSpec& spec) {
  write_text(out, value ? "true" : "false", spec);
}

void write_char(std::string& out, char value, const FormatSpec& spec) {
  write_text(out, std::string_view(&value, 1), spec);
}

void vformat_to(std::string& out, std::string_view tmpl, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t brace = tmpl.find_first_of("{}", i);
    if (brace == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, brace - i));
    // A doubled brace gives one literal brace: "{{" writes "{" and takes no argument.
    if (brace + 1 < tmpl.size() && tmpl[brace + 1] == tmpl[brace]) {
      out += tmpl[brace];
      i = brace + 2;
      continue;
    }
    // A lone '}' here has no opening brace, because a placeholder's own '}' is skipped together
    // with it below.
    if (tmpl[brace] == '}') fatal("format: unmatched '}' in \"" + std::string(tmpl) + "\"");
    std::size_t close = tmpl.find('}', brace);
    if (close == std::string_view::npos) fatal("format: unmatched '{' in \"" + std::string(tmpl) + "\"");
    std::string_view inside = tmpl.substr(brace + 1, close - brace - 1);
    FormatSpec spec;
    if (!inside.empty()) {
      if (inside[0] != ':') fatal("format: bad placeholder in \"" + std::string(tmpl) + "\"");
      parse_spec(inside.substr(1), spec);
    }
    // Placeholders take arguments strictly in order; running out is fatal, while surplus arguments
    // are not looked at.
    if (next >= args.size())
      fatal("format: more placeholders than arguments in \"" + std::string(tmpl) + "\"");
    args[next].write(out, args[next].value, spec);
    ++next;
    i = close + 1;
  }
}

}  // namespace detail
}  // namespace ostrel_log
