// The movie decoder's state-image section: a 340-byte fixed part written and
// read through one field list, the received parameter halfwords, the whole
// output buffer and, under the reference model, its 913-byte tail.
#include <algorithm>
#include <cstring>

#include "runtime/state/state_fields.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/mdec/mdec_state.h"

namespace mdec {
namespace {

// New sections carry this version; parse also accepts version 1, which it reads the same way
// except for the age that stands for no colour decode.
constexpr uint32_t VERSION = 2;
// Limits that parse puts on the lengths a section claims. With all of them reached, the part
// before the tail is 340 + 2 * 0x400000 + 0x800000 = 16777556 bytes.
constexpr uint32_t MAX_RECEIVED = 0x400000, MAX_EXPECTED = 0x400000, MAX_OUTPUT = 0x800000;
constexpr uint64_t AGE_NONE = ~uint64_t(0);
constexpr uint64_t AGE_NONE_V1 = 1000;
constexpr char TAG[4] = {'S', 'M', 'F', '1'};

// A signed 16-bit field travels as its unsigned pattern.
template <typename V>
constexpr void i16(V& v, int16_t& field)
{
    // The field passes through a local so that one function serves both directions: -2 goes out as
    // 0xFFFE, and a reader that puts 0xFFFE into bits gets -2 back.
    uint16_t bits = uint16_t(field);
    v.u16(bits);
    field = int16_t(bits);
}

// The fixed part in wire order; R and L are the record's received and output length.
template <typename V>
constexpr void fixed_fields(V& v, uint32_t& version, Record& r, uint64_t& age)
{
    // Two zero words hold places in the layout. What a reader finds there is dropped, but taking
    // them out would move every later field and break the 340-byte check.
    uint32_t reserved = 0;
    v.u32(version);
    v.u32(r.command), v.u32(r.expected), v.u32(r.last_status), v.u32(r.units_output), v.u32(r.blocks_started);
    v.u32(r.result), v.u32(r.consumed), v.u32(r.given), v.u32(r.dma_in_words), v.u32(r.words_read);
    v.u32(r.underflows), v.u32(r.out_position);
    v.u32(reserved), v.u32(reserved);
    v.u8(r.bit15), v.u8(r.is_signed), v.u8(r.depth), v.u8(r.current_block);
    v.u8(r.busy), v.u8(r.spare), v.u8(r.dma_in_enable), v.u8(r.dma_out_enable);
    v.bytes_of(r.luma_qt, 64), v.bytes_of(r.chroma_qt, 64);
    for (int16_t& e : r.scale) i16(v, e);
    v.u32(r.received), v.u32(r.out_length);
    v.u64(age);
}

// The reference model's tail in wire order.
template <typename V>
constexpr void tail_fields(V& v, uint8_t (&tag)[4], SourceState& m, int16_t (&cr)[64], int16_t (&cb)[64])
{
    v.bytes_of(tag, 4);
    v.u32(m.block_cost);
    for (uint32_t& w : m.in_fifo) v.u32(w);
    for (uint32_t& w : m.out_fifo) v.u32(w);
    for (uint32_t& w : m.block_output) v.u32(w);
    v.u32(m.in_read), v.u32(m.in_count), v.u32(m.out_read), v.u32(m.out_count), v.u32(m.command);
    v.u32(m.control), v.u32(m.state), v.u32(m.active), v.u32(m.position), v.u32(m.collected);
    v.u32(m.block_index), v.u32(m.block_words), v.u32(m.emitted), v.u32(m.quant_position), v.u32(m.scale_position);
    v.i32(m.budget);
    v.u16(m.words_remaining);
    for (uint16_t& h : m.block_halfwords) v.u16(h);
    v.u8(m.dma_step), v.u8(m.dma_countdown), v.u8(m.dma_period);
    v.u32(m.error);
    for (int16_t& e : cr) i16(v, e);
    for (int16_t& e : cb) i16(v, e);
}

// Gives section_bytes a single object to run fixed_fields on, so the size is counted from the same
// list that reads and writes the section.
struct Fixed {
    uint32_t version;
    Record record;
    uint64_t age;
};

// Serves the size check below and is also the staging area in source_tail_read, where a tail is
// decoded in full before the live model is touched.
struct Tail {
    uint8_t tag[4];
    SourceState m;
    int16_t cr[64], cb[64];
};

static_assert(state_fields::section_bytes<Fixed>([](auto& v, Fixed& f) { fixed_fields(v, f.version, f.record, f.age); }) ==
                  SECTION_FIXED_BYTES,
              "the fixed part of the MDEC section is 340 bytes");
static_assert(state_fields::section_bytes<Tail>([](auto& v, Tail& t) { tail_fields(v, t.tag, t.m, t.cr, t.cb); }) ==
                  SECTION_TAIL_BYTES,
              "the reference tail of the MDEC section is 913 bytes");

// The section stores the distance to the last colour decode, not its cycle, because the cycle
// counter may stand elsewhere on loading. A decode at cycle 5000 saved at cycle 8000 gives age
// 3000.
uint64_t colour_age_now()
{
    const uint64_t now = now_cycle();
    if (s.last_color_cycle == NEVER || s.last_color_cycle > now) return AGE_NONE;
    return now - s.last_color_cycle;
}

// Checks a tail and, with apply, puts it into the reference model (its hooks
// and block cost stay as they are).
bool source_tail_read(const uint8_t* tail, size_t size, bool apply)
{
    if (!tail || size != SECTION_TAIL_BYTES) return false;
    Tail t{};
    state_fields::Reader rd{tail};
    tail_fields(rd, t.tag, t.m, t.cr, t.cb);
    const SourceState& m = t.m;
    // Widened to a signed 64-bit value so that -cost below is truly negative. With a block cost of
    // 512, budgets from -512 to 128 pass.
    const int64_t cost = s.source.block_cost;
    // Read positions index the 32-word queues and must stay below 32, while counts may equal 32
    // for a full queue. The block cost must match the running model's, since a tail does not
    // switch models.
    const bool valid = std::memcmp(t.tag, TAG, 4) == 0 && m.block_cost == s.source.block_cost &&
                       m.in_read < SOURCE_FIFO_WORDS && m.out_read < SOURCE_FIFO_WORDS &&
                       m.in_count <= SOURCE_FIFO_WORDS && m.out_count <= SOURCE_FIFO_WORDS && m.state < 5 &&
                       m.active < 2 && m.position <= 64 && m.collected <= 64 && m.block_index < 6 &&
                       m.block_words <= SOURCE_BLOCK_WORDS && m.emitted <= SOURCE_BLOCK_WORDS &&
                       m.quant_position < 128 && m.scale_position < 64 && m.budget >= -cost &&
                       m.budget <= int32_t(SOURCE_BUDGET_MAX) && m.error == 0;
    if (!valid) return false;
    if (!apply) return true;
    // The decoded state has null hooks, as pointers are not part of the wire form, so the live
    // ones are carried over before the whole state is replaced.
    SourceState next = m;
    next.decode_hook = s.source.decode_hook;
    next.table_hook = s.source.table_hook;
    next.block_cost = s.source.block_cost;
    next.error = 0;
    s.source = next;
    std::memcpy(s.source_cr, t.cr, sizeof t.cr);
    std::memcpy(s.source_cb, t.cb, sizeof t.cb);
    return true;
}

// Result of parse. The three pointers lead into the caller's bytes and own nothing, so those bytes
// must outlive it.
struct Parsed {
    Record record;
    const uint8_t* halfwords;
    const uint8_t* output;
    const uint8_t* tail;
    size_t tail_size;
    uint64_t age;  // AGE_NONE: no colour decode
};

bool parse(const uint8_t* bytes, size_t size, Parsed& out)
{
    if (!bytes || size < SECTION_FIXED_BYTES) return false;
    uint32_t version = 0;
    // Starts as a copy of the live record because the field list leaves out the buffer pointers
    // and capacities; they keep the live values.
    Record r = s.mdec;
    uint64_t age = 0;
    state_fields::Reader rd{bytes};
    fixed_fields(rd, version, r, age);
    if (version != 1 && version != 2) return false;
    if (r.received > MAX_RECEIVED || r.expected > MAX_EXPECTED || r.out_length > MAX_OUTPUT ||
        r.out_position > r.out_length)
        return false;
    // Summed in 64 bits and compared with size before any pointer past the fixed part is formed.
    // Example: 10 halfwords and 100 output bytes need 340 + 20 + 100 = 460 bytes.
    const uint64_t used = uint64_t(SECTION_FIXED_BYTES) + 2ull * r.received + r.out_length;
    if (used > size) return false;
    out.tail = bytes + used;
    out.tail_size = size - used;
    // With the reference model on, a section lacking a valid tail is refused. With the fast model,
    // bytes after the output are accepted unchecked.
    if (s.source_enabled && !source_tail_read(out.tail, out.tail_size, false)) return false;
    if (version == 1 && age == AGE_NONE_V1) age = AGE_NONE;
    out.record = r;
    out.halfwords = bytes + SECTION_FIXED_BYTES;
    out.output = out.halfwords + 2ull * r.received;
    out.age = age;
    return true;
}

// A section written under the reference model keeps its scale table raw.
bool written_by_reference_model(const Parsed& p)
{
    // The size is tested first, so the tag is compared only when four bytes are there to read.
    return p.tail_size == SECTION_TAIL_BYTES && std::memcmp(p.tail, TAG, 4) == 0;
}

bool prepare(const Parsed& p)
{
    // Room is made for the halfwords the command still expects, not just those received. A length
    // of zero still asks for one element under the fast model; the reference model skips that
    // growth.
    const uint32_t params = std::max(p.record.expected, p.record.received);
    if (!(s.source_enabled && params == 0) && !grow_params(std::max<uint32_t>(params, 1))) return false;
    if (!(s.source_enabled && p.record.out_length == 0) && !grow_output(std::max<uint32_t>(p.record.out_length, 1)))
        return false;
    return true;
}

}  // namespace
}  // namespace mdec

using namespace mdec;

extern "C" {

uint32_t mdec_snapshot_bytes(void)
{
    // Must count the same parts that mdec_snapshot_write emits. A total that does not fit 32 bits
    // is reported as 0.
    const uint64_t n = uint64_t(SECTION_FIXED_BYTES) + 2ull * s.mdec.received + s.mdec.out_length +
                       (s.source_enabled ? SECTION_TAIL_BYTES : 0);
    return n > 0xFFFFFFFFu ? 0 : uint32_t(n);
}

void mdec_snapshot_write(StateWriter* w)
{
    if (!w) return;
    state_fields::Writer wr{w};
    uint32_t version = VERSION;
    uint64_t age = colour_age_now();
    // The field list takes mutable references for the reader's sake, so the writer hands it copies
    // of the record, version and age.
    Record r = s.mdec;
    fixed_fields(wr, version, r, age);
    for (uint32_t i = 0; i < r.received; ++i) state_write_u16(w, r.params[i]);
    if (r.out_length) state_write_bytes(w, r.out, r.out_length);
    if (s.source_enabled) {
        uint8_t tag[4];
        std::memcpy(tag, TAG, 4);
        tail_fields(wr, tag, s.source, s.source_cr, s.source_cb);
    }
}

int mdec_snapshot_validate(const uint8_t* bytes, uint32_t size)
{
    Parsed p;
    return parse(bytes, size, p);
}

int mdec_snapshot_prepare(const uint8_t* bytes, uint32_t size)
{
    Parsed p;
    return parse(bytes, size, p) && prepare(p);
}

// Everything that can be refused is checked or allocated before the live record changes: parse,
// then prepare, then the copies. Returns 1 on success and 0 otherwise.
int mdec_snapshot_read(const uint8_t* bytes, uint32_t size)
{
    Parsed p;
    if (!parse(bytes, size, p) || !prepare(p)) return 0;
    Record& r = s.mdec;
    // Halfwords are assembled low byte first, whatever the host's byte order: bytes 0x34 0x12
    // become 0x1234.
    for (uint32_t i = 0; i < p.record.received; ++i)
        r.params[i] = uint16_t(p.halfwords[2 * i] | p.halfwords[2 * i + 1] << 8);
    if (p.record.out_length) std::memcpy(r.out, p.output, p.record.out_length);
    // parse has already run this same check on the same bytes; this call applies the tail.
    if (s.source_enabled && !source_tail_read(p.tail, p.tail_size, true)) return 0;

    Record next = p.record;
    // Growing may have moved the buffers after parse copied their addresses, so pointers and
    // capacities are taken from the live record again.
    next.params = r.params;
    next.param_capacity = r.param_capacity;
    next.out = r.out;
    next.out_capacity = r.out_capacity;
    // The fast model decodes with the stored form; convert a raw table.
    if (!s.source_enabled && written_by_reference_model(p)) store_scale_table(p.record.scale, next.scale);
    r = next;

    const uint64_t now = now_cycle();
    // Rebuilds the cycle from the age: age 3000 at cycle 20000 gives 17000. At cycle 2000 the
    // subtraction would wrap, so the decode counts as never having happened.
    s.last_color_cycle = (p.age == AGE_NONE || p.age > now) ? NEVER : now - p.age;
    return 1;
}

}  // extern "C"
