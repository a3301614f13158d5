// The launcher's callbacks on the game side over real files: converting a raw
// dump with the toolkit's script, memory-card summaries and BIOS checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/launcher_bridge.h"
#include "host/start_refusal.h"
#include "launcher/bios_launch.h"
#include "launcher/disc_roster.h"
#include "launcher/regional_startup.h"
#include "runtime/native/code_modules.h"
#include "runtime/bus/hash.h"
#include "runtime/native/module_registry.h"
#include "tests/config/temp_tree.h"
#include "tests/launcher/launch_fixtures.h"

namespace {

// A stand-in for the toolkit's script: records its arguments, then writes
// what the test asks for into the output folder.
const char* kScript = R"(import os, sys
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "args.txt"), "w").write("\n".join(sys.argv[1:]))
mode = open(sys.argv[1]).read()
if mode == "fail":
    sys.exit(3)
out = sys.argv[3]
if mode in ("bin", "both"):
    open(os.path.join(out, "Quillmarch Duel (USA).bin"), "wb").write(bytes(2352 * 4))
if mode == "both":
    open(os.path.join(out, "Quillmarch Duel (USA).cue"), "w").write(
        'FILE "Quillmarch Duel (USA).bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
)";

}  // namespace

TEST(LauncherBridge, PrepareDiscRunsTheToolkitScript)
{
    TempTree tree;
    tree.write("tools/prepare_disc.py", kScript);
    g_lnch_argv0 = tree.write("bin/brinefall_2", "").string();
    char out[1024], error[256];

    struct Case {
        const char* name;
        const char* mode;
        int result;
        std::string out;
        const char* error;  // prefix
    } cases[] = {
        {"cue and bin", "both", 1, tree.path("vesk/Quillmarch Duel (USA).cue").string(), ""},
        {"bin only", "bin", 1, tree.path("vesk/Quillmarch Duel (USA).bin").string(), ""},
        {"script fails", "fail", 0, "", "prepare_disc.py failed (exit "},
        {"nothing written", "none", 0, "", "prepare_disc finished but no .cue/.bin was written."},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(tree.path("vesk"));
        // Quotes, blanks and shell characters reach the script as one argument.
        const std::string source = tree.write("dumps/it's a \"dump\" $(x);.iso", c.mode).string();
        EXPECT_EQ(qx_prepare_disc(source.c_str(), out, sizeof out, error, sizeof error), c.result) << c.name << error;
        EXPECT_EQ(std::string(out), c.out) << c.name;
        EXPECT_EQ(std::string(error).rfind(c.error, 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(TempTree::read(tree.path("tools/args.txt")), source + "\n--out-dir\n" + tree.path("vesk").string())
            << c.name;
    }
    EXPECT_EQ(qx_prepare_disc(tree.path("missing.iso").c_str(), out, sizeof out, error, sizeof error), 0);
    EXPECT_STREQ(error, "Source dump not found.");

    TempTree bare;
    g_lnch_argv0 = bare.write("bin/brinefall_2", "").string();
    const std::string source = bare.write("d.iso", "both").string();
    EXPECT_EQ(qx_prepare_disc(source.c_str(), out, sizeof out, error, sizeof error), 0);
    EXPECT_STREQ(error, "tools/prepare_disc.py not found near the executable.");
    g_lnch_argv0.clear();
}

TEST(LauncherBridge, MemcardAndBiosChecks)
{
    TempTree tree;
    TolvikLauncherCMemcard card{};
    card.used_blocks = 9;
    EXPECT_EQ(qx_memcard_inspect(tree.path("none.mcd").c_str(), &card), 1) << "a missing card is empty";
    EXPECT_EQ(card.used_blocks, 0);
    EXPECT_EQ(card.formatted, 0);
    const std::string unformatted = tree.write("plain.mcd", std::string(131072, 'x')).string();
    EXPECT_EQ(qx_memcard_inspect(unformatted.c_str(), &card), 1);
    EXPECT_EQ(card.formatted, 0);
    EXPECT_EQ(card.used_blocks, 0);
    EXPECT_EQ(qx_memcard_inspect("", &card), 0);
    // A formatted card with saves in blocks 1 and 3 (first blocks of their files).
    std::string formatted(131072, '\0');
    formatted[0] = 'M';
    formatted[1] = 'C';
    formatted[128 * 1] = char(0x51);
    formatted[128 * 3] = char(0x51);
    EXPECT_EQ(qx_memcard_inspect(tree.write("saves.mcd", formatted).c_str(), &card), 1);
    EXPECT_EQ(card.formatted, 1);
    EXPECT_EQ(card.used_blocks, 2);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(card.block_used[i], i == 0 || i == 2 ? 1 : 0) << i;

    TolvikLauncherCBiosVerify bios{};
    EXPECT_EQ(qx_bios_verify("x", nullptr), 0);
    EXPECT_EQ(qx_bios_verify(tree.path("missing.bin").c_str(), &bios), 1);
    EXPECT_EQ(bios.ok, 0);
    EXPECT_STREQ(bios.message, "BIOS file not found.");
    const std::string small = tree.write("small.bin", std::string(1000, 'b')).string();
    EXPECT_EQ(qx_bios_verify(small.c_str(), &bios), 1);
    EXPECT_STREQ(bios.message, "BIOS must be exactly 524288 bytes (got 1000). Use SCPH1001.BIN.");
    // No BIOS chosen in a setup host (no backend registered): the row names the usual image file.
    EXPECT_EQ(qx_bios_verify("", &bios), 1);
    EXPECT_EQ(bios.ok, 1);
    EXPECT_STREQ(bios.message, "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001.BIN). Play uses "
                               "build-release/ after rebuild.");
    // An image this build has no backend for, with no backend registered at all: the setup host takes it.
    const std::string other = tree.write("other.bin", std::string(524288, 'b')).string();
    EXPECT_EQ(qx_bios_verify(other.c_str(), &bios), 1);
    EXPECT_EQ(bios.crc_mismatch, 1);
    EXPECT_EQ(std::string(bios.message).rfind("CRC32 ", 0), 0u) << bios.message;
    EXPECT_NE(std::string(bios.message).find("(this build expects SCPH-1001, CRC32 37157331)."), std::string::npos);
    EXPECT_EQ(bios.ok, 1) << "the setup host builds with it, warned";

    // The product runs the backends it was built with: the same file is
    // refused, so PLAY never runs another BIOS than the row shows.
    static const BiosImageInfo included = {0, 0, 0, 0, 0, 524288, 0x12345678u, 0, nullptr, "openbios", 1, 0};
    static const BiosBackend backend = {&included, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr};
    ASSERT_EQ(psx_bios_register(&backend), 1);
    g_lnch_can_regen = 0;
    EXPECT_EQ(qx_bios_verify(other.c_str(), &bios), 1);
    EXPECT_EQ(bios.ok, 0);
    EXPECT_EQ(bios.prepare_needed, 0);
    const std::string refused = bios.message;
    EXPECT_TRUE(refused == "This build runs its bundled OpenBIOS only; a retail BIOS cannot be selected. Clear the BIOS "
                           "field to play." ||
                refused == "This BIOS is not compiled into this build and cannot be added to it. Use one this build "
                           "accepts, or clear the field for OpenBIOS.")
        << refused;
    // A build the launcher can regenerate offers to switch instead.
    g_lnch_can_regen = 1;
    EXPECT_EQ(qx_bios_verify(other.c_str(), &bios), 1);
    EXPECT_EQ(bios.ok, 0);
    EXPECT_EQ(bios.prepare_needed, 1);
    EXPECT_STREQ(bios.message,
                 "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");
    g_lnch_can_regen = 0;
    EXPECT_EQ(qx_bios_verify("", &bios), 1);
    EXPECT_EQ(bios.ok, 1);
    EXPECT_STREQ(bios.message, "Using bundled OpenBIOS.");
    psx_bios_registry_reset_for_tests();

    // Preparing: nothing selected, and an image no backend can be built for, each say why.
    char error[256] = "stale";
    EXPECT_EQ(qx_bios_prepare("", error, sizeof error, nullptr, nullptr), 0);
    EXPECT_STREQ(error, "No BIOS selected.");
    std::snprintf(error, sizeof error, "stale");
    EXPECT_EQ(qx_bios_prepare(other.c_str(), error, sizeof error, nullptr, nullptr), 0);
    EXPECT_NE(std::string(error), "stale");
    EXPECT_NE(std::string(error), "");
}

namespace {

TEST(LauncherBridge, HostShortcutPadCodesFollowTheGame)
{
    LumivaneV4::SessionConfig c{};
    c.select_shortcuts = true;
    c.direct_shortcut = -1;
    TolvikLauncherCGameInfo gi{};
    // Select shortcuts without a direct one: the launcher offers no defaults.
    qx_fill_psx_launcher_shortcuts(&gi, c);
    ASSERT_EQ(gi.assist_count, 4);
    EXPECT_STREQ(gi.assist_names[1], "Save states");
    EXPECT_EQ(gi.assist_default_pads, nullptr);

    // A game whose fast forward is the right shoulder alone.
    c.direct_shortcut = 2;
    c.direct_button = 10;
    qx_fill_psx_launcher_shortcuts(&gi, c);
    ASSERT_NE(gi.assist_default_pads, nullptr);
    EXPECT_EQ(gi.assist_default_pads[0], 1272);
    EXPECT_EQ(gi.assist_default_pads[2], 1000 + (1 << 10));
    EXPECT_EQ(gi.assist_default_pads[3], 0);
    // The launcher reads all eight slots and binds the empty ones from them: past the four shortcuts, none.
    for (int i = 4; i < 8; ++i) EXPECT_EQ(gi.assist_default_pads[i], 0) << i;
    EXPECT_EQ(gi.assist_default_index, 3);
    ASSERT_NE(gi.assist_default_keys, nullptr);
    EXPECT_EQ(gi.assist_default_keys[0], 0);
    // Each call fills the record afresh: without the direct shortcut again, nothing is left offered.
    c.direct_shortcut = -1;
    qx_fill_psx_launcher_shortcuts(&gi, c);
    EXPECT_EQ(gi.assist_default_pads, nullptr);
    EXPECT_EQ(gi.assist_default_keys, nullptr);
    EXPECT_EQ(gi.assist_default_index, 0);
    // The first shortcut as the direct one.
    c.direct_shortcut = 0;
    qx_fill_psx_launcher_shortcuts(&gi, c);
    EXPECT_NE(gi.assist_default_pads, nullptr);
    EXPECT_EQ(gi.assist_default_index, 1);
    // Without select shortcuts the defaults are offered, with none of them direct.
    c.select_shortcuts = false;
    c.direct_shortcut = -1;
    qx_fill_psx_launcher_shortcuts(&gi, c);
    EXPECT_NE(gi.assist_default_pads, nullptr);
    EXPECT_EQ(gi.assist_default_index, 0);
    c.select_shortcuts = true;
    c.direct_shortcut = 2;

    // Out and back: usable codes stay, others become the shortcut's default
    // (the toggle's is none).
    c.hotkey_rewind = 112;
    c.hotkey_save_state_menu = 5;
    c.hotkey_fast_forward = 1000;
    c.hotkey_fast_forward_toggle = 112;
    TolvikLauncherCSettings r{};
    // The slots past the four shortcuts are the launcher's own.
    for (int i = 4; i < 8; ++i) r.assist_pads[i] = 77;
    qx_launcher_shortcut_pads_out(c, r);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(r.assist_pads[i], 77) << i;
    EXPECT_EQ(r.assist_pads[0], 1272);
    EXPECT_EQ(r.assist_pads[1], 5);
    EXPECT_EQ(r.assist_pads[2], 1000 + (1 << 10));
    EXPECT_EQ(r.assist_pads[3], 0);
    r.assist_pads[0] = 0;
    r.assist_pads[1] = 101;
    r.assist_pads[3] = 1000 + (1 << 4) + (1 << 9);
    qx_launcher_shortcut_pads_in(r, c);
    EXPECT_EQ(c.hotkey_rewind, 0) << "unbound stays unbound";
    EXPECT_EQ(c.hotkey_save_state_menu, 101);
    EXPECT_EQ(c.hotkey_fast_forward_toggle, 1000 + (1 << 4) + (1 << 9));
}

}  // namespace

TEST(LauncherBridge, NegotiatedMatchFillsTheSessionsNetplaySettings)
{
    TolvikLauncherCNetplayLaunch l{};
    l.active = 7;  // flags count as set whatever their value
    l.slot = 1;
    l.input_player = 0;
    std::snprintf(l.bind, sizeof l.bind, "0.0.0.0:7790");
    std::memset(l.peer, 'p', sizeof l.peer);  // unterminated: cut to 63 characters
    l.session_id = 4000000000u;
    l.delay = 5;
    l.prediction = 9;
    l.slot_mask = 0x3;
    l.rollback = 2;
    l.force_turn = 1;
    l.guest_memcard = 1;
    l.host_spectates = 1;
    l.match_flag_b = 5;
    l.match_word_b = 12;
    l.via_hub = 1;
    for (int i = 0; i < 8; ++i) l.seat_map[i] = i + 10;
    l.seat_map_word = 33;

    PsxNetplayConfig n;
    psx_netplay_config_defaults(&n);
    n.relay_hub = 1;
    qx_netplay_from_launch(l, n);
    EXPECT_EQ(n.enabled, 1);
    EXPECT_EQ(n.slot, 1);
    EXPECT_EQ(n.input_player, 0);
    EXPECT_STREQ(n.bind_address, "0.0.0.0:7790");
    EXPECT_EQ(std::string(n.peer_address), std::string(63, 'p'));
    EXPECT_EQ(n.session_id, 4000000000u);
    EXPECT_EQ(n.delay, 5);
    EXPECT_EQ(n.prediction, 9);
    EXPECT_EQ(n.mode, 1);
    EXPECT_EQ(n.force_turn, 1);
    EXPECT_EQ(n.guest_memcard, 1);
    EXPECT_EQ(n.host_spectates, 1);
    EXPECT_EQ(n.slot_count, 2) << "a spectating host makes two slots";
    EXPECT_EQ(n.seat_count, 2) << "no seat count in the record: the session's slots";
    EXPECT_EQ(n.slot_mask, 3);
    EXPECT_EQ(n.match_flag_b, 1);
    EXPECT_EQ(n.match_word_b, 12);
    // Without its gate the seat map is unknown.
    EXPECT_EQ(n.seat_map_valid, 0);
    EXPECT_EQ(n.seat_of_player[3], -1);
    EXPECT_EQ(n.seat_map_word, -1);
    EXPECT_EQ(n.relay_hub, 0) << "the lobby of this build has joined no relayed match";

    l.seat_map_valid = 1;
    l.seat_count = 4;
    l.host_spectates = 0;
    l.match_flag_a = 9;
    qx_netplay_from_launch(l, n);
    EXPECT_EQ(n.slot_count, 1);
    EXPECT_EQ(n.seat_count, 4);
    EXPECT_EQ(n.match_flag_a, 1);
    EXPECT_EQ(n.seat_of_player[0], 10);
    EXPECT_EQ(n.seat_of_player[3], 13);
    EXPECT_EQ(n.seat_of_player[7], 17);
    EXPECT_EQ(n.seat_map_word, 33);
    // A single seat named by the record, beside a spectating host's two slots.
    l.seat_count = 1;
    l.host_spectates = 1;
    qx_netplay_from_launch(l, n);
    EXPECT_EQ(n.slot_count, 2);
    EXPECT_EQ(n.seat_count, 1);
}

// What the launcher is told about this game: the callbacks it asks, the
// renderers and languages it lists, and the pad page it shows.
TEST(LauncherBridge, GameInfoOffersTheGamesChoices)
{
    static const char* const languages[] = {"English", "Deutsch"};
    TolvikLauncherCGameInfo gi{};
    qx_fill_psx_launcher_game_info(&gi, "Demo", "(USA)", 2, false, true, true, 1, languages, 2);
    EXPECT_STREQ(gi.title, "Demo");
    EXPECT_STREQ(gi.region_label, "(USA)");
    EXPECT_EQ(gi.player_count, 2);
    EXPECT_EQ(gi.disc_verify, &qx_disc_verify);
    EXPECT_EQ(gi.memcard_inspect, &qx_memcard_inspect);
    EXPECT_EQ(gi.bios_verify, &qx_bios_verify);
    ASSERT_EQ(gi.renderer_label_count, 2) << "no Vulkan: software and OpenGL";
    EXPECT_STREQ(gi.renderer_labels[1], "OpenGL (Recommended)");
    EXPECT_EQ(gi.per_player_pad_mode, 0);
    EXPECT_EQ(gi.fixed_pad_mode, 1);
    EXPECT_EQ(gi.single_controller_page, 1);
    ASSERT_EQ(gi.language_count, 2);
    EXPECT_STREQ(gi.languages[1], "Deutsch");
    EXPECT_EQ(gi.netplay_enabled, 0);
    EXPECT_NE(gi.mod_provider, nullptr);
    // Fast-forward from 1.0x to 5.0x in tenths.
    EXPECT_EQ(gi.fast_forward_min, 10);
    EXPECT_EQ(gi.fast_forward_max, 50);
    EXPECT_EQ(gi.fast_forward_scale, 10);

    qx_fill_psx_launcher_game_info(&gi, "Demo", "", 1, true, false, false, 0, languages, 0);
    ASSERT_EQ(gi.renderer_label_count, 3);
    EXPECT_STREQ(gi.renderer_labels[2], "Vulkan");
    EXPECT_EQ(gi.per_player_pad_mode, 1);
    EXPECT_EQ(gi.single_controller_page, 0);
    EXPECT_EQ(gi.languages, nullptr) << "no languages, no list";
    EXPECT_EQ(gi.language_count, 0);
    qx_fill_psx_launcher_game_info(nullptr, "Demo", "", 1, true, false, false, 0, nullptr, 0);
}

// An empty BIOS field plays OpenBIOS only where the game allows it: the bundled
// one when this build carries it, else the one a setup host emits; a build
// with only retail backends, or a game that forbids OpenBIOS, needs a BIOS.
TEST(LauncherBridge, AnEmptyBiosFieldNeedsOpenBiosAllowed)
{
    static const BiosImageInfo bundled_image = {0, 0, 0, 0, 0, 524288, 0x1u, 0, nullptr, "openbios", 1, 0};
    static const BiosImageInfo retail_image = {0, 0, 0, 0, 0, 524288, 0x2u, 0, nullptr, "SCPH1001", 0, 0};
    static const BiosBackend bundled = {&bundled_image, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr};
    static const BiosBackend retail = {&retail_image, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr};
    const std::string required = "PlayStation BIOS required (SCPH1001.BIN).";
    const std::string emitted =
        "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001.BIN). Play uses build-release/ after "
        "rebuild.";
    const struct {
        bool allowed;
        const BiosBackend* backend;  // the one registered, or none
        int ok;
        std::string message;
    } rows[] = {
        {true, &bundled, 1, "Using bundled OpenBIOS."}, {true, nullptr, 1, emitted}, {true, &retail, 0, required},
        {false, &bundled, 0, required},                 {false, nullptr, 0, required},
    };
    const uint8_t saved = s_openbios_allowed;
    for (const auto& row : rows) {
        psx_bios_registry_reset_for_tests();
        if (row.backend) {
            ASSERT_EQ(psx_bios_register(row.backend), 1);
        }
        s_openbios_allowed = row.allowed ? 1 : 0;
        for (const char* path : {"", static_cast<const char*>(nullptr)}) {
            TolvikLauncherCBiosVerify bios{};
            bios.ok = 7;
            EXPECT_EQ(qx_bios_verify(path, &bios), 1);
            EXPECT_EQ(bios.ok, row.ok) << row.message << (path ? "" : " (no path)");
            EXPECT_EQ(std::string(bios.message), row.message) << (path ? "" : " (no path)");
        }
    }
    s_openbios_allowed = saved;
    psx_bios_registry_reset_for_tests();
}

// Before any start-up step sets them, the launcher's game values expect no
// disc CRC, record no replay, offer no rebuild and accept no disc for netplay.
// Seen in a fresh copy of the test program, where nothing has set them yet.
TEST(LauncherBridge, PowerOnValuesExpectAndOfferNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool ok = g_lnch_expected_crc == 0 && g_lnch_has_crc == 0 && g_launcher_record_replay == 0 &&
                            g_lnch_can_regen == 0 && g_session_netplay_disc_ok == 0;
            std::fflush(nullptr);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Before the game runs, an installation of several regional releases judges
// the disc by its catalog first: another release's disc is accepted only to
// switch to that release, a disc of no release is refused, and the running
// release's disc goes on to the usual checks.
TEST(LauncherBridge, ARegionalCatalogJudgesTheDiscBeforeTheGameRuns)
{
    namespace regional = LumivaneV4::regional;
    TempTree tree;
    const std::string us = std::string(DEMO_DIR) + "/demo_ntsc_u.iso", eu = std::string(DEMO_DIR) + "/demo_pal.iso";
    const auto sha256 = [](const std::string& file) {
        FILE* p = popen(("sha256sum '" + file + "'").c_str(), "r");
        char text[65] = {};
        if (p && std::fread(text, 1, 64, p) != 64) text[0] = 0;
        if (p) pclose(p);
        return std::string(text);
    };
    const std::filesystem::path us_exe = tree.write("us/brinefall_2", ""), eu_exe = tree.write("eu/brinefall_2", "");
    const auto saved_profiles = regional::profiles;
    const auto saved_root = regional::root, saved_self = regional::self;
    // Nothing expected of the disc but what the catalog says.
    const auto saved_roster = g_disc_metadata_roster, saved_serials = g_route_disc_serials;
    const auto saved_discs = g_program_discs;
    const std::string saved_expected = g_lnch_expected_serial;
    g_disc_metadata_roster.clear();
    g_route_disc_serials.clear();
    g_program_discs.clear();
    g_lnch_expected_serial.clear();
    regional::root = tree.root();
    regional::profiles = {{"SLUS-90001", sha256(us), int64_t(std::filesystem::file_size(us)), us_exe}};

    // The running program is another release: the disc switches to its own.
    regional::self = eu_exe;
    TolvikLauncherCDiscVerify v{};
    ASSERT_EQ(qx_disc_verify(us.c_str(), &v), 1);
    EXPECT_EQ(v.verdict, 1);
    EXPECT_EQ(v.regional_switch, 1);
    EXPECT_EQ(v.checked, 0) << "no check of this release runs";
    // A disc of no release in the catalog is refused outright.
    v = {};
    ASSERT_EQ(qx_disc_verify(eu.c_str(), &v), 1);
    EXPECT_EQ(v.verdict, 3);
    EXPECT_EQ(v.regional_switch, 0);
    EXPECT_EQ(v.checked, 0);
    // The running release's own disc is remembered and checked as usual.
    regional::self = us_exe;
    v = {};
    ASSERT_EQ(qx_disc_verify(us.c_str(), &v), 1);
    EXPECT_EQ(v.verdict, 1) << v.note;
    EXPECT_EQ(v.regional_switch, 0);
    EXPECT_EQ(v.checked, 1);
    EXPECT_STREQ(v.serial, "SLUS-90001");
    EXPECT_NE(TempTree::read(tree.path("europe-selection.toml")).find("SLUS-90001"), std::string::npos);
    // No catalog: the usual checks.
    regional::profiles.clear();
    v = {};
    ASSERT_EQ(qx_disc_verify(eu.c_str(), &v), 1);
    EXPECT_EQ(v.regional_switch, 0);
    EXPECT_EQ(v.checked, 1);

    g_disc_metadata_roster = saved_roster;
    g_route_disc_serials = saved_serials;
    g_program_discs = saved_discs;
    g_lnch_expected_serial = saved_expected;
    regional::profiles = saved_profiles;
    regional::root = saved_root;
    regional::self = saved_self;
}

namespace {

// A 512 KiB image with the given CRC32: its last four bytes are solved for
// (the CRC of a message of fixed length is affine in its bits).
std::string image_with_crc(uint32_t crc, char fill)
{
    std::string b(524288, fill);
    const auto with_tail = [&](uint32_t tail) {
        std::memcpy(&b[b.size() - 4], &tail, 4);
        return crc32_compute(b.data(), b.size());
    };
    const uint32_t base = with_tail(0);
    uint32_t vec[32] = {}, mask[32] = {};  // a basis, by its highest bit
    for (int i = 0; i < 32; ++i) {
        uint32_t v = with_tail(1u << i) ^ base, m = 1u << i;
        for (int p = 31; p >= 0 && v; --p) {
            if (!(v >> p & 1)) continue;
            if (!vec[p]) {
                vec[p] = v, mask[p] = m;
                break;
            }
            v ^= vec[p], m ^= mask[p];
        }
    }
    uint32_t want = crc ^ base, tail = 0;
    for (int p = 31; p >= 0; --p)
        if (want >> p & 1) want ^= vec[p], tail ^= mask[p];
    with_tail(tail);
    return b;
}

struct Progress {
    std::vector<std::string> texts;
    float last = 0;
};
void note_progress(void* job, const char* text, float fraction)
{
    static_cast<Progress*>(job)->texts.push_back(text);
    static_cast<Progress*>(job)->last = fraction;
}

TolvikLauncherCBiosVerify verify_bios(const std::string& path)
{
    TolvikLauncherCBiosVerify v{};
    v.ok = v.prepare_needed = v.crc_mismatch = 7;
    EXPECT_EQ(qx_bios_verify(path.c_str(), &v), 1);
    return v;
}

}  // namespace

// A build that can compile BIOS modules takes a retail image of a known
// profile: it is prepared once, then ready; a built-in retail backend takes its
// own image as it is. Without the toolchain the build plays its bundled BIOS only.
TEST(LauncherBridge, AKnownRetailImageIsPreparedOnceForThisBuild)
{
    TempTree tree;
    g_lnch_argv0 = tree.write("bin/brinefall_2", "").string();
    const std::string folder = tree.path("bin").string();
    static const BiosImageInfo bundled_image = {0, 0, 0, 0, 0, 524288, 0x1u, 0, nullptr, "openbios", 1, 0};
    static const BiosBackend bundled = {&bundled_image, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr};
    psx_bios_registry_reset_for_tests();
    ASSERT_EQ(psx_bios_register(&bundled), 1);
    g_lnch_can_regen = 0;
    // In the program's folder, found by name from anywhere.
    tree.write("bin/SCPH1001.BIN", image_with_crc(0x37157331u, 'a'));
    const std::string scph5500 = tree.write("scph5500.bin", image_with_crc(0xFF3EEB8Cu, 'b')).string();
    const std::string unknown = tree.write("unknown.bin", std::string(524288, 'c')).string();
    const std::string bundled_only =
        "This build runs its bundled OpenBIOS only; a retail BIOS cannot be selected. Clear the BIOS field to play.";
    const std::string not_compiled = "This BIOS is not compiled into this build and cannot be added to it. Use one this "
                                     "build accepts, or clear the field for OpenBIOS.";

    TolvikLauncherCBiosVerify v = verify_bios("SCPH1001.BIN");
    EXPECT_EQ(v.ok, 0);
    EXPECT_EQ(v.prepare_needed, 0);
    EXPECT_EQ(std::string(v.message), bundled_only);
    char row[512] = {};
    psx_start_launcher_status_json(row, sizeof row);
    EXPECT_NE(std::string(row).find("OpenBIOS only"), std::string::npos) << "the start report's bios row: " << row;

    for (const char* rel : {"python/bin/python3", "bios_module_build.py", "lumivane-bios", "tcc/tcc"})
        tree.write(std::string("bin/overlay_toolchain/") + rel, "");
    v = verify_bios("SCPH1001.BIN");
    EXPECT_EQ(v.ok, 0);
    EXPECT_EQ(v.prepare_needed, 1);
    EXPECT_EQ(v.crc_mismatch, 0);
    EXPECT_STREQ(v.message,
                 "SCPH-1001 (CRC OK). Prepare it once for this build (about a minute); then it is ready every launch.");
    v = verify_bios(scph5500);
    EXPECT_EQ(v.crc_mismatch, 0) << "another known profile is no mismatch";
    EXPECT_EQ(v.prepare_needed, 1);
    EXPECT_STREQ(v.message,
                 "SCPH-5500 (CRC OK). Prepare it once for this build (about a minute); then it is ready every launch.");
    v = verify_bios(unknown);
    EXPECT_EQ(v.ok, 0);
    EXPECT_EQ(v.prepare_needed, 0);
    EXPECT_EQ(v.crc_mismatch, 1);
    EXPECT_EQ(std::string(v.message), not_compiled);

    // Prepared: a module in this build's cache. Preparing it again finds the
    // cached file unusable, says so through the launcher's progress and stops
    // reporting there once it returns.
    char cache[1400] = {};
    ASSERT_EQ(psx_bios_module_cache_path(folder.c_str(), "SCPH5500", 0xFF3EEB8Cu, cache, sizeof cache), 1);
    std::filesystem::create_directories(std::filesystem::path(cache).parent_path());
    std::ofstream(cache) << "not a module";
    v = verify_bios(scph5500);
    EXPECT_EQ(v.ok, 1);
    EXPECT_EQ(v.prepare_needed, 0);
    EXPECT_STREQ(v.message, "SCPH-5500 (CRC OK, ready).");
    Progress progress;
    char error[256] = "stale";
    EXPECT_EQ(qx_bios_prepare(scph5500.c_str(), error, sizeof error, note_progress, &progress), 0);
    EXPECT_STRNE(error, "");
    EXPECT_STRNE(error, "stale");
    ASSERT_FALSE(progress.texts.empty()) << "the launcher hears what the preparation does";
    EXPECT_NE(progress.texts[0].find("Starting the BIOS build"), std::string::npos) << progress.texts[0];
    const size_t heard = progress.texts.size();
    char other[256] = {};
    EXPECT_EQ(psx_bios_module_acquire(scph5500.c_str(), folder.c_str(), 1, other, sizeof other), nullptr);
    EXPECT_EQ(progress.texts.size(), heard) << "no report after the preparation returned";

    // A built-in retail backend: its own image is taken as it is, ready at once;
    // with selectable backends the refusal names this image, not the build.
    std::filesystem::remove_all(tree.path("bin/overlay_toolchain"));
    static const BiosImageInfo retail_image = {0, 0, 0, 0, 0, 524288, 0x37157331u, 0, nullptr, "SCPH1001", 0, 0};
    static const BiosBackend retail = {&retail_image, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr};
    ASSERT_EQ(psx_bios_register(&retail), 1);
    v = verify_bios("SCPH1001.BIN");
    EXPECT_EQ(v.ok, 1);
    EXPECT_EQ(v.crc_mismatch, 0);
    EXPECT_STREQ(v.message, "SCPH1001.BIN (CRC OK).");
    v = verify_bios(unknown);
    EXPECT_EQ(v.ok, 0);
    EXPECT_EQ(std::string(v.message), not_compiled);
    progress = {};
    std::snprintf(error, sizeof error, "stale");
    EXPECT_EQ(qx_bios_prepare("SCPH1001.BIN", error, sizeof error, note_progress, &progress), 1);
    EXPECT_STREQ(error, "");
    ASSERT_EQ(progress.texts.size(), 1u);
    EXPECT_EQ(progress.texts[0], "BIOS ready.");
    EXPECT_EQ(progress.last, 1.0f);
    EXPECT_EQ(qx_bios_prepare("SCPH1001.BIN", nullptr, 0, nullptr, nullptr), 1) << "no error buffer, no progress";

    // No error buffer, or one of no size, is left alone.
    EXPECT_EQ(qx_bios_prepare("", nullptr, 16, nullptr, nullptr), 0);
    EXPECT_EQ(qx_bios_prepare(nullptr, error, 0, nullptr, nullptr), 0);
    EXPECT_STREQ(error, "");
    std::snprintf(error, sizeof error, "kept");
    EXPECT_EQ(qx_bios_prepare("", error, 0, nullptr, nullptr), 0);
    EXPECT_STREQ(error, "kept");

    // A device named as the BIOS is not opened, a drive no more than others.
    for (const char* device : {"/dev/null", "/dev/loop0"}) {
        if (!std::filesystem::exists(device)) continue;
        v = verify_bios(device);
        EXPECT_STREQ(v.message, "BIOS file not found.") << device;
    }

    psx_bios_registry_reset_for_tests();
    g_lnch_argv0.clear();
}

// The toolkit's script runs under python3, else python, straight from the
// path; the exit status of the last one tried (a signal as 128 + its number,
// none found as 127) names the failure.
TEST(LauncherBridge, PrepareDiscTriesEachInterpreterOnThePath)
{
    TempTree tree;
    tree.write("tools/prepare_disc.py", "");
    g_lnch_argv0 = tree.write("bin/brinefall_2", "").string();
    const std::string source = tree.write("dump.iso", "").string();
    const auto interpreter = [&](const std::string& dir, const char* name, const std::string& body) {
        const std::filesystem::path p = tree.write(dir + "/" + name, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    };
    interpreter("only-python", "python", ": > \"$4/Quillmarch Duel (USA).bin\"");
    // python3 that works, and a python that would fail: python is not tried.
    interpreter("python3-works", "python3", ": > \"$4/Quillmarch Duel (USA).bin\"");
    interpreter("python3-works", "python", "exit 3");
    // python3 that fails with status 1: python is tried.
    interpreter("python3-fails", "python3", "exit 1");
    interpreter("python3-fails", "python", ": > \"$4/Quillmarch Duel (USA).bin\"");
    interpreter("killed", "python3", "kill -9 $$");
    interpreter("killed", "python", "kill -9 $$");
    tree.mkdir("none");
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    const struct {
        const char* dir;
        int result;
        std::string out, error;
    } cases[] = {
        {"only-python", 1, tree.path("vesk/Quillmarch Duel (USA).bin").string(), ""},
        {"python3-works", 1, tree.path("vesk/Quillmarch Duel (USA).bin").string(), ""},
        {"python3-fails", 1, tree.path("vesk/Quillmarch Duel (USA).bin").string(), ""},
        {"killed", 0, "", "prepare_disc.py failed (exit 137). Check the dump is 2448 bytes/sector."},
        {"none", 0, "", "prepare_disc.py failed (exit 127). Check the dump is 2448 bytes/sector."},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(tree.path("vesk"));
        setenv("PATH", tree.path(c.dir).c_str(), 1);
        char out[1024] = "stale", error[256] = "stale";
        const int result = qx_prepare_disc(source.c_str(), out, sizeof out, error, sizeof error);
        setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(result, c.result) << c.dir;
        EXPECT_EQ(std::string(out), c.out) << c.dir;
        EXPECT_EQ(std::string(error), c.error) << c.dir;
    }
    g_lnch_argv0.clear();
}

// A callback the launcher calls without what it needs answers nothing and
// writes nowhere.
TEST(LauncherBridge, CallsWithoutTheirArgumentsAnswerNothing)
{
    TempTree tree;
    const std::string card = tree.write("card.mcd", std::string(131072, '\0')).string();
    TolvikLauncherCMemcard record{};
    record.used_blocks = 5;
    EXPECT_EQ(qx_memcard_inspect(nullptr, &record), 0);
    EXPECT_EQ(qx_memcard_inspect(card.c_str(), nullptr), 0);
    EXPECT_EQ(record.used_blocks, 5);

    g_lnch_argv0 = tree.write("bin/brinefall_2", "").string();
    const std::string source = tree.write("dump.iso", "").string();
    const struct {
        const char* what;
        const char* source;
        bool out;
        size_t out_size;
    } calls[] = {{"no source", nullptr, true, 8}, {"an empty source", "", true, 8},
                 {"no output", source.c_str(), false, 8}, {"an output of no size", source.c_str(), true, 0}};
    for (const auto& c : calls) {
        char out[8] = "kept", error[64] = "kept";
        EXPECT_EQ(qx_prepare_disc(c.source, c.out ? out : nullptr, c.out_size, error, sizeof error), 0) << c.what;
        EXPECT_STREQ(out, "kept") << c.what;
        EXPECT_STREQ(error, "kept") << c.what;
    }
    // A dump with no script to convert it, with no buffer for the reason or one of no size.
    char out[64] = "", error[8] = "kept";
    EXPECT_EQ(qx_prepare_disc(source.c_str(), out, sizeof out, error, 0), 0);
    EXPECT_STREQ(error, "kept");
    EXPECT_EQ(qx_prepare_disc(source.c_str(), out, sizeof out, nullptr, 64), 0);
    TolvikLauncherCDiscVerify verdict{};
    verdict.verdict = 9;
    EXPECT_EQ(qx_disc_verify(source.c_str(), nullptr), 0);
    EXPECT_EQ(qx_disc_verify(nullptr, &verdict), 0);
    EXPECT_EQ(qx_disc_verify("", &verdict), 0);
    EXPECT_EQ(verdict.verdict, 9);
    // A BIOS that cannot be prepared, with no buffer for the reason.
    const std::string bios = tree.write("bios.bin", std::string(524288, 'b')).string();
    EXPECT_EQ(qx_bios_prepare(bios.c_str(), nullptr, 64, nullptr, nullptr), 0);
    // No game record to fill with the shortcuts.
    qx_fill_psx_launcher_shortcuts(nullptr, LumivaneV4::SessionConfig{});
    g_lnch_argv0.clear();
}

// Every field of the game's record is written, whatever the launcher's record
// held before: the choices this build offers, the files beside the program,
// the regional installation's artwork and disc lock.
TEST(LauncherBridge, GameInfoWritesEveryFieldItOwns)
{
    namespace regional = LumivaneV4::regional;
    TempTree tree;
    const auto saved_root = regional::root;
    const bool saved_locked = regional::disc_selection_locked;
    regional::root = tree.root();
    regional::disc_selection_locked = true;
    qx_tui_set_sidecar_paths(tree.path("bin/brinefall_2").c_str());
    static const BiosImageInfo retail_image = {0, 0, 0, 0, 0, 524288, 0x2u, 0, nullptr, "SCPH1001", 0, 0};
    static const BiosBackend retail = {&retail_image, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr};
    psx_bios_registry_reset_for_tests();
    ASSERT_EQ(psx_bios_register(&retail), 1);

    TolvikLauncherCGameInfo gi;
    std::memset(&gi, 0x5A, sizeof gi);
    qx_fill_psx_launcher_game_info(&gi, "Demo", "(USA)", 2, true, false, false, 0, nullptr, 3);
    EXPECT_STREQ(gi.platform_id, "psx");
    EXPECT_STREQ(gi.system_name, "PLAYSTATION");
    EXPECT_STREQ(gi.media_noun, "Disc");
    for (const int offered : {gi.pad_modes_offered, gi.window_size_offered, gi.renderer_offered, gi.deadzone_offered,
                              gi.vsync_offered, gi.record_replay_offered, gi.frame_interp_offered,
                              gi.render_pipeline_offered})
        EXPECT_EQ(offered, 1);
    EXPECT_EQ(gi.adaptive_view_offered, 0);
    EXPECT_EQ(gi.aspect_mask, 7);
    EXPECT_EQ(std::string(gi.artwork_dir), tree.path("artwork").string());
    EXPECT_EQ(gi.disc_selection_locked, 1);
    EXPECT_EQ(std::string(gi.keybinds_path), tree.path("bin/keybinds.ini").string());
    EXPECT_EQ(std::string(gi.config_ini_path), tree.path("bin/config.ini").string());
    EXPECT_EQ(gi.bios_row_applies, 1) << "a selectable BIOS";
    EXPECT_EQ(gi.per_player_pad_mode, 1);
    EXPECT_EQ(gi.fixed_pad_mode, 0);
    EXPECT_EQ(gi.single_controller_page, 0);
    EXPECT_STREQ(gi.renderer_labels[0], "Software");
    EXPECT_EQ(gi.languages, nullptr) << "a count without labels is no list";
    EXPECT_EQ(gi.language_count, 0);
    EXPECT_EQ(gi.netplay_enabled, 0);
    EXPECT_EQ(gi.netplay, nullptr);

    // No regional installation and no files beside the program named yet.
    regional::root.clear();
    regional::disc_selection_locked = false;
    g_tui_keybinds_path.clear();
    g_tui_config_ini_path.clear();
    psx_bios_registry_reset_for_tests();
    std::memset(&gi, 0x5A, sizeof gi);
    qx_fill_psx_launcher_game_info(&gi, "Demo", "", 1, false, true, true, 2, nullptr, 0);
    EXPECT_EQ(gi.artwork_dir, nullptr);
    EXPECT_EQ(gi.disc_selection_locked, 0);
    EXPECT_EQ(gi.keybinds_path, nullptr);
    EXPECT_EQ(gi.config_ini_path, nullptr);
    EXPECT_EQ(gi.bios_row_applies, 0);
    EXPECT_EQ(gi.fixed_pad_mode, 2);
    static const char* const one[] = {"English"};
    qx_fill_psx_launcher_game_info(&gi, "Demo", "", 1, false, true, true, 2, one, 1);
    ASSERT_EQ(gi.language_count, 1) << "a single language is still a list";
    EXPECT_EQ(gi.languages, one);

    regional::root = saved_root;
    regional::disc_selection_locked = saved_locked;
}

// With a route of serials and no serial of its own, a disc outside the roster is judged
// against the whole list; a disc in the roster is held to its own serial, found in its
// sectors when no boot file names it. A disc's CRC, when the game gives one, only warns,
// and a required original's digest refuses any other disc.
TEST(LauncherBridge, DiscVerdictAgainstTheRoutesSerialsAndTheCrc)
{
    TempTree tree;
    const std::filesystem::path booted = launch_test::make_iso(tree, "a/booted.iso", "SLUS_907.01");
    // No boot line anywhere: the serial is only a text in one of the disc's files.
    tree.write("b/unbooted.iso.src/NOTES.TXT", "release SLUS-90702 master\n");
    const std::string unbooted =
        launch_test::make_iso(tree, "b/unbooted.iso", "DATA.BIN", "TCB = 4\r\nSTACK = 801FFFF0\r\n").string();
    const std::string blank = tree.write("c/blank.iso", std::string(40 * 2048, '\0')).string();
    const std::string missing = tree.path("c/missing.iso").string();
    const std::string a = booted.string();
    // The launcher's disc row as the last-run report shows it.
    const auto disc_row = [] {
        std::string rows(2048, '\0');
        rows.resize(psx_start_launcher_status_json(rows.data(), rows.size()));
        const size_t at = rows.find("\"disc\": \"");
        return at == std::string::npos ? rows : rows.substr(at + 9, rows.size() - at - 11);
    };

    const auto saved_roster = g_disc_metadata_roster, saved_serials = g_route_disc_serials;
    const auto saved_discs = g_program_discs;
    const std::string saved_expected = g_lnch_expected_serial;
    const uint32_t saved_crc = g_lnch_expected_crc;
    const int saved_has_crc = g_lnch_has_crc;
    g_lnch_expected_serial.clear();
    g_lnch_has_crc = 0;

    using List = std::vector<std::string>;
    struct Case {
        const char* what;
        const List* roster;
        const List* serials;
        int program_disc;  // 0: every disc is the program's
        const std::string* disc;
        int verdict, serial_check;
        const char *serial, *needed, *row;
    };
    const List none, only_a{a}, only_unbooted{unbooted}, a_unbooted{a, unbooted}, only_blank{blank};
    const List s701{"SLUS-90701"}, s799{"SLES-90799"}, s799_702{"SLES-90799", "SLUS-90702"}, s702{"SLUS-90702"},
        s701_702{"SLUS-90701", "SLUS-90702"}, s799_blank{"SLES-90799", ""};
    const Case cases[] = {
        {"listed boot serial", &none, &s701, 0, &a, 1, 1, "SLUS-90701", "SLUS-90701",
         "verdict=ok serial=SLUS-90701 expected=SLUS-90701 tracks=1"},
        {"unlisted boot serial", &none, &s799, 0, &a, 3, 2, "SLUS-90701", "SLES-90799",
         "verdict=refused serial=SLUS-90701 expected=SLES-90799 tracks=1; the disc does not carry the expected serial"},
        {"listed serial in the sectors", &none, &s799_702, 0, &unbooted, 1, 1, "SLUS-90702", "SLES-90799, SLUS-90702",
         "verdict=ok serial= expected=SLES-90799, SLUS-90702 tracks=1"},
        {"roster disc, own serial in the sectors", &only_unbooted, &s702, 0, &unbooted, 1, 1, "SLUS-90702",
         "SLUS-90702", "verdict=ok serial= expected=SLUS-90702 tracks=1"},
        {"roster disc without its serial", &only_a, &s799, 0, &a, 3, 2, "SLUS-90701", "SLES-90799",
         "verdict=refused serial=SLUS-90701 expected=SLES-90799 tracks=1; the disc does not carry the expected serial"},
        {"roster disc that no program uses", &a_unbooted, &s701_702, 1, &unbooted, 1, 0, "", "",
         "verdict=ok serial= expected= tracks=1"},
        {"a list with a blank row judges nothing", &none, &s799_blank, 0, &a, 1, 0, "SLUS-90701", "",
         "verdict=ok serial=SLUS-90701 expected= tracks=1"},
        {"image without a header", &none, &s701, 0, &blank, 3, 0, "", "",
         "verdict=refused serial= expected= tracks=1; "
         "No ISO9660 CD001 header was found at the standard PS1 disc locations."},
        {"roster image without a header", &only_blank, &s701, 0, &blank, 3, 0, "", "",
         "verdict=refused serial= expected=SLUS-90701 tracks=1; "
         "No ISO9660 CD001 header was found at the standard PS1 disc locations."},
        {"image that does not open", &none, &s701, 0, &missing, 3, 0, "", "",
         "verdict=refused serial= expected= tracks=0; missing.iso does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_disc_metadata_roster = *c.roster;
        g_route_disc_serials = *c.serials;
        g_program_discs.clear();
        if (c.program_disc) g_program_discs.push_back(c.program_disc);
        TolvikLauncherCDiscVerify v{};
        ASSERT_EQ(qx_disc_verify(c.disc->c_str(), &v), 1);
        EXPECT_EQ(v.verdict, c.verdict);
        EXPECT_EQ(v.serial_check, c.serial_check);
        EXPECT_STREQ(v.serial, c.serial);
        EXPECT_STREQ(v.needed_serial, c.needed);
        EXPECT_EQ(v.checked, 1);
        EXPECT_EQ(disc_row(), c.row);
    }

    // The game's CRC: a match passes, another value warns.
    g_disc_metadata_roster.clear();
    g_route_disc_serials.clear();
    g_program_discs.clear();
    const std::string crc_text = launch_test::run_output(
        "python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' " +
        launch_test::quoted(booted));
    const uint32_t crc = uint32_t(std::strtoul(crc_text.c_str(), nullptr, 10));
    ASSERT_FALSE(crc_text.empty());
    g_lnch_has_crc = 1;
    for (const auto& [expected_crc, verdict] : {std::pair{crc, 1}, std::pair{crc ^ 1u, 2}}) {
        g_lnch_expected_crc = expected_crc;
        TolvikLauncherCDiscVerify v{};
        ASSERT_EQ(qx_disc_verify(a.c_str(), &v), 1);
        EXPECT_EQ(v.verdict, verdict) << expected_crc;
        EXPECT_STREQ(v.serial, "SLUS-90701");
    }
    g_lnch_has_crc = 0;

    // A required original: its own image passes; any other is refused, unchecked, with the digest's reason.
    auto& required = LumivaneV4::required_disc_sha256();
    const auto saved_required = required;
    required = {launch_test::sha256sum(booted)};
    TolvikLauncherCDiscVerify v{};
    ASSERT_EQ(qx_disc_verify(a.c_str(), &v), 1);
    EXPECT_EQ(v.verdict, 1);
    EXPECT_EQ(v.checked, 1);
    EXPECT_STREQ(v.note, "");
    g_session_netplay_disc_ok = 1;
    v = {};
    ASSERT_EQ(qx_disc_verify(unbooted.c_str(), &v), 1);
    EXPECT_EQ(v.verdict, 3);
    EXPECT_EQ(v.checked, 0);
    EXPECT_EQ(g_session_netplay_disc_ok, 0);
    EXPECT_STRNE(v.note, "");
    // The note is cut to its room; the row keeps the whole reason.
    EXPECT_EQ(disc_row().rfind(std::string("verdict=refused serial= expected= tracks=1; ") + v.note, 0), 0u);
    required = saved_required;

    g_disc_metadata_roster = saved_roster;
    g_route_disc_serials = saved_serials;
    g_program_discs = saved_discs;
    g_lnch_expected_serial = saved_expected;
    g_lnch_expected_crc = saved_crc;
    g_lnch_has_crc = saved_has_crc;
    g_session_netplay_disc_ok = 0;
}
