// Resident reads: mods that keep disc files in host memory serve the game's
// reads without waiting for the drive. Both entry points act only when the
// drive is exactly where the offered data belongs and the data is byte for
// byte what the disc holds there, so a resident read changes timing, never
// content; anything else is refused and the drive goes on untouched.
#include <cstring>

#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/hw/dma.h"

namespace cdrom {

namespace {

constexpr int32_t LBA_LIMIT = 0x7FFFFF00;
constexpr int HEADER = 12, SUBHEADER = 16, USER_DATA = 24;
constexpr int WHOLE_SECTOR_TAKEN = 2060;  // header, subheader and data of a whole sector
constexpr uint8_t READ_MODE = mode::DOUBLE_SPEED;
constexpr uint8_t READ_MODE_WHOLE = mode::DOUBLE_SPEED | mode::WHOLE_SECTOR;
// Of these submode bits only data may be set: a Form 1 data sector, not real time.
constexpr uint8_t SUBMODE_CHECKED = 0x02 | 0x04 | 0x08 | 0x20 | 0x40;
constexpr uint8_t SUBMODE_DATA = 0x08;

bool drive_ready_for(int32_t lba)
{
    if (!disc_present() || !s.reading || s.read_cmd != cmd::READN) return false;
    if (s.mode_reg != READ_MODE && s.mode_reg != READ_MODE_WHOLE) return false;
    if (xa_streaming() || s.cdda_playing || s.setloc_pending) return false;
    if (read_lba() != lba) return false;
    return s.irq_flag == 0 && !s.pending.active && !s.queued.queued && !s.pending_dataready &&
           s.pending_present_due == 0 && s.param_count == 0 && s.response_read >= s.response_count &&
           !dma_transfer_running();
}

// The image's raw sector at lba, when it is a Form 1 data sector holding exactly data.
bool image_holds(int32_t lba, const uint8_t* data, uint8_t* raw)
{
    if (!iso_read_raw_sector(disc, uint32_t(lba), raw, RAW_BYTES)) return false;
    if (raw[15] != 2 || std::memcmp(raw + SUBHEADER, raw + SUBHEADER + 4, 4) != 0) return false;
    if ((raw[SUBHEADER + 2] & SUBMODE_CHECKED) != SUBMODE_DATA) return false;
    return std::memcmp(raw + USER_DATA, data, USER_BYTES) == 0;
}

bool fifo_has_unread() { return s.data.count > 0 && s.data.pos < s.data.count; }

}  // namespace

}  // namespace cdrom

using namespace cdrom;

extern "C" {

int32_t cdrom_resident_complete_read(int32_t first_lba, int32_t count, const uint8_t* run, int (*copy)(void* arg),
                                     void* arg)
{
    if (count <= 0 || !run || !copy || first_lba < 0 || first_lba > LBA_LIMIT || count > LBA_LIMIT - first_lba)
        return 0;
    if (!disc) return 0;
    const uint32_t sectors = iso_sector_count(disc);
    if (uint32_t(first_lba) >= sectors || uint32_t(first_lba) + uint32_t(count) > sectors) return 0;
    if (!drive_ready_for(first_lba) || s.setloc_lba != first_lba || fifo_has_unread()) return 0;
    // Every sector of the run is checked, not only the last: the callback writes all of them.
    static uint8_t raw[RAW_BYTES];
    for (int32_t i = 0; i < count; ++i)
        if (!image_holds(first_lba + i, run + size_t(i) * USER_BYTES, raw)) return 0;
    if (!copy(arg)) return 0;

    // raw holds the run's last sector.
    const int32_t last = first_lba + count - 1;
    stop_read_stream();
    s.stat_reg &= uint8_t(~(stat::READING | stat::SEEKING | stat::PLAYING));
    clear_sector_buffer();
    s.ring_read = s.ring_write = count & (RING_SLOTS - 1);
    SectorSlot& slot = s.ring[s.ring_write];
    const bool whole = (s.mode_reg & mode::WHOLE_SECTOR) != 0;
    if (whole) std::memcpy(slot.data, raw + HEADER, SECTOR_BYTES);
    else std::memcpy(slot.data, raw + USER_DATA, USER_BYTES);
    slot.size = whole ? SECTOR_BYTES : USER_BYTES;
    slot.loaded = slot.size;
    std::memcpy(s.data.data, slot.data, SECTOR_BYTES);
    s.data.count = slot.size;
    s.data.pos = whole ? WHOLE_SECTOR_TAKEN : USER_BYTES;
    s.request_reg |= request::WANT_DATA;

    std::memcpy(s.last_sector_buffer, slot.data, SECTOR_BYTES);
    s.last_sector_lba = last;
    s.last_sector_size = slot.size;
    s.last_sector_frame = host_frame();
    s.last_sector_mode = s.mode_reg;
    s.last_sector_have_raw = 1;
    s.last_sector_raw_mode = 2;
    s.last_sector_xa_file = raw[SUBHEADER];
    s.last_sector_xa_channel = raw[SUBHEADER + 1];
    s.last_sector_xa_submode = raw[SUBHEADER + 2];
    s.last_sector_xa_coding = raw[SUBHEADER + 3];
    s.source_seek_paused = 0;
    s.read_has_sector = 1;

    set_read_lba(first_lba + count);
    s.setloc_pending = 0;

    const uint64_t packed = uint64_t(2) | uint64_t(raw[SUBHEADER]) << 8 | uint64_t(raw[SUBHEADER + 1]) << 16 |
                            uint64_t(raw[SUBHEADER + 2]) << 24 | uint64_t(raw[SUBHEADER + 3]) << 32 | uint64_t(1) << 40;
    record_sector_history(last, slot.size, s.mode_reg, 1, slot.data, packed);
    trace_cdrom(0x48, uint32_t(first_lba), uint32_t(count), 0);
    return 1;
}

int32_t cdrom_resident_feed_sector(int32_t lba, const uint8_t* data)
{
    if (!data || lba < 0 || lba > LBA_LIMIT || !disc || uint32_t(lba) >= iso_sector_count(disc)) return 0;
    if (s.xa_data_end_pending || s.cdda_data_end_pending || !drive_ready_for(lba)) return 0;
    if (fifo_has_unread()) {
        // Only the tail of a whole sector may be left: the game took its header and data.
        const bool tail_left = s.data.pos == WHOLE_SECTOR_TAKEN && s.data.count == SECTOR_BYTES &&
                               s.mode_reg == READ_MODE_WHOLE && lba >= 1 && s.last_sector_lba == lba - 1 &&
                               s.last_sector_have_raw == 1 && s.last_sector_mode == READ_MODE_WHOLE;
        if (!tail_left) return 0;
    }
    static uint8_t raw[RAW_BYTES];
    if (!image_holds(lba, data, raw)) return 0;
    int m, sec, f;
    lba_to_msf(lba, m, sec, f);
    if (raw[HEADER] != to_bcd(m) || raw[HEADER + 1] != to_bcd(sec) || raw[HEADER + 2] != to_bcd(f)) return 0;

    s.stat_reg = uint8_t((s.stat_reg & 0x9F) | stat::READING);
    s.source_seek_paused = 0;
    const int64_t seq = cd_timing_begin_sector(lba);
    std::memcpy(raw + USER_DATA, data, USER_BYTES);
    deliver_read_sector_with_raw(raw, seq);
    if (CdTimingRecord* r = timing_slot(seq)) r->flags |= CD_TIMING_DATA;
    s.accel_block_accum = 0;
    s.read_delay = sector_delay_cycles();
    s.timing_next_due = now() + uint64_t(s.read_delay);
    trace_cdrom(0x48, uint32_t(lba), 1, 0);
    return 1;
}

}  // extern "C"
