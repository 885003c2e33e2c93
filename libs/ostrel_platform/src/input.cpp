// The input state.

#include "ostrel_platform/input.hpp"

#include <algorithm>

namespace ostrel_platform {

namespace {

// Turns window events into state that game code can poll: what is held, what changed, and how far
// the mouse and wheel moved. handle_event sorts events by type and sends keys through key() and
// characters through add_text(). A change of key or button is written to both the frame and the
// step edges, and the two are cleared separately by end_frame and end_step, so neither clearing
// hides an edge from the other reader. The queries pick one set through edges(), while held state
// is shared.
bool contains(const std::vector<Key>& keys, Key key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::size_t slot(MouseButton button) {
  return static_cast<std::size_t>(button);
}

// A MouseButton can carry any 8-bit number, so the queries and handle_event test it here before
// using slot() as an array index.
bool valid(MouseButton button) {
  return slot(button) < 3;
}

}  // namespace

void InputEdges::clear() {
  pressed.clear();
  released.clear();
  buttons_pressed.fill(false);
  buttons_released.fill(false);
}

void Input::key(Key key, bool down, bool repeat) {
  if (!is_key(key)) return;  // a replayed recording may hold any number
  if (down) {
    // Recorded before the filter below, so key_events gets the repeats that the edges leave out.
    key_events.push_back(key);
    // A repeat is dropped even when the key is not in held: a key still down after a focus loss
    // does not count as pressed again until it is released.
    if (repeat || contains(held, key)) return;
    held.push_back(key);
    frame_edges.pressed.push_back(key);
    step_edges.pressed.push_back(key);
  } else {
    std::erase(held, key);
    frame_edges.released.push_back(key);
    step_edges.released.push_back(key);
  }
}

void Input::add_text(std::uint32_t c) {
  // Replaced first, so the branches below see only encodable values. U+20AC takes the three-byte
  // branch and gives E2 82 AC.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void Input::handle_event(const win32::WindowEvent& event) {
  namespace ev = win32::events;
  if (const auto* e = std::get_if<ev::Key>(&event)) {
    key(e->key, e->down, e->repeat);
  } else if (const auto* e = std::get_if<ev::MouseMove>(&event)) {
    // The first position has nothing to be compared with; without this test it would count as a
    // jump from (0, 0).
    if (has_position) {
      mouse_delta.x += e->x - mouse_position.x;
      mouse_delta.y += e->y - mouse_position.y;
    }
    mouse_position = {e->x, e->y};
    has_position = true;
  } else if (const auto* e = std::get_if<ev::MouseButton>(&event)) {
    if (!valid(e->button)) return;
    std::size_t b = slot(e->button);
    // An event that repeats the known state makes no edge. This also drops the button-up that
    // follows a release made by a focus loss.
    if (buttons[b] == e->down) return;
    buttons[b] = e->down;
    auto& frame_flags = e->down ? frame_edges.buttons_pressed : frame_edges.buttons_released;
    auto& step_flags = e->down ? step_edges.buttons_pressed : step_edges.buttons_released;
    frame_flags[b] = true;
    step_flags[b] = true;
  } else if (const auto* e = std::get_if<ev::Wheel>(&event)) {
    wheel += e->notches;
  } else if (const auto* e = std::get_if<ev::Char>(&event)) {
    add_text(e->code_point);
  } else if (const auto* e = std::get_if<ev::Focus>(&event)) {
    if (e->focused) return;
    // Losing the focus releases everything, the keys in reverse order of pressing.
    while (!held.empty()) {
      Key k = held.back();
      held.pop_back();
      frame_edges.released.push_back(k);
      step_edges.released.push_back(k);
    }
    for (std::size_t b = 0; b < buttons.size(); ++b) {
      if (!buttons[b]) continue;
      buttons[b] = false;
      frame_edges.buttons_released[b] = true;
      step_edges.buttons_released[b] = true;
    }
  }
}

void Input::end_step() {
  step_edges.clear();
}

void Input::end_frame() {
  frame_edges.clear();
  mouse_delta = {};
  wheel = 0;
  text.clear();
  key_events.clear();
}

bool Input::key_held(Key key) const {
  return contains(held, key);
}

// Reads the edge list, not held, so a key that went down and up within one frame still counts as
// pressed.
bool Input::key_pressed(Key key) const {
  return contains(edges().pressed, key);
}

bool Input::button_held(MouseButton button) const {
  return valid(button) && buttons[slot(button)];
}

bool Input::button_pressed(MouseButton button) const {
  return valid(button) && edges().buttons_pressed[slot(button)];
}

bool Input::button_released(MouseButton button) const {
  return valid(button) && edges().buttons_released[slot(button)];
}

}  // namespace ostrel_platform
