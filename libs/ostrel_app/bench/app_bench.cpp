// The frame's own overhead: one tick of an App with an empty world, a game
// whose hooks do nothing and the first versions of every subsystem.

#include <benchmark/benchmark.h>

#include "ostrel_app/runner.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace {

struct EmptyGame {
  static EmptyGame init(ostrel_app::AppContext&) { return {}; }
  void fixed_update(ostrel_app::AppContext&) {}
  void update(ostrel_app::AppContext&) {}
  void render(ostrel_app::AppContext&, ostrel_render::RenderFrame&) {}
};

std::unique_ptr<ostrel_app::App<EmptyGame>> make_app(ostrel_platform::win32::Window& window) {
  ostrel_app::AppConfig config;
  config.vsync = false;  // no display pacing inside the measurement
  auto app = ostrel_app::App<EmptyGame>::create_with_host(window, config, std::nullopt);
  if (!app) std::abort();
  return std::move(*app);
}

// One fixed step per tick, as at 60 frames per second.
void BM_TickOneStep(benchmark::State& state) {
  ostrel_platform::win32::Window window(ostrel_test_support::test_window());
  auto app = make_app(window);
  const double dt = static_cast<double>(app->context.fixed_dt);
  for (auto _ : state) {
    app->tick(dt, true);
    benchmark::DoNotOptimize(app->stats.total_ms);
  }
}
BENCHMARK(BM_TickOneStep)->Unit(benchmark::kMicrosecond);

// The capped worst case: eight fixed steps and a dropped backlog.
void BM_TickEightSteps(benchmark::State& state) {
  ostrel_platform::win32::Window window(ostrel_test_support::test_window());
  auto app = make_app(window);
  for (auto _ : state) {
    app->tick(0.25, true);
    benchmark::DoNotOptimize(app->stats.total_ms);
  }
}
BENCHMARK(BM_TickEightSteps)->Unit(benchmark::kMicrosecond);

// With the control channel on: the frame record and the statistics object.
void BM_FrameWithChannel(benchmark::State& state) {
  ostrel_platform::win32::Window window(ostrel_test_support::test_window());
  ostrel_app::AppConfig config;
  config.vsync = false;
  auto made = ostrel_app::App<EmptyGame>::create_with_host(window, config, ostrel_app::host::Host{});
  if (!made) std::abort();
  auto app = std::move(*made);
  for (auto _ : state) {
    benchmark::DoNotOptimize(app->frame(window));
  }
}
BENCHMARK(BM_FrameWithChannel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
