// Lazy loading: which of the libraries a cache scan indexed is loaded when the
// dispatcher misses at a PC, the region recovered from the dirty pages below
// it, and the query for a cached library whose code RAM holds.
#include "overlay_fixture.h"

#include <cstring>
#include <ctime>
#include <tuple>

#include "platform/host_span.h"
#include "runtime/bus/code_pages.h"
#include "runtime/native/dirty_ram.h"

using namespace overlay_test;

namespace {

class OverlayLazyLoad : public Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        dirty_ram_pages_reset();
        put_words(0x100000, kAddOneWords, 3);
        put_words(0x100100, kAddOneWords, 3);
    }
    void TearDown() override
    {
        dirty_ram_pages_reset();
        std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
        Machine::TearDown();
    }
    struct Fn {
        uint32_t entry;
        bool matches = true;  // false: the manifest's CRC is not what RAM holds
    };
    // A library whose functions answer a0 + add, with one manifest record per
    // function over its 12 bytes; mtime 0 keeps the file's own time.
    fs::path library(const char* tier, const char* name, uint32_t add, std::vector<Fn> fns, int64_t mtime = 0)
    {
        std::string man, body;
        for (const Fn& f : fns) {
            char line[160];
            const uint32_t crc = ram_crc(f.entry & 0x1FFFFFFF, 12) ^ (f.matches ? 0u : 1u);
            std::snprintf(line, sizeof line, "F %08X %08X\nR %08X C\n", f.entry, crc, f.entry);
            man += line;
            std::snprintf(line, sizeof line,
                          "void func_%08X(CPUState* c) { c->gpr[2] = c->gpr[4] + %u; c->pc = c->gpr[31]; }\n",
                          f.entry, add);
            body += line;
        }
        const fs::path lib = tag(tier) / name;
        write_text(fs::path(lib).replace_extension(".ranges"), man);
        build_library(lib, library_head() + body);
        if (mtime) fs::last_write_time(lib, t0_ - std::chrono::hours(mtime));
        return lib;
    }
    // One reference time for every library, so libraries of one age are of
    // one time however long each took to build.
    const fs::file_time_type t0_ = fs::file_time_type::clock::now();
    // What a call at pc answers for a0 = 1000, or 0 when it is interpreted.
    uint32_t ran(uint32_t pc)
    {
        if (call(pc, 1000) != 1) return 0;
        return cpu_.gpr[2] - 1000;
    }
    std::vector<uint32_t> checked()
    {
        int32_t count = 0, listed = 0;
        uint32_t bases[300] = {};
        overlay_loader_get_status(nullptr, nullptr, &count, nullptr, 0, nullptr, 0, bases, 300, &listed, nullptr,
                                  nullptr);
        return std::vector<uint32_t>(bases, bases + listed);
    }
    // Whether a lazy miss has found a library to load, as the status reports it.
    int32_t file_found()
    {
        int32_t found = -1;
        overlay_loader_get_status(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  &found);
        return found;
    }
};

}  // namespace

// Of several libraries whose code RAM holds, the highest tier loads, then the
// newest file, then the name that sorts last; whole libraries and libraries
// holding only the missed function alike.
TEST_F(OverlayLazyLoad, ChoiceByTierThenAgeThenName)
{
    struct Lib {
        const char* tier;
        const char* name;
        uint32_t add;
        int64_t hours_old;
    };
    struct Row {
        const char* what;
        std::vector<Lib> libs;
        uint32_t want;
    };
    const Row rows[] = {
        {"gcc over tcc, though older and sorting first",
         {{"tcc", "80100000_00000009.so", 1, 1}, {"gcc", "80100000_00000001.so", 2, 50}}, 2},
        {"gcc over tcc, in the other order", {{"gcc", "80100000_00000009.so", 2, 50}, {"tcc", "80100000_00000001.so", 1, 1}}, 2},
        {"the newer of one tier, though it sorts first",
         {{"gcc", "80100000_00000009.so", 1, 50}, {"gcc", "80100000_00000001.so", 2, 1}}, 2},
        {"the newer of one tier, sorting last", {{"gcc", "80100000_00000001.so", 1, 50}, {"gcc", "80100000_00000009.so", 2, 1}}, 2},
        {"the name that sorts last at one age",
         {{"gcc", "80100000_00000009.so", 2, 5}, {"gcc", "80100000_00000001.so", 1, 5}}, 2},
        {"the name that sorts last, listed second",
         {{"gcc", "80100000_00000001.so", 1, 5}, {"gcc", "80100000_00000009.so", 2, 5}}, 2},
        {"names one letter apart", {{"gcc", "80100000_00000002.so", 2, 5}, {"gcc", "80100000_00000001.so", 1, 5}}, 2},
        {"names one letter apart, listed second",
         {{"gcc", "80100000_00000001.so", 1, 5}, {"gcc", "80100000_00000002.so", 2, 5}}, 2},
    };
    int n = 0;
    for (const bool whole : {true, false})
        for (const Row& r : rows) {
            overlay_loader_reset_for_tests();
            overlay_loader_install_services();
            cache_ = scratch("cache-" + std::to_string(n++));
            for (const Lib& l : r.libs) {
                std::vector<Fn> fns{{0x80100000}};
                if (!whole) fns.push_back({0x80100200, false});
                library(l.tier, l.name, l.add, fns, l.hours_old);
            }
            init_loader();
            EXPECT_EQ(ran(0x80100000), r.want) << r.what << (whole ? "" : ", one function RAM does not hold");
            EXPECT_EQ(overlay_loader_loaded_count(), 1) << r.what;
        }
}

// A library all of whose code RAM holds goes before one with only the missed
// function, unless that one is of a higher tier; a library of another region
// is taken only whole.
TEST_F(OverlayLazyLoad, WholeLibraryBeforeAFunctionOfTheSameTier)
{
    struct Lib {
        const char* tier;
        const char* name;
        uint32_t add;
        bool whole;
    };
    struct Row {
        const char* what;
        std::vector<Lib> libs;
        uint32_t want;
    };
    const Row rows[] = {
        {"whole over the newer function of one tier",
         {{"gcc", "80100000_00000001.so", 1, true}, {"gcc", "80100000_00000009.so", 2, false}}, 1},
        {"whole, listed second", {{"gcc", "80100000_00000009.so", 2, false}, {"gcc", "80100000_00000001.so", 1, true}}, 1},
        {"a function of a higher tier over a whole library",
         {{"tcc", "80100000_00000009.so", 1, true}, {"gcc", "80100000_00000001.so", 2, false}}, 2},
        {"a whole library of a higher tier", {{"tcc", "80100000_00000009.so", 1, false}, {"gcc", "80100000_00000001.so", 2, true}}, 2},
        {"a function alone", {{"gcc", "80100000_00000001.so", 3, false}}, 3},
        {"another region, whole", {{"gcc", "800FF000_00000001.so", 4, true}}, 4},
        {"another region with a function alone", {{"gcc", "800FF000_00000001.so", 4, false}}, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        overlay_loader_reset_for_tests();
        overlay_loader_install_services();
        cache_ = scratch("cache-" + std::to_string(n++));
        for (const Lib& l : r.libs)
            library(l.tier, l.name, l.add, {{0x80100000}, {0x80100100}, {0x80100200, l.whole}}, 2);
        init_loader();
        EXPECT_EQ(ran(0x80100000), r.want) << r.what;
    }
}

// The range pass runs only when no library has a function at the PC's entry,
// and a whole library found at the entry (of another region) stays the choice
// when the range pass then meets a whole library of a lower tier.
TEST_F(OverlayLazyLoad, TheRangePassOnlyWithoutAFunctionAtTheEntry)
{
    struct Row {
        const char* what;
        const char *entry_name, *range_tier, *range_name;
        bool entry_whole;
    } const rows[] = {
        {"a whole library of another region over a lower tier", "800FF000_00000001.so", "tcc", "80100000_00000001.so",
         true},
        {"a function at the entry, so no range pass", "80100000_00000001.so", "gcc", "80100000_00000009.so", false},
        {"a function at the entry, listed first", "80100000_00000009.so", "gcc", "80100000_00000001.so", false},
    };
    int n = 0;
    for (const Row& r : rows) {
        overlay_loader_reset_for_tests();
        overlay_loader_install_services();
        cache_ = scratch("cache-" + std::to_string(n++));
        library("gcc", r.entry_name, 4, {{0x80100000}, {0x80100100, r.entry_whole}});
        char man[96];
        std::snprintf(man, sizeof man, "F 80100004 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
        const fs::path ranged = tag(r.range_tier) / r.range_name;  // whole, reached only through its range
        write_text(fs::path(ranged).replace_extension(".ranges"), man);
        build_library(ranged, library_head() +
                                  "void func_80100004(CPUState* c) { c->gpr[2] = c->gpr[4] + 5; c->pc = c->gpr[31]; }\n");
        init_loader();
        EXPECT_EQ(ran(0x80100000), 4u) << r.what;
        EXPECT_EQ(overlay_loader_loaded_count(), 1) << r.what;
    }
}

// A PC inside a function's range but not at its entry loads the library that
// holds it; the function at the entry then runs.
TEST_F(OverlayLazyLoad, APcInsideARangeLoadsItsLibrary)
{
    library("gcc", "80100000_00000001.so", 5, {{0x80100000}});
    init_loader();
    const uint64_t spans = host_span_total();
    EXPECT_EQ(ran(0x80100008), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
    // The lazy load was timed as a host span carrying the PC.
    HostSpanRecord span{};
    bool timed = false;
    for (uint64_t i = spans; i < host_span_total() && !timed; ++i)
        timed = host_span_get(i, &span) && span.kind == HOST_SPAN_LAZY_LOAD;
    ASSERT_TRUE(timed);
    EXPECT_EQ(uint32_t(span.value), 0x80100008u);
    EXPECT_EQ(ran(0x80100000), 5u);
    // Nor from the first of a function's two ranges, the entry in the second.
    overlay_loader_reset_for_tests();
    overlay_loader_install_services();
    cache_ = scratch("cache-two");
    char man[96];
    std::snprintf(man, sizeof man, "F 80100004 %08X\nR 80100000 4\nR 80100004 8\n", ram_crc(0x100000, 12));
    const fs::path two = tag() / "80100000_00000001.so";
    write_text(fs::path(two).replace_extension(".ranges"), man);
    build_library(two, library_head() +
                           "void func_80100004(CPUState* c) { c->gpr[2] = c->gpr[4] + 6; c->pc = c->gpr[31]; }\n");
    init_loader();
    EXPECT_EQ(ran(0x80100000), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 1) << "the PC in the first range";
    // One word past the range loads nothing.
    overlay_loader_reset_for_tests();
    overlay_loader_install_services();
    cache_ = scratch("cache-past");
    library("gcc", "80100000_00000001.so", 5, {{0x80100000}});
    init_loader();
    EXPECT_EQ(ran(0x8010000C), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    EXPECT_EQ(file_found(), 0) << "a miss that found no library";
    // Nor a whole library whose entry only shares the PC's bucket.
    overlay_loader_reset_for_tests();
    overlay_loader_install_services();
    cache_ = scratch("cache-bucket");
    put_words(0x110000, kAddOneWords, 3);
    library("gcc", "80110000_00000001.so", 5, {{0x80110000}});
    init_loader();
    EXPECT_EQ(ran(0x80100000), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    // Nor is a whole library of another region, from inside its range.
    overlay_loader_reset_for_tests();
    overlay_loader_install_services();
    cache_ = scratch("cache-region");
    library("gcc", "800FF000_00000001.so", 5, {{0x80100000}});
    init_loader();
    EXPECT_EQ(ran(0x80100004), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    // A function whose code RAM does not hold is not loaded from inside its range either.
    overlay_loader_reset_for_tests();
    overlay_loader_install_services();
    cache_ = scratch("cache-stale");
    library("gcc", "80100000_00000001.so", 5, {{0x80100000, false}});
    init_loader();
    EXPECT_EQ(ran(0x80100004), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    uint32_t last_crc = 0;
    overlay_loader_get_reload_debug(nullptr, nullptr, nullptr, nullptr, &last_crc, nullptr, nullptr, nullptr);
    EXPECT_EQ(last_crc, ram_crc(0x100000, 12)) << "the CRC the test took, for the debug status";
}

// A library that fails to load is marked and the next in line loads in the same miss.
TEST_F(OverlayLazyLoad, AFailedLoadHandsOverToTheNext)
{
    library("gcc", "80100000_00000001.so", 1, {{0x80100000}}, 5);
    // The newer library's manifest names a function it does not export.
    const fs::path broken = tag() / "80100000_00000009.so";
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
    write_text(fs::path(broken).replace_extension(".ranges"), man);
    build_library(broken, library_head() + "void func_80100004(CPUState* c) { (void)c; }\n");
    init_loader();
    EXPECT_EQ(ran(0x80100000), 1u);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
    EXPECT_EQ(file_found(), 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 9), 0) << "a library that failed to load is not offered";
}

// The region base walks down over dirty pages to the floor of the PC's area;
// each base is listed once, and the list empties when the lazy misses are cleared.
TEST_F(OverlayLazyLoad, RegionIsRecoveredDownTheDirtyPages)
{
    init_loader();
    ASSERT_EQ(g_overlay_region_floor, 0x98000u);
    ran(0x80100000);
    EXPECT_EQ(checked(), (std::vector<uint32_t>{0x100000}));
    ran(0x80100100);
    EXPECT_EQ(checked(), (std::vector<uint32_t>{0x100000})) << "a base already listed";
    ran(0x80101000);
    ran(0x80100300);  // a PC that has not missed yet, in the first base
    EXPECT_EQ(checked(), (std::vector<uint32_t>{0x100000, 0x101000})) << "the first base, listed already";
    dirty_ram_mark_executable_range(0xFD000, 0x3000);
    ran(0x80100000);
    ran(0x800FF004);
    dirty_ram_mark_executable_range(0x90000, 0x6D000);
    ran(0x80100000);
    ran(0x80098000);  // the floor itself
    EXPECT_EQ(checked(), (std::vector<uint32_t>{0x100000, 0x101000, 0xFD000, 0x98000})) << "never below the floor's page";
    // Below the floor the walk stops at 0x10000, in the kernel window at 0.
    dirty_ram_mark_executable_range(0x0, 0x98000);
    ran(0x80050000);
    ran(0x80010000);
    EXPECT_EQ(checked(), (std::vector<uint32_t>{0x100000, 0x101000, 0xFD000, 0x98000, 0x10000})) << "0x10000 is its own floor";
    ran(0x80008000);
    EXPECT_EQ(checked(), (std::vector<uint32_t>{0x100000, 0x101000, 0xFD000, 0x98000, 0x10000, 0x0}));
    overlay_loader_clear_lazy_miss();
    EXPECT_TRUE(checked().empty());
    // A library of the recovered region is now a function choice; one of the PC's own page is not.
    dirty_ram_pages_reset();
    dirty_ram_mark_executable_range(0xFF000, 0x1000);
    library("gcc", "80100000_00000001.so", 1, {{0x80100000}, {0x80100200, false}});
    library("gcc", "800FF000_00000001.so", 2, {{0x80100000}, {0x80100200, false}});
    overlay_loader_rescan();
    EXPECT_EQ(ran(0x80100000), 2u);
    EXPECT_EQ(checked(), (std::vector<uint32_t>{0xFF000}));
}

// Only 256 distinct bases are listed.
TEST_F(OverlayLazyLoad, CheckedListHoldsTheFirst256Bases)
{
    init_loader();
    for (uint32_t i = 0; i < 300; ++i) ran(0x80100000 + i * 0x1000);
    const std::vector<uint32_t> list = checked();
    ASSERT_EQ(list.size(), 256u);
    EXPECT_EQ(list.front(), 0x100000u);
    EXPECT_EQ(list.back(), 0x100000u + 255 * 0x1000);
}

// A cached library of this region and content word whose whole code RAM holds.
TEST_F(OverlayLazyLoad, CachedCrcQuery)
{
    library("gcc", "80100000_00000001.so", 1, {{0x80100000}, {0x80100100}});
    library("gcc", "80100000_00000002.so", 1, {{0x80100000}, {0x80100200, false}});
    init_loader();
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 1), 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 2), 0) << "one function RAM does not hold";
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 3), 0) << "another content word";
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80101000, 1), 0) << "another region";
    EXPECT_EQ(overlay_loader_has_cached_crc(0x00100000, 1), 0) << "the region as written";
    psx_write_byte(0x80100105, 0x99);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 1), 0) << "RAM changed";
    psx_write_byte(0x80100105, 0x00);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 1), 1) << "and back";
}

// Code of the game's own executable (a clean page below the overlay region)
// loads lazily only once the game has changed that page, and only as often as
// the page's load limit allows; a page whose code keeps being taken out of
// native use (32 times) is backed off and stays interpreted. Code going
// stale elsewhere is not counted: on a page the game did not write, or on a
// page of loaded code.
TEST_F(OverlayLazyLoad, ModifiedTextLoadsUpToItsLimitAndBacksOff)
{
    // The first function in two ranges of its page, which counts once a takeout.
    put_words(0x41000, kAddOneWords, 3);
    char man[96];
    std::snprintf(man, sizeof man, "F 80041000 %08X\nR 80041000 4\nR 80041004 8\n", ram_crc(0x41000, 12));
    const fs::path first = tag() / "80041000_00000001.so";
    write_text(fs::path(first).replace_extension(".ranges"), man);
    build_library(first, library_head() +
                             "void func_80041000(CPUState* c) { c->gpr[2] = c->gpr[4] + 10; c->pc = c->gpr[31]; }\n");
    for (uint32_t i = 1; i < 3; ++i) {
        put_words(0x41000 + 0x20 * i, kAddOneWords, 3);
        char name[32];
        std::snprintf(name, sizeof name, "80041000_%08X.so", i + 1);
        library("gcc", name, 10 + i, {{0x80041000 + 0x20 * i}});
    }
    put_words(0x42000, kAddOneWords, 3);
    put_words(0x43000, kAddOneWords, 3);
    const fs::path unwritten = library("gcc", "80042000_00000001.so", 20, {{0x80042000}});
    const fs::path loaded_code = library("gcc", "80043000_00000001.so", 30, {{0x80043000}});
    setenv("PSX_OVERLAY_MODTEXT_LOAD_LIMIT", "2", 1);
    init_loader();
    unsetenv("PSX_OVERLAY_MODTEXT_LOAD_LIMIT");
    EXPECT_EQ(ran(0x80041000), 0u) << "unmodified text keeps the interpreter";
    EXPECT_EQ(overlay_loader_loaded_count(), 0);

    text_modified_bitmap[0x41 >> 5] |= 1u << (0x41 & 31);  // the game wrote into page 0x41000
    const uint64_t none = stats().miss[0][overlay::MISS_NONE];
    EXPECT_EQ(ran(0x80041100), 0u);
    EXPECT_EQ(ran(0xA0041020), 0u) << "a manifest names the KSEG0 address only";
    EXPECT_EQ(stats().miss[0][overlay::MISS_NONE], none + 2) << "no manifest names either PC: no lazy load is tried";
    overlay_loader_set_load_freeze(1);
    EXPECT_EQ(ran(0x80041000), 0u) << "no load while loads are frozen";
    overlay_loader_set_load_freeze(0);
    overlay_loader_clear_lazy_miss();
    psx_write_byte(0x80041041, 0x99);
    EXPECT_EQ(ran(0x80041040), 0u) << "a miss whose code RAM does not hold uses none of the page's loads";
    psx_write_byte(0x80041041, 0x00);
    EXPECT_EQ(ran(0x80041000), 10u);
    EXPECT_EQ(ran(0x80041020), 11u);
    EXPECT_EQ(ran(0x80041040), 0u) << "the page has had its 2 loads";
    EXPECT_EQ(overlay_loader_loaded_count(), 2);
    EXPECT_EQ(ran(0x80041104), 0u);
    EXPECT_EQ(stats().miss[0][overlay::MISS_LOAD_LIMIT], 1u) << "only a PC a manifest names is limited";
    uint64_t loads = 0, taken_out = 0, backed_off = 0, bound = 0;
    uint32_t limit = 0;
    overlay_loader_get_modified_text_loads(nullptr, &bound, &limit);
    EXPECT_EQ(limit, 2u);
    EXPECT_EQ(bound, 1u);

    // The game changes the loaded function's code and puts it back, again and again.
    for (int i = 0; i < 32; ++i) {
        psx_write_byte(0x80041001, 0x99);
        EXPECT_EQ(ran(0x80041000), 0u) << i;
        psx_write_byte(0x80041001, 0x00);
        if (i < 31) {
            ASSERT_EQ(ran(0x80041000), 10u) << i;
        }
    }
    EXPECT_EQ(ran(0x80041000), 0u) << "backed off, though RAM holds the code again";
    EXPECT_EQ(ran(0x80041020), 0u) << "the whole page";
    EXPECT_EQ(stats().miss[0][overlay::MISS_BACKED_OFF], 2u);
    overlay_loader_get_modified_text(&loads, &taken_out, &backed_off, nullptr);
    EXPECT_EQ(loads, 2u);
    EXPECT_EQ(taken_out, 32u);
    EXPECT_EQ(backed_off, 1u);

    text_modified_bitmap[0x43 >> 5] |= 1u << (0x43 & 31);
    dirty_ram_mark_executable_range(0x43000, 0x1000);
    for (const auto& [lib, pc, add] : {std::tuple{unwritten, 0x80042000u, 20u}, std::tuple{loaded_code, 0x80043000u, 30u}}) {
        ASSERT_GT(load_one_dll(lib.c_str(), nullptr), 0) << overlay_loader_last_msg();
        ASSERT_EQ(ran(pc), add);
        psx_write_byte(pc + 1, 0x99);
        EXPECT_EQ(ran(pc), 0u);
    }
    overlay_loader_get_modified_text(nullptr, &taken_out, nullptr, nullptr);
    EXPECT_EQ(taken_out, 32u) << "neither counted";
}

// A record the loader cannot trust (a range of 10 bytes, not whole words)
// never matches RAM, though its bytes do: its library loads only for its other
// function, and never counts as whole.
TEST_F(OverlayLazyLoad, AnUntrustedRecordNeverMatches)
{
    char man[160];
    std::snprintf(man, sizeof man, "F 80100100 %08X\nR 80100100 A\nF 80100000 %08X\nR 80100000 C\n",
                  ram_crc(0x100100, 10), ram_crc(0x100000, 12));
    const fs::path lib = tag() / "80100000_00000001.so";
    write_text(fs::path(lib).replace_extension(".ranges"), man);
    build_library(lib, library_head() + add_one(0x80100100) + add_one(0x80100000));
    init_loader();
    ASSERT_EQ(overlay_loader_cache_count(), 1);
    EXPECT_EQ(ran(0x80100100), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 1), 0);
    EXPECT_EQ(ran(0x80100000), 1u);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
}

// A range that runs past the end of RAM never matches, however often it is
// asked: the library it belongs to is never whole.
TEST_F(OverlayLazyLoad, ARangePastTheEndOfRamNeverMatches)
{
    ASSERT_EQ(memory_get_ram_bytes(), 0x200000u);
    char man[160];
    std::snprintf(man, sizeof man, "F 801FFFF8 00000000\nR 801FFFF8 10\nF 80100000 %08X\nR 80100000 C\n",
                  ram_crc(0x100000, 12));
    const fs::path lib = tag() / "80100000_00000001.so";
    write_text(fs::path(lib).replace_extension(".ranges"), man);
    build_library(lib, library_head() + add_one(0x801FFFF8) + add_one(0x80100000));
    init_loader();
    ASSERT_EQ(overlay_loader_cache_count(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 1), 0) << i;
}

// A function whose range stops before the delay slot of its last jump does
// not match, though the bytes it covers do: its library is not loaded.
TEST_F(OverlayLazyLoad, ARangeWithoutItsLastDelaySlotDoesNotMatch)
{
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 8\n", ram_crc(0x100000, 8));
    const fs::path lib = tag() / "80100000_00000001.so";
    write_text(fs::path(lib).replace_extension(".ranges"), man);
    build_library(lib, library_head() + add_one(0x80100000));
    init_loader();
    ASSERT_EQ(overlay_loader_cache_count(), 1);
    EXPECT_EQ(ran(0x80100000), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 1), 0);
}

// Libraries of the user segment sit in a folder of their own and load only
// for PCs of that segment; a manifest naming a segment its folder does not is
// left out of the index, and its library is never loaded; a library without
// a manifest is not taken for one naming another segment.
TEST_F(OverlayLazyLoad, LibrariesLoadOnlyForTheirSegment)
{
    char man[128];
    std::snprintf(man, sizeof man, "S 00000000\nF 00100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
    const auto user_fn = [](int add) {
        return "void func_00100000(CPUState* c) { c->gpr[2] = c->gpr[4] + " + std::to_string(add) +
               "; c->pc = c->gpr[31]; }\n";
    };
    const fs::path user = tag() / "seg-kuseg" / "00100000_00000001.so";
    write_text(fs::path(user).replace_extension(".ranges"), man);
    build_library(user, library_head() + user_fn(7));
    fs::last_write_time(user, t0_ - std::chrono::hours(5));
    const fs::path wrong = tag() / "80100000_00000002.so";  // newer, in the KSEG0 folder
    char more[64];
    std::snprintf(more, sizeof more, "F 00100100 %08X\nR 80100100 C\n", ram_crc(0x100100, 12));
    write_text(fs::path(wrong).replace_extension(".ranges"), man + std::string(more));
    build_library(wrong, library_head() + user_fn(8));
    init_loader();
    // Found by a rescan, the folder's libraries already checked.
    build_library(tag() / "seg-kuseg" / "00200000_00000001.so", library_head());
    overlay_loader_rescan();
    EXPECT_NE(std::strstr(overlay_loader_last_msg(), "80100000_00000002.ranges names segment 0x00000000, its directory "
                                                     "0x80000000 -- left to the interpreter"),
              nullptr)
        << overlay_loader_last_msg();
    ASSERT_EQ(overlay_loader_cache_count(), 3);
    EXPECT_EQ(overlay_loader_is_candidate(0x00100100), 0) << "named only by the manifest left out";
    EXPECT_EQ(ran(0x80100000), 0u) << "a KSEG0 PC";
    EXPECT_EQ(ran(0xA0100000), 0u) << "a KSEG1 PC";
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    EXPECT_EQ(ran(0x00100000), 7u);
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
    EXPECT_NE(std::strstr(overlay_loader_last_msg(), "seg-kuseg/00100000_00000001.so"), nullptr) << overlay_loader_last_msg();
}

// The manifest table holds 65536 functions: a library of exactly that many is
// whole, again after a rescan; a library scanned after it is left out of the
// index, never counts as whole and is never loaded lazily.
TEST_F(OverlayLazyLoad, TheManifestTableHoldsWhatFitsAndNoMore)
{
    const uint32_t crc = ram_crc(0x140000, 4);  // every function a word of zeros
    std::string man;
    man.reserve(size_t(overlay::LAZY_MAN_CAP) * 40);
    for (int i = 0; i < overlay::LAZY_MAN_CAP; ++i) {
        char line[64];
        const uint32_t at = 0x80140000u + 4u * uint32_t(i);
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X 4\n", at, crc, at);
        man += line;
    }
    const fs::path full = tag() / "80140000_00000001.so";
    write_text(fs::path(full).replace_extension(".ranges"), man);
    build_library(full, library_head());
    library("tcc", "80100000_00000001.so", 3, {{0x80100000}});  // the tcc tier is scanned after gcc
    init_loader();
    ASSERT_EQ(overlay_loader_cache_count(), 2);
    EXPECT_EQ(overlay_loader_lazy_manifest_overflow(), 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80140000, 1), 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 1), 0);
    EXPECT_EQ(ran(0x80100000), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80140000, 1), 1) << "after the rescan";
}

// The page links are bounded too. A manifest that takes the last link is
// found from a PC inside its range; once the links run out indexing stops, a
// library scanned after that is never loaded lazily, and a rescan of a tree
// that fits indexes it again.
TEST_F(OverlayLazyLoad, PageLinksHoldWhatFitsAndNoMore)
{
    // A record over the whole 8 MiB window takes one link on each of its 2048 pages.
    const auto wide_library = [&](int whole, bool one_page_short) {
        std::string man;
        for (int i = 0; i < whole + (one_page_short ? 1 : 0); ++i) {
            char line[64];
            const char* range = i < whole ? "80000000 800000" : "80001000 7FE000";
            std::snprintf(line, sizeof line, "F %08X 00000000\nR %s\n", 0x80010000u + 4u * uint32_t(i), range);
            man += line;
        }
        const fs::path lib = tag() / "80000000_00000001.so";
        write_text(fs::path(lib).replace_extension(".ranges"), man);
        build_library(lib, library_head());
        return lib;
    };
    const int wide_records = overlay::LAZY_LINK_CAP / 2048;

    // Links exactly full: the short record ends on a page boundary (2046 pages),
    // and the function over two pages, in two ranges that share its first page,
    // takes the last link from its second page.
    wide_library(wide_records - 1, true);
    put_words(0x100FF8, kAddOneWords, 3);
    dirty_ram_mark_executable_range(0x100000, 0x2000);  // one loaded region over both pages
    char man[96];
    std::snprintf(man, sizeof man, "F 80100FF8 %08X\nR 80100FF8 4\nR 80100FFC C\n", ram_crc(0x100FF8, 16));
    const fs::path last = tag("tcc") / "80100000_00000001.so";
    write_text(fs::path(last).replace_extension(".ranges"), man);
    build_library(last, library_head() +
                            "void func_80100FF8(CPUState* c) { c->gpr[2] = c->gpr[4] + 5; c->pc = c->gpr[31]; }\n");
    init_loader();
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_lazy_manifest_overflow(), 0);
    EXPECT_EQ(ran(0x80101000), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 1) << "found from inside its range, on its second page";
    EXPECT_EQ(ran(0x80100FF8), 5u);

    // One record more than the links hold.
    overlay_loader_reset_for_tests();
    overlay_loader_install_services();
    cache_ = scratch("cache-over");
    const fs::path wide = wide_library(wide_records + 1, false);
    library("tcc", "80100000_00000001.so", 3, {{0x80100000}});
    init_loader();
    ASSERT_EQ(overlay_loader_cache_count(), 2);
    EXPECT_EQ(overlay_loader_lazy_manifest_overflow(), 1);
    EXPECT_EQ(ran(0x80100000), 0u);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    fs::remove(wide);
    fs::remove(fs::path(wide).replace_extension(".ranges"));
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_lazy_manifest_overflow(), 0);
    EXPECT_EQ(ran(0x80100000), 3u) << "indexed again once the tree fits";
}

// A range that crosses into the next page is found from a PC on either page;
// every indexed entry has its exact-entry bit before anything loads; a rescan
// indexes the tree again, so a removed library's entries leave the index and a
// kept library is still whole.
TEST_F(OverlayLazyLoad, PagesEntriesAndRescans)
{
    put_words(0x100FF8, kAddOneWords, 3);
    char man[96];
    std::snprintf(man, sizeof man, "F 80100FF8 %08X\nR 80100FF8 10\n", ram_crc(0x100FF8, 16));
    const fs::path spanning = tag() / "80100000_00000001.so";
    write_text(fs::path(spanning).replace_extension(".ranges"), man);
    build_library(spanning, library_head() + add_one(0x80100FF8));
    library("gcc", "80100000_00000002.so", 1, {{0x80100000}, {0x80100100}});
    put_words(0x100200, kAddOneWords, 3);
    const fs::path removed = library("gcc", "80100000_00000003.so", 1, {{0x80100200}});
    dirty_ram_mark_executable_range(0x100000, 0x2000);  // one loaded region over both pages
    init_loader();
    EXPECT_EQ(overlay_loader_is_candidate(0x80100200), 1) << "indexed, not loaded";
    EXPECT_EQ(overlay_loader_is_candidate(0x80100FF8), 1);
    EXPECT_EQ(overlay_loader_loaded_count(), 0);
    EXPECT_EQ(ran(0x80101004), 0u) << "inside the range, on its second page";
    EXPECT_EQ(overlay_loader_loaded_count(), 1);
    EXPECT_EQ(ran(0x80100FF8), 1u);

    fs::remove(removed);
    fs::remove(fs::path(removed).replace_extension(".ranges"));
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_is_candidate(0x80100200), 0) << "its library is gone";
    EXPECT_EQ(overlay_loader_has_cached_crc(0x80100000, 2), 1) << "still whole after the rescan";
}

// Code in the kernel window, at the overlay region's floor or on a dirty page
// loads lazily like any other, on a page not marked dirty too; the game's own
// executable (a clean page from 0x10000 up to the floor) loads only once the
// game wrote into the page, and only such a load counts as a modified-text load.
TEST_F(OverlayLazyLoad, OnlyLoadsInTheExecutableCountAsModifiedText)
{
    struct Row {
        const char* what;
        uint32_t entry;
        bool dirty, modified;
        uint64_t counted;
        uint32_t runs = 6;
    } const rows[] = {
        {"the kernel window", 0x80008000, false, false, 0},
        {"the region floor", 0x80098000, false, false, 0},
        {"a dirty page below the floor", 0x80050000, true, false, 0},
        {"the first page of the executable, modified", 0x80010000, false, true, 1},
        {"the first page of the executable, unwritten", 0x80010000, false, false, 0, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        overlay_loader_reset_for_tests();
        overlay_loader_install_services();
        std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
        cache_ = scratch("cache-" + std::to_string(n++));
        const uint32_t phys = r.entry & 0x1FFFFFFF;
        put_words(phys, kAddOneWords, 3);
        dirty_ram_pages_reset();  // the stores marked a kernel page dirty
        if (r.dirty) dirty_ram_mark_executable_range(phys, 0x1000);
        if (r.modified) text_modified_bitmap[(phys >> 12) >> 5] |= 1u << ((phys >> 12) & 31);
        char name[32];
        std::snprintf(name, sizeof name, "%08X_00000001.so", r.entry);
        library("gcc", name, 6, {{r.entry}});
        init_loader();
        ASSERT_EQ(g_overlay_region_floor, 0x98000u);
        EXPECT_EQ(ran(r.entry), r.runs) << r.what;
        uint64_t loads = 9;
        overlay_loader_get_modified_text(&loads, nullptr, nullptr, nullptr);
        EXPECT_EQ(loads, r.counted) << r.what;
    }
    // Past RAM (the boot ROM) is inside the window too: a miss there is remembered.
    EXPECT_EQ(ran(0xBFC00000), 0u);
    EXPECT_EQ(ran(0xBFC00000), 0u);
    EXPECT_EQ(stats().miss[0][overlay::MISS_NONE_IN_WINDOW], 1u);
    EXPECT_EQ(stats().miss[0][overlay::MISS_LAZY_CACHED], 1u);
}

// A miss remembered while no library may load (netplay resimulating) is
// tried again once the lazy misses are cleared.
TEST_F(OverlayLazyLoad, ClearedMissesAreTriedAgain)
{
    static int resimulating = 0;
    overlay_loader_set_resimulating_probe([] { return resimulating; });
    library("gcc", "80100000_00000001.so", 4, {{0x80100000}});
    init_loader();
    resimulating = 1;
    EXPECT_EQ(ran(0x80100000), 0u);
    resimulating = 0;
    EXPECT_EQ(ran(0x80100000), 0u) << "the miss is remembered";
    overlay_loader_clear_lazy_miss();
    EXPECT_EQ(ran(0x80100000), 4u);
    overlay_loader_set_resimulating_probe(nullptr);
}
