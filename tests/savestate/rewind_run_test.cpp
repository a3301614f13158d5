// Rewind under the guest scheduler: a guest that steps a frame at a time,
// captures at its safe points, goes back through the panel and runs on to the
// same machine, frame for frame, as a run that never rewound.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "savestate_fixture.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/module_registry.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/savestate_slots.h"
#include "runtime/savestate/state_digests.h"
#include "runtime/savestate/savestate_frontend.h"
#include "runtime/gte/host_services.h"

namespace {

constexpr uint32_t kFrameWord = 0x80100000, kSeedWord = 0x80100004, kLastFrame = 40, kRewindAt = 30;
constexpr uint32_t kLoopPc = 0x80010000;

struct GuestRun {
    std::map<uint32_t, uint32_t> digests;  // frame -> machine digest after it
    bool rewound = false;
    int32_t back = 0;
    uint32_t resumed_at = 0;
    std::vector<uint32_t> ticks_at_resume;  // the kept snapshots when the guest resumed
    int32_t selection_at_resume = -1;
    uint32_t rewind_at = kRewindAt;
    bool drop_at_resume = false;  // empty the history at once on resuming
    int32_t dropped_at_resume = -1;  // the snapshots the ring then held
};
GuestRun g_run;

// One emulated frame: everything it changes lives in RAM and VRAM, so a
// resumed guest carries on from whatever state was loaded.
void step_frame(CPUState* cpu)
{
    const uint32_t frame = psx_read_word(kFrameWord) + 1;
    uint32_t seed = psx_read_word(kSeedWord) * 1664525u + 1013904223u;
    psx_write_word(kFrameWord, frame);
    psx_write_word(kSeedWord, seed);
    psx_write_word(0x80120000 + (seed >> 12 & 0xFFFC), frame ^ seed);
    const uint16_t pixel = uint16_t(seed >> 16);
    gr_vram_transfer_in(seed % 1024, frame % 512, 1, 1, &pixel);
    cpu->gpr[2] = seed;
    g_run.digests[frame] = netplay_core_digest(cpu) ^ netplay_av_digest();
}

void guest_loop(CPUState* cpu, uint32_t pc)
{
    if (g_run.rewound && !g_run.resumed_at) {
        g_run.resumed_at = psx_read_word(kFrameWord);
        uint32_t tick = 0;
        for (int32_t i = 0; psx_rewind_tick_at(i, &tick); ++i) g_run.ticks_at_resume.push_back(tick);
        g_run.selection_at_resume = psx_rewind_selection();
        EXPECT_EQ(psx_rewind_is_open(), 0) << "the load closes the panel";
        if (g_run.drop_at_resume) g_run.dropped_at_resume = psx_rewind_discard_history();
    }
    for (;;) {
        cpu->pc = pc;
        if (psx_read_word(kFrameWord) >= kLastFrame) return;
        step_frame(cpu);
        psx_rewind_note_frame();  // the host's VBlank
        if (g_run.back && !g_run.rewound && psx_read_word(kFrameWord) == g_run.rewind_at) {
            g_run.rewound = true;
            EXPECT_EQ(psx_rewind_toggle(), 1);
            psx_rewind_move(-g_run.back);
            psx_rewind_accept();
            // Opened again before the safe point: the load still comes, and closes it.
            EXPECT_EQ(psx_rewind_toggle(), 1);
        }
        // The safe point of native code: the CPU's pc is stale there, and the
        // hint is where the guest resumes; captures, or loads and resumes.
        cpu->pc = 0;
        psx_rewind_poll(cpu, pc);
    }
}
void guest_call(CPUState* cpu, uint32_t pc, uint32_t) { guest_loop(cpu, pc); }
const BiosImageInfo kImage = {0, 0, 0, 0, 0, 0x80000, 0x4242, 0, "", "LOOP", 1, 0};
const BiosBackend kLoop = {&kImage, guest_loop, guest_call, nullptr, 0, nullptr, 0, nullptr};

// Lets the drive's post-load acceleration of an earlier load run out.
void drain_cdrom_boost()
{
    for (int i = 0; i < 1000 && cdrom_savestate_boost_vblanks_remaining() > 0; ++i) cdrom_savestate_boost_vblank();
}

class RewindRun : public savestate_test::Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        psx_bios_registry_reset_for_tests();
        ASSERT_TRUE(psx_bios_register(&kLoop));
        ASSERT_TRUE(psx_bios_activate(&kLoop));
    }
    void TearDown() override
    {
        psx_rewind_shutdown();
        psx_bios_registry_reset_for_tests();
        Machine::TearDown();
    }

    std::map<uint32_t, uint32_t> run(int32_t back, uint32_t at = kRewindAt)
    {
        g_run = GuestRun{};
        g_run.back = back;
        g_run.rewind_at = at;
        psx_scheduler_run(&cpu_);
        return g_run.digests;
    }
};

}  // namespace

TEST_F(RewindRun, RewoundRunReachesTheStraightRunsMachine)
{
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "rewind loads need the HLE scheduler";
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(4);
    psx_rewind_set_depth(50);
    ASSERT_EQ(psx_rewind_interval(), 4u);

    // Both runs start from this machine.
    psx_write_word(kFrameWord, 0);
    psx_write_word(kSeedWord, 99);
    cpu_.pc = kLoopPc;
    const savestate_test::Bytes start = save(true);

    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    // No snapshot where the guest could not be resumed.
    CPUState nowhere = cpu_;
    nowhere.pc = nowhere.gpr[31] = 0;
    psx_rewind_note_frame();
    psx_rewind_poll(&nowhere, 0);
    EXPECT_EQ(psx_rewind_snap_count(), 0);
    // With one snapshot, the panel's selection cannot move past it.
    psx_rewind_poll(&cpu_, 0);
    ASSERT_EQ(psx_rewind_snap_count(), 1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(psx_rewind_selection(), 0);
    psx_rewind_move(5);
    EXPECT_EQ(psx_rewind_selection(), 0);
    psx_rewind_cancel();
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    const auto straight = run(0);
    ASSERT_EQ(straight.size(), size_t(kLastFrame));
    // One snapshot every four frames, from the first.
    ASSERT_EQ(psx_rewind_snap_count(), 10);
    for (int32_t i = 0; i < 10; ++i) {
        uint32_t tick = 0;
        ASSERT_EQ(psx_rewind_tick_at(i, &tick), 1);
        EXPECT_EQ(tick, uint32_t(1 + 4 * i)) << i;
    }

    // Again from the same start, going back two snapshots from frame 30.
    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    drain_cdrom_boost();
    static std::vector<std::pair<std::string, int32_t>> s_osd;
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    g_savestate_frontend.host_osd_push = [](const char* text, int32_t ms) { s_osd.emplace_back(text, ms); };
    static int s_loaded = 0;
    g_savestate_frontend.psx_frontend_on_savestate_loaded = [] { ++s_loaded; };
    const auto rewound = run(2);
    g_savestate_frontend = frontend;
    EXPECT_EQ(s_loaded, 1) << "the frontend hears of the load";
    EXPECT_EQ(s_osd.back(), std::make_pair(std::string("Rewind loaded"), 1200));
    // Frames count on from the loaded snapshot: the captures after it fall
    // on the same frames as in the straight run.
    for (int32_t i = 0; i < 10; ++i) {
        uint32_t tick = 0;
        ASSERT_EQ(psx_rewind_tick_at(i, &tick), 1);
        EXPECT_EQ(tick, uint32_t(1 + 4 * i)) << i;
    }
    ASSERT_TRUE(g_run.rewound);
    ASSERT_GT(g_run.resumed_at, 0u) << "the rewind never resumed the guest";
    // The drive catches up after the load as after any state load.
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
    // At frame 30 the newest snapshot is frame 29's; two back is frame 21's.
    EXPECT_EQ(g_run.resumed_at, 21u);
    // The later snapshots went with the load; the selection is the loaded one.
    EXPECT_EQ(g_run.ticks_at_resume, (std::vector<uint32_t>{1, 5, 9, 13, 17, 21}));
    EXPECT_EQ(g_run.selection_at_resume, 5);
    // The panel's selection stops at the oldest and the newest snapshot.
    ASSERT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(psx_rewind_selection(), psx_rewind_snap_count() - 1);
    for (uint32_t ms = 0; ms < 2000; ms += 16) psx_rewind_present_tick(ms);  // the panel slides in
    const uint32_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    ASSERT_EQ(psx_rewind_overlay_image(&pixels, &width, &height), 1);
    const std::vector<uint32_t> at_newest(pixels, pixels + size_t(width) * size_t(height));
    psx_rewind_move(-100);
    EXPECT_EQ(psx_rewind_selection(), 0);
    ASSERT_EQ(psx_rewind_overlay_image(&pixels, &width, &height), 1);
    EXPECT_NE(std::vector<uint32_t>(pixels, pixels + size_t(width) * size_t(height)), at_newest)
        << "the panel is drawn again for the new selection";
    psx_rewind_cancel();
    ASSERT_EQ(psx_rewind_toggle(), 1);
    ASSERT_EQ(psx_rewind_overlay_image(&pixels, &width, &height), 1);
    EXPECT_EQ(std::vector<uint32_t>(pixels, pixels + size_t(width) * size_t(height)), at_newest)
        << "opened again, the panel shows the newest";
    psx_rewind_move(100);
    EXPECT_EQ(psx_rewind_selection(), psx_rewind_snap_count() - 1);
    psx_rewind_cancel();
    EXPECT_EQ(rewound, straight);
    // The snapshots after the one loaded are gone; the panel is closed.
    EXPECT_EQ(psx_rewind_is_open(), 0);
    uint32_t newest = 0;
    ASSERT_EQ(psx_rewind_tick_at(psx_rewind_snap_count() - 1, &newest), 1);
    EXPECT_LE(newest, kLastFrame);
    // The ring holds what the panel lists: nothing after the load was left in it.
    const int32_t listed = psx_rewind_snap_count();
    EXPECT_EQ(psx_rewind_discard_history(), listed);

    // Back to the oldest snapshot: it alone is left, and selected.
    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    drain_cdrom_boost();
    EXPECT_EQ(run(100), straight);
    EXPECT_EQ(g_run.resumed_at, 1u);
    EXPECT_EQ(g_run.ticks_at_resume, std::vector<uint32_t>{1});
    EXPECT_EQ(g_run.selection_at_resume, 0);

    // Going back at a frame where a capture fell due (29): the load drops the
    // capture as well as the later snapshots, so the ring holds what is listed
    // and the captures after it fall on the straight run's frames again.
    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    drain_cdrom_boost();
    EXPECT_EQ(run(2, 29), straight);
    EXPECT_EQ(g_run.resumed_at, 17u);
    EXPECT_EQ(g_run.ticks_at_resume, (std::vector<uint32_t>{1, 5, 9, 13, 17}));
    std::vector<uint32_t> after;
    for (uint32_t tick = 0, i = 0; psx_rewind_tick_at(int32_t(i), &tick); ++i) after.push_back(tick);
    EXPECT_EQ(after, (std::vector<uint32_t>{1, 5, 9, 13, 17, 21, 25, 29, 33, 37}));
    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    drain_cdrom_boost();
    g_run = GuestRun{};
    g_run.back = 2;
    g_run.drop_at_resume = true;
    psx_scheduler_run(&cpu_);
    EXPECT_EQ(g_run.resumed_at, 21u);
    EXPECT_EQ(g_run.dropped_at_resume, 6) << "the snapshots after the one loaded left the ring";
}

// The panel's held-key feed: a key counts when it goes down, keys held at
// opening do nothing, a held direction repeats after 280 ms and then every
// 70 ms, accept queues the selected snapshot and cancel closes.
TEST_F(RewindRun, HeldKeysStepRepeatAcceptAndCancel)
{
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(1);
    cpu_.pc = kLoopPc;
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    for (int frame = 0; frame < 8; ++frame) {
        psx_rewind_note_frame();
        psx_rewind_poll(&cpu_, kLoopPc);
    }
    ASSERT_EQ(psx_rewind_snap_count(), 8);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    ASSERT_EQ(psx_rewind_selection(), 7);

    struct Step {
        int left, right, accept, cancel;
        uint32_t ms;
        int selection;
    };
    const Step steps[] = {
        {1, 0, 1, 1, 1000, 7},  // held while the panel opened: nothing
        {1, 0, 0, 0, 1500, 7},  // still no press, and no repeat without one
        {0, 0, 0, 0, 1600, 7},
        {1, 0, 0, 0, 2000, 6},  // press: one step
        {1, 0, 0, 0, 2279, 6},
        {1, 0, 0, 0, 2280, 5},  // 280 ms on
        {1, 0, 0, 0, 2349, 5},
        {1, 0, 0, 0, 2350, 4},  // then every 70 ms
        {1, 0, 0, 0, 2420, 3},
        {1, 1, 0, 0, 2430, 4},  // right pressed while left is held
        {1, 1, 0, 0, 2800, 4},  // both held: left's repeat, not right's
        {0, 1, 0, 0, 2801, 5},  // right alone, past its repeat time
        {0, 1, 0, 0, 2870, 5},
        {0, 1, 0, 0, 2871, 6},
        {0, 0, 0, 0, 2900, 6},
        {0, 1, 0, 0, 3000, 7},
        {0, 0, 0, 0, 3010, 7},
        {0, 1, 0, 0, 3020, 7},  // not beyond the newest
        {0, 1, 0, 0, 9000, 7},
        {0, 0, 0, 0, 9010, 7},
        {1, 0, 0, 0, 9020, 6},
        {0, 0, 0, 0, 9030, 6},
    };
    for (const Step& s : steps) {
        psx_rewind_nav_held(s.left, s.right, s.accept, s.cancel, s.ms);
        EXPECT_EQ(psx_rewind_selection(), s.selection) << "at " << s.ms << " ms";
        EXPECT_EQ(psx_rewind_is_open(), 1) << "at " << s.ms << " ms";
    }
    EXPECT_EQ(g_psx_poll_wanted & PSX_POLL_REWIND, 0);

    // Cancel closes without a load.
    psx_rewind_nav_held(0, 0, 0, 1, 9100);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_EQ(g_psx_poll_wanted & PSX_POLL_REWIND, 0);
    psx_rewind_nav_held(0, 0, 1, 0, 9200);  // closed: keys do nothing
    EXPECT_EQ(g_psx_poll_wanted & PSX_POLL_REWIND, 0);

    // Closed while left repeats and opened again with left still held: the
    // held key does nothing until it is pressed again.
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_nav_held(0, 0, 0, 0, 9210);
    psx_rewind_nav_held(1, 0, 0, 0, 9220);
    ASSERT_EQ(psx_rewind_selection(), 6);
    psx_rewind_nav_held(1, 0, 0, 1, 9230);
    ASSERT_EQ(psx_rewind_is_open(), 0);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    ASSERT_EQ(psx_rewind_selection(), 7);
    psx_rewind_nav_held(1, 0, 0, 0, 9600);
    EXPECT_EQ(psx_rewind_selection(), 7);
    psx_rewind_nav_held(0, 1, 0, 1, 9610);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_move(-3);
    psx_rewind_nav_held(0, 1, 0, 0, 9900);
    EXPECT_EQ(psx_rewind_selection(), 4) << "right held since before opening";
    psx_rewind_cancel();

    // Accept queues the selected snapshot and closes.
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_nav_held(0, 0, 0, 0, 9300);
    psx_rewind_nav_held(1, 0, 0, 0, 9310);
    psx_rewind_nav_held(0, 0, 0, 0, 9320);
    psx_rewind_nav_held(0, 0, 1, 0, 9330);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_NE(g_psx_poll_wanted & PSX_POLL_REWIND, 0) << "the load waits for the safe point";
    g_dirty_safe_resume_pc = kLoopPc;
    g_cosim_dirty_pump_site = 5;
    psx_rewind_poll(&cpu_, kLoopPc);
    EXPECT_NE(g_psx_poll_wanted & PSX_POLL_REWIND, 0) << "not safe here: still waiting";
    g_cosim_dirty_pump_site = 0;
    g_dirty_safe_resume_pc = 0;
    psx_rewind_shutdown();  // drops the queued load
    psx_poll_want(PSX_POLL_REWIND, false);
}

TEST_F(RewindRun, ARefusedRewindLoadLeavesTheMachineRunningOn)
{
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "rewind loads need the HLE scheduler";
    // The mods keep a block in every image; refusing it refuses the image.
    static bool s_refuse = false;
    PsxModSnapshotServices mods = g_mod_snapshot_services;
    mods.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
        *buffer = static_cast<uint8_t*>(std::malloc(4));
        std::memcpy(*buffer, "MODS", 4);
        *length = 4;
        return 1;
    };
    mods.psx_mod_snapshot_validate = [](const uint8_t*, size_t) { return s_refuse ? 0 : 1; };
    mod_snapshot_services_install(&mods);
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(4);

    psx_write_word(kFrameWord, 0);
    psx_write_word(kSeedWord, 99);
    cpu_.pc = kLoopPc;
    const savestate_test::Bytes start = save(true);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    const auto straight = run(0);

    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    s_refuse = true;
    drain_cdrom_boost();
    testing::internal::CaptureStderr();
    const auto refused = run(2);
    testing::internal::GetCapturedStderr();
    s_refuse = false;
    ASSERT_TRUE(g_run.rewound);
    EXPECT_EQ(g_run.resumed_at, 0u) << "a refused load must not resume the guest";
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0) << "nothing was loaded";
    EXPECT_EQ(refused, straight);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_GE(psx_rewind_snap_count(), 8) << "the snapshots stay as they were";
}

namespace {

uint32_t g_seen_resume_pc = 1, g_seen_site = 1;

// Enters at the loop, leaves from inside an interrupt pump by a resume, and
// looks at the pump markers when the scheduler enters it again.
void pump_then_resume(CPUState*, uint32_t pc)
{
    if (pc == kLoopPc) {
        g_dirty_safe_resume_pc = kLoopPc + 8;
        g_cosim_dirty_pump_site = 1;
        psx_scheduler_resume_at(kLoopPc + 16);
    }
    g_seen_resume_pc = g_dirty_safe_resume_pc;
    g_seen_site = g_cosim_dirty_pump_site;
}
void pump_call(CPUState* cpu, uint32_t pc, uint32_t) { pump_then_resume(cpu, pc); }
const BiosBackend kPump = {&kImage, pump_then_resume, pump_call, nullptr, 0, nullptr, 0, nullptr};

}  // namespace

TEST_F(RewindRun, AResumeFromInsideAPumpLeavesNoPumpMarkers)
{
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "resumes need the HLE scheduler";
    ASSERT_TRUE(psx_bios_register(&kPump));
    ASSERT_TRUE(psx_bios_activate(&kPump));
    cpu_.pc = kLoopPc;
    psx_scheduler_run(&cpu_);
    EXPECT_EQ(g_seen_resume_pc, 0u);
    EXPECT_EQ(g_seen_site, 0u);
}

namespace {

struct SlotRun {
    bool use = false, anchor = false, saved = false, loaded = false;
    bool other_disc = false;  // the slot is saved on disc 2 and loaded while disc 1 plays
    const uint8_t* blob = nullptr;  // an image loaded in memory, aloud, at the load's frame
    size_t blob_size = 0;
    uint32_t resumed_at = 0;
    int32_t completed_after_request = -1;
    // What the resumed guest finds.
    int32_t boost_at_resume = -1;
    uint64_t service_cycle_at_resume = 1;
    uint32_t exception_epc_at_resume = 1;
};
SlotRun g_slot;

// The same frames, saving slot 2 at frame 10 and loading it back at frame 30.
void slot_loop(CPUState* cpu, uint32_t pc)
{
    if (g_slot.loaded && !g_slot.resumed_at) {
        g_slot.resumed_at = psx_read_word(kFrameWord);
        g_slot.boost_at_resume = cdrom_savestate_boost_vblanks_remaining();
        if (g_slot.other_disc) {
            // A new slot request starts with no completed load to report.
            EXPECT_EQ(savestate_request_load(2), 1);
            g_slot.completed_after_request = savestate_take_load_completed();
            savestate_cancel_queued();
            savestate_take_load_failed();
        }
        g_slot.service_cycle_at_resume = psx_next_service_cycle;
        g_slot.exception_epc_at_resume = g_exception_real_epc;
        if (g_slot.anchor) {
            // A new request starts with no completed load to report; this one
            // (a byte, not an image) fails quietly at the next safe point.
            static const uint8_t byte = 0;
            EXPECT_EQ(savestate_request_load_blob_quiet(&byte, 1), 1);
            g_slot.completed_after_request = savestate_take_load_completed();
        }
    }
    for (;;) {
        cpu->pc = pc;
        if (psx_read_word(kFrameWord) >= kLastFrame) return;
        step_frame(cpu);
        const uint32_t frame = psx_read_word(kFrameWord);
        if (g_slot.use && frame == 10 && !g_slot.saved) {
            g_slot.saved = true;
            EXPECT_EQ(savestate_request_save(2), 1);
        }
        if (g_slot.anchor && frame == 10 && !g_slot.saved) {
            // The anchor is saved and loaded back at this safe point; nothing else is taken meanwhile.
            g_slot.saved = g_slot.loaded = true;
            EXPECT_EQ(savestate_request_anchor(), 1);
            EXPECT_EQ(savestate_request_anchor(), 0);
            EXPECT_EQ(savestate_request_save(3), 0);
            // The anchor holds the safe point's PC, not whatever the CPU's register says.
            cpu->pc = 0;
        }
        if (g_slot.blob && frame == kRewindAt && !g_slot.loaded) {
            g_slot.loaded = true;
            EXPECT_EQ(savestate_request_load_blob_protocol(g_slot.blob, g_slot.blob_size), 1);
        }
        if (g_slot.use && frame == kRewindAt && !g_slot.loaded) {
            g_slot.loaded = true;
            if (g_slot.other_disc) {
                savestate_set_disc_scope(1);
                // Left over from the frames played: the load starts the clock's service and the checks afresh.
                psx_next_service_cycle = 0x123456789ull;
                g_exception_real_epc = 0x80012345;
                // The residency the disc-2 slot's file holds, handed back after the load.
                char residency[1024];
                if (slot_file_path(2, 2, "hdres", residency, sizeof residency)) {
                    const uint8_t bytes[] = {1, 2, 3, 4};
                    FILE* f = std::fopen(residency, "wb");
                    if (f) {
                        std::fwrite(bytes, 1, sizeof bytes, f);
                        std::fclose(f);
                    }
                }
            }
            EXPECT_EQ(savestate_request_load(2), 1);
        }
        savestate_poll(cpu, pc);  // the safe point: saves, or loads and resumes
    }
}
void slot_call(CPUState* cpu, uint32_t pc, uint32_t) { slot_loop(cpu, pc); }
const BiosBackend kSlotLoop = {&kImage, slot_loop, slot_call, nullptr, 0, nullptr, 0, nullptr};

}  // namespace

TEST_F(RewindRun, ASlotSavedAtTheSafePointLoadsBackAndRunsOnLikeTheStraightRun)
{
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "slot loads need the HLE scheduler";
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kSlotLoop));
    ASSERT_TRUE(psx_bios_activate(&kSlotLoop));
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    psx_write_word(kFrameWord, 0);
    psx_write_word(kSeedWord, 99);
    cpu_.pc = kLoopPc;
    const savestate_test::Bytes start = save(true);

    g_run = GuestRun{};
    g_slot = SlotRun{};
    psx_scheduler_run(&cpu_);
    const auto straight = g_run.digests;
    ASSERT_EQ(straight.size(), size_t(kLastFrame));

    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    g_run = GuestRun{};
    g_slot = SlotRun{};
    g_slot.use = true;
    testing::internal::CaptureStderr();
    psx_scheduler_run(&cpu_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_take_save_failed(), 0) << err;
    EXPECT_EQ(savestate_take_load_failed(), 0) << err;
    EXPECT_EQ(savestate_take_load_completed(), 1) << err;
    EXPECT_EQ(savestate_take_load_completed(), 0) << "taken once";
    EXPECT_EQ(g_slot.resumed_at, 10u) << "the load resumes the guest at the frame it was saved on\n" << err;
    EXPECT_EQ(g_run.digests, straight);
    EXPECT_EQ(savestate_slot_exists(2), 1);
    savestate_configure(nullptr, 0, 0, nullptr, 0);
}

namespace {
int32_t g_mounted = 0, g_mount_result[2] = {-1, -1}, g_loaded_notes = 0;
std::vector<std::array<int32_t, 3>> g_slot_notes;  // op, slot, ok
std::vector<uint8_t> g_residency;
}  // namespace

// A slot saved on another disc of the set: the load asks for that disc, loads
// the state, reports the mount, goes on as that disc, hands the textures'
// residency back, and the guest resumes with the drive's delays cut and the
// clock's service and the interrupt delivery started afresh.
TEST_F(RewindRun, ASlotOfAnotherDiscMountsItAndResumesLikeTheStraightRun)
{
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "slot loads need the HLE scheduler";
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kSlotLoop));
    ASSERT_TRUE(psx_bios_activate(&kSlotLoop));
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    const int32_t roster[] = {1, 2};
    savestate_set_disc_roster(roster, 2);
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    g_mounted = g_loaded_notes = 0;
    g_mount_result[0] = g_mount_result[1] = -1;
    g_residency.clear();
    g_savestate_frontend.psx_frontend_savestate_mount_disc = [](int32_t disc, char*, size_t) {
        g_mounted = disc;
        return int32_t(1);
    };
    g_savestate_frontend.psx_frontend_savestate_mount_result = [](int32_t disc, int32_t ok) {
        g_mount_result[0] = disc;
        g_mount_result[1] = ok;
    };
    g_savestate_frontend.psx_frontend_on_savestate_loaded = [] { ++g_loaded_notes; };
    g_slot_notes.clear();
    g_savestate_frontend.psx_frontend_on_savestate_notify = [](int32_t op, int32_t slot, int32_t ok) {
        g_slot_notes.push_back({op, slot, ok});
    };
    g_savestate_frontend.gpu_hd_textures_residency_load = [](const uint8_t* bytes, size_t length) {
        g_residency.assign(bytes, bytes + length);
        return int32_t(1);
    };
    drain_cdrom_boost();
    psx_write_word(kFrameWord, 0);
    psx_write_word(kSeedWord, 5);
    cpu_.pc = kLoopPc;
    const savestate_test::Bytes start = save(true);
    g_run = GuestRun{};
    g_slot = SlotRun{};
    psx_scheduler_run(&cpu_);
    const auto straight = g_run.digests;

    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    drain_cdrom_boost();
    savestate_set_disc_scope(2);
    g_run = GuestRun{};
    g_slot = SlotRun{};
    g_slot.use = g_slot.other_disc = true;
    testing::internal::CaptureStderr();
    psx_scheduler_run(&cpu_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_take_load_failed(), 0) << err;
    EXPECT_EQ(g_mounted, 2) << err;
    EXPECT_EQ(g_mount_result[0], 2);
    EXPECT_EQ(g_mount_result[1], 1);
    EXPECT_EQ(savestate_disc_scope(), 2) << "the run goes on as the disc mounted";
    EXPECT_EQ(g_loaded_notes, 1);
    EXPECT_EQ(g_slot.completed_after_request, 0);
    EXPECT_EQ(g_slot_notes, (std::vector<std::array<int32_t, 3>>{{0, 2, 1}, {1, 2, 1}})) << "the save and the load";
    EXPECT_EQ(g_residency, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(g_slot.resumed_at, 10u) << err;
    EXPECT_EQ(g_run.digests, straight);
    EXPECT_GT(g_slot.boost_at_resume, 0) << "the drive's delays are cut after a load";
    EXPECT_EQ(g_slot.service_cycle_at_resume, 0u);
    EXPECT_EQ(g_slot.exception_epc_at_resume, 0u) << "no exception of the frames before is carried over";
    g_savestate_frontend = frontend;
    savestate_set_disc_roster(nullptr, 0);
    savestate_set_disc_scope(0);
    drain_cdrom_boost();
    savestate_configure(nullptr, 0, 0, nullptr, 0);
}

namespace {
std::vector<std::array<int32_t, 3>> g_anchor_notes;
}  // namespace

// The anchor a recording starts from: saved at the next safe point and loaded
// back at once without a word to the player; the run goes on as if untouched
// and the image taken holds the machine of that frame.
TEST_F(RewindRun, AnAnchorIsSavedAndLoadedBackQuietlyAndHandedOnce)
{
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "anchor loads need the HLE scheduler";
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kSlotLoop));
    ASSERT_TRUE(psx_bios_activate(&kSlotLoop));
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    g_anchor_notes.clear();
    g_savestate_frontend.psx_frontend_on_savestate_notify = [](int32_t op, int32_t slot, int32_t ok) {
        g_anchor_notes.push_back({op, slot, ok});
    };
    psx_write_word(kFrameWord, 0);
    psx_write_word(kSeedWord, 7);
    cpu_.pc = kLoopPc;
    const savestate_test::Bytes start = save(true);
    g_run = GuestRun{};
    g_slot = SlotRun{};
    psx_scheduler_run(&cpu_);
    const auto straight = g_run.digests;

    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    g_run = GuestRun{};
    g_slot = SlotRun{};
    g_slot.anchor = true;
    SavestateStatus before{}, after{};
    savestate_get_status(&before);
    testing::internal::CaptureStderr();
    psx_scheduler_run(&cpu_);
    const std::string err = testing::internal::GetCapturedStderr();
    savestate_get_status(&after);
    EXPECT_EQ(after.generation - before.generation, 3) << "the anchor's save, its load and the byte's failed load";
    EXPECT_EQ(g_slot.resumed_at, 10u) << err;
    EXPECT_EQ(g_run.digests, straight);
    EXPECT_TRUE(g_anchor_notes.empty()) << "an anchor is quiet";
    EXPECT_EQ(g_slot.completed_after_request, 0) << err;
    EXPECT_EQ(savestate_take_load_failed(), 1) << err;
    EXPECT_EQ(savestate_slot_exists(3), 0);
    uint8_t* image = nullptr;
    size_t size = 0;
    ASSERT_EQ(savestate_take_anchor(&image, &size), 1) << err;
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(savestate_take_anchor(&image, &size), 0) << "handed once";
    psx_write_word(kFrameWord, 0);
    EXPECT_EQ(boot_state_load_buffer_quiet(image, size, kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(psx_read_word(kFrameWord), 10u);
    EXPECT_EQ(cpu_.pc, kLoopPc);

    // The image loaded aloud from memory: the player hears a load of slot -1.
    ASSERT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
    g_run = GuestRun{};
    g_slot = SlotRun{};
    g_slot.blob = image;
    g_slot.blob_size = size;
    testing::internal::CaptureStderr();
    psx_scheduler_run(&cpu_);
    const std::string blob_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_slot.resumed_at, 10u) << blob_err;
    EXPECT_EQ(savestate_take_load_completed(), 1) << blob_err;
    EXPECT_EQ(g_anchor_notes, (std::vector<std::array<int32_t, 3>>{{1, -1, 1}}));
    std::free(image);

    // A completed anchor taken without one of its out-pointers is still handed
    // (and nothing is written through the missing one).
    auto anchor_run = [&] {
        EXPECT_EQ(boot_state_load_buffer_quiet(start.data(), start.size(), kBios, kEntry, &cpu_), 1);
        g_run = GuestRun{};
        g_slot = SlotRun{};
        g_slot.anchor = true;
        testing::internal::CaptureStderr();
        psx_scheduler_run(&cpu_);
        testing::internal::GetCapturedStderr();
        savestate_take_load_failed();
    };
    anchor_run();
    size = 0;
    EXPECT_EQ(savestate_take_anchor(nullptr, &size), 1);
    EXPECT_EQ(size, 0u);
    anchor_run();
    image = nullptr;
    EXPECT_EQ(savestate_take_anchor(&image, nullptr), 1);
    EXPECT_EQ(image, nullptr);
    // A cancel discards a completed anchor not yet taken, once.
    anchor_run();
    savestate_cancel_queued();
    EXPECT_EQ(savestate_take_anchor(&image, &size), -1);
    EXPECT_EQ(image, nullptr);
    savestate_cancel_queued();
    EXPECT_EQ(savestate_take_anchor(&image, &size), 0) << "nothing left to discard";

    // Not during a netplay match, nor while a request waits.
    const PsxHostServices host = g_host_services;
    g_host_services.psx_netplay_active = [] { return 1; };
    EXPECT_EQ(savestate_request_anchor(), 0);
    g_host_services = host;
    ASSERT_EQ(savestate_request_save(4), 1);
    EXPECT_EQ(savestate_request_anchor(), 0);
    savestate_cancel_queued();
    savestate_take_save_failed();
    // A cancelled anchor reports its failure once; a new anchor starts with
    // nothing to report even when the last failure was not taken.
    ASSERT_EQ(savestate_request_anchor(), 1);
    savestate_cancel_queued();
    ASSERT_EQ(savestate_request_anchor(), 1);
    EXPECT_EQ(savestate_take_anchor(&image, &size), 0);
    savestate_cancel_queued();
    EXPECT_EQ(savestate_take_anchor(&image, &size), -1);
    EXPECT_EQ(savestate_take_anchor(&image, &size), 0);
    g_savestate_frontend = frontend;
    savestate_configure(nullptr, 0, 0, nullptr, 0);
}

namespace {

std::vector<std::pair<std::string, int32_t>> g_osd;
int32_t g_netplay = 0;
const uint32_t* pixels_sentinel()
{
    static const uint32_t word = 0;
    return &word;
}

}  // namespace

// Captures at the safe point keep the newest snapshots up to the depth, every
// interval frames (the shorter movie interval while a 24-bit picture shows);
// the rewind key answers each state the panel can be in; the title block and
// a disc change stop and empty what was kept.
// A depth changed while rewind runs is reported at once, but the running
// history keeps the size it was set up with until it is set up again.
TEST_F(RewindRun, ADepthChangedWhileRunningKeepsTheHistorysSize)
{
    cpu_.pc = kLoopPc;
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            psx_rewind_note_frame();
            psx_rewind_poll(&cpu_, kLoopPc);
        }
    };
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(1);
    psx_rewind_set_depth(50);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    psx_rewind_set_depth(200);
    EXPECT_EQ(psx_rewind_depth(), 200u);
    frames(53);
    EXPECT_EQ(psx_rewind_snap_count(), 50);
    uint32_t tick = 0;
    ASSERT_EQ(psx_rewind_tick_at(49, &tick), 1);
    EXPECT_EQ(tick, 53u);
    // Set up again, the history holds 200; a smaller depth then waits for the next set-up.
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    frames(55);
    EXPECT_EQ(psx_rewind_snap_count(), 55);
    psx_rewind_set_depth(50);
    frames(3);
    EXPECT_EQ(psx_rewind_snap_count(), 58);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    frames(52);
    EXPECT_EQ(psx_rewind_snap_count(), 50);
}

TEST_F(RewindRun, CapturesKeepTheNewestAndTheKeyAnswersEachState)
{
    const SavestateFrontendHooks frontend = g_savestate_frontend;
    const PsxHostServices host = g_host_services;
    g_savestate_frontend.host_osd_push = [](const char* text, int32_t ms) { g_osd.emplace_back(text, ms); };
    g_host_services.psx_netplay_active = [] { return g_netplay; };
    g_osd.clear();
    cpu_.pc = kLoopPc;
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            psx_rewind_note_frame();
            psx_rewind_poll(&cpu_, kLoopPc);
        }
    };
    auto ticks = [] {
        std::vector<uint32_t> out;
        uint32_t tick = 0;
        for (int32_t i = 0; psx_rewind_tick_at(i, &tick); ++i) out.push_back(tick);
        return out;
    };
    auto last_osd = [] { return g_osd.empty() ? std::pair<std::string, int32_t>() : g_osd.back(); };

    psx_rewind_set_enabled(0);
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_EQ(last_osd(), std::make_pair(std::string("Rewind is off — enable it in Settings"), 1800));

    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(1);
    psx_rewind_set_depth(50);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    EXPECT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(last_osd(), std::make_pair(std::string("Rewind (no snaps yet)"), 1200));
    psx_rewind_accept();
    EXPECT_EQ(psx_rewind_is_open(), 1) << "nothing to load: the panel stays";
    frames(3);
    EXPECT_EQ(psx_rewind_snap_count(), 0) << "no captures while the panel is open";
    EXPECT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(psx_rewind_is_open(), 0);

    // 60 captures at depth 50: the first ten are gone, the newest is selected.
    // Each frame shows its own picture, so each thumbnail tells its snapshot:
    // 128 x 96 pixels sampled from the display, nearest pixel, opaque.
    gpu_write_gp1(0x03000000);  // display on
    std::map<uint32_t, std::vector<uint32_t>> thumb;  // tick -> its thumbnail
    for (uint32_t tick = 1; tick <= 60; ++tick) {
        std::vector<uint16_t> picture(size_t(1024) * 512);
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = uint16_t((i % 1024 * 7 + i / 1024 * 13 + tick * 101) & 0x7FFF);
        gr_vram_transfer_in(0, 0, 1024, 512, picture.data());
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        ASSERT_EQ(info.disabled, 0);
        const int32_t w = info.width ? info.width : 320, h = info.height ? info.height : 240;
        std::vector<uint32_t>& t = thumb[tick];
        for (int32_t j = 0; j < 96; ++j)
            for (int32_t i = 0; i < 128; ++i)
                t.push_back(gpu_display_pixel_argb(&info, i * w / 128, j * h / 96) | 0xFF000000u);
        frames(1);
    }
    std::vector<uint32_t> want;
    for (uint32_t t = 11; t <= 60; ++t) want.push_back(t);
    EXPECT_EQ(ticks(), want);
    uint32_t tick = 0;
    EXPECT_EQ(psx_rewind_tick_at(-1, &tick), 0);
    EXPECT_EQ(psx_rewind_tick_at(50, &tick), 0);
    EXPECT_EQ(psx_rewind_tick_at(0, nullptr), 0);
    EXPECT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(last_osd(), std::make_pair(std::string("Rewind"), 1200));
    EXPECT_EQ(psx_rewind_selection(), 49);
    EXPECT_EQ(psx_rewind_needs_present(nullptr), 1);
    // The panel slides in over 180 ms, eased; then it stays.
    EXPECT_EQ(psx_rewind_present_tick(1000), 1);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.0f);
    psx_rewind_present_tick(1090);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.75f);
    EXPECT_EQ(psx_rewind_present_tick(1180), 0);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 1.0f);
    // The selected thumbnail in the middle at 120 x 90, the older one to its
    // left and the newer to its right at 96 x 72, each scaled by nearest pixel.
    auto shows = [](const std::vector<uint32_t>& t, int32_t x, int32_t y, int32_t w, int32_t h) {
        const uint32_t* pixels = nullptr;
        int32_t width = 0, height = 0;
        if (psx_rewind_overlay_image(&pixels, &width, &height) != 1 || width != 640 || height != 176) return false;
        for (int32_t j = 0; j < h; ++j)
            for (int32_t i = 0; i < w; ++i)
                if (pixels[size_t(y + j) * 640 + size_t(x + i)] != t[size_t(j * 96 / h) * 128 + size_t(i * 128 / w)])
                    return false;
        return true;
    };
    EXPECT_TRUE(shows(thumb[60], 260, 20, 120, 90));
    EXPECT_TRUE(shows(thumb[59], 154, 28, 96, 72));
    psx_rewind_move(-49);
    EXPECT_TRUE(shows(thumb[11], 260, 20, 120, 90));
    EXPECT_TRUE(shows(thumb[12], 390, 28, 96, 72));
    psx_rewind_move(49);

    // Opening again selects the newest snapshot.
    psx_rewind_move(-7);
    psx_rewind_cancel();
    psx_rewind_present_tick(1200);
    psx_rewind_present_tick(1400);
    EXPECT_EQ(psx_rewind_toggle(), 1);
    EXPECT_EQ(psx_rewind_selection(), 49);
    psx_rewind_present_tick(1500);
    psx_rewind_present_tick(1700);

    // The title block closes the open panel; the key then says why it will not open.
    psx_rewind_set_title_blocked(1);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    EXPECT_EQ(psx_rewind_present_tick(2000), -1) << "sliding out";
    psx_rewind_present_tick(2090);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.25f);
    psx_rewind_present_tick(2180);
    EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.0f);
    float slide = -1.0f;
    EXPECT_EQ(psx_rewind_needs_present(&slide), 0);
    EXPECT_FLOAT_EQ(slide, 0.0f);
    const uint32_t* hidden = pixels_sentinel();
    int32_t hidden_w = 7, hidden_h = 7;
    EXPECT_EQ(psx_rewind_overlay_image(&hidden, &hidden_w, &hidden_h), 0);
    EXPECT_EQ(hidden, nullptr);
    EXPECT_EQ(hidden_w, 0);
    EXPECT_EQ(hidden_h, 0);
    psx_rewind_cancel();
    EXPECT_EQ(psx_rewind_needs_present(nullptr), 0) << "closing a closed panel slides nothing";
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_EQ(last_osd(), std::make_pair(std::string("Rewind is off in this mode"), 1500));
    frames(5);
    EXPECT_EQ(ticks().back(), 60u) << "no frames are counted under the title block";
    psx_rewind_set_title_blocked(0);
    frames(1);
    EXPECT_EQ(ticks().back(), 61u);

    // A capture that fell due waits while the panel is open or netplay runs,
    // and the poll is not asked for meanwhile.
    psx_rewind_set_interval(4);
    for (int i = 0; i < 4; ++i) psx_rewind_note_frame();
    ASSERT_NE(g_psx_poll_wanted & PSX_POLL_REWIND, 0);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_note_frame();
    EXPECT_EQ(g_psx_poll_wanted & PSX_POLL_REWIND, 0);
    psx_rewind_poll(&cpu_, kLoopPc);
    EXPECT_EQ(ticks().back(), 61u);
    psx_rewind_cancel();
    g_netplay = 1;
    psx_rewind_note_frame();
    EXPECT_EQ(g_psx_poll_wanted & PSX_POLL_REWIND, 0);
    psx_rewind_poll(&cpu_, kLoopPc);
    EXPECT_EQ(ticks().back(), 61u);
    g_netplay = 0;
    psx_rewind_note_frame();
    psx_rewind_poll(&cpu_, kLoopPc);
    EXPECT_EQ(ticks().back(), 66u) << "taken at the next safe point";
    psx_rewind_set_interval(1);

    // Nor is a snapshot taken where the interrupt pump's context could not be
    // resumed; it is taken at the next safe point instead.
    g_dirty_safe_resume_pc = kLoopPc;
    g_cosim_dirty_pump_site = 5;
    frames(1);
    EXPECT_EQ(ticks().back(), 66u);
    g_cosim_dirty_pump_site = 0;
    g_dirty_safe_resume_pc = 0;
    psx_rewind_poll(&cpu_, kLoopPc);
    EXPECT_EQ(ticks().back(), 67u);

    // Netplay: no captures and no panel.
    g_netplay = 1;
    frames(3);
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_EQ(last_osd(), std::make_pair(std::string("Rewind off during netplay"), 1500));
    g_netplay = 0;
    EXPECT_EQ(ticks().back(), 67u);

    // A disc change drops every snapshot and a queued load, and redraws the
    // panel; the next frame is captured at once.
    ASSERT_EQ(psx_rewind_toggle(), 1);
    for (uint32_t ms = 3000; ms <= 3200; ms += 20) psx_rewind_present_tick(ms);
    const uint32_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    ASSERT_EQ(psx_rewind_overlay_image(&pixels, &width, &height), 1);
    const std::vector<uint32_t> with_snapshots(pixels, pixels + size_t(width) * size_t(height));
    EXPECT_EQ(psx_rewind_discard_history(), 50);
    EXPECT_EQ(psx_rewind_snap_count(), 0);
    EXPECT_EQ(psx_rewind_selection(), 0);
    ASSERT_EQ(psx_rewind_overlay_image(&pixels, &width, &height), 1);
    EXPECT_NE(std::vector<uint32_t>(pixels, pixels + size_t(width) * size_t(height)), with_snapshots);
    psx_rewind_cancel();
    frames(2);
    psx_rewind_move(-1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_accept();
    EXPECT_EQ(psx_rewind_discard_history(), 2);
    psx_rewind_set_interval(4);
    frames(1);
    psx_rewind_set_interval(1);
    EXPECT_EQ(ticks(), std::vector<uint32_t>{70}) << "no load was left queued";

    // Every 15 frames, or every 4 while a 24-bit picture shows.
    psx_rewind_set_interval(15);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    frames(31);
    EXPECT_EQ(ticks(), (std::vector<uint32_t>{1, 16, 31}));
    gpu_write_gp1(0x08000010);  // display mode: 24-bit colour
    ASSERT_EQ(gpu_display_is_depth24(), 1);
    frames(8);
    EXPECT_EQ(ticks(), (std::vector<uint32_t>{1, 16, 31, 35, 39}));
    gpu_write_gp1(0x08000000);

    // The title block cancels a capture that fell due.
    psx_rewind_set_interval(4);
    for (int i = 0; i < 4; ++i) psx_rewind_note_frame();
    psx_rewind_poll(nullptr, kLoopPc);  // no context: nothing, though a capture is due
    psx_rewind_set_title_blocked(1);
    psx_rewind_set_title_blocked(0);
    psx_rewind_poll(&cpu_, kLoopPc);
    EXPECT_EQ(ticks().back(), 39u);
    frames(1);
    EXPECT_EQ(ticks().back(), 44u);

    // Rewind turned off in the settings: no frames counted, the key says so.
    psx_rewind_set_enabled(0);
    EXPECT_EQ(psx_rewind_enabled(), 0);
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_EQ(last_osd(), std::make_pair(std::string("Rewind is off — enable it in Settings"), 1800));
    frames(8);
    EXPECT_EQ(ticks().back(), 44u);
    psx_rewind_set_enabled(1);
    EXPECT_EQ(psx_rewind_enabled(), 1);

    // A display that is off gives an all-zero thumbnail.
    gpu_write_gp1(0x03000001);
    frames(4);
    EXPECT_EQ(ticks().back(), 48u);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    psx_rewind_present_tick(4000);
    psx_rewind_present_tick(4200);
    EXPECT_TRUE(shows(std::vector<uint32_t>(size_t(128) * 96, 0), 260, 20, 120, 90));
    psx_rewind_cancel();
    gpu_write_gp1(0x03000000);

    // Configuring again, and shutting down, close an open panel at once and
    // forget every snapshot.
    for (const bool shut : {false, true}) {
        ASSERT_EQ(psx_rewind_toggle(), 1);
        psx_rewind_present_tick(5000);
        psx_rewind_present_tick(5100);
        if (shut) psx_rewind_shutdown();
        else ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
        EXPECT_EQ(psx_rewind_is_open(), 0) << shut;
        EXPECT_EQ(psx_rewind_needs_present(nullptr), 0) << shut;
        EXPECT_FLOAT_EQ(psx_rewind_slide(), 0.0f) << shut;
        EXPECT_EQ(psx_rewind_present_tick(5200), 0) << shut;
        EXPECT_EQ(psx_rewind_snap_count(), 0) << shut;
        EXPECT_EQ(psx_rewind_selection(), 0) << shut;
        EXPECT_EQ(psx_rewind_enabled(), shut ? 0 : 1) << shut;
        frames(1);
        EXPECT_EQ(ticks(), shut ? std::vector<uint32_t>{} : std::vector<uint32_t>{1}) << shut;
    }
    EXPECT_EQ(psx_rewind_discard_history(), 0) << "nothing to drop once shut down";
    psx_rewind_note_frame();
    EXPECT_EQ(g_psx_poll_wanted & PSX_POLL_REWIND, 0) << "no poll is asked for once shut down";

    // A colour decode by the movie decoder counts as a movie too; the clock
    // stands still here, so the decode stays recent.
    psx_rewind_set_interval(15);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    mdec_write(0x1F801820, 0x38000006);  // decode: 15-bit colour, six words
    for (int i = 0; i < 6; ++i) mdec_write(0x1F801820, 0xFE000000);  // blocks of their DC term alone
    ASSERT_EQ(mdec_recently_active(8), 1);
    frames(9);
    EXPECT_EQ(ticks(), (std::vector<uint32_t>{1, 5, 9}));
    psx_rewind_shutdown();
    g_savestate_frontend = frontend;
    g_host_services = host;
}
