// The cache tree: library names, manifests, the scan with its interface sweep
// and marker, tiers, duplicate pairs and the candidate table's limit.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "overlay_fixture.h"
#include "platform/library_open.h"
#include "tests/support/other_user.h"

using namespace overlay_test;

// The rejected rows each break one thing in an accepted name: the case of the extension, a
// seven-digit region, the separator, a letter that is no hex digit, a seven-digit third field, and
// the manifest's extension. Hex digits themselves pass in either case.
TEST(OverlayCacheNames, AcceptsOnlyTheTwoForms)
{
    struct Case {
        const char* name;
        bool ok;
        uint32_t region, content;
    } cases[] = {
        {"80010000_1a2b3c4d.so", true, 0x80010000, 0x1A2B3C4D},
        {"80010000_1A2B3C4D_00000001.so", true, 0x80010000, 0x1A2B3C4D},
        {"80010000_1a2b3c4d.SO", false, 0, 0},
        {"8001000_1a2b3c4d.so", false, 0, 0},
        {"80010000-1a2b3c4d.so", false, 0, 0},
        {"80010000_1a2b3c4g.so", false, 0, 0},
        {"80010000_1a2b3c4d_0000001.so", false, 0, 0},
        {"80010000_1a2b3c4d.ranges", false, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t region = 0, content = 0;
        EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, &content) != 0, c.ok) << c.name;
        // The outputs are compared for accepted names alone; the zeros in the rejected rows are
        // fillers, so nothing here fixes what a refused name leaves in them.
        if (c.ok) {
            EXPECT_EQ(region, c.region) << c.name;
            EXPECT_EQ(content, c.content) << c.name;
        }
    }
}

// The segment folder is recognised whatever its letter case. A path with no such folder counts as
// KSEG0, base 0x80000000, so a plain tag folder needs no marking.
TEST(OverlayCacheNames, SegmentComesFromTheFolder)
{
    EXPECT_EQ(cache_seg_from_path("/c/tag/seg-kseg1/80010000_1a2b3c4d.so"), 0xA0000000u);
    EXPECT_EQ(cache_seg_from_path("/c/tag/SEG-KUSEG/80010000_1a2b3c4d.so"), 0x00000000u);
    EXPECT_EQ(cache_seg_from_path("/c/tag/80010000_1a2b3c4d.so"), 0x80000000u);
}

TEST(OverlayManifest, AcceptAndRejectTable)
{
    const fs::path dir = scratch("manifest");
    // S gives the segment base, F an entry with its CRC, and R a range as start and length. The
    // fields are hexadecimal: the length 10 here means sixteen bytes, so the range runs from
    // 0x80100000 up to 0x80100010. Most rows below vary this text or its last two lines.
    const std::string good = "S 80000000\nF 80100000 DEADBEEF\nR 80100000 10\n";
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    } cases[] = {
        {"plain", good, true},
        {"provenance and pair", "# lumivane overlay provenance hosted-v1\nP 0123456789ABCDEF\n" + good, true},
        {"trailing tab line", good + "\t\n", true},
        {"range before any function is ignored", "R 80100000 10\n" + good, true},
        {"lower-case records are comments", good + "f 1 2\n", true},
        {"only comments", "# nothing\n# here\n", false},
        {"zero length", "F 80100000 1\nR 80100000 0\n", false},
        {"entry outside its segment", "S A0000000\nF 80100000 1\nR 80100000 10\n", false},
        {"S after F", "F 80100000 1\nR 80100000 10\nS 80000000\n", false},
        {"KUSEG range start", "F 80100000 1\nR 00100000 10\n", false},
        {"same entry twice", good + "F 80100000 1\nR 80100000 10\n", false},
        {"nine-digit field", "F 80100000 123456789\nR 80100000 10\n", false},
        {"trailing text", "F 80100000 1 x\nR 80100000 10\n", false},
        {"second pair line", "P 1\nP 2\n" + good, false},
        {"17 ranges", [] {
             // The seventeen ranges run from 0x80100000 to 0x80100080, four bytes long and eight
             // apart, so no two touch or overlap. The entry lies in the first one, which leaves
             // the number of ranges as what this row is about.
             std::string s = "F 80100000 1\n";
             for (int i = 0; i < 17; ++i) {
                 char line[32];
                 std::snprintf(line, sizeof line, "R %08X 4\n", 0x80100000 + 8 * i);
                 s += line;
             }
             return s;
         }(),
         false},
        {"long line", good + "# " + std::string(130, 'x') + "\n", false},
        {"high byte", good + "# \xC3\xA9\n", false},
        {"entry outside its ranges", "F 80100040 1\nR 80100000 10\n", false},
    };
    for (const Case& c : cases) {
        const fs::path p = dir / "m.ranges";
        write_text(p, c.text);
        int count = -1, has_pair = 0, prov = 0;
        uint64_t pair = 0;
        uint32_t seg = 0;
        OverlayManifestRecord* recs = parse_manifest(p.c_str(), &count, &pair, &has_pair, &prov, &seg);
        EXPECT_EQ(recs != nullptr, c.ok) << c.what;
        // This row alone carries both the provenance line and a pair line, so it is the one where
        // those outputs have a known value. The pair is read as a 64-bit hexadecimal number.
        if (recs && std::string(c.what) == "provenance and pair") {
            EXPECT_EQ(prov, 1);
            EXPECT_EQ(pair, 0x0123456789ABCDEFull);
            EXPECT_EQ(has_pair, 1);
        }
        // The returned record array belongs to the caller. For a rejected manifest the pointer is
        // null, and freeing null does nothing, so both outcomes can share this line.
        std::free(recs);
    }
    fs::remove_all(dir);
}

TEST(OverlayBackend, EnvironmentOverridesTheDescription)
{
    ::unsetenv("PSX_OVERLAY_BACKEND");
    // With an empty description the second argument decides: 1 gives GCC and 0 gives TCC. The
    // description auto-no-gcc then yields TCC even when that argument is 1.
    EXPECT_EQ(overlay_backend_resolve("", 1), overlay::BACKEND_GCC);
    EXPECT_EQ(overlay_backend_resolve("", 0), overlay::BACKEND_TCC);
    EXPECT_EQ(overlay_backend_resolve("auto-no-gcc", 1), overlay::BACKEND_TCC);
    ::setenv("PSX_OVERLAY_BACKEND", "auto", 1);
    EXPECT_EQ(overlay_backend_resolve("gcc", 0), overlay::BACKEND_TCC);
    ::setenv("PSX_OVERLAY_BACKEND", "bogus", 1);
    // An unknown word in the variable does not act like auto: with a second argument of 1, auto
    // would lead to GCC, yet the result is TCC, as the description asks.
    EXPECT_EQ(overlay_backend_resolve("tcc", 1), overlay::BACKEND_TCC);
    ::unsetenv("PSX_OVERLAY_BACKEND");
    EXPECT_EQ(overlay_backend_active(), overlay::BACKEND_TCC);
}

// Writes small libraries with their manifests into cache folders, so that each test can vary one
// property: the ABI number, the pair, or the folder. Tests call library() before init_loader()
// when the first scan has to see the files.
class OverlayScan : public Machine {
protected:
    // A one-function library at 0x80100000 matching kAddOneWords in RAM.
    void library(const fs::path& folder, const char* name, unsigned abi = 37, const char* pair = nullptr,
                 uint32_t crc = 0)
    {
        // Three words are the twelve bytes that the manifest's range of length C covers. They must
        // be in RAM before the CRC is taken on the next line, or the manifest would describe other
        // contents.
        put_words(0x100000, kAddOneWords, 3);
        // Zero stands for "take the CRC from RAM", so a manifest with a CRC of zero cannot be
        // asked for through this argument.
        if (!crc) crc = ram_crc(0x100000, 12);
        char man[160];
        // The temporary string behind c_str() lives until the end of this whole statement, so
        // snprintf still reads valid text. Splitting the pair line out into a const char* variable
        // would leave that pointer dangling.
        std::snprintf(man, sizeof man, "%sF 80100000 %08X\nR 80100000 C\n",
                      pair ? (std::string("P ") + pair + "\n").c_str() : "", crc);
        const fs::path lib = folder / name;
        // The manifest has to exist before the library is built, because the build records the
        // library's digest in it. In the opposite order the library stays unsealed and the scan
        // refuses it.
        write_text(fs::path(lib).replace_extension(".ranges"), man);
        // The same pair is written in two forms: bare hex digits in the manifest, and with a 0x
        // prefix in the generated source, where it has to be a C number.
        build_library(lib, library_head(abi, pair ? (std::string("0x") + pair).c_str() : nullptr) + add_one(0x80100000));
    }
    // The file name carries the ABI number in hexadecimal: 0x25 is 37, the default that library()
    // builds with.
    static fs::path marker(const fs::path& folder) { return folder / ".abi_00000025.ok"; }
};

TEST_F(OverlayScan, MarkerOnlyWhenEveryLibraryOfTheFolderPasses)
{
    library(tag(), "80100000_00000001.so");
    library(tag(), "80100000_00000002.so", 36);
    init_loader();
    // The folder holds one library with ABI 37 and one with 36. The mismatch costs the second its
    // place in the cache but leaves the first usable; the marker, however, speaks for the folder
    // as a whole and is withheld.
    EXPECT_EQ(overlay_loader_cache_count(), 1);
    EXPECT_FALSE(fs::exists(marker(tag())));
    EXPECT_NE(std::string(overlay_loader_stale_cache_msg()).find("ABI/flavor mismatch: runtime=0x25 dll=0x24"),
              std::string::npos)
        << overlay_loader_stale_cache_msg();
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("abi preflight: rejected 1 stale DLL(s), kept 1"),
              std::string::npos)
        << overlay_loader_last_msg();
    EXPECT_TRUE(fs::exists(tag() / "80100000_00000002.so")) << "a rejected library is never deleted";

    library(tag(), "80100000_00000002.so");  // replaced by a current build
    overlay_loader_rescan();
    EXPECT_TRUE(fs::exists(marker(tag())));
    EXPECT_EQ(overlay_loader_cache_count(), 2);
}

TEST_F(OverlayScan, GccCandidateHeadsTheChainWhateverTheLoadOrder)
{
    library(tag("tcc"), "80100000_00000001.so");
    library(tag("gcc"), "80100000_00000001.so");
    init_loader();
    ASSERT_GT(load_one_dll((tag("tcc") / "80100000_00000001.so").c_str(), nullptr), 0);
    ASSERT_GT(load_one_dll((tag("gcc") / "80100000_00000001.so").c_str(), nullptr), 0);
    CPUState cpu{};
    // The MIPS calling convention is at work here: r4 carries the first argument, r31 the return
    // address and r2 the result, so 41 goes in and 42 comes out.
    cpu.gpr[4] = 41;
    cpu.gpr[31] = 0x80001234;
    ASSERT_EQ(overlay_loader_dispatch(&cpu, 0x80100000), 1);
    EXPECT_EQ(cpu.gpr[2], 42u);
    // Loading the second library adds a candidate for the same entry and does not replace the
    // first, so both stay registered.
    EXPECT_EQ(overlay_loader_registered_count(), 2);
}

TEST_F(OverlayScan, DuplicatePairRegistersNothingAndIsNotLoadedAgain)
{
    library(tag(), "80100000_00000001.so", 37, "00000000000000AB");
    library(tag(), "80100000_00000009.so", 37, "00000000000000AB");
    init_loader();
    // load_one_dll() returns the number of functions it registered. A duplicate pair gives -1 and
    // a refused library 0, so callers can tell "already have this code" from "could not use it".
    EXPECT_EQ(load_one_dll((tag() / "80100000_00000001.so").c_str(), nullptr), 1);
    EXPECT_EQ(load_one_dll((tag() / "80100000_00000009.so").c_str(), nullptr), -1);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("validated duplicate overlay pair"), std::string::npos);
    EXPECT_EQ(overlay_loader_registered_count(), 1);
    // The duplicate counts as loaded although it added no candidate: two loaded, one registered.
    // That is what keeps it from being tried again.
    EXPECT_EQ(overlay_loader_loaded_count(), 2);
}

TEST_F(OverlayScan, PairMismatchRefusesTheLibrary)
{
    // The library is built without a pair, and its manifest is then read back and rewritten with a
    // pair line in front. Reading it back preserves what the build added, so the pair is the one
    // thing that disagrees.
    library(tag(), "80100000_00000001.so");
    // The manifest names a pair the library does not export.
    write_text(tag() / "80100000_00000001.ranges",
               "P 00000000000000AB\n" + read_text(tag() / "80100000_00000001.ranges"));
    init_loader();
    EXPECT_EQ(load_one_dll((tag() / "80100000_00000001.so").c_str(), nullptr), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("DLL/manifest pair mismatch"), std::string::npos);
}

TEST_F(OverlayScan, CandidateTableShortfallRejectsTheWholeLibrary)
{
    // One library of 4095 functions linked under eight names fills 32760 slots.
    std::string man, src = library_head();
    // Entries sit four bytes apart with a one-word range each, so no two functions share code. The
    // CRC is that of four zero bytes. 4095 is chosen so that eight loads stop just short of the
    // table's 32768 slots.
    for (uint32_t i = 0; i < 4095; ++i) {
        const uint32_t entry = 0x80200000 + 4 * i;
        char line[80];
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X 4\n", entry, crc32_compute("\0\0\0\0", 4), entry);
        man += line;
        // The exported symbol must be func_ followed by the entry in eight upper-case hex digits,
        // matching the F record written just above.
        src += "void func_" + [&] {
            char h[9];
            std::snprintf(h, sizeof h, "%08X", entry);
            return std::string(h);
        }() + "(CPUState* c) { (void)c; }\n";
    }
    const fs::path big = cache_ / "big" / "80200000_00000000.so";
    write_text(fs::path(big).replace_extension(".ranges"), man);
    build_library(big, src);
    init_loader();
    for (int copy = 0; copy < 8; ++copy) {
        char name[40];
        std::snprintf(name, sizeof name, "80200000_0000000%d.so", copy + 1);
        const fs::path alias = cache_ / "big" / name;
        // Every alias gets its own path and a manifest link beside it, so one build can be loaded
        // eight times. None of them names a pair, so they do not count as duplicates of each
        // other.
        fs::create_symlink(big, alias);
        fs::create_symlink(fs::path(big).replace_extension(".ranges"), fs::path(alias).replace_extension(".ranges"));
        ASSERT_EQ(load_one_dll(alias.c_str(), nullptr), 4095);
    }
    EXPECT_EQ(overlay_loader_registered_count(), 32760);
    // Ten functions cannot fit in the eight slots left.
    std::string ten = library_head(), ten_man;
    // 32768 minus 32760 leaves eight slots, two fewer than this library needs.
    for (uint32_t i = 0; i < 10; ++i) {
        const uint32_t entry = 0x80300000 + 4 * i;
        char line[80];
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X 4\n", entry, crc32_compute("\0\0\0\0", 4), entry);
        ten_man += line;
        char fn[80];
        std::snprintf(fn, sizeof fn, "void func_%08X(CPUState* c) { (void)c; }\n", entry);
        ten += fn;
    }
    const fs::path lib10 = cache_ / "ten" / "80300000_00000000.so";
    write_text(fs::path(lib10).replace_extension(".ranges"), ten_man);
    build_library(lib10, ten);
    EXPECT_EQ(load_one_dll(lib10.c_str(), nullptr), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("CANDIDATE TABLE SHORTFALL (32768): rejecting complete"),
              std::string::npos)
        << overlay_loader_last_msg();
    // The count has not moved, so the library was turned away whole: the first eight functions
    // were not left behind as candidates of a rejected library.
    EXPECT_EQ(overlay_loader_registered_count(), 32760);
}

// A library's constructors run as soon as it is opened, so nothing of a
// library runs unless its folders are private, it is the player's, and it is
// the very file the runtime sealed after compiling it.
TEST_F(OverlayScan, OnlySealedPrivateLibrariesOfThePlayerAreOpened)
{
    // The proof file lies beside the cache and not in it, so scans do not meet it, and the process
    // id keeps parallel runs apart. Its existence means the constructor ran.
    const fs::path ran = cache_.parent_path() / ("ovl-ran-" + std::to_string(::getpid()));
    fs::remove(ran);
    const std::string planted = library_head() + add_one(0x80100000) +
                                "#include <stdio.h>\n__attribute__((constructor)) static void planted(void) { "
                                "FILE* f = fopen(\"" + ran.string() + "\", \"w\"); if (f) fclose(f); }\n";
    put_words(0x100000, kAddOneWords, 3);
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));

    // Unsealed: the manifest came after the build, so it records no digest.
    const fs::path lib = tag() / "80100000_00000001.so";
    build_library(lib, planted);
    write_text(fs::path(lib).replace_extension(".ranges"), man);
    // Giving the cache and each folder in it mode 0700 rules out the privacy check as the reason
    // for the refusal, so the missing digest is what decides.
    fs::permissions(cache_, fs::perms::owner_all, fs::perm_options::replace);
    for (const auto& e : fs::recursive_directory_iterator(cache_))
        if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::replace);
    init_loader();
    EXPECT_EQ(overlay_loader_cache_count(), 0);
    EXPECT_NE(std::string(overlay_loader_last_msg()).find("records no digest of its library"), std::string::npos)
        << overlay_loader_last_msg();
    EXPECT_FALSE(fs::exists(ran)) << "the library's constructor ran";

    // Sealed, then changed behind the runtime's back.
    ASSERT_EQ(overlay_cache_seal_library(cache_.c_str(), lib.c_str()), 1);
    EXPECT_NE(read_text(fs::path(lib).replace_extension(".ranges")).find("# lumivane sha256 "), std::string::npos);
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file, so the added bytes are on disk before the digest is checked.
        std::ofstream(lib, std::ios::binary | std::ios::app) << "tail";
    }
    char why[600];
    EXPECT_EQ(overlay_cache_library_vetted(cache_.c_str(), lib.c_str(), why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("does not match the digest its manifest records"), std::string::npos) << why;

    // Sealed again, but a folder of the tree is open to others.
    ASSERT_EQ(overlay_cache_seal_library(cache_.c_str(), lib.c_str()), 1);
    // This passing check is the baseline: one change follows it, so the next refusal can come from
    // the folder's permissions alone.
    EXPECT_EQ(overlay_cache_library_vetted(cache_.c_str(), lib.c_str(), why, sizeof why), 1) << why;
    fs::permissions(tag(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    EXPECT_EQ(overlay_cache_library_vetted(cache_.c_str(), lib.c_str(), why, sizeof why), 0);
    EXPECT_EQ(std::string(why), tag().string() + " is not private to its owner (mode 0700)");
    // Back to mode 0700, so that the ownership check below is not masked by the folder check.
    fs::permissions(tag(), fs::perms::group_all, fs::perm_options::remove);

    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    ASSERT_TRUE(other_user::give_away(lib));
    EXPECT_EQ(overlay_cache_library_vetted(cache_.c_str(), lib.c_str(), why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("belongs to another user (uid 65534)"), std::string::npos) << why;
    overlay_loader_rescan();
    EXPECT_EQ(overlay_loader_cache_count(), 0);
    EXPECT_FALSE(fs::exists(ran)) << "the library's constructor ran";
}

// A new build put in place of a checked library between the check and the
// load (a rebuild renames its file over the old one) must not be what runs:
// the loader runs the file it checked, through the descriptor it checked.
TEST_F(OverlayScan, ALibrarySwappedWhileItLoadsRunsOnlyAsChecked)
{
    const fs::path ran = cache_.parent_path() / ("ovl-swap-ran-" + std::to_string(::getpid()));
    fs::remove(ran);
    put_words(0x100000, kAddOneWords, 3);
    char man[96];
    std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
    const fs::path lib = tag() / "80100000_00000002.so";
    write_text(fs::path(lib).replace_extension(".ranges"), man);
    build_library(lib, library_head() + add_one(0x80100000));
    // The unsealed build: its constructor leaves a mark when it runs.
    const fs::path other = tag() / "other.bin";
    build_library(other, library_head() + add_one(0x80100000) +
                             "#include <stdio.h>\n__attribute__((constructor)) static void planted(void) { "
                             "FILE* f = fopen(\"" + ran.string() + "\", \"w\"); if (f) fclose(f); }\n");
    const fs::path sealed = tag() / "sealed.bin";
    // The hard link keeps the sealed file reachable after its first name has been replaced; the
    // swapper below needs it to put that build back.
    ASSERT_EQ(::link(lib.c_str(), sealed.c_str()), 0);
    init_loader();

    // Directly: the name leads to the other build by the time of the load.
    std::string why;
    // The descriptor is taken before the swap and stays bound to the sealed file, whatever the
    // name leads to later.
    const int fd = ::open(lib.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const fs::path swap = tag() / "swap.tmp";
    ASSERT_EQ(::link(other.c_str(), swap.c_str()), 0);
    // rename() replaces the name in one step, so a reader finds the old build or the new one but
    // no gap between them.
    ASSERT_EQ(::rename(swap.c_str(), lib.c_str()), 0);
    void* h = psx::open_library_descriptor(fd, tag(), &why);
    ::close(fd);
    ASSERT_NE(h, nullptr) << why;
    EXPECT_NE(dlsym(h, "func_80100000"), nullptr);
    EXPECT_FALSE(fs::exists(ran)) << "the build put in its place ran";
    dlclose(h);
    // rfind() with position 0 tests for a prefix. Names starting with .load- must not remain in
    // the folder after the load.
    for (const auto& e : fs::directory_iterator(tag()))
        EXPECT_NE(e.path().filename().string().rfind(".load-", 0), 0u) << "left behind: " << e.path();

    // Through the loader, with the two builds swapping places all along.
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        // It has to start with the sealed build, since the name currently leads to the other one.
        // Renaming between two links of the same file does nothing and leaves swap.tmp in place,
        // after which each further link() would fail and the swapping would stop.
        for (bool sealed_next = true; swapping; sealed_next = !sealed_next) {
            if (::link((sealed_next ? sealed : other).c_str(), swap.c_str()) == 0) ::rename(swap.c_str(), lib.c_str());
        }
    });
    int loaded = 0;
    char error[600];
    // An attempt may fail when it meets the unsealed build, so failures are not counted as errors.
    for (int i = 0; i < 300; ++i)
        if (void* handle = psx_overlay_posix_library_open(lib.c_str(), error, sizeof error)) {
            ++loaded;
            psx_overlay_posix_library_close(handle);
        }
    swapping = false;
    swapper.join();
    EXPECT_FALSE(fs::exists(ran)) << "an unsealed library ran";
    // Without at least one successful load, the absence of the proof file would show nothing.
    EXPECT_GT(loaded, 0);
    fs::remove(ran);
}
