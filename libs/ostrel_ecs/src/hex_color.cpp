/*
 * Turns a hex colour string into a Color in linear light. read_hex_color strips the prefix,
 * gathers the digits into one integer and then lets the digit count decide how that integer is cut
 * into channels. Red, green and blue pass through the sRGB curve, while alpha is only scaled to
 * 0..1. Refusals come back as a failed Result that quotes the whole input.
 */
#include "ostrel_ecs/hex_color.hpp"

#include <cmath>

namespace ostrel_ecs::component {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

float srgb_to_linear(std::uint32_t byte) {
  float c = static_cast<float>(byte) / 255.0f;
  if (c <= 0.04045f) return c / 12.92f;
  return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

ostrel_log::Result<ostrel_math::Color> read_hex_color(std::string_view text, HexForms forms) {
  std::string_view digits = text;
  while (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  // One plus is accepted, and only after the hashes: '#+ff8800' reads, but '+#ff8800' stops at
  // '#', which is no digit.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return ostrel_log::fail("'{}' is not a hex colour", text);
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return ostrel_log::fail("'{}' is not a hex colour", text);
    value = value * 16 + static_cast<std::uint64_t>(d);
    // Checked after each digit, so value is below 2^36 here and cannot wrap. Leading zeros pass
    // and are left to the length test.
    if (value > 0xFFFFFFFFull) return ostrel_log::fail("'{}' is not a hex colour", text);
  }
  std::uint32_t r, g, b, a = 255;
  if (digits.size() == 6) {
    r = (value >> 16) & 0xFF;
    g = (value >> 8) & 0xFF;
    b = value & 0xFF;
  } else if (digits.size() == 8) {
    r = (value >> 24) & 0xFF;
    g = (value >> 16) & 0xFF;
    b = (value >> 8) & 0xFF;
    a = value & 0xFF;
  } else if (digits.size() == 3 && forms == HexForms::ShortToo) {
    // Times 17 doubles the digit: 0x8 becomes 0x88 and 0xf becomes 0xff.
    r = ((value >> 8) & 0xF) * 17;
    g = ((value >> 4) & 0xF) * 17;
    b = (value & 0xF) * 17;
  } else {
    return ostrel_log::fail("'{}' is not a hex colour like #ff8800", text);
  }
  return ostrel_math::Color{srgb_to_linear(r), srgb_to_linear(g), srgb_to_linear(b),
                            static_cast<float>(a) / 255.0f};
}

}  // namespace ostrel_ecs::component
