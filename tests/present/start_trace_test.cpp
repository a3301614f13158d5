// The Start traces: switches read once with one announcement, the consumer's
// edges and the bisect line's fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "present/start_trace.h"

namespace {

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(StartTrace, ConsumerMarksPressAndReleaseAndBisectNeedsExactlyOne)
{
    setenv("PSX_START_CONSUMER", "1", 1);
    setenv("PSX_START_BISECT", "1 ", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_start_bisect_enabled(), 0);
    setenv("PSX_START_BISECT", "1", 1);
    EXPECT_EQ(psx_start_bisect_enabled(), 0) << "the switch is read once";
    psx_start_bisect_log("sio", 1, -1, 0, 1, 1, 0, 0, 0);
    const uint16_t released = 0xFFFF, held = 0xFFF7;
    struct Step {
        int slot;
        uint16_t buttons;
    } steps[] = {{0, released}, {0, released}, {0, held}, {0, held}, {0, released}, {2, held}};
    for (const Step& s : steps) {
        const uint32_t sim = psx_start_consumer_offline_frame();
        psx_start_consumer_note(s.slot, sim, s.buttons);
        psx_start_consumer_note(s.slot, sim, s.buttons);  // the same frame again prints nothing
    }
    EXPECT_EQ(psx_start_consumer_enabled(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "lumivane: start-consumer ON"), 1u) << err;
    EXPECT_EQ(count(err, "start-bisect"), 0u) << err;
    EXPECT_EQ(count(err, "lumivane: start-consumer n="), 5u) << err;
    EXPECT_NE(err.find("n=1 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff wall_ms="), std::string::npos) << err;
    EXPECT_NE(err.find("n=2 mode=offline sim=2 slot=0 start=0 edge=- buttons=ffff"), std::string::npos) << err;
    EXPECT_NE(err.find("n=3 mode=offline sim=3 slot=0 start=1 edge=↓ buttons=fff7"), std::string::npos) << err;
    EXPECT_NE(err.find("n=4 mode=offline sim=4 slot=0 start=1 edge=- buttons=fff7"), std::string::npos) << err;
    EXPECT_NE(err.find("n=5 mode=offline sim=5 slot=0 start=0 edge=↑ buttons=ffff"), std::string::npos) << err;
    EXPECT_EQ(err.find("slot=2"), std::string::npos) << err;
    EXPECT_NE(err.find("buttons=ffff wall_ms="), std::string::npos) << err;
    EXPECT_EQ(count(err, " resim=0\n"), 5u) << err;

    // The second port has its own trace: its first note, at frame 0 and held, prints with no edge.
    testing::internal::CaptureStderr();
    psx_start_consumer_note(1, 0, held);
    psx_start_consumer_note(1, 0, released);
    psx_start_consumer_note(-1, 0, held);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_NE(second.find("n=6 mode=offline sim=0 slot=1 start=1 edge=- buttons=fff7"), std::string::npos) << second;
    EXPECT_NE(second.find("n=7 mode=offline sim=0 slot=1 start=0 edge=↑ buttons=ffff"), std::string::npos) << second;
    EXPECT_EQ(count(second, "start-consumer n="), 2u) << second;
}

// With the consumer off nothing is traced, at frame 0 either.
TEST(StartTrace, NothingIsTracedWithTheConsumerOff)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("PSX_START_CONSUMER");
            psx_start_consumer_note(0, 0, 0xFFFF);
            std::exit(psx_start_consumer_offline_frame() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

// A port's first note at frame 0, released, still prints.
TEST(StartTrace, TheFirstNoteAtFrameZeroPrints)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_START_CONSUMER", "1", 1);
            psx_start_consumer_note(0, 0, 0xFFFF);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "start-consumer n=1 mode=offline sim=0 slot=0 start=0 edge=- buttons=ffff");
}

// Start bisect alone, in a fresh process (the switches are read once): each
// field of its line, "na" for a negative sample, and no consumer frame numbers.
TEST(StartTrace, BisectLineFieldsWithTheConsumerOff)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_START_BISECT", "1", 1);
            unsetenv("PSX_START_CONSUMER");
            const uint32_t frame = psx_start_consumer_offline_frame();
            psx_start_bisect_log("offline", 7, -1, 0, 1, 1, 1, 0, 0);
            psx_start_bisect_log(nullptr, frame, 1, 1, 0, 0, 0, 1, 1);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "start-bisect ON .*\n"
        ".*start-bisect n=1 mode=offline path=offline wall_ms=[0-9]+ sim=7 sdl=na cap=0 deb=1 sio=1 latch=1 "
        "tip_hold=0 resim=0\n"
        ".*start-bisect n=2 mode=offline path=\\? wall_ms=[0-9]+ sim=0 sdl=1 cap=1 deb=0 sio=0 latch=0 tip_hold=1 "
        "resim=1\n");
}
