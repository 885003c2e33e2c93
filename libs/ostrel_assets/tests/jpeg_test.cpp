/*
 * Decodes JPEG files and byte streams built by hand, and checks the pixels or the exact error
 * text. Whole files are compared with libjpeg within a small tolerance, or with other codings of
 * the same picture for equality. Streams are put together by jpeg_file from header and table
 * payloads, or made by splicing segments into a real file. The reconstruction tests go past the
 * parser: they fill zeroed coefficient blocks and pass them straight to idct_component or
 * reconstruct, with plain_idct as the exact yardstick.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ostrel_assets/jpeg.hpp"
#include "ostrel_assets/lib.hpp"
#include "ostrel_test_support/counting_new.hpp"
#include "reference.hpp"

// g++ 12 reports vector inserts after a small initial size as out of bounds
// (a known false positive of its -Warray-bounds).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

namespace {

using ostrel_assets::Image;
namespace fs = std::filesystem;

const fs::path kGo = fs::path(OSTREL_TESTDATA) / "jpeg-go";
const fs::path kFixtures = OSTREL_TEST_FIXTURES;

struct Difference {
  int max = 0;
  double mean = 0;
};

// Measures colour samples only, as constant alpha would just lower the mean. Images of different
// size get 255 for both values, which fails the limits used here, and the early return keeps b
// from being read past its end.
Difference compare(const Image& a, const Image& b) {
  Difference d;
  if (a.width != b.width || a.height != b.height) return {255, 255};
  std::uint64_t total = 0;
  std::size_t samples = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    int diff = std::abs(int{a.pixels[i]} - int{b.pixels[i]});
    d.max = std::max(d.max, diff);
    total += diff;
    ++samples;
  }
  d.mean = static_cast<double>(total) / static_cast<double>(samples);
  return d;
}

// A failed decode is recorded but does not stop the test, since a function that returns a value
// cannot use ASSERT. The caller then goes on with an empty image.
Image decode_ok(const fs::path& path) {
  auto result = ostrel_assets::image::decode(assets_test::read_file(path));
  EXPECT_TRUE(result) << path << ": " << (result ? "" : result.error());
  return result ? *result : Image{};
}

void expect_close_to_libjpeg(const fs::path& path, bool grey) {
  auto bytes = assets_test::read_file(path);
  auto reference = assets_test::libjpeg_decode(bytes);
  ASSERT_TRUE(reference) << path;
  Image ours = decode_ok(path);
  Difference d = compare(ours, *reference);
  // Grey samples come straight from the transform, while colour ones may also mix three planes,
  // where rounding adds up, hence the wider limit. A mean of 0.1 is one sample in ten off by one.
  EXPECT_LE(d.max, grey ? 1 : 3) << path;
  EXPECT_LE(d.mean, 0.1) << path;
  for (std::size_t i = 3; i < ours.pixels.size(); i += 4) ASSERT_EQ(ours.pixels[i], 255);
}

TEST(JpegDecode, GoReferenceSetAgainstLibjpeg) {
  for (const char* name :
       {"video-001.jpeg", "video-001.q50.444.jpeg", "video-001.q50.422.jpeg", "video-001.q50.420.jpeg",
        "video-001.q50.440.jpeg", "video-001.q50.411.jpeg", "video-001.q50.410.jpeg",
        "video-001.q50.444.progressive.jpeg", "video-001.q50.422.progressive.jpeg",
        "video-001.q50.420.progressive.jpeg", "video-001.q50.440.progressive.jpeg",
        "video-001.q50.411.progressive.jpeg", "video-001.q50.410.progressive.jpeg", "video-001.221212.jpeg",
        "video-001.progressive.jpeg", "video-001.separate.dc.progression.jpeg",
        "video-001.separate.dc.progression.progressive.jpeg", "video-001.rgb.jpeg"}) {
    SCOPED_TRACE(name);
    expect_close_to_libjpeg(kGo / name, false);
  }
  for (const char* name :
       {"video-005.gray.jpeg", "video-005.gray.q50.jpeg", "video-005.gray.q50.progressive.jpeg"}) {
    SCOPED_TRACE(name);
    expect_close_to_libjpeg(kGo / name, true);
  }
}

TEST(JpegDecode, GreyDeclaredTwoByTwoIsOneByOne) {
  // A scan with a single component is not interleaved, so its blocks come in plain row order
  // whatever sampling the header declares. Grouping them by four for 2x2 would scramble the
  // picture.
  Image plain = decode_ok(kGo / "video-005.gray.q50.jpeg");
  Image declared = decode_ok(kGo / "video-005.gray.q50.2x2.jpeg");
  EXPECT_TRUE(plain.pixels == declared.pixels);
  Image plain_p = decode_ok(kGo / "video-005.gray.q50.progressive.jpeg");
  Image declared_p = decode_ok(kGo / "video-005.gray.q50.2x2.progressive.jpeg");
  EXPECT_TRUE(plain_p.pixels == declared_p.pixels);
}

TEST(JpegDecode, TruncatedProgressiveDecodes) {
  Image partial = decode_ok(kGo / "video-001.progressive.truncated.jpeg");
  EXPECT_EQ(partial.width, 150u);
  auto reference =
      ostrel_assets::image::decode(assets_test::read_file(kGo / "video-001.progressive.truncated.png"));
  ASSERT_TRUE(reference);
  // The lost end of the file costs fine detail, so single samples may be far off and only the mean
  // is bounded. A wrong size still fails, as compare then gives a mean of 255.
  Difference d = compare(partial, *reference);
  EXPECT_LE(d.mean, 2.0);
}

TEST(JpegDecode, CmykFails) {
  auto result = ostrel_assets::image::decode(assets_test::read_file(kGo / "video-001.cmyk.jpeg"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "JPEG: CMYK JPEGs are not supported");
}

TEST(JpegDecode, TranscodesDecodeIdentically) {
  Image baseline = decode_ok(kFixtures / "baseline420.jpg");
  for (const char* name :
       {"progressive420.jpg", "restart420.jpg", "restart_progressive420.jpg", "optimised420.jpg"}) {
    // These hold the same coefficients in another entropy coding, so no tolerance is allowed.
    EXPECT_TRUE(decode_ok(kFixtures / name).pixels == baseline.pixels) << name;
  }
  Image grey = decode_ok(kFixtures / "grey.jpg");
  for (const char* name : {"grey_progressive.jpg", "grey_restart.jpg"}) {
    EXPECT_TRUE(decode_ok(kFixtures / name).pixels == grey.pixels) << name;
  }
}

TEST(JpegDecode, FixturesAgainstLibjpeg) {
  for (const char* name : {"baseline420.jpg", "baseline422.jpg", "baseline444.jpg", "progressive420.jpg",
                           "restart420.jpg", "restart_progressive420.jpg", "optimised420.jpg"}) {
    SCOPED_TRACE(name);
    expect_close_to_libjpeg(kFixtures / name, false);
  }
  for (const char* name : {"grey.jpg", "grey_progressive.jpg", "grey_restart.jpg"}) {
    SCOPED_TRACE(name);
    expect_close_to_libjpeg(kFixtures / name, true);
  }
}

}  // namespace

namespace {

using ostrel_assets::jpeg::JpegComponent;
using ostrel_assets::jpeg::JpegFrame;
using ostrel_assets::jpeg::QuantTable;

std::string jpeg_error(const std::vector<std::uint8_t>& bytes) {
  auto result = ostrel_assets::image::decode(bytes);
  return result ? std::string("decoded") : result.error();
}

// FF D8 followed by the given segments (marker byte, payload).
std::vector<std::uint8_t> jpeg_file(
    const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>& segments) {
  std::vector<std::uint8_t> out;
  out.push_back(0xFF);
  out.push_back(0xD8);
  for (const auto& [marker, data] : segments) {
    out.push_back(0xFF);
    out.push_back(marker);
    // The length field counts its own two bytes, high byte first: a payload of 9 bytes is written
    // as 00 0B.
    std::size_t length = data.size() + 2;
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), data.begin(), data.end());
  }
  // No end marker or entropy-coded data is added. A scan built this way is only its header, and
  // the tests rely on the decoder taking the bits past the end as zeros.
  return out;
}

std::vector<std::uint8_t> sof(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> components,
                              std::uint8_t precision = 8) {
  // Height comes before width, and a component is three bytes: id, sampling factors (horizontal in
  // the high half) and quantisation table. So 1, 0x22, 0 is component 1 with 2x2 sampling and
  // table 0.
  std::vector<std::uint8_t> data = {precision,
                                    static_cast<std::uint8_t>(h >> 8),
                                    static_cast<std::uint8_t>(h),
                                    static_cast<std::uint8_t>(w >> 8),
                                    static_cast<std::uint8_t>(w),
                                    static_cast<std::uint8_t>(components.size() / 3)};
  data.insert(data.end(), components.begin(), components.end());
  return data;
}

// One code ("0") with the value 0: a DC difference of 0, or an AC end of block.
std::vector<std::uint8_t> zero_dc_table() {
  // Byte 0 holds the table's class (0 for DC, 1 for AC, in the high half) and id, bytes 1 to 16
  // the number of codes of each length, and the values follow.
  std::vector<std::uint8_t> table(17, 0);
  table[1] = 1;
  table.push_back(0);
  return table;
}

std::vector<std::uint8_t> zero_ac_table() {
  std::vector<std::uint8_t> table = zero_dc_table();
  table[0] = 0x10;
  return table;
}

TEST(JpegErrors, MarkersAndHeaders) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  std::vector<std::uint8_t> dht_three_ones(17, 0);
  // Length 1 has room for two codes, 0 and 1, so a third cannot be placed.
  dht_three_ones[1] = 3;
  dht_three_ones.insert(dht_three_ones.end(), {1, 2, 3});
  std::vector<std::uint8_t> dht_id4(17, 0);
  dht_id4[0] = 4;
  dht_id4[1] = 1;
  dht_id4.push_back(0);
  // The first 1 is read as 8-bit precision with table id 1, which leaves 63 of the 64 values.
  std::vector<std::uint8_t> dqt_short(64, 1);
  // The three streams cut off after FF C4 have half a length field, a length of 1 that cannot even
  // cover itself, and a length of 9 with one payload byte. In 0x51 the horizontal factor is 5,
  // above the limit of 4. The progressive range 0 to 5 mixes DC with AC, which need separate
  // scans. A lone FF fails earlier, when the format is recognised, so its message lacks the JPEG
  // prefix.
  const Case cases[] = {
      {{0xFF, 0xD8}, "JPEG: JPEG has no frame header"},
      {{0xFF}, "unsupported image format (PNG and JPEG are supported)"},
      {{0xFF, 0xD8, 0xFF, 0xC4, 0x00}, "JPEG: truncated JPEG"},
      {{0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x01}, "JPEG: JPEG segment runs past the end"},
      {{0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x09, 0x00}, "JPEG: JPEG segment runs past the end"},
      {jpeg_file({{0xC3, sof(8, 8, {1, 0x11, 0})}}),
       "JPEG: lossless, hierarchical and arithmetic-coded JPEGs are not supported"},
      {jpeg_file({{0xC1, sof(8, 8, {1, 0x11, 0}, 12)}}), "JPEG: 12-bit JPEGs are not supported (8-bit are)"},
      {jpeg_file({{0xC0, sof(16385, 8, {1, 0x11, 0})}}),
       "JPEG: JPEG is 16385x8; sides from 1 to 16384 are supported"},
      {jpeg_file({{0xC0, sof(8, 0, {1, 0x11, 0})}}),
       "JPEG: JPEG is 8x0; sides from 1 to 16384 are supported"},
      {jpeg_file({{0xC0, sof(8, 8, {1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0})}}),
       "JPEG: CMYK JPEGs are not supported"},
      {jpeg_file({{0xC0, sof(8, 8, {1, 0x11, 0, 2, 0x11, 0})}}),
       "JPEG: JPEG with 2 colour components is not supported"},
      {jpeg_file({{0xC0, sof(8, 8, {1, 0x51, 0})}}), "JPEG: bad component sampling in frame header"},
      {jpeg_file({{0xC0, {8, 0, 8}}}), "JPEG: short frame header"},
      {jpeg_file({{0xC4, dht_three_ones}}), "JPEG: bad Huffman table"},
      {jpeg_file({{0xC4, dht_id4}}), "JPEG: bad Huffman table id"},
      {jpeg_file({{0xC4, std::vector<std::uint8_t>(10, 0)}}), "JPEG: short Huffman table"},
      {jpeg_file({{0xDB, dqt_short}}), "JPEG: short quantisation table"},
      {jpeg_file({{0xDA, {1, 1, 0, 0, 63, 0}}}), "JPEG: JPEG scan comes before its frame header"},
      {jpeg_file({{0xC0, sof(8, 8, {1, 0x11, 0})}, {0xDA, {}}}), "JPEG: short scan header"},
      {jpeg_file({{0xC0, sof(8, 8, {1, 0x11, 0})}, {0xDA, {0, 1, 0, 0}}}), "JPEG: bad scan header"},
      {jpeg_file({{0xC0, sof(8, 8, {1, 0x11, 0})}, {0xDA, {1, 9, 0, 0, 63, 0}}}),
       "JPEG: scan names an unknown component"},
      {jpeg_file({{0xC2, sof(8, 8, {1, 0x11, 0})}, {0xDA, {1, 1, 0, 0, 5, 0}}}),
       "JPEG: bad progressive scan range"},
      {jpeg_file({{0xC0, sof(8, 8, {1, 0x11, 0})}, {0xDA, {1, 1, 0x50, 0, 63, 0}}}),
       "JPEG: scan uses a Huffman table that was never defined"},
  };
  for (const Case& c : cases) EXPECT_EQ(jpeg_error(c.bytes), c.message);

  // Width 16384 is accepted; a scan of nothing but zero bits is mid grey.
  auto grey = ostrel_assets::image::decode(jpeg_file({{0xC0, sof(16384, 1, {1, 0x11, 0})},
                                                      {0xC4, zero_dc_table()},
                                                      {0xC4, zero_ac_table()},
                                                      {0xDA, {1, 1, 0, 0, 63, 0}}}));
  ASSERT_TRUE(grey) << grey.error();
  EXPECT_EQ(grey->pixels[0], 128);
  EXPECT_EQ(grey->pixels[3], 255);

  // A DQT of 16-bit values (first byte 0x10) is 129 bytes long.
  std::vector<std::uint8_t> wide(129, 0);
  wide[0] = 0x10;
  // The scan bytes 0, 0, 0x10 select coefficient 0 alone and refine it from bit 1 to bit 0, which
  // is coded as one raw bit per block.
  EXPECT_EQ(
      jpeg_error(jpeg_file({{0xDB, wide}, {0xC2, sof(8, 8, {1, 0x11, 0})}, {0xDA, {1, 1, 0, 0, 0, 0x10}}})),
      "decoded");
  wide[0] = 0x14;
  EXPECT_EQ(jpeg_error(jpeg_file({{0xDB, wide}})), "JPEG: bad quantisation table id");
}

TEST(JpegErrors, ScanLimitAndHugeHuffmanValues) {
  // A DC table whose one code (length 1, "0") has the value 200.
  std::vector<std::uint8_t> dht(17, 0);
  dht[1] = 1;
  dht.push_back(200);
  std::vector<std::uint8_t> ac(17, 0);
  ac[0] = 0x10;
  ac[1] = 1;
  ac.push_back(0);
  auto file =
      jpeg_file({{0xC0, sof(8, 8, {1, 0x11, 0})}, {0xC4, dht}, {0xC4, ac}, {0xDA, {1, 1, 0, 0, 63, 0}}});
  // A DC value tells how many bits of difference follow, and 200 is more than a coefficient can
  // have. The table itself is accepted; the error comes when the scan meets the code.
  EXPECT_EQ(jpeg_error(file), "JPEG: bad Huffman code");

  // 1001 progressive DC refinement scans (they need no table).
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> segments = {
      {0xC2, sof(8, 8, {1, 0x11, 0})}};
  for (int i = 0; i < 1001; ++i) segments.push_back({0xDA, {1, 1, 0, 0, 0, 0x10}});
  EXPECT_EQ(jpeg_error(jpeg_file(segments)), "JPEG: JPEG has more than 1000 scans");
  // Taking one scan away leaves exactly 1000, which is still accepted.
  segments.pop_back();
  EXPECT_EQ(jpeg_error(jpeg_file(segments)), "decoded");

  // The limit holds for the whole file: a new frame header does not restart it.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> two_frames;
  for (int frame = 0; frame < 2; ++frame) {
    two_frames.push_back({0xC2, sof(8, 8, {1, 0x11, 0})});
    for (int i = 0; i < 501; ++i) two_frames.push_back({0xDA, {1, 1, 0, 0, 0, 0x10}});
  }
  EXPECT_EQ(jpeg_error(jpeg_file(two_frames)), "JPEG: JPEG has more than 1000 scans");
}

TEST(JpegErrors, AFrameWithoutAScanIsNoPicture) {
  // 16384 x 16384, three components, and no image data.
  EXPECT_EQ(jpeg_error(jpeg_file({{0xC0, sof(16384, 16384, {1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0})}})),
            "JPEG: JPEG has no scan");
  // The scan belongs to an earlier frame, which the last header replaced.
  EXPECT_EQ(
      jpeg_error(jpeg_file(
          {{0xC2, sof(8, 8, {1, 0x11, 0})}, {0xDA, {1, 1, 0, 0, 0, 0x10}}, {0xC2, sof(8, 8, {1, 0x11, 0})}})),
      "JPEG: JPEG has no scan");
}

JpegComponent component(std::uint32_t h, std::uint32_t v, std::uint32_t across, std::uint32_t down,
                        std::uint8_t id) {
  JpegComponent c;
  c.h = h;
  c.v = v;
  c.blocks_across = across;
  c.blocks_down = down;
  c.id = id;
  // A block takes 64 coefficients in row order, index v * 8 + u, not in the zigzag order of the
  // file. They start at 0, so a test sets only those it needs.
  c.coefficients.assign(std::size_t{across} * down * 64, 0);
  return c;
}

TEST(JpegReconstruct, DcValuesClampAndColour) {
  QuantTable ones;
  ones.fill(1);
  struct Case {
    std::int16_t dc;
    std::uint8_t sample;
  };
  // With a table of ones, a lone DC value adds an eighth of itself to the level of 128: 80 gives
  // 138, 800 gives 228, and -1200 gives -22, which clamps to 0.
  const Case cases[] = {{80, 138}, {800, 228}, {-1200, 0}, {0, 128}, {32767, 255}, {-32768, 0}};
  for (const Case& c : cases) {
    JpegComponent comp = component(1, 1, 1, 1, 1);
    comp.coefficients[0] = c.dc;
    auto plane = ostrel_assets::jpeg::idct_component(comp, ones);
    for (std::uint8_t s : plane) ASSERT_EQ(s, c.sample) << c.dc;
  }
  // Large AC values clamp in float: never wrap to 0.
  JpegComponent big = component(1, 1, 1, 1, 1);
  QuantTable huge;
  huge.fill(65535);
  // Each dequantised value is 32767 * 65535 = 2147385345, just under the signed 32-bit limit. At
  // sample 0 the cosine weights are all positive, so the sum goes far beyond it and would overflow
  // an integer before the clamp.
  for (auto& coefficient : big.coefficients) coefficient = 32767;
  auto plane = ostrel_assets::jpeg::idct_component(big, huge);
  EXPECT_EQ(plane[0], 255);

  // Y 0, Cb 128, Cr 255 -> 178, 0, 0; identifiers R, G, B without Adobe: RGB.
  JpegFrame frame;
  frame.width = 1;
  frame.height = 1;
  frame.mcus_across = frame.mcus_down = 1;
  frame.components = {component(1, 1, 1, 1, 1), component(1, 1, 1, 1, 2), component(1, 1, 1, 1, 3)};
  frame.components[0].coefficients[0] = -1024;  // 128 + (-1024 / 8) = 0
  frame.components[2].coefficients[0] = 1016;   // 128 + 127 = 255
  std::array<QuantTable, 4> quant;
  for (auto& q : quant) q.fill(1);
  // Without an Adobe segment, ids 1, 2 and 3 are taken as YCbCr: red is 1.402 * 127 = 178, green
  // comes out negative and clamps to 0, and blue is 0 because Cb is neutral.
  auto image = ostrel_assets::jpeg::reconstruct(frame, quant, false, 0);
  EXPECT_EQ(image.pixels, (ostrel_assets::ByteBuffer{178, 0, 0, 255}));
  // An Adobe segment with transform 0 says the planes are already RGB, so they pass through
  // unchanged.
  image = ostrel_assets::jpeg::reconstruct(frame, quant, true, 0);
  EXPECT_EQ(image.pixels, (ostrel_assets::ByteBuffer{0, 128, 255, 255}));
  frame.components[0].id = 82;
  frame.components[1].id = 71;
  frame.components[2].id = 66;
  image = ostrel_assets::jpeg::reconstruct(frame, quant, false, 0);
  EXPECT_EQ(image.pixels, (ostrel_assets::ByteBuffer{0, 128, 255, 255}));
  // The ids 82, 71 and 66 (the letters R, G, B) win even over an Adobe transform of 1, which
  // otherwise means YCbCr.
  image = ostrel_assets::jpeg::reconstruct(frame, quant, true, 1);
  EXPECT_EQ(image.pixels, (ostrel_assets::ByteBuffer{0, 128, 255, 255}));
}

TEST(JpegReconstruct, ChromaIsRepeated) {
  // 4:2:0, 16 x 16: chroma block columns hold their column index.
  JpegFrame frame;
  frame.width = 16;
  frame.height = 16;
  frame.h_max = frame.v_max = 2;
  frame.mcus_across = frame.mcus_down = 1;
  // One MCU of 16 x 16 pixels holds four Y blocks but one block of each chroma component, so a
  // chroma sample covers 2 x 2 pixels.
  frame.components = {component(2, 2, 2, 2, 1), component(1, 1, 1, 1, 2), component(1, 1, 1, 1, 3)};
  std::array<QuantTable, 4> quant;
  for (auto& q : quant) q.fill(1);
  // Cb varies along x only: coefficient (u = 1, v = 0).
  frame.components[1].coefficients[1] = 400;
  auto image = ostrel_assets::jpeg::reconstruct(frame, quant, true, 0);  // RGB: green is Cb's plane
  auto plane = ostrel_assets::jpeg::idct_component(frame.components[1], quant[0]);
  // Pixel (5, 3) takes plane column 2, row 1; pixels 4 and 5 share a sample.
  EXPECT_EQ(image.pixels[(3 * 16 + 5) * 4 + 1], plane[1 * 8 + 2]);
  EXPECT_EQ(image.pixels[(3 * 16 + 4) * 4 + 1], plane[1 * 8 + 2]);
  // The plane must really vary along x; if it were flat, the two checks above would hold for any
  // column.
  EXPECT_NE(plane[0], plane[7]);
}

}  // namespace

namespace {

// Reserving coefficients at each large header would ask for 16384 x 16384 x 1.5 values of two
// bytes, 768 MiB. The frame that is kept needs one block and 256 bytes of pixels, far below the
// limit of 65536.
TEST(JpegMemory, HeadersAloneReserveNoCoefficients) {
  // Forty headers declaring 16384 x 16384, then a small frame with its scan.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> segments;
  for (int i = 0; i < 40; ++i)
    segments.push_back({0xC0, sof(16384, 16384, {1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0})});
  segments.push_back({0xC0, sof(8, 8, {1, 0x11, 0})});
  segments.push_back({0xC4, zero_dc_table()});
  segments.push_back({0xC4, zero_ac_table()});
  segments.push_back({0xDA, {1, 1, 0, 0, 63, 0}});
  auto file = jpeg_file(segments);
  // The counter holds the largest single request of this thread, not a sum. It is reset after the
  // file is built and read before the assertions, so only the decode counts.
  ostrel_test_support::heap::reset_thread_largest_request();
  auto result = ostrel_assets::image::decode(file);
  const std::size_t largest_request = ostrel_test_support::heap::thread_largest_request();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->width, 8u);
  EXPECT_LT(largest_request, std::size_t{1} << 16);
}

}  // namespace

namespace {

// A segment (marker, length, payload) copied from `file` at its first marker
// `marker`.
std::vector<std::uint8_t> segment_of(const std::vector<std::uint8_t>& file, std::uint8_t marker) {
  // Bytes are compared one by one without following segment lengths, so the marker pair must not
  // turn up earlier inside a payload. The bound keeps the two length bytes readable.
  for (std::size_t i = 2; i + 4 <= file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == marker) {
      std::size_t length = std::size_t{file[i + 2]} << 8 | file[i + 3];
      return std::vector<std::uint8_t>(file.begin() + i, file.begin() + i + 2 + length);
    }
  }
  ADD_FAILURE() << "no marker " << int{marker};
  return {};
}

// Works on its own copy of the file. Inside entropy-coded data an FF is followed by 00 or a
// restart marker, so a search for D9 is not stopped there.
std::vector<std::uint8_t> inserted_before(std::vector<std::uint8_t> file, std::uint8_t marker,
                                          const std::vector<std::uint8_t>& segment) {
  for (std::size_t i = 2; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == marker) {
      file.insert(file.begin() + i, segment.begin(), segment.end());
      return file;
    }
  }
  ADD_FAILURE() << "no marker " << int{marker};
  return file;
}

// A baseline picture is made while its scan is read; what comes after the
// scan still counts: tables at the end of the file, the Adobe transform, a
// scan that writes the coefficients again.
TEST(JpegDecode, WhatFollowsTheScanStillCounts) {
  const auto original = assets_test::read_file(kFixtures / "baseline420.jpg");
  ASSERT_EQ(original[original.size() - 2], 0xFF);
  ASSERT_EQ(original.back(), 0xD9);
  std::vector<std::uint8_t> doubled = segment_of(original, 0xDB);
  // Bytes 0 to 4 are the marker, the length and the table's precision and id; the values start at
  // 5 and are one byte each, hence the cap at 255.
  for (std::size_t i = 5; i < doubled.size(); ++i)
    doubled[i] = static_cast<std::uint8_t>(std::min(255, doubled[i] * 2));
  // The last byte is the colour transform; 0 declares RGB, so the file's YCbCr planes must come
  // out unconverted.
  const std::vector<std::uint8_t> adobe = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b',
                                           'e',  0,    100,  0,    0,   0,   0,   0};
  auto at_end = [&](const std::vector<std::uint8_t>& segment) {
    return inserted_before(original, 0xD9, segment);
  };
  Image plain = decode_ok(kFixtures / "baseline420.jpg");
  // The scan header and its entropy-coded data, up to the end of the file.
  std::size_t sos = 2;
  while (!(original[sos] == 0xFF && original[sos + 1] == 0xDA)) ++sos;
  const std::vector<std::uint8_t> scan(original.begin() + static_cast<std::ptrdiff_t>(sos),
                                       original.end() - 2);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> late, early;
  };
  // The early file has the segment in front of the scan. A repeated scan writes the same
  // coefficients again, so its partner is the untouched file.
  const Case cases[] = {
      {"quantisation table", at_end(doubled), inserted_before(original, 0xDA, doubled)},
      {"Adobe segment", at_end(adobe), inserted_before(original, 0xDA, adobe)},
      {"second scan", at_end(scan), original},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto late = ostrel_assets::image::decode(c.late);
    auto early = ostrel_assets::image::decode(c.early);
    ASSERT_TRUE(late && early);
    EXPECT_TRUE(late->pixels == early->pixels);
  }
  // Late and early would also agree if the segment were ignored in both, so these two must differ
  // from the plain picture. The second scan is left out because it changes nothing.
  EXPECT_FALSE(ostrel_assets::image::decode(cases[0].late)->pixels == plain.pixels);
  EXPECT_FALSE(ostrel_assets::image::decode(cases[1].late)->pixels == plain.pixels);

  // A repeated scan gives the same picture whether or not it is read. One of
  // nothing but zero bits (every DC term 0, no AC term written) must change
  // the picture, and the same after the repeated scan.
  auto segment = [](std::uint8_t marker, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out = {0xFF, marker, 0, static_cast<std::uint8_t>(payload.size() + 2)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  // The zero scan brings its own tables: it redefines DC and AC table 0, then its header points
  // all three components at them, with the full range 0 to 63.
  std::vector<std::uint8_t> zero_scan = segment(0xC4, zero_dc_table());
  for (const auto& more : {segment(0xC4, zero_ac_table()), segment(0xDA, {3, 1, 0, 2, 0, 3, 0, 0, 63, 0})})
    zero_scan.insert(zero_scan.end(), more.begin(), more.end());
  std::vector<std::uint8_t> repeated_then_zero = scan;
  repeated_then_zero.insert(repeated_then_zero.end(), zero_scan.begin(), zero_scan.end());
  auto zeroed = ostrel_assets::image::decode(at_end(zero_scan));
  auto zeroed_after_repeat = ostrel_assets::image::decode(at_end(repeated_then_zero));
  ASSERT_TRUE(zeroed && zeroed_after_repeat);
  EXPECT_EQ(zeroed->pixels.size(), plain.pixels.size());
  EXPECT_FALSE(zeroed->pixels == plain.pixels);
  EXPECT_TRUE(zeroed->pixels == zeroed_after_repeat->pixels);
}

}  // namespace

namespace {

// The inverse DCT in its plain form: dequantise, sum each row over u, then
// each column over v, every term in order, zeros included; add 128 and round
// half away from zero in float. The fast transforms must give these samples
// exactly, however they skip zeros or share work.
std::array<std::uint8_t, 64> plain_idct(const std::vector<std::int16_t>& block, const QuantTable& quant) {
  // t[x][u] is the weight of frequency u at sample x: 1 / sqrt(8) for u = 0, otherwise half of
  // cos((2x + 1) * u * pi / 16).
  float t[8][8];
  for (int x = 0; x < 8; ++x) {
    for (int u = 0; u < 8; ++u) {
      t[x][u] =
          u == 0 ? 0.35355338f : 0.5f * std::cos(static_cast<float>((2 * x + 1) * u) * 3.1415927f * 0.0625f);
    }
  }
  float f[8][8], rows[8][8];
  for (int i = 0; i < 64; ++i) f[i / 8][i % 8] = static_cast<float>(block[i]) * static_cast<float>(quant[i]);
  for (int v = 0; v < 8; ++v) {
    for (int x = 0; x < 8; ++x) {
      // Float addition depends on the order of its terms, so these loops must keep theirs;
      // regrouping could change the last bit and with it a rounded sample.
      float sum = t[x][0] * f[v][0];
      for (int u = 1; u < 8; ++u) sum = sum + t[x][u] * f[v][u];
      rows[v][x] = sum;
    }
  }
  std::array<std::uint8_t, 64> out{};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      float sum = 0.0f;
      for (int v = 0; v < 8; ++v) sum = sum + t[y][v] * rows[v][x];
      // The clamp comes before the cast, because converting a float outside the target's range is
      // undefined. It also rules out negative values, so rounding only ever adds 1: 137.5 gives
      // 138, while 255 has no fraction and cannot reach 256.
      float value = std::min(std::max(sum + 128.0f, 0.0f), 255.0f);
      float whole = std::trunc(value);
      out[y * 8 + x] = static_cast<std::uint8_t>(whole + (value - whole >= 0.5f ? 1.0f : 0.0f));
    }
  }
  return out;
}

TEST(JpegReconstruct, BlockTransformMatchesThePlainSumsExactly) {
  // The fixed seed gives the same blocks on every run, so the number in a failure message leads
  // back to the same block.
  std::mt19937 random(42);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    JpegComponent c = component(1, 1, 1, 1, 1);
    // 0 leaves a block with at most a DC value; 1 to 5 fill each coefficient with a chance from 1
    // in 4 down to 1 in 16, which gives many patterns of zeros to skip.
    const unsigned sparse = random() % 6;
    for (int i = 0; i < 64; ++i) {
      if (sparse == 0 ? i == 0 : random() % (1 + sparse * 3) == 0) {
        // About one filled coefficient in ten is drawn from the full 16-bit range, which can drive
        // samples into the clamps; the others stay from -200 to 200.
        c.coefficients[i] = random() % 10 == 0
                                ? static_cast<std::int16_t>(random())
                                : static_cast<std::int16_t>(static_cast<int>(random() % 401) - 200);
      }
    }
    // About a quarter of the entries may go up to 65535, the rest stay from 1 to 60, and none is
    // 0, which would hide its coefficient.
    QuantTable quant;
    for (auto& q : quant)
      q = static_cast<std::uint16_t>(random() % 4 == 0 ? 1 + random() % 65535 : 1 + random() % 60);
    auto plane = ostrel_assets::jpeg::idct_component(c, quant);
    auto expected = plain_idct(c.coefficients, quant);
    ASSERT_TRUE(std::equal(plane.begin(), plane.end(), expected.begin())) << "block " << iteration;
  }
}

}  // namespace
