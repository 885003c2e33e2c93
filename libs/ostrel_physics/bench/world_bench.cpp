// Step time of the benchmark scenes in our world, and its growth with the
// body count.

#include <benchmark/benchmark.h>

#include "scenes.hpp"

namespace ostrel_physics::bench {
namespace {

constexpr float kDt = 1.0f / 60.0f;

// Settles the scene for `warm` steps, then times single steps.
void run_scene(benchmark::State& state, const Scene& scene, bool sleeping, int warm) {
  PhysicsWorld w;
  build(w, scene, sleeping);
  for (int s = 0; s < warm; ++s) w.step(kDt);
  for (auto _ : state) w.step(kDt);
  state.counters["bodies"] = static_cast<double>(w.stats.bodies);
  state.counters["awake"] = static_cast<double>(w.stats.awake);
  state.counters["contacts"] = static_cast<double>(w.stats.contact_points);
}

void BM_Wall30(benchmark::State& state) {
  run_scene(state, pyramid_wall(30, 0.02f), false, 60);
}
void BM_Pyramid15(benchmark::State& state) {
  run_scene(state, pyramid_3d(15), false, 60);
}
void BM_Rain1000(benchmark::State& state) {
  run_scene(state, rain(1000), false, 120);
}
void BM_Grid3008(benchmark::State& state) {
  run_scene(state, grid(8, 47, 8), false, 120);
}
void BM_Ragdolls136(benchmark::State& state) {
  run_scene(state, ragdolls(136), false, 60);
}
void BM_Pyramid15Asleep(benchmark::State& state) {
  run_scene(state, pyramid_3d(15), true, 600);
}
// Growth: a square grid of resting boxes, n bodies.
void BM_Growth(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  int side = 1;
  while (side * side * 4 < n) ++side;
  run_scene(state, grid(side, n / (side * side), side), false, 60);
}

// Rays like the side-by-side batch: from above the rain, down and a little
// aside, 100 m long.
std::vector<std::pair<Vec3, Vec3>> rain_rays(int count) {
  std::vector<std::pair<Vec3, Vec3>> rays;
  Lcg rng;
  for (int i = 0; i < count; ++i) {
    Vec3 from{(rng.next() - 0.5f) * 24.0f, 25.0f, (rng.next() - 0.5f) * 24.0f};
    Vec3 d{rng.next() - 0.5f, -1.0f, rng.next() - 0.5f};
    rays.emplace_back(from, d / ostrel_math::length(d));
  }
  return rays;
}

// A batch of 500 rays into the 1,000 bodies of the rain, between steps.
void BM_RayBatch500(benchmark::State& state) {
  PhysicsWorld w;
  build(w, rain(1000), false);
  for (int s = 0; s < static_cast<int>(state.range(0)); ++s) w.step(kDt);
  const auto rays = rain_rays(500);
  for (auto _ : state) {
    for (const auto& [from, d] : rays) {
      benchmark::DoNotOptimize(w.raycast(from, d, 100.0f, 0xFFFFFFFFu, std::nullopt));
    }
  }
}

// The first few rays after each step of the falling rain: what a game that
// casts a few rays a frame pays.
void BM_RaysAfterStep(benchmark::State& state) {
  PhysicsWorld w;
  build(w, rain(1000), false);
  for (int s = 0; s < 60; ++s) w.step(kDt);
  const auto rays = rain_rays(64);
  const auto count = static_cast<std::size_t>(state.range(0));
  std::size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.step(kDt);
    state.ResumeTiming();
    for (std::size_t r = 0; r < count; ++r) {
      const auto& [from, d] = rays[k++ % rays.size()];
      benchmark::DoNotOptimize(w.raycast(from, d, 100.0f, 0xFFFFFFFFu, std::nullopt));
    }
  }
  state.counters["awake"] = static_cast<double>(w.stats.awake);
}

BENCHMARK(BM_Wall30)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_Pyramid15)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_Rain1000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Grid3008)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_Ragdolls136)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Pyramid15Asleep)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_RayBatch500)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(120);
BENCHMARK(BM_RaysAfterStep)->Unit(benchmark::kMicrosecond)->Iterations(300)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_Growth)->Unit(benchmark::kMillisecond)->RangeMultiplier(4)->Range(256, 16384)->Iterations(30);

}  // namespace
}  // namespace ostrel_physics::bench

BENCHMARK_MAIN();
