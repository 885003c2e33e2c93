/*
 * Turns source text into a list of tokens in one left-to-right scan. tokenize skips blanks and
 * comments, then tries a word, a number and a punctuator in that order, with small helpers to
 * classify characters and match punctuators. Each token carries its text and line, and the list
 * closes with an End token that the parser relies on as its stop mark. The first character that
 * fits nothing ends the scan with an error showing it.
 */
#include "ostrel_shader/lexer.hpp"

namespace ostrel_shader::lexer {
namespace {

// The punctuator at the start of `s`, longest first (">>=" before ">>"
// before ">"); empty when there is none.
std::string_view punctuator(std::string_view s) {
  static constexpr std::string_view kThree[] = {"<<=", ">>="};
  static constexpr std::string_view kTwo[] = {"->", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "+=",
                                              "-=", "*=", "/=", "%=", "&=", "|=", "^=", "++", "--"};
  static constexpr std::string_view kOne = "(){}[]<>;:,.@=+-*/%!&|^~";
  if (s.size() >= 3) {
    for (std::string_view p : kThree) {
      if (s.substr(0, 3) == p) return p;
    }
  }
  if (s.size() >= 2) {
    for (std::string_view p : kTwo) {
      if (s[0] == p[0] && s[1] == p[1]) return p;
    }
  }
  // The caller must pass a non-empty view, since s[0] is read without a test. The result points
  // into these static tables, not into `s`.
  const std::size_t at = kOne.find(s[0]);
  if (at != std::string_view::npos) return kOne.substr(at, 1);
  return {};
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character at `at` as it should be shown in a message: a whole UTF-8
// sequence when it is one, U+FFFD for a byte that does not start one.
std::string_view shown_character(std::string_view s, std::size_t at) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(at);
  if (lead < 0x80) return s.substr(at, 1);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the range opens at 0xC2. For "é"
  // (C3 A9) the length is 2, A9 lies within the bounds, and both bytes are returned.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kReplacement;
  }
  // Comes before the reads of later bytes, so a sequence cut off by the end of the text is
  // replaced, not read past.
  if (s.size() - at < length) return kReplacement;
  if (b(at + 1) < low || b(at + 1) > high) return kReplacement;
  for (std::size_t i = 2; i < length; ++i) {
    if (b(at + i) < 0x80 || b(at + i) > 0xBF) return kReplacement;
  }
  return s.substr(at, length);
}

}  // namespace

ostrel_log::Result<std::vector<Token>> tokenize(std::string_view src) {
  std::vector<Token> tokens;
  tokens.reserve(src.size() / 3 + 1);
  std::uint32_t line = 1;
  const std::size_t n = src.size();
  std::size_t i = 0;
  // Gives '\0' past the end, which matches none of the lookahead tests, so they need no bounds
  // check.
  const auto at = [&](std::size_t k) { return k < n ? src[k] : '\0'; };
  const auto next_line = [&] {
    if (line != UINT32_MAX) ++line;
  };

  while (i < n) {
    const char c = src[i];
    if (c == '\t' || c == '\f' || c == '\r' || c == ' ') {
      ++i;
      continue;
    }
    if (c == '\n') {
      next_line();
      ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '/') {
      while (i < n && src[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      std::size_t depth = 0;
      while (i < n) {
        if (src[i] == '/' && at(i + 1) == '*') {
          ++depth;
          i += 2;
        } else if (src[i] == '*' && at(i + 1) == '/') {
          --depth;
          i += 2;
          if (depth == 0) break;
        } else {
          if (src[i] == '\n') next_line();
          ++i;
        }
      }
      continue;
    }
    const std::size_t start = i;
    if (is_letter(c)) {
      while (i < n && (is_letter(src[i]) || is_digit(src[i]))) ++i;
      tokens.push_back({TokenKind::Ident, std::string(src.substr(start, i - start)), line});
      continue;
    }
    // ".5" starts a number, while the "." in "a.x" falls through to the punctuators.
    if (is_digit(c) || (c == '.' && is_digit(at(i + 1)))) {
      // "e" and "f" are digits here, so this branch knows no exponent sign and no "f" suffix.
      if (c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
        i += 2;
        while (i < n && (is_hex(src[i]) || src[i] == 'u' || src[i] == 'i')) ++i;
      } else {
        while (i < n) {
          const char d = src[i];
          if (is_digit(d) || d == '.' || d == 'e' || d == 'E') {
            ++i;
          } else if ((d == '+' || d == '-') && (src[i - 1] == 'e' || src[i - 1] == 'E')) {
            // A sign belongs to the number only straight after an exponent letter: "1e-3" is one
            // token, "1-3" is three.
            ++i;
          } else {
            break;
          }
        }
        if (i < n && (src[i] == 'f' || src[i] == 'h' || src[i] == 'i' || src[i] == 'u')) ++i;
      }
      tokens.push_back({TokenKind::Number, std::string(src.substr(start, i - start)), line});
      continue;
    }
    if (std::string_view p = punctuator(src.substr(i)); !p.empty()) {
      tokens.push_back({TokenKind::Punct, std::string(p), line});
      i += p.size();
      continue;
    }
    return ostrel_log::fail("line {}: unexpected character '{}'", line, shown_character(src, i));
  }
  tokens.push_back({TokenKind::End, std::string(), line});
  return tokens;
}

}  // namespace ostrel_shader::lexer
