#pragma once
// Keys by their position on the keyboard (named after a US layout), and the
// fatal error box.

#include <cstdint>
#include <string_view>

namespace ostrel_platform {

// A physical key, 0 to 96. `Key::None` (255) is what the lookups return when
// nothing matches; it is never stored as a key.
enum class Key : std::uint8_t {
  KeyA,
  KeyB,
  KeyC,
  KeyD,
  KeyE,
  KeyF,
  KeyG,
  KeyH,
  KeyI,
  KeyJ,
  KeyK,
  KeyL,
  KeyM,
  KeyN,
  KeyO,
  KeyP,
  KeyQ,
  KeyR,
  KeyS,
  KeyT,
  KeyU,
  KeyV,
  KeyW,
  KeyX,
  KeyY,
  KeyZ,
  Digit0,
  Digit1,
  Digit2,
  Digit3,
  Digit4,
  Digit5,
  Digit6,
  Digit7,
  Digit8,
  Digit9,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Escape,
  Tab,
  CapsLock,
  Space,
  Enter,
  Backspace,
  ShiftLeft,
  ShiftRight,
  ControlLeft,
  ControlRight,
  AltLeft,
  AltRight,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  Insert,
  Delete,
  Home,
  End,
  PageUp,
  PageDown,
  Minus,
  Equal,
  BracketLeft,
  BracketRight,
  Backslash,
  Semicolon,
  Quote,
  Backquote,
  Comma,
  Period,
  Slash,
  Numpad0,
  Numpad1,
  Numpad2,
  Numpad3,
  Numpad4,
  Numpad5,
  Numpad6,
  Numpad7,
  Numpad8,
  Numpad9,
  NumpadAdd,
  NumpadSubtract,
  NumpadMultiply,
  NumpadDivide,
  NumpadDecimal,
  NumpadEnter,
  None = 255,
};

inline constexpr std::uint8_t key_count = 97;

// The key number as stored in the input state and recordings.
constexpr std::uint8_t index(Key key) {
  return static_cast<std::uint8_t>(key);
}

// True for the 97 keys, false for `Key::None` and any other number.
constexpr bool is_key(Key key) {
  return index(key) < key_count;
}

// The key's name ("KeyA", "Space", "NumpadEnter"); static text. Empty for a
// number that is not a key.
std::string_view name(Key key);

// The key whose name is exactly `text` (case matters, no trimming), else
// `Key::None`. Allocates nothing.
Key key_from_name(std::string_view text);

// The key at a set-1 scan code as Windows reports it (lparam bits 16 to 23,
// the extended flag bit 24), else `Key::None`.
Key key_from_scan_code(std::uint8_t scan_code, bool extended);

// Logs the message at Error (target "ostrel_platform") and shows it in an
// error box captioned "Ostrel"; returns when the box is closed.
void fatal_error(std::string_view message);

}  // namespace ostrel_platform
