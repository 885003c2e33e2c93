#pragma once
// FreeType as the reference for the font tests: the same font file opened
// by FreeType, its character map, unscaled metrics and kerning, and its
// unhinted anti-aliased rendering of a glyph.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_ui::testing {

class FreeTypeFace {
 public:
  explicit FreeTypeFace(const std::string& path) {
    if (FT_Init_FreeType(&library_) != 0) return;
    if (FT_New_Face(library_, path.c_str(), 0, &face_) != 0) face_ = nullptr;
  }
  ~FreeTypeFace() {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }
  FreeTypeFace(const FreeTypeFace&) = delete;
  FreeTypeFace& operator=(const FreeTypeFace&) = delete;

  bool ok() const { return face_ != nullptr; }
  FT_Face face() const { return face_; }

  // Selects the character map of this platform and encoding.
  bool select_cmap(int platform, int encoding) {
    for (int i = 0; i < face_->num_charmaps; ++i) {
      FT_CharMap m = face_->charmaps[i];
      if (m->platform_id == platform && m->encoding_id == encoding) return FT_Set_Charmap(face_, m) == 0;
    }
    return false;
  }

  // Every (code, glyph) of the selected map; FreeType leaves out glyph 0.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> cmap() const {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    FT_UInt glyph = 0;
    FT_ULong code = FT_Get_First_Char(face_, &glyph);
    while (glyph != 0) {
      out.emplace_back(static_cast<std::uint32_t>(code), static_cast<std::uint16_t>(glyph));
      code = FT_Get_Next_Char(face_, code, &glyph);
    }
    return out;
  }

  int kerning(std::uint16_t left, std::uint16_t right) const {
    FT_Vector v{};
    FT_Get_Kerning(face_, left, right, FT_KERNING_UNSCALED, &v);
    return static_cast<int>(v.x);
  }

  int advance(std::uint16_t glyph) const {
    FT_Fixed a = 0;
    FT_Get_Advance(face_, glyph, FT_LOAD_NO_SCALE, &a);
    return static_cast<int>(a);
  }

  struct Bitmap {
    int width = 0, height = 0, left = 0, top = 0;
    std::vector<std::uint8_t> coverage;
  };

  // Unhinted, anti-aliased, at `pixels` per em.
  Bitmap render(std::uint16_t glyph, int pixels) const {
    Bitmap out;
    if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixels)) != 0) return out;
    if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return out;
    if (FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) != 0) return out;
    const FT_Bitmap& b = face_->glyph->bitmap;
    out.width = static_cast<int>(b.width);
    out.height = static_cast<int>(b.rows);
    out.left = face_->glyph->bitmap_left;
    out.top = face_->glyph->bitmap_top;
    out.coverage.resize(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) out.coverage[y * out.width + x] = b.buffer[y * b.pitch + x];
    }
    return out;
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace ostrel_ui::testing
