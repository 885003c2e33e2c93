#pragma once
// The stand-in's process state: the window and class tables, one message
// queue per thread, focus and capture, and what tests read back. One mutex
// guards it; it is never held while a window procedure runs, because window
// procedures call back into the stand-in.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32_standin/display.hpp"
#include "win32_standin/test.hpp"
#include "win32_standin/windows.hpp"

namespace win32_standin {

struct WindowRecord {
  std::thread::id thread;
  WNDPROC proc = nullptr;
  std::u16string title;
  DWORD style = 0;
  RECT rect{};  // outer rectangle in screen coordinates
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  bool visible = false;
  bool iconic = false;
  bool topmost = false;
};

struct ClassRecord {
  std::u16string name;
  WNDPROC proc = nullptr;
};

struct ThreadQueue {
  // Posted messages are retrieved before input, as on Windows, so that the
  // WM_CHAR that TranslateMessage posts comes before the next key message.
  std::deque<MSG> posted;
  std::deque<MSG> input;
  bool quit = false;
  int quit_code = 0;
  std::array<bool, 256> key_down{};  // by virtual key, as messages are removed
  bool caps_lock = false;
};

struct State {
  std::mutex mutex;
  std::map<std::uintptr_t, WindowRecord> windows;
  std::vector<ClassRecord> classes;
  std::map<std::thread::id, ThreadQueue> queues;
  std::uintptr_t next_window = 0x10010;
  UINT system_dpi = USER_DEFAULT_SCREEN_DPI;
  DPI_AWARENESS_CONTEXT awareness = nullptr;
  bool fail_next_creation = false;
  HWND capture = nullptr;
  HWND focus = nullptr;
  std::vector<test::MessageBox> boxes;
  std::vector<DWORD> sleeps;
  bool real_sleep = true;
  std::function<void(DWORD)> sleep_hook;
  std::deque<test::Delivered> delivered;

  // The keyboard and mouse "drivers" of the test interface.
  std::vector<std::uint16_t> keys_down;  // scan code | extended << 8
  bool num_lock = true;
  WPARAM mouse_buttons = 0;
  POINT mouse{};
};

State& state();

// The window's record, or null; only while the mutex is held.
WindowRecord* find(State& s, HWND window);
HWND handle_of(std::uintptr_t id);

// Sends a message: the window procedure runs now, on this thread.
LRESULT send(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

enum class Lane { Posted, Input };
// Appends to the queue of the window's thread; false for no such window.
bool post(HWND window, UINT message, WPARAM wparam, LPARAM lparam, Lane lane);

// The frame around the client area of a window of this style at this DPI.
struct Frame {
  LONG left, top, right, bottom;
};
Frame frame_for(DWORD style, UINT dpi);
// Client width and height of a window record.
POINT client_of(const WindowRecord& window);

// Gives the keyboard focus to the window (null: to no window of ours),
// sending WM_KILLFOCUS, WM_ACTIVATE and WM_SETFOCUS as Windows does.
void set_focus(HWND window);
// Takes the focus away when the window has it.
void drop_focus(HWND window);

// Sizes near the limits saturate instead of wrapping.
LONG clamp_long(std::int64_t value);
// Two 16-bit words (a size or a point), low first, each cut to 16 bits.
LPARAM word_pair(std::int64_t low, std::int64_t high);

std::string to_utf8(const char16_t* text, std::size_t length);
std::u16string copy_wide(LPCWSTR text);

// Sets the client area to width x height as the user's resize did, and
// sends WM_SIZE when it changed.
void resize_client(HWND window, LONG width, LONG height);

// Real windows on an X display, when there is one.
namespace x11 {
// Auto: the display DISPLAY names, when set; Off: headless (what tests get
// from reset); On: the named display.
enum class Mode { Auto, Off, On };
// Closes the display and forgets its windows; the next window opens it anew.
void set_mode(Mode mode, std::string name);
// The display's DPI (Xft.dpi, else 96), or none when headless.
std::optional<UINT> display_dpi();
void create(HWND window, LONG width, LONG height, const std::u16string& title);
void set_title(HWND window, const std::u16string& title);
void show(HWND window, bool visible, bool minimised);
// The program resized the client area.
void resize(HWND window, LONG width, LONG height);
void destroy(HWND window);
// Turns the waiting X events into messages.
void pump();
// The text the next key press of an X window typed (perhaps empty); none
// for a window without an X window.
std::optional<std::u16string> take_text(HWND window);
bool present(HWND window, UINT width, UINT height, const void* rgba);
// Has `fill` write the window's image in place (display::Fill) and shows it.
bool present_in_place(HWND window, UINT width, UINT height, const display::Fill& fill);
// The image last shown in the window, as RGBA rows.
std::optional<std::vector<std::uint8_t>> shown_rgba(HWND window, UINT width, UINT height);
// The X window's id, 0 for none.
std::uint64_t window_id(HWND window);
}  // namespace x11

void install_signal_handlers(HWND target);
// Turns a pending SIGINT/SIGTERM into WM_CLOSE for its window.
void deliver_signal();
void reset_signals();

}  // namespace win32_standin
