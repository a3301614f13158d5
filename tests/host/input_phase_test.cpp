// The frame's host input: key-down events through the event handler (repeats,
// the order of the rules, the quick states, the menus' keys), the gamepad
// edges and the fast-forward latch through the whole input phase, and the
// rumble sent to player 1's gamepad (a software one).
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/hotkeys.h"
#include "host/input_phase.h"
#include "platform/platform_input.h"
#include "present/mod_hooks.h"
#include "present/osd.h"
#include "present/run_mode.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/savestate/savestate_frontend.h"
#include "tests/config/temp_tree.h"

namespace {

platform::InputEvent key_event(const char* name, uint16_t mods = 0, bool repeat = false)
{
    platform::InputEvent e{};
    e.type = platform::event_type::kKeyDown;
    e.key = platform::key_from_name(name);
    e.scancode = platform::scancode_from_name(name);
    e.mods = mods;
    e.repeat = repeat;
    return e;
}

constexpr uint16_t LCTRL = 0x0040, LSHIFT = 0x0001;

uint32_t s_now = 50000;

// What the menus' hooks were asked.
std::vector<std::pair<int32_t, int32_t>> s_slots;
std::vector<int32_t> s_toggles;
int s_menu_opens = 0, s_menu_answer = 1, s_savestate_open = 0;
std::vector<std::pair<int32_t, int32_t>> s_refusals;

class HostKeys : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(platform::input_init(nullptr));
        host_keymap_load(nullptr);
        host_osd_reset();
        host_osd_set_clock([] { return s_now; });
        input_phase_reset();
        menus_ = g_host_menu_hooks;
        g_host_menu_hooks = HostMenuHooks{};
        s_slots.clear();
        s_toggles.clear();
        s_refusals.clear();
        s_menu_opens = s_savestate_open = 0;
        s_menu_answer = 1;
        latched_ = g_manual_turbo_latched;
        g_manual_turbo_latched = false;
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    }
    void TearDown() override
    {
        g_host_menu_hooks = menus_;
        g_manual_turbo_latched = latched_;
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        host_keymap_load(nullptr);
        host_osd_set_clock(nullptr);
        host_osd_reset();
    }
    static bool press(const char* name, uint16_t mods = 0, bool repeat = false)
    {
        return host_event_handle(key_event(name, mods, repeat));
    }
    // The message on screen now, and for how long: still there at ms - 1, gone at ms.
    static void expect_shown_for(const char* text, int ms)
    {
        uint32_t* pixels = nullptr;
        int w = 0, h = 0;
        EXPECT_STREQ(host_osd_message(), text);
        const uint32_t at = s_now;
        s_now = at + uint32_t(ms) - 1;
        host_osd_image(&pixels, &w, &h);
        EXPECT_STREQ(host_osd_message(), text);
        s_now = at + uint32_t(ms);
        host_osd_image(&pixels, &w, &h);
        EXPECT_STREQ(host_osd_message(), "") << text << " still shown after " << ms << " ms";
        s_now = at;
    }
    HostMenuHooks menus_{};
    bool latched_ = false;
};

TEST_F(HostKeys, RepeatsActOnlyForTheVolumeAndTheDiscReinsert)
{
    g_gl_active = 1;
    float strength = 0;
    const int scanlines = psx_video_get_scanlines(&strength);
    EXPECT_TRUE(press("F6", 0, true));
    EXPECT_EQ(psx_video_get_scanlines(&strength), scanlines) << "a held key does not toggle again";
    EXPECT_STREQ(host_osd_message(), "");
    g_gl_active = 0;

    host_volume_set(50);
    press("Keypad +", 0, true);
    press("Keypad +", 0, true);
    EXPECT_EQ(host_volume_get(), 60);
    press("Keypad -", 0, true);
    EXPECT_EQ(host_volume_get(), 55);

    // Whether this session can reinsert decides the text; each repeat says it again.
    std::string reinsert;
    for (bool repeat : {false, true, true}) {
        host_osd_reset();
        press("C", LCTRL, repeat);
        const std::string text = host_osd_message();
        EXPECT_TRUE(text == "CD reinsert" || text == "Disc changes are unavailable in this game mode.") << text;
        if (!repeat) reinsert = text;
        EXPECT_EQ(text, reinsert) << repeat;
    }
    expect_shown_for(reinsert.c_str(), 1500);
    host_osd_reset();
    press("C", 0);
    EXPECT_STREQ(host_osd_message(), "") << "c without Ctrl is no hotkey";

    host_osd_reset();
    press("F11", 0, true);
    EXPECT_STREQ(host_osd_message(), "") << "full screen does not repeat";
    press("F11");
    expect_shown_for("Fullscreen change failed", 1500);

    // The conflict message shows once, not on the repeats.
    TempTree tree;
    tree.write("config.ini", "[KeyMap]\nRuntimeMenu = F5\n");
    host_keymap_load(tree.path("config.ini").c_str());
    static int opened = 0;
    g_host_menu_hooks.runtime_menu_open = [] { return ++opened, 1; };
    host_osd_reset();
    press("F5", 0, true);
    EXPECT_STREQ(host_osd_message(), "");
    press("F5");
    expect_shown_for("Hotkey conflict: change the menu or quick-state binding in Settings", 2500);
    EXPECT_EQ(opened, 0) << "neither the menu nor a quick state";
}

TEST_F(HostKeys, QuickStatesGoToTheMenuOrTheStateLayer)
{
    g_host_menu_hooks.savestate_submit_slot = [](int32_t slot, int32_t save) { s_slots.emplace_back(slot, save); };
    press("F5");
    press("F5", LSHIFT);
    press("F5", 0, true);
    EXPECT_EQ(s_slots, (std::vector<std::pair<int32_t, int32_t>>{{12, 1}, {12, 0}})) << "no repeats";
    EXPECT_EQ(savestate_input_guard_active(), 0) << "the menu arms its own guard";

    // Without the save-state menu the requests go to the state layer, which refuses without a machine.
    g_host_menu_hooks.savestate_submit_slot = nullptr;
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    g_savestate_frontend.psx_frontend_on_savestate_refused = [](int32_t op, int32_t slot, const char*) {
        s_refusals.emplace_back(op, slot);
    };
    testing::internal::CaptureStderr();
    press("F5");
    EXPECT_EQ(savestate_input_guard_active(), 1);
    press("F5", LSHIFT);
    testing::internal::GetCapturedStderr();
    g_savestate_frontend = frontend;
    ASSERT_EQ(s_refusals.size(), 2u);
    EXPECT_EQ(s_refusals[0].second, 12);
    EXPECT_EQ(s_refusals[1].second, 12);
    EXPECT_NE(s_refusals[0].first, s_refusals[1].first) << "one save, one load";

    // One key for both: neither, and a message.
    TempTree tree;
    tree.write("config.ini", "[KeyMap]\nQuickSave = F2\nQuickLoad = F2\n");
    host_keymap_load(tree.path("config.ini").c_str());
    g_host_menu_hooks.savestate_submit_slot = [](int32_t slot, int32_t save) { s_slots.emplace_back(slot, save); };
    s_slots.clear();
    press("F2");
    EXPECT_TRUE(s_slots.empty());
    expect_shown_for("Quick save/load bindings conflict", 2000);
}

TEST_F(HostKeys, MenuKeysRecordingAndTheSmallActions)
{
    g_host_menu_hooks.runtime_menu_open = [] { return ++s_menu_opens, s_menu_answer; };
    g_host_menu_hooks.savestate_menu_open = [] { return s_savestate_open; };
    g_host_menu_hooks.savestate_menu_toggle = [](int32_t key) { s_toggles.push_back(key); };

    press("F1");
    press("L", LCTRL);
    press("F1", 0, true);
    EXPECT_EQ(s_menu_opens, 2) << "both menu keys, no repeat";
    s_savestate_open = 1;
    press("F1");
    EXPECT_EQ(s_menu_opens, 2) << "not over the save-state menu";

    press("F12");
    expect_shown_for("Close the menu to record a replay", 1500);
    s_savestate_open = 0;

    press("F7");
    press("F7", 0, true);
    EXPECT_EQ(s_toggles, std::vector<int32_t>{platform::key_from_name("F7")}) << "once, with the key code";

    press("F9");
    EXPECT_TRUE(g_manual_turbo_latched);
    press("F9", 0, true);
    EXPECT_TRUE(g_manual_turbo_latched) << "a held key flips once";
    press("F9");
    EXPECT_FALSE(g_manual_turbo_latched);

    press("M", LCTRL);
    expect_shown_for("Capture mark needs a debug-tools build", 2000);

    // The mouse key acts only for a mouse player.
    const PlayerInput player = g_players[0];
    const uint8_t wanted = g_mouse_capture_wanted;
    g_players[0].kind = input::KIND_GAMEPAD;
    host_osd_reset();
    press("F10", LCTRL);
    EXPECT_EQ(g_mouse_capture_wanted, wanted);
    EXPECT_STREQ(host_osd_message(), "");
    g_players[0].kind = input::KIND_MOUSE;
    g_mouse_capture_wanted = 1;
    press("F10", LCTRL);
    EXPECT_EQ(g_mouse_capture_wanted, 0);
    expect_shown_for("Mouse released (Ctrl+F10 captures)", 1500);
    press("F10", LCTRL, true);
    EXPECT_EQ(g_mouse_capture_wanted, 0) << "no repeats";
    press("F10", LCTRL);
    EXPECT_STREQ(host_osd_message(), "Mouse captured (Ctrl+F10 releases)");
    g_players[0] = player;
    g_mouse_capture_wanted = wanted;

    // A menu that does not open lets the key go on to its other bindings.
    TempTree tree;
    tree.write("config.ini", "[KeyMap]\nRuntimeMenu = F2\nTurboToggle = F2\nRewind = F3\nSaveStateMenu = F3\n");
    host_keymap_load(tree.path("config.ini").c_str());
    s_menu_answer = 0;
    press("F2");
    EXPECT_TRUE(g_manual_turbo_latched);
    g_manual_turbo_latched = false;
    // A key bound to two actions runs the first in the rules' order only.
    s_toggles.clear();
    press("F3");
    EXPECT_TRUE(s_toggles.empty()) << "rewind comes before the save-state menu";
}

// The pad's hotkey edges and the fast-forward latch, frame by frame through
// the input phase, on a gamepad the test holds.
struct Pad {
    static inline uint32_t buttons = 0;
    static bool present() { return true; }
    static bool button(int b) { return b >= 0 && b < 32 && (buttons >> b & 1u); }
    static int axis(int) { return 0; }
};
constexpr HotkeyPadView kPad{Pad::present, Pad::button, Pad::axis};

class InputPhaseFrames : public HostKeys {
protected:
    void SetUp() override
    {
        HostKeys::SetUp();
        hotkey_set_pad_view(&kPad);
        Pad::buttons = 0;
        headless_ = g_headless;
        g_headless = 0;
        codes_[0] = g_hotkey_pad_save_state_menu;
        codes_[1] = g_hotkey_pad_fast_forward;
        codes_[2] = g_hotkey_pad_fast_forward_toggle;
        g_hotkey_pad_save_state_menu = 1000 + (1 << 10 | 1 << 11);
        g_hotkey_pad_fast_forward = 1000 + (1 << 12 | 1 << 13);
        g_hotkey_pad_fast_forward_toggle = 1000 + (1 << 14 | 1 << 15);
        g_host_menu_hooks.savestate_menu_toggle = [](int32_t key) { s_toggles.push_back(key); };
    }
    void TearDown() override
    {
        hotkey_set_pad_view(nullptr);
        g_headless = headless_;
        g_hotkey_pad_save_state_menu = codes_[0];
        g_hotkey_pad_fast_forward = codes_[1];
        g_hotkey_pad_fast_forward_toggle = codes_[2];
        g_fast_forward_toggle_mode = false;
        input_phase_reset();
        HostKeys::TearDown();
    }
    // One frame with these buttons held; whether fast-forward is held after it.
    static bool frame(uint32_t buttons)
    {
        Pad::buttons = buttons;
        EXPECT_TRUE(host_input_phase());
        return fast_forward_held();
    }
    static constexpr uint32_t SAVE_MENU = 1u << 10 | 1u << 11, FF = 1u << 12 | 1u << 13, TOGGLE = 1u << 14 | 1u << 15;
    uint8_t headless_ = 0;
    int32_t codes_[3] = {};
};

TEST_F(InputPhaseFrames, PadChordsActOncePerPress)
{
    frame(SAVE_MENU);
    frame(SAVE_MENU);
    frame(0);
    frame(SAVE_MENU);
    EXPECT_EQ(s_toggles, (std::vector<int32_t>{0, 0})) << "a press each, with no key";

    EXPECT_FALSE(frame(0));
    EXPECT_TRUE(frame(FF)) << "held: fast-forward while held";
    EXPECT_FALSE(frame(0));
    EXPECT_FALSE(g_manual_turbo_latched);

    frame(TOGGLE);
    EXPECT_TRUE(g_manual_turbo_latched);
    EXPECT_TRUE(frame(TOGGLE)) << "held: no second flip";
    EXPECT_TRUE(g_manual_turbo_latched);
    EXPECT_TRUE(frame(0));
    frame(TOGGLE);
    EXPECT_FALSE(g_manual_turbo_latched);
    EXPECT_FALSE(frame(0));
}

TEST_F(InputPhaseFrames, InToggleModeTheFastForwardKeyFlipsTheLatchOnce)
{
    g_fast_forward_toggle_mode = true;
    EXPECT_TRUE(frame(FF)) << "the press latches";
    EXPECT_TRUE(frame(FF));
    EXPECT_TRUE(g_manual_turbo_latched) << "held: once";
    EXPECT_TRUE(frame(0)) << "released: still latched";
    EXPECT_FALSE(frame(FF)) << "the next press lets go";
    EXPECT_FALSE(frame(FF)) << "in toggle mode only the latch counts";
    frame(0);
    // Pressed together with the toggle chord: one flip, not two.
    frame(FF | TOGGLE);
    EXPECT_TRUE(g_manual_turbo_latched);
}

TEST(Rumble, TheModsRumbleReachesThePadForSevenFramesThenStops)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    const int32_t pad = platform::virtual_gamepad_attach("Brinefall Rumble Pad");
    ASSERT_GE(pad, 0);
    g_players[0] = PlayerInput{};
    set_player_device(&g_players[0], "gamepad", 1);
    testing::internal::CaptureStdout();
    refresh_player_devices();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    sio_reset_dualshock(0);

    uint16_t low = 1, high = 1;
    update_controller_rumble();
    ASSERT_TRUE(platform::virtual_gamepad_rumble(pad, &low, &high));
    EXPECT_EQ(std::pair(low, high), std::pair(uint16_t(0), uint16_t(0))) << "nothing sent while both are off";

    const ModRumble saved = g_mod_host.rumble;
    g_mod_host.rumble = ModRumble{1, 100, 1, g_rumble_vblank + 1};
    for (int frame = 0; frame <= 7; ++frame) {
        update_controller_rumble();
        ASSERT_TRUE(platform::virtual_gamepad_rumble(pad, &low, &high));
        EXPECT_EQ(std::pair(low, high), std::pair(uint16_t(100 * 257), uint16_t(0xFFFF))) << frame;
    }
    update_controller_rumble();
    ASSERT_TRUE(platform::virtual_gamepad_rumble(pad, &low, &high));
    EXPECT_EQ(std::pair(low, high), std::pair(uint16_t(0), uint16_t(0))) << "eight frames on: stopped";
    EXPECT_EQ(g_players[0].rumble_valid, 1);
    EXPECT_EQ(g_players[0].rumble_small, 0);

    g_mod_host.rumble = saved;
    close_player(&g_players[0]);
    platform::virtual_gamepad_detach(pad);
}

}  // namespace
