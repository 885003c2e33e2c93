#pragma once
// A small control-channel client over loopback for the tests: it writes
// bytes and reads lines without blocking, so the test's own thread can run
// the server's polls between its reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel_app_tests {

class TestClient {
 public:
  TestClient() = default;
  explicit TestClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  TestClient(TestClient&& o) noexcept
      : fd_(o.fd_), buffer_(std::move(o.buffer_)), read_(o.read_), eof_(o.eof_) {
    o.fd_ = -1;
  }
  TestClient& operator=(TestClient&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
      buffer_ = std::move(o.buffer_);
      read_ = o.read_;
      eof_ = o.eof_;
    }
    return *this;
  }
  ~TestClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close();
  }

  // Writes every byte (blocking).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what has arrived; true when something did.
  bool pump() {
    if (fd_ < 0 || eof_) return false;
    bool got = false;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.append(buf, static_cast<std::size_t>(n));
        got = true;
        continue;
      }
      if (n == 0) eof_ = true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) eof_ = true;
      break;
    }
    return got;
  }

  // One complete line, if one has arrived.
  std::optional<std::string> line() {
    std::size_t end = buffer_.find('\n', read_);
    if (end == std::string::npos) {
      pump();
      end = buffer_.find('\n', read_);
      if (end == std::string::npos) return std::nullopt;
    }
    std::string out = buffer_.substr(read_, end - read_);
    read_ = end + 1;
    // Dropping what was read only now and then keeps a long burst linear.
    if (read_ > (1u << 20) || read_ == buffer_.size()) {
      buffer_.erase(0, read_);
      read_ = 0;
    }
    return out;
  }

  // True once the server closed the connection (after what it sent).
  bool ended() {
    pump();
    return eof_ && buffer_.find('\n', read_) == std::string::npos;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::size_t read_ = 0;
  bool eof_ = false;
};

// Runs `turn` until `done` holds or `seconds` pass; true when it held.
inline bool until(const std::function<void()>& turn, const std::function<bool()>& done,
                  double seconds = 5.0) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    turn();
    if (done()) return true;
    ::usleep(200);
  }
  return false;
}

}  // namespace ostrel_app_tests
