// The seven built-in WGSL sources. Their uniform blocks are GPU formats: the
// renderer writes the same bytes (frame, lights, tiles, material, bloom, post,
// overlay screen and sprite camera).

#include "ostrel_render/shaders.hpp"

namespace ostrel_render::shaders {

// Sampling and derivatives come first in fs_main because WGSL wants them in uniform control flow,
// before the discard and the early return. params.x is the light count and must stay within the 32
// array slots. A light's inner.y holds its shadow tile plus one, 0 meaning none: 7 gives tile 6,
// and a point light adds cube_face, so its faces need six consecutive tiles ordered +x, -x, +y,
// -y, +z, -z. tile_shadow clamps to 1.5 texels inside a 512-texel tile so its four taps don't read
// a neighbouring tile. Falloff is windowed to reach exactly zero at the light's range.
const std::string_view kLitSource =
    R"wgsl(// Metallic-roughness lit pass: sun with three shadow cascades, up to 32 point
// and spot lights with shadow tiles from an atlas, hemisphere ambient.

struct Globals {
    view_proj: mat4x4<f32>,
    camera_pos: vec4<f32>,
    camera_forward: vec4<f32>,
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    sky_color: vec4<f32>,
    ground_color: vec4<f32>,
    params: vec4<f32>,
    shadow_splits: vec4<f32>,
    shadow_texel: vec4<f32>,
    shadow_vp: array<mat4x4<f32>, 3>,
};

struct Light {
    pos_range: vec4<f32>,
    color_kind: vec4<f32>,
    dir_outer: vec4<f32>,
    inner: vec4<f32>,
};

struct Lights {
    items: array<Light, 32>,
};

struct ShadowTile {
    view_proj: mat4x4<f32>,
    rect: vec4<f32>,
    params: vec4<f32>,
};

struct ShadowTiles {
    items: array<ShadowTile, 32>,
};

struct Material {
    base_color: vec4<f32>,
    emissive: vec4<f32>,
    params: vec4<f32>,
    flags: vec4<f32>,
};

@group(0) @binding(0) var<uniform> g: Globals;
@group(0) @binding(1) var<uniform> lights: Lights;
@group(0) @binding(2) var shadow0: texture_depth_2d;
@group(0) @binding(3) var shadow1: texture_depth_2d;
@group(0) @binding(4) var shadow2: texture_depth_2d;
@group(0) @binding(5) var shadow_samp: sampler_comparison;
@group(0) @binding(6) var<uniform> tiles: ShadowTiles;
@group(0) @binding(7) var shadow_atlas: texture_depth_2d;

@group(1) @binding(0) var<uniform> m: Material;
@group(1) @binding(1) var t_base: texture_2d<f32>;
@group(1) @binding(2) var t_mr: texture_2d<f32>;
@group(1) @binding(3) var t_normal: texture_2d<f32>;
@group(1) @binding(4) var t_emissive: texture_2d<f32>;
@group(1) @binding(5) var t_occlusion: texture_2d<f32>;
@group(1) @binding(6) var samp: sampler;

const PI: f32 = 3.14159265;

struct VertexIn {
    @location(0) position: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) uv: vec2<f32>,
    @location(3) m0: vec4<f32>,
    @location(4) m1: vec4<f32>,
    @location(5) m2: vec4<f32>,
    @location(6) m3: vec4<f32>,
    @location(7) n0: vec4<f32>,
    @location(8) n1: vec4<f32>,
    @location(9) n2: vec4<f32>,
    @location(10) tint: vec4<f32>,
    @location(11) glow: vec4<f32>,
    @location(12) color: vec4<f32>,
};

struct VertexOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) world: vec3<f32>,
    @location(1) normal: vec3<f32>,
    @location(2) uv: vec2<f32>,
    @location(3) @interpolate(flat) tint: vec4<f32>,
    @location(4) @interpolate(flat) glow: vec4<f32>,
    @location(5) color: vec4<f32>,
};

@vertex
fn vs_main(in: VertexIn) -> VertexOut {
    let model = mat4x4<f32>(in.m0, in.m1, in.m2, in.m3);
    let normal_matrix = mat3x3<f32>(in.n0.xyz, in.n1.xyz, in.n2.xyz);
    let world = model * vec4<f32>(in.position, 1.0);
    var out: VertexOut;
    out.clip = g.view_proj * world;
    out.world = world.xyz;
    out.normal = normal_matrix * in.normal;
    out.uv = in.uv;
    out.tint = in.tint;
    out.glow = in.glow;
    out.color = in.color;
    return out;
}

fn brdf(n: vec3<f32>, v: vec3<f32>, l: vec3<f32>, base: vec3<f32>, metallic: f32, rough: f32,
        f0: vec3<f32>) -> vec3<f32> {
    let h = normalize(v + l);
    let ndl = max(dot(n, l), 0.0);
    let ndv = max(dot(n, v), 1e-4);
    let ndh = max(dot(n, h), 0.0);
    let vdh = max(dot(v, h), 0.0);
    let a = rough * rough;
    let a2 = a * a;
    let dd = ndh * ndh * (a2 - 1.0) + 1.0;
    let d = a2 / (PI * dd * dd);
    let k = (rough + 1.0) * (rough + 1.0) / 8.0;
    let gv = ndl / (ndl * (1.0 - k) + k) * (ndv / (ndv * (1.0 - k) + k));
    let f = f0 + (vec3<f32>(1.0) - f0) * pow(1.0 - vdh, 5.0);
    let specular = d * gv * f / max(4.0 * ndl * ndv, 1e-4);
    let kd = (vec3<f32>(1.0) - f) * (1.0 - metallic);
    return (kd * base / PI + specular) * ndl;
}

fn pcf(map: texture_depth_2d, uv: vec2<f32>, depth: f32, texel: f32) -> f32 {
    let o = 0.75 * texel;
    var sum = 0.0;
    sum += textureSampleCompareLevel(map, shadow_samp, uv + vec2<f32>(-o, -o), depth);
    sum += textureSampleCompareLevel(map, shadow_samp, uv + vec2<f32>(o, -o), depth);
    sum += textureSampleCompareLevel(map, shadow_samp, uv + vec2<f32>(-o, o), depth);
    sum += textureSampleCompareLevel(map, shadow_samp, uv + vec2<f32>(o, o), depth);
    return sum * 0.25;
}

fn sun_shadow(p: vec3<f32>, n: vec3<f32>) -> f32 {
    if (g.shadow_texel.w < 0.5) {
        return 1.0;
    }
    let dist = dot(p - g.camera_pos.xyz, g.camera_forward.xyz);
    if (dist > g.shadow_splits.z) {
        return 1.0;
    }
    var c = 0;
    var texel = g.shadow_texel.x;
    if (dist > g.shadow_splits.x) {
        c = 1;
        texel = g.shadow_texel.y;
    }
    if (dist > g.shadow_splits.y) {
        c = 2;
        texel = g.shadow_texel.z;
    }
    let pushed = p + n * texel * 1.5;
    let lp = g.shadow_vp[c] * vec4<f32>(pushed, 1.0);
    let uv = vec2<f32>(0.5 * lp.x + 0.5, 0.5 - 0.5 * lp.y);
    var visible = 1.0;
    if (c == 0) {
        visible = pcf(shadow0, uv, lp.z, 1.0 / 2048.0);
    } else if (c == 1) {
        visible = pcf(shadow1, uv, lp.z, 1.0 / 2048.0);
    } else {
        visible = pcf(shadow2, uv, lp.z, 1.0 / 2048.0);
    }
    let fade = clamp((dist - g.shadow_splits.w) / max(g.shadow_splits.z - g.shadow_splits.w, 0.001), 0.0, 1.0);
    return mix(visible, 1.0, fade);
}

fn tile_shadow(t: i32, p: vec3<f32>, n: vec3<f32>, dist: f32) -> f32 {
    let s = tiles.items[t];
    let lp = s.view_proj * vec4<f32>(p + n * (dist * s.params.x * 1.5), 1.0);
    if (lp.w <= 0.0) {
        return 1.0;
    }
    let ndc = lp.xyz / lp.w;
    let local = clamp(vec2<f32>(0.5 * ndc.x + 0.5, 0.5 - 0.5 * ndc.y), vec2<f32>(1.5 / 512.0),
                      vec2<f32>(1.0 - 1.5 / 512.0));
    let uv = s.rect.xy + local * s.rect.zw;
    let depth = min(ndc.z, 1.0);
    let ox = 0.75 / 4096.0;
    let oy = 0.75 / 2048.0;
    var sum = 0.0;
    sum += textureSampleCompareLevel(shadow_atlas, shadow_samp, uv + vec2<f32>(-ox, -oy), depth);
    sum += textureSampleCompareLevel(shadow_atlas, shadow_samp, uv + vec2<f32>(ox, -oy), depth);
    sum += textureSampleCompareLevel(shadow_atlas, shadow_samp, uv + vec2<f32>(-ox, oy), depth);
    sum += textureSampleCompareLevel(shadow_atlas, shadow_samp, uv + vec2<f32>(ox, oy), depth);
    return mix(1.0, sum * 0.25, s.params.y);
}

fn cube_face(d: vec3<f32>) -> i32 {
    let a = abs(d);
    if (a.x >= a.y && a.x >= a.z) {
        return select(1, 0, d.x > 0.0);
    } else if (a.y >= a.z) {
        return select(3, 2, d.y > 0.0);
    }
    return select(5, 4, d.z > 0.0);
}

@fragment
fn fs_main(in: VertexOut, @builtin(front_facing) front: bool) -> @location(0) vec4<f32> {
    let base_tex = textureSample(t_base, samp, in.uv);
    let mr_tex = textureSample(t_mr, samp, in.uv);
    let normal_tex = textureSample(t_normal, samp, in.uv);
    let emissive_tex = textureSample(t_emissive, samp, in.uv);
    let occlusion_tex = textureSample(t_occlusion, samp, in.uv);
    let dp1 = dpdx(in.world);
    let dp2 = dpdy(in.world);
    let duv1 = dpdx(in.uv);
    let duv2 = dpdy(in.uv);

    var base = m.base_color * base_tex * in.tint * in.color;
    if (m.flags.z > 0.0) {
        let cell = floor(in.uv * m.flags.z);
        let checker = mix(0.82, 1.0, fract((cell.x + cell.y) * 0.5) * 2.0);
        base = vec4<f32>(base.rgb * checker, base.a);
    }
    if (m.flags.x > 0.0 && base.a < m.flags.x) {
        discard;
    }
    var alpha = 1.0;
    if (m.flags.w > 0.5) {
        alpha = base.a;
    }
    let emissive = m.emissive.rgb * emissive_tex.rgb + in.glow.rgb;
    if (m.flags.y > 0.5) {
        return vec4<f32>(base.rgb + emissive, alpha);
    }

    let geo = normalize(in.normal);
    var n = geo;
    if (!front) {
        n = -geo;
    }
    if (m.params.z > 0.0) {
        let a = cross(dp2, n);
        let b2 = cross(n, dp1);
        let t = a * duv1.x + b2 * duv2.x;
        let b = a * duv1.y + b2 * duv2.y;
        let len2 = max(dot(t, t), dot(b, b));
        if (len2 > 1e-20) {
            let s = inverseSqrt(len2);
            var tn = normal_tex.xyz * 2.0 - vec3<f32>(1.0);
            tn = vec3<f32>(tn.xy * m.params.z, tn.z);
            // t and b are dp/du and dp/dv times the determinant of the
            // screen-to-surface map, whose sign follows the screen's axes
            // (Direct3D's y runs down): divide that sign out.
            let flip = select(1.0, -1.0, dot(dp1, a) < 0.0);
            n = normalize((t * tn.x - b * tn.y) * (s * flip) + n * tn.z);
        }
    }

    let metallic = clamp(m.params.x * mr_tex.b, 0.0, 1.0);
    let roughness = clamp(m.params.y * mr_tex.g, 0.045, 1.0);
    let occlusion = mix(1.0, occlusion_tex.r, m.params.w);
    let v = normalize(g.camera_pos.xyz - in.world);
    let f0 = mix(vec3<f32>(0.04, 0.04, 0.04), base.rgb, metallic);

    var color = brdf(n, v, g.sun_dir.xyz, base.rgb, metallic, roughness, f0) * g.sun_color.rgb *
                sun_shadow(in.world, geo);

    let count = i32(g.params.x);
    for (var k = 0; k < count; k++) {
        let light = lights.items[k];
        let to = light.pos_range.xyz - in.world;
        let d2 = max(dot(to, to), 1e-4);
        let x = d2 / (light.pos_range.w * light.pos_range.w);
        let window = clamp(1.0 - x * x, 0.0, 1.0);
        var falloff = window * window / d2;
        let l = to / sqrt(d2);
        if (light.color_kind.w > 0.5) {
            falloff = falloff * smoothstep(light.dir_outer.w, light.inner.x, dot(-l, light.dir_outer.xyz));
        }
        if (falloff > 0.0 && light.inner.y > 0.5) {
            var tile = i32(light.inner.y - 0.5);
            if (light.color_kind.w <= 0.5) {
                tile = tile + cube_face(-to);
            }
            var side = geo;
            if (!front) {
                side = -geo;
            }
            falloff = falloff * tile_shadow(tile, in.world, side, sqrt(d2));
        }
        if (falloff > 0.0) {
            color += brdf(n, v, l, base.rgb, metallic, roughness, f0) * light.color_kind.rgb * falloff;
        }
    }

    let hemi = mix(g.ground_color.rgb, g.sky_color.rgb, 0.5 * n.y + 0.5);
    color += hemi * (base.rgb * (1.0 - metallic) + 0.5 * f0) * occlusion + emissive;
    return vec4<f32>(color, alpha);
}
)wgsl";

// The attribute locations, 0 for position and 3 to 6 for the model matrix, match the lit source's
// VertexIn, so the same mesh and instance buffers can feed both passes. The lit pass compares
// against this depth after projecting with its own copy of the matrix, so the view_proj here must
// equal the matching shadow_vp entry or shadow tile, or shadows shift. Cascade lookups there skip
// the divide by w, so cascade matrices must be orthographic; tile lookups divide and may use
// perspective. With no fragment stage the alpha cutoff never runs, and a cut-out material casts
// the shadow of its whole triangles.
const std::string_view kShadowSource = R"wgsl(// Depth-only pass into a shadow map: no fragment stage.

struct Shadow {
    view_proj: mat4x4<f32>,
};

@group(0) @binding(0) var<uniform> s: Shadow;

@vertex
fn vs_main(@location(0) position: vec3<f32>, @location(3) m0: vec4<f32>, @location(4) m1: vec4<f32>,
           @location(5) m2: vec4<f32>, @location(6) m3: vec4<f32>) -> @builtin(position) vec4<f32> {
    let model = mat4x4<f32>(m0, m1, m2, m3);
    return s.view_proj * (model * vec4<f32>(position, 1.0));
}
)wgsl";

// Globals declares only view_proj, which is also the first field of the lit source's larger
// Globals. WGSL lets a uniform binding be bigger than the struct it declares, so the lit frame
// buffer can be bound here as it is, provided view_proj stays at offset 0. Positions are taken as
// world space already, since no model matrix is applied. Colour is interpolated along a line: a
// red end and a blue end meet at (0.5, 0, 0.5) halfway. It leaves unlit and with its alpha
// untouched, so any transparency comes from the pipeline's blend state.
const std::string_view kDebugLinesSource = R"wgsl(struct Globals {
    view_proj: mat4x4<f32>,
};

@group(0) @binding(0) var<uniform> g: Globals;

struct VsOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) color: vec4<f32>,
};

@vertex
fn vs_main(@location(0) position: vec3<f32>, @location(1) color: vec4<f32>) -> VsOut {
    var out: VsOut;
    out.pos = g.view_proj * vec4<f32>(position, 1.0);
    out.color = color;
    return out;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
    return in.color;
}
)wgsl";

// vs_main needs no vertex buffer: indices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), one triangle
// covering the screen, so draw exactly three vertices. texel.xy must be one texel of the texture
// being read, not of the target. The 13 weights sum to 1 and the tent's to 16, which keeps
// brightness steady through the chain. fs_prefilter caps colour at 64 so one hot pixel can't flood
// the blur, then fades in around the threshold: with threshold 1 and knee 0.5, brightness 1 keeps
// 0.125 of its colour, and 0.5 or less keeps none. The 1e-5 terms guard black pixels and a zero
// knee.
const std::string_view kBloomSource =
    R"wgsl(// Bloom: bright-pass prefilter, 13-tap downsample and tent upsample.

@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var samp: sampler;

struct Params {
    texel: vec4<f32>,
};

@group(0) @binding(2) var<uniform> b: Params;

struct FullScreen {
    @builtin(position) pos: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> FullScreen {
    let uv = vec2<f32>(f32((i * 2u) & 2u), f32(i & 2u));
    var out: FullScreen;
    out.pos = vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0);
    out.uv = uv;
    return out;
}

fn tap(uv: vec2<f32>, x: f32, y: f32) -> vec3<f32> {
    return textureSampleLevel(src, samp, uv + b.texel.xy * vec2<f32>(x, y), 0.0).rgb;
}

fn reduce13(uv: vec2<f32>) -> vec3<f32> {
    let e = tap(uv, 0.0, 0.0);
    let a = tap(uv, -2.0, -2.0);
    let c = tap(uv, 2.0, -2.0);
    let g = tap(uv, -2.0, 2.0);
    let k = tap(uv, 2.0, 2.0);
    let bb = tap(uv, 0.0, -2.0);
    let d = tap(uv, -2.0, 0.0);
    let f = tap(uv, 2.0, 0.0);
    let h = tap(uv, 0.0, 2.0);
    let j = tap(uv, -1.0, -1.0);
    let l = tap(uv, 1.0, -1.0);
    let mm = tap(uv, -1.0, 1.0);
    let n = tap(uv, 1.0, 1.0);
    return 0.125 * e + 0.03125 * (a + c + g + k) + 0.0625 * (bb + d + f + h) + 0.125 * (j + l + mm + n);
}

@fragment
fn fs_prefilter(in: FullScreen) -> @location(0) vec4<f32> {
    let c = min(reduce13(in.uv), vec3<f32>(64.0));
    let bright = max(c.r, max(c.g, c.b));
    let threshold = b.texel.z;
    let knee = b.texel.w;
    var soft = clamp(bright - threshold + knee, 0.0, 2.0 * knee);
    soft = soft * soft / (4.0 * knee + 1e-5);
    let w = max(soft, bright - threshold) / max(bright, 1e-5);
    return vec4<f32>(c * w, 1.0);
}

@fragment
fn fs_down(in: FullScreen) -> @location(0) vec4<f32> {
    return vec4<f32>(reduce13(in.uv), 1.0);
}

@fragment
fn fs_up(in: FullScreen) -> @location(0) vec4<f32> {
    var sum = 4.0 * tap(in.uv, 0.0, 0.0);
    sum += 2.0 * (tap(in.uv, -1.0, 0.0) + tap(in.uv, 1.0, 0.0) + tap(in.uv, 0.0, -1.0) + tap(in.uv, 0.0, 1.0));
    sum += tap(in.uv, -1.0, -1.0) + tap(in.uv, 1.0, -1.0) + tap(in.uv, -1.0, 1.0) + tap(in.uv, 1.0, 1.0);
    return vec4<f32>(sum / 16.0, 1.0);
}
)wgsl";

const std::string_view kPostSource = R"wgsl(@group(0) @binding(0) var scene: texture_2d<f32>;
@group(0) @binding(1) var bloom: texture_2d<f32>;
@group(0) @binding(2) var samp: sampler;

struct Post {
    params: vec4<f32>,
};

@group(0) @binding(3) var<uniform> p: Post;

struct FullScreen {
    @builtin(position) pos: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> FullScreen {
    let uv = vec2<f32>(f32((i * 2u) & 2u), f32(i & 2u));
    return FullScreen(vec4<f32>(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 0.0, 1.0), uv);
}

// Fitted ACES filmic curve.
fn tonemap(x: vec3<f32>) -> vec3<f32> {
    return clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), vec3<f32>(0.0), vec3<f32>(1.0));
}

@fragment
fn fs_main(in: FullScreen) -> @location(0) vec4<f32> {
    let hdr = textureSample(scene, samp, in.uv).rgb + textureSample(bloom, samp, in.uv).rgb * p.params.y;
    return vec4<f32>(tonemap(hdr * p.params.x), 1.0);
}
)wgsl";

// Corners 0 to 3 come from the index bits as (0,0), (1,0), (0,1), (1,1), the order of a
// four-vertex strip. Rects are in pixels from the top left, and fs_main compares them with the
// fragment position, so screen.size must be the target's real pixel size. d is the distance to a
// rounded box, negative inside, and alpha ramps over one pixel at the edge. The radius is cut to
// half the shorter side: 30 on a 100 by 40 rect becomes 20. shape.y above 0 keeps only a border of
// that width: with 2, d = -1 is solid and d = -4 empty. Clip holds left, top, right, bottom, the
// last two exclusive.
const std::string_view kOverlaySource = R"wgsl(struct Screen {
    size: vec4<f32>,
};

@group(0) @binding(0) var<uniform> screen: Screen;
@group(0) @binding(1) var tex: texture_2d<f32>;
@group(0) @binding(2) var samp: sampler;

struct QuadIn {
    @builtin(vertex_index) corner: u32,
    @location(0) rect: vec4<f32>,
    @location(1) uv: vec4<f32>,
    @location(2) color: vec4<f32>,
    @location(3) clip: vec4<f32>,
    @location(4) shape: vec4<f32>,
};

struct QuadOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) color: vec4<f32>,
    @location(2) @interpolate(flat) clip: vec4<f32>,
    @location(3) @interpolate(flat) rect: vec4<f32>,
    @location(4) @interpolate(flat) shape: vec4<f32>,
};

fn corner_factors(k: u32) -> vec2<f32> {
    return vec2<f32>(f32(k & 1u), f32((k >> 1u) & 1u));
}

@vertex
fn vs_main(in: QuadIn) -> QuadOut {
    let k = corner_factors(in.corner);
    let p = in.rect.xy + in.rect.zw * k;
    var out: QuadOut;
    out.pos = vec4<f32>(2.0 * p.x / screen.size.x - 1.0, 1.0 - 2.0 * p.y / screen.size.y, 0.0, 1.0);
    out.uv = mix(in.uv.xy, in.uv.zw, k);
    out.color = in.color;
    out.clip = in.clip;
    out.rect = in.rect;
    out.shape = in.shape;
    return out;
}

@fragment
fn fs_main(in: QuadOut) -> @location(0) vec4<f32> {
    var c = textureSample(tex, samp, in.uv) * in.color;
    let half = in.rect.zw / 2.0;
    let r = min(in.shape.x, min(half.x, half.y));
    let q = abs(in.pos.xy - in.rect.xy - half) - half + vec2<f32>(r, r);
    let d = length(max(q, vec2<f32>(0.0))) + min(max(q.x, q.y), 0.0) - r;
    var a = clamp(0.5 - d, 0.0, 1.0);
    if (in.shape.y > 0.0) {
        a = a * clamp(0.5 + d + in.shape.y, 0.0, 1.0);
    }
    c.a = c.a * a;
    if (in.pos.x < in.clip.x || in.pos.y < in.clip.y || in.pos.x >= in.clip.z || in.pos.y >= in.clip.w) {
        discard;
    }
    return c;
}
)wgsl";

// Each sprite is a camera-facing quad centred on pos_width.xyz, with width in pos_width.w and
// height in height_rot.x; cam.right and cam.up must be unit length for those to be world units.
// Local y runs down so corner 0 gets uv.xy, which is why up is subtracted: at 2 by 1 with no
// rotation, corner 0 lands at centre - right + 0.5 up. Rotation is in radians, applied before the
// camera axes, and a positive angle turns the sprite clockwise on screen. fs_alpha outputs
// straight alpha and needs a blend that multiplies by it; fs_add has already multiplied colour by
// alpha, so its blend must not do so again.
const std::string_view kSpritesSource = R"wgsl(struct Cam {
    view_proj: mat4x4<f32>,
    right: vec4<f32>,
    up: vec4<f32>,
};

@group(0) @binding(0) var<uniform> cam: Cam;
@group(0) @binding(1) var tex: texture_2d<f32>;
@group(0) @binding(2) var samp: sampler;

struct SpriteOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) color: vec4<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) corner: u32, @location(0) pos_width: vec4<f32>,
           @location(1) height_rot: vec4<f32>, @location(2) uv: vec4<f32>,
           @location(3) color: vec4<f32>) -> SpriteOut {
    let k = vec2<f32>(f32(corner & 1u), f32((corner >> 1u) & 1u));
    let local = (k - vec2<f32>(0.5)) * vec2<f32>(pos_width.w, height_rot.x);
    let c = cos(height_rot.y);
    let s = sin(height_rot.y);
    let l = vec2<f32>(local.x * c - local.y * s, local.x * s + local.y * c);
    let world = pos_width.xyz + cam.right.xyz * l.x - cam.up.xyz * l.y;
    var out: SpriteOut;
    out.pos = cam.view_proj * vec4<f32>(world, 1.0);
    out.uv = mix(uv.xy, uv.zw, k);
    out.color = color;
    return out;
}

@fragment
fn fs_alpha(in: SpriteOut) -> @location(0) vec4<f32> {
    return textureSample(tex, samp, in.uv) * in.color;
}

@fragment
fn fs_add(in: SpriteOut) -> @location(0) vec4<f32> {
    let c = textureSample(tex, samp, in.uv) * in.color;
    return vec4<f32>(c.rgb * c.a, c.a);
}
)wgsl";

}  // namespace ostrel_render::shaders
