#pragma once
// The TrueType font reader: the table directory, the character map (formats
// 4 and 12), the vertical metrics and the kerning pairs, plus the bounded
// readers of glyph outlines and advances that the rasteriser and the text
// layout use. CFF ("OTTO") fonts are refused.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostrel_log/result.hpp"

namespace ostrel_ui {

// Code point to glyph index, sorted by code point.
class CharMap {
 public:
  std::optional<std::uint16_t> find(std::uint32_t code) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::uint32_t, std::uint16_t>>& entries() const { return entries_; }

  // Entries in any order, each code at most once.
  CharMap() = default;
  explicit CharMap(std::vector<std::pair<std::uint32_t, std::uint16_t>> entries);

 private:
  std::vector<std::pair<std::uint32_t, std::uint16_t>> entries_;
};

struct Font {
  std::vector<std::uint8_t> data;  // the whole file
  CharMap cmap;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::int16_t> kerning;  // font units
  std::uint64_t loca_offset = 0;
  std::uint64_t glyf_offset = 0;
  std::uint64_t hmtx_offset = 0;
  float units_per_em = 1.0f;  // at least 1
  float ascender = 0.0f;
  float descender = 0.0f;  // negative in usual fonts
  float line_gap = 0.0f;
  std::uint16_t glyph_count = 0;
  std::uint16_t h_metric_count = 0;
  bool long_loca = false;
};

// One point of an outline in font units; off-curve points are quadratic
// control points.
struct OutlinePoint {
  float x = 0.0f;
  float y = 0.0f;
  bool on_curve = true;
};

// Closed contours, each a list of points as the glyph stores them (composite
// glyphs already placed).
struct Outline {
  std::vector<std::vector<OutlinePoint>> contours;
  float x_min = 0.0f, y_min = 0.0f, x_max = 0.0f, y_max = 0.0f;  // of the points
};

namespace font {

ostrel_log::Result<Font> parse(std::vector<std::uint8_t> bytes);

// The glyph's outline; empty (no contours) for a blank glyph and for one
// whose data lies outside the file.
Outline outline(const Font& font, std::uint16_t glyph);
// Advance width in font units; 0 outside the file. Glyphs past the metric
// count take the last advance.
std::uint16_t advance(const Font& font, std::uint16_t glyph);
// Kerning adjustment of the pair in font units, 0 when none.
std::int16_t kerning(const Font& font, std::uint16_t left, std::uint16_t right);

}  // namespace font
}  // namespace ostrel_ui
