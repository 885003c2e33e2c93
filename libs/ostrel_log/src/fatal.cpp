/*
 * Sends message and newline in one write, then flushes, since abort need not flush streams.
 */
#include "ostrel_log/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrel_log {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrel_log
