#version 450
// Colours stay on the 5-bit lattice (c * 8 / 255) so that blending and the
// pack pass reproduce the console's integer results.
layout(location = 0) noperspective in vec4 v_col;
layout(location = 0) out vec4 o;
void main()
{
    vec3 c5 = floor(v_col.rgb * (255.0 / 8.0) + 1.0 / 64.0);
    o = vec4(min(c5, vec3(31.0)) * (8.0 / 255.0), v_col.a);
}
