// The capture store: windows split at 64 KiB and at the overlay region floor,
// their bytes equal RAM, history files named by the store's hash, and the
// preserve writer's cap when the store cannot be written.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "overlay_fixture.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/fntrace.h"
#include "setup/overlay_capture/overlay_capture.h"

using namespace overlay_test;

namespace {

std::vector<uint8_t> base64_decode(const std::string& s)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const int v = value(c);
        if (v < 0) break;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

// segment: 0 KUSEG, 1 KSEG0, 2 KSEG1.
void mark_dispatch_entry(uint32_t phys, int segment = 1)
{
    const uint32_t w = phys >> 2;
    g_dirty_ram_dispatch_pc_bitmap[w >> 3] |= uint8_t(1u << (w & 7));
    g_dirty_ram_dispatch_seg_bitmap[segment][w >> 3] |= uint8_t(1u << (w & 7));
}

class CaptureStore : public Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        overlay_capture_reset_for_tests();
        ram_exec_bitmaps_clear();
        dir_ = scratch("store");
        store_ = dir_ / "overlay_captures.json";
        ASSERT_EQ(overlay_capture_set_path(store_.c_str()), 1);
        overlay_capture_set_enabled(1);
        overlay_capture_configure_history(0, nullptr, "TEST");
        saved_started_ = fntrace_restore_game_started(1);
        const uint8_t loaded[4] = {1, 2, 3, 4};
        overlay_capture_on_dma(0x1F0000, 4, loaded);  // the first load after game start
        ASSERT_EQ(overlay_capture_active(), 1);
    }
    void TearDown() override
    {
        overlay_capture_reset_for_tests();
        fntrace_restore_game_started(saved_started_);
        fs::remove_all(dir_);
        Machine::TearDown();
    }
    fs::path dir_, store_;
    int32_t saved_started_ = 0;
};

}  // namespace

TEST_F(CaptureStore, WindowsSplitAtTheBordersAndHoldRam)
{
    for (uint32_t a = 0xE000; a < 0x12000; a += 4) psx_write_word(0x80000000 | a, a * 2654435761u);
    // Code ran across 64 KiB and across the region floor.
    for (uint32_t a : {0xF000u, 0xFFFCu, 0x10000u, 0x10FF0u}) ram_note_exec_pc(a);
    const uint32_t floor = g_overlay_region_floor & ~0xFFFu;
    ram_note_exec_pc(floor - 8);
    ram_note_exec_pc(floor + 16);
    mark_dispatch_entry(0xF000);

    const uint64_t hash = overlay_capture_write_json();
    ASSERT_NE(hash, 0u);
    const std::string text = read_text(store_);
    EXPECT_EQ(overlay_capture_hash(text.data(), text.size()), hash);
    // FNV-1a 64 from the store's own basis.
    uint64_t h = 0x14650FB0739D0383ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
    EXPECT_EQ(h, hash);
    char name[40];
    std::snprintf(name, sizeof name, "%016llX.json", (unsigned long long)hash);
    EXPECT_EQ(read_text(fs::path(store_.string() + ".d") / name), text);

    const auto windows = nlohmann::json::parse(text);
    ASSERT_EQ(windows.size(), 4u) << text.substr(0, 400);
    const uint32_t starts[] = {0xF000, 0x10000, floor - 0x1000, floor};
    for (size_t i = 0; i < 4; ++i) {
        const auto& w = windows[i];
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%08X", 0x80000000u | starts[i]);
        EXPECT_EQ(w["schema"], "lumivane overlay capture v3");
        EXPECT_EQ(w["load_addr"], addr);
        EXPECT_EQ(w["size"], 4096 + 4);
        EXPECT_EQ(w["guard_bytes"], 4);
        const std::vector<uint8_t> bytes = base64_decode(w["bytes_b64"].get<std::string>());
        ASSERT_EQ(bytes.size(), 4100u);
        EXPECT_EQ(std::memcmp(bytes.data(), memory_get_ram_ptr() + starts[i], bytes.size()), 0);
        EXPECT_EQ(w["function_entry_pcs"].size(), 0u);
    }
    EXPECT_EQ(windows[0]["executed_pcs"], nlohmann::json::array({"0x8000F000", "0x8000FFFC"}));
    EXPECT_EQ(windows[0]["dispatch_entry_pcs"], nlohmann::json::array({"0x8000F000"}));
    EXPECT_EQ(windows[0]["seeds"], windows[0]["dispatch_entry_pcs"]);
    EXPECT_EQ(windows[0]["dispatch_entry_segments"]["kseg0"], nlohmann::json::array({"0x8000F000"}));
    EXPECT_EQ(windows[0]["dispatch_entry_segments"]["kuseg"].size(), 0u);

    // The same snapshot again: one history file.
    EXPECT_EQ(overlay_capture_write_json(), hash);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(store_.string() + ".d")) ++files;
    EXPECT_EQ(files, 1u);
}

// With history on, each new snapshot appends one line beside the store; the
// same snapshot again appends nothing.
// Pages that ran code become windows up to RAM's top, also in a mod's 8 MiB;
// no page whose code never ran joins a window.
TEST_F(CaptureStore, WindowsReachTheTopOfRamAndHoldOnlyPagesThatRan)
{
    for (const bool eight : {false, true}) {
        psx_mod_set_main_ram_8mb(eight);
        psx_ram_apply_size_request();
        ram_exec_bitmaps_clear();
        const uint32_t top = memory_get_ram_bytes() - 4096;
        ram_note_exec_pc(0x21000);
        ram_note_exec_pc(top + 8);
        ASSERT_NE(overlay_capture_write_json(), 0u) << eight;
        const auto windows = nlohmann::json::parse(read_text(store_));
        ASSERT_EQ(windows.size(), 2u) << eight;
        EXPECT_EQ(windows[0]["load_addr"], "0x80021000") << eight;
        EXPECT_EQ(windows[0]["size"], 4096 + 4) << eight;
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%08X", 0x80000000u | top);
        EXPECT_EQ(windows[1]["load_addr"], addr) << eight;
        EXPECT_EQ(windows[1]["size"], 4096) << "no guard past RAM's end";
    }
    psx_ram_reset_size_request();
    psx_ram_apply_size_request();
}

// A DMA over code that ran keeps a snapshot of its pages and one neighbour on
// each side, then forgets the evidence of its own pages only.
TEST_F(CaptureStore, APreservedLoadKeepsItsPagesAndTheirNeighbours)
{
    for (const uint32_t page : {0x11Eu, 0x11Fu, 0x120u, 0x121u, 0x122u}) ram_note_exec_pc(page << 12 | 0x40);
    mark_dispatch_entry(0x120040, 2);  // entered through KSEG1
    mark_dispatch_entry(0x121044, 2);
    mark_dispatch_entry(0x121048);  // and one through KSEG0
    const auto page_ran = [](uint32_t p) { return (g_dirty_ram_exec_page_bitmap[p >> 5] >> (p & 31)) & 1u; };
    ASSERT_TRUE(page_ran(0x120));
    overlay_capture_before_dma(0x80120000, 0x800);
    overlay_capture_wait_pending();
    EXPECT_FALSE(page_ran(0x120)) << "the loaded page no longer counts as run";
    EXPECT_TRUE(page_ran(0x121));
    auto windows = nlohmann::json::parse(read_text(store_));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["load_addr"], "0x8011F000");
    EXPECT_EQ(windows[0]["size"], 3 * 4096 + 4);
    EXPECT_EQ(windows[0]["executed_pcs"], nlohmann::json::array({"0x8011F040", "0x80120040", "0x80121040"}));
    EXPECT_EQ(windows[0]["dispatch_entry_segments"]["kseg1"], nlohmann::json::array({"0xA0120040", "0xA0121044"}));

    ASSERT_NE(overlay_capture_write_json(), 0u);
    windows = nlohmann::json::parse(read_text(store_));
    ASSERT_EQ(windows.size(), 2u) << "page 0x120 is forgotten";
    EXPECT_EQ(windows[0]["load_addr"], "0x8011E000");
    EXPECT_EQ(windows[0]["size"], 2 * 4096 + 4);
    EXPECT_EQ(windows[1]["load_addr"], "0x80121000");
    EXPECT_EQ(windows[1]["size"], 2 * 4096 + 4);
    EXPECT_EQ(windows[1]["dispatch_entry_segments"]["kseg1"], nlohmann::json::array({"0xA0121044"}));
    EXPECT_EQ(windows[1]["dispatch_entry_segments"]["kseg0"], nlohmann::json::array({"0x80121048"}));
    // Code that runs there again brings none of the forgotten entries back.
    ram_note_exec_pc(0x120080);
    ASSERT_NE(overlay_capture_write_json(), 0u);
    windows = nlohmann::json::parse(read_text(store_));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["executed_pcs"], nlohmann::json::array({"0x8011E040", "0x8011F040", "0x80120080", "0x80121040", "0x80122040"}));
    EXPECT_EQ(windows[0]["dispatch_entry_pcs"], nlohmann::json::array({"0x80121044", "0x80121048"}));
    EXPECT_EQ(windows[0]["dispatch_entry_segments"]["kseg1"], nlohmann::json::array({"0xA0121044"}));

    // At RAM's second page the neighbour below is the first.
    ram_exec_bitmaps_clear();
    ram_note_exec_pc(0x40);
    ram_note_exec_pc(0x1040);
    overlay_capture_before_dma(0x80001000, 0x800);
    overlay_capture_wait_pending();
    windows = nlohmann::json::parse(read_text(store_));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["load_addr"], "0x80000000");
    EXPECT_EQ(windows[0]["size"], 2 * 4096 + 4);

    // Below RAM's top page the neighbour above is that page.
    ram_exec_bitmaps_clear();
    const uint32_t top = memory_get_ram_bytes() - 4096;
    ram_note_exec_pc(top - 4096 + 0x40);
    ram_note_exec_pc(top + 0x40);
    overlay_capture_before_dma(0x80000000u | (top - 4096), 0x800);
    overlay_capture_wait_pending();
    windows = nlohmann::json::parse(read_text(store_));
    ASSERT_EQ(windows.size(), 1u);
    char addr[16];
    std::snprintf(addr, sizeof addr, "0x%08X", 0x80000000u | (top - 4096));
    EXPECT_EQ(windows[0]["load_addr"], addr);
    EXPECT_EQ(windows[0]["size"], 2 * 4096);
}

TEST_F(CaptureStore, HistoryAddendumRecordsEachNewSnapshot)
{
    testing::internal::CaptureStdout();
    overlay_capture_configure_history(1, nullptr, "GA ME");
    testing::internal::GetCapturedStdout();
    ram_note_exec_pc(0x20000);
    const uint64_t first = overlay_capture_write_json();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(overlay_capture_write_json(), first);
    psx_write_word(0x80020000u, 0x12345678u);
    const uint64_t second = overlay_capture_write_json();
    ASSERT_NE(second, first);

    std::istringstream lines(read_text(dir_ / "overlay_captures.addendum.jsonl"));
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        char hex[20];
        std::snprintf(hex, sizeof hex, "%016llX", (unsigned long long)(i ? second : first));
        EXPECT_EQ(records[i]["schema"], "lumivane overlay capture addendum v1");
        EXPECT_EQ(records[i]["game"], "GA_ME");
        EXPECT_EQ(records[i]["sequence"], i + 1);
        EXPECT_EQ(records[i]["fnv64"], hex);
    }
    EXPECT_EQ(records[1]["captures"], nlohmann::json::parse(read_text(store_)));

    // A preserved load's snapshot is numbered on.
    ram_note_exec_pc(0x120040);
    overlay_capture_before_dma(0x80120000, 0x800);
    overlay_capture_wait_pending();
    std::istringstream more(read_text(dir_ / "overlay_captures.addendum.jsonl"));
    records.clear();
    for (std::string line; std::getline(more, line);) records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_GT(records[2]["sequence"].get<uint64_t>(), records[1]["sequence"].get<uint64_t>());
}

TEST_F(CaptureStore, RepeatedLoadWindowsAreKeptOnce)
{
    const uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
    const uint32_t before = overlay_capture_count();
    overlay_capture_on_dma(0x120000, 4, a);
    overlay_capture_on_dma(0x120000, 4, a);
    EXPECT_EQ(overlay_capture_count(), before + 1);
    const uint32_t crc_a = overlay_capture_get_region_crc(0x120000, 4);
    overlay_capture_on_dma(0x120000, 4, b);
    EXPECT_EQ(overlay_capture_count(), before + 1);
    EXPECT_NE(overlay_capture_get_region_crc(0x120000, 4), crc_a);
}

TEST_F(CaptureStore, PreservationWithoutExecutedCodeDoesNothing)
{
    overlay_capture_before_dma(0x80120000, 0x800);
    char report[400];
    ASSERT_GT(overlay_capture_queue_report_json(report, sizeof report), 0);
    EXPECT_NE(std::string(report).find("\"queued\": 0"), std::string::npos) << report;
}

TEST_F(CaptureStore, WriterCapAndAFailedReplaceCountsAsFailed)
{
    // The store path is a folder: replacing the latest file always fails.
    fs::create_directories(store_);
    for (int i = 0; i < 70; ++i) {
        ram_note_exec_pc(0x120000);
        overlay_capture_before_dma(0x80120000, 0x800);
    }
    char report[400];
    ASSERT_GT(overlay_capture_queue_report_json(report, sizeof report), 0);
    const auto r = nlohmann::json::parse(report);
    EXPECT_EQ(r["cap"], 64);
    EXPECT_EQ(r["queued"], 64);
    EXPECT_EQ(r["most_at_once"], 64);
    EXPECT_EQ(r["committed_at_cap"], 0) << "a snapshot the store file does not hold is not committed";
    EXPECT_EQ(r["commit_at_cap_failed"], 6);
    EXPECT_EQ(r["dropped"], 6);
    overlay_capture_wait_pending();
    ASSERT_GT(overlay_capture_queue_report_json(report, sizeof report), 0);
    const auto after = nlohmann::json::parse(report);
    EXPECT_EQ(after["held_now"], 0);
    EXPECT_EQ(after["given_up_at_quit"], 64);
}

namespace {

// Autocapture and the autocompiler over the store above: a stand-in compile
// tool leaves the program's window out for want of an entry, as the toolkit's
// does, and counts its runs.
class Autocapture : public CaptureStore {
protected:
    void SetUp() override
    {
        CaptureStore::SetUp();
        autocompile_reset_for_tests();
        overlay_autocapture_reset_for_tests();
        init_loader();
        runs_ = dir_ / "runs.txt";
        const std::string tool = "echo run >> '" + runs_.string() +
                                 "'; echo 'SHARD SKIP [no-entry] window 0x80010000: 2 executed words, no dispatch "
                                 "entry'; echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=1 windows=1'";
        autocompile_configure(tool.c_str(), nullptr);
        overlay_autocapture_set_enabled(1);
        psx_write_word(0x80010000, 0x24020001);  // li v0, 1
        psx_write_word(0x80010004, 0x03E00008);  // jr ra
    }
    void TearDown() override
    {
        autocompile_shutdown();
        overlay_autocapture_reset_for_tests();
        autocompile_reset_for_tests();
        CaptureStore::TearDown();
    }
    // A capture cycle well after the last one: the words ran interpreted (the
    // program's two by default), the capture is written, handed to the
    // compiler (or found futile) and any compile run is taken in.
    // dispatches and insns: what the interpreter did since the last cycle.
    void cycle(std::initializer_list<uint32_t> ran = {0x10000, 0x10004}, uint64_t dispatches = 500, uint64_t insns = 0)
    {
        s_frame_count += 2000;
        for (uint32_t pc : ran) ram_note_exec_pc(pc);
        g_dirty_window_dispatches += dispatches;
        g_dirty_ram_insns_run += insns;
        overlay_autocapture_tick();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++s_frame_count;
            overlay_autocapture_tick();
            autocompile_poll_main();
        } while ((std::strcmp(overlay_autocapture_gate_name(), "write-busy") == 0 || autocompile_busy() ||
                  pending()) && std::chrono::steady_clock::now() < deadline);
    }
    bool pending()
    {
        int writing = 0, provider = 0;
        overlay_autocapture_get_jobs(&writing, nullptr, nullptr, &provider, nullptr);
        return writing != 0 || provider != 0;
    }
    int runs() const
    {
        const std::string text = read_text(runs_);
        return int(std::count(text.begin(), text.end(), '\n'));
    }
    uint32_t futile() const
    {
        uint32_t backoff = 0, n = 0;
        overlay_autocapture_get_futility(&backoff, &n);
        return n;
    }
    fs::path runs_;
};

}  // namespace

// The program's window, left out once for want of an entry, is captured
// again with other data in its page: the code that ran is the same, so the
// capture is futile and nothing runs; new code in the window runs the tool.
TEST_F(Autocapture, AWindowLeftOutForWantOfAnEntryIsNotCompiledAgain)
{
    overlay_autocapture_set_enabled(0);
    cycle();
    EXPECT_EQ(runs(), 0) << "switched off, nothing is captured";
    overlay_autocapture_set_enabled(1);
    cycle();
    ASSERT_EQ(runs(), 1);
    EXPECT_EQ(futile(), 0u);

    psx_write_word(0x80010800, 0x12345678);  // data beside the code changes
    cycle();
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(futile(), 1u);

    psx_write_word(0x80010004, 0x00000000);  // the code that ran changes
    cycle();
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(futile(), 1u);

    // An entry through KUSEG alone is an entry too: the window is no longer left out.
    mark_dispatch_entry(0x10000, 0);
    cycle();
    EXPECT_EQ(runs(), 3);

    // Each sample weighs the dispatches since the one before, not all of them.
    s_frame_count += 2000;
    g_dirty_window_dispatches += 7;
    overlay_autocapture_tick();
    uint64_t delta = 0;
    overlay_autocapture_get_status(nullptr, nullptr, &delta);
    EXPECT_EQ(delta, 7u);
}

// A window entered from outside whose library, named by its bytes, is in the
// cache already: the compile tool would only find it there, so the capture
// is futile.
TEST_F(Autocapture, AWindowWhoseLibraryIsInTheCacheIsNotCompiledAgain)
{
    put_words(0x100000, kAddOneWords, 3);
    char name[40];
    std::snprintf(name, sizeof name, "80100000_%08X.so", ram_crc(0x100000, 4096));
    add_one_library(name);
    overlay_loader_rescan();
    ASSERT_EQ(overlay_loader_has_cached_crc(0x80100000, ram_crc(0x100000, 4096)), 1);
    mark_dispatch_entry(0x100000);
    cycle({0x100000, 0x100004});
    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(futile(), 1u);
    // Entered through KUSEG as well: that segment's library sits apart, so the tool runs.
    mark_dispatch_entry(0x100000, 0);
    cycle({0x100000, 0x100004});
    EXPECT_EQ(runs(), 1);
}

// A loop that runs long in the interpreter with few dispatches is captured by
// its instruction count; each sample counts only the instructions and
// dispatches since the last one.
TEST_F(Autocapture, ALongInterpretedLoopIsCapturedByItsInstructionCount)
{
    cycle({0x10000, 0x10004}, 120, 150000);
    EXPECT_EQ(overlay_autocapture_last_insns_delta(), 150000u);
    EXPECT_EQ(runs(), 1);
    cycle({0x10000, 0x10004}, 10, 1000);
    EXPECT_EQ(overlay_autocapture_last_insns_delta(), 1000u);
    EXPECT_EQ(futile(), 0u) << "too little ran to capture again";
    EXPECT_EQ(runs(), 1);
}
