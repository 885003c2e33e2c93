/*
 * Checks the image decoder in two ways: against libpng, pixel by pixel, and against exact error
 * messages. Valid input comes from the suite folder or from libpng_encode, and both decoders get
 * the same bytes. Input libpng would not write, such as a missing header or a bad filter byte, is
 * put together with PngBuilder, whose chunks land in the file in the order of the calls. Failures
 * go through decode_error, which turns a result into one string to compare.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel_assets/lib.hpp"
#include "ostrel_assets/png.hpp"
#include "reference.hpp"

namespace {

using ostrel_assets::Image;
namespace fs = std::filesystem;

// A missing folder makes directory_iterator throw, so the suite tests fail instead of passing with
// nothing checked.
const fs::path kSuite = fs::path(OSTREL_TESTDATA) / "pngsuite";

// PNG stores its integers with the high byte first: 16385 is 0x4001 and becomes 00 00 40 01.
std::vector<std::uint8_t> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A PNG assembled chunk by chunk (CRCs left zero: they are not read).
struct PngBuilder {
  std::vector<std::uint8_t> bytes;

  PngBuilder() {
    static const std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    bytes.assign(kSignature, kSignature + 8);
  }

  // The length field counts the data alone, without type or CRC. `type` must have at least four
  // characters; exactly four are copied, so the terminating zero stays out. Returning the builder
  // lets calls be chained in file order.
  PngBuilder& chunk(const char* type, const std::vector<std::uint8_t>& data) {
    auto length = be32(static_cast<std::uint32_t>(data.size()));
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), type, type + 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), 4, 0);
    return *this;
  }
  // Nothing is checked here, so tests can write headers that a decoder has to refuse. The data
  // comes to 13 bytes: two sizes of four, then depth, colour type, compression, filter method and
  // interlace.
  PngBuilder& ihdr(std::uint32_t w, std::uint32_t h, int depth, int type, int interlace = 0) {
    auto data = be32(w);
    auto hh = be32(h);
    data.insert(data.end(), hh.begin(), hh.end());
    data.push_back(static_cast<std::uint8_t>(depth));
    data.push_back(static_cast<std::uint8_t>(type));
    data.push_back(0);
    data.push_back(0);
    data.push_back(static_cast<std::uint8_t>(interlace));
    return chunk("IHDR", data);
  }
  // Filtered rows, compressed by zlib.
  PngBuilder& idat(const std::vector<std::uint8_t>& filtered) {
    return chunk("IDAT", assets_test::zlib_compress(filtered, 6, 0));
  }
  PngBuilder& iend() { return chunk("IEND", {}); }
};

// Success gives the word "decoded", so a test that expects a message fails with readable text when
// the bytes decode after all.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  auto result = ostrel_assets::image::decode(bytes);
  return result ? std::string("decoded") : result.error();
}

TEST(PngSuite, EveryValidFileMatchesLibpng) {
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(kSuite)) {
    std::string name = entry.path().filename().string();
    // Names starting with x are the damaged files, which the next test covers.
    if (entry.path().extension() != ".png" || name[0] == 'x') continue;
    auto bytes = assets_test::read_file(entry.path());
    auto reference = assets_test::libpng_decode(bytes);
    ASSERT_TRUE(reference) << name;
    auto ours = ostrel_assets::image::decode(bytes);
    ASSERT_TRUE(ours) << name << ": " << ours.error();
    EXPECT_EQ(ours->width, reference->width) << name;
    EXPECT_EQ(ours->height, reference->height) << name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pixel buffers.
    EXPECT_TRUE(ours->pixels == reference->pixels) << name;
    ++compared;
  }
  // Guards against a folder that is only partly there, where the loop would pass after comparing
  // few files.
  EXPECT_GE(compared, 160);
}

TEST(PngSuite, CorruptFilesFailWithAMessage) {
  // The suite's two files whose only fault is a chunk CRC decode: CRCs are not
  // read.
  const std::vector<std::string> crc_only = {"xcsn0g01.png", "xhdn0g08.png"};
  int failed = 0;
  for (const auto& entry : fs::directory_iterator(kSuite)) {
    std::string name = entry.path().filename().string();
    if (name[0] != 'x') continue;
    auto result = ostrel_assets::image::decode(assets_test::read_file(entry.path()));
    if (std::find(crc_only.begin(), crc_only.end(), name) != crc_only.end()) {
      EXPECT_TRUE(result) << name;
      continue;
    }
    ASSERT_FALSE(result) << name;
    EXPECT_FALSE(result.error().empty());
    EXPECT_NE(result.error().back(), '.') << name;
    // Counts just the files that were refused; the two that differ by CRC have left the loop turn
    // before this.
    ++failed;
  }
  EXPECT_EQ(failed, 12);
}

TEST(PngSuite, CorruptFileMessages) {
  struct Case {
    const char* file;
    const char* message;
  };
  // A damaged signature can end in either of two messages: when its start is still recognised, the
  // PNG decoder is chosen and then refuses the full signature; otherwise no decoder is chosen at
  // all.
  const Case cases[] = {
      {"xs1n0g01.png", "unsupported image format (PNG and JPEG are supported)"},
      {"xs2n0g01.png", "unsupported image format (PNG and JPEG are supported)"},
      {"xs7n0g01.png", "PNG: not a PNG file"},
      {"xcrn0g04.png", "PNG: not a PNG file"},
      {"xc1n0g08.png", "PNG: colour type 1 with bit depth 8 is not valid"},
      {"xd3n2c08.png", "PNG: colour type 2 with bit depth 3 is not valid"},
      {"xdtn0g01.png", "PNG: empty zlib stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(assets_test::read_file(kSuite / c.file)), c.message) << c.file;
  }
}

TEST(PngDecode, DispatchAndSignatures) {
  // Five bytes are enough to pick the PNG decoder but too few for the eight-byte signature, so the
  // error is PNG's own and not the general one.
  EXPECT_EQ(decode_error({0x89, 0x50, 0x4E, 0x47, 0x0D}), "PNG: not a PNG file");
  EXPECT_EQ(decode_error({0x47}), "unsupported image format (PNG and JPEG are supported)");
  EXPECT_EQ(decode_error({'G', 'I', 'F', '8', '9', 'a'}),
            "unsupported image format (PNG and JPEG are supported)");
  // Only the prefix is compared: this shows which decoder was picked, whatever it then says about
  // the bytes.
  EXPECT_TRUE(decode_error({0xFF, 0xD8, 0x00}).starts_with("JPEG: "));
}

TEST(PngDecode, HeaderChecks) {
  struct Case {
    std::uint32_t w, h;
    int depth, type;
    const char* message;
  };
  // The sizes sit just outside the limits, 16385 above and 0 below. The last two cases pair a
  // depth that is valid for other colour types with one that does not allow it.
  const Case cases[] = {
      {16385, 1, 8, 0, "PNG: image is 16385x1; sides from 1 to 16384 are supported"},
      {0, 5, 8, 0, "PNG: image is 0x5; sides from 1 to 16384 are supported"},
      {1, 1, 16, 3, "PNG: colour type 3 with bit depth 16 is not valid"},
      {1, 1, 4, 2, "PNG: colour type 2 with bit depth 4 is not valid"},
  };
  for (const Case& c : cases) {
    PngBuilder png;
    // The two data bytes do not fit most of these headers, so the expected message also shows that
    // the header is judged before the data length.
    png.ihdr(c.w, c.h, c.depth, c.type).idat({0, 0}).iend();
    EXPECT_EQ(decode_error(png.bytes), c.message);
  }
  PngBuilder no_header;
  no_header.idat({0, 0}).iend();
  EXPECT_EQ(decode_error(no_header.bytes), "PNG: PNG has no IHDR chunk");
  PngBuilder short_palette;
  // Two bytes are less than one three-byte palette entry, and the result is the same message as
  // for no palette at all.
  short_palette.ihdr(1, 1, 8, 3).chunk("PLTE", {1, 2}).idat({0, 0}).iend();
  EXPECT_EQ(decode_error(short_palette.bytes), "PNG: palette image has no PLTE chunk");
}

TEST(PngDecode, WideImageAndSampleConversion) {
  // 16384 x 1 grey decodes.
  std::vector<std::uint8_t> row(16385, 0);
  PngBuilder wide;
  // The row holds 16385 bytes: one filter byte and 16384 samples, the widest side that is
  // accepted.
  wide.ihdr(16384, 1, 8, 0).idat(row).iend();
  auto image = ostrel_assets::image::decode(wide.bytes);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 16384u);

  // Grey 2-bit 0..3 -> 0, 85, 170, 255; 16-bit 0x12FF -> 0x12.
  PngBuilder grey2;
  // The leading 0 is the filter byte. Pixels are packed from the high bits down, so 00 01 10 11
  // reads as 0, 1, 2, 3, and each is scaled by 85.
  grey2.ihdr(4, 1, 2, 0).idat({0, 0b00011011}).iend();
  image = ostrel_assets::image::decode(grey2.bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (ostrel_assets::ByteBuffer{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255,
                                                      255, 255, 255}));
  PngBuilder grey16;
  // Both samples become 0x12 once cut to 8 bits, so the transparent key 0x12FF has to be compared
  // before the low byte is dropped.
  grey16.ihdr(2, 1, 16, 0).chunk("tRNS", {0x12, 0xFF}).idat({0, 0x12, 0xFF, 0x12, 0xFE}).iend();
  image = ostrel_assets::image::decode(grey16.bytes);
  ASSERT_TRUE(image);
  // The key matches all 16 bits: the second pixel differs in the low byte only.
  EXPECT_EQ(image->pixels, (ostrel_assets::ByteBuffer{0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}));
}

TEST(PngDecode, PaletteIndexPastTheEnd) {
  PngBuilder png;
  // One palette entry but three alpha values: index 1 has no colour and comes out black, yet still
  // takes its alpha 8. Alpha is looked up apart from the palette's length.
  png.ihdr(3, 1, 8, 3).chunk("PLTE", {10, 20, 30}).idat({0, 0, 1, 2}).chunk("tRNS", {7, 8, 9}).iend();
  auto image = ostrel_assets::image::decode(png.bytes);
  ASSERT_TRUE(image) << image.error();
  // tRNS after IDAT still applies; indices past the palette are black.
  EXPECT_EQ(image->pixels, (ostrel_assets::ByteBuffer{10, 20, 30, 7, 0, 0, 0, 8, 0, 0, 0, 9}));
}

TEST(PngDecode, DataLengthAndFilters) {
  PngBuilder longer;
  // A 1x1 grey image needs two bytes, filter and sample; the two extra bytes do not make it fail.
  longer.ihdr(1, 1, 8, 0).idat({0, 5, 99, 99}).iend();
  EXPECT_TRUE(ostrel_assets::image::decode(longer.bytes));
  PngBuilder shorter;
  // Two pixels need 1 + 2 = 3 bytes, and the stream inflates to 2.
  shorter.ihdr(2, 1, 8, 0).idat({0, 5}).iend();
  EXPECT_EQ(decode_error(shorter.bytes), "PNG: image data is 2 bytes, expected 3");
  PngBuilder filter5;
  // The rows are {0, 5} and {5, 1}. Filters run from 0 to 4, so the second row carries the first
  // value past the end.
  filter5.ihdr(1, 2, 8, 0).idat({0, 5, 5, 1}).iend();
  EXPECT_EQ(decode_error(filter5.bytes), "PNG: unknown row filter 5");
  // Interlace byte 2: not interlaced.
  PngBuilder odd_interlace;
  odd_interlace.ihdr(2, 1, 8, 0, 2).idat({0, 1, 2}).iend();
  auto image = ostrel_assets::image::decode(odd_interlace.bytes);
  ASSERT_TRUE(image);
  // Index 4 is the red byte of the second pixel, at four bytes a pixel. The value 2 shows that the
  // row was read straight through.
  EXPECT_EQ(image->pixels[4], 2);
  // Interlaced 1x1 uses only the first pass: two bytes.
  PngBuilder tiny;
  // Passes that hold no pixels have no filter byte either, so the six empty ones add nothing to
  // the expected length.
  tiny.ihdr(1, 1, 8, 0, 1).idat({0, 77}).iend();
  image = ostrel_assets::image::decode(tiny.bytes);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->pixels[0], 77);
}

TEST(PngDecode, TruncatedFiles) {
  auto bytes = assets_test::read_file(kSuite / "basn2c08.png");
  // Cut inside the IDAT chunk.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 100);
  EXPECT_EQ(decode_error(cut), "PNG: chunk runs past the end of the file");
  // Missing IEND and CRC decodes.
  std::vector<std::uint8_t> no_end(bytes.begin(), bytes.end() - 16);
  EXPECT_TRUE(ostrel_assets::image::decode(no_end));
}

TEST(PngDecode, LibpngRoundTripOfEveryFormat) {
  struct Format {
    int depth, type;
  };
  // These are the 15 pairs of depth and colour type that PNG allows. With four sizes and
  // interlacing on and off, the loops below compare 120 images.
  const Format formats[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {8, 2}, {16, 2}, {1, 3},
                            {2, 3}, {4, 3}, {8, 3}, {8, 4}, {16, 4}, {8, 6}, {16, 6}};
  // Narrow sizes too: rows inflated into the image's own memory sit closest
  // to the pixels written over them there.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{37, 19}, {1, 7}, {2, 5}, {5, 1}};
  for (const auto& [w, h] : sizes) {
    for (const Format& f : formats) {
      for (bool interlaced : {false, true}) {
        int channels = f.type == 2 ? 3 : f.type == 4 ? 2 : f.type == 6 ? 4 : 1;
        // Rows are padded to whole bytes: 37 pixels of 1 bit give (37 + 7) / 8 = 5 bytes, and 37
        // RGB pixels of 16 bits give 222. There is no filter byte here, because libpng adds it
        // when encoding.
        std::size_t row = (std::size_t{w} * channels * f.depth + 7) / 8;
        std::vector<std::uint8_t> raw(row * h);
        // The bytes vary along the row and from row to row, so swapped or shifted rows show up as
        // a mismatch.
        for (std::size_t i = 0; i < raw.size(); ++i)
          raw[i] = static_cast<std::uint8_t>(i * 7 + (i / row) * 13);
        // libpng_encode writes 16 palette entries at this depth, so indices are kept from 0 to 15.
        // Smaller depths cannot reach past their palette.
        if (f.type == 3 && f.depth == 8) {
          for (auto& b : raw) b %= 16;
        }
        auto png = assets_test::libpng_encode(w, h, f.depth, f.type, interlaced, raw);
        // An empty vector means that libpng refused to encode, which would be an error in this
        // test's own input.
        ASSERT_FALSE(png.empty());
        auto reference = assets_test::libpng_decode(png);
        ASSERT_TRUE(reference) << f.depth << " " << f.type;
        auto ours = ostrel_assets::image::decode(png);
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_TRUE(ours->pixels == reference->pixels)
            << f.depth << " " << f.type << " " << interlaced << " " << w << "x" << h;
      }
    }
  }
}

}  // namespace
