// The SPU's state-image sections: section 9 (registers, voices, envelopes,
// reverb and noise state, key latches, the host voices when in use, the
// reference model when selected, and the clock's position within a frame) and
// section 10 (sound RAM).
#include <cstring>

#include "runtime/bus/hash.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_snapshot.h"
#include "runtime/devices/spu/spu_state.h"
#include "runtime/hw/clock.h"

namespace spu {

namespace {

constexpr uint32_t SPU_SECTION = 9;
constexpr uint32_t SPU_RAM_SECTION = 10;
constexpr uint32_t KEY_TIMING_MAGIC = 0x334B5053;  // "SPK3"

// The reference model's part in its wire order.
template <typename V>
constexpr void key_timing_fields(V& v, State& st, uint32_t& magic)
{
    // The magic is a wire field like the others, so writing emits the caller's value and reading
    // replaces it with the one in the data, which parse then compares.
    v.u32(magic), v.u32(st.key_on_pending), v.u32(st.key_off_pending);
    for (uint8_t& d : st.play_delay) v.u8(d);
    for (SourceDecode& d : st.decode) {
        for (int16_t& x : d.ring) v.i16(x);
        v.u8(d.read_pos), v.u8(d.write_pos), v.u8(d.avail), v.u8(d.shift), v.u8(d.filter), v.u8(d.repeat_set);
    }
    for (auto& side : st.rvb_in)
        for (int16_t& x : side) v.i16(x);
    for (auto& side : st.rvb_out)
        for (int16_t& x : side) v.i16(x);
    v.u8(st.rvb_pos);
}

template <typename V>
constexpr void host_fields(V& v, State& st)
{
    // Registers and modes are indexed from 0, but voices and envelopes sit after the guest ones. A
    // host voice takes 16 register bytes, 1 mode byte and a 114-byte record, 131 in all, and 24 of
    // them make 3144.
    for (int i = 0; i < HOST_VOICES; ++i) {
        for (uint16_t& r : st.private_regs[i]) v.u16(r);
        v.u8(st.private_modes[i]);
        voice_fields(v, st.voices[GUEST_VOICES + i], st.voice_env[GUEST_VOICES + i]);
    }
}

// The clock values in the form the image holds them. delta is the distance from the frame clock to
// the guest cycle at the time of writing, not an absolute cycle, so a load can apply it to a
// different cycle count.
struct Tail {
    uint64_t last_cycle, carry;
    uint32_t delta;
};

template <typename V>
constexpr void tail_fields(V& v, State& st, Tail& t)
{
    (void)st;
    v.u64(t.last_cycle), v.u64(t.carry), v.u32(t.delta);
}

// The whole section for the given shape.
template <typename V>
constexpr void section_fields(V& v, State& st, bool host, bool timing, uint32_t& magic, Tail& t)
{
    // This order is the image format for sizing, reading and writing alike, since all three pass a
    // different visitor through the same list. The tail comes last, so its offset moves with the
    // optional parts.
    fields(v, st);
    if (host) host_fields(v, st);
    if (timing) key_timing_fields(v, st, magic);
    tail_fields(v, st, t);
}

// Runs the field list over a counting visitor at compile time. The magic and tail are dummies
// here, as their widths matter and not their values.
template <bool HOST, bool TIMING>
constexpr uint32_t shape_bytes()
{
    return state_fields::section_bytes<State>([](auto& v, State& st) {
        uint32_t magic = 0;
        Tail t{};
        section_fields(v, st, HOST, TIMING, magic, t);
    });
}

constexpr uint32_t HOST_PART_BYTES = 3144;
constexpr uint32_t KEY_TIMING_PART_BYTES = 2101;
constexpr uint32_t TAIL_BYTES = 20;
// A field added, dropped or resized stops the build here, but swapping two fields of the same
// width does not, although it changes the format.
static_assert(shape_bytes<false, false>() == 3332);
static_assert(shape_bytes<true, false>() == 6476);
static_assert(shape_bytes<false, true>() == 5433);
static_assert(shape_bytes<true, true>() == 8577);
static_assert(shape_bytes<true, true>() == GUEST_PART_BYTES + HOST_PART_BYTES + KEY_TIMING_PART_BYTES + TAIL_BYTES);

// key_timing is a run-time choice, so the size is summed from parts; the assertion above ties that
// sum to the real field list.
uint32_t bytes_for(bool host) { return shape_bytes<false, false>() + (host ? HOST_PART_BYTES : 0) + (key_timing ? KEY_TIMING_PART_BYTES : 0); }

// A voice record the mixer can run: sample positions index the decoded
// window, sources name a bank that can exist.
bool voice_ok(const Voice& v)
{
    constexpr uint32_t banks = 32;
    // An index of 28 to 31 is accepted because it is the state in which a new block is due.
    // next_bank is checked as well, since the next key on takes it without another load.
    return v.bank < banks && v.next_bank < banks && v.sample_idx >= 0 && v.sample_idx <= 31 &&
           v.pitch_counter <= 0xFFF && v.env_phase <= RELEASE;
}

bool decode_ok(const SourceDecode& d)
{
    // Both positions index the 32-entry ring, so 31 is the last one allowed.
    return d.read_pos <= 31 && d.write_pos <= 31 && d.avail <= 14 && d.shift <= 15 && d.filter <= 15 &&
           d.repeat_set <= 1;
}

// Parses a section into a copy of the running state; false when the section
// is not one the SPU can take. Nothing outside `into` changes.
bool parse(const uint8_t* data, uint32_t length, State& into, Tail& tail, bool& host)
{
    if (!data) return false;
    // The length alone tells whether host voices are present. An image made under the other
    // key-timing choice matches neither size and is refused.
    if (length == bytes_for(false)) host = false;
    else if (length == bytes_for(true)) host = true;
    else return false;
    uint32_t magic = 0;
    // The reader is given no length, so the exact size match above is what keeps it inside the
    // data.
    state_fields::Reader r{data};
    section_fields(r, into, host, key_timing, magic, tail);
    // Both values are remainders of less than one frame; a larger one would mean whole frames
    // still to be mixed.
    if (tail.carry > CYCLES_PER_FRAME - 1 || tail.delta > CYCLES_PER_FRAME - 1) return false;
    for (int i = 0; i < (host ? ALL_VOICES : GUEST_VOICES); ++i)
        if (!voice_ok(into.voices[i])) return false;
    if (host)
        for (uint8_t m : into.private_modes)
            if (m > 3) return false;
    if (into.capture_pos > capture::POS_MASK - 1) return false;
    if (key_timing) {
        // The pending masks hold one bit for each of the 24 guest voices, and rvb_pos must index
        // the 64-entry input rings.
        if (magic != KEY_TIMING_MAGIC || into.key_on_pending > 0xFFFFFF || into.key_off_pending > 0xFFFFFF ||
            into.rvb_pos >= 64)
            return false;
        for (int v = 0; v < GUEST_VOICES; ++v)
            if (into.play_delay[v] > 4 || !decode_ok(into.decode[v])) return false;
    }
    return true;
}

// Work copy shared by validate and read. Both refill it from the running state first, so nothing
// passes from one call to the next, and the two must not overlap.
State s_scratch;

uint32_t section_bytes_now() { return spu_snapshot_bytes(); }

int ram_validate(const uint8_t* data, uint32_t length) { return data && length == RAM_BYTES; }
int ram_read(const uint8_t* data, uint32_t length)
{
    if (!ram_validate(data, length)) return 0;
    std::memcpy(ram, data, RAM_BYTES);
    return 1;
}
uint32_t ram_bytes() { return RAM_BYTES; }
void ram_write(StateWriter* w) { state_write_bytes(w, ram, RAM_BYTES); }

}  // namespace

void register_state_sections()
{
    // Static, so the pointers handed to the registry outlive this call.
    static const PsxStateSection spu = {SPU_SECTION, "SPU", section_bytes_now, spu_snapshot_write,
                                        spu_snapshot_validate, spu_snapshot_read};
    static const PsxStateSection spu_ram = {SPU_RAM_SECTION, "SPU RAM", ram_bytes, ram_write, ram_validate,
                                            ram_read};
    psx_state_register_section(&spu);
    psx_state_register_section(&spu_ram);
}

}  // namespace spu

using namespace spu;

extern "C" {

uint32_t spu_snapshot_bytes(void) { return bytes_for(s.private_enabled); }

void spu_snapshot_write(StateWriter* writer)
{
    // Mixing the frames due comes before anything is sampled: it brings the clock close enough to
    // the cycle count for delta to pass the one-frame limit in parse.
    spu_catch_up();
    if (!writer) return;
    const uint64_t now = psx_get_cycle_count();
    uint32_t magic = KEY_TIMING_MAGIC;
    Tail t{s.sample_last_cycle, s.sample_cycle_carry, uint32_t(now >= s.clock ? now - s.clock : 0)};
    state_fields::Writer w{writer};
    section_fields(w, s, s.private_enabled, key_timing, magic, t);
}

int spu_snapshot_len_ok(uint32_t length) { return length == bytes_for(false) || length == bytes_for(true); }

int spu_snapshot_validate(const uint8_t* data, uint32_t length)
{
    // Runs the same parse as a load but leaves the running state alone.
    s_scratch = s;
    Tail t{};
    bool host = false;
    return parse(data, length, s_scratch, t, host);
}

int spu_snapshot_read(const uint8_t* data, uint32_t length)
{
    // Starting from the running state keeps the fields an image does not carry, such as the output
    // statistics.
    s_scratch = s;
    Tail t{};
    bool host = false;
    if (!parse(data, length, s_scratch, t, host)) return 0;
    // Without a host part the copy still holds the running host voices, which would otherwise play
    // on after the load.
    if (!host) {
        for (int i = GUEST_VOICES; i < ALL_VOICES; ++i) {
            s_scratch.voices[i] = Voice{};
            s_scratch.voice_env[i][0] = s_scratch.voice_env[i][1] = SweepEnv{};
        }
        std::memset(s_scratch.private_regs, 0, sizeof s_scratch.private_regs);
        std::memset(s_scratch.private_modes, 0, sizeof s_scratch.private_modes);
    }
    s_scratch.private_enabled = host;
    s_scratch.sample_last_cycle = t.last_cycle;
    s_scratch.sample_cycle_carry = t.carry;
    const uint64_t now = psx_get_cycle_count();
    // Puts the clock as far behind the present cycle as it was when written: at cycle 5000 a delta
    // of 100 gives 4900. The cycle counter must therefore already hold its final value.
    s_scratch.clock = now < t.delta ? now : now - t.delta;
    s_scratch.clock_valid = 1;
    // The single point where the running state changes, reached after all checks have passed.
    s = s_scratch;
    output_reset();
    return 1;
}

void spu_snapshot_part_digests(SpuSnapshotDigests* out)
{
    if (!out) return;
    *out = SpuSnapshotDigests{};
    // Sized for the largest shape, with host voices and key timing both present.
    static uint8_t buffer[8577];
    const uint32_t n = spu_snapshot_bytes();
    StateWriter w;
    state_writer_init(&w, buffer, n);
    // Writing catches the SPU up, so taking digests can advance the running state.
    spu_snapshot_write(&w);
    // The 256 registers fill 512 bytes and the 24 voice records 2736, so the rest starts at byte
    // 3248.
    out->registers = crc32_compute(buffer, 512);
    out->voices = crc32_compute(buffer + 512, GUEST_VOICES * VOICE_RECORD_BYTES);
    out->rest = crc32_compute(buffer + 512 + GUEST_VOICES * VOICE_RECORD_BYTES, n - 512 - GUEST_VOICES * VOICE_RECORD_BYTES);
}

}  // extern "C"
