// A run asked for netplay in the real program: the match's renderer and scale
// variants, the game's disc requirements for online play and the guest cycle
// scale every peer must share, each shown on the way to the refusal that ends
// every netplay run of this build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/present/test_display.h"
#include "tests/session/program_run.h"

namespace {

// The text ends while the [game] table is still open, since a TOML key belongs to the last header
// above it. The fingerprint case relies on this: it appends its discs key straight after, so the
// key lands in [game]. A table header added here would move that key elsewhere.
const std::string kGameKeys = "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                              "entry_pc = \"80010000\"\ntext_size = \"90000\"\n";
// Opening [recompiler] closes [game], so cases built on this text may append only whole new
// tables, such as [netplay], [timing] or [controller].
const std::string kGame = kGameKeys + "[recompiler]\nseeds = \"s\"\n";

}  // namespace

// Each case runs the program headless in a fresh tree and is judged from three things: the exit
// status, the lines on stdout that show what was decided for the match, and the refusal on stderr.
// A case whose seat, disc and address raise no refusal gets as far as netplay_start, which is why
// the renderer and cycle scale cases expect that code.
TEST(NetplayGateRun, RendererScaleDiscAndContentOfAMatch)
{
    // The members from settings on have defaults, so a row may stop after err_line. A row that
    // needs a later member must spell out those before it, as the second OpenGL row does to reach
    // absent_lines.
    struct Case {
        const char* name;
        std::string game_toml;  // empty: no description
        const char* args;
        // Each entry is looked for on its own anywhere in stdout, so their order is not checked.
        // An empty list leaves only the status, cycle scale and stderr checks.
        std::vector<std::string> out_lines;
        // The code printed between the brackets of the closing "start refused" line.
        const char* refusal;
        // Part of the explanation expected on stderr. An empty string asks for nothing, because
        // find("") succeeds at position 0.
        std::string err_line;
        std::string settings = "";  // the player's settings.toml beside the program
        bool disc = true;
        std::vector<std::string> absent_lines = {};
    };
    // The sentence stops just before the device's name, so each seat case adds the name it
    // expects. The three escaped bytes are the UTF-8 em dash; the space after them matters, as a
    // hex escape would swallow a following hex digit.
    const std::string seat = "lumivane: netplay refused \xE2\x80\x94 Netplay needs a pad or the keyboard: port 1 is set to a ";
    // Every row runs with PSX_INTERNAL_RESOLUTION=2x, set in the loop below. That is where the 2x
    // in the expected lines comes from: the Vulkan row is clamped to 1x with 2x kept for offline,
    // while the OpenGL rows present at 2x over a 1x software raster.
    const Case cases[] = {
        {"vulkan becomes the software raster",
         "",
         "--renderer vulkan",
         {"lumivane: netplay \xE2\x80\x94 Vulkan present not yet CPU-auth; using software window (was vulkan)\n",
          "lumivane: renderer backend requested: software (netplay sim)\n",
          "lumivane: netplay sim supersampling clamped to 1x (settings 2x kept for offline)\n"},
         "netplay_start",
         ""},
        {"opengl presents a native-scale software raster",
         "",
         "--renderer opengl",
         {"lumivane: netplay \xE2\x80\x94 dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO readback)\n",
          "lumivane: renderer backend requested: opengl (netplay dual-raster)\n",
          "lumivane: netplay GL present supersampling 2x (SW authority stays 1x)\n"},
         "netplay_start",
         "",
         "",
         true,
         {"lumivane: OpenGL context created"}},
        {"opengl without a window comes up off screen when asked to",
         "",
         "--renderer opengl --headless-opengl",
         {"lumivane: GL GPU pipeline ready (dual-raster, internal scale 2x, SW@1x authority, no FBO readback)\n"},
         "netplay_start",
         ""},
        {"the game's track count for online play",
         kGame + "[netplay]\nrequired_tracks = 2\n",
         "--game game.toml",
         {},
         "netplay_disc",
         "lumivane: netplay refused \xE2\x80\x94 disc mount not valid for online (Disc has 1 track(s); netplay "
         "requires 2"},
        {"a per-disc fingerprint the demo does not have",
         kGameKeys + "discs = [\"" DEMO_DISC_DIR "/demo.cue\"]\n[recompiler]\nseeds = \"s\"\n[netplay]\n"
                     "required_disc_fps = [\"lumivane-toc-v1:00\"]\n",
         "--game game.toml",
         {},
         "netplay_disc",
         "lumivane: netplay refused \xE2\x80\x94 disc mount not valid for online (Disc TOC fingerprint does not "
         "match this build's required dump.)"},
        {"the guest cycle scale every peer runs",
         kGame + "[timing]\nguest_cycle_scale = 4\n",
         "--game game.toml",
         {"lumivane: netplay requires guest_cycle_scale 4, batch profile 0 on every peer\n"},
         "netplay_start",
         ""},
        {"the guest cycle scale's batch profile",
         kGame + "[timing]\nguest_cycle_scale = 3\nguest_cycle_scale_batch = true\n",
         "--game game.toml",
         {"lumivane: netplay requires guest_cycle_scale 3, batch profile 1 on every peer\n"},
         "netplay_start",
         ""},
        {"the start that this build cannot make names why",
         "",
         "",
         {},
         "netplay_start",
         "lumivane: netplay start failed (-1) \xE2\x80\x94 This build has no netplay: it was built without the netplay "
         "library. (slot=0 bind=0.0.0.0:7777 peer=)\n"},
        {"no address to listen on", "", "--net-bind ''", {}, "netplay_address",
         "lumivane: netplay refused \xE2\x80\x94 empty bind (bind='' peer='' session=1)\n"},
        {"an address of one character is one", "", "--net-bind 7", {}, "netplay_start", "bind=7 peer=)\n"},
        {"no disc", "", "", {}, "netplay_disc",
         "lumivane: netplay refused \xE2\x80\x94 no verified disc TOC fingerprint (mount the supported .cue dump)\n", "",
         false},
        // Only pads and the keyboard take a seat; a mouse is named before the neGcon mode, that before a GunCon.
        {"a mouse on port 1", kGame + "[controller]\np1_device = \" Mouse \"\n", "--game game.toml", {}, "netplay_seat",
         seat + "PS1 Mouse.", "[controller]\np1_mode = \"negcon\"\n"},
        {"a neGcon on port 1", kGame + "[controller]\np1_device = \"guncon\"\n", "--game game.toml", {}, "netplay_seat",
         seat + "neGcon.", "[controller]\np1_mode = \"negcon\"\n"},
        {"a GunCon on port 1", kGame + "[controller]\np1_device = \" GunCon \"\n", "--game game.toml", {},
         "netplay_seat", seat + "GunCon."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        if (!c.game_toml.empty()) tree.write("game.toml", c.game_toml);
        if (!c.settings.empty()) tree.write("program/settings.toml", c.settings);
        // The frame limit bounds a run whose start is not refused: it would stop after 3 frames
        // and fail the checks below instead of playing on.
        const ProgramResult r = run_program(
            tree,
            std::string("--headless --no-launcher --netplay ") + (c.disc ? "--disc '" DEMO_DISC_DIR "/demo.cue' " : "") +
                c.args,
            "PSX_EXIT_AFTER_FRAMES=3 PSX_INTERNAL_RESOLUTION=2x");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Worked out from the row's own expected lines, so no separate flag has to be kept in
        // step. The guest_cycle_scale = 4 row sets it and the renderer rows leave it false, and
        // stdout must then carry or lack the requirement to match.
        bool scaled = false;
        for (const std::string& line : c.out_lines) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
            scaled = scaled || line.find("guest_cycle_scale") != std::string::npos;
        }
        for (const std::string& line : c.absent_lines) EXPECT_EQ(r.out.find(line), std::string::npos) << line << r.out;
        // The console's own cycle scale asks nothing of the peers.
        EXPECT_EQ(r.out.find("lumivane: netplay requires guest_cycle_scale") != std::string::npos, scaled) << r.out;
        // The closing bracket and newline are part of the search, so a longer code that merely
        // begins with the expected one does not pass.
        EXPECT_NE(r.err.find(std::string("lumivane: start refused (") + c.refusal + ")\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.err_line), std::string::npos) << r.err;
    }
}

// With a window, a match asked for on Vulkan opens a software window and
// never brings Vulkan up before the start is refused; one asked for on OpenGL
// brings OpenGL up to present the software raster.
TEST(NetplayGateRun, AMatchsWindowBringsUpOpenGLButNotVulkan)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    struct Case {
        const char* renderer;
        // Both this and not_shown are searched for in stdout. The two rows cross-check each other:
        // "(was vulkan)" must appear for Vulkan and must not for OpenGL.
        const char* shown;
        const char* not_shown;
    } cases[] = {
        {"vulkan", "(was vulkan)\n", "lumivane: vulkan:"},
        {"opengl", "lumivane: GL GPU pipeline ready (dual-raster, internal scale 1x, SW@1x authority, no FBO readback)\n",
         "(was vulkan)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderer);
        TempTree tree;
        // The command is put together here because the run needs a window. Unsetting PSX_HEADLESS
        // and PSX_NETPLAY keeps the caller's environment from hiding the window or asking for the
        // match in place of --netplay. No internal resolution is set, so the OpenGL pipeline is
        // expected at 1x, not the 2x of the headless cases.
        const std::string cmd = "cd '" + tree.root().string() +
                                "' && env -u PSX_HEADLESS -u PSX_NETPLAY SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=3 '" +
                                own_program(tree) + "' --no-launcher --netplay --renderer " + c.renderer +
                                " --disc '" DEMO_DISC_DIR "/demo.cue'" + own_cards(tree) + " >out.txt 2>err.txt";
        // std::system gives a wait status, not an exit code, so it has to go through WIFEXITED and
        // WEXITSTATUS before it is compared with 1.
        const int rc = std::system(cmd.c_str());
        const std::string out = TempTree::read(tree.path("out.txt")), err = TempTree::read(tree.path("err.txt"));
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << out << err;
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
        EXPECT_EQ(out.find(c.not_shown), std::string::npos) << out;
        EXPECT_NE(err.find("lumivane: start refused (netplay_start)\n"), std::string::npos) << err;
    }
}

// PSX_NETPLAY asks for a match as --netplay does.
TEST(NetplayGateRun, TheEnvironmentAsksForAMatchToo)
{
    TempTree tree;
    // The arguments leave out --netplay, so the variable alone must bring about the refusal. The
    // disc is mounted so that the run gets past the disc check to netplay_start.
    const ProgramResult r = run_program(tree, "--headless --no-launcher --disc '" DEMO_DISC_DIR "/demo.cue'",
                                        "PSX_EXIT_AFTER_FRAMES=3 PSX_NETPLAY=1");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("lumivane: mods cleared for netplay (vanilla session)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("lumivane: start refused (netplay_start)\n"), std::string::npos) << r.err;
}
