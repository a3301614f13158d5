#pragma once
// The CD-ROM controller: register file at 0x1F801800-0x1F801803, the command
// set, the drive's timing, sector delivery with XA-ADPCM and CD-DA audio, and
// the host's view of the drive.
#include <cstdint>

#include "runtime/disc/disc_access.h"

struct StateWriter;

extern "C" {

// Power-on: reads the PSX_CD_* timing-model switches, resets the controller,
// mounts path (null keeps the mounted image; a path that does not open leaves
// the drive empty) and registers the controller with the machine. A switch it
// cannot accept prints its line and halts the machine with status 2.
void cdrom_init(const char* path);
// An image is mounted and the lid is closed.
int32_t cdrom_has_disc(void);
// While probe answers non-zero, presenting a new interrupt is held back.
void cdrom_set_exception_probe(int32_t (*probe)(void));
// The four identification bytes of the GetID answer ("SCEA", "SCEE", "SCEI").
void cdrom_set_id_string(const char* four_letters);

// Registers (any other address reads 0 and ignores writes).
uint8_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint32_t value);
// What further reads of a register would have noted beyond answering, once a
// wait loop's polls of it are skipped.
void cdrom_reads_repeated(uint32_t address, uint64_t reads);

// Data words for DMA channel 3.
uint32_t cdrom_dma_read(void);
uint32_t cdrom_dma_read_padded(void);
int cdrom_dma_ready(void);
uint32_t cdrom_dma_sector_word_count(void);

// Device scheduling: cycles to the next drive event (0xFFFFFFFF none; only
// with bit 2 of mask), and advancing by the cycles elapsed since the last call.
uint32_t cdrom_cycles_to_irq(uint32_t mask);
void cdrom_advance(uint32_t cycles);
void cdrom_tick(void);

// Positions and streams.
int32_t cdrom_get_setloc_lba(void);
int32_t cdrom_get_stream_start_lba(void);
int32_t cdrom_get_delivered_lba(void);
uint64_t cdrom_get_stream_generation(void);
int32_t cdrom_xa_stream_active(void);
int32_t cdrom_fmv_stream_pending(void);

// Host queries about loading.
int32_t cdrom_load_in_progress(void);
int32_t cdrom_data_load_read_now(void);
int32_t cdrom_xa_mode_enabled(void);
int32_t cdrom_data_read_active(void);

// Disc speed: the divisor in force (1 native, n faster, 0 instant), the one
// the game phase takes when the game starts, and the instant rate in sectors
// per video frame (1..4096).
extern int32_t g_disc_speed_divisor;
extern int32_t g_game_divisor;
extern int32_t g_instant_max_per_frame;
void cdrom_set_speed(int32_t divisor);
int32_t cdrom_get_speed(void);
void cdrom_set_game_speed(int32_t divisor);
int32_t cdrom_get_game_speed(void);
void cdrom_notify_game_started(void);
void cdrom_set_instant_rate(int32_t sectors_per_frame);
int32_t cdrom_get_instant_rate(void);

// Routes of warm loading: after a Setloc to arm_lba, the Setloc targets lbas
// (count 1..64) are served at rate sectors per frame (1..4096). At most 16.
void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, int32_t count, int32_t rate);
int32_t cdrom_warm_route_set_enabled(int32_t on);
// The route state as JSON members without braces.
void cdrom_warm_route_stats_json(char* buffer, int32_t size);
// After a state load the drive's pending delays are cut for 180 VBlanks.
void cdrom_accelerate_after_savestate(void);
void cdrom_savestate_boost_vblank(void);
int32_t cdrom_savestate_cd_wait_active(void);
int32_t cdrom_savestate_boost_vblanks_remaining(void);

// Tray and lid. The full cycle (replace, reinsert, disc select) opens the lid
// with interrupt 5 and closes it two seconds later by itself.
int32_t cdrom_mounted_sector_count(void);
int32_t cdrom_mounted_track_count(void);
int32_t cdrom_replace_disc(const char* path);
void debug_force_cd_reinsert(void);

// Lid events of input routes.
struct CdRouteObservation {
    uint32_t lid_open;
    uint32_t disc_present;
    uint32_t sector_count;
    uint32_t track_count;
};
int32_t cdrom_route_observe(CdRouteObservation* out);
IsoHandle* cdrom_route_media_handle(void);
int32_t cdrom_route_tray_open(void);
int32_t cdrom_route_tray_close(void);
int32_t cdrom_route_disc_select(const char* path);
// Event 2 opens the lid, 3 closes it, 4 changes the disc to path; 0 with a
// short reason in message when refused.
int32_t cdrom_route_apply_event(int32_t type, const char* path, char* message, int32_t size);

// A state of another disc loads on that disc mounted for the while.
int32_t cdrom_restore_mount_begin(const char* path);
void cdrom_restore_mount_end(int32_t commit);

// The game's discs (at most 8 paths below 1,024 characters); numbers are 1-based.
void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected);
int32_t cdrom_disc_roster_count(void);
const char* cdrom_disc_roster_path(int32_t number);
int32_t cdrom_disc_selected(void);
int32_t cdrom_disc_select(int32_t number);
// Told the disc number after a disc select (0 with fewer than two discs); the
// save states keep a scope per disc.
void cdrom_set_disc_scope_sink(void (*sink)(int32_t disc_number));

// The state-image section of the controller (id 11).
enum { CDROM_STATE_SECTION = 11 };
uint32_t cdrom_snapshot_bytes(void);
void cdrom_snapshot_write(StateWriter* writer);
int cdrom_snapshot_validate(const uint8_t* data, uint32_t length);
int cdrom_snapshot_read(const uint8_t* data, uint32_t length);
void cdrom_resync_deadlines_after_restore(void);

// Resident reads for mods: a whole ReadN run (count sectors of 2048 bytes in
// run) completed at once through copy, or one sector fed to a running ReadN;
// both only when the drive is exactly where the data belongs and the data is
// what the disc holds there. 1 when done, 0 with nothing changed.
int32_t cdrom_resident_complete_read(int32_t first_lba, int32_t count, const uint8_t* run,
                                     int (*copy)(void* arg), void* arg);
int32_t cdrom_resident_feed_sector(int32_t lba, const uint8_t* data);

// The timing-model switches packed as stored in state images.
uint32_t source_snapshot_flags(void);

}  // extern "C"
