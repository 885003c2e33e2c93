#pragma once
// The window procedure and the calling thread's event queue, for the loop
// and its tests.

#include <vector>

#include "ostrel_platform/win32.hpp"
#include "windows_api.hpp"

namespace ostrel_platform::win32 {

// Never lets a failure travel back into the system: anything thrown inside
// ends the process.
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

// Moves the calling thread's queued events out (the queue is left empty).
std::vector<WindowEvent> take_events();

}  // namespace ostrel_platform::win32
