#version 450
layout(set = 0, binding = 0) uniform sampler2D src;
layout(push_constant) uniform Push {
    vec4 st;
} pc;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o;
void main()
{
    o = vec4(texture(src, mix(pc.st.xy, pc.st.zw, v_uv)).rgb, 1.0);
}
