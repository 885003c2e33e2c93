/*
 * Runs a TCP control channel that speaks JSON, one value per line. An accept thread gives each
 * connection its own reader thread; readers cut the stream into lines and push them onto the queue
 * in detail::Shared, whose mutex guards what the threads exchange. The main thread calls
 * Host::poll, which turns that queue into Request values, and answers them with reply or refuse
 * before the next poll. With a token set, a client must log in with hello before its commands
 * pass. Log events go another way: on_log queues them under a separate mutex, and flush_logs sends
 * them to subscribers and keeps the latest in log_ring.
 */
#include "ostrel_app/host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "ostrel_log/fatal.hpp"

namespace ostrel_app::host {

using ostrel_json::Json;
using ostrel_log::LogLevel;

namespace {

constexpr std::string_view kTarget = "ostrel_app::host::native";
// How often a blocked send tries again.
constexpr long long kSendRetryMs = 10;

// ---- the log queue ----

std::mutex g_queue_mutex;
// Oldest first. g_queue_bytes is the sum of event_bytes over these entries, so the two change
// together under g_queue_mutex.
std::deque<LogEvent> g_queue;
std::size_t g_queue_bytes = 0;

// Counts text sizes, not capacities, so an event gives the same number before it is moved into the
// queue and when it is dropped. on_log relies on that to keep g_queue_bytes exact.
std::size_t event_bytes(const LogEvent& e) {
  return sizeof(LogEvent) + e.target.size() + e.file.size() + e.message.size();
}

// Recurses through objects and arrays. flush_logs adds this number when an entry joins log_ring
// and works it out again when the entry leaves, so an entry changed in between would put
// ring_bytes_ out of step.
std::size_t json_bytes(const Json& value) {
  // Close enough for a bound: the texts dominate a log event.
  std::size_t n = sizeof(Json);
  if (const ostrel_json::String* s = value.as_string()) n += s->size();
  if (const Json::Object* o = value.as_object()) {
    for (const auto& [key, item] : *o) n += key.size() + json_bytes(item);
  }
  if (const Json::Array* a = value.as_array()) {
    for (const Json& item : *a) n += json_bytes(item);
  }
  return n;
}

// ---- the program's own arguments and environment ----

std::vector<std::string> command_line() {
  std::vector<std::string> args;
  // The arguments stand one after another, each ended by a NUL: "app" NUL "--host" NUL "7000" NUL
  // gives three strings. Two NULs in a row give an empty argument, and a file that cannot be
  // opened gives an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  // The first entry is the program's own name.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Keeps an unset variable (no value) apart from one set to nothing (an empty view). The view
// points into the environment itself, so it must not be used after that variable changes.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// ---- UTF-8 ----

// The code point at `i` and its length; length 0 for an ill-formed sequence.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // Where plain char is signed, a byte such as 0xC3 would be negative and pass for ASCII in the
  // test below; the cast prevents that.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  // The lead byte gives the length, the first bits and the smallest code point that needs this
  // length. For C3 A9, cp starts as 0x03 and the loop makes (0x03 << 6) | 0x29 = 0xE9, which is
  // not below 0x80 and is accepted.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut short by the end of the text; tested first so that the loop cannot read past
  // it.
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char d = byte(i + k);
    if ((d & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the end of Unicode. C0 80 decodes to 0,
  // which is below its min of 0x80, so a character has only one accepted spelling.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// The code points with Unicode's White_Space property, so trim also removes a no-break space
// (0xA0) or an ideographic space (0x3000).
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// ---- address ----

struct Endpoint {
  std::string host;
  std::string port;
};

// Only cuts the text in two; the port is checked by parse_port and the host by getaddrinfo.
// "localhost:7000" gives "localhost" and "7000".
ostrel_log::Result<Endpoint> split_address(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    // Something must follow the bracket, and it must be a colon: "[::1]" alone is refused. In
    // "[::1]:7000" close is 4, so the host is the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return ostrel_log::fail("invalid socket address");
    }
    return Endpoint{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return ostrel_log::fail("invalid socket address");
  std::string_view host_part = address.substr(0, colon);
  // An IPv6 literal must come in brackets; a bare "::1" is refused rather
  // than read as something else.
  if (host_part.find(':') != std::string_view::npos) return ostrel_log::fail("invalid socket address");
  return Endpoint{std::string(host_part), std::string(address.substr(colon + 1))};
}

// At most five digits, so the sum stays at or below 99999 and cannot overflow before the range
// test. Signs and spaces are refused. "0" passes: listen then lets the system choose the port.
ostrel_log::Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return ostrel_log::fail("invalid port value");
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return ostrel_log::fail("invalid port value");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return ostrel_log::fail("invalid port value");
  return static_cast<std::uint16_t>(port);
}

// Decides whether listen warns about a missing token. The whole 127 block counts for IPv4, and
// also when it is mapped into IPv6, where the IPv4 address fills bytes 12 to 15.
bool is_loopback(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string system_text(int error) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  return std::string(text);
}

// Needs both a method at the start and " HTTP/" after it, so "GET / HTTP/1.1" matches and a plain
// "GET x" does not. read_lines drops a connection whose first line matches, so that a web
// request's later lines, such as a body holding JSON, are never taken as commands.
bool looks_like_http(std::string_view line) {
  static constexpr std::string_view kMethods[] = {"GET ",     "POST ",  "PUT ",     "HEAD ", "DELETE ",
                                                  "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  for (std::string_view m : kMethods) {
    if (line.starts_with(m)) return line.find(" HTTP/", m.size()) != std::string_view::npos;
  }
  return false;
}

}  // namespace

// ---- the threads' shared state ----

namespace detail {

// The readers' side of one connection, from accept_loop until end_reader erases it. The main
// thread's side is a Client with its own handle to the same socket.
struct Connection {
  int socket = -1;  // the reader's handle
  // lines and bytes count what is queued and not yet taken: deliver adds, Host::poll subtracts.
  std::size_t lines = 0;
  std::size_t bytes = 0;
  // Tells the reader which line limit applies; Client has its own flag, which decides whether
  // commands pass.
  bool authed = false;
};

// Held by shared_ptr from the Host, the accept thread and each reader, so it lives until the last
// of them lets go. The mutex guards queue, connections, readers, stopping and next_id. The
// listener and the pipe are set before the accept thread starts and closed after it is joined.
struct Shared {
  std::mutex mutex;
  std::condition_variable drained;      // a backlog shrank, or stopping
  std::condition_variable readers_end;  // a reader thread ended
  std::deque<HostMessage> queue;
  std::unordered_map<std::uint32_t, Connection> connections;
  std::size_t readers = 0;
  bool stopping = false;
  bool token_configured = false;
  std::optional<std::string> token;  // set before the threads start, then only read
  int listener = -1;
  int wake[2] = {-1, -1};  // written once to end the accept loop
  pthread_t accept_thread{};
  bool accept_running = false;
  std::uint32_t next_id = 0;
};

}  // namespace detail

namespace {

// Carries a reader's start values through pthread_create's single void pointer. reader_main takes
// it over; accept_loop deletes it if no thread started.
struct ReaderArgs {
  std::shared_ptr<detail::Shared> shared;
  int socket;
  std::uint32_t id;
};

// The last step of a reader, also called by accept_loop when the thread could not start. Closed is
// queued behind the connection's lines, so poll handles those first. Only the reader's handle is
// closed here; the Client's stays open for the answers still due.
void end_reader(detail::Shared& s, int socket, std::uint32_t id) {
  std::lock_guard<std::mutex> lock(s.mutex);
  // Closed under the lock, so that a shutdown from the main thread never
  // reaches a number the system has handed out again.
  ::close(socket);
  s.connections.erase(id);
  s.queue.push_back(message::Closed{id});
  --s.readers;
  s.readers_end.notify_all();
}

// Queues one line, waiting while the connection's backlog is full. False
// when the channel is stopping.
bool deliver(detail::Shared& s, std::uint32_t id, std::string&& text) {
  std::unique_lock<std::mutex> lock(s.mutex);
  auto found = s.connections.find(id);
  if (found == s.connections.end()) return false;
  // The entry cannot vanish during the wait, since only end_reader erases it and this same reader
  // calls that later. Room is tested before the new line is counted, so the line let in may take
  // bytes past kBacklogBytes.
  s.drained.wait(lock, [&] {
    const detail::Connection& c = s.connections[id];
    return s.stopping || (c.lines < kBacklogLines && c.bytes < kBacklogBytes);
  });
  if (s.stopping) return false;
  detail::Connection& c = s.connections[id];
  ++c.lines;
  c.bytes += text.size();
  s.queue.push_back(message::Line{id, std::move(text)});
  return true;
}

// Ends when the peer closes, recv fails, a line is refused or the channel stops, and each of these
// leads to end_reader. `line` carries an unfinished line over from one recv to the next.
void read_lines(std::shared_ptr<detail::Shared> shared, int socket, std::uint32_t id) {
  detail::Shared& s = *shared;
  char buffer[8192];
  std::string line;
  bool first = true;
  bool ok = true;
  bool authed = false;
  // Checks one complete line and queues it. False ends the connection; the peer is told nothing
  // from here.
  auto finish_line = [&](std::string& text) -> bool {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!is_utf8(text)) return false;
    if (first && looks_like_http(text)) return false;
    first = false;
    // The login is seen here as well as by the main thread, so that the
    // line after a hello in the same write may be as long as any.
    bool login = false;
    // Must come before deliver, which takes the text away. Once authed, lines are no longer parsed
    // here, only by handle_line.
    if (!authed) {
      auto parsed = ostrel_json::parse(trim(text));
      login = parsed && logs_in(*parsed, s.token);
    }
    std::string out;
    out.swap(text);
    if (!deliver(s, id, std::move(out))) return false;
    if (login) {
      authed = true;
      std::lock_guard<std::mutex> lock(s.mutex);
      auto found = s.connections.find(id);
      if (found != s.connections.end()) found->second.authed = true;
    }
    return true;
  };
  while (ok) {
    ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Picks up the flag from the shared entry. Without a configured token that entry starts out
    // authed, so the first chunk already falls under kLineLimit.
    if (!authed) {
      std::lock_guard<std::mutex> lock(s.mutex);
      auto found = s.connections.find(id);
      authed = found != s.connections.end() && found->second.authed;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (ok && !chunk.empty()) {
      std::size_t end = chunk.find('\n');
      std::string_view piece = end == std::string_view::npos ? chunk : chunk.substr(0, end);
      // Chosen anew for each piece, because finish_line may just have set authed. If one recv
      // brings a hello, a newline and the start of a long command, the hello is held to
      // kLineLimitBeforeLogin and the command to kLineLimit.
      std::size_t limit = authed ? kLineLimit : kLineLimitBeforeLogin;
      // Tested before the append, so `line` never holds more than the limit, even if no newline
      // ever comes.
      if (line.size() + piece.size() > limit) {
        ok = false;
        break;
      }
      line.append(piece);
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      ok = finish_line(line);
      line.clear();
    }
  }
  // What came before the end of the stream without a "\n" is a last line.
  if (ok && !line.empty()) (void)finish_line(line);
  end_reader(s, socket, id);
}

void* reader_main(void* raw) {
  // Takes ownership first, so the arguments are freed however the reader ends.
  std::unique_ptr<ReaderArgs> args(static_cast<ReaderArgs*>(raw));
  pthread_setname_np(pthread_self(), "ostrel host rd");
  read_lines(std::move(args->shared), args->socket, args->id);
  return nullptr;
}

// Waits up to `ms` for the wake pipe; true when it was written.
bool wait_for_wake(int wake, int ms) {
  // Nobody reads the byte out of the pipe, so once written it stays readable and later waits see
  // it too.
  pollfd p{wake, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Waits on the listener and the wake pipe together, since a thread blocked in accept alone could
// not be told to stop. A failure with one connection does not end the loop.
void accept_loop(std::shared_ptr<detail::Shared> shared) {
  detail::Shared& s = *shared;
  while (true) {
    pollfd fds[2] = {{s.listener, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (wait_for_wake(s.wake[0], 50)) return;
      continue;
    }
    // Looked at before accepting, so a stop goes ahead of connections still waiting.
    if (fds[1].revents != 0) return;
    int socket = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a little rather than spin.
      if (wait_for_wake(s.wake[0], 50)) return;
      continue;
    }
    std::uint32_t id;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // The first id is 1. It is taken before the connection is admitted, so one that is turned
      // away uses up an id as well.
      id = ++s.next_id;
    }
    // A second handle to the same socket: the reader owns the first, the main thread the second.
    // Each side can close its own without the number being reused under the other, while a
    // shutdown on either one acts on both.
    int second = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
      ::close(socket);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // shut_down sets this under the same lock and then shuts down the entries it finds. A
      // connection added afterwards would be missed, and its reader would stay blocked in recv.
      if (s.stopping) {
        ::close(second);
        ::close(socket);
        return;
      }
      if (s.readers >= kMaxConnections) {
        // One try, never waiting: the peer learns why before the close.
        static const std::string kFull =
            ostrel_log::format(
                R"({{"id":null,"ok":false,"error":"too many connections ({} are open), closing"}})",
                kMaxConnections) +
            "\n";
        (void)::send(socket, kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(socket, SHUT_WR);
        ::close(second);
        ::close(socket);
        continue;
      }
      // The entry, the count and the Open message are made in one locked step before the thread
      // starts. The reader thus finds its entry, and poll sees Open before any Line or Closed with
      // this id.
      s.connections[id] = detail::Connection{socket, 0, 0, !s.token_configured};
      ++s.readers;
      s.queue.push_back(message::Open{id, second});
    }
    auto* args = new ReaderArgs{shared, socket, id};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins a reader; shut_down waits for the readers count to reach 0 instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, std::size_t{256} << 10);
    pthread_t thread;
    int started = pthread_create(&thread, &attr, &reader_main, args);
    pthread_attr_destroy(&attr);
    if (started != 0) {
      // This connection goes; the others and the accept loop go on.
      delete args;
      end_reader(s, socket, id);
    }
  }
}

void* accept_main(void* raw) {
  pthread_setname_np(pthread_self(), "ostrel host");
  // Frees the heap copy of the shared_ptr that listen made for this thread.
  std::unique_ptr<std::shared_ptr<detail::Shared>> shared(static_cast<std::shared_ptr<detail::Shared>*>(raw));
  accept_loop(std::move(*shared));
  return nullptr;
}

// Writes all of `text`, giving up when kSendTimeoutMs pass without a byte
// going out: a stuck client is dropped, a slow one gets the whole line. The
// flag on each call keeps the socket itself blocking, since the reader's
// handle shares its flags.
bool write_all(int socket, std::string_view text) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::send(socket, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      deadline = Clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (remaining <= 0) return false;
      // Short waits, each followed by another try: the system reports room
      // only once a third of the buffer is free, which a slow reader may
      // not free within the time-out, though any room at all is progress.
      pollfd pfd{socket, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(remaining, kSendRetryMs)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      // An error or hang-up ends the send at once instead of running out the time-out.
      if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// ---- free functions ----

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

// The "event" key tells this apart from an answer, which carries "id" and "ok" instead.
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

// The hook that listen installs. It only copies the record into the queue, as sending is left to
// flush_logs, so a slow client does not hold up the code that logs.
void on_log(const ostrel_log::LogRecord& record) {
  LogEvent event{record.level, std::string(record.target), std::string(record.file), record.line,
                 std::string(record.message)};
  std::size_t bytes = event_bytes(event);
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  g_queue_bytes += bytes;
  g_queue.push_back(std::move(event));
  // Drops the kQueueDrop oldest events in one go, so the queue is not trimmed again on each event
  // after it fills. kQueueDrop must not exceed the queue's size here, since the loop indexes that
  // many entries.
  if (g_queue.size() > kQueueLimit) {
    for (std::size_t i = 0; i < kQueueDrop; ++i) g_queue_bytes -= event_bytes(g_queue[i]);
    g_queue.erase(g_queue.begin(), g_queue.begin() + kQueueDrop);
  }
  // The newest event stays even if it alone is over kQueueBytes.
  while (g_queue_bytes > kQueueBytes && g_queue.size() > 1) {
    g_queue_bytes -= event_bytes(g_queue.front());
    g_queue.pop_front();
  }
}

std::vector<LogEvent> take_log_events() {
  std::deque<LogEvent> taken;
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    // A swap keeps the lock short; the events are moved into the vector after it is released.
    taken.swap(g_queue);
    g_queue_bytes = 0;
  }
  return std::vector<LogEvent>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII eight bytes at a time: long lines are mostly that.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask has the top bit of each of the eight bytes, so zero means all are ASCII. The
      // order of bytes in the word makes no difference.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    auto [cp, len] = decode(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Returns a view into `text`, so the caller must keep that text alive. An ill-formed sequence
// counts as content and stops the trimming on its side.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    auto [cp, len] = decode(text, 0);
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    // Goes back over continuation bytes, to at most four bytes from the end. For a text ending in
    // E3 80 80 (0x3000) it stops at E3; decode gives length 3, which reaches the end exactly, and
    // all three go.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
      --start;
    }
    auto [cp, len] = decode(text, start);
    if (len == 0 || start + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

// No value means that no channel is opened. The first "--host" with something after it decides
// alone: if that is blank or not UTF-8, the environment is not asked.
std::optional<std::string> configured_address(std::span<const std::string> args,
                                              std::optional<std::string_view> env_value) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--host") continue;
    if (i + 1 < args.size()) {
      if (!is_utf8(args[i + 1])) return std::nullopt;
      std::string_view address = trim(args[i + 1]);
      if (address.empty()) return std::nullopt;
      return std::string(address);
    }
    break;  // last argument: the environment decides
  }
  if (!env_value || !is_utf8(*env_value)) return std::nullopt;
  std::string_view address = trim(*env_value);
  if (address.empty()) return std::nullopt;
  return std::string(address);
}

std::string normalise_address(std::string_view address) {
  if (address.find(':') != std::string_view::npos) return std::string(address);
  return "127.0.0.1:" + std::string(address);
}

// Three outcomes: a token, no token (unset or empty), or an error. The error keeps a broken token
// from being treated as none, which would open the channel to anyone. Unlike the address, the
// token is not trimmed.
ostrel_log::Result<std::optional<std::string>> configured_token(std::optional<std::string_view> env_value) {
  if (!env_value || env_value->empty()) return std::optional<std::string>();
  if (!is_utf8(*env_value)) {
    return ostrel_log::fail("host: OSTREL_HOST_TOKEN is not valid UTF-8; the control channel is off");
  }
  return std::optional<std::string>(std::string(*env_value));
}

bool token_matches(std::string_view guess, std::string_view token) {
  // Every byte of the longer text is visited whatever the contents.
  std::size_t n = guess.size() > token.size() ? guess.size() : token.size();
  // Without this start value a guess that is the token plus NUL bytes would match, as the shorter
  // text is padded with zeros below.
  unsigned diff = guess.size() == token.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = i < guess.size() ? static_cast<unsigned char>(guess[i]) : 0;
    unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

// Called by the reader for its line limit and by handle_line for access, so both judge a hello
// alike. With no token configured any hello is enough; otherwise a missing or non-string "token"
// fails.
bool logs_in(const Json& value, const std::optional<std::string>& token) {
  if (!value.is_object()) return false;
  const Json* cmd = value.get("cmd");
  if (!cmd || !cmd->as_string() || *cmd->as_string() != "hello") return false;
  if (!token) return true;
  const Json* given = value.get("token");
  const ostrel_json::String* guess = given ? given->as_string() : nullptr;
  return guess && token_matches(*guess, *token);
}

// ---- Host ----

std::optional<Host> Host::start() {
  std::vector<std::string> args = command_line();
  std::optional<std::string> address = configured_address(args, env("OSTREL_HOST"));
  // Comes before the token is looked at, so a bad token is reported only when a channel was asked
  // for.
  if (!address) return std::nullopt;
  auto token = configured_token(env("OSTREL_HOST_TOKEN"));
  if (!token) {
    ostrel_log::log::error(kTarget, token.error());
    return std::nullopt;
  }
  auto host = listen(*address, std::move(*token));
  // listen has already logged the reason, so nothing is logged again here.
  if (!host) return std::nullopt;
  return std::optional<Host>(std::move(*host));
}

// Resolves and binds first, then starts the accept thread, then sets the log hook. A refused
// address therefore leaves no thread and no hook behind.
ostrel_log::Result<Host> Host::listen(std::string_view configured, std::optional<std::string> token) {
  // An empty token is no token, as in the environment.
  if (token && token->empty()) token.reset();
  std::string address = normalise_address(configured);
  auto failure = [&](std::string_view why) {
    std::string text = ostrel_log::format("host: cannot listen on {}: {}", address, why);
    ostrel_log::log::error(kTarget, std::string_view(text));
    return ostrel_log::fail(std::move(text));
  };
  auto endpoint = split_address(address);
  if (!endpoint) return failure(endpoint.error());
  auto port = parse_port(endpoint->port);
  if (!port) return failure(port.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int resolved = ::getaddrinfo(endpoint->host.c_str(), endpoint->port.c_str(), &hints, &found);
  if (resolved != 0) return failure(::gai_strerror(resolved));

  int listener = -1;
  // Reported if the list of addresses yields no other error.
  int last_error = EADDRNOTAVAIL;
  bool loopback = true;
  // A name may resolve to several addresses; the first that can be bound and listened on is used,
  // and the rest are not tried.
  for (addrinfo* a = found; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      last_error = errno;
      continue;
    }
    // Lets a restarted program bind again while old connections on the port are still in
    // TIME_WAIT.
    int one = 1;
    (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, 128) != 0) {
      last_error = errno;
      ::close(s);
      continue;
    }
    listener = s;
    loopback = is_loopback(a->ai_addr);
    break;
  }
  ::freeaddrinfo(found);
  if (listener < 0) return failure(system_text(last_error));

  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  std::uint16_t bound_port = *port;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    if (bound.ss_family == AF_INET) bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  if (*port == 0) {
    address = address.substr(0, address.size() - endpoint->port.size()) + std::to_string(bound_port);
  }

  // A peer that goes away must not end the program through a write.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  auto shared = std::make_shared<detail::Shared>();
  shared->listener = listener;
  shared->token_configured = token.has_value();
  shared->token = token;
  if (::pipe2(shared->wake, O_CLOEXEC) != 0) {
    ::close(listener);
    return failure(system_text(errno));
  }
  // The thread needs a shared_ptr of its own, and only a raw pointer can be passed. accept_main
  // frees it; if no thread starts, it is freed here.
  auto* arg = new std::shared_ptr<detail::Shared>(shared);
  if (pthread_create(&shared->accept_thread, nullptr, &accept_main, arg) != 0) {
    delete arg;
    ostrel_log::fatal("the control channel's accept thread starts");
  }
  shared->accept_running = true;

  // Set before the lines logged below, so that they can reach the queue too.
  ostrel_log::log::set_hook(&on_log);

  Host host;
  host.address = address;
  host.token = std::move(token);
  host.shared_ = std::move(shared);
  host.port_ = bound_port;
  ostrel_log::log::info(kTarget, "host: listening on {}", host.address);
  if (!loopback && !host.token) {
    ostrel_log::log::warn(kTarget,
                          "host: {} is not a loopback address and no OSTREL_HOST_TOKEN is set: any machine "
                          "that can reach it can control this program",
                          host.address);
  }
  return host;
}

// Stops this Host's own threads and closes its clients before their handles are overwritten.
// Moving shared_ leaves it null in `other`, whose destructor then stops nothing.
Host& Host::operator=(Host&& other) noexcept {
  if (this != &other) {
    shut_down();
    address = std::move(other.address);
    token = std::move(other.token);
    login_timeout_ms = other.login_timeout_ms;
    clients = std::move(other.clients);
    log_ring = std::move(other.log_ring);
    shared_ = std::move(other.shared_);
    ring_bytes_ = other.ring_bytes_;
    port_ = other.port_;
    token_ = std::move(other.token_);
  }
  return *this;
}

Host::~Host() {
  shut_down();
}

// The order matters: mark as stopping, wake and join the accept thread, close what it was polling,
// then wait for the readers. A second call finds shared_ null and returns early.
void Host::shut_down() {
  for (Client& c : clients) close_client(c);
  clients.clear();
  if (!shared_) return;
  std::shared_ptr<detail::Shared> s = std::move(shared_);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->stopping = true;
    // Ends readers blocked in recv; the notify below ends those waiting for room in deliver.
    for (auto& [id, connection] : s->connections) ::shutdown(connection.socket, SHUT_RDWR);
    s->drained.notify_all();
  }
  if (s->accept_running) {
    char one = 1;
    (void)!::write(s->wake[1], &one, 1);
    pthread_join(s->accept_thread, nullptr);
    s->accept_running = false;
  }
  ::close(s->listener);
  ::close(s->wake[0]);
  ::close(s->wake[1]);
  std::unique_lock<std::mutex> lock(s->mutex);
  // Readers end at once on a shut-down socket; the bound only guards
  // against a system that does not wake them.
  s->readers_end.wait_for(lock, std::chrono::seconds(5), [&] { return s->readers == 0; });
  // An Open that poll never took still owns the main thread's handle, which no Client will close.
  for (HostMessage& m : s->queue) {
    if (auto* open = std::get_if<message::Open>(&m)) ::close(open->socket);
  }
  s->queue.clear();
}

std::size_t Host::open_readers() const {
  if (!shared_) return 0;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->readers;
}

// Counts connections turned away at the limit too, as they also took an id.
std::uint32_t Host::accepted() const {
  if (!shared_) return 0;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->next_id;
}

void Host::close_client(Client& c) {
  if (c.socket >= 0) {
    // Shutting the socket down ends its reader too.
    ::shutdown(c.socket, SHUT_RDWR);
    ::close(c.socket);
    // Makes a second call harmless: the old number may by then belong to another descriptor.
    c.socket = -1;
  }
}

// One round on the main thread: remove clients marked closing earlier, take the queue, end overdue
// logins, remove dead clients. The caller should answer what is returned before the next call,
// since a closing client is gone after that.
std::vector<Request> Host::poll() {
  std::vector<Request> out;
  // Those sent away or ended by their peer had the last frame's answers.
  for (std::size_t i = 0; i < clients.size();) {
    if (clients[i].closing) {
      close_client(clients[i]);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (shared_) {
    std::deque<HostMessage> taken;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      // Taken in one swap, and the backlog counts go down under the same lock, so waiting readers
      // can go on while these lines are handled.
      taken.swap(shared_->queue);
      bool freed = false;
      for (const HostMessage& m : taken) {
        if (const auto* line = std::get_if<message::Line>(&m)) {
          auto found = shared_->connections.find(line->id);
          // The reader may already have ended and erased its entry; its lines are still handled
          // below.
          if (found == shared_->connections.end()) continue;
          found->second.lines -= 1;
          found->second.bytes -= line->text.size();
          freed = true;
        }
      }
      if (freed) shared_->drained.notify_all();
    }
    for (HostMessage& m : taken) {
      if (auto* open = std::get_if<message::Open>(&m)) {
        int one = 1;
        timeval timeout{0, kSendTimeoutMs * 1000};
        (void)::setsockopt(open->socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        (void)::setsockopt(open->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Client c;
        c.socket = open->socket;
        c.id = open->id;
        // Without a token a client is logged in from the start and gets no deadline.
        c.authed = !token.has_value();
        if (!c.authed) {
          c.login_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(login_timeout_ms);
        }
        clients.push_back(std::move(c));
      } else if (auto* closed = std::get_if<message::Closed>(&m)) {
        // A peer that only ended its sending side still reads: what it
        // asked is answered first.
        for (Client& c : clients) {
          if (c.id == closed->id) c.closing = true;
        }
      } else if (auto* line = std::get_if<message::Line>(&m)) {
        handle_line(line->id, std::move(line->text), out);
      }
    }
  }
  auto now = std::chrono::steady_clock::now();
  for (Client& c : clients) {
    // Clients already closing are skipped, so the notice goes out once.
    if (c.authed || c.closing || !c.login_deadline || now < *c.login_deadline) continue;
    send_away(c, ostrel_log::format("no hello with the right token within {} ms, closing", login_timeout_ms),
              out);
  }
  for (std::size_t i = 0; i < clients.size();) {
    // Set by send_text when a write failed; such a client gets no more answers, so it goes without
    // the extra round that closing allows.
    if (clients[i].dead) {
      close_client(clients[i]);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return out;
}

// Adds at most two requests. In a normal Request `value` is the whole command; in a refusal it is
// the id to answer with, and the third field holds the reason.
void Host::handle_line(std::uint32_t id, std::string&& text, std::vector<Request>& out) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return;
  auto parsed = ostrel_json::parse(trimmed);
  if (!parsed) {
    std::string where;
    parsed.error().fmt(where);
    out.push_back(Request{Json(), id, "not JSON: " + where});
    return;
  }
  // Stays null if the client was removed while lines of its were still queued.
  Client* client = nullptr;
  for (Client& c : clients) {
    if (c.id == id) {
      client = &c;
      break;
    }
  }
  // A line after the close is seen comes from one that was sent away: it
  // gets nothing after its last line.
  if (client && client->closing) return;
  if (client && client->authed) {
    out.push_back(Request{std::move(*parsed), id, std::nullopt});
    return;
  }
  const Json& value = *parsed;
  bool login = logs_in(value, token);
  if (login) {
    if (client) {
      // Opens the way for later commands, then tells the reader through the shared entry that the
      // longer lines are allowed. The hello itself is passed on, so the caller answers it.
      client->authed = true;
      if (shared_) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        auto found = shared_->connections.find(id);
        if (found != shared_->connections.end()) found->second.authed = true;
      }
    }
    out.push_back(Request{std::move(*parsed), id, std::nullopt});
    return;
  }
  // Echoes the sender's id, so that it can match the refusal to its command.
  Json request_id;
  if (const Json* given = value.get("id")) request_id = *given;
  out.push_back(Request{std::move(request_id), id, "send hello with the right token first"});
  const Json* cmd = value.is_object() ? value.get("cmd") : nullptr;
  bool hello = cmd && cmd->as_string() && *cmd->as_string() == "hello";
  // Only a failed hello counts; other commands before login are refused without bringing the close
  // nearer. The equality holds once, as a closing client's later lines return above.
  if (client && hello && ++client->wrong_tokens == kMaxWrongTokens) {
    ostrel_log::log::warn(kTarget, "host: connection {} closed after {} wrong tokens", id, kMaxWrongTokens);
    send_away(*client, ostrel_log::format("{} wrong tokens, closing", kMaxWrongTokens), out);
  }
}

// Does not close anything yet: the notice is queued as a refusal, and the next poll closes the
// socket after the caller has sent it.
void Host::send_away(Client& client, std::string why, std::vector<Request>& out) {
  client.closing = true;
  out.push_back(Request{Json(), client.id, std::move(why)});
}

// For entries from poll whose `refusal` is set; `value` is then the request id.
void Host::refuse(const Request& refusal) {
  reply(refusal.client, refusal.value, ostrel_log::fail(refusal.refusal.value_or(std::string())));
}

std::vector<std::uint32_t> Host::log_subscribers() const {
  std::vector<std::uint32_t> ids;
  for (const Client& c : clients) {
    if (c.authed && c.logs) ids.push_back(c.id);
  }
  return ids;
}

std::vector<std::uint32_t> Host::frame_subscribers() const {
  std::vector<std::uint32_t> ids;
  for (const Client& c : clients) {
    if (c.authed && c.frames) ids.push_back(c.id);
  }
  return ids;
}

// Text and newline go out in one write. A failure only marks the client dead, and poll removes it
// later. An unknown id is ignored.
void Host::send_text(std::uint32_t id, std::string_view line) {
  for (Client& c : clients) {
    if (c.id != id) continue;
    if (c.dead) return;
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    bool sent = false;
    // A client with a write function gets its text through that instead of a socket.
    if (c.write) {
      sent = c.write(text);
    } else if (c.socket >= 0) {
      sent = write_all(c.socket, text);
    }
    if (!sent) c.dead = true;
    return;
  }
}

bool Host::listening(std::uint32_t id) const {
  for (const Client& c : clients) {
    if (c.id == id) return !c.dead;
  }
  return false;
}

void Host::send_line(std::uint32_t id, const Json& value) {
  // Nobody reads a dead client's answers: they are not even written.
  if (!listening(id)) return;
  std::string line;
  value.write(line, false);
  send_text(id, line);
}

// Sends an object with "id" and "ok", plus "result" on success or "error" on failure.
void Host::reply(std::uint32_t id, const Json& request_id, ostrel_log::Result<Json> outcome) {
  Json answer = Json::object();
  answer.set("id", request_id);
  if (outcome) {
    answer.set("ok", true);
    answer.set("result", std::move(*outcome));
  } else {
    answer.set("ok", false);
    answer.set("error", std::move(outcome.error()));
  }
  send_line(id, answer);
}

// Sends each event to the subscribers, then stores it in log_ring, which fills even when nobody
// subscribes. The list is made once; a client that dies on the way is skipped by send_text.
void Host::flush_logs() {
  std::vector<LogEvent> events = take_log_events();
  if (events.empty()) return;
  std::vector<std::uint32_t> subscribers = log_subscribers();
  std::string line;
  for (const LogEvent& event : events) {
    Json json = event.to_json();
    if (!subscribers.empty()) {
      line.clear();
      json.write(line, false);
      for (std::uint32_t id : subscribers) send_text(id, line);
    }
    ring_bytes_ += json_bytes(json);
    log_ring.push_back(std::move(json));
    // Drops the oldest until both bounds hold, but an entry over kRingBytes stays if it is the
    // only one.
    while (log_ring.size() > kRingSize || (ring_bytes_ > kRingBytes && log_ring.size() > 1)) {
      ring_bytes_ -= json_bytes(log_ring.front());
      log_ring.pop_front();
    }
  }
}

// The event is written once and the same text goes to each subscriber.
void Host::send_frame(const Json& stats) {
  Json event = Json::object();
  event.set("event", "frame");
  event.set("frame", stats);
  std::string line;
  event.write(line, false);
  for (std::uint32_t id : frame_subscribers()) send_text(id, line);
}

}  // namespace ostrel_app::host
