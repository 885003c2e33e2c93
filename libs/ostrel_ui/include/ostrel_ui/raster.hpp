#pragma once
// Glyph rasterisation: quadratic outlines filled with anti-aliased coverage
// by the non-zero rule (exact signed area per pixel, clamped to 1).

#include <cstdint>
#include <vector>

#include "ostrel_ui/font.hpp"

namespace ostrel_ui::raster {

struct GlyphBitmap {
  int width = 0;
  int height = 0;
  int left = 0;                        // pixels from the pen position to the first column
  int top = 0;                         // pixels from the baseline up to the first row
  std::vector<std::uint8_t> coverage;  // rows from the top, 0 to 255
};

// Renders the outline at `scale` pixels per font unit. The bitmap covers the
// outline's points rounded outwards to whole pixels; an empty outline, a
// scale that is not a positive number or a bitmap over 4096 pixels a side
// gives an empty bitmap.
GlyphBitmap rasterise(const Outline& outline, float scale);

}  // namespace ostrel_ui::raster
