// Loader controls: interpreter-tier holds and their witness, the native block
// list, continuation-mode range dispatch, the native-call ring, the bounded
// JSON dumps and the function-pointer log file.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <tuple>

#include "overlay_fixture.h"
#include "runtime/hw/clock.h"

using namespace overlay_test;
using nlohmann::json;

namespace {

class OverlayControls : public Machine {
protected:
    void TearDown() override
    {
        g_psx_cps_mode = 0;
        unsetenv("PSX_NATIVE_BLOCK");
        unsetenv("PSX_TIER_WITNESS_ID");
        Machine::TearDown();
    }
    OverlayTierWitness witness()
    {
        OverlayTierWitness w;
        overlay_loader_tier_witness(&w);
        return w;
    }
    template <typename Dump>
    json dump(Dump fn, size_t size = 1 << 16)
    {
        std::string buf(size, '\0');
        const int n = fn(buf.data(), size);
        EXPECT_GT(n, 0);
        return json::parse(buf.c_str());
    }
};

}  // namespace

TEST_F(OverlayControls, TierHoldKeepsOverlaysInterpretedAndRestoresTheFirstSavedSwitch)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    ASSERT_EQ(call(0x80100000), 1);

    EXPECT_EQ(overlay_loader_tier_hold(overlay::HOLDER_REPLAY), 1);
    EXPECT_EQ(overlay_loader_tier_hold(overlay::HOLDER_REPLAY), 1);
    EXPECT_EQ(overlay_loader_tier_hold(2), 0) << "unknown holder";
    EXPECT_EQ(overlay_loader_get_native_exec(), 0);
    EXPECT_EQ(overlay_loader_load_frozen(), 1);
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(stats().miss[0][overlay::MISS_NATIVE_OFF], 1u);
    // Switching native execution on is refused and counted; switching it off changes nothing.
    EXPECT_EQ(overlay_loader_set_native_exec(1), 1);
    EXPECT_NE(overlay_loader_set_native_exec(0), 0);
    EXPECT_EQ(overlay_loader_get_native_exec(), 0);
    overlay_loader_rescan();  // a load asked for during the hold

    overlay_loader_tier_release(overlay::HOLDER_REPLAY);
    EXPECT_EQ(overlay_loader_get_native_exec(), 0) << "one hold remains";
    overlay_loader_tier_release(overlay::HOLDER_REPLAY);
    EXPECT_EQ(overlay_loader_get_native_exec(), 1) << "the value saved at the first hold";
    EXPECT_EQ(call(0x80100000), 1);

    const OverlayTierWitness w = witness();
    EXPECT_EQ(w.intervals, 1u);
    EXPECT_EQ(w.blocked_dispatches, 1u);
    EXPECT_EQ(w.blocked_flag_changes, 1u);
    EXPECT_EQ(w.blocked_admissions, 1u);
    EXPECT_EQ(w.violations, 0u) << "nothing native ran during the hold";
    EXPECT_EQ(w.begin_native_entries, 1u);
    EXPECT_EQ(w.end_native_entries, 1u);
    EXPECT_EQ(w.holders_replay, 0u);

    // A hold taken while native execution was off gives "off" back.
    overlay_loader_set_native_exec(0);
    ASSERT_EQ(overlay_loader_tier_hold(overlay::HOLDER_NETPLAY), 1);
    overlay_loader_tier_release(overlay::HOLDER_NETPLAY);
    EXPECT_EQ(overlay_loader_get_native_exec(), 0);
}

TEST_F(OverlayControls, NoLibraryLoadsWhileNetplayResimulates)
{
    static int resimulating = 0;
    overlay_loader_set_resimulating_probe([] { return resimulating; });
    resimulating = 1;
    EXPECT_EQ(overlay_loads_allowed(), 0);
    resimulating = 0;
    EXPECT_EQ(overlay_loads_allowed(), 1);
    overlay_loader_set_resimulating_probe(nullptr);
}

TEST_F(OverlayControls, WitnessJsonCarriesOnlyASafeMeasurementId)
{
    const struct {
        std::string id, expected;
    } cases[] = {
        {"run-7.a:b_C", "run-7.a:b_C"},
        {std::string(96, 'x'), std::string(96, 'x')},
        {std::string(97, 'x'), ""},
        {"has space", ""},
        {"quote\"", ""},
    };
    ASSERT_EQ(overlay_loader_tier_hold(overlay::HOLDER_NETPLAY), 1);
    for (const auto& c : cases) {
        setenv("PSX_TIER_WITNESS_ID", c.id.c_str(), 1);
        const json j = dump(overlay_loader_tier_witness_json, 4096);
        EXPECT_EQ(j["measurement"], c.expected) << c.id;
        EXPECT_EQ(j["schema"], "overlay-tier-witness-v1");
        EXPECT_EQ(j["holders"]["netplay"], 1);
    }
    char small[64] = "x";
    EXPECT_EQ(overlay_loader_tier_witness_json(small, sizeof small), 0);
    EXPECT_STREQ(small, "") << "no truncated text";
    overlay_loader_tier_release(overlay::HOLDER_NETPLAY);
}

TEST_F(OverlayControls, NativeBlockListSeededFromTheEnvironmentAndBounded)
{
    add_one_library("80100000_00000001.so");
    setenv("PSX_NATIVE_BLOCK", "0x80100000, 0x80100000 0", 1);
    init_loader();
    uint32_t list[overlay::NATIVE_BLOCK_CAP];
    ASSERT_EQ(overlay_loader_native_block_list(list, overlay::NATIVE_BLOCK_CAP), 1);
    EXPECT_EQ(list[0], 0x00100000u);
    EXPECT_STREQ(overlay_loader_last_msg(),
                 "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80100000, 0x80100000 0'");
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(overlay_loader_native_block_hits(), 1u);

    for (uint32_t i = 1; i < 64; ++i) EXPECT_EQ(overlay_loader_native_block_add(0x80200000 + 4 * i), int(i + 1));
    EXPECT_EQ(overlay_loader_native_block_add(0x80300000), -1) << "a 65th entry";
    EXPECT_EQ(overlay_loader_native_block_add(0xA0100000), 64) << "already listed (29-bit)";
    overlay_loader_native_block_clear();
    EXPECT_EQ(overlay_loader_native_block_list(nullptr, 0), 0);
    EXPECT_EQ(overlay_loader_native_block_hits(), 0u);
    EXPECT_EQ(call(0x80100000), 1);
}

TEST_F(OverlayControls, ContinuationModeRunsTheFunctionWhoseRangeHoldsThePc)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    overlay_loader_cps_probe_set(0x80100004);
    EXPECT_EQ(call(0x80100004), 0) << "outside continuation mode only entries dispatch";
    g_psx_cps_mode = 1;
    overlay_loader_note_code_write();  // forget the remembered miss
    ASSERT_EQ(call(0x80100004), 1);
    EXPECT_EQ(cpu_.gpr[2], 42u);
    uint32_t pc = 0, found = 0;
    uint64_t count = 0;
    int32_t ci = 0, ranges = 0, matched = 0, outcome = 0, in_range = 0;
    overlay_loader_cps_probe_get(&pc, &count, &found, &ci, &ranges, &matched, &outcome, &in_range);
    EXPECT_EQ(pc, 0x00100004u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(found, 0x00100000u);
    EXPECT_EQ(ci, 0);
    EXPECT_EQ(ranges, 1);
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(in_range, 1);
    // The ring records the dispatched PC on this path.
    const json ring = dump(overlay_loader_dump_native_ring);
    EXPECT_EQ(ring["recent"][0]["addr"], "0x80100004");

    // More functions whose ranges hold the PC: the highest tier, then the newest, runs.
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
    for (const auto& [tier, name, add, runs] : {std::tuple{"tcc", "80100000_00000003.so", 100, 42u},
                                                std::tuple{"gcc", "80100000_00000002.so", 2, 43u}}) {
        const fs::path lib = tag(tier) / name;
        write_text(fs::path(lib).replace_extension(".ranges"), man);
        build_library(lib, library_head() + "void func_80100000(CPUState* c) { c->gpr[2] = c->gpr[4] + " +
                               std::to_string(add) + "; c->pc = c->gpr[31]; }\n");
        ASSERT_GT(load_one_dll(lib.c_str(), nullptr), 0) << overlay_loader_last_msg();
        ASSERT_EQ(call(0x80100004), 1);
        EXPECT_EQ(cpu_.gpr[2], runs) << "after the " << tier << " library";
    }
}

// With the return pump and a cycle budget, a native return checks for
// interrupts at most once per budget.
TEST_F(OverlayControls, IrqBudgetSpacesTheReturnChecks)
{
    setenv("PSX_OVERLAY_IRQ_POST_PUMP", "1", 1);
    setenv("PSX_OVERLAY_IRQ_BUDGET", "1000", 1);
    add_one_library("80100000_00000001.so");
    init_loader();
    unsetenv("PSX_OVERLAY_IRQ_POST_PUMP");
    unsetenv("PSX_OVERLAY_IRQ_BUDGET");
    const auto suppressed = [] {
        uint64_t n = 0;
        overlay_loader_get_irq_suppress(nullptr, nullptr, &n);
        return n;
    };
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(suppressed(), 0u) << "the first return checks";
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(suppressed(), 1u) << "within the budget";
    psx_advance_cycles(1000);
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(suppressed(), 1u) << "a budget later";
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(suppressed(), 2u);
}

TEST_F(OverlayControls, NativeRingAndDumpsAreBoundedJson)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    ASSERT_EQ(call(0x80100000), 1);
    ASSERT_EQ(call(0x80100000), 1);
    const json ring = dump(overlay_loader_dump_native_ring);
    EXPECT_EQ(ring["calls_total"], 2);
    ASSERT_EQ(ring["recent"].size(), 2u);
    EXPECT_EQ(ring["recent"][0]["seq"], 2) << "newest first";
    EXPECT_EQ(ring["recent"][0]["addr"], "0x00100000");
    EXPECT_EQ(ring["recent"][0]["returned"], 1);
    EXPECT_EQ(ring["recent"][0]["crc"], "0x" + [] {
        char b[16];
        std::snprintf(b, sizeof b, "%08X", ram_crc(0x100000, 12));
        return std::string(b);
    }());

    const json all = dump(overlay_loader_dump_candidates);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["match"], 1);
    psx_write_byte(0x80100001, 0x99);
    const json at = dump([](char* b, size_t n) { return overlay_loader_dump_candidates_at(0x80100000, b, n); });
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0]["match"], 0) << "RAM no longer holds the compiled code";
    EXPECT_NE(at[0]["live"], at[0]["crc"]);
    const json lazy = dump([](char* b, size_t n) { return overlay_loader_dump_lazy_at(0x80100000, b, n); });
    ASSERT_EQ(lazy["entries"].size(), 1u);
    EXPECT_EQ(lazy["entries"][0]["file"], "80100000_00000001.so");
    EXPECT_EQ(lazy["entries"][0]["loaded"], 1);
    EXPECT_EQ(lazy["entries"][0]["live"], at[0]["live"]) << "the same bytes read for both";

    // Too small for any record: the brackets still close.
    for (auto fn : {overlay_loader_dump_candidates, overlay_loader_dump_native_ring, overlay_loader_dump_shadow}) {
        char small[256];
        fn(small, sizeof small);
        EXPECT_TRUE(json::accept(small)) << small;
    }
}

TEST_F(OverlayControls, FunctionPointerLogFileHoldsBothRegisterSets)
{
    CPUState cpu{};
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x100u + uint32_t(r);
    OverlayRegsSnapshot before;
    overlay_regs_snap(&before, &cpu);
    cpu.gpr[2] = 0xBEEF;
    const uint32_t out = overlay_fp_log(0x80100000, &before, &cpu, 1);
    EXPECT_EQ(out, overlay_regs_crc(&cpu));
    const fs::path file = cache_ / "fp.json";
    const int n = overlay_loader_write_fp_file(file.c_str());
    ASSERT_GE(n, 1);
    const json j = json::parse(read_text(file));
    ASSERT_EQ(int(j.size()), n);
    const json& last = j.back();
    EXPECT_EQ(last["addr"], "0x00100000");
    EXPECT_EQ(last["native"], 1);
    ASSERT_EQ(last["in_regs"].size(), 34u);
    EXPECT_EQ(last["in_regs"][2], "0x00000102");
    EXPECT_EQ(last["out_regs"][2], "0x0000BEEF");
    EXPECT_NE(last["in"], last["out"]);
    EXPECT_EQ(overlay_loader_write_fp_file((cache_ / "missing" / "fp.json").c_str()), -1);
}
