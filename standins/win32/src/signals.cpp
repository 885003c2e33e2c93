// SIGINT and SIGTERM close the window the way the user would, so that Ctrl-C
// ends a run through the program's orderly shutdown. The handler only sets a
// flag (async-signal-safe); PeekMessageW turns it into WM_CLOSE. The handler
// resets itself, so a second Ctrl-C ends a program that does not shut down.

#include <atomic>
#include <csignal>

#include "state.hpp"

namespace win32_standin {

namespace {

std::atomic<bool> close_requested{false};
std::atomic<std::uintptr_t> signal_target{0};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int) {
  close_requested.store(true);
}

}  // namespace

void install_signal_handlers(HWND target) {
  signal_target.store(reinterpret_cast<std::uintptr_t>(target));
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void deliver_signal() {
  if (!close_requested.load(std::memory_order_relaxed)) return;
  if (!close_requested.exchange(false)) return;
  // A window already gone (shutdown under way) needs no second close.
  post(handle_of(signal_target.load()), WM_CLOSE, 0, 0, Lane::Posted);
}

void reset_signals() {
  close_requested.store(false);
  signal_target.store(0);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

}  // namespace win32_standin
