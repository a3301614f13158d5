// The code-module registry, the module loader's checks and the cache and
// build path, with shared-library fixtures built by this test's CMake file.
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "module_fixture.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/cpu_traps.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/bus/memory.h"
#include "tests/support/bios_file.h"

namespace {

using namespace module_test;

// The built-in table and the setup host's compiler answer are process-wide:
// every test gets them back as it found them.
class Modules : public ModuleRoot {
protected:
    // The two globals go back before ModuleRoot::TearDown runs. Tests point the built-in table at
    // a TestBackends object on their own stack, so a pointer left in place would outlive what it
    // points to and the next seeding would read it.
    void TearDown() override
    {
        psx_bios_builtin_registry = saved_builtins;
        g_setup_services.autocompile_toolchain_available = saved_autocompile;
        ModuleRoot::TearDown();
    }

    // Both members are set by their initialisers when the fixture object is constructed.
    // GoogleTest makes a new object for each test, so the values are taken before the test body
    // can change the globals.
    const BiosBackend* const* const saved_builtins = psx_bios_builtin_registry;
    int (*const saved_autocompile)(void) = g_setup_services.autocompile_toolchain_available;
};

// The registry and the active backend as the process found them, before any
// test reset them.
struct StartState {
    int32_t registered;
    const BiosBackend* first;
    const BiosBackend* active;
    uint32_t bodies, ranges, flattened;
};
// Filled during static initialisation, before main starts any test. The snapshot is therefore the
// same whichever test runs first, and ProcessStartsWithNothingRegisteredOrActive can check it even
// after other tests have changed the live globals.
const StartState kAtStart = {psx_bios_registry_count, psx_bios_registry[0], psx_bios_active,
                             psx_bios_kernel_body_count, psx_bios_kernel_patch_range_count, g_psx_bail_flattened};

// Counts the entries of /proc/self/fd, so it needs Linux's proc file system. Walking the folder
// takes a descriptor of its own, which is in the count each time, so compare two results with each
// other and do not read one as an exact number.
size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A folder under base whose path is exactly `length` bytes long.
fs::path folder_of_length(const fs::path& base, size_t length, bool make = true)
{
    // The length still to add is spread evenly over the parts, and the first rest % parts of them
    // take one byte more. For rest = 401 there are (401 + 200) / 201 = 2 parts: a slash with 200
    // letters, then a slash with 199, 401 bytes together. The length must exceed the base path by
    // at least two bytes, because the subtraction is unsigned and a part needs a slash and a
    // letter. Splitting keeps each name under the usual limit of 255 bytes for one file name.
    std::string p = base.string();
    const size_t rest = length - p.size();
    const size_t parts = (rest + 200) / 201;  // each part is a slash and at most 200 letters
    for (size_t i = 0; i < parts; ++i) p += "/" + std::string(rest / parts + (i < rest % parts ? 1 : 0) - 1, 'd');
    if (make) fs::create_directories(p);
    return p;
}

std::vector<std::string> read_lines(const fs::path& p)
{
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Expects the load to fail and hands back its message. The buffer starts zeroed, so a loader that
// wrote nothing gives an empty string, and its 300 bytes leave room to see the loader's own cut at
// 255.
std::string load_error(const std::string& path)
{
    char err[300] = {};
    EXPECT_EQ(psx_bios_module_load(path.c_str(), err, sizeof err), nullptr);
    return err;
}

TEST_F(Modules, LoaderRejectsBrokenModulesWithTheirMessages)
{
    struct Case {
        const char* module;
        const char* message;
    } cases[] = {
        {"mod_noexports", "not a BIOS module (exports missing)"},
        {"mod_abi3", "ABI tag 00000003 != host 00000002"},
        {"mod_badhash", "codegen hash 12345678 != host 976cef21"},
        {"mod_refuses", "module init refused the callback tables"},
        {"mod_incomplete", "module descriptor incomplete"},
    };
    for (const Case& c : cases) EXPECT_EQ(load_error(module(c.module)), c.message) << c.module;
    EXPECT_EQ(load_error((root / "absent.so").string()), "module file missing");
    // Six loads have been refused by now, five fixtures and one absent file, and none of them may
    // leave an entry behind.
    EXPECT_EQ(psx_bios_registry_seeded_count(), 0);
    // Eight bytes hold the seven characters of "ABI tag" and the terminator, so the full message
    // has to be cut right there.
    char tiny[8];
    psx_bios_module_load(module("mod_abi3").c_str(), tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "ABI tag") << "messages are cut to the buffer";
}

TEST_F(Modules, GoodModuleRegistersAndIsEnteredForItsRange)
{
    char err[300] = {};
    const BiosBackend* b = psx_bios_module_load(module("mod_good").c_str(), err, sizeof err);
    ASSERT_NE(b, nullptr) << err;
    EXPECT_STREQ(b->image->image_id, "SCPH1001");
    EXPECT_EQ(psx_bios_find("SCPH1001"), b);
    EXPECT_NE(std::string(psx_bios_module_last_message()).find("loaded "), std::string::npos);
    // RTLD_NOLOAD gives a handle only if the library is already in the process and does not load
    // it. A non-null result thus proves that the loader kept the library open, which it must,
    // since the backend and its functions live inside it.
    void* lib = ::dlopen(module("mod_good").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << "the library stays loaded";
    // Calls a function the fixture exports for this test. It reports the size it was given at
    // init, and 192 is the sizeof(ModuleCallbacks) that CallbackTableHasTheModuleLayout asserts.
    auto table_size = reinterpret_cast<uint32_t (*)()>(::dlsym(lib, "test_module_table_size"));
    ASSERT_NE(table_size, nullptr);
    EXPECT_EQ(table_size(), 192u) << "the module saw the callback table's size word";

    // Loading registers the backend but dispatch goes through the active one, so activation has to
    // come first. The expected register value depends on the address passed in: 0x80030010 ^
    // 0x5A5A0000 = 0xDA590010, which a zeroed state or a wrong address would not give.
    ASSERT_TRUE(psx_bios_activate(b));
    CPUState cpu{};
    psx_dispatch(&cpu, 0x80030010u);
    EXPECT_EQ(cpu.gpr[2], 0x80030010u ^ 0x5A5A0000u);
}

TEST_F(Modules, ModuleHandsUncoveredAddressesToTheInterpreter)
{
    const fs::path rom = root / "rom.bin";
    // A zero-filled file of 512 KiB is enough as the ROM, because the code that runs here is
    // placed in RAM.
    write_bytes(rom, std::vector<uint8_t>(0x80000));
    machine_memory_init_file(rom);
    std::ifstream f(std::string(GUEST_DIR) + "/interp_ops.bin", std::ios::binary);
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), {}};
    ASSERT_FALSE(image.empty());
    // Copies the guest program to RAM word by word. The memcpy avoids an unaligned read of the
    // byte vector, and the bound i + 4 leaves out a tail of fewer than four bytes rather than
    // reading past the end.
    for (size_t i = 0; i + 4 <= image.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, image.data() + i, 4);
        psx_write_word(0x80010000u + uint32_t(i), w);
    }
    // The range is given by physical address: 0x10000 is the same RAM as 0x80010000 in the MIPS
    // KSEG0 segment, where the words were just written. Both must change together if the program
    // is moved.
    dirty_ram_mark_executable_range(0x10000, uint32_t(image.size()));

    char err[300] = {};
    const BiosBackend* b = psx_bios_module_load(module("mod_good").c_str(), err, sizeof err);
    ASSERT_NE(b, nullptr) << err;
    ASSERT_TRUE(psx_bios_activate(b));
    CPUState cpu;
    psx_cpu_state_init(&cpu);
    // With the status register at zero the interrupt enable bit is off, so no interrupt can divert
    // the short run below.
    cpu.cop0[cop0::SR] = 0;
    // Register 31 is the MIPS return address. The guest routine returns through it, and the check
    // on cpu.pc below looks for exactly this value to show that the routine ran to its end.
    cpu.gpr[31] = 0x80000400u;
    // The counter is process-wide and may already be above zero, so the test compares it with its
    // earlier value.
    const uint64_t before = g_dirty_ram_insns_run;
    // _start of interp_ops is a nop followed by load_delay's first instruction.
    psx_write_word(0x80100000u, 77);
    // Register 4 carries the first argument, here the address of the word 77. The routine loads
    // that word into register 3, so finding 77 there shows that the load and its delay slot were
    // both carried out.
    cpu.gpr[4] = 0x80100000u;
    psx_dispatch(&cpu, 0x80010004u);
    EXPECT_GT(g_dirty_ram_insns_run, before);
    EXPECT_EQ(cpu.pc, 0x80000400u);
    EXPECT_EQ(cpu.gpr[3], 77u) << "load_delay ran in the interpreter";
}

TEST_F(Modules, RegistryKeepsOneEntryPerBackendAndAtMostEight)
{
    // The registry holds pointers to the backends and does not copy them. Static arrays keep those
    // pointers valid after the test body ends, while the fixture is still tearing down.
    static BiosImageInfo images[9];
    static BiosBackend backends[9];
    for (int i = 0; i < 9; ++i) {
        images[i] = kBundledImage;
        images[i].bundled = i == 0;
        backends[i] = kBundled;
        backends[i].image = &images[i];
    }
    EXPECT_EQ(psx_bios_register(&backends[0]), 1);
    // Registering the same backend again reports success without using a second slot, as the count
    // of 1 on the next line shows.
    EXPECT_EQ(psx_bios_register(&backends[0]), 1);
    EXPECT_EQ(psx_bios_registry_seeded_count(), 1);
    // A bundled backend does not count as selectable. The answer turns to 1 below, once entries
    // that are not bundled have joined it.
    EXPECT_EQ(psx_bios_has_selectable(), 0);
    // Indexes 1 to 7 join index 0 and fill the eight slots, so the next registration meets a full
    // registry.
    for (int i = 1; i < 8; ++i) EXPECT_EQ(psx_bios_register(&backends[i]), 1);
    EXPECT_EQ(psx_bios_register(&backends[8]), 0) << "a ninth backend is refused";
    EXPECT_EQ(psx_bios_bundled(), &backends[0]);
    EXPECT_EQ(psx_bios_has_selectable(), 1);
    BiosBackend no_image = kBundled;
    no_image.image = nullptr;
    EXPECT_EQ(psx_bios_register(&no_image), 0);
    EXPECT_EQ(psx_bios_register(nullptr), 0);
    CPUState cpu{};
    psx_dispatch(&cpu, 0x80010000u);  // no active backend: nothing happens
}

TEST_F(Modules, CachePathAndKnownImages)
{
    char buf[200];
    ASSERT_TRUE(psx_bios_module_cache_path("/r", "SCPH1001", 0x37157331u, buf, sizeof buf));
    // The path is built from the root, the platform, a folder for the build and the file name.
    // That folder carries 976cef21, the same codegen hash the loader compares modules with, and
    // the file name joins the image id to its CRC in hexadecimal.
    EXPECT_STREQ(buf, "/r/cache/bios/macos-x64/bm2_976cef21_f0/SCPH1001_37157331.so");
    EXPECT_FALSE(psx_bios_module_cache_path("/r", "SCPH1001", 1, buf, 20)) << "a path that does not fit";
    EXPECT_FALSE(psx_bios_module_cache_path(nullptr, "SCPH1001", 1, buf, sizeof buf));
    // The known id is written with a dash, "SCPH-1001", while the cache path and the registry use
    // "SCPH1001", so the two strings cannot stand in for each other. The size must match as well
    // as the CRC: one byte more gives null.
    EXPECT_STREQ(psx_bios_module_known_id(0x37157331u, 0x80000), "SCPH-1001");
    EXPECT_EQ(psx_bios_module_known_id(0x37157331u, 0x80001), nullptr);
}

// Each step removes the reason for the previous refusal, so the messages also show the order of
// the checks: bundled backend, readable file, known image, cached module, toolchain. The first
// argument of acquire says whether a missing module may be built.
TEST_F(Modules, AcquireRefusesWhatItCannotServe)
{
    std::string err;
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "no bundled backend (setup host)");
    ASSERT_TRUE(psx_bios_register(&kBundled));
    write_bytes(bios, {});
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "cannot read the BIOS file");
    write_bytes(bios, std::vector<uint8_t>(0x80001));
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "no shipped profile matches this image (size/CRC)");
    // Bytes made to have the expected size and CRC get past the profile check without a real BIOS
    // image. With building off the search ends at the cache; with building on it goes as far as
    // the toolchain.
    write_bytes(bios, bytes_with_crc(0x80000, 0x37157331u));
    EXPECT_EQ(acquire(false, &err), nullptr);
    EXPECT_EQ(err, "not built yet");
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "no overlay toolchain beside the executable (or no compiler)");
}

struct Progress {
    std::vector<std::pair<std::string, float>> reports;
    // A static function fits the plain callback pointer, and the object arrives through ctx. The
    // text is copied into a std::string at once, so a report keeps its words even if the caller
    // uses its buffer again.
    static void note(void* ctx, const char* text, float fraction)
    {
        static_cast<Progress*>(ctx)->reports.emplace_back(text, fraction);
    }
};

TEST_F(Modules, AcquireBuildsThroughTheToolkitThenUsesTheCache)
{
    ASSERT_TRUE(psx_bios_register(&kBundled));
    install_toolchain();
    EXPECT_EQ(psx_bios_module_supported(root.c_str()), 1);
    EXPECT_EQ(psx_bios_module_is_cached(bios.c_str(), root.c_str()), 0);
    Progress progress;
    psx_bios_module_set_progress(&Progress::note, &progress);
    std::string err;
    ::setenv("FAKE_BUILDER_TAIL", "1", 1);
    // The builder's output is echoed to standard output, so the capture has to start before the
    // build and is read back further down.
    testing::internal::CaptureStdout();
    const BiosBackend* b = acquire(true, &err);
    ::unsetenv("FAKE_BUILDER_TAIL");
    // ASSERT_NE returns from the test when it fails. Ending the capture first keeps the later
    // output of the process from vanishing into it.
    if (!b) testing::internal::GetCapturedStdout();
    ASSERT_NE(b, nullptr) << err;
    EXPECT_EQ(psx_bios_module_is_cached(bios.c_str(), root.c_str()), 1);
    EXPECT_TRUE(fs::exists(cache_path() + ".sha256"));

    // The builder got its arguments unchanged (the root has a space in it).
    std::ifstream args(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(args, l);) lines.push_back(l);
    // The fake builder logs one argument per line, so an argument split at the space in the root
    // would show up as an extra line. Options and values are compared in order.
    const std::vector<std::string> expected = {"--dump", bios.string(), "--toolchain", (root / "overlay_toolchain").string(),
                                               "--stem", "SCPH1001", "--out", cache_path(), "--flavor", "0",
                                               "--arch-abi", "macos-x64", "--compiler", "tcc",
                                               "--tcc", (root / "overlay_toolchain/tcc/tcc").string()};
    EXPECT_EQ(lines, expected);

    // The whole list is compared, order included. A fraction of -1 marks a line that does not move
    // the bar, and a known step sets its own fraction even when that goes back, as from 0.30 to
    // 0.15 here. The cut at 199 bytes covers the prefix too: "note: " is 6 characters and leaves
    // 193 zeros. The three escaped bytes are an ellipsis in UTF-8.
    const std::vector<std::pair<std::string, float>> want = {
        {"Starting the BIOS build\xE2\x80\xA6", 0.02f},
        {"dump: reading the image", 0.05f},
        {"Recompiling your BIOS image\xE2\x80\xA6", 0.15f},
        {"Compiling the BIOS backend (this is the long step)\xE2\x80\xA6", 0.30f},
        {"note: " + std::string(193, '0'), -1.0f},
        {std::string(199, '0'), -1.0f},
        {"Recompiling your BIOS image\xE2\x80\xA6", 0.15f},
        {"linked", -1.0f},
        {"Checking the built backend\xE2\x80\xA6", 0.90f},
        {"BIOS backend ready.", 1.0f},
        {"done", -1.0f},
    };
    EXPECT_EQ(progress.reports, want) << "blank lines and the opcode 0x2F line are echoed but not reported; "
                                         "other lines are cut to 199 bytes without their line ends";
    // The command is echoed on one line with a space before each argument and without quotes,
    // which is why the expected text is simply joined.
    const std::string out = testing::internal::GetCapturedStdout();
    std::string joined;
    for (const std::string& a : expected) joined += " " + a;
    EXPECT_NE(out.find("psx_bios_module: " + (root / "overlay_toolchain/python/bin/python3").string() + " " +
                       (root / "overlay_toolchain/bios_module_build.py").string() + joined + "\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\n  compile: module.c\nwarning: opcode 0x2F skipped\nnote: 000"), std::string::npos)
        << "the builder's lines are echoed as they came";
    // Lists the top of the root by name, in a set because a directory is read in no fixed order.
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(root)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"builder.log", "cache", "overlay_toolchain", "scph1001.bin"}))
        << "only the cache path's own folders are made";

    // A second start loads the cached module without building.
    psx_bios_registry_reset_for_tests();
    // The reset also dropped the bundled backend, and acquire refuses to go on without one. The
    // builder is then set to fail with exit code 9, so a call that started it could not pass
    // unnoticed.
    ASSERT_TRUE(psx_bios_register(&kBundled));
    ::setenv("FAKE_BUILDER_EXIT", "9", 1);
    b = acquire(false, &err);
    ASSERT_NE(b, nullptr) << err;
    // The pointer is the same as before, so the library is not loaded and registered a second
    // time.
    EXPECT_EQ(acquire(false, &err), b) << "a registered backend for the image is returned at once";
}

TEST_F(Modules, CachedModuleThatFailsIsDeletedAndRebuilt)
{
    const fs::path top = root;
    // A cached module that fails validation, then one whose bytes changed. Each
    // gets its own root: a loaded library's file must never be rewritten.
    for (const char* variant : {"abi", "digest"}) {
        SCOPED_TRACE(variant);
        // cache_path, install_toolchain and acquire all work from root, so moving it sends the
        // whole round to a folder of its own.
        root = top / variant;
        install_toolchain();
        const std::string path = cache_path();
        psx_bios_registry_reset_for_tests();
        ASSERT_TRUE(psx_bios_register(&kBundled));
        fs::create_directories(fs::path(path).parent_path());
        // Each variant can fail at one place alone. The wrong-ABI module gets a correct digest and
        // so reaches the loader, while the good module would load if its digest were right.
        fs::copy_file(module(std::string(variant) == "abi" ? "mod_abi3" : "mod_good"), path,
                      fs::copy_options::overwrite_existing);
        char hex[65] = {};
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        uint8_t digest[32];
        psx_sha256_compute(bytes.data(), bytes.size(), digest);
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        // Changing the first digit to 1 if it is 0, and to 0 otherwise, gives a different digest
        // for every input and keeps the length and format valid.
        if (std::string(variant) == "digest") hex[0] = hex[0] == '0' ? '1' : '0';
        write_text(path + ".sha256", std::string(hex) + "\n");

        std::string err;
        // With building off, the caller hears just that nothing is built. Why the cached file was
        // turned down is kept in psx_bios_module_last_message, read below.
        EXPECT_EQ(acquire(false, &err), nullptr);
        EXPECT_EQ(err, "not built yet");
        EXPECT_FALSE(fs::exists(path)) << "the rejected file is gone";
        const std::string note = psx_bios_module_last_message();
        EXPECT_NE(note.find(std::string(variant) == "abi" ? "ABI tag 00000003" : "module digest mismatch"),
                  std::string::npos) << note;

        // The first call deleted the rejected module, so it is put back to be rejected again, this
        // time with building allowed. The copy has no overwrite option and would throw if the file
        // were still there.
        fs::copy_file(module(std::string(variant) == "abi" ? "mod_abi3" : "mod_good"), path);
        write_text(path + ".sha256", std::string(hex) + "\n");
        EXPECT_NE(acquire(true, &err), nullptr) << err << " (rebuilt)";
        EXPECT_TRUE(fs::exists(path));
    }
    root = top;
}

TEST_F(Modules, BuilderFailuresAreReported)
{
    ASSERT_TRUE(psx_bios_register(&kBundled));
    install_toolchain();
    std::string err;
    ::setenv("FAKE_BUILDER_EXIT", "3", 1);
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "bios_module_build.py exited 3 (see log above)");
    ::unsetenv("FAKE_BUILDER_EXIT");
    ::setenv("FAKE_BUILDER_MODULE", "", 1);
    // An exit code of zero is not enough: the builder has to leave a file at the output path. The
    // empty variable makes the fake builder write none.
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "builder reported success but wrote no module");
    ::setenv("FAKE_BUILDER_MODULE", module("mod_refuses").c_str(), 1);
    EXPECT_EQ(acquire(true, &err), nullptr);
    // A module that was just built goes through the same loader checks as a cached one, and the
    // loader's reason follows the prefix.
    EXPECT_EQ(err, "freshly built module rejected: module init refused the callback tables");
}

TEST_F(Modules, ProcessStartsWithNothingRegisteredOrActive)
{
    // These checks read the snapshot and not the live globals, which the fixture and earlier tests
    // have reset by now.
    EXPECT_EQ(kAtStart.registered, 0);
    EXPECT_EQ(kAtStart.first, nullptr);
    EXPECT_EQ(kAtStart.active, nullptr);
    EXPECT_EQ(kAtStart.bodies, 0u) << "no kernel tables before a backend is active";
    EXPECT_EQ(kAtStart.ranges, 0u);
    EXPECT_EQ(kAtStart.flattened, 0u);
}

// Backends of a test registry: image ids, the bundled flag, and an entry query
// that answers where it was asked.
struct TestBackends {
    // Nine entries are one more than the registry holds, enough to test the limit. The table has a
    // tenth slot so that a null still follows nine backends and marks the end of the list.
    BiosImageInfo images[9];
    BiosBackend backends[9];
    const BiosBackend* table[10] = {};
    // The answer shows both arguments at once: the low byte of the address, plus 1000 when a
    // context came along. For 0x80030004 that is 4 + 1000 = 1004, and for 0x80030007 with a null
    // context it is 7.
    static int32_t entry_query(CPUState* cpu, uint32_t pc) { return int32_t(pc & 0xFF) + (cpu ? 1000 : 0); }

    // Backends point at images in the same object, and the table points at those backends, so a
    // copied TestBackends would still refer to the first one. It has to stay in place as long as a
    // registry uses it, and takes at most nine rows.
    TestBackends(std::initializer_list<std::pair<const char*, uint32_t>> rows)
    {
        int i = 0;
        for (const auto& [id, bundled] : rows) {
            images[i] = kBundledImage;
            images[i].image_id = id;
            images[i].bundled = bundled;
            // Different numbers in each row keep two images from comparing equal, so a lookup or a
            // copy that takes the wrong entry is noticed.
            images[i].crc32 = 0x1000u + uint32_t(i);
            images[i].reserved = 0xA0u + uint32_t(i);
            backends[i] = kBundled;
            backends[i].image = &images[i];
            table[i] = &backends[i];
            ++i;
        }
    }
};

TEST_F(Modules, BuiltinTableSeedsTheRegistryOnceWhicheverLookupComesFirst)
{
    TestBackends b({{nullptr, 0}, {"SCPH5500", 1}, {"SCPH5501", 0}});
    psx_bios_builtin_registry = b.table;
    BiosBackend extra = kBundled;
    // The lambdas are stored as plain function pointers and so cannot capture anything; that is
    // why the extra backend comes in as a parameter. The count is 4 for "register" since the three
    // built-ins are seeded before the new entry is added.
    struct Op {
        const char* name;
        void (*run)(BiosBackend* extra);
        int32_t count;
    } ops[] = {
        {"seeded_count", [](BiosBackend*) { psx_bios_registry_seeded_count(); }, 3},
        {"register", [](BiosBackend* e) { EXPECT_EQ(psx_bios_register(e), 1); }, 4},
        {"find", [](BiosBackend*) { psx_bios_find("SCPH5501"); }, 3},
        {"bundled", [](BiosBackend*) { psx_bios_bundled(); }, 3},
        {"has_selectable", [](BiosBackend*) { psx_bios_has_selectable(); }, 3},
        {"ctor", [](BiosBackend*) { psx_bios_registry_ctor(); }, 3},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        psx_bios_registry_reset_for_tests();
        // The count is read directly here, because psx_bios_registry_seeded_count would itself
        // seed the table and hide the empty state.
        EXPECT_EQ(psx_bios_registry_count, 0);
        EXPECT_EQ(psx_bios_active, nullptr);
        op.run(&extra);
        ASSERT_EQ(psx_bios_registry_count, op.count) << "the built-ins come first";
        for (int i = 0; i < 3; ++i) EXPECT_EQ(psx_bios_registry[i], &b.backends[i]) << i;
        // Runs the seeding entry point a second time. The count must stay as it was, or every
        // built-in would be listed twice.
        psx_bios_registry_ctor();
        EXPECT_EQ(psx_bios_registry_seeded_count(), op.count) << "seeded once only";
    }

    // Lookups over [no id, SCPH5500 bundled, SCPH5501].
    EXPECT_EQ(psx_bios_find("SCPH5501"), &b.backends[2]) << "an entry without an id is passed over";
    EXPECT_EQ(psx_bios_find("SCPH5500"), &b.backends[1]);
    // The id must match in full and in case: a shorter text, a longer one and lower case all miss,
    // and so does an empty string.
    for (const char* miss : {"SCPH550", "SCPH55011", "scph5501", "", "absent"}) EXPECT_EQ(psx_bios_find(miss), nullptr) << miss;
    EXPECT_EQ(psx_bios_find(nullptr), nullptr);
    EXPECT_EQ(psx_bios_bundled(), &b.backends[1]);
    EXPECT_EQ(psx_bios_has_selectable(), 1) << "the first entry is not bundled";

    // The table pointer is changed before the reset, since seeding happens once after each reset
    // and would not look at the pointer again.
    psx_bios_builtin_registry = nullptr;
    psx_bios_registry_reset_for_tests();
    EXPECT_EQ(psx_bios_registry_seeded_count(), 0) << "no built-in table at all";
    EXPECT_EQ(psx_bios_bundled(), nullptr);
    EXPECT_EQ(psx_bios_has_selectable(), 0);
    // Row 0 is not bundled and row 1 is. The answer must stay 1 after the bundled one joins, so
    // the search may not judge by the last entry alone.
    ASSERT_EQ(psx_bios_register(&b.backends[0]), 1);
    ASSERT_EQ(psx_bios_register(&b.backends[1]), 1);
    EXPECT_EQ(psx_bios_has_selectable(), 1) << "the only selectable one is the first";

    // At most the first eight built-ins; a ninth and a later one are refused.
    TestBackends nine({{"B0", 1}, {"B1", 0}, {"B2", 0}, {"B3", 0}, {"B4", 0}, {"B5", 0}, {"B6", 0}, {"B7", 0}, {"B8", 0}});
    psx_bios_builtin_registry = nine.table;
    psx_bios_registry_reset_for_tests();
    // Nine built-ins are offered and indexes 0 to 7 are taken. The registry is then full, so the
    // ninth id is not found and a later registration fails.
    EXPECT_EQ(psx_bios_registry_seeded_count(), 8);
    EXPECT_EQ(psx_bios_registry[7], &nine.backends[7]);
    EXPECT_EQ(psx_bios_find("B8"), nullptr);
    EXPECT_EQ(psx_bios_register(&extra), 0);
    EXPECT_EQ(psx_bios_registry_count, 8);
}

TEST_F(Modules, RefusedRegistrationsLeaveAnEmptyRegistryEmpty)
{
    BiosBackend no_image = kBundled;
    no_image.image = nullptr;
    EXPECT_EQ(psx_bios_register(nullptr), 0);
    EXPECT_EQ(psx_bios_register(&no_image), 0);
    EXPECT_EQ(psx_bios_registry_seeded_count(), 0);
    EXPECT_EQ(psx_bios_registry[0], nullptr);
}

TEST_F(Modules, ActivationCopiesTheBackendAndTurnsTheHleLayerOff)
{
    // The dispatch function is a lambda without captures, as a function pointer requires, so it
    // reports through a static variable.
    static uint32_t bodies[4], ranges[2];
    static int dispatched = 0;
    TestBackends b({{"FIRST", 1}, {"SECOND", 0}});
    // The two images differ in several fields, so a copy that missed some of them or kept values
    // from the first would fail the byte comparison below.
    b.images[0].deliver_event_ret = 0x80001000u;
    b.images[0].shell_entry_phys = 0x00030000u;
    b.images[1].sha256 = "ab";
    b.images[1].kbless_ram_lo = 0x500;
    b.backends[1].kernel_bodies = bodies;
    b.backends[1].kernel_body_count = 4;
    b.backends[1].kernel_patch_ranges = ranges;
    b.backends[1].kernel_patch_range_count = 2;
    b.backends[1].dispatch = [](CPUState*, uint32_t pc) { dispatched = int(pc); };
    b.backends[1].is_entry = &TestBackends::entry_query;

    CPUState cpu{};
    EXPECT_EQ(psx_bios_is_entry(&cpu, 0x80030004u), 0) << "no active backend";
    ASSERT_EQ(psx_bios_activate(&b.backends[0]), 1);
    EXPECT_EQ(psx_bios_is_entry(&cpu, 0x80030004u), 0) << "a backend without the query";
    // Both modes are switched on under the first backend and checked, so that the second
    // activation has something to turn off. Without this the later checks would pass for modes
    // that had been off from the start.
    psx_bios_hle_configure(1, 1);
    ASSERT_TRUE(psx_bios_hle_enabled());
    ASSERT_TRUE(psx_bios_hle_boot_skip_enabled());
    ASSERT_NE(g_psx_bios_hle_hook, nullptr);

    ASSERT_EQ(psx_bios_activate(&b.backends[1]), 1);
    EXPECT_EQ(psx_bios_active, &b.backends[1]);
    EXPECT_EQ(std::memcmp(&psx_bios_image, &b.images[1], sizeof psx_bios_image), 0) << "all 56 bytes";
    EXPECT_EQ(psx_bios_kernel_bodies, bodies);
    EXPECT_EQ(psx_bios_kernel_body_count, 4u);
    EXPECT_EQ(psx_bios_kernel_patch_ranges, ranges);
    EXPECT_EQ(psx_bios_kernel_patch_range_count, 2u);
    EXPECT_FALSE(psx_bios_hle_enabled()) << "a new BIOS starts with both modes off";
    EXPECT_FALSE(psx_bios_hle_boot_skip_enabled());
    EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
    psx_dispatch(&cpu, 0x80031234u);
    // 0x80031234 does not fit in a signed int and is stored as a negative number. The literal is
    // unsigned, so the comparison converts the stored value back and the two are equal.
    EXPECT_EQ(dispatched, 0x80031234);
    EXPECT_EQ(psx_bios_is_entry(&cpu, 0x80030004u), 1004) << "the query gets the context and the address";
    EXPECT_EQ(psx_bios_is_entry(nullptr, 0x80030007u), 7);

    BiosBackend no_image = kBundled;
    no_image.image = nullptr;
    // Null and a backend without an image are both turned down before anything is changed, so the
    // second backend stays active.
    EXPECT_EQ(psx_bios_activate(nullptr), 0);
    EXPECT_EQ(psx_bios_activate(&no_image), 0);
    EXPECT_EQ(psx_bios_active, &b.backends[1]) << "a refused activation changes nothing";
}

TEST_F(Modules, CallbackTableHasTheModuleLayout)
{
    unsigned char raw[sizeof(ModuleCallbacks)];
    static_assert(sizeof raw == 192);
    // Filling the buffer with 0xCC first makes an unwritten field visible. The word after the
    // size, for example, reads zero only if the fill function stored it.
    std::memset(raw, 0xCC, sizeof raw);
    psx_bios_module_fill_callbacks(reinterpret_cast<ModuleCallbacks*>(raw));
    uint32_t head[2];
    std::memcpy(head, raw, 8);
    EXPECT_EQ(head[0], 192u);
    EXPECT_EQ(head[1], 0u);
    auto slot = [&](size_t offset) {
        const void* p;
        std::memcpy(&p, raw + offset, sizeof p);
        return p;
    };
    // The offsets are a contract with modules that are already built, so a moved field would send
    // them to the wrong function. The table is 8 bytes of header and 23 pointers of 8 bytes, 8 +
    // 184 = 192. Offsets 120 to 176 hold addresses of host variables, through which a module sees
    // their current values, while offset 184 holds the service's function pointer itself.
    const std::pair<size_t, const void*> slots[] = {
        {8, (const void*)&psx_arith_overflow},
        {16, (const void*)&psx_break},
        {24, (const void*)&psx_unaligned_access},
        {32, (const void*)&psx_rfe_escape_check},
        {40, (const void*)&dirty_ram_dispatch},
        {48, (const void*)&dirty_ram_is_dirty},
        {56, (const void*)&dirty_ram_text_native_ok},
        {64, (const void*)&psx_kernel_bless_dispatchable},
        {72, (const void*)&psx_game_address_in_text},
        {80, (const void*)&fntrace_is_game_started},
        {88, (const void*)&fntrace_record},
        {120, &g_psx_bios_hle_hook},
        {128, &g_psx_dispatch_depth},
        {136, &g_dispatch_static_hits},
        {144, &g_debug_current_func_addr},
        {152, &g_psx_bail_flattened},
        {160, &g_psx_ram_mask},
        {168, &s_frame_count},
        {176, &g_psx_mod_guest_functions},
        {184, (const void*)g_mod_services.psx_mod_dispatch_guest_function},
    };
    for (const auto& [offset, want] : slots) EXPECT_EQ(slot(offset), want) << "offset " << offset;
    // The debug server's two entries and the segment-miss record are no-ops
    // here, but a module calls them: they must be there.
    ASSERT_NE(slot(96), nullptr);
    ASSERT_NE(slot(104), nullptr);
    ASSERT_NE(slot(112), nullptr);
    // Each slot is called with the argument types a module would use. There is no result to check;
    // returning at all is the point.
    reinterpret_cast<void (*)(uint32_t)>(const_cast<void*>(slot(96)))(1);
    reinterpret_cast<void (*)(uint32_t, uint32_t, uint32_t)>(const_cast<void*>(slot(104)))(1, 2, 3);
    reinterpret_cast<void (*)(uint32_t)>(const_cast<void*>(slot(112)))(1);
    // A null table must be accepted without a write. The test would crash here otherwise.
    psx_bios_module_fill_callbacks(nullptr);
}

TEST_F(Modules, LoaderRefusalsNameTheMissingPieceAndCloseTheLibrary)
{
    struct Case {
        const char* module;
        const char* message;
    } cases[] = {
        {"mod_noabi", "not a BIOS module (exports missing)"},
        {"mod_nohash", "not a BIOS module (exports missing)"},
        {"mod_noinit", "not a BIOS module (exports missing)"},
        {"mod_noexports", "not a BIOS module (exports missing)"},
        {"mod_nobackend", "module descriptor incomplete"},
        {"mod_noimage", "module descriptor incomplete"},
        {"mod_incomplete", "module descriptor incomplete"},
        {"mod_nocall", "module descriptor incomplete"},
        {"mod_abi3", "ABI tag 00000003 != host 00000002"},
    };
    // After each refusal the library must be out of the process again. RTLD_NOLOAD returns null in
    // that case, whereas a handle the loader forgot to close would make it succeed.
    for (const Case& c : cases) {
        EXPECT_EQ(load_error(module(c.module)), c.message) << c.module;
        EXPECT_EQ(::dlopen(module(c.module).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << c.module << " stays loaded";
    }
    EXPECT_EQ(psx_bios_registry_seeded_count(), 0);

    const fs::path folder = root / "a folder.so";
    // A folder carrying the .so ending is reported as missing, so existing at the path is not
    // enough.
    fs::create_directories(folder);
    EXPECT_EQ(load_error(folder.string()), "module file missing");
    EXPECT_EQ(psx_bios_module_load(nullptr, nullptr, 0), nullptr);
    char err[300] = {};
    EXPECT_EQ(psx_bios_module_load(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "module file missing");
    const fs::path junk = root / "junk.so";
    write_text(junk, "not a library\n");
    // The wording belongs to the system's dynamic loader and can differ between systems, so the
    // test looks just for the path inside it.
    const std::string why = load_error(junk.string());
    EXPECT_NE(why.find(junk.string()), std::string::npos) << "the dynamic loader's own text: " << why;
    // A folder path of 400 bytes makes the loader's text, which contains the path, longer than the
    // 255 bytes that are kept.
    const fs::path far = folder_of_length(root / "far", 400) / "junk.so";
    write_text(far, "not a library\n");
    EXPECT_EQ(load_error(far.string()).size(), 255u) << "the loader's text is cut to 255 bytes";

    // The error buffer: nothing for a null buffer or size 0, else cut and terminated.
    EXPECT_EQ(psx_bios_module_load((root / "absent.so").c_str(), nullptr, 100), nullptr);
    // Starting from x shows which bytes were touched: size 0 leaves the buffer alone, and size 1
    // stores the terminator in the first byte and nothing in the second.
    char keep[4] = {'x', 'x', 'x', 'x'};
    psx_bios_module_load((root / "absent.so").c_str(), keep, 0);
    EXPECT_EQ(keep[0], 'x');
    psx_bios_module_load((root / "absent.so").c_str(), keep, 1);
    EXPECT_EQ(keep[0], 0);
    EXPECT_EQ(keep[1], 'x');
}

TEST_F(Modules, CachePathNeedsEveryArgumentAndRoomForItsEnd)
{
    char buf[200];
    EXPECT_FALSE(psx_bios_module_cache_path("/r", nullptr, 1, buf, sizeof buf));
    EXPECT_FALSE(psx_bios_module_cache_path("/r", "SCPH1001", 1, nullptr, sizeof buf));
    EXPECT_FALSE(psx_bios_module_cache_path("/r", "SCPH1001", 1, buf, 0));
    ASSERT_TRUE(psx_bios_module_cache_path("/r", "SCPH1001", 0xABCDEF12u, buf, sizeof buf));
    const std::string path = buf;
    // The file name is 8 characters of id, an underscore, 8 hexadecimal digits in upper case and
    // ".so", 20 in all.
    EXPECT_EQ(path.substr(path.size() - 20), "SCPH1001_ABCDEF12.so");
    // With x in every byte, the comparison with path holds only if the call wrote the terminator
    // itself. The size passed must count that byte, so length + 1 fits and length alone does not.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_TRUE(psx_bios_module_cache_path("/r", "SCPH1001", 0xABCDEF12u, buf, path.size() + 1)) << "an exact fit";
    EXPECT_EQ(buf, path);
    EXPECT_FALSE(psx_bios_module_cache_path("/r", "SCPH1001", 0xABCDEF12u, buf, path.size())) << "one byte short";
}

TEST_F(Modules, AcquireChecksTheFileTheRegistryAndTheCachePathInThatOrder)
{
    ASSERT_TRUE(psx_bios_register(&kBundled));
    struct FileCase {
        const char* what;
        size_t bytes;  // 0: no file at all
        const char* message;
    } files[] = {
        {"missing", 0, "cannot read the BIOS file"},
        {"one byte", 1, "no shipped profile matches this image (size/CRC)"},
        {"8 MiB", 0x800000, "no shipped profile matches this image (size/CRC)"},
        {"over 8 MiB", 0x800001, "cannot read the BIOS file"},
    };
    std::string err;
    // The sizes sit on both sides of the reading limit. Exactly 8 MiB is still read and then fails
    // the profile check, while one byte more counts as unreadable.
    for (const FileCase& c : files) {
        fs::remove(bios);
        if (c.bytes) write_bytes(bios, std::vector<uint8_t>(c.bytes, 1));
        EXPECT_EQ(acquire(false, &err), nullptr) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        EXPECT_EQ(psx_bios_module_is_cached(bios.c_str(), root.c_str()), 0) << c.what;
    }
    fs::remove(bios);
    fs::create_directories(bios);
    EXPECT_EQ(acquire(false, &err), nullptr);
    EXPECT_EQ(err, "cannot read the BIOS file") << "a folder";
    fs::remove(bios);
    write_bytes(bios, bytes_with_crc(0x80000, 0x37157331u));

    // A registered backend for the image is returned before the cache is looked at.
    TestBackends b({{"MATCH", 0}, {"HALF", 0}});
    // Both backends carry the CRC of the file, but the second has half its size. Each is
    // registered before the bundled one, so the lookup meets it first and has to compare both
    // values.
    b.images[0].crc32 = b.images[1].crc32 = 0x37157331u;
    b.images[1].size = 0x40000;
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&b.backends[1]));
    ASSERT_TRUE(psx_bios_register(&kBundled));
    EXPECT_EQ(acquire(false, &err), nullptr) << "an image of another size is not this one";
    EXPECT_EQ(err, "not built yet");
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&b.backends[0]));
    ASSERT_TRUE(psx_bios_register(&kBundled));
    EXPECT_EQ(acquire(false, &err), &b.backends[0]);
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kBundled));

    // The whole cache path must be shorter than 1400 bytes; the root need not exist.
    char tail[200];
    // An empty root gives the part of the path that follows it. Subtracting its length from 1399
    // or 1400 yields the root length that brings the whole path to that size.
    ASSERT_TRUE(psx_bios_module_cache_path("", "SCPH1001", 0x37157331u, tail, sizeof tail));
    const fs::path top = root;
    root = folder_of_length(top, 1399 - std::strlen(tail), false);
    EXPECT_EQ(acquire(false, &err), nullptr);
    EXPECT_EQ(err, "not built yet") << "1399 bytes";
    root = folder_of_length(top, 1400 - std::strlen(tail), false);
    EXPECT_EQ(acquire(false, &err), nullptr);
    EXPECT_EQ(err, "cache path too long") << "1400 bytes";
    EXPECT_EQ(psx_bios_module_is_cached(bios.c_str(), root.c_str()), 0);
    root = top;
    char out[600] = {};
    EXPECT_EQ(psx_bios_module_acquire(bios.c_str(), nullptr, 1, out, sizeof out), nullptr);
    EXPECT_STREQ(out, "cache path too long") << "no root";
}

TEST_F(Modules, ToolchainProbeNeedsItsThreeFilesAndACompiler)
{
    ASSERT_TRUE(psx_bios_register(&kBundled));
    EXPECT_EQ(psx_bios_module_toolchain_present(nullptr), 0);
    const fs::path tc = root / "overlay_toolchain";
    // Turns off the host's own compiler so that the answer depends on the files under the
    // toolchain folder; cases that want it on set autocompile below.
    g_setup_services.autocompile_toolchain_available = [] { return 0; };
    struct Case {
        const char* what;
        const char* remove;    // relative to the toolchain folder
        const char* compiler;  // compiler.txt's text, "@" standing for an existing file
        int autocompile;
        int present;
    } cases[] = {
        {"complete", nullptr, nullptr, 0, 1},
        {"no interpreter", "python/bin/python3", nullptr, 0, 0},
        {"no script", "bios_module_build.py", nullptr, 0, 0},
        {"no builder", "lumivane-bios", nullptr, 0, 0},
        {"no compiler", "tcc/tcc", nullptr, 0, 0},
        {"the setup host's compiler", "tcc/tcc", nullptr, 1, 1},
        {"a named compiler", "tcc/tcc", "@ \r \n", 0, 1},
        {"a named compiler that is not there", "tcc/tcc", "@/absent\n", 0, 0},
        {"an empty compiler file", "tcc/tcc", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a complete toolchain and takes away at most one file, so the
        // result can be put down to that file.
        fs::remove_all(tc);
        install_toolchain();
        if (c.remove) fs::remove(tc / c.remove);
        // The path has a space inside, which must survive while blanks and line ends after it are
        // trimmed, as the case "@ \r \n" checks.
        const std::string cc = (root / "my cc").string();
        write_text(cc, "");
        if (c.compiler) {
            std::string text = c.compiler;
            if (const size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, cc);
            write_text(tc / "compiler.txt", text);
        }
        // The callback is a plain function pointer and its lambda may not capture, so the case's
        // value goes through a static variable that is set again on each round.
        static int autocompile;
        autocompile = c.autocompile;
        g_setup_services.autocompile_toolchain_available = [] { return autocompile; };
        EXPECT_EQ(psx_bios_module_toolchain_present(root.c_str()), c.present);
        EXPECT_EQ(psx_bios_module_supported(root.c_str()), c.present);
    }
    fs::remove_all(tc);
    install_toolchain();
    fs::remove(tc / "python/bin/python3");
    fs::create_directories(tc / "python/bin/python3");
    EXPECT_EQ(psx_bios_module_toolchain_present(root.c_str()), 0) << "a folder is not the interpreter";
    fs::remove_all(tc);
    install_toolchain();
    psx_bios_registry_reset_for_tests();
    EXPECT_EQ(psx_bios_module_supported(root.c_str()), 0) << "no bundled backend";

    // compiler.txt's first line is read up to 1099 bytes.
    for (const size_t length : {1099, 1100}) {
        fs::remove_all(tc);
        install_toolchain();
        fs::remove(tc / "tcc/tcc");
        // The file name "/cc" takes 3 bytes, so folders of 1096 and 1097 bytes give paths of 1099
        // and 1100. The file exists in both cases, which leaves the length as the one difference.
        const fs::path cc = folder_of_length(root / "cc", length - std::strlen("/cc")) / "cc";
        write_text(cc, "");
        write_text(tc / "compiler.txt", cc.string() + "\n");
        g_setup_services.autocompile_toolchain_available = [] { return 0; };
        EXPECT_EQ(psx_bios_module_toolchain_present(root.c_str()), length == 1099) << length;
    }

    // The toolchain folder's path may be 1023 bytes long, not more.
    const fs::path top = root;
    for (const size_t length : {1023, 1024}) {
        // "/overlay_toolchain" is 18 bytes long, so roots of 1005 and 1006 bytes put the folder at
        // 1023 and 1024. A complete toolchain is installed in both.
        root = folder_of_length(top, length - std::strlen("/overlay_toolchain"));
        install_toolchain();
        EXPECT_EQ(psx_bios_module_toolchain_present(root.c_str()), length == 1023) << length;
    }
    root = top;
}

TEST_F(Modules, BuilderGetsTheCompilerTheProbeChose)
{
    ASSERT_TRUE(psx_bios_register(&kBundled));
    ::setenv("FAKE_BUILDER_EXIT", "3", 1);  // only the arguments matter here
    const fs::path tc = root / "overlay_toolchain";
    const std::string cc = (root / "my cc").string();
    write_text(cc, "");
    struct Case {
        const char* what;
        bool tcc;
        bool compiler_file;
        int autocompile;
        std::vector<std::string> tail;
    } cases[] = {
        {"tcc", true, false, 0, {"tcc", "--tcc", (tc / "tcc/tcc").string()}},
        {"a named compiler wins over tcc", true, true, 0, {"gcc", "--gcc", cc}},
        {"the setup host's compiler", false, false, 1, {"gcc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tc);
        install_toolchain();
        if (!c.tcc) fs::remove(tc / "tcc/tcc");
        if (c.compiler_file) write_text(tc / "compiler.txt", cc + "  \r\n");
        static int autocompile;
        autocompile = c.autocompile;
        g_setup_services.autocompile_toolchain_available = [] { return autocompile; };
        std::string err;
        EXPECT_EQ(acquire(true, &err), nullptr);
        EXPECT_EQ(err, "bios_module_build.py exited 3 (see log above)");
        std::vector<std::string> lines = read_lines(log);
        // Twelve arguments, six options with their values, come before --compiler, so it stands at
        // index 12 and the compiler's kind at 13. The size is asserted first because the lines
        // below index into the list.
        ASSERT_GE(lines.size(), 14u);
        EXPECT_EQ(lines[12], "--compiler");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 13, lines.end()), c.tail);
    }
}

TEST_F(Modules, BuildCommandFitsIn6144Bytes)
{
    // Each argument counts with one separating byte; the compiler's two
    // trailing arguments are left out when they would not fit.
    const fs::path top = root;
    struct Case {
        const char* what;
        long over;        // the arguments' length beyond 6144 bytes
        bool with_extra;  // counting the tcc arguments
        const char* message;
        bool tcc_passed;
    } cases[] = {
        {"all of it fits exactly", 0, true, nullptr, true},
        {"the tcc arguments do not fit", 0, false, nullptr, false},
        {"one byte too long", 1, false, "build command too long", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A root of 1000 bytes appears in several arguments and uses up most of the 6144. The BIOS
        // path, which makes up the rest, can then stay short enough for the file system to accept.
        root = folder_of_length(top / std::to_string(n++), 1000);
        install_toolchain();
        log = root / "builder.log";
        ::setenv("FAKE_BUILDER_LOG", log.c_str(), 1);
        psx_bios_registry_reset_for_tests();
        ASSERT_TRUE(psx_bios_register(&kBundled));
        const std::string folder = (root / "overlay_toolchain").string();
        // Everything but the BIOS path, whose length is worked out from the sum. The order does
        // not matter here, because only lengths are added.
        const std::vector<std::string> fixed = {folder + "/python/bin/python3", folder + "/bios_module_build.py", "--dump",
                                                "--toolchain", folder, "--stem", "SCPH1001", "--out", cache_path(),
                                                "--flavor", "0", "--arch-abi", "macos-x64", "--compiler", "tcc"};
        size_t length = 0;
        for (const std::string& a : fixed) length += a.size() + 1;
        if (c.with_extra) length += std::strlen("--tcc") + 1 + (folder + "/tcc/tcc").size() + 1;
        // The last 1 is the separating byte of the BIOS path itself. If the other arguments came
        // to 5000 bytes, an exact fit would need a path of 6144 - 5000 - 1 = 1143 bytes.
        const size_t bios_length = 6144 + c.over - length - 1;
        const fs::path image = folder_of_length(top / ("bios" + std::to_string(n)), bios_length - std::strlen("/bios.bin")) / "bios.bin";
        ASSERT_EQ(image.string().size(), bios_length);
        write_bytes(image, bytes_with_crc(0x80000, 0x37157331u));
        char err[600] = {};
        const BiosBackend* b = psx_bios_module_acquire(image.c_str(), root.c_str(), 1, err, sizeof err);
        if (c.message) {
            EXPECT_EQ(b, nullptr);
            EXPECT_STREQ(err, c.message);
            // The length is checked before the process is started, so the log in this case's own
            // root must not exist.
            EXPECT_FALSE(fs::exists(log)) << "the builder was not started";
            continue;
        }
        ASSERT_NE(b, nullptr) << err;
        const std::vector<std::string> lines = read_lines(log);
        // The full command has 16 arguments after the script. Without --tcc and its path 14 are
        // left, and the build still succeeds.
        EXPECT_EQ(lines.size(), c.tcc_passed ? 16u : 14u);
        EXPECT_EQ(lines[1], image.string());
    }
    root = top;
}

TEST_F(Modules, CachedModuleNeedsItsDigestAndTheLoadersWordOnRejection)
{
    const std::string path = cache_path();
    // Gives the file's SHA-256 as 64 lower-case hexadecimal digits, the form the sidecar file
    // holds.
    auto sha = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        uint8_t digest[32];
        psx_sha256_compute(bytes.data(), bytes.size(), digest);
        char hex[65] = {};
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        return std::string(hex);
    };
    struct Case {
        const char* what;
        const char* sidecar;  // null: none; "@": the file's own digest
        bool library;
        const char* note;
    } cases[] = {
        {"no sidecar", nullptr, true, "module digest mismatch"},
        {"an empty sidecar", "", true, "module digest mismatch"},
        {"not a library", "@", false, "junk"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path top = root;
        root = top / std::to_string(n++);
        const std::string p = cache_path();
        psx_bios_registry_reset_for_tests();
        ASSERT_TRUE(psx_bios_register(&kBundled));
        fs::create_directories(fs::path(p).parent_path());
        if (c.library) fs::copy_file(module("mod_good"), p);
        else write_text(p, "junk that no loader takes\n");
        // The case that is not a library gets a matching digest, so it passes that check and fails
        // in the dynamic loader. The other two use a good library, so their sidecar alone is to
        // blame.
        if (c.sidecar) write_text(p + ".sha256", std::string(c.sidecar) == "@" ? sha(p) + "\n" : std::string(c.sidecar));
        std::string err;
        EXPECT_EQ(acquire(false, &err), nullptr);
        EXPECT_EQ(err, "not built yet");
        EXPECT_FALSE(fs::exists(p));
        const std::string note = psx_bios_module_last_message();
        const std::string head = "cached module " + p + " rejected: ";
        // rfind with position 0 tests whether the note starts with the expected head. What remains
        // after taking off the head and the " (rebuilding)" ending is the reason alone.
        ASSERT_EQ(note.rfind(head, 0), 0u) << note;
        const std::string why = note.substr(head.size(), note.size() - head.size() - std::strlen(" (rebuilding)"));
        if (std::string(c.note) == "junk") EXPECT_FALSE(why.empty()) << "the dynamic loader's text: " << note;
        else EXPECT_EQ(why, c.note);
        root = top;
    }
    (void)path;

    // Notes are cut to the 512-byte message buffer.
    const fs::path top = root;
    // The note contains the module's path, and a root of 900 bytes makes it longer than the
    // buffer. What is left is 511 characters and the terminator.
    root = folder_of_length(top / "long", 900);
    const std::string p = cache_path();
    fs::create_directories(fs::path(p).parent_path());
    fs::copy_file(module("mod_good"), p);
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kBundled));
    std::string err;
    EXPECT_EQ(acquire(false, &err), nullptr);
    EXPECT_EQ(std::strlen(psx_bios_module_last_message()), 511u);
    root = top;
}

TEST_F(Modules, FreshModuleWhoseDigestCannotBeRecordedIsRefused)
{
    ASSERT_TRUE(psx_bios_register(&kBundled));
    install_toolchain();
    // A folder in the place of the sidecar file makes writing the digest impossible while the
    // build itself works. The module is refused then, since a cached module without its digest
    // would be rejected at the next start anyway.
    fs::create_directories(cache_path() + ".sha256");
    std::string err;
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "freshly built module rejected: cannot record its digest");
}

TEST_F(Modules, BuilderThatCannotStartDiesOrLingersIsReportedAndLeavesNoDescriptorOpen)
{
    ASSERT_TRUE(psx_bios_register(&kBundled));
    install_toolchain();
    // The starting count is taken once the toolchain is in place and before the first build, and
    // is compared at the very end. A descriptor left open by any failed or successful path in
    // between would raise it.
    const size_t before = open_descriptors();
    struct Case {
        const char* what;
        const char* env;
        const char* message;
    } cases[] = {
        {"killed by a signal", "FAKE_BUILDER_SIGNAL", "bios_module_build.py exited -1 (see log above)"},
        {"closes its output before it exits", "FAKE_BUILDER_LINGER", "bios_module_build.py exited 3 (see log above)"},
    };
    std::string err;
    for (const Case& c : cases) {
        ::setenv("FAKE_BUILDER_EXIT", "3", 1);
        ::setenv(c.env, "1", 1);
        // A builder killed by a signal has no exit code and is reported as -1. One that closes its
        // output early must still be waited for: the end of its output is not the end of the
        // process, and its code 3 arrives later.
        EXPECT_EQ(acquire(true, &err), nullptr) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        ::unsetenv(c.env);
    }
    ::unsetenv("FAKE_BUILDER_EXIT");
    // The interpreter file stays in place but loses its permission to run. The toolchain probe
    // still accepts it, and the failure shows up as exit code -1 when the process is started.
    const fs::path python = root / "overlay_toolchain/python/bin/python3";
    ::chmod(python.c_str(), 0644);
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "bios_module_build.py exited -1 (see log above)") << "an interpreter that cannot run";
    ::chmod(python.c_str(), 0755);
    ASSERT_NE(acquire(true, &err), nullptr) << err;
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kBundled));
    ASSERT_NE(acquire(false, &err), nullptr) << "from the cache: " << err;
    // A cached module whose digest does not match, under a root of its own.
    const fs::path top = root;
    root = top / "second";
    const std::string stale = cache_path();
    fs::create_directories(fs::path(stale).parent_path());
    fs::copy_file(module("mod_good"), stale);
    // The sidecar has the right form, 64 digits, but is not the digest of the file. The digest is
    // therefore computed and compared, which puts that path's file handling into the descriptor
    // count too.
    write_text(stale + ".sha256", std::string(64, '0') + "\n");
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kBundled));
    EXPECT_EQ(acquire(false, &err), nullptr);
    EXPECT_EQ(err, "not built yet");
    root = top;
    EXPECT_EQ(open_descriptors(), before) << "builds, digests and cached loads close what they open";
}

}  // namespace
