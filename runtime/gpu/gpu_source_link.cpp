// The GPU's side of the reference timing model: the commands the model
// dispatches are executed here, polygons and drawing blocks through the
// source-faithful path, everything else through the normal command executor.
#include <algorithm>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_fifo.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/gpu_source.h"

namespace {

using gpu::r;

constexpr uint32_t kTextured = 1u << 26;
constexpr uint32_t kShaded = 1u << 28;
constexpr uint32_t kRaw = 1u << 24;
constexpr uint32_t kSemi = 1u << 25;

// Returns a snapshot taken at the time of the call, so a caller that needs several fields to agree
// reads them all from one copy. It is zeroed before the service fills it.
SourceCommandState model_state()
{
    SourceCommandState st{};
    g_state_services.source_gpu_runtime_copy(nullptr, reinterpret_cast<uint8_t*>(&st));
    return st;
}

int32_t semi_bit(uint32_t w0) { return (w0 & kSemi) ? 1 : 0; }

// Position offset, clip rectangle, mode and window all come from the model's snapshot here,
// whereas the triangle path takes its offset, page and window from r. Only the blend mode is read
// from r. Returns the texture words fetched.
uint32_t draw_block(const uint32_t* words)
{
    const SourceCommandState st = model_state();
    const uint32_t op = words[0] >> 24;
    SourceBlock b{};
    b.words = words;
    b.mode = st.draw_mode;
    b.window = st.texture_window;
    b.x = gpu::sign_extend11(words[1]) + st.offset_x;
    b.y = gpu::sign_extend11(words[1] >> 16) + st.offset_y;
    b.skip_rows = source_gpu::skips_field(st) ? 1 : 0;
    b.skip_parity = st.field_parity & 1;
    b.clip_x1 = int32_t(st.clip_x1), b.clip_y1 = int32_t(st.clip_y1);
    b.clip_x2 = int32_t(st.clip_x2), b.clip_y2 = int32_t(st.clip_y2);
    // A VRAM copy can overwrite texels that the texture cache holds, so the cache is told before
    // the copy is drawn.
    if (op == 0x80) gr_source_texture_control(SOURCE_TEX_VRAM_WRITE, 0);
    gr_set_semi_transparency(semi_bit(words[0]), r.semi_transparency);
    uint32_t fetched = 0;
    if (!gr_draw_source_block(&b, &fetched))
        psx_fatal_halt("Source GPU block requires native software rendering without enhancement");
    return fetched;
}

// 0x02 is the fill, 0x80 the copy, and 0x40-0x7F the lines and rectangles. Other opcodes go to the
// polygon path or the normal executor.
bool is_block(uint32_t op) { return op == 0x02 || op == 0x80 || (op >= 0x40 && op < 0x80); }

}  // namespace

extern "C" {

uint32_t gpu_source_draw_triangle(const uint32_t* words, int32_t variant)
{
    const uint32_t w0 = words[0];
    const bool textured = w0 & kTextured, gouraud = w0 & kShaded;
    // Words per vertex: the position, plus one for texture and one for shading. Vertex k has its
    // colour at k*s, its position at 1+k*s and its coordinates at 2+k*s; with s = 3, vertex 1 uses
    // words 3, 4 and 5.
    const int s = 1 + (textured ? 1 : 0) + (gouraud ? 1 : 0);
    const SourceCommandState st = model_state();
    // The page sits in the upper half of vertex 1's coordinate word. It is stored in r only for
    // variant 0, and variant 1 reuses it, so a quad's first half must be drawn before its second.
    if (textured && variant == 0) {
        const uint32_t attribute = words[4 + (gouraud ? 1 : 0)] >> 16;
        gr_source_texture_control(SOURCE_TEX_POLYGON_PAGE, attribute);
        // For example, 0x00A5 gives page x 5, page y 0, blend mode 1 and colour depth 1; the same
        // fields are packed back into 0x00A5 for tex.page below.
        r.texpage_x = int32_t(attribute & 15);
        r.texpage_y = int32_t((attribute >> 4) & 1);
        r.semi_transparency = int32_t((attribute >> 5) & 3);
        r.texpage_colors = int32_t((attribute >> 7) & 3);
    }
    int32_t x[3], y[3];
    uint32_t colours[3];
    SourceTexture tex{};
    for (int i = 0; i < 3; ++i) {
        const int k = i + (variant ? 1 : 0);
        x[i] = gpu::sign_extend11(words[1 + k * s]) + r.draw_offset_x;
        y[i] = gpu::sign_extend11(words[1 + k * s] >> 16) + r.draw_offset_y;
        // Vertex 0 has no colour word of its own: its colour shares the command word, which also
        // serves every vertex of a flat polygon.
        colours[i] = (gouraud && k > 0 ? words[k * s] : w0) & 0xFFFFFF;
        if (textured) tex.uv[i] = words[2 + k * s] & 0xFFFF;
    }
    if (textured) {
        tex.window = r.texture_window_value;
        tex.page = uint16_t(r.texpage_x | (r.texpage_y << 4) | (r.semi_transparency << 5) | (r.texpage_colors << 7));
        tex.palette = uint16_t(words[2] >> 16);
        tex.raw = (w0 & kRaw) ? 1 : 0;
        // The second half of a quad has the same palette word, so it draws with what the first
        // half loaded.
        tex.load_palette = variant == 0 ? 1 : 0;
    }
    gr_set_semi_transparency(semi_bit(w0), r.semi_transparency);
    uint32_t fetched = 0;
    if (!gr_draw_source_triangle(x, y, colours, gouraud ? 1 : 0, r.dither_enabled, source_gpu::skips_field(st) ? 1 : 0,
                                 int32_t(st.field_parity & 1), textured ? &tex : nullptr, &fetched))
        psx_fatal_halt("Source GPU triangle requires native software rendering without geometry enhancement");
    return fetched;
}

int32_t gpu_source_dispatch(int32_t kind, int32_t words, const uint32_t* data)
{
    if (kind < source_dispatch::COMMAND || kind > source_dispatch::DATA_WORD || words < 1) return 0;
    gpu::GpuPhase phase;
    if (kind == source_dispatch::DATA_WORD) {
        gpu_write_gp0_body(data[0]);
        return 0;
    }
    // The command buffer receives at most 16 words, and data must hold at least that many of the
    // announced words.
    const int32_t n = std::min(words, 16);
    std::copy(data, data + n, r.gp0_cmd_buf);
    r.gp0_cmd_source_addr = r.gp0_next_source_addr;
    r.gp0_words_collected = n;
    r.gp0_words_needed = uint32_t(n);
    const uint32_t op = data[0] >> 24;
    // Returns before count_command, so a quad sent as two halves is counted once.
    if (kind == source_dispatch::QUAD_SECOND) return int32_t(gpu_source_draw_triangle(r.gp0_cmd_buf, 1));
    if (kind == source_dispatch::QUAD_FIRST || (op >= 0x20 && op < 0x40)) {
        gpu::count_command(op);
        return int32_t(gpu_source_draw_triangle(r.gp0_cmd_buf, 0));
    }
    if (is_block(op)) {
        gpu::count_command(op);
        return int32_t(draw_block(r.gp0_cmd_buf));
    }
    // The texture cache hears of clears, VRAM uploads and page changes before the normal executor
    // carries out the command.
    if (op == 0x01) gr_source_texture_control(SOURCE_TEX_CLEAR_CACHE, 0);
    else if (op >= 0xA0 && op < 0xC0) gr_source_texture_control(SOURCE_TEX_VRAM_WRITE, 0);
    else if (op == 0xE1) gr_source_texture_control(SOURCE_TEX_PAGE, data[0]);
    gpu::gp0_execute_command();
    return 0;
}

}  // extern "C"
