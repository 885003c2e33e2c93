// The game as a program on a private X server: its window opens with the
// game's title, and the window manager's close ends the run with status 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "win32_standin/xvfb.hpp"

// Last: X's macros (None, Bool, Status) would reach everything after them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The top-level window whose _NET_WM_NAME starts with the text, or 0.
::Window find_window(::Display* display, const std::string& prefix) {
  Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], name, 0, 256, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
      if (std::string(reinterpret_cast<char*>(data), items).starts_with(prefix)) found = children[i];
      XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

TEST(GameWindow, OpensAndClosesThroughTheWindowManager) {
  win32_standin::test::Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb could not be started (scripts/setup installs it)";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::unsetenv("OSTREL_HOST");
    ::execl(ZELK_PROGRAM, ZELK_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::Display* peer = XOpenDisplay(server.display().c_str());
  ASSERT_NE(peer, nullptr);
  ::Window window = 0;
  for (int i = 0; i < 600 && window == 0; ++i) {  // up to 60 s: start-up compiles every pipeline
    window = find_window(peer, "Ostrel zelk");
    if (window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(window, 0u);
  XWindowAttributes a{};
  XGetWindowAttributes(peer, window, &a);
  EXPECT_EQ(a.width, 1280);
  EXPECT_EQ(a.height, 720);
  // The window shows the game, not one colour: wait for a presented frame.
  std::size_t colours = 0;
  for (int i = 0; i < 100 && colours < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XImage* image = XGetImage(peer, window, 0, 0, 1280, 720, AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    std::set<unsigned long> seen;
    for (int y = 0; y < 720; y += 4) {
      for (int x = 0; x < 1280; x += 4) seen.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    colours = seen.size();
  }
  EXPECT_GE(colours, 100u);

  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(peer, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(peer, "WM_DELETE_WINDOW", False));
  XSendEvent(peer, window, False, NoEventMask, &close);
  XFlush(peer);
  int status = -1;
  pid_t done = 0;
  for (int i = 0; i < 1200 && done == 0; ++i) {  // up to 120 s: frames are slow on a software rasteriser
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  XCloseDisplay(peer);
  ASSERT_EQ(done, pid) << "the game did not end after the close";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
