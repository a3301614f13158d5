#include <cstdlib>
#include <vector>

#include "machine_fixture.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/input_route_raster.h"
#include "tests/support/halts.h"

namespace {

std::vector<uint64_t> edges;  // the counter at every host per-VBlank call
void host_vblank() { edges.push_back(psx_cycle_count); }

struct VideoTimingTest : MachineTest {
    void SetUp() override
    {
        MachineTest::SetUp();
        edges.clear();
        psx_host_set_vblank_present(host_vblank);
    }
};

TEST_F(VideoTimingTest, FieldLengthPerStandardAndTwoEdgesInOneAdvance)
{
    struct Case {
        int pal;
        uint32_t field;
    };
    for (Case c : {Case{0, 564480}, Case{1, 677376}}) {
        SetUp();
        psx_video_timing_set_pal(c.pal);
        psx_advance_cycles(c.field - 1);
        EXPECT_TRUE(edges.empty());
        EXPECT_EQ(interrupts_get_stat() & 1, 0u);
        psx_advance_cycles(1);
        EXPECT_EQ(edges, std::vector<uint64_t>{c.field});
        EXPECT_EQ(interrupts_get_stat() & 1, 1u);
        EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);

        // Two periods in one advance: each edge at its own cycle.
        psx_advance_cycles(2 * c.field);
        EXPECT_EQ(edges, (std::vector<uint64_t>{c.field, 2ull * c.field, 3ull * c.field}));
        EXPECT_EQ(g_vblank_raise_count, 3u);
    }
}

TEST_F(VideoTimingTest, LateServiceFiresEveryDueEdge)
{
    interrupts_advance_cycles(2 * 564480 + 7);
    EXPECT_EQ(edges.size(), 2u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 7u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 564480u - 7u);
}

TEST_F(VideoTimingTest, SwitchingStandardReportsChangeOnce)
{
    const uint32_t gen = psx_video_timing_generation();
    EXPECT_EQ(psx_video_timing_set_pal(1), 1);
    EXPECT_EQ(psx_video_timing_set_pal(1), 0);
    EXPECT_EQ(psx_video_timing_generation(), gen + 1);
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    EXPECT_EQ(g_psx_hblank_cycles, 2157u);
    EXPECT_EQ(g_psx_lines_per_frame, 314u);
    EXPECT_EQ(psx_video_timing_set_pal(0), 1);  // and back: every constant is NTSC's again
    EXPECT_EQ(g_psx_vblank_cycles, 564480u);
    EXPECT_EQ(g_psx_hblank_cycles, 2146u);
    EXPECT_EQ(g_psx_lines_per_frame, 263u);
    EXPECT_EQ(psx_video_timing_generation(), gen + 2);
}

// A restored phase: the next edge comes a field after the restored one began;
// each edge resets the interrupt dispatch count.
TEST_F(VideoTimingTest, ARestoredPhaseSetsTheNextEdge)
{
    static int s_resets;
    PsxVideoTimingHooks hooks = {};
    hooks.irq_dispatch_count_reset = [] { ++s_resets; };
    video_timing_hooks_install(&hooks);
    s_resets = 0;
    EXPECT_EQ(interrupts_set_cycles_since_vblank(564000), 0);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 564000u);
    EXPECT_EQ(interrupts_cycles_to_vblank(), 480u);
    psx_advance_cycles(480);
    EXPECT_EQ(edges, std::vector<uint64_t>{480});
    EXPECT_EQ(s_resets, 1);
    video_timing_hooks_reset_defaults();
}

uint32_t card_seq;
int32_t card_active;
uint32_t get_seq() { return card_seq; }
int32_t protocol_active() { return card_active; }

TEST_F(VideoTimingTest, MemoryCardExchangeHoldsTheEdgeUntilItStalls)
{
    PsxPadServices h{};
    h.sio_get_seq = get_seq;
    h.sio_card_protocol_active = protocol_active;
    pad_services_install(&h);
    card_seq = 0;
    card_active = 1;

    card_seq = 1;  // progress seen by the first service, at cycle 0
    psx_advance_cycles(564480 + 2000);
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u);

    // Ten fields without progress release it, and every edge held back fires.
    psx_advance_cycles(uint32_t(10ull * 564480 - psx_cycle_count - 1));
    EXPECT_TRUE(edges.empty());
    psx_advance_cycles(1);
    EXPECT_EQ(edges, std::vector<uint64_t>(10, 10ull * 564480));
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);

    // Progress later in the run holds the edge again, counted from that progress.
    card_seq = 2;
    edges.clear();
    psx_advance_cycles(564480 + 2000);
    EXPECT_TRUE(edges.empty());
}

// A baseline taken between services (as after a state load) counts as the
// exchange's last progress, with the sequence number it saw.
TEST_F(VideoTimingTest, ASerialBaselineCountsAsProgress)
{
    PsxPadServices h{};
    h.sio_get_seq = get_seq;
    h.sio_card_protocol_active = protocol_active;
    pad_services_install(&h);
    card_seq = 0;
    card_active = 0;
    psx_advance_cycles(1000);
    card_active = 1;
    card_seq = 9;
    interrupts_vblank_sio_baseline();
    psx_advance_cycles(uint32_t(10ull * 564480 - 1));
    EXPECT_TRUE(edges.empty());
    psx_advance_cycles(1);
    EXPECT_EQ(edges, std::vector<uint64_t>(10, 1000 + 10ull * 564480));
}

std::vector<uint64_t> pump_cycles;
void pump() { pump_cycles.push_back(psx_cycle_count); }
uint32_t spu_ctrl_value;
uint32_t spu_ctrl() { return spu_ctrl_value; }

TEST_F(VideoTimingTest, SoundSampleEventsLandOnSampleBoundaries)
{
    PsxMediaServices h{};
    h.spu_ctrl_read = spu_ctrl;
    media_services_install(&h);
    psx_spu_sample_events_forget_mode();
    unsetenv("PSX_SPU_SAMPLE_EVENTS");
    pump_cycles.clear();
    psx_set_midframe_audio_pump(pump);

    spu_ctrl_value = 0;
    psx_advance_cycles(1000);
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 0xFFFFFFFFu);
    spu_ctrl_value = 1u << 6;  // a register write, which syncs the devices
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 536u);

    psx_advance_cycles(1536 - 1000 + 768);  // to 2304: boundaries 1536 and 2304
    EXPECT_EQ(pump_cycles, (std::vector<uint64_t>{1536, 2304}));
    EXPECT_EQ(psx_spu_sample_event_cycles_to_next(), 768u);  // a boundary is never due
}

int audio_calls;
TEST_F(VideoTimingTest, SampleEventSwitchIsOffOnlyForExactlyZero)
{
    PsxMediaServices h{};
    h.spu_ctrl_read = spu_ctrl;
    media_services_install(&h);
    spu_ctrl_value = 1u << 6;
    psx_set_midframe_audio_pump(pump);
    for (auto [text, on] : {std::pair{"00", true}, std::pair{"0", false}, std::pair{"1", true}}) {
        setenv("PSX_SPU_SAMPLE_EVENTS", text, 1);
        psx_spu_sample_events_forget_mode();
        EXPECT_EQ(psx_spu_sample_event_cycles_to_next() != 0xFFFFFFFFu, on) << text;
    }
    // Off, or with no pump, a boundary passes without a call.
    setenv("PSX_SPU_SAMPLE_EVENTS", "0", 1);
    psx_spu_sample_events_forget_mode();
    audio_calls = 0;
    psx_set_midframe_audio_pump([] { ++audio_calls; });
    psx_advance_cycles(uint32_t(768 - psx_cycle_count % 768));
    EXPECT_EQ(audio_calls, 0);
    unsetenv("PSX_SPU_SAMPLE_EVENTS");
    psx_spu_sample_events_forget_mode();
    psx_set_midframe_audio_pump(nullptr);
    psx_advance_cycles(768);
    ASSERT_EQ(psx_cycle_count % 768, 0u);
    psx_devices_mmio_sync();  // a service at the boundary itself
}

int audio_pumps;
void count_pump() { ++audio_pumps; }

TEST_F(VideoTimingTest, EdgeRunsCycleScaleGatesAndAudioPump)
{
    static uint8_t gate_byte;
    psx_guest_cycle_scale_set(4);
    psx_guest_cycle_scale_set_ram_reader([](uint32_t, uint32_t) -> uint32_t { return gate_byte; });
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80001000, 1, 0xFF, 0x2A), 1);
    audio_pumps = 0;
    psx_set_midframe_audio_pump(count_pump);

    gate_byte = 0x2A;
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    psx_advance_cycles(564480);
    EXPECT_EQ(psx_guest_cycle_scale(), 4u);
    EXPECT_EQ(audio_pumps, 1);
    psx_guest_cycle_scale_set_ram_reader(nullptr);
}

}  // namespace

namespace {

struct FieldClockTest : VideoTimingTest {
    void SetUp() override
    {
        setenv("PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-ntsc-fields", 1);
        setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
        VideoTimingTest::SetUp();
    }
    void TearDown() override
    {
        unsetenv("PSX_INPUT_ROUTE_FIELD_MODEL");
        unsetenv("PSX_INPUT_ROUTE_FILE");
        VideoTimingTest::TearDown();
    }
    // The edges' spacing over the next n fields.
    std::vector<uint64_t> field_lengths(int n)
    {
        edges.clear();
        uint64_t last = psx_cycle_count;
        std::vector<uint64_t> lengths;
        for (int i = 0; i < n; ++i) {
            psx_advance_cycles(interrupts_cycles_to_vblank());
            lengths.push_back(edges.back() - last);
            last = edges.back();
        }
        return lengths;
    }
};

// Lines of 3412.5 GPU clocks at 103896/65536 GPU clocks a cycle, rounded up to
// whole cycles with the remainder carried (figures from a model of the clock).
TEST_F(FieldClockTest, FieldLengthsFollowTheGpuClockAndInterlace)
{
    testing::internal::CaptureStderr();
    interrupts_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[input-field-clock] experimental cold-boot NTSC field durations; first=566122, "
              "ratio=103896/65536\n");
    ASSERT_EQ(video_timing_field_clock_active(), 1);
    EXPECT_EQ(field_lengths(4), (std::vector<uint64_t>{566122, 566121, 566121, 566122}));
    // The clock has already measured the fifth field.
    uint32_t words[4];
    interrupts_field_clock_get(words);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), (std::vector<uint32_t>{73640, 1, 0, 566121}));

    static int interlaced = 1;
    PsxVideoTimingHooks hooks{};
    hooks.gpu_interlaced = [] { return interlaced; };
    video_timing_hooks_install(&hooks);
    testing::internal::CaptureStderr();
    interrupts_init();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(field_lengths(4), (std::vector<uint64_t>{566122, 563968, 566122, 563969}));
    video_timing_hooks_reset_defaults();

    // Powered on, the GPU tells the clock whether GP1(08h) asked for interlace.
    gpu_init();
    gpu_set_vblank_callback(host_vblank);  // the GPU's tick now takes the edge
    gpu_write_gp1(0x08000020);
    testing::internal::CaptureStderr();
    interrupts_init();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(field_lengths(4), (std::vector<uint64_t>{566122, 563968, 566122, 563969}));
    gpu_set_vblank_callback(nullptr);
    video_timing_hooks_reset_defaults();
}

// Over runs that switch interlace on and off, every edge falls where the
// whole run's GPU clocks (3412.5 a line) land, rounded up to a cycle, and the
// observer reports the field the clock is in. The second run's 38th edge
// lands on a whole cycle (9990 lines), where rounding up adds nothing.
TEST_F(FieldClockTest, EdgesFollowTheWholeRunsGpuClocks)
{
    static int edge = 0;
    static bool (*interlaced_at)(int) = nullptr;
    const struct {
        bool (*interlaced_at)(int);
        int edges;
    } runs[] = {
        {[](int k) { return (k >= 3 && k < 12) || k >= 17; }, 30},
        {[](int k) { return k == 3 || k == 10 || k == 20 || k == 30; }, 40},
    };
    PsxVideoTimingHooks hooks{};
    hooks.gpu_interlaced = [] { return int32_t(interlaced_at(edge)); };
    video_timing_hooks_install(&hooks);
    for (const auto& run : runs) {
        interlaced_at = run.interlaced_at;
        testing::internal::CaptureStderr();
        interrupts_init();
        testing::internal::GetCapturedStderr();
        edge = 0;
        edges.clear();
        const uint64_t start = psx_cycle_count;
        uint64_t lines = 263;  // the power-on field
        uint32_t flag = 0;
        for (int k = 0; k < run.edges; ++k) {
            psx_advance_cycles(interrupts_cycles_to_vblank());
            ASSERT_EQ(edges.back() - start, (lines * 6825 / 2 * 65536 + 103895) / 103896) << "edge " << k;
            // The edge measured the next field.
            uint32_t next = 263;
            if (!interlaced_at(k)) {
                flag = 0;
            } else {
                next = flag ? 263 : 262;
                flag ^= 1;
            }
            lines += next;
            InterruptsFieldState f{};
            interrupts_observer_field_state(&f);
            EXPECT_EQ(f.field, flag) << "edge " << k;
            EXPECT_EQ(f.period, (lines * 6825 / 2 * 65536 + 103895) / 103896 - (edges.back() - start)) << "edge " << k;
            ++edge;
        }
    }
    video_timing_hooks_reset_defaults();
}

// A restored phase under the field clock (the image had its raster section)
// answers which comparison clock runs.
TEST_F(FieldClockTest, ARestoredPhaseAnswersTheFieldClock)
{
    testing::internal::CaptureStderr();
    interrupts_init();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(video_timing_field_clock_active(), 1);
    interrupts_note_state_load(1);
    EXPECT_EQ(interrupts_set_cycles_since_vblank(5), video_timing::COMPARISON_FIELDS);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 5u);
    interrupts_note_state_load(0);
}

using FieldClockDeathTest = FieldClockTest;

TEST_F(FieldClockDeathTest, BadSelectionsAndPalStopWithStatusFour)
{
    unsetenv("PSX_INPUT_ROUTE_FILE");
    EXPECT_EXIT(run_as_host([] { interrupts_init(); }), testing::ExitedWithCode(4),
                "\\[input-field-clock\\] invalid model or missing input route");
    setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
    setenv("PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-pal", 1);
    EXPECT_EXIT(run_as_host([] { interrupts_init(); }), testing::ExitedWithCode(4),
                "\\[input-field-clock\\] invalid model or missing input route");
    setenv("PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-ntsc-fields", 1);
    EXPECT_EXIT(run_as_host([] {
                    interrupts_init();
                    psx_video_timing_set_pal(1);
                }),
                testing::ExitedWithCode(4), "\\[input-field-clock\\] NTSC comparison profile cannot run PAL display mode");
}

}  // namespace
