#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel_assets/jpeg.hpp"
#include "ostrel_assets/lib.hpp"
#include "reference.hpp"

namespace {

using ostrel_assets::Image;
namespace fs = std::filesystem;

const fs::path kGo = fs::path(OSTREL_TESTDATA) / "jpeg-go";
const fs::path kFixtures = OSTREL_TEST_FIXTURES;

struct Difference {
  int max = 0;
  double mean = 0;
};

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
