// The native overlay debug commands over a real socket: the switches, the
// block list, the status and dumps, and the compiler's status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/clock.h"
#include "runtime/native/fntrace.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "tests/config/temp_tree.h"

#include "setup/overlay_loader/overlay_loader.h"
#include "setup/overlay_loader/overlay_loader_state.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Fixture that resets the loader before and after each test, because its state is global to the
// process. Its ask() hides the base class's and returns parsed JSON, throwing when the reply does
// not parse; a test that needs the raw text calls PolledDebugServer::ask by its full name.
class OverlayCommands : public PolledDebugServer {
protected:
    void SetUp() override { overlay_loader_reset_for_tests(); }
    void TearDown() override { overlay_loader_reset_for_tests(); }
    static json ask(const std::string& request) { return json::parse(PolledDebugServer::ask(request)); }
};

}  // namespace

// Flips each switch by command and confirms it from a second side: a getter of the loader, or
// another command's reply. An answer that merely echoed the request would not pass.
TEST_F(OverlayCommands, SwitchesActOnTheLoader)
{
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_off","id":1})")["native_exec"], 0);
    EXPECT_EQ(overlay_loader_get_native_exec(), 0);
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_on","id":2})")["native_exec"], 1);
    EXPECT_EQ(overlay_loader_get_native_exec(), 1);

    // Setting a rate limit also turns suppression on, as the getter shows, though no suppress
    // command was sent before.
    const json rate = ask(R"({"cmd":"overlay_irq_ratelimit","id":3,"n":0})");
    EXPECT_EQ(rate["ratelimit"], 1) << "below 2 becomes 1";
    int32_t on = 0;
    uint32_t limit = 0;
    overlay_loader_get_irq_suppress(&on, &limit, nullptr);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(limit, 1u);
    const json off = ask(R"({"cmd":"overlay_irq_suppress_off","id":4})");
    EXPECT_EQ(off["irq_suppress"], 0);
    EXPECT_EQ(off["was_suppressed"], 0);

    EXPECT_EQ(ask(R"({"cmd":"overlay_diff_on","id":5})")["diff_mode"], 1);
    // The shadow dump is a separate command, so it shows that the difference mode reached the
    // loader's own state.
    EXPECT_EQ(ask(R"({"cmd":"overlay_shadow_dump","id":6})")["shadow"]["diff_mode"], 1);
    EXPECT_EQ(ask(R"({"cmd":"overlay_diff_off","id":7})")["diff_mode"], 0);
    EXPECT_EQ(ask(R"({"cmd":"overlay_shadow_dump"})")["shadow"]["diff_mode"], 0);

    // Switching suppression off reports how many checks it held back.
    ask(R"({"cmd":"overlay_irq_suppress_on"})");
    // No guest code runs here to be held back, so the count is placed in the loader's state. It is
    // set after switching on, directly before the off command that reports it.
    overlay::detail::g->irq_suppressed = 5;
    EXPECT_EQ(ask(R"({"cmd":"overlay_irq_suppress_off"})")["was_suppressed"], 5);
}

// Covers the order of clearing and adding within one request, duplicates, and the limit of the
// block list.
TEST_F(OverlayCommands, NativeBlockClearsThenAddsOnce)
{
    ask(R"({"cmd":"overlay_native_block","id":1,"addr":"0x80100000"})");
    // One request both clears and adds. The clear comes first: the earlier 0x80100000 is gone and
    // the new address remains, stored without its segment bits as 0x00120000.
    json r = ask(R"({"cmd":"overlay_native_block","id":2,"clear":1,"addr":"0x80120000"})");
    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(r["blocked"][0], "0x00120000");
    // 0xA0120000 and 0x80120000 differ just in the top three bits, which are dropped before
    // comparing, so this is a duplicate and the count stays 1.
    r = ask(R"({"cmd":"overlay_native_block","id":3,"addr":"0xA0120000"})");
    EXPECT_EQ(r["count"], 1) << "the same 29-bit address once";
    // One entry is already held, so the first 63 of these 70 fill the list to 64 and the rest are
    // dropped. The command that follows still answers normally, with the count unchanged.
    for (int i = 0; i < 70; ++i) overlay_loader_native_block_add(0x80200000u + 4u * uint32_t(i));
    r = ask(R"({"cmd":"overlay_native_block","id":4,"addr":"0x80300000"})");
    EXPECT_EQ(r["count"], 64);
    EXPECT_EQ(r["blocked"].size(), 64u);
}

// Sends each reporting command to a freshly reset loader and checks that the reply parses and has
// the expected shape, with idle values in its fields.
TEST_F(OverlayCommands, StatusAndDumpsAreWholeReplies)
{
    const json status = ask(R"({"cmd":"overlay_loader_status","id":9})");
    EXPECT_EQ(status["id"], 9);
    EXPECT_EQ(status["active"], 0);
    // Each group of the loader's figures is in the reply, counted from zero.
    for (const char* key : {"regions", "loads", "stale_blocked", "last_write_size", "r0_valid", "segment_native",
                            "ci_skip_unit", "ci_enter"})
        EXPECT_EQ(status.value(key, json()), 0) << key;
    EXPECT_EQ(status["last_write_pc"], "0x00000000");
    EXPECT_EQ(status["last_reval_crc"], "0x00000000");
    // The shape of "candidates" depends on the request: an object when both "pc" and "lazy" are
    // given, and an array for either one alone or neither.
    EXPECT_TRUE(ask(R"({"cmd":"overlay_candidates","id":1})")["candidates"].is_array());
    EXPECT_TRUE(ask(R"({"cmd":"overlay_candidates","id":2,"pc":"0x80100000","lazy":1})")["candidates"].is_object());
    // The lazy manifests are listed only at an address.
    EXPECT_TRUE(ask(R"({"cmd":"overlay_candidates","lazy":1})")["candidates"].is_array());
    EXPECT_TRUE(ask(R"({"cmd":"overlay_candidates","pc":"0x80100000"})")["candidates"].is_array());
    EXPECT_TRUE(ask(R"({"cmd":"overlay_native_ring","id":3})")["ring"]["recent"].is_array());
    EXPECT_EQ(ask(R"({"cmd":"overlay_shadow_detail","id":4})")["detail"]["captured"], 0);
    // The probe address is stored without its segment bits. No guest code runs between setting the
    // probe and this reply, so -2 and -1 are what it shows before anything has been recorded.
    const json probe = ask(R"({"cmd":"overlay_cps_probe","id":5,"addr":"0x80123450"})");
    EXPECT_EQ(probe["probe_pc"], "0x00123450");
    EXPECT_EQ(probe["ci"], -2);
    EXPECT_EQ(probe["outcome"], -1);
    const json compile = ask(R"({"cmd":"autocompile_status","id":6})");
    EXPECT_EQ(compile["autocapture"]["gate"], "none");
    EXPECT_TRUE(compile["compile"].is_object());
    // The path climbs out of the working directory, so the command refuses it.
    EXPECT_EQ(ask(R"({"cmd":"overlay_fp_dump","id":7,"path":"../outside.json"})")["ok"], false);
}

namespace {

// Irq suppression: on with no limit; a rate limit of 2 or more is kept as given.
TEST_F(OverlayCommands, IrqSuppressionAndItsRateLimit)
{
    EXPECT_EQ(ask(R"({"cmd":"overlay_irq_suppress_on","id":1})"), json::parse(R"({"id":1,"ok":true,"irq_suppress":1})"));
    int32_t on = 0;
    // Starts at 9 so that the 0 expected below has to be written by the getter.
    uint32_t limit = 9;
    overlay_loader_get_irq_suppress(&on, &limit, nullptr);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(limit, 0u);
    // Values of 2 and above are kept, and anything lower becomes 1: -3 gives 1. The reply and the
    // loader are both checked, so the reply must show the adjusted value and not the one asked
    // for.
    for (const auto& [n, kept] : {std::pair{2, 2}, std::pair{7, 7}, std::pair{1, 1}, std::pair{-3, 1}}) {
        EXPECT_EQ(ask(R"({"cmd":"overlay_irq_ratelimit","n":)" + std::to_string(n) + "}")["ratelimit"], kept) << n;
        overlay_loader_get_irq_suppress(&on, &limit, nullptr);
        EXPECT_EQ(limit, uint32_t(kept)) << n;
    }
    // With no "n" at all the limit also becomes 1.
    EXPECT_EQ(ask(R"({"cmd":"overlay_irq_ratelimit"})")["ratelimit"], 1);
    EXPECT_EQ(ask(R"({"cmd":"overlay_irq_suppress_off"})")["irq_suppress"], 0);
    // Switching off also drops the limit, so a later plain "on" does not inherit the 1 set just
    // before.
    overlay_loader_get_irq_suppress(&on, &limit, nullptr);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(limit, 0u);

    EXPECT_EQ(ask(R"({"cmd":"overlay_native_block","addr":"0x80100000"})")["count"], 1);
    // A clear without an address empties the list and adds nothing. The whole object is compared,
    // so an extra or absent member would fail too.
    const json cleared = ask(R"({"cmd":"overlay_native_block","id":5,"clear":1})");
    EXPECT_EQ(cleared, json::parse(R"({"id":5,"ok":true,"count":0,"hits":0,"blocked":[]})"));
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_block","clear":0,"addr":"0x80100000"})")["count"], 1);
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_block","addr":"0x80100010"})")["blocked"],
              json::parse(R"(["0x00100000","0x00100010"])"));
    // The loader has not been started in this test, and a rescan still answers with success.
    EXPECT_EQ(ask(R"({"cmd":"overlay_rescan","id":3})"), json::parse(R"({"id":3,"ok":true})"));
}

// Runs the commands that write files from inside a temporary folder, then checks two replies that
// need no file.
TEST_F(OverlayCommands, FilesGoInsideTheWorkingDirectory)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    // The commands take relative paths, so the process's working directory is moved into the
    // temporary tree. It has to be moved back before the tree is removed at the end of the test.
    std::filesystem::current_path(tree.root());
    // Without a path the dump uses its default file name; with one, that name is used as given.
    const json fp = ask(R"({"cmd":"overlay_fp_dump","id":2})");
    EXPECT_EQ(fp["file"], "overlay_fp.json");
    EXPECT_EQ(fp["entries"], 0);
    EXPECT_TRUE(std::filesystem::exists(tree.path("overlay_fp.json")));
    EXPECT_EQ(ask(R"({"cmd":"overlay_fp_dump","path":"mine.json"})")["file"], "mine.json");
    EXPECT_TRUE(std::filesystem::exists(tree.path("mine.json")));
    EXPECT_EQ(ask(R"({"cmd":"overlay_capture_dump","id":4})"),
              json::parse("{\"id\":4,\"ok\":true,\"capture_entries\":" + std::to_string(overlay_capture_count()) + "}"));
    std::filesystem::current_path(old);

    // A request without an address reads the probe without moving it, so the address set here has
    // to appear in the second reply.
    const json probe = ask(R"({"cmd":"overlay_cps_probe","addr":"0x80123450"})");
    EXPECT_EQ(ask(R"({"cmd":"overlay_cps_probe"})")["probe_pc"], probe["probe_pc"]) << "no address keeps the probe";
    EXPECT_EQ(ask(R"({"cmd":"overlay_static_entries","id":8})"),
              json::parse(R"j({"id":8,"ok":false,"error":"no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)"})j"));
}

// Looks at the compiler commands when no compile command has been configured by this test: the
// status stays complete, and a run request is answered with nothing started.
TEST_F(OverlayCommands, CompilerStatusWithoutABackend)
{
    const json status = ask(R"({"cmd":"autocompile_status","id":2})");
    EXPECT_EQ(status["id"], 2);
    EXPECT_EQ(status["autocapture"]["wedged"], 0);
    EXPECT_EQ(status["autocapture"]["capture_active"], overlay_capture_active());
    EXPECT_TRUE(status["compile"].is_object());
    const json run = ask(R"({"cmd":"autocompile_run","id":3})");
    // There may be no active provider, or one without a name; in both cases the reply is expected
    // to carry an empty backend.
    const CodeProvider* p = code_provider_active();
    EXPECT_EQ(run["started"], 0);
    EXPECT_EQ(run["backend"], p && p->name ? p->name : "");
}

// An absent mode is an error, but an unknown word is not: it selects normal.
TEST_F(OverlayCommands, EventGranularityTakesConservativeOrNormal)
{
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_event_granularity","id":1})")["error"],
              "missing mode (conservative|normal)");
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_event_granularity","id":2,"mode":"conservative"})"),
              json::parse(R"({"id":2,"ok":true,"event_granularity":"conservative"})"));
    EXPECT_EQ(g_event_step_conservative, 1u);
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_event_granularity","mode":"normal"})")["event_granularity"], "normal");
    EXPECT_EQ(g_event_step_conservative, 0u);
    // Conservative is set again first, so that the unknown mode "fast" visibly changes the setting
    // back to normal. Without this step the flag would already be 0 and the check would prove
    // nothing.
    ask(R"({"cmd":"overlay_native_event_granularity","mode":"conservative"})");
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_event_granularity","mode":"fast"})")["event_granularity"], "normal");
    EXPECT_EQ(g_event_step_conservative, 0u);
}

// Written pages from "lo" on are dumped as runs, each to a file named by its CRC.
TEST_F(OverlayCommands, DumpWritesEachRunOfWrittenPagesOnce)
{
    power_memory_on();
    // The bitmap of written pages is shared by the whole process. It is copied here, emptied so
    // that just the pages chosen below count, and put back at the end.
    uint32_t saved[dirty_ram::BITMAP_WORDS];
    std::memcpy(saved, dirty_ram_bitmap, sizeof saved);
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    uint8_t* ram = memory_get_ram_ptr();
    const uint32_t ram_bytes = memory_get_ram_bytes();
    // The expected runs rely on 2 MiB, which is 0x200 pages: 0x1FF is then the last page of RAM
    // and 0x200 the first one past it.
    ASSERT_EQ(ram_bytes, 2u * 1024 * 1024);
    // Marks a page as written and fills it. The bytes go in through the RAM pointer, so the bit is
    // set by hand. The pattern depends on the page number, giving the runs different contents and
    // so different CRC file names.
    auto written = [&](uint32_t page) {
        dirty_ram_bitmap[page / 32] |= 1u << (page % 32);
        for (uint32_t i = 0; i < 4096; ++i) ram[page * 4096 + i] = uint8_t(page * 7 + i * 13);
    };
    // Pages 0x10 and 0x97 lie below the default floor of 0x98000, 0x98 and 0x99 touch and should
    // merge, 0xA0 stands alone, and 0x1FF checks that a run ending with RAM itself is closed.
    for (uint32_t page : {0x10u, 0x97u, 0x98u, 0x99u, 0xA0u, 0x1FFu}) written(page);
    // A mark left past the end of RAM (from a larger RAM before) is not RAM to dump.
    dirty_ram_bitmap[0x200 / 32] |= 1u << (0x200 % 32);
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());

    const json dump = ask(R"({"cmd":"overlay_dump","id":6,"dir":"ov"})");
    ASSERT_EQ(dump["id"], 6) << dump.dump();
    // The expected result with the default floor. Page 0x97 adjoins the first run but lies below
    // the floor, so that run starts at 0x98000 and is two pages long.
    const struct {
        uint32_t addr, size;
    } runs[] = {{0x98000, 0x2000}, {0xA0000, 0x1000}, {0x1FF000, 0x1000}};
    ASSERT_EQ(dump["regions"].size(), 3u) << dump.dump();
    for (size_t i = 0; i < 3; ++i) {
        const json& r = dump["regions"][i];
        char addr[16], crc[16], name[16];
        // The CRC covers the whole run, not each page. It appears twice in the reply: as "crc32"
        // with the prefix, and as the file name without it.
        const uint32_t sum = crc32_compute(ram + runs[i].addr, runs[i].size);
        std::snprintf(addr, sizeof addr, "0x%08X", runs[i].addr);
        std::snprintf(crc, sizeof crc, "0x%08X", sum);
        std::snprintf(name, sizeof name, "%08X.bin", sum);
        EXPECT_EQ(r["addr"], addr);
        EXPECT_EQ(r["size"], runs[i].size);
        EXPECT_EQ(r["crc32"], crc);
        EXPECT_EQ(r["file"], name);
        // The file has to hold the raw bytes of the run, compared here with RAM itself.
        EXPECT_EQ(TempTree::read(tree.path(std::string("ov/") + name)),
                  std::string(reinterpret_cast<const char*>(ram + runs[i].addr), runs[i].size));
    }
    // "lo" lowers the floor; the default folder is made when missing.
    const json low = ask(R"({"cmd":"overlay_dump","lo":"0x10000"})");
    // With the floor at 0x10000 page 0x10 appears as a run of its own, and 0x97 now joins 0x98 and
    // 0x99 into one run of 0x3000 bytes. With 0xA0 and 0x1FF that makes four.
    ASSERT_EQ(low["regions"].size(), 4u) << low.dump();
    EXPECT_EQ(low["regions"][0]["addr"], "0x00010000");
    EXPECT_EQ(low["regions"][1]["addr"], "0x00097000");
    EXPECT_EQ(low["regions"][1]["size"], 0x3000);
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("overlays")));
    // A floor exactly at the last page still includes that page, so the bound is inclusive.
    EXPECT_EQ(ask(R"({"cmd":"overlay_dump","lo":"0x1FF000","dir":"top"})")["regions"].size(), 1u);

    EXPECT_EQ(ask(R"({"cmd":"overlay_dump","dir":"../out"})")["error"],
              "path must be relative and inside the working directory");
    // A plain file that already has the folder's name makes creating the folder fail, and this is
    // reported with its own error, distinct from the refused path above.
    tree.write("plain", "a file");
    EXPECT_EQ(ask(R"({"cmd":"overlay_dump","dir":"plain"})")["error"], "cannot create the dump folder");
    std::filesystem::current_path(old);
    std::memcpy(dirty_ram_bitmap, saved, sizeof saved);
}

// A long loader message is cut to 510 bytes so that the whole reply fits its line.
TEST_F(OverlayCommands, StatusNamesTheCacheAndCutsALongMessage)
{
    TempTree tree;
    // The value is one real address followed by 600 letters. The loader quotes the value in its
    // message, which makes the message longer than the cut while one entry is still seeded.
    setenv("PSX_NATIVE_BLOCK", ("0x80100000," + std::string(600, 'z')).c_str(), 1);
    overlay_loader_init(tree.root().c_str(), "SLUS_000.01", 0);
    // The loader has read the variable by now; it is removed so that later tests do not start with
    // a seeded block list.
    unsetenv("PSX_NATIVE_BLOCK");
    const json s = ask(R"({"cmd":"overlay_loader_status","id":2})");
    EXPECT_EQ(s["active"], 1);
    EXPECT_EQ(s["cache_dir"], tree.root().string());
    EXPECT_EQ(s["game_id"], "SLUS_000.01");
    const std::string msg = s["last_msg"];
    EXPECT_EQ(msg.size(), 510u);
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test: the
    // cut has to keep the beginning of the message.
    EXPECT_EQ(msg.rfind("PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80100000,zzz", 0), 0u) << msg;
    EXPECT_FALSE(s.contains("checked")) << "no region checked yet";
    // These figures are fetched straight from the loader for comparison with the reply. The getter
    // fills them all at once, so the ones not compared still need a place to go.
    int32_t active, valid, nchecked, listed, lazy;
    uint32_t checked[8], last_crc;
    char root[512], game[64];
    overlay_loader_get_status(&active, &valid, &nchecked, root, sizeof root, game, sizeof game, checked, 8, &listed,
                              &last_crc, &lazy);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", last_crc);
    EXPECT_EQ(s["last_crc"], crc);
    EXPECT_EQ(s["file_found"], lazy);
    EXPECT_EQ(s["image_warm_loaded"], 0);
}

// With 8 MiB of RAM a dump can find more runs than one reply lists: every run
// still reaches its file, and the reply stops listing before 64 KiB.
TEST_F(OverlayCommands, DumpOfManyRunsListsWhatFitsAndWritesThemAll)
{
    power_memory_on();
    // The size is a request that takes effect when applied, hence the pair of calls. The same pair
    // with 0 returns to the normal size further down.
    psx_mod_set_main_ram_8mb(1);
    psx_ram_apply_size_request();
    uint32_t saved[dirty_ram::BITMAP_WORDS];
    std::memcpy(saved, dirty_ram_bitmap, sizeof saved);
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    uint8_t* ram = memory_get_ram_ptr();
    const uint32_t pages = memory_get_ram_bytes() / 4096;
    ASSERT_EQ(pages, 2048u);
    uint32_t runs = 0;
    // Marks every second page from 0x98 up to page 2048. No two are neighbours, so each is a run
    // by itself: (2048 - 152) / 2 = 948 runs.
    for (uint32_t page = 0x98; page < pages; page += 2, ++runs) {
        dirty_ram_bitmap[page / 32] |= 1u << (page % 32);
        std::memset(ram + page * 4096, 0, 4096);
        // The page number goes into the first two bytes of an otherwise zeroed page. Files are
        // named by CRC, so pages with equal contents would share one file and the count at the end
        // would fall short.
        ram[page * 4096] = uint8_t(page);
        ram[page * 4096 + 1] = uint8_t(page >> 8);
    }
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // The raw text is needed here because the length of the reply is measured.
    const std::string reply = PolledDebugServer::ask(R"({"cmd":"overlay_dump","dir":"many"})");
    // Working directory, bitmap and RAM size are all put back before the first assertion, since a
    // failing ASSERT leaves the test at once.
    std::filesystem::current_path(old);
    std::memcpy(dirty_ram_bitmap, saved, sizeof saved);
    psx_mod_set_main_ram_8mb(0);
    psx_ram_apply_size_request();

    const json dump = json::parse(reply, nullptr, false);
    ASSERT_TRUE(dump.is_object()) << reply.substr(0, 200);
    EXPECT_LE(reply.size(), 64u * 1024);
    // The reply must also come within 200 bytes of the limit, so the list stops because it is full
    // and not at some smaller fixed number of runs.
    EXPECT_GT(reply.size(), 64u * 1024 - 200);
    EXPECT_LT(dump["regions"].size(), runs);
    EXPECT_GT(dump["regions"].size(), 700u);
    // The last entry listed is still a whole one; the list ends between entries and leaves valid
    // JSON.
    EXPECT_EQ(dump["regions"].back()["size"], 4096);
    // Counts the files rather than the reply's entries: all 948 runs have to be on disk, including
    // those the reply left out.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tree.path("many"))) ++files;
    EXPECT_EQ(files, runs);
}

// Every figure of the loader lands under its own name: the state is filled
// with a distinct value per figure (the fixture resets it after).
TEST_F(OverlayCommands, StatusReportsEachLoaderFigureUnderItsName)
{
    // The test writes to the loader's internal state directly, so no overlay has to be loaded to
    // get these figures.
    auto& loader = overlay::detail::g;
    loader->nchecked = 1;
    loader->checked[0] = 0x000A0000;
    const json one = ask(R"({"cmd":"overlay_loader_status"})");
    EXPECT_EQ(one["regions_checked"], 1);
    EXPECT_EQ(one["checked"], json::parse(R"(["0x000A0000"])"));

    // Nine checked: the count says nine, the list holds the first eight.
    loader->nchecked = 9;
    for (int i = 0; i < 9; ++i) loader->checked[i] = 0x00010000u * uint32_t(i + 1);
    // Several reply names differ from the fields behind them. The valid count appears as both
    // "registered" and "r0_valid", selfmod as "r0_writes_since_invalid", cand_n as "r0_fn_lo" and
    // ndlls as "r0_fn_hi". The distinct values make any mix-up visible.
    loader->stats.valid_count = 3;
    loader->stats.selfmod = 4;
    loader->cand_n = 5;
    loader->ndlls = 6;
    loader->last_crc = 0x12345678;
    loader->stats.rehashes = 7;
    loader->rehash_misses = 8;
    for (int i = 0; i < overlay::detail::CI_COUNTERS; ++i) loader->ci_skip[i] = uint64_t(11 + i);
    // One character over the cut: the message keeps 510.
    std::memset(loader->last_msg, 'm', 511);
    loader->last_msg[511] = 0;
    const json s = ask(R"({"cmd":"overlay_loader_status","id":3})");
    EXPECT_EQ(s["regions_checked"], 9);
    ASSERT_EQ(s["checked"].size(), 8u) << s.dump();
    EXPECT_EQ(s["checked"][0], "0x00010000");
    EXPECT_EQ(s["checked"][7], "0x00080000");
    EXPECT_EQ(s["last_msg"], std::string(510, 'm'));
    EXPECT_EQ(s["registered"], 3);
    EXPECT_EQ(s["r0_valid"], 3);
    EXPECT_EQ(s["r0_writes_since_invalid"], 4);
    EXPECT_EQ(s["r0_fn_lo"], "0x00000005");
    EXPECT_EQ(s["r0_fn_hi"], "0x00000006");
    // One stored CRC is reported under three names.
    for (const char* key : {"last_crc", "r0_crc_live", "last_reval_crc"}) EXPECT_EQ(s[key], "0x12345678") << key;
    EXPECT_EQ(s["reval_attempts"], 7);
    EXPECT_EQ(s["reval_crc_miss"], 8);
    // The counters were filled with 11 onwards by index, so the names here have to stay in the
    // order of the ci_skip array; "ci_enter" is its sixth slot and reads 16.
    int at = 11;
    for (const char* key : {"ci_skip_unit", "ci_skip_supp", "ci_skip_none", "ci_skip_sr", "ci_skip_deliv", "ci_enter"})
        EXPECT_EQ(s[key], at++) << key;
}

// A rescan of an active loader reads the cache again and forgets the regions it checked.
TEST_F(OverlayCommands, RescanForgetsTheCheckedRegions)
{
    // Starts the loader on an empty cache folder, so it is active but has nothing to load.
    TempTree tree;
    overlay_loader_init(tree.root().c_str(), "SLUS_000.01", 0);
    // The count is set by hand. After the rescan it has to be 0 while the loader stays active, so
    // the rescan clears the checked regions without shutting the loader down.
    overlay::detail::g->nchecked = 2;
    EXPECT_EQ(ask(R"({"cmd":"overlay_rescan","id":6})"), json::parse(R"({"id":6,"ok":true})"));
    const json s = ask(R"({"cmd":"overlay_loader_status"})");
    EXPECT_EQ(s["active"], 1);
    EXPECT_EQ(s["regions_checked"], 0);
}

// The capture store of a started game: the dump writes its file, and the
// autocapture status follows a capture from its sample through its write to
// the compile request.
TEST_F(OverlayCommands, CaptureDumpWritesTheStoreAndTheStatusFollowsACapture)
{
    power_memory_on();
    TempTree tree;
    // Capture store, autocapture and compiler each keep their own global state, and earlier tests
    // may have left any of them in use, so all three start afresh.
    overlay_capture_reset_for_tests();
    overlay_autocapture_reset_for_tests();
    autocompile_reset_for_tests();
    // A drive left by another test may be loading, which holds a capture back.
    const PsxCdromServices drive = g_cdrom_services;
    cdrom_services_reset_defaults();
    // Marks the game as started for this test and keeps the earlier flag so that it can be
    // restored.
    const int32_t started = fntrace_is_game_started();
    fntrace_restore_game_started(1);
    // Cleanup sits in a destructor because the ASSERT lines below can return early. The object is
    // declared after the temporary tree, so it is destroyed first and the capture state is reset
    // while the folder holding its file still exists.
    struct Restore {
        PsxCdromServices drive;
        int32_t started;
        ~Restore()
        {
            overlay_autocapture_reset_for_tests();
            overlay_capture_reset_for_tests();
            fntrace_restore_game_started(started);
            g_cdrom_services = drive;
        }
    } restore{drive, started};
    const std::filesystem::path store = tree.path("caps.json");
    ASSERT_EQ(overlay_capture_set_path(store.c_str()), 1);
    overlay_capture_set_enabled(1);
    const uint8_t loaded[4] = {1, 2, 3, 4};
    // Reports a small load into RAM to the store, after which capturing counts as active.
    overlay_capture_on_dma(0x1F0000, 4, loaded);
    ASSERT_EQ(overlay_capture_active(), 1);

    // The store holds the code that ran: a routine at 0x80010000.
    psx_write_word(0x80010000, 0x03E00008);  // jr ra
    // Marks the address as executed by its physical form 0x10000; the dump below lists it as
    // 0x80010000. Without this mark the routine would be bytes in RAM with no sign of having run.
    ram_note_exec_pc(0x10000);
    EXPECT_EQ(ask(R"({"cmd":"overlay_capture_dump","id":4})"),
              json::parse(R"({"id":4,"ok":true,"capture_entries":1})"));
    const json written = json::parse(TempTree::read(store), nullptr, false);
    ASSERT_TRUE(written.is_array()) << TempTree::read(store);
    // The file may hold several entries, so the loop looks for one with both the right load
    // address and exactly this one executed address.
    bool routine = false;
    for (const json& w : written)
        routine |= w["load_addr"] == "0x80010000" && w["executed_pcs"] == json::parse(R"(["0x80010000"])");
    EXPECT_TRUE(routine) << written.dump().substr(0, 400);

    // The baseline before autocapture is enabled: the capture store is active, but no gate,
    // backoff or compile command is in play.
    const json idle = ask(R"({"cmd":"autocompile_status"})");
    EXPECT_EQ(idle["autocapture_enabled"], 0);
    EXPECT_EQ(idle["backoff_mult"], 1);
    EXPECT_EQ(idle["autocapture"]["gate"], "none");
    EXPECT_EQ(idle["compile"]["configured"], 0);

    // A sample with enough interpreted code starts a write job.
    overlay_autocapture_set_enabled(1);
    // Moves time on by 2000 frames so that a sample is due, then raises the two counters of
    // interpreted code. They are global and may not start at zero, so they are increased; the
    // status is expected to report the growth, 500 and 7.
    s_frame_count += 2000;
    g_dirty_window_dispatches += 500;
    g_dirty_ram_insns_run += 7;
    // This tick takes the sample and starts the write job. The status afterwards shows the job
    // pending and nothing handed to the compiler yet.
    overlay_autocapture_tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the sample is some milliseconds old, not wedged
    const json sampled = ask(R"({"cmd":"autocompile_status","id":5})");
    EXPECT_EQ(sampled["id"], 5);
    EXPECT_EQ(sampled["autocapture_enabled"], 1);
    EXPECT_EQ(sampled["last_pressure"], 500);
    EXPECT_EQ(sampled["last_insns_pressure"], 7);
    EXPECT_EQ(sampled["triggers"], 0);
    EXPECT_EQ(sampled["futile_skips"], 0);
    const json& capture = sampled["autocapture"];
    ASSERT_EQ(capture["gate"], "none") << sampled.dump();
    EXPECT_EQ(capture["wedged"], 0);
    EXPECT_GE(capture["ms_since_sample"].get<uint64_t>(), 5u);
    EXPECT_EQ(capture["capture_active"], 1);
    // The write goes on beside the test, so it may already be finished when the status is read;
    // both states are accepted here.
    EXPECT_GE(capture["write_state"].get<int>(), 1) << "writing or finished";
    EXPECT_EQ(capture["write_job_pending"], 1);
    EXPECT_EQ(capture["provider_pending"], 0);

    // Once written, the next tick hands it to the compiler, which has no command.
    int writing = 0;
    // Waits until the state reads 2, finished, for up to 12000 turns of 10 ms, which is two
    // minutes. The tick must come after this, because it is the one expected to pick up the
    // finished write.
    for (int i = 0; i < 12000; ++i) {
        overlay_autocapture_get_jobs(&writing, nullptr, nullptr, nullptr, nullptr);
        if (writing == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(writing, 2);
    overlay_autocapture_tick();
    const json handed = ask(R"({"cmd":"autocompile_status"})")["autocapture"];
    // The gate names what this tick did: it joined the finished write. The write state is back to
    // 0 with no job pending, and the request has moved to the compiler's side, where one attempt
    // has been made and it still waits.
    EXPECT_EQ(handed["gate"], "write-join");
    EXPECT_EQ(handed["write_state"], 0);
    EXPECT_EQ(handed["write_job_pending"], 0);
    EXPECT_EQ(handed["provider_pending"], 1);
    EXPECT_EQ(handed["provider_attempts"], 1);
}

// With a compile command the run request starts it.
TEST_F(OverlayCommands, CompilerRunStartsTheConfiguredCommand)
{
    TempTree tree;
    autocompile_reset_for_tests();
    // The command leaves a file behind as proof that it ran. The single quotes keep the path in
    // one piece for the shell.
    ASSERT_EQ(autocompile_configure(("echo ran > '" + tree.path("ran").string() + "'").c_str(), nullptr), 1);
    EXPECT_EQ(ask(R"({"cmd":"autocompile_run","id":2})"), json::parse(R"({"id":2,"ok":true,"started":1,"backend":"gcc"})"));
    EXPECT_EQ(ask(R"({"cmd":"autocompile_status"})")["compile"]["configured"], 1);
    // The command runs beside the test, so the main-side poll is called until the compiler is no
    // longer busy, for two minutes at most. A command that hangs then fails the file check below
    // instead of blocking the test run.
    for (int i = 0; i < 12000 && autocompile_busy(); ++i) {
        autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(TempTree::read(tree.path("ran")), "ran\n");
    // Shut down before the state is reset, so that the configured command does not carry over into
    // the next test.
    autocompile_shutdown();
    autocompile_reset_for_tests();
}

}  // namespace
