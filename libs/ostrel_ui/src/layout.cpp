/*
 * Reads an interface layout from JSON into a LayoutDocument and its tree of LayoutElements.
 * read_document takes the theme's font and the design size, then read_children and read_element
 * call each other down the tree, asking the Ui for font and image ids on the way. Reading is
 * lenient: an optional field of the wrong shape is ignored, and an element without a known type is
 * left out together with its children.
 */
#include "ostrel_ui/layout.hpp"

#include "json_number.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_ui/ui.hpp"

namespace ostrel_ui::layout {
namespace {

namespace assets = ostrel_scene::assets;

using ostrel_json::Json;

// A number as f32, or none when it is not one or leaves the f32 range.
std::optional<float> number(const Json* value) {
  return json_f32(value);
}

// All or nothing: a list of another length, or with one entry that is not a usable number, gives
// none, so the caller never gets a half-filled array.
template <std::size_t N>
std::optional<std::array<float, N>> numbers(const Json* value) {
  if (value == nullptr) return std::nullopt;
  const Json::Array* items = value->as_array();
  if (items == nullptr || items->size() != N) return std::nullopt;
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto f = number(&(*items)[i]);
    if (!f) return std::nullopt;
    out[i] = *f;
  }
  return out;
}

// An empty object counts as missing, so "design": {} leaves the document's own defaults in place.
const Json* object_with_members(const Json& parent, std::string_view key) {
  const Json* value = parent.get(key);
  if (value == nullptr) return nullptr;
  const Json::Object* members = value->as_object();
  return members != nullptr && !members->empty() ? value : nullptr;
}

std::optional<ElementKind> kind_of(std::string_view type) {
  static constexpr std::pair<std::string_view, ElementKind> kTypes[] = {
      {"panel", ElementKind::Panel},   {"text", ElementKind::Text}, {"image", ElementKind::Image},
      {"button", ElementKind::Button}, {"bar", ElementKind::Bar},   {"grid", ElementKind::Grid},
      {"box", ElementKind::Box}};
  for (const auto& [name, kind] : kTypes) {
    if (name == type) return kind;
  }
  return std::nullopt;
}

// Items that can't be read are skipped and the rest keep their order, so positions in out may
// differ from those in the file.
void read_children(Ui& ui, const Json* list, std::vector<LayoutElement>& out) {
  if (list == nullptr || !list->is_array()) return;
  for (const Json& item : *list->as_array()) {
    if (auto element = read_element(ui, item)) out.push_back(std::move(*element));
  }
}

}  // namespace

std::string normalise_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  std::size_t at = out.rfind("assets/");
  if (at != std::string::npos) out.erase(0, at + 7);
  return out;
}

std::optional<LayoutElement> read_element(Ui& ui, const Json& json) {
  if (!json.is_object()) return std::nullopt;
  const Json* type = json.get("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  auto kind = kind_of(*type->as_string());
  if (!kind) return std::nullopt;

  LayoutElement e;
  e.kind = *kind;
  if (const Json* style = json.get("style")) {
    e.style = *style;
    if (style->is_object()) {
      if (const Json* font = style->get("font"); font != nullptr && font->is_string()) {
        e.font = ui.font_id(*font->as_string());
      }
      if (e.kind == ElementKind::Image) {
        if (const Json* src = style->get("src");
            src != nullptr && src->is_string() && !src->as_string()->empty()) {
          // The store's name of the image: one image, one texture.
          e.image = ui.image_id(assets::image_key(normalise_path(*src->as_string())), false);
        }
      }
    }
  }
  if (const Json* id = json.get("id"); id != nullptr && id->is_string()) e.id = *id->as_string();
  if (auto anchors = numbers<4>(json.get("anchors"))) e.anchors = *anchors;
  if (auto offsets = numbers<4>(json.get("offsets"))) e.offsets = *offsets;
  e.size = numbers<2>(json.get("size"));
  e.grow = number(json.get("grow")).value_or(0.0f);
  if (const Json* visible = json.get("visible"); visible != nullptr && visible->is_bool()) {
    e.visible = *visible->as_bool();
  }
  // Done after the style is taken over, which would otherwise overwrite it. A style that is
  // missing or not an object is replaced by an empty one, since the binding is stored as a member
  // of it.
  if (const Json* bind = json.get("bind")) {
    if (!e.style.is_object()) e.style = Json::object();
    e.style.set("$bind", *bind);
  }
  read_children(ui, json.get("children"), e.children);
  return e;
}

LayoutDocument read_document(const Json& json, Ui& ui) {
  LayoutDocument doc;
  if (!json.is_object()) return doc;
  const Json* design = object_with_members(json, "design");
  std::string_view font_file;
  if (const Json* theme = object_with_members(json, "theme")) {
    if (const Json* file = theme->get("fontFile"); file != nullptr && file->is_string())
      font_file = *file->as_string();
  }
  // Asked for even when the theme names no file, and before the elements, so the document's font
  // is requested ahead of theirs.
  doc.font = ui.font_id(font_file);
  read_children(ui, json.get("elements"), doc.elements);
  if (design != nullptr) {
    // These defaults fill in one missing side when design has other members.
    doc.design_width = number(design->get("width")).value_or(1920.0f);
    doc.design_height = number(design->get("height")).value_or(1080.0f);
    const Json* mode = design->get("scaleMode");
    // Only the exact text "fixed" turns scaling off; a missing or unknown mode scales.
    doc.scales = !(mode != nullptr && mode->is_string() && *mode->as_string() == "fixed");
  }
  return doc;
}

}  // namespace ostrel_ui::layout
