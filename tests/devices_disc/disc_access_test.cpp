/*
 * Drives the iso_ disc calls through a bare handle, a null handle and a handle with mod callbacks
 * installed. The fake callbacks add ten sectors after a 1000-sector image and, when g_mod_audio is
 * set, a separate layout of audio tracks. They record their calls in globals, which the tests
 * compare to see which reads reached the extent, the patches and the timing hooks, and in what
 * order. The fixture resets those globals and installs the callbacks before each of its tests,
 * then removes them, because the services are not tied to a handle.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "disc_fixtures.h"
#include "runtime/disc/disc_access.h"

using namespace disc_test;

namespace {

// A mod runtime that appends an extent at E and, when asked, supplies audio tracks.
constexpr uint32_t kImageSectors = 1000;
// The end is exclusive, so the extent holds sectors 1000 to 1009 and begins right where the image
// stops.
constexpr uint32_t kExtentStart = 1000, kExtentEnd = 1010;
bool g_mod_audio = false;
// The value given to each span_end call, in order; the tests expect the sector number of each
// timed read.
std::vector<uint32_t> g_spans;
int g_patched = 0;
std::vector<int> g_patch_raw;
std::vector<int> g_extent_raw;

uint32_t cdda_count() { return g_mod_audio ? 3 : 0; }
// Index 0 is the end of the whole layout, not a track; tracks count from 1. Track 1 starts at 150
// instead of 0 so that the test can ask for a position before any track.
uint32_t cdda_start(int i)
{
    if (!g_mod_audio) return 0;
    switch (i) {
    case 0: return 3000;
    case 1: return 150;
    case 2: return 2000;
    case 3: return 2500;
    default: return 0;
    }
}
uint32_t extent_start() { return kExtentStart; }
// Raises the image's count to the end of the extent but never lowers a larger one.
uint32_t sector_count(uint32_t n) { return n < kExtentEnd ? kExtentEnd : n; }
// Leaves a mark at byte 100, clear of the first byte that the tests use to tell where a sector
// came from.
void patch(uint32_t, int raw, uint8_t* buf, uint32_t) { buf[100] = 0x5A, ++g_patched, g_patch_raw.push_back(raw); }
// The result tells the caller what to do: 1 means the buffer is filled, 2 means read the image
// sector stored in *source instead, and 0 means the callback has nothing for this sector.
int read_cdda(uint32_t lba, uint8_t* buf, uint32_t, uint32_t* source)
{
    if (lba >= 2500) {
        *source = 5;
        return 2;
    }
    if (lba >= 2000) {
        std::memset(buf, 0x11, 2352);
        return 1;
    }
    return 0;
}
int read_extent(uint32_t lba, int raw, uint8_t* buf, uint32_t)
{
    // Recorded before the range check, so sectors the extent declines show up in the list too.
    g_extent_raw.push_back(raw);
    if (lba < kExtentStart || lba >= kExtentEnd) return 0;
    // Different fill bytes for whole sectors and user data let a test see which form was asked
    // for, and only 2048 bytes are written for the smaller buffer.
    std::memset(buf, raw ? 0x22 : 0x33, raw ? 2352 : 2048);
    return 1;
}
// An arbitrary token: span_end checks that the same value comes back, which proves the two calls
// are paired.
uint64_t span_begin() { return 7; }
void span_end(uint32_t kind, uint64_t start, uint32_t value)
{
    EXPECT_EQ(kind, 16u);
    EXPECT_EQ(start, 7u);
    g_spans.push_back(value);
}

struct DiscAccessWithMods : ::testing::Test {
    Scratch dir{"access"};
    IsoHandle* h = nullptr;
    void SetUp() override
    {
        make_sparse(dir / "d.bin", kImageSectors * 2352ull);
        write_text(dir / "d.cue", "FILE d.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
        h = iso_open((dir / "d.cue").c_str());
        // If this fails, gtest skips the test body but still calls TearDown, which then closes a
        // null handle; the first test covers that call.
        ASSERT_NE(h, nullptr);
        // Static, so that the tables outlive SetUp while the tests run. The callbacks are matched
        // by position, so their order must follow the struct.
        static const DiscModServices mods = {cdda_count, cdda_start, extent_start, sector_count,
                                             patch,      read_cdda,  read_extent};
        static const DiscSpanHooks spans = {span_begin, span_end};
        disc_access_set_mod_services(&mods);
        disc_access_set_span_hooks(&spans);
        // The globals live longer than a fixture object, so whatever the previous test left in
        // them has to be cleared here.
        g_mod_audio = false;
        g_spans.clear();
        g_patched = 0;
        g_patch_raw.clear();
        g_extent_raw.clear();
    }
    void TearDown() override
    {
        // Without this the callbacks would stay in force for tests that expect a plain image.
        disc_access_set_mod_services(nullptr);
        disc_access_set_span_hooks(nullptr);
        iso_close(h);
    }
};

}  // namespace

TEST(DiscAccess, NullHandleAndPlainImage)
{
    uint8_t buf[2352];
    int valid = 0;
    // A null handle reports one track but no sectors, so a track count alone does not show that a
    // disc is open.
    EXPECT_EQ(iso_track_count(nullptr), 1);
    EXPECT_EQ(iso_cdda_track_count(nullptr), 1);
    EXPECT_EQ(iso_sector_count(nullptr), 0u);
    EXPECT_EQ(iso_cdda_sector_count(nullptr), 0u);
    EXPECT_EQ(iso_track_start_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_pregap_lba(nullptr, 1), 0u);
    EXPECT_EQ(iso_track_is_audio(nullptr, 1), 0);
    EXPECT_EQ(iso_read_raw_sector(nullptr, 0, buf, 2352), 0);
    EXPECT_EQ(iso_read_cdda_sector(nullptr, 0, buf, 2352), 0);
    EXPECT_EQ(iso_read_sector(nullptr, 0, buf, 2048), 0);
    EXPECT_EQ(iso_read_subq(nullptr, 0, buf, 12, &valid), 0);
    EXPECT_EQ(iso_read_cdda_subq(nullptr, 0, buf, 12, &valid), 0);
    EXPECT_EQ(iso_source_bin_path(nullptr, reinterpret_cast<char*>(buf), 100), 0);
    EXPECT_EQ(iso_open(nullptr), nullptr);
    EXPECT_EQ(iso_open("/nonexistent/disc.cue"), nullptr);
    iso_close(nullptr);

    IsoHandle* h = iso_open(fixture("multi.cue").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(iso_track_count(h), 4);
    EXPECT_EQ(iso_track_is_audio(h, 2), 1);
    // A buffer one byte too small is refused outright, not filled in part.
    EXPECT_EQ(iso_read_sector(h, 16, buf, 2047), 0);  // short buffer
    EXPECT_EQ(iso_read_raw_sector(h, 16, buf, 2048), 0);
    EXPECT_EQ(iso_read_sector(h, 16, buf, 2048), 1);
    // Sector 16 of an ISO 9660 image holds its first volume descriptor, with the identifier CD001
    // starting at byte 1.
    EXPECT_EQ(std::memcmp(buf + 1, "CD001", 5), 0);
    // The sector count is the first number past the end, so reading there must fail.
    EXPECT_EQ(iso_read_sector(h, iso_sector_count(h), buf, 2048), 0);
    char path[4096];
    ASSERT_EQ(iso_source_bin_path(h, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), fixture("mode2.bin").string());
    EXPECT_EQ(iso_source_bin_path(h, path, 5), 0);
    uint8_t q[12];
    ASSERT_EQ(iso_read_subq(h, iso_track_start_lba(h, 2) - 10, q, 12, &valid), 1);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(q[2], 0);  // pregap
    // In a pregap the relative time counts down to the track's start. Ten frames before it, the
    // frame byte is 0x10, as Q times are in BCD.
    EXPECT_EQ(q[5], 0x10);
    EXPECT_EQ(iso_read_subq(h, 0, q, 11, &valid), 0);
    ASSERT_EQ(iso_read_cdda_sector(h, iso_track_start_lba(h, 2), buf, 2352), 1);
    iso_close(h);
}

TEST_F(DiscAccessWithMods, AppendedExtentIsOneMoreDataTrack)
{
    EXPECT_EQ(iso_track_count(h), 2);
    EXPECT_EQ(iso_sector_count(h), kExtentEnd);
    EXPECT_EQ(iso_track_start_lba(h, 2), kExtentStart);
    EXPECT_EQ(iso_track_pregap_lba(h, 2), kExtentStart);
    EXPECT_EQ(iso_track_is_audio(h, 2), 0);
    EXPECT_EQ(iso_track_start_lba(h, 1), 0u);  // the image's own tracks keep their places
    EXPECT_EQ(iso_track_pregap_lba(h, 1), 0u);

    std::array<uint8_t, 12> q{};
    int valid = 0;
    ASSERT_EQ(iso_read_subq(h, kExtentStart, q.data(), 12, &valid), 1);
    std::array<uint8_t, 12> want{};
    // The expected Q is built directly: sector 1000 in track 2, which also starts at 1000. The
    // handle must give the same 12 bytes.
    psx_source_subq(kExtentStart, kExtentStart, 2, 0, want.data());
    EXPECT_EQ(q, want);
    std::array<uint8_t, 12> cdda_q{};
    ASSERT_EQ(iso_read_cdda_subq(h, kExtentStart, cdda_q.data(), 12, &valid), 1);
    EXPECT_EQ(cdda_q, want);  // the CD-audio view shows the extent as the same data track
    EXPECT_EQ(q[1], 0x02);
    EXPECT_EQ(q[2], 1);
    EXPECT_EQ(q[7], 0x00);  // absolute time of E + 150 = 1150 = 00:15:25
    EXPECT_EQ(q[8], 0x15);
    EXPECT_EQ(q[9], 0x25);
    // Sector 999, the last of the image, still belongs to track 1, so the new track begins neither
    // early nor late.
    ASSERT_EQ(iso_read_subq(h, kExtentStart - 1, q.data(), 12, &valid), 1);
    EXPECT_EQ(q[1], 0x01);

    uint8_t raw[2352];
    ASSERT_EQ(iso_read_raw_sector(h, kExtentStart + 3, raw, sizeof raw), 1);
    EXPECT_EQ(raw[0], 0x22);
    EXPECT_EQ(raw[100], 0x5A);  // patches reach extent sectors too
    ASSERT_EQ(iso_read_sector(h, 5, raw, 2048), 1);
    EXPECT_EQ(raw[100], 0x5A);
    ASSERT_EQ(iso_read_sector(h, kExtentStart + 4, raw, 2048), 1);
    EXPECT_EQ(raw[0], 0x33);  // the extent was asked for user data, not a whole sector
    EXPECT_EQ(g_patched, 3);
    EXPECT_EQ(g_patch_raw, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(iso_read_raw_sector(h, kExtentEnd + 5, raw, sizeof raw), 0);  // past the disc: timed, not patched
    EXPECT_EQ(g_patched, 3);
    // The failed read at 1015 is in the list as well: a span is closed whether or not the read
    // delivers a sector.
    EXPECT_EQ(g_spans, (std::vector<uint32_t>{kExtentStart + 3, 5, kExtentStart + 4, kExtentEnd + 5}));
    // Four entries, though only two of the reads lay in the extent: it is asked first even for
    // image sector 5, and for 1015 past the disc.
    EXPECT_EQ(g_extent_raw, (std::vector<int>{1, 0, 0, 1}));  // the raw flag reaches the extent as 0 or 1

    // Refused arguments reach neither the extent, the image nor the timing.
    EXPECT_EQ(iso_read_sector(h, 5, nullptr, 2048), 0);
    EXPECT_EQ(iso_read_raw_sector(h, 5, nullptr, 2352), 0);
    EXPECT_EQ(g_spans.size(), 4u);
    EXPECT_EQ(g_extent_raw.size(), 4u);
    for (uint32_t lba : {5u, kExtentStart}) {
        EXPECT_EQ(iso_read_subq(h, lba, nullptr, 12, &valid), 0) << lba;
        EXPECT_EQ(iso_read_subq(h, lba, q.data(), 12, nullptr), 0) << lba;
        EXPECT_EQ(iso_read_cdda_subq(h, lba, nullptr, 12, &valid), 0) << lba;
        EXPECT_EQ(iso_read_cdda_subq(h, lba, q.data(), 12, nullptr), 0) << lba;
    }
    // Past the extent's last sector the image's last track goes on.
    ASSERT_EQ(iso_read_subq(h, kExtentEnd, q.data(), 12, &valid), 1);
    EXPECT_EQ(q[1], 0x01);
    ASSERT_EQ(iso_read_cdda_subq(h, kExtentEnd, q.data(), 12, &valid), 1);
    EXPECT_EQ(q[1], 0x01);

    // The image file's path fits only with room for its terminator.
    const std::string bin = (dir / "d.bin").string();
    std::vector<char> path(bin.size() + 1, 'x');
    // The length passed is that of the path without its terminator, one byte short, and the call
    // must refuse instead of cutting the path.
    EXPECT_EQ(iso_source_bin_path(h, path.data(), uint32_t(bin.size())), 0);
    ASSERT_EQ(iso_source_bin_path(h, path.data(), uint32_t(path.size())), 1);
    EXPECT_EQ(std::string(path.data()), bin);
    EXPECT_EQ(iso_source_bin_path(h, nullptr, 100), 0);
}

TEST_F(DiscAccessWithMods, SourceTimedDrivesReadTheSameQ)
{
    // The source-timing drive takes every Q through the reader's source path, with the extent laid over it.
    const uint32_t lbas[] = {0, 5, kExtentStart - 1, kExtentStart, kExtentEnd - 1, kExtentEnd};
    std::vector<std::array<uint8_t, 12>> plain, cdda;
    int valid = 0;
    // The reference answers are gathered before the environment variable is set, so they come from
    // the ordinary path.
    for (uint32_t lba : lbas) {
        std::array<uint8_t, 12> q{}, c{};
        ASSERT_EQ(iso_read_subq(h, lba, q.data(), 12, &valid), 1) << lba;
        ASSERT_EQ(iso_read_cdda_subq(h, lba, c.data(), 12, &valid), 1) << lba;
        plain.push_back(q);
        cdda.push_back(c);
    }
    for (const char* v : {"1", ""}) {
        ::setenv("PSX_CD_SOURCE_CLOCK_TAPE", v, 1);
        for (size_t i = 0; i < std::size(lbas); ++i) {
            std::array<uint8_t, 12> q{};
            // Filled with a value that no expected Q consists of, so a call that returns 1 without
            // writing the buffer cannot pass.
            q.fill(0xEE);
            valid = 0;
            // Not a fatal check, so a mismatch cannot leave the test early with the variable still
            // set for the tests that follow.
            EXPECT_EQ(iso_read_subq(h, lbas[i], q.data(), 12, &valid), 1) << v << lbas[i];
            EXPECT_EQ(valid, 1);
            EXPECT_EQ(q, plain[i]) << v << lbas[i];
        }
    }
    ::unsetenv("PSX_CD_SOURCE_CLOCK_TAPE");
    EXPECT_EQ(plain[3][0], 0x41);  // the extent is a data track
    EXPECT_EQ(plain[3][1], 0x02);
    EXPECT_EQ(plain, cdda);
}

TEST_F(DiscAccessWithMods, ModAudioTracksFormTheCdAudioView)
{
    // The callbacks look at this flag on every call, so it takes effect on the handle that SetUp
    // has already opened.
    g_mod_audio = true;
    EXPECT_EQ(iso_cdda_track_count(h), 3);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 1), 0);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 2), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 3), 1);
    EXPECT_EQ(iso_cdda_track_is_audio(h, 4), 0);
    EXPECT_EQ(iso_cdda_track_start_lba(h, 2), 2000u);
    EXPECT_EQ(iso_cdda_track_pregap_lba(h, 3), 2500u);
    // This is the 3000 that cdda_start gives for index 0; the image's 1000 sectors and the extent
    // play no part in it.
    EXPECT_EQ(iso_cdda_sector_count(h), 3000u);

    uint8_t buf[2352];
    ASSERT_EQ(iso_read_cdda_sector(h, 2100, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 0x11);
    // The callback returns 2 for 2600 and names sector 5, so the data comes from the image.
    ASSERT_EQ(iso_read_cdda_sector(h, 2600, buf, sizeof buf), 1);  // served from image sector 5
    EXPECT_EQ(buf[100], 0);  // no patches on this path
    // No source has sector 1500: the callback returns 0, and both the image and the extent end
    // before it.
    EXPECT_EQ(iso_read_cdda_sector(h, 1500, buf, sizeof buf), 0);
    EXPECT_EQ(iso_read_cdda_sector(h, 2100, buf, 2351), 0);
    EXPECT_EQ(iso_read_cdda_sector(h, 2100, nullptr, 2352), 0);
    EXPECT_EQ(iso_read_cdda_sector(nullptr, 2600, buf, sizeof buf), 0);

    uint8_t q[12];
    int valid = 0;
    // Before track 1's own start the position still counts as track 1, in its pregap.
    ASSERT_EQ(iso_read_cdda_subq(h, 100, q, 12, &valid), 1);
    EXPECT_EQ(q[1], 0x01);
    EXPECT_EQ(q[2], 0);
    // Track 1 starts at 150 and the position is 100, which leaves 50 frames, written in BCD as
    // 0x50.
    EXPECT_EQ(q[5], 0x50);  // 50 frames before it
    ASSERT_EQ(iso_read_cdda_subq(h, 1999, q, 12, &valid), 1);
    // The high half of this byte is the control field: 4 marks a data track and 0 audio, hence
    // 0x41 here and 0x01 from sector 2000 on.
    EXPECT_EQ(q[0], 0x41);
    EXPECT_EQ(q[1], 0x01);
    ASSERT_EQ(iso_read_cdda_subq(h, 2000, q, 12, &valid), 1);
    EXPECT_EQ(q[0], 0x01);  // track 2 is the first audio track
    EXPECT_EQ(q[1], 0x02);  // a track's first sector belongs to it
    EXPECT_EQ(q[2], 1);
    EXPECT_EQ(q[5], 0x00);
    ASSERT_EQ(iso_read_cdda_subq(h, 2510, q, 12, &valid), 1);
    EXPECT_EQ(q[0], 0x01);
    EXPECT_EQ(q[1], 0x03);
    // 2510 is ten frames into track 3, and BCD makes that 0x10 rather than 0x0A.
    EXPECT_EQ(q[5], 0x10);
}
