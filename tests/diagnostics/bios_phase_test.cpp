// The BIOS phase line: where boot code ran, by class, and the line's two forms.
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/bios_phase.h"
#include "runtime/native/dirty_ram_dispatch.h"

namespace {

TEST(BiosPhase, ClassifiesBootAddressesAndFormatsTheLine)
{
    struct Case {
        uint32_t address;
        int place;
    };
    for (const Case& c : {Case{0x8000FFFC, 0}, Case{0x00030000, 1},
                          Case{0x0005AFFF, 1}, Case{0x0005B000, 2}, Case{0x00097FEF, 2}, Case{0x00097FF0, 3},
                          Case{0x80010000, 3}})
        EXPECT_EQ(bios_phase_place(c.address), c.place) << std::hex << c.address;

    DirtyPcEntry rows[4]{};
    rows[0] = DirtyPcEntry{0x00040000, 5, 0, 0, 0, 0, 0};
    rows[1] = DirtyPcEntry{0x00031000, 2, 0, 0, 0, 0, 0};
    rows[2] = DirtyPcEntry{0x00050000, 0, 0, 0, 0, 0, 0};  // never hit: neither counted nor widening the range
    rows[3] = DirtyPcEntry{0x80010000, 7, 0, 0, 0, 0, 0};
    BiosPhaseTable table{};
    bios_phase_count_table(rows, 4, &table);
    char line[384];
    ASSERT_GT(bios_phase_format(line, sizeof line, "game_entry", 39, &table), 0);
    EXPECT_STREQ(line, "lumivane: bios phase: end=game_entry frame=39 disp_interp=14 kernel=0 shell=7 shell_tail=0 "
                       "other=7 shell_pcs=2 shell_rom=0x1FC19000-0x1FC28000");

    bios_phase_count_table(nullptr, 0, &table);
    bios_phase_format(line, sizeof line, nullptr, 3, &table);
    EXPECT_NE(std::string(line).find("end=? frame=3 disp_interp=0"), std::string::npos);
    EXPECT_NE(std::string(line).find("shell_pcs=0 shell_rom=none"), std::string::npos);
    bios_phase_format(line, sizeof line, "latch_without_entry", 9, nullptr);
    EXPECT_STREQ(line, "lumivane: bios phase: end=latch_without_entry frame=9");
    EXPECT_EQ(bios_phase_format(line, 10, "game_entry", 1, nullptr), -1);
    EXPECT_STREQ(line, "");
}

}  // namespace
