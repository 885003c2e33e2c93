/*
 * Runs the UI's frame: loading what it needs, laying out text and handing the result to the
 * renderer. update comes first and moves requested sheets, layouts, fonts and images from pending
 * to loaded or failed; draw_text then queues items, and render draws the queue and empties it.
 * Glyphs are rasterised on first use into one shared atlas, under a work budget that update
 * renews, and render uploads the atlas when it has changed. Ids are indexes into the slot tables,
 * so they can be handed out before anything has loaded.
 */
#include "ostrel_ui/ui.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ostrel_log/log.hpp"
#include "ostrel_ui/raster.hpp"

namespace ostrel_ui {
namespace {

namespace as = ostrel_scene::assets;

// The next code point of UTF-8 text; a malformed sequence gives U+FFFD and
// moves on by one byte.
std::uint32_t next_code(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Continuation bytes, the overlong leads C0 and C1 and the leads past
  // U+10FFFF (F5 to FF) start nothing.
  const int n = b0 >= 0xC2 && b0 <= 0xDF   ? 1
                : b0 >= 0xE0 && b0 <= 0xEF ? 2
                : b0 >= 0xF0 && b0 <= 0xF4 ? 3
                                           : -1;
  // The last continuation byte would lie at i + n, so a sequence cut off by the end of the text is
  // malformed.
  if (n < 0 || i + static_cast<std::size_t>(n) >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead's payload: 0x1F, 0x0F or 0x07 for n 1, 2 or 3. The bytes C3 A9 give 3,
  // then 3 << 6 | 0x29, which is 0xE9.
  std::uint32_t code = b0 & (0x3Fu >> n);
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    code = code << 6 | (b & 0x3Fu);
  }
  // The least code that needs each length. E0 80 80 decodes to 0, under 0x800, so it is refused as
  // overlong; surrogates are refused as well.
  static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(n) + 1;
  return code;
}

// Walks the text's glyphs with their pen positions in pixels (baseline at
// y 0 of the first line); answers the widest line in pixels.
template <class F>
float walk_text(const Font& font, std::string_view text, float pixels_per_em, F&& each) {
  const float s = pixels_per_em / font.units_per_em;
  // The descender is negative below the baseline, so subtracting adds its depth: 800, -200 and a
  // gap of 90 at 1000 units per em make 21.8 pixels at size 20.
  const float line = (font.ascender - font.descender + font.line_gap) * s;
  float x = 0.0f, y = 0.0f, widest = 0.0f;
  std::optional<std::uint16_t> previous;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = next_code(text, i);
    if (code == '\n') {
      widest = std::max(widest, x);
      x = 0.0f;
      y += line;
      // No kerning across a line break.
      previous.reset();
      continue;
    }
    // A character the font doesn't map is drawn as glyph 0.
    std::uint16_t glyph = font.cmap.find(code).value_or(0);
    // Kerning moves the pen before the glyph is placed, so it shifts this glyph and all that
    // follow on the line.
    if (previous) x += static_cast<float>(font::kerning(font, *previous, glyph)) * s;
    each(glyph, x, y);
    x += static_cast<float>(font::advance(font, glyph)) * s;
    previous = glyph;
  }
  // The last line has no newline after it to record its width.
  return std::max(widest, x);
}

// The font text of `size` is measured and drawn with; none while it is not
// loaded or for a size that is not a positive number.
const Font* text_font(const GlyphAtlas& atlas, std::uint32_t font_id, float size) {
  if (!(size > 0.0f) || !std::isfinite(size)) return nullptr;
  return atlas.font(font_id);
}

// A path asked for again answers its first id; a new one appends the slot
// `make` gives and records it.
template <class Slot, class Make>
std::uint32_t intern(std::vector<Slot>& table, std::unordered_map<std::string, std::uint32_t>& ids,
                     std::string_view path, Make&& make) {
  // The id is the index the new slot is about to take, so the table and the map must grow together
  // and slots must never be removed.
  auto [it, added] = ids.try_emplace(std::string(path), static_cast<std::uint32_t>(table.size()));
  if (added) table.push_back(make(it->first));
  return it->second;
}

}  // namespace

// Slot 0 is taken by FontDefault, so interned fonts start at id 1 and 0 is free to mean the
// default font.
GlyphAtlas::GlyphAtlas() : fonts{FontDefault{}}, pixels(std::size_t{kSize} * kSize * 4) {
  clear_glyphs();
  dirty = true;
}

void GlyphAtlas::clear_glyphs() {
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    // White with zero alpha. Glyphs write alpha alone, so filtering at their edges blends no dark
    // colour in.
    pixels[i] = pixels[i + 1] = pixels[i + 2] = 255;
    pixels[i + 3] = 0;
  }
  glyphs.clear();
  pack_x = pack_y = pack_row = 0;
  full = false;
  dirty = true;
}

std::uint32_t GlyphAtlas::font_id(std::string_view path) {
  return intern(fonts, font_ids, path, [](const std::string& p) { return FontSlot{FontPending{p}}; });
}

// Id 0 stands for the default font, and the result is null until the font has loaded or if it
// failed. The pointer belongs to the slot.
const Font* GlyphAtlas::font(std::uint32_t id) const {
  if (id == 0) {
    if (!default_font || *default_font == 0) return nullptr;
    id = *default_font;
  }
  if (id >= fonts.size()) return nullptr;
  const auto* loaded = std::get_if<FontLoaded>(&fonts[id]);
  return loaded ? loaded->font.get() : nullptr;
}

// Finds a glyph in the atlas or rasterises it there. No value means it can't be had now, or that
// the size is out of range; a result of width 0 means there is nothing to draw, and is cached like
// the others.
std::optional<PlacedGlyph> GlyphAtlas::glyph(std::uint32_t font_id, const Font& font, std::uint16_t glyph,
                                             float pixels_per_em) {
  if (!(pixels_per_em >= 1.0f && pixels_per_em <= 512.0f)) return std::nullopt;
  // Sizes are told apart by quarter pixels: 16.1 gives 64 and 16.2 gives 65. Sizes that share a
  // key share the bitmap of whichever was asked for first.
  GlyphKey key{font_id, glyph, static_cast<std::uint32_t>(std::lround(pixels_per_em * 4.0f))};
  if (auto it = glyphs.find(key); it != glyphs.end()) return it->second;
  // Past the frame's budget a glyph waits for a later frame.
  if (full || raster_work >= kRasterWorkPerFrame) return std::nullopt;
  const std::uint64_t work_before = raster_work;
  const Outline outline = font::outline(font, glyph);
  // Reading the outline costs budget too, even when the glyph turns out blank.
  for (const auto& contour : outline.contours) raster_work += contour.size();
  const float scale = pixels_per_em / font.units_per_em;
  const raster::PixelBox box = raster::pixel_box(outline, scale);
  PlacedGlyph placed;
  placed.left = box.left;
  placed.top = box.top;
  const auto w = static_cast<std::uint32_t>(box.width), h = static_cast<std::uint32_t>(box.height);
  // Blank, or larger than the atlas: kept with width 0, never rasterised.
  if (w == 0 || w + 1 > kSize || h + 1 > kSize) {
    glyphs.emplace(key, placed);
    return placed;
  }
  // Shelves from the top; one pixel apart so that filtering never reads a
  // neighbour. Room is found before the work is done.
  std::uint32_t x = pack_x, y = pack_y, row = pack_row;
  // No room left on this shelf: start the next one below the tallest glyph so far. These are
  // copies, so a glyph that isn't placed in the end takes no room.
  if (x + w + 1 > kSize) {
    x = 0;
    y += row;
    row = 0;
  }
  if (y + h + 1 > kSize) {
    // From here new glyphs are refused until update clears the atlas; those already cached are
    // still found, as the lookup comes first.
    full = true;
    return std::nullopt;
  }
  raster::GlyphBitmap bitmap =
      raster::rasterise(outline, scale, kRasterWorkPerFrame - std::min(raster_work, kRasterWorkPerFrame));
  raster_work += bitmap.work;
  if (bitmap.cut) {
    // More work than a whole frame allows is never done; less waits for
    // the next frame's budget.
    if (work_before > 0) return std::nullopt;
    glyphs.emplace(key, placed);
    return placed;
  }
  // The glyph starts one pixel in from the shelf position. A first glyph 10 wide fills columns 1
  // to 10, pack_x becomes 11 and the next starts at 12, leaving column 11 clear.
  placed.x = static_cast<std::uint16_t>(x + 1);
  placed.y = static_cast<std::uint16_t>(y + 1);
  placed.width = static_cast<std::uint16_t>(w);
  placed.height = static_cast<std::uint16_t>(h);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t col = 0; col < w; ++col) {
      pixels[((std::size_t{placed.y} + r) * kSize + placed.x + col) * 4 + 3] = bitmap.coverage[r * w + col];
    }
  }
  pack_x = x + w + 1;
  pack_y = y;
  pack_row = std::max(row, h + 1);
  dirty = true;
  glyphs.emplace(key, placed);
  return placed;
}

// The path alone is the key: a later request with another nearest gets the same id and the setting
// of the first.
std::uint32_t Ui::image_id(std::string_view path, bool nearest) {
  return intern(images, image_ids, path, [&](const std::string& p) {
    return ImageSlot{ImagePending{p, nearest}};
  });
}

std::uint32_t Ui::sheet_id(std::string_view path, bool nearest) {
  return intern(sheets, sheet_ids, path, [&](const std::string& p) {
    return SheetSlot{SheetPending{p, nearest}};
  });
}

std::uint32_t Ui::layout_id(std::string_view path) {
  return intern(layouts, layout_ids, path,
                [](const std::string& p) { return LayoutEntry{LayoutPending{p}}; });
}

// Tells a font file by its ending, in either case, and interns its path; other text has no id. The
// lower-casing is done on a copy of the ending.
std::optional<std::uint32_t> Ui::font_id(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::string tail(text.substr(text.size() - 4));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (tail != ".ttf" && tail != ".otf") return std::nullopt;
  return atlas.font_id(layout::normalise_path(text));
}

void Ui::set_default_font(std::string_view path) {
  atlas.default_font = atlas.font_id(path);
}

void Ui::update(UiInput frame_input, std::uint32_t width, std::uint32_t height, float s, float dt,
                ostrel_scene::assets::Assets& assets, ostrel_render::Renderer& renderer) {
  // A zero, negative or NaN scale counts as 1. A width of 1920 at scale 1.5 makes a screen 1280
  // units wide.
  scale = s > 0.0f ? s : 1.0f;
  screen = ostrel_math::Vec2{static_cast<float>(width) / scale, static_cast<float>(height) / scale};
  input = std::move(frame_input);
  time += dt;
  draw_items.clear();
  used_last = used;
  used = false;
  press_taken = false;
  // Done after the draw list is emptied, because queued glyphs hold positions in the old atlas.
  if (atlas.full) atlas.clear_glyphs();
  atlas.raster_work = 0;

  // Sheets and layouts intern images and fonts as they are read, so those
  // are asked for below in this same update. Indexes, not references: the
  // readers append to the tables.
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    auto* pending = std::get_if<SheetPending>(&sheets[i]);
    if (pending == nullptr) continue;
    auto poll = assets.json(pending->path);
    if (std::holds_alternative<as::NotYet>(poll)) continue;
    if (auto* failed = std::get_if<as::Failed>(&poll)) {
      ostrel_log::log::error("ostrel_ui::sheet", "{}", failed->message);
      sheets[i] = SheetFailed{};
      continue;
    }
    const std::string path = pending->path;
    const bool nearest = pending->nearest;
    // The image inherits the sheet's nearest setting.
    auto read = sheet::read(std::get<as::Ready<ostrel_json::Json>>(poll).value, path,
                            [&](std::string_view image) { return image_id(image, nearest); });
    if (!read) {
      ostrel_log::log::error("ostrel_ui::sheet", "{}: {}", path, read.error());
      sheets[i] = SheetFailed{};
    } else {
      sheets[i] = SheetLoaded{std::move(*read)};
    }
  }

  for (std::size_t i = 0; i < layouts.size(); ++i) {
    auto* pending = std::get_if<LayoutPending>(&layouts[i].slot);
    if (pending == nullptr) continue;
    auto poll = assets.json(pending->path);
    if (std::holds_alternative<as::NotYet>(poll)) continue;
    if (auto* failed = std::get_if<as::Failed>(&poll)) {
      ostrel_log::log::error("ostrel_ui::layout", "{}", failed->message);
      layouts[i].slot = LayoutFailed{};
      continue;
    }
    // Reading can append to layouts and leave pending dangling, so pending isn't used after this
    // call. The loop tests the size on each turn, so layouts added here are polled in this update.
    LayoutDocument document =
        layout::read_document(std::get<as::Ready<ostrel_json::Json>>(poll).value, *this);
    layouts[i].slot = LayoutLoaded{std::move(document)};
  }

  for (std::size_t i = 0; i < atlas.fonts.size(); ++i) {
    auto* pending = std::get_if<FontPending>(&atlas.fonts[i]);
    if (pending == nullptr) continue;
    auto poll = assets.bytes(pending->path);
    if (std::holds_alternative<as::NotYet>(poll)) continue;
    if (std::holds_alternative<as::Failed>(poll)) {
      atlas.fonts[i] = FontFailed{};
      continue;
    }
    const auto& bytes = std::get<as::Ready<std::shared_ptr<const as::Bytes>>>(poll).value;
    auto font = font::parse(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    if (!font) {
      // Logged before the slot is replaced, since the assignment destroys the FontPending that
      // holds the path.
      ostrel_log::log::error("ostrel_ui", "{}: {}", pending->path, font.error());
      atlas.fonts[i] = FontFailed{};
    } else {
      atlas.fonts[i] = FontLoaded{std::make_shared<const Font>(std::move(*font))};
    }
  }

  for (std::size_t i = 0; i < images.size(); ++i) {
    auto* pending = std::get_if<ImagePending>(&images[i]);
    if (pending == nullptr) continue;
    auto poll = assets.image(pending->path);
    if (std::holds_alternative<as::NotYet>(poll)) continue;
    if (std::holds_alternative<as::Failed>(poll)) {
      images[i] = ImageFailed{};
      continue;
    }
    const auto& image = std::get<as::Ready<std::shared_ptr<const ostrel_assets::Image>>>(poll).value;
    auto texture = renderer.create_texture(image->width, image->height, image->pixels, true);
    if (!texture) {
      ostrel_log::log::error("ostrel_ui", "{}: {}", pending->path, texture.error());
      images[i] = ImageFailed{};
      continue;
    }
    // pending->nearest has to be read before the next line overwrites the slot it lives in.
    renderer.set_texture_nearest(*texture, pending->nearest);
    images[i] = ImageLoaded{*texture, image->width, image->height};
  }
}

void Ui::render(ostrel_render::Renderer& renderer, ostrel_render::RenderFrame& frame) {
  // Both resets come before the early return, so they happen in frames that draw nothing. A press
  // that nothing took clears the focus.
  if (input.mouse_released || !input.mouse_down) active_id = 0;
  if (input.mouse_pressed && !press_taken) focus_id = 0;
  if (draw_items.empty()) return;
  // Made on the first frame with something to draw. On failure the glyph items are skipped and the
  // next such frame tries again.
  if (!atlas_texture) {
    auto texture = renderer.create_blank_texture(GlyphAtlas::kSize, GlyphAtlas::kSize, false);
    if (texture) {
      atlas_texture = *texture;
    } else {
      ostrel_log::log::error("ostrel_ui", "glyph atlas: {}", texture.error());
    }
  }
  // The whole atlas is uploaded at once, before the quads that sample it; dirty keeps that to
  // frames in which it changed.
  if (atlas_texture && atlas.dirty) {
    renderer.write_texture(*atlas_texture, atlas.pixels);
    atlas.dirty = false;
  }
  for (const UiDrawItem& item : draw_items) {
    // Stays empty for solid items, which have no texture.
    std::optional<ostrel_render::TextureId> texture;
    if (item.kind == kGlyph) {
      if (!atlas_texture) continue;
      texture = *atlas_texture;
    } else if (item.kind != kSolid) {
      texture = item.texture;
    }
    if (item.border > 0.0f) {
      frame.overlay_outline(item.rect, item.color, item.clip, item.radius, item.border);
    } else {
      frame.overlay_quad(texture, item.rect, item.uv, item.color, item.clip, item.radius);
    }
  }
  // Emptied by length: the list keeps its storage for the next frame.
  draw_items.clear();
}

// Measures with the same walk and pixel size as draw_text, so the two widths agree, and rasterises
// nothing.
float Ui::text_width(std::string_view text, float size, std::uint32_t font_id) const {
  const Font* font = text_font(atlas, font_id, size);
  if (font == nullptr) return 0.0f;
  return walk_text(*font, text, size * scale, [](std::uint16_t, float, float) {}) / scale;
}

// Queues one item per visible glyph, with position as the top left of the first line, and returns
// the widest line in unscaled units. The width is complete even when some glyphs are still
// waiting.
float Ui::draw_text(std::string_view text, ostrel_math::Vec2 position, float size, ostrel_math::Color color,
                    std::uint32_t font_id) {
  const Font* font = text_font(atlas, font_id, size);
  if (font == nullptr) return 0.0f;
  // The atlas is keyed by the real font id, not 0, so the default font shares glyphs with the same
  // font named directly, and changing the default can't bring up the old one's glyphs.
  const std::uint32_t slot = font_id == 0 ? atlas.default_font.value_or(0) : font_id;
  const float px = size * scale;
  // Whole pixels for the baseline and each glyph's corner keep the coverage
  // as rasterised, so small text stays sharp.
  const float origin_x = position.x * scale;
  // At y 10, scale 2 and size 10, with an ascender of 800 in 1000 units, this is 20 + 16 = 36.
  const float baseline = std::round(position.y * scale + font->ascender * px / font->units_per_em);
  const ostrel_render::Box clip{0.0f, 0.0f, screen.x * scale, screen.y * scale};
  const float inv = 1.0f / static_cast<float>(GlyphAtlas::kSize);
  float width = walk_text(*font, text, px, [&](std::uint16_t glyph, float x, float y) {
    auto placed = atlas.glyph(slot, *font, glyph, px);
    // A glyph that isn't ready leaves its space empty, as the pen moves on regardless.
    if (!placed || placed->width == 0) return;
    UiDrawItem item;
    item.kind = kGlyph;
    // top counts upwards from the baseline, so it is subtracted: baseline 36 and top 15 put the
    // first row at 21.
    item.rect = {std::round(origin_x + x) + static_cast<float>(placed->left),
                 std::round(baseline + y) - static_cast<float>(placed->top),
                 static_cast<float>(placed->width), static_cast<float>(placed->height)};
    item.uv = {placed->x * inv, placed->y * inv, (placed->x + placed->width) * inv,
               (placed->y + placed->height) * inv};
    item.color = color;
    item.clip = clip;
    draw_items.push_back(item);
  });
  return width / scale;
}

}  // namespace ostrel_ui
