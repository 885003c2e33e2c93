// The stand-in behaves as the Windows operations it replaces, where the
// platform relies on it.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "win32_standin/test.hpp"
#include "win32_standin/windows.hpp"

namespace {

namespace st = win32_standin::test;

// Answers for the window procedure under test; others go to the default.
LRESULT nccreate_answer = TRUE;
LRESULT create_answer = 0;

// Two messages are answered without reaching the default, so a test can refuse creation: FALSE for
// WM_NCCREATE or -1 for WM_CREATE. Both answers are globals that SetUp puts back, because a
// changed answer would make the next test's windows fail.
LRESULT CALLBACK test_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_NCCREATE) return nccreate_answer;
  if (m == WM_CREATE) return create_answer;
  return DefWindowProcW(w, m, wp, lp);
}

// Filters the delivery log down to one window, keeping the order. A test stores the log's size as
// a mark before an action and passes it as the start, so that it sees just what the action caused.
// A start at or past the end gives an empty list.
std::vector<UINT> messages_to(HWND window, std::size_t from = 0) {
  std::vector<UINT> out;
  std::vector<st::Delivered> all = st::delivered();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].window == window) out.push_back(all[i].message);
  }
  return out;
}

// The parts of a queued message that the tests compare, copied out because the loop below reuses
// one MSG for each message.
struct Taken {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

// Removes every waiting message without dispatching it.
std::vector<Taken> take_all() {
  std::vector<Taken> out;
  MSG msg{};
  // No window and a 0 to 0 range mean no filter. WM_QUIT is taken like the others and does not
  // stop the loop, which ends when nothing is waiting.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    out.push_back({msg.hwnd, msg.message, msg.wParam, msg.lParam});
  return out;
}

// Removes, translates and dispatches every waiting message; returns the
// characters that translation made (WM_CHAR and WM_SYSCHAR).
std::u16string pump_chars(bool* system_chars = nullptr) {
  std::u16string chars;
  MSG msg{};
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // TranslateMessage puts the character in the queue, so it is collected on a later turn of this
    // loop and not on the turn of its key message.
    if (msg.message == WM_CHAR || msg.message == WM_SYSCHAR) {
      chars += static_cast<char16_t>(msg.wParam);
      // Holds the kind of the last character alone, and stays as the caller set it when no
      // character came.
      if (system_chars != nullptr) *system_chars = msg.message == WM_SYSCHAR;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return chars;
}

class Standin : public testing::Test {
 protected:
  void SetUp() override {
    // Must come before the registration below: a class name still registered from an earlier test
    // would make RegisterClassExW return 0.
    st::reset();
    st::set_real_sleep(false);
    nccreate_answer = TRUE;
    create_answer = 0;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = test_proc;
    wc.lpszClassName = u"Test";
    ASSERT_NE(RegisterClassExW(&wc), 0);
  }
  void TearDown() override { st::reset(); }

  // Sizes are those of the whole window. At 96 DPI the frame takes 16 across and 39 down, so the
  // default 816 by 639 leaves a client area of 800 by 600.
  HWND create(int width = 816, int height = 639) {
    return CreateWindowExW(0, u"Test", u"title", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, width,
                           height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
};

TEST_F(Standin, LifecycleMessagesInOrder) {
  HWND w = create();
  ASSERT_NE(w, nullptr);
  // No message loop has run yet: creation calls the window procedure directly, and the log shows
  // those calls too.
  EXPECT_EQ(messages_to(w), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE}));
  std::vector<st::Delivered> d = st::delivered();
  EXPECT_EQ(d.back().lparam, (600 << 16) | 800) << "the first size is the client area";
  std::size_t mark = st::delivered().size();
  ShowWindow(w, SW_SHOW);
  // Showing the window also activates it and gives it the focus, which is why bringing it to the
  // front further down has nothing left to report.
  EXPECT_EQ(messages_to(w, mark), (std::vector<UINT>{WM_SHOWWINDOW, WM_ACTIVATE, WM_SETFOCUS}));
  mark = st::delivered().size();
  SetForegroundWindow(w);
  SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_TRUE(st::is_topmost(w));
  SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_FALSE(st::is_topmost(w));
  EXPECT_TRUE(messages_to(w, mark).empty()) << "already in front, and neither moved nor sized";
  mark = st::delivered().size();
  EXPECT_TRUE(DestroyWindow(w));
  // The window is hidden and loses activation and focus before WM_DESTROY. WM_NCDESTROY is the
  // last message, and after it the handle is dead: a second DestroyWindow fails and the DPI reads
  // as 0.
  EXPECT_EQ(messages_to(w, mark),
            (std::vector<UINT>{WM_SHOWWINDOW, WM_ACTIVATE, WM_KILLFOCUS, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(st::is_window(w));
  EXPECT_FALSE(DestroyWindow(w));
  EXPECT_EQ(GetDpiForWindow(w), 0u);
}

TEST_F(Standin, CreationFailures) {
  EXPECT_EQ(CreateWindowExW(0, u"Missing", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  st::fail_next_window_creation();
  EXPECT_EQ(create(), nullptr);
  EXPECT_NE(create(), nullptr) << "only the next one fails";
  nccreate_answer = FALSE;
  EXPECT_EQ(create(), nullptr);
  nccreate_answer = TRUE;
  // The window exists by the time WM_CREATE is answered, so -1 has to take it down again with the
  // usual destroy messages.
  create_answer = -1;
  std::size_t mark = st::delivered().size();
  EXPECT_EQ(create(), nullptr);
  std::vector<st::Delivered> d = st::delivered();
  // The four are WM_NCCREATE, WM_CREATE, WM_DESTROY and WM_NCDESTROY. The check also keeps the
  // index from the end below within the log.
  ASSERT_GE(d.size(), mark + 4);
  EXPECT_EQ(d.back().message, static_cast<UINT>(WM_NCDESTROY));
  EXPECT_EQ(d[d.size() - 2].message, static_cast<UINT>(WM_DESTROY));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = test_proc;
  wc.lpszClassName = u"Test";
  EXPECT_EQ(RegisterClassExW(&wc), 0) << "registered twice";
  // The name changes along with the procedure, so that the refusal cannot come from the duplicate
  // name.
  wc.lpfnWndProc = nullptr;
  wc.lpszClassName = u"Other";
  EXPECT_EQ(RegisterClassExW(&wc), 0) << "no window procedure";
}

TEST_F(Standin, PostedBeforeInputAndQuitLast) {
  HWND w = create();
  take_all();
  // Quit is requested first and the key is pressed before the post, so the order expected below is
  // the reverse of the order of the calls.
  PostQuitMessage(7);
  st::key_down(w, 0x1E);
  st::post_message(w, WM_NULL + 0x400, 1, 2);
  MSG peek{};
  // The filter finds the key behind the posted message, and PM_NOREMOVE leaves it there: all three
  // messages are still taken afterwards.
  EXPECT_TRUE(PeekMessageW(&peek, nullptr, WM_KEYDOWN, WM_KEYDOWN, PM_NOREMOVE));
  EXPECT_EQ(peek.message, static_cast<UINT>(WM_KEYDOWN));
  std::vector<Taken> taken = take_all();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].message, 0x400u);
  EXPECT_EQ(taken[1].message, static_cast<UINT>(WM_KEYDOWN));
  EXPECT_EQ(taken[2].message, static_cast<UINT>(WM_QUIT));
  // WM_QUIT belongs to the thread and not to a window. Its wParam is the exit code given to
  // PostQuitMessage.
  EXPECT_EQ(taken[2].window, nullptr);
  EXPECT_EQ(taken[2].wparam, 7u);
  EXPECT_EQ(st::queued_messages(), 0u);
}

// The rows are one typing session: keys left down by a row still count in the later ones, so their
// order matters.
TEST_F(Standin, KeyMessageLayouts) {
  HWND w = create();
  take_all();
  struct Case {
    const char* what;
    std::uint8_t scan;
    bool extended, down;
    UINT message;
    WPARAM vk;
    std::uint32_t lparam;
  };
  // Bits 0 to 15 are the repeat count, 16 to 23 the scan code, 24 the extended flag, 29 Alt held,
  // 30 down before, 31 released. F4 up with Alt is 0xE03E0001: bits 31, 30 and 29, scan 0x3E,
  // count 1. The second A press has bit 30 because no release came between. In the last row right
  // Ctrl is still down, which turns the Alt press into a plain WM_KEYDOWN though bit 29 stays set.
  const Case cases[] = {
      {"A down", 0x1E, false, true, WM_KEYDOWN, 'A', 0x001E0001},
      {"A repeat", 0x1E, false, true, WM_KEYDOWN, 'A', 0x401E0001},
      {"A up", 0x1E, false, false, WM_KEYUP, 'A', 0xC01E0001},
      {"arrow up, extended", 0x48, true, true, WM_KEYDOWN, 0x26, 0x01480001},
      {"arrow up released", 0x48, true, false, WM_KEYUP, 0x26, 0xC1480001},
      {"F10 is a system key", 0x44, false, true, WM_SYSKEYDOWN, 0x79, 0x00440001},
      {"F10 up", 0x44, false, false, WM_SYSKEYUP, 0x79, 0xC0440001},
      {"Alt down", 0x38, false, true, WM_SYSKEYDOWN, 0x12, 0x20380001},
      {"F4 with Alt", 0x3E, false, true, WM_SYSKEYDOWN, 0x73, 0x203E0001},
      {"F4 up with Alt", 0x3E, false, false, WM_SYSKEYUP, 0x73, 0xE03E0001},
      {"Alt up", 0x38, false, false, WM_SYSKEYUP, 0x12, 0xE0380001},
      {"right Ctrl", 0x1D, true, true, WM_KEYDOWN, 0x11, 0x011D0001},
      {"Alt with Ctrl held", 0x38, true, true, WM_KEYDOWN, 0x12, 0x21380001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.down) {
      st::key_down(w, c.scan, c.extended);
    } else {
      st::key_up(w, c.scan, c.extended);
    }
    // Nothing is translated here, so a key event leaves exactly one message and no character
    // beside it.
    std::vector<Taken> taken = take_all();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].window, w);
    EXPECT_EQ(taken[0].message, c.message);
    EXPECT_EQ(taken[0].wparam, c.vk);
    // Narrowed to 32 bits so that a value with bit 31 set compares equal however wide or signed
    // LPARAM is.
    EXPECT_EQ(static_cast<std::uint32_t>(taken[0].lparam), c.lparam);
  }
}

TEST_F(Standin, TranslationOnAUsKeyboard) {
  HWND w = create();
  take_all();
  // Only queues the press and the release; characters appear when pump_chars translates them.
  auto tap = [w](std::uint8_t scan, bool extended = false) {
    st::key_down(w, scan, extended);
    st::key_up(w, scan, extended);
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> held;  // pressed first, released last
    std::uint8_t scan;
    bool extended;
    std::u16string chars;
  };
  // Ctrl with a letter gives the letter's place in the alphabet: A is 1 and Z is 26, or 0x1A. The
  // keypad digit row presses no Num Lock first, so it relies on Num Lock being on after a reset.
  const Case cases[] = {
      {"letter", {}, 0x1E, false, u"a"},
      {"shifted letter", {0x2A}, 0x1E, false, u"A"},
      {"right shift", {0x36}, 0x2C, false, u"Z"},
      {"control letter", {0x1D}, 0x1E, false, u"\x01"},
      {"control Z", {0x1D}, 0x2C, false, u"\x1a"},
      {"digit", {}, 0x02, false, u"1"},
      {"shifted digit", {0x2A}, 0x0A, false, u"("},
      {"semicolon and colon", {0x2A}, 0x27, false, u":"},
      {"quote", {}, 0x28, false, u"'"},
      {"backquote", {0x2A}, 0x29, false, u"~"},
      {"Enter", {}, 0x1C, false, u"\r"},
      {"keypad Enter", {}, 0x1C, true, u"\r"},
      {"Tab", {}, 0x0F, false, u"\t"},
      {"Backspace", {}, 0x0E, false, u"\b"},
      {"Escape", {}, 0x01, false, u"\x1b"},
      {"keypad digit with Num Lock on", {}, 0x47, false, u"7"},
      {"keypad divide", {}, 0x35, true, u"/"},
      {"keypad multiply", {}, 0x37, false, u"*"},
      {"arrow", {}, 0x48, true, u""},
      {"F1", {}, 0x3B, false, u""},
      {"Ctrl+Alt is no character", {0x1D, 0x38}, 0x2D, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint8_t h : c.held) st::key_down(w, h);
    tap(c.scan, c.extended);
    // The modifiers are released before anything is translated. The character must therefore
    // follow the modifiers as they were at the key's place in the queue, not as they are when the
    // pump runs; otherwise the shifted rows would give plain letters.
    for (std::uint8_t h : c.held) st::key_up(w, h);
    EXPECT_EQ(pump_chars(), c.chars);
  }
  // Caps Lock toggles the letters' case, and Shift turns it back.
  tap(0x3A);
  tap(0x1E);
  st::key_down(w, 0x2A);
  tap(0x1E);
  st::key_up(w, 0x2A);
  // The second tap switches Caps Lock off again. The three letters are A with Caps Lock, a with
  // Caps Lock and Shift, and a with neither.
  tap(0x3A);
  tap(0x1E);
  EXPECT_EQ(pump_chars(), u"Aaa");
  // Num Lock off: the keypad keys move instead.
  tap(0x45, true);
  // The same key gave 7 in the table above; now it must give no character.
  tap(0x47);
  EXPECT_EQ(pump_chars(), u"");
  // Alt with a letter makes a system character.
  bool system = false;
  st::key_down(w, 0x38);
  tap(0x2D);
  st::key_up(w, 0x38);
  // The letter arrives as WM_SYSCHAR, which is what sets the flag. It stays lower case, since Alt
  // does not shift it.
  EXPECT_EQ(pump_chars(&system), u"x");
  EXPECT_TRUE(system);
}

// Both Shift keys (or both Ctrl keys) down and one released: the other still
// counts; releasing it too ends the modifier.
TEST_F(Standin, ModifiersStayDownWhileEitherSideIs) {
  HWND w = create();
  take_all();
  // Both parts are needed to name a side: the Shift keys have scan codes of their own, while the
  // Ctrl keys share 0x1D and differ in the extended flag alone.
  struct Side {
    std::uint8_t scan;
    bool extended;
  };
  struct Case {
    const char* what;
    Side first, second;
    std::u16string chars;  // A typed with the second still down, then after its release
  };
  // The control rows split the literal because a hex escape takes every hex digit that follows:
  // written as one, \x01a would be the single character 0x1A.
  const Case cases[] = {
      {"left Shift released first", {0x2A, false}, {0x36, false}, u"Aa"},
      {"right Shift released first", {0x36, false}, {0x2A, false}, u"Aa"},
      {"left Ctrl released first",
       {0x1D, false},
       {0x1D, true},
       u"\x01"
       u"a"},
      {"right Ctrl released first",
       {0x1D, true},
       {0x1D, false},
       u"\x01"
       u"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    st::key_down(w, c.first.scan, c.first.extended);
    st::key_down(w, c.second.scan, c.second.extended);
    st::key_up(w, c.first.scan, c.first.extended);
    // The first side is up and the second still down, so this A must come out modified. The A
    // after the next release must be plain.
    st::key_down(w, 0x1E);
    st::key_up(w, 0x1E);
    st::key_up(w, c.second.scan, c.second.extended);
    st::key_down(w, 0x1E);
    st::key_up(w, 0x1E);
    EXPECT_EQ(pump_chars(), c.chars);
  }
}

TEST_F(Standin, CharactersComeBeforeTheNextKey) {
  HWND w = create();
  take_all();
  // The release is already waiting when the press gets translated, so a character simply added at
  // the end of the queue would come after WM_KEYUP.
  st::key_down(w, 0x1E);
  st::key_up(w, 0x1E);
  std::vector<UINT> order;
  MSG msg{};
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    order.push_back(msg.message);
    TranslateMessage(&msg);
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_KEYDOWN, WM_CHAR, WM_KEYUP}));
}

TEST_F(Standin, MouseMessageLayouts) {
  HWND w = create();
  take_all();
  EXPECT_TRUE(st::mouse_move(w, 5, 6));
  st::mouse_button(w, st::Button::Left, true);
  st::mouse_button(w, st::Button::Right, true);
  st::mouse_button(w, st::Button::Left, false);
  st::wheel(w, -120);
  // The refused move posts nothing, which is why six messages and not seven are counted below.
  EXPECT_FALSE(st::mouse_move(w, -1, 6)) << "outside, not captured";
  SetCapture(w);
  // With the capture held, a point outside the client area is accepted and its coordinates may be
  // negative.
  EXPECT_TRUE(st::mouse_move(w, -1, -2));
  std::vector<Taken> t = take_all();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].message, static_cast<UINT>(WM_MOUSEMOVE));
  EXPECT_EQ(t[0].lparam, (6 << 16) | 5);
  EXPECT_EQ(t[1].message, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(t[1].wparam, static_cast<WPARAM>(MK_LBUTTON));
  EXPECT_EQ(t[2].message, static_cast<UINT>(WM_RBUTTONDOWN));
  EXPECT_EQ(t[2].wparam, static_cast<WPARAM>(MK_LBUTTON | MK_RBUTTON));
  EXPECT_EQ(t[3].message, static_cast<UINT>(WM_LBUTTONUP));
  EXPECT_EQ(t[3].wparam, static_cast<WPARAM>(MK_RBUTTON)) << "the released button is no longer in the flags";
  EXPECT_EQ(t[4].message, static_cast<UINT>(WM_MOUSEWHEEL));
  // The upper word is the wheel distance as a signed 16-bit number: -120 is 0x10000 - 0x78 =
  // 0xFF88. The lower word has the buttons still held, here the right one.
  EXPECT_EQ(t[4].wparam, (WPARAM{0xFF88} << 16) | MK_RBUTTON);
  // The 5 is the pointer's last client position and the 8 is the frame's left edge at 96 DPI; the
  // remaining 100 is the window's own position on the screen.
  EXPECT_EQ(GET_X_LPARAM(t[4].lparam), 100 + 8 + 5) << "wheel messages carry screen coordinates";
  // Each coordinate fills 16 bits: y -2 is 0xFFFE and x -1 is 0xFFFF. They must be read back as
  // signed, or -1 would turn into 65535.
  EXPECT_EQ(t[5].lparam, 0xFFFEFFFF);
  EXPECT_EQ(GET_X_LPARAM(t[5].lparam), -1);
  EXPECT_EQ(GET_Y_LPARAM(t[5].lparam), -2);
}

TEST_F(Standin, Capture) {
  HWND a = create();
  HWND b = create();
  EXPECT_EQ(SetCapture(a), nullptr);
  // One mark serves both windows. The change from a to b tells a alone, so the single message
  // found for b is the one from its own release.
  std::size_t mark = st::delivered().size();
  EXPECT_EQ(SetCapture(b), a);
  EXPECT_EQ(messages_to(a, mark), (std::vector<UINT>{WM_CAPTURECHANGED}));
  EXPECT_TRUE(ReleaseCapture());
  EXPECT_EQ(st::capture(), nullptr);
  EXPECT_EQ(messages_to(b, mark), (std::vector<UINT>{WM_CAPTURECHANGED}));
  SetCapture(a);
  DestroyWindow(a);
  EXPECT_EQ(st::capture(), nullptr) << "a destroyed window holds no capture";
}

TEST_F(Standin, DefaultProcedureClosesOnAltF4AndOnClose) {
  HWND w = create();
  st::key_down(w, 0x3E);  // F4 alone
  // Called for the dispatch and not for the characters: the default procedure acts on Alt+F4 only
  // when the key message reaches it.
  pump_chars();
  EXPECT_TRUE(st::is_window(w));
  st::key_up(w, 0x3E);
  st::key_down(w, 0x38);
  st::key_down(w, 0x3E);
  // One dispatched key runs the whole chain: WM_SYSKEYDOWN leads to WM_SYSCOMMAND, that to
  // WM_CLOSE, and the default for WM_CLOSE destroys the window.
  pump_chars();
  EXPECT_FALSE(st::is_window(w));
  std::vector<UINT> m = messages_to(w);
  // Gives the place of the first such message, or the length of the list when there is none. A
  // missing WM_SYSCOMMAND therefore fails the first comparison.
  auto at = [&m](UINT message) { return std::find(m.begin(), m.end(), message) - m.begin(); };
  EXPECT_LT(at(WM_SYSCOMMAND), at(WM_CLOSE));
  EXPECT_LT(at(WM_CLOSE), at(WM_DESTROY));
  MSG msg{};
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) == FALSE)
      << "the default WM_DESTROY posts no quit";
  // The window is already gone here; the default answer, 1 for erased, does not depend on it.
  EXPECT_EQ(DefWindowProcW(w, WM_ERASEBKGND, 0, 0), 1);
}

TEST_F(Standin, MessagesOfADestroyedWindowGoWithIt) {
  HWND a = create();
  HWND b = create();
  take_all();
  st::post_message(a, WM_NULL + 0x400, 0, 0);
  st::post_message(b, WM_NULL + 0x401, 0, 0);
  // Only the messages of the destroyed window leave the queue; the one posted to b must survive.
  DestroyWindow(a);
  std::vector<Taken> t = take_all();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].window, b);
  EXPECT_EQ(DispatchMessageW(nullptr), 0);
}

TEST_F(Standin, Dpi) {
  EXPECT_EQ(GetDpiForSystem(), 96u);
  RECT r{0, 0, 800, 600};
  EXPECT_TRUE(AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 96));
  EXPECT_EQ(r.left, -8);
  EXPECT_EQ(r.top, -31);
  EXPECT_EQ(r.right, 808);
  EXPECT_EQ(r.bottom, 608);
  r = {0, 0, 1200, 900};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 144);
  // The frame scales with the DPI: 144 / 96 = 1.5, so 8 becomes 12, and 31 becomes 46.5, which
  // comes out as 47.
  EXPECT_EQ(r.left, -12);
  EXPECT_EQ(r.top, -47);
  r = {0, 0, 10, 10};
  AdjustWindowRectExForDpi(&r, 0, FALSE, 0, 96);
  EXPECT_EQ(r.left, 0) << "no frame without one in the style";
  EXPECT_FALSE(AdjustWindowRectExForDpi(nullptr, 0, FALSE, 0, 96));

  // Set before the window is created, because a window starts with the system's DPI of that
  // moment.
  st::set_system_dpi(120);
  EXPECT_EQ(GetDpiForSystem(), 120u);
  HWND w = create();
  EXPECT_EQ(GetDpiForWindow(w), 120u);
  std::size_t mark = st::delivered().size();
  st::set_window_dpi(w, 240);
  EXPECT_EQ(GetDpiForWindow(w), 240u);
  std::vector<st::Delivered> d = st::delivered();
  // Exactly one message: the default procedure does not resize the window to the suggested
  // rectangle, so no WM_SIZE follows. The new DPI stands in both halves of wParam.
  ASSERT_EQ(d.size(), mark + 1);
  EXPECT_EQ(d[mark].message, static_cast<UINT>(WM_DPICHANGED));
  EXPECT_EQ(d[mark].wparam, (WPARAM{240} << 16) | 240);

  EXPECT_EQ(st::dpi_awareness(), nullptr);
  EXPECT_TRUE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
  EXPECT_FALSE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) << "set once";
  EXPECT_EQ(st::dpi_awareness(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

// The suggested rectangle of a DPI change, caught by a window procedure.
RECT suggested_rect{};
LRESULT CALLBACK dpi_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  // lParam carries the rectangle's address. Copying the rectangle lets the test read it after the
  // message is over.
  if (m == WM_DPICHANGED) suggested_rect = *reinterpret_cast<const RECT*>(lp);
  return DefWindowProcW(w, m, wp, lp);
}

TEST_F(Standin, DpiChangeOfAWindowWithoutDpiOrAtTheLimits) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = dpi_proc;
  wc.lpszClassName = u"Dpi";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  auto make = [](int width, int height) {
    return CreateWindowExW(0, u"Dpi", u"", 0, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
  };

  // A window made now has a DPI of 0, which gives no ratio to scale by: 96 / 0 must not be
  // computed, and the suggestion keeps 300 by 200.
  st::set_system_dpi(0);
  HWND no_dpi = make(300, 200);
  st::set_window_dpi(no_dpi, 96);
  EXPECT_EQ(GetDpiForWindow(no_dpi), 96u);
  EXPECT_EQ(suggested_rect.right - suggested_rect.left, 300) << "keeps its size";
  EXPECT_EQ(suggested_rect.bottom - suggested_rect.top, 200);

  st::set_system_dpi(96);
  HWND huge = make(INT32_MAX, INT32_MAX);
  // Going from 96 to 192 doubles the size, which no longer fits in 32 bits. The edges must stop at
  // INT32_MAX and not wrap to negative values.
  st::set_window_dpi(huge, 192);
  EXPECT_EQ(suggested_rect.right, INT32_MAX) << "saturates";
  EXPECT_EQ(suggested_rect.bottom, INT32_MAX);
}

TEST_F(Standin, MinimiseAndRestore) {
  HWND w = create();
  // Shown first so that the window has the focus to lose; the log is marked after that.
  ShowWindow(w, SW_SHOW);
  std::size_t mark = st::delivered().size();
  st::set_minimised(w, true);
  EXPECT_TRUE(IsIconic(w));
  EXPECT_EQ(st::focus(), nullptr);
  st::set_minimised(w, false);
  EXPECT_FALSE(IsIconic(w));
  EXPECT_EQ(st::focus(), w);
  // In both directions the size message comes first, then the activation, then the focus change.
  // The first WM_SIZE reports a client area of 0 by 0.
  EXPECT_EQ(messages_to(w, mark),
            (std::vector<UINT>{WM_SIZE, WM_ACTIVATE, WM_KILLFOCUS, WM_SIZE, WM_ACTIVATE, WM_SETFOCUS}));
  std::vector<st::Delivered> d = st::delivered();
  EXPECT_EQ(d[mark].wparam, static_cast<WPARAM>(SIZE_MINIMIZED));
  EXPECT_EQ(d[mark].lparam, 0);
}

TEST_F(Standin, SignalsCloseTheWindow) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    HWND w = create();  // each window arms the handlers again
    take_all();
    // raise returns after the handler has run, and the close request then comes out of the queue
    // like any other message. Without an armed handler the signal would end the test process.
    std::raise(signal_number);
    std::vector<Taken> t = take_all();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].window, w);
    EXPECT_EQ(t[0].message, static_cast<UINT>(WM_CLOSE));
    // take_all did not dispatch the WM_CLOSE, so the window is still there and has to be destroyed
    // by hand.
    DestroyWindow(w);
  }
  st::reset();  // back to the default actions
}

TEST_F(Standin, TitlesBoxesAndModules) {
  HWND w = create();
  EXPECT_EQ(st::title(w), u"title");
  EXPECT_TRUE(SetWindowTextW(w, u"new \u00e9"));
  EXPECT_EQ(st::title_utf8(w), "new \xC3\xA9");
  EXPECT_TRUE(SetWindowTextW(w, nullptr));
  EXPECT_EQ(st::title(w), u"");
  EXPECT_FALSE(SetWindowTextW(nullptr, u"x"));

  // The box is written to stderr and answered with IDOK at once, with no one to press a button, so
  // the capture must start before the call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, u"Could not open a window.", u"Ostrel", MB_ICONERROR), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ostrel: Could not open a window.\n");
  ASSERT_EQ(st::message_boxes().size(), 1u);
  EXPECT_EQ(st::message_boxes()[0].type, static_cast<UINT>(MB_ICONERROR));

  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleW(u"other.dll"), nullptr);
  EXPECT_NE(LoadCursorW(nullptr, IDC_ARROW), nullptr);
  // 0xD800 is half of a surrogate pair, and the letter after it is not the other half. It becomes
  // U+FFFD, in UTF-8 EF BF BD, and the letter is kept. The literal is split so that the a is not
  // read as part of the hex escape.
  EXPECT_EQ(st::utf8(std::u16string{0xD800, u'a'}),
            "\xEF\xBF\xBD"
            "a");
}

TEST_F(Standin, SleepIsRecorded) {
  int hooked = 0;
  // The hook runs in addition to the recording: two sleeps give two entries and two calls.
  st::set_sleep_hook([&](DWORD) { ++hooked; });
  Sleep(16);
  Sleep(1);
  EXPECT_EQ(st::sleeps(), (std::vector<DWORD>{16, 1}));
  EXPECT_EQ(hooked, 2);
}

}  // namespace

TEST_F(Standin, ClientRectFollowsSizeAndMinimising) {
  HWND w = create(816, 639);
  // Starts at -1 so that the zeros expected for left and top must have been written by the call.
  RECT r{-1, -1, -1, -1};
  ASSERT_TRUE(GetClientRect(w, &r));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, st::client_size(w).right);
  EXPECT_EQ(r.bottom, st::client_size(w).bottom);
  EXPECT_EQ(r.right, 800);
  EXPECT_EQ(r.bottom, 600);
  st::set_minimised(w, true);
  // For a minimised window the call still succeeds and reports an empty area; it fails only once
  // the window is destroyed.
  ASSERT_TRUE(GetClientRect(w, &r));
  EXPECT_EQ(r.right, 0);
  EXPECT_EQ(r.bottom, 0);
  DestroyWindow(w);
  EXPECT_FALSE(GetClientRect(w, &r));
}
