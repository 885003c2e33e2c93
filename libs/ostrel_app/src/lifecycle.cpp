/*
 * Reports named lifetimes to one process-wide probe, where a token reports the end if it is still
 * engaged when destroyed or overwritten.
 */
#include "ostrel_app/lifecycle.hpp"

#include <utility>

namespace ostrel_app::lifecycle {
namespace {
Probe g_probe = nullptr;
}  // namespace

void set(Probe probe) {
  g_probe = probe;
}

void report(std::string_view name, bool alive) {
  if (g_probe) g_probe(name, alive);
}

Token::Token(std::string_view name, bool made) : name_(name), engaged_(true) {
  if (made) report(name_, true);
}

Token::Token(Token&& other) noexcept : name_(other.name_), engaged_(std::exchange(other.engaged_, false)) {}

Token& Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    // The lifetime held so far must end before its name is overwritten, or its end would go
    // unreported.
    if (engaged_) report(name_, false);
    name_ = other.name_;
    engaged_ = std::exchange(other.engaged_, false);
  }
  return *this;
}

Token::~Token() {
  if (engaged_) report(name_, false);
}

}  // namespace ostrel_app::lifecycle
