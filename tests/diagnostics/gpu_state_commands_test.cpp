// The GPU state commands over a GPU driven through its ports: the display and
// drawing report, the opcode counts, the upload and read-back histories and
// the shaded-quad capture.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_device_commands.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/gpu/gpu_diagnostics.h"
#include "runtime/gpu/widescreen.h"
#include "tests/gpu/gpu_test_util.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// The digits argument is a minimum width for zero padding, so hex(0x30, 2) gives "0x30" and the
// default gives eight digits. A full 32-bit value needs eleven bytes with its prefix and
// terminator, which the buffer holds.
std::string hex(uint32_t v, int digits = 8)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%0*X", digits, v);
    return s;
}

// GpuStateCommands already derives from GpuTest, so it borrows the polled server through this type
// instead of inheriting from it. The static wrappers and the using declaration give it public
// access to the suite set-up, the tear-down and the raw request call.
struct Server : PolledDebugServer {
    static void start() { SetUpTestSuite(); }
    static void stop() { TearDownTestSuite(); }
    using PolledDebugServer::ask;
};

// The server lives for the whole suite, while GpuTest supplies the port helpers that each test
// drives the GPU with. Tests therefore write to the ports first and then ask the server what it
// reports.
class GpuStateCommands : public GpuTest {
protected:
    static void SetUpTestSuite() { Server::start(); }
    static void TearDownTestSuite() { Server::stop(); }
    // Parsing with exceptions off turns a malformed reply into a discarded value, which is not an
    // object. That is why a test asserts is_object before it indexes a const reply, where a
    // missing key would be undefined.
    static json ask(const std::string& line) { return json::parse(Server::ask(line), nullptr, false); }
};

// Two kinds of expectation are mixed here: values read back through the GPU's own getters show
// that the command passes them on, and literals taken from the port writes show that the fields
// are decoded and ordered properly.
TEST_F(GpuStateCommands, StateReportsTheDisplayTheDrawingAreaAndTheCommandCounts)
{
    gp1(0x08000001);                           // 320 wide, 15-bit
    gp1(0x05000000 | (16u << 10) | 64u);       // display start (64, 16)
    gp1(0x06000000 | (2560u << 12) | 608u);    // horizontal range
    gp1(0x07000000 | (256u << 10) | 16u);      // vertical range
    // The area corners pack y from bit 10 and the offset packs y from bit 11, giving corners (4,
    // 8) and (300, 200) and offset (9, 7).
    gp0({0xE3000000 | (8u << 10) | 4u, 0xE4000000 | (200u << 10) | 300u, 0xE5000000 | (7u << 11) | 9u});
    // Ten words make three commands: a one-word nop, a three-word fill of 16 by 1, and a six-word
    // shaded triangle whose first colour sits in the command word.
    gp0({0x00000000, 0x02000000, xy(0, 0), xy(16, 1), 0x300000FF, xy(0, 0), 0xFF, xy(4, 0), 0xFF, xy(0, 4)});
    // A VRAM copy takes source, destination and size after its command word, and completes the set
    // of one command per kind that the literal counts below expect.
    gp0({0x80000000, xy(0, 0), xy(32, 0), xy(2, 2)});

    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    uint32_t x1, x2, y1, y2;
    int32_t hres1, hres2;
    gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &hres1, &hres2);
    uint64_t nops, fills, draws, envs, copies;
    gpu_get_gp0_stats(&nops, &fills, &draws, &envs, &copies);
    const json s = ask(R"({"cmd":"gpu_state","id":3})");
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["id"], 3);
    EXPECT_EQ(std::vector<int>({s["display_x"], s["display_y"], s["width"], s["height"]}),
              std::vector<int>({64, 16, d.width, d.height}));
    EXPECT_EQ(std::vector<int>({s["screen_offset_y"], s["screen_height"], s["screen_origin_y"]}),
              std::vector<int>({d.screen_offset_y, d.screen_height, d.screen_origin_y}));
    EXPECT_EQ(s["depth"], 15);
    EXPECT_EQ(s["depth24"], 0);
    EXPECT_EQ(s["disabled"], d.disabled);
    // The first check ties the reply to the getter; the next one fixes the order, with the low
    // field of the range write (608) ahead of the high one (2560).
    EXPECT_EQ(s["h_display"], (json{x1, x2}));
    EXPECT_EQ(s["h_display"], (json{608, 2560}));
    EXPECT_EQ(s["v_display"], (json{16, 256}));
    EXPECT_EQ(s["v_display"], (json{y1, y2}));
    EXPECT_EQ(std::vector<int>({s["hres1"], s["hres2"]}), std::vector<int>({hres1, hres2}));
    // The status is read after the reply, so this holds only while nothing changes it between the
    // two reads.
    EXPECT_EQ(s["gpustat"], hex(gpu_read_gpustat()));
    EXPECT_EQ(s["gp0_writes"], gpu_get_gp0_count());
    EXPECT_EQ(std::vector<uint64_t>({s["gp0_nop"], s["gp0_fill"], s["gp0_draw"], s["gp0_env"], s["gp0_copy"]}),
              std::vector<uint64_t>({nops, fills, draws, envs, copies}));
    // The environment count is left out because the fixture's set-up also sends a draw area, so it
    // is not just the three settings written above.
    EXPECT_EQ(std::vector<uint64_t>({nops, fills, draws, copies}), std::vector<uint64_t>({1, 1, 1, 1}));
    EXPECT_EQ(s["draw_area"], (json{4, 8, 300, 200}));
    EXPECT_EQ(s["draw_offset"], (json{9, 7}));
    EXPECT_EQ(s["d24_crop"], gpu_depth24_crop_to_picture());
    EXPECT_EQ(s["d24_rgb_limit"], gpu_depth24_rgb_limit(64, uint32_t(d.width)));
    int32_t split, left_age, right_age;
    gpu_vertical_split_debug(&split, &left_age, &right_age);
    EXPECT_EQ(s["vertical_split"], (json{{"active", split}, {"left_age", left_age}, {"right_age", right_age}}));
    GpuWsDebugInfo ws{};
    gpu_ws_get_debug(&ws);
    ASSERT_TRUE(s["ws"].is_object());
    EXPECT_EQ(s["ws"]["configured"], ws.configured);
    EXPECT_EQ(s["ws"]["squash"], (json{ws.xnum, ws.xden}));
    EXPECT_EQ(s["ws"]["backdrop"]["evaluations"], ws.bd_evaluations);

    // Bit 4 selects 24-bit colour while the low bit keeps the same width. It comes last because
    // the checks above expect a depth of 15.
    gp1(0x08000010 | 1);  // 24-bit
    EXPECT_EQ(ask(R"({"cmd":"gpu_state"})")["depth"], 24);
    EXPECT_EQ(ask(R"({"cmd":"gpu_state"})")["depth24"], 1);
}

// Only command bytes may be counted. The triangle's colour words 0xFF have a zero top byte, so
// counting parameters as commands would push 0x00 beyond its two nops.
TEST_F(GpuStateCommands, OpcodesCountEachCommandByte)
{
    gp0({0x00000000, 0x00000000, 0x300000FF, xy(0, 0), 0xFF, xy(4, 0), 0xFF, xy(0, 4)});
    // Opcodes with a zero count are skipped, as the reply must omit them too: the whole object is
    // compared, so an extra key fails. Starting from an object rather than null keeps the type
    // right even with nothing to add.
    json want = json::object();
    for (uint32_t op = 0; op < 256; ++op)
        if (const uint32_t n = gpu_get_opcode_count(op)) want[hex(op, 2)] = n;
    ASSERT_GE(want.size(), 3u);  // the draw area of the set-up, the nops, the triangle
    EXPECT_EQ(ask(R"({"cmd":"gpu_opcodes","id":4})"), (json{{"id", 4}, {"ok", true}, {"opcodes", want}}));
    // These literals do not depend on the getter, so they also catch a miscount that the getter
    // and the command would share.
    EXPECT_EQ(want["0x00"], 2);
    EXPECT_EQ(want["0x30"], 1);
}

TEST_F(GpuStateCommands, UploadAndReadBackHistoriesListEachTransfer)
{
    // Four 16-bit pixels fill two data words, which is the word count expected below. This upload
    // is sent before the test installs its own CPU state.
    gp0({0xA0000000, xy(3, 4), xy(2, 2), 0x11112222, 0x33334444});
    // The second upload and the reads come from guest code with registers, a
    // stack and a frame of their own, each a value no other field holds.
    CPUState cpu{};
    // The step of 0x111 makes each register distinct: register 4 holds 0x80001444 and register 17
    // holds 0x80002221, so a swapped register shows up in the history.
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x80001000u + 0x111u * uint32_t(r);
    // The stack pointer replaces its patterned value, since it has to address the ten words
    // written next, from 0x80100000 up to 0x80100024.
    cpu.gpr[29] = 0x80100000u;
    for (uint32_t k = 0; k < 10; ++k) psx_write_word(0x80100000u + 4 * k, 0xCAFE0000u + k);
    // The member initialisers save the globals before they are changed below, and the destructor
    // also runs when a failed ASSERT returns early. Being declared after cpu, it is destroyed
    // first, so the debug pointer does not outlive the local it points to. The function address is
    // reset to zero rather than saved.
    struct Restore {
        CPUState* cpu = debug_cpu_ptr;
        uint64_t frame = s_frame_count;
        ~Restore()
        {
            debug_cpu_ptr = cpu;
            s_frame_count = frame;
            g_debug_current_func_addr = 0;
        }
    } restore;
    debug_cpu_ptr = &cpu;
    s_frame_count = 4321;
    g_debug_current_func_addr = 0x80045670u;
    // Two pixels need a single data word, so this entry has a meaningful fw0 only.
    gp0({0xA0000000, xy(5, 6), xy(2, 1), 0x55556666});
    const json uploads = ask(R"({"cmd":"a0_history","id":5})");
    ASSERT_EQ(uploads["count"], gpu_get_a0_count());
    ASSERT_EQ(uploads["uploads"].size(), size_t(gpu_get_a0_count()));
    const json& first = uploads["uploads"][0];
    EXPECT_EQ(std::vector<int>({first["i"], first["x"], first["y"], first["w"], first["h"], first["words"]}),
              std::vector<int>({0, 3, 4, 2, 2, 2}));
    EXPECT_EQ(first["fw0"], "0x11112222");
    EXPECT_EQ(first["fw1"], "0x33334444");
    EXPECT_EQ(first["stk"].size(), 10u);
    EXPECT_EQ(uploads["uploads"][1]["i"], 1);
    EXPECT_EQ(uploads["uploads"][1]["x"], 5);
    EXPECT_EQ(uploads["uploads"][1]["fw0"], "0x55556666");
    const json& second = uploads["uploads"][1];
    // The registers are found by their MIPS numbers: ra is 31, s1 and s2 are 17 and 18, a0 and a1
    // are 4 and 5.
    EXPECT_EQ(std::vector<std::string>({second["func"], second["sp"], second["ra"], second["s1"], second["s2"],
                                        second["a0"], second["a1"]}),
              std::vector<std::string>({"0x80045670", "0x80100000", hex(cpu.gpr[31]), hex(cpu.gpr[17]),
                                        hex(cpu.gpr[18]), hex(cpu.gpr[4]), hex(cpu.gpr[5])}));
    // The stack words are listed upward from the stack pointer, lowest address first.
    EXPECT_EQ(second["stk"], (json{"0xCAFE0000", "0xCAFE0001", "0xCAFE0002", "0xCAFE0003", "0xCAFE0004",
                                   "0xCAFE0005", "0xCAFE0006", "0xCAFE0007", "0xCAFE0008", "0xCAFE0009"}));
    EXPECT_EQ(second["frame"], 4321);

    set_px(44, 0, 0x1234);
    set_px(45, 0, 0x5678);
    // Each pass reads two pixels, which is one word, so a single gpuread drains the transfer
    // before the next command. The start moves from 44 to 46, which lets the order of the entries
    // be checked.
    for (int i = 0; i < 3; ++i) {
        gp0({0xC0000000, xy(44 + i, 0), xy(2, 1)});
        gpuread();
    }
    const json reads = ask(R"({"cmd":"c0_history","id":6})");
    ASSERT_EQ(reads["count"], gpu_get_c0_count());
    EXPECT_EQ(reads["total"], gpu_get_c0_total());
    ASSERT_EQ(reads["reads"].size(), size_t(gpu_get_c0_count()));
    const json& r0 = reads["reads"][0];
    EXPECT_EQ(std::vector<int>({r0["i"], r0["x"], r0["y"], r0["w"], r0["h"], r0["reads"]}),
              std::vector<int>({0, 44, 0, 2, 1, 1}));
    // The left pixel fills the low half of the word: 0x1234 at x 44 and 0x5678 at x 45 give
    // 0x56781234.
    EXPECT_EQ(r0["fw0"], "0x56781234");
    EXPECT_EQ(r0["frame"], 4321);
    EXPECT_EQ(std::vector<std::string>({r0["func"], r0["sp"], r0["s1"]}),
              std::vector<std::string>({"0x80045670", "0x80100000", hex(cpu.gpr[17])}));
    EXPECT_EQ(reads["reads"][2]["x"], 46);
    EXPECT_EQ(reads["reads"][2]["i"], 2);
}

// The listed vertices have the drawing offset added, and the first colour is the command word
// without its opcode byte.
TEST_F(GpuStateCommands, QuadCaptureListsTheShadedQuadsDrawnWhileArmed)
{
    // The raw text is compared, so the key order and the closing newline of the reply are checked
    // as well.
    EXPECT_EQ(Server::ask(R"({"cmd":"capture_quads","id":7})"), "{\"id\":7,\"ok\":true}\n");
    gp0({0xE5000000 | (5u << 11) | 10u});
    gp0({0x380000FF, xy(0, 0), 0x0000FF00, xy(8, 0), 0x00FF0000, xy(0, 8), 0x00FFFFFF, xy(8, 8)});
    // With the offset (10, 5), the corner (1, 2) is listed as (11, 7) and (9, 9) as (19, 14). The
    // uneven corners tell this quad from the first one.
    gp0({0x380000FF, xy(1, 2), 0x0000FF00, xy(8, 0), 0x00FF0000, xy(0, 8), 0x00FFFFFF, xy(9, 9)});
    EXPECT_EQ(ask(R"({"cmd":"get_quads","id":8})"),
              json::parse(R"({"id":8,"ok":true,"count":2,"quads":[
                  {"v":[10,5,18,5,10,13,18,13],"c":["0x0000FF","0x00FF00","0xFF0000","0xFFFFFF"]},
                  {"v":[11,7,18,5,10,13,19,14],"c":["0x0000FF","0x00FF00","0xFF0000","0xFFFFFF"]}]})"));
    // The read disarms the capture: what is drawn after it is not listed.
    gp0({0x380000FF, xy(0, 0), 0x0000FF00, xy(8, 0), 0x00FF0000, xy(0, 8), 0x00FFFFFF, xy(8, 8)});
    // The count stays at two, which also shows that reading the list does not empty it.
    EXPECT_EQ(ask(R"({"cmd":"get_quads"})")["count"], 2);
}

// Every member of the widescreen record lands under its own key: each field
// gets a value of its own (the 64-bit counters above 32 bits), on a record
// whose padding holds a pattern, so a member shown in another's place or read
// past its array shows.
TEST_F(GpuStateCommands, WidescreenObjectShowsEachMemberOfTheLayersRecord)
{
    GpuWsDebugInfo w;
    std::memset(&w, 0xAB, sizeof w);
    int32_t v = 11;
    // One counter runs through all three loops, so values do not repeat between types: the signed
    // members take 11 to 35 and the unsigned ones below take 36 to 54.
    for (int32_t* f : {&w.configured, &w.active, &w.game_mode, &w.present_native_43, &w.x_margin,
                       &w.activation_margin, &w.xnum, &w.xden, &w.mode, &w.nw_extra, &w.view_enabled, &w.view_left,
                       &w.view_right, &w.view_shift, &w.view_pad[0], &w.view_pad[1], &w.auto_ui_configured,
                       &w.auto_ui_in_place, &w.auto_ui_dense, &w.bd_veto, &w.bd_full, &w.bd_short, &w.bd_x[0],
                       &w.bd_x[1], &w.bd_reveal})
        *f = v++;
    w.view_left = -7;  // signed members stay signed
    for (uint32_t* f : {&w.bg2d_generations, &w.last_tag_frame, &w.last_3d_frame, &w.gte_verts,
                        &w.last_world3d_frame, &w.ovh_prims, &w.last_ovh_frame, &w.ot_rank, &w.queue_highwater[0],
                        &w.queue_highwater[1], &w.queue_highwater[2], &w.max_vanilla, &w.max_widened,
                        &w.bd_eval_frame, &w.bd_rects, &w.bd_last_short, &w.bd_canon_pct, &w.bd_left_pct,
                        &w.bd_right_pct})
        *f = uint32_t(v++);
    // The first 64-bit member becomes 0x100000037; cut to 32 bits it would read 55 and fail the
    // comparison.
    uint64_t big = 0x100000000ull;
    for (uint64_t* f : {&w.cur_frame, &w.candidates, &w.transforms, &w.aspect_cone[0], &w.aspect_cone[1],
                        &w.aspect_cone[2], &w.aspect_cone[3], &w.aspect_cone[4], &w.aspect_cone[5],
                        &w.aspect_cone[6], &w.aspect_cone[7], &w.angle_calls, &w.angle_identity_43,
                        &w.bd_evaluations, &w.bd_short_frames})
        *f = big + uint64_t(v++);

    // The record goes straight to the formatter, so neither the server nor the GPU's own state
    // affects the result.
    const json ws = json::parse(debug_cmd::widescreen_json(w), nullptr, false);
    // In these nested lists a pair that starts with a string becomes a key and its value, while a
    // list of numbers such as the squash pair becomes an array. A new member needs its own value
    // above and its key here, because the comparison covers the whole object.
    const json want = {
        {"configured", w.configured}, {"active", w.active}, {"game_mode", w.game_mode},
        {"present_native_43", w.present_native_43}, {"x_margin", w.x_margin},
        {"activation_margin", w.activation_margin}, {"squash", {w.xnum, w.xden}}, {"mode", w.mode},
        {"nw_extra", w.nw_extra}, {"view_anchor", w.view_enabled}, {"view_left", -7}, {"view_right", w.view_right},
        {"view_shift", w.view_shift}, {"view_padding", {w.view_pad[0], w.view_pad[1]}},
        {"bg2d_generations", w.bg2d_generations}, {"cur_frame", w.cur_frame}, {"last_tag_frame", w.last_tag_frame},
        {"last_3d_frame", w.last_3d_frame}, {"gte_verts", w.gte_verts}, {"last_world3d_frame", w.last_world3d_frame},
        {"ovh_prims", w.ovh_prims}, {"last_ovh_frame", w.last_ovh_frame},
        {"auto_ui",
         {{"configured", w.auto_ui_configured}, {"in_place", w.auto_ui_in_place}, {"dense", w.auto_ui_dense},
          {"ot_rank", w.ot_rank}, {"candidates", w.candidates}, {"transforms", w.transforms}}},
        {"aspect_cone",
         {{"calls", w.aspect_cone[0]}, {"identity_43", w.aspect_cone[1]}, {"vanilla_keep", w.aspect_cone[2]},
          {"visible_keep", w.aspect_cone[3]}, {"guard_keep", w.aspect_cone[4]},
          {"hysteresis_keep", w.aspect_cone[5]}, {"outside_reject", w.aspect_cone[6]},
          {"queue_reject", w.aspect_cone[7]},
          {"queue_highwater", {w.queue_highwater[0], w.queue_highwater[1], w.queue_highwater[2]}}}},
        {"terrain_angle",
         {{"calls", w.angle_calls}, {"identity_43", w.angle_identity_43}, {"max_vanilla", w.max_vanilla},
          {"max_widened", w.max_widened}}},
        {"backdrop",
         {{"veto", w.bd_veto}, {"eval_frame", w.bd_eval_frame}, {"rects", w.bd_rects}, {"full", w.bd_full},
          {"short", w.bd_short}, {"x", {w.bd_x[0], w.bd_x[1]}}, {"reveal", w.bd_reveal},
          {"canon_pct", w.bd_canon_pct}, {"left_pct", w.bd_left_pct}, {"right_pct", w.bd_right_pct},
          {"last_short", w.bd_last_short}, {"evaluations", w.bd_evaluations},
          {"short_frames", w.bd_short_frames}}}};
    EXPECT_EQ(ws, want) << ws.dump();
}

}  // namespace
