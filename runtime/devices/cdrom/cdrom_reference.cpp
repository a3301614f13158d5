// The reference drive models: the clock-tape pacing of commands and
// interrupts, the drive reset of Init, the head-distance timing of explicit
// seeks, ReadTOC, read starts and Pause, the reference position and status
// answers, and the lid notice of the reference tray. Each replaces a piece of
// the default timing only while its switch is on, so that a recorded run can
// be replayed against the reference cores cycle for cycle.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

namespace {

// A command runs only after several delays in a row: a drawn delay plus 12315 cycles, 1815 for
// each parameter and a last 8500. With two parameters and no stall that is the draw plus 12315 + 2
// * 1815 + 8500 = 24445 cycles.
constexpr int32_t COMMAND_BASE_DELAY = 12315;
constexpr int32_t ARGUMENT_DELAY = 1815;
constexpr int32_t COMMAND_FINAL_DELAY = 8500;
constexpr int32_t READY_AFTER_ACK = 2000;
constexpr int32_t CLOCK_RESET_CYCLES = 1136000;
constexpr int32_t DRIVE_RESET_RESPONSE = 4100000;
constexpr int32_t RESET_RUNNING_RESPONSE = 256;
constexpr int32_t RESET_EMPTY_RESPONSE = 70000;
constexpr int32_t TOC_READ_CYCLES = 30000000;
constexpr int32_t PAUSE_IDLE = 5000;
constexpr uint8_t RESET_MODE = mode::WHOLE_SECTOR;
constexpr int HEAD_PARK_HOLDING = -6, HEAD_PARK = -8;
constexpr int HEAD_LAST_RESET_LBA = 2;

// Clamps in 64 bits before narrowing, so a negative sum becomes 0 and a huge one cannot wrap.
int32_t cap(int64_t t) { return int32_t(std::clamp<int64_t>(t, 0, MAX_DISTANCE)); }

uint32_t draw_command_delay() { return source_clock_draw(0xFFF, 3000); }
uint32_t draw_pause_jitter() { return source_clock_draw(0x1FFFF, 100000); }
uint32_t draw_reset_floor() { return source_clock_draw(0x3FFFFF, 3250000); }

// Minute 0, second 2, sector 0 is LBA 0, because disc time starts 150 sectors ahead of the data.
void set_seek_and_read_start_of_data()
{
    s.seek_min = 0, s.seek_sec = 2, s.seek_sect = 0;
    s.read_min = 0, s.read_sec = 2, s.read_sect = 0;
}

// A negative reason byte means none: the answer is then the status alone. The error bits go only
// into the answer, not into the stored status.
void answer_error(uint8_t bits, int reason_byte = -1)
{
    const uint8_t r[2] = {uint8_t(s.stat_reg | bits), uint8_t(reason_byte)};
    respond(r, reason_byte < 0 ? 1 : 2);
    set_irq(irq::ERROR);
}

}  // namespace

uint32_t draw_seek_jitter() { return source_clock_draw(0x7FFF, 25000); }

// Travel costs about 104.5 cycles a sector with a floor of 20000, which covers distances up to
// 191. The extras for a long seek, a paused drive and a short hop exclude each other, in that
// order. With the motor on, 3000 sectors give 313600 + 10160640 = 10474240 cycles, paused or not.
// It reads the mode and the paused flag, so callers must ask before they change either.
int64_t seek_cycles(int64_t distance, bool motor_on)
{
    constexpr int64_t SEEK_MIN = 20000, SPIN_UP = 33868800, SEEK_LONG = 10160640, LONG_SEEK_SECTORS = 2250;
    constexpr int64_t PAUSED_SEEK_1X = 2475904, PAUSED_SEEK_2X = 1237952;
    constexpr int64_t SHORT_HOP_1X = 1806336, SHORT_HOP_2X = 903168;
    const bool single = !(s.mode_reg & mode::DOUBLE_SPEED);
    int64_t t = std::max(SEEK_MIN, distance * 1568 / 15);
    if (!motor_on) t += SPIN_UP;
    if (distance >= LONG_SEEK_SECTORS) t += SEEK_LONG;
    else if (s.source_seek_paused) t += single ? PAUSED_SEEK_1X : PAUSED_SEEK_2X;
    else if (models.drive && distance >= 3 && distance <= 11) t += single ? SHORT_HOP_1X : SHORT_HOP_2X;
    return std::min<int64_t>(t, MAX_DISTANCE);
}

// The head moves lazily, so it is first brought up to the present time. source_getloc_p takes a
// negative result as no position to report.
int32_t source_drive_last_decoded()
{
    head_update();
    return s.head.subq_lba;
}

// Puts the head back on the disc once a SeekP has run its time. source_explicit_seek cleared
// head.valid; setting it here makes later calls return at once. The pending response itself is
// left in place.
void source_drive_complete_explicit_seek()
{
    if (!models.drive || !s.pending.active || s.pending.kind != cmd::SEEK_P || now() < s.pending.due ||
        s.head.valid)
        return;
    const int32_t target = seek_lba();
    const int32_t absolute = target + 150;
    s.head.valid = 1;
    s.head.hold = 0;
    s.head.target = target;
    // The head lands a little ahead of the target, but not before the start of the lead-in at
    // -150. Target 100 gives head 92 and Q position 91; target -145 is absolute 5 and gives -149
    // and -150.
    s.head.lba = absolute >= 10 ? target - 8 : absolute >= 2 ? -149 : -150;
    s.head.subq_lba = std::max(target, -141) - 9;
    // Counted from the moment the seek was due, not from now, so a late call leaves the head on
    // the same schedule; head_update then catches up.
    s.head.due = s.pending.due + 2 * uint64_t(native_sector_cycles());
    s.stat_reg &= 0x1F;
    head_update();
}

// Times the seek hidden in a read start, from the best known head position to the pending Setloc
// or else the read position. A running read counts as two sectors ahead: reading at 1000 with
// Setloc 1500 gives a distance of 498.
int32_t source_implicit_read_seek_cycles()
{
    const int32_t p = std::max(read_lba(), 0);
    const int32_t target = s.setloc_pending ? s.setloc_lba : p;
    int32_t head = s.reading ? p + 2 : p;
    if (models.drive && s.head.valid) {
        head_update();
        head = s.head.lba;
    }
    const bool motor = (s.stat_reg & stat::MOTOR) != 0;
    // With the motor off the distance is measured from sector 0, and seek_cycles adds the spin-up.
    const int64_t d = std::abs(int64_t(std::max(target, 0)) - (motor ? head : 0));
    int64_t t = seek_cycles(d, motor);
    // From here the read stream stands for the position, so the modelled head must not be used
    // until something sets it again.
    s.head.valid = 0;
    t += draw_seek_jitter();
    return cap(t);
}

// --- the reference clock's pacing ---

void source_queue_command(uint8_t command)
{
    if ((command == 0x04 || command == 0x05) && models.source_cdda)
        halt(2, "[CDROM] Source CDDA scan commands unqualified\n");
    if (command == cmd::PLAY && !models.source_cdda) halt(2, "[CDROM] Source clock CDDA Play seek is not qualified\n");
    // Phase -1 is a command not yet started, 0 one whose parameters are being taken, and 1 one
    // waiting out the final delay. source_pace_command moves it along.
    s.clock.command_phase = -1;
    s.clock.args_remaining = s.param_count;
    s.clock.command_due = now() + draw_command_delay() + COMMAND_BASE_DELAY;
    s.queued.cmd = command;
    s.queued.count = std::min(s.param_count, FIFO_BYTES);
    // The parameters are copied aside because the FIFO is emptied below; source_pace_command puts
    // them back just before the command runs.
    std::memcpy(s.queued.params, s.param_fifo, size_t(s.queued.count));
    s.queued.queued = 1;
    // A new command cancels the second response the previous one still owed.
    s.pending.active = 0;
    s.pending.due = 0;
    s.param_count = 0;
    trace_cdrom(0x51, command, uint32_t(s.queued.count), 0);
    record_command_history('Q', command, s.queued.params, s.queued.count);
}

// Parameters belong to the command written after them, so one that arrives while a command is
// queued ends the run, as does one for a full FIFO.
void source_parameter_write()
{
    if (s.queued.queued) halt(2, "[CDROM] Source argument after command write is unqualified\n");
    if (s.param_count >= FIFO_BYTES) halt(2, "[CDROM] Invalid source clock argument count\n");
}

// Moves the queued command through its phases and finally executes it. An unacknowledged interrupt
// or the pause after an acknowledge stops it at any phase. Each new delay counts from the time the
// step ran, so a stall pushes back all that follows.
void source_pace_command()
{
    if (!models.source_clock) return;
    for (;;) {
        const uint64_t t = now();
        if (!s.queued.queued || s.irq_flag != 0 || t < s.clock.command_due || t < s.clock.ready_due) return;
        if (s.clock.command_phase < 1) {
            if (s.clock.args_remaining > 0) {
                --s.clock.args_remaining;
                s.clock.command_phase = 0;
                s.clock.command_due = t + ARGUMENT_DELAY;
            } else {
                s.clock.command_phase = 1;
                s.clock.command_due = t + COMMAND_FINAL_DELAY;
            }
            continue;
        }
        // The queue is emptied before exec_command runs; clearing it afterwards would wipe
        // anything queued during the command.
        s.clock.command_phase = -1;
        s.param_count = std::min(s.queued.count, FIFO_BYTES);
        std::memcpy(s.param_fifo, s.queued.params, size_t(s.param_count));
        const uint8_t command = s.queued.cmd;
        s.queued = QueuedCommand{};
        exec_command(command);
        return;
    }
}

// Tells the scheduler when source_pace_command can next make progress; 0 means no event. While an
// interrupt is unacknowledged there is none, since time alone cannot move the command.
uint64_t source_command_event()
{
    if (!models.source_clock || !s.queued.queued || s.irq_flag != 0) return 0;
    return std::max(s.clock.command_due, s.clock.ready_due);
}

// Holds back both the next command step and a staged CD-audio response for 2000 cycles.
void source_note_full_acknowledge() { s.clock.ready_due = now() + READY_AFTER_ACK; }

bool source_ready() { return !models.source_clock || now() >= s.clock.ready_due; }

// --- Init and the drive reset ---

void source_init_command()
{
    // The acknowledge comes first, so it carries the status from before the reset. A non-zero
    // reset_due means a reset is already running; a second Init is acknowledged but does not
    // restart it.
    respond_stat(irq::ACKNOWLEDGE);
    if (s.clock.reset_due) return;
    if (s.reading || s.pending_dataready) stop_read_stream();
    stop_cdda_playback();
    s.clock.reset_due = now() + CLOCK_RESET_CYCLES;
    s.stat_reg = disc_present() ? stat::MOTOR : stat::SHELL_OPEN;
}

// Init under the drive model: it acknowledges, starts a timed reset that source_reset_step
// finishes, and schedules the second response separately.
void source_drive_init_command()
{
    if (s.cdda_playing || (s.reading && (s.stat_reg & stat::SEEKING)))
        halt(2, "[CDROM] Init during CD-DA or an unfinished read seek is outside the qualified drive profile\n");
    const bool motor = (s.stat_reg & stat::MOTOR) != 0;
    // Taken before the stream is stopped and the head is set to 0 below, since both would lose the
    // starting position.
    const int32_t h = s.reading ? read_lba() - 148 : s.head.valid ? s.head.lba : read_lba() - 150;
    respond_stat(irq::ACKNOWLEDGE);
    s.cd_muted = 0;
    // Set before seek_cycles is called, so the seek back is timed at single speed whatever mode
    // the program had chosen.
    s.mode_reg = RESET_MODE;
    s.setloc_pending = 0;
    s.setloc_lba = 0;
    // Phase 1 is a reset still under way. The new Init does not restart it; its response comes due
    // soon and source_init_waits_for_reset then moves it to the end of the reset.
    if (s.head.reset_phase == 1) {
        schedule_pending(cmd::INIT, RESET_RUNNING_RESPONSE);
        return;
    }
    if (!disc_present()) {
        schedule_pending(cmd::INIT, RESET_EMPTY_RESPONSE);
        return;
    }
    // The seek back to the start is timed with the paused state the command found.
    const int64_t seek = seek_cycles(motor ? std::abs(int64_t(h)) : 0, motor);
    stop_read_stream();
    stop_cdda_playback();
    clear_sector_buffer();
    audio::reset();
    reset_xa_decoder();
    s.stat_reg = uint8_t((s.stat_reg & 0x1D) | stat::SEEKING | stat::MOTOR);
    s.source_seek_paused = 0;
    uint32_t jitter, floor;
    // Both numbers come from the same drawing source, so the order decides which of them gets
    // which draw. A replay must use the order of its recording.
    if (models.reset_seek_draw_jitter_first) {
        jitter = draw_seek_jitter();
        floor = draw_reset_floor();
    } else {
        floor = draw_reset_floor();
        jitter = draw_seek_jitter();
    }
    // The reset lasts as long as the slower of the drawn floor and the seek back. With the motor
    // stopped, the seek alone is at least 20000 + 33868800 = 33888800 cycles.
    s.clock.reset_due = now() + uint64_t(std::max<int64_t>(floor, std::min<int64_t>(seek, MAX_DISTANCE) + jitter));
    s.head.reset_phase = 1;
    s.head.valid = 1;
    s.head.lba = 0;
    s.head.target = 0;
    // The head stands still until source_reset_step gives it a new time.
    s.head.due = HEAD_STOPPED;
    schedule_pending(cmd::INIT, DRIVE_RESET_RESPONSE);
}

// Finishes a reset once its time has come. The plain clock model does everything in one step; the
// drive model walks or parks the head first and may need several calls.
void source_reset_step()
{
    if (!s.clock.reset_due || now() < s.clock.reset_due) return;
    if (!models.drive) {
        // Cleared first, so the completion runs once and a later Init can start a new reset.
        s.clock.reset_due = 0;
        if (s.irq_flag == 0 && source_ready()) {
            respond_stat(irq::COMPLETE);
            fire_cdrom_irq();
        }
        s.cd_muted = 0;
        audio::reset();
        reset_xa_decoder();
        s.mode_reg = RESET_MODE;
        s.source_seek_paused = 1;
        set_seek_and_read_start_of_data();
        s.setloc_lba = 0;
        s.setloc_seek_far = 0;
        return;
    }
    // Holding, the head visits the first sectors one sector time apart before it parks.
    while (s.head.hold && s.head.reset_phase <= HEAD_LAST_RESET_LBA) {
        if (now() < s.clock.reset_due) return;
        s.head.lba = s.head.reset_phase++;
        // Stepping from the previous due time lets one late call catch up on several steps. For a
        // reset due at R the head is at 1 from R, at 2 one sector time later, and parks after two.
        s.clock.reset_due += uint64_t(SECTOR_CYCLES_1X);
    }
    if (now() < s.clock.reset_due) return;
    if (s.head.hold) {
        s.head.lba = HEAD_PARK_HOLDING;
        s.head.due = s.clock.reset_due + uint64_t(SECTOR_CYCLES_1X);
    } else {
        s.head.lba = HEAD_PARK;
        s.head.due = s.clock.reset_due + 2 * uint64_t(SECTOR_CYCLES_1X);
    }
    set_seek_and_read_start_of_data();
    s.stat_reg &= uint8_t(~stat::SEEKING);
    s.source_seek_paused = 1;
    // Phase 0 and a zero reset_due together mark the reset as over; source_drive_init_command
    // tests the first and source_init_waits_for_reset the second.
    s.head.reset_phase = 0;
    s.clock.reset_due = 0;
    head_update();
}

// Postpones Init's second response while the drive is still resetting. True means the due time was
// moved and the response must not be given yet. The wait is at least 256 cycles, even if the reset
// is already due.
bool source_init_waits_for_reset()
{
    if (!models.drive || s.pending.kind != cmd::INIT || !s.clock.reset_due) return false;
    s.pending.due = std::max(now() + RESET_RUNNING_RESPONSE, s.clock.reset_due);
    return true;
}

// --- seeks, ReadTOC, Pause ---

void source_explicit_seek(uint8_t command)
{
    // SeekL and SeekP share this path: the time is worked out from the old state, then the old
    // activity is stopped and the second response scheduled.
    if (!disc_present()) {
        complain(EMPTY_TRAY, "seek with no disc in the drive: answered with an error");
        answer_error(stat::ERROR | stat::SEEK_ERROR);
        return;
    }
    ++s.stream_generation;
    int32_t p = std::max(read_lba(), 0);
    if (s.reading) p += 2;
    else if (models.drive && s.head.valid) p = s.head.lba;
    const int32_t target = std::max(seek_lba(), 0);
    // The head has no known position during the seek. source_drive_complete_explicit_seek restores
    // it for SeekP and source_seek_complete for SeekL.
    s.head.valid = 0;
    // The motor bit, the reading flag and the paused flag all change further down, so the timing
    // has to be finished before that.
    const bool motor = (s.stat_reg & stat::MOTOR) != 0;
    int64_t t = seek_cycles(std::abs(int64_t(target) - (motor ? p : 0)), motor);
    // A data seek also waits for sectors to pass under the head: one, or two with the drive model.
    if (command == cmd::SEEK_L) t += int64_t(native_sector_cycles()) * (models.drive ? 2 : 1);
    if (models.source_clock) t += draw_seek_jitter();
    respond_stat(irq::ACKNOWLEDGE);
    stop_read_stream();
    reset_xa_decoder();
    audio::reset();
    stop_cdda_playback();
    if (s.last_sector_have_raw == HAVE_RAW_AFTER_SEEK) s.last_sector_have_raw = HAVE_RAW_NONE;
    s.source_seek_paused = 0;
    // The read position moves to the target at once, not at the end of the seek, so position
    // queries during the seek already see it.
    s.read_min = s.seek_min, s.read_sec = s.seek_sec, s.read_sect = s.seek_sect;
    // Keeps the error and shell bits, drops reading and playing, and shows the motor as running
    // even if it was stopped before.
    s.stat_reg = uint8_t((s.stat_reg & 0x1D) | stat::SEEKING | stat::MOTOR);
    probe_add(PROBE_SEEK, t);
    schedule_pending(command, std::max<int64_t>(t, 0));
}

void source_seek_complete(uint8_t kind)
{
    if (!models.drive) s.setloc_pending = 0;
    // The after-seek marker makes source_getloc_p answer with the read position instead of the
    // last sector read.
    s.last_sector_have_raw = models.source_clock ? HAVE_RAW_NONE : HAVE_RAW_AFTER_SEEK;
    // Looks back over the 16 sectors before the target, so a GetlocP after the seek has a real Q
    // position to report.
    if (models.source_cdda && kind == cmd::SEEK_P) source_cdda_find_q(read_lba() - 1, -1, 16);
    if (models.drive && kind == cmd::SEEK_L) {
        s.head.valid = 1;
        s.head.hold = 1;
        s.head.target = seek_lba();
        // The head settles six sectors short of the target and starts to move one sector time
        // later.
        s.head.lba = s.head.target - 6;
        s.head.due = now() + uint64_t(native_sector_cycles());
    }
}

// Times the way back to sector 0 plus a fixed 30000000 cycles for reading the table of contents.
// From sector 1000, idle at single speed, that is 104533 + 2475904 + 30000000 = 32580437 cycles
// before jitter.
void source_read_toc()
{
    respond_stat(irq::ACKNOWLEDGE);
    if (s.last_sector_have_raw == HAVE_RAW_AFTER_SEEK) s.last_sector_have_raw = HAVE_RAW_NONE;
    int32_t l;
    if (models.drive && s.head.valid) {
        l = s.head.lba;
    } else {
        l = s.last_sector_lba;
        if (models.source_clock && !s.reading && s.source_seek_paused) l = read_lba();
        l = std::max(l, 0);
    }
    const bool motor = (s.stat_reg & stat::MOTOR) != 0;
    const bool single = !(s.mode_reg & mode::DOUBLE_SPEED);
    const int64_t d = motor ? std::abs(int64_t(l)) : 0;
    const int64_t base = std::max<int64_t>(20000, d * 1568 / 15);
    int64_t t = motor ? base : base + 33868800;
    if (d >= 2250) {
        // Unlike seek_cycles, this chain judges a paused drive by the status bits and the reading
        // flag, not by source_seek_paused.
        t += 10160640;
    } else if ((s.stat_reg & 0xE0) || !motor || s.reading) {
        if (models.drive && d >= 3 && d <= 11) t += single ? 1806336 : 903168;
    } else {
        t = base + (single ? 2475904 : 1237952);
    }
    t = cap(t);
    if (models.source_clock) t = cap(t + draw_seek_jitter());
    t = cap(t + TOC_READ_CYCLES);
    if (models.drive) {
        s.head.hold = 0;
        s.head.target = 0;
        s.pending_dataready = 0;
    }
    s.source_seek_paused = 1;
    schedule_pending(cmd::READ_TOC, t);
}

// Works out how long Pause takes and also moves the read position, the playing position and the
// head to where the drive comes to rest. It must therefore run once per Pause, before the stream
// is stopped.
int64_t source_pause_complete_delay_cycles()
{
    const bool busy = s.reading || (models.source_cdda && s.cdda_playing);
    const bool idle_spinning = !busy && models.drive && (s.stat_reg & stat::MOTOR) && !s.source_seek_paused;
    if (!busy && !idle_spinning && !(s.stat_reg & (stat::READING | stat::PLAYING))) return PAUSE_IDLE;
    int32_t v = (s.reading || idle_spinning) ? read_lba() : s.last_sector_lba;
    if (idle_spinning && s.head.valid) {
        head_update();
        v = s.head.hold ? s.head.lba - 2 : s.head.lba;
        set_read_lba(v);
    }
    if (models.source_cdda && s.cdda_playing) {
        // Playback falls back by the sectors already played, at most four: at 5000 after ten
        // sectors it rests at 4996.
        v = s.cdda_lba - std::min(s.cdda_ref.played, 4);
        s.cdda_lba = v;
        set_read_lba(v);
    }
    if (models.source_clock && s.reading) {
        // A read falls back two sectors, but not past the sector it started from.
        v = std::max(s.source_read_start_lba, v - 2);
        set_read_lba(v);
    }
    if (models.drive) {
        s.head.valid = 1;
        s.head.lba = v;
        s.head.target = v;
        s.head.due = now() + uint64_t(native_sector_cycles());
    }
    const int64_t w = models.drive ? v : std::max(v, 0);
    // The delay grows with the distance from the disc's start and doubles at single speed. Sector
    // 45000 gives 425960 + 1124584 = 1550544 cycles at double speed and 3101088 at single.
    int64_t delay = w * 42596 / 4500 + 1124584;
    if (!(s.mode_reg & mode::DOUBLE_SPEED)) delay *= 2;
    delay = std::min<int64_t>(delay, MAX_DISTANCE);
    if (models.drive) delay = std::min<int64_t>(delay + draw_pause_jitter(), MAX_DISTANCE);
    return delay;
}

// The answer carries the status from before the command, so a paused read still shows as reading;
// the cleared bits appear in later answers.
void source_pause_command()
{
    const uint8_t before = s.stat_reg;
    // Sampled now because stop_cdda_playback ends the playing state; it decides below whether the
    // sound output is reset.
    const bool cdda_was_playing = models.source_cdda && s.cdda_playing;
    const int64_t delay = source_pause_complete_delay_cycles();
    stop_read_stream();
    source_cdda_clear_play();
    s.source_seek_paused = 1;
    stop_cdda_playback();
    if (!cdda_was_playing) {
        reset_xa_decoder();
        audio::reset();
    }
    s.stat_reg &= 0x1F;
    respond(&before, 1);
    set_irq(irq::ACKNOWLEDGE);
    probe_add(PROBE_PAUSE, delay);
    schedule_pending(cmd::PAUSE, std::max<int64_t>(delay, 0));
}

// --- position and status answers ---

void source_getloc_p()
{
    // A decoded Q is the best answer. Its control byte (0) and the always-zero byte (6) are left
    // out, which leaves track, index, track time and disc time.
    if (models.source_cdda && s.cdda_ref.q_valid) {
        const uint8_t* q = s.last_valid_subq;
        const uint8_t r[8] = {q[1], q[2], q[3], q[4], q[5], q[7], q[8], q[9]};
        respond(r, 8);
        set_irq(irq::ACKNOWLEDGE);
        return;
    }
    if (s.cdda_playing) {
        answer_position(s.cdda_lba, s.cdda_track, int32_t(iso_cdda_track_start_lba(disc, s.cdda_track)));
        return;
    }
    int32_t x;
    if (s.reading) {
        x = read_lba();
        // The two conditions exclude each other on the seeking bit, so the position moves on by
        // one sector at most.
        if ((models.drive || models.read_pipeline) && !(s.stat_reg & stat::SEEKING)) ++x;
        if (models.source_clock && (s.stat_reg & stat::SEEKING) && s.read_delay > 0 &&
            s.read_delay <= sector_delay_cycles())
            ++x;
    } else if (models.drive && source_drive_last_decoded() >= 0) {
        x = s.head.subq_lba;
    } else {
        x = (s.last_sector_have_raw == HAVE_RAW_AFTER_SEEK || s.last_sector_lba < 0) ? read_lba() : s.last_sector_lba;
    }
    answer_read_position(x);
}

// Returns false when neither model is on, and the caller must then answer itself.
bool source_getstat()
{
    if (!models.cold_status && !models.lid_262) return false;
    if (models.lid_262) {
        if (s.lid.open) s.stat_reg |= stat::SHELL_OPEN;
    } else if (!disc_present()) {
        s.stat_reg |= stat::SHELL_OPEN;
    } else if (!models.drive) {
        s.stat_reg |= stat::MOTOR;
    }
    // The answer goes out before the shell bit is cleared, so after the lid closes one more
    // Getstat reports it open and the next does not.
    respond_stat(irq::ACKNOWLEDGE);
    if (models.cold_status && disc_present()) {
        s.stat_reg &= uint8_t(~stat::SHELL_OPEN);
    } else if (!s.lid.open && s.lid.shell_open_latch) {
        s.lid.shell_open_latch = 0;
        s.stat_reg &= uint8_t(~stat::SHELL_OPEN);
    }
    return true;
}

// --- the reference tray's lid notice ---

void process_source_lid_notice()
{
    if (!models.tray_210) return;
    if (s.source_lid_notice_pending) {
        s.source_lid_notice_pending = 0;
        // Everything that tells whether the drive was active is sampled before the stops below
        // erase it.
        const bool busy = s.cdda_playing || s.reading || (s.stat_reg & stat::SEEKING) || s.source_seek_paused;
        if (models.drive) head_update();
        const bool had_second_response = s.pending.active != 0;
        s.head.due = HEAD_STOPPED;
        stop_read_stream();
        stop_cdda_playback();
        reset_xa_decoder();
        audio::reset();
        s.pending_dataready = 0;
        s.source_seek_paused = 0;
        s.stat_reg = stat::SHELL_OPEN;
        s.pending.active = 0;
        s.pending.due = 0;
        // The lid interrupt is raised only if the drive was busy or owed a second response; an
        // idle drive just changes its status. The motor bit is added only when it was busy.
        if (busy || had_second_response) {
            s.lid_irq_pending = 1;
            constexpr uint8_t lid_error = stat::SHELL_OPEN | stat::SEEK_ERROR;
            s.source_lid_response = busy ? uint8_t(lid_error | stat::MOTOR) : lid_error;
        }
    }
    // Runs on every call, not only on a new notice, so an interrupt that could not be presented
    // earlier gets another chance.
    present_lid_open_irq_if_ready();
}

}  // namespace cdrom
