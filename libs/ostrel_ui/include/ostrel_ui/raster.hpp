#pragma once
// Glyph rasterisation: quadratic outlines filled with anti-aliased coverage
// by the non-zero rule (exact signed area per pixel, clamped to 1).

#include <cstdint>
#include <vector>

#include "ostrel_ui/font.hpp"

namespace ostrel_ui::raster {

// Where a glyph's bitmap lies, in pixels.
struct PixelBox {
  int width = 0;
  int height = 0;
  int left = 0;  // pixels from the pen position to the first column
  int top = 0;   // pixels from the baseline up to the first row
};

struct GlyphBitmap {
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
  std::vector<std::uint8_t> coverage;  // rows from the top, 0 to 255
  // Pixel steps spent: the bitmap's area and the pixels its edges crossed.
  std::uint64_t work = 0;
  // Stopped at the work limit: the bitmap is empty.
  bool cut = false;
};

// The outline's points at `scale` pixels per font unit, rounded outwards to
// whole pixels: the box rasterise fills. Empty (width 0) for an empty
// outline, a scale that is not a positive number or a box over 4096 pixels
// a side.
PixelBox pixel_box(const Outline& outline, float scale);

// Renders the outline at `scale` pixels per font unit over its pixel_box;
// an empty box gives an empty bitmap. Work past `max_work` pixel steps
// stops it (cut, empty), so a hostile outline costs no more than asked.
GlyphBitmap rasterise(const Outline& outline, float scale, std::uint64_t max_work = UINT64_MAX);

}  // namespace ostrel_ui::raster
