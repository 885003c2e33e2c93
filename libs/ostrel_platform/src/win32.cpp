// The window, the message loop and the window procedure.

#include "ostrel_platform/win32.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "ostrel_platform/lib.hpp"
#include "window_proc.hpp"
#include "windows_api.hpp"

namespace ostrel_platform::win32 {

namespace {

// Opens the window and turns its messages into a stream of events for a handler. The system calls
// window_proc, which translates each input message and appends it to a queue owned by the thread;
// the handler is never called from there. The loop in run first empties the system's message
// queue, then delivers the collected events in order, then asks for a frame. Closing takes a
// longer path: a Close event makes the loop destroy the handler and the window, the destroyed
// window posts the quit message, and that message ends the loop.
struct EventQueue {
  std::vector<WindowEvent> events;
  std::uint16_t pending_high_surrogate = 0;
};

// Each thread gets its own queue on first use. The system runs window_proc on the thread that
// created the window, so window_proc and the loop share one queue without a lock.
EventQueue& queue() {
  thread_local EventQueue q;
  return q;
}

// Truncates toward zero with saturation: NaN gives 0.
std::int32_t to_int_saturating(float value) {
  // Converting NaN or an out-of-range float to an integer is undefined, so these cases are settled
  // before the cast.
  if (std::isnan(value)) return 0;
  // 2147483520 is the largest float below 2^31; any float above it no longer fits.
  if (value > 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// Turns two rectangle edges into a length. The difference is taken in 64 bits because two 32-bit
// edges can lie further apart than an int holds. Edges -8 and 1288 give 1296.
int span(LONG low, LONG high) {
  std::int64_t d = std::int64_t{high} - std::int64_t{low};
  if (d > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (d < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

// Key message lparam: scan code in bits 16 to 23, extended flag bit 24, the
// key's previous state bit 30.
std::uint8_t scan_code_of(LPARAM lparam) {
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(lparam) >> 16) & 0xFF);
}

void key_message(UINT message, LPARAM lparam) {
  auto bits = static_cast<std::uint32_t>(lparam);
  bool extended = (bits >> 24) & 1;
  bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  // Bit 30 is set on every key-up as well, so it means a repeat only for key-down messages. An
  // lparam of 0x401E0001 on WM_KEYDOWN is scan code 0x1E with bit 30 set: KeyA, repeating.
  bool repeat = down && ((bits >> 30) & 1);
  Key key = key_from_scan_code(scan_code_of(lparam), extended);
  if (key != Key::None) push_event(events::Key{key, down, repeat});
}

// Leaves the thread's queue as a fresh one.
void clear_queue() {
  queue().events.clear();
  // A first half left over from an earlier run would otherwise join a second half from the next
  // one.
  queue().pending_high_surrogate = 0;
}

// WM_CHAR delivers UTF-16 units, so a character above U+FFFF comes as two messages. The first half
// is kept in the queue object until the second arrives.
void char_message(WPARAM wparam) {
  auto w = static_cast<std::uint16_t>(wparam & 0xFFFF);
  EventQueue& q = queue();
  std::uint32_t code_point = w;
  if (w >= 0xD800 && w <= 0xDBFF) {
    q.pending_high_surrogate = w;
    return;
  }
  if (w >= 0xDC00 && w <= 0xDFFF) {
    std::uint16_t high = std::exchange(q.pending_high_surrogate, 0);
    if (high < 0xD800 || high > 0xDBFF) return;  // a lone low surrogate
    // Each half carries 10 bits. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    code_point = 0x10000 + ((std::uint32_t{high} - 0xD800) << 10) + (w - 0xDC00u);
  }
  // Backspace, Tab and Enter also produce WM_CHAR; as control characters they are left out of the
  // text and reach the handler as key events only.
  if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return;
  push_event(events::Char{code_point});
}

void button(HWND window, MouseButton which, bool down, WPARAM wparam) {
  if (down) {
    // Capture keeps moves and the button-up coming when the mouse is dragged out of the window.
    SetCapture(window);
  } else if ((wparam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) == 0) {
    ReleaseCapture();
  }
  push_event(events::MouseButton{which, down});
}

}  // namespace

// Also entered from inside calls such as CreateWindowExW, ShowWindow and DestroyWindow, not just
// from the loop's dispatch. Queueing instead of calling the handler keeps those nested calls from
// reaching a handler that is busy or not yet built.
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // Posts the WM_QUIT that the loop and finish wait for.
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      push_event(events::Resized{LOWORD(lparam), HIWORD(lparam)});
      return 0;
    case WM_SETFOCUS:
      push_event(events::Focus{true});
      return 0;
    case WM_KILLFOCUS:
      push_event(events::Focus{false});
      return 0;
    case WM_CLOSE:
      push_event(events::Close{});  // the loop shuts down; the window stays until then
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is already erased, so the system paints nothing between frames.
      return 1;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      key_message(message, lparam);
      // Alt+F4 goes on to the system, which answers with WM_CLOSE; other
      // system keys stop here, so Alt and F10 open no window menu.
      if (message == WM_SYSKEYDOWN && scan_code_of(lparam) == 0x3E) {
        return DefWindowProcW(window, message, wparam, lparam);
      }
      return 0;
    case WM_CHAR:
      char_message(wparam);
      return 0;
    case WM_SYSCHAR:
      // Characters typed with Alt make no text, and keeping them from the default handling avoids
      // its menu lookup and beep.
      return 0;
    case WM_MOUSEMOVE:
      // These macros keep the sign: while captured, a point left of the window is -5 and not
      // 65531.
      push_event(events::MouseMove{static_cast<float>(GET_X_LPARAM(lparam)),
                                   static_cast<float>(GET_Y_LPARAM(lparam))});
      return 0;
    case WM_LBUTTONDOWN:
      button(window, MouseButton::Left, true, wparam);
      return 0;
    case WM_RBUTTONDOWN:
      button(window, MouseButton::Right, true, wparam);
      return 0;
    case WM_MBUTTONDOWN:
      button(window, MouseButton::Middle, true, wparam);
      return 0;
    case WM_LBUTTONUP:
      button(window, MouseButton::Left, false, wparam);
      return 0;
    case WM_RBUTTONUP:
      button(window, MouseButton::Right, false, wparam);
      return 0;
    case WM_MBUTTONUP:
      button(window, MouseButton::Middle, false, wparam);
      return 0;
    case WM_MOUSEWHEEL:
      // Fine-grained wheels send less than 120 at a time; a delta of 30 gives 0.25 notches.
      push_event(events::Wheel{static_cast<float>(GET_WHEEL_DELTA_WPARAM(wparam)) / 120.0f});
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      if (suggested != nullptr) {
        // The system suggests a rectangle for the new DPI. Stacking order and activation are left
        // alone, and a changed client size comes back as WM_SIZE, hence as a Resized event.
        SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     span(suggested->left, suggested->right), span(suggested->top, suggested->bottom),
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void push_event(const WindowEvent& event) {
  queue().events.push_back(event);
}

// The event queue is searched first, since window_proc may already have turned WM_CLOSE into a
// Close event, leaving no message to find. PeekMessageW can run window_proc for sent messages, so
// this call may add events although it takes none out.
bool close_pending() {
  const std::vector<WindowEvent>& waiting = queue().events;
  if (std::any_of(waiting.begin(), waiting.end(),
                  [](const WindowEvent& e) { return std::holds_alternative<events::Close>(e); })) {
    return true;
  }
  // WM_CLOSE, WM_QUERYENDSESSION and WM_QUIT in one look, none removed.
  MSG msg{};
  return PeekMessageW(&msg, nullptr, WM_CLOSE, WM_QUIT, PM_NOREMOVE) != FALSE;
}

std::vector<WindowEvent> take_events() {
  return std::exchange(queue().events, {});
}

std::vector<char16_t> to_wide(std::string_view text) {
  std::vector<char16_t> out;
  // No sequence yields more units than it has bytes, so one allocation is enough, terminator
  // included.
  out.reserve(text.size() + 1);
  auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t b0 = byte(i);
    std::uint32_t cp = 0xFFFD;
    std::size_t length = 1;
    // Counts the bytes that must follow the lead byte; 99 marks a byte that cannot start a
    // sequence, such as a stray 0x80 or 0xC0.
    std::size_t need = b0 < 0x80                    ? 0
                       : (b0 >= 0xC2 && b0 <= 0xDF) ? 1
                       : (b0 >= 0xE0 && b0 <= 0xEF) ? 2
                       : (b0 >= 0xF0 && b0 <= 0xF4) ? 3
                                                    : 99;
    if (need == 0) {
      cp = b0;
    } else if (need != 99) {
      // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for one, two or three following
      // bytes. E2 82 AC starts with 2 and ends as 0x20AC.
      std::uint32_t value = b0 & (0x3F >> need);
      std::size_t k = 1;
      for (; k <= need && i + k < text.size(); ++k) {
        std::uint32_t b = byte(i + k);
        // The second byte's range also rules out overlong forms, surrogates
        // and code points above U+10FFFF.
        std::uint32_t lo = 0x80, hi = 0xBF;
        if (k == 1 && b0 == 0xE0) lo = 0xA0;
        if (k == 1 && b0 == 0xED) hi = 0x9F;
        if (k == 1 && b0 == 0xF0) lo = 0x90;
        if (k == 1 && b0 == 0xF4) hi = 0x8F;
        if (b < lo || b > hi) break;
        value = (value << 6) | (b & 0x3F);
      }
      // k gets past need only when every following byte was present and in range. For E2 82 41 it
      // stops at 2, so one U+FFFD replaces two bytes and the 0x41 is read next as "A".
      if (k == need + 1) cp = value;
      length = k;  // an invalid sequence is replaced as a whole, up to the byte at fault
    }
    i += length;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  // Added for empty text too, so the result always has a first unit to point at.
  out.push_back(0);
  return out;
}

float Window::dpi_scale() const {
  return static_cast<float>(GetDpiForWindow(static_cast<HWND>(handle_))) / 96.0f;
}

void Window::set_title(std::string_view title) const {
  std::vector<char16_t> text = to_wide(title);
  SetWindowTextW(static_cast<HWND>(handle_), wide(text));
}

void IdleHandler::event(Window&, const WindowEvent&) {}

bool IdleHandler::frame(Window&) {
  // Keeps the loop from spinning at full speed until the quit message is taken.
  Sleep(1);
  return true;
}

void run(const WindowConfig& config, Builder builder) {
  std::vector<char16_t> class_name = to_wide("OstrelWindow");
  std::vector<char16_t> title = to_wide(config.title);

  // Must come before the DPI query and the window creation; a process that is not DPI-aware is
  // told 96 and gets its window stretched.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = wide(class_name);
  RegisterClassExW(&window_class);  // a failure shows as a failed window creation

  UINT dpi = GetDpiForSystem();
  float scale = static_cast<float>(dpi) / 96.0f;
  // At 144 DPI the scale is 1.5, so a configured width of 1280 becomes 1920 physical pixels.
  RECT rect{0, 0, to_int_saturating(static_cast<float>(config.width) * scale),
            to_int_saturating(static_cast<float>(config.height) * scale)};
  // Grows the client rectangle by borders and caption, which makes left and top negative; span
  // then yields the outer size for CreateWindowExW.
  AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);

  HWND hwnd = CreateWindowExW(0, wide(class_name), wide(title), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, span(rect.left, rect.right), span(rect.top, rect.bottom),
                              nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) {
    fatal_error("Could not open a window.");
    return;
  }

  // Raised above every window once, back to the normal order, then to the front.
  ShowWindow(hwnd, SW_SHOW);
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(hwnd);

  Window window(hwnd);
  MSG msg{};
  // Leaves the thread as it found it: the quit message taken and no events
  // waiting, so that a later run on this thread starts clean.
  auto finish = [&msg] {
    // Call it after DestroyWindow, which causes the quit message. Dispatching here can still queue
    // events, so the queue is cleared last.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    clear_queue();
  };

  ostrel_log::Result<std::unique_ptr<WindowHandler>> built = builder(window);
  if (!built) {
    // Shown before the window is destroyed: with a quit message already posted, the box would
    // close at once.
    fatal_error(built.error());
    DestroyWindow(hwnd);
    finish();
    return;
  }
  std::unique_ptr<WindowHandler> handler = std::move(*built);

  std::vector<WindowEvent> held;
  bool shut_down = false;
  // Runs its steps once, however often it is called. IdleHandler fills the place because the loop
  // goes on calling the handler until WM_QUIT arrives.
  auto shutdown = [&] {
    if (shut_down) return;
    shut_down = true;
    handler.reset();  // the application releases everything before its window goes
    DestroyWindow(hwnd);
    handler = std::make_unique<IdleHandler>();
  };
  if (handler == nullptr) shutdown();  // nothing to run: straight to the quit

  for (;;) {
    // Messages are drained one per pass before anything else, so a frame sees the input that
    // arrived before it.
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      continue;
    }
    // Trade lists: the queue is empty again and keeps collecting while the
    // handler runs; those events wait for the next pass.
    std::swap(queue().events, held);
    bool close = false;
    for (const WindowEvent& event : held) {
      handler->event(window, event);
      // Only noted here, so the rest of the batch still reaches the same handler before shutdown
      // destroys it.
      if (std::holds_alternative<events::Close>(event)) close = true;
    }
    // Keeps the storage, which the next swap hands to the queue, so the two lists take turns
    // without allocating anew.
    held.clear();
    if (close) {
      shutdown();
      continue;
    }
    // A minimised window gets its events but no frames; the sleep limits this to about 60 passes a
    // second.
    if (IsIconic(hwnd)) {
      Sleep(16);
      continue;
    }
    if (!handler->frame(window)) shutdown();
  }
  // WM_QUIT can arrive without a shutdown, so the handler may still be the application's. It goes
  // first, and events queued by its destruction are cleared after it.
  handler.reset();
  clear_queue();
}

}  // namespace ostrel_platform::win32
