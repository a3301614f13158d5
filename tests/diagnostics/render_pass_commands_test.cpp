// The render-pass, stereo, frame-trace and XR debug commands over a real socket.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_present_hooks.h"
#include "diagnostics/debug_server.h"
#include "platform/platform.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/render/opengl/gl_passes.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "tests/config/temp_tree.h"
#include "runtime/render/passes/frame_trace.h"
#include "runtime/render/passes/stereo_pairs.h"
#include "runtime/hw/clock.h"
#include "tests/support/debug_client.h"
#include "tests/support/polled_debug_server.h"

namespace {

// Sends debug commands as JSON text through the fixture's ask and checks the replies, either as
// exact strings or parsed, after setting up traces, passes and stereo pairs by direct calls into
// the runtime. The frame trace, the pass session, the dropped-write counts, the installed OpenGL
// side and the present hooks belong to the process, so a test that changes them usually puts them
// back before it ends. Tests that need values read once, a real renderer or costs that cannot be
// cleared run their body in a child process and report through its exit code.
class RenderPassCommands : public PolledDebugServer {};

TEST_F(RenderPassCommands, FrameTraceExportsEitherForm)
{
    // Recording has to be on before a record is opened. The reset then drops what earlier tests
    // traced, so the single open, add and commit below give a count of exactly 1.
    psx_frame_trace_set_enabled(1);
    psx_frame_trace_reset();
    psx_frame_trace_open();
    // Slot 0 comes out as guest_sim in the chrome form, and the 1000 added here is the dur checked
    // at the end.
    psx_frame_trace_add(0, 1000);
    psx_frame_trace_commit();
    // With no format and no max the reply falls back to json and 240, which the prefix check below
    // pins.
    const std::string json = ask("{\"cmd\":\"frame_trace\",\"id\":4}");
    // The whole trace goes out, to its last brace.
    const nlohmann::json whole = nlohmann::json::parse(json, nullptr, false);
    // Parsing with exceptions off turns bad text into a discarded value. The ASSERT leaves the
    // test before such a value is indexed.
    ASSERT_FALSE(whole.is_discarded()) << json;
    EXPECT_EQ(whole["trace"]["records"].size(), 1u) << json;
    // rfind with position 0 can only match at the start, so this is a starts-with test. It also
    // fixes the order of the fields, which a parsed comparison would not notice.
    EXPECT_EQ(json.rfind("{\"id\":4,\"ok\":true,\"enabled\":1,\"capacity\":2048,\"count\":1,\"dropped\":0,\"missing\":0,"
                         "\"format\":\"json\",\"max\":240,\"trace\":{\"enabled\":1,",
                         0),
              0u)
        << json;
    // A max of 0 does not mean an empty export: the one committed record is still expected among
    // the events.
    const std::string chrome = ask("{\"cmd\":\"frame_trace\",\"id\":5,\"format\":\"chrome\",\"max\":0}");
    EXPECT_NE(chrome.find("\"format\":\"chrome\",\"max\":0,\"trace\":{\"traceEvents\":[{\"name\":\"guest_sim\""),
              std::string::npos)
        << chrome;
    const nlohmann::json events = nlohmann::json::parse(chrome, nullptr, false);
    ASSERT_FALSE(events.is_discarded()) << chrome;
    EXPECT_EQ(events["trace"]["traceEvents"][0]["dur"], 1000) << chrome;
}

TEST_F(RenderPassCommands, StereoDumpRefusesWhatIsNotAFolder)
{
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":1}"), "{\"id\":1,\"ok\":false,\"error\":\"missing path\"}\n");
    // 101 and 0 are the nearest counts on either side of the accepted range 1 to 100. Both use a
    // valid folder, so only the count can be the cause of the refusal.
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":2,\"path\":\".\",\"count\":101}"),
              "{\"id\":2,\"ok\":false,\"error\":\"count must be 1..100\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":2,\"path\":\".\",\"count\":0}"),
              "{\"id\":2,\"ok\":false,\"error\":\"count must be 1..100\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":3,\"path\":\"nonexistent/folder\"}"),
              "{\"id\":3,\"ok\":false,\"error\":\"path is not a folder\"}\n");
    // The working directory itself counts as inside, so "." is accepted, and the reply repeats the
    // count asked for.
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":4,\"path\":\".\",\"count\":3}"),
              "{\"id\":4,\"ok\":true,\"count\":3}\n");
    // Like every command that writes files, only folders inside the working directory.
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":5,\"path\":\"/tmp\"}"),
              "{\"id\":5,\"ok\":false,\"error\":\"path must be relative and inside the working directory\"}\n");
    // Climbing out with ".." gets the same answer as an absolute path, and here it comes from the
    // pass dump, so both dump commands keep the same rule.
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":6,\"path\":\"../x\"}"),
              "{\"id\":6,\"ok\":false,\"error\":\"path must be relative and inside the working directory\"}\n");
}

TEST_F(RenderPassCommands, PassDumpArmsAFolderAndCancels)
{
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":1,\"count\":2}"),
              "{\"id\":1,\"ok\":false,\"error\":\"missing path\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":2,\"path\":\"nonexistent/folder\"}"),
              "{\"id\":2,\"ok\":false,\"error\":\"path is not a folder\"}\n");
    // This arms a dump of two passes, so the request with count 0 that follows has something to
    // cancel and no dump stays armed for later tests.
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":3,\"path\":\".\",\"count\":2}"),
              "{\"id\":3,\"ok\":true,\"count\":2}\n");
    // A count of 0 cancels, whatever the folder.
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":4,\"path\":\"nonexistent/folder\",\"count\":0}"),
              "{\"id\":4,\"ok\":true,\"count\":0}\n");
}

TEST_F(RenderPassCommands, RefusalSwitchAndXrControl)
{
    // No renderer in this process: the status says the renderer is missing.
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_refuse\",\"id\":6,\"on\":1}"), "{\"id\":6,\"ok\":true,\"on\":1,\"status\":1}\n");
    // The failed attempt also leaves its mark: from here on the reported stage is not_compiled,
    // which the stats below check and the last test of the file allows for.
    EXPECT_EQ(ask("{\"cmd\":\"openxr_control\",\"id\":7,\"enable\":1}"),
              "{\"id\":7,\"ok\":false,\"error\":\"OpenXR enable refused (not compiled or rendering)\"}\n");
    const std::string stats = ask("{\"cmd\":\"openxr_control\",\"id\":8,\"enable\":0}");
    EXPECT_EQ(stats.rfind("{\"id\":8,\"ok\":true,\"compiled\":0,\"enabled\":0,", 0), 0u) << stats;
    EXPECT_NE(stats.find("\"stage\":\"not_compiled\""), std::string::npos) << stats;
    // Taken before the counts are written by hand, so this reply must show six zeros. The
    // admission, last_failure and image checks further down read this same reply.
    const std::string pass_stats = ask("{\"cmd\":\"render_pass_stats\",\"id\":9}");
    EXPECT_NE(pass_stats.find("\"dropped\":{\"spu\":0,\"cd\":0,\"timer\":0,\"dma\":0,\"gpu\":0,\"other\":0}"),
              std::string::npos)
        << pass_stats;
    // Each device's dropped-write count under its own name.
    for (int reason = 0; reason < 6; ++reason) g_render_pass_dropped_writes[reason] = uint64_t(reason + 1);
    // Each count is its index plus one, so spu at index 0 reads 1 and other at index 5 reads 6.
    // Two swapped names would therefore show up.
    const std::string counted = ask("{\"cmd\":\"render_pass_stats\",\"id\":9}");
    // The counts are global to the process. They are cleared before the check so that later
    // replies start from zero again.
    for (uint64_t& count : g_render_pass_dropped_writes) count = 0;
    EXPECT_NE(counted.find("\"dropped\":{\"spu\":1,\"cd\":2,\"timer\":3,\"dma\":4,\"gpu\":5,\"other\":6}"),
              std::string::npos)
        << counted;
    EXPECT_NE(pass_stats.find(",\"admission\":{\"plans\":0,"), std::string::npos) << pass_stats;
    EXPECT_NE(pass_stats.find(",\"last_failure\":null,"), std::string::npos) << pass_stats;
    // No renderer keeps pass pictures.
    EXPECT_NE(pass_stats.find(",\"image_textures\":0,\"image_bytes\":0,"), std::string::npos) << pass_stats;
}

// Draws nothing and returns 1, the value for success, so a pass that returns 0 with this callback
// was refused for some other reason than its drawing.
int no_pass(CPUState*, void*, uint32_t) { return 1; }

// A refused attempt is described under last_failure until the session is reset.
TEST_F(RenderPassCommands, StatsDescribeTheLastRefusedAttempt)
{
    CPUState cpu{};
    // The members are struct size, alpha, x, y, width and height. The width of 0 is what makes the
    // arguments invalid; alpha 0x8000 is one half in 16.16 fixed point.
    PsxRenderRect rect{sizeof(PsxRenderRect), 0x8000, 1, 2, 0, 4};
    EXPECT_EQ(psx_mod_render_pass(&cpu, &rect, no_pass, nullptr), 0);
    // The stats must be asked for before the session reset on the next line, because the reset
    // clears last_failure, as the final check of this test confirms.
    const nlohmann::json stats = nlohmann::json::parse(ask("{\"cmd\":\"render_pass_stats\",\"id\":3}"), nullptr, false);
    render_pass_reset_session();
    const nlohmann::json& f = stats["last_failure"];
    ASSERT_TRUE(f.is_object()) << stats.dump();
    EXPECT_EQ(f["reason"], "arguments");
    EXPECT_EQ(f["alpha_q16"], 0x8000);
    EXPECT_EQ(f["struct_size"], sizeof(PsxRenderRect));
    EXPECT_EQ(f["rect"], nlohmann::json::parse("{\"x\":1,\"y\":2,\"w\":0,\"h\":4}"));
    // The attempt failed on its arguments, before the OpenGL side was asked to begin, so the
    // renderer's own reason and resource are empty strings.
    EXPECT_EQ(f["gl"]["reason"], "");
    EXPECT_EQ(f["gl"]["resource"], "");
    EXPECT_GE(f["attempt"].get<uint64_t>(), 1u);
    // The two numbers agree only while each attempt counted so far was refused for its arguments.
    // A pass added earlier in the session that ends another way would break this.
    EXPECT_EQ(stats["argument_refused"].get<uint64_t>(), f["attempt"].get<uint64_t>());
    EXPECT_TRUE(stats.contains("last_abort_detail"));
    EXPECT_NE(ask("{\"cmd\":\"render_pass_stats\"}").find(",\"last_failure\":null,"), std::string::npos);
}

// The OpenGL side as a renderer that is ready but refuses to begin, saying
// why in every member of its begin diagnostics.
RenderPassGlSide refusing_gl()
{
    RenderPassGlSide s{};
    // A 0 here means nothing is unavailable, so the attempt gets as far as begin, and the 0 from
    // begin is then the refusal under test.
    s.unavailable = [](int32_t) { return 0; };
    s.begin = [](int32_t, const PsxRenderRect*, int32_t, uint32_t, int32_t) { return 0; };
    s.end = [](int32_t, uint32_t, int32_t) { return 1; };
    s.leaks = [] { return 0u; };
    s.verify_vram = [] { return 1; };
    // After the two names come the status 7, the framebuffer status and the two OpenGL errors,
    // then 1 to 17 in order, so a field reported from the wrong member shows a wrong number. JSON
    // has no hexadecimal, so 0x8CD6, 0x500 and 0x502 are expected as 36054, 1280 and 1282.
    s.begin_diag = [](RenderPassBeginDiag* out) {
        *out = RenderPassBeginDiag{"surface", "hires_fbo", 7,  0x8CD6, 0x500, 0x502, 1,  2,  3,  4,  5,
                                   6,         7,           8,  9,      10,    11,    12, 13, {14, 15, 16, 17}};
    };
    s.note_cost = [](uint64_t) {};
    s.service_presents = [] {};
    s.scene_prims = [](uint64_t* all, uint64_t* textured) { *all = *textured = 0; };
    s.uploaded_texels = [] { return uint64_t(0); };
    s.interpolation_blend = [](int32_t) {};
    return s;
}

// A begin the renderer refused is described with the renderer's own account of it.
TEST_F(RenderPassCommands, StatsDescribeARefusedBeginWithTheRenderersDiagnostics)
{
    const RenderPassGlSide gl = refusing_gl();
    render_pass_gl_side_install(&gl);
    // Starting from a fresh session is what lets the test expect begin_refused to be exactly 1.
    render_pass_reset_session();
    CPUState cpu{};
    // Unlike the rectangle of the argument test, this one has a width of 3, so it passes the
    // argument check and reaches begin.
    PsxRenderRect rect{sizeof(PsxRenderRect), 0x8000, 1, 2, 3, 4};
    EXPECT_EQ(psx_mod_render_pass(&cpu, &rect, no_pass, nullptr), 0);
    const std::string reply = ask("{\"cmd\":\"render_pass_stats\",\"id\":3}");
    render_pass_gl_side_install(nullptr);
    render_pass_reset_session();
    const nlohmann::json stats = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_FALSE(stats.is_discarded()) << reply;
    EXPECT_EQ(stats["begin_refused"], 1) << reply;
    const nlohmann::json& f = stats["last_failure"];
    // The top-level reason and status are those the renderer gave, the same surface and 7 that
    // appear again inside gl.
    EXPECT_EQ(f["reason"], "surface") << reply;
    EXPECT_EQ(f["status"], 7);
    EXPECT_EQ(f["rect"], nlohmann::json::parse("{\"x\":1,\"y\":2,\"w\":3,\"h\":4}"));
    EXPECT_EQ(f["gl"], nlohmann::json::parse(
                           "{\"reason\":\"surface\",\"resource\":\"hires_fbo\",\"status\":7,\"active\":1,\"open_gen\":2,"
                           "\"generation\":3,\"valid\":4,\"promoted\":5,\"hr_scale\":6,\"out_scale\":7,\"source_path\":8,"
                           "\"wide\":9,\"requested_w\":10,\"requested_h\":11,\"capture_w\":12,\"capture_h\":13,"
                           "\"generation_rect\":{\"x\":14,\"y\":15,\"w\":16,\"h\":17},\"fbo_status\":36054,"
                           "\"gl_error_before\":1280,\"gl_error\":1282}"))
        << reply;
}

// Each eye of a pair is reported with the guest cycle and the machine hash it
// was drawn from: both eyes of a pair that ran, the left alone when it failed.
// Verification is read once per process, so this runs in a fresh one.
TEST_F(RenderPassCommands, StereoStatsNameEachEyesCycleAndHash)
{
    // In this style the child starts the test program anew and runs this test up to the
    // EXPECT_EXIT, fixture included. A plain fork would inherit a verification setting the parent
    // had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        // Must be set before the first pass, since the value is read once and then kept.
        setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
        power_memory_on();
        RenderPassGlSide gl = refusing_gl();
        // Everything else stays as in the refusing side, but begin now accepts, so the eyes are
        // really run.
        gl.begin = [](int32_t, const PsxRenderRect*, int32_t, uint32_t, int32_t) { return 1; };
        render_pass_gl_side_install(&gl);
        render_pass_reset_session();
        psx_mod_stereo_set_budget_ms(999);  // no pair is shed
        CPUState cpu{};
        PsxRenderRect rect{16, 1, 0, 0, 320, 240};
        // Neither callback moves the guest cycle or touches memory, so both eyes must report 5000
        // and the same hash.
        psx_cycle_count = 5000;
        psx_mod_render_stereo(&cpu, &rect, [](CPUState*, void*, uint32_t) { return 1; }, nullptr);
        const nlohmann::json both = nlohmann::json::parse(ask("{\"cmd\":\"stereo_stats\"}"), nullptr, false);
        psx_cycle_count = 7000;
        // The callback fails on the left eye and the right one is not run. The expected cycles are
        // therefore [7000,0], and the right hash is back to zeros instead of keeping the one from
        // the earlier pair.
        psx_mod_render_stereo(&cpu, &rect, [](CPUState*, void*, uint32_t) { return 0; }, nullptr);
        const nlohmann::json left = nlohmann::json::parse(ask("{\"cmd\":\"stereo_stats\"}"), nullptr, false);
        std::fprintf(stderr, "%s\n%s\n", both.dump().c_str(), left.dump().c_str());
        const std::string none = "0000000000000000";
        const bool good = both["eye_cycles"] == nlohmann::json::parse("[5000,5000]") &&
                          both["eye_hashes"][0] != none && both["eye_hashes"][1] == both["eye_hashes"][0] &&
                          left["eye_cycles"] == nlohmann::json::parse("[7000,0]") && left["eye_hashes"][0] != none &&
                          left["eye_hashes"][1] == none;
        // _Exit ends the child at once without destructors, and the code carries the verdict. The
        // replies were printed to stderr first, as the parent sees nothing else of them.
        std::_Exit(good ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// The renderer's account of its passes: their measured cost once three are in.
// The cost stays with the renderer, so this runs in a fresh process.
TEST_F(RenderPassCommands, StatsCarryTheRenderersPassCost)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        // A second's worth of ticks divided by 1000 is one millisecond: at 1,000,000,000 ticks per
        // second each note is 1,000,000 ticks, reported as 1000 microseconds. Three equal samples
        // are given because the cost appears only after three.
        for (int i = 0; i < 3; ++i) gl_renderer_pass_note_cost(platform::performance_frequency() / 1000);  // 1 ms
        const nlohmann::json stats = nlohmann::json::parse(ask("{\"cmd\":\"render_pass_stats\"}"), nullptr, false);
        std::fprintf(stderr, "%s\n", stats.dump().c_str());
        std::_Exit(stats["cost_us"] == 1000 && stats["promotions"] == 0 ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// The pairs the OpenGL renderer dumped are listed with each eye's view offset,
// and the newer one is shown as published; on an off-screen context of a
// fresh process.
TEST_F(RenderPassCommands, StereoStatsListTheDumpedPairs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempTree tree;
    const std::string dir = tree.root().string();
    // The child runs the test from its start, so it makes its own temporary tree and dir names
    // that one, not the parent's.
    const auto child = [&dir] {
        power_memory_on();
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gr_set_scale(1);
        gpu_init();
        // The exit codes tell the failures apart: 2 for no context, 3 for a dump that would not
        // arm, 1 for wrong stats.
        if (gl_renderer_init_context(nullptr) != 1) std::_Exit(2);
        render_pass_gl_side_install(nullptr);
        render_pass_reset_session();
        psx_mod_stereo_set_budget_ms(999);  // no pair is shed
        // Armed for two pairs before either is drawn, so both calls below are captured.
        if (gl_renderer_stereo_dump_arm(dir.c_str(), 2) != 2) std::_Exit(3);
        CPUState cpu{};
        PsxRenderRect rect{16, 1, 0, 0, 64, 32};
        // Each eye looks from its own place.
        const auto eye = [](CPUState*, void*, uint32_t e) {
            // Eye 0 gives (1,2,3) and eye 1 gives (11,12,13), so a swapped eye or axis is visible
            // in view_offset. The result is also the callback's own, so a refused offset fails the
            // eye.
            return psx_mod_render_view_offset(int32_t(e * 10 + 1), int32_t(e * 10 + 2), int32_t(e * 10 + 3));
        };
        psx_cycle_count = 5000;
        const int first = psx_mod_render_stereo(&cpu, &rect, eye, nullptr);
        // A different cycle for the second pair shows that each capture keeps its own, and lets
        // the published pair be recognised as the second.
        psx_cycle_count = 6000;
        const int second = psx_mod_render_stereo(&cpu, &rect, eye, nullptr);
        const nlohmann::json stats = nlohmann::json::parse(ask("{\"cmd\":\"stereo_stats\"}"), nullptr, false);
        std::fprintf(stderr, "%d %d %s\n", first, second, stats.dump().c_str());
        const nlohmann::json want = nlohmann::json::parse(
            "[{\"pair_id\":1,\"guest_cycle\":5000,\"width\":64,\"height\":32,\"left_eye\":0,\"right_eye\":1,"
            "\"view_offset\":[[1,2,3],[11,12,13]]},{\"pair_id\":2,\"guest_cycle\":6000,\"width\":64,\"height\":32,"
            "\"left_eye\":0,\"right_eye\":1,\"view_offset\":[[1,2,3],[11,12,13]]}]");
        // The stats have been read by now; the renderer is shut down before the folder it dumped
        // into is removed.
        gl_renderer_shutdown();
        std::filesystem::remove_all(dir);  // the child's own folder: its destructor never runs
        // The pair shown is the newer one.
        const nlohmann::json& shown = stats["published"];
        const bool published = shown["valid"] == 1 && shown["pair_id"] == 2 && shown["guest_cycle"] == 6000 &&
                               shown["width"] == 64 && shown["height"] == 32;
        std::_Exit(stats["captures"] == want && published ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

int s_source_answer = 1;
// Only player 0 has a source, so the p1_source field has to be asked for with index 0.
int source_present(int player) { return player == 0 ? s_source_answer : 0; }

TEST_F(RenderPassCommands, TraceLimitsRefusalAndInputAnswerAsAsked)
{
    psx_frame_trace_set_enabled(1);
    // A negative max is raised to 0 and the reply shows the value used, not the one sent.
    const std::string negative = ask("{\"cmd\":\"frame_trace\",\"max\":-3}");
    EXPECT_NE(negative.find(",\"format\":\"json\",\"max\":0,\"trace\":"), std::string::npos) << negative;
    EXPECT_NE(ask("{\"cmd\":\"frame_trace\",\"max\":1}").find(",\"max\":1,\"trace\":"), std::string::npos);
    // An unknown format name is repeated in the reply, but the trace itself takes the json form.
    EXPECT_NE(ask("{\"cmd\":\"frame_trace\",\"format\":\"other\"}").find("\"format\":\"other\",\"max\":240,\"trace\":{\"enabled\""),
              std::string::npos);
    // One picture unless asked, up to 100.
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":3,\"path\":\".\"}"), "{\"id\":3,\"ok\":true,\"count\":1}\n");
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":3,\"path\":\".\",\"count\":100}"), "{\"id\":3,\"ok\":true,\"count\":100}\n");
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":3,\"path\":\".\"}"), "{\"id\":3,\"ok\":true,\"count\":1}\n");
    // Cancels the dump armed just above, so it does not stay armed after this test.
    ask("{\"cmd\":\"render_pass_dump\",\"path\":\".\",\"count\":0}");
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_refuse\",\"id\":2,\"on\":0}"), "{\"id\":2,\"ok\":true,\"on\":0,\"status\":1}\n");
    // Leaving out "on" means 1, so this request turns refusal on, and the one after it turns it
    // off again for later tests.
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_refuse\",\"id\":2}"), "{\"id\":2,\"ok\":true,\"on\":1,\"status\":1}\n");
    ask("{\"cmd\":\"render_pass_refuse\",\"on\":0}");

    // The hooks are shared by the process, so the whole set is saved here and put back before the
    // first check on input.
    const DebugPresentHooks saved = g_debug_present_hooks;
    g_debug_present_hooks.controller_source_present = nullptr;
    // With no hook installed the command reports no source instead of calling through the null
    // pointer.
    EXPECT_EQ(nlohmann::json::parse(ask("{\"cmd\":\"openxr_input\"}"), nullptr, false)["p1_source"], 0);
    g_debug_present_hooks.controller_source_present = source_present;
    s_source_answer = 5;  // any source present is 1
    EXPECT_EQ(nlohmann::json::parse(ask("{\"cmd\":\"openxr_input\"}"), nullptr, false)["p1_source"], 1);
    s_source_answer = 1;
    const nlohmann::json input = nlohmann::json::parse(ask("{\"cmd\":\"openxr_input\",\"id\":4}"), nullptr, false);
    g_debug_present_hooks = saved;
    EXPECT_EQ(input["p1_source"], 1) << input.dump();
    // Two of everything, one per hand; two numbers per stick.
    for (const char* key : {"active", "stick", "trigger", "squeeze", "trigger_active", "squeeze_active", "buttons",
                            "buttons_active"})
        EXPECT_EQ(input[key].size(), 2u) << key;
    EXPECT_EQ(input["stick"][0].size(), 2u);
    EXPECT_EQ(input["stick"][1].size(), 2u);
    const nlohmann::json stereo = nlohmann::json::parse(ask("{\"cmd\":\"stereo_stats\",\"id\":5}"), nullptr, false);
    // No pair has been drawn in this process, since the stereo tests above draw theirs in child
    // processes. Captures are therefore an empty list and both hashes are zeros; a pair drawn in
    // this process would break these checks.
    EXPECT_EQ(stereo["captures"], nlohmann::json::array()) << stereo.dump();
    EXPECT_EQ(stereo["eye_hashes"], nlohmann::json::parse("[\"0000000000000000\",\"0000000000000000\"]"));
    EXPECT_EQ(stereo["last_failure"], "");
    const nlohmann::json views = nlohmann::json::parse(ask("{\"cmd\":\"openxr_views\"}"), nullptr, false);
    // The size is asserted before the eyes are indexed, because reading past the end of a const
    // JSON array is undefined.
    ASSERT_EQ(views["eyes"].size(), 2u) << views.dump();
    EXPECT_EQ(views["eyes"][1]["eye"], 1);
    EXPECT_EQ(views["eyes"][0]["rotation_q12"].size(), 9u);
    EXPECT_EQ(views["eyes"][0]["translation"].size(), 3u);
    for (const nlohmann::json& eye : views["eyes"]) {
        EXPECT_EQ(eye["orientation_xyzw"].size(), 4u);
        EXPECT_EQ(eye["position_m"].size(), 3u);
        EXPECT_EQ(eye["fov_lrud"].size(), 4u);
        EXPECT_EQ(eye["projection_q16"].size(), 4u);
    }
    const nlohmann::json hands = nlohmann::json::parse(ask("{\"cmd\":\"openxr_hands\"}"), nullptr, false);
    EXPECT_EQ(hands["origin_position_m"].size(), 3u) << hands.dump();
    EXPECT_EQ(hands["age_ms"], 0xFFFFFFFFu);  // no pose was ever taken
    EXPECT_EQ(hands["origin_orientation_xyzw"].size(), 4u);
    // Poses are nested by hand and then by pose, two of each, which makes four entries with a
    // position and an orientation.
    ASSERT_EQ(hands["pose"].size(), 2u);
    for (const nlohmann::json& hand : hands["pose"]) {
        ASSERT_EQ(hand.size(), 2u);
        for (const nlohmann::json& pose : hand) {
            EXPECT_EQ(pose["position_m"].size(), 3u);
            EXPECT_EQ(pose["orientation_xyzw"].size(), 4u);
        }
    }
    // Recentering without "enable" is accepted even though nothing is running, and the reply is
    // the usual stats. The stage depends on whether an earlier test in the same process tried to
    // enable, so only its type is checked.
    const nlohmann::json stats = nlohmann::json::parse(ask("{\"cmd\":\"openxr_control\",\"recenter\":1}"), nullptr, false);
    EXPECT_EQ(stats["ok"], true) << stats.dump();
    EXPECT_TRUE(stats["stage"].is_string()) << stats.dump();  // "off", or "not_compiled" once enabling was tried
}

}  // namespace
