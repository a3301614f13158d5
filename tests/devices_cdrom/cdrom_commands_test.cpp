// Commands and their answers, the register file's FIFOs, interrupt
// presentation and the one-slot command queue.
#include <algorithm>

#include "cd_drive.h"
#include "runtime/devices/cdrom/cdrom_state.h"

using namespace cd_test;

namespace {

struct CommandCase {
    const char* name;
    bool disc;
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint8_t type;
    Bytes response;
};

class CdromCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_model_env();
        disc_ = make_data_disc(tree_, 40);
    }
    TempTree tree_;
    std::string disc_;
    Drive drive_;
};

// A mod that appends sectors 40..99 after the 40-sector test disc.
constexpr uint32_t kExtent = 40, kExtentEnd = 100;
uint32_t no_tracks() { return 0; }
uint32_t no_track_start(int) { return 0; }
uint32_t extent_start() { return kExtent; }
uint32_t with_extent(uint32_t n) { return std::max(n, kExtentEnd); }
void no_patch(uint32_t, int, uint8_t*, uint32_t) {}
int no_cdda(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }
int read_extent(uint32_t lba, int raw, uint8_t* buf, uint32_t)
{
    if (lba < kExtent || lba >= kExtentEnd) return 0;
    const Bytes sector = data_sector(int32_t(lba));
    std::memcpy(buf, sector.data() + (raw ? 0 : 24), raw ? RAW : 2048);
    return 1;
}

// A mod's CD audio view of two tracks, the first starting at LBA 10, the second at 20.
uint32_t two_tracks() { return 2; }
uint32_t tracks_at_10_and_20(int track) { return track == 1 ? 10 : 20; }
uint32_t no_extent() { return 0; }
uint32_t image_sectors(uint32_t n) { return n; }
int no_extent_read(uint32_t, int, uint8_t*, uint32_t) { return 0; }

int from_msf(const Bytes& r, size_t at)
{
    auto dec = [](uint8_t v) { return (v >> 4) * 10 + (v & 15); };
    return dec(r[at]) * 4500 + dec(r[at + 1]) * 75 + dec(r[at + 2]);
}

}  // namespace

// GetlocP answers with the disc's own Q record of the position: a sector that a
// mod appends lies on the extra track after the image's, in the default drive
// and under the reference drive's clock tape alike.
TEST_F(CdromCommands, GetlocPAnswersTheDiscsQRecord)
{
    static const DiscModServices mods = {no_tracks, no_track_start, extent_start, with_extent,
                                         no_patch,  no_cdda,        read_extent};
    disc_access_set_mod_services(&mods);
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, std::vector<uint32_t>(4000, 1000), 4000);
    for (const bool clocked : {false, true}) {
        clear_model_env();
        if (clocked) set_clocked_env(tape);
        ASSERT_TRUE(drive_.power_on(disc_));
        for (const int32_t lba : {5, 45}) {
            SCOPED_TRACE(std::string(clocked ? "clock tape, " : "default drive, ") + "sector " + std::to_string(lba));
            const bool appended = uint32_t(lba) >= kExtent;
            const Bytes sector = data_sector(lba);
            ASSERT_EQ(drive_.read_sector(lba), Bytes(sector.begin() + 24, sector.begin() + 2072));
            drive_.command(0x11);
            const auto [type, r] = drive_.answer();
            ASSERT_EQ(type, 3);
            ASSERT_EQ(r.size(), 8u);
            EXPECT_EQ(r[0], appended ? 0x02 : 0x01) << "track";
            EXPECT_EQ(r[1], 0x01) << "index";
            // Relative time counts from the track's start; absolute time is the position + 150.
            const int relative = from_msf(r, 2), absolute = from_msf(r, 5);
            EXPECT_EQ(absolute - relative, int((appended ? kExtent : 0) + 150));
            EXPECT_GE(relative, lba - int(appended ? kExtent : 0));
            EXPECT_LE(relative, lba - int(appended ? kExtent : 0) + 2);
        }
    }
    disc_access_set_mod_services(nullptr);
    clear_model_env();

    // Past the image's end the position still counts from track 1's start.
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.setloc(45);
    drive_.command(0x15);
    drive_.answer();
    drive_.answer();
    drive_.command(0x11);
    EXPECT_EQ(drive_.answer().second, bytes({0x01, 0x01, 0x00, 0x00, 0x45, 0x00, 0x02, 0x45}));
}

TEST_F(CdromCommands, FirstResponsesOfTheCommandSet)
{
    const CommandCase cases[] = {
        {"Test 0x20 version", true, 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
        {"Test 0x05", true, 0x19, {0x05}, 3, {0x00, 0x00}},
        {"Test without sub-function", true, 0x19, {}, 3, {0x02}},
        {"Getstat with a disc", true, 0x01, {}, 3, {0x02}},
        {"Getstat on an empty drive", false, 0x01, {}, 3, {0x10}},
        {"Mute", true, 0x0B, {}, 3, {0x02}},
        {"Demute", true, 0x0C, {}, 3, {0x02}},
        {"GetTN", true, 0x13, {}, 3, {0x02, 0x01, 0x01}},
        {"GetTN on an empty drive", false, 0x13, {}, 3, {0x10, 0x01, 0x01}},
        {"GetTD of the disc end", true, 0x14, {0xAA}, 3, {0x02, 0x00, 0x02}},
        {"GetTD on an empty drive", false, 0x14, {0x00}, 5, {0x11, 0x80}},
        {"Getparam", true, 0x0F, {}, 3, {0x02, 0x00, 0x00, 0x00, 0x00}},
        {"Setloc out of range", true, 0x02, {0x00, 0x02, 0x75}, 5, {0x03, 0x10}},
        {"Setloc with a bad nibble", true, 0x02, {0x0A, 0x02, 0x00}, 5, {0x03, 0x10}},
        {"Setloc with two parameters", true, 0x02, {0x00, 0x02}, 3, {0x02}},
        {"MotorOn with the motor on", true, 0x07, {}, 5, {0x03, 0x20}},
        {"unsupported command", true, 0x1F, {}, 5, {0x03}},
        {"ReadN on an empty drive", false, 0x06, {}, 5, {0x11}},
        {"Play on an empty drive", false, 0x03, {}, 5, {0x11}},
        {"SeekL on an empty drive", false, 0x15, {}, 5, {0x15}},
        {"GetlocL before any read", true, 0x10, {}, 5, {0x03, 0x80}},
        {"Play of a data track", true, 0x03, {0x01}, 5, {0x03, 0x10}},
        {"Play without a track on a data disc", true, 0x03, {}, 3, {0x82}},
        {"ReadTOC", true, 0x1E, {}, 3, {0x02}},
        {"GetID", true, 0x1A, {}, 3, {0x02}},
        {"Init", true, 0x0A, {}, 3, {0x02}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drive_.power_on(c.disc ? disc_ : ""));
        drive_.select(0);
        for (uint8_t p : c.params) cdrom_write(REG2, p);
        cdrom_write(REG1, c.cmd);
        const auto [type, response] = drive_.answer();
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(response, c.response);
        EXPECT_EQ(cdrom_get_setloc_lba(), -1) << "a refused Setloc changes nothing";
        // The parameter FIFO is emptied by every command.
        EXPECT_TRUE(drive_.status() & 0x08);
    }
    // Without a disc the shell-open bit stays in the status after Getstat reports it.
    ASSERT_TRUE(drive_.power_on(""));
    drive_.command(0x01);
    drive_.answer();
    drive_.command(0x0F);
    EXPECT_EQ(drive_.answer().second.at(0), 0x10);
}

TEST_F(CdromCommands, SecondResponses)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    cdrom_set_id_string("WXYZ");  // four letters unlike the power-on string
    drive_.command(0x1A);  // GetID
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02, 0x00, 0x20, 0x00, 'W', 'X', 'Y', 'Z'}}));

    // Stop turns the motor off; MotorOn then answers twice and turns it on again.
    drive_.command(0x08);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x00}}));
    drive_.command(0x07);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 30000) << "the short delay";
    EXPECT_EQ(drive_.snapshot().pending_active, 1);
    EXPECT_EQ(drive_.snapshot().pending_phase, 1);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x00}}));
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02}}));

    // A new command cancels the second response still pending.
    drive_.command(0x0A);  // Init
    EXPECT_EQ(drive_.answer().first, 3);
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer().first, 3);
    drive_.run(1000000);
    EXPECT_EQ(drive_.flag(), 0);

    // Getstat reports the motor on with a disc in the drive, also after a Stop.
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x08);
    drive_.answer();
    drive_.answer();
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    drive_.command(0x07);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{5, {0x03, 0x20}}));

    ASSERT_TRUE(drive_.power_on(""));
    drive_.command(0x1A);
    EXPECT_EQ(drive_.answer().first, 3);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{5, {0x18, 0x80}}));
}

TEST_F(CdromCommands, ReferenceFirmwareModelVersion)
{
    ::setenv("PSX_CD_FIRMWARE_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x19, {0x20});
    EXPECT_EQ(drive_.answer().second, (Bytes{0x97, 0x01, 0x10, 0xC2}));
    ::setenv("PSX_CD_FIRMWARE_MODEL", "default", 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x19, {0x20});
    EXPECT_EQ(drive_.answer().second, (Bytes{0x94, 0x09, 0x19, 0xC0}));
}

TEST_F(CdromCommands, InterruptPresentation)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    const uint64_t written = drive_.now();
    drive_.command(0x01);
    EXPECT_EQ(drive_.flag(), 3) << "the flag reads back at once";
    EXPECT_FALSE(drive_.line_raised());
    EXPECT_EQ(drive_.run_until_line(), written + 5000) << "acknowledge interrupts reach line 2 5000 cycles later";
    drive_.ack();

    // Masked, the flag still reads back but line 2 never rises.
    drive_.select(1);
    cdrom_write(REG2, 0x00);
    drive_.command(0x01);
    EXPECT_EQ(drive_.flag(), 3);
    EXPECT_EQ(drive_.run_until_line(100000), 0u);
    // Unmasking raises the waiting interrupt at the write, and acknowledges nothing.
    drive_.select(1);
    cdrom_write(REG2, 0x1F);
    EXPECT_TRUE(drive_.line_raised());
    drive_.clear_line();
    EXPECT_EQ(drive_.flag(), 3);
    drive_.ack();

    // Acknowledging with 0x40 alone empties the parameter FIFO and leaves the flag.
    drive_.command(0x01);
    drive_.select(0);
    cdrom_write(REG2, 0x11);
    EXPECT_FALSE(drive_.status() & 0x08);
    drive_.select(1);
    cdrom_write(REG3, 0x40);
    EXPECT_TRUE(drive_.status() & 0x08);
    EXPECT_EQ(drive_.flag(), 3);
}

TEST_F(CdromCommands, ParameterAndResponseFifos)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.select(0);
    EXPECT_EQ(drive_.status() & 0x18, 0x18) << "empty, with room";
    for (int i = 0; i < 15; ++i) cdrom_write(REG2, uint8_t(i));
    EXPECT_EQ(drive_.status() & 0x18, 0x10) << "fifteen: not empty, room for one";
    cdrom_write(REG2, 15);
    EXPECT_FALSE(drive_.status() & 0x10) << "a full FIFO has no room";
    cdrom_write(REG2, 0x99);  // dropped
    EXPECT_EQ(drive_.snapshot().param_count, 16);
    cdrom_write(REG1, 0x0F);
    drive_.answer();
    {
        const CdCommandRecord* ring = nullptr;
        const uint64_t n = cdrom_debug_get_command_history(&ring);
        ASSERT_GE(n, 1u);
        EXPECT_EQ(ring[(n - 1) % CD_COMMAND_ENTRIES].param_count, 16);
        EXPECT_EQ(ring[(n - 1) % CD_COMMAND_ENTRIES].params[15], 15);
    }
    EXPECT_TRUE(drive_.status() & 0x08) << "a command takes its parameters, and its own byte is none";

    drive_.command(0x19, {0x20});
    drive_.run_until_line();
    EXPECT_EQ(drive_.response().size(), 4u);
    EXPECT_FALSE(drive_.status() & 0x20);
    EXPECT_EQ(cdrom_read(REG1), 0) << "reads past the response give 0";
    EXPECT_EQ(cdrom_read(0x1F801804), 0) << "past the four registers";

    // A shorter answer after a longer one leaves none of the older bytes readable.
    drive_.ack();
    drive_.command(0x01);
    ASSERT_NE(drive_.run_until_line(), 0u);
    drive_.ack();
    EXPECT_EQ(cdrom_read(REG1), 0x02);
    EXPECT_EQ(cdrom_read(REG1), 0);
}

TEST_F(CdromCommands, CommandWrittenWhileAnInterruptIsPendingWaitsForTheAcknowledge)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x01);
    drive_.run_until_line();
    // Setloc 00:02:10 is held; the parameters written after it are not its own.
    drive_.command(0x02, {0x00, 0x02, 0x10});
    EXPECT_EQ(drive_.status() & 0x88, 0x88) << "queued, its parameters taken out of the FIFO";
    EXPECT_EQ(cdrom_get_setloc_lba(), -1);
    drive_.select(0);
    cdrom_write(REG2, 0x01);
    cdrom_write(REG2, 0x02);
    cdrom_write(REG2, 0x03);
    drive_.response();
    drive_.ack();
    EXPECT_FALSE(drive_.status() & 0x80);
    EXPECT_EQ(cdrom_get_setloc_lba(), 10);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));

    // The command history keeps both the queued and the executed record.
    const CdCommandRecord* ring = nullptr;
    const uint64_t n = cdrom_debug_get_command_history(&ring);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(ring[(n - 2) % CD_COMMAND_ENTRIES].kind, 'Q');
    EXPECT_EQ(ring[(n - 1) % CD_COMMAND_ENTRIES].kind, 'C');
    EXPECT_EQ(ring[(n - 1) % CD_COMMAND_ENTRIES].params[2], 0x10);
}

TEST_F(CdromCommands, SeekDelaysAndTheHeaderAfterASeek)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x02, {0x00, 0x02, 0x30});  // far from 00:02:00
    drive_.answer();
    drive_.command(0x15);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 1806336);
    EXPECT_EQ(drive_.answer().first, 3);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02}}));
    // Right after the seek there is no header to report.
    drive_.command(0x10);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{5, {0x03, 0x80}}));

    // Within 16 sectors of the previous position the seek is short.
    drive_.command(0x02, {0x00, 0x02, 0x35});
    drive_.answer();
    drive_.command(0x15);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 2048);
    drive_.answer();
    drive_.answer();

    // 16 sectors from the previous target is still near, 17 is far; 9 is a BCD digit like any other.
    for (const auto& [sector, due] : {std::pair<uint8_t, int64_t>{0x51, 2048}, {0x68, 1806336}, {0x69, 2048}}) {
        SCOPED_TRACE(int(sector));
        drive_.command(0x02, {0x00, 0x02, sector});
        EXPECT_EQ(drive_.answer().first, 3);
        drive_.command(0x15);
        EXPECT_EQ(drive_.snapshot().pending_due_in, due);
        drive_.answer();
        drive_.answer();
    }
}

TEST_F(CdromCommands, SetlocParameterRules)
{
    struct Case {
        uint8_t m, s, f;
        int32_t lba;  // -1: refused
    };
    const Case cases[] = {
        {0x99, 0x59, 0x74, 99 * 4500 + 59 * 75 + 74 - 150},
        {0xA0, 0x02, 0x00, -1},  // minute beyond 99 with a decimal low digit
        {0x00, 0x60, 0x00, -1},  // second beyond 59
        {0x00, 0x02, 0x80, -1},  // sector beyond 74
        {0x00, 0x0A, 0x00, -1},  // a hex digit in the second alone
        {0x00, 0x02, 0x0A, -1},  // a hex digit in the sector alone
        {0x0A, 0x02, 0x00, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.m) << ":" << int(c.s) << ":" << int(c.f));
        ASSERT_TRUE(drive_.power_on(disc_));
        drive_.command(0x02, {c.m, c.s, c.f});
        EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{uint8_t(c.lba < 0 ? 5 : 3),
                                                              c.lba < 0 ? Bytes{0x03, 0x10} : Bytes{0x02}}));
        EXPECT_EQ(cdrom_get_setloc_lba(), c.lba);
    }
}

// The delay of each second response, counted from the command.
TEST_F(CdromCommands, SecondResponseDelays)
{
    const std::string disc = make_data_disc(tree_, 1100, "long");
    struct Case {
        const char* name;
        uint8_t mode;
        int32_t read_at;  // -1: no read running
        uint8_t cmd;
        int64_t due;
    };
    const Case cases[] = {
        {"GetID", 0x00, -1, 0x1A, 33868},
        {"Init", 0x00, -1, 0x0A, 131072},
        {"ReadTOC", 0x00, -1, 0x1E, 30000000},
        {"Stop", 0x00, -1, 0x08, 30000},
        {"Pause with nothing running", 0x00, -1, 0x09, 5000},
        // Pause during a read: (L x 42596 / 4500 + 1124584) cycles, doubled at single speed.
        {"Pause reading at LBA 0", 0x00, 0, 0x09, 2 * 1124584},
        {"Pause reading at LBA 1000", 0x00, 1000, 0x09, 2 * (1000 * 42596 / 4500 + 1124584)},
        {"Pause reading at LBA 1000, double speed", 0x80, 1000, 0x09, 1000 * 42596 / 4500 + 1124584},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drive_.power_on(disc));
        drive_.command(0x0E, {c.mode});
        drive_.answer();
        if (c.read_at >= 0) {
            drive_.setloc(c.read_at);
            drive_.command(0x06);
            drive_.answer();
        }
        drive_.command(c.cmd);
        EXPECT_EQ(drive_.snapshot().pending_due_in, c.due);
        EXPECT_EQ(drive_.answer().first, 3);
        drive_.run(uint64_t(c.due));
        drive_.run_until_line(100000);
        EXPECT_EQ(drive_.flag(), 2);
        drive_.response();
        drive_.ack();
    }
    // Init's second response carries the motor-on status.
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.command(0x0A);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02}}));
    EXPECT_EQ(drive_.snapshot().last_sector_have_raw, 0xFF);
}

// Whether a seek is far is measured from the last sector read, not from the previous target.
TEST_F(CdromCommands, FarSeekMeasuresFromTheLastSectorRead)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    ASSERT_FALSE(drive_.read_sector(0).empty());
    drive_.setloc(35);
    drive_.setloc(10);
    drive_.command(0x15);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 2048);
}

// The read position GetlocP reports and the header state GetlocL depends on,
// through reads, seeks, pauses, ReadTOC, Play and Init.
TEST_F(CdromCommands, PositionAndHeaderStateAcrossCommands)
{
    const std::string disc = make_data_disc(tree_, 120, "pos");
    auto getloc_p = [&] {
        drive_.command(0x11);
        const auto [type, r] = drive_.answer();
        EXPECT_EQ(type, 3);
        return r;
    };
    auto position = [&] {
        const Bytes r = getloc_p();
        EXPECT_EQ(r.size(), 8u);
        if (r.size() != 8) return -1000;
        EXPECT_EQ(from_msf(r, 5) - from_msf(r, 2), 150) << "one track from LBA 0";
        return from_msf(r, 5) - 150;
    };
    auto seek_to = [&](int32_t lba) {
        drive_.setloc(lba);
        drive_.command(0x15);
        drive_.answer();
        drive_.answer();
    };
    auto command = [&](uint8_t cmd) {
        drive_.command(cmd);
        return drive_.answer();
    };

    // No sector read yet, no seek pending: the position before the disc's start.
    ASSERT_TRUE(drive_.power_on(disc));
    seek_to(30);
    command(0x1E);
    EXPECT_EQ(getloc_p(), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x74}));
    // A read that has not delivered its first sector reports its target.
    drive_.setloc(20);
    command(0x06);
    EXPECT_EQ(position(), 20);

    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    EXPECT_EQ(position(), 10);
    EXPECT_EQ(command(0x10), (std::pair<uint8_t, Bytes>{3, {0x00, 0x02, 0x10, 0x02, 0x01, 0x00, 0x08, 0x00}}))
        << "the header and subheader of the last sector";
    seek_to(100);
    EXPECT_EQ(drive_.snapshot().last_sector_have_raw, 0xFE);
    EXPECT_EQ(getloc_p(), (Bytes{0x01, 0x01, 0x00, 0x01, 0x25, 0x00, 0x03, 0x25})) << "after a seek: the head's position";
    // A seek from there forgets the header at once; while it seeks GetlocL has none.
    drive_.setloc(30);
    drive_.command(0x15);
    EXPECT_EQ(drive_.snapshot().last_sector_have_raw, 0xFF);
    drive_.answer();
    EXPECT_EQ(command(0x10), (std::pair<uint8_t, Bytes>{5, {0x43, 0x80}}));
    seek_to(30);
    // Paused after the seek, the head still reports where it went.
    command(0x09);
    drive_.answer();
    EXPECT_EQ(position(), 30);
    command(0x1E);
    EXPECT_EQ(drive_.snapshot().last_sector_have_raw, 0xFF) << "ReadTOC";
    EXPECT_EQ(position(), 10) << "paused, with no seek to report: the last sector read";
    command(0x08);
    drive_.answer();
    EXPECT_EQ(position(), 30) << "Stop leaves the drive unpaused";
    seek_to(30);
    command(0x1E);
    EXPECT_EQ(position(), 30) << "the seek left the drive unpaused";
    seek_to(30);
    drive_.command(0x03);
    EXPECT_EQ(drive_.snapshot().last_sector_have_raw, 0xFF) << "Play";
    drive_.answer();
    seek_to(30);
    command(0x0A);
    drive_.answer();
    EXPECT_EQ(position(), 10) << "Init leaves the drive paused on the last sector read";

    // While a seek runs after a read, the header is still there but GetlocL refuses it.
    ASSERT_FALSE(drive_.read_sector(10).empty());
    drive_.setloc(30);
    drive_.command(0x15);
    drive_.answer();
    EXPECT_EQ(command(0x10), (std::pair<uint8_t, Bytes>{5, {0x43, 0x80}}));
    // A position past the disc's end has no Q record of the disc: it is computed on track 1.
    seek_to(130);
    EXPECT_EQ(getloc_p(), (Bytes{0x01, 0x01, 0x00, 0x01, 0x55, 0x00, 0x03, 0x55}));

    // The last sector read was LBA 0: that is a position too.
    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_FALSE(drive_.read_sector(0).empty());
    seek_to(30);
    command(0x1E);
    EXPECT_EQ(position(), 30);

    // A Mode 1 sector's header reports mode 1.
    {
        std::ofstream f(tree_.path("mode1.bin"), std::ios::binary);
        for (int lba = 0; lba < 20; ++lba) {
            Bytes sector = data_sector(lba);
            sector[15] = 1;
            append(f, sector);
        }
    }
    ASSERT_TRUE(drive_.power_on(
        tree_.write("mode1.cue", "FILE \"mode1.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n").string()));
    ASSERT_FALSE(drive_.read_sector(12).empty());
    EXPECT_EQ(command(0x10).second.at(3), 0x01);

    // Each subheader byte of a Mode 2 sector is its own: file, channel, submode, coding.
    {
        std::ofstream f(tree_.path("sub.bin"), std::ios::binary);
        for (int lba = 0; lba < 20; ++lba) {
            Bytes sector = data_sector(lba);
            for (int k = 0; k < 2; ++k) {
                sector[size_t(16 + 4 * k)] = 0x03, sector[size_t(17 + 4 * k)] = 0x05;
                sector[size_t(19 + 4 * k)] = 0x07;
            }
            append(f, sector);
        }
    }
    ASSERT_TRUE(drive_.power_on(
        tree_.write("sub.cue", "FILE \"sub.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string()));
    ASSERT_FALSE(drive_.read_sector(12).empty());
    EXPECT_EQ(command(0x10), (std::pair<uint8_t, Bytes>{3, {0x00, 0x02, 0x12, 0x02, 0x03, 0x05, 0x08, 0x07}}));

    // A cooked image has no header: GetlocL reports mode 2 and zeros.
    {
        std::ofstream f(tree_.path("cooked.iso"), std::ios::binary);
        for (int lba = 0; lba < 20; ++lba) {
            const Bytes sector = data_sector(lba);
            f.write(reinterpret_cast<const char*>(sector.data() + 24), 2048);
        }
    }
    ASSERT_TRUE(drive_.power_on(tree_.path("cooked.iso").string()));
    ASSERT_FALSE(drive_.read_sector(12).empty());
    EXPECT_EQ(command(0x10), (std::pair<uint8_t, Bytes>{3, {0x00, 0x02, 0x12, 0x02, 0x00, 0x00, 0x00, 0x00}}));
}

// Track times, positions and stale parameters on a disc with a data and an audio track.
TEST_F(CdromCommands, TrackTimesAndPositionsOnAMixedDisc)
{
    const std::string disc = make_mixed_disc(tree_, 100, 80);
    ASSERT_TRUE(drive_.power_on(disc));
    auto answer = [&](uint8_t cmd, std::initializer_list<uint8_t> params = {}) {
        drive_.command(cmd, params);
        return drive_.answer();
    };
    EXPECT_EQ(answer(0x13).second, (Bytes{0x02, 0x01, 0x02}));
    // Track starts and the disc's end (LBA 180) as absolute minute and second.
    EXPECT_EQ(answer(0x14, {0x01}).second, (Bytes{0x02, 0x00, 0x02}));
    EXPECT_EQ(answer(0x14, {0x02}).second, (Bytes{0x02, 0x00, 0x03}));
    EXPECT_EQ(answer(0x14, {0x00}).second, (Bytes{0x02, 0x00, 0x04}));
    EXPECT_EQ(answer(0x14, {0xAA}).second, (Bytes{0x02, 0x00, 0x04}));
    // Parameters left by an earlier command are not taken for GetTD's or Test's own.
    answer(0x0D, {0x02, 0x00});
    EXPECT_EQ(answer(0x14).second, (Bytes{0x02, 0x00, 0x04}));
    answer(0x0D, {0x20, 0x00});
    EXPECT_EQ(answer(0x19).second, (Bytes{0x02}));

    // A position in the audio track is reported on that track, relative to its start.
    drive_.setloc(120);
    drive_.command(0x15);
    drive_.answer();
    drive_.answer();
    EXPECT_EQ(answer(0x11).second, (Bytes{0x02, 0x01, 0x00, 0x00, 0x20, 0x00, 0x03, 0x45}));

    // During CD-DA: GetlocP follows playback on track 2, GetlocL has no header to give.
    EXPECT_EQ(answer(0x03, {0x02}).second, (Bytes{0x82}));
    drive_.run(5 * 451584);
    const auto [type, r] = answer(0x11);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], 0x02);
    EXPECT_EQ(from_msf(r, 5) - from_msf(r, 2), 100 + 150);
    EXPECT_GE(from_msf(r, 2), 4);
    EXPECT_EQ(answer(0x10), (std::pair<uint8_t, Bytes>{5, {0x83, 0x80}}));
    // A seek ends the playback.
    drive_.setloc(10);
    drive_.command(0x15);
    const uint64_t pushed = cd_audio_recording()->frames_pushed;
    drive_.answer();
    drive_.answer();
    drive_.run(3 * 451584);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, pushed);
}

// Commands that end a read, reset the XA decoder or empty the CD audio ring, met during an XA stream.
TEST_F(CdromCommands, WhatEachCommandStopsDuringAnXaStream)
{
    ASSERT_NO_FATAL_FAILURE(copy_xa_reference(tree_));
    const std::string cue =
        tree_.write("xa.cue", "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    struct Case {
        const char* name;
        uint8_t cmd;
        std::vector<uint8_t> params;
        bool reading, xa;
        uint64_t resets;
        uint8_t stat;
    };
    const Case cases[] = {
        {"Stop", 0x08, {}, false, false, 1, 0x02},
        {"Pause", 0x09, {}, false, false, 1, 0x02},
        {"Init", 0x0A, {}, false, false, 1, 0x02},
        {"SeekL", 0x15, {}, false, false, 1, 0x22},  // answered before the seeking bit is set
        {"Play without a track, on data", 0x03, {}, false, true, 0, 0x82},
        {"Setmode without XA-ADPCM", 0x0E, {0x80}, true, false, 1, 0x22},
        {"Setmode with XA-ADPCM", 0x0E, {0xC0}, true, true, 0, 0x22},
        {"Setmode without its parameter", 0x0E, {}, true, true, 0, 0x22},
        {"Setfilter", 0x0D, {0x01, 0x01}, true, false, 0, 0x22},
        {"Setfilter with one parameter", 0x0D, {0x01}, true, true, 0, 0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drive_.power_on(cue));
        drive_.command(0x0E, {0xC0});
        drive_.answer();
        drive_.setloc(0);
        drive_.command(0x1B);
        drive_.answer();
        for (int i = 0; i < 4000 && !cdrom_xa_stream_active(); ++i) {
            drive_.run(1000);
            if (drive_.flag()) drive_.response(), drive_.ack();
        }
        ASSERT_TRUE(cdrom_xa_stream_active());
        const uint64_t resets = cd_audio_recording()->resets;
        drive_.select(0);
        for (uint8_t p : c.params) cdrom_write(REG2, p);
        cdrom_write(REG1, c.cmd);
        EXPECT_EQ(drive_.snapshot().reading, c.reading ? 1 : 0);
        EXPECT_EQ(cdrom_xa_stream_active(), c.xa ? 1 : 0);
        EXPECT_EQ(cd_audio_recording()->resets - resets, c.resets);
        EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {c.stat}}));
    }
}

TEST_F(CdromCommands, SetfilterAndSetmodeShowInGetparam)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x0D, {0x01, 0x05});
    drive_.answer();
    drive_.command(0x0E, {0x88});
    drive_.answer();
    drive_.command(0x0F);
    EXPECT_EQ(drive_.answer().second, (Bytes{0x02, 0x88, 0x00, 0x01, 0x05}));
    // Too few parameters change nothing.
    drive_.command(0x0D, {0x07});
    drive_.answer();
    drive_.command(0x0E);
    drive_.answer();
    drive_.command(0x0C, {0x07, 0x07});  // Demute takes no parameters
    drive_.answer();
    drive_.command(0x0F);
    EXPECT_EQ(drive_.answer().second, (Bytes{0x02, 0x88, 0x00, 0x01, 0x05}));
}

TEST_F(CdromCommands, DataReadsOfAnAllAudioDiscAreRefused)
{
    {
        std::ofstream f(tree_.path("cdda.bin"), std::ios::binary);
        append(f, Bytes(20 * RAW, 0));
    }
    const std::string cue =
        tree_.write("cdda.cue", "FILE \"cdda.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n").string();
    for (const uint8_t read : {uint8_t(0x06), uint8_t(0x1B)}) {
        ASSERT_TRUE(drive_.power_on(cue));
        drive_.command(read);
        EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{5, {0x03, 0x40}}));
        EXPECT_EQ(drive_.snapshot().reading, 0);
    }
}

// ReadN while reading goes on undisturbed only when no Setloc names another position.
TEST_F(CdromCommands, ReadNContinuesOnlyAtTheReadPosition)
{
    const std::string disc = make_data_disc(tree_, 4700, "cont");
    auto next_sector = [&] {
        drive_.run_until_line();
        EXPECT_EQ(drive_.flag(), 1);
        drive_.response();
        const Bytes data = drive_.take_sector_by_dma();
        drive_.ack();
        return data.size() >= 4 ? int32_t(data[0] | data[1] << 8) : -1;
    };
    auto pause = [&] {
        drive_.command(0x09);
        drive_.answer();
        drive_.answer();
    };
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.setloc(10);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 10);
    // A target a second further on, at the same minute and sector number: the read moves there.
    drive_.setloc(11 + 75);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 86);
    // A target at the read position itself is taken as read: a later ReadN does not go back to it.
    drive_.setloc(87);
    drive_.command(0x06);
    drive_.answer();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 87);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 88);
    // A target a minute further on, at the same second and sector number.
    drive_.setloc(89 + 4500);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 89 + 4500);

    // Pause goes back to the last sector delivered, LBA 0 included; with none delivered yet it keeps the target.
    drive_.setloc(0);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 0);
    pause();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 0);
    pause();
    drive_.setloc(30);
    drive_.command(0x06);
    drive_.answer();
    pause();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 30);
    // A Pause with no read running leaves the read position where a seek put it.
    pause();
    drive_.setloc(60);
    drive_.command(0x15);
    drive_.answer();
    drive_.answer();
    pause();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(next_sector(), 60);
}

// While a reference drive spins up after the lid closed, some commands are refused as not possible now.
TEST_F(CdromCommands, RefusalsDuringTheSpinUp)
{
    struct Case {
        const char* model;
        uint8_t cmd;
        std::pair<uint8_t, Bytes> answer;
    };
    const Case cases[] = {
        {"calderine-2.4.2", 0x06, {5, {0x11, 0x80}}},
        {"calderine-2.4.2", 0x12, {5, {0x11}}},
        {"calderine-2.4.2", 0x01, {3, {0x10}}},
        {"calderine-2.7", 0x08, {5, {0x11, 0x80}}},
        {"calderine-2.7", 0x0F, {3, {0x10, 0x00, 0x00, 0x00, 0x00}}},
        {"calderine-2.6.2", 0x08, {5, {0x11, 0x80}}},
        {"calderine-2.6.2", 0x0F, {3, {0x10, 0x00, 0x00, 0x00, 0x00}}},
    };
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 3), 4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " command " << std::hex << int(c.cmd));
        clear_model_env();
        set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", c.model}});
        ASSERT_TRUE(drive_.power_on(disc_));
        ASSERT_EQ(cdrom_route_tray_open(), 1);
        drive_.run_until_line();
        drive_.response();
        drive_.ack();
        ASSERT_EQ(cdrom_route_tray_close(), 1);
        drive_.command(c.cmd, {0x01});
        EXPECT_EQ(drive_.answer(), c.answer);
        EXPECT_TRUE(drive_.status() & 0x08) << "the parameter FIFO is emptied";
    }
    clear_model_env();
}

// Where Play starts, what it ends, and what it leaves behind.
TEST_F(CdromCommands, PlayStartsAtTheTrackOrTheTargetAndEndsWhatRan)
{
    const std::string disc = make_mixed_disc(tree_, 100, 4700);
    auto answer = [&](uint8_t cmd, std::initializer_list<uint8_t> params = {}) {
        drive_.command(cmd, params);
        return drive_.answer();
    };
    auto pushes = [] { return cd_audio_recording()->frames_pushed; };

    // Without a track number, playback starts at the Setloc target, on the track holding it.
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.setloc(100 + 4500);
    EXPECT_EQ(answer(0x03).second, (Bytes{0x82}));
    EXPECT_EQ(answer(0x11).second, (Bytes{0x02, 0x01, 0x01, 0x00, 0x00, 0x01, 0x03, 0x25})) << "before its first sector";
    drive_.setloc(100 + 4520);
    EXPECT_EQ(answer(0x03).second, (Bytes{0x82}));
    drive_.run(2 * 451584);
    EXPECT_GT(pushes(), 0u);
    const auto [type, r] = answer(0x11);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], 0x02);
    EXPECT_EQ(from_msf(r, 5) - from_msf(r, 2), 100 + 150) << "relative to track 2's start";
    EXPECT_GE(from_msf(r, 2), 4520);
    EXPECT_LE(from_msf(r, 2), 4524);
    // The target was consumed: a read then starts without a seek.
    answer(0x09);
    drive_.answer();
    answer(0x06);
    EXPECT_EQ(drive_.snapshot().read_delay, 2 * 451584 - 5000);

    // A target in the data track: nothing plays, though the answer shows playing.
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.setloc(50);
    answer(0x0D, {0x02, 0x00});  // leaves 0x02 in the parameter FIFO
    EXPECT_EQ(answer(0x03).second, (Bytes{0x82}));
    drive_.run(3 * 451584);
    EXPECT_EQ(pushes(), 0u);

    // Play of track 2 during a read with a sector pended: the read ends and the sector never comes.
    ASSERT_TRUE(drive_.power_on(disc));
    drive_.setloc(10);
    answer(0x06);
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.run(451584);
    ASSERT_EQ(drive_.snapshot().dataready_pended, 1);
    const uint64_t resets = cd_audio_recording()->resets;
    drive_.command(0x03, {0x02});  // queued behind the data-ready
    drive_.response();
    drive_.ack();
    EXPECT_EQ(drive_.snapshot().reading, 0);
    EXPECT_EQ(cd_audio_recording()->resets, resets + 1) << "the CD audio ring is emptied";
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x82}}));
    EXPECT_EQ(drive_.run_until_line(4 * 451584), 0u) << "no data-ready after the play";

    // After a read, GetlocL still has no header to give while CD-DA plays; Init ends the playback.
    ASSERT_TRUE(drive_.power_on(disc));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    answer(0x03, {0x02});
    EXPECT_EQ(answer(0x10), (std::pair<uint8_t, Bytes>{5, {0x83, 0x80}}));
    answer(0x0A);
    drive_.answer();
    const uint64_t before = pushes();
    drive_.run(3 * 451584);
    EXPECT_EQ(pushes(), before);

    // Muted, CD-DA plays silence; demuted, it is heard again.
    ASSERT_TRUE(drive_.power_on(disc));
    answer(0x0B);
    answer(0x03, {0x02});
    drive_.run(3 * 451584);
    ASSERT_GT(pushes(), 0u);
    uint32_t n = 0;
    const int16_t* f = cd_audio_recorded_frames(&n);
    EXPECT_TRUE(std::all_of(f, f + 2 * n, [](int16_t v) { return v == 0; }));
    answer(0x0C);
    cd_audio_recording_clear();
    drive_.run(3 * 451584);
    f = cd_audio_recorded_frames(&n);
    EXPECT_TRUE(n > 0 && std::any_of(f, f + 2 * n, [](int16_t v) { return v != 0; }));
}

// A data end that the guest has not yet been told of is dropped by the next Play.
TEST_F(CdromCommands, PlayDropsAPendingDataEnd)
{
    const std::string disc = make_mixed_disc(tree_, 100, 3);
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "Play of track 2 again" : "Play without a track, target on data");
        ASSERT_TRUE(drive_.power_on(disc));
        drive_.setloc(50);
        drive_.command(0x03, {0x02});
        drive_.run(6 * 451584);  // the track ends while its first answer is still up
        drive_.select(0);
        if (restart) cdrom_write(REG2, 0x02);
        cdrom_write(REG1, 0x03);
        drive_.response();
        drive_.ack();
        EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x82}}));
        // The restarted track needs three sector times to end again.
        EXPECT_EQ(drive_.run_until_line(2 * 451584), 0u) << "no data end";
    }
}

// What the second responses of Init and the seeks leave behind.
TEST_F(CdromCommands, CompletionsOfInitAndSeeks)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    ASSERT_FALSE(drive_.read_sector(10).empty());
    drive_.command(0x0A);
    EXPECT_EQ(drive_.snapshot().last_sector_have_raw, 1) << "the header stays until Init completes";
    drive_.answer();
    drive_.answer();
    EXPECT_EQ(drive_.snapshot().last_sector_have_raw, 0xFF);

    // A completed far seek leaves nothing far and nothing pending: the next seek is near, a read needs no seek.
    drive_.setloc(35);
    drive_.command(0x15);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 1806336);
    drive_.answer();
    drive_.answer();
    drive_.command(0x15);
    EXPECT_EQ(drive_.snapshot().pending_due_in, 2048);
    drive_.answer();
    drive_.answer();
    drive_.command(0x06);
    EXPECT_EQ(drive_.snapshot().read_delay, 2 * 451584);
}

// Play without a track number on a disc that starts with audio, and Play of track 1.
TEST_F(CdromCommands, PlayOnAnAudioDisc)
{
    {
        std::ofstream f(tree_.path("two.bin"), std::ios::binary);
        append(f, Bytes(60 * RAW, 0x11));
    }
    const std::string cue = tree_.write("two.cue", "FILE \"two.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                                   "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n").string();
    auto answer = [&](uint8_t cmd, std::initializer_list<uint8_t> params = {}) {
        drive_.command(cmd, params);
        return drive_.answer();
    };
    struct Case {
        const char* name;
        int32_t setloc;  // -1: none
        std::vector<uint8_t> params;
        Bytes getloc_p;  // right after the answer, before the first sector plays
    };
    const Case cases[] = {
        {"no target: the disc's start", -1, {}, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {"target at track 2's first sector", 30, {}, {0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x30}},
        {"target inside track 1", 12, {}, {0x01, 0x01, 0x00, 0x00, 0x12, 0x00, 0x02, 0x12}},
        {"track 1 with a target in track 2", 40, {0x01}, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drive_.power_on(cue));
        if (c.setloc >= 0) drive_.setloc(c.setloc);
        drive_.select(0);
        for (uint8_t p : c.params) cdrom_write(REG2, p);
        cdrom_write(REG1, 0x03);
        EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x82}}));
        EXPECT_EQ(answer(0x11).second, c.getloc_p);
    }

    // A disc of one audio track plays it from its start.
    ASSERT_TRUE(drive_.power_on(
        tree_.write("one.cue", "FILE \"two.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n").string()));
    cd_audio_recording_clear();
    EXPECT_EQ(answer(0x03), (std::pair<uint8_t, Bytes>{3, {0x82}}));
    drive_.run(2 * 451584);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, 2u * 588u);
}

// An answer whose presentation time passed with no clock step since is shown at
// the next register write (a write to register 3 as much as to the index), not
// at a read.
TEST_F(CdromCommands, ADueAnswerIsShownAtTheNextRegisterWrite)
{
    for (const uint32_t reg : {REG0, REG3}) {
        SCOPED_TRACE(reg);
        ASSERT_TRUE(drive_.power_on(disc_));
        drive_.command(0x01);
        ASSERT_FALSE(drive_.line_raised());
        psx_cycle_count += 6000;  // past the 5,000-cycle presentation delay, no clock step
        drive_.status();
        EXPECT_FALSE(drive_.line_raised()) << "a read shows nothing";
        cdrom_write(reg, 0);
        EXPECT_TRUE(drive_.line_raised());
        EXPECT_EQ(drive_.flag(), 3);
        drive_.response();
        drive_.ack();
        drive_.clear_line();
    }
}

// No command schedules a read kind as the second response, but a restored machine
// can hold one: while a read runs it delivers the sector at the read position.
TEST_F(CdromCommands, ARestoredReadKindSecondResponseDeliversTheNextSector)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    const auto position = [&] {
        const CdromDebugSnapshot snap = drive_.snapshot();
        return (snap.read_min * 60 + snap.read_sec) * 75 + snap.read_sect - 150;
    };
    const auto hold_read_kind = [&](uint8_t kind) {
        cdrom::s.read_delay = 100000000;  // the stream itself stays quiet
        cdrom::s.pending.kind = kind, cdrom::s.pending.active = 1, cdrom::s.pending.phase = 1;
        cdrom::s.pending.due = drive_.now();
    };
    drive_.take_first_sector(10);
    ASSERT_EQ(position(), 11);
    for (const uint8_t kind : {uint8_t(0x06), uint8_t(0x1B)}) {
        SCOPED_TRACE(int(kind));
        const int32_t lba = position();
        // With the request bit the last DMA left set, the sector is loaded into the drained FIFO as it
        // comes; with the bit cleared, it waits for the request.
        const bool asked = kind == 0x06;
        if (!asked) {
            drive_.select(0);
            cdrom_write(REG3, 0x00);
        }
        hold_read_kind(kind);
        ASSERT_NE(drive_.run_until_line(1000000), 0u);
        EXPECT_EQ(drive_.flag(), 1);
        EXPECT_EQ(drive_.response(), bytes({drive_.snapshot().stat_reg}));
        EXPECT_EQ((drive_.status() & 0x40) != 0, asked) << "data in the FIFO";
        if (asked) {
            EXPECT_EQ(int32_t(cdrom_dma_read() & 0xFFFF), lba);
        }
        const Bytes data = drive_.take_sector_by_dma();
        ASSERT_EQ(data.size(), 2048u);
        EXPECT_EQ(int32_t(data[0] | data[1] << 8), lba);
        drive_.ack();
        EXPECT_EQ(position(), lba + 1);
        EXPECT_EQ(drive_.snapshot().pending_active, 0);
    }
    // With no read running it only empties the response FIFO (here Pause's unread second answer).
    drive_.command(0x09);
    drive_.answer();
    drive_.run_until_line();
    drive_.ack();
    ASSERT_TRUE(drive_.status() & 0x20);
    const int32_t paused_at = position();
    hold_read_kind(0x06);
    EXPECT_EQ(drive_.run_until_line(1000000), 0u);
    EXPECT_EQ(position(), paused_at);
    EXPECT_FALSE(drive_.status() & 0x20);

    // An XA audio sector goes to the decoder, not to the guest: the position still moves on.
    {
        std::ofstream f(tree_.path("xa.bin"), std::ios::binary);
        for (int lba = 0; lba < 40; ++lba) append(f, data_sector(lba, 0x64));
    }
    ASSERT_TRUE(drive_.power_on(
        tree_.write("xa.cue", "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string()));
    drive_.command(0x0E, {0x40});
    drive_.answer();
    drive_.setloc(10);
    const uint64_t records = cdrom_timing_total();
    drive_.command(0x06);
    drive_.answer();
    drive_.run(uint64_t(drive_.snapshot().read_delay) + 3 * 451584);
    ASSERT_GT(cdrom_timing_total(), records + 2);
    for (uint64_t seq = records; seq < cdrom_timing_total(); ++seq) {
        CdTimingRecord r{};
        ASSERT_EQ(cdrom_timing_record(seq, &r), 1);
        EXPECT_FALSE(r.flags & CD_TIMING_DATA) << "no data sector in its timing record";
    }
    const int32_t audio_at = position();
    hold_read_kind(0x06);
    EXPECT_EQ(drive_.run_until_line(1000000), 0u);
    EXPECT_EQ(position(), audio_at + 1);
}

// A second response that fell due while the first answer was up is shown at the acknowledge.
TEST_F(CdromCommands, ASecondResponseAlreadyDueIsShownAtTheAcknowledge)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x0A);
    drive_.run(200000);
    ASSERT_EQ(drive_.flag(), 3);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(drive_.flag(), 2);
    EXPECT_EQ(drive_.response(), bytes({0x02}));
}

// Play without a track at a target before the first track's start plays nothing,
// yet answers with the playing status, as a failed start without a track does.
TEST_F(CdromCommands, PlayWithoutATrackBeforeTheFirstTrackStartsNothing)
{
    static const DiscModServices mods = {two_tracks, tracks_at_10_and_20, no_extent, image_sectors,
                                         no_patch,   no_cdda,             no_extent_read};
    disc_access_set_mod_services(&mods);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.setloc(5);
    drive_.command(0x03);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x82}}));
    EXPECT_EQ(cdrom::s.cdda_playing, 0);
    disc_access_set_mod_services(nullptr);
}
