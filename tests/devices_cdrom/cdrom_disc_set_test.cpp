// End to end over the demo disc set: a guest program reads DISC.TXT through
// the drive, the disc is changed through the roster, the program waits out
// the lid cycle as a game does and reads the other disc's file.
#include <string>

#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/machine/machine.h"
#include "tests/core_interp/guest_machine.h"

namespace {

constexpr uint32_t TEXT = 0x80180000;
constexpr uint64_t LID_CYCLE = 67737600;

class DemoDiscSet : public guest_test::GuestMachine {
protected:
    void TearDown() override
    {
        cdrom_disc_roster_set(nullptr, 0, 0);
        GuestMachine::TearDown();
    }

    std::string disc_text(const guest_test::GuestElf& elf)
    {
        const uint32_t n = call(elf.sym("read_disc_text"), TEXT, 0, 0, 20000000);
        std::string text;
        for (uint32_t i = 0; i < n; ++i) text += char(psx_read_byte(TEXT + i));
        return text;
    }
};

}  // namespace

TEST_F(DemoDiscSet, ASwapThroughTheRosterChangesWhatTheGuestReads)
{
    const std::string one = std::string(DEMO_DIR) + "/demo.cue", two = std::string(DEMO_DIR) + "/demo2.cue";
    machine_devices_init(one.c_str());
    ASSERT_EQ(cdrom_has_disc(), 1);
    const char* roster[] = {one.c_str(), two.c_str()};
    cdrom_disc_roster_set(roster, 2, 1);

    const guest_test::GuestElf& elf = load("disc_swap");
    EXPECT_EQ(disc_text(elf), "BRINEFALL DEMO DISC 1\r\n");

    ASSERT_EQ(cdrom_disc_select(2), 1);
    const uint64_t swapped = psx_cycle_count;
    EXPECT_EQ(call(elf.sym("wait_for_new_disc"), 0, 0, 0, 100000000), 1u);
    EXPECT_GE(psx_cycle_count - swapped, LID_CYCLE) << "the guest waited for the lid to close";
    EXPECT_EQ(cdrom_disc_selected(), 2);
    EXPECT_EQ(disc_text(elf), "BRINEFALL DEMO DISC 2\r\n");
}
