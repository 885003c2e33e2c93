// Calls: texture functions, conversions, constructors, the module's own
// functions and WGSL's built-in functions.

#include <array>

#include "number.hpp"
#include "ostrel_shader/hlsl.hpp"
#include "try.hpp"

namespace ostrel_shader::hlsl {

using ostrel_log::fail;
using ostrel_log::Result;
using namespace parser;

namespace {

// Turns a WGSL call expression into HLSL text paired with the type of its result. emit_call sends
// names that begin with "texture" to emit_texture_call, which writes its own arguments; for other
// names it writes the arguments from left to right and keeps their types. It then tries
// conversions and constructors, the module's functions and the built-ins, and the first match
// decides both text and type, so the order of the tests matters. The expression code uses the
// returned type to choose swizzles, products and declarations further out. A name that matches
// nothing is an error.
struct Renamed {
  std::string_view wgsl;
  // Replaces the WGSL name while the arguments keep their order, so a pair belongs in a table of
  // these only if both functions take their arguments alike.
  std::string_view hlsl;
};

// Built-ins typed like their first vector argument (or first argument).
constexpr std::array<Renamed, 53> kSameType = {{
    {"abs", "abs"},
    {"exp", "exp"},
    {"log", "log"},
    {"sin", "sin"},
    {"cos", "cos"},
    {"tan", "tan"},
    {"pow", "pow"},
    {"min", "min"},
    {"max", "max"},
    {"sign", "sign"},
    {"ceil", "ceil"},
    {"sqrt", "sqrt"},
    {"exp2", "exp2"},
    {"log2", "log2"},
    {"asin", "asin"},
    {"acos", "acos"},
    {"atan", "atan"},
    {"sinh", "sinh"},
    {"cosh", "cosh"},
    {"tanh", "tanh"},
    {"floor", "floor"},
    {"round", "round"},
    {"trunc", "trunc"},
    {"atan2", "atan2"},
    {"clamp", "clamp"},
    {"ldexp", "ldexp"},
    {"fwidth", "fwidth"},
    {"degrees", "degrees"},
    {"radians", "radians"},
    {"reflect", "reflect"},
    {"refract", "refract"},
    {"saturate", "saturate"},
    {"normalize", "normalize"},
    {"faceForward", "faceforward"},
    {"mix", "lerp"},
    {"fma", "mad"},
    {"fract", "frac"},
    {"inverseSqrt", "rsqrt"},
    {"reverseBits", "reversebits"},
    {"countOneBits", "countbits"},
    {"firstLeadingBit", "firstbithigh"},
    {"firstTrailingBit", "firstbitlow"},
    {"dpdx", "ddx"},
    {"dpdxFine", "ddx_fine"},
    {"dpdxCoarse", "ddx_coarse"},
    {"dpdy", "ddy"},
    {"dpdyFine", "ddy_fine"},
    {"dpdyCoarse", "ddy_coarse"},
    {"step", "step"},
    {"smoothstep", "smoothstep"},
    {"length", "length"},
    {"distance", "distance"},
    {"determinant", "determinant"},
}};

// A row matches on name and argument count together, so an overload with an extra array index or
// offset fails instead of having its arguments put in the wrong places.
struct TextureForm {
  std::string_view name;
  std::size_t others;     // arguments after the texture
  std::string_view tmpl;  // the texture's name, then the other arguments
  bool scalar;            // a float instead of a float4
};

// Sampling is a method of the texture object in HLSL: textureSample(t, s, uv) gives t.Sample(s,
// uv).
constexpr std::array<TextureForm, 6> kTextureForms = {{
    {"textureSample", 2, "{}.Sample({}, {})", false},
    {"textureSampleBias", 3, "{}.SampleBias({}, {}, {})", false},
    {"textureSampleLevel", 3, "{}.SampleLevel({}, {}, {})", false},
    {"textureSampleGrad", 4, "{}.SampleGrad({}, {}, {}, {})", false},
    {"textureSampleCompare", 3, "{}.SampleCmp({}, {}, {})", true},
    {"textureSampleCompareLevel", 3, "{}.SampleCmpLevelZero({}, {}, {})", true},
}};

// Resolves the texture first and then writes the remaining arguments into `a`, so a[0] is
// call.args[1]. The length of `a` takes part in choosing the form.
Result<Written> emit_texture_call(HlslWriter& w, const CallExpr& call, std::uint32_t line) {
  const std::string& fname = call.callee.name;
  // The texture has to be a plain name, because its scope entry supplies both the HLSL name and
  // the kind that decides how a load is written. An empty argument list ends in the same error.
  const NameExpr* texture = call.args.empty() ? nullptr : std::get_if<NameExpr>(&call.args[0].node);
  if (texture == nullptr) return fail("line {}: {} needs a texture name as its first argument", line, fname);
  const ScopedName* found = lookup(w, texture->text);
  if (found == nullptr) return fail("line {}: unknown texture '{}'", line, texture->text);
  const std::string t = found->hlsl_name;
  const HlslTypeKind texture_kind = found->type.tag;
  std::vector<std::string> a;
  a.reserve(call.args.size());
  for (std::size_t i = 1; i < call.args.size(); ++i) {
    TRY_ASSIGN(Written arg, emit_expr(w, call.args[i], line));
    a.push_back(std::move(arg.text));
  }
  const HlslType float4 = HlslType::vector(ScalarKind::F32, 4);
  if (fname == "textureLoad" && a.size() == 2) {
    // A multisampled Load takes the sample index as an argument of its own, so a[1] stays outside
    // the coordinate.
    if (texture_kind == HlslTypeKind::Texture2DMS) {
      return Written{ostrel_log::format("{}.Load(int2({}), {})", t, a[0], a[1]), float4};
    }
    // Load on a plain 2D texture reads the mip level from the last component of its coordinate:
    // textureLoad(t, p, 0) gives t.Load(int3(int2(p), 0)).
    return Written{ostrel_log::format("{}.Load(int3(int2({}), {}))", t, a[0], a[1]), float4};
  }
  for (const TextureForm& form : kTextureForms) {
    if (form.name != fname || form.others != a.size()) continue;
    std::string text;
    // The count picks a format call with matching arguments. The default serves the form with
    // four, the longest in the table; a longer form would need its own case.
    switch (a.size()) {
      case 2:
        text = ostrel_log::format(form.tmpl, t, a[0], a[1]);
        break;
      case 3:
        text = ostrel_log::format(form.tmpl, t, a[0], a[1], a[2]);
        break;
      default:
        text = ostrel_log::format(form.tmpl, t, a[0], a[1], a[2], a[3]);
        break;
    }
    return Written{std::move(text), form.scalar ? HlslType::scalar(ScalarKind::F32) : float4};
  }
  return fail("line {}: {} with {} arguments is not supported", line, fname, call.args.size());
}

// WGSL names a matrix by columns first and HLSL by rows first, so mat2x3 is a float3x2. The
// returned type keeps the columns and rows as WGSL counts them.
Result<Written> emit_matrix(HlslWriter& w, const CallExpr& call, const std::string& args,
                            std::uint32_t line) {
  TRY_ASSIGN(HlslType type, map_type(w, call.callee, line));
  const int c = type.columns, r = type.rows;
  // No arguments mean the zero value, which the cast spreads over the whole matrix.
  if (call.args.empty()) return Written{ostrel_log::format("((float{}x{})0)", r, c), std::move(type)};
  if (call.args.size() == 1)
    return Written{ostrel_log::format("((float{}x{})({}))", r, c, args), std::move(type)};
  // WGSL lists values column by column, while an HLSL constructor fills rows. The matrix is
  // therefore built with its sides swapped and then transposed: mat2x3(a, b) gives
  // transpose(float2x3(a, b)), a float3x2 with a and b as its columns.
  return Written{ostrel_log::format("transpose(float{}x{}({}))", c, r, args), std::move(type)};
}

// HLSL has no constructor expression for structures, so the call goes to a function named
// ostrel_make_ plus the escaped structure name, which the output must also define.
Result<Written> emit_struct_constructor(const StructDecl& decl, std::size_t given, const std::string& args,
                                        std::uint32_t line) {
  if (given != decl.members.size()) {
    return fail("line {}: {} has {} fields, {} given", line, decl.name, decl.members.size(), given);
  }
  return Written{"ostrel_make_" + escape_name(decl.name) + "(" + args + ")", HlslType::structure(decl.name)};
}

// Comparisons and logical operators are left out because they yield a bool, which is no integer.
bool arithmetic(std::string_view op) {
  return op == "+" || op == "-" || op == "*" || op == "/" || op == "%" || op == "&" || op == "|" ||
         op == "^" || op == "<<" || op == ">>";
}

// An integer literal without a suffix, alone, under "-" or "~", or combined
// with others by arithmetic: an abstract integer, which takes the kind of
// the other arguments of a constructor.
bool abstract_int(const Expr& expr) {
  if (const auto* n = std::get_if<NumberExpr>(&expr.node)) {
    const std::string& t = n->text;
    if (t.empty() || t.back() == 'i' || t.back() == 'u') return false;
    // Hex is settled before the digit test, which would reject its prefix and letters: 0xff ends
    // in f and is still an integer.
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return true;
    // A point, an exponent or an f suffix is not a digit, so 2.5, 1e3 and 1f are turned down.
    return t.find_first_not_of("0123456789") == std::string::npos;
  }
  if (const auto* u = std::get_if<UnaryExpr>(&expr.node)) {
    return (u->op == "-" || u->op == "~") && abstract_int(*u->operand);
  }
  // A chain's left spine is walked in a loop.
  const Expr* e = &expr;
  while (const auto* b = std::get_if<BinaryExpr>(&e->node)) {
    // One typed operand settles the chain: 1 + 2u is not abstract, because its right side has a
    // suffix.
    if (!arithmetic(b->op) || !abstract_int(*b->rhs)) return false;
    e = b->lhs.get();
  }
  // When no step was taken, the expression is neither a number, a unary nor a binary one, and
  // testing it again would recurse for ever.
  return e != &expr && abstract_int(*e);
}

// The argument whose type a constructor without a template list takes: the
// first that is not an abstract integer (so vec2(1, 2.5) is a float vector),
// else the first.
std::size_t leading_argument(const CallExpr& call, const std::vector<HlslType>& types) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    // `types` runs parallel to call.args. Matrices, arrays and structures are passed over, as they
    // have no single component kind to hand on.
    const bool typed = types[i].tag == HlslTypeKind::Scalar || types[i].tag == HlslTypeKind::Vector;
    if (typed && !abstract_int(call.args[i])) return i;
  }
  // An empty list gives 0 as well, so callers check that there are arguments before they index
  // with it.
  return 0;
}

}  // namespace

// The type is the caller's statement about the result; nothing here checks it against the
// arguments.
Written same_name_call(std::string_view name, std::string_view args, HlslType type) {
  std::string text(name);
  text += '(';
  text += args;
  text += ')';
  return Written{std::move(text), std::move(type)};
}

Result<Written> emit_call(HlslWriter& w, const CallExpr& call, std::uint32_t line) {
  const std::string& name = call.callee.name;
  // Leaves before the loop below, since emit_texture_call writes the arguments itself.
  if (name.starts_with("texture")) return emit_texture_call(w, call, line);

  // `args` is the joined text for calls that keep WGSL's order; `written` keeps the arguments
  // apart for select, which reorders them.
  std::string args;
  std::vector<Written> written;
  std::vector<HlslType> types;
  written.reserve(call.args.size());
  types.reserve(call.args.size());
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    TRY_ASSIGN(Written arg, emit_expr(w, call.args[i], line));
    if (i > 0) args += ", ";
    args += arg.text;
    // Copied here because the next line moves `arg` away.
    types.push_back(arg.type);
    written.push_back(std::move(arg));
  }
  const HlslType first = types.empty() ? HlslType{} : types[0];
  // Some built-ins take a scalar beside vectors, so the first vector gives the type: mix(a, b,
  // 0.5) with vec3 a and b is a vec3. Without a vector the first argument's type stands.
  HlslType vec = first;
  for (const HlslType& t : types) {
    if (t.tag == HlslTypeKind::Vector) {
      vec = t;
      break;
    }
  }

  if (name == "f32" || name == "i32" || name == "u32" || name == "bool") {
    const ScalarKind kind = name == "f32"   ? ScalarKind::F32
                            : name == "i32" ? ScalarKind::I32
                            : name == "u32" ? ScalarKind::U32
                                            : ScalarKind::Bool;
    return same_name_call(kind_name(kind), args, HlslType::scalar(kind));
  }

  if (name.starts_with("vec")) {
    HlslType type;
    // Without a template list the component kind comes from the arguments: vec2(1, x) with an f32
    // x is a float vector, although the literal alone is typed I32. The digit in the name gives
    // the size, and F32 is used when no argument has a kind.
    if ((name == "vec2" || name == "vec3" || name == "vec4") && call.callee.args.empty()) {
      const HlslType lead = types.empty() ? HlslType{} : types[leading_argument(call, types)];
      const bool typed = lead.tag == HlslTypeKind::Scalar || lead.tag == HlslTypeKind::Vector;
      type = HlslType::vector(typed ? lead.kind : ScalarKind::F32, static_cast<std::uint8_t>(name[3] - '0'));
    } else {
      TRY_ASSIGN(type, map_type(w, call.callee, line));
    }
    // A structure whose name begins with "vec" is built like any other.
    if (type.tag == HlslTypeKind::Struct) {
      return emit_struct_constructor(*w.structs.at(type.name), call.args.size(), args, line);
    }
    const std::string t = type_text(type);
    if (call.args.empty()) return Written{"((" + t + ")0)", std::move(type)};
    // An HLSL constructor wants as many components as the vector has, so a lone scalar is spread
    // by a cast: vec3(x) with an f32 x gives ((float3)(x)).
    if (call.args.size() == 1 && first.tag == HlslTypeKind::Scalar) {
      return Written{"((" + t + ")(" + args + "))", std::move(type)};
    }
    return Written{t + "(" + args + ")", std::move(type)};
  }

  // Only names shaped like a matrix type are matrix constructors, so a
  // structure or function named "material" is still reachable.
  if (name.starts_with("mat") && matrix_shape(name)) return emit_matrix(w, call, args, line);

  // Structures and the module's functions are looked up before the built-in table, so a
  // declaration that reuses a built-in's name wins, as in WGSL.
  if (auto it = w.structs.find(name); it != w.structs.end()) {
    return emit_struct_constructor(*it->second, call.args.size(), args, line);
  }

  if (name == "array") {
    HlslType element = types.empty() ? HlslType{} : types[leading_argument(call, types)];
    // A written element type overrides the one taken from the values: array<f32, 2>(1, 2) has F32
    // elements, though both literals are I32.
    if (!call.callee.args.empty() && call.callee.args[0].is_type()) {
      TRY_ASSIGN(element, map_type(w, call.callee.args[0].type(), line));
    }
    if (call.args.empty()) return fail("line {}: an array constructor needs its values", line);
    // A brace list is an initialiser in HLSL, not a general expression. The length is the number
    // of values given, not the count in the template list.
    return Written{"{" + args + "}",
                   HlslType::array(std::move(element), static_cast<std::uint32_t>(call.args.size()))};
  }

  if (auto it = w.functions.find(name); it != w.functions.end()) {
    return same_name_call(escape_name(name), args, it->second.return_type);
  }

  for (const Renamed& r : kSameType) {
    if (r.wgsl != name) continue;
    // The tested value comes last, after its edges, and sets the type: in step(0, x) the literal 0
    // is I32 while an f32 x makes the result F32.
    if (name == "step" || name == "smoothstep") {
      return same_name_call(r.hlsl, args, types.empty() ? HlslType{} : types.back());
    }
    if (name == "length" || name == "distance" || name == "determinant") {
      return same_name_call(r.hlsl, args, HlslType::scalar(ScalarKind::F32));
    }
    return same_name_call(r.hlsl, args, vec);
  }
  if (name == "dot") {
    // The kind follows the first argument, so the dot product of two vec3<i32> is an I32 scalar.
    const bool typed = first.tag == HlslTypeKind::Scalar || first.tag == HlslTypeKind::Vector;
    return same_name_call("dot", args, HlslType::scalar(typed ? first.kind : ScalarKind::F32));
  }
  if (name == "all" || name == "any") return same_name_call(name, args, HlslType::scalar(ScalarKind::Bool));
  if (name == "cross") return same_name_call("cross", args, HlslType::vector(ScalarKind::F32, 3));
  if (name == "transpose") {
    if (first.tag != HlslTypeKind::Matrix) return fail("line {}: transpose needs a matrix", line);
    // The type's sides swap with the matrix: a mat2x3 becomes a mat3x2, and later products take
    // their size from that.
    return same_name_call("transpose", args, HlslType::matrix(first.rows, first.columns));
  }
  if (name == "select") {
    if (call.args.size() != 3) return fail("line {}: select takes three arguments", line);
    const Written& a = written[0];
    const Written& b = written[1];
    const Written& c = written[2];
    // WGSL puts the value for false first, so the order turns round: select(a, b, c) gives ((c) ?
    // (b) : (a)).
    return Written{"((" + c.text + ") ? (" + b.text + ") : (" + a.text + "))", b.type};
  }
  if (name == "bitcast") {
    if (call.callee.args.empty() || !call.callee.args[0].is_type()) {
      return fail("line {}: bitcast needs a target type", line);
    }
    TRY_ASSIGN(HlslType target, map_type(w, call.callee.args[0].type(), line));
    // Stays empty for a bool target and for types that are no scalar, vector or matrix, which the
    // check below turns into an error.
    std::string_view fn;
    if (target.tag == HlslTypeKind::Matrix) {
      fn = "asfloat";
    } else if (target.tag == HlslTypeKind::Scalar || target.tag == HlslTypeKind::Vector) {
      if (target.kind == ScalarKind::F32) fn = "asfloat";
      if (target.kind == ScalarKind::I32) fn = "asint";
      if (target.kind == ScalarKind::U32) fn = "asuint";
    }
    if (fn.empty()) return fail("line {}: bitcast to that type is not supported", line);
    return same_name_call(fn, args, std::move(target));
  }
  return fail("line {}: the function '{}' is not supported (or not defined)", line, name);
}

}  // namespace ostrel_shader::hlsl
