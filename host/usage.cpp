/*
 * Writes the help text to the stream it is given, in three parts whose order matters because the
 * second ends with the heading that the third fills. The options are fixed text except for the
 * --bios line, which is chosen at run time from the linked modules and from whether a module
 * toolchain is present in the program's folder. The environment switches are printed by the
 * configuration code.
 */
#include "host/usage.h"

#include "config/environment_switches.h"
#include "launcher/runtime_paths.h"
#include "runtime/native/code_modules.h"
#include "toolkit/runtime/lumivane_native.h"

namespace host {

namespace {

// What --bios does in this build. One that links no BIOS but the one it
// ships with, and cannot build one for an image it is given, runs its own
// whatever the option names (the start says so too).
const char* bios_option_summary(const char* argv0)
{
    bool bundled = false, other = false;
    // The list ends with a null pointer, and modules without a backend are skipped. The
    // conditional yields the variable itself, so each BIOS found raises one of the two flags, and
    // both can end up true.
    for (const LvModuleDesc* const* m = lv_linked_modules; *m; ++m)
        if (const BiosBackend* b = (*m)->backend) (b->image->bundled ? bundled : other) = true;
    const std::string dir = launcher::exe_dir_from_argv(argv0).string();
    // All three conditions are needed. A bundled BIOS alone gives the "not used" text; adding
    // another BIOS or a toolchain gives the general line, and so does a build with no BIOS module
    // at all. The toolchain is looked for last, when the flags have not already decided.
    if (bundled && !other && !psx_bios_module_toolchain_present(dir.c_str()))
        return "not used: this build runs only the BIOS it ships with";
    return "BIOS image (default bios/SCPH1001.BIN; a positional path works too)";
}

}  // namespace

// argv0 may be null, which is what run_main passes when argc is 0.
void print_usage(std::FILE* out, const char* argv0)
{
    std::fprintf(out,
                 "Usage: brinefall_2 [options] [BIOS]\n"
                 "\n"
                 "Game and machine:\n"
                 "  --bios PATH              %s\n",
                 bios_option_summary(argv0));
    // This text is not derived from the parser, so an option added, renamed or dropped there has
    // to be edited here as well. It goes through fputs, where a percent sign would need no
    // doubling, unlike in the fprintf above.
    std::fputs(
        "  --game PATH              game description (default: game.toml beside the program or above it)\n"
        "  --disc PATH              disc image (CUE/BIN, ISO, IMG, CHD, .car)\n"
        "  --memcard-dir DIR        folder for card1.mcd and card2.mcd\n"
        "  --renderer NAME          software, opengl or vulkan\n"
        "  --window-title TEXT      window title\n"
        "  Paths with spaces may be given unquoted; the longest existing path is taken.\n"
        "\n"
        "Launcher and windows:\n"
        "  --launcher               open the launcher (wins over --no-launcher)\n"
        "  --no-launcher            start the game without the launcher\n"
        "  --launcher-disc-check    print the launcher's disc verdict and exit (0 good, 1 not)\n"
        "  --game-mode              full-screen game mode\n"
        "  --no-game-mode           windowed\n"
        "  --headless               no window, software surfaces only\n"
        "  --headless-opengl        no window, OpenGL on an off-screen surface\n"
        "  --hidden-window          create the window hidden (never interactive)\n"
        "\n"
        "Replays and netplay:\n"
        "  --replay FILE            play a replay\n"
        "  --replay-verdict FILE    write the replay verdict\n"
        "  --replay-fast            play the replay without pacing\n"
        "  --netplay                netplay (this build has no lobby client)\n"
        "  --net-slot N, --net-input-player N, --net-delay N, --net-session-id N\n"
        "  --net-bind ADDR, --net-peer ADDR   (first 63 characters kept)\n"
        "  --netplay-query TEXT     open the launcher's netplay query\n"
        "\n"
        "Diagnostics and setup:\n"
        "  --debug-port N           accepted and ignored: no debug server starts from the command line\n"
        "  --audit-mod-plugins DIR...  check mod manifests against the built-in plugins (exit 0 PASS, 1 FAIL)\n"
        "  --setup-selfcheck        print the setup host's view of the project as JSON (exit 2: sources missing)\n"
        "  --collect-diagnostics    run the toolkit's diagnostics report for the project\n"
        "  --diagnostic             hand over to the diagnostic product build\n"
        "  --help                   this text\n"
        "\n"
        "Settings come from game.toml, then settings.toml, then the command line, then the environment.\n"
        "\n"
        "Environment:\n",
        out);
    LumivaneV4::print_environment_switches(out);
}

}  // namespace host
