#pragma once
// Small text helpers shared by the writer's parts.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel_shader::hlsl {

// The pieces joined, with one allocation.
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out += p;
  return out;
}

// An unsigned 32-bit decimal number; none for anything else, including
// values that do not fit (4294967296 is not 0).
inline std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Drops trailing "u" and "i" suffix letters.
inline std::string_view strip_int_suffixes(std::string_view text) {
  while (!text.empty() && (text.back() == 'u' || text.back() == 'i')) text.remove_suffix(1);
  return text;
}

// Columns and rows of "matCxR" or "matCxRf" with C and R from 2 to 4.
inline std::optional<std::pair<std::uint8_t, std::uint8_t>> matrix_shape(std::string_view n) {
  if (n.size() != 6 && n.size() != 7) return std::nullopt;
  if (!n.starts_with("mat") || n[4] != 'x') return std::nullopt;
  if (n[3] < '2' || n[3] > '4' || n[5] < '2' || n[5] > '4') return std::nullopt;
  if (n.size() == 7 && n[6] != 'f') return std::nullopt;
  return std::pair<std::uint8_t, std::uint8_t>(static_cast<std::uint8_t>(n[3] - '0'),
                                               static_cast<std::uint8_t>(n[5] - '0'));
}

}  // namespace ostrel_shader::hlsl
