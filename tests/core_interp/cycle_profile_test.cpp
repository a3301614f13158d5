// The guest cycle profile: its period setting, the ring's window and the CSV.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/cpu/cycle_profile.h"
#include "runtime/hw/clock.h"
#include "tests/core_interp/guest_machine.h"

namespace guest_test {
namespace {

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
    for (const Case c : {Case{nullptr, 4096}, Case{"", 4096}, Case{"0x1000", 4096}, Case{"100", 100}, Case{"0", 0}}) {
        if (c.value) setenv("PSX_GCP_PERIOD", c.value, 1);
        else unsetenv("PSX_GCP_PERIOD");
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
    EXPECT_GE(guest_cycle_profile_total(), 15u);
    GuestCycleSample s{};
    ASSERT_EQ(guest_cycle_profile_get(0, &s), 1);
    EXPECT_GT(s.cycle, 0u);
}

TEST_F(CycleProfile, RingKeepsTheNewest524288AndTheCsvFiltersFrames)
{
    guest_cycle_profile_install();
    for (uint32_t i = 0; i < 600000; ++i) psx_cycle_sample_hook(i, 1, 0);  // all in frame 0
    EXPECT_EQ(guest_cycle_profile_oldest(), 75712u);
    GuestCycleSample s{};
    EXPECT_EQ(guest_cycle_profile_get(75711, &s), 0);
    EXPECT_EQ(guest_cycle_profile_get(75712, &s), 1);
    EXPECT_EQ(guest_cycle_profile_get(600000, &s), 0);

    uint64_t rows = 9, weight = 9;
    ASSERT_EQ(guest_cycle_profile_write_csv("gcp.csv", 5, 7, &rows, &weight), 1);
    std::ifstream in("gcp.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n");
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(weight, 0u);
    EXPECT_EQ(guest_cycle_profile_write_csv("missing/dir/gcp.csv", 0, 0, &rows, &weight), 0);
}

}  // namespace
}  // namespace guest_test
