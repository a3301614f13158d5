#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/bus/io_regs.h"
#include "runtime/gte/host_services.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_pass_surfaces.h"
#include "runtime/render/opengl/gl_passes.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/passes/frame_trace.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/render/passes/stereo_pairs.h"
#include "platform/platform.h"
#include "platform/platform_gl.h"
#include "platform/platform_video.h"
#include "tests/present/test_display.h"
#include "tests/savestate/savestate_fixture.h"

namespace {

// A powered-on machine drawing through the OpenGL renderer on an off-screen context.
class GlPasses : public savestate_test::Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gl_renderer_set_cpu_auth_dual(0);
        gr_set_scale(1);
        gpu_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
        ASSERT_EQ(gl_renderer_init_context(window_), 1);
        render_pass_gl_side_install(nullptr);
        render_pass_reset_session();
        // Something to keep: a grey field where the eyes draw.
        gp0({0x02404040, 0, (240u << 16) | 320u});
        gl_renderer_sync_cpu();
    }
    void TearDown() override
    {
        gl_renderer_pass_force_refuse(0);
        gl_renderer_shutdown();
        gr_set_backend(0);
        render_pass_services_reset_defaults();
        Machine::TearDown();
    }
    static void gp0(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    }
    static std::vector<uint16_t> vram()
    {
        gl_renderer_sync_cpu();
        const uint16_t* v = gpu_get_vram();
        return std::vector<uint16_t>(v, v + 1024 * 512);
    }
    // Each eye fills the pass rectangle with its own colour.
    static int eye_fill(CPUState*, void*, uint32_t eye)
    {
        gp0({eye ? 0x020000FFu : 0x0200FF00u, 0, (240u << 16) | 320u});
        return 1;
    }
    PsxRenderRect rect_{16, 1, 0, 0, 320, 240};
    platform::Window* window_ = nullptr;  // none: an off-screen context
};

// The colour the high-resolution surface shows at (x, y), as 0xRRGGBB.
uint32_t shown_at(int32_t x, int32_t y)
{
    uint32_t px = 0;
    if (gr_render_display_hires(&px, 4, x, y, 1, 1) < 1) return 0xDEADBEEF;
    return px & 0xFFFFFF;
}

TEST_F(GlPasses, AStereoPairIsPublishedAndVramIsLeftAsItWas)
{
    const std::vector<uint16_t> before = vram();
    // The picture the presentation shows, on the high-resolution surface.
    auto shown = [] {
        uint8_t px[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
        gl.ReadPixels(100, 100, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return std::vector<int>(px, px + 4);
    };
    const std::vector<int> shown_before = shown();
    psx_cycle_count += 5000;  // the pair is stamped with the guest cycle it was rendered at
    const uint64_t cycle = psx_cycle_count;
    ASSERT_EQ(psx_mod_render_stereo_status(), 0);
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    EXPECT_EQ(vram(), before);
    EXPECT_EQ(shown(), shown_before);
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.valid, 1);
    EXPECT_EQ(d.pair_id, 1u);
    EXPECT_EQ(d.guest_cycle, cycle);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    RenderStereoStats s{};
    render_stereo_get_stats(&s);
    EXPECT_EQ(s.pairs, 1u);
    EXPECT_EQ(s.checkpoint_reuses, 1u);  // the right eye took only the GPU part anew
}

constexpr PsxRenderRect kWhole{16, 1, 0, 0, 320, 240};

// Every attempt at a pair is counted with its outcome: refused arguments, a shed while pairs cost more
// than the budget (local pairs never shed), a failed eye, a published pair; each also leaves its trace record.
TEST_F(GlPasses, StereoPairsCountEveryAttemptByItsOutcome)
{
    setenv("PSX_STEREO_SHED_PROBE_MS", "5000", 1);  // no probe from the clock while the test runs
    setenv("PSX_STEREO_SHED_MAX_STREAK", "3", 1);
    render_pass_reset_session();
    unsetenv("PSX_STEREO_SHED_PROBE_MS");
    unsetenv("PSX_STEREO_SHED_MAX_STREAK");
    psx_frame_trace_set_enabled(1);
    psx_frame_trace_reset();
    // A budget no pair here comes near, so that only the budget set below sheds, however slow the machine.
    ASSERT_EQ(psx_mod_stereo_set_budget_ms(999), 1);
    auto stats = [] {
        RenderStereoStats s{};
        render_stereo_get_stats(&s);
        return s;
    };
    auto last_record = [] {
        PsxFrameTraceRecord r[4096];
        const int n = psx_frame_trace_read(r, 4096);
        return n > 0 ? r[n - 1] : PsxFrameTraceRecord{};
    };

    // Each argument rule alone, beside accepted neighbours at its edge.
    const struct { PsxRenderRect r; bool ok; } rects[] = {
        {{15, 1, 0, 0, 320, 240}, false}, {{16, 1, 0, 0, 0, 240}, false},   {{16, 1, 0, 0, 320, 0}, false},
        {{16, 0, 0, 0, 320, 240}, false}, {{16, 9, 0, 0, 320, 240}, false}, {{16, 1, 705, 0, 320, 240}, false},
        {{16, 1, 0, 273, 320, 240}, false}, {{16, 1, 704, 272, 320, 240}, true}, {{16, 8, 0, 0, 320, 240}, true},
        {{16, 1, 0, 0, 320, 240}, true},  {{16, 1, 0, 0, 304, 240}, true},    {{16, 1, 0, 0, 304, 224}, true},
    };
    uint64_t attempts = 0, refused = 0, pairs = 0;
    for (const auto& c : rects) {
        const int got = psx_mod_render_stereo(&cpu_, &c.r, eye_fill, nullptr);
        const RenderStereoStats s = stats();
        ++attempts;
        (c.ok ? pairs : refused) += 1;
        EXPECT_EQ(got, c.ok ? 1 : 0) << c.r.x << "," << c.r.y << " " << c.r.w << "x" << c.r.h << " phase " << c.r.phase;
        EXPECT_EQ(s.attempts, attempts);
        EXPECT_EQ(s.refused, refused);
        EXPECT_EQ(s.pairs, pairs);
        if (!c.ok) {
            EXPECT_STREQ(s.last_failure, "arguments");
        }
    }
    for (const bool null_ctx : {true, false}) {
        EXPECT_EQ(psx_mod_render_stereo(null_ctx ? nullptr : &cpu_, null_ctx ? &rect_ : nullptr, eye_fill, nullptr), 0);
        EXPECT_EQ(stats().refused, ++refused);
        EXPECT_EQ(stats().last_eye, -1);  // no eye of a refused attempt, whatever the pair before reached
    }
    EXPECT_EQ(psx_mod_render_stereo(&cpu_, &rect_, nullptr, nullptr), 0);
    EXPECT_EQ(stats().refused, ++refused);
    attempts += 3;
    // Five geometries were published above: four changes of phase, width or height reset the budget.
    EXPECT_EQ(stats().budget_resets, 4u);
    EXPECT_EQ(stats().budget_source, 1u);
    EXPECT_EQ(stats().budget_ms, 999.0);

    // A published pair: its id is the attempt, stamped with the guest cycle.
    psx_cycle_count += 777;
    const uint64_t reuses = stats().checkpoint_reuses;
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    RenderStereoStats s = stats();
    EXPECT_EQ(s.checkpoint_reuses, reuses + 1);  // the right eye only: a pair starts from no baseline
    EXPECT_EQ(s.pairs, ++pairs);
    EXPECT_EQ(s.last_pair_id, ++attempts);
    EXPECT_EQ(s.last_guest_cycle, psx_cycle_count);
    EXPECT_EQ(s.last_eye, 1);
    EXPECT_EQ(s.last_failure, nullptr);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.stale_frames, 0u);
    EXPECT_GT(s.last_pair_ms, 0.0);
    PsxFrameTraceRecord r = last_record();
    EXPECT_EQ(r.attempt, attempts);
    EXPECT_EQ(r.pair_id, attempts);
    EXPECT_EQ(r.shed, 0u);
    EXPECT_EQ(r.shed_ms, 0u);
    EXPECT_EQ(r.flags & frame_trace::FLAG_SHED, 0u);
    EXPECT_GT(r.stages_us[1], 0u);  // the pair's own time
    {
        PsxFrameTraceRecord all[64];
        ASSERT_GT(psx_frame_trace_read(all, 64), 0);
        EXPECT_EQ(all[0].stages_us[0], 0u);  // no pair opened before the session's first
    }
    // The guest's time since the last pair's open, in whole milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    ++attempts, ++pairs;
    r = last_record();
    EXPECT_GE(r.stages_us[0], 5000u);
    EXPECT_EQ(r.stages_us[0] % 1000, 0u);
    EXPECT_EQ(r.flags & (frame_trace::FLAG_PUBLISHED | frame_trace::FLAG_STALE), frame_trace::FLAG_PUBLISHED);
    EXPECT_EQ(r.eye_failed, -1);

    // A right eye that fails: the pair fails at eye 1 and the last pair is kept.
    const uint64_t kept = stats().last_pair_id;
    auto right_fails = [](CPUState* c, void* u, uint32_t eye) { return eye ? 0 : eye_fill(c, u, eye); };
    EXPECT_EQ(psx_mod_render_stereo(&cpu_, &rect_, right_fails, nullptr), 0);
    s = stats();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.last_failed_attempt, ++attempts);
    EXPECT_EQ(s.last_failed_eye, 1);
    EXPECT_EQ(s.retained_pair_id, kept);
    EXPECT_STREQ(s.last_failed_reason, "eye_refused_or_discarded");
    EXPECT_EQ(s.stale_frames, 1u);
    r = last_record();
    EXPECT_EQ(r.eye_failed, 1);
    EXPECT_EQ(r.pair_id, 0u);
    EXPECT_STREQ(r.failure, "eye_refused_or_discarde");  // as much as the record holds
    EXPECT_EQ(r.flags & (frame_trace::FLAG_PUBLISHED | frame_trace::FLAG_STALE | frame_trace::FLAG_FAILED),
              frame_trace::FLAG_STALE | frame_trace::FLAG_FAILED);
    // A left eye that fails: nothing of the right eye is left from the pair before.
    auto left_fails = [](CPUState*, void*, uint32_t) { return 0; };
    EXPECT_EQ(psx_mod_render_stereo(&cpu_, &rect_, left_fails, nullptr), 0);
    ++attempts;
    EXPECT_EQ(stats().last_failed_eye, 0);
    EXPECT_EQ(stats().eye_cycles[1], 0u);
    EXPECT_EQ(stats().failed, 2u);
    // A pair asked for by an eye is no attempt at all.
    static int nested = -1;
    auto asks_again = [](CPUState* c, void* u, uint32_t eye) {
        nested = psx_mod_render_stereo(c, nullptr, eye_fill, nullptr);
        return eye_fill(c, u, eye);
    };
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, asks_again, nullptr), 1);
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(stats().last_failure, nullptr);  // the failure before is not this pair's
    EXPECT_EQ(stats().eye_hashes[0] + stats().eye_hashes[1], 0u);  // hashed only while verifying
    EXPECT_EQ(stats().attempts, ++attempts);
    EXPECT_EQ(stats().refused, refused);
    ++pairs;

    // A budget below any pair's cost: the next three attempts shed, the fourth runs as a probe.
    EXPECT_EQ(stats().shedding, 0);
    ASSERT_EQ(psx_mod_stereo_set_budget_ms(1e-6), 1);
    const uint64_t stale = stats().stale_frames;
    for (uint64_t k = 1; k <= 3; ++k) {
        if (k == 3) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 0) << k;
        s = stats();
        EXPECT_EQ(s.attempts, ++attempts);
        EXPECT_EQ(s.budget_source, 1u);
        EXPECT_EQ(s.budget_ms, 1e-6);
        EXPECT_EQ(s.shed, k);
        EXPECT_EQ(s.shed_streak, k);
        EXPECT_EQ(s.shed_streak_max, k);
        EXPECT_EQ(s.stale_frames, stale + k);
        EXPECT_EQ(s.shedding, 1);
        EXPECT_EQ(s.pairs, pairs);
        if (k == 3) {
            EXPECT_GE(s.shed_streak_ms, 3u);
        }
        r = last_record();
        EXPECT_EQ(r.attempt, attempts);
        EXPECT_EQ(r.shed, uint32_t(k));
        EXPECT_EQ(r.flags & (frame_trace::FLAG_STALE | frame_trace::FLAG_SHED | frame_trace::FLAG_NO_TELEMETRY),
                  frame_trace::FLAG_STALE | frame_trace::FLAG_SHED);
    }
    // Local pairs are never shed.
    ASSERT_EQ(psx_mod_render_local_pair(&cpu_, &rect_, eye_fill, nullptr), 1);
    ++attempts, ++pairs;
    EXPECT_EQ(stats().shed, 3u);
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);  // the probe
    s = stats();
    EXPECT_EQ(s.pairs, ++pairs);
    EXPECT_EQ(s.shedding, 1);  // the probe cost more than the budget too
    EXPECT_EQ(s.last_pair_age_ms, 0u);
    EXPECT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 0);
    EXPECT_EQ(stats().shed, 4u);
    EXPECT_EQ(stats().shed_streak, 1u);
    EXPECT_EQ(stats().shed_streak_max, 3u);
    // Another geometry starts its costs afresh: its first pair runs.
    const PsxRenderRect narrower{16, 1, 0, 0, 288, 240};
    EXPECT_EQ(psx_mod_render_stereo(&cpu_, &narrower, eye_fill, nullptr), 1);
    EXPECT_EQ(stats().shed, 4u);

    // Resetting the budget forgets the costs: the next pair runs.
    const uint64_t resets = stats().budget_resets;
    ASSERT_EQ(psx_mod_stereo_reset_budget(), 1);
    EXPECT_EQ(stats().budget_resets, resets + 1);
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    EXPECT_EQ(stats().budget_source, 0u);
    EXPECT_DOUBLE_EQ(stats().budget_ms, double(g_psx_vblank_cycles) / 33868.8 * 0.8);
    EXPECT_EQ(stats().budget_resets, resets + 1);  // the geometry was forgotten, not changed
    // Budgets of 1000 ms or more, or none, fall back to the frame's, taken over the pair's period.
    const PsxRenderRect slow{16, 3, 0, 0, 320, 240};
    for (const double ms : {1000.0, 0.0, -3.0, 999.0, 0.5}) {
        ASSERT_EQ(psx_mod_stereo_set_budget_ms(ms), 1);
        psx_mod_render_stereo(&cpu_, &slow, eye_fill, nullptr);
        const bool own = ms > 0 && ms < 1000;
        EXPECT_EQ(stats().budget_source, own ? 1u : 0u) << ms;
        EXPECT_DOUBLE_EQ(stats().budget_ms, own ? ms : double(g_psx_vblank_cycles) * 3 / 33868.8 * 0.8) << ms;
    }
    psx_mod_stereo_set_budget_ms(0);
    psx_frame_trace_set_enabled(0);
    psx_frame_trace_reset();
}

TEST_F(GlPasses, TheRgbaCaptureReadsBothEyesBack)
{
    std::vector<uint8_t> out(320 * 240 * 8);
    auto fill = [](CPUState*, void* colour, uint32_t) {
        gp0({*static_cast<uint32_t*>(colour), 0, (240u << 16) | 320u});
        return 1;
    };
    uint32_t left = 0x020000FF, right = 0x0200FF00;
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), uint32_t(out.size() - 1)),
              0);
    ASSERT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), uint32_t(out.size())),
              1);
    // Each argument rule alone refuses; the edges of VRAM are accepted.
    const PsxRenderRect bad_rects[] = {{15, 0, 0, 0, 320, 240}, {16, 0, 0, 0, 0, 240}, {16, 0, 0, 0, 320, 0},
                                       {16, 0, 705, 0, 320, 240}, {16, 0, 0, 273, 320, 240}};
    for (const PsxRenderRect& r : bad_rects)
        EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &r, fill, &left, &right, out.data(), uint32_t(out.size())), 0)
            << r.x << "," << r.y << " " << r.w << "x" << r.h;
    const PsxRenderRect corner{16, 0, 704, 272, 320, 240};
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &corner, fill, &left, &right, out.data(), uint32_t(out.size())), 1);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(nullptr, &rect_, fill, &left, &right, out.data(), uint32_t(out.size())), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, nullptr, fill, &left, &right, out.data(), uint32_t(out.size())), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, nullptr, &left, &right, out.data(), uint32_t(out.size())), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, nullptr, &right, out.data(), uint32_t(out.size())), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, nullptr, out.data(), uint32_t(out.size())), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, nullptr, uint32_t(out.size())), 0);
    // Not from inside a pair's eye either.
    static std::vector<uint8_t>* s_out = &out;
    static int inner = -1;
    auto captures = [](CPUState* c, void*, uint32_t eye) {
        uint32_t colour = 0x020000FF;
        inner = psx_mod_render_capture_rgba_pair(
            c, &kWhole, +[](CPUState*, void*, uint32_t) { return 1; }, &colour, &colour, s_out->data(),
            uint32_t(s_out->size()));
        return eye_fill(c, nullptr, eye);
    };
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, captures, nullptr), 1);
    EXPECT_EQ(inner, 0);
    ASSERT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), uint32_t(out.size())),
              1);
    // Rows of the left eye (red) first, then the right eye (green).
    EXPECT_GT(out[0], 200);
    EXPECT_LT(out[1], 50);
    const size_t right_start = 320 * 240 * 4;
    EXPECT_LT(out[right_start], 50);
    EXPECT_GT(out[right_start + 1], 200);
}

// The first context of a process keeps nothing from before it: no capture records, no dumps armed, and a
// read-back surface of its own. Run in a process of its own so that its context is the first.
TEST_F(GlPasses, TheFirstContextOfAProcessStartsWithNothingKept)
{
    auto run = [this] {
        GlStereoCapture records[4];
        const int before = gl_renderer_stereo_capture_records(records, 4);
        const int pair = psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr);
        const int after = gl_renderer_stereo_capture_records(records, 4);
        std::vector<uint8_t> out(320 * 240 * 8);
        auto fill = [](CPUState*, void* colour, uint32_t) {
            gp0({*static_cast<uint32_t*>(colour), 0, (240u << 16) | 320u});
            return 1;
        };
        uint32_t left = 0x020000FF, right = 0x0200FF00;
        const int read =
            psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), uint32_t(out.size()));
        // Red rows of the left eye first, then green ones of the right, at both ends of each.
        const size_t half = 320 * 240 * 4, last = half - 4;
        auto shows = [&](int l, int r) {
            return out[l] > 200 && out[last + l] > 200 && out[half + r] > 200 && out[half + last + r] > 200 &&
                   out[1 - l] < 50 && out[last + 1 - l] < 50 && out[half + 1 - r] < 50 && out[half + last + 1 - r] < 50;
        };
        const bool first = shows(0, 1);
        // The surfaces the renderer had before are untouched: a second capture, eyes swapped, shows them.
        std::swap(left, right);
        const int again =
            psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), uint32_t(out.size()));
        const bool second = shows(1, 0);
        std::fprintf(stderr, "records %d %d pair %d read %d %d colours %d %d\n", before, after, pair, read, again,
                     first, second);
        return before == 0 && after == 0 && pair == 1 && read == 1 && again == 1 && first && second ? 0 : 1;
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(run()), testing::ExitedWithCode(0), "");
}

// Reading a pair back leaves the context's read state as it found it: bindings, tests and pack settings.
TEST_F(GlPasses, ReadingAPairBackLeavesTheReadStateAsItWas)
{
    gl_renderer_stereo_stage_reset();
    for (int32_t eye = 0; eye < 2; ++eye) {
        ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
        eye_fill(&cpu_, nullptr, uint32_t(eye));
        ASSERT_EQ(gl_renderer_stereo_end(eye, 1), 1);
    }
    const GLuint tex = glr::make_tex(GL_RGBA8, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint read_fbo = 0, draw_fbo = 0, buffer = 0;
    ASSERT_EQ(glr::make_fbo(&read_fbo, tex, 0), 1);
    ASSERT_EQ(glr::make_fbo(&draw_fbo, tex, 0), 1);
    gl.GenBuffers(1, &buffer);
    const std::vector<GLenum> names = {GL_READ_FRAMEBUFFER_BINDING, GL_DRAW_FRAMEBUFFER_BINDING, GL_TEXTURE_BINDING_2D,
                                       GL_PIXEL_PACK_BUFFER_BINDING, GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH,
                                       GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS};
    auto state = [&] {
        std::vector<GLint> v;
        for (GLenum n : names) {
            GLint x = -1;
            gl.GetIntegerv(n, &x);
            v.push_back(x);
        }
        v.push_back(gl.IsEnabled(GL_SCISSOR_TEST));
        v.push_back(gl.IsEnabled(GL_FRAMEBUFFER_SRGB));
        return v;
    };
    std::vector<uint8_t> out(1024 * 512 * 8);
    for (const bool on : {true, false}) {
        // Sizes past the limits are refused, the edges taken; either way nothing of the state changes.
        // An odd width gives rows that a pack alignment of 8 would pad.
        for (const auto& [w, h] :
             {std::pair{0, 240}, {320, 0}, {1025, 240}, {320, 513}, {1024, 512}, {321, 240}, {320, 240}}) {
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fbo);
            gl.BindTexture(GL_TEXTURE_2D, tex);
            gl.BindBuffer(GL_PIXEL_PACK_BUFFER, on ? buffer : 0);
            gl.PixelStorei(GL_PACK_ALIGNMENT, on ? 2 : 8);
            gl.PixelStorei(GL_PACK_ROW_LENGTH, on ? 7 : 0);
            gl.PixelStorei(GL_PACK_SKIP_ROWS, on ? 3 : 0);
            gl.PixelStorei(GL_PACK_SKIP_PIXELS, on ? 5 : 0);
            (on ? gl.Enable : gl.Disable)(GL_SCISSOR_TEST);
            gl.Scissor(0, 0, 1, 1);  // a box that would keep all but a corner of the read-back out
            (on ? gl.Enable : gl.Disable)(GL_FRAMEBUFFER_SRGB);
            const std::vector<GLint> before = state();
            std::fill(out.begin(), out.end(), 0xAB);
            const int32_t read = gl_renderer_stereo_stage_readback_pair(w, h, out.data());
            EXPECT_EQ(state(), before) << on << " " << w << "x" << h;
            EXPECT_EQ(read, w >= 1 && w <= 1024 && h >= 1 && h <= 512) << on << " " << w << "x" << h;
            // Tightly packed rows from the start of the buffer: nothing past w x h x 8 bytes.
            const size_t size = size_t(w) * size_t(h) * 8;
            if (read && size < out.size()) {
                EXPECT_EQ((std::vector<int>{out[0] != 0xAB, out[size - 1] != 0xAB, out[size]}), (std::vector<int>{1, 1, 0xAB}))
                    << on << " " << w << "x" << h;
            }
            if (read && w == 320) {
                // The right eye's last row, far from the scissor box: red.
                const size_t end = size_t(w) * h * 8;
                EXPECT_EQ((std::vector<int>{out[end - 4], out[end - 3]}), (std::vector<int>{248, 0})) << on;
            }
        }
    }
    // What was read last: the left eye (green) in the first rows, the right (red) after them.
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    ASSERT_EQ(gl_renderer_stereo_stage_readback_pair(320, 240, out.data()), 1);
    const size_t half = 320 * 240 * 4;
    EXPECT_EQ((std::vector<int>{out[0], out[1], out[half - 4], out[half - 3]}), (std::vector<int>{0, 248, 0, 248}));
    EXPECT_EQ((std::vector<int>{out[half], out[half + 1], out[2 * half - 4], out[2 * half - 3]}),
              (std::vector<int>{248, 0, 248, 0}));
    EXPECT_EQ(gl_renderer_stereo_stage_readback_pair(320, 240, nullptr), 0);
    gl_renderer_stereo_stage_reset();
    EXPECT_EQ(gl_renderer_stereo_stage_readback_pair(320, 240, out.data()), 0) << "no eyes staged";
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_FRAMEBUFFER_SRGB);
    gl.DeleteBuffers(1, &buffer);
    gl.DeleteFramebuffers(1, &read_fbo);
    gl.DeleteFramebuffers(1, &draw_fbo);
    gl.DeleteTextures(1, &tex);
}

// A context made after another forgets the old one's pairs and surfaces but keeps the presentation mode:
// a read-back of the same size as the last one before goes through surfaces of the new context.
TEST_F(GlPasses, ANewContextForgetsTheOldOnesSurfaces)
{
    std::vector<uint8_t> out(320 * 240 * 8);
    auto stage_and_read = [&] {
        gl_renderer_stereo_stage_reset();
        for (int32_t eye = 0; eye < 2; ++eye) {
            if (gl_renderer_stereo_begin(0, 0, 320, 240, 0) != 1) return false;
            eye_fill(&cpu_, nullptr, uint32_t(eye));
            if (gl_renderer_stereo_end(eye, 1) != 1) return false;
        }
        std::fill(out.begin(), out.end(), 0);
        const size_t half = 320 * 240 * 4;
        return gl_renderer_stereo_stage_readback_pair(320, 240, out.data()) == 1 && out[1] == 248 && out[0] == 0 &&
               out[half] == 248 && out[half + 1] == 0;
    };
    ASSERT_TRUE(stage_and_read());
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    ASSERT_EQ(psx_mod_set_stereo_presentation(1), 1);
    gl_renderer_shutdown();
    ASSERT_EQ(gl_renderer_init_context(nullptr), 1);
    gp0({0x02404040, 0, (240u << 16) | 320u});
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.valid, 0);
    EXPECT_EQ(d.mode, 1);
    EXPECT_TRUE(stage_and_read());
    psx_mod_set_stereo_presentation(0);
}

// What each of the first GL names is in the current context: 1 a texture, 2 a
// renderbuffer, 4 a frame buffer.
constexpr GLuint kNames = 512;
std::vector<int> live_objects()
{
    using Is = GLboolean (*)(GLuint);
    Is is[3];
    for (const auto& [k, name] : {std::pair{0, "glIsTexture"}, std::pair{1, "glIsRenderbuffer"}, std::pair{2, "glIsFramebuffer"}}) {
        is[k] = reinterpret_cast<Is>(platform::gl_proc_address(glr::rs.ctx, name));
        if (!is[k]) return {};
    }
    std::vector<int> kinds(kNames);
    for (GLuint n = 1; n < kNames; ++n) kinds[n] = (is[0](n) ? 1 : 0) | (is[1](n) ? 2 : 0) | (is[2](n) ? 4 : 0);
    return kinds;
}

// The first surfaces a transaction makes in a new context are its own: no
// object the renderer made before it is deleted to make room.
TEST_F(GlPasses, ATransactionsFirstSurfacesLeaveTheRenderersObjects)
{
    auto objects = [] { return live_objects(); };
    const std::vector<int> before = objects();
    ASSERT_EQ(before.size(), size_t(kNames));
    ASSERT_NE(std::count(before.begin(), before.end(), 1), 0) << "the renderer made textures";
    auto straddles = [](CPUState*, void*, uint32_t) {
        gp0({0x02FF00FF, (0u << 16) | 300u, (16u << 16) | 64u});  // journalled: its own surfaces too
        return 1;
    };
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, straddles, nullptr), 1);
    const std::vector<int> after = objects();
    for (GLuint n = 1; n < kNames; ++n)
        EXPECT_EQ(after[n] & before[n], before[n]) << "object " << n;
}

// A transaction's surfaces are made again only when their size changes (the
// pass planner leaves out the cost of a pass that made any), and those made
// again take the place of the old ones.
TEST_F(GlPasses, SurfacesAreMadeAgainOnlyWhenTheirSizeChanges)
{
    auto transaction = [](int32_t w) {
        const uint32_t allocs = glr::g_pass_allocs;
        EXPECT_EQ(gl_renderer_stereo_begin(0, 0, w, 240, 0), 1) << w;
        gp0({0x02FF00FF, (0u << 16) | 300u, (16u << 16) | 64u});  // journalled
        EXPECT_EQ(gl_renderer_stereo_end(0, 0), 1) << w;
        return glr::g_pass_allocs - allocs;
    };
    auto counts = [] {
        std::vector<int> n(3);
        for (const int kind : live_objects())
            for (int k = 0; k < 3; ++k) n[size_t(k)] += (kind >> k) & 1;
        return n;
    };
    EXPECT_GT(transaction(320), 0u);
    const std::vector<int> made = counts();
    EXPECT_EQ(transaction(320), 0u);
    EXPECT_EQ(transaction(256), 2u) << "the two backups, not the journal's surfaces";
    EXPECT_EQ(counts(), made);
    EXPECT_EQ(transaction(320), 2u);
    EXPECT_EQ(counts(), made);
}

// GenTextures that hands out names until its count runs out, then none.
int s_textures_left = -1;
void APIENTRY gen_textures_counted(GLsizei n, GLuint* ids)
{
    static const PFNGLGENTEXTURESPROC real = gl.GenTextures;
    if (s_textures_left == 0) {
        std::fill(ids, ids + n, 0u);
        return;
    }
    if (s_textures_left > 0) --s_textures_left;
    real(n, ids);
}
void APIENTRY gen_renderbuffers_refused(GLsizei n, GLuint* ids) { std::fill(ids, ids + n, 0u); }

// A surface that cannot be made refuses the begin and names itself, with the
// frame buffer's status; a journal surface that cannot be made refuses the
// write outside the rectangle and counts it as a leak. Nothing is left open.
TEST_F(GlPasses, ASurfaceThatCannotBeMadeRefusesAndNamesItself)
{
    const PFNGLGENTEXTURESPROC real = gl.GenTextures;
    gen_textures_counted(0, nullptr);  // takes the real one first
    gl.GenTextures = gen_textures_counted;
    const PFNGLGENRENDERBUFFERSPROC real_rb = gl.GenRenderbuffers;
    // Without a colour texture the backup would still be complete with its stencil: both are refused.
    for (const auto& [left, why] : {std::pair{0, "backup_hr"}, std::pair{1, "backup_raw"}}) {
        s_textures_left = left;
        if (left == 0) gl.GenRenderbuffers = gen_renderbuffers_refused;
        EXPECT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 0) << why;
        gl.GenRenderbuffers = real_rb;
        RenderPassBeginDiag d{};
        gl_renderer_pass_begin_diag(&d);
        EXPECT_STREQ(d.reason, why);
        EXPECT_STREQ(d.resource, why);
        EXPECT_NE(d.fbo_status, 0u) << why;
        EXPECT_NE(d.fbo_status, uint32_t(GL_FRAMEBUFFER_COMPLETE)) << why;
        // Storage for a refused renderbuffer is the surface's own GL error.
        EXPECT_EQ(d.gl_error, left == 0 ? uint32_t(GL_INVALID_OPERATION) : uint32_t(GL_NO_ERROR)) << why;
        RenderPassBeginDiag next{};
        EXPECT_EQ(gl_renderer_stereo_begin(0, 0, 0, 0, 0), 0);
        gl_renderer_pass_begin_diag(&next);
        EXPECT_STREQ(next.reason, "rect_range") << "nothing left open after " << why;
    }
    // A GL error left by someone else is noted apart from the surfaces' own.
    s_textures_left = -1;
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0x7FFFFFF0u);
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
    RenderPassBeginDiag d{};
    gl_renderer_pass_begin_diag(&d);
    EXPECT_EQ(d.reason, nullptr);
    EXPECT_EQ(d.resource, nullptr);
    EXPECT_EQ(d.gl_error_before, uint32_t(GL_INVALID_OPERATION));
    EXPECT_EQ(d.gl_error, uint32_t(GL_NO_ERROR));
    EXPECT_EQ(d.fbo_status, uint32_t(GL_FRAMEBUFFER_COMPLETE));
    const std::vector<uint16_t> before = vram();
    const uint32_t beside = shown_at(340, 5);
    const uint64_t journaled = gl_renderer_pass_journaled();
    const uint32_t leaks = gl_renderer_pass_leaks();
    s_textures_left = 0;
    gp0({0x02FF00FF, (0u << 16) | 300u, (16u << 16) | 64u});  // reaches past x = 320
    s_textures_left = -1;
    EXPECT_EQ(gl_renderer_pass_leaks(), leaks + 1);
    EXPECT_EQ(gl_renderer_pass_journaled(), journaled);
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    gl.GenTextures = real;
    EXPECT_EQ(vram(), before) << "the write outside was refused";
    EXPECT_EQ(shown_at(340, 5), beside) << "on the surface too";
    // The next write outside finds its surfaces.
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
    gp0({0x02FF00FF, (0u << 16) | 300u, (16u << 16) | 64u});
    EXPECT_EQ(gl_renderer_pass_journaled(), journaled + 1);
    EXPECT_EQ(gl_renderer_pass_leaks(), leaks + 1);
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(vram(), before);
    // A begin refused while making its backups leaves none to be kept: the
    // next reusable begin of the last rectangle makes them anew.
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 1), 1);
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    gl.GenTextures = gen_textures_counted;
    s_textures_left = 1;
    EXPECT_EQ(gl_renderer_stereo_begin(0, 0, 256, 240, 1), 0);
    s_textures_left = -1;
    gl.GenTextures = real;
    const uint64_t reused = gl_renderer_pass_backups_reused();
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 1), 1);
    EXPECT_EQ(gl_renderer_pass_backups_reused(), reused);
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
}

// The begin diagnostics describe the last begin, refused or not: the state it
// found, what it asked for at the renderer's scale, and why it was refused.
TEST_F(GlPasses, TheBeginDiagnosticsDescribeTheLastBegin)
{
    auto diag = [] {
        RenderPassBeginDiag d{};
        gl_renderer_pass_begin_diag(&d);
        return d;
    };
    for (const int32_t scale : {1, 2}) {
        if (scale == 2) {
            gl_renderer_shutdown();
            gr_set_scale(2);
            ASSERT_EQ(gl_renderer_init_context(window_), 1);
        }
        // Passes need the blend of guest frames, which is off: refused by status, before anything is asked.
        EXPECT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 3, 0), 0);
        RenderPassBeginDiag d = diag();
        EXPECT_STREQ(d.reason, "gl_status");
        EXPECT_EQ(d.status, uint32_t(gl_renderer_pass_unavailable()));
        EXPECT_NE(d.status, 0u);
        EXPECT_EQ((std::vector<int32_t>{d.open_gen, d.active, d.generation, d.requested_w, d.requested_h}),
                  (std::vector<int32_t>{1, 0, -1, 0, 0}));
        EXPECT_EQ((std::vector<int32_t>{d.hr_scale, d.out_scale}), (std::vector<int32_t>{scale, glr::rs.out_scale}));
        ASSERT_EQ(gl_renderer_stereo_begin(16, 8, 320, 200, 0), 1) << scale;
        d = diag();
        EXPECT_EQ(d.reason, nullptr);
        EXPECT_EQ(d.resource, nullptr);
        EXPECT_EQ((std::vector<int32_t>{int32_t(d.status), d.open_gen, d.active, d.generation, d.wide}),
                  (std::vector<int32_t>{0, 0, 0, -1, 0}));
        EXPECT_EQ((std::vector<int32_t>{d.requested_w, d.requested_h, d.hr_scale}),
                  (std::vector<int32_t>{320 * scale, 200 * scale, scale}));
        EXPECT_EQ(gl_renderer_stereo_begin(0, 0, 16, 16, 0), 0);
        d = diag();
        EXPECT_STREQ(d.reason, "gl_active");
        EXPECT_EQ(d.active, 1);
        EXPECT_EQ(d.requested_w, 0) << "a refused begin starts its diagnostics afresh";
        ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    }
    gl_renderer_shutdown();
    gr_set_scale(1);
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    // A rectangle must lie inside VRAM and hold a pixel; its edges may meet VRAM's.
    const struct { int32_t x, y, w, h; bool taken; } rects[] = {
        {-1, 0, 16, 16, false}, {0, -1, 16, 16, false}, {0, 0, 0, 16, false}, {0, 0, 16, 0, false},
        {1009, 0, 16, 16, false}, {0, 497, 16, 16, false}, {1008, 496, 16, 16, true}, {0, 0, 1, 1, true},
    };
    for (const auto& r : rects) {
        EXPECT_EQ(gl_renderer_stereo_begin(r.x, r.y, r.w, r.h, 0), r.taken ? 1 : 0) << r.x << "," << r.y << " " << r.w << "x" << r.h;
        if (r.taken) {
            EXPECT_EQ(gl_renderer_stereo_end(0, 0), 1);
        } else {
            EXPECT_STREQ(diag().reason, "rect_range") << r.x << "," << r.y << " " << r.w << "x" << r.h;
        }
    }
}

// Each kind of transaction is offered only where its backups can be taken (1
// where they cannot) and its mode allows it (2 where a mode or setting refuses it).
TEST_F(GlPasses, EachKindOfTransactionIsOfferedOnlyWhereItsModeAllowsIt)
{
    using glr::coh;
    using glr::rs;
    struct Row {
        const char* what;
        std::vector<int32_t> single, dual;  // local view, local pair, stereo
    };
    const Row rows[] = {
        {"nothing in the way", {2, 0, 0}, {0, 0, 2}},
        {"high-resolution writes", {2, 2, 2}, {2, 2, 2}},
        {"refused by the switch", {2, 2, 2}, {2, 2, 2}},
        {"native authority", {2, 2, 2}, {0, 2, 2}},
        {"a 24-bit display", {1, 1, 1}, {1, 1, 1}},
        {"a wide surface", {2, 0, 2}, {0, 0, 2}},
        {"no high-resolution surface", {1, 1, 1}, {1, 1, 1}},
        {"an unusable renderer", {1, 1, 1}, {1, 1, 1}},
    };
    const GLuint hr_fbo = rs.hr_fbo;
    for (size_t i = 0; i < std::size(rows); ++i) {
        for (const int32_t dual : {0, 1}) {
            gl_renderer_set_cpu_auth_dual(dual);
            switch (i) {
            case 1: rs.hiw = 1; break;
            case 2: gl_renderer_pass_force_refuse(1); break;
            case 3: coh.hd_native_authority = 1; break;
            case 4: psx_write_word(io::GPU_GP1, 0x08000010); break;
            case 5:
                glb_wide_configure(426, 53);
                glb_wide_set_target(0);
                break;
            case 6: rs.hr_fbo = 0; break;
            case 7: rs.usable = 0; break;
            }
            const std::vector<int32_t> got{gl_renderer_local_view_unavailable(), gl_renderer_local_pair_unavailable(),
                                           gl_renderer_stereo_unavailable()};
            rs.hiw = 0;
            gl_renderer_pass_force_refuse(0);
            coh.hd_native_authority = 0;
            psx_write_word(io::GPU_GP1, 0x08000000);
            if (i == 5) glb_wide_configure(0, 0);
            rs.hr_fbo = hr_fbo;
            rs.usable = 1;
            EXPECT_EQ(got, dual ? rows[i].dual : rows[i].single) << rows[i].what << (dual ? ", dual mode" : "");
        }
    }
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_shutdown();
    EXPECT_EQ((std::vector<int32_t>{gl_renderer_local_view_unavailable(), gl_renderer_local_pair_unavailable(),
                                    gl_renderer_stereo_unavailable(), gl_renderer_pass_unavailable()}),
              (std::vector<int32_t>{1, 1, 1, 1}))
        << "no renderer";
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
}

// A transaction left open when its context goes, its backups and its journal
// surfaces all went with the context: the next context's transaction makes
// its own and gives the picture back on the surface as well as in VRAM.
TEST_F(GlPasses, ANewContextForgetsTheOpenTransactionItsBackupsAndJournal)
{
    auto straddles = [] { gp0({0x02FF00FF, (0u << 16) | 300u, (16u << 16) | 64u}); };
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 1), 1);
    straddles();
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 1), 1);
    gl_renderer_shutdown();
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    gp0({0x02404040, 0, (240u << 16) | 320u});
    const std::vector<uint16_t> before = vram();
    const uint32_t grey = shown_at(10, 10), beside = shown_at(340, 5);
    const uint64_t reused = gl_renderer_pass_backups_reused();
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 1), 1) << "nothing is open in the new context";
    EXPECT_EQ(gl_renderer_pass_backups_reused(), reused) << "the backups are made anew";
    gp0({0x0200FF00, 0, (240u << 16) | 320u});
    straddles();
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(vram(), before);
    EXPECT_EQ(shown_at(10, 10), grey) << std::hex << shown_at(10, 10);
    EXPECT_EQ(shown_at(340, 5), beside) << std::hex << shown_at(340, 5);
}

// Only a committed eye 0 or 1 is staged; a pair is published only with both staged at one size, and a stage
// reset forgets both.
TEST_F(GlPasses, OnlyCommittedEyesOfOneSizeMakeAPair)
{
    auto eye = [&](int32_t which, int32_t commit, int32_t w) {
        EXPECT_EQ(gl_renderer_stereo_begin(0, 0, w & 0xFFFF, w >> 16 ? w >> 16 : 240, 0), 1);
        eye_fill(&cpu_, nullptr, uint32_t(which & 1));
        gl.Enable(0x1234);  // an error left behind by someone else is no failure of the capture
        return gl_renderer_stereo_end(which, commit);
    };
    const struct {
        const char* name;
        std::vector<std::array<int32_t, 3>> eyes;  // eye, commit, width (and a height other than 240 above it)
        int published;
    } cases[] = {
        {"both", {{0, 1, 320}, {1, 1, 320}}, 1},
        {"the right one only", {{1, 1, 320}}, 0},
        {"the left one discarded", {{0, 0, 320}, {1, 1, 320}}, 0},
        {"an eye 2", {{0, 1, 320}, {2, 1, 320}}, 0},
        {"two widths", {{0, 1, 320}, {1, 1, 256}}, 0},
        {"two heights", {{0, 1, 320}, {1, 1, (200 << 16) | 320}}, 0},
    };
    for (const auto& c : cases) {
        gl_renderer_stereo_stage_reset();
        for (const auto& [which, commit, w] : c.eyes) {
            // A discarded eye ends as asked; a committed one only when it is staged.
            const int32_t staged = which == 0 || which == 1;
            EXPECT_EQ(eye(which, commit, w), commit ? staged : 1) << c.name << " eye " << which;
        }
        EXPECT_EQ(gl_renderer_stereo_publish(7, 0, nullptr), c.published) << c.name;
    }
    // A stage reset forgets the eyes staged before it, though their surfaces stay.
    gl_renderer_stereo_stage_reset();
    eye(0, 1, 320);
    eye(1, 1, 320);
    gl_renderer_stereo_stage_reset();
    eye(1, 1, 320);
    EXPECT_EQ(gl_renderer_stereo_publish(8, 0, nullptr), 0) << "the right one after a reset";
    // A session reset, and a change of the local-pair switch, forget the eyes staged in either record.
    uint8_t px[8 * 8 * 8];
    for (int k = 0; k < 6; ++k) {
        gl_renderer_stereo_stage_reset();
        eye(0, 1, 320);
        eye(1, 1, 320);
        if (k < 2)
            gl_renderer_stereo_reset();
        else
            gl_renderer_local_pair_set_presentation(k == 2 || k == 4);  // on, off, on, off: each a change
        EXPECT_EQ(gl_renderer_stereo_stage_readback_pair(8, 8, px), 0) << k;
        GlStereoDiag d{};
        gl_renderer_stereo_diag(&d);
        EXPECT_EQ(d.staged_mask, 0) << k;
        gl_renderer_stereo_stage_reset();
        eye(0, 1, 320);
        eye(1, 1, 320);
        ASSERT_EQ(gl_renderer_stereo_publish(9, 0, nullptr), 1);  // the records change roles
    }
}

// An eye's picture holds everything the eye drew, its pixel uploads too, however
// late in the eye they came; the read-back gives each eye pixel for pixel.
TEST_F(GlPasses, AnEyeCapturesItsUploadsToo)
{
    gl_renderer_stereo_stage_reset();
    for (int32_t eye = 0; eye < 2; ++eye) {
        ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
        eye_fill(&cpu_, nullptr, uint32_t(eye));
        gp0({0xA0000000, 0, (1u << 16) | 1u, 0x00007FFF});  // one white pixel at the origin
        ASSERT_EQ(gl_renderer_stereo_end(eye, 1), 1);
    }
    std::vector<uint8_t> out(320 * 240 * 8);
    ASSERT_EQ(gl_renderer_stereo_stage_readback_pair(320, 240, out.data()), 1);
    const size_t half = 320 * 240 * 4, row = 320 * 4;
    for (const size_t at : {size_t(0), half}) {
        const int r = at ? 248 : 0, g = at ? 0 : 248;
        EXPECT_EQ((std::vector<int>{out[at], out[at + 1], out[at + 2], out[at + 4], out[at + 5], out[at + row],
                                    out[at + row + 1]}),
                  (std::vector<int>{248, 248, 248, r, g, r, g}))
            << (at ? "right" : "left");
    }
}

// Pass dumps, like stereo dumps, go only into an existing folder whose name
// holds at most 399 characters; anything else switches them off.
TEST_F(GlPasses, PassDumpsGoOnlyIntoAnExistingFolderOfAShortEnoughName)
{
    const std::string base = dir_ + "/" + std::string(200, 'p') + "/";
    const std::string longest = base + std::string(399 - base.size(), 'q'), past = longest + "q";
    ASSERT_TRUE(std::filesystem::create_directories(longest));
    ASSERT_TRUE(std::filesystem::create_directories(past));
    EXPECT_EQ(gl_renderer_pass_dump_arm(past.c_str(), 1), 0) << "400 characters";
    EXPECT_EQ(gl_renderer_pass_dump_arm(longest.c_str(), 2), 2) << "399 characters";
    std::FILE* file = std::fopen((dir_ + "/a_file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(gl_renderer_pass_dump_arm((dir_ + "/a_file").c_str(), 1), 0) << "a file";
    for (const auto& [dir, n] : {std::pair<const char*, int32_t>{dir_.c_str(), 0}, {dir_.c_str(), -1}, {nullptr, 1}, {"", 1}})
        EXPECT_EQ(gl_renderer_pass_dump_arm(dir, n), 0) << (dir ? dir : "null") << " " << n;
    EXPECT_EQ(gl_renderer_pass_dump_arm(".", 1), 1) << "a name of one character";
    EXPECT_EQ(gl_renderer_pass_dump_arm(nullptr, 0), 0);
}

// An eye is captured up to 16,777,216 pixels at the internal scale (16 bytes
// each within its budget): at scale 8 a rectangle of 512 x 512 is, one of
// 1024 x 512 is not, and its committed end fails.
TEST_F(GlPasses, AnEyeIsCapturedUpToItsPixelBudget)
{
    gl_renderer_shutdown();
    gr_set_scale(8);
    ASSERT_EQ(gl_renderer_init_context(nullptr), 1);
    if (glr::rs.hr_scale != 8) GTEST_SKIP() << "no surface at scale 8 on this GL";
    for (const auto& [w, captured] : {std::pair{512, 1}, {1024, 0}}) {
        gl_renderer_stereo_stage_reset();
        ASSERT_EQ(gl_renderer_stereo_begin(0, 0, w, 512, 0), 1) << w;
        EXPECT_EQ(gl_renderer_stereo_end(0, 1), captured) << w;
        GlStereoDiag d{};
        gl_renderer_stereo_diag(&d);
        EXPECT_EQ(d.staged_mask, captured) << w;
    }
    gl_renderer_shutdown();
    gr_set_scale(1);
    ASSERT_EQ(gl_renderer_init_context(nullptr), 1);
}

// Records are handed out up to the room given; a session reset forgets the pair shown, the mode, the
// records and the dumps still armed.
TEST_F(GlPasses, RecordsAndASessionReset)
{
    ASSERT_EQ(psx_mod_stereo_set_budget_ms(999), 1);  // no pair is shed
    GlStereoCapture one[1] = {};
    EXPECT_EQ(gl_renderer_stereo_dump_arm(".", 1), 1) << "a one-character folder";
    ASSERT_EQ(gl_renderer_stereo_dump_arm(dir_.c_str(), 1), 1);
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    EXPECT_EQ(gl_renderer_stereo_capture_records(one, 1), 1) << "a single dump armed is taken";
    render_pass_reset_session();
    ASSERT_EQ(gl_renderer_stereo_dump_arm(dir_.c_str(), 3), 3);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    GlStereoCapture records[4] = {};
    EXPECT_EQ(gl_renderer_stereo_capture_records(nullptr, 4), 0);
    EXPECT_EQ(gl_renderer_stereo_capture_records(records, 0), 0);
    EXPECT_EQ(gl_renderer_stereo_capture_records(records, -1), 0);
    EXPECT_EQ(gl_renderer_stereo_capture_records(records, 1), 1);
    EXPECT_EQ(records[1].pair_id, 0u) << "room for one";
    EXPECT_EQ(gl_renderer_stereo_capture_records(records, 4), 2);
    EXPECT_EQ(records[1].pair_id, 2u);
    // Any other arming switches the dumps off and keeps the records.
    const std::pair<const char*, int32_t> offs[] = {{dir_.c_str(), 0}, {dir_.c_str(), -1}, {nullptr, 1}, {"", 1}};
    for (const auto& [dir, n] : offs) {
        EXPECT_EQ(gl_renderer_stereo_dump_arm(dir, n), 0) << (dir ? dir : "null") << " " << n;
        EXPECT_EQ(gl_renderer_stereo_capture_records(records, 4), 2) << (dir ? dir : "null") << " " << n;
    }
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    EXPECT_EQ(gl_renderer_stereo_capture_records(records, 4), 2) << "switched off";
    ASSERT_EQ(gl_renderer_stereo_dump_arm(dir_.c_str(), 3), 3);
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    EXPECT_EQ(gl_renderer_stereo_capture_records(records, 4), 1);
    ASSERT_EQ(psx_mod_set_stereo_presentation(1), 1);
    render_pass_reset_session();
    GlStereoDiag d{};
    gl_renderer_stereo_diag(nullptr);  // nothing to fill
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ((std::vector<int64_t>{d.valid, d.staged_mask, d.mode, int64_t(d.presents)}),
              (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(gl_renderer_stereo_capture_records(records, 4), 0);
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 1);
    EXPECT_EQ(gl_renderer_stereo_capture_records(records, 4), 0) << "the third dump is no longer armed";
}

// A refused capture leaves no attempt behind; an accepted one draws the left eye, then the right from the
// left's checkpoint, reads both back and times its three stages inside the open trace record, which keeps
// no eye of its own; after it, a pair is an ordinary pair again.
TEST_F(GlPasses, ACaptureIsRefusedBeforeAnyAttemptAndTimesItsStagesOnly)
{
    std::vector<uint8_t> out(320 * 240 * 8);
    struct Eye {
        uint32_t colour;
        int result, calls;
    };
    auto fill = [](CPUState*, void* user, uint32_t) {
        Eye* e = static_cast<Eye*>(user);
        ++e->calls;
        gp0({e->colour, 0, (240u << 16) | 320u});
        gp0({0x20FFFFFF, 0, 40, 40u << 16});  // a triangle, for the trace's primitive counts
        return e->result;
    };
    Eye left{0x020000FF, 1, 0}, right{0x0200FF00, 1, 0};
    const uint32_t size = uint32_t(out.size());
    auto attempts = [] {
        RenderPassStats st{};
        render_pass_get_stats(&st);
        return st.pass_attempts;
    };
    const uint64_t before = attempts();
    const PsxRenderRect bad_rects[] = {{15, 0, 0, 0, 320, 240}, {16, 0, 0, 0, 0, 240},   {16, 0, 0, 0, 320, 0},
                                       {16, 0, 705, 0, 320, 240}, {16, 0, 0, 273, 320, 240}};
    for (const PsxRenderRect& r : bad_rects)
        EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &r, fill, &left, &right, out.data(), size), 0)
            << r.x << "," << r.y << " " << r.w << "x" << r.h;
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(nullptr, &rect_, fill, &left, &right, out.data(), size), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, nullptr, fill, &left, &right, out.data(), size), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, nullptr, &left, &right, out.data(), size), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, nullptr, &right, out.data(), size), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, nullptr, out.data(), size), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, nullptr, size), 0);
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), size - 1), 0);
    gl_renderer_pass_force_refuse(1);  // a renderer that takes no pass: refused by the status
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), size), 0);
    gl_renderer_pass_force_refuse(0);
    EXPECT_EQ(attempts(), before);
    EXPECT_EQ(left.calls + right.calls, 0);
    // One pixel in VRAM's last corner is a capture.
    const PsxRenderRect pixel{16, 0, 1023, 511, 1, 1};
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &pixel, fill, &left, &right, out.data(), 8), 1);
    EXPECT_EQ(left.calls + right.calls, 2);
    left.calls = right.calls = 0;

    // A failed left eye leaves the right one undrawn; a failed right eye fails the capture.
    left.result = 0;
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), size), 0);
    EXPECT_EQ(left.calls, 1);
    EXPECT_EQ(right.calls, 0);
    left.result = 1, right.result = 0;
    EXPECT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), size), 0);
    EXPECT_EQ(right.calls, 1);
    right.result = 1;

    psx_frame_trace_set_enabled(1);
    psx_frame_trace_reset();
    RenderStereoStats s0{};
    render_stereo_get_stats(&s0);
    ASSERT_EQ(psx_frame_trace_open(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(psx_mod_render_capture_rgba_pair(&cpu_, &rect_, fill, &left, &right, out.data(), size), 1);
    const auto outer_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    psx_frame_trace_commit();
    RenderStereoStats s1{};
    render_stereo_get_stats(&s1);
    EXPECT_EQ(s1.checkpoint_reuses, s0.checkpoint_reuses + 1);  // the right eye starts from the left's checkpoint
    PsxFrameTraceRecord r[8];
    ASSERT_EQ(psx_frame_trace_read(r, 8), 1);
    const uint32_t* st = r[0].stages_us;
    // The whole capture, its two eyes, its read-back: each took some time, the parts within the whole,
    // the whole within what the test measured around it; no eye of the capture draws into the record.
    EXPECT_GT(st[19], 0u);
    EXPECT_GT(st[20], 0u);
    EXPECT_GE(st[18], st[19] + st[20]);
    EXPECT_LE(st[18], uint64_t(outer_us) + 1000);
    EXPECT_EQ(st[21], 0u);
    EXPECT_EQ(r[0].prims_l + r[0].prims_r + r[0].tex_prims_l + r[0].tex_prims_r, 0u);
    EXPECT_GT(out[0], 200);
    EXPECT_GT(out[320 * 240 * 4 + 1], 200);

    // The pair after it is drawn and traced as its own.
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, fill, &left), 1);
    const int n = psx_frame_trace_read(r, 8);
    ASSERT_EQ(n, 2);
    EXPECT_GT(r[1].prims_l, 0u);
    EXPECT_GT(r[1].prims_r, 0u);
    psx_frame_trace_set_enabled(0);
    psx_frame_trace_reset();
}

TEST_F(GlPasses, DumpsGoIntoAnExistingFolderAndNeverReplaceAFile)
{
    EXPECT_EQ(gl_renderer_stereo_dump_arm((dir_ + "/missing").c_str(), 1), 0);
    std::FILE* file = std::fopen((dir_ + "/a_file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(gl_renderer_stereo_dump_arm((dir_ + "/a_file").c_str(), 1), 0);
    // A folder's name holds at most 399 characters.
    const std::string base = dir_ + "/" + std::string(200, 'd') + "/";
    const std::string longest = base + std::string(399 - base.size(), 'e'), past = longest + "e";
    ASSERT_TRUE(std::filesystem::create_directories(longest));
    ASSERT_TRUE(std::filesystem::create_directories(past));
    EXPECT_EQ(gl_renderer_stereo_dump_arm(past.c_str(), 1), 0) << "400 characters";
    EXPECT_EQ(gl_renderer_stereo_dump_arm(longest.c_str(), 1), 1) << "399 characters";
    EXPECT_EQ(gl_renderer_stereo_dump_arm(dir_.c_str(), 150), 100);
    // Each eye its own colour, with a white box of 16 x 2 at a place of its own.
    auto marked = [](CPUState* c, void*, uint32_t eye) {
        psx_mod_render_view_offset(eye ? 7 : -7, 1, 2);
        eye_fill(c, nullptr, eye);
        gp0({0x02FFFFFF, (5u << 16) | (16u * (1 + eye)), (2u << 16) | 16u});
        // A drawn rectangle too, which waits in a batch until the eye ends.
        gp0({0x60FFFFFF, (100u << 16) | (100u + 20u * eye), (4u << 16) | 4u});
        return 1;
    };
    psx_cycle_count += 5000;
    const uint64_t cycle = psx_cycle_count;
    // Rows of an odd width: 317 pixels of 3 bytes fill no whole number of 4-byte words.
    const PsxRenderRect odd{16, 1, 0, 0, 317, 240};
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &odd, marked, nullptr), 1);
    // The fills' 5-bit full intensity shows as 248.
    auto expected = [](int eye, int x, int y) {
        if (y >= 5 && y < 7 && x >= 16 * (1 + eye) && x < 16 * (2 + eye)) return std::array<int, 3>{248, 248, 248};
        if (y >= 100 && y < 104 && x >= 100 + 20 * eye && x < 104 + 20 * eye) return std::array<int, 3>{248, 248, 248};
        return eye ? std::array<int, 3>{248, 0, 0} : std::array<int, 3>{0, 248, 0};
    };
    for (const char* name : {"p000001_left.png", "p000001_right.png", "p000001_sbs.png"}) {
        int w = 0, h = 0, n = 0;
        stbi_uc* px = stbi_load((dir_ + "/" + name).c_str(), &w, &h, &n, 3);
        ASSERT_NE(px, nullptr) << name;
        const bool sbs = std::string(name).find("sbs") != std::string::npos;
        EXPECT_EQ(w, sbs ? 634 : 317) << name;
        ASSERT_EQ(h, 240) << name;
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int eye = sbs ? x / 317 : std::string(name).find("right") != std::string::npos;
                const std::array<int, 3> want = expected(eye, x % 317, y);
                const stbi_uc* p = px + (size_t(y) * w + x) * 3;
                if (std::array<int, 3>{p[0], p[1], p[2]} != want && wrong++ < 3)
                    ADD_FAILURE() << name << " at " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " "
                                  << int(p[2]);
            }
        EXPECT_EQ(wrong, 0) << name;
        stbi_image_free(px);
    }
    GlStereoCapture records[4];
    ASSERT_EQ(gl_renderer_stereo_capture_records(records, 4), 1);
    const GlStereoCapture& r = records[0];
    EXPECT_EQ((std::vector<uint64_t>{r.pair_id, r.guest_cycle, r.width, r.height}),
              (std::vector<uint64_t>{1, cycle, 317, 240}));
    EXPECT_EQ((std::vector<int32_t>(&r.view[0][0], &r.view[0][0] + 6)), (std::vector<int32_t>{-7, 1, 2, 7, 1, 2}));
    // A second arm into the same folder restarts the ids' files: the first pair's stay untouched.
    const auto size = std::filesystem::file_size(dir_ + "/p000001_left.png");
    render_pass_reset_session();
    gl_renderer_stereo_dump_arm(dir_.c_str(), 1);
    auto other = [](CPUState*, void*, uint32_t) {
        gp0({0x02FFFFFF, 0, (16u << 16) | 16u});
        return 1;
    };
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, other, nullptr), 1);
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/p000001_left.png"), size);
}

TEST_F(GlPasses, BeginRefusalsLeaveTheOpenTransaction)
{
    EXPECT_EQ(gl_renderer_stereo_begin(705, 0, 320, 240, 0), 0);
    RenderPassBeginDiag d{};
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "rect_range");
    ASSERT_EQ(gl_renderer_stereo_begin(704, 0, 320, 240, 0), 1);
    EXPECT_EQ(gl_renderer_stereo_begin(0, 0, 16, 16, 0), 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "gl_active");
    EXPECT_EQ(gl_renderer_local_view_end(1), 0);  // not a local transaction
    EXPECT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(gl_renderer_stereo_end(0, 0), 0);
    gl_renderer_pass_force_refuse(1);
    EXPECT_EQ(gl_renderer_stereo_unavailable(), 2);
    EXPECT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr), 0);
    RenderStereoStats s{};
    render_stereo_get_stats(&s);
    EXPECT_STREQ(s.last_failure, "status");
}

TEST_F(GlPasses, AFillOutsideThePassRectIsJournalledAndUndone)
{
    const std::vector<uint16_t> before = vram();
    const uint64_t journaled = gl_renderer_pass_journaled();
    const uint32_t leaks = gl_renderer_pass_leaks();  // counted for the whole process
    auto straddles = [](CPUState*, void*, uint32_t) {
        gp0({0x02FF00FF, (0u << 16) | 300u, (16u << 16) | 64u});  // reaches past x = 320
        return 1;
    };
    const uint32_t shown[2] = {shown_at(300, 5), shown_at(340, 5)};
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, straddles, nullptr), 1);
    EXPECT_EQ(gl_renderer_pass_journaled(), journaled + 2);
    EXPECT_EQ(vram(), before);
    EXPECT_EQ(gl_renderer_pass_leaks(), leaks);
    // The surface the window shows is given back outside the rectangle too.
    EXPECT_EQ(shown_at(300, 5), shown[0]);
    EXPECT_EQ(shown_at(340, 5), shown[1]) << std::hex << shown_at(340, 5);
    // An upload inside the rectangle goes into the CPU copy directly: the backup takes it back.
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
    gp0({0xA0000000, (8u << 16) | 8u, (2u << 16) | 2u, 0x7C1F7C1F, 0x03E003E0});
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(vram(), before);
    // An upload outside it writes the CPU copy pixel by pixel before the renderer
    // sees the rectangle: the journal must save what was there before the first.
    // Pixels of their own there, unlike anything a journal slot held before.
    gp0({0x0200FF00, (4u << 16) | 400u, (2u << 16) | 16u});
    const std::vector<uint16_t> green = vram();
    const uint32_t beside = shown_at(400, 4);
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
    gp0({0xA0000000, (4u << 16) | 400u, (1u << 16) | 2u, 0x7C1F03E0});
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(vram(), green);
    EXPECT_EQ(shown_at(400, 4), beside);
    EXPECT_EQ(gl_renderer_pass_leaks(), leaks);
    // The journal's entries belong to their transaction: what the machine draws
    // there afterwards is not taken back by the next one.
    gp0({0x02FF0000, (0u << 16) | 300u, (16u << 16) | 64u});
    const uint32_t blue = shown_at(340, 5);
    ASSERT_NE(blue, shown[1]);
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(shown_at(340, 5), blue) << std::hex << shown_at(340, 5);
    // The journal gives back each pixel where it was: a red one in the blue.
    gp0({0xA0000000, (0u << 16) | 340u, (1u << 16) | 1u, 0x001F});
    const uint32_t red = shown_at(340, 0);
    ASSERT_NE(red, blue);
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
    gp0({0x02FF00FF, (0u << 16) | 300u, (16u << 16) | 64u});
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ((std::vector<uint32_t>{shown_at(339, 0), shown_at(340, 0), shown_at(341, 0), shown_at(340, 1)}),
              (std::vector<uint32_t>{blue, red, blue, blue}));
}

// The mask bits a transaction sets go back with its pixels: a draw that
// keeps masked pixels lands afterwards where the transaction's were.
TEST_F(GlPasses, MaskBitsSetInATransactionAreTakenBack)
{
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
    gp0({0xE6000001, 0x600000FF, (20u << 16) | 20u, (16u << 16) | 16u, 0xE6000000});  // red, with the mask bit
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    gp0({0xE6000002, 0x6000FF00, (20u << 16) | 20u, (16u << 16) | 16u, 0xE6000000});  // green, masked pixels kept
    const uint32_t green = shown_at(25, 25);
    EXPECT_GE((green >> 8) & 0xFF, 0xF0u) << std::hex << green;
    EXPECT_EQ(green & 0xFF00FF, 0u) << std::hex << green;
}

// Drawing and uploads still pending when a transaction begins are the
// machine's, not the transaction's: they are still shown after it.
TEST_F(GlPasses, WhatIsPendingAtABeginIsKeptAfterIt)
{
    // Each alone: an upload waiting sends the batches first.
    gp0({0x600000FF, (20u << 16) | 20u, (16u << 16) | 16u});  // a red rectangle, still batched
    for (const bool upload : {false, true}) {
        if (upload) gp0({0xA0000000, (60u << 16) | 60u, (1u << 16) | 2u, 0x03E003E0u});  // two green texels, queued
        ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
        gp0({0x0200FF00, 0, (240u << 16) | 320u});
        ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    }
    const uint32_t red = shown_at(25, 25), green = shown_at(61, 60);
    EXPECT_GE(red >> 16, 0xF0u) << std::hex << red;
    EXPECT_EQ(red & 0xFFFF, 0u) << std::hex << red;
    EXPECT_GE((green >> 8) & 0xFF, 0xF0u) << std::hex << green;
    EXPECT_EQ(green & 0xFF00FF, 0u) << std::hex << green;
}

// The colour of the current wide surface at (x, y).
uint32_t wide_px(int x, int y)
{
    glr::hiw_flush_queue();
    uint32_t p = 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::wide.cur);
    gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return p & 0xFFFFFF;
}

// A local view over a frame buffer with a wide surface gives the surface's
// rows back too.
TEST_F(GlPasses, ALocalViewGivesTheWideSurfaceRowsBack)
{
    const PsxHostServices saved = g_host_services;
    g_host_services.psx_netplay_active = [] { return 1; };
    gl_renderer_set_cpu_auth_dual(1);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    glb_wide_clear(0, 0, 512, 0x03E0);  // green over the whole surface
    const uint32_t green = wide_px(0, 20);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(gl_renderer_local_view_begin(0, 16, 320, 200), 1) << k;
        glb_wide_clear(0, 16, 200, 0x001F);
        EXPECT_NE(wide_px(0, 20), green) << k;
        ASSERT_EQ(gl_renderer_local_view_end(0), 1);
        // The rows given back need their mask stencil made again from their pixels.
        const int32_t* stale = glr::wide.stale[glr::wide_slot_of(glr::wide.cur)];
        EXPECT_EQ((std::vector<int32_t>(stale, stale + 4)), (std::vector<int32_t>{0, 16, 426, 216})) << k;
        for (const auto& [x, y] : {std::pair{0, 16}, std::pair{425, 215}, std::pair{200, 100}})
            EXPECT_EQ(wide_px(x, y), green) << k << ": " << x << "," << y;
    }
    glb_wide_configure(0, 0);
    g_host_services = saved;
}

// Backups kept from a transaction without a wide surface are not kept for one
// over a wide surface, whose rows are backed up too.
TEST_F(GlPasses, BackupsAreKeptOnlyForTheSameWideSurface)
{
    ASSERT_EQ(gl_renderer_local_pair_begin(0, 16, 320, 200, 1), 1);
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    glb_wide_clear(0, 0, 512, 0x03E0);
    const uint32_t green = wide_px(0, 20);
    const uint64_t reused = gl_renderer_pass_backups_reused();
    ASSERT_EQ(gl_renderer_local_pair_begin(0, 16, 320, 200, 1), 1);
    EXPECT_EQ(gl_renderer_pass_backups_reused(), reused);
    RenderPassBeginDiag d{};
    gl_renderer_pass_begin_diag(&d);
    EXPECT_EQ(d.resource, nullptr);
    glb_wide_clear(0, 16, 200, 0x001F);
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(wide_px(0, 20), green) << std::hex << wide_px(0, 20);
    // A wide backup that cannot be made refuses the begin and names itself;
    // at another wide width it is the only surface made again.
    glb_wide_configure(400, 40);
    glb_wide_set_target(0);
    const PFNGLGENTEXTURESPROC real = gl.GenTextures;
    const PFNGLGENRENDERBUFFERSPROC real_rb = gl.GenRenderbuffers;
    gen_textures_counted(0, nullptr);  // takes the real one first
    s_textures_left = 0;
    gl.GenTextures = gen_textures_counted;
    gl.GenRenderbuffers = gen_renderbuffers_refused;
    EXPECT_EQ(gl_renderer_local_pair_begin(0, 16, 320, 200, 0), 0);
    gl.GenTextures = real;
    gl.GenRenderbuffers = real_rb;
    s_textures_left = -1;
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "backup_wide");
    EXPECT_STREQ(d.resource, "backup_wide");
    glb_wide_configure(0, 0);
}

// Backups are kept for a transaction of the same rectangle only: one
// restored from another rectangle's backup would paste the wrong pixels.
// A transaction leaves the renderer's bookkeeping as it found it, whatever the
// transaction before it found: the dirty cells, the forced presents, the
// stencil state and where the last present read from.
TEST_F(GlPasses, ATransactionLeavesTheBookkeepingAsItFoundIt)
{
    using glr::coh;
    using glr::pres;
    for (const int32_t k : {1, 2}) {
        coh.force_present_remaining = 3 * k;
        coh.present_dirty[5] = 0x0F0Full * uint64_t(k);
        pres.last_path = k, pres.last_x = 8 * k, pres.last_y = 4 * k, pres.last_w = 256 + k, pres.last_h = 200 + k;
        coh.stencil_valid = k == 2 ? 1 : 0;  // 0: the mask stencil is made again before it is used
        // Cells of the CPU's copy still to be read back from the surface, and whether any are.
        coh.pack_dirty = VramDirtyRect{400 + k, 300 + k, 420 + k, 310 + k, 1};
        coh.gpu_dirty = k == 1 ? 1 : 0;
        // Cells of the surface the CPU's copy is behind on.
        coh.cpu_dirty = VramDirtyRect{500 + k, 260 + k, 530 + k, 280 + k, 1};
        ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1) << k;
        gp0({0x0200FF00, 0, (240u << 16) | 320u});
        // What the transaction's drawing and presents may change besides.
        coh.force_present_remaining = 0;
        coh.stencil_valid ^= 1;
        coh.cpu_dirty = VramDirtyRect{0, 0, 7, 7, 1};
        pres.last_path = 3, pres.last_x = 1, pres.last_y = 2, pres.last_w = 3, pres.last_h = 4;
        ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1) << k;
        EXPECT_EQ(coh.force_present_remaining, 3 * k);
        EXPECT_EQ(coh.present_dirty[5], 0x0F0Full * uint64_t(k));
        EXPECT_EQ(coh.stencil_valid, k == 2 ? 1 : 0);
        EXPECT_EQ((std::vector<int32_t>{coh.pack_dirty.x0, coh.pack_dirty.y0, coh.pack_dirty.x1, coh.pack_dirty.y1,
                                        coh.pack_dirty.valid, coh.gpu_dirty}),
                  (std::vector<int32_t>{400 + k, 300 + k, 420 + k, 310 + k, 1, k == 1 ? 1 : 0}));
        EXPECT_EQ((std::vector<int32_t>{coh.cpu_dirty.x0, coh.cpu_dirty.y0, coh.cpu_dirty.x1, coh.cpu_dirty.y1,
                                        coh.cpu_dirty.valid}),
                  (std::vector<int32_t>{500 + k, 260 + k, 530 + k, 280 + k, 1}));
        EXPECT_EQ((std::vector<int32_t>{pres.last_path, pres.last_x, pres.last_y, pres.last_w, pres.last_h}),
                  (std::vector<int32_t>{k, 8 * k, 4 * k, 256 + k, 200 + k}));
    }
    coh.force_present_remaining = 0;
    pres.last_path = -1;
}

// A resolution step changes the scale under kept backups: the next
// transaction of the same rectangle makes them again at the new scale.
TEST_F(GlPasses, BackupsAreKeptOnlyAtTheSameScale)
{
    gl_renderer_shutdown();
    gr_set_scale(2);
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    gp0({0x02404040, 0, (240u << 16) | 320u});
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 1), 1);
    gp0({0x0200FF00, 0, (240u << 16) | 320u});
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(1), 1);
    const std::vector<uint16_t> before = vram();
    const uint32_t grey = shown_at(10, 10);
    const uint64_t reused = gl_renderer_pass_backups_reused();
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 1), 1);
    EXPECT_EQ(gl_renderer_pass_backups_reused(), reused);
    gp0({0x0200FF00, 0, (240u << 16) | 320u});
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(vram(), before);
    EXPECT_EQ(shown_at(10, 10), grey) << std::hex << shown_at(10, 10);
    gl_renderer_set_dynamic_resolution(0);
    gl_renderer_shutdown();
    gr_set_scale(1);
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
}

TEST_F(GlPasses, BackupsAreKeptOnlyForTheSameRectangle)
{
    gp0({0x020000FF, (100u << 16) | 96u, (8u << 16) | 8u});  // a mark that tells rows and columns apart
    const std::vector<uint16_t> before = vram();
    const struct { int32_t x, y, w, h; bool kept; } rows[] = {
        {0, 0, 320, 240, false}, {0, 0, 320, 240, true}, {16, 0, 320, 240, false}, {0, 0, 320, 240, false},
        {0, 8, 320, 240, false}, {0, 0, 320, 240, false}, {0, 0, 304, 240, false}, {0, 0, 320, 240, false},
        {0, 0, 320, 232, false}, {0, 0, 320, 240, false},
    };
    for (const auto& r : rows) {
        const uint64_t reused = gl_renderer_pass_backups_reused();
        ASSERT_EQ(gl_renderer_stereo_begin(r.x, r.y, r.w, r.h, 1), 1);
        gp0({0x0200FF00, uint32_t(r.y) << 16 | uint32_t(r.x), uint32_t(r.h) << 16 | uint32_t(r.w)});
        ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
        EXPECT_EQ(gl_renderer_pass_backups_reused(), reused + (r.kept ? 1 : 0)) << r.x << "," << r.y << " " << r.w << "x" << r.h;
        EXPECT_EQ(vram(), before) << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
}

// BlitFramebuffer that leaves out every blit into one frame buffer.
GLuint s_blit_skipped_into = 0;
PFNGLBLITFRAMEBUFFERPROC s_real_blit = nullptr;
void APIENTRY blit_skipping(GLint sx0, GLint sy0, GLint sx1, GLint sy1, GLint dx0, GLint dy0, GLint dx1, GLint dy1,
                            GLbitfield mask, GLenum filter)
{
    GLint into = 0;
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &into);
    if (GLuint(into) != s_blit_skipped_into) s_real_blit(sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, mask, filter);
}

// The switch is read once per process, so the stereo pair runs in a process of its own.
TEST_F(GlPasses, VerificationFindsTheMachineAndVramEqualAfterEveryEye)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
            const bool on = render_pass_verification_enabled() == 1;
            const bool paired = psx_mod_render_stereo(&cpu_, &rect_, eye_fill, nullptr) == 1;
            RenderPassStats s;
            render_pass_get_stats(&s);
            RenderStereoStats so{};
            render_stereo_get_stats(&so);
            const bool hashed = so.eye_hashes[0] != 0 && so.eye_hashes[0] == so.eye_hashes[1];
            const bool clean = gl_renderer_pass_verify_vram() == 1;
            // A change the restore does not undo, in the CPU's copy outside the rectangle, is found, at
            // either end of what the hash takes.
            bool poked = true;
            for (const size_t at : {size_t(0), size_t(1024 * 512 - 1)}) {
                uint16_t& outside = glr::gs.vram[at];
                const uint16_t was = outside;
                poked = gl_renderer_stereo_begin(16, 8, 320, 200, 0) == 1 && poked;
                outside = uint16_t(was ^ 0x1234);
                poked = gl_renderer_stereo_end(0, 0) == 1 && gl_renderer_pass_verify_vram() == 0 && poked;
                outside = was;
            }
            // A local view kept on the surface is no mismatch, whatever the transaction before it found.
            g_host_services.psx_netplay_active = [] { return 1; };
            gl_renderer_set_cpu_auth_dual(1);
            const bool kept = psx_mod_render_local_view(&cpu_, &rect_, eye_fill, nullptr) == 1;
            gl_renderer_set_cpu_auth_dual(0);
            RenderPassStats sk;
            render_pass_get_stats(&sk);
            poked = kept && sk.verify_checks == 3 && sk.verify_mismatch == 0 && poked;
            const bool again = gl_renderer_stereo_begin(0, 0, 320, 240, 0) == 1 &&
                               gl_renderer_stereo_end(0, 0) == 1 && gl_renderer_pass_verify_vram() == 1;
            // A restore that leaves either surface changed is found as well (0: every blit made).
            s_real_blit = gl.BlitFramebuffer;
            bool unrestored = true;
            for (const GLuint fbo : {0u, glr::rs.hr_fbo, glr::rs.raw_fbo}) {
                unrestored = gl_renderer_stereo_begin(16, 8, 320, 200, 0) == 1 && unrestored;
                gp0({0x0200FF00, (8u << 16) | 16u, (200u << 16) | 320u});
                gl_renderer_sync_cpu();  // packs the fill into the raw surface too
                s_blit_skipped_into = fbo;
                gl.BlitFramebuffer = blit_skipping;
                unrestored = gl_renderer_stereo_end(0, 0) == 1 && unrestored;
                gl.BlitFramebuffer = s_real_blit;
                unrestored = gl_renderer_pass_verify_vram() == (fbo ? 0 : 1) && unrestored;
            }
            std::fprintf(stderr, "on %d paired %d checks %llu mismatches %llu vram %d hashed %d poked %d again %d unrestored %d\n",
                         on, paired, (unsigned long long)s.verify_checks, (unsigned long long)s.verify_mismatch, clean,
                         hashed, poked, again, unrestored);
            std::exit(on && paired && s.verify_checks == 2 && s.verify_mismatch == 0 && clean && hashed && poked &&
                              again && unrestored
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
    // Without the switch nothing is read back, so nothing is found.
    ASSERT_EQ(gl_renderer_stereo_begin(16, 8, 320, 200, 0), 1);
    glr::gs.vram[0] ^= 0x1234;
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    glr::gs.vram[0] ^= 0x1234;
    EXPECT_EQ(gl_renderer_pass_verify_vram(), 1);
}

// The refusal switch is read once per process, so each value runs in a process
// of its own: only a value other than empty or 0 refuses, says so, and the
// debug server's switch lifts it.
TEST_F(GlPasses, TheRefusalSwitchRefusesOnlyWhenSetAndCanBeLifted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* off : {"0", ""}) {
        EXPECT_EXIT(
            {
                setenv("PSX_RENDER_PASS_REFUSE", off, 1);
                std::exit(gl_renderer_stereo_unavailable() == 0 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << '"' << off << '"';
    }
    EXPECT_EXIT(
        {
            setenv("PSX_RENDER_PASS_REFUSE", "1", 1);
            const bool refused = gl_renderer_stereo_unavailable() == 2;
            gl_renderer_pass_force_refuse(0);
            std::exit(refused && gl_renderer_stereo_unavailable() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "render passes refused by the backend");
    // The switch answers with what it now holds.
    EXPECT_EQ(gl_renderer_pass_force_refuse(7), 1);
    EXPECT_EQ(gl_renderer_pass_force_refuse(0), 0);
}

int s_scope_seen = -1;
int32_t s_margin_seen = -1;

TEST_F(GlPasses, ALocalViewIsKeptOnTheSurfaceOnlyWhileNetplayRuns)
{
    auto red = [](CPUState*, void*, uint32_t) {
        s_scope_seen = psx_mod_local_view_scope();
        s_margin_seen = psx_ws_x_margin();
        gp0({0x020000FF, 0, (240u << 16) | 320u});
        return 1;
    };
    // Without a netplay session a local view has nothing to draw for.
    EXPECT_EQ(psx_mod_render_local_view_status(), 4);
    EXPECT_EQ(psx_mod_render_local_view(&cpu_, &rect_, red, nullptr), 0);
    RenderPassStats s{};
    render_pass_get_stats(&s);
    EXPECT_EQ(s.local_attempts, 1u);
    EXPECT_EQ(s.status_refused, 1u);
    EXPECT_EQ(s.last_failure.status, 4u);

    const PsxHostServices saved = g_host_services;
    g_host_services.psx_netplay_active = [] { return 1; };
    const PsxRenderRect beyond{16, 0, 1000, 0, 32, 16};
    EXPECT_EQ(psx_mod_render_local_view(&cpu_, &beyond, red, nullptr), 0);
    render_pass_get_stats(&s);
    EXPECT_EQ(s.argument_refused, 1u);
    EXPECT_STREQ(s.last_failure.reason, "arguments");
    // It is drawn on the CPU's side of the renderer only in its dual mode.
    EXPECT_EQ(psx_mod_render_local_view_status(), 2);
    gl_renderer_set_cpu_auth_dual(1);
    ASSERT_EQ(psx_mod_render_local_view_status(), 0);
    const std::vector<uint16_t> before = vram();
    // A netplay view keeps the wide margins to its local renders.
    gpu_ws_set_local_view_only(1);
    gpu_ws_set_margin_override(24);
    EXPECT_EQ(psx_ws_x_margin(), 0);
    ASSERT_EQ(psx_mod_render_local_view(&cpu_, &rect_, red, nullptr), 1);
    EXPECT_EQ(s_scope_seen, 1);
    EXPECT_EQ(s_margin_seen, 24);
    EXPECT_EQ(psx_mod_local_view_scope(), 0);
    EXPECT_EQ(psx_ws_x_margin(), 0);
    gpu_ws_set_local_view_only(0);
    gpu_ws_set_margin_override(-1);
    render_pass_get_stats(&s);
    EXPECT_EQ(s.local_views, 1u);
    EXPECT_EQ(s.passes, 0u);
    // The picture stays where the window reads it; the machine's VRAM is as before.
    const uint32_t shown = shown_at(10, 10);
    EXPECT_GE(shown >> 16, 0xF0u) << std::hex << shown;
    EXPECT_EQ(shown & 0xFFFF, 0u) << std::hex << shown;
    EXPECT_EQ(vram(), before);
    // A local pair is for split screens without netplay.
    EXPECT_EQ(psx_mod_render_local_pair(&cpu_, &rect_, eye_fill, nullptr), 0);
    g_host_services = saved;
}

// A local view kept on the surface is what the next transaction of its
// rectangle must give back: that one makes its backups anew, reusable or not.
TEST_F(GlPasses, ATransactionAfterAKeptLocalViewGivesTheViewBack)
{
    gl_renderer_set_cpu_auth_dual(1);
    using glr::coh;
    std::fill(std::begin(coh.present_dirty), std::end(coh.present_dirty), 0ull);
    ASSERT_EQ(gl_renderer_local_view_begin(0, 0, 321, 241), 1);  // edges one past a cell's
    gp0({0x020000FF, 0, (240u << 16) | 320u});
    ASSERT_EQ(gl_renderer_local_view_end(1), 1);
    // The kept view's cells, and no others, are to be presented again.
    for (size_t row = 0; row < std::size(coh.present_dirty); ++row)
        EXPECT_EQ(coh.present_dirty[row], row < 16 ? (1ull << 21) - 1 : 0ull) << row;
    const uint32_t kept = shown_at(10, 10);
    ASSERT_GE(kept >> 16, 0xF0u) << std::hex << kept;
    ASSERT_EQ(gl_renderer_local_pair_begin(0, 0, 321, 241, 1), 1);
    gp0({0x0200FF00, 0, (240u << 16) | 320u});
    EXPECT_EQ(gl_renderer_stereo_end(0, 0), 1);
    EXPECT_EQ(shown_at(10, 10), kept) << std::hex << shown_at(10, 10);
}

// A local view needs the CPU's side of the dual mode, opens no generation and
// makes its backups anew each time: nothing the last one left may be pasted back.
TEST_F(GlPasses, ALocalViewIsOnlyForTheDualModeAndKeepsNoBackups)
{
    RenderPassBeginDiag d{};
    EXPECT_EQ(gl_renderer_local_view_begin(0, 16, 320, 200), 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "gl_status");
    EXPECT_EQ(d.status, 2u);
    gl_renderer_set_cpu_auth_dual(1);
    const uint64_t reused = gl_renderer_pass_backups_reused();
    const uint32_t grey = shown_at(24, 44);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(gl_renderer_local_view_begin(0, 16, 320, 200), 1) << k;
        gl_renderer_pass_begin_diag(&d);
        EXPECT_EQ(d.open_gen, 0) << k;
        gp0({0x600000FF, (40u << 16) | 20u, (16u << 16) | 16u});  // a red rectangle, still batched at the end
        ASSERT_EQ(gl_renderer_local_view_end(0), 1) << k;
        EXPECT_EQ(shown_at(24, 44), grey) << k << ": " << std::hex << shown_at(24, 44);
    }
    EXPECT_EQ(gl_renderer_pass_backups_reused(), reused);
}

// A local pair draws over the machine's VRAM on the CPU's side, so its begin
// first reads back what the GPU drew; a begin refused while a transaction is
// open reads nothing of that transaction into the machine's VRAM.
TEST_F(GlPasses, ALocalPairBeginsFromTheCpuCopyOfWhatTheGpuDrew)
{
    auto at = [](int32_t x, int32_t y) { return gpu_get_vram()[size_t(y) * 1024 + size_t(x)]; };
    const uint16_t grey = at(400, 300);
    gp0({0x0200FF00, (300u << 16) | 400u, (16u << 16) | 16u});  // green, outside the rectangle
    ASSERT_EQ(at(400, 300), grey) << "the GPU's fill is not yet in the CPU copy";
    ASSERT_EQ(gl_renderer_local_pair_begin(0, 16, 320, 200, 0), 1);
    EXPECT_EQ(at(400, 300), 0x03E0);
    RenderPassBeginDiag d{};
    gl_renderer_pass_begin_diag(&d);
    EXPECT_EQ(d.open_gen, 0) << "a pair opens no generation";
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    gl_renderer_sync_cpu();
    const uint16_t before = at(16, 32);
    ASSERT_EQ(gl_renderer_stereo_begin(0, 16, 320, 200, 0), 1);
    gp0({0x02FF0000, (32u << 16) | 16u, (16u << 16) | 16u});  // blue, inside
    EXPECT_EQ(gl_renderer_local_pair_begin(0, 16, 320, 200, 0), 0);
    EXPECT_EQ(at(16, 32), before);
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
}

TEST_F(GlPasses, ALocalPairIsPublishedAndItsPresentationSwitchForgetsIt)
{
    ASSERT_EQ(psx_mod_render_local_pair(&cpu_, &rect_, eye_fill, nullptr), 1);
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.valid, 1);
    EXPECT_EQ(d.mode, 0);
    RenderStereoStats so{};
    render_stereo_get_stats(&so);
    EXPECT_EQ(so.pairs, 1u);
    // Switched on, the pair published under the other mode is forgotten; a second switch keeps the next.
    ASSERT_EQ(psx_mod_set_local_pair_presentation(1), 1);
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.mode, 2);
    EXPECT_EQ(d.valid, 0);
    ASSERT_EQ(psx_mod_render_local_pair(&cpu_, &rect_, eye_fill, nullptr), 1);
    ASSERT_EQ(psx_mod_set_local_pair_presentation(1), 1);
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.valid, 1);
    // The stereo switch takes 0 and 1 only, and keeps the pair.
    EXPECT_EQ(psx_mod_set_stereo_presentation(2), 0);
    EXPECT_EQ(gl_renderer_stereo_set_presentation(2), 0);
    EXPECT_EQ(gl_renderer_stereo_set_presentation(-1), 0);
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.mode, 2);
    EXPECT_EQ(psx_mod_set_stereo_presentation(1), 1);
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.mode, 1);
    EXPECT_EQ(d.valid, 1);
    EXPECT_EQ(psx_mod_set_stereo_presentation(0), 1);
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(d.valid, 1);
    EXPECT_EQ(psx_mod_set_local_pair_presentation(1), 1);
    EXPECT_EQ(psx_mod_set_local_pair_presentation(0), 1);
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.mode, 0);
}

// An XR backend's eye copy: the published eye's picture turned upside down
// for the swapchain (its first row is the picture's bottom) and decoded from
// sRGB, since this build's swapchain format is not an sRGB one.
TEST_F(GlPasses, TheXrEyeCopyTurnsTheEyeOverAndDecodesItsColours)
{
    auto eyes = [](CPUState*, void*, uint32_t eye) {
        if (eye == 0)
            gp0({0x02FFFFFF, 0, (16u << 16) | 320u});  // a white band along the top; the grey field below
        else
            gp0({0x0200FF00, 0, (240u << 16) | 320u});
        return 1;
    };
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eyes, nullptr), 1);
    const GLuint tex = glr::make_tex(GL_RGBA8, 320, 240, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint fbo = 0;
    ASSERT_EQ(glr::make_fbo(&fbo, tex, 0), 1);
    auto row = [&](int y) {
        std::vector<uint8_t> px(320 * 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.ReadPixels(0, y, 320, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return px;
    };
    EXPECT_EQ(openxr_copy_eye(2, tex, 320, 240), 0);
    EXPECT_EQ(openxr_copy_eye(0, 0, 320, 240), 0);
    ASSERT_EQ(openxr_copy_eye(0, tex, 320, 240), 1);
    const std::vector<uint8_t> bottom = row(0), top = row(239);
    // The fills' 5-bit full intensity shows as 248, decoded from sRGB 239.
    EXPECT_NEAR(int(top[0]), 239, 3) << "the band is at the picture's top";
    // 0x40 grey shows as 66 of 255; decoded from sRGB that is about 14.
    EXPECT_NEAR(int(bottom[160 * 4]), 14, 3);
    EXPECT_NEAR(int(bottom[160 * 4 + 2]), 14, 3);
    ASSERT_EQ(openxr_copy_eye(1, tex, 320, 240), 1);
    EXPECT_NEAR(int(row(120)[1]), 239, 3);
    EXPECT_EQ(int(row(120)[0]), 0);
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteTextures(1, &tex);
}

// The eye copy takes the pair published last, carries the presenter's gamma,
// ignores the caller's scissor and gives back its frame buffers and switches;
// it copies nothing without a pair or a size, and draws again in a new context.
TEST_F(GlPasses, TheXrEyeCopyTakesTheLastPairWithTheGammaAndGivesTheStateBack)
{
    const GLuint tex = glr::make_tex(GL_RGBA8, 64, 48, GL_RGBA, GL_UNSIGNED_BYTE);
    EXPECT_EQ(openxr_copy_eye(0, tex, 64, 48), 0) << "no pair yet";
    GLuint fbo = 0;
    ASSERT_EQ(glr::make_fbo(&fbo, tex, 0), 1);
    auto centre = [&] {
        uint8_t px[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.ReadPixels(32, 24, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return std::vector<int>{px[0], px[1], px[2]};
    };
    static uint32_t s_colour[2];
    auto fill = [](CPUState*, void*, uint32_t eye) {
        gp0({0x02000000 | s_colour[eye], 0, (240u << 16) | 320u});
        return 1;
    };
    ASSERT_EQ(psx_mod_stereo_set_budget_ms(999), 1);  // no pair shed, however slow the machine
    s_colour[0] = 0x0000FF, s_colour[1] = 0x00FF00;
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, fill, nullptr), 1);
    s_colour[0] = 0xFF0000, s_colour[1] = 0x404040;
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, fill, nullptr), 1);
    for (const auto& [x, w, h] : {std::tuple{-1, 64, 48}, std::tuple{0, 0, 48}, std::tuple{0, 64, 0}})
        EXPECT_EQ(openxr_copy_eye(x, tex, w, h), 0) << x << " " << w << "x" << h;
    EXPECT_EQ(openxr_copy_eye(1, tex, 1, 1), 1) << "a target of one pixel";
    GLuint bare = 0;  // a texture name without an image: no frame buffer can be made on it
    gl.GenTextures(1, &bare);
    gl.BindTexture(GL_TEXTURE_2D, bare);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(openxr_copy_eye(0, bare, 64, 48), 0);
    gl.DeleteTextures(1, &bare);
    // The caller's bindings and switches, a scissor that would keep all but a pixel out.
    GLuint mine = 0;
    const GLuint mine_tex = glr::make_tex(GL_RGBA8, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    ASSERT_EQ(glr::make_fbo(&mine, mine_tex, 0), 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, mine);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, mine);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(0, 0, 1, 1);
    gl.Enable(GL_FRAMEBUFFER_SRGB);
    while (gl.GetError() != GL_NO_ERROR) {
    }
    const std::vector<int> objects = live_objects();
    ASSERT_EQ(openxr_copy_eye(0, tex, 64, 48), 1);
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR)) << "the caller's frame buffer has no back buffer to read";
    EXPECT_EQ(live_objects(), objects) << "the copy's own frame buffer is deleted";
    GLint read = 0, draw = 0;
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
    EXPECT_EQ((std::vector<GLint>{read, draw}), (std::vector<GLint>{GLint(mine), GLint(mine)}));
    EXPECT_TRUE(gl.IsEnabled(GL_SCISSOR_TEST));
    EXPECT_TRUE(gl.IsEnabled(GL_FRAMEBUFFER_SRGB));
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_FRAMEBUFFER_SRGB);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(centre(), (std::vector<int>{0, 0, 239})) << "the last pair's left eye";
    // 0x40 grey shows as 66 of 255: raised to the gamma of 2 it is 130, decoded from sRGB 57.
    gl_renderer_set_post_gamma(2.0f);
    ASSERT_EQ(openxr_copy_eye(1, tex, 64, 48), 1);
    gl_renderer_set_post_gamma(1.0f);
    for (const int v : centre()) EXPECT_NEAR(v, 57, 3);
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteFramebuffers(1, &mine);
    gl.DeleteTextures(1, &mine_tex);
    gl.DeleteTextures(1, &tex);
    // A new context builds its own program.
    gl_renderer_shutdown();
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, fill, nullptr), 1);
    const GLuint again = glr::make_tex(GL_RGBA8, 64, 48, GL_RGBA, GL_UNSIGNED_BYTE);
    ASSERT_EQ(glr::make_fbo(&fbo, again, 0), 1);
    ASSERT_EQ(openxr_copy_eye(0, again, 64, 48), 1);
    EXPECT_EQ(centre(), (std::vector<int>{0, 0, 239}));
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteTextures(1, &again);
}

// The colour draw a backend copies with: the source sampled as it is, upside
// down on request, gamma raised and sRGB decoded on request, over the bound
// frame buffer whatever state the caller left, which it gets back.
TEST_F(GlPasses, TheXrColourDrawSamplesItsSourceAndGivesTheStateBack)
{
    // GL rows from the bottom: A B over the first row, C D over the second.
    const uint8_t texels[16] = {8, 100, 200, 128, 100, 200, 8, 255, 200, 8, 100, 64, 0, 255, 0, 255};
    const GLuint source = glr::make_tex(GL_RGBA8, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, texels);
    const GLuint target = glr::make_tex(GL_RGBA8, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE);
    const GLuint other = glr::make_tex(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint fbo = 0, vao = 0;
    ASSERT_EQ(glr::make_fbo(&fbo, target, 0), 1);
    gl.GenVertexArrays(1, &vao);
    const GLuint mine = glr::build_program_ex("#version 330 core\nvoid main() { gl_Position = vec4(0.0); }\n",
                                              "#version 330 core\nout vec4 o;\nvoid main() { o = vec4(0.0); }\n", 0);
    ASSERT_NE(mine, 0u);
    using IsProgram = GLboolean (*)(GLuint);
    const auto is_program = reinterpret_cast<IsProgram>(platform::gl_proc_address(glr::rs.ctx, "glIsProgram"));
    ASSERT_NE(is_program, nullptr);
    auto programs = [&] {
        int n = 0;
        for (GLuint name = 1; name < kNames; ++name) n += is_program(name) ? 1 : 0;
        return n;
    };
    int made = -1;
    auto srgb_decoded = [](int v) {
        const double c = v / 255.0;
        return int(std::lround(255 * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4))));
    };
    auto gamma2 = [](int v) { return int(std::lround(255 * std::sqrt(v / 255.0))); };
    struct Case {
        int32_t flip, linear;
        float gamma;
    };
    for (const Case c : {Case{0, 0, 1.0f}, Case{1, 0, 1.0f}, Case{0, 1, 1.0f}, Case{0, 0, 2.0f}}) {
        const GLint mag = c.flip ? GL_LINEAR : GL_NEAREST;  // each must be read and given back
        const std::string what = "flip " + std::to_string(c.flip) + " linear " + std::to_string(c.linear) +
                                 " gamma " + std::to_string(c.gamma);
        // A caller's state that would spoil the draw were it kept.
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
        gl.ClearColor(0, 0, 0, 0);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.UseProgram(mine);
        gl.BindVertexArray(vao);
        gl.Viewport(1, 2, 3, 4);
        gl.ColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
        gl.Enable(GL_BLEND);
        gl.BlendFuncSeparate(GL_ZERO, GL_ONE, GL_ZERO, GL_ONE);
        for (const GLenum cap : {GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE}) gl.Enable(cap);
        gl.ActiveTexture(GL_TEXTURE0);
        // A filter that needs mipmaps the source has not: sampled with it, the source would be black.
        gl.BindTexture(GL_TEXTURE_2D, source);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag);
        gl.BindTexture(GL_TEXTURE_2D, other);
        gl.ActiveTexture(GL_TEXTURE3);
        while (gl.GetError() != GL_NO_ERROR) {
        }
        ASSERT_EQ(openxr_color_draw(source, 2, 2, c.flip, c.linear, c.gamma), 1) << what;
        EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR)) << what;
        // The program is built once.
        if (made < 0) made = programs();
        EXPECT_EQ(programs(), made) << what;
        GLint program = -1, bound_vao = 0, active = 0, unit0 = 0, viewport[4] = {}, mask[4] = {}, filters[2] = {};
        gl.GetIntegerv(GL_CURRENT_PROGRAM, &program);
        gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &bound_vao);
        gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
        gl.GetIntegerv(GL_VIEWPORT, viewport);
        gl.GetIntegerv(GL_COLOR_WRITEMASK, mask);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &unit0);
        gl.BindTexture(GL_TEXTURE_2D, source);
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filters[0]);
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filters[1]);
        gl.BindTexture(GL_TEXTURE_2D, GLuint(unit0));
        EXPECT_EQ((std::vector<GLint>{program, bound_vao, active, unit0, filters[0], filters[1]}),
                  (std::vector<GLint>{GLint(mine), GLint(vao), GL_TEXTURE3, GLint(other), GL_LINEAR_MIPMAP_NEAREST, mag}))
            << what;
        EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{1, 2, 3, 4})) << what;
        EXPECT_EQ(std::vector<GLint>(mask, mask + 4), (std::vector<GLint>{1, 0, 1, 0})) << what;
        for (const GLenum cap : {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE}) {
            EXPECT_TRUE(gl.IsEnabled(cap)) << what << ": " << std::hex << cap;
            gl.Disable(cap);
        }
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        gl.BlendFuncSeparate(GL_ONE, GL_ZERO, GL_ONE, GL_ZERO);
        uint8_t px[16] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.ReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, px);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        for (int i = 0; i < 4; ++i) {
            const int from = c.flip ? (i + 2) % 4 : i;
            for (int k = 0; k < 4; ++k) {
                int want = texels[from * 4 + k];
                if (k < 3 && c.gamma != 1.0f) want = gamma2(want);
                if (k < 3 && c.linear) want = srgb_decoded(want);
                EXPECT_NEAR(int(px[i * 4 + k]), want, 2) << what << ": texel " << i << " channel " << k;
            }
        }
    }
    // Without the presenter's vertex array there is nothing to draw with.
    const GLuint present_vao = glr::rs.vao_present;
    glr::rs.vao_present = 0;
    EXPECT_EQ(openxr_color_draw(source, 2, 2, 0, 0, 1.0f), 0);
    glr::rs.vao_present = present_vao;
    gl.UseProgram(0);
    gl.DeleteProgram(mine);
    gl.DeleteVertexArrays(1, &vao);
    gl.DeleteFramebuffers(1, &fbo);
    const GLuint textures[3] = {source, target, other};
    gl.DeleteTextures(3, textures);
}

// A mod may not switch the XR session or take its input while a pass draws for
// it; the hands and a recentre stay open to it.
TEST_F(GlPasses, TheXrHooksRefuseWhatAPassMayNotChange)
{
    static std::vector<int32_t> inside;
    auto hooks = [] {
        PsxOpenXrInput in{};
        in.size = sizeof in;
        PsxOpenXrHands hands{};
        hands.size = sizeof hands;
        return std::vector<int32_t>{psx_mod_openxr_enable(0), psx_mod_openxr_input(&in), psx_mod_openxr_hands(&hands),
                                    psx_mod_openxr_recenter(), psx_mod_openxr_view()};
    };
    inside.clear();
    auto eye = [](CPUState* cpu, void* user, uint32_t e) {
        if (e == 0) {
            inside = (*static_cast<decltype(hooks)*>(user))();
        }
        return eye_fill(cpu, nullptr, e);
    };
    ASSERT_EQ(psx_mod_render_stereo(&cpu_, &rect_, eye, &hooks), 1);
    EXPECT_EQ(inside, (std::vector<int32_t>{0, 0, 1, 1, 0}));
    EXPECT_EQ(hooks(), (std::vector<int32_t>{1, 1, 1, 1, 0}));
    // No XR runtime is built in: nothing begins, is placed or ends, even with a pair to show.
    EXPECT_EQ(psx_mod_openxr_begin(320, 240, 100), 0);
    EXPECT_EQ(psx_mod_openxr_quad(2, 1, 0.75), 0);
    EXPECT_EQ(psx_mod_openxr_end(1), 0);
}

// The same machine drawing into a window of a private X server: generations are
// promoted only by the window's presents.
class GlPassesWindow : public GlPasses {
protected:
    static void SetUpTestSuite() { display_ = std::make_unique<TestDisplay>(); }
    static void TearDownTestSuite() { display_.reset(); }
    void SetUp() override
    {
        if (display_->real_x_server()) {
            std::string err;
            window_ = platform::window_create("passes", 640, 480, false, &err, true);
            ASSERT_NE(window_, nullptr) << err;
        }
        GlPasses::SetUp();
    }
    void TearDown() override
    {
        psx_mod_set_render_pass_flip(0);
        gl_renderer_set_display_aspect(4, 3);  // a setting: it outlives the context
        gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        gl_renderer_set_interpolation_source(0);
        GlPasses::TearDown();
        if (window_) platform::window_destroy(window_);
        platform::video_quit();
    }
    static inline std::unique_ptr<TestDisplay> display_;
};

// Passes follow guest flips blended on the renderer: refused (1) without the
// blend, while it is suspended or follows presents, refused (2) by the switch,
// high-resolution writes or a dual mode netplay has not allowed, and not ready
// (6) before the first frame of a source.
TEST_F(GlPassesWindow, PassesAreOfferedOnlyWhileGuestFlipsAreBlended)
{
    if (!window_) GTEST_SKIP() << "Xvfb is not installed";
    EXPECT_EQ(gl_renderer_pass_unavailable(), 1) << "no blend";
    EXPECT_EQ(gl_renderer_pass_ready(), 0);
    gl_renderer_set_interpolation(1, 2, 60, 240, 10);
    EXPECT_EQ(gl_renderer_pass_unavailable(), 1) << "frames from presents";
    gl_renderer_set_interpolation_source(1);
    EXPECT_EQ(gl_renderer_pass_unavailable(), 6) << "no frame yet";
    gp0({0x02FF0000, 0, (240u << 16) | 320u});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    EXPECT_EQ(gl_renderer_pass_ready(), 1);
    gl_renderer_set_interpolation_suspended(1);
    EXPECT_EQ(gl_renderer_pass_unavailable(), 1) << "suspended";
    gl_renderer_set_interpolation_suspended(0);
    gl_renderer_pass_force_refuse(1);
    EXPECT_EQ(gl_renderer_pass_unavailable(), 2) << "the switch";
    EXPECT_EQ(gl_renderer_pass_ready(), 0);
    gl_renderer_pass_force_refuse(0);
    glr::rs.hiw = 1;
    EXPECT_EQ(gl_renderer_pass_unavailable(), 2) << "high-resolution writes";
    glr::rs.hiw = 0;
    gl_renderer_set_cpu_auth_dual(1);
    EXPECT_EQ(gl_renderer_pass_unavailable(), 2) << "the dual mode";
    gl_renderer_pass_set_netplay_allowed(1);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);  // the mode switch starts the blend again
    EXPECT_EQ(gl_renderer_pass_unavailable(), 0) << "the dual mode netplay allows";
    // A pass of the dual mode is still not a local view.
    RenderPassBeginDiag d{};
    const int32_t begun = gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0);
    gl_renderer_pass_begin_diag(&d);
    ASSERT_EQ(begun, 1) << d.reason;
    // Its diagnostics name the size its source captures at.
    EXPECT_EQ((std::vector<int32_t>{d.capture_w, d.capture_h}), (std::vector<int32_t>{320, 240}));
    EXPECT_EQ(gl_renderer_local_view_end(1), 0);
    gl_renderer_pass_end(0, 0);
    EXPECT_EQ(glr::g_pass.active, 0);
    gl_renderer_pass_set_netplay_allowed(0);
    EXPECT_EQ(gl_renderer_pass_unavailable(), 2) << "the dual mode netplay no longer allows";
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    glr::rs.usable = 0;
    EXPECT_EQ(gl_renderer_pass_unavailable(), 1) << "an unusable renderer";
    glr::rs.usable = 1;
    EXPECT_EQ(gl_renderer_pass_unavailable(), 0);
}

// A pass captures the presented part of its rectangle, placed from the
// display's start: an area that starts before it or reaches past the
// rectangle is refused. Other transactions keep their whole rectangle.
TEST_F(GlPassesWindow, APassCapturesThePresentedAreaWhereTheDisplayPlacesIt)
{
    if (!window_) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 2, 60, 240, 10);
    gl_renderer_set_interpolation_source(1);
    auto diag = [] {
        RenderPassBeginDiag d{};
        gl_renderer_pass_begin_diag(&d);
        return d;
    };
    auto show = [](uint32_t display_x, uint32_t display_y) {
        psx_write_word(io::GPU_GP1, 0x05000000 | display_y << 10 | display_x);
        gp0({0x02FF0000, 0, (240u << 16) | 320u});
        gl_renderer_present_vram(16, 8, 240, 224, 0, 1);
    };
    show(0, 0);
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1) << diag().reason;
    EXPECT_EQ((std::vector<int32_t>{diag().requested_w, diag().requested_h}), (std::vector<int32_t>{240, 224}));
    gl_renderer_pass_end(32768, 1);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 0, 1, 0), 1) << diag().reason;
    const RenderPassBeginDiag joined = diag();
    EXPECT_EQ((std::vector<int32_t>(joined.generation_rect, joined.generation_rect + 4)),
              (std::vector<int32_t>{16, 8, 240, 224}));
    gl_renderer_pass_end(0, 0);
    // The area's right and bottom edges may meet the rectangle's.
    const struct { int32_t w, h; bool taken; } rects[] = {{256, 232, true}, {255, 240, false}, {320, 231, false}};
    for (const auto& r : rects) {
        const int32_t begun = gl_renderer_pass_begin(0, 0, r.w, r.h, 1, 1, 0);
        const RenderPassBeginDiag d = diag();
        if (begun) gl_renderer_pass_end(0, 0);
        EXPECT_EQ(begun, r.taken ? 1 : 0) << r.w << "x" << r.h << " " << (d.reason ? d.reason : "");
        if (!r.taken) {
            EXPECT_STREQ(d.reason, "present_crop") << r.w << "x" << r.h;
        }
    }
    // A stereo eye takes its whole rectangle, presented area or not.
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 200, 200, 0), 1) << diag().reason;
    EXPECT_EQ((std::vector<int32_t>{diag().requested_w, diag().requested_h}), (std::vector<int32_t>{200, 200}));
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    for (const auto& [dx, dy] : {std::pair{32u, 0u}, std::pair{0u, 16u}}) {
        show(dx, dy);
        EXPECT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 0) << dx << "," << dy;
        EXPECT_STREQ(diag().reason, "present_crop") << dx << "," << dy;
    }
    psx_write_word(io::GPU_GP1, 0x05000000);
}

// A published pair, stereo or local, is shown by a present of the rectangle
// its eyes were drawn in.
TEST_F(GlPassesWindow, APublishedPairIsShownByAPresentOfItsRectangle)
{
    if (!window_) GTEST_SKIP() << "Xvfb is not installed";
    const auto last_type = [] {
        GlPresentRecord r{};
        gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r);
        return r.type;
    };
    // The window's colour at (x, y) counted from its top, as 0xRRGGBB.
    const auto window_at = [](int x, int y) {
        uint8_t p[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadBuffer(GL_BACK);
        gl.ReadPixels(x, 479 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    // Each eye fills its quarters with colours of its own: red, green, blue and white for the left eye
    // (top left, top right, bottom left, bottom right), their halves for the right one.
    static const uint32_t kQuarters[2][4] = {{0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF}, {0x000080, 0x008000, 0x800000, 0x808080}};
    const auto quarters = [](CPUState*, void*, uint32_t eye) {
        for (int q = 0; q < 4; ++q)
            gp0({0x02000000u | kQuarters[eye & 1][q], uint32_t((q & 2) * 60) << 16 | uint32_t((q & 1) * 160),
                 (120u << 16) | 160u});
        return 1;
    };
    // The window's colour for a quarter's BGR, as 0xRRGGBB with 5-bit channels.
    const auto rgb = [](uint32_t bgr) {
        const auto c = [](uint32_t v) { return (v & 0xF8) | 0u; };
        return c(bgr) << 16 | c(bgr >> 8) << 8 | c(bgr >> 16);
    };
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "a local pair" : "a stereo pair");
        ASSERT_EQ(local ? gl_renderer_local_pair_set_presentation(1) : gl_renderer_stereo_set_presentation(1), 1);
        ASSERT_EQ(local ? psx_mod_render_local_pair(&cpu_, &rect_, quarters, nullptr)
                        : psx_mod_render_stereo(&cpu_, &rect_, quarters, nullptr),
                  1);
        GlStereoDiag d0{}, d{};
        gl_renderer_stereo_diag(&d0);
        // Another rectangle is the display's own.
        gl_renderer_present_vram(0, 0, 256, 240, 0, 1);
        EXPECT_NE(last_type(), 5) << "256 columns";
        gl_renderer_present_vram(0, 0, 320, 224, 0, 1);
        EXPECT_NE(last_type(), 5) << "224 lines";
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        GlPresentRecord r{};
        ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
        EXPECT_EQ(r.type, 5);
        gl_renderer_stereo_diag(&d);
        EXPECT_EQ(d.presents - d0.presents, 1u) << "one present of the pair";
        // Both eyes side by side at twice the display's width for its height (8:3), the left one first.
        EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{0, 120, 640, 240}));
        // Each eye whole in its half, top row first: the quarters' corners on both sides of their edges.
        for (int eye = 0; eye < 2; ++eye)
            for (int q = 0; q < 4; ++q) {
                const int x0 = 320 * eye + 160 * (q & 1), y0 = 120 + 60 * (q & 2);
                for (const auto& [x, y] : {std::pair{x0, y0}, {x0 + 159, y0 + 119}})
                    EXPECT_EQ(window_at(x, y), rgb(kQuarters[eye][q])) << "eye " << eye << ", quarter " << q << " at " << x << ", " << y;
            }
        EXPECT_EQ(window_at(320, 60), 0u) << "above the pair";
        EXPECT_EQ(window_at(320, 420), 0u) << "below it";
        // A stereo pair takes the display's aspect twice over; the local pair keeps its shared 8:3 layout.
        ASSERT_EQ(gl_renderer_set_display_aspect(16, 9), 16);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r);
        EXPECT_EQ((std::vector<int>{r.type, r.vp_x, r.vp_y, r.vp_w, r.vp_h}),
                  local ? (std::vector<int>{5, 0, 120, 640, 240}) : (std::vector<int>{5, 0, 150, 640, 180}));
        gl_renderer_set_display_aspect(4, 3);
        // A pair older than 24 frames is not shown any more.
        psx_cycle_count += 25 * uint64_t(g_psx_vblank_cycles);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        EXPECT_NE(last_type(), 5) << "a stale pair";
        if (local) {
            gl_renderer_local_pair_set_presentation(0);
        } else {
            gl_renderer_stereo_set_presentation(0);
        }
    }
}

// The mod's flip switch tells the generations whether the game shows the
// buffer it drew last (0) or flips to it (1): only then is a new frame from the
// buffer shown before the one that takes a generation.
TEST_F(GlPassesWindow, TheFlipSwitchDecidesWhichFrameTakesAGeneration)
{
    if (!window_) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 2, 60, 240, 10);
    gl_renderer_set_interpolation_source(1);
    gp0({0x02FF0000, 0, (240u << 16) | 320u});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    for (const unsigned flip : {1u, 0u}) {
        ASSERT_EQ(psx_mod_set_render_pass_flip(flip), 1);
        RenderPassDiag g0{}, g{};
        gl_renderer_pass_diag(&g0);
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1) << flip;
        gp0({0x0200FF00, 0, (240u << 16) | 320u});
        gl_renderer_pass_end(32768, 1);
        gp0({flip ? 0x020000FFu : 0x02FFFF00u, 0, (240u << 16) | 320u});  // a new frame in the same buffer
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        gl_renderer_pass_diag(&g);
        EXPECT_EQ(g.promotions - g0.promotions, flip ? 0u : 1u) << flip;
    }
    EXPECT_EQ(psx_mod_set_render_pass_flip(2), 0);
}

}  // namespace
