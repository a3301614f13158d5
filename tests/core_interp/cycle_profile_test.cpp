// The guest cycle profile: its period setting, the ring's window and the CSV.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/cycle_profile.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/hw/clock.h"
#include "tests/core_interp/guest_machine.h"

namespace guest_test {
namespace {

// Checks the sampling profiler from its environment setting to its CSV output. Installing it reads
// PSX_GCP_PERIOD and sets the global sample hook and period; samples then go into a ring, are
// fetched by sequence number and are written out by frame range. One test lets the device service
// take the samples, while others call the hook directly to control cycle, weight and frame. The
// setting, hook and period are process-wide, so TearDown clears them before the base class takes
// the machine down.
class CycleProfile : public GuestMachine {
protected:
    void TearDown() override
    {
        unsetenv("PSX_GCP_PERIOD");
        psx_cycle_sample_hook = nullptr;
        psx_cycle_sample_period = 0;
        GuestMachine::TearDown();
    }
};

TEST_F(CycleProfile, PeriodSettingTakesBasePrefixes)
{
    struct Case {
        const char* value;
        uint32_t period;
    };
    // Unset and empty both fall back to 4096, 0x1000 is read as hexadecimal, and an explicit 0 is
    // kept and not replaced by the default.
    for (const Case c : {Case{nullptr, 4096}, Case{"", 4096}, Case{"0x1000", 4096}, Case{"100", 100}, Case{"0", 0}}) {
        if (c.value) setenv("PSX_GCP_PERIOD", c.value, 1);
        else unsetenv("PSX_GCP_PERIOD");
        // The variable is read again at each install, which is what lets one loop try several
        // settings.
        guest_cycle_profile_install();
        EXPECT_EQ(guest_cycle_profile_period(), c.period) << (c.value ? c.value : "unset");
        EXPECT_EQ(psx_cycle_sample_period, c.period);
    }
}

TEST_F(CycleProfile, TheDeviceServiceSamplesIntoTheRing)
{
    setenv("PSX_GCP_PERIOD", "1000", 1);
    guest_cycle_profile_install();
    for (int i = 0; i < 40; ++i) {
        psx_advance_cycles(500);
        psx_devices_service_to_now();
    }
    // 40 steps of 500 cycles make 20000, about 20 periods of 1000; asking for 15 leaves room for
    // where the first sample falls.
    EXPECT_GE(guest_cycle_profile_total(), 15u);
    GuestCycleSample s{};
    ASSERT_EQ(guest_cycle_profile_get(0, &s), 1);
    EXPECT_GT(s.cycle, 0u);
}

TEST_F(CycleProfile, RingKeepsTheNewest524288AndTheCsvFiltersFrames)
{
    guest_cycle_profile_install();
    for (uint32_t i = 0; i < 600000; ++i) psx_cycle_sample_hook(i, 1, 0);  // all in frame 0
    // 600000 - 524288 = 75712, so the readable sequence numbers run from 75712 to 599999 and those
    // on either side are refused.
    EXPECT_EQ(guest_cycle_profile_oldest(), 75712u);
    GuestCycleSample s{};
    EXPECT_EQ(guest_cycle_profile_get(75711, &s), 0);
    EXPECT_EQ(guest_cycle_profile_get(75712, &s), 1);
    EXPECT_EQ(guest_cycle_profile_get(600000, &s), 0);

    // Starting at 9 proves that the writer stores zeros itself when no sample matches.
    uint64_t rows = 9, weight = 9;
    ASSERT_EQ(guest_cycle_profile_write_csv("gcp.csv", 5, 7, &rows, &weight), 1);
    std::ifstream in("gcp.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n");
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(weight, 0u);
    // The folder does not exist, so the file cannot be opened and the call reports 0.
    EXPECT_EQ(guest_cycle_profile_write_csv("missing/dir/gcp.csv", 0, 0, &rows, &weight), 0);
}

// Each sample holds where the guest was; the CSV lists the samples of the
// frames asked for, both ends included, one row each.
TEST_F(CycleProfile, SamplesRecordTheGuestAndTheCsvListsTheirFrames)
{
    guest_cycle_profile_install();
    CPUState cpu{};
    cpu.pc = 0x80012340u;
    cpu.gpr[31] = 0x80056780u;
    // The sampler takes its data from these globals, so they are saved here and given recognisable
    // values.
    CPUState* const was_cpu = debug_cpu_ptr;
    const uint32_t was_fn = g_debug_current_func_addr;
    const int32_t was_phase = g_exec_phase;
    const uint64_t was_frame = s_frame_count;
    debug_cpu_ptr = &cpu;
    g_debug_current_func_addr = 0x8009ABC0u;
    g_exec_phase = 3;
    // Sequence numbers 0 to 4 get frames 4 to 8 and weights 2 to 6. Sequence 1 is therefore frame
    // 5, cycle 5000, weight 3. This counts on the ring being empty beforehand.
    for (uint32_t frame = 4; frame <= 8; ++frame) {
        s_frame_count = frame;
        psx_cycle_sample_hook(1000 * frame, frame - 2, 0);
    }
    // Restored before the first ASSERT, which could leave the test early with debug_cpu_ptr still
    // pointing at the local cpu.
    debug_cpu_ptr = was_cpu;
    g_debug_current_func_addr = was_fn;
    g_exec_phase = was_phase;
    s_frame_count = was_frame;
    ASSERT_EQ(guest_cycle_profile_total(), 5u);
    EXPECT_EQ(guest_cycle_profile_oldest(), 0u);
    for (uint32_t seq = 0; seq < 5; ++seq) {
        GuestCycleSample each{};
        ASSERT_EQ(guest_cycle_profile_get(seq, &each), 1);
        EXPECT_EQ(each.cycle, 1000 * (seq + 4)) << seq;
    }
    GuestCycleSample s{};
    ASSERT_EQ(guest_cycle_profile_get(1, &s), 1);
    EXPECT_EQ(s.cycle, 5000u);
    EXPECT_EQ(s.frame, 5u);
    EXPECT_EQ(s.weight, 3u);
    EXPECT_EQ(s.block, 0x80012340u);
    EXPECT_EQ(s.ra, 0x80056780u);
    EXPECT_EQ(s.fn_entry, 0x8009ABC0u);
    EXPECT_EQ(s.disp, 0x8009ABC0u);
    EXPECT_EQ(s.phase, 3u);
    EXPECT_EQ(s.flags, 0u);

    uint64_t rows = 0, weight = 0;
    ASSERT_EQ(guest_cycle_profile_write_csv("gcp.csv", 5, 7, &rows, &weight), 1);
    std::ifstream in("gcp.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n"
              "1,5000,5,3,3,0,80012340,8009ABC0,80056780,00000000,8009ABC0\n"
              "2,6000,6,4,3,0,80012340,8009ABC0,80056780,00000000,8009ABC0\n"
              "3,7000,7,5,3,0,80012340,8009ABC0,80056780,00000000,8009ABC0\n");
    EXPECT_EQ(rows, 3u);
    // Frames 5, 6 and 7 weigh 3 + 4 + 5.
    EXPECT_EQ(weight, 12u);
    // From frame 0: only what was sampled, nothing past the newest sample.
    ASSERT_EQ(guest_cycle_profile_write_csv("gcp.csv", 0, 4, &rows, &weight), 1);
    // Only sequence 0, in frame 4, falls in the range, with weight 4 - 2 = 2.
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(weight, 2u);
    EXPECT_EQ(guest_cycle_profile_write_csv(nullptr, 0, 9, &rows, &weight), 0);

    // A slot taken again keeps nothing of its earlier sample.
    debug_cpu_ptr = nullptr;
    // One full round of the ring after the first five samples: the sequence number equal to the
    // capacity lands in the slot that held sequence 0, whose block was 0x80012340.
    for (uint64_t i = 0; i < guest_cycle_profile_capacity(); ++i) psx_cycle_sample_hook(9000 + i, 1, 0);
    debug_cpu_ptr = was_cpu;
    ASSERT_EQ(guest_cycle_profile_get(guest_cycle_profile_capacity(), &s), 1);
    EXPECT_EQ(s.block, 0u);
    EXPECT_EQ(s.ra, 0u);
}

}  // namespace
}  // namespace guest_test
