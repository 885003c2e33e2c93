#pragma once
// Start-up and teardown probe: every subsystem of the frame holds a Token
// that reports when the subsystem is made and when it is dropped, so that
// tests can watch the order of both. Without a probe installed a Token costs
// one load.

#include <string_view>

namespace ostrel_render::probe {

// `alive` is true when the named subsystem was made, false when dropped.
using Probe = void (*)(std::string_view name, bool alive);

// Installs the probe (tests); nullptr removes it. Main thread only.
void set(Probe probe);

// Reports once when made and once when dropped; a moved-from token is silent,
// so moving a subsystem into its owner reports nothing.
class Token {
 public:
  explicit Token(std::string_view name);
  Token(Token&& other) noexcept;
  Token& operator=(Token&& other) noexcept;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token();

 private:
  std::string_view name_;
  bool engaged_ = false;
};

}  // namespace ostrel_render::probe
