// Small diagnostic rings of the machine core, the guest code layer and the
// CD-ROM controller: the watched-word stores, the dispatch and stack-domain
// rings, the CD-ROM sector timing, a freeze check and a stored freeze frame.
#include <algorithm>
#include <string>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/store_diagnostics.h"
#include "runtime/native/fntrace.h"

namespace {

// Frame number from which handle_capture_freeze reports frozen; 0 means no freeze is set. It keeps
// its value between commands.
uint32_t s_capture_freeze_frame = 0;

// The newest min(count, total, size) sequences, oldest first.
uint64_t first_of(uint64_t total, int asked, uint64_t size)
{
    // asked is raised to 1 before it becomes unsigned, because a negative count would otherwise
    // turn into a huge one. With total 1000 and size 256, asking 64 starts at 936 and asking 5000
    // at 744; with total 10 both start at 0, so the subtraction cannot go below zero. An empty
    // ring gives 0 and the caller's loop does not run.
    return total - std::min<uint64_t>({uint64_t(std::max(asked, 1)), total, size});
}

}  // namespace

namespace debug_cmd {

// Takes no count: it asks for the whole ring, so first_of yields the last D44_RING entries, or all
// of them while fewer have been recorded.
void handle_d44_ring(int id, const char*)
{
    const uint64_t total = g_d44_seq;
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    for (uint64_t s = first_of(total, int(store_diag::D44_RING), store_diag::D44_RING); s < total; ++s) {
        // Sequence numbers do not wrap at the ring size; the remainder gives the slot. A number
        // older than total - D44_RING would show a newer entry's data, and first_of keeps s out of
        // that range.
        const PsxD44Entry& e = g_d44_ring[s % store_diag::D44_RING];
        // The text ends in '[' just before the first entry and in '}' after one, which decides the
        // comma without a separate flag.
        json_append(out,
                    "%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                    "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
                    out.back() == '[' ? "" : ",", (unsigned long long)e.seq, e.frame, e.old_value, e.new_value,
                    e.store_pc, int32_t(e.dma_depth), int32_t(e.dma_channel), e.dma_madr, e.dma_bcr);
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

// The newest count records are chosen first and the frame limits applied to them afterwards, so a
// range older than that window gives an empty list even if the ring still holds it; raise count to
// reach further back.
void handle_irqctx_ring(int id, const char* request)
{
    const int count = std::min(json_get_int(request, "count", 128), int(PSX_IRQCTX_ENTRIES));
    // -1 leaves that side open. Both limits are inclusive: frame_lo = frame_hi = 300 keeps frame
    // 300 alone.
    const int frame_lo = json_get_int(request, "frame_lo", -1), frame_hi = json_get_int(request, "frame_hi", -1);
    const uint64_t total = g_irqctx_seq;
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    unsigned emitted = 0;
    for (uint64_t s = first_of(total, count, PSX_IRQCTX_ENTRIES); s < total; ++s) {
        const PsxIrqCtx& c = g_irqctx_ring[s % PSX_IRQCTX_ENTRIES];
        // The sign test comes before the cast: an absent limit of -1 would become 0xFFFFFFFF, and
        // as a lower limit would drop nearly every record.
        if ((frame_lo >= 0 && c.frame < uint32_t(frame_lo)) || (frame_hi >= 0 && c.frame > uint32_t(frame_hi)))
            continue;
        json_append(out,
                    "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\","
                    "\"cdrom_active\":%u,\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\","
                    "\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\",\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\","
                    "\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,\"v0_exit\":\"0x%08X\","
                    "\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\",\"ra_exit\":\"0x%08X\","
                    "\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u,"
                    "\"exit_cycle\":%llu}",
                    emitted ? "," : "", (unsigned long long)c.seq, (unsigned long long)c.cycle, c.frame, c.vblank,
                    c.d44, c.cdrom_dma_active, c.dma_depth, c.sr, c.istat, c.imask, c.take_pc, c.real_epc,
                    c.exit_pc, c.exit_reason, c.same_thread, c.restored, c.v0_exit, c.v0_saved, c.v1_exit,
                    c.v1_saved, c.ra_exit, c.ra_saved, c.redirects, c.entry_sp, c.pump_site,
                    (unsigned long long)c.exit_cycle);
        // Counts printed records, so a filtered one leaves no stray comma, and lets the reply tell
        // an empty range (emitted 0) from an empty ring (total 0).
        ++emitted;
    }
    json_append(out, "],\"emitted\":%u}", emitted);
    debug_server_send_line(out.c_str());
}

// Reads running sums without resetting them. deliveries is g_irqctx_seq, the same counter that
// handle_irqctx_ring returns as total.
void handle_irq_exc_stats(int id, const char*)
{
    // Matched by position with g_exc_src_deliveries and g_exc_src_cycles, so the order must follow
    // their index. If PSX_IRQ_SOURCES grew without a new name here, the last pointers would be
    // null and reach a %s.
    static const char* const sources[PSX_IRQ_SOURCES] = {"vblank", "gpu",  "cdrom", "dma",      "tmr0", "tmr1",
                                                         "tmr2",   "sio0", "sio1",  "spu",      "lightpen", "sw"};
    std::string src;
    for (int i = 0; i < PSX_IRQ_SOURCES; ++i)
        json_append(src, "%s\"%s\":{\"n\":%llu,\"cyc\":%llu}", i ? "," : "", sources[i],
                    (unsigned long long)g_exc_src_deliveries[i], (unsigned long long)g_exc_src_cycles[i]);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cycle\":%llu,\"frame\":%llu,\"deliveries\":%llu,\"exits\":%llu,"
                          "\"exc_cycles\":%llu,\"src\":{%s}}",
                          id, (unsigned long long)psx_get_cycle_count(), (unsigned long long)s_frame_count,
                          (unsigned long long)g_irqctx_seq, (unsigned long long)g_exc_exits_total,
                          (unsigned long long)g_exc_cycles_total, src.c_str());
}

void handle_dma_hold_stats(int id, const char*)
{
    DmaGpuHoldTotals t{};
    // One accessor serves both hold commands: here it fills the totals and the ring pointer is
    // null; handle_dma_hold_ring does the reverse and uses the returned count.
    dma_debug_get_gpu_hold(&t, nullptr);
    using ull = unsigned long long;
    // The casts make each 64-bit argument match %llu whatever the width of its field; a variadic
    // call would not convert it.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"count\":%llu,\"held_cycles\":%llu,\"host_us\":%llu,"
                          "\"words\":%llu,\"steps\":%llu,\"exc_count\":%llu,\"exc_held_cycles\":%llu,\"exc_host_us\":%llu}",
                          id, ull(s_frame_count), ull(t.holds), ull(t.held_cycles), ull(t.wall_us), ull(t.words),
                          ull(t.loops), ull(t.exc_holds), ull(t.exc_held_cycles), ull(t.exc_wall_us));
}

// Works like handle_irqctx_ring: the newest count records, then the inclusive frame limits, then a
// count of what was printed.
void handle_dma_hold_ring(int id, const char* request)
{
    const int count = std::min(json_get_int(request, "count", 256), int(DMA_GPU_HOLD_ENTRIES));
    const int frame_lo = json_get_int(request, "frame_lo", -1), frame_hi = json_get_int(request, "frame_hi", -1);
    const DmaGpuHoldRecord* ring = nullptr;
    const uint64_t total = dma_debug_get_gpu_hold(nullptr, &ring);
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    unsigned emitted = 0;
    for (uint64_t s = first_of(total, count, DMA_GPU_HOLD_ENTRIES); s < total; ++s) {
        const DmaGpuHoldRecord& r = ring[s % DMA_GPU_HOLD_ENTRIES];
        if ((frame_lo >= 0 && r.frame < uint32_t(frame_lo)) || (frame_hi >= 0 && r.frame > uint32_t(frame_hi)))
            continue;
        json_append(out,
                    "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"held_cycles\":%llu,\"words\":%u,\"steps\":%u,"
                    "\"host_us\":%u,\"kick_pc\":\"0x%08X\",\"madr\":\"0x%08X\",\"in_exc\":%u,\"still_active\":%u}",
                    emitted ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.start_cycle, r.frame,
                    (unsigned long long)r.held_cycles, r.words, r.loops, r.wall_us, r.store_pc, r.madr,
                    unsigned(r.in_exception), unsigned(r.still_active));
        ++emitted;
    }
    json_append(out, "],\"emitted\":%u}", emitted);
    debug_server_send_line(out.c_str());
}

// Each entry pairs the stack pointer before and after a change, with pc sent as target and r31 as
// ra.
void handle_sp_ring(int id, const char* request)
{
    const FntraceSpDomainRecord* ring = nullptr;
    const uint64_t total = fntrace_sp_domains(&ring);
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    // The raw count goes straight to first_of, which handles both ends: 0 or less gives one
    // record, more than FNTRACE_SP_DOMAINS gives the whole ring.
    for (uint64_t s = first_of(total, json_get_int(request, "count", 64), FNTRACE_SP_DOMAINS); s < total; ++s) {
        const FntraceSpDomainRecord& r = ring[s % FNTRACE_SP_DOMAINS];
        json_append(out,
                    "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
                    "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
                    out.back() == '[' ? "" : ",", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame,
                    r.prev_sp, r.new_sp, r.pc, r.r31, r.tcb);
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_disp_ring(int id, const char* request)
{
    const FntraceDispatchRecord* ring = nullptr;
    const uint64_t total = fntrace_dispatch_tail(&ring);
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    for (uint64_t s = first_of(total, json_get_int(request, "count", 64), FNTRACE_DISPATCH_TAIL); s < total; ++s) {
        const FntraceDispatchRecord& r = ring[s % FNTRACE_DISPATCH_TAIL];
        // seq is the loop's own number here, where handle_sp_ring prints the one stored in the
        // record.
        json_append(out, "%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
                    out.back() == '[' ? "" : ",", (unsigned long long)s, (unsigned long long)r.cycle, r.pc, r.r31,
                    r.r29);
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

// Sends the reply in pieces as it walks the records instead of building one string. The header
// leaves the array open and the last send closes it, so no early return may come between them.
void handle_cdrom_timing_dump(int id, const char* request)
{
    const int tail = std::clamp(json_get_int(request, "tail", 1024), 1, 4096);
    const int lba_lo = json_get_int(request, "lba_lo", -1), lba_hi = json_get_int(request, "lba_hi", -1);
    const uint64_t total = cdrom_timing_total();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    bool first = true;
    // The smaller of tail and total is subtracted because total is unsigned: with 10 records and
    // tail 1024 the walk starts at 0 instead of wrapping to a huge number.
    for (uint64_t s = total - std::min<uint64_t>(uint64_t(tail), total); s < total; ++s) {
        CdTimingRecord r{};
        // A sequence the CD-ROM side does not supply is passed over without ending the walk, so
        // the list can be shorter than tail.
        if (!cdrom_timing_record(s, &r)) continue;
        if ((lba_lo >= 0 && r.lba < lba_lo) || (lba_hi >= 0 && r.lba > lba_hi)) continue;
        // flags is unpacked one bit a member, from data in bit 0 to intc_seen in bit 5: 0x13 gives
        // 1 for data, dma and irq_armed and 0 for the rest.
        debug_server_send_fmt("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,"
                              "\"intc\":%llu,\"data\":%d,\"dma\":%d,\"pended\":%d,\"lost\":%d,\"irq_armed\":%d,"
                              "\"intc_seen\":%d}",
                              first ? "" : ",", (unsigned long long)r.seq, r.lba, r.frame,
                              (unsigned long long)r.scheduled, (unsigned long long)r.start,
                              (unsigned long long)r.armed, (unsigned long long)r.exposed, r.flags & 1,
                              (r.flags >> 1) & 1, (r.flags >> 2) & 1, (r.flags >> 3) & 1, (r.flags >> 4) & 1,
                              (r.flags >> 5) & 1);
        // Cleared only after an entry is sent, so skipped records before it cause no leading
        // comma.
        first = false;
    }
    debug_server_send_line("]}\n");
}

// Stores the freeze frame when frame is 0 or more and reports it in either case; frame 0 clears
// it, and a request without frame is a plain query.
void handle_capture_freeze(int id, const char* request)
{
    const int frame = json_get_int(request, "frame", -1);
    if (frame >= 0) s_capture_freeze_frame = uint32_t(frame);
    const uint32_t now = uint32_t(s_frame_count);
    // Frozen counts from the freeze frame itself onward: with 100 stored, frame 99 tests 99 < 99
    // and gives 0, frame 100 tests 99 < 100 and gives 1.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                          s_capture_freeze_frame, now,
                          s_capture_freeze_frame != 0 && s_capture_freeze_frame - 1 < now ? 1 : 0);
}

// Collects interrupt, SIO, exception and interpreter state from many sources into one flat object.
// Comparing two replies shows which counters still move.
void handle_freeze_check(int id, const char* request)
{
    const int window = std::clamp(json_get_int(request, "window", 256), 1, 65536);
    int32_t sio_pending = 0, sio_countdown = 0, card_active = 0;
    uint16_t sio_stat = 0, sio_ctrl = 0;
    sio_get_freeze_diag(&sio_pending, &sio_countdown, &sio_stat, &sio_ctrl, &card_active);
    // With null arguments just the returned count is used, sent later as sio_irq_total.
    const uint32_t sio_irqs = sio_get_irq_ring(nullptr, nullptr);
    uint64_t checks = 0, entries = 0, reentry_blocks = 0;
    uint32_t dispatch_count = 0, in_exception = 0, cooldown = 0;
    psx_get_freeze_diag(&checks, &dispatch_count, &in_exception, &cooldown, &entries, &reentry_blocks);
    // Copied, so the slice members all come from one read; the latch on the next line is a
    // reference and is read when the last block is formatted.
    const PsxSliceLast slice = psx_slice_last();
    const PsxPczeroLatch& pz = g_pczero_latch;
    using ull = unsigned long long;
    std::string out;
    // The object is built in three appends: this one opens it and leaves it open, the next starts
    // with a comma, and the third closes it. A member added to one needs its argument at the same
    // position in that append's list.
    json_append(out,
                "{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
                "\"dispatch_count\":%u,\"in_exception\":%u,\"post_exception_cooldown\":%u,\"exception_entries\":%llu,"
                "\"exception_reentry_blocks\":%llu,\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,"
                "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_card_active\":%d,\"i_stat\":\"0x%08X\","
                "\"i_mask\":\"0x%08X\"",
                id, g_debug_current_func_addr, g_debug_last_store_pc, ull(checks), dispatch_count, in_exception,
                cooldown, ull(entries), ull(reentry_blocks), sio_pending, sio_countdown, sio_stat, sio_ctrl,
                card_active, interrupts_get_stat(), interrupts_get_mask());
    // Nothing counts the asynchronous-return arming: "async_rfe_set" stays 0.
    json_append(out,
                ",\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":0,"
                "\"async_rfe_fire\":%llu,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\","
                "\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,"
                "\"dirty_ram_guard_yields\":%llu,\"slice_fired\":%llu,\"slice_irq_taken\":%llu,"
                "\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\",\"slice_first_insn\":\"0x%08X\","
                "\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\",\"slice_imask\":\"0x%08X\","
                "\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u",
                g_async_rfe_resume_pc, g_dirty_safe_resume_pc, ull(g_async_rfe_fire_count),
                ull(g_sentinel_reach_dirty), ull(g_sentinel_reach_traps), uint32_t(g_sentinel_reach_async),
                ull(g_dirty_ram_blocks_run), ull(g_dirty_ram_insns_run), ull(g_dirty_ram_aborts),
                ull(g_dirty_ram_guard_yields), ull(g_slice_fired), ull(g_slice_irq_taken), slice.block,
                slice.first_pc, slice.first_insn, slice.committed, slice.istat, slice.imask, slice.sr,
                slice.entry_deliverable);
    json_append(out,
                ",\"fn_entry_total\":0,\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%u,"
                "\"mc_aborts\":%u,\"mc_read_done\":%u,\"tx_writes\":%u,\"psx_cycle_count\":%llu,\"frame_count\":%llu,"
                "\"paused\":0,\"step_count\":0,\"run_to\":0,\"client_connected\":0,\"window\":%d,"
                "\"recent_func_min\":\"0x00000000\",\"recent_func_max\":\"0x00000000\",\"recent_total\":0,"
                "\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,"
                "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\","
                "\"nestgate_depth\":%llu,\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,"
                "\"hist\":[]}",
                sio_irqs, sio_get_seq(), sio_get_mc_max_state(), sio_get_mc_abort_count(), sio_get_mc_read_done(),
                sio_get_tx_writes(), ull(psx_get_cycle_count()), ull(s_frame_count), window, ull(g_pczero_count),
                pz.addr, pz.ra, pz.in_exc, pz.async_rfe, pz.dirty_safe, ull(g_nestgate_depth),
                ull(g_nestgate_rfepend), ull(g_nestgate_escreason), ull(g_nestgate_iec));
    debug_server_send_line(out.c_str());
}

}  // namespace debug_cmd
