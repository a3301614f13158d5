// State images under the raster comparison clock: the raster records and the
// "ISR1" block travel with the image, bad records and mismatched profiles are
// refused, and a comparison clock never restores a VBlank phase it cannot place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "savestate_fixture.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/savestate/input_route_observer.h"
#include "runtime/savestate/state_digests.h"
#include "tests/support/halts.h"

namespace {

using savestate_test::Bytes;

std::string TempRead(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
using savestate_test::le32;
using savestate_test::put32;

size_t record_of(const Bytes& image, uint32_t id)
{
    size_t at = 36;
    for (uint32_t i = 0; i < le32(image, 28) && at + 16 <= image.size(); ++i) {
        if (le32(image, at) == id) return at;
        at += 16 + le32(image, at + 8);
    }
    return 0;
}

class RasterStateImage : public savestate_test::Machine {
protected:
    void SetUp() override
    {
        setenv("PSX_INPUT_ROUTE_FIELD_MODEL", model(), 1);
        setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
        testing::internal::CaptureStderr();
        Machine::SetUp();
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        Machine::TearDown();
        unsetenv("PSX_INPUT_ROUTE_FIELD_MODEL");
        unsetenv("PSX_INPUT_ROUTE_FILE");
        // Back to native timing for whoever runs next in this process.
        interrupts_init();
    }
    virtual const char* model() const { return "calderine-2.2.2-ntsc-raster"; }
    savestate_test::Environment env_;
};

TEST_F(RasterStateImage, RasterRecordsAndIsrBlockRoundTrip)
{
    ASSERT_EQ(interrupts_raster_comparison_active(), 1);
    cpu_.pc = 0x80010000;
    psx_advance_cycles(700001);
    const Bytes image = save(true);
    EXPECT_EQ(le32(image, 28), 24u);  // the catalog's 23 and the raster records
    const size_t raster_at = record_of(image, 27), gpu_at = record_of(image, 7);
    ASSERT_TRUE(raster_at && gpu_at);
    ASSERT_EQ(le32(image, raster_at + 8), 240u);
    uint8_t live[80];
    interrupts_raster_wire_write(live);
    EXPECT_EQ(std::memcmp(image.data() + raster_at + 16, live, 80), 0);
    // The GPU section ends with "ISR1", mode 1, nothing pending, the same clock.
    const uint32_t gpu_len = le32(image, gpu_at + 8);
    const size_t isr = gpu_at + 16 + gpu_len - 92;
    EXPECT_EQ(le32(image, isr), 0x31525349u);
    EXPECT_EQ(le32(image, isr + 4), 1u);
    EXPECT_EQ(le32(image, isr + 8), 0u);
    EXPECT_EQ(std::memcmp(image.data() + isr + 12, live, 80), 0);
    const uint32_t since = interrupts_get_cycles_since_vblank();

    psx_advance_cycles(300000);
    testing::internal::CaptureStderr();
    ASSERT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu_), 1);
    testing::internal::GetCapturedStderr();
    uint8_t back[80];
    interrupts_raster_wire_write(back);
    EXPECT_EQ(std::memcmp(back, live, 80), 0);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), since);
    EXPECT_EQ(save(true), image);
}

TEST_F(RasterStateImage, BadRecordsAndOtherProfilesAreRefused)
{
    cpu_.pc = 0x80010000;
    psx_advance_cycles(1000);
    const Bytes image = save(true);
    psx_write_word(0x80002000, 0x0BADF00D);
    const size_t raster_at = record_of(image, 27);
    ASSERT_TRUE(raster_at);

    // Record 1 (the reference GPU model's) with a fraction that disagrees with its cycle.
    Bytes bad = image;
    put32(bad, raster_at + 16 + 80, 1);  // raster_cycle 1
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load_buffer(bad.data(), bad.size(), kBios, kEntry, &cpu_), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[raster-wire] refusing raster state: fraction 0 inconsistent with cycle 1 (want 38360)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(psx_read_word(0x80002000), 0x0BADF00Du);
    // Each of the three records is checked: the interrupt controller's and the model's two.
    for (size_t record : {0, 2}) {
        Bytes bent = image;
        put32(bent, raster_at + 16 + 80 * record, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_state_load_buffer(bent.data(), bent.size(), kBios, kEntry, &cpu_), 0) << record;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[raster-wire] refusing raster state"), std::string::npos)
            << record;
        EXPECT_EQ(psx_read_word(0x80002000), 0x0BADF00Du) << record;
    }

    // An image without the raster section does not load under the raster clock.
    Bytes without = image;
    const size_t end = raster_at + 16 + 240;
    without.erase(without.begin() + long(raster_at), without.begin() + long(end));
    put32(without, 28, le32(without, 28) - 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load_buffer(without.data(), without.size(), kBios, kEntry, &cpu_), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "boot_state: reject — comparison-profile section presence does not match the active profile "
                  "(raster=0 service=0 timers=0 dma_src=0)\n"),
              std::string::npos);
    EXPECT_EQ(psx_read_word(0x80002000), 0x0BADF00Du);
}

// The state tools' negative controls: each bent field must show in the image,
// and a raster record bent out of step with its cycle must not load.
TEST_F(RasterStateImage, NegativeControlsShowInTheImage)
{
    cpu_.pc = 0x80010000;
    psx_advance_cycles(700001);
    const Bytes image = save(true);
    const size_t raster_at = record_of(image, 27);
    ASSERT_TRUE(raster_at);
    auto changed = [&](const Bytes& other, size_t* first, size_t* last) {
        ASSERT_EQ(other.size(), image.size());
        *first = image.size();
        *last = 0;
        for (size_t i = 0; i < image.size(); ++i)
            if (image[i] != other[i]) {
                *first = std::min(*first, i);
                *last = i;
            }
    };
    auto reload = [&](const Bytes& bytes) {
        testing::internal::CaptureStderr();
        const int ok = boot_state_load_buffer(bytes.data(), bytes.size(), kBios, kEntry, &cpu_);
        return std::make_pair(ok, testing::internal::GetCapturedStderr());
    };

    // One more VBlank rise is a consistent clock: it is carried in the live raster record only.
    testing::internal::CaptureStderr();
    ASSERT_EQ(interrupts_raster_perturb("raster_rises"), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[tas-stateio] negative control: raster.rises -> "),
              std::string::npos);
    const Bytes rises = save(true);
    size_t first = 0, last = 0;
    changed(rises, &first, &last);
    EXPECT_LE(first, last);
    EXPECT_NE(std::memcmp(rises.data() + raster_at + 16, image.data() + raster_at + 16, 80), 0);
    EXPECT_EQ(reload(rises).first, 1);
    EXPECT_EQ(save(true), rises);

    // A fraction one off its cycle is refused, and the machine keeps what it had.
    ASSERT_EQ(reload(image).first, 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(interrupts_raster_perturb("raster_fraction"), 1);
    testing::internal::GetCapturedStderr();
    const Bytes bent = save(true);
    ASSERT_EQ(reload(image).first, 1);
    psx_write_word(0x80002000, 0x0BADF00D);
    const auto refused = reload(bent);
    EXPECT_EQ(refused.first, 0);
    EXPECT_NE(refused.second.find("[raster-wire] refusing raster state: fraction "), std::string::npos)
        << refused.second;
    EXPECT_EQ(psx_read_word(0x80002000), 0x0BADF00Du);
    uint8_t live[80];
    interrupts_raster_wire_write(live);
    EXPECT_EQ(std::memcmp(live, image.data() + raster_at + 16, 80), 0);

    // The interrupt cool-down travels outside the raster records.
    ASSERT_EQ(reload(image).first, 1);
    ASSERT_EQ(interrupts_timing_perturb("irq_cooldown"), 1);
    const Bytes cool = save(true);
    changed(cool, &first, &last);
    EXPECT_LE(first, last);
    EXPECT_EQ(std::memcmp(cool.data() + raster_at, image.data() + raster_at, 16 + 240), 0);
}

// The observer's video-state lines carry the raster clock's view of the field:
// cycles since the delivered rise and the distance between the edges around it.
TEST_F(RasterStateImage, VideoStateLinesFollowTheRasterClock)
{
    setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", dir_.c_str(), 1);
    setenv("PSX_INPUT_ROUTE_VIDEO_STATE", "1", 1);
    setenv("PSX_SOURCE_TERMINAL_RETURN", "yes", 1);
    EXPECT_EQ(input_route_observer_init(2), 0) << "the switch takes only 1";
    input_route_observer_reset_for_tests();
    setenv("PSX_SOURCE_TERMINAL_RETURN", "1", 1);
    ASSERT_EQ(input_route_observer_init(2), 1);
    testing::internal::CaptureStdout();
    input_route_observer_boundary(0, 10);
    // Past the first rise (551053), then past the second (1117175).
    for (uint32_t f = 1; f <= 2; ++f) {
        psx_advance_cycles(uint32_t(f * 600000 - psx_get_cycle_count()));
        input_route_observer_input(0xFFFF);
        input_route_observer_applied(0xFFFF, 1, 0);
        input_route_observer_boundary(f, 10 + f);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(input_route_observer_terminal_frame(), 2u);
    input_route_observer_reset_for_tests();
    const std::string lines = TempRead(dir_ + "/video-state.jsonl");
    const std::string want[] = {
        "{\"frame\":1,\"runtime_frame\":11,\"boundary\":\"before_next_input\",\"cycle\":600000,\"display_mode\":0,"
        "\"vertical_start\":16,\"vertical_end\":256,\"gpu_field\":0,\"lcf\":1,\"cycles_since_vblank\":48947,"
        "\"next_period\":566122,\"profile_field\":0}\n",
        "{\"frame\":2,\"runtime_frame\":12,\"boundary\":\"before_next_input\",\"cycle\":1200000,\"display_mode\":0,"
        "\"vertical_start\":16,\"vertical_end\":256,\"gpu_field\":0,\"lcf\":0,\"cycles_since_vblank\":82825,"
        "\"next_period\":566121,\"profile_field\":0}\n"};
    EXPECT_EQ(lines.rfind("{\"frame\":0,\"runtime_frame\":10,", 0), 0u) << lines;
    const size_t second = lines.find('\n') + 1;
    EXPECT_EQ(lines.substr(second), want[0] + want[1]);
}

// A watch list names distinct even RAM offsets in C notation; anything else
// refuses the capture before any file is made.
TEST_F(RasterStateImage, RamWatchListsAreCheckedBeforeTheCaptureStarts)
{
    setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", dir_.c_str(), 1);
    std::string many;
    for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::to_string(2 * i);
    const struct {
        std::string list;
        int armed;
    } cases[] = {
        {"0x100,0x100", 0}, {"0x101", 0},   {"0x100,", 0},       {"x100", 0},          {"", 0},
        {"0x100,0400", 0},  {"0x200000", 0}, {many.substr(0, many.rfind(',')), 1}, {many, 0}, {"0x1FFFFE,010", 1},
    };
    for (const auto& c : cases) {
        setenv("PSX_INPUT_ROUTE_WATCH_U16", c.list.c_str(), 1);
        EXPECT_EQ(input_route_observer_init(2), c.armed) << c.list;
        EXPECT_EQ(std::filesystem::exists(dir_ + "/ram-u16.jsonl"), c.armed == 1) << c.list;
        input_route_observer_reset_for_tests();
        std::filesystem::remove(dir_ + "/ram-u16.jsonl");
        std::filesystem::remove(dir_ + "/checkpoints.jsonl");
    }
}

// A full audit binds each delivered DualShock sample to its route frame and
// each boundary to exactly one host frame; its rows and hashes are the
// documented byte streams, recomputed here by Python.
TEST_F(RasterStateImage, FullAuditRowsAndHashes)
{
    setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", dir_.c_str(), 1);
    setenv("PSX_INPUT_ROUTE_FULL_AUDIT", "1", 1);
    setenv("PSX_SOURCE_TERMINAL_RETURN", "1", 1);
    ASSERT_EQ(input_route_observer_dualshock_init(2), 1);
    testing::internal::CaptureStdout();
    input_route_observer_boundary(0, 10);
    const uint16_t words[2] = {0xFFEF, 0xBFFF};
    const uint8_t axes[4] = {0x80, 0x00, 0x80, 0x80};
    const uint8_t held[4] = {axes[1], axes[0], axes[3], axes[2]};  // the pad keeps each stick's bytes swapped
    for (uint32_t f = 1; f <= 2; ++f) {
        input_route_observer_source_frame(f);
        input_route_observer_dualshock_input(words[f - 1], axes, 0);
        input_route_observer_dualshock_applied(words[f - 1], held, 1, 1, 0);
        input_route_observer_boundary(f, 10 + f);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(input_route_observer_terminal_frame(), 2u);
    input_route_observer_reset_for_tests();

    // The display is still off: each picture is one black pixel.
    const std::string checkpoints = TempRead(dir_ + "/checkpoints.jsonl");
    EXPECT_NE(checkpoints.find("\"width\":1,\"height\":1,\"display_disabled\":true,"), std::string::npos) << checkpoints;
    const std::string png = TempRead(dir_ + "/frame-000002.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(12, 12), std::string("IHDR\0\0\0\1\0\0\0\1", 12));
    const std::string rows = TempRead(dir_ + "/applied-input-boundaries.bin");
    ASSERT_EQ(rows.size(), 64u);
    for (uint32_t f = 1; f <= 2; ++f) {
        const std::string row = rows.substr(32 * (f - 1), 32);
        const uint8_t want[32] = {uint8_t(f), 0, 0, 0, uint8_t(10 + f), 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0,
                                  uint8_t(words[f - 1]), uint8_t(words[f - 1] >> 8), 0x80, 0x00, 0x80, 0x80, 0};
        EXPECT_EQ(std::memcmp(row.data(), want, 32), 0) << f;
    }
    const std::string cmd =
        "python3 -c 'import hashlib, struct, sys\n"
        "decl = bytes([2, 0, 0, 0, 0, 0, 0, 0])\n"
        "full = hashlib.sha256(b\"TAS_SOURCE_CONTROLLER_V1\\0\" + decl)\n"
        "for f, w in ((1, 0xFFEF), (2, 0xBFFF)):\n"
        "    full.update(struct.pack(\"<IB\", f, 1) + struct.pack(\"<H\", w) + bytes([0x80, 0, 0x80, 0x80, 0]))\n"
        "tail = hashlib.sha256(b\"TAS_TAIL_CONTROLLER_V1\\0\" + decl)\n"
        "rows = hashlib.sha256(open(sys.argv[1], \"rb\").read())\n"
        "print(\",\\\"full_applied_input_schema\\\":\\\"TAS_SOURCE_CONTROLLER_V1\\\",\\\"full_applied_input_sha256\\\":\\\"%s\\\","
        "\\\"full_applied_original_frames\\\":2,\\\"tail_applied_input_sha256\\\":\\\"%s\\\",\\\"tail_applied_frames\\\":0,"
        "\\\"runtime_boundary_rows_sha256\\\":\\\"%s\\\",\\\"runtime_boundary_rows\\\":2,"
        "\\\"first_delivery_end_runtime_frame\\\":11,\\\"last_delivery_end_runtime_frame\\\":12,"
        "\\\"missing_frames\\\":0,\\\"duplicate_frames\\\":0,\\\"out_of_order_frames\\\":0\" "
        "% (full.hexdigest(), tail.hexdigest(), rows.hexdigest()), end=\"\")' '" +
        dir_ + "/applied-input-boundaries.bin'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string tail;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) tail += buf;
    ASSERT_EQ(pclose(p), 0) << tail;
    const std::string complete = TempRead(dir_ + "/complete.json");
    EXPECT_NE(complete.find(",\"game_outcome\":\"unclassified\"" + tail + ",\"controller_profile\":"), std::string::npos)
        << complete << "\n" << tail;
}

using RasterStateImageDeathTest = RasterStateImage;

// A boundary may not repeat under a full audit.
TEST_F(RasterStateImageDeathTest, FullAuditRefusesARepeatedBoundary)
{
    setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", dir_.c_str(), 1);
    setenv("PSX_INPUT_ROUTE_FULL_AUDIT", "1", 1);
    EXPECT_EXIT(run_as_host([&] {
                    if (input_route_observer_dualshock_init(3) != 1) std::exit(9);
                    const uint8_t axes[4] = {0x80, 0x80, 0x80, 0x80};
                    input_route_observer_boundary(0, 10);
                    input_route_observer_source_frame(1);
                    input_route_observer_dualshock_input(0xFFFF, axes, 0);
                    input_route_observer_dualshock_applied(0xFFFF, axes, 1, 1, 0);
                    input_route_observer_boundary(1, 11);
                    input_route_observer_boundary(1, 12);
                }),
                testing::ExitedWithCode(3),
                "input route observation failed: full audit missing/duplicate/out-of-order boundary");
}

class FieldClockStateImage : public RasterStateImage {
    const char* model() const override { return "calderine-2.2.2-ntsc-fields"; }
};
using FieldClockStateImageDeathTest = FieldClockStateImage;

// The field clock has no raster section to restore, so a load would leave it a stub.
TEST_F(FieldClockStateImageDeathTest, LoadWithoutRasterSectionStopsWithStatusFour)
{
    ASSERT_EQ(video_timing_field_clock_active(), 1);
    cpu_.pc = 0x80010000;
    const Bytes image = save(true);
    EXPECT_EQ(record_of(image, 27), 0u);
    EXPECT_EXIT(run_as_host([&] { boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu_); }),
                testing::ExitedWithCode(4),
                "\\[input-field-clock\\] refuse: comparison profile restore without BS_SEC_RASTER");
}

}  // namespace
