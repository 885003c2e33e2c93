// Random and mutated WGSL through the whole translator: it must never crash
// or hang, and every failure must be one "line {}: ..." message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel_shader/layout.hpp"
#include "ostrel_shader/shader.hpp"

namespace {

using ostrel_shader::BindingKind;

// Aborting turns a broken promise into a crash the fuzzer can record with its input. An empty
// error message also aborts, since it lacks the prefix.
void check(const ostrel_log::Result<std::string>& result) {
  if (result) {
    if (!result->starts_with("// Translated from WGSL by ostrel_shader.\n")) std::abort();
    return;
  }
  const std::string& message = result.error();
  if (!message.starts_with("line ")) std::abort();
  if (message.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ostrel_shader::PipelineLayout kLit = {{
      {BindingKind::Uniform, BindingKind::Uniform, BindingKind::DepthTexture, BindingKind::DepthTexture,
       BindingKind::DepthTexture, BindingKind::ComparisonSampler, BindingKind::Uniform,
       BindingKind::DepthTexture},
      {BindingKind::Uniform, BindingKind::Texture, BindingKind::Texture, BindingKind::Texture,
       BindingKind::Texture, BindingKind::Texture, BindingKind::Sampler},
  }};
  // Group 0 starts with a texture here and with a uniform in the other layout, so one source meets
  // different results when its bindings are checked.
  static const ostrel_shader::PipelineLayout kSmall = {{
      {BindingKind::Texture, BindingKind::Sampler, BindingKind::Uniform},
      {BindingKind::Uniform, BindingKind::Texture, BindingKind::Sampler},
  }};
  // The input has no terminating zero and may contain zero bytes, so its length is passed along
  // with it.
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  check(ostrel_shader::shader::translate(source, kLit));
  check(ostrel_shader::shader::translate(source, kSmall));
  return 0;
}
