// Power-on of the CD-ROM controller: the timing-model switches, the clock
// tape, the power-on state, the mounted image and the status byte; and the
// small state routines the rest of the controller shares.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/halt.h"
#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/cdrom/cd_clock_tape.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/devices/cdrom/cdrom_state_fields.h"

extern "C" {
// cdrom_init rebuilds the controller in a fixed order: environment switches into models, a fresh s
// that keeps the volume matrices, the image, and then the status byte that depends on all of
// these. A bad switch halts before s is touched. The objects defined here are the shared state
// that the rest of the controller works on. The clock tape hands out random words through a cursor
// that moves forward with draws and can be set back only by a matching restore. The speed settings
// take effect when accelerate turns native cycles into delays.
int32_t g_disc_speed_divisor = 1;
// Held back until cdrom_notify_game_started copies it into the active divisor, so booting runs at
// divisor 1. cdrom_init does not reset it.
int32_t g_game_divisor = 1;
// Sectors per frame, used by accelerate when the divisor is 0.
int32_t g_instant_max_per_frame = 32;
}

namespace cdrom {

State s;
Models models;
Counters counters;
IsoHandle* disc = nullptr;
// When null, present_cdrom_irq never holds an interrupt back.
int32_t (*exception_probe)(void) = nullptr;
uint8_t id_string[4] = {'S', 'C', 'E', 'A'};
bool dma_trace = false;

namespace {

CdClockTape s_tape;
// Counts successful draws, apart from the tape cursor; a restore must supply both.
uint32_t s_clock_draws = 0;
bool s_complained[COMPLAINT_KINDS];

const char* env_value(const char* name)
{
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && v[0] ? v : nullptr;
}

// "default" or unset: off; "calderine-2.2.2": on; anything else refuses.
void read_firmware_style_switch(const char* name, bool& on)
{
    on = false;
    const char* v = env_value(name);
    if (!v || std::strcmp(v, "default") == 0) return;
    if (std::strcmp(v, "calderine-2.2.2") == 0) {
        on = true;
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line, "[CDROM] Unsupported %s=%s\n", name, v);
    halt(2, line);
}

[[noreturn]] void refuse(const char* line) { halt(2, line); }

void read_models()
{
    // Starts from defaults, so a second power-on inherits no switch from the first.
    models = Models{};
    read_firmware_style_switch("PSX_CD_FIRMWARE_MODEL", models.firmware);
    read_firmware_style_switch("PSX_CD_XA_EOF_MODEL", models.xa_eof);
    read_firmware_style_switch("PSX_CD_COLD_STATUS_MODEL", models.cold_status);
    read_firmware_style_switch("PSX_CD_TOC_SEEK_MODEL", models.toc_seek);
    read_firmware_style_switch("PSX_CD_EXPLICIT_SEEK_MODEL", models.explicit_seek);
    const char* pipeline = env_value("PSX_CD_READ_START_MODEL");
    // Unlike the switches above, an unknown value here just leaves the model off; it is the source
    // clock that insists on it.
    models.read_pipeline = pipeline && std::strcmp(pipeline, "calderine-2.2.2-pipeline") == 0;

    s_tape = CdClockTape{};
    s_clock_draws = 0;
    if (const char* tape = env_value("PSX_CD_SOURCE_CLOCK_TAPE")) {
        // The tape is loaded only when all three models are already on, which is why they are read
        // first.
        if (!models.toc_seek || !models.explicit_seek || !models.read_pipeline || !cd_tape_load(&s_tape, tape))
            refuse("[CDROM] Source clock needs a valid tape, source seek models and source pipeline\n");
        // Set only after a successful load, so the later checks of source_clock also mean that a
        // tape is present.
        models.source_clock = true;
    }
    if (const char* extension = env_value("PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION")) {
        // The refusal leaves by a long jump: the longer tape is gone by then.
        bool kept = false;
        {
            CdClockTape longer;
            // The extension must be longer than the current tape and match its identity over the
            // current count.
            if (models.source_clock && cd_tape_load(&longer, extension) && longer.count > s_tape.count &&
                cd_tape_identity_matches(&longer, s_tape.identity, s_tape.count, s_tape.cursor)) {
                // The cursor carries over, so draws continue at the same word of the longer tape.
                longer.cursor = s_tape.cursor;
                s_tape = std::move(longer);
                kept = true;
            }
        }
        if (!kept) refuse("[CDROM] Source clock extension must preserve the entire original tape prefix\n");
    }

    if (const char* drive = env_value("PSX_CD_DRIVE_MODEL")) {
        const bool calderine = std::strcmp(drive, "calderine-2.7") == 0 || std::strcmp(drive, "calderine-2.4.2") == 0 ||
                               std::strcmp(drive, "calderine-2.6.2") == 0;
        const bool mirewick = std::strcmp(drive, "mirewick-1.29.0") == 0 || std::strcmp(drive, "mirewick-1.32.1") == 0;
        if (!calderine && !mirewick) {
            char line[256];
            std::snprintf(line, sizeof line, "[CDROM] Unsupported PSX_CD_DRIVE_MODEL=%s\n", drive);
            refuse(line);
        }
        if (!models.source_clock) refuse("[CDROM] PSX_CD_DRIVE_MODEL needs the source clock tape\n");
        // The default draw order follows the family: jitter first for calderine, floor first for
        // mirewick. The init draw order switch below can override it, so it must be read later.
        models.reset_seek_draw_jitter_first = calderine;
        models.drive = true;
        // A calderine drive sets exactly one of the three lid flags; a mirewick drive sets none.
        models.lid_262 = std::strcmp(drive, "calderine-2.6.2") == 0;
        models.lid_27 = std::strcmp(drive, "calderine-2.7") == 0;
        models.lid_242 = std::strcmp(drive, "calderine-2.4.2") == 0;
    }
    if (const char* order = env_value("PSX_CD_INIT_DRAW_ORDER")) {
        if (!models.drive) refuse("[CDROM] PSX_CD_INIT_DRAW_ORDER needs PSX_CD_DRIVE_MODEL\n");
        if (std::strcmp(order, "jitter-first") == 0) {
            models.reset_seek_draw_jitter_first = true;
        } else if (std::strcmp(order, "floor-first") == 0) {
            models.reset_seek_draw_jitter_first = false;
        } else {
            char line[256];
            std::snprintf(line, sizeof line, "[CDROM] Unsupported PSX_CD_INIT_DRAW_ORDER=%s\n", order);
            refuse(line);
        }
    }
    if (const char* cdda = env_value("PSX_CD_CDDA_MODEL")) {
        if (std::strcmp(cdda, "calderine-2.3") != 0 || !models.source_clock)
            refuse("[CDROM] Invalid source CDDA model or missing clock\n");
        models.source_cdda = true;
    }
    const char* fifo = env_value("PSX_CD_DMA_MODEL");
    models.source_fifo = fifo && std::strcmp(fifo, "calderine-2.2.2") == 0;
    const char* trace = env_value("PSX_CD_DMA_TRACE");
    // Any non-empty value turns tracing on unless it begins with 0.
    dma_trace = trace && trace[0] != '0';
    const char* tray = env_value("PSX_CD_TRAY_MODEL");
    // Takes effect only with the calderine-2.7 drive, so it must come after the drive switch;
    // otherwise it is ignored.
    models.tray_210 = tray && std::strcmp(tray, "calderine-2.10") == 0 && models.lid_27;
}

}  // namespace

void lba_to_msf(int32_t lba, int& m, int& sec, int& f)
{
    // Disc time starts 150 sectors before LBA 0: LBA 0 is 00:02:00 and LBA 4350 is 01:00:00.
    // Anything below -150 is pinned to 00:00:00.
    const int32_t a = lba < -150 ? 0 : lba + 150;
    m = a / 4500, sec = (a / 75) % 60, f = a % 75;
}

void set_read_lba(int32_t lba)
{
    int m, sec, f;
    lba_to_msf(lba, m, sec, f);
    // The read position is stored only as minute, second and frame; read_lba has to agree with
    // this form.
    s.read_min = m, s.read_sec = sec, s.read_sect = f;
}

// An open lid counts as no disc even though the image stays mounted.
bool disc_present() { return disc != nullptr && !s.lid.open; }

bool xa_streaming() { return s.xa_stream_active != 0; }

int32_t native_sector_cycles() { return (s.mode_reg & mode::DOUBLE_SPEED) ? SECTOR_CYCLES_2X : SECTOR_CYCLES_1X; }

int32_t accelerate(int32_t cycles)
{
    int32_t d = cycles;
    // A divisor of 1 or more scales the native time: 400000 cycles at divisor 4 become 100000.
    // Divisor 0 ignores the native time and spreads the sectors evenly over a frame.
    if (g_disc_speed_divisor >= 1) d = cycles / g_disc_speed_divisor;
    else if (g_instant_max_per_frame >= 1) d = FRAME_CYCLES / g_instant_max_per_frame;
    // The floor keeps very fast settings from producing a zero delay.
    return d <= MIN_DELAY ? MIN_DELAY : d;
}

int32_t accelerate_read(int32_t cycles)
{
    // An active warm route sets its own rate and overrides both speed settings.
    if (!warm_route_active()) return accelerate(cycles);
    const int32_t d = FRAME_CYCLES / warm_route_rate();
    return d <= MIN_DELAY ? MIN_DELAY : d;
}

void close_stream_accounting()
{
    // A negative number means no stream is open, so closing twice counts nothing.
    if (s.stream_open_seq < 0) return;
    // An unchanged total means no timing record was added since the number was stored: the read
    // ended without a sector.
    if (uint64_t(s.stream_open_seq) == cdrom_timing_total()) {
        ++counters.silent_reads;
        ++counters.silent_run;
        if (counters.silent_run > counters.silent_run_max) counters.silent_run_max = counters.silent_run;
    } else {
        counters.silent_run = 0;
    }
    s.stream_open_seq = -1;
}

void stop_read_stream()
{
    // Accounting comes first, while the stream still counts as open.
    close_stream_accounting();
    s.reading = 0;
    s.read_has_sector = 0;
    s.read_cmd = 0;
    s.read_delay = 0;
    s.timing_next_due = 0;
    // A data-ready that was held back is withdrawn too, so a later acknowledge cannot post it. The
    // status bits and the ring are left alone; callers clear those themselves.
    s.pending_dataready = 0;
    s.pending_dataready_stat = 0;
    s.pending_present_due = 0;
    s.timing_pending_seq = -1;
}

void stop_cdda_playback()
{
    // Under the source clock the drive is also marked as paused once playback ends.
    if (models.source_clock) {
        source_cdda_clear_play();
        s.source_seek_paused = 1;
    }
    s.cdda_playing = 0;
    s.cdda_track = 0;
    s.cdda_delay = 0;
    s.cdda_data_end_pending = 0;
    s.stat_reg &= uint8_t(~stat::PLAYING);
}

void clear_sector_buffer()
{
    s.data = DataFifo{};
    for (SectorSlot& slot : s.ring) slot = SectorSlot{};
    s.ring_read = s.ring_write = 0;
    // The guest has to request data again after this; the resident read sets the bit itself for
    // that reason.
    s.request_reg &= uint8_t(~request::WANT_DATA);
    // Only the count is cleared; the bytes in source_sector and the source FIFO stay.
    s.source_sector_unloaded = 0;
}

void halt(int status, const char* line)
{
    std::fputs(line, stderr);
    // The message is flushed before psx_halt_silent takes control.
    std::fflush(stderr);
    psx_halt_silent(status, line);
}

void complain(Complaint kind, const char* fmt, ...)
{
    // Each kind is printed once per power-on, so a game that keeps hitting the same bad sector
    // does not flood the log.
    if (s_complained[kind]) return;
    s_complained[kind] = true;
    char text[256];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to 255 characters.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    std::fprintf(stderr, "lumivane runtime: cdrom: %s\n", text);
}

void complaints_reset()
{
    for (bool& c : s_complained) c = false;
}

// A draw of the reference clock; an exhausted tape stops the controller.
uint32_t source_clock_draw(uint32_t mask, uint32_t bound)
{
    uint32_t value = 0;
    if (!cd_tape_draw(s_tape, mask, bound, value)) {
        char line[96];
        std::snprintf(line, sizeof line, "[CDROM] Source clock random tape exhausted at word %u\n", s_tape.cursor);
        halt(2, line);
    }
    ++s_clock_draws;
    return value;
}

uint32_t clock_tape_cursor() { return s_tape.cursor; }
uint32_t clock_draws() { return s_clock_draws; }

CdClockTapeView clock_tape() { return {s_tape.identity, s_tape.count, s_tape.cursor}; }

bool clock_tape_position_ok(const uint8_t identity[32], uint32_t count, uint32_t cursor)
{
    return cd_tape_identity_matches(&s_tape, identity, count, cursor) != 0;
}

bool clock_tape_restore(const uint8_t identity[32], uint32_t count, uint32_t cursor, int32_t draws)
{
    // More draws than consumed words is refused: 5 draws with the cursor at 3 cannot be restored.
    // Both checks come before the first change, so a failed restore leaves the tape as it was.
    if (draws < 0 || cursor < uint32_t(draws)) return false;
    if (!cd_tape_identity_matches(&s_tape, identity, count, cursor)) return false;
    s_tape.cursor = cursor;
    s_clock_draws = uint32_t(draws);
    return true;
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

void cdrom_init(const char* path)
{
    complaints_reset();
    // Comes before the status byte is built, because cold_status affects it.
    read_models();

    // Power-on values; the volume matrices survive it.
    uint8_t pending_vol[4], decode_vol[4];
    std::memcpy(pending_vol, s.cd_pending_vol, 4);
    std::memcpy(decode_vol, s.cd_decode_vol, 4);
    s = State{};
    std::memcpy(s.cd_pending_vol, pending_vol, 4);
    std::memcpy(s.cd_decode_vol, decode_vol, 4);
    counters = Counters{};
    g_disc_speed_divisor = 1;
    fast_loading_power_on();
    audio::reset();
    diagnostics_reset();

    if (path) {
        // The old image is closed before the new one opens. With a null path the mounted image
        // stays.
        iso_close(disc);
        disc = iso_open(path);
        s.last_valid_subq_available = 0;
    }
    const bool present = disc_present();
    s.stat_reg = present ? stat::MOTOR : stat::SHELL_OPEN;
    // The cold status model reports the shell as open even with a disc present.
    if (models.cold_status) s.stat_reg |= stat::SHELL_OPEN;
    s.source_seek_paused = present ? 1 : 0;

    install_machine_ports();
    trace_cdrom(0x4E, 0, s.source_seek_paused, 0);
}

int32_t cdrom_has_disc(void) { return disc_present() ? 1 : 0; }

void cdrom_set_exception_probe(int32_t (*probe)(void)) { exception_probe = probe; }

void cdrom_set_id_string(const char* four_letters)
{
    if (!four_letters) return;
    // Stops at the terminator, so a shorter string replaces only the first letters: AB turns SCEA
    // into ABEA.
    for (int i = 0; i < 4 && four_letters[i]; ++i) id_string[i] = uint8_t(four_letters[i]);
}

int32_t cdrom_get_setloc_lba(void) { return s.setloc_lba; }
int32_t cdrom_get_stream_start_lba(void) { return s.setloc_lba; }
int32_t cdrom_get_delivered_lba(void) { return s.last_sector_lba; }
uint64_t cdrom_get_stream_generation(void) { return s.stream_generation; }
int32_t cdrom_xa_stream_active(void) { return xa_streaming() ? 1 : 0; }
int32_t cdrom_fmv_stream_pending(void)
{
    constexpr uint8_t streaming = mode::XA_FILTER | mode::WHOLE_SECTOR | mode::XA_ADPCM;
    // While reading, any one of the three mode bits is enough; no XA sector need have been decoded
    // yet.
    return xa_streaming() || (s.reading && (s.mode_reg & streaming)) ? 1 : 0;
}

// A negative value becomes 1, but 0 is kept because it selects the instant rate in accelerate.
void cdrom_set_speed(int32_t divisor) { g_disc_speed_divisor = divisor < 0 ? 1 : divisor; }
int32_t cdrom_get_speed(void) { return g_disc_speed_divisor; }
void cdrom_set_game_speed(int32_t divisor) { g_game_divisor = divisor < 0 ? 1 : divisor; }
int32_t cdrom_get_game_speed(void) { return g_game_divisor; }
void cdrom_notify_game_started(void) { g_disc_speed_divisor = g_game_divisor; }
// Held to 1 through 4096, so accelerate never divides by zero.
void cdrom_set_instant_rate(int32_t n) { g_instant_max_per_frame = n < 1 ? 1 : n > 4096 ? 4096 : n; }
int32_t cdrom_get_instant_rate(void) { return g_instant_max_per_frame; }

uint32_t source_snapshot_flags(void)
{
    // A flag's bit is its place in this list: firmware is bit 0 and source_clock bit 5. Inserting
    // an entry would shift all later bits, so new ones belong at the end.
    const bool bits[] = {models.firmware, models.cold_status, models.toc_seek, models.explicit_seek,
                         models.read_pipeline, models.source_clock, models.drive, models.source_cdda,
                         models.reset_seek_draw_jitter_first, models.xa_eof, models.source_fifo, models.lid_262,
                         models.lid_242, models.lid_27, models.tray_210};
    uint32_t flags = 0;
    for (uint32_t i = 0; i < sizeof bits / sizeof bits[0]; ++i) flags |= uint32_t(bits[i]) << i;
    return flags;
}

}  // extern "C"
