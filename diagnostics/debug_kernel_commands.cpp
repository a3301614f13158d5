// Debug commands over the guest's kernel side: the TTY output, the active BIOS
// image, the HLE BIOS call ring, the dispatch-miss and BIOS-call records and
// the kernel's event control blocks.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "diagnostics/debug_kernel_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/guest_records.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/native/module_registry.h"

namespace debug_cmd {

namespace {

// Serves both as the largest tail a request may ask for and as the size of the snapshot buffer, so
// the two cannot drift apart.
constexpr uint32_t kTtyMax = 65536;
// Reach of the HLE call ring in sequence numbers. It caps a tail request and pulls an older since
// value forward.
constexpr uint64_t kHleRing = 16384;
// Tested before an entry is appended, so a reply can pass this size by one entry and the closing
// text.
constexpr size_t kHleReplyLimit = 8388096;
// Guest addresses of two kernel words: the first holds the event control block table's address,
// the second its size in bytes.
constexpr uint32_t kEvcbTablePtr = 0x120;
constexpr uint32_t kEvcbTableSize = 0x124;
// Stride between blocks. The snapshot prints only the first five words, 20 of these 28 bytes.
constexpr uint32_t kEvcbBytes = 28;
// Bounds the listing whatever size the guest's memory claims, since that word can hold any value.
constexpr uint32_t kEvcbMax = 32;
// Fills the sequence fields of the snapshot, which is read live and has no ring position; it
// prints as 18446744073709551615.
constexpr unsigned long long kNoSeq = ~0ull;
// Ring replies stop growing near 2 MiB.
constexpr size_t kKernelReplyLimit = 2096640;

// Assembles a little-endian word from the highest byte down, so bytes 78 56 34 12 in memory become
// 0x12345678. The mask keeps each read to eight bits before it is merged.
uint32_t guest_word(uint32_t address)
{
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = w << 8 | (psx_read_byte(address + uint32_t(i)) & 0xFF);
    return w;
}

}  // namespace

// A positive tail lists individual records and leaves the distinct table alone. Any other request
// returns counts per physical address, and that path changes shared state.
void handle_unknown_dispatch_log(int id, const char* request)
{
    const uint64_t total = crash_trace_unknown_seq_get();
    std::string r;
    const int tail = json_get_int(request, "tail", 0);
    if (tail > 0) {
        // Taking the smallest of the three keeps total - n from wrapping below zero and starts no
        // further back than the ring reaches: tail 50 with a total of 10 gives at most 10.
        const uint64_t n = std::min<uint64_t>({uint64_t(tail), total, kUnknownRing});
        json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"tail\":%llu,\"entries\":[", id,
                    (unsigned long long)total, unknown_unique_count(), (unsigned long long)n);
        // Runs from oldest to newest, so when the size limit ends the loop early it is the newest
        // records that are left out.
        for (uint64_t i = total - n; i < total && r.size() < kKernelReplyLimit; ++i) {
            UnknownDispatchEntry e{};
            crash_trace_unknown_get(&e, uint32_t(i));
            json_append(r,
                        "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                        "\"a1\":\"0x%08X\",\"frame\":%u}",
                        i == total - n ? "" : ",", (unsigned long long)e.seq, e.target, e.phys, e.ra, e.a0, e.a1, e.frame);
        }
        r += "]}\n";
        return debug_server_send_line(r.c_str());
    }
    // The summary consumes the distinct table, then rebuilds it from the records still in the ring.
    UnknownUniqueSlot* table = unknown_unique_table();
    // The header must be written before the table is consumed, because the distinct count it
    // prints is reset further down.
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"summary\":[", id,
                (unsigned long long)total, unknown_unique_count());
    // Selection by repeated scan: each pass emits the largest count left, up to 200 rows. The
    // strict comparison lets the lower slot win a tie, so counts 5, 9, 9 come out as slots 1, 2,
    // 0.
    for (int written = 0; written < 200 && r.size() <= kKernelReplyLimit; ++written) {
        int best = -1;
        for (uint32_t i = 0; i < kUnknownUnique; ++i)
            if (table[i].phys && table[i].count && (best < 0 || table[i].count > table[best].count)) best = int(i);
        // No slot with a nonzero count is left, so the summary is complete before its 200 rows are
        // used up.
        if (best < 0) break;
        json_append(r, "%s{\"phys\":\"0x%08X\",\"count\":%llu}", written ? "," : "", table[best].phys,
                    (unsigned long long)table[best].count);
        // Marks the slot as emitted; without this the next pass would choose it again.
        table[best].count = 0;
    }
    r += "]}\n";
    // Slots beyond the row or size limit still hold their counts here. Clearing them all first
    // prevents those from being added to when the ring is counted again.
    for (uint32_t i = 0; i < kUnknownUnique; ++i) table[i] = UnknownUniqueSlot{0, 0};
    // The function hands back the counter itself, which is why it can be assigned to. It has to be
    // zero before the first record is counted back in.
    unknown_unique_count() = 0;
    // Counts from records that have already left the ring are lost at this point, while total
    // still includes them. Later summaries can therefore add up to less than total.
    const uint64_t kept = std::min<uint64_t>(total, kUnknownRing);
    for (uint64_t i = total - kept; i < total; ++i) {
        UnknownDispatchEntry e{};
        crash_trace_unknown_get(&e, uint32_t(i));
        unknown_unique_count_in(e.phys);
    }
    debug_server_send_line(r.c_str());
}

// One filter serves two replies: per-function counts by default, or individual call records when
// tail is positive.
void handle_bioscall_dump(int id, const char* request)
{
    const int index = json_get_int(request, "index", -1);
    char table_text[32];
    const bool by_table = json_get_str(request, "table", table_text, sizeof table_text) != nullptr;
    // Base 0 accepts both hexadecimal and decimal text, so "0xA0" and "160" select the same table.
    const uint32_t table = by_table ? uint32_t(std::strtoul(table_text, nullptr, 0)) : 0;
    // A missing or negative index matches every function, and a missing table matches every table;
    // when both are given, both must match.
    auto passes = [&](uint32_t t, uint32_t i) { return (index < 0 || i == uint32_t(index)) && (!by_table || t == table); };
    const uint64_t total = bioscall_total();
    std::string r;
    const int tail = json_get_int(request, "tail", 0);
    if (tail <= 0) {
        json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,\"counts\":[", id,
                    (unsigned long long)total, bioscall_unique_count());
        const BioscallUniqueSlot* slots = bioscall_unique_table();
        bool first = true;
        for (uint32_t i = 0; i < kBioscallUnique && r.size() <= kKernelReplyLimit; ++i) {
            // A zero count marks an unused slot, which would otherwise pass an open filter and
            // show up as table 0, index 0.
            if (!slots[i].count || !passes(slots[i].table, slots[i].index)) continue;
            json_append(r, "%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", first ? "" : ",", slots[i].table,
                        slots[i].index, (unsigned long long)slots[i].count);
            first = false;
        }
        r += "]}\n";
        return debug_server_send_line(r.c_str());
    }
    // The window is cut before the filter is applied. A tail of 100 with three matching calls
    // looks at up to 100 records, returns three entries and still reports the window size as tail.
    const uint64_t n = std::min<uint64_t>({uint64_t(tail), total, kBioscallRing});
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"entries\":[", id,
                (unsigned long long)total, (unsigned long long)n);
    // Filtering may skip the first record of the window, so the comma depends on what has been
    // written rather than on the loop position.
    bool first = true;
    for (uint64_t s = total - n; s < total && r.size() <= kKernelReplyLimit; ++s) {
        const BioscallEntry& e = bioscall_entry(s);
        if (!passes(e.table, e.index)) continue;
        json_append(r,
                    "%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                    "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\","
                    "\"current_func\":\"0x%08X\",\"in_exc\":%u,\"frame\":%u}",
                    first ? "" : ",", (unsigned long long)e.seq, e.table, e.index, e.function, e.a0, e.a1, e.a2, e.a3,
                    e.ra, e.current_function, e.in_exception, e.frame);
        first = false;
    }
    r += "]}\n";
    debug_server_send_line(r.c_str());
}

// Returns the last bytes of guest output as hex, so control characters and bytes outside ASCII
// need no JSON escaping.
void handle_guest_tty_dump(int id, const char* request)
{
    // A negative tail becomes 0 and yields an empty hex string; anything above 65536 is cut to the
    // buffer size.
    const uint32_t tail = uint32_t(std::clamp(json_get_int(request, "tail", 4096), 0, int(kTtyMax)));
    // Static storage keeps 64 KiB off the stack, but each call overwrites the same buffer, so two
    // calls must not overlap.
    static uint8_t bytes[kTtyMax];
    uint64_t total = 0;
    const uint32_t held = psx_guest_tty_snapshot(bytes, kTtyMax, &total);
    const uint32_t n = std::min(tail, held);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%u,\"hex\":\"", id, (unsigned long long)total, n);
    // Skips the older part of the snapshot: with 1000 bytes held and 100 wanted, output starts at
    // offset 900. Since n never exceeds held, the offset cannot wrap.
    json_append_hex(r, bytes + (held - n), n);
    r += "\"}\n";
    debug_server_send_line(r.c_str());
}

void handle_bios_info(int id, const char*)
{
    const BiosImageInfo& b = psx_bios_image;
    // Checksum of the BIOS in guest memory, set against the word sum recorded for the image; match
    // is 1 only when the two are equal.
    const uint32_t loaded = memory_get_bios_checksum();
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"image_id\":", id);
    // A null id or hash is sent as an empty string, so both keys stay present and hold strings.
    r += json_quoted(b.image_id ? b.image_id : "") + ",\"sha256\":" + json_quoted(b.sha256 ? b.sha256 : "");
    json_append(r,
                ",\"crc32\":\"%08X\",\"size\":%u,\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\","
                "\"kbless_rom_off\":\"0x%X\",\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\","
                "\"image_wordsum\":\"%08X\",\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
                b.crc32, b.size, int(b.bundled), b.kbless_ram_lo, b.kbless_ram_hi, b.kbless_rom_off, b.shell_entry_phys,
                b.deliver_event_ret, b.image_wordsum, loaded, b.image_wordsum == loaded ? 1 : 0);
    debug_server_send_line(r.c_str());
}

void handle_hle_dump(int id, const char* request)
{
    const int tail = json_get_int(request, "tail", 0);
    const uint64_t total = psx_hle_ring_seq();
    // Without a positive tail only the backend status is sent, and fn, route and since are not
    // looked at.
    if (tail <= 0)
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"backend\":%s,\"boot_skip\":%d,\"boot_turbo_active\":%d,"
                                     "\"total\":%llu}\n",
                                     id, json_quoted(psx_bios_hle_backend_name() ? psx_bios_hle_backend_name() : "").c_str(),
                                     psx_bios_hle_boot_skip_enabled(), psx_bios_hle_boot_turbo_active(),
                                     (unsigned long long)total);
    // Minus one turns a filter off; zero is a real value and filters for function or route 0.
    const int fn = json_get_int(request, "fn", -1), route = json_get_int(request, "route", -1);
    const uint64_t held = std::min<uint64_t>({uint64_t(tail), total, kHleRing});
    uint64_t first = total - held;
    uint64_t visits = held;
    char since_text[32];
    // The member is read twice: as an integer to reject absent or negative values, then as text so
    // that the start can be parsed with 64 bits. A valid since replaces the window chosen by tail.
    if (json_get_str(request, "since", since_text, sizeof since_text) && json_get_int(request, "since", -1) >= 0) {
        const uint64_t since = std::strtoull(since_text, nullptr, 0);
        // A start older than the ring is moved to the oldest reachable record. With a total of
        // 20000, since 100 becomes 3616, while since 5000 stays and visits 15000 records.
        first = since + kHleRing < total ? total - kHleRing : since;
        // A start at or past total means nothing new has arrived, so the loop runs zero times
        // instead of wrapping.
        visits = first < total ? total - first : 0;
    }
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, (unsigned long long)total,
                (unsigned long long)first);
    int written = 0, truncated = 0;
    for (uint64_t seq = first; seq < first + visits; ++seq) {
        const HleCallRecord* e = psx_hle_ring_entry(seq);
        if (!e || (fn >= 0 && e->fn != uint32_t(fn)) || (route >= 0 && e->route != route)) continue;
        // Checked only after a record has passed the filters, so truncated is 1 exactly when at
        // least one matching call was left out.
        if (r.size() > kHleReplyLimit) {
            truncated = 1;
            break;
        }
        json_append(r,
                    "%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\","
                    "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\","
                    "\"v0\":\"0x%08X\",\"repeat\":%u,\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
                    written++ ? "," : "", (unsigned long long)e->seq, (unsigned long long)e->cycle,
                    (unsigned long long)e->cycle_last, e->vec, e->fn, e->a0, e->a1, e->a2, e->a3, e->ra, e->v0,
                    e->repeat, e->tcb, e->exc, e->route);
    }
    json_append(r, "],\"truncated\":%d}\n", truncated);
    debug_server_send_line(r.c_str());
}

void handle_thread_ctx_ring(int id, const char* request)
{
    const GuestThreadCtxRecord* ring = nullptr;
    const uint64_t total = psx_sched_thread_ctx_ring(&ring);
    // A count of 0 or less gives an empty list, and a large one is held to the ring size so that
    // no slot is visited twice.
    const uint64_t count = uint64_t(std::clamp(json_get_int(request, "count", 64), 0, int(kGuestThreadCtxRing)));
    const uint64_t n = std::min(count, total);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
                (unsigned long long)total, (unsigned long long)std::min<uint64_t>(total, kGuestThreadCtxRing));
    for (uint64_t seq = total - n; ring && seq < total; ++seq) {
        // A record's slot is its sequence number modulo the capacity, so walking the sequence
        // gives oldest to newest across the wrap.
        const GuestThreadCtxRecord& e = ring[seq % kGuestThreadCtxRing];
        json_append(r,
                    "%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\","
                    "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
                    seq == total - n ? "" : ",", e.seq, e.frame, e.kind ? "restore" : "save", e.tcb, e.resume_pc, e.sp,
                    e.ra, e.sr, e.epc);
    }
    r += "]}\n";
    debug_server_send_line(r.c_str());
}

// Reads the event table straight from guest memory at the time of the request; the registers in
// the reply are the CPU's current ones.
void handle_evcb_snapshot(int id, const char*)
{
    const CPUState* cpu = debug_cpu_ptr;
    if (!cpu) return debug_reply_error(id, "no cpu ptr");
    const uint32_t base = guest_word(kEvcbTablePtr);
    const uint32_t size = guest_word(kEvcbTableSize);
    // A partial block at the end is dropped and the cap applied: 100 bytes give 3 blocks, 2000
    // bytes give 32 instead of 71.
    const uint32_t entry_count = std::min(size / kEvcbBytes, kEvcbMax);
    // The reply goes out in several sends that only form valid JSON together, so their order
    // matters and no error reply can replace it from here on.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
    debug_server_send_fmt("{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"entry\",\"evcb_base\":\"0x%08X\","
                          "\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                          "\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\","
                          "\"frame\":%llu,\"entries\":[",
                          kNoSeq, kNoSeq, base, size, entry_count, cpu->gpr[4], cpu->gpr[5], cpu->gpr[2],
                          guest_word(0x7514), psx_read_byte(0x755A) & 0xFF, guest_word(0x75C0),
                          (unsigned long long)s_frame_count);
    // A table smaller than one block leaves entries as an empty array.
    if (size >= kEvcbBytes) {
        // Agrees with entry_count for each size that gets here: 28 to 55 bytes give 1, 100 give 3,
        // and 896 or more give 32.
        const uint32_t count = size >= 2 * kEvcbBytes ? std::min(std::max(size / kEvcbBytes, 2u), kEvcbMax) : 1;
        const uint32_t ram = memory_get_ram_bytes();
        // Reduces the guest pointer to a RAM offset by dropping its segment bits; the constant
        // mask alone turns 0x8000E028 into 0xE028.
        const uint32_t offset = base & g_psx_ram_mask & 0x7FFFFF;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t w[5] = {};
            const uint32_t at = offset + i * kEvcbBytes;
            // A block that does not fit in RAM keeps its zero words but is still listed, so the
            // number of entries matches the count. Blocks inside RAM are read through the
            // 0x80000000 segment.
            if (at + kEvcbBytes <= ram)
                for (int k = 0; k < 5; ++k) w[k] = guest_word(0x80000000u | (at + 4 * uint32_t(k)));
            if (i) debug_server_send_line(",");
            debug_server_send_fmt("{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\","
                                  "\"mode\":\"0x%08X\",\"fhandler\":\"0x%08X\"}",
                                  i, w[0], w[1], w[2], w[3], w[4]);
        }
    }
    // Closes the entries array and the snapshot object; the send after it closes the reply itself.
    debug_server_send_line("]}");
    debug_server_send_line("}\n");
}

// Answers with a constant empty list; the requested count has no influence on it.
void handle_evcb_walk_dump(int id, const char* request)
{
    (void)json_get_int(request, "count", 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,"
                          "\"snapshots\":[",
                          id);
    debug_server_send_line("]}\n");
}

// All figures are literals in the format text, including the capacity and entry limit, so only the
// id varies.
void handle_evcb_walk_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
                          "\"pending_active\":0,\"ring_cap\":4096,\"max_entries\":32}\n",
                          id);
}

}  // namespace debug_cmd
