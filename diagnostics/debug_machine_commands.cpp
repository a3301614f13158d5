// Debug commands over the interrupt controller, video timing, the device
// scheduler, the root counters, the DMA controller and the movie decoder.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "diagnostics/debug_device_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_session_hooks.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/video_timing.h"

namespace debug_cmd {

namespace {

// Status register bit 0, the CPU's current interrupt enable.
constexpr uint32_t kSrIec = 1u << 0;
// Bit 10 unmasks the CPU line on which the interrupt controller's requests arrive.
constexpr uint32_t kSrIm2 = 1u << 10;
// Bit 22 selects the boot-time exception vectors in ROM.
constexpr uint32_t kSrBev = 1u << 22;
// Span used to work out the oldest sequence number reported for the decoder trace.
constexpr uint32_t kMdecTraceHeld = 4096;

// A kind outside the three known ones prints as "unknown", so the trace stays valid JSON. The
// trace writer further down, outside this namespace, calls it too.
const char* dma_kind_name(uint32_t kind)
{
    return kind == DMA_TRACE_WRITE      ? "write"
           : kind == DMA_TRACE_START    ? "start"
           : kind == DMA_TRACE_COMPLETE ? "complete"
                                        : "unknown";
}

// Reads a member as a 64-bit unsigned of automatic base; false when absent.
bool u64_member(const char* request, const char* key, uint64_t* out)
{
    // Taken as text because sequence numbers can exceed an int. When the member is absent or
    // empty, the output is left untouched, which lets callers load a default first.
    char text[32];
    if (!json_get_str(request, key, text, sizeof text) || !*text) return false;
    *out = std::strtoull(text, nullptr, 0);
    return true;
}

}  // namespace

// Shows the whole path of an interrupt: what devices raised, what the controller lets through and
// whether the CPU accepts it. Delivery needs a nonzero pending value with IEc and IM2 both set.
void handle_irq_state(int id, const char*)
{
    const uint32_t stat = interrupts_get_stat(), mask = interrupts_get_mask();
    // Without an attached CPU the register reads as 0, and so do the three bits taken from it.
    const uint32_t sr = debug_cpu_ptr ? debug_cpu_ptr->cop0[cop0::SR] : 0;
    // Pending is stat & mask: a stat of 0x5 with a mask of 0x4 leaves 0x4.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
                          "\"cop0_sr\":\"0x%08X\",\"IEc\":%d,\"IM2\":%d,\"BEV\":%d,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
                          id, stat, mask, stat & mask, sr, (sr & kSrIec) ? 1 : 0, (sr & kSrIm2) ? 1 : 0,
                          (sr & kSrBev) ? 1 : 0, dma_get_dpcr(), dma_get_dicr());
}

// Puts raised and delivered counts side by side, so a growing gap between them points at blanks
// that were raised but not delivered.
void handle_vblank_rate(int id, const char*)
{
    uint64_t pollhack = 0;
    int32_t doff_min = 0, doff_max = 0, doff_count = 0;
    // Fills all four values in one call; the zeros set above only cover outputs it might leave
    // alone.
    gpu_get_vblank_stats(&pollhack, &doff_min, &doff_max, &doff_count);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,"
                          "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%u,\"video_standard\":\"%s\","
                          "\"vblank_cycles\":%u,\"hblank_cycles\":%u,\"lines_per_frame\":%u,"
                          "\"video_standard_changes\":%u}",
                          id, (unsigned long long)g_vblank_raise_count, (unsigned long long)g_vblank_deliver_count,
                          (unsigned long long)pollhack, doff_min, doff_max, uint32_t(doff_count),
                          psx_video_timing_is_pal() ? "PAL" : "NTSC", g_psx_vblank_cycles, g_psx_hblank_cycles,
                          g_psx_lines_per_frame, psx_video_timing_generation());
}

// Breaks the wait down by device, to show which of them the next event may come from.
void handle_cycles_to_next_event(int id, const char*)
{
    // The mask is read once and handed to each device query, so the four figures rest on the same
    // mask as the one printed.
    const uint32_t stat = interrupts_get_stat(), mask = interrupts_get_mask();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
                          "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
                          id, stat, mask, cycles_to_next_event(), timers_cycles_to_irq(mask), cdrom_cycles_to_irq(mask),
                          dma_cycles_to_irq(mask), sio_cycles_to_irq(mask));
}

void handle_timers_state(int id, const char*)
{
    // One element per root counter; the snapshot call fills the five arrays together and the loop
    // joins them by channel.
    uint16_t values[3], targets[3];
    uint32_t modes[3], lines[3], fracs[3];
    timers_get_snapshot(values, modes, targets, lines, fracs);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"timers\":[", id);
    // The mode is cut to 16 bits to fit its four hex digits, though the snapshot holds it in 32.
    for (int c = 0; c < 3; ++c)
        json_append(r, "%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}",
                    c ? "," : "", c, values[c], modes[c] & 0xFFFF, targets[c], int(lines[c]), fracs[c]);
    r += "]}";
    debug_server_send_line(r.c_str());
}

// Joins two sources in one reply: the registers and progress of each channel, and the statistics
// of the GPU ordering-table walk with its latest cancels.
void handle_dma_state(int id, const char*)
{
    DmaDebugState d{};
    dma_debug_get_state(&d);
    DmaGpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, d.dpcr, d.dicr);
    // The controller has seven channels, numbered 0 to 6.
    for (int ch = 0; ch < 7; ++ch) {
        const DmaDebugChannel& c = d.ch[ch];
        json_append(r, "%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
                       "\"remaining_words\":%u,\"cycles_accum\":%u}",
                    ch ? "," : "", ch, c.madr, c.bcr, c.chcr, c.active, c.remaining_words, c.cycles_accum);
    }
    json_append(r,
                "],\"gpu_ot\":{\"starts\":%llu,\"starts_dropped\":%llu,\"completes\":%llu,\"cancels\":%llu,"
                "\"nodes_last\":%u,\"nodes_max\":%u,\"words_last\":%u,\"words_max\":%u,\"cycles_last\":%llu,"
                "\"cycles_max\":%llu,\"active\":%u},\"gpu_ot_chcr\":{\"reads_total\":%llu,\"reads_in_walk\":%llu,"
                "\"cancel_ring_count\":%u,\"initiator_pc\":\"0x%08X\"},\"gpu_ot_cancels\":[",
                (unsigned long long)ot.starts, (unsigned long long)ot.starts_dropped, (unsigned long long)ot.completes,
                (unsigned long long)ot.cancels, ot.nodes_last, ot.nodes_max, ot.words_last, ot.words_max,
                (unsigned long long)ot.cycles_last, (unsigned long long)ot.cycles_max, ot.active,
                (unsigned long long)ot.chcr_reads_total, (unsigned long long)ot.chcr_reads_in_walk, ot.cancel_count,
                ot.initiator_pc);
    // The count keeps running while the ring holds eight cancels. With a count of 11 the loop
    // covers 3 to 10, which are slots 3 to 7 and then 0 to 2, oldest first.
    const uint32_t first = ot.cancel_count > 8 ? ot.cancel_count - 8 : 0;
    for (uint32_t i = first; i < ot.cancel_count; ++i) {
        const DmaGpuOtStats::Cancel& c = ot.cancels_ring[i % 8];
        json_append(r, "%s{\"pc\":\"0x%08X\",\"chcr\":\"0x%08X\",\"nodes\":%u,\"words\":%u,\"cycles\":%u,\"polls\":%u}",
                    i > first ? "," : "", c.pc, c.chcr, c.nodes, c.words, c.cycles, c.polls);
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

void handle_dma_trace_dump(int id, const char* request)
{
    // The lower bound is 1, so a count of 0 or less still asks for one record.
    const uint64_t count = uint64_t(std::clamp(json_get_int(request, "count", 256), 1, int(DMA_TRACE_ENTRIES)));
    std::string r;
    // The object is left open after the comma on purpose: the shared writer adds the remaining
    // members and the final brace.
    json_append(r, "{\"id\":%d,\"ok\":true,", id);
    debug_dma_trace_json(r, count);
    debug_server_send_line(r.c_str());
}

void handle_dma_trace_clear(int id, const char*)
{
    dma_debug_clear_trace();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Lists CD-ROM transfers, optionally limited to a range of frames. By default the scan begins at
// the oldest record held; newest moves the start to the last count records.
void handle_dma_cdrom_history(int id, const char* request)
{
    const uint64_t count = uint64_t(std::clamp(json_get_int(request, "count", 256), 1, int(DMA_CDROM_ENTRIES)));
    const int lo = json_get_int(request, "frame_lo", -1), hi = json_get_int(request, "frame_hi", -1);
    const bool newest = json_get_int(request, "newest", 0) != 0;
    const DmaCdromRecord* ring = nullptr;
    const uint64_t total = dma_debug_get_cdrom_history(&ring);
    // Until the ring has filled once, the oldest record is number 0; afterwards it trails total by
    // the capacity.
    const uint64_t oldest = total >= DMA_CDROM_ENTRIES ? total - DMA_CDROM_ENTRIES : 0;
    // The start is chosen before frames are filtered, so newest with a frame range can return
    // fewer than count even if older records would match.
    const uint64_t first = std::max(newest && count < total ? total - count : oldest, oldest);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
                (unsigned long long)total, (unsigned long long)oldest);
    int emitted = 0;
    // The limit applies to entries written, not to records visited, so skipped records do not use
    // it up.
    for (uint64_t seq = first; ring && seq < total && uint64_t(emitted) < count; ++seq) {
        const DmaCdromRecord& e = ring[seq % DMA_CDROM_ENTRIES];
        // A slot whose stored number differs does not hold the wanted record and is skipped. Both
        // frame bounds are inclusive and test only the starting frame, so a transfer that began
        // before frame_lo is left out even if it ended inside the range.
        if (e.seq != seq || (lo >= 0 && e.frame_start < uint32_t(lo)) || (hi >= 0 && e.frame_start > uint32_t(hi)))
            continue;
        json_append(r,
                    "%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\","
                    "\"final_addr\":\"0x%08X\",\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\","
                    "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\","
                    "\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                    "\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,\"sector_read_pos_end\":%d,"
                    "\"mode\":\"0x%02X\",\"sector_available_start\":%d,\"sector_available_end\":%d,\"completed\":%u,"
                    "\"first_words\":",
                    emitted ? "," : "", (unsigned long long)e.seq, e.frame_start, e.frame_end, e.start_addr,
                    e.final_addr, e.requested_words, e.moved_words, e.bcr, e.chcr, e.dpcr, e.dicr_start, e.dicr_end,
                    e.i_stat_start, e.i_stat_end, e.func, e.pc, e.lba, e.sector_size, e.sector_read_pos_start,
                    e.sector_read_pos_end, e.mode & 0xFF, e.sector_available_start, e.sector_available_end,
                    e.completed);
        // Each record carries its own count of saved words, so short transfers list fewer.
        json_append_words(r, e.first_words, e.first_count);
        r += ",\"last_words\":";
        json_append_words(r, e.last_words, e.last_count);
        r += '}';
        ++emitted;
    }
    json_append(r, "],\"emitted\":%d}", emitted);
    debug_server_send_line(r.c_str());
}

// Prints the decoder's registers, flags and progress from a single snapshot; only the event total
// comes from a separate call.
void handle_mdec_state(int id, const char*)
{
    MdecDebugState m{};
    mdec_debug_get_state(&m);
    // Keys and fields pair by position and often differ in name: received is sent as input_count,
    // units_output as decode_macroblocks, result as decode_stop_reason and given as
    // decode_input_end. A change to the format text needs the same change in the argument order.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
                          "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,"
                          "\"output_bit15\":%u,\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,"
                          "\"last_status\":\"0x%08X\",\"decode_macroblocks\":%u,\"decode_blocks\":%u,"
                          "\"decode_stop_reason\":%u,\"decode_input_pos\":%u,\"decode_input_end\":%u,"
                          "\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,\"trace_total\":%llu}",
                          id, m.command, m.expected, m.received, m.output_length, m.output_position, m.depth,
                          m.signed_flag, m.bit15_flag, m.busy, m.spare_flag, m.dma_in_enable, m.dma_out_enable,
                          m.last_status, m.units_output, m.blocks_started, m.result, m.consumed, m.given,
                          m.dma_in_words, m.words_read, m.underflows,
                          (unsigned long long)mdec_debug_get_event_total());
}

void handle_mdec_trace(int id, const char* request)
{
    const uint64_t total = mdec_debug_get_event_total();
    // With a total of 5000 the oldest number is 904; below 4096 events it is 0.
    const uint64_t oldest = total >= kMdecTraceHeld ? total - kMdecTraceHeld : 0;
    // The default window is the last 256 events, so a total of 5000 gives 4744 to 5000. The test
    // avoids wrapping below zero when there are fewer.
    uint64_t lo = total >= 256 ? total - 256 : 0, hi = total;
    // The result can be ignored because an absent member leaves the default in place.
    u64_member(request, "seq_lo", &lo);
    u64_member(request, "seq_hi", &hi);
    // Requested bounds are pulled into the span from oldest to total, and the reply shows the
    // adjusted values.
    lo = std::max(lo, oldest);
    hi = std::min(hi, total);
    // The decoder keeps no event ring here, so there is nothing to copy.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
                          "\"entries\":[],\"emitted\":0}",
                          id, (unsigned long long)total, (unsigned long long)oldest, (unsigned long long)lo,
                          (unsigned long long)hi);
}

// Collects in one reply what bears on movie playback: the skip settings, decoder progress, XA
// streaming, CD interrupts and the pad.
void handle_fmv_state(int id, const char*)
{
    DebugFmvConfig fmv{};
    // The hook is optional; without it the settings keep their initial values and the reply is
    // still complete.
    if (g_debug_session_hooks.fmv_config) g_debug_session_hooks.fmv_config(&fmv);
    MdecDebugState m{};
    mdec_debug_get_state(&m);
    constexpr size_t kPathChars = 1023;
    // The helper adds the quotation marks itself, which is why the format uses a bare %s for the
    // path. A null path appears as the text "(null)".
    const std::string path = json_quoted_within(fmv.config_path ? fmv.config_path : "(null)", kPathChars);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"config_path\":%s,\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
                          "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
                          "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,"
                          "\"cd_dataready_fires\":%llu,\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
                          id, path.c_str(), fmv.auto_skip, fmv.no_xa_hold, fmv.total_table, fmv.movie_id,
                          mdec_get_decode_count(), m.units_output, m.words_read, cdrom_xa_stream_active(),
                          (unsigned long long)cdrom_get_dataready_fires(),
                          (unsigned long long)g_cdrom_deliver_count, uint32_t(sio_get_pad_buttons()) & 0xFFFF);
}

void handle_mdec_trace_clear(int id, const char*)
{
    mdec_debug_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

}  // namespace debug_cmd

// Writes the inside of a JSON object: the caller must already have opened the brace and ended with
// a comma, and must not add a closing brace. It has outside linkage and so sits outside the
// command namespace.
void debug_dma_trace_json(std::string& r, uint64_t count)
{
    const DmaTraceRecord* ring = nullptr;
    const uint64_t total = dma_debug_get_trace(&ring);
    const uint64_t oldest = total >= DMA_TRACE_ENTRIES ? total - DMA_TRACE_ENTRIES : 0;
    json_append(r, "\"total\":%llu,\"oldest\":%llu,\"entries\":[", (unsigned long long)total,
                (unsigned long long)oldest);
    int emitted = 0;
    // Starts count records back, but not before the oldest one held. The comparison guards the
    // subtraction: a total of 5 with a count of 256 starts at 0. A null ring gives an empty list.
    for (uint64_t seq = std::max(total > count ? total - count : 0, oldest); ring && seq < total; ++seq) {
        const DmaTraceRecord& e = ring[seq % DMA_TRACE_ENTRIES];
        // Skips a slot that holds some other sequence number, so a stale record is not printed
        // under the wrong position.
        if (e.seq != seq) continue;
        json_append(r,
                    "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%u,\"words\":%u,\"madr\":\"0x%08X\","
                    "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
                    "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\","
                    "\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                    emitted ? "," : "", (unsigned long long)e.seq, e.frame, debug_cmd::dma_kind_name(e.kind), e.ch, e.words,
                    e.madr, e.bcr, e.chcr, e.dpcr, e.dicr_before, e.dicr_after, e.i_stat_before, e.i_stat_after,
                    e.func, e.pc);
        // Counts only records written, which also decides the comma, since the first slots may be
        // skipped.
        ++emitted;
    }
    json_append(r, "],\"emitted\":%d}", emitted);
}

namespace debug_cmd {

// Needs an attached CPU because the coprocessor's registers live in its state; the execution count
// comes from the GTE itself.
void handle_gte_state(int id, const char*)
{
    const CPUState* cpu = debug_cpu_ptr;
    if (!cpu) return debug_reply_error(id, "no cpu");
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":", id,
                (unsigned long long)gte_get_exec_count());
    // Control registers come first, then data registers, 32 of each, in register order.
    json_append_words(r, cpu->gte_ctrl, 32);
    r += ",\"gte_data\":";
    json_append_words(r, cpu->gte_data, 32);
    r += '}';
    debug_server_send_line(r.c_str());
}

// The GP0 command ring and the GTE rings are not recorded here: their
// commands answer the empty shapes.
void handle_gpu_ring_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":0,\"max_words\":12,\"oldest_frame\":0,"
                          "\"newest_frame\":0}",
                          id);
}

// The frame is mandatory: a missing or negative one gets an error, while a valid one is echoed
// with an empty list.
void handle_gpu_frame_dump(int id, const char* request)
{
    const int frame = json_get_int(request, "frame", -1);
    if (frame < 0) return debug_reply_error(id, "missing frame");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"count\":0,\"max_words\":12,\"entries\":[]}", id, frame);
}

void handle_gte_ring_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"emitted\":0,\"entries\":[]}", id);
}

// Echoes the offset with negative values raised to 0, so -5 comes back as 0.
void handle_gte_intpl_dump(int id, const char* request)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"emitted\":0,\"offset\":%d,\"entries\":[]}", id,
                          std::max(0, json_get_int(request, "offset", 0)));
}

}  // namespace debug_cmd
