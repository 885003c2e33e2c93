#pragma once
// The stand-in's own controls, for tests and tools: input as the keyboard and
// mouse drivers would post it, display settings, failures, and what the
// program showed. The engine never uses this header.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32_standin/windows.hpp"

namespace win32_standin::test {

// Everything back to a fresh process: no windows, classes, queued messages,
// capture or focus; DPI 96; recorded boxes and sleeps cleared; real sleeping;
// headless.
void reset();

// Display.
void set_system_dpi(UINT dpi);
// Shows the windows made from now on on this X display (":99"); reset()
// goes back to headless. Without either, windows show on $DISPLAY if set.
void use_display(std::string name);
// The X window showing the window, 0 when it is headless.
std::uint64_t x_window(HWND window);
// Moves the window to a monitor of that DPI: Windows then sends WM_DPICHANGED
// with a suggested rectangle scaled from the current one.
void set_window_dpi(HWND window, UINT dpi);
DPI_AWARENESS_CONTEXT dpi_awareness();

// The next CreateWindowExW fails (returns null) and sends nothing.
void fail_next_window_creation();

// Minimises or restores the window as the user would (WM_SIZE follows).
void set_minimised(HWND window, bool minimised);
// The user activates another application: the window loses the focus.
void deactivate(HWND window);

// Keyboard, by set-1 scan code: the US layout gives the virtual key, and the
// stand-in keeps which keys are down, so a second press without a release is
// an auto-repeat (lparam bit 30), and Alt makes system key messages.
void key_down(HWND window, std::uint8_t scan_code, bool extended = false);
void key_up(HWND window, std::uint8_t scan_code, bool extended = false);
// A character as an input method delivers it: one WM_CHAR per UTF-16 unit.
void post_char(HWND window, char16_t unit);

// Mouse, in client coordinates. A move outside the client area reaches the
// window only while it holds the capture; returns whether it was posted.
bool mouse_move(HWND window, int x, int y);
enum class Button { Left, Right, Middle };
void mouse_button(HWND window, Button button, bool down);
// Wheel movement in wheel units (120 per notch, less on high-resolution wheels).
void wheel(HWND window, int delta);

// Any message, posted to the window's thread queue.
void post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Number of messages posted and not yet removed on the calling thread.
std::size_t queued_messages();

// What the program did.
bool is_window(HWND window);
std::u16string title(HWND window);
std::string title_utf8(HWND window);
RECT window_rect(HWND window);
RECT client_size(HWND window);  // left = top = 0
HWND capture();
HWND focus();
bool is_topmost(HWND window);

struct MessageBox {
  HWND owner;
  std::string text;     // UTF-8
  std::string caption;  // UTF-8
  UINT type;
};
std::vector<MessageBox> message_boxes();

// Durations passed to Sleep, in order. With real sleeping off, Sleep returns
// at once (the durations are still recorded).
std::vector<DWORD> sleeps();
void set_real_sleep(bool on);
// Called on the sleeping thread at each Sleep, before it sleeps; lets a test
// act "while the program waits" (restore a minimised window, post input).
void set_sleep_hook(std::function<void(DWORD)> hook);

// Every message the stand-in sent or a DispatchMessageW delivered to a window
// procedure, in order: for checking the order of start-up and shutdown.
struct Delivered {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
std::vector<Delivered> delivered();

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8(const std::u16string& text);

}  // namespace win32_standin::test
