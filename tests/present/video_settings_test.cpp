// Internal-resolution codes, supersampling texts, the scale rule and the
// live-change bits of the video settings record.
#include <gtest/gtest.h>

#include <string>

#include "config/ir_presets.h"
#include "present/video_settings.h"

namespace {

TEST(VideoSettings, ResolutionTextsParseAndLabel)
{
    const struct {
        const char* text;
        int ok, code;
    } cases[] = {{"720P", 1, 720}, {"4K", 1, 2160}, {"2", 1, 2},   {"8640", 1, 8640}, {"Display", 1, -1},
                 {"1x", 1, -101},  {"native", 1, 1}, {"1", 0, 0},  {"8641", 0, 0},    {"12a", 0, 0},
                 {"", 0, 0}};
    for (const auto& c : cases) {
        int code = 0;
        EXPECT_EQ(psx_ir_parse(c.text, &code), c.ok) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
    EXPECT_STREQ(psx_ir_label_for(-101), "1x (Native)");
    EXPECT_STREQ(psx_ir_label_for(-2), "Auto");
    EXPECT_STREQ(psx_ir_label_for(2160), "4K");
    EXPECT_EQ(psx_ir_label_for(900), nullptr);
    EXPECT_EQ(psx_ir_label_for(0), nullptr);
}

TEST(VideoSettings, SupersampleTexts)
{
    const struct {
        const char* text;
        int milli;
    } cases[] = {{"1.5x", 1500}, {"2", 2000}, {"4.0001", 4000}, {"1.25X", 1250},
                 {"0.9", 0},     {"4.5", 0},  {"1.5 ", 0},      {"x2", 0}, {"101", 0}};
    for (const auto& c : cases) EXPECT_EQ(psx_ss_parse_milli(c.text), c.milli) << '"' << c.text << '"';
}

TEST(VideoSettings, ScaleFromCodeLinesDisplayAndSupersampling)
{
    const struct {
        int code, lines, display, max, ss, match_max, scale;
    } cases[] = {
        {1080, 240, 0, 32, 1000, 0, 5},    // ceil(1080 / 240)
        {1080, 240, 0, 32, 1500, 0, 7},    // ceil(1620 / 240)
        {-104, 480, 0, 32, 1000, 0, 4},    // a multiplier ignores the lines
        {-1, 240, 2160, 32, 1000, 0, 9},   // match display
        {-1, 240, 2160, 4, 1000, 0, 4},    // capped by the renderer's maximum
        {-1, 240, 2160, 32, 1000, 1080, 5},  // capped by the match maximum
        {-2, 240, 2160, 32, 1000, 0, 9},   // automatic counts as match display
        {200, 240, 0, 32, 1000, 0, 1},     // below the reference lines
        {1, 240, 0, 32, 1000, 0, 1},
        {720, 0, 0, 32, 1000, 0, 3},       // no reference lines: 240
    };
    for (const auto& c : cases)
        EXPECT_EQ(psx_resolve_internal_scale_ss_cap(c.code, c.lines, c.display, c.max, c.ss, c.match_max), c.scale)
            << c.code << " " << c.lines << " " << c.display << " " << c.ss;
}

TEST(VideoSettings, LiveChangeAndRestartBits)
{
    PsxHostVideoSettings a{0, 0, 1, 1080, 4, 0, 0, 1000};
    PsxHostVideoSettings b = a;
    EXPECT_EQ(psx_host_video_live_changes(&a, &b), 0);
    b.fullscreen = 1;
    b.frame_generation = 1;
    b.supersample = 1500;
    EXPECT_EQ(psx_host_video_live_changes(&a, &b), 1 | 64 | 128);
    EXPECT_EQ(psx_host_video_restart_bits(&a, &b), 0);
    EXPECT_EQ(psx_host_video_restart_bits_backend(&a, &b, 1), 0);
    EXPECT_EQ(psx_host_video_restart_bits_backend(&a, &b, 0), 2);
    b.renderer = 2;
    b.scale = 2;
    b.present_thread = 1;
    EXPECT_EQ(psx_host_video_restart_bits(&a, &b), 7);
    EXPECT_EQ(psx_host_video_live_changes(nullptr, &b), 0);
    EXPECT_EQ(psx_host_video_restart_bits(&a, nullptr), 0);
}

// Without a renderer that changes scale live, a resolution change keeps the
// applied value and asks for a relaunch.
TEST(VideoSettings, ResolutionChangeWithoutLiveRendererNeedsRelaunch)
{
    video_settings_reset();
    g_video.internal_res = 720;
    g_video.scale = 3;
    PsxHostVideoSettings boot{};
    psx_video_current(&boot);
    EXPECT_EQ(boot.internal_resolution, 720);
    EXPECT_EQ(boot.scale, 3);

    PsxHostVideoSettings wanted = boot;
    wanted.internal_resolution = 1080;
    testing::internal::CaptureStdout();
    EXPECT_EQ(psx_video_apply_live(&wanted), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: internal resolution change needs a relaunch (live change unavailable)\n"),
              std::string::npos);
    EXPECT_EQ(g_video.scale, 3);
    int ir = 0, ss = 0, capable = -1, failed = -1;
    psx_video_resolution_applied(&ir, &ss, &capable, &failed);
    EXPECT_EQ(ir, 720);
    EXPECT_EQ(ss, 1000);
    EXPECT_EQ(capable, 0);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(psx_video_apply_live(nullptr), 0);

    // Choosing dynamic resolution turns it on; a fixed resolution turns it off again.
    testing::internal::CaptureStdout();
    wanted.internal_resolution = -2;
    psx_video_apply_live(&wanted);
    EXPECT_TRUE(g_video.dynres);
    EXPECT_EQ(g_video.internal_res, -2);
    wanted.internal_resolution = 1080;
    psx_video_apply_live(&wanted);
    EXPECT_FALSE(g_video.dynres);
    EXPECT_EQ(g_video.internal_res, 1080);
    testing::internal::GetCapturedStdout();
    video_settings_reset();
}

}  // namespace
