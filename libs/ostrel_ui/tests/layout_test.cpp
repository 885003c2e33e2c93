/*
 * Checks how layout JSON turns into LayoutDocument and LayoutElement values, and what a field
 * takes when its value is missing, of the wrong type or out of range. The json helper parses a
 * text, read_document or read_element fills the fields, and the Ui passed in collects fonts and
 * images on the way. Elements hold ids into ui.atlas.fonts and ui.images, so the tests look at
 * both sides. The ids expected here count on a Ui that starts fresh in each test.
 */
#include "ostrel_ui/layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json_text.hpp"
#include "ostrel_ui/ui.hpp"

namespace ostrel_ui {
namespace {

using ostrel_json::Json;
using testing::json;

// The cut comes after the last "assets/" and matches plain text, not a whole folder name:
// "a/assets/b/assets/c.png" leaves "c.png" and "myassets/x.png" leaves "x.png". Backslashes count
// as slashes, and letter case is kept, as in "Body.TTF".
TEST(Layout, NormalisePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\game\\assets\\ui\\title.png", "ui/title.png"},
      {"assets/fonts/Body.TTF", "fonts/Body.TTF"},
      {"ui/icon.png", "ui/icon.png"},
      {"a/assets/b/assets/c.png", "c.png"},
      {"game/assets/", ""},
      {"", ""},
      {"myassets/x.png", "x.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(layout::normalise_path(in), out) << in;
}

TEST(Layout, DocumentDefaultsAndDesign) {
  struct Case {
    const char* text;
    float width, height;
    bool scales;
  };
  // Each field falls back on its own: in the row with width 1e999 and height 3.4028234e38, the
  // width becomes 1920 while the height, just inside the float range, is kept. 1e39 is already
  // past that range. "Fixed" with a capital is not "fixed", so that design still scales.
  const Case cases[] = {
      {"[]", 1920, 1080, true},
      {"{}", 1920, 1080, true},
      {R"({"design": {}})", 1920, 1080, true},
      {R"({"design": {"width": 800, "height": 600, "scaleMode": "fixed"}})", 800, 600, false},
      {R"({"design": {"width": "800", "scaleMode": "Fixed"}})", 1920, 1080, true},
      {R"({"design": {"height": 1e300}})", 1920, 1080, true},
      {R"({"design": {"width": 1e39, "height": -1e999}})", 1920, 1080, true},
      {R"({"design": {"width": 1e999, "height": 3.4028234e38}})", 1920, 3.4028234e38f, true},
      {R"({"design": [1, 2]})", 1920, 1080, true},
  };
  for (const Case& c : cases) {
    Ui ui;
    LayoutDocument d = layout::read_document(json(c.text), ui);
    EXPECT_EQ(d.design_width, c.width) << c.text;
    EXPECT_EQ(d.design_height, c.height) << c.text;
    EXPECT_EQ(d.scales, c.scales) << c.text;
    EXPECT_TRUE(d.elements.empty());
    EXPECT_FALSE(d.font.has_value());
  }
}

TEST(Layout, ElementsAndTheirFields) {
  Ui ui;
  LayoutDocument d = layout::read_document(json(R"({
    "theme": {"fontFile": "fonts/Title.ttf"},
    "elements": [
      {"type": "label", "children": [{"type": "text"}]},
      {"type": "text", "id": "score", "style": {"font": "fonts/Body.OTF"},
       "anchors": [0, 0, 1, 1], "offsets": [1, 2, 3, 4], "size": [5, 6], "grow": 2, "visible": false},
      {"type": "text", "style": {"font": "Body"}, "anchors": [0, 0, 1], "offsets": [1, 2, "3", 4],
       "size": [1, 2, 3], "grow": "2", "visible": 0, "id": 7},
      {"type": "button", "style": {"src": "b.png"}},
      {"type": "image", "style": {"src": "assets\\ui\\a.png", "font": "fonts/Body.OTF"},
       "children": [{"type": "image", "style": {"src": "ui/a.png"}}, 3, {"type": "box"}]},
      {"type": "image", "style": {"src": ""}},
      {"type": "bar", "bind": "score", "style": "dark"},
      {"type": "grid", "bind": {"x": 1}, "style": {"$bind": 0, "k": 1}},
      {"type": "panel"}, {"type": "box"}
    ]})"),
                                           ui);
  ASSERT_EQ(d.elements.size(), 9u);  // "label" left out with its child
  EXPECT_EQ(d.font, ui.atlas.font_ids.at("fonts/Title.ttf"));
  const LayoutElement& text = d.elements[0];
  EXPECT_EQ(text.kind, ElementKind::Text);
  EXPECT_EQ(text.id, "score");
  EXPECT_EQ(text.font, ui.atlas.font_ids.at("fonts/Body.OTF"));
  EXPECT_EQ(text.anchors, (std::array<float, 4>{0, 0, 1, 1}));
  EXPECT_EQ(text.offsets, (std::array<float, 4>{1, 2, 3, 4}));
  EXPECT_EQ(text.size, (std::array<float, 2>{5, 6}));
  EXPECT_EQ(text.grow, 2.0f);
  EXPECT_FALSE(text.visible);

  // One bad entry rejects the whole array: three anchors, or a string among four offsets, give the
  // default and not a partial read. Types are not converted either, so grow "2" stays 0, visible 0
  // stays true and id 7 stays empty.
  const LayoutElement& loose = d.elements[1];
  EXPECT_EQ(loose.font, std::nullopt);
  EXPECT_EQ(loose.anchors, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(loose.offsets, (std::array<float, 4>{0, 0, 160, 48}));
  EXPECT_FALSE(loose.size.has_value());
  EXPECT_EQ(loose.grow, 0.0f);
  EXPECT_TRUE(loose.visible);
  EXPECT_EQ(loose.id, "");

  const LayoutElement& button = d.elements[2];
  EXPECT_EQ(button.image, std::nullopt);  // only images resolve "src"
  EXPECT_EQ(*button.style.get("src")->as_string(), "b.png");

  const LayoutElement& image = d.elements[3];
  EXPECT_EQ(image.image, 0u);
  // The source lists three children; the bare 3 is no element and is dropped, while its neighbours
  // on both sides stay.
  ASSERT_EQ(image.children.size(), 2u);
  EXPECT_EQ(image.children[0].image, 0u);  // one path, one id
  EXPECT_EQ(ui.images.size(), 1u);
  EXPECT_EQ(std::get<ImagePending>(ui.images[0]).path, "ui/a.png");
  EXPECT_FALSE(std::get<ImagePending>(ui.images[0]).nearest);
  EXPECT_EQ(d.elements[4].image, std::nullopt);

  // "bind" is moved into the style under "$bind". A style that is not an object, such as "dark",
  // is replaced by an empty one first; in the grid below, the bind wins over the "$bind": 0
  // already in its style, and "k" is kept.
  EXPECT_EQ(d.elements[5].style, Json::object({{"$bind", "score"}}));
  EXPECT_EQ(d.elements[6].style, Json::object({{"$bind", Json::object({{"x", 1}})}, {"k", 1}}));
  EXPECT_EQ(d.elements[7].style, Json::object());
  EXPECT_EQ(d.elements[8].kind, ElementKind::Box);

  // Interning order: the theme font, then depth first, font before image.
  std::vector<std::string> fonts;
  // Starts at 1 because slot 0 exists before a document names a font, as the count of 1 at the end
  // of ElementsThatCannotBeRead shows.
  for (std::size_t i = 1; i < ui.atlas.fonts.size(); ++i)
    fonts.push_back(std::get<FontPending>(ui.atlas.fonts[i]).path);
  EXPECT_EQ(fonts, (std::vector<std::string>{"fonts/Title.ttf", "fonts/Body.OTF"}));
}

// Paths are compared after normalising, which also drops "." parts and doubled slashes:
// "assets/ui//./a.png" becomes "ui/a.png". Without that, one picture would take several ids.
TEST(Layout, OneImageSpelledTwoWaysIsInternedOnce) {
  Ui ui;
  LayoutDocument d = layout::read_document(json(R"({"elements": [
      {"type": "image", "style": {"src": "./ui/a.png"}},
      {"type": "image", "style": {"src": "assets/ui//./a.png"}},
      {"type": "image", "style": {"src": "ui/a.png"}}]})"),
                                           ui);
  ASSERT_EQ(d.elements.size(), 3u);
  for (const LayoutElement& e : d.elements) EXPECT_EQ(e.image, 0u);
  ASSERT_EQ(ui.images.size(), 1u);
  EXPECT_EQ(std::get<ImagePending>(ui.images[0]).path, "ui/a.png");
}

TEST(Layout, ElementsThatCannotBeRead) {
  Ui ui;
  // Type names are matched with their case, so "Panel" is refused although "panel" is read.
  for (const char* text :
       {"3", "[]", "{}", R"({"type": 1})", R"({"type": "Panel"})", R"({"type": "label"})"}) {
    EXPECT_FALSE(layout::read_element(ui, json(text)).has_value()) << text;
  }
  // Children that are not an array cost only the children; the element itself is still read.
  EXPECT_TRUE(layout::read_element(ui, json(R"({"type": "panel", "children": "no"})"))->children.empty());
  // A number past the f32 range is no number: each field takes its default.
  auto huge = layout::read_element(
      ui,
      json(R"({"type": "panel", "anchors": [0, 0, 1e39, 1], "offsets": [1e999, 2, 3, 4], "size": [1, 1e39],
                   "grow": 1e999})"));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->anchors, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(huge->offsets, (std::array<float, 4>{0, 0, 160, 48}));
  EXPECT_FALSE(huge->size.has_value());
  EXPECT_EQ(huge->grow, 0.0f);
  // A theme font that is not a font file gives none.
  EXPECT_FALSE(layout::read_document(json(R"({"theme": {"fontFile": "serif"}})"), ui).font.has_value());
  EXPECT_FALSE(layout::read_document(json(R"({"theme": {"fontFile": 3}})"), ui).font.has_value());
  // Only slot 0 is left: the refused theme fonts above added no pending entry to the atlas.
  EXPECT_EQ(ui.atlas.fonts.size(), 1u);
}

}  // namespace
}  // namespace ostrel_ui
