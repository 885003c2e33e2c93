// Translation speed: a realistic lit shader, a synthetic module of growing
// size (MB/s) and sources of growing nesting depth.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ostrel_log/format.hpp"
#include "ostrel_shader/layout.hpp"
#include "ostrel_shader/shader.hpp"

namespace {

using ostrel_shader::BindingKind;

// The outer list is indexed by group and the inner one by binding number, so the order must match
// the shader's declarations. It is built on the first call and shared after that.
const ostrel_shader::PipelineLayout& lit_layout() {
  static const ostrel_shader::PipelineLayout layout = {{
      {BindingKind::Uniform, BindingKind::Uniform, BindingKind::DepthTexture, BindingKind::DepthTexture,
       BindingKind::DepthTexture, BindingKind::ComparisonSampler, BindingKind::Uniform,
       BindingKind::DepthTexture},
      {BindingKind::Uniform, BindingKind::Texture, BindingKind::Texture, BindingKind::Texture,
       BindingKind::Texture, BindingKind::Texture, BindingKind::Sampler},
  }};
  return layout;
}

// One of the renderer's built-in shaders.
std::string read_builtin(const char* name) {
  // A file that cannot be opened gives an empty string here, not an error.
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/libs/ostrel_render/shaders/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Times the translation alone, since callers build the source before the loop starts. The layout
// is the one the source is checked against, so the two have to fit together.
void run(benchmark::State& state, const std::string& source, const ostrel_shader::PipelineLayout& layout) {
  for (auto _ : state) {
    auto hlsl = ostrel_shader::shader::translate(source, layout);
    // A failed translation would give meaningless timings, so the benchmark is marked as failed
    // with the translator's message and ends.
    if (!hlsl) {
      state.SkipWithError(hlsl.error().c_str());
      return;
    }
    // Keeps the optimiser from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(hlsl->data());
  }
  // Total bytes over all iterations, from which the library reports the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// The lit pass: a few hundred lines with a loop over 32 lights.
void BM_TranslateLit(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the file from being read again.
  static const std::string source = read_builtin("lit.wgsl");
  run(state, source, lit_layout());
}
BENCHMARK(BM_TranslateLit)->Unit(benchmark::kMicrosecond);

// About `lines` lines of functions with locals, loops, branches and calls.
std::string synthetic(int lines) {
  std::string s =
      "struct Light { pos: vec4<f32>, color: vec4<f32> }\n"
      "struct Lights { items: array<Light, 32> }\n"
      "@group(0) @binding(0) var<uniform> lights: Lights;\n"
      "@group(0) @binding(1) var tex: texture_2d<f32>;\n"
      "@group(0) @binding(2) var samp: sampler;\n";
  // Counts the five header lines above; each function adds 16, its trailing blank line included.
  // Asking for 1250 lines gives 78 functions and 1253 lines, and the entry point adds 3 more.
  int written = 5;
  int n = 0;
  while (written < lines) {
    // Doubled braces are the format string's escape for one brace. The two values filled in are
    // the function number and a texture scale that cycles from 1 to 7.
    ostrel_log::format_to(
        s,
        "fn f{}(p: vec3<f32>, uv: vec2<f32>, m: mat4x4<f32>) -> vec4<f32> {{\n"
        "    var acc = vec3<f32>(0.0);\n"
        "    for (var i = 0; i < 32; i++) {{\n"
        "        let l = lights.items[i];\n"
        "        let d = l.pos.xyz - p;\n"
        "        let k = max(dot(d, d), 1e-4);\n"
        "        if (k < l.pos.w * l.pos.w) {{\n"
        "            acc += l.color.rgb * clamp(1.0 - k / (l.pos.w * l.pos.w), 0.0, 1.0) / k;\n"
        "        }} else {{\n"
        "            acc = mix(acc, vec3<f32>(0.1, 0.2, 0.3), 0.5);\n"
        "        }}\n"
        "    }}\n"
        "    let c = textureSample(tex, samp, uv * {}.0 + vec2<f32>(0.5));\n"
        "    return m * vec4<f32>(acc * c.rgb, c.a);\n"
        "}}\n\n",
        n, n % 7 + 1);
    written += 16;
    ++n;
  }
  // The entry point calls f0, so at least one function must have been written: the line count
  // asked for has to be above 5.
  s += "@fragment fn fs_main(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> {\n"
       "    return f0(vec3<f32>(uv, 0.0), uv, mat4x4<f32>());\n}\n";
  return s;
}

const ostrel_shader::PipelineLayout& synthetic_layout() {
  static const ostrel_shader::PipelineLayout layout = {
      {{BindingKind::Uniform, BindingKind::Texture, BindingKind::Sampler}}};
  return layout;
}

void BM_TranslateSynthetic(benchmark::State& state) {
  const std::string source = synthetic(static_cast<int>(state.range(0)));
  run(state, source, synthetic_layout());
}
// The sizes double, so a steady MB/s means the cost grows in line with the source.
BENCHMARK(BM_TranslateSynthetic)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// 64 copies of a function nested `depth` levels deep in blocks and in
// parenthesised sums: the cost per byte should not grow with the depth.
void BM_TranslateNested(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  std::string s;
  for (int f = 0; f < 64; ++f) {
    ostrel_log::format_to(s, "fn f{}(x: f32) -> f32 {{\n    var y = x;\n", f);
    // The loops over depth must stay balanced. A depth of 2 opens two blocks, writes y = (x - y *
    // (x - y * 0.5)); and closes both blocks again.
    for (int i = 0; i < depth; ++i) s += "    if (y > 0.5) {\n";
    s += "    y = ";
    for (int i = 0; i < depth; ++i) s += "(x - y * ";
    s += "0.5";
    for (int i = 0; i < depth; ++i) s += ")";
    s += ";\n";
    for (int i = 0; i < depth; ++i) s += "    }\n";
    s += "    return y;\n}\n";
  }
  run(state, s, synthetic_layout());
}
BENCHMARK(BM_TranslateNested)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
