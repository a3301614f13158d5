// The controller's state-image section: the controller part in its newest
// layout (older, shorter layouts still load), then, under reference timing
// models, their part. Deadlines of the controller part travel as delays from
// the current cycle; the reference part keeps absolute cycles. A section that
// does not check out is refused as a whole and changes nothing.
#include <algorithm>
#include <cstring>
#include <memory>

#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/devices/cdrom/cdrom_state_fields.h"

namespace cdrom {

namespace {

// A reference part begins with this value, and reference_part_ok refuses a part that holds
// anything else there.
constexpr uint32_t TAG_SCD2 = 0x32444353;
// The controller part's length in each of its layouts, oldest first.
constexpr uint32_t LAYOUT_BYTES[] = {SECTION_LAYOUT0_BYTES, 23739, 23744, 23749, 23761, SECTION_BYTES};
// Index of the last entry of LAYOUT_BYTES. A new layout needs both changed together, and its own
// checks in controller_part_ok.
constexpr int NEWEST_LAYOUT = 5;

// Model-flag bits that bring a group into the reference part.
constexpr uint32_t FLAG_EXPLICIT_SEEK = 1u << 3, FLAG_CLOCK = 1u << 5, FLAG_DRIVE = 1u << 6, FLAG_CDDA = 1u << 7,
                   FLAG_FIFO = 1u << 10;
// The lower bound is what msf_to_lba gives for 0:0:0; the upper one is 100 minutes of 75 sectors a
// second, 100 * 60 * 75.
constexpr int32_t MAX_LBA = 450000, MIN_LBA = -150;
// One more than the longest data-ready repost delay (500 cycles, or 2000 under the reference
// clock), because the stored value is the remaining delay plus one.
constexpr int32_t PRESENT_MAX = 501, PRESENT_MAX_CLOCK = 2001;

// Reads the fields of a list until the bytes run out; layouts are prefixes
// of the newest one, ending on field boundaries, so what is not there keeps
// its value.
struct PrefixReader {
    const uint8_t* p;
    uint32_t left;
    bool take(void* dst, uint32_t n)
    {
        if (left < n) {
            // Dropping the remainder keeps a later, smaller field from picking up the tail of one
            // that did not fit.
            left = 0;
            return false;
        }
        std::memcpy(dst, p, n);
        p += n;
        left -= n;
        return true;
    }
    template <typename T>
    void le(T& v)
    {
        uint8_t b[sizeof(T)];
        if (!take(b, sizeof b)) return;
        uint64_t x = 0;
        // Assembled byte by byte, lowest first, so the image does not depend on the host's byte
        // order.
        for (size_t i = 0; i < sizeof b; ++i) x |= uint64_t(b[i]) << (8 * i);
        v = T(x);
    }
    void u8(uint8_t& v) { le(v); }
    void u16(uint16_t& v) { le(v); }
    void u32(uint32_t& v) { le(v); }
    void u64(uint64_t& v) { le(v); }
    void i32(int32_t& v)
    {
        // Starts from the present value, so when le runs out of bytes the assignment below puts
        // the same value back.
        uint32_t u = uint32_t(v);
        le(u);
        v = int32_t(u);
    }
    void i64(int64_t& v)
    {
        uint64_t u = uint64_t(v);
        le(u);
        v = int64_t(u);
    }
    void bytes_of(void* dst, size_t n) { take(dst, uint32_t(n)); }
};

// What the reference part stores besides state fields.
struct ReferenceExtras {
    uint32_t tag = TAG_SCD2;
    uint32_t flags = 0;
    uint8_t identity[32] = {};
    uint32_t tape_count = 0;
    uint32_t tape_cursor = 0;
    int32_t draws = 0;
    int32_t lid_irq_pending = 0;
};

// The one list behind sizing, writing and reading, so its order is the format: a field added or
// moved here changes all three at once. The groups follow the flags argument, which callers take
// from the running models, and not x.flags; the stored flags are compared only after the read.
template <typename V>
void reference_fields(V& v, State& st, ReferenceExtras& x, uint32_t flags)
{
    v.u32(x.tag);
    v.u32(x.flags);
    v.u8(st.source_seek_paused);
    v.i32(st.source_read_start_lba);
    v.u64(st.pending_present_due);
    v.u64(st.pending.due);
    v.u64(st.irq_present_due);
    v.u64(st.timing_next_due);
    v.u64(st.lid.deadline);
    v.u8(st.lid.open);
    v.u8(st.lid.shell_open_latch);
    v.i32(x.lid_irq_pending);
    if (flags & FLAG_CLOCK) {
        v.u64(st.clock.command_due);
        v.u64(st.clock.ready_due);
        v.u64(st.clock.reset_due);
        v.bytes_of(x.identity, 32);
        v.u32(x.tape_count);
        v.u32(x.tape_cursor);
        v.i32(x.draws);
        v.i32(st.clock.command_phase);
        v.i32(st.clock.args_remaining);
    }
    if (flags & FLAG_CDDA) {
        SourceCdda& c = st.cdda_ref;
        v.i32(c.seeking);
        v.i32(c.q_valid);
        v.i32(c.track_filter);
        v.i32(c.played);
        v.i32(c.startup);
        v.i32(c.buffer_index);
        v.i32(c.last_tens);
        v.bytes_of(c.buffers, sizeof c.buffers);
        v.bytes_of(c.staged, sizeof c.staged);
        v.i32(c.staged_type);
        v.i32(c.staged_count);
    }
    if (flags & FLAG_DRIVE) {
        DriveHead& h = st.head;
        v.i32(h.valid);
        v.i32(h.lba);
        v.i32(h.target);
        v.u64(h.due);
        v.i32(h.hold);
        v.i32(h.reset_phase);
        v.i32(h.subq_lba);
    }
    v.u8(st.source_lid_notice_pending);
    v.u8(st.source_lid_response);
    if (flags & FLAG_FIFO) {
        v.bytes_of(st.source_fifo, SOURCE_FIFO_BYTES);
        v.i32(st.source_fifo_rd);
        v.i32(st.source_fifo_end);
        v.bytes_of(st.source_sector, SECTOR_BYTES);
        v.i32(st.source_sector_unloaded);
    }
}

// Explicit seek alone needs nothing beyond the controller part, so with just that flag the section
// is exactly SECTION_BYTES long.
bool has_reference_part(uint32_t flags) { return flags != 0 && flags != FLAG_EXPLICIT_SEEK; }

uint32_t reference_bytes(uint32_t flags)
{
    if (!has_reference_part(flags)) return 0;
    state_fields::Sizer sizer;
    // Static, which keeps a whole State off the stack; only the sizes of its fields matter here.
    static State probe;
    ReferenceExtras x;
    reference_fields(sizer, probe, x, flags);
    return sizer.bytes;
}

// Both bounds are inclusive. The 64-bit arguments let signed and unsigned 32-bit fields be
// compared without wrapping.
bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }
bool flag01(int64_t v) { return v == 0 || v == 1; }

// The controller part as read, with the values it stores besides state fields.
struct Parsed {
    State st;
    SectionExtras x;
};

// Layout of a controller part of p bytes; -1 for no layout.
int layout_of(uint32_t p)
{
    for (int i = 0; i <= NEWEST_LAYOUT; ++i)
        if (LAYOUT_BYTES[i] == p) return i;
    return -1;
}

// Limits for plain binary values, not BCD: 75 frames to a second, 60 seconds to a minute, and
// minutes up to what a byte holds.
bool msf_ok(int32_t m, int32_t sec, int32_t f) { return in(m, 0, 255) && in(sec, 0, 59) && in(f, 0, 74); }

// Every index and count the controller part gives must lie where the controller can use it.
bool controller_part_ok(const Parsed& in_, int layout, bool clock, const uint8_t* reference_paused)
{
    const State& st = in_.st;
    const SectionExtras& x = in_.x;
    if (!in(st.param_count, 0, FIFO_BYTES) || !in(st.response_count, 0, FIFO_BYTES) ||
        !in(st.response_read, 0, st.response_count) || !in(st.queued.count, 0, FIFO_BYTES))
        return false;
    if (!msf_ok(st.read_min, st.read_sec, st.read_sect) || !msf_ok(st.seek_min, st.seek_sec, st.seek_sect))
        return false;
    if (!in(st.cdda_track, 0, 99)) return false;
    // Layout 0 ends before the ring and the tags. Each check below applies only from the layout
    // that introduced its fields, since an older image leaves them unread.
    if (layout < 1) return true;
    if (x.tags[0] != TAG_CDF2 || !in(st.ring_read, 0, RING_SLOTS - 1) || !in(st.ring_write, 0, RING_SLOTS - 1) ||
        !in(st.pending_dataready_slot, 0, RING_SLOTS - 1) ||
        !in(x.pending_present, 0, clock ? PRESENT_MAX_CLOCK : PRESENT_MAX))
        return false;
    for (const SectorSlot& slot : st.ring)
        if (slot.loaded < 0 || slot.loaded > slot.size || slot.size > SECTOR_BYTES) return false;
    if (layout >= 2 && (x.tags[1] != TAG_CDF3 || !flag01(x.setloc_pending))) return false;
    if (layout >= 3 && (x.tags[2] != TAG_CDF4 || !flag01(st.read_has_sector))) return false;
    if (layout >= 4 && x.tags[3] != TAG_CDF5) return false;
    if (layout >= 5) {
        // The stored model flags must equal the running ones, so an image saved under other timing
        // models is refused.
        if (x.tags[4] != TAG_CDF6 || x.model_flags != source_snapshot_flags() || !flag01(st.source_seek_paused))
            return false;
        // source_seek_paused is stored in both parts, and the two copies must agree.
        if (reference_paused && *reference_paused != st.source_seek_paused) return false;
    }
    return true;
}

bool reference_part_ok(const State& st, const ReferenceExtras& x, uint32_t flags)
{
    if (x.tag != TAG_SCD2 || x.flags != flags || !flag01(st.source_seek_paused) ||
        !in(st.source_read_start_lba, MIN_LBA, MAX_LBA) || !flag01(st.lid.open) || !flag01(st.lid.shell_open_latch) ||
        !flag01(x.lid_irq_pending))
        return false;
    if (flags & FLAG_CLOCK) {
        const CdClockTapeView tape = clock_tape();
        // The saved tape may be shorter than the loaded one, as a prefix of it, but not longer.
        // Draws may not exceed the cursor; the negative test comes first so that the cast to
        // unsigned keeps its value.
        if (x.tape_count > tape.count || x.tape_cursor > x.tape_count || !in(st.clock.command_phase, -1, 1) ||
            !in(st.clock.args_remaining, 0, FIFO_BYTES) || x.draws < 0 || x.tape_cursor < uint32_t(x.draws) ||
            !clock_tape_position_ok(x.identity, x.tape_count, x.tape_cursor))
            return false;
    }
    if (flags & FLAG_CDDA) {
        const SourceCdda& c = st.cdda_ref;
        if (!flag01(c.seeking) || !flag01(c.q_valid) || !in(c.track_filter, -1, 255) || !in(c.startup, 0, 2) ||
            !flag01(c.buffer_index) || !(in(c.last_tens, 0, 15) || c.last_tens == 0xFF) || !in(c.staged_type, 0, 5) ||
            !in(c.staged_count, 0, 8))
            return false;
    }
    if (flags & FLAG_DRIVE) {
        const DriveHead& h = st.head;
        // A valid head needs a next step: due may be a cycle or HEAD_STOPPED, but not 0.
        if (!flag01(h.valid) || !in(h.lba, MIN_LBA, MAX_LBA) || !in(h.target, 0, MAX_LBA) || !flag01(h.hold) ||
            !in(h.reset_phase, 0, 3) || !in(h.subq_lba, MIN_LBA, MAX_LBA) || (h.valid && h.due == 0))
            return false;
    }
    if (!flag01(st.source_lid_notice_pending)) return false;
    // Without the tray model neither lid field may be set.
    if (!models.tray_210 && (st.source_lid_notice_pending || st.source_lid_response)) return false;
    if (flags & FLAG_FIFO) {
        // These comparisons chain to 0 <= rd <= end <= SOURCE_FIFO_BYTES, so both positions stay
        // within the buffer.
        if (st.source_fifo_rd < 0 || st.source_fifo_rd > st.source_fifo_end || st.source_fifo_end > SOURCE_FIFO_BYTES ||
            !in(st.source_sector_unloaded, 0, SECTOR_BYTES))
            return false;
    }
    return true;
}

// Checks the section into a scratch copy; the controller part's length in *controller.
bool check(const uint8_t* data, uint32_t length, uint32_t* controller)
{
    if (!data) return false;
    const uint32_t flags = source_snapshot_flags();
    const uint32_t ref = reference_bytes(flags);
    uint32_t p = length;
    // Scratch copies on the heap: a State is too large for the guest fibers' stacks.
    auto scratch = std::make_unique<Parsed>();
    uint8_t reference_paused = 0;
    if (ref) {
        // With a reference part the length must match exactly. This also rules out the older
        // controller layouts, which only load without one.
        if (length != SECTION_BYTES + ref) return false;
        p = SECTION_BYTES;
        auto part = std::make_unique<State>();
        ReferenceExtras x;
        PrefixReader r{data + p, ref};
        reference_fields(r, *part, x, flags);
        if (!reference_part_ok(*part, x, flags)) return false;
        reference_paused = part->source_seek_paused;
    }
    // Matters when explicit seek is the only model: there is no reference part then, but the older
    // layouts are still refused.
    if (flags && p != SECTION_BYTES) return false;
    const int layout = layout_of(p);
    if (layout < 0) return false;
    // The divisors travel as globals; read them aside so the check changes nothing.
    const int32_t divisor = g_disc_speed_divisor, game = g_game_divisor, instant = g_instant_max_per_frame;
    PrefixReader r{data, p};
    fields(r, scratch->st, scratch->x);
    // Must be worked out before the next line puts the running values back, because fields has
    // just read the stored ones into these globals.
    const bool rates_ok = g_disc_speed_divisor >= 0 && g_game_divisor >= 0 && in(g_instant_max_per_frame, 1, 4096);
    g_disc_speed_divisor = divisor, g_game_divisor = game, g_instant_max_per_frame = instant;
    if (!rates_ok) return false;
    if (!controller_part_ok(*scratch, layout, models.source_clock, ref ? &reference_paused : nullptr)) return false;
    *controller = p;
    return true;
}

// Turns the running deadlines into the delays the controller part stores; cdrom_snapshot_read adds
// them to its own current cycle.
SectionExtras extras_now()
{
    const uint64_t t = now();
    SectionExtras x;
    // 0 stands both for no deadline and for one already reached; loading turns either into an
    // irq_present_due of 0.
    x.present_delay = s.irq_present_due ? clamp_distance(s.irq_present_due, t) : 0;
    x.data_pending = s.data.count > 0 && s.data.pos < s.data.count;
    x.last_sector_frame = 0;
    // A delay of 0 is not ambiguous here, since pending.active tells on loading whether a response
    // is still to come.
    x.pending_delay = s.pending.active && s.pending.due ? clamp_distance(s.pending.due, t) : 0;
    // Stored as the remaining delay plus one, so that 0 can mean none and 1 due now. A deadline
    // 300 cycles ahead is stored as 301 and loads as the current cycle plus 300. The sum is made
    // in 64 bits before the cap, so it cannot overflow.
    if (s.pending_present_due == 0) x.pending_present = 0;
    else if (s.pending_present_due <= t) x.pending_present = 1;
    else x.pending_present = int32_t(std::min<int64_t>(int64_t(s.pending_present_due - t) + 1, MAX_DISTANCE));
    // Reduced to 0 or 1, the only values the check accepts.
    x.setloc_pending = uint8_t(s.setloc_pending != 0);
    x.model_flags = source_snapshot_flags();
    return x;
}

// Collects what lies outside State's own fields or needs converting, mainly the clock tape's
// position. The tag comes from the struct's default.
ReferenceExtras reference_extras_now(uint32_t flags)
{
    ReferenceExtras x;
    x.flags = flags;
    const CdClockTapeView tape = clock_tape();
    if (tape.identity) std::memcpy(x.identity, tape.identity, 32);
    x.tape_count = tape.count;
    x.tape_cursor = tape.cursor;
    x.draws = int32_t(clock_draws());
    x.lid_irq_pending = s.lid_irq_pending;
    return x;
}

void clear_lid()
{
    s.lid = Lid{};
    s.lid_irq_pending = 0;
    s.source_lid_notice_pending = 0;
    s.source_lid_response = 0;
}

// The volume matrix of the layouts that did not store it: identity.
void identity_volumes()
{
    // In the order of the Volume slots: left-to-left and right-to-right at UNITY, the cross terms
    // 0.
    const uint8_t identity[4] = {UNITY, 0, 0, UNITY};
    std::memcpy(s.cd_pending_vol, identity, 4);
    std::memcpy(s.cd_decode_vol, identity, 4);
}

}  // namespace

}  // namespace cdrom

using namespace cdrom;

extern "C" {

// Depends on the models in force, so the size holds only while they stay the same.
uint32_t cdrom_snapshot_bytes(void) { return SECTION_BYTES + reference_bytes(source_snapshot_flags()); }

// Always writes the newest layout. The parts go out in the order the reader expects, the
// controller part first.
void cdrom_snapshot_write(StateWriter* writer)
{
    if (!writer) return;
    state_fields::Writer w{writer};
    SectionExtras x = extras_now();
    fields(w, s, x);
    const uint32_t flags = source_snapshot_flags();
    if (!has_reference_part(flags)) return;
    ReferenceExtras rx = reference_extras_now(flags);
    reference_fields(w, s, rx, flags);
}

// Runs the same check as cdrom_snapshot_read, without touching the controller.
int cdrom_snapshot_validate(const uint8_t* data, uint32_t length)
{
    uint32_t p = 0;
    return check(data, length, &p) ? 1 : 0;
}

int cdrom_snapshot_read(const uint8_t* data, uint32_t length)
{
    uint32_t p = 0;
    // The last point at which the section can be refused; from here on the live state is
    // overwritten.
    if (!check(data, length, &p)) return 0;
    const int layout = layout_of(p);
    // Read once, so that the deadlines rebuilt below share one base and keep their distances from
    // each other.
    const uint64_t t = now();

    // Layouts before 3 do not store this flag; without the reset the running machine's value would
    // survive the load.
    s.read_has_sector = 0;
    SectionExtras x;
    PrefixReader r{data, p};
    fields(r, s, x);
    // An impossible count empties the FIFO instead of refusing the section. The count is settled
    // before the position is compared with it: a count of 3000 with position 12 ends as 0 and 0.
    if (s.data.count > SECTOR_BYTES || s.data.count < 0) s.data.count = 0;
    if (s.data.pos < 0 || s.data.pos > s.data.count) s.data.pos = 0;
    s.last_sector_frame = uint32_t(x.last_sector_frame);
    if (layout == 0) {
        // The oldest layout kept no ring: the data FIFO's sector becomes its only entry.
        for (SectorSlot& slot : s.ring) slot = SectorSlot{};
        std::memcpy(s.ring[0].data, s.data.data, SECTOR_BYTES);
        // Uses the count and position corrected above, so the entry keeps loaded <= size <=
        // SECTOR_BYTES.
        s.ring[0].size = s.data.count;
        s.ring[0].loaded = s.data.pos;
        s.ring_read = s.ring_write = 0;
        s.pending_dataready_slot = 0;
        s.pending_present_due = 0;
    } else {
        s.pending_present_due = x.pending_present >= 1 ? t + uint64_t(x.pending_present - 1) : 0;
    }
    s.setloc_pending = layout >= 2 ? x.setloc_pending : 0;
    if (layout < 4) identity_volumes();
    // Older layouts lack the flag, so it is derived: motor on with no read running counts as
    // paused.
    if (layout < 5) s.source_seek_paused = (s.stat_reg & stat::MOTOR) && !s.reading ? 1 : 0;

    s.irq_present_due = x.present_delay >= 1 ? t + uint64_t(x.present_delay) : 0;
    // An active response with no delay left falls due at once. The check does not test this delay,
    // so a negative one is raised to 0.
    s.pending.due = s.pending.active ? t + uint64_t(std::max(x.pending_delay, 0)) : 0;
    // The read deadline is rebuilt from the read_delay countdown. A running read with no delay
    // left matches neither branch and keeps the field as it is.
    if (s.reading && s.read_delay > 0) s.timing_next_due = t + uint64_t(s.read_delay);
    else if (!s.reading) s.timing_next_due = 0;
    // These number timing records of the current run, so they go back to their power-on value of
    // -1.
    s.timing_pending_seq = s.timing_irq_seq = s.stream_open_seq = -1;
    s.accel_block_accum = 0;
    // Has to come before the reference part is read, which brings its own lid fields; clearing
    // later would wipe them.
    clear_lid();

    const uint32_t flags = source_snapshot_flags();
    if (has_reference_part(flags)) {
        ReferenceExtras rx;
        PrefixReader rr{data + SECTION_BYTES, length - SECTION_BYTES};
        // Replaces the deadlines worked out above with the stored absolute cycles. The lid comes
        // with this part too, hence the return before the lid is derived from the status byte.
        reference_fields(rr, s, rx, flags);
        // Travels among the extras, so reading the list does not put it into the state.
        s.lid_irq_pending = rx.lid_irq_pending;
        if (flags & FLAG_CLOCK) clock_tape_restore(rx.identity, rx.tape_count, rx.tape_cursor, rx.draws);
        return 1;
    }
    if (!disc) return 1;
    // A state saved inside a lid cycle opens the lid again for a whole cycle.
    if ((s.stat_reg & stat::SHELL_OPEN) && (s.stat_reg & stat::ERROR)) {
        s.lid.open = 1;
        // LID_CYCLE is two seconds, 2 * 75 sectors of 451584 cycles. The time already spent in the
        // old cycle is not stored and starts over.
        s.lid.deadline = t + LID_CYCLE;
        s.lid.shell_open_latch = 1;
    } else if (s.stat_reg & stat::SHELL_OPEN) {
        s.lid.shell_open_latch = 1;
    }
    return 1;
}

// Measures the read deadline again from the current cycle and clears the lid state, including what
// cdrom_snapshot_read set up. The interrupt and second-response deadlines stay as they are.
void cdrom_resync_deadlines_after_restore(void)
{
    if (s.reading && s.read_delay > 0) s.timing_next_due = now() + uint64_t(s.read_delay);
    else if (!s.reading) s.timing_next_due = 0;
    clear_lid();
}

}  // extern "C"
