// Memory-card commands: the slots' files and images, the card transactions and
// hand-off audit of the serial port, and the card read summary and data-write
// watch.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "diagnostics/card_watch.h"
#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/devices/sio/sio.h"

namespace {

// Upper bound for both the offset and the length a buffer dump accepts: 128 * 1024 bytes, the
// whole card.
constexpr uint32_t kCardBytes = 131072;
// Tested before a record is appended, so the read summary still starts one at exactly 15871
// characters. The finished reply may exceed this by one record and the closing brackets.
constexpr size_t kReadSummaryStop = 15871;
// The data-write list stops once the text has reached this size. As with the read summary, the
// last entry and the closing brackets may go past it.
constexpr size_t kDataWritesStop = 65024;

// Turns a transaction's close reason into its reply word by table position: 0 is "open", 3 is
// "abort_reset", and 7 or more gives "unknown".
const char* end_reason_name(uint32_t reason)
{
    static const char* const names[] = {"open",          "success",       "abort_reselect", "abort_reset",
                                        "abort_slot",    "abort_bad_cmd", "abort_other"};
    // The 7 is the length of the table, so a new reason needs both a name at its own position and
    // a higher limit here.
    return reason < 7 ? names[reason] : "unknown";
}

// Kind 0 and kinds beyond the table both read "?", so a caller can't tell an unset kind from an
// unknown one. Kind 4, for example, is "tx".
const char* handoff_kind_name(uint32_t kind)
{
    static const char* const names[] = {"?", "probe_abort", "b7_set", "b7_clear", "tx", "card_ack"};
    return kind < 6 ? names[kind] : "?";
}

// One transaction as one JSON object spread over several reply lines.
void emit_card_txn_json(const SioCardTxn& t, bool live)
{
    // This leaves the object open inside its "tx" array; the loop and the last line below complete
    // it. The cast trims the frame to 16 bits so that it fits the four hex digits.
    debug_server_send_fmt("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,"
                          "\"acks\":%u,\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\","
                          "\"end_func\":\"0x%08X\",\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
                          t.seq, t.slot, t.cmd, uint16_t(t.frame), t.bytes, t.acks, t.trace_seq_open,
                          t.trace_seq_last, t.caller, t.func_close, end_reason_name(t.close_reason),
                          t.state_before_close, live ? "true" : "false");
    // "bytes" above keeps the true count while the arrays stop at 256 entries. A transaction of
    // 300 bytes reports 300 and lists the first 256 of each direction.
    const uint32_t n = std::min<uint32_t>(t.bytes, 256);
    std::string bytes;
    // Side 0 lists what was sent and then switches from the "tx" array to "rx"; side 1 lists what
    // came back. Both use the same n, so entry i in one array pairs with entry i in the other.
    for (int side = 0; side < 2; ++side) {
        const uint8_t* b = side ? t.rx : t.tx;
        bytes.clear();
        for (uint32_t i = 0; i < n; ++i) json_append(bytes, "%s\"0x%02X\"", i ? "," : "", b[i]);
        // With no bytes there is no line to send, and the brackets around it still form an empty
        // array.
        if (!bytes.empty()) debug_server_send_line(bytes.c_str());
        if (!side) debug_server_send_line("],\"rx\":[");
    }
    debug_server_send_line("]}");
}

}  // namespace

namespace debug_cmd {

void handle_mc_status(int id, const char*)
{
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true", id);
    for (int slot = 0; slot < 2; ++slot) {
        // These defaults stand for a slot about which nothing is filled in: no path, two zero
        // magic bytes, not present and not dirty.
        const MemcardSlot* card = nullptr;
        uint8_t magic[2] = {0, 0};
        uint32_t present = 0, dirty = 0;
        memcard_debug_info(slot, &card, magic, &present, &dirty);
        char shown[3];
        // Bytes outside printable ASCII become '?', and "magic_hex" keeps their real values. The
        // bytes 0x4D 0x00 show as "M?" and "4D00".
        for (int i = 0; i < 2; ++i) shown[i] = magic[i] >= 32 && magic[i] <= 126 ? char(magic[i]) : '?';
        shown[2] = 0;
        json_append(out, ",\"slot%d\":{\"present\":%s,\"dirty\":%s,\"path\":", slot, present ? "true" : "false",
                    dirty ? "true" : "false");
        // The path goes through json_quoted because it may hold backslashes or quotes that would
        // break the reply. The helper supplies the surrounding quotes, so none are written here.
        out += json_quoted(card ? card->path : "");
        out += ",\"magic\":" + json_quoted(shown);
        json_append(out, ",\"magic_hex\":\"%02X%02X\",\"flush_result\":%d}", magic[0], magic[1],
                    memcard_last_flush_result(slot));
    }
    out += "}";
    debug_server_send_line(out.c_str());
}

void handle_card_buffer_dump(int id, const char* request)
{
    const int slot = json_get_int(request, "slot", 0);
    const int offset = json_get_int(request, "offset", 0);
    const int len = json_get_int(request, "len", 256);
    // The unsigned cast rejects both sides with one comparison: slot -1 becomes 4294967295 and
    // fails like slot 2.
    if (uint32_t(slot) > 1) return debug_reply_error(id, "bad slot");
    // An offset equal to the card size passes this test, but it leaves nothing to read and ends in
    // the "slot empty or read failed" reply.
    if (uint32_t(offset) > kCardBytes) return debug_reply_error(id, "bad offset");
    if (len < 1) return debug_reply_error(id, "bad len");
    // The request is cut at the end of the card: offset 131000 with len 256 leaves 131072 - 131000
    // = 72 bytes. The offset check above keeps the subtraction from wrapping.
    const uint32_t n = std::min({uint32_t(len), kCardBytes, kCardBytes - uint32_t(offset)});
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[n ? n : 1]);
    if (!bytes) return debug_reply_error(id, "alloc failed");
    const int32_t got = n ? memcard_debug_read_buffer(slot, uint32_t(offset), n, bytes.get()) : 0;
    // From here on the number of bytes really read counts, not the number asked for: "len" and the
    // hex text both use it.
    if (got <= 0) return debug_reply_error(id, "slot empty or read failed");
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%d,\"hex\":\"", id, slot, offset, got);
    json_append_hex(out, bytes.get(), size_t(got));
    out += "\"}";
    debug_server_send_line(out.c_str());
}

void handle_card_txn_dump(int id, const char* request)
{
    const SioCardTxn* ring = nullptr;
    uint32_t head = 0;
    int32_t open = 0;
    const uint32_t closed = sio_get_card_txns(&ring, &head, &open);
    const int filter = json_get_int(request, "slot", -1);
    // A count below 1 becomes 1, then the number of closed transactions and the ring size limit
    // it. Before the first transaction closes it is therefore 0.
    const uint32_t count = std::min({uint32_t(std::max(json_get_int(request, "count", 16), 1)), closed, SIO_TXN_LEN});
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%u,"
                          "\"entries\":[",
                          id, closed, open ? "true" : "false", filter, count);
    int emitted = 0;
    // Closed and live transactions share this filter and the comma rule. The comma depends on what
    // was already emitted, since a filtered entry must not leave one behind.
    auto emit = [&](const SioCardTxn& t, bool live) {
        if (filter >= 0 && t.slot != uint32_t(filter)) return;
        if (emitted) debug_server_send_line(",");
        emit_card_txn_json(t, live);
        ++emitted;
    };
    // Runs from the oldest chosen entry to the newest, with head taken as one past the newest.
    // Adding the ring length first keeps the index from going below zero: head 1 and count 3 visit
    // the last two slots and then slot 0.
    for (uint32_t k = count; ring && k > 0; --k) emit(ring[(head + SIO_TXN_LEN - k) % SIO_TXN_LEN], false);
    // The transaction still in progress comes last and is not part of "count", so "emitted" can be
    // one higher than "count".
    if (const SioCardTxn* live = sio_get_card_txn_live()) emit(*live, true);
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void handle_card_handoff(int id, const char* request)
{
    uint32_t head = 0, held = 0;
    const SioHandoffEntry* ring = sio_get_card_handoff(&head, &held);
    const uint32_t cap = sio_card_handoff_cap();
    const int asked = json_get_int(request, "count", 64);
    // A missing ring or a zero capacity gives 0, which also keeps the modulo below from dividing
    // by zero. A negative request makes count negative: the loop does not run, and the reply shows
    // 0.
    const int count = ring && cap ? std::min({int(std::min(held, cap)), 256, asked}) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%u,\"count\":%d,\"entries\":[", id,
                          sio_card_handoff_armed(), held, std::max(count, 0));
    for (int k = count; k > 0; --k) {
        const SioHandoffEntry& e = ring[(head + cap - uint32_t(k)) % cap];
        debug_server_send_fmt("%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\","
                              "\"func\":\"0x%08X\",\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"card_state\":%u,"
                              "\"cyc\":%llu}",
                              k == count ? "" : ",", handoff_kind_name(e.kind), e.byte, e.imask, e.store_addr, e.func,
                              e.ctrl, e.stat, e.mc_state, (unsigned long long)e.cycle);
    }
    debug_server_send_line("]}\n");
}

void handle_card_read_summary(int id, const char*)
{
    const CardReadRecord* records = nullptr;
    const uint32_t count = card_read_summary_get(&records);
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%u,\"entries\":[", id, count, kCardReadSummaryCap);
    // "count" is already in the header when the size limit ends this loop, so a long summary can
    // list fewer entries than it announces. The records left out are the last ones.
    for (uint32_t i = 0; i < count && out.size() <= kReadSummaryStop; ++i) {
        const CardReadRecord& r = records[i];
        json_append(out,
                    "%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
                    "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
                    "\"data_peek\":\"",
                    i ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.slot, r.command, r.sector,
                    r.checksum, r.data_index, r.func, r.store_pc, r.dest);
        json_append_hex(out, r.data, sizeof r.data, true);
        out += "\"}";
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_card_read_summary_reset(int id, const char*)
{
    card_read_summary_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_card_data_writes(int id, const char* request)
{
    const CardDataWrite* ring = nullptr;
    uint64_t total = 0;
    uint32_t head = 0;
    const uint32_t held = card_data_writes_get(&ring, &total, &head);
    // At least one entry is asked for, but an empty ring still gives 0 because the number held is
    // part of the minimum.
    const uint32_t count = std::min({uint32_t(std::max(1, json_get_int(request, "count", 256))), held,
                                     kCardDataWriteRing});
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%u,\"entries\":[", id,
                (unsigned long long)total, held, count);
    for (uint32_t k = 0; k < count; ++k) {
        // The test on k lets the first entry through whatever the size. Entries run from old to
        // new, so the size limit drops the newest ones, and a smaller count is the way to reach
        // them.
        if (k && out.size() >= kDataWritesStop) break;
        // Because count is at most the ring size, the sum can't wrap below zero. With head 2 and
        // count 5 the loop reads the last three slots and then slots 0 and 1.
        const CardDataWrite& w = ring[(head + kCardDataWriteRing - count + k) % kCardDataWriteRing];
        json_append(out,
                    "%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,"
                    "\"mc_state\":%u,\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
                    k ? "," : "", (unsigned long long)w.seq, (unsigned long long)w.cycle, w.address, w.value, w.size,
                    w.card_state, w.data_index, w.slot, w.store_pc, w.func);
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_card_data_writes_reset(int id, const char*)
{
    card_data_writes_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

}  // namespace debug_cmd
