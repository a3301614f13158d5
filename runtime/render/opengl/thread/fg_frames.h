#pragma once
// The captured real frames that frame generation works from, shared by the
// stage on the render thread and the two renderers of generated frames.
#include <cstdint>

#include "runtime/render/opengl/thread/fg_camfit.h"
#include "runtime/render/opengl/thread/fg_pacing.h"

namespace fgr {

constexpr int32_t kLists = 4;
constexpr int32_t kStateWords = 27;

struct DisplayRecord {
    int32_t valid = 0, wide = 0, x = 0, y = 0, width = 0, height = 0, wide_w = 0, wide_off = 0, scale = 0;
};

// One guest frame: its recorded commands (8-byte header, payload padded to 4
// bytes), the draw state when it began, its primitives and the map from
// command index to primitive index.
struct CaptureList {
    uint8_t* bytes = nullptr;
    uint64_t used = 0, capacity = 0;
    uint32_t* offsets = nullptr;
    uint32_t count = 0, offsets_capacity = 0;
    int32_t state[kStateWords] = {};
    int32_t valid = 0;
    DisplayRecord display;
    FgPrimList prims{};
    int32_t* prim_of = nullptr;  // primitive index per command, -1 for none
    uint32_t prim_of_capacity = 0;
    // No VRAM write, upload or copy reached the frame's buffer after its
    // leading fills, so those fills are all that lies under its primitives:
    // a generated frame may draw them again (or move them as a backdrop)
    // without losing a picture the commands do not hold.
    int32_t plain_backdrop = 1;
};

struct Command {
    int16_t opcode;
    uint16_t flags;
    uint32_t bytes;
    const int32_t* words;
};

inline Command command_at(const CaptureList& l, uint32_t i)
{
    const uint8_t* at = l.bytes + l.offsets[i];
    uint64_t tag;
    __builtin_memcpy(&tag, at, 8);
    return Command{int16_t(uint16_t(tag)), uint16_t(tag >> 16), uint32_t(tag >> 32),
                   reinterpret_cast<const int32_t*>(at + 8)};
}

// The fit of the running sequence, read by both renderers.
struct FitView {
    const FgCamFit* fit;
    const FgVert* verts;  // one per vertex of the newer list (its fit's second list)
    uint32_t vert_count;
};

// Loads a frame's captured draw state into the renderer.
void fg_state_apply(const int32_t state[kStateWords], int32_t wide_current);
// Draws the newer frame's commands again, triangles placed at fraction t of
// the fit. Over a reprojected picture (objects only) just the HUD elements and
// the small moving objects are drawn, at their own interpolated places.
void fg_replay(const CaptureList* older, const CaptureList& newer, const FitView& fit, uint32_t wide_target, double t,
               bool objects_only = false);
// Shows a generated picture in the window as the real present of the frame
// would: the wide surface's texture for a wide frame, else the renderer's
// high-resolution picture, with the frame's present mode and 4:3 switch.
void fg_compose(const CaptureList& frame, int32_t wide_slot, uint32_t wide_tex, int32_t smooth, int32_t fit_4_3);
// How far placed geometry moved inward from each view's draw area in the last
// replay: left, top, right, bottom for each of four views.
const float* fg_replay_margins();

// Where placed geometry moved inward from a view's edge, a generated picture
// would show what lay under it; the real picture's strip along that edge is
// copied in instead. Columns are the views' (shifted on a wide surface) from
// base_x on, clipped to width and rows.
struct EdgeTarget {
    uint32_t src, dst;
    int32_t base_x, y, shift, width, rows;
};
void fg_fill_edges(const FgCamFit& fit, const float* margins, const EdgeTarget& target, int32_t scale);

// The reprojection renderer. Its GLSL sources (depth, warp and resolve; vertex
// then fragment stage each), numbered 0..5.
const char* rp_shader_source(int32_t i);
float rp_pz_scale(const CaptureList& frame);
int32_t rp_is_car(const FgPrimList& prims, const FitView& fit, uint32_t index);
int32_t rp_push_quad(float x0, float y0, float x1, float y1);
// The vertices a depth-id image is drawn from, five floats each (x, y in
// pixels of the 2w x 2h image, inverse depth, class, view): the newer frame's
// primitives classified against the fit (the older frame, when given, for HUD
// matching and the extra pinned primitives), or with older_frame set the
// older frame's, its vertices looked up among the newer frame's. 0 when the
// older frame cannot be used. Valid until the next call.
int32_t rp_depth_vertices(const CaptureList& newer, const CaptureList* older, const FitView& fit, float ox,
                          bool older_frame, const float** vertices, uint32_t* count);
// The HUD-match flags of the last newer-frame depth build, one per primitive.
const uint8_t* rp_hud_flags(uint32_t* count);
// Builds the programs once; 0 when they cannot be built.
int32_t rp_resources(FgCost* cost);
// Keeps the displayed picture of a real frame (guest rectangle at the scale);
// 1 when its surface had to be made anew.
int32_t rp_capture(int32_t frame, uint32_t src_fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t scale);
// Warps the newer frame's kept picture to phase t into the target's rectangle;
// 0 (and a counted fallback) when it cannot.
int32_t fg_reproject(const CaptureList& newer, int32_t newer_index, const CaptureList* older, int32_t older_index,
                     const FitView& fit, uint32_t target, int32_t x, int32_t y, int32_t w, int32_t h, double t,
                     float ox, int32_t scale, uint64_t flips);

// Copies a w x h colour rectangle between framebuffers, nearest, scissor off;
// leaves both framebuffer bindings at 0.
void fg_blit2(uint32_t src, uint32_t dst, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);

// Counters of the reprojection renderer for the frame-generation report.
struct RpCounters {
    uint64_t frames = 0, fallback = 0, older_frames = 0;
    float pzs_last = 1;
    uint32_t zn = 0;
    double t_z = 0, t_w = 0;
};
RpCounters& rp_counters();

}  // namespace fgr
