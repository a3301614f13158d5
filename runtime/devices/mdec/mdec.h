#pragma once
// The movie decoder (MDEC): data/command port 0x1F801820, status/control port
// 0x1F801824, fed by DMA channel 0 and drained by DMA channel 1. The fast model
// decodes a whole command at once; the reference model (PSX_MDEC_SOURCE_MODEL)
// follows a reference core's FIFO timing and serves every entry point instead.
#include <cstdint>

struct StateWriter;

extern "C" {

// Power-on, once at start-up right after the DMA controller. Reads
// PSX_MDEC_SOURCE_MODEL; an unknown value halts with status 2.
void mdec_init(void);

uint32_t mdec_read(uint32_t address);
void mdec_write(uint32_t address, uint32_t value);

// DMA channel 0 (into the decoder) and 1 (out of it).
int mdec_dma_write_ready(void);
void mdec_dma_write_word(uint32_t word);
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
int mdec_dma_read_ready(void);
uint32_t mdec_dma_read_word(void);
uint32_t mdec_dma_read_words(uint32_t* words, uint32_t count);
void mdec_debug_dma_in_start(uint32_t address, uint32_t words);
void mdec_debug_dma_in_end(uint32_t address, uint32_t words);
void mdec_debug_dma_out_start(uint32_t address, uint32_t words);
void mdec_debug_dma_out_end(uint32_t address, uint32_t words);

// Queries of the presentation, rewind and GPU code.
uint32_t mdec_get_decode_count(void);
// 1 when a colour decode finished at most n hundredths of a second (plus half
// of one) ago.
int mdec_recently_active(uint32_t n);
// Guest cycles since the last colour decode; all ones when none.
uint64_t mdec_color_age_cycles(void);
int mdec_source_active(void);

// The reference model's own entry points (the reference DMA path calls them).
void mdec_source_advance(uint32_t cycles);
// Pops one output word; *adjustment receives its placement in words relative
// to the transfer's sequential address. Halts outside the reference model.
uint32_t mdec_source_dma_read(uint32_t* adjustment);

struct MdecDebugState {
    uint32_t command, expected, received, output_length, output_position, depth, signed_flag, bit15_flag, busy,
        spare_flag, dma_in_enable, dma_out_enable, last_status, units_output, blocks_started, result, consumed, given,
        dma_in_words, words_read, underflows;
};
void mdec_debug_get_state(MdecDebugState* out);
// This build keeps no MDEC event ring.
uint32_t mdec_debug_get_event_total(void);
uint32_t mdec_debug_copy_events(void* out, uint32_t max);
void mdec_debug_clear(void);

// State-image section 15. Preparing makes sure the decoder's buffers can hold
// a section's contents, so that reading it cannot run out of memory; reading
// prepares too, and changes nothing when it answers 0.
uint32_t mdec_snapshot_bytes(void);
void mdec_snapshot_write(StateWriter* writer);
int mdec_snapshot_validate(const uint8_t* bytes, uint32_t size);
int mdec_snapshot_prepare(const uint8_t* bytes, uint32_t size);
int mdec_snapshot_read(const uint8_t* bytes, uint32_t size);

}  // extern "C"

namespace mdec {
constexpr uint32_t SECTION_ID = 15;
constexpr uint32_t SECTION_FIXED_BYTES = 340;
constexpr uint32_t SECTION_TAIL_BYTES = 913;
constexpr int HALT_EXIT_STATUS = 2;
}  // namespace mdec
