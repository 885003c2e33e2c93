/*
 * Writes a parsed WGSL module as one HLSL text, appending to the string held by an HlslWriter that
 * every step shares. emit_module drives it in passes: it first collects structure names and
 * function signatures, then writes structures, globals and constants, function prototypes and
 * finally bodies. Each pass reads what the earlier ones stored in the writer, so their order
 * matters. Types go through map_type to an HlslType and back to text through type_text and
 * declaration, while names go through escape_name. Scopes for locals sit above the table of
 * globals, and lookup joins the two. A failure at any step ends the run with a message instead of
 * partial text.
 */
#include "ostrel_shader/hlsl.hpp"

#include <array>

#include "number.hpp"
#include "try.hpp"

namespace ostrel_shader::hlsl {

using ostrel_log::fail;
using ostrel_log::Result;
using ostrel_shader::BindingKind;
using parser::Attribute;
using parser::TypeRef;

namespace {

// Names that WGSL may accept as identifiers but that HLSL gives a meaning: keywords, built-in
// types and intrinsic functions. The match is exact and case-sensitive, as HLSL identifiers are.
// The set is built on the first call and holds views of string literals, which live as long as the
// program.
bool is_reserved(std::string_view name) {
  static const std::unordered_set<std::string_view> kReserved = {
      "asm",           "auto",        "bool",      "break",      "case",         "catch",
      "cbuffer",       "centroid",    "char",      "class",      "column_major", "compile",
      "const",         "continue",    "default",   "delete",     "discard",      "do",
      "double",        "dword",       "else",      "enum",       "explicit",     "export",
      "extern",        "false",       "float",     "for",        "friend",       "goto",
      "groupshared",   "half",        "if",        "in",         "inline",       "inout",
      "int",           "interface",   "line",      "lineadj",    "linear",       "long",
      "matrix",        "min16float",  "min16int",  "namespace",  "new",          "nointerpolation",
      "noperspective", "operator",    "out",       "packoffset", "pass",         "point",
      "precise",       "private",     "protected", "public",     "register",     "return",
      "row_major",     "sample",      "sampler",   "shared",     "short",        "signed",
      "sizeof",        "snorm",       "static",    "string",     "struct",       "switch",
      "tbuffer",       "technique",   "template",  "texture",    "this",         "throw",
      "triangle",      "triangleadj", "true",      "try",        "typedef",      "typename",
      "uint",          "uniform",     "union",     "unorm",      "unsigned",     "vector",
      "virtual",       "void",        "volatile",  "while",      "lerp",         "frac",
      "rsqrt",         "ddx",         "ddy",       "mul",        "saturate",     "clip",
      "mad",           "asfloat",     "asuint",    "asint",      "countbits",    "Texture2D",
      "SamplerState"};
  return kReserved.contains(name);
}

bool has_attribute(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& a : attributes) {
    if (a.name == name) return true;
  }
  return false;
}

// The first attribute of that name, or null. The pointer refers into the syntax tree, so it is
// good only while the list stays unchanged.
const Attribute* find_attribute(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Compute functions do not count here; emit_function refuses them before it asks.
bool is_entry_point(const parser::FunctionDecl& fn) {
  return has_attribute(fn.attributes, "vertex") || has_attribute(fn.attributes, "fragment");
}

bool is_fragment(const parser::FunctionDecl& fn) {
  return has_attribute(fn.attributes, "fragment");
}

// Handles the long spelling such as vec3<f32>. The element type goes back through map_type, so it
// gets the same checks as any other type, and is then held to being a scalar: vec2<vec2<f32>> is
// refused.
Result<HlslType> vector_type(const HlslWriter& w, const TypeRef& ty, std::uint8_t size, std::uint32_t line) {
  if (ty.args.empty() || !ty.args[0].is_type()) {
    return fail("line {}: {} needs its element type, like {}<f32>", line, ty.name, ty.name);
  }
  TRY_ASSIGN(HlslType element, map_type(w, ty.args[0].type(), line));
  if (element.tag != HlslTypeKind::Scalar) return fail("line {}: {} needs a scalar type", line, ty.name);
  return HlslType::vector(element.kind, size);
}

}  // namespace

std::string_view kind_name(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::Bool:
      return "bool";
    case ScalarKind::F32:
      return "float";
    case ScalarKind::I32:
      return "int";
    case ScalarKind::U32:
      return "uint";
  }
  return "float";
}

// Resolves a WGSL type name to the writer's type, calling itself for element and pointee types.
// Structures are looked up last, so a built-in type name wins over a structure of the same name.
// That lookup needs w.structs filled beforehand, or each use of a structure fails as an unknown
// type.
Result<HlslType> map_type(const HlslWriter& w, const TypeRef& ty, std::uint32_t line) {
  const std::string& n = ty.name;
  if (n == "f32") return HlslType::scalar(ScalarKind::F32);
  if (n == "i32") return HlslType::scalar(ScalarKind::I32);
  if (n == "u32") return HlslType::scalar(ScalarKind::U32);
  if (n == "bool") return HlslType::scalar(ScalarKind::Bool);
  if (n == "f16") return fail("line {}: f16 is not supported", line);
  if (n == "vec2" || n == "vec3" || n == "vec4") {
    // The digit is the component count: for "vec3", '3' - '0' gives 3.
    return vector_type(w, ty, static_cast<std::uint8_t>(n[3] - '0'), line);
  }
  // Short spellings: "vec4f" has size 4 from its fourth character and float elements from its
  // fifth. A suffix other than f, i or u drops through to the later checks and, unless a structure
  // has that name, ends as an unknown type.
  if (n.size() == 5 && n.starts_with("vec") && n[3] >= '2' && n[3] <= '4') {
    const auto size = static_cast<std::uint8_t>(n[3] - '0');
    if (n[4] == 'f') return HlslType::vector(ScalarKind::F32, size);
    if (n[4] == 'i') return HlslType::vector(ScalarKind::I32, size);
    if (n[4] == 'u') return HlslType::vector(ScalarKind::U32, size);
  }
  if (auto shape = matrix_shape(n)) return HlslType::matrix(shape->first, shape->second);
  if (n == "array") {
    if (ty.args.empty() || !ty.args[0].is_type()) return fail("line {}: array needs an element type", line);
    TRY_ASSIGN(HlslType element, map_type(w, ty.args[0].type(), line));
    // HLSL needs the size at the declaration, so an array without a length is refused, as is one
    // whose second argument is a type rather than a number.
    if (ty.args.size() < 2 || ty.args[1].is_type())
      return fail("line {}: arrays need a fixed length here", line);
    auto length = parse_u32(strip_int_suffixes(ty.args[1].number()));
    if (!length) return fail("line {}: bad array length", line);
    return HlslType::array(std::move(element), *length);
  }
  // The pointer itself vanishes: ptr<function, f32> maps to plain float, and signature() looks at
  // the WGSL type name again to write "inout". The two must stay in step, or writes through the
  // parameter would no longer reach the caller.
  if (n == "ptr") {
    if (ty.args.size() >= 2 && ty.args[0].is_type() && ty.args[1].is_type() &&
        (ty.args[0].type().name == "function" || ty.args[0].type().name == "private")) {
      return map_type(w, ty.args[1].type(), line);
    }
    return fail("line {}: only ptr<function, T> parameters are supported", line);
  }
  if (n == "texture_2d") return HlslType::of(HlslTypeKind::Texture2D);
  if (n == "texture_multisampled_2d") return HlslType::of(HlslTypeKind::Texture2DMS);
  if (n == "texture_depth_2d") return HlslType::of(HlslTypeKind::TextureDepth2D);
  if (n == "sampler") return HlslType::of(HlslTypeKind::Sampler);
  if (n == "sampler_comparison") return HlslType::of(HlslTypeKind::SamplerComparison);
  if (w.structs.contains(n)) return HlslType::structure(n);
  return fail("line {}: unknown type {}", line, n);
}

// The type's text as it stands before a name. For an array this is the innermost element type
// alone, because HLSL puts the length after the name; use declaration() wherever the length
// matters.
std::string type_text(const HlslType& type) {
  switch (type.tag) {
    case HlslTypeKind::Void:
      return "void";
    case HlslTypeKind::Scalar:
      return std::string(kind_name(type.kind));
    case HlslTypeKind::Vector: {
      std::string out(kind_name(type.kind));
      out += static_cast<char>('0' + type.size);
      return out;
    }
    case HlslTypeKind::Matrix:
      return ostrel_log::format("float{}x{}", type.rows, type.columns);
    case HlslTypeKind::Struct:
      return escape_name(type.name);
    case HlslTypeKind::Texture2D:
      return "Texture2D<float4>";
    case HlslTypeKind::Texture2DMS:
      return "Texture2DMS<float4>";
    case HlslTypeKind::TextureDepth2D:
      return "Texture2D<float>";
    case HlslTypeKind::Sampler:
      return "SamplerState";
    case HlslTypeKind::SamplerComparison:
      return "SamplerComparisonState";
    // Walks down through nested arrays to the first type that is not one.
    case HlslTypeKind::Array: {
      const HlslType* inner = &type;
      while (inner->tag == HlslTypeKind::Array && !inner->element.empty()) inner = &inner->element[0];
      return type_text(*inner);
    }
  }
  return "void";
}

// Joins type and name, with an array's length after the name. For array<f32, 4> called w, the
// inner call with an empty name gives "float ", the trailing space is trimmed, and " w[4]"
// completes "float w[4]".
std::string declaration(const HlslType& type, std::string_view name) {
  if (type.tag != HlslTypeKind::Array || type.element.empty()) {
    std::string out = type_text(type);
    out += ' ';
    out += name;
    return out;
  }
  std::string out = declaration(type.element[0], "");
  while (!out.empty() && out.back() == ' ') out.pop_back();
  ostrel_log::format_to(out, " {}[{}]", name, type.length);
  return out;
}

// Appends an underscore to names HLSL reserves and to names starting with "ostrel_", the prefix of
// the writer's own helpers: "half" becomes "half_" and "ostrel_x" becomes "ostrel_x_". A
// declaration and its uses must both take the escaped form, which is why ScopedName carries it.
std::string escape_name(std::string_view name) {
  std::string out(name);
  if (is_reserved(name) || (name.size() >= 7 && name.starts_with("ostrel_"))) out += '_';
  return out;
}

// Reads the first argument of the named attribute as a number. A missing attribute, an empty
// argument list and text that does not parse all give nullopt, so callers cannot tell them apart.
std::optional<std::uint32_t> attribute_number(const std::vector<Attribute>& attributes,
                                              std::string_view name) {
  const Attribute* a = find_attribute(attributes, name);
  if (a == nullptr || a->args.empty()) return std::nullopt;
  return parse_u32(strip_int_suffixes(a->args[0]));
}

// The HLSL semantic with its leading " : ", ready to append after a declaration, or an empty
// string if there is nothing to write. A location takes precedence over a builtin. @location(1)
// becomes SV_Target1 for a value the fragment stage returns and TEXCOORD1 elsewhere, so the vertex
// stage's outputs and the fragment stage's inputs meet on the same semantic.
std::string semantic(const std::vector<Attribute>& attributes, bool fragment_output) {
  if (auto location = attribute_number(attributes, "location")) {
    return ostrel_log::format(fragment_output ? " : SV_Target{}" : " : TEXCOORD{}", *location);
  }
  const Attribute* builtin = find_attribute(attributes, "builtin");
  if (builtin == nullptr || builtin->args.empty()) return "";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBuiltins = {{
      {"position", " : SV_Position"},
      {"frag_depth", " : SV_Depth"},
      {"vertex_index", " : SV_VertexID"},
      {"instance_index", " : SV_InstanceID"},
      {"front_facing", " : SV_IsFrontFace"},
      {"sample_index", " : SV_SampleIndex"},
  }};
  for (const auto& [wgsl, text] : kBuiltins) {
    if (builtin->args[0] == wgsl) return std::string(text);
  }
  return "";
}

// Serves both prototypes and definitions, which keeps the two texts in agreement. The signature
// must already be in w.function_sigs, since at() throws for an unknown function. An entry point
// keeps its WGSL name unescaped, and it alone gets semantics on its parameters and return value.
std::string signature(const HlslWriter& w, const parser::FunctionDecl& fn, bool entry_point) {
  const FunctionSig& sig = w.function_sigs.at(&fn);
  std::string out = type_text(sig.return_type);
  out += ' ';
  out += entry_point ? fn.name : escape_name(fn.name);
  out += '(';
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    const parser::Param& p = fn.params[i];
    if (i > 0) out += ", ";
    if (p.ty.name == "ptr") out += "inout ";
    out += declaration(sig.param_types[i], escape_name(p.name));
    if (entry_point) out += semantic(p.attributes, false);
  }
  out += ')';
  if (entry_point && fn.return_type) out += semantic(fn.return_attributes, is_fragment(fn));
  return out;
}

namespace {

// Writes a uniform buffer, texture or sampler at the register the pipeline layout gives it. The
// kind is derived from the declaration and compared with the layout's entry, so a disagreement
// ends the translation rather than binding a resource to the wrong slot.
Result<void> emit_resource(HlslWriter& w, const parser::GlobalVar& var) {
  TRY_ASSIGN(HlslType type, map_type(w, var.ty, var.line));
  auto group = attribute_number(var.attributes, "group");
  auto binding = attribute_number(var.attributes, "binding");
  if (!group || !binding) return fail("line {}: {} needs @group and @binding", var.line, var.name);
  BindingKind kind;
  if (!var.address_space) {
    switch (type.tag) {
      case HlslTypeKind::Texture2D:
      case HlslTypeKind::Texture2DMS:
        kind = BindingKind::Texture;
        break;
      case HlslTypeKind::TextureDepth2D:
        kind = BindingKind::DepthTexture;
        break;
      case HlslTypeKind::Sampler:
        kind = BindingKind::Sampler;
        break;
      case HlslTypeKind::SamplerComparison:
        kind = BindingKind::ComparisonSampler;
        break;
      default:
        return fail("line {}: {} must be a texture, a sampler or var<uniform>", var.line, var.name);
    }
  } else if (*var.address_space == "uniform") {
    kind = BindingKind::Uniform;
  } else {
    return fail("line {}: var<{}> is not supported", var.line, *var.address_space);
  }
  const ostrel_shader::PipelineLayout& layout = *w.layout;
  // Both bounds are tested before any indexing, and binding_register below relies on this check,
  // as it indexes the layout without one of its own.
  const bool present = *group < layout.groups.size() && *binding < layout.groups[*group].size();
  if (!present || layout.groups[*group][*binding] != kind) {
    std::string_view in_layout =
        present ? ostrel_shader::binding_kind_name(layout.groups[*group][*binding]) : "missing";
    return fail("line {}: @group({}) @binding({}) is a {} in the shader but {} in the pipeline layout",
                var.line, *group, *binding, ostrel_shader::binding_kind_name(kind), in_layout);
  }
  // Example: with group 0 as {Uniform, Texture, Sampler} and group 1 as {Uniform, Texture}, group
  // 1 starts at b1, t1 and s1. Its binding 1 skips the uniform, which advances only b, and lands
  // on t1.
  const ostrel_shader::Register reg = ostrel_shader::binding_register(layout, *group, *binding);
  const std::string name = escape_name(var.name);
  if (kind == BindingKind::Uniform) {
    // Members of a cbuffer are visible globally in HLSL, so the shader's expressions can use the
    // variable's name directly; the buffer's own name serves only to declare it.
    ostrel_log::format_to(w.out, "cbuffer ostrel_cb_{} : register(b{}) {{ {}; }};\n", var.name, reg.index,
                          declaration(type, name));
  } else {
    ostrel_log::format_to(w.out, "{} : register({}{});\n", declaration(type, name),
                          ostrel_shader::register_letter(reg.cls), reg.index);
  }
  w.globals[var.name] = ScopedName{std::move(type), name};
  return {};
}

// Writes the structure and a function ostrel_make_<name> that takes the members in order, as HLSL
// has no constructor call for structures. Fragment outputs must be known by now, because they
// decide between SV_Target and TEXCOORD on the members.
Result<void> emit_struct(HlslWriter& w, const parser::StructDecl& decl) {
  const std::string name = escape_name(decl.name);
  const bool fragment_output = w.fragment_outputs.contains(decl.name);
  std::vector<HlslType> types;
  types.reserve(decl.members.size());
  ostrel_log::format_to(w.out, "struct {} {{\n", name);
  const auto padding = w.struct_padding.find(decl.name);
  const bool padded = padding != w.struct_padding.end();
  std::uint32_t pads = 0;
  for (std::size_t i = 0; i < decl.members.size(); ++i) {
    const parser::StructMember& m = decl.members[i];
    if (padded) {
      // Padding listed at index i goes in front of member i, so the list needs an entry for each
      // member. The counter runs across the whole structure, giving ostrel_pad0, ostrel_pad1 and
      // so on without repeats.
      for (const HlslType& pad : padding->second[i]) {
        ostrel_log::format_to(w.out, "    {};\n",
                              declaration(pad, ostrel_log::format("ostrel_pad{}", pads++)));
      }
    }
    TRY_ASSIGN(HlslType type, map_type(w, m.ty, 0));
    const Attribute* interpolate = find_attribute(m.attributes, "interpolate");
    // Flat interpolation must be spelled out in HLSL, where floating-point values are otherwise
    // interpolated across the primitive.
    const bool flat = interpolate != nullptr && !interpolate->args.empty() && interpolate->args[0] == "flat";
    ostrel_log::format_to(w.out, "    {}{}{};\n", flat ? "nointerpolation " : "",
                          declaration(type, escape_name(m.name)), semantic(m.attributes, fragment_output));
    types.push_back(std::move(type));
  }
  w.out += "};\n";
  std::string params;
  for (std::size_t i = 0; i < decl.members.size(); ++i) {
    if (i > 0) params += ", ";
    // The "f_" prefix keeps parameters apart from the local s and from reserved words: members
    // called s and half arrive as f_s and f_half, so the raw name can be used here.
    params += declaration(types[i], "f_" + decl.members[i].name);
  }
  // Padding members are set too, so that no part of the value is undefined.
  if (padded) {
    ostrel_log::format_to(w.out, "{} ostrel_make_{}({}) {{\n    {} s = ({})0;\n", name, name, params, name,
                          name);
  } else {
    ostrel_log::format_to(w.out, "{} ostrel_make_{}({}) {{\n    {} s;\n", name, name, params, name);
  }
  for (const parser::StructMember& m : decl.members) {
    ostrel_log::format_to(w.out, "    s.{} = f_{};\n", escape_name(m.name), m.name);
  }
  w.out += "    return s;\n}\n\n";
  w.struct_member_types[decl.name] = std::move(types);
  return {};
}

// Private variables become HLSL statics, and the rest go to emit_resource. The name enters
// w.globals after the initializer is written, so an initializer sees just the globals emitted
// before it.
Result<void> emit_global(HlslWriter& w, const parser::GlobalVar& var) {
  if (!var.address_space || *var.address_space != "private") return emit_resource(w, var);
  TRY_ASSIGN(HlslType type, map_type(w, var.ty, var.line));
  std::string init;
  if (var.initializer) {
    push_scope(w);
    auto value = emit_expr(w, *var.initializer, var.line);
    // Popped before the result is checked, so the scope is closed on failure as well.
    pop_scope(w);
    if (!value) return ostrel_log::Failure(std::move(value.error()));
    init = " = " + value->text;
  } else if (type.tag != HlslTypeKind::Array) {
    init = " = (" + type_text(type) + ")0";
  }
  std::string name = escape_name(var.name);
  ostrel_log::format_to(w.out, "static {}{};\n", declaration(type, name), init);
  w.globals[var.name] = ScopedName{std::move(type), std::move(name)};
  return {};
}

// A declared type takes precedence over the type of the expression, which is used only when the
// source names none. Both "const" and "override" declarations arrive here and become a fixed
// static const.
Result<void> emit_const(HlslWriter& w, const parser::ConstDecl& decl) {
  push_scope(w);
  auto value = emit_expr(w, decl.value, decl.line);
  pop_scope(w);
  if (!value) return ostrel_log::Failure(std::move(value.error()));
  HlslType type = value->type;
  if (decl.ty) {
    TRY_ASSIGN(type, map_type(w, *decl.ty, decl.line));
  }
  std::string name = escape_name(decl.name);
  ostrel_log::format_to(w.out, "static const {} = {};\n", declaration(type, name), value->text);
  w.globals[decl.name] = ScopedName{std::move(type), std::move(name)};
  return {};
}

Result<void> emit_function(HlslWriter& w, const parser::FunctionDecl& fn) {
  if (has_attribute(fn.attributes, "compute")) {
    return fail("line {}: compute shaders are not supported yet", fn.line);
  }
  const bool entry = is_entry_point(fn);
  w.out += signature(w, fn, entry);
  w.out += " {\n";
  // Set before the body is written, and for every function, so that the value of the previous
  // function does not carry over.
  w.in_fragment = is_fragment(fn);
  const FunctionSig& sig = w.function_sigs.at(&fn);
  push_scope(w);
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    // Parameters are declared under their WGSL names but resolve to the escaped text that
    // signature() wrote.
    declare(w, fn.params[i].name, sig.param_types[i], escape_name(fn.params[i].name));
  }
  w.indent = 1;
  auto body = emit_statements(w, fn.body);
  pop_scope(w);
  if (!body) return body;
  w.out += "}\n\n";
  return {};
}

}  // namespace

void push_scope(HlslWriter& w) {
  w.scopes.emplace_back();
}

// Takes one entry off the stack of each name the scope declared, which uncovers an outer
// declaration of the same name. Names whose stack runs empty are erased, so lookup falls back to
// the globals. With no open scope it does nothing.
void pop_scope(HlslWriter& w) {
  if (w.scopes.empty()) return;
  for (const std::string& name : w.scopes.back()) {
    auto it = w.visible.find(name);
    if (it == w.visible.end()) continue;
    it->second.pop_back();
    if (it->second.empty()) w.visible.erase(it);
  }
  w.scopes.pop_back();
}

// Makes a local visible in the innermost scope, opening one if there is none. A scope lists a name
// at most once, and each listing matches one entry on that name's stack; pop_scope depends on
// this. If x is declared in an outer and an inner scope, its stack holds two entries, and closing
// the inner scope leaves the outer one.
void declare(HlslWriter& w, const std::string& name, HlslType type, std::string hlsl_name) {
  if (w.scopes.empty()) w.scopes.emplace_back();
  std::vector<std::string>& scope = w.scopes.back();
  std::vector<ScopedName>& stack = w.visible[name];
  // A second declaration in one scope replaces the first.
  for (const std::string& declared : scope) {
    if (declared == name && !stack.empty()) {
      stack.back() = ScopedName{std::move(type), std::move(hlsl_name)};
      return;
    }
  }
  scope.push_back(name);
  stack.push_back(ScopedName{std::move(type), std::move(hlsl_name)});
}

// Locals come before globals, and the innermost local wins. The pointer refers into the writer's
// tables, so a later declare or pop_scope for that name can invalidate it: copy what must outlast
// them.
const ScopedName* lookup(const HlslWriter& w, const std::string& name) {
  if (auto it = w.visible.find(name); it != w.visible.end() && !it->second.empty()) return &it->second.back();
  if (auto it = w.globals.find(name); it != w.globals.end()) return &it->second;
  return nullptr;
}

// The writer keeps the layout's address and, as keys, the addresses of the function declarations,
// so both arguments must stay in place during the call. Structure names are gathered first so that
// signatures can mention a structure declared anywhere in the source.
Result<std::string> emit_module(const parser::Module& module, const ostrel_shader::PipelineLayout& layout) {
  HlslWriter w;
  w.layout = &layout;
  for (const parser::Item& item : module.items) {
    const auto* s = std::get_if<parser::StructDecl>(&item);
    // HLSL has no second definition of a name, and every use of the name
    // (layout, constructor) must mean one structure.
    if (s != nullptr && !w.structs.emplace(s->name, s).second) {
      return fail("line {}: structure {} is declared twice", s->line, s->name);
    }
  }
  for (const parser::Item& item : module.items) {
    const auto* fn = std::get_if<parser::FunctionDecl>(&item);
    if (fn == nullptr) continue;
    FunctionSig sig;
    if (fn->return_type) {
      TRY_ASSIGN(sig.return_type, map_type(w, *fn->return_type, fn->line));
      if (is_fragment(*fn) && sig.return_type.tag == HlslTypeKind::Struct) {
        // Noted here because emit_struct needs it when it chooses semantics, long before the
        // fragment function itself is written.
        w.fragment_outputs.insert(sig.return_type.name);
      }
    }
    for (const parser::Param& p : fn->params) {
      TRY_ASSIGN(HlslType type, map_type(w, p.ty, fn->line));
      sig.param_types.push_back(std::move(type));
    }
    // Stored twice: by name, and by declaration for signature() and emit_function. The copy has to
    // come first, as the next line moves sig away.
    w.functions[fn->name] = sig;
    w.function_sigs[fn] = std::move(sig);
  }

  // Runs once all structures are known and before the first is written, since emit_struct reads
  // the padding from the writer.
  TRY(plan_uniform_layouts(w, module));

  w.out.reserve(4096);
  w.out += "// Translated from WGSL by ostrel_shader.\n\n";
  for (const parser::Item& item : module.items) {
    if (const auto* s = std::get_if<parser::StructDecl>(&item)) TRY(emit_struct(w, *s));
  }
  for (const parser::Item& item : module.items) {
    if (const auto* v = std::get_if<parser::GlobalVar>(&item)) TRY(emit_global(w, *v));
    if (const auto* c = std::get_if<parser::ConstDecl>(&item)) TRY(emit_const(w, *c));
  }
  // Remembers where declarations of zero arrays belong: after the structures they may use and
  // ahead of the functions. An offset is kept rather than a pointer because w.out goes on growing
  // and may reallocate.
  const std::size_t zero_arrays_at = w.out.size();
  w.out += "\n";
  for (const parser::Item& item : module.items) {
    const auto* fn = std::get_if<parser::FunctionDecl>(&item);
    // WGSL lets a function call one declared further down, whereas HLSL wants a declaration first,
    // hence the prototypes. Entry points cannot be called in WGSL and need none.
    if (fn == nullptr || is_entry_point(*fn)) continue;
    w.out += signature(w, *fn, false);
    w.out += ";\n";
  }
  for (const parser::Item& item : module.items) {
    if (const auto* fn = std::get_if<parser::FunctionDecl>(&item)) TRY(emit_function(w, *fn));
  }
  // Which arrays are needed is known only after the bodies are written, so their declarations are
  // inserted at the remembered offset. They are statics without an initializer, which HLSL sets to
  // zero.
  if (!w.zero_arrays.empty()) {
    std::string zeros;
    for (const auto& [type, name] : w.zero_arrays)
      ostrel_log::format_to(zeros, "static {};\n", declaration(type, name));
    w.out.insert(zero_arrays_at, zeros);
  }
  // The explicit move matters: w.out is a member, not a local variable, so returning it plainly
  // would copy the whole text.
  return std::move(w.out);
}

}  // namespace ostrel_shader::hlsl
