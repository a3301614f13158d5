// The overlay's control calls and the debug server's "xlate" reply.
#include <cstring>
#include <string>

#include "runtime/bus/text_services.h"
#include "runtime/text/text_xlate_internal.h"
#include "xlate_fixture.h"

namespace {

using xlate_test::debug;
using xlate_test::load_tables;
using xlate_test::TablesDir;

// The entry has a text for both en and fr, so it counts as one entry whichever of the two is
// loaded.
constexpr const char* kEntry = "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\"\nfr = \"B\"\n";

// The overlay is one object shared by the whole program, so its language and tables outlive a
// test. The variable is removed before the restart because PSX_LANG wins over the argument and
// would keep its own language.
class XlateControl : public ::testing::Test {
protected:
    void TearDown() override
    {
        ::unsetenv("PSX_LANG");
        text_xlate_init(nullptr, "en");
    }
};

TEST_F(XlateControl, StatsMembersInOrder)
{
    TablesDir d;
    d.write("t.toml", kEntry);
    load_tables(d, "en");
    const std::string s = debug("stats");
    const char* members[] = {"lang", "apply", "capture", "table_entries", "distinct_captured", "calls", "hits",
                             "glyph_labels", "glyph_patched", "glyph_pending", "vram_patches", "vram_applied",
                             "msg_inplace", "msg_inplace_patched", "msg_inplace_pending"};
    // Each search starts where the last member was found, so a member that is present but out of
    // order fails. The quotes and the colon in the pattern keep "msg_inplace" from matching
    // "msg_inplace_patched".
    size_t at = 0;
    for (const char* m : members) {
        const size_t next = s.find(std::string("\"") + m + "\":", at);
        ASSERT_NE(next, std::string::npos) << m << " in " << s;
        at = next;
    }
    EXPECT_EQ(s.rfind("{\"lang\":\"en\",\"apply\":true,\"capture\":false,\"table_entries\":1,", 0), 0u) << s;
    // A null topic gives the same reply as "stats".
    EXPECT_EQ(debug(nullptr), s);
    EXPECT_EQ(debug("reload"), "{\"reloaded\":true,\"entries\":1}");
    // A table added while the game runs is read by the next reload.
    d.write("more.toml", "[[entry]]\nsrc_hex = \"82a482a6\"\nen = \"More\"\n");
    ::testing::internal::CaptureStderr();
    // The reload reads the folder again and finds the second file, so the count goes from 1 to 2.
    EXPECT_EQ(debug("reload"), "{\"reloaded\":true,\"entries\":2}");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug("Stats").front(), '[') << "topics are case-sensitive: anything else lists captures";
}

TEST_F(XlateControl, LanguageEnvironmentWinsAndSameLanguageDoesNotReload)
{
    TablesDir d;
    d.write("t.toml", kEntry);
    ::setenv("PSX_LANG", "fr", 1);
    ::testing::internal::CaptureStderr();
    text_xlate_init(d.base().c_str(), "en");
    // PSX_LANG still says fr, so asking for en comes out as fr again. That is the language already
    // loaded, and no second load line may appear.
    text_xlate_set_language("en");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(lang=fr apply=on)"), std::string::npos) << log;
    // Looks for another "[xlate]" after the first one; finding none means a single line was
    // logged.
    EXPECT_EQ(log.find("[xlate]", log.find("[xlate]") + 1), std::string::npos) << "one load only";
    ::unsetenv("PSX_LANG");
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("fr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    // No load is skipped here, since jp differs from fr, but the overlay goes off for this
    // language.
    text_xlate_set_language("jp");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(lang=jp apply=off)"), std::string::npos);
}

TEST_F(XlateControl, NullBaseKeepsTheOverlayOff)
{
    ::testing::internal::CaptureStderr();
    text_xlate_init(nullptr, "en");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(debug("stats").rfind("{\"lang\":\"en\",\"apply\":false,", 0), 0u);
}

TEST_F(XlateControl, SmallBuffersAreCutAndTheFullLengthReturned)
{
    TablesDir d;
    d.write("t.toml", kEntry);
    load_tables(d, "en");
    const std::string full = debug("stats");
    char one[1] = {'x'};
    // A buffer of one byte has room for the terminator alone. The return value is still the full
    // length, so a caller can tell that the text was cut.
    EXPECT_EQ(text_xlate_debug_json("stats", one, 1), int32_t(full.size()));
    EXPECT_EQ(one[0], '\0');
    char ten[10];
    std::memset(ten, 'x', sizeof ten);
    EXPECT_EQ(text_xlate_debug_json("stats", ten, 10), int32_t(full.size()));
    // Ten bytes hold nine characters and the terminator.
    EXPECT_EQ(std::string(ten), full.substr(0, 9));
    // Nothing is written past the size given, whatever the topic.
    for (const char* topic : {"stats", "glyph", "vpatch", "all", "reload"}) {
        char wide[64];
        std::memset(wide, 'x', sizeof wide);
        // The call is told 10 although the array has 64 bytes, so the other 54 must still hold
        // their x afterwards.
        text_xlate_debug_json(topic, wide, 10);
        EXPECT_EQ(std::string(wide + 10, sizeof wide - 10), std::string(sizeof wide - 10, 'x')) << topic;
        EXPECT_EQ(std::string(wide), debug(topic).substr(0, 9)) << topic;
    }
    // Without a buffer or without room the result is 0, not the full length, so such a call cannot
    // be used to ask for the size.
    EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 10), 0);
    EXPECT_EQ(text_xlate_debug_json("stats", ten, 0), 0);
}

// The reply of a topic into a buffer of the given size, and its returned length.
std::pair<std::string, int32_t> reply(const char* topic, int32_t cap)
{
    // The size must be at least 1, so that there is a terminator to stop at. The returned length
    // is that of the reply and may be greater than the text in the buffer.
    std::string buf(size_t(cap), 'x');
    const int32_t n = text_xlate_debug_json(topic, buf.data(), cap);
    return {std::string(buf.c_str()), n};
}

void clear_captures()
{
    // The lock is held to the end of the function, so the records are cleared while no other
    // holder of the mutex is using them.
    std::lock_guard<std::mutex> lock(text_xlate::overlay().mtx);
    text_xlate::overlay().inv.clear();
}

class XlateControlReplies : public XlateControl {
protected:
    void SetUp() override
    {
        // The second entry has a ram_addr and also counts as the one in-place message. The raw
        // string passes the backslashes on to the TOML reader, which turns them into a quote, a
        // backslash and a tab. The first label names no width and is listed with 2.
        d.write("t.toml", R"(
[[entry]]
src_hex = "82a082a2"
en = "A"
[[entry]]
src_hex = "82a482a6"
en = "B"
ram_addr = 0x80100000
[[glyph_label]]
addr = 0x80101000
src_hex = "82a0"
en = "Say \"hi\" \\ \t é"
[[glyph_label]]
addr = 0x00101010
src_hex = "82a2"
width = 4
en = "HP"
[[vram_patch]]
src_hex = "0100"
en_hex = "0200"
x = 1
y = 2
w = 1
h = 1
[[vram_patch]]
src_hex = "01000100"
en_hex = "02000200"
x = 1000
y = 500
w = 2
h = 1
)");
        load_tables(d, "en");
        // Captures are not part of the tables, so those left by an earlier test must be removed
        // separately.
        clear_captures();
    }
    void TearDown() override
    {
        clear_captures();
        text_xlate::overlay().capture_on = false;
        // The base version has to be called by name, since this override replaces it; without it
        // the language would not be reset.
        XlateControl::TearDown();
    }
    TablesDir d;
};

TEST_F(XlateControlReplies, StatsCountEveryTable)
{
    text_xlate::Overlay& o = text_xlate::overlay();
    o.calls = 5;
    o.hits = 3;
    o.capture_on = true;
    o.glyph_labels[1].patched = true;
    o.msg_inplace[0].patched = true;
    o.vram_patches[0].applied = 4;
    // The reply adds up both patches: 4 + 2^40 = 1099511627780, which would not fit in 32 bits.
    o.vram_patches[1].applied = 1ull << 40;
    o.inv[1] = text_xlate::CapRec{};
    o.inv[2] = text_xlate::CapRec{};
    // The pending numbers are counters of their own and are not worked out from the lists. -7 is
    // printed as it is, and the in-place count stays 1 although its only message is marked as
    // patched.
    o.glyph_pending = -7;
    EXPECT_EQ(debug("stats"), "{\"lang\":\"en\",\"apply\":true,\"capture\":true,\"table_entries\":2,\"distinct_captured\":2,"
                              "\"calls\":5,\"hits\":3,\"glyph_labels\":2,\"glyph_patched\":1,\"glyph_pending\":-7,"
                              "\"vram_patches\":2,\"vram_applied\":1099511627780,\"msg_inplace\":1,"
                              "\"msg_inplace_patched\":1,\"msg_inplace_pending\":1}");
}

TEST_F(XlateControlReplies, GlyphAndPatchListsInLoadOrder)
{
    const std::string glyph = "[{\"addr\":\"80101000\",\"width\":2,\"patched\":false,\"en\":\"Say \\\"hi\\\" \\\\ \\u0009 é\"},"
                              "{\"addr\":\"00101010\",\"width\":4,\"patched\":false,\"en\":\"HP\"}]";
    EXPECT_EQ(debug("glyph"), glyph);
    // Apply is disarmed first, and the reply then reports nothing applied now and 0 for both
    // patches.
    text_xlate::overlay().apply_armed = false;
    const std::string vpatch = "{\"applied_now\":0,\"patches\":[{\"x\":1,\"y\":2,\"w\":1,\"h\":1,\"applied\":0},"
                               "{\"x\":1000,\"y\":500,\"w\":2,\"h\":1,\"applied\":0}]}";
    EXPECT_EQ(debug("vpatch"), vpatch);

    // An item is begun only while the text so far leaves its reserve: 256
    // characters for a glyph label, 160 for a VRAM patch.
    const int32_t first_glyph = int32_t(glyph.find("},{") + 1);
    // The length up to the end of the first item plus 256 is just enough to begin the second. With
    // one byte less the list closes after the first item, one character longer for the bracket.
    // The first item needs 257: the opening bracket and the reserve.
    EXPECT_EQ(reply("glyph", first_glyph + 256).second, int32_t(glyph.size()));
    EXPECT_EQ(reply("glyph", first_glyph + 255).second, first_glyph + 1);
    EXPECT_EQ(reply("glyph", 257).second, int32_t(glyph.find("},{") + 2));
    EXPECT_EQ(reply("glyph", 256).second, 2);
    const int32_t first_patch = int32_t(vpatch.find("},{") + 1);
    EXPECT_EQ(reply("vpatch", first_patch + 160).second, int32_t(vpatch.size()));
    EXPECT_EQ(reply("vpatch", first_patch + 159).second, first_patch + 2);
    const int32_t head = int32_t(vpatch.find('[') + 1);
    // One byte short of the reserve, no patch is begun, but the reply is still closed with "]}"
    // and stays valid JSON.
    EXPECT_EQ(reply("vpatch", head + 159), std::make_pair(vpatch.substr(0, head) + "]}", head + 2));
}

TEST_F(XlateControlReplies, CaptureListAndTodo)
{
    text_xlate::Overlay& o = text_xlate::overlay();
    text_xlate::CapRec r;
    r.stored = 3;
    // Four bytes are set but stored is 3, so 77 must not appear in the hex. The len of 120 is
    // printed on its own and does not limit or extend the hex.
    r.bytes[0] = 0x0A, r.bytes[1] = 0xFF, r.bytes[2] = 0x00, r.bytes[3] = 0x77;
    r.len = 120;
    r.addr = 0x00100001;
    r.pc = 0x80020000;
    r.ra = 0x1F;
    r.count = 1ull << 40;
    r.term = text_xlate::TERM_FFFF;
    r.xl = false;
    o.inv[0xAB] = r;
    const std::string one = "{\"hash\":\"00000000000000ab\",\"addr\":\"00100001\",\"pc\":\"80020000\",\"ra\":\"0000001f\","
                            "\"len\":120,\"count\":1099511627776,\"term\":\"ffff\",\"xl\":false,\"hex\":\"0aff00\"}";
    EXPECT_EQ(debug("all"), "[" + one + "]");
    EXPECT_EQ(debug("todo"), "[" + one + "]");
    EXPECT_EQ(debug("Stats"), "[" + one + "]");
    // A record is begun only while the text so far leaves 512 characters.
    EXPECT_EQ(reply("all", 513).second, int32_t(one.size() + 2));
    EXPECT_EQ(reply("all", 512), std::make_pair(std::string("[]"), 2));

    r.term = text_xlate::TERM_NUL;
    r.xl = true;
    r.stored = 0;
    r.count = 1;
    o.inv[0x123456789abcdef0ull] = r;
    // A record without a terminator is also printed as "nul"; just TERM_FFFF has a word of its own
    // here.
    r.term = text_xlate::TERM_NONE;
    o.inv[7] = r;
    const std::string two = "{\"hash\":\"123456789abcdef0\",\"addr\":\"00100001\",\"pc\":\"80020000\",\"ra\":\"0000001f\","
                            "\"len\":120,\"count\":1,\"term\":\"nul\",\"xl\":true,\"hex\":\"\"}";
    const std::string three = "{\"hash\":\"0000000000000007\",\"addr\":\"00100001\",\"pc\":\"80020000\",\"ra\":\"0000001f\","
                              "\"len\":120,\"count\":1,\"term\":\"nul\",\"xl\":true,\"hex\":\"\"}";
    EXPECT_EQ(debug("todo"), "[" + one + "]") << "translated strings are not to do";
    const std::string all = debug("all");
    // The three records, two commas and two brackets. Their order is not checked, so each one is
    // searched for in the whole text.
    EXPECT_EQ(all.size(), one.size() + two.size() + three.size() + 4) << all;
    EXPECT_EQ(all.front(), '[');
    EXPECT_EQ(all.back(), ']');
    for (const std::string& item : {one, two, three}) EXPECT_NE(all.find(item), std::string::npos) << item << " in " << all;
    // The second record is begun only while 512 characters are left after the first.
    const size_t second = all.find("},{") + 1;
    // With 512 characters left after the first record the second is begun, but not the third, so
    // the reply ends with the bracket after the second.
    EXPECT_EQ(reply("all", int32_t(second) + 512).second, int32_t(all.find("},{", second) + 2));
    EXPECT_EQ(reply("all", int32_t(second) + 511).second, int32_t(second) + 1);
}

// Start-up keeps what it is not given: an empty base keeps the folder, an
// empty or missing language keeps the language, and the capture switch only
// moves on 0 or 1.
TEST_F(XlateControl, StartUpKeepsWhatItIsNotGiven)
{
    TablesDir d;
    d.write("t.toml", kEntry);
    load_tables(d, "fr");
    ::testing::internal::CaptureStderr();
    // Both calls load again from the folder and in the language set before, so the log holds the
    // same line twice.
    text_xlate_init("", "");
    text_xlate_init(nullptr, nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " + d.dir() +
                       " (lang=fr apply=on)\n[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace "
                       "from 1 file(s) in " + d.dir() + " (lang=fr apply=on)\n");
    ::setenv("PSX_LANG", "", 1);
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("en");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(lang=en apply=on)"), std::string::npos)
        << "an empty PSX_LANG is no language";
    ::unsetenv("PSX_LANG");
    ::testing::internal::CaptureStderr();
    // Unlike at start-up, a null language is taken here as an empty one, and the overlay goes off.
    text_xlate_set_language(nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(lang= apply=off)"), std::string::npos);

    // The order matters, since a value that says nothing keeps the state left by the one before:
    // "2" and "" stay on after "1", and "x" stays off after "0". The first character decides, so
    // "10" switches on and "01" off.
    const std::pair<const char*, bool> switches[] = {{"1", true}, {"2", true}, {"", true}, {"0", false}, {"x", false},
                                                     {"10", true}, {"01", false}};
    for (const auto& [value, on] : switches) {
        ::setenv("PSX_XLATE_CAPTURE", value, 1);
        text_xlate_init(nullptr, nullptr);
        EXPECT_EQ(text_xlate::overlay().capture_on.load(), on) << value;
        // The dispatch hook is set exactly while capture is on, and it must be null again once
        // capture is switched off.
        EXPECT_EQ(g_text_dispatch_hook != nullptr, on) << value;
    }
    ::unsetenv("PSX_XLATE_CAPTURE");
}

}  // namespace
