// CPU cost of the draw-time calls on the stand-in's null executor, and the
// time to make a pipeline with the real compiler (translation, compilation
// and, on the OpenGL executor, the program link).

#include <benchmark/benchmark.h>

#include <d3d11_standin/test.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "d3d11_native.hpp"
#include "idle_context.hpp"
#include "ostrel_gpu/d3d11.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace {

using namespace ostrel_gpu;
namespace st = d3d11_standin::test;
using ostrel_gpu::testing::IdleContext;

// The bindings and vertex inputs have to agree with the layout in desc: group 0 holds uniform,
// texture and sampler at 0, 1 and 2, and locations 0 and 1 are each a vec2<f32>.
constexpr const char* kSource = R"(
struct P { scale: vec4<f32>, };
@group(0) @binding(0) var<uniform> p: P;
@group(0) @binding(1) var t: texture_2d<f32>;
@group(0) @binding(2) var s: sampler;
struct Out { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32>, };
@vertex
fn vs_main(@location(0) corner: vec2<f32>, @location(1) offset: vec2<f32>) -> Out {
    var out: Out;
    out.pos = vec4<f32>(corner * p.scale.xy + offset, 0.5, 1.0);
    out.uv = corner;
    return out;
}
@fragment
fn fs_main(in: Out) -> @location(0) vec4<f32> {
    return textureSample(t, s, in.uv) * p.scale.z;
}
)";

PipelineDesc desc(std::string source) {
  PipelineDesc d;
  d.fragment_entry = "fs_main";
  d.label = "bench";
  d.source = std::move(source);
  // Location 0 is read from the first buffer and location 1 from the second, each with a stride of
  // 8 bytes: two 4-byte floats.
  d.vertex_buffers = {{{{0, 0, VertexFormat::Float2}}, 8, 0}, {{{1, 0, VertexFormat::Float2}}, 8, 1}};
  d.layout.groups = {{BindingKind::Uniform, BindingKind::Texture, BindingKind::Sampler}};
  return d;
}

// Leaves the device inside an open frame and pass with the pipeline set, so a benchmark can time a
// single call with nothing around it. The constructor has no benchmark state to report to, so a
// device or pipeline that cannot be made ends the program.
struct Fixture {
  explicit Fixture(st::Executor executor) {
    st::reset();
    st::set_executor(executor);
    st::set_draw_log(false);
    auto opened = d3d11::GpuDevice::open(ostrel_test_support::test_window(320, 240), false);
    if (!opened) std::abort();
    device.emplace(std::move(*opened));
    auto p = device->create_pipeline(desc(kSource));
    if (!p) std::abort();
    pipeline = *p;
    // 400 bytes, the size the write benchmarks fill in one call.
    uniform = device->create_buffer(BufferKind::Uniform, 400);
    texture = device->create_texture({4, 4, 1, 1, TextureFormat::Rgba8, 1, 0});
    sampler = device->create_sampler({0, 0, 1, 0});
    const BindingResource entries[] = {BindingResource::buffer(uniform), BindingResource::texture(texture),
                                       BindingResource::sampler(sampler)};
    group = device->create_bind_group(entries);
    vertices = device->create_buffer(BufferKind::Vertex, 4096);
    indices = device->create_buffer(BufferKind::Index, 4096);
    device->begin_frame();
    PassDesc pass;
    pass.color = ColorTarget::surface();
    device->begin_pass(pass);
    // set_bind_group takes its registers from the current pipeline's layout, so the pipeline must
    // be set before any benchmark binds the group.
    device->set_pipeline(pipeline);
  }
  ~Fixture() {
    // The real context must be back before the pass and frame are closed and the device is
    // released. Members are destroyed in reverse order, so idle is gone before device, and a
    // device still pointing at it would call a dead object.
    if (real != nullptr) *reinterpret_cast<ID3D11DeviceContext**>(&device->native().context) = real;
    device->end_pass();
    device->end_frame();
  }
  // Optional because GpuDevice has no public default constructor; it is filled once open has
  // succeeded.
  std::optional<d3d11::GpuDevice> device;
  PipelineId pipeline = 0;
  BufferId uniform = 0, vertices = 0, indices = 0;
  GpuTextureId texture = 0;
  SamplerId sampler = 0;
  BindGroupId group = 0;
  IdleContext idle;
  // Null until go_idle has run, which tells the destructor whether there is anything to put back.
  ID3D11DeviceContext* real = nullptr;

  // From here on the calls reach the idle context.
  void go_idle() {
    // The cast treats the context member as a bare pointer, so the swap changes no reference
    // counts; that member must hold the raw pointer at its start. Call this once: a second call
    // would store the idle context as the real one.
    real = std::exchange(*reinterpret_cast<ID3D11DeviceContext**>(&device->native().context), &idle);
  }
};

void BM_SetPipeline(benchmark::State& state) {
  // Only the range-for over state is timed, so the cost of building the fixture stays out of the
  // result.
  Fixture f(st::Executor::Null);
  for (auto _ : state) f.device->set_pipeline(f.pipeline);
}
BENCHMARK(BM_SetPipeline);

void BM_SetBindGroup(benchmark::State& state) {
  Fixture f(st::Executor::Null);
  for (auto _ : state) f.device->set_bind_group(0, f.group);
}
BENCHMARK(BM_SetBindGroup);

void BM_WriteUniform400(benchmark::State& state) {
  Fixture f(st::Executor::Null);
  std::vector<std::uint8_t> bytes(400, 7);
  for (auto _ : state) f.device->write_buffer(f.uniform, 0, bytes);
  // Read after the loop, when iterations() is the full count: 1000 iterations give 400000 bytes,
  // from which the library reports a rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 400);
}
BENCHMARK(BM_WriteUniform400);

void BM_DrawIndexed(benchmark::State& state) {
  Fixture f(st::Executor::Null);
  // Everything the draw needs is bound once before the loop, so the loop holds nothing but draw
  // calls. Both vertex slots share one buffer.
  f.device->set_bind_group(0, f.group);
  f.device->set_vertex_buffer(0, f.vertices);
  f.device->set_vertex_buffer(1, f.vertices);
  f.device->set_index_buffer(f.indices);
  for (auto _ : state) f.device->draw_indexed(36, 4, 0);
}
BENCHMARK(BM_DrawIndexed);

// The layer alone, on the idle context.
void BM_LayerOnly(benchmark::State& state) {
  Fixture f(st::Executor::Null);
  std::vector<std::uint8_t> bytes(400, 7);
  f.device->set_vertex_buffer(0, f.vertices);
  // Comes after the set-up, so only the loop's calls meet the idle context. What the loop measures
  // is the layer's bookkeeping plus empty virtual calls.
  f.go_idle();
  for (auto _ : state) {
    f.device->set_pipeline(f.pipeline);
    f.device->set_bind_group(0, f.group);
    f.device->write_buffer(f.uniform, 0, bytes);
    f.device->draw_indexed(36, 4, 0);
  }
  // One iteration is four calls, so the reported time is their sum, which the label spells out.
  state.SetLabel("set_pipeline + set_bind_group + write_buffer(400) + draw_indexed");
}
BENCHMARK(BM_LayerOnly);

// Each iteration a source never compiled before, so nothing comes from the
// compiler cache.
void create_pipeline(benchmark::State& state, st::Executor executor) {
  Fixture f(executor);
  // The active executor can differ from the one asked for. Timing it anyway would report one
  // executor's numbers under another's name.
  if (st::active_executor() != executor) {
    state.SkipWithError("this executor is not available here");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    // The added function changes the text with n: for n = 3 it is "fn unique_3() -> f32 { return
    // 3.0; }", the doubled braces printing as single ones. Nothing calls it, so the pipeline's
    // work stays the same. Building the text is part of the timed loop.
    auto p = f.device->create_pipeline(
        desc(std::string(kSource) + ostrel_log::format("fn unique_{}() -> f32 {{ return {}.0; }}\n", n, n)));
    ++n;
    if (!p) state.SkipWithError(p.error().c_str());
  }
}
void BM_CreatePipelineNull(benchmark::State& state) {
  create_pipeline(state, st::Executor::Null);
}
void BM_CreatePipelineGl(benchmark::State& state) {
  create_pipeline(state, st::Executor::Gl);
}
BENCHMARK(BM_CreatePipelineNull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreatePipelineGl)->Unit(benchmark::kMillisecond);

// The same description again: both stages come from the cache.
void BM_CreatePipelineCached(benchmark::State& state) {
  // The fixture has already made a pipeline from this same description, so even the first
  // iteration finds both stages compiled.
  Fixture f(st::Executor::Null);
  for (auto _ : state) {
    auto p = f.device->create_pipeline(desc(kSource));
    if (!p) state.SkipWithError(p.error().c_str());
  }
}
BENCHMARK(BM_CreatePipelineCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
