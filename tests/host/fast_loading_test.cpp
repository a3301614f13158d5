// Fast loading in the per-VBlank host as the session installs it: a sustained
// run of disc reads turns it on, the release frames hold it after the reads
// stop, and with fast loading not chosen the gate stays idle.
#include <string>

#include <gtest/gtest.h>

#include "host/session.h"
#include "host/session_shutdown.h"
#include "host/session_start.h"
#include "diagnostics/rings.h"
#include "present/frame_loading.h"
#include "present/fast_loading.h"
#include "present/run_mode.h"
#include "present/vblank.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/machine/machine.h"
#include "runtime/native/fntrace.h"

namespace {

constexpr uint32_t CD_INDEX = 0x1F801800, CD_COMMAND = 0x1F801801, CD_IRQ_FLAGS = 0x1F801803;
constexpr uint8_t CMD_READN = 0x06, CMD_PAUSE = 0x09;

void command(uint8_t cmd)
{
    cdrom_write(CD_INDEX, 1);
    cdrom_write(CD_IRQ_FLAGS, 0x1F);  // acknowledge what the last command left
    cdrom_write(CD_INDEX, 0);
    cdrom_write(CD_COMMAND, cmd);
    for (int i = 0; i < 100; ++i) cdrom_advance(10000);
}

// One emulated frame: the drive runs, then the VBlank host.
void frame()
{
    for (int i = 0; i < 56; ++i) {
        cdrom_advance(10000);
        cdrom_write(CD_INDEX, 1);
        cdrom_write(CD_IRQ_FLAGS, 0x1F);
    }
    sdl_vblank_present_body();
}

class FastLoading : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string disc = std::string(DEMO_DIR) + "/demo.cue";
        machine_devices_init(disc.c_str());
        ASSERT_EQ(cdrom_has_disc(), 1);
        g_headless = 1;
        session.game = &game;
        ASSERT_TRUE(host::begin_game_session(session, false));
        host::session_audio(session);
        fntrace_restore_game_started(1);  // loads count once the game runs
    }
    void TearDown() override
    {
        fntrace_restore_game_started(0);
        shutdown_runtime();
        fast_loading_session_reset();  // fast loading and the sink off for whatever runs next
    }

    host::GameDescriptionValues game;
    host::Session session;
};

}  // namespace

TEST_F(FastLoading, ASustainedLoadRunsFastAndReleasesAfterTheReads)
{
    g_turbo_loads_enabled = 1;  // as a mod choosing load acceleration does
    g_turbo_load_release_frames = 3;
    g_turbo_audio_sink_enabled = 1;
    command(CMD_READN);
    ASSERT_EQ(cdrom_data_load_read_now(), 1) << "the drive reads data";
    frame();
    const uint64_t transitions = load_transition_total();
    for (int i = 1; i < 39; ++i) frame();
    EXPECT_FALSE(s_presentation_fast_forward) << "39 read frames do not arm the gate";
    EXPECT_EQ(turbo_loads_gate_window_reads(fast_loading_gate()), 39);
    EXPECT_EQ(load_transition_total(), transitions) << "reading frames alike note nothing";
    EXPECT_EQ(g_turbo_audio_sink_active, 0);
    frame();
    EXPECT_TRUE(s_presentation_fast_forward) << "the 40th does";
    EXPECT_EQ(g_turbo_audio_sink_active, 1) << "the chosen sink takes the fast frames' sound";
    ASSERT_EQ(load_transition_total(), transitions + 1);
    LoadTransitionRecord r{};
    ASSERT_EQ(load_transition_get(transitions, &r), 1);
    EXPECT_EQ(r.frame, uint32_t(s_frame_count));
    EXPECT_EQ(r.load_run, 40u);
    EXPECT_EQ(r.read, 1u);
    EXPECT_EQ(r.load, 1u);
    EXPECT_EQ(r.turbo, 1u);

    command(CMD_PAUSE);
    ASSERT_EQ(cdrom_data_load_read_now(), 0);
    const uint64_t before = fast_loading_fast_frames();
    int fast_after_reads = 0;
    for (int i = 0; i < 40 && s_presentation_fast_forward; ++i) {
        frame();
        fast_after_reads += s_presentation_fast_forward;
    }
    EXPECT_FALSE(s_presentation_fast_forward) << "the gate released";
    EXPECT_EQ(g_turbo_audio_sink_active, 0);
    // Read, loading and turbo as each note after the reads stopped found them: the
    // reads end, the load the drive was in ends, the release frames run out.
    std::string after;
    for (uint64_t seq = transitions + 1; seq < load_transition_total(); ++seq) {
        ASSERT_EQ(load_transition_get(seq, &r), 1);
        after += std::to_string(r.read) + std::to_string(r.load) + std::to_string(r.turbo) + " ";
    }
    EXPECT_EQ(after, "011 001 000 ");
    EXPECT_GE(fast_after_reads, 3) << "the release frames held it";
    EXPECT_GT(fast_loading_fast_frames(), before);
    EXPECT_EQ(fast_loading_gate()->armed, 0u);
}

TEST_F(FastLoading, NotChosenTheGateStaysIdle)
{
    EXPECT_EQ(g_turbo_loads_enabled, 0) << "session start turns fast loading off";
    const uint64_t transitions = load_transition_total();
    command(CMD_READN);
    for (int i = 0; i < 45; ++i) frame();
    LoadTransitionRecord r{};
    ASSERT_GT(load_transition_total(), transitions);
    ASSERT_EQ(load_transition_get(load_transition_total() - 1, &r), 1);
    EXPECT_EQ(r.read, 1u);
    EXPECT_EQ(r.load_run, 0u) << "no gate, no reads counted";
    EXPECT_FALSE(s_presentation_fast_forward);
    EXPECT_EQ(turbo_loads_gate_window_reads(fast_loading_gate()), 0);
    EXPECT_EQ(fast_loading_fast_frames(), 0u);
}
