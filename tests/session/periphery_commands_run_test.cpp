// The debug server's periphery commands against the running demo in a window
// on a private X server with the OpenGL renderer: host keys drive the demo's
// pad and host controls pause and resize; renderer commands switch and
// report; the profiling counts grow while the game runs; the mod commands
// answer from the mod runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/present/test_display.h"
#include "tests/session/background_run.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One program run serves the whole suite: the display, the project folder and the process are made
// once, and the tests talk to the process by JSON lines on its debug port. What a test changes
// therefore stays changed for the tests after it, so a test that holds a key, pauses the game or
// switches geometry correction on also undoes it. Without a real X server the tree and the run
// stay null, and SetUp skips before anything uses them.
class PeripheryCommandsRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The display has to exist before the program that opens its window on it. The early
        // return below leaves tree and run null.
        display = std::make_unique<TestDisplay>();
        if (!display->real_x_server()) return;
        tree = std::make_unique<TempTree>();
        // The same port goes into game.toml and into later requests, so it has to be chosen before
        // the file is written.
        port = debug_free_port();
        tree->write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                 "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                                 "[runtime]\ndebug_port = " +
                                     std::to_string(port) + "\n");
        tree->mkdir("cards");
        // The dummy SDL audio driver lets the program run on a machine with no sound device. The
        // 120000 ms limit counts for the one process and so for the suite as a whole, not for a
        // single test.
        run = std::make_unique<BackgroundRun>(
            *tree, "--no-launcher --game game.toml --renderer opengl --disc '" DEMO_DISC_DIR "/demo.cue'",
            "SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_MS=120000");
        // The tests start from a game that is already producing frames; pad_word, for one, asks
        // for the frame before the current one.
        wait_for_frame(port, *run, 5);
    }
    static void TearDownTestSuite()
    {
        // Torn down in the reverse of the set-up order: the program goes first, while its working
        // folder and its display still exist. After a skipped suite run and tree are null, and
        // resetting them does nothing.
        run.reset();
        tree.reset();
        display.reset();
    }
    void SetUp() override
    {
        // This test comes first because run is null without an X server. The line below it then
        // stops a test at once, with the program's output, when the shared process ended during an
        // earlier test.
        if (!display->real_x_server()) GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(run->running()) << logs();
    }
    // Needs the tree, so it may be called only once the skip in SetUp has been passed. As a
    // streamed failure message it is evaluated only when the assertion fails.
    static std::string logs()
    {
        return TempTree::read(tree->path("stdout.txt").string()) + TempTree::read(tree->path("stderr.txt").string());
    }
    static json ask(const std::string& line) { return request(port, line); }
    // An object without the field counts as frame 0, but value() throws on a reply that is not a
    // JSON object.
    static uint64_t frame() { return ask("{\"cmd\":\"frame\"}").value("frame", 0ull); }
    // The pad word the guest saw at the newest recorded frame.
    static unsigned pad_word()
    {
        // The word arrives as hexadecimal text, hence base 16. A reply without pad_buttons gives
        // 0xFFFF, which in active-low bits means that no button is held.
        const json f = ask("{\"cmd\":\"get_frame\",\"frame\":" + std::to_string(frame() - 1) + "}");
        return f.contains("pad_buttons") ? unsigned(std::stoul(f["pad_buttons"].get<std::string>(), nullptr, 16))
                                         : 0xFFFFu;
    }
    // Polls instead of sleeping for a fixed time, so a condition that already holds costs nothing.
    // The count covers the sleeps alone: 5 seconds are 100 tries of 50 ms, and a predicate that
    // itself takes 300 ms can stretch them to about 35 seconds.
    template <typename Pred>
    static bool within_seconds(int seconds, Pred pred)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Static because GoogleTest builds a new fixture object for each test, while these must
    // outlive them all from SetUpTestSuite to TearDownTestSuite.
    static inline std::unique_ptr<TestDisplay> display;
    static inline std::unique_ptr<TempTree> tree;
    static inline std::unique_ptr<BackgroundRun> run;
    static inline int port = 0;
};

}  // namespace

// The order matters here: the pause is popped before anything waits for new frames, and the fixed
// 4:3 aspect set near the end is what the renderer test relies on when it expects VRAM presents
// and no wide surface.
TEST_F(PeripheryCommandsRun, HostKeysDriveThePadAndHostControlsApply)
{
    // X is the keyboard's cross button: held, the guest reads cross pressed (active low).
    ASSERT_EQ(ask("{\"cmd\":\"host_key\",\"name\":\"X\",\"down\":1}")["ok"], true);
    // Cross is bit 14, so 0xBFFF is cross alone held. The wait is needed because the press shows
    // only in a frame recorded after the command was taken.
    EXPECT_TRUE(within_seconds(5, [] { return (pad_word() & 0x4000) == 0; })) << std::hex << pad_word();
    ASSERT_EQ(ask("{\"cmd\":\"host_key\",\"name\":\"X\",\"down\":0}")["ok"], true);
    // Waiting for the bit to return shows that the release reached the guest, so the key does not
    // stay held for the rest of the shared run.
    EXPECT_TRUE(within_seconds(5, [] { return (pad_word() & 0x4000) != 0; }));
    EXPECT_EQ(ask("{\"cmd\":\"host_key\",\"name\":\"NoSuchKey\"}")["ok"], false);
    EXPECT_EQ(ask("{\"cmd\":\"host_mouse\",\"x\":10,\"y\":20}")["ok"], true);
    EXPECT_EQ(ask("{\"cmd\":\"host_mouse\",\"x\":10,\"y\":20,\"wheel\":-2}")["ok"], true);

    // A debug pause holds the game until it is popped.
    EXPECT_EQ(ask("{\"cmd\":\"host_pause\",\"on\":1}"), json::parse("{\"id\":0,\"ok\":true,\"depth\":1}"));
    // Two readings 300 ms apart must agree. A frame under way when the pause arrives may still
    // finish, so a first pair that differs is tried again.
    EXPECT_TRUE(within_seconds(5, [] {
        const uint64_t a = frame();
        std::this_thread::sleep_for(300ms);
        return frame() == a;
    }));
    // A value of 2 neither pushes nor pops: the depth stays 1, and the single pop below brings it
    // to 0.
    EXPECT_EQ(ask("{\"cmd\":\"host_pause\",\"on\":2}")["depth"], 1);
    EXPECT_EQ(ask("{\"cmd\":\"host_pause\",\"on\":0}")["depth"], 0);
    // Asking for more than three further frames tells a game that really runs again from one last
    // frame finishing.
    const uint64_t resumed = frame();
    EXPECT_TRUE(within_seconds(5, [&] { return frame() > resumed + 3; }));

    // 63 is one below the smallest width allowed, while the height is valid, so the width alone
    // causes the refusal.
    EXPECT_EQ(ask("{\"cmd\":\"window_size\",\"w\":63,\"h\":480}")["error"], "need a window and 64<=w,h<=16384");
    EXPECT_EQ(ask("{\"cmd\":\"window_size\",\"w\":800,\"h\":600}")["w"], 800);
    // 5:4 is 1.25, narrower than 4:3 at about 1.33, so it is refused although both terms lie
    // within 1..99.
    EXPECT_EQ(ask("{\"cmd\":\"display_aspect\",\"num\":5,\"den\":4}")["error"],
              "invalid display aspect (4:3 or wider, terms 1..99)");
    EXPECT_EQ(ask("{\"cmd\":\"display_aspect\",\"adaptive\":1,\"num\":0,\"den\":0}")["adaptive"], 1);  // no limit
    // The adaptive aspect follows the window: a wide window takes the picture native wide.
    const auto ws_mode = [] { return ask("{\"cmd\":\"ws_nw\"}").value("mode", -1); };
    // 1280 by 540 is about 2.37 to 1, well beyond 4:3. The mode is polled because it follows the
    // window some time after the resize has been answered.
    EXPECT_EQ(ask("{\"cmd\":\"window_size\",\"w\":1280,\"h\":540}")["w"], 1280);
    EXPECT_TRUE(within_seconds(10, [&] { return ws_mode() == 2; })) << ws_mode();
    EXPECT_EQ(ask("{\"cmd\":\"display_aspect\",\"num\":4,\"den\":3}")["ok"], true);
    EXPECT_EQ(ws_mode(), 0) << "a fixed 4:3 ends the adaptive aspect";
    EXPECT_EQ(ask("{\"cmd\":\"scanline\",\"on\":1,\"pct\":40}"),
              json::parse("{\"id\":0,\"ok\":true,\"scanlines\":1,\"strength_pct\":40}"));
    // A strength of 150 is dropped rather than cut to a limit: the 40 set before stays in force.
    EXPECT_EQ(ask("{\"cmd\":\"scanline\",\"pct\":150}")["strength_pct"], 40);
    EXPECT_EQ(ask("{\"cmd\":\"scanline\",\"on\":0}")["scanlines"], 0);
    EXPECT_EQ(ask("{\"cmd\":\"debug_key\",\"key\":3}"),
              json::parse("{\"id\":0,\"ok\":false,\"state\":\"unavailable (debug tools not built)\"}"));
}

// Many checks here send a value just outside a command's range, and the commands differ in their
// answer: some keep the old setting, some go to the nearest limit, some fall back to a default and
// some return an error. The rings are read while the game keeps drawing, so a check compares
// values from one reply or waits for a count to grow.
TEST_F(PeripheryCommandsRun, RendererCommandsSwitchAndReport)
{
    EXPECT_EQ(ask("{\"cmd\":\"post_aa\",\"mode\":1}")["mode"], 1);
    // A mode of -1 leaves the setting as it is and reports it, whereas the unknown mode 7 below
    // ends at 0.
    EXPECT_EQ(ask("{\"cmd\":\"post_aa\",\"mode\":-1}")["mode"], 1);
    EXPECT_EQ(ask("{\"cmd\":\"post_aa\",\"mode\":7}")["mode"], 0);
    EXPECT_EQ(ask("{\"cmd\":\"dithering\",\"mode\":3}")["mode"], 0);
    EXPECT_EQ(ask("{\"cmd\":\"gl_texwin_batch\",\"on\":0}")["on"], 0);
    EXPECT_EQ(ask("{\"cmd\":\"gl_texwin_batch\",\"on\":1}")["on"], 1);
    const json lod = ask("{\"cmd\":\"texture_lod\",\"aniso\":32}");
    // The level is held within 1..16: 32 comes back as 16, and 0 below as 1.
    EXPECT_EQ(lod["aniso"], 16) << lod.dump();
    EXPECT_EQ(ask("{\"cmd\":\"texture_lod\",\"aniso\":0}")["aniso"], 1);
    const json bloom = ask("{\"cmd\":\"bloom\",\"strength\":0.5}");
    EXPECT_EQ(bloom["strength"], 0.5) << bloom.dump();
    // Out-of-range bloom is not clamped as the anisotropy is: 2.5 is ignored and the earlier 0.5
    // is reported.
    EXPECT_EQ(ask("{\"cmd\":\"bloom\",\"strength\":2.5}")["strength"], 0.5);

    // Post-effect chains load only from below the working directory or the config folder.
    for (const char* path : {"../chain.slangp", "/etc/passwd", "a/../../chain.slangp"})
        EXPECT_EQ(ask(std::string("{\"cmd\":\"post_shader\",\"path\":\"") + path + "\"}")["ok"], false) << path;
    const json unloaded = ask("{\"cmd\":\"post_shader\",\"path\":\"\"}");
    EXPECT_EQ(unloaded["loaded"], 0) << unloaded.dump();

    const json info = ask("{\"cmd\":\"video_info\"}");
    EXPECT_EQ(info["backend"], "opengl") << info.dump();
    EXPECT_EQ(info["gl"], 1);
    EXPECT_EQ(info["display_w"], 320);
    const json gpu = ask("{\"cmd\":\"gpu_state\"}");
    EXPECT_EQ(gpu["width"], 320) << gpu.dump();
    EXPECT_GT(gpu["gp0_writes"].get<uint64_t>(), 0u);
    EXPECT_EQ(gpu["ws"]["squash"].size(), 2u);
    // 0 is none of the accepted forms, and the 999 below is one short of the smallest supersample.
    EXPECT_EQ(ask("{\"cmd\":\"video_set\",\"internal_resolution\":0}")["error"],
              "invalid internal_resolution (1 native, -1 match display, -2 auto, 2..8640 lines)");
    EXPECT_EQ(ask("{\"cmd\":\"video_set\",\"supersample\":999}")["error"],
              "invalid supersample (1000..4000 thousandths)");
    EXPECT_EQ(ask("{\"cmd\":\"video_set\"}")["error"], "video_set needs internal_resolution and/or supersample");
    // The key not given keeps the setting in force, and the reply names it.
    const json kept = ask("{\"cmd\":\"video_set\",\"supersample\":1000}");
    EXPECT_EQ(kept["supersample"], 1000) << kept.dump();
    EXPECT_EQ(kept["internal_resolution"], kept["applied_internal_resolution"]);
    EXPECT_EQ(ask("{\"cmd\":\"dynres_force\"}")["error"], "need scale (0 releases)");

    // Four real pixels and then four outside VRAM; the OpenGL surface refuses the same rectangle.
    const std::string edge = ask("{\"cmd\":\"vram_peek\",\"x\":1020,\"w\":8}")["hex"];
    // A pixel is 16 bits, four hex digits, so eight pixels give 32. VRAM is 1024 pixels wide: x
    // 1020 to 1023 fill the first 16 digits, and the four pixels past the edge read as zeros from
    // digit 16 on.
    ASSERT_EQ(edge.size(), 32u);
    EXPECT_EQ(edge.substr(16), "0000000000000000");
    EXPECT_EQ(ask("{\"cmd\":\"gl_fbo_peek\",\"x\":1020,\"w\":8}")["error"], "GL pipeline inactive or rect out of range");
    const json fbo = ask("{\"cmd\":\"gl_fbo_peek\",\"x\":0,\"y\":0,\"w\":4,\"h\":2}");
    // Four by two pixels at four hex digits each are again 32 digits.
    EXPECT_EQ(fbo["hex"].get<std::string>().size(), 32u) << fbo.dump();
    EXPECT_EQ(ask("{\"cmd\":\"gl_vram_diff\"}")["bbox"].size(), 4u);
    const json words = ask("{\"cmd\":\"mem_words\",\"addr\":\"80010000\",\"count\":1000}");
    // The request for 1000 words is cut to 256. Below, a count of 0 is raised to 1, and that word
    // must equal the first one read here; the address is taken with or without its 0x.
    EXPECT_EQ(words["words"].size(), 256u);
    EXPECT_EQ(ask("{\"cmd\":\"mem_words\",\"addr\":\"0x80010000\",\"count\":0}")["words"],
              json::array({words["words"][0]}));
    EXPECT_EQ(ask("{\"cmd\":\"mem_words\",\"addr\":\"0x80010000\"}")["words"].size(), 16u);  // the default count

    // The presentation rings fill as frames are shown.
    const uint64_t presents = ask("{\"cmd\":\"gl_present_ring\",\"n\":1}")["total"];
    EXPECT_TRUE(within_seconds(5, [&] { return ask("{\"cmd\":\"gl_present_ring\",\"n\":1}")["total"] > presents; }));
    // The newest records, oldest first, each under its own index and a named path or kind.
    const json pres = ask("{\"cmd\":\"gl_present_ring\",\"n\":2}");
    // The sizes are asserted before the elements are used, since indexing a const JSON array past
    // its end is undefined.
    ASSERT_EQ(pres["events"].size(), 2u) << pres.dump();
    // Records are numbered from 0, so with a total of 500 the two newest are 499 and 498. The
    // total has to come from this same reply, because presents go on between requests.
    EXPECT_EQ(pres["events"][1][0], pres["total"].get<uint64_t>() - 1);
    EXPECT_EQ(pres["events"][0][0], pres["total"].get<uint64_t>() - 2);
    // Field 1 is the frame number. Two presents may fall in one frame, so equal numbers are
    // allowed.
    EXPECT_LE(pres["events"][0][1].get<uint32_t>(), pres["events"][1][1].get<uint32_t>());
    EXPECT_EQ(pres["events"][1][2], "vram") << "the 4:3 demo presents from VRAM";
    EXPECT_EQ(pres["events"][1].size(), 9u);
    const json coh = ask("{\"cmd\":\"gl_coh_ring\",\"n\":3}");
    ASSERT_GE(coh["total"].get<uint64_t>(), 3u) << coh.dump();
    ASSERT_EQ(coh["events"].size(), 3u) << coh.dump();
    for (int k = 0; k < 3; ++k) {
        // With a total of 100 and three records asked for, the indexes run 97, 98, 99.
        EXPECT_EQ(coh["events"][k][0], coh["total"].get<uint64_t>() - 3 + uint64_t(k));
        EXPECT_NE(coh["events"][k][2], "?") << coh.dump();
    }
    const json newest = ask("{\"cmd\":\"gl_coh_ring\",\"n\":1}");
    ASSERT_EQ(newest["events"].size(), 1u) << newest.dump();
    EXPECT_EQ(newest["events"][0][0], newest["total"].get<uint64_t>() - 1);
    // A count of 0 still returns one record, here and for the present ring below.
    EXPECT_EQ(ask("{\"cmd\":\"gl_coh_ring\",\"n\":0}")["events"].size(), 1u);
    EXPECT_EQ(ask("{\"cmd\":\"gl_present_ring\",\"n\":0}")["events"].size(), 1u);
    const uint32_t coh_frame = coh["events"][2][1];
    // A million frames past the newest record is far beyond what this run can reach, so the filter
    // must leave nothing.
    const json later = ask("{\"cmd\":\"gl_coh_ring\",\"n\":3,\"frame_min\":" + std::to_string(coh_frame + 1000000) + "}");
    EXPECT_EQ(later["events"], json::array()) << later.dump();
    // Starts at the frame of a record already seen. Finding that record again shows that frame_min
    // includes its own frame, and the largest allowed count leaves room for the records added
    // since.
    const json from_frame = ask("{\"cmd\":\"gl_coh_ring\",\"n\":8192,\"frame_min\":" + std::to_string(coh_frame) + "}");
    ASSERT_FALSE(from_frame["events"].empty()) << from_frame.dump();
    bool listed = false;
    for (const json& e : from_frame["events"]) {
        EXPECT_GE(e[1].get<uint32_t>(), coh_frame);
        listed |= e[0] == coh["events"][2][0];
    }
    EXPECT_TRUE(listed) << "the record at the lowest frame asked for";
    // The default count is 300, so the ring must hold more than that before the size of the reply
    // can show the default.
    EXPECT_TRUE(within_seconds(30, [&] { return ask("{\"cmd\":\"gl_present_ring\",\"n\":1}")["total"] > 301; }));
    const json presents_default = ask("{\"cmd\":\"gl_present_ring\"}");
    EXPECT_EQ(presents_default["events"].size(), 300u);
    // The default of 200 can be checked only if that many records existed; the total from the
    // earlier reply is enough to tell.
    if (coh["total"].get<uint64_t>() >= 200) {
        EXPECT_EQ(ask("{\"cmd\":\"gl_coh_ring\"}")["events"].size(), 200u);
    }
    // At most 8192 records a request, of the 65536 the ring holds.
    EXPECT_TRUE(within_seconds(30, [&] { return ask("{\"cmd\":\"gl_coh_ring\",\"n\":1}")["total"] > 8192; }));
    // More than 8192 records exist by now, so it is the limit on a request and not a shortage that
    // cuts 9000 down.
    EXPECT_EQ(ask("{\"cmd\":\"gl_coh_ring\",\"n\":9000}")["events"].size(), 8192u);
    const json sites = ask("{\"cmd\":\"batch_sites\"}");
    ASSERT_TRUE(sites["tex"].is_array() && sites["flat"].is_array()) << sites.dump();
    // Textured draws break batches at sites of their own.
    EXPECT_FALSE(sites["tex"].empty()) << sites.dump();
    EXPECT_NE(sites["tex"], sites["flat"]) << sites.dump();
    for (const char* list : {"tex", "flat"})
        for (const json& site : sites[list]) {
            // A site is a pair with its count second. The count must be above 0, so a site that
            // never broke a batch may not be listed.
            ASSERT_EQ(site.size(), 2u) << sites.dump();
            EXPECT_GT(site[1].get<uint64_t>(), 0u) << sites.dump();
        }
    EXPECT_EQ(ask("{\"cmd\":\"gpu_timeline\",\"from\":10,\"to\":5}")["error"], "to < from");
    // The GPU timeline lists the OpenGL VRAM presents (sub-kind 2, the display origin packed) among the frame's events.
    EXPECT_TRUE(within_seconds(5, [&] {
        // A reply without an events array counts as not yet there, and the poll asks again.
        const json timeline = ask("{\"cmd\":\"gpu_timeline\"}");
        if (!timeline["events"].is_array()) return false;
        for (const json& e : timeline["events"])
            if (e[3] == "present" && e[4] == 2) return true;
        return false;
    }));
    EXPECT_EQ(ask("{\"cmd\":\"frame_perf\"}")["ok"], false);
    EXPECT_EQ(ask("{\"cmd\":\"present_image_ring_get\",\"path\":\"x.png\"}")["error"],
              "need frame or sequence and path");

    // With geometry correction on, the triangle ring records the demo's flat
    // triangle as its packet gives it; the demo has no GTE vertices to correct it with.
    ASSERT_EQ(ask("{\"cmd\":\"pgxp\",\"geometry\":1}")["ok"], true);
    // The total is read after the correction was switched on. A larger total later means that a
    // triangle was recorded with it on, so the newest record cannot be left over from before.
    const uint64_t start = ask("{\"cmd\":\"pgxp_tri_ring\",\"count\":1}")["total"];
    // The triangle comes round once per pass of the demo's scene: a slow build takes a while.
    ASSERT_TRUE(within_seconds(20, [&] { return ask("{\"cmd\":\"pgxp_tri_ring\",\"count\":1}")["total"] > start; }));
    const json ring = ask("{\"cmd\":\"pgxp_tri_ring\",\"count\":1}");
    ASSERT_EQ(ring["count"], 1) << ring.dump();
    const json& tri = ring["tris"][0];
    EXPECT_EQ(tri["op"], "0x20");
    ASSERT_EQ(tri["v"].size(), 3u);
    // The heights of the demo's triangle in packet order. Word 0 of a flat triangle packet holds
    // the opcode and colour, so its vertices are words 1, 2 and 3, which is why the index below is
    // k + 1.
    const int ys[3] = {30, 110, 110};
    for (int k = 0; k < 3; ++k) {
        const json& v = tri["v"][k];
        EXPECT_EQ(v[0], k + 1) << "word index";
        EXPECT_EQ(v[3], ys[k]);
        // The coordinate is kept in 1/65536 pixel: a whole 30 would be 1966080. A remainder of 0
        // means no fraction, as expected when the position came from the packet's integers.
        EXPECT_EQ(v[4].get<int64_t>() % 65536, 0) << "no precise vertex: the native one";
        EXPECT_EQ(v[6], 0);
        EXPECT_EQ(v[7], 65535);
    }
    // The range covers only negative x, where the demo's triangle has no place, so the filter must
    // return nothing although the ring is filled.
    EXPECT_EQ(ask("{\"cmd\":\"pgxp_tri_ring\",\"x0\":-2048,\"x1\":-1}")["count"], 0);
    const json geom = ask("{\"cmd\":\"geom_correction\"}");
    EXPECT_EQ(geom["geometry_correction"], 1) << geom.dump();
    EXPECT_GT(geom["pgxp"]["tri_native"].get<uint64_t>(), 0u);

    // The backdrop stretch reports the renderer's last frame: no wide surface at 4:3.
    const json stretch = ask("{\"cmd\":\"ws_backdrop_stretch\"}");
    EXPECT_EQ(stretch["dbg"]["wide_cur"], 0) << stretch.dump();
    EXPECT_EQ(stretch["dbg"]["src_lo"].get<std::string>().size(), 8u);
    // Correction goes off again because the process is shared with the tests that follow.
    EXPECT_EQ(ask("{\"cmd\":\"pgxp\",\"geometry\":0}")["ok"], true);
}

TEST_F(PeripheryCommandsRun, ProfilingCountsGrowWhileTheGameRuns)
{
    // The window is held within 1..62 seconds: 0 is reported as 1, and the 100 asked for further
    // down as 62.
    const json a = ask("{\"cmd\":\"phase_profile\",\"window\":0}");
    EXPECT_EQ(a["window_s"], 1) << a.dump();
    const json stamps = ask("{\"cmd\":\"frame_wall_ring\",\"n\":1}");
    EXPECT_EQ(stamps["f"].size(), 6u) << stamps.dump();
    // The sampler thread's pace depends on the machine's load: wait for the samples, not for a time.
    json b;
    // The last reply stays in b, so the window check and the failure text use the sample that
    // ended the wait. Besides 500 new samples in total, at least one must fall inside the window
    // itself.
    EXPECT_TRUE(within_seconds(60, [&] {
        b = ask("{\"cmd\":\"phase_profile\",\"window\":100}");
        return b.value("samples_total", 0ull) > a["samples_total"].get<uint64_t>() + 500 && b.value("samples", 0ull) > 0;
    })) << b.dump();
    EXPECT_EQ(b["window_s"], 62);
    // Frames come at the game's pace: on a loaded machine a second may hold only a few.
    uint64_t total = 0;
    // Waits up to 100 times 100 ms, and leaves early once six or more frames have been added since
    // the first reading.
    for (int i = 0; i < 100; ++i) {
        total = ask("{\"cmd\":\"frame_wall_ring\",\"n\":1}")["total"].get<uint64_t>();
        if (total > stamps["total"].get<uint64_t>() + 5) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(total, stamps["total"].get<uint64_t>() + 5);
    EXPECT_EQ(ask("{\"cmd\":\"perf\"}")["measurement"], "host_api_completion");
    EXPECT_EQ(ask("{\"cmd\":\"phase_hot\",\"set\":\"static\"}")["set"], "static");
    // An unknown set name falls back to native instead of giving an error.
    EXPECT_EQ(ask("{\"cmd\":\"phase_hot\",\"set\":\"x\"}")["set"], "native");
    EXPECT_EQ(ask("{\"cmd\":\"host_span_ring\",\"from\":999999999}")["events"], json::array());
    EXPECT_EQ(ask("{\"cmd\":\"host_profile\",\"top\":1000}")["top"], json::array());
    EXPECT_EQ(ask("{\"cmd\":\"starv_ring\"}")["total"], 0);
    EXPECT_EQ(ask("{\"cmd\":\"gcp_ring\",\"key\":\"\"}").size(), 9u);
    // A keyed summary weighs the samples of a settled frame range by the
    // chosen address, as the samples written out for the same range say.
    const json ring = ask("{\"cmd\":\"gcp_ring\"}");
    ASSERT_GT(ring["newest_frame"].get<uint32_t>(), 2u) << ring.dump();
    // The newest frame may still gain samples, so the range ends one before it and repeated
    // queries see the same data. With the newest at 100 the range is 59 to 99; with it at 30, lo
    // is set to 0, since the unsigned subtraction would wrap.
    const uint32_t hi = ring["newest_frame"].get<uint32_t>() - 1, lo = hi > 40 ? hi - 40 : 0;
    const std::string range = ",\"frame_lo\":" + std::to_string(lo) + ",\"frame_hi\":" + std::to_string(hi);
    // With a path the command writes the samples as CSV into the program's working folder and
    // answers with their row count and total weight, which the keyed queries below must match.
    const json written = ask("{\"cmd\":\"gcp_ring\",\"path\":\"gcp.csv\"" + range + "}");
    ASSERT_GT(written["rows"].get<uint64_t>(), 0u) << written.dump();
    std::vector<std::vector<std::string>> samples;
    {
        std::istringstream csv(TempTree::read(tree->path("gcp.csv").string()));
        std::string line;
        std::getline(csv, line);  // header
        while (std::getline(csv, line)) {
            std::vector<std::string> cells;
            std::istringstream row(line);
            for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
            samples.push_back(cells);
        }
    }
    // Pairs a key with the CSV column that holds its address; column 3 is the sample's weight. A
    // change in the CSV's column order has to be carried over here.
    for (const auto& [key, column] : std::initializer_list<std::pair<const char*, int>>{
             {"ra", 8}, {"block", 6}, {"fn", 7}, {"disp", 10}}) {
        std::map<std::string, uint64_t> weights;
        // The CSV addresses lack the 0x that the replies carry, so it is added to make the map
        // keys match the reply's text.
        for (const auto& cells : samples) weights["0x" + cells[size_t(column)]] += std::stoull(cells[3]);
        uint64_t heaviest = 0;
        for (const auto& [address, w] : weights) heaviest = std::max(heaviest, w);
        const json keyed = ask(std::string("{\"cmd\":\"gcp_ring\",\"key\":\"") + key + "\",\"top\":3" + range + "}");
        EXPECT_EQ(keyed["key"], key);
        // The key changes how samples are grouped, not which are taken, so rows and weight stay
        // the same for all four keys.
        EXPECT_EQ(keyed["rows"], written["rows"]) << key;
        EXPECT_EQ(keyed["weight"], written["weight"]) << key;
        // Fewer than three distinct addresses give a shorter list. At least one row was written,
        // so the list has a first entry to read below.
        ASSERT_EQ(keyed["top"].size(), std::min<size_t>(3, weights.size())) << key;
        EXPECT_EQ(keyed["top"][0]["weight"], heaviest) << key;
        // Looking up an address missing from the CSV yields weight 0, so an entry with a real
        // weight but a made-up address fails here.
        for (const json& entry : keyed["top"])
            EXPECT_EQ(entry["weight"], weights[entry["addr"].get<std::string>()]) << key << " " << entry.dump();
    }
    EXPECT_EQ(ask("{\"cmd\":\"gcp_ring\",\"key\":\"ra\",\"top\":0}")["top"], json::array());
    EXPECT_EQ(ask("{\"cmd\":\"gcp_ring\",\"path\":\"../gcp.csv\"}")["ok"], false);
    // The refusal alone is not enough: this also checks that no file was written beside the
    // project folder.
    EXPECT_FALSE(std::filesystem::exists(tree->root().parent_path() / "gcp.csv"));
    EXPECT_TRUE(ask("{\"cmd\":\"host_launch_timings\"}")["entries"].is_array());
}

// Frames shown through the OpenGL window are measured from input to swap, and
// every swap counts in the presentation cadence.
TEST_F(PeripheryCommandsRun, LatencyAndCadenceFollowTheOpenGLSwaps)
{
    json latency;
    // Percentiles need a number of measured frames, so the summary is polled until more than ten
    // have gone from input to swap.
    EXPECT_TRUE(within_seconds(30, [&] {
        latency = ask("{\"cmd\":\"latency\",\"window\":120}");
        return latency["summary"]["input_to_swap"].value("n", 0) > 10;
    })) << latency.dump();
    // A reference into latency, which must therefore not be assigned again while summary is in
    // use; the raw request below has a variable of its own.
    const json& summary = latency["summary"];
    EXPECT_EQ(summary["backend"], "opengl") << summary.dump();
    EXPECT_GT(summary["input_to_swap"]["mean_us"].get<double>(), 0.0);
    EXPECT_GT(summary["swap_block"]["n"].get<int>(), 10);
    EXPECT_GE(summary["input_to_swap"]["p95_us"].get<double>(), summary["input_to_swap"]["p50_us"].get<double>());
    const json raw = ask("{\"cmd\":\"latency\",\"raw\":1,\"count\":4}");
    ASSERT_EQ(raw["frames"].size(), 4u) << raw.dump();
    EXPECT_EQ(raw["frames"][0]["input"], 0.0);
    json perf;
    // The rate is judged after more than ten swaps, so that fps and valid rest on several
    // intervals.
    EXPECT_TRUE(within_seconds(30, [&] {
        perf = ask("{\"cmd\":\"perf\"}");
        return perf.value("swaps", 0) > 10;
    })) << perf.dump();
    EXPECT_EQ(perf["valid"], true);
    EXPECT_GT(perf["fps"].get<double>(), 0.0);
}

// The game description names no mods, packs or netplay, so this checks the idle answers: empty
// lists and states that read off, along with the errors for bad requests.
TEST_F(PeripheryCommandsRun, ModCommandsAnswerFromTheModRuntime)
{
    const json counters = ask("{\"cmd\":\"mod_counters\"}");
    EXPECT_GT(counters["frame"].get<uint64_t>(), 0u) << counters.dump();
    EXPECT_TRUE(counters["counters"].is_array());
    // A missing name and an unknown one give different errors, so a caller can tell a malformed
    // request from a mod that is not there.
    EXPECT_EQ(ask("{\"cmd\":\"mod_cmd\"}")["error"], "name required");
    EXPECT_EQ(ask("{\"cmd\":\"mod_cmd\",\"name\":\"no.such\"}")["error"], "unknown mod command");
    // A count of 0 is an error here, unlike in mem_words and the GL rings, which raise it to 1.
    EXPECT_EQ(ask("{\"cmd\":\"resident_events\",\"count\":0}")["error"], "count must be positive");
    EXPECT_EQ(ask("{\"cmd\":\"resident_events\"}")["entries"], json::array());
    EXPECT_EQ(ask("{\"cmd\":\"resident_status\"}")["packs"], json::array());
    const json net = ask("{\"cmd\":\"netplay_status\"}");
    EXPECT_EQ(net["architecture"], "off");
    EXPECT_EQ(net["stall"], "off");
    EXPECT_EQ(net["players"], 0);
}

