/*
 * Checks the translation from WGSL to HLSL by running small sources through it and comparing text.
 * Most tests are tables: a short piece of WGSL is set into a fixed module and translated with a
 * layout string, then one line of the output or the error message is compared. The helpers
 * expression and body do this for single expressions and function bodies, so line numbers in their
 * errors depend on the lines they put in front. translated gives the HLSL or a text starting with
 * "error: ", while failure gives the bare message, or the word "translated" on success. One test
 * uses random layouts and takes its expected registers from the bind-group rule itself.
 */
#include "ostrel_shader/hlsl.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "golden.hpp"
#include "support.hpp"

namespace ostrel_shader::hlsl {
namespace {

using testing::failure;
using testing::kGoldenModules;
using testing::line_with;
using testing::translated;

// The entry's name is streamed into the message, since the compared texts are long and would not
// tell at once which module differs.
TEST(Hlsl, GoldenModules) {
  for (const auto& m : kGoldenModules) EXPECT_EQ(translated(m.wgsl, m.layout), m.hlsl) << m.name;
}

// Each type is given to a private variable without an initialiser, so a case covers both the
// spelling of the type and its zero value. Matrix dimensions swap: WGSL names columns first and
// HLSL rows first, so mat4x3 with 4 columns of 3 becomes float3x4. Arrays are written without the
// cast from 0, because a static global in HLSL starts at zero by itself.
TEST(Hlsl, Types) {
  struct Case {
    std::string_view type, want;
  };
  const Case cases[] = {
      {"f32", "static float x = (float)0;"},
      {"i32", "static int x = (int)0;"},
      {"u32", "static uint x = (uint)0;"},
      {"bool", "static bool x = (bool)0;"},
      {"vec3<f32>", "static float3 x = (float3)0;"},
      {"vec2<i32>", "static int2 x = (int2)0;"},
      {"vec4<u32>", "static uint4 x = (uint4)0;"},
      {"vec3<bool>", "static bool3 x = (bool3)0;"},
      {"vec2f", "static float2 x = (float2)0;"},
      {"vec3i", "static int3 x = (int3)0;"},
      {"vec4u", "static uint4 x = (uint4)0;"},
      {"mat4x4<f32>", "static float4x4 x = (float4x4)0;"},
      {"mat4x3<f32>", "static float3x4 x = (float3x4)0;"},
      {"mat2x4f", "static float4x2 x = (float4x2)0;"},
      {"mat3x3", "static float3x3 x = (float3x3)0;"},
      {"array<vec4<f32>, 4>", "static float4 x[4];"},
      {"array<f32, 8u>", "static float x[8];"},
      {"array<vec4<f32>>", "error: line 2: arrays need a fixed length here"},
      {"array<array<f32, 2>, 3>", "static float [2] x[3];"},
      {"array<S, 2>", "static S x[2];"},
      {"S", "static S x = (S)0;"},
      {"ptr<private, f32>", "static float x = (float)0;"},
  };
  for (const Case& c : cases) {
    const std::string out = translated("struct S { a: f32 }\nvar<private> x: " + std::string(c.type) + ";");
    // A failed translation has no line with "static ", so its text is passed on whole. That lets
    // one column of the table hold both declarations and messages.
    const std::string got = out.starts_with("error: ") ? out : line_with(out, "static ");
    EXPECT_EQ(got, c.want) << c.type;
  }
}

// Each source holds a mistake at module scope, and the leading line breaks in some of them prove
// that the message counts lines and does not just say 1. The value 4294967296 is 2 to the power of
// 32, one more than 32 bits can hold: as an array length it is bad, and as a binding it counts as
// if the attribute were absent. For resources the kind in the shader is compared with the layout's
// entry at the same group and binding; with T|S only groups 0 and 1 exist, so group 2 is missing.
TEST(Hlsl, ModuleMessages) {
  struct Case {
    // The layout uses the same letters and separators as the golden modules. An empty one means a
    // pipeline without bind groups.
    std::string_view source, layout, want;
  };
  const Case cases[] = {
      {"var<private> x: f16;", "", "line 1: f16 is not supported"},
      {"\nvar<private> x: vec4<vec2<f32>>;", "", "line 2: vec4 needs a scalar type"},
      {"var<private> x: vec3;", "", "line 1: vec3 needs its element type, like vec3<f32>"},
      {"var<private> x: vec2<4>;", "", "line 1: vec2 needs its element type, like vec2<f32>"},
      {"var<private> x: array<4>;", "", "line 1: array needs an element type"},
      {"var<private> x: array<f32, f32>;", "", "line 1: arrays need a fixed length here"},
      {"var<private> x: array<f32, 4294967296>;", "", "line 1: bad array length"},
      {"var<private> x: array<f32, 0x4>;", "", "line 1: bad array length"},
      {"var<private> x: array<f32, 1.5>;", "", "line 1: bad array length"},
      {"\n\nfn f(p: ptr<storage, f32>) {}", "", "line 3: only ptr<function, T> parameters are supported"},
      {"fn f(p: ptr<function>) {}", "", "line 1: only ptr<function, T> parameters are supported"},
      {"var<private> x: mat4x4h;", "", "line 1: unknown type mat4x4h"},
      {"var<private> x: mat5x5;", "", "line 1: unknown type mat5x5"},
      {"var<private> x: mat4x4ff;", "", "line 1: unknown type mat4x4ff"},
      {"var<private> x: Foo;", "", "line 1: unknown type Foo"},
      {"struct S { a: Foo }\n\nvar<private> x: f32;", "", "line 0: unknown type Foo"},
      {"\n@group(0) var t: texture_2d<f32>;", "T", "line 2: t needs @group and @binding"},
      {"@binding(0) var t: texture_2d<f32>;", "T", "line 1: t needs @group and @binding"},
      {"@group(0) @binding(4294967296) var t: texture_2d<f32>;", "T", "line 1: t needs @group and @binding"},
      {"@group(0) @binding(x) var t: texture_2d<f32>;", "T", "line 1: t needs @group and @binding"},
      {"@group(0) @binding(0) var t: f32;", "T", "line 1: t must be a texture, a sampler or var<uniform>"},
      {"@group(0) @binding(0) var<storage, read> t: f32;", "T", "line 1: var<storage> is not supported"},
      {"@group(0) @binding(0) var<workgroup> t: f32;", "T", "line 1: var<workgroup> is not supported"},
      {"@group(0) @binding(0) var t: texture_depth_2d;", "T",
       "line 1: @group(0) @binding(0) is a DepthTexture in the shader but Texture in the pipeline layout"},
      {"@group(0) @binding(1) var s: sampler;", "T",
       "line 1: @group(0) @binding(1) is a Sampler in the shader but missing in the pipeline layout"},
      {"@group(2) @binding(0) var s: sampler_comparison;", "T|S",
       "line 1: @group(2) @binding(0) is a ComparisonSampler in the shader but missing in the pipeline "
       "layout"},
      {"@group(0) @binding(0) var<uniform> u: vec4<f32>;", "S",
       "line 1: @group(0) @binding(0) is a Uniform in the shader but Sampler in the pipeline layout"},
      {"@group(0) @binding(0) var t: texture_multisampled_2d<f32>;", "D",
       "line 1: @group(0) @binding(0) is a Texture in the shader but DepthTexture in the pipeline layout"},
      {"fn f() {}\n@compute @workgroup_size(1) fn c() {}", "",
       "line 2: compute shaders are not supported yet"},
      // Signatures are checked before anything else is written.
      {"@compute fn c() {}\nfn f() -> Foo {}", "", "line 2: unknown type Foo"},
      {"var<private> x: Foo;\nfn f(a: Bar) {}", "", "line 2: unknown type Bar"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.source, c.layout), c.want) << c.source;
}

// Tests the renaming of WGSL names that mean something in HLSL, first on escape_name alone and
// then through a whole translation. The escape is one underscore at the end. Declarations and uses
// must go through the same function, or a use would name something that was not declared.
TEST(Hlsl, EscapedNames) {
  // A mix of HLSL keywords, types and intrinsics, plus a name with the prefix ostrel_, which the
  // writer uses for its own helpers such as ostrel_make_ and ostrel_cb_.
  const std::string_view reserved[] = {"sample", "line",      "point", "linear", "texture",
                                       "ddx",    "in",        "out",   "float",  "uint",
                                       "mul",    "Texture2D", "frac",  "clip_",  "ostrel_x"};
  for (std::string_view name : reserved) {
    // Only clip_ is expected back unchanged. The empty string stands for the usual case, the name
    // with an underscore added.
    const std::string_view want = name == "clip_" ? "clip_" : "";
    const std::string got = escape_name(name);
    if (want.empty()) {
      EXPECT_EQ(got, std::string(name) + "_");
    } else {
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(escape_name("float4"), "float4");
  // The reserved prefix includes the underscore: ostrel alone passes, while ostrel_ gets a second
  // underscore.
  EXPECT_EQ(escape_name("ostrel"), "ostrel");
  EXPECT_EQ(escape_name("ostrel_"), "ostrel__");
  // The comparison is case-sensitive, so Sample stays although sample is escaped.
  EXPECT_EQ(escape_name("Sample"), "Sample");

  // Everywhere a name is used: members, locals, functions; entry points keep theirs.
  const std::string out = translated(
      "struct P { point: f32 }\n"
      "fn lerp(linear: f32) -> f32 { let texture = P(linear); return texture.point; }\n"
      "@fragment fn frac() -> @location(0) vec4<f32> { return vec4<f32>(lerp(1.0)); }\n");
  EXPECT_EQ(line_with(out, "float point"), "float point_;");
  // The parameters of a constructor helper are the raw field name behind f_, which already keeps
  // them apart from the keyword, so f_point needs no escape while the field does.
  EXPECT_EQ(line_with(out, "s.point"), "s.point_ = f_point;");
  // The search text ends in an opening brace to pick the definition. The prototype written ahead
  // of it has the same signature followed by a semicolon.
  EXPECT_EQ(line_with(out, "float lerp_(float linear_) {"), "float lerp_(float linear_) {");
  EXPECT_EQ(line_with(out, "P texture_"), "P texture_ = ostrel_make_P(linear_);");
  EXPECT_EQ(line_with(out, "return texture_"), "return texture_.point_;");
  // An entry point named like an intrinsic stays frac, where the helper lerp in the same source
  // becomes lerp_.
  EXPECT_EQ(line_with(out, "frac()"), "float4 frac() : SV_Target0 {");
  EXPECT_EQ(line_with(out, "return ((float4)"), "return ((float4)(lerp_(1.0)));");
}

// Tests how attributes turn into HLSL semantics. A location becomes TEXCOORD with the same number,
// except where it is a fragment output, which makes it SV_Target. A structure has only one
// declaration in the output, so the writer must know whether a fragment entry point returns it
// before it writes the fields.
TEST(Hlsl, Semantics) {
  const std::string source =
      "struct Io {\n"
      "  @location(0) a: vec4<f32>,\n"
      "  @builtin(position) p: vec4<f32>,\n"
      "  @location(2) @interpolate(linear) b: f32,\n"
      "  @builtin(frag_depth) d: f32,\n"
      "  @builtin(sample_index) si: u32,\n"
      "  @builtin(vertex_index) vi: u32,\n"
      "  @builtin(global_invocation_id) g: u32,\n"
      "  plain: f32,\n"
      "}\n"
      "@vertex fn vs(@builtin(vertex_index) i: u32, @location(3) q: vec4<f32>) -> Io { return Io(q, q, 1.0, "
      "1.0, "
      "i, i, i, 1.0); }\n";
  const std::string vertex_only = translated(source);
  EXPECT_EQ(line_with(vertex_only, "float4 a"), "float4 a : TEXCOORD0;");
  EXPECT_EQ(line_with(vertex_only, "float4 p"), "float4 p : SV_Position;");
  EXPECT_EQ(line_with(vertex_only, "float b"), "float b : TEXCOORD2;");
  EXPECT_EQ(line_with(vertex_only, "float d"), "float d : SV_Depth;");
  EXPECT_EQ(line_with(vertex_only, "uint si"), "uint si : SV_SampleIndex;");
  EXPECT_EQ(line_with(vertex_only, "uint vi"), "uint vi : SV_VertexID;");
  // A built-in without a semantic here and a field without attributes are both written as plain
  // members, and the translation still succeeds.
  EXPECT_EQ(line_with(vertex_only, "uint g"), "uint g;");
  EXPECT_EQ(line_with(vertex_only, "float plain"), "float plain;");
  // No fragment entry point exists in this source, so no location may have become a target, not
  // even in a structure that would suit one.
  EXPECT_EQ(vertex_only.find("SV_Target"), std::string::npos);
  EXPECT_EQ(line_with(vertex_only, "Io vs("), "Io vs(uint i : SV_VertexID, float4 q : TEXCOORD3) {");

  // Returned by a fragment entry point: its locations are targets everywhere.
  const std::string both = translated(source + "@fragment fn fs(x: Io) -> Io { return x; }\n");
  // Adding fs to the same source changes the declaration of Io itself. The location numbers carry
  // over with their gap: 0 becomes SV_Target0 and 2 becomes SV_Target2.
  EXPECT_EQ(line_with(both, "float4 a"), "float4 a : SV_Target0;");
  EXPECT_EQ(line_with(both, "float b"), "float b : SV_Target2;");
  // A parameter of structure type gets no semantic of its own, as the fields carry them.
  EXPECT_EQ(line_with(both, "Io fs("), "Io fs(Io x) {");

  const std::string ret = translated(
      "@vertex fn vs() -> @builtin(position) vec4<f32> { return vec4<f32>(); }\n"
      "@fragment fn fs(@builtin(front_facing) f: bool, @location(1) c: vec4<f32>) -> @location(1) vec4<f32> "
      "{ return c; }\n"
      "@fragment fn fd() -> @builtin(frag_depth) f32 { return 0.5; }\n"
      "fn helper(@location(4) x: f32) -> @location(0) f32 { return x; }\n");
  // When an entry point returns a plain value, the semantic follows the parameter list instead of
  // standing on a field.
  EXPECT_EQ(line_with(ret, "vs("), "float4 vs() : SV_Position {");
  // One signature shows both meanings of a location: location 1 is TEXCOORD1 on the parameter and
  // SV_Target1 on the result.
  EXPECT_EQ(line_with(ret, "fs("), "float4 fs(bool f : SV_IsFrontFace, float4 c : TEXCOORD1) : SV_Target1 {");
  EXPECT_EQ(line_with(ret, "fd("), "float fd() : SV_Depth {");
  // A function that is not an entry point loses its attributes, both in the definition and in the
  // prototype checked next.
  EXPECT_EQ(line_with(ret, "float helper(float x) {"), "float helper(float x) {");
  EXPECT_EQ(line_with(ret, "float helper(float x);"), "float helper(float x);");

  // Called directly, semantic returns the text with its leading space and colon, ready to be
  // appended to a declaration, or an empty string when nothing applies. With false as second
  // argument a location gives TEXCOORD, and the suffix in 3u is dropped.
  EXPECT_EQ(semantic({{"location", {"3u"}}}, false), " : TEXCOORD3");
  // The number does not fit 32 bits, so there is no semantic at all, not one with a wrapped number
  // such as TEXCOORD0.
  EXPECT_EQ(semantic({{"location", {"4294967296"}}}, false), "");
  // A location without an argument does not end the search: the built-in that follows is still
  // found.
  EXPECT_EQ(semantic({{"location", {}}, {"builtin", {"position"}}}, true), " : SV_Position");
  EXPECT_EQ(semantic({{"builtin", {"instance_index"}}}, false), " : SV_InstanceID");
}

// attribute_number returns the first argument of the named attribute as an unsigned 32-bit number,
// or nullopt. The list holds one attribute for each way this can go: no argument, a word, the
// largest value that fits, and the next one, which does not.
TEST(Hlsl, AttributeNumbers) {
  const std::vector<parser::Attribute> attributes = {
      {"a", {"7u"}},         {"b", {}},       {"c", {"x"}}, {"d", {"4294967295"}},
      {"e", {"4294967296"}}, {"f", {"12iu"}}, {"a", {"9"}}};
  // The list has two attributes named a, with 7u and 9. The first one counts.
  EXPECT_EQ(attribute_number(attributes, "a"), 7u);
  EXPECT_EQ(attribute_number(attributes, "b"), std::nullopt);
  EXPECT_EQ(attribute_number(attributes, "c"), std::nullopt);
  EXPECT_EQ(attribute_number(attributes, "d"), 4294967295u);
  EXPECT_EQ(attribute_number(attributes, "e"), std::nullopt);
  // Trailing i and u letters are taken off before the digits are read, here both of them.
  EXPECT_EQ(attribute_number(attributes, "f"), 12u);
  EXPECT_EQ(attribute_number(attributes, "g"), std::nullopt);
}

// Follows registers through a layout of two groups. Each class has its own counter, which runs on
// from group to group: the uniforms at (0,0), (0,1), (0,6) and (1,0) get b0 to b3. Textures and
// depth textures share the t registers, samplers and comparison samplers the s registers.
TEST(Hlsl, LitLayoutRegisters) {
  const std::string out = translated(
      "@group(0) @binding(0) var<uniform> g: vec4<f32>;\n"
      "@group(0) @binding(1) var<uniform> lights: vec4<f32>;\n"
      "@group(0) @binding(2) var shadow0: texture_depth_2d;\n"
      "@group(0) @binding(4) var shadow2: texture_depth_2d;\n"
      "@group(0) @binding(5) var shadow_samp: sampler_comparison;\n"
      "@group(0) @binding(6) var<uniform> tiles: vec4<f32>;\n"
      "@group(0) @binding(7) var shadow_atlas: texture_depth_2d;\n"
      "@group(1) @binding(0) var<uniform> m: vec4<f32>;\n"
      "@group(1) @binding(1) var t_base: texture_2d<f32>;\n"
      "@group(1) @binding(5) var t_occlusion: texture_multisampled_2d<f32>;\n"
      "@group(1) @binding(6) var samp: sampler;\n",
      "UUDDDCUD|UTTTTTS");
  // The space after the name keeps the search from stopping at another block whose name merely
  // starts with g.
  EXPECT_EQ(line_with(out, "ostrel_cb_g "), "cbuffer ostrel_cb_g : register(b0) { float4 g; };");
  EXPECT_EQ(line_with(out, "ostrel_cb_lights"),
            "cbuffer ostrel_cb_lights : register(b1) { float4 lights; };");
  EXPECT_EQ(line_with(out, "shadow0"), "Texture2D<float> shadow0 : register(t0);");
  // Binding 3 is a depth texture in the layout that the shader does not declare. It still uses up
  // t1, so shadow2 at binding 4 gets t2. Were unused entries skipped, registers would differ
  // between shaders that share a layout.
  EXPECT_EQ(line_with(out, "shadow2"), "Texture2D<float> shadow2 : register(t2);");
  EXPECT_EQ(line_with(out, "shadow_samp"), "SamplerComparisonState shadow_samp : register(s0);");
  EXPECT_EQ(line_with(out, "ostrel_cb_tiles"), "cbuffer ostrel_cb_tiles : register(b2) { float4 tiles; };");
  EXPECT_EQ(line_with(out, "shadow_atlas"), "Texture2D<float> shadow_atlas : register(t3);");
  EXPECT_EQ(line_with(out, "ostrel_cb_m"), "cbuffer ostrel_cb_m : register(b3) { float4 m; };");
  EXPECT_EQ(line_with(out, "t_base"), "Texture2D<float4> t_base : register(t4);");
  // Group 0 has used t0 to t3. In group 1 the T entries at bindings 1 to 5 take t4 to t8, although
  // only the first and the last of them are declared, so t_occlusion gets t8.
  EXPECT_EQ(line_with(out, "t_occlusion"), "Texture2DMS<float4> t_occlusion : register(t8);");
  EXPECT_EQ(line_with(out, "SamplerState samp"), "SamplerState samp : register(s1);");

  // A uniform block keeps its WGSL name inside the block; an escaped name is
  // escaped in the declaration only.
  const std::string named = translated(
      "struct Globals { v: vec4<f32> }\n@group(0) @binding(0) var<uniform> sample: Globals;\n"
      "@group(0) @binding(1) var<uniform> g: Globals = Globals(vec4<f32>());\n"
      "fn f() -> vec4<f32> { return sample.v; }",
      "UU");
  EXPECT_EQ(line_with(named, "cbuffer ostrel_cb_sample"),
            "cbuffer ostrel_cb_sample : register(b0) { Globals sample_; };");
  // The source gives this uniform an initialiser, which has no counterpart in the cbuffer and is
  // left out.
  EXPECT_EQ(line_with(named, "cbuffer ostrel_cb_g"), "cbuffer ostrel_cb_g : register(b1) { Globals g; };");
  // Members of a cbuffer are visible at global scope in HLSL, so the use needs the escaped
  // variable name and no mention of the block.
  EXPECT_EQ(line_with(named, "return sample_"), "return sample_.v;");
}

// For random layouts, every binding is declared at the register the GPU
// layer's bind-group rule binds the same entry to.
TEST(Hlsl, RegistersFollowTheBindGroupRule) {
  using ostrel_shader::BindingKind;
  // The seed is fixed and the raw output of mt19937 is laid down by the C++ standard. As the code
  // uses it with plain remainders and no distribution class, the rounds are the same on each run
  // and platform, and a failing layout can be reproduced.
  std::mt19937 rng(20261221);
  // Indexed by the numeric value of BindingKind, so the order here has to match the enumerators.
  // The placeholder takes the variable's name.
  static constexpr std::string_view kDecl[] = {"var<uniform> {}: vec4<f32>;", "var {}: texture_2d<f32>;",
                                               "var {}: sampler;", "var {}: texture_depth_2d;",
                                               "var {}: sampler_comparison;"};
  for (int round = 0; round < 300; ++round) {
    ostrel_shader::PipelineLayout layout;
    // Up to four groups of up to six entries. Zero is possible for both, so layouts without groups
    // and empty groups between filled ones come up too.
    const int groups = static_cast<int>(rng() % 5);
    for (int g = 0; g < groups; ++g) {
      auto& group = layout.groups.emplace_back();
      const int entries = static_cast<int>(rng() % 7);
      for (int e = 0; e < entries; ++e) group.push_back(static_cast<BindingKind>(rng() % 5));
    }
    // Declare a random subset: registers must not depend on which are used.
    std::string source;
    // Remembers what was put in the source, so the checks after the translation visit only
    // bindings that the shader declares.
    struct Declared {
      std::uint32_t group, binding;
      std::string name;
    };
    std::vector<Declared> declared;
    for (std::uint32_t g = 0; g < layout.groups.size(); ++g) {
      for (std::uint32_t b = 0; b < layout.groups[g].size(); ++b) {
        // Leaves out about one entry in three. The layout keeps it, so the entries after it must
        // get the register they would have had anyway.
        if (rng() % 3 == 0) continue;
        // Built from group and binding, so the name is unique within a round and also tells in a
        // failure message which entry is meant.
        std::string name = ostrel_log::format("r_{}_{}", g, b);
        source += ostrel_log::format("@group({}) @binding({}) ", g, b);
        source += ostrel_log::format(kDecl[static_cast<int>(layout.groups[g][b])], name);
        source += '\n';
        // The name is moved last, after the declaration above has been formatted from it.
        declared.push_back({g, b, std::move(name)});
      }
    }
    auto out = shader::translate(source, layout);
    // An assertion and not an expectation: the loop below dereferences out, which must not happen
    // after a failed translation.
    ASSERT_TRUE(out) << out.error();
    for (const Declared& d : declared) {
      const auto& group = layout.groups[d.group];
      // The expected register comes from bind_group_registers, called with the full layout because
      // counting starts in the groups before this one. It gives one register for each entry of the
      // group, hence the index by binding.
      const ostrel_shader::Register want =
          ostrel_shader::bind_group_registers(layout, d.group, group)[d.binding];
      // The closing parenthesis belongs to the searched text: without it register(t1 would also be
      // found in register(t10).
      const std::string reg =
          ostrel_log::format("register({}{})", ostrel_shader::register_letter(want.cls), want.index);
      const std::string line = line_with(*out, " " + d.name + " ");
      EXPECT_NE(line.find(reg), std::string::npos) << line << " wants " << reg;
    }
  }
}

// The statement `let r = <expression>;` in a function that has names of many
// types in scope, as written.
std::string expression(std::string_view e) {
  std::string source =
      "struct S { a: f32, v: vec3<f32>, point: f32 }\n"
      "@group(0) @binding(0) var t: texture_2d<f32>;\n"
      "@group(0) @binding(1) var samp: sampler;\n"
      "@group(0) @binding(2) var depth: texture_depth_2d;\n"
      "@group(0) @binding(3) var cmp: sampler_comparison;\n"
      "@group(0) @binding(4) var ms: texture_multisampled_2d<f32>;\n"
      "fn user(x: f32) -> vec2<f32> { return vec2<f32>(x); }\n"
      "fn probe(v2: vec2<f32>, v3: vec3<f32>, v4: vec4<f32>, m4: mat4x4<f32>, m3: mat3x3<f32>, m32: "
      "mat3x2<f32>,\n"
      "         i: i32, u: u32, f: f32, b: bool, arr: array<f32, 4>, s: S, iv: vec3<i32>, bv: vec2<bool>) {\n"
      "    let r = ";
  source += e;
  source += ";\n}\nfn later(a: f32, b: f32) -> f32 { return a; }\n";
  // The letters match the five resources at bindings 0 to 4 in order. The multisampled texture ms
  // is a plain T.
  const std::string out = translated(source, "TSDCT");
  if (out.starts_with("error: ")) return out;
  // The end of probe's signature as HLSL writes it, with the brace, line break and indentation
  // that lead up to the statement. The prototype ends in a semicolon and so does not match.
  const std::string open = "bool2 bv) {\n    ";
  const std::size_t at = out.find(open);
  // If the signature is not found, the whole output is returned. The comparison then fails and
  // shows what was written instead.
  if (at == std::string::npos) return out;
  const std::size_t start = at + open.size();
  // Cuts at the end of the line, so the result is the declaration of r with its type. Each case
  // thereby checks the type worked out for the expression as well as its text.
  return out.substr(start, out.find('\n', start) - start);
}

// Unary and binary results are put in parentheses, which keeps the WGSL grouping without relying
// on HLSL's precedence. A product becomes mul when both sides are matrices or one is a matrix and
// the other a vector; with a scalar it stays a plain product. Example: m32 has 3 columns and 2
// rows, so m32 * v3 is a float2 and v2 * m32 a float3. Indexing a matrix gives a column in WGSL
// but a row in HLSL, hence transpose(m3)[i]. In 0x1F the last letter is a digit and not a float
// suffix.
TEST(Hlsl, Expressions) {
  struct Case {
    std::string_view wgsl, want;
  };
  const Case cases[] = {
      // Literals
      {"1", "int r = 1;"},
      {"1u", "uint r = 1u;"},
      {"1i", "int r = 1;"},
      {"1.0", "float r = 1.0;"},
      {"1f", "float r = 1.0;"},
      {"1.5f", "float r = 1.5;"},
      {"1e-3f", "float r = 1e-3;"},
      {".5", "float r = .5;"},
      {"0xFFu", "uint r = 0xFFu;"},
      {"0xFFi", "int r = 0xFF;"},
      {"0x1F", "int r = 0x1F;"},
      {"1.5.2", "float r = 1.5.2;"},
      {"true", "bool r = true;"},
      // Names, members and swizzles
      {"f", "float r = f;"},
      {"v4.zyx", "float3 r = v4.zyx;"},
      {"v4.rgba", "float4 r = v4.rgba;"},
      {"v3.x", "float r = v3.x;"},
      {"iv.xy", "int2 r = iv.xy;"},
      {"(v3 + v3).yz", "float2 r = ((v3 + v3)).yz;"},
      {"s.v", "float3 r = s.v;"},
      {"s.point", "float r = s.point_;"},
      {"s.v.x", "float r = s.v.x;"},
      // Indexing
      {"v4[i]", "float r = v4[i];"},
      {"m3[i]", "float3 r = transpose(m3)[i];"},
      {"m32[0]", "float2 r = transpose(m32)[0];"},
      {"arr[2]", "float r = arr[2];"},
      {"(v2 * 2.0)[1]", "float r = ((v2 * 2.0))[1];"},
      // Unary
      {"-f", "float r = (-f);"},
      {"-v3", "float3 r = (-v3);"},
      {"!b", "bool r = (!b);"},
      {"!bv", "bool2 r = (!bv);"},
      {"~u", "uint r = (~u);"},
      {"-v3.x", "float r = (-v3.x);"},
      // Binary
      {"m4 * v4", "float4 r = mul(m4, v4);"},
      {"v3 * m3", "float3 r = mul(v3, m3);"},
      {"m32 * v3", "float2 r = mul(m32, v3);"},
      {"v2 * m32", "float3 r = mul(v2, m32);"},
      {"m4 * m4", "float4x4 r = mul(m4, m4);"},
      {"m4 * f", "float4x4 r = (m4 * f);"},
      {"f * m3", "float3x3 r = (f * m3);"},
      {"m4 * (m4 * vec4<f32>(v3, 1.0))", "float4 r = mul(m4, mul(m4, float4(v3, 1.0)));"},
      {"m4 + m4", "float4x4 r = (m4 + m4);"},
      {"v3 < v3", "bool3 r = (v3 < v3);"},
      {"f == v2", "bool2 r = (f == v2);"},
      {"f >= 1.0", "bool r = (f >= 1.0);"},
      {"b && b || b", "bool r = ((b && b) || b);"},
      {"f * v3", "float3 r = (f * v3);"},
      {"i * f", "float r = (i * f);"},
      {"i + u", "int r = (i + u);"},
      {"u >> 2u", "uint r = (u >> 2u);"},
      {"a - b - c", "error: line 10: unknown name 'a'"},
      {"f - f - f", "float r = ((f - f) - f);"},
      // Calls of the module's functions, earlier or later
      {"user(f)", "float2 r = user(f);"},
      {"later(f, f)", "float r = later(f, f);"},
      {"later(f)", "float r = later(f);"},
  };
  for (const Case& c : cases) EXPECT_EQ(expression(c.wgsl), c.want) << c.wgsl;
}

// Covers calls of built-ins and constructors, where name, argument order or shape may change. A
// vector from one scalar is a cast, since float3(f) is not a valid HLSL constructor. Loading from
// a plain texture packs the mip level into an int3, while a multisampled one takes the sample
// index as a separate argument. select has its false value first, so the arguments change places
// around the question mark. For mat3x2f the three columns are written as the rows of a float3x2,
// and the transpose makes that the float2x3 that stands for the type.
TEST(Hlsl, Calls) {
  struct Case {
    std::string_view wgsl, want;
  };
  const Case cases[] = {
      // Textures
      {"textureSample(t, samp, v2)", "float4 r = t.Sample(samp, v2);"},
      {"textureSampleBias(t, samp, v2, f)", "float4 r = t.SampleBias(samp, v2, f);"},
      {"textureSampleLevel(t, samp, v2, 0.0)", "float4 r = t.SampleLevel(samp, v2, 0.0);"},
      {"textureSampleGrad(t, samp, v2, v2, v2)", "float4 r = t.SampleGrad(samp, v2, v2, v2);"},
      {"textureSampleCompare(depth, cmp, v2, f)", "float r = depth.SampleCmp(cmp, v2, f);"},
      {"textureSampleCompareLevel(depth, cmp, v2, f)", "float r = depth.SampleCmpLevelZero(cmp, v2, f);"},
      {"textureLoad(t, iv.xy, 0)", "float4 r = t.Load(int3(int2(iv.xy), 0));"},
      {"textureLoad(depth, iv.xy, i)", "float4 r = depth.Load(int3(int2(iv.xy), i));"},
      {"textureLoad(ms, iv.xy, 3)", "float4 r = ms.Load(int2(iv.xy), 3);"},
      // Conversions
      {"f32(i)", "float r = float(i);"},
      {"i32(f)", "int r = int(f);"},
      {"u32(f)", "uint r = uint(f);"},
      {"bool(i)", "bool r = bool(i);"},
      // Vectors
      {"vec3<f32>(f)", "float3 r = ((float3)(f));"},
      {"vec3<f32>(f, f, f)", "float3 r = float3(f, f, f);"},
      {"vec2(1)", "int2 r = ((int2)(1));"},
      {"vec2(1.0, 2.0)", "float2 r = float2(1.0, 2.0);"},
      {"vec4(v3, 1.0)", "float4 r = float4(v3, 1.0);"},
      {"vec3(iv)", "int3 r = int3(iv);"},
      {"vec4<f32>()", "float4 r = ((float4)0);"},
      {"vec3()", "float3 r = ((float3)0);"},
      {"vec3f(v2, 1.0)", "float3 r = float3(v2, 1.0);"},
      {"vec2u(u, u)", "uint2 r = uint2(u, u);"},
      // Abstract integers take the kind of the other arguments.
      {"vec2(1, 2.5)", "float2 r = float2(1, 2.5);"},
      {"vec3(-1, 2 * 3, f)", "float3 r = float3((-1), (2 * 3), f);"},
      {"vec2(0x1F, u)", "uint2 r = uint2(0x1F, u);"},
      {"vec3(1, 2, 3)", "int3 r = int3(1, 2, 3);"},
      {"vec2(1i, 2.5)", "int2 r = int2(1, 2.5);"},
      {"array(1, 2.5)", "float r[2] = {1, 2.5};"},
      // Matrices: WGSL lists columns
      {"mat4x4<f32>(v4, v4, v4, v4)", "float4x4 r = transpose(float4x4(v4, v4, v4, v4));"},
      {"mat3x2<f32>()", "float2x3 r = ((float2x3)0);"},
      {"mat3x3<f32>(m4)", "float3x3 r = ((float3x3)(m4));"},
      {"mat3x2f(v2, v2, v2)", "float2x3 r = transpose(float3x2(v2, v2, v2));"},
      // Structures and arrays
      {"S(f, v3, 1.0)", "S r = ostrel_make_S(f, v3, 1.0);"},
      {"array<f32, 3>(1.0, 2.0, 3.0)", "float r[3] = {1.0, 2.0, 3.0};"},
      {"array(v2, v2)", "float2 r[2] = {v2, v2};"},
      {"array<i32, 9>(1, 2)", "int r[2] = {1, 2};"},
      // Built-ins
      {"abs(f)", "float r = abs(f);"},
      {"max(v3, f)", "float3 r = max(v3, f);"},
      {"clamp(f, v2, v2)", "float2 r = clamp(f, v2, v2);"},
      {"mix(v3, v3, f)", "float3 r = lerp(v3, v3, f);"},
      {"fma(f, f, f)", "float r = mad(f, f, f);"},
      {"fract(v2)", "float2 r = frac(v2);"},
      {"inverseSqrt(f)", "float r = rsqrt(f);"},
      {"faceForward(v3, v3, v3)", "float3 r = faceforward(v3, v3, v3);"},
      {"reverseBits(u)", "uint r = reversebits(u);"},
      {"countOneBits(u)", "uint r = countbits(u);"},
      {"firstLeadingBit(i)", "int r = firstbithigh(i);"},
      {"firstTrailingBit(u)", "uint r = firstbitlow(u);"},
      {"dpdx(v2)", "float2 r = ddx(v2);"},
      {"dpdyFine(f)", "float r = ddy_fine(f);"},
      {"dpdxCoarse(f)", "float r = ddx_coarse(f);"},
      {"step(f, v3)", "float3 r = step(f, v3);"},
      {"smoothstep(v2, v2, f)", "float r = smoothstep(v2, v2, f);"},
      {"length(v3)", "float r = length(v3);"},
      {"distance(v3, v3)", "float r = distance(v3, v3);"},
      {"determinant(m3)", "float r = determinant(m3);"},
      {"dot(v3, v3)", "float r = dot(v3, v3);"},
      {"dot(iv, iv)", "int r = dot(iv, iv);"},
      {"all(bv)", "bool r = all(bv);"},
      {"any(bv)", "bool r = any(bv);"},
      {"cross(v3, v3)", "float3 r = cross(v3, v3);"},
      {"transpose(m32)", "float3x2 r = transpose(m32);"},
      {"select(v3, v3 * 2.0, b)", "float3 r = ((b) ? ((v3 * 2.0)) : (v3));"},
      {"bitcast<u32>(f)", "uint r = asuint(f);"},
      {"bitcast<vec4<u32>>(v4)", "uint4 r = asuint(v4);"},
      {"bitcast<f32>(u)", "float r = asfloat(u);"},
      {"bitcast<vec2<i32>>(v2)", "int2 r = asint(v2);"},
      {"bitcast<mat2x2<f32>>(v4)", "float2x2 r = asfloat(v4);"},
      {"saturate(normalize(v3))", "float3 r = saturate(normalize(v3));"},
      {"atan2(f, f)", "float r = atan2(f, f);"},
  };
  // The expected text includes the declared type of r, so a wrong result type for a built-in shows
  // up here even if the call itself is spelled correctly.
  for (const Case& c : cases) EXPECT_EQ(expression(c.wgsl), c.want) << c.wgsl;
}

// Mistakes inside expressions. A swizzle has to stay within one letter set, so .xg fails although
// both letters are known, and it may have at most four letters. Its reach is checked against the
// size of the vector: .a is the fourth component, one past a vec3. For nothing(nope) the message
// is about nope, which shows that arguments are translated before the function is looked up.
TEST(Hlsl, ExpressionMessages) {
  struct Case {
    std::string_view wgsl, want;
  };
  const Case cases[] = {
      {"1h", "line 10: f16 literals are not supported"},
      {"1.5h", "line 10: f16 literals are not supported"},
      {"nope", "line 10: unknown name 'nope'"},
      {"v4.xg", "line 10: '.xg' is not a swizzle"},
      {"v4.xyzwx", "line 10: '.xyzwx' is not a swizzle"},
      {"v4.q", "line 10: '.q' is not a swizzle"},
      {"v2.z", "line 10: '.z' reaches past a vec2"},
      {"v3.a", "line 10: '.a' reaches past a vec3"},
      {"s.w", "line 10: S has no field 'w'"},
      {"f.x", "line 10: '.x' on something that is not a vector or struct"},
      {"m4.x", "line 10: '.x' on something that is not a vector or struct"},
      {"f[0]", "line 10: indexing something that is not a vector, matrix or array"},
      {"s[0]", "line 10: indexing something that is not a vector, matrix or array"},
      {"S(f, v3)", "line 10: S has 3 fields, 2 given"},
      {"array()", "line 10: an array constructor needs its values"},
      {"nothing(f)", "line 10: the function 'nothing' is not supported (or not defined)"},
      {"arrayLength(f)", "line 10: the function 'arrayLength' is not supported (or not defined)"},
      {"transpose(v4)", "line 10: transpose needs a matrix"},
      {"select(f, f)", "line 10: select takes three arguments"},
      {"bitcast(f)", "line 10: bitcast needs a target type"},
      {"bitcast<bool>(u)", "line 10: bitcast to that type is not supported"},
      {"bitcast<S>(u)", "line 10: bitcast to that type is not supported"},
      {"textureSample(nope, samp, v2)", "line 10: unknown texture 'nope'"},
      {"textureSample(s.v, samp, v2)", "line 10: textureSample needs a texture name as its first argument"},
      {"textureSample()", "line 10: textureSample needs a texture name as its first argument"},
      {"textureSample(t, samp, v2, iv.xy)", "line 10: textureSample with 4 arguments is not supported"},
      {"textureDimensions(t)", "line 10: textureDimensions with 1 arguments is not supported"},
      {"textureGather(0, t, samp, v2)", "line 10: textureGather needs a texture name as its first argument"},
      {"textureLoad(t, iv.xy)", "line 10: textureLoad with 2 arguments is not supported"},
      {"vec3<f16>(f)", "line 10: f16 is not supported"},
      {"vecx(f)", "line 10: unknown type vecx"},
      {"vec2<S>(f)", "line 10: vec2 needs a scalar type"},
      {"abs(nope)", "line 10: unknown name 'nope'"},
      {"nothing(nope)", "line 10: unknown name 'nope'"},
      {"array<Foo, 2>(f, f)", "line 10: unknown type Foo"},
  };
  // The table holds bare messages, while expression hands on the text of translated with its
  // prefix, so the prefix is added here.
  for (const Case& c : cases) EXPECT_EQ(expression(c.wgsl), "error: " + std::string(c.want)) << c.wgsl;
}

// `fn f(...) { <body> }` written out: the lines of the body, unindented by one level.
std::string body(std::string_view statements, std::string_view params = "") {
  std::string source = "fn f(" + std::string(params) + ") {\n" + std::string(statements) + "\n}\n";
  const std::string out = translated(source);
  if (out.starts_with("error: ")) return out;
  // The first "void f(" belongs to the prototype, which ends in a semicolon. Searching on from
  // there for the parenthesis with a brace lands on the definition, and the 4 steps over those
  // four characters to the first line of the body.
  const std::size_t open = out.find(") {\n", out.find("void f(")) + 4;
  // f is the only function in the source, so the last closing brace followed by a blank line is
  // its own. Nested blocks close without a blank line.
  const std::size_t close = out.rfind("}\n\n");
  std::string lines = out.substr(open, close - open);
  std::string result;
  std::size_t at = 0;
  while (at < lines.size()) {
    // The cut-out text ends just before the closing brace and thus with a line break, so this
    // search succeeds on each pass. An empty body skips the loop and gives an empty string.
    std::size_t end = lines.find('\n', at);
    std::string line = lines.substr(at, end - at);
    // Takes off one level of four spaces only, so deeper lines keep their relative indentation. A
    // bare block is written with one space more than its level, which is why the expected text for
    // it begins with a space.
    result += line.starts_with("    ") ? line.substr(4) : line;
    result += '\n';
    at = end + 1;
  }
  return result;
}

TEST(Hlsl, Statements) {
  struct Case {
    std::string_view wgsl, params, want;
  };
  const Case cases[] = {
      {"let a = 1;", "", "int a = 1;\n"},
      {"var b: f32;", "", "float b = (float)0;\n"},
      {"var c: vec3<f32> = vec3<f32>(1.0);", "", "float3 c = ((float3)(1.0));\n"},
      {"var d: f32 = 1;", "", "float d = 1;\n"},
      {"let e;", "", "error: line 2: e needs a type or a value"},
      {"x = 2.0;", "x: f32", "x = 2.0;\n"},
      {"x += 1.0; x -= 1.0; x <<= 2u; x %= 3;", "x: f32", "x += 1.0;\nx -= 1.0;\nx <<= 2u;\nx %= 3;\n"},
      {"m *= m;", "m: mat4x4<f32>", "m = mul(m, m);\n"},
      {"v *= m;", "v: vec4<f32>, m: mat4x4<f32>", "v = mul(v, m);\n"},
      {"v *= 2.0;", "v: vec4<f32>", "v *= 2.0;\n"},
      {"i++; i--;", "i: i32", "i++;\ni--;\n"},
      {"_ = i;", "i: i32", "i;\n"},
      {"if i > 0 { return; }", "i: i32", "if ((i > 0)) {\n    return;\n}\n"},
      {"if (i > 0) { } else { discard; }", "i: i32", "if ((i > 0)) {\n}\nelse {\n    discard;\n}\n"},
      {"if a { } else if b { } else { }", "a: bool, b: bool",
       "if (a) {\n}\nelse {\n    if (b) {\n    }\n    else {\n    }\n}\n"},
      {"for (var i = 0; i < 4; i++) { continue; }", "",
       "{\n    [loop] for (int i = 0; (i < 4); i++) {\n        continue;\n    }\n}\n"},
      {"for (;;) { break; }", "", "{\n    [loop] for (; ; ) {\n        break;\n    }\n}\n"},
      {"while (true) { }", "", "[loop] while (true) {\n}\n"},
      {"while x < 1.0 { x += 1.0; }", "x: f32", "[loop] while ((x < 1.0)) {\n    x += 1.0;\n}\n"},
      {"loop { break; }", "", "[loop] while (true) {\n    break;\n}\n"},
      {"{ let a = 1; }", "", " {\n    int a = 1;\n}\n"},
      {"return;", "", "return;\n"},
      // A loop variable does not outlive the loop: the same name is free again.
      {"for (var i = 0; i < 1; i++) { }\nlet i = 2.0;", "",
       "{\n    [loop] for (int i = 0; (i < 1); i++) {\n    }\n}\nfloat i = 2.0;\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body(c.wgsl, c.params), c.want) << c.wgsl;
}

// A local whose name is already visible gets the name ostrel_l_, the WGSL name and a number. The
// new name must take effect only after the initialiser: in let uv = uv2 and later uses the renamed
// uv is meant, but in let a = a + 1.0 the right side still means the outer a.
TEST(Hlsl, ShadowingGetsFreshNames) {
  struct Case {
    std::string_view wgsl, params, want;
  };
  const Case cases[] = {
      // HLSL would read the new local in its own initialiser.
      {"let uv2 = uv * 2.0;\nlet uv = uv2;\nlet x = uv;", "uv: vec2<f32>",
       "float2 uv2 = (uv * 2.0);\nfloat2 ostrel_l_uv_1 = uv2;\nfloat2 x = ostrel_l_uv_1;\n"},
      {"let a = 1.0;\n{ let a = a + 1.0; _ = a; }\n_ = a;", "",
       "float a = 1.0;\n {\n    float ostrel_l_a_1 = (a + 1.0);\n    ostrel_l_a_1;\n}\na;\n"},
      {"var s = 0;\nvar s = s + 1;\n_ = s;", "", "int s = 0;\nint ostrel_l_s_1 = (s + 1);\nostrel_l_s_1;\n"},
      // Module-scope names are visible too; escaped names stay escaped.
      {"let k = k * 2.0;\nlet f = 1;", "", "float ostrel_l_k_1 = (k * 2.0);\nint ostrel_l_f_2 = 1;\n"},
      {"let sample = 1;\n{ let sample = sample; }", "",
       "int sample_ = 1;\n {\n    int ostrel_l_sample_1 = sample_;\n}\n"},
  };
  for (const Case& c : cases) {
    // Unlike body, this puts a module constant k in front, for the case that shadows one. That
    // case also has a local f, which hides the function itself. They become ostrel_l_k_1 and
    // ostrel_l_f_2, so the number counts renamed locals and not uses of one name.
    std::string source =
        "const k = 2.0;\nfn f(" + std::string(c.params) + ") {\n" + std::string(c.wgsl) + "\n}\n";
    const std::string out = translated(source);
    // Finds the definition behind the prototype in the same way as body does, then takes one level
    // of indentation off each line.
    const std::size_t open = out.find(") {\n", out.find("void f(")) + 4;
    const std::size_t close = out.rfind("}\n\n");
    std::string got;
    std::string lines = out.substr(open, close - open);
    for (std::size_t at = 0; at < lines.size();) {
      std::size_t end = lines.find('\n', at);
      std::string line = lines.substr(at, end - at);
      got += (line.starts_with("    ") ? line.substr(4) : line) + "\n";
      at = end + 1;
    }
    EXPECT_EQ(got, c.want) << c.wgsl;
  }
}

TEST(Hlsl, PointerLocalsAreRefused) {
  EXPECT_EQ(body("var v = 1.0;\nlet p = &v;"), "error: line 3: pointer variables are not supported");
  EXPECT_EQ(body("var v = vec3<f32>();\nlet p = &v.x;"),
            "error: line 3: pointer variables are not supported");
  EXPECT_EQ(body("var v = 1.0;\nlet p: ptr<function, f32> = &v;"),
            "error: line 3: pointer variables are not supported");
  // A dereference undoes the address-of, and a pointer argument is fine.
  EXPECT_EQ(body("var v = 1.0;\nlet c = *&v;"), "float v = 1.0;\nfloat c = v;\n");
  const std::string out =
      translated("fn bump(p: ptr<function, f32>) { *p += 1.0; }\nfn f() { var v = 1.0; bump(&v); }");
  // A pointer parameter becomes an inout parameter, and *p is written as p. HLSL copies the value
  // in and back out, so the change has reached v when the call returns.
  EXPECT_EQ(line_with(out, "void bump(inout float p) {"), "void bump(inout float p) {");
  // The address-of disappears at the call: the argument is the variable itself.
  EXPECT_EQ(line_with(out, "bump(v);"), "bump(v);");
}

// A WGSL variable without a value starts at zero, but HLSL has no cast from 0 for arrays as it has
// for vectors. The writer therefore declares a static array that is zero by default and copies it
// into the local.
TEST(Hlsl, LocalArraysStartAtZero) {
  const std::string out = translated(
      "struct L { a: vec4<f32> }\n"
      "fn f() { var a: array<f32, 4>; var b: array<L, 2>; var c: array<f32, 4>; a[0] = c[1]; }\n");
  // There is one zero array for each type and length, numbered in order of first use. a and c are
  // both float[4] and share ostrel_zero_0, and the array of L gets ostrel_zero_1.
  EXPECT_EQ(line_with(out, "static float ostrel_zero_0"), "static float ostrel_zero_0[4];");
  EXPECT_EQ(line_with(out, "static L ostrel_zero_1"), "static L ostrel_zero_1[2];");
  EXPECT_EQ(line_with(out, "float a[4]"), "float a[4] = ostrel_zero_0;");
  EXPECT_EQ(line_with(out, "L b[2]"), "L b[2] = ostrel_zero_1;");
  EXPECT_EQ(line_with(out, "float c[4]"), "float c[4] = ostrel_zero_0;");
  // Written ahead of every function, after the module's variables.
  EXPECT_LT(out.find("ostrel_zero_1[2];"), out.find("void f();"));
}

TEST(Hlsl, NamesThatLookLikeConstructors) {
  // A struct named like a matrix or vector prefix is still a struct, and a
  // function whose name begins with "mat" can be called.
  const std::string out = translated(
      "struct material { c: vec4<f32> }\n"
      "struct vector_pair { a: f32, b: f32 }\n"
      "fn matte(x: f32) -> f32 { return x; }\n"
      "fn f() -> f32 { let m = material(vec4<f32>()); let v = vector_pair(1.0, matte(2.0)); return v.a; }\n");
  // The name begins with mat, yet the structure's own helper is called. Treating it as a matrix
  // constructor would fail on an unknown type.
  EXPECT_EQ(line_with(out, "material m"), "material m = ostrel_make_material(((float4)0));");
  EXPECT_EQ(line_with(out, "vector_pair v"), "vector_pair v = ostrel_make_vector_pair(1.0, matte(2.0));");
  EXPECT_EQ(failure("fn mat5(x: f32) -> f32 { return x; }\nfn f() -> f32 { return mat5(1.0); }"),
            "translated");
  EXPECT_EQ(failure("fn vec9(x: f32) -> f32 { return x; }\nfn f() -> f32 { return vec9(1.0); }"),
            "line 2: unknown type vec9");
  EXPECT_EQ(failure("fn f() -> f32 { return mat4x4h(1.0); }"),
            "line 1: the function 'mat4x4h' is not supported (or not defined)");
}

// Module constants become static const and private variables plain static, because a global
// without static would be an input from outside in HLSL. An override is written like a constant,
// with its default as the fixed value. Where a type is given it decides: b is a float although its
// value is the integer 1.
TEST(Hlsl, InitialisersAndConstants) {
  const std::string out = translated(
      "const a = 2;\n"
      "const b: f32 = 1;\n"
      "override c = vec2<f32>(1.0, 2.0);\n"
      "const d = array<f32, 2>(1.0, 2.0);\n"
      "var<private> e: f32 = b * 2.0;\n"
      "var<private> g: array<f32, 2>;\n");
  // The spaces and the equals sign around the name keep the search for a single letter from
  // matching inside other words.
  EXPECT_EQ(line_with(out, " a ="), "static const int a = 2;");
  EXPECT_EQ(line_with(out, " b ="), "static const float b = 1;");
  EXPECT_EQ(line_with(out, " c ="), "static const float2 c = float2(1.0, 2.0);");
  EXPECT_EQ(line_with(out, " d[2]"), "static const float d[2] = {1.0, 2.0};");
  EXPECT_EQ(line_with(out, " e ="), "static float e = (b * 2.0);");
  EXPECT_EQ(line_with(out, " g[2]"), "static float g[2];");
  EXPECT_EQ(failure("\nconst a = nope;"), "line 2: unknown name 'nope'");
  EXPECT_EQ(failure("\n\nvar<private> e: f32 = 1h;"), "line 3: f16 literals are not supported");
  EXPECT_EQ(failure("const a: Foo = 1;"), "line 1: unknown type Foo");
}

TEST(Hlsl, UniformBlocksKeepWgslOffsets) {
  // WGSL: a 0, b 8, c 16, d 28, e 32 (48 bytes), f 80. HLSL would pack b at
  // 4 and f at 76.
  const std::string out = translated(R"(struct U { a: f32, b: vec2<f32>, c: vec3<f32>, d: f32,
      e: mat3x3<f32>, f: f32 };
    @group(0) @binding(0) var<uniform> u: U;)",
                                     "U");
  // The matrix explains the second padding: HLSL's float3x3 takes two full registers and 12 bytes,
  // 44 in all, so from 32 it ends at 76. One float moves f to 80, where WGSL has it. The first
  // padding fills bytes 4 to 7, ahead of b. c and d agree in both layouts and need none.
  EXPECT_NE(out.find("struct U {\n    float a;\n    float ostrel_pad0;\n    float2 b;\n    float3 c;\n"
                     "    float d;\n    float3x3 e;\n    float ostrel_pad1;\n    float f;\n};\n"),
            std::string::npos)
      << out;
  // Padding is set when the structure is built, so no part is undefined.
  EXPECT_EQ(line_with(out, "U s"), "U s = (U)0;");
  // A vec3 after a float: three floats of padding;
  // a structure in an array is padded wherever it is used.
  const std::string nested = translated(R"(struct L { a: f32, c: vec3<f32> };
    struct Ls { items: array<L, 4>, last: vec4<f32> };
    @group(0) @binding(0) var<uniform> ls: Ls;)",
                                        "U");
  // In L the vec3 must start at 16, but HLSL would place it at 4, since 4 + 12 still fits one
  // register. Three floats fill bytes 4 to 15.
  EXPECT_NE(
      nested.find(
          "struct L {\n    float a;\n    float ostrel_pad0;\n    float ostrel_pad1;\n    float ostrel_pad2;\n"
          "    float3 c;\n};"),
      std::string::npos)
      << nested;
  // The array itself needs no padding. An element is 28 bytes long and starts on a multiple of 16,
  // so elements are 32 apart in both languages and last is at 128.
  EXPECT_NE(nested.find("struct Ls {\n    L items[4];\n    float4 last;\n};"), std::string::npos) << nested;
  // Ls got no padding field of its own, so its helper assigns each member and does not have to
  // start from zero.
  EXPECT_EQ(line_with(nested, "Ls s"), "Ls s;");

  // Layouts of vec4 and mat4x4 members alone are written as they stand.
  const std::string plain = translated(R"(struct G { m: mat4x4<f32>, v: vec4<f32>, a: array<vec4<f32>, 2> };
    @group(0) @binding(0) var<uniform> g: G;)",
                                       "U");
  EXPECT_NE(plain.find("struct G {\n    float4x4 m;\n    float4 v;\n    float4 a[2];\n};\n"
                       "G ostrel_make_G(float4x4 f_m, float4 f_v, float4 f_a[2]) {\n    G s;\n"),
            std::string::npos)
      << plain;

  // These hold std::string because the uniform declaration is joined on below.
  struct Case {
    std::string wgsl, message;
  };
  // Layouts that padding cannot mend are refused, as are those that break the size limit. The
  // limit is inclusive: 4096 elements of 16 bytes are exactly 65536 and pass, while with 4095
  // elements b ends at 65536 and c at 65540. The large numbers guard the arithmetic: 268435456
  // elements of 16 bytes are 4294967296, which would wrap to 0 in 32 bits and look small. The
  // self-containing structures check that working out a size ends with a message and not in
  // endless recursion.
  const Case cases[] = {
      {"struct U { v: vec4<f32>, w: array<f32, 4> };",
       "line 2: uniform u: member U.w has array elements 4 bytes apart in WGSL; HLSL puts them 16 apart"},
      {"struct U { m: mat2x2<f32> };",
       "line 2: uniform u: member U.m has matrix columns 8 bytes apart in WGSL; HLSL puts them 16 apart"},
      {"struct I { x: f32 };\nstruct U { i: I, y: f32 };",
       "line 3: uniform u: member U.y is at byte 4 in WGSL, where HLSL's constant buffer packing cannot put "
       "it"},
      {"struct U { a: f32, b: vec2<f32>, c: vec3<f32>, d: f32, e: mat3x3<f32>, f: f32 };", "translated"},
      // A structure inside itself, directly or through another's array.
      {"struct U { a: f32, u: U };", "line 2: uniform u: structure U contains itself"},
      {"struct A { u: array<U, 2> };\nstruct U { a: A };", "line 3: uniform u: structure U contains itself"},
      // A uniform block holds 64 KB: nothing may be placed, padded or sized past it.
      {"struct U { a: array<vec4<f32>, 4096> };", "translated"},
      {"struct U { a: array<vec4<f32>, 4095>, b: vec4<f32>, c: f32 };",
       "line 2: uniform u: member U.c ends at byte 65540; a uniform block holds at most 65536"},
      {"struct U { @size(4000000000) a: f32, b: f32 };",
       "line 2: uniform u: member U.a ends at byte 4000000000; a uniform block holds at most 65536"},
      {"struct U { a: f32, @align(1073741824) b: f32 };",
       "line 2: uniform u: member U.b ends at byte 1073741828; a uniform block holds at most 65536"},
      {"struct U { a: array<vec4<f32>, 268435456> };",
       "line 2: uniform u: member U.a is 4294967296 bytes long; a uniform block holds at most 65536"},
      // A second structure of one name (its layout was taken for the first's).
      {"struct U { p: f32, q: f32, r: f32, s: f32 };\nstruct U { x: f32, y: vec3<f32> };",
       "line 2: structure U is declared twice"},
  };
  for (const Case& c : cases) {
    // The uniform goes on the line after the structures, and layout messages name that line: 2
    // after one structure, 3 after two.
    EXPECT_EQ(failure(c.wgsl + "\n@group(0) @binding(0) var<uniform> u: U;", "U"), c.message) << c.wgsl;
  }
}

// Tells apart two kinds of long input. Nested calls and blocks cost recursion depth, so they are
// tested at depths the parser accepts. Chains of operators are flat in the source and must work at
// lengths where one level of recursion for each operator would not be affordable.
TEST(Hlsl, DeepButLegalNestingTranslates) {
  // Just under the parser's limit the writer's own recursion copes.
  std::string e = "x";
  // Each round wraps the whole expression as the first argument of another select, so 120 rounds
  // give 120 calls inside one another.
  for (int i = 0; i < 120; ++i) e = "select(" + e + ", x, true)";
  const std::string source = "fn f(x: f32) -> f32 { return " + e + "; }";
  EXPECT_FALSE(translated(source).starts_with("error: "));
  // A chain of operators nests nothing: its length is not limited.
  std::string sum = "x";
  for (int i = 0; i < 300; ++i) sum += " + x";
  const std::string chain = translated("fn f(x: f32) -> f32 { return " + sum + "; }");
  // Addition groups from the left, so all 300 opening parentheses come first and each + x closes
  // one. For two additions the result would be ((x + x) + x).
  std::string expected = std::string(300, '(') + "x";
  for (int i = 0; i < 300; ++i) expected += " + x)";
  EXPECT_EQ(line_with(chain, "return"), "return " + expected + ";");
  std::string mixed = "v";
  // 100000 subtractions, each with a product as its right side, so two levels of precedence
  // alternate along the chain. Code that called itself once for each operator would go 100000
  // calls deep here.
  for (int i = 0; i < 100000; ++i) mixed += " - m * v";
  EXPECT_FALSE(translated("fn f(v: vec4<f32>, m: mat4x4<f32>) -> vec4<f32> { return " + mixed + "; }")
                   .starts_with("error: "));
  // A short chain with the same operators, small enough to compare exactly: the products group
  // from the left into mul(mul(v, m), m), and the subtraction goes around them.
  EXPECT_EQ(line_with(translated("fn f(v: vec4<f32>, m: mat4x4<f32>) -> vec4<f32> { return v * m * m - v; }"),
                      "return"),
            "return (mul(mul(v, m), m) - v);");
  std::string blocks = "fn f() { ";
  // The 200 opening braces are matched by 200 closing ones, and the function's own brace is added
  // in the check below.
  for (int i = 0; i < 200; ++i) blocks += "{ ";
  for (int i = 0; i < 200; ++i) blocks += "} ";
  EXPECT_FALSE(translated(blocks + "}").starts_with("error: "));
}

}  // namespace
}  // namespace ostrel_shader::hlsl
