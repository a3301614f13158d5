/*
 * Prints a one-line summary of where interpreted code ran before the game started. Installing sets
 * a game-entry hook and an exit handler; whichever first gets a line out raises a shared line
 * count, which silences the other. For the full form, the dirty-RAM table is sorted into four
 * address classes, then formatted into a fixed buffer and flushed to stdout.
 */
#include "diagnostics/bios_phase.h"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/crash_trace.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/fntrace.h"

namespace {

constexpr size_t kLineBytes = 384;
uint32_t s_lines = 0;

void print_line(const char* end, bool with_table)
{
    BiosPhaseTable table{};
    if (with_table) bios_phase_count_table(dirty_ram_pc_table(), DIRTY_PC_TABLE_ROWS, &table);
    char line[kLineBytes];
    if (bios_phase_format(line, sizeof line, end, s_frame_count, with_table ? &table : nullptr) < 0) return;
    std::printf("%s\n", line);
    std::fflush(stdout);
    ++s_lines;
}

}  // namespace

extern "C" {

int bios_phase_place(uint32_t address)
{
    // Dropping the top three bits folds mirrored addresses together: 0x80030000 and 0xA0030000
    // both become 0x30000, class 1.
    const uint32_t phys = address & 0x1FFFFFFF;
    if (phys < 0x10000) return 0;
    if (phys >= 0x30000 && phys <= 0x5AFFF) return 1;
    if (phys >= 0x5B000 && phys <= 0x97FEF) return 2;
    return 3;
}

void bios_phase_count_table(const DirtyPcEntry* entries, size_t count, BiosPhaseTable* table)
{
    if (!table) return;
    *table = BiosPhaseTable{};
    // Null entries leave the table zeroed, not stale.
    for (size_t i = 0; entries && i < count; ++i) {
        const DirtyPcEntry& e = entries[i];
        if (e.phys == 0 || e.hits == 0) continue;
        BiosPhaseClass& c = table->place[bios_phase_place(e.phys)];
        // The first counted row must set both bounds, because a zeroed lowest could never be
        // undercut.
        if (c.pcs == 0 || e.phys < c.lowest) c.lowest = e.phys;
        if (c.pcs == 0 || e.phys > c.highest) c.highest = e.phys;
        c.hits += e.hits;
        ++c.pcs;
    }
}

int bios_phase_format(char* buffer, size_t size, const char* end, uint64_t frame, const BiosPhaseTable* table)
{
    if (!buffer || size == 0) return -1;
    if (!end) end = "?";
    int n;
    if (table) {
        const BiosPhaseClass* p = table->place;
        char rom[32] = "none";
        // Shifts the RAM bounds by a constant, so 0x30000 prints as 0x1FC18000; with no rows the
        // text stays "none".
        if (p[1].pcs)
            std::snprintf(rom, sizeof rom, "0x%08X-0x%08X", p[1].lowest + 0x1FBE8000u, p[1].highest + 0x1FBE8000u);
        n = std::snprintf(buffer, size,
                          "lumivane: bios phase: end=%s frame=%llu disp_interp=%llu kernel=%llu shell=%llu "
                          "shell_tail=%llu other=%llu shell_pcs=%u shell_rom=%s",
                          end, (unsigned long long)frame,
                          (unsigned long long)(p[0].hits + p[1].hits + p[2].hits + p[3].hits),
                          (unsigned long long)p[0].hits, (unsigned long long)p[1].hits, (unsigned long long)p[2].hits,
                          (unsigned long long)p[3].hits, p[1].pcs, rom);
    } else {
        n = std::snprintf(buffer, size, "lumivane: bios phase: end=%s frame=%llu", end, (unsigned long long)frame);
    }
    // snprintf returns the untruncated length, so a result equal to size already lost a character;
    // the partial line is discarded.
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return n;
}

uint32_t bios_phase_report_lines(void) { return s_lines; }

void bios_phase_on_game_entry(void)
{
    if (s_lines == 0) print_line("game_entry", true);
}

void bios_phase_on_exit(void)
{
    // A line that failed to format was not counted, so exit still tries again.
    if (s_lines != 0) return;
    if (!fntrace_is_game_started()) print_line("exit_no_game_entry", true);
    else print_line("latch_without_entry", false);
}

void bios_phase_report_install(void)
{
    // Keeps repeated calls from registering the exit handler twice.
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_fntrace_game_entry_hook = [](CPUState*, uint32_t) { bios_phase_on_game_entry(); };
    std::atexit(bios_phase_on_exit);
}

}  // extern "C"
