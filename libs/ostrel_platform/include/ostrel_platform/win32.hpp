#pragma once
// The one window of the process and its message loop. Window messages become
// `WindowEvent`s on a queue of the calling thread; the loop hands them to a
// `WindowHandler` and asks it for a frame whenever no message waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel_log/result.hpp"
#include "ostrel_platform/lib.hpp"

namespace ostrel_platform {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

namespace win32 {

// What `run` needs to open the window.
struct WindowConfig {
  std::string title;
  std::uint32_t width = 0;  // client area, logical pixels (pixels at 96 DPI)
  std::uint32_t height = 0;
};

// The variants of `WindowEvent`, in their numbering order.
namespace events {

// The new client-area size in physical pixels.
struct Resized {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Resized&, const Resized&) = default;
};

struct Key {
  ostrel_platform::Key key = ostrel_platform::Key::None;
  bool down = false;
  bool repeat = false;
  friend bool operator==(const Key&, const Key&) = default;
};

// Client-area pixels, origin top left, y down; outside the client area while
// the mouse is captured.
struct MouseMove {
  float x = 0;
  float y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};

struct MouseButton {
  ostrel_platform::MouseButton button = ostrel_platform::MouseButton::Left;
  bool down = false;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

// Notches (120 wheel units each), positive away from the user.
struct Wheel {
  float notches = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};

// One typed Unicode scalar value, never a control character.
struct Char {
  std::uint32_t code_point = 0;
  friend bool operator==(const Char&, const Char&) = default;
};

struct Focus {
  bool focused = false;
  friend bool operator==(const Focus&, const Focus&) = default;
};

struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};

}  // namespace events

// One input event; `index()` is the variant number (Resized 0 ... Close 7).
using WindowEvent = std::variant<events::Resized, events::Key, events::MouseMove, events::MouseButton,
                                 events::Wheel, events::Char, events::Focus, events::Close>;

// The handle of the open window, passed to every handler call.
class Window {
 public:
  explicit Window(void* handle) : handle_(handle) {}

  // The window's DPI / 96.
  float dpi_scale() const;

  // Sets the caption; a failure is ignored.
  void set_title(std::string_view title) const;

  // The system's window handle (an HWND), for the swap chain.
  void* raw() const { return handle_; }

  // The handle as a number, as the control channel reports it.
  std::uint64_t handle_value() const { return reinterpret_cast<std::uintptr_t>(handle_); }

 private:
  void* handle_;
};

// How the loop drives the application.
class WindowHandler {
 public:
  virtual ~WindowHandler() = default;

  // One queued event.
  virtual void event(Window& window, const WindowEvent& event) = 0;

  // One frame; false ends the run.
  virtual bool frame(Window& window) = 0;
};

// Takes the application's place after shutdown until the quit message.
class IdleHandler final : public WindowHandler {
 public:
  void event(Window& window, const WindowEvent& event) override;
  bool frame(Window& window) override;  // sleeps 1 ms, true
};

// Called once, after the window is visible: the handler, or a failure message
// that is shown in the error box. A null handler ends the run at once.
using Builder = std::function<ostrel_log::Result<std::unique_ptr<WindowHandler>>(Window& window)>;

// Opens the window, builds the handler and runs the message loop until the
// quit message; reports nothing to its caller.
void run(const WindowConfig& config, Builder builder);

// Appends to the calling thread's event queue.
void push_event(const WindowEvent& event);

// True when a close of the calling thread's window (its close button, or
// SIGINT/SIGTERM on the stand-in), the end of the session or the quit
// message waits, or a Close event waits in the thread's queue. Takes nothing
// out, so the loop still sees it and shuts down; cheap enough to ask between
// two steps of a long computation inside a frame.
bool close_pending();

// UTF-8 to UTF-16 (surrogate pairs above U+FFFF) with one 0 unit at the end.
// Invalid UTF-8 sequences become U+FFFD.
std::vector<char16_t> to_wide(std::string_view text);

}  // namespace win32
}  // namespace ostrel_platform
