#include "ostrel_ui/ui.hpp"

#include <utility>

namespace ostrel_ui {

void Ui::update(UiInput frame_input, std::uint32_t width, std::uint32_t height, float s, float dt,
                ostrel_scene::assets::Assets&, ostrel_render::Renderer&) {
  input = std::move(frame_input);
  scale = s;
  screen = ostrel_math::Vec2{static_cast<float>(width) / s, static_cast<float>(height) / s};
  time += static_cast<double>(dt);
  draw_list.clear();
}

void Ui::render(ostrel_render::Renderer&, ostrel_render::RenderFrame& frame) const {
  for (const DrawItem& item : draw_list) {
    // Logical pixels to window pixels.
    ostrel_render::Rect r{item.rect.x * scale, item.rect.y * scale, item.rect.width * scale,
                          item.rect.height * scale};
    ostrel_render::Box clip{item.clip.left * scale, item.clip.top * scale, item.clip.right * scale,
                            item.clip.bottom * scale};
    frame.overlay_quad(std::nullopt, r, ostrel_render::Box{0.0f, 0.0f, 1.0f, 1.0f}, item.color, clip,
                       item.radius * scale);
  }
}

}  // namespace ostrel_ui
