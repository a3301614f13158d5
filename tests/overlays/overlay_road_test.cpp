// End to end on real code: a game loads a routine from a file on its disc by
// CD-ROM DMA after it has started and calls it; the routine is captured from
// RAM, compiled by the toolkit's compile tool run by the autocompiler, picked
// up by the loader's rescan, and then runs natively with the same results.
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/machine/machine.h"
#include "runtime/native/fntrace.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "setup/overlay_loader/overlay_loader.h"
#include "tests/core_interp/guest_machine.h"
#include "tests/overlays/overlay_fixture.h"
#include "toolkit/runtime/lumivane_native.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t ROUTINE = 0x80100000;

std::string run_tool(const std::string& cmd)
{
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

class OverlayRoad : public guest_test::GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        lv_watch_init();
        overlay_loader_reset_for_tests();
        overlay_capture_reset_for_tests();
        autocompile_reset_for_tests();
        overlay_loader_install_services();
        PsxSetupServices s = g_setup_services;
        s.overlay_capture_before_dma = overlay_capture_before_dma;
        s.overlay_capture_on_dma = overlay_capture_on_dma;
        setup_services_install(&s);
        saved_started_ = fntrace_restore_game_started(0);
    }
    void TearDown() override
    {
        autocompile_shutdown();
        autocompile_reset_for_tests();
        overlay_capture_reset_for_tests();
        overlay_loader_reset_for_tests();
        fntrace_restore_game_started(saved_started_);
        GuestMachine::TearDown();
    }
    int32_t saved_started_ = 0;
};

// The "add one" routine at ROUTINE and a library numbered number for it whose
// native function wrongly adds two; returns the library's path.
fs::path adds_two_library(const fs::path& cache, int number)
{
    using overlay_test::kAddOneWords;
    for (int i = 0; i < 3; ++i) psx_write_word(ROUTINE + 4 * uint32_t(i), kAddOneWords[i]);
    char tag[1024];
    overlay_cache_tag_dir(cache.c_str(), "TEST", "gcc", 0x1234, tag, sizeof tag);
    char man[96], name[32];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", overlay_test::ram_crc(0x100000, 12));
    std::snprintf(name, sizeof name, "80100000_%08X.so", number);
    const fs::path lib = fs::path(tag) / name;
    overlay_test::write_text(fs::path(lib).replace_extension(".ranges"), man);
    overlay_test::build_library(lib, overlay_test::library_head() +
                                         "void func_80100000(CPUState* c) { c->gpr[2] = c->gpr[4] + 2; c->pc = c->gpr[31]; }\n");
    return lib;
}

}  // namespace

TEST_F(OverlayRoad, CapturedRoutineRunsNativelyWithTheSameResults)
{
    const fs::path work = dir_ / "game";
    fs::create_directories(work);
    const fs::path toml = work / "game.toml";
    std::ofstream(toml) << "[game]\nid = \"OVLTEST\"\nname = \"Overlay road\"\nexe = \"OVERLAY.EXE\"\n"
                            "load_address = \"80010000\"\ntext_size = \"10000\"\n[recompiler]\nseeds = \"seeds.txt\"\n";
    const std::string toolchain = std::string(BUILD_DIR) + "/overlay_toolchain";
    const std::string hash_text = run_tool("'" + toolchain + "/lumivane-config-hash' '" + toml.string() + "'");
    ASSERT_FALSE(hash_text.empty()) << "the toolchain's configuration hash";
    const uint32_t config_hash = uint32_t(std::strtoul(hash_text.c_str(), nullptr, 16));
    const fs::path cache = work / "cache", store = work / "overlay_captures.json";

    machine_devices_init((std::string(GUEST_DIR) + "/overlay_disc.iso").c_str());
    ASSERT_EQ(cdrom_has_disc(), 1);
    ASSERT_EQ(overlay_capture_set_path(store.c_str()), 1);
    overlay_capture_set_enabled(1);
    overlay_loader_init(cache.c_str(), "OVLTEST", config_hash);

    const guest_test::GuestElf& game = load("overlay_game");
    guest_test::GuestElf routine;
    ASSERT_TRUE(routine.load(std::string(GUEST_DIR) + "/overlay_routine.elf"));
    ASSERT_EQ(routine.sym("overlay_mix"), ROUTINE);

    fntrace_restore_game_started(1);  // the game has reached its entry
    ASSERT_GT(call(game.sym("load_routine"), 0, 0, 0, 20000000), 0u);
    ASSERT_EQ(overlay_capture_active(), 1) << "the first CD-ROM load after the game started";

    // Interpreted: the game calls the routine, and its caller enters it once.
    const uint32_t interpreted = call(game.sym("run_routine"), 200);
    const uint32_t direct = call(ROUTINE, 7, 11);
    OverlayLoaderStats before;
    overlay_loader_get_stats(&before);
    EXPECT_EQ(before.native_calls, 0u);

    // In the product the game's main program is native code, so only the
    // overlay is entered as interpreted code: the evidence of the program's
    // own entries (made here by the test's calls) is not the overlay's.
    dirty_ram_dispatch_evidence_clear(0x10000 >> 7, (0x100000 - 0x10000) >> 7);
    ASSERT_NE(overlay_capture_write_json(), 0u);
    const std::string command =
        overlay_shell_quote(toolchain + "/python/bin/python3") + " " +
        overlay_shell_quote(toolchain + "/compile_overlays.py") + " --captures " + overlay_shell_quote(store.string()) +
        " --game-toml " + overlay_shell_quote(toml.string()) + " --recompiler " +
        overlay_shell_quote(toolchain + "/lumivane-game") + " --runtime-include " +
        overlay_shell_quote(toolchain + "/include") + " --project-root " + overlay_shell_quote(toolchain) +
        " --out-dir " + overlay_shell_quote(cache.string()) + " --compiler gcc";
    autocompile_set_cache_paths(cache.c_str(), store.c_str());
    autocompile_configure(command.c_str(), work.c_str());
    ASSERT_EQ(autocompile_request(), 1);
    // The compiler runs at low priority: on a busy machine it may take a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (autocompile_busy() && std::chrono::steady_clock::now() < deadline) {
        autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    AutocompileRunStats run;
    autocompile_get_stats(&run);
    char status[4096];
    autocompile_status_json(status, sizeof status);
    ASSERT_EQ(run.last_exit, 0) << status;
    ASSERT_EQ(run.fails, 0u) << status;
    ASSERT_GE(run.shard_ok, 1u) << status;
    EXPECT_EQ(run.rescans, 1u);
    EXPECT_GE(overlay_loader_cache_count(), 1);

    // Native now: the same results, through the interpreter's call path and the dispatch.
    EXPECT_EQ(call(game.sym("run_routine"), 200), interpreted);
    EXPECT_EQ(call(ROUTINE, 7, 11), direct);
    OverlayLoaderStats after;
    overlay_loader_get_stats(&after);
    EXPECT_GE(after.native_calls, 201u) << overlay_loader_last_msg();
    EXPECT_EQ(overlay_loader_is_candidate(ROUTINE), 1);
}

TEST_F(OverlayRoad, ShadowComparisonKeepsTheInterpreterResultAndRecordsADivergence)
{
    // The routine in RAM adds one; the library's native function wrongly adds two.
    const fs::path cache = dir_ / "cache";
    adds_two_library(cache, 1);
    overlay_loader_init(cache.c_str(), "TEST", 0x1234);
    overlay_loader_set_diff_mode(1);

    EXPECT_EQ(call(ROUTINE, 41), 42u) << "the interpreter's result stands";
    uint64_t calls = 0, divergences = 0;
    uint32_t captured = 0;
    overlay_loader_get_shadow_summary(&calls, &divergences, &captured);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(divergences, 1u);
    EXPECT_EQ(captured, 0x00100000u);

    std::string buf(1 << 16, '\0');
    overlay_loader_dump_shadow(buf.data(), buf.size());
    const nlohmann::json shadow = nlohmann::json::parse(buf.c_str());
    ASSERT_EQ(shadow["records"].size(), 1u) << buf.c_str();
    EXPECT_EQ(shadow["records"][0]["kind"], 2) << "a general register differs first";
    EXPECT_EQ(shadow["records"][0]["index"], 2);
    EXPECT_EQ(shadow["records"][0]["reg_native"], "0x0000002B");
    EXPECT_EQ(shadow["records"][0]["reg_interp"], "0x0000002A");
    overlay_loader_dump_shadow_detail(buf.data(), buf.size());
    const nlohmann::json detail = nlohmann::json::parse(buf.c_str());
    ASSERT_EQ(detail["regs"].size(), 1u);
    EXPECT_EQ(detail["regs"][0]["name"], "v0");

    // The diverged candidate is never run or compared again.
    EXPECT_EQ(call(ROUTINE, 1), 2u);
    overlay_loader_get_shadow_summary(&calls, nullptr, nullptr);
    EXPECT_EQ(calls, 1u);
    OverlayLoaderStats s;
    overlay_loader_get_stats(&s);
    EXPECT_GE(s.miss[0][overlay::MISS_DEVICE_TOUCH], 1u);
    EXPECT_EQ(s.native_calls, 0u);
}

TEST_F(OverlayRoad, ShadowNativeHalfSeesNoPrecisionRecords)
{
    // The native half repeats work the interpreter just did: it must not take
    // the GTE's precision records for new ones. Its function reports what a
    // record lookup gave it (0x100 + found), which differs from the routine's.
    const uint32_t record = 0x80120000, word = (40u << 16) | 500u;
    pgxp_set_enabled(1);
    psx_write_word(record, word);
    pgxp_test_seed_gte_sxy(2, word, 500 << 16, 40 << 16, 300, 1);
    gte_precision_store_word(record, 14);
    ASSERT_EQ(gte_precision_load_word(record, word, nullptr, nullptr, nullptr), 1);

    using overlay_test::kAddOneWords;
    for (int i = 0; i < 3; ++i) psx_write_word(ROUTINE + 4 * uint32_t(i), kAddOneWords[i]);
    const fs::path cache = dir_ / "cache";
    char tag[1024];
    overlay_cache_tag_dir(cache.c_str(), "TEST", "gcc", 0x1234, tag, sizeof tag);
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", overlay_test::ram_crc(0x100000, 12));
    overlay_test::write_text(fs::path(tag) / "80100000_00000001.ranges", man);
    char body[512];
    std::snprintf(body, sizeof body,
                  "int32_t gte_precision_load_word(uint32_t, uint32_t, int32_t*, int32_t*, uint16_t*);\n"
                  "void func_80100000(CPUState* c) {\n"
                  "    c->gpr[2] = 0x100u + (uint32_t)gte_precision_load_word(0x%08Xu, 0x%08Xu, 0, 0, 0);\n"
                  "    c->pc = c->gpr[31];\n}\n",
                  record, word);
    overlay_test::build_library(fs::path(tag) / "80100000_00000001.so", overlay_test::library_head() + body);
    overlay_loader_init(cache.c_str(), "TEST", 0x1234);
    overlay_loader_set_diff_mode(1);

    EXPECT_EQ(call(ROUTINE, 41), 42u) << "the interpreter's result stands";
    std::string buf(1 << 16, '\0');
    overlay_loader_dump_shadow(buf.data(), buf.size());
    const nlohmann::json shadow = nlohmann::json::parse(buf.c_str());
    ASSERT_EQ(shadow["records"].size(), 1u) << buf.c_str();
    EXPECT_EQ(shadow["records"][0]["reg_native"], "0x00000100") << "no record inside the native half";
    EXPECT_EQ(gte_precision_load_word(record, word, nullptr, nullptr, nullptr), 1) << "the scope ended with it";
    pgxp_set_enabled(0);
}

namespace {

// A native function for the routine at entry (phys ranges beside the entry's
// own words, "add one" in RAM: 10 cycles from a cold instruction cache, 3
// from a warm one): it does the same and then runs
// tweak, C statements on the context c.
struct NativeFn {
    uint32_t entry;
    std::string tweak;
    std::vector<std::pair<uint32_t, uint32_t>> extra_ranges = {};
    std::vector<uint32_t> words = {overlay_test::kAddOneWords[0], overlay_test::kAddOneWords[1],
                                   overlay_test::kAddOneWords[2]};
};

void build_natives(const fs::path& cache, const std::vector<NativeFn>& fns)
{
    std::string man, body = overlay_test::library_head();
    body +=
        "extern uint64_t psx_cycle_count;\nint32_t overlay_loader_shadow_native_thread_switch_bail(void);\n"
        "void overlay_cpu_charge(uint32_t);\nvoid overlay_loader_shadow_scheduler_escape_fixup(void);\n"
        "void psx_write_word(uint32_t, uint32_t);\nuint32_t psx_read_word(uint32_t);\nextern int32_t shadow_seen[9];\n"
        "int32_t overlay_loader_get_native_exec(void);\nint psx_overlay_shadow_diff_active(void);\n"
        "void overlay_loader_get_irq_suppress(int32_t*, uint32_t*, uint64_t*);\nvoid overlay_ci_wrapper(void*);\n"
        "uint64_t psx_exception_setjmp_epoch(void);\nvoid overlay_loader_shadow_escape_fixup(uint64_t);\n"
        "int32_t ls_shadow_record_begin(void);\nvoid ls_shadow_abort(void);\nint32_t psx_icache_shadow_record_begin(void);\n"
        "void psx_icache_shadow_abort(void);\nint32_t psx_cycle_replay_begin(uint64_t);\nuint64_t psx_cycle_replay_end(void);\n"
        "int32_t gte_replay_side_effects_begin(void);\nint32_t gte_replay_side_effects_end(void);\n"
        "int32_t gte_precision_speculative_begin(void);\nvoid gte_precision_speculative_end(void);\n"
        "extern int32_t g_shadow_mmio_watch, g_exec_phase;\nextern uint32_t g_debug_current_func_addr, g_psx_call_bail;\n";
    for (const NativeFn& f : fns)
        for (size_t i = 0; i < f.words.size(); ++i) psx_write_word(f.entry + 4 * uint32_t(i), f.words[i]);
    for (const NativeFn& f : fns) {
        std::vector<std::pair<uint32_t, uint32_t>> ranges = {{f.entry & 0x1FFFFF, 4 * uint32_t(f.words.size())}};
        ranges.insert(ranges.end(), f.extra_ranges.begin(), f.extra_ranges.end());
        std::vector<uint8_t> bytes;
        for (const auto& [start, length] : ranges)
            bytes.insert(bytes.end(), memory_get_ram_ptr() + start, memory_get_ram_ptr() + start + length);
        char line[160];
        std::snprintf(line, sizeof line, "F %08X %08X\n", f.entry, crc32_compute(bytes.data(), bytes.size()));
        man += line;
        for (const auto& [start, length] : ranges) {
            std::snprintf(line, sizeof line, "R %08X %X\n", 0x80000000u | start, length);
            man += line;
        }
        std::snprintf(line, sizeof line,
                      "void func_%08X(CPUState* c) { c->gpr[2] = c->gpr[4] + 1; c->pc = c->gpr[31]; "
                      "static int warm; overlay_cpu_charge(warm++ ? 3 : 10); ",
                      f.entry);
        body += line + f.tweak + " }\n";
    }
    char tag[1024];
    overlay_cache_tag_dir(cache.c_str(), "TEST", "gcc", 0x1234, tag, sizeof tag);
    overlay_test::write_text(fs::path(tag) / "80100000_00000001.ranges", man);
    overlay_test::build_library(fs::path(tag) / "80100000_00000001.so", body);
    overlay_loader_init(cache.c_str(), "TEST", 0x1234);
    psx_icache_reset();  // every routine's first call starts cold
}

}  // namespace

// What a native function saw while its half of a comparison ran.
extern "C" int32_t shadow_seen[9];
int32_t shadow_seen[9];

namespace {

// The globals a comparison saves and gives back, as the test found them.
struct CallStateKept {
    int32_t watch = g_shadow_mmio_watch, phase = g_exec_phase;
    uint32_t func = g_debug_current_func_addr, bail = g_psx_call_bail;
    ~CallStateKept()
    {
        g_shadow_mmio_watch = watch, g_exec_phase = phase;
        g_debug_current_func_addr = func, g_psx_call_bail = bail;
    }
};

// The k-th function at ROUTINE + 0x40 * k runs tweaks[k].
void build_tweaked(const fs::path& cache, const std::vector<std::string>& tweaks)
{
    std::vector<NativeFn> fns;
    for (size_t k = 0; k < tweaks.size(); ++k) fns.push_back({ROUTINE + 0x40 * uint32_t(k), tweaks[k]});
    build_natives(cache, fns);
}

// The loader's view of the candidate entered at entry.
nlohmann::json candidate_at(uint32_t entry)
{
    std::string buf(4096, '\0');
    overlay_loader_dump_candidates_at(entry, buf.data(), buf.size());
    const nlohmann::json list = nlohmann::json::parse(buf.c_str());
    return list.empty() ? nlohmann::json() : list[0];
}

uint64_t shadow_calls()
{
    uint64_t calls = 0;
    overlay_loader_get_shadow_summary(&calls, nullptr, nullptr);
    return calls;
}

// A statement that changes the context's field at byte offset off (of type T).
template <typename T>
std::string bump(size_t off)
{
    char s[120];
    std::snprintf(s, sizeof s, "*(%s*)((char*)c + %zu) += 1;",
                  sizeof(T) == 8 ? "uint64_t" : sizeof(T) == 4 ? "uint32_t" : "uint8_t", off);
    return s;
}



nlohmann::json shadow_dump()
{
    std::string buf(1 << 18, '\0');
    overlay_loader_dump_shadow(buf.data(), buf.size());
    return nlohmann::json::parse(buf.c_str());
}

}  // namespace

TEST_F(OverlayRoad, ShadowComparisonNamesTheFirstDifferenceInTheContextsOrder)
{
    struct Row {
        std::string tweak;
        int kind, index;
        uint32_t delta, mask;  // native = (interp + delta) & mask
    };
    const auto at = [](size_t field, size_t i) { return field + i; };
    const std::vector<Row> rows = {
        {"", 0, 0, 0, 0},
        // The first divergence: its detail lists every register that differs.
        {"c->gpr[5] += 1; c->gpr[7] += 1; c->hi += 1; c->lo += 2;", 2, 5, 1, ~0u},
        {"c->pc = 0;", 1, 0, 0, 0},
        {"c->gpr[31] += 4;", 2, 31, 4, ~0u},
        {"c->gpr[0] = 1;", 2, 0, 1, ~0u},
        {bump<uint32_t>(offsetof(CPUState, cop0)), 5, 0, 1, ~0u},
        {bump<uint32_t>(offsetof(CPUState, gte_data)), 6, 0, 1, ~0u},
        {bump<uint32_t>(offsetof(CPUState, gte_ctrl)), 7, 0, 1, ~0u},
        {bump<uint8_t>(offsetof(CPUState, load_stall)), 10, 0, 1, 0xFF},
        {"c->gpr[3] += 1; c->hi += 1;", 2, 3, 1, ~0u},
        {"c->hi += 1; c->lo += 1;", 3, 0, 1, ~0u},
        {"c->lo += 3;", 4, 0, 3, ~0u},
        {bump<uint32_t>(at(offsetof(CPUState, cop0), 4 * 31)) + bump<uint32_t>(offsetof(CPUState, gte_data)), 5,
         31, 1, ~0u},
        {bump<uint32_t>(at(offsetof(CPUState, gte_data), 4 * 31)) + bump<uint32_t>(offsetof(CPUState, gte_ctrl)), 6,
         31, 1, ~0u},
        {bump<uint32_t>(at(offsetof(CPUState, gte_ctrl), 4 * 31)) +
             bump<uint64_t>(offsetof(CPUState, muldiv_ready_cycle)),
         7, 31, 1, ~0u},
        {bump<uint64_t>(offsetof(CPUState, muldiv_ready_cycle)) + bump<uint64_t>(offsetof(CPUState, gte_ready_cycle)),
         8, 0, 1, ~0u},
        {bump<uint64_t>(offsetof(CPUState, gte_ready_cycle)) + bump<uint8_t>(offsetof(CPUState, load_stall)), 9, 0,
         1, ~0u},
        {bump<uint8_t>(at(offsetof(CPUState, load_stall), 32)) + bump<uint8_t>(offsetof(CPUState, load_stall_reg)),
         10, 32, 1, 0xFF},
        {bump<uint8_t>(offsetof(CPUState, load_stall_reg)) + bump<uint8_t>(offsetof(CPUState, load_prev_dest)), 11, 0,
         1, 0xFF},
        {bump<uint8_t>(offsetof(CPUState, load_prev_dest)) + bump<uint8_t>(offsetof(CPUState, load_last_dest)), 12, 0,
         1, 0xFF},
        {bump<uint8_t>(offsetof(CPUState, load_last_dest)) + bump<uint32_t>(offsetof(CPUState, load_stall_arm)), 13,
         0, 1, 0xFF},
        {bump<uint32_t>(offsetof(CPUState, load_stall_arm)) + "overlay_cpu_charge(5);", 14, 0, 1, ~0u},
        {"overlay_cpu_charge(5);", 15, 0, 5, ~0u},
        // A thread switch in the native half counts only when nothing else differs.
        {"overlay_loader_shadow_native_thread_switch_bail(); c->gpr[9] += 1;", 2, 9, 1, ~0u},
        {"overlay_loader_shadow_native_thread_switch_bail();", 18, 0, 0, 0},
        // The thread switch belongs to its comparison alone.
        {"", 0, 0, 0, 0},
    };
    std::vector<std::string> tweaks;
    for (const Row& r : rows) tweaks.push_back(r.tweak);
    build_tweaked(dir_ / "cache", tweaks);
    overlay_loader_set_diff_mode(1);
    const CallStateKept kept;
    g_exec_phase = 1;
    g_debug_current_func_addr = 0x80012340;
    for (size_t k = 0; k < rows.size(); ++k) {
        cpu.hi = 0x1234, cpu.lo = 0x5678;  // the routines leave them as they are
        EXPECT_EQ(call(ROUTINE + 0x40 * uint32_t(k), 41), 42u) << "the interpreter's result stands: " << rows[k].tweak;
        // What the comparison forces or sets is given back.
        EXPECT_EQ(g_psx_call_bail, 0u) << rows[k].tweak;
        EXPECT_EQ(g_exec_phase, 1) << rows[k].tweak;
        EXPECT_EQ(g_debug_current_func_addr, 0x80012340u) << rows[k].tweak;
        EXPECT_EQ(overlay_loader_get_native_exec(), 1) << rows[k].tweak;
        int32_t suppress = -1;
        overlay_loader_get_irq_suppress(&suppress, nullptr, nullptr);
        EXPECT_EQ(suppress, 0) << rows[k].tweak;
        EXPECT_EQ(psx_overlay_shadow_diff_active(), 0);
    }
    char blacklisted[64];
    std::snprintf(blacklisted, sizeof blacklisted, "blacklist shadow scheduler divergence 0x%08X",
                  (ROUTINE & 0x1FFFFFFF) + 0x40 * uint32_t(rows.size() - 2));
    EXPECT_STREQ(overlay_loader_last_msg(), blacklisted);
    const uint32_t switched = ROUTINE + 0x40 * uint32_t(rows.size() - 2), diverged = ROUTINE + 0x40;
    EXPECT_EQ((std::vector<int>{candidate_at(switched)["state"], candidate_at(switched)["device_touch"]}),
              (std::vector<int>{2, 1}));
    EXPECT_EQ((std::vector<int>{candidate_at(diverged)["state"], candidate_at(diverged)["device_touch"]}),
              (std::vector<int>{0, 1}));
    EXPECT_EQ((std::vector<int>{candidate_at(ROUTINE)["diff_passes"], candidate_at(ROUTINE)["device_touch"]}),
              (std::vector<int>{1, 0}));
    OverlayLoaderStats after;
    overlay_loader_get_stats(&after);
    EXPECT_EQ(after.valid_count, int32_t(rows.size()) - 1) << "only the thread switch is blacklisted";

    const nlohmann::json shadow = shadow_dump();
    EXPECT_EQ(shadow["shadow_calls"], rows.size());
    EXPECT_EQ(shadow["divergences"], rows.size() - 2);
    ASSERT_EQ(shadow["records"].size(), rows.size() - 2);
    for (size_t k = 1; k + 1 < rows.size(); ++k) {
        const nlohmann::json& r = shadow["records"][k - 1];
        const Row& row = rows[k];
        const uint32_t native = uint32_t(std::stoul(r["reg_native"].get<std::string>(), nullptr, 16));
        const uint32_t interp = uint32_t(std::stoul(r["reg_interp"].get<std::string>(), nullptr, 16));
        char addr[16];
        std::snprintf(addr, sizeof addr, "0x%08X", (ROUTINE & 0x1FFFFFFF) + 0x40 * uint32_t(k));
        EXPECT_EQ(r["addr"], addr) << row.tweak;
        EXPECT_EQ(r["seq"], k + 1) << row.tweak;
        EXPECT_EQ((std::vector<int>{r["kind"], r["index"], r["reg"], r["hi"], r["lo"]}),
                  (std::vector<int>{row.kind, row.index, row.index, row.kind == 3, row.kind == 4}))
            << row.tweak;
        EXPECT_EQ(r["ram_off"], -1);
        EXPECT_EQ(r["cycle_interp"], 10) << row.tweak;
        EXPECT_EQ(r["cycle_native"], row.kind == 15 || row.kind == 14 ? 15 : 10) << row.tweak;
        if (row.kind == 1) {
            EXPECT_EQ((std::vector<uint32_t>{native, interp}), (std::vector<uint32_t>{0, guest_test::RETURN_MAGIC}));
        } else if (row.kind == 15) {
            EXPECT_EQ((std::vector<uint32_t>{native, interp}), (std::vector<uint32_t>{15, 10}));
        } else if (row.kind == 18) {
            EXPECT_EQ((std::vector<uint32_t>{native, interp}), (std::vector<uint32_t>{0, 0}));
        } else {
            EXPECT_EQ(native, (interp + row.delta) & row.mask) << row.tweak;
        }
    }
    std::string buf(1 << 16, '\0');
    overlay_loader_dump_shadow_detail(buf.data(), buf.size());
    const nlohmann::json detail = nlohmann::json::parse(buf.c_str());
    EXPECT_EQ(detail["captured"], 1);
    EXPECT_EQ(detail["addr"], "0x00100040") << "the first divergence's";
    ASSERT_EQ(detail["regs"].size(), 2u) << buf.c_str();
    EXPECT_EQ(detail["regs"][0]["name"], "a1");
    EXPECT_EQ(detail["regs"][1]["name"], "a3");
    EXPECT_EQ(detail["regs"][1]["native"], "0x00000001");
    EXPECT_EQ(detail["regs"][1]["interp"], "0x00000000");
    const auto word = [&](const char* which, const char* side) {
        return uint32_t(std::stoul(detail[which][side].get<std::string>(), nullptr, 16));
    };
    EXPECT_EQ((std::vector<uint32_t>{word("hi", "native"), word("hi", "interp"), word("lo", "native"),
                                     word("lo", "interp")}),
              (std::vector<uint32_t>{0x1235, 0x1234, 0x567A, 0x5678}));
}

TEST_F(OverlayRoad, ShadowComparisonsStopAfterThirtyTwoCleanOnesUnlessAnAddressIsChosen)
{
    const uint32_t second = ROUTINE + 0x40, later = ROUTINE + 0x80;
    build_tweaked(dir_ / "cache", {"", "", "static int n; if (n++) c->gpr[9] += 1;"});
    overlay_loader_set_diff_mode(1);
    for (int i = 0; i < 34; ++i) ASSERT_EQ(call(ROUTINE, 41), 42u);
    EXPECT_EQ(shadow_calls(), 32u);
    EXPECT_EQ(candidate_at(ROUTINE)["diff_passes"], 32);
    // A divergence after clean comparisons starts the count again.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(call(later, 41), 42u);
    EXPECT_EQ(candidate_at(later)["diff_passes"], 0);
    EXPECT_EQ(candidate_at(later)["device_touch"], 1);
    ASSERT_EQ(shadow_calls(), 34u);
    OverlayLoaderStats s;
    overlay_loader_get_stats(&s);
    EXPECT_EQ(s.native_calls, 2u) << "then it runs natively";
    // A chosen address is compared every time, and nothing else is.
    overlay_loader_set_diff_addr(second);
    for (int i = 0; i < 34; ++i) ASSERT_EQ(call(second, 41), 42u);
    EXPECT_EQ(shadow_calls(), 34u + 34u);
    ASSERT_EQ(call(ROUTINE, 41), 42u);
    EXPECT_EQ(shadow_calls(), 34u + 34u);
    // Without the comparison switched on, nothing is compared.
    overlay_loader_set_diff_mode(0);
    ASSERT_EQ(call(second, 41), 42u);
    EXPECT_EQ(shadow_calls(), 34u + 34u);
}

// A diff address picks the candidate entered there, those whose ranges hold it,
// and those whose ranges overlap the ranges of a candidate entered there.
TEST_F(OverlayRoad, ShadowDiffAddressSelectsByEntryRangesAndOverlap)
{
    const uint32_t base = ROUTINE & 0x1FFFFF;
    const uint32_t a = ROUTINE + 0x400, b = ROUTINE + 0x480, d = ROUTINE + 0x600, e = a + 8, f = ROUTINE + 0x700,
                   g = ROUTINE + 0x780;
    // e's code begins in a's delay slot (the same "add one" there) and its
    // first range overlaps a's first; f's range begins where a's second ends
    // and g's ends where it begins: touching is not overlapping.
    build_natives(dir_ / "cache", {{a, "", {{base + 0x500, 8}}},
                                   {b, ""},
                                   {d, "", {{base + 0x504, 8}}},
                                   {e, ""},
                                   {f, "", {{base + 0x508, 4}}},
                                   {g, "", {{base + 0x4F8, 8}}}});
    const uint32_t entries[] = {a, b, d, e, f, g};
    overlay_loader_set_diff_mode(1);
    // Thirty-two clean comparisons each, so that only a diff address compares them again.
    for (int i = 0; i < 32; ++i)
        for (uint32_t c : entries) ASSERT_EQ(call(c, 1), 2u);
    ASSERT_EQ(shadow_calls(), 32u * 6);
    const std::pair<uint32_t, const char*> rows[] = {
        // diff address, then which of a b d e f g it compares
        {a, "101100"},
        {a + 4, "100000"},  // inside a's first range
        {base + 0x500, "100000"},
        {base + 0x504, "101000"},
        {base + 0x508, "001010"},  // just past a's second range
        {base + 0x50B, "001010"},
        {base + 0x50C, "000000"},
        {base + 0x4FF, "000001"},
        {a - 1, "000000"},
        {e, "100100"},
        {b | 0xA0000000u, "010000"},  // compared as a physical address
    };
    for (const auto& [addr, want] : rows) {
        overlay_loader_set_diff_addr(addr);
        for (int k = 0; k < 6; ++k) {
            const uint64_t before = shadow_calls();
            ASSERT_EQ(call(entries[k], 1), 2u);
            EXPECT_EQ(shadow_calls() - before, want[k] == '1' ? 1u : 0u)
                << std::hex << "address " << addr << " candidate " << entries[k];
        }
    }
}

// A native function may end by continuing into guest code: its half is
// followed through the dispatcher to the return, and compared there.
TEST_F(OverlayRoad, TheNativeHalfIsFollowedIntoGuestCodeToTheReturn)
{
    const uint32_t next = ROUTINE + 0x100;
    char tweak[64];
    std::snprintf(tweak, sizeof tweak, "c->pc = 0x%08Xu;", next);
    const std::vector<uint32_t> words = {0x24820001, 0x08000000u | ((next >> 2) & 0x03FFFFFF),
                                         0x00000000};  // addiu v0, a0, 1; j next; nop
    NativeFn jump{ROUTINE, tweak};
    jump.words = words;
    // A native half that asks to bail stops there, wherever it was going.
    NativeFn bail{ROUTINE + 0x40, std::string("shadow_seen[0] = overlay_loader_shadow_native_thread_switch_bail(); ") + tweak};
    bail.words = words;
    NativeFn more{next, ""};
    more.words = {0x24420001, 0x03E00008, 0x00000000};  // addiu v0, v0, 1; jr ra; nop
    build_natives(dir_ / "cache", {bail, jump});  // the bailing one is the loader's first candidate
    for (size_t i = 0; i < more.words.size(); ++i) psx_write_word(next + 4 * uint32_t(i), more.words[i]);
    psx_icache_reset();
    // The game's dispatcher runs code it has no native function for in the interpreter.
    static int32_t phase_seen;
    phase_seen = -1;
    psx_dispatch_set_entries(nullptr, [](CPUState* c, uint32_t pc, uint32_t ret) {
        phase_seen = g_exec_phase;
        for (int i = 0; i < 100 && pc && pc != ret && dirty_ram_dispatch(c, pc, ret); ++i) pc = c->pc;
    });
    overlay_loader_set_diff_mode(1);
    const CallStateKept kept;
    // Outside a comparison's native half there is nothing to bail.
    EXPECT_EQ(overlay_loader_shadow_native_thread_switch_bail(), 0);
    EXPECT_EQ(g_psx_call_bail, 0u);
    g_exec_phase = 1;
    EXPECT_EQ(call(ROUTINE, 40), 42u);
    EXPECT_EQ(phase_seen, 3) << "the native half's dispatches run in their own phase";
    EXPECT_EQ(g_exec_phase, 1) << "the dispatches' phase is given back";
    shadow_seen[0] = -1;
    EXPECT_EQ(call(ROUTINE + 0x40, 40), 42u);
    EXPECT_EQ(shadow_seen[0], 1) << "the switch is to be left to the comparison";
    EXPECT_EQ(g_psx_call_bail, 0u);
    EXPECT_EQ(candidate_at(ROUTINE + 0x40)["index"], 0);
    psx_dispatch_set_entries(nullptr, nullptr);
    // The first ends where the interpreter's run did, with the same registers.
    // (The interpreter charges no cycles while a replay runs, so only the
    // cycle count of the native half misses the guest code's share.)
    const nlohmann::json shadow = shadow_dump();
    EXPECT_EQ(shadow["shadow_calls"], 2);
    ASSERT_EQ(shadow["records"].size(), 2u);
    EXPECT_EQ(shadow["records"][0]["kind"], 15) << shadow.dump();
    EXPECT_EQ(shadow["records"][0]["cycle_native"], 10);
    char at[16];
    std::snprintf(at, sizeof at, "0x%08X", next);
    EXPECT_EQ((std::vector<std::string>{std::to_string(shadow["records"][1]["kind"].get<int>()),
                                        shadow["records"][1]["reg_native"]}),
              (std::vector<std::string>{"1", at}));
}

// The clean-up an escape out of the native half runs where it lands (here
// from inside the native function, which then returns as if it had not).
TEST_F(OverlayRoad, AnEscapeFromTheNativeHalfCleansTheComparisonUp)
{
    // After the clean-up the native function notes what it finds: no comparison
    // running, the switches and call state given back, and the trace, the cache
    // shadow, the cycle replay, the GTE sandbox and its precision scope all ended
    // (each can be begun anew).
    build_tweaked(dir_ / "cache",
                  {"g_shadow_mmio_watch = 0; g_exec_phase = 2; g_debug_current_func_addr = 5;"
                   " overlay_loader_shadow_scheduler_escape_fixup();"
                   " shadow_seen[0] = psx_overlay_shadow_diff_active(); shadow_seen[1] = overlay_loader_get_native_exec();"
                   " shadow_seen[2] = g_exec_phase; shadow_seen[3] = (int32_t)g_debug_current_func_addr;"
                   " shadow_seen[4] = ls_shadow_record_begin(); ls_shadow_abort();"
                   " shadow_seen[5] = psx_icache_shadow_record_begin(); psx_icache_shadow_abort();"
                   " shadow_seen[6] = psx_cycle_replay_begin(0); psx_cycle_replay_end();"
                   " shadow_seen[7] = gte_replay_side_effects_begin(); gte_replay_side_effects_end();"
                   " shadow_seen[8] = gte_precision_speculative_begin(); gte_precision_speculative_end();",
                   ""});
    overlay_loader_set_diff_mode(1);
    const CallStateKept kept;
    g_shadow_mmio_watch = 1;
    g_exec_phase = 1;
    g_debug_current_func_addr = 0x80012340;
    std::fill(std::begin(shadow_seen), std::end(shadow_seen), -1);
    EXPECT_EQ(call(ROUTINE, 41), 42u);
    EXPECT_EQ(std::vector<int32_t>(std::begin(shadow_seen), std::end(shadow_seen)),
              (std::vector<int32_t>{0, 1, 1, int32_t(0x80012340), 1, 1, 1, 1, 1}));
    EXPECT_EQ(g_shadow_mmio_watch, 1) << "given back by the clean-up";
    EXPECT_EQ(psx_overlay_shadow_diff_active(), 0);
    nlohmann::json shadow = shadow_dump();
    EXPECT_EQ((std::vector<int>{shadow["escapes"], shadow["escapes_native"], shadow["in_shadow"]}),
              (std::vector<int>{1, 1, 0}));
    // The candidate it escaped from is not trusted again; the next comparison works.
    const uint64_t calls = shadow_calls();
    EXPECT_EQ(call(ROUTINE, 41), 42u);
    EXPECT_EQ(shadow_calls(), calls);
    EXPECT_EQ(candidate_at(ROUTINE)["device_touch"], 1);
    EXPECT_EQ(call(ROUTINE + 0x40, 41), 42u);
    EXPECT_EQ(shadow_calls(), calls + 1);
    EXPECT_EQ(shadow_dump()["skipped_device"], 0) << "the recording was ended";
    // An escape while nothing is compared changes nothing.
    overlay_loader_shadow_scheduler_escape_fixup();
    EXPECT_EQ(shadow_dump()["escapes"], 1);
}

TEST_F(OverlayRoad, ShadowComparisonSkipsAnInterpreterHalfThatTakesAnException)
{
    NativeFn trap{ROUTINE, ""};
    trap.words = {0x8C080001, 0x03E00008, 0x00000000};  // lw t0, 1(zero); jr ra; nop
    // A routine whose memory trace overflows (a0 loads, then a count at a1 + 4
    // raised) cannot be replayed either; it ran once, for real.
    NativeFn loads{ROUTINE + 0x40, "c->gpr[2] = 7;"};
    loads.words = {0x00804821,   // addu t1, a0, zero
                   0x8CA80000,   // lw t0, 0(a1)
                   0x2529FFFF,   // addiu t1, t1, -1
                   0x1520FFFD,   // bnez t1, the load
                   0x00000000,
                   0x8CAA0004,   // lw t2, 4(a1)
                   0x00000000,
                   0x254A0001,   // addiu t2, t2, 1
                   0xACAA0004,   // sw t2, 4(a1)
                   0x03E00008,   // jr ra
                   0x24020007};  // addiu v0, zero, 7
    build_natives(dir_ / "cache", {trap, loads});
    overlay_loader_set_diff_mode(1);
    for (int i = 0; i < 40; ++i) call(ROUTINE, 41);
    nlohmann::json shadow = shadow_dump();
    EXPECT_EQ(shadow["shadow_calls"], 40) << "its counts are not changed: it is compared every time";
    EXPECT_EQ(shadow["skipped_device"], 40);
    EXPECT_EQ(shadow["divergences"], 0);
    psx_write_word(0x80120004, 0);
    const CallStateKept kept;
    g_exec_phase = 1;
    g_debug_current_func_addr = 0x80012340;
    EXPECT_EQ(call(ROUTINE + 0x40, 70000, 0x80120000), 7u);
    EXPECT_EQ(psx_read_word(0x80120004), 1u);
    EXPECT_EQ(g_exec_phase, 1);
    EXPECT_EQ(g_debug_current_func_addr, 0x80012340u);
    shadow = shadow_dump();
    EXPECT_EQ(shadow["shadow_calls"], 41);
    EXPECT_EQ(shadow["skipped_device"], 41);
    EXPECT_EQ(shadow["divergences"], 0);
}

// A native half whose memory accesses differ from the recording's fails its
// replay; the record says where.
TEST_F(OverlayRoad, ANativeHalfThatStoresOtherwiseFailsItsReplay)
{
    // The routine stores a0 at a1; its native function stores a0 + 1 there.
    NativeFn store{ROUTINE, "psx_write_word(c->gpr[5], c->gpr[4] + 1);"};
    store.words = {0xACA40000, 0x24820001, 0x03E00008, 0x00000000};  // sw a0, 0(a1); addiu v0, a0, 1; jr ra; nop
    build_natives(dir_ / "cache", {store});
    overlay_loader_set_diff_mode(1);
    EXPECT_EQ(call(ROUTINE, 41, 0x80120000), 42u);
    EXPECT_EQ(psx_read_word(0x80120000u), 41u) << "the interpreter's store stands";
    const nlohmann::json shadow = shadow_dump();
    ASSERT_EQ(shadow["records"].size(), 1u) << shadow.dump();
    const nlohmann::json& r = shadow["records"][0];
    EXPECT_EQ(r["kind"], 16);
    EXPECT_EQ((std::vector<uint32_t>{r["trace_ops"], r["replay_ops"]}), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ((std::vector<std::string>{r["trace_addr"], r["trace_expected"], r["trace_actual"]}),
              (std::vector<std::string>{"0x80120000", "0x00000029", "0x0000002A"}));
    EXPECT_EQ(r["trace_kind"], 2) << "a stored value differs";
    EXPECT_EQ(r["trace_pc"], "0x80100000");
}

// The divergence records stop at 512.
TEST_F(OverlayRoad, ShadowDivergenceRecordsStopAt512)
{
    std::vector<NativeFn> fns;
    for (uint32_t k = 0; k < 513; ++k) fns.push_back({ROUTINE + 0x10 * k, "c->gpr[9] += 1;"});
    build_natives(dir_ / "cache", fns);
    overlay_loader_set_diff_mode(1);
    for (const NativeFn& f : fns) ASSERT_EQ(call(f.entry, 1), 2u);
    const nlohmann::json shadow = shadow_dump();
    EXPECT_EQ(shadow["divergences"], 513);
    ASSERT_EQ(shadow["records"].size(), 512u);
    EXPECT_EQ(shadow["records"][511]["addr"], "0x00101FF0");
}

// A comparison runs with native execution off and interrupt checks suppressed,
// whatever they were, and gives both back, with the count of suppressed checks.
TEST_F(OverlayRoad, AComparisonGivesBackTheSwitchesItForces)
{
    build_tweaked(dir_ / "cache", {"shadow_seen[0] = overlay_loader_get_native_exec();"
                                   " overlay_loader_get_irq_suppress(&shadow_seen[1], 0, 0);"
                                   " shadow_seen[2] = psx_overlay_shadow_diff_active();"
                                   " overlay_ci_wrapper(c); overlay_ci_wrapper(c);"});
    overlay_loader_set_diff_mode(1);
    for (const auto& [native, suppress] : {std::pair{1, 1}, {0, 0}, {1, 0}, {0, 1}}) {
        SCOPED_TRACE(testing::Message() << "native " << native << " suppress " << suppress);
        overlay_loader_set_native_exec(native);
        overlay_loader_set_irq_suppress(suppress, 0);
        for (int i = 0; i < 3; ++i) overlay_ci_wrapper(&cpu);
        uint64_t suppressed = 0;
        overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
        ASSERT_EQ(suppressed, suppress ? 3u : 0u);
        const uint64_t calls = shadow_calls();
        std::fill(std::begin(shadow_seen), std::end(shadow_seen), -1);
        EXPECT_EQ(call(ROUTINE, 41), 42u);
        ASSERT_EQ(shadow_calls(), calls + 1);
        EXPECT_EQ((std::vector<int32_t>{shadow_seen[0], shadow_seen[1], shadow_seen[2]}),
                  (std::vector<int32_t>{0, 1, 1}))
            << "native execution off, checks suppressed, a comparison running";
        int32_t on = -1;
        overlay_loader_get_irq_suppress(&on, nullptr, &suppressed);
        EXPECT_EQ(on, suppress);
        EXPECT_EQ(suppressed, suppress ? 3u : 0u) << "the native half's checks are not counted";
        EXPECT_EQ(overlay_loader_get_native_exec(), native);
    }
    EXPECT_EQ(shadow_dump()["divergences"], 0);
}

// One address keeps at most 16 records: a diverged candidate is never compared
// again, so each further record comes from a newer library for the entry.
TEST_F(OverlayRoad, OneAddressKeepsSixteenDivergenceRecords)
{
    const fs::path cache = dir_ / "cache";
    overlay_loader_init(cache.c_str(), "TEST", 0x1234);
    overlay_loader_set_diff_mode(1);
    for (int k = 1; k <= 17; ++k) {
        const fs::path lib = adds_two_library(cache, k);
        ASSERT_EQ(load_one_dll(lib.c_str(), nullptr), 1) << overlay_loader_last_msg();
        ASSERT_EQ(call(ROUTINE, 41), 42u);
    }
    const nlohmann::json shadow = shadow_dump();
    EXPECT_EQ(shadow["divergences"], 17);
    EXPECT_EQ(shadow["records"].size(), 16u);
}

// Candidates in the kernel's window are never compared; an escape's clean-up
// closes only a comparison opened at or before the epoch it names.
TEST_F(OverlayRoad, ShadowLeavesTheKernelWindowAndNewerEpochsAlone)
{
    const uint32_t below = 0x8000FFE0, at = 0x80010000;
    build_natives(dir_ / "cache",
                  {{ROUTINE, "overlay_loader_shadow_escape_fixup(psx_exception_setjmp_epoch() + 1);"},
                   {ROUTINE + 0x40, "overlay_loader_shadow_escape_fixup(psx_exception_setjmp_epoch());"},
                   {below, ""},
                   {at, ""}});
    overlay_loader_set_diff_mode(1);
    const uint64_t epoch = g_exc_setjmp_epoch;
    g_exc_setjmp_epoch = 5;  // as after a few armed exception points
    // entry, compared, escapes cleaned up after it
    const std::tuple<uint32_t, int, int> rows[] = {{below, 0, 0}, {at, 1, 0}, {ROUTINE, 1, 0}, {ROUTINE + 0x40, 1, 1}};
    for (const auto& [entry, compared, escapes] : rows) {
        const uint64_t calls = shadow_calls();
        EXPECT_EQ(call(entry, 1), 2u);
        EXPECT_EQ(shadow_calls() - calls, uint64_t(compared)) << std::hex << entry;
        EXPECT_EQ(shadow_dump()["escapes"], escapes) << std::hex << entry;
    }
    g_exc_setjmp_epoch = epoch;
}

// A clean comparison keeps the interpreter's run as the only one: a routine
// that raises its own argument does so once.
TEST_F(OverlayRoad, ACleanComparisonRunsTheRoutineOnce)
{
    NativeFn raise{ROUTINE, "c->gpr[4] += 1; c->gpr[2] = c->gpr[4];"};
    raise.words = {0x24840001, 0x03E00008, 0x00801021};  // addiu a0, a0, 1; jr ra; addu v0, a0, zero
    NativeFn wrong{ROUTINE + 0x40, "c->gpr[4] += 2; c->gpr[2] = c->gpr[4];"};
    wrong.words = raise.words;
    build_natives(dir_ / "cache", {raise, wrong});
    overlay_loader_set_diff_mode(1);
    EXPECT_EQ(call(ROUTINE, 41), 42u);
    EXPECT_EQ(cpu.gpr[4], 42u);
    nlohmann::json shadow = shadow_dump();
    EXPECT_EQ(shadow["shadow_calls"], 1);
    EXPECT_EQ(shadow["divergences"], 0) << shadow.dump();
    // And so does a comparison that finds a difference.
    EXPECT_EQ(call(ROUTINE + 0x40, 41), 42u);
    EXPECT_EQ(cpu.gpr[4], 42u);
    shadow = shadow_dump();
    EXPECT_EQ(shadow["shadow_calls"], 2);
    EXPECT_EQ(shadow["divergences"], 1);
}

// The interpreter's half runs the routine to its return address and no further,
// wherever the caller's code is.
TEST_F(OverlayRoad, TheInterpreterHalfStopsAtTheReturnAddress)
{
    const uint32_t caller = ROUTINE + 0x800;
    build_tweaked(dir_ / "cache", {""});
    // The caller's code, past the return: addiu v0, v0, 100; jr t9; nop
    for (const auto& [at, word] : {std::pair{0u, 0x24420064u}, {4u, 0x03200008u}, {8u, 0u}})
        psx_write_word(caller + at, word);
    overlay_loader_set_diff_mode(1);
    cpu.gpr[4] = 41;
    cpu.gpr[25] = guest_test::RETURN_MAGIC;
    cpu.gpr[31] = caller;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, ROUTINE, caller), 1);
    EXPECT_EQ(cpu.pc, caller);
    EXPECT_EQ(cpu.gpr[2], 42u);
    EXPECT_EQ(shadow_calls(), 1u);
}

// An interrupt taken during the interpreter's half skips the comparison too.
TEST_F(OverlayRoad, AnInterruptInTheInterpreterHalfSkipsTheComparison)
{
    build_tweaked(dir_ / "cache", {""});
    overlay_loader_set_diff_mode(1);
    interrupts_set_registers(1, 1);
    cpu.cop0[12] = 0x401;  // IEc and IM2: the pending interrupt is taken at once
    call(ROUTINE, 41);
    interrupts_set_registers(0, 0);
    cpu.cop0[12] = 0;
    const nlohmann::json shadow = shadow_dump();
    EXPECT_EQ(shadow["shadow_calls"], 1);
    EXPECT_EQ(shadow["skipped_device"], 1) << shadow.dump();
    EXPECT_EQ(shadow["divergences"], 0);
}
