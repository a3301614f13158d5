// Presentation into a real window on a private X server: the display area of
// VRAM, a CPU picture and a wide surface letterboxed into the swapchain image,
// the host's overlays on top, a blank frame, and one performance record per
// presented frame. The window's pixels are read back from the X server.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cmath>
#include <vector>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform_video.h"
#include "runtime/render/vulkan/vk_internal.h"
#include "tests/present/test_display.h"
#include "vk_fixture.h"
#include "window_pixels.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr const char* kTitle = "vulkan present test";

// One window for the whole suite: the X server resets whenever its last client
// leaves, and a window made during the reset would fall back to no display.
class VkPresentWindow : public VkTest {
protected:
    static void SetUpTestSuite()
    {
        display_ = std::make_unique<TestDisplay>();
        if (!display_->real_x_server()) return;
        std::string err;
        if (!platform::video_init(&err)) return;
        window_ = platform::window_create(kTitle, kW, kH, false, &err, false, true);
        if (window_) pixels_ = std::make_unique<WindowPixels>(kTitle);
    }
    static void TearDownTestSuite()
    {
        pixels_.reset();
        if (window_) platform::window_destroy(window_);
        window_ = nullptr;
        platform::video_quit();
        display_.reset();
    }

    void SetUp() override
    {
        if (!display_->real_x_server()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(pixels_->ok());
        power_on(2);
        ASSERT_EQ(vk_renderer_init_context(window_), 1);
        ASSERT_NE(vkr::g_ctx.swapchain, VK_NULL_HANDLE);
        ASSERT_EQ((std::array<int, 2>{vkr::g_ctx.sc_extent[0], vkr::g_ctx.sc_extent[1]}), (std::array<int, 2>{kW, kH}));
    }
    void TearDown() override
    {
        vk_renderer_set_host_hooks(nullptr);
        vk_renderer_set_display_aspect(4, 3);
        VkTest::TearDown();
    }
    // Presents reach the X server asynchronously: read the window until the
    // pixel that tells this frame from the one before shows it (or 2 s pass).
    void settle(int x, int y, uint32_t want)
    {
        settle_when(x, y, [want](uint32_t c) { return c == want; });
    }
    void settle_when(int x, int y, const std::function<bool(uint32_t)>& shown)
    {
        p_vkDeviceWaitIdle(vkr::g_ctx.dev);
        for (int i = 0; i < 100; ++i) {
            pixels_->grab(kW, kH);
            if (shown(pixels_->at(x, y))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    static void fill(int x, int y, int w, int h, uint32_t bgr24)
    {
        gp0({0x02000000 | bgr24, xy(x, y), xy(w, h)});
    }

    static inline std::unique_ptr<TestDisplay> display_;
    static inline platform::Window* window_ = nullptr;
    static inline std::unique_ptr<WindowPixels> pixels_;
};

// The frame number of the newest performance record, -1 when there is none.
long last_frame()
{
    char json[1024];
    vk_perf_json(json, sizeof json, 1);
    const char* f = std::strstr(json, "\"f\":");
    return f ? std::strtol(f + 4, nullptr, 10) : -1;
}

constexpr uint32_t kRed = 0xF80000, kBlue = 0x0000F8, kGreen = 0x00F800, kBlack = 0;

TEST_F(VkPresentWindow, TheDisplayAreaIsLetterboxedIntoTheWindow)
{
    fill(0, 0, 160, 240, 0x0000FF);    // left half of the display area red
    fill(160, 0, 160, 240, 0xFF0000);  // right half blue
    fill(320, 0, 320, 240, 0x00FF00);  // beside it, outside the display area
    const long first = last_frame();
    // Through the present pass, and through the blit used where that pass cannot be built.
    for (int blit : {0, 1}) {
        SCOPED_TRACE(blit ? "blit" : "present pass");
        vkr::g_ctx.pp_failed = uint8_t(blit);
        vk_renderer_set_display_aspect(16, 9);  // 640 x 360 at y 60
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
        settle(5, 65, kRed);
        EXPECT_EQ(pixels_->at(320, 30), kBlack);
        EXPECT_EQ(pixels_->at(320, 450), kBlack);
        EXPECT_EQ(pixels_->at(5, 65), kRed);
        EXPECT_EQ(pixels_->at(315, 240), kRed);
        EXPECT_EQ(pixels_->at(325, 240), kBlue);
        EXPECT_EQ(pixels_->at(635, 415), kBlue);
        const auto made = [] { return std::count_if(std::begin(vkr::g_ctx.pp_fbs), std::end(vkr::g_ctx.pp_fbs),
                                                    [](VkFramebuffer fb) { return fb != VK_NULL_HANDLE; }); };
        if (!blit) {
            EXPECT_GT(made(), 0) << "the frame went through the present pass";
        }

        // Forced 4:3 fills the window whatever the display aspect.
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
        settle(5, 5, kRed);
        EXPECT_EQ(pixels_->at(5, 5), kRed);
        EXPECT_EQ(pixels_->at(635, 475), kBlue);

        // A display area further right shows what lies there.
        EXPECT_EQ(vk_renderer_present_vram(160, 0, 320, 240, 0, 1), 1);
        settle(5, 240, kBlue);
        EXPECT_EQ(pixels_->at(5, 240), kBlue);
        EXPECT_EQ(pixels_->at(635, 240), kGreen);

        vk_renderer_present_blank();
        settle(320, 240, kBlack);
        EXPECT_EQ(pixels_->at(320, 240), kBlack);
    }
    vkr::g_ctx.pp_failed = 0;
    EXPECT_EQ(last_frame(), first + 8) << "each presented frame leaves a record";
}

// A smoothed present blends the texels either side of a colour edge, and the
// held copy keeps the smoothing; an unsmoothed one keeps the edge sharp. A
// 160 x 120 area at 2x is drawn twice its size: window column 319 samples 3/4
// of the last red texel and 1/4 of the first blue one.
TEST_F(VkPresentWindow, ASmoothedPictureBlendsAcrossAnEdge)
{
    const auto mixed = [](uint32_t c) { return (c >> 16) > 0x80 && (c >> 16) < 0xF0 && (c & 0xFF) > 0x10; };
    for (int blit : {0, 1}) {
        SCOPED_TRACE(blit ? "blit" : "present pass");
        vkr::g_ctx.pp_failed = uint8_t(blit);
        fill(0, 0, 80, 120, 0x0000FF);
        fill(80, 0, 80, 120, 0xFF0000);
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 160, 120, 0, 1), 1);
        settle(319, 240, kRed);
        EXPECT_EQ(pixels_->at(319, 240), kRed) << "unsmoothed";
        EXPECT_EQ(pixels_->at(320, 240), kBlue);
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 160, 120, 1, 1), 1);
        settle_when(319, 240, mixed);
        EXPECT_TRUE(mixed(pixels_->at(319, 240))) << std::hex << pixels_->at(319, 240);
        fill(0, 0, 160, 120, 0x00FF00);  // the next frame, drawn where the last one was
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        settle_when(319, 240, mixed);
        EXPECT_EQ(pixels_->at(5, 5), kRed) << "held";
        EXPECT_TRUE(mixed(pixels_->at(319, 240))) << "held: " << std::hex << pixels_->at(319, 240);
    }
    vkr::g_ctx.pp_failed = 0;
}

TEST_F(VkPresentWindow, ACpuPictureAndTheOverlays)
{
    // A picture under 240 lines is drawn at its own share of the frame's height;
    // its 0xAARRGGBB pixels are shown as they are.
    std::vector<uint32_t> pic(64 * 120, 0xFF00FF00u);
    // Message, volume, rewind panel, menu and recording badge, each in a colour of its own.
    static std::vector<uint32_t> message(16 * 16, 0xFFFFFFFFu), volume(8 * 30, 0xFFFFFF00u),
        panel(40 * 20, 0xFFFF00FFu), menu(20 * 10, 0xFF0000FFu), badge(12 * 12, 0xFF00FFFFu);
    VkHostHooks hooks{};
    hooks.overlay[0] = [](const uint32_t** px, int* w, int* h) {
        *px = message.data();
        *w = *h = 16;
        return 1;
    };
    hooks.overlay[1] = [](const uint32_t** px, int* w, int* h) {
        *px = volume.data();
        *w = 8, *h = 30;
        return 1;
    };
    hooks.overlay[2] = [](const uint32_t** px, int* w, int* h) {
        *px = panel.data();
        *w = 40, *h = 20;
        return 1;
    };
    hooks.rewind_slide = [] { return 0.5f; };
    hooks.overlay[3] = [](const uint32_t** px, int* w, int* h) {
        *px = menu.data();
        *w = 20, *h = 10;
        return 1;
    };
    hooks.overlay[4] = [](const uint32_t** px, int* w, int* h) {
        *px = badge.data();
        *w = *h = 12;
        return 1;
    };
    static int done = 0, presented = -1;
    static uint32_t composed[3];
    hooks.present_done = [] { ++done; };
    hooks.telemetry_compose = [](uint32_t scale, uint32_t w, uint32_t h) {
        composed[0] = scale, composed[1] = w, composed[2] = h;
    };
    hooks.telemetry_present = [](int ok) { presented = ok; };
    vk_renderer_set_host_hooks(&hooks);
    done = 0;
    const long first = last_frame();
    vk_renderer_present_cpu(pic.data(), 64, 120, 0, 1);
    EXPECT_EQ(last_frame(), first + 1);
    settle(320, 125, 0x00FF00u);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(presented, 1);
    EXPECT_EQ((std::array<uint32_t, 3>{composed[0], composed[1], composed[2]}),
              (std::array<uint32_t, 3>{1, kW, kH}));
    EXPECT_EQ(pixels_->at(320, 100), kBlack);
    EXPECT_EQ(pixels_->at(320, 125), 0x00FF00u);
    EXPECT_EQ(pixels_->at(320, 355), 0x00FF00u);
    EXPECT_EQ(pixels_->at(320, 380), kBlack);
    const struct {
        const char* what;
        int x, y;
        uint32_t want;
    } spots[] = {
        {"message, top left", 8, 8, 0xFFFFFF},
        {"message end", 23, 23, 0xFFFFFF},
        {"past it", 24, 24, kBlack},
        {"volume, right middle", 624, 225, 0xFFFF00},
        {"volume end", 631, 254, 0xFFFF00},
        {"above it", 624, 224, 0x00FF00},
        {"half the panel, bottom centre", 300, 470, 0xFF00FF},
        {"panel end", 339, 479, 0xFF00FF},
        {"above the shown half", 300, 469, kBlack},
        {"menu, centred", 310, 235, 0x0000FF},
        {"menu end", 329, 244, 0x0000FF},
        {"left of it", 309, 235, 0x00FF00},
        {"badge, top right", 620, 8, 0x00FFFF},
        {"badge end", 631, 19, 0x00FFFF},
        {"right of it", 632, 8, kBlack},
    };
    for (const auto& spot : spots) EXPECT_EQ(pixels_->at(spot.x, spot.y), spot.want) << spot.what;

    // A full-height picture fills the frame.
    std::vector<uint32_t> full(32 * 240, 0xFFFF0000u);
    vk_renderer_set_host_hooks(nullptr);
    vk_renderer_present_cpu(full.data(), 32, 240, 0, 1);
    settle(10, 10, 0xFF0000u);
    EXPECT_EQ(pixels_->at(10, 10), 0xFF0000u);
    EXPECT_EQ(pixels_->at(630, 470), 0xFF0000u);
}

TEST_F(VkPresentWindow, AWideSurfaceShowsItsMargins)
{
    VK_BACKEND.wide_configure(426, 53);
    EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 0) << "no surface for this frame buffer yet";
    VK_BACKEND.wide_set_target(0);
    VK_BACKEND.wide_clear(0, 0, 240, 0x001F);        // red over the whole width
    VK_BACKEND.wide_clear_margins(0, 0, 240, 0, 2);  // the right margin black again
    // 426 x 240 shown as 4:3 over 320 columns: 640 x 360 at y 60.
    const long first = last_frame();
    EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 1);
    EXPECT_EQ(last_frame(), first + 1);
    settle(5, 240, kRed);
    EXPECT_EQ(pixels_->at(320, 30), kBlack);
    EXPECT_EQ(pixels_->at(5, 240), kRed) << "the left margin";
    EXPECT_EQ(pixels_->at(550, 240), kRed);
    EXPECT_EQ(pixels_->at(630, 240), kBlack) << "the right margin";

    // Each frame buffer shows its own surface; one without a surface is not presented.
    VK_BACKEND.wide_set_target(320);
    VK_BACKEND.wide_clear(320, 0, 240, 0x7C00);  // blue
    VK_BACKEND.wide_set_target(640);
    VK_BACKEND.wide_clear(640, 0, 240, 0x03E0);  // green
    for (const auto& [key, want] : {std::pair{640, kGreen}, std::pair{320, kBlue}, std::pair{0, kRed}}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(vk_renderer_present_wide(key, 0, 240, 0), 1);
        settle(100, 240, want);
        EXPECT_EQ(pixels_->at(100, 240), want);
    }
    EXPECT_EQ(vk_renderer_present_wide(960, 0, 240, 0), 0);

    // Rows past the bottom of the surface are not read, through the blit either (the validation run checks it).
    VK_BACKEND.wide_clear(0, 0, 512, 0x001F);
    vkr::g_ctx.pp_failed = 1;
    EXPECT_EQ(vk_renderer_present_wide(0, 400, 240, 0), 1);
    vkr::g_ctx.pp_failed = 0;
    settle(100, 240, kRed);
    EXPECT_EQ(pixels_->at(100, 240), kRed);
}

// A paused host shows the last picture again under the overlays of now, even
// after the guest has drawn over the rows it came from; after a blank frame
// there is nothing to show again.
TEST_F(VkPresentWindow, TheLastPictureIsShownAgainUnderTheOverlays)
{
    static std::vector<uint32_t> menu(20 * 10, 0xFFFF00FFu);
    VkHostHooks hooks{};
    static bool with_menu = false;
    hooks.overlay[3] = [](const uint32_t** px, int* w, int* h) {
        if (!with_menu) return 0;
        *px = menu.data();
        *w = 20, *h = 10;
        return 1;
    };
    vk_renderer_set_host_hooks(&hooks);
    for (int blit : {0, 1}) {
        SCOPED_TRACE(blit ? "blit" : "present pass");
        vkr::g_ctx.pp_failed = uint8_t(blit);
        with_menu = false;
        fill(0, 0, 160, 240, 0x0000FF);
        fill(160, 0, 160, 240, 0xFF0000);
        vk_renderer_set_display_aspect(16, 9);
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
        settle(5, 65, kRed);
        fill(0, 0, 320, 240, 0x00FF00);  // the next frame, drawn where the last one was
        with_menu = true;
        const long before = last_frame();
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        EXPECT_EQ(last_frame(), before + 1);
        settle(310, 235, 0xFF00FFu);
        EXPECT_EQ(pixels_->at(310, 235), 0xFF00FFu) << "the menu";
        EXPECT_EQ(pixels_->at(5, 65), kRed);
        EXPECT_EQ(pixels_->at(635, 415), kBlue);
        EXPECT_EQ(pixels_->at(320, 30), kBlack) << "the letterbox bars stay";

        // A forced 4:3 picture is held at 4:3, whatever the display aspect.
        with_menu = false;
        fill(0, 0, 320, 240, 0x0000FF);
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
        fill(0, 0, 320, 240, 0x00FF00);
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        settle(5, 5, kRed);
        EXPECT_EQ(pixels_->at(5, 5), kRed) << "no letterbox bars";
        EXPECT_EQ(pixels_->at(635, 475), kRed);

        // A display area reaching past VRAM's right edge shows the columns inside
        // it where they lie, and holds only those.
        fill(960, 0, 64, 240, 0xFF0000);
        EXPECT_EQ(vk_renderer_present_vram(960, 0, 320, 240, 0, 1), 1);
        settle(5, 240, kBlue);
        EXPECT_EQ(pixels_->at(5, 240), kBlue);
        EXPECT_EQ(pixels_->at(120, 240), kBlue);
        fill(960, 0, 64, 240, 0x00FF00);
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        settle(635, 240, kBlue);  // through the blit the live picture is black there
        EXPECT_EQ(pixels_->at(5, 240), kBlue);
        EXPECT_EQ(pixels_->at(635, 240), kBlue);

        // The same at VRAM's bottom edge: rows 400-511 of a 240-row display area.
        fill(0, 400, 320, 112, 0xFF0000);
        EXPECT_EQ(vk_renderer_present_vram(0, 400, 320, 240, 0, 1), 1);
        settle(320, 5, kBlue);
        EXPECT_EQ(pixels_->at(320, 200), kBlue);
        fill(0, 400, 320, 112, 0x00FF00);
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        settle(320, 475, kBlue);  // through the blit the live picture is black there
        EXPECT_EQ(pixels_->at(320, 5), kBlue);

        // An area starting left of or above VRAM shows VRAM's first columns or
        // rows where they lie: 64 columns in, a fifth of the width (128 pixels);
        // 48 rows in, a fifth of the height (96 pixels).
        fill(0, 0, 64, 240, 0xFF0000);
        fill(64, 0, 256, 240, 0x00FF00);
        EXPECT_EQ(vk_renderer_present_vram(-64, 0, 320, 240, 0, 1), 1);
        settle(262, 240, kGreen);
        EXPECT_EQ(pixels_->at(250, 240), kBlue);
        EXPECT_EQ(pixels_->at(262, 240), kGreen);
        // The present pass samples clamped to VRAM's edge; the blit leaves black.
        EXPECT_EQ(pixels_->at(120, 240), blit ? kBlack : kBlue);
        fill(0, 0, 320, 48, 0x0000FF);
        EXPECT_EQ(vk_renderer_present_vram(0, -48, 320, 240, 0, 1), 1);
        settle(320, 100, kRed);
        EXPECT_EQ(pixels_->at(320, 186), kRed);
        EXPECT_EQ(pixels_->at(600, 198), kGreen);
        EXPECT_EQ(pixels_->at(320, 90), blit ? kBlack : kRed);

        // A one-pixel area fills the picture, and is held.
        fill(0, 0, 1, 1, 0xFF0000);
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 1, 1, 0, 1), 1);
        settle(5, 5, kBlue);
        EXPECT_EQ(pixels_->at(635, 475), kBlue);
        fill(0, 0, 1, 1, 0x00FF00);
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        settle(5, 5, kBlue);
        EXPECT_EQ(pixels_->at(635, 475), kBlue);

        // A present of no width or height, or of an area wholly right of or below VRAM, holds nothing.
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 0, 240, 0, 1), 1);
        EXPECT_EQ(vk_renderer_present_hold_last(), 0);
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 0, 0, 1), 1);
        EXPECT_EQ(vk_renderer_present_hold_last(), 0);
        EXPECT_EQ(vk_renderer_present_vram(1100, 0, 320, 240, 0, 1), 1);
        EXPECT_EQ(vk_renderer_present_hold_last(), 0);
        EXPECT_EQ(vk_renderer_present_vram(0, 600, 320, 240, 0, 1), 1);
        EXPECT_EQ(vk_renderer_present_hold_last(), 0);
    }
    vkr::g_ctx.pp_failed = 0;

    // A wide surface's rows, kept the same way.
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    VK_BACKEND.wide_clear(0, 0, 240, 0x001F);
    VK_BACKEND.wide_clear_margins(0, 0, 240, 0, 2);
    EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 1);
    VK_BACKEND.wide_clear(0, 0, 240, 0x03E0);
    EXPECT_EQ(vk_renderer_present_hold_last(), 1);
    settle(310, 235, 0xFF00FFu);
    EXPECT_EQ(pixels_->at(5, 240), kRed) << "the left margin";
    EXPECT_EQ(pixels_->at(630, 240), kBlack) << "the right margin";

    // A CPU picture, at its own share of the frame's height.
    std::vector<uint32_t> pic(64 * 120, 0xFF00FF00u);
    vk_renderer_present_cpu(pic.data(), 64, 120, 0, 1);
    std::fill(pic.begin(), pic.end(), 0xFFFF0000u);
    EXPECT_EQ(vk_renderer_present_hold_last(), 1);
    settle(320, 125, 0x00FF00u);
    EXPECT_EQ(pixels_->at(320, 125), 0x00FF00u);
    EXPECT_EQ(pixels_->at(320, 100), kBlack);

    vk_renderer_present_blank();
    EXPECT_EQ(vk_renderer_present_hold_last(), 0);
}


// Every window pixel shows the VRAM pixel under its centre (nearest sampling)
// and the letterbox bars are black: through the present pass and the blit, at
// 1x and 2x, for a moved rectangle at 16:9, and again from the held copy after
// the guest drew over VRAM.
TEST_F(VkPresentWindow, EveryWindowPixelShowsTheVramPixelUnderIt)
{
    std::vector<uint16_t> picture(400 * 260);
    uint32_t seed = 12345;
    for (uint16_t& p : picture) {
        seed = seed * 1103515245u + 12345u;
        p = uint16_t((seed >> 16) & 0x7FFF);
    }
    auto upload = [&] {
        std::vector<uint32_t> words = {0xA0000000u, xy(0, 0), xy(400, 260)};
        for (size_t i = 0; i < picture.size(); i += 2) words.push_back(picture[i] | uint32_t(picture[i + 1]) << 16);
        gp0(words);
    };
    auto rgb = [](uint16_t p) {
        return uint32_t((p & 31) << 3) << 16 | uint32_t(((p >> 5) & 31) << 3) << 8 | uint32_t(((p >> 10) & 31) << 3);
    };
    struct Case {
        int rect[4];
        int num, den, force;
        int vp[4];  // x, y, width, height in the window, top-down
    } cases[] = {
        {{0, 0, 320, 240}, 4, 3, 1, {0, 0, 640, 480}},
        {{13, 7, 256, 224}, 16, 9, 0, {0, 60, 640, 360}},
        {{40, 3, 352, 240}, 3, 4, 0, {140, 0, 360, 480}},
    };
    // Counts the pixels that differ from the reference; a centre within a
    // rounding error of a pixel edge may show either neighbour.
    auto wrong = [&](const Case& c) {
        pixels_->grab(kW, kH);
        int bad = 0;
        for (int py = 0; py < kH; ++py)
            for (int px = 0; px < kW; ++px) {
                const uint32_t got = pixels_->at(px, py);
                const bool in = px >= c.vp[0] && px < c.vp[0] + c.vp[2] && py >= c.vp[1] && py < c.vp[1] + c.vp[3];
                if (!in) {
                    bad += got != kBlack;
                    continue;
                }
                const double sx = c.rect[0] + (px - c.vp[0] + 0.5) * c.rect[2] / c.vp[2];
                const double sy = c.rect[1] + (py - c.vp[1] + 0.5) * c.rect[3] / c.vp[3];
                bool ok = false;
                for (double dx : {0.0, -0.01, 0.01})
                    for (double dy : {0.0, -0.01, 0.01})
                        ok = ok || got == rgb(picture[size_t(std::floor(sy + dy)) * 400 + size_t(std::floor(sx + dx))]);
                bad += !ok;
            }
        return bad;
    };
    for (int scale : {1, 2}) {
        if (scale == 2) {
            vk_renderer_shutdown();
            power_on(2, 2);
            ASSERT_EQ(vk_renderer_init_context(window_), 1);
        }
        for (int blit : {0, 1}) {
            vkr::g_ctx.pp_failed = uint8_t(blit);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(blit ? "blit" : "present pass") + " at " + std::to_string(scale) + "x, " +
                             std::to_string(c.rect[0]) + "," + std::to_string(c.rect[1]));
                upload();
                vk_renderer_set_display_aspect(c.num, c.den);
                EXPECT_EQ(vk_renderer_present_vram(c.rect[0], c.rect[1], c.rect[2], c.rect[3], 0, c.force), 1);
                const int cx = c.vp[0] + c.vp[2] / 2 + 1, cy = c.vp[1] + c.vp[3] / 2 + 1;
                const auto want_at = [&](int px, int py) {
                    const double sx = c.rect[0] + (px - c.vp[0] + 0.5) * c.rect[2] / c.vp[2];
                    const double sy = c.rect[1] + (py - c.vp[1] + 0.5) * c.rect[3] / c.vp[3];
                    return rgb(picture[size_t(sy) * 400 + size_t(sx)]);
                };
                settle(cx, cy, want_at(cx, cy));
                EXPECT_EQ(wrong(c), 0) << "presented";
                gp0({0x02FFFFFF, xy(0, 0), xy(1008, 511)});  // the next frame drawn over the last
                vk_renderer_set_display_aspect(4, 3);
                EXPECT_EQ(vk_renderer_present_hold_last(), 1);
                settle(cx, cy, want_at(cx, cy));
                EXPECT_EQ(wrong(c), 0) << "held";
            }
        }
    }
    vkr::g_ctx.pp_failed = 0;
}


// A CPU picture under 240 lines and a wide surface, pixel by pixel: the CPU
// picture at its share of the height (blit and the held copy), the wide
// surface's lines at its aspect with the right margin cleared.
TEST_F(VkPresentWindow, ACpuPictureAndAWideSurfaceShowEveryPixel)
{
    uint32_t seed = 777;
    std::vector<uint32_t> pic(200 * 120);
    for (uint32_t& p : pic) {
        seed = seed * 1103515245u + 12345u;
        p = 0xFF000000u | ((seed >> 8) & 0xF8F8F8u);
    }
    // Pixels that differ from want(px, py) (0xRRGGBB; a pixel centre within a
    // rounding error of a source edge may show either neighbour).
    auto wrong = [&](const int vp[4], int sw, int sh, const std::function<uint32_t(int, int)>& want) {
        pixels_->grab(kW, kH);
        int bad = 0;
        for (int py = 0; py < kH; ++py)
            for (int px = 0; px < kW; ++px) {
                const uint32_t got = pixels_->at(px, py);
                if (px < vp[0] || px >= vp[0] + vp[2] || py < vp[1] || py >= vp[1] + vp[3]) {
                    bad += got != kBlack;
                    continue;
                }
                const double sx = (px - vp[0] + 0.5) * sw / vp[2], sy = (py - vp[1] + 0.5) * sh / vp[3];
                bool ok = false;
                for (double dx : {0.0, -0.01, 0.01})
                    for (double dy : {0.0, -0.01, 0.01}) {
                        const int x = std::clamp(int(std::floor(sx + dx)), 0, sw - 1);
                        const int y = std::clamp(int(std::floor(sy + dy)), 0, sh - 1);
                        ok = ok || got == want(x, y);
                    }
                bad += !ok;
            }
        return bad;
    };
    const auto cpu_px = [&](int x, int y) { return pic[size_t(y) * 200 + size_t(x)] & 0xFFFFFFu; };
    const int cpu_vp[4] = {0, 120, 640, 240};  // 120 of 240 lines, centred
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 1, 1), 1);  // smoothed: the held CPU picture must not be
    vk_renderer_present_cpu(pic.data(), 200, 120, 0, 1);
    settle(320, 241, cpu_px(100, 60));
    EXPECT_EQ(wrong(cpu_vp, 200, 120, cpu_px), 0) << "the CPU picture";
    EXPECT_EQ(vk_renderer_present_hold_last(), 1);
    settle(320, 241, cpu_px(100, 60));
    EXPECT_EQ(wrong(cpu_vp, 200, 120, cpu_px), 0) << "the CPU picture held";
    // At 16:9 without forced 4:3: 640 x 360.
    vk_renderer_set_display_aspect(16, 9);
    vk_renderer_present_cpu(pic.data(), 200, 120, 0, 0);
    const int cpu_wide_vp[4] = {0, 150, 640, 180};
    settle(320, 241, cpu_px(100, 60));
    EXPECT_EQ(wrong(cpu_wide_vp, 200, 120, cpu_px), 0) << "the CPU picture at 16:9";
    vk_renderer_present_cpu(pic.data(), 200, 120, 0, 1);
    settle(320, 121, cpu_px(100, 0));
    EXPECT_EQ(wrong(cpu_vp, 200, 120, cpu_px), 0) << "forced 4:3 at a 16:9 display aspect";
    vk_renderer_set_display_aspect(4, 3);

    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    auto band = [](int y) { return uint16_t(((y * 7) & 31) | (((y / 3) & 31) << 5) | (((31 - y) & 31) << 10)); };
    for (int y = 0; y < 512; ++y) VK_BACKEND.wide_clear(0, y, 1, band(y));
    VK_BACKEND.wide_clear_margins(0, 0, 512, 0, 3);  // both margins black
    const auto rgb = [](uint16_t p) {
        return uint32_t((p & 31) << 3) << 16 | uint32_t(((p >> 5) & 31) << 3) << 8 | uint32_t(((p >> 10) & 31) << 3);
    };
    struct WideCase {
        int y, h;
        int vp[4];
    } wide_cases[] = {{0, 240, {0, 60, 640, 360}}, {20, 200, {0, 60, 640, 360}}};
    // Through the present pass, and through the blit used where that pass cannot be built.
    for (int run = 0; run < 4; ++run) {
        const int blit = run / 2;
        const WideCase& c = wide_cases[run % 2];
        SCOPED_TRACE(testing::Message() << c.y << (blit ? " blit" : " present pass"));
        vkr::g_ctx.pp_failed = uint8_t(blit);
        vk_renderer_present_blank();  // a stale frame can not pass for this one
        settle(10, 240, kBlack);
        const auto wide_px = [&](int x, int y) { return x < 53 || x >= 373 ? kBlack : rgb(band(c.y + y)); };
        EXPECT_EQ(vk_renderer_present_wide(0, c.y, c.h, 0), 1);
        settle(320, 240, wide_px(213, c.h / 2));
        EXPECT_EQ(wrong(c.vp, 426, c.h, wide_px), 0) << "the wide surface";
        VK_BACKEND.wide_clear(0, 0, 512, 0x7FFF);  // the next frame
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        settle(320, 240, wide_px(213, c.h / 2));
        EXPECT_EQ(wrong(c.vp, 426, c.h, wide_px), 0) << "the wide surface held";
        for (int y = 0; y < 512; ++y) VK_BACKEND.wide_clear(0, y, 1, band(y));
        VK_BACKEND.wide_clear_margins(0, 0, 512, 0, 3);
    }
    vkr::g_ctx.pp_failed = 0;
}

// The newest performance record's counter, -1 when there is none.
long newest(const char* counter)
{
    char json[1024];
    vk_perf_json(json, sizeof json, 1);
    const std::string key = std::string("\"") + counter + "\":";
    const char* at = std::strstr(json, key.c_str());
    return at ? std::strtol(at + key.size(), nullptr, 10) : -1;
}

// A CPU picture without pixels or without a size is a blank frame; one a
// single pixel wide or high is still a picture. A picture that changes size
// in one direction only gets an image and a staging buffer of its new size
// (the validation run checks every copy into them).
TEST_F(VkPresentWindow, ACpuPictureOfAnotherSizeGetsItsOwnImageAndAnEmptyOneIsBlank)
{
    std::vector<uint32_t> pic(200 * 240);
    const struct {
        int w, h;
        uint32_t rgb;
    } sizes[] = {{100, 240, 0xF80000}, {200, 240, 0x00F800}, {200, 120, 0x0000F8}, {1, 120, 0xF8F800},
                 {1, 1, 0x00F8F8}, {200, 1, 0xF800F8}, {200, 240, 0xF8F8F8}};
    const auto staging_buffers = [] {
        return std::count_if(std::begin(vkr::g_ctx.staging), std::end(vkr::g_ctx.staging),
                             [](const vkr::StagingEntry& e) { return e.buf != VK_NULL_HANDLE; });
    };
    long kept = -1;
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h);
        std::fill(pic.begin(), pic.end(), 0xFF000000u | s.rgb);
        vk_renderer_present_cpu(pic.data(), s.w, s.h, 0, 1);
        settle(320, 240, s.rgb);
        EXPECT_EQ(pixels_->at(320, 240), s.rgb);
        EXPECT_EQ(pixels_->at(0, 240), s.rgb) << "across the whole width";
        EXPECT_EQ(vk_renderer_present_hold_last(), 1) << "still in flight when the next size replaces its image";
        if (&s == &sizes[1]) kept = staging_buffers();  // after the first frame's own buffers are given back
        if (kept >= 0) {
            EXPECT_EQ(staging_buffers(), kept) << "the last size's staging buffer was given back";
        }
    }
    EXPECT_EQ(pixels_->at(320, 0), 0xF8F8F8u);

    const struct {
        const char* what;
        int w, h;
        const uint32_t* px;
    } empty[] = {{"no width", 0, 240, pic.data()}, {"no height", 200, 0, pic.data()},
                 {"a negative width", -1, 240, pic.data()}, {"a negative height", 200, -1, pic.data()},
                 {"no pixels", 200, 240, nullptr}};
    for (const auto& e : empty) {
        SCOPED_TRACE(e.what);
        vk_renderer_present_cpu(pic.data(), 200, 240, 0, 1);
        settle(320, 240, 0xF8F8F8);
        const long before = last_frame();
        vk_renderer_present_cpu(e.px, e.w, e.h, 0, 1);
        settle(320, 240, kBlack);
        EXPECT_EQ(pixels_->at(320, 240), kBlack);
        EXPECT_EQ(last_frame(), before + 1) << "a blank frame is a frame";
        EXPECT_EQ(vk_renderer_present_hold_last(), 0) << "and nothing is held after it";
    }

    // Drawing still in a batch belongs to the frame that shows the CPU picture, or the blank one.
    gp0({0x20FF0000, xy(10, 10), xy(20, 10), xy(10, 20)});
    vk_renderer_present_cpu(pic.data(), 200, 240, 0, 1);
    EXPECT_EQ(newest("geo"), 1);
    gp0({0x20FF0000, xy(10, 10), xy(20, 10), xy(10, 20)});
    vk_renderer_present_blank();
    EXPECT_EQ(newest("geo"), 1);

    // The one staging buffer is rewritten by the next picture: the frame that read it has finished first.
    static std::vector<char> calls;
    static PFN_vkQueuePresentKHR real_present;
    static PFN_vkQueueWaitIdle real_wait_idle;
    real_present = p_vkQueuePresentKHR, real_wait_idle = p_vkQueueWaitIdle;
    p_vkQueuePresentKHR = [](VkQueue q, const VkPresentInfoKHR* pi) {
        calls.push_back('p');
        return real_present(q, pi);
    };
    p_vkQueueWaitIdle = [](VkQueue q) {
        calls.push_back('w');
        return real_wait_idle(q);
    };
    vk_renderer_present_cpu(pic.data(), 200, 240, 0, 1);
    p_vkQueuePresentKHR = real_present, p_vkQueueWaitIdle = real_wait_idle;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), 'w');
    EXPECT_NE(std::find(calls.begin(), calls.end(), 'p'), calls.end());
}

PFN_vkCreateBuffer g_real_create_buffer;
PFN_vkCreateImage g_real_create_image;
int g_refuse_buffer = 0, g_refuse_image = 0;
VKAPI_ATTR VkResult VKAPI_CALL create_buffer_stub(VkDevice d, const VkBufferCreateInfo* ci,
                                                  const VkAllocationCallbacks* a, VkBuffer* out)
{
    return g_refuse_buffer > 0 && g_refuse_buffer-- ? VK_ERROR_OUT_OF_DEVICE_MEMORY : g_real_create_buffer(d, ci, a, out);
}
VKAPI_ATTR VkResult VKAPI_CALL create_image_stub(VkDevice d, const VkImageCreateInfo* ci,
                                                 const VkAllocationCallbacks* a, VkImage* out)
{
    return g_refuse_image > 0 && g_refuse_image-- ? VK_ERROR_OUT_OF_DEVICE_MEMORY : g_real_create_image(d, ci, a, out);
}

// A CPU picture of a new size whose staging buffer or image cannot be made is
// a blank frame with nothing held; the next picture gets both afresh.
TEST_F(VkPresentWindow, ACpuPictureWithoutItsBuffersIsABlankFrame)
{
    g_real_create_buffer = p_vkCreateBuffer, g_real_create_image = p_vkCreateImage;
    p_vkCreateBuffer = create_buffer_stub, p_vkCreateImage = create_image_stub;
    struct Restore {
        ~Restore()
        {
            p_vkCreateBuffer = g_real_create_buffer, p_vkCreateImage = g_real_create_image;
            g_refuse_buffer = g_refuse_image = 0;
        }
    } restore;
    std::vector<uint32_t> pic(640 * 480, 0xFF00F800u);
    int w = 620;  // every picture a size of its own, larger than any staging buffer kept for uploads
    for (int* refuse : {&g_refuse_buffer, &g_refuse_image, &g_refuse_buffer}) {
        SCOPED_TRACE(refuse == &g_refuse_image ? "no image" : "no staging buffer");
        vk_renderer_present_cpu(pic.data(), w++, 480, 0, 1);
        settle(320, 240, 0x00F800);
        ASSERT_EQ(pixels_->at(320, 240), 0x00F800u);
        *refuse = 1;
        const long before = last_frame();
        vk_renderer_present_cpu(pic.data(), w++, 480, 0, 1);
        EXPECT_EQ(*refuse, 0) << "the allocation was not reached";
        settle(320, 240, kBlack);
        EXPECT_EQ(pixels_->at(320, 240), kBlack);
        EXPECT_EQ(last_frame(), before + 1) << "a blank frame in its place";
        EXPECT_EQ(vk_renderer_present_hold_last(), 0);
    }
    vk_renderer_present_cpu(pic.data(), w, 480, 0, 1);
    settle(320, 240, 0x00F800);
    EXPECT_EQ(pixels_->at(320, 240), 0x00F800u);
}

PFN_vkCreateImageView g_real_create_view;
PFN_vkCreateFramebuffer g_real_create_fb;
int g_refuse_view = 0, g_refuse_fb = 0, g_views_made = 0, g_refused_image = -1;
int swap_index(VkImage img)
{
    const auto* at = std::find(std::begin(vkr::g_ctx.sc_images), std::end(vkr::g_ctx.sc_images), img);
    return at == std::end(vkr::g_ctx.sc_images) ? -1 : int(at - std::begin(vkr::g_ctx.sc_images));
}
// A refused creation leaves a stale handle behind, as a driver may: the
// caller has to forget it.
VKAPI_ATTR VkResult VKAPI_CALL create_view_stub(VkDevice d, const VkImageViewCreateInfo* ci,
                                                const VkAllocationCallbacks* a, VkImageView* out)
{
    if (swap_index(ci->image) < 0) return g_real_create_view(d, ci, a, out);
    if (g_refuse_view > 0 && g_refuse_view--) {
        g_refused_image = swap_index(ci->image);
        *out = reinterpret_cast<VkImageView>(uintptr_t(0xDEAD0));
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    ++g_views_made;
    return g_real_create_view(d, ci, a, out);
}
VKAPI_ATTR VkResult VKAPI_CALL create_fb_stub(VkDevice d, const VkFramebufferCreateInfo* ci,
                                              const VkAllocationCallbacks* a, VkFramebuffer* out)
{
    if (g_refuse_fb > 0 && g_refuse_fb--) {
        const auto* view = std::find(std::begin(vkr::g_ctx.pp_views), std::end(vkr::g_ctx.pp_views), ci->pAttachments[0]);
        g_refused_image = int(view - std::begin(vkr::g_ctx.pp_views));
        *out = reinterpret_cast<VkFramebuffer>(uintptr_t(0xDEAD0));
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return g_real_create_fb(d, ci, a, out);
}

// A swapchain image whose view or framebuffer cannot be made shows its frame
// through the blit; a later frame on that image makes what is missing (a view
// made before a refused framebuffer is kept for it) and goes through the
// present pass again.
TEST_F(VkPresentWindow, AnImageWithoutItsFramebufferIsShownThroughTheBlit)
{
    struct Restore {
        ~Restore()
        {
            p_vkCreateImageView = g_real_create_view, p_vkCreateFramebuffer = g_real_create_fb;
            g_refuse_view = g_refuse_fb = 0;
        }
    } restore;
    const auto count = [](const auto& handles) {
        return std::count_if(std::begin(handles), std::end(handles), [](auto h) { return h != VK_NULL_HANDLE; });
    };
    for (int* refuse : {&g_refuse_view, &g_refuse_fb}) {
        SCOPED_TRACE(refuse == &g_refuse_view ? "no view" : "no framebuffer");
        vk_renderer_shutdown();
        power_on(2);
        ASSERT_EQ(vk_renderer_init_context(window_), 1);
        // The context loads its entry points afresh.
        g_real_create_view = p_vkCreateImageView, g_real_create_fb = p_vkCreateFramebuffer;
        p_vkCreateImageView = create_view_stub, p_vkCreateFramebuffer = create_fb_stub;
        g_views_made = 0;
        g_refused_image = -1;
        // 64 columns left of VRAM: the present pass shows VRAM's first column
        // there (its sampling is clamped), the blit leaves them black.
        fill(0, 0, 320, 240, 0x0000FF);
        *refuse = 1;
        EXPECT_EQ(vk_renderer_present_vram(-64, 0, 320, 240, 0, 1), 1);
        EXPECT_EQ(*refuse, 0) << "the creation was not reached";
        settle(320, 240, kRed);
        EXPECT_EQ(pixels_->at(320, 240), kRed);
        EXPECT_EQ(pixels_->at(60, 240), kBlack) << "through the blit";
        EXPECT_EQ(vkr::g_ctx.pp_failed, 0) << "the present pass is still used for the next frames";
        EXPECT_EQ(count(vkr::g_ctx.pp_fbs), 0);
        EXPECT_EQ(count(vkr::g_ctx.pp_views), refuse == &g_refuse_fb ? 1 : 0);
        // Frames until the refused image is used again: it gets its view and framebuffer then.
        ASSERT_GE(g_refused_image, 0);
        const int images = int(vkr::g_ctx.sc_count);
        for (int i = 0; !vkr::g_ctx.pp_fbs[g_refused_image] && i < 4 * images; ++i) {
            fill(0, 0, 320, 240, i & 1 ? 0x0000FF : 0xFF0000);
            EXPECT_EQ(vk_renderer_present_vram(-64, 0, 320, 240, 0, 1), 1);
            settle(60, 240, i & 1 ? kRed : kBlue);
            EXPECT_EQ(pixels_->at(60, 240), i & 1 ? kRed : kBlue) << "through the present pass, frame " << i;
        }
        EXPECT_NE(vkr::g_ctx.pp_fbs[g_refused_image], VK_NULL_HANDLE);
        EXPECT_EQ(count(vkr::g_ctx.pp_fbs), count(vkr::g_ctx.pp_views));
        EXPECT_EQ(g_views_made, count(vkr::g_ctx.pp_views)) << "one view for each image";
    }
}

// A held copy last shown through the blit (the swapchain image had no
// framebuffer) goes back to shader reads when a later frame shows it through
// the present pass.
TEST_F(VkPresentWindow, AHeldCopyShownThroughTheBlitIsReadByThePassAgain)
{
    struct Restore {
        ~Restore()
        {
            p_vkCreateFramebuffer = g_real_create_fb;
            g_refuse_fb = 0;
        }
    } restore;
    vk_renderer_shutdown();
    power_on(2);
    ASSERT_EQ(vk_renderer_init_context(window_), 1);
    g_real_create_fb = p_vkCreateFramebuffer;
    p_vkCreateFramebuffer = create_fb_stub;
    g_refused_image = -1;
    // The first frame's image gets no framebuffer, and neither does the held
    // frame after it on the same image.
    fill(0, 0, 320, 240, 0x0000FF);
    g_refuse_fb = 1;
    ASSERT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
    ASSERT_EQ(g_refuse_fb, 0);
    ASSERT_EQ(vkr::g_ctx.hold_kind, 1);
    const int image = g_refused_image;
    g_refuse_fb = 1;
    for (int i = 0; g_refuse_fb && i < 8; ++i) ASSERT_EQ(vk_renderer_present_hold_last(), 1);
    ASSERT_EQ(g_refuse_fb, 0) << "the image without its framebuffer did not come up again";
    ASSERT_EQ(g_refused_image, image);
    EXPECT_EQ(vkr::g_ctx.hold_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL) << "read by the blit";
    settle(320, 240, kRed);
    EXPECT_EQ(pixels_->at(320, 240), kRed);
    ASSERT_EQ(vk_renderer_present_hold_last(), 1);
    EXPECT_EQ(vkr::g_ctx.hold_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) << "read by the present pass";
    settle(320, 240, kRed);
    EXPECT_EQ(pixels_->at(320, 240), kRed);
}

PFN_vkAllocateMemory g_real_alloc;
PFN_vkDestroyImage g_real_destroy_image;
PFN_vkQueueWaitIdle g_real_queue_idle;
int g_refuse_alloc = 0;
std::vector<char> g_hold_calls;
VKAPI_ATTR VkResult VKAPI_CALL alloc_stub(VkDevice d, const VkMemoryAllocateInfo* ai, const VkAllocationCallbacks* a,
                                          VkDeviceMemory* out)
{
    return g_refuse_alloc > 0 && g_refuse_alloc-- ? VK_ERROR_OUT_OF_DEVICE_MEMORY : g_real_alloc(d, ai, a, out);
}
VKAPI_ATTR void VKAPI_CALL destroy_image_stub(VkDevice d, VkImage img, const VkAllocationCallbacks* a)
{
    if (img == vkr::g_ctx.hold_img) g_hold_calls.push_back('d');
    g_real_destroy_image(d, img, a);
}
VKAPI_ATTR VkResult VKAPI_CALL queue_idle_stub(VkQueue q)
{
    g_hold_calls.push_back('w');
    return g_real_queue_idle(q);
}

// A held copy whose image cannot be made (no image, or no memory for it) holds
// nothing and keeps no half-made image: the frame is still shown, and the next
// present of that size makes the image and holds again. The old copy is given
// up only once the frame that may still show it has finished.
TEST_F(VkPresentWindow, AHeldCopyWithoutItsImageHoldsNothing)
{
    g_real_create_image = p_vkCreateImage, g_real_alloc = p_vkAllocateMemory;
    g_real_destroy_image = p_vkDestroyImage, g_real_queue_idle = p_vkQueueWaitIdle;
    p_vkCreateImage = create_image_stub, p_vkAllocateMemory = alloc_stub;
    p_vkDestroyImage = destroy_image_stub, p_vkQueueWaitIdle = queue_idle_stub;
    struct Restore {
        ~Restore()
        {
            p_vkCreateImage = g_real_create_image, p_vkAllocateMemory = g_real_alloc;
            p_vkDestroyImage = g_real_destroy_image, p_vkQueueWaitIdle = g_real_queue_idle;
            g_refuse_image = g_refuse_alloc = 0;
        }
    } restore;
    int size = 256;
    for (int* refuse : {&g_refuse_image, &g_refuse_alloc}) {
        SCOPED_TRACE(refuse == &g_refuse_image ? "no image" : "no memory");
        // Both pictures drawn first: the present that changes the size has no uploads to wait for.
        fill(512, 0, 320, 240, 0x0000FF);
        fill(0, 0, size, 224, 0xFF0000);
        EXPECT_EQ(vk_renderer_present_vram(512, 0, 320, 240, 0, 1), 1);
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        settle(320, 240, kRed);
        g_hold_calls.clear();
        *refuse = 1;
        EXPECT_EQ(vk_renderer_present_vram(0, 0, size, 224, 0, 1), 1);
        EXPECT_EQ(*refuse, 0) << "the held image was not made afresh";
        ASSERT_NE(std::find(g_hold_calls.begin(), g_hold_calls.end(), 'd'), g_hold_calls.end());
        EXPECT_EQ(g_hold_calls.front(), 'w') << "the queue is idle before the old copy is destroyed";
        settle(320, 240, kBlue);
        EXPECT_EQ(pixels_->at(320, 240), kBlue) << "the frame is shown";
        EXPECT_EQ(vkr::g_ctx.hold_img, VK_NULL_HANDLE);
        EXPECT_EQ(vkr::g_ctx.hold_mem, VK_NULL_HANDLE);
        EXPECT_EQ(vk_renderer_present_hold_last(), 0) << "nothing held, not the copy of the size before";
        EXPECT_EQ(vk_renderer_present_vram(0, 0, size, 224, 0, 1), 1);
        fill(0, 0, size, 224, 0x00FF00);
        EXPECT_EQ(vk_renderer_present_hold_last(), 1);
        settle(320, 240, kBlue);
        EXPECT_EQ(pixels_->at(320, 240), kBlue) << "held";
        EXPECT_EQ(pixels_->at(5, 5), kBlue);
        size -= 16;
    }
}

// Faults injected into the frame's Vulkan calls, one per frame: one the stub
// makes fail.
enum class Fault {
    None, Wait, OutOfDate, Lost, Suboptimal, IndexPastImages, ResetCb, Begin, Submit, SubmitAndRelease,
    PresentOutOfDate, PresentSuboptimal
};
Fault g_fault = Fault::None;
int g_swapchains_made = 0, g_swapchain_refusals = 0, g_present_ok = -1, g_releases = 0;
PFN_vkWaitForFences g_real_wait;
PFN_vkAcquireNextImageKHR g_real_acquire;
PFN_vkResetCommandBuffer g_real_reset_cb;
PFN_vkBeginCommandBuffer g_real_begin;
PFN_vkQueueSubmit g_real_submit;
PFN_vkQueuePresentKHR g_real_present;
PFN_vkCreateSwapchainKHR g_real_create_swapchain;
bool take(Fault f) { return g_fault == f ? (g_fault = Fault::None, true) : false; }
bool frame_fence(const VkFence* f) { return *f == vkr::g_ctx.fence[0] || *f == vkr::g_ctx.fence[1]; }
bool frame_cb(VkCommandBuffer cb) { return cb == vkr::g_ctx.cmd[0] || cb == vkr::g_ctx.cmd[1]; }

VKAPI_ATTR VkResult VKAPI_CALL wait_stub(VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t t)
{
    if (n != 1 || !frame_fence(f)) return g_real_wait(d, n, f, all, t);
    if (take(Fault::Wait)) return VK_ERROR_DEVICE_LOST;
    return g_real_wait(d, n, f, all, 10'000'000'000ull);  // a fence nothing signals shows as a lost frame, not a hang
}
VKAPI_ATTR VkResult VKAPI_CALL acquire_stub(VkDevice d, VkSwapchainKHR sc, uint64_t t, VkSemaphore s, VkFence f,
                                            uint32_t* index)
{
    if (take(Fault::OutOfDate)) return VK_ERROR_OUT_OF_DATE_KHR;
    if (take(Fault::Lost)) return VK_ERROR_SURFACE_LOST_KHR;
    const VkResult r = g_real_acquire(d, sc, t, s, f, index);
    if (take(Fault::IndexPastImages)) *index = vkr::g_ctx.sc_count;
    return take(Fault::Suboptimal) ? VK_SUBOPTIMAL_KHR : r;
}
VKAPI_ATTR VkResult VKAPI_CALL reset_cb_stub(VkCommandBuffer cb, VkCommandBufferResetFlags fl)
{
    return frame_cb(cb) && take(Fault::ResetCb) ? VK_ERROR_OUT_OF_DEVICE_MEMORY : g_real_reset_cb(cb, fl);
}
VKAPI_ATTR VkResult VKAPI_CALL begin_stub(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi)
{
    return frame_cb(cb) && take(Fault::Begin) ? VK_ERROR_OUT_OF_HOST_MEMORY : g_real_begin(cb, bi);
}
VKAPI_ATTR VkResult VKAPI_CALL submit_stub(VkQueue q, uint32_t n, const VkSubmitInfo* si, VkFence f)
{
    // Only submissions that wait on the acquire semaphore: the frame's own and
    // the empty one that releases its slot after a failure.
    static int fail_release = 0;
    if (n == 1 && si->waitSemaphoreCount == 1) {
        if (si->signalSemaphoreCount == 0) ++g_releases;
        if (si->signalSemaphoreCount == 0 && fail_release > 0) {
            --fail_release;
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        if (si->signalSemaphoreCount == 1 && take(Fault::SubmitAndRelease)) {
            fail_release = 1;
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        if (si->signalSemaphoreCount == 1 && take(Fault::Submit)) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return g_real_submit(q, n, si, f);
}
VKAPI_ATTR VkResult VKAPI_CALL present_stub(VkQueue q, const VkPresentInfoKHR* pi)
{
    const VkResult r = g_real_present(q, pi);
    if (take(Fault::PresentSuboptimal)) return VK_SUBOPTIMAL_KHR;
    return take(Fault::PresentOutOfDate) ? VK_ERROR_OUT_OF_DATE_KHR : r;
}
PFN_vkCreateSemaphore g_real_create_semaphore;
bool g_refuse_semaphore = false;
VKAPI_ATTR VkResult VKAPI_CALL create_semaphore_stub(VkDevice d, const VkSemaphoreCreateInfo* ci,
                                                     const VkAllocationCallbacks* a, VkSemaphore* out)
{
    if (g_refuse_semaphore) {
        g_refuse_semaphore = false;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return g_real_create_semaphore(d, ci, a, out);
}
PFN_vkCreateFence g_real_create_fence;
bool g_refuse_fence = false;
VKAPI_ATTR VkResult VKAPI_CALL create_fence_stub(VkDevice d, const VkFenceCreateInfo* ci,
                                                 const VkAllocationCallbacks* a, VkFence* out)
{
    if (g_refuse_fence) {
        g_refuse_fence = false;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return g_real_create_fence(d, ci, a, out);
}
VKAPI_ATTR VkResult VKAPI_CALL create_swapchain_stub(VkDevice d, const VkSwapchainCreateInfoKHR* ci,
                                                     const VkAllocationCallbacks* a, VkSwapchainKHR* sc)
{
    if (g_swapchain_refusals > 0) {
        --g_swapchain_refusals;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    ++g_swapchains_made;
    return g_real_create_swapchain(d, ci, a, sc);
}

// A frame whose wait, acquisition, command buffer or submission fails is not
// shown and leaves no record; a failure that may have left the swapchain or
// the slot in an unknown state rebuilds the swapchain; either way the next
// frame is shown. A lost swapchain is made again at the next frame.
TEST_F(VkPresentWindow, AFrameThatFailsToStartOrSubmitIsDroppedAndTheNextOneShows)
{
    g_real_wait = p_vkWaitForFences, g_real_acquire = p_vkAcquireNextImageKHR;
    g_real_reset_cb = p_vkResetCommandBuffer, g_real_begin = p_vkBeginCommandBuffer;
    g_real_submit = p_vkQueueSubmit, g_real_present = p_vkQueuePresentKHR;
    g_real_create_swapchain = p_vkCreateSwapchainKHR;
    p_vkWaitForFences = wait_stub, p_vkAcquireNextImageKHR = acquire_stub;
    p_vkResetCommandBuffer = reset_cb_stub, p_vkBeginCommandBuffer = begin_stub;
    p_vkQueueSubmit = submit_stub, p_vkQueuePresentKHR = present_stub;
    p_vkCreateSwapchainKHR = create_swapchain_stub;
    struct Restore {
        ~Restore()
        {
            p_vkWaitForFences = g_real_wait, p_vkAcquireNextImageKHR = g_real_acquire;
            p_vkResetCommandBuffer = g_real_reset_cb, p_vkBeginCommandBuffer = g_real_begin;
            p_vkQueueSubmit = g_real_submit, p_vkQueuePresentKHR = g_real_present;
            p_vkCreateSwapchainKHR = g_real_create_swapchain;
            g_fault = Fault::None;
            g_swapchain_refusals = 0;
        }
    } restore;
    VkHostHooks hooks{};
    hooks.telemetry_present = [](int ok) { g_present_ok = ok; };
    vk_renderer_set_host_hooks(&hooks);
    struct Case {
        const char* name;
        Fault fault;
        int refusals;  // swapchain creations refused after the fault
        bool shown;    // the faulty frame itself is shown
        int rebuilds;  // swapchains made by the faulty frame
        int present_ok;
        int releases;  // empty submissions that hand the slot's semaphore and fence back
    } cases[] = {
        {"the fence wait fails", Fault::Wait, 0, false, 0, -1, 0},
        {"out of date", Fault::OutOfDate, 0, false, 1, -1, 0},
        {"another acquisition error", Fault::Lost, 0, false, 0, -1, 0},
        {"suboptimal", Fault::Suboptimal, 0, true, 0, 1, 0},
        {"an image past the kept handles", Fault::IndexPastImages, 0, false, 1, -1, 1},
        {"the command buffer reset fails", Fault::ResetCb, 0, false, 1, -1, 1},
        {"the command buffer begin fails", Fault::Begin, 0, false, 1, -1, 1},
        {"the submission fails", Fault::Submit, 0, false, 1, -1, 1},
        {"the submission and the slot's release fail", Fault::SubmitAndRelease, 0, false, 1, -1, 1},
        {"the present reports out of date", Fault::PresentOutOfDate, 0, true, 0, 0, 0},
        {"the present reports suboptimal", Fault::PresentSuboptimal, 0, true, 0, 1, 0},
        {"out of date, the swapchain lost", Fault::OutOfDate, 1, false, 0, -1, 0},
    };
    const uint32_t colours[2][2] = {{0x0000FF, kRed}, {0x00FF00, kGreen}};  // guest BGR, window RGB
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = last_frame();
        const int made = g_swapchains_made;
        g_present_ok = -1;
        g_releases = 0;
        g_fault = c.fault;
        g_swapchain_refusals = c.refusals;
        fill(0, 0, 320, 240, colours[k][0]);
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
        EXPECT_EQ(g_fault, Fault::None) << "the fault was not reached";
        EXPECT_EQ(last_frame(), before + (c.shown ? 1 : 0));
        EXPECT_EQ(g_swapchains_made - made, c.rebuilds);
        EXPECT_EQ(g_present_ok, c.present_ok);
        EXPECT_EQ(g_releases, c.releases);
        if (c.shown) {
            settle(320, 240, colours[k][1]);
            EXPECT_EQ(pixels_->at(320, 240), colours[k][1]);
            k ^= 1;
        }
        if (c.refusals) {
            EXPECT_EQ(vkr::g_ctx.swapchain, VK_NULL_HANDLE);
            EXPECT_EQ(g_swapchain_refusals, 0);
        }
        // The next frame is shown: a lost swapchain is made again first.
        const long next = last_frame();
        fill(0, 0, 320, 240, colours[k][0]);
        EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
        settle(320, 240, colours[k][1]);
        EXPECT_EQ(pixels_->at(320, 240), colours[k][1]) << "the next frame";
        EXPECT_EQ(last_frame(), next + 1);
        EXPECT_EQ(g_present_ok, 1);
        EXPECT_NE(vkr::g_ctx.swapchain, VK_NULL_HANDLE);
        k ^= 1;
    }
    // A lost swapchain that cannot be made again leaves the frame unshown.
    g_fault = Fault::OutOfDate;
    g_swapchain_refusals = 2;
    vk_renderer_present_blank();
    const long before = last_frame();
    vk_renderer_present_blank();
    EXPECT_EQ(g_swapchain_refusals, 0);
    EXPECT_EQ(last_frame(), before);
    vk_renderer_present_blank();
    EXPECT_EQ(last_frame(), before + 1);

    // A held picture whose frame cannot start is dropped and still counts as
    // handled: the pause menu then shows no blank frame in its place.
    fill(0, 0, 320, 240, 0x0000FF);
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
    const long held = last_frame();
    g_fault = Fault::Wait;
    EXPECT_EQ(vk_renderer_present_hold_last(), 1);
    EXPECT_EQ(g_fault, Fault::None) << "the fault was not reached";
    EXPECT_EQ(last_frame(), held);
    EXPECT_EQ(vk_renderer_present_hold_last(), 1);
    EXPECT_EQ(last_frame(), held + 1);

    // A held CPU picture goes with its image: when a picture of another size
    // cannot start its frame, there is nothing left to show again.
    std::vector<uint32_t> pic(64 * 240, 0xFFFF0000u);
    vk_renderer_present_cpu(pic.data(), 64, 240, 0, 1);
    g_fault = Fault::Lost;
    vk_renderer_present_cpu(pic.data(), 32, 240, 0, 1);
    EXPECT_EQ(g_fault, Fault::None) << "the fault was not reached";
    EXPECT_EQ(vk_renderer_present_hold_last(), 0);

    // A wide frame that cannot start is handled too: the host must not present VRAM in its place.
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    VK_BACKEND.wide_clear(0, 0, 240, 0x001F);
    const long wide = last_frame();
    g_fault = Fault::Wait;
    EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 1);
    EXPECT_EQ(g_fault, Fault::None) << "the fault was not reached";
    EXPECT_EQ(last_frame(), wide);

    // A slot that cannot be made afresh leaves the context unusable: presents then answer 0.
    g_real_create_semaphore = p_vkCreateSemaphore;
    p_vkCreateSemaphore = create_semaphore_stub;
    g_fault = Fault::SubmitAndRelease;
    g_refuse_semaphore = true;
    const uint32_t slot = vkr::g_ctx.frame_idx & 1;
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
    EXPECT_FALSE(g_refuse_semaphore);
    EXPECT_EQ(vkr::g_ctx.sem_acquire[slot], VK_NULL_HANDLE) << "the destroyed semaphore is forgotten";
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 0);
    EXPECT_EQ(vk_renderer_present_hold_last(), 0) << "the picture held before is not shown again";
    p_vkCreateSemaphore = g_real_create_semaphore;
}

// The same when the slot's fence cannot be made afresh: the destroyed handles
// are forgotten, so that closing the context does not destroy them again.
TEST_F(VkPresentWindow, ASlotWithoutAFreshFenceLeavesTheContextUnusable)
{
    g_real_submit = p_vkQueueSubmit, g_real_create_fence = p_vkCreateFence;
    p_vkQueueSubmit = submit_stub, p_vkCreateFence = create_fence_stub;
    struct Restore {
        ~Restore()
        {
            p_vkQueueSubmit = g_real_submit, p_vkCreateFence = g_real_create_fence;
            g_fault = Fault::None;
            g_refuse_fence = false;
        }
    } restore;
    fill(0, 0, 320, 240, 0x0000FF);
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
    g_fault = Fault::SubmitAndRelease;
    g_refuse_fence = true;
    const uint32_t slot = vkr::g_ctx.frame_idx & 1;
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 1);
    EXPECT_EQ(g_fault, Fault::None) << "the fault was not reached";
    EXPECT_FALSE(g_refuse_fence);
    EXPECT_EQ(vkr::g_ctx.fence[slot], VK_NULL_HANDLE);
    EXPECT_EQ(vkr::g_ctx.sem_acquire[slot], VK_NULL_HANDLE);
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 1), 0);
    EXPECT_EQ(vk_renderer_present_hold_last(), 0);
    EXPECT_EQ(vk_renderer_ready(), 0) << "the render targets still exist, the context does not count";
}

}  // namespace
