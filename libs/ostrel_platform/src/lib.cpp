// Key names, the scan-code tables and the fatal error box.

#include "ostrel_platform/lib.hpp"

#include <array>

#include "ostrel_log/log.hpp"
#include "ostrel_platform/win32.hpp"
#include "windows_api.hpp"

namespace ostrel_platform {

namespace {

// Translates keys between three forms: the Key number, its text name and the keyboard scan code.
// Names sit in one array indexed by key number, so its order must follow the Key enum exactly; a
// swapped pair would compile and silently rename keys. Scan codes go through two tables, one for
// plain and one for extended codes, because the same code means different keys in each. The
// lookups have no state and answer unknown input with an empty name or Key::None. The error box at
// the end is separate and relies on the UTF-16 conversion of the window code.
constexpr std::array<std::string_view, key_count> names = {
    "KeyA",
    "KeyB",
    "KeyC",
    "KeyD",
    "KeyE",
    "KeyF",
    "KeyG",
    "KeyH",
    "KeyI",
    "KeyJ",
    "KeyK",
    "KeyL",
    "KeyM",
    "KeyN",
    "KeyO",
    "KeyP",
    "KeyQ",
    "KeyR",
    "KeyS",
    "KeyT",
    "KeyU",
    "KeyV",
    "KeyW",
    "KeyX",
    "KeyY",
    "KeyZ",
    "Digit0",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit5",
    "Digit6",
    "Digit7",
    "Digit8",
    "Digit9",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "Escape",
    "Tab",
    "CapsLock",
    "Space",
    "Enter",
    "Backspace",
    "ShiftLeft",
    "ShiftRight",
    "ControlLeft",
    "ControlRight",
    "AltLeft",
    "AltRight",
    "ArrowUp",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "Insert",
    "Delete",
    "Home",
    "End",
    "PageUp",
    "PageDown",
    "Minus",
    "Equal",
    "BracketLeft",
    "BracketRight",
    "Backslash",
    "Semicolon",
    "Quote",
    "Backquote",
    "Comma",
    "Period",
    "Slash",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadAdd",
    "NumpadSubtract",
    "NumpadMultiply",
    "NumpadDivide",
    "NumpadDecimal",
    "NumpadEnter",
};

using K = Key;
constexpr K no = Key::None;

// Set-1 scan codes 0x01 to 0x58 (index 0 is code 0x00, never a key).
constexpr std::array<Key, 0x59> normal_table = {
    no,
    K::Escape,
    K::Digit1,
    K::Digit2,
    K::Digit3,
    K::Digit4,
    K::Digit5,
    K::Digit6,
    K::Digit7,
    K::Digit8,
    K::Digit9,
    K::Digit0,
    K::Minus,
    K::Equal,
    K::Backspace,
    K::Tab,
    K::KeyQ,
    K::KeyW,
    K::KeyE,
    K::KeyR,
    K::KeyT,
    K::KeyY,
    K::KeyU,
    K::KeyI,
    K::KeyO,
    K::KeyP,
    K::BracketLeft,
    K::BracketRight,
    K::Enter,
    K::ControlLeft,
    K::KeyA,
    K::KeyS,
    K::KeyD,
    K::KeyF,
    K::KeyG,
    K::KeyH,
    K::KeyJ,
    K::KeyK,
    K::KeyL,
    K::Semicolon,
    K::Quote,
    K::Backquote,
    K::ShiftLeft,
    K::Backslash,
    K::KeyZ,
    K::KeyX,
    K::KeyC,
    K::KeyV,
    K::KeyB,
    K::KeyN,
    K::KeyM,
    K::Comma,
    K::Period,
    K::Slash,
    K::ShiftRight,
    K::NumpadMultiply,
    K::AltLeft,
    K::Space,
    K::CapsLock,
    K::F1,
    K::F2,
    K::F3,
    K::F4,
    K::F5,
    K::F6,
    K::F7,
    K::F8,
    K::F9,
    K::F10,
    no,
    no,
    K::Numpad7,
    K::Numpad8,
    K::Numpad9,
    K::NumpadSubtract,
    K::Numpad4,
    K::Numpad5,
    K::Numpad6,
    K::NumpadAdd,
    K::Numpad1,
    K::Numpad2,
    K::Numpad3,
    K::Numpad0,
    K::NumpadDecimal,
    no,
    no,
    no,
    K::F11,
    K::F12,
};

// Extended codes 0x1C to 0x53.
constexpr std::uint8_t extended_first = 0x1C;
// Indexed by code minus 0x1C, which gives 56 entries; ArrowLeft at 0x4B lands in entry 47. Built
// at compile time, so a code outside the range given to set() stops the build.
constexpr std::array<Key, 0x54 - extended_first> extended_table = [] {
  std::array<Key, 0x54 - extended_first> t{};
  // Needed because a zeroed entry would be KeyA, the key with number 0, and unassigned codes would
  // then type an A.
  t.fill(Key::None);
  auto set = [&t](std::uint8_t code, Key key) { t[code - extended_first] = key; };
  set(0x1C, K::NumpadEnter);
  set(0x1D, K::ControlRight);
  set(0x35, K::NumpadDivide);
  set(0x38, K::AltRight);
  set(0x47, K::Home);
  set(0x48, K::ArrowUp);
  set(0x49, K::PageUp);
  set(0x4B, K::ArrowLeft);
  set(0x4D, K::ArrowRight);
  set(0x4F, K::End);
  set(0x50, K::ArrowDown);
  set(0x51, K::PageDown);
  set(0x52, K::Insert);
  set(0x53, K::Delete);
  return t;
}();

}  // namespace

std::string_view name(Key key) {
  // The test guards the array index: Key::None is 255, far past the last name at 96.
  return is_key(key) ? names[index(key)] : std::string_view();
}

Key key_from_name(std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The position in the array is the key number, so "KeyC", found at index 2, becomes Key::KeyC.
    if (names[i] == text) return static_cast<Key>(i);
  }
  return Key::None;
}

Key key_from_scan_code(std::uint8_t scan_code, bool extended) {
  if (extended) {
    // Both ends are checked before the subtraction, since a code below 0x1C would give a negative
    // index. With the flag set, 0x1C is NumpadEnter; without it, the same code is Enter in the
    // plain table.
    if (scan_code >= extended_first && scan_code <= 0x53) return extended_table[scan_code - extended_first];
    return Key::None;
  }
  // 0x58 is the last entry of the plain table. Gaps inside the range, such as 0x45, hold Key::None
  // themselves.
  if (scan_code >= 0x01 && scan_code <= 0x58) return normal_table[scan_code];
  return Key::None;
}

void fatal_error(std::string_view message) {
  // Logged before the box opens, because MessageBoxW blocks until the user closes it.
  ostrel_log::log::error("ostrel_platform", message);
  std::vector<char16_t> text = win32::to_wide(message);
  std::vector<char16_t> caption = win32::to_wide("Ostrel");
  // With no owner window the box also works when window creation has failed. Both vectors must
  // live until the call returns, as wide() only points into them. While the box is open, its own
  // message loop may still dispatch messages to this thread's windows.
  MessageBoxW(nullptr, win32::wide(text), win32::wide(caption), MB_ICONERROR);
}

}  // namespace ostrel_platform
