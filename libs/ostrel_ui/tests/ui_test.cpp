#include "ostrel_ui/ui.hpp"

#include <gtest/gtest.h>

#include <d3d11_standin/test.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ostrel_log/log.hpp"
#include "ostrel_test_support/test_window.hpp"
#include "sfnt_builder.hpp"

namespace ostrel_ui {
namespace {

namespace fs = std::filesystem;
namespace as = ostrel_scene::assets;
namespace d3d = d3d11_standin::test;

struct Logged {
  ostrel_log::LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const Logged&) const = default;
};
std::vector<Logged> g_log;

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d3d::reset();
    g_log.clear();
    ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
      g_log.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
    root = fs::temp_directory_path() / ("ostrel_ui_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ostrel_platform::win32::Window window(ostrel_test_support::test_window(320, 80));
    auto r = ostrel_render::Renderer::create(window, 1, false);
    ASSERT_TRUE(r.has_value()) << (r ? "" : r.error());
    renderer.emplace(std::move(*r));
    assets.emplace(as::Assets::create(root.string(), *renderer));
  }
  void TearDown() override {
    ostrel_log::log::set_hook(nullptr);
    fs::remove_all(root);
  }

  void write(const std::string& name, std::string_view bytes) {
    fs::path path = root / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  void copy_font(const std::string& name) {
    fs::create_directories((root / name).parent_path());
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", root / name);
  }

  // One frame of the tick's step 5 after the asset pump.
  void frame(Ui& ui, UiInput input = {}) {
    assets->update(world, *renderer);
    ui.update(std::move(input), 640, 360, 1.0f, 0.016f, *assets, *renderer);
  }

  std::vector<Logged> ui_log() const {
    std::vector<Logged> out;
    for (const Logged& l : g_log) {
      if (l.target.starts_with("ostrel_ui")) out.push_back(l);
    }
    return out;
  }

  fs::path root;
  ostrel_ecs::World world;
  std::optional<ostrel_render::Renderer> renderer;
  std::optional<as::Assets> assets;
};

TEST_F(UiTest, UpdateTakesTheFrameAndStartsTheFrameAfresh) {
  Ui ui;
  EXPECT_EQ(ui.screen, (ostrel_math::Vec2{1, 1}));
  EXPECT_EQ(ui.atlas.fonts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FontDefault>(ui.atlas.fonts[0]));
  EXPECT_EQ(ui.atlas.pixels.size(), 4194304u);
  EXPECT_EQ((std::vector<std::uint8_t>(ui.atlas.pixels.begin(), ui.atlas.pixels.begin() + 4)),
            (std::vector<std::uint8_t>{255, 255, 255, 0}));

  UiInput input;
  input.text = "hi";
  input.mouse = {10, 20};
  ui.draw_items.push_back(UiDrawItem{});
  ui.used = true;
  ui.press_taken = true;
  ui.update(input, 1920, 1080, 1.5f, 0.25f, *assets, *renderer);
  EXPECT_EQ(ui.input.text, "hi");
  EXPECT_EQ(ui.screen, (ostrel_math::Vec2{1280, 720}));
  EXPECT_EQ(ui.time, 0.25f);
  EXPECT_TRUE(ui.draw_items.empty());  // each frame draws anew
  EXPECT_TRUE(ui.used_last);
  EXPECT_FALSE(ui.used);
  EXPECT_FALSE(ui.press_taken);

  ui.update({}, 800, 600, 0.0f, 0.5f, *assets, *renderer);  // no scale: 1
  EXPECT_EQ(ui.scale, 1.0f);
  EXPECT_EQ(ui.screen, (ostrel_math::Vec2{800, 600}));
  EXPECT_EQ(ui.time, 0.75f);
  EXPECT_FALSE(ui.used_last);
  ui.update({}, 800, 600, -2.0f, 0.0f, *assets, *renderer);
  EXPECT_EQ(ui.scale, 1.0f);
}

TEST_F(UiTest, InterningKeepsTheFirstRequest) {
  write("icon.png", std::string());
  Ui ui;
  std::uint32_t a = ui.image_id("ui/icon.png", true);
  EXPECT_EQ(ui.image_id("ui/icon.png", false), a);
  EXPECT_NE(ui.image_id("ui/Icon.png", false), a);  // byte for byte
  EXPECT_EQ(std::get<ImagePending>(ui.images[a]).nearest, true);
  std::uint32_t sheet = ui.sheet_id("s.json", true);
  EXPECT_EQ(ui.sheet_id("s.json", false), sheet);
  EXPECT_EQ(std::get<SheetPending>(ui.sheets[0]).nearest, true);
  EXPECT_EQ(ui.layout_id("l.json"), ui.layout_id("l.json"));
  EXPECT_EQ(ui.atlas.font_id("f.ttf"), 1u);
  EXPECT_EQ(ui.atlas.font_id("f.ttf"), 1u);
  EXPECT_EQ(ui.font_id("assets/fonts/Body.TTF"), ui.atlas.font_id("fonts/Body.TTF"));
  EXPECT_EQ(ui.font_id("Body"), std::nullopt);
  EXPECT_TRUE(ui.font_id(".otf").has_value());  // four bytes are enough
  EXPECT_EQ(ui.font_id("a.tt"), std::nullopt);
}

TEST_F(UiTest, ImagesLoadIntoTexturesWithTheFirstFlag) {
  // A 2 x 1 PNG (red, blue).
  d3d::Image picture{2, 1, {255, 0, 0, 255, 0, 0, 255, 255}};
  ASSERT_TRUE(d3d::write_png((root / "pic.png").string(), picture));
  write("bad.png", "not an image");
  Ui ui;
  std::uint32_t pic = ui.image_id("pic.png", true);
  ui.image_id("pic.png", false);
  std::uint32_t bad = ui.image_id("bad.png", false);
  std::uint32_t missing = ui.image_id("missing.png", false);
  frame(ui);  // asked for
  frame(ui);  // filed
  ASSERT_TRUE(std::holds_alternative<ImageLoaded>(ui.images[pic]));
  const ImageLoaded& loaded = std::get<ImageLoaded>(ui.images[pic]);
  EXPECT_EQ(loaded.width, 2u);
  EXPECT_EQ(loaded.height, 1u);
  ASSERT_LT(loaded.texture, renderer->nearest.size());
  EXPECT_EQ(renderer->nearest[loaded.texture], 1);
  EXPECT_TRUE(renderer->textures[loaded.texture].srgb);
  EXPECT_TRUE(std::holds_alternative<ImageFailed>(ui.images[bad]));
  EXPECT_TRUE(std::holds_alternative<ImageFailed>(ui.images[missing]));
  EXPECT_TRUE(ui_log().empty());  // the store reports both
}

TEST_F(UiTest, FontsLoadOnceAndUnreadableOnesAreLoggedByTheirPath) {
  copy_font("fonts/body.ttf");
  write("fonts/broken.ttf", "OTTO and nothing else");
  Ui ui;
  std::uint32_t body = ui.atlas.font_id("fonts/body.ttf");
  std::uint32_t broken = ui.atlas.font_id("fonts/broken.ttf");
  std::uint32_t missing = ui.atlas.font_id("fonts/missing.ttf");
  frame(ui);
  frame(ui);
  ASSERT_TRUE(std::holds_alternative<FontLoaded>(ui.atlas.fonts[body]));
  EXPECT_GT(std::get<FontLoaded>(ui.atlas.fonts[body]).font->cmap.size(), 5000u);
  EXPECT_TRUE(std::holds_alternative<FontFailed>(ui.atlas.fonts[broken]));
  EXPECT_TRUE(std::holds_alternative<FontFailed>(ui.atlas.fonts[missing]));
  EXPECT_EQ(ui_log(),
            (std::vector<Logged>{{ostrel_log::LogLevel::Error, "ostrel_ui",
                                  "fonts/broken.ttf: this font has CFF (PostScript) outlines; use a "
                                  "TrueType (.ttf) font, or convert it in Drovast's font tool"}}));
}

// A layout files its document and interns its font and images; they are
// asked for in that same update, so they arrive one pump later.
TEST_F(UiTest, ALayoutsFontAndImagesAreRequestedInTheUpdateThatFilesIt) {
  copy_font("fonts/body.ttf");
  write("screen.json",
        R"({"theme": {"fontFile": "assets/fonts/body.ttf"},
            "elements": [{"type": "image", "style": {"src": "ui\\logo.png"}}]})");
  write("broken.json", "{");
  Ui ui;
  std::uint32_t screen = ui.layout_id("screen.json");
  std::uint32_t broken = ui.layout_id("broken.json");
  frame(ui);
  EXPECT_TRUE(std::holds_alternative<LayoutPending>(ui.layouts[screen].slot));
  frame(ui);
  ASSERT_TRUE(std::holds_alternative<LayoutLoaded>(ui.layouts[screen].slot));
  const LayoutDocument& doc = std::get<LayoutLoaded>(ui.layouts[screen].slot).document;
  ASSERT_TRUE(doc.font.has_value());
  EXPECT_EQ(ui.atlas.font_ids.at("fonts/body.ttf"), *doc.font);
  EXPECT_EQ(ui.image_ids.at("ui/logo.png"), 0u);
  // Both are already requested from the store.
  std::vector<std::string> asked;
  for (const auto& [id, request] : assets->requests) asked.push_back(request.name);
  EXPECT_NE(std::find(asked.begin(), asked.end(), "fonts/body.ttf"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "ui/logo.png"), asked.end());
  frame(ui);
  EXPECT_TRUE(std::holds_alternative<FontLoaded>(ui.atlas.fonts[*doc.font]));
  EXPECT_TRUE(std::holds_alternative<LayoutFailed>(ui.layouts[broken].slot));
  std::vector<Logged> log = ui_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "ostrel_ui::layout");
  EXPECT_EQ(log[0].level, ostrel_log::LogLevel::Error);
}

TEST_F(UiTest, SheetsInternTheirImageAndReportFailuresByPath) {
  write("ui/hero.json",
        R"({"frames": [{"frame": {"x": 0, "y": 0, "w": 8, "h": 8}}], "meta": {"image": "x/hero.png"}})");
  write("ui/empty.json", R"({"frames": [], "meta": {"image": "e.png"}})");
  Ui ui;
  std::uint32_t hero = ui.sheet_id("ui/hero.json", true);
  std::uint32_t empty = ui.sheet_id("ui/empty.json", false);
  std::uint32_t missing = ui.sheet_id("ui/missing.json", false);
  frame(ui);
  frame(ui);
  ASSERT_TRUE(std::holds_alternative<SheetLoaded>(ui.sheets[hero]));
  EXPECT_EQ(std::get<SheetLoaded>(ui.sheets[hero]).sheet.image, ui.image_ids.at("ui/hero.png"));
  EXPECT_TRUE(std::get<ImagePending>(ui.images[0]).nearest);
  EXPECT_TRUE(std::holds_alternative<SheetFailed>(ui.sheets[empty]));
  EXPECT_TRUE(std::holds_alternative<SheetFailed>(ui.sheets[missing]));
  EXPECT_EQ(ui.image_ids.size(), 1u);  // a failing sheet interns no image
  std::vector<Logged> log = ui_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (Logged{ostrel_log::LogLevel::Error, "ostrel_ui::sheet",
                            "ui/empty.json: the sheet has no frames"}));
  EXPECT_EQ(log[1].target, "ostrel_ui::sheet");
  EXPECT_NE(log[1].message.find("ui/missing.json"), std::string::npos);
}

TEST_F(UiTest, RenderTurnsItemsIntoOverlayQuadsAndMakesTheAtlasOnce) {
  Ui ui;
  ostrel_render::RenderFrame f;
  ui.render(*renderer, f);
  EXPECT_FALSE(ui.atlas_texture.has_value());  // nothing drawn: no atlas
  const std::size_t textures = renderer->textures.size();

  ostrel_render::Box clip{0, 0, 640, 360};
  ui.draw_items.push_back({kSolid, 0, {10, 20, 100, 50}, {0, 0, 1, 1}, {1, 0, 0, 1}, clip, 4, 0});
  ui.draw_items.push_back({kGlyph, 0, {0, 0, 8, 8}, {0, 0, 0.5f, 0.5f}, {1, 1, 1, 1}, clip, 0, 0});
  ui.draw_items.push_back({kImage, 7, {5, 5, 9, 9}, {0, 0, 1, 1}, {1, 1, 1, 1}, clip, 1, 2});
  ui.draw_items.push_back({kImage, 7, {5, 5, 9, 9}, {0, 0, 1, 1}, {1, 1, 1, 1}, clip, 0, 0});
  ui.render(*renderer, f);
  ASSERT_TRUE(ui.atlas_texture.has_value());
  EXPECT_EQ(renderer->textures.size(), textures + 1);
  EXPECT_FALSE(renderer->textures[*ui.atlas_texture].srgb);
  EXPECT_FALSE(ui.atlas.dirty);  // uploaded
  EXPECT_TRUE(ui.draw_items.empty());
  ASSERT_EQ(f.overlay_quads.size(), 4u);
  EXPECT_EQ(f.overlay_quads[0].rect[0], 10.0f);  // no scale applied
  EXPECT_EQ(f.overlay_quads[0].shape[0], 4.0f);
  EXPECT_EQ(f.overlay_quads[2].shape[1], 2.0f);  // the image with a border is an outline
  ASSERT_EQ(f.overlay_batches.size(), 4u);
  EXPECT_EQ(f.overlay_batches[0].textured, 0u);
  EXPECT_EQ(f.overlay_batches[1].textured, 1u);
  EXPECT_EQ(f.overlay_batches[1].texture, *ui.atlas_texture);
  EXPECT_EQ(f.overlay_batches[2].textured, 0u);
  EXPECT_EQ(f.overlay_batches[3].texture, 7u);

  // Later renders make no second atlas.
  ui.draw_items.push_back({kSolid, 0, {1, 1, 1, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}, clip, 0, 0});
  ui.render(*renderer, f);
  EXPECT_EQ(renderer->textures.size(), textures + 1);
}

TEST_F(UiTest, PressesAndReleasesClearFocusAndActive) {
  Ui ui;
  ostrel_render::RenderFrame f;
  ui.active_id = 5;
  ui.focus_id = 9;
  UiInput held;
  held.mouse_down = true;
  ui.update(held, 10, 10, 1, 0, *assets, *renderer);
  ui.render(*renderer, f);
  EXPECT_EQ(ui.active_id, 5u);  // held, not released
  EXPECT_EQ(ui.focus_id, 9u);

  UiInput press = held;
  press.mouse_pressed = true;
  ui.update(press, 10, 10, 1, 0, *assets, *renderer);
  ui.press_taken = true;  // an element took it
  ui.render(*renderer, f);
  EXPECT_EQ(ui.focus_id, 9u);
  ui.update(press, 10, 10, 1, 0, *assets, *renderer);
  ui.render(*renderer, f);
  EXPECT_EQ(ui.focus_id, 0u);  // nobody took this one

  UiInput release;
  release.mouse_released = true;
  release.mouse_down = true;
  ui.update(release, 10, 10, 1, 0, *assets, *renderer);
  ui.render(*renderer, f);
  EXPECT_EQ(ui.active_id, 0u);
}

TEST_F(UiTest, TextBecomesGlyphItemsFromTheAtlas) {
  copy_font("fonts/body.ttf");
  Ui ui;
  ui.set_default_font("fonts/body.ttf");
  frame(ui);
  EXPECT_EQ(ui.draw_text("x", {0, 0}, 16, {1, 1, 1, 1}), 0.0f);  // not loaded yet
  frame(ui);
  ASSERT_NE(ui.atlas.font(0), nullptr);
  ui.update({}, 640, 360, 2.0f, 0, *assets, *renderer);
  float width = ui.draw_text("AVA", {10, 5}, 16, {1, 1, 1, 1});
  EXPECT_FLOAT_EQ(width, ui.text_width("AVA", 16));
  EXPECT_LT(width, ui.text_width("A", 16) + ui.text_width("V", 16) + ui.text_width("A", 16));  // kerned
  // Measuring and drawing refuse the same sizes.
  for (float size : {0.0f, -4.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    EXPECT_EQ(ui.text_width("A", size), 0.0f) << size;
    EXPECT_EQ(ui.draw_text("A", {0, 0}, size, {1, 1, 1, 1}), 0.0f) << size;
  }
  ASSERT_EQ(ui.draw_items.size(), 3u);
  for (const UiDrawItem& item : ui.draw_items) {
    EXPECT_EQ(item.kind, kGlyph);
    EXPECT_GT(item.rect.width, 0.0f);
    EXPECT_EQ(item.rect.x, std::round(item.rect.x));  // whole pixels
  }
  // Window pixels: the first glyph starts near 2 x 10.
  EXPECT_NEAR(ui.draw_items[0].rect.x, 20.0f, 2.0f);
  // The two "A"s share one atlas place.
  EXPECT_EQ(ui.draw_items[0].uv.left, ui.draw_items[2].uv.left);
  EXPECT_EQ(ui.atlas.glyphs.size(), 2u);
  EXPECT_TRUE(ui.atlas.dirty);
  // A space draws nothing but moves the pen; unknown text is glyph 0.
  ui.draw_items.clear();
  ui.draw_text(" \xff", {0, 0}, 16, {1, 1, 1, 1});
  EXPECT_EQ(ui.draw_items.size(), 1u);
}

// A full atlas places nothing more this frame and starts afresh at the next
// update; glyphs already placed stay where they are until then.
TEST_F(UiTest, AFullAtlasStartsAfreshAtTheNextUpdate) {
  std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  auto font = font::parse(
      std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(font.has_value());
  Ui ui;
  const std::uint16_t first = font->cmap.find('W').value();
  auto placed = ui.atlas.glyph(1, *font, first, 400);
  ASSERT_TRUE(placed.has_value());
  EXPECT_GT(placed->width, 300);
  int count = 1;
  for (std::uint32_t c = 'A'; c <= 'Z' && !ui.atlas.full; ++c) {
    if (ui.atlas.glyph(1, *font, font->cmap.find(c).value(), 400)) ++count;
  }
  ASSERT_TRUE(ui.atlas.full);
  EXPECT_GT(count, 4);
  // Coverage went into the alpha of the placed rectangle, white elsewhere.
  std::size_t ink = 0;
  for (std::size_t i = 3; i < ui.atlas.pixels.size(); i += 4) ink += ui.atlas.pixels[i] > 0;
  EXPECT_GT(ink, 100000u);
  EXPECT_EQ(ui.atlas.glyph(1, *font, first, 400)->x, placed->x);  // still found
  EXPECT_FALSE(ui.atlas.glyph(1, *font, font->cmap.find('z').value(), 400).has_value());
  // Sizes outside 1 to 512 pixels are not placed.
  EXPECT_FALSE(ui.atlas.glyph(1, *font, first, 0.5f).has_value());
  EXPECT_FALSE(ui.atlas.glyph(1, *font, first, 1000.0f).has_value());

  ui.atlas.dirty = false;
  ui.update({}, 64, 64, 1, 0, *assets, *renderer);
  EXPECT_FALSE(ui.atlas.full);
  EXPECT_TRUE(ui.atlas.glyphs.empty());
  EXPECT_TRUE(ui.atlas.dirty);
  EXPECT_EQ(ui.atlas.pixels[3], 0);
  EXPECT_TRUE(ui.atlas.glyph(1, *font, font->cmap.find('z').value(), 400).has_value());
}

// A glyph too large for the atlas is remembered as blank: drawing it again
// does not rasterise its thousands of pixels a side every time.
TEST_F(UiTest, AGlyphLargerThanTheAtlasIsKeptBlank) {
  auto font = font::parse(testing::small_font().build());
  ASSERT_TRUE(font.has_value()) << font.error();
  font->units_per_em = 100;  // the 400-unit square is 2048 pixels at 512
  Ui ui;
  ui.atlas.dirty = false;
  auto placed = ui.atlas.glyph(1, *font, 1, 512);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->width, 0);
  EXPECT_EQ(ui.atlas.raster_work, 4u);  // its four points read, nothing rasterised
  EXPECT_EQ(ui.atlas.glyphs.size(), 1u);
  EXPECT_FALSE(ui.atlas.full);
  EXPECT_FALSE(ui.atlas.dirty);
  EXPECT_EQ(ui.atlas.pack_x, 0u);
  // At a size that fits it is placed as usual.
  auto small = ui.atlas.glyph(1, *font, 1, 64);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width, 256);
  EXPECT_EQ(ui.atlas.glyphs.size(), 2u);
}

// Printable characters from "!", one per glyph of a repeated_glyph_font.
std::string glyph_line(std::uint32_t count) {
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) text.push_back(static_cast<char>(0x21 + i));
  return text;
}

// The hostile font of a frame that took seconds: 91 glyphs too big for the
// atlas, then two that each fill most of it. Every frame the atlas fills
// and starts afresh; the big glyphs are turned away by their size and the
// last by the room left, before any of them is rasterised, so a frame
// rasterises one glyph.
TEST_F(UiTest, AFontWhoseGlyphsEachFillTheAtlasCostsOneGlyphAFrame) {
  const std::uint64_t side = 600;  // pixels at 16 px per em
  std::vector<testing::Bytes> glyphs(91, testing::square_glyph(2000));
  glyphs.resize(93, testing::square_glyph(static_cast<int>(side)));
  auto font = font::parse(testing::glyphs_font(glyphs, 16, 0).build());
  ASSERT_TRUE(font.has_value()) << font.error();
  Ui ui;
  ui.atlas.fonts.push_back(FontLoaded{std::make_shared<const Font>(std::move(*font))});
  ui.atlas.default_font = 1;
  const std::string line = glyph_line(93);
  for (int frame = 0; frame < 4; ++frame) {
    ui.update({}, 640, 360, 1.0f, 0.016f, *assets, *renderer);
    ui.draw_text(line, {0, 0}, 16, {1, 1, 1, 1});
    SCOPED_TRACE(frame);
    EXPECT_EQ(ui.draw_items.size(), 1u);
    EXPECT_TRUE(ui.atlas.full);
    EXPECT_GE(ui.atlas.raster_work, side * side);
    EXPECT_LT(ui.atlas.raster_work, side * side + 10 * side);  // its edges and the outlines' points
  }
}

// Text whose glyphs take more rasterising than one frame allows is placed
// over the next frames, a budget's worth each, and none is lost.
TEST_F(UiTest, GlyphsPastTheFrameBudgetArePlacedOnLaterFrames) {
  // A comb of 300 teeth, 200 pixels high: each edge crosses 200 rows.
  std::vector<std::pair<int, int>> comb{{0, 0}};
  for (int i = 0; i < 300; ++i) {
    comb.emplace_back(i * 2 / 3, 200);
    comb.emplace_back(i * 2 / 3 + 1, 0);
  }
  auto font = font::parse(testing::repeated_glyph_font(testing::polygon_glyph(comb), 20, 16, 210).build());
  ASSERT_TRUE(font.has_value()) << font.error();
  Ui ui;
  ui.atlas.fonts.push_back(FontLoaded{std::make_shared<const Font>(std::move(*font))});
  ui.atlas.default_font = 1;
  const std::string line = glyph_line(20);
  std::vector<std::size_t> drawn;
  for (int frame = 0; frame < 10 && (drawn.empty() || drawn.back() < 20); ++frame) {
    ui.update({}, 640, 360, 1.0f, 0.016f, *assets, *renderer);
    ui.draw_text(line, {0, 0}, 16, {1, 1, 1, 1});
    drawn.push_back(ui.draw_items.size());
    // At most one outline's points past the budget: they are read before
    // the rasteriser is given what is left.
    EXPECT_LE(ui.atlas.raster_work, GlyphAtlas::kRasterWorkPerFrame + comb.size()) << frame;
  }
  ASSERT_GE(drawn.size(), 3u);
  EXPECT_GT(drawn.front(), 0u);
  EXPECT_LT(drawn.front(), 20u);
  EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()));
  EXPECT_EQ(drawn.back(), 20u);
  EXPECT_FALSE(ui.atlas.full);

  // One glyph that a whole frame cannot rasterise is kept blank at once.
  std::vector<std::pair<int, int>> deep{{0, 0}};
  for (int i = 0; i < 8000; ++i) {
    deep.emplace_back(i / 8, 1000);
    deep.emplace_back(i / 8 + 1, 0);
  }
  auto costly = font::parse(testing::repeated_glyph_font(testing::polygon_glyph(deep), 1, 16, 0).build());
  ASSERT_TRUE(costly.has_value()) << costly.error();
  Ui fresh;
  fresh.update({}, 640, 360, 1.0f, 0.016f, *assets, *renderer);
  auto placed = fresh.atlas.glyph(1, *costly, 1, 16);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->width, 0);
  EXPECT_LE(fresh.atlas.raster_work, GlyphAtlas::kRasterWorkPerFrame);
  fresh.update({}, 640, 360, 1.0f, 0.016f, *assets, *renderer);
  EXPECT_EQ(fresh.atlas.glyph(1, *costly, 1, 16)->width, 0);
  EXPECT_EQ(fresh.atlas.raster_work, 0u);  // remembered, not tried again
}

TEST_F(UiTest, MalformedTextDrawsReplacementGlyphs) {
  copy_font("fonts/body.ttf");
  Ui ui;
  ui.set_default_font("fonts/body.ttf");
  frame(ui);
  frame(ui);
  ui.update({}, 640, 360, 1.0f, 0, *assets, *renderer);
  const Font* font = ui.atlas.font(0);
  ASSERT_NE(font, nullptr);
  const std::uint16_t replacement = font->cmap.find(0xFFFD).value_or(0);
  // A lone continuation byte, a cut sequence, an overlong "/", a surrogate,
  // leads that no code point starts with (F5 and FF), then a real two-byte
  // letter.
  const std::string text =
      "\x80"
      "\xe2\x82"
      "\xc0\xaf"
      "\xed\xa0\x80"
      "\xf5\x80\x80"
      "\xff\x80\x80\x80"
      "\xc3\xa9";
  const float width = ui.text_width(text, 20);
  const float each = static_cast<float>(font::advance(*font, replacement)) * 20 / font->units_per_em;
  const float e_acute =
      static_cast<float>(font::advance(*font, font->cmap.find(0xE9).value())) * 20 / font->units_per_em;
  // 1 + 2 + 2 + 3 + 3 + 4 replacement characters (one per byte that starts
  // nothing).
  EXPECT_NEAR(width, 15 * each + e_acute, 0.5f);
  EXPECT_EQ(ui.text_width("a\nbb", 20), ui.text_width("bb", 20));
}

}  // namespace
}  // namespace ostrel_ui
