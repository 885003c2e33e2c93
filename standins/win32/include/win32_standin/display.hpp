#pragma once
// What other stand-ins may ask of the window stand-in: showing an image in a
// window's client area. The engine never uses this header.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "win32_standin/windows.hpp"

namespace win32_standin::display {

// Copies a width x height RGBA8 image (top row first) into the window's
// client area. False when the window is not shown on a display (headless).
bool present_rgba(HWND window, UINT width, UINT height, const void* rgba);

// Writes a width x height image straight into the window's image: rows top
// first, `stride` bytes apart, each pixel the bytes blue, green, red and one
// the server ignores. False when it could not.
using Fill = std::function<bool(std::uint8_t* bgrx, std::size_t stride)>;

// Has `fill` write the window's image where the server reads it (shared
// memory when the server offers it) and shows it; once this returns, any
// client reading the window sees the picture. False, with `fill` not called,
// when the window is not on a display or the server wants another pixel
// layout; false too when `fill` fails.
bool present_bgrx(HWND window, UINT width, UINT height, const Fill& fill);

// The picture last presented in the window as RGBA8 rows (the ignored byte as
// alpha), when it is width x height; none otherwise.
std::optional<std::vector<std::uint8_t>> shown_rgba(HWND window, UINT width, UINT height);

}  // namespace win32_standin::display
