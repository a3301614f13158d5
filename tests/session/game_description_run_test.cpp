// Rows of the game description and video settings that the start-up hands to
// the runtime: the demo run with each one set shows its effect (a start-up
// line or a debug server answer), and the demo run without any shows none.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"
#include "tests/session/program_run.h"
#include "tests/support/debug_client.h"

namespace {

using nlohmann::json;

std::string demo_description(int port, const std::string& extra)
{
    return "[game]\nname = \"Demo\"\nid = \"DEMO.EXE\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
           "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
           "[runtime]\ndebug_port = " +
           std::to_string(port) + "\n" + extra;
}

// n rows of one site table at consecutive instruction addresses from the
// demo's load address: one more than the runtime keeps, so taking the list is seen.
std::string site_rows(int n, const char* row_format)
{
    std::string t;
    char row[160];
    for (int i = 0; i < n; ++i) {
        std::snprintf(row, sizeof row, row_format, 0x80010000u + 4u * unsigned(i));
        t += row;
    }
    return t;
}

// One run of the demo: its debug answers while it plays, then what it printed.
struct DemoRun {
    std::string out, err;
    json wide_fast, post_aa, far, fmv_chroma, texwin, blending;
};

DemoRun run_demo(const std::string& extra, const std::string& env)
{
    TempTree tree;
    const int port = debug_free_port();
    tree.write("game.toml", demo_description(port, extra));
    DemoRun r;
    {
        // The pan view (Triangle held) projects through the GTE.
        BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                          "PSX_EXIT_AFTER_MS=120000 PSX_HOLD_PADS=EFFF " + env);
        wait_for_frame(port, run, 90);
        request(port, "{\"cmd\":\"ws_far_threshold\",\"id\":1}");  // the statistics start from here
        wait_for_frame(port, run, 100);
        r.far = request(port, "{\"cmd\":\"ws_far_threshold\",\"id\":2}");
        r.wide_fast = request(port, "{\"cmd\":\"gl_wide_fast\",\"id\":3}");
        r.post_aa = request(port, "{\"cmd\":\"post_aa\",\"id\":4}");
        r.fmv_chroma = request(port, "{\"cmd\":\"fmv_chroma\",\"id\":5}");
        r.texwin = request(port, "{\"cmd\":\"gl_texwin_batch\",\"id\":6}");
        r.blending = request(port, "{\"cmd\":\"accurate_blending\",\"id\":7}");
    }
    r.out = TempTree::read(tree.path("stdout.txt").string());
    r.err = TempTree::read(tree.path("stderr.txt").string());
    return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Row {
    const char* name;
    std::string extra, env;
    std::function<bool(const DemoRun&)> shows;
};

}  // namespace

TEST(GameDescriptionRun, EachRowAndSettingTakesEffect)
{
    // Anamorphic widescreen over the demo's 2D scenes, so the GTE's projections are widened.
    const std::string kWide = "[video]\naspect_ratio = \"16:9\"\n[widescreen]\nnative_wide = false\nfull_2d = true\n";
    const Row rows[] = {
        {"draw-distance clamps",
         site_rows(257, "[[draw_distance.clamp]]\naddress = \"%08X\"\nexpected = \"24420001\"\nreg = 2\nmax = 4096\n"),
         "",
         [](const DemoRun& r) {
             return has(r.err, "lumivane: [[draw_distance.clamp]] lists 257 sites; keeping the first 256\n");
         }},
        {"mod immediate sites",
         site_rows(4097, "[[mod_immediate.sites]]\naddress = \"%08X\"\nexpected = \"3C020000\"\ngroup = 1\nvalues = [7]\n"),
         "",
         [](const DemoRun& r) {
             return has(r.err, "lumivane: [[mod_immediate.sites]] lists 4097 sites; keeping the first 4096\n");
         }},
        // Far geometry at a dome site keeps its own ratio: the GTE then sorts
        // what the anamorphic widescreen projects by depth.
        {"dome sites", kWide + "[widescreen.dome]\ncall_sites = [\"80012340\"]\n", "",
         [](const DemoRun& r) { return r.far.value("sz_n", 0u) > 0; }},
        {"full mirror", "[widescreen]\nnw_full_mirror = true\n", "",
         [](const DemoRun& r) { return r.wide_fast.value("on", -1) == 0; }},
        {"thread scheduler", "hle_scheduler = false\n", "",
         [](const DemoRun& r) { return has(r.out, "lumivane: thread scheduler = LLE (host fibers)"); }},
        {"antialiasing mode", "[video]\nantialiasing_mode = \"fxaa_hq\"\n", "",
         [](const DemoRun& r) { return r.post_aa.value("mode", -1) == 2; }},
        {"PSX_AA_MODE", "", "PSX_AA_MODE=fxaa", [](const DemoRun& r) { return r.post_aa.value("mode", -1) == 1; }},
        // The same widescreen without dome sites: the far rule stays off.
        {"widescreen line", kWide, "",
         [](const DemoRun& r) {
             return has(r.out, "lumivane: widescreen 16:9 (GTE X-squash + stretched present; engages at game entry)\n") &&
                    r.far.value("sz_n", 1u) == 0;
         }},
        {"internal resolution line", "[video]\ninternal_resolution = \"720p\"\n", "",
         [](const DemoRun& r) {
             return has(r.out, "lumivane: internal resolution 720p (reference 240 lines): 3x requested\n");
         }},
        {"supersampling line", "[video]\ntexture_filtering = \"bilinear\"\n", "",
         [](const DemoRun& r) {
             return has(r.out, "lumivane: supersampling 1x (antialiasing on, texture filter bilinear)\n");
         }},
        {"screen-colour line", "[video]\ncrt_filter = \"composite\"\n", "",
         [](const DemoRun& r) { return has(r.out, "lumivane: screen-colour model composite\n"); }},
        {"instant disc with its budget", "disc_speed = \"instant\"\ninstant_max_per_frame = 7\n", "",
         [](const DemoRun& r) {
             return has(r.out, "lumivane: disc speed divisor=0 (applied post-BIOS, instant budget 7/frame)\n");
         }},
        {"FMV chroma smoothing", "[video]\nfmv_chroma_smoothing = true\n", "",
         [](const DemoRun& r) { return r.fmv_chroma.value("on", -1) == 1; }},
        {"PSX_GL_TEXWIN_BATCH", "", "PSX_GL_TEXWIN_BATCH=1",
         [](const DemoRun& r) { return r.texwin.value("on", -1) == 1; }},
        {"accurate blending off", "[video]\naccurate_blending = false\n", "",
         [](const DemoRun& r) { return r.blending.value("on", -1) == 0; }},
    };
    const DemoRun plain = run_demo("", "");
    ASSERT_TRUE(plain.far.is_object()) << plain.out << plain.err;
    for (const Row& row : rows) {
        EXPECT_FALSE(row.shows(plain)) << row.name << " without the row\n" << plain.out;
        const DemoRun set = run_demo(row.extra, row.env);
        EXPECT_TRUE(row.shows(set)) << row.name << "\n" << set.out << set.err << set.far << set.wide_fast << set.post_aa;
    }
}

// [controller] legacy_pad_config: a guest that sends the pad the configuration
// command from outside configuration mode sees the pad's usual identity, or,
// with the row, the configuration identity the older pads answered with.
TEST(GameDescriptionRun, TheLegacyPadRowChangesThePadsAnswer)
{
    TempTree tree;
    const std::filesystem::path dir = tree.mkdir("iso");
    std::filesystem::copy_file(GUEST_DIR "/pad_config_probe.exe", dir / "SLUS_000.01");
    tree.write("iso/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
    ASSERT_EQ(std::system(("genisoimage -quiet -V PROBE -sysid PLAYSTATION -o '" + tree.path("probe.iso").string() +
                           "' '" + dir.string() + "'")
                              .c_str()),
              0);
    const struct {
        const char* row;
        int answer;
    } cases[] = {{"", 0x141}, {"[controller]\nlegacy_pad_config = true\n", 0x1F3}};
    for (const auto& c : cases) {
        const int port = debug_free_port();
        tree.write("game.toml", "[game]\nname = \"Probe\"\nid = \"SLUS-00001\"\nexe = \"SLUS_000.01\"\n"
                                "load_address = \"80010000\"\nentry_pc = \"80010000\"\ntext_size = \"800\"\n"
                                "[recompiler]\nseeds = \"s\"\n[runtime]\ndebug_port = " +
                                    std::to_string(port) + "\n" + c.row);
        BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc probe.iso", "PSX_EXIT_AFTER_MS=120000");
        wait_for_frame(port, run, 60);
        const json r = request(port, "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"801F0000\",\"len\":2}");
        ASSERT_TRUE(r.contains("hex")) << r << TempTree::read(tree.path("stderr.txt").string());
        const std::string hex = r["hex"];
        EXPECT_EQ(std::stoi(hex.substr(2, 2) + hex.substr(0, 2), nullptr, 16), c.answer) << c.row;
    }
}
