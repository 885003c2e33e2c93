// The font reader on DejaVuSans, glyph rasterisation by size, a frame of
// text in a hostile font, and the interface's render of many items, with
// the heap allocations per frame.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "../tests/sfnt_builder.hpp"
#include "ostrel_test_support/counting_new.hpp"
#include "ostrel_test_support/test_window.hpp"
#include "ostrel_ui/raster.hpp"
#include "ostrel_ui/ui.hpp"

namespace {

using namespace ostrel_ui;

std::vector<std::uint8_t> dejavu() {
  std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_ParseDejaVuSans(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = dejavu();
  for (auto _ : state) {
    auto font = font::parse(bytes);
    benchmark::DoNotOptimize(font);
  }
}
BENCHMARK(BM_ParseDejaVuSans)->Unit(benchmark::kMillisecond);

// Outline reading and rasterisation of the printable ASCII glyphs.
void BM_RasteriseGlyphs(benchmark::State& state) {
  Font font = *font::parse(dejavu());
  std::vector<std::uint16_t> glyphs;
  for (std::uint32_t c = 0x21; c < 0x7F; ++c) glyphs.push_back(font.cmap.find(c).value_or(0));
  const float scale = static_cast<float>(state.range(0)) / font.units_per_em;
  std::size_t done = 0;
  for (auto _ : state) {
    for (std::uint16_t g : glyphs) {
      raster::GlyphBitmap b = raster::rasterise(font::outline(font, g), scale);
      benchmark::DoNotOptimize(b.coverage.data());
    }
    done += glyphs.size();
  }
  state.counters["glyphs_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RasteriseGlyphs)->Arg(16)->Arg(32)->Arg(64)->ArgName("px")->Unit(benchmark::kMicrosecond);

// One frame of a line in a hostile font: 91 glyphs too big for the atlas,
// then two that each fill most of it, so the atlas fills and starts afresh
// every frame.
void BM_HostileFontFrame(benchmark::State& state) {
  ostrel_platform::win32::Window window(ostrel_test_support::test_window(256, 256));
  auto renderer = std::move(*ostrel_render::Renderer::create(window, 1, false));
  auto assets = ostrel_scene::assets::Assets::create("/nonexistent", renderer);
  std::vector<testing::Bytes> glyphs(91, testing::square_glyph(2000));
  glyphs.resize(93, testing::square_glyph(600));
  Ui ui;
  ui.atlas.fonts.push_back(
      FontLoaded{std::make_shared<const Font>(*font::parse(testing::glyphs_font(glyphs, 16, 0).build()))});
  ui.atlas.default_font = 1;
  std::string line;
  for (char c = '!'; c < '!' + 93; ++c) line.push_back(c);
  for (auto _ : state) {
    ui.update({}, 256, 256, 1.0f, 0.016f, assets, renderer);
    ui.draw_text(line, {0, 0}, 16, {1, 1, 1, 1});
    benchmark::DoNotOptimize(ui.draw_items.data());
  }
}
BENCHMARK(BM_HostileFontFrame)->Unit(benchmark::kMillisecond);

// Ui::render of n items: one texture throughout, or alternating between two
// (a batch per item). Allocations are counted per frame after a warm-up.
void BM_UiRender(benchmark::State& state) {
  ostrel_platform::win32::Window window(ostrel_test_support::test_window(256, 256));
  auto renderer = std::move(*ostrel_render::Renderer::create(window, 1, false));
  Ui ui;
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool alternate = state.range(1) != 0;
  std::vector<UiDrawItem> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    UiDrawItem& item = items[i];
    item.kind = alternate && i % 2 == 1 ? kImage : kGlyph;
    item.texture = 3;
    item.rect = {static_cast<float>(i % 200), static_cast<float>(i / 200 % 200), 8, 8};
    item.clip = {0, 0, 256, 256};
  }
  ostrel_render::RenderFrame frame;
  auto one_frame = [&] {
    frame.clear_lists();
    ui.draw_items.assign(items.begin(), items.end());
    ui.render(renderer, frame);
  };
  one_frame();
  one_frame();
  std::uint64_t before = ostrel_test_support::heap::allocations();
  std::size_t frames = 0;
  for (auto _ : state) {
    one_frame();
    ++frames;
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(ostrel_test_support::heap::allocations() - before) /
      static_cast<double>(std::max<std::size_t>(frames, 1));
  state.counters["batches"] = static_cast<double>(frame.overlay_batches.size());
}
BENCHMARK(BM_UiRender)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"items", "alternating"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
