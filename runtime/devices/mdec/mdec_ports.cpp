// The movie decoder's ports and commands: the fast model, which decodes a whole
// command the moment its last parameter halfword arrives, and the entry points
// that forward to the reference model when it is selected.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/mdec/mdec_state.h"

namespace mdec {

// Both models work on this one instance: the fast model through s.mdec, the reference model
// through s.source plus the quantiser and scale tables in s.mdec.
State s{};

namespace {

Record& r = s.mdec;

constexpr uint32_t PARAMS_FIRST_CAPACITY = 256;  // halfwords
constexpr uint32_t OUTPUT_FIRST_CAPACITY = 4096; // bytes
constexpr uint64_t CYCLES_PER_HUNDREDTH = 338688, HALF_HUNDREDTH = 169344;

// Doubles the capacity, starting at first, until need fits: 5000 output bytes on an empty buffer
// give 8192. The count is 64 bits wide because doubling a large uint32_t would wrap. On failure
// the old buffer, its contents and its capacity stay as they were, since buffer is assigned only
// after realloc succeeds.
template <typename T>
bool grow(T*& buffer, uint32_t& capacity, uint32_t need, uint32_t first)
{
    if (capacity >= need) return true;
    uint64_t c = capacity ? capacity : first;
    while (c < need) c *= 2;
    if (c * sizeof(T) > 0xFFFFFFFFu) return false;
    void* p = std::realloc(buffer, size_t(c) * sizeof(T));
    if (!p) return false;
    buffer = static_cast<T*>(p);
    capacity = uint32_t(c);
    return true;
}

bool output_pending() { return r.out_position < r.out_length; }
bool collecting() { return r.busy && r.received < r.expected; }

void end_command()
{
    r.expected = r.received = 0;
    r.busy = 0;
}

// Each halfword carries two table bytes, low byte first. A one-table command has 32 halfwords and
// fills only bytes 0 to 63, which then serve both luma and chroma; the upper half is read only
// when BOTH_TABLES made expected 64.
void set_quant_tables()
{
    uint8_t bytes[128];
    for (uint32_t i = 0; i < r.expected; ++i) {
        bytes[2 * i] = uint8_t(r.params[i]);
        bytes[2 * i + 1] = uint8_t(r.params[i] >> 8);
    }
    std::memcpy(r.luma_qt, bytes, 64);
    std::memcpy(r.chroma_qt, (r.command & command::BOTH_TABLES) ? bytes + 64 : bytes, 64);
}

void set_scale_table()
{
    int16_t guest[64];
    for (int i = 0; i < 64; ++i) guest[i] = int16_t(r.params[i]);
    store_scale_table(guest, r.scale);
}

void decode_mono()
{
    const uint32_t unit = r.depth == DEPTH_4 ? MONO4_BYTES : MONO8_BYTES;
    uint32_t pos = 0;
    Block b;
    while (pos < r.given) {
        if (!decode_rle_block(b, r.luma_qt, r.scale, r.params, pos, r.given, r.blocks_started)) break;
        if (grow_output(r.out_length + unit)) {
            if (r.depth == DEPTH_4) pack_mono4(b, r.is_signed, r.out + r.out_length);
            else pack_mono8(b, r.is_signed, r.out + r.out_length);
            // out_length moves only after the bytes are packed, so reads never reach unwritten
            // bytes when the buffer can't grow.
            r.out_length += unit;
        }
        ++r.units_output;
    }
    r.result = pos < r.given ? RESULT_MONO_LEFT_OVER : RESULT_DONE;
    r.consumed = pos;
}

void decode_colour()
{
    const uint32_t unit = r.depth == DEPTH_24 ? MACROBLOCK24_BYTES : MACROBLOCK15_BYTES;
    uint32_t pos = 0;
    Block blocks[6];  // Cr, Cb, Y1-Y4
    while (pos < r.given && !r.result) {
        for (uint32_t k = 0; k < 6; ++k) {
            const uint8_t* qt = k < 2 ? r.chroma_qt : r.luma_qt;
            if (!decode_rle_block(blocks[k], qt, r.scale, r.params, pos, r.given, r.blocks_started)) {
                // The code tells which block the stream ended on: 2 for Cr, 3 for Cb, 4 to 7 for
                // Y1 to Y4. The unfinished macroblock isn't packed. Fillers after the last whole
                // macroblock also end here, with k = 0 and result 2.
                r.result = k + 2;
                break;
            }
        }
        if (r.result) break;
        if (grow_output(r.out_length + unit)) {
            if (r.depth == DEPTH_24) pack_macroblock24(blocks, r.is_signed, r.out + r.out_length);
            else pack_macroblock15(blocks, r.is_signed, r.bit15, r.out + r.out_length);
            r.out_length += unit;
        }
        ++r.units_output;
    }
    if (!r.result) r.result = RESULT_DONE;
    r.consumed = pos;
    s.last_color_cycle = now_cycle();
}

void decode_macroblocks()
{
    ++s.decode_count;
    // Output still unread from an earlier command is discarded here. mdec_dma_write_words prevents
    // that by refusing words while output is pending; fast_write_data has no such check.
    r.out_length = r.out_position = 0;
    r.units_output = r.blocks_started = r.result = r.consumed = 0;
    r.given = r.received;
    r.words_read = r.underflows = 0;
    if (r.depth == DEPTH_4 || r.depth == DEPTH_8) decode_mono();
    else decode_colour();
}

void execute_command()
{
    switch (command::op(r.command)) {
        case command::OP_DECODE: decode_macroblocks(); break;
        case command::OP_SET_QUANT: set_quant_tables(); break;
        case command::OP_SET_SCALE: set_scale_table(); break;
        default: break;
    }
    // Comes last because the handlers still read expected and received.
    end_command();
}

// Needs at least one halfword outstanding. The low half goes first, and the second test keeps the
// high half from being stored past expected when just one was missing.
void take_halfwords(uint32_t word)
{
    r.params[r.received++] = uint16_t(word);
    if (r.received < r.expected) r.params[r.received++] = uint16_t(word >> 16);
}

bool fast_write_ready() { return !output_pending() && (!r.busy || r.received < r.expected); }

}  // namespace

bool grow_params(uint32_t need) { return grow(r.params, r.param_capacity, need, PARAMS_FIRST_CAPACITY); }
bool grow_output(uint32_t need) { return grow(r.out, r.out_capacity, need, OUTPUT_FIRST_CAPACITY); }

void reset_record()
{
    // The copy holds the buffer pointers while Record{} overwrites them; without it both
    // allocations would leak. The tables survive a control reset too, while pending output and a
    // half-collected command are dropped.
    const Record keep = r;
    r = Record{};
    r.params = keep.params;
    r.param_capacity = keep.param_capacity;
    r.out = keep.out;
    r.out_capacity = keep.out_capacity;
    std::memcpy(r.luma_qt, keep.luma_qt, sizeof r.luma_qt);
    std::memcpy(r.chroma_qt, keep.chroma_qt, sizeof r.chroma_qt);
    std::memcpy(r.scale, keep.scale, sizeof r.scale);
    r.depth = DEPTH_15;
    r.current_block = 4;
}

void power_on()
{
    // The buffers are freed first because State{} drops the pointers to them.
    std::free(r.params);
    std::free(r.out);
    s = State{};
    s.last_color_cycle = NEVER;
    std::memset(r.luma_qt, 1, sizeof r.luma_qt);
    std::memset(r.chroma_qt, 1, sizeof r.chroma_qt);
    r.depth = DEPTH_15;
    r.current_block = 4;
}

uint32_t fast_status()
{
    const bool pending = output_pending();
    // The field holds the outstanding words minus one: with 64 halfwords expected and none
    // received, (64 + 1) / 2 - 1 = 31. The + 1 rounds an odd halfword up to a word. When nothing
    // is being collected the whole field is set.
    uint32_t st = collecting() ? ((r.expected - r.received + 1) / 2 - 1) & status::REMAINING_MASK
                               : status::REMAINING_MASK;
    st |= uint32_t(r.current_block & 7) << status::BLOCK_SHIFT;
    if (r.bit15) st |= status::BIT15;
    if (r.is_signed) st |= status::SIGNED;
    st |= uint32_t(r.depth & 3) << status::DEPTH_SHIFT;
    if (pending && r.dma_out_enable) st |= status::DATA_OUT_REQUEST;
    if (r.dma_in_enable && fast_write_ready()) st |= status::DATA_IN_REQUEST;
    // Busy outlasts the decode while more than 128 bytes are unread. The subtraction can't wrap
    // because reads never move out_position past out_length.
    if (r.busy || r.out_length - r.out_position > 128) st |= status::BUSY;
    if (pending || (r.busy && r.received >= r.expected)) st |= status::DATA_IN_FULL;
    if (!pending) st |= status::DATA_OUT_EMPTY;
    r.last_status = st;
    return st;
}

void fast_control(uint32_t value)
{
    // The reset must come first: it replaces the whole record, DMA enables included, and the same
    // write then sets those enables.
    if (value & control::RESET) reset_record();
    r.dma_in_enable = (value & control::DMA_IN) ? 1 : 0;
    r.dma_out_enable = (value & control::DMA_OUT) ? 1 : 0;
}

// While idle, a word is a command; while busy, it is a parameter, and the one that completes the
// count runs the command before this returns.
void fast_write_data(uint32_t word)
{
    if (r.busy) {
        // A full command only leaves this state through a control reset.
        if (r.received >= r.expected) return;
        take_halfwords(word);
        if (r.received >= r.expected) execute_command();
        return;
    }
    r.command = word;
    r.bit15 = (word & command::BIT15) ? 1 : 0;
    r.is_signed = (word & command::SIGNED) ? 1 : 0;
    r.depth = command::depth(word);
    r.current_block = 4;
    r.received = 0;
    r.busy = 1;
    switch (command::op(word)) {
        case command::OP_DECODE: r.expected = (word & command::COUNT_MASK) * 2; break;
        case command::OP_SET_QUANT: r.expected = (word & command::BOTH_TABLES) ? 64 : 32; break;
        case command::OP_SET_SCALE: r.expected = 64; break;
        default: r.expected = 0; break;
    }
    // A command without parameters ends here and never reaches execute_command, so a decode of
    // zero words leaves earlier output in place.
    if (r.expected == 0 || !grow_params(r.expected)) end_command();
}

uint32_t fast_read_word()
{
    const uint32_t left = r.out_length - r.out_position;
    ++r.words_read;
    if (r.out_position >= r.out_length) {
        ++r.underflows;
        return 0;
    }
    // The last word may cover only 1 to 3 bytes; its missing high bytes read as 0.
    const uint32_t n = std::min<uint32_t>(4, left);
    uint32_t word = 0;
    for (uint32_t i = 0; i < n; ++i) word |= uint32_t(r.out[r.out_position + i]) << (8 * i);
    r.out_position += n;
    if (r.out_position >= r.out_length) r.out_length = r.out_position = 0;
    return word;
}

}  // namespace mdec

using namespace mdec;

extern "C" {

uint32_t mdec_read(uint32_t address)
{
    if (s.source_enabled) return is_data_port(address) ? source_read_data() : source_status();
    return is_data_port(address) ? fast_read_word() : fast_status();
}

void mdec_write(uint32_t address, uint32_t value)
{
    if (s.source_enabled) {
        if (is_data_port(address)) source_write_data(value);
        else source_control(value);
        return;
    }
    if (is_data_port(address)) fast_write_data(value);
    else fast_control(value);
}

int mdec_dma_write_ready(void) { return s.source_enabled ? source_write_ready() : fast_write_ready(); }

void mdec_dma_write_word(uint32_t word)
{
    if (s.source_enabled) source_write_words(&word, 1);
    else fast_write_data(word);
}

// Returns the number of words taken. In the fast model that is fewer than count when a decode
// leaves output to be read, and the caller has to offer the rest again once it is drained.
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count)
{
    if (!words) return 0;
    if (s.source_enabled) return source_write_words(words, count);
    uint32_t taken = 0;
    while (taken < count) {
        if (output_pending() || (r.busy && r.received >= r.expected)) break;
        if (!r.busy) {
            fast_write_data(words[taken++]);
            continue;
        }
        // Parameter words go in as a run; the command runs on its last one.
        const uint32_t n = std::min(count - taken, (r.expected - r.received + 1) / 2);
        // n is at least 1 here. After a scale command with 100 words on offer it is min(99, (64 +
        // 1) / 2) = 32, and the words behind those 32 go back through the loop as a new command.
        for (uint32_t i = 0; i < n; ++i) take_halfwords(words[taken + i]);
        taken += n;
        if (r.received >= r.expected) execute_command();
    }
    return taken;
}

int mdec_dma_read_ready(void) { return s.source_enabled ? source_read_ready() : output_pending(); }

uint32_t mdec_dma_read_word(void)
{
    if (s.source_enabled) {
        uint32_t adjustment;
        return mdec_source_dma_read(&adjustment);
    }
    return fast_read_word();
}

uint32_t mdec_dma_read_words(uint32_t* words, uint32_t count)
{
    if (!words) return 0;
    uint32_t n = 0;
    if (s.source_enabled) {
        // out_count is tested anew each time because reading a word also runs the model, which may
        // refill the FIFO.
        for (; n < count && s.source.out_count; ++n) words[n] = mdec_dma_read_word();
        return n;
    }
    // Whole words in one copy; the output is little-endian like the guest.
    static_assert(std::endian::native == std::endian::little);
    // With 10 bytes left this copies 2 words, and the 2-byte tail goes through fast_read_word
    // below. That loop tests output_pending first, so a bulk read never counts an underflow.
    n = std::min(count, (r.out_length - r.out_position) / 4);
    if (n) {
        std::memcpy(words, r.out + r.out_position, size_t(n) * 4);
        r.out_position += n * 4;
        r.words_read += n;
        if (r.out_position >= r.out_length) r.out_length = r.out_position = 0;
    }
    for (; n < count && output_pending(); ++n) words[n] = fast_read_word();
    return n;
}

void mdec_debug_dma_in_start(uint32_t, uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t words) { r.dma_in_words += words; }
void mdec_debug_dma_out_start(uint32_t, uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

uint32_t mdec_get_decode_count(void) { return s.decode_count; }

// True when colour was decoded within n hundredths of a second, plus half of one: n = 5 allows 5 x
// 338688 + 169344 = 1862784 cycles. A stamp later than now gives 0, which also keeps the unsigned
// subtraction from wrapping.
int mdec_recently_active(uint32_t n)
{
    const uint64_t now = now_cycle();
    if (s.last_color_cycle > now) return 0;
    return now - s.last_color_cycle <= uint64_t(n) * CYCLES_PER_HUNDREDTH + HALF_HUNDREDTH;
}

uint64_t mdec_color_age_cycles(void)
{
    const uint64_t now = now_cycle();
    if (s.last_color_cycle == NEVER || s.last_color_cycle > now) return ~uint64_t(0);
    return now - s.last_color_cycle;
}

int mdec_source_active(void) { return s.source_enabled; }

// The initialiser is positional, so its order must match the fields of MdecDebugState. The values
// come from the fast model's record, whichever model is running.
void mdec_debug_get_state(MdecDebugState* out)
{
    if (!out) return;
    *out = MdecDebugState{r.command,         r.expected,    r.received,       r.out_length,    r.out_position,
                          r.depth,           r.is_signed,   r.bit15,          r.busy,          r.spare,
                          r.dma_in_enable,   r.dma_out_enable, r.last_status, r.units_output,  r.blocks_started,
                          r.result,          r.consumed,    r.given,          r.dma_in_words,  r.words_read,
                          r.underflows};
}

uint32_t mdec_debug_get_event_total(void) { return 0; }
uint32_t mdec_debug_copy_events(void*, uint32_t) { return 0; }
void mdec_debug_clear(void) {}

}  // extern "C"
