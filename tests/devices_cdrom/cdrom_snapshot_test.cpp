// The controller's state-image section: a read in flight saved and restored
// later goes on with the same answers at the same distances; the older,
// shorter layouts load; a section whose indices or counts the controller
// cannot use is refused whole; the reference models' part and its tape.
#include "cd_drive.h"
#include "runtime/state/state_fields.h"

using namespace cd_test;

namespace {

constexpr uint32_t L0 = 4935, L5 = 23770;
constexpr uint32_t LAYOUTS[] = {L0, 23739, 23744, 23749, 23761, L5};
constexpr uint32_t VOLUMES_AT = 23753;
constexpr uint64_t LID_CYCLE = 67737600;

Bytes save()
{
    Bytes b(cdrom_snapshot_bytes());
    StateWriter w;
    state_writer_init(&w, b.data(), b.size());
    cdrom_snapshot_write(&w);
    EXPECT_EQ(w.count, b.size());
    return b;
}

uint32_t le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

struct Event {
    uint64_t at;
    uint8_t type;
    Bytes response;
    int32_t lba;
    bool operator==(const Event&) const = default;
};

class CdromSnapshot : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_model_env();
        disc_ = make_data_disc(tree_, 60);
    }
    void TearDown() override { clear_model_env(); }

    // The next n interrupts: when (from base), type, response, and the sector's LBA for data.
    std::vector<Event> events(int n, uint64_t base)
    {
        std::vector<Event> out;
        for (int i = 0; i < n; ++i) {
            Event e{drive_.run_until_line() - base, drive_.flag(), drive_.response(), -1};
            if (e.type == 1) {
                const Bytes d = drive_.take_sector_by_dma();
                e.lba = int32_t(le32(d, 0));
            }
            drive_.ack();
            out.push_back(e);
        }
        return out;
    }

    TempTree tree_;
    std::string disc_;
    Drive drive_;
};

}  // namespace

TEST_F(CdromSnapshot, AReadInFlightGoesOnAfterARestoreAtTheSameDistances)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    const PsxStateSection* section = psx_state_section(CDROM_STATE_SECTION);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->bytes(), L5);

    // A double-speed read with volumes set, saved while a sector's interrupt is still up.
    drive_.select(2);
    cdrom_write(REG2, 0x40);  // left to left
    cdrom_write(REG3, 0x20);  // left to right
    drive_.select(3);
    cdrom_write(REG3, 0x20);
    drive_.command(0x0E, {0x80});
    drive_.answer();
    drive_.setloc(10);
    drive_.command(0x06);
    drive_.answer();
    events(2, 0);
    drive_.run_until_line();
    const Bytes image = save();
    ASSERT_EQ(image.size(), L5);
    const uint64_t saved_at = drive_.now();
    drive_.response();
    drive_.ack();
    const std::vector<Event> expected = events(5, saved_at);

    // A fresh drive, later in guest time, takes the section and answers the same.
    ASSERT_TRUE(drive_.power_on(disc_));
    psx_cycle_count += 1234567;
    ASSERT_EQ(section->validate(image.data(), uint32_t(image.size())), 1);
    ASSERT_EQ(section->read(image.data(), uint32_t(image.size())), 1);
    const uint64_t restored_at = drive_.now();
    EXPECT_EQ(drive_.flag(), 1);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(events(5, restored_at), expected);
    const Bytes again = save();
    EXPECT_EQ(Bytes(again.begin() + VOLUMES_AT, again.begin() + VOLUMES_AT + 8),
              bytes({0x40, 0x20, 0x00, 0x80, 0x40, 0x20, 0x00, 0x80}));
}

// Pause and Init leave the drive paused on the track, a flag the section holds as 0 or 1.
TEST_F(CdromSnapshot, StatesSavedAfterPauseAndInitLoad)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    const PsxStateSection* section = psx_state_section(CDROM_STATE_SECTION);
    ASSERT_NE(section, nullptr);
    drive_.read_sector(10);  // ends with a Pause
    Bytes image = save();
    EXPECT_EQ(section->validate(image.data(), uint32_t(image.size())), 1) << "after Pause";
    drive_.command(0x0A);
    drive_.answer();
    drive_.answer();
    image = save();
    EXPECT_EQ(section->validate(image.data(), uint32_t(image.size())), 1) << "after Init";
}

TEST_F(CdromSnapshot, OlderLayoutsLoadByTheirLength)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.select(2);
    cdrom_write(REG2, 0x33);
    cdrom_write(REG3, 0x00);
    drive_.select(3);
    cdrom_write(REG1, 0x80);
    cdrom_write(REG2, 0x00);
    cdrom_write(REG3, 0x20);
    drive_.setloc(20);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    drive_.response();
    drive_.take_sector_by_dma();
    const Bytes image = save();

    for (size_t layout = 0; layout < std::size(LAYOUTS); ++layout) {
        SCOPED_TRACE(LAYOUTS[layout]);
        ASSERT_TRUE(drive_.power_on(disc_));
        // The drive that takes the state has moved its ring on.
        drive_.setloc(30);
        drive_.command(0x06);
        drive_.answer();
        for (int i = 0; i < 3; ++i) drive_.answer();
        ASSERT_EQ(cdrom_snapshot_read(image.data(), LAYOUTS[layout]), 1);
        const Bytes again = save();
        // Layouts before the volume block load with the identity volume matrix.
        const Bytes volumes(again.begin() + VOLUMES_AT, again.begin() + VOLUMES_AT + 4);
        EXPECT_EQ(volumes, layout < 4 ? bytes({0x80, 0, 0, 0x80}) : bytes({0x33, 0, 0, 0x80}));
        if (layout == 0) {
            // The data FIFO's sector becomes the ring's only entry, and nothing is pending.
            EXPECT_EQ(le32(again, 4939), 0u);
            EXPECT_EQ(le32(again, 4943), 0u);
            EXPECT_EQ(le32(again, 4951), 0u);
            EXPECT_TRUE(std::equal(again.begin() + 65, again.begin() + 65 + 2340, again.begin() + 4955));
            EXPECT_EQ(le32(again, 4955 + 2344), 2048u);
        }
    }
    for (uint32_t length : {0u, 1u, L0 - 1, L0 + 1, 23740u, L5 - 1}) {
        EXPECT_EQ(cdrom_snapshot_validate(image.data(), length), 0) << length;
    }
    EXPECT_EQ(cdrom_snapshot_validate(nullptr, L5), 0);
}

TEST_F(CdromSnapshot, IndicesAndCountsOutOfRangeRefuseTheSection)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x01);
    drive_.answer();
    const Bytes good = save();
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"parameter count", 37, 17},        {"response count", 61, 17},     {"response read past count", 57, 2},
        {"queued parameter count", 4925, 17}, {"ring read index", 4939, 8},   {"ring write index", 4943, 0xFFFFFFFF},
        {"pended data-ready slot", 4947, 8}, {"presentation too far", 4951, 502},
        {"slot read past size", 4955 + 2340, 3000}, {"read second", 4811, 60},
        {"model flags", 23765, 1},           {"tag", 23739, 0x58464443},     {"volume block tag", 23749, 0x58464443},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        put32(bad, c.at, c.value);
        EXPECT_EQ(cdrom_snapshot_validate(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(cdrom_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(save(), good) << "nothing changed";
    }
    // An oversized data FIFO is not refused: it loads empty.
    Bytes big = good;
    put32(big, 2413, 5000);
    ASSERT_EQ(cdrom_snapshot_read(big.data(), uint32_t(big.size())), 1);
    EXPECT_EQ(le32(save(), 2413), 0u);
}

TEST_F(CdromSnapshot, AStateSavedInsideALidCycleReopensTheLid)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    debug_force_cd_reinsert();
    drive_.run(1000000);
    const Bytes image = save();
    ASSERT_TRUE(drive_.power_on(disc_));
    const uint64_t t = drive_.now();
    ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
    CdRouteObservation o{};
    cdrom_route_observe(&o);
    EXPECT_EQ(o.lid_open, 1u);
    drive_.run(LID_CYCLE - 1);
    cdrom_route_observe(&o);
    EXPECT_EQ(o.lid_open, 1u);
    drive_.run(1);
    cdrom_route_observe(&o);
    EXPECT_EQ(o.lid_open, 0u);
    EXPECT_EQ(drive_.now() - t, LID_CYCLE);
}

TEST_F(CdromSnapshot, TheReferencePartFollowsTheModelsAndItsTape)
{
    const std::string tape = tree_.path("tape.bin").string(), longer = tree_.path("longer.bin").string(),
                      other = tree_.path("other.bin").string();
    std::vector<uint32_t> words = tape_words(1000, 7), more = tape_words(2000, 8);
    write_tape(tape, words, 1000);
    words.insert(words.end(), more.begin(), more.begin() + 1000);
    write_tape(longer, words, 2000);
    write_tape(other, tape_words(2000, 9), 2000);

    set_clocked_env(tape);
    ASSERT_TRUE(drive_.power_on(disc_));
    // The part's fixed 61 bytes and its clock group of 76.
    EXPECT_EQ(cdrom_snapshot_bytes(), L5 + 61 + 76);
    drive_.setloc(5);
    drive_.command(0x06);
    const Bytes image = save();  // the ReadN is queued, paced by the tape
    EXPECT_GT(le32(image, L5 + 59 + 24 + 32 + 4), 0u) << "the tape cursor moved";
    const uint64_t saved_at = drive_.now();
    const std::vector<Event> expected = events(3, saved_at);
    EXPECT_EQ(cdrom_snapshot_validate(image.data(), L5), 0) << "the reference part is missing";

    // The longer tape that begins with the same words continues at the saved word.
    ::setenv("PSX_CD_SOURCE_CLOCK_TAPE", longer.c_str(), 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    psx_cycle_count = saved_at;
    ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(events(3, saved_at), expected) << "absolute deadlines restored as they were";

    ::setenv("PSX_CD_SOURCE_CLOCK_TAPE", other.c_str(), 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    EXPECT_EQ(cdrom_snapshot_validate(image.data(), uint32_t(image.size())), 0) << "another tape";

    // Without the models, the same section is refused by its length and flags.
    clear_model_env();
    ASSERT_TRUE(drive_.power_on(disc_));
    EXPECT_EQ(cdrom_snapshot_validate(image.data(), uint32_t(image.size())), 0);
    EXPECT_EQ(cdrom_snapshot_validate(image.data(), L5), 0);
}

// Under the reference models the state carries a lid interrupt still waiting
// behind an unacknowledged answer; it comes after the load.
TEST_F(CdromSnapshot, AWaitingLidInterruptComesAfterTheLoad)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 3), 4000);
    set_clocked_env(tape);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x01);
    drive_.run_until_line();
    debug_force_cd_reinsert();
    drive_.run(10000);
    const Bytes image = save();
    ASSERT_TRUE(drive_.power_on(disc_));
    ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(drive_.flag(), 3);
    drive_.response();
    drive_.ack();
    ASSERT_NE(drive_.run_until_line(), 0u);
    EXPECT_EQ(drive_.flag(), 5);
    EXPECT_EQ(drive_.response(), bytes({0x11, 0x08}));
}
