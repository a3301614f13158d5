// Loader controls: interpreter-tier holds and their witness, the native block
// list, continuation-mode range dispatch, the native-call ring, the bounded
// JSON dumps and the function-pointer log file.
#include <cstdlib>
#include <functional>
#include <numeric>
#include <nlohmann/json.hpp>
#include <tuple>

#include "overlay_fixture.h"
#include "runtime/hw/clock.h"
#include "setup/overlay_loader/overlay_loader_state.h"

using namespace overlay_test;
using nlohmann::json;

namespace {

class OverlayControls : public Machine {
protected:
    // The mode flag is a global and the environment belongs to the process, so both outlive the
    // fixture. Left set, they would change how later tests in the same process dispatch and start
    // up.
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
    // Runs a dump function into a buffer and parses the result. Parsing from c_str() stops at the
    // terminating zero, so the unused rest of the buffer is not taken for trailing text. The check
    // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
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

// Holds are counted per holder. The first one saves the native-execution switch and turns it off,
// further ones only add to the count, and the last release puts the saved value back. The witness
// then sums up what was asked for and refused in between.
TEST_F(OverlayControls, TierHoldKeepsOverlaysInterpretedAndRestoresTheFirstSavedSwitch)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    ASSERT_EQ(call(0x80100000), 1);

    EXPECT_EQ(overlay_loader_tier_hold(overlay::HOLDER_REPLAY), 1);
    // The same holder takes a second hold, so two releases are needed further down before native
    // code runs again.
    EXPECT_EQ(overlay_loader_tier_hold(overlay::HOLDER_REPLAY), 1);
    EXPECT_EQ(overlay_loader_tier_hold(2), 0) << "unknown holder";
    EXPECT_EQ(overlay_loader_get_native_exec(), 0);
    EXPECT_EQ(overlay_loader_load_frozen(), 1);
    // Zero means the dispatch was declined and the caller has to interpret the code. It is booked
    // under its own miss reason, so a hold can be told apart from a library that does not match.
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(stats().miss[0][overlay::MISS_NATIVE_OFF], 1u);
    // Switching native execution on is refused and counted; switching it off changes nothing.
    EXPECT_EQ(overlay_loader_set_native_exec(1), 1);
    EXPECT_NE(overlay_loader_set_native_exec(0), 0);
    EXPECT_EQ(overlay_loader_get_native_exec(), 0);
    // Libraries may not be loaded while the hold lasts. The request is refused and shows up as the
    // single blocked admission in the witness.
    overlay_loader_rescan();  // a load asked for during the hold

    overlay_loader_tier_release(overlay::HOLDER_REPLAY);
    EXPECT_EQ(overlay_loader_get_native_exec(), 0) << "one hold remains";
    overlay_loader_tier_release(overlay::HOLDER_REPLAY);
    EXPECT_EQ(overlay_loader_get_native_exec(), 1) << "the value saved at the first hold";
    EXPECT_EQ(call(0x80100000), 1);

    const OverlayTierWitness w = witness();
    // The nested holds form one interval, from the first hold to the last release.
    EXPECT_EQ(w.intervals, 1u);
    EXPECT_EQ(w.blocked_dispatches, 1u);
    EXPECT_EQ(w.blocked_flag_changes, 1u);
    EXPECT_EQ(w.blocked_admissions, 1u);
    EXPECT_EQ(w.violations, 0u) << "nothing native ran during the hold";
    // The native entry counter is sampled at both ends of the interval. It reads 1 each time: one
    // native call came before the hold and none during it. The call after the release is outside
    // the interval and does not count.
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
    // The probe is a plain function pointer, so its lambda cannot capture anything; a static
    // variable is what it can still reach.
    static int resimulating = 0;
    overlay_loader_set_resimulating_probe([] { return resimulating; });
    resimulating = 1;
    EXPECT_EQ(overlay_loads_allowed(), 0);
    resimulating = 0;
    EXPECT_EQ(overlay_loads_allowed(), 1);
    // The probe is taken out again so that the loader does not go on asking this test's variable.
    overlay_loader_set_resimulating_probe(nullptr);
}

// The identifier comes from the environment and goes into JSON text, so letters, digits, dot,
// colon, hyphen and underscore are accepted, up to 96 characters. An identifier that breaks the
// rule becomes empty as a whole: at 97 characters nothing is cut, the field is blank.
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
        // The variable is read at each dump, so a new value takes effect without restarting the
        // loader.
        setenv("PSX_TIER_WITNESS_ID", c.id.c_str(), 1);
        const json j = dump(overlay_loader_tier_witness_json, 4096);
        EXPECT_EQ(j["measurement"], c.expected) << c.id;
        EXPECT_EQ(j["schema"], "overlay-tier-witness-v1");
        EXPECT_EQ(j["holders"]["netplay"], 1);
    }
    // The buffer starts out non-empty so that the empty string afterwards shows the function
    // cleared it. A dump that does not fit returns 0 and leaves no partial JSON behind.
    char small[64] = "x";
    EXPECT_EQ(overlay_loader_tier_witness_json(small, sizeof small), 0);
    EXPECT_STREQ(small, "") << "no truncated text";
    overlay_loader_tier_release(overlay::HOLDER_NETPLAY);
}

TEST_F(OverlayControls, NativeBlockListSeededFromTheEnvironmentAndBounded)
{
    add_one_library("80100000_00000001.so");
    // Commas and spaces both separate entries. The repeated address is merged and the zero is
    // skipped, so three items yield one entry.
    setenv("PSX_NATIVE_BLOCK", "0x80100000, 0x80100000 0", 1);
    init_loader();
    uint32_t list[overlay::NATIVE_BLOCK_CAP];
    ASSERT_EQ(overlay_loader_native_block_list(list, overlay::NATIVE_BLOCK_CAP), 1);
    // Entries are kept as 29-bit physical addresses: 0x80100000 with the segment bits masked off
    // is 0x00100000, so one entry covers the code through every segment alias.
    EXPECT_EQ(list[0], 0x00100000u);
    EXPECT_STREQ(overlay_loader_last_msg(),
                 "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80100000, 0x80100000 0'");
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(overlay_loader_native_block_hits(), 1u);

    // One entry is already there from the environment, so the 63 additions return the new totals 2
    // to 64 and fill the list exactly.
    for (uint32_t i = 1; i < 64; ++i) EXPECT_EQ(overlay_loader_native_block_add(0x80200000 + 4 * i), int(i + 1));
    EXPECT_EQ(overlay_loader_native_block_add(0x80300000), -1) << "a 65th entry";
    // 0xA0100000 masks to 0x00100000, which is listed. The search for an existing entry therefore
    // comes before the check for a full list, and the answer is the present total, not -1.
    EXPECT_EQ(overlay_loader_native_block_add(0xA0100000), 64) << "already listed (29-bit)";
    overlay_loader_native_block_clear();
    // Clearing empties the list and resets the hit counter too. A null list with capacity zero is
    // a valid way to ask for the number of entries.
    EXPECT_EQ(overlay_loader_native_block_list(nullptr, 0), 0);
    EXPECT_EQ(overlay_loader_native_block_hits(), 0u);
    EXPECT_EQ(call(0x80100000), 1);
}

TEST_F(OverlayControls, ContinuationModeRunsTheFunctionWhoseRangeHoldsThePc)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    // The probe watches one PC and records how dispatch handled it. It is set before the failing
    // call, yet the count read below is 1: the lookup outside continuation mode leaves no trace in
    // it.
    overlay_loader_cps_probe_set(0x80100004);
    EXPECT_EQ(call(0x80100004), 0) << "outside continuation mode only entries dispatch";
    g_psx_cps_mode = 1;
    // A miss is remembered for its address, and switching the mode does not clear that memory.
    // Without this call the next dispatch could be answered from the old miss.
    overlay_loader_note_code_write();  // forget the remembered miss
    ASSERT_EQ(call(0x80100004), 1);
    // The PC is the second instruction, but the library's function runs as a whole: its range
    // covers 0x80100000 up to 0x8010000C, which holds 0x80100004.
    EXPECT_EQ(cpu_.gpr[2], 42u);
    uint32_t pc = 0, found = 0;
    uint64_t count = 0;
    int32_t ci = 0, ranges = 0, matched = 0, outcome = 0, in_range = 0;
    overlay_loader_cps_probe_get(&pc, &count, &found, &ci, &ranges, &matched, &outcome, &in_range);
    // The probe reports physical addresses. The first is the PC that was asked for, and the one
    // found is the entry of the function that was chosen.
    EXPECT_EQ(pc, 0x00100004u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(found, 0x00100000u);
    EXPECT_EQ(ci, 0);
    EXPECT_EQ(ranges, 1);
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(in_range, 1);
    // The ring records the dispatched PC on this path.
    const json ring = dump(overlay_loader_dump_native_ring);
    // This path logs the PC with its segment bits, while an ordinary entry dispatch logs the
    // physical address, such as 0x00100000.
    EXPECT_EQ(ring["recent"][0]["addr"], "0x80100004");

    // More functions whose ranges hold the PC: the highest tier, then the newest, runs.
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
    // The three functions differ in what they add to 41. The tcc library would give 141 but is
    // outranked by the one loaded at the start, so the result stays 42. The gcc library adds 2
    // and, being newer than the first, wins with 43.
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
    // The loader picks these settings up when it is initialised, so they can be removed again
    // right after init_loader() without affecting the test and without leaking into later ones.
    setenv("PSX_OVERLAY_IRQ_POST_PUMP", "1", 1);
    setenv("PSX_OVERLAY_IRQ_BUDGET", "1000", 1);
    add_one_library("80100000_00000001.so");
    init_loader();
    unsetenv("PSX_OVERLAY_IRQ_POST_PUMP");
    unsetenv("PSX_OVERLAY_IRQ_BUDGET");
    // Reads the third output alone, the number of return checks that were skipped; the null
    // arguments are outputs not wanted here.
    const auto suppressed = [] {
        uint64_t n = 0;
        overlay_loader_get_irq_suppress(nullptr, nullptr, &n);
        return n;
    };
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(suppressed(), 0u) << "the first return checks";
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(suppressed(), 1u) << "within the budget";
    // Moves the clock on by a full budget of 1000 cycles. The next return checks again, so the
    // skipped count stays at 1, and that check starts a new budget: the call after it is skipped
    // and brings the count to 2.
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
    // Sequence numbers start at 1, so after two calls the newest record has number 2, equal to the
    // total.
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
    // Changes one byte of the compiled function in RAM. The dumps compute the live CRC when asked,
    // so the candidate stops matching although it remains registered.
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
    EXPECT_EQ(lazy["entries"][0]["match"], 0);
    // Containing the address and matching the contents are separate answers: the range still
    // covers the PC although the bytes in it have changed.
    EXPECT_EQ(lazy["entries"][0]["contains"], 1);

    // Too small for any record: the brackets still close.
    for (auto fn : {overlay_loader_dump_candidates, overlay_loader_dump_native_ring, overlay_loader_dump_shadow}) {
        char small[256];
        fn(small, sizeof small);
        // accept() checks the syntax without throwing, so a broken dump shows up as a failed
        // expectation with its text.
        EXPECT_TRUE(json::accept(small)) << small;
    }
}

// A ring that has wrapped: the dump holds each of its records once, newest first.
TEST_F(OverlayControls, AWrappedNativeRingDumpsEveryRecordOnce)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    // One call more than the ring has slots, so exactly the record numbered 1 is overwritten.
    for (int i = 0; i <= overlay::NATIVE_RING; ++i) ASSERT_EQ(call(0x80100000), 1);
    // A full ring needs far more room than the default 64 KiB, or the dump would stop early and
    // the record count would fall short.
    const json ring = dump(overlay_loader_dump_native_ring, size_t(16) << 20);
    ASSERT_EQ(ring["recent"].size(), size_t(overlay::NATIVE_RING));
    EXPECT_EQ(ring["recent"].front()["seq"], overlay::NATIVE_RING + 1);
    EXPECT_EQ(ring["recent"].back()["seq"], 2) << "the oldest left";
}

// Every dump, at every buffer size: nothing written past the size, the length
// returned is the text's, a cut header is the full text's start, and once the
// header and its closing text fit the dump parses and holds the first records
// in order: each added while more than its room remains and while it fits
// with the closing text, the first that does not ending the list.
TEST_F(OverlayControls, DumpsFitEveryBufferSizeAndParseOnceTheirFrameFits)
{
    add_one_library("80100000_00000001.so");
    {
        // A library whose entry shares the lazy bucket of 0x80100000 but is another address.
        put_words(0x110000, kAddOneWords, 3);
        char other[96];
        std::snprintf(other, sizeof other, "F 80110000 %08X\nR 80110000 C\n", ram_crc(0x110000, 12));
        const fs::path lib = tag() / "80110000_00000001.so";
        write_text(fs::path(lib).replace_extension(".ranges"), other);
        build_library(lib, library_head() + add_one(0x80110000));
    }
    init_loader();
    ASSERT_EQ(call(0x80100000), 1);
    ASSERT_EQ(call(0x80100000), 1);
    // Two more candidates for the entry, with records of lengths that let a
    // later record fit where an earlier one was left out.
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
    for (const char* name : {"80100000_00000002.so", "80100000_00000003.so"}) {
        const fs::path lib = tag("tcc") / name;
        write_text(fs::path(lib).replace_extension(".ranges"), man);
        build_library(lib, library_head() + add_one(0x80100000));
        ASSERT_GT(load_one_dll(lib.c_str(), nullptr), 0) << overlay_loader_last_msg();
    }
    // The test writes into the loader's own state, because records of chosen lengths cannot be
    // produced reliably through calls alone.
    auto& g = *overlay::detail::g;
    ASSERT_EQ(g.cand_n, 3);
    int chain_head = 0;
    // The chain's head is the candidate that no other candidate's next field points to. Three
    // candidates share the entry, so exactly one index passes.
    for (int i = 0; i < 3; ++i)
        if (g.cand[0].next != i && g.cand[1].next != i && g.cand[2].next != i) chain_head = i;
    // Candidate 1 is widened to be the long record in the middle of the full list, and the head to
    // be the long first one of the chain dump. They have to be different candidates for the two
    // cases to stay separate.
    ASSERT_NE(chain_head, 1);
    // 4000000000 has ten digits and still fits in 32 bits, which makes this record much longer
    // than its neighbours.
    g.cand[1].validated_gen = g.cand[1].diff_passes = 4000000000u;  // the middle of the whole list
    g.cand[1].state = -2000000000;
    g.cand[chain_head].device_touch = 4000000000u;                  // the first of the entry's chain
    g.sdiv_n = 2;
    for (int i = 0; i < 2; ++i) {
        g.sdiv[i] = {};
        g.sdiv[i].seq = 1u + uint64_t(i);
        g.sdiv[i].addr = 0x00100000;
        g.sdiv[i].kind = 2;
        g.sdiv[i].reg_native = 0x2B;
    }
    g.detail = {};
    g.detail.captured = true;
    g.detail.addr = 0x00100000;
    // Three native registers differ from the interpreter's zeros, which gives the detail dump its
    // three register records.
    for (int r : {0, 2, 31}) g.detail.native_gpr[r] = 1;  // "zero" is longer than the names after it

    using Fn = std::function<int(char*, size_t)>;
    const struct {
        const char* name;
        Fn fn;
        size_t records;     // in the whole dump
        size_t room;        // records are added while more than this remains
        size_t closing;     // the text after the records
    } dumps[] = {
        {"native ring", overlay_loader_dump_native_ring, 2, 140, 2},
        {"candidates", overlay_loader_dump_candidates, 3, 160, 1},
        {"candidates at", [](char* b, size_t n) { return overlay_loader_dump_candidates_at(0x80100000, b, n); }, 3,
         180, 1},
        {"lazy at", [](char* b, size_t n) { return overlay_loader_dump_lazy_at(0x80100000, b, n); }, 1, 320, 2},
        {"shadow", overlay_loader_dump_shadow, 2, 200, 2},
        {"shadow detail", overlay_loader_dump_shadow_detail, 3, 119, 104},
    };
    // The register list reads the 32 registers only (HI differs from r0's interpreter
    // value just past them), and nothing of a detail not captured.
    g.detail.native_hi = 5;
    // The order matters: the loop ends with captured set to true, the state the size sweep below
    // needs in order to find three register records.
    for (const bool captured : {false, true}) {
        g.detail.captured = captured;
        std::string text(1 << 14, '\0');
        overlay_loader_dump_shadow_detail(text.data(), text.size());
        const json detail = json::parse(text.c_str());
        EXPECT_EQ(detail["captured"], captured ? 1 : 0);
        // Without a capture the list is empty even though the register values still differ, so the
        // flag decides and not the leftover data.
        EXPECT_EQ(detail["regs"].size(), captured ? 3u : 0u) << text.c_str();
    }
    // The shadow flag reads as it stands.
    for (const bool in_shadow : {true, false}) {
        g.in_shadow = in_shadow;
        std::string text(1 << 14, '\0');
        overlay_loader_dump_shadow(text.data(), text.size());
        EXPECT_EQ(json::parse(text.c_str())["in_shadow"], in_shadow ? 1 : 0);
    }
    // The lazy records before any RAM changed: the library called is loaded, the other not.
    for (const auto& [pc, loaded] : {std::pair{0x80100000u, 1}, std::pair{0x80110000u, 0}}) {
        std::string text(4096, '\0');
        overlay_loader_dump_lazy_at(pc, text.data(), text.size());
        const json entries = json::parse(text.c_str())["entries"];
        ASSERT_EQ(entries.size(), 1u) << text.c_str();
        EXPECT_EQ(entries[0]["loaded"], loaded) << text.c_str();
        EXPECT_EQ(entries[0]["match"], 1) << text.c_str();
        EXPECT_EQ(entries[0]["contains"], 1) << text.c_str();
    }
    // Finds the record list in any of the dumps: the candidate dumps are bare arrays, the others
    // keep theirs under one of four keys. With none of these present the result is an empty array.
    const auto records = [](const json& j) -> json {
        if (j.is_array()) return j;
        for (const char* key : {"recent", "entries", "records", "regs"})
            if (j.contains(key)) return j[key];
        return json::array();
    };
    for (const auto& d : dumps) {
        SCOPED_TRACE(d.name);
        std::string full(1 << 16, '\0');
        full.resize(size_t(d.fn(full.data(), full.size())));
        const json all = records(json::parse(full));
        ASSERT_EQ(all.size(), d.records) << full;
        // The header runs up to and including the first opening bracket; whatever follows it is
        // records and closing text.
        const size_t head = full.find('[') + 1;
        // Each record's length with its separator: the records are flat objects.
        std::vector<size_t> lengths;
        // Each step stops at a closing brace and resumes at the comma after it, so every record
        // but the first is measured with its leading comma. The last has no successor to find; its
        // length is what remains once the header, the closing text and the others are subtracted.
        for (size_t from = head, at; (at = full.find("},{", from)) != std::string::npos; from = at + 1)
            lengths.push_back(at + 1 - from);
        lengths.push_back(full.size() - d.closing - head - std::accumulate(lengths.begin(), lengths.end(), size_t(0)));
        ASSERT_EQ(lengths.size(), d.records);
        // Models how many records a buffer of this size should hold. The comparison is strict
        // because one byte goes to the terminator. With a reserve of 140, closing text of 2 and
        // 150 bytes after the header, a first record of 147 fits, as 149 is below 150; one of 148
        // does not, and no later record is tried.
        const auto fitting = [&](size_t size) {
            size_t room = size - head, k = 0;
            while (k < lengths.size() && room > d.room && lengths[k] + d.closing < room) room -= lengths[k++];
            return k;
        };
        EXPECT_EQ(d.fn(nullptr, 64), 0);
        // Tries every size one byte at a time, to just past the point where the whole dump plus
        // its reserve fits, so both the cut-off sizes and the complete output are met.
        for (size_t size = 0; size <= full.size() + d.room + 2; ++size) {
            // The eight marker characters lie beyond the size the function is told, so a single
            // byte written too far changes them.
            std::string buf(size + 8, '#');
            const int n = d.fn(buf.data(), size);
            EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "at " << size;
            // With size zero there is no room even for a terminator, so the function must leave
            // the buffer alone and the text cannot be read back.
            if (size == 0) {
                EXPECT_EQ(n, 0);
                continue;
            }
            const std::string text = buf.c_str();
            ASSERT_EQ(size_t(n), text.size()) << "at " << size;
            // A cut header is a plain prefix, one character shorter than the buffer because of the
            // terminator.
            if (size <= head) {
                EXPECT_EQ(text, full.substr(0, size - 1));
            }
            if (size > full.size() + d.room) {
                EXPECT_EQ(text, full) << "room for every record";
            }
            // The frame needs the header, the closing text and a terminator. At or below this size
            // the output cannot be complete JSON, so only the bounds and the length have been
            // checked.
            if (size <= head + d.closing) continue;
            ASSERT_TRUE(json::accept(text)) << "at " << size << ": " << text;
            const json kept = records(json::parse(text));
            ASSERT_EQ(kept.size(), fitting(size)) << "at " << size << ": " << text;
            for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], all[i]) << "in order, at " << size;
        }
    }
}

// The getters the debug server and the per-VBlank report read: each output
// gives its own counter (all set apart here), and a null output is skipped.
TEST_F(OverlayControls, DiagnosticGettersGiveEachCounterInItsPlace)
{
    // Every field gets its own number, so a getter that mixes up two counters returns a value that
    // belongs elsewhere and fails.
    auto& g = *overlay::detail::g;
    g.native_inprogress = 0x00100010;
    g.bad_entry_owner = 3, g.bad_entry_pc = 0x80100020, g.bad_entry_reports = 4;
    g.disp_native_kernel = 5;
    // Row 0 holds 100 plus the reason and row 1 holds 200 plus the reason. Row 1 is the kernel
    // window's row, as the sums below show.
    for (int b = 0; b < 2; ++b)
        for (int r = 0; r < overlay::MISS_REASONS; ++r) g.stats.miss[b][r] = uint64_t(100 * (b + 1) + r);
    g.nloaded_paths = 6, g.stats.invalidations = 7, g.stats.disp_native = 8, g.stats.stale_blocked = 9;
    g.last_store_pc = 0x80100030, g.last_store_addr = 0x80100040, g.last_store_size = 2;
    g.stats.revalidations = 10, g.stats.valid_count = 11, g.stats.selfmod = 12, g.cand_n = 0, g.ndlls = 13;
    g.last_crc = 0xC0FFEE, g.stats.rehashes = 14, g.rehash_misses = 15;
    g.modtext_loads = 16, g.modtext_taken_out = 17, g.modtext_backed_off = 18, g.modtext_load_bound = 19;
    g.modtext_load_limit = 20, g.shadow_calls = 21, g.shadow_divs = 22;
    g.detail = {};
    g.detail.addr = 0x00100090;  // kept from a capture since cleared
    for (int i = 0; i < overlay::detail::CI_COUNTERS; ++i) g.ci_skip[i] = uint64_t(30 + i);
    g.stats.gen_fastpath = 40, g.range_link_n = 41, g.range_index_overflow = true, g.lazy_man_n = 0;
    g.lazy_man_overflow = true, g.stats.cand_overflow = 42, g.stats.pair_aliases = 43;
    g.stats.segment_alias_interp = 44, g.stats.segment_native = 45, g.stats.abi_rejected = 46;
    // Slots 9 and 11 tie at 12 and slot 7 is lower, which tests both the search for the maximum
    // and the rule for equal counts.
    g.hot[7] = {0x00100050, 9}, g.hot[9] = {0x00100060, 12}, g.hot[11] = {0x00100070, 12};

    EXPECT_EQ(overlay_loader_get_inprogress(), 0x00100010u);
    int32_t owner = 0;
    uint32_t pc = 0;
    uint64_t reports = 0;
    overlay_loader_bad_entry_stats(&owner, &pc, &reports);
    EXPECT_EQ(std::tuple(owner, pc, reports), std::tuple(3, 0x80100020u, uint64_t(4)));
    uint64_t kernel_native = 0, kernel_misses = 0;
    overlay_loader_get_kernel_window_dispatch(&kernel_native, &kernel_misses);
    uint64_t inside_sum = 0, all_sum = 0;
    // The kernel misses are the sum of row 1 alone. The overall total adds both rows: 100 + r and
    // 200 + r make 300 + 2r for each reason.
    for (int r = 0; r < overlay::MISS_REASONS; ++r) inside_sum += 200u + uint64_t(r), all_sum += 300u + 2u * r;
    EXPECT_EQ(kernel_native, 5u);
    EXPECT_EQ(kernel_misses, inside_sum);
    uint64_t reasons[2][overlay::MISS_REASONS + 1] = {};  // one guard word past each
    reasons[0][overlay::MISS_REASONS] = reasons[1][overlay::MISS_REASONS] = 7;
    overlay_loader_get_miss_reasons(reasons[0], reasons[1]);
    for (int r = 0; r < overlay::MISS_REASONS; ++r) {
        EXPECT_EQ(reasons[0][r], 100u + uint64_t(r)) << r;
        EXPECT_EQ(reasons[1][r], 200u + uint64_t(r)) << r;
    }
    EXPECT_EQ(reasons[0][overlay::MISS_REASONS] + reasons[1][overlay::MISS_REASONS], 14u) << "nothing past the arrays";

    // Outputs that should come back as zero start at another value, here 1, so a getter that
    // forgets to write them is noticed.
    uint64_t loaded = 0, invalidations = 0, zero = 1, native = 0, misses = 0, stale = 0, again = 0, reval = 0;
    uint32_t store_pc = 0, store_addr = 0, store_size = 0;
    overlay_loader_get_counters(&loaded, &invalidations, &zero, &native, &misses, &stale, &store_pc, &store_addr,
                                &store_size, &again, &reval);
    // Two outputs need care: the third is always reported as zero here, and the one called again
    // repeats the number of loaded paths.
    EXPECT_EQ(std::tuple(loaded, invalidations, zero, native, misses, stale, again, reval),
              std::tuple(uint64_t(6), uint64_t(7), uint64_t(0), uint64_t(8), all_sum, uint64_t(9), uint64_t(6),
                         uint64_t(10)));
    EXPECT_EQ(std::tuple(store_pc, store_addr, store_size), std::tuple(0x80100030u, 0x80100040u, 2u));
    uint64_t timing[3] = {1, 1, 1};
    overlay_loader_get_load_timing(&timing[0], &timing[1], &timing[2]);
    EXPECT_EQ(timing[0] + timing[1] + timing[2], 0u);

    // The hottest entry (the first of two equal counts), then every count is cleared.
    uint32_t hot_pc = 0, hot_count = 0;
    overlay_loader_take_hot_native(&hot_pc, &hot_count);
    EXPECT_EQ(std::tuple(hot_pc, hot_count), std::tuple(0x00100060u, 12u));
    // Taking the hottest entry also resets the table, so a second call straight after it finds
    // nothing and reports zeros.
    overlay_loader_take_hot_native(&hot_pc, &hot_count);
    EXPECT_EQ(std::tuple(hot_pc, hot_count), std::tuple(0u, 0u));

    int32_t valid = 0, candidates = -1, libraries = 0;
    uint64_t selfmod = 0, rehashes = 0, rehash_misses = 0;
    uint32_t crc = 0, crc_again = 0;
    overlay_loader_get_reload_debug(&valid, &selfmod, &candidates, &libraries, &crc, &rehashes, &rehash_misses,
                                    &crc_again);
    EXPECT_EQ(std::tuple(valid, selfmod, candidates, libraries, crc, rehashes, rehash_misses, crc_again),
              std::tuple(11, uint64_t(12), 0, 13, 0xC0FFEEu, uint64_t(14), uint64_t(15), 0xC0FFEEu));
    rehashes = rehash_misses = 0;
    overlay_loader_get_rehash_counts(&rehashes, &rehash_misses);
    EXPECT_EQ(std::tuple(rehashes, rehash_misses), std::tuple(uint64_t(14), uint64_t(15)));
    uint64_t loads = 0, taken = 0, backed = 0, bound = 0;
    uint32_t limit = 0, load_limit = 0;
    overlay_loader_get_modified_text(&loads, &taken, &backed, &limit);
    EXPECT_EQ(std::tuple(loads, taken, backed, limit), std::tuple(uint64_t(16), uint64_t(17), uint64_t(18), 32u));
    zero = 1;
    overlay_loader_get_modified_text_loads(&zero, &bound, &load_limit);
    EXPECT_EQ(std::tuple(zero, bound, load_limit), std::tuple(uint64_t(0), uint64_t(19), 20u));
    uint64_t calls = 0, divergences = 0;
    uint32_t captured = 1;
    overlay_loader_get_shadow_summary(&calls, &divergences, &captured);
    // An address from an earlier capture is still stored, but the summary reports 0 as long as the
    // captured flag is off.
    EXPECT_EQ(std::tuple(calls, divergences, captured), std::tuple(uint64_t(21), uint64_t(22), 0u)) << "none captured";
    g.detail.captured = true, g.detail.addr = 0x00100080;
    overlay_loader_get_shadow_summary(nullptr, nullptr, &captured);
    EXPECT_EQ(captured, 0x00100080u);
    uint64_t skips[6] = {};
    overlay_loader_get_ci_skip_diag(&skips[0], &skips[1], &skips[2], &skips[3], &skips[4], &skips[5]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(skips[i], uint64_t(30 + i)) << i;

    EXPECT_EQ(overlay_loader_gen_fastpath(), 40u);
    EXPECT_EQ(overlay_loader_range_link_count(), 41);
    EXPECT_EQ(overlay_loader_range_index_overflow(), 1);
    EXPECT_EQ(overlay_loader_lazy_manifest_count(), 0);
    EXPECT_EQ(overlay_loader_lazy_manifest_overflow(), 1);
    EXPECT_EQ(overlay_loader_candidate_overflow(), 42u);
    EXPECT_EQ(overlay_loader_pair_aliases(), 43u);
    EXPECT_EQ(overlay_loader_segment_alias_interp(), 44u);
    EXPECT_EQ(overlay_loader_segment_native(), 45u);
    EXPECT_EQ(overlay_loader_abi_rejected(), 46u);
    g.range_index_overflow = g.lazy_man_overflow = false;
    EXPECT_EQ(overlay_loader_range_index_overflow() + overlay_loader_lazy_manifest_overflow(), 0);
    // The resident CRC is the last one the loader computed; the address passed in does not change
    // it, and the extra output is set to 0.
    uint32_t out = 7;
    EXPECT_EQ(psx_overlay_resident_crc_at(0x80100000, &out), 0xC0FFEEu);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(overlay_loader_check_cache(), 0);

    // Status: the names cut to their buffers, the checked regions up to the caller's maximum.
    g.active = true, g.nchecked = 3, g.last_file_found = 1;
    std::snprintf(g.cache_dir, sizeof g.cache_dir, "/cache/root");
    std::snprintf(g.game_id, sizeof g.game_id, "SLUS_123");
    for (int i = 0; i < 3; ++i) g.checked[i] = 0x00100000u + 0x1000u * uint32_t(i);
    int32_t active = 0, checked_count = 0, listed = 0, found = 0;
    char root[6] = "xxxxx", game[64] = "x";
    uint32_t checked[2] = {}, last = 0;
    valid = 0;
    EXPECT_EQ(overlay_loader_get_status(&active, &valid, &checked_count, root, sizeof root, game, sizeof game, checked,
                                        2, &listed, &last, &found),
              1);
    EXPECT_EQ(std::tuple(active, valid, checked_count, listed, last, found), std::tuple(1, 11, 3, 2, 0xC0FFEEu, 1));
    // Six bytes hold five characters and the terminator, so /cache/root is cut to /cach and stays
    // a proper string.
    EXPECT_EQ(std::string(root), "/cach");
    EXPECT_EQ(std::string(game), "SLUS_123");
    EXPECT_EQ(std::tuple(checked[0], checked[1]), std::tuple(0x00100000u, 0x00101000u));
    // The capacities are non-zero while the buffers are null, so the function has to test the
    // pointers and not rely on the sizes.
    EXPECT_EQ(overlay_loader_get_status(nullptr, nullptr, nullptr, nullptr, 8, nullptr, 8, nullptr, 8, &listed, nullptr,
                                        nullptr),
              1);
    EXPECT_EQ(listed, 0) << "no list to fill";
    g.active = false;
    // The return value mirrors the active flag, so a caller can ask for it without supplying a
    // single output.
    EXPECT_EQ(overlay_loader_get_status(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                        nullptr),
              0);
    // Every output of every getter may be null.
    overlay_loader_bad_entry_stats(nullptr, nullptr, nullptr);
    overlay_loader_get_kernel_window_dispatch(nullptr, nullptr);
    overlay_loader_get_miss_reasons(nullptr, nullptr);
    overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    overlay_loader_take_hot_native(nullptr, nullptr);
    overlay_loader_get_reload_debug(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    overlay_loader_get_ci_skip_diag(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(psx_overlay_resident_crc_at(0, nullptr), 0xC0FFEEu);
}

// The log's switch is read from the environment once, on first use: each
// row runs in a fresh process.
TEST_F(OverlayControls, FunctionPointerLogSwitchIsReadOnce)
{
    // In this style gtest starts the test binary again for each death test, so every row has its
    // own first read. A plain fork would inherit a switch that had already been read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, int> rows[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"00", 0}, {"1", 1}, {"yes", 1}};
    for (const auto& [value, on] : rows) {
        // The child reads the switch, sets the variable to the opposite and reads again. Its exit
        // code is the first answer, or 7 if the second one differed, so a single code checks both
        // the value and that it stays fixed.
        EXPECT_EXIT(
            {
                if (value)
                    ::setenv("PSX_OVERLAY_FP_LOG", value, 1);
                else
                    ::unsetenv("PSX_OVERLAY_FP_LOG");
                const int32_t first = overlay_fp_enabled();
                ::setenv("PSX_OVERLAY_FP_LOG", first ? "0" : "1", 1);
                std::_Exit(overlay_fp_enabled() == first ? first : 7);
            },
            ::testing::ExitedWithCode(on), "")
            << (value ? value : "unset");
    }
}

TEST_F(OverlayControls, FunctionPointerLogFileHoldsBothRegisterSets)
{
    CPUState cpu{};
    // Each register holds 0x100 plus its number, so a swapped index would show in the log: r2 is
    // 0x102 and r31 is 0x11F.
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x100u + uint32_t(r);
    cpu.hi = 0xAAAA0000, cpu.lo = 0x5555;
    OverlayRegsSnapshot before;
    overlay_regs_snap(&before, &cpu);
    cpu.gpr[2] = 0xBEEF, cpu.gpr[31] = 0x80010000, cpu.hi = 0x1234, cpu.lo = 0x5678;
    // The CRCs cover r1-r31, HI and LO: r0 is left out.
    const auto crc_of = [](const uint32_t* gpr, uint32_t hi, uint32_t lo) {
        // Words 1 to 31 of the register file, then HI and LO, make 33 words or 132 bytes.
        std::vector<uint32_t> words(gpr + 1, gpr + 32);
        words.push_back(hi);
        words.push_back(lo);
        return crc32_compute(words.data(), words.size() * 4);
    };
    const uint32_t in_crc = crc_of(before.gpr, 0xAAAA0000, 0x5555), out_crc = crc_of(cpu.gpr, 0x1234, 0x5678);
    EXPECT_EQ(overlay_regs_crc(&cpu), out_crc);
    cpu.gpr[0] = 7;
    EXPECT_EQ(overlay_regs_crc(&cpu), out_crc) << "r0 is not part of it";
    OverlayRegsSnapshot untouched = before;
    overlay_regs_snap(&untouched, nullptr);
    overlay_regs_snap(nullptr, &cpu);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0) << "nothing to copy from";
    // r0 gets its earlier value back after serving to show that it does not enter the CRC.
    cpu.gpr[0] = 0x100;
    EXPECT_EQ(overlay_fp_log(0x80100000, nullptr, &cpu, 1), out_crc) << "without a snapshot nothing is logged";
    const fs::path file = cache_ / "fp.json";
    // The log is shared by the whole process and may already hold records, so its present length
    // is taken first. A failed write gives -1, which the comparison below counts as zero.
    const int logged = overlay_loader_write_fp_file(file.c_str());
    EXPECT_EQ(overlay_fp_log(0xA0100004, &before, &cpu, 0), out_crc);
    EXPECT_EQ(overlay_fp_log(0x80100000, &before, &cpu, 1), out_crc);
    const int n = overlay_loader_write_fp_file(file.c_str());
    // Two records were added since, but the file cannot hold more than the ring's 65536.
    ASSERT_EQ(n, std::min(std::max(logged, 0) + 2, 65536));
    json j = json::parse(read_text(file));
    ASSERT_EQ(int(j.size()), n);
    const json& last = j.back();
    const json& previous = j[j.size() - 2];
    // The log stores physical addresses, so 0xA0100004 comes back as 0x00100004. The file runs
    // from oldest to newest, which puts the latest call at the back.
    EXPECT_EQ(previous["addr"], "0x00100004");
    EXPECT_EQ(previous["native"], 0);
    EXPECT_EQ(last["addr"], "0x00100000");
    EXPECT_EQ(last["native"], 1);
    EXPECT_EQ(last["seq"].get<uint64_t>(), previous["seq"].get<uint64_t>() + 1);
    EXPECT_EQ(last["cycle"].get<uint64_t>(), psx_get_cycle_count());
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", in_crc);
    EXPECT_EQ(last["in"], hex);
    std::snprintf(hex, sizeof hex, "0x%08X", out_crc);
    EXPECT_EQ(last["out"], hex);
    // The 32 general registers come first, r0 included, followed by HI at index 32 and LO at index
    // 33.
    ASSERT_EQ(last["in_regs"].size(), 34u);
    ASSERT_EQ(last["out_regs"].size(), 34u);
    EXPECT_EQ((std::vector<std::string>{last["in_regs"][0], last["in_regs"][2], last["in_regs"][31],
                                        last["in_regs"][32], last["in_regs"][33]}),
              (std::vector<std::string>{"0x00000100", "0x00000102", "0x0000011F", "0xAAAA0000", "0x00005555"}));
    EXPECT_EQ((std::vector<std::string>{last["out_regs"][2], last["out_regs"][31], last["out_regs"][32],
                                        last["out_regs"][33]}),
              (std::vector<std::string>{"0x0000BEEF", "0x80010000", "0x00001234", "0x00005678"}));
    // The writer does not create missing folders; an unusable path, an empty one and a null one
    // give the same answer.
    EXPECT_EQ(overlay_loader_write_fp_file((cache_ / "missing" / "fp.json").c_str()), -1);
    EXPECT_EQ(overlay_loader_write_fp_file(""), -1);
    EXPECT_EQ(overlay_loader_write_fp_file(nullptr), -1);

    // The ring keeps the newest 65536 records, oldest first.
    const uint64_t first_seq = last["seq"].get<uint64_t>() + 1;
    // Three records more than the ring holds, so the first three of this loop are overwritten. The
    // oldest left is i = 3, at address 4 * 3 = 0xC, and the newest is i = 65538, at 4 * 65538 =
    // 0x40008.
    for (uint32_t i = 0; i < 65536 + 3; ++i) overlay_fp_log(0x80000000u + 4 * i, &before, &cpu, 1);
    ASSERT_EQ(overlay_loader_write_fp_file(file.c_str()), 65536);
    // One record a line: the first and the last are enough to read.
    const std::string text = read_text(file);
    // The search for the last line starts before the final newline, which would otherwise be found
    // itself.
    const size_t second_line = text.find('\n'), last_line = text.rfind('\n', text.size() - 2);
    ASSERT_NE(last_line, std::string::npos);
    // Drops the opening bracket in front of the first record and the comma behind it. The next
    // line does the same for the last record, leaving off the closing bracket and the newline.
    const json front = json::parse(text.substr(1, second_line - 2));
    const json back = json::parse(text.substr(last_line + 1, text.size() - last_line - 3));
    EXPECT_EQ(front["seq"].get<uint64_t>(), first_seq + 3);
    EXPECT_EQ(front["addr"], "0x0000000C");
    EXPECT_EQ(back["seq"].get<uint64_t>(), first_seq + 65538);
    EXPECT_EQ(back["addr"], "0x00040008");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65536);
}
