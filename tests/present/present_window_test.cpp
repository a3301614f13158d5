#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "diagnostics/rings.h"
#include "platform/sdl_window.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/present_dispatch.h"
#include "present/shots.h"
#include "present/smooth_60.h"
#include "present/vblank.h"
#include "present/video_telemetry.h"
#include "present/video_state.h"
#include "present/window.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/hw/media_services.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_internal.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "tests/present/test_window.h"

#include <stb/stb_image.h>

namespace {

namespace fs = std::filesystem;

uint32_t expand5(uint32_t c) { return (c << 3) | (c >> 2); }

// GP1 words for a 15-bit NTSC display of 320 x 200 at VRAM (0, 0).
void show_narrow_display()
{
    gpu_write_gp1(0x00000000);
    gpu_write_gp1(0x05000000);                                  // display area (0, 0)
    gpu_write_gp1(0x06000000 | (3168u << 12) | 608u);           // 2560 dots / 8 = 320
    gpu_write_gp1(0x07000000 | (236u << 10) | 36u);             // lines 36..236 = 200
    gpu_write_gp1(0x08000001);                                  // 320 wide, NTSC, 15-bit
    gpu_write_gp1(0x03000000);                                  // display on
}

// A picture whose every 2x2 output block differs from its neighbours.
uint16_t picture_pixel(int x, int y) { return uint16_t(((x * 7) & 31) | ((y * 3) & 31) << 5 | ((x + y) & 31) << 10); }

struct Png {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

bool load_png(const std::string& path, Png* out)
{
    int n = 0;
    unsigned char* data = stbi_load(path.c_str(), &out->w, &out->h, &n, 3);
    if (!data) return false;
    out->rgb.assign(data, data + size_t(out->w) * size_t(out->h) * 3);
    stbi_image_free(data);
    return true;
}

uint32_t rgb_at(const Png& png, int x, int y)
{
    const uint8_t* p = &png.rgb[(size_t(y) * size_t(png.w) + size_t(x)) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

void set_antialiasing(bool on)
{
    LumivaneV4::SessionConfig c = present::config();
    c.antialiasing = on;
    present::configure(c);
}

template <typename T>
void set_present(T LumivaneV4::SessionConfig::* field, T value)
{
    LumivaneV4::SessionConfig c = present::config();
    c.*field = value;
    present::configure(c);
}

class PresentWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        gpu_init();
        set_antialiasing(false);  // nearest: every output pixel comes from exactly one VRAM pixel
        present_session_reset();
        host_window_projection_reset();
        dir_ = fs::temp_directory_path() / ("present_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        set_antialiasing(true);
        WindowTest::TearDown();
    }
    fs::path dir_;
};

TEST_F(PresentWindowTest, NarrowDisplayIsShownFourHundredLinesHighCentredInTheWindow)
{
    uint16_t* vram = gpu_get_vram();
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) vram[y * 1024 + x] = picture_pixel(x, y);
    show_narrow_display();

    std::string path = (dir_ / "shot.png").string();
    uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    ASSERT_TRUE(present_dispatch(false, true, -1));
    ASSERT_EQ(present_shot_seq(), seq + 1);
    ASSERT_EQ(present_shot_ok(), 1);

    Png png;
    ASSERT_TRUE(load_png(path, &png));
    ASSERT_EQ(png.w, 640);
    ASSERT_EQ(png.h, 480);
    int mismatches = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            uint32_t want = 0;
            if (y >= 40 && y < 440) {
                uint16_t p = picture_pixel(x / 2, (y - 40) / 2);
                want = expand5(p & 31) << 16 | expand5((p >> 5) & 31) << 8 | expand5((p >> 10) & 31);
            }
            const uint8_t* got = &png.rgb[(size_t(y) * 640 + size_t(x)) * 3];
            uint32_t have = uint32_t(got[0]) << 16 | uint32_t(got[1]) << 8 | got[2];
            if (have != want && mismatches++ < 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << have
                              << ", expected " << want;
        }
    EXPECT_EQ(mismatches, 0);

    PresentRingRecord rec{};
    ASSERT_TRUE(present_ring_get(present_ring_total() - 1, &rec));
    EXPECT_EQ(rec.path, PRESENT_PATH_NATIVE43);
    EXPECT_EQ(rec.display_width, 320);
    EXPECT_EQ(rec.display_height, 200);
    // The composition figures of a software present: path 1, the scale, the renderer's output size.
    VideoTelemetrySnapshot t{};
    psx_video_telemetry_snapshot(&t);
    EXPECT_EQ(t.composition_valid, 1u);
    EXPECT_EQ((std::vector<uint32_t>{t.path, t.scale, t.sizes[0], t.sizes[1], t.sizes[2], t.sizes[3], t.sizes[4], t.sizes[5]}),
              (std::vector<uint32_t>{1, 1, 0, 0, 640, 480, 0, 0}));
    EXPECT_EQ(rec.present_width, 320);
    EXPECT_EQ(rec.nw_extra, 0);
    EXPECT_EQ(rec.reserved, 0);
}

// With texture smoothing on, the software present's texture is sampled
// linearly: a picture of alternating black and white columns shows greys at
// twice its size.
TEST_F(PresentWindowTest, SmoothingBlendsNeighbouringPixels)
{
    uint16_t* vram = gpu_get_vram();
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) vram[y * 1024 + x] = (x & 1) ? 0x7FFF : 0;
    // Without smoothing every output pixel is one VRAM pixel: no greys. Each
    // setting twice: a texture made again keeps it.
    for (bool smooth : {true, true, false, false}) {
        set_antialiasing(smooth);
        sw_present_release();  // the texture takes the smoothing when it is made
        show_narrow_display();
        const std::string path = (dir_ / "smooth.png").string();
        ASSERT_EQ(present_shot_request(path.c_str()), 1);
        ASSERT_TRUE(present_dispatch(false, true, -1));
        Png png;
        ASSERT_TRUE(load_png(path, &png));
        int greys = 0;
        for (int x = 100; x < 140; ++x) {
            const uint32_t c = rgb_at(png, x, 240) & 0xFF;
            greys += c > 16 && c < 239;
        }
        if (smooth) {
            EXPECT_GT(greys, 20);
        } else {
            EXPECT_EQ(greys, 0);
        }
    }
    set_antialiasing(false);
}

TEST_F(PresentWindowTest, DisabledDisplayGivesExactlyOneBlackPresentPerDisabledPeriod)
{
    show_narrow_display();
    gpu_write_gp1(0x03000001);  // display off
    VideoTelemetrySnapshot before{}, after{};
    psx_video_telemetry_snapshot(&before);
    uint64_t ring_before = present_ring_total();

    std::string path = (dir_ / "black.png").string();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(present_dispatch(false, true, -1));
    psx_video_telemetry_snapshot(&after);
    EXPECT_EQ(after.presents - before.presents, 1u);
    EXPECT_EQ(present_ring_total() - ring_before, 3u);
    PresentRingRecord rec{};
    ASSERT_TRUE(present_ring_get(present_ring_total() - 1, &rec));
    EXPECT_EQ(rec.path, PRESENT_PATH_BLANK);
    EXPECT_EQ(rec.present_width, 0);

    Png png;
    ASSERT_TRUE(load_png(path, &png));
    for (uint8_t b : png.rgb) ASSERT_EQ(b, 0);

    // Enabled in between: the next disabled period shows black once more.
    gpu_write_gp1(0x03000000);
    present_dispatch(false, true, -1);
    gpu_write_gp1(0x03000001);
    present_dispatch(false, true, -1);
    present_dispatch(false, true, -1);
    VideoTelemetrySnapshot last{};
    psx_video_telemetry_snapshot(&last);
    EXPECT_EQ(last.presents - after.presents, 2u);

    // A state load forces one more present even though nothing changed.
    present_force_after_load();
    present_dispatch(false, true, -1);
    psx_video_telemetry_snapshot(&after);
    EXPECT_EQ(after.presents - last.presents, 1u);

    // A display switched on whose lines all lie above the screen has no lines: blank too.
    show_narrow_display();
    ASSERT_TRUE(present_dispatch(false, true, -1));
    gpu_write_gp1(0x07000000 | (10u << 10) | 2u);
    ASSERT_TRUE(present_dispatch(false, true, -1));
    ASSERT_TRUE(present_ring_get(present_ring_total() - 1, &rec));
    EXPECT_EQ(rec.path, PRESENT_PATH_BLANK);
    EXPECT_EQ(rec.display_height, 0);
    EXPECT_EQ(rec.present_width, 0);
}

// Every present's ring record carries the widescreen layer's debug figures of
// its frame, seeded here frame by frame: the native-wide columns, the game
// mode, the frames since the last sprite tag (out of range before any tag),
// the GTE vertices and overhanging polygons of the previous frame (saturated
// in the record) and the short-backdrop veto.
TEST_F(PresentWindowTest, EachPresentRecordCarriesTheWidescreenFiguresOfItsFrame)
{
    constexpr uint32_t kRam = 0x80100000, kAnchor = 0x80140000;
    const auto vtx = [](int32_t x, int32_t y) { return uint32_t(y) << 16 | (uint32_t(x) & 0xFFFF); };
    const auto packet = [](uint32_t node, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            gpu_set_gp0_source(node += 4);
            gpu_write_gp0(w);
        }
    };
    // A backdrop rectangle that stops at the 4:3 edges, closed by the frame's first polygon.
    const auto short_backdrop = [&] {
        packet(kRam + 0x400, {0x64808080, vtx(0, 0), 0, (200u << 16) | 320u});
        packet(kRam + 0x440, {0x20FFFFFF, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
    };
    const auto overhanging = [](int n) {
        for (int i = 0; i < n; ++i) gpu_ws_note_polygon_extent(-400, 10);
    };
    show_narrow_display();
    gpu_ws_configure(16, 9, kAnchor, 0, 2);
    gpu_ws_set_full_2d(1);
    s_frame_count = 500;
    gpu_ws_reset_detection();
    const std::vector<std::function<void()>> frames = {
        [] {},
        [&] { psx_ws_sprite_tag(kRam, psx_read_word); },
        [] { psx_ws_note_gte_project(70000); },
        [&] { psx_ws_note_gte_project(1), overhanging(5); },
        [&] { overhanging(1), short_backdrop(); },
        [&] { short_backdrop(); },
    };
    std::vector<PresentRingRecord> records;
    for (const auto& seed : frames) {
        ++s_frame_count;
        seed();
        ASSERT_TRUE(present_dispatch(false, true, -1));
        GpuWsDebugInfo ws{};
        gpu_ws_get_debug(&ws);
        PresentRingRecord r{};
        ASSERT_TRUE(present_ring_get(present_ring_total() - 1, &r));
        const int64_t since_tag = int64_t(ws.cur_frame) - int64_t(ws.last_tag_frame);
        EXPECT_EQ(r.frame, uint32_t(ws.cur_frame));
        EXPECT_EQ(r.nw_extra, std::max(ws.nw_extra, 0));
        EXPECT_EQ(r.ws_game_mode, uint8_t(ws.game_mode));
        EXPECT_EQ(r.present_native_43, uint8_t(ws.present_native_43));
        EXPECT_EQ(r.frames_since_tag, since_tag == int32_t(since_tag) ? since_tag : 0x7FFFFFFF);
        EXPECT_EQ(r.gte_verts, std::min(ws.gte_verts, 65535u));
        EXPECT_EQ(r.ovh_prims, std::min(ws.ovh_prims, 65535u));
        EXPECT_EQ(r.backdrop_veto, ws.bd_veto ? 1 : 0);
        records.push_back(r);
    }
    // Frames since the tag just inside and just outside what the record holds.
    for (const auto& [tag_at, now, since] : {std::tuple<uint64_t, uint64_t, int32_t>{(1ull << 31) + 10, 10, INT32_MIN},
                                             {10, 10 + (1ull << 31), 0x7FFFFFFF},
                                             {10, 9 + (1ull << 31), 0x7FFFFFFF}}) {
        s_frame_count = tag_at;
        psx_ws_sprite_tag(kRam, psx_read_word);
        s_frame_count = now;
        ASSERT_TRUE(present_dispatch(false, true, -1));
        PresentRingRecord r{};
        ASSERT_TRUE(present_ring_get(present_ring_total() - 1, &r));
        EXPECT_EQ(r.frames_since_tag, since) << tag_at << " " << now;
        EXPECT_EQ(r.frame, uint32_t(now));
    }
    s_frame_count = 600;
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(4, 3, 0, 0, 0);
    // The seeds reached the records.
    EXPECT_EQ(records[0].frame, 501u);
    EXPECT_EQ(records[0].nw_extra, 106) << "53 columns a side";
    EXPECT_EQ(records[0].ws_game_mode, 1);
    EXPECT_EQ(records[0].frames_since_tag, 0x7FFFFFFF) << "no tag yet";
    EXPECT_EQ(records[1].frames_since_tag, 0);
    EXPECT_EQ(records[2].frames_since_tag, 1);
    EXPECT_EQ(records[3].gte_verts, 65535) << "70000 vertices";
    EXPECT_EQ(records[4].ovh_prims, 5);
    EXPECT_EQ(records[4].backdrop_veto, 0) << "one short backdrop";
    EXPECT_EQ(records[5].backdrop_veto, 1);
}

// Each present of a 16:9 frame adds one record: the wide picture's when it
// was shown (present width 426), else the plain picture's, marked as the
// fall-back (the reserved byte 1); a 24-bit frame is never tried wide.
TEST_F(PresentWindowTest, AWideFrameIsRecordedOnceAsItsWidePictureOrItsFallBack)
{
    show_narrow_display();
    gpu_ws_configure(16, 9, 0x80140000, 0, 2);
    gpu_ws_set_full_2d(1);
    ASSERT_EQ(ws_nw_extra(), 106);
    struct Want {
        uint8_t path, reserved;
        uint16_t present_width, display_height;
    };
    const auto present_one = [](const char* what) {
        const uint64_t before = present_ring_total();
        EXPECT_TRUE(present_dispatch(false, true, -1)) << what;
        EXPECT_EQ(present_ring_total(), before + 1) << what;
        PresentRingRecord r{};
        EXPECT_TRUE(present_ring_get(present_ring_total() - 1, &r)) << what;
        return r;
    };
    const auto expect = [](const PresentRingRecord& r, Want w, const char* what) {
        EXPECT_EQ(r.path, w.path) << what;
        EXPECT_EQ(r.reserved, w.reserved) << what;
        EXPECT_EQ(r.present_width, w.present_width) << what;
        EXPECT_EQ(r.display_width, 320) << what;
        EXPECT_EQ(r.display_height, w.display_height) << what;
        EXPECT_EQ(r.nw_extra, 106) << what;
    };
    expect(present_one("software, no wide surface"), {PRESENT_PATH_CANONICAL, 1, 320, 200}, "software fall-back");
    // The wide surface red above line 100, green below: the picture shows both halves.
    sw_wide_configure(426, 53);
    ASSERT_NE(sw_wide_clear(0, 0, 100, 0x001F), nullptr);
    ASSERT_NE(sw_wide_clear(0, 100, 412, 0x03E0), nullptr);
    const std::string shot = (dir_ / "wide.png").string();
    ASSERT_EQ(present_shot_request(shot.c_str()), 1);
    expect(present_one("software, wide surface"), {PRESENT_PATH_CANONICAL, 0, 426, 200}, "software wide");
    Png png;
    ASSERT_TRUE(load_png(shot, &png));
    EXPECT_EQ(rgb_at(png, png.w / 2, png.h * 50 / 200), 0xFF0000u) << "line 50";
    EXPECT_EQ(rgb_at(png, png.w / 2, png.h * 150 / 200), 0x00FF00u) << "line 150";
    // Vulkan without its renderer: the wide present fails and the plain picture stands in.
    g_vk_active = 1;
    expect(present_one("vulkan"), {PRESENT_PATH_CANONICAL, 1, 320, 200}, "vulkan fall-back");
    gpu_write_gp1(0x07000000 | (256u << 10) | 16u);  // 240 lines
    gpu_write_gp1(0x08000011);                       // 24-bit
    const PresentRingRecord movie = present_one("vulkan, 24-bit");
    EXPECT_EQ(movie.reserved, 0);
    EXPECT_EQ(movie.present_width, 320);
    EXPECT_EQ(movie.display_height, 240);
    g_vk_active = 0;
    const PresentRingRecord sw_movie = present_one("software, 24-bit");
    EXPECT_EQ(sw_movie.reserved, 0);
    EXPECT_EQ(sw_movie.present_width, 320);
    sw_wide_configure(0, 0);
    // A wide surface of another width, or one made for another frame buffer, is not shown.
    show_narrow_display();
    sw_wide_configure(400, 40);
    ASSERT_NE(sw_wide_clear(0, 0, 512, 0x001F), nullptr);
    expect(present_one("software, surface of another width"), {PRESENT_PATH_CANONICAL, 1, 320, 200},
           "another width");
    sw_wide_configure(0, 0);
    sw_wide_configure(426, 53);
    ASSERT_NE(sw_wide_clear(512, 0, 512, 0x001F), nullptr);
    expect(present_one("software, surface of another frame buffer"), {PRESENT_PATH_CANONICAL, 1, 320, 200},
           "another frame buffer");
    sw_wide_configure(0, 0);
    // An anamorphic 16:9 frame of a 4:3 scene is shown 4:3 and recorded so.
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(16, 9, 0x80140000, 0, 1);
    const PresentRingRecord scene = present_one("anamorphic, 4:3 scene");
    EXPECT_EQ(scene.path, PRESENT_PATH_NATIVE43);
    EXPECT_EQ(scene.present_native_43, 1);
    EXPECT_EQ(scene.nw_extra, 0);
    gpu_ws_configure(4, 3, 0, 0, 0);
}

// With Vulkan (an off-screen device) a native-wide frame whose frame buffer
// has a wide surface is shown from it, recorded once as the wide picture, and
// answered as shown; a 24-bit frame is converted on the CPU and handed over
// as the whole picture, not drawn from the VRAM image.
TEST_F(PresentWindowTest, VulkanShowsAWideFrameFromItsSurfaceAndAMovieFromTheCpu)
{
    gpu_services_reset_defaults();
    vk_renderer_install();
    gr_set_backend(2);
    gpu_init();
    ASSERT_EQ(vk_renderer_init_context(nullptr), 1);
    g_vk_active = 1;
    show_narrow_display();
    gpu_ws_configure(16, 9, 0x80140000, 0, 2);
    gpu_ws_set_full_2d(1);
    ASSERT_EQ(ws_nw_extra(), 106);
    gr_wide_configure(426, 53);
    gr_wide_set_target(0);
    const auto present_one = [](const char* what) {
        const uint64_t before = present_ring_total();
        EXPECT_TRUE(present_dispatch(false, true, -1)) << what;
        EXPECT_EQ(present_ring_total(), before + 1) << what;
        PresentRingRecord r{};
        EXPECT_TRUE(present_ring_get(present_ring_total() - 1, &r)) << what;
        return r;
    };
    const PresentRingRecord wide = present_one("wide");
    EXPECT_EQ(wide.path, PRESENT_PATH_CANONICAL);
    EXPECT_EQ(wide.reserved, 0) << "no fall-back";
    EXPECT_EQ(wide.present_width, 426);
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(4, 3, 0, 0, 0);
    gr_wide_configure(0, 0);
    gpu_write_gp1(0x07000000 | (256u << 10) | 16u);  // 240 lines
    gpu_write_gp1(0x08000011);                       // 24-bit
    vkr::g_ctx.cpres_w = vkr::g_ctx.cpres_h = 0;
    const PresentRingRecord movie = present_one("24-bit");
    EXPECT_EQ(movie.display_height, 240);
    EXPECT_EQ((std::vector<int32_t>{vkr::g_ctx.cpres_w, vkr::g_ctx.cpres_h}), (std::vector<int32_t>{320, 240}))
        << "the CPU's picture handed over";
    g_vk_active = 0;
    vk_renderer_shutdown();
    gr_set_backend(0);
}

// With OpenGL (a real off-screen context) each frame's record names the
// branch that showed it: the VRAM present (native 4:3, the display's width),
// the wide surface (canonical, the wide width) when one is there, and the CPU
// picture for 24-bit frames (the screen's height) and under frame blending
// (canonical for an anamorphic frame).
TEST_F(PresentWindowTest, OpenGLFramesAreRecordedByTheBranchThatShowedThem)
{
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    mdec_init();
    ASSERT_EQ(gl_renderer_init_context(nullptr), 1);
    g_gl_active = 1;
    struct Case {
        const char* what;
        int ws_mode;        // -1: 4:3, else the 16:9 widescreen mode
        int gl_wide;        // columns of the renderer's wide surfaces (0: none)
        bool depth24, blend;
        uint8_t path;
        uint16_t present_width, display_height;
    } cases[] = {
        {"4:3", -1, 0, false, false, PRESENT_PATH_NATIVE43, 320, 200},
        {"anamorphic 16:9", 1, 0, false, false, PRESENT_PATH_NATIVE43, 320, 200},
        {"native wide", 2, 426, false, false, PRESENT_PATH_CANONICAL, 426, 200},
        {"native wide, no wide surface", 2, 0, false, false, PRESENT_PATH_NATIVE43, 320, 200},
        {"24-bit", -1, 0, true, false, PRESENT_PATH_NATIVE43, 320, 240},
        {"4:3 after a movie", -1, 0, false, false, PRESENT_PATH_NATIVE43, 320, 200},
        {"4:3 with the renderer's wide surfaces", -1, 426, false, false, PRESENT_PATH_NATIVE43, 320, 200},
        {"native wide, 24-bit", 2, 426, true, false, PRESENT_PATH_NATIVE43, 320, 240},
        {"anamorphic, blended", 1, 0, false, true, PRESENT_PATH_CANONICAL, 320, 200},
        {"native wide, blended", 2, 426, false, true, PRESENT_PATH_CANONICAL, 426, 200},
        {"native wide, no wide surface, blended", 2, 0, false, true, PRESENT_PATH_NATIVE43, 320, 200},
    };
    for (const Case& c : cases) {
        show_narrow_display();
        if (c.depth24) gpu_write_gp1(0x08000011);
        if (c.ws_mode >= 0) gpu_ws_configure(16, 9, 0x80140000, 0, c.ws_mode);
        gpu_ws_set_full_2d(c.ws_mode > 0 ? 1 : 0);
        glb_wide_configure(c.gl_wide, c.gl_wide ? 53 : 0);
        if (c.gl_wide) glb_wide_set_target(0);  // the displayed frame buffer was drawn wide
        if (c.blend) setenv("PSX_FRAME_BLEND", "1", 1);
        present_forget_env();
        const uint64_t before = present_ring_total();
        EXPECT_TRUE(present_dispatch(false, true, -1)) << c.what;
        EXPECT_EQ(present_ring_total(), before + 1) << c.what;
        PresentRingRecord r{};
        ASSERT_TRUE(present_ring_get(present_ring_total() - 1, &r)) << c.what;
        EXPECT_EQ(r.path, c.path) << c.what;
        EXPECT_EQ(r.reserved, 0) << c.what;
        EXPECT_EQ(r.present_width, c.present_width) << c.what;
        EXPECT_EQ(r.display_width, 320) << c.what;
        EXPECT_EQ(r.display_height, c.display_height) << c.what;
        EXPECT_EQ(glr::settings.present_d24, c.depth24 ? 1 : 0) << c.what << ": the renderer knows a movie picture";
        unsetenv("PSX_FRAME_BLEND");
        present_forget_env();
        gpu_ws_set_full_2d(0);
        gpu_ws_configure(4, 3, 0, 0, 0);
    }
    glb_wide_configure(0, 0);
    g_gl_active = 0;
    gl_renderer_shutdown();
    gr_set_backend(0);
}

TEST_F(PresentWindowTest, OnScreenMessageIsComposedOverTheBlackFrame)
{
    host_osd_reset();
    host_osd_push("Hi", 600000);  // outlives a slow present on a loaded machine
    show_narrow_display();
    gpu_write_gp1(0x03000001);
    std::string path = (dir_ / "osd.png").string();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    present_dispatch(false, true, -1);
    host_osd_reset();
    Png png;
    ASSERT_TRUE(load_png(path, &png));
    EXPECT_EQ(rgb_at(png, 4, 4), 0x000000u);
    EXPECT_EQ(rgb_at(png, 9, 9), 0x202020u) << "panel at the 8-pixel margin";
    EXPECT_EQ(rgb_at(png, 8 + 16 * 2 + 8 - 1, 8), 0x202020u) << "two cells plus padding wide";
    EXPECT_EQ(rgb_at(png, 8 + 16 * 2 + 8, 8), 0x000000u);
}

TEST_F(PresentWindowTest, OnScreenMessageDoublesOnA1080LineOutput)
{
    std::string err;
    platform::Window* tall = platform::window_create("tall", 640, 1080, false, &err);
    ASSERT_NE(tall, nullptr) << err;
    platform::Renderer* r = platform::renderer_create(tall);
    ASSERT_NE(r, nullptr);
    int w = 0, h = 0;
    platform::renderer_output_size(r, &w, &h);
    ASSERT_EQ(h, 1080);
    host_osd_reset();
    host_osd_push("Hi", 600000);  // outlives a slow present on a loaded machine
    platform::renderer_clear(r, 0xFF000000u);
    host_osd_draw_sdl(r);
    host_osd_reset();
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(platform::renderer_read_rgb(r, &rgb, &w, &h));
    auto at = [&](int x, int y) {
        const uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    EXPECT_EQ(at(15, 15), 0x000000u);
    EXPECT_EQ(at(16, 16), 0x202020u) << "scale 2, margin 16";
    EXPECT_EQ(at(16 + 2 * 40 - 1, 16 + 2 * 24 - 1), 0x202020u);
    EXPECT_EQ(at(16 + 2 * 40, 16), 0x000000u);
    EXPECT_EQ(at(16, 16 + 2 * 24), 0x000000u);
    platform::renderer_destroy(r);
    platform::window_destroy(tall);
}

TEST_F(PresentWindowTest, TwentyFourBitPictureFillsTheScreenWithItsTrailingMarginBlack)
{
    show_narrow_display();
    gpu_write_gp1(0x07000000 | (256u << 10) | 16u);  // 240 lines
    gpu_write_gp1(0x08000011);                       // 320 wide, 24-bit
    uint16_t* vram = gpu_get_vram();
    for (int y = 0; y < 240; ++y) {
        uint8_t* row = reinterpret_cast<uint8_t*>(vram + y * 1024);
        for (int x = 0; x < 320; ++x) {
            row[3 * x] = 0x40;
            row[3 * x + 1] = 0x80;
            row[3 * x + 2] = 0xC0;
        }
    }
    std::string path = (dir_ / "movie.png").string();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    present_dispatch(false, true, -1);
    Png png;
    ASSERT_TRUE(load_png(path, &png));
    EXPECT_EQ(rgb_at(png, 0, 0), 0x4080C0u);
    EXPECT_EQ(rgb_at(png, 623, 479), 0x4080C0u);
    EXPECT_EQ(rgb_at(png, 624, 0), 0x000000u) << "the last 8 picture columns are blacked out";
    EXPECT_EQ(rgb_at(png, 639, 479), 0x000000u);
}

// A movie decoder whose last picture is `s_decoder_age` frames old.
int s_decoder_age = 1000;
int decoder_recently_active(uint32_t n) { return s_decoder_age <= int(n); }

// A movie that starts after the decoder sat idle shows its first two 24-bit
// frames black (the buffer may still hold what was there before its first
// picture), then the picture; a decoder that only paused briefly, or was
// already running, blacks nothing out.
TEST_F(PresentWindowTest, AMovieStartingAfterALongPauseShowsTwoBlackFrames)
{
    const PsxMediaServices saved = g_media_services;
    PsxMediaServices fake = saved;
    fake.mdec_recently_active = decoder_recently_active;
    media_services_install(&fake);
    show_narrow_display();
    gpu_write_gp1(0x07000000 | (256u << 10) | 16u);  // 240 lines
    gpu_write_gp1(0x08000011);                       // 320 wide, 24-bit
    // The decoder's picture arrives the way a movie's does: a transfer onto the shown buffer.
    const auto decoded_picture = [] {
        gpu_write_gp0(0xA0000000);
        gpu_write_gp0(0);
        gpu_write_gp0((240u << 16) | 480u);  // 320 pixels of 24 bits are 480 halfwords
        for (int i = 0; i < 480 * 240 / 2; ++i) gpu_write_gp0(0x80808080u);
    };
    int shot = 0;
    const auto shown = [&] {
        const std::string path = (dir_ / ("movie" + std::to_string(shot++) + ".png")).string();
        const uint32_t seq = present_shot_seq();
        EXPECT_EQ(present_shot_request(path.c_str()), 1);
        present_dispatch(false, true, -1);
        EXPECT_EQ(present_shot_seq(), seq + 1);
        Png png;
        return load_png(path, &png) ? rgb_at(png, 320, 240) : 0xDEADu;
    };
    constexpr uint32_t kGrey = 0x808080u;
    s_decoder_age = 1000;  // idle for long
    present_dispatch(false, true, -1);
    s_decoder_age = 0;
    decoded_picture();
    EXPECT_EQ(shown(), 0u) << "first frame of the movie";
    EXPECT_EQ(shown(), 0u) << "second frame";
    EXPECT_EQ(shown(), kGrey) << "third frame";

    s_decoder_age = 10;  // a pause shorter than the long window
    EXPECT_EQ(shown(), kGrey);
    s_decoder_age = 0;
    EXPECT_EQ(shown(), kGrey) << "resumed after a short pause";

    s_decoder_age = 40;  // idle for longer than the long window
    present_dispatch(false, true, -1);
    s_decoder_age = 0;
    decoded_picture();
    EXPECT_EQ(shown(), 0u) << "a new movie";
    EXPECT_EQ(shown(), 0u);
    EXPECT_EQ(shown(), kGrey);
    media_services_install(&saved);
    s_decoder_age = 1000;
}

// The staging itself: only a frame at least 8 pixels wide with picture rows
// uses up a black-out, which covers every staged row in opaque black; a
// display that leaves 24-bit mode cancels the black-outs still due.
TEST_F(PresentWindowTest, TwentyFourBitStagingUsesUpTheBlackOutsItIsDue)
{
    const PsxMediaServices saved = g_media_services;
    PsxMediaServices fake = saved;
    fake.mdec_recently_active = decoder_recently_active;
    media_services_install(&fake);
    const LumivaneV4::SessionConfig config = present::config();
    show_narrow_display();
    gpu_write_gp1(0x07000000 | (256u << 10) | 16u);  // 240 lines
    gpu_write_gp1(0x08000011);                       // 320 wide, 24-bit
    set_present(&LumivaneV4::SessionConfig::depth24_trailing_margin_set, true);
    set_present(&LumivaneV4::SessionConfig::depth24_trailing_margin, 0);  // every staged column shows the picture
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    ASSERT_EQ(info.screen_height, 240);
    std::vector<uint32_t> dst(size_t(640) * 240);

    const auto staged = [&](uint32_t row_pixels) {
        std::fill(dst.begin(), dst.end(), 0x12345678u);
        depth24_stage_scanout(&info, dst.data(), row_pixels);
        const uint32_t black = 0xFF000000u;
        const size_t n = size_t(row_pixels) * 240;
        const bool all_black = std::all_of(dst.begin(), dst.begin() + long(n), [&](uint32_t p) { return p == black; });
        return all_black ? 0 : dst[0] == 0x12345678u ? -1 : 1;  // 0 black, 1 picture, -1 untouched
    };
    // The decoder starts after a long pause, and its picture is transferred onto the shown buffer.
    const auto movie_starts = [] {
        s_decoder_age = 1000;
        depth24_cutover_tick(1);
        s_decoder_age = 0;
        depth24_cutover_tick(1);
        gpu_write_gp0(0xA0000000);
        gpu_write_gp0(0);
        gpu_write_gp0((240u << 16) | 480u);
        for (int i = 0; i < 480 * 240 / 2; ++i) gpu_write_gp0(0x40404040u);
    };
    movie_starts();
    EXPECT_EQ(staged(1), 1) << "a staging narrower than 8 pixels is never blacked out";
    EXPECT_EQ(staged(7), 1);
    EXPECT_EQ(staged(8), 0);
    EXPECT_EQ(staged(640), 0);
    EXPECT_EQ(staged(640), 1) << "two black-outs only";

    movie_starts();
    depth24_cutover_tick(0);  // the display left 24-bit mode
    EXPECT_EQ(staged(640), 1);
    // Back in 24-bit mode with the decoder running at once: a movie starts.
    depth24_cutover_tick(1);
    EXPECT_EQ(staged(640), 0);
    EXPECT_EQ(staged(640), 0);
    EXPECT_EQ(staged(640), 1);

    // A pause as long as the long window (30 frames) is no gap; one frame more is.
    for (const int pause : {30, 31}) {
        s_decoder_age = pause;
        depth24_cutover_tick(1);
        s_decoder_age = 0;
        depth24_cutover_tick(1);
        EXPECT_EQ(staged(640), pause == 30 ? 1 : 0) << pause;
        staged(640);
    }
    // The decoder counts as started when its last picture is at most 3 frames old.
    s_decoder_age = 1000;
    depth24_cutover_tick(1);
    s_decoder_age = 4;
    depth24_cutover_tick(1);
    EXPECT_EQ(staged(640), 1) << "4 frames old: not yet";
    s_decoder_age = 3;
    depth24_cutover_tick(1);
    EXPECT_EQ(staged(640), 0);
    EXPECT_EQ(staged(640), 0);
    // A staging that shows no picture row uses up no black-out; one row is enough.
    movie_starts();
    GpuDisplayInfo below = info;
    below.screen_origin_y = below.screen_height;
    depth24_stage_scanout(&below, dst.data(), 640);
    below.screen_origin_y = below.screen_height - 1;
    depth24_stage_scanout(&below, dst.data(), 640);
    EXPECT_EQ(staged(640), 0);
    EXPECT_EQ(staged(640), 1);
    // Cleared black-outs, and a reset that also forgets the gap seen.
    movie_starts();
    depth24_cutover_clear_blank();
    EXPECT_EQ(staged(640), 1);
    movie_starts();
    depth24_cutover_reset();
    EXPECT_EQ(staged(640), 1);
    depth24_cutover_tick(1);
    EXPECT_EQ(staged(640), 1) << "no gap seen since the reset";
    depth24_cutover_tick(0);  // a gap...
    depth24_cutover_reset();  // ...forgotten
    depth24_cutover_tick(1);
    EXPECT_EQ(staged(640), 1);
    movie_starts();
    depth24_cutover_restart(0);  // a state load: the black-outs due are dropped
    EXPECT_EQ(staged(640), 1);

    // The trailing margin: the configured one unless none is set and movies are cropped to their picture.
    struct Margin {
        bool set;
        int32_t margin;
        bool crop;
        bool last_column_black, column_311_black;
    } margins[] = {{true, 8, true, true, false},   {false, 8, true, false, false}, {false, 8, false, true, false},
                   {true, 0, false, false, false}, {true, 9, true, true, true}};
    for (const Margin& m : margins) {
        set_present(&LumivaneV4::SessionConfig::depth24_trailing_margin_set, m.set);
        set_present(&LumivaneV4::SessionConfig::depth24_trailing_margin, m.margin);
        set_present(&LumivaneV4::SessionConfig::fmv_crop_to_picture, m.crop);
        staged(320);
        EXPECT_EQ(dst[319] == 0xFF000000u, m.last_column_black) << m.set << " " << m.margin << " " << m.crop;
        EXPECT_EQ(dst[311] == 0xFF000000u, m.column_311_black) << m.set << " " << m.margin << " " << m.crop;
        EXPECT_EQ(dst[0], 0xFF404040u);
    }

    depth24_stage_scanout(nullptr, dst.data(), 640);
    depth24_stage_scanout(&info, nullptr, 640);
    std::fill(dst.begin(), dst.end(), 0x12345678u);
    depth24_stage_scanout(&info, dst.data(), 0);
    EXPECT_EQ(dst[0], 0x12345678u);
    media_services_install(&saved);
    s_decoder_age = 1000;
    present::configure(config);
}

TEST_F(PresentWindowTest, FrameBlendAveragesWithThePreviousPicture)
{
    setenv("PSX_FRAME_BLEND", "10", 1);  // only the first character counts
    present_forget_env();
    show_narrow_display();
    uint16_t* vram = gpu_get_vram();
    auto fill = [&](uint16_t colour) {
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 320; ++x) vram[y * 1024 + x] = colour;
    };
    fill(0x001F);  // red
    present_dispatch(false, true, -1);
    fill(0x7C00);  // blue
    std::string path = (dir_ / "blend.png").string();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    present_dispatch(false, true, -1);
    unsetenv("PSX_FRAME_BLEND");
    present_forget_env();
    Png png;
    ASSERT_TRUE(load_png(path, &png));
    EXPECT_EQ(rgb_at(png, 320, 240), 0x7F007Fu);
}

TEST_F(PresentWindowTest, SecondShotRequestBeforeThePresentReplacesTheFirst)
{
    show_narrow_display();
    std::string first = (dir_ / "first.png").string(), second = (dir_ / "second.png").string();
    uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request(first.c_str()), 1);
    ASSERT_EQ(present_shot_request(second.c_str()), 1);
    present_dispatch(false, true, -1);
    present_dispatch(false, true, -1);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

TEST_F(PresentWindowTest, ShotThatCannotBeWrittenStillAdvancesTheSequence)
{
    show_narrow_display();
    std::string path = (dir_ / "missing" / "shot.png").string();
    uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request(path.c_str()), 1);
    present_dispatch(false, true, -1);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0);
}

TEST_F(PresentWindowTest, TextureOnlyGrows)
{
    ASSERT_EQ(ensure_sw_sdl_present(), 0);
    int w = sdl_texture_width, h = sdl_texture_height;
    platform::Texture* t = sdl_texture;
    EXPECT_EQ(ensure_sdl_present_texture(100, 100), 0);
    EXPECT_EQ(sdl_texture, t);
    EXPECT_EQ(ensure_sdl_present_texture(w, h), 0);
    EXPECT_EQ(sdl_texture, t) << "a texture of just the size asked for is kept";
    EXPECT_EQ(ensure_sdl_present_texture(10, h + 8), 0);
    EXPECT_EQ(sdl_texture_width, w);
    EXPECT_EQ(sdl_texture_height, h + 8) << "taller only: only the height grows";
    h += 8;
    EXPECT_EQ(ensure_sdl_present_texture(w + 64, 10), 0);
    EXPECT_EQ(sdl_texture_width, w + 64);
    EXPECT_EQ(sdl_texture_height, h);
    // A size the renderer cannot make fails and keeps the texture there is.
    t = sdl_texture;
    EXPECT_EQ(ensure_sdl_present_texture(1 << 20, 10), -1);
    EXPECT_EQ(sdl_texture, t);
    EXPECT_EQ(sdl_texture_width, w + 64);
    EXPECT_EQ(sdl_texture_height, h);
}

// A fresh software present is made for the internal scale: a texture of
// 640 x 576 per step, a staging buffer of as many pixels up to scale 4, and a
// logical width of the display aspect at 480 lines per step.
TEST_F(PresentWindowTest, TheSoftwarePresentIsMadeForTheScale)
{
    const int32_t num = g_video_aspect_num, den = g_video_aspect_den;
    struct Case {
        int scale, aspect_num, aspect_den;
        int32_t logical_w;
        uint64_t staging;
    } cases[] = {{1, 4, 3, 640, 368640}, {2, 16, 9, 1706, 4 * 368640}, {5, 4, 3, 3200, 16 * 368640},
                 {1, 2, 1, 960, 368640}, {1, 1, 480, 1, 368640}, {1, 0, 3, 640, 368640}, {1, 4, 0, 640, 368640}};
    for (const Case& c : cases) {
        sw_present_release();
        set_present(&LumivaneV4::SessionConfig::scale, c.scale);
        g_video_aspect_num = c.aspect_num, g_video_aspect_den = c.aspect_den;
        ASSERT_EQ(ensure_sw_sdl_present(), 0) << c.scale;
        EXPECT_EQ(sdl_texture_width, 640 * c.scale);
        EXPECT_EQ(sdl_texture_height, 576 * c.scale);
        EXPECT_EQ(sdl_pixel_buf_capacity, c.staging) << c.scale;
        EXPECT_EQ(g_logical_w, c.logical_w) << c.scale << " " << c.aspect_num;
        int lw = 0, lh = 0;
        platform::renderer_logical_size(sdl_renderer, &lw, &lh);
        EXPECT_EQ(lw, c.logical_w) << "the renderer's own logical size";
        EXPECT_EQ(lh, 480 * c.scale);
    }
    g_video_aspect_num = num, g_video_aspect_den = den;
    set_present(&LumivaneV4::SessionConfig::scale, 1);
    sw_present_release();
    platform::Window* const window = sdl_window;
    sdl_window = nullptr;
    EXPECT_EQ(ensure_sw_sdl_present(), -1) << "nothing to present into";
    EXPECT_EQ(sdl_renderer, nullptr);
    sdl_window = window;
}

// Whether SDL presents the window's renderer on the panel's refresh.
bool renderer_vsync_on(platform::Window* window)
{
    SDL_Renderer* r = SDL_GetRenderer(window->sdl);
    SDL_RendererInfo info{};
    return r && SDL_GetRendererInfo(r, &info) == 0 && (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
}

// The software present's renderer waits for the panel exactly when the swap
// interval asks for it: when it is made, and again when the cadence changes;
// a renderer made for the session takes vsync from its flag 2 alone.
TEST_F(PresentWindowTest, TheSoftwareRendererSwapsOnThePanelOnlyWhenTheCadenceSaysSo)
{
    setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
    host_pacing_forget_env();
    set_present(&LumivaneV4::SessionConfig::vsync, 1);
    g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
    const auto swaps = [](bool on) { g_host_refresh_hz = on ? 60.0 : 0.0; };
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "vsync" : "no vsync");
        swaps(on);
        ASSERT_EQ(present_effective_swap_interval(), on ? 1 : 0);
        sw_present_release();
        ASSERT_EQ(ensure_sw_sdl_present(), 0);
        EXPECT_EQ(renderer_vsync_on(sdl_window), on) << "made";
        swaps(!on);
        apply_present_cadence();
        EXPECT_EQ(renderer_vsync_on(sdl_window), !on) << "the cadence changed";
    }
    sw_present_release();
    for (const int flags : {2, 0, 1, 3, 2}) {
        platform::Renderer* r = psx_sdl_create_renderer(sdl_window, flags, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(renderer_vsync_on(sdl_window), (flags & 2) != 0) << "flags " << flags;
        platform::renderer_destroy(r);
    }
    g_host_refresh_hz = 0;
    unsetenv("PSX_TRUST_DRIVER_VSYNC");
    host_pacing_forget_env();
}

TEST_F(PresentWindowTest, ExistingStagingBufferIsKeptEvenWhenSmaller)
{
    ASSERT_TRUE(ensure_sdl_pixel_buf_capacity(16));
    EXPECT_EQ(ensure_sw_sdl_present(), 0);
    EXPECT_EQ(sdl_pixel_buf_capacity, 16u);
    // A growth that cannot be allocated fails and keeps the buffer and its contents.
    sdl_pixel_buf[15] = 0x12345678u;
    uint32_t* const kept = sdl_pixel_buf;
    EXPECT_FALSE(ensure_sdl_pixel_buf_capacity(uint64_t(1) << 60));
    EXPECT_EQ(sdl_pixel_buf, kept);
    EXPECT_EQ(sdl_pixel_buf_capacity, 16u);
    EXPECT_EQ(sdl_pixel_buf[15], 0x12345678u);
    EXPECT_TRUE(ensure_sdl_pixel_buf_capacity(8)) << "a smaller request is already met";
    EXPECT_EQ(sdl_pixel_buf_capacity, 16u);
}

TEST_F(PresentWindowTest, DisabledDisplayForgetsTheSmooth60Picture)
{
    set_present(&LumivaneV4::SessionConfig::smooth_60fps, true);
    show_narrow_display();
    present_dispatch(false, true, -1);
    EXPECT_TRUE(g_smooth_60_state.valid);
    gpu_write_gp1(0x03000001);  // display off
    present_dispatch(false, true, -1);
    set_present(&LumivaneV4::SessionConfig::smooth_60fps, false);
    EXPECT_FALSE(g_smooth_60_state.valid) << "the first picture after the blank must not be blended with the old one";
}

int s_resampled = -2;
bool s_resample_goes_on = true;

// With low-latency input the player's devices are read again with the frame's
// pad word before the present; an event that ends the frame leaves no present.
TEST_F(PresentWindowTest, LowLatencyInputResamplesBeforeThePresent)
{
    show_narrow_display();
    g_host_frame_hooks.resample_input = [](int pad) {
        s_resampled = pad;
        return s_resample_goes_on;
    };
    set_present(&LumivaneV4::SessionConfig::low_latency_input, false);
    s_resampled = -2;
    EXPECT_TRUE(present_dispatch(false, true, 0x77));
    EXPECT_EQ(s_resampled, -2) << "off: no second reading";
    set_present(&LumivaneV4::SessionConfig::low_latency_input, true);
    EXPECT_TRUE(present_dispatch(false, true, 0x77));
    EXPECT_EQ(s_resampled, 0x77);
    const uint64_t ring = present_ring_total();
    s_resample_goes_on = false;
    EXPECT_FALSE(present_dispatch(false, true, 0x77));
    EXPECT_EQ(present_ring_total(), ring) << "nothing presented";
    s_resample_goes_on = true;
    g_host_frame_hooks.resample_input = nullptr;
}

// OpenGL's frame interpolation pauses for a movie's 24-bit picture and resumes after it.
TEST_F(PresentWindowTest, InterpolationPausesForA24BitPicture)
{
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    mdec_init();  // no movie decoded yet
    ASSERT_EQ(gl_renderer_init_context(nullptr), 1);
    g_gl_active = 1;
    const auto suspended = [] {
        int32_t enabled = 0, paused = -1, valid = 0;
        double host_hz = 0, target_hz = 0;
        uint64_t swaps = 0;
        gl_renderer_interpolation_diag(&enabled, &paused, &valid, &host_hz, &target_hz, &swaps);
        return paused;
    };
    show_narrow_display();
    present_dispatch(false, true, -1);
    EXPECT_EQ(suspended(), 0);
    gpu_write_gp1(0x08000011);  // 24-bit
    present_dispatch(false, true, -1);
    EXPECT_EQ(suspended(), 1);
    gpu_write_gp1(0x08000001);
    present_dispatch(false, true, -1);
    EXPECT_EQ(suspended(), 0);
    g_gl_active = 0;
    gl_renderer_shutdown();
    gr_set_backend(0);
}

}  // namespace
