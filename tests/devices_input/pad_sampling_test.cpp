// Port 1 driven from the host: a software gamepad plugged in while running, the
// precedence of replay, override word and live devices, the PS1 mouse and the GunCon.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/devices/input/pad_host.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/gpu/gpu.h"
#include "platform/platform_video.h"
#include "platform/sdl_window.h"
#include "tests/present/test_display.h"
#include "tests/devices_sio/sio_fixture.h"
#include "tests/devices_input/input_state.h"
#include "tests/devices_input/x_input.h"

namespace {

int32_t s_replay_owns = 0;

class PadSampling : public sio_test::Sio {
protected:
    void SetUp() override
    {
        Sio::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(platform::input_init(nullptr));
        input_test::release_held_keys();
        // Device events an earlier test left queued would refresh the player
        // at a time of their own.
        platform::pump_input_events([](const platform::InputEvent&) {});
        input_test::reset_keybinds();
        testing::internal::CaptureStdout();
        load_input_config(files.root().c_str());  // the default maps and binds
        testing::internal::GetCapturedStdout();
        controller_deadzone = 3277;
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
    // A key as the drained key events leave it.
    static void press(int scancode, bool down)
    {
        ASSERT_TRUE(platform::push_key_event(nullptr, scancode, down, 0));
        platform::pump_input_events([](const platform::InputEvent&) {});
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
    // The game polls an analog pad.
    for (int poll = 0; poll < 2; ++poll) exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}))[1], 0x73);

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

    // Two identical pads: the one the player chose wins over the first listed.
    const int32_t first = platform::virtual_gamepad_attach("Brinefall Test Pad");
    instance = platform::virtual_gamepad_attach("Brinefall Test Pad");
    ASSERT_GE(first, 0);
    g_players[0].preferred_instance_id = instance;
    testing::internal::CaptureStdout();
    input_pump_events();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_players[0].instance_id, instance);

    // Closing the player's gamepad stops its motors, either one running, also
    // while another handle keeps the device open (SDL stops them by itself
    // only on the last close).
    platform::Gamepad* other = platform::gamepad_open(instance);
    ASSERT_NE(other, nullptr);
    const struct {
        uint8_t small, large;
    } motors[] = {{0xFF, 0}, {0, 0x40}};
    for (const auto& m : motors) {
        testing::internal::CaptureStdout();
        refresh_player_devices();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(g_players[0].instance_id, instance);
        const uint16_t want_low = uint16_t(m.large * 257), want_high = m.small ? 0xFFFF : 0;
        ASSERT_TRUE(platform::gamepad_rumble(g_players[0].gamepad, want_low, want_high, 100)) << SDL_GetError();
        g_players[0].rumble_small = m.small;  // what the feedback step last sent
        g_players[0].rumble_large = m.large;
        g_players[0].rumble_valid = 1;
        uint16_t low = 0, high = 0;
        ASSERT_TRUE(platform::virtual_gamepad_rumble(instance, &low, &high));
        EXPECT_EQ(low, want_low);
        EXPECT_EQ(high, want_high);
        close_player(&g_players[0]);
        ASSERT_TRUE(platform::virtual_gamepad_rumble(instance, &low, &high));
        EXPECT_EQ(low, 0) << int(m.small) << "/" << int(m.large);
        EXPECT_EQ(high, 0) << int(m.small) << "/" << int(m.large);
    }
    platform::gamepad_close(other);
    platform::virtual_gamepad_detach(first);
}

// The word the host's own menus read: the gamepad through the player's map
// (player 1's hotkey buttons left out), or the keyboard, or nothing; and
// whether the mapped d-pad is held, the sticks left out.
// The input guard after a save-state hotkey: on until its minimum time, then
// only while Return, keypad Enter, Space, L, a pad-one bind or a gamepad
// button is held, never past its maximum; a guard that ends switches itself
// off. Times far from now keep the test off the clock.
TEST_F(PadSampling, TheSaveStateGuardHoldsWhileAnythingIsHeld)
{
    constexpr uint32_t FAR = 1000000000u;  // about eleven days in ms
    const uint32_t now = uint32_t(platform::ticks_ns() / 1000000ull);
    const auto guard = [](uint32_t min_until, uint32_t max_until) {
        g_savestate_input_guard_min_until = min_until, g_savestate_input_guard_max_until = max_until;
        return savestate_input_guard_active();
    };
    const auto times = [] { return std::pair{g_savestate_input_guard_min_until, g_savestate_input_guard_max_until}; };
    using T = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(guard(now + FAR, 0), 0) << "off";
    EXPECT_EQ(times(), T(now + FAR, 0));
    EXPECT_EQ(guard(now + FAR / 2, now + FAR), 1) << "its minimum time";
    EXPECT_EQ(times(), T(now + FAR / 2, now + FAR));
    EXPECT_EQ(guard(now - FAR, now + FAR), 0) << "nothing held";
    EXPECT_EQ(times(), T(0, 0));
    // Return holds for itself, not as player 1's Start; X holds as player 1's
    // Cross, not as player 2's.
    psx_keybinds_set_button(1, 14, 0);
    psx_keybinds_set_button(2, 4, 0);
    for (const char* key : {"Return", "Keypad Enter", "Space", "L", "X"}) {
        SCOPED_TRACE(key);
        const int sc = platform::scancode_from_name(key);
        ASSERT_GT(sc, 0);
        press(sc, true);
        EXPECT_EQ(guard(now - FAR, now + FAR), 1);
        EXPECT_EQ(times(), T(now - FAR, now + FAR));
        EXPECT_EQ(guard(now - FAR, now - FAR / 2), 0) << "past its maximum";
        EXPECT_EQ(times(), T(0, 0));
        press(sc, false);
    }
    psx_keybinds_reset_player(1);
    psx_keybinds_reset_player(2);
    plug("Guard Pad");
    EXPECT_EQ(guard(now - FAR, now + FAR), 0);
    for (const int button : {0, 5, 14}) {
        SCOPED_TRACE(button);
        platform::virtual_gamepad_set_button(instance, button, true);
        platform::pump_input_events([](const platform::InputEvent&) {});
        EXPECT_EQ(guard(now - FAR, now + FAR), 1);
        platform::virtual_gamepad_set_button(instance, button, false);
        platform::pump_input_events([](const platform::InputEvent&) {});
    }
    EXPECT_EQ(guard(now - FAR, now + FAR), 0);
}

// What the host adds to a pad transform's frame: port 1's gamepad (flag 1)
// with its analog triggers (flags 2 and 4) scaled to a byte, rounded.
TEST_F(PadSampling, TheHostsExtrasAreTheGamepadsTriggers)
{
    const auto extras = [](int port) {
        uint32_t f = 9, l2 = 9, r2 = 9;
        pad_ext_host_extras(port, &f, &l2, &r2);
        return std::vector<uint32_t>{f, l2, r2};
    };
    using V = std::vector<uint32_t>;
    EXPECT_EQ(extras(0), (V{0, 0, 0})) << "no gamepad";
    plug("Trigger Pad");
    ASSERT_NE(g_players[0].gamepad, nullptr);
    // Each trigger as the pad reports it, scaled to a byte and rounded to the nearest.
    const auto byte_of = [](int t) {
        return t <= 0 ? 0u : t >= 32767 ? 255u : uint32_t(std::floor(t * 255.0 / 32767.0 + 0.5));
    };
    std::vector<int> seen;
    for (const int raw : {-32768, -32767, -32700, -20001, -257, -1, 0, 1, 12345, 30000, 32766, 32767}) {
        SCOPED_TRACE(raw);
        platform::virtual_gamepad_set_axis(instance, 4, int16_t(raw));
        platform::virtual_gamepad_set_axis(instance, 5, int16_t(-1 - raw));
        platform::pump_input_events([](const platform::InputEvent&) {});
        const int l2 = platform::gamepad_axis(g_players[0].gamepad, 4), r2 = platform::gamepad_axis(g_players[0].gamepad, 5);
        seen.push_back(l2);
        EXPECT_EQ(extras(0), (V{7, byte_of(l2), byte_of(r2)}));
    }
    // The values met reach both ends and 16255, whose byte (126.49998) is the one
    // a rounding constant one too large would round up.
    EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 0);
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 32767);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 16255), seen.end());
    EXPECT_EQ(extras(1), (V{0, 0, 0})) << "port 2";
    g_players[0].kind = input::KIND_KEYBOARD;
    EXPECT_EQ(extras(0), (V{0, 0, 0})) << "a keyboard player";
    g_players[0].kind = input::KIND_GAMEPAD;
}

// A pad that has only its right trigger reports that one alone: the left
// trigger's flag and byte stay clear, whatever the right one reads.
TEST_F(PadSampling, APadWithOnlyItsRightTriggerReportsThatOne)
{
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX - 1;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.axis_mask = ((1u << SDL_CONTROLLER_AXIS_MAX) - 1) & ~(1u << SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    desc.name = "Right Trigger Pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    instance = int32_t(SDL_JoystickGetDeviceInstanceID(index));
    testing::internal::CaptureStdout();
    input_pump_events();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    ASSERT_FALSE(platform::gamepad_has_axis(g_players[0].gamepad, 4));
    ASSERT_TRUE(platform::gamepad_has_axis(g_players[0].gamepad, 5));
    // The mask packs the axes: the right trigger is the joystick's fifth.
    platform::virtual_gamepad_set_axis(instance, 4, 32767);
    platform::pump_input_events([](const platform::InputEvent&) {});
    uint32_t f = 9, l2 = 9, r2 = 9;
    pad_ext_host_extras(0, &f, &l2, &r2);
    EXPECT_EQ(std::vector<uint32_t>({f, l2, r2}), std::vector<uint32_t>({5, 0, 255}));
}

// The host table's own hooks: the save-state guard, the extras, and the host's
// view of port 1's pad with its sticks even in digital mode (player 1's
// claimed buttons left out); port 2 has none.
TEST_F(PadSampling, TheHostTablesOwnHooks)
{
    const PadExtHooks h = pad_ext_host_hooks();
    ASSERT_NE(h.guard_active, nullptr);
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until =
        uint32_t(platform::ticks_ns() / 1000000ull) + 1000000000u;
    EXPECT_EQ(h.guard_active(nullptr), 1);
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    EXPECT_EQ(h.guard_active(nullptr), 0);

    plug("Host Hook Pad");
    ASSERT_NE(g_players[0].gamepad, nullptr);
    g_players[0].pad_mode = 2;
    platform::virtual_gamepad_set_button(instance, 0, true);  // Cross
    platform::virtual_gamepad_set_button(instance, 1, true);  // Circle, claimed by a hotkey
    platform::virtual_gamepad_set_axis(instance, 0, 32767);
    platform::virtual_gamepad_set_axis(instance, 2, -32768);
    input_pump_events();
    g_p1_claimed_buttons = 1u << 1;
    uint32_t f = 9, l2 = 9, r2 = 9;
    h.host_extras(nullptr, 0, &f, &l2, &r2);
    EXPECT_EQ(f, 7u);
    uint16_t buttons = 0x1234;
    uint8_t sticks[5] = {1, 2, 3, 4, 0x5A};
    EXPECT_EQ(h.host_pad(nullptr, 1, &buttons, sticks), 0);
    EXPECT_EQ(buttons, 0x1234) << "port 2: nothing written";
    EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 5), (std::vector<uint8_t>{1, 2, 3, 4, 0x5A}));
    EXPECT_EQ(h.host_pad(nullptr, 0, &buttons, sticks), 1);
    EXPECT_EQ(buttons, 0xBFFF) << "Cross; the claimed Circle left out";
    EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 5), (std::vector<uint8_t>{0xFF, 0x80, 0x00, 0x80, 0x5A}))
        << "the sticks of a digital pad, and nothing past them";
    PsxNetPad view{};
    ASSERT_EQ(capture_pad_slot_view(0, &view, 0, 0), 1);
    EXPECT_EQ(std::vector<uint8_t>(view.sticks, view.sticks + 4), (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x80}))
        << "the port's own view keeps a digital pad's sticks centred";
    g_p1_claimed_buttons = 0;
    g_players[0].pad_mode = 1;
}

// Whether player 1's own device holds Start: the gamepad's Start button, a
// keyboard player's Start key (player 1's bind), nothing for other devices.
TEST_F(PadSampling, TheHostSeesItsOwnStart)
{
    EXPECT_EQ(host_start_held(), 0) << "a gamepad player without a pad";
    plug("Start Pad");
    for (const bool down : {true, false}) {
        platform::virtual_gamepad_set_button(instance, 6, down);
        input_pump_events();
        EXPECT_EQ(host_start_held(), down ? 1 : 0);
    }
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "keyboard", 1);
    psx_keybinds_set_button(2, 14, 0);  // player 2 has no Start
    const int ret = platform::scancode_from_name("Return");
    EXPECT_EQ(host_start_held(), 0);
    press(ret, true);
    EXPECT_EQ(host_start_held(), 1);
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "guncon", 1);
    EXPECT_EQ(host_start_held(), 0) << "a GunCon";
    press(ret, false);
    psx_keybinds_reset_player(2);
}

// Each sampled frame with a pad tells the start trace its frame (0 without a
// frame hook) and the pad's buttons; a frame with an override word does not.
TEST_F(PadSampling, TheStartTraceHearsEachSampledPad)
{
    static std::vector<std::pair<uint32_t, uint16_t>> heard;
    heard.clear();
    PadHostServices host{};
    host.start_trace_pad = [](uint32_t frame, uint16_t buttons) { heard.push_back({frame, buttons}); };
    input::set_pad_host(host);
    plug("Trace Pad");
    platform::virtual_gamepad_set_button(instance, 6, true);  // Start
    input_pump_events();
    sample_pad_into_sio(-1);
    host.start_trace_frame = [] { return 77u; };
    input::set_pad_host(host);
    sample_pad_into_sio(-1);
    sample_pad_into_sio(0xFFFF);
    using H = std::vector<std::pair<uint32_t, uint16_t>>;
    EXPECT_EQ(heard, (H{{0, 0xFFF7}, {77, 0xFFF7}}));
    input::set_pad_host(PadHostServices{});
}

namespace source_case {
int connected = 1, forced = -1;
}

// A mod source's pad as the host resolves it: not connected, its own buttons,
// sticks and mode with the port's pad unplugged; connected, the buttons
// already in the view, the sticks when the mode the player's profile (or the
// mods' override, or a multitap without analog) gives is analog, the pad
// plugged in and configurable when the source's default is analog. (This
// build has no multitap.)
TEST_F(PadSampling, TheHostResolvesAModSourcesPad)
{
    PadHostServices host{};
    host.mod_source_connected = [](int) { return source_case::connected; };
    host.mod_mode_override = [] { return source_case::forced; };
    input::set_pad_host(host);
    const PadExtHooks h = pad_ext_host_hooks();
    const struct Case {
        const char* name;
        int connected, analog, pad_mode, forced, guard;
        std::vector<int> pad;  // buttons, sticks, mode, valid
        int plugged, capable;
    } cases[] = {
        {"not connected, analog", 0, 1, 1, -1, 0, {0x1234, 0x11, 0x22, 0x33, 0x44, 1, 0}, 0, -1},
        {"not connected, digital", 0, 0, 1, -1, 0, {0x1234, 0x11, 0x22, 0x33, 0x44, 0, 0}, 0, -1},
        {"analog", 1, 1, 1, -1, 0, {0xABCD, 0x11, 0x22, 0x33, 0x44, 1, 1}, 1, 1},
        {"digital source", 1, 0, 1, -1, 0, {0xABCD, 0x80, 0x80, 0x80, 0x80, 0, 1}, 1, 0},
        {"digital profile", 1, 1, 2, -1, 0, {0xABCD, 0x80, 0x80, 0x80, 0x80, 0, 1}, 1, 0},
        {"forced analog", 1, 1, 2, 1, 0, {0xABCD, 0x11, 0x22, 0x33, 0x44, 1, 1}, 1, 1},
        {"forced digital", 1, 1, 1, 2, 0, {0xABCD, 0x80, 0x80, 0x80, 0x80, 0, 1}, 1, 0},
        {"forced mode 0", 1, 1, 1, 0, 0, {0xABCD, 0x80, 0x80, 0x80, 0x80, 0, 1}, 1, 1},
        {"guarded", 1, 1, 1, -1, 1, {0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source_case::connected = c.connected, source_case::forced = c.forced;
        g_players[0].pad_mode = c.pad_mode;
        sio_set_pad_connected(0, 1 - c.plugged);
        sio_set_pad_config_capable(0, 1 - (c.capable < 0 ? 0 : c.capable));
        const int capable_before = sio_get_pad_config_capable(0);
        const PSXModControllerState state{28, 0x1234, 0x11, 0x22, 0x33, 0x44, uint32_t(c.analog)};
        PsxNetPad io{0xABCD, {0x01, 0x02, 0x03, 0x04}, 7, 7};
        h.source_resolve(nullptr, 0, &state, c.guard, &io);
        EXPECT_EQ((std::vector<int>{io.buttons, io.sticks[0], io.sticks[1], io.sticks[2], io.sticks[3], io.mode, io.valid}),
                  c.pad);
        EXPECT_EQ(sio_get_pad_connected(0), c.plugged);
        EXPECT_EQ(sio_get_pad_config_capable(0), c.capable < 0 ? capable_before : c.capable);
    }
    // With a policy installed the policy decides the mode (asked as player 1 of
    // port 0 with the source's default) and says whether the pad is configurable.
    static PSXModControllerQuery asked{};
    static uint32_t capable = 0;
    host.mod_policy_installed = [] { return 1; };
    host.mod_policy_config_capable = [] { return int(capable); };
    host.mod_policy_ask = [](const PSXModControllerQuery* q) {
        asked = *q;
        return 1u;
    };
    input::set_pad_host(host);
    const PadExtHooks hp = pad_ext_host_hooks();
    source_case::connected = 1, source_case::forced = -1;
    // The whole query: the source's default as both modes, the source's view
    // with its four stick bytes, and the keyboard's d-pad (no gamepad here).
    const int up = platform::scancode_from_name("Up");  // player 1's d-pad up
    for (const int pad_mode : {2, 1}) {
        for (const uint32_t c : {1u, 0u}) {
            SCOPED_TRACE(testing::Message() << "mode " << pad_mode << " capable " << c);
            capable = c;
            g_players[0].pad_mode = pad_mode;
            sio_set_pad_config_capable(0, int(1 - c));
            if (c == 0) press(up, true);
            const PSXModControllerState state{28, 0x1234, 0x11, 0x22, 0x33, 0x44, 1};
            PsxNetPad io{0xABCD, {0x01, 0x02, 0x03, 0x04}, 7, 7};
            asked = {};
            hp.source_resolve(nullptr, 0, &state, 0, &io);
            if (c == 0) press(up, false);
            EXPECT_EQ((std::vector<uint32_t>{asked.struct_size, asked.player, asked.port, asked.default_mode,
                                             asked.current_mode, asked.stick_active, asked.dpad_active, asked.buttons,
                                             asked.lx, asked.ly, asked.rx, asked.ry}),
                      (std::vector<uint32_t>{48, 1, 0, uint32_t(pad_mode), uint32_t(pad_mode), 0, 1 - c, 0xABCD, 0x11,
                                             0x22, 0x33, 0x44}));
            EXPECT_EQ((std::vector<int>{io.sticks[0], io.sticks[3], io.mode}), (std::vector<int>{0x11, 0x44, 1}))
                << "the policy's analog mode";
            EXPECT_EQ(sio_get_pad_config_capable(0), int(c));
        }
    }
    // A policy needs both hooks: installed without an ask keeps the default,
    // an ask without the installed flag is never called.
    for (const int installed : {1, 0}) {
        SCOPED_TRACE(installed);
        PadHostServices half = host;
        if (installed) half.mod_policy_ask = nullptr;
        else half.mod_policy_installed = nullptr;
        input::set_pad_host(half);
        g_players[0].pad_mode = 2;
        const PSXModControllerState state{28, 0x1234, 0x11, 0x22, 0x33, 0x44, 1};
        PsxNetPad io{0xABCD, {0x01, 0x02, 0x03, 0x04}, 7, 7};
        asked = {};
        pad_ext_host_hooks().source_resolve(nullptr, 0, &state, 0, &io);
        EXPECT_EQ(asked.struct_size, 0u) << "not asked";
        EXPECT_EQ(io.mode, 0) << "the profile's digital mode";
    }
    // A released source leaves a player without a device unplugged.
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "none", 1);
    {
        PsxNetPad out{};
        sio_set_pad_connected(0, 1);
        pad_ext_host_hooks().source_release(nullptr, 0, &out);
        EXPECT_EQ(sio_get_pad_connected(0), 0);
    }
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "gamepad", 1);
    // A host with a source but no connected hook: the source is not connected.
    PadHostServices unhooked{};
    input::set_pad_host(unhooked);
    {
        sio_set_pad_connected(0, 1);
        const PSXModControllerState state{28, 0x1234, 0x11, 0x22, 0x33, 0x44, 1};
        PsxNetPad io{0xABCD, {0x01, 0x02, 0x03, 0x04}, 7, 7};
        pad_ext_host_hooks().source_resolve(nullptr, 0, &state, 0, &io);
        EXPECT_EQ((std::vector<int>{io.buttons, io.sticks[0], io.sticks[1], io.sticks[2], io.sticks[3], io.mode, io.valid}),
                  (std::vector<int>{0x1234, 0x11, 0x22, 0x33, 0x44, 1, 0}));
        EXPECT_EQ(sio_get_pad_connected(0), 0);
    }
    sio_set_pad_connected(0, 1);
    g_players[0].pad_mode = 1;
    input::set_pad_host(PadHostServices{});
}

TEST_F(PadSampling, TheWordTheHostsMenusRead)
{
    plug("Brinefall Test Pad");
    PlayerInput& p = g_players[0];
    platform::virtual_gamepad_set_button(instance, 0, true);  // Cross
    EXPECT_EQ(pad_buttons_for(&p, 1, true), 0xBFFF);
    g_p1_claimed_buttons = 1u << 0;
    EXPECT_EQ(pad_buttons_for(&p, 1, true), 0xFFFF) << "claimed by a hotkey of player 1";
    EXPECT_EQ(pad_buttons_for(&p, 2, true), 0xBFFF) << "another keyboard player claims nothing";
    g_p1_claimed_buttons = 0;
    p.kind = input::KIND_MOUSE;
    EXPECT_EQ(pad_buttons_for(&p, 1, true), 0xFFFF);
    p.kind = input::KIND_GAMEPAD;

    EXPECT_EQ(controller_mapped_dpad_active(&p, p.gamepad, 0), 0);
    platform::virtual_gamepad_set_axis(instance, 0, 32767);  // left stick right
    EXPECT_EQ(controller_mapped_dpad_active(&p, p.gamepad, 0), 0) << "the stick is not the d-pad";
    platform::virtual_gamepad_set_button(instance, 14, true);  // d-pad right
    EXPECT_EQ(controller_mapped_dpad_active(&p, p.gamepad, 0), 1);
}

// The word a gamepad's map gives: an axis source counts past the threshold in
// its own direction (the player's own deadzone, else the global one); with the
// sticks read apart the stick axes give no buttons but the triggers do; a
// stick row's d-pad bits come only with the sticks read as buttons; a button
// claimed by a hotkey counts for nothing, a row's other source still does.
TEST_F(PadSampling, TheMapsWordCountsAxesPastTheDeadzoneInTheirDirection)
{
    plug("Brinefall Test Pad");
    std::string ini = "[mapping]\n";
    for (const char* row : {"up", "down", "left", "right", "cross", "circle", "square", "triangle", "l1", "r1", "l2",
                            "r2", "l3", "r3", "start", "select", "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",
                            "rs_down", "rs_left", "rs_right"})
        ini += std::string(row) + " =\n";
    ini += "cross = leftx-\ncircle = leftx+\nl2 = lefttrigger\nr2 = righttrigger-\nsquare = x, y\nls_right = leftx+\n"
           "triangle = righty+\nup = a\n";
    files.write("input.ini", ini);
    testing::internal::CaptureStdout();
    load_input_config(files.root().c_str());
    testing::internal::GetCapturedStdout();
    controller_deadzone = 3277;
    PlayerInput& p = g_players[0];
    const struct {
        int32_t player_deadzone;
        int axis;
        int value;
        bool separate;
        uint16_t pressed;
    } cases[] = {
        {0, 0, -3277, false, 0},          {0, 0, -3278, false, 0x4000},        {0, 0, 3277, false, 0},
        {0, 0, 3278, false, 0x2000 | 0x0020}, {0, 0, 3278, true, 0},          {0, 0, -32768, true, 0},
        {-5, 0, -3278, false, 0x4000},    {100, 0, -100, false, 0},           {100, 0, -101, false, 0x4000},
        {100, 0, 101, false, 0x2000 | 0x0020}, {1, 0, -2, false, 0x4000},    {1, 0, -1, false, 0},
        {0, 3, 3278, false, 0x1000},      {0, 3, 3278, true, 0},
        {0, 4, 32767, true, 0x0100},      {0, 4, -32768, true, 0},
        {0, 5, 32767, true, 0},           {0, 5, -32768, false, 0},
    };
    // A software gamepad's triggers rest at the bottom of their axes.
    const auto rest = [&] {
        for (int a = 0; a < 6; ++a) platform::virtual_gamepad_set_axis(instance, a, a >= 4 ? -32768 : 0);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis << " at " << c.value << ", deadzone " << c.player_deadzone
                                        << (c.separate ? ", sticks apart" : ""));
        rest();
        platform::virtual_gamepad_set_axis(instance, c.axis, int16_t(c.value));
        p.stick_deadzone = c.player_deadzone;
        EXPECT_EQ(pad_buttons_for(&p, 2, c.separate), uint16_t(0xFFFF & ~c.pressed));
    }
    rest();
    p.stick_deadzone = 0;
    // Square from x or y; player 1's hotkey claims x (button 2).
    platform::virtual_gamepad_set_button(instance, 2, true);
    g_p1_claimed_buttons = 1u << 2;
    EXPECT_EQ(pad_buttons_for(&p, 1, true), 0xFFFF) << "x claimed";
    EXPECT_EQ(pad_buttons_for(&p, 2, true), 0x7FFF) << "claimed only for player 1";
    platform::virtual_gamepad_set_button(instance, 3, true);
    EXPECT_EQ(pad_buttons_for(&p, 1, true), 0x7FFF) << "y still presses square";
    g_p1_claimed_buttons = 0;
    // An axis is never a claimed button, whatever its index.
    g_p1_claimed_buttons = 1u << 4;
    platform::virtual_gamepad_set_axis(instance, 4, 32767);
    EXPECT_EQ(pad_buttons_for(&p, 1, true), 0x7FFF & ~0x0100) << "l2 from its trigger";
    g_p1_claimed_buttons = 0;
    rest();
    // The d-pad's test claims nothing: up bound to button 0 counts.
    EXPECT_EQ(controller_mapped_dpad_active(&p, p.gamepad, 0), 0);
    platform::virtual_gamepad_set_button(instance, 0, true);
    EXPECT_EQ(controller_mapped_dpad_active(&p, p.gamepad, 0), 1);
    platform::virtual_gamepad_set_button(instance, 0, false);
    EXPECT_EQ(controller_pad_buttons(nullptr, p.gamepad, false, 0, 0), 0xFFFF);
    EXPECT_EQ(controller_pad_buttons(controller_map_for(&p), nullptr, false, 0, 0), 0xFFFF);
}

// Closing a player lets go of its pad (SDL holds it open no more) and
// forgets the pad's force feedback, wheel and rumble state; a player without a
// pad keeps its instance.
TEST_F(PadSampling, ClosingAPlayerLetsGoOfItsPad)
{
    plug("Brinefall Test Pad");
    PlayerInput& p = g_players[0];
    ASSERT_NE(p.gamepad, nullptr);
    ASSERT_NE(SDL_GameControllerFromInstanceID(instance), nullptr);
    p.rumble_small = p.rumble_large = 1;
    p.rumble_valid = p.rumble_error_reported = 1;
    p.is_wheel = 1;
    p.ffb_playing = 1;
    p.ffb_last = 77;
    p.haptic_tried = 1;
    close_player(&p);
    EXPECT_EQ(p.gamepad, nullptr);
    EXPECT_EQ(SDL_GameControllerFromInstanceID(instance), nullptr) << "still open";
    EXPECT_EQ(p.instance_id, -1);
    EXPECT_EQ(std::vector<int>({p.rumble_small, p.rumble_large, p.rumble_valid, p.rumble_error_reported, p.is_wheel,
                                p.ffb_playing, int(p.ffb_last), p.haptic_tried}),
              std::vector<int>(8, 0));
    PlayerInput none;
    none.instance_id = 5;
    close_player(&none);
    EXPECT_EQ(none.instance_id, 5) << "no pad to let go of";
    close_player(nullptr);
}

// A gamepad named as a steering wheel plays as a JogCon.
TEST_F(PadSampling, AWheelIsAJogcon)
{
    const std::string out = plug("Brinefall G923 Racing Wheel");
    EXPECT_NE(out.find("lumivane runtime: steering wheel detected for slot 1; using JogCon SIO input\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(g_players[0].is_wheel, 1);
    EXPECT_EQ(sio_get_pad_analog(0), sio::PAD_JOGCON) << "the refresh that found it";
    for (const int32_t word : {-1, 0xFFFF}) {  // live, and an override word
        sio_request_pad_type(0, sio::PAD_DIGITAL);
        exchange({0x01, 0x42, 0, 0, 0});
        sample_pad_into_sio(word);
        for (int poll = 0; poll < 2; ++poll) exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}))[1], 0xE3) << word;
    }
}

// A stick whose rows are not exactly its own axes is built from the rows in
// steps (right and down win); the JogCon's motor command plays as a force each
// frame, stops on a frame without one, and the player switch turns it off.
TEST_F(PadSampling, StickRowsAndJogconForceFeedback)
{
    files.write("input.ini", "[mapping]\nls_up = lefty-, dpup\n");
    testing::internal::CaptureStdout();
    load_input_config(files.root().c_str());
    testing::internal::GetCapturedStdout();
    plug("Brinefall Test Pad");
    const auto sticks_of = [](const PlayerInput* player, bool twist) {
        uint8_t s[4] = {0x11, 0x11, 0x11, 0x11};
        pad_sticks_for(player, 1, s, twist);
        return std::vector<int>{s[0], s[1], s[2], s[3]};
    };
    const auto sticks = [&] { return sticks_of(&g_players[0], false); };
    g_players[0].stick_deadzone = 3277;
    const auto analog = [](int x, int y) {
        uint8_t bx = 0, by = 0;
        psx_stick_to_dualshock(x, y, 3277, controller_anti_deadzone, &bx, &by);
        return std::vector<int>{bx, by};
    };
    platform::virtual_gamepad_set_axis(instance, 0, 10000);  // half right: a full step
    platform::virtual_gamepad_set_axis(instance, 2, 32767);  // the right stick stays analog
    EXPECT_EQ(sticks(), (std::vector<int>{255, 0x80, 0xFF, 0x80}));
    platform::virtual_gamepad_set_axis(instance, 0, -10000);
    platform::virtual_gamepad_set_button(instance, 11, true);  // d-pad up
    EXPECT_EQ(sticks(), (std::vector<int>{0, 0, 0xFF, 0x80}));
    platform::virtual_gamepad_set_axis(instance, 1, 32767);  // down beats the held up
    EXPECT_EQ(sticks(), (std::vector<int>{0, 255, 0xFF, 0x80}));
    // A stick on its own axes reads a part push in between, not as a step.
    platform::virtual_gamepad_set_axis(instance, 2, 16000);
    platform::virtual_gamepad_set_axis(instance, 3, -9000);
    const std::vector<int> right = analog(16000, -9000);
    EXPECT_GT(right[0], 0x80);
    EXPECT_LT(right[0], 0xFF);
    EXPECT_EQ(sticks(), (std::vector<int>{0, 255, right[0], right[1]}));
    // With the default rows the left stick is analog too, and the negCon twist
    // reads its X axis on its own.
    files.write("input.ini", "[mapping]\n");
    testing::internal::CaptureStdout();
    load_input_config(files.root().c_str());
    testing::internal::GetCapturedStdout();
    platform::virtual_gamepad_set_button(instance, 11, false);
    platform::virtual_gamepad_set_axis(instance, 0, -12000);
    platform::virtual_gamepad_set_axis(instance, 1, 20000);
    const std::vector<int> left = analog(-12000, 20000);
    EXPECT_EQ(sticks(), (std::vector<int>{left[0], left[1], right[0], right[1]}));
    const int twisted = psx_stick_axis_to_byte(-12000, 3277, controller_anti_deadzone);
    EXPECT_NE(twisted, left[0]);
    EXPECT_EQ(sticks_of(&g_players[0], true), (std::vector<int>{twisted, left[1], right[0], right[1]}));
    // Only a gamepad player reads the pad: another kind still holding one
    // reads its own device (no key is held), not the pushed sticks.
    for (const int32_t kind : {input::KIND_KEYBOARD, input::KIND_MOUSE}) {
        PlayerInput other = g_players[0];
        other.kind = kind;
        EXPECT_EQ(sticks_of(&other, false), (std::vector<int>{0x80, 0x80, 0x80, 0x80})) << kind;
    }
    // A player without a device, or none at all, has centred sticks.
    const PlayerInput nobody{};
    EXPECT_EQ(sticks_of(&nobody, false), (std::vector<int>{0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ(sticks_of(nullptr, false), (std::vector<int>{0x80, 0x80, 0x80, 0x80}));

    // A JogCon whose game maps motor 0 to its first parameter byte.
    sio_set_pad_type(0, sio::PAD_JOGCON, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_config_capable(0, 1);
    const auto poll = [](uint8_t motor) {
        exchange({0x01, 0x43, 0x00, 0x01, 0x00});
        exchange({0x01, 0x4D, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        exchange({0x01, 0x43, 0x00, 0x00, 0x00});
        exchange({0x01, 0x42, 0x00, motor, 0x00, 0x00, 0x00});
    };
    const uint8_t ffb = g_jogcon_ffb, invert = g_jogcon_ffb_invert;
    testing::internal::CaptureStdout();
    psx_jogcon_ffb_set_player_enabled(1);
    g_jogcon_ffb_invert = 1;
    poll(0x2F);  // command 2 (left) at strength 15, inverted
    jogcon_ffb_frame();
    EXPECT_EQ(g_players[0].ffb_playing, 1);
    EXPECT_EQ(g_players[0].ffb_last, 32767u);
    EXPECT_EQ(g_players[0].haptic_tried, 1);
    poll(0x31);  // command 3: a spring of strength 1
    jogcon_ffb_frame();
    EXPECT_EQ(g_players[0].ffb_last, 2184u << 16);
    poll(0x00);
    jogcon_ffb_frame();
    EXPECT_EQ(g_players[0].ffb_playing, 0);
    EXPECT_EQ(g_players[0].ffb_last, 0u);
    poll(0x1F);
    jogcon_ffb_frame();
    EXPECT_EQ(g_players[0].ffb_playing, 1);
    psx_jogcon_ffb_set_player_enabled(0);
    EXPECT_EQ(g_players[0].ffb_playing, 0);
    jogcon_ffb_frame();
    EXPECT_EQ(g_players[0].ffb_last, 0u) << "the switch is off";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: EXPERIMENTAL JogCon wheel force feedback off (player setting)\n"),
              std::string::npos)
        << out;
    psx_jogcon_ffb_set_player_enabled(ffb);
    g_jogcon_ffb_invert = invert;
    // Unplugged: the wheel's force feedback is looked for again when it comes back.
    close_player(&g_players[0]);
    EXPECT_EQ(g_players[0].haptic_tried, 0);
    EXPECT_EQ(g_players[0].ffb_playing, 0);
}

// A stick reads analog only when each of its four rows holds exactly its own
// axis in its own direction; any other row set makes it digital, and a digital
// row counts an axis only strictly past the player's deadzone (or the global
// one when the player has none).
TEST_F(PadSampling, StickRowsNeedTheirOwnAxesAndCountPastTheDeadzone)
{
    plug("Brinefall Test Pad");
    const auto left = [] {
        uint8_t s[4] = {0x11, 0x11, 0x11, 0x11};
        pad_sticks_for(&g_players[0], 1, s, false);
        return std::vector<int>{s[0], s[1]};
    };
    const auto load = [&](const std::string& rows) {
        files.write("input.ini", "[mapping]\n" + rows);
        testing::internal::CaptureStdout();
        load_input_config(files.root().c_str());
        testing::internal::GetCapturedStdout();
    };
    g_players[0].stick_deadzone = 3277;
    // A part push right: analog with the default rows, a full step otherwise.
    platform::virtual_gamepad_set_axis(instance, 0, 16000);
    platform::virtual_gamepad_set_axis(instance, 1, 0);
    const char* broken[] = {
        "ls_up = lefty+\n",  "ls_down = lefty-\n", "ls_left = leftx+\n", "ls_right = leftx-\n",
        "ls_up = leftx-\n",  "ls_down = leftx+\n", "ls_left = lefty-\n", "ls_right = lefty+\n",
        "ls_right = leftx+, a\n",
    };
    load("");
    uint8_t ax = 0, ay = 0;
    psx_stick_to_dualshock(16000, 0, 3277, controller_anti_deadzone, &ax, &ay);
    EXPECT_EQ(left(), (std::vector<int>{ax, ay}));
    for (const char* rows : broken) {
        SCOPED_TRACE(rows);
        load(rows);
        const std::vector<int> got = left();
        EXPECT_NE(got[0], ax) << "digital";
        EXPECT_TRUE(got[0] == 0 || got[0] == 0x80 || got[0] == 255) << got[0];
    }

    // Digital rows: the axis counts only past the deadzone, in each direction.
    load("ls_right = leftx+, a\n");
    struct Case {
        int32_t stick_dz, x, y;
        std::vector<int> bytes;
    } cases[] = {
        {3277, 3277, 0, {0x80, 0x80}},   {3277, 3278, 0, {255, 0x80}},    {3277, -3277, 0, {0x80, 0x80}},
        {3277, -3278, 0, {0, 0x80}},     {3277, 0, 3278, {0x80, 255}},    {3277, 0, -3278, {0x80, 0}},
        {3277, 0, 3277, {0x80, 0x80}},   {0, 9000, 0, {0x80, 0x80}},      {0, 9001, 0, {255, 0x80}},
        {0, 0, -9001, {0x80, 0}},        {1, 2, 0, {255, 0x80}},
    };
    controller_deadzone = 9000;
    for (const Case& c : cases) {
        g_players[0].stick_deadzone = c.stick_dz;
        platform::virtual_gamepad_set_axis(instance, 0, int16_t(c.x));
        platform::virtual_gamepad_set_axis(instance, 1, int16_t(c.y));
        EXPECT_EQ(left(), c.bytes) << "deadzone " << c.stick_dz << " at " << c.x << "," << c.y;
    }
    controller_deadzone = 3277;
}

// Two gamepads of one model share a GUID: the instance the player picked
// wins over the one SDL lists first; without a pick the first is taken.
TEST_F(PadSampling, ThePickedOfTwoIdenticalGamepadsWins)
{
    const int32_t first = platform::virtual_gamepad_attach("Brinefall Twin Pad");
    const int32_t second = platform::virtual_gamepad_attach("Brinefall Twin Pad");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::string guid;
    for (const platform::JoystickInfo& j : platform::joysticks())
        if (j.instance == first) guid = j.guid;
    for (const platform::JoystickInfo& j : platform::joysticks()) {
        if (j.instance == second) {
            EXPECT_EQ(j.guid, guid) << "the twins look the same to SDL";
        }
    }
    testing::internal::CaptureStdout();
    input_pump_events();
    const struct {
        int32_t picked;
        const char* guid;
        int32_t opened;
    } cases[] = {{second, "", second}, {second, guid.c_str(), second}, {first, guid.c_str(), first}, {-1, "", first},
                 {-1, guid.c_str(), first}};
    // Another model listed after the twins is found by its GUID alone.
    const int32_t other = platform::virtual_gamepad_attach("Brinefall Other Pad");
    ASSERT_GE(other, 0);
    std::string other_guid;
    for (const platform::JoystickInfo& j : platform::joysticks())
        if (j.instance == other) other_guid = j.guid;
    ASSERT_NE(other_guid, guid);
    close_player(&g_players[0]);
    std::snprintf(g_players[0].guid, sizeof g_players[0].guid, "%s", other_guid.c_str());
    g_players[0].preferred_instance_id = -1;
    refresh_player_devices();
    EXPECT_EQ(g_players[0].instance_id, other);
    close_player(&g_players[0]);
    platform::virtual_gamepad_detach(other);
    for (const auto& c : cases) {
        close_player(&g_players[0]);
        std::snprintf(g_players[0].guid, sizeof g_players[0].guid, "%s", c.guid);
        g_players[0].preferred_instance_id = c.picked;
        refresh_player_devices();
        EXPECT_EQ(g_players[0].instance_id, c.opened) << "picked " << c.picked << " guid '" << c.guid << "'";
    }
    testing::internal::GetCapturedStdout();
    close_player(&g_players[0]);
    platform::virtual_gamepad_detach(first);
    platform::virtual_gamepad_detach(second);
    testing::internal::CaptureStderr();
    input_pump_events();
    testing::internal::GetCapturedStderr();
}

// A refresh lets go of the open pad once it is no longer the player's: the
// player moved to the keyboard, the saved GUID names another model (which is
// then opened), or the pad was pulled out (the one left is taken instead).
TEST_F(PadSampling, ARefreshLetsGoOfAPadThatIsNoLongerThePlayers)
{
    plug("Brinefall Test Pad");
    ASSERT_NE(g_players[0].gamepad, nullptr);
    // Still the player's: kept as it is, not opened again.
    platform::Gamepad* const kept = g_players[0].gamepad;
    ASSERT_STRNE(g_players[0].guid, "");
    testing::internal::CaptureStdout();
    refresh_player_devices();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_players[0].gamepad, kept);
    testing::internal::CaptureStdout();
    g_players[0].kind = input::KIND_KEYBOARD;
    refresh_player_devices();
    EXPECT_EQ(g_players[0].gamepad, nullptr);
    g_players[0].kind = input::KIND_GAMEPAD;
    refresh_player_devices();
    ASSERT_EQ(g_players[0].instance_id, instance);

    const int32_t other = platform::virtual_gamepad_attach("Brinefall Other Pad");
    ASSERT_GE(other, 0);
    std::string other_guid;
    for (const platform::JoystickInfo& j : platform::joysticks())
        if (j.instance == other) other_guid = j.guid;
    std::snprintf(g_players[0].guid, sizeof g_players[0].guid, "%s", other_guid.c_str());
    refresh_player_devices();
    EXPECT_EQ(g_players[0].instance_id, other);

    platform::virtual_gamepad_detach(other);
    g_players[0].guid[0] = '\0';
    refresh_player_devices();
    EXPECT_EQ(g_players[0].instance_id, instance);
    EXPECT_NE(g_players[0].gamepad, nullptr);
    const std::string own_guid = g_players[0].guid;
    testing::internal::GetCapturedStdout();
    // A player that names no pad keeps whichever is open, not opened again.
    g_players[0].guid[0] = '\0';
    testing::internal::CaptureStdout();
    refresh_player_devices();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "kept without a GUID";
    // One that names another pad (even by a one-letter GUID) lets this one go
    // and takes the pad there is.
    std::snprintf(g_players[0].guid, sizeof g_players[0].guid, "z");
    testing::internal::CaptureStdout();
    refresh_player_devices();
    EXPECT_NE(testing::internal::GetCapturedStdout(), "") << "opened again";
    EXPECT_EQ(g_players[0].guid, own_guid);
    // A player without a pad is closed anew: no wheel or force feedback left over.
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "keyboard", 1);
    g_players[0].is_wheel = 1;
    g_players[0].ffb_last = 5;
    refresh_player_devices();
    EXPECT_EQ(g_players[0].is_wheel, 0);
    EXPECT_EQ(g_players[0].ffb_last, 0u);
}

// Each kind of player device puts its own device on the port, and a pad
// locked to digital cannot be switched to the analog configuration.
TEST_F(PadSampling, EachDeviceKindPutsItsDeviceOnThePort)
{
    const struct {
        const char* name;
        int32_t mode;
        int32_t device;
        int32_t capable;
    } cases[] = {{"keyboard", 1, sio::DEVICE_PAD, 1},   {"keyboard", 2, sio::DEVICE_PAD, 0},
                 {"gamepad", 3, sio::DEVICE_NEGCON, 1}, {"mouse", 1, sio::DEVICE_MOUSE, 1},
                 {"guncon", 1, sio::DEVICE_GUNCON, 1}};
    for (const auto& c : cases) {
        g_players[0] = PlayerInput{};
        set_player_device(&g_players[0], c.name, c.mode);
        sio_set_pad_connected(0, 0);
        refresh_player_devices();
        EXPECT_EQ(sio_get_port_device(0), c.device) << c.name << " " << c.mode;
        EXPECT_EQ(sio_get_pad_config_capable(0), c.capable) << c.name << " " << c.mode;
        EXPECT_EQ(sio_get_pad_connected(0), 1) << c.name << " " << c.mode;
    }
    // No device: no pad on the port, unless the profile is pushed forced (developer input).
    g_players[0] = PlayerInput{};
    set_player_device(&g_players[0], "none", 1);
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_connected(0), 0);
    assert_sio_pad_profile(0, 1);
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    // A pad that follows its own Analog button can always be switched, even from digital.
    g_controller_mode_locked = 0;
    set_player_device(&g_players[0], "keyboard", 2);
    EXPECT_EQ(assert_sio_pad_profile(0, 0), 2);
    EXPECT_EQ(sio_get_pad_config_capable(0), 1);
    // A mod policy gives the mode and says whether the game may configure the pad.
    PadHostServices host{};
    host.mod_policy_installed = [] { return 1; };
    host.mod_policy_mode = [] { return 2; };
    host.mod_policy_config_capable = [] { return 0; };
    input::set_pad_host(host);
    set_player_device(&g_players[0], "keyboard", 1);
    EXPECT_EQ(assert_sio_pad_profile(0, 0), 2);
    EXPECT_EQ(sio_get_pad_config_capable(0), 0);
    host.mod_policy_config_capable = [] { return 1; };
    input::set_pad_host(host);
    assert_sio_pad_profile(0, 0);
    EXPECT_EQ(sio_get_pad_config_capable(0), 1);
    // Its mode hook alone, without the policy installed, decides nothing.
    host.mod_policy_installed = [] { return 0; };
    input::set_pad_host(host);
    g_controller_mode_locked = 1;
    EXPECT_EQ(assert_sio_pad_profile(0, 0), 1);
    input::set_pad_host(PadHostServices{});
    // A wheel is a JogCon, which the game may always configure, even locked to digital.
    set_player_device(&g_players[0], "gamepad", 2);
    g_players[0].is_wheel = 1;
    assert_sio_pad_profile(0, 0);
    EXPECT_EQ(sio_get_pad_config_capable(0), 1);
    g_players[0].is_wheel = 0;
    assert_sio_pad_profile(0, 0);
    EXPECT_EQ(sio_get_pad_config_capable(0), 0);
    // A digital profile whose pad a mod's transform starts as an analog pad or a
    // JogCon may be configured by the game; as a digital pad or a negCon not.
    static int s_initial = -1;
    PadHostServices transform{};
    transform.mod_pad_transform_initial_type = [](int) { return s_initial; };
    input::set_pad_host(transform);
    for (const int initial : {1, 2, 0, 3}) {
        s_initial = initial;
        refresh_player_devices();
        EXPECT_EQ(sio_get_pad_analog(0), initial) << initial;
        EXPECT_EQ(sio_get_pad_config_capable(0), initial == 1 || initial == 2 ? 1 : 0) << initial;
    }
    input::set_pad_host(PadHostServices{});
}

// A refresh of the player's devices lets go of the mod's mouse capture: the
// mod hears a release.
TEST_F(PadSampling, ARefreshReleasesTheModsMouse)
{
    static std::vector<uint32_t> heard;
    heard.clear();
    const PSXModMousePolicy r{32, 0, [](uint32_t) { return 1; },
                              [](const PSXModMouseEvent* e) { heard.push_back(e->kind); },
                              [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&r), 1);
    heard.clear();
    refresh_player_devices();
    EXPECT_EQ(heard, std::vector<uint32_t>{0});
    psx_local_mouse_clear();
}

// The pad follows its own Analog button only while nothing else decides its
// mode: each of these alone takes that away.
struct LiveGate {
    static inline int which = -1;
};

TEST_F(PadSampling, OnlyAnUncontestedPadFollowsItsAnalogButton)
{
    PadHostServices host{};
    host.mod_policy_installed = [] { return LiveGate::which == 0 ? 1 : 0; };
    host.mod_mode_override = [] { return LiveGate::which == 1 ? 0 : -1; };  // an override of mode 0 counts too
    host.mod_source_present = [](int) { return LiveGate::which == 2 ? 1 : 0; };
    host.mod_pad_transform_initial_type = [](int) { return LiveGate::which == 3 ? 0 : -1; };
    host.selfcheck_input_locked = [] { return LiveGate::which == 4 ? 1 : 0; };
    host.route_recording = [] { return LiveGate::which == 5 ? 1 : 0; };
    host.netplay_active = [] { return LiveGate::which == 6 ? 1 : 0; };
    input::set_pad_host(host);
    g_controller_mode_locked = 0;
    const struct {
        const char* what;
        int gate;
        void (*set)(bool on);
    } cases[] = {
        {"nothing", -1, nullptr},
        {"a mod controller policy", 0, nullptr},
        {"a mod mode override", 1, nullptr},
        {"a mod controller source", 2, nullptr},
        {"a mod pad transform", 3, nullptr},
        {"the self-check's input lock", 4, nullptr},
        {"a recorded input route", 5, nullptr},
        {"a netplay match", 6, nullptr},
        {"the mode lock", -1, [](bool on) { g_controller_mode_locked = on; }},
        {"a wheel", -1, [](bool on) { g_players[0].is_wheel = on; }},
        {"negCon mode", -1, [](bool on) { g_players[0].pad_mode = on ? 3 : 1; }},
        {"a mouse", -1, [](bool on) { g_players[0].kind = on ? input::KIND_MOUSE : input::KIND_GAMEPAD; }},
        {"a light gun", -1, [](bool on) { g_players[0].kind = on ? input::KIND_GUNCON : input::KIND_GAMEPAD; }},
        {"a scripted input route", -1, [](bool on) { g_controller_route_input = on; }},
    };
    for (const auto& c : cases) {
        LiveGate::which = c.gate;
        if (c.set) c.set(true);
        EXPECT_EQ(live_pad_mode(0), c.gate < 0 && !c.set ? 1 : 0) << c.what;
        if (c.set) c.set(false);
    }
    LiveGate::which = -1;
    input::set_pad_host(PadHostServices{});
}

// A pad that follows its own Analog button keeps the mode the player chose
// through refreshes (hot-plug, menus) until the player's device changes;
// outside that every refresh sends the profile, a mod transform's first type
// before the player's mode.
TEST_F(PadSampling, ARefreshKeepsALivePadsModeUntilTheDeviceChanges)
{
    refresh_player_devices();  // locked: sent, and remembered as not live
    g_controller_mode_locked = 0;
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_analog(0), sio::PAD_DIGITAL);
    sio_set_pad_analog(0, 1, 0x80, 0x80, 0x80, 0x80);  // the player pressed Analog
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_analog(0), sio::PAD_ANALOG);
    g_players[0].kind = input::KIND_KEYBOARD;
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_analog(0), sio::PAD_DIGITAL);

    g_controller_mode_locked = 1;
    PadHostServices host{};
    host.mod_pad_transform_initial_type = [](int port) { return port == 0 ? int(sio::PAD_DIGITAL) : -1; };
    input::set_pad_host(host);
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_analog(0), sio::PAD_DIGITAL) << "the transform's type, not the analog mode asked for";
    input::set_pad_host(PadHostServices{});
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_analog(0), sio::PAD_ANALOG);

    // A mod source on port 1 (this port) takes the pad's own mode away: the
    // profile's analog mode is sent, not a fresh digital pad.
    g_controller_mode_locked = 0;
    host = PadHostServices{};
    host.mod_source_present = [](int port) { return port == 0 ? 1 : 0; };
    input::set_pad_host(host);
    refresh_player_devices();
    EXPECT_EQ(sio_get_pad_analog(0), sio::PAD_ANALOG);
    input::set_pad_host(PadHostServices{});
    g_controller_mode_locked = 1;
}

// A replay in any state but idle, an input route that keeps its ports, or a
// netplay match holds the pad profile it set; the pad's own Analog button rules only
// outside a replay's load wait and playback.
struct ReplayHold {
    static inline int state = 0, route_keeps = 0, netplay = 0;
};

TEST_F(PadSampling, ReplayAndRouteHoldThePadProfile)
{
    PadHostServices host{};
    host.replay_state = [] { return ReplayHold::state; };
    host.route_preserves_ports_on_refresh = [] { return ReplayHold::route_keeps; };
    host.netplay_active = [] { return ReplayHold::netplay; };
    input::set_pad_host(host);
    plug("Brinefall Test Pad");
    ASSERT_EQ(sio_get_pad_analog(0), 1);
    g_players[0].pad_mode = 2;
    const struct {
        int state, route_keeps, netplay, analog;
    } cases[] = {{1, 0, 0, 1}, {2, 0, 0, 1}, {4, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        ReplayHold::state = c.state;
        ReplayHold::route_keeps = c.route_keeps;
        ReplayHold::netplay = c.netplay;
        refresh_player_devices();
        EXPECT_EQ(sio_get_pad_analog(0), c.analog)
            << "replay state " << c.state << " route " << c.route_keeps << " netplay " << c.netplay;
    }
    ReplayHold::netplay = 0;
    g_controller_mode_locked = 0;
    g_players[0].pad_mode = 1;
    for (const auto& [state, live] : {std::pair{0, 1}, {1, 1}, {2, 1}, {3, 0}, {4, 0}}) {
        ReplayHold::state = state;
        EXPECT_EQ(live_pad_mode(0), live) << "replay state " << state;
    }
    ReplayHold::state = 0;
    input::set_pad_host(PadHostServices{});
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
    sample_pad_into_sio(0x0000);  // every button held is a word too
    EXPECT_EQ(sio_get_pad_buttons(), 0x0000);
    sio_set_pad_sticks(0, 1, 2, 3, 4);
    sample_pad_into_sio(0xFFFF & ~0x0020 & ~0x0080 & ~0x0010 & ~0x0040);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 4), (std::vector<uint8_t>{255, 255, 0x80, 0x80}));
    for (int poll = 0; poll < 2; ++poll) exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}))[1], 0x73) << "an analog player's word plays analog";

    // The replay owns player 1: the override word and the gamepad are ignored.
    s_replay_owns = 1;
    g_replay_p1_buttons = 0xDFFF;
    const uint8_t replay_sticks[4] = {0x10, 0x20, 0x30, 0x40};
    std::copy(replay_sticks, replay_sticks + 4, g_replay_p1_sticks);
    sample_pad_into_sio(0x0000);
    EXPECT_EQ(sio_get_pad_buttons(), 0xDFFF);
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 4), std::vector<uint8_t>(replay_sticks, replay_sticks + 4));
    sio_set_pad_sticks(0, 0x80, 0x80, 0x80, 0x80);
    sample_headless_pad_into_sio(0x0000);
    EXPECT_EQ(sio_get_pad_buttons(), 0xDFFF);
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 4), std::vector<uint8_t>(replay_sticks, replay_sticks + 4));
    sio_set_pad_state_slot(0, 0xFFFF);
    apply_input_override_to_sio(0x0000);  // a word applied directly gives way too
    EXPECT_EQ(sio_get_pad_buttons(), 0xDFFF);
    g_replay_p1_buttons = 0xFFFF;
    std::fill(g_replay_p1_sticks, g_replay_p1_sticks + 4, uint8_t(0x80));
}

// The self-check's mash word stands in for the player's devices as an override
// word: the live gamepad is not read, and in analog mode its d-pad moves the
// left stick. The held pads, applied after the sampling, win over it.
TEST_F(PadSampling, TheSelfChecksMashIsAnOverrideWordAndTheHoldComesLast)
{
    plug("Brinefall Test Pad");
    platform::virtual_gamepad_set_button(instance, 6, true);  // Start held live
    static uint16_t mash = 0;
    PadHostServices host{};
    host.selfcheck_mash = [](uint16_t* out) {
        *out = mash;
        return int32_t(mash ? 1 : 0);
    };
    input::set_pad_host(host);
    mash = 0xFFFF & ~0x0020 & ~0x4000;  // Right and Cross
    for (const bool headless : {false, true}) {
        sio_set_pad_sticks(0, 0x80, 0x80, 0x80, 0x80);
        if (headless) sample_headless_pad_into_sio(-1);
        else sample_pad_into_sio(-1);
        EXPECT_EQ(sio_get_pad_buttons(), mash) << headless;
        uint8_t sticks[4];
        sio_get_pad_sticks(0, sticks);
        EXPECT_EQ(sticks[0], 255) << headless;
        EXPECT_EQ(sticks[1], 0x80) << headless;
    }
    // A word from the caller comes before the mash.
    sample_pad_into_sio(0xFFFE);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFFE);
    // The held pads are read once per process, so they are checked in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto held = [] {
        setenv("PSX_HOLD_PADS", "efff", 1);
        testing::internal::CaptureStdout();
        sample_pad_into_sio(-1);
        env_pad_hold_apply();
        env_pad_hold_apply();
        const bool printed_once = testing::internal::GetCapturedStdout() == "lumivane: PSX_HOLD_PADS 1 port(s)\n";
        std::exit((printed_once ? 0 : 1) | (sio_get_pad_buttons() == 0xEFFF ? 0 : 2));
    };
    EXPECT_EXIT(held(), testing::ExitedWithCode(0), "") << "exit code: 1 the message, 2 the held word";
    mash = 0;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFF7) << "no mash: the live gamepad again";
    input::set_pad_host(PadHostServices{});
}

// A negCon player: twist from the left stick, I and II from the right and left
// triggers (Cross and Square press them fully), L from L1.
TEST_F(PadSampling, NegconTwistTriggersAndButtons)
{
    g_players[0].pad_mode = 3;
    plug("Brinefall Test Pad");
    ASSERT_EQ(sio_get_port_device(0), sio::DEVICE_NEGCON);
    const auto read = [] {
        const std::vector<uint8_t> rx = rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
        return std::vector<int>(rx.begin() + 5, rx.end());  // twist, I, II, L
    };
    // A software pad's trigger spans the whole axis range; SDL reads it as 0..32767.
    platform::virtual_gamepad_set_axis(instance, 5, 1);  // right trigger half pulled
    platform::virtual_gamepad_set_axis(instance, 4, 32767);  // left trigger fully
    ASSERT_EQ(platform::gamepad_axis(g_players[0].gamepad, 5), 16384);
    sample_pad_into_sio(-1);
    EXPECT_EQ(read(), (std::vector<int>{0x80, 128, 255, 0}));
    platform::virtual_gamepad_set_axis(instance, 4, -32768);
    platform::virtual_gamepad_set_button(instance, 0, true);  // Cross: I full whatever the trigger says
    platform::virtual_gamepad_set_button(instance, 9, true);  // L1
    platform::virtual_gamepad_set_axis(instance, 0, 32767);   // twist right
    platform::virtual_gamepad_set_axis(instance, 1, 32767);   // and down: the twist is the X axis alone
    sample_pad_into_sio(-1);
    std::vector<int> got = read();
    EXPECT_EQ(got[0], 255);
    EXPECT_EQ(std::vector<int>(got.begin() + 1, got.end()), (std::vector<int>{255, 0, 255}));
    const std::vector<uint8_t> rx = rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rx[3] | rx[4] << 8, 0xFFFF) << "the stick presses no d-pad (Cross and L1 are analog here)";
    platform::virtual_gamepad_set_axis(instance, 1, 0);
    platform::virtual_gamepad_set_button(instance, 2, true);  // Square: II full with the trigger released
    sample_pad_into_sio(-1);
    got = read();
    EXPECT_EQ(std::vector<int>(got.begin() + 1, got.end()), (std::vector<int>{255, 255, 255}));
    // While the save-state input guard holds, the negCon reads idle.
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until =
        uint32_t(platform::ticks_ns() / 1000000ull) + 60000;
    sample_pad_into_sio(-1);
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    EXPECT_EQ(read(), (std::vector<int>{0x80, 0, 0, 0}));
}

// A keyboard negCon player: the keys give the buttons and the twist (player 1's
// binds, not player 2's), Cross and Square press I and II fully (the negCon's
// button word leaves them out), and there are no triggers.
TEST_F(PadSampling, AKeyboardNegconPlayer)
{
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "keyboard", 3);
    refresh_player_devices();
    ASSERT_EQ(sio_get_port_device(0), sio::DEVICE_NEGCON);
    // Player 2 has neither key bound: a read of the wrong player shows.
    psx_keybinds_set_button(2, 4, 0);   // cross
    psx_keybinds_set_button(2, 6, 0);   // square
    psx_keybinds_set_button(2, 19, 0);  // ls_right
    const auto read = [] {
        const std::vector<uint8_t> rx = rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
        return std::vector<int>{rx[3] | rx[4] << 8, rx[5], rx[6], rx[7], rx[8]};  // buttons, twist, I, II, L
    };
    sample_pad_into_sio(-1);
    EXPECT_EQ(read(), (std::vector<int>{0xFFFF, 0x80, 0, 0, 0}));
    press(platform::scancode_from_name("X"), true);
    press(platform::scancode_from_name("Right"), true);
    sample_pad_into_sio(-1);
    EXPECT_EQ(read(), (std::vector<int>{0xFFFF & ~0x0020, 255, 255, 0, 0}));
    press(platform::scancode_from_name("X"), false);
    press(platform::scancode_from_name("Right"), false);
    press(platform::scancode_from_name("Z"), true);
    sample_pad_into_sio(-1);
    EXPECT_EQ(read(), (std::vector<int>{0xFFFF, 0x80, 0, 255, 0}));
    press(platform::scancode_from_name("Z"), false);
    psx_keybinds_reset_player(2);
    // A negCon port whose player has no device reads idle.
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "none", 3);
    ASSERT_EQ(sio_get_port_device(0), sio::DEVICE_NEGCON);
    sample_pad_into_sio(-1);
    EXPECT_EQ(read(), (std::vector<int>{0xFFFF, 0x80, 0, 0, 0}));
}

// The local device view a frame starts from: which players give one, the
// mode's stick rules, the guard and the menus that leave it idle. The gamepad
// holds Cross with its left stick pushed right.
TEST_F(PadSampling, TheLocalDeviceView)
{
    plug("Brinefall Test Pad");
    platform::virtual_gamepad_set_button(instance, 0, true);
    platform::virtual_gamepad_set_axis(instance, 0, 32767);
    input_pump_events();
    EXPECT_EQ(capture_pad_slot_view(0, nullptr, 0, 0), 0);
    const auto view = [](int guard, int request) {
        PsxNetPad out{0x1234, {1, 2, 3, 4}, 9, 9};
        const int got = capture_pad_slot_view(0, &out, guard, request);
        return std::vector<int>{got, out.buttons, out.sticks[0], out.sticks[1], out.sticks[2], out.sticks[3],
                                out.mode, out.valid};
    };
    const int right = 0xFFFF & ~0x4000 & ~0x0020;  // Cross, and the stick read as the d-pad
    const struct {
        int pad_mode, wheel, guard, request;
        std::vector<int> want;
        const char* why;
    } rows[] = {
        {2, 0, 0, 0, {1, right, 0x80, 0x80, 0x80, 0x80, 0, 1}, "digital: the stick is the d-pad, sticks centred"},
        {2, 0, 0, 1, {1, 0xBFFF, 0xFF, 0x80, 0x80, 0x80, 0, 1}, "digital with sticks asked for"},
        {1, 0, 0, 0, {1, 0xBFFF, 0xFF, 0x80, 0x80, 0x80, 1, 1}, "analog"},
        {1, 0, 1, 0, {1, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}, "the guard: idle, the type kept"},
        {2, 1, 0, 0, {1, 0xBFFF, 0xFF, 0x80, 0x80, 0x80, 2, 1}, "a wheel"},
    };
    for (const auto& r : rows) {
        g_players[0].pad_mode = r.pad_mode;
        g_players[0].is_wheel = r.wheel;
        EXPECT_EQ(view(r.guard, r.request), r.want) << r.why;
    }
    g_players[0].is_wheel = 0;
    g_players[0].pad_mode = 1;
    // A menu that takes the input leaves the view idle too.
    static int ui = 0;
    PadHostServices host{};
    host.ui_capture_active = [] { return ui; };
    input::set_pad_host(host);
    ui = 1;
    EXPECT_EQ(view(0, 0), (std::vector<int>{1, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}));
    ui = 0;
    input::set_pad_host(PadHostServices{});
    // A menu that takes the input while the devices are read leaves it idle as
    // well, and so does one that lets go of it while they are read.
    static int calls = 0;
    host.ui_capture_active = [] { return calls++ > 0 ? 1 : 0; };
    input::set_pad_host(host);
    EXPECT_EQ(view(0, 0), (std::vector<int>{1, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}));
    calls = 0;
    host.ui_capture_active = [] { return calls++ > 0 ? 0 : 1; };
    input::set_pad_host(host);
    EXPECT_EQ(view(0, 0), (std::vector<int>{1, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}));
    input::set_pad_host(PadHostServices{});
    // The keyboard's binds of the port's own player join a gamepad player's word.
    psx_keybinds_set_button(2, 6, 0);  // square: player 2 has no Z
    press(platform::scancode_from_name("Z"), true);
    EXPECT_EQ(view(0, 0)[1], 0xBFFF & ~0x8000);
    press(platform::scancode_from_name("Z"), false);
    psx_keybinds_reset_player(2);
    // A gamepad player's keyboard stick binds move the sticks too (analog, or asked for).
    platform::virtual_gamepad_set_axis(instance, 0, 0);
    input_pump_events();
    psx_keybinds_set_button(2, 18, 0);  // player 2 has no ls_left
    press(platform::scancode_from_name("Left"), true);
    EXPECT_EQ(view(0, 0)[2], 0) << "analog";
    g_players[0].pad_mode = 2;
    EXPECT_EQ(view(0, 1)[2], 0) << "digital, sticks asked for";
    EXPECT_EQ(view(0, 0)[2], 0x80) << "digital";
    g_players[0].pad_mode = 1;
    press(platform::scancode_from_name("Left"), false);
    psx_keybinds_reset_player(2);
    platform::virtual_gamepad_set_axis(instance, 0, 32767);
    input_pump_events();
    // A button a hotkey of player 1 claims is not the pad's; port 2's view keeps it.
    g_p1_claimed_buttons = 1u << 0;  // the gamepad's A: Cross
    EXPECT_EQ(view(0, 0)[1], 0xFFFF);
    PsxNetPad port2{};
    EXPECT_EQ(capture_pad_slot_view(1, &port2, 0, 0), 1);
    EXPECT_EQ(port2.buttons, 0xBFFF);
    g_p1_claimed_buttons = 0;
    // In live mode the pad's own state gives the mode.
    g_controller_mode_locked = 0;
    sio_set_pad_analog(0, 1, 0x80, 0x80, 0x80, 0x80);
    EXPECT_EQ(view(0, 0)[6], 1) << "live, the pad analog";
    sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
    EXPECT_EQ(view(0, 0)[6], 0) << "live, the pad digital";
    sio_set_pad_state(0xFFFF);
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xBFFF & ~0x0020) << "a live digital pad is sampled as well";
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});  // the game takes the pad into its configuration mode
    ASSERT_EQ(sio_get_pad_config_mode(0), 1);
    EXPECT_EQ(view(0, 0)[6], 1) << "live, the pad in its configuration mode";
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    g_controller_mode_locked = 1;
    // A keyboard player: the d-pad and the stick from the keys of player 1
    // (player 2 has neither bound), sticks only in analog mode or when asked for.
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "keyboard", 1);
    for (const int row : {3, 4, 19}) psx_keybinds_set_button(2, row, 0);  // right, cross, ls_right
    press(platform::scancode_from_name("Right"), true);
    press(platform::scancode_from_name("X"), true);
    const int keys_word = 0xFFFF & ~0x4000 & ~0x0020;
    const struct {
        int pad_mode, request;
        std::vector<int> want;
    } keyboard_rows[] = {
        {1, 0, {1, keys_word, 0xFF, 0x80, 0x80, 0x80, 1, 1}},
        {2, 0, {1, keys_word, 0x80, 0x80, 0x80, 0x80, 0, 1}},
        {2, 1, {1, keys_word, 0xFF, 0x80, 0x80, 0x80, 0, 1}},
    };
    for (const auto& r : keyboard_rows) {
        g_players[0].pad_mode = r.pad_mode;
        EXPECT_EQ(view(0, r.request), r.want) << "keyboard, mode " << r.pad_mode << " request " << r.request;
    }
    press(platform::scancode_from_name("Right"), false);
    press(platform::scancode_from_name("X"), false);
    psx_keybinds_set_button(2, 5, uint32_t(platform::scancode_from_name("K")));  // circle: player 2's K
    press(platform::scancode_from_name("K"), true);
    EXPECT_EQ(view(0, 0)[1], 0xFFFF) << "another player's key";
    press(platform::scancode_from_name("K"), false);
    // Port 2's view of a keyboard player reads player 2's keys only.
    psx_keybinds_set_button(2, 4, 0);  // cross: player 2 has no X
    press(platform::scancode_from_name("X"), true);
    PsxNetPad second{};
    EXPECT_EQ(capture_pad_slot_view(1, &second, 0, 0), 1);
    EXPECT_EQ(second.buttons, 0xFFFF) << "player 1's X";
    press(platform::scancode_from_name("X"), false);
    psx_keybinds_reset_player(2);
    // Players that give no view: a mouse, a GunCon, no device.
    for (const char* kind : {"mouse", "guncon", "none"}) {
        close_player(&g_players[0]);
        set_player_device(&g_players[0], kind, 1);
        EXPECT_EQ(view(0, 0), (std::vector<int>{0, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 0})) << kind;
    }
}

// A mode policy asked from the local view hears the player's own device: the
// word with the sticks kept apart from the d-pad and claimed buttons left out,
// and the sticks as the radial conversion gives them, even in digital mode
// (where the view itself keeps them centred).
TEST_F(PadSampling, ThePolicyHearsTheLocalDevice)
{
    static PSXModControllerQuery asked{};
    PadHostServices host{};
    host.mod_policy_installed = [] { return 1; };
    host.mod_policy_ask = [](const PSXModControllerQuery* q) {
        asked = *q;
        return 2u;
    };
    input::set_pad_host(host);
    plug("Brinefall Test Pad");
    platform::virtual_gamepad_set_button(instance, 0, true);   // Cross
    platform::virtual_gamepad_set_axis(instance, 0, 32767);    // the left stick down and right
    platform::virtual_gamepad_set_axis(instance, 1, 32767);
    input_pump_events();
    g_players[0].pad_mode = 2;
    PsxNetPad out{};
    ASSERT_EQ(capture_pad_slot_view(0, &out, 0, 0), 1);
    EXPECT_EQ(asked.buttons, 0xBFFFu) << "the stick is no d-pad for the policy";
    EXPECT_EQ(asked.lx, asked.ly) << "a diagonal: the radial conversion, not the twist";
    EXPECT_GT(asked.lx, 0xC0u);
    EXPECT_LT(asked.lx, 0xFFu);
    EXPECT_EQ((std::vector<uint32_t>{asked.player, asked.port, asked.stick_active, asked.dpad_active}),
              (std::vector<uint32_t>{1, 0, 1, 0}))
        << "the player's own gamepad: its stick pushed, no d-pad";
    EXPECT_EQ(std::vector<uint8_t>(out.sticks, out.sticks + 4), (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x80}))
        << "digital: the view's sticks are centred";
    // The profile's mode is the default the policy is asked with.
    for (const int mode : {1, 2}) {
        g_players[0].pad_mode = mode;
        asked = {};
        capture_pad_slot_view(0, &out, 0, 0);
        EXPECT_EQ((std::vector<uint32_t>{asked.default_mode, asked.current_mode}),
                  (std::vector<uint32_t>(2, uint32_t(mode))));
    }
    g_p1_claimed_buttons = 1u << 0;
    capture_pad_slot_view(0, &out, 0, 0);
    EXPECT_EQ(asked.buttons, 0xFFFFu) << "claimed by a hotkey of player 1";
    capture_pad_slot_view(1, &out, 0, 0);
    EXPECT_EQ((std::vector<uint32_t>{asked.player, asked.port, asked.buttons}), (std::vector<uint32_t>{2, 1, 0xBFFF}))
        << "port 2's word keeps the button player 1's hotkey claims";
    g_p1_claimed_buttons = 0;
    // A keyboard player: the keys of player 1, not player 2's.
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "keyboard", 2);
    for (const int row : {4, 19}) psx_keybinds_set_button(2, row, 0);  // cross, ls_right
    press(platform::scancode_from_name("X"), true);
    press(platform::scancode_from_name("Right"), true);
    capture_pad_slot_view(0, &out, 0, 0);
    EXPECT_EQ(asked.buttons, uint32_t(0xFFFF & ~0x4000 & ~0x0020));
    EXPECT_EQ(asked.lx, 0xFFu);
    press(platform::scancode_from_name("X"), false);
    press(platform::scancode_from_name("Right"), false);
    psx_keybinds_reset_player(2);
    input::set_pad_host(PadHostServices{});
}

// A pad record written to port 1: a negCon record carries its twist in the
// first stick byte and L, I, II in the next three; other records carry four
// stick bytes and no negCon values. Applying a record also asks for its type.
TEST_F(PadSampling, PadRecordsReachThePort)
{
    const auto port = [] {
        uint8_t sticks[4], negcon[3];
        sio_get_pad_sticks(0, sticks);
        sio_get_pad_negcon(0, negcon);
        return std::vector<int>{sio_get_pad_buttons(), sticks[0], sticks[1], sticks[2], sticks[3],
                                negcon[0],             negcon[1], negcon[2]};
    };
    const PsxNetPad negcon{0xFFFE, {10, 20, 30, 40}, sio::PAD_NEGCON, 1};
    psx_pad_update_input(0, &negcon);
    EXPECT_EQ(port(), (std::vector<int>{0xFFFE, 10, 0x80, 0x80, 0x80, 30, 40, 20}));
    const PsxNetPad analog{0xFFFD, {50, 60, 70, 80}, 1, 1};
    psx_pad_update_input(0, &analog);
    EXPECT_EQ(port(), (std::vector<int>{0xFFFD, 50, 60, 70, 80, 0, 0, 0}));
    psx_pad_update_input(1, &negcon);  // port 2 and a null record change nothing
    psx_pad_update_input(0, nullptr);
    psx_pad_apply_to_sio(1, &negcon);
    psx_pad_apply_to_sio(0, nullptr);
    EXPECT_EQ(port(), (std::vector<int>{0xFFFD, 50, 60, 70, 80, 0, 0, 0}));
    const struct {
        int type, id;
    } types[] = {{1, 0x73}, {0, 0x41}, {3, 0x23}, {1, 0x73}, {7, 0x41}};  // a type past the negCon is digital
    for (const auto& t : types) {
        const PsxNetPad rec{0xFFFF, {0x80, 0x80, 0x80, 0x80}, uint8_t(t.type), 1};
        psx_pad_apply_to_sio(0, &rec);
        for (int poll = 0; poll < 2; ++poll) exchange({0x01, 0x42, 0, 0, 0});
        EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0}))[1], t.id) << t.type;
    }
}

// An override word as a pad record: in analog mode the d-pad steers the left
// stick (Right and Down win over Left and Up), other modes keep it centred; the
// type follows the player's mode, a wheel is a JogCon. A player without a
// device (no developer input) keeps the profile's mode.
TEST_F(PadSampling, OverrideWordsFollowThePlayersMode)
{
    constexpr uint16_t kUp = 0x0010, kRight = 0x0020, kDown = 0x0040, kLeft = 0x0080;
    const struct {
        const char* device;
        int pad_mode, wheel;
        uint16_t pressed;
        std::vector<int> want;  // buttons, four sticks, type, valid
    } rows[] = {
        {"gamepad", 1, 0, kRight | kDown, {0xFFFF & ~(kRight | kDown), 255, 255, 0x80, 0x80, 1, 1}},
        {"gamepad", 1, 0, kLeft | kUp, {0xFFFF & ~(kLeft | kUp), 0, 0, 0x80, 0x80, 1, 1}},
        {"gamepad", 1, 0, 0, {0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}},
        {"gamepad", 2, 0, kRight | kDown, {0xFFFF & ~(kRight | kDown), 0x80, 0x80, 0x80, 0x80, 0, 1}},
        {"gamepad", 2, 1, kRight, {0xFFFF & ~kRight, 0x80, 0x80, 0x80, 0x80, 2, 1}},
        {"gamepad", 1, 1, kRight, {0xFFFF & ~kRight, 255, 0x80, 0x80, 0x80, 2, 1}},
        {"none", 2, 0, kRight, {0xFFFF & ~kRight, 0x80, 0x80, 0x80, 0x80, 0, 1}},
        {"none", 1, 0, kRight, {0xFFFF & ~kRight, 255, 0x80, 0x80, 0x80, 1, 1}},
    };
    for (const auto& r : rows) {
        close_player(&g_players[0]);
        set_player_device(&g_players[0], r.device, r.pad_mode);
        g_players[0].is_wheel = r.wheel;
        PsxNetPad out{0x1234, {1, 2, 3, 4}, 9, 9};
        override_pad_view(uint16_t(0xFFFF & ~r.pressed), &out);
        EXPECT_EQ((std::vector<int>{out.buttons, out.sticks[0], out.sticks[1], out.sticks[2], out.sticks[3], out.mode,
                                    out.valid}),
                  r.want)
            << r.device << " mode " << r.pad_mode << " wheel " << r.wheel << " pressed " << r.pressed;
    }
    g_players[0].is_wheel = 0;
    override_pad_view(0xFFFF, nullptr);  // a null record is refused

    // A mode policy hears the word: its mode, player 1 on port 0, no stick,
    // whether the d-pad is held, the word and centred sticks; its answer decides.
    static PSXModControllerQuery asked{};
    static uint32_t answer = 0;
    PadHostServices host{};
    host.mod_policy_installed = [] { return 1; };
    input::set_pad_host(host);  // installed, but nothing to ask: the player's mode
    PsxNetPad out{};
    override_pad_view(uint16_t(0xFFFF & ~kRight), &out);
    EXPECT_EQ(out.mode, 1);
    host.mod_policy_ask = [](const PSXModControllerQuery* q) {
        asked = *q;
        return answer;
    };
    input::set_pad_host(host);
    const struct {
        int pad_mode;
        uint16_t pressed;
        uint32_t answer;
        uint32_t asked_mode, dpad;
        int type;
    } asks[] = {
        {2, 0x4000, 1, 2, 0, 1},
        {1, kUp, 2, 1, 1, 0},
        {1, kLeft, 7, 1, 1, 1},  // an answer it may not give keeps the player's mode
    };
    for (const auto& a : asks) {
        g_players[0].pad_mode = a.pad_mode;
        answer = a.answer;
        asked = {};
        const uint16_t word = uint16_t(0xFFFF & ~a.pressed);
        testing::internal::CaptureStderr();
        override_pad_view(word, &out);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ((std::vector<uint32_t>{asked.struct_size, asked.player, asked.port, asked.default_mode,
                                         asked.current_mode, asked.stick_active, asked.dpad_active, asked.buttons,
                                         asked.lx, asked.ly, asked.rx, asked.ry}),
                  (std::vector<uint32_t>{48, 1, 0, a.asked_mode, a.asked_mode, 0, a.dpad, word, 0x80, 0x80, 0x80,
                                         0x80}))
            << "mode " << a.pad_mode << " pressed " << a.pressed;
        EXPECT_EQ(out.mode, a.type) << "answer " << a.answer;
    }
    input::set_pad_host(PadHostServices{});
}

// The port swap holds every frame the hotkey's flag is set, unless a netplay
// match, the self-check's own input or a mod source on either port keeps it off.
TEST_F(PadSampling, ThePortSwapAndWhatKeepsItOff)
{
    static int which = -1;
    PadHostServices host{};
    host.netplay_active = [] { return which == 0 ? 1 : 0; };
    host.selfcheck_input_locked = [] { return which == 1 ? 1 : 0; };
    host.mod_source_present = [](int port) { return which == 2 + port ? 1 : 0; };
    input::set_pad_host(host);
    g_controller_ports_swapped = 1;
    for (which = -1; which <= 3; ++which) {
        sio_set_pads_swapped(which < 0 ? 0 : 1);
        sample_pad_into_sio(-1);
        EXPECT_EQ(sio_get_pads_swapped(), which < 0 ? 1 : 0) << which;
    }
    which = -1;
    g_controller_ports_swapped = 0;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pads_swapped(), 0);
    input::set_pad_host(PadHostServices{});  // a host without mods or netplay
    g_controller_ports_swapped = 1;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pads_swapped(), 1);
    g_controller_ports_swapped = 0;
    sio_set_pads_swapped(0);
}

// Headless, a frame without an override word leaves nothing pressed, whatever
// the last word was.
TEST_F(PadSampling, HeadlessFramesWithoutAWordAreIdle)
{
    sample_headless_pad_into_sio(0xBFFF);
    EXPECT_EQ(sio_get_pad_buttons(), 0xBFFF);
    sample_headless_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFFF);
    sample_headless_pad_into_sio(0x0000);  // every button held is a word too
    EXPECT_EQ(sio_get_pad_buttons(), 0x0000);
}

// A gamepad player without a gamepad looks for one at most every half second;
// one with its gamepad is left alone, even when another gamepad is pulled out.
struct FakeClock {
    static inline uint64_t ms = 0;
};

TEST_F(PadSampling, AMissingGamepadIsLookedForEveryHalfSecond)
{
    input::set_ticks_ms([] { return FakeClock::ms; });
    const auto refreshed_at = [](uint64_t ms) {
        FakeClock::ms = ms;
        sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);  // a refresh sends the analog profile again
        input_pump_events();
        return sio_get_pad_analog(0) == sio::PAD_ANALOG;
    };
    EXPECT_TRUE(refreshed_at(100000));
    EXPECT_FALSE(refreshed_at(100000 + 499));
    EXPECT_TRUE(refreshed_at(100000 + 500));
    EXPECT_FALSE(refreshed_at(100000 + 600));

    plug("Brinefall Test Pad");
    platform::Gamepad* const mine = g_players[0].gamepad;
    ASSERT_NE(mine, nullptr);
    EXPECT_FALSE(refreshed_at(200000));
    const int32_t other = platform::virtual_gamepad_attach("Brinefall Other Pad");
    ASSERT_GE(other, 0);
    testing::internal::CaptureStdout();
    input_pump_events();
    platform::virtual_gamepad_detach(other);
    input_pump_events();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the player's own gamepad is not opened again";
    EXPECT_EQ(g_players[0].gamepad, mine);
    input::set_ticks_ms(nullptr);
}

// A mouse player's port is sampled every frame: with the mouse not captured
// the PS1 mouse reads no buttons held, whatever it held before.
TEST_F(PadSampling, AMousePlayersPortIsSampledEachFrame)
{
    set_player_device(&g_players[0], "mouse", 1);
    refresh_player_devices();
    ASSERT_EQ(sio_get_port_device(0), sio::DEVICE_MOUSE);
    const auto read = [] { return rx_of(exchange({0x01, 0x42, 0, 0, 0, 0})); };
    g_mouse_captured = 0;
    sio_set_mouse_buttons(0, 0, 0);
    const std::vector<uint8_t> idle = read();
    sio_set_mouse_buttons(0, 1, 1);
    ASSERT_NE(read(), idle);
    sample_pad_into_sio(-1);
    EXPECT_EQ(read(), idle);
}

// Without a mouse policy, the frame's event phase lets go of a control the
// policy took from the key binds once it is released.
TEST_F(PadSampling, TheEventPhaseLetsGoOfAReleasedControl)
{
    psx_keybinds_suppress_control(1, platform::scancode::kEscape);
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode::kEscape, false, 0));
    input_pump_events();
    EXPECT_EQ(psx_keybinds_control_suppressed(1, platform::scancode::kEscape), 0);
}

TEST_F(PadSampling, MouseCarriesFractionsWhileCaptured)
{
    g_mouse_captured = 0;
    input::mouse_frame(0, 0, 0);  // no fraction left from an earlier capture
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
    const input::MouseCounts after = input::mouse_frame(1, -1, 0);
    EXPECT_EQ(after.dx, 0);
    EXPECT_EQ(after.dy, 0);
    g_mouse_captured = 0;
    g_mouse_sensitivity = 1.0;
}

// What the PS1 mouse on port 1 answers after each frame: the counts with their
// fractions carried on both axes, left from mask bit 0 and right from bit 2;
// a frame without capture drops motion not yet read and lets go of the buttons.
TEST_F(PadSampling, MouseFramesReachThePort)
{
    set_player_device(&g_players[0], "mouse", 1);
    refresh_player_devices();
    ASSERT_EQ(sio_get_port_device(0), sio::DEVICE_MOUSE);
    const auto read = [] {
        const std::vector<uint8_t> rx = rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0}));
        return std::vector<int>{rx[4], int8_t(rx[5]), int8_t(rx[6])};  // buttons, dx, dy
    };
    g_mouse_captured = 0;
    input::mouse_frame(0, 0, 0);  // no fraction left from an earlier capture
    g_mouse_sensitivity = 0.5;
    g_mouse_captured = 1;
    const struct {
        float dx, dy;
        uint32_t mask;
        std::vector<int> port;
    } frames[] = {
        {3, 5, 0x0, {0xFC, 1, 2}},  // 1.5, 2.5: the halves are carried
        {3, 5, 0x1, {0xF4, 2, 3}},  // left
        {3, 5, 0x4, {0xF8, 1, 2}},  // right
        {3, 5, 0x2, {0xFC, 2, 3}},  // the middle button is not the PS1 mouse's
        {-3, -7, 0x5, {0xF0, -1, -3}},
    };
    for (const auto& f : frames) {
        const input::MouseCounts c = input::mouse_frame(f.dx, f.dy, f.mask);
        EXPECT_EQ(read(), f.port) << f.dx << "," << f.dy << " mask " << f.mask;
        EXPECT_EQ(c.dx, f.port[1]);
        EXPECT_EQ(c.dy, f.port[2]);
    }
    input::mouse_frame(4, 4, 0x5);  // motion the guest has not read yet
    g_mouse_captured = 0;
    const input::MouseCounts released = input::mouse_frame(4, 4, 0x5);
    EXPECT_EQ(released.dx, 0);
    EXPECT_EQ(released.dy, 0);
    EXPECT_EQ(read(), (std::vector<int>{0xFC, 0, 0}));
    g_mouse_sensitivity = 1.0;
}

// A GunCon player without a main window is not sampled: the gun keeps what it
// last answered.
TEST_F(PadSampling, AGunconWithoutAWindowKeepsItsLastAnswer)
{
    set_player_device(&g_players[0], "guncon", 1);
    refresh_player_devices();
    ASSERT_EQ(sio_get_port_device(0), sio::DEVICE_GUNCON);
    sio_set_guncon_state(0, 0xDFFF, 200, 100);
    const std::vector<uint8_t> before = rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
    sample_pad_into_sio(-1);
    EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0})), before);
}

// The mods' layers through the host's own table: a controller source joins
// the gamepad, a pad transform rewrites the word, a mode policy decides the
// mode (and an answer it may not give is named), and a mod source keeps the
// ports from being swapped.
struct ModLayers {
    static inline bool source = false, released = false, analog = false;
    static inline uint32_t policy_answer = 0;
    static inline PSXModControllerQuery asked{};
    static inline int asks = 0;
};

TEST_F(PadSampling, ModSourceTransformAndPolicyShapeThePad)
{
    PadHostServices host{};
    host.mod_source_present = [](int port) { return port == 0 && ModLayers::source ? 1 : 0; };
    host.mod_source_connected = host.mod_source_present;
    host.mod_source_sample = [](int port, PSXModControllerState* out, int* released) {
        if (port != 0 || (!ModLayers::source && !ModLayers::released)) return 0;
        *out = ModLayers::analog ? PSXModControllerState{28, 0xFFFF, 0x10, 0x20, 0x30, 0x40, 1}
                                 : PSXModControllerState{28, 0xFFFF & ~0x0040u, 0x80, 0x80, 0x80, 0x80, 0};
        *released = ModLayers::released ? 1 : 0;
        ModLayers::released = false;
        return 1;
    };
    host.mod_pad_transform = [](int, const PSXModPadFrame* frame, const PSXModPadOutput* def, PSXModPadOutput* out) {
        *out = *def;
        out->buttons = frame->buttons & ~0x0020u;
        return 1;
    };
    host.mod_policy_installed = [] { return ModLayers::policy_answer ? 1 : 0; };
    host.mod_policy_ask = [](const PSXModControllerQuery* q) {
        ModLayers::asked = *q;
        ++ModLayers::asks;
        return ModLayers::policy_answer;
    };
    input::set_pad_host(host);
    plug("Brinefall Test Pad");
    platform::virtual_gamepad_set_button(instance, 0, true);  // Cross held on the gamepad

    ModLayers::source = true;
    g_controller_ports_swapped = 1;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xBFFF & ~0x0040 & ~0x0020) << "gamepad, source and transform together";
    EXPECT_EQ(sio_get_pads_swapped(), 0) << "a mod source keeps its port";
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    EXPECT_EQ(sio_get_pad_config_capable(0), 0) << "without a policy a digital source cannot be configured";
    ModLayers::analog = true;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_config_capable(0), 1) << "without a policy an analog source can be configured";
    ModLayers::analog = false;

    // The policy decides the mode; it sees player 1's candidate word.
    ModLayers::policy_answer = 1;
    ModLayers::source = false;
    sample_pad_into_sio(-1);
    ASSERT_GT(ModLayers::asks, 0);
    // and the pad plays in the mode it gives.
    ModLayers::policy_answer = 2;
    g_controller_ports_swapped = 0;
    sample_pad_into_sio(-1);
    for (int poll = 0; poll < 2; ++poll) exchange({0x01, 0x42, 0, 0, 0});
    EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0, 0, 0}))[1], 0x41);
    g_controller_ports_swapped = 1;
    ModLayers::policy_answer = 1;
    sample_pad_into_sio(-1);
    EXPECT_EQ(ModLayers::asked.struct_size, 48u);
    EXPECT_EQ(ModLayers::asked.player, 1u);
    EXPECT_EQ(ModLayers::asked.port, 0u);
    EXPECT_EQ(ModLayers::asked.buttons & 0x4000, 0u);
    ModLayers::source = true;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_config_capable(0), 0) << "a policy that does not say so makes the source unconfigurable";
    ModLayers::source = false;
    ModLayers::policy_answer = 3;
    testing::internal::CaptureStderr();
    sample_pad_into_sio(-1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "lumivane: mod controller policy returned invalid mode 3 (player 1)\n"),
              std::string::npos);
    // An override word asks the policy too, with its d-pad.
    ModLayers::policy_answer = 2;
    ModLayers::asks = 0;
    sample_pad_into_sio(0xFFFF & ~0x0010);
    EXPECT_EQ(ModLayers::asks, 1);
    EXPECT_EQ(ModLayers::asked.dpad_active, 1u);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[1], 0x80) << "digital: the d-pad does not move the stick";
    // An analog source in analog mode: its four stick bytes reach the pad as they are.
    ModLayers::source = ModLayers::analog = true;
    ModLayers::policy_answer = 1;
    sample_pad_into_sio(-1);
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 4), (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x40}));
    // With a source the policy still hears about the player's own gamepad: stick
    // pushed and d-pad held; a gamepad that is not the player's counts for nothing.
    platform::virtual_gamepad_set_axis(instance, 0, 30000);
    platform::virtual_gamepad_set_button(instance, 11, true);  // d-pad up
    input_pump_events();
    ModLayers::asked = {};
    sample_pad_into_sio(-1);
    EXPECT_EQ(ModLayers::asked.stick_active, 1u) << "the player's gamepad, left stick pushed";
    EXPECT_EQ(ModLayers::asked.dpad_active, 1u) << "the player's gamepad, d-pad held";
    // The stick's length counts both axes: pushed straight up, and a diagonal
    // whose axes alone stay inside the deadzone.
    for (const auto& [x, y] : std::vector<std::pair<int16_t, int16_t>>{{0, -30000}, {-2400, 2400}}) {
        SCOPED_TRACE(y);
        platform::virtual_gamepad_set_axis(instance, 0, x);
        platform::virtual_gamepad_set_axis(instance, 1, y);
        input_pump_events();
        ModLayers::asked = {};
        sample_pad_into_sio(-1);
        EXPECT_EQ(ModLayers::asked.stick_active, 1u);
    }
    g_players[0].stick_deadzone = 3400;  // the player's own deadzone: the diagonal (3394) is inside it
    sample_pad_into_sio(-1);
    EXPECT_EQ(ModLayers::asked.stick_active, 0u);
    // A stick 3000 long: a player's deadzone from 1 up is the player's own, below
    // 1 the global one (3277) counts; a length equal to the deadzone is inside it.
    platform::virtual_gamepad_set_axis(instance, 0, 3000);
    platform::virtual_gamepad_set_axis(instance, 1, 0);
    input_pump_events();
    ASSERT_EQ(platform::gamepad_axis(g_players[0].gamepad, 0), 3000);
    for (const auto& [deadzone, active] : std::vector<std::pair<int32_t, uint32_t>>{
             {0, 0}, {-1, 0}, {1, 1}, {2, 1}, {2999, 1}, {3000, 0}}) {
        SCOPED_TRACE(deadzone);
        g_players[0].stick_deadzone = deadzone;
        ModLayers::asked = {};
        sample_pad_into_sio(-1);
        EXPECT_EQ(ModLayers::asked.stick_active, active);
    }
    g_players[0].stick_deadzone = 0;
    platform::virtual_gamepad_set_axis(instance, 1, 0);
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "none", 1);
    ModLayers::asked = {};
    sample_pad_into_sio(-1);
    ASSERT_EQ(ModLayers::asked.struct_size, 48u) << "the policy was asked";
    EXPECT_EQ(ModLayers::asked.stick_active, 0u) << "no device, no developer input";
    EXPECT_EQ(ModLayers::asked.dpad_active, 0u);
    close_player(&g_players[0]);
    set_player_device(&g_players[0], "gamepad", 1);
    platform::virtual_gamepad_set_axis(instance, 0, 0);
    platform::virtual_gamepad_set_button(instance, 11, false);
    input_pump_events();
    ModLayers::source = ModLayers::analog = false;
    // A policy that answers analog for a digital player: the override's d-pad moves the stick.
    g_players[0].pad_mode = 2;
    testing::internal::CaptureStderr();
    sample_pad_into_sio(0xFFFF & ~0x0020);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 255);
    g_players[0].pad_mode = 1;
    ModLayers::policy_answer = 0;
    ModLayers::asks = 0;
    sample_pad_into_sio(0xFFFF);
    EXPECT_EQ(ModLayers::asks, 0) << "no policy installed: nothing is asked";

    // A released source gives one idle frame.
    ModLayers::released = true;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFFF);
    g_controller_ports_swapped = 1;
    sample_pad_into_sio(-1);
    EXPECT_EQ(sio_get_pads_swapped(), 1) << "without a mod source the swap holds";
    sio_set_pads_swapped(0);
    g_controller_ports_swapped = 0;
    input::set_pad_host(PadHostServices{});
}

// Developer input (read once per process, so the check runs in a fresh one):
// with no device of its own, player 1's policy hears every connected gamepad.
class DevInputPadSampling : public PadSampling {
protected:
    void SetUp() override
    {
        setenv("PSX_DEV_INPUT", "1", 1);
        PadSampling::SetUp();
    }
    void TearDown() override
    {
        PadSampling::TearDown();
        unsetenv("PSX_DEV_INPUT");
    }
    // A mod source on port 1, its policy asked while an unassigned gamepad has
    // its stick pushed and d-pad held.
    int ask_with_no_device()
    {
        PadHostServices host{};
        host.mod_source_present = [](int port) { return port == 0 ? 1 : 0; };
        host.mod_source_connected = host.mod_source_present;
        host.mod_source_sample = [](int port, PSXModControllerState* out, int* released) {
            *out = PSXModControllerState{28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1};
            *released = 0;
            return port == 0 ? 1 : 0;
        };
        host.mod_policy_installed = [] { return 1; };
        host.mod_policy_ask = [](const PSXModControllerQuery* q) {
            ModLayers::asked = *q;
            return 1u;
        };
        input::set_pad_host(host);
        close_player(&g_players[0]);
        set_player_device(&g_players[0], "none", 1);
        plug("Brinefall Test Pad");
        platform::virtual_gamepad_set_axis(instance, 0, 30000);
        platform::virtual_gamepad_set_button(instance, 11, true);  // d-pad up
        input_pump_events();
        sample_pad_into_sio(-1);
        return int(ModLayers::asked.stick_active * 2 + ModLayers::asked.dpad_active);
    }
};

TEST_F(DevInputPadSampling, AnyGamepadCountsForPortOnesPolicy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ask_with_no_device()), testing::ExitedWithCode(3), "")
        << "exit code: stick active x 2 + d-pad active";
}

// Developer input's gamepads for a mod source's policy: nothing pushed or a
// stick exactly at the deadzone is no stick; a keyboard player's policy hears
// them too; port 2's source does not; a released source keeps port 1's pad
// plugged in for a player without a device.
TEST_F(DevInputPadSampling, AnyGamepadEdgesForAModSource)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [this] {
        int bad = 0;
        ask_with_no_device();  // a player without a device, a gamepad plugged in
        platform::virtual_gamepad_set_axis(instance, 0, 0);
        platform::virtual_gamepad_set_button(instance, 11, false);
        input_pump_events();
        const PadExtHooks h = pad_ext_host_hooks();
        const auto ask = [&](int port) {
            const PSXModControllerState state{28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1};
            PsxNetPad io{};
            ModLayers::asked = {};
            h.source_resolve(nullptr, port, &state, 0, &io);
            return int(ModLayers::asked.stick_active * 2 + ModLayers::asked.dpad_active);
        };
        if (ask(0) != 0) bad |= 1;  // nothing pushed
        platform::virtual_gamepad_set_axis(instance, 0, int16_t(controller_deadzone));
        input_pump_events();
        if (ask(0) != 0) bad |= 2;  // exactly the deadzone
        platform::virtual_gamepad_set_axis(instance, 0, 30000);
        input_pump_events();
        PadHostServices both{};
        both.mod_source_connected = [](int) { return 1; };
        both.mod_policy_installed = [] { return 1; };
        both.mod_policy_ask = [](const PSXModControllerQuery* q) {
            ModLayers::asked = *q;
            return 1u;
        };
        input::set_pad_host(both);
        if (ask(1) != 0 || ModLayers::asked.port != 1) bad |= 4;  // port 2's source
        set_player_device(&g_players[0], "keyboard", 1);
        if (ask(0) != 2) bad |= 8;  // a keyboard player hears the gamepads' stick
        close_player(&g_players[0]);
        set_player_device(&g_players[0], "none", 1);
        PsxNetPad out{};
        sio_set_pad_connected(0, 0);
        h.source_release(nullptr, 0, &out);
        if (sio_get_pad_connected(0) != 1) bad |= 16;
        std::exit(bad);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << "exit code: the checks that failed, one bit each";
}

// With developer input a player without a device still plays port 1: every
// connected gamepad's buttons and sticks make the view, and an override word
// plays analog whatever the profile says. Port 2 gets no view of its own.
TEST_F(DevInputPadSampling, AnyGamepadDrivesAPlayerWithoutADevice)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [this] {
        close_player(&g_players[0]);
        set_player_device(&g_players[0], "none", 2);
        plug("Brinefall Test Pad");
        platform::virtual_gamepad_set_button(instance, 0, true);  // Cross
        platform::virtual_gamepad_set_axis(instance, 0, 32767);   // left stick right
        input_pump_events();
        int bad = 0;
        PsxNetPad out{};
        if (capture_pad_slot_view(1, &out, 0, 0) != 0) bad |= 1;
        if (capture_pad_slot_view(0, &out, 0, 1) != 1) bad |= 2;
        if (out.buttons != 0xBFFF || out.sticks[0] != 0xFF || out.mode != 0) bad |= 4;
        override_pad_view(uint16_t(0xFFFF & ~0x0020), &out);
        if (out.mode != 1 || out.sticks[0] != 255) bad |= 8;
        // A policy's candidate word is the player's own device: none here.
        PadHostServices host{};
        host.mod_policy_installed = [] { return 1; };
        host.mod_policy_ask = [](const PSXModControllerQuery* q) {
            ModLayers::asked = *q;
            return 2u;
        };
        input::set_pad_host(host);
        ModLayers::asked = {};
        capture_pad_slot_view(0, &out, 0, 0);
        if (ModLayers::asked.struct_size != 48 || ModLayers::asked.buttons != 0xFFFF) bad |= 16;
        // A player with a device keeps its own digital mode for a word.
        input::set_pad_host(PadHostServices{});
        set_player_device(&g_players[0], "gamepad", 2);
        override_pad_view(uint16_t(0xFFFF & ~0x0020), &out);
        if (out.mode != 0 || out.sticks[0] != 0x80) bad |= 32;
        std::exit(bad);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << "exit code: the checks that failed, one bit each";
}

TEST(PadExt, TheMouseGateNeedsEveryFlagClear)
{
    EXPECT_EQ(pad_ext_live(nullptr), 0);
    PadExtGate gate{};
    EXPECT_EQ(pad_ext_live(&gate), 1);
    static_assert(sizeof(PadExtGate) == 11 * sizeof(uint32_t));
    for (int i = 0; i < 11; ++i) {
        uint32_t flags[11] = {};
        flags[i] = 1;
        std::memcpy(&gate, flags, sizeof gate);
        EXPECT_EQ(pad_ext_live(&gate), 0) << i;
    }
    EXPECT_EQ(local_mouse_live(-1), 1);
    EXPECT_EQ(local_mouse_live(0xFFFF), 0) << "an override word";
    EXPECT_EQ(local_mouse_live(0), 0) << "an override word of 0";
    // Each of the host's states alone keeps the local mouse out.
    static int which = -1;
    PadHostServices host{};
    host.netplay_active = [] { return which == 0 ? 1 : 0; };
    host.netplay_resimulating = [] { return which == 1 ? 1 : 0; };
    host.selfcheck_input_locked = [] { return which == 2 ? 1 : 0; };
    host.selfcheck_resim_active = [] { return which == 3 ? 1 : 0; };
    host.savestate_menu_open = [] { return which == 4 ? 1 : 0; };
    host.rewind_open = [] { return which == 5 ? 1 : 0; };
    host.ui_capture_active = [] { return which == 6 ? 1 : 0; };
    input::set_pad_host(host);
    for (which = 0; which <= 6; ++which) EXPECT_EQ(local_mouse_live(-1), 0) << which;
    which = -1;
    g_psx_render_pass_active = 1;
    EXPECT_EQ(local_mouse_live(-1), 0) << "a render pass";
    g_psx_render_pass_active = 0;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until =
        uint32_t(platform::ticks_ns() / 1000000ull) + 60000;
    EXPECT_EQ(local_mouse_live(-1), 0) << "the save-state input guard";
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    EXPECT_EQ(local_mouse_live(-1), 1);
    input::set_pad_host(PadHostServices{});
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
        {640, 480, 640, 480, false, true, 468, 307},  // PAL: the last of 288 lines
        {640, 480, 640, 480, false, false, 460, 255},  // the very bottom edge is still the last line
        {0, 40, 640, 560, false, false, 78, 16},       // letterbox: the top margin is 40
        {640, 519, 640, 560, false, false, 460, 255},
        {320, 530, 640, 560, false, false, 1, 10},     // below the picture
        {730, 100, 800, 480, false, false, 1, 10},     // right of a pillarboxed picture
    };
    for (const Case& c : cases) {
        const input::GunShot s = input::guncon_position(c.mx, c.my, c.w, c.h, 0, 0, c.off, c.pal, 0, 0, 0, 0);
        EXPECT_EQ(s.x, c.x) << c.mx << "," << c.my;
        EXPECT_EQ(s.y, c.y) << c.mx << "," << c.my;
    }
    // The demo's own display range (608..3168 clocks, lines 16..256) places its edges.
    EXPECT_EQ(input::guncon_position(0, 0, 640, 480, 0, 0, false, false, 608, 3168, 16, 256).x, 80);
    EXPECT_EQ(input::guncon_position(640, 479, 640, 480, 0, 0, false, false, 608, 3168, 16, 256).x, 461);
    EXPECT_EQ(input::guncon_position(0, 240, 640, 480, 0, 0, false, false, 608, 3168, 40, 100).y, 70);

    // The aspect, the picture's size and the display range, each at the point
    // where a rule decides (values worked out by hand from the rules).
    struct Full {
        float mx, my;
        int w, h, num, den;
        bool pal;
        int x1, x2, y1, y2;
        int32_t x, y;
        const char* why;
    } full[] = {
        {46, 240, 640, 480, 4, 3, true, 0, 0, 0, 0, 110, 164, "PAL default range 624..3184"},
        {126, 240, 640, 480, 4, 3, false, 0, 0, 0, 0, 153, 136, "NTSC default range 600..3160"},
        {0, 0, 640, 480, 0, 3, false, 0, 0, 0, 0, 78, 16, "aspect numerator 0: 4:3"},
        {0, 0, 640, 480, 4, 0, false, 0, 0, 0, 0, 78, 16, "aspect denominator 0: 4:3"},
        {0, 0, 640, 480, -1, -1, false, 0, 0, 0, 0, 78, 16, "negative aspect: 4:3"},
        {0, 0, 640, 480, 1, 1, false, 0, 0, 0, 0, 1, 10, "1:1 is kept: left of its 80-pixel margin"},
        {80, 0, 640, 480, 1, 1, false, 0, 0, 0, 0, 78, 16, "1:1 picture's left edge"},
        {641, 240, 641, 480, 4, 3, false, 0, 0, 0, 0, 460, 136, "height exactly the fit: the whole width"},
        {0, 0, 100, 1, 1, 2, false, 0, 0, 0, 0, 1, 10, "a picture 0 wide"},
        {50, 0, 100, 1, 1, 2, false, 0, 0, 0, 0, 1, 10, "a picture 0 wide, at its margin"},
        {0, 5, 1, 10, 4, 3, false, 0, 0, 0, 0, 1, 10, "a picture 0 high, at its margin"},
        {87, 240, 640, 480, 4, 3, false, 0, 640, 0, 0, 2, 136, "x is at least 13 - 11"},
        {0, 2.5f, 1, 5, 1, 2, false, 0, 0, 0, 0, 78, 196, "a picture 1 wide"},
        {0, 0, 2, 1, 4, 3, false, 0, 0, 0, 0, 78, 16, "a picture 1 high"},
        {320, 39, 640, 560, 4, 3, false, 0, 0, 0, 0, 1, 10, "above a letterboxed picture"},
        {640, 479, 640, 480, 4, 3, false, 0, 500000, 0, 0, 65535, 255, "x is capped at 65546 - 11"},
        {640, 479, 640, 480, 4, 3, false, 0, 0, 16, 300, 460, 255, "NTSC range ends at line 256"},
        {640, 479, 640, 480, 4, 3, true, 0, 0, 20, 400, 468, 307, "PAL range ends at line 308"},
        {320, 479, 640, 480, 4, 3, false, 0, 0, 100, 101, 269, 100, "a range of one line"},
        {320, 240, 640, 480, 4, 3, false, 0, 0, 0, 100, 269, 42, "a range from line 0 keeps its origin"},
        {320, 240, 640, 480, 4, 3, false, 0, 0, 300, 400, 269, 136, "a range below the last line: default"},
    };
    for (const Full& c : full) {
        const input::GunShot s =
            input::guncon_position(c.mx, c.my, c.w, c.h, c.num, c.den, false, c.pal, c.x1, c.x2, c.y1, c.y2);
        EXPECT_EQ(s.x, c.x) << c.why;
        EXPECT_EQ(s.y, c.y) << c.why;
    }
}

// The light gun in a real window on a private X server: the crosshair shows
// only while the gun can aim, and the shot lands where the GPU's display range
// puts the pointer; hidden, the gun reports no light.
class GunConSampling : public sio_test::Sio {
protected:
    void SetUp() override
    {
        Sio::SetUp();
        unsetenv("SDL_VIDEODRIVER");
        display_ = std::make_unique<TestDisplay>();
        if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
        gpu_init();
        ASSERT_TRUE(platform::input_init(nullptr));
        std::string error;
        window_ = platform::window_create("GunCon", 640, 480, false, &error, false, false);
        ASSERT_NE(window_, nullptr) << error;
        input::set_main_window(window_);
        SDL_SetWindowInputFocus(window_->sdl);
        for (int i = 0; i < 200 && !platform::window_has_input_focus(window_); ++i) {
            platform::pump_input_events([](const platform::InputEvent&) {});
            SDL_Delay(10);
        }
        ASSERT_TRUE(platform::window_has_input_focus(window_));
        input_test::release_held_keys();
        input_test::reset_keybinds();
        g_players[0] = PlayerInput{};
        set_player_device(&g_players[0], "guncon", 1);
        assert_sio_pad_profile(0, 0);
        // One frame the gun cannot aim puts back the standard cursor an
        // earlier window may have left as the crosshair.
        g_mouse_captured = 1;
        sample_pad_into_sio(-1);
        g_mouse_captured = 0;
    }
    void TearDown() override
    {
        input::set_main_window(nullptr);
        input::set_pad_host(PadHostServices{});
        if (window_) platform::window_destroy(window_);
        // The private X server goes with this test: later tests in the same
        // process must not find SDL's video still talking to it.
        platform::video_quit();
        g_players[0] = PlayerInput{};
        Sio::TearDown();
    }
    // Where the pointer is, then the gun's answer to a poll: buttons, x, y.
    std::vector<int> shot_at(int x, int y)
    {
        SDL_WarpMouseInWindow(window_->sdl, x, y);
        platform::pump_input_events([](const platform::InputEvent&) {});
        sample_pad_into_sio(-1);
        const std::vector<uint8_t> r = rx_of(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}));
        if (r.size() != 9 || r[1] != 0x63) return {};
        return {r[3] | r[4] << 8, r[5] | r[6] << 8, r[7] | r[8] << 8};
    }
    static bool crosshair_shown() { return SDL_GetCursor() != SDL_GetDefaultCursor(); }

    std::unique_ptr<TestDisplay> display_;
    platform::Window* window_ = nullptr;
};

TEST_F(GunConSampling, CrosshairAndShotFollowTheGpusDisplayRange)
{
    // The demo's horizontal range (608..3168 clocks) and lines 40..100.
    gpu_write_gp1(0x06000000u | 608u | 3168u << 12);
    gpu_write_gp1(0x07000000u | 40u | 100u << 10);
    EXPECT_EQ(shot_at(0, 240), (std::vector<int>{0xFFFF, 80, 70})) << "the left edge at the GPU's start";
    EXPECT_TRUE(crosshair_shown());
    // Without a range of its own the GPU's default one places the shot.
    gpu_write_gp1(0x06000000u);
    gpu_write_gp1(0x07000000u);
    EXPECT_EQ(shot_at(0, 0), (std::vector<int>{0xFFFF, 78, 16}));

    static int menu = 0, rewind = 0, ui = 0;
    PadHostServices host{};
    host.savestate_menu_open = [] { return menu; };
    host.rewind_open = [] { return rewind; };
    host.ui_capture_active = [] { return ui; };
    input::set_pad_host(host);
    for (int* gate : {&menu, &rewind, &ui}) {
        *gate = 1;
        EXPECT_EQ(shot_at(320, 240), (std::vector<int>{0xFFFF, 1, 10})) << "no light under a menu or the panel";
        EXPECT_FALSE(crosshair_shown());
        *gate = 0;
        EXPECT_EQ(shot_at(0, 0), (std::vector<int>{0xFFFF, 78, 16}));
        EXPECT_TRUE(crosshair_shown());
    }
    g_mouse_captured = 1;
    EXPECT_EQ(shot_at(320, 240), (std::vector<int>{0xFFFF, 1, 10})) << "a captured mouse aims nothing";
    EXPECT_FALSE(crosshair_shown());
    g_mouse_captured = 0;
}

// The gun's five controls, each through its own bind (a mouse button or a
// key): the trigger and the off-screen shot pull the trigger, a and b are the
// side buttons, and no-light and the off-screen shot aim nowhere.
TEST_F(GunConSampling, TheFiveControlsSetButtonsAndLight)
{
    static uint32_t mouse = 0;
    input::keybinds_set_mouse_reader([] { return mouse; });
    const auto hold = [&](int control, bool down) {
        const uint32_t code = psx_keybinds_guncon_get(control, 0);
        if (code >= 513 && code <= 517) {
            mouse = down ? mouse | 1u << (code - 513) : mouse & ~(1u << (code - 513));
        } else {
            ASSERT_TRUE(platform::push_key_event(window_, int(code), down, 0));
        }
    };
    for (int c = 0; c < 5; ++c) {
        ASSERT_NE(psx_keybinds_guncon_get(c, 0), 0u) << c;
        for (int d = 0; d < c; ++d) {
            ASSERT_NE(psx_keybinds_guncon_get(c, 0), psx_keybinds_guncon_get(d, 0)) << c << " " << d;
        }
    }
    gpu_write_gp1(0x06000000u);  // the default display range: the left edge is x 78
    gpu_write_gp1(0x07000000u);
    const std::vector<int> aimed = shot_at(0, 0);
    ASSERT_EQ(aimed, (std::vector<int>{0xFFFF, 78, 16}));
    EXPECT_TRUE(crosshair_shown()) << "also after another test's window stopped SDL's video";
    const struct {
        std::vector<int> controls;
        int buttons;
        bool light;
    } rows[] = {
        {{0}, 0xDFFF, true},  {{1}, 0xFFF7, true},  {{2}, 0xBFFF, true},
        {{3}, 0xFFFF, false}, {{4}, 0xDFFF, false}, {{0, 3}, 0xDFFF, false},
    };
    for (const auto& r : rows) {
        for (const int c : r.controls) hold(c, true);
        const std::vector<int> want =
            r.light ? std::vector<int>{r.buttons, aimed[1], aimed[2]} : std::vector<int>{r.buttons, 1, 10};
        EXPECT_EQ(shot_at(0, 0), want) << "control " << r.controls[0];
        for (const int c : r.controls) hold(c, false);
    }
    EXPECT_EQ(shot_at(0, 0), aimed);
    input::keybinds_set_mouse_reader([] { return platform::mouse_state(nullptr, nullptr); });
}

// A window without the input focus shows no crosshair, the gun sees no light
// and a keyboard player's stick keys are left out.
TEST_F(GunConSampling, AnUnfocusedWindowAimsNothing)
{
    gpu_write_gp1(0x06000000u);
    gpu_write_gp1(0x07000000u);
    EXPECT_EQ(shot_at(0, 0), (std::vector<int>{0xFFFF, 78, 16}));
    PlayerInput keyboard{};
    keyboard.kind = input::KIND_KEYBOARD;
    const auto sticks = [&] {
        uint8_t s[4] = {0x11, 0x11, 0x11, 0x11};
        pad_sticks_for(&keyboard, 1, s, false);
        return std::vector<int>{s[0], s[1], s[2], s[3]};
    };
    const uint32_t up = psx_keybinds_get_button(1, 16);  // the left stick's up row
    ASSERT_GT(up, 0u);
    ASSERT_LT(up, 512u);
    ASSERT_TRUE(platform::push_key_event(window_, int(up), true, 0));
    platform::pump_input_events([](const platform::InputEvent&) {});
    EXPECT_EQ(sticks(), (std::vector<int>{0x80, 0, 0x80, 0x80})) << "focused, the key pushes the stick up";
    EXPECT_EQ(pad_from_keyboard(1), 0xFFEF) << "and presses up";
    EXPECT_EQ(pad_buttons_for(&keyboard, 1, true), 0xFFEF) << "a keyboard player's word";
    EXPECT_EQ(pad_buttons_for(nullptr, 1, true), 0xFFFF);
    // The same key is player 1's d-pad up: it holds the save-state guard and a
    // mode policy hears it, when the keyboard may count, only while focused.
    static PSXModControllerQuery asked{};
    PadHostServices host{};
    host.mod_policy_installed = [] { return 1; };
    host.mod_policy_ask = [](const PSXModControllerQuery* q) {
        asked = *q;
        return 1u;
    };
    input::set_pad_host(host);
    const auto policy_dpad = [](uint8_t keyboard) {
        const uint8_t centred[4] = {0x80, 0x80, 0x80, 0x80};
        asked = {};
        controller_policy_resolve_mode(0, 1, 1, PadSources{0, keyboard, 0}, nullptr, 0xFFFF, centred);
        return asked.struct_size == 48 ? int(asked.dpad_active) : -1;
    };
    const auto guard = [] {
        const uint32_t now = uint32_t(platform::ticks_ns() / 1000000ull);
        g_savestate_input_guard_min_until = now - 1000000000u, g_savestate_input_guard_max_until = now + 1000000000u;
        const int held = savestate_input_guard_active();
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        return held;
    };
    EXPECT_EQ((std::vector<int>{policy_dpad(1), policy_dpad(0), guard()}), (std::vector<int>{1, 0, 1}));
    // A gamepad player whose pad is not there: the stick keys still steer an
    // analog view while the window is focused.
    const PlayerInput gun = g_players[0];
    const auto view_sticks = [] {
        g_players[0] = PlayerInput{};
        g_players[0].kind = input::KIND_GAMEPAD;
        g_players[0].pad_mode = 1;
        PsxNetPad out{};
        const int got = capture_pad_slot_view(0, &out, 0, 0);
        return std::vector<int>{got, out.sticks[0], out.sticks[1], out.sticks[2], out.sticks[3]};
    };
    EXPECT_EQ(view_sticks(), (std::vector<int>{1, 0x80, 0, 0x80, 0x80}));
    g_players[0] = gun;
    std::string error;
    platform::Window* other = platform::window_create("Other", 64, 64, false, &error, false, false);
    ASSERT_NE(other, nullptr) << error;
    SDL_SetWindowInputFocus(other->sdl);
    for (int i = 0; i < 200 && platform::window_has_input_focus(window_); ++i) {
        platform::pump_input_events([](const platform::InputEvent&) {});
        SDL_Delay(10);
    }
    ASSERT_FALSE(platform::window_has_input_focus(window_));
    EXPECT_EQ(shot_at(0, 0), (std::vector<int>{0xFFFF, 1, 10}));
    EXPECT_FALSE(crosshair_shown());
    EXPECT_EQ(sticks(), (std::vector<int>{0x80, 0x80, 0x80, 0x80})) << "the held key is another window's";
    EXPECT_EQ(pad_from_keyboard(1), 0xFFFF) << "nothing pressed";
    EXPECT_EQ((std::vector<int>{policy_dpad(1), policy_dpad(0), guard()}), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(view_sticks(), (std::vector<int>{1, 0x80, 0x80, 0x80, 0x80}));
    g_players[0] = gun;
    ASSERT_TRUE(platform::push_key_event(window_, int(up), false, 0));
    platform::pump_input_events([](const platform::InputEvent&) {});
    platform::window_destroy(other);
}

// The host table's mouse fold tells the mouse policy the pad's state: its
// gate hears the buttons of a local analog pad (Start not held), nothing else.
TEST_F(GunConSampling, TheMouseFoldTellsThePolicyThePadsState)
{
    static std::vector<uint32_t> gated;
    const PSXModMousePolicy r{32, 0,
                              [](uint32_t buttons) {
                                  gated.push_back(buttons);
                                  return 1;
                              },
                              [](const PSXModMouseEvent*) {}, [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&r), 1);
    psx_local_mouse_begin(window_, true);
    ASSERT_TRUE(platform::window_is_focused(window_));
    const PadExtHooks h = pad_ext_host_hooks();
    const struct {
        int local, analog;
        uint16_t buttons;
        std::vector<uint32_t> heard;
    } rows[] = {
        {1, 1, 0xFFFE, {0xFFFE}}, {0, 1, 0xFFFE, {}}, {1, 0, 0xFFFE, {}}, {1, 1, 0xFFF7, {}}, {2, 3, 0xBFFF, {0xBFFF}},
    };
    for (const auto& row : rows) {
        gated.clear();
        uint8_t rx = 0x80, ry = 0x80;
        h.mouse_fold(nullptr, row.local, row.analog, row.buttons, &rx, &ry);
        EXPECT_EQ(gated, row.heard) << row.local << " " << row.analog << " " << row.buttons;
    }
    // Each sampled frame starts the policy's frame, live unless something (here
    // an override word) keeps the local mouse out.
    for (const int32_t word : {0x1234, -1}) {
        uint8_t rx = 0x80, ry = 0x80;
        h.mouse_fold(nullptr, 1, 1, 0xFFFE, &rx, &ry);
        gated.clear();
        sample_pad_into_sio(word);
        EXPECT_EQ(gated, (word < 0 ? std::vector<uint32_t>{0xFFFE} : std::vector<uint32_t>{})) << word;
    }
    psx_local_mouse_clear();
}

// The policy's host side in a real window: a left click in the game's window
// captures and is taken from the game (its release too); a real mouse's motion
// and the wheel in that window reach the mod, others do not; the pad fold takes
// the mod's sample; Escape ends the capture and is taken, down and up; a lost
// focus lets go.
TEST_F(GunConSampling, TheWindowsMouseEventsReachTheModsPolicy)
{
    namespace et = platform::event_type;
    static std::vector<PSXModMouseEvent> heard;
    const PSXModMousePolicy r{32, 2, [](uint32_t) { return 1; },
                              [](const PSXModMouseEvent* e) { heard.push_back(*e); },
                              [](uint64_t, PSXModMouseSample* out) { *out = PSXModMouseSample{16, 1, 10, 20}; }};
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&r), 1);
    psx_local_mouse_begin(window_, true);
    uint8_t rx = 0x80, ry = 0x80;
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    EXPECT_EQ(std::vector<int>({rx, ry}), std::vector<int>({0x80, 0x80})) << "not captured: no sample";
    heard.clear();
    const uint32_t own = platform::window_id(window_);
    const auto event = [&](uint32_t type, auto&& set) {
        platform::InputEvent e{};
        e.type = type;
        e.timestamp_ns = platform::ticks_ns();
        e.window_id = own;
        set(e);
        return psx_local_mouse_event(e);
    };
    const auto kinds = [] {
        std::vector<uint32_t> k;
        for (const auto& e : heard) k.push_back(e.kind);
        return k;
    };
    EXPECT_TRUE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; }));
    ASSERT_EQ(kinds(), std::vector<uint32_t>{1}) << "captured";
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 0x201), 1) << "the left button is kept from player 1's binds";
    EXPECT_FALSE(event(et::kMouseMotion, [](platform::InputEvent& e) { e.dx = 3, e.dy = -4; }));
    EXPECT_FALSE(event(et::kMouseMotion, [&](platform::InputEvent& e) { e.dx = 1, e.window_id = own + 1; }));
    EXPECT_FALSE(event(et::kMouseMotion, [](platform::InputEvent& e) { e.dx = 1, e.which = -1; }));  // touch
    EXPECT_FALSE(event(et::kMouseMotion, [](platform::InputEvent& e) { e.dx = 1, e.which = -2; }));  // pen
    EXPECT_TRUE(event(et::kMouseWheel, [](platform::InputEvent& e) { e.x = 1, e.y = 2, e.wheel_flipped = true; }));
    EXPECT_FALSE(event(et::kMouseWheel, [&](platform::InputEvent& e) { e.y = 1, e.window_id = own + 1; }));
    ASSERT_EQ(kinds(), (std::vector<uint32_t>{1, 2, 5}));
    EXPECT_EQ(std::vector<double>({heard[1].x, heard[1].y, heard[2].x, heard[2].y}),
              std::vector<double>({3, -4, -1, -2}));
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    EXPECT_EQ(std::vector<int>({rx, ry}), std::vector<int>({10, 20})) << "the mod's sample";
    EXPECT_FALSE(event(et::kKeyDown, [&](platform::InputEvent& e) { e.scancode = 41, e.window_id = own + 1; }));
    EXPECT_FALSE(event(et::kKeyDown, [](platform::InputEvent& e) { e.scancode = 4; })) << "another key";
    for (const int button : {0, 6})
        EXPECT_FALSE(event(et::kMouseButtonDown, [&](platform::InputEvent& e) { e.button = button; })) << button;
    EXPECT_FALSE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1, e.which = -1; })) << "touch";
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{1, 2, 5})) << "none of them reached the mod";
    EXPECT_TRUE(event(et::kKeyDown, [](platform::InputEvent& e) { e.scancode = 41; }));
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{1, 2, 5, 0})) << "Escape let go";
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 41), 1) << "Escape is kept from player 1's binds";
    EXPECT_TRUE(event(et::kKeyUp, [](platform::InputEvent& e) { e.scancode = 41; })) << "its release is taken too";
    EXPECT_FALSE(event(et::kKeyUp, [](platform::InputEvent& e) { e.scancode = 41; })) << "only once";
    EXPECT_TRUE(event(et::kMouseButtonUp, [](platform::InputEvent& e) { e.button = 1; })) << "the click's release";
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 0x201), 0) << "let go with its release";
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 41), 0);
    // The capture modes through the mod's calls: a persistent capture outlives
    // the click's release; across transitions a held Start only suspends it.
    ASSERT_EQ(psx_mod_set_local_mouse_persistent_capture(1), 1);
    ASSERT_EQ(psx_mod_set_local_mouse_capture_across_transitions(1), 1);
    EXPECT_TRUE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; }));
    event(et::kMouseButtonUp, [](platform::InputEvent& e) { e.button = 1; });
    rx = ry = 0x80;
    psx_local_mouse_pad(true, true, 0xFFF7, &rx, &ry);  // Start held
    rx = ry = 0x80;
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    heard.clear();
    event(et::kMouseMotion, [](platform::InputEvent& e) { e.dx = 1; });
    EXPECT_EQ(kinds(), std::vector<uint32_t>{2}) << "still captured";
    ASSERT_EQ(psx_mod_set_local_mouse_persistent_capture(0), 1);
    ASSERT_EQ(psx_mod_set_local_mouse_capture_across_transitions(0), 1);
    // A reset forgets a held Start and a moved stick: a click right after captures.
    rx = 10, ry = 0x80;
    psx_local_mouse_pad(true, true, 0xFFF7, &rx, &ry);
    psx_local_mouse_reset();
    EXPECT_TRUE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; })) << "after a reset";
    event(et::kMouseButtonUp, [](platform::InputEvent& e) { e.button = 1; });
    rx = ry = 0x80;
    // A frame that finds the left button up lets go of a click whose release
    // never came (these clicks never reach SDL's own button state).
    EXPECT_TRUE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; }));
    heard.clear();
    psx_local_mouse_begin(window_, true);
    EXPECT_EQ(kinds(), std::vector<uint32_t>{0}) << "released at the frame";
    // A frame in another window lets a capture go; frames in its own keep it.
    ASSERT_EQ(psx_mod_set_local_mouse_persistent_capture(1), 1);
    EXPECT_TRUE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; }));
    event(et::kMouseButtonUp, [](platform::InputEvent& e) { e.button = 1; });
    heard.clear();
    psx_local_mouse_begin(window_, true);
    EXPECT_TRUE(heard.empty()) << "its own window";
    std::string error;
    platform::Window* other = platform::window_create("Other", 64, 64, false, &error, false, false);
    ASSERT_NE(other, nullptr) << error;
    psx_local_mouse_begin(other, true);
    // Let go for the new window, and again for its frame, which is not focused.
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{0, 0})) << "another window";
    psx_local_mouse_begin(window_, true);
    ASSERT_EQ(psx_mod_set_local_mouse_persistent_capture(0), 1);
    // Captured again, a lost focus lets go.
    EXPECT_TRUE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; }));
    heard.clear();
    event(et::kWindowFocusLost, [](platform::InputEvent&) {});
    EXPECT_EQ(kinds(), std::vector<uint32_t>{0});
    event(et::kMouseButtonUp, [](platform::InputEvent& e) { e.button = 1; });
    // So does its window hidden or minimized, or the mouse removed; another
    // window losing focus does not.
    const struct {
        uint32_t type;
        bool other_window, lets_go;
    } losses[] = {{et::kWindowHidden, false, true}, {et::kWindowMinimized, false, true},
                  {et::kMouseRemoved, true, true},   {et::kWindowFocusLost, true, false},
                  {et::kWindowHidden, true, false}};
    for (const auto& l : losses) {
        EXPECT_TRUE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; }));
        heard.clear();
        event(l.type, [&](platform::InputEvent& e) {
            if (l.other_window) e.window_id = own + 1;
        });
        EXPECT_EQ(kinds(), l.lets_go ? std::vector<uint32_t>{0} : std::vector<uint32_t>{}) << l.type;
        event(et::kMouseButtonUp, [](platform::InputEvent& e) { e.button = 1; });
    }
    // Left Alt, the hold, bound to a control of player 1: the notice says so once.
    static std::vector<std::string> notes;
    notes.clear();
    input::set_notice_sink([](const char* text, int ms) { notes.push_back(std::string(text) + " " + std::to_string(ms)); });
    psx_keybinds_set_button(1, 0, 226);  // the first row
    rx = ry = 0x80;  // the right stick at rest again
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    EXPECT_EQ(notes, std::vector<std::string>{"Mouse hold disabled: control is bound to P1 2000"});
    // Unbound again, the hold works while captured; bound as an alternate, the
    // notice comes again.
    psx_keybinds_reset_player(1);
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    EXPECT_TRUE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; }));
    heard.clear();
    event(et::kKeyDown, [](platform::InputEvent& e) { e.scancode = 226; });
    event(et::kKeyUp, [](platform::InputEvent& e) { e.scancode = 226; });
    EXPECT_EQ(kinds(), (std::vector<uint32_t>{3, 4})) << "the hold";
    psx_keybinds_set_button_alt(1, 23, 226);  // the last row's alternate
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    EXPECT_EQ(notes.size(), 2u);
    event(et::kMouseButtonUp, [](platform::InputEvent& e) { e.button = 1; });
    psx_keybinds_reset_player(1);
    // A policy without a hold conflicts with nothing, unbound rows included.
    psx_local_mouse_clear();
    const PSXModMousePolicy no_hold{32, 0, [](uint32_t) { return 1; },
                                    [](const PSXModMouseEvent* e) { heard.push_back(*e); },
                                    [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&no_hold), 1);
    heard.clear();
    psx_local_mouse_begin(other, true);
    EXPECT_EQ(kinds(), std::vector<uint32_t>{0}) << "a cleared policy forgets its window: only the frame's own";
    platform::window_destroy(other);
    psx_local_mouse_begin(window_, true);
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    EXPECT_EQ(notes.size(), 2u) << "no notice";
    input::set_notice_sink(nullptr);
    // A frame that keeps the local mouse out: a click is the game's.
    EXPECT_FALSE(psx_local_mouse_begin(window_, false));
    EXPECT_FALSE(event(et::kMouseButtonDown, [](platform::InputEvent& e) { e.button = 1; })) << "not live";
    event(et::kMouseButtonUp, [](platform::InputEvent& e) { e.button = 1; });
    psx_local_mouse_clear();
    EXPECT_FALSE(psx_local_mouse_begin(window_, true)) << "no policy";
    EXPECT_FALSE(psx_local_mouse_installed());
    platform::window_relative_mouse(window_, false);
}

// A key or button event of a window, now, handed to the mod's mouse policy.
bool local_mouse_event(uint32_t type, int code, uint32_t window)
{
    namespace et = platform::event_type;
    platform::InputEvent e{};
    e.type = type;
    e.timestamp_ns = platform::ticks_ns();
    e.window_id = window;
    if (type == et::kKeyDown || type == et::kKeyUp)
        e.scancode = code;
    else
        e.button = code;
    return psx_local_mouse_event(e);
}

// What the host side reads for itself around a capture: the window of each
// press and release, the right stick's two axes, binds changed between frames,
// and kinds of event the mouse does not take.
TEST_F(GunConSampling, TheHostSideReadsEachEventsWindowTheStickAndTheBinds)
{
    namespace et = platform::event_type;
    static std::vector<uint32_t> kinds;
    const PSXModMousePolicy r{32, 2, [](uint32_t) { return 1; },
                              [](const PSXModMouseEvent* e) { kinds.push_back(e->kind); },
                              [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&r), 1);
    psx_local_mouse_begin(window_, true);
    const uint32_t own = platform::window_id(window_);
    const auto event = local_mouse_event;
    uint8_t rx = 0x80, ry = 0x80;
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    kinds.clear();
    EXPECT_FALSE(event(et::kMouseButtonDown, 1, own + 1)) << "a press in another window is the game's";
    EXPECT_TRUE(kinds.empty());
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 0x201), 0);
    event(et::kMouseButtonUp, 1, own + 1);
    EXPECT_TRUE(event(et::kMouseButtonDown, 1, own));
    EXPECT_TRUE(event(et::kMouseButtonUp, 1, own + 1)) << "a captured click's release is taken over any window";
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 0x201), 0);
    // Either axis of the right stick off its middle keeps a click from capturing.
    for (const auto& [x, y] : {std::pair<int, int>{10, 0x80}, {0x80, 10}, {0x80, 0x80}}) {
        rx = uint8_t(x), ry = uint8_t(y);
        psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
        EXPECT_EQ(event(et::kMouseButtonDown, 1, own), x == 0x80 && y == 0x80) << x << " " << y;
        event(et::kMouseButtonUp, 1, own);
    }
    // Left Alt bound to player 1 after the last frame: the very next press of
    // it starts no hold.
    ASSERT_EQ(psx_mod_set_local_mouse_persistent_capture(1), 1);
    EXPECT_TRUE(event(et::kMouseButtonDown, 1, own));
    event(et::kMouseButtonUp, 1, own);
    psx_keybinds_set_button(1, 0, 226);
    kinds.clear();
    event(et::kKeyDown, 226, own);
    event(et::kKeyUp, 226, own);
    EXPECT_TRUE(kinds.empty()) << "no hold";
    psx_keybinds_reset_player(1);
    for (const uint32_t type : {et::kTextInput, et::kGamepadButtonDown, et::kWindowFocusLost})
        EXPECT_FALSE(event(type, 1, own)) << type;
    psx_local_mouse_clear();
    platform::window_relative_mouse(window_, false);
}

// A frame reads the hold's key, the right button and the left button as SDL
// itself holds them: a hold still held goes on, one whose release never came
// ends there, and a click still held stays captured.
TEST_F(GunConSampling, AFrameReadsTheHoldAndTheClickAsSDLHoldsThem)
{
    namespace et = platform::event_type;
    static std::vector<uint32_t> kinds;
    const uint32_t own = platform::window_id(window_);
    // Real edges through the X server, fed to the policy as the run loop does,
    // until SDL's own state shows them.
    const auto pump = [] {
        platform::pump_input_events([](const platform::InputEvent& e) { psx_local_mouse_event(e); });
    };
    const auto x_key = [&](bool down) {
        ASSERT_TRUE(input_test::x_send_key(window_->sdl, "Alt_L", down));
        for (int i = 0; i < 200 && (platform::keyboard_state()[226] != 0) != down; ++i) {
            SDL_Delay(5);
            pump();
        }
        ASSERT_EQ(platform::keyboard_state()[226] != 0, down);
    };
    const auto x_button = [&](unsigned b, bool down) {
        ASSERT_TRUE(input_test::x_send_button(window_->sdl, b, down));
        const uint32_t bit = 1u << (b - 1);
        for (int i = 0; i < 200 && ((platform::mouse_state(nullptr, nullptr) & bit) != 0) != down; ++i) {
            SDL_Delay(5);
            pump();
        }
        ASSERT_EQ((platform::mouse_state(nullptr, nullptr) & bit) != 0, down);
    };
    const auto event = [&](uint32_t type, int code) { return local_mouse_event(type, code, own); };
    // A persistent capture (a click whose release is not in SDL's state would
    // otherwise end at the frame) with the given hold.
    const auto captured = [&](uint32_t hold_mode) {
        psx_local_mouse_clear();
        const PSXModMousePolicy r{32, hold_mode, [](uint32_t) { return 1; },
                                  [](const PSXModMouseEvent* e) { kinds.push_back(e->kind); },
                                  [](uint64_t, PSXModMouseSample*) {}};
        ASSERT_EQ(psx_mod_set_local_mouse_policy(&r), 1);
        psx_local_mouse_begin(window_, true);
        uint8_t rx = 0x80, ry = 0x80;
        psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
        ASSERT_EQ(psx_mod_set_local_mouse_persistent_capture(1), 1);
        EXPECT_TRUE(event(et::kMouseButtonDown, 1));
        event(et::kMouseButtonUp, 1);
        kinds.clear();
    };
    const struct {
        uint32_t hold_mode;
        const char* name;
        uint32_t type_down, type_up;
        int code;
    } holds[] = {{2, "Left Alt", et::kKeyDown, et::kKeyUp, 226}, {1, "the right button", et::kMouseButtonDown,
                                                                  et::kMouseButtonUp, 3}};
    for (const auto& h : holds) {
        SCOPED_TRACE(h.name);
        captured(h.hold_mode);
        event(h.type_down, h.code);
        EXPECT_EQ(kinds, std::vector<uint32_t>{3});
        EXPECT_FALSE(psx_local_mouse_begin(window_, true));
        EXPECT_EQ(kinds, (std::vector<uint32_t>{3, 4})) << "its release never came: ended at the frame";
        event(h.type_up, h.code);
        kinds.clear();
        // Held as SDL sees it, the hold goes on over the frame.
        h.hold_mode == 2 ? x_key(true) : x_button(3, true);
        EXPECT_EQ(kinds, std::vector<uint32_t>{3});
        EXPECT_TRUE(psx_local_mouse_begin(window_, true));
        EXPECT_EQ(kinds, std::vector<uint32_t>{3}) << "still held";
        h.hold_mode == 2 ? x_key(false) : x_button(3, false);
        EXPECT_EQ(kinds, (std::vector<uint32_t>{3, 4}));
        kinds.clear();
        // The other hold's control held is not this one's.
        h.hold_mode == 2 ? x_button(3, true) : x_key(true);
        event(h.type_down, h.code);
        EXPECT_FALSE(psx_local_mouse_begin(window_, true));
        EXPECT_EQ(kinds, (std::vector<uint32_t>{3, 4}));
        event(h.type_up, h.code);
        h.hold_mode == 2 ? x_button(3, false) : x_key(false);
        if (h.hold_mode == 1) {
            // Nor is the left button, whose bit sits beside the right one's.
            x_button(1, true);
            kinds.clear();
            event(h.type_down, h.code);
            EXPECT_FALSE(psx_local_mouse_begin(window_, true));
            EXPECT_EQ(kinds, (std::vector<uint32_t>{3, 4})) << "the left button held";
            event(h.type_up, h.code);
            x_button(1, false);
        }
    }
    // A click SDL still holds stays captured over the frame.
    captured(0);
    ASSERT_EQ(psx_mod_set_local_mouse_persistent_capture(0), 1);
    kinds.clear();
    x_button(1, true);
    EXPECT_EQ(kinds, std::vector<uint32_t>{1});
    psx_local_mouse_begin(window_, true);
    EXPECT_EQ(kinds, std::vector<uint32_t>{1}) << "still captured";
    x_button(1, false);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 0}));
    psx_local_mouse_clear();
    platform::window_relative_mouse(window_, false);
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
        } else if (e.type == kMouseButtonDown || e.type == kMouseButtonUp) {
            EXPECT_EQ(e.button, 1);  // a left click
        }
    }
    // An event the queue refuses (a filter drops it) is reported, not taken as queued.
    static uint32_t refused;
    SDL_SetEventFilter([](void*, SDL_Event* e) { return e->type == refused ? 0 : 1; }, nullptr);
    for (uint32_t type : {uint32_t(SDL_MOUSEMOTION), uint32_t(SDL_MOUSEBUTTONDOWN), uint32_t(SDL_MOUSEBUTTONUP)}) {
        refused = type;
        EXPECT_EQ(psx_debug_push_host_mouse(0, 10, 20), 0) << type;
    }
    refused = SDL_MOUSEWHEEL;
    EXPECT_EQ(psx_debug_push_host_mouse(3, 10, 20), 0);
    refused = SDL_KEYDOWN;
    EXPECT_EQ(psx_debug_push_host_key("Return", 1, 0), 0);
    refused = SDL_CONTROLLERBUTTONDOWN;
    EXPECT_EQ(psx_debug_push_host_button("a", 1), 0);
    SDL_SetEventFilter(nullptr, nullptr);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

}  // namespace
