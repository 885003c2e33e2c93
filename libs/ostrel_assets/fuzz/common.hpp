#pragma once
// Checks shared by the decoder fuzzers: a failure is one short message.

#include <cstdlib>
#include <string>

namespace assets_fuzz {

inline void check_message(const std::string& message) {
  if (message.empty()) std::abort();
  if (message.back() == '.') std::abort();
  if (message.find('\n') != std::string::npos) std::abort();
}

}  // namespace assets_fuzz
