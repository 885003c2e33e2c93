// The game's costs on the stand-ins: building its world, its systems and
// fixed-step hook over the whole world, one physics step, and a whole frame.
// Run with OSTREL_D3D11_EXECUTOR=null to measure the engine's CPU alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_app.hpp"
#include "ostrel_app/runner.hpp"
#include "ostrel_test_support/counting_new.hpp"
#include "zelk_game/components.hpp"
#include "zelk_game/lib.hpp"

namespace {

using zelk_game::GameState;

using zelk_bench::make_app;

void BM_Init(benchmark::State& state) {
  for (auto _ : state) {
    auto app = make_app();
    benchmark::DoNotOptimize(app);
  }
}
BENCHMARK(BM_Init)->Unit(benchmark::kMillisecond);

void BM_Systems(benchmark::State& state) {
  auto app = make_app();
  float t = 0.0f;
  for (auto _ : state) {
    zelk_game::spin_system(app->context.world, 1.0f / 60.0f);
    zelk_game::bob_system(app->context.world, t);
    zelk_game::slide_system(app->context.world, t);
    t += 1.0f / 60.0f;
  }
}
BENCHMARK(BM_Systems)->Unit(benchmark::kMicrosecond);

void BM_FixedUpdate(benchmark::State& state) {
  auto app = make_app();
  std::uint64_t before = ostrel_test_support::heap::allocations();
  for (auto _ : state) app->game.fixed_update(app->context);
  state.counters["allocations/step"] =
      static_cast<double>(ostrel_test_support::heap::allocations() - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_FixedUpdate)->Unit(benchmark::kMicrosecond);

void BM_PhysicsStep(benchmark::State& state) {
  auto app = make_app();
  auto& c = app->context;
  for (int i = 0; i < 60; ++i) c.physics.step(c.world, c.assets, c.fixed_dt);
  for (auto _ : state) c.physics.step(c.world, c.assets, c.fixed_dt);
}
BENCHMARK(BM_PhysicsStep)->Unit(benchmark::kMillisecond);

// A whole frame: tick, extraction and the renderer's CPU side. The title
// timer is held off, so the allocation count is that of a frame without a
// title update.
void BM_Frame(benchmark::State& state) {
  auto app = make_app();
  for (int i = 0; i < 60; ++i) app->tick(1.0 / 60.0, true);
  std::uint64_t before = ostrel_test_support::heap::allocations();
  for (auto _ : state) {
    app->game.title_timer = 1.0f;
    app->tick(1.0 / 60.0, true);
  }
  state.counters["allocations/frame"] =
      static_cast<double>(ostrel_test_support::heap::allocations() - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
