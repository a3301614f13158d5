// Save states in the real program on the demo disc: a state saved at frame 100
// and loaded in a fresh process runs on to the same machine as the straight
// run, and the rollback self-check finds its injected fault and passes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <stb/stb_image.h>

#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/program_run.h"

namespace {

const std::string kGame =
    "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n";

uint32_t le32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The payloads of a state image by section id, inflated; empty on a malformed image.
std::map<uint32_t, std::string> sections(const std::string& image)
{
    std::map<uint32_t, std::string> out;
    if (image.size() < 36 || le32(image, 0) != 0x50535842) return {};
    size_t at = 36;
    for (uint32_t i = 0, n = le32(image, 28); i < n; ++i) {
        if (at + 16 > image.size()) return {};
        const uint32_t id = le32(image, at), flags = le32(image, at + 4);
        const size_t len = size_t(le32(image, at + 8));
        at += 16;
        if (at + len > image.size()) return {};
        std::string payload = image.substr(at, len);
        if (flags == 1) {
            std::string raw(le32(payload, 0), '\0');
            uLongf raw_len = uLongf(raw.size());
            if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len,
                           reinterpret_cast<const Bytef*>(payload.data()) + 4, uLong(len - 4)) != Z_OK ||
                raw_len != raw.size())
                return {};
            payload = raw;
        }
        out[id] = payload;
        at += len;
    }
    return at == image.size() ? out : std::map<uint32_t, std::string>{};
}

std::vector<unsigned char> pixels(const std::string& png)
{
    int w = 0, h = 0, n = 0;
    unsigned char* p = stbi_load(png.c_str(), &w, &h, &n, 3);
    std::vector<unsigned char> out;
    if (p) out.assign(p, p + size_t(w) * size_t(h) * 3);
    stbi_image_free(p);
    return out;
}

// The "[tas-stateio] saved return" line of a frame: its cycle and RAM digest.
std::string saved_line(const std::string& err, unsigned frame)
{
    std::smatch m;
    const std::regex line("\\[tas-stateio\\] saved return " + std::to_string(frame) + " (cycle \\d+ RAM [0-9A-F]+)");
    return std::regex_search(err, m, line) ? m[1].str() : "";
}

ProgramResult run_demo(const TempTree& tree, const std::string& env)
{
    return run_program(tree,
                       "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue' --memcard-dir '" +
                           tree.path("cards").string() + "'",
                       env);
}

// Frame digests by cycle: RAM and VRAM of every frame a run reached.
std::map<std::string, std::pair<std::string, std::string>> digests(const std::string& text)
{
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::smatch m;
    const std::regex line("frame \\d+ cycle (\\d+) io \\d+ stores \\d+ ram ([0-9A-F]+) vram ([0-9A-F]+)");
    for (std::sregex_iterator i(text.begin(), text.end(), line), end; i != end; ++i)
        out[(*i)[1].str()] = {(*i)[2].str(), (*i)[3].str()};
    return out;
}

// The frames run b shares with run a (by cycle), and how many of them differ
// (in RAM only, or in RAM and VRAM).
std::pair<size_t, size_t> shared_frames(const std::string& a, const std::string& b, bool vram = true)
{
    const auto da = digests(a), db = digests(b);
    size_t shared = 0, differ = 0;
    for (const auto& [cycle, d] : db) {
        const auto it = da.find(cycle);
        if (it == da.end()) continue;
        ++shared;
        differ += vram ? it->second != d : it->second.first != d.first;
    }
    return {shared, differ};
}

}  // namespace

// The README's own run, the main build on the demo disc with no --game, has
// the demo's description beside the program: a state saved in slot 0 loads in
// a fresh run, which goes on as the first did, and the launcher's START FROM
// lists it and starts the game from it.
TEST(SavestateRun, TheReadmesRunSavesSlotZeroAndStartsFromIt)
{
    TempTree tree;
    tree.mkdir("cards/openbios");
    const std::string cards = tree.path("cards").string();
    const std::string slot = tree.path("cards/openbios/state_80010000_slot00.pst").string();
    const std::string readme = "--disc '" DEMO_DISC_DIR "/demo.cue' --headless --no-launcher --memcard-dir '" + cards + "'";
    const ProgramResult a = run_program(tree, readme,
                                        "PSX_EXIT_AFTER_FRAMES=240 PSX_TAS_SAVE_STATE_AT=150 PSX_TAS_SAVE_STATE_PATH='" +
                                            slot + "' PSX_FRAME_DIGEST=a.txt");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_NE(a.out.find("lumivane: loaded game config " + own_program(tree) + ".game.toml (Brinefall 2"),
              std::string::npos)
        << a.out;
    ASSERT_FALSE(sections(TempTree::read(slot)).empty()) << a.err;

    const ProgramResult b = run_program(tree, readme, "PSX_LOAD_SLOT=0 PSX_EXIT_AFTER_FRAMES=60 PSX_FRAME_DIGEST=b.txt");
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_NE(b.out.find("lumivane: PSX_LOAD_SLOT=0 staged\n"), std::string::npos) << b.out;
    EXPECT_NE(b.err.find("savestate: LOADED slot 0"), std::string::npos) << b.err;
    const std::string frames_a = TempTree::read(tree.path("a.txt"));
    const auto [shared, differ] = shared_frames(frames_a, TempTree::read(tree.path("b.txt")));
    EXPECT_GE(shared, 20u) << "the second run goes on from the saved frame";
    EXPECT_EQ(differ, 0u);

    // The build as installed in a folder of its own (the launcher writes its
    // choices beside the program): START FROM's first row is the slot.
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const std::filesystem::path app = tree.mkdir("installed");
    std::filesystem::copy_file(PROGRAM_PATH, app / "brinefall_2");
    std::filesystem::copy_file(std::string(PROGRAM_PATH) + ".game.toml", app / "brinefall_2.game.toml");
    std::filesystem::create_directory_symlink(DEMO_DISC_DIR, app / "bios");
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_HEADLESS -u PSX_NO_LAUNCHER "
                            "-u PSX_EXIT_AFTER_MS SDL_AUDIODRIVER=dummy KVT_FORCE_USABLE_BOUNDS=1920x1080 "
                            "'KVT_SCRIPT=wait:20;start:0;click:971,811;wait:30' PSX_EXIT_AFTER_FRAMES=60 "
                            "PSX_FRAME_DIGEST=c.txt installed/brinefall_2 --disc '" DEMO_DISC_DIR "/demo.cue' "
                            "--memcard-dir '" + cards + "' >out.txt 2>err.txt";
    const int rc = std::system(cmd.c_str());
    const std::string out = TempTree::read(tree.path("out.txt")), err = TempTree::read(tree.path("err.txt"));
    ASSERT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 0) << out << err;
    EXPECT_NE(err.find("lumivane: launcher result 0"), std::string::npos) << err;
    EXPECT_NE(out.find("lumivane: PSX_LOAD_SLOT=0 staged\n"), std::string::npos) << out;
    EXPECT_NE(err.find("savestate: LOADED slot 0"), std::string::npos) << err;
    // The window draws through OpenGL, whose VRAM the digest reads a frame later: RAM tells.
    const auto [from_launcher, launcher_differ] =
        shared_frames(frames_a, TempTree::read(tree.path("c.txt")), false);
    EXPECT_GE(from_launcher, 20u);
    EXPECT_EQ(launcher_differ, 0u);
}

TEST(SavestateRun, LoadedStateRunsOnLikeTheStraightRun)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
    tree.mkdir("straight");
    tree.mkdir("resumed");

    // Straight: frames 1..300, states at 100 and 299 (the last one before the exit at 300).
    const ProgramResult a = run_demo(tree, "PSX_TAS_SAVE_STATE_AT=100,299 PSX_INPUT_ROUTE_CAPTURE_DIR=straight "
                                           "PSX_EXIT_AFTER_FRAMES=300 PSX_EXIT_SHOT=straight.png");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    const std::string at100 = TempTree::read(tree.path("straight/tas-state-000100.pst").string());
    ASSERT_FALSE(sections(at100).empty()) << a.err;

    // Resumed: the frame-100 state as slot 1, loaded before the first frame;
    // the fresh process's frame n is the straight run's frame 100 + n.
    const std::filesystem::path slot = tree.path("cards/openbios/state_80010000_slot01.pst");
    ASSERT_TRUE(std::filesystem::is_directory(slot.parent_path())) << a.out << a.err;
    tree.write("cards/openbios/state_80010000_slot01.pst", at100);
    const ProgramResult b = run_demo(tree, "PSX_LOAD_SLOT=1 PSX_TAS_SAVE_STATE_AT=199 "
                                           "PSX_INPUT_ROUTE_CAPTURE_DIR=resumed PSX_EXIT_AFTER_FRAMES=200 "
                                           "PSX_EXIT_SHOT=resumed.png");
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_NE(b.out.find("lumivane: PSX_LOAD_SLOT=1 staged\n"), std::string::npos) << b.out;
    EXPECT_NE(b.err.find("savestate: LOADED slot 1"), std::string::npos) << b.err;

    const std::string straight_line = saved_line(a.err, 299);
    ASSERT_FALSE(straight_line.empty()) << a.err;
    EXPECT_EQ(saved_line(b.err, 199), straight_line) << b.err;

    const auto end_a = sections(TempTree::read(tree.path("straight/tas-state-000299.pst").string()));
    const auto end_b = sections(TempTree::read(tree.path("resumed/tas-state-000199.pst").string()));
    ASSERT_EQ(end_a.size(), end_b.size());
    ASSERT_TRUE(end_a.count(2) && end_a.count(8));
    EXPECT_TRUE(end_a.at(2) == end_b.at(2)) << "RAM differs";
    EXPECT_TRUE(end_a.at(8) == end_b.at(8)) << "VRAM differs";
    EXPECT_TRUE(end_a == end_b) << "some section differs";

    const auto shot_a = pixels(tree.path("straight.png").string()), shot_b = pixels(tree.path("resumed.png").string());
    ASSERT_FALSE(shot_a.empty());
    EXPECT_TRUE(shot_a == shot_b) << "the last pictures differ";
}

// The GPU's queue model and the movie decoder's reference model selected (the
// queue model replays an input route): a state saved while the demo's movie
// plays carries the queue ("GSQ1") and the decoder's DMA machines ("SMD1"),
// and loaded in a fresh process it runs on to the straight run's memory and
// picture. The load starts the drive's post-load boost, which cuts the
// stream's pending delays, so the cycle count and the GPU and DMA timing may
// differ from the straight run; two loads of the state agree in every section.
TEST(SavestateRun, QueueAndDecoderModelsRoundTripTheirBlocks)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
    tree.mkdir("straight");
    tree.mkdir("resumed");
    tree.mkdir("again");
    tree.write("route.json", R"({"record_size":8,"frames":400,"words":[65535],"entries":[]})");
    ASSERT_EQ(std::system(("python3 '" ROUTE_WRITER "' container '" + tree.path("route.bin").string() + "' '" +
                           tree.path("route.json").string() + "'")
                              .c_str()),
              0);
    const std::string models = "PSX_INPUT_ROUTE_FILE=route.bin PSX_GPU_DMA_MODEL=calderine-2.2.2-vram-upload "
                               "PSX_MDEC_SOURCE_MODEL=calderine-2.6.2 ";
    const ProgramResult a = run_demo(tree, models + "PSX_TAS_SAVE_STATE_AT=40,99 PSX_INPUT_ROUTE_CAPTURE_DIR=straight "
                                                    "PSX_EXIT_AFTER_FRAMES=100 PSX_EXIT_SHOT=straight.png");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    const std::string at40 = TempTree::read(tree.path("straight/tas-state-000040.pst").string());
    const auto saved = sections(at40);
    ASSERT_TRUE(saved.count(7) && saved.count(12)) << a.err;
    EXPECT_EQ(saved.at(7).substr(296, 4), "GSQ1");
    EXPECT_EQ(saved.at(12).substr(271, 4), "SMD1");

    tree.write("cards/openbios/state_80010000_slot01.pst", at40);
    auto resume = [&](const std::string& dir) {
        const ProgramResult r = run_demo(tree, models + "PSX_LOAD_SLOT=1 PSX_TAS_SAVE_STATE_AT=59 "
                                                        "PSX_INPUT_ROUTE_CAPTURE_DIR=" + dir +
                                                   " PSX_EXIT_AFTER_FRAMES=60 PSX_EXIT_SHOT=" + dir + ".png");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("savestate: LOADED slot 1"), std::string::npos) << r.err;
        return r;
    };
    const ProgramResult b = resume("resumed"), c = resume("again");
    // "cycle N RAM H": the memory is the straight run's.
    auto ram = [](const std::string& line) { return line.substr(line.find(" RAM ")); };
    const std::string straight_line = saved_line(a.err, 99);
    ASSERT_FALSE(straight_line.empty()) << a.err;
    ASSERT_FALSE(saved_line(b.err, 59).empty()) << b.err;
    EXPECT_EQ(ram(saved_line(b.err, 59)), ram(straight_line)) << b.err;
    EXPECT_EQ(saved_line(c.err, 59), saved_line(b.err, 59)) << c.err;
    auto end_a = sections(TempTree::read(tree.path("straight/tas-state-000099.pst").string()));
    auto end_b = sections(TempTree::read(tree.path("resumed/tas-state-000059.pst").string()));
    auto end_c = sections(TempTree::read(tree.path("again/tas-state-000059.pst").string()));
    ASSERT_TRUE(end_a.count(7) && end_b.count(7) && end_b.count(12));
    EXPECT_EQ(end_b.at(7).substr(296, 4), "GSQ1");
    EXPECT_EQ(end_b.at(12).substr(271, 4), "SMD1");
    // A load takes a new baseline of the serial port's progress in the interrupt timing wire.
    end_b.erase(31), end_c.erase(31);
    EXPECT_TRUE(end_b == end_c) << "two loads of one state differ";
    const auto shot_a = pixels(tree.path("straight.png").string()), shot_b = pixels(tree.path("resumed.png").string());
    ASSERT_FALSE(shot_a.empty());
    EXPECT_TRUE(shot_a == shot_b) << "the frames after the load differ";
}

// With Cross and Right held, the state saved at frame 150 carries the pad input
// of that frame: loaded in a fresh process (Cross and Right still held) the
// demo reads them at once and runs on exactly as the straight run.
TEST(SavestateRun, AStateSavedWithAButtonHeldRunsOnLikeTheStraightRun)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
    tree.mkdir("straight");
    tree.mkdir("resumed");
    const ProgramResult a = run_demo(tree, "PSX_HOLD_PADS=bfdf PSX_TAS_SAVE_STATE_AT=150,189 "
                                           "PSX_INPUT_ROUTE_CAPTURE_DIR=straight PSX_EXIT_AFTER_FRAMES=190");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    tree.write("cards/openbios/state_80010000_slot01.pst",
               TempTree::read(tree.path("straight/tas-state-000150.pst").string()));
    const ProgramResult b = run_demo(tree, "PSX_HOLD_PADS=bfdf PSX_LOAD_SLOT=1 PSX_TAS_SAVE_STATE_AT=39 "
                                           "PSX_INPUT_ROUTE_CAPTURE_DIR=resumed PSX_EXIT_AFTER_FRAMES=40");
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_NE(b.err.find("savestate: LOADED slot 1"), std::string::npos) << b.err;
    const std::string straight_line = saved_line(a.err, 189);
    ASSERT_FALSE(straight_line.empty()) << a.err;
    EXPECT_EQ(saved_line(b.err, 39), straight_line) << "cycles and RAM at the straight run's frame 189";
    const auto end_a = sections(TempTree::read(tree.path("straight/tas-state-000189.pst").string()));
    const auto end_b = sections(TempTree::read(tree.path("resumed/tas-state-000039.pst").string()));
    ASSERT_TRUE(end_a.count(32)) << "the sampled pad input is in the image";
    EXPECT_EQ(le32(end_a.at(32), 0) & 0xFFFF, 0xBFDFu);
    EXPECT_TRUE(end_a == end_b) << "some section differs";
}

// Loaded while the opening movie streams from the disc, a state cuts the
// drive's pending delays and the boost then counts down one step a frame.
TEST(SavestateRun, AStateLoadedWhileTheDemoStreamsBoostsTheDrive)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards/openbios");
    tree.mkdir("straight");
    const ProgramResult a =
        run_demo(tree, "PSX_TAS_SAVE_STATE_AT=70 PSX_INPUT_ROUTE_CAPTURE_DIR=straight PSX_EXIT_AFTER_FRAMES=71");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    tree.write("cards/openbios/state_80010000_slot01.pst",
               TempTree::read(tree.path("straight/tas-state-000070.pst").string()));
    const ProgramResult b = run_demo(tree, "PSX_LOAD_SLOT=1 PSX_POST_LOAD_PROBE=1 PSX_EXIT_AFTER_FRAMES=8");
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    ASSERT_NE(b.err.find("savestate: LOADED slot 1"), std::string::npos) << b.err;
    EXPECT_NE(b.err.find("cdrom: savestate clamped read_delay"), std::string::npos) << "the movie was streaming";
    EXPECT_NE(b.err.find("cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n"), std::string::npos)
        << b.err;
    std::vector<int> left;
    const std::regex step("post_load_probe #\\d+: [^\\n]* boost=(\\d+)\\)");
    for (std::sregex_iterator i(b.err.begin(), b.err.end(), step), end; i != end; ++i)
        left.push_back(std::stoi((*i)[1].str()));
    ASSERT_GE(left.size(), 5u) << b.err;
    for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], 179 - int(i));
}

TEST(SavestateRun, StagedLoadSlotMustBeASlotNumber)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
    // Digits only: no sign or blank that strtol would take.
    for (const char* bad : {"12", "-1", "3x", "+3", " 4"}) {
        const ProgramResult r =
            run_demo(tree, std::string("PSX_LOAD_SLOT='") + bad + "' PSX_EXIT_AFTER_FRAMES=2");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("lumivane: PSX_LOAD_SLOT=") + bad + " ignored (expected 0..11)\n"),
                  std::string::npos)
            << r.err;
    }
    // A valid slot with no file behind it is staged, then the load fails and the run goes on.
    for (const char* slot : {"4", "9", "10", "11"}) {
        const ProgramResult r = run_demo(tree, std::string("PSX_LOAD_SLOT=") + slot + " PSX_EXIT_AFTER_FRAMES=3");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("lumivane: PSX_LOAD_SLOT=") + slot + " staged\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string("savestate: LOAD FAILED slot ") + slot), std::string::npos) << r.err;
    }
    // Set but empty: no load, and nothing said.
    const ProgramResult r = run_demo(tree, "PSX_LOAD_SLOT= PSX_EXIT_AFTER_FRAMES=2");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("PSX_LOAD_SLOT"), std::string::npos) << r.out << r.err;
    // Nor is rewind on: it is the player's to turn on.
    EXPECT_EQ(r.out.find("lumivane: rewind on"), std::string::npos) << r.out;
}

// The frame list is read up to its first character that is no comma; the
// states go to the named file, else (an empty name too) into the capture
// folder, else nowhere, which the run says.
TEST(SavestateRun, FrameNumberedSavesFollowTheListAndWhereItNamesThem)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
    tree.mkdir("dir");
    const ProgramResult a = run_demo(tree, "'PSX_TAS_SAVE_STATE_AT=20 30' PSX_TAS_SAVE_STATE_PATH= "
                                           "PSX_INPUT_ROUTE_CAPTURE_DIR=dir PSX_EXIT_AFTER_FRAMES=32");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_FALSE(sections(TempTree::read(tree.path("dir/tas-state-000020.pst"))).empty()) << a.err;
    EXPECT_FALSE(std::filesystem::exists(tree.path("dir/tas-state-000030.pst"))) << "the list ends at the blank";
    EXPECT_FALSE(saved_line(a.err, 20).empty()) << a.err;
    EXPECT_EQ(a.err.find("[tas-stateio] save failed"), std::string::npos) << a.err;

    const ProgramResult b = run_demo(tree, "PSX_TAS_SAVE_STATE_AT=20 PSX_EXIT_AFTER_FRAMES=22");
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_NE(b.err.find("[tas-stateio] save refused: no state path or capture dir at return 20\n"), std::string::npos)
        << b.err;
    EXPECT_TRUE(saved_line(b.err, 20).empty()) << b.err;

    // A list that starts with no number names no frame at all.
    tree.mkdir("dir2");
    const ProgramResult c =
        run_demo(tree, "PSX_TAS_SAVE_STATE_AT=,20 PSX_INPUT_ROUTE_CAPTURE_DIR=dir2 PSX_EXIT_AFTER_FRAMES=22");
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_TRUE(std::filesystem::is_empty(tree.path("dir2"))) << c.err;
    EXPECT_TRUE(saved_line(c.err, 20).empty()) << c.err;
}

// A state from before the per-BIOS folders lies flat in the card folder: the
// first start moves it into the folder of the BIOS its header names (the
// bundled boot ROM's, by its word sum), and the slot loads from there.
TEST(SavestateRun, AFlatStateOfTheBundledBiosMovesIntoItsFolderAndLoads)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("made");
    const ProgramResult made =
        run_program(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue' --memcard-dir '" +
                              tree.path("made").string() + "'",
                    "PSX_TAS_SAVE_STATE_AT=40 PSX_TAS_SAVE_STATE_PATH=flat.pst PSX_EXIT_AFTER_FRAMES=41");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string state = TempTree::read(tree.path("flat.pst"));
    ASSERT_FALSE(sections(state).empty()) << made.err;
    tree.mkdir("cards");
    tree.write("cards/state_80010000_slot01.pst", state);

    const ProgramResult r = run_demo(tree, "PSX_LOAD_SLOT=1 PSX_EXIT_AFTER_FRAMES=5 PSX_LAUNCHER_BOOT_TIMING=1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("migrated 1 legacy .pst (skipped 0) under "), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(tree.path("cards/openbios/state_80010000_slot01.pst"))) << r.out;
    EXPECT_NE(r.err.find("savestate: LOADED slot 1"), std::string::npos) << r.err;
    // The start's timing ring has the step that staged the load.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\\[launch-timing\\] #[0-9]+ save_state [0-9]+ us ok="))) << r.err;
}

// A two-disc game started from the player's own copy of disc 1, whose
// description names disc 1 where no image is: once a state of disc 2 has
// moved the run to that disc, a state of disc 1 mounts disc 1 again from the
// copy the run started from; and a disc changed in the game takes the slots
// to that disc.
TEST(SavestateRun, AStateOfTheFirstDiscMountsTheImageTheRunStartedFrom)
{
    TempTree tree;
    const int port = debug_free_port();
    std::string game = kGame;
    game.insert(game.find("[recompiler]"), "discs = [\"" + tree.path("nowhere/demo.cue").string() +
                                                "\", \"" DEMO_DISC_DIR "/demo2.cue\"]\n");
    tree.write("game2.toml", game + "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    const std::filesystem::path copy = tree.mkdir("copy");
    for (const char* file : {"demo.cue", "demo.bin"})
        std::filesystem::copy_file(std::filesystem::path(DEMO_DISC_DIR) / file, copy / file);
    const std::string cards = tree.mkdir("cards").string();
    const std::string args = "--headless --no-launcher --game game2.toml --memcard-dir '" + cards + "' --disc ";
    const std::string own = "'" + (copy / "demo.cue").string() + "'";
    for (const auto& [disc, slot] : {std::pair<const char*, const char*>{"'" DEMO_DISC_DIR "/demo2.cue'", "disc2_slot02"},
                                     {own.c_str(), "disc1_slot03"}}) {
        const ProgramResult made =
            run_program(tree, args + disc, "PSX_TAS_SAVE_STATE_AT=40 PSX_TAS_SAVE_STATE_PATH=made.pst PSX_EXIT_AFTER_FRAMES=41");
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        const std::string state = TempTree::read(tree.path("made.pst"));
        ASSERT_FALSE(state.empty()) << made.err;
        tree.write(std::string("cards/openbios/state_80010000_") + slot + ".pst", state);
    }

    BackgroundRun run(tree, args + own, "PSX_LOAD_SLOT=2");
    const auto out = [&] { return TempTree::read(tree.path("stdout.txt").string()); };
    const auto err = [&] { return TempTree::read(tree.path("stderr.txt").string()); };
    ASSERT_TRUE(wait_for_frame(port, run, 10).is_object()) << out() << err();
    for (int i = 0; i < 200 && err().find("savestate: LOADED slot 2") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(out().find("lumivane: disc 2 mounted for a save state (" DEMO_DISC_DIR "/demo2.cue)\n"), std::string::npos)
        << out() << err();
    ASSERT_NE(err().find("savestate: LOADED slot 2"), std::string::npos) << err();

    EXPECT_EQ(request(port, "{\"cmd\":\"savestate\",\"op\":\"load\",\"slot\":3}").value("ok", false), true);
    for (int i = 0; i < 200 && err().find("savestate: LOADED slot 3") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(out().find("lumivane: disc 1 mounted for a save state (" + (copy / "demo.cue").string() + ")\n"),
              std::string::npos)
        << out() << err();
    EXPECT_NE(err().find("savestate: LOADED slot 3"), std::string::npos) << err();

    // A disc the player changes to in the game moves the slots to that disc.
    EXPECT_EQ(request(port, "{\"cmd\":\"disc_select\",\"n\":2}").value("ok", false), true);
    for (int i = 0; i < 200 && request(port, "{\"cmd\":\"disc_select\"}").value("selected", 0) != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(request(port, "{\"cmd\":\"savestate\",\"op\":\"save\",\"slot\":4}").value("ok", false), true);
    for (int i = 0; i < 200 && err().find("savestate: SAVED slot 4") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(err().find("savestate: SAVED slot 4"), std::string::npos) << err();
    EXPECT_TRUE(std::filesystem::exists(tree.path("cards/openbios/state_80010000_disc2_slot04.pst"))) << err();
}

TEST(SavestateRun, SelfCheckReportsTheInjectedFaultAndPasses)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
    // The first window opens at frame 900; with a span of 8 it ends within 40 frames.
    const ProgramResult r =
        run_demo(tree, "PSX_RB_SELFCHECK=1 PSX_RB_SELFCHECK_FAULT=1 PSX_RB_SELFCHECK_SPAN=8 PSX_EXIT_AFTER_FRAMES=945");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("lumivane: selfcheck win#1 fault injected idx=4\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lumivane: selfcheck win#1 COLD idx=4 parts=ram "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lumivane: selfcheck win#1 PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=1/8;"),
              std::string::npos)
        << r.err;
}

// Driven by the mash, the window's frames carry changing pad input: each
// resimulation has to feed the recorded rows back, or it drifts from the record.
TEST(SavestateRun, SelfCheckReplaysTheMashedInputWithoutDrift)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
    const ProgramResult r =
        run_demo(tree, "PSX_RB_SELFCHECK=1 PSX_RB_SELFCHECK_MASH=1 PSX_RB_SELFCHECK_SPAN=8 PSX_EXIT_AFTER_FRAMES=945");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("lumivane: selfcheck win#1 PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=0/8; "
                         "restore-drift 0/8 (pass=1 fail=0) mash_edges="),
              std::string::npos)
        << r.err;
}
