#include "ostrel_ui/font.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "freetype_reference.hpp"
#include "ostrel_ui/raster.hpp"
#include "sfnt_builder.hpp"

namespace ostrel_ui {
namespace {

using namespace testing;

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/";

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Font parsed(Bytes bytes) {
  auto f = font::parse(std::move(bytes));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
  return f ? std::move(*f) : Font{};
}

std::vector<std::pair<std::uint32_t, std::uint16_t>> nonzero(const CharMap& map) {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
  for (const auto& e : map.entries()) {
    if (e.second != 0) out.push_back(e);
  }
  return out;
}

TEST(FontReal, DejaVuSansMatchesFreeType) {
  Font font = parsed(read_file(kDejaVu + "DejaVuSans.ttf"));
  FreeTypeFace ft(kDejaVu + "DejaVuSans.ttf");
  ASSERT_TRUE(ft.ok()) << "the DejaVu fonts must be installed (scripts/setup)";
  EXPECT_EQ(font.units_per_em, ft.face()->units_per_EM);
  EXPECT_EQ(font.ascender, ft.face()->ascender);
  EXPECT_EQ(font.descender, ft.face()->descender);
  EXPECT_EQ(font.ascender - font.descender + font.line_gap, ft.face()->height);
  EXPECT_EQ(font.glyph_count, ft.face()->num_glyphs);
  EXPECT_TRUE(font.long_loca);

  // The Unicode format 12 map (platform 0, encoding 4) wins over format 4.
  ASSERT_TRUE(ft.select_cmap(0, 4));
  auto reference = ft.cmap();
  EXPECT_GT(reference.size(), 5000u);
  EXPECT_EQ(nonzero(font.cmap), reference);
  EXPECT_TRUE(font.cmap.find(0x1F600).has_value() || reference.back().first > 0xFFFF);

  for (std::uint16_t g = 0; g < font.glyph_count; ++g) {
    ASSERT_EQ(font::advance(font, g), ft.advance(g)) << "glyph " << g;
  }
  ASSERT_GT(font.kerning.size(), 2000u);
  for (const auto& [pair, value] : font.kerning) {
    ASSERT_EQ(value, ft.kerning(pair.first, pair.second)) << pair.first << "," << pair.second;
  }
  // A pair that is not there has none on either side.
  EXPECT_EQ(font::kerning(font, 3, 3), 0);
  EXPECT_EQ(ft.kerning(3, 3), 0);
}

TEST(FontReal, DejaVuSansMonoHasNoKerningAndRepeatsItsLastAdvance) {
  Font font = parsed(read_file(kDejaVu + "DejaVuSansMono.ttf"));
  FreeTypeFace ft(kDejaVu + "DejaVuSansMono.ttf");
  ASSERT_TRUE(ft.ok());
  EXPECT_TRUE(font.kerning.empty());
  ASSERT_LT(font.h_metric_count, font.glyph_count);
  std::uint16_t last = font::advance(font, font.h_metric_count - 1);
  for (std::uint16_t g = font.h_metric_count; g < font.glyph_count; ++g) {
    ASSERT_EQ(font::advance(font, g), last);
    ASSERT_EQ(ft.advance(g), last);
  }
  ASSERT_TRUE(ft.select_cmap(0, 4));
  EXPECT_EQ(nonzero(font.cmap), ft.cmap());
}

TEST(FontReal, DejaVuSansExtraLightShortLocaFormat4AndFourKernSubtables) {
  Bytes bytes = read_file(kDejaVu + "DejaVuSans-ExtraLight.ttf");
  Font font = parsed(bytes);
  FreeTypeFace ft(kDejaVu + "DejaVuSans-ExtraLight.ttf");
  ASSERT_TRUE(ft.ok());
  EXPECT_FALSE(font.long_loca);
  // Only format 4 maps: the first Unicode one (platform 0, encoding 3).
  ASSERT_TRUE(ft.select_cmap(0, 3));
  EXPECT_EQ(nonzero(font.cmap), ft.cmap());
  // Pairs come from every one of the four subtables: the last pair of each.
  const std::uint64_t kern = [&] {
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(bytes[4] << 8 | bytes[5]); ++i) {
      std::size_t rec = 12 + 16 * i;
      if (std::string(bytes.begin() + rec, bytes.begin() + rec + 4) == "kern") {
        return std::uint64_t{bytes[rec + 8]} << 24 | std::uint64_t{bytes[rec + 9]} << 16 |
               std::uint64_t{bytes[rec + 10]} << 8 | bytes[rec + 11];
      }
    }
    return std::uint64_t{0};
  }();
  ASSERT_NE(kern, 0u);
  ASSERT_EQ(bytes[kern + 3], 4);
  std::uint64_t at = kern + 4;
  std::size_t total = 0;
  for (int s = 0; s < 4; ++s) {
    std::uint32_t length = bytes[at + 2] << 8 | bytes[at + 3];
    std::uint32_t n = bytes[at + 6] << 8 | bytes[at + 7];
    total += n;
    std::uint64_t p = at + 14 + 6 * (n - 1);
    std::uint16_t l = static_cast<std::uint16_t>(bytes[p] << 8 | bytes[p + 1]);
    std::uint16_t r = static_cast<std::uint16_t>(bytes[p + 2] << 8 | bytes[p + 3]);
    auto v = static_cast<std::int16_t>(bytes[p + 4] << 8 | bytes[p + 5]);
    EXPECT_EQ(font::kerning(font, l, r), v) << "subtable " << s;
    at += length;
  }
  EXPECT_EQ(font.kerning.size(), total);  // no pair is in two subtables here
}

// Coverage of a few glyphs against FreeType's unhinted rendering: the same
// bitmap box, nearly the same ink, and almost all of it in the same pixels.
TEST(FontReal, GlyphCoverageMatchesFreeTypeAt16To64Pixels) {
  Font font = parsed(read_file(kDejaVu + "DejaVuSans.ttf"));
  FreeTypeFace ft(kDejaVu + "DejaVuSans.ttf");
  ASSERT_TRUE(ft.ok());
  for (std::uint32_t code : {U'A', U'g', U'@', U'&', U'é', U'Ж', U'%'}) {
    std::uint16_t glyph = font.cmap.find(code).value_or(0);
    ASSERT_NE(glyph, 0);
    for (int px : {16, 32, 64}) {
      raster::GlyphBitmap ours = raster::rasterise(font::outline(font, glyph), px / font.units_per_em);
      FreeTypeFace::Bitmap theirs = ft.render(glyph, px);
      ASSERT_GT(theirs.width, 0);
      EXPECT_NEAR(ours.left, theirs.left, 1) << code << " at " << px;
      EXPECT_NEAR(ours.top, theirs.top, 1) << code << " at " << px;
      double sum_ours = 0, sum_theirs = 0, overlap = 0, either = 0;
      for (int y = -2; y < std::max(ours.height, theirs.height) + 2; ++y) {
        for (int x = -2; x < std::max(ours.width, theirs.width) + 2; ++x) {
          // Both in the glyph's own pixel frame: x from the pen, y down from the baseline.
          auto at = [](const auto& b, int gx, int gy) -> double {
            int bx = gx - b.left, by = gy + b.top;
            if (bx < 0 || by < 0 || bx >= b.width || by >= b.height) return 0.0;
            return b.coverage[by * b.width + bx];
          };
          int gx = x + theirs.left, gy = y - theirs.top;
          double a = at(ours, gx, gy), b = at(theirs, gx, gy);
          sum_ours += a;
          sum_theirs += b;
          overlap += std::min(a, b);
          either += std::max(a, b);
        }
      }
      EXPECT_NEAR(sum_ours / sum_theirs, 1.0, 0.02) << code << " at " << px;
      EXPECT_GT(overlap / either, 0.95) << code << " at " << px;
    }
  }
}

TEST(FontFixture, SmallFontReadsItsTables) {
  Font font = parsed(small_font().build());
  EXPECT_EQ(font.units_per_em, 1000.0f);
  EXPECT_EQ(font.ascender, 800.0f);
  EXPECT_EQ(font.descender, -200.0f);
  EXPECT_EQ(font.line_gap, 90.0f);
  EXPECT_EQ(font.glyph_count, 3);
  EXPECT_EQ(font.h_metric_count, 2);
  EXPECT_EQ(font.cmap.find('A'), 1);
  EXPECT_EQ(font.cmap.find('B'), 2);
  EXPECT_EQ(font.cmap.size(), 2u);
  EXPECT_EQ(font::kerning(font, 1, 2), -30);
  EXPECT_EQ(font::advance(font, 2), 600);  // past the metric count: the last advance
  Outline square = font::outline(font, 1);
  ASSERT_EQ(square.contours.size(), 1u);
  EXPECT_EQ(square.x_max, 400.0f);
  Outline moved = font::outline(font, 2);
  ASSERT_EQ(moved.contours.size(), 1u);
  EXPECT_EQ(moved.x_min, 100.0f);
  EXPECT_EQ(moved.y_min, -50.0f);
  EXPECT_TRUE(font::outline(font, 0).contours.empty());
  EXPECT_TRUE(font::outline(font, 3).contours.empty());  // past the glyph count
}

TEST(FontFixture, Messages) {
  const std::string damaged = "not a TrueType font, or a damaged one";
  const std::string no_map =
      "the font's character map can't be read (it needs a Unicode map, format 4 or 12)";
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {"empty", {}, damaged},
      {"three bytes", {0, 1, 0}, damaged},
      {"short collection", Bytes{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}, damaged},
      {"collection pointing outside", Bytes{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0xFF, 0},
       damaged},
      {"otto", small_font().build(0x4F54544F),
       "this font has CFF (PostScript) outlines; use a TrueType (.ttf) font, or convert it in Drovast's font "
       "tool"},
      {"mac only",
       Sfnt(small_font())
           .remove("cmap")
           .add("cmap", cmap_table({{1, 0, format4({{0x41, 0x41, 0, {}}})}}))
           .build(),
       no_map},
      {"windows symbol only",
       Sfnt(small_font())
           .remove("cmap")
           .add("cmap", cmap_table({{3, 0, format4({{0x41, 0x41, 0, {}}})}}))
           .build(),
       no_map},
      {"no records", Sfnt(small_font()).remove("cmap").add("cmap", cmap_table({})).build(), no_map},
  };
  for (const char* tag : {"head", "hhea", "maxp", "glyf", "loca", "hmtx", "cmap"}) {
    cases.push_back(
        {tag, Sfnt(small_font()).remove(tag).build(), std::string("the font has no '") + tag + "' table"});
  }
  // The first missing one in reading order is named.
  cases.push_back({"two missing", Sfnt(small_font()).remove("cmap").remove("maxp").build(),
                   "the font has no 'maxp' table"});
  for (const Case& c : cases) {
    auto f = font::parse(c.bytes);
    ASSERT_FALSE(f.has_value()) << c.what;
    EXPECT_EQ(f.error(), c.message) << c.what;
  }
}

TEST(FontFixture, CharacterMaps) {
  auto with_cmap = [](Bytes cmap) {
    return Sfnt(small_font()).remove("cmap").add("cmap", std::move(cmap)).build();
  };
  {  // format 12 wins whichever comes first; its glyph 0 entries are kept
    Font f = parsed(
        with_cmap(cmap_table({{3, 1, format4({{0x41, 0x41, 5, {}}})}, {0, 4, format12({{0x41, 0x43, 0}})}})));
    EXPECT_EQ(f.cmap.find(0x41), 0);
    EXPECT_EQ(f.cmap.find(0x43), 2);
  }
  {  // among equal ranks the first record wins
    Font f = parsed(with_cmap(
        cmap_table({{3, 1, format4({{0x41, 0x41, 5, {}}})}, {0, 3, format4({{0x41, 0x41, 9, {}}})}})));
    EXPECT_EQ(f.cmap.find(0x41), 0x46);
  }
  {  // 0x20 to 0x7E with delta -29 puts "A" at 36; the closing segment adds nothing
    Font f = parsed(with_cmap(cmap_table({{3, 1, format4({{0x20, 0x7E, -29, {}}})}})));
    EXPECT_EQ(f.cmap.find('A'), 36);
    EXPECT_EQ(f.cmap.find(0x1D), std::nullopt);  // 0x1D + -29 = 0 is not entered
    EXPECT_EQ(f.cmap.find(0xFFFF), std::nullopt);
    EXPECT_EQ(f.cmap.size(), 0x7Fu - 0x20u);
  }
  {  // a glyph array: zeros are skipped, others get the delta
    Font f = parsed(with_cmap(cmap_table({{3, 1, format4({{0x61, 0x63, 1, {7, 0, 9}}})}})));
    EXPECT_EQ(f.cmap.find('a'), 8);
    EXPECT_EQ(f.cmap.find('b'), std::nullopt);
    EXPECT_EQ(f.cmap.find('c'), 10);
  }
  {  // a later group wins; ends past the code space and 32-bit wraps are bounded
    Font f = parsed(with_cmap(cmap_table({{0, 4,
                                           format12({{0x10, 0x20, 100},
                                                     {0x18, 0x18, 7},
                                                     {0xFFFFFFF0, 0xFFFFFFFF, 3},
                                                     {0x10FFFE, 0xFFFFFFFF, 0xFFFFFF}})}})));
    EXPECT_EQ(f.cmap.find(0x17), 107);
    EXPECT_EQ(f.cmap.find(0x18), 7);
    EXPECT_EQ(f.cmap.find(0x10FFFF), 0xFFFF);
    EXPECT_EQ(f.cmap.size(), 17u + 2u);
  }
  {  // a glyph array past the end of the file yields nothing, even where a
     // later segment decides its codes
    const Bytes sub = format4({{0x41, 0x42, 0, {5, 6}}, {0x41, 0x42, 10, {}}});
    // The cmap is the file's last table, so its cut glyph array ends the file.
    auto f = font::parse(with_cmap(cmap_table({{3, 1, Bytes(sub.begin(), sub.end() - 4)}})));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), "the font's character map can't be read (it needs a Unicode map, format 4 or 12)");
    Font whole = parsed(with_cmap(cmap_table({{3, 1, sub}})));
    EXPECT_EQ(whole.cmap.find(0x41), 0x4B);  // the later segment decides
  }
  {  // a truncated group list yields nothing
    Bytes sub = format12({{0x41, 0x42, 1}});
    sub.resize(sub.size() - 4);
    auto f = font::parse(with_cmap(cmap_table({{0, 4, sub}})));
    EXPECT_FALSE(f.has_value());
  }
}

TEST(FontFixture, CollectionsUnitsAndKerning) {
  {  // a collection of two fonts yields its first
    Sfnt first = small_font();
    Sfnt second = Sfnt(small_font()).remove("hhea").add("hhea", hhea_table(999, -1, 0, 2));
    Bytes b{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 2};
    be32(b, 20);
    be32(b, 0);  // second offset, set below
    Bytes one = first.build(0x00010000, 20);
    b.insert(b.end(), one.begin(), one.end());
    set16(b, 16, 0);
    std::uint32_t second_at = static_cast<std::uint32_t>(b.size());
    b[16] = static_cast<std::uint8_t>(second_at >> 24);
    b[17] = static_cast<std::uint8_t>(second_at >> 16);
    b[18] = static_cast<std::uint8_t>(second_at >> 8);
    b[19] = static_cast<std::uint8_t>(second_at);
    Bytes two = second.build(0x00010000, second_at);
    b.insert(b.end(), two.begin(), two.end());
    Font f = parsed(b);
    EXPECT_EQ(f.ascender, 800.0f);
  }
  {  // units per em 0 becomes 1
    Font f = parsed(Sfnt(small_font()).remove("head").add("head", head_table(0, false)).build());
    EXPECT_EQ(f.units_per_em, 1.0f);
  }
  {  // later pairs win; vertical and other formats are not read
    Font f = parsed(Sfnt(small_font())
                        .remove("kern")
                        .add("kern", kern_table({{{{1, 2, -30}, {2, 1, 5}}},
                                                 {{{1, 2, -45}}},
                                                 {{{2, 2, 99}}, 0, 0},
                                                 {{{1, 1, 77}}, 2, 1}}))
                        .build());
    EXPECT_EQ(font::kerning(f, 1, 2), -45);
    EXPECT_EQ(font::kerning(f, 2, 1), 5);
    EXPECT_EQ(font::kerning(f, 2, 2), 0);
    EXPECT_EQ(font::kerning(f, 1, 1), 0);
  }
  {  // a truncated pair list loads, without kerning
    Sfnt s = small_font();
    Bytes kern = kern_table({{{{1, 2, -30}, {2, 1, 5}}}});
    set16(kern, 4 + 6, 900);  // claims 900 pairs
    Font f = parsed(s.remove("kern").add("kern", kern).build());
    EXPECT_TRUE(f.kerning.empty());
    EXPECT_EQ(f.cmap.size(), 2u);
  }
}

// Every prefix of a small font: a message or a font whose map is no larger,
// and outlines that stay inside the bytes (run under AddressSanitizer).
TEST(FontFixture, TruncationSweep) {
  const Bytes full = small_font().build();
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto f = font::parse(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
    if (!f) {
      EXPECT_FALSE(f.error().empty());
      continue;
    }
    EXPECT_LE(f->cmap.size(), 2u) << n;
    for (std::uint16_t g = 0; g < 4; ++g) {
      Outline o = font::outline(*f, g);
      (void)font::advance(*f, g);
      raster::GlyphBitmap b = raster::rasterise(o, 0.05f);
      EXPECT_EQ(b.coverage.size(), static_cast<std::size_t>(b.width * b.height));
    }
  }
}

// A component placed by matching points: the second square's point 0 goes
// onto the first square's point 2, its top right corner.
TEST(FontFixture, CompositesMatchPoints) {
  Bytes composite = composite_header();
  be16(composite, 0x0001 | 0x0002 | 0x0020);  // placed by offset, more follow
  be16(composite, 1);
  be16(composite, 0);
  be16(composite, 0);
  be16(composite, 0x0000);  // byte arguments, matched points, the last one
  be16(composite, 1);
  composite.push_back(2);
  composite.push_back(0);
  Font f = parsed(small_font(composite).build());
  Outline o = font::outline(f, 2);
  ASSERT_EQ(o.contours.size(), 2u);
  EXPECT_EQ(o.contours[1][0].x, 400.0f);
  EXPECT_EQ(o.contours[1][0].y, 400.0f);
  EXPECT_EQ(o.x_max, 800.0f);
  EXPECT_EQ(o.y_max, 800.0f);
}

// Outlines from damaged or hostile glyph data are empty, and quick.
TEST(FontFixture, HostileOutlinesAreEmpty) {
  {  // a composite of fifty copies of itself
    Bytes composite = composite_header();
    for (int i = 0; i < 50; ++i) {
      be16(composite, 0x0003 | (i < 49 ? 0x0020 : 0));
      be16(composite, 2);
      be16(composite, 1);
      be16(composite, 1);
    }
    Font f = parsed(small_font(composite).build());
    EXPECT_TRUE(font::outline(f, 2).contours.empty());
    EXPECT_EQ(font::outline(f, 1).contours.size(), 1u);
  }
  {  // locations past the end of the file, and a metric table cut short
    Sfnt s = small_font();
    Bytes loca;
    for (std::uint32_t v : {0u, 0x7000u, 0xFFFFu, 0xFFFFu}) be16(loca, v);
    Font f = parsed(s.remove("loca").add("loca", loca).build());
    for (std::uint16_t g = 0; g < 3; ++g) EXPECT_TRUE(font::outline(f, g).contours.empty()) << g;
    f.hmtx_offset = f.data.size() - 1;  // one byte of the first advance is there
    EXPECT_EQ(font::advance(f, 0), 0);
    f.h_metric_count = 0;
    EXPECT_EQ(font::advance(f, 1), 0);
  }
}

// 30,000 segments that each cover every code (two billion steps read one
// by one): the last segment to cover a code decides it, once.
TEST(FontFixture, HostileFormat4StaysBounded) {
  std::vector<Segment> segments;
  for (int i = 0; i < 30000; ++i) segments.push_back({0, 0xFFFE, static_cast<std::int16_t>(i), {}});
  segments.push_back({0x41, 0x42, 0, {0, 9}});  // the last segment: "A" nothing, "B" glyph 9
  Bytes bytes =
      Sfnt(small_font()).remove("cmap").add("cmap", cmap_table({{3, 1, format4(segments)}})).build();
  auto f = font::parse(bytes);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->cmap.find('B'), 9);
  EXPECT_EQ(f->cmap.find('A'), std::nullopt);
  EXPECT_EQ(f->cmap.find(0x43), (0x43 + 29999) & 0xFFFF);
  EXPECT_LE(f->cmap.size(), 65535u);
}

// 30,000 groups of 65,536 codes each over one range: a small file that a
// plain reading would turn into two billion entries.
TEST(FontFixture, HostileFormat12StaysBounded) {
  std::vector<Group> groups;
  for (std::uint32_t i = 0; i < 30000; ++i) groups.push_back({(i * 37) % 0x100000, 0xFFFFFFFF, i});
  Bytes bytes = Sfnt(small_font()).remove("cmap").add("cmap", cmap_table({{0, 4, format12(groups)}})).build();
  auto f = font::parse(bytes);
  ASSERT_TRUE(f.has_value());
  EXPECT_LE(f->cmap.size(), 0x110000u);
  EXPECT_GT(f->cmap.size(), 0x100000u);
  // The last group to name a code wins.
  EXPECT_EQ(f->cmap.find((29999u * 37) % 0x100000), 29999);
}

}  // namespace
}  // namespace ostrel_ui
