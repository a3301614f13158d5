#pragma once
// The BIOS phase report: one line per process on how the boot went (game
// entered or not, at which frame, and how much boot code ran interpreted).
#include <cstddef>
#include <cstdint>

struct DirtyPcEntry;

extern "C" {

struct BiosPhaseClass {
    uint64_t hits;
    uint32_t pcs;
    uint32_t lowest;
    uint32_t highest;
};

struct BiosPhaseTable {
    BiosPhaseClass place[4];  // kernel, shell, shell tail, other
};

int bios_phase_place(uint32_t address);
void bios_phase_count_table(const DirtyPcEntry* entries, size_t count, BiosPhaseTable* table);
int bios_phase_format(char* buffer, size_t size, const char* end, uint64_t frame, const BiosPhaseTable* table);
uint32_t bios_phase_report_lines(void);
void bios_phase_on_game_entry(void);
void bios_phase_on_exit(void);

}  // extern "C"
