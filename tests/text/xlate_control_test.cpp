// The overlay's control calls and the debug server's "xlate" reply.
#include <cstring>
#include <string>

#include "xlate_fixture.h"

namespace {

using xlate_test::debug;
using xlate_test::load_tables;
using xlate_test::TablesDir;

constexpr const char* kEntry = "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\"\nfr = \"B\"\n";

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
    size_t at = 0;
    for (const char* m : members) {
        const size_t next = s.find(std::string("\"") + m + "\":", at);
        ASSERT_NE(next, std::string::npos) << m << " in " << s;
        at = next;
    }
    EXPECT_EQ(s.rfind("{\"lang\":\"en\",\"apply\":true,\"capture\":false,\"table_entries\":1,", 0), 0u) << s;
    EXPECT_EQ(debug(nullptr), s);
    EXPECT_EQ(debug("reload"), "{\"reloaded\":true,\"entries\":1}");
    // A table added while the game runs is read by the next reload.
    d.write("more.toml", "[[entry]]\nsrc_hex = \"82a482a6\"\nen = \"More\"\n");
    ::testing::internal::CaptureStderr();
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
    text_xlate_set_language("en");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(lang=fr apply=on)"), std::string::npos) << log;
    EXPECT_EQ(log.find("[xlate]", log.find("[xlate]") + 1), std::string::npos) << "one load only";
    ::unsetenv("PSX_LANG");
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("fr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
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
    EXPECT_EQ(text_xlate_debug_json("stats", one, 1), int32_t(full.size()));
    EXPECT_EQ(one[0], '\0');
    char ten[10];
    std::memset(ten, 'x', sizeof ten);
    EXPECT_EQ(text_xlate_debug_json("stats", ten, 10), int32_t(full.size()));
    EXPECT_EQ(std::string(ten), full.substr(0, 9));
    EXPECT_EQ(text_xlate_debug_json("stats", nullptr, 10), 0);
    EXPECT_EQ(text_xlate_debug_json("stats", ten, 0), 0);
}

}  // namespace
