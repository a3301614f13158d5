#pragma once
// The CD-ROM controller: register file at 0x1F801800-0x1F801803, the command
// set, the drive's timing, sector delivery with XA-ADPCM and CD-DA audio, and
// the host's view of the drive.
#include <cstdint>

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

// The timing-model switches packed as stored in state images.
uint32_t source_snapshot_flags(void);

}  // extern "C"
