#pragma once
// For tests and benchmarks that need a Renderer: a real window of the
// platform's window system (the user32 stand-in here), since a swap chain
// accepts nothing else. The engine itself never includes this.

#include OSTREL_WINDOWS_HEADER

namespace ostrel_render::testing {

inline LRESULT CALLBACK test_window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, m, wp, lp);
}

// A new window whose client area is width x height; null when the window
// system refuses one.
inline void* test_window(int width = 64, int height = 48) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = test_window_proc;
  wc.lpszClassName = u"OstrelRenderTest";
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  RECT r{0, 0, width, height};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, 96);
  return CreateWindowExW(0, u"OstrelRenderTest", u"test", WS_OVERLAPPEDWINDOW, 0, 0, r.right - r.left,
                         r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

}  // namespace ostrel_render::testing
