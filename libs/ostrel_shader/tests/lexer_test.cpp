/*
 * Checks that source text is split into the right tokens, with the right line numbers and error
 * messages. Most expectations are compact strings: show() runs the tokenizer and flattens its
 * result, so a whole token list can be compared at once. The remaining tests look at the
 * tokenizer's result directly, for malformed bytes and for sources cut off at every length.
 */
#include "ostrel_shader/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel_shader::lexer {
namespace {

// "I:a N:1 P:>>= E" with the line after '@' when it is not 1.
std::string show(std::string_view source) {
  auto tokens = tokenize(source);
  if (!tokens) return "error: " + tokens.error();
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out += ' ';
    // Indexed by the numeric value of TokenKind, so reordering the enumerators or adding one means
    // changing this table too.
    static constexpr const char* kKind[] = {"I", "N", "P", "E"};
    out += kKind[static_cast<int>(t.kind)];
    if (t.kind != TokenKind::End) {
      out += ':';
      out += t.text;
    }
    if (t.line != 1) out += "@" + std::to_string(t.line);
  }
  return out;
}

TEST(Lexer, Tokens) {
  struct Case {
    std::string_view source, want;
  };
  // Operators take the longest match, so a>>=b holds one >>= token. Number suffixes are taken
  // once: 1fu gives 1f and then the name u. Block comments nest, and one that is never closed runs
  // to the end without an error.
  const Case cases[] = {
      {"", "E"},
      {"  \t\f\r ", "E"},
      {"// only a comment", "E"},
      {"a/**/b", "I:a I:b E"},
      {"/* outer /* inner */ still outer */ d", "I:d E"},
      {"a /* never closed\n\n", "I:a E@3"},
      {"fn let true _x9", "I:fn I:let I:true I:_x9 E"},
      {"1e-3f", "N:1e-3f E"},
      {"1.5.2", "N:1.5.2 E"},
      {"2x", "N:2 I:x E"},
      {".5", "N:.5 E"},
      {"v.x", "I:v P:. I:x E"},
      {"0x1Fu 0xFFi", "N:0x1Fu N:0xFFi E"},
      {"0x1h", "N:0x1 I:h E"},
      {"1u 2i 3h 4f 5.0f", "N:1u N:2i N:3h N:4f N:5.0f E"},
      {"1e+5 1E-2 1+2", "N:1e+5 N:1E-2 N:1 P:+ N:2 E"},
      {"1fu", "N:1f I:u E"},
      {"a>>=b", "I:a P:>>= I:b E"},
      {"a>>b", "I:a P:>> I:b E"},
      {"a->b", "I:a P:-> I:b E"},
      {"~=", "P:~ P:= E"},
      {"<<= << <= < >= > == = != ! && & || | ^= ^ ++ + -- - += -= *= /= %= &= |=",
       "P:<<= P:<< P:<= P:< P:>= P:> P:== P:= P:!= P:! P:&& P:& P:|| P:| P:^= P:^ P:++ P:+ P:-- P:- P:+= "
       "P:-= "
       "P:*= P:/= P:%= P:&= P:|= E"},
      {"( ) { } [ ] ; : , . @ * / % ~", "P:( P:) P:{ P:} P:[ P:] P:; P:: P:, P:. P:@ P:* P:/ P:% P:~ E"},
      {"a\nb\r\nc", "I:a I:b@2 I:c@3 E@3"},
      {"/* one\n two */ x // tail\ny", "I:x@2 I:y@3 E@3"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.source), c.want) << c.source;
}

TEST(Lexer, CrlfCountsLikeLf) {
  const std::string lf = "a\n/* x\n */\nb // c\n\nd";
  std::string crlf;
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(show(crlf), show(lf));
  // Comparing the two dumps alone would miss a miscount common to both, so the line numbers are
  // pinned as well.
  EXPECT_EQ(show(lf), "I:a I:b@4 I:d@6 E@6");
}

TEST(Lexer, UnexpectedCharacters) {
  struct Case {
    std::string source, want;
  };
  // The strings own their bytes and length because the last case holds a NUL, which would cut
  // short a plain literal. Its message is 32 bytes long with the NUL counted.
  const Case cases[] = {
      {"a\n#", "line 2: unexpected character '#'"},
      {"a \v b", "line 1: unexpected character '\v'"},
      {"\n\ncaf\xC3\xA9", "line 3: unexpected character '\xC3\xA9'"},
      {"x = \xE2\x82\xAC;", "line 1: unexpected character '\xE2\x82\xAC'"},
      {"\xF0\x9F\x98\x80", "line 1: unexpected character '\xF0\x9F\x98\x80'"},
      {"/* \xC3\xA9 is fine here */ $", "line 1: unexpected character '$'"},
      // Bytes that are not UTF-8 are shown as U+FFFD, and nothing is read
      // past the end of a cut-off sequence.
      {"\xFF", "line 1: unexpected character '\xEF\xBF\xBD'"},
      {"\xC3", "line 1: unexpected character '\xEF\xBF\xBD'"},
      {"\xE2\x82", "line 1: unexpected character '\xEF\xBF\xBD'"},
      {"\xC0\x80", "line 1: unexpected character '\xEF\xBF\xBD'"},
      {"\xED\xA0\x80", "line 1: unexpected character '\xEF\xBF\xBD'"},
      {"\xF4\x90\x80\x80", "line 1: unexpected character '\xEF\xBF\xBD'"},
      {"\x80", "line 1: unexpected character '\xEF\xBF\xBD'"},
      {std::string("a\0b", 3), std::string("line 1: unexpected character '\0'", 32)},
  };
  for (const Case& c : cases) {
    auto tokens = tokenize(c.source);
    ASSERT_FALSE(tokens) << c.source;
    EXPECT_EQ(tokens.error(), c.want);
  }
}

TEST(Lexer, CutOffSourcesEndCleanly) {
  // Every prefix of a source lexes without reading past its end.
  const std::string source =
      "@group(0) var<uniform> x: vec4<f32>; /* c /* d */ */ let y = 0x1Fu >>= 1e-3f; // e";
  for (std::size_t n = 0; n <= source.size(); ++n) {
    // A copy of exactly n bytes leaves no source text behind the cut, so a memory checker can
    // notice a read past the end. A view into source would hide it.
    const std::vector<char> exact(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
    auto tokens = tokenize(std::string_view(exact.data(), exact.size()));
    // Prefixes that stop inside a comment or a number must still succeed, and the lines below need
    // a value to read.
    ASSERT_TRUE(tokens) << source.substr(0, n);
    EXPECT_EQ(tokens->back().kind, TokenKind::End);
  }
}

}  // namespace
}  // namespace ostrel_shader::lexer
