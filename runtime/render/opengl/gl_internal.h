#pragma once
// The renderer's file-level state and the operations its files share. One
// thread at a time runs all of it: the one that holds the GL context.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/render/opengl/gl_api.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_thread.h"

namespace platform {
struct GlContext;
}

namespace glr {

constexpr int32_t kVramW = 1024;
constexpr int32_t kVramH = 512;
constexpr uint16_t kMaskBit = 0x8000;

constexpr int32_t kGeomFloats = 6;  // x, y, r, g, b, code
constexpr int32_t kTexFloats = 27;
constexpr int32_t kFlatVertexCap = 10920;
constexpr int32_t kTexVertexCap = 8190;
constexpr int32_t kBatchTriangleLimit = 8187;  // a triangle is appended only below this fill
constexpr int32_t kHiresLineCap = 1365;
constexpr int32_t kUploadQueueCap = 16;
constexpr int32_t kCoherenceRing = 65536;
constexpr int32_t kMaxTiles = 4;

// Settings that outlive the context: setters store them before it exists.
struct Settings {
    int32_t requested_scale = 1;
    int32_t tex_filter = 0;
    int32_t tex_lod = 0, anisotropy = 1;
    int32_t accurate = 1;
    int32_t dither_mode = 1;
    int32_t texwin_batching = 0;
    int32_t wide_fast = 1;
    int32_t wide_queue = -1;  // PSX_GL_WIDE_QUEUE, read at the first flush that needs it
    int32_t cpu_auth_dual = 0;
    int32_t swap_interval = 1;
    int32_t aspect_num = 4, aspect_den = 3;
    float gamma = 1.0f;
    int32_t scanlines = 0;
    float scanline_strength = 0.5f;
    int32_t fmv_filter = 0;  // 0 nearest, 1 bilinear, 2 sharp bilinear, 3 bicubic
    int32_t fmv_chroma = 0;
    uint64_t fmv_chroma_frames = 0;
    int32_t present_d24 = 0;  // the display shows 24-bit colour this VBlank
};

struct GlViewport {
    int32_t x, y, w, h;  // window pixels, origin bottom left
};

constexpr int32_t kPresentRing = 4096;

// What the last presents were, for the skip rule and the debug server.
struct Presentation {
    int32_t last_path = -1;
    int32_t last_x = 0, last_y = 0, last_w = 0, last_h = 0;
    // The last VRAM present's rectangle relative to the display origin (offset,
    // size); passes capture that part of their rectangle.
    int32_t crop_x = 0, crop_y = 0, crop_w = 0, crop_h = 0;
    std::vector<GlPresentRecord> ring = std::vector<GlPresentRecord>(kPresentRing);
    uint64_t seq = 0;
};

// The swap and what is kept around it: the held frame, the on-screen image
// texture, the bezel and the slow-swap rule.
struct Swap {
    GLuint osd_tex = 0;
    int32_t osd_w = 0, osd_h = 0;
    GLuint hold_tex = 0, hold_fbo = 0;
    int32_t hold_w = 0, hold_h = 0;
    int32_t held_kind = 0;  // 0 none, 1 a window capture (bottom-up), 2 a blending capture (top-down)
    GLuint held_tex = 0;
    int32_t held_w = 0, held_h = 0, held_force_4_3 = 0, held_linear = 0;
    uint64_t last_swap_ticks = 0;
    uint64_t last_swap_end = 0;
    uint64_t gap_hist[64] = {};
    int32_t present_thread_on = 0, present_thread_slots = 2;
    GLuint bezel_tex = 0;
    uint64_t (*clock)(void) = nullptr;
    uint64_t clock_freq = 0;
    int32_t (*set_interval)(int32_t) = nullptr;
    int32_t slow_swaps = 0;
    bool vsync_disabled = false;
    uint32_t interval_generation = 0;
};

// A stereo or local pair made by render passes: each eye's texture and the
// displayed rectangle it shows.
struct StereoPair {
    GLuint left_tex = 0, right_tex = 0;
    GLuint left_fbo = 0, right_fbo = 0;
    int32_t left_w = 0, left_h = 0, right_w = 0, right_h = 0;
    int32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;
    int32_t eye_mask = 0;  // bit 0 left captured, bit 1 right
    uint64_t pair_id = 0;
    uint64_t stamp = 0;  // guest cycles at publish
    int32_t view[2][3] = {};
};
struct Stereo {
    StereoPair pair[2];
    int32_t current = 0;
    int32_t mode = 0;  // 0 off, 2 local pair, else stereo
    int32_t valid = 0;
    uint64_t presents = 0;
};

// A replacement movie frame offered for a 24-bit picture.
struct FmvHdFrame {
    const uint8_t* rgba = nullptr;
    int32_t width = 0, height = 0;
    uint64_t serial = 0;
};

// The console's GPU state as the GL side keeps it.
struct GpuState {
    uint16_t* vram = nullptr;  // the CPU copy, shared with the software rasteriser
    int32_t semi_enabled = 0, semi_mode = 0;
    int32_t mask_set = 0, mask_check = 0;
    int32_t tw_mask_x = 0, tw_mask_y = 0, tw_off_x = 0, tw_off_y = 0;
    int32_t mod_r = 128, mod_g = 128, mod_b = 128, mod_raw = 0;
    int32_t dither_bit = 0;
    int32_t skip_field = -1;
    int32_t area_x1 = 0, area_y1 = 0, area_x2 = kVramW - 1, area_y2 = kVramH - 1;
    int32_t off_x = 0, off_y = 0;
    // Per-triangle precision inputs; each holds for the next triangle only.
    int32_t pc_valid = 0, pq_valid = 0, pz_valid = 0, projected_uv_valid = 0;
    float pc_x[3] = {}, pc_y[3] = {}, pq[3] = {}, pz[3] = {};
    float projected_u[3] = {}, projected_v[3] = {};
    int32_t prim_rect = 0, prim_shaded = 0;
};

struct GeometryProgram {
    GLuint id = 0;
    GLint u_shift = -1, u_xoff = -1, u_xhalf = -1, u_xscale = -1, u_xcenter = -1, u_zbias = -1, u_dither = -1,
          u_accurate = -1, u_skip_field = -1, u_bcls = -1, u_badd = -1;
};
struct TexturedProgram {
    GLuint id = 0;
    GLint u_vram = -1, u_palette = -1, u_hd_texture = -1, u_semipass = -1, u_semimode = -1, u_maskset = -1,
          u_aniso = -1, u_accurate = -1, u_dither = -1, u_skip_field = -1, u_bcls = -1, u_shift = -1, u_xoff = -1,
          u_xhalf = -1, u_xscale = -1, u_xcenter = -1, u_zbias = -1;
};
struct BlitProgram {
    GLuint id = 0;
    GLint u_src = -1, u_stp_pass = -1, u_maskset = -1, u_src_div = -1, u_src_off = -1, u_shift = -1, u_xoff = -1,
          u_xhalf = -1;
};
struct PackProgram {
    GLuint id = 0;
    GLint u_hr = -1, u_scale = -1;
};
struct StencilProgram {
    GLuint id = 0;
    GLint u_src = -1, u_off = -1;
};
struct PresentProgram {
    GLuint id = 0;
    GLint u_tex = -1, u_uv_rect = -1, u_tex_size = -1, u_sharp_scale = -1, u_sharp = -1, u_gamma = -1, u_chroma = -1,
          u_scanline = -1, u_scanline_strength = -1, u_scanline_lines = -1, u_scanline_scale = -1;
};
struct InterpolationProgram {
    GLuint id = 0;
    GLint u_prev = -1, u_curr = -1, u_alpha = -1, u_uv_rect = -1, u_blend_mode = -1, u_gamma = -1, u_scanline = -1,
          u_scanline_strength = -1, u_scanline_lines = -1, u_scanline_scale = -1;
};

// A hi-res window tile: VRAM columns [x0, x1) at the output scale.
struct Tile {
    int32_t x0 = 0, x1 = 0;
    GLuint tex = 0, fbo = 0, rb = 0;
};

// A batch queued for replay into the hi-res window tiles.
struct QueueEntry {
    uint8_t kind;  // 1 textured, 2 untextured
    int8_t cls;
    uint8_t mask_set, mask_check;
    GLuint vram_tex, palette_tex, hd_tex;
    int32_t area_x1, area_y1, area_x2, area_y2;
    uint64_t first;  // in floats
    int32_t count;
    GLuint wide_fbo;
    int32_t wide_xoff;
    float stretch, centre;
    int32_t sc_x, sc_y, sc_w, sc_h;
    uint8_t depth;
};

struct FlatBatch {
    std::vector<float> v = std::vector<float>(size_t(kFlatVertexCap) * kGeomFloats);
    int32_t n = 0;
    bool lines = false;  // native GL lines
    int32_t semi = -1, mask_set = 0, gate = 0, depth = 0, b3d = 0;
    // Hi-res window lines: two end vertices each, and the batch index of the line's quad.
    std::vector<float> hr_lines = std::vector<float>(size_t(kHiresLineCap) * 2 * kGeomFloats);
    std::vector<int32_t> hr_line_at = std::vector<int32_t>(kHiresLineCap);
    int32_t hr_line_n = 0;
};

struct TexBatch {
    std::vector<float> v = std::vector<float>(size_t(kTexVertexCap) * kTexFloats);
    int32_t n = 0;
    GLuint bank_tex = 0, hd_tex = 0;
    int32_t live_clut = 0;
    int32_t cls = -1, mask_set = 0, filter = 0, gate = 0, depth = 0, b3d = 0;
    uint32_t twin = 0;
};

struct BatchSite {
    uint32_t id;
    uint64_t count;
};

// Everything that lives as long as the context.
struct Renderer {
    platform::GlContext* ctx = nullptr;
    platform::Window* window = nullptr;
    int32_t usable = 0;
    int32_t nvidia = 0;
    int32_t hr_scale = 1, out_scale = 1, alloc_scale = 0, retries = 0, clamp_reason = 0;
    int32_t max_dim = 0;
    uint64_t budget = 0;
    int32_t hiw = 0;
    float hr_shift = 0.5f - 1.0f / 64.0f, out_shift = 0.5f - 1.0f / 64.0f;
    std::vector<uint32_t> conv;
    GLenum last_fbo_status = 0;

    GLuint up_tex = 0, raw_tex = 0, raw_fbo = 0, raw_pbo = 0;
    GLuint hr_tex = 0, hr_rb = 0, hr_fbo = 0;
    GLuint scratch_tex = 0, scratch_fbo = 0;
    int32_t scratch_w = 0, scratch_h = 0;
    bool scratch_logged = false;
    GLuint wscratch_tex = 0, wscratch_fbo = 0;
    int32_t wscratch_w = 0, wscratch_h = 0;
    bool wscratch_logged = false;
    GLuint present_tex = 0;
    int32_t present_w = 0, present_h = 0;
    GLuint fmv_tex = 0;
    int32_t fmv_w = 0, fmv_h = 0;
    uint64_t fmv_serial = 0;
    // The replacement movie frame the last present showed; no pixels when it showed the console's picture.
    FmvHdFrame fmv_shown;
    // Columns of the hi-res window tile shown by the last VRAM present.
    int32_t hiw_last_x0 = 0, hiw_last_x1 = 0;
    // Dynamic resolution: the ceiling steps are clamped to (0 = not active) and a step not yet applied.
    int32_t dyn_ceiling = 0, dyn_pending = 0;
    GLuint interp_tex[3] = {};

    GeometryProgram geo;
    TexturedProgram tex;
    BlitProgram blit, wblit;
    PackProgram pack;
    StencilProgram stencil;
    PresentProgram present;
    InterpolationProgram interp;

    GLuint vao_geo = 0, vbo_geo = 0, vao_tex = 0, vbo_tex = 0, vao_blit = 0, vbo_blit = 0;
    GLuint vao_present = 0, vao_empty = 0;

    // Hi-res window.
    Tile tiles[kMaxTiles];
    int32_t tile_n = 0;
    bool hiw_refusal_logged = false, hiw_alloc_logged = false;
    uint64_t hiw_grows = 0;
    std::vector<QueueEntry> hq;
    std::vector<float> hq_v;
    uint8_t hq_depth_cur = 0;
    uint64_t hq_flushes = 0, hq_cmds = 0;
};

// Coherence of the three VRAM copies; survives the context (the ring and counters are never reset).
struct Coherence {
    VramDirtyRect pack_dirty{}, cpu_dirty{}, stencil_stale{}, d24_skip_fb{};
    int32_t gpu_dirty = 0;
    int32_t stencil_valid = 1;
    int32_t up_rects[kUploadQueueCap][5] = {};
    int32_t up_n = 0;
    uint64_t present_dirty[32] = {};
    uint64_t probe_skip = 0, probe_swap = 0, probe_dirty_marks = 0;
    int32_t force_present_remaining = 0;
    int32_t hd_native_authority = 0, hd_authority_pending = 0, depth24_skip_up = 0;
    std::vector<GlCoherenceRecord> ring = std::vector<GlCoherenceRecord>(kCoherenceRing);
    uint64_t seq = 0;
    uint64_t scene_prims = 0, scene_prims_tex = 0, bdg_prims = 0;
    uint64_t uploaded_texels = 0;
    uint32_t ws_ablate = 0;
};

struct BatchStats {
    uint64_t textured_flushes = 0;
    uint64_t reasons[8] = {};
    BatchSite sites[2][128] = {};
    int32_t nesting = 0;
    uint64_t frame_flushes = 0;
    double flush_ms = 0.0;
    uint64_t flush_start = 0;
};

extern Settings settings;
extern GpuState gs;
extern Renderer rs;
extern Coherence coh;
extern FlatBatch flat;
extern TexBatch texb;
extern BatchStats bstats;

// Mod texture banks: the GL texture of each bank number (0 = not made yet;
// bank 0 never has one) and the bank the next textured draws sample.
struct TextureBanks {
    std::vector<GLuint> tex = std::vector<GLuint>(65536);
    GLuint selected = 0;
    int32_t selected_live_clut = 0;
};
extern TextureBanks banks;
// The context is gone: its textures with it.
void banks_context_reset();
void banks_deselect();

extern Presentation pres;
extern Swap swp;
extern Stereo stereo;

// Batch flush sites (fixed identifiers, one per place that flushes).
enum Site : uint32_t {
    SITE_MASK_BITS = 0x101,
    SITE_SKIP_FIELD,
    SITE_DRAW_AREA,
    SITE_DRAW_OFFSET,
    SITE_FILL,
    SITE_COPY,
    SITE_FLAT_RECT_BACKDROP,
    SITE_UPLOAD,
    SITE_SAMPLING,
    SITE_ENSURE,
    SITE_GEOMETRY,
    SITE_TEXTURED,
    SITE_TEX_KEY,
    SITE_TEX_AFTER,
    SITE_FLAT_KEY,
    SITE_LINE_NOW,
    SITE_LINE_BATCH,
    SITE_QUALITY,
    SITE_HD_MODE,
    SITE_PUBLIC_FLUSH,
    SITE_PRESENT,
    SITE_WIDE,
    SITE_SHUTDOWN,
    SITE_DIAG,
    SITE_DYNRES,
    SITE_DEPTH,
    SITE_BANKS,
};

// A status line on standard output, flushed so it keeps its place among other output.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// gl_context.cpp / gl_programs.cpp
// Initialisation with a given entry-point loader (null: the window layer's).
int32_t init_context_with(platform::Window* window, GlProcLoader loader, void* user);
GLuint build_program_ex(const char* vs, const char* fs, int32_t dual_source);
GLuint make_tex(GLint internal_format, int32_t w, int32_t h, GLenum format, GLenum type,
                const void* pixels = nullptr);
int32_t make_fbo(GLuint* fbo, GLuint color_tex, GLuint depth_stencil_rb);
bool build_programs_core(void);
bool build_programs_draw(void);
void lookup_uniforms(void);
void drain_gl_errors(void);
bool have_context(void);
// Sets an integer or float uniform of a program and restores the program in use.
void program_uniform_i(GLuint program, GLint loc, int32_t v);
void program_uniform_f(GLuint program, GLint loc, float v);
void accurate_apply_uniforms(void);
void dither_apply_uniforms(void);
void skip_field_apply_uniforms(void);
void aniso_apply_uniform(void);

// Shared draw state.
float unit5(void);  // one 5-bit step in the hi-res colour basis
void blend_for_mode(int32_t mode);
void stencil_for_mask(int32_t mask_set, int32_t mask_check);
void leave_gl_clean(void);
void draw_quad_native(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
int32_t cpu_authoritative(void);

// gl_batch.cpp
void batch_site_note(int32_t table, uint32_t site);
// The replacement texture for a textured draw (0: native texels), with the
// image's source rectangle and sampling mode for the vertices.
GLuint hd_texture_for_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t lim[4], int32_t semi,
                           uint32_t twin, float source[4], float& mode);
void hd_textures_install();
// A replacement-texture note of the GPU layer (kind 0 invalidate, 1 upload
// done, 2 upload begins, 3 copy begins from (sx, sy), 4 copy done), run on the
// thread that owns the VRAM copy the session is bound to.
void hd_note_exec(int32_t kind, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy);
void flush_flat(uint32_t site);
void flush_tex(uint32_t site);
void flush_batches(uint32_t site);
void flush_flat_batch_impl(void);
void flush_tex_batch_impl(void);
void upload_stream(GLuint vbo, const float* v, size_t floats);

// gl_coherence.cpp
void rect_add(VramDirtyRect* r, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void coh_write(uint8_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
bool present_mark(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void up_add_transfer(uint32_t x, uint32_t y, int32_t w, int32_t h);
void flush_cpu_upload(void);
void mark_prim_dirty(const int32_t* xs, const int32_t* ys, uint32_t n);
void flush_pack_if_sampling(int32_t page_x, int32_t page_y, int32_t mode, int32_t clut_x, int32_t clut_y);
void pack_flush(void);
void ensure_cpu(void);
void coherence_context_reset(void);

// gl_hires.cpp
void hr_begin(int32_t scissor);
int32_t hr_alloc_surface(int32_t scale, GLuint* tex, GLuint* rb, GLuint* fbo);
int32_t stage_tex_grow(GLuint tex, int32_t* w, int32_t* h, int32_t want_w, int32_t want_h, const char* name,
                       bool* logged);
Tile* hiw_ensure(int32_t x0, int32_t x1);
Tile* hiw_alloc_tile(int32_t x0, int32_t x1, uint32_t replace_mask);
void hiw_clear_rect(int32_t x, int32_t y, int32_t w, int32_t h, float r, float g, float b);
QueueEntry* hiw_enqueue(uint8_t kind, const float* v, int32_t count, int32_t floats_per_vertex);
void hiw_flush_queue(void);
void hiw_flush_tail(void);
void hiw_reset(void);
bool hiw_active(void);  // the window is in use and has tiles

// gl_stencil.cpp
void rebuild_mask_stencils(void);
// False when the scratch texture could not grow (nothing rebuilt past that tile).
bool rebuild_target_stencil_tiled(GLuint fbo, int32_t target_w, int32_t target_h, int32_t x, int32_t y, int32_t w,
                                  int32_t h);
bool rebuild_target_stencil(GLuint fbo, int32_t width, int32_t height);

// gl_wide.cpp: native-wide surfaces, one per frame buffer keyed by its VRAM x.
struct WideState {
    int32_t w = 0, off = 0;
    GLuint fbo[4] = {}, tex[4] = {}, rb[4] = {};
    // as: the scale a slot was allocated at. Its picture is always drawn at the
    // output scale; a slot kept at a larger allocation (a resolution step that
    // could not reallocate it) uses only the top-left part.
    int32_t base[4] = {-1, -1, -1, -1}, as[4] = {};
    int32_t stale[4][4] = {};  // x0, y0, x1, y1 (half-open, native pixels)
    // Lines [dyn_y0, dyn_y1) that wide presents showed since the last resolution
    // step, only while dynamic resolution is active; none shown when empty.
    int32_t dyn_y0[4] = {}, dyn_y1[4] = {};
    GLuint cur = 0;
    int32_t cur_base = 0;
    int32_t view_on = 0, shift = 0, pad_l = 0, pad_r = 0;
    bool refused_logged = false;
    uint64_t stretched = 0;  // mirrored draws given a backdrop stretch
};
extern WideState wide;
int32_t wide_slot_of(GLuint fbo);
// How much larger than the picture a slot's allocation is (1 normally): the
// texture extent, in VRAM columns and rows per wide width and 512 lines.
float wide_extent(int32_t slot);
int32_t wide_alloc_surface(int32_t scale, GLuint* tex, GLuint* rb, GLuint* fbo);
void wide_free_all(void);
GLuint wide_fbo_for(int32_t x);
// The wide surface whose base column is x; 0 when none (never makes one).
GLuint wide_fbo_at(int32_t x);
void wide_target_begin(int32_t xoff, GLint offset_loc, GLint half_loc);
int32_t wide_mirror_xoff(void);
// Resets the mirror uniforms (x offset, half width, stretch) of the program.
void wide_end_mirror(GLuint program, GLint offset_loc, GLint half_loc);
// The stretch factor and centre of a mirrored draw with backdrop gate 0 (none),
// 1 (backdrop) or 2 (textured edge): factor 1 and centre 0 when unstretched.
void wide_stretch_for_gate(int32_t gate, float* factor, float* centre);
// Sets the stretch uniforms of the current program for a mirrored draw.
void wide_apply_stretch(GLuint program, float factor, float centre);
// Fills the wide fields of a queued window draw: target, x offset, stretch, scissor.
void hiw_wide_set(QueueEntry* e, int32_t gate);
void wst_note_draw(GLuint fbo, const float* v, int32_t count, int32_t floats, int32_t xoff, int32_t mask_check,
                   float factor = 1.0f, float centre = 0.0f);
void wst_add(int32_t slot, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void wst_rebuild(int32_t slot, int32_t margins_only);
void wide_stencil_ready(void);
// The fast widescreen path: batches wholly inside the 4:3 frame are not
// mirrored, and the centre of a surface is copied from VRAM before it is
// presented, composed or read.
bool wide_fast_path(void);
bool wide_batch_in_centre(const float* v, int32_t count, int32_t floats);
// Rows y0..y1 only when given (VRAM rows).
void wide_blit_center(GLuint fbo, int32_t x, int32_t y0 = 0, int32_t y1 = kVramH);
void wide_mark_rows(int32_t x, int32_t y0, int32_t y1);
void wide_mark_prim(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void wide_rebuild_stencils(bool scale_above_one);
// The post effects over a presented wide picture; real is 0 for a generated one.
void wide_postfx(int32_t slot, int32_t base, int32_t y, int32_t h, const GlViewport& v, int32_t real);
void wide_postfx_note_centre(int32_t base, int32_t y, int32_t centre, int32_t h);

// gl_textured.cpp / gl_textured_passes.cpp / gl_geometry.cpp
void gpu_textured_triangle(const int32_t xs[3], const int32_t ys[3], const int32_t us[3], const int32_t vs[3],
                           const float colours[9], uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int32_t raw,
                           int32_t semi, const int32_t* limits);
void gpu_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t ua, int32_t va, int32_t ub, int32_t vb,
                       int32_t clut_x, int32_t clut_y, int32_t texpage, int32_t semi);
int32_t psx_thin_tri_strip(const int32_t xs[3], const int32_t ys[3], const int32_t us[3], const int32_t vs[3],
                           const float* colours, int32_t out_us[3], int32_t out_vs[3], float* out_colours,
                           int32_t xs2[3], int32_t ys2[3], int32_t us2[3], int32_t vs2[3], float* colours2);
void tex_draw_passes_ex(int32_t n, int32_t mode, int32_t mask_set, int32_t mask_check, int32_t track_stencil,
                        int32_t b3d);
void gpu_geometry(int32_t mode, const int32_t* xs, const int32_t* ys, const uint16_t* colours, int32_t count,
                  int32_t semi);
int32_t bd_prim_gate(const int32_t* xs, int32_t count, int32_t textured);
// The backdrop stretch settings (the render thread's recorded copies there).
struct BackdropStretch {
    bool active;  // the switch is on and the game asks for backdrop handling
    int32_t pct, edge_pct, phase_mode, thresh, flat;
};
BackdropStretch backdrop_stretch(void);
// Ends the backdrop counts of a frame (at its present).
void backdrop_frame_end(void);
void flat_batch_draw_hr_lines(int32_t n, int32_t lines);
// An untextured draw already bound and uploaded, for its bloom-source passes.
struct GeoBloomDraw {
    int32_t semi, mask_set, mask_check;
    int32_t b3d;  // 1 3D, 0 not, -1 not recorded
    int32_t depth;
    int32_t n, hr_lines;
    bool native_lines;
    bool always_mark;  // lines drawn at once and queue replays mark without a batch flag
    bool cleared = false;  // the colour pass cleared the mark already
};
// Stencil bit 1 (the bloom source) while post effects read it: an opaque draw
// that is not 3D clears it, then 3D or additive fragments set it.
void geo_bloom_passes(const GeoBloomDraw& d);
// Makes the colour pass about to be drawn clear the mark too, where it writes
// the mask bit unconditionally anyway (opaque, 2D, no mask check); true when
// it did (the caller puts the stencil write mask back to 1 after the draw).
bool geo_bloom_fold_clear(const GeoBloomDraw& d);
// The geometry draw state of a blend mode and mask rule after those passes.
void bcls_end_geo(int32_t semi, int32_t mask_set, int32_t mask_check);
void flush_line_batch(void);
void fill_segment(int32_t x, int32_t y, int32_t w, int32_t h, float r, float g, float b);

// gl_presentation.cpp
GlViewport window_fit(int32_t W, int32_t H, int32_t force_4_3);
GlViewport window_fit_aspect(int32_t W, int32_t H, int32_t num, int32_t den);
void gl_perf_present_enter(void);
bool window_size(int32_t* W, int32_t* H);
void present_begin(int32_t W, int32_t H, const GlViewport& v, bool clear);
bool present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h, bool whole_bands);
void present_clear_dirty(int32_t x, int32_t y, int32_t w, int32_t h);
bool present_skip(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h);
// A present (or a skipped one) for the GPU timeline: the path and two packed values.
void note_present(uint32_t kind, uint32_t path, int32_t high, int32_t low);
void present_done(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h);
void present_target_quad(GLuint tex, int32_t x, int32_t y, int32_t width, int32_t height, int32_t smooth,
                         float tex_w, float tex_h, const GlViewport& v, int32_t top_down, int32_t apply_gamma,
                         int32_t scale);
void pres_record(int32_t type, int32_t sx, int32_t sy, int32_t sw, int32_t sh, const GlViewport& v);

// gl_swap.cpp
const GlHostHooks& gl_host_hooks(void);
void gl_draw_osd_image(const uint32_t* px, int32_t w, int32_t h, int32_t x, int32_t y, int32_t dw, int32_t dh,
                       int32_t W, int32_t H);
int32_t osd_scale(int32_t window_h);
// capture_hold: keep the drawable as the held frame first (every present but a blended one).
void gl_swap_with_osd(bool capture_hold = true);
void gl_swap_now(void);
void gl_window_swap(void);
void hold_capture_drawable(void);
void hold_forget(void);
// Copies the area (x, y, width, height) of the bound read framebuffer, at scale S, to (0, 0, tw, th) of the bound
// draw framebuffer. GL leaves pixels read from outside a framebuffer undefined (Mesa keeps the old ones), so only
// the part inside columns [0, cols) and rows [0, kVramH) is read, to where it lies; the rest is cleared to black.
void blit_area_inside(int32_t x, int32_t y, int32_t width, int32_t height, int32_t cols, int32_t S, int32_t tw,
                      int32_t th, GLenum filter);
// cols: the source's columns at 1x (the area is read only inside them).
void hold_publish_interpolated(int32_t result, GLuint fbo, int32_t x, int32_t y, int32_t width, int32_t height,
                               int32_t cols, int32_t force_4_3, int32_t smooth);
void present_bezel(int32_t W, int32_t H, const GlViewport& v);
void swap_context_reset(void);

// gl_pass_surfaces.cpp
// Forgets the pass surfaces of a context being destroyed.
void pass_surfaces_context_reset(void);

// What the neighbouring subsystems give the renderer; stand-ins until they exist.
int32_t pass_refuse_write(const char* op, int32_t x, int32_t y, int32_t w, int32_t h);
void raw_surface_read(GLuint fbo, int32_t w, int32_t h, uint16_t* dst);
int32_t pass_active(void);
int32_t fg_drawing(void);
// Batches mark mask primitives in the stencil while a post effect reads the mask.
int32_t bloom_classifying(void);
// Native-wide surfaces: the projected triangles' view shift plus margin minus base, and the wide width.
int32_t wide_projected_shift(void);
int32_t wide_width(void);
// A projected triangle clipped to W >= 1 and the drawing area widened to the wide surface.
std::vector<std::array<double, 8>> projected_clip(const double record[24], int32_t L, int32_t R, int32_t T, int32_t B);
void pgxp_render_wanted_update(void);
int32_t wide_current(void);
int32_t netplay_active(void);
void depth24_upload_policy(void);
void depth24_mark_scanout_band(void);
// While a 24-bit picture is shown, a movie frame's upload into the band stays in the CPU copy.
bool depth24_skips_upload(int32_t x, int32_t y, int32_t w, int32_t h);
int32_t netplay_banks_required(void);
int32_t xr_mirror_mode(void);  // 0 when the XR desktop mirror is off
// The presented picture's place in the window, and at each swap the native XR surface's submission.
void xr_native_note_present(int32_t type, int32_t x, int32_t y, int32_t w, int32_t h);
void xr_native_swap_step(int32_t window_w, int32_t window_h);
void xr_gl_free();
bool fmv_hd_lookup(const uint32_t* pixels, int32_t width, int32_t height, int32_t crop_width,
                   const GlFmvHdKey* key, FmvHdFrame* out);
void fmv_hd_reset_tracking(void);
int32_t fmv_hd_debug_json(char* buffer, int32_t size);

// gl_interpolation.cpp
// What render passes ask of the interpolation: whether it runs, what it
// captures and whether it holds a frame yet.
struct InterpPassState {
    int32_t enabled, suspended, source;
    double source_rate;
    int32_t valid, capture_w, capture_h, source_path;
    int32_t hold, blend_mode;
};
// The present schedule of the current source interval (ticks) and the totals
// the pass planner measures from.
struct InterpSchedule {
    double start, end, next, period, source_rate, present_cost_avg;
    uint64_t idle_ticks, present_ticks, intervals;
};
void interp_schedule(InterpSchedule* out);
// The next present slot when it is due at now and not after limit; consumed apart.
bool interp_slot_due(double now, double limit, double* t);
void interp_slot_consume(void);
// Pass generations as the presentation sees them: a new real frame picks the
// generation to promote, the next source interval promotes it, and its
// images are presented at times within the interval.
void pass_gen_new_frame(int32_t x, int32_t y, int32_t wide, int32_t w, int32_t h);
void pass_gen_promote(double start, double end);
bool pass_gen_present(double t);
void pass_gen_context_reset(void);
// Forgets every generation and the pending promotion: their images belong to another scale.
void pass_gen_clear(void);
void interp_pass_state(InterpPassState* out);
void interp_reset(void);
void interp_forget_gl(void);
void interp_current(GLuint* tex, int32_t* width, int32_t* height);
// 0 not taken (present normally), 1 a repeated frame, 2 captured.
// cols: the source's columns at 1x (the area is read only inside them).
int32_t interp_capture(GLuint fbo, int32_t x, int32_t y, int32_t width, int32_t height, int32_t cols, int32_t smooth,
                       int32_t force_4_3, int32_t source_path, int32_t origin_x, int32_t origin_y, int32_t dirty);
void interp_present_source_interval(void);
bool interp_present_pair(GLuint prev, GLuint curr, int32_t blend_mode, float alpha);

// gl_pgxp_depth.cpp
// Whether an opaque triangle with precise depths is depth-tested.
bool depth_tested(int32_t semi);
// Clears the depth buffer first when a clear is due; counts the triangle.
void depth_before_tri(void);
// Seam repair of a depth-tested triangle: widens the precise positions by a
// fraction of a pixel and extrapolates depth, perspective weights and the
// given attributes (two texture coordinates and three colours per vertex;
// either may be null). False when the triangle kept its shape.
bool seam_repair(float* uv, float* colours);
int32_t seam_expand(float* xs, float* ys, float* weights, float width);
void seam_attr(const float* weights, float* attrs, int32_t stride, int32_t count, const float* q);
// The triangle log, open while "<PSX_PGXP_TRI_LOG>.on" exists.
FILE* pgxp_tri_log(void);
void pgxp_tri_log_tri(char tag, int32_t depth, int32_t semi, const float* vertices, int32_t stride);
// A drawing-area change (1), a fill (2) or a present (4) makes the next depth-tested triangle clear.
void depth_note(int32_t reason);
// The vertex code of vertex k with its depth added.
float depth_code(float no_depth, int32_t k);
void depth_apply_ex(int32_t mode, int32_t textured);
void depth_restore_ex(int32_t mode, int32_t textured, int32_t n);

// gl_dynres.cpp
// What the host's dynamic-resolution controller measures, counted while it is on.
struct DynLedger {
    uint64_t idle_ticks, pass_ticks, blend_present_ticks, swap_ticks, blend_presents, swaps;
};
DynLedger& dyn_ledger(void);
void dyn_apply_pending(void);
bool dyn_apply(int32_t scale);
bool dyn_resources(void);
void dyn_context_created(void);
void dyn_context_destroyed(void);
// gl_present.cpp: the stereo branch of the VRAM present; true when it presented.
bool stereo_present(int32_t x, int32_t y, int32_t width, int32_t height);
// In local-pair mode a frame without a fresh pair is shown twice in the 8:3
// layout of a pair; the window rectangle it was drawn at becomes the area used.
void local_pair_present_shared(int32_t* x, int32_t* y, int32_t* w, int32_t* h);
GlViewport local_pair_shared_area(int32_t window_w, int32_t window_h);
// Forgets the pair, read-back and shared surfaces of a context being destroyed.
void stereo_context_reset(void);

}  // namespace glr

// The wide-surface slots of GL_BACKEND (gl_wide.cpp).
extern "C" {
void glb_wide_configure(int32_t width, int32_t offset);
void glb_wide_set_view(int32_t on, int32_t shift, int32_t pad_left, int32_t pad_right);
void glb_wide_set_target(int32_t x);
void glb_wide_disable_target(void);
void glb_wide_clear(int32_t x, int32_t y, int32_t h, uint16_t colour);
void glb_wide_clear_margins(int32_t x, int32_t y, int32_t h, uint16_t colour, int32_t flags);
int32_t glb_render_wide_display(uint32_t* dst, int32_t pitch_bytes, int32_t base, int32_t y, int32_t h);
int32_t glb_wide_dump_full(uint32_t* dst, int32_t capacity_bytes, int32_t* out_w, int32_t* out_h, int32_t base);
void glb_wide_feedback_rect(const int32_t* args);
}
