// The game menu's gamepad chord (Back + left stick) through the frame's input
// phase and the menu's own loop, on a software gamepad: the chord opens the
// menu, pressed again inside the menu it closes it, and while it is still
// held on the way out the next frames do not open the menu again.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/input_phase.h"
#include "host/menu/menu_pause.h"
#include "host/menu/runtime_menu.h"
#include "platform/platform_input.h"
#include "present/run_mode.h"
#include "runtime/bus/diag_services.h"
#include "runtime/devices/input/input.h"

namespace {

namespace pad = platform::pad_button;

int32_t s_pad = -1;
int s_passes = 0;
bool s_opened_by_chord = false;

void hold(int button, bool down) { platform::virtual_gamepad_set_button(s_pad, button, down); }

// Each idle pass of the menu's loop presses the chord anew, which closes the
// menu: Back then the left stick for a menu opened from the keyboard; the
// stick let go and clicked again for one the chord opened.
void menu_pass()
{
    ++s_passes;
    if (s_passes == 2) s_opened_by_chord ? hold(pad::kLeftStick, false) : hold(pad::kBack, true);
    if (s_passes == 4) hold(pad::kLeftStick, true);
    if (s_passes > 200) psx_runtime_menu_close();  // the chord never closed it: end the loop for the failure
}

TEST(MenuChord, ChordClosesTheMenuAndItStaysClosed)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    s_pad = platform::virtual_gamepad_attach("Brinefall Chord Pad");
    ASSERT_GE(s_pad, 0);
    g_players[0] = PlayerInput{};
    set_player_device(&g_players[0], "gamepad", 1);
    testing::internal::CaptureStdout();
    refresh_player_devices();
    ASSERT_NE(g_players[0].gamepad, nullptr);

    psx_runtime_menu_init();
    HostMenuHooks hooks{};
    hooks.runtime_menu_open = psx_runtime_menu_open;
    hooks.runtime_menu_is_open = psx_runtime_menu_is_open;
    hooks.runtime_menu_host_loop = runtime_menu_host_loop;
    g_host_menu_hooks = hooks;
    const uint8_t headless = g_headless;
    g_headless = 0;
    const PsxDiagServices diag = g_diag_services;
    g_diag_services.debug_server_poll = menu_pass;
    input_phase_reset();

    // Opened from the keyboard (as F1 does), closed with the chord.
    ASSERT_TRUE(psx_runtime_menu_open());
    EXPECT_TRUE(host_input_phase());
    EXPECT_GE(s_passes, 4) << "the menu's loop ran";
    EXPECT_LE(s_passes, 200) << "the chord closed the menu";
    EXPECT_FALSE(psx_runtime_menu_is_open());

    // Still held after closing: the frames that follow leave the menu closed.
    for (int frame = 0; frame < 3; ++frame) {
        const int passes = s_passes;
        EXPECT_TRUE(host_input_phase());
        EXPECT_EQ(s_passes, passes) << "frame " << frame << " reopened the menu";
        EXPECT_FALSE(psx_runtime_menu_is_open());
    }

    // Let go and pressed again: the chord opens it, and closes it from inside.
    hold(pad::kLeftStick, false);
    hold(pad::kBack, false);
    EXPECT_TRUE(host_input_phase());
    s_passes = 0;
    s_opened_by_chord = true;
    hold(pad::kBack, true);
    hold(pad::kLeftStick, true);
    EXPECT_TRUE(host_input_phase());
    EXPECT_GE(s_passes, 4);
    EXPECT_LE(s_passes, 200);
    EXPECT_FALSE(psx_runtime_menu_is_open());
    const int passes = s_passes;
    EXPECT_TRUE(host_input_phase());
    EXPECT_EQ(s_passes, passes);
    testing::internal::GetCapturedStdout();

    g_diag_services = diag;
    g_headless = headless;
    g_host_menu_hooks = HostMenuHooks{};
    close_player(&g_players[0]);
    platform::virtual_gamepad_detach(s_pad);
    input_phase_reset();
}

}  // namespace
