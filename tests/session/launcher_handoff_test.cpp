// The start around the launcher in the real program: the launcher's disc
// verdict without a window, the XR readiness receipt, a save state of another
// disc mounting that disc, and the launcher itself on a private X server:
// it opens without any launcher option, PLAY starts the demo with the
// player's choices, and closing it saves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "host/launcher_bridge.h"
#include "host/start_refusal.h"
#include "launcher/disc_roster.h"
#include "config/user_settings.h"
#include "runtime/bus/hash.h"
#include "tests/present/test_display.h"
#include "tests/session/program_run.h"

namespace {

const std::string kDemo = DEMO_DISC_DIR;

std::string game_toml(const std::string& id, const std::string& discs = "")
{
    return "[game]\nname = \"Demo\"\n" + (id.empty() ? std::string() : "id = \"" + id + "\"\n") +
           "exe = \"DEMO.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\ntext_size = \"90000\"\n" + discs +
           "[recompiler]\nseeds = \"s\"\n";
}

}  // namespace

TEST(LauncherHandoff, DiscCheckPrintsTheVerdict)
{
    struct Case {
        const char* name;
        std::string game_id;  // "" no description
        std::string disc;
        int status;
        const char* line;
    } cases[] = {
        {"demo disc", "", kDemo + "/demo.iso", 0, "serial= verdict=1 iso=1 handoff=0 crc_required=0"},
        {"release disc", "SLUS_900.01", kDemo + "/demo_ntsc_u.iso", 0,
         "expected=SLUS_900.01 serial=SLUS-90001 verdict=1 iso=1 handoff=0"},
        {"another release", "SLUS_900.01", kDemo + "/demo_pal.iso", 1, "verdict=3 iso=1"},
        {"no image", "", "zeros.iso", 1, "verdict=3 iso=0"},
    };
    for (const Case& c : cases) {
        TempTree tree;
        tree.write("zeros.iso", std::string(2048 * 20, '\0'));
        std::string args = "--launcher-disc-check --disc '" + c.disc + "'";
        if (!c.game_id.empty()) {
            tree.write("game.toml", game_toml(c.game_id));
            args += " --game game.toml";
        }
        const ProgramResult r = run_program(tree, args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("launcher-disc-check expected="), std::string::npos) << c.name << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.find("frames"), std::string::npos) << "no session runs: " << c.name;
    }
}

// The verdict record the launcher shows and the "disc" row the last-run report keeps.
TEST(LauncherHandoff, DiscVerdictRecordAndStatusRow)
{
    struct Case {
        const char* name;
        std::string expected_serial;
        std::vector<std::string> roster, roster_serials;
        int has_crc;
        std::string required_sha256;
        std::string disc;
        int verdict, serial_check, checked;
        const char* serial;
        const char* needed;
        const char* row;  // the start of the status row
    } cases[] = {
        {"expected serial found", "SLUS_900.01", {}, {}, 0, "", "demo_ntsc_u.iso", 1, 1, 1, "SLUS-90001", "SLUS_900.01",
         "verdict=ok serial=SLUS-90001 expected=SLUS_900.01 tracks=1"},
        {"another release", "SLUS_900.01", {}, {}, 0, "", "demo_pal.iso", 3, 2, 1, "SLES-90001", "SLUS_900.01",
         "verdict=refused serial=SLES-90001 expected=SLUS_900.01 tracks=1; the disc does not carry the expected serial"},
        {"a CRC that differs warns", "", {}, {}, 1, "", "demo.iso", 2, 0, 1, "", "", "verdict=warning serial="},
        {"found through the roster's serials", "", {"/nowhere/disc1.cue", "/nowhere/disc2.cue"},
         {"SLPS-90001", "SLUS-90001"}, 0, "", "demo_ntsc_u.iso", 1, 1, 1, "SLUS-90001", "SLPS-90001, SLUS-90001",
         "verdict=ok serial=SLUS-90001 expected=SLPS-90001, SLUS-90001 tracks=1"},
        {"not in the roster's serials", "", {"/nowhere/disc1.cue", "/nowhere/disc2.cue"},
         {"SLPS-90001", "SLUS-90001"}, 0, "", "demo_pal.iso", 3, 2, 1, "SLES-90001", "SLPS-90001, SLUS-90001",
         "verdict=refused serial=SLES-90001 expected=SLPS-90001, SLUS-90001 tracks=1; the disc does not carry"},
        {"not the required dump", "", {}, {}, 0, std::string(64, '0'), "demo.iso", 3, 0, 0, "", "",
         "verdict=refused serial= expected= tracks=1; Unsupported disc image."},
        {"a disc without a serial", "SLUS_900.01", {}, {}, 0, "", "demo.iso", 3, 2, 1, "", "SLUS_900.01",
         "verdict=refused serial= expected=SLUS_900.01 tracks=1; the disc does not carry the expected serial"},
        {"no ISO9660 header", "SLUS_900.01", {}, {}, 0, "", "zeros.iso", 3, 0, 1, "", "", "verdict=refused serial= "},
    };
    TempTree tree;
    tree.write("zeros.iso", std::string(2048 * 20, '\0'));
    for (const Case& c : cases) {
        g_lnch_expected_serial = c.expected_serial;
        g_lnch_has_crc = c.has_crc;
        g_lnch_expected_crc = 0xDEADBEEFu;
        g_disc_metadata_roster = c.roster;
        g_route_disc_serials = c.roster_serials;
        LumivaneV4::required_disc_sha256().clear();
        if (!c.required_sha256.empty()) LumivaneV4::required_disc_sha256().push_back(c.required_sha256);
        g_session_disc_fp = "accepted before";
        g_session_netplay_disc_ok = 1;

        TolvikLauncherCDiscVerify v{};
        const std::string disc = c.disc == "zeros.iso" ? tree.path(c.disc).string() : kDemo + "/" + c.disc;
        ASSERT_EQ(qx_disc_verify(disc.c_str(), &v), 1) << c.name;
        EXPECT_EQ(v.verdict, c.verdict) << c.name;
        EXPECT_EQ(v.serial_check, c.serial_check) << c.name;
        EXPECT_EQ(v.checked, c.checked) << c.name;
        EXPECT_STREQ(v.serial, c.serial) << c.name;
        EXPECT_STREQ(v.needed_serial, c.needed) << c.name;
        EXPECT_EQ(v.known, c.disc == "zeros.iso" ? 0 : 1) << c.name;
        if (c.disc == "demo_pal.iso") {
            EXPECT_STREQ(v.region, "PAL") << c.name;
        }
        EXPECT_EQ(v.regional_switch, 0) << c.name;
        EXPECT_EQ(std::string(v.note).rfind("Unsupported disc image.", 0) == 0, !c.required_sha256.empty()) << v.note;
        EXPECT_TRUE(g_session_disc_fp.empty()) << c.name;
        EXPECT_EQ(g_session_netplay_disc_ok, 0) << c.name;
        char json[1024];
        psx_start_launcher_status_json(json, sizeof json);
        const nlohmann::json rows = nlohmann::json::parse(json, nullptr, false);
        ASSERT_TRUE(rows.is_object()) << json;
        EXPECT_EQ(rows["disc"].get<std::string>().rfind(c.row, 0), 0u) << c.name << "\n" << json;
    }
    TolvikLauncherCDiscVerify untouched{};
    untouched.verdict = 7;
    EXPECT_EQ(qx_disc_verify("", &untouched), 0);
    EXPECT_EQ(qx_disc_verify(nullptr, &untouched), 0);
    EXPECT_EQ(untouched.verdict, 7);
    g_lnch_expected_serial.clear();
    g_lnch_has_crc = 0;
    g_disc_metadata_roster.clear();
    g_route_disc_serials.clear();
    LumivaneV4::required_disc_sha256().clear();
}

TEST(LauncherHandoff, ReadinessReceiptOnlyForAFailedLoadWithoutXr)
{
    const std::string run = "--headless --no-launcher --disc '" + kDemo + "/demo.cue'";
    {
        TempTree tree;
        const ProgramResult r = run_program(tree, run, "PSX_EXIT_AFTER_FRAMES=5 PSX_OPENXR_READY_FILE=ready.json");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(std::filesystem::exists(tree.path("ready.json"))) << "no XR session: nothing is ready";
    }
    {
        TempTree tree;
        const ProgramResult r =
            run_program(tree, run, "PSX_EXIT_AFTER_FRAMES=5 PSX_OPENXR_READY_FILE=ready.json PSX_LOAD_SLOT=12");
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string receipt = TempTree::read(tree.path("ready.json"));
        EXPECT_EQ(receipt.rfind("{\"schema\":2,\"ready\":0,\"error\":\"state_load_request_invalid\",\"frame\":", 0), 0u)
            << receipt;
        EXPECT_NE(receipt.find("\"openxr\":{\"session_generation\":0,"), std::string::npos) << receipt;
        EXPECT_EQ(receipt.back(), '\n');
        // The whole line is one JSON object, the save-state status an object in it.
        const nlohmann::json parsed = nlohmann::json::parse(receipt, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << receipt;
        EXPECT_EQ(parsed["schema"], 2);
        ASSERT_TRUE(parsed["savestate"].is_object()) << receipt;
        EXPECT_TRUE(parsed["savestate"].contains("generation")) << receipt;
        EXPECT_TRUE(parsed["openxr"].contains("failures")) << receipt;
    }
    // A slot staged with no state behind it fails its load later; one the run cannot stage (the legacy
    // scheduler loads nothing) fails at once. Either way the receipt says so.
    const std::pair<const char*, const char*> loads[] = {
        {"PSX_LOAD_SLOT=4", "lumivane: PSX_LOAD_SLOT=4 staged\n"},
        {"PSX_HLE_SCHEDULER=0 PSX_LOAD_SLOT=4", "lumivane: PSX_LOAD_SLOT=4 could not be staged\n"}};
    for (const auto& [env, said] : loads) {
        SCOPED_TRACE(env);
        TempTree tree;
        const ProgramResult r =
            run_program(tree, run, std::string("PSX_EXIT_AFTER_FRAMES=5 PSX_OPENXR_READY_FILE=ready.json ") + env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE((r.out + r.err).find(said), std::string::npos) << r.out << r.err;
        const std::string receipt = TempTree::read(tree.path("ready.json"));
        EXPECT_EQ(receipt.rfind("{\"schema\":2,\"ready\":0,\"error\":\"state_load_failed\",\"frame\":", 0), 0u)
            << receipt << r.out << r.err;
    }
    {
        TempTree tree;
        tree.write("ready.json", "old");
        const ProgramResult r =
            run_program(tree, run, "PSX_EXIT_AFTER_FRAMES=5 PSX_OPENXR_READY_FILE=ready.json PSX_LOAD_SLOT=12");
        EXPECT_NE(r.err.find("lumivane: refusing existing OpenXR readiness path 'ready.json'"), std::string::npos) << r.err;
        EXPECT_EQ(TempTree::read(tree.path("ready.json")), "old");
    }
}

// The state of disc 2, loaded by a start on disc 1 the way the launcher hands
// a slot over (PSX_LOAD_SLOT), mounts disc 2 for the load.
TEST(LauncherHandoff, SaveStateOfAnotherDiscMountsThatDisc)
{
    TempTree tree;
    tree.write("game.toml", game_toml("", "discs = [\"" + kDemo + "/demo.cue\", \"" + kDemo + "/demo2.cue\"]\n"));
    tree.mkdir("cards");
    const std::string args = "--headless --no-launcher --game game.toml --memcard-dir '" + tree.path("cards").string() + "'";
    const ProgramResult made = run_program(tree, args + " --disc '" + kDemo + "/demo2.cue'",
                                           "PSX_TAS_SAVE_STATE_AT=40 PSX_TAS_SAVE_STATE_PATH=disc2.pst PSX_EXIT_AFTER_FRAMES=41");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string state = TempTree::read(tree.path("disc2.pst"));
    ASSERT_FALSE(state.empty()) << made.err;
    tree.write("cards/openbios/state_80010000_disc2_slot02.pst", state);

    const ProgramResult loaded = run_program(tree, args + " --disc '" + kDemo + "/demo.cue'",
                                             "PSX_LOAD_SLOT=2 PSX_EXIT_AFTER_FRAMES=10");
    EXPECT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    EXPECT_NE(loaded.out.find("lumivane: disc 2 mounted for a save state (" + kDemo + "/demo2.cue)"), std::string::npos)
        << loaded.out << loaded.err;
    EXPECT_NE(loaded.err.find("savestate: LOADED slot 2"), std::string::npos) << loaded.err;
}

TEST(LauncherHandoff, LauncherOpensByDefaultAndPlayStartsTheDemo)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    // A copy beside the build's boot ROM and demo disc, so the files it writes stay in the tree.
    std::filesystem::create_directories(tree.path("app"));
    std::filesystem::copy_file(PROGRAM_PATH, tree.path("app/brinefall_2"));
    std::filesystem::create_directory_symlink(kDemo, tree.path("app/bios"));
    const auto launch = [&](const std::string& script, const std::string& env) {
        const std::string cmd = "cd '" + tree.root().string() +
                                "' && env -u PSX_HEADLESS -u PSX_NO_LAUNCHER "
                                "SDL_AUDIODRIVER=dummy KVT_FORCE_USABLE_BOUNDS=1920x1080 'KVT_SCRIPT=" + script + "' " + env + " app/brinefall_2 --disc '" +
                                kDemo + "/demo.cue' --memcard-dir cards >out.txt 2>err.txt";
        const int rc = std::system(cmd.c_str());
        return ProgramResult{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(tree.path("out.txt")),
                             TempTree::read(tree.path("err.txt"))};
    };

    const ProgramResult closed = launch("wait:3;quit", "");
    EXPECT_EQ(closed.status, 0) << closed.out << closed.err;
    EXPECT_NE(closed.out.find("lumivane: launcher closed; exiting.\n"), std::string::npos) << closed.out << closed.err;
    const std::string saved = TempTree::read(tree.path("app/settings.toml"));
    EXPECT_NE(saved.find("skip_launcher = false"), std::string::npos) << saved;
    // The legacy switches belong to mods now: the launcher never writes them back.
    EXPECT_EQ(saved.find("turbo_loads"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("auto_skip_fmv"), std::string::npos) << saved;
    // The launcher's pad choices for player 1 are kept for the next start.
    for (const char* line : {"\np1_mode   = \"analog\"\n", "\np1_deadzone = 3276\n", "\ndeadzone  = 3276\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    EXPECT_FALSE(std::filesystem::exists(tree.path("app/disc.cfg"))) << "closing starts nothing";

    // PLAY is the button at the lower right of the 1100 x 880 window. The
    // translation tables beside the program are opened at start-up, before
    // the launcher shows; its language is applied when the game starts.
    tree.write("app/translations/text.toml", "[[entry]]\nsrc_hex = \"deadbeef\"\nen = \"x\"\n");
    const ProgramResult played = launch("wait:3;click:971,811;wait:30", "PSX_EXIT_AFTER_FRAMES=30");
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    const size_t result = played.err.find("lumivane: launcher result 0 disc ");
    EXPECT_NE(result, std::string::npos) << played.err;
    EXPECT_LT(played.err.find("[xlate] loaded 1 entries"), result) << played.err;
    EXPECT_NE(played.out.find("30 frames"), std::string::npos) << played.out << played.err;
    EXPECT_NE(TempTree::read(tree.path("app/disc.cfg")).find("demo.cue"), std::string::npos);
    EXPECT_EQ(TempTree::read(tree.path("app/bios.cfg")), "\n") << "no BIOS chosen: the open BIOS";
}

// One package with an executable per regional release: each start runs the
// release of its disc, and a disc of another release ends the start so the
// other executable can run it.
// With no display SDL falls back to an offscreen driver, where the launcher's
// window would wait unseen for ever. Asked for, it ends the run saying so;
// wanted only by default, the start goes on without it.
TEST(LauncherHandoff, WithoutADisplayTheLauncherIsNeverWaitedOn)
{
    TempTree tree;
    const std::string no_display = "-u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER -u PSX_HEADLESS "
                                   "-u PSX_NO_LAUNCHER SDL_AUDIODRIVER=dummy timeout -s KILL 120";
    for (const char* options : {"--launcher --headless", "--netplay-query room1"}) {
        const ProgramResult r =
            run_program(tree, std::string(options) + " --disc '" + kDemo + "/demo.cue'", no_display);
        EXPECT_EQ(r.status, 1) << options << "\n" << r.err;
        EXPECT_NE(r.err.find("lumivane: the launcher needs a display: no display is available"), std::string::npos)
            << options << "\n" << r.err;
    }
    const ProgramResult played =
        run_program(tree, "--disc '" + kDemo + "/demo.cue'", no_display + " env PSX_EXIT_AFTER_FRAMES=30");
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_EQ(played.err.find("the launcher needs a display"), std::string::npos) << played.err;
}

TEST(RegionalStart, EachReleaseRunsItsOwnDisc)
{
    TempTree tree;
    struct Release {
        const char* folder;
        const char* disc;
        const char* serial;
        const char* region;
    } releases[] = {{"us", "demo_ntsc_u.iso", "SLUS-90001", "NTSC-U"},
                    {"eu", "demo_pal.iso", "SLES-90001", "PAL"},
                    {"jp", "demo_ntsc_j.iso", "SLPS-90001", "NTSC-J"}};
    std::string catalog;
    for (const Release& r : releases) {
        const std::filesystem::path dir = tree.mkdir(r.folder);
        std::filesystem::copy_file(PROGRAM_PATH, dir / "brinefall_2");
        std::filesystem::create_directory_symlink(kDemo, dir / "bios");
        tree.write(std::string(r.folder) + "/game.toml", game_toml(""));
        const std::string bytes = TempTree::read(kDemo + "/" + r.disc);
        uint8_t digest[32];
        psx_sha256_compute(bytes.data(), bytes.size(), digest);
        char hex[65];
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        catalog += "[[profile]]\nid = \"" + std::string(r.serial) + "\"\nsha256 = \"" + hex + "\"\nsize = " +
                   std::to_string(bytes.size()) + "\nbackend = \"" + r.folder + "/brinefall_2\"\n";
    }
    tree.write("regional-launch.toml", catalog);
    const auto run = [&](const std::string& exe, const std::string& args) {
        const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY PSX_EXIT_AFTER_FRAMES=5 '" +
                                tree.path(exe).string() + "' " + args + " --memcard-dir cards >out.txt 2>err.txt";
        const int rc = std::system(cmd.c_str());
        return ProgramResult{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(tree.path("out.txt")),
                             TempTree::read(tree.path("err.txt"))};
    };

    // The launcher's verdict on the player's disc, before any start is remembered:
    // another release's disc hands over to that release, a disc of no release is refused.
    for (const auto& [disc, line] : {std::pair{"demo_pal.iso", "serial= verdict=1 iso=0 handoff=1"},
                                     std::pair{"demo.iso", "serial= verdict=3 iso=0 handoff=0"}}) {
        tree.write("us/settings.toml", "[disc]\npath = \"" + kDemo + "/" + disc + "\"\n");
        const ProgramResult check = run("us/brinefall_2", "--launcher-disc-check");
        EXPECT_EQ(check.status, 1) << disc << check.out << check.err;
        EXPECT_NE(check.out.find(line), std::string::npos) << disc << "\n" << check.out << check.err;
    }
    std::filesystem::remove(tree.path("us/settings.toml"));
    ASSERT_FALSE(std::filesystem::exists(tree.path("europe-selection.toml")));

    for (const Release& r : releases) {
        const ProgramResult own = run(std::string(r.folder) + "/brinefall_2",
                                      "--headless --no-launcher --disc '" + kDemo + "/" + r.disc + "'");
        EXPECT_EQ(own.status, 0) << r.folder << own.out << own.err;
        EXPECT_NE(own.out.find(std::string("lumivane: disc region ") + r.region + " (serial " + r.serial + ")"),
                  std::string::npos)
            << own.out;
    }
    const ProgramResult other = run("us/brinefall_2", "--headless --no-launcher --disc '" + kDemo + "/demo_pal.iso'");
    EXPECT_EQ(other.status, 1) << "the European executable runs this disc";
    EXPECT_EQ(other.out.find("frames"), std::string::npos) << other.out;

    // Each start of a release's own disc remembered it; a probe alone remembers nothing.
    const std::string remembered = TempTree::read(tree.path("europe-selection.toml"));
    EXPECT_NE(remembered.find("demo_ntsc_j.iso"), std::string::npos) << remembered;
    const ProgramResult probe = run("us/brinefall_2", "--regional-probe --disc '" + kDemo + "/demo_pal.iso'");
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.out, "regional profile=SLES-90001 backend=brinefall_2\n");
    EXPECT_EQ(TempTree::read(tree.path("europe-selection.toml")), remembered);

    const ProgramResult unknown = run("us/brinefall_2", "--regional-probe --disc '" + kDemo + "/demo.iso'");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Unsupported European disc or missing backend\n");

    // A remembered choice becomes the disc of a start that names none.
    const ProgramResult chosen = run("eu/brinefall_2", "--regional-select-only --disc '" + kDemo + "/demo_pal.iso'");
    EXPECT_EQ(chosen.status, 0);
    EXPECT_NE(TempTree::read(tree.path("europe-selection.toml")).find("demo_pal.iso"), std::string::npos);
    const ProgramResult resumed = run("eu/brinefall_2", "--headless --no-launcher");
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_NE(resumed.out.find("lumivane: disc region PAL (serial SLES-90001)"), std::string::npos) << resumed.out;
}

// A disc of another release chosen in the launcher closes it for the switch:
// the run ends with status 1 and keeps nothing of the launcher's choices.
TEST(RegionalStart, LauncherClosedForAnotherReleaseSavesNothing)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    std::string catalog;
    for (const auto& [folder, disc, serial] : {std::tuple{"us", "demo_ntsc_u.iso", "SLUS-90001"},
                                               std::tuple{"eu", "demo_pal.iso", "SLES-90001"}}) {
        const std::filesystem::path dir = tree.mkdir(folder);
        std::filesystem::copy_file(PROGRAM_PATH, dir / "brinefall_2");
        std::filesystem::create_directory_symlink(kDemo, dir / "bios");
        tree.write(std::string(folder) + "/game.toml", game_toml(""));
        const std::string bytes = TempTree::read(kDemo + "/" + disc);
        uint8_t digest[32];
        psx_sha256_compute(bytes.data(), bytes.size(), digest);
        char hex[65];
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        catalog += "[[profile]]\nid = \"" + std::string(serial) + "\"\nsha256 = \"" + hex + "\"\nsize = " +
                   std::to_string(bytes.size()) + "\nbackend = \"" + folder + "/brinefall_2\"\n";
    }
    tree.write("regional-launch.toml", catalog);
    // The US executable's last disc is the European one: the launcher opens on it.
    tree.write("us/disc.cfg", kDemo + "/demo_pal.iso\n");
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_HEADLESS -u PSX_NO_LAUNCHER "
                            "SDL_AUDIODRIVER=dummy KVT_FORCE_USABLE_BOUNDS=1920x1080 'KVT_SCRIPT=wait:120;quit' "
                            "us/brinefall_2 --launcher --memcard-dir cards >out.txt 2>err.txt";
    const int rc = std::system(cmd.c_str());
    const std::string out = TempTree::read(tree.path("out.txt")), err = TempTree::read(tree.path("err.txt"));
    EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1) << out << err;
    EXPECT_NE(err.find("lumivane: launcher result 4"), std::string::npos) << err;
    EXPECT_EQ(out.find("launcher closed"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(tree.path("us/settings.toml")));
    EXPECT_FALSE(std::filesystem::exists(tree.path("us/bios.cfg")));
    EXPECT_EQ(TempTree::read(tree.path("us/disc.cfg")), kDemo + "/demo_pal.iso\n");
}

// The overlay worker starts right after the writable-state phase, before the
// launcher's phase: a disc check already finds its capture store opened.
TEST(LauncherHandoff, OverlayWorkerStartsBeforeTheLauncherPhase)
{
    TempTree tree;
    tree.write("game.toml", game_toml("") + "[runtime]\noverlay_cache = true\n");
    const std::string store = tree.path("captures/overlay_captures.json").string();
    const ProgramResult r = run_program(tree, "--launcher-disc-check --game game.toml --disc '" + kDemo + "/demo.iso'",
                                        "PSX_LAUNCHER_BOOT_TIMING=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1 PSX_OVERLAY_CAPTURES='" +
                                            store + "'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const size_t opened = r.out.find("lumivane: additive overlay capture store = " + store);
    ASSERT_NE(opened, std::string::npos) << r.out;
    EXPECT_LT(opened, r.out.find("launcher-disc-check expected="));
    const size_t config = r.err.find("host:game_config_done"), worker = r.err.find("host:pre_overlay_worker");
    ASSERT_NE(worker, std::string::npos) << r.err;
    EXPECT_LT(config, worker);
}

// A renderer named on the command line runs the session it starts, but PLAY
// saves what the launcher shows: the player's own renderer stays in the file.
TEST(LauncherHandoff, PlayKeepsTheSavedRendererOverTheCommandLines)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    std::filesystem::create_directories(tree.path("app"));
    std::filesystem::copy_file(PROGRAM_PATH, tree.path("app/brinefall_2"));
    std::filesystem::create_directory_symlink(kDemo, tree.path("app/bios"));
    tree.write("app/settings.toml", "[video]\nrenderer = \"opengl\"\n");
    // PLAY is the button at the lower right of the 1100 x 880 window.
    const ProgramResult played = run_program(
        tree, "--renderer software --disc '" + kDemo + "/demo.cue' --memcard-dir cards",
        "-u PSX_HEADLESS -u PSX_NO_LAUNCHER SDL_AUDIODRIVER=dummy KVT_FORCE_USABLE_BOUNDS=1920x1080 "
        "'KVT_SCRIPT=wait:3;click:971,811;wait:30' PSX_EXIT_AFTER_FRAMES=30",
        tree.path("app/brinefall_2").string());
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    EXPECT_NE(played.err.find("lumivane: launcher result 0 disc "), std::string::npos) << played.err;
    EXPECT_NE(played.out.find("lumivane: renderer backend requested: software\n"), std::string::npos) << played.out;
    EXPECT_NE(played.out.find("30 frames"), std::string::npos) << played.out << played.err;
    const LumivaneV4::UserSettings saved = LumivaneV4::load_user_settings(tree.path("app/settings.toml"));
    EXPECT_TRUE(saved.has_renderer) << TempTree::read(tree.path("app/settings.toml"));
    EXPECT_STREQ(renderer_kind_name(saved.renderer), "opengl") << TempTree::read(tree.path("app/settings.toml"));
}

// The translation tables open at start-up in the start-up language; the
// language the launcher shows (here the first the game lists, since the
// player's is not among them) is the one the game starts in.
TEST(LauncherHandoff, PlayStartsTheGameInTheLanguageTheLauncherShows)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    std::filesystem::create_directories(tree.path("app"));
    std::filesystem::copy_file(PROGRAM_PATH, tree.path("app/brinefall_2"));
    std::filesystem::create_directory_symlink(kDemo, tree.path("app/bios"));
    tree.write("game.toml", game_toml("") + "[localization]\nlanguages = [{code = \"fr\", label = \"French\"}, "
                                            "{code = \"de\", label = \"German\"}]\n");
    tree.write("translations/text.toml", "[[entry]]\nsrc_hex = \"deadbeef\"\nen = \"x\"\nfr = \"y\"\n");
    // The licence file marks the folder as the game's root, so its tables are found wherever the temporary folder lies
    // (under a source tree the root would be that tree's).
    tree.write("licenses/lumivane-LICENSE", "");
    // PLAY is the button at the lower right of the 1100 x 880 window.
    const ProgramResult played = run_program(
        tree, "--game game.toml --disc '" + kDemo + "/demo.cue' --memcard-dir cards",
        "-u PSX_HEADLESS -u PSX_NO_LAUNCHER -u PSX_LANG SDL_AUDIODRIVER=dummy KVT_FORCE_USABLE_BOUNDS=1920x1080 "
        "'KVT_SCRIPT=wait:3;click:971,811;wait:30' PSX_EXIT_AFTER_FRAMES=30",
        tree.path("app/brinefall_2").string());
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    const size_t result = played.err.find("lumivane: launcher result 0 disc ");
    ASSERT_NE(result, std::string::npos) << played.err;
    const size_t start_up = played.err.find("[xlate] loaded 1 entries");
    const size_t chosen = played.err.find("(lang=fr apply=on)");
    ASSERT_LT(start_up, result) << played.err;
    EXPECT_NE(played.err.substr(start_up, result - start_up).find("(lang=en apply=on)"), std::string::npos)
        << played.err;
    EXPECT_NE(chosen, std::string::npos) << played.err;
    EXPECT_GT(chosen, result) << played.err;
}
