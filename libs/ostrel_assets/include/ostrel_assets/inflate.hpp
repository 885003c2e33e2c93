#pragma once
// zlib streams (RFC 1950) of DEFLATE data (RFC 1951), whole in memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrel_assets/lib.hpp"
#include "ostrel_log/result.hpp"

namespace ostrel_assets::inflate {

using ostrel_log::Result;

// One canonical Huffman code. `fast` resolves codes of up to 9 bits from the
// next 9 input bits (first bit lowest): length * 512 + symbol, 0 for none.
struct HuffmanTable {
  std::array<std::uint16_t, 512> fast{};
  std::vector<std::uint16_t> symbols;      // by code length, then symbol
  std::array<std::uint16_t, 16> counts{};  // codes per length; [0] is 0
  // Where the canonical walk stands after 9 bits: codes longer than `fast`
  // covers go on from here.
  std::uint32_t first_after_9 = 0;
  std::uint32_t index_after_9 = 0;
};

// Code lengths 0 to 15 per symbol, 0 meaning unused. Never fails; the code is
// not checked for completeness.
HuffmanTable build_table(std::span<const std::uint8_t> lengths);

// Decompresses `stream`. Decoding stops as soon as `expected` bytes have been
// produced, so the result is never longer; it may be shorter.
Result<ByteBuffer> zlib_decompress(std::span<const std::uint8_t> stream, std::size_t expected);

// Bytes past the end of the output that zlib_decompress_into may overwrite
// (short copies are made in 8-byte pieces).
inline constexpr std::size_t kOutputSlack = 16;

// zlib_decompress into `out`: room for `expected` bytes and kOutputSlack
// more. Returns how many bytes were produced (at most `expected`).
Result<std::size_t> zlib_decompress_into(std::span<const std::uint8_t> stream, std::uint8_t* out,
                                         std::size_t expected);

}  // namespace ostrel_assets::inflate
