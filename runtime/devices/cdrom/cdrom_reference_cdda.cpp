// The reference CD-audio model: MotorOn, Stop, Setmode and Play as the
// reference core answers them, and playback that follows the subchannel Q,
// reports on each new tens digit of the frame, and plays its audio two
// sectors behind the head.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

namespace {

// At 33868800 cycles a second, MotorOn takes a tenth of a second and stopping a spinning disc
// about a millisecond.
constexpr int32_t MOTOR_ON_CYCLES = 3386880;
constexpr int32_t STOP_SPINNING_CYCLES = 33868;
constexpr int32_t STOP_IDLE_CYCLES = 5000;
constexpr int MAX_SECTORS_PER_STEP = 64;
constexpr int SILENT_START_SECTORS = 2;
constexpr uint8_t LEAD_OUT_TRACK = 0xAA;
constexpr uint8_t Q_DATA_TRACK = 0x40;
constexpr uint8_t NO_TENS = 0xFF;

// Ends the run: the model met a situation the reference core was not measured in.
[[noreturn]] void unqualified() { halt(2, ""); }

bool mode1_q(const uint8_t* q) { return (q[0] & 0x0F) == 1; }

// The kept Q outlives its sector: it stands in for later sectors without a usable Q and answers
// GetlocP.
void keep_q(const uint8_t* q)
{
    std::memcpy(s.last_valid_subq, q, sizeof s.last_valid_subq);
    s.last_valid_subq_available = 1;
    s.cdda_ref.q_valid = 1;
}

// There is one slot, so a new response replaces one still waiting. It is presented at once if
// possible, otherwise by a later source_cdda_present.
void stage(const uint8_t* bytes, int count, uint8_t type)
{
    std::memcpy(s.cdda_ref.staged, bytes, size_t(count));
    s.cdda_ref.staged_count = count;
    s.cdda_ref.staged_type = type;
    source_cdda_present();
}

void clear_stage()
{
    std::memset(s.cdda_ref.staged, 0, sizeof s.cdda_ref.staged);
    s.cdda_ref.staged_type = 0;
    s.cdda_ref.staged_count = 0;
}

// Sends a report when the tens digit of the disc frame changes. An odd digit gives track time,
// marked by 0x80 in the seconds, and an even one disc time: frame 0x30 has digit 3 and gives track
// time.
void report(const uint8_t* raw, const uint8_t* q)
{
    const uint8_t tens = q[9] >> 4;
    if (tens == s.cdda_ref.last_tens) return;
    s.cdda_ref.last_tens = tens;
    // The peak covers one channel per report, chosen by the lowest bit of the disc second, so the
    // channels alternate every second.
    const int channel = (q[8] & 1) ? 1 : 0;
    int peak = 0;
    for (int i = 0; i < CDDA_FRAMES; ++i) {
        const int16_t v = int16_t(raw[4 * i + 2 * channel] | raw[4 * i + 2 * channel + 1] << 8);
        peak = std::max(peak, std::abs(int(v)));
    }
    // A sample of -32768 has the magnitude 32768, which would spill into the bit that marks the
    // channel.
    peak = std::min(peak, 0x7FFF);
    uint8_t r[8] = {s.stat_reg, q[1], q[2]};
    if (tens & 1) r[3] = q[3], r[4] = uint8_t(q[4] | 0x80), r[5] = q[5];
    else r[3] = q[7], r[4] = q[8], r[5] = q[9];
    r[6] = uint8_t(peak);
    r[7] = uint8_t((peak >> 8) | (channel ? 0x80 : 0));
    stage(r, 8, irq::DATA_READY);
}

// Audio lags the head by two sectors: the sector stored two steps ago is played.
void play_audio(const uint8_t* raw)
{
    SourceCdda& c = s.cdda_ref;
    if (c.startup < SILENT_START_SECTORS) {
        // The first two sectors only fill the buffers. After that the slot about to be overwritten
        // holds the sector from two steps ago.
        ++c.startup;
    } else if (!(s.last_valid_subq[0] & Q_DATA_TRACK)) {
        int16_t frames[CDDA_FRAMES * 2];
        std::memcpy(frames, c.buffers[c.buffer_index], sizeof frames);
        if (s.cd_muted) std::memset(frames, 0, sizeof frames);
        apply_volume(frames, CDDA_FRAMES);
        audio::push(frames, CDDA_FRAMES);
    }
    std::memcpy(c.buffers[c.buffer_index], raw, RAW_BYTES);
    c.buffer_index ^= 1;
}

// At the lead-out the response shows playing already cleared; on an auto-pause it shows the status
// from before the stop.
void stop_playback(bool lead_out)
{
    const uint8_t before = s.stat_reg;
    s.cdda_playing = 0;
    s.cdda_delay = 0;
    s.source_seek_paused = 1;
    s.cdda_ref.buffer_index = 0;
    s.cdda_ref.played = 0;
    s.cdda_ref.startup = 0;
    s.stat_reg &= uint8_t(~stat::PLAYING);
    const uint8_t r = lead_out ? s.stat_reg : before;
    stage(&r, 1, irq::DATA_END);
}

// The current position for a Play: the head, the playing position or the read position.
int32_t play_origin()
{
    if (models.drive && s.head.valid) return s.head.lba;
    if (s.cdda_playing) return std::max(s.cdda_lba, 0);
    return std::max(read_lba(), 0);
}

}  // namespace

// Keeps the first usable position found while stepping through the disc; from 100 with step -1 and
// count 16 it tries 100 down to 85. If none is found, the earlier Q stays.
void source_cdda_find_q(int32_t from, int32_t step, int count)
{
    if (!disc) return;
    for (int i = 0; i < count; ++i) {
        const int32_t lba = from + step * i;
        if (lba < 0) continue;
        uint8_t q[12];
        int valid = 0;
        if (iso_read_cdda_subq(disc, uint32_t(lba), q, sizeof q, &valid) && valid && mode1_q(q)) {
            keep_q(q);
            return;
        }
    }
}

// Leaves the kept Q alone, so GetlocP can still answer after a Pause.
void source_cdda_clear_play()
{
    s.cdda_ref.seeking = 0;
    s.cdda_ref.played = 0;
    s.cdda_ref.startup = 0;
    s.cdda_ref.buffer_index = 0;
}

// A staged response waits until the last interrupt is acknowledged and the pause after it is over.
// The slot is emptied before the interrupt fires.
void source_cdda_present()
{
    if (!s.cdda_ref.staged_type || s.irq_flag != 0 || !source_ready()) return;
    respond(s.cdda_ref.staged, s.cdda_ref.staged_count);
    set_irq(uint8_t(s.cdda_ref.staged_type));
    clear_stage();
    fire_cdrom_irq();
}

// Gives the earlier of the next sector and the staged response, or 0 for neither. While an
// interrupt is unacknowledged, the staged response sets no time of its own.
uint64_t source_cdda_event()
{
    if (!models.source_cdda) return 0;
    uint64_t due = 0;
    if (s.cdda_playing) due = now() + uint64_t(std::max(s.cdda_delay, 0));
    if (s.cdda_ref.staged_type && s.irq_flag == 0) {
        const uint64_t ready = std::max(s.clock.ready_due, now());
        due = due ? std::min(due, ready) : ready;
    }
    return due;
}

void source_cdda_motor_on()
{
    if (s.stat_reg & stat::MOTOR) {
        const uint8_t r[2] = {uint8_t(s.stat_reg | stat::ERROR), reason::MOTOR_ON};
        respond(r, 2);
        set_irq(irq::ERROR);
        return;
    }
    // Answered before the motor bit is set, so the first response still shows the motor off.
    respond_stat(irq::ACKNOWLEDGE);
    s.stat_reg |= stat::MOTOR;
    s.source_seek_paused = 0;
    audio::reset();
    clear_stage();
    schedule_pending(cmd::MOTOR_ON, MOTOR_ON_CYCLES);
}

void source_cdda_stop()
{
    const uint8_t before = s.stat_reg;
    stop_read_stream();
    stop_cdda_playback();
    s.source_seek_paused = 0;
    reset_xa_decoder();
    audio::reset();
    s.stat_reg &= 0x1F;
    respond(&before, 1);
    set_irq(irq::ACKNOWLEDGE);
    s.stat_reg &= 0xFD;
    // The delay depends on the motor state before the command, because the bit has just been
    // cleared.
    schedule_pending(cmd::STOP, (before & stat::MOTOR) ? STOP_SPINNING_CYCLES : STOP_IDLE_CYCLES);
}

bool source_cdda_setmode()
{
    // Takes over Setmode only during playback; false leaves the command to the caller.
    if (!models.source_cdda || !s.cdda_playing || s.param_count < 1) return false;
    if (s.param_fifo[0] & mode::DOUBLE_SPEED) halt(2, "[CDROM] Source CDDA double speed unqualified\n");
    s.mode_reg = s.param_fifo[0];
    respond_stat(irq::ACKNOWLEDGE);
    return true;
}

void source_cdda_play()
{
    if (!disc_present()) {
        const uint8_t r = uint8_t(s.stat_reg | stat::ERROR);
        respond(&r, 1);
        set_irq(irq::ERROR);
        return;
    }
    respond_stat(irq::ACKNOWLEDGE);
    if (s.reading || (s.mode_reg & mode::DOUBLE_SPEED)) unqualified();
    const int t = s.param_count > 0 ? from_bcd(s.param_fifo[0]) : 0;
    s.pending_dataready = 0;
    clear_stage();
    // A plain Play with no new Setloc does not disturb playback already past its seek: it is
    // acknowledged and the music goes on.
    if (s.cdda_playing && !s.cdda_ref.seeking && t == 0 && !s.setloc_pending) return;
    const int tracks = iso_cdda_track_count(disc);
    if (tracks < 1) unqualified();
    const int32_t x = play_origin();
    int32_t target;
    int track;
    if (t > 0) {
        track = std::min(t, tracks);
        target = std::max(int32_t(iso_cdda_track_start_lba(disc, track)), 0);
    } else {
        target = s.setloc_pending ? std::max(s.setloc_lba, 0) : x;
        if (uint32_t(target) < iso_cdda_track_pregap_lba(disc, 1)) unqualified();
        track = 1;
        // Picks the last track whose pregap starts at or before the target, so a target inside a
        // pregap counts as the track that follows it.
        for (int i = 1; i <= tracks; ++i)
            if (iso_cdda_track_pregap_lba(disc, i) <= uint32_t(target)) track = i;
    }
    const bool motor = (s.stat_reg & stat::MOTOR) != 0;
    // Must be computed before the motor bit, the paused flag and the head change below, as the
    // seek time depends on them.
    const int64_t delay = seek_cycles(std::abs(int64_t(target) - (motor ? x : 0)), motor) + draw_seek_jitter();
    s.head.valid = 0;
    stop_read_stream();
    audio::reset();
    s.cdda_playing = 1;
    s.cdda_track = track;
    s.cdda_lba = target;
    s.cdda_delay = int32_t(std::min<int64_t>(delay, MAX_DISTANCE));
    s.cdda_ref.seeking = 1;
    s.cdda_ref.played = 0;
    s.cdda_ref.startup = 0;
    s.cdda_ref.buffer_index = 0;
    s.cdda_ref.last_tens = NO_TENS;
    // Without a track argument the filter starts at -1 and takes the track of the first Q decoded
    // during playback.
    s.cdda_ref.track_filter = t > 0 ? t : -1;
    source_cdda_find_q(target, 1, 32);
    set_read_lba(target);
    s.setloc_pending = 0;
    s.source_seek_paused = 0;
    s.stat_reg = uint8_t((s.stat_reg & 0x1D) | stat::SEEKING | stat::MOTOR);
}

void source_cdda_step(uint32_t cycles)
{
    if (!s.cdda_playing) return;
    // The delay may go below zero and keeps the overshoot: 100 left and 300 passed gives -200, and
    // the next sector time is added to that, so late steps do not slow playback.
    s.cdda_delay = int32_t(std::max<int64_t>(int64_t(s.cdda_delay) - cycles, INT32_MIN));
    int steps = 0;
    while (s.cdda_playing && s.cdda_delay <= 0) {
        if (++steps > MAX_SECTORS_PER_STEP) unqualified();
        // The first expiry only ends the seek: the status turns to playing, and the first sector
        // is handled one sector time later.
        if (s.cdda_ref.seeking) {
            s.cdda_ref.seeking = 0;
            source_cdda_find_q(s.cdda_lba - 1, -1, 16);
            s.stat_reg = uint8_t((s.stat_reg & 0x3F) | stat::PLAYING);
            s.cdda_delay += SECTOR_CYCLES_1X;
            continue;
        }
        uint8_t raw[RAW_BYTES];
        if (s.cdda_lba < 0 || !iso_read_cdda_sector(disc, uint32_t(s.cdda_lba), raw, RAW_BYTES)) unqualified();
        uint8_t q[12];
        int valid = 0;
        const bool have_q = iso_read_cdda_subq(disc, uint32_t(s.cdda_lba), q, sizeof q, &valid) && valid && mode1_q(q);
        if (have_q) {
            keep_q(q);
            if (s.cdda_ref.track_filter == -1) s.cdda_ref.track_filter = from_bcd(q[1]);
        }
        if (!s.cdda_ref.q_valid) unqualified();
        // Read from the kept Q, so a sector without a usable Q counts as belonging to the last
        // known track.
        const uint8_t q_track = s.last_valid_subq[1];
        if (q_track == LEAD_OUT_TRACK ||
            ((s.mode_reg & mode::AUTO_PAUSE) && s.cdda_ref.track_filter >= 0 &&
             from_bcd(q_track) != s.cdda_ref.track_filter)) {
            // The sector that triggers the stop is neither reported nor played, and the position
            // does not move past it.
            stop_playback(q_track == LEAD_OUT_TRACK);
            break;
        }
        // Reports need this sector's own Q; a kept one would repeat an old position.
        if ((s.mode_reg & mode::REPORT) && have_q) report(raw, q);
        play_audio(raw);
        s.cdda_track = from_bcd(q_track);
        ++s.cdda_ref.played;
        ++s.cdda_lba;
        set_read_lba(s.cdda_lba);
        s.cdda_delay += SECTOR_CYCLES_1X;
    }
}

}  // namespace cdrom
