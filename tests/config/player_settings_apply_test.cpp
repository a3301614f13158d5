/*
 * Checks how the texts a player saves for settings become session values, and how session values
 * become texts again. The first test puts an id and a text into player_setting_values, applies
 * them over session_config_defaults() and reads the field back. The second goes the other way,
 * from a SessionConfig to the map of baseline texts. Applying reports no error, so a skipped text
 * shows up as a field that still holds its default.
 */
#include <gtest/gtest.h>

#include "config/player_settings_values.h"
#include "config/session_settings.h"

using LumivaneV4::SessionConfig;
using LumivaneV4::UserSettings;

TEST(PlayerSettingsApply, ExtraSettingsReachTheSessionConfiguration)
{
    struct Case {
        const char* id;
        const char* text;
        // A pointer to member lets one loop read a different int32_t field for each row; fields of
        // other types are checked by hand after the loop.
        int32_t SessionConfig::* member;
        int32_t expected;
    };
    // supersample is held in thousandths and rounded to the nearest: 2.0004 gives 2000, 2.0005
    // gives 2001. A multiplier such as 16x is held as -(100 + 16) = -116, which keeps it apart
    // from plain line counts.
    const Case cases[] = {
        {"video.supersample", "1.25", &SessionConfig::supersample_milli, 1250},
        {"video.supersample", "2.0004", &SessionConfig::supersample_milli, 2000},
        {"video.supersample", "2.0005", &SessionConfig::supersample_milli, 2001},
        {"video.dithering", "fine", &SessionConfig::dithering, 2},
        {"video.dithering", "off", &SessionConfig::dithering, 0},
        {"video.dynamic_resolution_min", "1080P", &SessionConfig::dynres_min, 1080},
        {"video.dynamic_resolution_min", "16x", &SessionConfig::dynres_min, -116},
        {"video.dynamic_resolution_min", "480", &SessionConfig::dynres_min, 480},
        {"video.dynamic_resolution_min", "auto", &SessionConfig::dynres_min, 720},  // not a floor: skipped
        {"video.antialiasing_mode", "fxaa_hq", &SessionConfig::aa_mode, 2},
        {"controller.anti_deadzone", "1200", &SessionConfig::anti_deadzone, 1200},
        {"audio.buffer_ms", "64", &SessionConfig::audio_buffer_ms, 64},
        {"audio.buffer_ms", "29", &SessionConfig::audio_buffer_ms, 180},  // out of range: skipped
        {"runtime.gpu_draw_timing", "true", &SessionConfig::gpu_draw_timing, 1},
    };
    for (const Case& c : cases) {
        UserSettings s;
        s.player_setting_values[c.id] = c.text;
        // Fresh defaults for each row, so nothing carries over from the row before.
        SessionConfig config = LumivaneV4::session_config_defaults();
        LumivaneV4::apply_extra_player_settings(s, config);
        EXPECT_EQ(config.*c.member, c.expected) << c.id << " = " << c.text;
    }

    // The player may turn the Select shortcuts off, never on against the game.
    UserSettings s;
    s.player_setting_values["controller.select_shortcuts"] = "true";
    s.player_setting_values["video.pgxp_tolerance"] = "0.25";
    s.player_setting_values["runtime.bios_hle_keep_intro"] = "true";
    SessionConfig config = LumivaneV4::session_config_defaults();
    config.select_shortcuts = false;
    LumivaneV4::apply_extra_player_settings(s, config);
    EXPECT_FALSE(config.select_shortcuts);
    EXPECT_FLOAT_EQ(config.pgxp_tolerance, 0.25f);
    EXPECT_TRUE(config.pgxp_tolerance_set);
    EXPECT_TRUE(config.keep_intro);
    s.player_setting_values["controller.select_shortcuts"] = "false";
    config.select_shortcuts = true;
    LumivaneV4::apply_extra_player_settings(s, config);
    EXPECT_FALSE(config.select_shortcuts);
}

TEST(PlayerSettingsApply, BaselineTexts)
{
    SessionConfig config = LumivaneV4::session_config_defaults();
    config.dynres_min = -116;
    config.aa_mode = 5;
    config.fast_boot = true;
    LumivaneV4::PlayerSettingValues b = LumivaneV4::player_settings_baseline(config, "/cards");
    // An exact count: adding or removing a baseline setting means changing this number too.
    EXPECT_EQ(b.size(), 40u);
    EXPECT_EQ(b.at("textures.pack"), "");
    EXPECT_EQ(b.at("textures.replace"), "true");
    EXPECT_EQ(b.at("video.dynamic_resolution_min"), "16x");
    // aa_mode was set to 5, and the text is still fxaa_hq, the word the table above reads as 2.
    EXPECT_EQ(b.at("video.antialiasing_mode"), "fxaa_hq");
    EXPECT_EQ(b.at("video.fov_scale"), "1");
    EXPECT_EQ(b.at("video.fast_boot"), "true");
    EXPECT_EQ(b.at("video.supersample"), "1");
    EXPECT_EQ(b.at("video.texture_window_batching"), "false");
    EXPECT_EQ(b.at("memcard.dir"), "/cards");
    // A positive value is a line count and is written out unchanged.
    config.dynres_min = 600;
    EXPECT_EQ(LumivaneV4::player_settings_baseline(config, {}).at("video.dynamic_resolution_min"), "600");
}
