#pragma once
// WGSL source text to tokens. Keywords are ordinary identifiers and number
// texts are kept as written; the later stages give them their meaning.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_log/result.hpp"

namespace ostrel_shader::lexer {

enum class TokenKind : std::uint8_t { Ident = 0, Number = 1, Punct = 2, End = 3 };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;
  // From 1, counted by "\n" only, so CRLF and LF sources agree.
  std::uint32_t line = 1;
};

// The list always ends with exactly one End token carrying the last line.
ostrel_log::Result<std::vector<Token>> tokenize(std::string_view source);

}  // namespace ostrel_shader::lexer
