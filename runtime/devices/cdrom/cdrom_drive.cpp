// Drive mechanics over time: the scheduler's pair (cycles to the next event,
// advance), second responses and pended data-ready interrupts, the read
// stream at the drive's pace, and CD-DA playback into the CD audio input.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

namespace {

// Bounds the sectors one cdda_step call may play; what is still owed after 16 of them is dropped
// there.
constexpr int CDDA_SECTORS_PER_STEP = 16;
constexpr int32_t SEEK_MIN = 20000;
constexpr int32_t SPIN_UP = 33868800;
constexpr int32_t SEEK_LONG = 10160640;
constexpr int32_t LONG_SEEK_SECTORS = 2250;
constexpr int32_t PAUSED_SEEK_1X = 2475904, PAUSED_SEEK_2X = 1237952;
constexpr int32_t SHORT_HOP_1X = 1806336, SHORT_HOP_2X = 903168;

// The guest has not taken the previous sector.
bool consumer_behind() { return s.pending_dataready || (s.irq_flag != 0 && !dma_transfer_running()); }

// A data read may run faster than the native pace.
bool accelerable_read()
{
    return !xa_streaming() && !(s.mode_reg & (mode::XA_ADPCM | mode::XA_FILTER));
}

// Must run before start_read_stream moves the read position and clears setloc_pending, since it
// needs both. With the motor on, going from sector 1,000 to 4,000 costs 3,000 * 1568 / 15 =
// 313,600 cycles plus 10,160,640 for a long seek. A move of 100 sectors gives 10,453 and is raised
// to 20,000.
int32_t implicit_read_seek_cycles()
{
    if (!s.setloc_pending) return 0;
    const bool motor = (s.stat_reg & stat::MOTOR) != 0;
    // With the motor stopped the distance counts from sector 0, as it does for a negative read
    // position.
    const int64_t p = motor ? std::max(read_lba(), 0) : 0;
    const int64_t d = std::abs(int64_t(s.setloc_lba) - p);
    const bool single = !(s.mode_reg & mode::DOUBLE_SPEED);
    int64_t t = std::max<int64_t>(SEEK_MIN, d * 1568 / 15);
    if (!motor) t += SPIN_UP;
    // At most one of these extras applies, and distance is tested first: a long seek out of a
    // pause pays the long-seek cost alone.
    if (d >= LONG_SEEK_SECTORS) t += SEEK_LONG;
    else if (s.source_seek_paused) t += single ? PAUSED_SEEK_1X : PAUSED_SEEK_2X;
    else if (models.drive && d >= 3 && d <= 11) t += single ? SHORT_HOP_1X : SHORT_HOP_2X;
    t = std::min<int64_t>(t, MAX_DISTANCE);
    return xa_streaming() ? int32_t(t) : accelerate(int32_t(t));
}

bool bisect_log_on()
{
    static const bool on = [] {
        const char* v = std::getenv("PSX_RB_CD_BISECT");
        return v && v[0] != '0';
    }();
    return on;
}

// The pended data-ready of a sector that came while the guest was busy.
void deliver_pended_dataready()
{
    if (s.pending_present_due) {
        if (now() < s.pending_present_due) return;
        s.pending_present_due = 0;
    }
    // Going on while a flag is set would overwrite an interrupt the guest has not acknowledged, so
    // the sector waits for a later call.
    if (!s.pending_dataready || s.irq_flag != 0) return;
    s.pending_dataready = 0;
    respond(&s.pending_dataready_stat, 1);
    // The slot and the status byte were noted when the sector arrived; ring_write may have moved
    // on since.
    s.ring_read = s.pending_dataready_slot;
    if (s.data.pos >= s.data.count) load_data_fifo(false);
    set_irq(irq::DATA_READY);
    if (CdTimingRecord* r = timing_slot(s.timing_pending_seq)) {
        r->flags |= CD_TIMING_ARMED;
        r->armed = now();
        s.timing_irq_seq = s.timing_pending_seq;
    }
    s.timing_pending_seq = -1;
    present_cdrom_irq();
    ++counters.dataready_fires;
}

void read_step(uint32_t cycles)
{
    if (consumer_behind() && accelerable_read() && g_disc_speed_divisor != 1 &&
        !(s.mode_reg & mode::WHOLE_SECTOR)) {
        // Holds an accelerated read while the guest is behind, by leaving read_delay untouched.
        // The hold lasts at most about one native sector time per sector: with 200,000 cycles per
        // sector and steps of 50,000, four steps are held and the fifth counts down again, so the
        // drive is not stalled for good by a guest that never catches up.
        if (s.accel_block_accum < native_sector_cycles()) {
            s.accel_block_accum += int32_t(cycles);
            ++counters.accel_consumer_waits;
            counters.accel_consumer_wait_cycles += cycles;
            return;
        }
    }
    if (cycles) s.read_delay -= int32_t(cycles);
    if (s.read_delay > 0) return;

    // Clears bits 5 and 6 first, so the seeking state that start_read_stream may have set ends
    // with the first sector.
    s.stat_reg = uint8_t((s.stat_reg & 0x9F) | stat::READING);
    s.source_seek_paused = 0;
    const int64_t seq = cd_timing_begin_sector(read_lba());
    CdTimingRecord* rec = timing_slot(seq);
    if (s.irq_flag == 0) {
        if (s.data.pos < s.data.count) trace_cdrom(0x4F, uint32_t(s.data.count - s.data.pos), 0, 0);
        if (deliver_read_sector_with_raw(nullptr, seq) && rec) rec->flags |= CD_TIMING_DATA;
    } else if (dma_transfer_running()) {
        const int delivered = read_sector_at_with_raw(s.read_min, s.read_sec, s.read_sect, nullptr);
        advance_msf();
        if (delivered) {
            // The new sector becomes the current one without a response or interrupt, because the
            // guest is still busy with the earlier one. The FIFO is reloaded only once it is
            // drained, or unread bytes would be replaced.
            s.ring_read = s.ring_write;
            if ((s.request_reg & request::WANT_DATA) && s.data.pos >= s.data.count) load_data_fifo(false);
            if (rec) rec->flags |= CD_TIMING_DATA | CD_TIMING_DMA_REFILL;
        }
    } else {
        const int delivered = read_sector_at_with_raw(s.read_min, s.read_sec, s.read_sect, nullptr);
        advance_msf();
        if (delivered) {
            if (rec) rec->flags |= CD_TIMING_DATA | CD_TIMING_PENDED;
            // One sector at most can be pended, so a newer one replaces it. The older record must
            // be marked before timing_pending_seq is overwritten below, or the loss would be
            // booked on the wrong sector.
            if (s.pending_dataready) {
                ++counters.int1_lost;
                trace_cdrom(0x50, uint32_t(s.last_sector_lba), 0, 0);
                if (CdTimingRecord* older = timing_slot(s.timing_pending_seq)) older->flags |= CD_TIMING_LOST;
            }
            s.pending_dataready = 1;
            s.pending_dataready_stat = s.stat_reg;
            s.pending_dataready_slot = s.ring_write;
            s.timing_pending_seq = seq;
            ++counters.int1_pended;
        }
    }
    // A stream stopped inside the delivery (auto-pause at an XA end of file) keeps no schedule.
    if (!s.reading) return;
    s.accel_block_accum = 0;
    const int32_t d = sector_delay_cycles();
    // Adding keeps the overshoot, so the average pace holds: a delay of 10,000 minus a step of
    // 33,868 leaves -23,868, and a sector time of 200,000 then gives 176,132. If the overshoot is
    // a whole sector or more, the schedule restarts from now instead of catching up.
    s.read_delay += d;
    if (s.read_delay <= 0) s.read_delay = d;
    s.timing_next_due = now() + uint64_t(s.read_delay);
}

void cdda_report(const int16_t* frames)
{
    // Absolute disc time runs 150 sectors ahead of the sector number. Reports fall on frames 0,
    // 10, 20 and so on, even tens giving absolute time and odd tens time within the track, marked
    // by bit 7 of the seconds. Sector 4,360 is absolute 4,510, frame 10; in a track starting at
    // 4,000 it is 360 sectors in, sent as 0x00, 0x84, 0x60.
    const int32_t a = s.cdda_lba < -150 ? 0 : s.cdda_lba + 150;
    const int frame = a % 75;
    if (!(s.mode_reg & mode::REPORT) || s.irq_flag != 0 || frame % 10 != 0) return;
    int peak = 0;
    for (int i = 0; i < CDDA_FRAMES; ++i) peak = std::max(peak, std::abs(int(frames[2 * i])));
    // The magnitude of -32,768 is 32,768, which would spill into bit 15 of the two peak bytes.
    peak = std::min(peak, 0x7FFF);
    const int32_t start = int32_t(iso_cdda_track_start_lba(disc, s.cdda_track));
    uint8_t r[8] = {s.stat_reg, to_bcd(s.cdda_track), uint8_t(s.cdda_lba >= start ? 1 : 0)};
    if ((frame / 10) & 1) {
        // Before the track's start the index is 0 and the distance counts down towards it, hence
        // the absolute value.
        const int32_t d = std::abs(s.cdda_lba - start);
        r[3] = to_bcd(d / 4500), r[4] = uint8_t(to_bcd((d / 75) % 60) | 0x80), r[5] = to_bcd(d % 75);
    } else {
        r[3] = to_bcd(a / 4500), r[4] = to_bcd((a / 75) % 60), r[5] = to_bcd(frame);
    }
    r[6] = uint8_t(peak), r[7] = uint8_t(peak >> 8);
    respond(r, 8);
    set_irq(irq::DATA_READY);
    present_cdrom_irq();
}

// Whether playback goes on at cdda_lba, moving into the next audio track when allowed.
bool cdda_continues()
{
    const int tracks = iso_cdda_track_count(disc);
    if (s.cdda_track < tracks) {
        // A track ends where the next one's pregap begins. A boundary of 0 gives no limit to
        // compare with and goes straight to the test for moving on.
        const uint32_t next = iso_cdda_track_pregap_lba(disc, s.cdda_track + 1);
        if (next != 0 && uint32_t(s.cdda_lba) < next) return true;
    } else if (uint32_t(s.cdda_lba) < iso_cdda_sector_count(disc)) {
        return true;
    }
    // cdda_lba stays as it is, so the pregap of the next track is played too. Auto-pause or a data
    // track ends playback here.
    if (!(s.mode_reg & mode::AUTO_PAUSE) && s.cdda_track < tracks && iso_cdda_track_is_audio(disc, s.cdda_track + 1)) {
        ++s.cdda_track;
        return true;
    }
    return false;
}

void cdda_step(uint32_t cycles)
{
    s.cdda_delay -= int32_t(cycles);
    if (s.cdda_delay > 0) return;
    uint8_t raw[RAW_BYTES];
    int16_t frames[CDDA_FRAMES * 2];
    for (int n = 0; n < CDDA_SECTORS_PER_STEP && s.cdda_playing && s.cdda_delay <= 0; ++n) {
        if (iso_read_cdda_sector(disc, uint32_t(s.cdda_lba), raw, RAW_BYTES)) {
            std::memcpy(frames, raw, RAW_BYTES);
        } else {
            std::memset(frames, 0, sizeof frames);
            complain(UNREADABLE, "audio sector %d could not be read from the disc image: it plays as silence",
                     s.cdda_lba);
        }
        // Runs before muting and volume, so the reported peak is that of the disc's own audio.
        cdda_report(frames);
        if (s.cd_muted) std::memset(frames, 0, sizeof frames);
        apply_volume(frames, CDDA_FRAMES);
        audio::push(frames, CDDA_FRAMES);
        ++s.cdda_sectors_played;
        trace_cdrom(0x64, uint32_t(s.cdda_lba), uint32_t(s.cdda_track), 0);
        ++s.cdda_lba;
        s.cdda_delay += SECTOR_CYCLES_1X;
        if (!cdda_continues()) {
            s.cdda_playing = 0;
            s.cdda_track = 0;
            s.cdda_delay = 0;
            s.stat_reg &= uint8_t(~stat::PLAYING);
            // The end is first only marked: if a report has just set the interrupt flag, the
            // delivery call does nothing and cdrom_advance tries again later.
            s.cdda_data_end_pending = 1;
            deliver_cdda_data_end();
        }
    }
    if (s.cdda_playing && s.cdda_delay <= 0) s.cdda_delay = SECTOR_CYCLES_1X;
}

// Sets the response and flag but does not touch the interrupt line; that is left to the caller.
// Call it only while irq_flag is clear.
void post_data_end()
{
    respond(&s.stat_reg, 1);
    set_irq(irq::DATA_END);
}

}  // namespace

int32_t sector_delay_cycles()
{
    const int32_t d = native_sector_cycles();
    if (!accelerable_read()) return d;
    return accelerate(d);
}

// The position is held in plain binary, 75 sectors to a second: 0:59:74 is followed by 1:00:00.
void advance_msf()
{
    if (++s.read_sect > 74) {
        s.read_sect = 0;
        if (++s.read_sec > 59) {
            s.read_sec = 0;
            ++s.read_min;
        }
    }
}

int64_t cd_timing_begin_sector(int32_t lba)
{
    CdTimingRecord& r = timing_open_record();
    const uint64_t t = now();
    r.scheduled = s.timing_next_due ? s.timing_next_due : t;
    r.start = t;
    r.frame = host_frame();
    r.lba = lba;
    return int64_t(r.seq);
}

int deliver_read_sector_with_raw(const uint8_t* raw, int64_t timing_seq)
{
    const int delivered = read_sector_at_with_raw(s.read_min, s.read_sec, s.read_sect, raw);
    advance_msf();
    // The end of an XA file takes the place of this sector's data-ready, as one interrupt can be
    // posted at a time. The result is still 1, because the guest was given a response.
    if (s.xa_data_end_pending) {
        s.xa_data_end_pending = 0;
        post_data_end();
        return 1;
    }
    if (!delivered) return 0;
    respond(&s.stat_reg, 1);
    s.ring_read = s.ring_write;
    if ((s.request_reg & request::WANT_DATA) && s.data.pos >= s.data.count) load_data_fifo(false);
    set_irq(irq::DATA_READY);
    if (CdTimingRecord* r = timing_slot(timing_seq)) {
        r->flags |= CD_TIMING_ARMED;
        r->armed = now();
        s.timing_irq_seq = timing_seq;
    }
    fire_cdrom_irq();
    ++counters.dataready_fires;
    return 1;
}

void start_read_stream(uint8_t command)
{
    const int32_t seek = implicit_read_seek_cycles();
    s.last_sector_have_raw = HAVE_RAW_NONE;
    close_stream_accounting();
    s.stream_open_seq = int64_t(cdrom_timing_total());
    ++counters.stream_starts;

    s.read_has_sector = 0;
    s.cdda_playing = s.cdda_track = s.cdda_delay = s.cdda_data_end_pending = 0;
    s.stat_reg &= uint8_t(~stat::PLAYING);
    clear_sector_buffer();
    s.pending_dataready = 0;
    s.pending_present_due = 0;
    if (s.mode_reg & mode::XA_ADPCM) {
        reset_xa_decoder();
        audio::reset();
    }
    // A Setloc target is used up by one read. A further read command without a new Setloc goes on
    // from the current position and pays no seek.
    if (s.setloc_pending) s.read_min = s.seek_min, s.read_sec = s.seek_sec, s.read_sect = s.seek_sect;
    s.setloc_pending = 0;
    s.read_cmd = command;

    // The first sector takes two sector times. The seek has already been accelerated where that is
    // allowed, so only this part is scaled here; scaling the sum would shorten the seek twice.
    int32_t first = 2 * native_sector_cycles();
    if (accelerable_read()) first = accelerate(first);
    s.read_delay = int32_t(std::min<int64_t>(int64_t(first) + seek, MAX_DISTANCE));
    probe_add(PROBE_READ_START, s.read_delay);
    s.timing_next_due = now() + uint64_t(s.read_delay);
    s.reading = 1;
    s.source_seek_paused = 0;
    s.stat_reg = uint8_t((s.stat_reg & 0x1D) | (seek > 0 ? stat::SEEKING : stat::READING) | stat::MOTOR);
    event_record_aux(9, 18, uint32_t(s.read_delay));

    if (bisect_log_on()) {
        std::fprintf(stderr,
                     "lumivane: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                     "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                     (unsigned long long)now(), cycles_since_vblank(), s.read_delay, s.mode_reg,
                     g_disc_speed_divisor, command, read_lba(), s.read_min, s.read_sec, s.read_sect, s.irq_flag,
                     clamp_distance(s.irq_present_due, now()));
    }
}

void deliver_cdda_data_end()
{
    if (!s.cdda_data_end_pending || s.irq_flag != 0) return;
    s.cdda_data_end_pending = 0;
    post_data_end();
    fire_cdrom_irq();
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

uint32_t cdrom_cycles_to_irq(uint32_t mask)
{
    if (!(mask & 0x04)) return NO_EVENT;
    const uint64_t t = now();
    uint32_t r = NO_EVENT;
    auto offer = [&](uint64_t due) { r = std::min(r, uint32_t(clamp_distance(due, t))); };
    // An interrupt already on the line is no event; one held back by the exception probe is due later.
    if ((s.irq_flag & s.irq_enable & irq::TYPE) && !s.intc_request_latched) {
        uint64_t due = s.irq_present_due;
        if (due <= t && exception_probe && exception_probe()) due += EXCEPTION_HOLD_MAX;
        offer(due);
    }
    if (s.pending.active) {
        if (s.pending.due <= t) {
            // A due command behind an unacknowledged interrupt is left out: it cannot proceed
            // until the guest acts, and a distance of 0 would offer the scheduler an event that
            // does nothing.
            if (s.irq_flag == 0) r = 0;
        } else {
            offer(s.pending.due);
        }
    }
    if (s.pending_present_due) offer(s.pending_present_due);
    if (s.reading && s.read_delay > 0 && uint32_t(s.read_delay) < r) r = uint32_t(s.read_delay);
    return r;
}

// The order matters. A pended sector is offered to the guest before read_step can bring in a newer
// one and count it as lost. The closing present_cdrom_irq covers flags set during this step, such
// as the data end just above it, which waits here while the guest still holds an earlier
// interrupt.
void cdrom_advance(uint32_t cycles)
{
    present_cdrom_irq();
    process_pending();
    run_queued_command();
    deliver_pended_dataready();
    if (s.reading) read_step(cycles);
    if (s.cdda_playing) cdda_step(cycles);
    deliver_cdda_data_end();
    if (s.xa_data_end_pending && s.irq_flag == 0) {
        s.xa_data_end_pending = 0;
        post_data_end();
    }
    present_cdrom_irq();
}

void cdrom_tick(void) { cdrom_advance(33868); }

}  // extern "C"
