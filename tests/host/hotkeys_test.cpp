// The host keymap read from a real "config.ini", the matching of key events
// and key states, the labels, the gamepad shortcut codes and the buttons the
// direct shortcuts take from the game.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/hotkeys.h"
#include "host/input_phase.h"
#include "platform/platform_input.h"
#include "present/host_interface.h"
#include "present/mod_hooks.h"
#include "present/osd.h"
#include "present/video_state.h"
#include "runtime/devices/input/input.h"
#include "runtime/savestate/rewind.h"
#include "tests/config/temp_tree.h"

namespace {

int32_t key(const char* name) { return platform::key_from_name(name); }
int32_t sc(const char* name) { return platform::scancode_from_name(name); }

constexpr int32_t LCTRL = 0x0040, RCTRL = 0x0080, LSHIFT = 0x0001, CAPS = 0x2000;

class Keymap : public testing::Test {
protected:
    void load(const std::string& text)
    {
        tree.write("config.ini", text);
        host_keymap_load(tree.path("config.ini").c_str());
    }
    bool match(int action, const char* name, int32_t mods)
    {
        return host_keymap_match_event(action, key(name), sc(name), mods) != 0;
    }
    std::string label(int action)
    {
        char buf[32];
        return host_keymap_label(action, buf, sizeof buf);
    }
    TempTree tree;
};

TEST_F(Keymap, DefaultsWithoutAFileOrForActionsTheFileLeavesOut)
{
    host_keymap_load(nullptr);
    EXPECT_TRUE(match(HOST_ACTION_QUICK_SAVE, "F5", 0));
    EXPECT_TRUE(match(HOST_ACTION_QUICK_LOAD, "F5", LSHIFT));
    EXPECT_FALSE(match(HOST_ACTION_QUICK_SAVE, "F5", LSHIFT));
    EXPECT_TRUE(match(HOST_ACTION_FULLSCREEN, "Return", 0x0100));
    EXPECT_TRUE(match(HOST_ACTION_VOLUME_UP, "Keypad +", 0));

    load("[Other]\nQuickSave = F2\n[keymap]\n# comment\n; another\nRewind=F4\nReset = F6\n");
    EXPECT_TRUE(match(HOST_ACTION_REWIND, "F4", 0));
    EXPECT_FALSE(match(HOST_ACTION_REWIND, "F8", 0)) << "a bound action loses its default";
    EXPECT_TRUE(match(HOST_ACTION_QUICK_SAVE, "F5", 0)) << "lines of other sections are ignored";
    EXPECT_FALSE(match(HOST_ACTION_SCANLINES, "F4", 0));
}

TEST_F(Keymap, ValuesUnbindCombineAndCap)
{
    load("[KeyMap]\nQuickSave = None\nrewind=ctrl+f8, F8\nFullscreen = F11, Alt+Return, Ctrl+F, F2, F3\n");
    EXPECT_FALSE(match(HOST_ACTION_QUICK_SAVE, "F5", 0));
    EXPECT_EQ(label(HOST_ACTION_QUICK_SAVE), "");
    EXPECT_TRUE(match(HOST_ACTION_REWIND, "F8", LCTRL));
    EXPECT_TRUE(match(HOST_ACTION_REWIND, "F8", 0));
    EXPECT_TRUE(match(HOST_ACTION_FULLSCREEN, "F2", 0));
    EXPECT_FALSE(match(HOST_ACTION_FULLSCREEN, "F3", 0)) << "a fifth binding is dropped";
}

TEST_F(Keymap, AnUnknownKeyIsReportedAndLeavesTheActionUnbound)
{
    testing::internal::CaptureStderr();
    load("[KeyMap]\nSaveStateMenu = Hyper\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "host_keymap: unknown key 'Hyper'\n");
    EXPECT_FALSE(match(HOST_ACTION_SAVE_STATE_MENU, "F7", 0));
}

TEST_F(Keymap, ModifiersMatchByGroupAndOtherModifiersAreIgnored)
{
    load("[KeyMap]\nSwapControllerPorts = Ctrl+F6\n");
    struct Case {
        int32_t mods;
        bool match;
    } cases[] = {{LCTRL, true}, {RCTRL, true}, {LCTRL | CAPS, true}, {LCTRL | LSHIFT, false}, {0, false}};
    for (const Case& c : cases) EXPECT_EQ(match(HOST_ACTION_SWAP_CONTROLLER_PORTS, "F6", c.mods), c.match) << c.mods;
    EXPECT_TRUE(match(HOST_ACTION_SCANLINES, "F6", 0));
    // Another layout names the key differently; the scancode still matches.
    EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_SWAP_CONTROLLER_PORTS, key("F9"), sc("F6"), LCTRL));
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_SWAP_CONTROLLER_PORTS, key("F9"), LCTRL));
    EXPECT_FALSE(host_keymap_match_event(18, key("F6"), sc("F6"), LCTRL));
}

TEST_F(Keymap, KeyStatesNeedTheChordsModifiers)
{
    host_keymap_load(nullptr);
    uint8_t keys[512] = {};
    keys[sc("Tab")] = 1;
    EXPECT_TRUE(host_keymap_down(HOST_ACTION_TURBO, keys, 0));
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_TURBO, keys, LSHIFT));
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_TURBO, nullptr, 0));
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_COUNT, keys, 0));
}

TEST_F(Keymap, LabelsAreDrawableWithTheMenuFont)
{
    load("[KeyMap]\nRewind = Shift+Ctrl+F8\nTurbo = Keypad +\nScanlines = =\nDisplayPerf = [\n");
    EXPECT_EQ(label(HOST_ACTION_REWIND), "Ctrl+Shift+F8");
    EXPECT_EQ(label(HOST_ACTION_TURBO), "KEYPAD +");
    EXPECT_EQ(label(HOST_ACTION_SCANLINES), "EQUAL");
    EXPECT_EQ(label(HOST_ACTION_DISPLAY_PERF), "LBRK");
    EXPECT_EQ(label(HOST_ACTION_QUICK_LOAD), "Shift+F5");
    char small[4];
    EXPECT_STREQ(host_keymap_label(HOST_ACTION_REWIND, small, sizeof small), "Ctr");
    EXPECT_STREQ(host_keymap_label(HOST_ACTION_REWIND, nullptr, 8), "");
    for (int32_t outside : {-1, int32_t(HOST_ACTION_COUNT)}) EXPECT_STREQ(host_keymap_label(outside, small, sizeof small), "");
}

// A gamepad the tests hold buttons and sticks on.
struct FakePad {
    static inline uint32_t buttons = 0;
    static inline int axes[6] = {};
    static bool present() { return true; }
    static bool button(int b) { return b >= 0 && b < 32 && (buttons >> b & 1u); }
    static int axis(int a) { return axes[a]; }
};
constexpr HotkeyPadView kFakePad{FakePad::present, FakePad::button, FakePad::axis};

class Shortcuts : public testing::Test {
protected:
    void SetUp() override
    {
        hotkey_set_pad_view(&kFakePad);
        FakePad::buttons = 0;
        for (int& a : FakePad::axes) a = 0;
        g_mod_host.direct_shortcut_allowed = 0;
        input_phase_reset();
    }
    void TearDown() override
    {
        hotkey_set_pad_view(nullptr);
        g_mod_host.direct_shortcut_allowed = 0;
        psx_rewind_set_enabled(0);
        g_hotkey_pad_rewind = 1272;
        g_hotkey_pad_fast_forward = 1528;
        input_phase_reset();
    }
    static constexpr uint32_t BACK = 1u << 4;
};

TEST_F(Shortcuts, CodesDecodeAsChordsButtonsAndSticks)
{
    struct Case {
        int32_t kind, value;
        uint32_t buttons;
        int right_x;
        uint32_t direct;
        int down;
    } cases[] = {
        {SHORTCUT_FAST_FORWARD, 1003, 0b11, 0, 0, 1},                // two buttons, no Back needed
        {SHORTCUT_FAST_FORWARD, 1001, 0b1, 0, 0, 0},                 // one button needs Back
        {SHORTCUT_FAST_FORWARD, 1001, 0b1 | BACK, 0, 0, 1},
        {SHORTCUT_FAST_FORWARD, 1001, 0b1, 0, direct_shortcut::FAST_FORWARD, 1},  // unless direct
        {SHORTCUT_FAST_FORWARD, 105, BACK, 16001, 0, 1},             // Back + right stick right
        {SHORTCUT_FAST_FORWARD, 105, BACK, 16000, 0, 0},
        {SHORTCUT_FAST_FORWARD, 105, 0, 30000, 0, 0},
        {SHORTCUT_FAST_FORWARD, 104, BACK, -16001, 0, 1},
        {SHORTCUT_FAST_FORWARD, 3, BACK | 0b100, 0, 0, 1},           // Back + button 2
        {SHORTCUT_FAST_FORWARD, 1000, 0xFFFF, 0, 0, 0},
        {SHORTCUT_FAST_FORWARD, 1000 + (1 << 27), 0, 0, 0, 0},       // no such button
        {SHORTCUT_FAST_FORWARD, 0, 0xFFFF, 0, 0, 0},
        {SHORTCUT_REWIND, 1001, 0b1, 0, direct_shortcut::REWIND, 0},  // rewind off: not direct
    };
    for (const Case& c : cases) {
        FakePad::buttons = c.buttons;
        FakePad::axes[2] = c.right_x;
        g_mod_host.direct_shortcut_allowed = c.direct;
        EXPECT_EQ(hotkey_shortcut_down(c.kind, c.value), c.down) << c.value << " buttons " << c.buttons;
    }
}

TEST_F(Shortcuts, DirectSingleButtonsAreWithheldFromTheGameUntilReleased)
{
    g_hotkey_pad_fast_forward = 1000 + (1 << 9);
    g_hotkey_pad_rewind = 1000 + (1 << 8);
    g_mod_host.direct_shortcut_allowed = direct_shortcut::FAST_FORWARD | direct_shortcut::REWIND;
    psx_rewind_set_enabled(0);
    claim_shortcut_buttons(0);
    EXPECT_EQ(g_p1_claimed_buttons, 1u << 9) << "rewind is off, so its button reaches the game";

    claim_shortcut_buttons(1u << 9);
    g_mod_host.direct_shortcut_allowed = 0;  // the mod withdraws the permission while it is held
    claim_shortcut_buttons(1u << 9);
    EXPECT_EQ(g_p1_claimed_buttons, 1u << 9);
    claim_shortcut_buttons(0);
    EXPECT_EQ(g_p1_claimed_buttons, 0u);

    g_mod_host.direct_shortcut_allowed = direct_shortcut::FAST_FORWARD;
    for (int32_t chord : {1000, 1003}) {
        g_hotkey_pad_fast_forward = chord;
        claim_shortcut_buttons(0xFFFF);
        EXPECT_EQ(g_p1_claimed_buttons, 0u) << chord;
    }
}

TEST(Rumble, RequestsStartChangeAndStopOnce)
{
    RumbleRequest r{};
    EXPECT_FALSE(rumble_request(0, 0, false, 0, 0, &r)) << "both motors off at first: nothing sent";
    ASSERT_TRUE(rumble_request(1, 200, true, 0, 0, &r));
    EXPECT_EQ(r.low, 200 * 257);
    EXPECT_EQ(r.high, 0xFFFF);
    EXPECT_EQ(r.ms, 100u);
    ASSERT_TRUE(rumble_request(0, 0, true, 1, 200, &r)) << "the change to off is one stop";
    EXPECT_EQ(r.ms, 0u);
    EXPECT_FALSE(rumble_request(0, 0, true, 0, 0, &r));
}

}  // namespace

// Keyboard hotkeys pushed through the real event queue reach their actions.
TEST(HotkeyKeys, KeyDownEventsReachTheirActions)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    host_keymap_load(nullptr);
    host_osd_reset();
    input_phase_reset();
    auto press = [](const char* name, uint16_t mods = 0) {
        ASSERT_TRUE(platform::push_key_event(nullptr, sc(name), true, mods));
        ASSERT_TRUE(platform::push_key_event(nullptr, sc(name), false, mods));
        EXPECT_TRUE(drain_host_events()) << name;
    };

    // Scanlines toggle where the OpenGL renderer presents; elsewhere the key says they are not there.
    float strength = 0;
    const int scanlines = psx_video_get_scanlines(&strength);
    for (const int gl : {0, 1}) {
        g_gl_active = gl;
        press("F6");
        EXPECT_EQ(psx_video_get_scanlines(&strength), gl ? !scanlines : scanlines) << gl;
        EXPECT_STREQ(host_osd_message(), !gl ? "Scanlines need the OpenGL renderer"
                                         : scanlines ? "Scanlines off" : "Scanlines on");
        press("F6");
        EXPECT_EQ(psx_video_get_scanlines(&strength), scanlines) << gl;
    }
    g_gl_active = 0;

    press("F");
    const std::string readout = host_osd_message();
    EXPECT_TRUE(readout == "FPS readout on" || readout == "FPS readout off") << readout;
    press("F");
    EXPECT_NE(host_osd_message(), readout) << "the second press turns it back";

    host_volume_set(50);
    press("Keypad +");
    EXPECT_EQ(host_volume_get(), 55);
    press("Keypad -");
    press("Keypad -");
    EXPECT_EQ(host_volume_get(), 45);

    static int opened = 0;
    const HostMenuHooks menus = g_host_menu_hooks;
    g_host_menu_hooks.runtime_menu_open = []() -> int { return ++opened, 1; };
    press("A");
    EXPECT_EQ(opened, 0) << "a key that is no hotkey leaves the menu closed";
    press("F1");
    EXPECT_EQ(opened, 1);
    g_host_menu_hooks = menus;

    // Ctrl+F6 swaps the console ports and back, unless a mod feeds player 1.
    press("F6", LCTRL);
    EXPECT_STREQ(host_osd_message(), "Controller 1 is in console port 2");
    press("F6", LCTRL);
    EXPECT_STREQ(host_osd_message(), "Controller 1 is in console port 1");
    psx_mod_set_controller_source(0, [](PSXModControllerState*) { return 1; });
    press("F6", LCTRL);
    EXPECT_STREQ(host_osd_message(), "Port swap is unavailable with this input setup");
    mod_controller_source_reset();

    // A menu key that is also a quick-state key does neither and says so.
    TempTree tree;
    tree.write("config.ini", "[keymap]\nRuntimeMenu = F5\n");
    host_keymap_load(tree.path("config.ini").c_str());
    press("F5");
    EXPECT_STREQ(host_osd_message(), "Hotkey conflict: change the menu or quick-state binding in Settings");
    host_keymap_load(nullptr);
    host_osd_reset();
}
