/*
 * Turns each log record into one line on stderr and then hands the raw record to at most one hook
 * shared by the whole process. Readers of the hook take the lock shared, and replacing it takes
 * the lock exclusively.
 */
#include "ostrel_log/log.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace ostrel_log {
namespace {

std::shared_mutex hook_lock;
LogHook hook_slot = nullptr;

void append_escaped(std::string& out, std::string_view message) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : message) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and UTF-8 text
    // would be escaped.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 15];
    }
  }
}

}  // namespace

std::string_view name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "?";
}

namespace log {

void print_stderr(LogLevel level, std::string_view target, std::string_view message) {
  std::string line;
  // 8 fits the longest tag, "[ERROR] "; escapes can still grow the line past this.
  line.reserve(8 + target.size() + message.size() + 4);
  line += '[';
  line += name(level);
  line += "] ";
  line += target;
  line += ": ";
  append_escaped(line, message);
  line += '\n';
  // One call, so the stream's own lock keeps lines whole across threads.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void write(LogLevel level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string_view message) {
  if (level == LogLevel::Debug) return;
  print_stderr(level, target, message);
  // The pointer is copied out so the hook runs unlocked and may itself log or call set_hook
  // without deadlocking.
  LogHook hook;
  {
    std::shared_lock lock(hook_lock);
    hook = hook_slot;
  }
  if (hook) hook(LogRecord{level, target, file, line, message});
}

void set_hook(LogHook hook) {
  std::unique_lock lock(hook_lock);
  hook_slot = hook;
}

}  // namespace log
}  // namespace ostrel_log
