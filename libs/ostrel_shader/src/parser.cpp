/*
 * Builds a Module from the token list by recursive descent: items, then statement blocks, then
 * expressions by precedence climbing. The methods share a read position that moves forward, a
 * nesting count that bounds recursion, and a flag that lets one ">>" token close two type lists. A
 * step starts at the current token and leaves the position after what it took; the first failure
 * passes up through TRY and ends the parse. Expressions are built in place in a node the caller
 * provides, and long operator chains are taken apart again without recursion.
 */
#include "ostrel_shader/parser.hpp"

#include <string_view>

#include "try.hpp"

namespace ostrel_shader::parser {
namespace {

using lexer::Token;
using lexer::TokenKind;
using ostrel_log::fail;
using ostrel_log::Result;

// Names after which "<" opens a list of type arguments. After another name it stays a comparison,
// so "a < b" needs no lookahead for a closing ">".
bool is_template_capable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "ptr",    "vec2",   "vec3",   "vec4",    "array",      "mat2x2",
      "mat2x3", "mat2x4", "mat3x2", "mat3x3",  "mat3x4",     "mat4x2",
      "mat4x3", "mat4x4", "atomic", "bitcast", "texture_2d", "texture_multisampled_2d"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// Binding strength of a binary operator, from 1 for "||" up to 10 for "*"; -1 marks a token that
// is no binary operator, such as "=" or ")", and so ends an expression. A new operator needs a
// level here, and its neighbours' levels decide how it groups.
int binary_level(std::string_view op) {
  if (op.size() == 1) {
    switch (op[0]) {
      case '*':
      case '/':
      case '%':
        return 10;
      case '+':
      case '-':
        return 9;
      case '<':
      case '>':
        return 7;
      case '&':
        return 5;
      case '^':
        return 4;
      case '|':
        return 3;
      default:
        return -1;
    }
  }
  if (op == "<<" || op == ">>") return 8;
  if (op == "<=" || op == ">=") return 7;
  if (op == "==" || op == "!=") return 6;
  if (op == "&&") return 2;
  if (op == "||") return 1;
  return -1;
}

bool is_compound_assign(std::string_view op) {
  return op == "+=" || op == "-=" || op == "*=" || op == "/=" || op == "%=" || op == "&=" || op == "|=" ||
         op == "^=" || op == "<<=" || op == ">>=";
}

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  Result<Module> parse_module() {
    Module module;
    while (true) {
      while (is_punct(";")) ++pos_;
      if (cur().kind == TokenKind::End) return module;
      // Attributes come before the keyword, so they are read first and handed to the declaration
      // once its kind is known.
      TRY_ASSIGN(std::vector<Attribute> attributes, parse_attributes());
      const Token& keyword = cur();
      if (keyword.kind != TokenKind::Ident) return expected("struct, var, const or fn");
      const std::string& word = keyword.text;
      const std::uint32_t line = keyword.line;
      if (word == "fn") {
        ++pos_;
        TRY_ASSIGN(FunctionDecl fn, parse_function(std::move(attributes), line));
        module.items.emplace_back(std::move(fn));
      } else if (word == "var") {
        ++pos_;
        GlobalVar var;
        var.attributes = std::move(attributes);
        var.line = line;
        if (is_punct("<")) {
          ++pos_;
          // Only the first name is kept: for "<storage, read_write>" that is "storage", and the
          // loop below skips on to ">". It also stops at End, so a missing ">" becomes an error
          // and not a read past the tokens.
          TRY_ASSIGN(var.address_space, parse_name());
          while (!is_punct(">") && cur().kind != TokenKind::End) ++pos_;
          TRY(expect(">"));
        }
        TRY_ASSIGN(var.name, parse_name());
        TRY(expect(":"));
        TRY_ASSIGN(var.ty, parse_type());
        if (is_punct("=")) {
          ++pos_;
          TRY_ASSIGN(var.initializer, parse_expression(0));
        }
        TRY(expect(";"));
        module.items.emplace_back(std::move(var));
      } else if (word == "const" || word == "override") {
        ++pos_;
        std::string name;
        TRY_ASSIGN(name, parse_name());
        std::optional<TypeRef> ty;
        if (is_punct(":")) {
          ++pos_;
          TRY_ASSIGN(ty, parse_type());
        }
        TRY(expect("="));
        TRY_ASSIGN(Expr value, parse_expression(0));
        TRY(expect(";"));
        module.items.emplace_back(
            ConstDecl{std::move(attributes), std::move(name), std::move(ty), std::move(value), line});
      } else if (word == "struct") {
        ++pos_;
        StructDecl decl;
        decl.line = line;
        TRY_ASSIGN(decl.name, parse_name());
        TRY(expect("{"));
        TRY_ASSIGN(decl.members, parse_members("}"));
        module.items.emplace_back(std::move(decl));
      } else if (word == "alias" || word == "enable" || word == "requires") {
        return expected("struct, var, const or fn (alias, enable and requires are not supported)");
      } else {
        return expected("struct, var, const or fn");
      }
    }
  }

 private:
  // Held by reference, so the token list must outlive the parser. It does not change during the
  // parse, which keeps references to a token's text valid after pos_ moves on.
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  // Set while the first half of a ">>" token has been used as a closing ">" and pos_ still stands
  // on that token.
  bool split_shift_ = false;
  // Levels open at this moment, counted together for types, blocks, "if" chains and expressions,
  // because they all use the same call stack.
  std::uint32_t depth_ = 0;

  // Levels entered by one construct, given back when it is done.
  class Nesting {
   public:
    explicit Nesting(Parser& p) : p_(p) {}
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // Runs on the early returns inside TRY as well, so depth_ is restored on failure and success
    // alike.
    ~Nesting() { p_.depth_ -= entered_; }

    // May be called several times on one object; the destructor gives back the sum. A refused call
    // changes neither counter.
    Result<void> enter() {
      if (p_.depth_ >= kMaxNesting) {
        return fail("line {}: the source nests too deeply (more than {} levels)", p_.cur().line, kMaxNesting);
      }
      ++p_.depth_;
      ++entered_;
      return {};
    }

   private:
    Parser& p_;
    std::uint32_t entered_ = 0;
  };

  // The sentinel End token is never passed.
  const Token& cur() const { return tokens_[pos_]; }
  const Token& peek() const { return pos_ + 1 < tokens_.size() ? tokens_[pos_ + 1] : tokens_.back(); }
  static bool same(const std::string& text, std::string_view s) {
    return text.size() == s.size() && std::char_traits<char>::compare(text.data(), s.data(), s.size()) == 0;
  }
  bool is_punct(std::string_view p) const { return cur().kind == TokenKind::Punct && same(cur().text, p); }
  bool is_ident(std::string_view w) const { return cur().kind == TokenKind::Ident && same(cur().text, w); }

  // Describes the current token, so call it before moving pos_. End has no text to quote and gets
  // its own wording.
  ostrel_log::Failure expected(std::string_view what) const {
    const Token& t = cur();
    if (t.kind == TokenKind::End) return fail("line {}: expected {}, found the end", t.line, what);
    return fail("line {}: expected {}, found '{}'", t.line, what, t.text);
  }

  // Moves on only when the token matches; on a mismatch pos_ stays, and the message names the
  // token that was found.
  Result<void> expect(std::string_view p) {
    if (!is_punct(p)) {
      std::string quoted = "'";
      quoted += p;
      quoted += "'";
      return expected(quoted);
    }
    ++pos_;
    return {};
  }

  Result<std::string> parse_name() {
    if (cur().kind != TokenKind::Ident) return expected("a name");
    std::string name = cur().text;
    ++pos_;
    return name;
  }

  // Returns an empty list when there is no "@". "@group(0) @binding(1)" gives two attributes whose
  // arguments are the texts "0" and "1".
  Result<std::vector<Attribute>> parse_attributes() {
    std::vector<Attribute> out;
    while (is_punct("@")) {
      ++pos_;
      Attribute attribute;
      TRY_ASSIGN(attribute.name, parse_name());
      if (is_punct("(")) {
        ++pos_;
        while (!is_punct(")")) {
          // End is neither kind, so an unclosed list fails here and the loop cannot run past the
          // last token.
          const Token& t = cur();
          if (t.kind != TokenKind::Ident && t.kind != TokenKind::Number)
            return expected("an attribute argument");
          attribute.args.push_back(t.text);
          ++pos_;
          if (is_punct(",")) ++pos_;
        }
        ++pos_;
      }
      out.push_back(std::move(attribute));
    }
    return out;
  }

  // Members of a struct or parameters of a function, up to `close`.
  Result<std::vector<StructMember>> parse_members(std::string_view close) {
    // Both ways out consume `close`. After a comma the loop tests for `close` again, which allows
    // a trailing comma; without a comma `close` has to follow.
    std::vector<StructMember> out;
    while (!is_punct(close)) {
      StructMember member;
      TRY_ASSIGN(member.attributes, parse_attributes());
      TRY_ASSIGN(member.name, parse_name());
      TRY(expect(":"));
      TRY_ASSIGN(member.ty, parse_type());
      out.push_back(std::move(member));
      if (is_punct(",")) {
        ++pos_;
        continue;
      }
      TRY(expect(close));
      return out;
    }
    ++pos_;
    return out;
  }

  // Starts after "fn", with the attributes and line the caller has already read. Parameters have
  // the same form as struct members, so both go through parse_members.
  Result<FunctionDecl> parse_function(std::vector<Attribute> attributes, std::uint32_t line) {
    FunctionDecl fn;
    fn.attributes = std::move(attributes);
    fn.line = line;
    TRY_ASSIGN(fn.name, parse_name());
    TRY(expect("("));
    TRY_ASSIGN(fn.params, parse_members(")"));
    if (is_punct("->")) {
      ++pos_;
      TRY_ASSIGN(fn.return_attributes, parse_attributes());
      TRY_ASSIGN(fn.return_type, parse_type());
    }
    TRY_ASSIGN(fn.body, parse_block());
    return fn;
  }

  // Calls itself for type arguments, while a number such as the 4 in "array<f32, 4>" is kept as
  // text. Nested lists count as levels.
  Result<TypeRef> parse_type() {
    Nesting nesting(*this);
    TRY(nesting.enter());
    TypeRef ty;
    TRY_ASSIGN(ty.name, parse_name());
    if (!is_template_capable(ty.name) || !is_punct("<")) return ty;
    ++pos_;
    while (true) {
      if (cur().kind == TokenKind::Number) {
        ty.args.push_back(TypeArg{cur().text});
        ++pos_;
      } else {
        TRY_ASSIGN(TypeRef inner, parse_type());
        ty.args.push_back(TypeArg{std::move(inner)});
      }
      // The lexer joins the two closers of "array<vec2<f32>>" into one ">>". The inner call, for
      // vec2, sets the flag and leaves the token in place; the outer call, for array, finds the
      // flag set, steps over the token and clears it.
      if (is_punct(">>")) {
        if (!split_shift_) {
          split_shift_ = true;
        } else {
          ++pos_;
          split_shift_ = false;
        }
        return ty;
      }
      if (is_punct(",")) {
        ++pos_;
        continue;
      }
      TRY(expect(">"));
      return ty;
    }
  }

  // Reads from "{" through the matching "}". Keyword statements are handled first, and what
  // remains is a simple statement that needs a ";".
  Result<std::vector<Stmt>> parse_block() {
    Nesting nesting(*this);
    TRY(nesting.enter());
    TRY(expect("{"));
    std::vector<Stmt> body;
    while (true) {
      const Token& t = cur();
      const std::uint32_t line = t.line;
      // Tested on each pass because End matches none of the branches that would leave the loop
      // normally.
      if (t.kind == TokenKind::End) return expected("'}'");
      if (is_punct(";")) {
        ++pos_;
        continue;
      }
      if (is_punct("}")) {
        ++pos_;
        return body;
      }
      if (is_punct("{")) {
        TRY_ASSIGN(std::vector<Stmt> inner, parse_block());
        body.push_back(Stmt{BlockStmt{std::move(inner)}, line});
        continue;
      }
      if (t.kind == TokenKind::Ident) {
        const std::string& w = t.text;
        if (w == "if") {
          ++pos_;
          TRY_ASSIGN(Stmt stmt, parse_if(line));
          body.push_back(std::move(stmt));
          continue;
        }
        if (w == "for") {
          ++pos_;
          TRY_ASSIGN(Stmt stmt, parse_for(line));
          body.push_back(std::move(stmt));
          continue;
        }
        if (w == "while") {
          ++pos_;
          // Parentheses around a condition are plain grouping to the expression parser, so they
          // are optional. The "{" of the body is no binary operator and ends the condition.
          TRY_ASSIGN(Expr condition, parse_expression(0));
          TRY_ASSIGN(std::vector<Stmt> inner, parse_block());
          body.push_back(Stmt{WhileStmt{std::move(condition), std::move(inner)}, line});
          continue;
        }
        if (w == "loop") {
          ++pos_;
          TRY_ASSIGN(std::vector<Stmt> inner, parse_block());
          body.push_back(Stmt{LoopStmt{std::move(inner)}, line});
          continue;
        }
        if (w == "return") {
          ++pos_;
          ReturnStmt ret;
          if (!is_punct(";")) {
            TRY_ASSIGN(ret.value, parse_expression(0));
          }
          TRY(expect(";"));
          body.push_back(Stmt{std::move(ret), line});
          continue;
        }
        if (w == "discard" || w == "break" || w == "continue") {
          // Starts as a discard; the two lines below replace the node for the other keywords.
          Stmt stmt{DiscardStmt{}, line};
          if (w == "break") stmt.node = BreakStmt{};
          if (w == "continue") stmt.node = ContinueStmt{};
          ++pos_;
          TRY(expect(";"));
          body.push_back(std::move(stmt));
          continue;
        }
      }
      TRY_ASSIGN(Stmt stmt, parse_simple_statement());
      TRY(expect(";"));
      body.push_back(std::move(stmt));
    }
  }

  // After the "if" token.
  Result<Stmt> parse_if(std::uint32_t line) {
    Nesting nesting(*this);
    TRY(nesting.enter());
    IfStmt stmt{};
    TRY_ASSIGN(stmt.condition, parse_expression(0));
    TRY_ASSIGN(stmt.then_body, parse_block());
    if (is_ident("else")) {
      // "else if" becomes an else body holding a single IfStmt: in "if a {} else if b {} else {}"
      // the last block belongs to the inner statement. Each link is a recursive call and takes a
      // nesting level.
      if (peek().kind == TokenKind::Ident && peek().text == "if") {
        const std::uint32_t inner_line = peek().line;
        // Steps over both "else" and "if", since parse_if starts after its keyword.
        pos_ += 2;
        TRY_ASSIGN(Stmt inner, parse_if(inner_line));
        std::vector<Stmt> else_body;
        else_body.push_back(std::move(inner));
        stmt.else_body = std::move(else_body);
      } else {
        ++pos_;
        TRY_ASSIGN(stmt.else_body, parse_block());
      }
    }
    return Stmt{std::move(stmt), line};
  }

  // After the "for" token.
  Result<Stmt> parse_for(std::uint32_t line) {
    // Each of the three header parts may be absent: "for (;;)" leaves init and update null and the
    // condition unset.
    ForStmt stmt{};
    TRY(expect("("));
    if (!is_punct(";")) {
      TRY_ASSIGN(Stmt init, parse_simple_statement());
      stmt.init = std::make_unique<Stmt>(std::move(init));
    }
    TRY(expect(";"));
    if (!is_punct(";")) {
      TRY_ASSIGN(stmt.condition, parse_expression(0));
    }
    TRY(expect(";"));
    if (!is_punct(")")) {
      TRY_ASSIGN(Stmt update, parse_simple_statement());
      stmt.update = std::make_unique<Stmt>(std::move(update));
    }
    TRY(expect(")"));
    TRY_ASSIGN(stmt.body, parse_block());
    return Stmt{std::move(stmt), line};
  }

  // Leaves the token after the statement to the caller, because a block expects ";" there and the
  // last part of a "for" header expects ")".
  Result<Stmt> parse_simple_statement() {
    const std::uint32_t line = cur().line;
    // The lexer treats "_" as a word. The value is kept as an expression statement, so a call in
    // it is not lost.
    if (is_ident("_")) {
      ++pos_;
      TRY(expect("="));
      TRY_ASSIGN(Expr value, parse_expression(0));
      return Stmt{ExprStmt{std::move(value)}, line};
    }
    if (is_ident("let") || is_ident("var") || is_ident("const")) {
      ++pos_;
      if (is_punct("<")) {
        while (!is_punct(">") && cur().kind != TokenKind::End) ++pos_;
        TRY(expect(">"));
      }
      DeclStmt decl;
      TRY_ASSIGN(decl.name, parse_name());
      if (is_punct(":")) {
        ++pos_;
        TRY_ASSIGN(decl.ty, parse_type());
      }
      if (is_punct("=")) {
        ++pos_;
        TRY_ASSIGN(decl.value, parse_expression(0));
      }
      return Stmt{std::move(decl), line};
    }
    // The left side is read as a full expression. It stops before "=", "+=" or "++" because
    // binary_level gives -1 for them; if none follows, the expression itself is the statement, as
    // with a bare call.
    TRY_ASSIGN(Expr target, parse_expression(0));
    if (cur().kind == TokenKind::Punct) {
      const std::string& op = cur().text;
      if (op == "=") {
        ++pos_;
        TRY_ASSIGN(Expr value, parse_expression(0));
        return Stmt{AssignStmt{std::move(target), std::nullopt, std::move(value)}, line};
      }
      if (is_compound_assign(op)) {
        // Drops the final "=", so "<<=" becomes "<<" and "+=" becomes "+".
        std::string bare = op.substr(0, op.size() - 1);
        ++pos_;
        TRY_ASSIGN(Expr value, parse_expression(0));
        return Stmt{AssignStmt{std::move(target), std::move(bare), std::move(value)}, line};
      }
      if (op == "++" || op == "--") {
        std::string inc = op;
        ++pos_;
        return Stmt{IncDecStmt{std::move(target), std::move(inc)}, line};
      }
    }
    return Stmt{ExprStmt{std::move(target)}, line};
  }

  Result<Expr> parse_expression(int min_level) {
    Expr out;
    TRY(expression_into(min_level, out));
    return out;
  }

  // The expression parsers below build into `out` rather than returning the
  // node, which keeps a node from being moved once per level on its way up.
  Result<void> expression_into(int min_level, Expr& out) {
    Nesting nesting(*this);
    TRY(nesting.enter());
    TRY(unary_into(out));
    while (cur().kind == TokenKind::Punct) {
      const std::string& op = cur().text;
      const int level = binary_level(op);
      if (level < 0 || level < min_level) break;
      if (split_shift_ && op == ">>") break;
      BinaryExpr binary{op, std::make_unique<Expr>(std::move(out)), std::make_unique<Expr>()};
      ++pos_;
      // The added 1 makes equal operators group to the left: in "a - b - c" the right side of the
      // first "-" refuses level 9, so the loop builds (a - b) - c.
      TRY(expression_into(level + 1, *binary.rhs));
      out.node = std::move(binary);
      // The flag belongs to the operand that has moved into lhs, not to the new node that takes
      // its place in `out`.
      out.address_of = false;
    }
    return {};
  }

  // Counts "&" as +1 and "*" as -1, so "&*p" comes to 0 and is read as p. Only a positive sum sets
  // address_of; a lone "*" adds no node.
  Result<void> unary_into(Expr& out) {
    int pointer = 0;
    while (is_punct("&") || is_punct("*")) {
      pointer += is_punct("&") ? 1 : -1;
      ++pos_;
    }
    if (is_punct("-") || is_punct("!") || is_punct("~")) {
      // Needed because "!!x" recurses straight into unary_into without passing the check in
      // expression_into.
      Nesting nesting(*this);
      TRY(nesting.enter());
      UnaryExpr unary{cur().text, std::make_unique<Expr>()};
      ++pos_;
      // The operand takes its postfix parts but no binary operator, so "-a.x * b" is (-(a.x)) * b.
      TRY(unary_into(*unary.operand));
      out.node = std::move(unary);
      out.address_of = pointer > 0;
      return {};
    }
    TRY(postfix_into(out));
    // Set but not cleared: in "(&x)" the inner call has already marked the same node, and the
    // outer call has a count of 0.
    if (pointer > 0) out.address_of = true;
    return {};
  }

  Result<void> call_args_into(std::vector<Expr>& args) {
    TRY(expect("("));
    while (!is_punct(")")) {
      // The new element is filled in place. The reference stays valid because nested calls append
      // to their own lists, not to this one.
      TRY(expression_into(0, args.emplace_back()));
      if (is_punct(",")) {
        ++pos_;
        continue;
      }
      return expect(")");
    }
    ++pos_;
    return {};
  }

  Result<void> primary_into(Expr& out) {
    const Token& t = cur();
    if (t.kind == TokenKind::Number) {
      out.node = NumberExpr{t.text};
      ++pos_;
      return {};
    }
    if (t.kind == TokenKind::Punct && same(t.text, "(")) {
      ++pos_;
      // Grouping adds no node; it shows only in the shape of the tree. "(a + b) * c" becomes a
      // product whose left side is the sum.
      TRY(expression_into(0, out));
      return expect(")");
    }
    if (t.kind != TokenKind::Ident) return expected("an expression");
    if (same(t.text, "true") || same(t.text, "false")) {
      out.node = BoolExpr{same(t.text, "true")};
      ++pos_;
      return {};
    }
    const Token& next = peek();
    const bool next_lt = next.kind == TokenKind::Punct && same(next.text, "<");
    const bool next_paren = next.kind == TokenKind::Punct && same(next.text, "(");
    // parse_type covers both "vec4<f32>(" and "vec4(": in the second case it stops after the name
    // and returns no type arguments.
    if (is_template_capable(t.text) && (next_lt || next_paren)) {
      CallExpr& call = out.node.emplace<CallExpr>();
      TRY_ASSIGN(call.callee, parse_type());
      return call_args_into(call.args);
    }
    if (next_paren) {
      CallExpr& call = out.node.emplace<CallExpr>();
      call.callee.name = t.text;
      ++pos_;
      return call_args_into(call.args);
    }
    out.node = NameExpr{t.text};
    ++pos_;
    return {};
  }

  Result<void> postfix_into(Expr& out) {
    // A plain operand takes no level. Each "." or "[" does, because the tree grows deeper by one
    // node although this loop does not recurse.
    Nesting nesting(*this);
    TRY(primary_into(out));
    while (true) {
      if (is_punct(".")) {
        TRY(nesting.enter());
        ++pos_;
        TRY_ASSIGN(std::string name, parse_name());
        // What was read so far becomes the base of the new node, so in "a.b[i]" the index ends up
        // outermost and holds "a.b".
        MemberExpr member{std::make_unique<Expr>(std::move(out)), std::move(name)};
        out.node = std::move(member);
        out.address_of = false;
      } else if (is_punct("[")) {
        TRY(nesting.enter());
        ++pos_;
        IndexExpr indexed{std::make_unique<Expr>(std::move(out)), std::make_unique<Expr>()};
        TRY(expression_into(0, *indexed.index));
        TRY(expect("]"));
        out.node = std::move(indexed);
        out.address_of = false;
      } else {
        return {};
      }
    }
  }
};

}  // namespace

// Frees the left side of operator chains in a loop. In "a + b + c + ..." each operator adds a left
// level without using up the nesting limit, so recursive destruction could exhaust the stack on
// long input.
Expr::~Expr() {
  auto* binary = std::get_if<BinaryExpr>(&node);
  if (!binary) return;
  ExprPtr left = std::move(binary->lhs);
  while (left) {
    auto* inner = std::get_if<BinaryExpr>(&left->node);
    // The next left side must be taken out before reset; the node destroyed there then has a null
    // lhs and does not recurse along the chain.
    ExprPtr next = inner ? std::move(inner->lhs) : nullptr;
    left.reset();
    left = std::move(next);
  }
}

// Checks the End token up front, since Parser indexes the list without bounds checks and its loops
// rely on End to stop. An empty list is caught before back() is called.
ostrel_log::Result<Module> parse_module(const std::vector<lexer::Token>& tokens) {
  if (tokens.empty() || tokens.back().kind != TokenKind::End) {
    return fail("line 1: expected struct, var, const or fn, found the end");
  }
  Parser parser(tokens);
  return parser.parse_module();
}

}  // namespace ostrel_shader::parser
