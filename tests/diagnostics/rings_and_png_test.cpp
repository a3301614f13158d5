// The diagnostic rings and the PNG writer the picture commands use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_host_hooks.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_session_hooks.h"
#include "diagnostics/dispatch_rings.h"
#include "diagnostics/event_ring.h"
#include "diagnostics/latency_ring.h"
#include "tests/config/temp_tree.h"
#include "diagnostics/gpu_timeline.h"
#include "platform/png_write.h"
#include "diagnostics/present_image_ring.h"
#include "runtime/bus/hash.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/diag_services.h"
#include "tests/support/polled_debug_server.h"

namespace {

std::string png_bytes(const std::vector<uint8_t>& rgb, int w, int h)
{
    char* data = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    EXPECT_TRUE(png_write_rgb(f, rgb.data(), w, h));
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

uint32_t be32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

TEST(PngWriter, OneRedPixelIsOneStoredBlockWithItsAdlerAndTheFixedIendCrc)
{
    const std::string png = png_bytes({255, 0, 0}, 1, 1);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(be32(png, 8), 13u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    const size_t idat = 8 + 12 + 13;
    EXPECT_EQ(png.substr(idat + 4, 4), "IDAT");
    // 78 01, final stored block of 4 bytes (filter, R, G, B), Adler-32 of those bytes.
    const std::string z = png.substr(idat + 8, be32(png, idat));
    EXPECT_EQ(z, std::string("\x78\x01\x01\x04\x00\xfb\xff\x00\xff\x00\x00\x03\x01\x01\x00", 15));
    // Every PNG ends with the same IEND chunk: empty, CRC of its type.
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
    EXPECT_EQ(crc32_compute("IEND", 4), 0xAE426082u);
    // A picture with no width or no height is no picture.
    std::FILE* f = std::tmpfile();
    const uint8_t red[3] = {255, 0, 0};
    EXPECT_FALSE(png_write_rgb(f, red, 0, 1));
    EXPECT_FALSE(png_write_rgb(f, red, 1, 0));
    std::fclose(f);
}

TEST(PngWriter, StoredBlocksSplitAt65535Bytes)
{
    // Each row is a filter byte and 3 bytes a pixel: 21,844 x 1 is 65,533 bytes
    // (one block), 1 x 16,384 is 65,536 bytes (a full block and one of 1 byte).
    struct Case {
        int w, h;
        std::vector<size_t> blocks;
    };
    for (const Case& c : {Case{21844, 1, {65533}}, Case{1, 16384, {65535, 1}}}) {
        const std::string png = png_bytes(std::vector<uint8_t>(size_t(c.w) * size_t(c.h) * 3, 7), c.w, c.h);
        const size_t idat = 8 + 12 + 13;
        const std::string z = png.substr(idat + 8, be32(png, idat));
        size_t at = 2;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            ASSERT_LT(at + 5, z.size());
            EXPECT_EQ(uint8_t(z[at]), i + 1 == c.blocks.size() ? 1 : 0) << c.w;
            const size_t len = uint8_t(z[at + 1]) | size_t(uint8_t(z[at + 2])) << 8;
            EXPECT_EQ(len, c.blocks[i]) << c.w;
            at += 5 + len;
        }
        EXPECT_EQ(at + 4, z.size()) << c.w;
    }
}

TEST(DebugReply, RepliesEscapeTextAndFilesStayBelowTheWorkingDirectory)
{
    const std::string quoted = json_quoted("a\"b\\c\nd\x01");
    EXPECT_EQ(nlohmann::json::parse(quoted), "a\"b\\c\nd\x01");
    struct Case {
        const char* path;
        bool ok;
    };
    for (const Case& c : {Case{"shot.png", true}, Case{"out/shot.png", true}, Case{"a..b.png", true},
                          Case{"", false}, Case{"/tmp/shot.png", false}, Case{"../shot.png", false},
                          Case{"out/../../shot.png", false}, Case{"..", false}, Case{"~/x.png", false}})
        EXPECT_EQ(debug_path_is_relative_inside(c.path), c.ok) << c.path;

    // Links are followed: one leading out of the working folder is refused.
    TempTree here, elsewhere;
    std::filesystem::create_symlink(elsewhere.root(), here.path("out"));
    std::filesystem::create_symlink(elsewhere.path("x.png"), here.path("shot.png"));
    here.mkdir("in");
    std::filesystem::create_symlink(here.path("in"), here.path("inner"));
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(here.root());
    EXPECT_FALSE(debug_path_is_relative_inside("out/x.png"));
    EXPECT_FALSE(debug_path_is_relative_inside("shot.png"));
    EXPECT_TRUE(debug_path_is_relative_inside("inner/x.png"));
    EXPECT_TRUE(debug_path_is_relative_inside("new/folder/x.png"));
    // A command's output path: the request's, else the command's own name; too long or outside is refused.
    char out[16];
    EXPECT_TRUE(debug_output_path(1, R"({"cmd":"x","path":"inner/x.png"})", nullptr, out, sizeof out));
    EXPECT_STREQ(out, "inner/x.png");
    EXPECT_FALSE(debug_output_path(1, R"({"cmd":"x"})", nullptr, out, sizeof out));
    EXPECT_TRUE(debug_output_path(1, R"({"cmd":"x"})", "ring.json", out, sizeof out));
    EXPECT_STREQ(out, "ring.json");
    EXPECT_FALSE(debug_output_path(1, R"({"cmd":"x","path":"a/name/of/16.png"})", nullptr, out, sizeof out));
    EXPECT_FALSE(debug_output_path(1, R"({"cmd":"x","path":"out/x.png"})", nullptr, out, sizeof out));
    std::filesystem::current_path(old);
}

TEST(GpuTimeline, KeepsTheLastRecordsAndFreezes)
{
    const uint64_t base = gpu_timeline_total();
    for (uint32_t i = 0; i < kGpuTimelineSize + 1; ++i) gpu_timeline_note(9, i, 0);
    const uint64_t total = gpu_timeline_total();
    EXPECT_EQ(total, base + kGpuTimelineSize + 1);
    GpuTimelineRecord r{};
    EXPECT_FALSE(gpu_timeline_get(total, &r));
    EXPECT_FALSE(gpu_timeline_get(total - 1, nullptr));
    EXPECT_FALSE(gpu_timeline_get(total - kGpuTimelineSize - 1, &r));
    ASSERT_TRUE(gpu_timeline_get(total - kGpuTimelineSize, &r));
    EXPECT_EQ(r.a, 1u);
    EXPECT_STREQ(gpu_timeline_kind_name(r.kind), "fill");
    EXPECT_STREQ(gpu_timeline_kind_name(42), "?");
    EXPECT_STREQ(gpu_timeline_kind_name(10), "?");  // one past the last kind
    EXPECT_EQ(gpu_timeline_set_frozen(1), 1);
    EXPECT_EQ(gpu_timeline_note(1, 0, 0), 0u);
    EXPECT_EQ(gpu_timeline_total(), total);
    gpu_timeline_set_frozen(0);
}

TEST(PresentImageRing, ThumbnailWidthsRoundTripAndOverwrite)
{
    EXPECT_EQ(present_image_ring_thumb_w(320, 240), 160);
    EXPECT_EQ(present_image_ring_thumb_w(1, 1000), 1);
    EXPECT_EQ(present_image_ring_thumb_w(10000, 1), 720);
    EXPECT_EQ(present_image_ring_thumb_w(0, 240), 0);

    // Top half dark grey, bottom half white: each thumbnail row averages its own two source rows.
    std::vector<uint32_t> picture(320 * 240, 0x00FFFFFF);
    std::fill(picture.begin(), picture.begin() + 320 * 120, 0x00404040);
    for (int frame = 0; frame <= kPresentImageSlots + 1; ++frame)
        present_image_ring_push_argb(frame, picture.data(), 320, 240, 320);
    int lo = -1, hi = -1;
    EXPECT_EQ(present_image_ring_span(&lo, &hi), kPresentImageSlots);
    EXPECT_EQ(lo, 2);  // the 601st and 602nd pushes took the first two pushes' slots
    EXPECT_EQ(hi, kPresentImageSlots + 1);
    uint32_t seq_lo = 0, seq_hi = 0;
    present_image_ring_sequence_span(&seq_lo, &seq_hi);
    EXPECT_EQ(seq_hi - seq_lo + 1, uint32_t(kPresentImageSlots));
    uint8_t* rgb = nullptr;
    int w = 0, h = 0;
    ASSERT_TRUE(present_image_ring_get_rgb(5, &rgb, &w, &h));
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    const uint8_t* last_dark = rgb + (59 * 160 + 159) * 3;
    EXPECT_EQ(std::vector<int>(last_dark, last_dark + 3), (std::vector<int>{64, 64, 64}));
    const uint8_t* first_white = rgb + 60 * 160 * 3;
    EXPECT_EQ(std::vector<int>(first_white, first_white + 3), (std::vector<int>{248, 252, 248}));
    std::free(rgb);
    EXPECT_FALSE(present_image_ring_get_rgb(1, &rgb, &w, &h));
    int frame = -1;
    ASSERT_TRUE(present_image_ring_get_sequence_rgb(seq_hi, &rgb, &w, &h, &frame));
    EXPECT_EQ(frame, kPresentImageSlots + 1);
    std::free(rgb);

    // A narrow push read upward, as after a read-back.
    std::vector<uint8_t> rows(4 * 120 * 4, 0);
    rows[119 * 16] = 255;  // red in the first pixel of the last source row
    rows[1] = 255;         // green in the first pixel of the first source row
    const uint8_t second[4] = {0x40, 0x80, 0xC0, 0xFF};  // and red, green, blue, alpha in its second
    std::memcpy(&rows[4], second, 4);
    present_image_ring_push(-7, rows.data(), 4, 16, 1);
    ASSERT_TRUE(present_image_ring_get_rgb(-7, &rgb, &w, &h));
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{248, 0, 0}));
    EXPECT_EQ(std::vector<int>(rgb + 119 * 4 * 3, rgb + 119 * 4 * 3 + 3), (std::vector<int>{0, 252, 0}));
    EXPECT_EQ(std::vector<int>(rgb + 119 * 4 * 3 + 3, rgb + 119 * 4 * 3 + 9), (std::vector<int>{64, 128, 192, 0, 0, 0}));
    std::free(rgb);
    // The narrowest and the widest pushes are taken.
    for (const int width : {1, kPresentImageMaxWidth}) {
        const std::vector<uint8_t> edge(size_t(width) * 4 * 120, 0x80);
        present_image_ring_push(-40 - width, edge.data(), width, width * 4, 0);
        ASSERT_TRUE(present_image_ring_get_rgb(-40 - width, &rgb, &w, &h)) << width;
        EXPECT_EQ(w, width);
        std::free(rgb);
    }

    // Too wide a thumbnail is refused, and a frozen ring keeps what it holds.
    const std::vector<uint8_t> wide(size_t(kPresentImageMaxWidth + 1) * 4 * 120, 0);
    present_image_ring_push(-10, wide.data(), kPresentImageMaxWidth + 1, (kPresentImageMaxWidth + 1) * 4, 0);
    EXPECT_FALSE(present_image_ring_get_rgb(-10, &rgb, &w, &h));
    present_image_ring_set_frozen(1);
    present_image_ring_push(-8, rows.data(), 4, 16, 1);
    present_image_ring_push_argb(-9, picture.data(), 320, 240, 320);
    present_image_ring_set_frozen(0);
    EXPECT_FALSE(present_image_ring_get_rgb(-8, &rgb, &w, &h));
    EXPECT_FALSE(present_image_ring_get_rgb(-9, &rgb, &w, &h));
}

// Thumbnail widths round to the nearest pixel; a picture smaller than its
// thumbnail is stretched, each thumbnail pixel taking its one source pixel.
TEST(PresentImageRing, WidthsRoundAndSmallPicturesStretch)
{
    struct Case {
        int width, height, thumb;
    };
    for (const Case& c : {Case{321, 240, 161}, Case{319, 240, 160}, Case{2, 2, 120}, Case{-1, 5, 0}, Case{5, -1, 0},
                          Case{5, 0, 0}})
        EXPECT_EQ(present_image_ring_thumb_w(c.width, c.height), c.thumb) << c.width << "x" << c.height;

    // Red, green / blue, white; the stride is wider than the picture.
    const uint32_t picture[2 * 3] = {0x00FF0000, 0x0000FF00, 0x12345678, 0x000000FF, 0x00FFFFFF, 0x12345678};
    present_image_ring_push_argb(-20, picture, 2, 2, 3);
    uint8_t* rgb = nullptr;
    ASSERT_TRUE(present_image_ring_get_rgb(-20, &rgb, nullptr, nullptr));
    const auto at = [&](int x, int y) {
        const uint8_t* p = rgb + (size_t(y) * 120 + size_t(x)) * 3;
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(0, 0), (std::vector<int>{248, 0, 0}));
    EXPECT_EQ(at(59, 59), (std::vector<int>{248, 0, 0}));
    EXPECT_EQ(at(60, 0), (std::vector<int>{0, 252, 0}));
    EXPECT_EQ(at(119, 59), (std::vector<int>{0, 252, 0}));
    EXPECT_EQ(at(0, 60), (std::vector<int>{0, 0, 248}));
    EXPECT_EQ(at(119, 119), (std::vector<int>{248, 252, 248}));
    std::free(rgb);

    // A larger picture averages its whole band: alternating rows, then alternating columns, give grey.
    for (const bool by_rows : {true, false}) {
        std::vector<uint32_t> stripes(4 * 240);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 4; ++x) stripes[size_t(y) * 4 + size_t(x)] = ((by_rows ? y : x) & 1) ? 0x00FEFEFE : 0;
        const int frame = by_rows ? -27 : -29;
        present_image_ring_push_argb(frame, stripes.data(), 4, 240, 4);
        int sw = 0;
        ASSERT_TRUE(present_image_ring_get_rgb(frame, &rgb, &sw, nullptr));
        EXPECT_EQ(sw, 2);
        for (const size_t pixel : {size_t(0), size_t(2 * 120 - 1)})
            EXPECT_EQ(std::vector<int>(rgb + pixel * 3, rgb + pixel * 3 + 3), (std::vector<int>{120, 124, 120}))
                << (by_rows ? "rows " : "columns ") << pixel;
        std::free(rgb);
    }

    // Left half black, right half white: each thumbnail column takes only its own half.
    {
        std::vector<uint32_t> halves(4 * 240);
        for (size_t i = 0; i < halves.size(); ++i) halves[i] = i % 4 >= 2 ? 0x00FEFEFE : 0;
        present_image_ring_push_argb(-28, halves.data(), 4, 240, 4);
        ASSERT_TRUE(present_image_ring_get_rgb(-28, &rgb, nullptr, nullptr));
        EXPECT_EQ(std::vector<int>(rgb, rgb + 6), (std::vector<int>{0, 0, 0, 248, 252, 248}));
        std::free(rgb);
    }

    // A picture of one pixel fills the whole thumbnail.
    const uint32_t dot = 0x000000FF;
    present_image_ring_push_argb(-26, &dot, 1, 1, 1);
    int w = 0, h = 0;
    ASSERT_TRUE(present_image_ring_get_rgb(-26, &rgb, &w, &h));
    EXPECT_EQ(w, 120);
    EXPECT_EQ(std::vector<int>(rgb + (119 * 120 + 119) * 3, rgb + (119 * 120 + 119) * 3 + 3),
              (std::vector<int>{0, 0, 248}));
    std::free(rgb);

    // No picture, no width or height, and no place for the answer are refused.
    present_image_ring_push_argb(-21, nullptr, 2, 2, 2);
    present_image_ring_push_argb(-22, picture, 0, 2, 2);
    present_image_ring_push_argb(-23, picture, 2, 0, 2);
    present_image_ring_push(-24, nullptr, 4, 16, 0);
    const std::vector<uint8_t> rows(4 * 120 * 4, 0);
    present_image_ring_push(-25, rows.data(), 0, 16, 0);
    for (const int frame : {-21, -22, -23, -24, -25}) EXPECT_FALSE(present_image_ring_get_rgb(frame, &rgb, nullptr, nullptr)) << frame;
    EXPECT_FALSE(present_image_ring_get_rgb(-20, nullptr, nullptr, nullptr));
    uint32_t lo = 0, hi = 0;
    present_image_ring_sequence_span(&lo, &hi);
    EXPECT_FALSE(present_image_ring_get_sequence_rgb(hi, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(present_image_ring_get_sequence_rgb(hi, &rgb, nullptr, nullptr, nullptr));
    std::free(rgb);
    EXPECT_FALSE(present_image_ring_get_sequence_rgb(hi + 1, &rgb, nullptr, nullptr, nullptr));
}

TEST(EventRing, KeepsTheNewest65536AndAnswersTails)
{
    event_ring_clear();
    for (int i = 0; i < 70000; ++i) event_ring_record_aux(9, 16, uint32_t(i));
    char* data = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    EXPECT_EQ(event_ring_dump_stream(f), 65536);
    std::fclose(f);
    const auto all = nlohmann::json::parse(std::string(data, size));
    std::free(data);
    ASSERT_EQ(all.size(), 65536u);
    EXPECT_EQ(all[0]["seq"], 4464);
    EXPECT_EQ(all[0]["kind"], "ENQ");

    std::vector<char> buf(256 * 256 + 512);
    event_ring_dump_json(buf.data(), int(buf.size()), 0);
    EXPECT_EQ(nlohmann::json::parse(buf.data())["events"].size(), 256u);
    // Asked for more than the ring holds, the tail is the whole ring.
    std::vector<char> whole(size_t(65536) * 256 + 512);
    event_ring_dump_json(whole.data(), int(whole.size()), 100000);
    const auto ring = nlohmann::json::parse(whole.data());
    ASSERT_EQ(ring["events"].size(), 65536u);
    EXPECT_EQ(ring["events"][0]["seq"], 4464);

    event_ring_clear();
    for (int kind : {0, 1, 11}) {
        g_dirty_interp_active = kind == 1;  // the middle event happens while the interpreter runs
        event_ring_record(kind, 0x1234);
    }
    g_dirty_interp_active = 0;
    event_ring_dump_json(buf.data(), int(buf.size()), 10);
    const auto tail = nlohmann::json::parse(buf.data());
    ASSERT_EQ(tail["events"].size(), 3u);
    EXPECT_EQ(tail["events"][0]["kind"], "NONE");
    EXPECT_EQ(tail["events"][1]["kind"], "IRQ_DELIVER");
    EXPECT_EQ(tail["events"][1]["aux"], "0x00001234");
    EXPECT_EQ(tail["events"][0]["mode"], "STATIC");
    EXPECT_EQ(tail["events"][1]["mode"], "INTERP");
    EXPECT_EQ(tail["events"][2]["kind"], "NONE");

    EXPECT_EQ(event_ring_dump_json(buf.data(), 639, 10), 0);  // too small for one event: nothing written

    // The dump command's file: written whole, also for an empty ring; a folder that is missing is a failure.
    TempTree dir;
    EXPECT_EQ(event_ring_dump_file(dir.path("ring.json").c_str()), 3);
    EXPECT_EQ(nlohmann::json::parse(TempTree::read(dir.path("ring.json"))).size(), 3u);
    EXPECT_EQ(event_ring_dump_file(dir.path("missing/ring.json").c_str()), -1);

    // Without a path, or with an empty one, the file is event_ring.json in the working folder.
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.root());
    for (const char* unnamed : {static_cast<const char*>(nullptr), ""}) {
        std::filesystem::remove(dir.path("event_ring.json"));
        EXPECT_EQ(event_ring_dump_file(unnamed), 3);
        EXPECT_EQ(nlohmann::json::parse(TempTree::read(dir.path("event_ring.json"))).size(), 3u);
    }
    std::filesystem::current_path(old);
    // No stream, or one that fails its writes, is a failure.
    EXPECT_EQ(event_ring_dump_stream(nullptr), -1);
    std::FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(read_only, nullptr);
    EXPECT_EQ(event_ring_dump_stream(read_only), -1);
    std::fclose(read_only);

    // A tail of one is one event; a small buffer takes what fits (640 bytes at
    // least one event) and nothing past its end; no buffer takes none.
    event_ring_dump_json(buf.data(), int(buf.size()), 1);
    EXPECT_EQ(nlohmann::json::parse(buf.data())["events"].size(), 1u);
    // The writer stops 600 bytes before the end; an event is about 200 bytes.
    for (const auto& [room, events] : {std::pair{640, 1u}, std::pair{900, 2u}}) {
        std::vector<char> small(4096, 'x');
        const int n = event_ring_dump_json(small.data(), room, 3);
        ASSERT_GT(n, 0) << room;
        EXPECT_LT(n, room) << room;
        EXPECT_EQ(nlohmann::json::parse(small.data())["events"].size(), events) << room;
        EXPECT_EQ(std::string(small.data() + room, 4096 - size_t(room)), std::string(4096 - size_t(room), 'x')) << room;
    }
    EXPECT_EQ(event_ring_dump_json(nullptr, 1000, 10), 0);

    // Each field of an event comes from its own source.
    event_ring_clear();
    const uint32_t saved_store = g_debug_last_store_pc, saved_func = g_debug_current_func_addr;
    g_debug_last_store_pc = 0x80011114u;
    g_debug_current_func_addr = 0x80022220u;
    interrupts_set_registers(0x5u, 0x30u);
    const uint64_t cycle = psx_get_cycle_count();
    event_ring_record_aux(5, 0x1FF, 0xABCD);
    interrupts_set_registers(0, 0);
    g_debug_last_store_pc = saved_store;
    g_debug_current_func_addr = saved_func;
    event_ring_dump_json(buf.data(), int(buf.size()), 10);
    EXPECT_EQ(nlohmann::json::parse(buf.data())["events"][0],
              nlohmann::json::parse("{\"seq\":0,\"cycle\":" + std::to_string(cycle) +
                                    R"(,"kind":"DMA_KICK","mode":"STATIC","pc":"0x80011114","func":"0x80022220",
                                    "ovl":"0x00000000","istat":"0x00000005","imask":"0x00000030","detail":255,
                                    "aux":"0x0000ABCD"})"));

    event_ring_clear();
    event_ring_dump_json(buf.data(), int(buf.size()), 10);
    EXPECT_EQ(nlohmann::json::parse(buf.data()), nlohmann::json::parse("{\"total\":0,\"events\":[]}"));
    EXPECT_EQ(event_ring_dump_file(dir.path("empty.json").c_str()), 0);
    EXPECT_EQ(nlohmann::json::parse(TempTree::read(dir.path("empty.json"))), nlohmann::json::array());
}

}  // namespace

namespace {

int native_at_kseg0_only(uint32_t pc) { return pc == 0x80012000u || pc == 0x00034000u; }

TEST(DispatchRings, SegmentMissesCountDistinctPcsAndPublishesKeepTheLast1024)
{
    psx_segment_miss_reset();
    // A KUSEG PC whose KSEG0 alias alone has native code, and a KSEG0 PC whose physical alias has it.
    EXPECT_EQ(psx_segment_miss_home(0x00012000, native_at_kseg0_only), 0x80012000u);
    EXPECT_EQ(psx_segment_miss_home(0x80034000, native_at_kseg0_only), 0x00034000u);
    EXPECT_EQ(psx_segment_miss_home(0x00034000, native_at_kseg0_only), 0u);  // the PC itself is no alias
    EXPECT_EQ(psx_segment_miss_home(0x00012000, nullptr), 0u);
    // A KUSEG PC whose KSEG1 alias alone has native code.
    EXPECT_EQ(psx_segment_miss_home(0x00056000, [](uint32_t pc) { return pc == 0xA0056000u ? 1 : 0; }), 0xA0056000u);
    EXPECT_EQ(psx_segment_miss_note(0x80012000, native_at_kseg0_only, 0, 0, 0), 0u);  // a hit is no miss
    EXPECT_EQ(psx_segment_miss_note(0x80012000, [](uint32_t) { return 1; }, 0, 0, 0), 0u);
    EXPECT_EQ(psx_segment_miss_note(0x80012000, nullptr, 0, 0, 0), 0u);
    for (int i = 0; i < 3; ++i) psx_segment_miss_note(0xA0012000, native_at_kseg0_only, 0, 0, 7);
    psx_segment_miss_record(0x80050000, 0x50000, 0, 0, 0);
    psx_segment_miss_record(0x80040000, 0x40000, 0, 0, 0);
    psx_segment_miss_record_kind(0, 0, 0, 0, 0, 1);  // kept in the ring, not counted
    EXPECT_EQ(psx_segment_miss_total(), 6u);
    EXPECT_EQ(psx_segment_miss_unique(), 3u);
    uint32_t pcs[8], homes[8], kinds[8] = {9, 9, 9};
    uint64_t counts[8];
    ASSERT_EQ(psx_segment_miss_summary(pcs, homes, counts, kinds, 8), 3);
    EXPECT_EQ(pcs[0], 0xA0012000u);
    EXPECT_EQ(homes[0], 0x80012000u);
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(kinds[0], 0u);
    EXPECT_EQ(pcs[1], 0x80040000u);  // equal counts: lower PC first
    EXPECT_EQ(pcs[2], 0x80050000u);

    for (uint32_t i = 0; i < 1100; ++i) psx_publish_note(10, 0x80010000 + i * 4, i);
    const uint64_t seq = psx_publish_seq();
    PublishRecord r{};
    EXPECT_FALSE(psx_publish_get(seq - 1025, &r));
    ASSERT_TRUE(psx_publish_get(seq - 1024, &r));
    EXPECT_STREQ(psx_publish_site_name(r.site), "interp_exit");
    EXPECT_STREQ(psx_publish_site_name(11), "unknown");
    ASSERT_TRUE(psx_publish_last_for(0x00010000 + 1099 * 4, &r));
    EXPECT_EQ(r.value, 1099u);
    EXPECT_FALSE(psx_publish_last_for(0x80010000, &r));  // older than the last 1,024
}

}  // namespace

namespace {

// PCs that share a counting slot are counted apart; each ring entry keeps what
// it was given; a full table counts no new PC but keeps the ring going.
TEST(DispatchRings, CollidingPcsCountApartAndEntriesKeepTheirFields)
{
    psx_segment_miss_reset();
    const uint32_t a = 0x80050000u, b = a + 4 * kSegmentMissUniqueSlots;  // the same first slot
    psx_segment_miss_record_kind(a, 0x50000u, 0x80010008u, 0x801FFF00u, 12, 1);
    psx_segment_miss_record_kind(b, 0x51000u, 0, 0, 0, 0);
    psx_segment_miss_record_kind(a, 0x50000u, 0, 0, 0, 1);
    EXPECT_EQ(psx_segment_miss_unique(), 2u);
    uint32_t pcs[4], homes[4], kinds[4];
    uint64_t counts[4];
    ASSERT_EQ(psx_segment_miss_summary(pcs, homes, counts, kinds, 4), 2);
    EXPECT_EQ(pcs[0], a);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(kinds[0], 1u);
    EXPECT_STREQ(psx_segment_miss_kind_name(kinds[0]), "bios");
    EXPECT_EQ(pcs[1], b);
    EXPECT_EQ(homes[1], 0x51000u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_STREQ(psx_segment_miss_kind_name(kinds[1]), "game");
    EXPECT_EQ(psx_segment_miss_summary(nullptr, nullptr, nullptr, nullptr, 4), 2);
    const SegmentMissRecord first = psx_segment_miss_get(0);
    EXPECT_EQ(first.seq, 0u);
    EXPECT_EQ(first.pc, a);
    EXPECT_EQ(first.home, 0x50000u);
    EXPECT_EQ(first.ra, 0x80010008u);
    EXPECT_EQ(first.sp, 0x801FFF00u);
    EXPECT_EQ(first.frame, 12u);
    EXPECT_EQ(first.kind, 1u);
    EXPECT_EQ(psx_segment_miss_get(2).seq, 2u);

    // Every slot taken: a new PC is not counted, a known one still is.
    psx_segment_miss_reset();
    for (uint32_t i = 0; i < kSegmentMissUniqueSlots; ++i) psx_segment_miss_record(0x80100000u + 4 * i, 1, 0, 0, 0);
    EXPECT_EQ(psx_segment_miss_unique(), kSegmentMissUniqueSlots);
    psx_segment_miss_record(0x80900000u, 1, 0, 0, 0);
    psx_segment_miss_record(0x80100000u, 1, 0, 0, 0);
    EXPECT_EQ(psx_segment_miss_unique(), kSegmentMissUniqueSlots);
    EXPECT_EQ(psx_segment_miss_total(), uint64_t(kSegmentMissUniqueSlots) + 2);
    ASSERT_EQ(psx_segment_miss_summary(pcs, homes, counts, kinds, 1), 1);
    EXPECT_EQ(pcs[0], 0x80100000u);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(kinds[0], 0u) << "a plain record is a game miss";
    // PCs sharing one first slot probe every other slot: 512 of them are counted, a 513th is not.
    psx_segment_miss_reset();
    for (uint32_t k = 0; k <= kSegmentMissUniqueSlots / 2; ++k)
        psx_segment_miss_record(0x80100000u + 4 * kSegmentMissUniqueSlots * k, 1, 0, 0, 0);
    EXPECT_EQ(psx_segment_miss_unique(), kSegmentMissUniqueSlots / 2);
    psx_segment_miss_reset();
    EXPECT_EQ(psx_segment_miss_total(), 0u);
    EXPECT_EQ(psx_segment_miss_summary(pcs, homes, counts, kinds, 4), 0);

    // A publish keeps its site, address, value and frame; the last for an address matches any segment.
    // A PC of 0 is not dispatchable; the entry after the newest is not there yet.
    const uint64_t seq = psx_publish_seq();
    EXPECT_EQ(psx_publish_note(7, 0xA0012340u, 0x55u), 1u);
    PublishRecord r{};
    EXPECT_FALSE(psx_publish_get(seq + 1, &r));
    ASSERT_TRUE(psx_publish_get(seq, &r));
    EXPECT_EQ(r.dispatchable, 1u);
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.site, 7u);
    EXPECT_EQ(r.address, 0xA0012340u);
    EXPECT_EQ(r.value, 0x55u);
    EXPECT_EQ(r.frame, uint32_t(s_frame_count));
    EXPECT_STREQ(psx_publish_site_name(r.site), "rfe");
    EXPECT_FALSE(psx_publish_get(seq, nullptr));
    EXPECT_TRUE(psx_publish_last_for(0x00012340u, nullptr));
    EXPECT_FALSE(psx_publish_last_for(0x00012344u, &r));
    // Published twice, an address answers with its newer publish.
    psx_publish_note(7, 0x80012350u, 1);
    psx_publish_note(7, 0x80012350u, 3);
    psx_publish_note(7, 0x80012360u, 2);
    ASSERT_TRUE(psx_publish_last_for(0x80012350u, &r));
    EXPECT_EQ(r.value, 3u);
    const uint64_t after = psx_publish_seq();
    EXPECT_EQ(psx_publish_note(7, 0, 0), 0u);
    ASSERT_TRUE(psx_publish_get(after, &r));
    EXPECT_EQ(r.dispatchable, 0u);
}

uint64_t s_fake_now = 0;
uint64_t fake_counter() { return s_fake_now; }

TEST(LatencyRing, SummarisesHeldFramesAndDumpsTheNewest)
{
    latency_ring_set_clock(fake_counter, 1000000);  // one tick per microsecond
    latency_ring_reset();
    s_fake_now = 5;
    EXPECT_EQ(latency_ring_mark(latency_point::PACED), 0u);  // no frame open: nothing stamped
    for (uint64_t f = 0; f < 5000; ++f) {
        s_fake_now = 1000 + f * 16000;
        latency_ring_frame_begin();
        s_fake_now += 100 + f % 10;
        latency_ring_mark(latency_point::PACED);
        // Every third frame is never swapped; a slot reused 4,096 frames later held a swapped one.
        if (f % 3 == 0) continue;
        s_fake_now += 1000;
        latency_ring_mark(latency_point::SWAP_BEGIN);
        s_fake_now += 500;
        latency_ring_mark(latency_point::SWAP_END);
    }
    static char text[65536];
    latency_ring_summary_json(text, sizeof text, 10);
    const auto summary = nlohmann::json::parse(text);
    EXPECT_EQ(summary["frames"], 5000);
    EXPECT_EQ(summary["input_to_paced"]["n"], 10);
    // Frames 4990..4999 were paced 100..109 us after input: p50 is the 6th smallest, p95 the 10th.
    EXPECT_EQ(summary["input_to_paced"]["p50_us"], 105.0);
    EXPECT_EQ(summary["input_to_paced"]["p95_us"], 109.0);
    EXPECT_EQ(summary["input_to_paced"]["min_us"], 100.0);
    EXPECT_EQ(summary["input_to_paced"]["max_us"], 109.0);
    EXPECT_EQ(summary["swap_block"]["n"], 7);
    EXPECT_EQ(summary["swap_block"]["mean_us"], 500.0);
    // Swapped 1,000 us after pacing: 4990, 4991, 4993, 4994, 4996, 4997 and 4999.
    EXPECT_EQ(summary["input_to_swap"]["n"], 7);
    EXPECT_EQ(summary["input_to_swap"]["min_us"], 1100.0);
    EXPECT_EQ(summary["input_to_swap"]["max_us"], 1109.0);
    EXPECT_EQ(summary["frame_period"]["mean_us"], 16000.0);
    EXPECT_EQ(summary["frame_period"]["n"], 10);
    latency_ring_summary_json(text, sizeof text, 0);  // no window given: the last 240 frames
    EXPECT_EQ(nlohmann::json::parse(text)["input_to_paced"]["n"], 240);
    latency_ring_summary_json(text, sizeof text, 1);
    EXPECT_EQ(nlohmann::json::parse(text)["input_to_paced"]["n"], 1);
    // A window longer than the ring counts only the frames it still holds:
    // 904..4999, of which those not a multiple of three were swapped.
    latency_ring_summary_json(text, sizeof text, 5000);
    const auto longest = nlohmann::json::parse(text);
    EXPECT_EQ(longest["input_to_paced"]["n"], 4096);
    EXPECT_EQ(longest["swap_block"]["n"], 2731);
    char small[96];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(latency_ring_summary_json(small, 64, 10), 63);  // cut short, never past the given size
    EXPECT_EQ(std::strlen(small), 63u);
    EXPECT_EQ(std::string(small + 64, 32), std::string(32, 'x'));

    latency_ring_dump_json(text, sizeof text, 0);  // no count given: the newest 120
    const auto frames = nlohmann::json::parse(text);
    ASSERT_EQ(frames.size(), 120u);
    EXPECT_EQ(frames[0]["f"], 4880);
    EXPECT_EQ(frames[0]["input"], 0.0);
    EXPECT_EQ(frames[0], nlohmann::json::parse(
        R"({"f":4880,"input":0.0,"paced":100.0,"swap_begin":1100.0,"swap_end":1600.0})"));
    EXPECT_EQ(frames[1]["swap_begin"], -1.0);
    EXPECT_EQ(frames[1]["swap_end"], -1.0);
    EXPECT_EQ(frames[119]["f"], 4999);
    // A small buffer takes the frames that fit whole, and nothing past its end.
    std::vector<char> room(1024, 'x');
    const int written = latency_ring_dump_json(room.data(), 300, 10);
    EXPECT_LT(written, 300);
    const auto some = nlohmann::json::parse(room.data());
    EXPECT_GE(some.size(), 2u);
    EXPECT_LT(some.size(), 10u);
    EXPECT_EQ(some[0]["f"], 4990);
    EXPECT_EQ(std::string(room.data() + 300, 724), std::string(724, 'x'));
    // Asked for more frames than the ring holds: the 4,096 it still holds.
    std::vector<char> all(size_t(1) << 20);
    latency_ring_dump_json(all.data(), all.size(), 5000);
    const auto held = nlohmann::json::parse(all.data());
    ASSERT_EQ(held.size(), 4096u);
    EXPECT_EQ(held[0]["f"], 904);
    // The input stamp taken again when the pads are read moves the open frame's
    // start; a point outside paced..swap end stamps nothing; the presenter's
    // backend and mode show as set (no name keeps the last).
    latency_ring_reset();
    s_fake_now = 1000;
    latency_ring_restamp_input();  // no frame open: nothing to move
    latency_ring_frame_begin();
    s_fake_now = 1100;
    latency_ring_restamp_input();
    s_fake_now = 1400;
    EXPECT_EQ(latency_ring_mark(latency_point::PACED), 1400u);
    s_fake_now = 1500;
    EXPECT_EQ(latency_ring_mark(latency_point::INPUT), 1u);
    EXPECT_EQ(latency_ring_mark(latency_point::SWAP_END + 1), 1u);
    latency_ring_set_backend("vulkan");
    latency_ring_set_backend(nullptr);
    latency_ring_set_present_mode(2);
    latency_ring_summary_json(text, sizeof text, 10);
    const auto marked = nlohmann::json::parse(text);
    EXPECT_EQ(marked["input_to_paced"]["mean_us"], 300.0);
    EXPECT_EQ(marked["backend"], "vulkan");
    EXPECT_EQ(marked["present_mode"], 2);
    latency_ring_dump_json(text, sizeof text, 0);
    EXPECT_STREQ(text, R"([{"f":0,"input":0.0,"paced":300.0,"swap_begin":-1.0,"swap_end":-1.0}])");
    latency_ring_set_backend("software");
    latency_ring_set_present_mode(0);
    EXPECT_EQ(latency_ring_summary_json(nullptr, 100, 10), 0);
    EXPECT_EQ(latency_ring_summary_json(text, 0, 10), 0);
    EXPECT_EQ(latency_ring_dump_json(text, 2, 10), 0);
    EXPECT_EQ(latency_ring_dump_json(nullptr, 100, 10), 0);
    // Three bytes hold the brackets only; a count of one is the newest frame.
    EXPECT_EQ(latency_ring_dump_json(text, 3, 10), 2);
    EXPECT_STREQ(text, "[]");
    latency_ring_dump_json(text, sizeof text, 1);
    EXPECT_EQ(nlohmann::json::parse(text).size(), 1u);

    // Three frames from the start: two periods (the first frame has none), and a
    // frame paced on the tick of its input counts as 0 us.
    latency_ring_reset();
    for (uint64_t f = 0; f < 3; ++f) {
        s_fake_now = 1000 + f * 16000;
        latency_ring_frame_begin();
        s_fake_now += f == 2 ? 0 : 200;
        latency_ring_mark(latency_point::PACED);
    }
    // A swap end without its begin, and an input taken again after the frame was paced, give no sample.
    s_fake_now = 50000;
    latency_ring_mark(latency_point::SWAP_END);
    latency_ring_frame_begin();
    s_fake_now = 50100;
    latency_ring_mark(latency_point::PACED);
    s_fake_now = 50200;
    latency_ring_restamp_input();
    latency_ring_summary_json(text, sizeof text, 10);
    const auto start = nlohmann::json::parse(text);
    EXPECT_EQ(start["frame_period"]["n"], 3);
    EXPECT_EQ(start["input_to_paced"]["n"], 3);
    EXPECT_EQ(start["input_to_paced"]["min_us"], 0.0);
    EXPECT_EQ(start["swap_block"]["n"], 0);
    // Times before the first frame's input are negative.
    latency_ring_dump_json(text, sizeof text, 1);
    EXPECT_EQ(nlohmann::json::parse(text)[0]["paced"], -100.0);

    // A clock of unknown frequency counts microseconds.
    latency_ring_set_clock(fake_counter, 0);
    latency_ring_reset();
    s_fake_now = 1000;
    latency_ring_frame_begin();
    s_fake_now = 1000 + 1000000;
    latency_ring_mark(latency_point::PACED);
    latency_ring_summary_json(text, sizeof text, 10);
    EXPECT_EQ(nlohmann::json::parse(text)["input_to_paced"]["mean_us"], 1000000.0);
    // A clock of its own frequency: 2 MHz ticks are half microseconds.
    latency_ring_set_clock(fake_counter, 2000000);
    latency_ring_summary_json(text, sizeof text, 10);
    EXPECT_EQ(nlohmann::json::parse(text)["input_to_paced"]["mean_us"], 500000.0);
    latency_ring_set_clock(nullptr, 0);
    latency_ring_reset();
}

}  // namespace

namespace {

TEST(EventRingDeathTest, AFreshProcessHoldsNoEventsFramesOrGpuRecords)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char text[1024];
            event_ring_dump_json(text, int(sizeof text), 10);
            const auto ring = nlohmann::json::parse(text, nullptr, false);
            if (event_ring_total() != 0 || ring.is_discarded() || !ring["events"].empty()) std::exit(1);
            if (gpu_timeline_total() != 0) std::exit(3);
            if (psx_publish_seq() != 0 || psx_segment_miss_total() != 0 || psx_segment_miss_unique() != 0) std::exit(4);
            // The latency ring has seen no frame and no presenter yet.
            latency_ring_summary_json(text, sizeof text, 10);
            const auto latency = nlohmann::json::parse(text, nullptr, false);
            std::exit(!latency.is_discarded() && latency["frames"] == 0 && latency["present_mode"] == 0 &&
                              latency["backend"] == "software"
                          ? 0
                          : 2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PresentImageRingDeathTest, SwitchedOffByTheEnvironmentItNeverTakesAPush)
{
    // The switch is read once per process, so each value is tried in a fresh one: only "0" turns it off.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : {"0", "1"}) {
        const bool on = value[0] != '0';
        EXPECT_EXIT(
            {
                setenv("PSX_PRESENT_IMAGE_RING", value, 1);
                std::vector<uint32_t> white(16 * 16, 0x00FFFFFF);
                present_image_ring_push_argb(1, white.data(), 16, 16, 16);
                std::exit(present_image_ring_accepting() == int(on) && present_image_ring_span(nullptr, nullptr) == int(on)
                              ? 0
                              : 1);
            },
            testing::ExitedWithCode(0), "")
            << value;
    }
}

// The spans of an empty ring are 0; of a few pictures, their lowest and highest
// frames and sequence numbers, whatever order they came in. A fresh process each.
TEST(PresentImageRingDeathTest, SpansAreTheLowestAndHighestHeld)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::vector<int>& frames :
         {std::vector<int>{3, 9, 5}, std::vector<int>{9, 3, 5}, std::vector<int>{-9, -3, -5}}) {
        const int want_lo = *std::min_element(frames.begin(), frames.end());
        const int want_hi = *std::max_element(frames.begin(), frames.end());
        const auto check = [&frames, want_lo, want_hi]() {
            int lo = -1, hi = -1;
            uint32_t seq_lo = 7, seq_hi = 7;
            if (present_image_ring_span(&lo, &hi) != 0 || lo != 0 || hi != 0) return 1;
            if (present_image_ring_sequence_span(&seq_lo, &seq_hi) != 0 || seq_lo != 0 || seq_hi != 0) return 2;
            const uint32_t black[4] = {};
            for (const int frame : frames) present_image_ring_push_argb(frame, black, 2, 2, 2);
            if (present_image_ring_span(&lo, &hi) != 3 || lo != want_lo || hi != want_hi) return 3;
            // The slots not yet written answer for no frame and no sequence number.
            uint8_t* rgb = nullptr;
            if (present_image_ring_get_rgb(0, &rgb, nullptr, nullptr) ||
                present_image_ring_get_sequence_rgb(0, &rgb, nullptr, nullptr, nullptr))
                return 5;
            return present_image_ring_sequence_span(&seq_lo, &seq_hi) == 3 && seq_lo == 1 && seq_hi == 3 ? 0 : 4;
        };
        EXPECT_EXIT(std::exit(check()), testing::ExitedWithCode(0), "")
            << frames[0];
    }
}

}  // namespace

namespace {

struct OverlayPictures : PolledDebugServer {
    static int menu_image(uint32_t** pixels, int* w, int* h)
    {
        static uint32_t px[3] = {0x00112233, 0xFF445566, 0x00A0B0C0};
        *pixels = px;
        *w = 3;
        *h = 1;
        return 1;
    }
};

}  // namespace

// The save-state menu and the host OSD pictures are written pixel for pixel in
// RGB order (red from bits 16-23, green from 8-15, blue from 0-7).
TEST_F(OverlayPictures, MenuAndOsdPicturesKeepEveryPixelAndChannel)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    const DebugSessionHooks session = g_debug_session_hooks;
    const DebugHostHooks host = g_debug_host_hooks;
    g_debug_session_hooks.savestate_menu_image = menu_image;
    g_debug_host_hooks.osd_image = menu_image;
    const std::string menu = ask(R"({"cmd":"overlay_image","id":1,"panel":"save_states","path":"menu.png"})");
    const std::string osd = ask(R"({"cmd":"host_osd_shot","id":2,"path":"osd.png"})");
    g_debug_session_hooks = session;
    g_debug_host_hooks = host;
    EXPECT_EQ(menu, "{\"id\":1,\"ok\":true,\"width\":3,\"height\":1}\n");
    EXPECT_EQ(osd, "{\"id\":2,\"ok\":true,\"width\":3,\"height\":1}\n");
    const std::string want = png_bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xA0, 0xB0, 0xC0}, 3, 1);
    EXPECT_EQ(TempTree::read(tree.root() / "menu.png"), want);
    EXPECT_EQ(TempTree::read(tree.root() / "osd.png"), want);
    std::filesystem::current_path(old);
}
