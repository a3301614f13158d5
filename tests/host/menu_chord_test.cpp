// The game menu's gamepad chord (Back + left stick) through the frame's input
// phase and the menu's own loop, on a software gamepad: the chord opens the
// menu, pressed again inside the menu it closes it, and while it is still
// held on the way out the next frames do not open the menu again.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/savestate/savestate_fixture.h"
#include "host/hotkeys.h"
#include "host/input_phase.h"
#include "host/menu/menu_pause.h"
#include "host/menu/runtime_menu.h"
#include "host/menu/savestate_menu.h"
#include "host/menu/savestate_menu_image.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "platform/sdl_window.h"
#include "present/dynres.h"
#include "present/host_interface.h"
#include "present/osd.h"
#include "present/run_mode.h"
#include "present/video_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_frontend.h"
#include "tests/present/test_display.h"

namespace {

namespace pad = platform::pad_button;

int32_t s_pad = -1;
int s_passes = 0;
bool s_opened_by_chord = false;

void hold(int button, bool down) { platform::virtual_gamepad_set_button(s_pad, button, down); }

// A software gamepad as player 1's only device. Stdout stays captured: the
// device notes go there, and the caller reads or drops them.
void attach_player_pad(const char* name)
{
    s_pad = platform::virtual_gamepad_attach(name);
    ASSERT_GE(s_pad, 0);
    g_players[0] = PlayerInput{};
    set_player_device(&g_players[0], "gamepad", 1);
    testing::internal::CaptureStdout();
    refresh_player_devices();
    ASSERT_NE(g_players[0].gamepad, nullptr);
}

void detach_player_pad()
{
    close_player(&g_players[0]);
    platform::virtual_gamepad_detach(s_pad);
}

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
    ASSERT_NO_FATAL_FAILURE(attach_player_pad("Brinefall Chord Pad"));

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
    detach_player_pad();
    input_phase_reset();
}

}  // namespace

namespace {

// The save-state menu's own loop on a software gamepad: the d-pad steps the
// slot once per press and wraps, Cross loads (an empty slot says so), Circle closes.
std::vector<int> s_slots;
int s_step = 0;
std::string s_load_note;
int s_save_requests = 0;

void count_refusal(int32_t op, int32_t, const char*) { s_save_requests += op == 0; }

void savestate_pass()
{
    int open = 0, selected = -1, unavailable = 0;
    psx_savestate_menu_get_state(&open, &selected, &unavailable);
    s_slots.push_back(selected);
    switch (s_step++) {
    case 0: hold(pad::kRight, true); break;   // 0 -> 1
    case 2: hold(pad::kRight, false); break;  // held for a pass: no second step yet
    case 3: hold(pad::kLeft, true); break;    // 1 -> 0
    case 4: hold(pad::kLeft, false); break;
    case 5: hold(pad::kLeft, true); break;    // 0 -> 11
    case 6: hold(pad::kLeft, false); break;
    case 7: hold(pad::kSouth, true); break;   // load slot 12: empty
    case 8:
        s_load_note = host_osd_message();
        hold(pad::kSouth, false);
        break;
    case 9: hold(pad::kWest, true); break;    // one save per press, however long held
    case 12: hold(pad::kWest, false); break;
    case 13: hold(pad::kEast, true); break;   // closes
    default:
        if (s_step > 200) savestate_menu_toggle(0);  // never closed: end the loop for the failure
    }
}

TEST(SaveStateMenuPad, DpadStepsAndWrapsCrossLoadsCircleCloses)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    ASSERT_NO_FATAL_FAILURE(attach_player_pad("Brinefall Slot Pad"));
    testing::internal::GetCapturedStdout();
    host_osd_reset();
    const PsxDiagServices diag = g_diag_services;
    g_diag_services.debug_server_poll = savestate_pass;
    savestate_menu_reset();
    s_slots.clear();
    s_step = 0;
    s_save_requests = 0;
    // No machine runs here, so each save is refused; the refusals count the requests.
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    g_savestate_frontend.psx_frontend_on_savestate_refused = count_refusal;

    savestate_menu_toggle(0);
    ASSERT_TRUE(savestate_menu_is_open());
    savestate_menu_host_pause_loop();
    EXPECT_FALSE(savestate_menu_is_open());
    ASSERT_GE(s_slots.size(), 10u);
    EXPECT_EQ(std::vector<int>(s_slots.begin(), s_slots.begin() + 9), (std::vector<int>{0, 1, 1, 1, 0, 0, 11, 11, 11}));
    EXPECT_LE(s_step, 16) << "Circle closed the menu";
    EXPECT_EQ(s_load_note, "Slot 12 is empty");
    EXPECT_EQ(s_save_requests, 1) << "Square held over several passes";
    EXPECT_STREQ(host_osd_message(), "Save states closed");

    g_diag_services = diag;
    g_savestate_frontend = frontend;
    hold(pad::kEast, false);
    detach_player_pad();
    savestate_menu_reset();
    host_osd_reset();
}

}  // namespace

namespace {

// The rewind panel's own loop on a software gamepad over a short history:
// the d-pad and the stick step once per press; Circle, Select, R3 and the
// rewind key close it without loading; Cross loads the one chosen.
std::vector<int> s_rewind_sel;
int s_rewind_step = 0;
std::vector<std::function<void()>> s_rewind_script;

void rewind_pass()
{
    s_rewind_sel.push_back(psx_rewind_selection());
    const size_t step = size_t(s_rewind_step++);
    if (step < s_rewind_script.size() && s_rewind_script[step]) s_rewind_script[step]();
    if (s_rewind_step > 200) psx_rewind_cancel();  // never closed: end the loop for the failure
}

std::function<void()> press(int button, bool down) { return [=] { hold(button, down); }; }
std::function<void()> stick(int16_t x) { return [=] { platform::virtual_gamepad_set_axis(s_pad, 0, x); }; }

class RewindPanelPad : public savestate_test::Machine {};

TEST_F(RewindPanelPad, PadStepsThroughTheHistoryClosesWithoutLoadingAndCrossChooses)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    load_input_config(dir_.c_str());  // the default maps: no files in the scratch folder
    host_keymap_load(nullptr);         // the default keys: F8 rewinds
    ASSERT_NO_FATAL_FAILURE(attach_player_pad("Brinefall Rewind Pad"));
    testing::internal::GetCapturedStdout();

    ASSERT_NO_FATAL_FAILURE(keep_rewind_history(6));
    ASSERT_GE(psx_rewind_snap_count(), 4);
    const int newest = psx_rewind_snap_count() - 1;

    const uint8_t headless = g_headless;
    g_headless = 0;
    const PsxDiagServices diag = g_diag_services;
    g_diag_services.debug_server_poll = rewind_pass;
    // Runs the panel's loop with a script of one action per pass; the selection at each pass.
    auto run_panel = [](std::vector<std::function<void()>> script) {
        s_rewind_sel.clear();
        s_rewind_step = 0;
        s_rewind_script = std::move(script);
        EXPECT_EQ(psx_rewind_toggle(), 1);
        rewind_host_pause_loop();
        EXPECT_FALSE(psx_rewind_is_open());
        return s_rewind_sel;
    };
    const int n = newest;

    auto sel = run_panel({press(pad::kLeft, true), {}, press(pad::kLeft, false),  // held for a pass: one step
                          press(pad::kLeft, true), press(pad::kLeft, false), press(pad::kRight, true),
                          press(pad::kRight, false), stick(-30000), stick(0), press(pad::kEast, true)});
    EXPECT_EQ(sel.size(), 11u) << "Circle closed the panel";
    sel.resize(10);
    EXPECT_EQ(sel, (std::vector<int>{n, n - 1, n - 1, n - 1, n - 2, n - 2, n - 1, n - 1, n - 2, n - 2}));
    hold(pad::kEast, false);

    // Another key does nothing; the rewind key closes on its press, and its release leaves it closed.
    auto key = [](const char* name, bool down) {
        return [=] { ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name(name), down, 0)); };
    };
    sel = run_panel({key("A", true), key("A", false), stick(-30000), stick(0), key("F8", true), key("F8", false)});
    EXPECT_EQ(sel.size(), 6u) << "the rewind key closed the panel";
    if (sel.size() >= 4) {
        EXPECT_EQ(sel[3], n - 1) << "the stick steps";
    }
    // A held rewind key's repeats do not; a key let go in the loop is free for the game again.
    const auto repeat_f8 = [] {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.state = SDL_PRESSED;
        e.key.repeat = 1;
        e.key.keysym.scancode = SDL_SCANCODE_F8;
        e.key.keysym.sym = SDLK_F8;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    };
    const uint32_t held_key = uint32_t(platform::scancode_from_name("Z"));
    psx_keybinds_suppress_control(1, held_key);
    sel = run_panel({{}, repeat_f8, key("Z", false), {}, [] { psx_rewind_cancel(); }});
    EXPECT_EQ(sel.size(), 5u) << "a repeat closed the panel";
    EXPECT_EQ(psx_keybinds_control_suppressed(1, held_key), 0) << "the release reached the binds";
    psx_keybinds_release_control(1, held_key);
    for (int button : {pad::kBack, pad::kLeftStick + 1}) {  // Select, R3
        sel = run_panel({{}, press(button, true)});
        EXPECT_EQ(sel.size(), 3u) << "button " << button << " closed the panel";
        hold(button, false);
    }
    // The player's map folds the stick into the d-pad past its own dead zone.
    sel = run_panel({{}, stick(-8000), stick(0), press(pad::kEast, true)});
    hold(pad::kEast, false);
    EXPECT_EQ(sel, (std::vector<int>{n, n, n - 1, n - 1, n - 1})) << "folded: one step";
    // The stick steps once it is past 16000 either way, whatever the player's own dead zone folds into the d-pad.
    const int32_t deadzone = g_players[0].stick_deadzone;
    g_players[0].stick_deadzone = 30000;
    sel = run_panel({{}, stick(-16000), stick(0), stick(-16001), stick(0), stick(16000), stick(0), stick(16001), stick(0),
                     press(pad::kEast, true)});
    hold(pad::kEast, false);
    g_players[0].stick_deadzone = deadzone;
    EXPECT_EQ(sel.size(), 11u) << "Circle closed the panel";
    if (sel.size() >= 10) {
        EXPECT_EQ(std::vector<int>(sel.begin(), sel.begin() + 10),
                  (std::vector<int>{n, n, n, n, n - 1, n - 1, n - 1, n - 1, n, n}));
    }
    // The keyboard's arrows step; Escape and Backspace close.
    sel = run_panel({{}, key("Left", true), key("Left", false), key("Right", true), key("Right", false),
                     key("Left", true), key("Left", false), stick(30000), stick(0), key("Escape", true),
                     key("Escape", false)});
    EXPECT_EQ(sel.size(), 11u) << "Escape closed the panel";
    if (sel.size() >= 10) {
        EXPECT_EQ(std::vector<int>(sel.begin(), sel.begin() + 10),
                  (std::vector<int>{n, n, n - 1, n - 1, n, n, n - 1, n - 1, n, n}))
            << "the stick steps right too";
    }
    // A button the game does not see (a direct shortcut's) still steers the panel.
    g_p1_claimed_buttons = 1u << pad::kEast;
    sel = run_panel({{}, press(pad::kEast, true)});
    g_p1_claimed_buttons = 0;
    hold(pad::kEast, false);
    EXPECT_EQ(sel.size(), 3u) << "a claimed Circle closed the panel";
    // A keyboard player's own Circle key closes it too (player 1's: D here, the other players' stay on S);
    // a mouse player has no pad word.
    psx_keybinds_set_button(1, 5, uint32_t(platform::scancode_from_name("D")));
    const auto cancel = [] { psx_rewind_cancel(); };
    for (const int32_t kind : {input::KIND_KEYBOARD, input::KIND_MOUSE}) {
        g_players[0].kind = kind;
        sel = run_panel({{}, key("S", true), key("S", false), {}, cancel});
        EXPECT_EQ(sel.size(), 5u) << "S is no Circle of player 1's " << kind;
        sel = run_panel({{}, key("D", true), key("D", false), {}, cancel});
        EXPECT_EQ(sel.size(), kind == input::KIND_KEYBOARD ? 3u : 5u) << "D is player 1's Circle " << kind;
        sel = run_panel({{}, key("Escape", true), key("Escape", false), {}, cancel});
        EXPECT_EQ(sel.size(), 3u) << "Escape closes for every player " << kind;
    }
    g_players[0].kind = input::KIND_GAMEPAD;
    psx_keybinds_reset_player(1);
    // A wheel's force feedback stops while the panel holds the game.
    g_players[0].ffb_playing = 1;
    sel = run_panel({{}, key("Backspace", true), key("Backspace", false)});
    EXPECT_EQ(sel.size(), 3u) << "Backspace closed the panel";
    EXPECT_EQ(g_players[0].ffb_playing, 0);
    // Headless, the loop reads no events: only the debug server's cancel ends it.
    g_headless = 1;
    sel = run_panel({{}, key("Escape", true), {}, {}, [] { psx_rewind_cancel(); }});
    g_headless = 0;
    EXPECT_EQ(sel.size(), 5u) << "headless: the queued Escape waits";
    platform::pump_input_events([](const platform::InputEvent&) {});
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("Escape"), false, 0));
    platform::pump_input_events([](const platform::InputEvent&) {});
    EXPECT_EQ(savestate_input_guard_active(), 1) << "the closing key does not reach the game";
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    // Closed without a load: nothing waits at the safe point.
    EXPECT_EQ(g_psx_poll_wanted & PSX_POLL_REWIND, 0);
    EXPECT_EQ(psx_rewind_snap_count(), newest + 1);

    sel = run_panel({{}, press(pad::kLeft, true), press(pad::kLeft, false), press(pad::kSouth, true)});
    EXPECT_EQ(sel.size(), 5u) << "Cross chose a snapshot";
    hold(pad::kSouth, false);
    EXPECT_NE(g_psx_poll_wanted & PSX_POLL_REWIND, 0) << "the load waits for the safe point";
    for (const char* name : {"Return", "Space"}) {
        sel = run_panel({{}, key(name, true), key(name, false)});
        EXPECT_EQ(sel.size(), 3u) << name << " chose a snapshot";
    }
    platform::pump_input_events([](const platform::InputEvent&) {});

    // Open, the loop's own present slides the panel in.
    static float slide_in = 0;
    sel = run_panel({{}, {}, {}, [] {
                         slide_in = psx_rewind_slide();
                         psx_rewind_cancel();
                     }});
    EXPECT_GT(slide_in, 0.0f) << "three passes of 8 ms";
    // Closed, the panel slides out over the frames that follow.
    EXPECT_TRUE(host_input_phase());
    const float slide = psx_rewind_slide();
    SDL_Delay(5);
    EXPECT_TRUE(host_input_phase());
    EXPECT_LT(psx_rewind_slide(), slide) << "the frame's input moves the slide-out along";

    g_diag_services = diag;
    g_headless = headless;
    hold(pad::kEast, false);
    detach_player_pad();
    psx_rewind_shutdown();
    psx_rewind_set_enabled(0);
}

// The rewind view in a real window on a private X server: open, it lets a
// captured mouse go; with the focus in another window its loop reads no keys.
class RewindWindow : public savestate_test::Machine {
protected:
    static void SetUpTestSuite()
    {
        unsetenv("SDL_VIDEODRIVER");
        display_ = std::make_unique<TestDisplay>();
    }
    static void TearDownTestSuite() { display_.reset(); }
    void SetUp() override
    {
        Machine::SetUp();
        if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
        platform::video_quit();
        unsetenv("SDL_VIDEODRIVER");
        std::string error;
        ASSERT_TRUE(platform::input_init(&error)) << error;
        ASSERT_TRUE(platform::video_init(&error)) << error;
        sdl_window = platform::window_create("rewind", 320, 240, false, &error, false, false);
        ASSERT_NE(sdl_window, nullptr) << error;
        ASSERT_NO_FATAL_FAILURE(focus(sdl_window));
        load_input_config(dir_.c_str());
        host_keymap_load(nullptr);
        player_ = g_players[0];
        wanted_ = g_mouse_capture_wanted;
        headless_ = g_headless;
        diag_ = g_diag_services;
        g_headless = 0;
        ASSERT_NO_FATAL_FAILURE(keep_rewind_history(3));
    }
    void TearDown() override
    {
        if (psx_rewind_is_open()) psx_rewind_cancel();
        psx_rewind_shutdown();
        psx_rewind_set_enabled(0);
        g_players[0] = player_;
        g_mouse_capture_wanted = wanted_;
        g_headless = headless_;
        g_diag_services = diag_;
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        if (sdl_window) {
            mouse_capture_sync();
            platform::window_destroy(sdl_window);
            sdl_window = nullptr;
        }
        if (other_) platform::window_destroy(other_);
        platform::video_quit();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        Machine::TearDown();
    }
    static void focus(platform::Window* w)
    {
        SDL_SetWindowInputFocus(w->sdl);
        for (int i = 0; i < 200 && !platform::window_has_input_focus(w); ++i) {
            platform::pump_input_events([](const platform::InputEvent&) {});
            SDL_Delay(10);
        }
        ASSERT_TRUE(platform::window_has_input_focus(w));
    }
    static inline std::unique_ptr<TestDisplay> display_;
    platform::Window* other_ = nullptr;
    PlayerInput player_{};
    uint8_t wanted_ = 1, headless_ = 0;
    PsxDiagServices diag_{};
};

TEST_F(RewindWindow, TheOpenViewLetsTheMouseGoAndAnUnfocusedWindowsKeysWait)
{
    g_players[0] = PlayerInput{};
    g_players[0].kind = input::KIND_MOUSE;
    g_mouse_capture_wanted = 1;
    mouse_capture_sync();
    EXPECT_EQ(g_mouse_captured, 1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    mouse_capture_sync();
    EXPECT_EQ(g_mouse_captured, 0) << "the open view has the mouse";
    psx_rewind_cancel();
    mouse_capture_sync();
    EXPECT_EQ(g_mouse_captured, 1);
    g_mouse_captured = 0;
    platform::window_relative_mouse(sdl_window, false);

    // A mod's local mouse is let go as the view opens, and a click inside its loop captures nothing.
    static std::vector<uint32_t> heard;
    heard.clear();
    const PSXModMousePolicy policy{32, 0, [](uint32_t) { return 1; },
                                   [](const PSXModMouseEvent* e) { heard.push_back(e->kind); },
                                   [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&policy), 1);
    psx_local_mouse_begin(sdl_window, true);
    uint8_t rx = 0x80, ry = 0x80;
    psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
    heard.clear();
    platform::InputEvent click{};
    click.type = platform::event_type::kMouseButtonDown;
    click.timestamp_ns = platform::ticks_ns();
    click.window_id = platform::window_id(sdl_window);
    click.button = 1;
    EXPECT_TRUE(psx_local_mouse_event(click));
    ASSERT_EQ(heard, std::vector<uint32_t>{1});
    static std::vector<uint32_t> at_first_pass;
    s_rewind_sel.clear();
    s_rewind_step = 0;
    s_rewind_script = {[] {
                           at_first_pass = heard;
                           ASSERT_TRUE(platform::push_mouse_button_event(sdl_window, 1, true, 10, 10));
                       },
                       {}, [] { psx_rewind_cancel(); }};
    g_diag_services.debug_server_poll = rewind_pass;
    ASSERT_EQ(psx_rewind_toggle(), 1);
    rewind_host_pause_loop();
    ASSERT_GE(at_first_pass.size(), 2u);
    EXPECT_EQ(at_first_pass[1], 0u) << "let go before the first pass";
    EXPECT_EQ(std::count(heard.begin(), heard.end(), 1u), 1) << "the click in the loop captured nothing";
    ASSERT_TRUE(platform::push_mouse_button_event(sdl_window, 1, false, 10, 10));
    platform::pump_input_events([](const platform::InputEvent&) {});
    // Until the next frame begins the mouse anew, a click still captures nothing.
    click.type = platform::event_type::kMouseButtonUp;
    click.timestamp_ns = platform::ticks_ns();
    psx_local_mouse_event(click);
    click.type = platform::event_type::kMouseButtonDown;
    click.timestamp_ns = platform::ticks_ns();
    psx_local_mouse_event(click);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), 1u), 1) << "a click after the loop";
    click.type = platform::event_type::kMouseButtonUp;
    psx_local_mouse_event(click);
    psx_local_mouse_clear();

    // A closed window is heard from inside the loop.
    s_rewind_sel.clear();
    s_rewind_step = 0;
    s_rewind_script = {[] {
                           SDL_Event quit{};
                           quit.type = SDL_QUIT;
                           ASSERT_EQ(SDL_PushEvent(&quit), 1);
                       },
                       {}, [] { psx_rewind_cancel(); }};
    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_rewind_toggle(), 1);
    rewind_host_pause_loop();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("lumivane: quit requested (sdl_window_close)"), std::string::npos) << log;

    // Escape and a keyboard player's Circle (S) are another window's keys: only the cancel at the fourth pass ends it.
    g_players[0].kind = input::KIND_KEYBOARD;
    std::string error;
    other_ = platform::window_create("elsewhere", 64, 64, false, &error, false, false);
    ASSERT_NE(other_, nullptr) << error;
    ASSERT_NO_FATAL_FAILURE(focus(other_));
    auto key = [](const char* name, bool down) {
        return [=] { ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name(name), down, 0)); };
    };
    s_rewind_sel.clear();
    s_rewind_step = 0;
    s_rewind_script = {{}, key("Escape", true), key("S", true), {}, [] { psx_rewind_cancel(); }};
    g_diag_services.debug_server_poll = rewind_pass;
    ASSERT_EQ(psx_rewind_toggle(), 1);
    rewind_host_pause_loop();
    EXPECT_EQ(s_rewind_sel.size(), 5u) << "unfocused: the keys did not close the view";
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("Escape"), false, 0));
    ASSERT_TRUE(platform::push_key_event(nullptr, platform::scancode_from_name("S"), false, 0));
    platform::pump_input_events([](const platform::InputEvent&) {});

    // The pad still steers an unfocused view both ways.
    ASSERT_NO_FATAL_FAILURE(attach_player_pad("Brinefall Unfocused Rewind Pad"));
    testing::internal::GetCapturedStdout();
    const int n = psx_rewind_snap_count() - 1;
    s_rewind_sel.clear();
    s_rewind_step = 0;
    s_rewind_script = {{}, press(pad::kLeft, true), press(pad::kLeft, false), press(pad::kRight, true),
                       press(pad::kRight, false), press(pad::kEast, true)};
    ASSERT_EQ(psx_rewind_toggle(), 1);
    rewind_host_pause_loop();
    EXPECT_EQ(s_rewind_sel, (std::vector<int>{n, n, n - 1, n - 1, n, n, n})) << "Circle closed it";
    hold(pad::kEast, false);
    s_rewind_sel.clear();
    s_rewind_step = 0;
    s_rewind_script = {{}, press(pad::kSouth, true)};
    ASSERT_EQ(psx_rewind_toggle(), 1);
    rewind_host_pause_loop();
    EXPECT_EQ(s_rewind_sel.size(), 3u) << "Cross chose";
    hold(pad::kSouth, false);
    // The pad unplugged while the view is open is let go there and then.
    static bool gone = false;
    gone = false;
    s_rewind_sel.clear();
    s_rewind_step = 0;
    s_rewind_script = {{}, [] { platform::virtual_gamepad_detach(s_pad); }, {}, [] {
                           gone = g_players[0].gamepad == nullptr;
                           psx_rewind_cancel();
                       }};
    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_rewind_toggle(), 1);
    rewind_host_pause_loop();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(gone);
    close_player(&g_players[0]);
}

// The game menu and the host pause let a mod's captured mouse go as they
// start and again as they end; a click inside captures nothing, and a button
// let go inside a host pause is let go for the mouse too, so the next frame's
// click captures again.
std::vector<std::function<void()>> s_loop_script;
size_t s_loop_pass = 0;
void loop_script_pass()
{
    const size_t pass = s_loop_pass++;
    if (pass < s_loop_script.size() && s_loop_script[pass]) s_loop_script[pass]();
    if (pass > 200) {  // never ended: end the loop for the failure
        psx_runtime_menu_close();
        psx_host_pause_pop();
    }
}

TEST_F(RewindWindow, TheMenuAndPauseLoopsLetTheMouseGoAndHearItsButton)
{
    static std::vector<uint32_t> heard, at_first_pass;
    static bool held_at_first_pass = false;
    const PSXModMousePolicy policy{32, 0, [](uint32_t) { return 1; },
                                   [](const PSXModMouseEvent* e) { heard.push_back(e->kind); },
                                   [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_EQ(psx_mod_set_local_mouse_policy(&policy), 1);
    psx_runtime_menu_init();
    g_diag_services.debug_server_poll = loop_script_pass;
    auto click = [](uint32_t type) {
        platform::InputEvent e{};
        e.type = type;
        e.timestamp_ns = platform::ticks_ns();
        e.window_id = platform::window_id(sdl_window);
        e.button = 1;
        return psx_local_mouse_event(e);
    };
    for (const bool menu : {true, false}) {
        SCOPED_TRACE(menu ? "game menu" : "host pause");
        psx_local_mouse_begin(sdl_window, true);
        uint8_t rx = 0x80, ry = 0x80;
        psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
        heard.clear();
        EXPECT_TRUE(click(platform::event_type::kMouseButtonDown));
        ASSERT_EQ(heard, std::vector<uint32_t>{1}) << "captured before the loop";
        ASSERT_TRUE(SDL_GetRelativeMouseMode());
        s_loop_pass = 0;
        s_loop_script = {
            [] {
                at_first_pass = heard;
                held_at_first_pass = SDL_GetRelativeMouseMode();
                ASSERT_TRUE(platform::push_mouse_button_event(sdl_window, 1, false, 10, 10));
            },
            [] { ASSERT_TRUE(platform::push_mouse_button_event(sdl_window, 1, true, 10, 10)); },
            [] { ASSERT_TRUE(platform::push_mouse_button_event(sdl_window, 1, false, 10, 10)); },
            [menu] { menu ? psx_runtime_menu_close() : psx_host_pause_pop(); },
        };
        if (menu) {
            ASSERT_EQ(psx_runtime_menu_open(), 1);
            runtime_menu_host_loop();
        } else {
            ASSERT_EQ(psx_host_pause_push("test"), 1);
            host_pause_loop();
        }
        ASSERT_GE(at_first_pass.size(), 2u);
        EXPECT_EQ(at_first_pass[1], 0u) << "let go before the first pass";
        EXPECT_FALSE(held_at_first_pass) << "the window holds the pointer no more";
        EXPECT_EQ(std::count(heard.begin(), heard.end(), 1u), 1) << "a click inside captured nothing";
        EXPECT_EQ(heard.back(), 0u) << "let go again on the way out";
        click(platform::event_type::kMouseButtonDown);
        EXPECT_EQ(std::count(heard.begin(), heard.end(), 1u), 1) << "until the next frame, a click captures nothing";
        click(platform::event_type::kMouseButtonUp);
        if (!menu) {
            // The game menu does not read the mouse; the host pause heard the button go up.
            psx_local_mouse_begin(sdl_window, true);
            psx_local_mouse_pad(true, true, 0xFFFF, &rx, &ry);
            heard.clear();
            EXPECT_TRUE(click(platform::event_type::kMouseButtonDown)) << "the next frame's click captures";
            click(platform::event_type::kMouseButtonUp);
        }
    }
    psx_local_mouse_clear();
    g_dynres.pending_hold_s = 0;
}

}  // namespace
