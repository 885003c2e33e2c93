#include "ostrel_json/json.hpp"

#include "ostrel_log/format.hpp"

namespace ostrel_json {

JsonError JsonError::at(std::string_view input, std::string message, std::size_t pos) {
  (void)input;
  (void)pos;
  return JsonError{std::move(message), 1, 1};
}

void JsonError::fmt(std::string& out) const {
  ostrel_log::format_to(out, "line {}, column {}: {}", line, column, message);
}

std::expected<Json, JsonError> parse(std::string_view bytes) {
  return std::unexpected(JsonError::at(bytes, "unexpected end of text", 0));
}

}  // namespace ostrel_json
