// What the player is told when a save or load finishes or is refused, the
// pad input guard after a load, and the post-load probe switch.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/hotkeys.h"
#include "host/savestate_notify.h"
#include "present/disc_tray.h"
#include "present/dynres.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/smooth_60.h"
#include "present/post_load_probe.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/savestate/savestate_frontend.h"

namespace {

int s_slot_notes = 0;

class SavestateNotify : public testing::Test {
protected:
    void SetUp() override
    {
        host_osd_reset();
        s_slot_notes = 0;
        g_savestate_slots_changed = [] { ++s_slot_notes; };
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    }
    void TearDown() override
    {
        g_savestate_slots_changed = nullptr;
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        unsetenv("PSX_POST_LOAD_PROBE");
        post_load_probe_reset();
    }
};

TEST_F(SavestateNotify, MessagesNameTheQuickSlotOrTheSlotFromOne)
{
    struct Case {
        int op, slot, ok;
        const char* text;
        int slot_notes;
    } cases[] = {
        {0, 12, 1, "Quick saved", 1},     {0, 12, 0, "Quick save failed", 0}, {0, 3, 1, "Saved slot 4", 1},
        {0, 3, 0, "Save failed slot 4", 0}, {1, 12, 1, "Quick loaded", 0},    {1, 0, 1, "Loaded slot 1", 0},
        {1, 12, 0, "Quick load failed", 0}, {1, 0, 0, "Load failed slot 1", 0},
    };
    for (const Case& c : cases) {
        s_slot_notes = 0;
        psx_frontend_on_savestate_notify(c.op, c.slot, c.ok);
        EXPECT_STREQ(host_osd_message(), c.text);
        EXPECT_EQ(s_slot_notes, c.slot_notes) << c.text;
    }
    psx_frontend_on_savestate_refused(1, 2, "Slot 3 is from another disc");
    EXPECT_STREQ(host_osd_message(), "Slot 3 is from another disc");
}

uint32_t s_now_ms = 0;

// A finished save or load is shown for two seconds, a refusal for three.
TEST_F(SavestateNotify, MessagesLastTwoSecondsAndRefusalsThree)
{
    host_osd_set_clock([] { return s_now_ms; });
    const auto shown_at = [](uint32_t ms) {
        s_now_ms = ms;
        host_osd_needs_present();
        return std::string(host_osd_message());
    };
    s_now_ms = 1000;
    psx_frontend_on_savestate_notify(0, 3, 1);
    EXPECT_EQ(shown_at(2999), "Saved slot 4");
    EXPECT_EQ(shown_at(3000), "");
    psx_frontend_on_savestate_refused(1, 2, "Slot 3 is from another disc");
    EXPECT_EQ(shown_at(5999), "Slot 3 is from another disc");
    EXPECT_EQ(shown_at(6000), "");
    host_osd_set_clock(nullptr);
}

// Installed, the save-state layer's hooks are these. The rewind panel asks
// it for the menu key's label: it gets it with 1, or 0 when there is none or
// nowhere to put it.
TEST_F(SavestateNotify, TheInstalledHooksReachTheHostAndTheKeyLabelSaysWhetherThereIsOne)
{
    const SavestateFrontendHooks saved = g_savestate_frontend;
    savestate_notify_install();
    g_savestate_frontend.psx_frontend_on_savestate_notify(0, 3, 1);
    EXPECT_STREQ(host_osd_message(), "Saved slot 4");
    g_savestate_frontend.psx_frontend_on_savestate_refused(1, 2, "Refused");
    EXPECT_STREQ(host_osd_message(), "Refused");
    const uint64_t epoch = s_fmv_timeline_epoch;
    g_savestate_frontend.psx_frontend_on_savestate_loaded();
    g_savestate_frontend.psx_frontend_on_rb_snap_loaded();
    EXPECT_EQ(s_fmv_timeline_epoch, epoch + 2);
    g_dynres.pending_hold_s = 0;
    g_audio_cycle_resync = 0;
    host_keymap_load(nullptr);  // the default keys
    const auto label = g_savestate_frontend.host_keymap_label;
    char buffer[16] = "xxxxxxxxxxxxxxx";
    EXPECT_EQ(label(HOST_ACTION_REWIND, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "F8");
    std::memset(buffer, 'x', sizeof buffer - 1);
    EXPECT_EQ(label(-1, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
    std::memset(buffer, 'x', sizeof buffer - 1);
    EXPECT_EQ(label(HOST_ACTION_REWIND, buffer, 0), 0);
    EXPECT_EQ(label(HOST_ACTION_REWIND, nullptr, 16), 0);
    savestate_frontend_install(&saved);
}

// A load forgets what described the old timeline: the pacer's deadline, the
// smoothing history, and the audio clock is re-aligned at the next pump.
TEST_F(SavestateNotify, ALoadForgetsTheOldTimelinesPacingSmoothingAndAudioClock)
{
    for (void (*load)() : {psx_frontend_on_savestate_loaded, psx_frontend_on_rb_snap_loaded}) {
        s_frame_pacer.next_deadline = 12345;
        g_smooth_60_state.prev = {1, 2, 3};
        g_smooth_60_state.valid = true;
        g_smooth_60_state.hash = 7;
        g_audio_cycle_resync = 0;
        load();
        EXPECT_EQ(g_audio_cycle_resync, 1);
        if (load == psx_frontend_on_savestate_loaded) {
            EXPECT_EQ(s_frame_pacer.next_deadline, 0u);
            EXPECT_TRUE(g_smooth_60_state.prev.empty());
            EXPECT_FALSE(g_smooth_60_state.valid);
            EXPECT_EQ(g_smooth_60_state.hash, 0u);
        }
    }
    g_audio_cycle_resync = 0;
    g_dynres.pending_hold_s = 0;
    s_frame_pacer = FramePacer{};
    g_smooth_60_state = Smooth60State{};
}

TEST_F(SavestateNotify, ALoadGuardsThePadsForAtLeast90Ms)
{
    psx_frontend_on_savestate_notify(1, 0, 1);
    EXPECT_EQ(g_savestate_input_guard_max_until - g_savestate_input_guard_min_until, 610u);
    EXPECT_EQ(savestate_input_guard_active(), 1);
}

TEST_F(SavestateNotify, ALoadResetsThePresentationAndArmsTheProbeOnlyWhenAsked)
{
    const uint64_t epoch = s_fmv_timeline_epoch;
    testing::internal::CaptureStderr();
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s_fmv_timeline_epoch, epoch + 1);
    EXPECT_EQ(g_dynres.pending_hold_s, 2.0);
    EXPECT_EQ(post_load_probe_left(), 0);
    g_dynres.pending_hold_s = 0;

    post_load_probe_reset();
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    testing::internal::CaptureStderr();
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
    EXPECT_EQ(post_load_probe_left(), 300);
    g_dynres.pending_hold_s = 0;
}

}  // namespace
