#pragma once
// The movie decoder's state and register fields, shared by the files of the
// MDEC component (ports and commands, reference model, state image, glue).
#include <cstdint>

#include "runtime/devices/mdec/mdec_blocks.h"

namespace mdec {

constexpr uint32_t DATA_PORT = 0x1F801820, CONTROL_PORT = 0x1F801824;
// Only address bit 2 tells the ports apart.
inline bool is_data_port(uint32_t address) { return (address & 7) == 0; }

// Command word.
namespace command {
constexpr uint32_t COUNT_MASK = 0xFFFF;
constexpr uint32_t BOTH_TABLES = 1u << 0;  // set-quantisation: luminance and chrominance
constexpr uint32_t BIT15 = 1u << 25;
constexpr uint32_t SIGNED = 1u << 26;
constexpr uint32_t DEPTH_SHIFT = 27;
constexpr uint32_t COLOUR = 1u << 28;  // depth 2 or 3
constexpr uint32_t OP_SHIFT = 29;
constexpr uint32_t OP_DECODE = 1, OP_SET_QUANT = 2, OP_SET_SCALE = 3;
inline uint32_t op(uint32_t c) { return c >> OP_SHIFT; }
inline uint8_t depth(uint32_t c) { return uint8_t((c >> DEPTH_SHIFT) & 3); }
inline uint32_t flag_bits(uint32_t c) { return (c >> 25) & 0xF; }  // bit 15, signed, depth
}  // namespace command

// Control word.
namespace control {
constexpr uint32_t RESET = 1u << 31;
constexpr uint32_t DMA_IN = 1u << 30;
constexpr uint32_t DMA_OUT = 1u << 29;
}  // namespace control

// Status word.
namespace status {
constexpr uint32_t REMAINING_MASK = 0xFFFF;
constexpr uint32_t BLOCK_SHIFT = 16;
constexpr uint32_t BIT15 = 1u << 23;
constexpr uint32_t SIGNED = 1u << 24;
constexpr uint32_t DEPTH_SHIFT = 25;
constexpr uint32_t FLAGS_SHIFT = 23;  // the command's bits 25-28 as one field
constexpr uint32_t DATA_OUT_REQUEST = 1u << 27;
constexpr uint32_t DATA_IN_REQUEST = 1u << 28;
constexpr uint32_t BUSY = 1u << 29;
constexpr uint32_t DATA_IN_FULL = 1u << 30;
constexpr uint32_t DATA_OUT_EMPTY = 1u << 31;
}  // namespace status

// Results of a decode command.
constexpr uint32_t RESULT_DONE = 1, RESULT_MONO_LEFT_OVER = 4;  // 2..7: colour block k - 1 missing

// The fast model.
struct Record {
    uint32_t command;
    uint32_t expected;  // parameter halfwords the command needs
    uint32_t received;
    uint16_t* params;  // owned, grown, never shrunk
    uint32_t param_capacity;
    uint8_t* out;  // decoded bytes waiting to be read; owned, grown, never shrunk
    uint32_t out_length;
    uint32_t out_position;
    uint32_t out_capacity;
    uint8_t luma_qt[64];
    uint8_t chroma_qt[64];
    int16_t scale[64];  // the fast model's stored form; the reference model keeps it raw
    uint8_t bit15, is_signed, depth, current_block, busy, spare, dma_in_enable, dma_out_enable;
    uint32_t last_status;
    uint32_t units_output;    // blocks or macroblocks of the last decode
    uint32_t blocks_started;  // DC words consumed by the last decode
    uint32_t result;
    uint32_t consumed;
    uint32_t given;
    uint32_t dma_in_words;
    uint32_t words_read;
    uint32_t underflows;
};

constexpr uint32_t SOURCE_FIFO_WORDS = 32, SOURCE_BLOCK_WORDS = 48;
constexpr uint32_t SOURCE_BUDGET_MAX = 128;
constexpr uint32_t SOURCE_ADVANCE_MAX = 1000000;
constexpr uint16_t SOURCE_NO_WORDS = 0xFFFF;

// The reference model.
struct SourceState {
    uint32_t in_fifo[SOURCE_FIFO_WORDS];
    uint32_t out_fifo[SOURCE_FIFO_WORDS];
    uint32_t block_output[SOURCE_BLOCK_WORDS];
    uint32_t in_read, in_count;
    uint32_t out_read, out_count;
    uint32_t command;
    uint32_t control;  // bit 31 never stored
    int32_t budget;
    uint16_t words_remaining;
    uint16_t block_halfwords[64];
    uint32_t state;  // SourceStep
    uint32_t active;
    uint32_t position;   // zigzag position in the block, 0 = waiting for DC
    uint32_t collected;  // halfwords in block_halfwords
    uint32_t block_index;
    uint32_t block_words;
    uint32_t emitted;
    uint32_t quant_position;
    uint32_t scale_position;
    uint8_t dma_step, dma_countdown, dma_period;
    uint32_t (*decode_hook)(uint32_t command, uint32_t block_index, const uint16_t* halfwords, uint32_t count,
                            uint32_t* out);
    void (*table_hook)(uint32_t kind, uint32_t position, uint32_t word);
    uint32_t error;
    uint32_t block_cost;
};

enum SourceStep : uint32_t { STEP_FETCH = 0, STEP_SETUP = 1, STEP_PARAMS = 2, STEP_WAIT = 3, STEP_EMIT = 4 };

constexpr uint64_t NEVER = uint64_t(0) - 1000;  // last colour decode cycle before any

struct State {
    Record mdec;
    uint32_t decode_count;      // decode commands (reference model: colour macroblocks)
    uint64_t last_color_cycle;  // NEVER before the first colour decode
    uint8_t source_enabled;     // the reference model serves every entry point
    SourceState source;
    int16_t source_cr[64], source_cb[64];
};

extern State s;

// Fast model (mdec_ports.cpp).
uint32_t fast_status();
void fast_control(uint32_t value);
void fast_write_data(uint32_t word);
uint32_t fast_read_word();
// Grows a buffer geometrically to at least need elements; false when out of memory.
bool grow_params(uint32_t need);
bool grow_output(uint32_t need);
// Clears the record but keeps the buffers and the tables.
void reset_record();
// Power-on: frees the buffers and clears everything.
void power_on();

// Reference model (mdec_reference.cpp).
void source_power_on(uint32_t block_cost);
void source_reset();
uint32_t source_status();
void source_control(uint32_t value);
void source_write_data(uint32_t word);
uint32_t source_read_data();
int source_write_ready();
uint32_t source_write_words(const uint32_t* words, uint32_t count);
int source_read_ready();
void source_run(uint32_t cycles);
uint32_t source_decode_block(uint32_t command, uint32_t block_index, const uint16_t* halfwords, uint32_t count,
                             uint32_t* out);
void source_table_word(uint32_t kind, uint32_t position, uint32_t word);
// 474 for the earliest reference core, 512 for the others; 0 for an unknown name.
uint32_t source_block_cost(const char* model);

// Machine glue (mdec_machine.cpp): the current guest cycle, and the halt (exit
// status 2) after printing message, for a case outside the reference model.
uint64_t now_cycle();
[[noreturn]] void halt_with_message(const char* message);

}  // namespace mdec
