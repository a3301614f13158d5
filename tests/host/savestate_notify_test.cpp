// What the player is told when a save or load finishes or is refused, the
// pad input guard after a load, and the post-load probe switch.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "host/savestate_notify.h"
#include "present/disc_tray.h"
#include "present/dynres.h"
#include "present/osd.h"
#include "present/post_load_probe.h"
#include "runtime/devices/input/pad_ext.h"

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
