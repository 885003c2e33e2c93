// The test interface: input as the keyboard and mouse drivers post it, display
// settings, failures, and read-back of what the program did.

#include "win32_standin/test.hpp"

#include <algorithm>

#include "state.hpp"

namespace win32_standin::test {

namespace {

// Scan codes without the extended flag. Left and right Alt share 0x38 and both Ctrl keys share
// 0x1D; the 0x100 that code_of adds tells the sides apart.
constexpr std::uint8_t alt_scan = 0x38, control_scan = 0x1D, f10_scan = 0x44, num_lock_scan = 0x45;

// The US layout's virtual key at a set-1 scan code (0: none).
WPARAM virtual_key(std::uint8_t scan, bool extended, bool num_lock) {
  // The extended flag separates keys that share a scan code: 0x35 gives 0x6F here, but 0xBF from
  // the table for plain codes.
  if (extended) {
    switch (scan) {
      case 0x1C:
        return 0x0D;
      case 0x1D:
        return 0x11;
      case 0x35:
        return 0x6F;
      case 0x37:
        return 0x2C;
      case 0x38:
        return 0x12;
      case 0x45:
        return 0x90;
      case 0x47:
        return 0x24;
      case 0x48:
        return 0x26;
      case 0x49:
        return 0x21;
      case 0x4B:
        return 0x25;
      case 0x4D:
        return 0x27;
      case 0x4F:
        return 0x23;
      case 0x50:
        return 0x28;
      case 0x51:
        return 0x22;
      case 0x52:
        return 0x2D;
      case 0x53:
        return 0x2E;
      case 0x5B:
        return 0x5B;
      case 0x5C:
        return 0x5C;
      case 0x5D:
        return 0x5D;
      default:
        return 0;
    }
  }
  static constexpr std::uint8_t normal[0x59] = {
      0,    0x1B, '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  '0',  0xBD, 0xBB, 0x08,
      0x09, 'Q',  'W',  'E',  'R',  'T',  'Y',  'U',  'I',  'O',  'P',  0xDB, 0xDD, 0x0D, 0x11,
      'A',  'S',  'D',  'F',  'G',  'H',  'J',  'K',  'L',  0xBA, 0xDE, 0xC0, 0x10, 0xDC, 'Z',
      'X',  'C',  'V',  'B',  'N',  'M',  0xBC, 0xBE, 0xBF, 0x10, 0x6A, 0x12, 0x20, 0x14, 0x70,
      0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x13, 0x91, 0,    0,    0,    0x6D,
      0,    0,    0,    0x6B, 0,    0,    0,    0,    0,    0,    0,    0xE2, 0x7A, 0x7B,
  };
  // The keypad's digits with Num Lock on, its navigation keys with it off.
  static constexpr std::uint8_t pad_digits[] = {0x67, 0x68, 0x69, 0,    0x64, 0x65, 0x66,
                                                0,    0x61, 0x62, 0x63, 0x60, 0x6E};
  static constexpr std::uint8_t pad_moves[] = {0x24, 0x26, 0x21, 0,    0x25, 0x0C, 0x27,
                                               0,    0x23, 0x28, 0x22, 0x2D, 0x2E};
  // Num Lock does not affect 0x4A and 0x4E, so they fall through to the main table. Scan 0x48 has
  // index 1: 0x68 with Num Lock on, 0x26 with it off.
  if (scan >= 0x47 && scan <= 0x53 && scan != 0x4A && scan != 0x4E) {
    return num_lock ? pad_digits[scan - 0x47] : pad_moves[scan - 0x47];
  }
  // The bound keeps codes of 0x59 and above from reading past the table; they give 0, as
  // unassigned entries do.
  return scan < sizeof(normal) ? normal[scan] : 0;
}

// Compares the whole code, so left and right variants count as different keys. The caller holds
// the mutex.
bool is_down(const State& s, std::uint16_t code) {
  return std::find(s.keys_down.begin(), s.keys_down.end(), code) != s.keys_down.end();
}

std::uint16_t code_of(std::uint8_t scan, bool extended) {
  return static_cast<std::uint16_t>(scan | (extended ? 0x100 : 0));
}

// Updates the keyboard state and builds the message under the mutex, then posts after unlocking,
// because post takes the same mutex. The state changes even when the window does not exist.
void key(HWND window, std::uint8_t scan, bool extended, bool down) {
  State& s = state();
  UINT message = 0;
  WPARAM vk = 0;
  LPARAM lparam = 0;
  {
    std::lock_guard lock(s.mutex);
    std::uint16_t code = code_of(scan, extended);
    bool was_down = is_down(s, code);
    // A down for a key already held is an auto-repeat: it is not recorded twice, and it sets bit
    // 30 below.
    if (down && !was_down) s.keys_down.push_back(code);
    // Auto-repeat leaves Num Lock alone. This comes before virtual_key, which needs the new state.
    if (down && !was_down && code == num_lock_scan + 0x100) s.num_lock = !s.num_lock;
    // Read after a press is recorded but before a release is erased, so pressing or releasing Alt
    // itself counts as Alt held and, without Ctrl, gives a system key message.
    bool alt = is_down(s, code_of(alt_scan, false)) || is_down(s, code_of(alt_scan, true));
    bool ctrl = is_down(s, code_of(control_scan, false)) || is_down(s, code_of(control_scan, true));
    if (!down) std::erase(s.keys_down, code);
    vk = virtual_key(scan, extended, s.num_lock);
    // System keys: with Alt held (and no Ctrl), and F10.
    bool system = (alt && !ctrl) || (scan == f10_scan && !extended);
    message = down ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
    // Repeat count 1 sits in the low word and the scan code in bits 16 to 23. A first press of
    // scan 0x1E without Alt gives 0x001E0001, its release 0xC01E0001.
    std::uint32_t bits = 1u | (std::uint32_t{scan} << 16);
    if (extended) bits |= 1u << 24;
    if (alt) bits |= 1u << 29;
    if (!down || was_down) bits |= 1u << 30;
    if (!down) bits |= 1u << 31;
    lparam = static_cast<LPARAM>(bits);
  }
  post(window, message, vk, lparam, Lane::Input);
}

}  // namespace

// The window counter next_window is left running, so a handle kept from before the reset does not
// match a window created after it.
void reset() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.windows.clear();
    s.classes.clear();
    s.queues.clear();
    s.system_dpi = USER_DEFAULT_SCREEN_DPI;
    s.awareness = nullptr;
    s.fail_next_creation = false;
    s.capture = nullptr;
    s.focus = nullptr;
    s.boxes.clear();
    s.sleeps.clear();
    s.real_sleep = true;
    s.sleep_hook = nullptr;
    s.delivered.clear();
    s.keys_down.clear();
    s.num_lock = true;
    s.mouse_buttons = 0;
    s.mouse = {};
  }
  reset_signals();
  x11::set_mode(x11::Mode::Off, "");
}

// Applies to windows created later, and when x11 reports no DPI of its own; existing windows keep
// theirs.
void set_system_dpi(UINT dpi) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.system_dpi = dpi;
}

void use_display(std::string name) {
  x11::set_mode(x11::Mode::On, std::move(name));
}

std::uint64_t x_window(HWND window) {
  return x11::window_id(window);
}

// Changes the recorded DPI at once but not the rectangle: the scaled one is a suggestion that the
// window procedure may apply.
void set_window_dpi(HWND window, UINT dpi) {
  State& s = state();
  RECT suggested{};
  {
    std::lock_guard lock(s.mutex);
    WindowRecord* w = find(s, window);
    if (w == nullptr || dpi == 0) return;
    // Measured before the record's DPI changes, because client_of derives the frame from it.
    POINT client = client_of(*w);
    UINT old = w->dpi == 0 ? dpi : w->dpi;  // a window without a DPI keeps its size
    w->dpi = dpi;
    Frame f = frame_for(w->style, dpi);
    // The client area scales while the frame is computed afresh. Going from 96 to 144 DPI, a
    // client width of 800 becomes 1200, and a thick frame adds 12 on each side.
    std::int64_t width = std::int64_t{client.x} * dpi / old;
    std::int64_t height = std::int64_t{client.y} * dpi / old;
    suggested = {w->rect.left, w->rect.top, clamp_long(std::int64_t{w->rect.left} + f.left + width + f.right),
                 clamp_long(std::int64_t{w->rect.top} + f.top + height + f.bottom)};
  }
  // Both words of wParam carry the DPI. The lParam may point at a local because send returns after
  // the window procedure has finished.
  send(window, WM_DPICHANGED, (WPARAM{dpi} << 16) | dpi, reinterpret_cast<LPARAM>(&suggested));
}

DPI_AWARENESS_CONTEXT dpi_awareness() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.awareness;
}

void fail_next_window_creation() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.fail_next_creation = true;
}

// Goes through ShowWindow, so the size and focus messages are those the program's own call would
// cause.
void set_minimised(HWND window, bool minimised) {
  ShowWindow(window, minimised ? SW_MINIMIZE : SW_RESTORE);
}

void deactivate(HWND window) {
  drop_focus(window);
}

void key_down(HWND window, std::uint8_t scan_code, bool extended) {
  key(window, scan_code, extended, true);
}
void key_up(HWND window, std::uint8_t scan_code, bool extended) {
  key(window, scan_code, extended, false);
}

// Uses the posted lane, as TranslateMessage does, so the character is retrieved before waiting
// keyboard and mouse input.
void post_char(HWND window, char16_t unit) {
  post(window, WM_CHAR, unit, 1, Lane::Posted);
}

// A point outside the client area is refused, and the stored position kept, unless the window has
// the capture. Captured moves may be negative.
bool mouse_move(HWND window, int x, int y) {
  State& s = state();
  WPARAM buttons = 0;
  {
    std::lock_guard lock(s.mutex);
    WindowRecord* w = find(s, window);
    if (w == nullptr) return false;
    POINT client = client_of(*w);
    bool inside = x >= 0 && y >= 0 && x < client.x && y < client.y;
    if (!inside && s.capture != window) return false;
    // Later button and wheel calls use this position, whichever window they name, so tests move
    // the mouse first.
    s.mouse = {x, y};
    buttons = s.mouse_buttons;
  }
  return post(window, WM_MOUSEMOVE, buttons, word_pair(x, y), Lane::Input);
}

void mouse_button(HWND window, Button button, bool down) {
  // These three tables are indexed by the value of Button and must keep the same order as each
  // other.
  static constexpr WPARAM flags[] = {MK_LBUTTON, MK_RBUTTON, MK_MBUTTON};
  static constexpr UINT downs[] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
  static constexpr UINT ups[] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP};
  auto i = static_cast<std::size_t>(button);
  State& s = state();
  WPARAM buttons = 0;
  POINT at{};
  {
    std::lock_guard lock(s.mutex);
    // Updated before the message is built, so a press includes its own flag and a release does
    // not: releasing left while right is held sends MK_RBUTTON alone.
    if (down) {
      s.mouse_buttons |= flags[i];
    } else {
      s.mouse_buttons &= ~flags[i];
    }
    buttons = s.mouse_buttons;
    at = s.mouse;
  }
  post(window, down ? downs[i] : ups[i], buttons, word_pair(at.x, at.y), Lane::Input);
}

void wheel(HWND window, int delta) {
  State& s = state();
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  {
    std::lock_guard lock(s.mutex);
    WindowRecord* w = find(s, window);
    if (w == nullptr) return;
    // The high word is the signed delta cut to 16 bits, so -120 travels as 0xFF88.
    wparam = (static_cast<WPARAM>(static_cast<std::uint16_t>(delta)) << 16) | s.mouse_buttons;
    Frame f = frame_for(w->style, w->dpi);
    // Wheel messages carry screen coordinates.
    lparam = word_pair(std::int64_t{w->rect.left} + f.left + s.mouse.x,
                       std::int64_t{w->rect.top} + f.top + s.mouse.y);
  }
  post(window, WM_MOUSEWHEEL, wparam, lparam, Lane::Input);
}

void post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  post(window, message, wparam, lparam, Lane::Posted);
}

// Counts both lanes of the calling thread; a pending quit is a flag and is not included. Looking
// up a thread without a queue creates an empty one.
std::size_t queued_messages() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const ThreadQueue& q = s.queues[std::this_thread::get_id()];
  return q.posted.size() + q.input.size();
}

bool is_window(HWND window) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return find(s, window) != nullptr;
}

std::u16string title(HWND window) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WindowRecord* w = find(s, window);
  return w == nullptr ? std::u16string() : w->title;
}

std::string title_utf8(HWND window) {
  return utf8(title(window));
}

RECT window_rect(HWND window) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WindowRecord* w = find(s, window);
  return w == nullptr ? RECT{} : w->rect;
}

// A minimised window reports the client size it will have when restored, where GetClientRect
// reports 0 by 0.
RECT client_size(HWND window) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WindowRecord* w = find(s, window);
  if (w == nullptr) return RECT{};
  POINT client = client_of(*w);
  return RECT{0, 0, client.x, client.y};
}

HWND capture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.capture;
}

HWND focus() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.focus;
}

bool is_topmost(HWND window) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WindowRecord* w = find(s, window);
  return w != nullptr && w->topmost;
}

std::vector<MessageBox> message_boxes() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.boxes;
}

// After very many calls the oldest entries are missing, because Sleep trims the log.
std::vector<DWORD> sleeps() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.sleeps;
}

void set_real_sleep(bool on) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.real_sleep = on;
}

// The hook runs before the real sleep and does not replace it; use set_real_sleep(false) as well
// for no waiting. An empty function removes the hook.
void set_sleep_hook(std::function<void(DWORD)> hook) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sleep_hook = std::move(hook);
}

// Holds what send passed to window procedures, oldest first. Messages still queued are absent
// until they are dispatched.
std::vector<Delivered> delivered() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return {s.delivered.begin(), s.delivered.end()};
}

std::string utf8(const std::u16string& text) {
  return to_utf8(text.data(), text.size());
}

}  // namespace win32_standin::test
