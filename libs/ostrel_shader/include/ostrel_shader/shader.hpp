#pragma once
// The shader translator's entry: one WGSL source to one HLSL source whose
// resources sit at the registers of the given pipeline layout.

#include <string>
#include <string_view>

#include "ostrel_log/result.hpp"
#include "ostrel_shader/layout.hpp"

namespace ostrel_shader::shader {

// The complete HLSL text, or one message "line {}: ..." naming the first
// fault. Nothing is logged and no partial text is returned; the translator
// keeps no state between calls.
ostrel_log::Result<std::string> translate(std::string_view wgsl, const ostrel_shader::PipelineLayout& layout);

}  // namespace ostrel_shader::shader
