// win32::run: start-up, the message loop and shutdown on the stand-in.

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel_log/log.hpp"
#include "support.hpp"

namespace {

using namespace platform_test;
using namespace ostrel_platform::win32;
using Lines = std::vector<std::string>;

// What the handler saw, as text: events, "frame N" and "released".
struct Script {
  // Kept in order of arrival, so one comparison checks both what came and when.
  Lines lines;
  // Set by the builder before the handler exists, so that frame callbacks and the handler's
  // destructor can use it.
  HWND window = nullptr;
  bool window_alive_at_release = false;
  // Number of messages delivered when the handler was destroyed. A message with this index or a
  // higher one came after the release.
  std::size_t delivered_at_release = 0;
  int frames = 0;
  // Called at each frame with its number (from 1); returns whether to go on.
  std::function<bool(Window&, int)> on_frame = [](Window&, int) { return false; };
};

// Writes into a Script that the test owns, because run destroys the handler and the record has to
// be readable afterwards.
class Scripted final : public WindowHandler {
 public:
  explicit Scripted(Script& script) : script_(script) {}
  // The destructor is the probe for the shutdown order: it notes whether the window still exists
  // at the moment the handler goes.
  ~Scripted() override {
    script_.lines.push_back("released");
    script_.window_alive_at_release = st::is_window(script_.window);
    script_.delivered_at_release = st::delivered().size();
  }
  void event(Window&, const WindowEvent& event) override {
    // PrintToString picks the PrintTo overload of the concrete event, so the expected lines in the
    // tests depend on the exact format in support.hpp.
    script_.lines.push_back(std::visit([](const auto& e) { return testing::PrintToString(e); }, event));
  }
  bool frame(Window& window) override {
    ++script_.frames;
    script_.lines.push_back("frame " + std::to_string(script_.frames));
    return script_.on_frame(window, script_.frames);
  }

 private:
  Script& script_;
};

// The builder keeps a reference to the script, so the script must outlive the call to run.
Builder builder_for(Script& script) {
  return [&script](Window& window) -> ostrel_log::Result<std::unique_ptr<WindowHandler>> {
    script.window = static_cast<HWND>(window.raw());
    return std::make_unique<Scripted>(script);
  };
}

// Shared by all tests of the fixture; SetUp empties it before each one.
std::vector<std::string> record_texts;
void keep_record(const ostrel_log::LogRecord& record) {
  record_texts.push_back(std::string(record.target) + " " + std::string(ostrel_log::name(record.level)) +
                         " " + std::string(record.message));
}

class Loop : public testing::Test {
 protected:
  void SetUp() override {
    st::reset();
    st::set_real_sleep(false);
    record_texts.clear();
    ostrel_log::log::set_hook(keep_record);
  }
  void TearDown() override {
    ostrel_log::log::set_hook(nullptr);
    st::reset();
  }
  // Looks at the message queue without removing anything, but take_events empties the event queue.
  // If a message waits, the events are not looked at.
  static bool thread_is_clean() {
    MSG msg{};
    return !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) && take_events().empty();
  }
};

// At 144 DPI the scale is 144 / 96 = 1.5, so 1280 x 720 becomes a client area of 1920 x 1080. The
// window is already sized and focused when the builder runs; the events from that time wait and
// reach the handler before its first frame.
TEST_F(Loop, StartUpEventsArriveBeforeTheFirstFrame) {
  st::set_system_dpi(144);
  Script script;
  bool built = false;
  run(WindowConfig{"Ostrel zelk", 1280, 720},
      [&](Window& window) -> ostrel_log::Result<std::unique_ptr<WindowHandler>> {
        built = true;
        auto hwnd = static_cast<HWND>(window.raw());
        script.window = hwnd;
        EXPECT_EQ(st::title_utf8(hwnd), "Ostrel zelk");
        RECT client = st::client_size(hwnd);
        EXPECT_EQ(client.right, 1920);
        EXPECT_EQ(client.bottom, 1080);
        EXPECT_EQ(st::focus(), hwnd);
        EXPECT_FALSE(st::is_topmost(hwnd)) << "raised once, then back to the normal order";
        EXPECT_FALSE(IsIconic(hwnd));
        EXPECT_EQ(window.dpi_scale(), 1.5f);
        EXPECT_EQ(window.handle_value(), reinterpret_cast<std::uintptr_t>(hwnd));
        return std::make_unique<Scripted>(script);
      });
  EXPECT_TRUE(built);
  EXPECT_EQ(script.lines, (Lines{"Resized{1920, 1080}", "Focus{true}", "frame 1", "released"}));
  EXPECT_EQ(st::dpi_awareness(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  EXPECT_TRUE(script.window_alive_at_release) << "the handler goes before its window";
  EXPECT_FALSE(st::is_window(script.window));
  std::vector<st::Delivered> delivered = st::delivered();
  // Each WM_DESTROY must have an index at or past the count taken at release, which shows that the
  // handler was gone before the window was torn down.
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    if (delivered[i].message == WM_DESTROY) {
      EXPECT_GE(i, script.delivered_at_release);
    }
  }
  EXPECT_TRUE(st::message_boxes().empty());
  EXPECT_TRUE(thread_is_clean());
}

// The frame returns true, so only the close can end the run. Close comes first although the key
// went down earlier, because PeekMessageW hands out posted messages before input. The character,
// posted while the key is translated, overtakes the mouse move in the same way.
TEST_F(Loop, CloseAmongOtherEventsDeliversAllThenShutsDownWithoutAFrame) {
  Script script;
  script.on_frame = [&](Window&, int) {
    st::key_down(script.window, 0x1E);
    st::post_message(script.window, WM_CLOSE, 0, 0);
    st::mouse_move(script.window, 3, 4);
    return true;
  };
  run(WindowConfig{"t", 320, 200}, builder_for(script));
  EXPECT_EQ(script.lines,
            (Lines{"Resized{320, 200}", "Focus{true}", "frame 1", "Close",
                   "Key{KeyA(0), down true, repeat false}", "Char{0x61}", "MouseMove{3, 4}", "released"}));
  EXPECT_FALSE(st::is_window(script.window));
  EXPECT_TRUE(thread_is_clean());
}

// A long computation inside a frame asks between its steps whether a close
// waits. Asking takes nothing out, so the loop still ends the run as it
// would have without the question.
TEST_F(Loop, ClosePendingSeesEveryCloseAndLeavesItForTheLoop) {
  // Delivered after Close in the runs that shut down. The quit message ends the loop before this
  // input reaches the handler.
  const Lines typed{"Key{KeyA(0), down true, repeat false}", "Char{0x61}"};
  struct Case {
    const char* name;
    std::function<void(HWND)> close;
    bool shut_down;  // else the quit message ends the loop with the window left
  };
  const Case cases[] = {
      {"SIGTERM", [](HWND) { std::raise(SIGTERM); }, true},
      {"SIGINT", [](HWND) { std::raise(SIGINT); }, true},
      {"the window's close", [](HWND w) { st::post_message(w, WM_CLOSE, 0, 0); }, true},
      {"a queued Close", [](HWND) { push_event(ev::Close{}); }, true},
      {"the quit message", [](HWND) { PostQuitMessage(0); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh window sets the signal handlers again (they reset themselves).
    st::reset();
    st::set_real_sleep(false);
    Script script;
    std::vector<bool> seen;
    script.on_frame = [&](Window&, int) {
      // Four answers are taken per run: before any input, after a key, and twice after the close.
      // The second true shows that asking did not use up the close.
      seen.push_back(close_pending());
      st::key_down(script.window, 0x1E);  // other input is no close
      seen.push_back(close_pending());
      k.close(script.window);
      seen.push_back(close_pending());
      seen.push_back(close_pending());
      return true;
    };
    run(WindowConfig{"t", 320, 200}, builder_for(script));
    EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true}));
    Lines expected{"Resized{320, 200}", "Focus{true}", "frame 1"};
    if (k.shut_down) {
      expected.push_back("Close");
      expected.insert(expected.end(), typed.begin(), typed.end());
    }
    expected.push_back("released");
    EXPECT_EQ(script.lines, expected);
    EXPECT_EQ(st::is_window(script.window), !k.shut_down);
    // After a quit message the window is still there. Destroying it posts another quit message,
    // which has to be pumped out before the thread counts as clean.
    if (!k.shut_down) {
      DestroyWindow(script.window);
      Pump{}();
      take_events();
    }
    EXPECT_TRUE(thread_is_clean());
  }
}

// While the window is minimised no frame runs, so the test acts from the sleep hook: a key on the
// second sleep, the restore on the fourth. The restore lets frame 2 run, and that frame ends the
// run.
TEST_F(Loop, MinimisedRunsNoFrameButDeliversEvents) {
  Script script;
  script.on_frame = [&](Window&, int frame) {
    if (frame == 1) st::set_minimised(script.window, true);
    return frame == 1;
  };
  int sleeps = 0;
  st::set_sleep_hook([&](DWORD ms) {
    EXPECT_EQ(ms, 16u);
    ++sleeps;
    if (sleeps == 2) st::key_down(script.window, 0x1E);
    if (sleeps == 4) st::set_minimised(script.window, false);
  });
  run(WindowConfig{"t", 320, 200}, builder_for(script));
  EXPECT_EQ(sleeps, 4);
  EXPECT_EQ(script.lines, (Lines{"Resized{320, 200}", "Focus{true}", "frame 1", "Resized{0, 0}",
                                 "Focus{false}", "Key{KeyA(0), down true, repeat false}", "Char{0x61}",
                                 "Resized{320, 200}", "Focus{true}", "frame 2", "released"}));
}

// The change to 192 DPI doubles the client area to 640 x 400 while frame 1 is still running. Its
// Resized event must be queued and not delivered into the running frame, so it shows up between
// the two frames.
TEST_F(Loop, EventsRaisedDuringAFrameWaitForTheNextPass) {
  Script script;
  float scale_in_second_frame = 0;
  script.on_frame = [&](Window& window, int frame) {
    if (frame == 1) st::set_window_dpi(script.window, 192);  // the window procedure runs inside the frame
    if (frame == 2) scale_in_second_frame = window.dpi_scale();
    return frame == 1;
  };
  run(WindowConfig{"t", 320, 200}, builder_for(script));
  EXPECT_EQ(script.lines, (Lines{"Resized{320, 200}", "Focus{true}", "frame 1", "Resized{640, 400}",
                                 "frame 2", "released"}));
  EXPECT_EQ(scale_in_second_frame, 2.0f);
}

TEST_F(Loop, AfterShutdownMessagesInFlightAreDispatchedAndTheIdleHandlerWaits) {
  // A second window of the thread gets a message during shutdown. Its
  // procedure holds the quit message back for three idle passes and queues
  // a Close, which the idle handler ignores.
  static int seen = 0;
  // Both variables are static because a window procedure has to be a lambda without captures. They
  // are set again below since they keep their values if the test is repeated in one process.
  static bool stole_quit = false;
  seen = 0;
  stole_quit = false;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m != WM_NULL + 0x401) return DefWindowProcW(w, m, wp, lp);
    ++seen;
    MSG quit{};
    // The filter from WM_QUIT to WM_QUIT takes out the quit message alone and leaves the rest of
    // the queue as it is.
    stole_quit = PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    push_event(ev::Close{});
    return 0;
  };
  wc.lpszClassName = u"Other";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND other = CreateWindowExW(0, u"Other", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);

  Script script;
  script.on_frame = [&](Window&, int) {
    // Posted in the last frame, so it is still waiting when the shutdown destroys the main window,
    // and the quit message is there for the other window to take.
    st::post_message(other, 0x401, 0, 0);
    return false;
  };
  std::vector<DWORD> idle_sleeps;
  st::set_sleep_hook([&](DWORD ms) {
    idle_sleeps.push_back(ms);
    // Without the stolen quit message the loop would run on; the third idle sleep posts a new one
    // to end it.
    if (idle_sleeps.size() == 3) PostQuitMessage(0);
  });
  run(WindowConfig{"t", 320, 200}, builder_for(script));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(stole_quit) << "destroying the window posted the quit message";
  EXPECT_EQ(idle_sleeps, (std::vector<DWORD>{1, 1, 1}));
  // The Close queued by the other window must not reach the scripted handler, which is already
  // gone by then.
  EXPECT_EQ(script.lines.back(), "released");
  DestroyWindow(other);
}

// The idle handler gets by with a window that has no handle. Its frame returns true to keep the
// loop going and sleeps 1 ms, so waiting for the quit message does not spin.
TEST_F(Loop, IdleHandlerIgnoresEventsAndSleeps) {
  IdleHandler idle;
  Window window(nullptr);
  idle.event(window, ev::Close{});
  EXPECT_TRUE(idle.frame(window));
  EXPECT_EQ(st::sleeps(), (std::vector<DWORD>{1}));
}

// A quit message skips the shutdown even though the frame asked to go on. The handler is still
// released, but the window stays and the test has to destroy it.
TEST_F(Loop, QuitBeforeShutdownEndsTheRunWithTheHandler) {
  Script script;
  script.on_frame = [](Window&, int) {
    PostQuitMessage(3);
    return true;
  };
  run(WindowConfig{"t", 320, 200}, builder_for(script));
  EXPECT_EQ(script.lines, (Lines{"Resized{320, 200}", "Focus{true}", "frame 1", "released"}));
  EXPECT_TRUE(st::is_window(script.window)) << "no shutdown took place";
  DestroyWindow(script.window);
}

// The error text goes unchanged to both the message box and the log. Destroying the window posts a
// quit message, which run has to take out itself, or the next run on this thread would end at
// once.
TEST_F(Loop, BuilderFailureShowsTheBoxAndDestroysTheWindow) {
  HWND window = nullptr;
  run(WindowConfig{"t", 320, 200}, [&](Window& w) -> ostrel_log::Result<std::unique_ptr<WindowHandler>> {
    window = static_cast<HWND>(w.raw());
    return ostrel_log::fail("Creating the swap chain failed (error 0x887a0004)");
  });
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(st::is_window(window));
  std::vector<st::MessageBox> boxes = st::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].text, "Creating the swap chain failed (error 0x887a0004)");
  EXPECT_EQ(boxes[0].caption, "Ostrel");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONERROR));
  EXPECT_EQ(record_texts, (Lines{"ostrel_platform ERROR Creating the swap chain failed (error 0x887a0004)"}));
  EXPECT_TRUE(thread_is_clean()) << "no quit message or event is left for a later run";
}

// A null handler in a successful result is no error: the window goes away and no box is shown.
TEST_F(Loop, NullHandlerEndsTheRunAtOnce) {
  HWND window = nullptr;
  run(WindowConfig{"t", 320, 200}, [&](Window& w) -> ostrel_log::Result<std::unique_ptr<WindowHandler>> {
    window = static_cast<HWND>(w.raw());
    return std::unique_ptr<WindowHandler>();
  });
  EXPECT_FALSE(st::is_window(window));
  EXPECT_TRUE(st::message_boxes().empty());
  EXPECT_TRUE(thread_is_clean());
}

// Without a window there is nothing to hand to the builder, so it must not be called.
TEST_F(Loop, NoWindowGivesTheErrorBoxAndNoBuilder) {
  st::fail_next_window_creation();
  bool built = false;
  run(WindowConfig{"t", 320, 200}, [&](Window&) -> ostrel_log::Result<std::unique_ptr<WindowHandler>> {
    built = true;
    return ostrel_log::fail("unreachable");
  });
  EXPECT_FALSE(built);
  std::vector<st::MessageBox> boxes = st::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Could not open a window.");
  EXPECT_EQ(boxes[0].caption, "Ostrel");
  EXPECT_EQ(record_texts, (Lines{"ostrel_platform ERROR Could not open a window."}));
}

// The percent sign and the braces would be changed or dropped if the message were used as a format
// string.
TEST_F(Loop, FatalErrorWritesTheMessageAsItStands) {
  ostrel_platform::fatal_error("100% {} broken");
  ASSERT_EQ(st::message_boxes().size(), 1u);
  EXPECT_EQ(st::message_boxes()[0].text, "100% {} broken");
  EXPECT_EQ(record_texts, (Lines{"ostrel_platform ERROR 100% {} broken"}));
}

// The requested size is scaled by DPI / 96 and cut to whole pixels: at 120 DPI the scale is 1.25,
// so 333 x 101 gives 416.25 x 126.25 and then 416 x 126.
TEST_F(Loop, WindowSizes) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    UINT dpi;
    LONG client_width, client_height;
  };
  const Case cases[] = {
      {"defaults at 96", 1280, 720, 96, 1280, 720},
      {"defaults at 144", 1280, 720, 144, 1920, 1080},
      {"fractional scale truncates", 333, 101, 120, 416, 126},
      {"empty", 0, 0, 96, 0, 0},
      // The outer size saturates at the largest 32-bit value, less the
      // position (100, 100) and the frame at 192 DPI (16 at the sides and
      // bottom, 62 at the top).
      {"beyond 32 bits saturates", 0xFFFFFFFFu, 0xFFFFFFFFu, 192, 2147483647 - 100 - 32,
       2147483647 - 100 - 78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    st::reset();
    st::set_real_sleep(false);
    st::set_system_dpi(c.dpi);
    // The size is read inside the builder, as the failure returned there destroys the window. The
    // -1 would show that the builder never ran.
    LONG width = -1, height = -1;
    run(WindowConfig{"", c.width, c.height},
        [&](Window& w) -> ostrel_log::Result<std::unique_ptr<WindowHandler>> {
          RECT client = st::client_size(static_cast<HWND>(w.raw()));
          width = client.right;
          height = client.bottom;
          EXPECT_EQ(st::title(static_cast<HWND>(w.raw())), u"");
          return ostrel_log::fail("stop");
        });
    EXPECT_EQ(width, c.client_width);
    EXPECT_EQ(height, c.client_height);
  }
}

}  // namespace
