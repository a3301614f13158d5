// The gr_* layer between the GPU and its renderer: which table is current,
// the skipped field sent before draws, the replacement-texture notes around
// VRAM changes and the dump observer's texel rectangles, against the rules
// written out here over a recording backend.
#include <algorithm>
#include <functional>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/gpu/gpu_source.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "tests/gpu/gpu_test_util.h"

namespace {

// Every recorded call as one line of text, in order of arrival. The backend table and the texture
// services share it, which is what lets a test check the order between the two.
std::vector<std::string> g_log;

// Joins the name and the arguments with spaces: note("inv", 1, 2, 3, 4) logs "inv 1 2 3 4". Each
// argument goes through int64_t, so a float loses its fraction and 0.5f is logged as 0.
template <typename... A>
void note(const char* what, A... args)
{
    std::string s = what;
    ((s += " " + std::to_string(int64_t(args))), ...);
    g_log.push_back(s);
}

// Globals, because the service slots are plain function pointers and their lambdas cannot capture.
// The tests flip them between calls.
int g_hd_active = 0, g_dump = 0;

GpuServices recording_services()
{
    // Slots not set below stay zeroed; the two backend getters are filled in by the fixture.
    GpuServices s{};
    s.gpu_hd_textures_active = [] { return g_hd_active; };
    s.gpu_hd_textures_dump_enabled = [] { return g_dump; };
    s.gpu_hd_textures_set_vram = [](uint16_t*) { note("set_vram"); };
    s.gpu_hd_textures_invalidate = [](int32_t x, int32_t y, int32_t w, int32_t h) { note("inv", x, y, w, h); };
    s.gpu_hd_textures_begin_copy = [](int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
        note("begin_copy", sx, sy, dx, dy, w, h);
    };
    s.gpu_hd_textures_end_copy = [] { note("end_copy"); };
    s.gpu_hd_textures_begin_upload = [](int32_t x, int32_t y, int32_t w, int32_t h) { note("begin_upload", x, y, w, h); };
    // Of the pixels only the first is logged, so callers must pass at least one.
    s.gpu_hd_textures_track_upload = [](int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* p) {
        note("track", x, y, w, h, p[0]);
    };
    s.gpu_hd_textures_observe_draw = [](int32_t texpage, int32_t cx, int32_t cy, const int32_t* r, uint32_t window,
                                        int32_t semi) { note("observe", texpage, cx, cy, r[0], r[1], r[2], r[3], window, semi); };
    return s;
}

// A table that records every draw and note, keeping the software table's
// state slots (draw area, scale) so the layer can ask them.
GpuBackend recorder(bool skip_slot, bool note_slot, bool open_slot, bool optional_slots)
{
    // A copy, so the slots replaced or nulled below leave SW_BACKEND itself as it was.
    GpuBackend b = SW_BACKEND;
    b.name = "recorder";
    // The unary plus turns the lambda into a function pointer; without it the conditional has no
    // common type with nullptr.
    b.set_skip_field = skip_slot ? +[](int32_t p) { note("skip", p); } : nullptr;
    b.hd_texture_note = note_slot ? +[](int32_t k, int32_t a, int32_t bb, int32_t c, int32_t d, int32_t e, int32_t f) {
        note("note", k, a, bb, c, d, e, f);
    } : nullptr;
    b.vram_upload_open = open_slot ? +[](int32_t o) { note("open", o); } : nullptr;
    b.fill_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) { note("fill", x, y, w, h, c); };
    b.copy_rect = [](int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
        note("copy", sx, sy, dx, dy, w, h);
    };
    b.draw_flat_triangle = [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c) {
        note("flat", x0, y0, x1, y1, x2, y2, c);
    };
    b.draw_gouraud_triangle = [](int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                                 int32_t y2, uint16_t c2) { note("gouraud", x0, y0, c0, x1, y1, c1, x2, y2, c2); };
    b.draw_textured_triangle = [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                  int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t cx, int32_t cy,
                                  int32_t tp) { note("tex", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp); };
    b.draw_shaded_textured_triangle = [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                         int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                         int32_t u2, int32_t v2, uint32_t c2, int32_t cx, int32_t cy, int32_t tp,
                                         int32_t raw) {
        note("stex", x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
    };
    b.draw_flat_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) { note("rect", x, y, w, h, c); };
    b.draw_textured_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t cx, int32_t cy,
                              int32_t tp) { note("trect", x, y, w, h, u, v, cx, cy, tp); };
    b.draw_textured_rect_scaled = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                     int32_t v1, int32_t cx, int32_t cy, int32_t tp) {
        note("srect", x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
    };
    b.draw_line = [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c) { note("line", x0, y0, x1, y1, c); };
    b.draw_shaded_line = [](int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1) {
        note("sline", x0, y0, c0, x1, y1, c1);
    };
    b.vram_write = [](int32_t x, int32_t y, uint16_t p) { note("write", x, y, p); };
    // A fixed value that a test can recognise when it comes back through the layer.
    b.vram_read = [](int32_t x, int32_t y) -> uint16_t {
        note("read", x, y);
        return 0x1234;
    };
    b.vram_transfer_in = [](int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* p) { note("in", x, y, w, h, p[0]); };
    b.set_precise_triangle = [](int32_t v, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
        note("precise", v, x0, y0, x1, y1, x2, y2);
    };
    // The weights reach the log without their fractions, so expected lines must cut them the same
    // way.
    b.set_perspective_triangle = [](int32_t v, float a, float bb, float c) { note("persp", v, a, bb, c); };
    b.set_depth_triangle = [](int32_t v, float a, float bb, float c) { note("depth", v, a, bb, c); };
    b.set_dither = [](int32_t on) { note("dither", on); };
    if (optional_slots) {
        b.wide_configure = [](int32_t w, int32_t o) { note("wconf", w, o); };
        b.wide_set_view = [](int32_t e, int32_t s, int32_t l, int32_t r) { note("wview", e, s, l, r); };
        b.wide_set_target = [](int32_t base) { note("wtarget", base); };
        b.wide_disable_target = [] { note("wdisable"); };
        b.wide_clear = [](int32_t base, int32_t y, int32_t h, uint16_t c) { note("wclear", base, y, h, c); };
        b.wide_clear_margins = [](int32_t base, int32_t y, int32_t h, uint16_t c, int32_t f) {
            note("wmargins", base, y, h, c, f);
        };
        // First and last of the twelve values stand for the whole array.
        b.wide_feedback_rect = [](const int32_t a[12]) { note("wfeedback", a[0], a[11]); };
        b.render_wide_display = [](uint32_t*, int32_t pitch, int32_t base, int32_t y, int32_t h) {
            note("wdisplay", pitch, base, y, h);
            // This 77 and the 5 below differ from the 0 expected for an empty slot, so a forwarded
            // result cannot be mistaken for a missing one.
            return 77;
        };
        b.wide_dump_full = [](uint32_t*, int32_t cap, int32_t*, int32_t*, int32_t base) {
            note("wdump", cap, base);
            return 5;
        };
        b.display_mode_changed = [] { note("mode"); };
    } else {
        // The first four slots were filled above whatever the flag says, so they have to be
        // cleared here along with the wide ones.
        b.set_precise_triangle = nullptr, b.set_perspective_triangle = nullptr, b.set_depth_triangle = nullptr;
        b.set_dither = nullptr, b.wide_configure = nullptr, b.wide_set_view = nullptr, b.wide_set_target = nullptr;
        b.wide_disable_target = nullptr, b.wide_clear = nullptr, b.wide_clear_margins = nullptr;
        b.wide_feedback_rect = nullptr, b.render_wide_display = nullptr, b.wide_dump_full = nullptr;
        b.display_mode_changed = nullptr;
    }
    return b;
}

// The getters hand this table out by address, so it has static storage and outlasts each test.
GpuBackend g_table;
// Null means that the renderer is not available. The fixture does not reset these two pointers, so
// each test sets the one it is about to select.
const GpuBackend* g_gl = nullptr;
const GpuBackend* g_vk = nullptr;

// Puts the recording services and the two getters in place of the defaults around each test, and
// afterwards returns the backend, the services, dirty tracking and the display mode to their plain
// state.
class BackendLayer : public GpuTest {
protected:
    void SetUp() override
    {
        GpuTest::SetUp();
        GpuServices s = recording_services();
        s.gl_backend_get = [] { return g_gl; };
        s.vk_backend_get = [] { return g_vk; };
        gpu_services_install(&s);
        g_hd_active = g_dump = 0;
        // Cleared last, so that nothing noted during set-up counts towards a test.
        g_log.clear();
    }
    void TearDown() override
    {
        // Software is selected while the recording services are still installed; only then do the
        // defaults come back.
        gr_set_backend(0);
        gpu_services_reset_defaults();
        gpu_vram_dirty_set_tracking(0);
        // Display mode with all its bits clear ends the interlace that some tests switch on.
        gp1(0x08000000);
        GpuTest::TearDown();
    }
};

// The texel range a draw samples along one axis, from the rules.
void axis(int32_t& lo, int32_t& hi, int64_t d)
{
    // The end a coordinate grows towards is exclusive: 0 to 16 with d > 0 samples 0 to 15. With d
    // < 0 the low end goes instead, giving 1 to 16. A range of one texel is left alone.
    if (d > 0 && hi > lo) {
        hi -= 1;
    }
    if (d < 0 && hi > lo) {
        lo += 1;
    }
    // For ends at or above zero, a difference above the low eight bits means two 256-texel pages,
    // and the whole page is reported. With d > 0, 250 to 260 trims to 259 and becomes 0 to 255,
    // while 260 to 270 stays in one page and becomes 4 to 13.
    if ((lo ^ hi) >= 256) {
        lo = 0, hi = 255;
    } else {
        lo &= 255, hi &= 255;
    }
}

// Only the sign of the result matters: it says which way t runs along the one screen axis it
// follows. Zero means that t is constant, follows both axes, or that the triangle has no area.
int64_t gradient(const int32_t x[3], const int32_t y[3], const int32_t t[3])
{
    // K - L is twice the signed area, so equal products mean the corners lie on one line.
    const int64_t K = int64_t(x[1] - x[0]) * (y[2] - y[0]), L = int64_t(y[1] - y[0]) * (x[2] - x[0]);
    if (K == L) {
        return 0;
    }
    // Both sums are the slopes of t in x and y multiplied by K - L. For corners (0,0), (16,0),
    // (0,8) with t = 0, 16, 0, K is 128 and L is 0, gx is 128 and gy is 0, so the result is 128
    // and t grows with x.
    const int64_t gx = int64_t(t[0]) * (y[1] - y[2]) + int64_t(t[1]) * (y[2] - y[0]) + int64_t(t[2]) * (y[0] - y[1]);
    const int64_t gy = int64_t(t[0]) * (x[2] - x[1]) + int64_t(t[1]) * (x[0] - x[2]) + int64_t(t[2]) * (x[1] - x[0]);
    // One slope must be zero for the other to count; a t that changes along both axes gives 0 and
    // trims nothing.
    const int64_t d = gx == 0 ? gy : gy == 0 ? gx : 0;
    // The slopes carry the sign of the area, so a triangle wound the other way needs the sign
    // turned back.
    return K < L ? -d : d;
}

// Random draws and VRAM changes over every combination of backend (OpenGL,
// Vulkan), optional slots, replacement textures on or off, the dump on or off,
// a skipped field and perspective weights: the calls the backend and the
// replacement-texture layer receive, in order, are those the rules give.
TEST_F(BackendLayer, DrawsAndVramChangesReachTheBackendAndTheTextureLayerInOrder)
{
    // The fixed seed makes a failing round and step come back on the next run.
    std::mt19937 rng(3121);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    uint32_t window = 0;  // the layer's memory outlives a selection
    int semi = 0;
    bool persp = false;
    for (int round = 0; round < 64; ++round) {
        // Bits 0 to 4 of the round pick the backend and the four slot groups and bit 5 the display
        // mode, so 64 rounds go through every combination of the six once.
        const int effective = 1 + (round & 1);
        const bool skip_slot = round & 2, note_slot = round & 4, open_slot = round & 8;
        g_table = recorder(skip_slot, note_slot, open_slot, round & 16);
        // On in rounds 1 to 4 of each eight: 4 * 7 = 28 has bit 2 set, 5 * 7 = 35 has not. That is
        // half the rounds, without following any single slot bit.
        const bool tracking = (round * 7) & 4;
        gpu_vram_dirty_set_tracking(tracking);
        // The getter of the other renderer returns null, so a wrong choice cannot find a table.
        g_gl = effective == 1 ? &g_table : nullptr;
        g_vk = effective == 2 ? &g_table : nullptr;
        // 480-line interlaced in half the rounds, on either field.
        gp1(0x08000000u | ((round & 32) ? 0x24u : 0u));
        // A tick in about half the rounds lets the interlaced ones start on either field.
        if (pick(0, 1)) {
            gpu_vblank_tick();
        }
        gr_set_backend(effective);
        ASSERT_EQ(gr_backend(), effective);
        // Differs from -1 and from both field rows, so the first draw of a round expects a skip
        // line even when no field is being skipped.
        int sent = -2;
        // The right and bottom edges are picked from the left and top ones upwards, so the area
        // holds at least one pixel.
        int32_t L = pick(0, 300), T = pick(0, 200), R = pick(L, 1023), B = pick(T, 511);
        gr_set_draw_area(L, T, R, B);
        for (int n = 0; n < 60; ++n) {
            g_hd_active = pick(0, 1), g_dump = pick(0, 1);
            g_log.clear();
            gpu_vram_dirty_clear();
            std::vector<std::string> want;
            // Swapping the two lists lets note() write the expected line too, so both sides are
            // formatted by the same code. The second swap must follow at once, or the layer's own
            // calls would land in the expected list.
            auto w = [&](auto... a) {
                g_log.swap(want);
                note(a...);
                g_log.swap(want);
            };
            auto skip = [&] {
                // Read at the time of the draw and compared with the last value sent; an unchanged
                // field sends nothing. Without the slot the memory stays as it is.
                const int r = gpu_raster_skipped_row();
                if (skip_slot && r != sent) {
                    sent = r;
                    w("skip", r);
                }
            };
            // Rows changed, as the dirty-row mask must show them (tracking on in half the rounds).
            uint64_t dirty[8] = {};
            auto mark = [&](int32_t y0, int32_t h) {
                if (!tracking || h <= 0) {
                    return;
                }
                // Rows wrap at 512: a start of 510 with height 4 marks 510, 511, 0 and 1, and a
                // start of -3 marks 509 first. Beyond 512 rows the same ones would come round
                // again, hence the limit.
                for (int32_t k = 0; k < std::min(h, 512); ++k) {
                    const uint32_t row = uint32_t(y0 + k) & 511u;
                    // Eight words of 64 rows each: row 70 is bit 6 of word 1.
                    dirty[row >> 6] |= 1ull << (row & 63);
                }
            };
            // For draws, with both corners inclusive. The box is cut to the draw area first, and a
            // box entirely outside it reports nothing.
            auto invalidate = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
                if (!g_hd_active && !tracking) {
                    return;
                }
                x0 = std::max(x0, L), x1 = std::min(x1, R), y0 = std::max(y0, T), y1 = std::min(y1, B);
                if (x1 < x0 || y1 < y0) {
                    return;
                }
                // Marked before the texture check, since row tracking works with replacement
                // textures off as well. The height is inclusive: rows 10 to 12 are 3 rows.
                mark(y0, y1 - y0 + 1);
                if (!g_hd_active) {
                    return;
                }
                // The backend's own note slot, when it has one, takes the place of the texture
                // service; the two are not both called.
                if (note_slot) {
                    w("note", 0, x0, y0, x1 - x0 + 1, y1 - y0 + 1, 0, 0);
                } else {
                    w("inv", x0, y0, x1 - x0 + 1, y1 - y0 + 1);
                }
            };
            // For direct VRAM changes. Unlike the draws, these pass the rectangle on as given,
            // with no cut to the draw area.
            auto changed = [&](int kind, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                               const char* service, bool with_pixel) {
                if (!g_hd_active) {
                    return;
                }
                if (note_slot) {
                    w("note", kind, a, b, c, d, e, f);
                } else if (with_pixel) {
                    // 0x4321 is the one pixel that the upload cases below hand over.
                    w(service, a, b, c, d, 0x4321);
                } else {
                    w(service, a, b, c, d);
                }
            };
            auto observe = [&](int32_t lo_u, int32_t lo_v, int32_t hi_u, int32_t hi_v, int64_t du, int64_t dv,
                               int32_t cx, int32_t cy, int32_t tp) {
                // With OpenGL the layer is expected to report no texel ranges, whatever the dump
                // switch says.
                if (effective == 1 || !g_dump) {
                    return;
                }
                // Under Vulkan a read of pixel 0,0 comes before the observation.
                if (effective == 2) {
                    w("read", 0, 0);
                }
                axis(lo_u, hi_u, du);
                axis(lo_v, hi_v, dv);
                w("observe", tp, cx, cy, lo_u, lo_v, hi_u, hi_v, window, semi);
            };
            // The ranges reach past VRAM's 1024 by 512 on all sides, so the cut to the draw area
            // gets work to do.
            int32_t x[3] = {pick(-20, 1040), pick(-20, 1040), pick(-20, 1040)};
            int32_t y[3] = {pick(-20, 530), pick(-20, 530), pick(-20, 530)};
            int32_t u[3] = {pick(0, 300), pick(0, 300), pick(0, 300)}, v[3] = {pick(0, 300), pick(0, 300), pick(0, 300)};
            // Unrelated random coordinates nearly always change along both axes, where the
            // gradient is 0. Half the steps therefore tie u and v to one axis each, to bring out
            // the trimming.
            if (pick(0, 1)) {
                // Coordinates that follow one screen axis each (either way round, or none): the
                // observer trims the end the gradient points to.
                const int au = pick(-2, 2), av = pick(-2, 2), bu = pick(0, 250), bv = pick(0, 250);
                const bool swap = pick(0, 1);
                for (int i = 1; i < 3; ++i) {
                    x[i] = x[0] + pick(-40, 40), y[i] = y[0] + pick(-40, 40);
                }
                for (int i = 0; i < 3; ++i) {
                    // With au = 2 and no swap, a corner 10 pixels to the right of the first has a
                    // u that is 20 higher. A factor of 0 gives a constant coordinate.
                    u[i] = bu + au * ((swap ? y[i] : x[i]) - (swap ? y[0] : x[0]));
                    v[i] = bv + av * ((swap ? x[i] : y[i]) - (swap ? x[0] : y[0]));
                }
            }
            // The palette's x is a multiple of 16, the step in which the console addresses
            // palettes.
            const int32_t cx = 16 * pick(0, 63), cy = pick(0, 511), tp = pick(0, 511);
            // About one size in four is 0 or -1, to cover rectangles that paint nothing.
            const int32_t rw = pick(0, 3) ? pick(1, 40) : pick(-1, 0), rh = pick(0, 3) ? pick(1, 40) : pick(-1, 0);
            const uint16_t c = uint16_t(pick(0, 0x7FFF));
            static const uint16_t pixels[1] = {0x4321};
            const int kind = pick(0, 17);
            const std::string what = "round " + std::to_string(round) + " step " + std::to_string(n) + " kind " +
                                     std::to_string(kind);
            // Each case writes down the expected calls first, in their order, and makes the real
            // call last. The helpers above must run in that same order, because the log is
            // compared line by line.
            switch (kind) {
            case 0:
                skip();
                w("flat", x[0], y[0], x[1], y[1], x[2], y[2], c);
                // The box around the three corners is reported, not the pixels actually covered.
                invalidate(*std::min_element(x, x + 3), *std::min_element(y, y + 3), *std::max_element(x, x + 3),
                           *std::max_element(y, y + 3));
                gr_draw_flat_triangle(x[0], y[0], x[1], y[1], x[2], y[2], c);
                // Weights serve one triangle of any kind. Rectangles and lines leave them pending,
                // which is why those cases do not touch this flag.
                persp = false;
                break;
            case 1:
                skip();
                w("gouraud", x[0], y[0], c, x[1], y[1], c ^ 1, x[2], y[2], c ^ 2);
                invalidate(*std::min_element(x, x + 3), *std::min_element(y, y + 3), *std::max_element(x, x + 3),
                           *std::max_element(y, y + 3));
                gr_draw_gouraud_triangle(x[0], y[0], c, x[1], y[1], uint16_t(c ^ 1), x[2], y[2], uint16_t(c ^ 2));
                persp = false;
                break;
            case 2:
            case 3: {
                // The observation comes before the skip and the draw. Pending perspective weights
                // take the gradient away, so the full range from lowest to highest is reported.
                observe(*std::min_element(u, u + 3), *std::min_element(v, v + 3), *std::max_element(u, u + 3),
                        *std::max_element(v, v + 3), persp ? 0 : gradient(x, y, u), persp ? 0 : gradient(x, y, v),
                        cx, cy, tp);
                skip();
                if (kind == 2) {
                    w("tex", x[0], y[0], u[0], v[0], x[1], y[1], u[1], v[1], x[2], y[2], u[2], v[2], cx, cy, tp);
                } else {
                    w("stex", x[0], y[0], u[0], v[0], 0x123456, x[1], y[1], u[1], v[1], 0x654321, x[2], y[2], u[2],
                      v[2], 0x808080, cx, cy, tp, 1);
                }
                invalidate(*std::min_element(x, x + 3), *std::min_element(y, y + 3), *std::max_element(x, x + 3),
                           *std::max_element(y, y + 3));
                if (kind == 2) {
                    gr_draw_textured_triangle(x[0], y[0], u[0], v[0], x[1], y[1], u[1], v[1], x[2], y[2], u[2], v[2],
                                              cx, cy, tp);
                } else {
                    gr_draw_shaded_textured_triangle(x[0], y[0], u[0], v[0], 0x123456, x[1], y[1], u[1], v[1],
                                                     0x654321, x[2], y[2], u[2], v[2], 0x808080, cx, cy, tp, 1);
                }
                persp = false;
                break;
            }
            case 4:
                skip();
                w("rect", x[0], y[0], rw, rh, c);
                // The backend gets the call even for an empty size, but no change is reported for
                // it.
                if (rw >= 1 && rh >= 1) {
                    invalidate(x[0], y[0], x[0] + rw - 1, y[0] + rh - 1);
                }
                gr_draw_flat_rect(x[0], y[0], rw, rh, c);
                break;
            case 5:
                // The width doubles as the direction: u = 10 with width 4 spans 10 to 14 and trims
                // to 13. Width -1 spans 9 to 10 and trims the low end, leaving 10.
                observe(std::min(u[0], u[0] + rw), std::min(v[0], v[0] + rh), std::max(u[0], u[0] + rw),
                        std::max(v[0], v[0] + rh), rw, rh, cx, cy, tp);
                skip();
                w("trect", x[0], y[0], rw, rh, u[0], v[0], cx, cy, tp);
                if (rw >= 1 && rh >= 1) {
                    invalidate(x[0], y[0], x[0] + rw - 1, y[0] + rh - 1);
                }
                gr_draw_textured_rect(x[0], y[0], rw, rh, u[0], v[0], cx, cy, tp);
                break;
            case 6:
                // The two ends may come in either order; the sign of their difference picks the
                // end that is trimmed.
                observe(std::min(u[0], u[1]), std::min(v[0], v[1]), std::max(u[0], u[1]), std::max(v[0], v[1]),
                        u[1] - u[0], v[1] - v[0], cx, cy, tp);
                skip();
                w("srect", x[0], y[0], rw, rh, u[0], v[0], u[1], v[1], cx, cy, tp);
                if (rw >= 1 && rh >= 1) {
                    invalidate(x[0], y[0], x[0] + rw - 1, y[0] + rh - 1);
                }
                gr_draw_textured_rect_scaled(x[0], y[0], rw, rh, u[0], v[0], u[1], v[1], cx, cy, tp);
                break;
            case 7:
            case 8:
                skip();
                if (kind == 7) {
                    w("line", x[0], y[0], x[1], y[1], c);
                } else {
                    w("sline", x[0], y[0], c, x[1], y[1], c ^ 3);
                }
                // Both end points belong to the line, so the box is inclusive without taking 1
                // off.
                invalidate(std::min(x[0], x[1]), std::min(y[0], y[1]), std::max(x[0], x[1]), std::max(y[0], y[1]));
                if (kind == 7) {
                    gr_draw_line(x[0], y[0], x[1], y[1], c);
                } else {
                    gr_draw_shaded_line(x[0], y[0], c, x[1], y[1], uint16_t(c ^ 3));
                }
                break;
            case 9: {
                const int32_t fx = pick(0, 1000), fy = pick(0, 511), fw = pick(1, 30), fh = pick(0, 9);
                // Fills send no skip line. While a field is being skipped, the layer leaves its
                // rows out itself and fills the others one at a time.
                const int r = gpu_raster_skipped_row();
                if (r < 0) {
                    w("fill", fx, fy, fw, fh, c);
                } else {
                    // The start steps over the first row if it is on the skipped field. With fy =
                    // 5, r = 1 and fh = 4 the rows filled are 6 and 8; the mask carries row 512
                    // round to 0.
                    for (int i = (fy & 1) == r ? 1 : 0; i < fh; i += 2) {
                        w("fill", fx, (fy + i) & 0x1FF, fw, 1, c);
                    }
                }
                // The whole rectangle counts as changed, including rows that the field left out.
                changed(0, fx, fy, fw, fh, 0, 0, "inv", false);
                mark(fy, fw > 0 ? fh : 0);
                gr_fill_rect(fx, fy, fw, fh, c);
                break;
            }
            case 10: {
                const int32_t sx = pick(0, 1000), sy = pick(0, 500), dx = pick(0, 1000), dy = pick(0, 500);
                // With replacement textures off only the copy itself is expected. With them on it
                // is bracketed, so that the texture side hears of it before and after the pixels
                // move.
                if (!g_hd_active) {
                    w("copy", sx, sy, dx, dy, rw, rh);
                } else if (note_slot) {
                    // The note names the destination first and the source last, the reverse of the
                    // copy call.
                    w("note", 3, dx, dy, rw, rh, sx, sy);
                    w("copy", sx, sy, dx, dy, rw, rh);
                    w("note", 4, 0, 0, 0, 0, 0, 0);
                } else {
                    // Without a note slot the Vulkan copy has a read of pixel 0,0 before it is
                    // announced and another before it is closed.
                    if (effective == 2) {
                        w("read", 0, 0);
                    }
                    w("begin_copy", sx, sy, dx, dy, rw, rh);
                    w("copy", sx, sy, dx, dy, rw, rh);
                    if (effective == 2) {
                        w("read", 0, 0);
                    }
                    w("end_copy");
                }
                // The rows that change are those of the destination, so dy counts and sy does not.
                mark(dy, rw > 0 ? rh : 0);
                gr_copy_rect(sx, sy, dx, dy, rw, rh);
                break;
            }
            case 11:
                // Single writes send no skipped field and ignore the draw area.
                w("write", x[0], y[0], c);
                changed(0, x[0], y[0], 1, 1, 0, 0, "inv", false);
                mark(y[0], 1);
                gr_vram_write(x[0], y[0], c);
                break;
            case 12:
                // The backend learns that an upload is open before the texture side hears of its
                // rectangle. No row is marked yet, because the pixels arrive with the commit.
                if (open_slot) {
                    w("open", 1);
                }
                changed(2, x[0], y[0], rw, rh, 0, 0, "begin_upload", false);
                gr_vram_upload_begin(x[0], y[0], rw, rh);
                break;
            case 13:
            case 14:
                // Commit and plain transfer differ in the closing "open 0" alone, which comes
                // after the texture note.
                w("in", x[0], y[0], rw, rh, 0x4321);
                changed(1, x[0], y[0], rw, rh, 0, 0, "track", true);
                mark(y[0], rw > 0 ? rh : 0);
                if (kind == 13 && open_slot) {
                    w("open", 0);
                }
                if (kind == 13) {
                    gr_vram_upload_commit(x[0], y[0], rw, rh, pixels);
                } else {
                    gr_vram_transfer_in(x[0], y[0], rw, rh, pixels);
                }
                break;
            case 15: {
                const int32_t valid = pick(0, 2);
                const float choice[4] = {0.5f, 2.0f, 0.0f, -1.0f};  // weights at and below 0 too
                // The product of two picks adds 1 in a quarter of the cases, so each weight is 0.5
                // or 0 three times as often as 2 or -1. All three are positive in one case out of
                // eight.
                const float q[3] = {choice[pick(0, 1) * 2 + pick(0, 1) * pick(0, 1)], choice[pick(0, 1) * 2 + pick(0, 1) * pick(0, 1)],
                                    choice[pick(0, 1) * 2 + pick(0, 1) * pick(0, 1)]};
                // One weight at or below 0 is enough for the layer to hold none, even when the
                // call says valid.
                persp = valid != 0 && q[0] > 0 && q[1] > 0 && q[2] > 0;
                // The backend receives the values as given, including those the layer itself turns
                // down.
                if (round & 16) {
                    w("persp", valid, int64_t(q[0]), int64_t(q[1]), int64_t(q[2]));
                }
                gr_set_perspective_triangle(valid, q[0], q[1], q[2]);
                break;
            }
            case 16:
                // Nothing is logged for this change or the next one; they show in the next
                // observed draw, which is how the test checks that the layer kept them.
                window = uint32_t(pick(0, 0xFFFFF));
                gr_set_texture_window(window);
                break;
            default:
                semi = pick(0, 1);
                gr_set_semi_transparency(semi, pick(0, 3));
                break;
            }
            // An assertion, because the following steps build on the state mirrored here and would
            // fail for no reason of their own.
            ASSERT_EQ(g_log, want) << what;
            // The mask was cleared at the start of the step, so it must show this step's rows and
            // no others.
            if (tracking) {
                ASSERT_TRUE(std::equal(dirty, dirty + 8, gpu_vram_dirty_mask())) << what;
            }
        }
        // Selection and initialisation forget the field sent.
        if (skip_slot && (round & 3) == 3) {
            g_log.clear();
            gr_init(gpu_get_vram());
            // Initialisation clears these in the layer as well, so the mirrors must follow or
            // later rounds would expect stale values.
            window = 0, semi = 0, persp = false;
            gr_draw_line(0, 0, 1, 1, 0);
            EXPECT_EQ(g_log.front(), "set_vram");
            // The field has not turned since the last draw, so this line can come only from the
            // memory having been cleared.
            EXPECT_EQ(g_log.at(1), "skip " + std::to_string(gpu_raster_skipped_row()));
            g_log.clear();
            gr_refresh_backend();
            gr_draw_line(0, 0, 1, 1, 0);
            // A refresh clears that memory too, although Vulkan keeps its table.
            EXPECT_EQ(g_log.front(), "skip " + std::to_string(gpu_raster_skipped_row()));
        }
    }
}

// Each draw entry sends the skipped field first when it changed since the
// last one sent (480-line interlace, the field turned over before each draw).
TEST_F(BackendLayer, EveryDrawSendsTheSkippedFieldWhenItChanged)
{
    // With the other optional slots empty and textures and dump off, the skip line has nothing
    // that could come before it.
    g_table = recorder(true, false, false, false);
    g_gl = &g_table;
    gr_set_backend(1);
    // The value sets the bits for 480 lines and for interlace; a field is skipped only in that
    // mode.
    gp1(0x08000024);
    const std::vector<std::function<void()>> draws = {
        [] { gr_draw_flat_triangle(0, 0, 4, 0, 0, 4, 1); },
        [] { gr_draw_gouraud_triangle(0, 0, 1, 4, 0, 1, 0, 4, 1); },
        [] { gr_draw_textured_triangle(0, 0, 0, 0, 4, 0, 4, 0, 0, 4, 0, 4, 16, 480, 8); },
        [] { gr_draw_shaded_textured_triangle(0, 0, 0, 0, 1, 4, 0, 4, 0, 1, 0, 4, 0, 4, 1, 16, 480, 8, 0); },
        [] { gr_draw_flat_rect(0, 0, 4, 4, 1); },
        [] { gr_draw_textured_rect(0, 0, 4, 4, 0, 0, 16, 480, 8); },
        [] { gr_draw_textured_rect_scaled(0, 0, 4, 4, 0, 0, 8, 8, 16, 480, 8); },
        [] { gr_draw_line(0, 0, 4, 4, 1); },
        [] { gr_draw_shaded_line(0, 0, 1, 4, 4, 2); },
    };
    int previous = gpu_raster_skipped_row();
    for (size_t k = 0; k < draws.size(); ++k) {
        // Every draw gets a field of its own, since the layer stays quiet when the field equals
        // the last one sent.
        gpu_vblank_tick();
        const int r = gpu_raster_skipped_row();
        ASSERT_GE(r, 0);
        // Checks the test's own ground: with the same field as before, a missing skip line would
        // be correct.
        ASSERT_NE(r, previous);
        previous = r;
        g_log.clear();
        draws[k]();
        ASSERT_FALSE(g_log.empty()) << k;
        EXPECT_EQ(g_log.front(), "skip " + std::to_string(r)) << "draw " << k;
    }
}

// Optional slots forward their arguments when present and do nothing (or
// return 0) when null; the mandatory forwarders pass values through.
TEST_F(BackendLayer, OptionalSlotsForwardOnlyWhenPresent)
{
    for (bool present : {true, false}) {
        // The skip, note and open slots are there in both passes; only the optional group changes.
        g_table = recorder(true, true, true, present);
        g_gl = &g_table;
        gr_set_backend(1);
        g_log.clear();
        gr_set_precise_triangle(1, 2, 3, 4, 5, 6, 7);
        gr_set_depth_triangle(1, 2.0f, 3.0f, 4.0f);
        gr_set_dither(1);
        gr_wide_configure(1400, 188);
        gr_wide_set_view(1, -3, 4, 5);
        gr_wide_set_target(320);
        gr_wide_disable_target();
        // The colour is cut to 16 bits on the way: 0x12345 arrives as 0x2345 = 9029. In the next
        // call 0x1ABCD arrives as 0xABCD = 43981.
        gr_wide_clear(320, 7, 8, 0x12345);
        gr_wide_clear_margins(320, 7, 8, 0x1ABCD, 3);
        const int32_t args[12] = {11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 22};
        gr_wide_feedback_rect(args);
        // Four pixels are enough, because the recorder does not write to the buffer.
        uint32_t dst[4];
        int32_t ow = 0, oh = 0;
        const int32_t shown = gr_render_wide_display(dst, 16, 320, 2, 3);
        const int32_t dumped = gr_wide_dump_full(dst, 16, &ow, &oh, 320);
        gr_display_mode_changed();
        // Any value other than zero is passed on as 1, so 7 is expected as "open 1".
        gr_vram_upload_set_open(7);
        gr_vram_upload_set_open(0);
        const std::vector<std::string> all = {
            "precise 1 2 3 4 5 6 7", "depth 1 2 3 4", "dither 1", "wconf 1400 188", "wview 1 -3 4 5",
            "wtarget 320", "wdisable", "wclear 320 7 8 9029", "wmargins 320 7 8 43981 3", "wfeedback 11 22",
            "wdisplay 16 320 2 3", "wdump 16 320", "mode", "open 1", "open 0"};
        if (present) {
            EXPECT_EQ(g_log, all);
            EXPECT_EQ(shown, 77);
            EXPECT_EQ(dumped, 5);
            EXPECT_EQ(gr_wide_supported(), 1);
        } else {
            // The two open calls still arrive, as their slot is not part of the optional group.
            EXPECT_EQ(g_log, (std::vector<std::string>{"open 1", "open 0"}));
            EXPECT_EQ(shown, 0);
            EXPECT_EQ(dumped, 0);
            EXPECT_EQ(gr_wide_supported(), 0);
        }
        g_log.clear();
        EXPECT_EQ(gr_vram_read(5, 6), 0x1234);
        EXPECT_EQ(g_log, std::vector<std::string>{"read 5 6"});
        // The draw area passes through the table both ways.
        gr_set_draw_area(3, 4, 500, 400);
        // Starting at -1 shows an output that was left unwritten. The recorder keeps the software
        // table's draw area slots, so these values make the round trip through them.
        int32_t l = -1, t = -1, r = -1, b = -1;
        gr_get_draw_area(&l, &t, &r, &b);
        EXPECT_EQ(l, 3);
        EXPECT_EQ(t, 4);
        EXPECT_EQ(r, 500);
        EXPECT_EQ(b, 400);
    }
}

// A renderer asked for and not available falls back to software with a line
// saying so; an available one is taken with its name; other values take
// software silently. A refresh swaps in the current OpenGL table only.
TEST_F(BackendLayer, SelectionFallsBackToSoftwareAndRefreshSwapsOpenGlTables)
{
    // Each row gives the request, whether a table is on offer, the backend that must result and
    // the exact text printed. The escapes are the UTF-8 bytes of a long dash.
    struct Row { int which; bool available; int effective; const char* line; } rows[] = {
        {2, false, 0, "lumivane: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n"},
        {1, false, 0, "lumivane: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n"},
        {2, true, 2, "lumivane: renderer = vulkan (recorder)\n"},
        {1, true, 1, "lumivane: renderer = opengl (recorder)\n"},
        {3, true, 0, ""},
        {-1, true, 0, ""},
        {0, true, 0, ""},
    };
    g_table = recorder(false, false, false, false);
    for (const Row& row : rows) {
        g_gl = g_vk = row.available ? &g_table : nullptr;
        gr_set_backend(1);  // start from another table
        // Capture begins after the first selection, so that the line it prints stays out of the
        // comparison.
        testing::internal::CaptureStdout();
        gr_set_backend(row.which);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(gr_backend(), row.effective) << row.which;
        EXPECT_EQ(out, row.line) << row.which;
        g_log.clear();
        gr_draw_line(0, 0, 2, 2, 1);
        // A draw that leaves the log empty went to the software table, which does not record.
        EXPECT_EQ(g_log.empty(), row.effective == 0) << row.which;
    }
    // Refresh: OpenGL takes the table handed out now; other backends keep theirs.
    static GpuBackend other;
    other = recorder(false, false, false, false);
    // A line text of its own tells this table's draws from those of g_table.
    other.draw_line = [](int32_t, int32_t, int32_t, int32_t, uint16_t) { note("other line"); };
    for (int effective : {1, 2}) {
        g_gl = g_vk = &g_table;
        gr_set_backend(effective);
        g_gl = &other;
        gr_refresh_backend();
        g_log.clear();
        gr_draw_line(0, 0, 2, 2, 1);
        EXPECT_EQ(g_log.front(), effective == 1 ? "other line" : "line 0 0 2 2 1") << effective;
        // With no table on offer, a refresh leaves OpenGL on the one it has instead of falling
        // back to software.
        g_gl = nullptr;
        gr_refresh_backend();
        g_log.clear();
        gr_draw_line(0, 0, 2, 2, 1);
        EXPECT_EQ(g_log.front(), effective == 1 ? "other line" : "line 0 0 2 2 1") << effective;
    }
    // Software observes its own textured draws for the dump; the source entries serve only software at scale 1.
    gr_set_backend(0);
    g_dump = 1;
    g_log.clear();
    // u runs from 250 to 260, trims to 259 and crosses a page, giving 0 to 255; v runs from 3 to 7
    // and trims to 6. Nothing but the observation is logged, as the software draw does not record.
    gr_draw_textured_rect(0, 0, 10, 4, 250, 3, 16, 480, 8);
    EXPECT_EQ(g_log, std::vector<std::string>{"observe 8 16 480 0 3 255 6 0 0"});
    // A span of exactly 256 after the trim crosses a page boundary.
    g_log.clear();
    // 0 to 257 trims to 256, which is already in the next page, so u becomes 0 to 255. v covers
    // the single row 3.
    gr_draw_textured_rect(0, 0, 257, 1, 0, 3, 16, 480, 8);
    EXPECT_EQ(g_log, std::vector<std::string>{"observe 8 16 480 0 3 255 3 0 0"});
    // u follows x on a triangle: the end it grows to is trimmed, unless valid
    // perspective weights (all above 0) were given for this triangle; every
    // triangle entry forgets them, and so does initialisation.
    auto observed_u_max = [&] {
        g_log.clear();
        // u is 0, 16, 0 over a triangle 16 wide, so it grows with x and 16 trims to 15. v is 3 at
        // each corner and has no gradient.
        gr_draw_textured_triangle(0, 0, 0, 3, 16, 0, 16, 3, 0, 8, 0, 3, 16, 480, 8);
        EXPECT_EQ(g_log.size(), 1u);
        return g_log.empty() ? std::string() : g_log[0];
    };
    const std::string trimmed = observed_u_max(), whole = "observe 8 16 480 0 3 16 3 0 0";
    EXPECT_EQ(trimmed, "observe 8 16 480 0 3 15 3 0 0");
    // The third and later rows each break one condition: the valid flag, or one of the weights at
    // or below 0.
    struct Weights { int32_t valid; float q0, q1, q2; bool held; } weights[] = {
        {1, 1, 1, 1, true},  {1, 0.5f, 2, 3, true}, {0, 1, 1, 1, false}, {1, 0, 1, 1, false},
        {1, 1, 0, 1, false}, {1, 1, 1, 0, false},   {1, 1, -1, 1, false}, {1, 1, 1, -2, false},
    };
    for (const Weights& w : weights) {
        gr_set_perspective_triangle(w.valid, w.q0, w.q1, w.q2);
        EXPECT_EQ(observed_u_max(), w.held ? whole : trimmed) << w.valid << " " << w.q0 << " " << w.q1 << " " << w.q2;
        EXPECT_EQ(observed_u_max(), trimmed);  // the next triangle has no weights
    }
    // Flat and gouraud triangles carry no texture, yet they use up the weights just the same.
    for (int kind = 0; kind < 4; ++kind) {
        gr_set_perspective_triangle(1, 1, 1, 1);
        if (kind == 0) {
            gr_draw_flat_triangle(0, 0, 4, 0, 0, 4, 1);
        } else if (kind == 1) {
            gr_draw_gouraud_triangle(0, 0, 1, 4, 0, 1, 0, 4, 1);
        } else if (kind == 2) {
            gr_draw_textured_triangle(0, 0, 0, 0, 4, 0, 4, 0, 0, 4, 0, 4, 16, 480, 8);
        } else {
            gr_draw_shaded_textured_triangle(0, 0, 0, 0, 1, 4, 0, 4, 0, 1, 0, 4, 0, 4, 1, 16, 480, 8, 0);
        }
        EXPECT_EQ(observed_u_max(), trimmed) << "after triangle kind " << kind;
    }
    // Collinear along a row: no gradient, nothing trimmed.
    g_log.clear();
    // All three corners lie on row 5, so both area products are 0 and u keeps its full range of 0
    // to 16.
    gr_draw_textured_triangle(0, 5, 0, 3, 8, 5, 0, 3, 16, 5, 16, 3, 16, 480, 8);
    EXPECT_EQ(g_log, std::vector<std::string>{"observe 8 16 480 0 3 16 3 0 0"});
    // Weights, texture window and semi-transparency are all set before the initialisation; a
    // leftover of any of them would change the observed line.
    gr_set_perspective_triangle(1, 1, 1, 1);
    gr_set_texture_window(0x12345);
    gr_set_semi_transparency(1, 0);
    gr_init(gpu_get_vram());
    EXPECT_EQ(observed_u_max(), trimmed);  // window and semi-transparency back to 0 as well

    const int32_t xs[3] = {0, 8, 0}, ys[3] = {0, 0, 8};
    const uint32_t colours[3] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
    uint32_t fetches = 99;
    EXPECT_GT(gr_draw_source_triangle(xs, ys, colours, 0, 0, 0, 0, nullptr, &fetches), 0);
    gr_set_scale(2);
    // Set to 99 again, so that the 0 below proves that a refused call still writes the count.
    fetches = 99;
    EXPECT_EQ(gr_draw_source_triangle(xs, ys, colours, 0, 0, 0, 0, nullptr, &fetches), 0);
    EXPECT_EQ(fetches, 0u);
    // Back to scale 1, or the blocks below would be refused for the scale and not for what they
    // test.
    gr_set_scale(1);
    // A drawing block (a fill) likewise: drawn in software at scale 1 only.
    const uint32_t fill[3] = {0x0200FF00, xy(32, 40), xy(16, 2)};
    SourceBlock block{};
    block.words = fill;
    // The clip covers all of VRAM, so it cannot be the reason for a missing pixel.
    block.clip_x2 = 1023, block.clip_y2 = 511;
    auto block_drawn = [&](int32_t want) {
        // The pixel is cleared each time, so the colour of an earlier fill cannot pass for a new
        // one and a refused block must leave 0.
        set_px(32, 40, 0);
        fetches = 99;
        EXPECT_EQ(gr_draw_source_block(&block, &fetches), want);
        EXPECT_EQ(fetches, 0u);
        EXPECT_EQ(px(32, 40), want ? 0x03E0 : 0);
    };
    block_drawn(1);
    gr_set_scale(2);
    block_drawn(0);
    gr_set_scale(1);
    // Scale is 1 here, so the refusals that follow come from the OpenGL backend being selected.
    g_gl = &g_table;
    gr_set_backend(1);
    fetches = 99;
    EXPECT_EQ(gr_draw_source_triangle(xs, ys, colours, 0, 0, 0, 0, nullptr, &fetches), 0);
    EXPECT_EQ(fetches, 0u);
    block_drawn(0);
}

}  // namespace

// A GP1 reset turns the backend's dither off with the register, and tells it
// the display mode changed, so a game that dithered before the reset does not
// keep dithering on a renderer that holds its own switch.
TEST_F(BackendLayer, AResetTurnsTheBackendsDitherOff)
{
    g_table = recorder(true, true, true, true);
    g_gl = &g_table;
    gr_set_backend(1);
    // Bit 9 of this draw mode word turns dithering on. The log is cleared after it, so that only
    // the reset's own calls are left to check.
    gp0({0xE1000200});
    g_log.clear();
    gp1(0x00000000);
    std::vector<std::string> dither;
    // Other calls made by the reset are left out; the two kinds kept must each appear once, dither
    // first.
    for (const std::string& e : g_log)
        if (e.rfind("dither", 0) == 0 || e == "mode") dither.push_back(e);
    EXPECT_EQ(dither, (std::vector<std::string>{"dither 0", "mode"}));
}

// Before any renderer is chosen (its own process, so no other test chose
// one), the software table serves and says so, and the source-faithful
// entries draw through it.
TEST(BackendLayerStart, SoftwareServesUntilARendererIsChosen)
{
    // The death test style applies to the whole process, so the old value is kept and put back at
    // the end.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // In this style the child starts the test program afresh. A plain fork would inherit whichever
    // renderer an earlier test had selected.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child and must not select a renderer, since the state before any selection is
    // what it looks at.
    const auto in_a_new_process = [] {
        gpu_init();
        // The same green fill with the words written out: y in the upper half, x in the lower,
        // then height and width.
        const uint32_t fill[3] = {0x0200FF00, 40u << 16 | 32u, 2u << 16 | 16u};
        SourceBlock block{};
        block.words = fill;
        block.clip_x2 = 1023, block.clip_y2 = 511;
        uint32_t fetches = 99;
        const bool software = gr_backend() == 0 && gr_draw_source_block(&block, &fetches) == 1 && fetches == 0 &&
                              gpu_get_vram()[40 * 1024 + 32] == 0x03E0;
        // The exit code is the child's whole answer: 0 if every condition held, 3 if one did not.
        // _Exit leaves without running exit handlers or static destructors.
        std::_Exit(software ? 0 : 3);
    };
    EXPECT_EXIT(in_a_new_process(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
