#pragma once
// The interface state: this frame's input, the logical screen size, the draw
// list that becomes overlay quads, and the loading of its documents.
//
// This version keeps the input, the size and the time; it has no layouts,
// fonts or sprite sheets yet, so its draw list stays empty.

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_platform/lib.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"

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

// One item of the draw list, drawn as an overlay quad.
struct DrawItem {
  ostrel_render::Rect rect;
  ostrel_math::Color color;
  ostrel_render::Box clip;
  float radius = 0.0f;
};

class Ui {
 public:
  Ui() = default;
  Ui(Ui&&) noexcept = default;
  Ui& operator=(Ui&&) noexcept = default;

  UiInput input;             // of this frame
  ostrel_math::Vec2 screen;  // logical size
  float scale = 1.0f;
  double time = 0.0;
  std::vector<DrawItem> draw_list;

  // Takes the frame's input, derives the logical screen size and advances
  // the time; clears the draw list.
  void update(UiInput frame_input, std::uint32_t width, std::uint32_t height, float scale, float dt,
              ostrel_scene::assets::Assets& assets, ostrel_render::Renderer& renderer);
  // The draw list as overlay quads of the frame.
  void render(ostrel_render::Renderer& renderer, ostrel_render::RenderFrame& frame) const;

 private:
};

}  // namespace ostrel_ui
