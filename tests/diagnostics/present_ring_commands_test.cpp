// The presented-image ring, host present ring, GPU timeline and renderer
// report commands over a real socket, with no renderer in the process.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/gpu_timeline.h"
#include "diagnostics/present_image_ring.h"
#include "diagnostics/rings.h"
#include "runtime/bus/frame_counter.h"
#include "tests/config/temp_tree.h"
#include "tests/support/polled_json_debug_server.h"

namespace {

using nlohmann::json;

// Puts known pictures and records into process-wide diagnostic rings, asks the debug server about
// them and compares the reply with what the rings themselves report. A request goes out through
// ask, which returns the raw reply text, or ask_json, which returns it parsed. The rings outlive a
// test, so indices and spans are read from the ring before the request instead of being assumed.
// The last two tests need empty rings and therefore run their checks in a child process.
class PresentRingCommands : public PolledJsonDebugServer {};

// Runs the test body inside a folder of its own, since pictures are written only below the working directory.
struct InTempDir {
    // The constructor body runs after both members are built, so old holds the starting directory.
    // The destructor body runs before either is destroyed, so the process has left the folder by
    // the time tree goes away.
    TempTree tree;
    std::filesystem::path old = std::filesystem::current_path();
    InTempDir() { std::filesystem::current_path(tree.root()); }
    ~InTempDir() { std::filesystem::current_path(old); }
};

// The first pixel of a PNG the writer made: one stored deflate block right after the header.
std::vector<int> first_pixel(const std::string& png)
{
    // Offsets follow from the PNG layout: 8 signature bytes and a 25 byte IHDR chunk end at 33,
    // the IDAT length fills 33 to 36 and its type 37 to 40. Then come 2 zlib bytes, 5 bytes of
    // stored block header and the filter byte of the first row at 48, so the pixel starts at 49.
    // Byte 51 is the last one read, hence the minimum of 52. Other input gives an empty vector,
    // which matches no expected pixel.
    if (png.size() < 52 || png.compare(37, 4, "IDAT") != 0) return {};
    return {uint8_t(png[49]), uint8_t(png[50]), uint8_t(png[51])};
}

int be32(const std::string& s, size_t at)
{
    // Most significant byte first, as PNG stores its integers: 00 00 00 A0 gives 160. The casts
    // stop bytes from 0x80 up from sign extending over the others. The caller must make sure that
    // at + 3 lies inside the string.
    return int(uint8_t(s[at])) << 24 | int(uint8_t(s[at + 1])) << 16 | int(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

TEST_F(PresentRingCommands, ImageRingStatsNameTheHeldFramesAndTheirSequences)
{
    const std::vector<uint32_t> red(320 * 240, 0x00FF0000), blue(320 * 240, 0x000000FF);
    present_image_ring_push_argb(900001, red.data(), 320, 240, 320);
    present_image_ring_push_argb(900002, blue.data(), 320, 240, 320);
    uint32_t seq_lo = 0, seq_hi = 0;
    // The expected spans come from the ring itself, since pictures pushed by another test may
    // still be held; the lower bounds below rest on the two pushed here.
    present_image_ring_sequence_span(&seq_lo, &seq_hi);
    int lo = 0, hi = 0;
    const int count = present_image_ring_span(&lo, &hi);

    const json stats = ask_json("{\"cmd\":\"present_image_ring_stats\",\"id\":3}");
    EXPECT_EQ(stats["id"], 3);
    EXPECT_EQ(stats["count"], count) << stats.dump();
    EXPECT_GE(count, 2);
    EXPECT_EQ(stats["newest"], hi);
    EXPECT_GE(hi, 900002);
    EXPECT_EQ(stats["oldest"], lo);
    EXPECT_EQ(stats["newest_sequence"], seq_hi);
    EXPECT_EQ(stats["oldest_sequence"], seq_lo);
    EXPECT_LT(seq_lo, seq_hi);
    EXPECT_EQ(stats["frozen"], 0);
    EXPECT_EQ(stats["capacity"], 600);
    EXPECT_EQ(stats["height"], 120);
    present_image_ring_set_frozen(1);
    EXPECT_EQ(ask_json("{\"cmd\":\"present_image_ring_stats\"}")["frozen"], 1);
    present_image_ring_set_frozen(0);
}

TEST_F(PresentRingCommands, ImageRingGetWritesTheFrameOrSequenceAsked)
{
    InTempDir dir;
    const std::vector<uint32_t> red(320 * 240, 0x00FF0000), blue(320 * 240, 0x000000FF);
    present_image_ring_push_argb(910001, red.data(), 320, 240, 320);
    present_image_ring_push_argb(910002, blue.data(), 320, 240, 320);
    uint32_t seq_lo = 0, seq_hi = 0;
    present_image_ring_sequence_span(&seq_lo, &seq_hi);

    // The raw text is compared, which also fixes the order of the members. Asked by frame, the
    // reply gives -1 as the sequence, and the 320x240 picture comes back at 160x120.
    EXPECT_EQ(ask("{\"cmd\":\"present_image_ring_get\",\"id\":1,\"frame\":910001,\"path\":\"red.png\"}"),
              "{\"id\":1,\"ok\":true,\"frame\":910001,\"sequence\":-1,\"width\":160,\"height\":120}\n");
    const std::string red_png = TempTree::read(dir.tree.path("red.png"));
    // Fatal on failure, since be32 reads as far as byte 23 and a missing file must not lead it
    // past the end of the string.
    ASSERT_GT(red_png.size(), 24u);
    EXPECT_EQ(be32(red_png, 16), 160);
    EXPECT_EQ(be32(red_png, 20), 120);
    // Red went in as 255 and comes out as 248, which is 31 * 8: the low three bits of the channel
    // do not survive the ring.
    EXPECT_EQ(first_pixel(red_png), (std::vector<int>{248, 0, 0}));

    // By sequence number the reply names the frame the picture was taken at.
    EXPECT_EQ(ask("{\"cmd\":\"present_image_ring_get\",\"id\":2,\"sequence\":" + std::to_string(seq_hi) +
                  ",\"path\":\"blue.png\"}"),
              "{\"id\":2,\"ok\":true,\"frame\":910002,\"sequence\":" + std::to_string(seq_hi) +
                  ",\"width\":160,\"height\":120}\n");
    EXPECT_EQ(first_pixel(TempTree::read(dir.tree.path("blue.png"))), (std::vector<int>{0, 0, 248}));
    // Frame 0 is a frame like any other.
    present_image_ring_push_argb(0, red.data(), 320, 240, 320);
    EXPECT_EQ(ask_json("{\"cmd\":\"present_image_ring_get\",\"frame\":0,\"path\":\"zero.png\"}")["frame"], 0);
    EXPECT_TRUE(std::filesystem::exists(dir.tree.path("zero.png")));
    EXPECT_EQ(ask_json("{\"cmd\":\"present_image_ring_get\",\"frame\":0,\"path\":\"p\"}")["ok"], true);  // a one-letter name
    EXPECT_TRUE(std::filesystem::exists(dir.tree.path("p")));
    // A sequence number wins over a frame.
    const json both = ask_json("{\"cmd\":\"present_image_ring_get\",\"frame\":910001,\"sequence\":" +
                               std::to_string(seq_hi) + ",\"path\":\"both.png\"}");
    // seq_hi was read before frame 0 was pushed, so it still stands for the blue picture of frame
    // 910002. A reply naming 910001 would mean that the frame had decided.
    EXPECT_EQ(both["frame"], 910002) << both.dump();

    struct Case {
        const char* members;
        const char* error;
    };
    // Covers missing, empty and -1 members, paths leaving the folder, pictures not held and a
    // folder that does not exist. A frame or sequence of -1 counts as not given, while 0 is a
    // number like the rest: the last case names a held frame, yet sequence 0 still decides and
    // finds nothing.
    for (const Case& c : {
             Case{"\"path\":\"x.png\"", "need frame or sequence and path"},
             Case{"\"frame\":910001", "need frame or sequence and path"},
             Case{"\"frame\":910001,\"path\":\"\"", "need frame or sequence and path"},
             Case{"\"frame\":-1,\"sequence\":-1,\"path\":\"x.png\"", "need frame or sequence and path"},
             Case{"\"frame\":910001,\"path\":\"/tmp/x.png\"", "path must be relative and inside the working directory"},
             Case{"\"sequence\":1,\"path\":\"../x.png\"", "path must be relative and inside the working directory"},
             Case{"\"frame\":919999,\"path\":\"x.png\"", "image not in presented-image ring"},
             Case{"\"frame\":910001,\"path\":\"no/such/folder/x.png\"", "png write failed"},
             Case{"\"sequence\":0,\"path\":\"x.png\"", "image not in presented-image ring"},  // they count from 1
             Case{"\"frame\":910001,\"sequence\":0,\"path\":\"x.png\"", "image not in presented-image ring"},
         }) {
        const json reply = ask_json(std::string("{\"cmd\":\"present_image_ring_get\",\"id\":9,") + c.members + "}");
        EXPECT_EQ(reply["ok"], false) << c.members;
        EXPECT_EQ(reply["error"], c.error) << c.members;
    }
    const json ahead = ask_json("{\"cmd\":\"present_image_ring_get\",\"sequence\":" + std::to_string(seq_hi + 1000) +
                                ",\"path\":\"x.png\"}");
    EXPECT_EQ(ahead["error"], "image not in presented-image ring") << ahead.dump();
    // Only the pictures asked for were written.
    EXPECT_FALSE(std::filesystem::exists(dir.tree.path("x.png")));
}

TEST_F(PresentRingCommands, PresentRingListsTheNewestRecordsOldestFirst)
{
    // Five records are committed and four asked for, so this blank one must be missing from the
    // reply. The arguments after the path are display width, display height and present width.
    present_ring_commit(PRESENT_PATH_BLANK, 256, 224, 256);
    present_ring_commit(PRESENT_PATH_NATIVE43, 320, 240, 320);
    present_ring_commit(PRESENT_PATH_WIDE, 368, 240, 428);
    present_ring_commit(PRESENT_PATH_CANONICAL, 640, 480, 640);
    present_ring_commit(4, 512, 240, 512);  // one past the last path
    const uint64_t total = present_ring_total();
    PresentRingRecord newest{};
    ASSERT_TRUE(present_ring_get(total - 1, &newest));

    const json ring = ask_json("{\"cmd\":\"present_ring\",\"id\":4,\"n\":4}");
    EXPECT_EQ(ring["total"], total);
    ASSERT_EQ(ring["events"].size(), 4u) << ring.dump();
    const char* names[4] = {"native43", "wide", "canonical", "?"};
    const int widths[4][3] = {{320, 320, 240}, {428, 368, 240}, {640, 640, 480}, {512, 512, 240}};
    for (int k = 0; k < 4; ++k) {
        const json& e = ring["events"][k];
        // Indices are those of the ring and not of the reply: with a total of 5 the four rows are
        // numbered 1 to 4.
        EXPECT_EQ(e[0], total - 4 + uint64_t(k));
        EXPECT_EQ(e[2], names[k]);
        EXPECT_EQ(e[3], widths[k][0]) << "present width " << k;
        EXPECT_EQ(e[4], widths[k][1]) << "display width " << k;
        EXPECT_EQ(e[5], widths[k][2]) << "display height " << k;
    }
    const json last = ring["events"][3];
    EXPECT_EQ(last[1], newest.frame);
    EXPECT_EQ(last[6], int(newest.ws_game_mode));
    EXPECT_EQ(last[7], int(newest.present_native_43));
    EXPECT_EQ(last[8], int(newest.reserved));
    EXPECT_EQ(last[9], newest.frames_since_tag);
    EXPECT_EQ(last[10], newest.nw_extra);
    EXPECT_EQ(last[11], newest.gte_verts);
    EXPECT_EQ(last[12], newest.ovh_prims);
    EXPECT_EQ(last[13], int(newest.backdrop_veto));
    EXPECT_EQ(last.size(), 14u);
    // An amended record says it was a fall-back.
    present_ring_amend_canonical(600);
    // Amending rewrites the newest record in place, so the row committed with 512 and an unnamed
    // path now reads canonical with 600, and its reserved column is 1.
    const json amended = ask_json("{\"cmd\":\"present_ring\",\"n\":1}");
    ASSERT_EQ(amended["events"].size(), 1u);
    EXPECT_EQ(amended["events"][0][2], "canonical");
    EXPECT_EQ(amended["events"][0][3], 600);
    EXPECT_EQ(amended["events"][0][8], 1);

    // Out of range counts are held to one and to the ring.
    EXPECT_EQ(ask_json("{\"cmd\":\"present_ring\",\"n\":0}")["events"].size(), 1u);
    EXPECT_EQ(ask_json("{\"cmd\":\"present_ring\",\"n\":-3}")["events"].size(), 1u);
    // Asked for more than the ring holds, the listing starts at its first record.
    const json whole = ask_json("{\"cmd\":\"present_ring\",\"n\":4096}");
    // total was read before the amendment and is still right, because amending adds no record. A
    // total of 5 gives 5 rows, not 4096.
    ASSERT_EQ(whole["events"].size(), std::min<uint64_t>(total, 4096)) << total;
    EXPECT_EQ(whole["events"][0][0], total > 4096 ? total - 4096 : 0);
    // More than 300 records have been committed after this, so the 300 rows below show the default
    // count and not all that was recorded.
    for (int i = 0; i < 300; ++i) present_ring_commit(PRESENT_PATH_BLANK, 320, 240, 320);
    EXPECT_EQ(ask_json("{\"cmd\":\"present_ring\"}")["events"].size(), 300u);
}

TEST_F(PresentRingCommands, GpuTimelineListsTheFramesAskedFor)
{
    // gpu_timeline_note takes its frame from this global, so the test moves it by hand and puts
    // the old value back at the end.
    const auto saved_frame = s_frame_count;
    const uint32_t base = 4000000;
    s_frame_count = base;
    gpu_timeline_note(1, 11, 12);
    s_frame_count = base + 1;  // just before the default window
    gpu_timeline_note(7, 13, 14);
    s_frame_count = base + 5;
    gpu_timeline_note(4, 21, 22);
    s_frame_count = base + 9;
    gpu_timeline_note(2, 31, 32);
    gpu_timeline_note(6, 41, 42);
    const uint64_t total = gpu_timeline_total();
    GpuTimelineRecord first{};
    ASSERT_TRUE(gpu_timeline_get(total > kGpuTimelineSize ? total - kGpuTimelineSize : 0, &first));

    // Unasked, the last eight frames up to the newest one.
    const json near = ask_json("{\"cmd\":\"gpu_timeline\",\"id\":5}");
    EXPECT_EQ(near["total"], total);
    // These are the frames of the oldest and newest records in the ring, not the ends of the
    // window listed.
    EXPECT_EQ(near["frames"], json::array({first.frame, base + 9})) << near.dump();
    EXPECT_EQ(near["truncated"], false);
    // Eight frames ending at base + 9 begin at base + 2. That leaves out base and base + 1 and
    // keeps one record of base + 5 and two of base + 9.
    ASSERT_EQ(near["events"].size(), 3u) << near.dump();
    EXPECT_EQ(near["events"][0][0], total - 3);
    EXPECT_EQ(near["events"][0][2], base + 5);
    EXPECT_EQ(near["events"][0][3], gpu_timeline_kind_name(4));
    EXPECT_EQ(near["events"][0][4], 21);
    EXPECT_EQ(near["events"][0][5], 22);
    EXPECT_EQ(near["events"][2][0], total - 1);
    EXPECT_EQ(near["events"][2][3], gpu_timeline_kind_name(6));

    // Both ends are inside the range.
    const std::string range = "\"from\":" + std::to_string(base) + ",\"to\":" + std::to_string(base + 5);
    const json both = ask_json("{\"cmd\":\"gpu_timeline\"," + range + "}");
    ASSERT_EQ(both["events"].size(), 3u) << both.dump();
    EXPECT_EQ(both["events"][0][2], base);
    EXPECT_EQ(both["events"][1][2], base + 1);
    EXPECT_EQ(both["events"][2][2], base + 5);
    EXPECT_EQ(ask_json("{\"cmd\":\"gpu_timeline\",\"from\":" + std::to_string(base + 6) +
                       ",\"to\":" + std::to_string(base + 8) + "}")["events"].size(),
              0u);
    // A range starting below zero starts at frame 0.
    const json below = ask_json("{\"cmd\":\"gpu_timeline\",\"from\":-5,\"to\":" + std::to_string(base) + "}");
    // Read as unsigned, -5 would be a huge start and the record at base would be missed.
    EXPECT_FALSE(below["events"].empty()) << below.dump();
    EXPECT_EQ(ask("{\"cmd\":\"gpu_timeline\",\"id\":6,\"from\":10,\"to\":9}"),
              "{\"id\":6,\"ok\":false,\"error\":\"to < from\"}\n");
    EXPECT_EQ(ask_json("{\"cmd\":\"gpu_timeline\",\"from\":10,\"to\":10}")["ok"], true);

    // At most 4096 events, and the reply says so.
    s_frame_count = base + 20;
    // One record more than a reply holds. The second argument counts up from 0, so finding 0 in
    // the first row shows that the cut falls on the newest record.
    for (int i = 0; i < 4097; ++i) gpu_timeline_note(3, uint32_t(i), 0);
    const json full = ask_json("{\"cmd\":\"gpu_timeline\",\"from\":" + std::to_string(base + 20) + "}");
    EXPECT_EQ(full["events"].size(), 4096u);
    EXPECT_EQ(full["truncated"], true);
    EXPECT_EQ(full["events"][0][4], 0);
    s_frame_count = base + 21;
    for (int i = 0; i < 4095; ++i) gpu_timeline_note(3, uint32_t(i), 0);
    const json fits = ask_json("{\"cmd\":\"gpu_timeline\",\"from\":" + std::to_string(base + 21) + "}");
    EXPECT_EQ(fits["events"].size(), 4095u);
    EXPECT_EQ(fits["truncated"], false);
    // Once the ring has wrapped, the listing starts at the oldest record it still holds.
    s_frame_count = base + 30;
    while (gpu_timeline_total() <= kGpuTimelineSize) gpu_timeline_note(3, 0, 0);
    // The loop ends with at least one record overwritten, and this note overwrites another, so the
    // oldest index held is well clear of 0.
    gpu_timeline_note(3, 0, 0);
    GpuTimelineRecord oldest{};
    ASSERT_TRUE(gpu_timeline_get(gpu_timeline_total() - kGpuTimelineSize, &oldest));
    const json wrapped = ask_json("{\"cmd\":\"gpu_timeline\",\"from\":" + std::to_string(base + 30) + ",\"to\":" +
                                  std::to_string(base + 30) + "}");
    EXPECT_EQ(wrapped["frames"][0], oldest.frame) << wrapped["frames"].dump();
    EXPECT_FALSE(wrapped["events"].empty());
    s_frame_count = saved_frame;
}

TEST_F(PresentRingCommands, RendererReportsWithoutARendererAnswerEmpty)
{
    // With no samples this command answers with an error, while batch_sites below answers ok with
    // empty lists.
    EXPECT_EQ(ask("{\"cmd\":\"frame_perf\",\"id\":7}"),
              "{\"id\":7,\"ok\":false,\"error\":\"no frame_perf samples (GL timer queries unavailable, or no GL frames "
              "yet)\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"batch_sites\",\"id\":8}"), "{\"id\":8,\"ok\":true,\"tex\":[],\"flat\":[]}\n");
    const json coh = ask_json("{\"cmd\":\"gl_coh_ring\",\"id\":9,\"n\":0}");
    EXPECT_EQ(coh["total"], 0);
    EXPECT_EQ(coh["events"], json::array());
    const json pres = ask_json("{\"cmd\":\"gl_present_ring\",\"n\":5000}");
    EXPECT_EQ(pres["total"], 0);
    EXPECT_TRUE(pres.contains("now_ms"));
    // The render thread and frame generation reports keep their whole member lists when idle.
    const json thread = ask_json("{\"cmd\":\"render_thread\",\"id\":10}");
    EXPECT_EQ(thread["id"], 10);
    EXPECT_EQ(thread["active"], 0);
    EXPECT_TRUE(thread.contains("present_thread")) << thread.dump();
    const json gen = ask_json("{\"cmd\":\"frame_gen\",\"id\":11}");
    EXPECT_EQ(gen["enabled"], 0);
    EXPECT_TRUE(gen.contains("end_phase")) << gen.dump();
}

}  // namespace

namespace {

class PresentRingCommandsDeathTest : public PolledDebugServer {};

// A fresh process has no GPU timeline: the reply says so; its first records are the oldest.
TEST_F(PresentRingCommandsDeathTest, TheTimelineOfAFreshProcessStartsAtItsFirstRecord)
{
    // The threadsafe style runs the test binary anew for the child, so its rings are empty and its
    // server thread exists. A plain fork would inherit the records of earlier tests and carry over
    // the calling thread alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child, where the result becomes the exit code, so 1, 2 or 3 tells which of the
    // three steps failed.
    const auto check = [] {
        using nlohmann::json;
        const json empty = json::parse(ask("{\"cmd\":\"gpu_timeline\"}"), nullptr, false);
        if (empty["total"] != 0 || empty["frames"] != json::array({0, 0}) || !empty["events"].empty()) return 1;
        s_frame_count = 5;
        gpu_timeline_note(1, 0, 0);
        const json one = json::parse(ask("{\"cmd\":\"gpu_timeline\"}"), nullptr, false);
        if (one["frames"] != json::array({5, 5}) || one["events"].size() != 1) return 2;
        // The frame counter goes backwards here. The pair is the frame of the oldest record, then
        // that of the newest, so 5 and 0 must not be sorted. The range from -5 to 5 takes in both
        // records.
        s_frame_count = 0;
        gpu_timeline_note(2, 0, 0);
        const json two = json::parse(ask("{\"cmd\":\"gpu_timeline\",\"from\":-5,\"to\":5}"), nullptr, false);
        if (two["frames"] != json::array({5, 0}) || two["events"].size() != 2) return 3;
        return 0;
    };
    EXPECT_EXIT(std::_Exit(check()), testing::ExitedWithCode(0), "");
}

// A fresh process has shown nothing: every end of the spans is 0.
TEST_F(PresentRingCommandsDeathTest, AnEmptyImageRingReportsZeroSpans)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT is a macro and braces do not shield commas from it, so the block may have commas
    // only inside parentheses or strings. The discarded check comes first, because a reply that
    // failed to parse has no members to look up.
    EXPECT_EXIT(
        {
            const auto stats = nlohmann::json::parse(ask("{\"cmd\":\"present_image_ring_stats\"}"), nullptr, false);
            const bool empty = !stats.is_discarded() && stats["count"] == 0 && stats["oldest"] == 0 &&
                               stats["newest"] == 0 && stats["oldest_sequence"] == 0 && stats["newest_sequence"] == 0;
            std::_Exit(empty ? 0 : 1);  // the poller thread is still running
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
