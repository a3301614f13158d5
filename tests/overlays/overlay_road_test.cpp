// End to end on real code: a game loads a routine from a file on its disc by
// CD-ROM DMA after it has started and calls it; the routine is captured from
// RAM, compiled by the toolkit's compile tool run by the autocompiler, picked
// up by the loader's rescan, and then runs natively with the same results.
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/bus/setup_services.h"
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
    using overlay_test::kAddOneWords;
    for (int i = 0; i < 3; ++i) psx_write_word(ROUTINE + 4 * uint32_t(i), kAddOneWords[i]);
    const fs::path cache = dir_ / "cache";
    char tag[1024];
    overlay_cache_tag_dir(cache.c_str(), "TEST", "gcc", 0x1234, tag, sizeof tag);
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", overlay_test::ram_crc(0x100000, 12));
    overlay_test::write_text(fs::path(tag) / "80100000_00000001.ranges", man);
    overlay_test::build_library(fs::path(tag) / "80100000_00000001.so",
                                overlay_test::library_head() +
                                    "void func_80100000(CPUState* c) { c->gpr[2] = c->gpr[4] + 2; c->pc = c->gpr[31]; }\n");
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
