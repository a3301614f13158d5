#pragma once
// Following memory-card data into the game: the first 32 completed card
// sector reads of the run, and a one-shot watch that catches the RAM store of
// the card byte the guest has just read.
#include <cstdint>

constexpr uint32_t kCardReadSummaryCap = 32;
constexpr uint32_t kCardDataWriteRing = 4096;

struct CardReadRecord {
    uint64_t seq, cycle;
    uint32_t func, store_pc;
    uint16_t sector;
    uint8_t slot, command, checksum, data_index;
    uint32_t dest;
    uint8_t data[16];
};

struct CardDataWrite {
    uint64_t seq, cycle;
    uint32_t address, store_pc, func, value;
    uint16_t card_state;
    uint8_t data_index, size, slot;
};

extern "C" {
// Appends a record while fewer than 32 exist (data may be null: zeros); the
// data index, or the count when full.
uint32_t card_read_summary_record(uint32_t slot, uint32_t command, uint32_t sector, uint8_t checksum,
                                  uint32_t data_index, const uint8_t* data);
void card_read_summary_set_dest(uint32_t dest);
// The records; how many.
uint32_t card_read_summary_get(const CardReadRecord** out);
void card_read_summary_reset(void);

void card_data_writes_arm(uint8_t value, uint32_t card_state, uint32_t data_index, uint32_t slot);
// 1 when the store's low byte is the armed card byte (recorded, watch off).
int card_data_writes_check(uint32_t address, uint32_t value, int size);
// The number of valid records, min(sequence, ring).
uint32_t card_data_writes_get(const CardDataWrite** ring, uint64_t* sequence, uint32_t* head);
void card_data_writes_reset(void);

// Hands both recorders to the serial port's memory-card machine.
void card_watch_install(void);
}
