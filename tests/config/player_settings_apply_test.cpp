#include <gtest/gtest.h>

#include "config/host_options.h"
#include "config/player_settings_values.h"

using LumivaneV4::UserSettings;

TEST(PlayerSettingsApply, ExtraSettingsReachTheOptionVariables)
{
    struct Case {
        const char* id;
        const char* text;
        int32_t* variable;
        int32_t expected;
    };
    const Case cases[] = {
        {"video.supersample", "1.25", &g_video_ss_milli, 1250},
        {"video.supersample", "2.0004", &g_video_ss_milli, 2000},
        {"video.supersample", "2.0005", &g_title_ss_milli, 2001},
        {"video.dithering", "fine", &g_video_dithering, 2},
        {"video.dithering", "off", &g_video_dithering, 0},
        {"video.dynamic_resolution_min", "1080P", &g_video_dynres_min, 1080},
        {"video.dynamic_resolution_min", "16x", &g_video_dynres_min, -116},
        {"video.dynamic_resolution_min", "480", &g_video_dynres_min, 480},
        {"video.antialiasing_mode", "fxaa_hq", &g_video_post_aa, 2},
        {"controller.anti_deadzone", "1200", &controller_anti_deadzone, 1200},
    };
    for (const Case& c : cases) {
        UserSettings s;
        s.player_setting_values[c.id] = c.text;
        bool keep = false;
        int buffer = 180;
        LumivaneV4::apply_extra_player_settings(s, keep, buffer);
        EXPECT_EQ(*c.variable, c.expected) << c.id << " = " << c.text;
        EXPECT_EQ(buffer, 180);
    }
    // "auto" is not a valid floor: skipped.
    UserSettings s;
    s.player_setting_values["video.dynamic_resolution_min"] = "auto";
    s.player_setting_values["audio.buffer_ms"] = "64";
    s.player_setting_values["runtime.bios_hle_keep_intro"] = "true";
    s.player_setting_values["controller.select_shortcuts"] = "true";
    s.player_setting_values["runtime.gpu_draw_timing"] = "true";
    g_player_title_select_allowed = 0;
    bool keep = false;
    int buffer = 180;
    LumivaneV4::apply_extra_player_settings(s, keep, buffer);
    EXPECT_EQ(g_video_dynres_min, 480);
    EXPECT_EQ(buffer, 64);
    EXPECT_TRUE(keep);
    EXPECT_EQ(g_title_select_shortcuts, 0);
    EXPECT_EQ(player_setting_render_hooks().gpu_draw_timing(), 1);  // at once, before any session
    g_player_title_select_allowed = 1;
}

TEST(PlayerSettingsApply, BaselineTexts)
{
    g_video_dynres_min = -116;
    g_video_post_aa = 5;
    g_fov_scale = 1.0;
    LumivaneV4::PlayerSettingValues b = LumivaneV4::player_settings_baseline(true, false, false, 180, "/cards");
    EXPECT_EQ(b.size(), 37u);
    EXPECT_EQ(b.at("video.dynamic_resolution_min"), "16x");
    EXPECT_EQ(b.at("video.antialiasing_mode"), "fxaa_hq");
    EXPECT_EQ(b.at("video.fov_scale"), "1");
    EXPECT_EQ(b.at("video.fast_boot"), "true");
    EXPECT_EQ(b.at("memcard.dir"), "/cards");
    g_video_dynres_min = 600;
    EXPECT_EQ(LumivaneV4::player_settings_baseline(false, false, false, 180, {}).at("video.dynamic_resolution_min"),
              "600");
}
