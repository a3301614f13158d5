// Replays driven per VBlank: options from the command line and environment,
// starting playbacks and recordings at the right VBlank, player 1's live
// input into the session, fast playback, exit statuses and frame times.
#include "host/replay_control.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_globals.h"
#include "platform/atomic_write.h"
#include "host/replay_host.h"
#include "host/replay_session.h"
#include "present/frame_loading.h"
#include "present/osd.h"
#include "present/quit.h"
#include "present/vblank.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/video_timing.h"
#include <chrono>

namespace {

// Options and progress of one session. reset() assigns a fresh value, which also clears
// initialised, so the next frame reads the options again.
struct ReplayFrameHost {
    int32_t initialised = 0;
    int32_t exit_at_end = 0;
    int32_t fast = 0;
    // -1 means nothing is saved; 0 or 1 is the fast-forward latch to put back when playback ends.
    int32_t saved_turbo_latch = -1;
    // Borrowed from the command line or the environment, and cleared as soon as the playback has
    // been tried.
    const char* play_file = nullptr;
    const char* record_file = nullptr;
    int64_t record_at = -1;
    int64_t record_frames = 0;
    int64_t recorded_frames = 0;
    uint8_t record_from_power_on = 0;
    std::string power_on_path;
    // Number of the coming VBlank, counted from 0 after a reset.
    int64_t vblank = 0;
    int32_t last_state = 0;

    void reset() { *this = ReplayFrameHost{}; }
};
ReplayFrameHost s_replay_frame_host;

// Kept apart from the session's state, so samples gathered so far survive a session reset.
struct FrameTimes {
    bool read = false;
    std::string path;
    // Each entry packs two values: microseconds * 256 + replay state, and cycles * 2 + the PAL
    // flag.
    std::vector<uint64_t> time, cycles;
    uint64_t last_us = 0, last_cycle = 0;
    bool first = true;
};
FrameTimes s_times;

// The test pattern of a scripted recording.
struct TestInput {
    bool read = false;
    uint32_t seed = 0;
    // Pad words are active low, so 0xFFFF means no button is pressed.
    uint16_t word = 0xFFFF;
    uint64_t frame = 0;
};
TestInput s_test;

std::string s_game_name;
std::string s_disc_serial;
bool s_launcher_asked = false;

bool env_one(const char* name)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

const char* env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// The whole text must be a number: "12" gives 12, while "12x" gives the fallback.
int64_t env_number(const char* name, int64_t fallback)
{
    const char* v = env_text(name);
    if (!v) return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    return *end ? fallback : n;
}

// Ends the run with the replay's status; the session shuts down in order first.
[[noreturn]] void end_process(const char* origin, int status) { host_end_run_status(origin, status); }

bool scripted_record() { return g_replay_scripted_record != 0; }

// Picks the first source that applies: the scripted pattern, the override word, a neutral pad when
// headless, then the real pad. The sticks stay centred at 0x80 unless the real pad supplies them.
void live_p1(uint16_t* buttons, uint8_t sticks[4], int32_t override_word, bool headless)
{
    std::memset(sticks, 0x80, 4);
    const int state = replay_session_state();
    if (!s_test.read) {
        s_test.read = true;
        if (const char* v = env_text("PSX_REPLAY_TEST_INPUT_SEED")) s_test.seed = uint32_t(std::strtoul(v, nullptr, 10));
    }
    // A seed of 0, which is also what an unset variable leaves, turns the pattern off.
    if (scripted_record() && s_test.seed &&
        (state == replay_state::ARMED || state == replay_state::RECORDING)) {
        // A word is held for 8 frames before the generator steps. The sequence depends on the seed
        // alone, so the same seed repeats the same input.
        if (s_test.frame++ % 8 == 0) {
            s_test.seed = s_test.seed * 1664525u + 1013904223u;
            s_test.word = 0xFFFF;
            // Bit 20 decides whether anything is pressed. If so, one of bits 4 to 7 and one of
            // bits 12 to 15 go low, a direction and a face button: selectors 1 and 2 clear bits 5
            // and 14 and give 0xBFDF.
            if (s_test.seed & (1u << 20))
                s_test.word = uint16_t(0xFFFF & ~(1u << (4 + ((s_test.seed >> 28) & 3))) &
                                       ~(1u << (12 + ((s_test.seed >> 24) & 3))));
        }
        *buttons = s_test.word;
        return;
    }
    if (override_word >= 0) {
        *buttons = uint16_t(override_word);
        return;
    }
    if (headless) {
        *buttons = 0xFFFF;
        return;
    }
    // The same layers the pad itself samples through (local devices, mod
    // source and transform, mouse fold), so a recording holds what the game saw.
    PsxNetPad pad{};
    const PadExtHooks hooks = pad_ext_host_hooks();
    if (pad_ext_resolve(&hooks, 0, &pad)) {
        *buttons = pad.buttons;
        std::memcpy(sticks, pad.sticks, 4);
    } else {
        *buttons = 0xFFFF;
    }
}

// Runs on the first frame after a reset, not at the reset itself. Where both exist, a non-empty
// command-line value beats the environment.
void read_options()
{
    ReplayFrameHost& h = s_replay_frame_host;
    h.initialised = 1;
    h.exit_at_end = env_one("PSX_REPLAY_EXIT_AT_END");
    h.fast = g_replay_cli_fast || env_one("PSX_REPLAY_FAST");
    h.play_file = g_replay_cli_path && *g_replay_cli_path ? g_replay_cli_path : env_text("PSX_REPLAY_FILE");
    h.record_file = env_text("PSX_REPLAY_RECORD_FILE");
    h.record_at = env_number("PSX_REPLAY_RECORD_AT", -1);
    h.record_frames = env_number("PSX_REPLAY_RECORD_FRAMES", 0);
    const bool boot = env_one("PSX_REPLAY_RECORD_BOOT");
    // Must come after play_file is settled, because a playback rules out recording from power-on.
    h.record_from_power_on = !h.play_file && (s_launcher_asked || boot);
    if (const char* v = g_replay_cli_verdict && *g_replay_cli_verdict ? g_replay_cli_verdict
                                                                       : env_text("PSX_REPLAY_VERDICT"))
        replay_session_set_verdict_path(v);
    // A launcher request alone does not make a recording scripted. The flag also lets a recording
    // start while an input route plays.
    g_replay_scripted_record = (h.record_file || boot) ? 1 : 0;
}

// The file is named after the game, else the disc serial, else "replay". A failure ends the
// process with status 5 only when exit-at-end was asked for; otherwise the run continues without a
// recording.
void record_from_power_on()
{
    ReplayFrameHost& h = s_replay_frame_host;
    const std::string folder = replay_host_export_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string name = !s_game_name.empty() ? s_game_name : !s_disc_serial.empty() ? s_disc_serial : "replay";
    char path[1024];
    if (!replay_session_boot_path(folder.c_str(), name.c_str(), std::time(nullptr), path, sizeof path)) {
        replay_host_osd("Replay not recorded: no free file name in the replays folder", 2600);
        if (h.exit_at_end) end_process("replay_not_recorded", 5);
        return;
    }
    h.power_on_path = path;
    if (!replay_session_record_power_on(path) && h.exit_at_end) end_process("replay_not_recorded", 5);
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

namespace host {

void replay_control_session_reset(const std::string& game_name, const std::string& disc_serial, bool launcher_asked)
{
    replay_session_shutdown();
    // A value here means a fast playback was cut short. The latch must be restored before reset()
    // below forgets it.
    if (s_replay_frame_host.saved_turbo_latch >= 0) g_manual_turbo_latched = s_replay_frame_host.saved_turbo_latch;
    s_replay_frame_host.reset();
    // -1 keeps replay_host_at_power_on false until the first frame of the new session sets 0.
    replay_host_set_vblank(-1);
    s_game_name = game_name;
    s_disc_serial = disc_serial;
    s_launcher_asked = launcher_asked;
    // The input layer and the serial port get the same test, so both agree on who drives player 1.
    input::set_replay_owner(replay_session_owns_p1);
    SioHostHooks hooks{};
    hooks.replay_session_owns_p1 = [] { return int32_t(replay_session_owns_p1()); };
    sio_host_hooks_install(&hooks);
}

void replay_frame_times_tick(void)
{
    if (!s_times.read) {
        s_times.read = true;
        if (const char* v = env_text("PSX_REPLAY_FRAME_TIMES")) {
            s_times.path = v;
            // Room for about 18 minutes at 60 frames a second before the vectors have to grow.
            s_times.time.reserve(65536);
            s_times.cycles.reserve(65536);
            std::atexit([] { replay_frame_times_write(); });
        }
    }
    if (s_times.path.empty()) return;
    const uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
    const uint64_t cycle = psx_cycle_count;
    // The first sample has no predecessor and records 0 instead of the time since the clock's
    // start.
    const uint64_t dus = s_times.first ? 0 : us - s_times.last_us;
    const uint64_t dcy = s_times.first ? 0 : cycle - s_times.last_cycle;
    s_times.first = false;
    s_times.last_us = us;
    s_times.last_cycle = cycle;
    // The state must stay below 256 to fit: 16683 us in state 2 is stored as 4270850, and the
    // writer splits it again with / 256 and % 256.
    s_times.time.push_back(dus * 256 + uint64_t(replay_session_state()));
    s_times.cycles.push_back(dcy * 2 + (psx_video_timing_is_pal() ? 1 : 0));
}

bool replay_control_frame(int32_t override_word, bool headless)
{
    ReplayFrameHost& h = s_replay_frame_host;
    replay_frame_times_tick();
    if (!h.initialised) read_options();
    // Set before any start below, since the power-on test compares this number with 0.
    replay_host_set_vblank(h.vblank);
    const int64_t vblank = h.vblank++;

    if (h.play_file) {
        const char* file = h.play_file;
        // Cleared before the attempt, so a file that fails to play is not tried again on the next
        // frame.
        h.play_file = nullptr;
        if (!replay_session_play_file(file) && h.exit_at_end) end_process("replay_not_played", 4);
    }
    if (h.record_file && h.record_at >= 0 && vblank == h.record_at) {
        if (!replay_session_record_to(h.record_file) && h.exit_at_end) end_process("replay_not_recorded", 5);
    }
    if (vblank == 0 && h.record_from_power_on) record_from_power_on();

    const int state = replay_session_state();
    bool owned = false;
    // last_state lets the boundary run once more when the session went idle between two frames.
    if (state != replay_state::IDLE || h.last_state != replay_state::IDLE) {
        uint16_t buttons = 0xFFFF, out_buttons = 0xFFFF;
        uint8_t sticks[4], out_sticks[4] = {0x80, 0x80, 0x80, 0x80};
        live_p1(&buttons, sticks, override_word, headless);
        // Read again before the boundary, which may change the state; the frame counts for the
        // state it began in.
        const int before = replay_session_state();
        if (replay_session_boundary(buttons, sticks, &out_buttons, out_sticks)) {
            g_replay_p1_buttons = out_buttons;
            std::memcpy(g_replay_p1_sticks, out_sticks, 4);
            owned = true;
            if (scripted_record() && (before == replay_state::RECORDING || before == replay_state::ARMED)) {
                ++h.recorded_frames;
                // Toggling stops the recording after exactly the requested number of frames. The
                // test is for equality because a second toggle could start a new recording.
                if (h.record_frames > 0 && h.recorded_frames == h.record_frames) replay_session_toggle_record();
            }
        }
    }
    const int now = replay_session_state();
    const bool playing = now == replay_state::WAITING_LOAD || now == replay_state::PLAYING;
    // The player's latch is saved once on entering playback and put back once on leaving it; the
    // sign of the saved value tells which of the two is due.
    if (h.fast) {
        if (playing && h.saved_turbo_latch < 0) {
            h.saved_turbo_latch = g_manual_turbo_latched ? 1 : 0;
            g_manual_turbo_latched = true;
        } else if (!playing && h.saved_turbo_latch >= 0) {
            g_manual_turbo_latched = h.saved_turbo_latch != 0;
            h.saved_turbo_latch = -1;
        }
    }
    // Fires on the change to idle, not while idle. A playback ends with 0 in sync, 3 diverged or 4
    // for other results; a recording ends with 0 if its file exists, else 5.
    if (h.exit_at_end && now == replay_state::IDLE && h.last_state != replay_state::IDLE) {
        const bool was_playing = h.last_state == replay_state::WAITING_LOAD || h.last_state == replay_state::PLAYING;
        int status;
        if (was_playing) {
            const int r = replay_session_last_result();
            status = r == replay_result::IN_SYNC ? 0 : r == replay_result::DIVERGED ? 3 : 4;
        } else {
            const std::string file = h.record_file ? std::string(h.record_file) : h.power_on_path;
            status = file_exists(file) ? 0 : 5;
        }
        end_process("replay_end", status);
    }
    h.last_state = now;
    replay_overlay_unpin_if_idle();
    return owned;
}

}  // namespace host

// The first column is the sample's index since sampling began, so it does not restart with a
// session. Without a path there is nothing to write and the result is 0; a failed write gives -1.
extern "C" int replay_frame_times_write(void)
{
    if (s_times.path.empty()) return 0;
    std::string text = "vblank,us,state,cycles,pal\n";
    char line[96];
    for (size_t i = 0; i < s_times.time.size(); ++i) {
        std::snprintf(line, sizeof line, "%zu,%llu,%u,%llu,%u\n", i, (unsigned long long)(s_times.time[i] / 256),
                      unsigned(s_times.time[i] % 256), (unsigned long long)(s_times.cycles[i] / 2),
                      unsigned(s_times.cycles[i] % 2));
        text += line;
    }
    return psx::atomic_write_file(s_times.path, text, nullptr) ? 0 : -1;
}
