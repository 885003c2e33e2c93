/*
 * Reports to an optional callback when a named token comes to life and when it ends; moving a
 * token hands the duty to report the end to the new owner without a report, so each start gets one
 * end.
 */
#include "ostrel_render/probe.hpp"

#include <utility>

namespace ostrel_render::probe {
namespace {
Probe g_probe = nullptr;

void report(std::string_view name, bool alive) {
  if (g_probe) g_probe(name, alive);
}
}  // namespace

void set(Probe probe) {
  g_probe = probe;
}

Token::Token(std::string_view name) : name_(name), engaged_(true) {
  report(name_, true);
}

Token::Token(Token&& other) noexcept : name_(other.name_), engaged_(std::exchange(other.engaged_, false)) {}

Token& Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    if (engaged_) report(name_, false);
    name_ = other.name_;
    engaged_ = std::exchange(other.engaged_, false);
  }
  return *this;
}

Token::~Token() {
  if (engaged_) report(name_, false);
}

}  // namespace ostrel_render::probe
