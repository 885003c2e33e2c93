/*
 * Checks the syntax trees and error messages that the parser produces from shader source. The dump
 * functions turn a tree into a compact prefix notation in which grouping is explicit, so most
 * tests are tables of source text and expected text. The helpers body(), expr() and error() wrap a
 * fragment if needed, tokenize and parse it, and return a string whether or not that worked. The
 * last test builds very deep sources to check the nesting limit.
 */
#include "ostrel_shader/parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel_shader::parser {
namespace {

// Writes a type back as text without spaces, calling itself for arguments that are types. Numeric
// arguments keep their source spelling, so 8u stays 8u.
void dump_type(std::string& out, const TypeRef& t) {
  out += t.name;
  if (t.args.empty()) return;
  out += '<';
  for (std::size_t i = 0; i < t.args.size(); ++i) {
    if (i > 0) out += ',';
    if (t.args[i].is_type()) {
      dump_type(out, t.args[i].type());
    } else {
      out += t.args[i].number();
    }
  }
  out += '>';
}

// Writes operators before their operands in parentheses, so a - b - c gives (- (- a b) c) and the
// grouping can be read off. Child expressions are reached by recursion, so the stack use grows
// with the depth of the tree.
void dump(std::string& out, const Expr& e) {
  // Taking an address is a flag on the expression and not a node of its own, so the mark is
  // written before whichever node follows.
  if (e.address_of) out += '&';
  if (auto* n = std::get_if<NumberExpr>(&e.node)) {
    out += n->text;
  } else if (auto* b = std::get_if<BoolExpr>(&e.node)) {
    // The # keeps a boolean literal apart from a name spelled the same way.
    out += b->value ? "#t" : "#f";
  } else if (auto* n = std::get_if<NameExpr>(&e.node)) {
    out += n->text;
  } else if (auto* c = std::get_if<CallExpr>(&e.node)) {
    out += "(call ";
    // The callee is held as a type reference, so f(a) and vec4<f32>(p, 1.0) go through the same
    // path.
    dump_type(out, c->callee);
    for (const Expr& a : c->args) {
      out += ' ';
      dump(out, a);
    }
    out += ')';
  } else if (auto* m = std::get_if<MemberExpr>(&e.node)) {
    out += "(. ";
    dump(out, *m->base);
    out += ' ' + m->name + ')';
  } else if (auto* ix = std::get_if<IndexExpr>(&e.node)) {
    out += "([] ";
    dump(out, *ix->base);
    out += ' ';
    dump(out, *ix->index);
    out += ')';
  } else if (auto* u = std::get_if<UnaryExpr>(&e.node)) {
    out += "(" + u->op + " ";
    dump(out, *u->operand);
    out += ')';
  } else if (auto* b = std::get_if<BinaryExpr>(&e.node)) {
    out += "(" + b->op + " ";
    dump(out, *b->lhs);
    out += ' ';
    dump(out, *b->rhs);
    out += ')';
  }
}

// Needed because dump_body() and the statement dump call each other.
void dump(std::string& out, const Stmt& s);

void dump_body(std::string& out, const std::vector<Stmt>& body) {
  out += '{';
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0) out += ' ';
    dump(out, body[i]);
  }
  out += '}';
}

void dump(std::string& out, const Stmt& s) {
  // Each statement starts with its source line, which lets the tables check line tracking together
  // with structure.
  out += std::to_string(s.line) + ":";
  if (auto* d = std::get_if<DeclStmt>(&s.node)) {
    out += "(decl " + d->name;
    if (d->ty) {
      out += " : ";
      dump_type(out, *d->ty);
    }
    if (d->value) {
      out += " = ";
      dump(out, *d->value);
    }
    out += ')';
  } else if (auto* a = std::get_if<AssignStmt>(&s.node)) {
    // A compound assignment stores its operator without the equals sign: + is printed as +=, and a
    // missing operator as a plain =.
    out += "(" + a->op.value_or("") + "= ";
    dump(out, a->target);
    out += ' ';
    dump(out, a->value);
    out += ')';
  } else if (auto* i = std::get_if<IncDecStmt>(&s.node)) {
    out += "(" + i->op + " ";
    dump(out, i->target);
    out += ')';
  } else if (auto* f = std::get_if<IfStmt>(&s.node)) {
    out += "(if ";
    dump(out, f->condition);
    out += ' ';
    dump_body(out, f->then_body);
    // A missing else and an empty one differ in the tree, and the dump keeps them apart: the first
    // prints nothing, the second prints else {}.
    if (f->else_body) {
      out += " else ";
      dump_body(out, *f->else_body);
    }
    out += ')';
  } else if (auto* f = std::get_if<ForStmt>(&s.node)) {
    out += "(for ";
    // All three parts of the header may be absent. The semicolons are written regardless, so for
    // (;;) shows as (for ;; and the position tells which part is there.
    if (f->init) dump(out, *f->init);
    out += ';';
    if (f->condition) dump(out, *f->condition);
    out += ';';
    if (f->update) dump(out, *f->update);
    out += ' ';
    dump_body(out, f->body);
    out += ')';
  } else if (auto* w = std::get_if<WhileStmt>(&s.node)) {
    out += "(while ";
    dump(out, w->condition);
    out += ' ';
    dump_body(out, w->body);
    out += ')';
  } else if (auto* l = std::get_if<LoopStmt>(&s.node)) {
    out += "(loop ";
    dump_body(out, l->body);
    out += ')';
  } else if (auto* r = std::get_if<ReturnStmt>(&s.node)) {
    out += "(return";
    if (r->value) {
      out += ' ';
      dump(out, *r->value);
    }
    out += ')';
  } else if (std::holds_alternative<DiscardStmt>(s.node)) {
    out += "discard";
  } else if (std::holds_alternative<BreakStmt>(s.node)) {
    out += "break";
  } else if (std::holds_alternative<ContinueStmt>(s.node)) {
    out += "continue";
  } else if (auto* e = std::get_if<ExprStmt>(&s.node)) {
    out += "(expr ";
    dump(out, e->expr);
    out += ')';
  } else if (auto* b = std::get_if<BlockStmt>(&s.node)) {
    // A nested block has no keyword, so it shows as a line number followed by its own braces, as
    // in 2:{2:(= a 1)}.
    dump_body(out, b->body);
  }
}

ostrel_log::Result<Module> parse(std::string_view source) {
  auto tokens = lexer::tokenize(source);
  // Lexer errors are passed on unchanged, so callers see one kind of failure whichever stage it
  // came from.
  if (!tokens) return ostrel_log::fail(tokens.error());
  return parse_module(*tokens);
}

// The body of `fn f() { ... }`, dumped.
std::string body(std::string_view statements) {
  std::string source = "fn f() {\n";
  source += statements;
  source += "\n}";
  auto module = parse(source);
  // A parse error becomes part of the returned text, so a table row that fails shows the message
  // in its mismatch.
  if (!module) return "error: " + module.error();
  std::string out;
  dump_body(out, std::get<FunctionDecl>(module->items.at(0)).body);
  return out;
}

std::string expr(std::string_view expression) {
  // Assigning to _ yields a plain expression statement, so the value can be parsed without
  // declaring anything.
  std::string out = body("_ = " + std::string(expression) + ";");
  // "{2:(expr X)}" -> "X"
  const std::string prefix = "{2:(expr ";
  // Cuts the prefix and the two closing characters )} from the dump. Anything else, such as an
  // error message, is returned whole.
  if (out.starts_with(prefix)) return out.substr(prefix.size(), out.size() - prefix.size() - 2);
  return out;
}

std::string error(std::string_view source) {
  auto module = parse(source);
  // Success gives a fixed word, so tests can also assert that a source is accepted.
  if (module) return "parsed";
  return module.error();
}

TEST(Parser, Precedence) {
  struct Case {
    std::string_view source, want;
  };
  // Postfix binds tighter than unary, so -v.x negates the member. Comparison binds tighter than &,
  // so a & b == c groups as a & (b == c). A dereference leaves no node, and *& or &* cancel out.
  // The text foo < 2 > (x) must be read as two comparisons, while bitcast<u32>(x) is a call with a
  // template argument.
  const Case cases[] = {
      {"a - b - c", "(- (- a b) c)"},
      {"a + b * c", "(+ a (* b c))"},
      {"a * b + c", "(+ (* a b) c)"},
      {"a / b % c * d", "(* (% (/ a b) c) d)"},
      {"a << b + c", "(<< a (+ b c))"},
      {"a < b << c", "(< a (<< b c))"},
      {"a == b < c", "(== a (< b c))"},
      {"a & b == c", "(& a (== b c))"},
      {"a ^ b & c", "(^ a (& b c))"},
      {"a | b ^ c", "(| a (^ b c))"},
      {"a && b | c", "(&& a (| b c))"},
      {"a || b && c", "(|| a (&& b c))"},
      {"a >= b != c <= d", "(!= (>= a b) (<= c d))"},
      {"(a + b) * c", "(* (+ a b) c)"},
      {"-a * b", "(* (- a) b)"},
      {"-v.x", "(- (. v x))"},
      {"!~-x", "(! (~ (- x)))"},
      {"*&x + &*y", "(+ x y)"},
      {"&x", "&x"},
      {"a[i + 1].yz", "(. ([] a (+ i 1)) yz)"},
      {"f(a, b,)", "(call f a b)"},
      {"f()", "(call f)"},
      {"vec4<f32>(p, 1.0)", "(call vec4<f32> p 1.0)"},
      {"vec3(1.0)", "(call vec3 1.0)"},
      {"array<vec4<f32>, 2>(a, b)", "(call array<vec4<f32>,2> a b)"},
      {"bitcast<u32>(x)", "(call bitcast<u32> x)"},
      {"true && false", "(&& #t #f)"},
      {"foo < 2 > (x)", "(> (< foo 2) x)"},
      {"vec4", "vec4"},
      {"a >> b", "(>> a b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(expr(c.source), c.want) << c.source;
}

TEST(Parser, Templates) {
  struct Case {
    std::string_view type, want;
  };
  // The lexer delivers >> as one token, so closing array<vec4<f32>> means splitting it: one half
  // ends the inner list and the other ends the outer.
  const Case cases[] = {
      {"vec4<f32>", "vec4<f32>"},
      {"array<vec4<f32>>", "array<vec4<f32>>"},
      {"array<vec4<f32>, 8>", "array<vec4<f32>,8>"},
      {"array<vec4<f32>,8u>", "array<vec4<f32>,8u>"},
      {"ptr<function, vec3<f32>>", "ptr<function,vec3<f32>>"},
      {"mat4x4<f32>", "mat4x4<f32>"},
      {"texture_2d<f32>", "texture_2d<f32>"},
      {"Light", "Light"},
      {"vec3f", "vec3f"},
  };
  for (const Case& c : cases) {
    auto module = parse("var<private> x: " + std::string(c.type) + ";");
    // The streamed error is evaluated only when the assertion fails, so it is not read from a
    // module that parsed.
    ASSERT_TRUE(module) << c.type << ": " << module.error();
    const auto& var = std::get<GlobalVar>(module->items.at(0));
    std::string got;
    dump_type(got, var.ty);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(var.address_space.value_or(""), "private");
  }
  EXPECT_EQ(error("var<private> x: vec4<f32;"), "line 1: expected '>', found ';'");
  // This type takes no template arguments, so it ends before the < and the declaration expects its
  // semicolon there.
  EXPECT_EQ(error("var<private> x: texture_depth_2d<f32>;"), "line 1: expected ';', found '<'");
  // Half of the >> closes vec4. The half left over is still reported with the spelling of the
  // whole token.
  EXPECT_EQ(error("var<private> x: vec4<f32>>;"), "line 1: expected ';', found '>>'");
}

TEST(Parser, Statements) {
  struct Case {
    std::string_view source, want;
  };
  // Stray semicolons leave no statement behind. Parentheses around a condition are ordinary
  // grouping and vanish from the tree. An else if becomes an if statement inside the else body,
  // with the line of its own if.
  const Case cases[] = {
      {"let a = 1;", "{2:(decl a = 1)}"},
      {"var b: f32;", "{2:(decl b : f32)}"},
      {"const c: i32 = 2;", "{2:(decl c : i32 = 2)}"},
      {"var<function> d = 0.5;", "{2:(decl d = 0.5)}"},
      {"let e;", "{2:(decl e)}"},
      {"x = y;", "{2:(= x y)}"},
      {"x += 1; x <<= 2; x >>= 3; x %= 4; x ^= 5;",
       "{2:(+= x 1) 2:(<<= x 2) 2:(>>= x 3) 2:(%= x 4) 2:(^= x 5)}"},
      {"i++; j--;", "{2:(++ i) 2:(-- j)}"},
      {"_ = f(1);", "{2:(expr (call f 1))}"},
      {"f(2);", "{2:(expr (call f 2))}"},
      {";;", "{}"},
      {"{ a = 1; }", "{2:{2:(= a 1)}}"},
      {"if a { b = 1; }", "{2:(if a {2:(= b 1)})}"},
      {"if (a) { } else { }", "{2:(if a {} else {})}"},
      {"if a { }\nelse if b { }\nelse { c = 1; }", "{2:(if a {} else {3:(if b {} else {4:(= c 1)})})}"},
      {"for (var i = 0; i < 4; i++) { }", "{2:(for 2:(decl i = 0);(< i 4);2:(++ i) {})}"},
      {"for (;;) { break; }", "{2:(for ;; {2:break})}"},
      {"while i < 3 { continue; }", "{2:(while (< i 3) {2:continue})}"},
      {"while (true) { }", "{2:(while #t {})}"},
      {"loop { discard; }", "{2:(loop {2:discard})}"},
      {"return;\nreturn x + 1;", "{2:(return) 3:(return (+ x 1))}"},
      {"let p = &v;", "{2:(decl p = &v)}"},
      {"let q = *p;", "{2:(decl q = p)}"},
  };
  for (const Case& c : cases) EXPECT_EQ(body(c.source), c.want) << c.source;
}

TEST(Parser, Items) {
  auto module = parse(
      ";;\n"
      "@group(0) @binding(1) var<storage, read> s: array<f32, 4>;\n"
      "override k = 2;\n"
      "const c: f32 = 1.0;\n"
      "@align(16) struct S { @location(0) @interpolate(flat) a: vec4<f32>, b: f32, }\n"
      "@fragment fn fs(@builtin(position) p: vec4<f32>, q: f32,) -> @location(0 1) vec4<f32> { return p; }\n"
      "fn g() {}\n");
  ASSERT_TRUE(module) << module.error();
  // This must stop the test on a mismatch, since the lines below index the items without a bounds
  // check.
  ASSERT_EQ(module->items.size(), 6u);

  const auto& var = std::get<GlobalVar>(module->items[0]);
  EXPECT_EQ(var.address_space.value_or(""), "storage");
  EXPECT_EQ(var.line, 2u);
  ASSERT_EQ(var.attributes.size(), 2u);
  EXPECT_EQ(var.attributes[1].name, "binding");
  // Attribute arguments are kept as text, not converted to numbers.
  EXPECT_EQ(var.attributes[1].args, std::vector<std::string>{"1"});

  // An override is stored as the same kind of declaration as a const.
  const auto& k = std::get<ConstDecl>(module->items[1]);
  EXPECT_EQ(k.name, "k");
  EXPECT_FALSE(k.ty);
  EXPECT_EQ(std::get<ConstDecl>(module->items[2]).line, 4u);

  const auto& st = std::get<StructDecl>(module->items[3]);
  ASSERT_EQ(st.members.size(), 2u);
  EXPECT_EQ(st.members[0].attributes.size(), 2u);

  const auto& fs = std::get<FunctionDecl>(module->items[4]);
  EXPECT_EQ(fs.line, 6u);
  ASSERT_EQ(fs.params.size(), 2u);
  ASSERT_EQ(fs.return_attributes.size(), 1u);
  // The source writes (0 1) with no comma, and the two arguments must still come out separately.
  EXPECT_EQ(fs.return_attributes[0].args, (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(fs.return_type);
  EXPECT_FALSE(std::get<FunctionDecl>(module->items[5]).return_type);

  // Empty parentheses are accepted and give an empty argument list.
  auto empty = parse("@location() var<private> x: f32;");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<GlobalVar>(empty->items[0]).attributes[0].args.empty());

  // A source without declarations is a valid, empty module and not an error.
  EXPECT_TRUE(parse("")->items.empty());
  EXPECT_TRUE(parse(";;;")->items.empty());
}

TEST(Parser, Messages) {
  struct Case {
    std::string_view source, want;
  };
  const Case cases[] = {
      {"fn f() {\n\n\n\n\n let a = 1\n x = 2;\n}", "line 7: expected ';', found 'x'"},
      {"\n\nenable f16;",
       "line 3: expected struct, var, const or fn (alias, enable and requires are not supported), "
       "found 'enable'"},
      {"alias T = f32;",
       "line 1: expected struct, var, const or fn (alias, enable and requires are not supported), "
       "found 'alias'"},
      {"requires x;",
       "line 1: expected struct, var, const or fn (alias, enable and requires are not supported), "
       "found 'requires'"},
      {"let x = 1;", "line 1: expected struct, var, const or fn, found 'let'"},
      {"42", "line 1: expected struct, var, const or fn, found '42'"},
      {"{", "line 1: expected struct, var, const or fn, found '{'"},
      {"@vertex", "line 1: expected struct, var, const or fn, found the end"},
      {"fn f() {\n x = 1;", "line 2: expected '}', found the end"},
      {"fn f( {}", "line 1: expected a name, found '{'"},
      {"fn f {}", "line 1: expected '(', found '{'"},
      {"fn f() { for i = 0 {} }", "line 1: expected '(', found 'i'"},
      {"fn f() -> vec4<f32>> {}", "line 1: expected '{', found '>>'"},
      {"fn f(a f32) {}", "line 1: expected ':', found 'f32'"},
      {"fn f(a: f32 b: f32) {}", "line 1: expected ')', found 'b'"},
      {"fn f() -> f32 { return }", "line 1: expected an expression, found '}'"},
      {"fn f() -> f32 return 1;", "line 1: expected '{', found 'return'"},
      {"fn f() { x = y = 1; }", "line 1: expected ';', found '='"},
      {"fn f() { ++i; }", "line 1: expected an expression, found '++'"},
      {"fn f() { a[1; }", "line 1: expected ']', found ';'"},
      {"fn f() { f(1 2); }", "line 1: expected ')', found '2'"},
      {"fn f() { for (i = 0 i < 1;) {} }", "line 1: expected ';', found 'i'"},
      {"fn f() { break if x; }", "line 1: expected ';', found 'if'"},
      {"fn f() { switch x { } }", "line 1: expected ';', found 'x'"},
      {"fn f() { loop { continuing { } } }", "line 1: expected ';', found '{'"},
      {"fn f() { const_assert x; }", "line 1: expected ';', found 'x'"},
      {"fn f() { _ 1; }", "line 1: expected '=', found '1'"},
      {"fn f() { v. = 1; }", "line 1: expected a name, found '='"},
      {"fn f() { let <function x = 1; }", "line 1: expected '>', found the end"},
      {"var<private x: f32;", "line 1: expected '>', found the end"},
      {"var<private> x;", "line 1: expected ':', found ';'"},
      {"var<private> x: f32", "line 1: expected ';', found the end"},
      {"const c: f32;", "line 1: expected '=', found ';'"},
      {"struct S { a: f32 b: f32 }", "line 1: expected '}', found 'b'"},
      {"struct S { a: f32,", "line 1: expected a name, found the end"},
      {"@location(-1) var<private> x: f32;", "line 1: expected an attribute argument, found '-'"},
      {"@location(0", "line 1: expected an attribute argument, found the end"},
      {"@location(0,,1) var<private> x: f32;", "line 1: expected an attribute argument, found ','"},
      {"@ 1", "line 1: expected a name, found '1'"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.source), c.want) << c.source;
}

TEST(Parser, NestingLimit) {
  // Within the limit parses; far beyond it fails with a message instead of
  // exhausting the stack, for every construct that nests.
  struct Case {
    std::string open, middle, close;
  };
  // Each row nests through a different construct: grouping, unary operators, call arguments and
  // indexing. The space after the minus matters, since adjacent minus signs would be read as --
  // tokens.
  const Case cases[] = {
      {"(", "x", ")"},
      {"- ", "x", ""},
      {"f(", "x", ")"},
      {"a[", "0", "]"},
  };
  for (const Case& c : cases) {
    const auto build = [&](int depth) {
      std::string e;
      for (int i = 0; i < depth; ++i) e += c.open;
      e += c.middle;
      for (int i = 0; i < depth; ++i) e += c.close;
      return "fn f() { _ = " + e + "; }";
    };
    // Depth 50 stays far below the limit of 256 and depth 100000 goes far above it, so the test
    // does not depend on how many levels one construct costs.
    EXPECT_EQ(error(build(50)), "parsed") << c.open;
    EXPECT_EQ(error(build(100000)), "line 1: the source nests too deeply (more than 256 levels)") << c.open;
  }
  std::string blocks = "fn f() ";
  for (int i = 0; i < 100000; ++i) blocks += "{";
  // The braces are never closed, yet the depth message must win, because the limit is reached long
  // before the end of the source.
  EXPECT_EQ(error(blocks), "line 1: the source nests too deeply (more than 256 levels)");
  std::string chain = "fn f() { if a {}";
  for (int i = 0; i < 100000; ++i) chain += " else if a {}";
  // Each else if sits inside the else body of the one before, so a chain that looks flat in the
  // source is deep in the tree.
  EXPECT_EQ(error(chain + " }"), "line 1: the source nests too deeply (more than 256 levels)");
  // A postfix chain is read by a loop, but its tree is as deep as it is long.
  std::string member = "fn f() { _ = x";
  for (int i = 0; i < 100000; ++i) member += ".x";
  EXPECT_EQ(error(member + "; }"), "line 1: the source nests too deeply (more than 256 levels)");
  // An operator chain nests nothing however long it is; operands in
  // parentheses do nest.
  std::string sum = "fn f() { _ = x";
  for (int i = 0; i < 100000; ++i) sum += " + x * x";
  // The products make the parser move between two precedence levels at every link. Only parsing is
  // checked: the sum leans to the left, so dump() would recurse once per link.
  EXPECT_EQ(error(sum + "; }"), "parsed");
  std::string nested = "fn f() { _ = x";
  for (int i = 0; i < 300; ++i) nested += " + (x";
  // The parentheses balance, so the only thing wrong with this source is its 300 levels, more than
  // the 256 allowed.
  EXPECT_EQ(error(nested + std::string(300, ')') + "; }"),
            "line 1: the source nests too deeply (more than 256 levels)");
  std::string types = "var<private> x: ";
  for (int i = 0; i < 100000; ++i) types += "array<";
  // Template arguments are types themselves, so the limit has to cover types as well as
  // expressions and statements.
  EXPECT_EQ(error(types), "line 1: the source nests too deeply (more than 256 levels)");
}

}  // namespace
}  // namespace ostrel_shader::parser
