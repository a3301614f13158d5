// The BIOS phase line: where boot code ran, by class, and the line's two forms.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/bios_phase.h"
#include "diagnostics/crash_trace.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/fntrace.h"
#include "tests/core_interp/guest_machine.h"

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

    // The shell's range widens both ways after its first address; an empty row has neither PC nor hits.
    DirtyPcEntry rows[7]{};
    rows[0] = DirtyPcEntry{0x00040000, 5, 0, 0, 0, 0, 0};
    rows[1] = DirtyPcEntry{0x00031000, 2, 0, 0, 0, 0, 0};
    rows[2] = DirtyPcEntry{0x00050000, 0, 0, 0, 0, 0, 0};  // never hit: neither counted nor widening the range
    rows[3] = DirtyPcEntry{0x80010000, 7, 0, 0, 0, 0, 0};
    rows[4] = DirtyPcEntry{0x00048000, 1, 0, 0, 0, 0, 0};
    rows[5] = DirtyPcEntry{0, 9, 0, 0, 0, 0, 0};  // no PC: skipped
    rows[6] = DirtyPcEntry{0x00000100, 4, 0, 0, 0, 0, 0};
    BiosPhaseTable table{};
    bios_phase_count_table(rows, 7, &table);
    char line[384];
    ASSERT_GT(bios_phase_format(line, sizeof line, "game_entry", 39, &table), 0);
    EXPECT_STREQ(line, "lumivane: bios phase: end=game_entry frame=39 disp_interp=19 kernel=4 shell=8 shell_tail=0 "
                       "other=7 shell_pcs=3 shell_rom=0x1FC19000-0x1FC30000");

    bios_phase_count_table(nullptr, 4, &table);  // no rows: an empty table
    bios_phase_format(line, sizeof line, nullptr, 3, &table);
    EXPECT_NE(std::string(line).find("end=? frame=3 disp_interp=0"), std::string::npos);
    EXPECT_NE(std::string(line).find("shell_pcs=0 shell_rom=none"), std::string::npos);
    bios_phase_format(line, sizeof line, "latch_without_entry", 9, nullptr);
    EXPECT_STREQ(line, "lumivane: bios phase: end=latch_without_entry frame=9");
    EXPECT_EQ(bios_phase_format(line, 10, "game_entry", 1, nullptr), -1);
    EXPECT_STREQ(line, "");
    // No buffer, or one of no bytes: nothing is written.
    EXPECT_EQ(bios_phase_format(nullptr, sizeof line, "game_entry", 1, nullptr), -1);
    line[0] = 'x';
    EXPECT_EQ(bios_phase_format(line, 0, "game_entry", 1, nullptr), -1);
    EXPECT_EQ(line[0], 'x');
}

// The installed report prints one line per process, whichever comes first of
// the game's entry and the exit, counting the boot code the interpreter ran.
// Each case runs in a fresh process (the line count is the process's), with
// standard output on standard error where the death test reads it.
class BiosPhaseRun : public guest_test::GuestMachine {
protected:
    void run_boot_code()
    {
        struct Site {
            uint32_t pc;
            int calls;
        };
        const Site sites[] = {{0x80000500, 2}, {0x80031000, 3}, {0x80058000, 1}, {0x80060000, 1}, {0x80100000, 4}};
        for (const Site& s : sites) {
            psx_write_word(s.pc, 0x03E00008);  // jr ra
            psx_write_word(s.pc + 4, 0);
            dirty_ram_mark_executable_range(s.pc & 0x1FFFFFFF, 8);
        }
        for (const Site& s : sites)
            for (int i = 0; i < s.calls; ++i) {
                cpu.gpr[31] = guest_test::RETURN_MAGIC;
                ASSERT_EQ(dirty_ram_dispatch(&cpu, s.pc, guest_test::RETURN_MAGIC), 1) << std::hex << s.pc;
            }
        s_frame_count = 5;
    }
};

TEST_F(BiosPhaseRun, OneLineAtGameEntryOrAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string table = " disp_interp=11 kernel=2 shell=4 shell_tail=1 other=4 shell_pcs=2 "
                              "shell_rom=0x1FC19000-0x1FC40000";
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1);
            run_boot_code();
            bios_phase_report_install();
            bios_phase_report_install();  // once only
            std::exit(bios_phase_report_lines() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^lumivane: bios phase: end=exit_no_game_entry frame=5" + table + "\n$");
    // The line is printed at the entry, before the table is folded away; the exit adds none.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1);
            run_boot_code();
            bios_phase_report_install();
            fntrace_set_game_range(0x80100000);
            fntrace_mark_game_started(&cpu, 0x80100000);
            s_frame_count = 6;
            std::exit(bios_phase_report_lines() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^lumivane: bios phase: end=game_entry frame=5" + table + "\n$");
    // Marked started without the hook having printed: the short line.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1);
            run_boot_code();
            bios_phase_report_install();
            fntrace_restore_game_started(1);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^lumivane: bios phase: end=latch_without_entry frame=5\n$");
}

}  // namespace
