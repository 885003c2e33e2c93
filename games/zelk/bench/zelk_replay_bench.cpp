// Replay speed on the zelk world: frames per second of ticks without
// rendering, from a rebuilt world, as "rewind" and "replay" run them.

#include <benchmark/benchmark.h>

#include "ostrel_test_support/test_window.hpp"
#include "win32_standin/test.hpp"
#include "zelk_game/lib.hpp"

namespace {

void BM_ZelkReplay(benchmark::State& state) {
  win32_standin::test::reset();
  win32_standin::test::set_real_sleep(false);
  ostrel_platform::win32::Window window(ostrel_test_support::test_window());
  ostrel_app::AppConfig config = zelk_game::app_config();
  config.vsync = false;
  auto made =
      ostrel_app::App<zelk_game::GameState>::create_with_host(window, config, ostrel_app::host::Host{});
  if (!made) std::abort();
  auto app = std::move(*made);
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  std::vector<ostrel_app::FrameRecord> records(frames);
  for (ostrel_app::FrameRecord& r : records) r.dt = 1.0 / 60.0;
  for (auto _ : state) {
    app->recording.frames.clear();
    benchmark::DoNotOptimize(app->replay(records, frames));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_ZelkReplay)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
