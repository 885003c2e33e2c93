#pragma once
// Keyboard and mouse state for the game and the interface. Edges (keys and
// buttons that went down or up) are kept twice: per frame and per fixed step.
// Code inside a fixed step sees the step's edges, code outside the frame's,
// through the same queries; each edge reaches the frame it arrived in and the
// next fixed step that runs, whatever the number of steps in a frame.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_math/math.hpp"
#include "ostrel_platform/lib.hpp"
#include "ostrel_platform/win32.hpp"

namespace ostrel_platform {

struct InputEdges {
  std::vector<Key> pressed;               // in arrival order
  std::vector<Key> released;              // in arrival order
  std::array<bool, 3> buttons_pressed{};  // indexed by MouseButton
  std::array<bool, 3> buttons_released{};

  void clear();  // keeps the lists' storage
};

struct Input {
  std::vector<Key> held;             // in the order they went down; each at most once
  InputEdges frame_edges;            // since the end of the previous tick
  InputEdges step_edges;             // since the end of the previous fixed step
  bool in_fixed_step = false;        // set by the tick around its steps
  std::string text;                  // typed this frame, UTF-8
  std::vector<Key> key_events;       // every key-down this frame, repeats included
  ostrel_math::Vec2 mouse_position;  // client-area pixels, as MouseMove gives them
  ostrel_math::Vec2 mouse_delta;     // this frame
  float wheel = 0;                   // notches this frame
  std::array<bool, 3> buttons{};     // held, indexed by MouseButton
  bool has_position = false;

  // Writing. Numbers that are not keys are ignored.
  void key(Key key, bool down, bool repeat);
  // Appends the code point as UTF-8; one that is not a Unicode scalar value
  // (a surrogate, or above U+10FFFF) is written as U+FFFD.
  void add_text(std::uint32_t code_point);
  // Resized and Close change nothing.
  void handle_event(const win32::WindowEvent& event);
  void end_step();   // clears the step edges
  void end_frame();  // clears the frame edges, movement, wheel, text, key events

  // Reading.
  const InputEdges& edges() const { return in_fixed_step ? step_edges : frame_edges; }
  bool key_held(Key key) const;
  bool key_pressed(Key key) const;
  bool button_held(MouseButton button) const;
  bool button_pressed(MouseButton button) const;
  bool button_released(MouseButton button) const;
};

}  // namespace ostrel_platform
