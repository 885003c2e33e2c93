// user32: windows, classes, message queues, focus, capture, DPI and boxes.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "state.hpp"

namespace win32_standin {

namespace {

// The range of messages TranslateMessage considers, both ends included.
constexpr UINT key_message_first = WM_KEYDOWN;
constexpr UINT key_message_last = WM_SYSCHAR;

// Scales a length given for 96 DPI; adding 48 rounds to the nearest pixel. A caption of 23 at 144
// DPI gives (3312 + 48) / 96 = 35.
LONG scale(LONG value, UINT dpi) {
  return static_cast<LONG>((static_cast<std::int64_t>(value) * dpi + 48) / 96);
}

// Counts from the first call, not from system start. The cast wraps after about 49.7 days, so
// times should be compared by subtraction.
DWORD now_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

// The filter of PeekMessageW. A null window accepts messages for all windows, and -1 accepts those
// without a window. A range of 0 to 0 accepts every message number.
bool matches(const MSG& msg, HWND window, UINT first, UINT last) {
  if (window != nullptr) {
    if (window == reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1))) {
      if (msg.hwnd != nullptr) return false;
    } else if (msg.hwnd != window) {
      return false;
    }
  }
  if (first == 0 && last == 0) return true;
  return msg.message >= first && msg.message <= last;
}

// Virtual keys the US layout turns into characters.
constexpr WPARAM vk_back = 0x08, vk_tab = 0x09, vk_return = 0x0D, vk_shift = 0x10, vk_control = 0x11,
                 vk_menu = 0x12, vk_capital = 0x14, vk_escape = 0x1B, vk_space = 0x20;

// The character a key-down types on a US keyboard, or nothing.
std::optional<char16_t> us_character(const ThreadQueue& q, WPARAM vk) {
  // These are the entries without a side, which track_keys keeps down while either the left or the
  // right key is held.
  bool shift = q.key_down[vk_shift];
  bool ctrl = q.key_down[vk_control];
  bool alt = q.key_down[vk_menu];
  if (ctrl && alt) return std::nullopt;  // AltGr: the US layout has no third level
  if (vk >= 'A' && vk <= 'Z') {
    // Ctrl with a letter gives the control codes 1 to 26, so Ctrl+C types 3, whatever Shift and
    // Caps Lock say.
    if (ctrl) return static_cast<char16_t>(vk - 'A' + 1);
    // Shift and Caps Lock cancel each other: with both on, the A key types a small a.
    bool upper = shift != q.caps_lock;
    return static_cast<char16_t>(upper ? vk : vk - 'A' + 'a');
  }
  // These keys must be settled before the general Ctrl case below, whose default would give no
  // character for Ctrl+Backspace, Ctrl+Enter or Ctrl+Escape.
  if (vk == vk_back) return ctrl ? u'\x7f' : u'\b';
  if (vk == vk_return) return ctrl ? u'\n' : u'\r';
  if (vk == vk_escape) return u'\x1b';
  if (vk == vk_tab) return ctrl ? std::nullopt : std::optional<char16_t>(u'\t');
  // Returns for every key that gets here with Ctrl down, so the code after it can assume Ctrl is
  // up.
  if (ctrl) {
    switch (vk) {
      case 0xDB:
        return u'\x1b';
      case 0xDC:
        return u'\x1c';
      case 0xDD:
        return u'\x1d';
      case vk_space:
        return u' ';
      default:
        return std::nullopt;
    }
  }
  if (vk == vk_space) return u' ';
  if (vk >= '0' && vk <= '9') {
    // Indexed by the digit itself: Shift+2 picks element 2, the at sign.
    static constexpr char16_t shifted_digits[] = u")!@#$%^&*(";
    return shift ? shifted_digits[vk - '0'] : static_cast<char16_t>(vk);
  }
  // Keypad digits ignore Shift: 0x67 types 7 either way.
  if (vk >= 0x60 && vk <= 0x69) return static_cast<char16_t>(u'0' + (vk - 0x60));
  struct Pair {
    WPARAM vk;
    char16_t plain, shift;
  };
  static constexpr Pair pairs[] = {
      {0x6A, u'*', u'*'}, {0x6B, u'+', u'+'},  {0x6D, u'-', u'-'}, {0x6E, u'.', u'.'},
      {0x6F, u'/', u'/'}, {0xBA, u';', u':'},  {0xBB, u'=', u'+'}, {0xBC, u',', u'<'},
      {0xBD, u'-', u'_'}, {0xBE, u'.', u'>'},  {0xBF, u'/', u'?'}, {0xC0, u'`', u'~'},
      {0xDB, u'[', u'{'}, {0xDC, u'\\', u'|'}, {0xDD, u']', u'}'}, {0xDE, u'\'', u'"'},
  };
  for (const Pair& p : pairs) {
    if (p.vk == vk) return shift ? p.shift : p.plain;
  }
  return std::nullopt;
}

// The left or right variant (VK_LSHIFT ... VK_RMENU) of a Shift, Ctrl or Alt
// key message, told apart by scan code and extended flag; 0 for other keys.
WPARAM sided_modifier(const MSG& msg) {
  // Reads the scan code from bits 16 to 23 and the extended flag from bit 24. Shift needs the scan
  // code because the right Shift, 0x36, does not carry the extended flag.
  auto scan = (static_cast<std::uint32_t>(msg.lParam) >> 16) & 0xFF;
  bool extended = (static_cast<std::uint32_t>(msg.lParam) >> 24) & 1;
  if (msg.wParam == vk_shift) return scan == 0x36 ? 0xA1 : 0xA0;
  if (msg.wParam == vk_control) return extended ? 0xA3 : 0xA2;
  if (msg.wParam == vk_menu) return extended ? 0xA5 : 0xA4;
  return 0;
}

// Keeps the thread's keyboard state as Windows does: when a key message is
// removed from the queue. Shift, Ctrl and Alt stay down while either side is.
void track_keys(ThreadQueue& q, const MSG& msg) {
  // Keeps the index inside the 256 entries of key_down.
  if (msg.wParam > 0xFF) return;
  bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
  bool up = msg.message == WM_KEYUP || msg.message == WM_SYSKEYUP;
  if (!down && !up) return;
  // Taken before the entry is overwritten, so that auto-repeat of a held Caps Lock does not toggle
  // it again.
  bool was_down = q.key_down[msg.wParam];
  q.key_down[msg.wParam] = down;
  if (WPARAM side = sided_modifier(msg); side != 0) {
    q.key_down[side] = down;
    // For example 0xA0 ^ 1 is 0xA1. If the left Shift is released while the right is held, 0xA0
    // goes up, 0xA1 is still down, and so the general entry 0x10 stays down.
    WPARAM other = side ^ 1;  // the variants come in left/right pairs
    q.key_down[msg.wParam] = down || q.key_down[other];
  }
  if (down && !was_down && msg.wParam == vk_capital) q.caps_lock = !q.caps_lock;
}

}  // namespace

// The language runs the initialiser once, even when several threads make the first call together.
State& state() {
  static State* s = new State();  // lives to the end: windows may outlive static destruction order
  return *s;
}

HWND handle_of(std::uintptr_t id) {
  return reinterpret_cast<HWND>(id);
}

LONG clamp_long(std::int64_t value) {
  return static_cast<LONG>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// Masking first keeps a negative low value out of the high word: -1 and 5 give 0x0005FFFF. A
// reader of coordinates must sign-extend each word.
LPARAM word_pair(std::int64_t low, std::int64_t high) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) |
                             static_cast<std::uint32_t>(low & 0xFFFF));
}

// The mutex is not recursive and set_focus locks it, so it has to be released first.
void drop_focus(HWND window) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  bool focused = s.focus == window;
  lock.unlock();
  if (focused) set_focus(nullptr);
}

// Map nodes do not move, so the pointer lasts until the record is erased. That can happen whenever
// the mutex is free, so callers look the window up again after sending a message.
WindowRecord* find(State& s, HWND window) {
  auto it = s.windows.find(reinterpret_cast<std::uintptr_t>(window));
  return it == s.windows.end() ? nullptr : &it->second;
}

// Call without the mutex held. An unknown window gives 0, which CreateWindowExW reads as a refusal
// when the message is WM_NCCREATE.
LRESULT send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  State& s = state();
  WNDPROC proc = nullptr;
  {
    std::lock_guard lock(s.mutex);
    WindowRecord* w = find(s, window);
    if (w == nullptr) return 0;
    proc = w->proc;
    // Logged before the procedure runs, so messages it sends in turn come after the one that
    // caused them. The log keeps the latest 100000.
    s.delivered.push_back({window, message, wparam, lparam});
    if (s.delivered.size() > 100000) s.delivered.pop_front();
  }
  return proc(window, message, wparam, lparam);
}

// The message goes to the thread that created the window, whichever thread calls. It locks the
// mutex itself, so callers must have released it.
bool post(HWND window, UINT message, WPARAM wparam, LPARAM lparam, Lane lane) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WindowRecord* w = find(s, window);
  if (w == nullptr) return false;
  ThreadQueue& q = s.queues[w->thread];
  // The time and mouse position are those of posting, not of retrieval.
  MSG msg{window, message, wparam, lparam, now_ms(), s.mouse};
  (lane == Lane::Posted ? q.posted : q.input).push_back(msg);
  return true;
}

// A thick frame adds a border on all four sides, a caption adds height at the top. WS_CAPTION
// covers more than one bit, so all of them must be set. With both styles at 96 DPI the frame is 8,
// 31, 8, 8.
Frame frame_for(DWORD style, UINT dpi) {
  LONG border = (style & WS_THICKFRAME) ? scale(8, dpi) : 0;
  LONG caption = (style & WS_CAPTION) == WS_CAPTION ? scale(23, dpi) : 0;
  return {border, border + caption, border, border};
}

POINT client_of(const WindowRecord& window) {
  Frame f = frame_for(window.style, window.dpi);
  // Computed in 64 bits because far-apart edges would overflow a LONG. A window smaller than its
  // frame has a client size of 0, not a negative one.
  std::int64_t width = std::int64_t{window.rect.right} - window.rect.left - f.left - f.right;
  std::int64_t height = std::int64_t{window.rect.bottom} - window.rect.top - f.top - f.bottom;
  return {clamp_long(std::max<std::int64_t>(width, 0)), clamp_long(std::max<std::int64_t>(height, 0))};
}

// Updates the record and tells the program, but makes no x11 call; SetWindowPos is the path that
// also resizes the X window.
void resize_client(HWND window, LONG width, LONG height) {
  State& s = state();
  POINT client{};
  {
    std::lock_guard lock(s.mutex);
    WindowRecord* w = find(s, window);
    if (w == nullptr) return;
    POINT before = client_of(*w);
    Frame f = frame_for(w->style, w->dpi);
    w->rect.right = clamp_long(std::int64_t{w->rect.left} + f.left + std::max<LONG>(width, 0) + f.right);
    w->rect.bottom = clamp_long(std::int64_t{w->rect.top} + f.top + std::max<LONG>(height, 0) + f.bottom);
    // Measured again instead of using the arguments, because clamping may have changed the result.
    client = client_of(*w);
    // A minimised window still takes the new size, and hears of it from ShowWindow when it is
    // restored.
    if (w->iconic || (client.x == before.x && client.y == before.y)) return;
  }
  send(window, WM_SIZE, SIZE_RESTORED, word_pair(client.x, client.y));
}

void set_focus(HWND window) {
  State& s = state();
  HWND old = nullptr;
  {
    std::lock_guard lock(s.mutex);
    // Ends recursion: the new focus is stored before any message goes out, so a handler that sets
    // the same focus again returns here.
    if (s.focus == window) return;
    old = s.focus;
    s.focus = window;
  }
  // The window losing the focus is told first, and each side is given the other's handle. If a
  // handler destroys the other window, send finds no record and does nothing.
  if (old != nullptr) {
    send(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(window));
    send(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
  }
  if (window != nullptr) {
    send(window, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
    send(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  }
}

std::string to_utf8(const char16_t* text, std::size_t length) {
  std::string out;
  // Appends one code point as one to four bytes: U+00E9 becomes C3 A9.
  auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t u = text[i];
    // Joins a surrogate pair, checking the length before looking at the second unit. D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra increment skips the second
    // unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character takes its
      // place.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// Null gives an empty string; other text must end with a zero unit.
std::u16string copy_wide(LPCWSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

}  // namespace win32_standin

using namespace win32_standin;

// Null is refused as a value because it marks the setting as not yet made.
BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (value == nullptr || s.awareness != nullptr) return FALSE;  // set once per process
  s.awareness = value;
  return TRUE;
}

// The DPI of a display takes precedence over the one stored in the state.
UINT WINAPI GetDpiForSystem() {
  if (std::optional<UINT> dpi = x11::display_dpi()) return *dpi;
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.system_dpi;
}

UINT WINAPI GetDpiForWindow(HWND hwnd) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WindowRecord* w = find(s, hwnd);
  return w == nullptr ? 0 : w->dpi;
}

// Turns a client rectangle into the outer one in place, with the same frame_for that client_of
// uses. Without a menu, 0, 0, 640, 480 with thick frame and caption at 96 DPI becomes -8, -31,
// 648, 488.
BOOL WINAPI AdjustWindowRectExForDpi(RECT* lpRect, DWORD dwStyle, BOOL bMenu, DWORD, UINT dpi) {
  if (lpRect == nullptr || dpi == 0) return FALSE;
  Frame f = frame_for(dwStyle, dpi);
  lpRect->left = clamp_long(std::int64_t{lpRect->left} - f.left);
  lpRect->top = clamp_long(std::int64_t{lpRect->top} - f.top - (bMenu ? scale(20, dpi) : 0));
  lpRect->right = clamp_long(std::int64_t{lpRect->right} + f.right);
  lpRect->bottom = clamp_long(std::int64_t{lpRect->bottom} + f.bottom);
  return TRUE;
}

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
  if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) || lpwcx->lpfnWndProc == nullptr ||
      lpwcx->lpszClassName == nullptr || lpwcx->lpszClassName[0] == 0) {
    return 0;
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::u16string name(lpwcx->lpszClassName);
  for (const ClassRecord& c : s.classes) {
    if (c.name == name) return 0;  // already registered
  }
  s.classes.push_back({name, lpwcx->lpfnWndProc});
  // The atom is 0xC000 plus the index in s.classes, and CreateWindowExW turns it back into that
  // index, so entries must keep their places.
  return static_cast<ATOM>(0xC000 + s.classes.size() - 1);
}

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
  if (hInstance == nullptr && lpCursorName == IDC_ARROW)
    return reinterpret_cast<HCURSOR>(std::uintptr_t{0x10003});
  return nullptr;
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND, HMENU, HINSTANCE, LPVOID) {
  std::optional<UINT> display_dpi = x11::display_dpi();
  State& s = state();
  HWND window = nullptr;
  {
    std::lock_guard lock(s.mutex);
    // Fails one attempt: clearing the flag lets the next creation go ahead.
    if (s.fail_next_creation) {
      s.fail_next_creation = false;
      return nullptr;
    }
    const ClassRecord* cls = nullptr;
    // The class argument is either an atom or a pointer to a name. Values up to 0xFFFF that match
    // no registered atom are not read as pointers and end in a null return.
    auto atom = reinterpret_cast<std::uintptr_t>(lpClassName);
    if (atom >= 0xC000 && atom < 0xC000 + s.classes.size()) {
      cls = &s.classes[atom - 0xC000];
    } else if (atom > 0xFFFF) {
      for (const ClassRecord& c : s.classes) {
        if (c.name == lpClassName) cls = &c;
      }
    }
    if (cls == nullptr) return nullptr;
    WindowRecord w;
    w.thread = std::this_thread::get_id();
    w.proc = cls->proc;
    w.title = copy_wide(lpWindowName);
    w.style = dwStyle;
    w.dpi = display_dpi.value_or(s.system_dpi);
    // A default X decides both coordinates, and a default width decides both sizes; Y and nHeight
    // are then ignored.
    LONG x = X == CW_USEDEFAULT ? 100 : X;
    LONG y = X == CW_USEDEFAULT ? 100 : Y;
    LONG width = nWidth == CW_USEDEFAULT ? 640 : std::max(nWidth, 0);
    LONG height = nWidth == CW_USEDEFAULT ? 480 : std::max(nHeight, 0);
    w.rect = {x, y, clamp_long(std::int64_t{x} + width), clamp_long(std::int64_t{y} + height)};
    std::uintptr_t id = s.next_window;
    s.next_window += 2;
    // The record has to be in the table before WM_NCCREATE, because send finds the window
    // procedure there.
    s.windows.emplace(id, w);
    // Creates the thread's queue if it has none yet.
    s.queues[w.thread];
    window = handle_of(id);
  }
  // A refusal here ends creation before WM_CREATE, so the window gets WM_NCDESTROY but no
  // WM_DESTROY, and the record is erased directly.
  if (send(window, WM_NCCREATE, 0, 0) == FALSE) {
    send(window, WM_NCDESTROY, 0, 0);
    std::lock_guard lock(s.mutex);
    s.windows.erase(reinterpret_cast<std::uintptr_t>(window));
    return nullptr;
  }
  // From here on the program may have set things up in WM_CREATE, so failure takes the full
  // DestroyWindow path and its WM_DESTROY.
  if (send(window, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(window);
    return nullptr;
  }
  POINT client{};
  std::u16string title;
  {
    std::lock_guard lock(s.mutex);
    // Looked up afresh because the handlers may have resized or renamed the window.
    WindowRecord* w = find(s, window);
    if (w == nullptr) return nullptr;  // destroyed while being created
    client = client_of(*w);
    title = w->title;
  }
  x11::create(window, client.x, client.y, title);
  send(window, WM_SIZE, SIZE_RESTORED, word_pair(client.x, client.y));
  // The window created last becomes the target of SIGINT and SIGTERM. Installing again also
  // restores handlers that an earlier signal had reset.
  install_signal_handlers(window);
  return window;
}

// Returns whether the window was visible before, not whether the call worked. Changes are decided
// under the mutex and the messages go out after it is released.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
  State& s = state();
  bool was_visible = false, newly_visible = false, restore = false, minimise = false;
  {
    std::lock_guard lock(s.mutex);
    WindowRecord* w = find(s, hWnd);
    if (w == nullptr) return FALSE;
    was_visible = w->visible;
    if (nCmdShow == SW_HIDE) {
      w->visible = false;
    } else {
      newly_visible = !w->visible;
      w->visible = true;
      // A minimised window still counts as visible. Testing iconic as well means that minimising
      // twice sends one WM_SIZE.
      if ((nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED) && !w->iconic) {
        w->iconic = true;
        minimise = true;
      } else if ((nCmdShow == SW_RESTORE || nCmdShow == SW_SHOWNORMAL) && w->iconic) {
        w->iconic = false;
        restore = true;
      }
    }
  }
  x11::show(hWnd, nCmdShow != SW_HIDE, nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED);
  if (nCmdShow == SW_HIDE) {
    if (was_visible) send(hWnd, WM_SHOWWINDOW, FALSE, 0);
    drop_focus(hWnd);
    return was_visible;
  }
  if (newly_visible) send(hWnd, WM_SHOWWINDOW, TRUE, 0);
  if (minimise) {
    send(hWnd, WM_SIZE, SIZE_MINIMIZED, 0);
    drop_focus(hWnd);  // minimising activates another application
    return was_visible;
  }
  if (restore) {
    POINT client{};
    {
      std::lock_guard lock(s.mutex);
      // The WM_SHOWWINDOW handler may have destroyed the window, so the earlier pointer cannot be
      // used.
      WindowRecord* w = find(s, hWnd);
      if (w == nullptr) return was_visible;
      client = client_of(*w);
    }
    send(hWnd, WM_SIZE, SIZE_RESTORED, word_pair(client.x, client.y));
  }
  if (nCmdShow != SW_SHOWMINIMIZED) set_focus(hWnd);  // these commands activate the window
  return was_visible;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  State& s = state();
  bool resized = false, activate = false;
  POINT client{};
  {
    std::lock_guard lock(s.mutex);
    WindowRecord* w = find(s, hWnd);
    if (w == nullptr) return FALSE;
    // The SWP_NO flags each switch a part off. Topmost is all that is kept of the stacking order,
    // so other values of hWndInsertAfter change nothing.
    if (!(uFlags & SWP_NOZORDER)) {
      if (hWndInsertAfter == HWND_TOPMOST) w->topmost = true;
      if (hWndInsertAfter == HWND_NOTOPMOST) w->topmost = false;
    }
    POINT before = client_of(*w);
    // Moving comes before sizing: it carries the old width and height to the new corner, and the
    // sizing step then measures from that corner.
    if (!(uFlags & SWP_NOMOVE)) {
      std::int64_t width = std::int64_t{w->rect.right} - w->rect.left;
      std::int64_t height = std::int64_t{w->rect.bottom} - w->rect.top;
      w->rect = {X, Y, clamp_long(X + width), clamp_long(Y + height)};
    }
    if (!(uFlags & SWP_NOSIZE)) {
      w->rect.right = clamp_long(std::int64_t{w->rect.left} + std::max(cx, 0));
      w->rect.bottom = clamp_long(std::int64_t{w->rect.top} + std::max(cy, 0));
    }
    client = client_of(*w);
    // Compares client sizes, so a plain move sends no WM_SIZE.
    resized = !w->iconic && (client.x != before.x || client.y != before.y);
    activate = !(uFlags & SWP_NOACTIVATE) && w->visible && !w->iconic;
  }
  if (resized) {
    // The X window is resized ahead of WM_SIZE, since a program may draw while handling that
    // message.
    x11::resize(hWnd, client.x, client.y);
    send(hWnd, WM_SIZE, SIZE_RESTORED, word_pair(client.x, client.y));
  }
  if (activate) set_focus(hWnd);
  return TRUE;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (find(s, hWnd) == nullptr) return FALSE;
  }
  set_focus(hWnd);
  return TRUE;
}

BOOL WINAPI IsIconic(HWND hWnd) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WindowRecord* w = find(s, hWnd);
  return w != nullptr && w->iconic;
}

BOOL WINAPI GetClientRect(HWND hWnd, RECT* lpRect) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WindowRecord* w = find(s, hWnd);
  if (w == nullptr || lpRect == nullptr) return FALSE;
  // The record keeps the rectangle for restoring, but a minimised window shows no client area.
  POINT client = w->iconic ? POINT{0, 0} : client_of(*w);
  *lpRect = RECT{0, 0, client.x, client.y};
  return TRUE;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
  State& s = state();
  bool captured = false, focused = false, visible = false;
  {
    std::lock_guard lock(s.mutex);
    WindowRecord* w = find(s, hWnd);
    // As on Windows, a thread cannot destroy a window that another thread created.
    if (w == nullptr || w->thread != std::this_thread::get_id()) return FALSE;
    captured = s.capture == hWnd;
    // Cleared before any message goes out, so handlers that query or release the capture find it
    // gone.
    if (captured) s.capture = nullptr;
    focused = s.focus == hWnd;
    visible = w->visible;
    w->visible = false;
  }
  if (captured) send(hWnd, WM_CAPTURECHANGED, 0, 0);
  if (visible) send(hWnd, WM_SHOWWINDOW, FALSE, 0);
  if (focused) set_focus(nullptr);
  // The record stays in the table through both messages because send needs it; the X window and
  // then the record go afterwards.
  send(hWnd, WM_DESTROY, 0, 0);
  send(hWnd, WM_NCDESTROY, 0, 0);
  x11::destroy(hWnd);
  std::lock_guard lock(s.mutex);
  // The mutex was free while handlers ran, and one of them may have completed a nested
  // DestroyWindow; then nothing is left to do.
  auto it = s.windows.find(reinterpret_cast<std::uintptr_t>(hWnd));
  if (it == s.windows.end()) return TRUE;
  ThreadQueue& q = s.queues[it->second.thread];
  // The window's messages still queued go with it.
  auto for_window = [hWnd](const MSG& m) { return m.hwnd == hWnd; };
  std::erase_if(q.posted, for_window);
  std::erase_if(q.input, for_window);
  s.windows.erase(it);
  return TRUE;
}

BOOL WINAPI PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) return FALSE;
  // Both calls come before the lock because they can post messages, and post locks the same mutex.
  // What they add can be returned by this very call.
  deliver_signal();
  x11::pump();
  State& s = state();
  std::lock_guard lock(s.mutex);
  ThreadQueue& q = s.queues[std::this_thread::get_id()];
  // Searches the posted lane before the input lane and takes the first match; messages the filter
  // skips keep their places.
  for (std::deque<MSG>* lane : {&q.posted, &q.input}) {
    auto it = std::find_if(lane->begin(), lane->end(),
                           [&](const MSG& m) { return matches(m, hWnd, wMsgFilterMin, wMsgFilterMax); });
    if (it == lane->end()) continue;
    *lpMsg = *it;
    if (wRemoveMsg & PM_REMOVE) {
      lane->erase(it);
      // Key state follows removal, so a peek without PM_REMOVE leaves it unchanged, and
      // TranslateMessage sees Shift as it was for this message, not for later ones.
      track_keys(q, *lpMsg);
    }
    return TRUE;
  }
  bool quit_wanted =
      (wMsgFilterMin == 0 && wMsgFilterMax == 0) || (WM_QUIT >= wMsgFilterMin && WM_QUIT <= wMsgFilterMax);
  // Quit is a flag looked at after both lanes, so matching messages that are still queued come
  // first. The window filter does not hold it back.
  if (q.quit && quit_wanted) {
    *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, now_ms(), s.mouse};
    if (wRemoveMsg & PM_REMOVE) q.quit = false;
    return TRUE;
  }
  return FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
  if (lpMsg == nullptr) return FALSE;
  if (lpMsg->message < key_message_first || lpMsg->message > key_message_last) return FALSE;
  // Releases and character messages post nothing; the result is TRUE for a release and FALSE for a
  // character.
  if (lpMsg->message != WM_KEYDOWN && lpMsg->message != WM_SYSKEYDOWN) {
    return lpMsg->message == WM_KEYUP || lpMsg->message == WM_SYSKEYUP;
  }
  UINT message = lpMsg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
  // A window on a display types what the server's keyboard layout gives.
  if (std::optional<std::u16string> text = x11::take_text(lpMsg->hwnd)) {
    // Each UTF-16 unit becomes its own message, so a character outside the basic plane arrives as
    // two. Empty text also returns here without trying the US layout.
    for (char16_t unit : *text) post(lpMsg->hwnd, message, unit, lpMsg->lParam, Lane::Posted);
    return TRUE;
  }
  State& s = state();
  std::optional<char16_t> c;
  {
    std::lock_guard lock(s.mutex);
    // Relies on the key state from track_keys, so the message must have been removed by
    // PeekMessageW on this same thread.
    c = us_character(s.queues[std::this_thread::get_id()], lpMsg->wParam);
  }
  if (c) post(lpMsg->hwnd, message, *c, lpMsg->lParam, Lane::Posted);
  return TRUE;
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
  // Messages without a window, such as WM_QUIT, have no procedure to go to.
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
  return send(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_NCCREATE:
      // CreateWindowExW takes 0 as a refusal, so the default result would stop every window that
      // passes this message on.
      return TRUE;
    case WM_CLOSE:
      // Destroying the window does not end the message loop; for that the program calls
      // PostQuitMessage, usually on WM_DESTROY.
      DestroyWindow(hWnd);
      return 0;
    case WM_SETTEXT: {
      std::u16string title = copy_wide(reinterpret_cast<LPCWSTR>(lParam));
      {
        State& s = state();
        std::lock_guard lock(s.mutex);
        WindowRecord* w = find(s, hWnd);
        if (w == nullptr) return FALSE;
        w->title = title;
      }
      x11::set_title(hWnd, title);
      return TRUE;
    }
    case WM_SYSKEYDOWN: {
      // Alt+F4 (the context code, bit 29, says Alt is down) closes the window.
      bool alt = (static_cast<std::uint64_t>(lParam) >> 29) & 1;
      // Goes through WM_SYSCOMMAND and then WM_CLOSE, so the program can intercept the close at
      // either step.
      if (((lParam >> 16) & 0xFF) == 0x3E && alt) send(hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
      return 0;
    }
    case WM_SYSCOMMAND:
      // Windows keeps the low four bits for its own use, so 0xF063 still counts as SC_CLOSE,
      // 0xF060.
      if ((wParam & 0xFFF0) == SC_CLOSE) send(hWnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    default:
      return 0;
  }
}

void WINAPI PostQuitMessage(int nExitCode) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ThreadQueue& q = s.queues[std::this_thread::get_id()];
  // Marks the calling thread's queue; a second call before WM_QUIT is removed replaces the exit
  // code.
  q.quit = true;
  q.quit_code = nExitCode;
}

HWND WINAPI SetCapture(HWND hWnd) {
  State& s = state();
  HWND previous = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (find(s, hWnd) == nullptr) return nullptr;
    previous = s.capture;
    s.capture = hWnd;
  }
  // The old owner is told after the change. A window that captures again while it has the capture
  // gets no message.
  if (previous != nullptr && previous != hWnd)
    send(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hWnd));
  return previous;
}

BOOL WINAPI ReleaseCapture() {
  State& s = state();
  HWND previous = nullptr;
  {
    std::lock_guard lock(s.mutex);
    previous = s.capture;
    // Cleared before the message is sent, so a handler that calls ReleaseCapture again finds
    // nothing to release.
    s.capture = nullptr;
  }
  if (previous != nullptr) send(previous, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (find(s, hWnd) == nullptr) return FALSE;
  }
  // The title changes when the window procedure passes WM_SETTEXT on to DefWindowProcW; a
  // procedure that keeps the message to itself leaves the title as it was.
  return send(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

// Does not wait for anyone: the box is written to stderr and recorded for tests, and the answer is
// IDOK whatever buttons uType asks for.
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::u16string text = copy_wide(lpText);
  // As on Windows, a null caption means Error, while an empty one stays empty.
  std::u16string caption = lpCaption == nullptr ? std::u16string(u"Error") : std::u16string(lpCaption);
  test::MessageBox box{hWnd, to_utf8(text.data(), text.size()), to_utf8(caption.data(), caption.size()),
                       uType};
  std::string line = box.caption + ": " + box.text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.boxes.push_back(std::move(box));
  return IDOK;
}
