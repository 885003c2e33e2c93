#pragma once
// The HLSL writer: a parsed module and the pipeline layout it will be bound
// with, to HLSL text for the "vs_5_0" and "ps_5_0" targets. Every resource is
// checked against the layout and placed at the register the GPU layer binds
// it to (ostrel_shader/layout.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel_log/result.hpp"
#include "ostrel_shader/layout.hpp"
#include "ostrel_shader/parser.hpp"

namespace ostrel_shader::hlsl {

enum class ScalarKind : std::uint8_t { Bool = 0, F32 = 1, I32 = 2, U32 = 3 };

enum class HlslTypeKind : std::uint8_t {
  Void = 0,
  Scalar = 1,
  Vector = 2,
  Matrix = 3,
  Struct = 4,
  Texture2D = 5,
  Texture2DMS = 6,
  TextureDepth2D = 7,
  Sampler = 8,
  SamplerComparison = 9,
  Array = 10,
};

struct HlslType {
  HlslTypeKind tag = HlslTypeKind::Void;
  ScalarKind kind = ScalarKind::F32;  // Scalar, Vector
  std::uint8_t size = 0;              // Vector: 2 to 4
  std::uint8_t columns = 0;           // Matrix, as in WGSL's matCxR
  std::uint8_t rows = 0;
  std::string name;               // Struct: the WGSL name
  std::vector<HlslType> element;  // Array: exactly one
  std::uint32_t length = 0;       // Array

  static HlslType of(HlslTypeKind tag) {
    HlslType t;
    t.tag = tag;
    return t;
  }
  static HlslType scalar(ScalarKind kind) {
    HlslType t = of(HlslTypeKind::Scalar);
    t.kind = kind;
    return t;
  }
  static HlslType vector(ScalarKind kind, std::uint8_t size) {
    HlslType t = of(HlslTypeKind::Vector);
    t.kind = kind;
    t.size = size;
    return t;
  }
  static HlslType matrix(std::uint8_t columns, std::uint8_t rows) {
    HlslType t = of(HlslTypeKind::Matrix);
    t.columns = columns;
    t.rows = rows;
    return t;
  }
  static HlslType structure(std::string name) {
    HlslType t = of(HlslTypeKind::Struct);
    t.name = std::move(name);
    return t;
  }
  static HlslType array(HlslType element, std::uint32_t length) {
    HlslType t = of(HlslTypeKind::Array);
    t.element.push_back(std::move(element));
    t.length = length;
    return t;
  }

  bool operator==(const HlslType&) const = default;
};

struct FunctionSig {
  std::vector<HlslType> param_types;
  HlslType return_type;
};

// A name in scope: its type and the name it is written under in the HLSL.
struct ScopedName {
  HlslType type;
  std::string hlsl_name;
};

struct HlslWriter {
  std::string out;
  std::uint32_t indent = 0;
  // Innermost last. Each scope lists the names it declared; `visible` holds,
  // per name, the declarations that are in scope, innermost last, so a lookup
  // does not walk the scope stack.
  std::vector<std::vector<std::string>> scopes;
  std::unordered_map<std::string, std::vector<ScopedName>> visible;
  // Module-scope variables and constants, with the escaped names they are
  // written under.
  std::unordered_map<std::string, ScopedName> globals;
  std::unordered_map<std::string, const parser::StructDecl*> structs;
  // The mapped member types of each structure, in member order, once written.
  std::unordered_map<std::string, std::vector<HlslType>> struct_member_types;
  // For structures that a uniform block holds and whose HLSL packing differs
  // from WGSL's layout: the padding members to write before each member.
  std::unordered_map<std::string, std::vector<std::vector<HlslType>>> struct_padding;
  std::unordered_map<std::string, FunctionSig> functions;
  // Each function's own signature: two functions of one name keep theirs.
  std::unordered_map<const parser::FunctionDecl*, FunctionSig> function_sigs;
  std::unordered_set<std::string> fragment_outputs;
  bool in_fragment = false;
  const ostrel_shader::PipelineLayout* layout = nullptr;
  // Source for the fresh names of declarations that shadow a visible name.
  std::uint32_t fresh_names = 0;
  // Module-scope zero arrays that locals declared without a value copy from
  // (HLSL compilers differ on a zero cast to an array type): the array type
  // and its name, written ahead of the functions once they are all known.
  std::vector<std::pair<HlslType, std::string>> zero_arrays;
};

// A written expression.
struct Written {
  std::string text;
  HlslType type;
};

ostrel_log::Result<std::string> emit_module(const parser::Module& module,
                                            const ostrel_shader::PipelineLayout& layout);

ostrel_log::Result<HlslType> map_type(const HlslWriter& w, const parser::TypeRef& ty, std::uint32_t line);
std::string type_text(const HlslType& type);
std::string declaration(const HlslType& type, std::string_view name);
std::string escape_name(std::string_view name);
std::optional<std::uint32_t> attribute_number(const std::vector<parser::Attribute>& attributes,
                                              std::string_view name);
std::string semantic(const std::vector<parser::Attribute>& attributes, bool fragment_output);
std::string signature(const HlslWriter& w, const parser::FunctionDecl& fn, bool entry_point);
std::string_view kind_name(ScalarKind kind);

// Statements and expressions.
ostrel_log::Result<void> emit_statements(HlslWriter& w, const std::vector<parser::Stmt>& body);
ostrel_log::Result<void> emit_block(HlslWriter& w, std::string_view header,
                                    const std::vector<parser::Stmt>& body);
ostrel_log::Result<std::string> simple_statement(HlslWriter& w, const parser::Stmt& stmt);
ostrel_log::Result<Written> emit_expr(HlslWriter& w, const parser::Expr& expr, std::uint32_t line);
std::string wrap_operand(std::string_view text);

// Lays every uniform block out as WGSL does: fills `struct_padding`, or fails
// naming the member HLSL's constant buffer packing cannot place.
ostrel_log::Result<void> plan_uniform_layouts(HlslWriter& w, const parser::Module& module);

// Calls, constructors and built-in functions.
ostrel_log::Result<Written> emit_call(HlslWriter& w, const parser::CallExpr& call, std::uint32_t line);
Written same_name_call(std::string_view name, std::string_view args, HlslType type);

// Scopes.
void push_scope(HlslWriter& w);
void pop_scope(HlslWriter& w);
// Declares `name` in the innermost scope under the given HLSL name.
void declare(HlslWriter& w, const std::string& name, HlslType type, std::string hlsl_name);
// The innermost declaration of `name`, then the module's variables and
// constants; null when absent. Valid until the next declaration.
const ScopedName* lookup(const HlslWriter& w, const std::string& name);

}  // namespace ostrel_shader::hlsl
