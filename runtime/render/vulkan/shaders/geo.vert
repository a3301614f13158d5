#version 450
// Untextured geometry in native VRAM coordinates; colour carries the mask bit in alpha.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 col;
layout(push_constant) uniform Push {
    float bias;
    float shift;
    float half_w;
} pc;
layout(location = 0) noperspective out vec4 v_col;
void main()
{
    gl_Position = vec4((pos.x + pc.bias + pc.shift) / pc.half_w - 1.0, (pos.y + pc.bias) / 256.0 - 1.0, 0.0, 1.0);
    v_col = col;
}
