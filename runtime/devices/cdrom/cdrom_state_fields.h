#pragma once
// The controller's state in the order of its state-image section (the
// controller part, newest layout). A visitor receives each field with its
// name; cycle deadlines come as `due` fields, which the section stores as a
// delay from the current cycle, and the few values the section derives or
// pads come as `derived` fields.
#include <cstdint>

#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

constexpr uint32_t TAG_CDF2 = 0x32464443, TAG_CDF3 = 0x33464443, TAG_CDF4 = 0x34464443, TAG_CDF5 = 0x35464443,
                   TAG_CDF6 = 0x36464443;
constexpr uint32_t SECTION_LAYOUT0_BYTES = 4935;
constexpr uint32_t SECTION_BYTES = 23770;

// Visitor: u8, i32, u32, u64, bytes(name, p, n), due(name, uint64_t&) as an i32 delay,
// derived(name, width) for a value computed on writing, tag(value).
template <typename V>
constexpr void state_fields(V& v, State& st)
{
    v.u8("index_reg", st.index_reg);
    v.u8("stat_reg", st.stat_reg);
    v.u8("request_reg", st.request_reg);
    v.u8("irq_enable", st.irq_enable);
    v.u8("irq_flag", st.irq_flag);
    v.i32("intc_request_latched", st.intc_request_latched);
    v.u32("irq_generation", st.irq_generation);
    v.u32("intc_latched_generation", st.intc_latched_generation);
    v.due("irq_present_due", st.irq_present_due);
    v.bytes("param_fifo", st.param_fifo, FIFO_BYTES);
    v.i32("param_count", st.param_count);
    v.bytes("response_fifo", st.response_fifo, FIFO_BYTES);
    v.i32("response_read", st.response_read);
    v.i32("response_count", st.response_count);
    v.bytes("data_fifo", st.data.data, SECTOR_BYTES);
    v.i32("data_pos", st.data.pos);
    v.derived("data_pending", 4);
    v.i32("data_count", st.data.count);
    v.bytes("last_sector_buffer", st.last_sector_buffer, SECTOR_BYTES);
    v.i32("last_sector_lba", st.last_sector_lba);
    v.i32("last_sector_size", st.last_sector_size);
    v.bytes("last_valid_subq", st.last_valid_subq, 12);
    v.i32("last_valid_subq_available", st.last_valid_subq_available);
    v.derived("last_sector_frame", 4);
    v.u8("last_sector_mode", st.last_sector_mode);
    v.u8("last_sector_have_raw", st.last_sector_have_raw);
    v.u8("last_sector_raw_mode", st.last_sector_raw_mode);
    v.u8("last_sector_xa_file", st.last_sector_xa_file);
    v.u8("last_sector_xa_channel", st.last_sector_xa_channel);
    v.u8("last_sector_xa_submode", st.last_sector_xa_submode);
    v.u8("last_sector_xa_coding", st.last_sector_xa_coding);
    v.u8("seek_min", st.seek_min);
    v.u8("seek_sec", st.seek_sec);
    v.u8("seek_sect", st.seek_sect);
    v.i32("setloc_lba", st.setloc_lba);
    v.i32("setloc_seek_far", st.setloc_seek_far);
    v.i32("reading", st.reading);
    v.i32("read_min", st.read_min);
    v.i32("read_sec", st.read_sec);
    v.i32("read_sect", st.read_sect);
    v.u8("mode_reg", st.mode_reg);
    v.u8("read_cmd", st.read_cmd);
    v.i32("read_delay", st.read_delay);
    v.u8("filter_file", st.filter_file);
    v.u8("filter_channel", st.filter_channel);
    v.u8("cd_muted", st.cd_muted);
    v.i32("cdda_playing", st.cdda_playing);
    v.i32("cdda_track", st.cdda_track);
    v.i32("cdda_lba", st.cdda_lba);
    v.i32("cdda_delay", st.cdda_delay);
    v.i32("cdda_data_end_pending", st.cdda_data_end_pending);
    v.i32("xa_data_end_pending", st.xa_data_end_pending);
    v.u64("cdda_sectors_played", st.cdda_sectors_played);
    v.i32("xa_hist_l0", st.xa_hist_l[0]);
    v.i32("xa_hist_l1", st.xa_hist_l[1]);
    v.i32("xa_hist_r0", st.xa_hist_r[0]);
    v.i32("xa_hist_r1", st.xa_hist_r[1]);
    v.u8("xa_stream_file", st.xa_stream_file);
    v.u8("xa_stream_channel", st.xa_stream_channel);
    v.u8("xa_stream_coding", st.xa_stream_coding);
    v.i32("xa_stream_active", st.xa_stream_active);
    v.i32("disc_speed_divisor", g_disc_speed_divisor);
    v.i32("game_divisor", g_game_divisor);
    v.i32("instant_max_per_frame", g_instant_max_per_frame);
    v.u8("pending_kind", st.pending.kind);
    v.i32("pending_active", st.pending.active);
    v.due("pending_due", st.pending.due);
    v.i32("pending_phase", st.pending.phase);
    v.u8("queued_cmd", st.queued.cmd);
    v.bytes("queued_params", st.queued.params, FIFO_BYTES);
    v.i32("queued_count", st.queued.count);
    v.i32("queued_active", st.queued.queued);
    v.u8("pending_dataready", st.pending_dataready);
    v.u8("pending_dataready_stat", st.pending_dataready_stat);
    v.tag(TAG_CDF2);
    v.i32("ring_read", st.ring_read);
    v.i32("ring_write", st.ring_write);
    v.i32("pending_dataready_slot", st.pending_dataready_slot);
    v.due("pending_present_due", st.pending_present_due);
    for (SectorSlot& slot : st.ring) {
        v.bytes("ring_data", slot.data, SECTOR_BYTES);
        v.i32("ring_loaded", slot.loaded);
        v.i32("ring_size", slot.size);
    }
    v.tag(TAG_CDF3);
    v.i32_as_u8("setloc_pending", st.setloc_pending);
    v.tag(TAG_CDF4);
    v.u8("read_has_sector", st.read_has_sector);
    v.tag(TAG_CDF5);
    v.bytes("cd_pending_vol", st.cd_pending_vol, 4);
    v.bytes("cd_decode_vol", st.cd_decode_vol, 4);
    v.tag(TAG_CDF6);
    v.derived("model_flags", 4);
    v.u8("source_seek_paused", st.source_seek_paused);
}

// Counts the section's bytes.
struct FieldBytes {
    uint32_t n = 0;
    constexpr void u8(const char*, uint8_t&) { n += 1; }
    constexpr void i32_as_u8(const char*, int32_t&) { n += 1; }
    constexpr void i32(const char*, int32_t&) { n += 4; }
    constexpr void u32(const char*, uint32_t&) { n += 4; }
    constexpr void u64(const char*, uint64_t&) { n += 8; }
    constexpr void bytes(const char*, uint8_t*, int count) { n += uint32_t(count); }
    constexpr void due(const char*, uint64_t&) { n += 4; }
    constexpr void derived(const char*, int width) { n += uint32_t(width); }
    constexpr void tag(uint32_t) { n += 4; }
};

}  // namespace cdrom
