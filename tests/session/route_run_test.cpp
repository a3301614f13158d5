// Input routes in the real program: a digital route written by the
// independent Python writer drives port 1, its markers report against their
// checkpoints, a capture writes its checkpoint lines, PNG frames and
// completion file, and a delivery the route did not ask for ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/session/background_run.h"
#include "tests/session/program_run.h"
#include "tests/support/debug_client.h"

namespace {

const std::string kGame =
    "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n";

// 200 digital records cycling through five words; markers at 50 (no checkpoint)
// and 100 (a checkpoint of an all-zero RAM, which the run cannot match).
const std::string kRoute =
    R"({"record_size":8,"frames":200,"words":[65535,65535,65519,65519,65279],"entries":[)"
    R"({"tag":2147483920,"kind":"marker","frame":50,"marker":1},)"
    R"({"tag":2147483920,"kind":"marker","frame":100,"marker":2},)"
    R"({"tag":2147483921,"kind":"checkpoint","frame":100,"cycle":5}]})";

const char kPythonCheck[] = R"PY(
import hashlib, struct, sys, zlib, glob, json
words = [65535, 65535, 65519, 65519, 65279]
print(hashlib.sha256(b"".join(struct.pack("<H", words[i % 5]) for i in range(200))).hexdigest())
for name in sorted(glob.glob(sys.argv[1] + "/frame-*.png")):
    data = open(name, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", name
    at, idat, size = 8, b"", None
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + n:at + 12 + n])[0], name
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        if kind == b"IDAT":
            idat += body
        at += 12 + n
    assert len(zlib.decompress(idat)) == size[1] * (1 + 3 * size[0]), name
    print(name.split("/")[-1], size[0], size[1])
for line in open(sys.argv[1] + "/checkpoints.jsonl"):
    json.loads(line)
json.loads(open(sys.argv[1] + "/complete.json").read())
)PY";

struct RouteTree {
    TempTree tree;
    RouteTree()
    {
        tree.mkdir("iso");
        std::filesystem::copy_file(DEMO_DISC_DIR "/DEMO.EXE", tree.path("iso/SLUS_000.01"));
        tree.write("iso/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
        std::string cmd = "genisoimage -quiet -o '" + tree.path("serial.iso").string() +
                          "' -V DEMO -sysid PLAYSTATION '" + tree.path("iso").string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        tree.write("game.toml", kGame);
        tree.mkdir("cards");
        tree.write("route.json", kRoute);
        cmd = "python3 '" ROUTE_WRITER "' container '" + tree.path("route.bin").string() + "' '" +
              tree.path("route.json").string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    ProgramResult run(const std::string& env)
    {
        return run_program(tree, "--headless --no-launcher --game game.toml --disc serial.iso",
                           "PSX_INPUT_ROUTE_FILE=route.bin " + env);
    }
};

TEST(RouteRun, MarkersReportAndTheRunEndsWithTheMismatchStatus)
{
    RouteTree t;
    const ProgramResult r = t.run("PSX_INPUT_ROUTE_EXIT_AFTER_MARKERS=1");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("input_route_preloaded: start_frame=0 frames=200 steps=120 format=PSXRTI3 product=release\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("input_route_extension: identity=absent markers=2 checkpoints=1\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("input_route_marker: frame=50 kind=menu cycle=\\d+ "
                                                    "ram_sha256=[0-9a-f]{64} checkpoint=unrecorded\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("input_route_marker: frame=100 kind=gameplay cycle=\\d+ "
                                                    "ram_sha256=[0-9a-f]{64} checkpoint=mismatch\n")));
    EXPECT_TRUE(std::regex_search(r.out, std::regex("input_route_marker_expected: frame=100 cycle=5 "
                                                    "ram_sha256=[0-9a-f]{64} differing_pages=(0x[0-9A-F]{6},){16}"
                                                    "\\.\\.\\. \\(\\d+\\)\n")))
        << r.out;
    EXPECT_NE(r.out.find("input_route_markers_complete: markers=2 result=mismatch\n"), std::string::npos);
}

TEST(RouteRun, CaptureWritesCheckpointsFramesAndCompletion)
{
    RouteTree t;
    t.tree.mkdir("cap");
    const ProgramResult r = t.run("PSX_INPUT_ROUTE_CAPTURE_DIR=cap PSX_INPUT_ROUTE_CAPTURE_EVERY=50");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("input_route_capture: product=release frames=200\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("input_route_first_non_neutral: record=3 buttons=FFEF connected=1 analog=0\n"),
              std::string::npos);

    // The applied words hash is the SHA-256 of the route's words; the PNGs decode.
    std::string python_out;
    const std::string cmd = "python3 -c '" + std::string(kPythonCheck) + "' '" + t.tree.path("cap").string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) python_out += buf;
    ASSERT_EQ(pclose(p), 0) << python_out;
    const std::string words_sha = python_out.substr(0, 64);
    EXPECT_NE(r.out.find("input_route_complete: frames=200 words_sha256=" + words_sha + "\n"), std::string::npos)
        << r.out << python_out;
    for (const char* frame : {"frame-000000.png", "frame-000050.png", "frame-000100.png", "frame-000150.png",
                              "frame-000200.png"})
        EXPECT_NE(python_out.find(frame), std::string::npos) << python_out;

    const std::string lines = TempTree::read(t.tree.path("cap/checkpoints.jsonl"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);
    EXPECT_NE(lines.find("{\"frame\":200,"), std::string::npos);
    EXPECT_NE(lines.find("\"applied_words_sha256\":\"" + words_sha + "\""), std::string::npos);
    const std::string complete = TempTree::read(t.tree.path("cap/complete.json"));
    EXPECT_EQ(complete.rfind("{\"frame\":200,\"input_frames\":200,\"neutral_tail_ticks\":0,"
                             "\"stop_reason\":\"declared_observation_end_before_next_sample\","
                             "\"applied_words_sha256\":\"" +
                                 words_sha + "\",\"game_outcome\":\"unclassified\"}\n",
                             0),
              0u)
        << complete;
    EXPECT_TRUE(std::filesystem::exists(t.tree.path("cap/input-end.json")));

    // A capture directory serves one run.
    const ProgramResult again = t.run("PSX_INPUT_ROUTE_CAPTURE_DIR=cap");
    EXPECT_EQ(again.status, 2) << again.out << again.err;
    EXPECT_NE(again.err.find("input route rejected: the capture directory already holds a finished capture (route.bin)"),
              std::string::npos)
        << again.err;
}

// The demo plays the whole route with its VBlank edges, GP1 display words and
// GPUSTAT line/field bits taken from the raster comparison clock.
TEST(RouteRun, DemoRunsTheRouteUnderTheRasterClock)
{
    RouteTree t;
    t.tree.mkdir("cap");
    const ProgramResult r = t.run(
        "PSX_INPUT_ROUTE_CAPTURE_DIR=cap PSX_INPUT_ROUTE_FIELD_MODEL=calderine-2.2.2-ntsc-raster "
        "PSX_GPU_STATUS_MODEL=calderine-2.2.2-raster");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("[input-raster-clock] experimental NTSC raster VBlank deadlines; first=551053; native IRQ "
                         "deferral/GPUSTAT/timers retained\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[input-raster-status] experimental source GPUSTAT31/13; native readiness and rendering "
                         "retained\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("input_route_complete: frames=200 "), std::string::npos) << r.out;
}

// The whole reference timing mode: the reference GPU model on the raster clock.
TEST(RouteRun, DemoRunsTheRouteUnderTheReferenceGpuModel)
{
    RouteTree t;
    t.tree.mkdir("cap");
    const ProgramResult r = t.run(
        "PSX_INPUT_ROUTE_CAPTURE_DIR=cap PSX_INPUT_ROUTE_FIELD_MODEL=calderine-2.2.2-ntsc-raster "
        "PSX_GPU_DMA_MODEL=calderine-2.2.2-bounded-quad PSX_E_SURVEY=1 PSX_TAS_SAVE_STATE_AT=60 "
        "PSX_TAS_SAVE_STATE_PATH=ref.pst");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("input_route_complete: frames=200 "), std::string::npos) << r.out;
    // A listed number is a frame return here: saved once, at that return, not again at the host's frame.
    const size_t saved = r.err.find("[tas-stateio] saved return 60 ");
    EXPECT_NE(saved, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[tas-stateio] save", saved + 1), std::string::npos) << r.err;
    // The route ends the run by its halt; the survey of its frame returns is still printed, once.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\[e-survey\] boundaries=(\d+) )"))) << r.err;
    EXPECT_GT(std::stoull(m[1]), 100u) << "one a frame return of the 200-frame route";
    EXPECT_EQ(r.err.find("[e-survey] boundaries=", size_t(m.position(0)) + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[e-survey] source-sio sizes: pads="), std::string::npos) << r.err;
}

// A route's words reach port 1 as the route gives them, over what the frame's
// sampling would give: a route that owns the ports on a digital pad, an older
// digital route on the player's own pad (an analog one here, the d-pad on its
// left stick), a DualShock route with its sticks, each byte in its place.
TEST(RouteRun, RoutesDeliverTheirWordsAndSticksToPortOne)
{
    struct Case {
        const char* format;
        const char* records;  // the older formats' records, struct.pack of frame i
        int version, record_size;
        const char* sticks;
        bool analog;
        int word;
    } const cases[] = {
        {"PSXRTI3", "", 3, 8, "[128,128,128,128]", false, 0xFFEF},
        // Every button held is a word like any other, not "no word".
        {"PSXRTI3", "", 3, 8, "[128,128,128,128]", false, 0x0000},
        {"PSXRTI1", "struct.pack(\"<IH2x\", i, 0xFFEF)", 1, 8, "[128,0,128,128]", true, 0xFFEF},
        // The record's axes 32, 64, 192, 224 as the pad's left x/y and right x/y, on the pad's byte scale.
        {"PSXRTI2", "struct.pack(\"<IH4BBx\", i, 0xFFEF, 32, 64, 192, 224, 0)", 2, 12, "[64,32,223,191]", false,
         0xFFEF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " word " + std::to_string(c.word));
        RouteTree t;
        const int port = debug_free_port();
        t.tree.write("game.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
        std::string cmd;
        if (c.version == 3) {
            t.tree.write("long.json", R"({"record_size":8,"frames":20000,"words":[)" + std::to_string(c.word) +
                                          R"(],"entries":[]})");
            cmd = "python3 '" ROUTE_WRITER "' container '" + t.tree.path("long.bin").string() + "' '" +
                  t.tree.path("long.json").string() + "'";
        } else {
            cmd = "python3 -c 'import struct, sys; n = 20000; open(sys.argv[1], \"wb\").write(b\"" +
                  std::string(c.format) + "\\0\" + struct.pack(\"<IIII\", " + std::to_string(c.version) + ", " +
                  std::to_string(c.record_size) + ", n, 0) + b\"\".join(" + c.records +
                  " for i in range(1, n + 1)))' '" + t.tree.path("long.bin").string() + "'";
        }
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        BackgroundRun run(t.tree, "--headless --no-launcher --game game.toml --disc serial.iso",
                          "PSX_INPUT_ROUTE_FILE=long.bin PSX_EXIT_AFTER_MS=120000");
        ASSERT_TRUE(wait_for_frame(port, run, 30).is_object()) << TempTree::read(t.tree.path("stderr.txt").string());
        const nlohmann::json status = request(port, "{\"cmd\":\"pad_status\"}");
        char word[8];
        std::snprintf(word, sizeof word, "0x%04X", unsigned(c.word));
        EXPECT_EQ(status["slot0"]["buttons"], word) << status.dump();
        EXPECT_EQ(status["slot0"]["sticks"], nlohmann::json::parse(c.sticks)) << status.dump();
        EXPECT_EQ(status["slot0"]["analog"], c.analog) << status.dump();
        EXPECT_EQ(run.stop(), 0);
        EXPECT_NE(TempTree::read(t.tree.path("stdout.txt").string())
                      .find(std::string("input_route_preloaded: start_frame=0 frames=20000 steps=1 format=") + c.format +
                            " product=release\n"),
                  std::string::npos)
            << TempTree::read(t.tree.path("stdout.txt").string());
    }
}

TEST(RouteRun, DeliveryOtherThanTheRouteEndsTheCaptureWithStatus3)
{
    RouteTree t;
    t.tree.mkdir("cap");
    // Held pads overwrite what the route gave port 1.
    const ProgramResult r = t.run("PSX_INPUT_ROUTE_CAPTURE_DIR=cap PSX_HOLD_PADS=FFBF");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("input route observation failed: SIO delivery differs from digital route\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(t.tree.path("cap/complete.json")));
}

TEST(RouteRun, AdmissionRefusals)
{
    RouteTree t;
    const ProgramResult trace = t.run("PSX_INPUT_ROUTE_CAPTURE_DIR=cap PSX_INPUT_ROUTE_TRACE=1");
    EXPECT_EQ(trace.status, 2);
    EXPECT_NE(trace.err.find("input route rejected: PSX_INPUT_ROUTE_TRACE needs the diagnostic product"),
              std::string::npos)
        << trace.err;
    EXPECT_NE(trace.out.find("lumivane: prestart input route rejected\n"), std::string::npos);
    t.tree.write("bad.bin", "PSXRTI9");
    const ProgramResult bad =
        run_program(t.tree, "--headless --no-launcher --game game.toml --disc serial.iso", "PSX_INPUT_ROUTE_FILE=bad.bin");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("input route rejected: short header (bad.bin)"), std::string::npos) << bad.err;
}

// The debug server's own route: an older-format digital route loaded before
// the guest runs plays through the debug pad override under the same audit.
struct DebugRouteTree : RouteTree {
    explicit DebugRouteTree(int frames = 60)
    {
        // 60 frames of the container's words as a "PSXRTI1" file; the pad stays digital for the update polls.
        tree.write("game.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(debug_free_port()) + "\n");
        const std::string cmd =
            "python3 -c 'import sys, struct; sys.path.insert(0, sys.argv[1]); import route_writer as w; "
            "spec = {\"record_size\": 8, \"frames\": " + std::to_string(frames) +
            ", \"words\": [65535, 65535, 65519, 65519, 65279]}; "
            "open(sys.argv[2], \"wb\").write(b\"PSXRTI1\\0\" + struct.pack(\"<IIII\", 1, 8, " +
            std::to_string(frames) + ", 0) + "
            "w.records(spec))' '" +
            std::filesystem::path(ROUTE_WRITER).parent_path().string() + "' '" + tree.path("route1.bin").string() +
            "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        tree.mkdir("cap");
    }
    // The same words as an older-format DualShock route ("PSXRTI2", 12-byte
    // records, sticks centred); analog marks frame 30 with the Analog button.
    void write_dualshock(const std::string& name, int frames, bool analog)
    {
        const std::string cmd =
            "python3 -c 'import struct, sys; n = " + std::to_string(frames) + "; words = [65535, 65535, 65519, 65519, 65279]; "
            "open(sys.argv[1], \"wb\").write(b\"PSXRTI2\\0\" + struct.pack(\"<IIII\", 2, 12, n, 0) + b\"\".join("
            "struct.pack(\"<IH4BBx\", i, words[(i - 1) % 5], 128, 128, 128, 128, " +
            (analog ? "int(i == 30)" : "0") + ") for i in range(1, n + 1)))' '" + tree.path(name).string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    ProgramResult run_debug(const std::string& env)
    {
        return run_program(tree, "--headless --no-launcher --game game.toml --disc serial.iso",
                           "PSX_DEBUG_INITIAL_PAD_TYPE=0 PSX_DEBUG_INPUT_ROUTE=route1.bin PSX_INPUT_ROUTE_CAPTURE_DIR=cap " +
                               env);
    }
};

TEST(DebugRouteRun, PreloadedRoutePlaysItsWordsAndCountsTheHistogramFrames)
{
    DebugRouteTree t;
    const ProgramResult r = t.run_debug("PSX_INPUT_ROUTE_CAPTURE_EVERY=30 PSX_INPUT_HISTOGRAM_RANGE=10,11");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("input_route_preloaded: start_frame=0 frames=60 steps=36\n"), std::string::npos) << r.out;
    // The applied words are exactly the route's 60 words.
    EXPECT_NE(r.out.find("input_route_complete: frames=60 words_sha256="
                         "67c116a0ceb7adb2fa03ec790d4b4911918a399553839c829cc8a42fb3561048\n"),
              std::string::npos)
        << r.out;
    for (const char* name : {"complete.json", "frame-000060.png", "instructions-000010.tsv", "instructions-000011.tsv"})
        EXPECT_TRUE(std::filesystem::exists(t.tree.path("cap") / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(t.tree.path("cap/instructions-000012.tsv")));
}

// An older-format DualShock route is preloaded as one and plays its words; the
// mode model that qualifies an Analog press lets its frame-30 press through.
TEST(DebugRouteRun, PreloadedDualShockRoutePlaysItsWords)
{
    DebugRouteTree t;
    t.write_dualshock("dual.bin", 60, true);
    // A DualShock route names its cards: both slots hold a freshly formatted card.
    const std::string blank = "7706c7d43edaf8cb7618e574f03457105153e3bdc196db803a600ad96a8f58e8";
    const ProgramResult r = t.run_debug("PSX_DEBUG_INPUT_ROUTE=dual.bin PSX_INPUT_ROUTE_CARD1_SHA256=" + blank +
                                        " PSX_INPUT_ROUTE_CARD2_SHA256=" + blank +
                                        " PSX_INPUT_ROUTE_MODE_MODEL=calderine-2.4.2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("input_route_preloaded: start_frame=0 frames=60 steps=36 format=PSXRTI2 "
                         "physical_analog=neutral_only\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("input_route_complete: frames=60 "), std::string::npos) << r.out;
    // A route without an Analog press needs no mode model.
    t.write_dualshock("plain.bin", 60, false);
    t.tree.mkdir("cap2");
    const ProgramResult plain = t.run_debug("PSX_INPUT_ROUTE_CAPTURE_DIR=cap2 PSX_DEBUG_INPUT_ROUTE=plain.bin PSX_INPUT_ROUTE_CARD1_SHA256=" + blank +
                                            " PSX_INPUT_ROUTE_CARD2_SHA256=" + blank);
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("input_route_preloaded: start_frame=0 frames=60 steps=36 format=PSXRTI2 "), std::string::npos)
        << plain.out;
}

// A state saved while the route plays records in its manifest how many of the
// route's words the pads have taken: one a frame.
TEST(DebugRouteRun, AStateSavedMidRouteRecordsTheWordsConsumed)
{
    DebugRouteTree t;
    const ProgramResult r = t.run_debug("PSX_TAS_SAVE_STATE_AT=30");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string manifest = TempTree::read(t.tree.path("cap/tas-state-000030.pst.json"));
    EXPECT_NE(manifest.find("\"frame\": 30,\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"input_consumed\": 30,\n"), std::string::npos) << manifest;
}

// A diagnostic capture writes one video-state line per boundary: the GPU's
// display registers and, on native timing, the plain VBlank period with no field.
TEST(DebugRouteRun, VideoStateLinePerBoundary)
{
    DebugRouteTree t;
    const ProgramResult r = t.run_debug("PSX_INPUT_ROUTE_CAPTURE_EVERY=30 PSX_INPUT_ROUTE_VIDEO_STATE=1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream in(t.tree.path("cap/video-state.jsonl"));
    const std::regex line(
        "\\{\"frame\":(\\d+),\"runtime_frame\":(\\d+),\"boundary\":\"before_next_input\",\"cycle\":(\\d+),"
        "\"display_mode\":(\\d+),\"vertical_start\":(\\d+),\"vertical_end\":(\\d+),\"gpu_field\":([01]),\"lcf\":([01]),"
        "\"cycles_since_vblank\":(\\d+),\"next_period\":(\\d+),\"profile_field\":(\\d+)\\}");
    std::string text;
    uint32_t frames = 0;
    unsigned long long last_cycle = 0;
    while (std::getline(in, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        EXPECT_EQ(std::stoul(m[1]), frames) << text;
        const unsigned long long cycle = std::stoull(m[3]);
        EXPECT_GT(cycle, last_cycle) << text;
        last_cycle = cycle;
        EXPECT_LT(std::stoul(m[4]), 128u) << text;
        EXPECT_LE(std::stoul(m[5]), std::stoul(m[6])) << text;
        EXPECT_LT(std::stoul(m[9]), std::stoul(m[10])) << text;
        EXPECT_EQ(m[11].str(), "4294967295") << text;
        ++frames;
    }
    // Boundaries 0 to 60, the last one closing the stream.
    EXPECT_EQ(frames, 61u);
}

// One diagnostic capture with every per-boundary stream and the serial trace,
// shared by the checks below.
class DebugRouteStreams : public testing::Test {
protected:
    static constexpr int kFrames = 400;
    static void SetUpTestSuite()
    {
        tree_ = new DebugRouteTree(kFrames);
        result_ = new ProgramResult(tree_->run_debug(
            "PSX_INPUT_ROUTE_CAPTURE_EVERY=30 PSX_INPUT_ROUTE_CPU_STATE=1 PSX_INPUT_ROUTE_TRACE=1 "
            "PSX_INPUT_ROUTE_WATCH_U16=0x10002,65536"));
    }
    static void TearDownTestSuite()
    {
        delete result_;
        delete tree_;
    }
    static std::vector<std::string> lines(const char* name)
    {
        std::ifstream in(tree_->tree.path(std::string("cap/") + name));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static unsigned long long num(const std::string& line, const std::string& key)
    {
        const size_t at = line.find("\"" + key + "\":");
        return at == std::string::npos ? ~0ull : std::stoull(line.substr(at + key.size() + 3));
    }
    static inline DebugRouteTree* tree_ = nullptr;
    static inline ProgramResult* result_ = nullptr;
};

// Where the guest stood at each boundary: CPU, interrupt controller and the three root counters.
TEST_F(DebugRouteStreams, CpuStateLinePerBoundary)
{
    ASSERT_EQ(result_->status, 0) << result_->out << result_->err;
    const std::regex line(
        "\\{\"frame\":(\\d+),\"runtime_frame\":(\\d+),\"boundary\":\"before_next_input\",\"pc\":(\\d+),\"ra\":\\d+,"
        "\"sr\":(\\d+),\"cause\":\\d+,\"epc\":\\d+,\"i_stat\":(\\d+),\"i_mask\":\\d+,\"timers\":\\["
        "\\{\"channel\":0,\"counter\":\\d+,\"mode\":\\d+,\"target\":\\d+,\"irq_line\":-?\\d+,\"fraction\":\\d+\\},"
        "\\{\"channel\":1,\"counter\":\\d+,\"mode\":\\d+,\"target\":\\d+,\"irq_line\":-?\\d+,\"fraction\":\\d+\\},"
        "\\{\"channel\":2,\"counter\":\\d+,\"mode\":\\d+,\"target\":\\d+,\"irq_line\":-?\\d+,\"fraction\":\\d+\\}\\]\\}");
    const std::vector<std::string> cpu = lines("cpu-state.jsonl");
    ASSERT_EQ(cpu.size(), size_t(kFrames + 1));
    unsigned long long runtime = 0;
    for (size_t f = 0; f < cpu.size(); ++f) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(cpu[f], m, line)) << cpu[f];
        EXPECT_EQ(std::stoul(m[1]), f);
        if (f) {
            EXPECT_EQ(std::stoull(m[2]), runtime + 1) << cpu[f];
        }
        runtime = std::stoull(m[2]);
        // The guest runs from the boot ROM, then from the loaded program in RAM.
        const unsigned long pc = std::stoul(m[3]);
        EXPECT_TRUE((pc >> 24) == 0x80 || (pc >> 20) == 0xBFC) << cpu[f];
        if (f + 1 == cpu.size()) {
            EXPECT_EQ(pc >> 24, 0x80u) << cpu[f];
        }
    }
}

// The watched halfwords in the order named: the loaded program's first words.
TEST_F(DebugRouteStreams, RamWatchLinesReadTheWatchedHalfwords)
{
    ASSERT_EQ(result_->status, 0) << result_->out << result_->err;
    const std::string exe = TempTree::read(std::filesystem::path(DEMO_DISC_DIR) / "DEMO.EXE");
    ASSERT_GT(exe.size(), 0x804u);
    const auto half = [&](size_t at) { return unsigned(uint8_t(exe[at]) | (uint8_t(exe[at + 1]) << 8)); };
    const std::vector<std::string> ram = lines("ram-u16.jsonl");
    ASSERT_EQ(ram.size(), size_t(kFrames + 1));
    const std::regex line("\\{\"frame\":(\\d+),\"runtime_frame\":\\d+,\"boundary\":\"before_next_input\","
                          "\"cpu_pc\":\\d+,\"cpu_ra\":\\d+,\"ram_u16\":\\{\"010002\":(\\d+),\"010000\":(\\d+)\\}\\}");
    for (size_t f = 0; f < ram.size(); ++f) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ram[f], m, line)) << ram[f];
        EXPECT_EQ(std::stoul(m[1]), f);
        if (f + 1 < ram.size()) continue;
        EXPECT_EQ(std::stoul(m[2]), half(0x802)) << ram[f];
        EXPECT_EQ(std::stoul(m[3]), half(0x800)) << ram[f];
    }
    const std::vector<std::string> writes = lines("ram-writes.jsonl");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].rfind("{\"kind\":\"coverage\",", 0), 0u) << writes[0];
}

// Every serial transfer once, in order, under the boundary that followed it;
// the pad's button bytes are the route word delivered in that interval.
TEST_F(DebugRouteStreams, SerialTraceCarriesEachTransferAndTheRouteWords)
{
    ASSERT_EQ(result_->status, 0) << result_->out << result_->err;
    const unsigned words[] = {65535, 65535, 65519, 65519, 65279};
    const std::vector<std::string> sio = lines("sio-bytes.jsonl");
    ASSERT_FALSE(sio.empty());
    const std::regex line("\\{\"boundary\":(\\d+),\"seq\":(\\d+),\"tx\":(\\d+),\"rx\":(\\d+),\"ctrl\":\\d+,"
                          "\"dev_pre\":\\d+,\"dev_post\":\\d+\\}");
    unsigned long last_boundary = 0, polls = 0;
    for (size_t i = 0; i < sio.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sio[i], m, line)) << sio[i];
        EXPECT_EQ(std::stoul(m[2]), i) << sio[i];
        const unsigned long boundary = std::stoul(m[1]);
        EXPECT_GE(boundary, last_boundary) << sio[i];
        EXPECT_LE(boundary, unsigned(kFrames));
        last_boundary = boundary;
        // A digital pad answers 0x42 with its ID 0x41, then 0x5A, then the buttons low and high.
        if (std::stoul(m[3]) == 0x42 && std::stoul(m[4]) == 0x41 && i + 3 < sio.size() && boundary > 0) {
            const unsigned lo = unsigned(num(sio[i + 2], "rx")), hi = unsigned(num(sio[i + 3], "rx"));
            EXPECT_EQ(lo | (hi << 8), words[(boundary - 1) % 5]) << sio[i];
            ++polls;
        }
    }
    // The demo polls port 1 once a frame from its start on.
    EXPECT_GE(polls, unsigned(kFrames) - 100u);
    EXPECT_EQ(last_boundary, unsigned(kFrames));
}

// At the end of the interval the serial trace brings the drive's and the devices' histories.
TEST_F(DebugRouteStreams, DriveHistoriesAtTheEndOfTheInterval)
{
    ASSERT_EQ(result_->status, 0) << result_->out << result_->err;
    for (const char* name : {"cd-commands.jsonl", "cd-sectors.jsonl", "cd-dma.jsonl", "cd-registers.jsonl"}) {
        const std::vector<std::string> h = lines(name);
        ASSERT_FALSE(h.empty()) << name;
        unsigned long long prev = num(h[0], "seq");
        for (size_t i = 1; i < h.size(); ++i) {
            const unsigned long long seq = num(h[i], "seq");
            EXPECT_GT(seq, prev) << name << ": " << h[i];
            if (std::string(name) != "cd-registers.jsonl") {
                EXPECT_EQ(seq, prev + 1) << name << ": " << h[i];
            }
            prev = seq;
        }
    }
    const std::vector<std::string> commands = lines("cd-commands.jsonl");
    EXPECT_EQ(num(commands[0], "seq"), 0u);
    EXPECT_TRUE(std::regex_match(commands[0], std::regex("\\{\"seq\":0,\"frame\":\\d+,\"cycle\":\\d+,\"kind\":\\d+,"
                                                         "\"cmd\":\\d+,\"mode\":\\d+,\"pc\":\\d+,\"func\":\\d+,"
                                                         "\"stat\":\\d+,\"reading\":\\d+,\"read_msf\":\\[\\d+,\\d+,\\d+\\],"
                                                         "\"params\":\\[(\\d+(,\\d+)*)?\\]\\}")))
        << commands[0];
    for (const std::string& r : lines("cd-registers.jsonl")) {
        EXPECT_NE(num(r, "kind"), 68u) << r;
        if (num(r, "kind") == 82) {
            EXPECT_NE(num(r, "addr") & 3u, 2u) << r;
        }
    }
    for (const std::string& d : lines("cd-sectors.jsonl"))
        EXPECT_TRUE(std::regex_match(d, std::regex("\\{\"seq\":\\d+,\"frame\":\\d+,\"lba\":-?\\d+,\"size\":-?\\d+,"
                                                   "\"mode\":\\d+,\"data_delivered\":[01]\\}")))
            << d;
    for (const std::string& b : lines("cd-bursts.jsonl"))
        EXPECT_TRUE(std::regex_match(
            b, std::regex("\\{\"start_frame\":\\d+,\"end_frame\":\\d+,\"sectors\":\\d+,\"divisor\":\\d+\\}")))
            << b;
    const std::string cmd = "python3 -c 'import json, sys; json.load(open(sys.argv[1])); "
                            "[json.loads(l) for f in sys.argv[2:] for l in open(f)]' '" +
                            tree_->tree.path("cap/device-events.json").string() + "' '" +
                            tree_->tree.path("cap/cd-timing.jsonl").string() + "' '" +
                            tree_->tree.path("cap/cd-dma.jsonl").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(DebugRouteRun, AcceptedUpdatesWithoutATrackerEndThroughTheWatchdog)
{
    DebugRouteTree t;
    t.tree.write("decisions.txt", "PSX-UPDATE-DECISIONS1\n70 0\n");
    const ProgramResult r = t.run_debug(
        "PSX_INPUT_UPDATE_CLOCK=0,0,0,0x100,0,0,0,400,75,0,0,0 PSX_INPUT_UPDATE_DECISIONS=decisions.txt");
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("accepted-update replay failed: accepted-update watchdog\n"), std::string::npos) << r.err;
    // Every pad-1 poll is logged; nothing was accepted, so each is answered neutral.
    const std::string log = TempTree::read(t.tree.path("cap/update-clock.jsonl"));
    EXPECT_TRUE(std::regex_search(log, std::regex("\\{\"kind\":\"poll\",\"frame\":\\d+,\"accepted\":0,\"gate\":0,"
                                                  "\"word\":65535\\}\n")))
        << log;
    EXPECT_NE(log.find("{\"kind\":\"poll\",\"frame\":70,\"accepted\":0,\"gate\":0,\"word\":65535}\n"
                       "{\"kind\":\"measured_decision\",\"frame\":70,\"open\":0}\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\"word\":6551"), std::string::npos);
    EXPECT_NE(log.find("{\"kind\":\"failure\",\"frame\":76,\"accepted\":0,\"reason\":\"accepted-update watchdog\"}\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(std::filesystem::exists(t.tree.path("cap/update-failure-access.jsonl")));
}

TEST(DebugRouteRun, Refusals)
{
    DebugRouteTree t;
    t.write_dualshock("dual.bin", 60, false);
    t.write_dualshock("analog.bin", 60, true);
    const struct {
        std::string env, out;
    } cases[] = {
        {"PSX_INPUT_UPDATE_CLOCK=0,0,0,0x100,0,0,0,400,75,0,0", "lumivane: debug input route rejected\n"},
        {"PSX_INPUT_HISTOGRAM_SITES=80010000", "lumivane: debug input route rejected\n"},
        {"PSX_DEBUG_INPUT_ROUTE=route.bin", "input route rejected: PSXRTI3 route was not admitted\n"},
        {"PSX_DEBUG_INPUT_ROUTE=missing.bin", "lumivane: debug input route rejected\n"},
        {"PSX_DEBUG_INPUT_ROUTE=dual.bin PSX_INPUT_ROUTE_PAD_ACK_MODEL=mirewick-2.8-gamepad",
         "input route rejected: 2.8 plain-gamepad ACK profile cannot qualify a DualShock route\n"},
        {"PSX_DEBUG_INPUT_ROUTE=dual.bin PSX_INPUT_UPDATE_CLOCK=0,0,0,0x100,0,0,0,400,75,0,0,0",
         "input route rejected: DualShock does not admit input retiming\n"},
        {"PSX_DEBUG_INPUT_ROUTE=dual.bin PSX_INPUT_ROUTE_PAD_ACK_MODEL=calderine-2.2.2-digital",
         "input route rejected: digital Calderine ACK profile cannot qualify a Mirewick DualShock\n"},
        {"PSX_DEBUG_INPUT_ROUTE=analog.bin", "input route rejected: physical Analog press is not qualified\n"},
        // Only the two named mode models qualify a press.
        {"PSX_DEBUG_INPUT_ROUTE=analog.bin PSX_INPUT_ROUTE_MODE_MODEL=calderine-2.4",
         "input route rejected: physical Analog press is not qualified\n"},
    };
    for (const auto& c : cases) {
        const ProgramResult r = t.run_debug(c.env);
        EXPECT_EQ(r.status, 2) << c.env << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.env << r.out;
    }
}

}  // namespace
