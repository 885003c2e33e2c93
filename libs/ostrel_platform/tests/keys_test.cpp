// Key names and the scan-code tables.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "ostrel_platform/lib.hpp"

namespace {

using ostrel_platform::Key;
using ostrel_platform::key_count;
using ostrel_platform::key_from_name;
using ostrel_platform::key_from_scan_code;

// A duplicate name makes the insert report false, and a name that maps back to another key fails
// the round trip. The size limits fit the shortest names, such as F1, and the longest, such as
// NumpadMultiply with 14 characters.
TEST(Keys, EveryNameRoundTripsAndIsUnique) {
  std::set<std::string_view> seen;
  for (int i = 0; i < key_count; ++i) {
    Key key = static_cast<Key>(i);
    std::string_view text = name(key);
    SCOPED_TRACE(std::string(text));
    EXPECT_GE(text.size(), 2u);
    EXPECT_LE(text.size(), 14u);
    EXPECT_TRUE(seen.insert(text).second);
    EXPECT_EQ(key_from_name(text), key);
  }
  // None and the first number past the last key both give an empty name instead of reading beyond
  // the table.
  EXPECT_EQ(name(Key::None), "");
  EXPECT_EQ(name(static_cast<Key>(97)), "");
}

// Pins the numbers themselves, which the round trip cannot do: it would still pass if two keys
// swapped places. The ends of the blocks are sampled, so 26 letters put Digit0 at 26, ten digits
// put F1 at 36, and twelve function keys put Escape at 48.
TEST(Keys, NumbersOfTheTable) {
  const std::pair<std::string_view, int> cases[] = {
      {"KeyA", 0},       {"KeyZ", 25},      {"Digit0", 26},        {"Digit9", 35},
      {"F1", 36},        {"F12", 47},       {"Escape", 48},        {"Space", 51},
      {"ShiftLeft", 54}, {"ArrowUp", 60},   {"Minus", 70},         {"Slash", 80},
      {"Numpad0", 81},   {"NumpadAdd", 91}, {"NumpadDecimal", 95}, {"NumpadEnter", 96},
  };
  for (auto [text, number] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(static_cast<int>(key_from_name(text)), number);
  }
}

// The lookup is exact: case, spaces, a missing part or an extra character all give None. The word
// "None" is no name either, since Key::None has an empty one.
TEST(Keys, NamesThatAreNoKey) {
  for (std::string_view text :
       {"keya", "KEYA", "KeyA ", " KeyA", "", "F13", "Numpad", "Digit10", "None", "F0", "NumpadEnterX"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(key_from_name(text), Key::None);
  }
  // The explicit length keeps the zero byte in the view. A comparison that stopped at the zero
  // would take this for KeyA.
  EXPECT_EQ(key_from_name(std::string_view("KeyA\0", 5)), Key::None);
}

// Every code of both tables, against the keyboard's layout.
TEST(Keys, ScanCodeTables) {
  // Codes left out here, such as 0x45, 0x46 and 0x54 to 0x56, are expected to give None. The map
  // holds 83 codes.
  const std::map<int, Key> normal = {
      {0x01, Key::Escape},
      {0x02, Key::Digit1},
      {0x03, Key::Digit2},
      {0x04, Key::Digit3},
      {0x05, Key::Digit4},
      {0x06, Key::Digit5},
      {0x07, Key::Digit6},
      {0x08, Key::Digit7},
      {0x09, Key::Digit8},
      {0x0A, Key::Digit9},
      {0x0B, Key::Digit0},
      {0x0C, Key::Minus},
      {0x0D, Key::Equal},
      {0x0E, Key::Backspace},
      {0x0F, Key::Tab},
      {0x10, Key::KeyQ},
      {0x11, Key::KeyW},
      {0x12, Key::KeyE},
      {0x13, Key::KeyR},
      {0x14, Key::KeyT},
      {0x15, Key::KeyY},
      {0x16, Key::KeyU},
      {0x17, Key::KeyI},
      {0x18, Key::KeyO},
      {0x19, Key::KeyP},
      {0x1A, Key::BracketLeft},
      {0x1B, Key::BracketRight},
      {0x1C, Key::Enter},
      {0x1D, Key::ControlLeft},
      {0x1E, Key::KeyA},
      {0x1F, Key::KeyS},
      {0x20, Key::KeyD},
      {0x21, Key::KeyF},
      {0x22, Key::KeyG},
      {0x23, Key::KeyH},
      {0x24, Key::KeyJ},
      {0x25, Key::KeyK},
      {0x26, Key::KeyL},
      {0x27, Key::Semicolon},
      {0x28, Key::Quote},
      {0x29, Key::Backquote},
      {0x2A, Key::ShiftLeft},
      {0x2B, Key::Backslash},
      {0x2C, Key::KeyZ},
      {0x2D, Key::KeyX},
      {0x2E, Key::KeyC},
      {0x2F, Key::KeyV},
      {0x30, Key::KeyB},
      {0x31, Key::KeyN},
      {0x32, Key::KeyM},
      {0x33, Key::Comma},
      {0x34, Key::Period},
      {0x35, Key::Slash},
      {0x36, Key::ShiftRight},
      {0x37, Key::NumpadMultiply},
      {0x38, Key::AltLeft},
      {0x39, Key::Space},
      {0x3A, Key::CapsLock},
      {0x3B, Key::F1},
      {0x3C, Key::F2},
      {0x3D, Key::F3},
      {0x3E, Key::F4},
      {0x3F, Key::F5},
      {0x40, Key::F6},
      {0x41, Key::F7},
      {0x42, Key::F8},
      {0x43, Key::F9},
      {0x44, Key::F10},
      {0x47, Key::Numpad7},
      {0x48, Key::Numpad8},
      {0x49, Key::Numpad9},
      {0x4A, Key::NumpadSubtract},
      {0x4B, Key::Numpad4},
      {0x4C, Key::Numpad5},
      {0x4D, Key::Numpad6},
      {0x4E, Key::NumpadAdd},
      {0x4F, Key::Numpad1},
      {0x50, Key::Numpad2},
      {0x51, Key::Numpad3},
      {0x52, Key::Numpad0},
      {0x53, Key::NumpadDecimal},
      {0x57, Key::F11},
      {0x58, Key::F12},
  };
  // The extended flag tells apart keys that share a code: 0x48 is Numpad8 without it and ArrowUp
  // with it. These 14 entries and the 83 plain ones make 97, one code for each key.
  const std::map<int, Key> extended = {
      {0x1C, Key::NumpadEnter}, {0x1D, Key::ControlRight}, {0x35, Key::NumpadDivide}, {0x38, Key::AltRight},
      {0x47, Key::Home},        {0x48, Key::ArrowUp},      {0x49, Key::PageUp},       {0x4B, Key::ArrowLeft},
      {0x4D, Key::ArrowRight},  {0x4F, Key::End},          {0x50, Key::ArrowDown},    {0x51, Key::PageDown},
      {0x52, Key::Insert},      {0x53, Key::Delete},
  };
  std::set<Key> reached;
  // Runs through all 256 byte values with and without the flag, so codes past the end of the
  // tables are checked as well.
  for (int code = 0; code < 256; ++code) {
    for (bool ext : {false, true}) {
      const auto& table = ext ? extended : normal;
      auto it = table.find(code);
      Key want = it == table.end() ? Key::None : it->second;
      Key got = key_from_scan_code(static_cast<std::uint8_t>(code), ext);
      EXPECT_EQ(got, want) << "scan 0x" << std::hex << code << (ext ? " extended" : "");
      if (got != Key::None) reached.insert(got);
    }
  }
  // The loop compares codes with keys; this count looks from the other side and fails if a key is
  // added without a scan code.
  EXPECT_EQ(reached.size(), static_cast<std::size_t>(key_count)) << "every key has a scan code";
}

// Names the gaps that the full table check covers only as numbers. Some codes are a key in one
// table only: 0x37 is NumpadMultiply, but with the extended flag it is Print Screen and gives
// None.
TEST(Keys, CodesThatGiveNoKey) {
  struct Case {
    const char* what;
    std::uint8_t code;
    bool extended;
  };
  const Case cases[] = {
      {"nothing", 0x00, false},        {"Pause and Num Lock", 0x45, false}, {"Num Lock", 0x45, true},
      {"Scroll Lock", 0x46, false},    {"key at 0x56", 0x56, false},        {"Print Screen", 0x37, true},
      {"left Windows", 0x5B, true},    {"right Windows", 0x5C, true},       {"context menu", 0x5D, true},
      {"past the table", 0x59, false}, {"extended Escape", 0x01, true},     {"extended 0x54", 0x54, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(key_from_scan_code(c.code, c.extended), Key::None);
  }
}

}  // namespace
