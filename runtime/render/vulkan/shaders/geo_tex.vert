#version 450
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 col;
layout(location = 3) in vec2 page;
layout(location = 4) in vec2 clut;
layout(location = 5) in float depth;
layout(location = 6) in float raw;
layout(location = 7) in vec4 clampr;
layout(location = 8) in float w;
layout(push_constant) uniform Push {
    float bias;
    float shift;
    float half_w;
    int pass;
    int set_mask;
    int filt;
    layout(offset = 32) ivec4 tw;
} pc;
layout(location = 0) noperspective out vec2 v_uv;
layout(location = 1) out vec2 v_uv_p;
layout(location = 2) noperspective out vec4 v_col;
layout(location = 3) flat out ivec4 v_page_clut;
layout(location = 4) flat out ivec4 v_depth_raw_persp;
layout(location = 5) flat out ivec4 v_clamp;
void main()
{
    vec2 xy = vec2((pos.x + pc.bias + pc.shift) / pc.half_w - 1.0, (pos.y + pc.bias) / 256.0 - 1.0);
    if (w > 0.0) {
        float k = 1.0 / w;
        gl_Position = vec4(xy * k, 0.0, k);
    } else {
        gl_Position = vec4(xy, 0.0, 1.0);
    }
    v_uv = uv;
    v_uv_p = uv;
    v_col = col;
    v_page_clut = ivec4(int(page.x + 0.5), int(page.y + 0.5), int(clut.x + 0.5), int(clut.y + 0.5));
    v_depth_raw_persp = ivec4(int(depth + 0.5), int(raw + 0.5), w > 0.0 ? 1 : 0, 0);
    v_clamp = ivec4(floor(clampr + 0.5));
}
