#pragma once
// The DMA controller's state and register fields, shared by the files of the
// DMA component (controller, transfer engine, state image).
#include <cstdint>

#include "runtime/hw/dma_linked_list.h"

namespace dma {

constexpr int CHANNELS = 7;
constexpr int CH_MDEC_IN = 0, CH_MDEC_OUT = 1, CH_GPU = 2, CH_CDROM = 3, CH_SPU = 4, CH_PIO = 5,
              CH_OTC = 6;

constexpr uint32_t REG_BASE = 0x1F801080;
constexpr uint32_t REG_DPCR = 0x1F8010F0;
constexpr uint32_t REG_DICR = 0x1F8010F4;
constexpr uint32_t MADR_BITS = 0xFFFFFF;
constexpr uint32_t DPCR_RESET = 0x07654321;
constexpr uint32_t MAX_TRANSFER_WORDS = 0x80000;
constexpr uint32_t LIST_LIMIT = 0x40000;
constexpr uint32_t HOLD_MAX_NODES = 0x7FFFF;
constexpr uint32_t END_OF_LIST = 0x00FFFFFF;
constexpr uint32_t MADR_INVALID = 1u << 23;  // an address the controller will not walk
// Sector loads into this window are not code and are not reported as such.
constexpr uint32_t CD_UNTRACKED_LO = 0x1C0000, CD_UNTRACKED_HI = 0x1FFFFF;
constexpr uint32_t SPU_CYCLES_PER_WORD = 48;
constexpr uint32_t MDEC_OUT_CYCLES_PER_WORD = 14;
constexpr uint32_t MDEC_BURST = 32;

// Block control register.
inline uint32_t bcr_block_size(uint32_t bcr) { return bcr & 0xFFFF; }
inline uint32_t bcr_block_count(uint32_t bcr) { return bcr >> 16; }

// Channel control register.
namespace chcr {
constexpr uint32_t FROM_RAM = 1u << 0;
constexpr uint32_t STEP_BACK = 1u << 1;
constexpr uint32_t CHOP = 1u << 8;
constexpr uint32_t SYNC_SHIFT = 9;
constexpr uint32_t SYNC_MASK = 3u << SYNC_SHIFT;
constexpr uint32_t SYNC_BLOCKS = 1u << SYNC_SHIFT;
constexpr uint32_t SYNC_LIST = 2u << SYNC_SHIFT;
constexpr uint32_t BUSY = 1u << 24;
constexpr uint32_t TRIGGER = 1u << 28;
inline uint32_t sync_mode(uint32_t v) { return (v & SYNC_MASK) >> SYNC_SHIFT; }
// Channel 2 from RAM in linked-list mode.
inline bool gpu_list(uint32_t v) { return (v & (SYNC_MASK | FROM_RAM)) == (SYNC_LIST | FROM_RAM); }
}  // namespace chcr

// Interrupt register.
namespace dicr {
constexpr uint32_t FORCE = 1u << 15;
constexpr uint32_t ENABLE_SHIFT = 16;
constexpr uint32_t MASTER = 1u << 23;
constexpr uint32_t FLAG_SHIFT = 24;
constexpr uint32_t FLAGS = 0x7Fu << FLAG_SHIFT;
constexpr uint32_t SIGNAL = 1u << 31;
constexpr uint32_t WRITABLE = 0x00FF807F;
inline uint32_t enable(int ch) { return 1u << (ENABLE_SHIFT + ch); }
inline uint32_t flag(int ch) { return 1u << (FLAG_SHIFT + ch); }
inline bool signal(uint32_t v) { return (v & FORCE) || ((v & MASTER) && (v & FLAGS)); }
}  // namespace dicr

struct ChannelRegs {
    uint32_t madr, bcr, chcr;
};

struct AsyncTransfer {
    uint8_t active;
    uint8_t started;  // MDEC: the start was announced to its diagnostics
    uint8_t reserved[2];
    uint32_t total;
    uint32_t remaining;
    uint32_t credit;         // cycles earned and not yet spent
    uint32_t start_address;  // CD-ROM: RAM offset of the first word
};
static_assert(sizeof(AsyncTransfer) == 20);

struct DelayedCompletion {
    uint8_t pending;
    uint32_t words;
    uint32_t cycles_left;
};

struct State {
    ChannelRegs ch[CHANNELS];
    uint32_t dpcr;
    uint32_t dicr;  // bit 31 is never stored
    AsyncTransfer mdec[2];
    AsyncTransfer cdrom;
    AsyncTransfer gpu_block;
    GpuLinkedListWalk walk;
    DelayedCompletion delayed[CHANNELS];
};

// Linked-list bookkeeping kept beside the walk (not part of the state image).
struct ListStats {
    uint64_t walks_started, rekicks, cancels, chcr_polls;
    uint64_t walk_start_cycle;
};

extern State s;
extern ListStats list_stats;

inline uint32_t block_words(uint32_t bcr)
{
    const uint32_t n = bcr_block_size(bcr);
    return n ? n : 0x10000;
}
bool channel_enabled(int ch);
bool channel_busy(int ch);
// RAM offset a channel's MADR addresses.
uint32_t ram_offset(uint32_t madr);
// The next RAM offset in the direction of CHCR's step bit.
uint32_t step_offset(uint32_t offset, uint32_t chcr_value);

// Words a channel start moves: the sector for channel 3 without a block size,
// else the block size, times the block count in block mode.
uint64_t transfer_words(int ch);

// Controller.
void complete_transfer(int ch);
void schedule_delayed_complete(int ch, uint32_t words, uint32_t cycles_per_word);
// Sets DICR's force bit and raises the interrupt when the signal was off.
void force_interrupt();

// Transfer engine.
void start_async_mdec_transfer(int ch);
void start_async_cdrom_transfer();
void start_async_gpu_block();
void start_async_gpu_linked_list();
void advance_mdec_channel(int ch, uint32_t cycles);
void advance_cdrom(uint32_t cycles);
void advance_gpu_block(uint32_t cycles);
void advance_gpu_linked_list(uint32_t cycles);
void run_gpu_linked_list_to_end();
void hold_cpu_for_gpu_linked_list();
void cancel_async_transfer(int ch);
// Ends the CD-ROM record (its overlay capture) and completes channel 3; MADR stays.
void finish_cdrom_record();
// Channel 2's walk is emitting words and the GPU has no room for the next.
bool gpu_list_waits_for_room();
uint32_t transfer_cycles_to_event(bool irq_only, bool deliverable_only);
// Channel 2 stops (or is stopped) while a walk runs: let the walk leave the node.
bool settle_gpu_list_before_stop(uint32_t value, uint32_t mask);
void restore_walk_view(bool was_running);

}  // namespace dma
