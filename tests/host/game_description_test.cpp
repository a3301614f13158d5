#include <gtest/gtest.h>

#include "launcher/disc_roster.h"
#include "runtime/hw/cycle_scale.h"

#include "config/game_config.h"
#include "config/session_settings.h"
#include "host/game_description.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"
#include "tests/config/temp_tree.h"

namespace fs = std::filesystem;

TEST(RuntimePaths, GameDescriptionChoice)
{
    TempTree tree;
    tree.write("app/.gitignore", "");
    const std::string exe = tree.path("app/bin/game.exe").string();
    tree.write("app/bin/game.exe", "");
    tree.write("app/game.toml", "");
    EXPECT_EQ(host::find_game_description(std::nullopt, exe.c_str()), tree.path("app/game.toml"));
    // "<program name>.game.toml" beside the executable comes first.
    tree.write("app/bin/game.game.toml", "");
    EXPECT_EQ(host::find_game_description(std::nullopt, exe.c_str()), tree.path("app/bin/game.game.toml"));
    // --game: absolute unchanged; relative found upward, else kept as given.
    EXPECT_EQ(host::find_game_description(std::string("/abs/x.toml"), exe.c_str()), fs::path("/abs/x.toml"));
    tree.write("app/other.toml", "");
    EXPECT_EQ(host::find_game_description(std::string("other.toml"), exe.c_str()), tree.path("app/other.toml"));
    EXPECT_EQ(host::find_game_description(std::string("gone.toml"), exe.c_str()), fs::path("gone.toml"));
}

// The game's RAM gates of the guest cycle scale read guest RAM through the
// reader the description installs: little-endian, and an address past the RAM
// size reads its mirror.
TEST(GameDescriptionApply, CycleScaleRamGatesReadGuestRam)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    const uint32_t ram = memory_get_ram_bytes();
    LumivaneV4::GameConfig c;
    c.runtime.guest_cycle_scale = 4;
    c.runtime.guest_cycle_scale_gate = {{0x100, 1, 0xFF, 0x11}, {ram + 0x102, 2, 0xFFFF, 0x3322}, {0x104, 4, 0xFFFFFFFF, 0x77665544}};
    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    host::apply_game_description(c, kept, settings);

    psx_write_word(0x80000100, 0x33220011);
    psx_write_word(0x80000104, 0x77665544);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 4u) << "every gate matches";
    psx_write_byte(0x80000107, 0x78);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u) << "the top byte of the word gate no longer matches";
    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set(1);
}

// The netplay local viewport's width sites, state gate and native-wide choice
// reach the widescreen code when the game description is applied.
TEST(GameDescriptionApply, NetplayLocalViewportReachesTheWidescreenCode)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    gpu_ws_install_site_services();
    LumivaneV4::GameConfig c;
    c.netplay_local_viewport = "vertical_split";
    c.netplay_local_viewport_width_sites = {0x80012340};
    c.netplay_local_viewport_state_addr = 0x80000200;
    c.netplay_local_viewport_state_values = {7, 9};
    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    host::apply_game_description(c, kept, settings);

    EXPECT_NE(g_ws_site_services.site_kinds(0x00012340) & ws_site::LOCAL_VIEWPORT_WIDTH, 0u);
    psx_write_word(0x80000200, 9);
    EXPECT_EQ(ws_local_viewport_gate_matches(), 1);
    psx_write_word(0x80000200, 8);
    EXPECT_EQ(ws_local_viewport_gate_matches(), 0);
    EXPECT_EQ(ws::cfg.lv_native, 1);

    c.netplay_local_viewport_renderer = "projection";
    host::apply_game_description(c, kept, settings);
    EXPECT_EQ(ws::cfg.lv_native, 0) << "a projected local viewport leaves native wide rendering";

    host::apply_game_description(LumivaneV4::GameConfig{}, kept, settings);
    EXPECT_EQ(g_ws_site_services.site_kinds(0x00012340) & ws_site::LOCAL_VIEWPORT_WIDTH, 0u);
    EXPECT_EQ(ws_local_viewport_gate_matches(), 1) << "no gate";
}

TEST(GameDescriptionApply, KeptValuesAndDiscSerialsFollowTheDescription)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    LumivaneV4::GameConfig c;
    c.region = "PAL";
    c.disc_paths = {"/discs/Game (Disc 1).cue", "/discs/game2.cue"};
    c.disc_serials = {"SLES_000.01", "SLES_000.02"};
    c.runtime.guest_cycle_scale_batch = true;
    c.runtime.fmv_skip_no_xa_hold = 9;
    c.runtime.bios_hle = true;
    c.runtime.fast_boot = true;
    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    unsetenv("PSX_GCS_BATCH");
    host::apply_game_description(c, kept, settings);
    EXPECT_EQ(kept.region, "PAL");
    EXPECT_EQ(kept.fmv_skip_no_xa_hold, 9);
    EXPECT_TRUE(kept.bios_hle);
    EXPECT_FALSE(kept.bios_hle_keep_intro);
    EXPECT_TRUE(kept.fast_boot);
    EXPECT_EQ(g_psx_gcs_batch, 1u);
    EXPECT_EQ(kept.first_disc, "/discs/Game (Disc 1).cue");
    ASSERT_EQ(g_disc_serials.size(), 2u);
    for (const auto& [stem, serial] : g_disc_serials) EXPECT_EQ(serial.substr(0, 9), "SLES_000.") << stem;
    g_psx_gcs_batch = 0;
    psx_guest_cycle_scale_ram_gate_clear();
}
