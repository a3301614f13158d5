// The Windows command-line quoting (a pure function here) and the argument
// vector of a relaunch.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/relaunch.h"

namespace {

std::string quote(const std::string& arg)
{
    char buf[128];
    const size_t n = psx_win_cmdline_quote(arg.c_str(), buf, sizeof buf);
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
}

TEST(WindowsQuoting, QuotesOnlyWhatTheParserWouldSplit)
{
    struct Case {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"\"", "\"\\\"\""},
        {"tab\there", "\"tab\there\""},
        {"\\\\\\\"", "\"\\\\\\\\\\\\\\\"\""},       // three backslashes and a quote: seven and a quote
        {"dir x\\\\", "\"dir x\\\\\\\\\""},         // two trailing backslashes before the closing quote: four
        {"dir\\\\", "dir\\\\"},                     // no quoting needed: copied as it is
        {"C:\\a b\\c", "\"C:\\a b\\c\""},           // backslashes before ordinary characters stay
    };
    for (const Case& c : cases) EXPECT_EQ(quote(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(psx_win_cmdline_quote(nullptr, nullptr, 0), 2u);
}

TEST(WindowsQuoting, ShortBuffersAreCutNeverOverrun)
{
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(psx_win_cmdline_quote("a b c", buf, 1), 7u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(psx_win_cmdline_quote("a b c", buf, 0), 7u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(psx_win_cmdline_quote("a b c", buf, 4), 7u);
    EXPECT_STREQ(buf, "\"a ");
    EXPECT_EQ(buf[4], 'x');
}

TEST(WindowsQuoting, JoinSeparatesQuotedArgumentsBySpaces)
{
    const char* args[] = {"a", "b c"};
    char* line = psx_win_cmdline_join(2, args);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "a \"b c\"");
    std::free(line);
    line = psx_win_cmdline_join(0, args);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
    std::free(line);
}

TEST(Relaunch, ExtraArgumentsFollowTheProgramsOwn)
{
    char a0[] = "brinefall_2", a1[] = "--disc";
    char* argv[] = {a0, a1, nullptr};
    const char* extra[] = {"--no-launcher", "--disc", "d.cue"};
    bool failed = true;
    char** v = relaunch_argument_vector(2, argv, extra, 3, &failed);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(failed);
    EXPECT_STREQ(v[0], "brinefall_2");
    EXPECT_STREQ(v[1], "--disc");
    EXPECT_STREQ(v[2], "--no-launcher");
    EXPECT_STREQ(v[4], "d.cue");
    EXPECT_EQ(v[5], nullptr) << "six pointers, the last null";
    std::free(v);
    EXPECT_EQ(relaunch_argument_vector(2, argv, extra, -1, &failed), nullptr);
    EXPECT_FALSE(failed) << "no extra arguments: the program's own vector is used";
    EXPECT_EQ(relaunch_argument_vector(2, argv, nullptr, 3, &failed), nullptr);
    psx_relaunch_self(0, nullptr);  // nothing to relaunch: returns
}

}  // namespace
