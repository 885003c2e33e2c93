#pragma once
// The window system's API: <windows.h> on Windows, the stand-in elsewhere.
// CMake names the header through OSTREL_WINDOWS_HEADER.

#ifdef OSTREL_WINDOWS_HEADER
#include OSTREL_WINDOWS_HEADER
#else
// Without NOMINMAX the header's min and max macros break std::numeric_limits.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <windowsx.h>  // GET_X_LPARAM, GET_Y_LPARAM
#endif

#include <vector>

namespace ostrel_platform::win32 {

// UTF-16 text from `to_wide` as the API's wide-string type (wchar_t on
// Windows, char16_t with the stand-in; both 16-bit units).
inline LPCWSTR wide(const std::vector<char16_t>& text) {
  return reinterpret_cast<LPCWSTR>(text.data());
}

}  // namespace ostrel_platform::win32
