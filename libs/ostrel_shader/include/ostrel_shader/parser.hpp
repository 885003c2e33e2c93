#pragma once
// Tokens to the syntax tree of the WGSL subset the engine's shaders use.
// Recursive descent with precedence climbing; the first error ends the parse.
// Names, types and resources are judged later by the HLSL writer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel_log/result.hpp"
#include "ostrel_shader/lexer.hpp"

namespace ostrel_shader::parser {

// Source that nests deeper than this (expressions, blocks and template lists
// together) is refused instead of exhausting the stack: shader-effect files
// are asset data and may be hostile. A chain of binary operators is read by a
// loop and does not nest, however long it is.
inline constexpr std::uint32_t kMaxNesting = 256;

struct Attribute {
  std::string name;
  std::vector<std::string> args;
};

struct TypeArg;

struct TypeRef {
  std::string name;
  std::vector<TypeArg> args;
};

// A nested type, or the text of a number (an array length).
struct TypeArg {
  std::variant<TypeRef, std::string> value;

  bool is_type() const { return value.index() == 0; }
  const TypeRef& type() const { return std::get<0>(value); }
  const std::string& number() const { return std::get<1>(value); }
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct NumberExpr {
  std::string text;
};
struct BoolExpr {
  bool value = false;
};
struct NameExpr {
  std::string text;
};
struct CallExpr {
  TypeRef callee;
  std::vector<Expr> args;
};
struct MemberExpr {
  ExprPtr base;
  std::string name;
};
struct IndexExpr {
  ExprPtr base;
  ExprPtr index;
};
struct UnaryExpr {
  std::string op;
  ExprPtr operand;
};
struct BinaryExpr {
  std::string op;
  ExprPtr lhs;
  ExprPtr rhs;
};

struct Expr {
  std::variant<NumberExpr, BoolExpr, NameExpr, CallExpr, MemberExpr, IndexExpr, UnaryExpr, BinaryExpr> node;
  // Written behind a prefix "&" that no "*" undid. The operator leaves no node
  // of its own; the writer needs to know only to refuse pointer locals.
  bool address_of = false;

  Expr() = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  // A chain of binary operators (a + b + ... + z) is a tree as deep as the
  // chain is long, and no nesting limit bounds it: its left operands are
  // taken apart in a loop rather than by recursion.
  ~Expr();
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;

struct DeclStmt {
  std::string name;
  std::optional<TypeRef> ty;
  std::optional<Expr> value;
};
struct AssignStmt {
  Expr target;
  std::optional<std::string> op;  // "+", "<<", ... for compound forms
  Expr value;
};
struct IncDecStmt {
  Expr target;
  std::string op;  // "++" or "--"
};
struct IfStmt {
  Expr condition;
  std::vector<Stmt> then_body;
  std::optional<std::vector<Stmt>> else_body;
};
struct ForStmt {
  StmtPtr init;
  std::optional<Expr> condition;
  StmtPtr update;
  std::vector<Stmt> body;
};
struct WhileStmt {
  Expr condition;
  std::vector<Stmt> body;
};
struct LoopStmt {
  std::vector<Stmt> body;
};
struct ReturnStmt {
  std::optional<Expr> value;
};
struct DiscardStmt {};
struct BreakStmt {};
struct ContinueStmt {};
struct ExprStmt {
  Expr expr;
};
struct BlockStmt {
  std::vector<Stmt> body;
};

struct Stmt {
  std::variant<DeclStmt, AssignStmt, IncDecStmt, IfStmt, ForStmt, WhileStmt, LoopStmt, ReturnStmt,
               DiscardStmt, BreakStmt, ContinueStmt, ExprStmt, BlockStmt>
      node;
  std::uint32_t line = 0;
};

struct StructMember {
  std::vector<Attribute> attributes;
  std::string name;
  TypeRef ty;
};
using Param = StructMember;

struct StructDecl {
  std::string name;
  std::vector<StructMember> members;
  std::uint32_t line = 0;
};

struct GlobalVar {
  std::vector<Attribute> attributes;
  std::optional<std::string> address_space;
  std::string name;
  TypeRef ty;
  std::optional<Expr> initializer;
  std::uint32_t line = 0;
};

// Written "const" or "override".
struct ConstDecl {
  std::vector<Attribute> attributes;
  std::string name;
  std::optional<TypeRef> ty;
  Expr value;
  std::uint32_t line = 0;
};

struct FunctionDecl {
  std::vector<Attribute> attributes;
  std::string name;
  std::vector<Param> params;
  std::vector<Attribute> return_attributes;
  std::optional<TypeRef> return_type;
  std::vector<Stmt> body;
  std::uint32_t line = 0;
};

using Item = std::variant<StructDecl, GlobalVar, ConstDecl, FunctionDecl>;

struct Module {
  std::vector<Item> items;
};

ostrel_log::Result<Module> parse_module(const std::vector<lexer::Token>& tokens);

}  // namespace ostrel_shader::parser
