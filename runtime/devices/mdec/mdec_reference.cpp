// The movie decoder's reference model: 32-word FIFOs, one block at a time, a
// fixed cycle cost per block and the reference core's colour arithmetic, for
// runs that must follow that core's timing.
#include <algorithm>
#include <cstring>

#include "runtime/bus/halt.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/mdec/mdec_state.h"

namespace mdec {

namespace {

// The tables this model decodes with are in s.mdec. It keeps the scale table there as the guest
// sent it, whereas the fast model keeps the transposed, shifted form.
SourceState& m = s.source;

constexpr uint32_t FIFO_MASK = SOURCE_FIFO_WORDS - 1;
constexpr uint32_t COST_EARLY = 474, COST_LATER = 512;

struct ModelName {
    const char* name;
    uint32_t block_cost;
};
constexpr ModelName kModels[] = {
    {"calderine-2.3", COST_EARLY},  {"mirewick-1.29.0", COST_LATER}, {"mirewick-1.32.1", COST_LATER},
    {"calderine-2.4.2", COST_LATER}, {"calderine-2.6.2", COST_LATER},
};

// The two 32-word circular FIFOs.
uint32_t fifo_pop(const uint32_t* fifo, uint32_t& read, uint32_t& count)
{
    const uint32_t w = fifo[read];
    read = (read + 1) & FIFO_MASK;
    --count;
    return w;
}

// The free slot is read + count, so read = 30 with count = 5 writes slot 35 & 31 = 3. Neither FIFO
// helper checks its bounds; callers test the count first.
void fifo_push(uint32_t* fifo, uint32_t read, uint32_t& count, uint32_t w)
{
    fifo[(read + count) & FIFO_MASK] = w;
    ++count;
}

uint32_t pop_in() { return fifo_pop(m.in_fifo, m.in_read, m.in_count); }
uint32_t pop_out() { return fifo_pop(m.out_fifo, m.out_read, m.out_count); }
void push_out(uint32_t w) { fifo_push(m.out_fifo, m.out_read, m.out_count, w); }

// A full input FIFO drops the word.
void push_in(uint32_t w)
{
    if (m.in_count < SOURCE_FIFO_WORDS) fifo_push(m.in_fifo, m.in_read, m.in_count, w);
}

// source_run does nothing while error is set, so the entry points call this after running the
// model and stop the machine instead of stalling.
void check_error()
{
    if (m.error) halt_with_message("[mdec-source] unqualified operation or decode\n");
}

bool dma_in_enabled() { return m.control & control::DMA_IN; }
bool dma_out_enabled() { return m.control & control::DMA_OUT; }

void set_up_command()
{
    const uint32_t c = m.command;
    switch (command::op(c)) {
        case command::OP_DECODE:
            m.out_read = m.out_count = 0;
            m.position = m.collected = m.block_words = 0;
            // Mono blocks use index 2, the first luma index, because only indices from 2 up hand
            // output words to the emit step.
            m.block_index = (c & command::COLOUR) ? 0 : 2;
            // This is the number of words in a row of 8 pixels: 24 bytes make 6 and 16 bytes make
            // 4. Mono gets 0, which keeps the DMA address adjustment at 0.
            m.dma_period = m.dma_countdown = command::depth(c) == DEPTH_24 ? 6 : command::depth(c) == DEPTH_15 ? 4 : 0;
            m.dma_step = 0;
            m.words_remaining = uint16_t((c & command::COUNT_MASK) - 1);
            m.state = STEP_PARAMS;
            break;
        case command::OP_SET_QUANT:
            m.quant_position = 0;
            // Word counts are held minus one: 31 stands for the 32 words that carry 128 table
            // bytes, 15 for the 16 words of a single table.
            m.words_remaining = (c & command::BOTH_TABLES) ? 31 : 15;
            m.state = STEP_PARAMS;
            break;
        case command::OP_SET_SCALE:
            m.scale_position = 0;
            m.words_remaining = 31;
            m.state = STEP_PARAMS;
            break;
        default:
            m.words_remaining = uint16_t(c & command::COUNT_MASK);
            m.state = STEP_FETCH;
            break;
    }
}

void complete_block(uint32_t& charges)
{
    m.position = 0;
    const uint32_t words = m.decode_hook(m.command, m.block_index, m.block_halfwords, m.collected, m.block_output);
    if (words > SOURCE_BLOCK_WORDS) m.error = 1;
    m.collected = 0;
    // For Cr and Cb block_words keeps the 0 that take_parameter set, so nothing is emitted for
    // them. The index then cycles through 0 to 5 for colour and stays at 2 for mono.
    if (m.block_index >= 2) m.block_words = std::min(words, SOURCE_BLOCK_WORDS);
    m.block_index = (m.command & command::COLOUR) ? (m.block_index + 1) % 6 : 2;
    charges += m.block_cost;
}

// Tracks the zigzag position only to find where a block ends. The DC word sets it to 1; a run of 5
// then moves it to 7, while a run of 62 moves it to 64 and completes the block without an
// end-of-block halfword.
void take_halfword(uint16_t h, uint32_t& charges)
{
    if (h == END_OF_BLOCK && m.position == 0) return;  // filler between blocks
    if (m.collected >= 64) {
        m.error = 1;
        return;
    }
    m.block_halfwords[m.collected++] = h;
    if (m.position == 0) {
        m.position = 1;  // the DC word
    } else if (h == END_OF_BLOCK) {
        complete_block(charges);
    } else {
        m.position += rle_run(h) + 1;
        if (m.position >= 64) complete_block(charges);
    }
}

void take_parameter(uint32_t w)
{
    --m.words_remaining;
    const bool last = m.words_remaining == SOURCE_NO_WORDS;
    switch (command::op(m.command)) {
        case command::OP_SET_QUANT:
            m.table_hook(2, m.quant_position, w);
            m.quant_position = (m.quant_position + 4) % 128;
            if (last) m.state = STEP_FETCH;
            break;
        case command::OP_SET_SCALE:
            m.table_hook(3, m.scale_position, w);
            m.scale_position = (m.scale_position + 2) % 64;
            if (last) m.state = STEP_FETCH;
            break;
        case command::OP_DECODE: {
            // Cleared for each word so that one finishing no block emits nothing. A word can
            // finish at most one block: if its low half does, the high half can only be a filler
            // or the next DC word. One block_output buffer is therefore enough.
            m.block_words = 0;
            uint32_t charges = 0;
            take_halfword(uint16_t(w), charges);
            if (!m.error) take_halfword(uint16_t(w >> 16), charges);
            m.budget -= int32_t(charges);
            // The block's cost is paid by waiting: a budget of 1 less 512 is -511, and emission
            // starts once 512 more cycles bring it back to 1.
            m.state = STEP_WAIT;
            break;
        }
        default: m.state = STEP_FETCH; break;
    }
}

// Colour of one pixel as the reference core computes it.
void reference_rgb(int32_t y, int32_t cb, int32_t cr, int32_t rgb[3])
{
    auto wrap = [](int32_t v) { return std::clamp(int32_t(uint32_t(v) << 23) >> 23, -128, 127); };
    rgb[0] = wrap(y + ((359 * cr + 128) >> 8));
    rgb[1] = wrap(y + ((((-88 * cb) >> 5) + ((-183 * cr) >> 5) + 4) >> 3));
    rgb[2] = wrap(y + ((454 * cb + 128) >> 8));
}

uint32_t colour_block(uint32_t command, uint32_t block_index, const Block& px, uint32_t* out)
{
    const bool is_signed = command & command::SIGNED;
    const uint32_t quarter = block_index - 2;
    const uint32_t qx = (quarter & 1) * 8, qy = (quarter >> 1) * 8;
    uint8_t bytes[192];
    uint16_t pixels[64];
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            // One chroma sample covers 2 x 2 pixels of the 16 x 16 macroblock. In the bottom right
            // block (qx = qy = 8), x = 2 and y = 5 give (13 / 2) x 8 + 10 / 2 = 53.
            const uint32_t c = ((qy + y) / 2) * 8 + (qx + x) / 2;
            int32_t rgb[3];
            reference_rgb(px.v[y * 8 + x], s.source_cb[c], s.source_cr[c], rgb);
            const uint32_t i = y * 8 + x;
            for (int k = 0; k < 3; ++k) bytes[i * 3 + k] = uint8_t(is_signed ? rgb[k] : rgb[k] + 128);
            uint32_t w = 0;
            // The 132 is the 128 offset plus 4 for rounding to 5 bits. A value of 127 gives 259 >>
            // 3 = 32, hence the cap at 31.
            for (int k = 0; k < 3; ++k) w |= uint32_t(std::min(31, (rgb[k] + 132) >> 3)) << (5 * k);
            // Flips the top bit of each 5-bit channel (bits 4, 9 and 14), which turns the offset
            // form into two's complement: a zero, stored as 16, becomes 0.
            if (is_signed) w ^= 0x4210;
            if (command & command::BIT15) w |= 0x8000;
            pixels[i] = uint16_t(w);
        }
    }
    if (command::depth(command) == DEPTH_24) {
        for (uint32_t i = 0; i < 48; ++i)
            out[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | uint32_t(bytes[4 * i + 3]) << 24;
        return 48;
    }
    for (uint32_t i = 0; i < 32; ++i) out[i] = pixels[2 * i] | uint32_t(pixels[2 * i + 1]) << 16;
    return 32;
}

uint32_t words_of(const uint8_t* bytes, uint32_t n, uint32_t* out)
{
    for (uint32_t i = 0; i < n / 4; ++i)
        out[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | uint32_t(bytes[4 * i + 3]) << 24;
    return n / 4;
}

}  // namespace

uint32_t source_block_cost(const char* model)
{
    for (const ModelName& n : kModels)
        if (model && std::strcmp(model, n.name) == 0) return n.block_cost;
    return 0;
}

void source_power_on(uint32_t block_cost)
{
    // This also clears the block cost and the hooks, so they have to be assigned after it.
    m = SourceState{};
    std::memset(s.source_cr, 0, sizeof s.source_cr);
    std::memset(s.source_cb, 0, sizeof s.source_cb);
    std::memset(s.mdec.luma_qt, 0, sizeof s.mdec.luma_qt);
    std::memset(s.mdec.chroma_qt, 0, sizeof s.mdec.chroma_qt);
    std::memset(s.mdec.scale, 0, sizeof s.mdec.scale);
    m.block_cost = block_cost;
    m.decode_hook = source_decode_block;
    m.table_hook = source_table_word;
}

// Leaves the control word, tables, block cost and hooks alone; source_control has already stored
// the new control word. The DMA countdown needs no clearing because the next decode command sets
// it.
void source_reset()
{
    m.words_remaining = 0;
    m.budget = 0;
    m.quant_position = m.scale_position = 0;
    m.error = 0;
    m.in_read = m.in_count = m.out_read = m.out_count = 0;
    m.command = 0;
    m.state = STEP_FETCH;
    m.active = m.position = m.collected = 0;
    m.block_index = m.block_words = 0;
}

uint32_t source_status()
{
    uint32_t st = m.words_remaining;
    st |= command::flag_bits(m.command) << status::FLAGS_SHIFT;
    if (m.out_count == SOURCE_FIFO_WORDS && dma_out_enabled()) st |= status::DATA_OUT_REQUEST;
    if (source_write_ready()) st |= status::DATA_IN_REQUEST;
    if (m.active) st |= status::BUSY;
    if (m.in_count == SOURCE_FIFO_WORDS) st |= status::DATA_IN_FULL;
    if (m.out_count == 0) st |= status::DATA_OUT_EMPTY;
    return st;
}

void source_control(uint32_t value)
{
    m.control = value & ~control::RESET;
    if (value & control::RESET) source_reset();
    check_error();
}

void source_write_data(uint32_t word)
{
    push_in(word);
    // An idle model is given one cycle: the fetch spends it, the budget becomes 0, and set-up
    // waits for a single further cycle.
    if (!m.active && m.budget <= 0) m.budget = 1;
    source_run(0);
    check_error();
}

// This doesn't run the model, so a block waiting for FIFO room goes on only at the next
// source_run.
uint32_t source_read_data() { return m.out_count ? pop_out() : 0; }

int source_write_ready()
{
    return m.words_remaining != SOURCE_NO_WORDS && m.in_count == 0 && m.active && dma_in_enabled();
}

uint32_t source_write_words(const uint32_t* words, uint32_t count)
{
    uint32_t n = 0;
    while (n < count && m.in_count < SOURCE_FIFO_WORDS) {
        push_in(words[n++]);
        source_run(0);
        check_error();
    }
    return n;
}

int source_read_ready() { return m.out_count == SOURCE_FIFO_WORDS && dma_out_enabled(); }

// Runs steps until one lacks input, budget or output room, and the next call resumes in that
// state. Only set-up and the wait test the budget, so a call with 0 cycles can still move words
// through the FIFOs.
void source_run(uint32_t cycles)
{
    if (m.error) return;
    if (cycles > SOURCE_ADVANCE_MAX) {
        m.error = 1;
        return;
    }
    // The ceiling keeps idle time from piling up as credit for later blocks, and the 64-bit sum
    // can't overflow before it is capped.
    m.budget = int32_t(std::min<int64_t>(int64_t(m.budget) + cycles, SOURCE_BUDGET_MAX));
    while (!m.error) {
        switch (m.state) {
            case STEP_FETCH:
                m.active = 0;
                if (!m.in_count) return;
                m.command = pop_in();
                m.active = 1;
                m.budget -= 1;
                m.state = STEP_SETUP;
                break;
            case STEP_SETUP:
                if (m.budget <= 0) return;
                set_up_command();
                break;
            case STEP_PARAMS:
                if (!m.in_count) return;
                take_parameter(pop_in());
                break;
            case STEP_WAIT:
                if (m.budget <= 0) return;
                m.emitted = 0;
                m.state = STEP_EMIT;
                break;
            case STEP_EMIT:
                // A 48-word block is larger than the FIFO: from empty, 32 words go out and emitted
                // keeps the place for the other 16.
                while (m.emitted < m.block_words && m.out_count < SOURCE_FIFO_WORDS)
                    push_out(m.block_output[m.emitted++]);
                if (m.emitted < m.block_words) return;  // DMA out has to drain first
                m.state = m.words_remaining != SOURCE_NO_WORDS ? STEP_PARAMS : STEP_FETCH;
                break;
            default: return;
        }
    }
}

uint32_t source_decode_block(uint32_t command, uint32_t block_index, const uint16_t* halfwords, uint32_t count,
                             uint32_t* out)
{
    uint32_t pos = 0, started = 0;
    while (pos < count && halfwords[pos] == END_OF_BLOCK) ++pos;
    if (pos >= count) return 0;
    const bool colour = command & command::COLOUR;
    const uint8_t* qt = colour && block_index < 2 ? s.mdec.chroma_qt : s.mdec.luma_qt;
    Block natural;
    dequantise_block(natural, source_clean_coefficient_order, qt, halfwords, pos, count, started);

    // The same IDCT arithmetic on the transposed layout; the raw scale table
    // is shifted as it is used.
    Block px;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) px.v[c * 8 + r] = natural.v[r * 8 + c];
    int16_t stored[64];
    store_scale_table(s.mdec.scale, stored);
    idct_block(px, stored);

    const bool is_signed = command & command::SIGNED;
    if (!colour) {
        uint8_t bytes[64];
        if (command::depth(command) == DEPTH_8) {
            pack_mono8(px, is_signed, bytes);
            return words_of(bytes, MONO8_BYTES, out);
        }
        pack_mono4(px, is_signed, bytes);
        return words_of(bytes, MONO4_BYTES, out);
    }
    if (block_index == 0) {
        // Cr and Cb are kept in s because the four luma blocks, decoded in later calls, all need
        // them.
        std::memcpy(s.source_cr, px.v, sizeof s.source_cr);
        return 0;
    }
    if (block_index == 1) {
        std::memcpy(s.source_cb, px.v, sizeof s.source_cb);
        return 0;
    }
    if (block_index == 2) {
        s.last_color_cycle = now_cycle();
        ++s.decode_count;
    }
    return colour_block(command, block_index, px, out);
}

void source_table_word(uint32_t kind, uint32_t position, uint32_t word)
{
    if (kind == 2) {
        // position counts bytes, 0 to 63 for luma and 64 to 127 for chroma, so the 16 words of a
        // one-table command reach luma only.
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t p = (position + i) % 128;
            uint8_t* table = p < 64 ? s.mdec.luma_qt : s.mdec.chroma_qt;
            table[p % 64] = uint8_t(word >> (8 * i));
        }
    } else if (kind == 3) {
        s.mdec.scale[position % 64] = int16_t(uint16_t(word));
        s.mdec.scale[(position + 1) % 64] = int16_t(uint16_t(word >> 16));
    }
}

}  // namespace mdec

using namespace mdec;

extern "C" {

// A step above SOURCE_ADVANCE_MAX becomes an error in source_run and halts here, so callers have
// to clamp it first.
void mdec_source_advance(uint32_t cycles)
{
    if (!s.source_enabled) return;
    source_run(cycles);
    check_error();
}

uint32_t mdec_source_dma_read(uint32_t* adjustment)
{
    if (adjustment) *adjustment = 0;
    if (!s.source_enabled) psx_halt(1, "movie decoder: reference DMA read without the reference model");
    uint32_t word = 0;
    if (m.out_count) {
        word = pop_out();
        const uint8_t d = m.dma_step, e = m.dma_period, c = m.dma_countdown;
        m.dma_countdown = uint8_t(c - 1);
        if (c == 1) {
            m.dma_countdown = e;
            m.dma_step = uint8_t(d + 1);
        }
        // Block rows 0..7 step down the raster, then the next block's rows step back up.
        const int32_t row = (d & 8) ? int32_t(d & 7) - 7 : int32_t(d & 7);
        // With a period of 6, the first six words give 0, the next six give 6, and so on up to 42
        // at step 7; step 8 gives -42 and step 15 is back at 0. Negative values travel as two's
        // complement in the uint32_t.
        if (adjustment) *adjustment = uint32_t(row * int32_t(e));
    }
    // The slot just freed may let a partly emitted block continue.
    source_run(0);
    check_error();
    return word;
}

}  // extern "C"
