// The game window on a private X server (1024 x 768): its first size for the
// display aspect, the three full-screen modes with the windowed geometry kept,
// the display aspect in the presented picture, the adaptive aspect and the icon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform_window.h"
#include "platform/png_write.h"
#include "present/mod_hooks.h"
#include "present/present_config.h"
#include "present/present_dispatch.h"
#include "present/shots.h"
#include "present/video_settings.h"
#include "present/window.h"
#include "diagnostics/latency_ring.h"
#include "runtime/gpu/gpu.h"
#include "tests/present/test_window.h"

#include <stb/stb_image.h>

namespace {

namespace fs = std::filesystem;

// Drives a window through size, full-screen and aspect changes, then checks what the window system
// reports and which pixels are presented. The aspect and the full-screen state are globals, so
// SetUp gives them known values and TearDown puts the aspect settings back. Window requests are
// followed by platform::pump_events before the state is read, since the X server answers them
// later. For pictures, present_shot fills video memory, presents it and reads the saved PNG, and
// the helpers white, black and white_rows turn that into row counts. Each test skips itself
// without a real X server.
class WindowShape : public WindowTest {
protected:
    void SetUp() override
    {
        // The base fixture runs first. The full-screen state then starts afresh, so a windowed
        // size kept by an earlier test cannot be restored in this one.
        WindowTest::SetUp();
        s_window_fullscreen = psx_window_fullscreen_initial();
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        // The process id keeps test processes running side by side out of each other's shots.
        dir_ = fs::temp_directory_path() / ("window_shape_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT, so the directory and the globals are cleaned
        // up when a test stops half way.
        fs::remove_all(dir_);
        g_ws_adaptive_view = false;
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        WindowTest::TearDown();
    }

    // A full-screen picture of one colour, presented and read back as a shot.
    std::vector<uint8_t> present_shot(int* w, int* h)
    {
        gpu_init();
        uint16_t* vram = gpu_get_vram();
        // A row of video memory is 1024 pixels of 16 bits, hence the stride. 0x7FFF sets all 15
        // colour bits, which is white.
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) vram[y * 1024 + x] = 0x7FFF;
        // The reset comes first because it clears the display settings and turns the display off;
        // the last write turns it on again.
        gpu_write_gp1(0x00000000);
        gpu_write_gp1(0x05000000);
        // The range of 3168 - 608 = 2560 clocks at 8 per pixel is 320 pixels, and the next write
        // spans 256 - 16 = 240 lines: exactly the area filled above.
        gpu_write_gp1(0x06000000 | (3168u << 12) | 608u);
        gpu_write_gp1(0x07000000 | (256u << 10) | 16u);
        gpu_write_gp1(0x08000001);
        gpu_write_gp1(0x03000000);
        present_session_reset();
        const std::string path = (dir_ / "shot.png").string();
        // The request must come before the dispatch, which writes the shot; the file is read as
        // soon as that returns.
        present_shot_request(path.c_str());
        EXPECT_TRUE(present_dispatch(false, true, -1));
        int n = 0;
        // The final 3 asks for RGB whatever the file holds, and n only receives the file's own
        // channel count. The pixels are copied out before the buffer is freed, and a failed load
        // gives an empty vector.
        unsigned char* data = stbi_load(path.c_str(), w, h, &n, 3);
        std::vector<uint8_t> rgb;
        if (data) rgb.assign(data, data + size_t(*w) * size_t(*h) * 3);
        stbi_image_free(data);
        return rgb;
    }

    fs::path dir_;
};

// Needs a loaded picture with x and y inside it, as the index is not checked. Rows are packed at 3
// bytes a pixel: with w = 640, pixel (320, 1) starts at (640 + 320) * 3 = 2880. The limit of 200
// leaves room for slight darkening by scaling.
bool white(const std::vector<uint8_t>& rgb, int w, int x, int y)
{
    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    return p[0] > 200 && p[1] > 200 && p[2] > 200;
}

// Demands exact zero, unlike white, so a blended row at the edge of a bar may count as neither.
bool black(const std::vector<uint8_t>& rgb, int w, int x, int y)
{
    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

TEST_F(WindowShape, FirstSizeFollowsTheAspectAndTheUsableArea)
{
    if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
    // The height follows the finished width: 480 lines at 16:9 ask for 853.3, cut to 853, and 853
    // * 9 / 16 = 479.8 is cut to 479.
    const struct {
        int configured, num, den, w, h;
    } cases[] = {
        {0, 4, 3, 640, 480},      // 768 / 360 = 2 picture heights of 240 lines
        {500, 4, 3, 640, 480},    // raised to 640
        {2000, 4, 3, 1024, 768},  // cut to the usable area
        {0, 16, 9, 853, 479},
        {2000, 16, 9, 1024, 576},
        {0, 1, 1, 640, 640},  // a square aspect is kept, not taken for 4:3
    };
    for (const auto& c : cases) {
        // w goes in as the configured width and comes back as the result; h is only an output.
        int w = c.configured, h = 0;
        clamp_window_aspect(&w, &h, c.num, c.den);
        EXPECT_EQ(w, c.w) << c.configured << " " << c.num << ":" << c.den;
        EXPECT_EQ(h, c.h) << c.configured << " " << c.num << ":" << c.den;
    }
}

TEST_F(WindowShape, FullScreenModesKeepTheWindowedGeometry)
{
    if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
    platform::window_set_position(sdl_window, 100, 50);
    platform::pump_events();
    int w = 0, h = 0;
    // Asking for the current mode succeeds, while a mode outside 0 to 2 or a missing window gives
    // -1.
    EXPECT_EQ(psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, 0), 0) << "nothing to change";
    EXPECT_EQ(psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, 3), -1);
    EXPECT_EQ(psx_window_fullscreen_set(nullptr, &s_window_fullscreen, 1), -1);

    ASSERT_EQ(psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, 1), 0);
    platform::pump_events();
    EXPECT_EQ(s_window_fullscreen.mode, 1);
    // The record holds the size to return to, not the present one, which is 1024 x 768 below.
    EXPECT_EQ(s_window_fullscreen.w, 640);
    EXPECT_EQ(s_window_fullscreen.h, 480);
    EXPECT_TRUE(platform::window_state(sdl_window).fullscreen);
    EXPECT_FALSE(platform::cursor_visible());
    platform::window_size(sdl_window, &w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 768);

    // The window already fills the display here. Saving its size again would store 1024 x 768 and
    // lose the 640 x 480 that mode 0 has to restore.
    ASSERT_EQ(psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, 2), 0);
    platform::pump_events();
    EXPECT_EQ(s_window_fullscreen.mode, 2);
    EXPECT_EQ(s_window_fullscreen.w, 640) << "switching between full-screen modes keeps the windowed size";

    ASSERT_EQ(psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, 0), 0);
    platform::pump_events();
    EXPECT_EQ(s_window_fullscreen.mode, 0);
    EXPECT_FALSE(platform::window_state(sdl_window).fullscreen);
    EXPECT_TRUE(platform::cursor_visible());
    platform::window_size(sdl_window, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);

    // Switched from the menu, the present cadence is decided again for the new mode.
    PsxHostVideoSettings wanted{};
    // Starting from the current settings makes full screen the only difference that is applied.
    psx_video_current(&wanted);
    wanted.fullscreen = 1;
    // The value is planted so that its absence from the summary shows a new decision was recorded.
    latency_ring_set_present_mode(7);  // a mode nothing decides
    testing::internal::CaptureStdout();
    psx_video_apply_live(&wanted);
    const std::string log = testing::internal::GetCapturedStdout();
    platform::pump_events();
    EXPECT_EQ(s_window_fullscreen.mode, 1);
    EXPECT_NE(log.find("lumivane: present cadence: "), std::string::npos) << log;
    char json[512] = "";
    latency_ring_summary_json(json, sizeof json, 1);
    EXPECT_EQ(std::string(json).find("\"present_mode\":7"), std::string::npos) << json;
    ASSERT_EQ(psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, 0), 0);
    platform::pump_events();
}

// Counts along the middle column only, which is enough because the bars span the full width.
int white_rows(const std::vector<uint8_t>& rgb, int w, int h)
{
    int n = 0;
    for (int y = 0; y < h; ++y) n += white(rgb, w, w / 2, y);
    return n;
}

// The picture in the 4:3 window: a 16:9 aspect letterboxes it to three
// quarters of the 4:3 picture's height, with black bars above and below.
TEST_F(WindowShape, DisplayAspectLetterboxesThePicture)
{
    if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
    int w = 0, h = 0;
    const std::vector<uint8_t> four = present_shot(&w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    const int four_rows = white_rows(four, w, h);
    EXPECT_GE(four_rows, 470);

    ASSERT_EQ(psx_debug_display_aspect(16, 9, 0), 1);
    const std::vector<uint8_t> wide = present_shot(&w, &h);
    ASSERT_EQ(h, 480);
    const int wide_rows = white_rows(wide, w, h);
    // Fitted to 640 wide, 16:9 is 360 rows, three quarters of 480. Multiplying both sides keeps
    // the comparison in integers, so the tolerance of 16 means 4 rows.
    EXPECT_NEAR(wide_rows * 4, four_rows * 3, 16) << four_rows << " rows at 4:3, " << wide_rows << " at 16:9";
    int bars = 0;
    for (int y = 0; y < h; ++y) bars += black(wide, w, w / 2, y);
    EXPECT_NEAR(bars, h - wide_rows, 2) << "the rest is black bars";
    EXPECT_EQ(g_video_aspect_num, 16);
    // An accepted aspect returns 1; 5:4 is refused with 0.
    EXPECT_EQ(psx_debug_display_aspect(5, 4, 0), 0);
}

TEST_F(WindowShape, AdaptiveAspectFollowsTheWindow)
{
    if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
    g_ws_native_wide = 0;
    g_ws_adaptive_view = true;
    // The shape is reduced, 960:540 to 16:9, and held between 4:3 and the limit: 1000 / 420 = 2.38
    // is above 16:9, and 1000 / 760 = 1.32 is below 4:3. The third row keeps the window and the 16
    // of the second, so a step that compared only those would leave the denominator at 9.
    const struct {
        int w, h, max_num, max_den, num, den;
    } cases[] = {
        {960, 540, 0, 0, 16, 9},   // no limit: the window's own shape
        {1000, 420, 16, 9, 16, 9},  // wider than the limit: the limit
        {1000, 420, 16, 10, 16, 10},  // a new limit that changes only the height term
        {1000, 760, 16, 9, 4, 3},   // narrower than 4:3
    };
    for (const auto& c : cases) {
        g_ws_adaptive_max_num = c.max_num;
        g_ws_adaptive_max_den = c.max_den;
        platform::window_set_size(sdl_window, c.w, c.h);
        // Delivers the resize first, so that the step below works from the new window size.
        platform::pump_events();
        host_display_aspect_step();
        EXPECT_EQ(g_video_aspect_num, c.num) << c.w << "x" << c.h;
        EXPECT_EQ(g_video_aspect_den, c.den) << c.w << "x" << c.h;
    }
    // TearDown does not restore this flag, so it is done here; the loop uses only EXPECT and
    // cannot leave early.
    g_ws_native_wide = 1;
}

TEST_F(WindowShape, IconBesideTheProgramIsFoundAndSet)
{
    if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
    fs::create_directories(dir_ / "bin" / "assets");
    std::vector<uint8_t> rgb(16 * 16 * 3, 0x80);
    ASSERT_TRUE(png_save_rgb((dir_ / "bin" / "assets" / "lumivane.png").string().c_str(), rgb.data(), 16, 16));
    const std::string argv0 = (dir_ / "bin" / "brinefall_2").string();
    // The first call in the process fixes the answer, so this test relies on no earlier call with
    // another path. Only the path of the program matters here; no such file is created.
    EXPECT_EQ(std::string(psx_window_icon_path(argv0.c_str())), (dir_ / "bin" / "assets" / "lumivane.png").string());
    psx_apply_window_icon(sdl_window, argv0.c_str());
    // Cached for the process: a later argv0 gives the same answer.
    EXPECT_EQ(std::string(psx_window_icon_path("/nowhere/x")), (dir_ / "bin" / "assets" / "lumivane.png").string());
}

}  // namespace
