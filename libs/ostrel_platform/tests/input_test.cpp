// The input state: held keys, the two edge sets, text, mouse and focus loss.

#include <gtest/gtest.h>

#include "ostrel_platform/input.hpp"

namespace {

using ostrel_platform::Input;
using ostrel_platform::Key;
using ostrel_platform::MouseButton;
namespace ev = ostrel_platform::win32::events;
using Keys = std::vector<Key>;

// A fresh input has a mouse position of (0, 0), but has_position is false, so that zero does not
// count as a place where the mouse has been.
TEST(Input, FreshInputIsEmpty) {
  Input input;
  EXPECT_TRUE(input.held.empty());
  EXPECT_TRUE(input.edges().pressed.empty());
  EXPECT_FALSE(input.has_position);
  EXPECT_EQ(input.mouse_position, (ostrel_math::Vec2{0, 0}));
  EXPECT_FALSE(input.button_held(MouseButton::Left));
}

// Three downs of KeyW give three key events but one entry in held and in each edge set, because
// only the first down changes the state. The repeat and the second plain down both find the key
// already held.
TEST(Input, KeyDownsRepeatsAndUps) {
  Input input;
  input.key(Key::KeyW, true, false);
  input.key(Key::KeyW, true, true);    // auto-repeat
  input.key(Key::KeyW, true, false);   // already held
  // An up for a key that was not held still records a release edge in both sets, which is why KeyQ
  // stands before KeyW in the last check.
  input.key(Key::KeyQ, false, false);  // up without down
  EXPECT_EQ(input.key_events, (Keys{Key::KeyW, Key::KeyW, Key::KeyW}));
  EXPECT_EQ(input.held, (Keys{Key::KeyW}));
  EXPECT_EQ(input.frame_edges.pressed, (Keys{Key::KeyW}));
  EXPECT_EQ(input.step_edges.pressed, (Keys{Key::KeyW}));
  EXPECT_EQ(input.frame_edges.released, (Keys{Key::KeyQ}));
  EXPECT_EQ(input.step_edges.released, (Keys{Key::KeyQ}));
  input.key(Key::KeyW, false, false);
  EXPECT_TRUE(input.held.empty());
  EXPECT_EQ(input.key_events.size(), 3u) << "a key-up is no key event";
  EXPECT_EQ(input.frame_edges.released, (Keys{Key::KeyQ, Key::KeyW}));
}

// Releasing KeyB from A, B, C closes the gap and leaves A, C. The press order matters because
// losing the focus releases the held keys from the last to the first.
TEST(Input, HeldKeepsPressOrderAndRemovesReleasedKeys) {
  Input input;
  for (Key k : {Key::KeyA, Key::KeyB, Key::KeyC}) input.key(k, true, false);
  input.key(Key::KeyB, false, false);
  EXPECT_EQ(input.held, (Keys{Key::KeyA, Key::KeyC}));
  EXPECT_TRUE(input.key_held(Key::KeyC));
  EXPECT_FALSE(input.key_held(Key::KeyB));
}

// The highest key number is 96 (NumpadEnter), so 97 is the first that is no key. Both ways in are
// tried, the direct call and the event, and neither may leave a trace, not even a release edge.
TEST(Input, NumbersThatAreNotKeysAreIgnored) {
  Input input;
  for (int n : {97, 128, 254, 255}) {
    input.key(static_cast<Key>(n), true, false);
    input.key(static_cast<Key>(n), false, false);
    input.handle_event(ev::Key{static_cast<Key>(n), true, false});
  }
  EXPECT_TRUE(input.held.empty());
  EXPECT_TRUE(input.key_events.empty());
  EXPECT_TRUE(input.frame_edges.pressed.empty());
  EXPECT_TRUE(input.frame_edges.released.empty());
  EXPECT_TRUE(input.step_edges.released.empty());
}

// Each press goes into two edge sets, and in_fixed_step chooses which one the queries read.
// end_step clears the step set and end_frame the frame set, so neither reader takes an edge away
// from the other.
TEST(Input, FrameEdgesAndStepEdgesAreKeptApart) {
  Input input;
  input.key(Key::Space, true, false);
  input.handle_event(ev::MouseButton{MouseButton::Left, true});

  // A frame with two fixed steps: the first sees the edge, the second does not.
  input.in_fixed_step = true;
  EXPECT_TRUE(input.key_pressed(Key::Space));
  EXPECT_TRUE(input.button_pressed(MouseButton::Left));
  input.end_step();
  EXPECT_FALSE(input.key_pressed(Key::Space));
  EXPECT_FALSE(input.button_pressed(MouseButton::Left));
  input.end_step();
  input.in_fixed_step = false;
  // The frame's update still sees it.
  EXPECT_TRUE(input.key_pressed(Key::Space));
  EXPECT_TRUE(input.button_pressed(MouseButton::Left));
  // Ending the frame drops the edges but not the held state: the key and the button are still
  // down.
  input.end_frame();
  EXPECT_FALSE(input.key_pressed(Key::Space));
  EXPECT_TRUE(input.key_held(Key::Space));
  EXPECT_TRUE(input.button_held(MouseButton::Left));
}

// Step edges have to outlive end_frame, or a quick tap in a frame too short for a fixed step would
// be lost to the game steps. Only end_step removes them.
TEST(Input, AnEdgeInAFrameWithoutStepsReachesALaterStepOnce) {
  Input input;
  input.key(Key::KeyE, true, false);
  input.key(Key::KeyE, false, false);
  input.key(Key::KeyE, true, false);
  input.key(Key::KeyE, false, false);
  EXPECT_TRUE(input.key_pressed(Key::KeyE));  // this frame's update
  input.end_frame();                          // no step ran
  EXPECT_FALSE(input.key_pressed(Key::KeyE));

  input.in_fixed_step = true;  // a later frame's step
  EXPECT_TRUE(input.key_pressed(Key::KeyE));
  EXPECT_EQ(input.edges().pressed, (Keys{Key::KeyE, Key::KeyE})) << "twice pressed, twice in the list";
  EXPECT_EQ(input.edges().released, (Keys{Key::KeyE, Key::KeyE}));
  input.end_step();
  EXPECT_FALSE(input.key_pressed(Key::KeyE));
}

TEST(Input, ButtonsGiveEdgesOnlyOnChange) {
  Input input;
  input.handle_event(ev::MouseButton{MouseButton::Right, true});
  // Both sets are emptied so that an edge seen after the second down could only come from that
  // down.
  input.end_frame();
  input.end_step();
  input.handle_event(ev::MouseButton{MouseButton::Right, true});  // already held
  EXPECT_FALSE(input.button_pressed(MouseButton::Right));
  input.handle_event(ev::MouseButton{MouseButton::Right, false});
  EXPECT_TRUE(input.button_released(MouseButton::Right));
  // The button arrays are ordered left, right, middle, so slot 1 is the right button.
  EXPECT_TRUE(input.step_edges.buttons_released[1]);
  EXPECT_FALSE(input.button_held(MouseButton::Right));
  input.handle_event(ev::MouseButton{MouseButton::Right, false});  // already up
  // Clears the real release first; the next up then meets a button that is already up and must add
  // no edge.
  input.end_frame();
  input.handle_event(ev::MouseButton{MouseButton::Right, false});
  EXPECT_FALSE(input.button_released(MouseButton::Right));
  // A number that is no button changes nothing.
  input.handle_event(ev::MouseButton{static_cast<MouseButton>(7), true});
  EXPECT_FALSE(input.button_held(static_cast<MouseButton>(7)));
}

// Keys and buttons still down at focus loss are released as if let go, with edges in both sets, so
// nothing stays stuck. The keys come out as C, B, A, and no key event is added.
TEST(Input, LosingTheFocusReleasesEverythingInReverseOrder) {
  Input input;
  for (Key k : {Key::KeyA, Key::KeyB, Key::KeyC}) input.key(k, true, false);
  input.handle_event(ev::MouseButton{MouseButton::Left, true});
  input.handle_event(ev::MouseButton{MouseButton::Middle, true});
  std::size_t events = input.key_events.size();
  input.handle_event(ev::Focus{true});
  EXPECT_EQ(input.held.size(), 3u) << "gaining the focus changes nothing";
  input.handle_event(ev::Focus{false});
  EXPECT_TRUE(input.held.empty());
  EXPECT_EQ(input.frame_edges.released, (Keys{Key::KeyC, Key::KeyB, Key::KeyA}));
  EXPECT_EQ(input.step_edges.released, (Keys{Key::KeyC, Key::KeyB, Key::KeyA}));
  EXPECT_EQ(input.frame_edges.buttons_released, (std::array<bool, 3>{true, false, true}));
  EXPECT_EQ(input.step_edges.buttons_released, (std::array<bool, 3>{true, false, true}));
  EXPECT_FALSE(input.button_held(MouseButton::Left));
  EXPECT_EQ(input.key_events.size(), events);
}

// The movement adds up over a frame: (5, 2) and then (5, 8) give (10, 10). end_frame clears the
// movement and the wheel but keeps the position, which the next move is measured from.
TEST(Input, MouseMovementAndWheel) {
  Input input;
  input.handle_event(ev::MouseMove{10, 10});
  EXPECT_EQ(input.mouse_delta, (ostrel_math::Vec2{0, 0})) << "the first position adds no movement";
  input.handle_event(ev::MouseMove{15, 12});
  input.handle_event(ev::MouseMove{20, 20});
  EXPECT_EQ(input.mouse_delta, (ostrel_math::Vec2{10, 10}));
  EXPECT_EQ(input.mouse_position, (ostrel_math::Vec2{20, 20}));
  input.handle_event(ev::Wheel{0.25f});
  input.handle_event(ev::Wheel{-1.0f});
  EXPECT_EQ(input.wheel, -0.75f);
  input.end_frame();
  EXPECT_EQ(input.mouse_delta, (ostrel_math::Vec2{0, 0}));
  EXPECT_EQ(input.wheel, 0.0f);
  EXPECT_EQ(input.mouse_position, (ostrel_math::Vec2{20, 20}));
  EXPECT_TRUE(input.has_position);
}

// The cases sit on the borders between encoded lengths: 0x7F is the last one-byte value, 0x7FF the
// last of two, 0xFFFF the last of three. For 0x20AC the bits split 0010, 000010, 101100, giving E2
// 82 AC. Surrogates and values above 0x10FFFF become U+FFFD, which is EF BF BD.
TEST(Input, TextAsUtf8) {
  struct Case {
    std::uint32_t code_point;
    std::string utf8;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // Not Unicode scalar values: replaced, never written as invalid UTF-8.
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_point);
    // Text piles up until end_frame, so each case needs its own input.
    Input input;
    input.handle_event(ev::Char{c.code_point});
    EXPECT_EQ(input.text, c.utf8);
  }
  Input input;
  input.add_text('h');
  input.add_text('i');
  input.end_frame();
  EXPECT_TRUE(input.text.empty());
}

TEST(Input, ResizeAndCloseChangeNothing) {
  Input input;
  input.handle_event(ev::Resized{100, 100});
  input.handle_event(ev::Close{});
  EXPECT_TRUE(input.frame_edges.pressed.empty());
  EXPECT_TRUE(input.text.empty());
  EXPECT_FALSE(input.has_position);
}

// Twenty presses make the list grow. Keeping its capacity over end_frame means later frames can
// refill it without allocating again.
TEST(Input, EndFrameKeepsTheStorageOfItsLists) {
  Input input;
  for (int i = 0; i < 20; ++i) input.key(static_cast<Key>(i), true, false);
  std::size_t capacity = input.frame_edges.pressed.capacity();
  input.end_frame();
  EXPECT_EQ(input.frame_edges.pressed.capacity(), capacity);
}

}  // namespace
