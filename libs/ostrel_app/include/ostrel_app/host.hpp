#pragma once
// The control channel: the log hook and its queue, the clients and the events
// pushed to them.
//
// This build has no network transport yet: `Host::start` finds the configured
// address but cannot listen on it, so a running program never holds a Host.
// The clients, their subscriptions, the log ring and the frame events are the
// channel's own, and a Client writes its lines through whatever transport it
// is given.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_json/json.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_app/lifecycle.hpp"

namespace ostrel_app::host {

// The log queue keeps at most this many events; an append beyond it drops
// the oldest kQueueDrop at once.
inline constexpr std::size_t kQueueLimit = 10000;
inline constexpr std::size_t kQueueDrop = 5000;
// Log events kept by the Host for the "logs" request.
inline constexpr std::size_t kRingSize = 500;

// One log record, copied out of the logger's call.
struct LogEvent {
  ostrel_log::LogLevel level = ostrel_log::LogLevel::Info;
  std::string target;
  std::string file;
  std::uint32_t line = 0;
  std::string message;

  // {"event": "log", "level", "target", "file", "line", "message"}
  ostrel_json::Json to_json() const;
};

// "error", "warn", "info" or "debug".
std::string_view level_word(ostrel_log::LogLevel level);

// The log hook: queues the record for the main thread. Any thread; never
// logs, never blocks on the network, never fails.
void on_log(const ostrel_log::LogRecord& record);

// Takes every queued event out, oldest first (main thread, once per frame).
std::vector<LogEvent> take_log_events();

// The address the channel should listen on: the value after the first
// "--host" among `args` (an empty one turns the channel off), else, when
// "--host" is absent or last, `env` (OSTREL_HOST) trimmed. None when nothing
// or only blanks are configured.
std::optional<std::string> configured_address(std::span<const std::string> args,
                                              std::optional<std::string_view> env);

// The token a client presents in its hello: OSTREL_HOST_TOKEN as set, or
// none when unset or empty.
std::optional<std::string> configured_token(std::optional<std::string_view> env);

struct Client {
  std::uint64_t id = 0;
  bool authed = false;  // logged in, or no token is configured
  bool logs = false;    // subscribed to log events
  bool frames = false;  // subscribed to frame events
  bool dead = false;    // a send failed; the connection is being closed
  // Writes one message: its compact JSON and "\n"; false when the send failed.
  std::function<bool(std::string_view line)> write;
};

class Host {
 public:
  // The channel when an address is configured (command line, then
  // OSTREL_HOST) and listening on it succeeded; otherwise none (a failure to
  // listen is logged).
  static std::optional<Host> start();

  Host() = default;
  Host(Host&&) noexcept = default;
  Host& operator=(Host&&) noexcept = default;
  ~Host();  // closes every client connection

  std::string address;
  std::optional<std::string> token;
  std::vector<Client> clients;
  std::deque<ostrel_json::Json> log_ring;

  // The ids of authed clients with the logs (frames) flag set, in client order.
  std::vector<std::uint64_t> log_subscribers() const;
  std::vector<std::uint64_t> frame_subscribers() const;

  // Writes the line plus "\n" to one client; a failure marks it dead.
  void send_line(std::uint64_t client, std::string_view line);

  // Sends the queued log events to the log subscribers and keeps the last
  // kRingSize of them.
  void flush_logs();

  // {"event":"frame","frame":<stats>} to every frame subscriber.
  void send_frame(const ostrel_json::Json& stats);

 private:
  lifecycle::Token token_{"Host"};
};

}  // namespace ostrel_app::host
