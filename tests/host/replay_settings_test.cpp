// A replay's settings text: known keys applied, unknown ones and values out
// of range listed as differences, the running values kept for those.
#include <gtest/gtest.h>

#include "host/replay_host.h"
#include "present/fast_loading.h"
#include "runtime/devices/cdrom/cdrom.h"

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

}  // namespace
