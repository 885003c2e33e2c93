// The window procedure's message table, driven through the stand-in with the
// wparam and lparam layouts Windows uses.

#include <cstdint>
#include <thread>

#include "support.hpp"

namespace {

using namespace platform_test;
using ostrel_platform::Key;
using ostrel_platform::MouseButton;
using ostrel_platform::win32::window_proc;
using Events = std::vector<WindowEvent>;

using WindowProc = WindowFixture;

// The whole event list is not compared here, because some of these keys, such as A and slash, also
// type a character. The same scan code appears with and without the extended flag to show that
// both decide the key: 0x1C is Enter without it and NumpadEnter with it.
TEST_F(WindowProc, KeysByScanCodeAndExtendedFlag) {
  struct Case {
    std::uint8_t scan;
    bool extended;
    Key key;
  };
  const Case cases[] = {
      {0x1E, false, Key::KeyA},        {0x1C, false, Key::Enter},       {0x1C, true, Key::NumpadEnter},
      {0x1D, false, Key::ControlLeft}, {0x1D, true, Key::ControlRight}, {0x35, false, Key::Slash},
      {0x35, true, Key::NumpadDivide}, {0x48, true, Key::ArrowUp},      {0x48, false, Key::Numpad8},
      {0x47, true, Key::Home},         {0x47, false, Key::Numpad7},     {0x3B, false, Key::F1},
      {0x58, false, Key::F12},         {0x2A, false, Key::ShiftLeft},   {0x36, false, Key::ShiftRight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scan 0x" << std::hex << int(c.scan) << " extended " << c.extended);
    st::key_down(hwnd, c.scan, c.extended);
    st::key_up(hwnd, c.scan, c.extended);
    // Keeps only the key events, in queue order, so a missing, doubled or swapped press and
    // release still fails.
    Events keys;
    for (const WindowEvent& e : pump()) {
      if (std::holds_alternative<ev::Key>(e)) keys.push_back(e);
    }
    EXPECT_EQ(keys, (Events{key(c.key, true), key(c.key, false)}));
  }
}

// Three presses without a release between them are one press and two repeats, which the third
// argument of key marks. The character follows each of the three, while the release adds none and
// is not marked as a repeat.
TEST_F(WindowProc, HeldKeyRepeatsUntilReleased) {
  st::key_down(hwnd, 0x1E);
  st::key_down(hwnd, 0x1E);
  st::key_down(hwnd, 0x1E);
  st::key_up(hwnd, 0x1E);
  EXPECT_EQ(pump(), (Events{key(Key::KeyA, true), ev::Char{'a'}, key(Key::KeyA, true, true), ev::Char{'a'},
                            key(Key::KeyA, true, true), ev::Char{'a'}, key(Key::KeyA, false)}));
}

// Only key events are ruled out; whatever else these keys queue is not checked. Scan code 0x45 is
// listed twice because the extended flag separates Num Lock from Pause, and neither may fall
// through to some other key.
TEST_F(WindowProc, KeysWithoutAKeyGiveNoEvent) {
  struct Case {
    const char* what;
    std::uint8_t scan;
    bool extended;
  };
  const Case cases[] = {
      {"Pause", 0x45, false},       {"Num Lock", 0x45, true},     {"Scroll Lock", 0x46, false},
      {"Print Screen", 0x37, true}, {"left Windows", 0x5B, true}, {"right Windows", 0x5C, true},
      {"context menu", 0x5D, true}, {"key at 0x56", 0x56, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    st::key_down(hwnd, c.scan, c.extended);
    st::key_up(hwnd, c.scan, c.extended);
    Events events = pump();
    for (const WindowEvent& e : events) EXPECT_FALSE(std::holds_alternative<ev::Key>(e));
  }
}

// The exact comparison is what proves the absence of a character: a Char for 0x0D, 0x09, 0x08 or
// 0x1B would make the list one entry too long.
TEST_F(WindowProc, ControlCharactersGiveKeysButNoChar) {
  struct Case {
    const char* what;
    std::uint8_t scan;
    Key key;
  };
  const Case cases[] = {
      {"Enter", 0x1C, Key::Enter},
      {"Tab", 0x0F, Key::Tab},
      {"Backspace", 0x0E, Key::Backspace},
      {"Escape", 0x01, Key::Escape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    st::key_down(hwnd, c.scan);
    st::key_up(hwnd, c.scan);
    EXPECT_EQ(pump(), (Events{key(c.key, true), key(c.key, false)}));
  }
  // Ctrl+C types 0x03.
  st::key_down(hwnd, 0x1D);
  // C goes down and up while the left Control key is still held, so its character is the control
  // code and not a plain 'c'.
  st::key_down(hwnd, 0x2E);
  st::key_up(hwnd, 0x2E);
  st::key_up(hwnd, 0x1D);
  EXPECT_EQ(pump(), (Events{key(Key::ControlLeft, true), key(Key::KeyC, true), key(Key::KeyC, false),
                            key(Key::ControlLeft, false)}));
}

// Shift is held across A and 1 and released before Space, so the test covers shifted and plain
// characters in one sequence. Each Char must sit between the press and the release of the key that
// typed it; Shift itself types nothing.
TEST_F(WindowProc, TypedCharactersFollowTheirKeys) {
  st::key_down(hwnd, 0x2A);  // Shift
  st::key_down(hwnd, 0x1E);
  st::key_up(hwnd, 0x1E);
  st::key_down(hwnd, 0x02);  // 1 -> !
  st::key_up(hwnd, 0x02);
  st::key_up(hwnd, 0x2A);
  st::key_down(hwnd, 0x39);  // Space
  st::key_up(hwnd, 0x39);
  EXPECT_EQ(pump(), (Events{key(Key::ShiftLeft, true), key(Key::KeyA, true), ev::Char{'A'},
                            key(Key::KeyA, false), key(Key::Digit1, true), ev::Char{'!'},
                            key(Key::Digit1, false), key(Key::ShiftLeft, false), key(Key::Space, true),
                            ev::Char{' '}, key(Key::Space, false)}));
}

// Units above the BMP arrive as two messages, so the window procedure has to remember a high
// surrogate until its partner comes. For 0xD83D, 0xDE00 the result is 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600. In 0xD800, 0xDBFF, 0xDFFF the first unit is forgotten when the second arrives,
// and the last two give 0x10FFFF.
TEST_F(WindowProc, CharactersFromUtf16Units) {
  struct Case {
    const char* what;
    std::vector<char16_t> units;
    Events events;
  };
  const Case cases[] = {
      {"plain", {u'x'}, {ev::Char{'x'}}},
      {"euro sign", {0x20AC}, {ev::Char{0x20AC}}},
      {"surrogate pair", {0xD83D, 0xDE00}, {ev::Char{0x1F600}}},
      {"lone low surrogate", {0xDE00}, {}},
      {"high surrogate replaced by a second", {0xD800, 0xDBFF, 0xDFFF}, {ev::Char{0x10FFFF}}},
      {"low surrogate after a completed pair", {0xD83D, 0xDE00, 0xDE01}, {ev::Char{0x1F600}}},
      {"control characters", {0x00, 0x08, 0x1F, 0x7F, 0x80, 0x9F}, {}},
      {"first printable around the control ranges",
       {0x20, 0x7E, 0xA0},
       {ev::Char{0x20}, ev::Char{0x7E}, ev::Char{0xA0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One message per unit, all to the same window. Every case leaves no high surrogate pending at
    // its end, which a new case must also do or it would change the result of the next one.
    for (char16_t unit : c.units) st::post_char(hwnd, unit);
    EXPECT_EQ(pump(), c.events);
  }
}

TEST_F(WindowProc, OnlyTheLowWordOfACharactersWparamCounts) {
  // 0x10041 has a bit set above the low word; cut to 16 bits it is 0x41, 'A'. The procedure is
  // called directly, so no message passes through the queue and the events are fetched with
  // take_events instead of pump.
  EXPECT_EQ(window_proc(hwnd, WM_CHAR, 0x10041, 0), 0);
  EXPECT_EQ(ostrel_platform::win32::take_events(), (Events{ev::Char{'A'}}));
}

TEST_F(WindowProc, MouseMovesButtonsAndCapture) {
  // The result tells whether the window received the move, which is why it is asserted here and
  // expected to be false at the end, once the capture is gone.
  ASSERT_TRUE(st::mouse_move(hwnd, 10, 20));
  st::mouse_button(hwnd, st::Button::Left, true);
  EXPECT_EQ(pump(), (Events{ev::MouseMove{10, 20}, ev::MouseButton{MouseButton::Left, true}}));
  EXPECT_EQ(st::capture(), hwnd);

  // Captured: the cursor outside the client area still reaches the window.
  ASSERT_TRUE(st::mouse_move(hwnd, -5, 900));
  // 40000 does not fit a signed 16-bit word, so the coordinate wraps to 40000 - 65536 = -25536.
  // Reading the word as unsigned would report 40000, and -5 as 65531.
  ASSERT_TRUE(st::mouse_move(hwnd, 40000 - 65536, 1200));
  // The right button goes down before the left one comes up, so at no moment are all buttons
  // released and the capture must last through the exchange.
  st::mouse_button(hwnd, st::Button::Right, true);
  st::mouse_button(hwnd, st::Button::Left, false);
  EXPECT_EQ(pump(),
            (Events{ev::MouseMove{-5, 900}, ev::MouseMove{-25536, 1200},
                    ev::MouseButton{MouseButton::Right, true}, ev::MouseButton{MouseButton::Left, false}}));
  EXPECT_EQ(st::capture(), hwnd) << "released the left button while the right one is held";

  // The same overlap again with the middle button: the capture belongs to the set of held buttons,
  // not to the one that started it.
  st::mouse_button(hwnd, st::Button::Middle, true);
  st::mouse_button(hwnd, st::Button::Right, false);
  // Drops the events of the exchange so that the next comparison sees only the last release.
  pump();
  EXPECT_EQ(st::capture(), hwnd) << "the middle button is still held";
  st::mouse_button(hwnd, st::Button::Middle, false);
  EXPECT_EQ(pump(), (Events{ev::MouseButton{MouseButton::Middle, false}}));
  EXPECT_EQ(st::capture(), nullptr);
  EXPECT_FALSE(st::mouse_move(hwnd, -5, 10)) << "without the capture the window gets no outside moves";
}

// One notch is a delta of 120, and fractions are kept rather than collected into whole notches: 30
// gives 0.25 and even a delta of 1 gives its own event.
TEST_F(WindowProc, WheelNotches) {
  const std::pair<int, float> cases[] = {{120, 1.0f}, {-120, -1.0f}, {240, 2.0f},
                                         {30, 0.25f}, {-60, -0.5f},  {1, 1.0f / 120}};
  for (auto [delta, notches] : cases) {
    SCOPED_TRACE(delta);
    st::wheel(hwnd, delta);
    EXPECT_EQ(pump(), (Events{ev::Wheel{notches}}));
  }
  // Only the high word of the low 32 bits counts; the key flags in the low word do not.
  window_proc(hwnd, WM_MOUSEWHEEL, (WPARAM{0xFFFF} << 32) | (WPARAM{0xFF88} << 16) | MK_LBUTTON, 0);
  // The word 0xFF88 is -120 as a signed 16-bit number, so the result is one notch backwards. Read
  // as unsigned it would be 65416, and the bits above the low 32 must not leak in either.
  EXPECT_EQ(ostrel_platform::win32::take_events(), (Events{ev::Wheel{-1.0f}}));
}

TEST_F(WindowProc, SizeAndFocus) {
  // Minimising reports a size of 0 x 0 before the loss of focus; restoring reports the client size
  // again, also ahead of the focus.
  st::set_minimised(hwnd, true);
  EXPECT_EQ(pump(), (Events{ev::Resized{0, 0}, ev::Focus{false}}));
  st::set_minimised(hwnd, false);
  EXPECT_EQ(pump(), (Events{ev::Resized{800, 600}, ev::Focus{true}}));
  // Losing and regaining the foreground leaves the size alone, so only the two focus events may
  // appear.
  st::deactivate(hwnd);
  SetForegroundWindow(hwnd);
  EXPECT_EQ(pump(), (Events{ev::Focus{false}, ev::Focus{true}}));
  // Both words of WM_SIZE are unsigned.
  window_proc(hwnd, WM_SIZE, SIZE_RESTORED, static_cast<LPARAM>(0xFFFF'8000u));
  // The low word is the width, 0x8000, and the high word the height, 0xFFFF. Sign extension would
  // turn them into -32768 and -1.
  EXPECT_EQ(ostrel_platform::win32::take_events(), (Events{ev::Resized{0x8000, 0xFFFF}}));
}

// The default handling of WM_CLOSE destroys the window. Here the message must end as an event,
// leaving the decision to the application, so the window still exists and no quit message was
// seen.
TEST_F(WindowProc, CloseQueuesAnEventAndKeepsTheWindow) {
  st::post_message(hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(pump(), (Events{ev::Close{}}));
  EXPECT_TRUE(st::is_window(hwnd));
  EXPECT_FALSE(pump.quit);
}

// The press of F4 is queued first, then the system's own handling turns the combination into a
// close, so Close lands between the press and the release of F4. Swallowing the system key press
// without passing it on would lose the Close.
TEST_F(WindowProc, AltF4ClosesThroughTheSystem) {
  st::key_down(hwnd, 0x38);
  st::key_down(hwnd, 0x3E);
  st::key_up(hwnd, 0x3E);
  st::key_up(hwnd, 0x38);
  EXPECT_EQ(pump(), (Events{key(Key::AltLeft, true), key(Key::F4, true), ev::Close{}, key(Key::F4, false),
                            key(Key::AltLeft, false)}));
  EXPECT_TRUE(st::is_window(hwnd));
}

TEST_F(WindowProc, OtherSystemKeysStopAtTheWindow) {
  // Alt+X types a system character, which is swallowed; Alt and F10 open no menu.
  st::key_down(hwnd, 0x38);
  st::key_down(hwnd, 0x2D);
  st::key_up(hwnd, 0x2D);
  st::key_up(hwnd, 0x38);
  st::key_down(hwnd, 0x44);
  st::key_up(hwnd, 0x44);
  // The comparison is exact, so neither a Char for Alt+X nor any event from a menu can slip in.
  EXPECT_EQ(pump(), (Events{key(Key::AltLeft, true), key(Key::KeyX, true), key(Key::KeyX, false),
                            key(Key::AltLeft, false), key(Key::F10, true), key(Key::F10, false)}));
  EXPECT_TRUE(st::is_window(hwnd));
  // Bit 29 of lparam is the flag for a held Alt key. A direct call shows that the result is 0 and
  // that nothing is queued.
  EXPECT_EQ(window_proc(hwnd, WM_SYSCHAR, 'x', 1 << 29), 0);
  EXPECT_TRUE(ostrel_platform::win32::take_events().empty());
}

TEST_F(WindowProc, DestroyPostsTheQuitMessage) {
  DestroyWindow(hwnd);
  Events events = pump();
  // The flag is read after pump has run, since pump is what meets the quit message. The one event
  // is the focus the window loses while it is destroyed.
  EXPECT_TRUE(pump.quit);
  EXPECT_EQ(events, (Events{ev::Focus{false}}));
}

TEST_F(WindowProc, DpiChangeTakesTheSuggestedRectangle) {
  // 144 dpi is 144 / 96 = 1.5 times the base, so the 800 x 600 client area becomes 1200 x 900.
  st::set_window_dpi(hwnd, 144);
  EXPECT_EQ(pump(), (Events{ev::Resized{1200, 900}}));
  EXPECT_EQ(ostrel_platform::win32::Window(hwnd).dpi_scale(), 1.5f);
  RECT suggested{50, 60, 50 + 1000, 60 + 700};
  // Both words of wparam carry the new dpi and lparam points to the suggested rectangle, which
  // must stay alive during the call. The window has to take it unchanged: 50 + 1000 = 1050 and 60
  // + 700 = 760.
  EXPECT_EQ(window_proc(hwnd, WM_DPICHANGED, (144 << 16) | 144, reinterpret_cast<LPARAM>(&suggested)), 0);
  RECT r = st::window_rect(hwnd);
  EXPECT_EQ(r.left, 50);
  EXPECT_EQ(r.top, 60);
  EXPECT_EQ(r.right, 1050);
  EXPECT_EQ(r.bottom, 760);
}

TEST_F(WindowProc, ResultsOfTheTable) {
  struct Case {
    const char* what;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    LRESULT result;
  };
  // The key messages carry the scan code in bits 16 to 23 of lparam: 0x001E0001 is scan code 0x1E,
  // the A key, with a repeat count of 1. The releases also set bits 30 and 31, and the system keys
  // bit 29. WM_ERASEBKGND answers 1 to say that the background needs no erasing.
  const Case cases[] = {
      {"WM_SIZE", WM_SIZE, SIZE_RESTORED, (20 << 16) | 10, 0},
      {"WM_SETFOCUS", WM_SETFOCUS, 0, 0, 0},
      {"WM_KILLFOCUS", WM_KILLFOCUS, 0, 0, 0},
      {"WM_CLOSE", WM_CLOSE, 0, 0, 0},
      {"WM_ERASEBKGND", WM_ERASEBKGND, 0, 0, 1},
      {"WM_KEYDOWN", WM_KEYDOWN, 'A', 0x001E0001, 0},
      {"WM_KEYUP", WM_KEYUP, 'A', static_cast<LPARAM>(0xC01E0001u), 0},
      {"WM_SYSKEYDOWN", WM_SYSKEYDOWN, 'X', 0x202D0001, 0},
      {"WM_SYSKEYUP", WM_SYSKEYUP, 'X', static_cast<LPARAM>(0xE02D0001u), 0},
      {"WM_CHAR", WM_CHAR, 'x', 1, 0},
      {"WM_SYSCHAR", WM_SYSCHAR, 'x', 1, 0},
      {"WM_MOUSEMOVE", WM_MOUSEMOVE, 0, (2 << 16) | 1, 0},
      {"WM_LBUTTONDOWN", WM_LBUTTONDOWN, MK_LBUTTON, 0, 0},
      {"WM_LBUTTONUP", WM_LBUTTONUP, 0, 0, 0},
      {"WM_MOUSEWHEEL", WM_MOUSEWHEEL, WPARAM{120} << 16, 0, 0},
      {"unnamed: the default's answer", WM_NCCREATE, 0, 0, TRUE},
      {"double click: the default path", WM_LBUTTONDBLCLK, MK_LBUTTON, 0, 0},
      {"dead key: the default path", WM_DEADCHAR, '`', 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(window_proc(hwnd, c.message, c.wparam, c.lparam), c.result);
  }
  // The cases share one queue, so their order is part of this expectation: a row added, removed or
  // moved above must be matched here. The WM_SIZE row packs height over width, (20 << 16) | 10,
  // which gives 10 x 20.
  EXPECT_EQ(ostrel_platform::win32::take_events(),
            (Events{ev::Resized{10, 20}, ev::Focus{true}, ev::Focus{false}, ev::Close{}, key(Key::KeyA, true),
                    key(Key::KeyA, false), key(Key::KeyX, true), key(Key::KeyX, false), ev::Char{'x'},
                    ev::MouseMove{1, 2}, ev::MouseButton{MouseButton::Left, true},
                    ev::MouseButton{MouseButton::Left, false}, ev::Wheel{1}}))
      << "a double click and a dead key are no events of their own";
  EXPECT_TRUE(st::is_window(hwnd));
}

TEST_F(WindowProc, SetTitle) {
  ostrel_platform::win32::Window window(hwnd);
  // The title holds a two-byte and a four-byte UTF-8 sequence. The first becomes the single unit
  // 0xFC and the second a surrogate pair, and the text must also survive the way back to UTF-8.
  window.set_title("fps 60 \xC3\xBC \xF0\x9F\x98\x80");
  EXPECT_EQ(st::title_utf8(hwnd), "fps 60 \xC3\xBC \xF0\x9F\x98\x80");
  EXPECT_EQ(st::title(hwnd),
            (std::u16string{u'f', u'p', u's', u' ', u'6', u'0', u' ', 0xFC, u' ', 0xD83D, 0xDE00}));
  window.set_title("");
  EXPECT_EQ(st::title(hwnd), u"");
}

TEST(ToWide, Utf8ToUtf16WithTerminator) {
  using ostrel_platform::win32::to_wide;
  struct Case {
    const char* what;
    std::string_view text;
    std::vector<char16_t> units;
  };
  // Invalid input never fails; it is replaced by 0xFFFD. A sequence cut short gives one for its
  // valid start, so E2 82 is a single replacement, while bytes that cannot begin or continue a
  // valid sequence count one each: ED A0 80 gives three. The embedded nul needs an explicit length
  // of 3, because a view made from the literal alone would end at the nul.
  const Case cases[] = {
      {"empty", "", {0}},
      {"ascii", "Ostrel", {'O', 's', 't', 'r', 'e', 'l', 0}},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", {0xE9, 0x20AC, 0}},
      {"above the BMP", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00, 0}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF, 0}},
      {"stray continuation byte", "a\x80z", {'a', 0xFFFD, 'z', 0}},
      {"truncated sequence", "a\xE2\x82", {'a', 0xFFFD, 0}},
      {"overlong slash", "\xC0\xAF", {0xFFFD, 0xFFFD, 0}},
      {"encoded surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0}},
      {"embedded nul", std::string_view("a\0b", 3), {'a', 0, 'b', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_wide(c.text), c.units);
  }
}

}  // namespace

namespace {

TEST(EventQueue, OnePerThread) {
  using namespace ostrel_platform::win32;
  push_event(events::Close{});
  // Starts at a value the thread cannot produce, so a thread that never wrote it would be noticed.
  std::size_t seen_there = 99;
  std::thread other([&seen_there] {
    seen_there = take_events().size();
    push_event(events::Wheel{1});
    push_event(events::Wheel{2});
    // The two counts share one number: 0 events at the start plus 2 x 10 gives 20. With a queue
    // common to both threads the first count would include the Close pushed above, giving 21.
    seen_there += take_events().size() * 10;
  });
  // The join comes before the result is read, which makes the plain variable free of a data race.
  other.join();
  EXPECT_EQ(seen_there, 20u) << "the other thread starts with an empty queue of its own";
  EXPECT_EQ(take_events(), (std::vector<WindowEvent>{events::Close{}}));
}

}  // namespace
