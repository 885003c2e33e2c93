#pragma once
// A private X server for tests: Xvfb on the first free display number,
// stopped when the object goes. Header-only; tests and tools only.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace win32_standin::test {

class Xvfb {
 public:
  // Starts the server with one screen of the given size; `display()` is
  // empty when it could not be started.
  explicit Xvfb(int width = 1280, int height = 800) {
    for (int n = 91; n < 140 && display_.empty(); ++n) {
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (::access(lock.c_str(), F_OK) == 0) continue;
      std::string name = ":" + std::to_string(n);
      std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      pid_t pid = ::fork();
      if (pid == 0) {
        std::freopen("/dev/null", "w", stderr);
        ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid < 0) return;
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 200; ++i) {  // up to 10 s
        if (::access(socket.c_str(), F_OK) == 0) {
          pid_ = pid;
          display_ = name;
          break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // lost the race for that number
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (display_.empty() && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace win32_standin::test
