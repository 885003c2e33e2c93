#pragma once
// The control channel: TCP on the configured address, one compact JSON value
// and "\n" per message each way; the log hook and its queue, the clients and
// the events pushed to them.
//
// An accept thread and one reader thread per connection hand their messages
// to the main thread through one queue; the main thread alone opens and
// closes clients, parses lines, checks logins and writes answers. Destroying
// the Host closes the listener and every connection, and its threads end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel_app/lifecycle.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_log/result.hpp"

namespace ostrel_app::host {

// The log queue keeps at most this many events; an append beyond it drops
// the oldest kQueueDrop at once. Both it and the ring are also held to a
// number of bytes, oldest dropped first.
inline constexpr std::size_t kQueueLimit = 10000;
inline constexpr std::size_t kQueueDrop = 5000;
inline constexpr std::size_t kQueueBytes = std::size_t{32} << 20;
// Log events kept by the Host for the "logs" request.
inline constexpr std::size_t kRingSize = 500;
inline constexpr std::size_t kRingBytes = std::size_t{32} << 20;

// Longest line a connection may send before and after logging in; a longer
// one closes the connection.
inline constexpr std::size_t kLineLimitBeforeLogin = std::size_t{64} << 10;
inline constexpr std::size_t kLineLimit = std::size_t{64} << 20;
// A reader stops reading while its connection has this much queued and not
// yet taken by the main thread, so that TCP pushes back on the peer.
inline constexpr std::size_t kBacklogLines = 4096;
inline constexpr std::size_t kBacklogBytes = std::size_t{64} << 20;
// Connections open at once; more are accepted, told why in one line and
// closed at once.
inline constexpr std::size_t kMaxConnections = 64;
// A send that makes no progress for this long drops its client; a client
// that reads slowly still gets the whole line.
inline constexpr int kSendTimeoutMs = 250;
// With a token, a connection that has not logged in by then is told why in
// one line and closed, so that strangers cannot hold every slot.
inline constexpr int kLoginTimeoutMs = 5000;
// Hellos with a wrong token that one connection may send; the last one
// closes it.
inline constexpr std::uint32_t kMaxWrongTokens = 5;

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

// True when the bytes are UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// The address the channel should listen on: the value after the first
// "--host" among `args` (an empty one turns the channel off), else, when
// "--host" is absent or last, `env` (OSTREL_HOST), trimmed. None when nothing
// or only blanks are configured, or the text is not UTF-8.
std::optional<std::string> configured_address(std::span<const std::string> args,
                                              std::optional<std::string_view> env);

// A text without ":" is a port on the IPv4 loopback address.
std::string normalise_address(std::string_view address);

// The token a client presents in its hello: OSTREL_HOST_TOKEN as set, or
// none when unset or empty; a failure when it is not UTF-8.
ostrel_log::Result<std::optional<std::string>> configured_token(std::optional<std::string_view> env);

// Byte-for-byte equality in a time that does not depend on where the texts
// differ.
bool token_matches(std::string_view guess, std::string_view token);

// True when the value is a hello that logs in: {"cmd": "hello"} with the
// token as its "token" string (any or none when no token is configured).
bool logs_in(const ostrel_json::Json& value, const std::optional<std::string>& token);

// What the accept and reader threads hand the main thread.
namespace message {
struct Open {
  std::uint32_t id = 0;
  int socket = -1;  // the main thread's own handle of the connection
};
struct Line {
  std::uint32_t id = 0;
  std::string text;  // without its line end
};
struct Closed {
  std::uint32_t id = 0;
};
}  // namespace message
using HostMessage = std::variant<message::Open, message::Line, message::Closed>;

// One line that a client sent, in arrival order: an accepted request, or a
// refusal (a line that is not JSON, or one sent before logging in) that is
// answered with its error in the same place, so that the answers go out in
// the order of the lines.
struct Request {
  ostrel_json::Json value;  // the request; for a refusal, the id to answer with
  std::uint32_t client = 0;
  std::optional<std::string> refusal;
};

namespace detail {
struct Shared;
}  // namespace detail

struct Client {
  int socket = -1;  // the main thread's handle; only written to
  std::uint32_t id = 0;
  bool authed = false;  // logged in, or no token is configured
  bool logs = false;    // subscribed to log events
  bool frames = false;  // subscribed to frame events
  bool dead = false;    // a send failed; closed and removed by the next poll
  // Nothing more is read from it (the peer ended its side, or it is being
  // sent away): the answers of this frame still go out, then the next poll
  // closes it.
  bool closing = false;
  std::uint32_t wrong_tokens = 0;
  // When a connection that is not logged in is sent away.
  std::optional<std::chrono::steady_clock::time_point> login_deadline;
  // Another transport (tests): writes one line with its "\n"; false when the
  // send failed. Used instead of the socket when set.
  std::function<bool(std::string_view line)> write;
};

class Host {
 public:
  // The channel when an address is configured (command line, then
  // OSTREL_HOST) and listening on it succeeded; otherwise none (the failure
  // is logged).
  static std::optional<Host> start();

  // Listens on `address` (normalised as configured addresses are) with the
  // login token, starts the accept thread and installs the log hook. The
  // failure is the logged text "host: cannot listen on {}: {}".
  static ostrel_log::Result<Host> listen(std::string_view address, std::optional<std::string> token);

  // A channel without a transport: nothing arrives; clients are added by
  // hand.
  Host() = default;
  Host(Host&&) noexcept = default;
  Host& operator=(Host&&) noexcept;
  ~Host();  // closes the listener and every connection; the threads end

  std::string address;  // as listened on (port 0 replaced by the bound port)
  std::optional<std::string> token;
  int login_timeout_ms = kLoginTimeoutMs;  // for connections opened from now on
  std::vector<Client> clients;
  std::deque<ostrel_json::Json> log_ring;

  // The bound port; 0 without a transport.
  std::uint16_t port() const { return port_; }

  // Takes what the threads queued, opens and closes clients, applies the
  // login rule and returns the requests and refusals in arrival order.
  // Never blocks.
  std::vector<Request> poll();

  // Answers a refusal with its error.
  void refuse(const Request& refusal);

  // True while answers to the client can still arrive: it is in the list
  // and no send to it has failed.
  bool listening(std::uint32_t client) const;

  // The ids of authed clients with the logs (frames) flag set, in client order.
  std::vector<std::uint32_t> log_subscribers() const;
  std::vector<std::uint32_t> frame_subscribers() const;

  // Writes the compact JSON text plus "\n" to the first client with the id;
  // a failure (the time-out included) marks it dead. Dead clients get
  // nothing more.
  void send_line(std::uint32_t client, const ostrel_json::Json& value);
  // The same for a line already written (without its "\n").
  void send_text(std::uint32_t client, std::string_view line);

  // {"id", "ok": true, "result"} or {"id", "ok": false, "error"}.
  void reply(std::uint32_t client, const ostrel_json::Json& request_id,
             ostrel_log::Result<ostrel_json::Json> outcome);

  // Sends the queued log events to the log subscribers and keeps the last
  // kRingSize of them.
  void flush_logs();

  // {"event":"frame","frame":<stats>} to every frame subscriber.
  void send_frame(const ostrel_json::Json& stats);

  // Test views: connections whose reader thread still runs, and every
  // connection accepted so far.
  std::size_t open_readers() const;
  std::uint32_t accepted() const;

 private:
  void handle_line(std::uint32_t id, std::string&& text, std::vector<Request>& out);
  // Sends the client away: `why` is its last line, after this frame's
  // answers.
  void send_away(Client& client, std::string why, std::vector<Request>& out);
  void close_client(Client& client);
  void shut_down();

  std::shared_ptr<detail::Shared> shared_;
  std::size_t ring_bytes_ = 0;
  std::uint16_t port_ = 0;
  lifecycle::Token token_{"Host"};
};

}  // namespace ostrel_app::host
