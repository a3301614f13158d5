// The reference drive models: commands paced by the clock tape, the ready time
// after an acknowledge, Init's drive reset, the read-start pipeline, the
// reference CD audio, and the situations the models end the run for.
#include <tuple>

#include "cd_drive.h"
#include "runtime/devices/cdrom/cdrom_state.h"

using namespace cd_test;

namespace {

constexpr uint32_t DRAW = 1000;  // every word of the test tape draws as 1,000 under every mask

class CdromReference : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_model_env();
        disc_ = make_data_disc(tree_, 40);
        tape_ = tree_.path("tape.bin").string();
        write_tape(tape_, std::vector<uint32_t>(4000, DRAW), 4000);
    }
    void TearDown() override { clear_model_env(); }

    // Writes a command (no parameters) and runs the drive as the host would: the status of a halt, else 0.
    int command_status(uint8_t cmd)
    {
        struct Call {
            Drive* d;
            uint8_t cmd;
        } call{&drive_, cmd};
        psx_halt_clear();
        return psx_run_catching_halts(
            [](void* p) {
                Call* c = static_cast<Call*>(p);
                c->d->command(c->cmd);
                c->d->run(200000);
            },
            &call);
    }

    // Starts the drive again on DISC under the drive model that keeps a head.
    bool power_on_drive_model(const std::string& disc)
    {
        clear_model_env();
        set_clocked_env(tape_, {{"PSX_CD_DRIVE_MODEL", "mirewick-1.32.1"}});
        return drive_.power_on(disc);
    }

    // A SeekL to LBA, its acknowledge and its completion taken.
    void seek_to(int32_t lba)
    {
        drive_.setloc(lba);
        drive_.command(0x16);
        drive_.answer();
        drive_.answer();
    }

    TempTree tree_;
    std::string disc_, tape_;
    Drive drive_;
};

}  // namespace

TEST_F(CdromReference, ATwoParameterCommandRunsAtTheTapeDelayAndItsPacing)
{
    // The first word fails the bound of the command-delay draw and is skipped.
    write_tape(tape_, {0xBB9, 0x100, 0x100}, 3);
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    const uint64_t t = drive_.now();
    drive_.command(0x0D, {0x01, 0x02});  // Setfilter
    EXPECT_EQ(drive_.status() & 0x80, 0x80) << "queued";
    EXPECT_EQ(drive_.run_until_line() - t, 0x100u + 12315 + 2 * 1815 + 8500);
    EXPECT_EQ(drive_.flag(), 3);
    const CdCommandRecord* history = nullptr;
    const uint64_t n = cdrom_debug_get_command_history(&history);
    EXPECT_EQ(history[(n - 1) % CD_COMMAND_ENTRIES].kind, 'C');
    EXPECT_EQ(history[(n - 1) % CD_COMMAND_ENTRIES].tape_cursor, 2u);
    EXPECT_EQ(history[(n - 2) % CD_COMMAND_ENTRIES].kind, 'Q');
}

TEST_F(CdromReference, NoInterruptComesSoonerThanTwoThousandCyclesAfterAnAcknowledge)
{
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x09);  // Pause on an idle drive: its answer is due 5,000 cycles after the first
    drive_.run_until_line();
    drive_.response();
    drive_.run(10000);
    const uint64_t acked = drive_.now();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line() - acked, 2000u);
    EXPECT_EQ(drive_.flag(), 2);
    drive_.response();
    drive_.ack();

    // An acknowledge with nothing flagged does not hold the next interrupt back.
    drive_.run(10000);
    uint64_t at = drive_.now();
    drive_.command(0x01);
    const uint64_t getstat = drive_.run_until_line() - at;
    drive_.response();
    drive_.ack();
    drive_.run(10000);
    at = drive_.now();
    drive_.command(0x01);
    drive_.run(getstat - 500);
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line() - at, getstat);
    EXPECT_EQ(drive_.flag(), 3);

    // A sector pended behind an unacknowledged one is shown exactly at the ready time.
    drive_.response();
    drive_.ack();
    drive_.setloc(5);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.response();
    drive_.run(451584);
    ASSERT_EQ(drive_.snapshot().dataready_pended, 1);
    drive_.select(0);
    cdrom_write(REG3, 0x00);  // the guest does not ask for the data: none is loaded
    const uint64_t late = drive_.now();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line() - late, 2000u);
    EXPECT_EQ(drive_.flag(), 1);
    EXPECT_FALSE(drive_.status() & 0x40);
    // A sector that comes inside the 2,000 cycles after an acknowledge waits for their end.
    drive_.response();
    drive_.run(uint64_t(drive_.snapshot().read_delay) - 1000);
    const uint64_t just_before = drive_.now();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line() - just_before, 2000u);
    EXPECT_EQ(drive_.flag(), 1);
}

TEST_F(CdromReference, InitUnderTheDriveModelWaitsForTheDriveReset)
{
    set_clocked_env(tape_, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}});
    ASSERT_TRUE(drive_.power_on(disc_));
    // A spinning drive resets within the 4,100,000 cycles of Init's second response.
    drive_.command(0x0A);
    const uint64_t t = drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 3);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line() - t, 4100000u);
    EXPECT_EQ(drive_.flag(), 2);
    drive_.response();
    drive_.ack();

    // With the motor off the reset seek spins it up first; the answer waits for the reset.
    drive_.command(0x08);
    drive_.answer();
    drive_.answer();
    EXPECT_EQ(drive_.snapshot().stat_reg & 0x02, 0);
    drive_.command(0x0A);
    const uint64_t t2 = drive_.run_until_line();
    drive_.response();
    drive_.ack();
    // Seek of distance 0 from the stopped, paused drive: 20,000 + spin-up + leaving the pause, and a jitter draw.
    EXPECT_EQ(drive_.run_until_line() - t2, 20000u + 33868800u + 2475904u + DRAW);
    EXPECT_EQ(drive_.flag(), 2);
}

TEST_F(CdromReference, ThePipelineModelDeliversTheFirstSectorAfterThreeSectorTimes)
{
    for (const bool pipeline : {false, true}) {
        SCOPED_TRACE(pipeline);
        clear_model_env();
        if (pipeline) ::setenv("PSX_CD_READ_START_MODEL", "calderine-2.2.2-pipeline", 1);
        ASSERT_TRUE(drive_.power_on(disc_));
        drive_.read_sector(5);
        // ReadN without a new Setloc goes on from the paused sector with no seek.
        drive_.command(0x06);
        EXPECT_EQ(drive_.answer().first, 3);
        const uint64_t t = drive_.now() - 5000;
        EXPECT_EQ(drive_.run_until_line() - t, (pipeline ? 3u : 2u) * 451584u);
    }
}

TEST_F(CdromReference, TheReferenceCdAudioReportsEachTensDigitAndPlaysTwoSectorsBehind)
{
    const std::string cue = make_mixed_disc(tree_, 20, 30);
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(cue));
    drive_.command(0x0E, {0x04});  // reports
    drive_.answer();
    drive_.command(0x03, {0x02});
    EXPECT_EQ(drive_.answer().first, 3);
    std::vector<Bytes> reports;
    std::vector<uint64_t> shown;
    uint64_t pushed_at_third = 0;
    while (reports.size() < 3) {
        shown.push_back(drive_.run_until_line());
        ASSERT_EQ(drive_.flag(), 1);
        reports.push_back(drive_.response());
        pushed_at_third = cd_audio_recording()->frames_pushed;
        drive_.ack();
    }
    // Frames 20, 30 and 40 of the absolute time: even tens give the absolute time, odd the relative.
    EXPECT_EQ(Bytes(reports[0].begin(), reports[0].begin() + 6), bytes({0x82, 0x02, 0x01, 0x00, 0x02, 0x20}));
    EXPECT_EQ(Bytes(reports[1].begin(), reports[1].begin() + 6), bytes({0x82, 0x02, 0x01, 0x00, 0x80, 0x10}));
    EXPECT_EQ(Bytes(reports[2].begin(), reports[2].begin() + 6), bytes({0x82, 0x02, 0x01, 0x00, 0x02, 0x40}));
    EXPECT_EQ(shown[2] - shown[1], 10u * 451584u) << "ten sector times apart, to the cycle";
    // With the report of LBA 40, sectors 20 to 40 have passed the head: all but the last two were heard.
    EXPECT_EQ(pushed_at_third, 19u * 588u);
    uint32_t n = 0;
    const int16_t* frames = cd_audio_recorded_frames(&n);
    ASSERT_GE(n, 588u);
    for (int i : {0, 1, 587}) {
        EXPECT_EQ(frames[2 * i], audio_sample(i, 0));
        EXPECT_EQ(frames[2 * i + 1], audio_sample(i, 1));
    }
}

TEST_F(CdromReference, SituationsOutsideTheModelsEndTheRunWithStatusTwo)
{
    write_tape(tree_.path("one.bin"), {DRAW}, 1);
    struct Case {
        const char* what;
        std::string tape;
        std::vector<uint8_t> commands;
        std::string line;  // empty: no command halts
        const char* drive = nullptr;
    };
    // Getstat and Init are the commands a drive reset takes; under the drive model any command is.
    const Case cases[] = {
        {"exhausted tape", tree_.path("one.bin").string(), {0x01, 0x01},
         "[CDROM] Source clock random tape exhausted at word 1\n"},
        {"Play without the CD audio model", tape_, {0x03}, "[CDROM] Source clock CDDA Play seek is not qualified\n"},
        {"a command during the reset", tape_, {0x0A, 0x01, 0x0A, 0x06},
         "[CDROM] Source command during drive reset is unqualified\n"},
        {"a command during the drive model's reset", tape_, {0x0A, 0x0F}, "", "calderine-2.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_model_env();
        set_clocked_env(c.tape);
        if (c.drive) ::setenv("PSX_CD_DRIVE_MODEL", c.drive, 1);
        ASSERT_TRUE(drive_.power_on(disc_));
        testing::internal::CaptureStderr();
        int status = 0;
        size_t ran = 0;
        for (uint8_t cmd : c.commands) {
            status = command_status(cmd);
            if (status) break;
            ++ran;
            if (drive_.flag()) {
                drive_.response();
                drive_.ack();
            }
        }
        EXPECT_EQ(status, c.line.empty() ? 0 : 2);
        EXPECT_EQ(ran, c.commands.size() - (c.line.empty() ? 0 : 1)) << "only the last command halts";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        if (!c.line.empty()) {
            EXPECT_EQ(std::string(psx_halt_reason()), c.line);
        }
    }

    // Parameter writes the clock does not model: a seventeenth, and one after the command byte.
    struct ParamWrites {
        const char* what;
        int before, after;
        std::string line;
    };
    const ParamWrites writes[] = {
        {"seventeen parameters", 17, 0, "[CDROM] Invalid source clock argument count\n"},
        {"a parameter after the command", 0, 1, "[CDROM] Source argument after command write is unqualified\n"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        clear_model_env();
        set_clocked_env(tape_);
        ASSERT_TRUE(drive_.power_on(disc_));
        testing::internal::CaptureStderr();
        psx_halt_clear();
        const int status = psx_run_catching_halts(
            [](void* p) {
                const auto* c = static_cast<const ParamWrites*>(p);
                cdrom_write(REG0, 0);
                for (int i = 0; i < c->before; ++i) cdrom_write(REG2, 0x00);
                if (c->after) {
                    cdrom_write(REG1, 0x01);
                    cdrom_write(REG2, 0x00);
                }
            },
            const_cast<void*>(static_cast<const void*>(&w)));
        EXPECT_EQ(status, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), w.line);
    }
}

// The explicit seek model times a seek by its distance from the read position;
// SeekL takes one sector time more than SeekP.
TEST_F(CdromReference, ExplicitSeeksByDistanceAndKind)
{
    ::setenv("PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(make_data_disc(tree_, 300, "long")));
    seek_to(250);
    const int64_t travel = 250 * 1568 / 15;  // above the 20,000-cycle floor
    for (const auto& [cmd, target, due] : {std::tuple<uint8_t, int32_t, int64_t>{0x15, 0, travel + 451584},
                                           {0x16, 250, travel}}) {
        SCOPED_TRACE(int(cmd));
        drive_.setloc(target);
        drive_.command(cmd);
        EXPECT_EQ(drive_.snapshot().pending_due_in, due);
        EXPECT_EQ(drive_.answer().first, 3);
        EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02}}));
    }

    // During a read the head is two sectors past the read position, and the seek ends the read.
    drive_.setloc(10);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(drive_.answer().first, 1);
    const int32_t read_position = cdrom_get_delivered_lba() + 1;
    drive_.setloc(290);
    drive_.command(0x16);
    EXPECT_EQ(drive_.snapshot().pending_due_in, (290 - (read_position + 2)) * 1568 / 15);
    EXPECT_EQ(drive_.answer().first, 3);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02}}));
    EXPECT_EQ(drive_.run_until_line(4 * 451584), 0u) << "no sector after the seek";

    // The seek reads on from its target: ReadN right after it needs no seek of its own.
    drive_.setloc(30);
    drive_.command(0x16);
    drive_.answer();
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x42) << "seeking";
    drive_.answer();
    drive_.command(0x06);
    EXPECT_EQ(drive_.snapshot().read_delay, 2 * 451584);
    drive_.answer();
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();

    // With the motor off the seek starts from the start of the disc, spinning up first.
    drive_.command(0x08);
    drive_.answer();
    drive_.answer();
    drive_.setloc(250);
    const int64_t stopped = cdrom::seek_cycles(250, false);
    drive_.command(0x16);
    EXPECT_EQ(drive_.snapshot().pending_due_in, stopped);

    // A seek stops CD audio and empties the XA decoder and the CD audio ring.
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 30)));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(3 * 451584);
    ASSERT_EQ(cdrom::s.cdda_playing, 1);
    drive_.setloc(5);
    cdrom::s.xa_hist_l[0] = 77;
    const uint64_t resets = cd_audio_recording()->resets;
    drive_.command(0x16);
    drive_.answer();
    EXPECT_EQ(cdrom::s.cdda_playing, 0);
    EXPECT_EQ(cdrom::s.xa_hist_l[0], 0);
    EXPECT_EQ(cd_audio_recording()->resets, resets + 1);
}

// The reference CD audio model's own MotorOn, Stop and Setmode: the motor bit
// changes with the first answer, the second answers come at the model's delays,
// and during playback double speed is outside the model.
TEST_F(CdromReference, TheReferenceCdAudioModelsMotorStopAndSetmode)
{
    const std::string cue = make_mixed_disc(tree_, 20, 30);
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(cue));
    ASSERT_TRUE(drive_.snapshot().stat_reg & 0x02);
    drive_.command(0x07);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{5, {0x03, 0x20}})) << "the motor is already on";

    // Stop answers the status before it and turns the motor bit off at once.
    drive_.command(0x08);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x00);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 33868) << "a spinning drive stops in 33,868 cycles";
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x00}}));
    drive_.command(0x08);
    EXPECT_EQ(drive_.answer().second, bytes({0x00}));
    EXPECT_EQ(drive_.snapshot().pending_due_in, 5000) << "a stopped drive in 5,000";
    drive_.answer();

    // MotorOn turns the motor bit on with its first answer, empties the CD audio ring; the second
    // answer comes 3,386,880 cycles later.
    const uint64_t ring_resets = cd_audio_recording()->resets;
    drive_.command(0x07);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x00}}));
    EXPECT_EQ(cd_audio_recording()->resets, ring_resets + 1);
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x02);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 3386880);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02}}));

    // MotorOn leaves the drive unpaused: Play's seek from the start pays no pause.
    drive_.command(0x03, {0x02});
    drive_.run_until_line();
    EXPECT_EQ(cdrom::s.cdda_delay, 20000 + int32_t(DRAW)) << "the floor and a draw";
    drive_.response();
    drive_.ack();

    // During playback Setmode takes a single-speed mode, keeps the CD audio ring (Setmode otherwise
    // empties it), changes nothing without its parameter, and refuses double speed.
    drive_.run(5 * 451584);
    const uint64_t kept = cd_audio_recording()->resets;
    drive_.command(0x0E, {0x04});
    EXPECT_EQ(drive_.answer().first, 3);
    EXPECT_EQ(drive_.snapshot().mode_reg, 0x04);
    EXPECT_EQ(cd_audio_recording()->resets, kept);
    drive_.command(0x02, {0x00, 0x02, 0x30});  // a Setloc leaves its bytes in the parameter FIFO
    drive_.answer();
    testing::internal::CaptureStderr();
    drive_.command(0x0E);
    EXPECT_EQ(drive_.answer().first, 3);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(drive_.snapshot().mode_reg, 0x04);
    testing::internal::CaptureStderr();
    psx_halt_clear();
    const int status = psx_run_catching_halts(
        [](void* p) {
            Drive* d = static_cast<Drive*>(p);
            d->command(0x0E, {0x84});
            d->run(200000);
        },
        &drive_);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[CDROM] Source CDDA double speed unqualified\n");

    // The model's Stop of a read stops it and clears the reading bit with the motor's.
    ASSERT_TRUE(drive_.power_on(cue));
    drive_.take_first_sector(5);
    drive_.command(0x08);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x22}}));
    EXPECT_EQ(cdrom::s.reading, 0);
    EXPECT_EQ(cdrom::s.stat_reg, 0x00);

    // Without the model, CD audio takes a double-speed Setmode.
    clear_model_env();
    ASSERT_TRUE(drive_.power_on(cue));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(5 * 451584);
    ASSERT_EQ(cdrom::s.cdda_playing, 1);
    drive_.command(0x0E, {0x80});
    EXPECT_EQ(drive_.answer().first, 3);
    EXPECT_EQ(drive_.snapshot().mode_reg, 0x80);
}

// Under the calderine-2.7 drive model Stop steps the reference head up to now and
// halts it there; under another drive model the head goes on stepping.
TEST_F(CdromReference, StopHaltsTheHeadOnlyUnderTheLidModelDrive)
{
    for (const char* model : {"calderine-2.7", "mirewick-1.32.1"}) {
        SCOPED_TRACE(model);
        clear_model_env();
        set_clocked_env(tape_, {{"PSX_CD_DRIVE_MODEL", model}});
        ASSERT_TRUE(drive_.power_on(disc_));
        drive_.setloc(20);
        drive_.command(0x15);
        drive_.answer();
        drive_.answer();
        ASSERT_EQ(cdrom::s.head.valid, 1) << "a SeekL completion sets up the head";
        ASSERT_NE(cdrom::s.head.due, cdrom::HEAD_STOPPED);
        ASSERT_EQ(cdrom::s.head.lba, 14) << "holding six sectors before the target";
        drive_.run(3 * 451584);
        drive_.command(0x08);
        drive_.answer();
        const bool halts = std::string(model) == "calderine-2.7";
        EXPECT_EQ(cdrom::s.head.due == cdrom::HEAD_STOPPED, halts);
        if (halts) {
            EXPECT_EQ(cdrom::s.head.lba, 17) << "stepped up to the Stop first: three sector times on";
        }
        drive_.answer();
        // A read under a drive model holds the head at its sectors.
        cdrom::s.head.hold = 0;
        drive_.setloc(10);
        drive_.command(0x06);
        drive_.answer();
        EXPECT_EQ(cdrom::s.head.hold, 1);
    }
}

// The TOC-seek model times ReadTOC from the head's travel: from a paused drive at
// the start of the disc, the 20,000-cycle floor and leaving the pause come first.
TEST_F(CdromReference, ReadTocUnderTheTocSeekModel)
{
    for (const bool model : {false, true}) {
        SCOPED_TRACE(model);
        clear_model_env();
        if (model) ::setenv("PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2", 1);
        ASSERT_TRUE(drive_.power_on(disc_));
        drive_.command(0x1E);
        EXPECT_EQ(drive_.snapshot().pending_due_in, model ? 20000 + 2475904 + 30000000 : 30000000);
        EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    }
}

// Under the clock a completed seek leaves no header at all (not the default's
// "after a seek"), so GetlocP answers the last sector read, not the seek target.
TEST_F(CdromReference, AfterAClockedSeekGetlocPAnswersTheLastSectorRead)
{
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    drive_.setloc(30);
    drive_.command(0x15);
    drive_.answer();
    drive_.answer();
    EXPECT_EQ(drive_.snapshot().last_sector_have_raw, 0xFF);
    drive_.command(0x11);
    const Bytes r = drive_.answer().second;
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(Bytes(r.begin() + 5, r.end()), bytes({0x00, 0x02, 0x10}));
}

// Under the clock a Pause goes back two sectors, but never before the sector the
// read started at: a ReadN after it starts there again.
TEST_F(CdromReference, AClockedPauseGoesBackNoFurtherThanTheReadsStart)
{
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.response();
    const Bytes data = drive_.take_sector_by_dma();
    ASSERT_EQ(data.size(), 2048u);
    EXPECT_EQ(int32_t(data[0] | data[1] << 8), 10);
    drive_.ack();
}

// Under the clock without the drive model Init resets the drive for 1,136,000
// cycles and completes the moment the reset ends.
TEST_F(CdromReference, ClockedInitCompletesWhenTheResetEnds)
{
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x0A);
    const uint64_t first = drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 3);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line() - first, 1136000u);
    EXPECT_EQ(drive_.flag(), 2);
}

// Under the clock the read's implied seek is the reference seek from the read
// position, with its jitter draw, and no speed divisor applies to it (it does to
// the first sector times).
TEST_F(CdromReference, AClockedReadStartSeeksByTheReferenceFormula)
{
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    g_disc_speed_divisor = 4;
    drive_.setloc(30);
    drive_.command(0x06);
    drive_.answer();
    // Three sector times, accelerated; the 20,000-cycle floor, leaving the pause at single speed and a draw, not.
    EXPECT_EQ(drive_.snapshot().read_delay, int32_t(1354752 / 4 + 20000 + 2475904 + DRAW));
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x42);
    g_disc_speed_divisor = 1;
}

// Under the reference CD audio model GetlocP answers the stored Q of the audio
// while it plays; a read started after it answers the read's own position.
TEST_F(CdromReference, AReadAfterReferenceCdAudioForgetsItsQ)
{
    const std::string cue = make_mixed_disc(tree_, 20, 30);
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(cue));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(3 * 451584);
    drive_.command(0x11);
    EXPECT_EQ(drive_.answer().second.at(0), 0x02) << "track 2 plays";
    drive_.take_first_sector(5);
    drive_.command(0x11);
    const Bytes r = drive_.answer().second;
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], 0x01) << "the read's track";
    EXPECT_EQ(r[5], 0x00);
    EXPECT_EQ(r[6], 0x02);
}

// A reference CD audio report that comes while the last one is still up waits
// and is shown at the ready time after the acknowledge.
TEST_F(CdromReference, AReferenceCdAudioReportWaitsBehindTheLastOne)
{
    const std::string cue = make_mixed_disc(tree_, 20, 30);
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(cue));
    drive_.command(0x0E, {0x04});
    drive_.answer();
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.response();
    drive_.run(11 * 451584);  // the next report is staged behind this one
    const uint64_t acked = drive_.now();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line(451584) - acked, 2000u);
    EXPECT_EQ(drive_.flag(), 1);
    EXPECT_EQ(drive_.response().size(), 8u);
}

// The seek formula over its rule edges: the floor, the long seek from 2,250
// sectors, the paused addend, and the drive model's short hop of 3 to 11 sectors,
// at single and double speed.
TEST_F(CdromReference, TheSeekFormulaAtItsEdges)
{
    ASSERT_TRUE(power_on_drive_model(disc_));
    struct Row {
        int64_t distance;
        bool paused, double_speed;
        int64_t cycles;
    };
    const Row rows[] = {
        {0, false, false, 20000},
        {2, false, false, 20000},
        {3, false, false, 20000 + 1806336},
        {11, false, false, 20000 + 1806336},
        {11, false, true, 20000 + 903168},
        {12, false, false, 20000},
        {3, true, false, 20000 + 2475904},
        {3, true, true, 20000 + 1237952},
        {2249, false, false, 2249 * 1568 / 15},
        {2250, false, false, 2250 * 1568 / 15 + 10160640},
        {2250, true, false, 2250 * 1568 / 15 + 10160640},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.distance << (r.paused ? " paused" : "") << (r.double_speed ? " 2x" : ""));
        cdrom::s.source_seek_paused = r.paused ? 1 : 0;
        cdrom::s.mode_reg = r.double_speed ? 0x80 : 0x00;
        EXPECT_EQ(cdrom::seek_cycles(r.distance, true), r.cycles);
        EXPECT_EQ(cdrom::seek_cycles(r.distance, false), r.cycles + 33868800) << "spinning up first";
    }
    // Without the drive model there is no short hop.
    clear_model_env();
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    cdrom::s.source_seek_paused = 0;
    cdrom::s.mode_reg = 0x00;
    EXPECT_EQ(cdrom::seek_cycles(3, true), 20000);
}

// A read start leaves the pause: a seek before its first sector under the
// explicit-seek model measures from two sectors on and adds no pause time.
TEST_F(CdromReference, ASeekBeforeTheReadsFirstSectorIsNoLongerPaused)
{
    ::setenv("PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(make_data_disc(tree_, 300, "long")));
    drive_.setloc(10);
    drive_.command(0x06);
    drive_.answer();
    drive_.setloc(250);
    drive_.command(0x16);
    EXPECT_EQ(drive_.snapshot().pending_due_in, (250 - 12) * 1568 / 15);
}

// The reference models' fixed second-response delays and error answers: an idle
// Pause under the clock completes 5,000 cycles on; Init under the drive model
// with no disc 70,000 cycles on; an explicit seek with no disc is refused with
// the seek-error bits and no reason byte.
TEST_F(CdromReference, FixedDelaysAndTheSeekWithoutADisc)
{
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, 5000);

    clear_model_env();
    set_clocked_env(tape_, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}});
    ASSERT_TRUE(drive_.power_on(""));
    drive_.command(0x0A);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, 70000);

    clear_model_env();
    ::setenv("PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(""));
    testing::internal::CaptureStderr();
    drive_.command(0x15);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane runtime: cdrom: seek with no disc in the drive: answered with an error\n");
    const auto [flag, r] = drive_.answer();
    EXPECT_EQ(flag, 5);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0] & 0x05, 0x05);
}

// Each tape draw takes the first word at or under its bound: a word one above
// the bound is skipped and the bound itself is taken. The draw under test is
// found by running the same steps once on the all-1,000 tape; the word at that
// cursor is then made one above the bound, the next the bound.
TEST_F(CdromReference, EachTapeDrawTakesAWordAtItsBoundAndSkipsOneAbove)
{
    struct Draw {
        const char* what;
        uint32_t bound;
        uint32_t at;     // draws before it in the command (the drive model's Init draws its seek jitter first)
        uint32_t words;  // words the command draws after its own delay on the all-1,000 tape
        const char* drive;
        uint8_t cmd;
        bool reading;  // a read is running when the command is written
    };
    const Draw draws[] = {
        {"seek jitter of SeekP", 25000, 0, 1, nullptr, 0x16, false},
        {"pause jitter of the drive model", 100000, 0, 1, "mirewick-1.32.1", 0x09, true},
        {"reset floor of the drive model's Init, jitter drawn first", 3250000, 1, 2, "calderine-2.7", 0x0A, false},
        {"reset floor of the drive model's Init, floor drawn first", 3250000, 0, 2, "mirewick-1.32.1", 0x0A, false},
    };
    for (const Draw& d : draws) {
        SCOPED_TRACE(d.what);
        // The command's cursor after its write, the cursor and the delay its execution leaves.
        auto run = [&](const std::vector<uint32_t>& words) {
            clear_model_env();
            write_tape(tape_, words, uint32_t(words.size()));
            set_clocked_env(tape_);
            if (d.drive) ::setenv("PSX_CD_DRIVE_MODEL", d.drive, 1);
            EXPECT_TRUE(drive_.power_on(disc_));
            drive_.setloc(20);
            if (d.reading) {
                drive_.command(0x06);
                drive_.answer();
            }
            drive_.command(d.cmd);
            const uint32_t written = cdrom::clock_tape_cursor();
            drive_.run_until_line();
            const int64_t delay = d.cmd == 0x0A ? int64_t(cdrom::s.clock.reset_due - drive_.now())
                                                : int64_t(drive_.snapshot().pending_due_in);
            return std::tuple<uint32_t, uint32_t, int64_t>{written, cdrom::clock_tape_cursor(), delay};
        };
        std::vector<uint32_t> words(4000, DRAW);
        const auto [k, after, delay] = run(words);
        ASSERT_EQ(after, k + d.words);
        words[k + d.at] = d.bound + 1;
        words[k + d.at + 1] = d.bound;
        const auto [k2, after2, delay2] = run(words);
        EXPECT_EQ(k2, k);
        EXPECT_EQ(after2, k + d.words + 1) << "the word above the bound is skipped";
        // The reset's floor stands in for the seek it outlasts; the jitters add to their delays.
        if (d.cmd == 0x0A) EXPECT_EQ(delay2, int64_t(d.bound));
        else EXPECT_EQ(delay2 - delay, int64_t(d.bound) - int64_t(DRAW));
    }
}

// The drive model's reset: Init puts the head on LBA 0; a head that was holding
// after a SeekL then visits LBAs 1 and 2 a sector time apart and parks at -6,
// one that was not parks at -8 at once. Either way the reset leaves seek and read
// positions at 00:02:00, the drive paused and no longer seeking. A second Init
// while the reset runs answers 256 cycles on, and not before the reset ends.
TEST_F(CdromReference, TheDriveResetVisitsTheFirstSectorsAndParks)
{
    constexpr uint64_t S = 451584;
    auto expect_start_of_data = [] {
        EXPECT_EQ(std::make_tuple(cdrom::s.seek_min, cdrom::s.seek_sec, cdrom::s.seek_sect),
                  std::make_tuple(uint8_t(0), uint8_t(2), uint8_t(0)));
        EXPECT_EQ(std::make_tuple(cdrom::s.read_min, cdrom::s.read_sec, cdrom::s.read_sect),
                  std::make_tuple(uint8_t(0), uint8_t(2), uint8_t(0)));
    };
    for (const bool holding : {true, false}) {
        SCOPED_TRACE(holding ? "holding after a SeekL" : "not holding");
        ASSERT_TRUE(power_on_drive_model(disc_));
        if (holding) {
            drive_.setloc(20);
            drive_.command(0x15);
            drive_.answer();
            drive_.answer();
            ASSERT_EQ(cdrom::s.head.hold, 1);
        }
        drive_.setloc(4730);  // 01:03:05, so that the start of data shows in every field
        drive_.command(0x0A);
        drive_.run_until_line();
        drive_.response();
        drive_.ack();
        EXPECT_EQ(cdrom::s.head.valid, 1);
        EXPECT_EQ(cdrom::s.head.lba, 0);
        EXPECT_EQ(cdrom::s.head.target, 0);
        EXPECT_EQ(cdrom::s.head.due, cdrom::HEAD_STOPPED) << "the head waits for the reset";
        const uint64_t end = cdrom::s.clock.reset_due;
        ASSERT_GT(end, drive_.now());
        drive_.run(end - drive_.now() - 1);
        EXPECT_EQ(cdrom::s.head.lba, 0);
        drive_.run(1);
        if (holding) {
            EXPECT_EQ(cdrom::s.head.lba, 1);
            drive_.run(S - 1);
            EXPECT_EQ(cdrom::s.head.lba, 1);
            drive_.run(1);
            EXPECT_EQ(cdrom::s.head.lba, 2);
            EXPECT_NE(cdrom::s.clock.reset_due, 0u) << "still resetting";
            drive_.run(S);
            EXPECT_EQ(cdrom::s.head.lba, -6);
            EXPECT_EQ(cdrom::s.head.due, end + 3 * S);
        } else {
            EXPECT_EQ(cdrom::s.head.lba, -8);
            EXPECT_EQ(cdrom::s.head.due, end + 2 * S);
        }
        EXPECT_EQ(cdrom::s.clock.reset_due, 0u);
        EXPECT_EQ(cdrom::s.head.reset_phase, 0);
        EXPECT_EQ(cdrom::s.stat_reg & 0x40, 0) << "no longer seeking";
        EXPECT_EQ(cdrom::s.source_seek_paused, 1);
        expect_start_of_data();
    }

    // Without the drive model the clocked reset leaves the same positions.
    clear_model_env();
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.setloc(4730);
    drive_.command(0x0A);
    drive_.answer();
    drive_.answer();
    expect_start_of_data();

    // A second Init while the drive model's reset runs.
    clear_model_env();
    set_clocked_env(tape_, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}});
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x0A);
    drive_.answer();
    const uint64_t end = cdrom::s.clock.reset_due;
    drive_.command(0x0A);
    drive_.run_until_line();
    ASSERT_LT(drive_.now(), end);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 256);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line(), end);
    EXPECT_EQ(drive_.flag(), 2);

    // Only Init's answer waits for the reset: a SeekP during it answers at its own time.
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x0A);
    drive_.answer();
    const uint64_t reset_end = cdrom::s.clock.reset_due;
    drive_.setloc(5);
    drive_.command(0x16);
    drive_.run_until_line();
    const uint64_t seek_due = drive_.now() + uint64_t(drive_.snapshot().pending_due_in);
    ASSERT_LT(seek_due, reset_end);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line(), seek_due);
    EXPECT_EQ(drive_.flag(), 2);
}

// The drive model's explicit seek leaves the head eight sectors before its target
// (in the first ten sectors of the lead-in it holds at -149, before the second at
// -150), reporting nine before it (no lower than -150), two sector times from the
// seek's end. A command during a read that follows, and the read's Stop, leave
// the read's head unmodelled.
TEST_F(CdromReference, TheDriveModelsExplicitSeekLeavesTheHeadBeforeItsTarget)
{
    struct Row {
        int32_t target, lba, subq;
    };
    const Row rows[] = {
        {-149, -150, -150}, {-148, -149, -150}, {-141, -149, -150},
        {-140, -148, -149}, {-139, -147, -148}, {20, 12, 11},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target);
        ASSERT_TRUE(power_on_drive_model(disc_));
        drive_.setloc(5);
        drive_.command(0x15);
        drive_.answer();
        drive_.answer();
        ASSERT_EQ(cdrom::s.head.hold, 1) << "a SeekL leaves the head holding";
        drive_.setloc(r.target);
        drive_.command(0x16);
        drive_.answer();
        const uint64_t due = drive_.now() + uint64_t(drive_.snapshot().pending_due_in);
        EXPECT_EQ(cdrom::s.head.valid, 0) << "travelling";
        EXPECT_EQ(drive_.run_until_line(), due);
        EXPECT_EQ(drive_.flag(), 2);
        EXPECT_EQ(cdrom::s.head.valid, 1);
        EXPECT_EQ(cdrom::s.head.hold, 0);
        EXPECT_EQ(cdrom::s.head.target, r.target);
        EXPECT_EQ(cdrom::s.head.lba, r.lba);
        EXPECT_EQ(cdrom::s.head.subq_lba, r.subq);
        EXPECT_EQ(cdrom::s.head.due, due + 2 * 451584u);
        EXPECT_EQ(drive_.response().at(0) & 0xE0, 0) << "neither seeking nor reading";
        drive_.ack();
    }

    // The head is placed at the seek's end even while the acknowledge is outstanding: a command
    // written then cancels the seek's answer but finds the drive no longer seeking.
    ASSERT_TRUE(power_on_drive_model(disc_));
    drive_.setloc(20);
    drive_.command(0x16);
    drive_.run_until_line();
    const uint64_t seek_end = drive_.now() + uint64_t(drive_.snapshot().pending_due_in);
    drive_.run(seek_end - drive_.now() + 1000);
    EXPECT_EQ(cdrom::s.head.valid, 1);
    drive_.response();
    drive_.ack();
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    EXPECT_EQ(drive_.run_until_line(2000000), 0u) << "the seek's answer was cancelled";

    // A seek a command cut short leaves no head: the next seek starts from the read position it set.
    ASSERT_TRUE(power_on_drive_model(make_data_disc(tree_, 300, "long")));
    seek_to(100);
    ASSERT_EQ(cdrom::s.head.valid, 1);
    drive_.setloc(250);
    drive_.command(0x16);
    drive_.answer();
    EXPECT_EQ(cdrom::s.head.valid, 0) << "a new seek takes the head off its place";
    drive_.command(0x01);
    drive_.answer();
    ASSERT_EQ(cdrom::s.head.valid, 0);
    ASSERT_EQ(cdrom::read_lba(), 250);
    drive_.setloc(10);
    drive_.command(0x16);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, 240 * 1568 / 15 + int32_t(DRAW));
    drive_.response();
    drive_.ack();
    drive_.answer();
    // SeekL under the drive model takes two sector times more than SeekP.
    for (const uint8_t cmd : {uint8_t(0x16), uint8_t(0x15)}) {
        drive_.setloc(250);
        drive_.command(cmd);
        drive_.run_until_line();
        EXPECT_EQ(drive_.snapshot().pending_due_in,
                  (250 - 2) * 1568 / 15 + int32_t(DRAW) + (cmd == 0x15 ? 2 * 451584 : 0)) << int(cmd);
        drive_.response();
        drive_.ack();
        drive_.answer();
        seek_to(10);
    }

    // A read after a finished seek: a command during it leaves its head unmodelled.
    ASSERT_TRUE(power_on_drive_model(disc_));
    seek_to(20);
    drive_.setloc(30);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(cdrom::s.head.valid, 0);
    drive_.command(0x01);
    drive_.answer();
    EXPECT_EQ(cdrom::s.head.valid, 0);
    drive_.command(0x08);
    drive_.answer();
    EXPECT_EQ(drive_.answer().first, 2);
    EXPECT_EQ(cdrom::s.head.valid, 0);
}

// Under the clock a read start seeks from the read position (two sectors on while
// a read runs), from the start of the disc when the motor is off, and under the
// drive model from wherever the head has moved to since it was last placed.
TEST_F(CdromReference, AClockedReadStartSeeksFromWhereTheHeadIs)
{
    constexpr int64_t S = 451584, PIPELINE = 3 * S;
    const std::string disc = make_data_disc(tree_, 300, "long");
    auto read_delay_of_readn = [&] {
        drive_.command(0x06);
        drive_.answer();
        return int64_t(drive_.snapshot().read_delay);
    };

    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.setloc(250);
    EXPECT_EQ(read_delay_of_readn(), PIPELINE + 250 * 1568 / 15 + 2475904 + DRAW) << "paused at the start";

    // While a read runs: from two sectors past its position, with the drive model too (a read's
    // head is not placed).
    for (const bool drive : {false, true}) {
        SCOPED_TRACE(drive ? "drive model" : "clock");
        clear_model_env();
        set_clocked_env(tape_);
        if (drive) ::setenv("PSX_CD_DRIVE_MODEL", "mirewick-1.32.1", 1);
        ASSERT_TRUE(drive_.power_on(disc));
        drive_.take_first_sector(10);
        drive_.setloc(260);
        ASSERT_EQ(cdrom::s.reading, 1);
        const int32_t p = cdrom::read_lba();
        const int64_t running = cdrom::seek_cycles(260 - (p + 2), true);
        EXPECT_EQ(read_delay_of_readn(), PIPELINE + running + DRAW);
        EXPECT_GT(running, 20000) << "past the floor, where the distance shows";
    }

    // Without a new Setloc the read starts where the drive paused, not at the last Setloc's target;
    // a Setloc to the first sector measures from there.
    clear_model_env();
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.take_first_sector(10);
    for (int n = 0; n < 250; ++n) {  // the read goes on, each sector acknowledged
        drive_.run_until_line();
        drive_.response();
        drive_.ack();
    }
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    const int32_t paused = cdrom::read_lba();
    ASSERT_GT(paused, 240);
    EXPECT_EQ(read_delay_of_readn(), PIPELINE + cdrom::seek_cycles(0, true) + DRAW);
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    drive_.setloc(0);
    const int64_t back = cdrom::seek_cycles(cdrom::read_lba(), true);
    EXPECT_GT(back, 20000 + 2475904);
    EXPECT_EQ(read_delay_of_readn(), PIPELINE + back + DRAW);

    // With the motor off: from the start, spinning up first.
    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_FALSE(drive_.read_sector(100).empty());
    drive_.command(0x08);
    drive_.answer();
    drive_.answer();
    drive_.setloc(250);
    const int64_t stopped = cdrom::seek_cycles(250, false);
    EXPECT_EQ(read_delay_of_readn(), PIPELINE + stopped + DRAW);

    // Under the drive model the head a Pause placed moves on by itself: one sector
    // time after it was placed it falls back eight sectors, then climbs one a
    // sector time towards the sector before its target, falling back again there.
    ASSERT_TRUE(power_on_drive_model(disc));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    drive_.setloc(280);
    ASSERT_EQ(cdrom::s.head.valid, 1);
    cdrom::DriveHead h = cdrom::s.head;
    const uint64_t exec = drive_.now() + DRAW + 12315 + 8500;
    while (h.due <= exec) {
        h.lba = h.lba < h.target - 1 ? h.lba + 1 : std::max(h.lba - 8, -150);
        h.due += uint64_t(S);
    }
    const int64_t from_head = cdrom::seek_cycles(280 - h.lba, true);
    drive_.command(0x06);
    EXPECT_EQ(drive_.run_until_line(), exec);
    EXPECT_EQ(drive_.snapshot().read_delay, PIPELINE + from_head + DRAW);
    EXPECT_NE(h.lba, cdrom::read_lba()) << "the head is not where the read position is";
    EXPECT_EQ(cdrom::s.head.valid, 0) << "a read's head is not modelled";
}

// The clock's command queue: a queued command cancels the answer still due from
// the one before and takes its parameters out of the FIFO; its last 8,500 cycles
// start when both its own pace and the ready time after an acknowledge allow,
// not a cycle later.
TEST_F(CdromReference, AQueuedCommandCancelsTheLastAnswerAndWaitsForTheReadyTime)
{
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x09);  // an idle Pause: its second answer is due 5,000 cycles on
    drive_.run_until_line();
    drive_.response();
    drive_.ack();
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer().first, 3) << "Getstat's answer, not the Pause's";
    EXPECT_EQ(drive_.run_until_line(1000000), 0u) << "the Pause never completes";

    drive_.select(0);
    cdrom_write(REG2, 0x01);
    cdrom_write(REG2, 0x02);
    EXPECT_EQ(drive_.status() & 0x08, 0) << "two parameters in the FIFO";
    cdrom_write(REG1, 0x0D);
    EXPECT_EQ(drive_.status() & 0x08, 0x08) << "the queued command holds them";
    drive_.answer();

    for (const uint64_t ack_at : {19815u, 30000u}) {
        SCOPED_TRACE(ack_at);
        drive_.command(0x01);
        drive_.run_until_line();
        const uint64_t w = drive_.now();
        drive_.response();
        drive_.command(0x01);  // queued behind the answer still up
        drive_.run(ack_at);
        drive_.ack();
        // The final 8,500 cycles start once the pace and the ready time both allow.
        EXPECT_EQ(drive_.run_until_line(), w + std::max<uint64_t>(DRAW + 12315, ack_at + 2000) + 8500);
        drive_.response();
        drive_.ack();
        drive_.run(10000);
    }
}

// The scan commands end the run under the reference CD audio model only; the
// drive does not support them otherwise.
TEST_F(CdromReference, ScanCommandsEndTheRunOnlyUnderTheReferenceCdAudio)
{
    for (const bool cdda : {false, true}) {
        for (const uint8_t cmd : {uint8_t(0x04), uint8_t(0x05)}) {
            SCOPED_TRACE(testing::Message() << (cdda ? "CD audio model, " : "") << int(cmd));
            clear_model_env();
            set_clocked_env(tape_);
            if (cdda) ::setenv("PSX_CD_CDDA_MODEL", "calderine-2.3", 1);
            ASSERT_TRUE(drive_.power_on(disc_));
            testing::internal::CaptureStderr();
            EXPECT_EQ(command_status(cmd), cdda ? 2 : 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      cdda ? std::string("[CDROM] Source CDDA scan commands unqualified\n")
                           : "lumivane runtime: cdrom: command 0x0" + std::to_string(cmd) +
                                 " is not supported: answered with an error\n");
        }
    }
}

// ReadTOC under the TOC-seek model is timed by the head's travel from the last
// sector read back to the start, 20,000 cycles at least: an idle spinning drive
// always pays for leaving the pause; a busy one (reading, seeking or stopped)
// pays the short hop of 3 to 11 sectors only under the drive model; 2,250
// sectors or more is a long seek; a stopped motor travels nothing but spins up
// first. The clock adds a jitter draw and measures an idle drive from its read
// position. The TOC read's 30,000,000 cycles come after; the drive is paused.
TEST_F(CdromReference, ReadTocTimesTheHeadsTravelBackToTheStart)
{
    constexpr int64_t TOC = 30000000, HOP = 1806336, PAUSED_1X = 2475904, PAUSED_2X = 1237952;
    const std::string disc = make_data_disc(tree_, 2300, "long");
    auto travel = [](int64_t d) { return std::max<int64_t>(20000, d * 1568 / 15); };
    enum How { IDLE, IDLE_DOUBLE, IDLE_AFTER_LONGER_READ, READING, READING_DOUBLE, SEEKING, STOPPED };
    struct Row {
        const char* what;
        bool clock;
        const char* drive;
        int32_t lba;
        How how;
    };
    const Row rows[] = {
        {"idle", false, nullptr, 300, IDLE},
        {"idle at double speed", false, nullptr, 300, IDLE_DOUBLE},
        {"reading", false, nullptr, 300, READING},
        {"reading a few sectors in, no drive model", true, nullptr, 5, READING},
        {"reading a few sectors in, drive model", true, "mirewick-1.32.1", 5, READING},
        {"reading 2 sectors in, drive model", true, "mirewick-1.32.1", 2, READING},
        {"reading 3 sectors in, drive model", true, "mirewick-1.32.1", 3, READING},
        {"reading 11 sectors in, drive model", true, "mirewick-1.32.1", 11, READING},
        {"reading 11 sectors in at double speed, drive model", true, "mirewick-1.32.1", 11, READING_DOUBLE},
        {"reading 12 sectors in, drive model", true, "mirewick-1.32.1", 12, READING},
        {"in the middle of a seek, drive model", true, "mirewick-1.32.1", 5, SEEKING},
        {"stopped", false, nullptr, 300, STOPPED},
        {"idle far out", false, nullptr, 2260, IDLE},
        {"idle at the long seek's edge", false, nullptr, 2250, IDLE},
        {"idle just inside it", false, nullptr, 2249, IDLE},
        {"idle, clocked", true, nullptr, 300, IDLE},
        {"idle after a longer read, clocked", true, nullptr, 300, IDLE_AFTER_LONGER_READ},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        clear_model_env();
        ::setenv("PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2", 1);
        if (r.clock) set_clocked_env(tape_);
        if (r.drive) ::setenv("PSX_CD_DRIVE_MODEL", r.drive, 1);
        ASSERT_TRUE(drive_.power_on(disc));
        if (r.how == READING_DOUBLE) {
            drive_.command(0x0E, {0x80});
            drive_.answer();
        }
        if (r.how == READING || r.how == READING_DOUBLE) {
            drive_.take_first_sector(r.lba);
        } else if (r.how == IDLE_AFTER_LONGER_READ) {
            drive_.take_first_sector(r.lba);
            for (int n = 0; n < 4; ++n) {
                drive_.run_until_line();
                drive_.response();
                drive_.ack();
            }
            drive_.command(0x09);
            drive_.answer();
            drive_.answer();
            ASSERT_NE(cdrom::read_lba(), cdrom::s.last_sector_lba) << "paused two sectors back";
        } else {
            ASSERT_FALSE(drive_.read_sector(r.lba).empty());
        }
        if (r.how == SEEKING) {
            drive_.setloc(200);
            drive_.command(0x16);
            drive_.answer();
        }
        if (r.how == STOPPED) {
            drive_.command(0x08);
            drive_.answer();
            drive_.answer();
        }
        if (r.how == IDLE_DOUBLE) {
            drive_.command(0x0E, {0x80});
            drive_.answer();
        }
        // Where the travel starts: the last sector read, or under the clock the paused read position.
        const bool idle = r.how == IDLE || r.how == IDLE_AFTER_LONGER_READ;
        const int64_t from = r.clock && idle ? cdrom::read_lba() : cdrom::s.last_sector_lba;
        if (r.clock && idle) {
            ASSERT_GE(from, r.lba - 2);
            ASSERT_LE(from, r.lba + (r.how == IDLE ? 1 : 5));
        } else {
            ASSERT_EQ(from, r.lba);
        }
        int64_t expect = 0;
        switch (r.how) {
            case IDLE:
            case IDLE_AFTER_LONGER_READ: expect = travel(from) + (from >= 2250 ? 10160640 : PAUSED_1X); break;
            case IDLE_DOUBLE: expect = travel(from) + PAUSED_2X; break;
            case READING:
            case SEEKING: expect = travel(from) + (r.drive && from >= 3 && from <= 11 ? HOP : 0); break;
            case READING_DOUBLE: expect = travel(from) + (from >= 3 && from <= 11 ? HOP / 2 : 0); break;
            case STOPPED: expect = 20000 + 33868800; break;
        }
        if (r.clock) expect += DRAW;
        drive_.command(0x1E);
        if (r.clock) drive_.run_until_line();  // the queued command runs
        EXPECT_EQ(drive_.snapshot().pending_due_in, expect + TOC);
        EXPECT_EQ(cdrom::s.source_seek_paused, 1);
    }

    // Under the drive model from the head a SeekL left holding six sectors before its target; it lets go.
    ASSERT_TRUE(power_on_drive_model(disc));
    drive_.setloc(300);
    drive_.command(0x15);
    drive_.answer();
    drive_.answer();
    ASSERT_EQ(cdrom::s.head.hold, 1);
    drive_.command(0x1E);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, travel(294) + PAUSED_1X + DRAW + TOC);
    EXPECT_EQ(std::make_tuple(cdrom::s.head.hold, cdrom::s.head.target), std::make_tuple(0, 0));

    // Without the clock from the last sector read even when the read position is elsewhere: a model's
    // seek moved it, and a first ReadTOC left the drive paused there.
    clear_model_env();
    ::setenv("PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2", 1);
    ::setenv("PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_FALSE(drive_.read_sector(300).empty());
    const int64_t last = cdrom::s.last_sector_lba;
    seek_to(1000);
    for (int n = 0; n < 2; ++n) {
        drive_.command(0x1E);
        EXPECT_EQ(drive_.snapshot().pending_due_in, travel(last) + PAUSED_1X + TOC) << n;
        drive_.answer();
        drive_.run_until_line();
        drive_.response();
        drive_.ack();
    }
    EXPECT_EQ(cdrom::read_lba(), 1000);
}

// Pause's second answer under the clock comes after the head's travel to the
// paused position: 42,596 cycles a minute of disc plus 1,124,584, twice that at
// single speed, and under the drive model a jitter draw. The unclocked models
// take the read position as it is.
TEST_F(CdromReference, AClockedPauseIsTimedByThePausedPosition)
{
    const std::string disc = make_data_disc(tree_, 2300, "long");
    struct Row {
        int32_t lba;
        int more;  // sectors read after the first
        bool double_speed;
        const char* drive;
        bool clock;
    };
    const Row rows[] = {
        {10, 2, false, nullptr, true},  {2000, 0, false, nullptr, true},           {2000, 0, true, nullptr, true},
        {2000, 0, false, "mirewick-1.32.1", true}, {0, 0, false, nullptr, true}, {2000, 2, false, nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.lba << " +" << r.more << (r.double_speed ? " 2x" : "")
                                        << (r.drive ? " drive" : "") << (r.clock ? "" : " unclocked"));
        clear_model_env();
        if (r.clock) {
            set_clocked_env(tape_);
        } else {
            ::setenv("PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", 1);
        }
        if (r.drive) ::setenv("PSX_CD_DRIVE_MODEL", r.drive, 1);
        ASSERT_TRUE(drive_.power_on(disc));
        if (r.double_speed) {
            drive_.command(0x0E, {0x80});
            drive_.answer();
        }
        drive_.take_first_sector(r.lba);
        for (int n = 0; n < r.more; ++n) {
            drive_.run_until_line();
            drive_.response();
            drive_.ack();
        }
        // Under the clock two sectors back from the read position, no further back than the start;
        // unclocked, the read position itself.
        const int32_t p = cdrom::read_lba();
        const int32_t v = r.clock ? std::max(r.lba, p - 2) : p;
        int64_t expect = int64_t(v) * 42596 / 4500 + 1124584;
        if (!r.double_speed) expect *= 2;
        if (r.drive) expect += DRAW;
        cdrom::s.xa_hist_l[0] = 77;
        drive_.command(0x09);
        if (r.clock) {
            drive_.run_until_line();  // the queued command runs
            EXPECT_EQ(cdrom::s.stat_reg, 0x02) << "no longer reading";
            EXPECT_EQ(cdrom::s.xa_hist_l[0], 0);
            EXPECT_EQ(cdrom::read_lba(), v);
            EXPECT_EQ(drive_.snapshot().pending_due_in, expect);
        } else {
            EXPECT_EQ(drive_.snapshot().pending_due_in, expect);
            drive_.run_until_line();
        }
        drive_.response();
        drive_.ack();
        EXPECT_EQ(drive_.answer().first, 2);
    }
}

// Init under the drive model: it stops the read, clears the sector buffer, the
// XA decoder, the mute, the mode, the pending Setloc and the CD audio ring, and
// starts a reset whose seek back to the start is timed from two sectors past a
// running read, from the head when it is placed, else from the read position,
// each as an absolute sector count. Under the clock alone Init stops the read and
// CD audio, and a second Init during the reset does not move its end. Init while
// a read still seeks, or while CD audio plays, is outside the drive model.
TEST_F(CdromReference, InitStopsTheDriveAndTimesTheResetFromWhereTheHeadIs)
{
    const std::string disc = make_data_disc(tree_, 2300, "long");
    auto travel = [](int64_t d) { return std::max<int64_t>(20000, std::abs(d) * 1568 / 15); };
    auto drive_model = [&] {
        clear_model_env();
        set_clocked_env(tape_, {{"PSX_CD_DRIVE_MODEL", "mirewick-1.32.1"}});
        cd_audio_recording_clear();
        return drive_.power_on(disc);
    };
    // Writes Init and runs it: the cycles from it to the reset's end.
    auto init = [&] {
        drive_.command(0x0A);
        drive_.run_until_line();
        EXPECT_EQ(drive_.flag(), 3);
        return int64_t(cdrom::s.clock.reset_due - drive_.now());
    };

    // A running read with a sector in the buffer, muted, double speed, a Setloc pending, XA history.
    ASSERT_TRUE(drive_model());
    drive_.command(0x0B);
    drive_.answer();
    drive_.command(0x0E, {0x80});
    drive_.answer();
    drive_.take_first_sector(1000);
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.response();
    drive_.ack();
    drive_.setloc(600);
    cdrom::s.xa_hist_l[0] = 77;
    cdrom::s.xa_stream_active = 1;
    ASSERT_EQ(cdrom::s.reading, 1);
    ASSERT_EQ(cdrom::s.setloc_pending, 1);
    ASSERT_EQ(cdrom::s.cd_muted, 1);
    const uint64_t resets = cd_audio_recording()->resets;
    const int32_t p = cdrom::read_lba();
    EXPECT_EQ(init(), travel(p - 148) + DRAW) << "single speed again, no longer paused";
    EXPECT_EQ(cdrom::s.reading, 0);
    EXPECT_EQ(cdrom::s.cd_muted, 0);
    EXPECT_EQ(cdrom::s.mode_reg, 0x20);
    EXPECT_EQ(cdrom::s.setloc_pending, 0);
    EXPECT_EQ(cdrom::s.setloc_lba, 0);
    EXPECT_EQ(cdrom::s.xa_hist_l[0], 0);
    EXPECT_EQ(cdrom::s.xa_stream_active, 0);
    EXPECT_EQ(cd_audio_recording()->resets, resets + 1);
    EXPECT_EQ(cdrom::s.stat_reg, 0x42) << "seeking with the motor on";
    EXPECT_EQ(cdrom::s.source_seek_paused, 0);
    drive_.response();
    drive_.ack();
    drive_.select(0);
    cdrom_write(REG3, 0x80);
    EXPECT_EQ(drive_.status() & 0x40, 0) << "no sector left to take";
    const uint64_t second = drive_.now() + uint64_t(drive_.snapshot().pending_due_in);
    EXPECT_EQ(drive_.run_until_line(), second);
    EXPECT_EQ(drive_.flag(), 2) << "no sector came before Init's second answer";

    // In the middle of a SeekP: from the seek's target, which the read position already holds.
    ASSERT_TRUE(drive_model());
    drive_.setloc(2000);
    drive_.command(0x16);
    drive_.answer();
    ASSERT_EQ(cdrom::s.head.valid, 0);
    EXPECT_EQ(init(), travel(2000 - 150) + DRAW);

    // After a SeekL: from the head, which holds near its target.
    ASSERT_TRUE(drive_model());
    drive_.setloc(1000);
    drive_.command(0x15);
    drive_.answer();
    drive_.answer();
    ASSERT_EQ(cdrom::s.head.valid, 1);
    const int32_t head = cdrom::s.head.lba;
    ASSERT_GT(head, 900);
    EXPECT_EQ(init(), travel(head) + DRAW);

    // Outside the drive model: Init while a read seeks, or while CD audio plays.
    for (const bool cdda : {false, true}) {
        SCOPED_TRACE(cdda ? "CD audio" : "read seek");
        clear_model_env();
        set_clocked_env(tape_, {{"PSX_CD_DRIVE_MODEL", "mirewick-1.32.1"}});
        if (cdda) ::setenv("PSX_CD_CDDA_MODEL", "calderine-2.3", 1);
        ASSERT_TRUE(drive_.power_on(cdda ? make_mixed_disc(tree_, 20, 30) : disc));
        if (cdda) {
            drive_.command(0x03, {0x02});
        } else {
            drive_.setloc(1000);
            drive_.command(0x06);
        }
        drive_.answer();
        testing::internal::CaptureStderr();
        EXPECT_EQ(command_status(0x0A), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[CDROM] Init during CD-DA or an unfinished read seek is outside the qualified drive profile\n");
    }

    // The clock alone: a running read stops at once; a second Init keeps the reset's end; the end
    // unmutes, empties the CD audio ring, resets the XA decoder, the mode and the Setloc, and pauses.
    clear_model_env();
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.command(0x0B);
    drive_.answer();
    drive_.command(0x0E, {0x80});
    drive_.answer();
    drive_.take_first_sector(10);
    drive_.setloc(2000);
    ASSERT_EQ(cdrom::s.setloc_seek_far, 1);
    cdrom::s.xa_hist_l[0] = 77;
    drive_.command(0x0A);
    const uint64_t first = drive_.run_until_line();
    EXPECT_EQ(cdrom::s.reading, 0);
    EXPECT_EQ(cdrom::s.cd_muted, 1) << "until the reset ends";
    drive_.response();
    drive_.ack();
    drive_.run(100000);
    drive_.command(0x0A);
    EXPECT_EQ(drive_.answer().first, 3);
    const uint64_t ring_resets = cd_audio_recording()->resets;
    EXPECT_EQ(drive_.run_until_line(), first + 1136000);
    EXPECT_EQ(drive_.flag(), 2);
    EXPECT_EQ(drive_.response(), bytes({0x02}));
    drive_.ack();
    EXPECT_EQ(cdrom::s.clock.reset_due, 0u);
    EXPECT_EQ(cdrom::s.cd_muted, 0);
    EXPECT_EQ(cd_audio_recording()->resets, ring_resets + 1);
    EXPECT_EQ(cdrom::s.xa_hist_l[0], 0);
    EXPECT_EQ(cdrom::s.mode_reg, 0x20);
    EXPECT_EQ(cdrom::s.source_seek_paused, 1);
    EXPECT_EQ(cdrom::s.setloc_lba, 0);
    EXPECT_EQ(cdrom::s.setloc_seek_far, 0);
    // The reset is over: a Setmode is the guest's again.
    drive_.command(0x0E, {0x80});
    EXPECT_EQ(drive_.answer().first, 3);
    drive_.run(2000000);
    EXPECT_EQ(cdrom::s.mode_reg, 0x80);

    // The end answers only when no flag is up and the ready time has passed: otherwise not at all.
    for (const bool acked_just_before : {false, true}) {
        SCOPED_TRACE(acked_just_before ? "acknowledged 1,000 cycles before the end" : "flag up at the end");
        ASSERT_TRUE(drive_.power_on(disc));
        drive_.command(0x0A);
        drive_.run_until_line();
        drive_.response();
        const uint64_t end = cdrom::s.clock.reset_due;
        drive_.run(end - drive_.now() + (acked_just_before ? -1000 : 1000));
        drive_.ack();
        EXPECT_EQ(drive_.run_until_line(3000000), 0u);
        EXPECT_EQ(cdrom::s.clock.reset_due, 0u);
        EXPECT_EQ(cdrom::s.mode_reg, 0x20);
    }

    clear_model_env();
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 30)));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(3 * 451584);
    ASSERT_EQ(cdrom::s.cdda_playing, 1);
    drive_.command(0x0A);
    drive_.answer();
    EXPECT_EQ(cdrom::s.cdda_playing, 0);
    EXPECT_EQ(drive_.snapshot().stat_reg & 0x80, 0);

    // With no disc the reset ends with the shell-open status.
    clear_model_env();
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(""));
    drive_.command(0x0A);
    drive_.answer();
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x10}}));
}

// GetlocP under the reference models answers a position X as the absolute time
// of its last three bytes: a running read's position, one on under the drive or
// pipeline model once the seek is over, and under the clock also in the seek's
// last sector time; under the drive model the head's subchannel position; else
// the last sector read, or the read position when that is none or a seek (not
// the clock's) ended last. Under the CD audio model the stored Q is answered.
TEST_F(CdromReference, GetlocPUnderTheModelsAnswersWhereTheDriveIs)
{
    const std::string disc = make_data_disc(tree_, 300, "long");
    auto absolute = [](int32_t x) {
        const int a = x + 150;
        return bytes({uint8_t(bcd(a / 4500)), uint8_t(bcd((a / 75) % 60)), uint8_t(bcd(a % 75))});
    };
    // GetlocP's last three bytes; under the clock the command runs after its pace, from now.
    auto getloc_p = [&]() {
        drive_.command(0x11);
        const auto [flag, r] = drive_.answer();
        EXPECT_EQ(flag, 3);
        EXPECT_EQ(r.size(), 8u);
        return r.size() == 8 ? Bytes(r.begin() + 5, r.end()) : Bytes{};
    };
    const uint64_t pace = DRAW + 12315 + 8500;

    // A read past its seek: one on from the read position under the pipeline model (which the clock
    // needs), none under another model or none, and the clock adds no more.
    struct ReadRow {
        const char* what;
        const char *model, *value;
        bool clock, one_on;
    };
    const ReadRow read_rows[] = {
        {"no model", nullptr, nullptr, false, false},
        {"explicit seek model", "PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", false, false},
        {"pipeline", "PSX_CD_READ_START_MODEL", "calderine-2.2.2-pipeline", false, true},
        {"clock", nullptr, nullptr, true, true},
    };
    for (const ReadRow& r : read_rows) {
        SCOPED_TRACE(r.what);
        clear_model_env();
        if (r.model) ::setenv(r.model, r.value, 1);
        if (r.clock) set_clocked_env(tape_);
        ASSERT_TRUE(drive_.power_on(disc));
        drive_.take_first_sector(40);
        ASSERT_EQ(cdrom::s.stat_reg & 0x40, 0);
        const int32_t p = cdrom::read_lba();
        EXPECT_EQ(getloc_p(), absolute(p + (r.one_on ? 1 : 0)));
    }
    // The pipeline model alone adds nothing in the read's seek.
    clear_model_env();
    ::setenv("PSX_CD_READ_START_MODEL", "calderine-2.2.2-pipeline", 1);
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.setloc(250);
    drive_.command(0x06);
    drive_.answer();
    drive_.run(uint64_t(drive_.snapshot().read_delay) - 451584 / 2);
    ASSERT_EQ(cdrom::s.stat_reg & 0x40, 0x40);
    EXPECT_EQ(getloc_p(), absolute(cdrom::read_lba()));

    // Under the clock during the read's seek: the read position, one on in the seek's last sector time.
    for (const int64_t left_at : {451584 + 100000, 451584, 451584 / 2}) {
        const bool last_sector_time = left_at <= 451584;
        SCOPED_TRACE(left_at);
        clear_model_env();
        set_clocked_env(tape_);
        ASSERT_TRUE(drive_.power_on(disc));
        drive_.setloc(250);
        drive_.command(0x06);
        drive_.answer();
        const int64_t left = drive_.snapshot().read_delay;
        drive_.run(uint64_t(left - left_at) - pace);
        ASSERT_EQ(cdrom::s.stat_reg & 0x40, 0x40);
        const int32_t p = cdrom::read_lba();
        EXPECT_EQ(getloc_p(), absolute(p + (last_sector_time ? 1 : 0)));
    }

    // Under the drive model after a SeekP: the head's subchannel position, nine before the target.
    ASSERT_TRUE(power_on_drive_model(disc));
    seek_to(100);
    EXPECT_EQ(getloc_p(), absolute(91));
    seek_to(9);
    EXPECT_EQ(getloc_p(), absolute(0)) << "a subchannel position of 0 is one";

    // Under the clock after a seek: the last sector read, sector 0 too.
    clear_model_env();
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_FALSE(drive_.read_sector(0).empty());
    seek_to(30);
    EXPECT_EQ(getloc_p(), absolute(0));

    // Default CD audio under an unclocked model: where it plays, in its track.
    clear_model_env();
    ::setenv("PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 300)));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(100 * 451584);
    ASSERT_EQ(cdrom::s.cdda_playing, 1);
    const int32_t playing = cdrom::s.cdda_lba;
    drive_.command(0x11);
    const Bytes pos = drive_.answer().second;
    const int rel = playing - 20;
    const Bytes abs = absolute(playing);
    EXPECT_EQ(pos, bytes({0x02, 0x01, bcd(rel / 4500), bcd(rel / 75 % 60), bcd(rel % 75), abs[0], abs[1], abs[2]}));

    // With no sector read yet the read position; after an unclocked model's seek, the seek's target.
    clear_model_env();
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_LT(cdrom::s.last_sector_lba, 0);
    EXPECT_EQ(getloc_p(), absolute(cdrom::read_lba())) << "00:00:00 after power-on";
    clear_model_env();
    ::setenv("PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    seek_to(30);
    EXPECT_EQ(getloc_p(), absolute(30));
    // ReadTOC, and a new seek, forget that a seek ended last: the last sector read.
    ::setenv("PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    seek_to(30);
    drive_.command(0x1E);
    drive_.answer();
    drive_.run_until_line();
    drive_.response();
    drive_.ack();
    EXPECT_EQ(getloc_p(), absolute(10)) << "after ReadTOC";
    seek_to(50);
    EXPECT_EQ(getloc_p(), absolute(50));
    drive_.setloc(100);
    drive_.command(0x16);
    drive_.answer();
    EXPECT_EQ(getloc_p(), absolute(10));

    // Under the CD audio model a SeekP keeps the Q of the sector before its target (sector 0 included);
    // a SeekL keeps none.
    clear_model_env();
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 30)));
    seek_to(1);
    drive_.command(0x11);
    EXPECT_EQ(drive_.answer().second, bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}));
    for (const uint8_t seek : {uint8_t(0x16), uint8_t(0x15)}) {
        SCOPED_TRACE(int(seek));
        clear_model_env();
        set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
        ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 30)));
        drive_.setloc(30);
        drive_.command(seek);
        drive_.answer();
        drive_.answer();
        drive_.command(0x11);
        const Bytes q = drive_.answer().second;
        const int at = seek == 0x16 ? 29 : 30;  // the kept Q, or the read position
        EXPECT_EQ(q, bytes({0x02, 0x01, 0x00, 0x00, bcd(at - 20), 0x00, 0x02, bcd(at)}));
    }

    // Under the CD audio model the stored Q: track 2, index 1, and relative and absolute times of one sector.
    clear_model_env();
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 300)));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(100 * 451584);
    drive_.command(0x11);
    const Bytes r = drive_.answer().second;
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], 0x02);
    EXPECT_EQ(r[1], 0x01);
    const auto frames = [&](int i) { return (cdrom::from_bcd(r[i]) * 60 + cdrom::from_bcd(r[i + 1])) * 75 + cdrom::from_bcd(r[i + 2]); };
    EXPECT_GT(frames(2), 75) << "more than a second into the track";
    EXPECT_EQ(frames(5) - frames(2), 20 + 150) << "the track starts at LBA 20";
}

// Pause under the clock from the other places a drive can be: the reference CD
// audio pauses up to four sectors back from its position and keeps its audio
// ring; an idle spinning drive under the drive model pauses where its head is
// (two back while holding) and places the head there; an idle paused or stopped
// drive answers 5,000 cycles on. The first answer is the status before the Pause.
TEST_F(CdromReference, AClockedPauseFromTheCdAudioOrTheHead)
{
    constexpr uint64_t S = 451584;
    const uint64_t pace = DRAW + 12315 + 8500;
    auto delay_at = [](int64_t v, bool jitter) {
        return (v * 42596 / 4500 + 1124584) * 2 + (jitter ? int64_t(DRAW) : 0);
    };

    // The reference CD audio, some sectors into track 2; before it plays the drive is idle.
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 30)));
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, 5000);
    drive_.response();
    drive_.ack();
    drive_.answer();
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(14 * S + S / 2);
    if (cdrom::s.cdda_delay <= int32_t(pace)) drive_.run(uint64_t(cdrom::s.cdda_delay) + 1);  // no sector during the pace
    ASSERT_GE(cdrom::s.cdda_ref.played, 4);
    const int32_t lba = cdrom::s.cdda_lba;
    const uint64_t resets = cd_audio_recording()->resets;
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, delay_at(lba - 4, false));
    EXPECT_EQ(std::make_tuple(cdrom::s.cdda_lba, cdrom::read_lba()), std::make_tuple(lba - 4, lba - 4));
    EXPECT_EQ(drive_.response(), bytes({0x82})) << "playing, before the Pause";
    EXPECT_EQ(cdrom::s.stat_reg, 0x02);
    EXPECT_EQ(cdrom::s.cdda_playing, 0);
    EXPECT_EQ(cdrom::s.source_seek_paused, 1);
    EXPECT_EQ(cd_audio_recording()->resets, resets) << "the CD audio ring is kept";
    drive_.ack();
    EXPECT_EQ(drive_.answer().first, 2);

    // Two sectors into the track it goes back only those two.
    drive_.command(0x03, {0x02});
    drive_.answer();
    while (cdrom::s.cdda_ref.played < 2) drive_.run(S / 4);
    if (cdrom::s.cdda_delay <= int32_t(pace)) drive_.run(uint64_t(cdrom::s.cdda_delay) + 1);
    ASSERT_EQ(cdrom::s.cdda_ref.played, 2);
    const int32_t early = cdrom::s.cdda_lba;
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, delay_at(early - 2, false));
    drive_.response();
    drive_.ack();
    drive_.answer();

    // Under the drive model, idle after a seek: from the head.
    const std::string disc = make_data_disc(tree_, 300, "long");
    for (const uint8_t seek : {uint8_t(0x16), uint8_t(0x15)}) {
        SCOPED_TRACE(seek == 0x15 ? "SeekL, holding" : "SeekP");
        ASSERT_TRUE(power_on_drive_model(disc));
        drive_.setloc(200);
        drive_.command(seek);
        drive_.answer();
        drive_.answer();
        ASSERT_EQ(cdrom::s.source_seek_paused, 0);
        cdrom::DriveHead h = cdrom::s.head;
        drive_.run(3 * S);
        const uint64_t exec = drive_.now() + pace;
        while (h.due <= exec) {
            const int32_t limit = h.hold ? h.target + 1 : h.target - 1;
            h.lba = h.lba < limit ? h.lba + 1 : std::max(h.lba - 8, -150);
            h.due += S;
        }
        const int32_t v = h.hold ? h.lba - 2 : h.lba;
        drive_.command(0x09);
        EXPECT_EQ(drive_.run_until_line(), exec);
        EXPECT_EQ(drive_.snapshot().pending_due_in, delay_at(v, true));
        EXPECT_EQ(cdrom::read_lba(), v);
        EXPECT_EQ(std::make_tuple(cdrom::s.head.valid, cdrom::s.head.lba, cdrom::s.head.target, cdrom::s.head.due),
                  std::make_tuple(1, v, v, exec + S));
        drive_.response();
        drive_.ack();
        EXPECT_EQ(drive_.answer().first, 2);
    }

    // Idle with no head placed (a seek cut short): from the read position the seek set.
    ASSERT_TRUE(power_on_drive_model(disc));
    drive_.setloc(200);
    drive_.command(0x16);
    drive_.answer();
    drive_.command(0x01);
    drive_.answer();
    ASSERT_EQ(std::make_tuple(cdrom::s.head.valid, cdrom::s.source_seek_paused), std::make_tuple(0, uint8_t(0)));
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, delay_at(200, true));
    drive_.response();
    drive_.ack();
    drive_.answer();

    // A SeekP into the lead-in: the drive model pauses at the head's negative position.
    ASSERT_TRUE(power_on_drive_model(disc));
    seek_to(-100);
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, delay_at(-108, true));
    drive_.response();
    drive_.ack();
    drive_.answer();

    // Paused, or stopped: idle.
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, 5000) << "paused";
    drive_.response();
    drive_.ack();
    drive_.answer();
    drive_.command(0x08);
    drive_.answer();
    drive_.answer();
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, 5000) << "stopped";

    // A read under the CD audio model: from the read position, and the CD audio ring is emptied.
    clear_model_env();
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 30)));
    drive_.take_first_sector(5);
    const uint64_t ring_resets = cd_audio_recording()->resets;
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, delay_at(5, false));
    EXPECT_EQ(cd_audio_recording()->resets, ring_resets + 1);
    drive_.response();
    drive_.ack();

    // Idle after a seek without the drive model: no head to pause at.
    clear_model_env();
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc));
    seek_to(100);
    ASSERT_EQ(cdrom::s.source_seek_paused, 0);
    drive_.command(0x09);
    drive_.run_until_line();
    EXPECT_EQ(drive_.snapshot().pending_due_in, 5000);
    drive_.response();
    drive_.ack();

    // During the seek of a read, or of the reference CD audio, the drive is not idle: from its target.
    for (const bool cdda : {false, true}) {
        SCOPED_TRACE(cdda ? "CD audio's seek" : "read's seek");
        clear_model_env();
        set_clocked_env(tape_);
        if (cdda) ::setenv("PSX_CD_CDDA_MODEL", "calderine-2.3", 1);
        ASSERT_TRUE(drive_.power_on(cdda ? make_mixed_disc(tree_, 20, 30) : disc));
        if (cdda) {
            drive_.command(0x03, {0x02});
        } else {
            drive_.setloc(250);
            drive_.command(0x06);
        }
        drive_.answer();
        ASSERT_EQ(cdrom::s.stat_reg, 0x42);
        drive_.command(0x09);
        drive_.run_until_line();
        EXPECT_EQ(drive_.snapshot().pending_due_in, delay_at(cdda ? 20 : 250, false));
        drive_.response();
        drive_.ack();
    }
}

// The reference CD audio's reports carry the peak of one channel of the sector
// they describe (the right one in odd seconds, marked in the top bit); under
// auto-pause its playback ends at a track change with a data-end answer holding
// the status before (still playing).
TEST_F(CdromReference, TheReferenceCdAudioReportsPeaksAndPausesAtATrackChange)
{
    const std::string cue = make_mixed_disc(tree_, 20, 300);
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(cue));
    drive_.command(0x0E, {0x04});
    drive_.answer();
    drive_.command(0x03, {0x02});
    const uint64_t played = drive_.run_until_line();
    drive_.response();
    drive_.ack();
    // The first report comes with the first sector, a sector time after the seek ends.
    const uint64_t first = played + uint64_t(cdrom::s.cdda_delay) + 451584;
    bool odd_second = false;
    for (int n = 0; n < 12; ++n) {
        const uint64_t shown = drive_.run_until_line();
        if (n == 0) {
            EXPECT_EQ(shown, first);
        }
        ASSERT_EQ(drive_.flag(), 1);
        const Bytes r = drive_.response();
        drive_.ack();
        ASSERT_EQ(r.size(), 8u);
        const auto value = [&](int i) {
            return (cdrom::from_bcd(r[i]) * 60 + cdrom::from_bcd(uint8_t(r[i + 1] & 0x7F))) * 75 +
                   cdrom::from_bcd(r[i + 2]);
        };
        const bool relative = (r[4] & 0x80) != 0;
        const int lba = relative ? value(3) + 20 : value(3) - 150;
        SCOPED_TRACE(lba);
        const int channel = ((lba + 150) / 75 % 60) & 1;
        odd_second = odd_second || channel == 1;
        int peak = 0;
        for (int i = 0; i < 588; ++i) peak = std::max(peak, std::abs(int(audio_sample((lba - 20) * 588 + i, channel))));
        EXPECT_EQ(r[6], uint8_t(peak));
        EXPECT_EQ(r[7], uint8_t((peak >> 8) | (channel ? 0x80 : 0)));
    }
    EXPECT_TRUE(odd_second) << "a report of the right channel";

    // Track 2 under auto-pause, with a third track from LBA 40: it pauses where track 3 starts.
    const std::string three =
        tree_.write("three.cue", "FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n    INDEX 01 00:00:20\n  TRACK 03 AUDIO\n    INDEX 01 00:00:40\n")
            .string();
    ASSERT_TRUE(drive_.power_on(three));
    drive_.command(0x0E, {0x02});
    drive_.answer();
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 4);
    EXPECT_EQ(drive_.response(), bytes({0x82})) << "the status before the pause";
    drive_.ack();
    EXPECT_EQ(cdrom::s.cdda_playing, 0);
    EXPECT_EQ(cdrom::s.stat_reg, 0x02);
    EXPECT_EQ(cdrom::s.cdda_lba, 40);
    // Without a track number the track is the one its first sector names.
    ASSERT_TRUE(drive_.power_on(three));
    drive_.command(0x0E, {0x02});
    drive_.answer();
    drive_.setloc(30);
    drive_.command(0x03);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 4);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(cdrom::s.cdda_lba, 40);
    // The pause leaves the drive paused there: playing track 3 seeks no distance but leaves the pause.
    drive_.command(0x03, {0x03});
    drive_.run_until_line();
    EXPECT_EQ(cdrom::s.cdda_delay, 20000 + 2475904 + int32_t(DRAW));
}

// Play under the reference CD audio model: with no disc an error; a track number
// past the last plays the last; without one, the Setloc's target in the track
// whose pregap it is in, or the position it plays from. The seek from there
// (with a jitter draw) ends in a sector time of its own before the audio starts.
// A Play without a new target while audio plays changes nothing. Double speed,
// a running read, a step over 64 sectors and the end of the image are outside
// the model.
TEST_F(CdromReference, ThePlayOfTheReferenceCdAudio)
{
    const std::string cue = make_mixed_disc(tree_, 20, 300);
    auto cdda_model = [&](const std::string& image) {
        clear_model_env();
        set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
        return drive_.power_on(image);
    };
    // Writes Play and runs it.
    auto play = [&](std::initializer_list<uint8_t> track) {
        drive_.command(0x03, track);
        drive_.run_until_line();
        const uint8_t flag = drive_.flag();
        drive_.response();
        drive_.ack();
        return flag;
    };

    ASSERT_TRUE(cdda_model(""));
    drive_.command(0x03, {0x02});
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{5, {0x11}}));

    ASSERT_TRUE(cdda_model(cue));
    const uint64_t resets = cd_audio_recording()->resets;
    EXPECT_EQ(play({0x09}), 3);
    EXPECT_EQ(cd_audio_recording()->resets, resets + 1) << "the CD audio ring is emptied";
    EXPECT_EQ(std::make_tuple(cdrom::s.cdda_track, cdrom::s.cdda_lba), std::make_tuple(2, 20)) << "the last track";
    EXPECT_EQ(cdrom::s.cdda_delay, 20000 + 2475904 + int32_t(DRAW)) << "from the paused start";
    EXPECT_EQ(cdrom::s.stat_reg, 0x42);
    EXPECT_EQ(cdrom::read_lba(), 20);
    EXPECT_EQ(cdrom::s.source_seek_paused, 0);
    // The seek ends, one sector time passes, then the audio plays.
    drive_.run(uint64_t(cdrom::s.cdda_delay));
    EXPECT_EQ(cdrom::s.stat_reg, 0x82);
    EXPECT_EQ(cdrom::s.cdda_lba, 20);
    drive_.run(451584 - 1);
    EXPECT_EQ(cdrom::s.cdda_lba, 20);
    drive_.run(1);
    EXPECT_EQ(cdrom::s.cdda_lba, 21);
    drive_.run(250 * 451584);
    // Play again with no target: the audio goes on where it is.
    const int32_t at = cdrom::s.cdda_lba;
    ASSERT_GT(at, 210);
    EXPECT_EQ(play({}), 3);
    EXPECT_EQ(cdrom::s.cdda_ref.seeking, 0);
    EXPECT_GE(cdrom::s.cdda_lba, at);
    // A Setloc target: from where it plays, in the track of the target.
    drive_.setloc(12);
    EXPECT_EQ(play({}), 3);
    EXPECT_EQ(std::make_tuple(cdrom::s.cdda_track, cdrom::s.cdda_lba), std::make_tuple(1, 12));
    EXPECT_EQ(cdrom::s.cdda_delay, int32_t(std::max<int64_t>(20000, (at - 12) * 1568 / 15) + DRAW));
    EXPECT_EQ(cdrom::s.setloc_pending, 0);

    // Play again during the seek, with a track number during playback, or with neither once the audio
    // paused: each plays anew.
    ASSERT_TRUE(cdda_model(cue));
    EXPECT_EQ(play({0x02}), 3);
    EXPECT_EQ(play({}), 3);
    EXPECT_EQ(cdrom::s.cdda_delay, 20000 + int32_t(DRAW)) << "a new seek from where the last was going";
    drive_.run(40 * 451584);
    ASSERT_GT(cdrom::s.cdda_lba, 40);
    EXPECT_EQ(play({0x02}), 3);
    EXPECT_EQ(std::make_tuple(cdrom::s.cdda_lba, cdrom::s.cdda_ref.seeking, cdrom::s.cdda_ref.played,
                              cdrom::s.cdda_ref.startup, cdrom::s.cdda_ref.last_tens),
              std::make_tuple(20, 1, 0, 0, uint8_t(0xFF)))
        << "starting over: silent first sectors, and a report at the first";
    drive_.run(40 * 451584);
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    ASSERT_EQ(cdrom::s.cdda_playing, 0);
    EXPECT_EQ(play({}), 3);
    EXPECT_EQ(cdrom::s.cdda_playing, 1);
    // Track 1, and a Setloc to sector 0, play from sector 0.
    for (const bool by_track : {true, false}) {
        SCOPED_TRACE(by_track ? "track 1" : "Setloc to sector 0");
        ASSERT_TRUE(cdda_model(cue));
        ASSERT_FALSE(drive_.read_sector(10).empty());
        if (by_track) {
            EXPECT_EQ(play({0x01}), 3);
        } else {
            drive_.setloc(0);
            EXPECT_EQ(play({}), 3);
        }
        EXPECT_EQ(std::make_tuple(cdrom::s.cdda_track, cdrom::s.cdda_lba), std::make_tuple(1, 0));
    }
    // A Setloc target plays in the track whose pregap it is in, the last track too.
    const std::string three =
        tree_.write("three.cue", "FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                 "  TRACK 02 AUDIO\n    INDEX 01 00:00:20\n  TRACK 03 AUDIO\n    INDEX 01 00:00:40\n")
            .string();
    for (const auto& [target, track] : {std::pair<int, int>{19, 1}, {20, 2}, {39, 2}, {40, 3}, {45, 3}}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(cdda_model(three));
        drive_.setloc(target);
        EXPECT_EQ(play({}), 3);
        EXPECT_EQ(std::make_tuple(cdrom::s.cdda_track, cdrom::s.cdda_lba), std::make_tuple(track, target));
    }
    // Without auto-pause the audio plays on into the next track, which becomes the current one.
    ASSERT_TRUE(cdda_model(three));
    EXPECT_EQ(play({0x02}), 3);
    drive_.run(30 * 451584);
    ASSERT_GT(cdrom::s.cdda_lba, 41);
    EXPECT_EQ(cdrom::s.cdda_track, 3);

    // With the motor off the seek starts from the start, spinning up first.
    ASSERT_TRUE(cdda_model(cue));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    drive_.command(0x08);
    drive_.answer();
    drive_.answer();
    drive_.setloc(250);
    const int64_t spin = cdrom::seek_cycles(250, false);
    EXPECT_EQ(play({}), 3);
    EXPECT_EQ(cdrom::s.cdda_delay, int32_t(spin + DRAW));

    // A disc of one track is in the model too (until a data sector is played).
    ASSERT_TRUE(cdda_model(disc_));
    EXPECT_EQ(command_status(0x03), 0);
    EXPECT_EQ(cdrom::s.cdda_playing, 1);

    // Not playing, Play measures from the read position, not where the audio was; under the drive
    // model from a placed head, and with no head placed from the read position again.
    ASSERT_TRUE(cdda_model(cue));
    EXPECT_EQ(play({0x02}), 3);
    drive_.run(260 * 451584);
    ASSERT_GT(cdrom::s.cdda_lba, 240);
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    ASSERT_FALSE(drive_.read_sector(5).empty());
    const int32_t read_at = cdrom::read_lba();
    drive_.setloc(30);
    const int64_t from_read = cdrom::seek_cycles(30 - read_at, true);
    EXPECT_EQ(play({}), 3);
    EXPECT_EQ(cdrom::s.cdda_delay, int32_t(from_read + DRAW));
    for (const bool placed : {true, false}) {
        SCOPED_TRACE(placed ? "a placed head" : "a seek cut short");
        clear_model_env();
        set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}, {"PSX_CD_DRIVE_MODEL", "mirewick-1.32.1"}});
        ASSERT_TRUE(drive_.power_on(cue));
        drive_.setloc(250);
        drive_.command(0x16);
        drive_.answer();
        if (placed) {
            drive_.answer();
        } else {
            drive_.command(0x01);
            drive_.answer();
        }
        ASSERT_EQ(cdrom::s.head.valid, placed ? 1 : 0);
        const int32_t from = placed ? cdrom::s.head.lba : cdrom::read_lba();
        ASSERT_EQ(from, placed ? 242 : 250);
        drive_.setloc(30);
        const int64_t seek = cdrom::seek_cycles(from - 30, true);
        EXPECT_EQ(play({}), 3);
        EXPECT_EQ(cdrom::s.cdda_delay, int32_t(seek + DRAW));
        EXPECT_EQ(cdrom::s.head.valid, 0) << "the audio's head is not placed";
    }

    // Outside the model.
    struct Case {
        const char* what;
        int setup;  // 0: double speed, 1: a running read, 2: a step of 65 sectors, 3: past the image's end
    };
    // 64 sectors in one step are in it.
    ASSERT_TRUE(cdda_model(cue));
    play({0x02});
    drive_.run(20 * 451584);
    const int32_t before_step = cdrom::s.cdda_lba;
    psx_cycle_count += 64 * 451584;
    cdrom_advance(64 * 451584);
    EXPECT_EQ(cdrom::s.cdda_lba, before_step + 64);

    // An image that starts with audio plays its sector 0.
    {
        std::ofstream f(tree_.path("audio.bin"), std::ios::binary);
        Bytes pcm(size_t(30) * 2352);
        for (int i = 0; i < 30 * 588; ++i)
            for (int c = 0; c < 2; ++c) {
                const uint16_t v = uint16_t(audio_sample(i, c));
                pcm[size_t(4 * i + 2 * c)] = uint8_t(v), pcm[size_t(4 * i + 2 * c + 1)] = uint8_t(v >> 8);
            }
        f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
    }
    ASSERT_TRUE(cdda_model(tree_.write("audio.cue", "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n")
                               .string()));
    play({0x01});
    drive_.run(10 * 451584);
    EXPECT_GT(cdrom::s.cdda_lba, 0) << "past sector 0";

    for (const Case c : {Case{"double speed", 0}, Case{"a running read", 1}, Case{"65 sectors in one step", 2},
                         Case{"the image's end", 3}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cdda_model(cue));
        if (c.setup == 0) {
            drive_.command(0x0E, {0x80});
            drive_.answer();
        }
        if (c.setup == 1) drive_.take_first_sector(5);
        int status = 0;
        if (c.setup < 2) {
            status = command_status(0x03);
        } else {
            play({0x02});
            drive_.run(20 * 451584);
            const uint64_t step = c.setup == 2 ? 65 * 451584 : 0;
            psx_halt_clear();
            status = psx_run_catching_halts(
                [](void* p) {
                    const uint64_t n = *static_cast<const uint64_t*>(p);
                    if (n) {
                        psx_cycle_count += n;
                        cdrom_advance(uint32_t(n));
                    } else {
                        Drive().run(400 * 451584);
                    }
                },
                const_cast<uint64_t*>(&step));
        }
        EXPECT_EQ(status, 2);
    }
}

// The reference CD audio's sectors go through the volume matrix, and muted they
// are heard as silence of the same length.
TEST_F(CdromReference, TheReferenceCdAudioPlaysThroughTheVolumeAndTheMute)
{
    const std::string cue = make_mixed_disc(tree_, 20, 30);
    for (const bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "muted" : "left and right swapped at half volume");
        clear_model_env();
        set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
        ASSERT_TRUE(drive_.power_on(cue));
        if (muted) {
            drive_.command(0x0B);
            drive_.answer();
        } else {
            drive_.select(2);
            cdrom_write(REG2, 0x00);  // left to left
            cdrom_write(REG3, 0x40);  // left to right
            drive_.select(3);
            cdrom_write(REG1, 0x00);  // right to right
            cdrom_write(REG2, 0x40);  // right to left
            cdrom_write(REG3, 0x20);
            drive_.select(0);
        }
        drive_.command(0x03, {0x02});
        drive_.answer();
        drive_.run(20 * 451584);
        uint32_t n = 0;
        const int16_t* frames = cd_audio_recorded_frames(&n);
        ASSERT_GE(n, 5u * 588u);
        EXPECT_EQ(cd_audio_recording()->frames_pushed, n);
        for (uint32_t i = 0; i < n; i += 97) {
            EXPECT_EQ(frames[2 * i], muted ? 0 : int16_t((0x40 * audio_sample(int(i), 1)) >> 7)) << i;
            EXPECT_EQ(frames[2 * i + 1], muted ? 0 : int16_t((0x40 * audio_sample(int(i), 0)) >> 7)) << i;
        }
    }
}

// The reference CD audio keeps a Q as it goes: at Play the Q of its target;
// when the seek ends, the Q of the sector before it (here the data track's
// last); then each sector's own. Stop during playback ends it, empties the XA
// decoder and the CD audio ring, and leaves the drive unpaused and stopped.
TEST_F(CdromReference, TheReferenceCdAudioKeepsTheQOfWhereItIsAndStops)
{
    const std::string cue = make_mixed_disc(tree_, 20, 30);
    set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
    ASSERT_TRUE(drive_.power_on(cue));
    auto stored_q = [&] {
        drive_.command(0x11);
        return drive_.answer().second;
    };
    drive_.command(0x03, {0x02});
    drive_.run_until_line();
    drive_.response();
    drive_.ack();
    const uint64_t seek_end = drive_.now() + uint64_t(cdrom::s.cdda_delay);
    EXPECT_EQ(stored_q(), bytes({0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x20})) << "the target's";
    drive_.run(seek_end - drive_.now() + 1000);
    ASSERT_EQ(cdrom::s.cdda_ref.seeking, 0);
    EXPECT_EQ(stored_q(), bytes({0x01, 0x01, 0x00, 0x00, 0x19, 0x00, 0x02, 0x19})) << "the sector before";
    drive_.run(5 * 451584);
    EXPECT_EQ(cdrom::read_lba(), cdrom::s.cdda_lba) << "the read position follows the audio";
    const int32_t last = cdrom::s.cdda_lba - 1;
    EXPECT_EQ(stored_q(), bytes({0x02, 0x01, 0x00, 0x00, bcd(last - 20), 0x00, 0x02, bcd(last)}));

    cdrom::s.xa_hist_l[0] = 77;
    const uint64_t resets = cd_audio_recording()->resets;
    drive_.command(0x08);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x82}}));
    EXPECT_EQ(cdrom::s.cdda_playing, 0);
    EXPECT_EQ(cdrom::s.xa_hist_l[0], 0);
    EXPECT_GT(cd_audio_recording()->resets, resets);
    EXPECT_EQ(cdrom::s.source_seek_paused, 0);
    EXPECT_EQ(cdrom::s.stat_reg, 0x00);
    const uint64_t frames = cd_audio_recording()->frames_pushed;
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x00}}));
    drive_.run(10 * 451584);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, frames) << "nothing more is heard";

    // Played again from far on, the target's Q replaces the last sector's at once.
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 300)));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(250 * 451584);
    ASSERT_GT(cdrom::s.cdda_lba, 230);
    drive_.command(0x03, {0x02});
    drive_.answer();
    ASSERT_EQ(cdrom::s.cdda_ref.seeking, 1);
    EXPECT_EQ(stored_q(), bytes({0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x20}));
}

// An answer stays readable after its acknowledge, with the reference CD audio
// model on and past the clock's ready time too: nothing the model stages
// replaces it.
TEST_F(CdromReference, AnAnswerStaysReadableAfterItsAcknowledge)
{
    for (const bool clock : {false, true}) {
        SCOPED_TRACE(clock ? "clocked, CD audio model" : "no model");
        clear_model_env();
        if (clock) set_clocked_env(tape_, {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}});
        ASSERT_TRUE(drive_.power_on(disc_));
        drive_.command(0x01);
        drive_.run_until_line();
        drive_.ack();
        drive_.run(10000);
        EXPECT_EQ(drive_.response(), bytes({0x02}));
    }
}
