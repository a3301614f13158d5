// The serial port's state-image section (13) and the replay snapshot (the
// section's body alone), written, sized and read through one field list. The
// reference-model switches of the session add fields, so sizes follow them.
#include <cstring>
#include <initializer_list>

#include "runtime/state/state_writer.h"
#include "runtime/devices/sio/sio_state.h"

namespace sio {

namespace {

// Ends of the body's parts, for the state digests.
enum Mark { MARK_REGISTERS, MARK_PADS, MARK_CARD, MARK_PACING, MARK_COUNT };

// Length of a plain body that ends before the 6-byte rumble map and the two motor values: 549 - 8
// = 541.
constexpr uint32_t BODY_WITHOUT_RUMBLE = 541;
constexpr uint32_t TAIL_TWO_BYTES = 2;
constexpr int32_t MAX_PULSE = ACK_PULSE;

// Values of the section that live outside State (diagnostic sequences).
struct Outside {
    uint32_t irq_seq;
    uint32_t timing_active;
};

// Used for the parked transfers only. The live one is listed by hand in body_fields because
// mc_slot stands between its state and its command.
template <typename V>
constexpr void card_record(V& v, CardTransfer& t)
{
    v.u32(t.state), v.u8(t.cmd), v.u16(t.sector), v.u8(t.msb), v.u8(t.lsb);
    v.bytes(t.data, FRAME_BYTES);
    v.u32(t.data_idx), v.u8(t.checksum), v.u8(t.flag);
}

// The body in wire order.
template <typename V>
constexpr void body_fields(V& v, State& st, Outside& out)
{
    Regs& r = st.regs;
    v.u8(r.tx_data), v.u8(r.rx_data), v.u16(r.stat), v.u16(r.mode), v.u16(r.ctrl), v.u16(r.baud);
    v.mark(MARK_REGISTERS);

    Pad& p = st.pad;
    v.u8(p.type), v.u8(p.connected), v.u32(p.state), v.u32(st.carried.selected_slot);
    v.bytes(p.response, sizeof p.response);
    v.u8(p.response_len), v.u8(p.response_idx), v.u8(p.current_cmd), v.u8(p.in_config);
    v.type_request(p.type_req);
    v.mark(MARK_PADS);

    CardTransfer& c = st.card;
    v.u32(c.state), v.u32(st.mc_slot), v.u8(c.cmd), v.u16(c.sector), v.u8(c.msb), v.u8(c.lsb);
    v.bytes(c.data, FRAME_BYTES);
    v.u32(c.data_idx), v.u8(c.checksum), v.u8(c.flag);
    card_record(v, st.parked[0]);
    card_record(v, st.parked[1]);
    v.u32(st.active_device);
    v.mark(MARK_CARD);

    Pacing& a = st.pace;
    v.u32(out.timing_active), v.u32(a.shift_active), v.u8(a.shift_byte), v.i32(a.shift_remaining);
    v.u32(a.tx_buffered), v.u8(a.tx_buffer), v.u32(a.shift_ack_irq_en), v.u32(a.tx_buffer_ack_irq_en);
    v.u32(a.pending_ack), v.i32(a.ack_remaining), v.u32(a.pending_ack_irq_en);
    v.u32(a.bus_owner), v.u32(a.bus_byte_index), v.u32(a.irq_pending), v.i32(a.irq_countdown);
    v.i32(a.ack_visible_reads);
    v.mark(MARK_PACING);

    // The delay and the card state are cut to their low byte here: a delay of 0x0123 comes back as
    // 0x23. They only describe the interrupt; the running countdown is stored in full above.
    v.u8(a.irq_pending_source), v.u8(a.irq_pending_slot), v.low_byte(a.irq_pending_delay);
    v.low_byte(a.irq_pending_mc_state), v.u32(a.irq_pending_byte_seq), v.u32(out.irq_seq);
    v.bytes(p.rumble_map, sizeof p.rumble_map), v.u8(p.rumble_small), v.u8(p.rumble_large);

    const Models& m = st.models;
    if (!m.reference()) return;
    v.i32(a.ack_pulse_remaining), v.i32(a.pending_ack_timed), v.u16(p.buttons);
    v.bytes(p.stick, sizeof p.stick);
    // These fields depend on the switches, which are not stored themselves. An image has to be
    // read under the same models it was written with.
    if (m.source_pad_ack == 2 || m.source_card) v.flag(p.mode_locked), v.flag(p.supports_config);
    if (m.source_pad_ack) {
        v.flag(st.dtr_session_first[0]), v.flag(st.dtr_session_first[1]);
        v.flag(st.dtr_session_mute[0]), v.flag(st.dtr_session_mute[1]);
    }
    if (m.source_pad_ack == 1) v.flag(p.power_on_first);
    if (m.pad_mode_model) v.flag(p.mode_button), v.flag(p.mode_previous);
}

// The exact opposite of the test that puts the lock into the body, so mode_locked is not stored
// twice.
constexpr bool lock_in_tail(const Models& m) { return !m.source_card && m.source_pad_ack != 2; }

template <typename V>
void tail_fields(V& v, State& st)
{
    Pad& p = st.pad;
    v.i8(p.jogcon_last_steering), v.u8(p.jogcon_motor_command);
    if (lock_in_tail(st.models)) v.u8(p.mode_locked);
    v.u8(p.analog_device);
}

// Has the same methods as Writer and Reader but only adds up sizes. Being constexpr, it lets the
// layout be checked while compiling.
struct Counter {
    uint32_t size = 0;
    uint32_t marks[MARK_COUNT] = {};
    constexpr void u8(uint8_t&) { size += 1; }
    // Signed values are stored as their raw bytes, and the Reader's cast brings the sign back.
    constexpr void i8(int8_t&) { size += 1; }
    constexpr void flag(uint8_t&) { size += 1; }
    constexpr void low_byte(uint16_t&) { size += 1; }
    constexpr void low_byte(uint32_t&) { size += 1; }
    constexpr void u16(uint16_t&) { size += 2; }
    constexpr void type_request(uint8_t&) { size += 2; }
    constexpr void u32(uint32_t&) { size += 4; }
    constexpr void i32(int32_t&) { size += 4; }
    constexpr void bytes(uint8_t*, uint32_t n) { size += n; }
    constexpr void mark(Mark m) { marks[m] = size; }
};

struct Writer {
    StateWriter* w;
    void u8(uint8_t& v) { state_write_u8(w, v); }
    void i8(int8_t& v) { state_write_u8(w, uint8_t(v)); }
    void flag(uint8_t& v) { state_write_u8(w, v); }
    void low_byte(uint16_t& v) { state_write_u8(w, uint8_t(v)); }
    void low_byte(uint32_t& v) { state_write_u8(w, uint8_t(v)); }
    void u16(uint16_t& v) { state_write_u16(w, v); }
    // The request is stored sign-extended: 0xFFFF none, 0xFFFE toggle.
    void type_request(uint8_t& v) { state_write_u16(w, uint16_t(int16_t(int8_t(v)))); }
    void u32(uint32_t& v) { state_write_u32(w, v); }
    void i32(int32_t& v) { state_write_u32(w, uint32_t(v)); }
    void bytes(uint8_t* p, uint32_t n) { state_write_bytes(w, p, n); }
    void mark(Mark) {}
};

// Reads fields while they lie inside the data; the rest keep their values.
struct Reader {
    const uint8_t* p;
    uint32_t left;
    bool flags_ok = true;

    // The first field that does not fit ends the reading: with 3 bytes left a u32 is skipped, and
    // left becomes 0, so a later u8 is skipped too instead of being read from the wrong place.
    bool take(uint32_t n)
    {
        if (n > left) {
            left = 0;
            return false;
        }
        left -= n;
        return true;
    }
    // Assembles little-endian bytes and moves on: 34 12 in hex gives 0x1234. It checks no length,
    // so take must have succeeded first.
    uint32_t le(uint32_t n)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
        p += n;
        return v;
    }
    void u8(uint8_t& v) { if (take(1)) v = uint8_t(le(1)); }
    void i8(int8_t& v) { if (take(1)) v = int8_t(le(1)); }
    // A value above 1 is remembered rather than refused here; decode rejects the whole image
    // afterwards.
    void flag(uint8_t& v)
    {
        if (!take(1)) return;
        v = uint8_t(le(1));
        flags_ok = flags_ok && v <= 1;
    }
    void low_byte(uint16_t& v) { if (take(1)) v = uint16_t(le(1)); }
    void low_byte(uint32_t& v) { if (take(1)) v = le(1); }
    void u16(uint16_t& v) { if (take(2)) v = uint16_t(le(2)); }
    // The low byte alone restores the request, since the upper one is just its sign: 0xFFFE
    // becomes 0xFE again.
    void type_request(uint8_t& v) { if (take(2)) v = uint8_t(le(2)); }
    void u32(uint32_t& v) { if (take(4)) v = le(4); }
    void i32(int32_t& v) { if (take(4)) v = int32_t(le(4)); }
    void bytes(uint8_t* out, uint32_t n)
    {
        if (!take(n)) return;
        std::memcpy(out, p, n);
        p += n;
    }
    void mark(Mark) {}
};

// Runs the field list over a scratch state. Only the model switches influence the result, not the
// field values.
constexpr Counter count_body(const Models& m)
{
    Counter c;
    State st;
    st.models = m;
    Outside out{};
    body_fields(c, st, out);
    return c;
}

constexpr Counter kPlain = count_body(Models{});
static_assert(kPlain.size == BODY_BYTES && kPlain.size == BODY_WITHOUT_RUMBLE + 8);
// Pin the plain layout: registers end at 10, pads at 34, card at 471 and pacing at 529. A field
// added by mistake stops the build instead of shifting stored images.
static_assert(kPlain.marks[MARK_REGISTERS] == 10 && kPlain.marks[MARK_PADS] == 34 && kPlain.marks[MARK_CARD] == 471 &&
              kPlain.marks[MARK_PACING] == 529);
static_assert(count_body(Models{.source_card = 1}).size == 565);
static_assert(kPlain.size + 4 == SECTION_BYTES);

uint32_t body_bytes() { return count_body(s.models).size; }
uint32_t tail_bytes() { return lock_in_tail(s.models) ? 4 : 3; }
uint32_t section_bytes() { return body_bytes() + tail_bytes(); }

// The older shorter forms are known only from sessions without reference models.
bool plain_session() { return !s.models.reference() && !s.models.pad_mode_model; }

bool section_shape(uint32_t length)
{
    const uint32_t full = section_bytes();
    if (length == full) return true;
    // For a plain section of 553 bytes these are 541, without rumble and tail; 549, without the
    // tail; and 551, with only its first two bytes.
    return plain_session() && (length == full - 12 || length == full - 4 || length == full - 2);
}

bool body_shape(uint32_t length)
{
    const uint32_t full = body_bytes();
    return length == full || (!s.models.reference() && length == full - 8);
}

Outside outside_now() { return Outside{diag::irq_seq(), uint32_t(g_sio_timing_active)}; }

// Reads the data over a copy of the state; false when a check fails.
bool decode(const uint8_t* data, uint32_t length, bool with_tail, State& st, Outside& out)
{
    // Starting from the live state gives fields that the data lacks their current values, and
    // carries over what is not stored, such as the model switches.
    st = s;
    out = outside_now();
    const uint32_t body = body_bytes();
    // Capped at the body so that tail bytes are never read as body fields.
    Reader r{data, length < body ? length : body};
    body_fields(r, st, out);
    if (!r.flags_ok) return false;
    if (st.models.reference() && (st.pace.ack_pulse_remaining > MAX_PULSE || st.pace.pending_ack_timed > 1 ||
                                  st.pace.ack_pulse_remaining < 0 || st.pace.pending_ack_timed < 0))
        return false;
    // Fields that index the state: a damaged section must not reach past it.
    if (st.mc_slot > 1 || st.active_device > DEV_CARD) return false;
    for (const CardTransfer* t : {&st.card, &st.parked[0], &st.parked[1]})
        if (t->data_idx > FRAME_BYTES) return false;

    // A body this short has no rumble fields, so they get fixed values instead of those copied
    // from the live state.
    const bool short_body = length <= BODY_WITHOUT_RUMBLE;
    if (short_body) {
        static constexpr uint8_t kStandardMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
        std::memcpy(st.pad.rumble_map, kStandardMap, sizeof kStandardMap);
        st.pad.rumble_small = st.pad.rumble_large = 0;
    }
    if (with_tail) {
        const uint32_t t = length > body ? length - body : 0;
        Pad& p = st.pad;
        // Defaults come first, so an absent tail does not leave live values behind and a two-byte
        // tail keeps the defaults for the lock and the device.
        p.jogcon_last_steering = 0;
        p.jogcon_motor_command = 0;
        if (lock_in_tail(st.models)) p.mode_locked = 0;
        p.analog_device = PAD_ANALOG;
        Reader tr{data + body, t};
        if (t >= TAIL_TWO_BYTES) {
            tail_fields(tr, st);
            if (p.jogcon_motor_command > 15) return false;
            // The lock and the device are checked only when the tail is complete; otherwise they
            // hold the defaults set above.
            if (t == tail_bytes() &&
                ((lock_in_tail(st.models) && p.mode_locked > 1) ||
                 (p.analog_device != PAD_ANALOG && p.analog_device != PAD_JOGCON)))
                return false;
        }
    }
    return true;
}

// Makes a decoded state live. Values that are not stored are derived or reset first, and the clock
// gate and diagnostic sequences outside State follow the copy.
void apply(State& st, const Outside& out)
{
    Pad& p = st.pad;
    // With swapped pads, selected slot 1 maps to logical pad 0; without the swap, slot 0 does. The
    // other slot counts as not addressed.
    p.active_logical = st.carried.selected_slot == (st.carried.pads_swapped ? 1u : 0u) ? 0 : PAD_NOT_ADDRESSED;
    // An answer longer than its buffer does not fail the restore; the pad just goes idle and the
    // answer is dropped.
    if (p.response_len > sizeof p.response) {
        p.state = PAD_IDLE;
        p.response_len = p.response_idx = 0;
        p.current_cmd = 0;
    }
    p.jogcon_motor_strength = 0;
    s = st;
    g_sio_timing_active = out.timing_active ? 1 : 0;
    diag::set_trace_seq(st.pace.irq_pending_byte_seq);
    diag::set_irq_seq(out.irq_seq);
}

// Section (with tail) or replay body: checks it and, when asked and it passes, restores it.
int32_t restore(const uint8_t* data, uint32_t length, bool section, bool take)
{
    if (!data || !(section ? section_shape(length) : body_shape(length))) return 0;
    State st;
    Outside out;
    // Decoding works on a local copy, so a rejected image leaves the running port untouched.
    if (!decode(data, length, section, st, out)) return 0;
    if (take) apply(st, out);
    return 1;
}

void write_body(StateWriter& w)
{
    Writer wr{&w};
    State& st = s;
    Outside out = outside_now();
    body_fields(wr, st, out);
}

}  // namespace

}  // namespace sio

using namespace sio;

extern "C" {

uint32_t sio_snapshot_bytes(void) { return section_bytes(); }

void sio_snapshot_write_to(StateWriter* writer)
{
    if (!writer) return;
    write_body(*writer);
    Writer wr{writer};
    tail_fields(wr, s);
}

// The buffer must hold sio_snapshot_bytes() bytes, a size that follows the current model switches.
void sio_snapshot_write(uint8_t* out)
{
    if (!out) return;
    StateWriter w;
    state_writer_init(&w, out, section_bytes());
    sio_snapshot_write_to(&w);
}

int32_t sio_snapshot_shape_ok(uint32_t length) { return section_shape(length); }

int32_t sio_snapshot_validate(const uint8_t* data, uint32_t length) { return restore(data, length, true, false); }
int32_t sio_snapshot_read(const uint8_t* data, uint32_t length) { return restore(data, length, true, true); }

uint32_t sio_replay_snapshot_bytes(void) { return body_bytes(); }

// Writes no tail, so a replay restore keeps the live jogcon values and analog device.
int32_t sio_replay_snapshot_write(uint8_t* out)
{
    const uint32_t n = body_bytes();
    if (n == 0) return 0;
    StateWriter w;
    state_writer_init(&w, out, n);
    write_body(w);
    return 1;
}

int32_t sio_replay_snapshot_shape_ok(uint32_t length) { return body_shape(length); }

int32_t sio_replay_snapshot_validate(const uint8_t* data, uint32_t length)
{
    return restore(data, length, false, false);
}
int32_t sio_replay_snapshot_read(const uint8_t* data, uint32_t length) { return restore(data, length, false, true); }

// The ends count from the start of the section, while the total includes the tail. In a plain
// session they are 10, 34, 471, 529 and 553. Null outputs are skipped.
uint32_t sio_snapshot_section_ends(uint32_t* registers, uint32_t* pads, uint32_t* card, uint32_t* pacing,
                                   uint32_t* total)
{
    const Counter c = count_body(s.models);
    const uint32_t size = c.size + tail_bytes();
    if (registers) *registers = c.marks[MARK_REGISTERS];
    if (pads) *pads = c.marks[MARK_PADS];
    if (card) *card = c.marks[MARK_CARD];
    if (pacing) *pacing = c.marks[MARK_PACING];
    if (total) *total = size;
    return size;
}

void sio_source_survey_sizes(uint32_t* pads, uint32_t* card, uint32_t* pacing, uint32_t* plain, uint32_t* rest)
{
    // Fixed numbers that match the plain layout: 34 - 10 = 24, 471 - 34 = 437 and 529 - 471 = 58.
    // They do not follow the field list by themselves.
    if (pads) *pads = 24;
    if (card) *card = 437;
    if (pacing) *pacing = 58;
    if (plain) *plain = s.models.reference() ? 0 : 8;
    if (rest) *rest = 296;
}

int32_t sio_source_fsm_live(int32_t* pad_pacing, int32_t* card_transfer)
{
    const Pacing& p = s.pace;
    // Any leftover pacing value counts as live, even a counter without its flag. Both results stay
    // 0 when their source model is off.
    const bool pad_live = s.models.source_pad_ack &&
                          (p.bus_owner == OWNER_PAD || p.shift_active || p.tx_buffered || p.pending_ack ||
                           p.ack_remaining || p.ack_pulse_remaining || p.pending_ack_timed || p.tx_buffer_ack_irq_en);
    const bool card_live = s.models.source_card && (p.bus_owner == OWNER_CARD || sio_card_protocol_active());
    if (pad_pacing) *pad_pacing = pad_live;
    if (card_transfer) *card_transfer = card_live;
    return pad_live || card_live;
}

}  // extern "C"
