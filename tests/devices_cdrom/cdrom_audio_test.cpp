// CD audio out of the drive: XA-ADPCM sectors decoded bit for bit as an
// independent encoder/decoder computes them, the XA filter, and CD-DA played
// to the end of the disc with its reports.
#include <algorithm>
#include <filesystem>

#include "cd_drive.h"

using namespace cd_test;

namespace {

class CdromAudio : public ::testing::Test {
protected:
    void SetUp() override { clear_model_env(); }

    void command(uint8_t cmd, std::initializer_list<uint8_t> params = {})
    {
        drive_.command(cmd, params);
        drive_.answer();
    }

    std::vector<int16_t> recorded()
    {
        uint32_t n = 0;
        const int16_t* f = cd_audio_recorded_frames(&n);
        return std::vector<int16_t>(f, f + 2 * n);
    }

    TempTree tree_;
    Drive drive_;
};

}  // namespace

TEST_F(CdromAudio, XaAdpcmDecodesAsTheReferenceDecoderDoes)
{
    ASSERT_NO_FATAL_FAILURE(copy_xa_reference(tree_));
    const std::string cue =
        tree_.write("xa.cue", "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    const std::string pcm = TempTree::read(tree_.path("xa_expected.pcm"));
    std::vector<int16_t> expected(pcm.size() / 2);
    std::memcpy(expected.data(), pcm.data(), pcm.size());

    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0xC0});  // double speed, XA-ADPCM
    command(0x02, {0x00, 0x02, 0x00});
    drive_.command(0x1B);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 1) << "the data sector before the audio";
    drive_.response();
    drive_.ack();

    // The first audio sector: mono at 37,800 Hz becomes 4,704 frames at 44,100 Hz.
    for (int i = 0; i < 20000 && cd_audio_recording()->frames_pushed == 0; ++i) drive_.run(1000);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 4704u);

    // Audio sectors raise no interrupt: the next one comes with the data sector after them.
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 1);
    EXPECT_EQ(drive_.take_sector_by_dma()[0], 6);
    EXPECT_TRUE(cdrom_xa_stream_active());
    EXPECT_EQ(cdrom_load_in_progress(), 0) << "an audio stream is no load";
    {
        // The sector history marks an audio sector as decoded and consumed, not as data.
        const CdSectorRecord* ring = nullptr;
        const uint64_t n = cdrom_debug_get_sector_history(&ring);
        ASSERT_GE(n, 2u);
        const CdSectorRecord* audio = nullptr;
        for (uint64_t i = 0; i < n && i < CD_SECTOR_ENTRIES; ++i)
            if (ring[i].lba == 1) audio = &ring[i];
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->xa_audio_delivered, 1);
        EXPECT_EQ(audio->data_delivered, 0);
        EXPECT_EQ(audio->skip_reason, 1);
        EXPECT_EQ(audio->size, 2048) << "its user data";
        const std::string image = TempTree::read(tree_.path("xa.bin"));
        EXPECT_EQ(std::memcmp(audio->head, image.data() + 2352 + 24, 128), 0);
    }
    const std::vector<int16_t> got = recorded();
    ASSERT_EQ(got.size(), expected.size());
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at sample " << (diff.first - got.begin());

    // The boost after a state load leaves an XA stream at its own pace, and does not wait for it.
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0xC0});
    command(0x02, {0x00, 0x02, 0x01});
    drive_.command(0x1B);
    drive_.answer();
    for (int i = 0; i < 20000 && cd_audio_recording()->frames_pushed == 0; ++i) drive_.run(1000);
    ASSERT_TRUE(cdrom_xa_stream_active());
    const int32_t delay = drive_.snapshot().read_delay;
    ASSERT_GT(delay, 4096);
    cdrom_accelerate_after_savestate();
    EXPECT_EQ(drive_.snapshot().read_delay, delay);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
    for (int i = 0; i < 180; ++i) cdrom_savestate_boost_vblank();

    // With the filter on a channel no sector carries, the audio is consumed silently.
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0xC8});
    command(0x0D, {0x01, 0x05});
    command(0x02, {0x00, 0x02, 0x01});
    drive_.command(0x1B);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.take_sector_by_dma()[0], 6);
    EXPECT_EQ(cd_audio_recording()->pushes, 0u);

    // The file must match as well as the channel.
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0xC8});
    command(0x0D, {0x02, 0x01});
    command(0x02, {0x00, 0x02, 0x01});
    drive_.command(0x1B);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.take_sector_by_dma()[0], 6);
    EXPECT_EQ(cd_audio_recording()->pushes, 0u);

    // With the filter on the stereo stream's channel, only its two sectors play, decoded as alone.
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0xC8});
    command(0x0D, {0x01, 0x01});
    command(0x02, {0x00, 0x02, 0x01});
    drive_.command(0x1B);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(cd_audio_recording()->pushes, 2u);
    EXPECT_EQ(recorded(), std::vector<int16_t>(expected.begin() + 2 * 2 * 4704, expected.begin() + 2 * (2 * 4704 + 2 * 2352)));

    // A changed volume matrix mixes the decoded audio: out L = LL*l + RL*r, out R = LR*l + RR*r
    // (each >> 7), clamped to 16 bits. The stereo stream, filtered, at 0xFF + 0xFF overflows both ways.
    const struct {
        uint8_t ll, lr, rl, rr;
    } matrices[] = {{0x40, 0x00, 0x00, 0x80}, {0xFF, 0x30, 0xFF, 0x50},
                    // one step off the identity in each other place is mixed too
                    {0x80, 0x01, 0x00, 0x80}, {0x80, 0x00, 0x01, 0x80}, {0x80, 0x00, 0x00, 0x7F}};
    for (const auto& m : matrices) {
        SCOPED_TRACE(testing::Message() << int(m.ll) << " " << int(m.lr) << " " << int(m.rl) << " " << int(m.rr));
        ASSERT_TRUE(drive_.power_on(cue));
        drive_.select(2);
        cdrom_write(REG2, m.ll);
        cdrom_write(REG3, m.lr);
        drive_.select(3);
        cdrom_write(REG2, m.rl);
        cdrom_write(REG1, m.rr);
        cdrom_write(REG3, 0x20);
        command(0x0E, {0xC8});
        command(0x0D, {0x01, 0x01});
        command(0x02, {0x00, 0x02, 0x01});
        drive_.command(0x1B);
        drive_.answer();
        for (int i = 0; i < 20000 && cd_audio_recording()->pushes < 2; ++i) drive_.run(1000);
        const std::vector<int16_t> mixed = recorded();
        ASSERT_EQ(mixed.size(), 2u * 2u * 2352u);
        const int16_t* in = expected.data() + 2 * 2 * 4704;
        const auto clamp16 = [](int v) { return int16_t(std::clamp(v, -32768, 32767)); };
        int clamped = 0;
        for (size_t i = 0; i < mixed.size(); i += 2) {
            const int l = in[i], r = in[i + 1];
            ASSERT_EQ(mixed[i], clamp16((m.ll * l >> 7) + (m.rl * r >> 7))) << i;
            ASSERT_EQ(mixed[i + 1], clamp16((m.lr * l >> 7) + (m.rr * r >> 7))) << i;
            clamped += std::abs((m.ll * l >> 7) + (m.rl * r >> 7)) > 32767;
        }
        if (m.ll == 0xFF) {
            EXPECT_GT(clamped, 0);
        }
    }
    drive_.select(2);
    cdrom_write(REG2, 0x80);
    cdrom_write(REG3, 0x00);
    drive_.select(3);
    cdrom_write(REG2, 0x00);
    cdrom_write(REG1, 0x80);
    cdrom_write(REG3, 0x20);

    // Without XA mode the same sectors are data.
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0x80});
    command(0x02, {0x00, 0x02, 0x01});
    drive_.command(0x1B);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 1);
    EXPECT_EQ(cd_audio_recording()->pushes, 0u);
}

// XA sectors the decoder cannot play (8-bit samples, a rate other than 37,800 or
// 18,900 Hz) and every XA sector while muted are not decoded: delivered as data,
// or with the filter on consumed silently.
TEST_F(CdromAudio, UndecodableXaSectorsAreDataOrFiltered)
{
    ASSERT_NO_FATAL_FAILURE(copy_xa_reference(tree_));
    const std::string xa = TempTree::read(tree_.path("xa.bin"));
    const struct {
        uint8_t coding;
        bool mute, filter;
    } cases[] = {{0x10, false, false}, {0x08, false, false}, {0x00, true, false}, {0x10, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.coding) << " mute " << c.mute << " filter " << c.filter);
        std::string image = xa;
        for (const size_t at : {2352u + 19u, 2352u + 23u, 2u * 2352u + 19u, 2u * 2352u + 23u})
            image[at] = char(c.coding);  // the coding of both sectors of the first stream
        {
            std::ofstream f(tree_.path("odd.bin"), std::ios::binary);
            f.write(image.data(), std::streamsize(image.size()));
        }
        const std::string cue =
            tree_.write("odd.cue", "FILE \"odd.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
        ASSERT_TRUE(drive_.power_on(cue));
        if (c.mute) command(0x0B);
        command(0x0E, {uint8_t(c.filter ? 0xC8 : 0xC0)});
        command(0x0D, {0x01, 0x00});
        command(0x02, {0x00, 0x02, 0x01});
        drive_.command(0x1B);
        drive_.answer();
        drive_.run_until_line();
        EXPECT_EQ(drive_.flag(), 1);
        drive_.response();
        const Bytes data = drive_.take_sector_by_dma();
        ASSERT_FALSE(data.empty());
        if (c.filter) {
            EXPECT_EQ(data[0], 6) << "the audio sectors were consumed";
        } else {
            EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), Bytes(image.begin() + 2352 + 24, image.begin() + 2352 + 32))
                << "the audio sector itself, as data";
        }
        drive_.ack();
        EXPECT_EQ(cd_audio_recording()->pushes, 0u);
    }
}

TEST_F(CdromAudio, CddaPlaysToTheEndOfTheDiscWithReports)
{
    constexpr int kData = 10, kAudio = 12;
    const std::string cue = make_mixed_disc(tree_, kData, kAudio);
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0x04});  // reports
    drive_.command(0x03, {0x02});
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x82}}));

    auto peak = [](int lba) {
        int p = 0;
        for (int i = 0; i < 588; ++i) p = std::max(p, std::abs(int(audio_sample((lba - kData) * 588 + i, 0))));
        return p;
    };
    std::vector<std::pair<uint8_t, Bytes>> interrupts;
    while (interrupts.empty() || interrupts.back().first == 1) interrupts.push_back(drive_.answer());
    // Absolute frames 10 and 20 (LBAs 10 and 20) report: the odd tens digit in track time, the even in disc time.
    ASSERT_EQ(interrupts.size(), 3u);
    EXPECT_EQ(interrupts[0].second, (Bytes{0x82, 0x02, 0x01, 0x00, 0x80, 0x00, uint8_t(peak(10)), uint8_t(peak(10) >> 8)}));
    EXPECT_EQ(interrupts[1].second, (Bytes{0x82, 0x02, 0x01, 0x00, 0x02, 0x20, uint8_t(peak(20)), uint8_t(peak(20) >> 8)}));
    EXPECT_EQ(interrupts[2], (std::pair<uint8_t, Bytes>{4, {0x02}})) << "data end, playing bit off";

    const std::vector<int16_t> got = recorded();
    ASSERT_EQ(got.size(), size_t(kAudio * 588 * 2));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], audio_sample(int(i / 2), int(i % 2))) << i;

    // A report that falls due while the previous one is unacknowledged is skipped.
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0x04});
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.run(11 * 451584);
    EXPECT_EQ(drive_.response(), interrupts[0].second);
    drive_.ack();
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{4, {0x02}}));

    // Muted, the same track plays as silence; a changed volume matrix scales it.
    ASSERT_TRUE(drive_.power_on(cue));
    cd_audio_recording_clear();
    drive_.select(2);
    cdrom_write(REG2, 0x40);  // left to left at half
    cdrom_write(REG3, 0x20);  // left to right at a quarter
    drive_.select(3);
    cdrom_write(REG2, 0x40);  // right to left at half
    cdrom_write(REG3, 0x20);
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(2 * 451584);
    EXPECT_EQ(drive_.flag(), 0) << "no reports without mode 0x04";
    const std::vector<int16_t> half = recorded();
    ASSERT_FALSE(half.empty());
    const int l = audio_sample(1, 0), r = audio_sample(1, 1);
    EXPECT_EQ(half[2], int16_t((l * 0x40 >> 7) + (r * 0x40 >> 7)));
    EXPECT_EQ(half[3], int16_t((l * 0x20 >> 7) + r));
    drive_.select(2);
    cdrom_write(REG2, 0x80);
    cdrom_write(REG3, 0x00);
    drive_.select(3);
    cdrom_write(REG2, 0x00);
    cdrom_write(REG3, 0x20);

    command(0x0B);  // Mute
    cd_audio_recording_clear();
    drive_.run(2 * 451584);
    const std::vector<int16_t> muted = recorded();
    ASSERT_FALSE(muted.empty());
    EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](int16_t v) { return v == 0; }));
}

// Without auto pause a track end moves into the next audio track with no
// interrupt; reports give each track's own number and relative time.
TEST_F(CdromAudio, CddaMovesIntoTheNextAudioTrack)
{
    constexpr int kData = 10, kAudio = 100, kTrack3 = 100;
    make_mixed_disc(tree_, kData, kAudio);
    const std::string cue =
        tree_.write("three.cue", "FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n    INDEX 01 00:00:10\n  TRACK 03 AUDIO\n    INDEX 01 00:01:25\n")
            .string();
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0x04});
    drive_.command(0x03, {0x02});
    drive_.answer();
    std::vector<std::pair<uint8_t, Bytes>> interrupts;
    while (interrupts.empty() || interrupts.back().first == 1) interrupts.push_back(drive_.answer());
    EXPECT_EQ(interrupts.back(), (std::pair<uint8_t, Bytes>{4, {0x02}})) << "data end only at the disc's end";
    EXPECT_EQ(recorded().size(), size_t(kAudio * 588 * 2));

    auto report = [&](int lba) -> Bytes {
        for (const auto& [type, r] : interrupts) {
            if (type != 1 || r.size() != 8) continue;
            const auto dec = [](uint8_t v) { return (v >> 4) * 10 + (v & 15); };
            const int start = r[1] == 0x03 ? kTrack3 : kData;
            const int at = (r[4] & 0x80) ? start + dec(r[3]) * 4500 + dec(r[4] & 0x7F) * 75 + dec(r[5])
                                         : dec(r[3]) * 4500 + dec(r[4]) * 75 + dec(r[5]) - 150;
            if (at == lba) return Bytes(r.begin(), r.begin() + 6);
        }
        return {};
    };
    // LBA 85 is frame 10 of 00:03 and one second into track 2; LBA 95 is frame 20 (disc time);
    // LBA 105 is frame 30, 5 sectors into track 3.
    EXPECT_EQ(report(85), (Bytes{0x82, 0x02, 0x01, 0x00, 0x81, 0x00}));
    EXPECT_EQ(report(105), (Bytes{0x82, 0x03, 0x01, 0x00, 0x80, 0x05}));
    EXPECT_EQ(report(95), (Bytes{0x82, 0x02, 0x01, 0x00, 0x03, 0x20}));

    // A data track after it ends the playback at the audio track's end.
    const std::string then_data =
        tree_.write("data3.cue", "FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n    INDEX 01 00:00:10\n  TRACK 03 MODE2/2352\n    INDEX 01 00:01:25\n")
            .string();
    ASSERT_TRUE(drive_.power_on(then_data));
    cd_audio_recording_clear();
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 4);
    EXPECT_EQ(drive_.response(), Bytes{0x02});
    drive_.ack();
    EXPECT_EQ(recorded().size(), size_t((kTrack3 - kData) * 588 * 2));
}

// An XA audio sector marked end of file ends the stream with a data-end
// interrupt; with auto pause the read stops there, without it the stream goes on.
TEST_F(CdromAudio, XaEndOfFileGivesDataEnd)
{
    {
        std::ofstream f(tree_.path("eof.bin"), std::ios::binary);
        for (const auto& [lba, submode] : {std::pair<int, uint8_t>{0, 0x08}, {1, 0x64}, {2, 0xE4}, {3, 0x08}, {4, 0x08}})
            append(f, data_sector(lba, submode));
    }
    const std::string cue =
        tree_.write("eof.cue", "FILE \"eof.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 9), 4000);
    // Only the default drive sets the data end, and only for a sector the filter lets through.
    const struct {
        const char* name;
        uint8_t mode, channel;
        int model;  // 0 default, 1 the XA end-of-file model, 2 the reference drive
        bool ends;
    } cases[] = {{"no auto pause", 0xC0, 5, 0, true},
                 {"auto pause", 0xC2, 5, 0, true},
                 {"end-of-file model", 0xC0, 5, 1, false},
                 {"reference drive", 0xC0, 5, 2, false},
                 {"filter on another channel", 0xC8, 5, 0, false},
                 {"filter on its channel", 0xC8, 0, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_model_env();
        if (c.model == 1) ::setenv("PSX_CD_XA_EOF_MODEL", "calderine-2.2.2", 1);
        if (c.model == 2) set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}});
        ASSERT_TRUE(drive_.power_on(cue));
        command(0x0E, {c.mode});
        command(0x0D, {0x01, c.channel});
        command(0x02, {0x00, 0x02, 0x00});
        drive_.command(0x1B);
        drive_.answer();
        EXPECT_EQ(drive_.answer().first, 1) << "sector 0";
        if (!c.ends) {
            drive_.run_until_line();
            EXPECT_EQ(drive_.flag(), 1) << "no data end";
            drive_.response();
            EXPECT_EQ(drive_.take_sector_by_dma()[0], 3);
            drive_.ack();
            continue;
        }
        const auto end = drive_.answer();
        EXPECT_EQ(end.first, 4);
        ASSERT_EQ(end.second.size(), 1u);
        EXPECT_GT(cd_audio_recording()->pushes, 0u) << "the audio sectors played";
        if (c.mode & 0x02) {
            EXPECT_EQ(drive_.run_until_line(4 * 451584), 0u) << "the read stopped";
        } else {
            drive_.run_until_line();
            EXPECT_EQ(drive_.flag(), 1);
            EXPECT_EQ(drive_.take_sector_by_dma()[0], 3);
            drive_.ack();
        }
    }
    clear_model_env();
}

namespace {

// Left sample i of the test CD-DA sector at lba: a pattern, a silent sector and one at full scale.
int16_t cdda_left(int lba, int i)
{
    if (lba == 20) return 0;
    if (lba == 40 && i == 300) return -32768;
    return int16_t((lba * 131 + i * 7) % 3000 - 1500);
}

// The report the drive should give for a CD-DA sector at lba of a track starting at start; empty when none.
Bytes expected_report(int lba, int track, int start)
{
    const int a = lba + 150, frame = a % 75;
    if (frame % 10 != 0) return {};
    int peak = 0;
    for (int i = 0; i < 588; ++i) peak = std::max(peak, std::abs(int(cdda_left(lba, i))));
    peak = std::min(peak, 0x7FFF);
    Bytes r = {0x82, bcd(track), uint8_t(lba >= start ? 1 : 0)};
    if ((frame / 10) % 2) {
        const int d = std::abs(lba - start);
        r.insert(r.end(), {bcd(d / 4500), uint8_t(bcd((d / 75) % 60) | 0x80), bcd(d % 75)});
    } else {
        r.insert(r.end(), {bcd(a / 4500), bcd((a / 75) % 60), bcd(frame)});
    }
    r.insert(r.end(), {uint8_t(peak), uint8_t(peak >> 8)});
    return r;
}

}  // namespace

// Every report of a playback through a pregap and across a minute of track and
// disc time, compared with reports computed from the sectors' own samples.
TEST_F(CdromAudio, CddaReportsMatchTheSectorsPlayed)
{
    constexpr int kData = 10, kStart = 30, kEnd = kStart + 4530;
    {
        std::ofstream f(tree_.path("rep.bin"), std::ios::binary);
        for (int lba = 0; lba < kData; ++lba) append(f, data_sector(lba));
        Bytes pcm(RAW);
        for (int lba = kData; lba < kEnd; ++lba) {
            for (int i = 0; i < 588; ++i) {
                const uint16_t l = uint16_t(cdda_left(lba, i)), r = uint16_t(i);
                pcm[size_t(4 * i)] = uint8_t(l), pcm[size_t(4 * i + 1)] = uint8_t(l >> 8);
                pcm[size_t(4 * i + 2)] = uint8_t(r), pcm[size_t(4 * i + 3)] = uint8_t(r >> 8);
            }
            append(f, pcm);
        }
    }
    const std::string cue = tree_.write("rep.cue", "FILE \"rep.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                                   "  TRACK 02 AUDIO\n    INDEX 00 00:00:10\n    INDEX 01 00:00:30\n")
                                .string();
    struct Case {
        const char* name;
        int from, until;  // the LBAs whose reports are compared
    };
    const Case cases[] = {{"pregap into the track", 10, 61},
                          {"the disc's first minute", 4340, 4362},
                          {"a minute into the track", kStart + 4490, kEnd}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drive_.power_on(cue));
        command(0x0E, {0x04});
        command(0x02, {bcd((c.from + 150) / 4500), bcd((c.from + 150) / 75 % 60), bcd((c.from + 150) % 75)});
        drive_.command(0x03);
        EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x82}}));
        std::vector<Bytes> got, want;
        for (int lba = c.from; lba < c.until; ++lba)
            if (Bytes r = expected_report(lba, 2, kStart); !r.empty()) want.push_back(r);
        while (got.size() < want.size()) {
            const auto [type, r] = drive_.answer();
            if (type != 1) break;
            got.push_back(r);
        }
        EXPECT_EQ(got, want);
    }
}

// CD-DA keeps the single-speed pace to the cycle, plays at most 16 sectors in
// one late call, and stops at a track's end when auto pause is on.
TEST_F(CdromAudio, CddaPaceCatchUpAndAutoPause)
{
    const std::string cue = make_mixed_disc(tree_, 10, 40);
    ASSERT_TRUE(drive_.power_on(cue));
    const uint64_t t0 = drive_.now();
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(t0 + 451584 - 1 - drive_.now());
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 0u);
    drive_.run(1);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 588u);
    // One call far too late: 16 sectors, then a full sector time to the next.
    psx_cycle_count += 20 * 451584;
    cdrom_advance(20 * 451584);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 17u * 588u);
    drive_.run(451584 - 1);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 17u * 588u);
    drive_.run(1);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 18u * 588u);

    // With auto pause, track 2 of three ends playback with a data end after exactly its sectors.
    make_mixed_disc(tree_, 10, 40);
    const std::string three =
        tree_.write("three.cue", "FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n    INDEX 01 00:00:10\n  TRACK 03 AUDIO\n    INDEX 01 00:00:30\n")
            .string();
    ASSERT_TRUE(drive_.power_on(three));
    command(0x0E, {0x02});
    drive_.command(0x03, {0x02});
    drive_.answer();
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{4, {0x02}}));
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 20u * 588u);
    EXPECT_EQ(drive_.run_until_line(3 * 451584), 0u);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 20u * 588u) << "stopped";
}

// An audio sector the image cannot give plays as silence, with one line on standard error.
TEST_F(CdromAudio, UnreadableCddaSectorsPlayAsSilence)
{
    const std::string cue = make_mixed_disc(tree_, 10, 10);
    ASSERT_TRUE(drive_.power_on(cue));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(2 * 451584);
    ASSERT_EQ(cd_audio_recording()->frames_pushed, 2u * 588u);
    std::filesystem::resize_file(tree_.path("mixed.bin"), 13 * 2352);
    cd_audio_recording_clear();
    testing::internal::CaptureStderr();
    drive_.run(3 * 451584);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane runtime: cdrom: audio sector 13 could not be read from the disc image: it plays as silence\n");
    const std::vector<int16_t> got = recorded();
    ASSERT_EQ(got.size(), 3u * 588u * 2u);
    for (size_t i = 0; i < 588 * 2; ++i) ASSERT_EQ(got[i], audio_sample(int(2 * 588 + i / 2), int(i % 2))) << i;
    EXPECT_TRUE(std::all_of(got.begin() + 588 * 2, got.end(), [](int16_t v) { return v == 0; }));
}

// A data end that comes while the guest has not acknowledged the previous
// interrupt waits for the acknowledge, and comes once.
TEST_F(CdromAudio, DataEndsWaitForTheAcknowledge)
{
    // CD-DA: the track ends while Play's answer is still up.
    const std::string cue = make_mixed_disc(tree_, 10, 3);
    ASSERT_TRUE(drive_.power_on(cue));
    drive_.command(0x03, {0x02});
    drive_.run(6 * 451584);
    EXPECT_EQ(drive_.flag(), 3);
    EXPECT_EQ(drive_.response(), Bytes{0x82});
    drive_.clear_line();
    drive_.ack();
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{4, {0x02}}));
    EXPECT_EQ(drive_.run_until_line(3 * 451584), 0u) << "once";

    // XA: the end-of-file sector is read while sector 0's data-ready is still up.
    {
        std::ofstream f(tree_.path("eof.bin"), std::ios::binary);
        for (const auto& [lba, submode] : {std::pair<int, uint8_t>{0, 0x08}, {1, 0x64}, {2, 0xE4}, {3, 0x08}})
            append(f, data_sector(lba, submode));
    }
    const std::string xa =
        tree_.write("eof.cue", "FILE \"eof.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    ASSERT_TRUE(drive_.power_on(xa));
    command(0x0E, {0xC2});
    command(0x02, {0x00, 0x02, 0x00});
    drive_.command(0x1B);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 1);
    drive_.run(4 * 451584);
    EXPECT_EQ(drive_.flag(), 1) << "the data end waits";
    drive_.response();
    drive_.ack();
    const auto end = drive_.answer();
    EXPECT_EQ(end.first, 4);
    EXPECT_EQ(drive_.run_until_line(3 * 451584), 0u) << "once";
}

// Each change of file, channel or coding starts a new stream from a zero
// history; every stream opens with filters that read both history samples.
TEST_F(CdromAudio, EachNewXaStreamDecodesFromAZeroHistory)
{
    ASSERT_NO_FATAL_FAILURE(copy_xa_reference(tree_));
    const std::string cue =
        tree_.write("s.cue", "FILE \"xa_streams.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    const std::string pcm = TempTree::read(tree_.path("xa_streams_expected.pcm"));
    std::vector<int16_t> expected(pcm.size() / 2);
    std::memcpy(expected.data(), pcm.data(), pcm.size());
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0xC0});
    command(0x02, {0x00, 0x02, 0x01});
    drive_.command(0x1B);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.take_sector_by_dma()[0], 5);
    EXPECT_EQ(cd_audio_recording()->pushes, 4u);
    const std::vector<int16_t> got = recorded();
    ASSERT_EQ(got.size(), expected.size());
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at sample " << (diff.first - got.begin());
}

// A read started again on the same XA stream decodes it afresh: the ADPCM
// history starts at zero, so the same sector gives the same audio.
TEST_F(CdromAudio, ARestartedXaReadDecodesFromAZeroHistory)
{
    ASSERT_NO_FATAL_FAILURE(copy_xa_reference(tree_));
    const std::string cue =
        tree_.write("xa.cue", "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    ASSERT_TRUE(drive_.power_on(cue));
    command(0x0E, {0xC0});
    std::vector<int16_t> runs[2];
    for (auto& run : runs) {
        cd_audio_recording_clear();
        command(0x02, {0x00, 0x02, 0x01});
        drive_.command(0x1B);
        drive_.answer();
        for (int i = 0; i < 20000 && cd_audio_recording()->frames_pushed == 0; ++i) drive_.run(1000);
        run = recorded();
    }
    ASSERT_EQ(runs[0].size(), 2u * 4704u);
    EXPECT_EQ(runs[1], runs[0]);
}
