// The interpreter report of the last-run report, from a hand-made PC table.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/interp_report.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "setup/overlay_loader/overlay_loader_state.h"
#include "tests/core_interp/guest_machine.h"

namespace {

using nlohmann::json;

struct Report {
    std::vector<DirtyPcEntry> table;
    InterpPreload preload{};
    InterpReportInput in{};

    Report()
    {
        in.kernel_end = 0x10000;
        in.text_lo = 0x10000;
        in.text_hi = 0x80000;
        in.preload = &preload;
    }
    void add(uint32_t pc, uint64_t hits) { table.push_back(DirtyPcEntry{pc, hits, hits * 3, 1, 0, 0, 0}); }
    // rows: how many of the table's rows the report is given (all by default).
    json parse(size_t size = 16384, size_t rows = SIZE_MAX)
    {
        in.table = table.data();
        in.table_size = uint32_t(std::min(rows, table.size()));
        std::string text(size, 'x');
        const int n = psx_interp_report_json(text.data(), size, &in);
        if (n < 0) return json();
        return json::parse(text.substr(0, size_t(n)), nullptr, false);
    }
};

}  // namespace

TEST(InterpReport, PlacesAndTheHottestList)
{
    Report r;
    r.add(0x0000FFFF, 5);  // kernel
    r.add(0x00010000, 5);  // text
    r.add(0x00090000, 9);  // overlay
    for (uint32_t i = 0; i < 31; ++i) r.add(0x20000 + 4 * i, 2);
    r.add(0x10004, 2);  // comes last, yet ranks before the other 2-hit entries by its PC
    r.add(0x10002, 1);
    r.add(0x80000, 1);  // the end of the text range is already overlay
    const json j = r.parse();
    ASSERT_TRUE(j.is_object());
    const json& place = j["per_address"]["by_place"];
    EXPECT_EQ(place.size(), 3u);
    EXPECT_EQ(place["kernel"]["addresses"], 1);
    EXPECT_EQ(place["text"]["addresses"], 34);
    EXPECT_EQ(place["overlay"]["hits"], 10);
    EXPECT_EQ(j["per_address"]["addresses"], 37);
    // Every group holds its own keys and no more.
    EXPECT_EQ(j["interpreter"].size(), 5u);
    EXPECT_EQ(j["per_address"]["preload"]["interpreter"].size(), 5u);
    EXPECT_EQ(j["per_address"]["preload"]["by_place"].size(), 3u);
    EXPECT_EQ(j["loader_miss"].size(), 2u);
    const json& hot = j["hottest"];
    ASSERT_EQ(hot.size(), 32u);
    EXPECT_EQ(hot[0]["pc"], "0x00090000");
    EXPECT_EQ(hot[0]["place"], "overlay");
    EXPECT_EQ(hot[0]["insns"], 27);
    EXPECT_EQ(hot[1]["pc"], "0x0000FFFF");  // equal hits: lower PC first
    EXPECT_EQ(hot[2]["pc"], "0x00010000");
    EXPECT_EQ(hot[3]["pc"], "0x00010004");
    EXPECT_EQ(hot[31]["pc"], "0x0002006C");  // the later 2-hit entries dropped out
    EXPECT_EQ(j["loader_miss"]["kernel"].size(), 11u);
    EXPECT_TRUE(j["loader_miss"]["above_kernel"].contains("modified_text_load_bound"));
    EXPECT_STREQ(psx_interp_miss_reason_name(11), "unknown");
    EXPECT_STREQ(psx_interp_miss_reason_name(-1), "unknown");

    // Rows past the table size the report is given are not read.
    r.add(0x00000100, 50);
    const json cut = r.parse(16384, r.table.size() - 1);
    EXPECT_EQ(cut["per_address"]["by_place"]["kernel"]["addresses"], 1);
    EXPECT_EQ(cut["per_address"]["addresses"], 37);

    // Code between the kernel and the text's start is overlay code; a row without hits is no address.
    Report gap;
    gap.in.text_lo = 0x20000;
    gap.add(0x18000, 1);
    gap.add(0x20000, 1);
    gap.add(0x30000, 0);
    // A full hottest list takes a row that ranks between its last two.
    for (uint32_t i = 0; i < 32; ++i) gap.add(0x40000 + 8 * i, 10);
    gap.add(0x40000 + 8 * 30 + 4, 10);
    const uint32_t mismatch[5] = {0x80012340, 16, 0x80012347, 0xAB, 0xCD};
    std::copy(mismatch, mismatch + 5, gap.in.last_mismatch);
    const json g = gap.parse();
    const json& between = g["per_address"]["by_place"];
    EXPECT_EQ(between["overlay"]["addresses"], 1) << between.dump();
    EXPECT_EQ(between["text"]["addresses"], 34);
    EXPECT_EQ(g["per_address"]["addresses"], 35);
    EXPECT_EQ(g["hottest"][31]["pc"], "0x000400F4");
    EXPECT_EQ(g["text_guard"]["last_mismatch"],
              json::parse(R"({"range": "0x80012340", "len": 16, "at": "0x80012347", "live_byte": 171, "image_byte": 205})"));
}

TEST(InterpReport, BeforeAndAfterGameEntry)
{
    Report r;
    r.in.counters[1] = 500;
    r.in.misses[3] = 7;
    json j = r.parse();
    EXPECT_EQ(j["interpreter_after_game_entry"]["insns_run"], 0);
    EXPECT_EQ(j["per_address"]["preload"]["interpreter"]["insns_run"], 500);
    EXPECT_EQ(j["loader_miss_preload"]["above_kernel"]["outside_window"], 7);

    const uint64_t counters[5] = {0, 200, 0, 0, 0};
    const uint64_t misses[22] = {0, 0, 0, 2};
    psx_interp_preload_counters(&r.preload, counters, misses);
    r.preload.game_started = 1;
    psx_interp_preload_counters(&r.preload, r.in.counters, r.in.misses);  // too late: kept as it was
    r.preload.addresses[0] = 1;  // kernel, text and overlay addresses seen before game entry
    r.preload.addresses[1] = 2;
    r.preload.addresses[2] = 4;
    j = r.parse();
    EXPECT_EQ(j["per_address"]["preload"]["addresses"], 7);
    EXPECT_EQ(j["interpreter_after_game_entry"]["insns_run"], 300);
    EXPECT_EQ(j["loader_miss_after_game_entry"]["above_kernel"]["outside_window"], 5);
    EXPECT_EQ(j["loader_miss_preload"]["above_kernel"]["outside_window"], 2);
    r.in.counters[1] = 100;  // a counter below its entry value reads 0, not a wrapped number
    EXPECT_EQ(r.parse()["interpreter_after_game_entry"]["insns_run"], 0);
}

TEST(InterpReport, TooSmallABufferGivesNothingRatherThanACutReport)
{
    Report r;
    r.add(0x10000, 1);
    std::string text(16384, 'x');
    const int n = psx_interp_report_json(text.data(), text.size(), &r.in);
    ASSERT_GT(n, 0);
    // Three miss groups, each with one kernel and one above-kernel set (a key
    // written twice would vanish in a parse).
    const std::string kernel_set = "\"kernel\": {\"miss_cached\"";
    size_t kernel_sets = 0;
    for (size_t at = text.find(kernel_set); at < size_t(n); at = text.find(kernel_set, at + 1)) ++kernel_sets;
    EXPECT_EQ(kernel_sets, 3u);
    std::string small(size_t(n), 'x');  // one byte short of the terminating zero
    EXPECT_EQ(psx_interp_report_json(small.data(), small.size(), &r.in), -1);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(psx_interp_report_json(text.data(), text.size(), nullptr), -1);
    EXPECT_EQ(psx_interp_report_json(text.data(), size_t(n) + 1, &r.in), n);
    // Refused: no buffer, no room, no input or no preload record; a buffer with room is left empty.
    InterpReportInput no_preload = r.in;
    no_preload.preload = nullptr;
    struct Refusal {
        bool buffer;
        size_t size;
        const InterpReportInput* in;
        char first;
    };
    for (const Refusal& x : {Refusal{false, 64, &r.in, 'x'}, Refusal{true, 0, &r.in, 'x'},
                             Refusal{true, 64, nullptr, '\0'}, Refusal{true, 64, &no_preload, '\0'}}) {
        std::string buffer(64, 'x');
        EXPECT_EQ(psx_interp_report_json(x.buffer ? buffer.data() : nullptr, x.size, x.in), -1) << x.size;
        EXPECT_EQ(buffer[0], x.first) << x.buffer << " " << x.size;
        EXPECT_EQ(buffer.find_first_not_of('x', 1), std::string::npos);
    }
    // A table given without its rows counts nothing.
    InterpReportInput no_table = r.in;
    no_table.table = nullptr;
    no_table.table_size = 5;
    const int empty = psx_interp_report_json(text.data(), text.size(), &no_table);
    ASSERT_GT(empty, 0);
    EXPECT_EQ(json::parse(text.substr(0, size_t(empty)))["per_address"]["addresses"], 0);
    psx_interp_preload_counters(nullptr, r.in.counters, r.in.misses);  // no record: nothing to keep

    // Cut early, the pieces after the first that does not fit write nothing; nothing is written past the size given.
    for (size_t size : {size_t(n), size_t(200)}) {
        std::string fenced(size + 4096, 'x');
        EXPECT_EQ(psx_interp_report_json(fenced.data(), size, &r.in), -1) << size;
        EXPECT_EQ(fenced[0], '\0') << size;
        EXPECT_EQ(fenced.find_first_not_of('x', size), std::string::npos) << size;
    }
}

// The running program's report. At game entry the interpreter folds its PC
// table into the preload record, by place, and starts the per-address counts
// over; the counters of that moment, kept then, are the preload figures and
// the base of the after-entry ones. Only the first game entry does this.
class InterpGameEntry : public guest_test::GuestMachine {
protected:
    // "jr ra; nop" at each address, entered the given number of times.
    struct Site {
        uint32_t pc;
        int calls;
    };
    void enter(const std::vector<Site>& sites)
    {
        for (const Site& s : sites)
            for (int i = 0; i < s.calls; ++i) {
                cpu.gpr[31] = guest_test::RETURN_MAGIC;
                ASSERT_EQ(dirty_ram_dispatch(&cpu, s.pc, guest_test::RETURN_MAGIC), 1) << std::hex << s.pc;
                ASSERT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
            }
    }
    static json report()
    {
        std::string text(65536, 'x');
        const int n = psx_interp_report_current(text.data(), text.size());
        return n > 0 ? json::parse(text.substr(0, size_t(n)), nullptr, false) : json();
    }
    // The table's rows with hits, summed by place as the report places an address.
    static json by_place()
    {
        static const char* const kNames[] = {"kernel", "text", "overlay"};
        json out;
        for (const char* name : kNames) out[name] = {{"addresses", 0}, {"hits", 0}, {"entries", 0}};
        const DirtyPcEntry* table = dirty_ram_pc_table();
        for (uint32_t k = 0; table && k < DIRTY_PC_TABLE_ROWS; ++k) {
            const DirtyPcEntry& e = table[k];
            if (!e.phys || !e.hits) continue;
            const bool text = e.phys >= g_text_image_lo && e.phys < g_overlay_region_floor;
            const int place = e.phys < 0x10000 ? 0 : text ? 1 : 2;
            json& p = out[kNames[place]];
            p["addresses"] = p["addresses"].get<uint64_t>() + 1;
            p["hits"] = p["hits"].get<uint64_t>() + e.hits;
            p["entries"] = p["entries"].get<uint64_t>() + e.entries;
        }
        return out;
    }
};

TEST_F(InterpGameEntry, TheTableIsFoldedAtTheFirstGameEntry)
{
    psx_interp_preload_install();
    const std::vector<Site> sites = {
        {0x80000500, 2}, {0x80010000, 3}, {0x80097FF8, 1}, {0x80098000, 4}, {0x80100000, 1}};
    for (const Site& s : sites) {
        psx_write_word(s.pc, 0x03E00008);  // jr ra
        psx_write_word(s.pc + 4, 0);
        dirty_ram_mark_executable_range(s.pc & 0x1FFFFFFF, 8);
    }
    enter(sites);
    // The text starts above 0x80010000 at the fold: that row lies between the
    // kernel and the text, which is overlay code.
    const uint32_t text_lo = g_text_image_lo;
    g_text_image_lo = 0x00010800;
    const json boot = by_place();
    EXPECT_EQ(boot["kernel"]["addresses"], 1) << boot.dump();
    EXPECT_EQ(boot["text"]["addresses"], 1);
    EXPECT_EQ(boot["overlay"]["addresses"], 3);
    EXPECT_EQ(boot["overlay"]["hits"], 8);
    // The loader's misses before game entry, each its own figure.
    auto& miss = overlay::detail::g->stats.miss;
    uint64_t preload_total = 0;
    for (int w = 0; w < 2; ++w)
        for (int r = 0; r < kInterpMissReasons; ++r) preload_total += miss[w][r] = uint64_t(100 * (w + 1) + r);

    g_dirty_ram_blocks_run = 40;
    g_dirty_ram_insns_run = 400;
    g_dirty_ram_aborts = 7;
    g_dirty_ram_guard_yields = 8;
    g_dirty_ram_native_handoffs = 9;
    s_frame_count = 321;
    dirty_ram_pc_table_game_load();
    g_text_image_lo = text_lo;
    json j = report();
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["ranges"]["kernel_end"], "0x00010000") << "the kernel's 64 KiB";
    const json preload = j["per_address"]["preload"];
    EXPECT_EQ(preload["game_started"], 1);
    EXPECT_EQ(preload["frame"], 321);
    EXPECT_EQ(preload["by_place"], boot) << preload.dump();
    EXPECT_EQ(preload["addresses"], 5);
    EXPECT_EQ(preload["interpreter"]["blocks_run"], 40);
    EXPECT_EQ(preload["interpreter"]["insns_run"], 400);
    EXPECT_EQ(preload["interpreter"]["aborts"], 7);
    EXPECT_EQ(preload["interpreter"]["guard_yields"], 8);
    EXPECT_EQ(preload["interpreter"]["native_handoffs"], 9);
    uint64_t total = 12345;
    EXPECT_TRUE(psx_interp_preload_miss_total(&total));
    EXPECT_EQ(total, preload_total);
    EXPECT_FALSE(psx_interp_preload_miss_total(nullptr));
    // The rows start over and keep their addresses.
    EXPECT_EQ(j["per_address"]["addresses"], 0) << j["per_address"].dump();
    EXPECT_TRUE(j["hottest"].empty());
    for (const Site& s : sites) {
        const DirtyPcEntry* row = dirty_ram_pc_table_find(s.pc & 0x1FFFFFFF);
        ASSERT_NE(row, nullptr) << std::hex << s.pc;
        EXPECT_EQ(row->hits | row->insns | row->entries | row->resident_crc | row->crc_flag | row->entry_ra, 0u)
            << std::hex << s.pc;
    }

    // After game entry the table counts anew; a second game entry folds nothing.
    enter({{0x80010000, 2}, {0x80100000, 1}});
    g_dirty_ram_blocks_run = 55;
    g_dirty_ram_insns_run = 700;
    const json later = by_place();
    // Misses after game entry: the report gives them all, those at entry, and the difference.
    json misses_now, misses_then, misses_after;
    for (int w = 0; w < 2; ++w)
        for (int r = 0; r < kInterpMissReasons; ++r) {
            const char* place = w ? "kernel" : "above_kernel";
            const char* name = psx_interp_miss_reason_name(r);
            misses_then[place][name] = miss[w][r];
            miss[w][r] += uint64_t(w * 20 + r + 1);
            misses_now[place][name] = miss[w][r];
            misses_after[place][name] = uint64_t(w * 20 + r + 1);
        }
    s_frame_count = 999;
    dirty_ram_pc_table_game_load();
    j = report();
    EXPECT_EQ(j["loader_miss"], misses_now);
    EXPECT_EQ(j["loader_miss_preload"], misses_then);
    EXPECT_EQ(j["loader_miss_after_game_entry"], misses_after);
    EXPECT_TRUE(psx_interp_preload_miss_total(&total));
    EXPECT_EQ(total, preload_total) << "the total at game entry";
    for (auto& window : miss)
        for (uint64_t& m : window) m = 0;
    EXPECT_EQ(j["per_address"]["by_place"], later) << j["per_address"].dump();
    EXPECT_EQ(j["per_address"]["by_place"]["text"]["hits"], 2);
    EXPECT_EQ(j["per_address"]["preload"]["by_place"], boot);
    EXPECT_EQ(j["per_address"]["preload"]["frame"], 321);
    EXPECT_EQ(j["interpreter_after_game_entry"]["blocks_run"], 15);
    EXPECT_EQ(j["interpreter_after_game_entry"]["insns_run"], 300);
    EXPECT_EQ(j["per_address"]["preload"]["interpreter"]["blocks_run"], 40) << "kept from the first game entry";
}

// Before the first game entry, and before the interpreter made its table, in
// a fresh process: no preload total, and a table of no rows.
TEST(InterpGameEntryDeathTest, AFreshProcessHasNoPreloadTotalAndNoTable)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
    EXPECT_EXIT(
        {
            uint64_t total = 77;
            const bool answered = psx_interp_preload_miss_total(&total);
            std::string text(65536, 'x');
            const int n = psx_interp_report_current(text.data(), text.size());
            const json j = n > 0 ? json::parse(text.substr(0, size_t(n)), nullptr, false) : json();
            const bool ok = !answered && total == 77 && dirty_ram_pc_table() == nullptr && j.is_object() &&
                            j["per_address"]["table_size"] == 0 && j["per_address"]["preload"]["game_started"] == 0;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The running report's text guard and ranges are the interpreter's own.
TEST_F(InterpGameEntry, TheRunningReportCarriesTheTextGuardAndRanges)
{
    dirty_ram_reset_for_boot();
    const json before = report()["text_guard"];
    EXPECT_EQ(before["armed"], 0) << before.dump();
    EXPECT_EQ(before["lo"], "0x00000000");
    EXPECT_EQ(before["hi"], "0x00000000");
    static uint8_t image[0x2000] = {};
    ASSERT_TRUE(dirty_ram_register_text_image(0x00010000, image, sizeof image));
    psx_write_word(0x80010100, 0x12345678);  // a store into the guarded text
    // The guard's page and mismatch figures, each its own value so one reported in another's place shows.
    g_text_foreign_pages = 5;
    g_text_native_blocked = 7;
    g_text_diverged_pages = 3;
    g_text_exact_mismatches = 11;
    uint32_t lo = 0, hi = 0;
    ASSERT_TRUE(dirty_ram_text_image_range(&lo, &hi));
    uint64_t mismatches = 0;
    uint32_t last[5] = {};
    dirty_ram_text_exact_mismatch_stats(&mismatches, last);
    char range[16], at[16], lo_text[16], hi_text[16];
    std::snprintf(range, sizeof range, "0x%08X", last[0]);
    std::snprintf(at, sizeof at, "0x%08X", last[2]);
    std::snprintf(lo_text, sizeof lo_text, "0x%08X", lo);
    std::snprintf(hi_text, sizeof hi_text, "0x%08X", hi);
    const json j = report();
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["text_guard"],
              (json{{"armed", 1}, {"lo", lo_text}, {"hi", hi_text},
                    {"foreign_pages", dirty_ram_text_foreign_pages()},
                    {"native_blocked", dirty_ram_text_native_blocked()},
                    {"diverged_pages", dirty_ram_text_diverged_pages()},
                    {"exact_mismatches", mismatches},
                    {"last_mismatch", {{"range", range}, {"len", last[1]}, {"at", at}, {"live_byte", last[3]},
                                       {"image_byte", last[4]}}}}));
    char text_lo[16], text_hi[16];
    std::snprintf(text_lo, sizeof text_lo, "0x%08X", g_text_image_lo);
    std::snprintf(text_hi, sizeof text_hi, "0x%08X", g_overlay_region_floor);
    EXPECT_EQ(j["ranges"]["text_lo"], text_lo);
    EXPECT_EQ(j["ranges"]["text_hi"], text_hi);
    EXPECT_EQ(j["per_address"]["table_size"], dirty_ram_pc_table() ? DIRTY_PC_TABLE_ROWS : 0u);
    g_text_foreign_pages = 0;
    g_text_native_blocked = 0;
    g_text_diverged_pages = 0;
    g_text_exact_mismatches = 0;
}
