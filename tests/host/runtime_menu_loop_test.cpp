// The game menu's own loop, driven as the player does: the keys and the pad
// buttons it answers with one step per press, the hotkeys that close it, a pad
// pulled out while it is open; and the host pause loop handing events to a mod's
// input sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "host/hotkeys.h"
#include "host/menu/menu_keys.h"
#include "host/menu/menu_pause.h"
#include "host/menu/runtime_menu.h"
#include "platform/platform_input.h"
#include "present/dynres.h"
#include "present/host_interface.h"
#include "present/run_mode.h"
#include "present/smooth_60.h"
#include "runtime/bus/diag_services.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/pad_ext.h"
#include "ui/runtime/runtime_ui.h"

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
std::vector<std::function<void()>> s_steps;

// Each idle pass of the loop records where the menu stands, then takes the next step.
void loop_pass()
{
    const TolvikRuntimeUi* ui = psx_runtime_menu_model();
    s_seen.push_back({ui->current_section, ui->row, ui->in_section, psx_runtime_menu_selected_disc()});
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
        s_steps.clear();
    }
    void TearDown() override
    {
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

}  // namespace
