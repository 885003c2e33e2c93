#pragma once
// Helpers shared by the translator tests.

#include <string>
#include <string_view>

#include "ostrel_shader/layout.hpp"
#include "ostrel_shader/shader.hpp"

namespace ostrel_shader::testing {

// "UUD|TS": bind groups separated by "|"; U uniform, T texture, S sampler,
// D depth texture, C comparison sampler. An empty text has no groups.
inline ostrel_shader::PipelineLayout layout_of(std::string_view text) {
  using ostrel_shader::BindingKind;
  ostrel_shader::PipelineLayout layout;
  if (text.empty()) return layout;
  layout.groups.emplace_back();
  for (char c : text) {
    switch (c) {
      case '|':
        layout.groups.emplace_back();
        break;
      case 'U':
        layout.groups.back().push_back(BindingKind::Uniform);
        break;
      case 'T':
        layout.groups.back().push_back(BindingKind::Texture);
        break;
      case 'S':
        layout.groups.back().push_back(BindingKind::Sampler);
        break;
      case 'D':
        layout.groups.back().push_back(BindingKind::DepthTexture);
        break;
      case 'C':
        layout.groups.back().push_back(BindingKind::ComparisonSampler);
        break;
      default:
        break;
    }
  }
  return layout;
}

// The HLSL text, or "error: " and the message.
inline std::string translated(std::string_view wgsl, std::string_view layout = "") {
  auto result = shader::translate(wgsl, layout_of(layout));
  if (!result) return "error: " + result.error();
  return *result;
}

// The message of a translation that must fail, or "translated".
inline std::string failure(std::string_view wgsl, std::string_view layout = "") {
  auto result = shader::translate(wgsl, layout_of(layout));
  if (result) return "translated";
  return result.error();
}

// The first output line that contains `needle`, without its indentation.
inline std::string line_with(const std::string& text, std::string_view needle) {
  std::size_t at = text.find(needle);
  if (at == std::string::npos) return "(no line with " + std::string(needle) + ") in:\n" + text;
  std::size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t end = text.find('\n', at);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line : line.substr(first);
}

}  // namespace ostrel_shader::testing
