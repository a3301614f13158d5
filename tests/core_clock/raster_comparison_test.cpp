// The raster comparison clock: VBlank edges, GP1 mirror, GPUSTAT bits, the
// root counters it drives, its wires and the restore rule. Expected cycles
// come from a small model of the line machine (lines of 3412/3413 GPU clocks
// at 103896/65536 GPU clocks a cycle, rounded up).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/input_route_raster.h"
#include "tests/support/halts.h"

namespace {

constexpr uint64_t FIRST_RISE = 551053, SECOND_RISE = 1117175, THIRD_RISE = 1683296;
constexpr uint32_t NONE = 0xFFFFFFFFu;

std::vector<uint64_t> edges;
void host_vblank() { edges.push_back(psx_cycle_count); }

void select_raster(bool status_model, bool timer1)
{
    setenv("PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-ntsc-raster", 1);
    setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
    if (status_model) setenv("PSX_GPU_STATUS_MODEL", "calderine-2.2.2-raster", 1);
    if (timer1) setenv("PSX_TIMER1_MODEL", "calderine-2.2.2", 1);
}

void clear_selection()
{
    for (const char* v : {"PSX_INPUT_ROUTE_FIELD_MODEL", "PSX_INPUT_ROUTE_FILE", "PSX_GPU_STATUS_MODEL", "PSX_TIMER1_MODEL"})
        unsetenv(v);
}

struct RasterClockTest : MachineTest {
    void start(bool status_model = false, bool timer1 = false)
    {
        select_raster(status_model, timer1);
        testing::internal::CaptureStderr();
        reset_machine();
        banner = testing::internal::GetCapturedStderr();
        edges.clear();
        psx_host_set_vblank_present(host_vblank);
    }
    void TearDown() override
    {
        clear_selection();
        MachineTest::TearDown();
    }
    std::string banner;
};

using RasterClockDeathTest = RasterClockTest;

TEST_F(RasterClockTest, EdgesFollowTheRasterDeadlines)
{
    start();
    EXPECT_NE(banner.find("[input-raster-clock] experimental NTSC raster VBlank deadlines; first=551053; native IRQ "
                          "deferral/GPUSTAT/timers retained\n"),
              std::string::npos);
    ASSERT_EQ(interrupts_raster_comparison_active(), 1);
    EXPECT_EQ(interrupts_cycles_to_vblank(), FIRST_RISE);

    psx_advance_cycles(uint32_t(FIRST_RISE - 1));
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(interrupts_cycles_to_vblank(), 1u);
    psx_advance_cycles(THIRD_RISE - FIRST_RISE + 1 + 10);
    EXPECT_EQ(edges, (std::vector<uint64_t>{FIRST_RISE, SECOND_RISE, THIRD_RISE}));
    EXPECT_EQ(g_vblank_raise_count, 3u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 10u);
    EXPECT_EQ(interrupts_raster_pending(), 0u);

    InterruptsFieldState f{};
    interrupts_observer_field_state(&f);
    EXPECT_EQ(f.cycles_since_vblank, 10u);
    EXPECT_EQ(f.period, 566122u);  // third to fourth rise
    EXPECT_EQ(f.field, 0u);
    interrupts_observer_field_state(nullptr);
}

// Interlaced, the observer reports the raster clock's field as it flips.
TEST_F(RasterClockTest, ObserverFollowsTheInterlacedField)
{
    start();
    interrupts_raster_gp1(0x08000000u | 0x20u);
    psx_advance_cycles(uint32_t(FIRST_RISE + 7 * 2153));  // past line 261, where the field flips
    InterruptsFieldState f{};
    interrupts_observer_field_state(&f);
    EXPECT_EQ(f.field, 1u);
}

TEST_F(RasterClockTest, ObserverOnNativeTiming)
{
    psx_advance_cycles(1000);
    InterruptsFieldState f{};
    interrupts_observer_field_state(&f);
    EXPECT_EQ(f.cycles_since_vblank, 1000u);
    EXPECT_EQ(f.period, 564480u);
    EXPECT_EQ(f.field, NONE);
    psx_video_timing_set_pal(1);  // native timing observes PAL too
    interrupts_observer_field_state(&f);
    EXPECT_EQ(f.period, g_psx_vblank_cycles);
    EXPECT_NE(f.period, 564480u);
    psx_video_timing_set_pal(0);
    EXPECT_EQ(interrupts_raster_comparison_active(), 0);
    EXPECT_EQ(interrupts_source_snapshot_bytes(), 0u);
}

// The raster clock keeps sample boundaries coming with the sound processor's interrupt off.
TEST_F(RasterClockTest, SampleEventsIgnoreTheSoundInterruptEnable)
{
    psx_set_midframe_audio_pump([] {});
    psx_advance_cycles(1000);
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), NONE);
    start();
    psx_set_midframe_audio_pump([] {});
    psx_advance_cycles(1000);
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 536u);
    psx_set_midframe_audio_pump(nullptr);
}

TEST_F(RasterClockTest, Gp1MirrorMovesTheDeadline)
{
    start();
    interrupts_raster_gp1(0x07000000u | (240u << 10) | 16u);  // display lines 16..240
    EXPECT_EQ(interrupts_cycles_to_vblank(), 516612u);
    interrupts_raster_gp1(0x07000000u | (100u << 10) | 100u);  // an empty range never rises
    EXPECT_EQ(interrupts_cycles_to_vblank(), NONE);
    interrupts_raster_gp1(0x00000000u);  // reset: 16..256 again
    EXPECT_EQ(interrupts_cycles_to_vblank(), FIRST_RISE);

    // Display area and mode go into the clock's state as they are.
    interrupts_raster_gp1(0x05000000u | (37u << 10));
    interrupts_raster_gp1(0x08000000u | 0x24u | 0x40u);
    uint8_t wire[80];
    interrupts_raster_wire_write(wire);
    uint32_t mode, y_start;
    std::memcpy(&mode, wire + 16 + 7 * 4, 4);
    std::memcpy(&y_start, wire + 16 + 12 * 4, 4);
    EXPECT_EQ(mode, 0x64u);
    EXPECT_EQ(y_start, 37u);
}

// A range written mid-field that brings the rise closer reschedules the
// clock: the next advance stops at the new edge, not at the old one.
TEST_F(RasterClockTest, AnEarlierRiseIsHonouredByTheNextAdvance)
{
    start();
    psx_advance_cycles(1000);
    interrupts_raster_gp1(0x07000000u | (240u << 10) | 16u);
    ASSERT_EQ(interrupts_cycles_to_vblank(), 516612u - 1000u);
    EXPECT_EQ(psx_devices_next_event_cycle(), 516612u);
    EXPECT_EQ(psx_devices_quiet(), 1);
    psx_advance_cycles(516612u - 1000u + 10u);
    EXPECT_EQ(edges, (std::vector<uint64_t>{516612u}));
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 10u);
}

// Each mirrored GP1 command sets only its own fields of the clock, whatever
// its parameter bits; the rest leave the clock as it was.
TEST_F(RasterClockTest, Gp1MirrorSetsOnlyItsOwnFields)
{
    start();
    struct Fields {
        uint32_t mode, start, end, y_start;
        bool operator==(const Fields&) const = default;
    };
    auto fields = [] {
        uint8_t wire[80];
        interrupts_raster_wire_write(wire);
        Fields f;
        std::memcpy(&f.mode, wire + 44, 4);
        std::memcpy(&f.start, wire + 48, 4);
        std::memcpy(&f.end, wire + 52, 4);
        std::memcpy(&f.y_start, wire + 64, 4);
        return f;
    };
    const Fields set = {0x24, 20, 250, 7};
    struct Row {
        uint32_t word;
        Fields after;
    } rows[] = {
        {0x00FFFFFFu, {0, 16, 256, 0}},                      // reset ignores its parameter
        {0x05000000u | (33u << 10) | 0x3FFu, {0x24, 20, 250, 33}},  // display area: the top only
        {0x07000000u | (240u << 10) | 17u, {0x24, 17, 240, 7}},
        {0x08000000u | 0xF7u, {0xF7, 20, 250, 7}},
        {0x08FFFF41u, {0x41, 20, 250, 7}},
        {0x01FFFFFFu, set}, {0x02FFFFFFu, set}, {0x03000001u, set}, {0x04000003u, set},
        {0x06FFFFFFu, set}, {0x09000001u, set}, {0x10000007u, set}, {0x20FFFFFFu, set},
    };
    for (const Row& row : rows) {
        interrupts_raster_gp1(0x07000000u | (250u << 10) | 20u);
        interrupts_raster_gp1(0x05000000u | (7u << 10));
        interrupts_raster_gp1(0x08000024u);
        ASSERT_EQ(fields(), set);
        interrupts_raster_gp1(row.word);
        const Fields got = fields();
        EXPECT_EQ(got, row.after) << std::hex << row.word << ": mode " << got.mode << " start " << std::dec
                                  << got.start << " end " << got.end << " top " << got.y_start;
    }
}

// On native timing the mirror is off: GP1 words neither touch the clock nor
// stop the machine.
TEST_F(RasterClockTest, NativeTimingIgnoresTheGp1Mirror)
{
    psx_advance_cycles(1000);
    for (uint32_t word : {0x00000000u, 0x05000400u, 0x07040010u, 0x08000024u}) interrupts_raster_gp1(word);
    EXPECT_EQ(interrupts_raster_comparison_active(), 0);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 564480u - 1000u);
    uint32_t bits = 0;
    EXPECT_EQ(interrupts_raster_gpu_status(&bits), 0);
}

// A new selection forgets that the last load carried the raster records, so
// a restore without them is refused again.
TEST_F(RasterClockTest, ReselectionForgetsTheLoadedRasterRecords)
{
    start();
    interrupts_note_state_load(1);
    ASSERT_TRUE(input_route_raster::state_load_raster_present());
    start();
    EXPECT_FALSE(input_route_raster::state_load_raster_present());
}

TEST_F(RasterClockTest, StatusModelSuppliesLineAndFieldBits)
{
    start(true);
    EXPECT_NE(banner.find("[input-raster-status] experimental source GPUSTAT31/13; native readiness and rendering "
                          "retained\n"),
              std::string::npos);
    uint32_t bits = 0;
    ASSERT_EQ(interrupts_raster_gpu_status(&bits), 1);
    EXPECT_EQ(bits, 1u << 13);  // field 0, line y 0
    interrupts_raster_gp1(0x05000000u | (1u << 10));  // display top at VRAM line 1
    psx_advance_cycles(uint32_t(FIRST_RISE + 5));
    ASSERT_EQ(interrupts_raster_gpu_status(&bits), 1);
    EXPECT_EQ(bits, (1u << 31) | (1u << 13));  // in blank the line is the display top

    uint8_t block[92];
    ASSERT_EQ(interrupts_source_snapshot_bytes(), 92u);
    interrupts_source_snapshot_write(block);
    uint32_t mode;
    std::memcpy(&mode, block + 4, 4);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(interrupts_raster_gpu_status(nullptr), 0);
    interrupts_source_snapshot_write(nullptr);

    // With the clock but without the status model GPUSTAT keeps its own bits.
    clear_selection();
    start(false);
    bits = 0x1234;
    EXPECT_EQ(interrupts_raster_gpu_status(&bits), 0);
    EXPECT_EQ(bits, 0x1234u);
}

TEST_F(RasterClockTest, RootCounterCountsTheClocksHBlanks)
{
    start(false, true);
    ASSERT_EQ(timers_source_raster_enabled(), 1u);
    psx_write_word(0x1F801110 + 8, 0xFFFF);
    psx_write_word(0x1F801110 + 4, timer_mode::CLOCK_SOURCE_A);
    psx_advance_cycles(uint32_t(FIRST_RISE));
    EXPECT_EQ(psx_read_word(0x1F801110) & 0xFFFF, 256u);  // one per line body ended
}

// On the system clock the root counter is brought up to each advance's end,
// not only to the line events inside it.
TEST_F(RasterClockTest, RootCounterOnTheSystemClockFollowsEveryAdvance)
{
    start(false, true);
    psx_write_word(0x1F801110 + 8, 0xFFFF);
    psx_write_word(0x1F801110 + 4, 0);
    psx_write_word(0x1F801110, 0);
    for (uint32_t step : {1u, 7u, 300u, 1000u}) {
        const uint32_t before = psx_read_word(0x1F801110) & 0xFFFF;
        psx_advance_cycles(step);
        EXPECT_EQ((psx_read_word(0x1F801110) & 0xFFFF) - before, step) << step;
    }
}

TEST_F(RasterClockTest, WiresCarryTheClockAndRefuseBadRecords)
{
    start();
    psx_advance_cycles(700001);
    uint8_t wire[80];
    interrupts_raster_wire_write(wire);
    uint8_t block[92];
    interrupts_source_snapshot_write(block);
    const uint32_t since = interrupts_get_cycles_since_vblank();

    psx_advance_cycles(500000);  // past the second rise
    uint8_t moved[80];
    interrupts_raster_wire_write(moved);
    ASSERT_NE(std::memcmp(wire, moved, 80), 0);
    ASSERT_EQ(interrupts_raster_wire_read(wire, 80), 1);
    interrupts_raster_wire_write(moved);
    EXPECT_EQ(std::memcmp(wire, moved, 80), 0);
    EXPECT_EQ(interrupts_cycles_to_vblank(), SECOND_RISE - 700001);  // the deadline follows the restored clock

    // A fraction that disagrees with the cycle is named; remaining 250 in a tail is refused silently.
    uint8_t bad[80];
    std::memcpy(bad, wire, 80);
    bad[16] ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(interrupts_raster_wire_read(bad, 80), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[raster-wire] refusing raster state: fraction "),
              std::string::npos);
    std::memcpy(bad, wire, 80);
    const uint32_t tail = 1, too_long = 250;
    std::memcpy(bad + 24, &tail, 4);
    std::memcpy(bad + 20, &too_long, 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(interrupts_raster_wire_read(bad, 80), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(interrupts_raster_wire_read(wire, 79), 0);

    // "ISR1": validated without applying, then applied with its pending count.
    uint8_t other[92];
    std::memcpy(other, block, 92);
    other[4] = 3;  // the status model is off
    EXPECT_EQ(interrupts_source_snapshot_read(other, 92, 0), 0);
    std::memcpy(other, block, 92);
    other[0] ^= 0xFF;
    EXPECT_EQ(interrupts_source_snapshot_read(other, 92, 0), 0);
    EXPECT_EQ(interrupts_source_snapshot_read(block, 0, 0), 0);
    std::memcpy(other, block, 92);
    other[8] = 1;
    EXPECT_EQ(interrupts_source_snapshot_read(other, 92, 1), 1);
    EXPECT_EQ(interrupts_raster_pending(), 1u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);
    interrupts_source_snapshot_write(other);
    EXPECT_EQ(std::memcmp(other + 12, block + 12, 80), 0);
    (void)since;

    // The interrupt timing wire carries the pending rise, as a flag.
    uint8_t timing[64];
    interrupts_timing_wire_write(timing);
    EXPECT_EQ(timing[16], 1u);
    timing[16] = 5;
    ASSERT_EQ(interrupts_timing_wire_read(timing, 64), 1);
    EXPECT_EQ(interrupts_raster_pending(), 1u);
    timing[16] = 0;
    ASSERT_EQ(interrupts_timing_wire_read(timing, 64), 1);
    EXPECT_EQ(interrupts_raster_pending(), 0u);
}

// "ISR1" read without applying checks the whole block and changes nothing;
// applied, it puts the clock back and reschedules it.
TEST_F(RasterClockTest, IsrBlockChecksWithoutApplyingAndRestoresTheClock)
{
    start();
    psx_advance_cycles(700001);
    uint8_t block[92];
    interrupts_source_snapshot_write(block);
    psx_advance_cycles(500000);  // past the second rise
    uint8_t now[80], after[80];
    interrupts_raster_wire_write(now);

    EXPECT_EQ(interrupts_source_snapshot_read(nullptr, 92, 0), 0);
    uint8_t bad[92];
    std::memcpy(bad, block, 92);
    bad[8] = 2;  // two undelivered rises
    EXPECT_EQ(interrupts_source_snapshot_read(bad, 92, 0), 0);
    std::memcpy(bad, block, 92);
    bad[12 + 16] ^= 1;  // the clock's fraction
    testing::internal::CaptureStderr();
    EXPECT_EQ(interrupts_source_snapshot_read(bad, 92, 0), 0);
    testing::internal::GetCapturedStderr();

    std::memcpy(bad, block, 92);
    bad[8] = 1;
    EXPECT_EQ(interrupts_source_snapshot_read(bad, 92, 0), 1);
    EXPECT_EQ(interrupts_raster_pending(), 0u);
    interrupts_raster_wire_write(after);
    EXPECT_EQ(std::memcmp(now, after, 80), 0);

    const uint64_t cycle = psx_cycle_count;
    ASSERT_EQ(interrupts_source_snapshot_read(block, 92, 1), 1);
    interrupts_raster_wire_write(after);
    EXPECT_EQ(std::memcmp(block + 12, after, 80), 0);
    EXPECT_EQ(interrupts_cycles_to_vblank(), SECOND_RISE - 700001);
    EXPECT_EQ(psx_devices_next_event_cycle(), cycle + SECOND_RISE - 700001);
}

// The interrupt timing wire carries every field through a read and a write;
// a wire of another size, none, or with a deferral count above 1 is refused
// and changes nothing.
TEST_F(RasterClockTest, TimingWireCarriesEveryField)
{
    start();
    uint8_t want[64];
    auto put32 = [&](int at, uint32_t v) { std::memcpy(want + at, &v, 4); };
    auto put64 = [&](int at, uint64_t v) { std::memcpy(want + at, &v, 8); };
    put32(0, 73640), put32(4, 1), put32(8, 1), put32(12, 563968);  // field clock
    put32(16, 1);                                                   // raster rise pending
    put32(20, 0x55), put64(24, 0x123456789ull);                     // serial progress
    put64(32, 0xABCDEF12345ull);                                    // cooldown
    put32(40, 0x80010000), put32(44, 0x80020000), put32(48, 0x400); // interrupt slot
    put32(52, 0x80030000), put32(56, 0x80040000), put32(60, 1);     // deferral
    ASSERT_EQ(interrupts_timing_wire_read(want, 64), 1);
    uint8_t got[64];
    interrupts_timing_wire_write(got);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 64), std::vector<uint8_t>(want, want + 64));
    EXPECT_EQ(interrupts_raster_pending(), 1u);
    EXPECT_EQ(interrupts_source_irq_slot_live(), 1);

    uint8_t bad[64];
    std::memcpy(bad, want, 64);
    bad[60] = 2;
    bad[0] ^= 1;
    EXPECT_EQ(interrupts_timing_wire_read(bad, 64), 0);
    EXPECT_EQ(interrupts_timing_wire_read(want, 63), 0);
    EXPECT_EQ(interrupts_timing_wire_read(nullptr, 64), 0);
    interrupts_timing_wire_write(got);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 64), std::vector<uint8_t>(want, want + 64));
    std::memset(want + 40, 0, 12);  // an empty interrupt slot
    ASSERT_EQ(interrupts_timing_wire_read(want, 64), 1);
    EXPECT_EQ(interrupts_source_irq_slot_live(), 0);
}

// While the raster clock runs the GPU's state section ends with its "ISR1"
// block, and every register is range-checked even without the queue model:
// a bad register or a bad clock block refuses the section, a register block
// alone is the wrong size, and a load puts the clock back.
TEST_F(RasterClockTest, GpuSectionEndsWithTheRasterBlockAndChecksEveryRegister)
{
    start();
    gpu_init();
    ASSERT_EQ(gpu_snapshot_bytes(), 296u + 92u);
    psx_advance_cycles(700001);
    std::vector<uint8_t> section(gpu_snapshot_bytes());
    gpu_snapshot_write(section.data());
    uint8_t block[92];
    interrupts_source_snapshot_write(block);
    EXPECT_EQ(std::vector<uint8_t>(section.begin() + 296, section.end()), std::vector<uint8_t>(block, block + 92));
    psx_advance_cycles(500000);  // past the second rise
    const uint32_t to_vblank = interrupts_cycles_to_vblank();
    ASSERT_EQ(gpu_snapshot_validate(section.data(), uint32_t(section.size())), 1);
    EXPECT_EQ(interrupts_cycles_to_vblank(), to_vblank) << "checking changes nothing";
    EXPECT_EQ(gpu_snapshot_length_accepted(296), 0);
    EXPECT_EQ(gpu_snapshot_validate(section.data(), 296), 0);
    const struct {
        const char* what;
        uint32_t offset;
        uint8_t value;
    } damage[] = {
        {"texture page x", 0, 16},
        {"collecting none of nothing", 140, 1},
        {"two undelivered rises", 296 + 8, 2},
    };
    for (const auto& d : damage) {
        std::vector<uint8_t> bad = section;
        bad[d.offset] = d.value;
        EXPECT_EQ(gpu_snapshot_validate(bad.data(), uint32_t(bad.size())), 0) << d.what;
        EXPECT_EQ(gpu_snapshot_read(bad.data(), uint32_t(bad.size())), 0) << d.what;
        EXPECT_EQ(interrupts_cycles_to_vblank(), to_vblank) << d.what << ": a refused section changes nothing";
    }
    ASSERT_EQ(gpu_snapshot_read(section.data(), uint32_t(section.size())), 1);
    EXPECT_EQ(interrupts_cycles_to_vblank(), SECOND_RISE - 700001);
}

// The GPU's ports feed the clock: a GP1 display-area word reaches its mirror,
// and GPUSTAT takes the odd-line and field bits from it.
TEST_F(RasterClockTest, GpuPortsFeedTheRasterClock)
{
    start(true);
    gpu_init();
    gpu_write_gp1(0x05000000u | (1u << 10));  // display top at VRAM line 1
    psx_advance_cycles(uint32_t(FIRST_RISE + 5));
    EXPECT_EQ(gpu_read_gpustat() & ((1u << 31) | (1u << 13)), (1u << 31) | (1u << 13));
    psx_advance_cycles(3000);  // into line 1: the display's first line
    psx_devices_service_to_now();  // as a register access does
    uint32_t bits = 0;
    ASSERT_EQ(interrupts_raster_gpu_status(&bits), 1);
    EXPECT_EQ(gpu_read_gpustat() & ((1u << 31) | (1u << 13)), bits);
}

TEST_F(RasterClockTest, IsrBlockOnNativeTiming)
{
    uint8_t block[92] = {};
    EXPECT_EQ(interrupts_source_snapshot_read(block, 0, 1), 1);
    EXPECT_EQ(interrupts_source_snapshot_read(block, 92, 0), 0);
    uint8_t untouched[92];
    std::memset(untouched, 0xA5, sizeof untouched);
    interrupts_source_snapshot_write(untouched);
    EXPECT_EQ(untouched[0], 0xA5);
    EXPECT_EQ(untouched[91], 0xA5);
}

TEST_F(RasterClockTest, PerturbationsBendOneField)
{
    start();
    testing::internal::CaptureStderr();
    EXPECT_EQ(interrupts_raster_perturb("raster_rises"), 1);
    EXPECT_EQ(interrupts_raster_perturb("raster_fraction"), 1);
    EXPECT_EQ(interrupts_raster_perturb("raster_cycle"), 1);
    EXPECT_EQ(interrupts_raster_perturb("raster_line"), 0);
    EXPECT_EQ(interrupts_raster_perturb(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tas-stateio] negative control: raster.rises -> 1\n"
              "[tas-stateio] negative control: raster.fraction -> 1\n"
              "[tas-stateio] negative control: raster.cycle -> 1\n");
    EXPECT_EQ(interrupts_timing_perturb("irq_cooldown"), 1);
    EXPECT_EQ(psx_interrupt_cooldown_active(), 1);
    EXPECT_EQ(interrupts_timing_perturb("raster_rises"), 0);
}

// A memory-card exchange in progress holds the raster clock's rise as it
// holds the native edge; once the exchange ends the held rise fires at the next service.
int32_t g_card_active = 0;
TEST_F(RasterClockTest, AMemoryCardExchangeHoldsTheRise)
{
    start();
    PsxPadServices h{};
    h.sio_get_seq = [] { return 1u; };  // progress seen by the first service
    h.sio_card_protocol_active = [] { return g_card_active; };
    pad_services_install(&h);
    g_card_active = 1;
    psx_advance_cycles(uint32_t(FIRST_RISE + 10));
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(interrupts_raster_pending(), 1u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);
    g_card_active = 0;
    psx_advance_cycles(1);  // the first service after the exchange fires it
    EXPECT_EQ(edges, std::vector<uint64_t>{FIRST_RISE + 10});
    EXPECT_EQ(interrupts_raster_pending(), 0u);
}

TEST_F(RasterClockDeathTest, UnsupportedSituationsStopWithStatusFour)
{
    start();
    EXPECT_EXIT(run_as_host([] { interrupts_set_cycles_since_vblank(5); }), testing::ExitedWithCode(4),
                "\\[input-field-clock\\] refuse: comparison profile restore without BS_SEC_RASTER \\(raster clock "
                "would be a stub\\)");
    interrupts_note_state_load(1);
    EXPECT_EQ(interrupts_set_cycles_since_vblank(5), video_timing::COMPARISON_RASTER);

    EXPECT_EXIT(run_as_host([] { interrupts_raster_gp1(0x08000008u); }), testing::ExitedWithCode(4),
                "\\[input-raster-clock\\] unsynchronized GP1 or unsupported PAL mode");
    EXPECT_EXIT(run_as_host([] {
                    psx_cycle_count += 3;
                    interrupts_raster_gp1(0x05000000u);
                }),
                testing::ExitedWithCode(4), "\\[input-raster-clock\\] unsynchronized GP1 or unsupported PAL mode");
    EXPECT_EXIT(run_as_host([] {
                    select_raster(true, false);
                    reset_machine();
                    psx_cycle_count += 3;
                    uint32_t bits = 0;
                    interrupts_raster_gpu_status(&bits);
                }),
                testing::ExitedWithCode(4), "\\[input-raster-status\\] unsynchronized GPUSTAT read");
    EXPECT_EXIT(run_as_host([] {
                    interrupts_raster_set_pending(1);
                    interrupts_advance_cycles(uint32_t(FIRST_RISE));
                }),
                testing::ExitedWithCode(4),
                "\\[input-raster-clock\\] more than one undelivered VBlank; comparison unsupported");
}

// A PAL mode left from native timing cannot be observed under a comparison clock.
TEST_F(RasterClockDeathTest, ObservingPalUnderTheComparisonClockStops)
{
    EXPECT_EXIT(run_as_host([] {
                    psx_video_timing_set_pal(1);
                    select_raster(false, false);
                    video_timing_select_comparison_clock();
                    InterruptsFieldState f{};
                    interrupts_observer_field_state(&f);
                }),
                testing::ExitedWithCode(4), "NTSC comparison profile cannot run PAL display mode");
}

TEST(RasterSelectionDeathTest, StatusModelNeedsTheRasterClock)
{
    clear_selection();
    setenv("PSX_GPU_STATUS_MODEL", "calderine-2.2.2-raster", 1);
    EXPECT_EXIT(run_as_host([] { interrupts_init(); }), testing::ExitedWithCode(4),
                "\\[input-raster-status\\] invalid model or missing NTSC raster clock");
    select_raster(false, false);
    setenv("PSX_GPU_STATUS_MODEL", "calderine-2.2.2", 1);
    EXPECT_EXIT(run_as_host([] { interrupts_init(); }), testing::ExitedWithCode(4),
                "\\[input-raster-status\\] invalid model or missing NTSC raster clock");
    clear_selection();
}

}  // namespace
