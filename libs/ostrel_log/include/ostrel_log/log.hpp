#pragma once
// The process-wide logger: one line per record on standard error, then the
// log hook when one is installed. Debug records are dropped at the door.

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel_log/format.hpp"

namespace ostrel_log {

enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// "ERROR", "WARN", "INFO" or "DEBUG".
std::string_view name(LogLevel level);

// Valid only during the hook call: its texts belong to the caller.
struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view file;
  std::uint32_t line;
  std::string_view message;
};

using LogHook = void (*)(const LogRecord& record);

namespace log {

void write(LogLevel level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string_view message);

// Formats the template only when the record is kept.
template <class A0, class... A>
void write(LogLevel level, std::string_view target, std::string_view file, std::uint32_t line,
           std::string_view tmpl, const A0& first, const A&... rest) {
  if (level == LogLevel::Debug) return;
  write(level, target, file, line, std::string_view(format(tmpl, first, rest...)));
}

// Installs the one hook, replacing an earlier one; nullptr removes it.
void set_hook(LogHook hook);

// The sink: "[LEVEL] target: message\n", with the message's control
// characters escaped so that no text can forge a second line.
void print_stderr(LogLevel level, std::string_view target, std::string_view message);

// A message text (or template) with the source location of the code that
// passes it: the path relative to the repository and the line.
struct Message {
  std::string_view text;
  std::string_view file;
  std::uint32_t line;

  Message(const char* t, const char* f = __builtin_FILE(), std::uint32_t l = __builtin_LINE())
      : text(t), file(f), line(l) {}
  Message(std::string_view t, const char* f = __builtin_FILE(), std::uint32_t l = __builtin_LINE())
      : text(t), file(f), line(l) {}
  Message(const std::string& t, const char* f = __builtin_FILE(), std::uint32_t l = __builtin_LINE())
      : text(t), file(f), line(l) {}
};

// Without arguments the message is a fixed text, taken as it stands.
template <class... A>
void at(LogLevel level, std::string_view target, const Message& message, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    write(level, target, message.file, message.line, message.text);
  } else {
    write(level, target, message.file, message.line, message.text, args...);
  }
}

template <class... A>
void error(std::string_view target, const Message& message, const A&... args) {
  at(LogLevel::Error, target, message, args...);
}
template <class... A>
void warn(std::string_view target, const Message& message, const A&... args) {
  at(LogLevel::Warn, target, message, args...);
}
template <class... A>
void info(std::string_view target, const Message& message, const A&... args) {
  at(LogLevel::Info, target, message, args...);
}
template <class... A>
void debug(std::string_view, const Message&, const A&...) {}

}  // namespace log
}  // namespace ostrel_log
