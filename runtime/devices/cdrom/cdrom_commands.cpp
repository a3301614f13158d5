// The command set: the first response of every command, the second responses
// the drive delivers later, and the hand-over to reads and CD-DA playback.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

namespace {

// Delays are counted in the units of now(), because schedule_pending adds them to it. MotorOn,
// Stop and Seek pass theirs through speed_adjusted first; the Init, GetID, ReadTOC and idle Pause
// delays are used as they stand here.
constexpr int32_t SHORT_DELAY = 30000;            // MotorOn, Stop
constexpr int32_t INIT_DELAY = 131072;
constexpr int32_t GET_ID_DELAY = 33868;
constexpr int32_t READ_TOC_DELAY = 30000000;
constexpr int32_t SEEK_FAR = 1806336;
constexpr int32_t SEEK_NEAR = 2048;
constexpr int32_t PAUSE_IDLE = 5000;
constexpr int32_t FAR_SEEK_SECTORS = 17;
constexpr uint8_t FIRMWARE_VERSION[4] = {0x94, 0x09, 0x19, 0xC0};
constexpr uint8_t REFERENCE_FIRMWARE_VERSION[4] = {0x97, 0x01, 0x10, 0xC2};

// Fills the response and sets the interrupt type without raising it. The raise comes from
// fire_cdrom_irq, which exec_command and process_pending call once the handler has returned, so a
// handler must not raise it again.
void answer(std::initializer_list<uint8_t> bytes, uint8_t type)
{
    respond(bytes.begin(), int(bytes.size()));
    set_irq(type);
}

// The error bits go into the answered byte alone. s.stat_reg keeps its value, so the error does
// not stick and show up in the answers of later commands.
void error_one(uint8_t bits = stat::ERROR) { answer({uint8_t(s.stat_reg | bits)}, irq::ERROR); }
void error_reason(uint8_t r) { answer({uint8_t(s.stat_reg | stat::ERROR), r}, irq::ERROR); }

// A short delay unless an XA stream needs native pace.
int32_t speed_adjusted(int32_t cycles) { return xa_streaming() ? cycles : accelerate(cycles); }

// Tests the low digit only; the caller limits the high digit by comparing the whole byte.
bool valid_bcd(uint8_t v) { return (v & 0x0F) <= 9; }

void cmd_getstat()
{
    // A true result means the source model has already answered, so nothing more may be added to
    // the response.
    if (source_getstat()) return;
    if (!disc_present()) s.stat_reg |= stat::SHELL_OPEN;
    else if (!models.drive) s.stat_reg |= stat::MOTOR;
    // The answer is built before the latch is cleared below. In the other order the game would not
    // see the shell-open bit in this answer and would miss the lid change.
    respond_stat(irq::ACKNOWLEDGE);
    // The shell-open bit is reported once after the lid closes.
    if (!s.lid.open && s.lid.shell_open_latch) {
        s.lid.shell_open_latch = 0;
        s.stat_reg &= uint8_t(~stat::SHELL_OPEN);
    }
}

void cmd_setloc()
{
    if (s.param_count < 3) {
        complain(BAD_PARAMS, "Setloc with %d parameters (needs 3): answered without moving", s.param_count);
        respond_stat(irq::ACKNOWLEDGE);
        return;
    }
    const uint8_t m = s.param_fifo[0], sec = s.param_fifo[1], f = s.param_fifo[2];
    // The low-digit test and the upper limits together leave 00-99 minutes, 00-59 seconds and
    // 00-74 frames. For seconds, 0x59 passes, 0x4A fails on its low digit and 0x60 fails on the
    // limit 0x5A.
    if (!valid_bcd(m) || !valid_bcd(sec) || !valid_bcd(f) || m >= 0x9A || sec >= 0x5A || f >= 0x75) {
        complain(BAD_PARAMS, "Setloc to %02x:%02x:%02x is not a disc position: answered with an error", m, sec, f);
        error_reason(reason::INVALID);
        return;
    }
    // The distance starts from the last delivered sector or, when there is none, from the previous
    // seek target. It has to be read here, before the next line overwrites that target.
    const int32_t previous = s.last_sector_lba >= 0 ? s.last_sector_lba : seek_lba();
    s.seek_min = uint8_t(from_bcd(m)), s.seek_sec = uint8_t(from_bcd(sec)), s.seek_sect = uint8_t(from_bcd(f));
    ++s.stream_generation;
    s.setloc_lba = seek_lba();
    // Marks a target that has not been used yet. A read that continues the stream, the start of
    // CD-DA playback and a completed plain seek each clear it.
    s.setloc_pending = 1;
    // Chooses the length of a following seek. From sector 1000, a target of 1016 is 16 away and
    // counts as near (2048 cycles), while 1017 is 17 away and counts as far (1806336 cycles).
    s.setloc_seek_far = std::abs(previous - s.setloc_lba) >= FAR_SEEK_SECTORS ? 1 : 0;
    warm_route_on_setloc(s.setloc_lba);
    respond_stat(irq::ACKNOWLEDGE);
}

void cmd_play()
{
    if (s.last_sector_have_raw == HAVE_RAW_AFTER_SEEK) s.last_sector_have_raw = HAVE_RAW_NONE;
    if (models.source_cdda) {
        source_cdda_play();
        return;
    }
    if (!disc_present()) {
        complain(EMPTY_TRAY, "Play with no disc in the drive: answered with an error");
        error_one();
        return;
    }
    const int track = s.param_count > 0 ? from_bcd(s.param_fifo[0]) : 0;
    // A refused start is handled in two ways. A track number given by the game gets an error.
    // Without one, playback was asked for at the Setloc position, and the command is still
    // acknowledged: the read stream stops and the status shows playing, though no track has been
    // started.
    if (!start_cdda_playback(track)) {
        if (track != 0) {
            error_reason(reason::INVALID);
            return;
        }
        stop_read_stream();
        s.cdda_data_end_pending = 0;
        // 0x1D drops the motor, reading, seeking and playing bits and keeps the error and
        // shell-open bits, so the new activity replaces the old one instead of being added to it.
        s.stat_reg = uint8_t((s.stat_reg & 0x1D) | stat::PLAYING | stat::MOTOR);
    }
    respond_stat(irq::ACKNOWLEDGE);
}

// True means that every track is audio and that the error has already been answered; the caller
// must then return at once. A disc with at least one data track, or one that reports no tracks,
// passes.
bool reject_audio_disc_data_read()
{
    const int tracks = iso_track_count(disc);
    if (tracks < 1) return false;
    for (int t = 1; t <= tracks; ++t)
        if (!iso_track_is_audio(disc, t)) return false;
    error_reason(reason::AUDIO_DISC);
    return true;
}

// Handles a read command that arrives while a stream already runs. Without a new Setloc, or with
// one that names exactly the current read position, the command is acknowledged and the stream
// goes on undisturbed; restarting it would cost the start delay again. A Setloc to any other
// position returns false, and cmd_read starts a new stream.
bool read_continues_current_stream()
{
    if (!s.reading) return false;
    if (s.setloc_pending &&
        !(s.seek_min == s.read_min && s.seek_sec == s.read_sec && s.seek_sect == s.read_sect))
        return false;
    s.setloc_pending = 0;
    respond_stat(irq::ACKNOWLEDGE);
    return true;
}

void cmd_read(uint8_t command)
{
    if (!disc_present()) {
        complain(EMPTY_TRAY, "read with no disc in the drive: answered with an error");
        error_one();
        return;
    }
    // Each of these checks answers the command itself when it returns true. The audio-disc check
    // comes first, so its error wins even while a stream is running.
    if (reject_audio_disc_data_read() || read_continues_current_stream()) return;
    // The reference models do not force the motor bit into the answer.
    answer({uint8_t(models.any_source() ? s.stat_reg : s.stat_reg | stat::MOTOR)}, irq::ACKNOWLEDGE);
    start_read_stream(command);
}

void cmd_motor_on()
{
    if (models.source_cdda) {
        source_cdda_motor_on();
        return;
    }
    // A motor that already runs gives an error and schedules nothing, so no second response
    // follows.
    if (s.stat_reg & stat::MOTOR) {
        error_reason(reason::MOTOR_ON);
        return;
    }
    respond_stat(irq::ACKNOWLEDGE);
    const int32_t delay = speed_adjusted(SHORT_DELAY);
    probe_add(PROBE_MOTOR, delay);
    schedule_pending(cmd::MOTOR_ON, delay);
}

void stop_everything()
{
    stop_read_stream();
    stop_cdda_playback();
    reset_xa_decoder();
    audio::reset();
}

void cmd_stop()
{
    if (models.lid_27 && s.head.valid) {
        head_update();
        s.head.due = HEAD_STOPPED;
    }
    if (models.source_cdda) {
        source_cdda_stop();
        return;
    }
    s.source_seek_paused = 0;
    stop_everything();
    // Clears the reading, seeking and playing bits but leaves the motor bit set. The motor bit
    // falls in process_pending, with the second response of Stop.
    s.stat_reg &= 0x1F;
    respond_stat(irq::ACKNOWLEDGE);
    const int32_t delay = speed_adjusted(SHORT_DELAY);
    probe_add(PROBE_STOP, delay);
    schedule_pending(cmd::STOP, delay);
}

// Time until the second response of Pause. It grows with the disc position and doubles at single
// speed: at sector 4500 it is 42596 + 1124584 = 1167180 cycles at double speed and 2334360 at
// single speed. While reading, the read position counts; if only the status still shows reading or
// playing, the last delivered sector does. An idle drive takes PAUSE_IDLE at either speed.
int64_t pause_complete_delay_cycles()
{
    if (models.any_source()) return source_pause_complete_delay_cycles();
    int64_t l;
    if (s.reading) l = read_lba();
    else if (s.stat_reg & (stat::READING | stat::PLAYING)) l = s.last_sector_lba;
    else return PAUSE_IDLE;
    int64_t delay = std::max<int64_t>(l, 0) * 42596 / 4500 + 1124584;
    if (!(s.mode_reg & mode::DOUBLE_SPEED)) delay *= 2;
    return std::min<int64_t>(delay, MAX_DISTANCE);
}

void cmd_pause()
{
    if (models.source_clock) {
        source_pause_command();
        return;
    }
    s.source_seek_paused = 1;
    // Must be worked out before the lines below, because it depends on s.reading, the read
    // position and the status bits, all of which they change.
    const int64_t delay = pause_complete_delay_cycles();
    // Puts the read position back on the last sector the stream delivered. The test needs the
    // flags of the running stream, so it has to come before stop_everything.
    if (s.reading && s.read_has_sector && !s.cdda_playing && s.last_sector_lba >= 0) set_read_lba(s.last_sector_lba);
    stop_everything();
    s.stat_reg &= 0x1F;
    respond_stat(irq::ACKNOWLEDGE);
    probe_add(PROBE_PAUSE, delay);
    schedule_pending(cmd::PAUSE, std::max<int64_t>(delay, 0));
}

void cmd_init()
{
    if (models.drive) {
        source_drive_init_command();
        return;
    }
    if (models.source_clock) {
        source_init_command();
        return;
    }
    s.source_seek_paused = disc_present() ? 1 : 0;
    stop_read_stream();
    stop_cdda_playback();
    audio::reset();
    reset_xa_decoder();
    // The status is assigned, not masked, so error and activity bits left from earlier commands
    // disappear with Init.
    s.stat_reg = disc_present() ? stat::MOTOR : stat::SHELL_OPEN;
    respond_stat(irq::ACKNOWLEDGE);
    schedule_pending(cmd::INIT, INIT_DELAY);
}

void cmd_setfilter()
{
    if (s.param_count >= 2) {
        s.filter_file = s.param_fifo[0];
        s.filter_channel = s.param_fifo[1];
        // The decoder predicts each sample from earlier ones, so the history of the old file and
        // channel must not run into the newly selected stream.
        reset_xa_decoder();
    } else {
        complain(BAD_PARAMS, "Setfilter with %d parameters (needs 2): answered without change", s.param_count);
    }
    respond_stat(irq::ACKNOWLEDGE);
}

void cmd_setmode()
{
    if (source_cdda_setmode()) return;
    if (s.param_count >= 1) {
        s.mode_reg = s.param_fifo[0];
        // Turning XA-ADPCM off drops the decoder state and the audio already queued. With the bit
        // set, both are kept, so a Setmode sent during a stream does not interrupt the sound.
        if (!(s.mode_reg & mode::XA_ADPCM)) {
            reset_xa_decoder();
            audio::reset();
        }
    } else {
        complain(BAD_PARAMS, "Setmode without its parameter: answered without change");
    }
    respond_stat(irq::ACKNOWLEDGE);
}

void cmd_getloc_l()
{
    // The answer comes from the header of a delivered sector. It is refused while CD-DA plays,
    // while the head seeks, and after a seek until a sector has been read, since there is no
    // header to report then.
    if (s.cdda_playing || (s.stat_reg & stat::SEEKING) || s.last_sector_have_raw == HAVE_RAW_AFTER_SEEK ||
        s.last_sector_have_raw == HAVE_RAW_NONE) {
        error_reason(reason::NOT_NOW);
        return;
    }
    int m, sec, f;
    if (s.last_sector_lba >= 0) lba_to_msf(s.last_sector_lba, m, sec, f);
    else lba_to_msf(read_lba(), m, sec, f);
    answer({to_bcd(m), to_bcd(sec), to_bcd(f), uint8_t(s.last_sector_raw_mode ? s.last_sector_raw_mode : 2),
            s.last_sector_xa_file, s.last_sector_xa_channel, s.last_sector_xa_submode, s.last_sector_xa_coding},
           irq::ACKNOWLEDGE);
}

void cmd_getloc_p()
{
    if (models.any_source()) {
        source_getloc_p();
        return;
    }
    if (s.cdda_playing) {
        answer_position(s.cdda_lba, s.cdda_track, int32_t(iso_cdda_track_start_lba(disc, s.cdda_track)));
        return;
    }
    // Chooses between the read position and the last delivered sector. A paused drive reports the
    // sector it delivered last; a running read, a completed seek, or an unpaused drive that has
    // delivered a sector reports the read position.
    const bool at_read_position = s.reading || (!s.source_seek_paused && s.last_sector_lba >= 0) ||
                                  s.last_sector_have_raw == HAVE_RAW_AFTER_SEEK;
    answer_read_position(at_read_position ? read_lba() : s.last_sector_lba);
}

void cmd_get_tn()
{
    // An empty drive answers as a disc with one track. The upper limit of 99 keeps the number
    // within two BCD digits.
    const int tracks = disc ? std::max(iso_cdda_track_count(disc), 1) : 1;
    answer({s.stat_reg, 0x01, to_bcd(std::min(tracks, 99))}, irq::ACKNOWLEDGE);
}

void cmd_get_td()
{
    if (!disc_present()) {
        error_reason(reason::NOT_NOW);
        return;
    }
    const uint8_t raw = s.param_count > 0 ? s.param_fifo[0] : 0;
    const int track = from_bcd(raw);
    // Track 0, a missing parameter and 0xAA all ask for the end of the disc. 0xAA is compared as
    // the raw byte because it is not a valid BCD number. The frame part of the position is worked
    // out but not sent.
    const int32_t lba = (raw == 0xAA || track == 0) ? int32_t(iso_cdda_sector_count(disc))
                                                     : int32_t(iso_cdda_track_start_lba(disc, track));
    int m, sec, f;
    lba_to_msf(lba, m, sec, f);
    answer({s.stat_reg, to_bcd(m), to_bcd(sec)}, irq::ACKNOWLEDGE);
}

void cmd_seek(uint8_t command)
{
    if (models.explicit_seek) {
        source_explicit_seek(command);
        return;
    }
    if (!disc_present()) {
        complain(EMPTY_TRAY, "seek with no disc in the drive: answered with an error");
        error_one(stat::ERROR | stat::SEEK_ERROR);
        return;
    }
    const int32_t delay = speed_adjusted(s.setloc_seek_far ? SEEK_FAR : SEEK_NEAR);
    // Acknowledged before the status changes below, so the first response does not yet carry the
    // seeking bit; a GetStat during the seek does.
    respond_stat(irq::ACKNOWLEDGE);
    ++s.stream_generation;
    stop_read_stream();
    reset_xa_decoder();
    audio::reset();
    stop_cdda_playback();
    // The target becomes the read position at the start of the seek, so a read that follows
    // without another Setloc begins there.
    s.read_min = s.seek_min, s.read_sec = s.seek_sec, s.read_sect = s.seek_sect;
    if (s.last_sector_have_raw == HAVE_RAW_AFTER_SEEK) s.last_sector_have_raw = HAVE_RAW_NONE;
    s.source_seek_paused = 0;
    s.stat_reg = uint8_t((s.stat_reg & 0x1D) | stat::SEEKING | stat::MOTOR);
    probe_add(PROBE_SEEK, delay);
    schedule_pending(command, delay);
}

void cmd_test()
{
    // A missing sub-function becomes 0xFF, which matches neither special case and so gets the
    // plain status answer.
    const uint8_t sub = s.param_count > 0 ? s.param_fifo[0] : 0xFF;
    if (sub == 0x20) {
        const uint8_t* v = models.firmware ? REFERENCE_FIRMWARE_VERSION : FIRMWARE_VERSION;
        respond(v, 4);
        set_irq(irq::ACKNOWLEDGE);
    } else if (sub == 0x05) {
        answer({0x00, 0x00}, irq::ACKNOWLEDGE);
    } else {
        respond_stat(irq::ACKNOWLEDGE);
    }
}

// The most parameters each command takes; the rest are ignored.
int max_params(uint8_t command)
{
    switch (command) {
        case cmd::SETLOC: return 3;
        case cmd::SETFILTER: return 2;
        case cmd::PLAY:
        case cmd::SETMODE:
        case cmd::GET_TD: return 1;
        case cmd::TEST: return FIFO_BYTES;
        default: return 0;
    }
}

// Commands a drive refuses while its motor spins up after the lid closed.
bool refused_during_spin_up(uint8_t command)
{
    // Returns true once it has answered with an error. Under lid_262 only Stop is refused. Under
    // lid_242 and lid_27 the commands fall into three groups: those that work without a spinning
    // disc run normally, those that need one get the "not now" reason, and everything else,
    // unknown commands included, gets a plain error.
    if (!spin_up_running()) return false;
    if (models.lid_262) {
        if (command != cmd::STOP) return false;
        error_reason(reason::NOT_NOW);
        return true;
    }
    if (!models.lid_242 && !models.lid_27) return false;
    switch (command) {
        case cmd::GETSTAT:
        case cmd::SETLOC:
        case cmd::INIT:
        case cmd::MUTE:
        case cmd::DEMUTE:
        case cmd::SETFILTER:
        case cmd::SETMODE:
        case cmd::GETPARAM:
        case cmd::TEST:
        case cmd::READ_TOC: return false;
        case 0x03 ... 0x09:
        case cmd::GETLOC_L:
        case cmd::GETLOC_P:
        case 0x13 ... 0x16:
        case cmd::GET_ID:
        case cmd::READS: error_reason(reason::NOT_NOW); return true;
        default: error_one(); return true;
    }
}

void cmd_unsupported(uint8_t command)
{
    complain(UNSUPPORTED_COMMAND, "command 0x%02X is not supported: answered with an error", command);
    error_one();
}

// The second response of a read kind, which only a restored machine can hold.
void pending_read()
{
    // Raises the interrupt itself, because process_pending returns straight after this call.
    // Setting the two ring positions equal drops the sectors buffered so far. A sector that cannot
    // be read is stepped over without a response.
    if (!s.reading) return;
    if (read_sector_at_with_raw(s.read_min, s.read_sec, s.read_sect, nullptr)) {
        advance_msf();
        respond_stat(irq::DATA_READY);
        s.ring_read = s.ring_write;
        load_data_fifo(false);
        fire_cdrom_irq();
        return;
    }
    advance_msf();
}

}  // namespace

void reset_xa_decoder()
{
    // The two previous samples of each channel, from which the ADPCM filter predicts the next one.
    s.xa_hist_l[0] = s.xa_hist_l[1] = s.xa_hist_r[0] = s.xa_hist_r[1] = 0;
    s.xa_stream_file = s.xa_stream_channel = s.xa_stream_coding = 0xFF;
    s.xa_stream_active = 0;
}

void answer_read_position(int32_t x)
{
    // The disc's own Q record of the sector: the track a mod appends, and the
    // reference drive's record when its clock tape runs, reach the game.
    uint8_t q[12];
    int valid = 0;
    if (disc && x >= 0 && iso_read_subq(disc, uint32_t(x), q, sizeof q, &valid) && valid) {
        // The answer leaves out q[0], the control and address byte, and q[6], the zero byte
        // between the relative and the absolute time.
        answer({q[1], q[2], q[3], q[4], q[5], q[7], q[8], q[9]}, irq::ACKNOWLEDGE);
        return;
    }
    answer_position(x, 1, 0);
}

void answer_position(int32_t x, int track, int32_t start)
{
    // A position before the start of the track counts as zero. For x = 5000 and start = 150 the
    // relative position is 4850 sectors: 4850 / 4500 = 1 minute, 64 % 60 = 4 seconds and 4850 % 75
    // = 50 frames, answered as 01:04:50.
    const int32_t relative = std::max(x - start, 0);
    int am, as, af;
    lba_to_msf(x, am, as, af);
    answer({to_bcd(track), 0x01, to_bcd(relative / 4500), to_bcd((relative / 75) % 60), to_bcd(relative % 75),
            to_bcd(am), to_bcd(as), to_bcd(af)},
           irq::ACKNOWLEDGE);
}

// There is one slot for a second response, so scheduling replaces whatever was waiting in it. A
// negative delay is raised to zero; cast to unsigned, it would put the due time far in the future.
void schedule_pending(uint8_t kind, int64_t delay)
{
    s.pending.kind = kind;
    s.pending.active = 1;
    s.pending.phase = 1;
    s.pending.due = now() + uint64_t(std::max<int64_t>(delay, 0));
}

// Returns 0 with the controller unchanged when the position or track cannot be played, which lets
// cmd_play choose its own answer. The checks therefore have to stay ahead of the first state
// change, the call to stop_read_stream.
int start_cdda_playback(int track)
{
    int32_t start;
    if (track <= 0) {
        if (!disc || iso_cdda_track_count(disc) < 1) return 0;
        start = std::max(s.setloc_lba >= 0 ? s.setloc_lba : seek_lba(), 0);
        if (uint32_t(start) < iso_cdda_track_pregap_lba(disc, 1)) return 0;
        const int tracks = iso_cdda_track_count(disc);
        track = 1;
        // Keeps the last track whose pregap begins at or before the start, so the pregap belongs
        // to the track after it. With pregaps at 0, 10000 and 25000, a start of 12000 gives track
        // 2.
        for (int t = 1; t <= tracks; ++t)
            if (iso_cdda_track_pregap_lba(disc, t) <= uint32_t(start)) track = t;
    } else {
        start = int32_t(iso_cdda_track_start_lba(disc, track));
    }
    if (track > iso_cdda_track_count(disc) || !iso_cdda_track_is_audio(disc, track)) return 0;
    stop_read_stream();
    s.pending_dataready = 0;
    audio::reset();
    s.cdda_data_end_pending = 0;
    s.setloc_pending = 0;
    s.cdda_playing = 1;
    s.cdda_track = track;
    s.cdda_lba = start;
    s.cdda_delay = SECTOR_CYCLES_1X;
    s.stat_reg = uint8_t((s.stat_reg & 0x1D) | stat::PLAYING | stat::MOTOR);
    return 1;
}

void exec_command(uint8_t command)
{
    source_drive_complete_explicit_seek();
    if (models.source_clock && !models.drive && s.clock.reset_due && command != cmd::GETSTAT && command != cmd::INIT)
        halt(2, "[CDROM] Source command during drive reset is unqualified\n");
    // Traced before the pending response is dropped below, so the entry still shows which one was
    // waiting.
    trace_cdrom(0x43, command, 0, 0);
    event_record_aux(9, 17, command);
    // A second response that is still waiting when a new command runs is cancelled and will not
    // reach the game.
    if (s.pending.active) {
        trace_cdrom(0x58, s.pending.kind, 0, 0);
        s.pending.active = 0;
        s.pending.due = 0;
    }
    // A copy for the command history, which is written at the end, after the parameter FIFO has
    // been emptied.
    uint8_t params[FIFO_BYTES];
    const int count = std::min(s.param_count, FIFO_BYTES);
    std::memcpy(params, s.param_fifo, size_t(count));
    s.response_read = s.response_count = 0;
    if (count > max_params(command))
        complain(BAD_PARAMS, "command 0x%02X with %d parameters (takes %d): the extra ones are ignored", command,
                 count, max_params(command));

    // The refusal has already been answered here, so this path repeats the closing steps of a
    // normal command: empty the parameters, raise the interrupt, record the command.
    if (refused_during_spin_up(command)) {
        s.param_count = 0;
        fire_cdrom_irq();
        record_command_history('C', command, params, count);
        return;
    }
    switch (command) {
        case cmd::GETSTAT: cmd_getstat(); break;
        case cmd::SETLOC: cmd_setloc(); break;
        case cmd::PLAY: cmd_play(); break;
        case cmd::READN:
        case cmd::READS: cmd_read(command); break;
        case cmd::MOTOR_ON: cmd_motor_on(); break;
        case cmd::STOP: cmd_stop(); break;
        case cmd::PAUSE: cmd_pause(); break;
        case cmd::INIT: cmd_init(); break;
        case cmd::MUTE:
            s.cd_muted = 1;
            respond_stat(irq::ACKNOWLEDGE);
            break;
        case cmd::DEMUTE:
            s.cd_muted = 0;
            respond_stat(irq::ACKNOWLEDGE);
            break;
        case cmd::SETFILTER: cmd_setfilter(); break;
        case cmd::SETMODE: cmd_setmode(); break;
        case cmd::GETPARAM:
            answer({s.stat_reg, s.mode_reg, 0x00, s.filter_file, s.filter_channel}, irq::ACKNOWLEDGE);
            break;
        case cmd::GETLOC_L: cmd_getloc_l(); break;
        case cmd::GETLOC_P: cmd_getloc_p(); break;
        case cmd::GET_TN: cmd_get_tn(); break;
        case cmd::GET_TD: cmd_get_td(); break;
        case cmd::SEEK_L:
        case cmd::SEEK_P: cmd_seek(command); break;
        case cmd::TEST: cmd_test(); break;
        case cmd::GET_ID:
            respond_stat(irq::ACKNOWLEDGE);
            schedule_pending(cmd::GET_ID, GET_ID_DELAY);
            break;
        case cmd::READ_TOC:
            if (models.toc_seek) {
                source_read_toc();
                break;
            }
            if (s.last_sector_have_raw == HAVE_RAW_AFTER_SEEK) s.last_sector_have_raw = HAVE_RAW_NONE;
            respond_stat(irq::ACKNOWLEDGE);
            schedule_pending(cmd::READ_TOC, READ_TOC_DELAY);
            break;
        default: cmd_unsupported(command); break;
    }

    // Emptied after the handlers, which read their parameters straight from the FIFO; otherwise
    // leftovers would count as parameters of the next command.
    s.param_count = 0;
    fire_cdrom_irq();
    record_command_history('C', command, params, count);
}

void process_pending()
{
    if (!s.pending.active || now() < s.pending.due) return;
    if (source_init_waits_for_reset()) return;
    source_drive_complete_explicit_seek();
    head_update();
    // While an earlier interrupt is unacknowledged the response stays pending and a later call
    // tries again. Delivering it now would overwrite bytes the game may not have read yet.
    if (s.irq_flag != 0 || !source_ready()) return;
    s.pending.active = 0;
    s.pending.due = 0;
    s.response_read = s.response_count = 0;
    const uint8_t kind = s.pending.kind;
    switch (kind) {
        case cmd::MOTOR_ON:
            s.stat_reg |= stat::MOTOR;
            respond_stat(irq::COMPLETE);
            break;
        case cmd::STOP:
            s.stat_reg &= 0x1D;
            respond_stat(irq::COMPLETE);
            break;
        case cmd::PAUSE:
            // Clears the reading bit alone; the motor bit stays set, since a paused disc keeps
            // turning.
            s.stat_reg &= 0xDF;
            respond_stat(irq::COMPLETE);
            break;
        case cmd::INIT:
            s.last_sector_have_raw = HAVE_RAW_NONE;
            respond_stat(irq::COMPLETE);
            break;
        case cmd::SEEK_L:
        case cmd::SEEK_P:
            s.stat_reg &= 0x1F;
            // The head has arrived, so another seek without a new Setloc takes the short delay.
            s.setloc_seek_far = 0;
            if (models.any_source() || models.source_cdda) {
                source_seek_complete(kind);
            } else {
                // Until a sector is read, this value makes GetlocL answer "not now" and GetlocP
                // report the read position.
                s.last_sector_have_raw = HAVE_RAW_AFTER_SEEK;
                s.setloc_pending = 0;
            }
            respond_stat(irq::COMPLETE);
            break;
        case cmd::GET_ID:
            if (!disc_present()) {
                // Without a disc the answer is an error of two bytes; with one it is eight bytes,
                // ending in the four identification letters.
                answer({uint8_t(s.stat_reg | stat::ID_ERROR), 0x80}, irq::ERROR);
            } else {
                answer({s.stat_reg, 0x00, 0x20, 0x00, id_string[0], id_string[1], id_string[2], id_string[3]},
                       irq::COMPLETE);
            }
            break;
        case cmd::READ_TOC: respond_stat(irq::COMPLETE); break;
        case cmd::READN:
        case cmd::READS: pending_read(); return;
        default: return;
    }
    fire_cdrom_irq();
}

}  // namespace cdrom
