#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ostrel_assets/inflate.hpp"
#include "reference.hpp"

namespace {

using ostrel_assets::inflate::zlib_decompress;
using Bytes = std::vector<std::uint8_t>;

std::string error_of(const Bytes& stream, std::size_t expected = 1000) {
  auto result = zlib_decompress(stream, expected);
  return result ? std::string("ok") : result.error();
}

// Bits written first-bit-lowest, as DEFLATE reads them.
struct BitWriter {
  Bytes bytes;
  int used = 0;
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used == 0) bytes.push_back(0);
      bytes.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << used);
      used = (used + 1) % 8;
    }
  }
  // A Huffman code, most significant bit first.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) put((value >> i) & 1, 1);
  }
};

Bytes zlib_of(const BitWriter& w) {
  Bytes out(w.bytes.size() + 2);
  out[0] = 0x78;
  out[1] = 0x9C;
  std::copy(w.bytes.begin(), w.bytes.end(), out.begin() + 2);
  return out;
}

TEST(Inflate, RoundTripsEveryLevelAndStrategy) {
  std::mt19937 random(7);
  std::vector<Bytes> inputs;
  Bytes text;
  const std::string words[] = {"the ", "asset ", "decoder ", "reads ", "files ", "\n", "zelk "};
  while (text.size() < 200000) {
    const std::string& w = words[random() % 7];
    text.insert(text.end(), w.begin(), w.end());
  }
  inputs.push_back(text);
  Bytes noise(100000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  inputs.push_back(noise);
  inputs.push_back(Bytes(300000, 'a'));
  inputs.push_back(Bytes{42});
  for (const Bytes& input : inputs) {
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        Bytes stream = assets_test::zlib_compress(input, level, strategy);
        auto out = zlib_decompress(stream, input.size());
        ASSERT_TRUE(out) << level << " " << strategy << ": " << out.error();
        ASSERT_TRUE(std::equal(out->begin(), out->end(), input.begin(), input.end()))
            << level << " " << strategy;
      }
    }
  }
}

TEST(Inflate, StopsAtTheExpectedSize) {
  Bytes input(100000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * i);
  Bytes stream = assets_test::zlib_compress(input, 6, Z_DEFAULT_STRATEGY);
  auto shorter = zlib_decompress(stream, 1234);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(Bytes(shorter->begin(), shorter->end()), Bytes(input.begin(), input.begin() + 1234));
  auto longer = zlib_decompress(stream, 200000);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), input.size());
  // A missing checksum does not matter.
  auto cut = zlib_decompress(Bytes(stream.begin(), stream.end() - 4), input.size());
  ASSERT_TRUE(cut);
  EXPECT_EQ(Bytes(cut->begin(), cut->end()), input);
}

TEST(Inflate, HeaderErrors) {
  EXPECT_EQ(error_of({}), "empty zlib stream");
  EXPECT_EQ(error_of({0x78}), "short zlib stream");
  EXPECT_EQ(error_of({0x78, 0x9D}), "bad zlib header");
  EXPECT_EQ(error_of({0x79, 0x9C}), "zlib stream is not DEFLATE");
  EXPECT_EQ(error_of({0x78, 0xBB}), "zlib preset dictionaries are not supported");
  EXPECT_EQ(error_of({0x78, 0x9C}), "stored block length check failed");
  for (std::uint8_t flg : {0x01, 0x5E, 0x9C, 0xDA}) {
    Bytes stream = {0x78, flg, 0x03, 0x00};  // one empty fixed block
    EXPECT_EQ(error_of(stream), "ok") << int{flg};
  }
}

TEST(Inflate, BlockErrors) {
  BitWriter reserved;
  reserved.put(1, 1);
  reserved.put(3, 2);
  EXPECT_EQ(error_of(zlib_of(reserved)), "reserved DEFLATE block type");

  // Fixed block: literal 'a', then distance code 30.
  BitWriter far;
  far.put(1, 1);
  far.put(1, 2);
  far.code(0x30 + 'a', 8);
  far.code(0x01, 7);  // length symbol 257
  far.code(30, 5);
  EXPECT_EQ(error_of(zlib_of(far)), "bad Huffman code");

  BitWriter before;
  before.put(1, 1);
  before.put(1, 2);
  before.code(0x01, 7);  // length 3 with nothing produced
  before.code(0, 5);
  EXPECT_EQ(error_of(zlib_of(before)), "distance reaches before the start of the data");

  // Distance 1, length 258 after one literal.
  BitWriter run;
  run.put(1, 1);
  run.put(1, 2);
  run.code(0x30 + 'z', 8);
  run.code(0xC5, 8);  // symbol 285: length 258
  run.code(0, 5);
  run.code(0, 7);  // end of block
  auto out = zlib_decompress(zlib_of(run), 259);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(Bytes(out->begin(), out->end()), Bytes(259, 'z'));

  // Dynamic block whose first code-length symbol is 16.
  BitWriter repeat;
  repeat.put(1, 1);
  repeat.put(2, 2);
  repeat.put(0, 5);  // HLIT 257
  repeat.put(0, 5);  // HDIST 1
  repeat.put(0, 4);  // HCLEN 4: lengths for 16, 17, 18, 0
  repeat.put(1, 3);  // 16: length 1
  repeat.put(1, 3);  // 17: length 1
  repeat.put(0, 3);
  repeat.put(0, 3);
  repeat.code(0, 1);  // symbol 16
  EXPECT_EQ(error_of(zlib_of(repeat)), "length repeat with nothing before it");

  BitWriter overflow;
  overflow.put(1, 1);
  overflow.put(2, 2);
  overflow.put(0, 5);
  overflow.put(0, 5);
  overflow.put(0, 4);
  overflow.put(0, 3);  // 16 unused
  overflow.put(0, 3);  // 17 unused
  overflow.put(1, 3);  // 18: length 1
  overflow.put(1, 3);  // 0: length 1
  for (int i = 0; i < 3; ++i) {
    overflow.code(1, 1);   // symbol 18 (code 1; 0 is symbol 0)
    overflow.put(127, 7);  // 138 zeros
  }
  EXPECT_EQ(error_of(zlib_of(overflow)), "code lengths overflow");

  // Fixed block: literal/length symbol 286 (code 0xC6) exists in the fixed
  // table but means nothing.
  BitWriter literal;
  literal.put(1, 1);
  literal.put(1, 2);
  literal.code(0xC6, 8);
  EXPECT_EQ(error_of(zlib_of(literal)), "bad literal/length code");

  // Dynamic block with HLIT 258 and HDIST 32: symbols 256 and 257 get codes
  // 0 and 1, distance symbols 30 and 31 codes 0 and 1. Code-length codes:
  // 18 is "0", 0 is "10", 1 is "11".
  BitWriter distance;
  distance.put(1, 1);
  distance.put(2, 2);
  distance.put(1, 5);   // HLIT 258
  distance.put(31, 5);  // HDIST 32
  distance.put(14, 4);  // HCLEN 18: up to the length of symbol 1
  for (int length : {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) distance.put(length, 3);
  distance.code(0, 1);
  distance.put(127, 7);  // 138 zeros
  distance.code(0, 1);
  distance.put(107, 7);  // 118 zeros: 256 in all
  distance.code(3, 2);   // 256: length 1
  distance.code(3, 2);   // 257: length 1
  distance.code(0, 1);
  distance.put(19, 7);  // distance symbols 0 to 29: zeros
  distance.code(3, 2);
  distance.code(3, 2);
  distance.code(1, 1);  // symbol 257: length 3
  distance.code(0, 1);  // distance symbol 30
  EXPECT_EQ(error_of(zlib_of(distance)), "bad distance code");

  // A stored block of 100 bytes with none there: 8 zero bytes, then the end.
  EXPECT_EQ(error_of({0x78, 0x9C, 0x01, 0x64, 0x00, 0x9B, 0xFF}), "compressed data ends early");
}

TEST(Inflate, StoredAfterCompressedAndTableBuilder) {
  // A fixed block "ab" then a stored block "cd" then a fixed match back into it.
  BitWriter w;
  w.put(0, 1);
  w.put(1, 2);
  w.code(0x30 + 'a', 8);
  w.code(0x30 + 'b', 8);
  w.code(0, 7);
  w.put(0, 1);
  w.put(0, 2);
  while (w.used) w.put(0, 1);
  for (std::uint32_t b : {2u, 0u, 0xFDu, 0xFFu, std::uint32_t{'c'}, std::uint32_t{'d'}}) w.put(b, 8);
  w.put(1, 1);
  w.put(1, 2);
  w.code(0x01, 7);  // length 3
  w.code(2, 5);     // distance 3
  w.code(0, 7);
  auto out = zlib_decompress(zlib_of(w), 7);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(std::string(out->begin(), out->end()), "abcdbcd");

  // One code of length 1 decodes the bit 0 and rejects the bit 1.
  std::uint8_t lengths[2] = {1, 0};
  auto table = ostrel_assets::inflate::build_table(lengths);
  EXPECT_EQ(table.fast[0], 512);
  EXPECT_EQ(table.fast[1], 0);
}

}  // namespace
