// The mods' snapshot block in a real state image: a provider of a committed
// package travels with the machine and comes back on load; an image whose
// mods no longer match is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "savestate_fixture.h"
#include "mods/mod_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/mod_snapshots.h"
#include "runtime/bus/mod_services.h"

namespace {

// Stands in for a mod's private state: four callbacks size, write, check and read this one number,
// and the test carries it through a saved machine image. The fixture lays down a package manifest
// on disk, commit() activates it, and the provider is registered under the same package id before
// that. Loading must restore the number while the package is active and leave it untouched once it
// is gone.
uint32_t g_value = 0;
uint32_t value_size() { return 4; }
int value_write(uint8_t* d, uint32_t n)
{
    std::memcpy(d, &g_value, n);
    return 1;
}
int value_validate(const uint8_t*, uint32_t n) { return n == 4; }
// Copies four bytes without looking at the length, so it relies on value_validate having accepted
// the block.
void value_read(const uint8_t* p, uint32_t) { std::memcpy(&g_value, p, 4); }

class ModSnapshotImage : public savestate_test::Machine {
protected:
    void SetUp() override
    {
        // The base fixture goes first and is torn down last, because the package lives under its
        // dir_.
        Machine::SetUp();
        mod_snapshot_clear_for_tests();
        const std::filesystem::path manifest = std::filesystem::path(dir_) / "mods/installed/snap.rt/1.0.0/manifest.toml";
        std::filesystem::create_directories(manifest.parent_path());
        std::ofstream(manifest) << "format_version = 11\nid = \"snap.rt\"\nversion = \"1.0.0\"\nname = \"N\"\n"
                                   "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
                                   "default_enabled = true\n";
    }
    void TearDown() override
    {
        LumivaneV4::mod_runtime_initialize({}, "", 0, {}, nullptr);
        mod_snapshot_clear_for_tests();
        mod_services_reset_defaults();
        Machine::TearDown();
    }
    // Finds the package under mods, makes it active, then installs the mod services. The
    // manifest's "*" target lets it apply to game "G".
    void commit()
    {
        std::string error;
        ASSERT_TRUE(LumivaneV4::mod_runtime_initialize(std::filesystem::path(dir_) / "mods", "G", kEntry, {}, &error))
            << error;
        ASSERT_TRUE(LumivaneV4::mod_runtime_commit({}, &error, true)) << error;
        mod_runtime_install_services();
    }
};

}  // namespace

TEST_F(ModSnapshotImage, TheBlockRoundTripsThroughAStateImage)
{
    const PSXModSnapshotProvider provider{1, value_size, value_write, value_validate, value_read, nullptr};
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.rt", &provider), 1);
    commit();
    g_value = 0xC0FFEE;
    const savestate_test::Bytes image = save(true);
    const std::string raw(image.begin(), image.end());
    // The length of 12 is needed because the pattern holds zero bytes; as a plain C string it
    // would end after five characters.
    EXPECT_NE(raw.find(std::string("MSNP\x01\0\0\0\x01\0\0\0", 12)), std::string::npos);

    // Cleared so that the value seen after loading can only have come from the image.
    g_value = 0;
    ASSERT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(g_value, 0xC0FFEEu);

    // Without the package the image's mods no longer fit: refused, nothing read.
    LumivaneV4::mod_runtime_initialize({}, "", 0, {}, nullptr);
    // 7 is neither the saved value nor zero, so both a restore and a clear would show.
    g_value = 7;
    EXPECT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu_), 0);
    EXPECT_EQ(g_value, 7u);
}
