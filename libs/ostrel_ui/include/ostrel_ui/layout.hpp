#pragma once
// Layout documents: one screen of interface as a tree of anchored elements,
// with its design size and theme font. Reading never fails: what is missing
// or malformed takes its default, and an element that cannot be read is
// left out with its children.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_json/json.hpp"

namespace ostrel_ui {

class Ui;

enum class ElementKind : std::uint8_t {
  Panel = 0,
  Text = 1,
  Image = 2,
  Button = 3,
  Bar = 4,
  Grid = 5,
  Box = 6
};

struct LayoutElement {
  ElementKind kind = ElementKind::Panel;
  std::string id;
  ostrel_json::Json style = ostrel_json::Json::object();  // with "$bind" when the element binds
  std::optional<std::uint32_t> font;
  std::optional<std::uint32_t> image;
  std::array<float, 4> anchors{0.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 4> offsets{0.0f, 0.0f, 160.0f, 48.0f};
  std::optional<std::array<float, 2>> size;
  float grow = 0.0f;
  bool visible = true;
  std::vector<LayoutElement> children;
};

struct LayoutDocument {
  std::vector<LayoutElement> elements;
  std::optional<std::uint32_t> font;
  float design_width = 1920.0f;
  float design_height = 1080.0f;
  bool scales = true;
};

namespace layout {

// Interns the document's fonts and images in the Ui as it reads.
LayoutDocument read_document(const ostrel_json::Json& json, Ui& ui);
std::optional<LayoutElement> read_element(Ui& ui, const ostrel_json::Json& json);
// Backslashes become "/", and everything up to the last "assets/" goes.
std::string normalise_path(std::string_view path);

}  // namespace layout
}  // namespace ostrel_ui
