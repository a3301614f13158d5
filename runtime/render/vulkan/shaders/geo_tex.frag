#version 450
// Texture page, palette, window, transparency and modulation rules, reading
// the raw 16-bit VRAM mirror.
layout(set = 0, binding = 0) uniform usampler2D raw_vram;
layout(push_constant) uniform Push {
    float bias;
    float shift;
    float half_w;
    int pass;
    int set_mask;
    int filt;
    layout(offset = 32) ivec4 tw;
} pc;
layout(location = 0) noperspective in vec2 v_uv;
layout(location = 1) in vec2 v_uv_p;
layout(location = 2) noperspective in vec4 v_col;
layout(location = 3) flat in ivec4 v_page_clut;
layout(location = 4) flat in ivec4 v_depth_raw_persp;
layout(location = 5) flat in ivec4 v_clamp;
layout(location = 0) out vec4 o;

uint word_at(int x, int y)
{
    return texelFetch(raw_vram, ivec2(x & 1023, y & 511), 0).r;
}

uint texel(int iu, int iv)
{
    int u = iu & 255;
    int v = iv & 255;
    if ((pc.tw.x | pc.tw.y) != 0) {
        u = (u & ~(pc.tw.x * 8)) | ((pc.tw.z & pc.tw.x) * 8);
        v = (v & ~(pc.tw.y * 8)) | ((pc.tw.w & pc.tw.y) * 8);
    } else {
        u = clamp(u, v_clamp.x, v_clamp.z);
        v = clamp(v, v_clamp.y, v_clamp.w);
    }
    int px = v_page_clut.x, py = v_page_clut.y;
    int depth = v_depth_raw_persp.x;
    if (depth == 0) {
        uint w = word_at(px + (u >> 2), py + v);
        int index = int((w >> uint((u & 3) * 4)) & 15u);
        return word_at(v_page_clut.z + index, v_page_clut.w);
    }
    if (depth == 1) {
        uint w = word_at(px + (u >> 1), py + v);
        int index = int((w >> uint((u & 1) * 8)) & 255u);
        return word_at(v_page_clut.z + index, v_page_clut.w);
    }
    return word_at(px + u, py + v);
}

vec3 channels(uint t)
{
    return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u));
}

void main()
{
    vec2 uv = v_depth_raw_persp.z != 0 ? v_uv_p : v_uv;
    vec3 c;
    float stp;
    if (pc.filt == 0) {
        uint t = texel(int(floor(uv.x)), int(floor(uv.y)));
        if (t == 0u) discard;
        c = channels(t);
        stp = float(t >> 15);
    } else {
        vec2 q = uv + vec2(pc.bias);
        ivec2 i = ivec2(floor(q));
        vec2 f = q - vec2(i) - 0.5;
        ivec2 s = ivec2(f.x < 0.0 ? -1 : 1, f.y < 0.0 ? -1 : 1);
        vec2 a = abs(f);
        uint t0 = texel(i.x, i.y);
        if (t0 == 0u) discard;
        uint t[4] = uint[4](t0, texel(i.x + s.x, i.y), texel(i.x, i.y + s.y), texel(i.x + s.x, i.y + s.y));
        float wt[4] = float[4]((1.0 - a.x) * (1.0 - a.y), a.x * (1.0 - a.y), (1.0 - a.x) * a.y, a.x * a.y);
        vec3 sum = vec3(0.0);
        float sw = 0.0, sstp = 0.0;
        for (int k = 0; k < 4; ++k) {
            if (t[k] == 0u) continue;
            sum += channels(t[k]) * wt[k];
            sstp += float(t[k] >> 15) * wt[k];
            sw += wt[k];
        }
        c = floor(sum / sw + 0.5);
        stp = (sstp / sw) >= 0.5 ? 1.0 : 0.0;
    }
    if (pc.pass == 1 && stp >= 0.5) discard;
    if (pc.pass == 2 && stp < 0.5) discard;
    if (v_depth_raw_persp.y == 0) {
        // Modulation 128 leaves the texel as it is: (texel * colour) >> 7, saturating.
        vec3 m = floor(v_col.rgb * 255.0 + 0.5);
        c = min(floor(c * m / 128.0), vec3(31.0));
    }
    o = vec4(c * (8.0 / 255.0), (stp >= 0.5 || pc.set_mask != 0) ? 1.0 : 0.0);
}
