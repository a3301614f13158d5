#pragma once
// The controller's state in the order of its state-image section (the
// controller part, newest layout), for the field-list visitors of
// runtime/state. Where the section stores something other than a state field
// (cycle deadlines as delays from the current cycle, values it derives, its
// block tags), the list takes it from a SectionExtras record.
#include <cstdint>

#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/state/state_fields.h"

namespace cdrom {

constexpr uint32_t TAG_CDF2 = 0x32464443, TAG_CDF3 = 0x33464443, TAG_CDF4 = 0x34464443, TAG_CDF5 = 0x35464443,
                   TAG_CDF6 = 0x36464443;
constexpr uint32_t SECTION_LAYOUT0_BYTES = 4935;
constexpr uint32_t SECTION_BYTES = 23770;

struct SectionExtras {
    int32_t present_delay = 0;    // cycles until the interrupt is presented; 0 none or due
    int32_t data_pending = 0;     // the data FIFO holds unread bytes
    int32_t last_sector_frame = 0;
    int32_t pending_delay = 0;    // cycles until the second response; 0 none or due
    int32_t pending_present = 0;  // pended data-ready: 0 none, 1 due, else delay + 1
    uint8_t setloc_pending = 0;
    uint32_t model_flags = 0;
    uint32_t tags[5] = {TAG_CDF2, TAG_CDF3, TAG_CDF4, TAG_CDF5, TAG_CDF6};
};

template <typename V>
constexpr void fields(V& v, State& st, SectionExtras& x)
{
    v.u8(st.index_reg);
    v.u8(st.stat_reg);
    v.u8(st.request_reg);
    v.u8(st.irq_enable);
    v.u8(st.irq_flag);
    v.i32(st.intc_request_latched);
    v.u32(st.irq_generation);
    v.u32(st.intc_latched_generation);
    v.i32(x.present_delay);
    v.bytes_of(st.param_fifo, FIFO_BYTES);
    v.i32(st.param_count);
    v.bytes_of(st.response_fifo, FIFO_BYTES);
    v.i32(st.response_read);
    v.i32(st.response_count);
    v.bytes_of(st.data.data, SECTOR_BYTES);
    v.i32(st.data.pos);
    v.i32(x.data_pending);
    v.i32(st.data.count);
    v.bytes_of(st.last_sector_buffer, SECTOR_BYTES);
    v.i32(st.last_sector_lba);
    v.i32(st.last_sector_size);
    v.bytes_of(st.last_valid_subq, 12);
    v.i32(st.last_valid_subq_available);
    v.i32(x.last_sector_frame);
    v.u8(st.last_sector_mode);
    v.u8(st.last_sector_have_raw);
    v.u8(st.last_sector_raw_mode);
    v.u8(st.last_sector_xa_file);
    v.u8(st.last_sector_xa_channel);
    v.u8(st.last_sector_xa_submode);
    v.u8(st.last_sector_xa_coding);
    v.u8(st.seek_min);
    v.u8(st.seek_sec);
    v.u8(st.seek_sect);
    v.i32(st.setloc_lba);
    v.i32(st.setloc_seek_far);
    v.i32(st.reading);
    v.i32(st.read_min);
    v.i32(st.read_sec);
    v.i32(st.read_sect);
    v.u8(st.mode_reg);
    v.u8(st.read_cmd);
    v.i32(st.read_delay);
    v.u8(st.filter_file);
    v.u8(st.filter_channel);
    v.u8(st.cd_muted);
    v.i32(st.cdda_playing);
    v.i32(st.cdda_track);
    v.i32(st.cdda_lba);
    v.i32(st.cdda_delay);
    v.i32(st.cdda_data_end_pending);
    v.i32(st.xa_data_end_pending);
    v.u64(st.cdda_sectors_played);
    v.i32(st.xa_hist_l[0]);
    v.i32(st.xa_hist_l[1]);
    v.i32(st.xa_hist_r[0]);
    v.i32(st.xa_hist_r[1]);
    v.u8(st.xa_stream_file);
    v.u8(st.xa_stream_channel);
    v.u8(st.xa_stream_coding);
    v.i32(st.xa_stream_active);
    v.i32(g_disc_speed_divisor);
    v.i32(g_game_divisor);
    v.i32(g_instant_max_per_frame);
    v.u8(st.pending.kind);
    v.i32(st.pending.active);
    v.i32(x.pending_delay);
    v.i32(st.pending.phase);
    v.u8(st.queued.cmd);
    v.bytes_of(st.queued.params, FIFO_BYTES);
    v.i32(st.queued.count);
    v.i32(st.queued.queued);
    v.u8(st.pending_dataready);
    v.u8(st.pending_dataready_stat);
    v.u32(x.tags[0]);
    v.i32(st.ring_read);
    v.i32(st.ring_write);
    v.i32(st.pending_dataready_slot);
    v.i32(x.pending_present);
    for (SectorSlot& slot : st.ring) {
        v.bytes_of(slot.data, SECTOR_BYTES);
        v.i32(slot.loaded);
        v.i32(slot.size);
    }
    v.u32(x.tags[1]);
    v.u8(x.setloc_pending);
    v.u32(x.tags[2]);
    v.u8(st.read_has_sector);
    v.u32(x.tags[3]);
    v.bytes_of(st.cd_pending_vol, 4);
    v.bytes_of(st.cd_decode_vol, 4);
    v.u32(x.tags[4]);
    v.u32(x.model_flags);
    v.u8(st.source_seek_paused);
}

constexpr uint32_t section_bytes()
{
    return state_fields::section_bytes<State>([](auto& v, State& st) {
        SectionExtras x;
        fields(v, st, x);
    });
}
static_assert(section_bytes() == SECTION_BYTES, "the controller part of the state image is 23,770 bytes");

}  // namespace cdrom
