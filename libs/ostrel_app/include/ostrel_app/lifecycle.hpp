#pragma once
// Start-up and teardown reports of the App's subsystems, so that tests can
// watch the order of both. The subsystems themselves know nothing of it: the
// App reports each one as it is made, and a mark declared next to each member
// reports it as it is dropped. Without a probe installed a report costs one
// load.

#include <string_view>

namespace ostrel_app::lifecycle {

// `alive` is true when the named subsystem was made, false when dropped.
using Probe = void (*)(std::string_view name, bool alive);

// Installs the probe (tests); nullptr removes it. Main thread only.
void set(Probe probe);

void report(std::string_view name, bool alive);

// Reports the drop of the object it sits beside (or in); `made` also reports
// its making. A moved-from token is silent, so moving a subsystem into its
// owner reports nothing.
class Token {
 public:
  explicit Token(std::string_view name, bool made = true);
  Token(Token&& other) noexcept;
  Token& operator=(Token&& other) noexcept;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token();

 private:
  std::string_view name_;
  bool engaged_ = false;
};

}  // namespace ostrel_app::lifecycle
