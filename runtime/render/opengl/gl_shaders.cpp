/*
 * Supplies the GLSL 3.30 text for drawing polygons, copying rectangles, packing pixels, rebuilding
 * stencil and presenting pictures. Vertex and fragment stages join by varying name and type, so a
 * renamed v_ variable must change on both sides. The two polygon vertex shaders unpack depth,
 * perspective and flags from the colour's alpha, and their fragment shaders reduce colour to 5-bit
 * levels and write the mask bit as alpha 0 or 1. The copy, pack and stencil shaders read that bit
 * back with a 0.5 threshold. Present and interpolation shaders take v_uv from the fullscreen
 * triangle and output alpha 1.
 */
#include "runtime/render/opengl/gl_shaders.h"

namespace glr::shaders {

// One triangle over the whole target from the vertex index; v_uv runs top-down
// over u_uv_rect (x0, y0, x1, y1).
const char* const kFullscreenVs = R"(#version 330
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2)) * 2.0 - 1.0;
    vec2 t = vec2(p.x + 1.0, 1.0 - p.y) * 0.5;
    v_uv = mix(u_uv_rect.xy, u_uv_rect.zw, t);
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

// u_sharp: 0 plain, 1 sharp bilinear, 2 bicubic, 3 area resolve for strong
// minification. u_chroma smooths the chroma of 24-bit movie pictures.
const char* const kPresentFs = R"(#version 330
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;
uniform int u_sharp;
uniform float u_gamma;
uniform int u_chroma;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;
in vec2 v_uv;
out vec4 frag;
vec2 inside(vec2 uv) {
    return clamp(uv, min(u_uv_rect.xy, u_uv_rect.zw), max(u_uv_rect.xy, u_uv_rect.zw));
}
vec3 fetch(vec2 uv) { return texture(u_tex, uv).rgb; }
vec3 sharp_bilinear(vec2 uv) {
    vec2 scale = max(u_sharp_scale, vec2(1.0));
    vec2 t = uv * u_tex_size;
    vec2 cell = floor(t);
    vec2 cd = t - cell - 0.5;
    vec2 band = 0.5 - 0.5 / scale;
    vec2 f = (cd - clamp(cd, -band, band)) * scale + 0.5;
    return fetch(inside((cell + f) / u_tex_size));
}
vec3 bicubic(vec2 uv) {
    vec2 t = uv * u_tex_size;
    vec2 p1 = floor(t - 0.5) + 0.5;
    vec2 f = t - p1;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 p0 = (p1 - 1.0) / u_tex_size;
    vec2 p3 = (p1 + 2.0) / u_tex_size;
    vec2 p12 = (p1 + w2 / w12) / u_tex_size;
    vec3 c = vec3(0.0);
    c += fetch(vec2(p0.x, p0.y)) * w0.x * w0.y;
    c += fetch(vec2(p12.x, p0.y)) * w12.x * w0.y;
    c += fetch(vec2(p3.x, p0.y)) * w3.x * w0.y;
    c += fetch(vec2(p0.x, p12.y)) * w0.x * w12.y;
    c += fetch(vec2(p12.x, p12.y)) * w12.x * w12.y;
    c += fetch(vec2(p3.x, p12.y)) * w3.x * w12.y;
    c += fetch(vec2(p0.x, p3.y)) * w0.x * w3.y;
    c += fetch(vec2(p12.x, p3.y)) * w12.x * w3.y;
    c += fetch(vec2(p3.x, p3.y)) * w3.x * w3.y;
    return c;
}
vec3 area(vec2 uv) {
    vec2 fp = 1.0 / max(u_sharp_scale, vec2(1e-6));
    ivec2 n = clamp(ivec2(ceil(fp / 2.0)), ivec2(1), ivec2(8));
    vec2 step_t = fp / vec2(n);
    vec2 t = uv * u_tex_size;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < n.y; ++j)
        for (int i = 0; i < n.x; ++i) {
            vec2 o = (vec2(float(i), float(j)) + 0.5 - vec2(n) * 0.5) * step_t;
            sum += fetch(inside((t + o) / u_tex_size));
        }
    return sum / float(n.x * n.y);
}
vec3 chroma_smoothed(vec2 uv, vec3 c) {
    const mat3 to_ycc = mat3(0.299, -0.168736, 0.5, 0.587, -0.331264, -0.418688, 0.114, 0.5, -0.081312);
    vec2 cc = vec2(0.0);
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            float w = float((2 - abs(i)) * (2 - abs(j)));
            cc += w * (to_ycc * fetch(uv + vec2(float(i), float(j)) / u_tex_size)).yz;
        }
    cc /= 16.0;
    float y = dot(c, vec3(0.299, 0.587, 0.114));
    return clamp(vec3(y + 1.402 * cc.y, y - 0.344136 * cc.x - 0.714136 * cc.y, y + 1.772 * cc.x), 0.0, 1.0);
}
void main() {
    vec3 c;
    if (u_sharp == 1) c = sharp_bilinear(v_uv);
    else if (u_sharp == 2) c = bicubic(v_uv);
    else if (u_sharp == 3) c = area(v_uv);
    else c = fetch(v_uv);
    if (u_chroma == 1) c = chroma_smoothed(v_uv, c);
    if (u_scanline == 1) {
        float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
        if (gate > 0.0) {
            float p = fract(v_uv.y * u_scanline_lines);
            c *= 1.0 - u_scanline_strength * gate * (1.0 - sin(3.14159265 * p));
        }
    }
    if (u_gamma > 0.0 && u_gamma != 1.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / u_gamma));
    frag = vec4(c, 1.0);
}
)";

// Cross-fades two captures; the change-adaptive mode takes the nearer frame
// where a pixel changes strongly, so moving edges do not ghost.
const char* const kInterpolationFs = R"(#version 330
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform int u_blend_mode;
uniform float u_gamma;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;
in vec2 v_uv;
out vec4 frag;
void main() {
    vec3 a = texture(u_prev, v_uv).rgb;
    vec3 b = texture(u_curr, v_uv).rgb;
    float t = u_alpha;
    if (u_blend_mode == 1) {
        vec3 d = abs(a - b);
        float safe = 1.0 - smoothstep(0.08, 0.20, max(d.r, max(d.g, d.b)));
        t = mix(step(0.5, u_alpha), u_alpha, safe);
    }
    vec3 c = mix(a, b, t);
    if (u_scanline == 1) {
        float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
        if (gate > 0.0) {
            float p = fract(v_uv.y * u_scanline_lines);
            c *= 1.0 - u_scanline_strength * gate * (1.0 - sin(3.14159265 * p));
        }
    }
    if (u_gamma > 0.0 && u_gamma != 1.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / u_gamma));
    frag = vec4(c, 1.0);
}
)";

// Positions in native VRAM pixels; u_shift puts native X on the centre of
// target pixel S*X (the 1/64 added back here), so GL's centre-sampled coverage
// is the console's coverage of integer points.
const char* const kGeometryVs = R"(#version 330
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;
uniform float u_xscale;
uniform float u_xcenter;
uniform float u_zbias;
noperspective out vec2 v_native;
noperspective out vec4 v_col;
smooth out vec3 v_pcol;
flat out int v_dither;
flat out int v_cp;
out float v_3d;

float stretch_x(float x) {
    if (u_xscale < 0.0) {
        float s = -u_xscale;
        float h = u_xhalf / s;
        float l = u_xcenter - h, r = u_xcenter + h;
        if (x < l) return l + (x - l) * s;
        if (x > r) return r + (x - r) * s;
        return x;
    }
    return (x - u_xcenter) * u_xscale + u_xcenter;
}

void main() {
    v_native = a_pos + 1.0 / 64.0;
    float a = a_col.a;
    float m = 0.0, sz = 0.0, zn = 0.0, w = 1.0;
    int dither = 0, cp = 0;
    bool far_code = a < -1.5;
    if (far_code) {
        int bits = int(-a);
        m = float(bits & 1);
        cp = (bits >> 1) & 1;
        dither = (bits >> 2) & 1;
        sz = float(bits & ~7) - 2.0;
    } else if (a < 0.0) {
        zn = 1.0;
    } else {
        float code = floor(a / 2.0);
        m = a - 2.0 * code;
        if (code >= 131072.0) {
            dither = 1;
            code -= 131072.0;
        }
        cp = code >= 65536.0 ? 1 : 0;
        sz = code - 65536.0 * float(cp);
    }
    if (a >= 0.0 || far_code) {
        if (sz > 0.5) {
            zn = 1.0 - 512.0 / (max(sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0), 1.0) + 256.0);
            if (cp != 0) w = sz / 1024.0;
        }
    }
    v_col = vec4(a_col.rgb, m);
    v_pcol = a_col.rgb;
    v_dither = dither;
    v_cp = cp;
    v_3d = ((a >= 0.0 || far_code) && sz > 0.5) ? 1.0 : 0.0;
    float x = stretch_x(a_pos.x);
    float ps = u_shift + 1.0 / 64.0;
    gl_Position = vec4(((x + ps + u_xoff) / u_xhalf - 1.0) * w, ((a_pos.y + ps) / 256.0 - 1.0) * w, zn * w, w);
}
)";

// u_skip_field drops native rows of one parity; a negative value drops none. A nonzero u_bcls
// outputs plain zero, and at 1 it keeps only fragments whose v_3d exceeds 0.999, meaning that the
// contributing vertices carried depth, unless u_badd is set. Dithering indexes the 4x4 table by
// native pixel, or by target pixel when u_dither is 2. A channel of 99 with entry -4 gives
// floor(95 / 8) = 11, with entry 1 it gives floor(100 / 8) = 12. The 0.001 in the undithered path
// stops an exact level such as 96/255 from rounding down to the level below.
const char* const kGeometryFs = R"(#version 330
uniform int u_dither;
uniform int u_accurate;
uniform int u_skip_field;
uniform int u_bcls;
uniform int u_badd;
noperspective in vec2 v_native;
noperspective in vec4 v_col;
smooth in vec3 v_pcol;
flat in int v_dither;
flat in int v_cp;
in float v_3d;
out vec4 frag;

const float kDither[16] = float[16](-4.0, 0.0, -3.0, 1.0, 2.0, -2.0, 3.0, -1.0,
                                    -3.0, 1.0, -4.0, 0.0, 3.0, -1.0, 2.0, -2.0);

void main() {
    if (u_skip_field >= 0 && (int(floor(v_native.y)) & 1) == u_skip_field) discard;
    if (u_bcls != 0) {
        if (u_bcls == 1 && !(v_3d > 0.999 || u_badd != 0)) discard;
        frag = vec4(0.0);
        return;
    }
    vec3 c = v_cp != 0 ? v_pcol : v_col.rgb;
    if (v_dither != 0 && u_dither != 0) {
        ivec2 p = (u_dither == 2 ? ivec2(gl_FragCoord.xy) : ivec2(floor(v_native))) & 3;
        vec3 k = clamp(floor((c * 255.0 + kDither[p.y * 4 + p.x]) / 8.0), 0.0, 31.0);
        c = u_accurate != 0 ? k * (8.0 / 255.0) : k / 31.0;
    } else {
        // Undithered shading keeps the console's 5-bit truncation.
        c = clamp(floor(c * (255.0 / 8.0) + 0.001), 0.0, 31.0) * (8.0 / 255.0);
    }
    frag = vec4(c, v_col.a);
}
)";

// a_col.a holds twice a code: 65536 flags perspective and the rest is depth sz. For 133120 the
// code is 66560, so sz is 1024, w is 1 and, with u_zbias 0, zn is 1 - 512 / 1280 = 0.6. Position
// and depth are multiplied by w, so the divide cancels it and only smooth varyings change; a
// positive a_q overrides sz as the source of w. a_semi 12 splits into semi code 4 and dither flag
// 1. stretch_x and the depth formula match kGeometryVs; changing one alone would misplace textured
// against untextured polygons.
const char* const kTexturedVs = R"(#version 330
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_tpage;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_limits;
layout(location = 8) in float a_semi;
layout(location = 9) in float a_q;
layout(location = 10) in float a_twin;
layout(location = 11) in vec4 a_hd_source;
layout(location = 12) in float a_hd_mode;
layout(location = 13) in float a_filter;
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;
uniform float u_xscale;
uniform float u_xcenter;
uniform float u_zbias;
noperspective out vec2 v_native;
noperspective out vec2 v_uv_lin;
smooth out vec2 v_uv_persp;
noperspective out vec3 v_col_lin;
smooth out vec3 v_col_persp;
flat out ivec4 v_page_clut;
flat out ivec4 v_limits;
flat out ivec4 v_mode;   // colour depth, raw, semi code, dither flag
flat out ivec4 v_flags;  // texture window word, replacement mode, filter word, perspective
flat out vec4 v_hd_source;
flat out int v_cp;
out float v_3d;

float stretch_x(float x) {
    if (u_xscale < 0.0) {
        float s = -u_xscale;
        float h = u_xhalf / s;
        float l = u_xcenter - h, r = u_xcenter + h;
        if (x < l) return l + (x - l) * s;
        if (x > r) return r + (x - r) * s;
        return x;
    }
    return (x - u_xcenter) * u_xscale + u_xcenter;
}

void main() {
    v_native = a_pos + 1.0 / 64.0;
    float w = a_q > 0.0 ? 1.0 / a_q : 1.0;
    float code = a_col.a;
    float sz = 0.0, zn = 0.0;
    int cp = 0;
    if (code >= 2.0) {
        float c = floor(code / 2.0);
        cp = c >= 65536.0 ? 1 : 0;
        sz = c - 65536.0 * float(cp);
    }
    if (sz > 0.5) {
        zn = 1.0 - 512.0 / (max(sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0), 1.0) + 256.0);
        if (a_q <= 0.0 && cp != 0) w = sz / 1024.0;
    }
    v_3d = sz > 0.5 ? 1.0 : 0.0;
    v_cp = cp;
    v_uv_lin = a_uv;
    v_uv_persp = a_uv;
    v_col_lin = a_col.rgb;
    v_col_persp = a_col.rgb;
    v_page_clut = ivec4(a_tpage, a_clut);
    v_limits = ivec4(floor(a_limits + 0.5));
    int semi = int(a_semi);
    v_mode = ivec4(int(a_depth), int(a_raw), semi & 7, semi >> 3);
    v_flags = ivec4(int(a_twin), int(a_hd_mode), int(a_filter), a_q > 0.0 ? 1 : 0);
    v_hd_source = a_hd_source;
    float x = stretch_x(a_pos.x);
    float ps = u_shift + 1.0 / 64.0;
    gl_Position = vec4(((x + ps + u_xoff) / u_xhalf - 1.0) * w, ((a_pos.y + ps) / 256.0 - 1.0) * w, zn * w, w);
}
)";

// VRAM sampling as the console does it: texture page, 4/8-bit CLUTs and
// 15-bit texels, the texture window, the sampling bounds, transparent texel 0
// and each texel's semi-transparency bit; then the optional filters.
const char* const kTexturedFs = R"(#version 330
uniform usampler2D u_vram;
uniform usampler2D u_palette;
uniform sampler2D u_hd_texture;
uniform int u_semipass;
uniform int u_semimode;
uniform int u_maskset;
uniform int u_aniso;
uniform int u_accurate;
uniform int u_dither;
uniform int u_skip_field;
uniform int u_bcls;
uniform float u_shift;
noperspective in vec2 v_native;
noperspective in vec2 v_uv_lin;
smooth in vec2 v_uv_persp;
noperspective in vec3 v_col_lin;
smooth in vec3 v_col_persp;
flat in ivec4 v_page_clut;
flat in ivec4 v_limits;
flat in ivec4 v_mode;
flat in ivec4 v_flags;
flat in vec4 v_hd_source;
flat in int v_cp;
in float v_3d;
out vec4 frag;
out vec4 blend_factor;

const float kDither[16] = float[16](-4.0, 0.0, -3.0, 1.0, 2.0, -2.0, 3.0, -1.0,
                                    -3.0, 1.0, -4.0, 0.0, 3.0, -1.0, 2.0, -2.0);

int tw_mask_x() { return v_flags.x & 31; }
int tw_mask_y() { return (v_flags.x >> 5) & 31; }
int tw_off_x() { return (v_flags.x >> 10) & 31; }
int tw_off_y() { return (v_flags.x >> 15) & 31; }
bool window_on() { return tw_mask_x() != 0 || tw_mask_y() != 0; }

uint vram_at(ivec2 p) {
    p = ivec2(p.x & 1023, p.y & 511);
    ivec2 size = textureSize(u_vram, 0);
    if (p.x >= size.x || p.y >= size.y) return 0u;
    return texelFetch(u_vram, p, 0).r;
}

uint palette_at(ivec2 p) {
    p = ivec2(p.x & 1023, p.y & 511);
    ivec2 size = textureSize(u_palette, 0);
    if (p.x >= size.x || p.y >= size.y) return 0u;
    return texelFetch(u_palette, p, 0).r;
}

uint fetch(ivec2 uv) {
    int u = uv.x & 255, v = uv.y & 255;
    if (window_on()) {
        u = (u & ~(tw_mask_x() * 8)) | ((tw_off_x() & tw_mask_x()) * 8);
        v = (v & ~(tw_mask_y() * 8)) | ((tw_off_y() & tw_mask_y()) * 8);
    } else {
        u = clamp(u, v_limits.x, v_limits.z);
        v = clamp(v, v_limits.y, v_limits.w);
    }
    ivec2 page = v_page_clut.xy, clut = v_page_clut.zw;
    if (v_mode.x == 0) {
        uint w = vram_at(page + ivec2(u >> 2, v));
        uint index = (w >> uint((u & 3) * 4)) & 15u;
        return palette_at(clut + ivec2(int(index), 0));
    }
    if (v_mode.x == 1) {
        uint w = vram_at(page + ivec2(u >> 1, v));
        uint index = (w >> uint((u & 1) * 8)) & 255u;
        return palette_at(clut + ivec2(int(index), 0));
    }
    return vram_at(page + ivec2(u, v));
}

uint fetch_stable(ivec2 p) {
    if (!window_on()) p = clamp(p, v_limits.xy, v_limits.zw);
    return fetch(p);
}

vec3 basis(vec3 k) { return u_accurate != 0 ? k * (8.0 / 255.0) : k / 31.0; }
float unit5() { return u_accurate != 0 ? 8.0 / 255.0 : 1.0 / 31.0; }
vec3 col5(uint t) { return basis(vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u))); }
float stp_of(uint t) { return (t & 0x8000u) != 0u ? 1.0 : 0.0; }

vec4 stable_bilinear(vec2 uv, float s) {
    vec2 p = uv - 0.5;
    vec2 f = fract(p);
    ivec2 b = ivec2(floor(p));
    vec4 sum = vec4(0.0);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            uint t = fetch_stable(b + ivec2(x, y));
            if (t == 0u || stp_of(t) != s) continue;
            float w = (x == 1 ? f.x : 1.0 - f.x) * (y == 1 ? f.y : 1.0 - f.y);
            sum += vec4(col5(t), 1.0) * w;
        }
    }
    return sum;
}

float tex_distance(uint a, uint b) {
    vec3 d = col5(a) - col5(b);
    float r = 48.0 * abs(0.299 * d.r + 0.587 * d.g + 0.114 * d.b) +
              7.0 * abs(-0.169 * d.r - 0.331 * d.g + 0.5 * d.b) +
              6.0 * abs(0.5 * d.r - 0.419 * d.g - 0.081 * d.b);
    if ((a == 0u) != (b == 0u)) r += 64.0;
    return r;
}

vec3 edge_directed(vec2 uv, uint E, vec2 dx, vec2 dy) {
    ivec2 e = ivec2(floor(uv));
    vec2 f = fract(uv);
    ivec2 s = ivec2(f.x < 0.5 ? -1 : 1, f.y < 0.5 ? -1 : 1);
    vec2 l = vec2(s.x > 0 ? f.x : 1.0 - f.x, s.y > 0 ? f.y : 1.0 - f.y);
    vec2 fw = abs(dx) + abs(dy);
    if (max(fw.x, fw.y) >= 0.5) return col5(E);
    uint F = fetch_stable(e + ivec2(s.x, 0));
    uint H = fetch_stable(e + ivec2(0, s.y));
    if (E == F || E == H) return col5(E);
    uint I = fetch_stable(e + ivec2(s.x, s.y));
    uint B = fetch_stable(e + ivec2(0, -s.y));
    uint K = fetch_stable(e + ivec2(s.x, -s.y));
    uint D = fetch_stable(e + ivec2(-s.x, 0));
    uint G = fetch_stable(e + ivec2(-s.x, s.y));
    uint F4 = fetch_stable(e + ivec2(2 * s.x, 0));
    uint I4 = fetch_stable(e + ivec2(2 * s.x, s.y));
    uint H5 = fetch_stable(e + ivec2(0, 2 * s.y));
    uint I5 = fetch_stable(e + ivec2(s.x, 2 * s.y));
    float we = tex_distance(E, K) + tex_distance(E, G) + tex_distance(I, H5) + tex_distance(I, F4) +
               4.0 * tex_distance(H, F);
    float wi = tex_distance(H, D) + tex_distance(H, I5) + tex_distance(F, I4) + tex_distance(F, B) +
               4.0 * tex_distance(E, I);
    if (!(we < wi)) return col5(E);
    uint px = tex_distance(E, F) <= tex_distance(E, H) ? F : H;
    if (px == 0u) return col5(E);
    float w = max(fw.x + fw.y, 0.001);
    float a = clamp((l.x + l.y - 1.5) / w + 0.5, 0.0, 1.0);
    return mix(col5(E), col5(px), a);
}

vec2 hd_coord(vec2 uv) {
    ivec2 p = ivec2(floor(uv)) & 255;
    vec2 f = fract(uv);
    if (window_on()) {
        p.x = (p.x & ~(tw_mask_x() * 8)) | ((tw_off_x() & tw_mask_x()) * 8);
        p.y = (p.y & ~(tw_mask_y() * 8)) | ((tw_off_y() & tw_mask_y()) * 8);
    } else {
        ivec2 q = clamp(p, v_limits.xy, v_limits.zw);
        if (q.x > p.x) f.x = 0.0; else if (q.x < p.x) f.x = 0.999;
        if (q.y > p.y) f.y = 0.0; else if (q.y < p.y) f.y = 0.999;
        p = q;
    }
    return (vec2(p) + f - v_hd_source.xy) / v_hd_source.zw;
}

vec4 hd_nearest(vec2 uv) {
    ivec2 size = textureSize(u_hd_texture, 0);
    ivec2 t = clamp(ivec2(floor(hd_coord(uv) * vec2(size))), ivec2(0), size - 1);
    return texelFetch(u_hd_texture, t, 0);
}

vec4 hd_filtered(vec2 uv, vec2 dx, vec2 dy) {
    vec2 size = vec2(textureSize(u_hd_texture, 0));
    vec2 lo = (vec2(v_limits.xy) - v_hd_source.xy) / v_hd_source.zw + 0.5 / size;
    vec2 hi = (vec2(v_limits.zw) + 1.0 - v_hd_source.xy) / v_hd_source.zw - 0.5 / size;
    vec2 t = clamp((uv - v_hd_source.xy) / v_hd_source.zw, lo, max(lo, hi));
    return textureGrad(u_hd_texture, t, dx / v_hd_source.zw, dy / v_hd_source.zw);
}

void main() {
    // Derivatives first: they need the whole pixel quad, before any discard.
    vec2 uv = v_flags.w != 0 ? v_uv_persp : v_uv_lin;
    vec2 dx = dFdx(uv), dy = dFdy(uv);
    if (u_skip_field >= 0 && (int(floor(v_native.y)) & 1) == u_skip_field) discard;
    float S = 0.5 / (u_shift + 1.0 / 64.0);
    uv += (dx + dy) * S / 64.0;

    int hd_mode = v_flags.y;
    int tex_filter = v_flags.z & 15;
    vec3 rgb;
    float stp;
    if (hd_mode == 5) {
        vec2 hs = vec2(textureSize(u_hd_texture, 0)) / v_hd_source.zw;
        float nx = max(abs(dx.x) * hs.x + abs(dy.x) * hs.x, max(abs(dx.y) * hs.y + abs(dy.y) * hs.y, 1.0));
        int n = clamp(int(ceil(nx)), 1, 4);
        vec3 sum = vec3(0.0);
        int hits = 0;
        stp = 0.0;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                vec2 o = dx * ((float(i) + 0.5) / float(n) - 0.5) + dy * ((float(j) + 0.5) / float(n) - 0.5);
                vec4 h = hd_nearest(uv + o);
                if (h.a < 0.5) continue;
                uint t = palette_at(v_page_clut.zw + ivec2(int(floor(h.r * 255.0 + 0.5)), 0));
                if (t == 0u) continue;
                if (hits == 0) stp = stp_of(t);
                sum += col5(t);
                ++hits;
            }
        }
        if (hits * 2 < n * n) discard;
        rgb = sum / float(hits);
    } else if (hd_mode != 0) {
        vec4 hd = (tex_filter != 0 && !window_on() && uv.x >= 0.0 && uv.x < 256.0 && uv.y >= 0.0 && uv.y < 256.0)
                      ? hd_filtered(uv, dx, dy) : hd_nearest(uv);
        rgb = hd.rgb;
        if (hd_mode == 1) {
            if (hd.a == 0.0) discard;
            uint t = fetch(ivec2(floor(uv)));
            if (t == 0u) discard;
            stp = stp_of(t);
        } else if (hd_mode == 2) {
            if (hd.a < 128.0 / 255.0) discard;
            stp = 0.0;
        } else if (hd_mode == 4) {
            if (hd.a == 0.0) discard;
            stp = hd.a < 1.0 ? 1.0 : 0.0;
        } else {
            stp = hd.a <= 242.0 / 255.0 ? 1.0 : 0.0;
            if (hd == vec4(0.0) || (stp == 0.0 && rgb == vec3(0.0))) discard;
        }
    } else if (tex_filter == 0) {
        uint t = fetch(ivec2(floor(uv)));
        if (t == 0u) discard;
        rgb = col5(t);
        stp = stp_of(t);
    } else if (tex_filter == 3) {
        uint t = fetch_stable(ivec2(floor(uv)));
        if (t == 0u) discard;
        stp = stp_of(t);
        rgb = edge_directed(uv, t, dx, dy);
    } else if (tex_filter == 2) {
        vec2 suv = uv + u_shift;
        uint t = fetch_stable(ivec2(floor(suv)));
        if (t == 0u) discard;
        stp = stp_of(t);
        float lx = length(dx), ly = length(dy);
        vec2 sdx = dx * min(1.0, 8.0 / max(lx, 0.001));
        vec2 sdy = dy * min(1.0, 8.0 / max(ly, 0.001));
        int nx = clamp(int(ceil(lx)), 1, 4), ny = clamp(int(ceil(ly)), 1, 4);
        vec4 sum = vec4(0.0);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                sum += stable_bilinear(suv + sdx * ((float(x) + 0.5) / float(nx) - 0.5) +
                                           sdy * ((float(y) + 0.5) / float(ny) - 0.5), stp);
        rgb = sum.a > 0.00001 ? sum.rgb / sum.a : col5(t);
    } else {
        vec2 buv = uv + u_shift;
        ivec2 i = ivec2(floor(buv));
        vec2 f = buv - vec2(i) - 0.5;
        ivec2 s = ivec2(f.x < 0.0 ? -1 : 1, f.y < 0.0 ? -1 : 1);
        f = abs(f);
        uint c00 = fetch(i);
        if (c00 == 0u) discard;
        uint c10 = fetch(i + ivec2(s.x, 0));
        uint c01 = fetch(i + ivec2(0, s.y));
        uint c11 = fetch(i + s);
        vec4 w = vec4((1.0 - f.x) * (1.0 - f.y), f.x * (1.0 - f.y), (1.0 - f.x) * f.y, f.x * f.y);
        w *= vec4(c00 != 0u ? 1.0 : 0.0, c10 != 0u ? 1.0 : 0.0, c01 != 0u ? 1.0 : 0.0, c11 != 0u ? 1.0 : 0.0);
        float sw = w.x + w.y + w.z + w.w;
        rgb = (col5(c00) * w.x + col5(c10) * w.y + col5(c01) * w.z + col5(c11) * w.w) / sw;
        stp = (stp_of(c00) * w.x + stp_of(c10) * w.y + stp_of(c01) * w.z + stp_of(c11) * w.w) / sw >= 0.5 ? 1.0 : 0.0;
    }

    if ((v_flags.z & 16) != 0 && hd_mode == 0) {
        float lx = length(dx), ly = length(dy);
        vec2 a = lx >= ly ? dx : dy;
        float major = max(lx, ly), minor = max(min(lx, ly), 1.0);
        if (major > 1.0) {
            int n = clamp(int(ceil(major / minor)), 1, max(u_aniso, 1));
            float box = max(minor, major / float(n));
            int k = clamp(int(ceil(box)), 1, 8);
            while (k > 1 && n * k * k > 64) --k;
            vec2 bx = lx < 1e-6 ? vec2(box, 0.0) : normalize(dx) * box;
            vec2 by = ly < 1e-6 ? vec2(0.0, box) : normalize(dy) * box;
            vec3 sum = vec3(0.0);
            int hits = 0;
            for (int t = 0; t < n; ++t) {
                vec2 c = uv + a * ((float(t) + 0.5) / float(n) - 0.5);
                for (int j = 0; j < k; ++j) {
                    for (int i = 0; i < k; ++i) {
                        vec2 o = bx * ((float(i) + 0.5) / float(k) - 0.5) + by * ((float(j) + 0.5) / float(k) - 0.5);
                        uint tx = fetch_stable(ivec2(floor(c + o)));
                        if (tx == 0u || stp_of(tx) != stp) continue;
                        sum += col5(tx);
                        ++hits;
                    }
                }
            }
            if (hits > 0) rgb = sum / float(hits);
        }
    }

    int semi = v_mode.z;
    if (u_bcls != 0) {
        if (u_bcls == 1 && !(v_3d > 0.999 || ((semi == 2 || semi == 4) && stp == 1.0))) discard;
        if (u_bcls == 2 && semi != 0 && stp == 1.0) discard;
        frag = vec4(0.0);
        blend_factor = vec4(0.0);
        return;
    }
    if (u_semipass == 1 && stp == 1.0) discard;
    if (u_semipass == 2 && stp == 0.0) discard;

    bool dithered = v_mode.w != 0 && u_dither != 0;
    if (v_mode.y == 0) {
        vec3 c = v_cp != 0 ? v_col_persp : v_col_lin;
        vec3 product = rgb * c * (255.0 / 128.0);
        if (dithered) {
            rgb = clamp(product, 0.0, 1.0);
        } else {
            // Without dithering the console truncates the product to 5 bits.
            rgb = clamp(floor(product / unit5() + 0.001), 0.0, 31.0) * unit5();
        }
    }
    if (dithered) {
        ivec2 p = (u_dither == 2 ? ivec2(gl_FragCoord.xy) : ivec2(floor(v_native))) & 3;
        rgb = basis(clamp(floor((rgb * 255.0 + kDither[p.y * 4 + p.x]) / 8.0), 0.0, 31.0));
    }
    float factor = 0.0;
    if (u_semimode == 4 && semi != 0 && stp == 1.0) {
        factor = semi == 1 ? 0.5 : 1.0;
        if (semi == 1) rgb *= 0.5;
        if (semi == 4) rgb *= 0.25;
    }
    frag = vec4(rgb, (stp == 1.0 || u_maskset == 1) ? 1.0 : 0.0);
    blend_factor = vec4(0.0, 0.0, 0.0, factor);
}
)";

// Rectangle copies in native VRAM pixels (no 1/64 added back: the quad's
// edges fall between target pixel centres).
const char* const kBlitVs = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() {
    gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

// Maps a horizontal window of VRAM, 2 * u_xhalf native pixels wide, onto the target, while Y still
// spans 512 rows. With u_xoff -320 and u_xhalf 160, X 320 lands on -1 and X 640 on +1, before the
// small u_shift. With u_xoff 0 and u_xhalf 512 it gives the same result as kBlitVs. The offset and
// half width have the same meaning as in the polygon vertex shaders, so copies and polygons line
// up in one window, but there is no stretch_x here: a copy keeps its native X.
const char* const kWindowBlitVs = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;
void main() {
    gl_Position = vec4((a_pos.x + u_shift + u_xoff) / u_xhalf - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

// Integer division repeats each source texel over a u_src_div square: with a divisor of 4, target
// columns 8 to 11 all read column 2 plus u_src_off.x. The offset is added after dividing, so it
// counts source texels, and max keeps a divisor of 0 from dividing by zero. u_stp_pass 1 keeps
// texels with the mask bit clear and 2 keeps those with it set, so the two passes together cover
// each texel once; another value copies both kinds. u_maskset forces the written bit on, but the
// pass test still looks at the source bit.
const char* const kBlitFs = R"(#version 330
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy) / max(u_src_div, 1) + u_src_off;
    vec4 c = texelFetch(u_src, p, 0);
    bool mask = c.a >= 0.5;
    if (u_stp_pass == 1 && mask) discard;
    if (u_stp_pass == 2 && !mask) discard;
    frag = vec4(c.rgb, (mask || u_maskset != 0) ? 1.0 : 0.0);
}
)";

// Reads one texel per native pixel, at the pixel's coordinate times u_scale, with no averaging, so
// the other texels of the scaled block have no influence. Rounding to 8 bits before the shift
// recovers the level k from both encodings used by the polygon shaders: level 31 may be stored as
// 248/255 or as 1.0, and 248 >> 3 and 255 >> 3 are both 31. Red 1.0, green 0, blue 8/255 and alpha
// 1 pack to 0x841F. The output is an unsigned integer, so the colour attachment must have an
// unsigned integer format.
const char* const kPackFs = R"(#version 330
uniform sampler2D u_hr;
uniform int u_scale;
out uint frag;
void main() {
    vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
    uvec3 k = uvec3(c.rgb * 255.0 + 0.5) >> 3u;
    frag = k.r | (k.g << 5u) | (k.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";

// Turns alpha into stencil coverage: a discarded fragment never reaches the stencil update, so
// only texels with alpha of at least 0.5 trigger the caller's stencil operation. The zero colour
// is a placeholder, and the caller has to mask colour writes or it would erase the picture. u_off
// is the tile's origin in the target and is subtracted because the copied tile starts at texel 0,0
// of u_src: with an offset of (2048, 0), target pixel (2050, 10) reads texel (2, 10).
const char* const kStencilFs = R"(#version 330
uniform sampler2D u_src;
uniform ivec2 u_off;
out vec4 frag;
void main() {
    vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0);
    if (c.a < 0.5) discard;
    frag = vec4(0.0);
}
)";

}  // namespace glr::shaders
