// The frame's host input: key-down events through the event handler (repeats,
// the order of the rules, the quick states, the menus' keys), the gamepad
// edges and the fast-forward latch through the whole input phase, and the
// rumble sent to player 1's gamepad (a software one).
#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/latency_ring.h"
#include "host/hotkeys.h"
#include "host/input_phase.h"
#include "host/savestate_notify.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "platform/sdl_window.h"
#include "present/dynres.h"
#include "present/frame_loading.h"
#include "present/host_interface.h"
#include "present/mod_hooks.h"
#include "present/osd.h"
#include "present/run_mode.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "present/window.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_frontend.h"
#include "tests/config/temp_tree.h"
#include "tests/devices_sio/sio_fixture.h"
#include "tests/present/test_display.h"
#include "tests/support/fresh_process.h"

namespace {

// Drives the host's input code from outside and reads back what it did: synthetic events go
// straight to host_event_handle, or are queued and met by whole frames run through
// host_input_phase. Results are read from the on-screen message, the turbo latch, the pad and
// mouse globals, and the s_ variables that the installed hooks write to, since those hooks are
// lambdas without captures. The fixtures stack: HostKeys gives a clean keymap, hook table and OSD
// clock, HostPadEvents adds a software gamepad, InputPhaseFrames a scripted pad view, and
// HostWindow a real window. Nearly all the state is global, so each test or fixture has to put
// back what it changes. The last tests call the rumble step directly.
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

// Left-hand modifier bits in SDL's layout, passed as the mods of a key event, so the bindings
// written with Ctrl or Shift are tried with the left keys.
constexpr uint16_t LCTRL = 0x0040, LSHIFT = 0x0001;

// The OSD's clock in milliseconds while a HostKeys test runs. It stands still unless
// expect_shown_for moves it, so a message cannot run out between two checks however slow the
// machine is.
uint32_t s_now = 50000;

// What the menus' hooks were asked.
std::vector<std::pair<int32_t, int32_t>> s_slots;
// The key argument of each savestate_menu_toggle call, in order: the key's code when a key asked,
// 0 when the pad chord did.
std::vector<int32_t> s_toggles;
// s_menu_answer is what the fake runtime_menu_open returns. With 1 the menu has taken the key;
// with 0 it did not open and the key goes on to its other bindings. s_savestate_open is the fake
// save-state menu's state, for the tests that install a hook returning it.
int s_menu_opens = 0, s_menu_answer = 1, s_savestate_open = 0;
std::vector<std::pair<int32_t, int32_t>> s_refusals;

// Base of the event tests. SetUp saves the hook table and the turbo latch and TearDown puts them
// back, so a test may overwrite either freely; other globals a test touches are its own to
// restore.
class HostKeys : public testing::Test {
protected:
    void SetUp() override
    {
        // SDL picks its video driver when video starts, so the dummy driver has to be named before
        // input_init; no display is needed then.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(platform::input_init(nullptr));
        host_keymap_load(nullptr);
        host_osd_reset();
        host_osd_set_clock([] { return s_now; });
        input_phase_reset();
        // The hooks are saved and then all emptied, so a test sees only the menus it installs
        // itself and a key for any other menu finds no hook.
        menus_ = g_host_menu_hooks;
        g_host_menu_hooks = HostMenuHooks{};
        s_slots.clear();
        s_toggles.clear();
        s_refusals.clear();
        s_menu_opens = s_savestate_open = 0;
        s_menu_answer = 1;
        latched_ = g_manual_turbo_latched;
        g_manual_turbo_latched = false;
        // Both ends of the guard window go to 0 so that a guard armed by an earlier test cannot
        // make savestate_input_guard_active report 1 here.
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
    // Without netplay no key ends the frame.
    static bool press(const char* name, uint16_t mods = 0, bool repeat = false)
    {
        // The result says whether the frame goes on. It is checked inside the helper, so each
        // press in the tests also proves that its key did not end the frame.
        const bool go_on = host_event_handle(key_event(name, mods, repeat));
        EXPECT_TRUE(go_on) << name << " ended the frame";
        return go_on;
    }
    // The message on screen now, and for how long: still there at ms - 1, gone at ms.
    static void expect_shown_for(const char* text, int ms)
    {
        // Works only for a message pushed at the present s_now. For 1200 ms from 50000 the clock
        // is set to 51199, where the text must still be there, and then to 51200, where it must be
        // gone. The image is asked for at each time before the message is read again. The clock
        // goes back at the end, so later messages start from the same time.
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
    // The scanline toggle needs the OpenGL renderer. The flag alone is enough to let it through
    // here, and clearing it further down brings up the refusal message.
    g_gl_active = 1;
    float strength = 0;
    const int scanlines = psx_video_get_scanlines(&strength);
    // The repeat is sent first, while nothing is on screen, so both the unchanged setting and the
    // empty message show that it was dropped.
    EXPECT_TRUE(press("F6", 0, true));
    EXPECT_EQ(psx_video_get_scanlines(&strength), scanlines) << "a held key does not toggle again";
    EXPECT_STREQ(host_osd_message(), "");
    press("F6");
    expect_shown_for(scanlines ? "Scanlines off" : "Scanlines on", 1200);
    // A second press brings the setting back to what it was at the start, which also leaves the
    // global as it was found.
    press("F6");
    EXPECT_EQ(psx_video_get_scanlines(&strength), scanlines);
    g_gl_active = 0;
    press("F6");
    expect_shown_for("Scanlines need the OpenGL renderer", 1200);
    host_osd_reset();

    // Each key event moves the volume by 5, repeats included: 50 goes to 55 and 60 on the two plus
    // repeats, then to 55 on the minus repeat.
    host_volume_set(50);
    press("Keypad +", 0, true);
    press("Keypad +", 0, true);
    EXPECT_EQ(host_volume_get(), 60);
    press("Keypad -", 0, true);
    EXPECT_EQ(host_volume_get(), 55);

    // Without netplay the tray always reinserts; each repeat says it again.
    for (bool repeat : {false, true, true}) {
        host_osd_reset();
        press("C", LCTRL, repeat);
        EXPECT_STREQ(host_osd_message(), "CD reinsert") << repeat;
    }
    expect_shown_for("CD reinsert", 1500);
    host_osd_reset();
    press("C", 0);
    EXPECT_STREQ(host_osd_message(), "") << "c without Ctrl is no hotkey";

    host_osd_reset();
    press("F11", 0, true);
    EXPECT_STREQ(host_osd_message(), "") << "full screen does not repeat";
    // HostKeys makes no window, so the switch cannot succeed; what is tested is that a real press
    // gets as far as trying and reports the failure.
    press("F11");
    expect_shown_for("Fullscreen change failed", 1500);

    // The conflict message shows once, not on the repeats.
    TempTree tree;
    // F5 is the quick-save key by default, so binding the game menu to it makes a clash. The fake
    // menu would count itself as opened, which shows whether the menu half of the clash was acted
    // on.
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
    tree.write("config.ini", "[KeyMap]\nOpenLauncher = Shift+F5\n");  // the quick load's key
    host_keymap_load(tree.path("config.ini").c_str());
    host_osd_reset();
    press("F5", LSHIFT);
    EXPECT_STREQ(host_osd_message(), "Hotkey conflict: change the menu or quick-state binding in Settings");
    EXPECT_EQ(opened, 0);
}

TEST_F(HostKeys, QuickStatesGoToTheMenuOrTheStateLayer)
{
    // Records (slot, save) pairs. Both quick keys use slot 12, and the second value is 1 for a
    // save and 0 for a load.
    g_host_menu_hooks.savestate_submit_slot = [](int32_t slot, int32_t save) { s_slots.emplace_back(slot, save); };
    press("F5");
    press("F5", LSHIFT);
    press("F5", 0, true);
    EXPECT_EQ(s_slots, (std::vector<std::pair<int32_t, int32_t>>{{12, 1}, {12, 0}})) << "no repeats";
    EXPECT_EQ(savestate_input_guard_active(), 0) << "the menu arms its own guard";

    // Without the save-state menu the requests go to the state layer, which refuses without a machine.
    g_host_menu_hooks.savestate_submit_slot = nullptr;
    // The whole hook struct is copied so that it can be put back in one assignment once the two
    // refusals have been collected.
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    // The pairs here are (op, slot), the other way round from the menu's (slot, save), and the
    // sense is turned too: op 0 is the save and 1 the load. So F5 gives {0, 12} here where it gave
    // {12, 1} above.
    g_savestate_frontend.psx_frontend_on_savestate_refused = [](int32_t op, int32_t slot, const char*) {
        s_refusals.emplace_back(op, slot);
    };
    testing::internal::CaptureStderr();
    press("F5");
    // On this path there is no menu to arm the guard, so the request itself must have armed it,
    // even though the state layer refused the save.
    EXPECT_EQ(savestate_input_guard_active(), 1);
    press("F5", LSHIFT);
    testing::internal::GetCapturedStderr();
    g_savestate_frontend = frontend;
    ASSERT_EQ(s_refusals.size(), 2u);
    EXPECT_EQ(s_refusals[0], (std::pair<int32_t, int32_t>{0, 12})) << "F5 saves";
    EXPECT_EQ(s_refusals[1], (std::pair<int32_t, int32_t>{1, 12})) << "Shift+F5 loads";

    // One key for both: neither, and a message.
    TempTree tree;
    tree.write("config.ini", "[KeyMap]\nQuickSave = F2\nQuickLoad = F2\n");
    host_keymap_load(tree.path("config.ini").c_str());
    // The menu hook is installed again so that a request slipping through the conflict would land
    // in s_slots; with no hook the empty list would prove nothing.
    g_host_menu_hooks.savestate_submit_slot = [](int32_t slot, int32_t save) { s_slots.emplace_back(slot, save); };
    s_slots.clear();
    press("F2");
    EXPECT_TRUE(s_slots.empty());
    expect_shown_for("Quick save/load bindings conflict", 2000);
}

TEST_F(HostKeys, MenuKeysRecordingAndTheSmallActions)
{
    // The comma expression counts the request and then answers with s_menu_answer, so an attempt
    // is counted even when the menu reports that it did not open.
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

    // The save-state menu is still open from the step above; it blocks recording just as the game
    // menu does.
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
    // Starting from wanted, the first press must release (1 to 0), the repeat must leave 0 alone,
    // and the last press must ask for the capture again.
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
    // Two double bindings for two rules. F2 is both the game menu and the turbo toggle: the menu
    // answers 0, so the key falls through and flips the latch. F3 is both rewind and the
    // save-state menu: rewind comes first and takes the key, so the toggle hook hears nothing.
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

TEST_F(HostKeys, RewindReplayAndAnalogKeysAndTheInputSinkFirst)
{
    // The hook table is empty at this point, so these presses reach the menu rule with a null
    // runtime_menu_open; they must neither crash nor end the frame.
    EXPECT_TRUE(press("F1")) << "no game menu installed: its key does nothing";
    EXPECT_TRUE(press("L", LCTRL));
    psx_rewind_set_enabled(0);
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    // Rewind reports through the state layer's own OSD hook. Passing that on to the real OSD lets
    // expect_shown_for measure its message like the others; the saved hooks come back as soon as
    // it is done.
    g_savestate_frontend.host_osd_push = [](const char* text, int32_t ms) { host_osd_push(text, ms); };
    press("F8");
    expect_shown_for("Rewind is off \xE2\x80\x94 enable it in Settings", 1800);
    host_osd_reset();
    press("F8", 0, true);
    EXPECT_STREQ(host_osd_message(), "") << "the rewind key does not repeat";
    g_savestate_frontend = frontend;

    // Over the game menu the record key only says why it does nothing.
    static int runtime_open = 1;
    g_host_menu_hooks.runtime_menu_is_open = [] { return runtime_open; };
    press("F12");
    expect_shown_for("Close the menu to record a replay", 1500);
    runtime_open = 0;
    host_osd_reset();
    press("F12");
    // The recorder's own text is not pinned down, only that there is one and that it is no longer
    // the refusal over an open menu.
    EXPECT_STRNE(host_osd_message(), "") << "the recorder answers";
    EXPECT_STRNE(host_osd_message(), "Close the menu to record a replay");

    const int32_t connected = sio_get_pad_connected(0);
    // The analog request goes to the pad on port 0, so one has to be connected, and the reset
    // gives it a known starting mode. The connected flag is put back afterwards.
    sio_set_pad_connected(0, 1);
    sio_reset_dualshock(0);
    host_osd_reset();
    press("F3", 0, true);
    EXPECT_STREQ(host_osd_message(), "") << "the analog key does not repeat";
    press("F3");
    expect_shown_for("Analog mode requested", 1500);
    sio_reset_dualshock(0);
    sio_set_pad_connected(0, connected);

    // An input sink (a mod's overlay) takes the event before any hotkey.
    psx_host_set_input_sink([](const void*, void*) { return 1; }, nullptr);
    press("F9");
    EXPECT_FALSE(g_manual_turbo_latched);
    psx_host_set_input_sink(nullptr, nullptr);
    press("F9");
    EXPECT_TRUE(g_manual_turbo_latched);
    g_manual_turbo_latched = false;

    // Escape outside netplay is no hotkey: the frame goes on.
    host_osd_reset();
    EXPECT_TRUE(press("Escape"));
    EXPECT_STREQ(host_osd_message(), "");
}

// Player 1's own gamepad (a software one) through the event handler.
class HostPadEvents : public HostKeys {
protected:
    void SetUp() override
    {
        HostKeys::SetUp();
        player_ = g_players[0];
        g_players[0] = PlayerInput{};
        // A fresh PlayerInput set to the gamepad, with no device opened yet. The pad is taken up
        // later, when the event for an attached one is drained.
        set_player_device(&g_players[0], "gamepad", 1);
        connected_ = sio_get_pad_connected(0);
        sio_set_pad_connected(0, 1);
        sio_reset_dualshock(0);
    }
    void TearDown() override
    {
        // Order matters: the player's handle is closed before the software pad is detached, and
        // the queue is drained after that so the removal event cannot reach the next test. The
        // saved player goes back only after the drain, because handling those events can change
        // g_players[0].
        close_player(&g_players[0]);
        if (pad_ >= 0) platform::virtual_gamepad_detach(pad_);
        testing::internal::CaptureStdout();
        drain_host_events();
        testing::internal::GetCapturedStdout();
        g_players[0] = player_;
        sio_reset_dualshock(0);
        sio_set_pad_connected(0, connected_);
        HostKeys::TearDown();
    }
    // which is the instance id of the pad the event comes from; it is compared with the player's
    // instance_id. button stays 0 for events that carry none.
    static platform::InputEvent pad_event(uint32_t type, int32_t which, int button = 0)
    {
        platform::InputEvent e{};
        e.type = type;
        e.which = which;
        e.button = button;
        return e;
    }
    PlayerInput player_{};
    // -1 means no software pad is attached. A test that detaches its pad itself must set this
    // back, or TearDown would detach it a second time.
    int32_t connected_ = 0, pad_ = -1;
};

TEST_F(HostPadEvents, APadPluggedInIsTakenUpAndItsMiscButtonSwitchesTheMode)
{
    ASSERT_EQ(g_players[0].gamepad, nullptr);
    pad_ = platform::virtual_gamepad_attach("Brinefall Event Pad");
    ASSERT_GE(pad_, 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(drain_host_events());
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_players[0].gamepad, nullptr) << "the added pad is player 1's";
    const int32_t id = g_players[0].instance_id;

    namespace et = platform::event_type;
    host_osd_reset();
    // Three near misses, each wrong in one respect only: the right button on pad id + 1, button 14
    // on the right pad, and the release of button 15. The press that differs from all three
    // follows and must work.
    EXPECT_TRUE(host_event_handle(pad_event(et::kGamepadButtonDown, id + 1, 15)));
    EXPECT_TRUE(host_event_handle(pad_event(et::kGamepadButtonDown, id, 14)));
    EXPECT_TRUE(host_event_handle(pad_event(et::kGamepadButtonUp, id, 15)));
    EXPECT_STREQ(host_osd_message(), "") << "another pad's, another button, a release";
    EXPECT_TRUE(host_event_handle(pad_event(et::kGamepadButtonDown, id, 15)));
    expect_shown_for("Analog mode requested", 1500);
    host_osd_reset();
    // The same press that has just worked is ignored once the player's kind is the keyboard,
    // although the pad is still open.
    g_players[0].kind = input::KIND_KEYBOARD;
    EXPECT_TRUE(host_event_handle(pad_event(et::kGamepadButtonDown, id, 15)));
    EXPECT_STREQ(host_osd_message(), "") << "player 1 plays on the keyboard";
    g_players[0].kind = input::KIND_GAMEPAD;

    // Another pad's removal leaves player 1's; its own is let go.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(host_event_handle(pad_event(et::kGamepadRemoved, id + 1)));
    EXPECT_NE(g_players[0].gamepad, nullptr);
    ASSERT_TRUE(platform::virtual_gamepad_detach(pad_));
    pad_ = -1;
    // The detach only queues the removal; it is this drain that makes the player let go of the
    // pad.
    EXPECT_TRUE(drain_host_events());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_players[0].gamepad, nullptr);
}

// The buttons held on the player's own pad at the start of each frame keep their claim.
TEST_F(HostPadEvents, HeldDirectButtonsStayClaimedThroughTheFrames)
{
    const uint8_t headless = g_headless;
    const int32_t ff = g_hotkey_pad_fast_forward;
    const uint32_t allowed = g_mod_host.direct_shortcut_allowed;
    // Headless frames drain no events and read no pad chords, so these frames have to run as
    // windowed ones.
    g_headless = 0;
    auto frame = [] {
        EXPECT_TRUE(host_input_phase());
        return g_p1_claimed_buttons;
    };
    // Without a pad nothing is held: a withdrawn claim ends at once.
    g_hotkey_pad_fast_forward = 1001;
    g_mod_host.direct_shortcut_allowed = direct_shortcut::FAST_FORWARD;
    EXPECT_EQ(frame(), 1u);
    g_mod_host.direct_shortcut_allowed = 0;
    EXPECT_EQ(frame(), 0u) << "no pad";

    pad_ = platform::virtual_gamepad_attach("Brinefall Claim Pad");
    ASSERT_GE(pad_, 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(drain_host_events());
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    // Button 9 gives the binding 1000 + 512 = 1512 and the claim 1 << 9 = 512. The claim is made
    // with the button down and then withdrawn, and must last while the button is held, so that the
    // end of a shortcut does not turn into a game press. After the release one frame runs
    // unchecked, and by the next the claim must be 0.
    for (const int button : {0, 9, 14}) {
        g_hotkey_pad_fast_forward = 1000 + (1 << button);
        g_mod_host.direct_shortcut_allowed = direct_shortcut::FAST_FORWARD;
        platform::virtual_gamepad_set_button(pad_, button, true);
        frame();
        g_mod_host.direct_shortcut_allowed = 0;  // withdrawn while the button is held
        EXPECT_EQ(frame(), 1u << button) << button;
        platform::virtual_gamepad_set_button(pad_, button, false);
        frame();
        EXPECT_EQ(frame(), 0u) << button << " let go";
    }
    g_fast_forward_held = false;
    g_hotkey_pad_fast_forward = ff;
    g_mod_host.direct_shortcut_allowed = allowed;
    g_headless = headless;
    input_phase_reset();
}

// Back + left stick on the player's pad opens the game menu once per press of the stick,
// and not over the save-state menu.
int s_chord_opened = 0;

TEST_F(HostPadEvents, TheMenuChordOpensTheGameMenuOncePerPress)
{
    pad_ = platform::virtual_gamepad_attach("Brinefall Chord Frames Pad");
    ASSERT_GE(pad_, 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(drain_host_events());
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    const uint8_t headless = g_headless;
    g_headless = 0;
    s_chord_opened = 0;
    g_host_menu_hooks.runtime_menu_open = [] { return ++s_chord_opened, 1; };
    g_host_menu_hooks.savestate_menu_open = [] { return s_savestate_open; };
    namespace pb = platform::pad_button;
    // Sets both buttons on the software pad, runs a frame and returns the running total, so each
    // expectation is a count of all openings so far and not of that frame alone.
    auto frame = [&](bool back, bool stick) {
        platform::virtual_gamepad_set_button(pad_, pb::kBack, back);
        platform::virtual_gamepad_set_button(pad_, pb::kLeftStick, stick);
        EXPECT_TRUE(host_input_phase());
        return s_chord_opened;
    };
    EXPECT_EQ(frame(true, false), 0) << "Back alone";
    EXPECT_EQ(frame(true, true), 1);
    EXPECT_EQ(frame(true, true), 1) << "held";
    EXPECT_EQ(frame(true, true), 1);
    EXPECT_EQ(frame(true, false), 1);
    EXPECT_EQ(frame(true, true), 2) << "the stick pressed again under Back";
    EXPECT_EQ(frame(false, false), 2);
    EXPECT_EQ(frame(false, true), 2) << "the stick alone";
    // The edge belongs to the pair, not to one of its buttons: with the stick already down at a
    // count of 2, adding Back completes the chord and makes it 3.
    EXPECT_EQ(frame(true, true), 3) << "Back pressed under the stick";
    // Both buttons are let go first so that the next frame is a fresh press. Without this the
    // chord would still count as held, and the check over the save-state menu would pass for the
    // wrong reason.
    frame(false, false);
    s_savestate_open = 1;
    EXPECT_EQ(frame(true, true), 3) << "over the save-state menu";
    s_savestate_open = 0;
    frame(false, false);
    g_headless = headless;
    g_fast_forward_held = false;
    input_phase_reset();
}

// The pad's hotkey edges and the fast-forward latch, frame by frame through
// the input phase, on a gamepad the test holds.
struct Pad {
    // One bit for each button, set by frame() before the input phase runs. It is static because
    // the pad view is made of plain functions with no object to read from.
    static inline uint32_t buttons = 0;
    static bool present() { return true; }
    // The range is checked before the shift, as shifting a 32-bit value by a negative amount or by
    // 32 and more is undefined.
    static bool button(int b) { return b >= 0 && b < 32 && (buttons >> b & 1u); }
    static int axis(int) { return 0; }
};
// The hotkey code is handed this object's address, so it has to outlive the tests; TearDown takes
// the view away again.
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
        // Bindings are 1000 plus the button mask: buttons 10 and 11 give 1000 + 3072 = 4072. The
        // three chords share no button, so a test can press them together and still tell which one
        // acted.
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
        g_fast_forward_held = false;
        // Forgets which chords were down, so a chord held in the last frame of one test is not
        // taken for held in the first frame of the next.
        input_phase_reset();
        HostKeys::TearDown();
    }
    // One frame with these buttons held; whether fast-forward is held after it.
    static bool frame(uint32_t buttons)
    {
        Pad::buttons = buttons;
        EXPECT_TRUE(host_input_phase());
        // fast_forward_held() works the answer out afresh; it must agree with the value the frame
        // stored, or code that reads the global later in the frame would see something else than
        // was decided.
        EXPECT_EQ(g_fast_forward_held, fast_forward_held()) << "the frame keeps what it found";
        return g_fast_forward_held;
    }
    // Raw button masks to feed to Pad::buttons. The 1000 that the bindings carry is left out here.
    static constexpr uint32_t SAVE_MENU = 1u << 10 | 1u << 11, FF = 1u << 12 | 1u << 13, TOGGLE = 1u << 14 | 1u << 15,
                              REWIND = 1u << 8 | 1u << 9;
    uint8_t headless_ = 0;
    int32_t codes_[3] = {};
};

TEST_F(InputPhaseFrames, PadChordsActOncePerPress)
{
    // Idle frames first, so that the chord is seen going from up to down.
    frame(0);
    frame(0);
    frame(SAVE_MENU);
    frame(SAVE_MENU);
    frame(0);
    frame(SAVE_MENU);
    // Pressed, held, let go, pressed: two presses in four frames. The pad has no key code to pass,
    // so the hook gets 0 each time.
    EXPECT_EQ(s_toggles, (std::vector<int32_t>{0, 0})) << "a press each, with no key";
    g_host_menu_hooks.savestate_menu_toggle = nullptr;
    frame(0);
    frame(SAVE_MENU);  // no save-state menu: the chord does nothing
    g_host_menu_hooks.savestate_menu_toggle = [](int32_t key) { s_toggles.push_back(key); };
    frame(0);

    // The rewind chord asks rewind once per press (off here, so it says so).
    static int rewind_asked = 0;
    // A static local keeps its value if the test is repeated in one process, so it is set here as
    // well as at its definition.
    rewind_asked = 0;
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    // With rewind off, each request ends in one message, so counting the messages counts the
    // requests.
    g_savestate_frontend.host_osd_push = [](const char*, int32_t) { ++rewind_asked; };
    psx_rewind_set_enabled(0);
    // The fixture saves three bindings and this is not one of them, so the test saves and restores
    // it itself.
    const int32_t rewind = g_hotkey_pad_rewind;
    g_hotkey_pad_rewind = 1000 + (1 << 8 | 1 << 9);
    frame(0);
    frame(0);
    frame(REWIND);
    frame(REWIND);
    frame(0);
    frame(REWIND);
    g_hotkey_pad_rewind = rewind;
    g_savestate_frontend = frontend;
    EXPECT_EQ(rewind_asked, 2);

    EXPECT_FALSE(frame(0));
    EXPECT_TRUE(frame(FF)) << "held: fast-forward while held";
    EXPECT_FALSE(frame(0));
    EXPECT_FALSE(g_manual_turbo_latched);

    frame(TOGGLE);
    EXPECT_TRUE(g_manual_turbo_latched);
    EXPECT_TRUE(frame(TOGGLE)) << "held: no second flip";
    EXPECT_TRUE(g_manual_turbo_latched);
    // Nothing is pressed any more, and fast-forward stays on through the latch alone. The next
    // press of the chord flips the latch off, and the frame after that reports false.
    EXPECT_TRUE(frame(0));
    frame(TOGGLE);
    EXPECT_FALSE(g_manual_turbo_latched);
    EXPECT_FALSE(frame(0));

    // A reset (a new session) forgets the held chords: held on, they act again.
    s_toggles.clear();
    frame(SAVE_MENU | TOGGLE);
    // Without the reset the second frame would see the chords as still held and do nothing. With
    // it both act twice: two menu toggles, and a latch that goes on and then off again. The
    // fast-forward chord in toggle mode is checked in the same way below.
    input_phase_reset();
    frame(SAVE_MENU | TOGGLE);
    EXPECT_EQ(s_toggles.size(), 2u);
    EXPECT_FALSE(g_manual_turbo_latched) << "flipped twice";
    g_fast_forward_toggle_mode = true;
    frame(FF);
    input_phase_reset();
    frame(FF);
    EXPECT_FALSE(g_manual_turbo_latched) << "the fast-forward key's edge too";
    g_fast_forward_toggle_mode = false;
    frame(0);
}

TEST_F(InputPhaseFrames, InToggleModeTheFastForwardKeyFlipsTheLatchOnce)
{
    g_fast_forward_toggle_mode = true;
    // In toggle mode the chord works through the latch and not by being held. Over these frames
    // the result is on, on, on after the release, then off from the second press, even though the
    // buttons are down.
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
    frame(0);
    // Pressed while the toggle chord is held: the chord's press was the flip.
    frame(TOGGLE);
    EXPECT_FALSE(g_manual_turbo_latched);
    // The latch went off when the toggle chord was pressed. Adding the fast-forward chord on top
    // is a new press of its own, yet it must not turn the latch on again.
    frame(TOGGLE | FF);
    EXPECT_FALSE(g_manual_turbo_latched);
}

// The menus' loops run while their menu is open; headless runs serve only the
// game menu and the host pause, with no events and no save-state menu.
int s_service = 0, s_runtime_loops = 0, s_savestate_loops = 0, s_pause_loops = 0, s_runtime_open = 0;

TEST_F(InputPhaseFrames, EachOpenMenuRunsItsLoopAndHeadlessRunsOnlySomeOfThem)
{
    // The counters are globals and each expectation below is a running total in the order service,
    // game menu loop, save-state loop, pause loop; a frame that changes one entry leaves the
    // others at their earlier value.
    s_service = s_runtime_loops = s_savestate_loops = s_pause_loops = s_runtime_open = 0;
    g_host_menu_hooks.host_pause_service = [] { ++s_service; };
    g_host_menu_hooks.runtime_menu_is_open = [] { return s_runtime_open; };
    g_host_menu_hooks.runtime_menu_host_loop = [] { ++s_runtime_loops; };
    g_host_menu_hooks.savestate_menu_open = [] { return s_savestate_open; };
    g_host_menu_hooks.savestate_menu_host_pause_loop = [] { ++s_savestate_loops; };
    g_host_menu_hooks.host_pause_loop = [] { ++s_pause_loops; };
    auto counts = [] { return std::vector<int>{s_service, s_runtime_loops, s_savestate_loops, s_pause_loops}; };

    frame(0);
    EXPECT_EQ(counts(), (std::vector<int>{1, 0, 0, 0})) << "nothing open";
    EXPECT_FALSE(host_menus_open());
    s_runtime_open = 1;
    EXPECT_TRUE(host_menus_open());
    frame(0);
    EXPECT_EQ(counts(), (std::vector<int>{2, 1, 0, 0}));
    s_runtime_open = 0;
    s_savestate_open = 1;
    EXPECT_TRUE(host_menus_open());
    frame(0);
    EXPECT_EQ(counts(), (std::vector<int>{3, 1, 1, 0}));
    s_savestate_open = 0;
    // The pause stays pushed until the pop in the headless part, so each resample or frame in
    // between also runs the pause loop once.
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    frame(0);
    EXPECT_EQ(counts(), (std::vector<int>{4, 1, 1, 1}));

    // The resample before the present: the events, the service and the loops again.
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("F9"), true, 0));
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("F9"), false, 0));
    s_runtime_open = 1;
    EXPECT_TRUE(host_input_resample());
    // From {4, 1, 1, 1}: the service runs again, the game menu is open now and the pause is still
    // held, so those three go up by one, and the save-state loop stays at 1.
    EXPECT_EQ(counts(), (std::vector<int>{5, 2, 1, 2}));
    EXPECT_TRUE(g_manual_turbo_latched) << "the key was drained";
    g_manual_turbo_latched = false;
    s_runtime_open = 0;

    g_headless = 1;
    s_savestate_open = 1;
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("F9"), true, 0));
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("F9"), false, 0));
    frame(SAVE_MENU);
    // The save-state menu is open and its pad chord is pressed, but its loop and the chord are
    // both left out, and so is the service, which stays at 5.
    EXPECT_EQ(counts(), (std::vector<int>{5, 2, 1, 3})) << "headless: the host pause only";
    EXPECT_TRUE(s_toggles.empty()) << "no pad chords headless";
    psx_host_pause_pop();
    s_runtime_open = 1;
    frame(0);
    EXPECT_EQ(counts(), (std::vector<int>{5, 3, 1, 3}));
    EXPECT_FALSE(g_manual_turbo_latched) << "headless: the events wait";
    g_headless = 0;
    s_runtime_open = s_savestate_open = 0;
    frame(0);
    // The F9 events queued before the headless frames are still there and are met by this one, so
    // a headless stretch delays key events but does not lose them.
    EXPECT_TRUE(g_manual_turbo_latched) << "drained on the next windowed frame";
    g_manual_turbo_latched = false;

    // A menu open without a loop of its own is passed over.
    g_host_menu_hooks.runtime_menu_host_loop = nullptr;
    g_host_menu_hooks.savestate_menu_host_pause_loop = nullptr;
    g_host_menu_hooks.host_pause_loop = nullptr;
    s_runtime_open = s_savestate_open = 1;
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    frame(0);
    EXPECT_TRUE(host_input_resample());
    g_headless = 1;
    frame(0);
    g_headless = 0;
    psx_host_pause_pop();
    s_runtime_open = s_savestate_open = 0;
}

// The keyboard's turbo key (Tab) as the drained key events leave it.
TEST_F(InputPhaseFrames, TheTurboKeyHoldsFastForwardOrFlipsTheLatchInToggleMode)
{
    const int tab = platform::scancode_from_name("Tab");
    // Queues the key event; it takes effect when the next frame drains the queue, so key() is
    // followed by a frame before anything is checked.
    auto key = [&](bool down) { ASSERT_TRUE(platform::push_key_event(nullptr, tab, down, 0)); };
    key(true);
    EXPECT_TRUE(frame(0)) << "held";
    EXPECT_TRUE(frame(0));
    key(false);
    EXPECT_FALSE(frame(0));
    EXPECT_FALSE(g_manual_turbo_latched);

    g_fast_forward_toggle_mode = true;
    // Press, hold, release and press again: the latch goes on at the first press, stays on through
    // the hold and the release, and goes off at the second press.
    key(true);
    EXPECT_TRUE(frame(0));
    EXPECT_TRUE(frame(0));
    EXPECT_TRUE(g_manual_turbo_latched) << "held: one flip";
    key(false);
    EXPECT_TRUE(frame(0));
    key(true);
    EXPECT_FALSE(frame(0)) << "pressed again: let go";
    key(false);
    EXPECT_FALSE(frame(0));
    // The key and the pad's fast-forward held together are one press.
    key(true);
    frame(FF);
    EXPECT_TRUE(g_manual_turbo_latched);
    key(false);
    frame(0);
}

// The frames in a real window on a private X server, focused or not.
class HostWindow : public InputPhaseFrames {
protected:
    // One X server serves the whole suite, as starting one for each test would be slow. The driver
    // variable is cleared first so that SDL is not held to the dummy driver.
    static void SetUpTestSuite()
    {
        unsetenv("SDL_VIDEODRIVER");
        display_ = std::make_unique<TestDisplay>();
    }
    static void TearDownTestSuite() { display_.reset(); }
    void SetUp() override
    {
        InputPhaseFrames::SetUp();
        if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
        // The other tests run SDL's video on its dummy driver; these need the X server.
        platform::video_quit();
        unsetenv("SDL_VIDEODRIVER");
        std::string error;
        ASSERT_TRUE(platform::video_init(&error)) << error;
        sdl_window = platform::window_create("input phase", 320, 240, false, &error, false, false);
        ASSERT_NE(sdl_window, nullptr) << error;
        focus(sdl_window);
        player_ = g_players[0];
        wanted_ = g_mouse_capture_wanted;
    }
    void TearDown() override
    {
        g_players[0] = player_;
        g_mouse_capture_wanted = wanted_;
        psx_host_set_ui_capture(0);
        if (sdl_window) {
            // The capture is brought up to date while the window still exists, after the player,
            // the capture wish and the overlay's claim have been put back. Full screen is left
            // next, and the window is destroyed last.
            mouse_capture_sync();
            if (s_window_fullscreen.mode) psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, 0);
            platform::window_destroy(sdl_window);
            sdl_window = nullptr;
        }
        if (other_) platform::window_destroy(other_);
        // Video is stopped and the dummy driver named again, so the next test to start SDL video
        // does not reach for the private X server.
        platform::video_quit();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        g_fullscreen_preferred = 0;
        InputPhaseFrames::TearDown();
    }
    static void focus(platform::Window* w)
    {
        // The X server grants the focus some time after the request, and SDL learns of it only by
        // reading events, so the loop pumps them for up to 200 turns of 10 ms, about two seconds.
        // The events go to an empty callback and are not acted on.
        SDL_SetWindowInputFocus(w->sdl);
        for (int i = 0; i < 200 && !platform::window_has_input_focus(w); ++i) {
            platform::pump_input_events([](const platform::InputEvent&) {});
            SDL_Delay(10);
        }
        ASSERT_TRUE(platform::window_has_input_focus(w));
    }
    // The second window stays open until TearDown, so it keeps the focus for the rest of the test.
    // An ASSERT in here returns from this helper only; the caller has to look for the failure
    // itself.
    void focus_elsewhere()
    {
        std::string error;
        other_ = platform::window_create("elsewhere", 64, 64, false, &error, false, false);
        ASSERT_NE(other_, nullptr) << error;
        focus(other_);
        ASSERT_FALSE(platform::window_has_input_focus(sdl_window));
    }
    // Brings the capture up to date and then checks that the program's flag and SDL's relative
    // mouse mode agree, so a flag that changed without the real mouse is caught at every call.
    static bool captured()
    {
        mouse_capture_sync();
        EXPECT_EQ(SDL_GetRelativeMouseMode() == SDL_TRUE, g_mouse_captured != 0);
        return g_mouse_captured != 0;
    }
    static inline std::unique_ptr<TestDisplay> display_;
    platform::Window* other_ = nullptr;
    PlayerInput player_{};
    uint8_t wanted_ = 1;
};

TEST_F(HostWindow, TheMouseIsCapturedForAMousePlayerInTheFocusedWindowOnly)
{
    g_players[0].kind = input::KIND_MOUSE;
    g_mouse_capture_wanted = 1;
    g_host_menu_hooks.savestate_menu_open = [] { return s_savestate_open; };
    EXPECT_TRUE(captured());
    EXPECT_TRUE(captured()) << "stays";
    s_savestate_open = 1;
    EXPECT_FALSE(captured()) << "under the save-state menu";
    s_savestate_open = 0;
    EXPECT_TRUE(captured());
    // Each frame's input looks again.
    s_savestate_open = 1;
    frame(0);
    EXPECT_EQ(g_mouse_captured, 0) << "the frame let go";
    s_savestate_open = 0;
    frame(0);
    EXPECT_EQ(g_mouse_captured, 1) << "the frame took it back";
    psx_host_set_ui_capture(1);
    EXPECT_FALSE(captured()) << "a mod's overlay has the mouse";
    psx_host_set_ui_capture(0);
    EXPECT_TRUE(captured());
    // The flag is read straight after the key, before captured() syncs anything, so the key
    // handler itself must have let the mouse go.
    press("F10", LCTRL);
    EXPECT_EQ(g_mouse_captured, 0) << "the key lets go at once";
    EXPECT_FALSE(captured());
    press("F10", LCTRL);
    EXPECT_EQ(g_mouse_captured, 1);
    g_headless = 1;
    EXPECT_FALSE(captured()) << "headless";
    g_headless = 0;
    EXPECT_TRUE(captured());
    g_players[0].kind = input::KIND_KEYBOARD;
    EXPECT_FALSE(captured()) << "not a mouse player";
    g_players[0].kind = input::KIND_MOUSE;
    EXPECT_TRUE(captured());
    focus_elsewhere();
    EXPECT_FALSE(captured()) << "another window has the focus";
    // Two reasons against the capture now hold together, no focus and no mouse player; it must
    // stay off.
    g_players[0].kind = input::KIND_KEYBOARD;
    EXPECT_FALSE(captured());
}

TEST_F(HostWindow, TheFullscreenKeyGoesToThePreferredModeAndBack)
{
    // With no preference (0) the key takes mode 1; with 2 it takes that mode. The second press
    // must lead back to 0 from either.
    for (const int preferred : {0, 2}) {
        g_fullscreen_preferred = preferred;
        // A marker value: if the summary still shows 7 after the switch, the present cadence was
        // not decided again for the new mode.
        latency_ring_set_present_mode(7);  // a mode nothing decides
        testing::internal::CaptureStdout();
        press("F11");
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s_window_fullscreen.mode, preferred ? preferred : 1) << preferred;
        EXPECT_NE(log.find("lumivane: present cadence: "), std::string::npos) << log;
        char json[512] = "";
        latency_ring_summary_json(json, sizeof json, 1);
        EXPECT_EQ(std::string(json).find("\"present_mode\":7"), std::string::npos) << "the cadence is decided again";
        expect_shown_for("Fullscreen", 1500);
        testing::internal::CaptureStdout();
        press("F11");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s_window_fullscreen.mode, 0);
        expect_shown_for("Windowed", 1500);
    }
    // A mode the window cannot take leaves it as it was.
    g_fullscreen_preferred = 3;
    press("F11");
    EXPECT_EQ(s_window_fullscreen.mode, 0);
    expect_shown_for("Fullscreen change failed", 1500);
}

// Without the focus the keyboard's turbo and analog keys are another window's; the pad still counts.
TEST_F(HostWindow, AnUnfocusedWindowIgnoresTheKeyboardButNotThePad)
{
    const int tab = platform::scancode_from_name("Tab");
    ASSERT_TRUE(platform::push_key_event(nullptr, tab, true, 0));
    EXPECT_TRUE(frame(0)) << "focused: the key counts";
    ASSERT_TRUE(platform::push_key_event(nullptr, tab, false, 0));
    EXPECT_FALSE(frame(0));

    // Focused, the pad's menu chord opens the game menu.
    const int32_t pad = platform::virtual_gamepad_attach("Brinefall Focus Pad");
    ASSERT_GE(pad, 0);
    g_players[0] = PlayerInput{};
    // Two pads are in play. The fast-forward chords are read through the scripted view, while the
    // game menu chord and the Misc button come from player 1's own device, so a real software pad
    // is needed for those.
    set_player_device(&g_players[0], "gamepad", 1);
    testing::internal::CaptureStdout();
    refresh_player_devices();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    static int opened = 0;
    opened = 0;
    // Counts the requests and answers 0, as if the menu had not opened, so no open menu gets in
    // the way of the later steps.
    g_host_menu_hooks.runtime_menu_open = [] { return ++opened, 0; };
    auto chord = [&](bool down) {
        platform::virtual_gamepad_set_button(pad, platform::pad_button::kBack, down);
        platform::virtual_gamepad_set_button(pad, platform::pad_button::kLeftStick, down);
        frame(0);
    };
    chord(true);
    EXPECT_EQ(opened, 1) << "focused";
    chord(false);

    // The helper's own ASSERT would only leave the helper. Wrapping the call stops the test if the
    // focus did not move, since nothing below means anything in a focused window.
    ASSERT_NO_FATAL_FAILURE(focus_elsewhere());
    ASSERT_TRUE(platform::push_key_event(nullptr, tab, true, 0));
    EXPECT_FALSE(frame(0)) << "unfocused: the key does not";
    EXPECT_TRUE(frame(FF));
    g_fast_forward_toggle_mode = true;
    EXPECT_FALSE(frame(0));
    EXPECT_FALSE(g_manual_turbo_latched);
    // Tab is let go and pressed again so that toggle mode gets a new key-down edge to ignore; a
    // key merely still held would not flip the latch in any case.
    ASSERT_TRUE(platform::push_key_event(nullptr, tab, false, 0));
    frame(0);
    ASSERT_TRUE(platform::push_key_event(nullptr, tab, true, 0));
    frame(0);
    EXPECT_FALSE(g_manual_turbo_latched) << "toggle mode: the key flips nothing";
    frame(FF);
    EXPECT_TRUE(g_manual_turbo_latched) << "the pad does";
    ASSERT_TRUE(platform::push_key_event(nullptr, tab, false, 0));
    frame(0);

    const int32_t connected = sio_get_pad_connected(0);
    sio_set_pad_connected(0, 1);
    sio_reset_dualshock(0);
    host_osd_reset();
    press("F3");
    EXPECT_STREQ(host_osd_message(), "") << "the analog key";

    // Nor do the pad's menu chord and Misc button act for another window.
    platform::virtual_gamepad_set_button(pad, platform::pad_button::kBack, true);
    platform::virtual_gamepad_set_button(pad, platform::pad_button::kLeftStick, true);
    frame(0);
    EXPECT_EQ(opened, 1) << "the menu chord";
    platform::InputEvent misc{};
    misc.type = platform::event_type::kGamepadButtonDown;
    misc.which = g_players[0].instance_id;
    misc.button = 15;
    EXPECT_TRUE(host_event_handle(misc));
    EXPECT_STREQ(host_osd_message(), "") << "the Misc button";
    platform::virtual_gamepad_set_button(pad, platform::pad_button::kBack, false);
    platform::virtual_gamepad_set_button(pad, platform::pad_button::kLeftStick, false);
    frame(0);
    // The player's handle is closed before the pad is detached, and the frame after that drains
    // the removal event while its output is captured.
    close_player(&g_players[0]);
    platform::virtual_gamepad_detach(pad);
    testing::internal::CaptureStdout();
    frame(0);
    testing::internal::GetCapturedStdout();
    sio_reset_dualshock(0);
    sio_set_pad_connected(0, connected);
}

std::vector<uint32_t> s_mouse_heard;

// A mod's mouse policy that notes the events it hears.
void install_heard_mouse_policy()
{
    // Of the policy's callbacks only the event one matters here: it notes each kind, 1 when the
    // mouse is captured and 0 when it is let go. The sample callback leaves its result untouched.
    const PSXModMousePolicy policy{32, 0, [](uint32_t) { return 1; },
                                   [](const PSXModMouseEvent* e) { s_mouse_heard.push_back(e->kind); },
                                   [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&policy), 1);
}

// The local mouse begun and captured by a click held in the window; the heard list starts empty after it.
void capture_local_mouse()
{
    psx_local_mouse_begin(sdl_window, true);
    uint8_t rx = 0x80, ry = 0x80;
    // The guest's pad side is run once before the click. The list is cleared after it, so that the
    // single 1 checked below can only come from the click.
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    s_mouse_heard.clear();
    platform::InputEvent click{};
    click.type = platform::event_type::kMouseButtonDown;
    click.timestamp_ns = platform::ticks_ns();
    click.window_id = platform::window_id(sdl_window);
    // The click names the window it happened in; the capture belongs to sdl_window, so the event
    // has to carry that window's id.
    click.button = 1;
    EXPECT_TRUE(host_event_handle(click));  // held: its release would let go
    EXPECT_EQ(s_mouse_heard, std::vector<uint32_t>{1}) << "captured";
    s_mouse_heard.clear();
}

// A mod's local mouse captured by a click is let go by the keys and the chord
// that open the rewind view or the save-state menu.
TEST_F(HostWindow, TheRewindAndSaveStateKeysLetALocalMouseGo)
{
    install_heard_mouse_policy();
    psx_rewind_set_enabled(0);
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    // Rewind is off, so each request would put up a message; the empty hook swallows it. The point
    // is that the mouse is let go although no rewind view opens.
    g_savestate_frontend.host_osd_push = [](const char*, int32_t) {};
    const int32_t rewind = g_hotkey_pad_rewind;
    g_hotkey_pad_rewind = 1000 + (1 << 8 | 1 << 9);
    const uint32_t own = platform::window_id(sdl_window);
    const auto capture = capture_local_mouse;
    capture();
    press("F8");
    EXPECT_EQ(s_mouse_heard, std::vector<uint32_t>{0}) << "the rewind key";
    capture();
    press("F7");
    EXPECT_EQ(s_mouse_heard, std::vector<uint32_t>{0}) << "the save-state menu key";
    capture();
    frame(REWIND);
    EXPECT_EQ(s_mouse_heard, std::vector<uint32_t>{0}) << "the rewind chord";
    // Lets the chord go, so it does not count as held in later frames.
    frame(0);

    // Escape lets a capture go and goes no further, even when a hotkey is bound to it.
    static int rewind_asked = 0;
    rewind_asked = 0;
    g_savestate_frontend.host_osd_push = [](const char*, int32_t) { ++rewind_asked; };
    TempTree tree;
    tree.write("config.ini", "[KeyMap]\nRewind = Escape\n");
    host_keymap_load(tree.path("config.ini").c_str());
    capture();
    platform::InputEvent escape = key_event("Escape");
    // press() leaves the window id at 0, so the Escape event is built by hand with the capturing
    // window's id.
    escape.window_id = own;
    EXPECT_TRUE(host_event_handle(escape));
    EXPECT_EQ(s_mouse_heard, std::vector<uint32_t>{0});
    EXPECT_EQ(rewind_asked, 0) << "taken by the mouse";
    platform::InputEvent up = escape;
    up.type = platform::event_type::kKeyUp;
    EXPECT_TRUE(host_event_handle(up));
    // The same Escape once more, now with no capture to end: it reaches the rule for its binding
    // and rewind is asked exactly once. The key-up in between makes this a second press.
    EXPECT_TRUE(host_event_handle(escape));
    EXPECT_EQ(rewind_asked, 1) << "not captured: the hotkey";
    host_event_handle(up);
    g_hotkey_pad_rewind = rewind;
    g_savestate_frontend = frontend;
    psx_local_mouse_clear();
}

// A load lets a captured mouse go too: the loaded frame's game did not ask for it.
TEST_F(HostWindow, ALoadLetsALocalMouseGo)
{
    install_heard_mouse_policy();
    capture_local_mouse();
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(s_mouse_heard, std::vector<uint32_t>{0});
    // Both globals go back to 0, so that nothing the load notification set in them reaches a later
    // test.
    g_dynres.pending_hold_s = 0;
    g_audio_cycle_resync = 0;
    psx_local_mouse_clear();
}

// A closed window ends the run at the start of the frame's input.
TEST_F(HostWindow, AQuitRequestEndsTheFrameFirst)
{
    // The quit is queued ahead of F9. The first phase stops at it and returns false with the latch
    // untouched; the second finds only the key, flips the latch and goes on.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("F9"), true, 0));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(host_input_phase());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("quit requested (sdl_window_close)"), std::string::npos) << log;
    EXPECT_FALSE(g_manual_turbo_latched) << "the keys wait";
    EXPECT_TRUE(host_input_phase());
    EXPECT_TRUE(g_manual_turbo_latched);
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("F9"), false, 0));
    frame(0);
}

// Before any session start, in a fresh process (this program run again for this test alone).
TEST(InputPhaseStart, AFreshProcessWantsTheMouseAndHoldsNoClaims)
{
    // In the child the variable is set, so it checks the globals' starting values and returns. In
    // the parent it is not, so the program is run again. Without this branch the child would start
    // a child of its own, and so on.
    if (std::getenv("BRINEFALL_INPUT_PHASE_START_CHILD")) {
        EXPECT_EQ(g_mouse_capture_wanted, 1);
        EXPECT_EQ(g_p1_claim_latched, 0u);
        EXPECT_FALSE(g_fast_forward_toggle_mode);
        EXPECT_EQ(g_fullscreen_preferred, 0);
        return;
    }
    // A fresh process is needed because the other tests in this program write to these same
    // globals, so their starting values cannot be relied on here.
    EXPECT_TRUE(passes_in_a_fresh_process("BRINEFALL_INPUT_PHASE_START_CHILD=1", "InputPhaseStart.*"));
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

    // Starting from 1 makes the zeros below meaningful: they must have been written by the query
    // and are not just left over.
    uint16_t low = 1, high = 1;
    update_controller_rumble();
    ASSERT_TRUE(platform::virtual_gamepad_rumble(pad, &low, &high));
    EXPECT_EQ(std::pair(low, high), std::pair(uint16_t(0), uint16_t(0))) << "nothing sent while both are off";

    const ModRumble saved = g_mod_host.rumble;
    // Small motor on, large motor at 100, active, stamped one ahead of the rumble counter. Only
    // the update calls move that counter, so the first one meets the stamp at age 0, the loop
    // covers ages 0 to 7, and the call after it, at age 8, must stop the motors. Levels are
    // widened from 8 to 16 bits by 257: 100 gives 25700 and 255 gives 65535.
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

    // The guest's motors as the pad holds them: the large one's level, the small one on or off;
    // the mod's rumble only adds to them.
    const int32_t connected = sio_get_pad_connected(0);
    sio_set_pad_connected(0, 1);
    // The motor bytes are set by writing the whole serial state to a buffer, changing two bytes
    // and reading it back, so everything else about the pad stays as it was.
    auto guest_motors = [](uint8_t small, uint8_t large) {
        std::vector<uint8_t> b(sio_snapshot_bytes());
        sio_snapshot_write(b.data());
        b[sio_test::SMALL] = small;
        b[sio_test::LARGE] = large;
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    };
    // Expected low is the larger of the guest's level and an active mod's level, times 257: 0x40
    // against 0x30 gives 0x4040. Expected high is full if either side's small motor is non-zero,
    // as the guest's 2 in the fourth row shows. The stamps in the table are placeholders, replaced
    // in the loop. The order of the last two rows matters, as they differ only in the small motor.
    const struct {
        uint8_t small, large;
        ModRumble mod;
        uint16_t low, high;
    } cases[] = {
        {1, 0x80, {}, 0x80 * 257, 0xFFFF},
        {0, 0x40, {}, 0x40 * 257, 0},
        {0, 0x40, {1, 0x30, 1, 0}, 0x40 * 257, 0xFFFF},  // the mod's level is below the guest's
        {2, 0x20, {0, 0x30, 1, 0}, 0x30 * 257, 0xFFFF},
        {0, 0x20, {0, 0x30, 1, 0}, 0x30 * 257, 0},  // the mod's small motor off: the guest's stays off
        {0, 0x20, {1, 0xFF, 0, 0}, 0x20 * 257, 0},       // not active
        {1, 0, {}, 0, 0xFFFF},
        {0, 0, {}, 0, 0},  // the small motor alone stopping is sent
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(guest_motors(c.small, c.large));
        g_mod_host.rumble = c.mod;
        // A new stamp for each case, because the counter has moved on since the last one and an
        // old stamp would make the mod's rumble run out partway through the table.
        g_mod_host.rumble.stamp = g_rumble_vblank + 1;
        update_controller_rumble();
        ASSERT_TRUE(platform::virtual_gamepad_rumble(pad, &low, &high));
        EXPECT_EQ(std::pair(low, high), std::pair(c.low, c.high)) << int(c.small) << " " << int(c.large);
    }
    sio_reset_dualshock(0);
    sio_set_pad_connected(0, connected);

    g_mod_host.rumble = saved;
    close_player(&g_players[0]);
    platform::virtual_gamepad_detach(pad);
}

// The JogCon's force feedback is worked out on the rumble step of each frame.
class RumbleJogcon : public sio_test::Sio {};

TEST_F(RumbleJogcon, TheWheelsForceIsWorkedOutEachFrame)
{
    const PlayerInput player = g_players[0];
    g_players[0] = PlayerInput{};
    sio_set_pad_type(0, sio::PAD_JOGCON, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_config_capable(0, 1);
    // The game maps motor 0 to the first parameter byte, then asks command 1 at strength 15.
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    // The motor mapping is accepted only in configuration mode, which the exchange before this one
    // entered. The next exchange leaves it again, so that the poll after that is an ordinary one
    // and carries motor data.
    exchange({0x01, 0x4D, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00});
    // The first motor byte is 0x1F: the upper four bits are the command, 1, and the lower four the
    // strength, 15.
    exchange({0x01, 0x42, 0x00, 0x1F, 0x00, 0x00, 0x00});
    const uint8_t ffb = g_jogcon_ffb;
    testing::internal::CaptureStdout();
    psx_jogcon_ffb_set_player_enabled(1);
    // A single rumble step has to turn the wheel's last command into a force. Strength 15 is the
    // most four bits can hold, and it comes out as 32767, the top of a signed 16-bit range.
    update_controller_rumble();
    EXPECT_EQ(g_players[0].ffb_playing, 1);
    EXPECT_EQ(g_players[0].ffb_last, 32767u);
    psx_jogcon_ffb_set_player_enabled(ffb);
    testing::internal::GetCapturedStdout();
    g_players[0] = player;
    sio_reset_dualshock(0);
}

}  // namespace
