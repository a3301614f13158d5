#version 450
// Packs the scaled colour image back into 16-bit words of the raw mirror.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, r16ui) uniform writeonly uimage2D dst;
layout(push_constant) uniform Push {
    int scale;
    int ox;
    int oy;
} pc;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy) + ivec2(pc.ox, pc.oy);
    if (p.x >= 1024 || p.y >= 512) return;
    vec4 c = texelFetch(src, p * pc.scale, 0);
    uvec3 q = uvec3(floor(c.rgb * 255.0 + 0.5)) >> 3;
    uint w = q.r | (q.g << 5) | (q.b << 10) | (c.a >= 0.5 ? 0x8000u : 0u);
    imageStore(dst, p, uvec4(w, 0u, 0u, 0u));
}
