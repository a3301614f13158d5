/*
 * Tests a process-wide frame recorder through its free functions: open starts a record, further
 * calls fill it in, and commit puts it into a ring that can be read back as structs, JSON, CSV or
 * Chrome trace events. A fixture resets the shared trace around its tests and replaces the clock
 * with a hand-moved variable, so expected times are exact. Fixed cases pin limits, text cutting
 * and flags. A long random run applies the same calls to a simple model and compares both through
 * all the read paths. Start-up behaviour needs untouched statics, so those tests run in child
 * processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "runtime/render/passes/frame_trace.h"

namespace {

// The fake time in milliseconds. It moves when a test assigns it, so open times and pair ages can
// be compared exactly instead of within a tolerance.
uint64_t g_now_ms = 0;
uint64_t now_ms() { return g_now_ms; }

// The trace under test is global, not an object, so the fixture has no data of its own and works
// by putting the global state back before and after a test.
class FrameTrace : public ::testing::Test {
protected:
    // Both switches are unset here, which leaves the trace off. A test that wants records has to
    // call configure("1", ...) itself before its first open.
    void SetUp() override { configure(nullptr, nullptr); }
    void TearDown() override
    {
        configure(nullptr, nullptr);
        // The clock hook is process-wide too and outlives the test unless it is removed.
        psx_frame_trace_set_clock(nullptr);
    }
    // Reads the switches as a session start does, from a clean capacity.
    static void configure(const char* on, const char* cap)
    {
        set("PSX_FRAME_TRACE", on);
        set("PSX_FRAME_TRACE_CAP", "2048");
        // The first of two reads puts the capacity at 2048. If the second read then finds no
        // value, or one it rejects, the result is 2048 whatever capacity the previous test used.
        psx_frame_trace_configure_from_env();
        set("PSX_FRAME_TRACE_CAP", cap);
        psx_frame_trace_configure_from_env();
        // Removed once it has been read, so that a later read of the environment does not pick up
        // this test's capacity by accident.
        unsetenv("PSX_FRAME_TRACE_CAP");
        // The reset comes after the capacity is settled, because records sit in slots chosen by
        // capacity and old ones would otherwise stay behind. It also clears the highest open time
        // seen, which lets the clock start again from 0 below.
        psx_frame_trace_reset();
        g_now_ms = 0;
        psx_frame_trace_set_clock(now_ms);
    }
    // A null value removes the variable, while "" sets it to an empty text. The capacity cases
    // test the two separately.
    static void set(const char* name, const char* value)
    {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Exports twice: a null buffer of size 0 asks for the length without the terminator, then a
    // buffer of n + 1 bytes receives the text and must report the same n. A `max` of 0 asks for
    // all the records still held.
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
    // 100 rounds up to 128 and 5000 is held at 4096, while 63 is below the minimum of 64 and falls
    // back to 2048 instead of rounding up. The base follows the C prefixes: 0x40 is 64 and 0200 is
    // octal for 128; read as decimal, 200 would have given 256.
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
    // 3000 commits into 2048 slots overwrite 3000 - 2048 = 952 records, so the oldest one left has
    // seq 953. Sequence numbers start at 1.
    EXPECT_EQ(psx_frame_trace_dropped(), 952u);
    std::vector<PsxFrameTraceRecord> out(4096);
    ASSERT_EQ(psx_frame_trace_read(out.data(), int(out.size())), 2048);
    EXPECT_EQ(out.front().seq, 953u);
    EXPECT_EQ(out[2047].seq, 3000u);
    const std::string json = export_with(psx_frame_trace_to_json, 0);
    EXPECT_NE(json.find("\"count\":3000,\"dropped\":952"), std::string::npos);
    EXPECT_NE(json.find("{\"seq\":953,"), std::string::npos);
    // The brace and the comma in the search text tie it to a whole seq member at the start of a
    // record, so 952 in the dropped count above does not match.
    EXPECT_EQ(json.find("{\"seq\":952,"), std::string::npos);
}

TEST_F(FrameTrace, OffRecordsNothingAndOneRecordIsOpenAtATime)
{
    configure(nullptr, nullptr);
    EXPECT_EQ(psx_frame_trace_open(), 0);
    // A commit with no open record must do nothing, which the count of 0 on the next line
    // confirms.
    psx_frame_trace_commit();
    EXPECT_EQ(psx_frame_trace_committed(), 0u);
    configure("0", nullptr);
    EXPECT_EQ(psx_frame_trace_enabled(), 0);
    // "0" switches the trace off but another text such as "yes" switches it on. The second open
    // below returns 0 because the first record has not been committed yet.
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
    // The second argument is the shed count. Being non-zero it sets the shed flag, and that flag
    // is what keeps the record out of the missing count at commit.
    psx_frame_trace_attempt(7, 3, 50);
    psx_frame_trace_commit();
    psx_frame_trace_open();
    psx_frame_trace_add(1, 10);
    // Published at time 100, this record becomes the reference for later ages. The negative eye -5
    // is stored as -1, and publishing sets the source to 1.
    psx_frame_trace_result(1, 42, -5, nullptr);
    psx_frame_trace_commit();
    g_now_ms = 140;
    psx_frame_trace_open();
    psx_frame_trace_add(1, 10);
    // The return value is the length of the text given, 40, not what was stored. The field keeps
    // 23 characters and a terminator, as the check on r[3].note shows.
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
    // The age runs between open times: 140 for this record less 100 for the last published one.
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
    // In 32 bits the sum 0xFFFFFFF0 + 0x100 would wrap round to 0xF0, so a very long stage would
    // look short. It has to stop at the maximum instead.
    psx_frame_trace_add(3, 0x100);
    psx_frame_trace_add(29, 5);  // out of range: ignored
    psx_frame_trace_add(-1, 6);
    psx_frame_trace_add(-2, 7);
    psx_frame_trace_commit();
    PsxFrameTraceRecord r;
    ASSERT_EQ(psx_frame_trace_read(&r, 1), 1);
    EXPECT_EQ(r.stages_us[3], 0xFFFFFFFFu);
    EXPECT_EQ(r.pair_age_ms, 0u);  // nothing written beside the stages
    EXPECT_EQ(r.shed, 0u);
    for (int s = 0; s < 29; ++s) EXPECT_EQ(r.stages_us[s], s == 3 ? 0xFFFFFFFFu : 0u) << s;

    char names[96];
    EXPECT_STREQ(psx_frame_trace_flag_names(1 | 4 | 256, names, sizeof names), "published|shed|baseline_reused");
    char small[8];
    // Eight bytes hold seven characters and the terminator, so the list is cut in the middle of a
    // name, not at a separator.
    EXPECT_STREQ(psx_frame_trace_flag_names(1 | 4, small, sizeof small), "publish");
    // With size 0 nothing may be written, and `names` still holds the list from the earlier call,
    // so the empty text cannot simply be the buffer handed back.
    EXPECT_STREQ(psx_frame_trace_flag_names(1, names, 0), "");
    EXPECT_STREQ(psx_frame_trace_stage_name(0), "guest_sim");
    EXPECT_STREQ(psx_frame_trace_stage_name(28), "game_select");
    EXPECT_STREQ(psx_frame_trace_stage_name(29), "?");
    EXPECT_STREQ(psx_frame_trace_stage_name(-1), "?");
    EXPECT_EQ(psx_frame_trace_read(nullptr, 4), 0);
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
    // Times are in microseconds: the open at 5 ms gives ts 5000, and stage 0 lasts 1000, so stage
    // 2 starts at 6000. Stage 1 has no time and yields no event. The flags are empty because no
    // result was reported, which leaves the record neither published nor stale.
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
    // rfind with position 0 can match only at the start, so comparing it with 0 tests for a
    // prefix. The quotes and the newline in the session name must come out escaped.
    EXPECT_EQ(json.rfind("{\"enabled\":1,\"capacity\":2048,\"count\":1,\"dropped\":0,\"missing\":0,"
                         "\"runtime\":\"brinefall \\\"gl\\\"\\n\",\"target_period_us\":16667,\"records\":[",
                         0),
              0u);
    char cut[16];
    std::memset(cut, 'x', sizeof cut);
    // The size covers the terminator, so 10 bytes carry 9 characters, and the byte at index 10
    // must keep its 'x'. The return value is still the full length, which is how a caller learns
    // that the text was cut.
    EXPECT_EQ(psx_frame_trace_to_json(cut, 10, 0), int(json.size()));
    EXPECT_EQ(std::string(cut), json.substr(0, 9));
    EXPECT_EQ(cut[10], 'x');
    for (auto fn : {psx_frame_trace_to_json, psx_frame_trace_to_csv, psx_frame_trace_to_chrome_json}) {
        // A real buffer of size 0 gives 0, and so does a negative size. This differs from a null
        // buffer of size 0, which is the request to measure used by export_with.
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
    // Not published makes the record stale, and a non-empty failure text adds the failed flag. The
    // ninth value is the eye index 0 passed above, not the -1 that stands for no eye.
    EXPECT_EQ(row.rfind("1,0,0,0,0,0,0,0,0,\"stale|failed\",", 0), 0u);
    EXPECT_NE(row.find(",\"x\",\"a,\"\"b\"\"\"\n"), std::string::npos);
}

// A model of the trace: the record each call should leave and the ring's counts.
struct TraceModel {
    // Gates opening a record and setting the session. A record already open when the trace is
    // switched off can still be filled in and committed.
    bool enabled = true;
    uint32_t cap = 2048;
    bool open = false;
    // The open record. It is copied into the ring at commit, so nothing written to it shows up in
    // a read before then.
    PsxFrameTraceRecord pending{};
    // `opened` numbers the records and `committed` counts those in the ring. With one record open
    // at a time the two agree after a commit, so the newest record's seq equals `committed`.
    // `mono_high` is the latest open time given out, and `last_publish` is the open time of the
    // last published record.
    uint64_t opened = 0, committed = 0, missing = 0, mono_high = 0, last_publish = 0;
    // Needed beside `last_publish` because 0 is a valid open time and cannot mean that nothing has
    // been published.
    bool have_publish = false;
    // Has `cap` slots, and the record numbered seq lives in slot (seq - 1) % cap. With 64 slots,
    // seq 65 replaces seq 1 in slot 0.
    std::vector<PsxFrameTraceRecord> ring;
    std::string runtime;
    uint32_t period = 0;

    // The sum is made in 64 bits and then limited. 0xFFFFFFFE + 5 therefore gives 0xFFFFFFFF, not
    // 3.
    static uint32_t sat(uint32_t a, uint64_t b) { return uint32_t(std::min<uint64_t>(uint64_t(a) + b, 0xFFFFFFFFu)); }
    // `cap` is the size of the whole field, so at most cap - 1 characters are copied before the
    // terminator. Bytes after the terminator are left alone, so the tail of an earlier, longer
    // text stays in the field.
    static void copy(char* dst, const char* src, size_t cap)
    {
        const size_t n = std::min(std::strlen(src), cap - 1);
        std::memcpy(dst, src, n);
        dst[n] = 0;
    }
};

// The position is the stage number. The same order serves as JSON key order, CSV column order and
// the order of Chrome events, so a stage added or moved in the trace has to be added or moved here
// as well.
const char* const kStages[29] = {
    "guest_sim",     "pair_total",    "eye_begin_l",   "eye_guest_l",   "eye_end_l",   "eye_restore_l",
    "eye_begin_r",   "eye_guest_r",   "eye_end_r",     "eye_restore_r", "xr_wait_frame", "xr_begin_frame",
    "xr_acquire",    "xr_wait_image", "xr_copy",       "xr_release",    "xr_end_frame", "pose_age",
    "hud_capture",   "hud_draw",      "hud_readback",  "game_env",      "game_world",   "game_text",
    "game_traverse", "game_icon",     "game_submit",   "game_laser",    "game_select"};
// The position is the bit number, so the order here decides the order of names in the joined text.
const char* const kFlags[10] = {"published", "stale", "shed", "failed", "xr_empty",
                                "scene", "io", "no_telemetry", "baseline_reused", "xr_repeat"};

// Bits 10 and above have no name and add nothing to the text, although the JSON export still shows
// them in its numeric flags.
std::string flag_names(uint32_t flags)
{
    std::string s;
    for (int b = 0; b < 10; ++b)
        if (flags & (1u << b)) s += (s.empty() ? "" : "|") + std::string(kFlags[b]);
    return s;
}

// What the JSON export keeps of a text: whole characters while their escaped form fits in `limit`.
std::string json_kept(const char* s, size_t limit)
{
    std::string kept;
    size_t used = 0;
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        // The escaped length of one character: two for newline, quote and backslash, six for the
        // other control characters. A tab counts as six as well, even though JSON has a short form
        // for it.
        const size_t n = (c == '\n' || c == '"' || c == '\\') ? 2 : c < 32 ? 6 : 1;
        // Stops at the first character that does not fit, without trying shorter ones after it.
        // With a limit of 55, nine control characters take 54: a following 'a' fits exactly,
        // whereas a newline would need 56 and is dropped whole, so an escape is never split.
        if (used + n > limit) break;
        kept += char(c);
        used += n;
    }
    return kept;
}

// A small CSV reader that undoes the quoting, so that exported fields can be compared with the raw
// texts. Commas and newlines inside quotes belong to the field, which matters because some notes
// contain both.
std::vector<std::vector<std::string>> parse_csv(const std::string& text)
{
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, was_quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Two quotes inside a quoted field stand for one. The extra step of `i` passes over
            // the second, which would otherwise be taken for the closing quote.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = was_quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field), field.clear(), was_quoted = false;
        } else if (c == '\n') {
            rows.back().push_back(field), field.clear(), was_quoted = false;
            rows.emplace_back();
        } else {
            field += c;
        }
    }
    (void)was_quoted;
    // The newline that ends the last line has already started another row. It has no fields and is
    // dropped, so the row count is the header plus the records.
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

TEST_F(FrameTrace, RandomCallSequencesAgreeWithAModelOfTheRecords)
{
    // Chosen for the limits: empty, longer than the note field, full of characters that grow when
    // escaped, and quoting trouble for CSV. Some literals are split before "a" because a \x escape
    // takes in all the hex digits that follow, and 'a' and 'b' are hex digits.
    const char* const texts[] = {"", "x", "eye_capture", "a,\"b\"\n", "tab\there\x01\x1f end", "\\\\\\\\",
                                 "0123456789012345678901234567890123456789", "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n",
                                 "\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18",
                                 // Escaped to exactly 55 and 56 characters by their last character.
                                 "\x02\x03\x04\x05\x06\x07\x08\x0b\x0c" "a", "\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\n",
                                 "\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\"", "\x02\x03\x04\x05\x06\x07\x08\x0b\x0c" "ab"};
    // The null entry gives the default capacity of 2048. 1500 steps cannot fill that ring, as a
    // step opens at most one record, so overwriting can be reached only with the small capacities.
    for (const char* cap_text : {"64", "128", static_cast<const char*>(nullptr)}) {
        configure("1", cap_text);
        TraceModel m;
        m.cap = psx_frame_trace_capacity();
        m.ring.assign(m.cap, PsxFrameTraceRecord{});
        // Seeded from the capacity, so a run repeats the same calls and a failing step named by
        // the trace message can be reached again.
        std::mt19937 rng(m.cap);
        auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
        // Favours the edges: a quarter of the values lie within 2 of the 32-bit maximum and about
        // a fifth are 0. Plain random numbers would seldom test saturation or the handling of
        // zero.
        auto big = [&]() { return pick(4) == 0 ? 0xFFFFFFFFu - pick(3) : pick(4) == 0 ? 0u : uint32_t(rng()); };
        auto text = [&]() -> const char* { return pick(6) == 0 ? nullptr : texts[pick(std::size(texts))]; };
        bool clock_on = true;

        // Compares the reads and exports with the model, for one randomly chosen limit. It changes
        // neither side, so it can run at any step, including while a record is open.
        auto check_exports = [&]() {
            const uint64_t available = std::min<uint64_t>(m.committed, m.cap);
            const int choices[] = {0, -1, 1, 2, int(available), int(available) + 1, int(pick(70))};
            const int max = choices[pick(std::size(choices))];
            // For the exports, a limit that is zero, negative or larger than what is held means
            // all the records; otherwise the newest `max` are wanted. With 100 available, 2
            // selects the last two and 101 selects all 100.
            const uint64_t n = (max > 0 && uint64_t(max) <= available) ? uint64_t(max) : available;
            std::vector<const PsxFrameTraceRecord*> want;
            for (uint64_t seq = m.committed - n + 1; seq <= m.committed && n > 0; ++seq)
                want.push_back(&m.ring[(seq - 1) % m.cap]);

            std::vector<PsxFrameTraceRecord> got(size_t(std::max(max, 1)) + 2);
            const int read = psx_frame_trace_read(got.data(), max);
            // Unlike the exports, the struct read takes a limit of zero or less as a request for
            // no records, so the two are checked by different rules.
            if (max <= 0 || m.committed == 0) {
                EXPECT_EQ(read, 0);
            } else {
                ASSERT_EQ(read, int(want.size()));
                // Compares whole records byte by byte, including what follows the terminator in
                // the text fields. A short note written over a longer one must therefore leave the
                // same tail in the trace as TraceModel::copy leaves in the model.
                for (int i = 0; i < read; ++i)
                    EXPECT_EQ(std::memcmp(&got[size_t(i)], want[size_t(i)], sizeof got[0]), 0) << "record " << i;
            }
            EXPECT_EQ(psx_frame_trace_committed(), m.committed);
            EXPECT_EQ(psx_frame_trace_dropped(), m.committed > m.cap ? m.committed - m.cap : 0);
            EXPECT_EQ(psx_frame_trace_missing(), m.missing);

            // The ordered JSON type keeps members in the order they were written. The default one
            // sorts them by key, and the walk through the stage names below would then fail.
            const auto json = nlohmann::ordered_json::parse(export_with(psx_frame_trace_to_json, max));
            EXPECT_EQ(json["enabled"], m.enabled ? 1 : 0);
            EXPECT_EQ(json["capacity"], m.cap);
            EXPECT_EQ(json["count"], m.committed);
            EXPECT_EQ(json["dropped"], m.committed > m.cap ? m.committed - m.cap : 0);
            EXPECT_EQ(json["missing"], m.missing);
            // Two limits apply in turn: the session text was cut to 127 characters when it was
            // set, and its escaped form may take up 255 here. A name full of control characters
            // reaches the second limit first.
            EXPECT_EQ(json["runtime"], json_kept(m.runtime.c_str(), 255));
            EXPECT_EQ(json["target_period_us"], m.period);
            ASSERT_EQ(json["records"].size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                const PsxFrameTraceRecord& r = *want[i];
                const auto& j = json["records"][i];
                // 24 plain values, two texts and the stage object. The count makes the test fail
                // when a member is added to the export without a check here.
                EXPECT_EQ(j.size(), 27u);
                EXPECT_EQ(j["seq"], r.seq);
                EXPECT_EQ(j["open_ms"], r.open_ms);
                EXPECT_EQ(j["guest_frame"], r.guest_frame);
                EXPECT_EQ(j["guest_cycle"], r.guest_cycle);
                EXPECT_EQ(j["attempt"], r.attempt);
                EXPECT_EQ(j["pair_id"], r.pair_id);
                EXPECT_EQ(j["pair_age_ms"], r.pair_age_ms);
                EXPECT_EQ(j["source"], r.source);
                EXPECT_EQ(j["eye_failed"], r.eye_failed);
                EXPECT_EQ(j["shed"], r.shed);
                EXPECT_EQ(j["shed_ms"], r.shed_ms);
                EXPECT_EQ(j["prims"], r.prims);
                EXPECT_EQ(j["tex_prims"], r.tex_prims);
                EXPECT_EQ(j["prims_l"], r.prims_l);
                EXPECT_EQ(j["prims_r"], r.prims_r);
                EXPECT_EQ(j["tex_prims_l"], r.tex_prims_l);
                EXPECT_EQ(j["tex_prims_r"], r.tex_prims_r);
                EXPECT_EQ(j["cycles_l"], r.cycles_l);
                EXPECT_EQ(j["cycles_r"], r.cycles_r);
                EXPECT_EQ(j["vram_leaks"], r.vram_leaks);
                EXPECT_EQ(j["tex_bytes"], r.tex_bytes);
                EXPECT_EQ(j["flags"], r.flags);
                EXPECT_EQ(j["xr_display_delta_us"], r.xr_display_delta_us);
                EXPECT_EQ(j["xr_submit_fresh"], r.xr_submit_fresh);
                EXPECT_EQ(j["failure"], json_kept(r.failure, 55));
                EXPECT_EQ(j["note"], json_kept(r.note, 55));
                ASSERT_EQ(j["stages_us"].size(), 29u);
                size_t k = 0;
                for (auto it = j["stages_us"].begin(); it != j["stages_us"].end(); ++it, ++k) {
                    EXPECT_EQ(it.key(), kStages[k]);
                    EXPECT_EQ(it.value(), r.stages_us[k]);
                }
            }

            const auto rows = parse_csv(export_with(psx_frame_trace_to_csv, max));
            ASSERT_EQ(rows.size(), want.size() + 1);
            // 24 leading columns, 29 stages and two texts, 55 in all, so stage s is in column 24 +
            // s and the texts are in 53 and 54.
            ASSERT_EQ(rows[0].size(), 24u + 29u + 2u);
            EXPECT_EQ(rows[0][11], "streak_ms");
            for (int s = 0; s < 29; ++s) EXPECT_EQ(rows[0][24 + size_t(s)], kStages[s]);
            EXPECT_EQ(rows[0][53], "failure");
            EXPECT_EQ(rows[0][54], "note");
            for (size_t i = 0; i < want.size(); ++i) {
                const PsxFrameTraceRecord& r = *want[i];
                // Listed in column order. The flags come tenth as joined names, where JSON has a
                // number, and the shed time comes twelfth, under the heading streak_ms.
                const std::vector<std::string> expect = {
                    std::to_string(r.seq), std::to_string(r.open_ms), std::to_string(r.guest_frame),
                    std::to_string(r.guest_cycle), std::to_string(r.attempt), std::to_string(r.pair_id),
                    std::to_string(r.pair_age_ms), std::to_string(r.source), std::to_string(r.eye_failed),
                    flag_names(r.flags), std::to_string(r.shed), std::to_string(r.shed_ms), std::to_string(r.prims),
                    std::to_string(r.tex_prims), std::to_string(r.prims_l), std::to_string(r.prims_r),
                    std::to_string(r.tex_prims_l), std::to_string(r.tex_prims_r), std::to_string(r.cycles_l),
                    std::to_string(r.cycles_r), std::to_string(r.vram_leaks), std::to_string(r.tex_bytes),
                    std::to_string(r.xr_display_delta_us), std::to_string(r.xr_submit_fresh)};
                ASSERT_EQ(rows[i + 1].size(), 55u);
                for (size_t f = 0; f < expect.size(); ++f) EXPECT_EQ(rows[i + 1][f], expect[f]) << "field " << f;
                for (size_t s = 0; s < 29; ++s) EXPECT_EQ(rows[i + 1][24 + s], std::to_string(r.stages_us[s]));
                // CSV gives the stored text in full. The limit of 55 escaped characters holds for
                // JSON alone.
                EXPECT_EQ(rows[i + 1][53], r.failure);
                EXPECT_EQ(rows[i + 1][54], r.note);
            }

            const auto chrome = nlohmann::ordered_json::parse(export_with(psx_frame_trace_to_chrome_json, max));
            size_t e = 0;
            const auto& events = chrome["traceEvents"];
            for (const PsxFrameTraceRecord* r : want) {
                // Stages have no start time of their own. Their positions are built by adding up
                // durations from the open time, so they show order and length, not the real gaps
                // between stages.
                uint64_t ts = r->open_ms * 1000;
                for (int s = 0; s < 29; ++s) {
                    if (r->stages_us[s]) {
                        ASSERT_LT(e, events.size());
                        const auto& ev = events[e++];
                        EXPECT_EQ(ev["name"], kStages[s]);
                        EXPECT_EQ(ev["ph"], "X");
                        EXPECT_EQ(ev["ts"], ts);
                        EXPECT_EQ(ev["dur"], r->stages_us[s]);
                        EXPECT_EQ(ev["pid"], 1);
                        EXPECT_EQ(ev["tid"], 1);
                        EXPECT_EQ(ev["args"]["seq"], r->seq);
                        EXPECT_EQ(ev["args"]["attempt"], r->attempt);
                        EXPECT_EQ(ev["args"]["pair_id"], r->pair_id);
                        EXPECT_EQ(ev["args"]["flags"], flag_names(r->flags));
                    }
                    ts += r->stages_us[s];
                }
            }
            // Ends the count from the other side: stages without time must not have produced extra
            // events.
            EXPECT_EQ(e, events.size());
        };

        for (int step = 0; step < 1500; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + " cap " + std::to_string(m.cap));
            // Two values in 20 open a record and three commit, so an open record collects about
            // six steps on average. Many calls also arrive with no record open, where the model
            // expects no change.
            const uint32_t op = pick(20);
            PsxFrameTraceRecord& p = m.pending;
            if (op == 0 || op == 1) {
                if (pick(8) == 0) {
                    clock_on = !clock_on;
                    psx_frame_trace_set_clock(clock_on ? now_ms : nullptr);
                }
                // Now and then the clock steps back, by up to 29 ms, to test that open times never
                // decrease.
                g_now_ms = pick(5) == 0 && g_now_ms > 30 ? g_now_ms - pick(30) : g_now_ms + pick(40);
                const int want = m.enabled && !m.open ? 1 : 0;
                ASSERT_EQ(psx_frame_trace_open(), want);
                if (want) {
                    // The record starts from all zero bytes, since check_exports compares raw
                    // memory and nothing may remain from the record before.
                    std::memset(&p, 0, sizeof p);
                    p.seq = m.opened + 1;
                    p.eye_failed = -1;
                    // An open time is never earlier than the one before. After an open at 500, a
                    // clock showing 480, or no clock at all, gives 500 again. The age computed at
                    // commit relies on this, as it is an unsigned subtraction.
                    p.open_ms = std::max(clock_on ? g_now_ms : 0, m.mono_high);
                    m.mono_high = p.open_ms;
                    ++m.opened;
                    m.open = true;
                }
            } else if (op == 2 || op == 3) {
                // Ranges from -2 to 30, two beyond the valid stages at either end, to cover the
                // calls that must be ignored.
                const int stage = int(pick(33)) - 2;
                const uint32_t us = pick(3) == 0 ? big() : pick(5000);
                psx_frame_trace_add(stage, us);
                if (m.open && stage >= 0 && stage < 29) p.stages_us[stage] = TraceModel::sat(p.stages_us[stage], us);
            } else if (op == 4) {
                const uint64_t f = rng() * uint64_t(rng()), c = rng();
                psx_frame_trace_ids(f, c);
                if (m.open) p.guest_frame = f, p.guest_cycle = c;
            } else if (op == 5) {
                const uint64_t a = rng() * uint64_t(rng());
                const uint32_t shed = pick(2) ? 0 : big(), ms = big();
                psx_frame_trace_attempt(a, shed, ms);
                if (m.open) {
                    p.attempt = a, p.shed = shed, p.shed_ms = ms;
                    // The flag is only ever added. A later attempt with a shed count of 0
                    // overwrites the number but leaves the flag set.
                    if (shed) p.flags |= frame_trace::FLAG_SHED;
                }
            } else if (op == 6) {
                const int published = int(pick(3));
                const uint64_t pair = rng() * uint64_t(rng());
                const int eye = int(pick(6)) - 3;
                const char* failure = text();
                psx_frame_trace_result(published, pair, eye, failure);
                if (m.open) {
                    p.pair_id = pair;
                    // Any negative eye is stored as -1, while other values are kept as given, even
                    // 2.
                    p.eye_failed = eye < 0 ? -1 : eye;
                    // Any non-zero value counts as published. The failure text is then ignored,
                    // even when one is given, and the source becomes 1 over whatever was there.
                    if (published) {
                        p.flags |= frame_trace::FLAG_PUBLISHED;
                        p.source = 1;
                    } else {
                        p.flags |= frame_trace::FLAG_STALE;
                        if (failure && *failure) {
                            p.flags |= frame_trace::FLAG_FAILED;
                            TraceModel::copy(p.failure, failure, sizeof p.failure);
                        }
                    }
                }
            } else if (op == 7) {
                const uint32_t source = pick(3) == 0 ? 256 + pick(3) : pick(4);
                psx_frame_trace_source(source);
                // The first non-zero source wins. The field has 8 bits, so 256 is stored as 0 and
                // leaves it open for a later call, while 257 is stored as 1.
                if (m.open && p.source == 0) p.source = uint8_t(source);
            } else if (op == 8) {
                const int eye = int(pick(4)) - 1;
                const uint32_t prims = big(), tex = big();
                psx_frame_trace_draw(eye, prims, tex);
                if (m.open && (eye == 0 || eye == 1)) {
                    (eye ? p.prims_r : p.prims_l) = prims;
                    (eye ? p.tex_prims_r : p.tex_prims_l) = tex;
                    // The plain counts repeat those of the eye drawn last and are not a sum of
                    // both. Eyes other than 0 and 1 change nothing.
                    p.prims = prims, p.tex_prims = tex;
                }
            } else if (op == 9) {
                const int eye = int(pick(4)) - 1;
                const uint32_t cycles = big();
                psx_frame_trace_eye_cycles(eye, cycles);
                if (m.open && (eye == 0 || eye == 1)) (eye ? p.cycles_r : p.cycles_l) = cycles;
            } else if (op == 10) {
                const uint64_t bytes = uint64_t(big()) << pick(20);
                const uint32_t leaks = big();
                psx_frame_trace_gpu(bytes, leaks);
                // Unlike the other counters of a draw, these add up over the record: the bytes in
                // 64 bits, the leaks limited to the 32-bit maximum.
                if (m.open) p.tex_bytes += bytes, p.vram_leaks = TraceModel::sat(p.vram_leaks, leaks);
            } else if (op == 11) {
                const uint32_t delta = big();
                // Yields 0, -1 or 3, so that non-zero values other than 1 are seen to be stored as
                // 1.
                const int fresh = pick(3) == 0 ? 0 : int(pick(2)) * 4 - 1;
                psx_frame_trace_xr_cadence(delta, fresh);
                if (m.open) {
                    p.xr_display_delta_us = delta;
                    p.xr_submit_fresh = fresh ? 1 : 0;
                    if (!fresh) p.flags |= frame_trace::FLAG_XR_REPEAT;
                }
            } else if (op == 12) {
                // Reaches bits 10 and 11, which have no name, and can also set the shed or
                // published flag directly. Commit goes by the flags, so such a record is handled
                // as if the matching call had been made.
                const uint32_t bits = pick(4) == 0 ? rng() : 1u << pick(12);
                psx_frame_trace_flag(bits);
                if (m.open) p.flags |= bits;
            } else if (op == 13) {
                const char* t = text();
                const bool mod = pick(2);
                const int got = mod ? psx_mod_frame_trace_note(t) : psx_frame_trace_note(t);
                EXPECT_EQ(got, m.open && t ? int(std::strlen(t)) : 0);
                if (m.open && t) TraceModel::copy(p.note, t, sizeof p.note);
                // The mod variant sets the scene flag even for a null text, although it then
                // stores no note and returns 0.
                if (m.open && mod) p.flags |= frame_trace::FLAG_SCENE;
            } else if (op == 14) {
                const char* t = text();
                psx_frame_trace_io(t);
                if (m.open) {
                    p.flags |= frame_trace::FLAG_IO;
                    // Shares the note field with the note calls, so the later text replaces the
                    // earlier. A null text leaves the note alone but the io flag is still set.
                    if (t) TraceModel::copy(p.note, t, sizeof p.note);
                }
            } else if (op == 15 || op == 16 || op == 17) {
                psx_frame_trace_commit();
                if (m.open) {
                    const bool any = std::any_of(std::begin(p.stages_us), std::end(p.stages_us),
                                                 [](uint32_t v) { return v != 0; });
                    if (!any && !(p.flags & frame_trace::FLAG_SHED)) {
                        ++m.missing;
                        p.flags |= frame_trace::FLAG_NO_TELEMETRY;
                    }
                    // The published flag decides even if the stale flag is set as well, which
                    // happens when two results were reported for one record. Such a record
                    // restarts the age and has an age of 0 itself.
                    if (p.flags & frame_trace::FLAG_PUBLISHED) {
                        m.have_publish = true;
                        m.last_publish = p.open_ms;
                        p.pair_age_ms = 0;
                    } else if (m.have_publish) {
                        // Stays 0 until something has been published. After that it is the
                        // distance between the two open times, not the time of the commit.
                        p.pair_age_ms = p.open_ms - m.last_publish;
                    }
                    m.ring[(p.seq - 1) % m.cap] = p;
                    ++m.committed;
                    m.open = false;
                }
            } else if (op == 18) {
                if (pick(10) == 0) {
                    const bool on = !m.enabled;
                    // Any non-zero value switches on, and the return value is the new state as 0
                    // or 1. The switch leaves the open record, the ring and the counts as they
                    // are.
                    EXPECT_EQ(psx_frame_trace_set_enabled(on ? 7 : 0), on ? 1 : 0);
                    m.enabled = on;
                    EXPECT_EQ(psx_frame_trace_enabled(), on ? 1 : 0);
                } else {
                    std::string name(size_t(pick(140)), 'r');
                    for (char& ch : name) ch = "ab\"\\\n\x01z"[pick(7)];
                    const bool none = pick(4) == 0;
                    const uint32_t period = big();
                    psx_frame_trace_session(none ? nullptr : name.c_str(), period);
                    // While the trace is off the call has no effect. When it is on, a null name
                    // updates the period but keeps the earlier name.
                    if (m.enabled) {
                        m.period = period;
                        if (!none) m.runtime = name.substr(0, 127);
                    }
                }
            } else if (pick(4) == 0) {
                check_exports();
            }
        }
        // A last comparison for the end state, since the checks inside the loop come at random,
        // about one step in 80.
        check_exports();
    }
}

TEST_F(FrameTrace, ExportsCutAtAnySizeKeepTheirBeginning)
{
    configure("1", "64");
    psx_frame_trace_session("cut", 1);
    for (int i = 0; i < 3; ++i) {
        psx_frame_trace_open();
        psx_frame_trace_add(i, 10 + i);
        psx_frame_trace_note("n\"\n");
        psx_frame_trace_commit();
    }
    for (auto fn : {psx_frame_trace_to_json, psx_frame_trace_to_csv, psx_frame_trace_to_chrome_json}) {
        const std::string whole = export_with(fn, 0);
        // Runs from a buffer with room for the terminator alone, past the exact fit of
        // whole.size() + 1, to one byte to spare. The cut thus falls at every position, including
        // inside escapes and doubled quotes.
        for (int size = 1; size <= int(whole.size()) + 2; ++size) {
            // Four bytes beyond the stated size act as a guard, and the last check of the loop
            // finds a write of even one byte too many.
            std::string buf(size_t(size) + 4, '#');
            ASSERT_EQ(fn(buf.data(), size, 0), int(whole.size())) << size;
            EXPECT_EQ(std::string(buf.c_str()), whole.substr(0, size_t(size) - 1)) << size;
            EXPECT_EQ(buf.substr(size_t(size)), "####") << size;
        }
    }
    const std::string all = "published|stale|shed|failed|xr_empty|scene|io|no_telemetry|baseline_reused|xr_repeat";
    for (int size = 1; size <= int(all.size()) + 2; ++size) {
        std::string buf(size_t(size) + 4, '#');
        // All 32 bits are set but ten names come out, so the bits without a name add neither text
        // nor a separator. The return value must be the buffer itself, for use directly in an
        // expression.
        EXPECT_EQ(psx_frame_trace_flag_names(0xFFFFFFFFu, buf.data(), size), buf.data());
        EXPECT_EQ(std::string(buf.c_str()), all.substr(0, size_t(size) - 1)) << size;
        EXPECT_EQ(buf.substr(size_t(size)), "####") << size;
    }
    // With no buffer to return, the result is still a valid empty text and not null.
    EXPECT_STREQ(psx_frame_trace_flag_names(0, nullptr, 10), "");
    char one = 'q';
    EXPECT_STREQ(psx_frame_trace_flag_names(1, &one, 0), "");
    EXPECT_STREQ(psx_frame_trace_flag_names(1, &one, -1), "");
    EXPECT_EQ(one, 'q');
}

// Follows the mod timing calls through their states: a stage opens only while an eye is set, and
// ending it adds the elapsed time and closes it. The open stages are kept apart from the record,
// which is why they have to be cleared separately and can last beyond a commit.
TEST_F(FrameTrace, ModStagesAreTimedOnlyWithinAnEyesTransaction)
{
    configure("1", nullptr);
    psx_frame_trace_open();
    psx_frame_trace_set_eye(-1);
    psx_mod_frame_trace_stage_begin(21);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    psx_mod_frame_trace_stage_end(21);  // no eye: not timed
    psx_frame_trace_set_eye(0);
    psx_mod_frame_trace_stage_end(22);  // never begun
    psx_mod_frame_trace_stage_end(21);  // begun without an eye: never opened
    psx_mod_frame_trace_stage_begin(22);
    psx_mod_frame_trace_stage_begin(23);
    psx_mod_frame_trace_stage_begin(-1);
    psx_mod_frame_trace_stage_begin(29);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    psx_mod_frame_trace_stage_end(22);
    psx_mod_frame_trace_stage_end(22);  // already ended
    psx_mod_frame_trace_stage_end(-1);
    psx_mod_frame_trace_stage_end(29);
    psx_frame_trace_clear_open_stages();
    psx_mod_frame_trace_stage_end(23);  // cleared
    psx_frame_trace_set_eye(1);
    psx_mod_frame_trace_stage_begin(28);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    psx_mod_frame_trace_stage_end(28);
    psx_frame_trace_set_eye(-1);
    psx_frame_trace_commit();
    PsxFrameTraceRecord r;
    ASSERT_EQ(psx_frame_trace_read(&r, 1), 1);
    EXPECT_EQ(r.stages_us[21], 0u);
    // sleep_for waits at least the given time but may take longer, so measured stages have lower
    // bounds only, while stages that must not be timed are compared with 0.
    EXPECT_GE(r.stages_us[22], 3000u);
    EXPECT_EQ(r.stages_us[23], 0u);
    EXPECT_GE(r.stages_us[28], 2000u);
    for (int s = 0; s < 21; ++s) EXPECT_EQ(r.stages_us[s], 0u) << s;
    EXPECT_EQ(r.stages_us[24] + r.stages_us[25] + r.stages_us[26] + r.stages_us[27], 0u);
    EXPECT_EQ(trace_ticks_to_us(platform::performance_frequency()), 1000000u);
    // A second and a half of ticks must keep its fraction: rounding down to whole seconds before
    // scaling would give 1000000.
    EXPECT_EQ(trace_ticks_to_us(platform::performance_frequency() * 3 / 2), 1500000u);

    // Stage 0 is timed like any other; an ended stage, or one ended without an eye, stays closed for the
    // next record, whose stages start from nothing.
    psx_frame_trace_open();
    psx_frame_trace_set_eye(0);
    psx_mod_frame_trace_stage_begin(0);
    psx_mod_frame_trace_stage_begin(24);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    psx_mod_frame_trace_stage_end(0);
    psx_frame_trace_set_eye(-1);
    psx_mod_frame_trace_stage_end(24);  // no eye: not timed, still open
    psx_frame_trace_commit();
    PsxFrameTraceRecord two[2];
    ASSERT_EQ(psx_frame_trace_read(two, 2), 2);
    EXPECT_GE(two[1].stages_us[0], 2000u);
    EXPECT_EQ(two[1].stages_us[24], 0u);
    psx_frame_trace_open();
    psx_frame_trace_set_eye(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    psx_mod_frame_trace_stage_end(0);   // ended in the record before
    psx_mod_frame_trace_stage_end(22);  // ended in the first record
    psx_mod_frame_trace_stage_end(24);  // still open from the record before: timed now
    psx_frame_trace_set_eye(-1);
    psx_frame_trace_commit();
    PsxFrameTraceRecord three[3];
    ASSERT_EQ(psx_frame_trace_read(three, 3), 3);
    EXPECT_EQ(three[2].stages_us[0], 0u);
    EXPECT_EQ(three[2].stages_us[22], 0u);
    // Both 2 ms sleeps count, one in the record before and one in this, and the whole time goes to
    // the record in which the stage ended.
    EXPECT_GE(three[2].stages_us[24], 4000u);
}

TEST_F(FrameTrace, OnlyAWholeCapacityInRangeIsTaken)
{
    // Exact powers stay as they are and one more goes to the next: 1024 gives 1024, 1025 gives
    // 2048. Above 4096 the value is held there, but a number too long to convert falls back to
    // 2048, as a text that is no number does.
    const struct {
        const char* value;
        uint32_t capacity;
    } cases[] = {{"64", 64}, {"65", 128}, {"4096", 4096}, {"4095", 4096}, {"4097", 4096}, {"abc", 2048},
                 {"99999999999999999999999", 2048}, {"1000", 1024}, {"1024", 1024}, {"1025", 2048}};
    for (const auto& c : cases) {
        configure("1", c.value);
        EXPECT_EQ(psx_frame_trace_capacity(), c.capacity) << c.value;
    }
    configure("1", "64");
    for (int i = 0; i < 65; ++i) {
        psx_frame_trace_open();
        psx_frame_trace_commit();
    }
    EXPECT_EQ(psx_frame_trace_dropped(), 1u);
    PsxFrameTraceRecord r[2];
    // A limit of 1 gives the newest record, not the oldest. Seq 65 sits in slot 0, where it
    // replaced seq 1, so this also reads across the wrap.
    ASSERT_EQ(psx_frame_trace_read(r, 1), 1);
    EXPECT_EQ(r[0].seq, 65u);
}

// The start state, in a process of its own: switched on from the environment at the first question,
// the default capacity, and no record, count or session text left from anything before.
TEST(FrameTraceStart, TheFirstQuestionReadsTheSwitchesIntoAnEmptyTrace)
{
    // The threadsafe style runs the test program again for the child instead of continuing from a
    // fork. The child's statics are therefore fresh, even if other tests have already configured
    // the trace in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The clock gives 0 on its first call and 7 afterwards, so the records open at 0 and 7.
    // Nothing is ever published, and both ages must be 0, even at 7. The first record has no stage
    // time, which accounts for the missing count of 1 in the header. The 256-byte buffer may cut
    // the JSON, but the header being compared comes first.
    EXPECT_EXIT(
        {
            setenv("PSX_FRAME_TRACE", "1", 1);
            unsetenv("PSX_FRAME_TRACE_CAP");
            static uint64_t calls = 0;
            psx_frame_trace_set_clock(+[]() -> uint64_t { return calls++ ? 7 : 0; });
            const bool on = psx_frame_trace_enabled() == 1;
            const bool empty = psx_frame_trace_capacity() == 2048 && psx_frame_trace_committed() == 0 &&
                               psx_frame_trace_missing() == 0 && psx_frame_trace_dropped() == 0;
            const bool opened = psx_frame_trace_open() == 1;
            psx_frame_trace_commit();
            PsxFrameTraceRecord r{};
            bool one = psx_frame_trace_read(&r, 1) == 1 && r.seq == 1 && r.open_ms == 0 && r.pair_age_ms == 0;
            psx_frame_trace_open();  // no pair published yet: no age either
            psx_frame_trace_add(0, 1);
            psx_frame_trace_commit();
            PsxFrameTraceRecord two[2];
            one = one && psx_frame_trace_read(two, 2) == 2 && two[1].open_ms == 7 && two[1].pair_age_ms == 0;
            char json[256];
            psx_frame_trace_to_json(json, sizeof json, 0);
            const bool header = std::string(json).rfind("{\"enabled\":1,\"capacity\":2048,\"count\":2,\"dropped\":0,"
                                                        "\"missing\":1,\"runtime\":\"\",\"target_period_us\":0,", 0) == 0;
            std::fprintf(stderr, "on %d empty %d opened %d one %d header %d\n", on, empty, opened, one, header);
            std::exit(on && empty && opened && one && header ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FrameTrace, ANullBufferWithASizeIsOnlyMeasured)
{
    configure("1", nullptr);
    psx_frame_trace_open();
    psx_frame_trace_add(2, 5);
    psx_frame_trace_commit();
    // The size is ignored when the buffer is null: the full length comes back, just as with size
    // 0.
    for (auto fn : {psx_frame_trace_to_json, psx_frame_trace_to_csv, psx_frame_trace_to_chrome_json})
        EXPECT_EQ(fn(nullptr, 4096, 0), int(export_with(fn, 0).size()));
}

// Whichever call comes first reads the switches, and a later one does not read them over it.
TEST(FrameTraceStart, SettingOrOpeningFirstReadsTheSwitchesToo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A capacity of 128 shows that the call to switch on has read the environment first. The trace
    // staying on, although PSX_FRAME_TRACE is unset, shows that the later question did not read it
    // again.
    EXPECT_EXIT(
        {
            unsetenv("PSX_FRAME_TRACE");
            setenv("PSX_FRAME_TRACE_CAP", "100", 1);
            const bool set = psx_frame_trace_set_enabled(1) == 1 && psx_frame_trace_enabled() == 1;
            std::exit(set && psx_frame_trace_capacity() == 128 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Needs a child of its own, since the switches are read at the first call and the first call
    // here has to be open.
    EXPECT_EXIT(
        {
            setenv("PSX_FRAME_TRACE", "1", 1);
            std::exit(psx_frame_trace_open() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A capacity read again without a reset leaves records where the new capacity does not look for them:
// only those found in their own slot are exported.
TEST_F(FrameTrace, AfterACapacityChangeOnlyRecordsInTheirOwnSlotAreExported)
{
    configure("1", "64");
    for (int i = 0; i < 100; ++i) {
        psx_frame_trace_open();
        psx_frame_trace_add(0, 1);
        psx_frame_trace_commit();
    }
    // Reads the new capacity directly, because configure() would end with a reset and remove the
    // records this test needs.
    setenv("PSX_FRAME_TRACE_CAP", "128", 1);
    psx_frame_trace_configure_from_env();
    unsetenv("PSX_FRAME_TRACE_CAP");
    ASSERT_EQ(psx_frame_trace_capacity(), 128u);
    std::vector<PsxFrameTraceRecord> r(128);
    // The 64 slots hold seq 37 to 100 at the change. With 128 slots, seq 65 is looked for in slot
    // 64 but lies in slot 0, while seq 37 is in slot 36 under both sizes. Slots 0 to 35 hold seq
    // 65 to 100 where 1 to 36 are expected, so the numbers do not match and those are passed over,
    // leaving 28.
    ASSERT_EQ(psx_frame_trace_read(r.data(), 128), 28);  // seq 37-64 sit where 128 slots expect them
    for (int i = 0; i < 28; ++i) EXPECT_EQ(r[size_t(i)].seq, uint64_t(37 + i));
    const auto json = nlohmann::ordered_json::parse(export_with(psx_frame_trace_to_json, 0));
    ASSERT_EQ(json["records"].size(), 28u);
    EXPECT_EQ(json["records"][0]["seq"], 37);
}

}  // namespace
