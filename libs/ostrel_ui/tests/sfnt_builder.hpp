/*
 * Writes TrueType data byte by byte, so a test can choose each field of a font, including ones
 * that do not fit together. The table builders return plain Bytes made with the big-endian
 * helpers; Sfnt collects them under their tags, and build() lays out the directory and the data.
 * glyphs_font and small_font join these steps into whole fonts, returned as an Sfnt so that a test
 * can still change, remove or add tables before it calls build(). Values are not checked: counts
 * and offsets are cut to their field width.
 */
#pragma once
// Small TrueType files built in memory: a table directory over the tables a
// test gives, and builders for the tables the reader looks at.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_ui::testing {

using Bytes = std::vector<std::uint8_t>;

// Keeps only the low 16 bits, high byte first; a negative value cast to uint16_t goes out as two's
// complement, so -50 becomes FF CE.
inline void be16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void be32(Bytes& b, std::uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}
// Overwrites in place and does not grow the buffer: at + 1 must already be inside it.
inline void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Tables keep the order in which they were added, in the directory as in the data. add() does not
// look for an equal tag, so a tag can stand twice; remove() then drops both, and table() finds the
// first.
struct Sfnt {
  std::vector<std::pair<std::string, Bytes>> tables;

  Sfnt& add(const std::string& tag, Bytes data) {
    tables.emplace_back(tag, std::move(data));
    return *this;
  }
  Sfnt& remove(const std::string& tag) {
    std::erase_if(tables, [&](const auto& t) { return t.first == tag; });
    return *this;
  }
  // A missing table is added empty, so this can also create one. The reference points into the
  // vector: a later add() or remove() can invalidate it.
  Bytes& table(const std::string& tag) {
    for (auto& [t, d] : tables) {
      if (t == tag) return d;
    }
    return add(tag, {}).tables.back().second;
  }

  // The file, its tables 4-byte aligned after the directory; `base` is
  // where the file will start inside a larger one (a collection).
  Bytes build(std::uint32_t version = 0x00010000, std::uint32_t base = 0) const {
    Bytes b;
    be32(b, version);
    be16(b, static_cast<std::uint32_t>(tables.size()));
    // Three search hints of the directory header, left at zero, as are the checksums below.
    be16(b, 0);
    be16(b, 0);
    be16(b, 0);
    // The directory takes 12 bytes and 16 for each table, which holds only if every tag has four
    // characters. With two tables the data starts at 44; a head table of 54 bytes then fills up to
    // 100, where the second begins.
    std::uint32_t at = 12 + 16 * static_cast<std::uint32_t>(tables.size());
    std::vector<std::uint32_t> offsets;
    for (const auto& [tag, data] : tables) {
      offsets.push_back(at);
      at += (static_cast<std::uint32_t>(data.size()) + 3) & ~3u;
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
      for (char c : tables[i].first) b.push_back(static_cast<std::uint8_t>(c));
      be32(b, 0);
      // Only the stored offset gets `base`, since directory offsets count from the start of the
      // whole file and not from this font. The length below is the real one, without padding.
      be32(b, base + offsets[i]);
      be32(b, static_cast<std::uint32_t>(tables[i].second.size()));
    }
    // The padding here must agree with the rounding of `at` above. It does because the directory's
    // size is itself a multiple of 4.
    for (const auto& [tag, data] : tables) {
      b.insert(b.end(), data.begin(), data.end());
      while (b.size() % 4 != 0) b.push_back(0);
    }
    return b;
  }
};

// Only the em size at byte 18 and the location format at byte 50 are set: 0 means 16-bit offsets
// counted in words, 1 means 32-bit byte offsets. The flag must match how loca is written.
inline Bytes head_table(std::uint32_t units_per_em, bool long_loca) {
  Bytes b(54, 0);
  set16(b, 18, units_per_em);
  set16(b, 50, long_loca ? 1 : 0);
  return b;
}
// `metrics` is the number of full advance and bearing pairs in hmtx; glyphs past it share the last
// advance.
inline Bytes hhea_table(int ascender, int descender, int line_gap, std::uint32_t metrics) {
  Bytes b(36, 0);
  set16(b, 4, static_cast<std::uint16_t>(ascender));
  set16(b, 6, static_cast<std::uint16_t>(descender));
  set16(b, 8, static_cast<std::uint16_t>(line_gap));
  set16(b, 34, metrics);
  return b;
}
// The short version 0.5 layout, which ends with the glyph count.
inline Bytes maxp_table(std::uint32_t glyphs) {
  Bytes b(6, 0);
  set16(b, 0, 0);
  set16(b, 2, 0x5000);
  set16(b, 4, glyphs);
  return b;
}

// Without `glyphs`, a code maps to code + delta modulo 65536. With them, the code picks an entry
// by its distance from `start`, so the array should hold end - start + 1 glyphs; delta is then
// added to entries that are not 0.
struct Segment {
  std::uint16_t start, end;
  std::int16_t delta;
  std::vector<std::uint16_t> glyphs;  // with a range offset when not empty
};

// A format 4 subtable; the final 0xFFFF segment is added.
inline Bytes format4(std::vector<Segment> segments) {
  // The closing segment maps 0xFFFF to glyph 0, since 0xFFFF + 1 wraps to 0. Segments are not
  // sorted here, so the caller gives them in rising order of codes.
  segments.push_back({0xFFFF, 0xFFFF, 1, {}});
  const std::uint32_t n = static_cast<std::uint32_t>(segments.size());
  Bytes b;
  be16(b, 4);
  be16(b, 0);  // length, not read
  be16(b, 0);
  be16(b, 2 * n);
  be16(b, 0);
  be16(b, 0);
  be16(b, 0);
  for (const Segment& s : segments) be16(b, s.end);
  // The padding word the format places between the end codes and the start codes.
  be16(b, 0);
  for (const Segment& s : segments) be16(b, s.start);
  for (const Segment& s : segments) be16(b, static_cast<std::uint16_t>(s.delta));
  // Glyph arrays follow the range offsets, in segment order.
  std::uint32_t extra = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (segments[i].glyphs.empty()) {
      be16(b, 0);
    } else {
      // A range offset counts from its own position: over the n - i offsets still to come, itself
      // included, then over the earlier arrays. With n = 3 and arrays of 3 and 2 glyphs, the first
      // offset is 6 and the second 4 + 6 = 10.
      be16(b, 2 * (n - i) + extra);
      extra += 2 * static_cast<std::uint32_t>(segments[i].glyphs.size());
    }
  }
  for (const Segment& s : segments) {
    for (std::uint16_t g : s.glyphs) be16(b, g);
  }
  return b;
}

// `glyph` belongs to `start`; the codes after it take the glyphs that follow, one by one.
struct Group {
  std::uint32_t start, end, glyph;
};
inline Bytes format12(const std::vector<Group>& groups) {
  Bytes b;
  be16(b, 12);
  be16(b, 0);
  be32(b, 16 + 12 * static_cast<std::uint32_t>(groups.size()));
  be32(b, 0);
  be32(b, static_cast<std::uint32_t>(groups.size()));
  for (const Group& g : groups) {
    be32(b, g.start);
    be32(b, g.end);
    be32(b, g.glyph);
  }
  return b;
}

struct Encoding {
  std::uint16_t platform, encoding;
  Bytes subtable;
};
inline Bytes cmap_table(const std::vector<Encoding>& encodings) {
  Bytes b;
  be16(b, 0);
  be16(b, static_cast<std::uint32_t>(encodings.size()));
  // Subtable offsets count from the start of the cmap table: 4 header bytes and 8 for each record,
  // so a single subtable lies at 12.
  std::uint32_t at = 4 + 8 * static_cast<std::uint32_t>(encodings.size());
  for (const Encoding& e : encodings) {
    be16(b, e.platform);
    be16(b, e.encoding);
    be32(b, at);
    at += static_cast<std::uint32_t>(e.subtable.size());
  }
  for (const Encoding& e : encodings) b.insert(b.end(), e.subtable.begin(), e.subtable.end());
  return b;
}

struct KernPair {
  std::uint16_t left, right;
  std::int16_t value;
};
// Format and flags are the high and low byte of the coverage word; flags 1 means horizontal
// kerning.
struct KernSubtable {
  std::vector<KernPair> pairs;
  std::uint8_t format = 0;
  std::uint8_t flags = 1;
};
inline Bytes kern_table(const std::vector<KernSubtable>& subtables) {
  Bytes b;
  be16(b, 0);
  be16(b, static_cast<std::uint32_t>(subtables.size()));
  for (const KernSubtable& s : subtables) {
    be16(b, 0);
    // 14 header bytes and 6 for each pair. The field has 16 bits, so from 10921 pairs on the
    // stored length wraps.
    be16(b, 14 + 6 * static_cast<std::uint32_t>(s.pairs.size()));
    b.push_back(s.format);
    b.push_back(s.flags);
    be16(b, static_cast<std::uint32_t>(s.pairs.size()));
    be16(b, 0);
    be16(b, 0);
    be16(b, 0);
    for (const KernPair& p : s.pairs) {
      be16(b, p.left);
      be16(b, p.right);
      be16(b, static_cast<std::uint16_t>(p.value));
    }
  }
  return b;
}

// A simple glyph: one contour of on-curve points (a square of side `size`).
inline Bytes square_glyph(int size) {
  Bytes b;
  be16(b, 1);  // contours
  be16(b, 0);
  be16(b, 0);
  be16(b, static_cast<std::uint16_t>(size));
  be16(b, static_cast<std::uint16_t>(size));
  be16(b, 3);                                  // last point
  be16(b, 0);                                  // no instructions
  for (int i = 0; i < 4; ++i) b.push_back(1);  // on curve, 16-bit deltas
  // Steps from the previous point, not positions: they give (0, 0), (size, 0), (size, size) and
  // (0, size).
  const int xs[] = {0, size, 0, -size}, ys[] = {0, 0, size, 0};
  for (int x : xs) be16(b, static_cast<std::uint16_t>(x));
  for (int y : ys) be16(b, static_cast<std::uint16_t>(y));
  return b;
}

// A simple glyph: one contour of on-curve points.
inline Bytes polygon_glyph(const std::vector<std::pair<int, int>>& points) {
  Bytes b;
  be16(b, 1);  // contours
  // The bounding box stays zero, unlike in square_glyph.
  for (int i = 0; i < 4; ++i) be16(b, 0);
  be16(b, static_cast<std::uint32_t>(points.size() - 1));
  be16(b, 0);
  for (std::size_t i = 0; i < points.size(); ++i) b.push_back(1);
  int at = 0;
  // std::exchange hands back the previous coordinate while storing the new one, so x values 10 and
  // 30 are written as 10 and 20. `at` must return to 0 before the y values.
  for (const auto& p : points) be16(b, static_cast<std::uint16_t>(p.first - std::exchange(at, p.first)));
  at = 0;
  for (const auto& p : points) be16(b, static_cast<std::uint16_t>(p.second - std::exchange(at, p.second)));
  return b;
}

// Glyph 0 empty and then `glyphs`, mapped from "!" on; long locations,
// advances of `advance`.
inline Sfnt glyphs_font(const std::vector<Bytes>& glyphs, std::uint32_t units_per_em, std::uint32_t advance) {
  const auto count = static_cast<std::uint32_t>(glyphs.size());
  Bytes glyf, loca, hmtx;
  // Two zeros make glyph 0 empty, as a glyph runs from its own location to the next. Each glyph
  // then adds its end, so loca has one entry more than there are glyphs.
  be32(loca, 0);
  be32(loca, 0);
  be16(hmtx, 0);
  be16(hmtx, 0);
  for (const Bytes& glyph : glyphs) {
    glyf.insert(glyf.end(), glyph.begin(), glyph.end());
    while (glyf.size() % 4 != 0) glyf.push_back(0);
    be32(loca, static_cast<std::uint32_t>(glyf.size()));
    be16(hmtx, advance);
    be16(hmtx, 0);
  }
  Sfnt font;
  // Ascender equal to the em, with no descender or gap, makes a line exactly one em high. The
  // delta 1 - 0x21 maps "!" to glyph 1, the next character to glyph 2 and so on.
  font.add("head", head_table(units_per_em, true))
      .add("hhea", hhea_table(static_cast<int>(units_per_em), 0, 0, count + 1))
      .add("maxp", maxp_table(count + 1))
      .add("glyf", glyf)
      .add("loca", loca)
      .add("hmtx", hmtx)
      .add("cmap", cmap_table({{3, 1,
                                format4({{0x21,
                                          static_cast<std::uint16_t>(0x21 + count - 1),
                                          static_cast<std::int16_t>(1 - 0x21),
                                          {}}})}}));
  return font;
}

// `count` copies of one glyph, as glyphs_font.
inline Sfnt repeated_glyph_font(const Bytes& glyph, std::uint32_t count, std::uint32_t units_per_em,
                                std::uint32_t advance) {
  return glyphs_font(std::vector<Bytes>(count, glyph), units_per_em, advance);
}

// A composite glyph's header (no box); its components follow.
inline Bytes composite_header() {
  Bytes b;
  // A contour count of -1 marks the glyph as a composite.
  be16(b, static_cast<std::uint16_t>(-1));
  for (int i = 0; i < 4; ++i) be16(b, 0);
  return b;
}

// Glyph 1 moved by (100, -50).
inline Bytes moved_square() {
  Bytes b = composite_header();
  be16(b, 0x0001 | 0x0002);  // word args, xy values, no more
  be16(b, 1);
  be16(b, 100);
  be16(b, static_cast<std::uint16_t>(-50));
  return b;
}

// Glyph 0 empty, glyph 1 a square, glyph 2 the composite (by default glyph
// 1 moved by (100, -50)); advances 500, 600 and 700 with two long metrics.
inline Sfnt small_font(const Bytes& composite = moved_square()) {
  Bytes glyf = square_glyph(400);
  const std::uint32_t square_end = static_cast<std::uint32_t>(glyf.size());
  glyf.insert(glyf.end(), composite.begin(), composite.end());
  if (glyf.size() % 2 != 0) glyf.push_back(0);  // short locations count words
  Bytes loca;
  be16(loca, 0);
  be16(loca, 0);
  // Short locations hold half the byte offset, so each glyph must start at an even byte. The
  // square takes 34 bytes and the default composite 18, which gives the locations 0, 0, 17 and 26.
  be16(loca, square_end / 2);
  be16(loca, static_cast<std::uint32_t>(glyf.size()) / 2);
  Bytes hmtx;
  // Only glyphs 0 and 1 have an advance of their own; glyph 2 takes the last one, 600.
  be16(hmtx, 500);
  be16(hmtx, 0);
  be16(hmtx, 600);
  be16(hmtx, 0);
  be16(hmtx, 0);  // glyph 2: a left side bearing only
  Sfnt font;
  // "A" maps to glyph 1 and "B" to glyph 2 through the delta -0x40, so the text "AB" meets the one
  // kerning pair, -30.
  font.add("head", head_table(1000, false))
      .add("hhea", hhea_table(800, -200, 90, 2))
      .add("maxp", maxp_table(3))
      .add("glyf", glyf)
      .add("loca", loca)
      .add("hmtx", hmtx)
      .add("cmap", cmap_table({{3, 1, format4({{0x41, 0x42, -0x40, {}}})}}))
      .add("kern", kern_table({{{{1, 2, -30}}}}));
  return font;
}

}  // namespace ostrel_ui::testing
