#pragma once
// Sprite sheets: one image cut into timed frames, with named frame ranges.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_json/json.hpp"
#include "ostrel_log/result.hpp"

namespace ostrel_ui {

struct SpriteFrame {
  float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;  // pixels in the image
  float duration = 0.1f;                         // seconds
};

struct FrameTag {
  std::string name;
  std::string direction;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

struct SpriteSheet {
  std::vector<SpriteFrame> frames;  // at least one
  std::vector<FrameTag> tags;
  std::uint32_t image = 0;  // image id in the Ui
};

namespace sheet {

// Interns an image path and answers its id.
using ImageInterner = std::function<std::uint32_t(std::string_view path)>;

// The image is taken from the sheet's own folder and interned only when the
// sheet is complete.
ostrel_log::Result<SpriteSheet> read(const ostrel_json::Json& json, std::string_view path,
                                     const ImageInterner& intern_image);

}  // namespace sheet
}  // namespace ostrel_ui
