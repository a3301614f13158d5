#pragma once
// Data-shard recording on the bus: while a guest function call is recorded,
// every byte it reads before writing (its inputs) and every byte it writes
// (its outputs) is flagged in touch maps; an access the recording cannot
// reproduce poisons it.
#include <cstdint>

extern "C" {
extern uint32_t g_ds_recording;
// Nonzero while an interrupt handler runs (the CPU points it at its flag):
// the handler's accesses are not the recorded call's inputs or outputs.
extern const uint8_t* g_ds_exception_flag;
void ds_note_read(uint32_t address, int width);
void ds_note_write(uint32_t address, int width);
void ds_note_dma_write(void);
void ds_note_thread_switch(void);
void ds_note_mmio(void);
}

namespace data_shard {

// Index space: RAM offsets, then the scratchpad at 0x800000.
constexpr uint32_t SCRATCH_BASE = 0x800000;
constexpr uint32_t INDEX_SPACE = 0x800400;
constexpr uint32_t PAGES = 2049;  // 4 KiB pages of the index space
constexpr uint32_t BUDGET = 0x400000;

enum Poison : uint32_t { POISON_MMIO, POISON_DMA, POISON_THREAD, POISON_BUDGET, POISON_STALE, POISON_KINDS };

struct Recorder {
    uint8_t* rd_flag = nullptr;  // read before written
    uint8_t* wr_flag = nullptr;  // written
    uint8_t* rd_orig = nullptr;  // value at the first read
    uint8_t page_touched[PAGES] = {};
    uint32_t pages[PAGES] = {};
    uint32_t npages = 0;
    uint32_t bytes_touched = 0;
    uint8_t poisoned = 0;
    uint32_t armed_key = 0;
    // Statistics the poisoning keeps.
    uint64_t captures_poisoned = 0;
    uint32_t last_poison_key = 0;
    uint32_t poison_counts[POISON_KINDS] = {};
};
extern Recorder rec;

// Allocates the touch maps on first use; false when memory is short.
bool maps_ready();
// Clears the flags of every listed page and starts an empty recording.
void clear_touched();
void poison(Poison why);
// The live byte at an index of the index space.
uint8_t live_byte(uint32_t index);

}  // namespace data_shard
