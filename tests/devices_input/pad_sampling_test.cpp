// Port 1 driven from the host: a software gamepad plugged in while running, the
// precedence of replay, override word and live devices, the PS1 mouse and the GunCon.
#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "tests/devices_sio/sio_fixture.h"

namespace {

int32_t s_replay_owns = 0;

class PadSampling : public sio_test::Sio {
protected:
    void SetUp() override
    {
        Sio::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(platform::input_init(nullptr));
        testing::internal::CaptureStdout();
        load_input_config(files.root().c_str());  // the default maps
        testing::internal::GetCapturedStdout();
        input::set_replay_owner([] { return s_replay_owns; });
        s_replay_owns = 0;
        g_players[0] = PlayerInput{};
        set_player_device(&g_players[0], "gamepad", 1);
        g_controller_mode_locked = 1;  // the profile, not the pad's own Analog button
    }
    void TearDown() override
    {
        close_player(&g_players[0]);
        if (instance >= 0) platform::virtual_gamepad_detach(instance);
        input::set_replay_owner(nullptr);
        g_controller_mode_locked = 0;
        Sio::TearDown();
    }
    // Plugs a software gamepad in and lets the frame's event phase find it.
    std::string plug(const char* name)
    {
        instance = platform::virtual_gamepad_attach(name);
        EXPECT_GE(instance, 0) << SDL_GetError();
        testing::internal::CaptureStdout();
        input_pump_events();
        return testing::internal::GetCapturedStdout();
    }
    int32_t instance = -1;
    TempTree files;
};

TEST_F(PadSampling, HotPluggedGamepadDrivesPadOne)
{
    testing::internal::CaptureStdout();
    refresh_player_devices();  // nothing plugged yet
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_players[0].gamepad, nullptr);

    const std::string out = plug("Brinefall Test Pad");
    EXPECT_EQ(out, "lumivane runtime: opened controller for slot 1 (instance " + std::to_string(instance) +
                       "): Brinefall Test Pad\n");
    ASSERT_NE(g_players[0].gamepad, nullptr);
    EXPECT_EQ(g_players[0].instance_id, instance);
    EXPECT_EQ(sio_get_pad_analog(0), 1);

    platform::virtual_gamepad_set_button(instance, 0, true);   // south: Cross
    platform::virtual_gamepad_set_axis(instance, 0, 32767);    // left stick right
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xBFFF);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 0xFF);
    EXPECT_EQ(sticks[1], 0x80);

    // Digital mode: the left stick presses the d-pad once strictly past the deadzone.
    g_players[0].pad_mode = 2;
    platform::virtual_gamepad_set_axis(instance, 0, 3277);
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xBFFF);
    platform::virtual_gamepad_set_axis(instance, 0, 3278);
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xBFFF & ~0x0020);

    // A button claimed by a host hotkey does not reach the pad.
    g_p1_claimed_buttons = 1u << 0;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons() & 0x4000, 0x4000);
    g_p1_claimed_buttons = 0;

    // Unplugged: the player's gamepad closes and the word goes idle.
    platform::virtual_gamepad_detach(instance);
    instance = -1;
    testing::internal::CaptureStderr();
    input_pump_events();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_players[0].gamepad, nullptr);
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFFF);
}

TEST_F(PadSampling, ReplayBeatsOverrideBeatsLive)
{
    plug("Brinefall Test Pad");
    platform::virtual_gamepad_set_button(instance, 6, true);  // Start held live
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFF7);

    // An override word of 0xFFFF still hides the live input; Left and Right both held give X 255.
    sample_pad_into_sio(0xFFFF);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFFF);
    sample_pad_into_sio(0xFFFF & ~0x0020 & ~0x0080 & ~0x0010 & ~0x0040);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 255);
    EXPECT_EQ(sticks[1], 255);

    // The replay owns player 1: the override word and the gamepad are ignored.
    s_replay_owns = 1;
    g_replay_p1_buttons = 0xDFFF;
    g_replay_p1_sticks[0] = 0x10;
    sample_pad_into_sio(0x0000);
    EXPECT_EQ(sio_get_pad_buttons(), 0xDFFF);
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 0x10);
    sample_headless_pad_into_sio(0x0000);
    EXPECT_EQ(sio_get_pad_buttons(), 0xDFFF);
    g_replay_p1_buttons = 0xFFFF;
    g_replay_p1_sticks[0] = 0x80;
}

TEST_F(PadSampling, MouseCarriesFractionsWhileCaptured)
{
    g_mouse_sensitivity = 0.5;
    g_mouse_captured = 1;
    int got[4];
    for (int& g : got) g = input::mouse_frame(3, -3, 0).dx;
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(got[2], 1);
    EXPECT_EQ(got[3], 2);
    EXPECT_EQ(input::mouse_frame(3, -3, 0).dy, -1);
    g_mouse_captured = 0;
    EXPECT_EQ(input::mouse_frame(3, 3, 0).dx, 0);  // released: the fraction is dropped
    g_mouse_captured = 1;
    EXPECT_EQ(input::mouse_frame(1, 0, 0).dx, 0);
    g_mouse_captured = 0;
    g_mouse_sensitivity = 1.0;
}

TEST(GunCon, PictureEdgesAndOffscreenShots)
{
    // 4:3 picture in a 4:3 window, default NTSC range.
    struct Case {
        float mx, my;
        int w, h;
        bool off, pal;
        int32_t x, y;
    } cases[] = {
        {0, 0, 640, 480, false, false, 78, 16},
        {640, 479, 640, 480, false, false, 460, 255},
        {-1, 100, 640, 480, false, false, 1, 10},
        {320, 240, 640, 480, true, false, 1, 10},
        {80, 0, 800, 480, false, false, 78, 16},  // pillarbox: the left margin is 80
        {0, 0, 640, 480, false, true, 83, 20},
    };
    for (const Case& c : cases) {
        const input::GunShot s = input::guncon_position(c.mx, c.my, c.w, c.h, 0, 0, c.off, c.pal, 0, 0, 0, 0);
        EXPECT_EQ(s.x, c.x) << c.mx << "," << c.my;
        EXPECT_EQ(s.y, c.y) << c.mx << "," << c.my;
    }
}

TEST(SyntheticInput, PushesReachTheQueue)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    EXPECT_EQ(psx_debug_push_host_key("NoSuchKey", 1, 0), 0);
    EXPECT_EQ(psx_debug_push_host_button("nosuchbutton", 1), 0);
    g_players[0] = PlayerInput{};
    EXPECT_EQ(psx_debug_push_host_key("Return", 1, 0), 1);
    EXPECT_EQ(psx_debug_push_host_button("a", 1), 1);
    EXPECT_EQ(psx_debug_push_host_mouse(0, 10, 20), 1);
    EXPECT_EQ(psx_debug_push_host_mouse(3, 10, 20), 1);
    std::vector<platform::InputEvent> got;
    platform::pump_input_events([&](const platform::InputEvent& e) { got.push_back(e); });
    using namespace platform::event_type;
    std::vector<uint32_t> types;
    for (const auto& e : got) types.push_back(e.type);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<uint32_t>{kKeyDown, kMouseMotion, kMouseMotion, kMouseButtonDown, kMouseButtonUp,
                                            kMouseWheel, kGamepadButtonDown}));
    for (const auto& e : got) {
        if (e.type == kKeyDown) {
            EXPECT_EQ(e.scancode, 40);
        } else if (e.type == kGamepadButtonDown) {
            EXPECT_EQ(e.which, -1);
        } else if (e.type == kMouseWheel) {
            EXPECT_EQ(e.y, 3.0f);
        }
    }
}

}  // namespace
