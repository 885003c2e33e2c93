/*
 * Reads a sprite sheet's JSON into frames, tags and an image id. read insists on an image name and
 * at least one usable frame, and fails without them; single frames or tags that can't be read are
 * left out. Tags come after the frames because their ranges are held to the frames kept, and the
 * image is interned last, so a sheet that fails asks for no image.
 */
#include "ostrel_ui/sheet.hpp"

#include <cmath>
#include <limits>

#include "json_number.hpp"

namespace ostrel_ui::sheet {
namespace {

using ostrel_json::Json;

std::optional<SpriteFrame> read_frame(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* frame = entry.get("frame");
  if (frame == nullptr || !frame->is_object()) return std::nullopt;
  auto x = json_f32(frame->get("x")), y = json_f32(frame->get("y")), w = json_f32(frame->get("w")),
       h = json_f32(frame->get("h"));
  if (!x || !y || !w || !h) return std::nullopt;
  // The check is the shared one; the seconds come from the number itself.
  const Json* duration = entry.get("duration");
  // Milliseconds become seconds: 250 gives 0.25, and a duration that json_f32 doesn't accept
  // counts as 100, so 0.1.
  double ms = json_f32(duration) ? *duration->as_number() : 100.0;
  return SpriteFrame{*x, *y, *w, *h, static_cast<float>(ms / 1000.0)};
}

// A whole, non-negative number as an index, saturating.
std::optional<std::uint64_t> index(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double v = *value->as_number();
  // The negated test also turns away NaN; the floor test turns away 2.5.
  if (!(v >= 0.0) || std::floor(v) != v) return std::nullopt;
  // This is 2 to the 64th, the first double too large for the cast, which would be undefined from
  // here on.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::optional<FrameTag> read_tag(const Json& entry, std::uint64_t last) {
  if (!entry.is_object()) return std::nullopt;
  const Json* name = entry.get("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  auto from = index(entry.get("from"));
  auto to = index(entry.get("to"));
  if (!from || !to) return std::nullopt;
  FrameTag tag;
  tag.name = *name->as_string();
  const Json* direction = entry.get("direction");
  tag.direction = direction != nullptr && direction->is_string() ? *direction->as_string() : "forward";
  // With 4 frames last is 3, so a tag from 2 to 9 becomes 2 to 3.
  tag.from = std::min(*from, last);
  tag.to = std::min(*to, last);
  return tag;
}

}  // namespace

ostrel_log::Result<SpriteSheet> read(const Json& json, std::string_view path,
                                     const ImageInterner& intern_image) {
  const Json* meta = json.is_object() ? json.get("meta") : nullptr;
  const Json* image = nullptr;
  if (meta != nullptr && meta->is_object() && !meta->as_object()->empty()) image = meta->get("image");
  if (image == nullptr || !image->is_string()) return ostrel_log::fail("the sheet's meta.image is missing");

  // Without a slash rfind gives npos, and adding 1 wraps it to 0: the folder is empty.
  std::string_view folder = path.substr(0, path.rfind('/') + 1);
  std::string_view file = *image->as_string();
  // The image is looked for beside the sheet, whatever folder its name carries: "ui/hero.json"
  // naming "art\hero.png" gives "ui/hero.png".
  if (std::size_t cut = file.find_last_of("/\\"); cut != std::string_view::npos) file.remove_prefix(cut + 1);

  SpriteSheet sheet;
  if (const Json* frames = json.get("frames")) {
    if (const Json::Array* list = frames->as_array()) {
      for (const Json& entry : *list) {
        if (auto f = read_frame(entry)) sheet.frames.push_back(*f);
      }
    } else if (const Json::Object* members = frames->as_object()) {
      // The object form: the names are dropped and the frames follow the object's own iteration
      // order.
      for (const auto& [name, entry] : *members) {
        if (auto f = read_frame(entry)) sheet.frames.push_back(*f);
      }
    }
  }
  if (sheet.frames.empty()) return ostrel_log::fail("the sheet has no frames");

  if (const Json* tags = meta->get("frameTags"); tags != nullptr && tags->is_array()) {
    for (const Json& entry : *tags->as_array()) {
      // The frames are known not to be empty here, so size() - 1 can't wrap.
      if (auto tag = read_tag(entry, sheet.frames.size() - 1)) sheet.tags.push_back(std::move(*tag));
    }
  }
  std::string image_path(folder);
  image_path += file;
  sheet.image = intern_image(image_path);
  return sheet;
}

}  // namespace ostrel_ui::sheet
