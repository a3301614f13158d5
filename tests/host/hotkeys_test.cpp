// The host keymap read from a real "config.ini", the matching of key events
// and key states, the labels, the gamepad shortcut codes and the buttons the
// direct shortcuts take from the game.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/session_config.h"
#include "host/hotkeys.h"
#include "host/input_phase.h"
#include "platform/platform_input.h"
#include "runtime/bus/diag_services.h"
#include "present/host_interface.h"
#include "present/mod_hooks.h"
#include "present/osd.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/savestate/rewind.h"
#include "tests/config/temp_tree.h"
#include "tests/savestate/savestate_fixture.h"
#include "tests/support/fresh_process.h"

namespace {

// A name may have a key code and no scancode: "&" gives 0 from sc() on the layout these tests
// expect. Tests that depend on that check it first.
int32_t key(const char* name) { return platform::key_from_name(name); }
int32_t sc(const char* name) { return platform::scancode_from_name(name); }

// Modifier bits as key events carry them, with a separate bit for the left and right key of a
// pair. Alt is written as 0x0100 where a test needs it. CAPS stands for the modifiers that must
// not affect a match.
constexpr int32_t LCTRL = 0x0040, RCTRL = 0x0080, LSHIFT = 0x0001, CAPS = 0x2000;

// The keymap under test is one table for the whole process, not a member of the fixture. Each test
// therefore loads a file or the defaults before its first check, or it would see the bindings the
// previous test left behind.
class Keymap : public testing::Test {
protected:
    // Writes the text as a real file so that the section, line and value reading is covered too. A
    // load replaces the whole keymap, so actions the new text leaves out are back at their
    // defaults and nothing of an earlier load remains.
    void load(const std::string& text)
    {
        tree.write("config.ini", text);
        host_keymap_load(tree.path("config.ini").c_str());
    }
    // Passes the key code and the scancode of the same name, so a binding may match through
    // either. Tests that must tell the two routes apart call host_keymap_match_event or
    // host_keymap_match themselves.
    bool match(int action, const char* name, int32_t mods)
    {
        return host_keymap_match_event(action, key(name), sc(name), mods) != 0;
    }
    // The returned pointer can point into buf, so the text is copied into a std::string before buf
    // goes out of scope. The longest label checked, "Ctrl+Alt+Shift+F4", is 17 characters and fits
    // without being cut.
    std::string label(int action)
    {
        char buf[32];
        return host_keymap_label(action, buf, sizeof buf);
    }
    TempTree tree;
};

TEST_F(Keymap, DefaultsWithoutAFileOrForActionsTheFileLeavesOut)
{
    // A null path means no file, which gives every action its built-in bindings.
    host_keymap_load(nullptr);
    EXPECT_TRUE(match(HOST_ACTION_QUICK_SAVE, "F5", 0));
    // Quick save and quick load share F5 and differ only in Shift. The match therefore has to
    // compare the modifiers exactly: if extra ones were tolerated, Shift+F5 would also save.
    EXPECT_TRUE(match(HOST_ACTION_QUICK_LOAD, "F5", LSHIFT));
    EXPECT_FALSE(match(HOST_ACTION_QUICK_SAVE, "F5", LSHIFT));
    EXPECT_TRUE(match(HOST_ACTION_FULLSCREEN, "Return", 0x0100));
    EXPECT_TRUE(match(HOST_ACTION_VOLUME_UP, "Keypad +", 0));

    // Section names match in any letter case, and blanks around '=' are optional. The QuickSave
    // line sits under [Other] so that its F2 would show up if sections were not told apart.
    load("[Other]\nQuickSave = F2\n[keymap]\n# comment\n; another\nRewind=F4\nReset = F6\n");
    EXPECT_TRUE(match(HOST_ACTION_REWIND, "F4", 0));
    EXPECT_FALSE(match(HOST_ACTION_REWIND, "F8", 0)) << "a bound action loses its default";
    EXPECT_TRUE(match(HOST_ACTION_QUICK_SAVE, "F5", 0)) << "lines of other sections are ignored";
    // The file gives F4 to Rewind and does not name Scanlines, so the key must not reach a second
    // action.
    EXPECT_FALSE(match(HOST_ACTION_SCANLINES, "F4", 0));
}

TEST_F(Keymap, ValuesUnbindCombineAndCap)
{
    // Three value forms at once: "None" leaves an action without a key, a comma separates
    // alternatives, and an action holds four bindings. For Fullscreen these are F11, Alt+Return,
    // Ctrl+F and F2, so F3 is the one left over.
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
    // The capture has to start before the load, since the message is written while the file is
    // read. The whole text is compared, so a second message or a missing line end fails too.
    testing::internal::CaptureStderr();
    load("[KeyMap]\nSaveStateMenu = Hyper\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "host_keymap: unknown key 'Hyper'\n");
    // F7 is this action's default. A line that names an unknown key still counts as setting the
    // action, so the default does not come back.
    EXPECT_FALSE(match(HOST_ACTION_SAVE_STATE_MENU, "F7", 0));
    EXPECT_EQ(label(HOST_ACTION_SAVE_STATE_MENU), "") << "nothing was bound";
}

TEST_F(Keymap, ModifiersMatchByGroupAndOtherModifiersAreIgnored)
{
    // The binding asks for the Ctrl group, which either Ctrl key satisfies. Caps Lock belongs to
    // no group and is dropped, while Shift is a group of its own, so Ctrl+Shift+F6 is a different
    // chord.
    load("[KeyMap]\nSwapControllerPorts = Ctrl+F6\n");
    struct Case {
        int32_t mods;
        bool match;
    } cases[] = {{LCTRL, true}, {RCTRL, true}, {LCTRL | CAPS, true}, {LCTRL | LSHIFT, false}, {0, false}};
    for (const Case& c : cases) EXPECT_EQ(match(HOST_ACTION_SWAP_CONTROLLER_PORTS, "F6", c.mods), c.match) << c.mods;
    // Plain F6 still belongs to Scanlines by default; the two actions share the key because their
    // modifiers differ.
    EXPECT_TRUE(match(HOST_ACTION_SCANLINES, "F6", 0));
    // Another layout names the key differently; the scancode still matches.
    EXPECT_TRUE(host_keymap_match_event(HOST_ACTION_SWAP_CONTROLLER_PORTS, key("F9"), sc("F6"), LCTRL));
    // The same key code as in the line above, but this call takes no scancode, so nothing is left
    // that could match F6.
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_SWAP_CONTROLLER_PORTS, key("F9"), LCTRL));
    // Key, scancode and modifiers are those just bound, so the refusal comes from the action
    // number alone.
    EXPECT_FALSE(host_keymap_match_event(18, key("F6"), sc("F6"), LCTRL));
}

TEST_F(Keymap, KeyStatesNeedTheChordsModifiers)
{
    host_keymap_load(nullptr);
    // The array is indexed by scancode and a nonzero entry means the key is down, the way SDL
    // reports keyboard state.
    uint8_t keys[512] = {};
    keys[sc("Tab")] = 1;
    EXPECT_TRUE(host_keymap_down(HOST_ACTION_TURBO, keys, 0));
    // Held keys follow the same modifier rule as events: Tab with Shift is not the Turbo chord. A
    // null array and an action number equal to HOST_ACTION_COUNT, one past the last action, both
    // read as not down.
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_TURBO, keys, LSHIFT));
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_TURBO, nullptr, 0));
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_COUNT, keys, 0));
}

TEST_F(Keymap, LabelsAreDrawableWithTheMenuFont)
{
    // Two values contain characters the parser also uses. In "Scanlines = =" the first '=' splits
    // the line and the second is the key, and in "Keypad +" the plus belongs to the key name
    // instead of joining a modifier.
    load("[KeyMap]\nRewind = Shift+Ctrl+F8\nTurbo = Keypad +\nScanlines = =\nDisplayPerf = [\n");
    // Labels use a fixed modifier order whatever the file says, so "Shift+Ctrl+F8" comes back with
    // Ctrl first. Characters such as '=' and '[' are spelled as words.
    EXPECT_EQ(label(HOST_ACTION_REWIND), "Ctrl+Shift+F8");
    EXPECT_EQ(label(HOST_ACTION_TURBO), "KEYPAD +");
    EXPECT_EQ(label(HOST_ACTION_SCANLINES), "EQUAL");
    EXPECT_EQ(label(HOST_ACTION_DISPLAY_PERF), "LBRK");
    EXPECT_EQ(label(HOST_ACTION_QUICK_LOAD), "Shift+F5");
    char small[4];
    // Four bytes hold three characters and the terminator, so "Ctrl+Shift+F8" is cut to "Ctr".
    // With no buffer, or an action outside the range, the result is an empty string and not null,
    // so callers can print it unchecked.
    EXPECT_STREQ(host_keymap_label(HOST_ACTION_REWIND, small, sizeof small), "Ctr");
    EXPECT_STREQ(host_keymap_label(HOST_ACTION_REWIND, nullptr, 8), "");
    for (int32_t outside : {-1, int32_t(HOST_ACTION_COUNT)}) EXPECT_STREQ(host_keymap_label(outside, small, sizeof small), "");
}

// A gamepad the tests hold buttons and sticks on.
struct FakePad {
    // Static because the functions in a HotkeyPadView get no context argument, so the state they
    // report has to be reachable without an object. It outlives each test, and SetUp clears it.
    static inline uint32_t buttons = 0;
    // Indexed by axis number, 0 to 5. The tests use 2 for the right stick's horizontal axis and 5
    // for the right trigger.
    static inline int axes[6] = {};
    static bool present() { return true; }
    // The range check comes before the shift because shifting a 32-bit value by a negative count,
    // or by 32 or more, is undefined.
    static bool button(int b) { return b >= 0 && b < 32 && (buttons >> b & 1u); }
    static int axis(int a) { return axes[a]; }
};
// Has static lifetime because hotkey_set_pad_view takes its address; the view must stay valid
// until another one is set.
constexpr HotkeyPadView kFakePad{FakePad::present, FakePad::button, FakePad::axis};

// Replaces the real gamepad with FakePad and clears the permissions and latched claims, all of
// which are process-wide. TearDown must undo the same set, since other tests in this program read
// the same globals.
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
        // A null view sends shortcut reads back to player 1's own gamepad.
        hotkey_set_pad_view(nullptr);
        g_mod_host.direct_shortcut_allowed = 0;
        psx_rewind_set_enabled(0);
        // The built-in codes. From 1000 up, a code is 1000 plus a mask of buttons: 1272 - 1000 =
        // 272 = 256 + 16, which is buttons 8 and 4 (Back), and 1528 - 1000 = 528 = 512 + 16, which
        // is buttons 9 and 4.
        g_hotkey_pad_rewind = 1272;
        g_hotkey_pad_fast_forward = 1528;
        input_phase_reset();
    }
    static constexpr uint32_t BACK = 1u << 4;
};

TEST_F(Shortcuts, CodesDecodeAsChordsButtonsAndSticks)
{
    // How a code reads: 1000 plus a button mask is a chord; 1 to 26 is Back with button code - 1;
    // 100 to 111 is Back with an axis. For an axis, code - 100 gives the axis when halved, and
    // even means negative, odd positive. So 105 is axis 2 to the right and 104 the same axis to
    // the left. A chord of one button needs Back as well, unless its kind may act directly.
    struct Case {
        int32_t kind, value;
        uint32_t buttons;
        // Written to axis 2. The stick has to go past 16000: 16001 counts as pushed, 16000 does
        // not.
        int right_x;
        // Becomes g_mod_host.direct_shortcut_allowed, the mask in which each shortcut kind has its
        // own permission bit.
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
    // All three inputs are written for every row, so no row depends on the one before it.
    for (const Case& c : cases) {
        FakePad::buttons = c.buttons;
        FakePad::axes[2] = c.right_x;
        g_mod_host.direct_shortcut_allowed = c.direct;
        EXPECT_EQ(hotkey_shortcut_down(c.kind, c.value), c.down) << c.value << " buttons " << c.buttons;
    }
}

TEST_F(Shortcuts, DirectSingleButtonsAreWithheldFromTheGameUntilReleased)
{
    // Both codes name a single button, the form that can work without Back. Such a button would
    // otherwise also act in the game, which is why it has to be claimed.
    g_hotkey_pad_fast_forward = 1000 + (1 << 9);
    g_hotkey_pad_rewind = 1000 + (1 << 8);
    g_mod_host.direct_shortcut_allowed = direct_shortcut::FAST_FORWARD | direct_shortcut::REWIND;
    psx_rewind_set_enabled(0);
    // The argument is the mask of buttons held at the moment. With nothing held the claim already
    // covers button 9, so the game does not see even the first frame of a press.
    claim_shortcut_buttons(0);
    EXPECT_EQ(g_p1_claimed_buttons, 1u << 9) << "rewind is off, so its button reaches the game";

    // The button goes down while permission is still there, which latches the claim. If the claim
    // ended with the permission, the game would see a fresh press from a button that was never let
    // go; only the call with 0 held frees it.
    claim_shortcut_buttons(1u << 9);
    g_mod_host.direct_shortcut_allowed = 0;  // the mod withdraws the permission while it is held
    claim_shortcut_buttons(1u << 9);
    EXPECT_EQ(g_p1_claimed_buttons, 1u << 9);
    claim_shortcut_buttons(0);
    EXPECT_EQ(g_p1_claimed_buttons, 0u);

    g_mod_host.direct_shortcut_allowed = direct_shortcut::FAST_FORWARD;
    // 1000 has an empty mask and 1003 names two buttons. Neither is a single button, so nothing is
    // claimed even with sixteen buttons held.
    for (int32_t chord : {1000, 1003}) {
        g_hotkey_pad_fast_forward = chord;
        claim_shortcut_buttons(0xFFFF);
        EXPECT_EQ(g_p1_claimed_buttons, 0u) << chord;
    }
}

// Each kind claims its own single button, and only with its own permission.
TEST_F(Shortcuts, EachDirectKindClaimsOnlyItsOwnButton)
{
    // The fixture restores only the rewind and fast-forward codes, so this test saves the other
    // two and writes them back at its end.
    const int32_t menu = g_hotkey_pad_save_state_menu, toggle = g_hotkey_pad_fast_forward_toggle;
    g_hotkey_pad_rewind = 1000 + (1 << 8);
    g_hotkey_pad_save_state_menu = 1000 + (1 << 5);
    g_hotkey_pad_fast_forward = 1000 + (1 << 9);
    g_hotkey_pad_fast_forward_toggle = 1000 + (1 << 6);
    // With rewind off its button 8 is never claimed, so it must not appear in any expected mask
    // below.
    psx_rewind_set_enabled(0);
    const struct {
        uint32_t allowed, claimed;
    } cases[] = {
        {direct_shortcut::SAVE_STATE_MENU, 1u << 5},
        {direct_shortcut::FAST_FORWARD, 1u << 9},
        {direct_shortcut::FAST_FORWARD_TOGGLE, 1u << 6},
        {direct_shortcut::SAVE_STATE_MENU | direct_shortcut::FAST_FORWARD_TOGGLE, 1u << 5 | 1u << 6},
        {0xFFFFFFF0u, 0},  // bits past the four kinds claim nothing
    };
    for (const auto& c : cases) {
        // Clears claims latched by the previous row, so that the mask checked comes from this
        // row's permissions alone.
        input_phase_reset();
        g_mod_host.direct_shortcut_allowed = c.allowed;
        claim_shortcut_buttons(0);
        EXPECT_EQ(g_p1_claimed_buttons, c.claimed) << c.allowed;
    }
    // A code of the top button alone claims it; 1001 is button 0.
    g_mod_host.direct_shortcut_allowed = direct_shortcut::FAST_FORWARD;
    // Bit 15 is the highest button in the 16-bit claim values tried here: 1000 + 32768 = 33768
    // still decodes to that one button. At the other end, 1001 - 1000 = 1 is button 0.
    for (const auto& [code, claimed] : {std::pair{1000 + (1 << 15), 1u << 15}, std::pair{1001, 1u}}) {
        g_hotkey_pad_fast_forward = code;
        claim_shortcut_buttons(0);
        EXPECT_EQ(g_p1_claimed_buttons, claimed) << code;
    }
    g_hotkey_pad_save_state_menu = menu;
    g_hotkey_pad_fast_forward_toggle = toggle;
}

// The first two arguments are the small and large motor now, the third says whether an earlier
// state exists, and the next two are that earlier state. The result tells whether anything has to
// be sent; r is only read after a call that returned true.
TEST(Rumble, RequestsStartChangeAndStopOnce)
{
    RumbleRequest r{};
    EXPECT_FALSE(rumble_request(0, 0, false, 0, 0, &r)) << "both motors off at first: nothing sent";
    ASSERT_TRUE(rumble_request(1, 200, true, 0, 0, &r));
    // The large motor's 8-bit strength is scaled by 257, because 255 * 257 = 65535 fills the
    // 16-bit range exactly; 200 becomes 51400. The small motor is only on or off, so 1 becomes
    // full strength.
    EXPECT_EQ(r.low, 200 * 257);
    EXPECT_EQ(r.high, 0xFFFF);
    EXPECT_EQ(r.ms, 100u);
    // A stop is a request with a length of 0 ms. It goes out on the change from on to off only;
    // the next call, off after off, sends nothing.
    ASSERT_TRUE(rumble_request(0, 0, true, 1, 200, &r)) << "the change to off is one stop";
    EXPECT_EQ(r.ms, 0u);
    EXPECT_FALSE(rumble_request(0, 0, true, 0, 0, &r));
    // Either motor's change to off alone is a stop too.
    EXPECT_TRUE(rumble_request(0, 0, true, 1, 0, &r));
    EXPECT_TRUE(rumble_request(0, 0, true, 0, 7, &r));
    // An unchanged state is sent again while a motor runs, with another 100 ms. Dropping it as a
    // duplicate would let the rumble run out while the game still asks for it.
    ASSERT_TRUE(rumble_request(1, 0, true, 1, 0, &r)) << "the small motor alone keeps going, unchanged";
    EXPECT_EQ(r.low, 0);
    EXPECT_EQ(r.high, 0xFFFF);
    EXPECT_EQ(r.ms, 100u);
    ASSERT_TRUE(rumble_request(0, 1, false, 0, 0, &r)) << "a motor on at first is sent";
    EXPECT_EQ(r.low, 257);
    EXPECT_EQ(r.high, 0);
    EXPECT_EQ(r.ms, 100u);
}

}  // namespace

// Keyboard hotkeys pushed through the real event queue reach their actions.
TEST(HotkeyKeys, KeyDownEventsReachTheirActions)
{
    // Has to be set before input_init, because SDL picks its video driver when it starts. The
    // dummy driver needs no display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    host_keymap_load(nullptr);
    host_osd_reset();
    input_phase_reset();
    // Pushes the press and the release, then drains the queue once, so each call is a complete key
    // stroke. ASSERT_TRUE returns from this lambda only: a failed push is reported, but the test
    // carries on.
    auto press = [](const char* name, uint16_t mods = 0) {
        ASSERT_TRUE(platform::push_key_event(nullptr, sc(name), true, mods));
        ASSERT_TRUE(platform::push_key_event(nullptr, sc(name), false, mods));
        EXPECT_TRUE(drain_host_events()) << name;
    };

    // Scanlines toggle where the OpenGL renderer presents; elsewhere the key says they are not there.
    float strength = 0;
    // The current setting is read first and the checks are relative to it, so the test does not
    // depend on how scanlines start out. The second F6 in each round puts the setting back.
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
    // Whether the readout starts on or off depends on the environment, so either message is
    // accepted and only the change on the second press is fixed.
    const std::string readout = host_osd_message();
    EXPECT_TRUE(readout == "FPS readout on" || readout == "FPS readout off") << readout;
    press("F");
    EXPECT_NE(host_osd_message(), readout) << "the second press turns it back";

    // Each press moves the volume by 5: 50 goes up to 55, then two presses down pass 50 and end at
    // 45.
    host_volume_set(50);
    press("Keypad +");
    EXPECT_EQ(host_volume_get(), 55);
    press("Keypad -");
    press("Keypad -");
    EXPECT_EQ(host_volume_get(), 45);

    // Static so that the hook can be a lambda without captures, which is what a plain function
    // pointer accepts. The saved hooks are written back after the check, as they are shared by the
    // whole process.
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
    // Registers a controller source for player index 0. As long as it is set, swapping is refused;
    // the reset below removes it.
    psx_mod_set_controller_source(0, [](PSXModControllerState*) { return 1; });
    press("F6", LCTRL);
    EXPECT_STREQ(host_osd_message(), "Port swap is unavailable with this input setup");
    mod_controller_source_reset();

    // A menu key that is also a quick-state key does neither and says so.
    TempTree tree;
    // F5 is quick save by default and the file does not change that, so giving it to the menu
    // creates the clash.
    tree.write("config.ini", "[keymap]\nRuntimeMenu = F5\n");
    host_keymap_load(tree.path("config.ini").c_str());
    press("F5");
    EXPECT_STREQ(host_osd_message(), "Hotkey conflict: change the menu or quick-state binding in Settings");
    host_keymap_load(nullptr);
    host_osd_reset();
}

namespace {

// The OSD's clock, held still so that a message's time on screen can be read.
uint32_t s_osd_now = 100000;
// Installed by the HotkeyActions fixture. Time moves only when a test changes s_osd_now, which
// makes the limits checked below exact to the millisecond.
uint32_t osd_clock() { return s_osd_now; }

// The message on screen now and whether it is still there after ms - 1 but gone at ms.
void expect_shown_for(const char* text, int ms)
{
    // host_osd_image needs places for its results, but the picture is not looked at. The call
    // matters because it lets the OSD notice that time has passed and drop an expired message.
    uint32_t* pixels = nullptr;
    int w = 0, h = 0;
    EXPECT_STREQ(host_osd_message(), text);
    const uint32_t at = s_osd_now;
    // With ms = 900 and a start at 100000, the message must still be there at 100899 and be gone
    // at 100900. The message has to be posted at the current s_osd_now for this to hold.
    s_osd_now = at + uint32_t(ms) - 1;
    host_osd_image(&pixels, &w, &h);
    EXPECT_STREQ(host_osd_message(), text) << "shown for " << ms - 1 << " ms";
    s_osd_now = at + uint32_t(ms);
    host_osd_image(&pixels, &w, &h);
    EXPECT_STREQ(host_osd_message(), "") << text << " gone after " << ms << " ms";
    // Puts the clock back for the next check. The message itself is gone by now, so a caller has
    // to trigger a new one before reading it again.
    s_osd_now = at;
}

// Restores the built-in bindings after each test, since these tests leave unusual ones in the
// shared keymap.
class KeymapFile : public Keymap {
protected:
    void TearDown() override { host_keymap_load(nullptr); }
};

// Section headers with leading blanks, CRLF lines, lines without '=', later
// lines replacing earlier ones, empty and unbound entries, modifiers in any
// order and a blank after the last one, a value cut at 255 characters and a
// line read in 511-character pieces.
TEST_F(KeymapFile, LinesSectionsAndValuesAreReadAsWritten)
{
    std::string text = "SaveStateMenu = F2\n[KeyMap\nRewind = F2\n";  // before any header, an unclosed header: no section
    text += "  [keymap]\r\nRewind\t=\tF4\r\nNo equals sign here\r\nTurbo = F2\nTurbo = F3\n";
    // Empty entries, "(unbound)" and "none" inside a list are skipped, which leaves F9 as
    // Fullscreen's only binding. The blank in "Ctrl+ F10" must not become part of the key name.
    text += "Fullscreen = , (unbound), F9,   , none\nScanlines = alt+shift+ctrl+F4\nTurboToggle = Ctrl+ F10\n";
    text += "ReplayRecord = Ctrl+Shift+F3\nAnalogMode = Shift+Shift+F4\n";  // a prefix after one already stripped
    // F2 and 251 blanks make 253 characters, the comma is the 254th and the F of "F3" the 255th.
    // The 3 falls off, so the second entry reads as the key F.
    text += "CaptureMark = F2" + std::string(251, ' ') + ",F3\n";
    // The 511 x's fill one piece exactly, so the next piece begins at "QuickLoad". With one x more
    // or less the name would be spoilt and the line would bind nothing.
    text += std::string(511, 'x') + "QuickLoad=F12\n";
    // A tab before the header must not hide it, or QuickSave would become F2. The section is then
    // opened a second time, and its lines still count.
    text += "\t[Other]\nQuickSave = F2\n[KeyMap]\nMouseCapture = F11\n";
    testing::internal::CaptureStderr();
    load(text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no entry read as an unknown key";

    EXPECT_TRUE(match(HOST_ACTION_REWIND, "F4", 0)) << "CR, LF and tabs are trimmed";
    EXPECT_FALSE(match(HOST_ACTION_REWIND, "F2", 0)) << "the line under the unclosed header was not in the section";
    EXPECT_TRUE(match(HOST_ACTION_TURBO, "F3", 0));
    EXPECT_FALSE(match(HOST_ACTION_TURBO, "F2", 0)) << "a later line replaces an earlier one";
    EXPECT_TRUE(match(HOST_ACTION_FULLSCREEN, "F9", 0));
    EXPECT_FALSE(match(HOST_ACTION_FULLSCREEN, "F11", 0)) << "one usable entry keeps the default away";
    // All three modifier groups at once. The check after the first one drops Alt, since holding
    // only part of a chord must not match.
    const int32_t all = LSHIFT | LCTRL | 0x0100;
    EXPECT_TRUE(match(HOST_ACTION_SCANLINES, "F4", all));
    EXPECT_FALSE(match(HOST_ACTION_SCANLINES, "F4", LSHIFT | LCTRL));
    EXPECT_EQ(label(HOST_ACTION_SCANLINES), "Ctrl+Alt+Shift+F4");
    EXPECT_TRUE(match(HOST_ACTION_TURBO_TOGGLE, "F10", LCTRL));
    EXPECT_TRUE(match(HOST_ACTION_REPLAY_RECORD, "F3", LCTRL | LSHIFT));
    EXPECT_TRUE(match(HOST_ACTION_ANALOG_MODE, "F4", LSHIFT));
    EXPECT_TRUE(match(HOST_ACTION_CAPTURE_MARK, "F2", 0));
    EXPECT_TRUE(match(HOST_ACTION_CAPTURE_MARK, "F", 0)) << "the value is cut after 255 characters";
    EXPECT_FALSE(match(HOST_ACTION_CAPTURE_MARK, "F3", 0));
    EXPECT_TRUE(match(HOST_ACTION_QUICK_LOAD, "F12", 0)) << "the rest of a long line is read as a line";
    EXPECT_TRUE(match(HOST_ACTION_QUICK_SAVE, "F5", 0)) << "a header after blanks leaves the section";
    EXPECT_FALSE(match(HOST_ACTION_QUICK_SAVE, "F2", 0));
    EXPECT_TRUE(match(HOST_ACTION_MOUSE_CAPTURE, "F11", 0));
    EXPECT_TRUE(match(HOST_ACTION_SAVE_STATE_MENU, "F7", 0)) << "a line before any header is in no section";

    // An empty value unbinds too; an unreadable file gives the defaults.
    load("[KeyMap]\nRewind =\n");
    // The key F8 is Rewind's default. An empty value unbinds the action just as "None" does,
    // whereas leaving the line out would keep F8.
    EXPECT_FALSE(match(HOST_ACTION_REWIND, "F8", 0));
    EXPECT_EQ(label(HOST_ACTION_REWIND), "");
    testing::internal::CaptureStderr();
    host_keymap_load(tree.path("missing.ini").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a missing file is no error";
    EXPECT_TRUE(match(HOST_ACTION_REWIND, "F8", 0));
    host_keymap_load("");
    EXPECT_TRUE(match(HOST_ACTION_REWIND, "F8", 0));
}

TEST_F(KeymapFile, EveryActionHasItsDefaultChordsAndLabel)
{
    // The label is always that of an action's first binding. This is why Alt+Return and Ctrl+F are
    // listed with the label "F11", and F10 for the launcher with "Ctrl+L".
    host_keymap_load(nullptr);
    const int32_t ALT = 0x0100;
    struct Case {
        int action;
        const char* key;
        int32_t mods;
        const char* label;
    } cases[] = {
        {HOST_ACTION_FULLSCREEN, "F11", 0, "F11"},       {HOST_ACTION_FULLSCREEN, "Return", ALT, "F11"},
        {HOST_ACTION_FULLSCREEN, "F", LCTRL, "F11"},     {HOST_ACTION_TURBO, "Tab", 0, "TAB"},
        {HOST_ACTION_VOLUME_UP, "Keypad +", 0, "KEYPAD +"}, {HOST_ACTION_VOLUME_DOWN, "Keypad -", 0, "KEYPAD -"},
        {HOST_ACTION_DISPLAY_PERF, "F", 0, "F"},         {HOST_ACTION_REWIND, "F8", 0, "F8"},
        {HOST_ACTION_SAVE_STATE_MENU, "F7", 0, "F7"},    {HOST_ACTION_SCANLINES, "F6", 0, "F6"},
        {HOST_ACTION_TURBO_TOGGLE, "F9", 0, "F9"},       {HOST_ACTION_CAPTURE_MARK, "M", LCTRL, "Ctrl+M"},
        {HOST_ACTION_OPEN_LAUNCHER, "L", LCTRL, "Ctrl+L"}, {HOST_ACTION_OPEN_LAUNCHER, "F10", 0, "Ctrl+L"},
        {HOST_ACTION_MOUSE_CAPTURE, "F10", LCTRL, "Ctrl+F10"}, {HOST_ACTION_REPLAY_RECORD, "F12", 0, "F12"},
        {HOST_ACTION_RUNTIME_MENU, "F1", 0, "F1"},       {HOST_ACTION_SWAP_CONTROLLER_PORTS, "F6", LCTRL, "Ctrl+F6"},
        {HOST_ACTION_ANALOG_MODE, "F3", 0, "F3"},        {HOST_ACTION_QUICK_SAVE, "F5", 0, "F5"},
        {HOST_ACTION_QUICK_LOAD, "F5", LSHIFT, "Shift+F5"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(match(c.action, c.key, c.mods)) << c.action << " " << c.key;
        EXPECT_EQ(label(c.action), c.label) << c.action;
    }
    // A key state needs the binding's scancode down: keys 1 and 511 are no keys.
    uint8_t keys[512] = {};
    keys[1] = keys[511] = 1;
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_TURBO, keys, 0));
    // F12 alone is the chord for recording, so the same key state with Ctrl held, checked below,
    // must not count.
    keys[sc("F12")] = 1;
    EXPECT_TRUE(host_keymap_down(HOST_ACTION_REPLAY_RECORD, keys, 0));
    EXPECT_FALSE(host_keymap_down(-1, keys, 0));
    EXPECT_FALSE(host_keymap_down(HOST_ACTION_REPLAY_RECORD, keys, LCTRL));
    // Only the first binding of an action is read for its state after the first.
    keys[sc("F12")] = 0;
    // F10 without modifiers is the launcher's second binding, after Ctrl+L. Ctrl+F10 belongs to
    // mouse capture, so the modifiers passed in decide between the two.
    keys[sc("F10")] = 1;
    EXPECT_TRUE(host_keymap_down(HOST_ACTION_OPEN_LAUNCHER, keys, 0)) << "the second binding is read too";
    EXPECT_FALSE(match(-1, "F8", 0));
    EXPECT_FALSE(host_keymap_match_event(HOST_ACTION_REWIND, key("F9"), 0, 0)) << "no scancode: the key code decides";
}

// A key with a key code but no scancode of its own ("&" on this layout)
// matches by key code only, and never through the key state.
TEST_F(KeymapFile, AKeyWithoutScancodeMatchesByItsCodeOnly)
{
    // Both checks are preconditions: on a layout where "&" had a scancode the rest of the test
    // would prove nothing, so it stops there.
    ASSERT_NE(key("&"), 0);
    ASSERT_EQ(sc("&"), 0);
    load("[KeyMap]\nRewind = &\nFullscreen = F2\n");
    EXPECT_EQ(host_keymap_match_event(HOST_ACTION_REWIND, key("&"), 0, 0), 1);
    EXPECT_EQ(host_keymap_match(HOST_ACTION_REWIND, key("&"), 0), 1);
    EXPECT_EQ(host_keymap_match(HOST_ACTION_REWIND, key("F2"), 0), 0) << "no scancode: nothing to compare";
    EXPECT_EQ(host_keymap_match_event(HOST_ACTION_REWIND, key("F2"), 0, 0), 0);
    uint8_t keys[512] = {};
    // Slot 0 is set on purpose. A binding without a scancode stores 0, and reading the array at
    // that index would report the key as held.
    keys[0] = 1;
    EXPECT_EQ(host_keymap_down(HOST_ACTION_REWIND, keys, 0), 0);
    // Fullscreen on F2 is the counterpart: a key with a scancode works through the key state and
    // through an event.
    keys[sc("F2")] = 1;
    EXPECT_EQ(host_keymap_down(HOST_ACTION_FULLSCREEN, keys, 0), 1);
    EXPECT_EQ(host_keymap_match_event(HOST_ACTION_FULLSCREEN, key("F2"), sc("F2"), 0), 1);
}

TEST(KeymapMods, ModifiersFoldToTheirGroupsAndOtherBitsDrop)
{
    // The left and right bits of a pair become one group: 0x0001 and 0x0002 are both Shift. 0x0041
    // is Shift plus Ctrl, and with 0x0100 added it folds to all three groups. 0x0400, 0x1000 and
    // 0x2000 belong to none of them and leave 0.
    struct Case {
        int32_t in, out;
    } cases[] = {{0, 0}, {0x0001, keymod::SHIFT}, {0x0002, keymod::SHIFT}, {0x0080, keymod::CTRL},
                 {0x0200, keymod::ALT}, {0x2000 | 0x1000 | 0x0400, 0}, {0x0041 | 0x0100, keymod::SHIFT | keymod::CTRL | keymod::ALT}};
    for (const Case& c : cases) EXPECT_EQ(host_keymap_normalize_mods(c.in), c.out) << c.in;
}

TEST_F(KeymapFile, LabelBuffersGetATerminatorWithinTheirSize)
{
    host_keymap_load(nullptr);
    char buf[8];
    // The 'x' filling makes a write visible. Without it, a terminator that was never written could
    // go unnoticed because the memory happened to be zero.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(host_keymap_label(-1, buf, sizeof buf), "");
    EXPECT_EQ(buf[0], 0);
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(host_keymap_label(HOST_ACTION_REWIND, buf, 1), buf) << "a size of one is the caller's empty text";
    EXPECT_EQ(buf[0], 0);
    std::memset(buf, 'x', sizeof buf);
    // With size 0 there is no room even for a terminator, so the function returns an empty string
    // of its own. Callers have to use the returned pointer and not assume that it is their buffer.
    const char* none = host_keymap_label(HOST_ACTION_REWIND, buf, 0);
    EXPECT_STREQ(none, "");
    EXPECT_NE(none, buf);
    EXPECT_EQ(buf[0], 'x') << "size 0: the buffer is not touched";
}

TEST_F(KeymapFile, LabelsSpellOneCharacterKeysAsWords)
{
    // Characters with a word of their own are spelled out, letters are shown in upper case, and
    // "^", which has no word, becomes "?". A ';' after the '=' is read as a key, so it begins a
    // comment only at the start of a line.
    struct Case {
        const char* key;
        const char* label;
    } cases[] = {{"'", "APOS"}, {"-", "MINUS"},  {".", "DOT"},   {"/", "SLASH"}, {";", "SEMI"},
                 {"\\", "BSLH"}, {"]", "RBRK"}, {"`", "GRAVE"}, {"a", "A"},     {"Z", "Z"},
                 {"^", "?"},    {"Space", "SPACE"}, {"Alt+F4", "Alt+F4"}};
    for (const Case& c : cases) {
        load(std::string("[KeyMap]\nRewind = ") + c.key + "\n");
        EXPECT_EQ(label(HOST_ACTION_REWIND), c.label) << c.key;
    }
}

TEST_F(Shortcuts, CodesAtTheEdgesOfTheirRanges)
{
    // The limits of each code range. Button codes end at 26 (button 25), 27 and 99 mean nothing,
    // axis codes run from 100 to 111, and 1 << 25 is the highest button a chord mask may name.
    // With 111, 111 - 100 = 11 is odd and half of it is 5: axis 5, positive.
    struct Case {
        int32_t kind, value;
        uint32_t buttons;
        // The value and the index of the one axis that is moved. The row with code 103 and index 2
        // shows that pushing a different axis does nothing.
        int axis, at;
        uint32_t direct;
        int down;
    } cases[] = {
        {SHORTCUT_FAST_FORWARD, 1, BACK | 1u, 0, 0, 0, 1},              // Back + button 0
        {SHORTCUT_FAST_FORWARD, 1, 1u, 0, 0, 0, 0},
        {SHORTCUT_FAST_FORWARD, 1, BACK | 2u, 0, 0, 0, 0},
        {SHORTCUT_FAST_FORWARD, 26, BACK | 1u << 25, 0, 0, 0, 1},       // Back + button 25
        {SHORTCUT_FAST_FORWARD, 27, 0xFFFFFFFFu, 0, 0, 0, 0},
        {SHORTCUT_FAST_FORWARD, 99, 0xFFFFFFFFu, 30000, 0, 0, 0},
        {SHORTCUT_FAST_FORWARD, 100, BACK, -16001, 0, 0, 1},           // left stick left
        {SHORTCUT_FAST_FORWARD, 100, BACK, 30000, 0, 0, 0},
        {SHORTCUT_FAST_FORWARD, 101, BACK, 16001, 0, 0, 1},            // left stick right
        {SHORTCUT_FAST_FORWARD, 103, BACK, 16001, 1, 0, 1},            // left stick down
        {SHORTCUT_FAST_FORWARD, 103, BACK, 16001, 2, 0, 0},
        {SHORTCUT_FAST_FORWARD, 111, BACK, 16001, 5, 0, 1},            // right trigger
        {SHORTCUT_FAST_FORWARD, 110, BACK, -16000, 5, 0, 0},
        {SHORTCUT_FAST_FORWARD, 112, 0xFFFFFFFFu, 30000, 5, 0, 0},
        {SHORTCUT_FAST_FORWARD, -5, 0xFFFFFFFFu, 0, 0, 0, 0},
        {SHORTCUT_FAST_FORWARD, 1000 + (1 << 25), BACK | 1u << 25, 0, 0, 0, 1},
        {SHORTCUT_FAST_FORWARD, 1000 + (1 << 26), 0xFFFFFFFFu, 0, 0, 0, 0},
        {SHORTCUT_FAST_FORWARD, 1000 + 0b101, 0b001, 0, 0, 0, 0},        // a chord needs all its buttons
        {SHORTCUT_FAST_FORWARD, 1000 + 0b101, 0b101, 0, 0, 0, 1},
        {SHORTCUT_FAST_FORWARD, 1000 + 0b1, 0b1, 0, 0, direct_shortcut::SAVE_STATE_MENU, 0},  // another kind's permission
        {32, 1001, 0b1, 0, 0, 0xFFFFFFFFu, 0},                         // no such kind: never direct
        {-1, 1001, 0b1, 0, 0, 0xFFFFFFFFu, 0},
        {31, 1001, 0b1, 0, 0, 1u << 31, 1},
    };
    // The moved axis changes from row to row, so all of them are cleared first. The kind is also
    // its bit number in the permission mask: 31 is the last that fits in 32 bits, and -1 and 32
    // must be refused before any shift.
    for (const Case& c : cases) {
        FakePad::buttons = c.buttons;
        for (int& a : FakePad::axes) a = 0;
        FakePad::axes[c.at] = c.axis;
        g_mod_host.direct_shortcut_allowed = c.direct;
        EXPECT_EQ(hotkey_shortcut_down(c.kind, c.value), c.down) << c.kind << " " << c.value << " buttons " << c.buttons;
    }
    // Without a gamepad nothing is down.
    static constexpr HotkeyPadView kNoPad{[] { return false; }, FakePad::button, FakePad::axis};
    hotkey_set_pad_view(&kNoPad);
    // Every button is reported as held, so the result of 0 can only come from the view saying that
    // no gamepad is present.
    FakePad::buttons = 0xFFFFFFFFu;
    EXPECT_EQ(hotkey_shortcut_down(SHORTCUT_FAST_FORWARD, 1003), 0);
}

// The small actions several hotkeys share, with their messages and how long they show.
class HotkeyActions : public testing::Test {
protected:
    // The latch is saved and cleared so that the first flip in a test always turns fast forward
    // on. The held clock goes in after the reset and is taken out again in TearDown, or later
    // messages would never expire.
    void SetUp() override
    {
        host_osd_reset();
        host_osd_set_clock(osd_clock);
        latched_ = g_manual_turbo_latched;
        g_manual_turbo_latched = false;
    }
    void TearDown() override
    {
        g_manual_turbo_latched = latched_;
        unsetenv("PSX_FAST_FORWARD_SPEED");
        unsetenv("PSX_FPS_TELEMETRY");
        host_osd_set_clock(nullptr);
        host_osd_reset();
    }
    bool latched_ = false;
};

TEST_F(HotkeyActions, FastForwardLatchNamesItsSpeed)
{
    // The speed is looked up at each flip, so changing the variable between flips is enough.
    // Numbers are shown with one decimal, which turns "1" into "1.0x", and "max" is shown as a
    // word.
    setenv("PSX_FAST_FORWARD_SPEED", "2.5", 1);
    fast_forward_toggle_flip();
    EXPECT_TRUE(g_manual_turbo_latched);
    expect_shown_for("Fast forward: 2.5x (locked)", 900);
    fast_forward_toggle_flip();
    EXPECT_FALSE(g_manual_turbo_latched);
    EXPECT_STREQ(host_osd_message(), "Fast forward: off");
    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    fast_forward_toggle_flip();
    EXPECT_STREQ(host_osd_message(), "Fast forward: max (locked)");
    setenv("PSX_FAST_FORWARD_SPEED", "1", 1);
    // Fast forward is still latched from the "max" step, so the first flip turns it off and the
    // second turns it on with the new speed.
    fast_forward_toggle_flip();
    fast_forward_toggle_flip();
    EXPECT_STREQ(host_osd_message(), "Fast forward: 1.0x (locked)");
}

TEST_F(HotkeyActions, PortSwapFlipsThePortsArmsTheGuardAndNamesThePort)
{
    const uint8_t swapped = g_controller_ports_swapped;
    // The choice is kept in two places, the host's flag and the SIO's own. Both start at 0 so that
    // the toggle has to bring both to 1.
    g_controller_ports_swapped = 0;
    sio_set_pads_swapped(0);
    controller_port_swap_toggle();
    EXPECT_EQ(g_controller_ports_swapped, 1);
    EXPECT_EQ(sio_get_pads_swapped(), 1);
    EXPECT_EQ(savestate_input_guard_active(), 1) << "the button that asked does not reach the game";
    expect_shown_for("Controller 1 is in console port 2", 1800);
    controller_port_swap_toggle();
    EXPECT_EQ(sio_get_pads_swapped(), 0);
    EXPECT_STREQ(host_osd_message(), "Controller 1 is in console port 1");
    // The ports are at 0 after two toggles. While the mod source is set a third toggle must leave
    // them there and only show the message.
    psx_mod_set_controller_source(0, [](PSXModControllerState*) { return 1; });
    controller_port_swap_toggle();
    EXPECT_EQ(sio_get_pads_swapped(), 0) << "a mod feeding player 1 keeps the ports";
    expect_shown_for("Port swap is unavailable with this input setup", 1800);
    mod_controller_source_reset();
    g_controller_ports_swapped = swapped;
    sio_set_pads_swapped(swapped);
    // The toggles armed the input guard, which would still hold back input in later tests. Setting
    // both of its limits to 0 ends it.
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
}

TEST_F(HotkeyActions, AnalogModeAsksThePadUnlessSomethingElseOwnsIt)
{
    const int32_t connected = sio_get_pad_connected(0);
    sio_set_pad_connected(0, 1);
    // Puts the pad in a known state: digital, and able to change its mode. The first toggle
    // therefore asks for analog.
    sio_reset_dualshock(0);
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    toggle_live_pad_mode();
    expect_shown_for("Analog mode requested", 1500);
    // Switches the pad to analog with both sticks centred at 0x80. The toggle asks for the
    // opposite of the pad's current mode, so the next request is for digital.
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    toggle_live_pad_mode();
    EXPECT_STREQ(host_osd_message(), "Digital mode requested");
    // A pad that cannot be configured takes no mode request, and the user is told that the game
    // has locked it.
    sio_set_pad_config_capable(0, 0);
    toggle_live_pad_mode();
    expect_shown_for("Controller mode is locked by the game", 1500);
    sio_reset_dualshock(0);

    // Each of these leaves the pad alone and says nothing.
    static int menu_open = 0, game_menu_open = 0;
    const HostMenuHooks menus = g_host_menu_hooks;
    g_host_menu_hooks.savestate_menu_open = [] { return menu_open; };
    g_host_menu_hooks.runtime_menu_is_open = [] { return game_menu_open; };
    // Five owners, one per round: no pad connected, the mode lock, the save-state menu, the input
    // guard and the game menu. Everything is undone at the end of a round, so each one is shown to
    // be enough by itself.
    for (int owner = 0; owner < 5; ++owner) {
        host_osd_reset();
        if (owner == 0) sio_set_pad_connected(0, 0);
        if (owner == 1) g_controller_mode_locked = 1;
        if (owner == 2) menu_open = 1;
        if (owner == 3) savestate_input_guard_arm();
        if (owner == 4) game_menu_open = 1;
        toggle_live_pad_mode();
        EXPECT_STREQ(host_osd_message(), "") << owner;
        sio_set_pad_connected(0, 1);
        g_controller_mode_locked = 0;
        menu_open = game_menu_open = 0;
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    }
    g_host_menu_hooks = menus;
    sio_reset_dualshock(0);
    sio_set_pad_connected(0, connected);
}

// The switch reads PSX_FPS_TELEMETRY once, so each value is tried in a process of its own
// (this program run again for this test alone).
TEST_F(HotkeyActions, TheFpsReadoutSwitchStartsFromTheEnvironment)
{
    // The variable marks the second run of this program and holds the state it should find.
    // Without this branch the child would start children of its own.
    if (const char* expect = std::getenv("BRINEFALL_FPS_SWITCH_CHILD")) {
        const bool on = expect[0] == '1';
        EXPECT_EQ(fps_telemetry_enabled(), on);
        fps_telemetry_toggle();
        EXPECT_EQ(fps_telemetry_enabled(), !on);
        expect_shown_for(on ? "FPS readout off" : "FPS readout on", 1500);
        // Once toggled the stored switch rules, whatever the environment says.
        setenv("PSX_FPS_TELEMETRY", on ? "1" : "0", 1);
        EXPECT_EQ(fps_telemetry_enabled(), !on);
        fps_telemetry_toggle();
        EXPECT_EQ(fps_telemetry_enabled(), on);
        return;
    }
    // Unset, empty and the values that begin with 0 read as off, so "01" is off although it is not
    // zero. "1" and "yes" read as on.
    struct Case {
        const char* env;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"01", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("BRINEFALL_FPS_SWITCH_CHILD", c.on ? "1" : "0", 1);
            if (c.env)
                setenv("PSX_FPS_TELEMETRY", c.env, 1);
            else
                unsetenv("PSX_FPS_TELEMETRY");
            // /proc/self/exe is the running program on Linux, so the child needs no path. The
            // filter limits it to this test, and GoogleTest exits with 0 only if it passed.
            execl("/proc/self/exe", "host_tests", "--gtest_filter=HotkeyActions.TheFpsReadoutSwitchStartsFromTheEnvironment",
                  static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and buffered output
            // copied from the parent, and 127 makes the parent's check fail.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // WIFEXITED comes first because the exit code means something only after a normal end; a
        // child killed by a signal counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.env ? c.env : "unset");
    }
}

TEST_F(HotkeyActions, SessionStartTakesThePadCodesAndChoices)
{
    // The four codes all differ, so a value that ends up in the wrong variable is noticed.
    LumivaneV4::SessionConfig c{};
    c.hotkey_rewind = 1001;
    c.hotkey_save_state_menu = 1002;
    c.hotkey_fast_forward = 105;
    c.hotkey_fast_forward_toggle = 1004;
    c.fast_forward_toggle = true;
    c.fullscreen = 2;
    const uint32_t allowed = g_mod_host.direct_shortcut_allowed;
    const uint8_t wanted = g_mouse_capture_wanted;
    struct Case {
        int32_t direct;
        uint32_t bits;
    } cases[] = {{-1, 0}, {0, 1u}, {3, 1u << 3}, {4, 0}};
    // The choice is a kind number that becomes one permission bit: 3 gives 1 << 3 = 8. -1 means
    // none, and 4 lies past the last kind and grants nothing.
    for (const Case& d : cases) {
        g_mod_host.direct_shortcut_allowed = 0;
        c.direct_shortcut = d.direct;
        hotkeys_session_start(c);
        EXPECT_EQ(g_mod_host.direct_shortcut_allowed, d.bits) << d.direct;
    }
    EXPECT_EQ(g_hotkey_pad_rewind, 1001);
    EXPECT_EQ(g_hotkey_pad_save_state_menu, 1002);
    EXPECT_EQ(g_hotkey_pad_fast_forward, 105);
    EXPECT_EQ(g_hotkey_pad_fast_forward_toggle, 1004);
    EXPECT_TRUE(g_fast_forward_toggle_mode);
    EXPECT_EQ(g_fullscreen_preferred, 2);
    // mouse_capture counts only when mouse_capture_chosen is set. First the wanted state stays at
    // 1 although the config says false; once the choice is marked, the config decides both ways.
    g_mouse_capture_wanted = 1;
    c.mouse_capture = false;
    hotkeys_session_start(c);
    EXPECT_EQ(g_mouse_capture_wanted, 1) << "not chosen: the default stays";
    c.mouse_capture_chosen = true;
    hotkeys_session_start(c);
    EXPECT_EQ(g_mouse_capture_wanted, 0);
    c.mouse_capture = true;
    hotkeys_session_start(c);
    EXPECT_EQ(g_mouse_capture_wanted, 1);

    // Sets a held claim by hand. If it survived a session start, button 9 would stay hidden from
    // the new game until it was released.
    g_p1_claim_latched = 1u << 9;
    g_p1_claimed_buttons = 1u << 9;
    hotkeys_session_start(c);
    EXPECT_EQ(g_p1_claim_latched, 0u) << "a new session forgets the held claims";
    EXPECT_EQ(g_p1_claimed_buttons, 0u);

    // This start has to come before the values are written back, because it overwrites the codes
    // and the permission mask itself. 2040 - 1000 = 1040 = 1024 + 16, which is buttons 10 and 4.
    hotkeys_session_start(LumivaneV4::SessionConfig{});
    g_hotkey_pad_rewind = 1272;
    g_hotkey_pad_save_state_menu = 2040;
    g_hotkey_pad_fast_forward = 1528;
    g_hotkey_pad_fast_forward_toggle = 0;
    g_mod_host.direct_shortcut_allowed = allowed;
    g_mouse_capture_wanted = wanted;
    g_fast_forward_toggle_mode = false;
    g_fullscreen_preferred = 0;
}

}  // namespace

namespace {

// Before the first load and the first session start, in a fresh process
// (this program run again for this test alone).
TEST(HotkeysStart, AFreshProcessHasTheBuiltInCodesAndLabels)
{
    if (std::getenv("BRINEFALL_HOTKEYS_START_CHILD")) {
        EXPECT_EQ(g_hotkey_pad_rewind, 1272);
        EXPECT_EQ(g_hotkey_pad_save_state_menu, 2040);
        EXPECT_EQ(g_hotkey_pad_fast_forward, 1528);
        EXPECT_EQ(g_hotkey_pad_fast_forward_toggle, 0);
        char buf[16];
        EXPECT_STREQ(host_keymap_label(HOST_ACTION_MOUSE_CAPTURE, buf, sizeof buf), "Ctrl+F10");
        EXPECT_STREQ(host_keymap_label(HOST_ACTION_SAVE_STATE_MENU, buf, sizeof buf), "F7");
        EXPECT_STREQ(host_keymap_label(HOST_ACTION_REWIND, buf, sizeof buf), "F8");
        // Before the first host_keymap_load quick save has no label, although the actions above
        // already have theirs. Its F5 appears only after a load, even one with a null path.
        EXPECT_STREQ(host_keymap_label(HOST_ACTION_QUICK_SAVE, buf, sizeof buf), "");
        EXPECT_TRUE(fps_telemetry_enabled()) << "PSX_FPS_TELEMETRY rules until the first toggle";
        return;
    }
    // The first variable sends the new process into the branch above, and the second gives the FPS
    // switch a value to start from.
    EXPECT_TRUE(passes_in_a_fresh_process("BRINEFALL_HOTKEYS_START_CHILD=1 PSX_FPS_TELEMETRY=1", "HotkeysStart.*"));
}

// The gamepad shortcuts on player 1's own gamepad (a software one), and the
// direct rewind shortcut while rewind runs.
class ShortcutsOnThePlayersPad : public savestate_test::Machine {
protected:
    void SetUp() override
    {
        // The base machine is set up first and torn down last, as the rewind steps in these tests
        // run on it.
        savestate_test::Machine::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(platform::input_init(nullptr));
        pad_ = platform::virtual_gamepad_attach("Brinefall Shortcut Pad");
        ASSERT_GE(pad_, 0);
        // Player 1 starts from an empty slot and is told to use a gamepad; the refresh then opens
        // the virtual one. Its printed output is captured only to keep it out of the test log.
        g_players[0] = PlayerInput{};
        set_player_device(&g_players[0], "gamepad", 1);
        testing::internal::CaptureStdout();
        refresh_player_devices();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(g_players[0].gamepad, nullptr);
        hotkey_set_pad_view(nullptr);
        g_mod_host.direct_shortcut_allowed = 0;
        host_osd_reset();
    }
    void TearDown() override
    {
        g_mod_host.direct_shortcut_allowed = 0;
        // An open view is cancelled before rewind is shut down, and the player's gamepad is closed
        // before the virtual device behind it is detached.
        if (psx_rewind_is_open()) psx_rewind_cancel();
        psx_rewind_shutdown();
        psx_rewind_set_enabled(0);
        close_player(&g_players[0]);
        platform::virtual_gamepad_detach(pad_);
        host_osd_reset();
        savestate_test::Machine::TearDown();
    }
    void hold(int button, bool down) { platform::virtual_gamepad_set_button(pad_, button, down); }
    int32_t pad_ = -1;
};

TEST_F(ShortcutsOnThePlayersPad, ShortcutsReadThePlayersGamepad)
{
    hold(4, true);  // Back
    hold(9, true);
    EXPECT_EQ(hotkey_shortcut_down(SHORTCUT_FAST_FORWARD, 1000 + (1 << 9)), 1);
    // Code 10 is the short form for Back with button 10 - 1 = 9, the same buttons as the chord
    // above with Back held. 107 further down is axis 3 in the positive direction.
    EXPECT_EQ(hotkey_shortcut_down(SHORTCUT_FAST_FORWARD, 10), 1);
    platform::virtual_gamepad_set_axis(pad_, 3, 30000);
    EXPECT_EQ(hotkey_shortcut_down(SHORTCUT_FAST_FORWARD, 107), 1) << "right stick down";
    platform::virtual_gamepad_set_axis(pad_, 3, 0);
    hold(4, false);
    EXPECT_EQ(hotkey_shortcut_down(SHORTCUT_FAST_FORWARD, 1000 + (1 << 9)), 0);
    hold(9, false);

    // Rewind counts as direct only while it runs and the title does not block it.
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(1);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    ASSERT_EQ(psx_rewind_enabled(), 1);
    g_mod_host.direct_shortcut_allowed = direct_shortcut::REWIND;
    // Only button 8 is held, without Back, so the result of 1 rests on the direct permission.
    hold(8, true);
    EXPECT_EQ(hotkey_shortcut_down(SHORTCUT_REWIND, 1000 + (1 << 8)), 1);
    psx_rewind_set_title_blocked(1);
    EXPECT_EQ(hotkey_shortcut_down(SHORTCUT_REWIND, 1000 + (1 << 8)), 0);
    psx_rewind_set_title_blocked(0);
    g_mod_host.direct_shortcut_allowed = direct_shortcut::FAST_FORWARD;
    EXPECT_EQ(hotkey_shortcut_down(SHORTCUT_REWIND, 1000 + (1 << 8)), 0) << "another kind's permission";
    hold(8, false);

    // The rewind button is taken from the game only while rewind runs unblocked.
    const int32_t rewind = g_hotkey_pad_rewind;
    g_hotkey_pad_rewind = 1000 + (1 << 8);
    g_mod_host.direct_shortcut_allowed = direct_shortcut::REWIND;
    input_phase_reset();
    claim_shortcut_buttons(0);
    EXPECT_EQ(g_p1_claimed_buttons, 1u << 8);
    psx_rewind_set_title_blocked(1);
    // Drops what the previous call latched, so that the next result shows the effect of the title
    // block alone.
    input_phase_reset();
    claim_shortcut_buttons(0);
    EXPECT_EQ(g_p1_claimed_buttons, 0u) << "blocked by the title";
    psx_rewind_set_title_blocked(0);
    g_hotkey_pad_rewind = rewind;
    input_phase_reset();
}

TEST_F(ShortcutsOnThePlayersPad, AnalogModeWaitsWhileTheRewindViewIsOpen)
{
    const int32_t connected = sio_get_pad_connected(0);
    sio_set_pad_connected(0, 1);
    sio_reset_dualshock(0);
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    // The view needs recorded history before it can open. The macro is required because an ASSERT
    // inside the helper leaves only the helper, and this test would go on without history.
    ASSERT_NO_FATAL_FAILURE(keep_rewind_history(3));
    ASSERT_EQ(psx_rewind_toggle(), 1);
    ASSERT_TRUE(psx_rewind_is_open());
    toggle_live_pad_mode();
    EXPECT_STREQ(host_osd_message(), "");
    psx_rewind_cancel();
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;  // a closed view guards the pad
    toggle_live_pad_mode();
    // The same call was silent while the view was open. That it now posts the request shows that
    // the view was the only thing in the way.
    EXPECT_STREQ(host_osd_message(), "Analog mode requested");
    sio_reset_dualshock(0);
    sio_set_pad_connected(0, connected);
}

// While the rewind view is open the menus' keys and the pad's chords wait: the
// game menu stays shut, the record key says why, and a frame with every chord
// held opens nothing and leaves the view to its own loop.
int s_rw_opened = 0, s_rw_toggled = 0, s_rw_passes = 0;

TEST_F(ShortcutsOnThePlayersPad, WhileTheRewindViewIsOpenTheMenusWait)
{
    ASSERT_NO_FATAL_FAILURE(keep_rewind_history(3));
    ASSERT_EQ(psx_rewind_toggle(), 1);
    host_keymap_load(nullptr);
    s_rw_opened = s_rw_toggled = s_rw_passes = 0;
    const HostMenuHooks menus = g_host_menu_hooks;
    // All hooks are emptied before two are set, so no real menu can react and both counters see
    // every attempt to open one.
    g_host_menu_hooks = HostMenuHooks{};
    g_host_menu_hooks.runtime_menu_open = [] { return ++s_rw_opened, 1; };
    g_host_menu_hooks.savestate_menu_toggle = [](int32_t) { ++s_rw_toggled; };
    // Hands the event straight to the handler instead of going through the queue, so exactly one
    // key press is processed at a time.
    auto press = [](const char* name, uint16_t mods) {
        platform::InputEvent e{};
        e.type = platform::event_type::kKeyDown;
        e.key = key(name);
        e.scancode = sc(name);
        e.mods = mods;
        return host_event_handle(e);
    };
    press("F1", 0);
    press("L", LCTRL);
    EXPECT_EQ(s_rw_opened, 0);
    press("F12", 0);
    EXPECT_STREQ(host_osd_message(), "Close the menu to record a replay");

    const int32_t rewind = g_hotkey_pad_rewind, menu = g_hotkey_pad_save_state_menu;
    // Both chords contain Back: buttons 4 and 8 complete the first, 4 and 10 the second. Holding
    // them together below makes both due in the same frame.
    g_hotkey_pad_rewind = 1272;           // Back + right stick
    g_hotkey_pad_save_state_menu = 2040;  // Back + R1
    const uint8_t headless = g_headless;
    g_headless = 0;
    const PsxDiagServices diag = g_diag_services;
    // The rewind view's loop polls this service. Cancelling the view from inside it ends the loop
    // after one pass; otherwise host_input_phase would stay in the view while the test waits for
    // it.
    g_diag_services.debug_server_poll = [] {
        ++s_rw_passes;
        psx_rewind_cancel();
    };
    input_phase_reset();
    for (int b : {4, 7, 8, 10}) hold(b, true);
    EXPECT_TRUE(host_input_phase());
    EXPECT_EQ(s_rw_passes, 1) << "the view was still open for its loop";
    EXPECT_EQ(s_rw_opened, 0) << "the menu chord";
    EXPECT_EQ(s_rw_toggled, 0) << "the save-state chord";
    EXPECT_FALSE(psx_rewind_is_open());
    for (int b : {4, 7, 8, 10}) hold(b, false);
    g_diag_services = diag;
    g_headless = headless;
    g_hotkey_pad_rewind = rewind;
    g_hotkey_pad_save_state_menu = menu;
    g_host_menu_hooks = menus;
    // Closing the view armed the input guard. It is ended here, and the claims are reset below, so
    // that later tests start with free input.
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    input_phase_reset();
}

}  // namespace
