#pragma once
// For tests and benchmarks that need a Renderer: a real window of the
// platform's window system, since a swap chain accepts nothing else. Hand the
// handle to `ostrel_platform::win32::Window`.

namespace ostrel_test_support {

// A new window whose client area is width x height; null when the window
// system refuses one.
void* test_window(int width = 64, int height = 48);

}  // namespace ostrel_test_support
