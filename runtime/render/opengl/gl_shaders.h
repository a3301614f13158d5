/*
 * Declares the shader source strings as external constants, so that including files share the one
 * definition of each.
 */
#pragma once
// GLSL sources of the renderer's programs.

namespace glr::shaders {

extern const char* const kFullscreenVs;
// Modes 1 to 3 of u_sharp expect linear filtering on u_tex. Sharp bilinear at scale 4 keeps a flat
// band of 0.375 texel either side of the centre and blends only beyond it. Bicubic merges the two
// middle weights into one fetch between texels, so nine fetches replace sixteen; nearest filtering
// would break that. Area mode at scale 0.25 spans 4 texels with two samples per axis, at -1 and +1
// texel.
extern const char* const kPresentFs;
extern const char* const kInterpolationFs;
// The sign and size of a_col.a select the vertex encoding. From 0 up, the lowest bit is the mask
// and half the rest is a code with depth, 65536 for perspective and 131072 for dither. Small
// negatives down to -1.5 put the vertex at depth 1. Below that, the low three bits of -a are mask,
// perspective and dither, and depth is the remainder less 2: -1030 gives mask 0, both flags set
// and depth 1022.
extern const char* const kGeometryVs;
extern const char* const kGeometryFs;
extern const char* const kTexturedVs;
// A texel word of 0 is transparent and is not drawn. In 4-bit mode u = 6 reads the VRAM word at
// page offset 1 and shifts by 8 to reach its index. A window with mask 1 and offset 1 turns u = 5
// into 13. A vertex colour of 128 leaves the texel's brightness unchanged. u_semipass 1 draws
// texels whose top bit is clear and 2 those with it set. frag and blend_factor have no layout
// qualifiers, so a caller that needs particular output indices must bind them before linking.
extern const char* const kTexturedFs;
extern const char* const kBlitVs;
extern const char* const kWindowBlitVs;
extern const char* const kBlitFs;
extern const char* const kPackFs;
extern const char* const kStencilFs;

}  // namespace glr::shaders
