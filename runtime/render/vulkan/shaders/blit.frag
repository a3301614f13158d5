#version 450
layout(set = 0, binding = 0) uniform sampler2D src;
layout(push_constant) uniform Push {
    float bias;
    int mask_mode;
    int force_mask;
    int divisor;
    ivec2 src_off;
    layout(offset = 32) ivec4 dst;
} pc;
layout(location = 0) out vec4 o;
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) / pc.divisor + pc.src_off;
    vec4 t = texelFetch(src, p, 0);
    bool masked = t.a >= 0.5;
    if (pc.mask_mode == 1 && masked) discard;
    if (pc.mask_mode == 2 && !masked) discard;
    o = vec4(t.rgb, (masked || pc.force_mask != 0) ? 1.0 : 0.0);
}
