// The OpenGL renderer on its render thread: the same GP0 stream leaves the
// same VRAM and the same screenshot as inline drawing; the frames-in-flight
// clamp, start refusals, the stale-present pattern, the present record size,
// the backend proxies' mirrors and the present thread's slot queue.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gl_fixture.h"
#include "gp0_corpus.h"
#include "platform/platform_video.h"
#include "runtime/bus/diag_services.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_passes.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/render/opengl/thread/render_thread.h"
#include "tests/present/test_display.h"
#include <unistd.h>

namespace {

std::string s_path;
int s_shot_ok = -1;
int shot_take(char* path, int size)
{
    if (s_path.empty() || int(s_path.size()) >= size) return 0;
    std::snprintf(path, size_t(size), "%s", s_path.c_str());
    s_path.clear();
    return 1;
}
void shot_done(int ok) { s_shot_ok = ok; }
// A see-through host menu over the whole window (B, G, R, A bytes).
int menu_image(uint32_t** pixels, int* width, int* height)
{
    static uint32_t image[4] = {0x8000FF00, 0x8000FF00, 0x8000FF00, 0x8000FF00};
    *pixels = image;
    *width = *height = 2;
    return 1;
}

// A red host menu too large for a record in the ring (half its 32 MiB).
int big_menu_image(uint32_t** pixels, int* width, int* height)
{
    static std::vector<uint32_t> image(2048 * 2048, 0x80FF0000u);
    *pixels = image.data();
    *width = *height = 2048;
    return 1;
}

std::vector<uint32_t> corpus_stream()
{
    Gp0Stream s;
    corpus_textures(s);
    for (const CorpusCase& c : gp0_corpus()) c.build(s);
    return s.words;
}

class RenderThreadTest : public GlTest {
protected:
    void TearDown() override
    {
        gl_renderer_render_thread_stop();
        gl_renderer_set_host_hooks(nullptr);
        GlTest::TearDown();
    }
    struct ContextCall {
        const char* word;
        void (*call)();
    };
    // Each call, made with the context released after a draw, takes it once under its word.
    void expect_each_takes_the_context(std::initializer_list<ContextCall> calls)
    {
        for (const ContextCall& c : calls) {
            gp0({0x02FF0000, xy(0, 0), xy(16, 16)});
            ASSERT_EQ(rt_held(), 0) << c.word;
            c.call();
            RtAcquireEvent ev[1];
            ASSERT_EQ(rt_acquire_events(ev, 1), 1);
            EXPECT_STREQ(ev[0].name, c.word);
            EXPECT_EQ(rt_held(), 1) << c.word;
            gl_renderer_render_thread_frame_boundary();
        }
    }
};

TEST_F(RenderThreadTest, FramesInFlightAreClampedAndIneligibleStatesRefuse)
{
    start(1, false);
    struct Case {
        int32_t asked, limit;
    } cases[] = {{0, 1}, {1, 1}, {3, 3}, {20, 8}};
    for (const Case& c : cases) {
        ASSERT_EQ(gl_renderer_render_thread_start(c.asked), 1);
        EXPECT_EQ(gl_renderer_render_thread_start(5), 1) << "already on";
        RtStats st{};
        rt_get_stats(&st);
        EXPECT_EQ(st.frames_ahead_limit, c.limit) << c.asked;
        gl_renderer_render_thread_stop();
        EXPECT_EQ(gl_renderer_render_thread_active(), 0);
    }
    // The CPU copy as a second authority, and a 24-bit display, keep drawing inline.
    gl_renderer_set_cpu_auth_dual(1);
    EXPECT_EQ(gl_renderer_render_thread_start(2), 0);
    gl_renderer_set_cpu_auth_dual(0);
    gp1(0x08000010);
    EXPECT_EQ(gl_renderer_render_thread_start(2), 0);
    gp1(0x08000000);
    EXPECT_EQ(gl_renderer_render_thread_start(2), 1);
}

// While threaded the draw area is answered from the emulation thread's
// mirror, draws are recorded without waiting and a read takes the context
// until the frame boundary, which hands it back.
TEST_F(RenderThreadTest, ProxiesRecordDrawsAndReadsTakeTheContextUntilTheBoundary)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    RtStats before{}, after{};
    rt_get_stats(&before);
    gp0({0xE3000000 | (8u << 10) | 4u, 0xE4000000 | (200u << 10) | 300u});
    int32_t l, t, r, b;
    gr_get_draw_area(&l, &t, &r, &b);
    EXPECT_EQ((std::vector<int32_t>{l, t, r, b}), (std::vector<int32_t>{4, 8, 300, 200}));
    gr_vram_transfer_in(10, 10, 0, 4, nullptr);  // no pixels: a 16-byte payload
    gp0({0x02FF0000, xy(0, 0), xy(16, 16)});
    rt_get_stats(&after);
    EXPECT_EQ(after.acquires, before.acquires);
    EXPECT_GE(after.records, before.records + 4);
    EXPECT_EQ(rt_held(), 0);
    EXPECT_EQ(gr_vram_read(3, 3), 0x7C00);  // waits for the fill, then keeps the context
    EXPECT_EQ(rt_held(), 1);
    gp0({0x0200FF00, xy(16, 0), xy(16, 16)});  // runs inline now
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(rt_held(), 0);
    gp0({0x020000FF, xy(32, 0), xy(16, 16)});
    EXPECT_EQ(gr_vram_read(20, 3), 0x03E0);
    EXPECT_EQ(gr_vram_read(40, 3), 0x001F);
    RtAcquireEvent ev[4];
    ASSERT_GE(rt_acquire_events(ev, 4), 2);
    EXPECT_STREQ(ev[0].name, "vram_read");
    char json[4096];
    const int32_t n = gl_renderer_render_thread_json(json, sizeof json);
    EXPECT_GT(n, 0);
    EXPECT_NE(std::string(json).find("\"reason\":\"vram_read\""), std::string::npos) << json;
    // Too small for the first piece: the length it needs, and nothing after it.
    char tiny[8];
    EXPECT_EQ(gl_renderer_render_thread_json(tiny, sizeof tiny), int32_t(std::string(json).find("\"recent_acquires\":[") + 19));
}

// The stereo and local-pair surfaces are the context's: every call on them,
// even one that refuses, first takes the context under its own word.
TEST_F(RenderThreadTest, EveryStereoCallTakesTheContextUnderItsWord)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    static GlStereoDiag diag;
    static GlStereoCapture record[1];
    static uint8_t pixels[8];
    expect_each_takes_the_context({
        {"stereo_stage_reset", [] { gl_renderer_stereo_stage_reset(); }},
        {"stereo_end", [] { gl_renderer_stereo_end(0, 0); }},
        {"stereo_publish", [] { gl_renderer_stereo_publish(1, 0, nullptr); }},
        {"capture_readback_pair", [] { gl_renderer_stereo_stage_readback_pair(1, 1, pixels); }},
        {"stereo_reset", [] { gl_renderer_stereo_reset(); }},
        {"stereo_set_presentation", [] { gl_renderer_stereo_set_presentation(0); }},
        {"local_pair_set_presentation", [] { gl_renderer_local_pair_set_presentation(0); }},
        {"stereo_diag", [] { gl_renderer_stereo_diag(&diag); }},
        {"stereo_dump_arm", [] { gl_renderer_stereo_dump_arm(nullptr, 0); }},
        {"stereo_capture_records", [] { gl_renderer_stereo_capture_records(record, 1); }},
    });
}

// Display settings are read by the presents: each one set while drawing is
// recorded first takes the context, and so does reading the scale report.
TEST_F(RenderThreadTest, EveryDisplaySettingTakesTheContextUnderItsWord)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    static char json[256];
    expect_each_takes_the_context({
        {"set_display_aspect", [] { gl_renderer_set_display_aspect(16, 9); }},
        {"set_scanlines", [] { gl_renderer_set_scanlines(1, 0.5f); }},
        {"set_post_gamma", [] { gl_renderer_set_post_gamma(1.0f); }},
        {"set_fmv_filter", [] { gl_renderer_set_fmv_filter(1); }},
        {"fmv_chroma", [] { gl_renderer_set_fmv_chroma_smoothing(1); }},
        {"fmv_chroma_stats", [] { gl_renderer_fmv_chroma_frames(); }},
        {"present_d24", [] { gl_renderer_note_present_depth24(1); }},
        {"present_d24", [] { gl_renderer_note_present_depth24(0); }},
        {"scale_info", [] {
             GlScaleInfo info{};
             gl_renderer_scale_info(&info);
         }},
        {"fmv_hd_debug_json", [] { gl_renderer_fmv_hd_debug_json(json, int32_t(sizeof json)); }},
    });
    // Telling the renderer the 24-bit state it already has takes nothing.
    for (int32_t flag : {0, 1, 1, 5, 0}) {
        const int32_t had = glr::settings.present_d24;
        gp0({0x02FF0000, xy(0, 0), xy(16, 16)});
        gl_renderer_note_present_depth24(flag);
        EXPECT_EQ(rt_held(), (flag != 0) != (had != 0) ? 1 : 0) << had << " then " << flag;
        gl_renderer_render_thread_frame_boundary();
    }
    gl_renderer_set_display_aspect(4, 3);
    gl_renderer_set_scanlines(0, 0.5f);
    gl_renderer_set_fmv_filter(0);
    gl_renderer_set_fmv_chroma_smoothing(0);
}

// The rasteriser's quality settings and the replacement-texture cache take
// the context the same way, each under its own word.
TEST_F(RenderThreadTest, EveryQualitySettingTakesTheContextUnderItsWord)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    expect_each_takes_the_context({
        {"texture_lod", [] { gl_renderer_set_texture_lod(1, 4); }},
        {"accurate_blending", [] { gl_renderer_set_accurate_blending(0); }},
        {"dithering", [] { gl_renderer_set_dithering(2); }},
        {"clear_hd_texture_cache", [] { gl_renderer_clear_hd_texture_cache(); }},
    });
    gl_renderer_set_texture_lod(0, 1);
    gl_renderer_set_accurate_blending(1);
    gl_renderer_set_dithering(1);
}

// So are the pass surfaces, the generation images and the planner's figures:
// every pass call, even one that refuses or asks for nothing, first takes the
// context under its own word.
TEST_F(RenderThreadTest, EveryPassCallTakesTheContextUnderItsWord)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    static RenderPassPlanDiag plan;
    expect_each_takes_the_context({
        {"pass_unavailable", [] { gl_renderer_pass_unavailable(); }},
        {"pass_unavailable", [] { gl_renderer_pass_ready(); }},
        {"local_pair_unavailable", [] { gl_renderer_local_pair_unavailable(); }},
        {"stereo_unavailable", [] { gl_renderer_stereo_unavailable(); }},
        {"pass_force_refuse", [] { gl_renderer_pass_force_refuse(0); }},
        {"pass_begin", [] { gl_renderer_pass_begin(0, 0, 0, 0, 0, 0, 0); }},
        {"local_view_begin", [] { gl_renderer_local_view_begin(0, 0, 0, 0); }},
        {"stereo_begin", [] { gl_renderer_stereo_begin(0, 0, 0, 0, 0); }},
        {"local_pair_begin", [] { gl_renderer_local_pair_begin(0, 0, 0, 0, 0); }},
        {"local_view_end", [] { gl_renderer_local_view_end(0); }},
        {"pass_leaks", [] { gl_renderer_pass_leaks(); }},
        {"pass_journaled", [] { gl_renderer_pass_journaled(); }},
        {"pass_backups_reused", [] { gl_renderer_pass_backups_reused(); }},
        {"pass_verify_vram", [] { gl_renderer_pass_verify_vram(); }},
        {"pass_begin_diag", [] { gl_renderer_pass_begin_diag(nullptr); }},
        {"pass_end", [] { gl_renderer_pass_end(0, 0); }},
        {"pass_service_presents", [] { gl_renderer_pass_service_presents(); }},
        {"pass_diag", [] { gl_renderer_pass_diag(nullptr); }},
        {"pass_image_textures", [] { gl_renderer_pass_image_textures(nullptr); }},
        {"pass_set_flip_shown", [] { gl_renderer_pass_set_flip_shown(0); }},
        {"pass_dump_arm", [] { gl_renderer_pass_dump_arm(nullptr, 0); }},
        {"pass_note_cost", [] { gl_renderer_pass_note_cost(0); }},
        {"pass_plan", [] { gl_renderer_pass_plan(1, 0, nullptr, 0, nullptr); }},
        {"pass_plan", [] { gl_renderer_pass_plan_diag(&plan); }},
    });
}

// The XR hooks read the stereo pair and the pass state: each first takes the
// context under its own word, whatever it answers.
TEST_F(RenderThreadTest, EveryXrHookTakesTheContextUnderItsWord)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    expect_each_takes_the_context({
        {"openxr_enable", [] { psx_mod_openxr_enable(0); }},
        {"openxr_recenter", [] { psx_mod_openxr_recenter(); }},
        {"openxr_quad", [] { psx_mod_openxr_quad(1, 1, 1); }},
        {"openxr_surface", [] { psx_mod_openxr_surface(nullptr); }},
        {"openxr_native_surface", [] { psx_mod_openxr_native_surface(0, 0, 0); }},
        {"openxr_begin", [] { psx_mod_openxr_begin(0, 0, 0); }},
        {"openxr_view", [] { psx_mod_openxr_view(); }},
        {"openxr_input", [] { psx_mod_openxr_input(nullptr); }},
        {"openxr_hands", [] { psx_mod_openxr_hands(nullptr); }},
        {"openxr_end", [] { psx_mod_openxr_end(0); }},
    });
}

// Flat rectangles and the draw mode's dither bit travel through the ring: the
// threaded picture is the inline one.
TEST_F(RenderThreadTest, RectanglesAndTheDitherBitTravelThroughTheRing)
{
    start(1, false);
    gl_renderer_set_dithering(1);
    auto draw_and_read = [&] {
        gp0({0x02000000, xy(0, 0), xy(64, 64)});
        gp0({0xE1000000});  // dither bit clear
        gp0({0x30FF0000, xy(0, 0), 0x000000FF, xy(60, 0), 0x0000FF00, xy(0, 60)});
        gp0({0x6000FF00, xy(40, 40), xy(8, 8)});
        std::vector<uint16_t> px;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) px.push_back(gr_vram_read(x, y));
        return px;
    };
    const std::vector<uint16_t> inline_px = draw_and_read();
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    const std::vector<uint16_t> threaded_px = draw_and_read();
    gl_renderer_render_thread_stop();
    gl_renderer_set_dithering(0);
    EXPECT_EQ(threaded_px[44 * 64 + 44], 0x03E0);
    EXPECT_TRUE(threaded_px == inline_px);
}

// Suspending blending (kept while blending is off, which the render thread
// needs) is recorded with the drawing and reaches the renderer in order.
TEST_F(RenderThreadTest, BlendingSuspensionTravelsThroughTheRing)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    for (int32_t suspended : {1, 0, 1}) {
        ASSERT_EQ(rth_record_mode(), true) << "the context is the render thread's";
        gl_renderer_set_interpolation_suspended(suspended);
        int32_t got = -1;
        gl_renderer_interpolation_diag(nullptr, &got, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(got, suspended);
        gl_renderer_render_thread_frame_boundary();  // the read took the context; this hands it back
    }
    gl_renderer_render_thread_stop();
    gl_renderer_set_interpolation_suspended(0);
}

// The blending settings and their diagnostics take the context the same way.
TEST_F(RenderThreadTest, EveryBlendingSettingTakesTheContextUnderItsWord)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    expect_each_takes_the_context({
        {"set_interpolation", [] { gl_renderer_set_interpolation(0, 0, 75, 0, 60); }},  // (enabled, blending keeps the context here)
        {"set_interpolation_blend", [] { gl_renderer_set_interpolation_blend(1); }},
        {"set_interpolation_source", [] { gl_renderer_set_interpolation_source(1); }},
        {"interpolation_diag", [] { gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"interpolation_source_diag", [] { gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, nullptr); }},
    });
    gl_renderer_render_thread_stop();
    gl_renderer_set_interpolation(0, 0, 60, 0, 60);
    gl_renderer_set_interpolation_source(0);
}

// Turning HD-native authority on while the render thread has an image load
// open waits for the load to close, then happens by itself.
TEST_F(RenderThreadTest, AnHdAuthoritySwitchWaitsForTheOpenImageLoad)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    const uint16_t pixels[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    gr_vram_upload_begin(8, 8, 2, 2);
    gl_renderer_set_hd_texture_mode(1);
    EXPECT_EQ(glr::coh.hd_native_authority, 0);
    EXPECT_EQ(glr::coh.hd_authority_pending, 1);
    gr_vram_upload_commit(8, 8, 2, 2, pixels);
    EXPECT_EQ(glr::coh.hd_native_authority, 1);
    EXPECT_EQ(glr::coh.hd_authority_pending, 0);
    EXPECT_EQ(gr_vram_read(9, 9), 0x4444);
    gl_renderer_set_hd_texture_mode(0);
}

// With the CPU copy as the authority the render thread draws into its private
// copy; a synchronisation and a stop bring that copy back to the public one,
// also after a frame boundary has handed the context back.
TEST_F(RenderThreadTest, UnderHdAuthorityThePrivateCopyComesBackToTheEmulationThread)
{
    start(1, false);
    gl_renderer_set_hd_texture_mode(1);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    gp0({0x02FF0000, xy(0, 0), xy(16, 16)});
    gl_renderer_render_thread_stop();
    EXPECT_EQ(px(3, 3), 0x7C00) << "the stop copies the private VRAM back";
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    gp0({0x0200FF00, xy(16, 0), xy(16, 16)});
    EXPECT_EQ(gr_vram_read(20, 3), 0x03E0);
    EXPECT_EQ(px(20, 3), 0x03E0) << "a synchronisation copies it back";
    gl_renderer_render_thread_frame_boundary();
    ASSERT_EQ(rt_held(), 0);
    gp0({0x020000FF, xy(32, 0), xy(16, 16)});
    EXPECT_EQ(gr_vram_read(40, 3), 0x001F);
    EXPECT_EQ(px(20, 3), 0x03E0);
    gl_renderer_render_thread_stop();
    gl_renderer_set_hd_texture_mode(0);
}

// A 24-bit display keeps the context with the emulation thread from frame to
// frame; the render thread takes it back when the display returns to 15-bit.
TEST_F(RenderThreadTest, A24BitDisplayKeepsTheContextUntilItEnds)
{
    start(1, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(rt_held(), 0);
    gp1(0x08000010);
    for (int i = 0; i < 2; ++i) {
        gl_renderer_render_thread_frame_boundary();
        EXPECT_EQ(rt_held(), 1);
    }
    gp1(0x08000000);
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(rt_held(), 0);
}

// A deferred peek while threaded is recorded, not a hand-over: each one sees
// VRAM as the draws before it left it, and its pixels are there after a sync.
// Bad rectangles are refused at once; with the context taken back it peeks inline.
TEST_F(RenderThreadTest, DeferredPeeksTravelWithTheDrawsAndLeaveTheContextThere)
{
    start(2, false);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    EXPECT_EQ(gl_renderer_render_thread_recording(), 1);
    std::vector<uint16_t> first(16 * 8, 0xDEAD), second(16 * 8, 0xDEAD);
    auto at = [](std::vector<uint16_t>& v) { return uint64_t(uintptr_t(v.data())); };
    RtStats before{}, after{};
    rt_get_stats(&before);
    gp0({0x02FF0000, xy(0, 0), xy(16, 8)});
    EXPECT_EQ(gl_renderer_fbo_peek_deferred(0, 0, 16, 8, at(first)), 1);
    gp0({0x0200FF00, xy(0, 0), xy(16, 8)});
    EXPECT_EQ(gl_renderer_fbo_peek_deferred(0, 0, 16, 8, at(second)), 1);
    for (const auto& bad : std::vector<std::vector<int32_t>>{{-1, 0, 4, 4}, {0, 0, 0, 4}, {1020, 0, 8, 1}, {0, 510, 1, 4}})
        EXPECT_EQ(gl_renderer_fbo_peek_deferred(bad[0], bad[1], bad[2], bad[3], at(first)), 0) << bad[0];
    EXPECT_EQ(gl_renderer_fbo_peek_deferred(0, 0, 4, 4, 0), 0);
    rt_get_stats(&after);
    EXPECT_EQ(after.acquires, before.acquires);
    EXPECT_EQ(rt_held(), 0);

    gl_renderer_render_thread_sync("display_ring");
    EXPECT_EQ(gl_renderer_render_thread_recording(), 0);
    EXPECT_EQ(first, std::vector<uint16_t>(16 * 8, 0x7C00)) << std::hex << first[0];
    EXPECT_EQ(second, std::vector<uint16_t>(16 * 8, 0x03E0)) << std::hex << second[0];
    // Inline now: the same rectangle reads as the recorded one did, and as the
    // CPU copy brought up to date does.
    std::vector<uint16_t> inline_peek(16 * 8, 0xDEAD), cpu_copy;
    EXPECT_EQ(gl_renderer_fbo_peek_deferred(0, 0, 16, 8, at(inline_peek)), 1);
    EXPECT_EQ(inline_peek, second);
    gl_renderer_sync_cpu();
    for (int y = 0; y < 8; ++y) cpu_copy.insert(cpu_copy.end(), gpu_get_vram() + y * 1024, gpu_get_vram() + y * 1024 + 16);
    EXPECT_EQ(cpu_copy, second);
}

// The render thread held back behind a gate while eight frames of one present
// each are recorded: it replays them with two or more frames still ahead for
// the first six, which alternate skipped and shown.
TEST_F(RenderThreadTest, PresentsFarBehindAlternateSkippedAndShown)
{
    start(1, false);
    static std::promise<void> gate;
    gate = std::promise<void>();
    static std::shared_future<void> opened;
    opened = gate.get_future().share();
    static std::vector<uint32_t> present_bytes;
    present_bytes.clear();
    RtConfig cfg{};
    cfg.ring_bytes = RT_MIN_RING_BYTES;
    cfg.frames_ahead = 8;
    cfg.exec = [](void* user, const RenderCommand* h, const void* p) {
        opened.wait();
        if (h->opcode == RTH_PRESENT_VRAM) present_bytes.push_back(h->payload_bytes);
        gl_rth_exec(user, h, p);
    };
    cfg.ctx = gl_rth_ctx;
    const uint64_t stale0 = rth_presents_stale();
    ASSERT_EQ(rt_start(&cfg), 1);
    const int32_t args[6] = {0, 0, 320, 240, 0, 1};
    // An empty frame, then seven with a present each: presents 0, 2 and 4 (6, 4
    // and 2 frames behind when replayed) are skipped, the rest are shown.
    rt_frame_end();
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(rth_record_present(RTH_PRESENT_VRAM, 6, args), 1);
        rt_frame_end();
    }
    gate.set_value();
    rt_stop();
    EXPECT_EQ(rth_presents_stale() - stale0, 3u);
    EXPECT_EQ(present_bytes, std::vector<uint32_t>(7, 88u));  // no overlay images
}

// Frames drawn on the render thread while measuring publish their cost: CPU
// time at once, GPU time from timer queries collected frames later. A
// resolution step asked for meanwhile is recorded, answered from the mirror and
// applied on the render thread in order with the drawing.
TEST_F(RenderThreadTest, FrameCostsArePublishedAndResolutionStepsTravelWithTheDrawing)
{
    start(2, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    EXPECT_EQ(gl_renderer_render_thread_measure(1), 0);
    uint64_t c0[6] = {}, c1[6] = {};
    gl_renderer_render_thread_costs(c0);
    auto frames = [](int n) {
        for (int f = 0; f < n; ++f) {
            gp0({0x02FF0000, xy(0, 0), xy(64, 64)});
            gl_renderer_render_thread_frame_boundary();
        }
    };
    frames(6);
    RtStats before{}, after{};
    rt_get_stats(&before);
    EXPECT_EQ(gl_renderer_step_internal_scale_now(1), 1);
    rt_get_stats(&after);
    EXPECT_EQ(after.acquires, before.acquires) << "recorded, not synchronised";
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.current_scale, 1);
    EXPECT_EQ(st.pending, 0);
    frames(10);
    gl_renderer_render_thread_sync("test");
    EXPECT_EQ(glr::rs.hr_scale, 1);
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.applied, 1u);
    gl_renderer_render_thread_costs(c1);
    // Up to eight frames wait on the GPU and the frame cut by the hand-over is dropped.
    EXPECT_GT(c1[0] - c0[0], 0u) << "frames measured";
    EXPECT_LE(c1[0] - c0[0] + c1[5] - c0[5], 16u);
    EXPECT_GT(c1[4] - c0[4], 0u) << "frames with GPU time";
    EXPECT_GE(c1[1] - c0[1], c1[2] - c0[2]) << "cost is at least the CPU time";
    EXPECT_EQ(gl_renderer_render_thread_measure(0), 1);
}

// With the timer switch at "0" no query is made; CPU cost is still published.
TEST_F(RenderThreadTest, TheTimerSwitchAtZeroLeavesOnlyCpuCost)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_DYNRES_GPU_TIMER", "0", 1);
            start(1, false);
            gl_renderer_render_thread_start(2);
            gl_renderer_render_thread_measure(1);
            for (int f = 0; f < 8; ++f) {
                gp0({0x02FF0000, xy(0, 0), xy(64, 64)});
                gl_renderer_render_thread_frame_boundary();
            }
            gl_renderer_render_thread_stop();
            uint64_t c[6] = {};
            gl_renderer_render_thread_costs(c);
            std::exit(c[0] >= 7 && c[4] == 0 && c[3] == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PresentQueue, RefusesSlotCountsOutsideTwoToFourAndShowsQueuedSlotsBeforeStopping)
{
    static std::atomic<int> shown{0}, disposed{0};
    shown = 0, disposed = 0;
    PtConfig cfg{};
    cfg.ctx = [](void*, int32_t) { return 1; };
    cfg.present = [](void*, int32_t, uint64_t payload) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++shown;
        return payload + 1000;
    };
    cfg.dispose = [](void*, uint64_t) { ++disposed; };
    for (int32_t slots : {0, 1, 5}) {
        cfg.slots = slots;
        EXPECT_EQ(pt_start(&cfg), 0) << slots;
    }
    EXPECT_EQ(pt_current(), -1);
    EXPECT_EQ(pt_submit(1, nullptr, nullptr), -1);
    cfg.slots = 2;
    ASSERT_EQ(pt_start(&cfg), 1);
    EXPECT_EQ(pt_current(), 0);
    uint64_t result = 0;
    EXPECT_EQ(pt_submit(1, &result, nullptr), 1);
    EXPECT_EQ(result, 0u);
    // With two slots the second submit waits for the first present and takes its result.
    EXPECT_EQ(pt_submit(2, &result, nullptr), 0);
    EXPECT_EQ(result, 1001u);
    EXPECT_EQ(pt_submit(3, nullptr, nullptr), 1);
    pt_stop();
    PtStats st{};
    pt_get_stats(&st);
    EXPECT_EQ(st.submits, 3u);
    EXPECT_EQ(st.presents, 3u);
    EXPECT_EQ(shown.load(), 3);
    EXPECT_EQ(disposed.load(), 2);  // the result nobody took at submit, and the last one at the end
    EXPECT_EQ(st.slots, 2);
}

// Same stream, same window: inline and threaded give the same VRAM (GL surface
// and CPU copy) and byte-identical screenshots.
#ifndef RENDER_THREAD_WINDOW_SCALES
#define RENDER_THREAD_WINDOW_SCALES 1, 2
#endif

// Refusals, a start whose present context cannot be made current, a drain
// that returns only after the presents, and a stop while the thread is idle.
TEST(PresentQueue, DrainWaitsForThePresentsAndAnIdleThreadStops)
{
    static std::atomic<int> shown{0};
    shown = 0;
    pt_stop();  // not running: nothing happens
    PtConfig cfg{};
    cfg.slots = 3;
    cfg.present = [](void*, int32_t, uint64_t) -> uint64_t {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++shown;
        return 0;
    };
    EXPECT_EQ(pt_start(&cfg), 0) << "no context callback";
    cfg.ctx = [](void*, int32_t take) { return take ? 0 : 1; };
    EXPECT_EQ(pt_start(&cfg), 0) << "the present context could not be made current";
    EXPECT_EQ(pt_running(), 0);
    cfg.ctx = [](void*, int32_t) { return 1; };
    PtConfig no_present = cfg;
    no_present.present = nullptr;
    EXPECT_EQ(pt_start(&no_present), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(pt_start(&cfg), 1);
    pt_submit(1, nullptr, nullptr);
    pt_submit(2, nullptr, nullptr);
    pt_drain();
    EXPECT_EQ(shown.load(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the thread go idle
    pt_stop();
    const uint64_t elapsed =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    PtStats st{};
    pt_get_stats(&st);
    EXPECT_EQ(st.presents, 2u);
    EXPECT_GE(st.present_max_ns, 5'000'000u);
    EXPECT_LE(st.present_max_ns, st.present_ns);
    EXPECT_LE(st.present_ns, elapsed);
}

class RenderThreadWindowTest : public RenderThreadTest {
protected:
    static void SetUpTestSuite() { display_ = std::make_unique<TestDisplay>(); }
    static void TearDownTestSuite() { display_.reset(); }
    void TearDown() override
    {
        RenderThreadTest::TearDown();
        platform::window_destroy(window_);
        window_ = nullptr;
        platform::video_quit();
    }
    // A 320x240 window with the OpenGL renderer on its context, at scale 1, drawing anywhere in VRAM.
    void open_renderer()
    {
        std::string err;
        window_ = platform::window_create("render thread", 320, 240, false, &err, true);
        ASSERT_NE(window_, nullptr) << err;
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gr_set_scale(1);
        gpu_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
        ASSERT_EQ(gl_renderer_init_context(window_), 1);
    }
    // An oversize present between the two stats: the context taken for it, and the red menu drawn.
    static void expect_drawn_inline(const RtStats& before, const RtStats& after)
    {
        EXPECT_EQ(after.oversize, before.oversize + 1);
        EXPECT_EQ(rt_held(), 1);
        RtAcquireEvent ev[1];
        ASSERT_EQ(rt_acquire_events(ev, 1), 1);
        EXPECT_STREQ(ev[0].name, "present_oversize");
        uint8_t rgb[3] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadBuffer(GL_BACK);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(160, 120, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        EXPECT_EQ((std::array<int, 3>{rgb[0], rgb[1], rgb[2]}), (std::array<int, 3>{255, 0, 0})) << "the menu was drawn";
    }
    struct Result {
        std::vector<uint16_t> surface, cpu;
        std::vector<uint8_t> window;  // the window's pixels after the last swap
        std::string png;
        uint64_t records = 0, presents = 0, window_presents = 0;
    };
    Result run(bool threaded, int scale, bool present_thread = false)
    {
        Result out;
        std::string err;
        window_ = platform::window_create("render thread", 320, 240, false, &err, true);
        EXPECT_NE(window_, nullptr) << err;
        if (!window_) return out;
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gl_renderer_set_dithering(0);
        gl_renderer_set_cpu_auth_dual(0);
        gr_set_scale(scale);
        gpu_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
        EXPECT_EQ(gl_renderer_init_context(window_), 1);
        GlHostHooks hooks{};
        hooks.shot_take = shot_take;
        hooks.shot_done = shot_done;
        hooks.menu_image = menu_image;
        gl_renderer_set_host_hooks(&hooks);
        gl_renderer_set_present_thread(present_thread ? 1 : 0, 2);
        if (threaded) {
            EXPECT_EQ(gl_renderer_render_thread_start(2), 1);
        }
        EXPECT_EQ(gl_renderer_present_thread_active(), present_thread ? 1 : 0);
        const uint64_t presents0 = rth_presents();
        const std::vector<uint32_t> words = corpus_stream();
        const size_t half = words.size() / 2;
        gp0(std::vector<uint32_t>(words.begin(), words.begin() + ptrdiff_t(half)));
        gr_vram_read(0, 0);  // a read in mid-frame
        if (threaded) gl_renderer_render_thread_frame_boundary();
        gp0(std::vector<uint32_t>(words.begin() + ptrdiff_t(half), words.end()));
        s_path = testing::TempDir() + std::to_string(::getpid()) + "-" + (threaded ? "rt_threaded.png" : "rt_inline.png");
        const std::string path = s_path;
        s_shot_ok = -1;
        gl_renderer_present_vram(0, 256, 320, 224, 0, 1);
        if (threaded) {
            RtStats st{};
            rt_get_stats(&st);
            out.records = st.records;
            out.presents = rth_presents() - presents0;
            gl_renderer_render_thread_frame_boundary();
            gl_renderer_render_thread_stop();
            PtStats pt{};
            pt_get_stats(&pt);
            out.window_presents = present_thread ? pt.presents : 0;
        }
        gl_renderer_set_present_thread(0, 2);
        out.window.resize(320 * 240 * 3);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadBuffer(GL_BACK);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, 320, 240, GL_RGB, GL_UNSIGNED_BYTE, out.window.data());
        gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
        EXPECT_EQ(s_shot_ok, 1);
        out.surface.resize(1024 * 512);
        EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, out.surface.data()), 1);
        gl_renderer_sync_cpu();
        out.cpu.assign(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
        std::ifstream f(path, std::ios::binary);
        out.png.assign(std::istreambuf_iterator<char>(f), {});
        gl_renderer_set_host_hooks(nullptr);
        gl_renderer_shutdown();
        platform::window_destroy(window_);
        window_ = nullptr;
        return out;
    }
    static inline std::unique_ptr<TestDisplay> display_;
    platform::Window* window_ = nullptr;
};

TEST_F(RenderThreadWindowTest, ThreadedAndInlineGiveTheSameVramAndScreenshot)
{
    if (!display_->real_x_server()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    for (int scale : {RENDER_THREAD_WINDOW_SCALES}) {
        const Result inline_run = run(false, scale);
        const Result threaded = run(true, scale);
        EXPECT_GT(threaded.records, 100u) << "drawing went through the ring";
        EXPECT_EQ(threaded.presents, 1u);
        ASSERT_FALSE(inline_run.png.empty());
        EXPECT_TRUE(inline_run.surface == threaded.surface) << "GL surface, scale " << scale;
        EXPECT_TRUE(inline_run.cpu == threaded.cpu) << "CPU copy, scale " << scale;
        EXPECT_TRUE(inline_run.png == threaded.png) << "screenshot with the host menu, scale " << scale;
        // The same again with the swaps on the present thread.
        const Result presented = run(true, scale, true);
        EXPECT_EQ(presented.window_presents, 1u) << "the swap left the render thread";
        EXPECT_TRUE(inline_run.surface == presented.surface) << "GL surface, scale " << scale;
        EXPECT_TRUE(inline_run.png == presented.png) << "screenshot through a present slot, scale " << scale;
        EXPECT_TRUE(inline_run.window == presented.window) << "the window after the present thread's swap";
    }
}

// A present whose host images do not fit in the ring is not recorded: the
// emulation thread takes the context for it, says why, and draws it itself.
TEST_F(RenderThreadWindowTest, APresentTooLargeForTheRingIsDrawnInlineWithTheContextTaken)
{
    if (!display_->real_x_server()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(open_renderer());
    GlHostHooks hooks{};
    hooks.menu_image = big_menu_image;
    gl_renderer_set_host_hooks(&hooks);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    RtStats before{}, after{};
    rt_get_stats(&before);
    const uint64_t presents0 = rth_presents();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    rt_get_stats(&after);
    EXPECT_EQ(rth_presents(), presents0) << "nothing recorded";
    ASSERT_NO_FATAL_FAILURE(expect_drawn_inline(before, after));
    gl_renderer_render_thread_frame_boundary();
    gl_renderer_render_thread_stop();
    gl_renderer_set_host_hooks(nullptr);
    gl_renderer_shutdown();
}

int s_osd_needs = 0, s_vsync_owns = 0;
int osd_needs() { return s_osd_needs; }
int vsync_owns() { return s_vsync_owns; }
// The GPU timeline hears of presents on the emulation thread only: kind, path, y * 65536 + x.
std::mutex s_timeline_lock;
std::vector<std::array<uint32_t, 3>> s_timeline;
void note_timeline(uint32_t kind, uint32_t a, uint32_t b)
{
    const std::lock_guard<std::mutex> hold(s_timeline_lock);
    if (kind == timeline_kind::PRESENT || kind == timeline_kind::PRESENT_SKIP) s_timeline.push_back({kind, a, b});
}

// A present replayed on the render thread skips an unchanged display as an
// inline one does, unless the host asked for it when it was recorded: the
// on-screen messages need drawing, or vsync owns the cadence.
TEST_F(RenderThreadWindowTest, AReplayedPresentSkipsAnUnchangedDisplayUnlessTheHostNeedsIt)
{
    if (!display_->real_x_server()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(open_renderer());
    GlHostHooks hooks{};
    hooks.osd_needs_present = osd_needs;
    hooks.vsync_owns_cadence = vsync_owns;
    gl_renderer_set_host_hooks(&hooks);
    // Forced presents left by an earlier test's invalidation outlive its
    // context and would draw the repeated frame: spend them first.
    int32_t forced = 0;
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, &forced);
    for (; forced > 0; --forced) gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, nullptr);  // and their counts
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.gpu_timeline_note = note_timeline;
    diag_services_install(&diag);
    s_timeline.clear();
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    // 1 drawn, 0 skipped, -1 anything else.
    const auto present = [] {
        const uint64_t recorded = rth_presents();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        EXPECT_EQ(rth_presents(), recorded + 1) << "through the ring";
        uint64_t skipped = 0, swaps = 0;
        gl_renderer_present_probe_take(&skipped, &swaps, nullptr, nullptr);
        gl_renderer_render_thread_frame_boundary();
        return swaps == 1 && skipped == 0 ? 1 : swaps == 0 && skipped == 1 ? 0 : -1;
    };
    EXPECT_EQ(present(), 1);
    EXPECT_EQ(present(), 0);
    for (int* flag : {&s_osd_needs, &s_vsync_owns}) {
        SCOPED_TRACE(flag == &s_osd_needs ? "messages" : "vsync");
        *flag = 1;
        EXPECT_EQ(present(), 1);
        *flag = 0;
        EXPECT_EQ(present(), 0);
    }
    gl_renderer_render_thread_stop();
    diag_services_install(&saved);
    // Each present is noted once, when it is recorded, as shown; its replay adds nothing.
    EXPECT_EQ(s_timeline, (std::vector<std::array<uint32_t, 3>>(6, {timeline_kind::PRESENT, 2, 0})));
    gl_renderer_set_host_hooks(nullptr);
    gl_renderer_shutdown();
}

// A wide present goes through the ring only for a frame buffer that has a
// wide surface; one whose host images do not fit is drawn inline, the context
// taken, as a VRAM present is.
TEST_F(RenderThreadWindowTest, AWidePresentIsRecordedOnlyForAFrameBufferWithAWideSurface)
{
    if (!display_->real_x_server()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(open_renderer());
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    gr_wide_configure(426, 53);
    gr_wide_set_target(0);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.gpu_timeline_note = note_timeline;
    diag_services_install(&diag);
    s_timeline.clear();
    const uint64_t presents0 = rth_presents();
    EXPECT_EQ(gl_renderer_present_wide_fbo(512, 0, 240, 0), 0) << "no wide surface there";
    EXPECT_EQ(rth_presents(), presents0);
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    EXPECT_EQ(rth_presents(), presents0 + 1);
    EXPECT_EQ(rt_held(), 0);
    rt_drain();  // the render thread reads the hooks while it replays the present
    GlHostHooks hooks{};
    hooks.menu_image = big_menu_image;
    hooks.osd_needs_present = [] { return 1; };  // the menu shows over an unchanged display
    gl_renderer_set_host_hooks(&hooks);
    RtStats before{}, after{};
    rt_get_stats(&before);
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    rt_get_stats(&after);
    EXPECT_EQ(rth_presents(), presents0 + 1) << "nothing recorded";
    ASSERT_NO_FATAL_FAILURE(expect_drawn_inline(before, after));
    gl_renderer_render_thread_frame_boundary();
    gl_renderer_render_thread_stop();
    diag_services_install(&saved);
    // Noted as wide presents: the recorded one when it was recorded, the inline one when drawn.
    EXPECT_EQ(s_timeline, (std::vector<std::array<uint32_t, 3>>(2, {timeline_kind::PRESENT, 1, 0})));
    gl_renderer_set_host_hooks(nullptr);
    gl_renderer_shutdown();
}

}  // namespace
