// Dispatch: a candidate runs natively only after its ranges are proven to
// match RAM; stores make it stale, restoring revalidates, a store into the
// running function blacklists it, and libraries load lazily when RAM matches.
#include "overlay_fixture.h"

using namespace overlay_test;

namespace {

class OverlayDispatch : public Machine {
protected:
    // A second overlay at the first one's address: RAM now holds "add two",
    // and its library arrives under the next name.
    void load_add_two_overlay()
    {
        const uint32_t add_two[] = {0x24820002, 0x03E00008, 0x00000000};
        put_words(0x100000, add_two, 3);
        char man[96];
        std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
        write_text(tag() / "80100000_00000002.ranges", man);
        build_library(tag() / "80100000_00000002.so",
                      library_head() + "void func_80100000(CPUState* c) { c->gpr[2] = c->gpr[4] + 2; c->pc = c->gpr[31]; }\n");
    }
};

}  // namespace

TEST_F(OverlayDispatch, RunsNativelyOnlyWhileRamMatches)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    ASSERT_EQ(call(0x80100000), 1);  // loaded lazily: RAM matches the manifest
    EXPECT_EQ(cpu_.gpr[2], 42u);
    EXPECT_EQ(cpu_.pc, 0x80001230u);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
    EXPECT_EQ(overlay_loader_is_candidate(0x80100000), 1);

    psx_write_byte(0x80100001, 0x99);  // one byte of the routine changes
    EXPECT_EQ(call(0x80100000), 0) << "a stale candidate is interpreted";
    EXPECT_EQ(stats().invalidations, 1u);

    psx_write_byte(0x80100001, 0x00);  // and is put back
    ASSERT_EQ(call(0x80100000, 1), 1);
    EXPECT_EQ(cpu_.gpr[2], 2u);
    EXPECT_EQ(stats().revalidations, 1u);

    // Unchanged pages: the fast path, no CRC.
    const uint64_t rehashes = stats().rehashes;
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(stats().rehashes, rehashes);
    EXPECT_GE(stats().gen_fastpath, 1u);
}

// Two overlays loaded in turn at one address: each library runs only while
// RAM holds the code it was built from.
TEST_F(OverlayDispatch, OverlaysSharingAnEntryRunWhicheverRamHolds)
{
    add_one_library("80100000_00000001.so");
    load_add_two_overlay();
    init_loader();
    ASSERT_EQ(call(0x80100000, 10), 1);
    EXPECT_EQ(cpu_.gpr[2], 12u) << "RAM holds the second overlay";
    put_words(0x100000, kAddOneWords, 3);
    ASSERT_EQ(call(0x80100000, 10), 1);
    EXPECT_EQ(cpu_.gpr[2], 11u) << "and now the first";
}

TEST_F(OverlayDispatch, Kseg1AliasIsAMiss)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(call(0xA0100000), 0);
    EXPECT_EQ(stats().segment_alias_interp, 1u);
}

TEST_F(OverlayDispatch, StoreIntoTheRunningFunctionBlacklistsIt)
{
    // The native routine stores into its own code while it runs.
    add_one_library("80100000_00000001.so",
                    "void psx_write_byte(uint32_t a, uint32_t v);\n"
                    "void func_80100000(CPUState* c) { psx_write_byte(0x80100008u, 0); c->gpr[2] = 7; "
                    "c->pc = c->gpr[31]; }\n");
    init_loader();
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(cpu_.gpr[2], 7u) << "the running function finishes";
    EXPECT_EQ(stats().selfmod, 1u);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("blacklist self-mod entry 0x00100000"), std::string::npos)
        << overlay_loader_last_msg();
    EXPECT_EQ(call(0x80100000), 0) << "and never runs again";
}

TEST_F(OverlayDispatch, NativeOffCountsWhatWouldHaveRun)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    overlay_loader_set_native_exec(0);
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(stats().would_run_native, 1u);
    overlay_loader_set_native_exec(1);
    EXPECT_EQ(call(0x80100000), 1);
}

TEST_F(OverlayDispatch, NoLazyLoadWhileRamDiffers)
{
    add_one_library("80100000_00000001.so");
    psx_write_word(0x80100000, 0x24820002);  // addiu v0, a0, 2: not the compiled code
    init_loader();
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(stats().miss[0][overlay::MISS_LAZY_CACHED], 1u) << "the second miss is remembered";
    psx_write_word(0x80100000, kAddOneWords[0]);
    EXPECT_EQ(call(0x80100000), 1);
}

TEST_F(OverlayDispatch, LibraryThatFailedToLoadIsNotRetried)
{
    // The manifest names a function the library does not export.
    add_one_library("80100000_00000001.so", "void func_80100004(CPUState* c) { (void)c; }\n");
    init_loader();
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("missing func_80100000"), std::string::npos);
    const uint64_t misses = stats().miss[0][overlay::MISS_NONE_IN_WINDOW];
    // A fresh generation (a code write elsewhere) lets the dispatcher look again: the library stays failed.
    overlay_loader_note_code_write();
    std::string before = overlay_loader_last_msg();
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), before) << "no second load attempt";
    EXPECT_EQ(stats().miss[0][overlay::MISS_NONE_IN_WINDOW], misses + 1);
}

TEST_F(OverlayDispatch, DelaySlotOutsideTheRangeLeavesTheCandidateStale)
{
    // j 0x80100100 as the last word: its delay slot lies past the range.
    const uint32_t words[] = {0x24820001, 0x08040040};
    put_words(0x100000, words, 2);
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 8\n", ram_crc(0x100000, 8));
    const fs::path lib = tag() / "80100000_00000001.so";
    write_text(fs::path(lib).replace_extension(".ranges"), man);
    build_library(lib, library_head() + add_one(0x80100000));
    init_loader();
    ASSERT_GT(load_one_dll(lib.c_str(), nullptr), 0);
    EXPECT_EQ(call(0x80100000), 0);
    EXPECT_EQ(stats().valid_count, 0);
}

TEST_F(OverlayDispatch, ARewrittenLibraryIsTakenUpOnlyUnderItsNewName)
{
    add_one_library("80100000_00000001.so");
    init_loader();
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(cpu_.gpr[2], 42u);
    // Rewritten in place: the loaded path is never opened again.
    build_library(tag() / "80100000_00000001.so",
                  library_head() + "void func_80100000(CPUState* c) { c->gpr[2] = 0; c->pc = c->gpr[31]; }\n");
    overlay_loader_rescan();
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(cpu_.gpr[2], 42u) << "the mapped library keeps running";

    // The game's overlay changes, and its new build arrives under a new name.
    load_add_two_overlay();
    overlay_loader_rescan();
    ASSERT_EQ(call(0x80100000), 1);
    EXPECT_EQ(cpu_.gpr[2], 43u);
    EXPECT_EQ(overlay_loader_loaded_count(), 2);
}

// Several libraries for one entry: the highest tier runs, the newest of a tier
// before older ones, and a stale one hands over to the next in line. An entry
// 64 KiB away shares the entry's index slot yet keeps its own function.
TEST_F(OverlayDispatch, CandidatesOfOneEntryRunByTierNewestFirst)
{
    put_words(0x100000, kAddOneWords, 3);
    put_words(0x100100, kAddOneWords, 3);  // covered only by the newest gcc library
    put_words(0x110000, kAddOneWords, 3);
    init_loader();
    // wide: a second range at 0x100100, CRC running on over both ranges in order.
    const auto library = [&](const char* tier, const char* name, uint32_t entry, uint32_t add, bool wide) {
        const uint8_t* ram = memory_get_ram_ptr();
        std::vector<uint8_t> code(ram + (entry & 0x1FFFFF), ram + (entry & 0x1FFFFF) + 12);
        if (wide) code.insert(code.end(), ram + 0x100100, ram + 0x10010C);
        char man[160];
        std::snprintf(man, sizeof man, "F %08X %08X\nR %08X C\n%s", entry, crc32_compute(code.data(), code.size()),
                      entry, wide ? "R 80100100 C\n" : "");
        const fs::path lib = tag(tier) / name;
        write_text(fs::path(lib).replace_extension(".ranges"), man);
        char body[200];
        std::snprintf(body, sizeof body,
                      "void func_%08X(CPUState* c) { c->gpr[2] = c->gpr[4] + %u; c->pc = c->gpr[31]; }\n", entry, add);
        build_library(lib, library_head() + body);
        ASSERT_GT(load_one_dll(lib.c_str(), nullptr), 0) << overlay_loader_last_msg();
    };
    library("tcc", "80100000_00000003.so", 0x80100000, 100, false);
    library("gcc", "80100000_00000001.so", 0x80100000, 1, false);
    library("gcc", "80100000_00000002.so", 0x80100000, 2, true);
    library("gcc", "80110000_00000001.so", 0x80110000, 7, false);

    ASSERT_EQ(call(0x80100000, 10), 1);
    EXPECT_EQ(cpu_.gpr[2], 12u) << "the newest gcc library";
    ASSERT_EQ(call(0x80110000, 10), 1);
    EXPECT_EQ(cpu_.gpr[2], 17u) << "the entry sharing the slot";
    psx_write_byte(0x80100104, 0x99);  // only the newest library's second range changes
    ASSERT_EQ(call(0x80100000, 10), 1);
    EXPECT_EQ(cpu_.gpr[2], 11u) << "the older gcc library";
}
