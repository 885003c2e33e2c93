#pragma once
// The interface state: this frame's input, the logical screen size, the
// theme, the glyph atlas with its font table, the tables of images, sprite
// sheets and layouts with their loading states, and the draw list that
// becomes overlay quads.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_platform/lib.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_ui/font.hpp"
#include "ostrel_ui/layout.hpp"
#include "ostrel_ui/sheet.hpp"

namespace ostrel_ui {

// The interface's input of one frame.
struct UiInput {
  std::string text;                        // typed this frame, UTF-8
  std::vector<ostrel_platform::Key> keys;  // key-downs with repeats
  ostrel_math::Vec2 mouse;                 // logical pixels
  float wheel = 0.0f;                      // notches
  bool mouse_down = false;                 // left button held
  bool mouse_pressed = false;              // this frame
  bool mouse_released = false;             // this frame
  bool ctrl = false;                       // a control key held
};

enum DrawKind : std::uint32_t {
  kSolid = 0,  // a filled or outlined rectangle
  kGlyph = 1,  // from the glyph atlas
  kImage = 2,  // this and any larger value: `texture`
};

// One draw command, handed to the overlay as it stands (window pixels).
struct UiDrawItem {
  std::uint32_t kind = kSolid;
  std::uint32_t texture = 0;
  ostrel_render::Rect rect;
  ostrel_render::Box uv{0.0f, 0.0f, 1.0f, 1.0f};
  ostrel_math::Color color{1.0f, 1.0f, 1.0f, 1.0f};
  ostrel_render::Box clip;
  float radius = 0.0f;
  float border = 0.0f;  // above 0: an outline of this width
};

struct Theme {
  std::array<ostrel_math::Color, 9> colors{{
      {0.8879232f, 0.8879232f, 0.8879232f, 1.0f},          // #f2f2f2
      {0.32314324f, 0.3515327f, 0.39157256f, 1.0f},        // #9aa0a8
      {0.0074990317f, 0.009134057f, 0.012286487f, 0.92f},  // #15181d
      {0.04231141f, 0.051269468f, 0.06847818f, 1.0f},      // #3a404a
      {0.023153365f, 0.028426038f, 0.038204364f, 1.0f},    // #2a2f37
      {0.036889445f, 0.045186203f, 0.06124607f, 1.0f},     // #363c46
      {0.013702081f, 0.016807375f, 0.022173883f, 1.0f},    // #1f2329
      {0.07818743f, 0.33716366f, 1.0f, 1.0f},              // #4f9dff
      {0.004391442f, 0.005181517f, 0.006512091f, 1.0f},    // #0e1013
  }};
  std::uint32_t font = 0;
  std::array<float, 4> metrics{16.0f, 1.0f, 8.0f, 4.0f};
};

struct FontDefault {};
struct FontPending {
  std::string path;
};
struct FontLoaded {
  std::shared_ptr<const Font> font;
};
struct FontFailed {};
using FontSlot = std::variant<FontDefault, FontPending, FontLoaded, FontFailed>;

// A glyph placed in the atlas at one pixel size.
struct PlacedGlyph {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;  // atlas pixels
  std::int32_t left = 0;                              // from the pen position to the bitmap's first column
  std::int32_t top = 0;                               // from the baseline up to its first row
};

struct GlyphKey {
  std::uint32_t font = 0;
  std::uint16_t glyph = 0;
  std::uint32_t size = 0;  // quarter pixels per em
  auto operator<=>(const GlyphKey&) const = default;
};

class GlyphAtlas {
 public:
  static constexpr std::uint32_t kSize = 1024;
  // Rasterising work one frame may spend, in pixel steps (outline points,
  // bitmap area and the pixels each edge crosses): a few milliseconds. A
  // line of 50 letters at 16 px takes about 11,000; one letter at 512 px
  // up to about 210,000.
  static constexpr std::uint64_t kRasterWorkPerFrame = std::uint64_t{1} << 21;

  GlyphAtlas();

  std::vector<FontSlot> fonts;       // the index is the font id; 0 is the default font
  std::vector<std::uint8_t> pixels;  // kSize x kSize RGBA, rows from the top
  std::unordered_map<std::string, std::uint32_t> font_ids;
  std::map<GlyphKey, PlacedGlyph> glyphs;
  std::uint32_t pack_x = 0, pack_y = 0, pack_row = 0;
  bool dirty = true;  // pixels changed since the last upload
  // The font that id 0 stands for, when one is set.
  std::optional<std::uint32_t> default_font;
  // A glyph found no room; the next update starts the atlas afresh.
  bool full = false;
  // Rasterising work spent this frame; each update starts it at 0.
  std::uint64_t raster_work = 0;

  std::uint32_t font_id(std::string_view path);
  // The loaded font of the id (0: the default font), else null.
  const Font* font(std::uint32_t id) const;
  // The glyph at `pixels_per_em`, rasterised and packed on first use; none
  // without room, past this frame's rasterising budget (a later frame
  // places it) or for a size outside 1 to 512 pixels. Room and size are
  // found before rasterising: a glyph larger than the atlas, or one that
  // would take more than a whole frame's budget, is kept blank (width 0)
  // and never rasterised again.
  std::optional<PlacedGlyph> glyph(std::uint32_t font_id, const Font& font, std::uint16_t glyph,
                                   float pixels_per_em);
  // Forgets every placed glyph and clears the pixels.
  void clear_glyphs();
};

struct ImagePending {
  std::string path;
  bool nearest = false;
};
struct ImageLoaded {
  ostrel_render::TextureId texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct ImageFailed {};
using ImageSlot = std::variant<ImagePending, ImageLoaded, ImageFailed>;

struct SheetPending {
  std::string path;
  bool nearest = false;  // for the sheet's image
};
struct SheetLoaded {
  SpriteSheet sheet;
};
struct SheetFailed {};
using SheetSlot = std::variant<SheetPending, SheetLoaded, SheetFailed>;

struct LayoutPending {
  std::string path;
};
struct LayoutLoaded {
  LayoutDocument document;
};
struct LayoutFailed {};
using LayoutSlot = std::variant<LayoutPending, LayoutLoaded, LayoutFailed>;

struct LayoutEntry {
  LayoutSlot slot;
};

class Ui {
 public:
  Ui() = default;
  Ui(Ui&&) noexcept = default;
  Ui& operator=(Ui&&) noexcept = default;

  UiInput input;  // of this frame
  std::vector<UiDrawItem> draw_items;
  GlyphAtlas atlas;
  std::vector<ImageSlot> images;
  std::vector<SheetSlot> sheets;
  std::vector<LayoutEntry> layouts;
  std::optional<ostrel_render::TextureId> atlas_texture;
  std::unordered_map<std::string, std::uint32_t> image_ids;
  std::unordered_map<std::string, std::uint32_t> sheet_ids;
  std::unordered_map<std::string, std::uint32_t> layout_ids;
  ostrel_math::Vec2 screen{1.0f, 1.0f};  // logical pixels
  std::uint64_t active_id = 0;
  std::uint64_t focus_id = 0;
  Theme theme;
  float scale = 1.0f;
  float time = 0.0f;
  bool press_taken = false;
  bool used = false;
  bool used_last = false;

  // Takes the frame's input, derives the logical screen size, advances the
  // time, empties the draw list and loads what is pending.
  void update(UiInput frame_input, std::uint32_t width, std::uint32_t height, float scale, float dt,
              ostrel_scene::assets::Assets& assets, ostrel_render::Renderer& renderer);
  // Moves the draw list into the frame's overlay, keeping the glyph atlas
  // texture current.
  void render(ostrel_render::Renderer& renderer, ostrel_render::RenderFrame& frame);

  // Interning: a path asked for again answers its first id (the first
  // request's flag stays); the next update starts loading a new one.
  std::uint32_t image_id(std::string_view path, bool nearest);
  std::uint32_t sheet_id(std::string_view path, bool nearest);
  std::uint32_t layout_id(std::string_view path);
  // A ".ttf" or ".otf" path (any case) becomes an interned font; any other
  // text gives none (the default font).
  std::optional<std::uint32_t> font_id(std::string_view text);
  // The font that font id 0 draws with.
  void set_default_font(std::string_view path);

  // Draws one line (or several, at "\n") of UTF-8 text whose line box has
  // its top left at `position`, `size` logical pixels per em. Nothing is
  // drawn while the font is not loaded. Answers the widest line's width in
  // logical pixels.
  float draw_text(std::string_view text, ostrel_math::Vec2 position, float size, ostrel_math::Color color,
                  std::uint32_t font = 0);
  // The width draw_text would answer, drawing nothing.
  float text_width(std::string_view text, float size, std::uint32_t font = 0) const;
};

}  // namespace ostrel_ui
