#pragma once
// Helpers of the component tests: JSON from text, a registry entry's field
// list as text, and the warnings logged while a test runs.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ostrel_ecs/component.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/log.hpp"

namespace scene_test {

inline ostrel_json::Json parse(std::string_view text) {
  auto value = ostrel_json::parse(text);
  if (!value) ADD_FAILURE() << "bad JSON in a test: " << text;
  return value ? std::move(*value) : ostrel_json::Json();
}

// "name:Kind" per field, joined by spaces.
inline std::string field_list(const ostrel_ecs::ComponentInfo& info) {
  std::string out;
  for (const ostrel_ecs::FieldInfo& f : info.fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += ':';
    out += ostrel_ecs::name(f.kind);
  }
  return out;
}

// Collects the Warn records of its lifetime.
class WarningLog {
 public:
  WarningLog() {
    records().clear();
    ostrel_log::log::set_hook(&hook);
  }
  ~WarningLog() { ostrel_log::log::set_hook(nullptr); }
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Record& r : records()) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const Record& r : records()) out.push_back(r.target);
    return out;
  }

 private:
  struct Record {
    std::string target;
    std::string message;
  };
  static std::vector<Record>& records() {
    static std::vector<Record> list;
    return list;
  }
  static void hook(const ostrel_log::LogRecord& r) {
    if (r.level == ostrel_log::LogLevel::Warn)
      records().push_back({std::string(r.target), std::string(r.message)});
  }
};

}  // namespace scene_test
