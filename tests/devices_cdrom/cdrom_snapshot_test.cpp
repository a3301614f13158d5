// The controller's state-image section: a read in flight saved and restored
// later goes on with the same answers at the same distances; the older,
// shorter layouts load; a section whose indices or counts the controller
// cannot use is refused whole; the reference models' part and its tape.
#include <memory>

#include "cd_drive.h"
#include "runtime/devices/cdrom/cdrom_state_fields.h"
#include "runtime/state/state_fields.h"

using namespace cd_test;

namespace {

// Brings the CD-ROM controller to a known point, writes its state with save(), patches the image
// or the drive that will take it, and checks what cdrom_snapshot_validate and cdrom_snapshot_read
// make of the result. The offsets to patch come from literal numbers, from the ref constants, or
// from FieldOffsets, which walks the controller's own field list. The tests share the globals
// cdrom::s and psx_cycle_count, and the reference models are chosen through environment variables,
// so a test sets those before drive_.power_on and the fixture clears them around it. Many tests
// power on again and move the cycle count between save and load, which tells a stored distance
// from an absolute deadline.
constexpr uint32_t L0 = 4935, L5 = 23770;
// The position in this array is the layout number the tests compare with. Each length adds one
// block to the one before: 4935 + 20 + 8 * 2348 = 23739 for the ring, then a 4-byte tag and one
// flag byte (23744), the same again (23749), a tag and 8 volume bytes (23761), and a tag, a flags
// word and the paused byte (23770).
constexpr uint32_t LAYOUTS[] = {L0, 23739, 23744, 23749, 23761, L5};
// Both lie just behind their block's 4-byte tag: the volumes at 23749 + 4, the read-sector flag at
// 23744 + 4. The flag is therefore the last byte of layout 3 and outside layouts 0 to 2.
constexpr uint32_t VOLUMES_AT = 23753, READ_SECTOR_AT = 23748;
constexpr uint64_t LID_CYCLE = 67737600;

// The section as written into a buffer with room to spare: it writes exactly its size.
Bytes save()
{
    // The buffer is 64 bytes larger than the announced size, so a writer that puts out a little
    // too much shows up in w.count instead of being cut off at the buffer's end. The slack is
    // dropped before the image is returned, because b.size() is later passed as the section's
    // length.
    const size_t bytes = cdrom_snapshot_bytes();
    Bytes b(bytes + 64);
    StateWriter w;
    state_writer_init(&w, b.data(), b.size());
    cdrom_snapshot_write(&w);
    EXPECT_EQ(w.count, bytes);
    b.resize(bytes);
    return b;
}

// The top byte is widened to uint32_t before its shift, since a byte of 0x80 or more shifted by 24
// as an int would reach the sign bit. There is no range check: at + 3 must lie inside the buffer.
uint32_t le32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Writes the low width bytes of v, lowest first. The value has 32 bits, so width may be at most 4;
// an 8-byte field needs two patches, as the cases that zero the head's due time show.
void put(Bytes& b, size_t at, int width, uint32_t v)
{
    for (int i = 0; i < width; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Where each field of the controller part lies in the section: the list
// walked over a probe state, each field's address noted with its offset.
class FieldOffsets {
public:
    // The walk runs in the constructor body, when at_ and bytes_ are already initialised, so
    // note() can append from the first field on. The State is on the heap and belongs to this
    // object; the addresses handed to at() must come from st(), x() or a global that the list
    // visits, not from cdrom::s.
    FieldOffsets() : st_(std::make_unique<cdrom::State>()) { cdrom::fields(*this, *st_, x_); }
    cdrom::State& st() { return *st_; }
    cdrom::SectionExtras& x() { return x_; }
    uint32_t at(const void* field) const
    {
        // Matches by address alone. An address the list did not visit records a test failure and
        // yields 0, which is itself a valid offset, so a patch made with it would hit the
        // section's first byte.
        for (const auto& [p, off] : at_)
            if (p == field) return off;
        ADD_FAILURE() << "not a field of the section";
        return 0;
    }

    // These methods carry the names cdrom::fields calls on a visitor. They take references because
    // the address is what identifies a field: a value of another type would bind to a temporary,
    // and the address noted would be that of the temporary.
    void u8(const uint8_t& v) { note(&v, 1); }
    void u16(const uint16_t& v) { note(&v, 2); }
    void u32(const uint32_t& v) { note(&v, 4); }
    void u64(const uint64_t& v) { note(&v, 8); }
    void i32(const int32_t& v) { note(&v, 4); }
    void i64(const int64_t& v) { note(&v, 8); }
    void bytes_of(const void* p, size_t n) { note(p, uint32_t(n)); }

private:
    // The offset is the running sum of the widths before it, so the result holds only if fields()
    // visits the fields in the order in which the section stores them. The test that asserts
    // source_seek_paused at L5 - 1 ties the sum to the fixed layout length.
    void note(const void* p, uint32_t n)
    {
        at_.emplace_back(p, bytes_);
        bytes_ += n;
    }
    std::unique_ptr<cdrom::State> st_;
    cdrom::SectionExtras x_;
    std::vector<std::pair<const void*, uint32_t>> at_;
    uint32_t bytes_ = 0;
};

// The reference part after the controller part: its fixed fields, then a
// group for each model that is on (clock, CD audio, drive), two lid bytes and
// the data FIFO's group.
namespace ref {
// Offsets from the start of the reference part, which itself begins at L5. The fixed fields take
// 59 bytes up to the clock's group; with the two lid bytes behind the groups they make the 61 that
// the size checks add.
constexpr size_t TAG = 0, FLAGS = 4, PAUSED = 8, READ_START = 9, LID_OPEN = 53, LID_LATCH = 54, LID_IRQ = 55;
constexpr size_t CLOCK = 59;  // the clock's group, 76 bytes
// Relative to CLOCK. The identity fills the 32 bytes from 24 to 55, and the five words behind it
// end at 76, the size of the group.
constexpr size_t TAPE_COUNT = 56, TAPE_CURSOR = 60, DRAWS = 64, PHASE = 68, ARGS = 72, IDENTITY = 24;
// This and the later group offsets hold only with every model on. When a group is absent, what
// follows moves up: with the clock alone the lid notice lies at CLOCK + 76, not at NOTICE.
constexpr size_t CDDA = CLOCK + 76;  // the CD audio group, 4,748 bytes
constexpr size_t SEEKING = 0, Q_VALID = 4, TRACK_FILTER = 8, STARTUP = 16, BUFFER_INDEX = 20, LAST_TENS = 24,
                 STAGED_TYPE = 4740, STAGED_COUNT = 4744;
constexpr size_t DRIVE = CDDA + 4748;  // the drive's group, 32 bytes
// Relative to DRIVE. DUE is 8 bytes wide, which is why HOLD follows at 20.
constexpr size_t VALID = 0, HEAD_LBA = 4, TARGET = 8, DUE = 12, HOLD = 20, RESET_PHASE = 24, SUBQ_LBA = 28;
constexpr size_t NOTICE = DRIVE + 32, RESPONSE = NOTICE + 1;
constexpr size_t FIFO = RESPONSE + 1;  // the data FIFO's group, 6,448 bytes
// Relative to FIFO: 4096 data bytes, the read and end positions, 2340 sector bytes and the
// unloaded word, 4104 + 2340 + 4 = 6448 in all.
constexpr size_t FIFO_RD = 4096, FIFO_END = 4100, UNLOADED = 4104 + 2340;
constexpr size_t ALL = FIFO + 6448;
}  // namespace ref

// Every reference model on: the clock, the calderine-2.7 drive with the 2.10
// tray, the CD audio model and the data FIFO.
void set_every_model(const std::string& tape)
{
    // The variables are set for the process, and the tests call power_on afterwards so that the
    // drive starts with these models. The fixture's clear_model_env undoes them.
    set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"},
                           {"PSX_CD_TRAY_MODEL", "calderine-2.10"},
                           {"PSX_CD_CDDA_MODEL", "calderine-2.3"},
                           {"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
}

// One change to an image: the low width bytes of value go in at offset at, through put().
struct Patch {
    size_t at;
    int width;
    uint32_t value;
};
// The patches of one case go into the same copy of a good image before it is checked, so fields
// that must agree, or the two halves of an 8-byte field, can change together.
struct BoundCase {
    const char* what;
    std::vector<Patch> patches;
    bool accepted;
};

// What a guest would see of one interrupt. The time is relative to a base chosen by the caller, so
// two runs at different absolute cycles compare equal when their distances do; lba stays -1 unless
// the interrupt type is 1.
struct Event {
    uint64_t at;
    uint8_t type;
    Bytes response;
    int32_t lba;
    bool operator==(const Event&) const = default;
};

class CdromSnapshot : public ::testing::Test {
protected:
    // Clearing first keeps a variable already set in the environment from switching a model on,
    // and so changing the section's size.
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
            // Braced initialisers are evaluated from left to right, so the run to the next
            // interrupt comes before its type and response are read. With a function call's
            // parentheses the order would be open.
            Event e{drive_.run_until_line() - base, drive_.flag(), drive_.response(), -1};
            if (e.type == 1) {
                // The sector is taken while its interrupt is still up, before the ack below. Its
                // first four bytes tell the sectors apart.
                const Bytes d = drive_.take_sector_by_dma();
                e.lba = int32_t(le32(d, 0));
            }
            drive_.ack();
            out.push_back(e);
        }
        return out;
    }

    // Members are destroyed in reverse order, so drive_ goes before the tree that holds its disc
    // image.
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
    // Bit 5 of this write applies the volumes written so far. That is why both four-byte matrices
    // read back alike at the end: 0x40 and 0x20 take the place of the first two identity bytes
    // 0x80 and 0x00, and the last two stay 0x00 and 0x80.
    cdrom_write(REG3, 0x20);
    drive_.command(0x0E, {0x80});
    drive_.answer();
    drive_.setloc(10);
    drive_.command(0x06);
    drive_.answer();
    // Two sectors are taken and dropped so that the read is in steady progress. The run after them
    // stops at a third interrupt without an ack, which leaves it up in the image.
    events(2, 0);
    drive_.run_until_line();
    const Bytes image = save();
    ASSERT_EQ(image.size(), L5);
    // save() runs no guest time, so this is the cycle of the image. The pending interrupt is
    // answered after it, and the five expected events are measured from here.
    const uint64_t saved_at = drive_.now();
    drive_.response();
    drive_.ack();
    const std::vector<Event> expected = events(5, saved_at);

    // A fresh drive, later in guest time, takes the section and answers the same.
    ASSERT_TRUE(drive_.power_on(disc_));
    // Moves the taker to another absolute cycle. If the plain section stored deadlines as they
    // stand and not as distances, the events below would come at the wrong offsets.
    psx_cycle_count += 1234567;
    ASSERT_EQ(section->validate(image.data(), uint32_t(image.size())), 1);
    ASSERT_EQ(section->read(image.data(), uint32_t(image.size())), 1);
    const uint64_t restored_at = drive_.now();
    // The interrupt that was up at the save is up again after the load. It has to be read and
    // acknowledged in the same way as before, or the five events would start one interrupt early.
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
    // Command 0x0A answers twice, first to accept the command and then on completion. The image
    // has to be taken after the second answer to show the state Init leaves.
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
    // Applies the volumes, which makes the matrix 0x33, 0, 0, 0x80. Its first byte differs from
    // the identity's 0x80, so the check further down can tell a stored matrix from a derived one.
    cdrom_write(REG3, 0x20);
    drive_.setloc(20);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    drive_.response();
    // Taking the sector moves the data FIFO's read position above 0. The check for layout 0
    // depends on it: the position is carried into the ring slot, and with 0 the carry could not be
    // seen.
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
        // The taker gets a pended slot and a presentation time of its own. Layout 0 stores
        // neither, so the zeros expected below must come from the load and not from a drive that
        // happened to have none.
        cdrom::s.pending_dataready_slot = 5;
        cdrom::s.pending_present_due = drive_.now() + 100;
        // What lies past the layout's length is never read.
        Bytes shorter = image;
        // The tail is overwritten with 0xEE, a value that fits none of the flags or tags there. A
        // load that looked past the given length would be refused or would leave wrong values; for
        // the last layout the range is empty.
        std::fill(shorter.begin() + LAYOUTS[layout], shorter.end(), uint8_t(0xEE));
        ASSERT_EQ(cdrom_snapshot_read(shorter.data(), LAYOUTS[layout]), 1);
        const Bytes again = save();
        // Layouts 0 to 2 end at 23744 or earlier, before the flag at 23748.
        if (layout < 3) {
            EXPECT_EQ(again[READ_SECTOR_AT], 0) << "no sector read in a layout without the flag";
        }
        // Layouts before the volume block load with the identity volume matrix.
        const Bytes volumes(again.begin() + VOLUMES_AT, again.begin() + VOLUMES_AT + 4);
        EXPECT_EQ(volumes, layout < 4 ? bytes({0x80, 0, 0, 0x80}) : bytes({0x33, 0, 0, 0x80}));
        if (layout == 0) {
            // The data FIFO's sector becomes the ring's only entry, and nothing is pending.
            EXPECT_EQ(le32(again, 4939), 0u);
            EXPECT_EQ(le32(again, 4943), 0u);
            EXPECT_EQ(le32(again, 4951), 0u);
            // The data FIFO's 2340 bytes start at offset 65, with its read position behind them at
            // 2405. Slot 0 of the ring starts at 4955 and has the same form: 2340 bytes, then how
            // far it was read, then its size, 2348 bytes per slot.
            EXPECT_TRUE(std::equal(again.begin() + 65, again.begin() + 65 + 2340, again.begin() + 4955));
            EXPECT_EQ(le32(again, 4955 + 2344), 2048u);
            for (size_t slot = 1; slot < 8; ++slot) EXPECT_EQ(le32(again, 4955 + slot * 2348 + 2344), 0u) << slot;
            ASSERT_GT(le32(image, 2405), 0u);
            EXPECT_EQ(le32(again, 4955 + 2340), le32(image, 2405)) << "the slot is read as far as the FIFO was";
            EXPECT_EQ(le32(again, 4947), 0u) << "no pended slot";
        }
    }
    // The length alone names the layout, so it must match one of the six exactly. One byte more or
    // less is refused, even though the leading bytes are those of a good image.
    for (uint32_t length : {0u, 1u, L0 - 1, L0 + 1, 23740u, L5 - 1}) {
        EXPECT_EQ(cdrom_snapshot_validate(image.data(), length), 0) << length;
    }
    // A null pointer is refused although the length is a good one.
    EXPECT_EQ(cdrom_snapshot_validate(nullptr, L5), 0);
}

TEST_F(CdromSnapshot, IndicesAndCountsOutOfRangeRefuseTheSection)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    // One answered command leaves a response in the section, so the case that sets the read
    // position to 2 exceeds a real count.
    drive_.command(0x01);
    drive_.answer();
    const Bytes good = save();
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    // One value just or far outside its range for each field, at literal offsets. The presentation
    // word is a delay plus one, so 502 means 501 cycles, one past what the plain section takes.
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
        // The read has to refuse what the validation refuses, and before it has stored anything:
        // comparing a fresh save with the good image would show a load that stopped halfway. The
        // drive is not run between the cases, so the good image stays the reference.
        EXPECT_EQ(cdrom_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(save(), good) << "nothing changed";
    }
    // A data FIFO size or read position outside the sector is not refused: it loads as 0.
    const struct {
        int32_t size, pos, size_loaded, pos_loaded;
    } fifo[] = {{5000, 0, 0, 0},     {2341, 0, 0, 0},    {-1, 0, 0, 0},        {2340, 2340, 2340, 2340},
                {2048, 5, 2048, 5}, {2048, -1, 2048, 0}, {2048, 2049, 2048, 0}, {2048, 2048, 2048, 2048}};
    for (const auto& f : fifo) {
        SCOPED_TRACE(testing::Message() << "position " << f.pos << " of " << f.size);
        Bytes b = good;
        put32(b, 2413, uint32_t(f.size));
        put32(b, 2405, uint32_t(f.pos));
        ASSERT_EQ(cdrom_snapshot_read(b.data(), uint32_t(b.size())), 1);
        const Bytes again = save();
        EXPECT_EQ(int32_t(le32(again, 2413)), f.size_loaded);
        EXPECT_EQ(int32_t(le32(again, 2405)), f.pos_loaded);
    }
}

// A load, and the deadlines' resync after a restore, leave no lid cycle,
// lid interrupt or lid notice of the drive that took the state.
TEST_F(CdromSnapshot, ALoadLeavesNoLidStateBehind)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    const Bytes image = save();
    // A reference to the controller's one global state. It stays good across power_on and load,
    // which refill the same object.
    cdrom::State& st = cdrom::s;
    // Gives the drive a lid cycle, a waiting interrupt and a notice that the image does not hold,
    // so the load and the resync each have something to clear.
    auto open_lid = [&] {
        st.lid = {1, 1, drive_.now() + 100};
        st.lid_irq_pending = 1;
        st.source_lid_notice_pending = 1;
        st.source_lid_response = 1;
    };
    auto expect_closed = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(st.lid.open, 0);
        EXPECT_EQ(st.lid.shell_open_latch, 0);
        EXPECT_EQ(st.lid.deadline, 0u);
        EXPECT_EQ(st.lid_irq_pending, 0);
        EXPECT_EQ(st.source_lid_notice_pending, 0);
        EXPECT_EQ(st.source_lid_response, 0);
    };
    open_lid();
    // Set to 5 because -1, the value for no link, is what the load has to put there.
    st.timing_pending_seq = st.timing_irq_seq = st.stream_open_seq = 5;
    st.accel_block_accum = 777;
    ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
    expect_closed("load");
    // Nor links to the taker's timing records, nor its accelerated wait.
    EXPECT_EQ(st.timing_pending_seq, -1);
    EXPECT_EQ(st.timing_irq_seq, -1);
    EXPECT_EQ(st.stream_open_seq, -1);
    EXPECT_EQ(st.accel_block_accum, 0);
    open_lid();
    cdrom_resync_deadlines_after_restore();
    expect_closed("resync");

    // The resync sets the next sector's time from the read's delay, or clears it without a read.
    st.reading = 1;
    st.read_delay = 4321;
    cdrom_resync_deadlines_after_restore();
    EXPECT_EQ(st.timing_next_due, drive_.now() + 4321);
    st.read_delay = 1;
    cdrom_resync_deadlines_after_restore();
    EXPECT_EQ(st.timing_next_due, drive_.now() + 1);
    st.read_delay = 0;
    // A marker that no computed deadline would give, so an untouched field can be recognised.
    st.timing_next_due = 99;
    cdrom_resync_deadlines_after_restore();
    EXPECT_EQ(st.timing_next_due, 99u) << "a read without a delay keeps its time";
    st.reading = 0;
    st.read_delay = 4321;
    cdrom_resync_deadlines_after_restore();
    EXPECT_EQ(st.timing_next_due, 0u);

    cdrom_snapshot_write(nullptr);  // no writer: nothing happens

    // A load does the same from the section's read and delay.
    FieldOffsets o;
    const size_t reading_at = o.at(&o.st().reading), delay_at = o.at(&o.st().read_delay);
    const struct {
        int32_t reading, delay;
        uint64_t next;  // from now; ~0 the taker's own
    } reads[] = {{1, 4321, 4321}, {1, 1, 1}, {1, 0, ~uint64_t(0)}, {0, 4321, 0}};
    for (const auto& r : reads) {
        SCOPED_TRACE(testing::Message() << "reading " << r.reading << ", delay " << r.delay);
        Bytes b = image;
        put(b, reading_at, 4, uint32_t(r.reading));
        put(b, delay_at, 4, uint32_t(r.delay));
        // The same marker as above, set before each load. Only the row with a read and a delay of
        // 0 expects it to survive, and that row carries ~0 in next because 0 already stands for a
        // cleared time.
        st.timing_next_due = 99;
        ASSERT_EQ(cdrom_snapshot_read(b.data(), uint32_t(b.size())), 1);
        EXPECT_EQ(st.timing_next_due, r.next == ~uint64_t(0) ? 99 : r.next ? drive_.now() + r.next : 0);
    }

    // The status a plain section holds: with the shell open and an error (a
    // state saved inside a lid cycle) the lid opens again for a whole cycle;
    // the shell open alone sets only the latch; without a disc nothing opens.
    const struct {
        // The rows test two bits of the status byte at offset 1 of the section. 0x11 has both 0x10
        // for the open shell and 0x01 for the error and starts a cycle; 0x10 alone sets the latch;
        // 0x01 or 0x02 alone does nothing. The last row repeats 0x11 without a disc and expects
        // neither.
        uint8_t stat;
        bool disc;
        uint8_t open, latch;
        bool cycle;
    } lids[] = {{0x11, true, 1, 1, true},  {0x10, true, 0, 1, false}, {0x01, true, 0, 0, false},
                {0x02, true, 0, 0, false}, {0x11, false, 0, 0, false}};
    for (const auto& l : lids) {
        SCOPED_TRACE(testing::Message() << "status " << int(l.stat) << (l.disc ? "" : " without a disc"));
        Bytes b = image;
        b[1] = l.stat;
        // Powering on for each row clears the lid that the row before may have opened, and decides
        // whether a disc is in when the load looks at the status.
        ASSERT_TRUE(drive_.power_on(l.disc ? disc_ : std::string()));
        ASSERT_EQ(cdrom_snapshot_read(b.data(), uint32_t(b.size())), 1);
        EXPECT_EQ(st.lid.open, l.open);
        EXPECT_EQ(st.lid.shell_open_latch, l.latch);
        EXPECT_EQ(st.lid.deadline, l.cycle ? drive_.now() + LID_CYCLE : 0);
    }
}

TEST_F(CdromSnapshot, AStateSavedInsideALidCycleReopensTheLid)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    debug_force_cd_reinsert();
    // The save falls 1,000,000 cycles into the lid cycle. A plain section does not carry what is
    // left of it, so the load below starts a whole cycle again.
    drive_.run(1000000);
    const Bytes image = save();
    ASSERT_TRUE(drive_.power_on(disc_));
    const uint64_t t = drive_.now();
    ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
    CdRouteObservation o{};
    cdrom_route_observe(&o);
    EXPECT_EQ(o.lid_open, 1u);
    // Checks the end to the cycle: after LID_CYCLE - 1 cycles the lid is still open, and one more
    // closes it. Had the load kept the remainder, the lid would have closed 1,000,000 cycles
    // earlier.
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
    // The longer tape starts with the same 1000 words as the first and goes on with others; the
    // third tape has the longer one's length but different words. This separates a check on the
    // words already there from one on the length alone.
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
    // The sum is the cursor's place: 59 fixed bytes, three 8-byte deadlines, a 32-byte identity
    // and the 4-byte word count. It equals ref::CLOCK + ref::TAPE_CURSOR, 119 bytes into the part.
    EXPECT_GT(le32(image, L5 + 59 + 24 + 32 + 4), 0u) << "the tape cursor moved";
    const uint64_t saved_at = drive_.now();
    const std::vector<Event> expected = events(3, saved_at);
    EXPECT_EQ(cdrom_snapshot_validate(image.data(), L5), 0) << "the reference part is missing";

    // The longer tape that begins with the same words continues at the saved word.
    ::setenv("PSX_CD_SOURCE_CLOCK_TAPE", longer.c_str(), 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    // With the clock model the deadlines are stored as absolute cycles, so the guest's count is
    // put back to that of the save. The plain section's test moves it forward instead.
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
    // The command's interrupt is raised but not acknowledged, so the lid's interrupt cannot be
    // shown and has to wait. The 10000 cycles let the drive reach that state before the save.
    drive_.run_until_line();
    debug_force_cd_reinsert();
    drive_.run(10000);
    const Bytes image = save();
    ASSERT_TRUE(drive_.power_on(disc_));
    ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
    // The command's answer, type 3, is still up after the load. The waiting type 5 may come only
    // once this one has been read and acknowledged.
    EXPECT_EQ(drive_.flag(), 3);
    drive_.response();
    drive_.ack();
    ASSERT_NE(drive_.run_until_line(), 0u);
    EXPECT_EQ(drive_.flag(), 5);
    EXPECT_EQ(drive_.response(), bytes({0x11, 0x08}));
}

// Only the models that move deadlines or hold state of their own bring a
// reference part: the explicit seek model alone keeps the plain section.
TEST_F(CdromSnapshot, TheReferencePartHoldsAGroupForEachModelThatIsOn)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(1000, 5), 1000);
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        // The flags word has one bit or more per model and decides the size. Against the clock's
        // 0x3C, CD audio adds 0x80 and 4748 bytes, and the drive adds 0x40 and 32 bytes; explicit
        // seek alone gives 0x8 and no extra bytes.
        uint32_t flags, bytes;
    };
    const Case cases[] = {
        {"explicit seek alone", {{"PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2"}}, 0x8, L5},
        {"data FIFO", {{"PSX_CD_DMA_MODEL", "calderine-2.2.2"}}, 0x400, L5 + 61 + 6448},
        {"clock", {}, 0x3C, L5 + 61 + 76},
        {"clock and CD audio", {{"PSX_CD_CDDA_MODEL", "calderine-2.3"}}, 0xBC, L5 + 61 + 76 + 4748},
        {"clock and drive", {{"PSX_CD_DRIVE_MODEL", "mirewick-1.29.0"}}, 0x7C, L5 + 61 + 76 + 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_model_env();
        // Bit 0x20 marks the cases that run with the clock and so need the tape. The case's own
        // variables are set after it, on top of the clocked environment, and all of them before
        // power_on.
        if (c.flags & 0x20) set_clocked_env(tape);
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        ASSERT_TRUE(drive_.power_on(disc_));
        ASSERT_EQ(source_snapshot_flags(), c.flags);
        EXPECT_EQ(cdrom_snapshot_bytes(), c.bytes);
        const Bytes image = save();
        EXPECT_EQ(cdrom_snapshot_validate(image.data(), uint32_t(image.size())), 1);
        if (c.bytes != L5) {
            EXPECT_EQ(cdrom_snapshot_validate(image.data(), L5), 0);
        } else {
            // Explicit seek needs no reference part, but its flag has to be recorded. Layout 4
            // ends at 23761, before the flags word at 23765, so it cannot say which model it was
            // saved under and is refused.
            EXPECT_EQ(cdrom_snapshot_validate(image.data(), LAYOUTS[4]), 0) << "a model's state in an older layout";
        }
    }
    clear_model_env();
    set_every_model(tape);
    ASSERT_TRUE(drive_.power_on(disc_));
    // 23770 + 61 + 76 + 4748 + 32 + 6448 = 35135 bytes.
    EXPECT_EQ(cdrom_snapshot_bytes(), L5 + ref::ALL);
}

// Every field of the reference part, set to a value of its own, comes back
// after a load into a drive just powered on; the deadlines as the absolute
// cycles they were.
TEST_F(CdromSnapshot, EveryReferenceFieldComesBackAfterALoad)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(1000, 6), 1000);
    set_every_model(tape);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.setloc(5);
    drive_.command(0x06);
    drive_.answer();  // draws from the tape

    cdrom::State& st = cdrom::s;
    const uint64_t t = drive_.now();
    st.source_seek_paused = 1;
    st.source_read_start_lba = 12345;
    // The controller part also stores this one, as a delay plus one: 1501. That is above the plain
    // section's limit of 501 and is taken because the clock model raises it to 2001. A distance
    // over 2000 here would make the load fail.
    st.pending_present_due = t + 1500;
    st.pending.active = 1;
    st.pending.due = t + 2500;
    st.irq_present_due = t + 3500;
    st.timing_next_due = t + 4500;
    // The fields get different distances from t, so two deadlines swapped between write and read
    // would not go unnoticed.
    st.lid = {1, 1, t + 5500};
    st.lid_irq_pending = 1;
    st.clock.command_due = t + 111;
    st.clock.ready_due = t + 222;
    st.clock.reset_due = t + 333;
    st.clock.command_phase = 1;
    st.clock.args_remaining = 3;
    cdrom::SourceCdda& c = st.cdda_ref;
    c.seeking = 1, c.q_valid = 1, c.track_filter = 7, c.played = 1234, c.startup = 2, c.buffer_index = 1;
    c.last_tens = 9, c.staged_type = 4, c.staged_count = 6;
    // The index runs flat over all the audio buffers. The odd factor gives 256 different bytes in
    // a row, so data shifted by a few bytes would not compare equal; the FIFO and the sector below
    // are filled in the same way with other factors.
    for (size_t i = 0; i < sizeof c.buffers; ++i) (&c.buffers[0][0])[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < sizeof c.staged; ++i) c.staged[i] = uint8_t(0xA0 + i);
    st.head = {1, 2000, 3000, t + 444, 1, 2, 1999};
    st.source_lid_notice_pending = 1;
    st.source_lid_response = 0x42;
    for (int i = 0; i < cdrom::SOURCE_FIFO_BYTES; ++i) st.source_fifo[i] = uint8_t(i * 13 + 5);
    st.source_fifo_rd = 100;
    st.source_fifo_end = 2000;
    for (int i = 0; i < cdrom::SECTOR_BYTES; ++i) st.source_sector[i] = uint8_t(i * 3 + 2);
    st.source_sector_unloaded = 700;
    const Bytes image = save();
    ASSERT_EQ(image.size(), L5 + ref::ALL);
    EXPECT_EQ(le32(image, L5 + ref::TAG), 0x32444353u);
    EXPECT_EQ(le32(image, L5 + ref::FLAGS), source_snapshot_flags());
    const uint32_t cursor = le32(image, L5 + ref::CLOCK + ref::TAPE_CURSOR);
    EXPECT_GT(cursor, 0u);
    EXPECT_EQ(le32(image, L5 + ref::CLOCK + ref::DRAWS), cdrom::clock_draws());
    EXPECT_GT(cdrom::clock_draws(), 0u);

    ASSERT_TRUE(drive_.power_on(disc_));
    // Besides the absolute deadlines, the controller part holds distances from the current cycle.
    // The second save can match the first byte for byte only when the count is the same as at the
    // first.
    psx_cycle_count = t;
    ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(st.source_read_start_lba, 12345);
    EXPECT_EQ(st.pending.due, t + 2500);
    // With the reference part the lid keeps its own deadline. From a plain section the same open
    // lid would begin a whole new cycle.
    EXPECT_EQ(st.lid.deadline, t + 5500);
    EXPECT_EQ(st.lid_irq_pending, 1);
    EXPECT_EQ(st.head.due, t + 444);
    EXPECT_EQ(st.cdda_ref.staged_count, 6);
    EXPECT_EQ(st.source_sector_unloaded, 700);
    // The cursor lives with the tape and not in cdrom::s, so it is checked there: the load has to
    // move the tape of the new drive on to the saved word.
    EXPECT_EQ(cdrom::clock_tape().cursor, cursor);
    EXPECT_EQ(save(), image) << "every field as it was saved";
}

// The reference part's checks at the edges of every range: the last value
// inside is taken, the first outside refuses the whole section and changes
// nothing.
TEST_F(CdromSnapshot, EachReferenceFieldIsTakenToTheEdgeOfItsRange)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(1000, 6), 1000);
    set_every_model(tape);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.setloc(5);
    drive_.command(0x06);
    drive_.answer();
    // Hold and reset phase are 0 so that the cases for 1 and 3 change something, and the due time
    // is above 0 because a valid head without one is refused.
    cdrom::s.head = {1, 10, 20, drive_.now() + 1000, 0, 0, 9};  // a valid head steps on some day
    const Bytes good = save();
    ASSERT_EQ(good.size(), L5 + ref::ALL);
    ASSERT_EQ(le32(good, L5 + ref::DRIVE + ref::VALID), 1u);
    const uint32_t count = le32(good, L5 + ref::CLOCK + ref::TAPE_COUNT);
    const uint32_t cursor = le32(good, L5 + ref::CLOCK + ref::TAPE_CURSOR);
    const uint32_t draws = le32(good, L5 + ref::CLOCK + ref::DRAWS);
    ASSERT_EQ(count, 1000u);
    ASSERT_GT(cursor, 0u);
    // The order the section keeps is draws <= cursor <= count. The cases below shift one of the
    // three by one and rely on the good image obeying it.
    ASSERT_LE(draws, cursor);

    FieldOffsets o;
    const size_t present = o.at(&o.x().pending_present);
    const size_t R = L5, K = R + ref::CLOCK, C = R + ref::CDDA, D = R + ref::DRIVE, F = R + ref::FIFO;
    const uint32_t M = 0xFFFFFFFF;  // -1
    // The rows come in pairs around an edge: the last value taken, then the first refused. Some
    // rules join fields: the paused byte must agree with the one at L5 - 1, a valid head needs a
    // due time above 0, and the FIFO's read position may reach its end but not pass it. The
    // identity row flips a single bit.
    const BoundCase cases[] = {
        {"tag", {{R + ref::TAG, 4, 0x32444354}}, false},
        {"flags", {{R + ref::FLAGS, 4, source_snapshot_flags() ^ 0x80}}, false},
        {"paused in both parts", {{R + ref::PAUSED, 1, 1}, {L5 - 1, 1, 1}}, true},
        {"paused in the reference part alone", {{R + ref::PAUSED, 1, 1}}, false},
        {"paused 2", {{R + ref::PAUSED, 1, 2}, {L5 - 1, 1, 2}}, false},
        {"read start -150", {{R + ref::READ_START, 4, uint32_t(-150)}}, true},
        {"read start -151", {{R + ref::READ_START, 4, uint32_t(-151)}}, false},
        {"read start 450000", {{R + ref::READ_START, 4, 450000}}, true},
        {"read start 450001", {{R + ref::READ_START, 4, 450001}}, false},
        {"lid open 1", {{R + ref::LID_OPEN, 1, 1}}, true},
        {"lid open 2", {{R + ref::LID_OPEN, 1, 2}}, false},
        {"lid latch 1", {{R + ref::LID_LATCH, 1, 1}}, true},
        {"lid latch 2", {{R + ref::LID_LATCH, 1, 2}}, false},
        {"lid interrupt 1", {{R + ref::LID_IRQ, 4, 1}}, true},
        {"lid interrupt 2", {{R + ref::LID_IRQ, 4, 2}}, false},
        {"lid interrupt -1", {{R + ref::LID_IRQ, 4, M}}, false},
        {"tape longer than the tape", {{K + ref::TAPE_COUNT, 4, count + 1}}, false},
        {"cursor at the count", {{K + ref::TAPE_CURSOR, 4, count}}, true},
        {"cursor past the count", {{K + ref::TAPE_CURSOR, 4, count + 1}}, false},
        {"draws below the cursor", {{K + ref::DRAWS, 4, cursor - 1}}, true},
        {"cursor below the draws", {{K + ref::TAPE_CURSOR, 4, draws - 1}}, false},
        {"draws past the cursor", {{K + ref::DRAWS, 4, cursor + 1}}, false},
        {"draws -1", {{K + ref::DRAWS, 4, M}}, false},
        {"another tape's identity", {{K + ref::IDENTITY + 5, 1, good[K + ref::IDENTITY + 5] ^ 1u}}, false},
        {"command phase 0", {{K + ref::PHASE, 4, 0}}, true},
        {"command phase 1", {{K + ref::PHASE, 4, 1}}, true},
        {"command phase -2", {{K + ref::PHASE, 4, uint32_t(-2)}}, false},
        {"command phase 2", {{K + ref::PHASE, 4, 2}}, false},
        {"arguments 16", {{K + ref::ARGS, 4, 16}}, true},
        {"arguments 17", {{K + ref::ARGS, 4, 17}}, false},
        {"arguments -1", {{K + ref::ARGS, 4, M}}, false},
        {"audio seeking 1", {{C + ref::SEEKING, 4, 1}}, true},
        {"audio seeking 2", {{C + ref::SEEKING, 4, 2}}, false},
        {"audio Q valid 1", {{C + ref::Q_VALID, 4, 1}}, true},
        {"audio Q valid 2", {{C + ref::Q_VALID, 4, 2}}, false},
        {"track filter -1", {{C + ref::TRACK_FILTER, 4, M}}, true},
        {"track filter 255", {{C + ref::TRACK_FILTER, 4, 255}}, true},
        {"track filter -2", {{C + ref::TRACK_FILTER, 4, uint32_t(-2)}}, false},
        {"track filter 256", {{C + ref::TRACK_FILTER, 4, 256}}, false},
        {"start-up 2", {{C + ref::STARTUP, 4, 2}}, true},
        {"start-up 3", {{C + ref::STARTUP, 4, 3}}, false},
        {"start-up -1", {{C + ref::STARTUP, 4, M}}, false},
        {"buffer 1", {{C + ref::BUFFER_INDEX, 4, 1}}, true},
        {"buffer 2", {{C + ref::BUFFER_INDEX, 4, 2}}, false},
        {"tens 15", {{C + ref::LAST_TENS, 4, 15}}, true},
        {"tens none", {{C + ref::LAST_TENS, 4, 0xFF}}, true},
        {"tens 16", {{C + ref::LAST_TENS, 4, 16}}, false},
        {"tens -1", {{C + ref::LAST_TENS, 4, M}}, false},
        {"tens 0x100", {{C + ref::LAST_TENS, 4, 0x100}}, false},
        {"staged type 5", {{C + ref::STAGED_TYPE, 4, 5}}, true},
        {"staged type 6", {{C + ref::STAGED_TYPE, 4, 6}}, false},
        {"staged type -1", {{C + ref::STAGED_TYPE, 4, M}}, false},
        {"staged count 8", {{C + ref::STAGED_COUNT, 4, 8}}, true},
        {"staged count 9", {{C + ref::STAGED_COUNT, 4, 9}}, false},
        {"staged count -1", {{C + ref::STAGED_COUNT, 4, M}}, false},
        {"head valid 2", {{D + ref::VALID, 4, 2}}, false},
        {"valid head never due", {{D + ref::DUE, 4, 0}, {D + ref::DUE + 4, 4, 0}}, false},
        {"invalid head never due", {{D + ref::VALID, 4, 0}, {D + ref::DUE, 4, 0}, {D + ref::DUE + 4, 4, 0}}, true},
        {"head -150", {{D + ref::HEAD_LBA, 4, uint32_t(-150)}}, true},
        {"head -151", {{D + ref::HEAD_LBA, 4, uint32_t(-151)}}, false},
        {"head 450000", {{D + ref::HEAD_LBA, 4, 450000}}, true},
        {"head 450001", {{D + ref::HEAD_LBA, 4, 450001}}, false},
        {"target 0", {{D + ref::TARGET, 4, 0}}, true},
        {"target -1", {{D + ref::TARGET, 4, M}}, false},
        {"target 450000", {{D + ref::TARGET, 4, 450000}}, true},
        {"target 450001", {{D + ref::TARGET, 4, 450001}}, false},
        {"hold 1", {{D + ref::HOLD, 4, 1}}, true},
        {"hold 2", {{D + ref::HOLD, 4, 2}}, false},
        {"reset phase 3", {{D + ref::RESET_PHASE, 4, 3}}, true},
        {"reset phase 4", {{D + ref::RESET_PHASE, 4, 4}}, false},
        {"reset phase -1", {{D + ref::RESET_PHASE, 4, M}}, false},
        {"subchannel -150", {{D + ref::SUBQ_LBA, 4, uint32_t(-150)}}, true},
        {"subchannel -151", {{D + ref::SUBQ_LBA, 4, uint32_t(-151)}}, false},
        {"subchannel 450000", {{D + ref::SUBQ_LBA, 4, 450000}}, true},
        {"subchannel 450001", {{D + ref::SUBQ_LBA, 4, 450001}}, false},
        {"lid notice 1", {{R + ref::NOTICE, 1, 1}}, true},
        {"lid notice 2", {{R + ref::NOTICE, 1, 2}}, false},
        {"lid response", {{R + ref::RESPONSE, 1, 0x11}}, true},
        {"FIFO read at its end", {{F + ref::FIFO_END, 4, 300}, {F + ref::FIFO_RD, 4, 300}}, true},
        {"FIFO read past its end", {{F + ref::FIFO_END, 4, 300}, {F + ref::FIFO_RD, 4, 301}}, false},
        {"FIFO read -1", {{F + ref::FIFO_RD, 4, M}}, false},
        {"FIFO end 4096", {{F + ref::FIFO_END, 4, 4096}}, true},
        {"FIFO end 4097", {{F + ref::FIFO_END, 4, 4097}}, false},
        {"unloaded 2340", {{F + ref::UNLOADED, 4, 2340}}, true},
        {"unloaded 2341", {{F + ref::UNLOADED, 4, 2341}}, false},
        {"unloaded -1", {{F + ref::UNLOADED, 4, M}}, false},
        {"presentation 2001 under the clock", {{present, 4, 2001}}, true},
        {"presentation 2002 under the clock", {{present, 4, 2002}}, false},
    };
    for (const BoundCase& bc : cases) {
        SCOPED_TRACE(bc.what);
        Bytes b = good;
        for (const Patch& p : bc.patches) put(b, p.at, p.width, p.value);
        // A row whose value the good image already holds would test nothing, so it fails here. A
        // new row has to pick a value that differs from the good image.
        ASSERT_NE(b, good);
        EXPECT_EQ(cdrom_snapshot_validate(b.data(), uint32_t(b.size())), bc.accepted ? 1 : 0);
        // Accepted images are validated but not loaded. The drive stays in the state of the good
        // image, and the check for "nothing changed" remains meaningful for the rows that follow.
        if (bc.accepted) continue;
        EXPECT_EQ(cdrom_snapshot_read(b.data(), uint32_t(b.size())), 0);
        EXPECT_EQ(save(), good) << "nothing changed";
    }

    // Without the 2.10 tray the lid's notice and response must be clear.
    clear_model_env();
    set_clocked_env(tape);
    ASSERT_TRUE(drive_.power_on(disc_));
    const Bytes plain = save();
    ASSERT_EQ(plain.size(), L5 + 61 + 76);
    // With the clock group alone the lid notice and response follow it directly, at 59 + 76 = 135
    // and 136 bytes into the part. They are present without the tray model, but a 1 in either one
    // refuses the section.
    for (size_t at : {L5 + ref::CLOCK + 76, L5 + ref::CLOCK + 77}) {
        Bytes b = plain;
        b[at] = 1;
        EXPECT_EQ(cdrom_snapshot_validate(b.data(), uint32_t(b.size())), 0) << at;
    }
}

// The controller part's checks at the edges of every range, and the rates,
// which travel as globals: a check reads them aside and leaves them be.
TEST_F(CdromSnapshot, EachControllerFieldIsTakenToTheEdgeOfItsRange)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x01);
    drive_.answer();
    const Bytes good = save();
    ASSERT_EQ(good.size(), L5);
    FieldOffsets o;
    cdrom::State& st = o.st();
    cdrom::SectionExtras& x = o.x();
    auto at = [&](const void* field) { return o.at(field); };
    const uint32_t M = 0xFFFFFFFF;
    // A slot stores how far it was read, then its size four bytes on, so slot0 + 4 is the size.
    // For the last slot the two lie at 23731 and 23735, right at the end of the ring block.
    const size_t slot0 = at(&st.ring[0].loaded), slot7 = at(&st.ring[7].loaded);
    // Offsets are looked up by field, so the rows follow the field list if it moves. The three
    // rates are globals and are looked up by their own addresses, as the list visits them
    // directly. The limits match the buffers: 16 parameters or responses, ring indices 0 to 7, and
    // a slot of at most 2340 bytes read no further than its size.
    const BoundCase cases[] = {
        {"parameters 16", {{at(&st.param_count), 4, 16}}, true},
        {"parameters -1", {{at(&st.param_count), 4, M}}, false},
        {"responses 16", {{at(&st.response_count), 4, 16}}, true},
        {"responses -1", {{at(&st.response_count), 4, M}}, false},
        {"response read to the count", {{at(&st.response_count), 4, 5}, {at(&st.response_read), 4, 5}}, true},
        {"response read past the count", {{at(&st.response_count), 4, 5}, {at(&st.response_read), 4, 6}}, false},
        {"response read -1", {{at(&st.response_count), 4, 5}, {at(&st.response_read), 4, M}}, false},
        {"queued parameters 16", {{at(&st.queued.count), 4, 16}}, true},
        {"queued parameters -1", {{at(&st.queued.count), 4, M}}, false},
        {"read minute 255", {{at(&st.read_min), 4, 255}}, true},
        {"read minute 256", {{at(&st.read_min), 4, 256}}, false},
        {"read minute -1", {{at(&st.read_min), 4, M}}, false},
        {"read second 59", {{at(&st.read_sec), 4, 59}}, true},
        {"read second -1", {{at(&st.read_sec), 4, M}}, false},
        {"read frame 74", {{at(&st.read_sect), 4, 74}}, true},
        {"read frame 75", {{at(&st.read_sect), 4, 75}}, false},
        {"read frame -1", {{at(&st.read_sect), 4, M}}, false},
        {"seek minute 255", {{at(&st.seek_min), 1, 255}}, true},
        {"seek second 59", {{at(&st.seek_sec), 1, 59}}, true},
        {"seek second 60", {{at(&st.seek_sec), 1, 60}}, false},
        {"seek frame 74", {{at(&st.seek_sect), 1, 74}}, true},
        {"seek frame 75", {{at(&st.seek_sect), 1, 75}}, false},
        {"CD audio track 99", {{at(&st.cdda_track), 4, 99}}, true},
        {"CD audio track 100", {{at(&st.cdda_track), 4, 100}}, false},
        {"CD audio track -1", {{at(&st.cdda_track), 4, M}}, false},
        {"ring tag", {{at(&x.tags[0]), 4, 0x32464444}}, false},
        {"ring read 7", {{at(&st.ring_read), 4, 7}}, true},
        {"ring read -1", {{at(&st.ring_read), 4, M}}, false},
        {"ring write 7", {{at(&st.ring_write), 4, 7}}, true},
        {"ring write 8", {{at(&st.ring_write), 4, 8}}, false},
        {"pended slot 7", {{at(&st.pending_dataready_slot), 4, 7}}, true},
        {"pended slot -1", {{at(&st.pending_dataready_slot), 4, M}}, false},
        {"presentation 501", {{at(&x.pending_present), 4, 501}}, true},
        {"presentation -1", {{at(&x.pending_present), 4, M}}, false},
        {"slot of a whole sector read whole", {{slot0, 4, 2340}, {slot0 + 4, 4, 2340}}, true},
        {"slot larger than a sector", {{slot0 + 4, 4, 2341}}, false},
        {"slot loaded -1", {{slot0, 4, M}}, false},
        {"last slot loaded past its size", {{slot7 + 4, 4, 10}, {slot7, 4, 11}}, false},
        {"last slot loaded to its size", {{slot7 + 4, 4, 10}, {slot7, 4, 10}}, true},
        {"Setloc tag", {{at(&x.tags[1]), 4, 0x33464444}}, false},
        {"Setloc pending 1", {{at(&x.setloc_pending), 1, 1}}, true},
        {"Setloc pending 2", {{at(&x.setloc_pending), 1, 2}}, false},
        {"read sector tag", {{at(&x.tags[2]), 4, 0x34464444}}, false},
        {"read sector 1", {{at(&st.read_has_sector), 1, 1}}, true},
        {"read sector 2", {{at(&st.read_has_sector), 1, 2}}, false},
        {"volume tag", {{at(&x.tags[3]), 4, 0x35464444}}, false},
        {"model tag", {{at(&x.tags[4]), 4, 0x36464444}}, false},
        {"paused 0 or 1", {{at(&st.source_seek_paused), 1, good[L5 - 1] ^ 1u}}, true},
        {"paused 2", {{at(&st.source_seek_paused), 1, 2}}, false},
        {"disc divisor 0", {{at(&g_disc_speed_divisor), 4, 0}}, true},
        {"disc divisor -1", {{at(&g_disc_speed_divisor), 4, M}}, false},
        {"game divisor 0", {{at(&g_game_divisor), 4, 0}}, true},
        {"game divisor -1", {{at(&g_game_divisor), 4, M}}, false},
        {"instant rate 1", {{at(&g_instant_max_per_frame), 4, 1}}, true},
        {"instant rate 0", {{at(&g_instant_max_per_frame), 4, 0}}, false},
        {"instant rate 4096", {{at(&g_instant_max_per_frame), 4, 4096}}, true},
        {"instant rate 4097", {{at(&g_instant_max_per_frame), 4, 4097}}, false},
    };
    ASSERT_EQ(at(&st.source_seek_paused), L5 - 1);
    // Checking an image that holds other rates must not put them into force. The rows for a
    // divisor of 0 or an instant rate of 4096 would show it here, where the image is accepted
    // without being loaded.
    const int32_t divisor = g_disc_speed_divisor, game = g_game_divisor, instant = g_instant_max_per_frame;
    for (const BoundCase& bc : cases) {
        SCOPED_TRACE(bc.what);
        Bytes b = good;
        for (const Patch& p : bc.patches) put(b, p.at, p.width, p.value);
        ASSERT_NE(b, good);
        EXPECT_EQ(cdrom_snapshot_validate(b.data(), uint32_t(b.size())), bc.accepted ? 1 : 0);
        EXPECT_EQ(g_disc_speed_divisor, divisor);
        EXPECT_EQ(g_game_divisor, game);
        EXPECT_EQ(g_instant_max_per_frame, instant);
        if (bc.accepted) continue;
        EXPECT_EQ(cdrom_snapshot_read(b.data(), uint32_t(b.size())), 0);
        EXPECT_EQ(save(), good) << "nothing changed";
    }

    // An older layout checks the blocks it has, up to its last.
    const struct {
        const char* what;
        uint32_t length;
        Patch patch;
    } older[] = {
        {"ring tag, layout 1", LAYOUTS[1], {at(&x.tags[0]), 4, 0x32464444}},
        {"ring index, layout 1", LAYOUTS[1], {at(&st.ring_read), 4, 8}},
        {"Setloc tag, layout 2", LAYOUTS[2], {at(&x.tags[1]), 4, 0x33464444}},
        {"Setloc pending 2, layout 2", LAYOUTS[2], {at(&x.setloc_pending), 1, 2}},
        {"read sector tag, layout 3", LAYOUTS[3], {at(&x.tags[2]), 4, 0x34464444}},
        {"read sector 2, layout 3", LAYOUTS[3], {at(&st.read_has_sector), 1, 2}},
        {"volume tag, layout 4", LAYOUTS[4], {at(&x.tags[3]), 4, 0x35464444}},
    };
    for (const auto& c : older) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        // The unpatched image passes at this length first, so the refusal below is due to the
        // patch and not to the length.
        EXPECT_EQ(cdrom_snapshot_validate(b.data(), c.length), 1);
        put(b, c.patch.at, c.patch.width, c.patch.value);
        EXPECT_EQ(cdrom_snapshot_validate(b.data(), c.length), 0);
    }
}

// An interrupt's presentation still ahead travels as its distance; none, or
// one already past, loads as nothing to wait for.
TEST_F(CdromSnapshot, APresentationStillDueKeepsItsDistance)
{
    // The last row was due 10 cycles before the save and loads as 0, the value for no wait, not as
    // the current cycle.
    const struct {
        int64_t due;  // from the save's cycle; 0 none
        uint64_t loaded;
    } cases[] = {{0, 0}, {1234, 1234}, {1, 1}, {-10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.due);
        ASSERT_TRUE(drive_.power_on(disc_));
        const uint64_t t = drive_.now();
        cdrom::s.irq_present_due = c.due ? uint64_t(int64_t(t) + c.due) : 0;
        const Bytes image = save();
        ASSERT_TRUE(drive_.power_on(disc_));
        // Shifts the taker by 777 cycles, so an absolute time carried over by mistake would miss
        // the expected one by a visible amount.
        psx_cycle_count += 777;
        ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
        EXPECT_EQ(cdrom::s.irq_present_due, c.loaded ? drive_.now() + c.loaded : 0);
    }
    // A second response still ahead: later by its distance; one due or past, now; none without a response.
    const struct {
        // An overdue second response behaves differently from an overdue interrupt above: it is
        // still owed, so with active 1 and -5 it loads as due at the current cycle. With active 0
        // the distance of 500 is dropped.
        int32_t active;
        int64_t due;
        int64_t loaded;  // from the load's cycle; -1 none
    } second[] = {{1, 500, 500}, {1, 1, 1}, {1, -5, 0}, {0, 500, -1}};
    for (const auto& c : second) {
        SCOPED_TRACE(testing::Message() << "second response, active " << c.active << ", due in " << c.due);
        ASSERT_TRUE(drive_.power_on(disc_));
        cdrom::s.pending.active = c.active;
        cdrom::s.pending.due = uint64_t(int64_t(drive_.now()) + c.due);
        const Bytes image = save();
        ASSERT_TRUE(drive_.power_on(disc_));
        psx_cycle_count += 777;
        ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
        EXPECT_EQ(cdrom::s.pending.due, c.loaded < 0 ? 0 : drive_.now() + uint64_t(c.loaded));
    }
    // A pended data-ready's presentation: none, due now, or later by its distance.
    for (int64_t due : {int64_t(-1), int64_t(0), int64_t(400)}) {
        SCOPED_TRACE(testing::Message() << "pended, due in " << due);
        ASSERT_TRUE(drive_.power_on(disc_));
        cdrom::s.pending_present_due = due < 0 ? 0 : drive_.now() + uint64_t(due);
        const Bytes image = save();
        ASSERT_TRUE(drive_.power_on(disc_));
        psx_cycle_count += 777;
        ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
        EXPECT_EQ(cdrom::s.pending_present_due, due < 0 ? 0 : drive_.now() + uint64_t(due));
    }
}

// The words the section derives from the state: data pending (1 while the
// read position is below a size above 0), the last sector's frame (written
// as 0, kept as read), the second response's delay (0 when inactive, without
// a due time or due) and the pended data-ready (0 none, 1 due, else delay + 1).
TEST_F(CdromSnapshot, TheWordsTheSectionDerivesFromTheState)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    cdrom::State& st = cdrom::s;
    const uint64_t t = drive_.now();
    FieldOffsets o;
    const size_t pending_at = o.at(&o.x().data_pending), frame_at = o.at(&o.x().last_sector_frame),
                 delay_at = o.at(&o.x().pending_delay), present_at = o.at(&o.x().pending_present);
    // The last row has position -1 with size 0: the position is below the size, yet nothing counts
    // as pending because the size must be above 0.
    const struct {
        int32_t count, pos;
        uint32_t pending;
    } data[] = {{0, 0, 0}, {1, 0, 1}, {2048, 0, 1}, {2048, 2047, 1}, {2048, 2048, 0}, {0, -1, 0}};
    for (const auto& c : data) {
        SCOPED_TRACE(testing::Message() << c.pos << " of " << c.count);
        st.data.count = c.count;
        st.data.pos = c.pos;
        EXPECT_EQ(le32(save(), pending_at), c.pending);
    }
    st.data = {};

    st.last_sector_frame = 5;
    Bytes image = save();
    EXPECT_EQ(le32(image, frame_at), 0u);
    // The word is written as 0 although the state holds 5, so a 9 is patched in to show that the
    // load does keep what it finds.
    put32(image, frame_at, 9);
    ASSERT_EQ(cdrom_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(st.last_sector_frame, 9u);

    // A delay of 0 covers three situations: inactive, no due time, and overdue. The load tells
    // them apart by the active word, which is stored beside it.
    const struct {
        int32_t active;
        int64_t due;  // from now; 0 none
        uint32_t delay;
    } second[] = {{1, 500, 500}, {0, 500, 0}, {1, 0, 0}, {1, -5, 0}};
    for (const auto& c : second) {
        SCOPED_TRACE(testing::Message() << "active " << c.active << ", due in " << c.due);
        st.pending.active = c.active;
        st.pending.due = c.due ? uint64_t(int64_t(t) + c.due) : 0;
        EXPECT_EQ(le32(save(), delay_at), c.delay);
    }
    st.pending = {};

    // INT64_MIN stands for none because 0 is a case of its own here, due at this very cycle. That
    // one and the overdue -3 both give 1, while 700 gives 701.
    const struct {
        int64_t due;  // from now; INT64_MIN none
        uint32_t present;
    } pended[] = {{INT64_MIN, 0}, {0, 1}, {-3, 1}, {1, 2}, {700, 701}};
    for (const auto& c : pended) {
        SCOPED_TRACE(c.due);
        st.pending_present_due = c.due == INT64_MIN ? 0 : uint64_t(int64_t(t) + c.due);
        EXPECT_EQ(le32(save(), present_at), c.present);
    }
}

// What an older layout did not store is derived, whatever the drive that
// takes the state held: no Setloc pending before layout 2, the identity
// volume matrix before layout 4, and before layout 5 the drive counts as
// paused when its motor runs and it is not reading.
TEST_F(CdromSnapshot, OlderLayoutsDeriveWhatTheyDidNotStore)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    Bytes image = save();
    FieldOffsets o;
    const size_t stat_at = o.at(&o.st().stat_reg), reading_at = o.at(&o.st().reading),
                 setloc_at = o.at(&o.x().setloc_pending), paused_at = o.at(&o.st().source_seek_paused);
    // The image says that a Setloc is pending, so layouts 2 and up must load 1 and the shorter
    // ones 0. take() sets the drive's own flag to 1, which shows that the 0 is put there by the
    // load.
    put(image, setloc_at, 1, 1);
    cdrom::State& st = cdrom::s;
    // Loads into a drive whose fields hold values the load has to replace: a pending Setloc, a
    // matrix that is not the identity, and the paused flag. An ASSERT inside the lambda leaves
    // just the lambda, and the test's checks after it still run.
    auto take = [&](const Bytes& b, uint32_t length) {
        ASSERT_TRUE(drive_.power_on(disc_));
        st.setloc_pending = 1;
        const uint8_t other[4] = {0x11, 0x22, 0x33, 0x44};
        std::memcpy(st.cd_pending_vol, other, 4);
        std::memcpy(st.cd_decode_vol, other, 4);
        st.source_seek_paused = 1;
        ASSERT_EQ(cdrom_snapshot_read(b.data(), length), 1);
    };
    for (size_t layout = 0; layout < std::size(LAYOUTS); ++layout) {
        SCOPED_TRACE(LAYOUTS[layout]);
        take(image, LAYOUTS[layout]);
        EXPECT_EQ(st.setloc_pending, layout >= 2 ? 1 : 0);
        if (layout < 3) {
            EXPECT_EQ(st.read_has_sector, 0) << "a field past the layout's end is not read";
        }
        const Bytes identity = bytes({0x80, 0, 0, 0x80});
        if (layout < 4) {
            EXPECT_EQ(Bytes(st.cd_pending_vol, st.cd_pending_vol + 4), identity);
            EXPECT_EQ(Bytes(st.cd_decode_vol, st.cd_decode_vol + 4), identity);
        }
    }
    // The paused column is 1 in the one row where the motor runs and there is no read.
    const struct {
        uint8_t motor;
        int32_t reading;
        uint8_t paused;
    } derived[] = {{1, 0, 1}, {1, 1, 0}, {0, 0, 0}, {0, 1, 0}};
    for (const auto& d : derived) {
        SCOPED_TRACE(testing::Message() << "motor " << int(d.motor) << ", reading " << d.reading);
        Bytes b = image;
        b[stat_at] = uint8_t(d.motor ? b[stat_at] | cdrom::stat::MOTOR : b[stat_at] & ~cdrom::stat::MOTOR);
        put(b, reading_at, 4, uint32_t(d.reading));
        // The paused byte gets the opposite of the derived value. It lies at 23769, past layout
        // 4's end at 23761, so the shorter load must ignore it and derive the flag, while the full
        // one must take the byte as stored, even against motor and read.
        put(b, paused_at, 1, 1u - d.paused);
        take(b, LAYOUTS[4]);
        EXPECT_EQ(st.source_seek_paused, d.paused);
        take(b, L5);
        EXPECT_EQ(st.source_seek_paused, 1u - d.paused) << "the newest layout's own flag";
    }
}
