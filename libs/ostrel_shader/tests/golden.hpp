/*
 * Constant pairs of WGSL source and expected HLSL text, for tests that look at whole modules and
 * not at single lines. A test translates an entry's wgsl against its layout and compares the
 * result with hlsl character for character, so a change to the writer's spacing, helper names or
 * order of declarations has to be made here as well. The entries grow from an empty module,
 * through entry points with resources and escaped names, to local arrays, loops, shadowing and
 * matrix constructors.
 */
#pragma once
// Small WGSL modules with the exact HLSL they translate to, shared by the
// writer tests and the HLSL compiler check.

#include <string_view>

namespace ostrel_shader::testing {

// The fields are views of string literals, so an entry owns nothing and the table can be
// constexpr. The initialisers below are positional: a new field in the middle would shift the
// strings after it without a type error, because the fields have one type.
struct GoldenModule {
  std::string_view name;
  // May be empty: the first entry shows that an empty source still gives the header comment and
  // the blank lines after it, not an empty string.
  std::string_view wgsl;
  // Bind groups separated by "|": U uniform, T texture, S sampler, D depth
  // texture, C comparison sampler.
  std::string_view layout;
  // Compared whole, including the blank line at the end. The raw string has to open directly after
  // its parenthesis, since a line break there would become part of the expected text.
  std::string_view hlsl;
};

// In "stages" the layout UT|S gives b0, t0 and s0, as each register class counts separately. In
// "locals" the numbers in ostrel_l_uv_1 and ostrel_l_total_2 come from one count of renamed
// locals, not one per name. Its matrix constructor is wrapped in transpose because WGSL lists
// columns while HLSL fills rows, and m[0] becomes transpose(m)[0] for the same reason.
inline constexpr GoldenModule kGoldenModules[] = {
    {"empty", "", "",
     R"(// Translated from WGSL by ostrel_shader.


)"},
    {"stages",
     R"(struct VsOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) @interpolate(flat) sample: u32,
};

struct Globals {
    view_proj: mat4x4<f32>,
};

@group(0) @binding(0) var<uniform> g: Globals;
@group(0) @binding(1) var t_base: texture_2d<f32>;
@group(1) @binding(0) var samp: sampler;
var<private> counter: i32;
const scale = 2.0;

fn frac(x: f32) -> f32 {
    return x - floor(x);
}

@vertex
fn vs_main(@location(0) position: vec3<f32>, @builtin(instance_index) line: u32) -> VsOut {
    var out: VsOut;
    out.pos = g.view_proj * vec4<f32>(position * scale, 1.0);
    out.uv = position.xy;
    out.sample = line;
    return out;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    let c = textureSample(t_base, samp, in.uv);
    return vec4<f32>(c.rgb * frac(in.uv.x), 1.0);
}
)",
     "UT|S",
     R"(// Translated from WGSL by ostrel_shader.

struct VsOut {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
    nointerpolation uint sample_ : TEXCOORD1;
};
VsOut ostrel_make_VsOut(float4 f_pos, float2 f_uv, uint f_sample) {
    VsOut s;
    s.pos = f_pos;
    s.uv = f_uv;
    s.sample_ = f_sample;
    return s;
}

struct Globals {
    float4x4 view_proj;
};
Globals ostrel_make_Globals(float4x4 f_view_proj) {
    Globals s;
    s.view_proj = f_view_proj;
    return s;
}

cbuffer ostrel_cb_g : register(b0) { Globals g; };
Texture2D<float4> t_base : register(t0);
SamplerState samp : register(s0);
static int counter = (int)0;
static const float scale = 2.0;

float frac_(float x);
float frac_(float x) {
    return (x - floor(x));
}

VsOut vs_main(float3 position : TEXCOORD0, uint line_ : SV_InstanceID) {
    VsOut out_ = (VsOut)0;
    out_.pos = mul(g.view_proj, float4((position * scale), 1.0));
    out_.uv = position.xy;
    out_.sample_ = line_;
    return out_;
}

float4 fs_main(VsOut in_) : SV_Target0 {
    float4 c = t_base.Sample(samp, in_.uv);
    return float4((c.rgb * frac_(in_.uv.x)), 1.0);
}

)"},
    {"locals",
     R"(struct Item {
    value: vec4<f32>,
    weight: f32,
};

struct material {
    tint: vec4<f32>,
};

fn material_weight(m: material) -> f32 {
    return m.tint.a;
}

fn accumulate(total: ptr<function, vec4<f32>>, item: Item) {
    *total += item.value * item.weight;
}

@fragment
fn fs_main(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> {
    var items: array<Item, 3>;
    var weights = array<f32, 3>(0.25, 0.5, 0.25);
    let base = material(vec4<f32>(1.0, 0.5, 0.25, 1.0));
    var total = vec4<f32>();
    for (var i = 0u; i < 3u; i++) {
        items[i] = Item(vec4<f32>(uv, f32(i), 1.0), weights[i] * material_weight(base));
        accumulate(&total, items[i]);
    }
    let uv = uv * 2.0;
    if (uv.x > 1.0) {
        let total = total * 0.5;
        return total;
    }
    var m = mat2x2<f32>(uv, uv.yx);
    m *= mat2x2<f32>();
    let picked = select(total, vec4<f32>(m[0], m[1]), uv.y > 0.5);
    return picked + vec4<f32>(bitcast<f32>(0x3f800000u));
}
)",
     "",
     R"(// Translated from WGSL by ostrel_shader.

struct Item {
    float4 value;
    float weight;
};
Item ostrel_make_Item(float4 f_value, float f_weight) {
    Item s;
    s.value = f_value;
    s.weight = f_weight;
    return s;
}

struct material {
    float4 tint;
};
material ostrel_make_material(float4 f_tint) {
    material s;
    s.tint = f_tint;
    return s;
}

static Item ostrel_zero_0[3];

float material_weight(material m);
void accumulate(inout float4 total, Item item);
float material_weight(material m) {
    return m.tint.a;
}

void accumulate(inout float4 total, Item item) {
    total += (item.value * item.weight);
}

float4 fs_main(float2 uv : TEXCOORD0) : SV_Target0 {
    Item items[3] = ostrel_zero_0;
    float weights[3] = {0.25, 0.5, 0.25};
    material base = ostrel_make_material(float4(1.0, 0.5, 0.25, 1.0));
    float4 total = ((float4)0);
    {
        [loop] for (uint i = 0u; (i < 3u); i++) {
            items[i] = ostrel_make_Item(float4(uv, float(i), 1.0), (weights[i] * material_weight(base)));
            accumulate(total, items[i]);
        }
    }
    float2 ostrel_l_uv_1 = (uv * 2.0);
    if ((ostrel_l_uv_1.x > 1.0)) {
        float4 ostrel_l_total_2 = (total * 0.5);
        return ostrel_l_total_2;
    }
    float2x2 m = transpose(float2x2(ostrel_l_uv_1, ostrel_l_uv_1.yx));
    m = mul(m, ((float2x2)0));
    float4 picked = (((ostrel_l_uv_1.y > 0.5)) ? (float4(transpose(m)[0], transpose(m)[1])) : (total));
    return (picked + ((float4)(asfloat(0x3f800000u))));
}

)"},
};

}  // namespace ostrel_shader::testing
