// Commands about guest code run outside the native modules: the dirty-RAM
// interpreter's counters and entry table, the dirty and text-image page
// bitmaps, and the last-record logs, in replies or written to files.
#include <algorithm>
#include <cstdio>
#include <string>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "platform/atomic_write.h"
#include "runtime/bus/code_pages.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/dirty_ram_logs.h"

namespace {

// Length of the reply text, in bytes, above which no more per-PC rows are added. It is tested
// before a row is appended, so the row that crosses it is still written whole and the reply can
// end slightly longer.
constexpr size_t kRowLimit = 63487;
// The same kind of limit for the bitmap words. It lies 1984 bytes above kRowLimit, so some words
// still fit after the rows have used up their share.
constexpr size_t kWordLimit = 65471;

// The return value is ignored: v starts as the fallback, which is the result whenever
// debug_hex_member leaves it alone. The value is not masked, unlike the bounds in
// handle_dirty_ram_stats.
uint32_t hex_or(const char* request, const char* key, uint32_t fallback)
{
    uint32_t v = fallback;
    debug_hex_member(request, key, &v);
    return v;
}

// Appends a member with its leading comma, so the object in out must already hold at least one
// member. The word callback is asked for indexes 0 to words - 1, and a count of zero gives an
// empty array.
void append_bitmap(std::string& out, const char* name, uint32_t (*word)(uint32_t), uint32_t words)
{
    json_append(out, ",\"%s\":[", name);
    for (uint32_t i = 0; i < words; ++i) {
        // The test on i lets word 0 through even when the text is already over the limit, so a
        // bitmap with any words is never shown as empty. Each later word adds 13 bytes, a comma
        // and a quoted ten-character number. Once one bitmap has hit the limit, those after it
        // hold just their first word.
        if (i && out.size() > kWordLimit) break;
        json_append(out, "%s\"0x%08X\"", i ? "," : "", word(i));
    }
    out += ']';
}

// Builds the object in up to three appends, and the brace opened by the first is closed only by
// the last. The log reply asks for the full form and the file dump for the short one. The format
// and its arguments must be changed together, because they are matched by position alone.
void append_insn_record(std::string& out, const DirtyInsnLogRecord& r, bool full)
{
    json_append(out,
                "{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","
                "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
                "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\","
                "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\"",
                (unsigned long long)r.seq, r.pc, r.insn, r.next_pc, r.target, r.before_s0, r.after_s0, r.sp, r.ra,
                r.v0, r.v1, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.t2);
    // These members start with a comma because they continue the object that is still open.
    if (full)
        json_append(out,
                    ",\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":\"0x%08X\",\"current_tcb\":\"0x%08X\","
                    "\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\"",
                    r.at, r.k0, r.k1, r.current_tcb, r.task_ptr, r.task_mode, r.task_submode);
    json_append(out, ",\"frame\":%u,\"transferred\":%u}", r.frame, r.transferred);
}

// Both forms carry the same members and differ only in where sp stands: before t0 in the log
// reply, after t2 in the dump file.
void append_block_record(std::string& out, const DirtyBlockLogRecord& r, bool sp_last)
{
    json_append(out, "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                     "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",",
                (unsigned long long)r.seq, r.target, r.ra, r.a0, r.a1, r.a2, r.a3);
    if (sp_last)
        json_append(out, "\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"sp\":\"0x%08X\"", r.t0, r.t1, r.t2,
                    r.sp);
    else
        json_append(out, "\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\"", r.sp, r.t0, r.t1,
                    r.t2);
    json_append(out, ",\"frame\":%u}", r.frame);
}

// The head shared by the three log replies, then the one entry when it passes.
void send_log_reply(int id, uint64_t total, const char* lo_key, uint32_t lo, const char* hi_key, uint32_t hi,
                    const char* extra, const std::string& entry)
{
    // The parameter extra goes in directly after a closing quote, so it must be empty or begin
    // with its own comma. In the reply, available tells whether anything was recorded at all and
    // emitted whether that record passed the caller's filter. With a total of 7 and a record
    // outside the range, the reply has available 1, emitted 0 and empty entries.
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"%s\":\"0x%08X\",\"%s\":\"0x%08X\"%s,"
                     "\"entries\":[%s],\"emitted\":%d}\n",
                id, (unsigned long long)total, total ? 1 : 0, lo_key, lo, hi_key, hi, extra, entry.c_str(),
                entry.empty() ? 0 : 1);
    debug_server_send_line(out.c_str());
}

// Writes "[record]" (or "[]") and a line break.
void send_dump_file(int id, const char* request, const char* fallback, const std::string& record)
{
    // When debug_output_path gives no path, nothing is written and no reply is sent from here;
    // that call receives the id along with the request.
    char path[512];
    if (!debug_output_path(id, request, fallback, path, sizeof path)) return;
    // Any failed write is answered with the same "open failed" text, whatever step it failed in.
    if (!psx::atomic_write_file(path, "[" + record + "]\n", nullptr))
        return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"open failed\"}\n", id);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":%s,\"entries\":%d}\n", id, json_quoted(path).c_str(),
                          record.empty() ? 0 : 1);
}

}  // namespace

namespace debug_cmd {

// Builds one long reply in a fixed order: the counters, the per-PC rows, then three bitmaps with
// the text mismatch figures between them. The rows stop at a lower size than the bitmaps, and a
// client fetches the remaining rows by asking again with skip.
void handle_dirty_ram_stats(int id, const char* request)
{
    // The range includes lo and excludes hi. Given bounds lose their top three bits, as the row
    // addresses do below, so 0x80010000 and 0x00010000 select the same row. The default hi is left
    // unmasked and lies above any masked address, so without bounds no row is filtered out.
    uint32_t lo = 0, hi = 0xFFFFFFFFu;
    if (debug_hex_member(request, "lo", &lo)) lo &= 0x1FFFFFFF;
    if (debug_hex_member(request, "hi", &hi)) hi &= 0x1FFFFFFF;
    // A negative skip counts as zero, which also keeps the skipped count in the reply from going
    // negative.
    const int skip = std::max(json_get_int(request, "skip", 0), 0);
    std::string out;
    json_append(out,
                "{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
                "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
                id, (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run,
                (unsigned long long)g_dirty_ram_aborts, (unsigned long long)g_dirty_ram_guard_yields,
                (unsigned long long)g_dirty_ram_native_handoffs, dirty_ram_get_bitmap_word(0));
    int matching = 0, emitted = 0;
    // Without a table the loop is left out, and the reply has an empty per_pc list with zero
    // counts.
    if (const DirtyPcEntry* rows = dirty_ram_pc_table()) {
        for (uint32_t i = 0; i < DIRTY_PC_TABLE_ROWS; ++i) {
            const DirtyPcEntry& r = rows[i];
            const uint32_t pc = r.phys & 0x1FFFFFFF;
            // A row with a zero address or no hits is treated as an unused slot.
            if (!r.phys || !r.hits || pc < lo || pc >= hi) continue;
            // Matches go on being counted after the size limit is reached, hence continue and not
            // break. With 10 matches and a skip of 4, rows 5 to 10 are written and the counts are
            // 10, 4 and 6. Had the limit cut in after 3 rows, a skip of 7 would fetch the rest.
            if (++matching <= skip || out.size() > kRowLimit) continue;
            json_append(out,
                        "%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu,\"occ_crc\":\"0x%08X\","
                        "\"occ_ok\":%u,\"ext_ra\":\"0x%08X\"}",
                        emitted ? "," : "", r.phys, (unsigned long long)r.hits, (unsigned long long)r.insns,
                        (unsigned long long)r.entries, r.resident_crc, r.crc_flag, r.entry_ra);
            ++emitted;
        }
    }
    // The skipped count is capped at the matches: a skip of 50 over 10 matches reports 10.
    json_append(out, "],\"per_pc_matching\":%d,\"per_pc_skipped\":%d,\"per_pc_emitted\":%d", matching,
                std::min(matching, skip), emitted);
    // This one count is used for all three bitmaps, so the two text bitmaps must accept the same
    // word indexes as the dirty bitmap.
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    append_bitmap(out, "dirty_bitmap_words", dirty_ram_get_bitmap_word, words);
    uint64_t mismatches = 0;
    // Filled in the order printed below: range, length, mismatch address, live value, reference
    // value. The zeros give defined output if the call leaves them alone.
    uint32_t last[5] = {0, 0, 0, 0, 0};
    dirty_ram_text_exact_mismatch_stats(&mismatches, last);
    json_append(out,
                ",\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
                "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
                "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u",
                (unsigned long long)dirty_ram_text_native_blocked(), dirty_ram_text_diverged_pages(),
                (unsigned long long)mismatches, last[0], last[1], last[2], last[3], last[4]);
    append_bitmap(out, "text_modified_bitmap_words", dirty_ram_text_modified_bitmap_word, words);
    append_bitmap(out, "text_diverged_bitmap_words", dirty_ram_text_diverged_bitmap_word, words);
    out += "}\n";
    debug_server_send_line(out.c_str());
}

// Reports the stored stop record through a reference, without changing it.
void handle_dirty_ram_unsupported(int id, const char*)
{
    const DirtyUnsupportedStop& s = g_dirty_ram_last_unsupported;
    std::string out;
    json_append(out,
                "{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
                "\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\",\"reason\":",
                id, (unsigned long long)g_dirty_ram_aborts, (unsigned long long)g_dirty_ram_unsupported_midblock,
                s.entry, s.entry_ra, s.entry_sp, uint32_t(s.insns), s.pc, s.insn);
    // The reason is added apart from the format because it is free text that needs quoting, and a
    // null pointer is written as an empty string.
    out += json_quoted(s.reason ? s.reason : "") + "}\n";
    debug_server_send_line(out.c_str());
}

// Only a single record is held, so the reply lists one entry or none. The bounds are compared
// unmasked and have to use the same address form as the recorded target.
void handle_dirty_block_log(int id, const char* request)
{
    const uint32_t lo = hex_or(request, "target_lo", 0), hi = hex_or(request, "target_hi", 0xFFFFFFFFu);
    std::string entry;
    const DirtyBlockLogRecord& r = g_dirty_block_log;
    // A sequence of zero means nothing has been logged, and the zero-filled record must not be
    // shown as an entry. The upper bound is exclusive.
    if (g_dirty_block_log_seq && r.target >= lo && r.target < hi) append_block_record(entry, r, false);
    send_log_reply(id, g_dirty_block_log_seq, "target_lo", lo, "target_hi", hi, "", entry);
}

// Works like the block log reply. The filter looks at the target of the transfer, not at the pc it
// came from.
void handle_dirty_flow_log(int id, const char* request)
{
    const uint32_t lo = hex_or(request, "target_lo", 0), hi = hex_or(request, "target_hi", 0xFFFFFFFFu);
    std::string entry;
    const DirtyFlowLogRecord& r = g_dirty_flow_log;
    if (g_dirty_flow_log_seq && r.target >= lo && r.target < hi)
        json_append(entry,
                    "{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                    "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                    (unsigned long long)r.seq, r.pc, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.frame);
    send_log_reply(id, g_dirty_flow_log_seq, "target_lo", lo, "target_hi", hi, "", entry);
}

// Here the range applies to the instruction's own pc. With changed_only set, the record must also
// show a different s0 after the instruction than before it.
void handle_dirty_insn_log(int id, const char* request)
{
    const uint32_t lo = hex_or(request, "pc_lo", 0), hi = hex_or(request, "pc_hi", 0xFFFFFFFFu);
    const bool changed_only = json_get_int(request, "changed_only", 0) != 0;
    std::string entry;
    const DirtyInsnLogRecord& r = g_dirty_insn_log;
    if (g_dirty_ram_insn_log_seq && r.pc >= lo && r.pc < hi && (!changed_only || r.before_s0 != r.after_s0))
        append_insn_record(entry, r, true);
    // The changed_only setting is echoed with its own leading comma, as send_log_reply expects of
    // its extra text.
    send_log_reply(id, g_dirty_ram_insn_log_seq, "pc_lo", lo, "pc_hi", hi,
                   changed_only ? ",\"changed_only\":1" : ",\"changed_only\":0", entry);
}

// Takes no range filter: the held record is written in the short form, without the at, k0, k1 and
// task members that the reply carries.
void handle_dirty_insn_dump_file(int id, const char* request)
{
    std::string record;
    if (g_dirty_ram_insn_log_seq) append_insn_record(record, g_dirty_insn_log, false);
    send_dump_file(id, request, "dirty_insn_log.json", record);
}

// An empty log still produces a file, holding an empty array, and the reply then reports zero
// entries.
void handle_dirty_block_dump_file(int id, const char* request)
{
    std::string record;
    if (g_dirty_block_log_seq) append_block_record(record, g_dirty_block_log, true);
    send_dump_file(id, request, "dirty_block_log.json", record);
}

}  // namespace debug_cmd
