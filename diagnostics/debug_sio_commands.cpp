// Debug commands over the controller and memory-card serial port: its
// registers and counters, the card-arm audit, pacing, the byte and IRQ rings,
// and the I_MASK write trace. Ring replies go out in pieces, one entry each.
#include <algorithm>
#include <cstdint>
#include <string>

#include "diagnostics/debug_device_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/interrupts.h"

namespace debug_cmd {

namespace {

// Reports the state and history of the controller and memory-card port as JSON. The state handlers
// take a snapshot and format it in one reply, while the audit and ring handlers send a head, then
// separate pieces, then the closing brackets, which together form one JSON object. Ring handlers
// pick slots with visit_newest or, for a sequence window, by direct index, and let Pieces place
// the commas. This constant is the modulus for the I_MASK ring, so it has to match that ring's
// real length.
constexpr uint32_t kImaskTraceLen = 4096;

// Source 0 and anything above 2 come out as "unknown".
const char* irq_source_name(uint8_t source) { return source == 1 ? "card" : source == 2 ? "pad" : "unknown"; }

void send_trace_entry(const SioTraceEntry& e)
{
    // The legacy countdown is capped for display, so 300 is shown as 255.
    debug_server_send_fmt("{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%d,\"mc_post\":%d,\"dev_pre\":%d,"
                          "\"dev_post\":%d,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%d,\"irq_cd\":%d,"
                          "\"in_exc\":%d,\"ctr\":%d,\"sr\":\"0x%08X\",\"slot0\":%d,\"slot1\":%d}",
                          e.seq, e.tx, e.rx, e.mc_state_before, e.mc_state_after, e.device_before, e.device_after,
                          e.ctrl, e.func, e.abort_counted, std::min<int>(e.legacy_countdown, 255), e.in_exception,
                          e.ram_7514, e.cpu_sr, e.parked_state0, e.parked_state1);
}

void send_irq_entry(const SioIrqEvent& e)
{
    // Only the low 16 bits of ctrl and the low byte of ram_7514 are shown.
    debug_server_send_fmt("{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
                          "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
                          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
                          e.seq, irq_source_name(e.source), e.slot, e.delay, e.byte_seq, e.mc_state, e.active_device,
                          e.ctrl & 0xFFFF, e.func, e.ram_7514 & 0xFF, e.istat_before, e.istat_after);
}

// Emits one piece per entry with a lone comma piece between two entries.
struct Pieces {
    // Serves both as the comma test and as the "emitted" figure some replies end with.
    int emitted = 0;
    // Call it right before sending an entry, and not for one that is filtered out, or the list
    // gets a stray comma. The first call sends nothing; three entries yield two commas and a count
    // of 3.
    void separate()
    {
        if (emitted++) debug_server_send_line(",");
    }
};

// The n slots of a ring of size len ending just before write index head, oldest first.
template <typename Visit>
void visit_newest(uint32_t head, uint32_t n, uint32_t len, Visit visit)
{
    // Adding len before subtracting n keeps the unsigned sum from wrapping below zero, which holds
    // as long as n is at most len. With head 2, n 4 and len 8 the slots are 6, 7, 0, 1. Callers
    // also limit n to the number of recorded entries, so unwritten slots are not visited.
    for (uint32_t i = 0; i < n; ++i) visit((head + len - n + i) % len);
}

}  // namespace

void handle_sio_state(int id, const char*)
{
    // The buttons are those of slot 0 only, and the masked fields are cut to the four hex digits
    // printed.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
                          "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%d,\"mc_acks\":%d,\"mc_cmds\":%d,\"mc_reads\":%d,"
                          "\"mc_read_done\":%d,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%d,\"mc_abort_state\":%d,"
                          "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%d,\"tx_gated\":%d,"
                          "\"last_ctrl_on_tx\":\"0x%04X\"}",
                          id, sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(),
                          uint32_t(sio_get_pad_buttons_slot(0)) & 0xFFFF, int(sio_get_mc_probe_count()),
                          int(sio_get_mc_ack_count()), int(sio_get_mc_cmd_count()), int(sio_get_mc_read_count()),
                          int(sio_get_mc_read_done()), sio_get_mc_last_caller(), int(sio_get_mc_abort_count()),
                          int(sio_get_mc_abort_state()), sio_get_mc_abort_ctrl() & 0xFFFF, int(sio_get_mc_max_state()),
                          int(sio_get_tx_writes()), int(sio_get_tx_gated()), sio_get_last_ctrl_on_tx() & 0xFFFF);
}

void handle_sio_arm_audit(int id, const char*)
{
    SioArmAudit a{};
    sio_get_card_arm_audit(&a);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id,
                          int(sio_get_card_arm_countdown_after()));
    // The position of a name is its row in the audit table, so the order must follow the rows of
    // a.v.
    static const char* const kDevices[] = {"card", "pad", "none"};
    for (int d = 0; d < 3; ++d) {
        if (d) debug_server_send_line(",");
        const uint32_t* v = a.v[d];
        // Values 0 to 3 are plain counts; 4 to 6 are register words, cut to 16 bits.
        debug_server_send_fmt("\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,"
                              "\"ctrl_last\":\"0x%04X\",\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                              kDevices[d], v[0], v[1], v[2], v[3], v[4] & 0xFFFF, v[5] & 0xFFFF, v[6] & 0xFFFF);
    }
    // Closes "by_device" and then the reply object opened in the first piece.
    debug_server_send_line("}}\n");
}

void handle_sio_burst_stats(int id, const char*)
{
    uint64_t v[10] = {};
    sio_get_burst_stats(v);
    // v[8] is a code rather than a count; 0 or any code outside 1 to 3 reads "n/a".
    const char* reason = v[8] == 1 ? "idle" : v[8] == 2 ? "mode_clear" : v[8] == 3 ? "capped" : "n/a";
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,"
                          "\"break_idle\":%llu,\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,"
                          "\"last_iters\":%llu,\"last_break_reason\":\"%s\"}\n",
                          id, (unsigned long long)v[0], (unsigned long long)v[1], (unsigned long long)v[2],
                          (unsigned long long)v[3], (unsigned long long)v[4], (unsigned long long)v[5],
                          (unsigned long long)v[6], (unsigned long long)v[7], reason);
}

void handle_pace_state(int id, const char*)
{
    SioPaceState p{};
    sio_get_pace_state(&p);
    const uint64_t* v = p.v;
    const char* owner = v[7] == 0 ? "none" : v[7] == 1 ? "card" : v[7] == 2 ? "pad" : "unknown";
    // Derived here from the shift, buffered-byte and acknowledge flags; the remaining-cycle values
    // play no part. A buffered byte alone, with no shift or acknowledge active, already gives 1.
    const int timing_active = (v[2] || v[4] || v[5]) ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%d,"
                          "\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,"
                          "\"ack_remaining\":%llu,\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,"
                          "\"tx_writes_buffered\":%llu,\"tx_writes_dropped_busy\":%llu,"
                          "\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,"
                          "\"tx_buffer_promoted_during_card\":%llu,\"pad_byte_processed_in_card_data\":%llu,"
                          "\"cross_device_pad_during_card\":%llu}\n",
                          id, v[0] ? "cycle_paced" : "access_legacy", (unsigned long long)v[1], timing_active,
                          (unsigned long long)v[2], (unsigned long long)v[3], (unsigned long long)v[4],
                          (unsigned long long)v[5], (unsigned long long)v[6], owner, (unsigned long long)v[8],
                          (unsigned long long)v[9], (unsigned long long)v[10], (unsigned long long)v[11],
                          (unsigned long long)v[12], (unsigned long long)v[13], (unsigned long long)v[14],
                          (unsigned long long)v[15]);
}

void handle_sio_trace(int id, const char* request)
{
    const SioTraceEntry* ring = nullptr;
    uint32_t head = 0;
    const uint32_t total = sio_get_trace(&ring, &head);
    // Raising the count to 1 before the cast keeps a negative request from becoming a huge
    // unsigned number. The result is then held to what was recorded and what the ring keeps: with
    // 10 entries recorded, the default 64 gives 10, and with none it gives 0.
    const uint32_t n = std::min({uint32_t(std::max(1, json_get_int(request, "count", 64))), total, SIO_TRACE_LEN});
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, int(n));
    Pieces pieces;
    // The head has gone out by now, so a missing ring still leads to a well-formed reply with an
    // empty list.
    if (ring && total > 0)
        visit_newest(head, n, SIO_TRACE_LEN, [&](uint32_t slot) {
            pieces.separate();
            send_trace_entry(ring[slot]);
        });
    debug_server_send_line("]}\n");
}

void handle_sio_trace_window(int id, const char* request)
{
    // Absent and negative numbers are treated alike, since -1 is the default.
    const int seq_in = json_get_int(request, "seq", -1);
    if (seq_in < 0) return debug_reply_error(id, "missing seq");
    const uint32_t seq = uint32_t(seq_in);
    const uint32_t before = uint32_t(std::max(0, json_get_int(request, "before", 8)));
    const uint32_t after = uint32_t(std::max(0, json_get_int(request, "after", 16)));
    const SioTraceEntry* ring = nullptr;
    const uint32_t total = sio_get_trace(&ring, nullptr);
    // Once the ring has filled, only the last SIO_TRACE_LEN sequence numbers can still be held.
    const uint32_t oldest = total >= SIO_TRACE_LEN ? total - SIO_TRACE_LEN : 0;
    // Tested before subtracting to avoid unsigned wrap: seq 5 with before 8 starts at 0, then
    // moves up to the oldest entry kept.
    const uint32_t lo = std::max(before > seq ? 0u : seq - before, oldest);
    // The sum is taken in 64 bits and stops at the last recorded entry: with total 100, seq 95 and
    // after 16, the window ends at 99. A seq far past the end, such as 200, makes lo exceed hi and
    // the list stays empty.
    const uint32_t hi = uint64_t(seq) + after < total ? seq + after : (total ? total - 1 : 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%u,\"seq\":%d,\"entries\":[", id, total,
                          oldest, seq_in);
    Pieces pieces;
    // A 64-bit counter lets the loop end even when hi is the largest 32-bit value.
    for (uint64_t s = lo; ring && total > 0 && s <= hi; ++s) {
        const SioTraceEntry& e = ring[s % SIO_TRACE_LEN];
        // The slot follows from the number alone, so the stored number must confirm that the slot
        // really holds this entry and not another one.
        if (e.seq != uint32_t(s)) continue;
        pieces.separate();
        send_trace_entry(e);
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", pieces.emitted);
}

void handle_sio_irq_dump(int id, const char* request)
{
    const int src = json_get_int(request, "src", -1);
    const SioIrqEvent* ring = nullptr;
    uint32_t head = 0;
    const uint32_t total = sio_get_irq_ring(&ring, &head);
    // Limited in the same way as in handle_sio_trace, but against this ring's own length.
    const uint32_t n = std::min({uint32_t(std::max(1, json_get_int(request, "count", 64))), total, SIO_IRQ_LEN});
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%d,\"src_filter\":%d,\"entries\":[", id, total,
                          int(n), src);
    Pieces pieces;
    if (ring && total > 0)
        visit_newest(head, n, SIO_IRQ_LEN, [&](uint32_t slot) {
            // The filter works on the n newest events already chosen and does not search further
            // back. "shown" is therefore the number examined and "emitted" the number that passed;
            // a negative src lets every event through.
            if (src >= 0 && ring[slot].source != src) return;
            pieces.separate();
            send_irq_entry(ring[slot]);
        });
    debug_server_send_fmt("],\"emitted\":%d}\n", pieces.emitted);
}

void handle_sio_irq_window(int id, const char* request)
{
    const int byte_seq = json_get_int(request, "byte_seq", -1);
    if (byte_seq < 0) return debug_reply_error(id, "missing byte_seq");
    const int src = json_get_int(request, "src", -1);
    const uint32_t before = uint32_t(std::max(0, json_get_int(request, "before", 8)));
    const uint32_t after = uint32_t(std::max(0, json_get_int(request, "after", 16)));
    const SioIrqEvent* ring = nullptr;
    uint32_t head = 0;
    const uint32_t total = sio_get_irq_ring(&ring, &head);
    const uint32_t available = std::min(total, SIO_IRQ_LEN);
    // Both limits are byte sequence numbers, not event numbers: byte_seq 100 with the defaults
    // covers 92 to 116, and byte_seq 5 starts at 0 instead of wrapping.
    const uint64_t lo = before >= uint32_t(byte_seq) ? 0 : uint32_t(byte_seq) - before;
    // Added in 64 bits, so a large "after" cannot wrap round and empty the window.
    const uint64_t hi = uint64_t(byte_seq) + after;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,"
                          "\"entries\":[",
                          id, total, available, byte_seq, src);
    Pieces pieces;
    // Every held event is examined, because its place in the ring does not follow from byte_seq.
    // An empty ring makes available 0, so no separate test of total is needed.
    if (ring)
        visit_newest(head, available, SIO_IRQ_LEN, [&](uint32_t slot) {
            const SioIrqEvent& e = ring[slot];
            if (e.byte_seq < lo || e.byte_seq > hi || (src >= 0 && e.source != src)) return;
            pieces.separate();
            send_irq_entry(e);
        });
    debug_server_send_fmt("],\"emitted\":%d}\n", pieces.emitted);
}

void handle_imask_trace(int id, const char* request)
{
    int head = 0, total = 0;
    const ImaskTraceEntry* trace = memory_get_imask_trace(&head, &total);
    const bool only_cleared = json_get_int(request, "only_b7c", 0) != 0;
    // Kept signed, so a negative count survives to the two corrections below.
    int n = std::min({json_get_int(request, "count", 64), total, int(kImaskTraceLen)});
    // A count of 0 or less still shows the newest entry when there is one.
    if (total > 0 && n < 1) n = 1;
    // Reached with a negative count and an empty trace; the reply then says 0.
    if (n < 0) n = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"bit7_sets\":%d,\"bit7_clears\":%d,\"total\":%d,\"count\":%d,"
                          "\"entries\":[",
                          id, int(memory_get_imask_bit7_set_count()), int(memory_get_imask_bit7_clear_count()), total, n);
    Pieces pieces;
    if (trace && n > 0)
        visit_newest(uint32_t(head), uint32_t(n), kImaskTraceLen, [&](uint32_t slot) {
            const ImaskTraceEntry& e = trace[slot];
            // Applied after the newest n were picked, so the list can be shorter than the "count"
            // already sent in the head.
            if (only_cleared && !e.bit7_cleared) return;
            pieces.separate();
            debug_server_send_fmt("{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,"
                                  "\"b7s\":%d,\"b7c\":%d,\"exc\":%d}",
                                  e.old_mask & 0xFFF, e.new_mask & 0xFFF, e.func_addr, e.store_pc, e.width_bits,
                                  e.bit7_set, e.bit7_cleared, e.in_exception);
        });
    debug_server_send_line("]}\n");
}

}  // namespace debug_cmd
