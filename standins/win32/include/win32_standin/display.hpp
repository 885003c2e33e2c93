#pragma once
// What other stand-ins may ask of the window stand-in: showing an image in a
// window's client area. The engine never uses this header.

#include "win32_standin/windows.hpp"

namespace win32_standin::display {

// Copies a width x height RGBA8 image (top row first) into the window's
// client area. False when the window is not shown on a display (headless).
bool present_rgba(HWND window, UINT width, UINT height, const void* rgba);

}  // namespace win32_standin::display
