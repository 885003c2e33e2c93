// A line of text drawn through the overlay by the renderer on the stand-in's
// OpenGL executor, read back from the swap chain and compared with the
// committed picture.

#include <gtest/gtest.h>

#include <d3d11_standin/test.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel_assets/lib.hpp"
#include "ostrel_test_support/test_window.hpp"
#include "ostrel_ui/ui.hpp"

namespace ostrel_ui {
namespace {

namespace fs = std::filesystem;
namespace d3d = d3d11_standin::test;

constexpr int kW = 320;
constexpr int kH = 64;

TEST(Picture, ALineOfTextThroughTheOverlay) {
  d3d::reset();
  d3d::set_executor(d3d::Executor::Auto);
  fs::path root = fs::temp_directory_path() / ("ostrel_ui_picture_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "fonts");
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", root / "fonts/sans.ttf");

  ostrel_platform::win32::Window window(ostrel_test_support::test_window(kW, kH));
  auto created = ostrel_render::Renderer::create(window, 1, false);
  ASSERT_TRUE(created.has_value()) << (created ? "" : created.error());
  ostrel_render::Renderer renderer = std::move(*created);
  if (d3d::active_executor() != d3d::Executor::Gl) {
    // CI has EGL and llvmpipe: there a missing executor is a fault, not a reason to skip.
    if (std::getenv("CI") != nullptr) FAIL() << "no OpenGL executor";
    GTEST_SKIP() << "no OpenGL executor here";
  }
  auto assets = ostrel_scene::assets::Assets::create(root.string(), renderer);
  ostrel_ecs::World world;
  Ui ui;
  ui.set_default_font("fonts/sans.ttf");
  for (int i = 0; i < 3; ++i) {
    assets.update(world, renderer);
    ui.update({}, kW, kH, 1.0f, 0.016f, assets, renderer);
  }
  ASSERT_NE(ui.atlas.font(0), nullptr);
  ui.draw_text("Ostrel: AVA 0.25 \xc3\x85ng\xc3\xa9 12px", {6, 4}, 12, ui.theme.colors[0]);
  ui.draw_text("Text at 24 pixels", {6, 24}, 24, {1.0f, 0.8f, 0.3f, 1.0f});

  ostrel_render::RenderFrame frame;
  frame.clear_color = {0, 0, 0, 1};
  frame.sun_intensity = 0.0f;
  frame.sky_color = {0, 0, 0, 1};
  frame.ground_color = {0, 0, 0, 1};
  frame.bloom_strength = 0.0f;
  ui.render(renderer, frame);
  renderer.render(frame);
  auto image = d3d::presented();
  ASSERT_TRUE(image.has_value());
  fs::create_directories("images");
  d3d::write_png("images/text_line.png", *image);

  const std::string reference_path = std::string(OSTREL_TEST_FIXTURES) + "/text_line.png";
  std::ifstream in(reference_path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reference = ostrel_assets::image::decode(bytes);
  ASSERT_TRUE(reference.has_value()) << reference_path << ": " << (reference ? "" : reference.error());
  ASSERT_EQ(reference->width, image->width);
  ASSERT_EQ(reference->height, image->height);
  int worst = 0;
  double total = 0, ink = 0;
  for (std::size_t i = 0; i < image->rgba.size(); ++i) {
    if (i % 4 == 3) continue;
    int d = std::abs(static_cast<int>(image->rgba[i]) - static_cast<int>(reference->pixels[i]));
    worst = std::max(worst, d);
    total += d;
    ink += image->rgba[i];
  }
  EXPECT_LE(worst, 16);
  EXPECT_LT(total / static_cast<double>(image->rgba.size()), 0.5);
  // The text is there: a fair share of the picture is lit.
  EXPECT_GT(ink / static_cast<double>(image->rgba.size()), 5.0);

  // The atlas is uploaded only when it changed: pixels changed behind its
  // back (dirty left clear) do not reach the texture.
  std::fill(ui.atlas.pixels.begin(), ui.atlas.pixels.end(), 0);
  ui.update({}, kW, kH, 1.0f, 0.016f, assets, renderer);
  ui.draw_text("Ostrel: AVA 0.25 \xc3\x85ng\xc3\xa9 12px", {6, 4}, 12, ui.theme.colors[0]);
  ui.draw_text("Text at 24 pixels", {6, 24}, 24, {1.0f, 0.8f, 0.3f, 1.0f});
  ASSERT_FALSE(ui.atlas.dirty);
  ostrel_render::RenderFrame again = frame;
  again.overlay_quads.clear();
  again.overlay_batches.clear();
  ui.render(renderer, again);
  renderer.render(again);
  auto second = d3d::presented();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->rgba, image->rgba);
  fs::remove_all(root);
}

}  // namespace
}  // namespace ostrel_ui
