#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/game_config.h"
#include "config/game_options.h"
#include "config/toml_guard.h"
#include "config/user_settings.h"
#include "tests/config/temp_tree.h"
#include "tests/support/page_end.h"

namespace fs = std::filesystem;
using LumivaneV4::TomlReadStatus;
using testing::HasSubstr;

namespace {

std::string nested(int depth) { return "a = " + std::string(size_t(depth), '[') + std::string(size_t(depth), ']') + "\n"; }

}  // namespace

// The texts that crash the TOML library itself are refused before it sees them;
// what real files hold still loads.
TEST(TomlGuard, RefusesWhatTheParserCannotSurvive)
{
    struct Case {
        std::string text;
        TomlReadStatus status;
        const char* message;  // part of the error
    };
    std::string late_bad(200 * 1024, ' ');
    late_bad = "x = 1\n#" + late_bad + "\xff\n";
    const Case cases[] = {
        {"a = 1\n[t]\nb = [1, [2, [3]]]\nc = { d = { e = 1 } }\n", TomlReadStatus::Ok, ""},
        {nested(LumivaneV4::kTomlMaxDepth - 1), TomlReadStatus::Ok, ""},
        {nested(6000), TomlReadStatus::Invalid, "levels deep"},
        {"a = " + std::string(6000, '{'), TomlReadStatus::Invalid, "levels deep"},
        {"a" + std::string(6000, '.') + " = 1\n", TomlReadStatus::Invalid, "levels deep"},
        {"a = '\xff'\n", TomlReadStatus::Invalid, "line 1 is not valid UTF-8"},
        {"a = 'caf\xc3\xa9'\n", TomlReadStatus::Ok, ""},
        {"a = '\xed\xa0\x80'\n", TomlReadStatus::Invalid, "not valid UTF-8"},
        {late_bad, TomlReadStatus::Invalid, "line 2 is not valid UTF-8"},
        {"\na = '\xff'\n", TomlReadStatus::Invalid, "line 2 is not valid UTF-8"},
        // Brackets inside strings and comments do not count.
        {"a = \"" + std::string(6000, '[') + "\"\n# " + std::string(6000, '{') + "\nb = '''\n" +
             std::string(6000, '[') + "'''\n",
         TomlReadStatus::Ok, ""},
        {"[t] # " + std::string(6000, '[') + "\na = 1\n", TomlReadStatus::Ok, ""},
        {"[video\n", TomlReadStatus::Invalid, "TOML syntax error in t.toml"},
    };
    for (const Case& c : cases) {
        const LumivaneV4::TomlDocument doc = LumivaneV4::parse_toml_text(c.text, "t.toml");
        EXPECT_EQ(doc.status, c.status) << c.text.substr(0, 60) << "\n" << doc.error;
        EXPECT_THAT(doc.error, HasSubstr(c.message)) << c.text.substr(0, 60);
    }
}

// Each way of nesting counts its levels: after a prefix whose first bracket
// opens at level `level`, the text is still safe at kTomlMaxDepth and refused
// one bracket later, naming the line of the brackets. Strings, comments and
// closed structures before them leave the count alone.
TEST(TomlGuard, EveryWayOfNestingCountsOneLevel)
{
    struct Case {
        std::string prefix;
        int level;
    } cases[] = {
        {"a = ", 1},
        {"a.b.c = ", 3},
        {"[t.u]\nc.d = ", 4},
        {"[[t.u.w]]\nc = ", 4},
        {"[t.'u.v'.\"w.x\"] # [z.z.z]\nc = ", 4},
        {"[a.b.c.d.e]\nf = 1\n[g]\nh = ", 2},
        {"a = { b = { c = ", 3},
        {"a = { b.c = ", 3},
        {"a = { b.c.d = 1, e = ", 2},
        {"a = [ { b = ", 3},
        {"a = [ [ 1, { b = ", 4},
        {"a = [[[[]]]]\nb.c = ", 2},
        {"a = {b = {c = 1}}\nd = ", 1},
        {"# [[[[ {{{{\na = \"[[\\\"[[\" # [[\nb = 'x[[' \nc = ", 1},
        {"a = \"unclosed [[[\nb = ", 1},
        {"a = '''\n[[[\n''''' \nb = ", 1},
        {"a = \"\"\"\\\n[[[ \\\"\"\" \n\"\"\"\"\"\nb = ", 1},
        {"a = \"\"\nb = ", 1},
        {"a.b.c = 1\nd = ", 1},
        {" \t[t.u]\nc.d = ", 4},
        {"[t.u] # [\nc.d = ", 4},
        // One-character strings, and multi-line strings closed by three, four or five quotes.
        {"a = 'x'\nb = \"y\"\nc = ", 1},
        {"a = ['''x''']\nb = ", 1},
        {"a = ['''x'''']\nb = ", 1},
        {"a = [\"\"\"x\"\"\"\"\"]\nb = ", 1},
        // A backslash escapes only in basic strings; one before a line end joins the lines.
        {"a = '''x\\'''\nb = ", 1},
        {"a = \"\"\"x\\\n\"\"\"\nb = ", 1},
        // A backslash in a literal string is no escape, and one in a basic string escapes only what follows it.
        {"a = [\"x\", 'y\\', ", 2},
        // A quote inside a multi-line string and the line end right after it.
        {"a = '''x'\n'''\nb = ", 1},
    };
    for (const Case& c : cases) {
        size_t lines = 1;
        for (char ch : c.prefix) lines += ch == '\n';
        for (int extra = 0; extra <= 1; ++extra) {
            const size_t k = size_t(LumivaneV4::kTomlMaxDepth - c.level + 1 + extra);
            const std::string text = c.prefix + std::string(k, '[') + std::string(k, ']') + "\n";
            std::string error;
            const bool safe = LumivaneV4::toml_text_is_safe(text, "t.toml", error);
            EXPECT_EQ(safe, extra == 0) << c.prefix << " with " << k << " brackets: " << error;
            if (extra) {
                EXPECT_EQ(error, "t.toml: line " + std::to_string(lines) +
                                     " nests arrays, tables or dotted keys more than " +
                                     std::to_string(LumivaneV4::kTomlMaxDepth) + " levels deep")
                    << c.prefix;
            }
        }
    }
    // Headers and dotted keys alone.
    std::string header = "[", key;
    for (int i = 0; i < LumivaneV4::kTomlMaxDepth; ++i) header += std::string(i ? "." : "") + "t";
    for (int i = 0; i < LumivaneV4::kTomlMaxDepth; ++i) key += std::string(i ? "." : "") + "k";
    std::string error;
    EXPECT_TRUE(LumivaneV4::toml_text_is_safe(header + "]\n", "t.toml", error)) << error;
    EXPECT_FALSE(LumivaneV4::toml_text_is_safe(header + ".t]\n", "t.toml", error));
    EXPECT_TRUE(LumivaneV4::toml_text_is_safe(key + " = 1\n", "t.toml", error)) << error;
    EXPECT_FALSE(LumivaneV4::toml_text_is_safe(key + ".k = 1\n", "t.toml", error));
    EXPECT_TRUE(LumivaneV4::toml_text_is_safe("", "t.toml", error));
    EXPECT_TRUE(LumivaneV4::toml_text_is_safe("[t.u]", "t.toml", error)) << "a header that ends the text";
    EXPECT_TRUE(LumivaneV4::toml_text_is_safe(header + "] # [", "t.toml", error)) << "a comment that ends the text";
    // A comma in an array starts no key: the number after it at the deepest level is no deeper.
    const size_t deepest = size_t(LumivaneV4::kTomlMaxDepth);
    EXPECT_TRUE(LumivaneV4::toml_text_is_safe(
        "a = " + std::string(deepest, '[') + "1, 1.5" + std::string(deepest, ']') + "\n", "t.toml", error))
        << error;
    // After a closed table the dots of numbers are no key parts.
    std::string numbers = "a = [{}";
    for (int i = 0; i < 2 * LumivaneV4::kTomlMaxDepth; ++i) numbers += ", 1.5";
    EXPECT_TRUE(LumivaneV4::toml_text_is_safe(numbers + "]\n", "t.toml", error)) << error;
    // A byte that is not UTF-8 is named by its line and offset.
    EXPECT_FALSE(LumivaneV4::toml_text_is_safe("a = 1\nb = 2\nc = '\xc3'\n", "t.toml", error));
    EXPECT_EQ(error, "t.toml: line 3 is not valid UTF-8 text (byte 17); TOML files must be saved as UTF-8");
}

// The guard reads its text and nothing after it: every prefix of texts that
// end in each kind of construct (a header, a comment, strings of each kind, an
// escape, a comma outside brackets) is scanned where the next byte cannot be
// read, and gets the verdict the same text gets from a string.
TEST(TomlGuard, NothingPastTheTextIsRead)
{
    const std::string texts[] = {
        "[t.u] # c\n",
        "a = 'x' # c\n",
        "a = \"e\\\"s\\\\\"\n",
        "a = '''l''\n'''\n",
        "a = \"\"\"m\\\n\\\"\"\"\"\"\n",
        "a = [ { b.c = 1 }, [2, 3] ]\n",
        "a = 1, 2\n",
    };
    for (const std::string& text : texts) {
        for (size_t n = 0; n <= text.size(); ++n) {
            const std::string prefix = text.substr(0, n);
            const test_support::PageEnd at_end(std::vector<uint8_t>(prefix.begin(), prefix.end()));
            std::string error, expected_error;
            const bool safe = LumivaneV4::toml_text_is_safe(
                std::string_view(reinterpret_cast<const char*>(at_end.data()), at_end.size()), "t.toml", error);
            EXPECT_EQ(safe, LumivaneV4::toml_text_is_safe(prefix, "t.toml", expected_error)) << prefix;
            EXPECT_EQ(error, expected_error) << prefix;
        }
    }
}

// Every player-editable TOML file goes through the guard: a poisoned file is a
// clear error naming it, never a crash, and a settings file is read before it
// can be moved aside, so this is what keeps every start from crashing.
TEST(TomlGuard, EveryReaderRefusesPoisonedFilesByName)
{
    TempTree tree;
    const std::string poisons[] = {"x = '\xff'\n", nested(6000)};
    for (const std::string& poison : poisons) {
        const fs::path settings = tree.write("settings.toml", poison);
        const LumivaneV4::UserSettings s = LumivaneV4::load_user_settings(settings);
        EXPECT_TRUE(s.parse_failed);
        EXPECT_THAT(s.load_error, HasSubstr(settings.string()));

        const fs::path game = tree.write("game.toml", poison);
        std::string error;
        LumivaneV4::GameConfig cfg;
        EXPECT_FALSE(LumivaneV4::try_load_game_config(game, cfg, error));
        EXPECT_THAT(error, HasSubstr(game.string()));

        const fs::path options = tree.write("game_options.toml", poison);
        EXPECT_THROW(LumivaneV4::load_game_options(options), std::runtime_error);
    }
}

TEST(TomlGuard, FilesThatAreNotFilesAreRefusedWithoutBlocking)
{
    TempTree tree;
    const fs::path fifo = tree.path("settings.toml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LumivaneV4::TomlDocument doc = LumivaneV4::read_toml_file(fifo);
    EXPECT_EQ(doc.status, TomlReadStatus::NotAFile);
    EXPECT_THAT(doc.error, HasSubstr("FIFO"));
    const LumivaneV4::UserSettings s = LumivaneV4::load_user_settings(fifo);
    EXPECT_TRUE(s.parse_failed && s.not_a_file);

    const fs::path folder = tree.mkdir("game.toml");
    std::string error;
    LumivaneV4::GameConfig cfg;
    EXPECT_FALSE(LumivaneV4::try_load_game_config(folder, cfg, error));
    EXPECT_THAT(error, HasSubstr(folder.string() + " is a folder"));

    const fs::path big = tree.write("big.toml", std::string(64 * 1024, '#'));
    doc = LumivaneV4::read_toml_file(big, 1024);
    EXPECT_EQ(doc.status, TomlReadStatus::TooLarge);

    if (geteuid() != 0) {
        const fs::path locked = tree.write("locked.toml", "a = 1\n");
        chmod(locked.c_str(), 0);
        const LumivaneV4::UserSettings u = LumivaneV4::load_user_settings(locked);
        EXPECT_TRUE(u.parse_failed && u.unreadable);
        EXPECT_THAT(u.load_error, HasSubstr("Permission denied"));
    }
}
