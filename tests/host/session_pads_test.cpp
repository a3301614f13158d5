// A route or a replay named at start takes the pad's mode out of the player's
// hands: the session's pad start marks the input as scripted, so the pad keeps
// the profile the settings give instead of following the live pad.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "host/host_globals.h"
#include "host/session.h"
#include "host/session_pads.h"
#include "present/vblank.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/pad_host.h"
#include "runtime/devices/sio/sio.h"

namespace {

// Each of these alone marks the input as scripted. The fixture clears them before and after a
// test, so a value inherited from the environment or left by a failed assertion cannot decide the
// result.
const char* const kScriptVars[] = {"PSX_INPUT_ROUTE_FILE", "PSX_INPUT_ROUTE_RECORD", "PSX_REPLAY_FILE"};

// Session pad start writes process-wide state, so the fixture saves it first, then sets up an
// unscripted keyboard player in port 0, and puts the saved values back afterwards.
class SessionPadsStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_host_ = input::pad_host();
        saved_hooks_ = g_host_frame_hooks;
        saved_player_ = g_players[0];
        // Filled by position: the order must match the members of the unnamed struct declared
        // below, so change both together.
        saved_ = {controller_anti_deadzone, g_jogcon_ffb, g_jogcon_ffb_invert, g_controller_mode_locked,
                  g_mouse_sensitivity, sio_get_pad_connected(0), sio_get_pad_analog(0)};
        g_players[0] = PlayerInput{};
        session_.settings = LumivaneV4::SessionConfig{};
        for (const char* name : kScriptVars) ::unsetenv(name);
        g_replay_cli_path = nullptr;
        session_.settings.p1_device = "keyboard";
        session_.settings.p1_mode = 1;
    }
    void TearDown() override
    {
        for (const char* name : kScriptVars) ::unsetenv(name);
        g_replay_cli_path = nullptr;
        // Set to 0 rather than to a saved value, so the next test begins unscripted.
        g_controller_route_input = 0;
        input::set_pad_host(saved_host_);
        g_host_frame_hooks = saved_hooks_;
        g_players[0] = saved_player_;
        controller_anti_deadzone = saved_.anti_deadzone;
        g_jogcon_ffb = saved_.ffb;
        g_jogcon_ffb_invert = saved_.ffb_invert;
        g_controller_mode_locked = saved_.mode_locked;
        g_mouse_sensitivity = saved_.mouse_sensitivity;
        sio_set_pad_connected(0, saved_.connected);
        // Only the connected and analog flags were saved; the four axis bytes go back to 0x80, the
        // middle of their range.
        sio_set_pad_analog(0, saved_.analog, 0x80, 0x80, 0x80, 0x80);
    }
    host::Session session_;
    PadHostServices saved_host_{};
    HostFrameHooks saved_hooks_{};
    PlayerInput saved_player_{};
    struct {
        int32_t anti_deadzone;
        uint8_t ffb, ffb_invert, mode_locked;
        double mouse_sensitivity;
        int32_t connected, analog;
    } saved_{};
};

TEST_F(SessionPadsStart, ARouteOrReplayNamedAtStartKeepsThePadOutOfLiveMode)
{
    host::session_pads_start(session_);
    EXPECT_EQ(g_controller_route_input, 0);
    EXPECT_EQ(live_pad_mode(0), 1) << "a keyboard player with nothing scripted follows the live pad";

    for (const char* name : kScriptVars) {
        SCOPED_TRACE(name);
        ::setenv(name, "input.bin", 1);
        // The start runs again for each variable with the others unset, so each one is shown to be
        // enough by itself.
        host::session_pads_start(session_);
        EXPECT_EQ(g_controller_route_input, 1);
        EXPECT_EQ(live_pad_mode(0), 0);
        ::unsetenv(name);
    }

    const std::string replay = "run.psxreplay";
    // A bare pointer into the local string, valid only while that string lives; it is pointed
    // elsewhere before the test ends.
    g_replay_cli_path = replay.c_str();
    host::session_pads_start(session_);
    EXPECT_EQ(g_controller_route_input, 1) << "--replay";
    // Not null but empty, so the start has to look at the text and not just at the pointer.
    g_replay_cli_path = "";
    host::session_pads_start(session_);
    EXPECT_EQ(g_controller_route_input, 0) << "an empty --replay names nothing, and the next start forgets the last";
    EXPECT_EQ(live_pad_mode(0), 1);
}

}  // namespace
