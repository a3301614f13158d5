// What the server start arms from the environment: the extra boot write-trace
// ranges, the function filter, the RAM read watch of the recorded frame; and
// the recorded frame's commands and JSON-lines dump.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_periphery_commands.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Sets environment variables, runs the setup or arming call in the test's own process, and reads
// the outcome back from the polled debug server as JSON. The setup code and the server work on the
// same global state, so a direct call shows up in the next reply. A variable only matters while a
// setup call reads it, which is why it is set before the call and can be unset right after. Each
// test unsets the variables it set, so that a later setup does not pick them up.
class WatchArming : public PolledDebugServer {
protected:
    // With exceptions off, a reply that is not valid JSON becomes a discarded value instead of
    // throwing inside the parse.
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
    static void with_env(const char* name, const char* value)
    {
        value ? setenv(name, value, 1) : unsetenv(name);
    }
};

}  // namespace

TEST_F(WatchArming, BootRangesAreTakenWholeOrRefusedWithTheReason)
{
    // The expected count includes one range that is there even when the list is refused, so two
    // listed ranges give 3. Bounds are compared after masking to physical addresses: 80001010-1010
    // becomes 1010-1010 and is refused as empty. One bad entry refuses the whole list, as in
    // "1000-1010,zz", where the valid first range is not kept either.
    const struct {
        const char* text;
        int ranges;
        const char* error;
    } cases[] = {
        {"1000-1010, 2000 - 2040", 3, ""},
        {"1000-1000", 1, "range 1: hi must exceed lo (physical)"},
        {"80001010-1010", 1, "range 1: hi must exceed lo (physical)"},
        {"1000-1010,80001000-80001010", 3, ""},
        {"1000-1010,zz", 1, "range 2: expected hex lo-hi"},
        {"1000-1010;", 1, "range 2: expected hex lo-hi"},
        {"1-2,3-4,5-6,7-8,9-a,b-c,d-e,f-10", 9, ""},
        {"1-2,3-4,5-6,7-8,9-a,b-c,d-e,f-10,11-12", 1, "more than 8 ranges"},
    };
    for (const auto& c : cases) {
        with_env("PSX_WTRACE_BOOT_RANGES", c.text);
        debug_trace_stores_setup();
        const json boot = ask_json(R"({"cmd":"wtrace_boot_stats"})");
        EXPECT_EQ(boot["ranges"], c.ranges) << c.text;
        // An accepted list reports its own ranges without the built-in one, a refused list reports
        // none.
        EXPECT_EQ(boot["env_ranges"], *c.error ? 0 : c.ranges - 1) << c.text;
        EXPECT_EQ(boot["env_error"], c.error) << c.text;
        EXPECT_EQ(ask_json(R"({"cmd":"wtrace_trans_stats"})")["ranges"], c.ranges) << c.text;
    }
    // The last case leaves an error behind, so this second setup shows that running without the
    // variable clears it.
    with_env("PSX_WTRACE_BOOT_RANGES", nullptr);
    debug_trace_stores_setup();
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_boot_stats"})")["env_error"], "");
}

TEST_F(WatchArming, FunctionFilterNeedsAnIncreasingRange)
{
    for (const char* text : {"0x80010000 - 0x80020000", "0x80010000;0x80020000", "0x80010000:0x80020000"}) {
        with_env("PSX_FN_FILTER", text);
        debug_trace_stores_setup();
        const json stats = ask_json(R"({"cmd":"fn_stats"})");
        EXPECT_EQ(stats["active"], 1) << text;
        EXPECT_EQ(stats["filter_hi"], "0x80020000") << text;
    }
    // These are a reversed range, a blank as the only separator, and a missing upper bound. Each
    // leaves the filter inactive with its upper bound fully open.
    for (const char* text : {"0x80020000-0x80010000", "0x80010000 0x80020000", "0x80010000-"}) {
        with_env("PSX_FN_FILTER", text);
        debug_trace_stores_setup();
        const json stats = ask_json(R"({"cmd":"fn_stats"})");
        EXPECT_EQ(stats["active"], 0) << text;
        EXPECT_EQ(stats["filter_hi"], "0xFFFFFFFF") << text;
    }
    with_env("PSX_FN_FILTER", nullptr);
}

TEST_F(WatchArming, RecordedFrameKeepsReadsInsideTheWatchedRange)
{
    // lo not below hi: stored, but the read paths are never asked.
    with_env("PSX_READ_WATCH", "0x100,0x100");
    debug_watch_arm_from_env();
    EXPECT_EQ(g_diag_services.debug_server_trace_ram_read_watch, nullptr);

    with_env("PSX_READ_WATCH", "0x100,0x200");
    // Recording is armed for the current frame, so the direct reads below fall into it without the
    // counter having to advance.
    with_env("PSX_RECORD_FRAME", std::to_string(s_frame_count).c_str());
    debug_watch_arm_from_env();
    with_env("PSX_READ_WATCH", nullptr);
    with_env("PSX_RECORD_FRAME", nullptr);
    ASSERT_NE(g_diag_services.debug_server_trace_ram_read_watch, nullptr);
    debug_server_trace_ram_read_watch(0x0FC, 1);  // below the range
    debug_server_trace_ram_read_watch(0x104, 0xCAFE);
    debug_server_trace_ram_read_watch(0x200, 2);  // hi is outside
    // The address 0x108 lies inside the watched range, so only the frame number can keep this read
    // out of the record.
    ++s_frame_count;
    debug_server_trace_ram_read_watch(0x108, 3);  // a frame later
    --s_frame_count;

    const json dump = ask_json(R"({"cmd":"record_frame_dump","kind":4})");
    EXPECT_EQ(dump["total"], 1) << dump.dump();
    ASSERT_EQ(dump["entries"].size(), 1u);
    EXPECT_EQ(dump["entries"][0]["kind"], "ramr");
    EXPECT_EQ(dump["entries"][0]["addr"], "0x00000104");
    EXPECT_EQ(dump["entries"][0]["val"], "0x0000CAFE");
    EXPECT_EQ(dump["entries"][0]["pc"], "0x00000000");
    // The offset lies past the single entry, which gives an empty list and not an error.
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame_dump","offset":5})")["entries"], json::array());
    EXPECT_EQ(ask_json(R"({"cmd":"record_reads_dump"})")["entries"], json::array());

    // The JSON-lines dump lists reads of the asked addresses only; more than 32 addresses are refused.
    char text[1024] = {};
    // The stream gets one byte less than the zeroed buffer, so the text stays terminated however
    // much is written. It is read only after fclose has flushed it.
    FILE* file = fmemopen(text, sizeof text - 1, "w");
    ASSERT_NE(file, nullptr);
    const uint32_t addresses[33] = {0x104};
    EXPECT_NE(debug_server_dump_watched_writes(file, addresses, 33), 0);
    EXPECT_EQ(debug_server_dump_watched_writes(file, addresses, 1), 0);
    std::fclose(file);
    const std::string lines(text);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // that leaves the rest of the read's line open.
    EXPECT_EQ(lines.rfind("{\"kind\":\"coverage\",\"total_writes\":0,\"retained_writes\":0}\n"
                          "{\"kind\":\"recorded_frame_coverage\",\"frame\":" +
                              std::to_string(s_frame_count) + ",\"count\":1,\"overflow\":0}\n"
                              "{\"kind\":\"recorded_read\",\"i\":0,",
                          0),
              0u)
        << lines;

    // Re-arming empties the record; a negative frame switches recording off.
    const json off = ask_json(R"({"cmd":"record_frame","frame":-5})");
    EXPECT_EQ(off["armed_frame"], -1);
    EXPECT_EQ(ask_json(R"({"cmd":"record_frame_dump"})")["total"], 0);
    // An empty range switches the read watch off again, as with 0x100,0x100 above.
    with_env("PSX_READ_WATCH", "0,0");
    debug_watch_arm_from_env();
    with_env("PSX_READ_WATCH", nullptr);
}
