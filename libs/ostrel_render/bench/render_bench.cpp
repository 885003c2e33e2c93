// Renderer::render CPU time on the stand-in's null executor for the frames
// a game draws, with the heap allocations per frame counted; Renderer::create
// with the real compiler; and a 1280 x 720 frame on the OpenGL executor.

#include <benchmark/benchmark.h>

#include <d3d11_standin/test.hpp>

#include <chrono>
#include <cstdlib>

#include "d3d11_native.hpp"
#include "idle_context.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_test_support/counting_new.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace {

using namespace ostrel_render;
namespace st = d3d11_standin::test;
using ostrel_gpu::testing::IdleContext;

Renderer make_renderer(st::Executor executor, int width, int height) {
  // The reset comes before the executor and log settings, and both are made before the renderer
  // opens its device.
  st::reset();
  st::set_executor(executor);
  st::set_draw_log(false);
  ostrel_platform::win32::Window window(ostrel_test_support::test_window(width, height));
  // Four samples, and no vsync, so that presenting does not wait for the display and hide the cost
  // being measured.
  auto r = Renderer::create(window, 4, false);
  if (!r) std::abort();
  return std::move(*r);
}

// The benchmarks fill this by position, so the order of the fields is part of every call to run:
// inserting one in the middle silently shifts the numbers after it. Trailing fields left out keep
// their defaults.
struct Scene {
  std::uint32_t instances = 1000;
  std::uint32_t pairs = 10;
  std::uint32_t transparent_percent = 0;
  std::uint32_t lights = 0;
  std::uint32_t shadowed_points = 0;
  std::uint32_t sprites = 0;
  std::uint32_t sprite_textures = 0;
  std::uint32_t debug_segments = 0;
  std::uint32_t overlay_quads = 0;
  std::uint32_t overlay_batches = 0;
};

// Meshes, materials and textures are created in the renderer, and the returned frame holds only
// their ids, so it is valid for this renderer alone. With any instances, pairs must be at least 1,
// since it is the divisor that hands them out.
RenderFrame build(Renderer& r, const Scene& s) {
  RenderFrame f;
  f.camera.position = {0, 20, 60};
  std::vector<MeshId> meshes;
  std::vector<MaterialId> materials;
  for (std::uint32_t i = 0; i < s.pairs; ++i) {
    meshes.push_back(r.add_mesh(i % 2 == 0 ? meshgen::cube(1.0f) : meshgen::sphere(0.5f, 16, 8)));
    MaterialDesc d;
    d.base_color = {0.5f + 0.05f * static_cast<float>(i % 10), 0.5f, 0.5f, 1.0f};
    // The percentage applies to pairs, not instances, and takes them from the front: 10 percent of
    // 100 pairs blends i = 0 to 9, and of 10 pairs just the first.
    if (i * 100 < s.transparent_percent * s.pairs) d.alpha_mode = AlphaMode::Blend;
    materials.push_back(r.create_material(d));
  }
  // Instances fill rows of 100 along x, from -50 to 49, with a new row in z after each hundred.
  // Neighbours use different pairs, so draws arrive unsorted and the renderer has to group them
  // itself.
  for (std::uint32_t i = 0; i < s.instances; ++i) {
    const float x = static_cast<float>(i % 100) - 50.0f;
    const float z = static_cast<float>(i / 100) - 50.0f;
    f.draw(meshes[i % s.pairs], materials[i % s.pairs], Mat4::from_translation({x, 0.5f, z}), {1, 1, 1, 1},
           {0, 0, 0, 0});
  }
  for (std::uint32_t i = 0; i < s.lights; ++i) {
    Light l;
    l.position = {static_cast<float>(i) * 3.0f - 48.0f, 3.0f, 0.0f};
    l.range = 12.0f;
    // The first shadowed_points lights cast shadows; the kind stays at its default, a point light.
    l.shadow = i < s.shadowed_points ? 1.0f : 0.0f;
    f.lights.push_back(l);
  }
  std::vector<TextureId> textures;
  std::vector<std::uint8_t> px(16 * 16 * 4, 200);
  for (std::uint32_t i = 0; i < s.sprite_textures; ++i)
    textures.push_back(*r.create_texture(16, 16, px, true));
  for (std::uint32_t i = 0; i < s.sprites; ++i) {
    Sprite sp;
    sp.texture = textures.empty() ? std::nullopt : std::optional<TextureId>(textures[i % textures.size()]);
    sp.position = {static_cast<float>(i % 50) - 25.0f, 2.0f + static_cast<float>(i / 50) * 0.1f, 0.0f};
    // Every third sprite is additive, so both blend modes are mixed through the list.
    sp.blend = i % 3 == 0 ? kBlendAdditive : kBlendAlpha;
    f.sprites.push_back(sp);
  }
  for (std::uint32_t i = 0; i < s.debug_segments; ++i) {
    const float x = static_cast<float>(i % 100);
    f.debug_lines.push_back({{x, 0, 0}, {1, 1, 0, 1}});
    f.debug_lines.push_back({{x, 1, 0}, {1, 1, 0, 1}});
  }
  for (std::uint32_t i = 0; i < s.overlay_quads; ++i) {
    // Spreads the quads evenly over the batches in consecutive runs: 2000 quads in 50 batches give
    // 40 each, with quad 39 in batch 0 and quad 40 in batch 1.
    const std::uint32_t batch = s.overlay_batches == 0 ? 0 : i * s.overlay_batches / s.overlay_quads;
    std::optional<TextureId> tex;
    // Even batches stay untextured and odd ones take a texture, so the texture changes at every
    // batch border.
    if (batch % 2 == 1 && !textures.empty()) tex = textures[batch % textures.size()];
    f.overlay_quad(tex, {static_cast<float>(i % 40) * 10.0f, static_cast<float>(i / 40) * 10.0f, 8, 8},
                   {0, 0, 1, 1}, {1, 1, 1, 0.8f}, {0, 0, 1280, 720}, 2);
  }
  return f;
}

// With `idle` the frames go to an idle context: the engine's CPU time alone
// (cpu_ms stops before the present).
void run(benchmark::State& state, const Scene& scene, bool idle = false) {
  // An empty hook keeps log output out of the timing.
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord&) {});
  Renderer r = make_renderer(st::Executor::Null, 1280, 720);
  RenderFrame f = build(r, scene);
  // These frames go to the real context and must come before the allocation count starts: the
  // instance buffer, for one, begins at 1024 entries and has to grow for 10000.
  for (int i = 0; i < 8; ++i) r.render(f);  // warm-up: lists, buffers, caches
  IdleContext idle_context;
  auto** slot = reinterpret_cast<ID3D11DeviceContext**>(&r.device().native().context);
  // The real context is put back after the loop, before the renderer is destroyed. The idle one is
  // declared after the renderer and so dies first, and the device must not be left pointing at it.
  // Writing through the raw slot changes no reference count.
  ID3D11DeviceContext* real = *slot;
  if (idle) *slot = &idle_context;
  // Switched on after the warm-up, whose allocations are expected.
  if (std::getenv("RENDER_BENCH_TRAP") != nullptr) ostrel_test_support::heap::trap(true);
  const std::uint64_t before = ostrel_test_support::heap::allocations();
  double cpu_ms = 0.0;
  for (auto _ : state) {
    r.render(f);
    // The stats describe only the last frame, so the time is added up per frame and averaged
    // below.
    cpu_ms += r.stats.cpu_ms;
  }
  *slot = real;
  const double frames = static_cast<double>(state.iterations());
  // The right side is evaluated before the left, so creating the counter's entry does not add to
  // the allocations counted.
  state.counters["allocs/frame"] =
      static_cast<double>(ostrel_test_support::heap::allocations() - before) / frames;
  state.counters["engine_cpu_ms"] = cpu_ms / frames;
  // Draw counts are those of the last frame, not averages; the scene is the same each time.
  state.counters["shadow_draws"] = r.stats.passes[kShadowPass].draw_calls;
  state.counters["draw_calls"] = [&] {
    double n = 0;
    for (const PassStats& p : r.stats.passes) n += p.draw_calls;
    return n;
  }();
}

void BM_Render1kInstances10Pairs(benchmark::State& state) {
  run(state, {1000, 10});
}
void BM_Render10kInstances100Pairs(benchmark::State& state) {
  // Ten of the 100 pairs are blended, which makes 1000 of the 10000 instances transparent.
  run(state, {10000, 100, 10});
}
void BM_Render10kWith32Lights(benchmark::State& state) {
  // 32 lights is the renderer's limit, kMaxLights; the first five cast shadows.
  run(state, {10000, 100, 10, 32, 5});
}
void BM_RenderSpritesDebugOverlay(benchmark::State& state) {
  // No instances, so the cost is that of the other passes: 2000 sprites over 20 textures, 10000
  // debug segments (20000 vertices) and 2000 overlay quads in 50 batches.
  run(state, {0, 1, 0, 0, 0, 2000, 20, 10000, 2000, 50});
}
BENCHMARK(BM_Render1kInstances10Pairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Render10kInstances100Pairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Render10kWith32Lights)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderSpritesDebugOverlay)->Unit(benchmark::kMicrosecond);
void BM_Engine1kInstances10Pairs(benchmark::State& state) {
  // The scenes of this group repeat those above number for number, so the difference between two
  // results is the cost of the context calls. Change them in pairs.
  run(state, {1000, 10}, true);
}
void BM_Engine10kInstances100Pairs(benchmark::State& state) {
  run(state, {10000, 100, 10}, true);
}
void BM_Engine10kWith32Lights(benchmark::State& state) {
  run(state, {10000, 100, 10, 32, 5}, true);
}
void BM_EngineSpritesDebugOverlay(benchmark::State& state) {
  run(state, {0, 1, 0, 0, 0, 2000, 20, 10000, 2000, 50}, true);
}
BENCHMARK(BM_Engine1kInstances10Pairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine10kInstances100Pairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine10kWith32Lights)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineSpritesDebugOverlay)->Unit(benchmark::kMicrosecond);

// The first creation in a process compiles every built-in shader; later
// ones find them in the compiler cache.
void BM_CreateRenderer(benchmark::State& state) {
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord&) {});
  const auto executor = state.range(0) == 0 ? st::Executor::Null : st::Executor::Gl;
  bool first = true;
  for (auto _ : state) {
    // A separate clock, because the library reports one time over all iterations and the first one
    // is wanted by itself. It stops before the renderer is destroyed, which the library's own time
    // includes.
    const auto start = std::chrono::steady_clock::now();
    Renderer r = make_renderer(executor, 1280, 720);
    benchmark::DoNotOptimize(r.samples);
    if (first) {
      state.counters["first_ms"] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      first = false;
    }
  }
}
// Argument 0 is the null executor and 1 the OpenGL one. The count is fixed at three, so the first
// creation weighs a third in the reported mean.
BENCHMARK(BM_CreateRenderer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 1280 x 720 frame drawn by llvmpipe, with the GPU time the timers read.
void BM_FrameOnLlvmpipe(benchmark::State& state) {
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord&) {});
  Renderer r = make_renderer(st::Executor::Gl, 1280, 720);
  // Asking for the OpenGL executor does not guarantee it, so the one in use is checked once the
  // renderer exists. The return is needed because SkipWithError does not leave the function.
  if (st::active_executor() != st::Executor::Gl) {
    state.SkipWithError("no OpenGL executor here");
    return;
  }
  // A small scene with every kind of content: one blended pair of ten, eight lights with one
  // shadowed, 100 sprites, 200 debug segments and 50 quads in runs of 13, 12, 13 and 12.
  RenderFrame f = build(r, {1000, 10, 10, 8, 1, 100, 4, 200, 50, 4});
  for (auto _ : state) r.render(f);
  // Both times are from the last frame alone.
  state.counters["gpu_ms"] = r.stats.gpu_ms;
  state.counters["cpu_ms"] = r.stats.cpu_ms;
}
BENCHMARK(BM_FrameOnLlvmpipe)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
