/*
 * Lets the tests compare window events as text and drive a window without the real loop. The
 * printers turn each event into a fixed string. Pump plays the part of the message loop: it
 * dispatches what waits, so that the window procedure can queue events, and then hands those
 * events back. WindowFixture opens a window with that procedure and pumps once, so a test starts
 * with an empty queue.
 */
#pragma once
// Shared by the platform tests: readable events, a window on the stand-in and
// a message pump.

#include <gtest/gtest.h>

#include <ios>
#include <ostream>
#include <vector>

#include "ostrel_platform/win32.hpp"
#include "win32_standin/test.hpp"
#include "window_proc.hpp"

namespace ostrel_platform::win32::events {

// The printers must stay in the namespace of the events, because googletest finds PrintTo through
// the argument's type.
inline void PrintTo(const Resized& e, std::ostream* os) {
  *os << "Resized{" << e.width << ", " << e.height << "}";
}
inline void PrintTo(const Key& e, std::ostream* os) {
  *os << std::boolalpha << "Key{" << name(e.key) << "(" << int(index(e.key)) << "), down " << e.down
      << ", repeat " << e.repeat << "}";
}
inline void PrintTo(const MouseMove& e, std::ostream* os) {
  *os << "MouseMove{" << e.x << ", " << e.y << "}";
}
inline void PrintTo(const MouseButton& e, std::ostream* os) {
  *os << std::boolalpha << "MouseButton{" << int(e.button) << ", down " << e.down << "}";
}
inline void PrintTo(const Wheel& e, std::ostream* os) {
  *os << "Wheel{" << e.notches << "}";
}
// Switches back to decimal because the number base stays set on the stream.
inline void PrintTo(const Char& e, std::ostream* os) {
  *os << "Char{0x" << std::hex << e.code_point << std::dec << "}";
}
inline void PrintTo(const Focus& e, std::ostream* os) {
  *os << std::boolalpha << "Focus{" << e.focused << "}";
}
inline void PrintTo(const Close&, std::ostream* os) {
  *os << "Close";
}

}  // namespace ostrel_platform::win32::events

namespace platform_test {

using ostrel_platform::win32::WindowEvent;
namespace ev = ostrel_platform::win32::events;
namespace st = win32_standin::test;

inline WindowEvent key(ostrel_platform::Key k, bool down, bool repeat = false) {
  return ev::Key{k, down, repeat};
}

// Dispatches every waiting message as the loop does; notes the quit message.
struct Pump {
  // Stays true once a quit message was seen; no later call resets it.
  bool quit = false;
  std::vector<WindowEvent> operator()() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        // The quit message has no window to go to, so it is noted, and the messages behind it are
        // still handled.
        continue;
      }
      // Has to come before the dispatch: it posts the character message for a key down, which this
      // same loop then picks up.
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return ostrel_platform::win32::take_events();
  }
};

// A shown 800 x 600 window of the class "OstrelWindow" at 96 DPI, with its
// start-up events taken.
class WindowFixture : public testing::Test {
 protected:
  void SetUp() override {
    st::reset();
    st::set_real_sleep(false);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ostrel_platform::win32::window_proc;
    wc.lpszClassName = u"OstrelWindow";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    RECT rect{0, 0, 800, 600};
    // Grows the rectangle by the frame, so that the client area and not the outer window is 800 x
    // 600.
    AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, 96);
    hwnd =
        CreateWindowExW(0, u"OstrelWindow", u"test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    pump();
  }
  void TearDown() override {
    // A test may have destroyed the window already.
    if (st::is_window(hwnd)) DestroyWindow(hwnd);
    pump();
    st::reset();
  }

  HWND hwnd = nullptr;
  Pump pump;
};

}  // namespace platform_test
