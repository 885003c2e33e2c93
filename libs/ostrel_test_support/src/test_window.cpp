/*
 * Creates a top-level window for tests: it registers a window class, grows the wanted client size
 * by the window's frame, and creates the window at that outer size, not yet shown.
 */
#include "ostrel_test_support/test_window.hpp"

#include OSTREL_WINDOWS_HEADER

namespace ostrel_test_support {
namespace {

LRESULT CALLBACK test_window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, m, wp, lp);
}

}  // namespace

void* test_window(int width, int height) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = test_window_proc;
  wc.lpszClassName = u"OstrelRenderTest";
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  RECT r{0, 0, width, height};
  // The frame pushes left and top below zero, so the outer size is right - left and bottom - top.
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 96);
  return CreateWindowExW(0, u"OstrelRenderTest", u"test", WS_OVERLAPPEDWINDOW, 0, 0, r.right - r.left,
                         r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

}  // namespace ostrel_test_support
