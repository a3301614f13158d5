#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/render/passes/frame_trace.h"

namespace {

uint64_t g_now_ms = 0;
uint64_t now_ms() { return g_now_ms; }

class FrameTrace : public ::testing::Test {
protected:
    void SetUp() override { configure(nullptr, nullptr); }
    void TearDown() override
    {
        configure(nullptr, nullptr);
        psx_frame_trace_set_clock(nullptr);
    }
    // Reads the switches as a session start does, from a clean capacity.
    static void configure(const char* on, const char* cap)
    {
        set("PSX_FRAME_TRACE", on);
        set("PSX_FRAME_TRACE_CAP", "2048");
        psx_frame_trace_configure_from_env();
        set("PSX_FRAME_TRACE_CAP", cap);
        psx_frame_trace_configure_from_env();
        unsetenv("PSX_FRAME_TRACE_CAP");
        psx_frame_trace_reset();
        g_now_ms = 0;
        psx_frame_trace_set_clock(now_ms);
    }
    static void set(const char* name, const char* value)
    {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    static std::string export_with(int (*fn)(char*, int, int), int max)
    {
        const int n = fn(nullptr, 0, max);
        std::string text(size_t(n) + 1, '\0');
        EXPECT_EQ(fn(text.data(), n + 1, max), n);
        text.resize(size_t(n));
        return text;
    }
};

TEST_F(FrameTrace, CapacityRoundsUpToAPowerOfTwoWithinItsBounds)
{
    const struct {
        const char* value;
        uint32_t capacity;
    } cases[] = {{"100", 128}, {"5000", 4096}, {"63", 2048}, {"0x40", 64}, {"", 2048}, {"0200", 128}};
    for (const auto& c : cases) {
        configure("1", c.value);
        EXPECT_EQ(psx_frame_trace_capacity(), c.capacity) << c.value;
    }
}

TEST_F(FrameTrace, TheRingKeepsTheNewestRecordsAndCountsTheDropped)
{
    configure("1", nullptr);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(psx_frame_trace_open(), 1);
        psx_frame_trace_add(0, 1);
        psx_frame_trace_commit();
    }
    EXPECT_EQ(psx_frame_trace_committed(), 3000u);
    EXPECT_EQ(psx_frame_trace_dropped(), 952u);
    std::vector<PsxFrameTraceRecord> out(4096);
    ASSERT_EQ(psx_frame_trace_read(out.data(), int(out.size())), 2048);
    EXPECT_EQ(out.front().seq, 953u);
    EXPECT_EQ(out[2047].seq, 3000u);
    const std::string json = export_with(psx_frame_trace_to_json, 0);
    EXPECT_NE(json.find("\"count\":3000,\"dropped\":952"), std::string::npos);
    EXPECT_NE(json.find("{\"seq\":953,"), std::string::npos);
    EXPECT_EQ(json.find("{\"seq\":952,"), std::string::npos);
}

TEST_F(FrameTrace, OffRecordsNothingAndOneRecordIsOpenAtATime)
{
    configure(nullptr, nullptr);
    EXPECT_EQ(psx_frame_trace_open(), 0);
    psx_frame_trace_commit();
    EXPECT_EQ(psx_frame_trace_committed(), 0u);
    configure("0", nullptr);
    EXPECT_EQ(psx_frame_trace_enabled(), 0);
    configure("yes", nullptr);
    EXPECT_EQ(psx_frame_trace_open(), 1);
    EXPECT_EQ(psx_frame_trace_open(), 0);
}

TEST_F(FrameTrace, MissingTelemetryAgeAndNotes)
{
    configure("1", nullptr);
    g_now_ms = 100;
    psx_frame_trace_open();  // no stage time, not shed: missing
    psx_frame_trace_commit();
    psx_frame_trace_open();  // shed without stage time: not missing
    psx_frame_trace_attempt(7, 3, 50);
    psx_frame_trace_commit();
    psx_frame_trace_open();
    psx_frame_trace_add(1, 10);
    psx_frame_trace_result(1, 42, -5, nullptr);
    psx_frame_trace_commit();
    g_now_ms = 140;
    psx_frame_trace_open();
    psx_frame_trace_add(1, 10);
    EXPECT_EQ(psx_frame_trace_note("0123456789012345678901234567890123456789"), 40);
    psx_frame_trace_result(0, 0, 1, "eye_capture");
    psx_frame_trace_commit();

    PsxFrameTraceRecord r[4];
    ASSERT_EQ(psx_frame_trace_read(r, 4), 4);
    EXPECT_EQ(psx_frame_trace_missing(), 1u);
    EXPECT_TRUE(r[0].flags & frame_trace::FLAG_NO_TELEMETRY);
    EXPECT_FALSE(r[1].flags & frame_trace::FLAG_NO_TELEMETRY);
    EXPECT_EQ(r[2].pair_age_ms, 0u);
    EXPECT_EQ(r[2].source, 1);
    EXPECT_EQ(r[2].eye_failed, -1);
    EXPECT_EQ(r[3].pair_age_ms, 40u);
    EXPECT_STREQ(r[3].note, "01234567890123456789012");
    EXPECT_STREQ(r[3].failure, "eye_capture");
    EXPECT_EQ(r[3].flags, frame_trace::FLAG_STALE | frame_trace::FLAG_FAILED);
}

TEST_F(FrameTrace, StagesSaturateAndFlagNamesJoinInBitOrder)
{
    configure("1", nullptr);
    psx_frame_trace_open();
    psx_frame_trace_add(3, 0xFFFFFFF0u);
    psx_frame_trace_add(3, 0x100);
    psx_frame_trace_add(29, 5);  // out of range: ignored
    psx_frame_trace_commit();
    PsxFrameTraceRecord r;
    ASSERT_EQ(psx_frame_trace_read(&r, 1), 1);
    EXPECT_EQ(r.stages_us[3], 0xFFFFFFFFu);

    char names[96];
    EXPECT_STREQ(psx_frame_trace_flag_names(1 | 4 | 256, names, sizeof names), "published|shed|baseline_reused");
    char small[8];
    EXPECT_STREQ(psx_frame_trace_flag_names(1 | 4, small, sizeof small), "publish");
    EXPECT_STREQ(psx_frame_trace_flag_names(1, names, 0), "");
    EXPECT_STREQ(psx_frame_trace_stage_name(28), "game_select");
    EXPECT_STREQ(psx_frame_trace_stage_name(29), "?");
}

TEST_F(FrameTrace, ChromeEventsLayStagesEndToEndFromTheOpenTime)
{
    configure("1", nullptr);
    g_now_ms = 5;
    psx_frame_trace_open();
    psx_frame_trace_add(0, 1000);
    psx_frame_trace_add(2, 200);
    psx_frame_trace_commit();
    const std::string chrome = export_with(psx_frame_trace_to_chrome_json, 0);
    EXPECT_EQ(chrome,
              "{\"traceEvents\":[{\"name\":\"guest_sim\",\"ph\":\"X\",\"ts\":5000,\"dur\":1000,\"pid\":1,\"tid\":1,"
              "\"args\":{\"seq\":1,\"attempt\":0,\"pair_id\":0,\"flags\":\"\"}},{\"name\":\"eye_begin_l\",\"ph\":\"X\","
              "\"ts\":6000,\"dur\":200,\"pid\":1,\"tid\":1,\"args\":{\"seq\":1,\"attempt\":0,\"pair_id\":0,\"flags\":"
              "\"\"}}]}");
}

TEST_F(FrameTrace, ExportsMeasureFirstAndNeverWriteBeyondTheBuffer)
{
    configure("1", nullptr);
    psx_frame_trace_session("brinefall \"gl\"\n", 16667);
    psx_frame_trace_open();
    psx_frame_trace_add(1, 7);
    psx_frame_trace_commit();
    const std::string json = export_with(psx_frame_trace_to_json, 0);
    EXPECT_EQ(json.rfind("{\"enabled\":1,\"capacity\":2048,\"count\":1,\"dropped\":0,\"missing\":0,"
                         "\"runtime\":\"brinefall \\\"gl\\\"\\n\",\"target_period_us\":16667,\"records\":[",
                         0),
              0u);
    char cut[16];
    std::memset(cut, 'x', sizeof cut);
    EXPECT_EQ(psx_frame_trace_to_json(cut, 10, 0), int(json.size()));
    EXPECT_EQ(std::string(cut), json.substr(0, 9));
    EXPECT_EQ(cut[10], 'x');
    for (auto fn : {psx_frame_trace_to_json, psx_frame_trace_to_csv, psx_frame_trace_to_chrome_json}) {
        EXPECT_EQ(fn(cut, 0, 0), 0);
        EXPECT_EQ(fn(nullptr, -1, 0), 0);
    }
}

TEST_F(FrameTrace, CsvQuotesTextFieldsAndDoublesTheirQuotes)
{
    configure("1", nullptr);
    psx_frame_trace_open();
    psx_frame_trace_add(0, 9);
    psx_frame_trace_note("a,\"b\"");
    psx_frame_trace_result(0, 0, 0, "x");
    psx_frame_trace_commit();
    const std::string csv = export_with(psx_frame_trace_to_csv, 0);
    const size_t header_end = csv.find('\n');
    ASSERT_NE(header_end, std::string::npos);
    EXPECT_NE(csv.find(",streak_ms,"), std::string::npos);
    const std::string row = csv.substr(header_end + 1);
    EXPECT_EQ(row.rfind("1,0,0,0,0,0,0,0,0,\"stale|failed\",", 0), 0u);
    EXPECT_NE(row.find(",\"x\",\"a,\"\"b\"\"\"\n"), std::string::npos);
}

}  // namespace
