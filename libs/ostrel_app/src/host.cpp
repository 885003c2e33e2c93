#include "ostrel_app/host.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace ostrel_app::host {

using ostrel_json::Json;
using ostrel_log::LogLevel;

namespace {

constexpr std::string_view kTarget = "ostrel_app::host::native";

std::mutex g_queue_mutex;
std::vector<LogEvent> g_queue;

// The program's own arguments, without the program name.
std::vector<std::string> command_line() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  return "debug";
}

Json LogEvent::to_json() const {
  Json out = Json::object();
  out.set("event", "log");
  out.set("level", level_word(level));
  out.set("target", target);
  out.set("file", file);
  out.set("line", line);
  out.set("message", message);
  return out;
}

void on_log(const ostrel_log::LogRecord& record) {
  LogEvent event{record.level, std::string(record.target), std::string(record.file), record.line,
                 std::string(record.message)};
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  g_queue.push_back(std::move(event));
  if (g_queue.size() > kQueueLimit) {
    g_queue.erase(g_queue.begin(), g_queue.begin() + kQueueDrop);
  }
}

std::vector<LogEvent> take_log_events() {
  std::vector<LogEvent> out;
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  out.swap(g_queue);
  return out;
}

std::optional<std::string> configured_address(std::span<const std::string> args,
                                              std::optional<std::string_view> env_value) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--host") continue;
    if (i + 1 < args.size()) {
      std::string_view address = trim(args[i + 1]);
      if (address.empty()) return std::nullopt;
      return std::string(address);
    }
    break;  // last argument: the environment decides
  }
  if (!env_value) return std::nullopt;
  std::string_view address = trim(*env_value);
  if (address.empty()) return std::nullopt;
  return std::string(address);
}

std::optional<std::string> configured_token(std::optional<std::string_view> env_value) {
  if (!env_value || env_value->empty()) return std::nullopt;
  return std::string(*env_value);
}

std::optional<Host> Host::start() {
  std::vector<std::string> args = command_line();
  std::optional<std::string> address = configured_address(args, env("OSTREL_HOST"));
  if (!address) return std::nullopt;
  ostrel_log::log::error(kTarget, "host: cannot listen on {}: {}", *address,
                         "this build has no network transport for the control channel");
  return std::nullopt;
}

Host::~Host() {
  // Closing a connection is dropping its transport.
  clients.clear();
}

std::vector<std::uint64_t> Host::log_subscribers() const {
  std::vector<std::uint64_t> ids;
  for (const Client& c : clients) {
    if (c.authed && c.logs) ids.push_back(c.id);
  }
  return ids;
}

std::vector<std::uint64_t> Host::frame_subscribers() const {
  std::vector<std::uint64_t> ids;
  for (const Client& c : clients) {
    if (c.authed && c.frames) ids.push_back(c.id);
  }
  return ids;
}

void Host::send_line(std::uint64_t id, std::string_view line) {
  for (Client& c : clients) {
    if (c.id != id || c.dead) continue;
    if (!c.write) {
      c.dead = true;
      return;
    }
    std::string text(line);
    text += '\n';
    if (!c.write(text)) c.dead = true;
    return;
  }
}

void Host::flush_logs() {
  std::vector<LogEvent> events = take_log_events();
  if (events.empty()) return;
  std::vector<std::uint64_t> subscribers = log_subscribers();
  std::string line;
  for (const LogEvent& event : events) {
    Json json = event.to_json();
    if (!subscribers.empty()) {
      line.clear();
      json.write(line, false);
      for (std::uint64_t id : subscribers) send_line(id, line);
    }
    log_ring.push_back(std::move(json));
    if (log_ring.size() > kRingSize) log_ring.pop_front();
  }
}

void Host::send_frame(const Json& stats) {
  Json event = Json::object();
  event.set("event", "frame");
  event.set("frame", stats);
  std::string line;
  event.write(line, false);
  for (std::uint64_t id : frame_subscribers()) send_line(id, line);
}

}  // namespace ostrel_app::host
