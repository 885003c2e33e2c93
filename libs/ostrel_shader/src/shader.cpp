/*
 * Runs the whole translation from WGSL to HLSL text: tokens, then a module, then output for the
 * given layout, returning the first error met.
 */
#include "ostrel_shader/shader.hpp"

#include "ostrel_shader/hlsl.hpp"
#include "ostrel_shader/lexer.hpp"
#include "ostrel_shader/parser.hpp"

namespace ostrel_shader::shader {

ostrel_log::Result<std::string> translate(std::string_view wgsl,
                                          const ostrel_shader::PipelineLayout& layout) {
  parser::Module module;
  {
    // The tokens live only in this block and are freed before output begins.
    auto tokens = lexer::tokenize(wgsl);
    if (!tokens) return ostrel_log::Failure(std::move(tokens.error()));
    auto parsed = parser::parse_module(*tokens);
    if (!parsed) return ostrel_log::Failure(std::move(parsed.error()));
    module = std::move(*parsed);
  }
  return hlsl::emit_module(module, layout);
}

}  // namespace ostrel_shader::shader
