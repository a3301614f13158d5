#pragma once
// The CD-ROM controller's state and register fields, shared by the files of
// the controller (registers, commands, drive, sectors, set-up, diagnostics).
#include <cstdint>

#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/disc/disc_access.h"

namespace cdrom {

// Guest time.
constexpr int32_t SECTOR_CYCLES_1X = 451584;  // 75 sectors per second
constexpr int32_t SECTOR_CYCLES_2X = 225792;
constexpr int32_t FRAME_CYCLES = 564480;      // one 60 Hz video frame
constexpr int32_t MIN_DELAY = 500;            // no accelerated delay is shorter
constexpr int32_t IRQ_PRESENT_DELAY = 5000;   // every interrupt but data-ready waits this long
constexpr int32_t DATAREADY_REPOST_DELAY = 500;
constexpr int32_t SOURCE_DATAREADY_REPOST_DELAY = 2000;
constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;
constexpr int32_t MAX_DISTANCE = 0x7FFFFFFF;
// The exception probe may hold a presentation back for at most one frame.
constexpr uint64_t EXCEPTION_HOLD_MAX = uint64_t(FRAME_CYCLES);

constexpr int FIFO_BYTES = 16;
constexpr int SECTOR_BYTES = 2340;   // whole sector as the drive delivers it (raw minus sync)
constexpr int RAW_BYTES = 2352;
constexpr int USER_BYTES = 2048;
constexpr int RING_SLOTS = 8;
constexpr int SOURCE_FIFO_BYTES = 4096;
constexpr int CDDA_FRAMES = 588;     // stereo frames in one audio sector

// Index/status register (0x1F801800) read bits.
namespace hsts {
constexpr uint8_t INDEX = 0x03;
constexpr uint8_t PARAM_EMPTY = 0x08;
constexpr uint8_t PARAM_ROOM = 0x10;
constexpr uint8_t RESPONSE_READY = 0x20;
constexpr uint8_t DATA_READY = 0x40;
constexpr uint8_t BUSY = 0x80;
}  // namespace hsts

// Drive status byte, the first byte of most responses.
namespace stat {
constexpr uint8_t ERROR = 0x01;
constexpr uint8_t MOTOR = 0x02;
constexpr uint8_t SEEK_ERROR = 0x04;
constexpr uint8_t ID_ERROR = 0x08;
constexpr uint8_t SHELL_OPEN = 0x10;
constexpr uint8_t READING = 0x20;
constexpr uint8_t SEEKING = 0x40;
constexpr uint8_t PLAYING = 0x80;
}  // namespace stat

// Setmode bits.
namespace mode {
constexpr uint8_t AUTO_PAUSE = 0x02;
constexpr uint8_t REPORT = 0x04;
constexpr uint8_t XA_FILTER = 0x08;
constexpr uint8_t WHOLE_SECTOR = 0x20;
constexpr uint8_t XA_ADPCM = 0x40;
constexpr uint8_t DOUBLE_SPEED = 0x80;
}  // namespace mode

// Request register (index 0 of 0x1F801803).
namespace request {
constexpr uint8_t WANT_DATA = 0x80;
constexpr uint8_t SKIP_WORD = 0x40;  // reference FIFO model only
}  // namespace request

// Interrupt types in the flag register.
namespace irq {
constexpr uint8_t NONE = 0;
constexpr uint8_t DATA_READY = 1;
constexpr uint8_t COMPLETE = 2;
constexpr uint8_t ACKNOWLEDGE = 3;
constexpr uint8_t DATA_END = 4;
constexpr uint8_t ERROR = 5;
constexpr uint8_t TYPE = 0x07;
constexpr uint8_t ACK_BITS = 0x1F;
constexpr uint8_t READ_AS_ONE = 0xE0;
constexpr uint8_t ACK_CLEAR_PARAMS = 0x40;
constexpr uint8_t APPLY_VOLUME = 0x20;  // index 3 of 0x1F801803
}  // namespace irq

// Error reasons, the second byte of an INT5 answer.
namespace reason {
constexpr uint8_t INVALID = 0x10;
constexpr uint8_t MOTOR_ON = 0x20;
constexpr uint8_t AUDIO_DISC = 0x40;
constexpr uint8_t NOT_NOW = 0x80;
}  // namespace reason

// Command bytes.
namespace cmd {
constexpr uint8_t GETSTAT = 0x01, SETLOC = 0x02, PLAY = 0x03, READN = 0x06, MOTOR_ON = 0x07, STOP = 0x08,
                  PAUSE = 0x09, INIT = 0x0A, MUTE = 0x0B, DEMUTE = 0x0C, SETFILTER = 0x0D, SETMODE = 0x0E,
                  GETPARAM = 0x0F, GETLOC_L = 0x10, GETLOC_P = 0x11, GET_TN = 0x13, GET_TD = 0x14, SEEK_L = 0x15,
                  SEEK_P = 0x16, TEST = 0x19, GET_ID = 0x1A, READS = 0x1B, READ_TOC = 0x1E;
}  // namespace cmd

// CD-XA subheader bits.
namespace submode {
constexpr uint8_t AUDIO = 0x04;
constexpr uint8_t REAL_TIME = 0x40;
constexpr uint8_t END_OF_FILE = 0x80;
}  // namespace submode
namespace coding {
constexpr uint8_t STEREO = 0x01;
inline int rate_field(uint8_t c) { return (c >> 2) & 3; }  // 0 37,800 Hz, 1 18,900 Hz
inline int bits_field(uint8_t c) { return (c >> 4) & 3; }  // 0 4-bit samples
}  // namespace coding

// Markers of last_sector_have_raw besides 0 and 1.
constexpr uint8_t HAVE_RAW_AFTER_SEEK = 0xFE;
constexpr uint8_t HAVE_RAW_NONE = 0xFF;

// Volume matrix slots: left-to-left, left-to-right, right-to-left, right-to-right.
enum Volume { VOL_LL = 0, VOL_LR = 1, VOL_RL = 2, VOL_RR = 3 };
constexpr uint8_t UNITY = 0x80;

struct SectorSlot {
    uint8_t data[SECTOR_BYTES];
    int32_t loaded;  // bytes already handed to the data FIFO
    int32_t size;    // 0: empty
};

struct DataFifo {
    uint8_t data[SECTOR_BYTES];
    int32_t count;
    int32_t pos;
};

struct QueuedCommand {
    uint8_t cmd;
    uint8_t params[FIFO_BYTES];
    int32_t count;
    int32_t queued;
};

// The second response of the last command.
struct PendingResponse {
    uint8_t kind;
    int32_t active;
    int32_t phase;
    uint64_t due;
};

struct Lid {
    uint8_t open;
    uint8_t shell_open_latch;
    uint64_t deadline;  // 0 none; LID_STAYS_OPEN until a close event
};
constexpr uint64_t LID_STAYS_OPEN = ~uint64_t(0);
constexpr uint64_t LID_CYCLE = 67737600;  // two seconds from opening to closing by itself
constexpr uint64_t HEAD_STOPPED = ~uint64_t(0);

// The reference clock's pacing of the queued command and of interrupts.
struct SourceClock {
    uint64_t command_due = 0;
    uint64_t ready_due = 0;  // no interrupt is presented before it
    uint64_t reset_due = 0;  // end of the drive reset Init started
    int32_t command_phase = -1;
    int32_t args_remaining = 0;
};

// The reference drive's head.
struct DriveHead {
    int32_t valid = 0;
    int32_t lba = 0;
    int32_t target = 0;
    uint64_t due = 0;  // next step; HEAD_STOPPED never
    int32_t hold = 0;  // reading, or holding at its target
    int32_t reset_phase = 0;
    int32_t subq_lba = -1;  // where the subchannel reports the head
};

// The reference CD-audio model's playback.
struct SourceCdda {
    int32_t seeking = 0;
    int32_t q_valid = 0;
    int32_t track_filter = 0;  // -1 takes the first track seen
    int32_t played = 0;
    int32_t startup = 0;       // sectors after a start that produce no audio, up to 2
    int32_t buffer_index = 0;
    int32_t last_tens = 0;     // tens digit of the last report's frame; 0xFF none
    uint8_t buffers[2][RAW_BYTES] = {};
    uint8_t staged[8] = {};
    int32_t staged_type = 0;
    int32_t staged_count = 0;
};

// Everything the controller keeps; the default values are its power-on state.
struct State {
    // Register file.
    uint8_t index_reg = 0;
    uint8_t stat_reg = 0;
    uint8_t request_reg = 0;
    uint8_t irq_enable = 0x1F;
    uint8_t irq_flag = 0;
    uint8_t mode_reg = 0;
    uint8_t param_fifo[FIFO_BYTES] = {};
    int32_t param_count = 0;
    uint8_t response_fifo[FIFO_BYTES] = {};
    int32_t response_read = 0;
    int32_t response_count = 0;
    DataFifo data = {};
    SectorSlot ring[RING_SLOTS] = {};
    int32_t ring_read = 0;
    int32_t ring_write = 0;
    QueuedCommand queued = {};

    // Reference data FIFO.
    uint8_t source_fifo[SOURCE_FIFO_BYTES] = {};
    int32_t source_fifo_rd = 0;
    int32_t source_fifo_end = 0;
    uint8_t source_sector[SECTOR_BYTES] = {};
    int32_t source_sector_unloaded = 0;

    // Interrupt presentation.
    uint32_t irq_generation = 0;
    int32_t intc_request_latched = 0;
    uint32_t intc_latched_generation = 0;
    uint64_t irq_present_due = 0;
    uint8_t pending_dataready = 0;
    uint8_t pending_dataready_stat = 0;
    int32_t pending_dataready_slot = 0;
    uint64_t pending_present_due = 0;

    // CD audio volume; kept over a power-on.
    uint8_t cd_pending_vol[4] = {UNITY, 0, 0, UNITY};
    uint8_t cd_decode_vol[4] = {UNITY, 0, 0, UNITY};
    uint8_t cd_muted = 0;

    // Commands.
    PendingResponse pending = {};
    uint8_t seek_min = 0, seek_sec = 0, seek_sect = 0;
    int32_t setloc_lba = -1;
    int32_t setloc_pending = 0;
    int32_t setloc_seek_far = 0;
    uint64_t stream_generation = 0;
    uint8_t filter_file = 0;
    uint8_t filter_channel = 0;
    uint8_t source_seek_paused = 0;

    // Read stream.
    int32_t reading = 0;
    uint8_t read_cmd = 0;
    int32_t read_min = 0, read_sec = 0, read_sect = 0;
    uint8_t read_has_sector = 0;
    int32_t read_delay = 0;
    int32_t accel_block_accum = 0;

    // The last sector read.
    int32_t last_sector_lba = -1;
    int32_t last_sector_size = 0;
    uint32_t last_sector_frame = 0;
    uint8_t last_sector_mode = 0;
    uint8_t last_sector_have_raw = HAVE_RAW_NONE;
    uint8_t last_sector_raw_mode = 0;
    uint8_t last_sector_xa_file = 0;
    uint8_t last_sector_xa_channel = 0;
    uint8_t last_sector_xa_submode = 0;
    uint8_t last_sector_xa_coding = 0;
    uint8_t last_sector_buffer[SECTOR_BYTES] = {};
    uint8_t last_valid_subq[12] = {};
    int32_t last_valid_subq_available = 0;

    // XA-ADPCM decoder.
    uint8_t xa_stream_file = 0xFF;
    uint8_t xa_stream_channel = 0xFF;
    uint8_t xa_stream_coding = 0xFF;
    int32_t xa_stream_active = 0;
    int32_t xa_hist_l[2] = {};
    int32_t xa_hist_r[2] = {};
    int32_t xa_data_end_pending = 0;

    // CD-DA playback.
    int32_t cdda_playing = 0;
    int32_t cdda_track = 0;
    int32_t cdda_lba = 0;
    int32_t cdda_delay = 0;
    uint64_t cdda_sectors_played = 0;
    int32_t cdda_data_end_pending = 0;

    Lid lid = {};
    int32_t lid_irq_pending = 0;
    uint8_t source_lid_notice_pending = 0;
    uint8_t source_lid_response = 0;

    // Reference models.
    int32_t source_read_start_lba = 0;
    SourceClock clock;
    DriveHead head;
    SourceCdda cdda_ref;

    // Sector timing bookkeeping.
    uint64_t timing_next_due = 0;
    int64_t timing_pending_seq = -1;
    int64_t timing_irq_seq = -1;
    int64_t stream_open_seq = -1;
};

// Timing-model switches, read from the environment at power-on.
struct Models {
    bool firmware = false;
    bool xa_eof = false;
    bool cold_status = false;
    bool toc_seek = false;
    bool explicit_seek = false;
    bool read_pipeline = false;
    bool source_clock = false;
    bool drive = false;       // reference drive mechanics
    bool reset_seek_draw_jitter_first = false;
    bool lid_262 = false, lid_242 = false, lid_27 = false, tray_210 = false;
    bool source_cdda = false;
    bool source_fifo = false;
    // Any model that replaces the read start, seeks and pauses.
    bool any_source() const { return source_clock || read_pipeline || explicit_seek || toc_seek; }
    bool lid_model() const { return lid_242 || lid_27 || lid_262; }
    bool any() const
    {
        return firmware || xa_eof || cold_status || toc_seek || explicit_seek || read_pipeline || source_clock ||
               drive || reset_seek_draw_jitter_first || lid_262 || lid_242 || lid_27 || tray_210 || source_cdda ||
               source_fifo;
    }
};

// Known loading sequences the game's configuration lists, served at their own rate.
constexpr int WARM_ROUTES_MAX = 16;
constexpr int WARM_ROUTE_LBAS = 64;
struct WarmRoute {
    int32_t arm_lba;  // the Setloc target that announces the sequence
    int32_t lbas[WARM_ROUTE_LBAS];
    int32_t count;
    int32_t rate;  // sectors per video frame
};

// Fast loading besides the divisor: warm routes and the boost after a state
// load. Set up by the host for the run; not part of the machine state.
struct FastLoading {
    WarmRoute routes[WARM_ROUTES_MAX] = {};
    int32_t route_count = 0;
    int32_t configured = 0;
    int32_t enabled = 1;
    int32_t armed = 0;
    int32_t armed_lba = -1;
    int32_t active = 0;
    int32_t active_index = -1;
    int32_t next = 0;
    int32_t last_lba = -1;
    uint64_t matches = 0, mismatches = 0, sectors = 0;
    uint64_t consumer_waits = 0, consumer_wait_cycles = 0;
    int32_t boost_vblanks = 0;
};

// Diagnostic counters; never part of the machine state.
struct Counters {
    uint64_t ring_starved, ring_dropped;
    uint64_t int1_pended, int1_lost, dataready_fires;
    uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
    uint64_t stream_starts, silent_reads, silent_run, silent_run_max;
};

extern State s;
extern Models models;
extern FastLoading fast;
extern Counters counters;
extern IsoHandle* disc;
extern int32_t (*exception_probe)(void);
extern uint8_t id_string[4];
// Every DMA word goes to the event trace (PSX_CD_DMA_TRACE).
extern bool dma_trace;

// Machine seam: everything the controller needs of the machine around it.
uint64_t now();
void raise_irq_line();
uint32_t i_stat();
bool dma_transfer_running();
uint32_t host_frame();
uint32_t cycles_since_vblank();
void event_record(int32_t kind, int32_t value);
void event_record_aux(int32_t kind, uint32_t code, uint32_t value);
uint32_t guest_ra();
uint32_t guest_func_addr();
uint32_t guest_store_pc();
void install_machine_ports();

// Small conversions.
inline uint8_t to_bcd(int v) { return uint8_t(v / 10 * 16 + v % 10); }
inline int from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }
inline int32_t msf_to_lba(int m, int sec, int f) { return (m * 60 + sec) * 75 + f - 150; }
inline int32_t read_lba() { return msf_to_lba(s.read_min, s.read_sec, s.read_sect); }
inline int32_t seek_lba() { return msf_to_lba(s.seek_min, s.seek_sec, s.seek_sect); }
// Absolute time of an LBA as minute, second, frame; 0 below -150.
void lba_to_msf(int32_t lba, int& m, int& sec, int& f);
// The next sector to read becomes lba.
void set_read_lba(int32_t lba);
inline int32_t clamp_distance(uint64_t due, uint64_t at)
{
    if (due <= at) return 0;
    const uint64_t d = due - at;
    return d > uint64_t(MAX_DISTANCE) ? MAX_DISTANCE : int32_t(d);
}

bool disc_present();
bool xa_streaming();  // an XA-ADPCM stream is playing
int32_t native_sector_cycles();
// A delay shortened by the disc speed: divisor, instant rate, floor of 500.
int32_t accelerate(int32_t cycles);

// Registers and interrupts.
void set_irq(uint8_t type);
void fire_cdrom_irq();
void present_cdrom_irq();
void load_data_fifo(bool force);
// Runs the queued command once no interrupt is up, with its own parameters.
void run_queued_command();
void respond(const uint8_t* bytes, int count);
void respond_stat(uint8_t type);

// Commands.
void exec_command(uint8_t command);
void process_pending();
void schedule_pending(uint8_t kind, int64_t delay);
void reset_xa_decoder();

// Drive.
void start_read_stream(uint8_t command);
int32_t sector_delay_cycles();
int deliver_read_sector_with_raw(const uint8_t* raw, int64_t timing_seq);
int64_t cd_timing_begin_sector(int32_t lba);
void advance_msf();
void deliver_cdda_data_end();
int start_cdda_playback(int track);

// Sectors.
int read_sector_at_with_raw(int m, int sec, int f, const uint8_t* raw);
// The volume matrix on interleaved stereo frames, in place (nothing for the identity).
void apply_volume(int16_t* frames, int count);

// Set-up.
void stop_read_stream();
void stop_cdda_playback();
void clear_sector_buffer();
void close_stream_accounting();
// Prints the line and halts the machine with the exit status.
[[noreturn]] void halt(int status, const char* line);
// A draw of the reference clock from the tape; a tape that ran out halts the machine.
uint32_t source_clock_draw(uint32_t mask, uint32_t bound);
uint32_t clock_tape_cursor();
uint32_t clock_draws();
struct CdClockTapeView {
    const uint8_t* identity;
    uint32_t count;
    uint32_t cursor;
};
CdClockTapeView clock_tape();
// A saved tape position describes the loaded tape or a prefix of it.
bool clock_tape_position_ok(const uint8_t identity[32], uint32_t count, uint32_t cursor);
// A restored tape position: the loaded tape must begin with the saved one.
bool clock_tape_restore(const uint8_t identity[32], uint32_t count, uint32_t cursor, int32_t draws);

// Reference models.
int64_t seek_cycles(int64_t distance, bool motor_on);  // the seek formula, capped
uint32_t draw_seek_jitter();
int32_t source_implicit_read_seek_cycles();
void source_queue_command(uint8_t command);
void source_parameter_write();
void source_pace_command();
uint64_t source_command_event();  // when the queued command's pacing next moves, 0 none
void source_note_full_acknowledge();
bool source_ready();  // the reference clock lets an interrupt be presented now
void source_init_command();
void source_drive_init_command();
void source_reset_step();
bool source_init_waits_for_reset();
void source_drive_complete_explicit_seek();
int32_t source_drive_last_decoded();
void source_explicit_seek(uint8_t command);
void source_seek_complete(uint8_t kind);
void source_read_toc();
int64_t source_pause_complete_delay_cycles();
void source_pause_command();
void source_getloc_p();
bool source_getstat();  // false when no model changes Getstat
void process_source_lid_notice();
void source_cdda_find_q(int32_t from, int32_t step, int count);
void source_cdda_clear_play();
void source_cdda_present();
uint64_t source_cdda_event();
void source_cdda_motor_on();
void source_cdda_stop();
bool source_cdda_setmode();  // true when the model answered
void source_cdda_play();
void source_cdda_step(uint32_t cycles);

// Tray, lid and the reference head.
void stop_all_playback();
bool spin_up_running();
void present_lid_open_irq_if_ready();
void begin_tray_open_cycle();
void process_lid_state();
uint64_t lid_next_event();  // 0 none
void head_update();
bool netplay_active();

// Fast loading.
void fast_loading_power_on();
bool warm_route_active();
int32_t warm_route_rate();
void warm_route_disarm();
void warm_route_on_setloc(int32_t lba);
// A data read's delay shortened by the warm route in force, else as accelerate.
int32_t accelerate_read(int32_t cycles);

// The GetlocP answer for position x in track (starting at start).
void answer_position(int32_t x, int track, int32_t start);
// The GetlocP answer for a data position: the disc's Q record of sector x.
void answer_read_position(int32_t x);

// Diagnostics.
void trace_cdrom(uint8_t kind, uint32_t a, uint32_t b, uint8_t c);
void record_command_history(uint8_t kind, uint8_t command, const uint8_t* params, int count);
void record_sector_history(int32_t lba, int32_t size, uint8_t mode, uint8_t have_raw, const uint8_t* bytes,
                           uint64_t packed);
CdTimingRecord* timing_slot(int64_t seq);  // null when no longer held
CdTimingRecord& timing_open_record();      // the next record, cleared, with its sequence
void diagnostics_reset();
struct ProbeTotals {
    uint64_t count, cycles;
};
enum Probe { PROBE_READ_START, PROBE_PAUSE, PROBE_SEEK, PROBE_MOTOR, PROBE_STOP, PROBE_KINDS };
void probe_add(Probe p, int64_t cycles);
void burst_note_sector(int32_t rate, int32_t divisor);

// One line on standard error per kind of bad input, until the drive is reset.
enum Complaint { BAD_PARAMS, PAST_END, UNREADABLE, EMPTY_TRAY, UNSUPPORTED_COMMAND, COMPLAINT_KINDS };
void complain(Complaint kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void complaints_reset();

}  // namespace cdrom
