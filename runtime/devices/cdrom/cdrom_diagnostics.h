/*
 * Gives readers outside the controller a C-linkage view of what the drive did, in plain
 * fixed-width records. Each history is a running sequence kept in a finite ring, so a reader takes
 * the total and works back from it to the records that still exist. The trace, command and sector
 * functions hand out a pointer into the ring itself, while timing records, bursts and the snapshot
 * go into storage the caller supplies.
 */
#pragma once
// The CD-ROM controller's diagnostic records: fixed rings of events, commands,
// delivered sectors, sector timing and read bursts, and the controller
// snapshot. They cost no guest time and never influence the drive.
#include <cstdint>

extern "C" {

struct CdTraceEntry {
    uint64_t seq;
    uint64_t cycle;
    uint32_t guest_ra;
    uint32_t a;
    uint32_t b;
    uint32_t func_addr;
    uint32_t store_pc;
    uint32_t frame;
    uint32_t i_stat;
    uint8_t kind;
    uint8_t c;
    uint8_t index_reg;
    uint8_t stat_reg;
    uint8_t irq_enable;
    uint8_t irq_flag;
    uint8_t param_count;
    uint8_t response_read;
    uint8_t response_count;
    uint8_t data_pending;
    uint8_t request_reg;
    uint8_t mode_reg;
    uint8_t pending_cmd;
    uint8_t pending_active;
    uint8_t reading;
    uint8_t read_cmd;
    int32_t data_pos;
    int32_t data_size;
    int32_t pending_due_in;
    int32_t read_delay;
};

struct CdCommandRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t func_addr;
    uint32_t store_pc;
    uint32_t i_stat;
    uint8_t kind;  // 'C' executed, 'Q' queued
    uint8_t cmd;
    uint8_t param_count;
    uint8_t params[16];
    uint8_t stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect;
    uint8_t read_min, read_sec, read_sect;
    uint8_t read_cmd;
    uint8_t reading;
    uint8_t pending_cmd;
    uint8_t pending_active;
    uint8_t queued_cmd;
    uint8_t queued_active;
    uint8_t source_clock;
    uint32_t tape_cursor;
    uint32_t clock_draws;
    uint8_t play_debug[80];
    uint8_t response_count;
    uint8_t response[16];
};

struct CdSectorRecord {
    uint64_t seq;
    int32_t lba;
    int32_t size;
    uint32_t frame;
    uint8_t mode;
    uint8_t have_raw;
    uint8_t raw_mode;
    uint8_t xa_file;
    uint8_t xa_channel;
    uint8_t xa_submode;
    uint8_t xa_coding;
    uint8_t data_delivered;
    uint8_t xa_audio_delivered;
    uint8_t skip_reason;
    uint16_t kept;
    uint8_t head[128];
};

// The bits add up as a sector moves on. One that finds the guest busy gets DATA and PENDED; when
// its interrupt is raised later, ARMED joins them, giving 0x01 + 0x04 + 0x10 = 0x15. If a newer
// sector replaces it first, LOST is set instead and the flags come to 0x0D. DMA_REFILL marks a
// sector that arrived during a running DMA transfer and raised no interrupt of its own.
enum CdTimingFlag : uint8_t {
    CD_TIMING_DATA = 0x01,
    CD_TIMING_DMA_REFILL = 0x02,
    CD_TIMING_PENDED = 0x04,
    CD_TIMING_LOST = 0x08,
    CD_TIMING_ARMED = 0x10,
    CD_TIMING_EXPOSED = 0x20,
};

// The drive takes scheduled, start and armed from the controller's own clock, not from host time.
// The difference start minus scheduled is how late the sector was handled; the two are equal when
// no due time was on record. armed is written together with CD_TIMING_ARMED, so test the flag
// before using it.
struct CdTimingRecord {
    uint64_t seq;
    uint64_t scheduled;
    uint64_t start;
    uint64_t armed;
    uint64_t exposed;
    uint32_t frame;
    int32_t lba;
    uint8_t flags;
};

struct CdReadBurst {
    uint32_t first_frame;
    uint32_t last_frame;
    uint64_t start_ms;
    uint64_t end_ms;
    uint32_t sectors;
    uint32_t rate;
    uint32_t divisor;
};

struct CdromDebugSnapshot {
    uint64_t trace_seq;
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect;
    uint8_t pending_cmd;
    uint8_t queued_cmd;
    uint8_t queued_active;
    uint8_t queued_param_count;
    int32_t disc_present;
    int32_t param_count;
    int32_t response_read;
    int32_t response_count;
    int32_t data_pos;
    int32_t data_pending;
    int32_t data_size;
    int32_t reading;
    int32_t read_min, read_sec, read_sect;
    uint8_t read_cmd;
    uint8_t filter_file;
    uint8_t filter_channel;
    uint8_t cd_muted;
    int32_t read_delay;
    int32_t irq_present_in;
    int32_t pending_active;
    int32_t pending_due_in;
    int32_t pending_phase;
    int32_t disc_speed_divisor;
    uint32_t i_stat;
    int32_t last_sector_lba;
    int32_t last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode;
    uint8_t last_sector_have_raw;
    uint64_t read_hold_cycles;
    uint64_t read_hold_events;
    // The drive adds to int1_pended for each sector it has to hold back, and to int1_lost when
    // such a sector is replaced before its interrupt was raised, so a lost sector counts in both.
    uint64_t int1_pended;
    uint64_t int1_lost;
    uint64_t ring_starved;
    uint64_t ring_dropped;
    uint64_t accel_consumer_waits;
    uint64_t accel_consumer_wait_cycles;
    uint8_t dataready_pended;
};

struct CdLastSectorInfo {
    int32_t data_pending;
    int32_t data_pos;
    int32_t data_size;
    int32_t lba;
    int32_t size;
    uint32_t frame;
    uint8_t mode;
    uint8_t have_raw;
};

// Ring sizes.
enum {
    // With 70,000 trace entries written, the oldest one left is 70,000 - 65,536 = 4,464, and the
    // newest, 69,999, sits at index 4,463. Until the total exceeds the ring size, the valid
    // entries start at index 0.
    CD_TRACE_ENTRIES = 65536,
    CD_COMMAND_ENTRIES = 8192,
    CD_SECTOR_ENTRIES = 8192,
    CD_TIMING_ENTRIES = 4096,
    CD_BURST_ENTRIES = 128,
};

// Each stores the ring's base (when out is given) and returns the records
// written so far; the record of sequence n sits at n modulo the ring size.
uint64_t cdrom_debug_get_trace(const CdTraceEntry** out);
uint64_t cdrom_debug_get_command_history(const CdCommandRecord** out);
uint64_t cdrom_debug_get_sector_history(const CdSectorRecord** out);
void cdrom_debug_clear_trace(void);
void cdrom_debug_clear_command_history(void);
void cdrom_debug_clear_sector_history(void);
void cdrom_debug_snapshot(CdromDebugSnapshot* out);
int cdrom_debug_copy_last_sector(int32_t offset, int32_t length, uint8_t* dest, CdLastSectorInfo* info);

uint64_t cdrom_timing_total(void);
int cdrom_timing_record(uint64_t seq, CdTimingRecord* out);
void cdrom_timing_reset(void);
void cdrom_timing_stats_json(char* buffer, int32_t size);

int32_t cdrom_get_bursts(CdReadBurst* out, int32_t count);
uint64_t cdrom_get_burst_total(void);
void cdrom_silent_read_stats(uint64_t* stream_starts, uint64_t* silent_reads, uint64_t* longest_run);
uint64_t cdrom_get_dataready_fires(void);

}  // extern "C"
