// Replays and input routes in the real program on a copy of the demo whose
// SYSTEM.CNF names a serial: a scripted recording plays back in sync, a
// doctored END checkpoint diverges, a power-on recording is named after the
// game and the time, and a route drives the pads with markers and a capture.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>


#include "host/replay_session.h"
#include "runtime/savestate/route_container.h"
#include "runtime/savestate/savestate_slots.h"
#include "setup/overlay_loader/overlay_loader.h"
#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/program_run.h"

namespace {

const std::string kGame =
    "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n";

// The demo program on an ISO whose boot file is a serial, so the disc has an identity.
void make_serial_disc(const TempTree& tree)
{
    tree.mkdir("iso");
    std::filesystem::copy_file(DEMO_DISC_DIR "/DEMO.EXE", tree.path("iso/SLUS_000.01"));
    tree.write("iso/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
    const std::string cmd = "genisoimage -quiet -o '" + tree.path("serial.iso").string() +
                            "' -V DEMO -sysid PLAYSTATION '" + tree.path("iso").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
}

// A recording or playback that never ends stops at the frame cap (far past the
// longest run here, 3,630 frames, and a counted limit, so load does not matter)
// instead of at the hang guard minutes later; a test's own cap comes after and wins.
ProgramResult run(const TempTree& tree, const std::string& env, const std::string& args = "")
{
    return run_program(tree, "--headless --no-launcher --game game.toml --disc serial.iso " + args,
                       "PSX_EXIT_AFTER_FRAMES=20000 " + env);
}

std::string json_member(const std::string& json, const std::string& key)
{
    std::smatch m;
    const std::regex re("\"" + key + "\": ([^,\\n]+)");
    return std::regex_search(json, m, re) ? m[1].str() : "";
}

// The members of a verdict, in their order.
std::vector<std::string> verdict_keys(const std::string& json)
{
    std::vector<std::string> keys;
    const std::regex re("\n  \"(\\w+)\": ");
    for (std::sregex_iterator it(json.begin(), json.end(), re), end; it != end; ++it) keys.push_back((*it)[1].str());
    return keys;
}
const std::vector<std::string> kVerdictKeys = {
    "schema", "result", "frames_played", "frames_total", "first_divergence_frame", "divergence_parts",
    "digests_checked", "end_cycle", "recorded_end_cycle", "differing_ram_pages", "recorded_build", "player_build",
    "recorded_exe_sha256", "player_exe_sha256", "recorded_platform", "player_platform", "recorded_codegen",
    "player_codegen", "cross_platform", "power_on", "replay", "reason"};

bool replay_ended(const TempTree& tree)
{
    return TempTree::read(tree.path("stdout.txt")).find("replay_end: ") != std::string::npos;
}

// One member of a debug reply watched while a replay plays and once it has
// ended: whether it read `during` before "replay_end" was printed, and `after`
// once it was. The replays it watches run 6000 frames: a headless run plays
// a few hundred in well under a second, which a loaded machine can miss.
struct ReplayWatch {
    bool during = false, after = false;
};
ReplayWatch watch_replay(const TempTree& tree, const BackgroundRun& run, int port, const std::string& cmd,
                         const char* member, int during, int after)
{
    ReplayWatch w;
    for (int i = 0; i < 6000 && run.running() && !w.after; ++i) {
        const bool ended_before = replay_ended(tree);
        const nlohmann::json reply = request(port, cmd);
        const int v = reply.is_object() ? reply.value(member, -1) : -1;
        if (v < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (v == during && !replay_ended(tree)) w.during = true;
        if (v == after && ended_before) w.after = true;
    }
    return w;
}

// The code-generation hash of the build the tests run, as a replay writes it.
std::string build_codegen()
{
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", overlay_loader_codegen_hash());
    return hex;
}

// A replay file as the reader sees it, with its digests' frames.
struct ReadReplay {
    const char* why = "not read";
    InputRouteHeader header{};
    ReplayExtensions ext{};
    std::vector<DualShockStep> steps = std::vector<DualShockStep>(route_file::MAX_STEPS);
    std::vector<RouteMarker> markers = std::vector<RouteMarker>(256);
    std::vector<RouteCheckpoint> checkpoints = std::vector<RouteCheckpoint>(256);
    std::vector<uint32_t> digest_frames;
};
std::unique_ptr<ReadReplay> read_replay(const std::string& path)
{
    auto r = std::make_unique<ReadReplay>();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return r;
    r->why = input_route_v3_read_ex(f, &r->header, r->steps.data(), r->markers.data(), r->checkpoints.data(), &r->ext);
    for (uint32_t i = 0; !r->why && i < r->ext.digest_count; ++i) {
        uint32_t frame = 0;
        if (fseeko(f, off_t(r->ext.digest_offset + 4 + 20 * i), SEEK_SET) == 0 && std::fread(&frame, 4, 1, f) == 1)
            r->digest_frames.push_back(frame);
    }
    std::fclose(f);
    return r;
}

// The player's own sticks, moved in a window (the pad hooks run only there)
// by a mod's pad transform on a schedule of VBlanks: a recording holds them
// in record order (each pair swapped); during playback sticks anywhere in
// 80..176 count as let go, and after letting go one stick past either bound
// takes over.
TEST(ReplayRun, OnlyASticksPushPastTheDeadZoneTakesOverAPlayback)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    make_serial_disc(tree);
    std::filesystem::create_directories(std::filesystem::path(own_program(tree)).parent_path() /
                                        "mods/installed/sticks/1.0.0");
    tree.write("program/mods/installed/sticks/1.0.0/manifest.toml",
               "format_version = 11\nid = \"sticks\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\n"
               "game_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
               "[[plugin]]\nfeature = \"f\"\nid = \"test.stick-schedule\"\n");
    const auto windowed = [&](const std::string& sticks, const std::string& env, const std::string& args) {
        return run_program(tree, "--no-launcher --renderer software --game game.toml --disc serial.iso " + args,
                           "LD_PRELOAD='" NATIVE_MOD_PLUGIN "' SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=20000 "
                           "PSX_REPLAY_EXIT_AT_END=1 PSX_TEST_STICKS='" + sticks + "' " + env);
    };
    const ProgramResult rec = windowed("0:16,32,48,64", "PSX_REPLAY_RECORD_FILE=r.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                       "PSX_REPLAY_RECORD_FRAMES=240", "");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    ASSERT_NE(rec.out.find("test mod: stick schedule of 1 sets 1\n"), std::string::npos) << rec.out;
    const auto file = read_replay(tree.path("r.psxrpl"));
    ASSERT_EQ(file->why, nullptr) << file->why;
    ASSERT_EQ(file->header.step_count, 1u);
    EXPECT_EQ(std::vector<uint8_t>(file->steps[0].axes, file->steps[0].axes + 4), (std::vector<uint8_t>{32, 16, 64, 48}));

    // Centred, then every stick at each bound, then the probe from VBlank 160 on.
    const std::string held = "0:128,128,128,128;40:80,80,80,80;70:176,176,176,176;100:80,176,80,176;130:176,80,176,80";
    struct Row {
        const char* probe;  // from VBlank 160; empty: none
    };
    const Row rows[] = {{""},
                        {"79,128,128,128"}, {"177,128,128,128"}, {"128,79,128,128"}, {"128,177,128,128"},
                        {"128,128,79,128"}, {"128,128,177,128"}, {"128,128,128,79"}, {"128,128,128,177"}};
    for (const Row& row : rows) {
        const std::string sticks = held + (*row.probe ? std::string(";160:") + row.probe : "");
        const ProgramResult play = windowed(sticks, "", "--replay r.psxrpl --replay-fast --replay-verdict v.json");
        const std::string verdict = TempTree::read(tree.path("v.json"));
        const int played = std::atoi(json_member(verdict, "frames_played").c_str());
        if (!*row.probe) {
            EXPECT_EQ(play.status, 0) << play.out << play.err;
            EXPECT_EQ(json_member(verdict, "result"), "\"in_sync\"") << verdict;
            EXPECT_EQ(played, 240) << verdict;
            continue;
        }
        EXPECT_EQ(play.status, 4) << row.probe << play.out << play.err;
        EXPECT_EQ(json_member(verdict, "result"), "\"stopped_by_input\"") << row.probe << verdict;
        EXPECT_GT(played, 130) << row.probe << ": the sticks at their bounds play on";
        EXPECT_LT(played, 200) << row.probe << ": the push ends it";
    }
}

// A recording started while Right is held: its anchor carries the pad input of
// the frame it was taken in, so playback is in sync from the first frame on.
TEST(ReplayRun, ARecordingMadeWithAButtonHeldPlaysBackInSync)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec = run(tree, "PSX_HOLD_PADS=ffdf PSX_REPLAY_RECORD_FILE=held.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                        "PSX_REPLAY_RECORD_FRAMES=6000 PSX_REPLAY_EXIT_AT_END=1");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    ASSERT_NE(rec.out.find("replay_recorded: path=held.psxrpl frames=6000"), std::string::npos) << rec.out;
    const ProgramResult play = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay held.psxrpl");
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    EXPECT_TRUE(std::regex_search(play.out, std::regex("replay_end: frames=6000 result=in_sync cycle=(\\d+) "
                                                       "recorded_cycle=\\1 differing_pages=0 digests_checked=\\d+ "
                                                       "first_divergence=-1 divergence_parts=none")))
        << play.out;

    // Fast playback: fast-forward is latched while the replay loads and plays,
    // and handed back to the player's own (off) once it has ended.
    const int port = debug_free_port();
    tree.write("debug.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    BackgroundRun fast(tree, "--headless --no-launcher --game debug.toml --disc serial.iso --replay held.psxrpl --replay-fast",
                       "PSX_EXIT_AFTER_FRAMES=100000");
    const ReplayWatch ff =
        watch_replay(tree, fast, port, "{\"cmd\":\"display_timing\",\"id\":1}", "fast_forward", 1, 0);
    EXPECT_TRUE(ff.during) << "fast-forward while the replay plays";
    EXPECT_TRUE(ff.after) << "the player's latch back after the end";
    EXPECT_TRUE(replay_ended(tree)) << TempTree::read(tree.path("stdout.txt"));
}

TEST(ReplayRun, ScriptedRecordingPlaysBackInSyncAndADoctoredEndDiverges)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_FILE=demo.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                        "PSX_REPLAY_RECORD_FRAMES=200 PSX_REPLAY_TEST_INPUT_SEED=7 "
                                        "PSX_REPLAY_EXIT_AT_END=1");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    EXPECT_NE(rec.out.find("replay_recording: path=demo.psxrpl\n"), std::string::npos) << rec.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec.out, m, std::regex("replay_recorded: path=demo.psxrpl frames=200 steps=(\\d+)")))
        << rec.out;
    EXPECT_GT(std::stoi(m[1].str()), 2) << "the seeded pattern presses buttons";

    const ProgramResult play = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay demo.psxrpl --replay-verdict v.json");
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    EXPECT_NE(play.out.find("replay_playing: path=demo.psxrpl frames=200 other_build=0 power_on=0"), std::string::npos);
    EXPECT_TRUE(std::regex_search(play.out, std::regex("replay_end: frames=200 result=in_sync cycle=(\\d+) "
                                                       "recorded_cycle=\\1 differing_pages=0 digests_checked=4 "
                                                       "first_divergence=-1 divergence_parts=none")))
        << play.out;
    const std::string verdict = TempTree::read(tree.path("v.json"));
    EXPECT_EQ(verdict.rfind("{\n  \"schema\": \"lumivane-replay-verdict/1\",\n", 0), 0u) << verdict;
    EXPECT_EQ(json_member(verdict, "result"), "\"in_sync\"");
    EXPECT_EQ(json_member(verdict, "frames_played"), "200");
    EXPECT_EQ(json_member(verdict, "first_divergence_frame"), "null");
    EXPECT_EQ(json_member(verdict, "differing_ram_pages"), "0");
    // An anchor replay carries no product text; the player's own is reported beside the empty one.
    EXPECT_EQ(json_member(verdict, "recorded_platform"), "\"\"");
    EXPECT_EQ(json_member(verdict, "player_platform"), "\"macos-x64\"");
    EXPECT_EQ(json_member(verdict, "player_codegen"), "\"" + build_codegen() + "\"");
    EXPECT_NE(json_member(verdict, "player_codegen"), "\"00000000\"");
    EXPECT_EQ(json_member(verdict, "reason"), "\"Replay finished (in sync)\"");
    EXPECT_EQ(verdict.substr(verdict.size() - 4), std::string("\"\n}\n"));
    EXPECT_EQ(verdict_keys(verdict), kVerdictKeys) << verdict;
    EXPECT_FALSE(nlohmann::json::parse(verdict, nullptr, false).is_discarded()) << verdict;
    EXPECT_EQ(json_member(verdict, "frames_total"), "200");
    EXPECT_EQ(json_member(verdict, "digests_checked"), "4");
    EXPECT_EQ(json_member(verdict, "divergence_parts"), "null");
    EXPECT_GT(std::stoull("0" + json_member(verdict, "end_cycle")), 0u) << verdict;
    EXPECT_EQ(json_member(verdict, "end_cycle"), json_member(verdict, "recorded_end_cycle")) << verdict;
    EXPECT_EQ(json_member(verdict, "recorded_build"), json_member(verdict, "player_build")) << verdict;
    EXPECT_EQ(json_member(verdict, "recorded_build").size(), 42u) << verdict;
    EXPECT_EQ(json_member(verdict, "recorded_exe_sha256"), "\"\"");
    EXPECT_TRUE(std::regex_match(json_member(verdict, "player_exe_sha256"), std::regex("\"[0-9a-f]{64}\""))) << verdict;
    EXPECT_EQ(json_member(verdict, "cross_platform"), "false");
    EXPECT_EQ(json_member(verdict, "power_on"), "false");
    EXPECT_EQ(json_member(verdict, "replay"), "\"demo.psxrpl\"");

    // A run that ends while the replay plays: incomplete, without the end's figures.
    const ProgramResult cut = run(tree, "PSX_EXIT_AFTER_FRAMES=100", "--replay demo.psxrpl --replay-verdict cut.json");
    EXPECT_EQ(cut.status, 0) << cut.out << cut.err;
    const std::string partial = TempTree::read(tree.path("cut.json"));
    EXPECT_EQ(json_member(partial, "result"), "\"incomplete\"") << partial;
    EXPECT_LT(std::stoi("0" + json_member(partial, "frames_played")), 200) << partial;
    EXPECT_EQ(json_member(partial, "frames_total"), "200");
    EXPECT_EQ(partial.find("end_cycle"), std::string::npos) << partial;
    EXPECT_EQ(json_member(partial, "reason"), "\"\"") << partial;

    // A run that ends while the anchor waits for its load (the second frame): incomplete, nothing played.
    const ProgramResult early = run(tree, "PSX_EXIT_AFTER_FRAMES=2", "--replay demo.psxrpl --replay-verdict early.json");
    EXPECT_EQ(early.status, 0) << early.out << early.err;
    const std::string waiting = TempTree::read(tree.path("early.json"));
    EXPECT_EQ(json_member(waiting, "result"), "\"incomplete\"") << waiting;
    EXPECT_EQ(json_member(waiting, "frames_played"), "0") << waiting;
    EXPECT_EQ(json_member(waiting, "reason"), "\"\"") << waiting;

    // The END checkpoint's cycle count 12 higher: same RAM, the cycle differs by -12.
    std::string bytes = TempTree::read(tree.path("demo.psxrpl"));
    const std::string tag("\x11\x01\x00\x80\x30\x10\x00\x00", 8);
    const size_t at = bytes.find(tag);
    ASSERT_NE(at, std::string::npos);
    uint64_t cycle = 0;
    std::memcpy(&cycle, bytes.data() + at + 8 + 8, 8);
    cycle += 12;
    std::memcpy(bytes.data() + at + 8 + 8, &cycle, 8);
    tree.write("doctored.psxrpl", bytes);
    const ProgramResult bad = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay doctored.psxrpl --replay-verdict v.json");
    EXPECT_EQ(bad.status, 3) << bad.out << bad.err;
    EXPECT_NE(bad.out.find("result=out_of_sync"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("replay_osd: Replay finished (out of sync: 0 RAM pages, cycle -12)"), std::string::npos);
    EXPECT_EQ(json_member(TempTree::read(tree.path("v.json")), "result"), "\"diverged\"");

    // An anchor that is not a valid state image is refused before anything is loaded.
    std::string broken = TempTree::read(tree.path("demo.psxrpl"));
    const size_t image = broken.find("BXSP");
    ASSERT_NE(image, std::string::npos);
    broken[image + 3] = 'Q';
    tree.write("anchor.psxrpl", broken);
    const ProgramResult anchor = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay anchor.psxrpl");
    EXPECT_EQ(anchor.status, 4) << anchor.out << anchor.err;
    EXPECT_NE(anchor.err.find("replay: anchor state refused: "), std::string::npos) << anchor.err;
    EXPECT_NE(anchor.out.find("replay_osd: Replay not played: the anchor state cannot be loaded"), std::string::npos);
    // One whose header passes but whose sections do not load ends the playback once the load has failed.
    std::string unloadable = TempTree::read(tree.path("demo.psxrpl"));
    std::memset(unloadable.data() + image + 28, 0, 4);  // no sections
    tree.write("sections.psxrpl", unloadable);
    const ProgramResult sections = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay sections.psxrpl");
    EXPECT_EQ(sections.status, 4) << sections.out << sections.err;
    EXPECT_NE(sections.out.find("replay_osd: Replay not played: its anchor state does not load in this build\n"),
              std::string::npos)
        << sections.out;

    // A file that is not a replay is refused: status 4, and the verdict says why.
    tree.write("junk.psxrpl", "PSXRTI3");
    const ProgramResult junk = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay junk.psxrpl --replay-verdict v.json");
    EXPECT_EQ(junk.status, 4) << junk.out << junk.err;
    EXPECT_NE(junk.err.find("replay: Replay not played: short header"), std::string::npos) << junk.err;
    EXPECT_EQ(json_member(TempTree::read(tree.path("v.json")), "result"), "\"failed\"");

    // Recording never overwrites: the existing file refuses, status 5.
    const ProgramResult again = run(tree, "PSX_REPLAY_RECORD_FILE=demo.psxrpl PSX_REPLAY_RECORD_AT=5 "
                                          "PSX_REPLAY_EXIT_AT_END=1");
    EXPECT_EQ(again.status, 5) << again.out << again.err;
    // A file in a folder that does not exist: recorded, then not saved.
    const ProgramResult lost = run(tree, "PSX_REPLAY_RECORD_FILE=gone/r.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                         "PSX_REPLAY_RECORD_FRAMES=10 PSX_REPLAY_EXIT_AT_END=1");
    EXPECT_EQ(lost.status, 5) << lost.out << lost.err;
    EXPECT_NE(lost.out.find("replay_recording: path=gone/r.psxrpl\n"), std::string::npos) << lost.out;
    EXPECT_NE(lost.out.find("replay_osd: Replay not saved: the file already exists or cannot be created\n"),
              std::string::npos)
        << lost.out;
    EXPECT_EQ(lost.out.find("replay_recorded:"), std::string::npos) << lost.out;

    // A file that appears under the recording's name while it records is kept:
    // the recording is not saved over it.
    {
        const int port = debug_free_port();
        tree.write("debug.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
        BackgroundRun late(tree, "--headless --no-launcher --game debug.toml --disc serial.iso",
                           "PSX_EXIT_AFTER_FRAMES=100000 PSX_REPLAY_RECORD_FILE=late.psxrpl PSX_REPLAY_RECORD_AT=30");
        bool recording = false;
        for (int i = 0; i < 2400 && late.running() && !recording; ++i) {
            recording = TempTree::read(tree.path("stdout.txt")).find("replay_recording: path=late.psxrpl\n") !=
                        std::string::npos;
            if (!recording) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(recording) << TempTree::read(tree.path("stdout.txt"));
        // Some frames recorded first, so that there is something to save.
        const uint64_t started = request(port, "{\"cmd\":\"frame\",\"id\":1}").value("frame", 0ull);
        ASSERT_GT(wait_for_frame(port, late, started + 30).value("frame", 0ull), started + 30);
        tree.write("late.psxrpl", "someone else's");
        late.stop();
    }
    EXPECT_EQ(TempTree::read(tree.path("late.psxrpl")), "someone else's");
}

// The replay with `edit` applied to each extension entry's payload (tag, payload).
template <typename Edit>
std::string edit_entries(const std::string& bytes, Edit edit)
{
    const auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    const auto put32 = [](std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    const size_t end = 28 + u32(24);
    std::string ext;
    for (size_t at = 28; at < end;) {
        const uint32_t tag = u32(at), len = u32(at + 4);
        std::string payload = bytes.substr(at + 8, len);
        edit(tag, payload);
        put32(ext, tag);
        put32(ext, uint32_t(payload.size()));
        ext += payload;
        ext.append((4 - payload.size() % 4) % 4, '\0');
        at += 8 + len + (4 - len % 4) % 4;
    }
    std::string out = bytes.substr(0, 24);
    put32(out, uint32_t(ext.size()));
    return out + ext + bytes.substr(end);
}

// The replay with one more extension entry (tag, payload) just before the first entry tagged `before`.
std::string insert_entry(const std::string& bytes, uint32_t before, uint32_t tag, const std::string& payload)
{
    uint32_t ext_len = 0;
    std::memcpy(&ext_len, bytes.data() + 24, 4);
    size_t at = 28;
    for (uint32_t t = 0, len = 0; at < 28 + size_t(ext_len); at += 8 + len + (4 - len % 4) % 4) {
        std::memcpy(&t, bytes.data() + at, 4);
        std::memcpy(&len, bytes.data() + at + 4, 4);
        if (t == before) break;
    }
    const uint32_t len = uint32_t(payload.size());
    std::string entry(8, '\0');
    std::memcpy(entry.data(), &tag, 4);
    std::memcpy(entry.data() + 4, &len, 4);
    entry += payload;
    entry.append((4 - len % 4) % 4, '\0');
    std::string out = bytes.substr(0, at) + entry + bytes.substr(at);
    ext_len += uint32_t(entry.size());
    std::memcpy(out.data() + 24, &ext_len, 4);
    return out;
}

// One word of the state digests entry: digest `index` (frames 0, 60, 120, 180), word `word`
// (frame, core, av, aux, ext).
uint32_t& digest_word(std::string& payload, int index, int word)
{
    return *reinterpret_cast<uint32_t*>(payload.data() + 4 + 20 * index + 4 * word);
}

// A replay whose identity or state digests were changed after it was made:
// each identity that must match refuses it with its reason, a BIOS stem in
// another case and another build play, and a digest that differs is reported
// at its frame (the first one only), failing the replay unless only av differs.
TEST(ReplayRun, AChangedReplayIsRefusedOrReportedWhereItDiffers)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_FILE=r.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                        "PSX_REPLAY_RECORD_FRAMES=200 PSX_REPLAY_TEST_INPUT_SEED=7 "
                                        "PSX_REPLAY_EXIT_AT_END=1");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    const std::string recording = TempTree::read(tree.path("r.psxrpl"));
    const auto play = [&](const std::string& bytes) {
        tree.write("x.psxrpl", bytes);
        return run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay x.psxrpl --replay-verdict v.json");
    };
    const auto text_of = [&](uint32_t want) {
        std::string got;
        edit_entries(recording, [&](uint32_t tag, std::string& payload) {
            if (tag == want) got = payload;
        });
        return got;
    };
    const std::string pin = text_of(route_file::TAG_BUILD_PIN), stem = text_of(route_file::TAG_BIOS_STEM);
    ASSERT_EQ(pin.size(), 40u);
    ASSERT_FALSE(stem.empty());
    ASSERT_EQ(text_of(route_file::TAG_REPLAY_DIGESTS).size(), 4u + 4 * 20) << "digests at frames 0, 60, 120, 180";

    struct Refusal {
        uint32_t tag;
        void (*edit)(std::string&);
        const char* reason;
    };
    const Refusal refusals[] = {
        {route_file::TAG_DISC_SERIAL, [](std::string& p) { p += "X"; }, "it was recorded on a different game or disc image"},
        {route_file::TAG_DISC_DIGEST, [](std::string& p) { p[0] = char(p[0] == 1 ? 2 : 1); },
         "it was recorded on a different game or disc image"},
        {route_file::TAG_DISC_DIGEST, [](std::string& p) { p[35] = char(p[35] ^ 1); },
         "it was recorded on a different game or disc image"},
        {route_file::TAG_BIOS_STEM, [](std::string& p) { p += "2"; }, "it was recorded with a different BIOS"},
        {route_file::TAG_BIOS_STEM, [](std::string& p) { p.pop_back(); }, "it was recorded with a different BIOS"},
        {route_file::TAG_BOOT_MODE, [](std::string& p) { p = p == "lle" ? "hle" : "lle"; },
         "it was recorded with a different boot mode"},
        {route_file::TAG_REPLAY_DIGESTS, [](std::string& p) { std::swap(digest_word(p, 1, 0), digest_word(p, 2, 0)); },
         "state digest order"},
        {route_file::TAG_REPLAY_DIGESTS, [](std::string& p) { digest_word(p, 2, 0) = 60; }, "state digest order"},
        {route_file::TAG_REPLAY_DIGESTS, [](std::string& p) { digest_word(p, 3, 0) = 201; }, "state digest order"},
    };
    for (const Refusal& r : refusals) {
        const ProgramResult refused = play(edit_entries(recording, [&](uint32_t tag, std::string& payload) {
            if (tag == r.tag) r.edit(payload);
        }));
        const std::string message = std::string("Replay not played: ") + r.reason;
        EXPECT_EQ(refused.status, 4) << r.reason << refused.out << refused.err;
        EXPECT_NE(refused.err.find("replay: " + message + "\n"), std::string::npos) << refused.err;
        const std::string verdict = TempTree::read(tree.path("v.json"));
        EXPECT_EQ(json_member(verdict, "result"), "\"failed\"") << r.reason;
        EXPECT_EQ(json_member(verdict, "reason"), "\"" + message + "\"") << verdict;
        EXPECT_EQ(json_member(verdict, "replay"), "\"x.psxrpl\"") << verdict;
    }

    const ProgramResult missing = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay missing.psxrpl");
    EXPECT_EQ(missing.status, 4) << missing.out << missing.err;
    EXPECT_NE(missing.err.find("replay: Replay not played: cannot open the file\n"), std::string::npos) << missing.err;

    // Another build, and the BIOS stem in another case: played, with the notice, in sync.
    std::string other_pin(40, 'a');
    const ProgramResult other = play(edit_entries(recording, [&](uint32_t tag, std::string& payload) {
        if (tag == route_file::TAG_BUILD_PIN) payload = other_pin;
        if (tag == route_file::TAG_BIOS_STEM)
            for (char& c : payload) c = char(std::isalpha(uint8_t(c)) ? c ^ 0x20 : c);
    }));
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_NE(other.out.find("replay_osd: Replay from a different build: it may go out of sync\n"), std::string::npos)
        << other.out;
    EXPECT_NE(other.err.find("replay: recorded on build " + other_pin + " (exe ?), this is " + pin + " (exe "),
              std::string::npos)
        << other.err;
    EXPECT_NE(other.out.find("replay_playing: path=x.psxrpl frames=200 other_build=1 power_on=0 cross_platform=0"),
              std::string::npos);
    EXPECT_NE(other.out.find("result=in_sync"), std::string::npos) << other.out;
    std::string verdict = TempTree::read(tree.path("v.json"));
    EXPECT_EQ(json_member(verdict, "recorded_build"), "\"" + other_pin + "\"") << verdict;
    EXPECT_EQ(json_member(verdict, "player_build"), "\"" + pin + "\"") << verdict;

    // A recorded setting this build cannot apply plays on with a notice naming it.
    const ProgramResult settings = play(edit_entries(recording, [&](uint32_t tag, std::string& payload) {
        if (tag != route_file::TAG_REPLAY_SETTINGS) return;
        if (!payload.empty() && payload.back() != '\n') payload += '\n';
        payload += "frame_pacing=7\n";
    }));
    EXPECT_EQ(settings.status, 0) << settings.out << settings.err;
    EXPECT_NE(settings.out.find("replay_osd: Replay may go out of sync: different frame_pacing\n"), std::string::npos)
        << settings.out;

    // av differs at frame 60 and core at 120: only the first is noted, and av alone keeps the replay in sync.
    uint32_t av = 0, core = 0, at60[4] = {};
    const ProgramResult av_first = play(edit_entries(recording, [&](uint32_t tag, std::string& payload) {
        if (tag != route_file::TAG_REPLAY_DIGESTS) return;
        av = digest_word(payload, 1, 2) ^= 0x10;
        for (int w = 1; w <= 4; ++w) at60[w - 1] = digest_word(payload, 1, w);
        digest_word(payload, 2, 1) ^= 0x10;
    }));
    EXPECT_EQ(av_first.status, 0) << av_first.out << av_first.err;
    char want[160];
    std::snprintf(want, sizeof want,
                  "replay_diverged: frame=60 parts=av core=%08x/%08x av=%08x/%08x aux=%08x/%08x ext=%08x/%08x\n",
                  at60[0], at60[0], av ^ 0x10, av, at60[2], at60[2], at60[3], at60[3]);
    EXPECT_NE(av_first.out.find(want), std::string::npos) << want << av_first.out;
    EXPECT_EQ(av_first.out.find("replay_diverged: frame=120"), std::string::npos) << "later divergences not noted";
    EXPECT_NE(av_first.out.find("digests_checked=4 first_divergence=60 divergence_parts=av\n"), std::string::npos);
    EXPECT_NE(av_first.out.find("result=in_sync"), std::string::npos) << av_first.out;
    verdict = TempTree::read(tree.path("v.json"));
    EXPECT_EQ(json_member(verdict, "result"), "\"in_sync\"") << verdict;
    EXPECT_EQ(json_member(verdict, "first_divergence_frame"), "60");
    EXPECT_EQ(json_member(verdict, "divergence_parts"), "\"av\"");

    // core and ext differ at frame 120: out of sync although RAM and cycle match at the end.
    const ProgramResult bad = play(edit_entries(recording, [&](uint32_t tag, std::string& payload) {
        if (tag != route_file::TAG_REPLAY_DIGESTS) return;
        core = digest_word(payload, 2, 1) ^= 1;
        digest_word(payload, 2, 4) ^= 1;
    }));
    EXPECT_EQ(bad.status, 3) << bad.out << bad.err;
    std::snprintf(want, sizeof want, "replay_diverged: frame=120 parts=core,ext core=%08x/%08x av=", core ^ 1, core);
    EXPECT_NE(bad.out.find(want), std::string::npos) << bad.out;
    EXPECT_TRUE(std::regex_search(bad.out, std::regex("result=out_of_sync cycle=(\\d+) recorded_cycle=\\1 "
                                                      "differing_pages=0 digests_checked=4 first_divergence=120 "
                                                      "divergence_parts=core,ext\n")))
        << bad.out;
    EXPECT_NE(bad.out.find("replay_osd: Replay finished (out of sync: 0 RAM pages, cycle +0)"), std::string::npos);
    verdict = TempTree::read(tree.path("v.json"));
    EXPECT_EQ(json_member(verdict, "result"), "\"diverged\"") << verdict;
    EXPECT_NE(verdict.find("\"divergence_parts\": \"core,ext\",\n"), std::string::npos) << verdict;

    // An earlier checkpoint (frame 100, another cycle count, at a gameplay marker) ahead of the END one: the END
    // one decides.
    RouteCheckpoint early{};
    ASSERT_EQ(text_of(route_file::TAG_CHECKPOINT).size(), sizeof early);
    std::memcpy(&early, text_of(route_file::TAG_CHECKPOINT).data(), sizeof early);
    early.frame = 100;
    early.cycle += 1;
    const std::string marked = insert_entry(recording, route_file::TAG_MARKER, route_file::TAG_MARKER,
                                            std::string("\x64\0\0\0", 4) + char(route_file::MARKER_GAMEPLAY) +
                                                std::string(3, '\0'));
    const ProgramResult two = play(insert_entry(marked, route_file::TAG_CHECKPOINT, route_file::TAG_CHECKPOINT,
                                                std::string(reinterpret_cast<const char*>(&early), sizeof early)));
    EXPECT_EQ(two.status, 0) << two.out << two.err;
    EXPECT_NE(two.out.find("replay_end: frames=200 result=in_sync"), std::string::npos) << two.out;

    // The END checkpoint's RAM hash and three page hashes changed (the first and the last among them): out of sync
    // by three pages.
    const ProgramResult pages = play(edit_entries(recording, [&](uint32_t tag, std::string& payload) {
        if (tag != route_file::TAG_CHECKPOINT) return;
        RouteCheckpoint cp;
        ASSERT_EQ(payload.size(), sizeof cp);
        std::memcpy(&cp, payload.data(), sizeof cp);
        cp.ram_sha256[31] ^= 1;
        cp.page_hash[0] ^= 1;
        cp.page_hash[3] ^= 1;
        cp.page_hash[511] ^= 1;
        std::memcpy(payload.data(), &cp, sizeof cp);
    }));
    EXPECT_EQ(pages.status, 3) << pages.out << pages.err;
    EXPECT_TRUE(std::regex_search(pages.out, std::regex("replay_end: frames=200 result=out_of_sync cycle=(\\d+) "
                                                        "recorded_cycle=\\1 differing_pages=3 digests_checked=4 "
                                                        "first_divergence=-1 divergence_parts=none\n")))
        << pages.out;
    EXPECT_NE(pages.out.find("replay_osd: Replay finished (out of sync: 3 RAM pages, cycle +0)"), std::string::npos);
    verdict = TempTree::read(tree.path("v.json"));
    EXPECT_EQ(json_member(verdict, "differing_ram_pages"), "3") << verdict;
    EXPECT_EQ(json_member(verdict, "first_divergence_frame"), "null") << verdict;
    EXPECT_EQ(json_member(verdict, "divergence_parts"), "null") << verdict;
}

// The record key (F12) in a windowed run: the first press records into the
// first free replay slot and the second saves it there; while a replay plays
// the key records nothing, and with all twelve slots taken there is none.
TEST(ReplayRun, TheRecordKeyRecordsIntoTheFirstFreeSlot)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    make_serial_disc(tree);
    const int port = debug_free_port();
    tree.write("debug.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    const std::string args = "--no-launcher --game debug.toml --renderer opengl --disc serial.iso";
    const auto out = [&] { return TempTree::read(tree.path("stdout.txt")); };
    // Waits (at most two minutes) until the program's output matches `re`.
    const auto wait_out = [&](const BackgroundRun& run, const std::regex& re, std::smatch* m = nullptr) {
        for (int i = 0; i < 2400 && run.running(); ++i) {
            const std::string text = out();
            std::smatch found;
            if (std::regex_search(text, found, re)) {
                if (m) *m = found;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    const auto press = [&](const char* name) {
        return request(port, std::string("{\"cmd\":\"host_key\",\"name\":\"") + name + "\"}").value("ok", false);
    };

    std::string slot1;
    {
        BackgroundRun run(tree, args, "SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_MS=240000");
        ASSERT_TRUE(wait_for_frame(port, run, 5).is_object()) << out();
        ASSERT_TRUE(press("F12"));
        ASSERT_TRUE(wait_out(run, std::regex("replay_recording: path=\\S+\n"))) << out();
        const uint64_t started = request(port, "{\"cmd\":\"frame\"}").value("frame", 0ull);
        wait_for_frame(port, run, started + 300);
        ASSERT_TRUE(press("F12"));
        std::smatch m;
        ASSERT_TRUE(wait_out(run, std::regex("replay_recorded: path=(\\S+_slot01\\.psxrpl) frames=(\\d+)"), &m)) << out();
        slot1 = m[1].str();
        EXPECT_GT(std::stoi(m[2].str()), 30) << "recorded until the second press";
        EXPECT_NE(out().find("replay_osd: Recording replay\n"), std::string::npos) << out();
        EXPECT_NE(out().find("replay_osd: Replay saved: slot 1\n"), std::string::npos) << out();
    }
    const auto file = read_replay(slot1);
    ASSERT_EQ(file->why, nullptr) << file->why;
    EXPECT_EQ(file->ext.power_on, 0u);

    // Another run plays the slot's replay: the key does not record over it; once
    // it has ended, with every slot taken, there is no slot to record into.
    {
        BackgroundRun run(tree, args + " --replay '" + slot1 + "'", "SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_MS=240000");
        ASSERT_TRUE(wait_out(run, std::regex("replay_playing: path="))) << out();
        ASSERT_TRUE(press("F12"));
        EXPECT_TRUE(wait_out(run, std::regex("replay_osd: Replay playing: take over to record\n"))) << out();
        ASSERT_TRUE(wait_out(run, std::regex("replay_end: "))) << out();
        for (int slot = 2; slot <= 12; ++slot) {
            std::string path = slot1;
            path.replace(path.rfind("_slot01"), 7, slot < 10 ? "_slot0" + std::to_string(slot) : "_slot" + std::to_string(slot));
            std::filesystem::copy_file(slot1, path);
        }
        ASSERT_TRUE(press("F12"));
        EXPECT_TRUE(wait_out(run, std::regex("replay_osd: No free replay slots\n"))) << out();
        EXPECT_EQ(out().find("replay_recording:"), std::string::npos) << out();
    }
}

// Recordings of an idle pad: one frame, sixty frames stopped at the next
// boundary (digests at frames 0 and 60, END at 60), 1,801 frames (an anchor
// recording writes no partial copy) and 65,600 (a frame count past 16 bits);
// each one step, named after the game, its length and the time, and saved
// under the file's name.
TEST(ReplayRun, ShortRecordingsHoldTheirFramesDigestsEndAndName)
{
    TempTree tree;
    make_serial_disc(tree);
    struct Row {
        int frames;
        std::vector<uint32_t> digests;
        const char* length;
    };
    std::vector<uint32_t> every_second, long_run;
    for (uint32_t f = 0; f <= 1801; f += 60) every_second.push_back(f);
    for (uint32_t f = 0; f <= 65600; f += 60) long_run.push_back(f);
    for (const Row& row : {Row{1, {0}, "0:00"}, Row{60, {0, 60}, "0:01"}, Row{1801, every_second, "0:30"},
                           Row{65600, long_run, "18:13"}}) {
        const std::string name = "r" + std::to_string(row.frames);
        const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_FILE=" + name +
                                                ".psxrpl PSX_REPLAY_RECORD_AT=30 PSX_REPLAY_RECORD_FRAMES=" +
                                                std::to_string(row.frames) + " PSX_REPLAY_EXIT_AT_END=1"
                                                " PSX_EXIT_AFTER_FRAMES=" + std::to_string(row.frames + 1000));
        ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
        EXPECT_NE(rec.out.find("replay_osd: Replay saved: " + name + "\n"), std::string::npos) << rec.out;
        EXPECT_EQ(rec.out.find("replay_partial:"), std::string::npos) << rec.out;
        EXPECT_NE(rec.out.find("replay_osd: Recording replay\n"), std::string::npos) << rec.out;
        EXPECT_NE(rec.out.find("replay_recorded: path=" + name + ".psxrpl frames=" + std::to_string(row.frames) +
                               " steps=1\n"),
                  std::string::npos)
            << rec.out;
        const auto file = read_replay(tree.path(name + ".psxrpl"));
        ASSERT_EQ(file->why, nullptr) << file->why;
        EXPECT_EQ(file->header.frame_count, uint32_t(row.frames));
        ASSERT_EQ(file->header.step_count, 1u);
        EXPECT_EQ(file->steps[0].count, uint32_t(row.frames));
        EXPECT_EQ(file->steps[0].buttons, 0xffff);
        EXPECT_EQ(file->digest_frames, row.digests);
        EXPECT_EQ(file->markers[0].frame, uint32_t(row.frames));
        EXPECT_EQ(file->markers[0].kind, route_file::MARKER_END);
        EXPECT_EQ(file->checkpoints[0].frame, uint32_t(row.frames));
        EXPECT_GT(file->ext.anchor_length, 0u);
        EXPECT_EQ(file->ext.power_on, 0u);
        EXPECT_NE(std::string(file->ext.settings).find("cd_speed="), std::string::npos) << file->ext.settings;
        EXPECT_TRUE(std::regex_match(file->ext.name, std::regex(std::string("Demo \xC2\xB7 ") + row.length +
                                                                " \xC2\xB7 20[2-9]\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d")))
            << "the start time, not the epoch: " << file->ext.name;
    }
}

// A run that ends right after the boundary the recording started at has
// recorded nothing: nothing is saved; one boundary later one frame is saved.
TEST(ReplayRun, ARunEndingAtTheFirstRecordedBoundarySavesNothing)
{
    TempTree tree;
    make_serial_disc(tree);
    int first = 0;
    for (int n = 31; n < 60 && !first; ++n) {
        const std::string file = "e" + std::to_string(n) + ".psxrpl";
        const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_FILE=" + file + " PSX_REPLAY_RECORD_AT=30 "
                                            "PSX_EXIT_AFTER_FRAMES=" + std::to_string(n));
        ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
        if (rec.out.find("replay_recording: path=" + file) == std::string::npos) continue;
        first = n;
        EXPECT_NE(rec.out.find("replay_osd: Replay not saved: nothing was recorded\n"), std::string::npos) << rec.out;
        EXPECT_FALSE(std::filesystem::exists(tree.path(file)));
    }
    ASSERT_NE(first, 0) << "the recording never started";
    const ProgramResult one = run(tree, "PSX_REPLAY_RECORD_FILE=one.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                        "PSX_EXIT_AFTER_FRAMES=" + std::to_string(first + 1));
    EXPECT_NE(one.out.find("replay_recorded: path=one.psxrpl frames=1 steps=1\n"), std::string::npos) << one.out;
}

// The replay's name from the game's name: cut at a character boundary so that
// name and " · m:ss · date" take at most 96 bytes; a control byte in it
// leaves the recording unsaved.
TEST(ReplayRun, TheReplayNameIsCutToItsLimitAndAControlByteRefusesIt)
{
    TempTree tree;
    make_serial_disc(tree);
    const std::string suffix = " \xC2\xB7 0:00 \xC2\xB7 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d";  // 28 bytes
    std::string accents = "a";
    for (int i = 0; i < 50; ++i) accents += "\xC3\xA9";
    struct Row {
        std::string toml_name, file;
        std::string name;  // a pattern; empty: refused
    };
    const Row rows[] = {
        {std::string(100, 'x'), "long", std::string(68, 'x') + suffix},
        {accents, "accents", accents.substr(0, 67) + suffix},
        {"De\\tmo", "tab", ""},
        {"De\\u007Fmo", "del", ""},
    };
    for (const Row& row : rows) {
        std::string game = kGame;
        game.replace(game.find("\"Demo\""), 6, "\"" + row.toml_name + "\"");
        tree.write("named.toml", game);
        const ProgramResult rec =
            run_program(tree, "--headless --no-launcher --game named.toml --disc serial.iso",
                        "PSX_REPLAY_RECORD_FILE=" + row.file + ".psxrpl PSX_REPLAY_RECORD_AT=30 "
                        "PSX_REPLAY_RECORD_FRAMES=1 PSX_REPLAY_EXIT_AT_END=1");
        const std::string path = tree.path(row.file + ".psxrpl").string();
        if (row.name.empty()) {
            EXPECT_EQ(rec.status, 5) << row.file << rec.out << rec.err;
            EXPECT_NE(rec.out.find("replay_osd: Replay not saved: replay name\n"), std::string::npos) << rec.out;
            EXPECT_NE(rec.err.find("replay: Replay not saved: replay name (" + row.file + ".psxrpl)\n"),
                      std::string::npos)
                << rec.err;
            EXPECT_FALSE(std::filesystem::exists(path)) << row.file;
            continue;
        }
        ASSERT_EQ(rec.status, 0) << row.file << rec.out << rec.err;
        const auto file = read_replay(path);
        ASSERT_EQ(file->why, nullptr) << file->why;
        EXPECT_TRUE(std::regex_match(file->ext.name, std::regex(row.name))) << row.file << ": " << file->ext.name;
    }
}

// The player's own pad during playback, given by a route: holding a button
// from the start never takes over; letting go and then pressing does.
TEST(ReplayRun, PressingAfterLettingGoTakesOverAPlayback)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_FILE=r.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                        "PSX_REPLAY_RECORD_FRAMES=200 PSX_REPLAY_TEST_INPUT_SEED=7 "
                                        "PSX_REPLAY_EXIT_AT_END=1");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    const auto route = [&](const std::string& name, const std::string& first, const std::string& rest) {
        std::string words;
        for (int i = 0; i < 300; ++i) words += (i ? "," : "") + (i < 150 ? first : rest);
        tree.write(name + ".json", "{\"record_size\":8,\"frames\":300,\"words\":[" + words + "],\"entries\":[]}");
        const std::string cmd = "python3 '" ROUTE_WRITER "' container '" + tree.path(name + ".bin").string() + "' '" +
                                tree.path(name + ".json").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    };
    route("held", "65519", "65519");
    route("release", "65535", "65519");

    const ProgramResult held = run(tree, "PSX_REPLAY_EXIT_AT_END=1 PSX_INPUT_ROUTE_FILE=held.bin", "--replay r.psxrpl");
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    EXPECT_NE(held.out.find("replay_end: frames=200 result=in_sync"), std::string::npos) << held.out;

    const ProgramResult taken = run(tree, "PSX_REPLAY_EXIT_AT_END=1 PSX_INPUT_ROUTE_FILE=release.bin",
                                    "--replay r.psxrpl --replay-verdict v.json");
    EXPECT_EQ(taken.status, 4) << taken.out << taken.err;
    EXPECT_NE(taken.out.find("replay_osd: Playback stopped: you have control"), std::string::npos) << taken.out;
    const std::string verdict = TempTree::read(tree.path("v.json"));
    EXPECT_EQ(json_member(verdict, "result"), "\"stopped_by_input\"") << verdict;
    const int played = std::atoi(json_member(verdict, "frames_played").c_str());
    EXPECT_GT(played, 100) << "the neutral frames play on";
    EXPECT_LT(played, 150) << "the press ends it";
}

// While a replay plays port 1 a debug client's pad waits: its analog type is
// not given to the pad the replay drives, and the playback stays in sync.
TEST(ReplayRun, ADebugClientsPadWaitsWhileAReplayPlays)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_FILE=r.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                        "PSX_REPLAY_RECORD_FRAMES=200 PSX_REPLAY_TEST_INPUT_SEED=7 "
                                        "PSX_REPLAY_EXIT_AT_END=1");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    tree.write("game.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(debug_free_port()) + "\n");
    const ProgramResult played = run(tree, "PSX_REPLAY_EXIT_AT_END=1 PSX_DEBUG_INITIAL_PAD_TYPE=1", "--replay r.psxrpl");
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    EXPECT_NE(played.out.find("lumivane: debug cold-boot pad type=1\n"), std::string::npos) << played.out;
    EXPECT_NE(played.out.find("replay_end: frames=200 result=in_sync"), std::string::npos) << played.out;
}

// A replay's frames carry the sticks in record order (each pair swapped), so
// the pad is given them swapped back while the replay plays.
TEST(ReplayRun, APlaybackGivesThePadTheRecordedSticks)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_FILE=r.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                        "PSX_REPLAY_RECORD_FRAMES=1200 PSX_REPLAY_EXIT_AT_END=1");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    std::string bytes = TempTree::read(tree.path("r.psxrpl"));
    uint32_t frames = 0, ext_len = 0;
    std::memcpy(&frames, bytes.data() + 16, 4);
    std::memcpy(&ext_len, bytes.data() + 24, 4);
    ASSERT_EQ(frames, 1200u);
    ASSERT_EQ(bytes.size(), 28 + size_t(ext_len) + 12 * size_t(frames));
    for (uint32_t i = 0; i < frames; ++i) bytes.replace(28 + ext_len + 12 * i + 6, 4, "\x10\x20\x30\x40");
    tree.write("sticks.psxrpl", bytes);

    const int port = debug_free_port();
    tree.write("debug.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    BackgroundRun play(tree, "--headless --no-launcher --game debug.toml --disc serial.iso --replay sticks.psxrpl",
                       "PSX_EXIT_AFTER_FRAMES=100000");
    bool seen = false;
    std::string last;
    for (int i = 0; i < 6000 && play.running() && !seen && !replay_ended(tree); ++i) {
        const nlohmann::json r = request(port, "{\"cmd\":\"pad_status\",\"id\":1}");
        if (!r.is_object() || !r.contains("slot0")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        last = r["slot0"]["sticks"].dump();
        seen = last == "[32,16,64,48]" && !replay_ended(tree);
    }
    EXPECT_TRUE(seen) << last << "\n" << TempTree::read(tree.path("stdout.txt"));
}

TEST(ReplayRun, PowerOnRecordingIsNamedAfterTheGameAndPlaysFromStart)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec =
        run(tree, "PSX_REPLAY_RECORD_BOOT=1 PSX_REPLAY_TEST_INPUT_SEED=9 PSX_EXIT_AFTER_FRAMES=120");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec.out, m,
                                  std::regex("replay_recording: path=(\\S+/replays/Demo-boot-\\d{8}T\\d{6}Z\\.psxrpl) "
                                             "power_on=1 cards=\\d")))
        << rec.out;
    const std::string path = m[1].str();
    ASSERT_TRUE(std::filesystem::exists(path)) << rec.out;
    EXPECT_NE(rec.out.find("replay_recorded: path=" + path), std::string::npos);
    // A power-on replay carries the product it was made with.
    {
        const auto file = read_replay(path);
        ASSERT_EQ(file->why, nullptr) << file->why;
        const ReplayExtensions& ext = file->ext;
        EXPECT_EQ(ext.power_on, 1u);
        EXPECT_NE(std::string(ext.product).find("platform=macos-x64\n"), std::string::npos) << ext.product;
        EXPECT_NE(std::string(ext.product).find("\ncodegen=" + build_codegen() + "\n"), std::string::npos)
            << ext.product;
    }

    const ProgramResult play = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay '" + path + "' --replay-verdict v.json");
    EXPECT_EQ(play.status, 0) << play.out << play.err;
    EXPECT_NE(play.out.find("power_on=1"), std::string::npos);
    EXPECT_NE(play.out.find("result=in_sync"), std::string::npos) << play.out;
    const std::string verdict = TempTree::read(tree.path("v.json"));
    EXPECT_EQ(json_member(verdict, "recorded_codegen"), "\"" + build_codegen() + "\"") << verdict;
    EXPECT_EQ(json_member(verdict, "player_codegen"), "\"" + build_codegen() + "\"") << verdict;
}

// A long power-on recording with both memory cards: the cards' bytes go into
// the replay, and its partial copy, written every 1,800 frames (the second over
// the first), is removed once the whole replay is saved.
TEST(ReplayRun, APowerOnRecordingKeepsItsCardsAndAPartialCopyUntilItIsSaved)
{
    TempTree tree;
    make_serial_disc(tree);
    std::string cards[2] = {std::string(route_file::CARD_BYTES, '\0'), std::string(route_file::CARD_BYTES, '\0')};
    for (size_t i = 0; i < route_file::CARD_BYTES; ++i) {
        cards[0][i] = char(i * 7);
        cards[1][i] = char(i * 13 + 1);
    }
    tree.write("cards/card1.mcd", cards[0]);
    tree.write("cards/card2.mcd", cards[1]);
    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_BOOT=1 PSX_REPLAY_EXIT_AT_END=1 PSX_EXIT_AFTER_FRAMES=3630");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    EXPECT_NE(rec.out.find("replay_osd: Recording replay from power-on\n"), std::string::npos) << rec.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec.out, m, std::regex("replay_recording: path=(\\S+)\\.psxrpl power_on=1 cards=3\n")))
        << rec.out;
    const std::string stem = m[1].str();
    // The second copy replaces the first.
    for (const char* frames : {"1800", "3600"}) {
        const std::string line = "replay_partial: path=" + stem + ".partial.psxrpl frames=" + frames + "\n";
        const size_t at = rec.out.find(line);
        EXPECT_NE(at, std::string::npos) << line << rec.out;
        EXPECT_EQ(rec.out.find(line, at + 1), std::string::npos) << "one copy each: " << line;
    }
    size_t copies = 0;
    for (size_t at = rec.out.find("replay_partial: "); at != std::string::npos; at = rec.out.find("replay_partial: ", at + 1))
        ++copies;
    EXPECT_EQ(copies, 2u) << "a copy every 1,800 frames only";
    EXPECT_EQ(rec.err.find("partial copy not written"), std::string::npos) << rec.err;
    EXPECT_FALSE(std::filesystem::exists(stem + ".partial.psxrpl"));
    const auto file = read_replay(stem + ".psxrpl");
    ASSERT_EQ(file->why, nullptr) << file->why;
    EXPECT_GT(file->header.frame_count, 3600u);
    EXPECT_EQ(file->digest_frames.size(), file->header.frame_count / 60 + 1);
    EXPECT_EQ(file->ext.card_mask, 3u);
    EXPECT_NE(std::string(file->ext.settings).find("cd_speed="), std::string::npos) << file->ext.settings;
    EXPECT_TRUE(std::regex_search(file->ext.name, std::regex(" \xC2\xB7 1:00 \xC2\xB7 20[2-9]\\d-\\d\\d-\\d\\d ")))
        << "the start time, not the epoch: " << file->ext.name;
    const std::string bytes = TempTree::read(stem + ".psxrpl");
    ASSERT_GE(bytes.size(), file->ext.cards_offset + 2 * route_file::CARD_BYTES);
    EXPECT_TRUE(bytes.compare(file->ext.cards_offset, route_file::CARD_BYTES, cards[0]) == 0) << "card 1";
    EXPECT_TRUE(bytes.compare(file->ext.cards_offset + route_file::CARD_BYTES, route_file::CARD_BYTES, cards[1]) == 0)
        << "card 2";

    // Played over other cards: the replay's own are in while it plays (an
    // absent one shows nothing), and the player's are back once it has ended.
    const std::string other(route_file::CARD_BYTES, '\x5A');
    const auto hex = [](const std::string& card) {
        std::string out;
        char byte[3];
        for (size_t i = 4096; i < 4112 && !card.empty(); ++i) {
            std::snprintf(byte, sizeof byte, "%02x", unsigned(uint8_t(card[i])));
            out += byte;
        }
        return out;
    };
    const int port = debug_free_port();
    tree.write("debug.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    const auto plays_with = [&](const std::string& replay, const std::string& one, const std::string& two) {
        BackgroundRun play(tree, "--headless --no-launcher --game debug.toml --disc serial.iso --replay '" + replay + "'",
                           "PSX_EXIT_AFTER_FRAMES=100000");
        const auto shown = [&](int slot) {
            const nlohmann::json r = request(port, "{\"cmd\":\"card_buffer_dump\",\"id\":1,\"slot\":" +
                                                       std::to_string(slot) + ",\"offset\":4096,\"len\":16}");
            return r.is_object() ? r.value("hex", std::string()) : std::string();
        };
        bool during = false, after = false;
        for (int i = 0; i < 6000 && play.running() && !after; ++i) {
            const bool ended = replay_ended(tree);
            const bool started = TempTree::read(tree.path("stdout.txt")).find("replay_playing: ") != std::string::npos;
            const std::string got[2] = {shown(0), shown(1)};
            if (started && got[0] == hex(one) && got[1] == hex(two) && !replay_ended(tree)) during = true;
            if (ended && got[0] == hex(other) && got[1] == hex(other)) after = true;
            if (got[1].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(during) << "the replay's cards while it plays\n" << TempTree::read(tree.path("stdout.txt"));
        EXPECT_TRUE(after) << "the player's cards after the end\n" << TempTree::read(tree.path("stdout.txt"));
    };
    tree.write("cards/card1.mcd", other);
    tree.write("cards/card2.mcd", other);
    plays_with(stem + ".psxrpl", cards[0], cards[1]);

    // The same replay carrying the second card alone.
    tree.write("alone.psxrpl", edit_entries(bytes, [&](uint32_t tag, std::string& payload) {
                   if (tag == route_file::TAG_REPLAY_CARDS) payload = std::string("\x02\0\0\0", 4) + cards[1];
               }));
    plays_with(tree.path("alone.psxrpl").string(), "", cards[1]);

    // A player's card with an extension tail cannot be swapped out: the replay
    // ends failed before it plays.
    tree.write("cards/card1.mcd", other + "tail");
    const ProgramResult tail = run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay '" + stem + ".psxrpl' --replay-verdict v.json");
    EXPECT_EQ(tail.status, 4) << tail.out << tail.err;
    EXPECT_NE(tail.out.find("replay_osd: Replay not played: its memory cards cannot be inserted\n"), std::string::npos)
        << tail.out;
    EXPECT_EQ(tail.out.find("replay_playing:"), std::string::npos) << tail.out;
    EXPECT_EQ(json_member(TempTree::read(tree.path("v.json")), "result"), "\"failed\"");
    EXPECT_EQ(TempTree::read(tree.path("cards/card1.mcd")), other + "tail");
}

// A power-on recording or playback in a run that does not begin at power-on
// (a state is loaded at start) is refused and says why; a recording asked for
// while a replay plays is refused.
TEST(ReplayRun, APowerOnReplayOutsidePowerOnIsRefused)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult late =
        run(tree, "PSX_LOAD_SLOT=1 PSX_REPLAY_RECORD_BOOT=1 PSX_REPLAY_EXIT_AT_END=1 PSX_EXIT_AFTER_FRAMES=30");
    EXPECT_EQ(late.status, 5) << late.out << late.err;
    EXPECT_NE(late.out.find("replay_osd: Replay not recorded: a replay from power-on must start at boot\n"),
              std::string::npos)
        << late.out;
    EXPECT_EQ(late.out.find("replay_recording:"), std::string::npos) << late.out;

    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_BOOT=1 PSX_EXIT_AFTER_FRAMES=60");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec.out, m, std::regex("replay_recorded: path=(\\S+\\.psxrpl)"))) << rec.out;
    const ProgramResult play = run(tree, "PSX_LOAD_SLOT=1 PSX_REPLAY_EXIT_AT_END=1", "--replay '" + m[1].str() + "'");
    EXPECT_EQ(play.status, 4) << play.out << play.err;
    EXPECT_NE(play.err.find("replay: Replay not played: it starts at power-on: play it from startup (--replay FILE)\n"),
              std::string::npos)
        << play.err;

    // A recording asked for while a replay plays is refused without a word.
    const ProgramResult both = run(tree, "PSX_REPLAY_RECORD_FILE=both.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                         "PSX_REPLAY_EXIT_AT_END=1", "--replay '" + m[1].str() + "'");
    EXPECT_EQ(both.status, 5) << both.out << both.err;
    EXPECT_NE(both.out.find("replay_playing: path="), std::string::npos) << both.out;
    EXPECT_EQ(both.out.find("Replay not recorded"), std::string::npos) << both.out;
    EXPECT_FALSE(std::filesystem::exists(tree.path("both.psxrpl")));
}

// A recording the run cannot make is refused before it starts, with its
// reason: a disc without a boot serial has no identity to record, and a memory
// card with an extension tail cannot go into the replay.
TEST(ReplayRun, ARecordingTheRunCannotMakeIsRefusedWithItsReason)
{
    TempTree tree;
    make_serial_disc(tree);
    struct Row {
        std::string disc, card1, reason;
    };
    const Row rows[] = {
        {DEMO_DISC_DIR "/demo.iso", "", "a disc with a boot serial and a BIOS file are required"},
        {"serial.iso", std::string(route_file::CARD_BYTES, '\0') + "tail",
         "extended memory cards are not supported by this replay format"},
    };
    for (const Row& row : rows) {
        if (!row.card1.empty()) tree.write("cards/card1.mcd", row.card1);
        const ProgramResult rec = run_program(tree, "--headless --no-launcher --game game.toml --disc '" + row.disc + "'",
                                              "PSX_EXIT_AFTER_FRAMES=20000 PSX_REPLAY_RECORD_FILE=no.psxrpl "
                                              "PSX_REPLAY_RECORD_AT=30 PSX_REPLAY_EXIT_AT_END=1");
        EXPECT_EQ(rec.status, 5) << row.reason << rec.out << rec.err;
        EXPECT_NE(rec.out.find("replay_osd: Replay not recorded: " + row.reason + "\n"), std::string::npos) << rec.out;
        EXPECT_EQ(rec.out.find("replay_recording:"), std::string::npos) << rec.out;
        EXPECT_FALSE(std::filesystem::exists(tree.path("no.psxrpl"))) << row.reason;
    }
}

// The product a power-on replay carries decides how it is played: the same
// build on another platform plays with its own notice, another executable as
// another build, and the BIOS is judged by its CRC (letters in either case)
// before its file name.
TEST(ReplayRun, APowerOnReplaysProductNamesItsPlatformExecutableAndBios)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_BOOT=1 PSX_EXIT_AFTER_FRAMES=60");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec.out, m, std::regex("replay_recorded: path=(\\S+\\.psxrpl)"))) << rec.out;
    const std::string recording = TempTree::read(m[1].str());
    std::string pin, product;
    edit_entries(recording, [&](uint32_t tag, std::string& payload) {
        if (tag == route_file::TAG_BUILD_PIN) pin = payload;
        if (tag == route_file::TAG_REPLAY_PRODUCT) product = payload;
    });
    ASSERT_TRUE(std::regex_search(product, m,
                                  std::regex("^exe_sha256=([0-9a-f]{64})\ncodegen=[0-9a-f]{8}\nbios_crc32=([0-9a-f]{8})\n"
                                             "renderer=[^\n]*\nplatform=macos-x64\n$")))
        << product;
    const std::string exe = m[1].str(), crc = m[2].str();
    const auto play = [&](const std::string& from, const std::string& to, const std::string& stem_suffix = "",
                          const std::string& other_pin = "") {
        std::string changed = product;
        if (!from.empty()) changed.replace(changed.find(from), from.size(), to);
        tree.write("x.psxrpl", edit_entries(recording, [&](uint32_t tag, std::string& payload) {
                       if (tag == route_file::TAG_REPLAY_PRODUCT) payload = changed;
                       if (tag == route_file::TAG_BIOS_STEM) payload += stem_suffix;
                       if (tag == route_file::TAG_BUILD_PIN && !other_pin.empty()) payload = other_pin;
                   }));
        return run(tree, "PSX_REPLAY_EXIT_AT_END=1", "--replay x.psxrpl --replay-verdict v.json");
    };
    const auto verdict = [&](const char* key) { return json_member(TempTree::read(tree.path("v.json")), key); };

    const ProgramResult platform = play("platform=macos-x64", "platform=linux-arm64");
    EXPECT_EQ(platform.status, 0) << platform.out << platform.err;
    EXPECT_NE(platform.out.find("replay_playing: path=x.psxrpl frames="),
              std::string::npos)
        << platform.out;
    EXPECT_NE(platform.out.find(" other_build=0 power_on=1 cross_platform=1\n"), std::string::npos) << platform.out;
    EXPECT_NE(platform.out.find("replay_osd: Replay from the same build on another platform (linux-arm64)\n"),
              std::string::npos)
        << platform.out;
    EXPECT_NE(platform.err.find("replay: recorded on build " + pin + " for linux-arm64 (exe " + exe +
                                "), this is the macos-x64 build (exe " + exe + ")\n"),
              std::string::npos)
        << platform.err;
    EXPECT_EQ(verdict("cross_platform"), "true");
    EXPECT_EQ(verdict("recorded_platform"), "\"linux-arm64\"");
    EXPECT_EQ(verdict("player_platform"), "\"macos-x64\"");

    // Another build on another platform is another build, not the same one elsewhere.
    const ProgramResult elsewhere = play("platform=macos-x64", "platform=linux-arm64", "", std::string(40, 'a'));
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
    EXPECT_NE(elsewhere.out.find(" other_build=1 power_on=1 cross_platform=0\n"), std::string::npos) << elsewhere.out;
    EXPECT_NE(elsewhere.out.find("replay_osd: Replay from a different build: it may go out of sync\n"), std::string::npos)
        << elsewhere.out;
    EXPECT_EQ(verdict("cross_platform"), "false");

    const std::string other_exe(64, 'b');
    const ProgramResult build = play("exe_sha256=" + exe, "exe_sha256=" + other_exe);
    EXPECT_EQ(build.status, 0) << build.out << build.err;
    EXPECT_NE(build.out.find("other_build=1 power_on=1 cross_platform=0"), std::string::npos) << build.out;
    EXPECT_NE(build.err.find("replay: recorded on build " + pin + " (exe " + other_exe + "), this is " + pin +
                             " (exe " + exe + ")\n"),
              std::string::npos)
        << build.err;
    EXPECT_EQ(verdict("recorded_exe_sha256"), "\"" + other_exe + "\"");
    EXPECT_EQ(verdict("player_exe_sha256"), "\"" + exe + "\"");

    // A product without an executable's digest compares only the builds.
    const ProgramResult no_exe = play("exe_sha256=" + exe + "\n", "");
    EXPECT_EQ(no_exe.status, 0) << no_exe.out << no_exe.err;
    EXPECT_NE(no_exe.out.find("other_build=0 power_on=1 cross_platform=0"), std::string::npos) << no_exe.out;
    EXPECT_NE(no_exe.out.find("replay_osd: Replay playing\n"), std::string::npos) << no_exe.out;
    EXPECT_EQ(verdict("recorded_exe_sha256"), "\"\"");
    // Recorded values longer than their fields are cut: 64, 15 and 23 characters.
    const std::string codegen = product.substr(product.find("codegen=") + 8, 8);
    std::string longer = product;
    longer.replace(longer.find(exe), exe.size(), exe + "ff");
    longer.replace(longer.find("codegen=") + 8, 8, codegen + "0123456789");
    longer.replace(longer.find("platform=macos-x64"), 18, "platform=macos-x64-0123456789abcdef");
    const ProgramResult cut = play(product, longer);
    EXPECT_EQ(cut.status, 0) << cut.out << cut.err;
    EXPECT_NE(cut.out.find(" other_build=0 power_on=1 cross_platform=1\n"), std::string::npos) << cut.out;
    EXPECT_EQ(verdict("recorded_exe_sha256"), "\"" + exe + "\"");
    EXPECT_EQ(verdict("recorded_codegen"), "\"" + codegen + "0123456\"");
    EXPECT_EQ(verdict("recorded_platform"), "\"macos-x64-0123456789abc\"");
    // A last line without its newline ends the text, and a key it lacks reads as empty.
    const ProgramResult unended = play("platform=macos-x64\n", "os=macos");
    EXPECT_EQ(unended.status, 0) << unended.out << unended.err;
    EXPECT_NE(unended.out.find("other_build=0 power_on=1 cross_platform=0"), std::string::npos) << unended.out;
    EXPECT_EQ(verdict("recorded_platform"), "\"\"");

    // A CRC that differs in its first or its last character is another BIOS.
    for (size_t at : {size_t(0), size_t(7)}) {
        std::string other_crc = crc;
        other_crc[at] = other_crc[at] == '0' ? '1' : '0';
        const ProgramResult bios = play("bios_crc32=" + crc, "bios_crc32=" + other_crc);
        EXPECT_EQ(bios.status, 4) << at << bios.out << bios.err;
        EXPECT_NE(bios.err.find("replay: Replay not played: it was recorded with a different BIOS\n"), std::string::npos)
            << at << bios.err;
    }
    // The CRC in capitals is the same BIOS, and a matching CRC outweighs another file name.
    std::string upper = crc;
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    const ProgramResult same_bios = play("bios_crc32=" + crc, "bios_crc32=" + upper, "2");
    EXPECT_EQ(same_bios.status, 0) << same_bios.out << same_bios.err;
    EXPECT_NE(same_bios.out.find("result=in_sync"), std::string::npos) << same_bios.out;
    // Without a CRC the file name decides.
    const ProgramResult stem = play("bios_crc32=" + crc + "\n", "", "2");
    EXPECT_EQ(stem.status, 4) << stem.out << stem.err;
    EXPECT_NE(stem.err.find("replay: Replay not played: it was recorded with a different BIOS\n"), std::string::npos)
        << stem.err;
}

// Automatic movie skipping belongs to the replay: one recorded with a mod that
// switches it on plays with it on for a player whose own is off, and the
// player's setting is back once the replay has ended.
TEST(ReplayRun, AMovieSkipRecordedOnPlaysBackOnWhileThePlayersIsOff)
{
    TempTree tree;
    make_serial_disc(tree);
    const std::string program = copy_program(tree).string();
    tree.write("bin/mods/installed/skip/1.0.0/manifest.toml",
               "format_version = 11\nid = \"skip\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\n"
               "game_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n[[plugin]]\n"
               "feature = \"f\"\nid = \"test.fmv-skip\"\n");
    const ProgramResult rec =
        run_program(tree, "--headless --no-launcher --game game.toml --disc serial.iso",
                    "LD_PRELOAD='" NATIVE_MOD_PLUGIN "' PSX_REPLAY_RECORD_BOOT=1 PSX_EXIT_AFTER_FRAMES=6000", program);
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    ASSERT_NE(rec.out.find("lumivane: mod enabled automatic FMV skipping\n"), std::string::npos) << rec.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rec.out, m, std::regex("replay_recorded: path=(\\S+\\.psxrpl)"))) << rec.out;
    const std::string path = m[1].str();

    // The player's own run: no mod, so no movie skipping.
    std::filesystem::remove_all(tree.path("bin/mods"));
    const int port = debug_free_port();
    tree.write("debug.toml", kGame + "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    BackgroundRun play(tree, "--headless --no-launcher --game debug.toml --disc serial.iso --replay '" + path + "'",
                       "PSX_EXIT_AFTER_FRAMES=100000", program);
    const ReplayWatch skip = watch_replay(tree, play, port, "{\"cmd\":\"fmv_state\",\"id\":1}", "auto_skip_fmv", 1, 0);
    const std::string out = TempTree::read(tree.path("stdout.txt"));
    EXPECT_TRUE(skip.during) << "on while the replay plays\n" << out;
    EXPECT_TRUE(skip.after) << "the player's own (off) back after the end\n" << out;
    EXPECT_NE(out.find("result=in_sync"), std::string::npos) << out;
}

std::string slot_path(int slot)
{
    char p[1024];
    return replay_session_slot_path(slot, p, sizeof p) ? std::string(p) : std::string();
}

// The display name as an export names its file.
std::string file_name_of(std::string name)
{
    for (size_t at; (at = name.find("\xC2\xB7")) != std::string::npos;) name.replace(at, 2, "-");
    for (char& c : name)
        if (c == ':') c = '_';
    return name;
}

// Replay slots beside the save states, with a recording the program made: slot
// info, exports, renames, deletes and the next free slot.
TEST(ReplaySlots, InfoExportRenameDeleteAndTheNextFreeSlot)
{
    TempTree tree;
    make_serial_disc(tree);
    const ProgramResult rec = run(tree, "PSX_REPLAY_RECORD_FILE=r.psxrpl PSX_REPLAY_RECORD_AT=30 "
                                        "PSX_REPLAY_RECORD_FRAMES=60 PSX_REPLAY_EXIT_AT_END=1");
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
    const std::string recording = TempTree::read(tree.path("r.psxrpl"));
    ASSERT_FALSE(recording.empty()) << rec.out;

    savestate_configure(tree.path("saves").c_str(), 0x1234u, 0x80010000u, "openbios", 0);
    EXPECT_EQ(slot_path(0), tree.path("saves/openbios/replay_80010000_slot01.psxrpl").string());
    EXPECT_EQ(slot_path(11), tree.path("saves/openbios/replay_80010000_slot12.psxrpl").string());
    EXPECT_EQ(slot_path(12), "") << "twelve slots";
    EXPECT_EQ(replay_session_next_free_slot(), 0);
    for (int slot : {0, 2}) std::filesystem::copy_file(tree.path("r.psxrpl"), slot_path(slot));
    EXPECT_EQ(replay_session_next_free_slot(), 1);

    // An empty slot, and one past the last, do not play; the verdict says why,
    // though nothing has played in this process.
    replay_session_set_verdict_path(tree.path("slot-verdict.json").c_str());
    for (int slot : {1, 12}) {
        EXPECT_EQ(replay_session_play_slot(slot), 0) << slot;
        EXPECT_EQ(replay_session_last_result(), replay_result::FAILED) << slot;
        const std::string refused = TempTree::read(tree.path("slot-verdict.json"));
        EXPECT_EQ(json_member(refused, "result"), "\"failed\"") << refused;
        EXPECT_EQ(json_member(refused, "reason"), "\"Replay not played: that slot is empty\"") << refused;
        EXPECT_EQ(json_member(refused, "frames_played"), "0") << refused;
    }
    replay_session_set_verdict_path(nullptr);
    // A slot that holds a replay is handed to the player, which reads it and, with no game running here, refuses it.
    replay_session_set_verdict_path(tree.path("slot-verdict.json").c_str());
    EXPECT_EQ(replay_session_play_slot(0), 0);
    replay_session_set_verdict_path(nullptr);
    const std::string read = TempTree::read(tree.path("slot-verdict.json"));
    EXPECT_EQ(json_member(read, "replay"), "\"" + slot_path(0) + "\"") << read;
    EXPECT_EQ(json_member(read, "reason"), "\"Replay not played: a disc with a boot serial and a BIOS file are required\"")
        << read;
    // Each start begins afresh: a refused power-on replay leaves nothing of
    // itself in the next one's verdict; the path kept is cut to 1,023 bytes.
    const ProgramResult boot = run(tree, "PSX_REPLAY_RECORD_BOOT=1 PSX_EXIT_AFTER_FRAMES=60");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(boot.out, found, std::regex("replay_recorded: path=(\\S+)"))) << boot.out;
    const std::string power_on = found[1].str();
    const std::string long_path = tree.path(std::string(1100, 'r')).string();
    replay_session_set_verdict_path(tree.path("slot-verdict.json").c_str());
    EXPECT_EQ(replay_session_play_file(power_on.c_str()), 0);
    EXPECT_EQ(json_member(TempTree::read(tree.path("slot-verdict.json")), "power_on"), "true");
    EXPECT_EQ(replay_session_play_slot(0), 0);
    EXPECT_EQ(json_member(TempTree::read(tree.path("slot-verdict.json")), "power_on"), "false");
    EXPECT_EQ(replay_session_play_file(long_path.c_str()), 0);
    const std::string cut = TempTree::read(tree.path("slot-verdict.json"));
    EXPECT_EQ(json_member(cut, "replay"), "\"" + long_path.substr(0, 1023) + "\"") << cut;
    EXPECT_EQ(json_member(cut, "reason"), "\"Replay not played: cannot open the file\"") << cut;
    // A file that is no replay is refused, and closed again.
    tree.write("junk.psxrpl", "not a replay");
    const auto open_files = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const auto files_before = open_files();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(replay_session_play_file(tree.path("junk.psxrpl").c_str()), 0);
    EXPECT_EQ(open_files(), files_before) << "no file left open";
    EXPECT_EQ(json_member(TempTree::read(tree.path("slot-verdict.json")), "reason"), "\"Replay not played: short header\"");
    replay_session_set_verdict_path(nullptr);

    // The recording's own name and thumbnail.
    char name[128] = {};
    std::vector<uint32_t> thumb(128 * 96, 0xDEADBEEFu);
    ASSERT_EQ(replay_session_slot_info(0, name, sizeof name, thumb.data()), 1);
    EXPECT_EQ(std::string(name).rfind("Demo \xC2\xB7 0:0", 0), 0u) << name;
    EXPECT_NE(thumb[0], 0xDEADBEEFu) << "the thumbnail was read";

    // Exports: named after the replay, then with a counter; the slot's bytes as they are.
    char out[1024];
    ASSERT_EQ(replay_session_export_slot(0, out, sizeof out), 1);
    const std::string folder = tree.path("saves/openbios/replays").string();
    EXPECT_EQ(std::string(out), folder + "/" + file_name_of(name) + ".psxrpl");
    EXPECT_EQ(TempTree::read(out), recording);
    ASSERT_EQ(replay_session_export_slot(0, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), folder + "/" + file_name_of(name) + "-1.psxrpl");
    EXPECT_EQ(replay_session_export_slot(1, out, sizeof out), 0) << "an empty slot";

    // Renames: the new name reads back, the rest of the file stays a valid replay; bad names are refused.
    ASSERT_EQ(replay_session_rename_slot(0, "Boss fight \xC3\xA9t\xC3\xA9"), 1);
    ASSERT_EQ(replay_session_slot_info(0, name, sizeof name, nullptr), 1);
    EXPECT_STREQ(name, "Boss fight \xC3\xA9t\xC3\xA9");
    ASSERT_EQ(replay_session_rename_slot(0, "Boss fight \xC3\xA9t\xC3\xA9"), 1) << "the same name again";
    EXPECT_FALSE(std::filesystem::exists(slot_path(0) + ".rename"));
    const std::string renamed = TempTree::read(slot_path(0));
    for (const char* bad : {"", "tab\there", "del\x7F"}) EXPECT_EQ(replay_session_rename_slot(0, bad), 0) << bad;
    EXPECT_EQ(replay_session_rename_slot(0, std::string(97, 'x').c_str()), 0);
    EXPECT_EQ(TempTree::read(slot_path(0)), renamed) << "a refused rename leaves the slot as it was";
    EXPECT_EQ(replay_session_rename_slot(5, "nothing there"), 0);
    ASSERT_EQ(replay_session_export_slot(0, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), folder + "/Boss fight _t_.psxrpl") << "non-ASCII characters become underscores";

    // A slot file that is no replay: no info, no rename, exported under the serial and the time as it is.
    tree.write(std::filesystem::relative(slot_path(3), tree.root()).string(), "not a replay");
    EXPECT_EQ(replay_session_slot_exists(3), 1);
    EXPECT_EQ(replay_session_slot_info(3, name, sizeof name, nullptr), 0);
    EXPECT_EQ(replay_session_rename_slot(3, "x"), 0);
    ASSERT_EQ(replay_session_export_slot(3, out, sizeof out), 1);
    EXPECT_EQ(std::string(out).rfind(folder + "/replay-", 0), 0u) << out;
    EXPECT_EQ(TempTree::read(out), "not a replay");

    // Deletes, and a full set of slots.
    ASSERT_EQ(replay_session_delete_slot(2), 1);
    EXPECT_EQ(replay_session_slot_exists(2), 0);
    EXPECT_EQ(replay_session_delete_slot(2), 0);
    for (int slot = 0; slot < 12; ++slot)
        if (!replay_session_slot_exists(slot)) std::filesystem::copy_file(tree.path("r.psxrpl"), slot_path(slot));
    EXPECT_EQ(replay_session_next_free_slot(), -1);
    ASSERT_EQ(replay_session_delete_slot(11), 1);
    EXPECT_EQ(replay_session_next_free_slot(), 11);
}

}  // namespace
