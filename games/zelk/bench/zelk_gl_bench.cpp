// zelk's world drawn by the stand-in's OpenGL executor (llvmpipe where there
// is no GPU) at the game's own 1280 x 720, for each camera preset by day and
// by night: the median, 95th percentile and longest frame, and the CPU
// seconds each frame costs over all threads. On a software rasteriser the
// frame is CPU work spread over the cores, so the median is best read
// against cpu_s_per_frame / cores; a long frame far above the median is a
// stall. ZELK_GL_BENCH_FRAMES sets the frames measured per case (20).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.hpp"
#include "d3d11_standin/test.hpp"
#include "ostrel_app/runner.hpp"
#include "zelk_game/lib.hpp"

namespace {

using ostrel_platform::Key;
using zelk_game::GameState;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int frames_per_case() {
  const char* text = std::getenv("ZELK_GL_BENCH_FRAMES");
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 20;
}

std::unique_ptr<ostrel_app::App<GameState>> make_app() {
  d3d11_standin::test::set_executor(d3d11_standin::test::Executor::Gl);
  return zelk_bench::make_app();
}

void tap(ostrel_app::App<GameState>& app, Key key) {
  app.context.input.key(key, true, false);
  app.tick(1.0 / 60.0, true);
  app.context.input.key(key, false, false);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_GlFrame(benchmark::State& state, Key preset, bool night) {
  auto app = make_app();
  if (!app || d3d11_standin::test::active_executor() != d3d11_standin::test::Executor::Gl)
    return state.SkipWithError("no OpenGL executor");
  app->tick(1.0 / 60.0, true);  // the scene file's ground arrives through the asset pump
  tap(*app, preset);
  if (night) tap(*app, Key::KeyN);
  app->tick(1.0 / 60.0, true);  // new shader variants are compiled in the frames above
  std::vector<double> frames;
  double cpu = 0.0;
  for (auto _ : state) {
    double w0 = wall_seconds(), c0 = cpu_seconds();
    app->tick(1.0 / 60.0, true);
    double w1 = wall_seconds(), c1 = cpu_seconds();
    state.SetIterationTime(w1 - w0);
    frames.push_back(w1 - w0);
    cpu += c1 - c0;
  }
  state.counters["median_ms"] = percentile(frames, 0.5) * 1e3;
  state.counters["p95_ms"] = percentile(frames, 0.95) * 1e3;
  state.counters["longest_ms"] = *std::max_element(frames.begin(), frames.end()) * 1e3;
  state.counters["cpu_s_per_frame"] = cpu / static_cast<double>(frames.size());
  state.counters["cores"] = std::thread::hardware_concurrency();
}

const struct Preset {
  Key key;
  const char* name;
} kPresets[] = {{Key::Digit1, "middle"},     {Key::Digit2, "yard"}, {Key::Digit3, "crates"},
                {Key::Digit4, "playground"}, {Key::Digit5, "hill"}, {Key::Digit6, "ragdolls"}};

const bool registered = [] {
  for (bool night : {false, true}) {
    for (const Preset& p : kPresets) {
      std::string name = std::string("BM_GlFrame/") + p.name + (night ? "/night" : "/day");
      benchmark::RegisterBenchmark(name.c_str(), BM_GlFrame, p.key, night)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(frames_per_case());
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
