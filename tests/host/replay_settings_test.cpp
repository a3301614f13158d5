// A replay's settings text: known keys applied, unknown ones and values out
// of range listed as differences, the running values kept for those.
#include <gtest/gtest.h>

#include "host/replay_host.h"
#include "present/fast_loading.h"
#include "present/mod_hooks.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/sio/sio.h"

#include <string>

namespace {

TEST(ReplaySettings, OutOfRangeValuesAreDifferencesNotApplied)
{
    cdrom_set_speed(2);
    cdrom_set_game_speed(1);
    g_turbo_load_wall_multiplier = 3;
    char diff[512];
    replay_settings_apply_text("cd_speed=4\nturbo_load_wall=5\nfoo=1\nno equals here\n", diff, sizeof diff);
    EXPECT_STREQ(diff, "foo");
    EXPECT_EQ(cdrom_get_speed(), 4);
    EXPECT_EQ(g_turbo_load_wall_multiplier, 5);

    replay_settings_apply_text("cd_speed=-7\ncd_game_speed=100000\nturbo_load_wall=2147483647\ncd_instant_rate=99999\n"
                               "low_ram_stores=some\n",
                               diff, sizeof diff);
    EXPECT_STREQ(diff, "cd_speed, cd_game_speed, turbo_load_wall, cd_instant_rate, low_ram_stores");
    EXPECT_EQ(cdrom_get_speed(), 4);
    EXPECT_EQ(cdrom_get_game_speed(), 1);
    EXPECT_EQ(g_turbo_load_wall_multiplier, 5);
}

// The captured text names every setting a replay depends on, and applying it
// brings back the values that were changed since.
TEST(ReplaySettings, CapturedTextRestoresTheRunningValues)
{
    char before[4096], after[4096], diff[512];
    replay_host_settings_capture(before, sizeof before);
    for (const char* key : {"cd_speed=", "cd_instant_rate=", "turbo_loads=", "turbo_load_wall=", "p1_connected=",
                            "p1_config_capable=", "mods=", "cd_game_speed=", "auto_skip_fmv=", "idle_skip=",
                            "p1_analog=", "p2_connected=", "p2_config_capable=", "p2_analog=",
                            "game_entry_low_ram=kept\n", "low_ram_stores=all\n"})
        EXPECT_NE(("\n" + std::string(before)).find(std::string("\n") + key), std::string::npos) << key << "\n" << before;

    cdrom_set_speed(cdrom_get_speed() + 1);
    g_turbo_load_wall_multiplier += 1;
    sio_set_pad_connected(0, !sio_get_pad_connected(0));
    sio_set_pad_config_capable(0, !sio_get_pad_config_capable(0));
    sio_set_pad_connected(1, !sio_get_pad_connected(1));
    sio_set_pad_config_capable(1, !sio_get_pad_config_capable(1));
    const int32_t skip = g_mod_host.auto_skip_fmv;
    g_mod_host.auto_skip_fmv = !skip;
    replay_host_settings_capture(after, sizeof after);
    EXPECT_STRNE(after, before);
    EXPECT_NE(std::string(after).find(std::string("\nauto_skip_fmv=") + (skip ? "0" : "1") + "\n"), std::string::npos)
        << "the switch the movie skip reads";
    replay_settings_apply_text(before, diff, sizeof diff);
    EXPECT_STREQ(diff, "");
    EXPECT_EQ(g_mod_host.auto_skip_fmv, skip);
    replay_host_settings_capture(after, sizeof after);
    EXPECT_STREQ(after, before);
}

}  // namespace
