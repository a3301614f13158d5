// A replay's settings text: known keys applied, unknown ones and values out
// of range listed as differences, the running values kept for those.
#include <gtest/gtest.h>

#include "host/replay_host.h"
#include "present/fast_loading.h"
#include "present/mod_hooks.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/sio/sio.h"

#include <string>

namespace {

// The value of one key of a settings text.
std::string value_of(const std::string& text, const std::string& key)
{
    const size_t at = ("\n" + text).find("\n" + key + "=");
    if (at == std::string::npos) return "(missing)";
    const size_t from = at + key.size() + 1;
    return text.substr(from, text.find('\n', from) - from);
}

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

    // Every value the text carries is changed, each by its own setter.
    cdrom_set_speed(cdrom_get_speed() + 1);
    cdrom_set_instant_rate(cdrom_get_instant_rate() == 7 ? 8 : 7);
    g_turbo_loads_enabled = !g_turbo_loads_enabled;
    g_turbo_load_wall_multiplier += 1;
    sio_set_pad_connected(0, !sio_get_pad_connected(0));
    sio_set_pad_config_capable(0, !sio_get_pad_config_capable(0));
    cdrom_set_game_speed(cdrom_get_game_speed() == 3 ? 2 : 3);
    g_idle_skip_enabled = psx_idle_skip_is_enabled() ? 0 : 1;
    sio_set_pad_analog(0, !sio_get_pad_analog(0), 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_connected(1, !sio_get_pad_connected(1));
    sio_set_pad_config_capable(1, !sio_get_pad_config_capable(1));
    const int32_t skip = g_mod_host.auto_skip_fmv;
    g_mod_host.auto_skip_fmv = !skip;
    sio_set_pad_analog(1, !sio_get_pad_analog(1), 0x80, 0x80, 0x80, 0x80);
    replay_host_settings_capture(after, sizeof after);
    EXPECT_NE(std::string(after).find(std::string("\nauto_skip_fmv=") + (skip ? "0" : "1") + "\n"), std::string::npos)
        << "the switch the movie skip reads";
    // (Port 2 holds no pad of its own here: its three values stay 0.)
    for (const char* key : {"cd_speed", "cd_instant_rate", "turbo_loads", "turbo_load_wall", "p1_connected",
                            "p1_config_capable", "cd_game_speed", "auto_skip_fmv", "idle_skip", "p1_analog"})
        EXPECT_NE(value_of(after, key), value_of(before, key)) << key << " was not changed\n" << after;
    replay_settings_apply_text(before, diff, sizeof diff);
    EXPECT_STREQ(diff, "");
    EXPECT_EQ(g_mod_host.auto_skip_fmv, skip);
    replay_host_settings_capture(after, sizeof after);
    EXPECT_STREQ(after, before);
}

}  // namespace
