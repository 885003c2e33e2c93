// platform_demo, a real process on the stand-in: SIGINT and SIGTERM end it
// through the orderly shutdown, with a success status.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string output;  // standard error
};

// Starts the demo, waits until it runs frames, sends the signal and collects
// everything it writes until it ends (at most 10 s).
Outcome run_demo(int signal_number) {
  Outcome outcome;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return outcome;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl(PLATFORM_DEMO_PATH, PLATFORM_DEMO_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  bool signalled = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;  // the demo closed its end: it has ended
    outcome.output.append(buffer, static_cast<std::size_t>(n));
    if (!signalled && outcome.output.find("running at dpi scale 1") != std::string::npos) {
      kill(pid, signal_number);
      signalled = true;
    }
  }
  close(pipe_fds[0]);
  waitpid(pid, &outcome.status, 0);
  return outcome;
}

TEST(PlatformDemo, SignalsEndTheRunInOrder) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    Outcome outcome = run_demo(signal_number);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
    const std::string& out = outcome.output;
    std::size_t started = out.find("[INFO] platform_demo: starting");
    std::size_t running = out.find("[INFO] platform_demo: running at dpi scale 1");
    std::size_t close = out.find("[INFO] platform_demo: close requested after ");
    std::size_t released = out.find("[INFO] platform_demo: handler released after ");
    std::size_t returned = out.find("[INFO] platform_demo: run returned");
    ASSERT_NE(returned, std::string::npos) << out;
    EXPECT_LT(started, running) << out;
    EXPECT_LT(running, close) << out;
    EXPECT_LT(close, released) << out;
    EXPECT_LT(released, returned) << out;
    // No frame ran after the close: both lines give the same count.
    auto count_after = [&out](std::size_t at, std::string_view prefix) {
      std::size_t from = at + prefix.size();
      return out.substr(from, out.find(' ', from) - from);
    };
    EXPECT_EQ(count_after(close, "[INFO] platform_demo: close requested after "),
              count_after(released, "[INFO] platform_demo: handler released after "))
        << out;
  }
}

}  // namespace
