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

BENCHMARK(BM_Wall30)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_Pyramid15)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_Rain1000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Grid3008)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_Ragdolls136)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Pyramid15Asleep)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Growth)->Unit(benchmark::kMillisecond)->RangeMultiplier(4)->Range(256, 16384)->Iterations(30);

}  // namespace
}  // namespace ostrel_physics::bench

BENCHMARK_MAIN();
