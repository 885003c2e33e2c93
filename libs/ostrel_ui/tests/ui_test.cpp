#include "ostrel_ui/ui.hpp"

#include <gtest/gtest.h>

#include "ostrel_render/test_window.hpp"

namespace ostrel_ui {
namespace {


TEST(Ui, UpdateTakesTheFrameAndRenderDrawsTheListInWindowPixels) {
  ostrel_platform::win32::Window window(ostrel_render::testing::test_window());
  auto renderer = std::move(*ostrel_render::Renderer::create(window, 4, false));
  auto assets = ostrel_scene::assets::Assets::create("assets", renderer);
  Ui ui;
  UiInput input;
  input.text = "hi";
  input.mouse = {10, 20};
  ui.draw_list.push_back(DrawItem{});
  ui.update(input, 1920, 1080, 1.5f, 0.25f, assets, renderer);
  EXPECT_EQ(ui.input.text, "hi");
  EXPECT_EQ(ui.screen, (ostrel_math::Vec2{1280, 720}));
  EXPECT_EQ(ui.time, 0.25);
  EXPECT_TRUE(ui.draw_list.empty());  // each frame draws anew

  ui.draw_list.push_back(DrawItem{{10, 20, 100, 50}, {1, 1, 1, 1}, {0, 0, 1280, 720}, 4});
  ostrel_render::RenderFrame frame;
  ui.render(renderer, frame);
  ASSERT_EQ(frame.overlay_quads.size(), 1u);
  EXPECT_EQ(frame.overlay_quads[0].rect[0], 15.0f);
  EXPECT_EQ(frame.overlay_quads[0].rect[2], 150.0f);
  EXPECT_EQ(frame.overlay_quads[0].clip[2], 1920.0f);
  EXPECT_EQ(frame.overlay_quads[0].shape[0], 6.0f);
  EXPECT_EQ(frame.overlay_batches.size(), 1u);
}

}  // namespace
}  // namespace ostrel_ui
