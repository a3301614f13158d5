// The game menu's own loop, driven as the player does: the keys and the pad
// buttons it answers with one step per press, the hotkeys that close it, a pad
// pulled out while it is open; and the host pause loop handing events to a mod's
// input sink.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "host/hotkeys.h"
#include "host/menu/menu_host.h"
#include "host/menu/menu_keys.h"
#include "host/menu/menu_pause.h"
#include "host/menu/runtime_menu.h"
#include "host/menu/savestate_menu.h"
#include "diagnostics/crash_trace.h"
#include "platform/platform_audio.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "platform/quit_signal.h"
#include "present/dynres.h"
#include "present/host_interface.h"
#include "present/present_dispatch.h"
#include "present/osd.h"
#include "present/software_present.h"
#include "present/video_telemetry.h"
#include "present/window.h"
#include "runtime/gpu/gpu.h"
#include "present/run_mode.h"
#include "present/smooth_60.h"
#include "runtime/bus/diag_services.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/pad_ext.h"
#include "ui/runtime/runtime_ui.h"
#include "tests/config/temp_tree.h"
#include "tests/support/child_exit.h"

namespace {

namespace pad = platform::pad_button;
namespace sc = platform::scancode;
constexpr int kF1 = 58, kF10 = 67;  // the game menu's and the launcher's default keys

struct Seen {
    size_t section, row;
    uint32_t in_section;
    int disc;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{section " << s.section << " row " << s.row << " in " << s.in_section << " disc " << s.disc << "}";
}

std::vector<Seen> s_seen;
std::vector<int32_t> s_pads;  // player 1's pad at each pass
std::vector<std::function<void()>> s_steps;

// Each idle pass of the loop records where the menu stands, then takes the next step.
void loop_pass()
{
    const TolvikRuntimeUi* ui = psx_runtime_menu_model();
    s_seen.push_back({ui->current_section, ui->row, ui->in_section, psx_runtime_menu_selected_disc()});
    s_pads.push_back(g_players[0].gamepad ? g_players[0].instance_id : -1);
    const size_t pass = s_seen.size() - 1;
    if (pass < s_steps.size()) s_steps[pass]();
    if (pass > 200) psx_runtime_menu_close();  // never closed: end the loop for the failure
}

void key(int scancode)
{
    platform::push_key_event(nullptr, scancode, true, 0);
    platform::push_key_event(nullptr, scancode, false, 0);
}

class RuntimeMenuLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(platform::input_init(nullptr));
        host_keymap_load("/nonexistent/config.ini");
        hotkeys_ = g_menu_hotkeys;
        g_menu_hotkeys = {host_keymap_match_event, host_keymap_label, host_keymap_load};
        headless_ = g_headless;
        g_headless = 0;
        diag_ = g_diag_services;
        g_diag_services.debug_server_poll = loop_pass;
        g_players[0] = PlayerInput{};
        cdrom_disc_roster_set(roster_, 3, 1);
        ASSERT_NE(psx_runtime_menu_init(), nullptr);
        s_seen.clear();
        s_pads.clear();
        s_steps.clear();
    }
    void TearDown() override
    {
        // What leaving a loop arms for the frames that follow.
        g_dynres.pending_hold_s = 0;
        g_savestate_input_guard_max_until = g_savestate_input_guard_min_until = 0;
        psx_runtime_menu_close();
        cdrom_disc_roster_set(nullptr, 0, 0);
        g_diag_services = diag_;
        g_headless = headless_;
        g_menu_hotkeys = hotkeys_;
        g_players[0] = PlayerInput{};
    }

    const char* roster_[3] = {"/nonexistent/disc1.cue", "/nonexistent/disc2.cue", "/nonexistent/disc3.cue"};
    uint8_t headless_ = 0;
    PsxDiagServices diag_{};
    MenuHotkeys hotkeys_{};
};

TEST_F(RuntimeMenuLoop, KeysStepTheMenuOncePerPress)
{
    const int keys[] = {sc::kDown, sc::kUp, sc::kReturn, sc::kRight, sc::kRight,
                        sc::kRight, sc::kLeft, sc::kSpace, sc::kBackspace, sc::kEscape};
    for (int k : keys) s_steps.push_back([k] { key(k); });
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    runtime_menu_host_loop();
    EXPECT_FALSE(psx_runtime_menu_is_open());
    const std::vector<Seen> want{
        {0, 0, 0, 1},  // the root, on the Disc page's entry
        {1, 0, 0, 1},  // Down: the Game page's entry
        {0, 0, 0, 1},  // Up
        {0, 0, 1, 1},  // Return: into the Disc page
        {0, 0, 1, 2},  // Right: disc 2
        {0, 0, 1, 3},
        {0, 0, 1, 3},  // the roster ends at 3
        {0, 0, 1, 2},  // Left
        {0, 0, 1, 3},  // Space: accept steps the disc on
        {0, 0, 0, 3},  // Backspace: out of the page
        {0, 0, 0, 3},  // Escape: closed, the pass ends
    };
    EXPECT_EQ(s_seen, want);
}

void key_down(int scancode) { platform::push_key_event(nullptr, scancode, true, 0); }
void key_up(int scancode) { platform::push_key_event(nullptr, scancode, false, 0); }
// A key the player holds down: the system's repeat of its press.
void key_repeat(int scancode)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.repeat = 1;
    e.key.keysym.scancode = SDL_Scancode(scancode);
    e.key.keysym.sym = SDL_GetKeyFromScancode(SDL_Scancode(scancode));
    SDL_PushEvent(&e);
}

// A key acts as it goes down, not as it comes up; a held key's repeats neither
// close the menu nor enter or leave a page, but they do step a value.
TEST_F(RuntimeMenuLoop, KeysActAsTheyGoDownAndRepeatsOnlyStepValues)
{
    s_steps = {
        [] { key_repeat(sc::kEscape); },
        [] { key_repeat(kF1); },
        [] { key_repeat(kF10); },
        [] { key_repeat(sc::kReturn); },
        [] { key_down(sc::kReturn); },  // into the Disc page
        [] { key_up(sc::kReturn); },
        [] { key_down(sc::kRight); },   // disc 2
        [] { key_repeat(sc::kRight); },  // disc 3
        [] { key_up(sc::kRight); },
        [] { key_repeat(sc::kBackspace); },
        [] { key_down(sc::kBackspace); },  // out of the page
        [] { key_up(sc::kBackspace); },
        [] { key_down(sc::kEscape); },  // closed
    };
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    runtime_menu_host_loop();
    key_up(sc::kEscape);
    EXPECT_FALSE(psx_runtime_menu_is_open());
    const std::vector<Seen> want{
        {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1},
        {0, 0, 1, 1}, {0, 0, 1, 1},  // Return went down, then up
        {0, 0, 1, 2}, {0, 0, 1, 3}, {0, 0, 1, 3},
        {0, 0, 1, 3}, {0, 0, 0, 3}, {0, 0, 0, 3}, {0, 0, 0, 3},
    };
    EXPECT_EQ(s_seen, want);
}

TEST_F(RuntimeMenuLoop, TheMenuAndLauncherKeysCloseIt)
{
    for (int close_key : {kF1, kF10}) {
        SCOPED_TRACE(close_key);
        s_seen.clear();
        s_steps = {[] { key(platform::scancode::kE); }, [close_key] { key(close_key); }};
        ASSERT_EQ(psx_runtime_menu_open(), 1);
        runtime_menu_host_loop();
        EXPECT_FALSE(psx_runtime_menu_is_open());
        EXPECT_EQ(s_seen.size(), 3u) << "a key the menu does not use leaves it open; the next closes it";
    }
}

int32_t s_pad = -1;
void hold(int button, bool down) { platform::virtual_gamepad_set_button(s_pad, button, down); }

// A software gamepad as player 1's device; the note of its opening is dropped.
void attach_player_pad(const char* name)
{
    s_pad = platform::virtual_gamepad_attach(name);
    ASSERT_GE(s_pad, 0);
    set_player_device(&g_players[0], "gamepad", 1);
    testing::internal::CaptureStdout();
    refresh_player_devices();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_players[0].gamepad, nullptr);
}

TEST_F(RuntimeMenuLoop, PadButtonsStepItOncePerPressAndAPulledPadIsLetGo)
{
    s_pad = platform::virtual_gamepad_attach("Brinefall Menu Pad");
    ASSERT_GE(s_pad, 0);
    set_player_device(&g_players[0], "gamepad", 1);
    testing::internal::CaptureStdout();
    refresh_player_devices();
    ASSERT_NE(g_players[0].gamepad, nullptr);
    // Held when the menu opens: neither Circle nor Cross acts until pressed again.
    hold(pad::kEast, true);
    hold(pad::kSouth, true);
    s_steps = {
        [] {},
        [] { hold(pad::kEast, false), hold(pad::kSouth, false); },
        [] { hold(pad::kSouth, true); },                              // into the Disc page
        [] { hold(pad::kSouth, false), hold(pad::kRight, true); },  // disc 2
        [] {},                                                        // held: no second step
        [] { hold(pad::kRight, false), hold(pad::kDown, true); },   // row 1
        [] { hold(pad::kDown, false), hold(pad::kUp, true); },      // row 0
        [] { hold(pad::kUp, false), hold(pad::kLeft, true); },      // disc 1
        [] { hold(pad::kLeft, false), hold(pad::kEast, true); },    // out of the page
        [] { hold(pad::kEast, false), platform::virtual_gamepad_detach(s_pad); },
        [] { key(sc::kEscape); },
    };
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    runtime_menu_host_loop();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(psx_runtime_menu_is_open());
    const std::vector<Seen> want{
        {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 1, 2}, {0, 0, 1, 2},
        {0, 1, 1, 2}, {0, 0, 1, 2}, {0, 0, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1},
    };
    EXPECT_EQ(s_seen, want);
    EXPECT_EQ(g_players[0].gamepad, nullptr) << "the pulled pad is closed";
    close_player(&g_players[0]);
}

// The chord (Back + left stick) closes the menu when it comes down inside it,
// in either order or both at once, but not while held from before it opened;
// either button alone does nothing. On the way out the loop notes whether the
// chord is still down, so the next frame does not open the menu again.
TEST_F(RuntimeMenuLoop, TheChordClosesItWhenPressedAnewAndIsNotedOnTheWayOut)
{
    struct Press {
        size_t pass;
        int button;
        bool down;
    };
    struct Row {
        const char* what;
        std::vector<int> held;  // when the menu opens
        std::vector<Press> presses;
        size_t passes;  // until it closed; Escape closes it at pass 6 otherwise
        int chord_was;
    };
    const Row rows[] = {
        {"both at once", {}, {{0, pad::kBack, true}, {0, pad::kLeftStick, true}}, 2, 1},
        {"Back held, then the stick", {pad::kBack}, {{0, pad::kLeftStick, true}}, 2, 1},
        {"the stick held, then Back", {pad::kLeftStick}, {{0, pad::kBack, true}}, 2, 1},
        {"held from before, let go and pressed again",
         {pad::kBack, pad::kLeftStick},
         {{2, pad::kLeftStick, false}, {3, pad::kLeftStick, true}},
         5,
         1},
        {"the stick alone", {}, {{0, pad::kLeftStick, true}}, 7, 0},
        {"Back alone", {}, {{0, pad::kBack, true}}, 7, 0},
        {"nothing held", {}, {}, 7, 0},
    };
    ASSERT_NO_FATAL_FAILURE(attach_player_pad("Brinefall Chord Menu Pad"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (int b : {pad::kBack, pad::kLeftStick}) hold(b, false);
        for (int b : row.held) hold(b, true);
        s_seen.clear();
        s_steps.assign(7, [] {});
        for (const Press& p : row.presses) {
            const auto before = s_steps[p.pass];
            s_steps[p.pass] = [before, p] { before(), hold(p.button, p.down); };
        }
        s_steps[5] = [] { key(sc::kEscape); };  // out of the root: closed
        g_runtime_menu_chord_was = -1;
        ASSERT_EQ(psx_runtime_menu_open(), 1);
        runtime_menu_host_loop();
        EXPECT_FALSE(psx_runtime_menu_is_open());
        EXPECT_EQ(s_seen.size(), row.passes);
        EXPECT_EQ(g_runtime_menu_chord_was, row.chord_was);
    }
    for (int b : {pad::kBack, pad::kLeftStick}) hold(b, false);
    platform::virtual_gamepad_detach(s_pad);
    close_player(&g_players[0]);
}

// A press the host has not read yet when the menu opens (it came after the
// frame's last look at the pad) is a press: the first pass acts on it.
TEST_F(RuntimeMenuLoop, APressNotYetReadWhenItOpensCounts)
{
    ASSERT_NO_FATAL_FAILURE(attach_player_pad("Brinefall Pending Pad"));
    // Down on the device, not yet in what the host reads: the next event pump brings it in.
    auto pending = [](int button) {
        SDL_JoystickSetVirtualButton(SDL_JoystickFromInstanceID(s_pad), button, SDL_PRESSED);
    };
    struct Row {
        const char* what;
        int held, pending;
        size_t passes;       // until it closed (Escape at pass 3 otherwise)
        uint32_t in_section;  // at the first pass
    };
    const Row rows[] = {
        {"Cross", -1, pad::kSouth, 5, 1},
        {"the stick, Back held", pad::kBack, pad::kLeftStick, 1, 0},
        {"Back, the stick held", pad::kLeftStick, pad::kBack, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        s_seen.clear();
        s_steps = {[] {}, [] {}, [] { key(sc::kEscape); }, [] { key(sc::kEscape); }};
        if (row.held >= 0) hold(row.held, true);
        ASSERT_GT(SDL_JoystickGetButton(SDL_JoystickFromInstanceID(s_pad), row.pending), -1);
        pending(row.pending);
        ASSERT_EQ(platform::gamepad_button(g_players[0].gamepad, row.pending), false) << "not read yet";
        ASSERT_EQ(psx_runtime_menu_open(), 1);
        runtime_menu_host_loop();
        EXPECT_FALSE(psx_runtime_menu_is_open());
        EXPECT_EQ(s_seen.size(), row.passes);
        ASSERT_FALSE(s_seen.empty());
        EXPECT_EQ(s_seen[0].in_section, row.in_section);
        for (int b : {pad::kSouth, pad::kBack, pad::kLeftStick}) hold(b, false);
    }
    platform::virtual_gamepad_detach(s_pad);
    close_player(&g_players[0]);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Pads come and go while the menu is open: another pad's arrival or removal
// leaves player 1's pad alone, pulling player 1's pad hands the player the next
// one at once, and a pad plugged into an empty player is taken and answers.
TEST_F(RuntimeMenuLoop, PadsPluggedAndPulledWhileItIsOpen)
{
    static int32_t a, b, c, d;
    a = platform::virtual_gamepad_attach("Brinefall Pad A");
    ASSERT_GE(a, 0);
    set_player_device(&g_players[0], "gamepad", 1);
    testing::internal::CaptureStdout();
    refresh_player_devices();
    ASSERT_EQ(g_players[0].instance_id, a);
    using platform::virtual_gamepad_set_button;
    s_steps = {
        [] { b = platform::virtual_gamepad_attach("Brinefall Pad B"); },
        [] { c = platform::virtual_gamepad_attach("Brinefall Pad C"); },
        [] { platform::virtual_gamepad_detach(c); },  // not player 1's
        [] { platform::virtual_gamepad_detach(a); },  // player 1's: B takes over
        [] { virtual_gamepad_set_button(b, pad::kSouth, true); },
        [] { virtual_gamepad_set_button(b, pad::kSouth, false), virtual_gamepad_set_button(b, pad::kRight, true); },
        [] { platform::virtual_gamepad_detach(b); },  // pulled with Right held
        // A button held on the pad the player is given is a press of that pad.
        [] {
            d = platform::virtual_gamepad_attach("Brinefall Pad D");
            virtual_gamepad_set_button(d, pad::kRight, true);
        },
        [] { virtual_gamepad_set_button(d, pad::kRight, false), virtual_gamepad_set_button(d, pad::kDown, true); },
        // Right on the Insert row does nothing: it is no accept.
        [] { virtual_gamepad_set_button(d, pad::kDown, false), virtual_gamepad_set_button(d, pad::kRight, true); },
        [] { virtual_gamepad_set_button(d, pad::kRight, false), key(sc::kEscape); },
        [] { key(sc::kEscape); },
    };
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    runtime_menu_host_loop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(psx_runtime_menu_is_open());
    EXPECT_STREQ(psx_runtime_menu_model()->status_text, "Saved") << "the disc choice had the last word: nothing tried to insert";
    const std::vector<int32_t> pads{a, a, a, a, b, b, b, -1, d, d, d, d, d};
    EXPECT_EQ(s_pads, pads);
    const std::vector<Seen> want{
        {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1},
        {0, 0, 1, 1},  // Cross on B: into the Disc page
        {0, 0, 1, 2},  // Right on B: disc 2
        {0, 0, 1, 2},
        {0, 0, 1, 3},  // Right held on D as it is taken: disc 3
        {0, 1, 1, 3}, {0, 1, 1, 3},
        {0, 0, 0, 3}, {0, 0, 0, 3},  // Escape twice: out of the page, closed
    };
    EXPECT_EQ(s_seen, want);
    EXPECT_EQ(count_of(out, "opened controller"), 3u) << "A, B and D each opened once:\n" << out;
    platform::virtual_gamepad_detach(d);
    close_player(&g_players[0]);
}

int s_sunk = 0;
int sink_keys(const void* event, void*)
{
    const auto* e = static_cast<const platform::InputEvent*>(event);
    s_sunk += e->type == platform::event_type::kKeyDown;
    return 1;
}
int s_pause_passes = 0;
void pause_pass()
{
    if (s_pause_passes++ == 0) key(sc::kReturn);
    else psx_host_pause_pop();
}

int s_resumes = 0;

// While the host is paused, a mod's input sink gets the host's events; leaving
// the pause restarts what would read the time paused as lag.
TEST_F(RuntimeMenuLoop, HostPauseHandsEventsToTheInputSinkAndResumesFresh)
{
    s_sunk = 0;
    s_pause_passes = 0;
    s_resumes = 0;
    g_diag_services.debug_server_poll = pause_pass;
    g_host_resume_reset = [] { ++s_resumes; };
    g_smooth_60_state.valid = true;
    g_audio_cycle_resync = 0;
    const double hold = g_dynres.pending_hold_s;
    g_dynres.pending_hold_s = 0;
    g_savestate_input_guard_max_until = 0;
    psx_host_set_input_sink(sink_keys, nullptr);
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    host_pause_loop();
    psx_host_set_input_sink(nullptr, nullptr);
    g_host_resume_reset = nullptr;
    EXPECT_EQ(psx_host_pause_depth(), 0);
    EXPECT_EQ(s_pause_passes, 2);
    EXPECT_EQ(s_sunk, 1);
    EXPECT_EQ(s_resumes, 1);
    EXPECT_FALSE(g_smooth_60_state.valid);
    EXPECT_EQ(g_audio_cycle_resync, 1);
    EXPECT_DOUBLE_EQ(g_dynres.pending_hold_s, 2.0) << "no resolution step right after the pause";
    EXPECT_NE(g_savestate_input_guard_max_until, 0u) << "buttons held through the pause do not reach the game";
    g_dynres.pending_hold_s = hold;
    g_savestate_input_guard_max_until = 0;
    g_savestate_input_guard_min_until = 0;
}

// The host pause loop's passes take the same steps; a pause never ended ends for the failure.
void pause_steps_pass()
{
    s_seen.push_back({});
    const size_t pass = s_seen.size() - 1;
    if (pass < s_steps.size()) s_steps[pass]();
    if (pass > 200) psx_host_pause_pop();
}

// Runs the game menu's loop, or a host pause whose passes take the same steps.
void run_loop(bool menu)
{
    if (menu) {
        ASSERT_EQ(psx_runtime_menu_open(), 1);
        runtime_menu_host_loop();
        return;
    }
    const auto poll = g_diag_services.debug_server_poll;
    g_diag_services.debug_server_poll = pause_steps_pass;
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    host_pause_loop();
    g_diag_services.debug_server_poll = poll;
}

[[noreturn]] void quit_child(bool menu)
{
    platform::quit_signals_install();
    s_steps = {[] {}, [] { std::raise(SIGUSR1); }, [] {}};
    if (menu) s_steps.push_back([] { key(sc::kEscape); });
    else s_steps.push_back([] { psx_host_pause_pop(); });
    testing::internal::CaptureStdout();
    run_loop(menu);
    const std::string out = testing::internal::GetCapturedStdout();
    platform::quit_signal_clear();
    EXPECT_NE(out.find("lumivane: quit requested (signal_soft)"), std::string::npos) << out;
    EXPECT_EQ(out.find("(null)"), std::string::npos) << "no quit before the signal:\n" << out;
    EXPECT_STREQ(psx_crash_trace_exit_origin(), "signal_soft");
    exit_child();
}

// Ends the process from inside the loop; coming back out of it is the failure.
[[noreturn]] void time_limit_child(bool menu)
{
    setenv("PSX_EXIT_AFTER_MS", "1", 1);
    run_loop(menu);
    exit_child(true);
}

// A quit (here a signal) and the run's time limit are heard while the game
// stands still in either loop.
TEST_F(RuntimeMenuLoop, AQuitOrTheTimeLimitIsHeardInsideTheLoops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool menu : {true, false}) {
        SCOPED_TRACE(menu ? "game menu" : "host pause");
        EXPECT_EXIT(quit_child(menu), testing::ExitedWithCode(0), "");
        EXPECT_EXIT(time_limit_child(menu), testing::ExitedWithCode(0), "");
    }
}

// Only what opened a loop is undone on leaving it: a loop entered with nothing
// to show returns at once, and each one that ran restarts the timing once.
TEST_F(RuntimeMenuLoop, ALoopWithNothingToShowReturnsAtOnce)
{
    s_resumes = 0;
    g_host_resume_reset = [] { ++s_resumes; };
    gpu_vblank_arm_deferred_present();
    runtime_menu_host_loop();
    host_pause_loop();
    EXPECT_EQ(s_resumes, 0);
    EXPECT_TRUE(s_seen.empty());
    EXPECT_EQ(gpu_vblank_present_pending(), 1) << "the frame's present still waits";
    s_steps = {[] { key(sc::kEscape); }};
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    runtime_menu_host_loop();
    EXPECT_EQ(s_resumes, 1);
    EXPECT_EQ(gpu_vblank_present_pending(), 0) << "a present held back before the menu is not made after it";
    g_host_resume_reset = nullptr;
    const double hold = g_dynres.pending_hold_s;
    EXPECT_DOUBLE_EQ(hold, 2.0);
}

// While a mod's sink takes only the keys, a pad pulled out during a host pause
// is still let go there and then.
TEST_F(RuntimeMenuLoop, APadPulledDuringAHostPauseIsLetGo)
{
    ASSERT_NO_FATAL_FAILURE(attach_player_pad("Brinefall Paused Pad"));
    static bool gone = false;
    gone = false;
    psx_host_set_input_sink(
        [](const void* event, void*) {
            const auto* e = static_cast<const platform::InputEvent*>(event);
            return e->type == platform::event_type::kKeyDown || e->type == platform::event_type::kKeyUp ? 1 : 0;
        },
        nullptr);
    g_diag_services.debug_server_poll = pause_steps_pass;
    s_steps = {[] { platform::virtual_gamepad_detach(s_pad); }, [] {
                   gone = g_players[0].gamepad == nullptr;
                   psx_host_pause_pop();
               }};
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    host_pause_loop();
    psx_host_set_input_sink(nullptr, nullptr);
    EXPECT_TRUE(gone);
    close_player(&g_players[0]);
}

// Without a renderer of its own, each pass of a loop shows a black picture
// with the on-screen messages over it, in a window or in a headless OpenGL
// run; a headless run shows nothing.
TEST_F(RuntimeMenuLoop, EachPassShowsABlackPictureWithTheMessages)
{
    std::string error;
    ASSERT_TRUE(platform::video_init(&error)) << error;
    sdl_window = platform::window_create("menu", 320, 240, true, &error, false, false);
    ASSERT_NE(sdl_window, nullptr) << error;
    sdl_renderer = platform::renderer_create(sdl_window);
    ASSERT_NE(sdl_renderer, nullptr);
    static uint64_t presents_at_first = 0;
    static bool black_at_first = false, message_at_first = false;
    auto presents = [] {
        VideoTelemetrySnapshot t{};
        psx_video_telemetry_snapshot(&t);
        return t.presents + t.errors;  // made or tried
    };
    platform::Renderer* const renderer = sdl_renderer;
    struct Row {
        bool menu;
        uint8_t headless, headless_opengl;
        bool renderer, shows;
    };
    for (const Row& row : {Row{true, 0, 0, true, true}, Row{true, 1, 1, true, true}, Row{true, 1, 0, true, false},
                           Row{false, 0, 0, true, true}, Row{false, 1, 0, true, false}, Row{true, 0, 0, false, false},
                           Row{false, 0, 0, false, false}}) {
        SCOPED_TRACE(testing::Message() << (row.menu ? "game menu" : "host pause") << " headless " << int(row.headless)
                                        << " headless OpenGL " << int(row.headless_opengl) << " renderer "
                                        << row.renderer);
        sdl_renderer = renderer;
        platform::renderer_clear(sdl_renderer, 0xFFFF0000u);  // what the game showed last
        platform::renderer_present(sdl_renderer);
        if (!row.renderer) sdl_renderer = nullptr;  // none made yet: nothing to show on
        host_osd_push("Paused for a test", 60000);
        g_headless = row.headless;
        g_headless_opengl = row.headless_opengl;
        const uint64_t before = presents();
        s_seen.clear();
        s_steps = {[before, presents] {
                       presents_at_first = presents() - before;
                       std::vector<uint8_t> rgb;
                       int w = 0, h = 0;
                       black_at_first = message_at_first = false;
                       if (!platform::renderer_read_rgb(sdl_renderer, &rgb, &w, &h) || w <= 0 || h <= 0) return;
                       const size_t centre = (size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3;
                       black_at_first = rgb[centre] == 0 && rgb[centre + 1] == 0 && rgb[centre + 2] == 0;
                       message_at_first = std::any_of(rgb.begin(), rgb.end(), [](uint8_t v) { return v > 128; });
                   },
                   [menu = row.menu] { menu ? psx_runtime_menu_close() : psx_host_pause_pop(); }};
        ASSERT_NO_FATAL_FAILURE(run_loop(row.menu));
        EXPECT_EQ(s_seen.size(), 2u);
        EXPECT_EQ(presents_at_first, row.shows ? 1u : 0u);
        if (row.shows) {
            EXPECT_TRUE(black_at_first) << "the game's last picture is not left up";
            EXPECT_TRUE(message_at_first) << "the messages are drawn over the black";
        }
    }
    g_headless_opengl = 0;
    host_osd_reset();
    sdl_renderer = renderer;
    platform::renderer_destroy(sdl_renderer);
    sdl_renderer = nullptr;
    platform::window_destroy(sdl_window);
    sdl_window = nullptr;
}

// After a picture of the game, the loops keep that picture up (with the
// messages) in place of black, one present a pass.
TEST_F(RuntimeMenuLoop, TheGamesLastPictureStaysUpInTheLoops)
{
    std::string error;
    ASSERT_TRUE(platform::video_init(&error)) << error;
    sdl_window = platform::window_create("menu", 640, 480, true, &error, false, false);
    ASSERT_NE(sdl_window, nullptr) << error;
    gpu_init();
    present_session_reset();
    uint16_t* vram = gpu_get_vram();
    for (int i = 0; i < 1024 * 512; ++i) vram[i] = 0x7FFF;  // white
    gpu_write_gp1(0x00000000);
    gpu_write_gp1(0x08000001);  // 320 wide, NTSC, 15-bit
    gpu_write_gp1(0x03000000);  // display on
    static uint64_t presents_at_first = 0;
    static bool white_at_first = false;
    for (const bool menu : {true, false}) {
        SCOPED_TRACE(menu ? "game menu" : "host pause");
        ASSERT_TRUE(present_dispatch(false, true, -1));
        ASSERT_NE(sdl_renderer, nullptr);
        VideoTelemetrySnapshot t{};
        psx_video_telemetry_snapshot(&t);
        static uint64_t before = 0;
        before = t.presents;
        s_seen.clear();
        s_steps = {[] {
                       VideoTelemetrySnapshot now{};
                       psx_video_telemetry_snapshot(&now);
                       presents_at_first = now.presents - before;
                       std::vector<uint8_t> rgb;
                       int w = 0, h = 0;
                       white_at_first = platform::renderer_read_rgb(sdl_renderer, &rgb, &w, &h) && w > 0 && h > 0 &&
                                        rgb[(size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3] > 200;
                   },
                   [menu] { menu ? psx_runtime_menu_close() : psx_host_pause_pop(); }};
        ASSERT_NO_FATAL_FAILURE(run_loop(menu));
        EXPECT_EQ(presents_at_first, 1u) << "one present a pass";
        EXPECT_TRUE(white_at_first) << "the game's picture, not black";
    }
    sw_present_release();
    platform::window_destroy(sdl_window);
    sdl_window = nullptr;
}

// An in-game menu provider's requests posted while the host is paused (here
// the port swap) are carried out by the pause loop itself, pass by pass.
TEST_F(RuntimeMenuLoop, AHostPauseCarriesOutTheMenuProvidersRequests)
{
    PsxMenuProvider p{};
    p.version = 1;
    p.attach = [](void*, void*, void*, const PsxMenuHost*) { return 1; };
    ASSERT_EQ(psx_menu_set_provider(&p), 1);
    TempTree tree;
    const int gl = g_gl_active;
    g_gl_active = 1;  // the in-game menu comes up on OpenGL only
    testing::internal::CaptureStdout();
    tolvik_overlay_setup(tree.path("brinefall_2").c_str(), "Demo");
    testing::internal::GetCapturedStdout();
    g_gl_active = gl;
    ASSERT_EQ(menu_provider_attached(), 1);
    const uint8_t swapped = g_controller_ports_swapped;
    static uint8_t after_first = 0;
    g_diag_services.debug_server_poll = pause_steps_pass;
    s_steps = {[] { after_first = g_controller_ports_swapped; }, [] { psx_host_pause_pop(); }};
    ASSERT_EQ(mh_session_set(3, swapped ? 0 : 1), 1);
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    host_pause_loop();
    EXPECT_EQ(after_first, swapped ? 0 : 1) << "swapped by the first pass";
    g_controller_ports_swapped = swapped;
    tolvik_overlay_teardown();
    psx_menu_set_provider(nullptr);
    menu_host_reset();
}

// The sound stops while the game menu or a host pause holds the game, and
// starts again on leaving; the save-state menu leaves it playing.
class MenuLoopAudio : public RuntimeMenuLoop {
protected:
    void SetUp() override
    {
        RuntimeMenuLoop::SetUp();
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", tree_.path("out.raw").c_str(), 1);
        std::string error;
        ASSERT_TRUE(platform::audio_init(&error)) << error;
        PsxAudioSpec want{44100, platform_audio::FORMAT_S16LE, 2, 512,
                          [](void*, uint8_t* out, int32_t bytes) {
                              std::fill(out, out + bytes, uint8_t(0));
                              s_pulls.fetch_add(1);
                          },
                          nullptr};
        PsxAudioSpec have{};
        device_ = psx_sdl_audio_open(&want, &have);
        ASSERT_NE(device_, 0u);
        ASSERT_EQ(psx_sdl_audio_resume(device_), 0);
        sdl_audio_device = device_;
        ASSERT_TRUE(pulls_go_on()) << "the output plays before any loop";
    }
    void TearDown() override
    {
        sdl_audio_device = 0;
        if (device_) psx_sdl_audio_close(device_);
        platform::audio_quit();
        unsetenv("SDL_DISKAUDIOFILE");
        RuntimeMenuLoop::TearDown();
    }
    // Whether the output asks for sound again within a few seconds.
    static bool pulls_go_on()
    {
        const int from = s_pulls.load();
        for (int i = 0; i < 500; ++i) {
            if (s_pulls.load() > from + 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Whether the output stays quiet for a while (it asks every ~12 ms when playing).
    static bool pulls_stand_still()
    {
        const int from = s_pulls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return s_pulls.load() == from;
    }
    static inline std::atomic<int> s_pulls{0};
    static inline bool s_quiet = false, s_playing = false;
    TempTree tree_;
    uint32_t device_ = 0;
};

TEST_F(MenuLoopAudio, TheGameMenuAndAHostPauseStopTheSoundTheSaveStateMenuDoesNot)
{
    s_quiet = false;
    s_steps = {[] { s_quiet = pulls_stand_still(); }, [] { key(sc::kEscape); }};
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    runtime_menu_host_loop();
    EXPECT_TRUE(s_quiet) << "the game menu";
    EXPECT_TRUE(pulls_go_on()) << "after the game menu";

    s_quiet = false;
    s_seen.clear();
    g_diag_services.debug_server_poll = pause_steps_pass;
    s_steps = {[] { s_quiet = pulls_stand_still(); }, [] { psx_host_pause_pop(); }};
    ASSERT_EQ(psx_host_pause_push("test"), 1);
    host_pause_loop();
    EXPECT_TRUE(s_quiet) << "the host pause";
    EXPECT_TRUE(pulls_go_on()) << "after the host pause";

    s_playing = false;
    g_diag_services.debug_server_poll = [] {
        s_playing = pulls_go_on();
        savestate_menu_toggle(0);
    };
    savestate_menu_reset();
    savestate_menu_toggle(0);
    ASSERT_TRUE(savestate_menu_is_open());
    savestate_menu_host_pause_loop();
    EXPECT_FALSE(savestate_menu_is_open());
    EXPECT_TRUE(s_playing) << "the save-state menu";
    savestate_menu_reset();
}

}  // namespace
