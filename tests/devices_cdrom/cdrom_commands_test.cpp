// Commands and their answers, the register file's FIFOs, interrupt
// presentation and the one-slot command queue.
#include "cd_drive.h"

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
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x00}}));
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02}}));

    // A new command cancels the second response still pending.
    drive_.command(0x0A);  // Init
    EXPECT_EQ(drive_.answer().first, 3);
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer().first, 3);
    drive_.run(1000000);
    EXPECT_EQ(drive_.flag(), 0);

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
    drive_.ack();
    drive_.select(1);
    cdrom_write(REG2, 0x1F);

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
    for (int i = 0; i < 16; ++i) cdrom_write(REG2, uint8_t(i));
    EXPECT_FALSE(drive_.status() & 0x10) << "a full FIFO has no room";
    cdrom_write(REG2, 0x99);  // dropped
    cdrom_write(REG1, 0x0F);
    drive_.answer();

    drive_.command(0x19, {0x20});
    drive_.run_until_line();
    EXPECT_EQ(drive_.response().size(), 4u);
    EXPECT_FALSE(drive_.status() & 0x20);
    EXPECT_EQ(cdrom_read(REG1), 0) << "reads past the response give 0";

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
    EXPECT_TRUE(drive_.status() & 0x80);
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
