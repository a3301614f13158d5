// The last-run report: the reason's escaping, the exit origin, and a fatal
// reason that the exit report does not overwrite.
#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/crash_trace.h"
#include "diagnostics/freeze_dump.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "diagnostics/dispatch_rings.h"
#include "diagnostics/guest_records.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "setup/overlay_loader/overlay_loader_state.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/dirty_ram_logs.h"
#include "runtime/native/kernel_bless.h"
#include "platform/atomic_write.h"
#include "tests/support/fresh_process.h"
#include "tests/config/temp_tree.h"

namespace {

// Reads the crash report from the temporary folder and parses it with exceptions turned off. Text
// that is not valid JSON gives a discarded value instead of a throw, which is why tests that read
// many fields assert is_discarded() first: a wrong field and an unreadable report then fail
// differently.
nlohmann::json report(const TempTree& tree)
{
    return nlohmann::json::parse(TempTree::read(tree.path("psx_last_run_report.json")), nullptr, false);
}

// The steps share process-wide state and depend on their order: the exit origin is read before
// anything sets it, and the fatal reason is noted last because nothing here clears it again.
TEST(CrashTrace, ReportEscapesTheReasonAndNamesTheExitOrigin)
{
    TempTree tree;
    // The report goes to a fixed name in the working directory, so the test moves into its own
    // folder before the first dump and goes back at the end. The old directory has to be read
    // before the move.
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    EXPECT_STREQ(psx_crash_trace_exit_origin(), "unknown");
    psx_crash_trace_set_exit_origin("signal_sigterm");
    psx_crash_trace_set_exit_origin(nullptr);  // keeps the previous word
    // Looking up the word for a signal does not record it as the exit origin: the report further
    // down still says signal_sigterm. SIGUSR1 gets the shared word "signal_soft" and no name of
    // its own.
    EXPECT_STREQ(psx_crash_trace_signal_origin(SIGINT), "signal_sigint");
    EXPECT_STREQ(psx_crash_trace_signal_origin(SIGUSR1), "signal_soft");

    // The input mixes the three kinds of character that matter here. Quotes and the backslash are
    // escaped and come back from the parser unchanged, while the newline is dropped without a
    // blank, so "now" and "end" join into "nowend".
    psx_crash_trace_dump("say \"hi\"\\ now\nend");
    nlohmann::json r = report(tree);
    ASSERT_FALSE(r.is_discarded()) << TempTree::read(tree.path("psx_last_run_report.json"));
    EXPECT_EQ(r["reason"], "say \"hi\"\\ nowend");
    EXPECT_EQ(r["exit_origin"], "signal_sigterm");
    // Written before start-up noted the settings (a refused start): all zero, no notice.
    EXPECT_EQ(r["settings"], nlohmann::json::parse(
                                 R"({"file_format":0,"current_format":0,"boot_keys_ignored":0,"notice":""})"));
    // The only character is one the writer drops, which leaves nothing to show. The report then
    // says "(unknown)", so the reason field is not left empty.
    psx_crash_trace_dump("\n");
    EXPECT_EQ(report(tree)["reason"], "(unknown)");
    // A long reason is cut at 382 written bytes; an escape that starts below the cut is kept whole.
    psx_crash_trace_dump(std::string(500, 'a').c_str());
    EXPECT_EQ(report(tree)["reason"], std::string(382, 'a'));
    // The quote comes after 381 written bytes, still under 382, so both bytes of its escape go out
    // and the total reaches 383. The b after it is past the limit and is dropped. Stopping inside
    // the escape would leave a lone backslash and break the JSON.
    psx_crash_trace_dump((std::string(381, 'a') + "\"b").c_str());
    EXPECT_EQ(report(tree)["reason"], std::string(381, 'a') + "\"");

    // The first fatal reason is written and kept; a later one changes nothing.
    EXPECT_EQ(psx_crash_trace_fatal_reason(), nullptr);
    // Noting a fatal reason also writes the report: there is no dump call between here and the
    // check of the file below.
    psx_crash_trace_note_fatal("GPU stuck");
    psx_crash_trace_note_fatal("second");
    EXPECT_STREQ(psx_crash_trace_fatal_reason(), "GPU stuck");
    EXPECT_EQ(report(tree)["reason"], "GPU stuck");
    std::filesystem::current_path(old);
}

// The autocompiler's degradation reason has a field of its own: 638 written
// bytes, control characters as blanks, quotes escaped.
TEST(CrashTrace, ReportCarriesTheWholeDegradationReason)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // A baseline taken before anything degrades: the flag is 0 and the reason is an empty string,
    // not null.
    psx_crash_trace_dump("healthy");
    EXPECT_EQ(report(tree)["autocompile_degraded"], 0);
    EXPECT_EQ(report(tree)["autocompile_degraded_reason"], "");

    // A stale toolchain header degrades the autocompiler with a reason naming its folder.
    const std::string folder = tree.path(std::string("tool\tchain \"x\" ") + std::string(120, 'd')).string();
    // The folder name carries a tab and two quotes, so the reason that quotes it has a character
    // to blank and characters to escape. The 120 letters at its end make the reason long.
    std::filesystem::create_directories(folder);
    // The tree takes a name relative to its root, so the root and the slash after it are cut off
    // the absolute path.
    tree.write(folder.substr(tree.root().string().size() + 1) + "/overlay_codegen_hash.h",
               "#define PSX_OVERLAY_CODEGEN_HASH 0x1\n");
    // A result of 0 goes with the degraded state: the hash in the header just written does not
    // match, and the reason can be read from here on.
    ASSERT_EQ(autocompile_check_toolchain_hash(folder.c_str(), 2), 0);
    std::string want = autocompile_degraded_reason();
    // More than 400 bytes is longer than the 382 that the general reason field keeps. The full
    // comparison below can therefore hold only if this field has a larger limit of its own.
    ASSERT_GT(want.size(), 400u);
    // Control characters become blanks in this field, whereas the general reason drops them, so
    // the expected text swaps its tabs for blanks. The quotes need no change, because parsing
    // undoes their escapes.
    for (char& c : want)
        if (c == '\t') c = ' ';
    psx_crash_trace_dump("degraded");
    EXPECT_EQ(report(tree)["autocompile_degraded"], 1);
    EXPECT_EQ(report(tree)["autocompile_degraded_reason"], want);
    // The degraded state belongs to the whole process. Clearing it lets the second half start
    // healthy and keeps the first reason out of the second comparison.
    autocompile_reset_for_tests();

    // Quotes are written as two bytes each: a reason that long is cut at 638 written bytes.
    const std::string quoted = tree.path(std::string(200, '"')).string();
    // The 200 quotes alone take 400 written bytes, which with the rest of the reason pushes the
    // text over the limit. The name itself stays under the usual 255-byte limit for one path
    // component.
    std::filesystem::create_directories(quoted);
    tree.write(quoted.substr(tree.root().string().size() + 1) + "/overlay_codegen_hash.h",
               "#define PSX_OVERLAY_CODEGEN_HASH 0x1\n");
    ASSERT_EQ(autocompile_check_toolchain_hash(quoted.c_str(), 2), 0);
    const std::string whole = autocompile_degraded_reason();
    psx_crash_trace_dump("degraded");
    const std::string shown = report(tree)["autocompile_degraded_reason"];
    // Three checks pin the cut: the shown text is shorter than the whole, it is an exact prefix of
    // it, and its written length is the limit itself.
    EXPECT_LT(shown.size(), whole.size());
    EXPECT_EQ(whole.rfind(shown, 0), 0u) << shown;
    // Parsing turned each two-byte escape back into one character, so adding one per quote
    // restores the written length. For example, 200 quotes and 238 other characters are 438 parsed
    // characters but 638 written bytes.
    EXPECT_EQ(shown.size() + size_t(std::count(shown.begin(), shown.end(), '"')), 638u);
    autocompile_reset_for_tests();
    std::filesystem::current_path(old);
}

// The host's own sections (refusal, launcher rows, disc warning) come from its
// renderers: null without one or when it does not fit. The exported
// recent-function ring shows its last 64 entries, oldest first.
TEST(CrashTrace, ReportTakesTheHostSectionsAndTheExportedRings)
{
    // Records other tests left in these process-wide rings would show in the first report.
    g_dirty_block_log = DirtyBlockLogRecord{};
    g_dirty_block_log_seq = 0;
    g_psx_recent_fn_i = 0;
    g_dirty_ram_last_unsupported = DirtyUnsupportedStop{};
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    psx_crash_trace_dump("first");
    nlohmann::json r = report(tree);
    // contains() has to come first: on a non-const object, operator[] adds a missing key with a
    // null value, so is_null() alone would also pass for a section that was never written.
    for (const char* key : {"start_refused", "launcher_status", "disc_warning"})
        EXPECT_TRUE(r.contains(key) && r[key].is_null()) << key << ": written as null without a renderer";
    EXPECT_EQ(r["recent_fn"], nlohmann::json::parse(R"({"total":0,"count":0,"addrs":[]})"));
    EXPECT_EQ(r["dirty_block_tail"]["count"], 0);
    EXPECT_EQ(r["interp_unsupported"]["reason"], "(none)");
    EXPECT_TRUE(r.contains("cpu") && r["cpu"].is_null()) << "no CPU registered";
    // Kernel bless as a process that never booted has it: on no image, nothing off.
    uint32_t rows = 0, capacity = 0;
    // The row count and the capacity are asked from the table's owner and then compared with the
    // report, so adding a row to the table does not break the test. A result of 1 means the rows
    // fit.
    ASSERT_EQ(psx_kernel_bless_table_fits(&rows, &capacity), 1);
    EXPECT_EQ(r["kbless"]["table_entries"], rows);
    EXPECT_EQ(r["kbless"]["capacity"], capacity);
    EXPECT_EQ(r["kbless"]["disabled_by_overflow"], 0);
    EXPECT_EQ(r["kbless"]["state"], psx_kernel_bless_state());
    EXPECT_EQ(r["kbless"]["off_reason"], "");
    // An empty reason is treated like an absent one. Both show as "(none)", so the field is not
    // blank in either case.
    g_dirty_ram_last_unsupported.reason = "";
    psx_crash_trace_dump("empty reason");
    EXPECT_EQ(report(tree)["interp_unsupported"]["reason"], "(none)");
    g_dirty_ram_last_unsupported = DirtyUnsupportedStop{};

    static const PsxCrashReportHostSources sources{
        [](char* out, size_t size) { return size_t(std::snprintf(out, size, "%s", R"({"kind": "no_disc"})")); },
        [](char* out, size_t size) { return size_t(std::snprintf(out, size, "%0*d", int(size), 0)); },  // cut
        [](char* out, size_t size) { return size_t(std::snprintf(out, size, "%s", R"("Disc 2 is missing")")); }};
    // The renderers hand over finished JSON, which is why the third one includes its own quotes.
    // Like snprintf they return the length the text needs. The second asks for size digits, of
    // which only size - 1 fit beside the terminator; its result equals size, and the report writes
    // null in place of a broken fragment.
    psx_crash_trace_set_host_sources(&sources);
    // The index keeps counting and is reduced only when a slot is picked, so it doubles as the
    // total. After 70 entries the last 64 are i = 6 to 69: the first address shown is 0x80010000 +
    // 24 = 0x80010018 and the last is 0x80010000 + 276 = 0x80010114.
    for (uint32_t i = 0; i < 70; ++i) g_psx_recent_fn[g_psx_recent_fn_i++ % PSX_RECENT_FN_SLOTS] = 0x80010000u + 4 * i;
    g_psx_recursion_func = 0x80012340u;
    // The record numbers itself 4 while the counter set next stands one past it, at 5. The report
    // takes its total from the counter but has a single record to show, hence a total of 5 with a
    // count of 1.
    g_dirty_block_log = DirtyBlockLogRecord{4, 0x80011000u, 0x80011100u, 1, 2, 0, 0, 0, 0, 0, 0, 9};
    g_dirty_block_log_seq = 5;
    psx_crash_trace_dump("second");
    r = report(tree);
    EXPECT_EQ(r["start_refused"]["kind"], "no_disc");
    EXPECT_EQ(r["launcher_status"], nullptr);
    EXPECT_EQ(r["disc_warning"], "Disc 2 is missing");
    EXPECT_EQ(r["recursion_func"], "0x80012340");
    EXPECT_EQ(r["recent_fn"]["total"], 70);
    ASSERT_EQ(r["recent_fn"]["addrs"].size(), 64u);
    EXPECT_EQ(r["recent_fn"]["addrs"][0], "0x80010018");
    EXPECT_EQ(r["recent_fn"]["addrs"][63], "0x80010114");
    EXPECT_EQ(r["dirty_block_tail"], nlohmann::json::parse(R"({"total":5,"count":1,"entries":[{"seq":4,
        "target":"0x80011000","ra":"0x80011100","a0":"0x00000001","a1":"0x00000002","frame":9}]})"));
    // Takes the renderers away again, so that reports written by later tests in this process do
    // not carry these host sections.
    psx_crash_trace_set_host_sources(nullptr);
    std::filesystem::current_path(old);
}

// The freeze dump's header reads its counters from their owners; the last
// dirty block is its only trace entry; a second dump is never written. It runs
// in a process of its own: a process writes one freeze dump, so a dump left
// written here would keep every later test's child from writing its own.
TEST(FreezeDump, HeaderReadsTheCountersAndTheLastDirtyBlock)
{
    // The variable tells the two runs apart. Without it the test starts a new process that runs
    // just this test with the variable set, checks that it passed and returns; with it, the body
    // below runs. The filter string must match the test's own name, or the child would not run the
    // body.
    if (!std::getenv("FREEZE_DUMP_CHILD")) {
        EXPECT_TRUE(passes_in_a_fresh_process("FREEZE_DUMP_CHILD=1", "FreezeDump.HeaderReadsTheCountersAndTheLastDirtyBlock"))
            << "run FREEZE_DUMP_CHILD=1 <this program> --gtest_filter=FreezeDump.HeaderReadsTheCountersAndTheLastDirtyBlock";
        return;
    }
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // The first call sets the name, of which "unit-backend-with-a-long-name-c" is what 31
    // characters leave. The empty and the null name that follow must not replace it, since the
    // file name and the "backend" field are both checked against it.
    freeze_heartbeat_start("unit-backend-with-a-long-name-cut-at-31");  // cut to 31 characters
    freeze_heartbeat_start("");  // keeps the name
    freeze_heartbeat_start(nullptr);
    static const uint32_t slow = 7;
    static const int32_t vsync_off = 1;
    // The two counters are handed over by address, so they are static and outlive the dump.
    // Passing nulls at the end of the test detaches them.
    freeze_dump_set_present_counters(&slow, &vsync_off);
    // The values run from 1 to 6 without a repeat, so two fields exchanged in the dump's header
    // would fail the checks below.
    g_psx_bail_first = 1, g_psx_bail_resolved = 2, g_psx_bail_flattened = 3, g_psx_bail_anomaly = 4;
    g_dirty_pump_count = 5, g_dirty_pump_max_gap_insns = 6;
    // The values are, in order, the sequence number, target, ra, a0 to a3, sp, t0, t1, one value
    // the dump does not show, and the frame. Note that sp comes before t0 here.
    g_dirty_block_log = DirtyBlockLogRecord{2, 0x80011000u, 0x80011100u, 1, 2, 3, 4, 0x801FFF00u, 5, 6, 0, 8};
    g_dirty_block_log_seq = 3;
    freeze_heartbeat_fatal_dump("unit");
    // The second call has to do nothing. The folder must hold exactly one file afterwards, and
    // that file's name must end in sequence number 0.
    freeze_heartbeat_fatal_dump("again");
    std::vector<std::filesystem::path> dumps;
    // The folder started empty, so counting every entry also catches any other file left beside
    // the dump.
    for (const auto& entry : std::filesystem::directory_iterator(tree.root())) dumps.push_back(entry.path());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = dumps[0].filename().string();
    // The name is built from a fixed prefix, the shortened backend name, the time and the sequence
    // number. The time is not known in advance, so only the parts before and after it are
    // compared.
    EXPECT_EQ(name.rfind("psx_freeze_dump_unit-backend-with-a-long-name-c_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 7), "_0.json") << name;
    const nlohmann::json d = nlohmann::json::parse(TempTree::read(dumps[0]), nullptr, false);
    ASSERT_TRUE(d.is_object()) << TempTree::read(dumps[0]);
    EXPECT_EQ(d["backend"], "unit-backend-with-a-long-name-c");
    EXPECT_EQ(d["bail_first"], 1);
    EXPECT_EQ(d["bail_resolved"], 2);
    EXPECT_EQ(d["bail_flattened"], 3);
    EXPECT_EQ(d["bail_anomaly"], 4);
    EXPECT_EQ(d["dirty_pump_count"], 5);
    EXPECT_EQ(d["dirty_pump_max_gap_insns"], 6);
    EXPECT_EQ(d["present_slow_count"], 7);
    EXPECT_EQ(d["present_vsync_disabled"], 1);
    EXPECT_EQ(d["wedge_kind"], 4);
    EXPECT_EQ(d["dirty_block"], nlohmann::json::parse(R"([{"seq":2,"target":"0x80011000","ra":"0x80011100",
        "a0":"0x00000001","a1":"0x00000002","a2":"0x00000003","a3":"0x00000004","t0":"0x00000005","t1":"0x00000006",
        "sp":"0x801FFF00","frame":8}])"));
    // Without a CPU the dump still writes all 32 registers, and the last one reads as zero. The
    // crash report differs: it writes null for its whole cpu section in that case.
    EXPECT_EQ(d["cpu"]["gpr"].size(), 32u);
    EXPECT_EQ(d["cpu"]["gpr"][31], "0x00000000") << "no CPU state registered";
    EXPECT_EQ(d["ram_peeks"]["jal_target"]["len"], 0);
    freeze_dump_set_present_counters(nullptr, nullptr);
    std::filesystem::current_path(old);
}

// The dump's file name, and the buffers that cannot hold it.
TEST(FreezeDump, PathNamesTheBackendTimeAndSequence)
{
    char path[64];
    ASSERT_EQ(freeze_dump_format_path(path, sizeof path, "gl", 1700000000, 3), 1);
    EXPECT_STREQ(path, "psx_freeze_dump_gl_1700000000_3.json");
    // The name above has 36 characters, so a buffer of 37 bytes is the smallest that works and one
    // of 36 is refused. A refusal returns 0, so a caller can tell it from a complete name.
    const size_t exact = std::strlen(path);
    EXPECT_EQ(freeze_dump_format_path(path, exact + 1, "gl", 1700000000, 3), 1) << "room for the terminator";
    EXPECT_EQ(freeze_dump_format_path(path, exact, "gl", 1700000000, 3), 0);
    // A null backend, a null buffer and a buffer of size zero each give 0 as well, so the result
    // alone tells whether there is a name to use.
    EXPECT_EQ(freeze_dump_format_path(path, sizeof path, nullptr, 1, 0), 0);
    EXPECT_EQ(freeze_dump_format_path(nullptr, sizeof path, "gl", 1, 0), 0);
    EXPECT_EQ(freeze_dump_format_path(path, 0, "gl", 1, 0), 0);
}

// With a CPU registered, the dump shows its registers and the RAM around its
// return address (following the call before it) and s0, cut at the end of RAM;
// the header carries the clock, the interrupt lines and the running code. A
// dump is written once per process, so this one runs in a fresh process.
TEST(FreezeDump, ShowsTheRegisteredCpuAndTheMachineClock)
{
    // In this style the child process runs the program again from its start and enters this test
    // afresh. It makes its own folder and moves into it before reaching the statement below, which
    // is why the block reads from "." and not from the parent's tree.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // The ra peek starts at 0x80020008 - 32 = 0x8001FFE8, where the 0xAB mark lies. The word at ra
    // - 8 is a jal to 0x80040000, marked 0xCD. The s0 peek starts at 0x801FFFF8 - 16 = 0x801FFFE8,
    // and RAM ends at 0x80200000, which leaves 24 of its usual 48 bytes. In SR, 0x401 sets bit 0,
    // shown as iec, and bit 10, shown as im2.
    EXPECT_EXIT(
        {
            static std::vector<uint8_t> ram(0x200000, 0);
            g_psx_ram = ram.data();
            g_psx_ram_size = uint32_t(ram.size());
            static CPUState cpu{};
            cpu.pc = 0x80012340u;
            cpu.hi = 0x11u;
            cpu.lo = 0x22u;
            cpu.cop0[cop0::SR] = 0x401u;
            cpu.cop0[cop0::CAUSE] = 0x33u;
            cpu.cop0[cop0::EPC] = 0x80012300u;
            cpu.gpr[5] = 0x55u;
            cpu.gpr[16] = 0x801FFFF8u;  // s0 - 16 leaves 8 bytes of RAM
            cpu.gpr[31] = 0x80020008u;
            const uint32_t jal = 3u << 26 | (0x80040000u & 0x0FFFFFFF) >> 2;
            std::memcpy(&ram[0x20000], &jal, 4);
            ram[0x20008 - 32] = 0xAB;
            ram[0x40000] = 0xCD;
            debug_cpu_ptr = &cpu;
            s_frame_count = 4321;
            psx_cycle_count = 987654;
            g_debug_current_func_addr = 0x80011110u;
            g_debug_last_store_pc = 0x80022220u;
            g_dirty_ram_blocks_run = 11;
            g_dirty_ram_insns_run = 12;
            // Three full checks outside a handler: a software interrupt is raised but
            // no line is pending, so none is delivered.
            static CPUState idle{};
            idle.cop0[cop0::SR] = idle.cop0[cop0::CAUSE] = cop0::CAUSE_SW;
            for (int i = 0; i < 3; ++i) psx_check_interrupts(&idle);
            interrupts_set_registers(0x5, 0x7F);
            const long long before = static_cast<long long>(std::time(nullptr));
            freeze_heartbeat_fatal_dump("unit");
            const long long after = static_cast<long long>(std::time(nullptr));
            std::string text;
            std::string name;
            for (const auto& entry : std::filesystem::directory_iterator("."))
                if (entry.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) {
                    // The file name is kept along with the text because the two are compared: the
                    // time in the name must equal wall_clock_epoch inside the dump, and that value
                    // must lie between the clock readings taken just before and after the dump.
                    name = entry.path().filename().string();
                    text = TempTree::read(entry.path());
                }
            const nlohmann::json d = nlohmann::json::parse(text, nullptr, false);
            const auto fail = [&](const char* what) {
                // A failed EXPECT in the child would not reach the parent. A mismatch is printed
                // to stderr instead, which gtest shows when the child ends with another code than
                // expected, and exit code 1 makes the parent's check fail.
                std::fprintf(stderr, "%s: %s\n", what, text.substr(0, 4000).c_str());
                std::_Exit(1);
            };
            if (!d.is_object()) fail("no dump");
            const long long wall = d["wall_clock_epoch"].get<long long>();
            if (wall < before || wall > after) fail("wall clock");
            if (name != "psx_freeze_dump_psx-runtime_" + std::to_string(wall) + "_0.json") fail("name");
            if (d["frame_count"] != 4321 || d["psx_cycle_count"] != 987654) fail("clock");
            if (d["current_func"] != "0x80011110" || d["last_store_pc"] != "0x80022220") fail("running code");
            if (d["i_stat"] != "0x00000005" || d["i_mask"] != "0x0000007F") fail("interrupt lines");
            if (d["dirty_ram_blocks"] != 11 || d["dirty_ram_insns"] != 12) fail("interpreter");
            if (d["total_checks"] != 3 || d["dispatch_count"] != 3 || d["exception_entries"] != 0) fail("checks");
            if (d["present_slow_count"] != 0 || d["present_vsync_disabled"] != 0) fail("no present counters");
            if (d["caps"]["frames"] != 3600 || d["tcp_send_stall_ms"] != 0) fail("caps");
            const nlohmann::json& c = d["cpu"];
            if (c["pc"] != "0x80012340" || c["hi"] != "0x00000011" || c["lo"] != "0x00000022" ||
                c["sr"] != "0x00000401" || c["cause"] != "0x00000033" || c["epc"] != "0x80012300" || c["iec"] != 1 ||
                c["im2"] != 1 || c["gpr"][5] != "0x00000055" || c["gpr"][31] != "0x80020008")
                fail("cpu");
            const nlohmann::json& p = d["ram_peeks"];
            if (p["ra"]["addr"] != "0x8001FFE8" || p["ra"]["len"] != 64 ||
                p["ra"]["hex"].get<std::string>().substr(0, 2) != "ab")
                fail("ra peek");
            if (p["s0"]["addr"] != "0x801FFFE8" || p["s0"]["len"] != 24) fail("s0 peek");
            if (p["jal_target"]["addr"] != "0x80040000" || p["jal_target"]["len"] != 64 ||
                p["jal_target"]["hex"].get<std::string>().substr(0, 2) != "cd")
                fail("jal peek");
            if (p["overlay_80165000"]["len"] != 64) fail("overlay peek");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::filesystem::current_path(old);
}

// A case of the register peeks both the freeze dump and the crash report write.
struct PeekCase {
    // The start is also rounded down to a multiple of four. A register value too small for the
    // subtraction peeks from itself, so ra = 8 starts at 8 and does not wrap around below zero.
    uint32_t ra, s0;  // the peeks start 32 and 16 bytes below them
    // The address is shown even when nothing can be read there, so a case with length 0 still
    // expects its computed start.
    const char* s0_addr;
    // Counted in bytes; the hex text has two digits for each, so 48 bytes give 96 digits.
    int s0_len;
    const char* s0_hex;  // the first bytes shown
    const char* ra_addr;
    // Zero when the word before the return address is not a J or JAL, or cannot be read. The
    // length below is then 0 as well.
    const char* jal_addr;
    int jal_len;
};

// The dump's peeks read RAM below its 8 MiB mirror window or the 1 KiB
// scratchpad, cut at the scratchpad's end; any other address shows nothing.
// The call before the return address is followed only when that word is in
// RAM. One dump per process: each case runs in a fresh one.
TEST(FreezeDump, PeeksReadRamOrTheScratchpadWindowOnly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Case = PeekCase;
    // The text of a zero address. It stands both for a peek that really starts at address 0 and
    // for a call target that was not followed.
    const char* const z = "0x00000000";
    // jal 0x100 in the first word of RAM, j 0x200 at 0x10, jal 0x300 in the last word.
    static const uint32_t calls[3] = {3u << 26 | 0x100u >> 2, 2u << 26 | 0x200u >> 2, 3u << 26 | 0x300u >> 2};
    // For s0 = 0x1F800400 the peek starts at 0x1F8003F0, 16 bytes before the scratchpad's end, and
    // is cut to 16; 0x1F800440 is past the end and shows none. For ra = 0x80200004 the word at ra
    // - 8 is the last in RAM, jal 0x300, and the target takes its top four bits from the return
    // address: 0x80000300. For ra = 0x20 the word at 0x18 is zero, so no call is followed.
    for (const Case& c : {Case{0, 0x80800010u, "0x80800000", 0, "", z, z, 0},
                          Case{0, 0x9F000010u, "0x9F000000", 0, "", z, z, 0},
                          Case{0, 0x80000110u, "0x80000100", 48, "5a", z, z, 0},
                          Case{0, 0x1F800010u, "0x1F800000", 48, "c0", z, z, 0},
                          Case{0, 0x1F800400u, "0x1F8003F0", 16, "c3f0", z, z, 0},
                          Case{0, 0x1F800450u, "0x1F800440", 0, "", z, z, 0},
                          Case{0x20, 0x10, z, 48, "4000000c", z, z, 0},
                          Case{8, 0, z, 48, "", "0x00000008", "0x00000100", 64},
                          Case{0x18, 0, z, 48, "", "0x00000018", "0x00000200", 64},
                          Case{0x80200004u, 0, z, 48, "", "0x801FFFE4", "0x80000300", 64},
                          Case{0x80800008u, 0, z, 48, "", "0x807FFFE8", z, 0},
                          Case{0x9F000008u, 0, z, 48, "", "0x9EFFFFE8", z, 0}}) {
        // Each pass has a folder of its own. The child started for one case also walks this loop
        // from the top, but gtest skips the exit checks that belong to the other cases, so it
        // writes a single dump.
        TempTree tree;
        const std::filesystem::path old = std::filesystem::current_path();
        std::filesystem::current_path(tree.root());
        // The jal to 0x100 is the word 0x0C000040, stored low byte first, so a peek from address 0
        // begins with "4000000c". The marks 5a, c0 and c3f0 show in the same way that a peek began
        // at the intended byte and not merely reported the right address.
        EXPECT_EXIT(
            {
                uint8_t* const ram = memory_get_ram_ptr();
                std::memcpy(ram, &calls[0], 4);
                std::memcpy(ram + 0x10, &calls[1], 4);
                std::memcpy(ram + g_psx_ram_size - 4, &calls[2], 4);
                ram[0x100] = 0x5A;
                uint8_t* const pad = memory_get_scratchpad_ptr();
                pad[0] = 0xC0;
                pad[0x3F0] = 0xC3;
                pad[0x3F1] = 0xF0;
                static CPUState cpu{};
                cpu.gpr[16] = c.s0;
                cpu.gpr[31] = c.ra;
                debug_cpu_ptr = &cpu;
                freeze_heartbeat_fatal_dump("unit");
                std::string text;
                for (const auto& entry : std::filesystem::directory_iterator("."))
                    if (entry.path().filename().string().rfind("psx_freeze_dump_", 0) == 0)
                        text = TempTree::read(entry.path());
                const nlohmann::json d = nlohmann::json::parse(text, nullptr, false);
                if (!d.is_object()) std::_Exit(2);
                const nlohmann::json& p = d["ram_peeks"];
                const std::string hex = p["s0"]["hex"].get<std::string>();
                if (p["s0"]["addr"] != c.s0_addr || p["s0"]["len"] != c.s0_len || hex.size() != size_t(2 * c.s0_len) ||
                    hex.rfind(c.s0_hex, 0) != 0 || p["ra"]["addr"] != c.ra_addr || p["jal_target"]["addr"] != c.jal_addr ||
                    p["jal_target"]["len"] != c.jal_len) {
                    // Exit code 1 means that the dump was read but a peek differs, and the peeks
                    // are printed for that case. Code 2 means there was no readable dump at all.
                    std::fprintf(stderr, "peeks: %s\n", p.dump().substr(0, 600).c_str());
                    std::_Exit(1);
                }
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "")
            << c.s0_addr << " " << c.ra_addr;
        // Leaves the folder before this pass's tree goes out of scope, so the next pass reads the
        // starting directory again and not a folder from the pass before.
        std::filesystem::current_path(old);
    }
}

// With a CPU registered the report shows its registers and peeks RAM around
// the return address, following the J or JAL just before it when there is one.
TEST(CrashTrace, ReportShowsTheRegisteredCpuAndPeeksAroundItsReturnAddress)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // This test puts a local 2 MiB buffer in the place of guest RAM. The pointer and the size
    // belong together and are shared by the process, so both are saved here and put back before
    // the buffer goes away.
    std::vector<uint8_t> ram(0x200000, 0);
    uint8_t* const saved_ram = g_psx_ram;
    const uint32_t saved_size = g_psx_ram_size;
    g_psx_ram = ram.data();
    g_psx_ram_size = uint32_t(ram.size());
    static CPUState cpu{};
    cpu.pc = 0x80012340u;
    cpu.gpr[16] = 0x1F000010u;  // outside RAM and the scratchpad: nothing to show
    cpu.gpr[31] = 0x80020008u;
    // Bit 0 of this value is what the report shows as iec and bit 10 is what it shows as im2; both
    // are expected to be 1 below.
    cpu.cop0[cop0::SR] = 0x401u;
    cpu.hi = 0x11u;
    cpu.lo = 0x22u;
    cpu.cop0[cop0::CAUSE] = 0x33u;
    cpu.cop0[cop0::EPC] = 0x80012300u;
    // A jal holds opcode 3 in its top six bits and the target's word number in the other 26. Here
    // 0x00040000 >> 2 is 0x10000, which gives 0x0C010000. The top four bits of the target do not
    // fit in the instruction; the reader takes them from the return address, which restores
    // 0x80040000.
    const uint32_t jal = 3u << 26 | (0x80040000u & 0x0FFFFFFF) >> 2;  // jal 0x80040000 at ra - 8
    std::memcpy(&ram[0x20000], &jal, 4);
    ram[0x20008 - 32] = 0xAB;  // the first byte the "ra" peek shows
    CPUState* const saved_cpu = debug_cpu_ptr;
    // The report reads the CPU through this pointer, so changing the static CPU's registers
    // between dumps is enough to try another case.
    debug_cpu_ptr = &cpu;
    // Unlike the freeze dump, the crash report can be written many times in one process, each one
    // replacing the last. That is why this test needs no child process.
    psx_crash_trace_dump("cpu");
    nlohmann::json r = report(tree);
    ASSERT_FALSE(r.is_discarded());
    EXPECT_EQ(r["cpu"]["pc"], "0x80012340");
    EXPECT_EQ(r["cpu"]["hi"], "0x00000011");
    EXPECT_EQ(r["cpu"]["lo"], "0x00000022");
    EXPECT_EQ(r["cpu"]["sr"], "0x00000401");
    EXPECT_EQ(r["cpu"]["cause"], "0x00000033");
    EXPECT_EQ(r["cpu"]["epc"], "0x80012300");
    EXPECT_EQ(r["cpu"]["gpr"][16], "0x1F000010");
    EXPECT_EQ(r["cpu"]["gpr"][31], "0x80020008");
    EXPECT_EQ(r["cpu"]["iec"], 1);
    EXPECT_EQ(r["cpu"]["im2"], 1);
    // 0x80020008 - 32 = 0x8001FFE8, which is offset 0x1FFE8 in the buffer, where the 0xAB mark was
    // placed.
    EXPECT_EQ(r["ram_peeks"]["ra"]["addr"], "0x8001FFE8");
    EXPECT_EQ(r["ram_peeks"]["ra"]["hex"].get<std::string>().substr(0, 2), "ab");
    EXPECT_EQ(r["ram_peeks"]["ra"]["len"], 64);
    // The address is still worked out and shown, 0x1F000010 - 16, but the length of 0 says that
    // nothing was read from it.
    EXPECT_EQ(r["ram_peeks"]["s0"]["addr"], "0x1F000000");
    EXPECT_EQ(r["ram_peeks"]["s0"]["len"], 0);
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["addr"], "0x80040000");
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 64);
    EXPECT_TRUE(r["ram_peeks"].contains("overlay_80165000") && r["ram_peeks"].contains("scratchpad"));

    const uint32_t not_a_call = 0x24020001u;  // addiu v0, zero, 1
    // Only the instruction in RAM changes, while the return address stays the same. The target
    // must go back to zero with a length of 0, so the one found by the previous dump may not
    // linger.
    std::memcpy(&ram[0x20000], &not_a_call, 4);
    psx_crash_trace_dump("cpu");
    r = report(tree);
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["addr"], "0x00000000");
    EXPECT_EQ(r["ram_peeks"]["jal_target"]["len"], 0);

    // s0 in RAM shows 16 bytes before it; a return address below 32 peeks from itself.
    cpu.gpr[16] = 0x80030012u;
    // 0x80030012 - 16 is 0x80030002, which is rounded down to the word at 0x80030000. The mark
    // therefore goes to offset 0x30000.
    ram[0x30000] = 0xEF;
    cpu.gpr[31] = 0x1Eu;
    // Taking 32 from 0x1E would go below zero, so the peek starts from the address itself, rounded
    // down to the word at 0x1C.
    ram[0x1C] = 0x9A;
    psx_crash_trace_dump("cpu");
    r = report(tree);
    EXPECT_EQ(r["ram_peeks"]["s0"]["addr"], "0x80030000");
    EXPECT_EQ(r["ram_peeks"]["s0"]["len"], 48);
    EXPECT_EQ(r["ram_peeks"]["s0"]["hex"].get<std::string>().substr(0, 2), "ef");
    EXPECT_EQ(r["ram_peeks"]["ra"]["addr"], "0x0000001C");
    EXPECT_EQ(r["ram_peeks"]["ra"]["hex"].get<std::string>().substr(0, 2), "9a");
    // The shared pointers are put back before the local buffer is destroyed, since a later report
    // in this process would otherwise read freed memory.
    debug_cpu_ptr = saved_cpu;
    g_psx_ram = saved_ram;
    g_psx_ram_size = saved_size;
    std::filesystem::current_path(old);
}

// The report's peeks show a range only when all of it lies in RAM below the
// 8 MiB mirror window or in the scratchpad; the scratchpad section shows all
// of it. The call before the return address is followed from its word in RAM.
TEST(CrashTrace, PeeksShowWholeRangesOfRamOrTheScratchpadOnly)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    std::vector<uint8_t> ram(0x200000, 0);
    uint8_t* const saved_ram = g_psx_ram;
    const uint32_t saved_size = g_psx_ram_size;
    g_psx_ram = ram.data();
    g_psx_ram_size = uint32_t(ram.size());
    // jal 0x100 in the first word, j 0x12340 at 0x10, jal 0x300 in the last; marks where the peeks start.
    const uint32_t calls[3] = {3u << 26 | 0x100u >> 2, 2u << 26 | 0x12340u >> 2, 3u << 26 | 0x300u >> 2};
    // The words are copied in the host's byte order, which is low byte first here: the report
    // shows the first one as "40", the low byte of 0x0C000040.
    std::memcpy(&ram[0], &calls[0], 4);
    std::memcpy(&ram[0x10], &calls[1], 4);
    std::memcpy(&ram[ram.size() - 4], &calls[2], 4);
    // Offset 0x1FFFD0 is the last start from which a 48-byte peek fits, because 0x1FFFD0 + 0x30 =
    // 0x200000, the end of RAM. The case four bytes further on must show nothing.
    ram[0x1FFFD0] = 0x5A;
    uint8_t* const pad = memory_get_scratchpad_ptr();
    uint8_t saved_pad[1024];
    std::memcpy(saved_pad, pad, sizeof saved_pad);
    pad[0] = 0xC0;
    // This is the matching edge of the scratchpad: 0x3D0 + 0x30 = 0x400, its full 1024 bytes. A
    // start at 0x3D4 no longer fits.
    pad[0x3D0] = 0xC3;
    static CPUState cpu{};
    CPUState* const saved_cpu = debug_cpu_ptr;
    debug_cpu_ptr = &cpu;
    using Case = PeekCase;
    const char* const z = "0x00000000";
    // The crash report does not shorten a peek as the freeze dump does; a range shows whole or not
    // at all. For s0 = 0x1F8003E4 the start is 0x1F8003D4, four bytes too late, so the length is 0
    // and not 44. For ra = 0x18 the word at 0x10 is a j, which is followed just like a jal, to
    // 0x00012340.
    for (const Case& c : {Case{0, 0x80800010u, "0x80800000", 0, "", z, z, 0},
                          Case{0, 0x801FFFE0u, "0x801FFFD0", 48, "5a", z, z, 0},
                          Case{0, 0x801FFFE4u, "0x801FFFD4", 0, "", z, z, 0},
                          Case{0, 0x9F000010u, "0x9F000000", 0, "", z, z, 0},
                          Case{0, 0x1F800010u, "0x1F800000", 48, "c0", z, z, 0},
                          Case{0, 0x1F8003E0u, "0x1F8003D0", 48, "c3", z, z, 0},
                          Case{0, 0x1F8003E4u, "0x1F8003D4", 0, "", z, z, 0},
                          Case{0x20, 0x10, z, 48, "40", z, z, 0},
                          Case{8, 0, z, 48, "40", "0x00000008", "0x00000100", 64},
                          Case{0x18, 0, z, 48, "40", "0x00000018", "0x00012340", 64},
                          Case{0x80200004u, 0, z, 48, "40", "0x801FFFE4", "0x80000300", 64},
                          Case{0x9F000008u, 0, z, 48, "40", "0x9EFFFFE8", z, 0}}) {
        // Only these two registers differ between the cases. RAM and the scratchpad keep their
        // marks, so one setup serves the whole table.
        cpu.gpr[16] = c.s0;
        cpu.gpr[31] = c.ra;
        psx_crash_trace_dump("peeks");
        const nlohmann::json r = report(tree);
        ASSERT_FALSE(r.is_discarded());
        const nlohmann::json& p = r["ram_peeks"];
        const std::string hex = p["s0"]["hex"].get<std::string>();
        EXPECT_EQ(p["s0"]["addr"], c.s0_addr);
        EXPECT_EQ(p["s0"]["len"], c.s0_len) << c.s0_addr;
        EXPECT_EQ(hex.size(), size_t(2 * c.s0_len)) << c.s0_addr;
        // Only as many digits as the case lists are compared. An empty text therefore matches
        // anything, and such cases rest on the address and length checks.
        EXPECT_EQ(hex.substr(0, std::strlen(c.s0_hex)), c.s0_hex) << c.s0_addr;
        EXPECT_EQ(p["ra"]["addr"], c.ra_addr);
        EXPECT_EQ(p["jal_target"]["addr"], c.jal_addr) << c.ra_addr;
        EXPECT_EQ(p["jal_target"]["len"], c.jal_len) << c.ra_addr;
        const std::string scratch = p["scratchpad"]["hex"].get<std::string>();
        // This peek does not depend on the registers. Offset 0x165000 lies inside the 2 MiB
        // buffer, so its 64 bytes show in every case, as do the 1024 bytes of the scratchpad with
        // their two digits each.
        EXPECT_EQ(p["overlay_80165000"]["len"], 64);
        EXPECT_EQ(p["scratchpad"]["len"], 1024);
        EXPECT_EQ(scratch.size(), 2048u);
        EXPECT_EQ(scratch.substr(0, 2), "c0");
    }
    std::memcpy(pad, saved_pad, sizeof saved_pad);
    // As with the RAM pointer below, this has to happen before the test ends, so that later
    // reports do not show this test's CPU.
    debug_cpu_ptr = saved_cpu;
    g_psx_ram = saved_ram;
    g_psx_ram_size = saved_size;
    std::filesystem::current_path(old);
}

// The settings note and the low RAM kept at game entry read back as given:
// sixteen bytes in groups of four, and the notice only when boot keys were dropped.
TEST(CrashTrace, ReportShowsTheSettingsNoteAndTheLowRamAtEntry)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // This test writes into the machine's real RAM, so the sixteen bytes it changes are saved
    // first and restored at the end.
    uint8_t* const ram = memory_get_ram_ptr();
    uint8_t saved[16];
    std::memcpy(saved, ram, 16);
    for (int i = 0; i < 16; ++i) ram[i] = uint8_t(0xA0 + i);
    // Has to come after the pattern is in place, because this call is what takes note of the low
    // RAM; the dumps in the loop show what it found.
    memory_note_game_entry();
    // The case with dropped keys runs first, so the second pass also proves that its notice goes
    // away again when the next note reports none.
    for (const int dropped : {1, 0}) {
        psx_crash_trace_note_settings(1, 2, dropped);
        psx_crash_trace_dump("notes");
        const nlohmann::json r = report(tree);
        ASSERT_FALSE(r.is_discarded());
        EXPECT_EQ(r["settings"]["file_format"], 1);
        EXPECT_EQ(r["settings"]["current_format"], 2);
        EXPECT_EQ(r["settings"]["boot_keys_ignored"], dropped);
        // The two sides are compared as truth values: with 1 the notice must begin with this text,
        // and with 0 it must not. Only the beginning is checked, so the rest of the sentence can
        // change.
        EXPECT_EQ(r["settings"]["notice"].get<std::string>().rfind("settings.toml has fast_boot", 0) == 0, dropped == 1);
        EXPECT_EQ(r["low_ram_at_entry"], "a0a1a2a3 a4a5a6a7 a8a9aaab acadaeaf");
    }
    // Puts back the all-zero settings that a process shows before anything was noted, which is
    // what the first test of this file expects.
    psx_crash_trace_note_settings(0, 0, 0);
    std::memcpy(ram, saved, 16);
    std::filesystem::current_path(old);
}

// The calendar across month, leap-day, century, year and 400-year era ends.
TEST(CrashTrace, TimestampsAreTheUtcCalendar)
{
    // Several cases come in pairs one second apart, so an error at the boundary itself shows.
    // 951868799 is the last second of 29 February 2000, a leap day because 2000 divides by 400,
    // and 951868800 is 1 March. In 2100, which is not a leap year, 28 February is followed
    // directly by 1 March.
    struct Case {
        long long seconds;
        const char* text;
    };
    for (const Case& c : {Case{0, "1970-01-01T00:00:00Z"}, Case{951782400, "2000-02-29T00:00:00Z"},
                          Case{951868799, "2000-02-29T23:59:59Z"}, Case{951868800, "2000-03-01T00:00:00Z"},
                          Case{1709251199, "2024-02-29T23:59:59Z"},
                          Case{1735689599, "2024-12-31T23:59:59Z"}, Case{1735689600, "2025-01-01T00:00:00Z"},
                          Case{1740787200, "2025-03-01T00:00:00Z"}, Case{1798160461, "2026-12-25T01:01:01Z"},
                          Case{4107542399, "2100-02-28T23:59:59Z"}, Case{4107542400, "2100-03-01T00:00:00Z"},
                          Case{253402300799, "9999-12-31T23:59:59Z"}}) {
        char text[48];
        psx_crash_trace_utc_stamp(c.seconds, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
    // Every day from 1970 to 2110, each at another time of day, as the C library's UTC calendar has it.
    for (long long day = 0; day < 51500; ++day) {
        // The time of day moves on by 3607 seconds, one hour and seven seconds, each day and wraps
        // at 86400. Day 1 is 86400 + 3607 = 90007, or 1970-01-02T01:00:07Z. Since 3607 and 86400
        // share no factor, no time of day comes up twice within these 51500 days.
        const long long seconds = day * 86400 + day * 3607 % 86400;
        char text[48], want[48];
        psx_crash_trace_utc_stamp(seconds, text, sizeof text);
        const std::time_t at = std::time_t(seconds);
        std::tm tm{};
        gmtime_r(&at, &tm);
        std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
        // An ASSERT stops at the first wrong day. A calendar that slips once would otherwise
        // report a failure for each of the thousands of days after it.
        ASSERT_STREQ(text, want) << seconds;
    }
}

// Each counter of the report comes from its owner into its own field: every
// source below is given a value of its own, so one shown in another's place
// shows.
TEST(CrashTrace, ReportCarriesEachOwnersCounters)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // The frame counter is saved because it is shared by the process. The same value, 1234, must
    // show both as the report's frame and in the unknown-dispatch entries.
    const uint64_t saved_frame = s_frame_count;
    s_frame_count = 1234;
    g_psx_dispatch_depth = 3;
    g_debug_current_func_addr = 0x80011110;
    g_debug_last_store_pc = 0x80022220;
    g_dirty_ram_unsupported_midblock = 9;
    // The values are, in order, the block's entry, ra and sp at entry, the instructions run into
    // the block, the stopping pc, the instruction word and the reason. They agree with each other:
    // 17 instructions of 4 bytes after 0x80030000 is 0x80030044. The quotes in the reason check
    // that this field is escaped too.
    g_dirty_ram_last_unsupported = DirtyUnsupportedStop{0x80030000, 0x80030100, 0x801FFE00, 17, 0x80030044,
                                                        0x4A000000, "cop2 \"x\""};
    // The order is switches, same thread, not taken, first epc, first target and first frame. The
    // report lists the frame before the target, so the two must not be matched by position.
    g_changethread_handler_stats = {1, 2, 3, 0x80012340, 0x80034560, 77};
    // The report shows this counter under another name, read_starts.
    cdrom::counters.stream_starts = 41;
    cdrom::counters.silent_reads = 42;
    cdrom::counters.silent_run_max = 43;
    auto& loader = overlay::detail::g;
    const OverlayLoaderStats saved_stats = loader->stats;
    const uint64_t saved_kernel = loader->disp_native_kernel;
    // Starts from all zeros so that the sums below come only from the values set here. The native
    // kernel counter lives outside the stats and is saved separately.
    loader->stats = OverlayLoaderStats{};
    // Of the 50 native dispatches, 20 are in the kernel, which leaves 30 for the overlays. The
    // interpreted ones are summed from the miss table: 7 + 3 = 10, where the 3 in miss[1][1] are
    // the kernel's and the 7 in miss[0][0] the overlays'.
    loader->stats.disp_native = 50;
    loader->disp_native_kernel = 20;
    loader->stats.miss[0][0] = 7;
    loader->stats.miss[1][1] = 3;
    loader->stats.invalidations = 4;
    loader->stats.revalidations = 5;
    loader->stats.stale_blocked = 6;
    loader->stats.valid_count = 12;
    // make_tuple copies the values, so the assignments below do not touch the saved set. The
    // std::tie at the end must list the same fields in the same order, or they would be restored
    // into each other.
    const auto saved_loader = std::make_tuple(loader->active, loader->nchecked, loader->last_crc, loader->last_file_found,
                                              loader->native_inprogress, loader->load_freeze, loader->cand_n,
                                              loader->nloaded_paths);
    loader->active = true;
    loader->nchecked = 13;
    loader->last_crc = 0x00C0FFEE;
    loader->last_file_found = 1;
    loader->native_inprogress = 0x80070000;
    loader->load_freeze = 1;
    loader->cand_n = 14;
    loader->nloaded_paths = 15;
    // The unknown-dispatch record cannot be reset and may hold entries from earlier tests, so its
    // total and sequence numbers are checked relative to this starting point.
    const uint64_t unknown_before = crash_trace_unknown_seq_get();
    // The report keeps the last 50 of these 55, so its first entry has sequence number start + 5
    // and its last start + 54. For i = 54 the address is 0x80040000 + 216 = 0x800400D8, a0 is 0x36
    // and a1 is 108, or 0x6C.
    for (uint32_t i = 0; i < 55; ++i) psx_unknown_dispatch_record(0x80040000 + 4 * i, 0x40000 + 4 * i, 0x80010008, i, 2 * i);
    psx_segment_miss_reset();
    // Two equal misses and a different one: the equal pair shares a row with count 2, so the
    // summary has a total of 3 but only 2 unique rows, and the pair comes first.
    psx_segment_miss_record_kind(0x80050000, 0x80050100, 0, 0, 0, 0);
    psx_segment_miss_record_kind(0x80050000, 0x80050100, 0, 0, 0, 0);
    psx_segment_miss_record_kind(0x80060000, 0x80060100, 0, 0, 0, 0);

    // The clock is read on both sides of the dump because the second may turn over while the
    // report is written. The timestamp may match either reading.
    const long long before = static_cast<long long>(std::time(nullptr));
    psx_crash_trace_dump("counters");
    const long long after = static_cast<long long>(std::time(nullptr));
    const nlohmann::json r = report(tree);
    ASSERT_FALSE(r.is_discarded()) << TempTree::read(tree.path("psx_last_run_report.json"));
    const auto stamp = [](long long t) {
        const std::time_t at = std::time_t(t);
        std::tm tm{};
        gmtime_r(&at, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return std::string(text);
    };
    EXPECT_TRUE(r["timestamp"] == stamp(before) || r["timestamp"] == stamp(after)) << r["timestamp"];
    EXPECT_EQ(r["frame"], 1234);
    EXPECT_EQ(r["dispatch_depth"], 3);
    EXPECT_EQ(r["last_func_addr"], "0x80011110");
    EXPECT_EQ(r["last_store_pc"], "0x80022220");
    EXPECT_EQ(r["interp_unsupported"], nlohmann::json::parse(R"({"midblock_count": 9, "pc": "0x80030044",
        "insn": "0x4A000000", "reason": "cop2 \"x\"", "block_entry": "0x80030000", "entry_ra": "0x80030100",
        "entry_sp": "0x801FFE00", "insns_into_block": 17})"));
    EXPECT_EQ(r["changethread_in_handler"], nlohmann::json::parse(R"({"switches": 1, "same_thread": 2,
        "not_taken": 3, "first_epc": "0x80012340", "first_frame": 77, "first_target": "0x80034560"})"));
    EXPECT_EQ(r["cdrom"], nlohmann::json::parse(R"({"read_starts": 41, "silent_reads": 42, "silent_run_max": 43})"));
    const nlohmann::json& ol = r["overlay_loader"];
    EXPECT_EQ(ol["invalidations"], 4);
    EXPECT_EQ(ol["revalidations"], 5);
    EXPECT_EQ(ol["stale_blocked"], 6);
    EXPECT_EQ(ol["disp_native"], 50);
    EXPECT_EQ(ol["disp_interp"], 10);
    EXPECT_EQ(ol["disp_native_kernel"], 20);
    EXPECT_EQ(ol["disp_interp_kernel"], 3);
    EXPECT_EQ(ol["disp_native_overlay"], 30);
    EXPECT_EQ(ol["disp_interp_overlay"], 7);
    EXPECT_EQ(ol["resimulating"], 0);
    EXPECT_EQ(ol["inprogress"], "0x80070000");
    EXPECT_EQ(ol["load_freeze"], 1);
    EXPECT_EQ(ol["loads_allowed"], 0) << "a frozen loader loads nothing";
    EXPECT_EQ(ol["active"], 1);
    EXPECT_EQ(ol["valid_count"], 12);
    EXPECT_EQ(ol["registered"], 14);
    EXPECT_EQ(ol["regions_checked"], 13);
    EXPECT_EQ(ol["last_crc"], "0x00C0FFEE");
    EXPECT_EQ(ol["last_file_found"], 1);
    EXPECT_EQ(ol["loads"], 15);
    // The interpreted dispatches made before game entry depend on what ran earlier in the process,
    // so the value is read and not fixed. The rest must stop at zero: with 4 it is 10 - 4 = 6, and
    // with 12 it is 0, where a plain unsigned subtraction would wrap to a huge number.
    const uint64_t preload = ol["disp_interp_preload"].get<uint64_t>();
    EXPECT_EQ(ol["disp_interp_after_game_entry"], preload < 10 ? 10 - preload : 0);
    const nlohmann::json& tail = r["unknown_dispatch_tail"];
    EXPECT_EQ(tail["total"], unknown_before + 55);
    ASSERT_EQ(tail["count"], 50);
    ASSERT_EQ(tail["entries"].size(), 50u);
    EXPECT_EQ(tail["entries"][0]["seq"], unknown_before + 5);
    // The expected entry is parsed and compared as a whole, so a missing or an extra field fails
    // as well as a wrong value.
    EXPECT_EQ(tail["entries"][49], nlohmann::json::parse("{\"seq\": " + std::to_string(unknown_before + 54) +
        R"(, "addr": "0x800400D8", "phys": "0x000400D8", "ra": "0x80010008", "a0": "0x00000036", "a1": "0x0000006C",
        "frame": 1234})"));
    const nlohmann::json& misses = r["segment_misses"];
    EXPECT_EQ(misses["total"], 3);
    EXPECT_EQ(misses["unique"], 2);
    ASSERT_EQ(misses["top"].size(), 2u);
    EXPECT_EQ(misses["top"][0]["pc"], "0x80050000");
    EXPECT_EQ(misses["top"][0]["home"], "0x80050100");
    EXPECT_EQ(misses["top"][0]["count"], 2);
    EXPECT_EQ(misses["top"][1]["pc"], "0x80060000");
    EXPECT_EQ(r["dispatch_tail"], nlohmann::json::parse(R"({"total": 0, "count": 0, "addrs": []})"));
    // Only the presence of this part is checked, because its contents depend on what the process
    // interpreted before.
    EXPECT_TRUE(r["interp_detail"].contains("per_address")) << r["interp_detail"].dump().substr(0, 200);
    EXPECT_TRUE(r["overlay_capture_queue"].is_object());
    // Every dispatch in the kernel window: none left for the overlays.
    loader->stats.disp_native = 20;
    // With this 0 the kernel's 3 are the only misses left, and the 20 native dispatches equal the
    // native kernel count. Both overlay figures must then come out as exactly 0.
    loader->stats.miss[0][0] = 0;
    psx_crash_trace_dump("kernel only");
    const nlohmann::json kernel_only = report(tree)["overlay_loader"];
    EXPECT_EQ(kernel_only["disp_native_overlay"], 0);
    EXPECT_EQ(kernel_only["disp_interp"], 3);
    EXPECT_EQ(kernel_only["disp_interp_overlay"], 0);

    psx_segment_miss_reset();
    loader->stats = saved_stats;
    // Writes the saved values back through references, in the order in which they were copied. The
    // stats are restored as a whole just before, and the native kernel counter just after.
    std::tie(loader->active, loader->nchecked, loader->last_crc, loader->last_file_found, loader->native_inprogress,
             loader->load_freeze, loader->cand_n, loader->nloaded_paths) = saved_loader;
    loader->disp_native_kernel = saved_kernel;
    cdrom::counters = cdrom::Counters{};
    g_changethread_handler_stats = {};
    g_dirty_ram_last_unsupported = DirtyUnsupportedStop{};
    g_dirty_ram_unsupported_midblock = 0;
    g_psx_dispatch_depth = 0;
    s_frame_count = saved_frame;
    std::filesystem::current_path(old);
}

// A short unknown-dispatch record shows whole, oldest first; the segment-miss
// summary shows the 50 most counted of more distinct PCs. The unknown-dispatch
// record has no reset, so this runs in a fresh process.
TEST(CrashTrace, ShortTailsShowWholeAndTheMissSummaryStopsAtFifty)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // The most missed PC is i = 59, at 0x80050000 + 236 = 0x800500EC with 60 misses. The fiftieth
    // row is i = 10, at 0x80050028, and the ten PCs below it are left out although unique still
    // counts 60. Exit code 2 means the record was not empty at the start, 3 an unreadable report,
    // 4 a wrong tail and 5 a wrong summary.
    EXPECT_EXIT(
        {
            if (crash_trace_unknown_seq_get() != 0) std::_Exit(2);
            for (uint32_t i = 0; i < 3; ++i) psx_unknown_dispatch_record(0x80040000 + 4 * i, 0x40000 + 4 * i, 0, 0, 0);
            psx_segment_miss_reset();
            // 60 distinct PCs, the one at i missed i + 1 times: the top 50 are the last 50, most counted first.
            for (uint32_t i = 0; i < 60; ++i)
                for (uint32_t n = 0; n <= i; ++n) psx_segment_miss_record(0x80050000 + 4 * i, 0x50000 + 4 * i, 0, 0, 0);
            psx_crash_trace_dump("tails");
            const nlohmann::json r =
                nlohmann::json::parse(TempTree::read("psx_last_run_report.json"), nullptr, false);
            if (r.is_discarded()) std::_Exit(3);
            const nlohmann::json& tail = r["unknown_dispatch_tail"];
            if (tail["total"] != 3 || tail["count"] != 3 || tail["entries"].size() != 3 ||
                tail["entries"][0]["seq"] != 0 || tail["entries"][2]["addr"] != "0x80040008") {
                // The section is printed before leaving because the exit code tells only which
                // check failed, not the values that it saw.
                std::fprintf(stderr, "unknown tail: %s\n", tail.dump().c_str());
                std::_Exit(4);
            }
            const nlohmann::json& misses = r["segment_misses"];
            if (misses["unique"] != 60 || misses["top"].size() != 50 || misses["top"][0]["pc"] != "0x800500EC" ||
                misses["top"][0]["count"] != 60 || misses["top"][49]["pc"] != "0x80050028") {
                std::fprintf(stderr, "segment misses: %s\n", misses.dump().c_str());
                std::_Exit(5);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::filesystem::current_path(old);
}

// A fatal halt without a reason, or with an empty one, is named "(fatal)". The
// first halt's reason is kept for the process, so each case runs in a fresh one.
TEST(CrashTrace, AFatalHaltWithoutAReasonIsNamedFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast gives both entries the same type; a bare nullptr beside a string literal would
    // leave the list's element type undecided.
    for (const char* reason : {static_cast<const char*>(nullptr), ""}) {
        TempTree tree;
        const std::filesystem::path old = std::filesystem::current_path();
        std::filesystem::current_path(tree.root());
        // Both places are checked: the reason kept in memory, where a failure ends with code 2,
        // and the one in the written report, where it ends with code 3. A null reason must not
        // come back as null, since null is what the getter returns before any halt.
        EXPECT_EXIT(
            {
                psx_crash_trace_note_fatal(reason);
                const char* kept = psx_crash_trace_fatal_reason();
                if (!kept || std::strcmp(kept, "(fatal)") != 0) std::_Exit(2);
                const nlohmann::json r =
                    nlohmann::json::parse(TempTree::read("psx_last_run_report.json"), nullptr, false);
                std::_Exit(!r.is_discarded() && r["reason"] == "(fatal)" ? 0 : 3);
            },
            testing::ExitedWithCode(0), "")
            << (reason ? "empty" : "null");
        std::filesystem::current_path(old);
    }
}

// Installing the handlers wires the machine core's diagnostic hooks to their
// recorders: a publish, an unknown dispatch, a fail-fast dump and the fold at
// game entry reach diagnostics. Installed once per process, so in a fresh one.
TEST(CrashTrace, InstallingTheHandlersWiresTheCoresHooks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    // The hooks are called through the service table, as the machine core would reach them, and
    // each must move its recorder. Code 2 means the game-entry hook was not replaced, 3 that the
    // publish was not recorded with its value 7, 4 that the unknown dispatch was not counted and 5
    // that no report named "hooked" appeared. The game-entry hook is compared but not called.
    EXPECT_EXIT(
        {
            const PsxDiagServices before = g_diag_services;
            psx_crash_trace_install_handlers();
            if (g_diag_services.psx_interp_preload_close == before.psx_interp_preload_close) std::_Exit(2);
            const uint64_t published = psx_publish_seq();
            g_diag_services.psx_publish_note(10, 0x80010000u, 7);
            PublishRecord p{};
            if (psx_publish_seq() != published + 1 || !psx_publish_last_for(0x80010000u, &p) || p.value != 7)
                std::_Exit(3);
            const uint64_t unknown = crash_trace_unknown_seq_get();
            g_diag_services.psx_unknown_dispatch_record(0x80040000u, 0x40000u, 0, 0, 0);
            if (crash_trace_unknown_seq_get() != unknown + 1) std::_Exit(4);
            g_diag_services.psx_crash_trace_dump("hooked");
            const nlohmann::json r =
                nlohmann::json::parse(TempTree::read("psx_last_run_report.json"), nullptr, false);
            if (r.is_discarded() || r["reason"] != "hooked") std::_Exit(5);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::filesystem::current_path(old);
}

// An abort leaves its report, with the signal as the reason, and the freeze
// dump, then the process dies of the signal itself.
TEST(CrashTrace, AnAbortLeavesItsReportAndDiesOfTheSignal)
{
    TempTree tree;
    // A plain fork is used because the process has to die of the signal itself. The handlers are
    // installed in the child only, so the test program keeps its own.
    const pid_t child = fork();
    if (child == 0) {
        // Leaving with _exit skips the exit handlers and buffered output inherited from the test
        // program. A normal exit of this kind also fails the WIFSIGNALED check below, so a failed
        // chdir cannot pass for a crash.
        if (chdir(tree.root().c_str()) != 0) _exit(3);
        psx_crash_trace_install_handlers();
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The handler must not end the process by a normal exit after writing its files. A parent
    // process or a shell would then see an ordinary exit code and not the abort.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const nlohmann::json r = report(tree);
    ASSERT_FALSE(r.is_discarded()) << TempTree::read(tree.path("psx_last_run_report.json"));
    // The reason is built from the signal's number, and SIGABRT is 6.
    EXPECT_EQ(r["reason"], "signal_6");
    bool dumped = false;
    // The dump's name contains a time, so it is searched for by its prefix. The |= keeps a match
    // found earlier when later entries do not match.
    for (const auto& entry : std::filesystem::directory_iterator(tree.root()))
        dumped |= entry.path().filename().string().rfind("psx_freeze_dump_", 0) == 0;
    EXPECT_TRUE(dumped);
}

// Symbolic links wait at two names that the crash code writes: the report's temporary file and the
// crash text. Both point at a file in a second folder, whose content must be the same after the
// signal handler has run and again after a direct write.
TEST(CrashTrace, ALinkPlantedAtTheTemporaryIsNeverWrittenThrough)
{
    TempTree tree, home;
    const std::filesystem::path victim = home.write("victim", "keep me");
    // The report is first written under this temporary name, so the link is in the way before the
    // report's own name is touched.
    std::filesystem::create_symlink(victim, tree.path("psx_last_run_report.json.crash-tmp"));
    std::filesystem::create_symlink(victim, tree.path("psx_crash.txt"));
    // A real crash: the signal handler writes the report.
    const pid_t child = fork();
    // Code 3 stands for a failed chdir and code 4 for a raise that returned. In either case the
    // crash path did not do its work, and the parent rejects both codes.
    if (child == 0) {
        if (chdir(tree.root().c_str()) != 0) _exit(3);
        psx_crash_trace_install_handlers();
        raise(SIGSEGV);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4));
    EXPECT_EQ(TempTree::read(victim), "keep me");
    EXPECT_FALSE(report(tree).is_discarded()) << TempTree::read(tree.path("psx_last_run_report.json"));
    // symlink_status looks at the link itself, while a plain exists() would follow it and find the
    // victim. The name must be gone altogether: neither the link nor a leftover temporary may
    // remain.
    const auto leftover = std::filesystem::symlink_status(tree.path("psx_last_run_report.json.crash-tmp"));
    EXPECT_FALSE(std::filesystem::exists(leftover));

    const std::filesystem::path old = std::filesystem::current_path();
    // The write below uses a relative name, and the child's chdir did not move this process, so
    // the parent has to enter the folder itself.
    std::filesystem::current_path(tree.root());
    const std::string text = "halt\n";
    EXPECT_TRUE(psx::crash_write_file("psx_crash.txt", text.data(), text.size()));
    std::filesystem::current_path(old);
    EXPECT_EQ(TempTree::read(victim), "keep me");
    // The link has to be replaced by a regular file. Checking the content alone would not be
    // enough, because reading through a link that was still there would show the same text.
    EXPECT_FALSE(std::filesystem::is_symlink(tree.path("psx_crash.txt")));
    EXPECT_EQ(TempTree::read(tree.path("psx_crash.txt")), "halt\n");
}

}  // namespace
