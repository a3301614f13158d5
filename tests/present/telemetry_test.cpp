/*
 * Checks the bookkeeping around presenting pictures: frame timing summaries, the rings of recent
 * presents and load transitions, the staging of screenshots and the PNG writer. Presents are fed
 * in with made-up microsecond times, and the summary is then read for a window in milliseconds,
 * where 0 sets no limit. A screenshot goes through request, take and done in that order. The
 * counters, rings and staged shot are shared by the whole process, so the tests restart the
 * cadence ring, compare against totals read beforehand, or run in a child process when they need
 * untouched state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/rings.h"
#include "present/shots.h"
#include "present/video_state.h"
#include "present/video_telemetry.h"
#include "runtime/bus/hash.h"

#include <stb/stb_image.h>

namespace {

// The ring is process-wide: each test starts from a fresh restart.
void restart_cadence()
{
    // The summary is thrown away here. The second argument of 1 asks for a restart, which stays
    // pending until the next present.
    VideoCadenceSummary s{};
    psx_video_telemetry_cadence(0, 1, &s);
    // Time 1 becomes the point the next interval is measured from, which is why the tests count
    // from 1. Without this call the pending restart would swallow a test's first timed present and
    // the test would come out one interval short.
    psx_video_telemetry_present_at(1, 1);  // consumes the restart, records nothing
}

TEST(VideoTelemetry, SingleIntervalSummary)
{
    // With one interval in the list, the mean, the maximum and each percentile must be that
    // interval. It is not a hitch, because it is compared with a median equal to itself.
    restart_cadence();
    psx_video_telemetry_present_at(1, 1 + 16667);
    VideoCadenceSummary s{};
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.valid, 1u);
    EXPECT_EQ(s.swaps, 1u);
    for (uint32_t v : {s.mean_us, s.p50_us, s.p95_us, s.p99_us, s.max_us}) EXPECT_EQ(v, 16667u);
    EXPECT_EQ(s.hitches, 0u);
    EXPECT_DOUBLE_EQ(s.fps, 1000000.0 / 16667.0);
}

TEST(VideoTelemetry, WindowTakesTheNewestIntervalsThatFit)
{
    restart_cadence();
    for (uint64_t i = 1; i <= 5; ++i) psx_video_telemetry_present_at(1, 1 + i * 16667);
    VideoCadenceSummary s{};
    // The window is given in milliseconds and the intervals in microseconds: two intervals make
    // 33,334 us, which fits in 50,000.
    psx_video_telemetry_cadence(50, 0, &s);
    EXPECT_EQ(s.swaps, 2u) << "a third interval would make 50,001 us";
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.swaps, 5u);
}

TEST(VideoTelemetry, HitchesPercentilesAndFailedPresents)
{
    restart_cadence();
    uint64_t t = 1;
    // The 99 gaps of 10,000 us and one of 40,000 us add up to 1,030,000 us. That gives the mean of
    // 10,300 us, the span of 1030.0 ms and 100 / 1.03 = 97.09 frames per second expected below.
    std::vector<uint32_t> gaps(99, 10000);
    gaps.push_back(40000);
    for (uint32_t g : gaps) psx_video_telemetry_present_at(1, t += g);
    VideoTelemetrySnapshot before{}, after{};
    psx_video_telemetry_snapshot(&before);
    // A first argument of 0 reports a failed present: the error count goes up by one, while the
    // present count and the list of intervals stay as they were.
    psx_video_telemetry_present_at(0, t + 5);  // a failure records no interval
    psx_video_telemetry_snapshot(&after);
    EXPECT_EQ(after.errors, before.errors + 1);
    EXPECT_EQ(after.presents, before.presents);
    VideoCadenceSummary s{};
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.swaps, 100u);
    EXPECT_EQ(s.p50_us, 10000u);
    // The sorted list holds 10,000 at indices 0 to 98 and 40,000 at index 99, so the single slow
    // frame shows in the maximum and the hitch count but not in the 99th percentile.
    EXPECT_EQ(s.p99_us, 10000u);  // index 99 * 99 / 100 = 98
    EXPECT_EQ(s.max_us, 40000u);
    EXPECT_EQ(s.hitches, 1u);
    char buf[512];
    // The text is a run of members without enclosing braces, so a caller has to place it inside an
    // object of its own.
    psx_video_telemetry_cadence_json(0, 0, buf, sizeof buf);
    EXPECT_EQ(std::string(buf),
              "\"valid\":true,\"measurement\":\"host_api_completion\",\"swaps\":100,\"span_ms\":1030.0,"
              "\"fps\":97.09,\"mean_us\":10300,\"p50_us\":10000,\"p95_us\":10000,\"p99_us\":10000,"
              "\"max_us\":40000,\"hitches\":1");
}

// Distinct intervals reported out of order: each percentile picks its own rank
// of the sorted list (n / 2, 95 (n - 1) / 100 and 99 (n - 1) / 100), the mean
// and the hitches follow from the whole list.
TEST(VideoTelemetry, PercentilesPickTheirRankAmongDistinctIntervals)
{
    // The intervals are step times 1 to n, so sorted index k holds (k + 1) * step and the mean is
    // step * (n + 1) / 2. The hitch limits noted beside the rows are one and a half times the
    // median, and only longer intervals count. For n = 10 the median is 6,000 us and the limit
    // 9,000 us, so the 9,000 us interval is not a hitch and the 10,000 us one is.
    struct Case {
        uint32_t n, step;  // intervals step, 2 step, ... n step
        uint32_t mean, p50, p95, p99, hitches;
    } cases[] = {
        {10, 1000, 5500, 6000, 9000, 9000, 1},   // ranks 5, 8, 8; hitches above 9,000 us
        {20, 500, 5250, 5500, 9500, 9500, 4},    // ranks 10, 18, 18; above 8,250 us
        {100, 100, 5050, 5100, 9500, 9900, 24},  // ranks 50, 94, 98; above 7,650 us
        {101, 100, 5100, 5100, 9600, 10000, 25}, // ranks 50, 95, 99
    };
    for (const Case& c : cases) {
        restart_cadence();
        uint64_t t = 1;
        // A fixed shuffle: i * 37 mod n visits every index once when n shares no factor with 37.
        for (uint32_t i = 0; i < c.n; ++i) psx_video_telemetry_present_at(1, t += uint64_t((i * 37) % c.n + 1) * c.step);
        VideoCadenceSummary s{};
        psx_video_telemetry_cadence(0, 0, &s);
        EXPECT_EQ(s.swaps, c.n);
        EXPECT_EQ(s.mean_us, c.mean) << c.n;
        EXPECT_EQ(s.p50_us, c.p50) << c.n;
        EXPECT_EQ(s.p95_us, c.p95) << c.n;
        EXPECT_EQ(s.p99_us, c.p99) << c.n;
        EXPECT_EQ(s.max_us, c.n * c.step) << c.n;
        EXPECT_EQ(s.hitches, c.hitches) << c.n;
    }
}

TEST(VideoTelemetry, ResetRestartsTheRingOnTheNextPresent)
{
    restart_cadence();
    psx_video_telemetry_present_at(1, 20000);
    VideoCadenceSummary s{};
    // Reading with a restart still returns the old figures, here the one interval from 1 to
    // 20,000. The restart affects only the reads that follow.
    psx_video_telemetry_cadence(0, 1, &s);
    EXPECT_EQ(s.swaps, 1u);
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.valid, 1u);
    EXPECT_EQ(s.swaps, 0u) << "a pending restart reports no samples";
    // This present consumes the restart and sets the new starting time, so the present at 40,000
    // gives one interval of 10,000 us rather than one reaching back to 20,000.
    psx_video_telemetry_present_at(1, 30000);
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.swaps, 0u) << "the first present after the restart records nothing";
    psx_video_telemetry_present_at(1, 40000);
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.swaps, 1u);
}

// The ring keeps the newest 4096 intervals; a window that the intervals fill
// exactly takes them all; a present at or before the last one records no
// interval, and one more than 2^32 - 1 us later records the longest there is.
TEST(VideoTelemetry, RingWindowAndClockEdges)
{
    restart_cadence();
    uint64_t t = 1;
    // Each interval is one microsecond longer than the one before, so its length tells its place:
    // the first is 1,001 us and the last 5,106 us for a ring of 4096.
    for (uint32_t i = 1; i <= kCadenceRing + 10; ++i) psx_video_telemetry_present_at(1, t += 1000 + i);
    VideoCadenceSummary s{};
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.swaps, kCadenceRing);
    EXPECT_EQ(s.max_us, 1000 + kCadenceRing + 10) << "the newest";
    // The ten shortest intervals, 1,001 to 1,010 us, have been overwritten. The sorted list then
    // begins at 1,011 us, and index 2048 holds 3,059 us.
    EXPECT_EQ(s.p50_us, 1000 + 11 + kCadenceRing / 2) << "the oldest ten are gone";

    restart_cadence();
    t = 1;
    for (int i = 0; i < 3; ++i) psx_video_telemetry_present_at(1, t += 10000);
    psx_video_telemetry_cadence(20, 0, &s);
    EXPECT_EQ(s.swaps, 2u) << "20,000 us fill a 20 ms window exactly";
    // Two intervals need 20,000 us and the window has 19,000, so only the newest is taken.
    psx_video_telemetry_cadence(19, 0, &s);
    EXPECT_EQ(s.swaps, 1u);

    VideoTelemetrySnapshot before{}, after{};
    psx_video_telemetry_snapshot(&before);
    // Both presents count as presents, but neither has a positive distance from the one before, so
    // the number of intervals stays at 3.
    psx_video_telemetry_present_at(1, t);      // the same instant
    psx_video_telemetry_present_at(1, t - 5);  // earlier
    psx_video_telemetry_snapshot(&after);
    EXPECT_EQ(after.presents, before.presents + 2);
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.swaps, 3u);
    // The distance is about 2^33 us, too large for a 32-bit interval. Keeping just the low 32 bits
    // would give 0 or 0xFFFFFFFB, depending on which of the last two presents it is measured from.
    // The expected maximum of 0xFFFFFFFF holds only if the value is clamped.
    psx_video_telemetry_present_at(1, t - 5 + (uint64_t(1) << 33));
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.swaps, 4u);
    EXPECT_EQ(s.max_us, 0xFFFFFFFFu);
}

// A fresh process has counted nothing, has no composition, and its first
// present records no interval (there is no earlier one to measure from).
TEST(VideoTelemetryDeathTest, AFreshProcessStartsWithNothingRecorded)
{
    // The threadsafe style starts the test program again for the child, so the statement meets
    // counters that no earlier test has touched. The snapshot is filled with 7s first, so the
    // zeros must have been written by the call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            VideoTelemetrySnapshot snap{};
            snap.presents = snap.errors = 7;
            snap.status_available = 7;
            snap.composition_valid = 7;
            psx_video_telemetry_snapshot(&snap);
            bool ok = snap.presents == 0 && snap.errors == 0 && snap.status_available == 0 &&
                      snap.composition_valid == 0;
            VideoCadenceSummary s{};
            psx_video_telemetry_cadence(0, 0, &s);
            ok = ok && s.valid == 1 && s.swaps == 0;
            psx_video_telemetry_present_at(1, 50000);
            psx_video_telemetry_cadence(0, 0, &s);
            ok = ok && s.swaps == 0;
            psx_video_telemetry_present_at(1, 60000);
            psx_video_telemetry_cadence(0, 0, &s);
            ok = ok && s.swaps == 1 && s.max_us == 10000;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A window of one millisecond holds the intervals that add up to 1,000 us;
// readers given nowhere to write are refused without touching the ring.
TEST(VideoTelemetry, AOneMillisecondWindowAndNoOutput)
{
    restart_cadence();
    uint64_t t = 1;
    for (int i = 0; i < 3; ++i) psx_video_telemetry_present_at(1, t += 500);
    VideoCadenceSummary s{};
    // Two intervals of 500 us fill the window exactly, and a third would make 1,500 us.
    psx_video_telemetry_cadence(1, 0, &s);
    EXPECT_EQ(s.swaps, 2u);
    // This call asks for a restart but gives no output. The three intervals still found afterwards
    // show that the output pointer is checked before the restart is noted.
    psx_video_telemetry_cadence(0, 1, nullptr);
    psx_video_telemetry_snapshot(nullptr);
    psx_video_telemetry_cadence(0, 0, &s);
    EXPECT_EQ(s.swaps, 3u) << "a refused reader does not restart the ring";
    // The JSON form: its length whatever room it had, cut to the buffer; no buffer or no room writes nothing.
    char whole[512];
    const int n = psx_video_telemetry_cadence_json(0, 0, whole, sizeof whole);
    EXPECT_EQ(n, int(std::string(whole).size()));
    char one[1] = {'x'};
    // The return value is the full length even though one byte has room for the terminator alone,
    // so a caller can detect a cut text by comparing the result with its buffer size.
    EXPECT_EQ(psx_video_telemetry_cadence_json(0, 0, one, 1), n);
    EXPECT_EQ(one[0], '\0');
    char none[4] = "abc";
    EXPECT_EQ(psx_video_telemetry_cadence_json(0, 0, none, 0), 0);
    EXPECT_EQ(psx_video_telemetry_cadence_json(0, 0, none, -1), 0);
    EXPECT_EQ(std::string(none), "abc");
    EXPECT_EQ(psx_video_telemetry_cadence_json(0, 0, nullptr, 64), 0);
}

TEST(VideoTelemetry, CompositionSnapshot)
{
    VideoTelemetrySnapshot s{};
    psx_video_telemetry_snapshot(&s);
    // Other tests may already have presented in this process, so the empty state is checked only
    // when the counters show that nothing has happened.
    if (s.presents + s.errors == 0) {
        EXPECT_EQ(s.status_available, 0) << "nothing presented yet";
    }
    psx_video_telemetry_compose(1, 2, 320, 240, 1280, 960, 1440, 1080);
    psx_video_telemetry_present_at(1, 5);
    // The word after the snapshot shows a write past its six sizes.
    struct {
        VideoTelemetrySnapshot snap;
        uint32_t after;
    } guarded{{}, 0x5A5A5A5Au};
    // The guard word sits directly behind the snapshot, so one 32-bit write past the end of the
    // sizes would change it.
    psx_video_telemetry_snapshot(&guarded.snap);
    EXPECT_EQ(guarded.after, 0x5A5A5A5Au);
    s = guarded.snap;
    EXPECT_EQ(s.composition_valid, 1u);
    EXPECT_EQ(s.path, 1u);
    EXPECT_EQ(s.scale, 2u);
    EXPECT_EQ((std::vector<uint32_t>(s.sizes, s.sizes + 6)), (std::vector<uint32_t>{320, 240, 1280, 960, 1440, 1080}));
    EXPECT_EQ(s.status_available, 1);
}

TEST(PresentRing, OverwrittenAndFutureRecordsAreRefused)
{
    // Ten commits more than the ring holds make it wrap whatever earlier tests left in it. Records
    // are addressed by their running number since the process started, not by slot: the readable
    // ones run from total - kPresentRingSize to total - 1.
    for (int i = 0; i < int(kPresentRingSize) + 10; ++i) present_ring_commit(1, 320, 240, 320);
    uint64_t total = present_ring_total();
    PresentRingRecord r{};
    EXPECT_EQ(present_ring_get(total - kPresentRingSize, &r), 1);
    EXPECT_EQ(present_ring_get(total - kPresentRingSize - 1, &r), 0);
    EXPECT_EQ(present_ring_get(total, &r), 0);
    present_ring_commit(2, 320, 240, 424);
    // Amending rewrites the newest record in place: the path changes from 2 to the canonical one,
    // the width from 424 to 320, and reserved is set to 1. The total does not grow, so the record
    // is still read at total - 1.
    present_ring_amend_canonical(320);
    ASSERT_EQ(present_ring_get(present_ring_total() - 1, &r), 1);
    EXPECT_EQ(r.path, PRESENT_PATH_CANONICAL);
    EXPECT_EQ(r.reserved, 1);
    EXPECT_EQ(r.present_width, 320);
}

// A fresh process: amending before any record changes nothing, and the very
// first record can be amended.
TEST(PresentRingDeathTest, TheFirstRecordOfTheProcessCanBeAmended)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            present_ring_amend_canonical(320);
            bool ok = present_ring_total() == 0;
            present_ring_commit(PRESENT_PATH_CANONICAL, 320, 240, 426);
            present_ring_amend_canonical(320);
            PresentRingRecord r{};
            ok = ok && present_ring_get(0, &r) == 1 && r.reserved == 1 && r.present_width == 320;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PresentRing, LoadTransitions)
{
    // Starting from the current total makes each record's frame equal to its running number, even
    // if transitions were noted earlier. Starting from 0, the 600 notes leave 88 to 599 readable,
    // and 87 is refused.
    const uint32_t base = uint32_t(load_transition_total());
    for (uint32_t i = base; i < base + 600; ++i) {
        LoadTransitionRecord rec{i, i * 16, 0, 1, 0, 0};
        load_transition_note(&rec);
    }
    LoadTransitionRecord r{};
    uint64_t total = load_transition_total();
    EXPECT_EQ(load_transition_get(total - 512, &r), 1);
    EXPECT_EQ(r.frame, uint32_t(total - 512));
    EXPECT_EQ(load_transition_get(total - 513, &r), 0);
}

TEST(PresentShots, RequestsAreRefusedWhenNoPictureCanBeRead)
{
    EXPECT_EQ(present_shot_request(nullptr), 0);
    EXPECT_EQ(present_shot_request(""), 0);
    // These flags are shared by the process and each alone is enough for a refusal, so each is put
    // back before the next check. One left set would make the later requests in this process fail.
    g_vk_active = 1;
    EXPECT_EQ(present_shot_request("/tmp/x.png"), 0);
    g_vk_active = 0;
    g_headless = true;
    EXPECT_EQ(present_shot_request("/tmp/x.png"), 0);
    g_headless = false;
    // The telemetry entry point reports only 1 for staged and 0 for refused, whereas
    // present_shot_request has a separate result for a path that is too long.
    EXPECT_EQ(psx_video_telemetry_capture(std::string(512, 'p').c_str()), 0);

    // A path too long is refused whole, never cut to another file's name.
    EXPECT_EQ(present_shot_request(std::string(512, 'q').c_str()), PRESENT_SHOT_PATH_TOO_LONG);
    // The longest accepted path is 511 characters, which with its terminator makes 512 bytes.
    const std::string longest(511, 'q');
    EXPECT_EQ(present_shot_request(longest.c_str()), PRESENT_SHOT_STAGED);
    char small[64];
    EXPECT_EQ(present_shot_take(small, sizeof small), 0) << "a buffer too small leaves the shot staged";
    char buf[1024];
    ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), longest);
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0) << "only one shot is ever pending";
    const uint32_t seq = present_shot_seq();
    // Finishing a shot raises the sequence number by one and stores the result. A requester can
    // read the number beforehand, wait for it to change and then read whether the shot succeeded.
    present_shot_done(1);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 1);
    EXPECT_EQ(present_shot_request("second.png"), PRESENT_SHOT_STAGED);
    ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
    present_shot_done(0);
    EXPECT_EQ(present_shot_ok(), 0);
    EXPECT_EQ(psx_video_telemetry_capture("third.png"), 1);
    ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), "third.png");
}

// The renderer's side: no buffer or no room takes nothing and leaves the shot
// staged; the path goes out with its terminator and not one byte more.
TEST(PresentShots, TakingNeedsABufferWithRoomForThePathAndItsEnd)
{
    const std::string path = "shots/frame.png";
    ASSERT_EQ(present_shot_request(path.c_str()), PRESENT_SHOT_STAGED);
    char area[64];
    EXPECT_EQ(present_shot_take(nullptr, 64), 0);
    EXPECT_EQ(present_shot_take(area, 0), 0);
    EXPECT_EQ(present_shot_take(area, -1), 0);
    // The path has 15 characters, so a buffer of 15 is refused and one of 16 is enough. The
    // terminator lands at index 15, and index 16 must keep its 'x'.
    EXPECT_EQ(present_shot_take(area, int(path.size())), 0) << "no room for the terminator";
    std::memset(area, 'x', sizeof area);
    ASSERT_EQ(present_shot_take(area, int(path.size()) + 1), 1);
    EXPECT_EQ(std::string(area), path);
    EXPECT_EQ(area[path.size() + 1], 'x');
    // The successful take emptied the slot. The refused ones before it did not, or the take with
    // 16 bytes would have found nothing.
    EXPECT_EQ(present_shot_take(area, sizeof area), 0);
}

// A process starts with no shot staged: its first present writes no file.
TEST(PresentShots, AFreshProcessHasNoShotStaged)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char buf[64];
            std::exit(present_shot_take(buf, sizeof buf) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

struct PngFile {
    std::vector<uint8_t> bytes;
};

// Writes the picture to a temporary file and returns the file's bytes. The position after writing
// is the end of the file, so it gives the size; it has to be read before the rewind. Closing the
// file also deletes it.
PngFile write_png(const std::vector<uint8_t>& rgb, int w, int h)
{
    std::FILE* f = std::tmpfile();
    EXPECT_TRUE(png_write_rgb(f, rgb.data(), w, h));
    PngFile out;
    out.bytes.resize(size_t(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(out.bytes.data(), 1, out.bytes.size(), f), out.bytes.size());
    std::fclose(f);
    return out;
}

// PNG stores its lengths and checksums with the highest byte first. The bytes are widened before
// shifting, since a top byte of 0x80 or more shifted by 24 would not fit in a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(PresentShots, PngStoresTheFilteredRowsInDeflateBlocksOfAtMost65535Bytes)
{
    // The two sizes fall on either side of the block limit. Each row carries one filter byte
    // before its pixels, giving 100 * 301 = 30,100 bytes in one block and 200 * 601 = 120,200
    // bytes in two, of 65,535 and 54,665.
    for (int side : {100, 200}) {
        std::vector<uint8_t> rgb(size_t(side) * side * 3);
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 31 + i / 7);
        PngFile png = write_png(rgb, side, side);
        const uint8_t* p = png.bytes.data();
        // Signature, IHDR (13 bytes), then IDAT.
        ASSERT_EQ(be32(p + 8), 13u);
        // The signature takes 8 bytes, and IHDR takes 12 for its length, type and checksum plus 13
        // of data, so IDAT starts at offset 33.
        const uint8_t* idat = p + 8 + 12 + 13;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(idat + 4), 4), "IDAT");
        uint32_t len = be32(idat);
        // The chunk checksum covers the four type bytes as well as the data, but not the length
        // field, hence len + 4 starting from the type.
        EXPECT_EQ(crc32_compute(idat + 4, len + 4), be32(idat + 8 + len));
        const uint8_t* z = idat + 8;
        EXPECT_EQ(z[0], 0x78);
        EXPECT_EQ(z[1], 0x01);
        uint32_t filtered = uint32_t(side) * uint32_t(3 * side + 1);
        // Behind the two zlib header bytes, z[2] is the block header, z[3] and z[4] hold the block
        // length with the low byte first, and z[5] and z[6] its complement. Data starts at z[7],
        // so the second block's header is at z[7 + 65535].
        uint32_t first = z[3] | uint32_t(z[4]) << 8;
        if (side == 100) {
            EXPECT_EQ(filtered, 30100u);
            EXPECT_EQ(z[2], 1) << "one final block";
            EXPECT_EQ(first, 30100u);
        } else {
            EXPECT_EQ(filtered, 120200u);
            EXPECT_EQ(z[2], 0) << "two blocks";
            EXPECT_EQ(first, 65535u);
            EXPECT_EQ(z[7 + 65535], 1);
        }
        EXPECT_EQ(uint16_t(z[5] | z[6] << 8), uint16_t(~first));

        int w = 0, h = 0, n = 0;
        // Reading the file back with a separate decoder checks what the byte checks above leave
        // out, such as the row order and the pixel values. The decoder allocates the result, so it
        // must be released with stbi_image_free.
        unsigned char* back = stbi_load_from_memory(p, int(png.bytes.size()), &w, &h, &n, 3);
        ASSERT_NE(back, nullptr) << stbi_failure_reason();
        EXPECT_EQ(w, side);
        EXPECT_EQ(h, side);
        EXPECT_EQ(std::vector<uint8_t>(back, back + rgb.size()), rgb);
        stbi_image_free(back);
    }
}

}  // namespace
