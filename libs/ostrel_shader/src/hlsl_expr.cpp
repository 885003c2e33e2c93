// Function bodies and initialisers: statements, scopes and typed expressions.

#include "number.hpp"
#include "ostrel_shader/hlsl.hpp"
#include "try.hpp"

namespace ostrel_shader::hlsl {

using ostrel_log::fail;
using ostrel_log::Result;
using namespace parser;

namespace {

// Writes WGSL function bodies as HLSL, in indented lines appended to a shared HlslWriter.
// emit_statements opens a scope, walks a body and hands nested bodies to emit_block, which calls
// back into it. simple_statement covers what may also stand in a for header and returns text
// without a semicolon. Expressions go through emit_expr, which returns text with its type, and the
// types decide swizzles, matrix products and declarations further out. A value is written before
// its name is declared, and scopes are pushed and popped in pairs. An error stops the work and is
// handed up to the caller.
void write_line(HlslWriter& w, std::string_view text) {
  w.out.append(static_cast<std::size_t>(w.indent) * 4, ' ');
  w.out += text;
  w.out += '\n';
}

bool is_vector(const HlslType& t) {
  return t.tag == HlslTypeKind::Vector;
}
bool is_matrix(const HlslType& t) {
  return t.tag == HlslTypeKind::Matrix;
}

// Whether a declaration of `name` would hide a name that is already visible.
// In HLSL a local is in scope in its own initialiser, so `let uv = uv * 2.0;`
// written as is would read itself.
bool shadows(const HlslWriter& w, const std::string& name) {
  // Functions and structures count too, since a local of the same name would hide them from later
  // calls in the body.
  return w.visible.contains(name) || w.globals.contains(name) || w.functions.contains(name) ||
         w.structs.contains(name);
}

// The HLSL name of a new local: its escaped name, or a fresh one when it
// shadows. Fresh names begin "ostrel_l_" and end in a number, which no
// escaped WGSL name does.
std::string local_name(HlslWriter& w, const std::string& name) {
  if (!shadows(w, name)) return escape_name(name);
  // The counter rises with each fresh name, so two shadowing locals called uv get different
  // numbers.
  return ostrel_log::format("ostrel_l_{}_{}", name, ++w.fresh_names);
}

// The module-scope all-zero array that a local of this type copies from.
std::string zero_array(HlslWriter& w, const HlslType& type) {
  // Equal types share one array, so the list grows with the distinct types and not with the number
  // of locals.
  for (const auto& [declared, name] : w.zero_arrays) {
    if (declared == type) return name;
  }
  // The current size is the next free number, starting with ostrel_zero_0. Removing an entry would
  // let a number come up twice.
  std::string name = ostrel_log::format("ostrel_zero_{}", w.zero_arrays.size());
  w.zero_arrays.emplace_back(type, name);
  return name;
}

// A written type replaces the value's: let x: f32 = 1 declares a float, though the literal alone
// is I32. The text has no semicolon, because a for header uses it too.
Result<std::string> emit_decl(HlslWriter& w, const DeclStmt& decl, std::uint32_t line) {
  if (!decl.ty && !decl.value) return fail("line {}: {} needs a type or a value", line, decl.name);
  // The copy such a local would become loses every write made through it.
  if ((decl.value && decl.value->address_of) || (decl.ty && decl.ty->name == "ptr")) {
    return fail("line {}: pointer variables are not supported", line);
  }
  HlslType type;
  std::string init;
  if (decl.value) {
    // Written while the new name is still undeclared, so a name inside the value means the outer
    // variable: let uv = uv * 2.0 declares a fresh name initialised with (uv * 2.0).
    TRY_ASSIGN(Written value, emit_expr(w, *decl.value, line));
    type = std::move(value.type);
    init = " = " + value.text;
  }
  if (decl.ty) {
    TRY_ASSIGN(type, map_type(w, *decl.ty, line));
    if (!decl.value) {
      // WGSL zero-initialises every variable declared without a value.
      if (type.tag == HlslTypeKind::Array) {
        // Arrays copy a named zero array, whereas other types are cast from 0 in place.
        init = " = " + zero_array(w, type);
      } else {
        init = " = (" + type_text(type) + ")0";
      }
    }
  }
  std::string name = local_name(w, decl.name);
  // Built before the call to declare, which moves `type` and `name` away.
  std::string text = declaration(type, name);
  text += init;
  declare(w, decl.name, std::move(type), std::move(name));
  return text;
}

// The text must not be empty, as its last character is read at once. The order of the tests
// matters because e and f are also hex digits: 0x1e and 0x1f have to leave through the hex branch
// before the float tests see them.
Result<Written> emit_number(const std::string& text, std::uint32_t line) {
  const char last = text.back();
  if (last == 'h') return fail("line {}: f16 literals are not supported", line);
  // HLSL has the same u suffix, so the text stays as it is, in hex too.
  if (last == 'u') return Written{text, HlslType::scalar(ScalarKind::U32)};
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view t = text;
    while (!t.empty() && t.back() == 'i') t.remove_suffix(1);
    return Written{std::string(t), HlslType::scalar(ScalarKind::I32)};
  }
  // HLSL has no i suffix, so 7i becomes 7.
  if (last == 'i') return Written{text.substr(0, text.size() - 1), HlslType::scalar(ScalarKind::I32)};
  const bool has_float_mark = text.find_first_of(".eE") != std::string::npos;
  if (has_float_mark || last == 'f') {
    std::string t = text;
    while (!t.empty() && t.back() == 'f') t.pop_back();
    // Without a point the text would turn into an integer literal: 2f becomes 2.0, while 1.5f
    // becomes 1.5 and 1e3f becomes 1e3.
    if (!has_float_mark) t += ".0";
    return Written{std::move(t), HlslType::scalar(ScalarKind::F32)};
  }
  // A bare integer is provisionally I32; binary_shape and leading_argument let a typed partner
  // outweigh it.
  return Written{text, HlslType::scalar(ScalarKind::I32)};
}

// The position in the set is also the component's number, so z in xyzw and b in rgba both give 2.
int swizzle_index(char c, std::string_view set) {
  const std::size_t at = set.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

Result<Written> emit_member(HlslWriter& w, const MemberExpr& m, std::uint32_t line) {
  TRY_ASSIGN(Written base, emit_expr(w, *m.base, line));
  if (is_vector(base.type)) {
    const std::string& s = m.name;
    bool ok = !s.empty() && s.size() <= 4;
    int highest = -1;
    if (ok) {
      // The first letter picks the set and the others must come from the same one, so .xg fails. A
      // first letter from neither set is looked for in rgba and fails there.
      std::string_view set = swizzle_index(s[0], "xyzw") >= 0 ? "xyzw" : "rgba";
      for (char c : s) {
        const int i = swizzle_index(c, set);
        if (i < 0) {
          ok = false;
          break;
        }
        highest = std::max(highest, i);
      }
    }
    if (!ok) return fail("line {}: '.{}' is not a swizzle", line, s);
    // Components count from 0, so the highest must stay below the size: .xz on a vec2 has highest
    // 2 and is refused.
    if (highest >= base.type.size)
      return fail("line {}: '.{}' reaches past a vec{}", line, s, base.type.size);
    const ScalarKind kind = base.type.kind;
    // One letter yields a scalar rather than a vector of size 1.
    HlslType type =
        s.size() == 1 ? HlslType::scalar(kind) : HlslType::vector(kind, static_cast<std::uint8_t>(s.size()));
    return Written{concat({wrap_operand(base.text), ".", s}), std::move(type)};
  }
  if (base.type.tag == HlslTypeKind::Struct) {
    auto it = w.structs.find(base.type.name);
    if (it != w.structs.end()) {
      const auto& members = it->second->members;
      const auto types = w.struct_member_types.find(base.type.name);
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].name != m.name) continue;
        HlslType type;
        // Member types that are already mapped are reused; without an entry the type is mapped
        // again from the declaration.
        if (types != w.struct_member_types.end() && i < types->second.size()) {
          type = types->second[i];
        } else {
          TRY_ASSIGN(type, map_type(w, members[i].ty, line));
        }
        return Written{concat({wrap_operand(base.text), ".", escape_name(members[i].name)}), std::move(type)};
      }
    }
    return fail("line {}: {} has no field '{}'", line, base.type.name, m.name);
  }
  return fail("line {}: '.{}' on something that is not a vector or struct", line, m.name);
}

Result<Written> emit_index(HlslWriter& w, const IndexExpr& ix, std::uint32_t line) {
  TRY_ASSIGN(Written base, emit_expr(w, *ix.base, line));
  TRY_ASSIGN(Written index, emit_expr(w, *ix.index, line));
  switch (base.type.tag) {
    case HlslTypeKind::Vector:
      return Written{concat({wrap_operand(base.text), "[", index.text, "]"}),
                     HlslType::scalar(base.type.kind)};
    case HlslTypeKind::Matrix:
      // Indexing an HLSL matrix gives a row, while m[i] in WGSL is a column. Transposing first
      // turns columns into rows: for a mat2x3, m[1] is the second column, a vec3, so the vector's
      // size is the number of rows.
      return Written{concat({"transpose(", base.text, ")[", index.text, "]"}),
                     HlslType::vector(ScalarKind::F32, base.type.rows)};
    case HlslTypeKind::Array: {
      // An array type with no element recorded yields a default type instead of reading from an
      // empty list.
      HlslType element = base.type.element.empty() ? HlslType{} : base.type.element[0];
      return Written{concat({wrap_operand(base.text), "[", index.text, "]"}), std::move(element)};
    }
    default:
      return fail("line {}: indexing something that is not a vector, matrix or array", line);
  }
}

// How `lhs op rhs` is written: opener, lhs, separator, rhs, ")".
struct BinaryShape {
  // A view is enough because the openers are string literals; emit_binary keeps them after the
  // shape itself is gone.
  std::string_view opener;
  std::string separator;
  HlslType type;
};

BinaryShape binary_shape(const std::string& op, const HlslType& l, const HlslType& r) {
  // The * operator multiplies HLSL matrices element by element, so a true matrix product needs
  // mul, with the operands in the same order.
  if (op == "*" && (is_matrix(l) || is_matrix(r))) {
    // A vector times a matrix has one component per column, and a matrix times a vector one per
    // row: mat4x3 * vec4 gives a vec3.
    if (is_vector(l) && is_matrix(r)) return {"mul(", ", ", HlslType::vector(ScalarKind::F32, r.columns)};
    if (is_matrix(l) && is_vector(r)) return {"mul(", ", ", HlslType::vector(ScalarKind::F32, l.rows)};
    // Columns come from the right side and rows from the left: mat2x3 * mat4x2 has 4 columns and 3
    // rows.
    if (is_matrix(l) && is_matrix(r)) return {"mul(", ", ", HlslType::matrix(r.columns, l.rows)};
    // In valid WGSL the partner left over is a scalar, which scales the elements, so plain * is
    // right.
    return {"(", " * ", is_matrix(l) ? l : r};
  }
  std::string separator = concat({" ", op, " "});
  // Comparing vectors works by component, so two vec3 give a bool vector of size 3 and not the
  // operands' type.
  if (op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==" || op == "!=") {
    if (is_vector(l)) return {"(", std::move(separator), HlslType::vector(ScalarKind::Bool, l.size)};
    if (is_vector(r)) return {"(", std::move(separator), HlslType::vector(ScalarKind::Bool, r.size)};
    return {"(", std::move(separator), HlslType::scalar(ScalarKind::Bool)};
  }
  if (op == "&&" || op == "||") return {"(", std::move(separator), HlslType::scalar(ScalarKind::Bool)};
  // A vector or matrix outranks a scalar on the other side: 2.0 * v has the type of v.
  if (is_vector(l) || is_matrix(l)) return {"(", std::move(separator), l};
  if (is_vector(r) || is_matrix(r)) return {"(", std::move(separator), r};
  const auto is_f32 = [](const HlslType& t) {
    return t.tag == HlslTypeKind::Scalar && t.kind == ScalarKind::F32;
  };
  // A bare integer literal is typed I32, so 2 * x with an f32 x has to be F32; the left type alone
  // would make it an integer.
  if (is_f32(l) || is_f32(r)) return {"(", std::move(separator), HlslType::scalar(ScalarKind::F32)};
  return {"(", std::move(separator), l};
}

// A chain a + b + ... + z is a left spine as long as the chain: it is walked
// in a loop, and the text is built once (every opener of the chain comes
// before its first operand), so neither the stack nor the time grows with
// more than the chain's length.
Result<Written> emit_binary(HlslWriter& w, const BinaryExpr& top, std::uint32_t line) {
  // Outermost operation first: for a + b + c the spine holds (a + b) + c and then a + b, whose
  // left side is the first operand.
  std::vector<const BinaryExpr*> spine{&top};
  while (const auto* inner = std::get_if<BinaryExpr>(&spine.back()->lhs->node)) spine.push_back(inner);
  TRY_ASSIGN(Written first, emit_expr(w, *spine.back()->lhs, line));
  std::vector<std::string_view> openers;
  openers.reserve(spine.size());
  std::string rest = std::move(first.text);
  HlslType type = std::move(first.type);
  // Going from the innermost operation outwards keeps the operands in source order, and `type`
  // carries the type of everything to the left into the next shape.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    TRY_ASSIGN(Written rhs, emit_expr(w, *(*it)->rhs, line));
    BinaryShape shape = binary_shape((*it)->op, type, rhs.type);
    openers.push_back(shape.opener);
    rest += shape.separator;
    rest += rhs.text;
    rest += ')';
    type = std::move(shape.type);
  }
  std::string text;
  std::size_t size = rest.size();
  for (std::string_view opener : openers) size += opener.size();
  text.reserve(size);
  // Openers were collected innermost first and are written in reverse. For m * v + c with a matrix
  // m and a vector v they are "mul(" and "(", which gives (mul(m, v) + c).
  for (auto it = openers.rbegin(); it != openers.rend(); ++it) text += *it;
  text += rest;
  return Written{std::move(text), std::move(type)};
}

}  // namespace

// Names, numbers and member chains such as a.b pass unchanged. Other text gets parentheses, so
// that a .x or [i] put after it applies to the whole of it.
std::string wrap_operand(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    // Bytes from 0x80 up belong to UTF-8 letters in names. The unsigned copy is needed because a
    // signed char would be negative there and fail the comparison.
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || u >= 0x80;
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "(";
  out += text;
  out += ')';
  return out;
}

Result<Written> emit_expr(HlslWriter& w, const Expr& expr, std::uint32_t line) {
  if (const auto* n = std::get_if<NumberExpr>(&expr.node)) return emit_number(n->text, line);
  if (const auto* b = std::get_if<BoolExpr>(&expr.node)) {
    return Written{b->value ? "true" : "false", HlslType::scalar(ScalarKind::Bool)};
  }
  if (const auto* n = std::get_if<NameExpr>(&expr.node)) {
    const ScopedName* found = lookup(w, n->text);
    if (found == nullptr) return fail("line {}: unknown name '{}'", line, n->text);
    // The scope entry's HLSL name is used because it may be a fresh one that differs from the
    // source.
    return Written{found->hlsl_name, found->type};
  }
  if (const auto* m = std::get_if<MemberExpr>(&expr.node)) return emit_member(w, *m, line);
  if (const auto* ix = std::get_if<IndexExpr>(&expr.node)) return emit_index(w, *ix, line);
  if (const auto* u = std::get_if<UnaryExpr>(&expr.node)) {
    TRY_ASSIGN(Written operand, emit_expr(w, *u->operand, line));
    HlslType type = operand.type;
    if (u->op == "!") {
      type = is_vector(operand.type) ? HlslType::vector(ScalarKind::Bool, operand.type.size)
                                     : HlslType::scalar(ScalarKind::Bool);
    }
    // The parentheses keep nested signs apart: -(-x) gives (-(-x)), where bare text would read as
    // the operator --.
    return Written{concat({"(", u->op, operand.text, ")"}), std::move(type)};
  }
  if (const auto* b = std::get_if<BinaryExpr>(&expr.node)) return emit_binary(w, *b, line);
  // Whatever is left is taken to be a call, and std::get throws if it is not, so a new kind of
  // expression needs its test above this line.
  return emit_call(w, std::get<CallExpr>(expr.node), line);
}

Result<std::string> simple_statement(HlslWriter& w, const Stmt& stmt) {
  const std::uint32_t line = stmt.line;
  if (const auto* d = std::get_if<DeclStmt>(&stmt.node)) return emit_decl(w, *d, line);
  if (const auto* a = std::get_if<AssignStmt>(&stmt.node)) {
    TRY_ASSIGN(Written target, emit_expr(w, a->target, line));
    TRY_ASSIGN(Written value, emit_expr(w, a->value, line));
    if (!a->op) return target.text + " = " + value.text;
    // A plain *= would multiply matrices element by element. Instead v *= m becomes v = mul(v, m),
    // with the target on the left as in WGSL.
    if (*a->op == "*" && (is_matrix(target.type) || is_matrix(value.type))) {
      return target.text + " = mul(" + target.text + ", " + value.text + ")";
    }
    return target.text + " " + *a->op + "= " + value.text;
  }
  if (const auto* i = std::get_if<IncDecStmt>(&stmt.node)) {
    TRY_ASSIGN(Written target, emit_expr(w, i->target, line));
    return target.text + i->op;
  }
  if (const auto* e = std::get_if<ExprStmt>(&stmt.node)) {
    TRY_ASSIGN(Written value, emit_expr(w, e->expr, line));
    return std::move(value.text);
  }
  return fail("line {}: expected a simple statement", line);
}

// Writes the header and braces at the current level and the body one level deeper. The scope is
// left to emit_statements, and an empty header gives a bare block.
Result<void> emit_block(HlslWriter& w, std::string_view header, const std::vector<Stmt>& body) {
  std::string open(header);
  open += " {";
  write_line(w, open);
  ++w.indent;
  auto result = emit_statements(w, body);
  // Restored before the result is checked, so a failure leaves the indent as it was.
  --w.indent;
  if (!result) return result;
  write_line(w, "}");
  return {};
}

Result<void> emit_statements(HlslWriter& w, const std::vector<Stmt>& body) {
  push_scope(w);
  // TRY can return from the middle of the loop, so the pop sits in a destructor that runs on those
  // ways out too.
  struct PopOnExit {
    HlslWriter& w;
    ~PopOnExit() { pop_scope(w); }
  } pop_on_exit{w};
  for (const Stmt& stmt : body) {
    const std::uint32_t line = stmt.line;
    if (const auto* s = std::get_if<IfStmt>(&stmt.node)) {
      TRY_ASSIGN(Written condition, emit_expr(w, s->condition, line));
      TRY(emit_block(w, "if (" + condition.text + ")", s->then_body));
      if (s->else_body) TRY(emit_block(w, "else", *s->else_body));
    } else if (const auto* f = std::get_if<ForStmt>(&stmt.node)) {
      // The extra braces confine the loop variable, which some HLSL compilers would otherwise let
      // live on in the surrounding block.
      write_line(w, "{");
      ++w.indent;
      // The header has a scope of its own around the one emit_block opens for the body, so the
      // loop variable is known in both.
      push_scope(w);
      struct Leave {
        HlslWriter& w;
        ~Leave() {
          pop_scope(w);
          --w.indent;
        }
      };
      {
        // Destroyed at the end of the inner block, so scope and indent are back before the closing
        // brace is written at the outer level.
        Leave leave{w};
        std::string init, condition, update;
        if (f->init) {
          // Comes before the condition and the update, because it may declare the variable they
          // name.
          TRY_ASSIGN(init, simple_statement(w, *f->init));
        }
        if (f->condition) {
          TRY_ASSIGN(Written c, emit_expr(w, *f->condition, line));
          condition = std::move(c.text);
        }
        if (f->update) {
          TRY_ASSIGN(update, simple_statement(w, *f->update));
        }
        // Parts left out stay empty, so a header without a condition loops until the body leaves
        // it. The [loop] attribute asks for a real loop instead of an unrolled one.
        TRY(emit_block(w, "[loop] for (" + init + "; " + condition + "; " + update + ")", f->body));
      }
      write_line(w, "}");
    } else if (const auto* s = std::get_if<WhileStmt>(&stmt.node)) {
      TRY_ASSIGN(Written condition, emit_expr(w, s->condition, line));
      TRY(emit_block(w, "[loop] while (" + condition.text + ")", s->body));
    } else if (const auto* s = std::get_if<LoopStmt>(&stmt.node)) {
      // There is no condition to test, so the loop ends through a statement in its body, such as
      // break or return.
      TRY(emit_block(w, "[loop] while (true)", s->body));
    } else if (const auto* s = std::get_if<ReturnStmt>(&stmt.node)) {
      if (s->value) {
        TRY_ASSIGN(Written value, emit_expr(w, *s->value, line));
        write_line(w, "return " + value.text + ";");
      } else {
        write_line(w, "return;");
      }
    } else if (std::holds_alternative<DiscardStmt>(stmt.node)) {
      write_line(w, "discard;");
    } else if (std::holds_alternative<BreakStmt>(stmt.node)) {
      write_line(w, "break;");
    } else if (std::holds_alternative<ContinueStmt>(stmt.node)) {
      write_line(w, "continue;");
    } else if (const auto* s = std::get_if<BlockStmt>(&stmt.node)) {
      TRY(emit_block(w, "", s->body));
    } else {
      // Declarations, assignments, increments and expression statements end up here;
      // simple_statement reports an error for other kinds.
      TRY_ASSIGN(std::string text, simple_statement(w, stmt));
      text += ';';
      write_line(w, text);
    }
  }
  return {};
}

}  // namespace ostrel_shader::hlsl
