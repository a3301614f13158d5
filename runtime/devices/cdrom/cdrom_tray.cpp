// The drive's lid and the mounted image over a run: the full open-and-close
// cycle of a disc change, the separate lid events of input routes, the
// temporary mount while a state of another disc loads, the roster of the
// game's discs, and the reference drive's head, which the lid and the
// reference seek paths move.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

namespace {

constexpr uint64_t SPIN_UP = 33868800;    // one second of motor spin-up after a close
constexpr uint8_t LID_SECOND_BYTE = 0x08;
constexpr int ROSTER_MAX = 8;
constexpr size_t ROSTER_PATH_BYTES = 1024;

// Event codes of route_apply_event.
constexpr int ROUTE_TRAY_OPEN = 2, ROUTE_TRAY_CLOSE = 3, ROUTE_DISC_CHANGE = 4;

// Paths are packed from index 0 while callers number discs from 1, so disc 1 is s_roster[0] and
// number 0 means no selection.
char s_roster[ROSTER_MAX][ROSTER_PATH_BYTES];
int32_t s_roster_count = 0;
int32_t s_selected = 0;
bool s_restore_open = false;
IsoHandle* s_restore_previous = nullptr;
void (*s_disc_scope_sink)(int32_t) = nullptr;

uint32_t sector_count() { return disc ? iso_sector_count(disc) : 0; }
uint32_t track_count() { return disc ? uint32_t(iso_track_count(disc)) : 0; }

// The status byte the lid interrupt reports.
uint8_t lid_open_status()
{
    if (models.lid_242 || models.lid_262) return uint8_t((s.stat_reg & stat::MOTOR) | stat::SHELL_OPEN | stat::SEEK_ERROR);
    return models.lid_27 ? stat::SHELL_OPEN : uint8_t(stat::SHELL_OPEN | stat::ERROR);
}

// Latches the request before trying to present it, so an unacknowledged interrupt only delays the
// lid event: process_lid_state tries again while the latch is set.
void raise_lid_irq()
{
    s.lid_irq_pending = 1;
    present_lid_open_irq_if_ready();
}

void cancel_second_response()
{
    s.pending.active = 0;
    s.pending.due = 0;
}

// Takes ownership of h. The new handle goes into disc before the old one is closed, so disc never
// names a closed image.
void swap_in(IsoHandle* h)
{
    IsoHandle* old = disc;
    disc = h;
    s.last_valid_subq_available = 0;
    iso_close(old);
}

}  // namespace

void stop_all_playback()
{
    stop_read_stream();
    stop_cdda_playback();
    reset_xa_decoder();
}

// The deadline has two meanings: with the lid open it is the cycle of the automatic close, with
// the lid closed the end of the spin-up. Zero means no timer, and LID_STAYS_OPEN an opening
// without a timed close.
bool spin_up_running()
{
    return models.lid_model() && !s.lid.open && s.lid.deadline != 0 && s.lid.deadline != LID_STAYS_OPEN;
}

void present_lid_open_irq_if_ready()
{
    // Waits for irq_flag to clear, so the lid response does not replace one still to be
    // acknowledged.
    if (!s.lid_irq_pending || s.irq_flag != 0) return;
    if (models.tray_210 && models.source_clock && now() < s.clock.ready_due) return;
    s.stat_reg = lid_open_status();
    const uint8_t r[2] = {models.tray_210 ? s.source_lid_response : s.stat_reg, LID_SECOND_BYTE};
    respond(r, 2);
    set_irq(irq::ERROR);
    fire_cdrom_irq();
    s.lid_irq_pending = 0;
    s.source_lid_notice_pending = 0;
    s.source_lid_response = 0;
    // The response was built above from the fuller status, so this reduces only what later reads
    // of stat_reg see.
    if (models.lid_242) s.stat_reg = stat::SHELL_OPEN;
}

// Opens the lid for a limited time: process_lid_state closes it once the deadline has passed and
// the lid interrupt has been presented. raise_lid_irq may present at once and so replace the
// status set here.
void begin_tray_open_cycle()
{
    stop_all_playback();
    audio::reset();
    s.stat_reg = stat::SHELL_OPEN | stat::ERROR;
    s.pending_dataready = 0;
    s.timing_pending_seq = -1;
    s.lid.deadline = now() + LID_CYCLE;
    s.lid.open = 1;
    s.lid.shell_open_latch = 1;
    raise_lid_irq();
    trace_cdrom(0x4F, 0, uint32_t(LID_CYCLE), 0);
}

void process_lid_state()
{
    const uint64_t t = now();
    // Spin-up is over: the cached sector is dropped and the head parks at its present position,
    // where HEAD_STOPPED keeps head_update from moving it.
    if (spin_up_running() && t >= s.lid.deadline) {
        s.lid.deadline = 0;
        s.stat_reg |= stat::MOTOR;
        clear_sector_buffer();
        s.last_sector_lba = -1;
        s.head.hold = 0;
        s.head.target = s.head.lba;
        s.head.due = HEAD_STOPPED;
    }
    // Comes before the close test because the lid cannot close while its interrupt is pending;
    // presenting it here lets an overdue close happen in the same call.
    if (s.lid_irq_pending) present_lid_open_irq_if_ready();
    if (s.lid.open && !s.lid_irq_pending && s.lid.deadline != 0 && s.lid.deadline != LID_STAYS_OPEN &&
        t >= s.lid.deadline) {
        s.lid.open = 0;
        s.lid.deadline = 0;
        s.stat_reg = uint8_t((s.stat_reg & (models.lid_262 ? 0x1A : 0x1E)) | stat::SHELL_OPEN);
        if (disc) s.stat_reg |= stat::MOTOR;
        if (models.lid_model()) {
            // Keeps only bits 3 and 4. The deadline now times the spin-up, and the first branch
            // sets the motor bit when it expires.
            s.stat_reg &= 0x18;
            s.lid.deadline = t + SPIN_UP;
        }
        trace_cdrom(0x77, disc ? 1 : 0, 0, 0);
    }
}

// Returns the earliest cycle at which process_lid_state has timed work, or 0 for none. An open lid
// with a pending interrupt gives no close time, since that close must wait for the interrupt.
uint64_t lid_next_event()
{
    uint64_t due = 0;
    const auto take = [&](uint64_t d) {
        if (d && (!due || d < due)) due = d;
    };
    if (s.lid.deadline != LID_STAYS_OPEN && (spin_up_running() || (s.lid.open && !s.lid_irq_pending)))
        take(s.lid.deadline);
    if (s.lid_irq_pending && s.irq_flag == 0 && models.tray_210 && models.source_clock) take(s.clock.ready_due);
    return due;
}

void head_update()
{
    if (!models.drive || !s.head.valid || s.head.due == HEAD_STOPPED) return;
    const uint64_t t = now();
    if (t < s.head.due) return;
    const uint64_t period = uint64_t(native_sector_cycles());
    int32_t before = s.head.lba;
    // Catches up one step per elapsed sector period. The head advances to the limit, then jumps
    // back 8 sectors, but not below -150. With target 100 and hold set the limit is 101, so it
    // runs 100, 101, 93, 94 and so on up to 101 again; without hold the limit is 99. The
    // subchannel position is the one before the last step.
    while (s.head.due <= t) {
        before = s.head.lba;
        const int32_t limit = s.head.hold ? s.head.target + 1 : s.head.target - 1;
        s.head.lba = s.head.lba < limit ? s.head.lba + 1 : std::max(s.head.lba - 8, -150);
        s.head.due += period;
    }
    s.head.subq_lba = before;
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

int32_t cdrom_mounted_sector_count(void) { return int32_t(sector_count()); }
int32_t cdrom_mounted_track_count(void) { return int32_t(track_count()); }

// The image is opened before anything else changes, so a bad path leaves the drive as it was. The
// old image is closed only after playback has stopped and the lid cycle has begun.
int32_t cdrom_replace_disc(const char* path)
{
    if (!path || !path[0] || netplay_active()) return 0;
    IsoHandle* h = iso_open(path);
    if (!h) return 0;
    stop_all_playback();
    audio::reset();
    clear_sector_buffer();
    s.pending_dataready = 0;
    IsoHandle* old = disc;
    disc = h;
    s.last_valid_subq_available = 0;
    begin_tray_open_cycle();
    iso_close(old);
    trace_cdrom(0x57, sector_count(), track_count(), 0);
    return 1;
}

void debug_force_cd_reinsert(void) { begin_tray_open_cycle(); }

int32_t cdrom_route_observe(CdRouteObservation* out)
{
    if (out) {
        out->lid_open = s.lid.open;
        out->disc_present = disc_present() ? 1 : 0;
        out->sector_count = sector_count();
        out->track_count = track_count();
    }
    return int32_t(track_count());
}

// The handle is lent, not given: a later disc change closes it.
IsoHandle* cdrom_route_media_handle(void) { return disc; }

int32_t cdrom_route_tray_open(void)
{
    if (netplay_active() || s.lid.open) return 0;
    // This model only records the open lid and a pending notice; playback, status and interrupt
    // are left untouched here.
    if (models.tray_210) {
        s.lid.open = 1;
        s.lid.shell_open_latch = 1;
        s.lid.deadline = LID_STAYS_OPEN;
        s.source_lid_notice_pending = 1;
        return 1;
    }
    if (models.lid_model()) {
        // Brings the head up to the current cycle first, because head_update does nothing once due
        // is HEAD_STOPPED.
        if (models.drive && s.head.valid) head_update();
        s.head.due = HEAD_STOPPED;
    }
    stop_all_playback();
    audio::reset();
    s.stat_reg = lid_open_status();
    s.pending_dataready = 0;
    s.lid.open = 1;
    s.lid.shell_open_latch = 1;
    s.lid.deadline = LID_STAYS_OPEN;
    // Here the lid raises no interrupt and just drops the second response; lid_242 does both, and
    // the other models keep that response.
    if (models.lid_27) {
        cancel_second_response();
    } else {
        if (models.lid_242) cancel_second_response();
        raise_lid_irq();
    }
    trace_cdrom(0x4F, 0, 0, 0);
    return 1;
}

int32_t cdrom_route_tray_close(void)
{
    // Needs a mounted disc, unlike the timed close in process_lid_state, which also works on an
    // empty drive.
    if (netplay_active() || !disc || !s.lid.open) return 0;
    s.lid.open = 0;
    s.source_lid_notice_pending = 0;
    s.lid.deadline = 0;
    s.stat_reg = uint8_t((s.stat_reg & (models.lid_262 ? 0x08 : 0x0C)) | stat::SHELL_OPEN | stat::MOTOR);
    if (models.lid_model()) {
        s.stat_reg &= 0x18;
        s.lid.deadline = now() + SPIN_UP;
    }
    trace_cdrom(0x43, sector_count(), 0, 0);
    return 1;
}

int32_t cdrom_route_disc_select(const char* path)
{
    if (!path || !path[0] || !s.lid.open || netplay_active()) return 0;
    IsoHandle* h = iso_open(path);
    if (!h) return 0;
    swap_in(h);
    trace_cdrom(0x57, sector_count(), track_count(), 0);
    return 1;
}

int32_t cdrom_route_apply_event(int32_t type, const char* path, char* message, int32_t size)
{
    const char* failure = nullptr;
    // Only the low byte selects the event, so 0x103 is a tray close.
    switch (type & 0xFF) {
        case ROUTE_TRAY_OPEN:
            if (!cdrom_route_tray_open()) failure = "tray open failed";
            break;
        case ROUTE_TRAY_CLOSE:
            if (!cdrom_route_tray_close()) failure = "tray close failed";
            break;
        case ROUTE_DISC_CHANGE:
            if (!path || !path[0]) failure = "unsupported route event";
            else if (!cdrom_route_disc_select(path)) failure = "disc select failed";
            break;
        default: failure = "unsupported route event"; break;
    }
    if (!failure) return 1;
    if (message && size > 0) std::snprintf(message, size_t(size), "%s", failure);
    return 0;
}

// Mounts an image on trial. The previous handle stays open until cdrom_restore_mount_end, which
// closes it on commit or else closes the new one and puts it back. A second begin in between is
// refused.
int32_t cdrom_restore_mount_begin(const char* path)
{
    if (!path || !path[0] || netplay_active() || s_restore_open) return 0;
    IsoHandle* h = iso_open(path);
    if (!h) return 0;
    s_restore_previous = disc;
    s_restore_open = true;
    disc = h;
    return 1;
}

void cdrom_restore_mount_end(int32_t commit)
{
    if (!s_restore_open) return;
    if (commit) {
        iso_close(s_restore_previous);
        trace_cdrom(0x57, sector_count(), track_count(), 1);
    } else {
        iso_close(disc);
        disc = s_restore_previous;
    }
    s_restore_previous = nullptr;
    s_restore_open = false;
}

void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected)
{
    s_roster_count = 0;
    s_selected = 0;
    if (!paths || count <= 0) return;
    for (int32_t i = 0; i < std::min(count, ROSTER_MAX); ++i) {
        // The length must leave room for the terminator, which keeps the strcpy within its slot.
        if (!paths[i] || std::strlen(paths[i]) >= ROSTER_PATH_BYTES) continue;
        std::strcpy(s_roster[s_roster_count++], paths[i]);
    }
    if (selected >= 1 && selected <= s_roster_count) s_selected = selected;
}

int32_t cdrom_disc_roster_count(void) { return s_roster_count; }

const char* cdrom_disc_roster_path(int32_t number)
{
    return number >= 1 && number <= s_roster_count ? s_roster[number - 1] : nullptr;
}

int32_t cdrom_disc_selected(void) { return s_selected; }

int32_t cdrom_disc_select(int32_t number)
{
    const char* path = cdrom_disc_roster_path(number);
    if (!path || !path[0]) return 0;
    begin_tray_open_cycle();
    // The old image is closed before the new one opens, so a failed open leaves the drive empty
    // with nothing selected.
    iso_close(disc);
    disc = iso_open(path);
    if (!disc) {
        s_selected = 0;
        return 0;
    }
    s.last_valid_subq_available = 0;
    clear_sector_buffer();
    // The same sector number holds other data on the new disc, so the cached position must not
    // match.
    s.last_sector_lba = -1;
    s.last_sector_size = 0;
    s.setloc_lba = -1;
    ++s.stream_generation;
    warm_route_disarm();
    s_selected = number;
    // A roster of one disc reports scope 0; disc 2 of 3 reports 2.
    if (s_disc_scope_sink) s_disc_scope_sink(s_roster_count >= 2 ? number : 0);
    trace_cdrom(0x4D, uint32_t(number), 1, 0);
    return 1;
}

void cdrom_set_disc_scope_sink(void (*sink)(int32_t disc_number)) { s_disc_scope_sink = sink; }

}  // extern "C"
