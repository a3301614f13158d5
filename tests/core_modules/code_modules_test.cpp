// The code-module registry, the module loader's checks and the cache and
// build path, with shared-library fixtures built by this test's CMake file.
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "module_fixture.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/bus/memory.h"
#include "tests/support/bios_file.h"

namespace {

using namespace module_test;

class Modules : public ModuleRoot {};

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
    EXPECT_EQ(psx_bios_registry_seeded_count(), 0);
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
    void* lib = ::dlopen(module("mod_good").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << "the library stays loaded";
    auto table_size = reinterpret_cast<uint32_t (*)()>(::dlsym(lib, "test_module_table_size"));
    ASSERT_NE(table_size, nullptr);
    EXPECT_EQ(table_size(), 192u) << "the module saw the callback table's size word";

    ASSERT_TRUE(psx_bios_activate(b));
    CPUState cpu{};
    psx_dispatch(&cpu, 0x80030010u);
    EXPECT_EQ(cpu.gpr[2], 0x80030010u ^ 0x5A5A0000u);
}

TEST_F(Modules, ModuleHandsUncoveredAddressesToTheInterpreter)
{
    const fs::path rom = root / "rom.bin";
    write_bytes(rom, std::vector<uint8_t>(0x80000));
    machine_memory_init_file(rom);
    std::ifstream f(std::string(GUEST_DIR) + "/interp_ops.bin", std::ios::binary);
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), {}};
    ASSERT_FALSE(image.empty());
    for (size_t i = 0; i + 4 <= image.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, image.data() + i, 4);
        psx_write_word(0x80010000u + uint32_t(i), w);
    }
    dirty_ram_mark_executable_range(0x10000, uint32_t(image.size()));

    char err[300] = {};
    const BiosBackend* b = psx_bios_module_load(module("mod_good").c_str(), err, sizeof err);
    ASSERT_NE(b, nullptr) << err;
    ASSERT_TRUE(psx_bios_activate(b));
    CPUState cpu;
    psx_cpu_state_init(&cpu);
    cpu.cop0[cop0::SR] = 0;
    cpu.gpr[31] = 0x80000400u;
    const uint64_t before = g_dirty_ram_insns_run;
    // _start of interp_ops is a nop followed by load_delay's first instruction.
    psx_write_word(0x80100000u, 77);
    cpu.gpr[4] = 0x80100000u;
    psx_dispatch(&cpu, 0x80010004u);
    EXPECT_GT(g_dirty_ram_insns_run, before);
    EXPECT_EQ(cpu.pc, 0x80000400u);
    EXPECT_EQ(cpu.gpr[3], 77u) << "load_delay ran in the interpreter";
}

TEST_F(Modules, RegistryKeepsOneEntryPerBackendAndAtMostEight)
{
    static BiosImageInfo images[9];
    static BiosBackend backends[9];
    for (int i = 0; i < 9; ++i) {
        images[i] = kBundledImage;
        images[i].bundled = i == 0;
        backends[i] = kBundled;
        backends[i].image = &images[i];
    }
    EXPECT_EQ(psx_bios_register(&backends[0]), 1);
    EXPECT_EQ(psx_bios_register(&backends[0]), 1);
    EXPECT_EQ(psx_bios_registry_seeded_count(), 1);
    EXPECT_EQ(psx_bios_has_selectable(), 0);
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
    EXPECT_STREQ(buf, "/r/cache/bios/macos-x64/bm2_976cef21_f0/SCPH1001_37157331.so");
    EXPECT_FALSE(psx_bios_module_cache_path("/r", "SCPH1001", 1, buf, 20)) << "a path that does not fit";
    EXPECT_FALSE(psx_bios_module_cache_path(nullptr, "SCPH1001", 1, buf, sizeof buf));
    EXPECT_STREQ(psx_bios_module_known_id(0x37157331u, 0x80000), "SCPH-1001");
    EXPECT_EQ(psx_bios_module_known_id(0x37157331u, 0x80001), nullptr);
}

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
    write_bytes(bios, bytes_with_crc(0x80000, 0x37157331u));
    EXPECT_EQ(acquire(false, &err), nullptr);
    EXPECT_EQ(err, "not built yet");
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "no overlay toolchain beside the executable (or no compiler)");
}

struct Progress {
    std::vector<std::pair<std::string, float>> reports;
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
    const BiosBackend* b = acquire(true, &err);
    ASSERT_NE(b, nullptr) << err;
    EXPECT_EQ(psx_bios_module_is_cached(bios.c_str(), root.c_str()), 1);
    EXPECT_TRUE(fs::exists(cache_path() + ".sha256"));

    // The builder got its arguments unchanged (the root has a space in it).
    std::ifstream args(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(args, l);) lines.push_back(l);
    const std::vector<std::string> expected = {"--dump", bios.string(), "--toolchain", (root / "overlay_toolchain").string(),
                                               "--stem", "SCPH1001", "--out", cache_path(), "--flavor", "0",
                                               "--arch-abi", "macos-x64", "--compiler", "tcc",
                                               "--tcc", (root / "overlay_toolchain/tcc/tcc").string()};
    EXPECT_EQ(lines, expected);

    const std::vector<std::pair<std::string, float>> want = {
        {"Starting the BIOS build\xE2\x80\xA6", 0.02f},
        {"dump: reading the image", 0.05f},
        {"Recompiling your BIOS image\xE2\x80\xA6", 0.15f},
        {"Compiling the BIOS backend (this is the long step)\xE2\x80\xA6", 0.30f},
        {"Checking the built backend\xE2\x80\xA6", 0.90f},
        {"BIOS backend ready.", 1.0f},
    };
    EXPECT_EQ(progress.reports, want) << "the opcode 0x2F line is echoed but not reported";

    // A second start loads the cached module without building.
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kBundled));
    ::setenv("FAKE_BUILDER_EXIT", "9", 1);
    b = acquire(false, &err);
    ASSERT_NE(b, nullptr) << err;
    EXPECT_EQ(acquire(false, &err), b) << "a registered backend for the image is returned at once";
}

TEST_F(Modules, CachedModuleThatFailsIsDeletedAndRebuilt)
{
    const fs::path top = root;
    // A cached module that fails validation, then one whose bytes changed. Each
    // gets its own root: a loaded library's file must never be rewritten.
    for (const char* variant : {"abi", "digest"}) {
        SCOPED_TRACE(variant);
        root = top / variant;
        install_toolchain();
        const std::string path = cache_path();
        psx_bios_registry_reset_for_tests();
        ASSERT_TRUE(psx_bios_register(&kBundled));
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(module(std::string(variant) == "abi" ? "mod_abi3" : "mod_good"), path,
                      fs::copy_options::overwrite_existing);
        char hex[65] = {};
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        uint8_t digest[32];
        psx_sha256_compute(bytes.data(), bytes.size(), digest);
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        if (std::string(variant) == "digest") hex[0] = hex[0] == '0' ? '1' : '0';
        write_text(path + ".sha256", std::string(hex) + "\n");

        std::string err;
        EXPECT_EQ(acquire(false, &err), nullptr);
        EXPECT_EQ(err, "not built yet");
        EXPECT_FALSE(fs::exists(path)) << "the rejected file is gone";
        const std::string note = psx_bios_module_last_message();
        EXPECT_NE(note.find(std::string(variant) == "abi" ? "ABI tag 00000003" : "module digest mismatch"),
                  std::string::npos) << note;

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
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "builder reported success but wrote no module");
    ::setenv("FAKE_BUILDER_MODULE", module("mod_refuses").c_str(), 1);
    EXPECT_EQ(acquire(true, &err), nullptr);
    EXPECT_EQ(err, "freshly built module rejected: module init refused the callback tables");
}

}  // namespace
