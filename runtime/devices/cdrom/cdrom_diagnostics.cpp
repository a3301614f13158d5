// The controller's diagnostic rings and counters, the snapshot the debug
// readers take, and the host's loading queries built on them.
#include "runtime/devices/cdrom/cdrom_diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

namespace {

// The largest distance in video frames between two sectors of one burst. cdrom_load_in_progress
// uses the same distance, so a load counts as running for as long as its burst can still grow.
constexpr uint32_t BURST_GAP_FRAMES = 30;
constexpr uint64_t OVER_ONE_SECTOR = uint64_t(SECTOR_CYCLES_1X);

// The rings here share one scheme: the counter is the number of the next entry, and entry n lies
// in slot n modulo the ring size. Once a ring is full, the newest entry overwrites the oldest,
// while the counter keeps rising and tells a reader how much has been lost.
CdTraceEntry s_trace[CD_TRACE_ENTRIES];
uint64_t s_trace_seq;
CdCommandRecord s_commands[CD_COMMAND_ENTRIES];
uint64_t s_command_seq;
CdSectorRecord s_sectors[CD_SECTOR_ENTRIES];
uint64_t s_sector_seq;
CdTimingRecord s_timing[CD_TIMING_ENTRIES];
uint64_t s_timing_total;
CdReadBurst s_bursts[CD_BURST_ENTRIES];
uint64_t s_burst_count;

// The statistics window and the delays the controller scheduled in it.
uint64_t s_timing_reset_seq;
// Start of the statistics window. The timing records themselves stay in their ring when the window
// is reset.
uint64_t s_timing_reset_cycle;
uint64_t s_timing_stream_starts;
ProbeTotals s_probe[PROBE_KINDS];

// A steady clock, so a change to the system time cannot make a burst end before it began. The
// value is useful for differences, not as a time of day.
uint64_t wall_ms()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint8_t low(int v) { return uint8_t(v); }

}  // namespace

void trace_cdrom(uint8_t kind, uint32_t a, uint32_t b, uint8_t c)
{
    const uint64_t seq = s_trace_seq++;
    CdTraceEntry& e = s_trace[seq % CD_TRACE_ENTRIES];
    const uint64_t t = now();
    e.seq = seq;
    e.cycle = t;
    e.guest_ra = guest_ra();
    e.a = a;
    e.b = b;
    e.func_addr = guest_func_addr();
    e.store_pc = guest_store_pc();
    e.frame = host_frame();
    e.i_stat = i_stat();
    e.kind = kind;
    e.c = c;
    e.index_reg = s.index_reg;
    e.stat_reg = s.stat_reg;
    e.irq_enable = s.irq_enable;
    e.irq_flag = s.irq_flag;
    e.param_count = low(s.param_count);
    e.response_read = low(s.response_read);
    e.response_count = low(s.response_count);
    e.data_pending = s.data.pos < s.data.count;
    e.request_reg = s.request_reg;
    e.mode_reg = s.mode_reg;
    e.pending_cmd = s.pending.kind;
    e.pending_active = uint8_t(s.pending.active != 0);
    e.reading = uint8_t(s.reading != 0);
    e.read_cmd = s.read_cmd;
    e.data_pos = s.data.pos;
    e.data_size = s.data.count;
    // Zero stands both for no pending response and for one that is due now; pending_active tells
    // the two apart.
    e.pending_due_in = s.pending.active ? clamp_distance(s.pending.due, t) : 0;
    e.read_delay = s.read_delay;
}

// exec_command calls this after its handler, so the registers, the response and the pending slot
// show the result of the command, not the state it started from. The response is copied from the
// start of its FIFO, however much the game has already read.
void record_command_history(uint8_t kind, uint8_t command, const uint8_t* params, int count)
{
    const uint64_t seq = s_command_seq++;
    CdCommandRecord& r = s_commands[seq % CD_COMMAND_ENTRIES];
    // The slot still holds an old entry. Clearing it keeps that entry's longer parameter or
    // response bytes from showing behind the new ones.
    r = CdCommandRecord{};
    r.seq = seq;
    r.cycle = now();
    r.frame = host_frame();
    r.func_addr = guest_func_addr();
    r.store_pc = guest_store_pc();
    r.i_stat = i_stat();
    r.kind = kind;
    r.cmd = command;
    // Limited to the FIFO size, because the copy below takes its length from this field.
    r.param_count = uint8_t(std::clamp(count, 0, FIFO_BYTES));
    if (params) std::memcpy(r.params, params, r.param_count);
    r.stat_reg = s.stat_reg, r.request_reg = s.request_reg, r.irq_enable = s.irq_enable;
    r.irq_flag = s.irq_flag, r.mode_reg = s.mode_reg;
    r.seek_min = s.seek_min, r.seek_sec = s.seek_sec, r.seek_sect = s.seek_sect;
    r.read_min = low(s.read_min), r.read_sec = low(s.read_sec), r.read_sect = low(s.read_sect);
    r.read_cmd = s.read_cmd;
    r.reading = uint8_t(s.reading != 0);
    r.pending_cmd = s.pending.kind;
    r.pending_active = uint8_t(s.pending.active != 0);
    r.queued_cmd = s.queued.cmd;
    r.queued_active = uint8_t(s.queued.queued != 0);
    r.source_clock = uint8_t(models.source_clock);
    r.tape_cursor = clock_tape_cursor();
    r.clock_draws = clock_draws();
    r.response_count = uint8_t(std::clamp(s.response_count, 0, FIFO_BYTES));
    std::memcpy(r.response, s.response_fifo, r.response_count);
}

void record_sector_history(int32_t lba, int32_t size, uint8_t mode, uint8_t have_raw, const uint8_t* bytes,
                           uint64_t packed)
{
    const uint64_t seq = s_sector_seq++;
    CdSectorRecord& r = s_sectors[seq % CD_SECTOR_ENTRIES];
    r = CdSectorRecord{};
    r.seq = seq;
    r.lba = lba;
    r.size = size;
    r.frame = host_frame();
    r.mode = mode;
    r.have_raw = have_raw;
    // The details arrive as one byte each, lowest first. For packed = 0x0001000064030102 the raw
    // mode is 2, the file 1, the channel 3, the submode 0x64 and the coding 0; data_delivered is
    // 0, xa_audio_delivered 1 and the skip reason 0.
    r.raw_mode = uint8_t(packed);
    r.xa_file = uint8_t(packed >> 8);
    r.xa_channel = uint8_t(packed >> 16);
    r.xa_submode = uint8_t(packed >> 24);
    r.xa_coding = uint8_t(packed >> 32);
    r.data_delivered = uint8_t(packed >> 40);
    r.xa_audio_delivered = uint8_t(packed >> 48);
    r.skip_reason = uint8_t(packed >> 56);
    // At most the first 128 bytes of a sector are kept, and a negative size keeps none. A caller
    // that passes bytes must supply at least this many.
    r.kept = uint16_t(std::clamp(size, 0, 128));
    if (bytes) std::memcpy(r.head, bytes, r.kept);
}

// Finds a record by its number, or gives null when the number is negative, not yet used, or
// already overwritten. With T records written and a ring of N, the numbers T - N to T - 1 can
// still be found. Since a slot is reused later, code that follows a sector over time should keep
// the number and look it up again, not keep the pointer.
CdTimingRecord* timing_slot(int64_t seq)
{
    if (seq < 0 || uint64_t(seq) >= s_timing_total || s_timing_total - uint64_t(seq) > CD_TIMING_ENTRIES) return nullptr;
    CdTimingRecord& r = s_timing[uint64_t(seq) % CD_TIMING_ENTRIES];
    return r.seq == uint64_t(seq) ? &r : nullptr;
}

// Takes the next number and returns its cleared record for the caller to fill in. Until
// CD_TIMING_DATA is set in the flags, the statistics pass over the record.
CdTimingRecord& timing_open_record()
{
    const uint64_t seq = s_timing_total++;
    CdTimingRecord& r = s_timing[seq % CD_TIMING_ENTRIES];
    r = CdTimingRecord{};
    r.seq = seq;
    return r;
}

void probe_add(Probe p, int64_t cycles)
{
    ++s_probe[p].count;
    // A negative delay adds no cycles but still counts as one event.
    s_probe[p].cycles += uint64_t(std::max<int64_t>(cycles, 0));
    if (p == PROBE_READ_START) ++s_timing_stream_starts;
}

void burst_note_sector(int32_t rate, int32_t divisor)
{
    const uint32_t frame = host_frame();
    const uint64_t ms = wall_ms();
    CdReadBurst* b = s_burst_count ? &s_bursts[(s_burst_count - 1) % CD_BURST_ENTRIES] : nullptr;
    // Decides whether the sector belongs to the latest burst. If that burst last grew at frame
    // 100, a sector at frame 130 still joins it and one at frame 131 opens a new burst.
    if (b && b->last_frame + BURST_GAP_FRAMES >= frame) {
        ++b->sectors;
    } else {
        b = &s_bursts[s_burst_count++ % CD_BURST_ENTRIES];
        *b = CdReadBurst{};
        b->first_frame = frame;
        b->start_ms = ms;
        b->sectors = 1;
    }
    b->last_frame = frame;
    b->end_ms = ms;
    // Overwritten with each sector, so a burst reports the speed at its end, not at its start.
    b->rate = uint32_t(rate);
    b->divisor = uint32_t(divisor);
}

// Covers the trace, the commands and the sectors. Timing records, bursts and probe totals are left
// as they are.
void diagnostics_reset()
{
    cdrom_debug_clear_trace();
    cdrom_debug_clear_command_history();
    cdrom_debug_clear_sector_history();
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

// Hands out the live ring, not a copy, so its entries change as tracing goes on. The returned
// count is the number of entries since the last clear, from which a reader works out the newest
// slot and how many are filled.
uint64_t cdrom_debug_get_trace(const CdTraceEntry** out)
{
    if (out) *out = s_trace;
    return s_trace_seq;
}

uint64_t cdrom_debug_get_command_history(const CdCommandRecord** out)
{
    if (out) *out = s_commands;
    return s_command_seq;
}

uint64_t cdrom_debug_get_sector_history(const CdSectorRecord** out)
{
    if (out) *out = s_sectors;
    return s_sector_seq;
}

void cdrom_debug_clear_trace(void)
{
    std::memset(s_trace, 0, sizeof s_trace);
    // Numbering starts again at zero along with the empty ring. A reader that remembers the last
    // number it saw must allow for the count going down.
    s_trace_seq = 0;
}

void cdrom_debug_clear_command_history(void)
{
    std::memset(s_commands, 0, sizeof s_commands);
    s_command_seq = 0;
}

void cdrom_debug_clear_sector_history(void)
{
    std::memset(s_sectors, 0, sizeof s_sectors);
    s_sector_seq = 0;
}

void cdrom_debug_snapshot(CdromDebugSnapshot* out)
{
    if (!out) return;
    *out = CdromDebugSnapshot{};
    // Read once, so both distances below are measured from the same moment.
    const uint64_t t = now();
    CdromDebugSnapshot& o = *out;
    o.trace_seq = s_trace_seq;
    o.index_reg = s.index_reg, o.stat_reg = s.stat_reg, o.request_reg = s.request_reg;
    o.irq_enable = s.irq_enable, o.irq_flag = s.irq_flag, o.mode_reg = s.mode_reg;
    o.seek_min = s.seek_min, o.seek_sec = s.seek_sec, o.seek_sect = s.seek_sect;
    o.pending_cmd = s.pending.kind;
    o.queued_cmd = s.queued.cmd;
    o.queued_active = uint8_t(s.queued.queued != 0);
    o.queued_param_count = uint8_t(s.queued.count);
    o.disc_present = disc_present() ? 1 : 0;
    o.param_count = s.param_count, o.response_read = s.response_read, o.response_count = s.response_count;
    o.data_pos = s.data.pos;
    o.data_pending = s.data.pos < s.data.count;
    o.data_size = s.data.count;
    o.reading = s.reading;
    o.read_min = s.read_min, o.read_sec = s.read_sec, o.read_sect = s.read_sect;
    o.read_cmd = s.read_cmd;
    o.filter_file = s.filter_file, o.filter_channel = s.filter_channel, o.cd_muted = s.cd_muted;
    o.read_delay = s.read_delay;
    // A due time of zero means that no interrupt is waiting to be presented; there is no separate
    // flag for it.
    o.irq_present_in = s.irq_present_due ? clamp_distance(s.irq_present_due, t) : 0;
    o.pending_active = s.pending.active;
    o.pending_due_in = s.pending.active ? clamp_distance(s.pending.due, t) : 0;
    o.pending_phase = s.pending.phase;
    o.disc_speed_divisor = g_disc_speed_divisor;
    o.i_stat = i_stat();
    o.last_sector_lba = s.last_sector_lba, o.last_sector_size = s.last_sector_size;
    o.last_sector_frame = s.last_sector_frame;
    o.last_sector_mode = s.last_sector_mode, o.last_sector_have_raw = s.last_sector_have_raw;
    o.int1_pended = counters.int1_pended, o.int1_lost = counters.int1_lost;
    o.ring_starved = counters.ring_starved, o.ring_dropped = counters.ring_dropped;
    o.accel_consumer_waits = counters.accel_consumer_waits;
    o.accel_consumer_wait_cycles = counters.accel_consumer_wait_cycles;
    o.dataready_pended = s.pending_dataready;
}

int cdrom_debug_copy_last_sector(int32_t offset, int32_t length, uint8_t* dest, CdLastSectorInfo* info)
{
    // The description is filled in before the range checks, so a caller can pass no destination
    // and ask just for it, even though the function then returns 0.
    if (info) {
        *info = CdLastSectorInfo{};
        info->data_pending = s.data.pos < s.data.count;
        info->data_pos = s.data.pos;
        info->data_size = s.data.count;
        info->lba = s.last_sector_lba;
        info->size = s.last_sector_size;
        info->frame = s.last_sector_frame;
        info->mode = s.last_sector_mode;
        info->have_raw = s.last_sector_have_raw;
    }
    const int32_t size = std::min(s.last_sector_size, SECTOR_BYTES);
    if (!dest || size <= 0 || offset < 0 || offset >= size || length <= 0) return 0;
    // The copy stops at the end of the sector. With 2048 bytes held, an offset of 2000 and a
    // length of 100 copy 48 bytes, and that number is returned.
    const int32_t n = std::min(length, size - offset);
    std::memcpy(dest, s.last_sector_buffer + offset, size_t(n));
    return n;
}

uint64_t cdrom_timing_total(void) { return s_timing_total; }

int cdrom_timing_record(uint64_t seq, CdTimingRecord* out)
{
    if (!out || seq == UINT64_MAX) return 0;
    const CdTimingRecord* r = timing_slot(int64_t(seq));
    if (!r) return 0;
    *out = *r;
    return 1;
}

void cdrom_timing_reset(void)
{
    // Resetting moves the start of the window to the present and erases nothing, so
    // cdrom_timing_record still finds the older records.
    s_timing_reset_seq = s_timing_total;
    s_timing_reset_cycle = now();
    s_timing_stream_starts = 0;
    for (ProbeTotals& p : s_probe) p = ProbeTotals{};
}

// Writes JSON members without the surrounding braces, which the caller has to add. A buffer that
// is too small receives a cut but terminated text, so the size must allow for the whole list.
void cdrom_timing_stats_json(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return;
    const uint64_t records = s_timing_total - s_timing_reset_seq;
    const uint64_t dropped = records >= CD_TIMING_ENTRIES ? records - CD_TIMING_ENTRIES : 0;
    // Begins at the window or at the oldest record still in the ring, whichever is later. With the
    // window at 100 and 50 more records since then than the ring holds, records is the ring size
    // plus 50, dropped is 50 and first is 150.
    const uint64_t first = std::max(s_timing_reset_seq, s_timing_total > CD_TIMING_ENTRIES
                                                            ? s_timing_total - CD_TIMING_ENTRIES
                                                            : uint64_t(0));
    uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[4] = {};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, over = 0;
    uint64_t pended = 0, lost = 0, refills = 0, earliest = UINT64_MAX, latest = 0;
    for (uint64_t seq = first; seq < s_timing_total; ++seq) {
        const CdTimingRecord& r = s_timing[seq % CD_TIMING_ENTRIES];
        if (r.seq != seq || !(r.flags & CD_TIMING_DATA)) continue;
        ++data;
        // The unsigned difference is read as signed, so a sector that starts before its time comes
        // out negative: a start of 990 against a schedule of 1000 gives -10 and counts as early.
        const int64_t d = int64_t(r.start - r.scheduled);
        if (d < 0) {
            ++early;
        } else if (d == 0) {
            ++exact;
        } else {
            ++late;
            late_sum += uint64_t(d);
            late_max = std::max(late_max, uint64_t(d));
            // The upper limits belong to the lower bin: 64 cycles late falls in bin 0, 65 and 1024
            // in bin 1, 5000 in bin 2 and 5001 in bin 3. In the output the exact count stands in
            // front of these four as the first of five values.
            ++bins[d <= 64 ? 0 : d <= 1024 ? 1 : d <= 5000 ? 2 : 3];
        }
        if (r.flags & CD_TIMING_ARMED) {
            const uint64_t a = r.armed - r.start;
            ++armed, arm_sum += a, arm_max = std::max(arm_max, a);
        }
        if (r.flags & CD_TIMING_EXPOSED) {
            const uint64_t e = r.exposed - r.start;
            ++exposed, exp_sum += e, exp_max = std::max(exp_max, e);
            if (e > OVER_ONE_SECTOR) ++over;
        }
        pended += (r.flags & CD_TIMING_PENDED) != 0;
        lost += (r.flags & CD_TIMING_LOST) != 0;
        refills += (r.flags & CD_TIMING_DMA_REFILL) != 0;
        earliest = std::min(earliest, r.scheduled);
        latest = std::max(latest, r.start);
    }
    // From the earliest scheduled time to the latest actual start. Without a data record, earliest
    // keeps its starting value and the span is 0.
    const uint64_t span = (earliest == UINT64_MAX || latest < earliest) ? 0 : latest - earliest;
    uint64_t latency = 0;
    // Adds up the delays as they were scheduled. A response cancelled by a later command is still
    // included, which makes the sum an upper figure for the time spent waiting.
    for (const ProbeTotals& p : s_probe) latency += p.cycles;
    const auto avg = [](uint64_t sum, uint64_t n) { return n ? sum / n : 0; };
    std::snprintf(
        buffer, size_t(size),
        "\"stream_starts\":%" PRIu64 ",\"records\":%" PRIu64 ",\"dropped\":%" PRIu64 ",\"data_sectors\":%" PRIu64
        ",\"schedule_exact\":%" PRIu64 ",\"schedule_early\":%" PRIu64 ",\"schedule_late\":%" PRIu64
        ",\"late_cycles_avg\":%" PRIu64 ",\"late_cycles_max\":%" PRIu64 ",\"late_bins\":[%" PRIu64 ",%" PRIu64
        ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 "],\"irq_armed\":%" PRIu64 ",\"arm_delay_avg\":%" PRIu64
        ",\"arm_delay_max\":%" PRIu64 ",\"intc_exposed\":%" PRIu64 ",\"exposure_delay_avg\":%" PRIu64
        ",\"exposure_delay_max\":%" PRIu64 ",\"exposure_over_1x_sector\":%" PRIu64 ",\"pended\":%" PRIu64
        ",\"lost\":%" PRIu64 ",\"dma_refills\":%" PRIu64 ",\"data_span_cycles\":%" PRIu64
        ",\"window_cycles\":%" PRIu64 ",\"read_start_count\":%" PRIu64 ",\"read_start_cycles\":%" PRIu64
        ",\"pause_count\":%" PRIu64 ",\"pause_cycles\":%" PRIu64 ",\"seek_count\":%" PRIu64
        ",\"seek_cycles\":%" PRIu64 ",\"motor_count\":%" PRIu64 ",\"motor_cycles\":%" PRIu64
        ",\"stop_count\":%" PRIu64 ",\"stop_cycles\":%" PRIu64 ",\"latency_upper_cycles\":%" PRIu64,
        s_timing_stream_starts, records, dropped, data, exact, early, late, avg(late_sum, late), late_max, exact,
        bins[0], bins[1], bins[2], bins[3], armed, avg(arm_sum, armed), arm_max, exposed, avg(exp_sum, exposed),
        exp_max, over, pended, lost, refills, span, now() - s_timing_reset_cycle, s_probe[PROBE_READ_START].count,
        s_probe[PROBE_READ_START].cycles, s_probe[PROBE_PAUSE].count, s_probe[PROBE_PAUSE].cycles,
        s_probe[PROBE_SEEK].count, s_probe[PROBE_SEEK].cycles, s_probe[PROBE_MOTOR].count,
        s_probe[PROBE_MOTOR].cycles, s_probe[PROBE_STOP].count, s_probe[PROBE_STOP].cycles, latency);
}

int32_t cdrom_get_bursts(CdReadBurst* out, int32_t count)
{
    if (!out || count <= 0) return 0;
    const uint64_t held = std::min<uint64_t>(s_burst_count, CD_BURST_ENTRIES);
    const int32_t n = int32_t(std::min<uint64_t>(uint64_t(count), held));
    // Newest first: out[0] is the latest burst, which may still be growing. Asking for 10 when 3
    // are held fills three entries and returns 3.
    for (int32_t i = 0; i < n; ++i) out[i] = s_bursts[(s_burst_count - 1 - uint64_t(i)) % CD_BURST_ENTRIES];
    return n;
}

uint64_t cdrom_get_burst_total(void) { return s_burst_count; }

void cdrom_silent_read_stats(uint64_t* stream_starts, uint64_t* silent_reads, uint64_t* longest_run)
{
    if (stream_starts) *stream_starts = counters.stream_starts;
    if (silent_reads) *silent_reads = counters.silent_reads;
    if (longest_run) *longest_run = counters.silent_run_max;
}

uint64_t cdrom_get_dataready_fires(void) { return counters.dataready_fires; }

// XA streaming is ruled out first, because it is playback that also keeps the drive reading. After
// a read stops, the answer stays 1 for BURST_GAP_FRAMES after the last sector, which bridges the
// short pauses between the files of one load.
int32_t cdrom_load_in_progress(void)
{
    if (xa_streaming()) return 0;
    if (s.reading) return 1;
    if (s_burst_count == 0) return 0;
    const CdReadBurst& b = s_bursts[(s_burst_count - 1) % CD_BURST_ENTRIES];
    return b.last_frame + BURST_GAP_FRAMES >= host_frame() ? 1 : 0;
}

// Looks at this moment alone, without the grace period of cdrom_load_in_progress. It is stricter
// than cdrom_data_read_active: a read with the XA-ADPCM mode bit set, or one during CD-DA
// playback, does not count.
int32_t cdrom_data_load_read_now(void)
{
    return s.reading && !xa_streaming() && !(s.mode_reg & mode::XA_ADPCM) && !s.cdda_playing ? 1 : 0;
}

int32_t cdrom_xa_mode_enabled(void) { return (s.mode_reg & mode::XA_ADPCM) ? 1 : 0; }

int32_t cdrom_data_read_active(void) { return s.reading && !xa_streaming() ? 1 : 0; }

}  // extern "C"
