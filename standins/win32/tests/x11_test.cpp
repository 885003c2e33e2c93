// The stand-in's windows on a real X server (a private Xvfb): what the
// window shows, and X input as the messages Windows would post.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "win32_standin/display.hpp"
#include "win32_standin/test.hpp"
#include "win32_standin/windows.hpp"
#include "win32_standin/xvfb.hpp"

// After everything else: X's macros (None, Bool, Status) would reach it.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace test = win32_standin::test;

constexpr WPARAM VK_SHIFT = 0x10, VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_LEFT = 0x25;

// What the window procedure was called with, in order, including messages that never went through
// the queue. It outlives a test, so it is cleared in SetUp and again before a step whose messages
// are counted.
std::vector<MSG> g_received;

LRESULT CALLBACK record_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  g_received.push_back(MSG{window, message, wparam, lparam, 0, {}});
  // The default would destroy the window, and the tests go on using it after a close request.
  if (message == WM_CLOSE) return 0;  // the test decides
  return DefWindowProcW(window, message, wparam, lparam);
}

class X11Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<test::Xvfb>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A failed assertion here skips the test body but not TearDown, which is why TearDown checks
    // both handles for null.
    ASSERT_FALSE(server_->display().empty()) << "Xvfb could not be started (scripts/setup installs it)";
    test::reset();
    test::use_display(server_->display());
    peer_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(peer_, nullptr);
    g_received.clear();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = record_proc;
    wc.lpszClassName = u"XTest";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    // The added 16 and 39 are the frame at 96 DPI, leaving a client area of 320 by 240.
    window_ = CreateWindowExW(0, u"XTest", u"Ostrel \u00e9t\u00e9", WS_OVERLAPPEDWINDOW, 0, 0, 320 + 16,
                              240 + 39, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    ShowWindow(window_, SW_SHOW);
    xid_ = static_cast<::Window>(test::x_window(window_));
    ASSERT_NE(xid_, 0u);
    wait_viewable();
    // Lets the messages of opening arrive before the record is cleared, so that they are not
    // counted in a test.
    pump();
    g_received.clear();
  }
  void TearDown() override {
    if (window_ != nullptr) DestroyWindow(window_);
    if (peer_ != nullptr) XCloseDisplay(peer_);
    test::reset();
  }

  void wait_viewable() {
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(peer_, xid_, &a) && a.map_state == IsViewable) return;
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the window never became viewable";
  }

  // Runs the message loop for a moment, as the platform does.
  void pump(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      // Sends the peer's pending requests and waits until the server has handled them, so the
      // events they cause are on their way before the queue is read.
      XSync(peer_, False);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      // The events come over another connection, so one look at the queue could be too early.
      // Twenty rounds of 5 ms give them about a tenth of a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::vector<MSG> received(UINT message) const {
    std::vector<MSG> out;
    for (const MSG& m : g_received) {
      if (m.message == message) out.push_back(m);
    }
    return out;
  }

  // Presents a gradient and reads it back through another connection, and
  // as other stand-ins read the window's picture.
  void presented_image_appears() {
    RECT client{};
    GetClientRect(window_, &client);
    UINT w = static_cast<UINT>(client.right), h = static_cast<UINT>(client.bottom);
    // The product is widened before multiplying so that a large window cannot overflow 32 bits. At
    // 320 by 240 it is 307200 bytes.
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (UINT y = 0; y < h; ++y) {
      for (UINT x = 0; x < w; ++x) {
        std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
        // Red follows x and green follows y, so a shifted or mirrored picture gives wrong pixels.
        // Red wraps after 255: column 300 holds 44.
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = y < h / 2 ? 200 : 30;  // the top half is blue: the image is upright
        p[3] = 255;
      }
    }
    ASSERT_TRUE(win32_standin::display::present_rgba(window_, w, h, rgba.data()));
    XSync(peer_, False);
    XImage* image = XGetImage(peer_, xid_, 0, 0, w, h, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    int wrong = 0;
    // Samples 35 rows of 64 pixels, enough to catch a wrong offset, row length or channel order
    // without reading each pixel.
    for (UINT y = 0; y < h; y += 7) {
      for (UINT x = 0; x < w; x += 5) {
        unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
        const std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
        // Expects red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7 of the server's pixel.
        if (((pixel >> 16) & 0xFF) != p[0] || ((pixel >> 8) & 0xFF) != p[1] || (pixel & 0xFF) != p[2])
          ++wrong;
      }
    }
    XDestroyImage(image);
    EXPECT_EQ(wrong, 0);
    std::optional<std::vector<std::uint8_t>> shown = win32_standin::display::shown_rgba(window_, w, h);
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(*shown == rgba);
    // The size asked for must match the picture's; a width one too large gives no picture at all.
    EXPECT_FALSE(win32_standin::display::shown_rgba(window_, w + 1, h).has_value());
    // A headless window has nowhere to show it.
    test::reset();
    EXPECT_FALSE(win32_standin::display::present_rgba(window_, w, h, rgba.data()));
    // The reset has already removed the window, so TearDown must not destroy it again.
    window_ = nullptr;
  }

  // One server for a whole suite, since starting one for each test would be slow. The derived
  // suite uses the same pointer and fills it with a server of its own.
  static inline std::unique_ptr<test::Xvfb> server_;
  ::Display* peer_ = nullptr;
  HWND window_ = nullptr;
  ::Window xid_ = 0;
};

TEST_F(X11Window, OpensWithItsTitleAndClientSize) {
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(peer_, xid_, &a));
  RECT client{};
  GetClientRect(window_, &client);
  EXPECT_EQ(a.width, client.right);
  EXPECT_EQ(a.height, client.bottom);
  EXPECT_GT(a.width, 0);

  Atom name = XInternAtom(peer_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(peer_, "UTF8_STRING", False);
  auto title = [&]() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in units of 32 bits, so up to 4096 bytes are read. The text is then
    // built from the returned count, and the buffer is the caller's to free.
    XGetWindowProperty(peer_, xid_, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data);
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
  };
  EXPECT_EQ(title(), "Ostrel \xc3\xa9t\xc3\xa9");
  SetWindowTextW(window_, u"second");
  XSync(peer_, False);
  EXPECT_EQ(title(), "second");
}

TEST_F(X11Window, PresentedImageAppearsInTheWindow) {
  EXPECT_TRUE(XShmQueryExtension(peer_));
  presented_image_appears();
}

// A server without shared memory (another machine's, say) gets the picture
// through plain XPutImage.
class X11WindowWithoutSharedMemory : public X11Window {
 protected:
  // Hides the base's function of the same name, so this suite starts a server with the shared
  // memory extension off; the test confirms that before presenting. The base's TearDownTestSuite
  // still stops it.
  static void SetUpTestSuite() { server_ = std::make_unique<test::Xvfb>(1280, 800, false); }
};

TEST_F(X11WindowWithoutSharedMemory, PresentedImageAppearsInTheWindow) {
  EXPECT_FALSE(XShmQueryExtension(peer_));
  presented_image_appears();
}

TEST_F(X11Window, KeysArriveWithTheirScanCodesAndText) {
  XTestFakeMotionEvent(peer_, -1, 50, 50,
                       CurrentTime);  // the pointer gives the focus without a window manager
  // Keys go to the window that has the focus, so it is set outright and pumped through before the
  // first key.
  XSetInputFocus(peer_, xid_, RevertToParent, CurrentTime);
  pump();
  struct Case {
    KeySym sym;
    WPARAM vk;
    std::uint32_t scan;
    bool extended;
    char16_t text;  // 0: none
  };
  const Case cases[] = {
      {XK_a, 'A', 0x1E, false, u'a'},          {XK_1, '1', 0x02, false, u'1'},
      {XK_space, VK_SPACE, 0x39, false, u' '}, {XK_Escape, VK_ESCAPE, 0x01, false, u'\x1b'},
      {XK_Left, VK_LEFT, 0x4B, true, 0},       {XK_Shift_L, VK_SHIFT, 0x2A, false, 0},
  };
  for (const Case& c : cases) {
    g_received.clear();
    // Key codes depend on the server's keyboard map, so they are looked up from the symbol and not
    // written down.
    KeyCode code = XKeysymToKeycode(peer_, c.sym);
    ASSERT_NE(code, 0);
    XTestFakeKeyEvent(peer_, code, True, CurrentTime);
    // Released straight after the press, leaving no time for auto-repeat, which would break the
    // count of one WM_KEYDOWN.
    XTestFakeKeyEvent(peer_, code, False, CurrentTime);
    pump();
    auto downs = received(WM_KEYDOWN);
    auto ups = received(WM_KEYUP);
    ASSERT_EQ(downs.size(), 1u) << c.sym;
    ASSERT_EQ(ups.size(), 1u) << c.sym;
    EXPECT_EQ(downs[0].wParam, c.vk) << c.sym;
    // For the left arrow the scan code 0x4B sits in bits 16 to 23 and the extended flag in bit 24.
    // The release is known by bit 31.
    auto bits = static_cast<std::uint32_t>(downs[0].lParam);
    EXPECT_EQ((bits >> 16) & 0xFF, c.scan) << c.sym;
    EXPECT_EQ(((bits >> 24) & 1) != 0, c.extended) << c.sym;
    EXPECT_EQ((static_cast<std::uint32_t>(ups[0].lParam) >> 31) & 1, 1u);
    auto chars = received(WM_CHAR);
    if (c.text == 0) {
      EXPECT_TRUE(chars.empty()) << c.sym;
    } else {
      ASSERT_EQ(chars.size(), 1u) << c.sym;
      EXPECT_EQ(chars[0].wParam, static_cast<WPARAM>(c.text));
    }
  }
  // Shift gives the layout's capital.
  g_received.clear();
  KeyCode shift = XKeysymToKeycode(peer_, XK_Shift_L), a = XKeysymToKeycode(peer_, XK_a);
  XTestFakeKeyEvent(peer_, shift, True, CurrentTime);
  XTestFakeKeyEvent(peer_, a, True, CurrentTime);
  XTestFakeKeyEvent(peer_, a, False, CurrentTime);
  XTestFakeKeyEvent(peer_, shift, False, CurrentTime);
  pump();
  auto chars = received(WM_CHAR);
  // Shift itself makes no character, so one press of the letter gives one WM_CHAR, the capital.
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].wParam, static_cast<WPARAM>(u'A'));
}

TEST_F(X11Window, MouseMovesButtonsWheelAndCapture) {
  // The position is on the screen, yet the same numbers are expected in the client area: the
  // window was created at 0, 0 and its client area starts at the screen's corner.
  XTestFakeMotionEvent(peer_, -1, 30, 40, CurrentTime);
  pump();
  auto moves = received(WM_MOUSEMOVE);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(GET_X_LPARAM(moves.back().lParam), 30);
  EXPECT_EQ(GET_Y_LPARAM(moves.back().lParam), 40);

  g_received.clear();
  XTestFakeButtonEvent(peer_, 1, True, CurrentTime);
  pump();
  SetCapture(window_);
  // While the button is held the server keeps the pointer with the window,
  // so a move outside its client area still arrives.
  XTestFakeMotionEvent(peer_, -1, 900, 700, CurrentTime);
  // Pumped before the release so that the outside move is handled while the button is still held.
  pump();
  XTestFakeButtonEvent(peer_, 1, False, CurrentTime);
  XTestFakeMotionEvent(peer_, -1, 30, 40, CurrentTime);  // back inside for the other buttons
  XTestFakeButtonEvent(peer_, 3, True, CurrentTime);
  XTestFakeButtonEvent(peer_, 3, False, CurrentTime);
  // X reports the wheel as buttons: 4 is one notch up and 5 one notch down. The press makes the
  // message and the release makes none, hence two wheel messages, +120 and -120.
  XTestFakeButtonEvent(peer_, 4, True, CurrentTime);
  XTestFakeButtonEvent(peer_, 4, False, CurrentTime);
  XTestFakeButtonEvent(peer_, 5, True, CurrentTime);
  XTestFakeButtonEvent(peer_, 5, False, CurrentTime);
  pump();
  ReleaseCapture();
  EXPECT_EQ(received(WM_LBUTTONDOWN).size(), 1u);
  EXPECT_EQ(received(WM_LBUTTONUP).size(), 1u);
  EXPECT_EQ(received(WM_RBUTTONDOWN).size(), 1u);
  EXPECT_EQ(received(WM_RBUTTONUP).size(), 1u);
  auto moves_now = received(WM_MOUSEMOVE);
  // Other moves are recorded as well, such as the one back inside, so the outside position is
  // searched for and not expected at a fixed place.
  EXPECT_TRUE(std::any_of(moves_now.begin(), moves_now.end(), [](const MSG& m) {
    return GET_X_LPARAM(m.lParam) == 900 && GET_Y_LPARAM(m.lParam) == 700;
  }));
  auto wheels = received(WM_MOUSEWHEEL);
  ASSERT_EQ(wheels.size(), 2u);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheels[0].wParam), 120);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheels[1].wParam), -120);
  EXPECT_EQ(received(WM_CAPTURECHANGED).size(), 1u);
}

TEST_F(X11Window, WindowManagerCloseAndResize) {
  // What a window manager sends when its close button is pressed.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = xid_;
  close.xclient.message_type = XInternAtom(peer_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(peer_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(peer_, xid_, False, NoEventMask, &close);
  pump();
  EXPECT_EQ(received(WM_CLOSE).size(), 1u);

  g_received.clear();
  XResizeWindow(peer_, xid_, 500, 300);
  pump();
  auto sizes = received(WM_SIZE);
  // A resize may arrive in more than one step, so the last size is the one that counts.
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(LOWORD(sizes.back().lParam), 500);
  EXPECT_EQ(HIWORD(sizes.back().lParam), 300);
  RECT client{};
  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, 500);
  EXPECT_EQ(client.bottom, 300);
}

TEST_F(X11Window, TheProgramsResizeReachesTheServer) {
  RECT outer{0, 0, 400, 250};
  AdjustWindowRectExForDpi(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0, GetDpiForWindow(window_));
  // SWP_NOMOVE makes the two zeros meaningless. The size is that of the whole window, 416 by 289
  // at 96 DPI, from which the server's window must get the client part, 400 by 250.
  SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  pump();
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(peer_, xid_, &a));
  EXPECT_EQ(a.width, 400);
  EXPECT_EQ(a.height, 250);
  EXPECT_EQ(received(WM_SIZE).size(), 1u);  // the server's notice is not a second resize
}

TEST_F(X11Window, FocusInAndOut) {
  XSetInputFocus(peer_, xid_, RevertToParent, CurrentTime);
  pump();
  EXPECT_EQ(test::focus(), window_);
  XSetInputFocus(peer_, DefaultRootWindow(peer_), RevertToParent, CurrentTime);
  pump();
  EXPECT_EQ(test::focus(), nullptr);
  EXPECT_FALSE(received(WM_KILLFOCUS).empty());
}

}  // namespace
