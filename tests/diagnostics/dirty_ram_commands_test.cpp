// The dirty-RAM commands over code the interpreter really ran: the counters,
// the per-address rows with their bounds and skip, the page bitmaps, the last
// unsupported stop, the three last-record logs and their dump files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/bus/code_pages.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/dirty_ram_logs.h"
#include "tests/config/temp_tree.h"
#include "tests/core_interp/guest_machine.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Gives the same ten-character form, upper case and zero padded, that the replies use for
// addresses, so an expected value can be compared as plain text: 0x151000 becomes "0x00151000".
std::string hex(uint32_t v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

// The fixture below derives from the guest machine, so it can't also take the server as its base
// in the usual way. This wrapper makes the server's suite setup and its ask reachable through
// static calls.
struct Server : PolledDebugServer {
    static void start() { SetUpTestSuite(); }
    static void stop() { TearDownTestSuite(); }
    using PolledDebugServer::ask;
};

class DirtyRamCommands : public guest_test::GuestMachine {
protected:
    static void SetUpTestSuite() { Server::start(); }
    static void TearDownTestSuite() { Server::stop(); }
    // Other tests leave records in the logs.
    void SetUp() override
    {
        // The logs are cleared after the base setup, so a record left by that setup goes too and a
        // test starts from empty logs.
        GuestMachine::SetUp();
        clear_logs();
    }
    void TearDown() override
    {
        clear_logs();
        GuestMachine::TearDown();
    }
    // Clears each last-record log together with its sequence counter. The pair matters: the tests
    // below show that a counter of 0 hides a record still in place, and that a record with a zero
    // address is listed once the counter is above 0. The run counters and the per-address table
    // aren't touched here, so tests must compare those with live values or run in a fresh process.
    static void clear_logs()
    {
        g_dirty_insn_log = {};
        g_dirty_ram_insn_log_seq = 0;
        g_dirty_block_log = {};
        g_dirty_block_log_seq = 0;
        g_dirty_flow_log = {};
        g_dirty_flow_log_seq = 0;
        g_dirty_ram_last_unsupported = {};
    }
    static std::string raw(const std::string& line) { return Server::ask(line); }
    // Exceptions are off for the parse, so a malformed reply comes back as a discarded value. That
    // is why the longer tests first assert is_object() before they index the reply.
    static json ask(const std::string& line) { return json::parse(Server::ask(line), nullptr, false); }

    // "jr ra; nop" at each address, interpreted `calls` times.
    void enter(uint32_t pc, int calls)
    {
        psx_write_word(pc, 0x03E00008);
        psx_write_word(pc + 4, 0);
        // The range is marked by physical address, so the segment bits are masked off: 0x80150000
        // becomes 0x00150000. Eight bytes cover the two words just written.
        dirty_ram_mark_executable_range(pc & 0x1FFFFFFF, 8);
        for (int i = 0; i < calls; ++i) {
            // Register 31 is ra, the register the routine jumps through. It is set again before
            // each call, so every run returns to the same address that the dispatch is given.
            cpu.gpr[31] = guest_test::RETURN_MAGIC;
            // A failed ASSERT returns from this helper but not from its caller, which goes on with
            // the next address. The failure is still recorded, and in_own_process turns it into
            // the child's exit code.
            ASSERT_EQ(dirty_ram_dispatch(&cpu, pc, guest_test::RETURN_MAGIC), 1) << std::hex << pc;
        }
    }
    // The table's rows with hits in [lo, hi), in the table's order.
    static std::vector<DirtyPcEntry> rows(uint32_t lo, uint32_t hi)
    {
        // Builds the expected listing straight from the interpreter's table, independently of the
        // command under test. A null table gives an empty list.
        std::vector<DirtyPcEntry> out;
        const DirtyPcEntry* t = dirty_ram_pc_table();
        // A row needs both a nonzero address and a nonzero hit count, so rows whose counts were
        // dropped by the game-load step are passed over. The stored address is masked again before
        // the comparison, with lo included and hi excluded.
        for (uint32_t i = 0; t && i < DIRTY_PC_TABLE_ROWS; ++i)
            if (t[i].phys && t[i].hits && (t[i].phys & 0x1FFFFFFF) >= lo && (t[i].phys & 0x1FFFFFFF) < hi)
                out.push_back(t[i]);
        return out;
    }
    static json row_json(const DirtyPcEntry& r)
    {
        // Several reply keys differ from the field names: resident_crc is shown as occ_crc,
        // crc_flag as occ_ok and entry_ra as ext_ra. The JSON comparison ignores the order of
        // keys, so this checks names and values but not their sequence in the text.
        return {{"pc", hex(r.phys)},         {"hits", r.hits},           {"insns", r.insns},
                {"entries", r.entries},      {"occ_crc", hex(r.resident_crc)}, {"occ_ok", r.crc_flag},
                {"ext_ra", hex(r.entry_ra)}};
    }
public:
    // The two bodies are public because a TEST_F body belongs to a class derived from this one,
    // and there the language refuses to form &DirtyRamCommands::stats_rows for a protected member.
    void stats_rows();
    void stats_stop();
    // The interpreter's table lives as long as the process and other tests
    // count its rows: the rows are made in a process of their own.
    void in_own_process(void (DirtyRamCommands::*body)())
    {
        // In the threadsafe style the test binary is started again for the child and runs just
        // this test up to the statement below, so the table holds no rows from tests that ran
        // earlier in the parent.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Expectations that fail in the child aren't seen by the parent, so the child reports them
        // through its exit code: 0 when nothing failed, 1 otherwise. A failed ASSERT returns from
        // the body and still reaches that check. Leaving through _Exit skips static destructors
        // and exit handlers.
        EXPECT_EXIT(
            {
                (this->*body)();
                std::_Exit(HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }
    // Keeps the addresses in the order of the reply, so comparing the result also checks the order
    // of the rows.
    static std::vector<std::string> pcs(const json& reply)
    {
        std::vector<std::string> out;
        for (const json& r : reply["per_pc"]) out.push_back(r["pc"]);
        return out;
    }
};

// Interprets a few small routines, then compares the command's reply with the interpreter's own
// table, counters and bitmaps. The last steps change shared state, first the text guard's figures
// and then the table's counts, so they have to stay behind the checks on rows.
void DirtyRamCommands::stats_rows()
{
    // The table is searched by physical address, although the routine is entered at 0x80160000.
    // The count from before is the base for the later check, and is 0 when the address has no row
    // yet.
    const DirtyPcEntry* before = dirty_ram_pc_table_find(0x00160000);
    const uint64_t hot_before = before ? before->hits : 0;
    enter(0x80150000, 2);
    enter(0x80151000, 3);
    enter(0x80152000, 1);
    enter(0x80160000, 4);
    enter(0x80001000, 1);  // a page the first bitmap word covers
    // Four of the five routines lie between these bounds; the one at 0x1000 is left out.
    const std::vector<DirtyPcEntry> mine = rows(0x150000, 0x170000);
    ASSERT_EQ(mine.size(), 4u);
    json every = json::array();
    for (const DirtyPcEntry& r : mine) every.push_back(row_json(r));
    const json stats = ask(R"({"cmd":"dirty_ram_stats","id":4,"lo":"150000","hi":"170000"})");
    ASSERT_TRUE(stats.is_object());
    EXPECT_EQ(stats["id"], 4);
    // The counters are compared with the live globals, not with constants, because they aren't
    // reset for the test.
    EXPECT_EQ(stats["blocks_run"], g_dirty_ram_blocks_run);
    EXPECT_EQ(stats["insns_run"], g_dirty_ram_insns_run);
    EXPECT_GT(stats["insns_run"].get<uint64_t>(), 0u);
    EXPECT_EQ(stats["aborts"], g_dirty_ram_aborts);
    EXPECT_EQ(stats["guard_yields"], g_dirty_ram_guard_yields);
    EXPECT_EQ(stats["native_handoffs"], g_dirty_ram_native_handoffs);
    EXPECT_EQ(stats["per_pc"], every);
    // The three figures are the rows within the bounds, the rows passed over by skip and the rows
    // listed. Without a skip, and with a reply this small, all four matching rows are listed.
    EXPECT_EQ(std::vector<int>({stats["per_pc_matching"], stats["per_pc_skipped"], stats["per_pc_emitted"]}),
              std::vector<int>({4, 0, 4}));
    const DirtyPcEntry* hot = dirty_ram_pc_table_find(0x00160000);
    ASSERT_NE(hot, nullptr);
    // The routine was interpreted four times, so its row has gained exactly four hits.
    EXPECT_EQ(hot->hits, hot_before + 4);
    const json whole = ask(R"({"cmd":"dirty_ram_stats"})");
    // Without bounds the count covers the whole table, including the routine at 0x1000. Only the
    // count is compared here, since a long listing may be cut short.
    EXPECT_EQ(whole["per_pc_matching"], rows(0, 0xFFFFFFFF).size());
    EXPECT_EQ(whole["per_pc_skipped"], 0);

    // Bounds are physical (a KSEG0 address is masked), lo included, hi not.
    std::vector<std::string> want;
    // Of the four routines, 0x151000 and 0x152000 remain: 0x150000 is below lo and 0x160000 is
    // equal to hi.
    for (const DirtyPcEntry& r : rows(0x151000, 0x160000)) want.push_back(hex(r.phys));
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(pcs(ask(R"({"cmd":"dirty_ram_stats","lo":"80151000","hi":"80160000"})")), want);
    const json skipped = ask(R"({"cmd":"dirty_ram_stats","lo":"151000","hi":"160000","skip":1})");
    // The skip follows the table's order, which need not be by address, so the row left over is
    // whichever came second in want.
    EXPECT_EQ(pcs(skipped), std::vector<std::string>{want[1]});
    EXPECT_EQ(std::vector<int>({skipped["per_pc_matching"], skipped["per_pc_skipped"], skipped["per_pc_emitted"]}),
              std::vector<int>({2, 1, 1}));
    // The skipped figure counts rows really passed over: a skip of 5 with 2 matching rows gives 2
    // skipped and none listed.
    const json past = ask(R"({"cmd":"dirty_ram_stats","lo":"151000","hi":"160000","skip":5})");
    EXPECT_EQ(std::vector<int>({past["per_pc_matching"], past["per_pc_skipped"], past["per_pc_emitted"]}),
              std::vector<int>({2, 2, 0}));
    // A negative skip counts as 0.
    EXPECT_EQ(ask(R"({"cmd":"dirty_ram_stats","lo":"151000","hi":"160000","skip":-3})")["per_pc_skipped"], 0);

    // The page bitmaps, one word per 32 pages.
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    ASSERT_GT(words, 1u);
    json dirty = json::array(), modified = json::array(), diverged = json::array();
    for (uint32_t i = 0; i < words; ++i) {
        dirty.push_back(hex(dirty_ram_get_bitmap_word(i)));
        modified.push_back(hex(dirty_ram_text_modified_bitmap_word(i)));
        diverged.push_back(hex(dirty_ram_text_diverged_bitmap_word(i)));
    }
    // The single field repeats the first word of the list. It can't be zero, because the routine
    // at 0x1000 made page 1 executable.
    EXPECT_EQ(stats["dirty_bitmap"], dirty[0]);
    EXPECT_NE(dirty[0], "0x00000000");
    EXPECT_EQ(stats["dirty_bitmap_words"], dirty);
    // Address 0x150000 is page 336, and word 10 covers pages 320 to 351, which agrees with
    // 0x150000 >> 17 = 10.
    EXPECT_NE(stats["dirty_bitmap_words"][0x150000 >> 17], "0x00000000");  // 32 pages of 4 KiB a word
    EXPECT_EQ(stats["text_modified_bitmap_words"], modified);
    EXPECT_EQ(stats["text_diverged_bitmap_words"], diverged);
    EXPECT_EQ(stats["text_native_blocked"], dirty_ram_text_native_blocked());
    EXPECT_EQ(stats["text_diverged_pages"], dirty_ram_text_diverged_pages());

    // The text guard's figures, each its own value so one shown in another's place is seen;
    // the last exact mismatch is a store into the guarded text compared against its image.
    static uint8_t image[0x2000] = {};
    // The image is zero apart from this byte, so the store below can differ from it at one place
    // only.
    image[0x102] = 0x11;
    ASSERT_TRUE(dirty_ram_register_text_image(0x00010000, image, sizeof image));
    // Stored in little-endian order at 0x10100, the word puts 0x56 in the byte at 0x10102, where
    // the image holds 0x11. The other three bytes are zero on both sides.
    psx_write_word(0x80010100, 0x00560000);
    // A range is a pair of start address and length in bytes. The 8 bytes from 0x10100 include the
    // changed one, so the check answers 0 and records the mismatch.
    const uint32_t range[2] = {0x00010100, 8};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(range, 1), 0);
    // These are set after the check, so they replace whatever it counted, while the details of the
    // last mismatch stay as it left them.
    g_text_native_blocked = 7;
    g_text_diverged_pages = 3;
    g_text_exact_mismatches = 11;
    uint64_t mismatches = 0;
    uint32_t last[5] = {};
    dirty_ram_text_exact_mismatch_stats(&mismatches, last);
    // Equal bounds form an empty interval, which keeps the rows out of a reply asked for its guard
    // figures.
    const json text = ask(R"({"cmd":"dirty_ram_stats","lo":"1","hi":"1"})");
    EXPECT_EQ(std::vector<uint64_t>({text["text_native_blocked"], text["text_diverged_pages"],
                                     text["text_exact_mismatches"], text["text_exact_last_len"],
                                     text["text_exact_last_live"], text["text_exact_last_ref"]}),
              std::vector<uint64_t>({7, 3, 11, last[1], last[3], last[4]}));
    EXPECT_EQ(std::vector<std::string>({text["text_exact_last_range"], text["text_exact_last_mismatch"]}),
              std::vector<std::string>({hex(last[0]), hex(last[2])}));
    // The five values are range start, range length, address of the first differing byte, live
    // byte and image byte. Spelling them out proves that the comparisons above weren't made
    // against zeros.
    EXPECT_EQ(std::vector<uint32_t>(last, last + 5), std::vector<uint32_t>({0x10100, 8, 0x10102, 0x56, 0x11}));
    EXPECT_EQ(text["per_pc"], json::array());

    // At the first game entry the rows keep their addresses and lose their counts: none is listed.
    dirty_ram_pc_table_game_load();
    const json folded = ask(R"({"cmd":"dirty_ram_stats","lo":"150000","hi":"170000"})");
    EXPECT_EQ(folded["per_pc"], json::array());
    EXPECT_EQ(folded["per_pc_matching"], 0);
    // The row can still be found by address, so the empty listing comes from its hit count being
    // zero and not from the row being removed.
    ASSERT_NE(dirty_ram_pc_table_find(0x00160000), nullptr);
}

void DirtyRamCommands::stats_stop()
{
    // The routines are 16 bytes apart and 8 bytes long, so they don't overlap. The last starts at
    // 0x80042570, well inside the bounds asked for below.
    for (uint32_t i = 0; i < 600; ++i) enter(0x80040000 + 16 * i, 1);
    const std::string text = raw(R"({"cmd":"dirty_ram_stats","lo":"40000","hi":"50000"})");
    const json stats = json::parse(text, nullptr, false);
    ASSERT_TRUE(stats.is_object());
    // Matching rows are counted even after the listing has stopped, so a reader can tell that rows
    // are left and ask for them with skip.
    EXPECT_EQ(stats["per_pc_matching"], 600);
    const int emitted = stats["per_pc_emitted"].get<int>();
    EXPECT_EQ(size_t(emitted), stats["per_pc"].size());
    // The exact number of rows depends on how long their text is, so the test gives a range: many
    // rows are listed, but fewer than 600, and the reply still parses.
    EXPECT_GT(emitted, 400);
    EXPECT_LT(emitted, 600);
    EXPECT_LT(text.size(), 65536u);

    // With 8 MiB of RAM the three page bitmaps after the rows meet the reply's limit as well.
    psx_mod_set_main_ram_8mb(1);
    psx_ram_apply_size_request();
    // 8 MiB is 2048 pages of 4 KiB, and at 32 pages a word that makes 64 words.
    ASSERT_EQ(dirty_ram_get_bitmap_word_count(), 64u);
    const std::string big = raw(R"({"cmd":"dirty_ram_stats","lo":"40000","hi":"50000"})");
    // The RAM size is put back as soon as the reply is held; the checks that follow read only its
    // text.
    psx_ram_reset_size_request();
    psx_ram_apply_size_request();
    const json cut = json::parse(big, nullptr, false);
    ASSERT_TRUE(cut.is_object());
    EXPECT_EQ(cut["dirty_bitmap_words"].size(), 64u);
    // The limit cuts the last of the three bitmaps: the first is complete, this one is short but
    // not empty, and the reply is still closed as valid JSON.
    EXPECT_LT(cut["text_diverged_bitmap_words"].size(), 64u);
    EXPECT_GE(cut["text_diverged_bitmap_words"].size(), 1u);
    EXPECT_LT(big.size(), 65536u);
}

TEST_F(DirtyRamCommands, StatsListTheRowsInTheirBoundsAfterTheSkip) { in_own_process(&DirtyRamCommands::stats_rows); }

TEST_F(DirtyRamCommands, StatsStopListingRowsNearSixtyFourKilobytes) { in_own_process(&DirtyRamCommands::stats_stop); }

TEST_F(DirtyRamCommands, TheLastUnsupportedStopAndItsReason)
{
    // Every field has a value of its own, so two swapped in the reply would be seen. The quotes in
    // the reason check that it is escaped.
    g_dirty_ram_last_unsupported = {0x80010000, 0x80020000, 0x801FFF00, 12, 0x80010030, 0x4A000000, "cop2 \"x\""};
    const uint64_t aborts = g_dirty_ram_aborts;
    EXPECT_EQ(raw(R"({"cmd":"dirty_ram_unsupported","id":2})"),
              "{\"id\":2,\"ok\":true,\"aborts\":" + std::to_string(aborts) + ",\"midblock\":" +
                  std::to_string(g_dirty_ram_unsupported_midblock) +
                  ",\"entry\":\"0x80010000\",\"entry_ra\":\"0x80020000\",\"entry_sp\":\"0x801FFF00\","
                  "\"entry_insns\":12,\"last_pc\":\"0x80010030\",\"last_insn\":\"0x4A000000\","
                  "\"reason\":\"cop2 \\\"x\\\"\"}\n\n");
    // A stop without a reason is shown as an empty string, so the key is present either way.
    g_dirty_ram_last_unsupported.reason = nullptr;
    EXPECT_EQ(ask(R"({"cmd":"dirty_ram_unsupported"})")["reason"], "");
}

TEST_F(DirtyRamCommands, LogsAnswerTheirRecordInsideTheBounds)
{
    // Nothing written yet: an empty list, the bounds as asked.
    EXPECT_EQ(raw(R"({"cmd":"dirty_block_log","id":3})"),
              "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"target_lo\":\"0x00000000\","
              "\"target_hi\":\"0xFFFFFFFF\",\"entries\":[],\"emitted\":0}\n\n");

    g_dirty_block_log = DirtyBlockLogRecord{6, 0x80011000u, 0x80011100u, 1, 2, 3, 4, 0x801FFF00u, 7, 8, 9, 33};
    // The counter is one ahead of the record's own seq. The reply shows it as the total of 7,
    // while available is 1 because just the last record is kept.
    g_dirty_block_log_seq = 7;
    const json block = {{"seq", 6},        {"target", "0x80011000"}, {"ra", "0x80011100"}, {"a0", "0x00000001"},
                        {"a1", "0x00000002"}, {"a2", "0x00000003"}, {"a3", "0x00000004"}, {"sp", "0x801FFF00"},
                        {"t0", "0x00000007"}, {"t1", "0x00000008"}, {"t2", "0x00000009"}, {"frame", 33}};
    EXPECT_EQ(ask(R"({"cmd":"dirty_block_log","id":3})"),
              (json{{"id", 3}, {"ok", true}, {"total", 7}, {"available", 1}, {"target_lo", "0x00000000"},
                    {"target_hi", "0xFFFFFFFF"}, {"entries", {block}}, {"emitted", 1}}));
    // In the reply the stack pointer comes before the temporaries.
    EXPECT_EQ(raw(R"({"cmd":"dirty_block_log","id":4})"),
              "{\"id\":4,\"ok\":true,\"total\":7,\"available\":1,\"target_lo\":\"0x00000000\","
              "\"target_hi\":\"0xFFFFFFFF\",\"entries\":[{\"seq\":6,\"target\":\"0x80011000\","
              "\"ra\":\"0x80011100\",\"a0\":\"0x00000001\",\"a1\":\"0x00000002\",\"a2\":\"0x00000003\","
              "\"a3\":\"0x00000004\",\"sp\":\"0x801FFF00\",\"t0\":\"0x00000007\",\"t1\":\"0x00000008\","
              "\"t2\":\"0x00000009\",\"frame\":33}],\"emitted\":1}\n\n");
    // The target inside [lo, hi): lo is in, hi is out.
    EXPECT_EQ(ask(R"({"cmd":"dirty_block_log","target_lo":"80011000","target_hi":"80011001"})")["emitted"], 1);
    // With lo one above the target the record drops out.
    EXPECT_EQ(ask(R"({"cmd":"dirty_block_log","target_lo":"80011001"})")["emitted"], 0);
    // The bounds affect what is emitted, not what is available: the record is still counted as
    // held although it isn't listed.
    const json below = ask(R"({"cmd":"dirty_block_log","target_hi":"80011000"})");
    EXPECT_EQ(below["emitted"], 0);
    EXPECT_EQ(below["entries"], json::array());
    EXPECT_EQ(below["target_hi"], "0x80011000");
    EXPECT_EQ(below["available"], 1);

    g_dirty_flow_log = DirtyFlowLogRecord{2, 0x80030000u, 0x80031000u, 0x80032000u, 5, 6, 7, 8, 0x801FFE00u, 44};
    g_dirty_flow_log_seq = 3;
    EXPECT_EQ(ask(R"({"cmd":"dirty_flow_log"})")["entries"],
              (json{{{"seq", 2}, {"pc", "0x80030000"}, {"target", "0x80031000"}, {"ra", "0x80032000"},
                     {"a0", "0x00000005"}, {"a1", "0x00000006"}, {"a2", "0x00000007"}, {"a3", "0x00000008"},
                     {"sp", "0x801FFE00"}, {"frame", 44}}}));
    // The bounds of the flow log apply to the jump's target 0x80031000 and not to its pc
    // 0x80030000, which lies outside them.
    EXPECT_EQ(ask(R"({"cmd":"dirty_flow_log","target_lo":"80031000","target_hi":"80031004"})")["emitted"], 1);
    EXPECT_EQ(ask(R"({"cmd":"dirty_flow_log","target_lo":"80031004"})")["emitted"], 0);
    EXPECT_EQ(ask(R"({"cmd":"dirty_flow_log","target_hi":"80031000"})")["emitted"], 0);
    g_dirty_flow_log.target = 0;  // a jump to address 0 is listed too
    EXPECT_EQ(ask(R"({"cmd":"dirty_flow_log"})")["emitted"], 1);
    g_dirty_block_log.target = 0;
    EXPECT_EQ(ask(R"({"cmd":"dirty_block_log"})")["emitted"], 1);
    // The record is still in place here; the zero counter alone makes it unavailable.
    g_dirty_flow_log_seq = 0;
    EXPECT_EQ(ask(R"({"cmd":"dirty_flow_log"})")["available"], 0);
    EXPECT_EQ(ask(R"({"cmd":"dirty_flow_log"})")["emitted"], 0);

    // This is a reference to the live log, so the later changes to s0 and pc are seen by the next
    // command without another assignment.
    DirtyInsnLogRecord& r = g_dirty_insn_log;
    r = {};
    r.seq = 9, r.pc = 0x80040000, r.insn = 0x24020001, r.next_pc = 0x80040004, r.target = 0x80050000;
    // The two s0 values start out equal, which the changed_only check below depends on.
    r.before_s0 = 1, r.after_s0 = 1, r.sp = 0x801FFD00, r.ra = 0x80040100, r.at = 0xA7, r.k1 = 0xB9;
    r.current_tcb = 0xC0, r.task_submode = 0xD4, r.frame = 55, r.transferred = 1;
    g_dirty_ram_insn_log_seq = 10;
    // This log is filtered by the instruction's own pc, with hi excluded; the target 0x80050000
    // lies outside the bounds and doesn't matter.
    const json insn = ask(R"({"cmd":"dirty_insn_log","pc_lo":"80040000","pc_hi":"80040004"})");
    EXPECT_EQ(insn["changed_only"], 0);
    ASSERT_EQ(insn["emitted"], 1) << insn.dump();
    EXPECT_EQ(insn["pc_lo"], "0x80040000");
    const json& e = insn["entries"][0];
    EXPECT_EQ(e["pc"], "0x80040000");
    EXPECT_EQ(e["target"], "0x80050000");
    EXPECT_EQ(e["ra"], "0x80040100");
    EXPECT_EQ(e["at"], "0x000000A7");
    EXPECT_EQ(e["k1"], "0x000000B9");
    EXPECT_EQ(e["current_tcb"], "0x000000C0");
    EXPECT_EQ(e["task_submode"], "0x000000D4");
    EXPECT_EQ(e["frame"], 55);
    EXPECT_EQ(e["transferred"], 1);
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_log","pc_lo":"80040004"})")["emitted"], 0);
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_log","pc_hi":"80040000"})")["emitted"], 0);
    // changed_only keeps a record only when s0 changed.
    const json same = ask(R"({"cmd":"dirty_insn_log","changed_only":1})");
    EXPECT_EQ(same["changed_only"], 1);
    EXPECT_EQ(same["emitted"], 0);
    r.after_s0 = 2;
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_log","changed_only":1})")["emitted"], 1);
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_log","changed_only":0})")["emitted"], 1);
    // A record at address 0 is listed too, so an address of zero isn't taken as a sign of an empty
    // log.
    r.pc = 0;
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_log"})")["emitted"], 1);
    g_dirty_ram_insn_log_seq = 0;  // nothing written: the record left in place is not listed
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_log"})")["emitted"], 0);
}

TEST_F(DirtyRamCommands, DumpFilesHoldTheLastRecordInsideTheWorkingDirectory)
{
    // The server runs in this process, so the relative names it opens are resolved against the
    // same working directory.
    const auto read = [](const std::string& name) { return TempTree::read(std::filesystem::current_path() / name); };
    // With no path the command uses its default name, and an empty log still produces a file
    // holding a valid empty array.
    EXPECT_EQ(raw(R"({"cmd":"dirty_block_dump_file","id":5})"),
              "{\"id\":5,\"ok\":true,\"file\":\"dirty_block_log.json\",\"entries\":0}\n\n");
    EXPECT_EQ(read("dirty_block_log.json"), "[]\n");

    g_dirty_block_log = DirtyBlockLogRecord{6, 0x80011000u, 0x80011100u, 1, 2, 3, 4, 0x801FFF00u, 7, 8, 9, 33};
    g_dirty_block_log_seq = 7;
    EXPECT_EQ(ask(R"({"cmd":"dirty_block_dump_file","path":"b.json"})"),
              json::parse(R"({"id":0,"ok":true,"file":"b.json","entries":1})"));
    const std::string block = read("b.json");
    EXPECT_EQ(block.back(), '\n');
    // In the file the stack pointer follows the temporaries.
    EXPECT_EQ(block, "[{\"seq\":6,\"target\":\"0x80011000\",\"ra\":\"0x80011100\",\"a0\":\"0x00000001\","
                     "\"a1\":\"0x00000002\",\"a2\":\"0x00000003\",\"a3\":\"0x00000004\",\"t0\":\"0x00000007\","
                     "\"t1\":\"0x00000008\",\"t2\":\"0x00000009\",\"sp\":\"0x801FFF00\",\"frame\":33}]\n");

    g_dirty_insn_log = {};
    // The at register is given a value on purpose: the reply to dirty_insn_log shows that field,
    // but the dump must leave it out.
    g_dirty_insn_log.seq = 3, g_dirty_insn_log.pc = 0x80040000, g_dirty_insn_log.at = 0x77;
    g_dirty_insn_log.frame = 8;
    g_dirty_ram_insn_log_seq = 4;
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_dump_file"})")["entries"], 1);
    const json insn = json::parse(read("dirty_insn_log.json"), nullptr, false);
    ASSERT_TRUE(insn.is_array());
    ASSERT_EQ(insn.size(), 1u);
    EXPECT_EQ(insn[0]["pc"], "0x80040000");
    EXPECT_EQ(insn[0]["frame"], 8);
    EXPECT_FALSE(insn[0].contains("at")) << "the file keeps the short record";

    // An absolute path and one that climbs to the parent directory are both refused with the same
    // message, before the reply to an open failure could apply.
    for (const char* bad : {"/tmp/x.json", "../x.json"})
        EXPECT_EQ(raw(std::string(R"({"cmd":"dirty_insn_dump_file","id":6,"path":")") + bad + "\"}"),
                  "{\"id\":6,\"ok\":false,\"error\":\"path must be relative and inside the working directory\"}\n")
            << bad;
    // A relative path passes the check, but its directory doesn't exist and the command doesn't
    // create it, so opening the file fails and nothing is left behind.
    EXPECT_EQ(raw(R"({"cmd":"dirty_insn_dump_file","id":7,"path":"no/such/dir.json"})"),
              "{\"id\":7,\"ok\":false,\"error\":\"open failed\"}\n\n");
    EXPECT_FALSE(std::filesystem::exists("no"));
}

}  // namespace
