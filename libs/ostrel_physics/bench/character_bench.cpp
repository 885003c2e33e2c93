// 100 characters walking in circles among the settled 3,008-box grid, and
// 500 rays per step into the same scene; then the growth of both with the
// body count (the world queries scan every body).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "ostrel_physics/character.hpp"
#include "scenes.hpp"

namespace ostrel_physics::bench {
namespace {

// Times character controllers and ray casts against a physics world, first in a settled grid and
// then over a growing number of boxes. A Crowd bundles a world with its controllers and the points
// they circle. The two grid benchmarks share one Crowd that is built and settled on first use, so
// the state one of them leaves behind is what the next one starts from. The growth benchmarks
// build their own Crowd before the timed loop and leave its world unstepped.
constexpr float kDt = 1.0f / 60.0f;

struct Crowd {
  PhysicsWorld world;
  std::vector<CharacterController> characters;
  // Runs parallel to characters: entry i is the point that character i circles.
  std::vector<Vec3> centres;
  int tick = 0;

  // Spreads the centres evenly on a circle of radius ring and starts each character 3 m from its
  // centre along x. The last argument to create is distinct within one call, but a second call
  // would start from 1000 again.
  void add_characters(int count, float ring) {
    for (int i = 0; i < count; ++i) {
      float a = 6.2831855f * static_cast<float>(i) / static_cast<float>(count);
      Vec3 centre{ring * std::cos(a), 0.0f, ring * std::sin(a)};
      CharacterConfig c{0.3f, 1.8f, 0.785f, 0.3f, 0.3f, 80.0f, 1.0f, 2, 0xFFFFFFFFu};
      characters.push_back(
          CharacterController::create(world, c, centre + Vec3{3.0f, 0.05f, 0.0f}, 1000u + i));
      centres.push_back(centre);
    }
  }

  void step_characters() {
    ++tick;
    for (std::size_t i = 0; i < characters.size(); ++i) {
      CharacterController& c = characters[i];
      Vec3 r = c.position - centres[i];
      float len = std::sqrt(r.x * r.x + r.z * r.z);
      // Sets a horizontal speed of 3 at right angles to the radius: at r = (3, 0, 0) the velocity
      // gets x = 0 and z = 3. Right at the centre there is no direction to divide by, so the
      // previous velocity stays. The vertical part is left alone.
      if (len > 1e-3f) {
        c.velocity.x = -r.z / len * 3.0f;
        c.velocity.z = r.x / len * 3.0f;
      }
      c.step(world, kDt);
    }
  }

  int cast_rays(int count) {
    Lcg rng;
    // The seed depends on tick alone, so calls without a step_characters between them cast the
    // same rays. The added 1 keeps the state nonzero at tick 0.
    rng.state = static_cast<std::uint32_t>(tick) * 7919u + 1u;
    int hits = 0;
    for (int i = 0; i < count; ++i) {
      Vec3 o{(rng.next() - 0.5f) * 40.0f, 20.0f, (rng.next() - 0.5f) * 40.0f};
      Vec3 d{(rng.next() - 0.5f) * 0.5f, -1.0f, (rng.next() - 0.5f) * 0.5f};
      hits += world.raycast(o, d, 100.0f, 0xFFFFFFFFu, std::nullopt) ? 1 : 0;
    }
    return hits;
  }
};

// The grid settled once, shared by the two scene benchmarks.
Crowd& settled_grid() {
  static std::unique_ptr<Crowd> crowd = [] {
    auto c = std::make_unique<Crowd>();
    build(c->world, grid(8, 47, 8), true);
    // Ten simulated seconds of settling come before the characters are added; 30 shared steps then
    // bring them into their circling motion.
    for (int s = 0; s < 600; ++s) c->world.step(kDt);
    c->add_characters(100, 25.0f);
    for (int s = 0; s < 30; ++s) {
      c->step_characters();
      c->world.step(kDt);
    }
    return c;
  }();
  return *crowd;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Characters100InGrid(benchmark::State& state) {
  Crowd& c = settled_grid();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    c.step_characters();
    // With manual time just the character step is reported. The world step after it keeps the
    // scene moving but stays out of the figure.
    state.SetIterationTime(seconds_since(t0));
    c.world.step(kDt);
  }
  state.counters["bodies"] = static_cast<double>(c.world.stats.bodies);
  state.counters["world_step_ms"] = static_cast<double>(c.world.stats.step_ms);
}

void BM_Rays500InGrid(benchmark::State& state) {
  Crowd& c = settled_grid();
  int hits = 0;
  for (auto _ : state) hits += c.cast_rays(500);
  // kAvgIterations divides by the iteration count, so 15000 hits in 60 iterations give 250 / 500 =
  // 0.5.
  state.counters["hit_share"] =
      benchmark::Counter(static_cast<double>(hits) / 500.0, benchmark::Counter::kAvgIterations);
}

// Growth: n resting boxes (not stepped) with 100 characters, or 500 rays.
std::unique_ptr<Crowd> boxes(int n) {
  auto c = std::make_unique<Crowd>();
  // A small grid serves as a source of scene settings; its bodies are dropped and replaced.
  Scene s = grid(1, 1, 1);
  s.bodies.clear();
  s.ground_plane = true;
  // Rounded up so that n boxes fit: 256 boxes make a side of 16, with x running from -12 to 10.5
  // at a spacing of 1.5.
  int side = static_cast<int>(std::ceil(std::sqrt(static_cast<float>(n))));
  for (int i = 0; i < n; ++i) {
    Vec3 p{(static_cast<float>(i % side) - static_cast<float>(side) * 0.5f) * 1.5f, 0.5f,
           (static_cast<float>(i / side) - static_cast<float>(side) * 0.5f) * 1.5f};
    s.bodies.push_back({Kind::Box, {0.5f, 0.5f, 0.5f}, p, {}, 1000.0f, false});
  }
  build(c->world, s, true);
  // Puts the circle of centres 5 m beyond half the side of the field, so at 16 per side the radius
  // is 17.
  c->add_characters(100, 0.5f * 1.5f * static_cast<float>(side) + 5.0f);
  return c;
}

void BM_CharactersGrowth(benchmark::State& state) {
  auto c = boxes(static_cast<int>(state.range(0)));
  for (auto _ : state) c->step_characters();
}

void BM_RaysGrowth(benchmark::State& state) {
  auto c = boxes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c->cast_rays(500));
}

BENCHMARK(BM_Characters100InGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(120);
BENCHMARK(BM_Rays500InGrid)->Unit(benchmark::kMillisecond)->Iterations(60);
// Runs with 256, 1024, 4096 and 16384 boxes.
BENCHMARK(BM_CharactersGrowth)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Iterations(20);
BENCHMARK(BM_RaysGrowth)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Iterations(20);

}  // namespace
}  // namespace ostrel_physics::bench

BENCHMARK_MAIN();
