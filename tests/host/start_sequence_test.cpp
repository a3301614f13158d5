#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/config/temp_tree.h"
#include "tests/session/program_run.h"

namespace {

struct Result {
    int status;
    std::string out, err;
};

// Runs the program through the shell, from a folder in the temporary tree.
Result run(const TempTree& tree, const std::string& exe, const std::string& args, const std::string& env = "")
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_LAUNCHER_BOOT_TIMING " + env + " '" +
                            exe + "' " + args + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

// A copy of the program inside the tree, so that it finds the tree's files.
std::string install(const TempTree& tree)
{
    tree.write("app/.git/HEAD", "");
    tree.mkdir("app/bin");
    std::filesystem::copy_file(PROGRAM_PATH, tree.path("app/bin/brinefall_2"));
    return tree.path("app/bin/brinefall_2").string();
}

}  // namespace

TEST(StartSequence, BannerThenPhasesInOrder)
{
    TempTree tree;
    const Result r = run(tree, own_program(tree), "--headless --memcard-dir '" + tree.path("cards").string() + "'",
                         "PSX_LAUNCHER_BOOT_TIMING=1 PSX_EXIT_AFTER_FRAMES=1");
    const size_t entered = r.err.find("lumivane: main() entered\n");
    const size_t identity = r.err.find("lumivane: execution=ENHANCED identity=");
    const size_t main_enter = r.err.find("host:main_enter");
    const size_t crash = r.err.find("host:crash_handlers");
    const size_t config = r.err.find("host:game_config_done");
    const size_t worker = r.err.find("host:pre_overlay_worker");
    EXPECT_EQ(entered, 0u) << r.err;
    ASSERT_NE(identity, std::string::npos);
    const std::string id = r.err.substr(identity + 38, r.err.find('\n', identity) - identity - 38);
    EXPECT_EQ(id.size(), 64u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Fixed for the build: another run says the same; --help prints the usage
    // under the program's name and ends there.
    const Result help = run(tree, own_program(tree), "--help");
    EXPECT_NE(help.err.find("lumivane: execution=ENHANCED identity=" + id + "\n"), std::string::npos) << help.err;
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: " + std::filesystem::path(own_program(tree)).filename().string() +
                                 " [options] [BIOS]\n",
                             0),
              0u)
        << help.out;
    EXPECT_LT(identity, main_enter);
    EXPECT_LT(main_enter, crash);
    EXPECT_LT(crash, config);
    EXPECT_NE(config, std::string::npos);
    EXPECT_LT(config, worker);
    EXPECT_NE(worker, std::string::npos);
    EXPECT_NE(r.err.find("[boot-timing] +"), std::string::npos);

    // The setup self-check answers with its JSON report after the banner and ends the start there,
    // whatever project it finds.
    const Result check = run(tree, own_program(tree), "--headless --setup-selfcheck",
                             "PSX_LAUNCHER_BOOT_TIMING=1 PSX_EXIT_AFTER_FRAMES=1");
    EXPECT_EQ(check.out.rfind("{\"", 0), 0u) << check.out << check.err;
    EXPECT_EQ(check.out.substr(check.out.size() - std::min<size_t>(2, check.out.size())), "}\n") << check.out;
    EXPECT_EQ(check.err.rfind("lumivane: main() entered\n", 0), 0u) << check.err;
    EXPECT_EQ(check.err.find("host:crash_handlers"), std::string::npos) << check.err;
}

TEST(StartSequence, ModPluginAudit)
{
    TempTree tree;
    const std::string head = "format_version = 5\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n";
    tree.write("mods/a/manifest.toml", "id = \"a\"\n" + head +
                                           "[[feature]]\nid = \"f\"\nname = \"F\"\n[[plugin]]\nid = \"x\"\nfeature = \"f\"\n");
    tree.write("mods/b/deep/manifest.toml", "id = \"b\"\n" + head);
    // The program's own built-in enhancement plugins are registered ids too.
    const char* builtins[] = {"psx.8mb-ram",   "psx.bezel",          "psx.cd-speed",    "psx.crt-filter",
                              "psx.enhanced-audio", "psx.fast-loading", "psx.hd-textures", "psx.image-filtering",
                              "psx.internal-resolution", "psx.pgxp", "psx.rewind"};
    std::string declared = "id = \"builtin\"\n" + head + "[[feature]]\nid = \"f\"\nname = \"F\"\n";
    for (const char* id : builtins) declared += "[[plugin]]\nid = \"" + std::string(id) + "\"\nfeature = \"f\"\n";
    tree.write("mods/builtin/manifest.toml", declared);
    Result r = run(tree, own_program(tree), "--headless --audit-mod-plugins mods --no-launcher");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "mod plugin audit: 3 manifest(s), 12 declared id(s), 11 registered id(s)\nmod plugin audit: PASS\n");

    r = run(tree, own_program(tree), "--audit-mod-plugins --headless");
    EXPECT_EQ(r.status, 1);
    std::string undeclared;
    for (const char* id : builtins) undeclared += "  UNDECLARED (can never run): " + std::string(id) + "\n";
    EXPECT_EQ(r.out, "mod plugin audit: 0 manifest(s), 0 declared id(s), 11 registered id(s)\n" + undeclared +
                         "mod plugin audit: FAIL\n");

    tree.write("mods/c/manifest.toml", "[[plugin\n");
    r = run(tree, own_program(tree), "--audit-mod-plugins mods nowhere");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  manifest error: mods/c/manifest.toml: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  manifest error: nowhere: not a directory\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mod plugin audit: FAIL\n"), std::string::npos);

    // Manifests are judged by the package rules, not only by their TOML.
    tree.write("mods/c/manifest.toml", "id = \"c\"\n" + head + "[[plugin]]\nid = \"x\"\n");
    r = run(tree, own_program(tree), "--audit-mod-plugins mods");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  manifest error: mods/c/manifest.toml: plugins require explicit [[feature]] ownership\n"),
              std::string::npos)
        << r.out;
}

// The start reads the package store in the "mods" folder beside the program.
TEST(StartSequence, StartReadsTheInstalledMods)
{
    TempTree tree;
    const std::string exe = install(tree);
    const std::string head = "format_version = 1\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n";
    tree.write("app/bin/mods/installed/good/1.0.0/manifest.toml", "id = \"good\"\nversion = \"1.0.0\"\n" + head);
    tree.write("app/bin/mods/installed/odd/1.0.0/manifest.toml", "id = \"odd\"\nversion = \"1.0.1\"\n" + head);
    tree.write("app/bin/mods/state.toml", "format_version = 2\n[[package]]\nid = \"good\"\nenabled = true\n"
                                          "[[package]]\nid = \"gone\"\nenabled = true\n");
    Result r = run(tree, exe, "--headless");
    const std::string odd = tree.path("app/bin/mods/installed/odd/1.0.0/manifest.toml").string();
    EXPECT_NE(r.err.find("lumivane: mod manifest ignored: " + odd + ": package path does not match manifest id/version\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("lumivane: mod selection kept but inactive: gone is not in this build's mod catalog\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("inactive: good"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("mods unavailable"), std::string::npos) << r.err;

    tree.write("app/bin/mods/state.toml", "format_version = 3\n");
    r = run(tree, exe, "--headless");
    EXPECT_NE(r.err.find("lumivane: mods unavailable: " + tree.path("app/bin/mods/state.toml").string() +
                         ": unsupported state format_version\n"),
              std::string::npos)
        << r.err;
}

TEST(StartSequence, UnreadableGameDescriptionRefusesTheStart)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.write("app/game.toml", "[game\n");
    const Result r = run(tree, exe, "--headless");
    EXPECT_EQ(r.status, 1);
    const std::string path = tree.path("app/game.toml").string();
    EXPECT_NE(r.err.find("lumivane: failed to load --game " + path + ": TOML syntax error in " + path),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lumivane: start refused (config_unreadable)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("host:game_config_done"), std::string::npos);
}

// Started with no argument at all (headless from the environment), the program
// still finds its game description and settings file beside itself.
TEST(StartSequence, AStartWithoutArgumentsFindsItsFilesBesideTheProgram)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.write("app/game.toml", "[game\n");
    Result r = run(tree, exe, "", "PSX_HEADLESS=1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lumivane: start refused (config_unreadable)\n"), std::string::npos) << r.err;

    tree.write("app/game.toml", "[game]\nname = \"Brinefall 2\"\nid = \"SLUS_012.34\"\nexe = \"x.exe\"\n"
                                "load_address = \"80010000\"\ntext_size = \"1000\"\n[recompiler]\nseeds = \"s\"\n");
    tree.write("app/bin/settings.toml", "[video\n");
    r = run(tree, exe, "", "PSX_HEADLESS=1");
    EXPECT_NE(r.err.find("Settings file ignored: settings.toml has a TOML syntax error"), std::string::npos) << r.err;
}

TEST(StartSequence, RunWithoutDescriptionContinuesToTheSessionPhases)
{
    TempTree tree;
    const std::string exe = install(tree);
    const Result r = run(tree, exe, "--headless", "PSX_LAUNCHER_BOOT_TIMING=1");
    EXPECT_NE(r.err.find("host:game_config_done"), std::string::npos) << r.err;
    // No disc is asked for without a description; the program links its own
    // boot ROM, whose image is not beside it here, so the BIOS choice ends the start.
    EXPECT_EQ(r.err.find("start refused (no_disc)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Bundled BIOS Missing: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lumivane: start refused (no_bios)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    // The run's report carries the refusal.
    const std::string report = TempTree::read(tree.path("psx_last_run_report.json"));
    EXPECT_NE(report.find("\"start_refused\": {\"kind\": \"no_bios\""), std::string::npos) << report;
}

TEST(StartSequence, GameDescriptionIsApplied)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.write("app/game.toml",
               "[game]\nname = \"Brinefall 2\"\nid = \"SLUS_012.34\"\nexe = \"none.exe\"\nload_address = \"80010000\"\n"
               "text_size = \"90000\"\ndiscs = [\"d1.cue\", \"d2.cue\", \"d3.cue\"]\nprogram_discs = [2]\n"
               "[recompiler]\nseeds = \"s\"\n[runtime]\nidle_skip = true\nturbo_loads = true\noffer_turbo_loads = false\n"
               "[timing]\nguest_cycle_scale = 4\nguest_cycle_scale_gated = true\n"
               "guest_cycle_scale_gate = [{addr = 0x80010000, value = 1}, {addr = 0x80010004, value = 2}]\n"
               "[controller]\ndirect_shortcut = \"rewind\"\ndirect_shortcut_button = \"nosuchbutton\"\n");
    const Result r = run(tree, exe, "--headless", "PSX_IDLE_SKIP=0 PSX_LAUNCHER_BOOT_TIMING=1");
    const std::string path = tree.path("app/game.toml").string();
    const char* in_order[] = {
        "lumivane: program of a 3-disc set; this build boots 1 of them (first: set disc 2)\n",
        "lumivane: game.toml [runtime] turbo_loads / offer_turbo_loads is DEPRECATED and ignored;",
        "lumivane: idle_skip disabled (environment override)\n",
        "lumivane: overlay_region_floor = 0xA0000 (game text end), text_image_lo = 0x10000\n",
    };
    size_t at = 0;
    for (const char* line : in_order) {
        const size_t found = r.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << r.out;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(r.out.find("lumivane: loaded game config " + path + " (Brinefall 2, SLUS_012.34)\n"), std::string::npos);
    EXPECT_NE(r.err.find("[timing] guest_cycle_scale 4, RAM gate, mod gate (instructions charge 1/4 of their guest "
                         "cycles; VBlank/timers/CD/SPU/DMA unchanged)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lumivane: [controller] direct_shortcut 'rewind' / button 'nosuchbutton' not recognised; "
                         "ignored\n"),
              std::string::npos);
    EXPECT_LT(r.err.find("[timing] guest_cycle_scale"), r.err.find("host:game_config_done"));
}

// The usage's BIOS line looks for the BIOS toolchain beside the program, not
// in the working folder.
TEST(StartSequence, TheUsageLooksForTheToolchainBesideTheProgram)
{
    TempTree tree;
    const std::string exe = install(tree);
    const std::string not_used = "  --bios PATH              not used: this build runs only the BIOS it ships with\n";
    EXPECT_NE(run(tree, exe, "--help").out.find(not_used), std::string::npos);
    for (const char* file : {"python/bin/python3", "bios_module_build.py", "lumivane-bios", "tcc/tcc"})
        tree.write(std::string("app/bin/overlay_toolchain/") + file, "");
    const Result help = run(tree, exe, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("  --bios PATH              BIOS image (default bios/SCPH1001.BIN; a positional path "
                            "works too)\n"),
              std::string::npos)
        << help.out;
}

// A resumed run whose disc relocation is refused ends after the game
// description with status 2, before any later phase.
TEST(StartSequence, ARefusedDiscRelocationEndsTheStartWithStatusTwo)
{
    TempTree tree;
    tree.write("table.txt", "PSX-ROSTER-RELOCATION-1\n");
    const Result r = run(tree, own_program(tree), "--headless --disc '" + tree.path("d.cue").string() + "'",
                         "PSX_LAUNCHER_BOOT_TIMING=1 PSX_EXIT_AFTER_FRAMES=1 PSX_TAS_RESUME_DISC_RELOCATION='" +
                             tree.path("table.txt").string() + "' PSX_TAS_RESUME_STATE=s.pst");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("tas-stateio: disc resource relocation rejected\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("host:game_config_done"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("host:pre_overlay_worker"), std::string::npos) << r.err;
}

// The translation tables are the game folder's when it has them, else the ones beside the program; a folder
// named like them where the program was started from is never taken, even by a start without arguments. The
// overlay worker's store lies beside the program too.
TEST(StartSequence, TranslationTablesComeFromTheGameFolderElseBesideTheProgram)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.mkdir("app/bin/translations");
    tree.mkdir("translations");
    std::string out;
    const auto tables_in = [&] {
        // Started without arguments: the program's folder is still its own, not the working folder.
        const Result r = run(tree, exe, "", "PSX_HEADLESS=1 PSX_EXIT_AFTER_FRAMES=1 PSX_OVERLAY_AUTOCOMPILE_OFF=1");
        out = r.out;
        const size_t at = r.err.find("[xlate] loaded ");
        if (at == std::string::npos) return "none: " + r.err;
        const size_t in = r.err.find(" in ", at), end = r.err.find(" (lang=", at);
        return in == std::string::npos || end == std::string::npos ? r.err.substr(at) : r.err.substr(in + 4, end - in - 4);
    };
    const std::string beside = tree.path("app/bin/translations").string();
    EXPECT_EQ(tables_in(), beside) << "no description";
    tree.write("app/game.toml", "[game]\nname = \"Brinefall 2\"\nid = \"SLUS_012.34\"\nexe = \"x.exe\"\n"
                                "load_address = \"80010000\"\ntext_size = \"1000\"\n[recompiler]\nseeds = \"s\"\n"
                                "[runtime]\noverlay_cache = true\n");
    EXPECT_EQ(tables_in(), beside) << "a game folder without tables";
    EXPECT_NE(out.find("lumivane: additive overlay capture store = " + tree.path("app/bin/overlay_captures.json").string()),
              std::string::npos)
        << out;
    tree.mkdir("app/translations");
    EXPECT_EQ(tables_in(), tree.path("app/translations").string()) << "the game folder's tables";
}
