// A session start takes back what the mods of the session before it set in the
// widescreen layer: their scene callbacks may belong to plugins no longer
// loaded, and their switches are theirs, not the game's.
#include <string>

#include <gtest/gtest.h>

#include "config/game_config.h"
#include "host/session.h"
#include "host/session_shutdown.h"
#include "host/session_start.h"
#include "host/session_widescreen.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/machine/machine.h"

namespace {

int s_native = 0, s_world = 0, s_retained = 0;
int32_t native_scene() { return ++s_native, 0; }
int32_t world_scene() { return ++s_world, 0; }
int32_t retained_scene() { return ++s_retained, 0; }

TEST(SessionStart, AModsWidescreenCallbacksAndSwitchesEndWithItsSession)
{
    const std::string disc = std::string(DEMO_DIR) + "/demo.cue";
    machine_devices_init(disc.c_str());
    ASSERT_EQ(cdrom_has_disc(), 1);
    LumivaneV4::GameConfig config;
    config.ws_auto_ui_size = 1;  // the game sizes its UI proportionally
    host::widescreen_apply_game_description(config);
    gpu_ws_configure(16, 9, 0, 0, 2);

    // What a mod of the last session left.
    gpu_ws_set_auto_ui_proportional(0);
    gpu_ws_set_native_scene_predicate(native_scene);
    psx_mod_set_world_scene_predicate(world_scene);
    psx_mod_set_retained_scene_predicate(retained_scene);
    psx_mod_set_native_wide_projection_correction(1);
    gpu_ws_set_adaptive_backdrop_preload(1);
    gpu_ws_present_native_43();
    ASSERT_EQ(s_native, 1);
    ASSERT_EQ(s_world, 1);
    ASSERT_EQ(s_retained, 1);

    host::GameDescriptionValues game;
    host::Session session;
    session.game = &game;
    ASSERT_TRUE(host::begin_game_session(session, false));
    gpu_ws_present_native_43();
    EXPECT_EQ(s_native, 1) << "the native scene callback is gone";
    EXPECT_EQ(s_world, 1) << "the world scene callback is gone";
    EXPECT_EQ(s_retained, 1) << "the retained scene callback is gone";
    EXPECT_EQ(gpu_ws_native_wide_projection_correction(nullptr), 0);
    EXPECT_EQ(g_ws_bd_margin, 0) << "no adaptive backdrop preload";
    EXPECT_EQ(ws::cfg.auto_ui_proportional, 1) << "the game's UI sizing";

    shutdown_runtime();
    host::widescreen_apply_game_description(LumivaneV4::GameConfig{});
    gpu_ws_configure(4, 3, 0, 0, 0);
}

}  // namespace
