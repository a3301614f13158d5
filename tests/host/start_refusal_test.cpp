#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "diagnostics/crash_trace.h"
#include "host/start_refusal.h"
#include "tests/launcher/launch_fixtures.h"

using namespace launch_test;

namespace {

std::string without_folders(const char* text, size_t capacity = 1024)
{
    std::string out(capacity, '\0');
    psx_start_refusal_without_folders(out.data(), capacity, text);
    return out.c_str();
}

std::string refusal_json(size_t size = 2048)
{
    std::string out(size, '\0');
    const size_t n = psx_start_refusal_json(out.data(), size);
    return out.substr(0, n);
}

}  // namespace

TEST(StartRefusal, FolderPathsAreCutToTheirLastName)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Cannot open C:\\Games\\disc.cue here", "Cannot open disc.cue here"},
        {"D:/saves/card1.mcd is full", "card1.mcd is full"},
        {"1C:\\x\\y.cue and xC:/x/y.cue", "1C:\\x\\y.cue and xC:/x/y.cue"},
        {"see (/tmp/x/y.log)", "see (y.log)"},
        {"Cannot open /a/b.bin: read/write error", "Cannot open write error"},
        {"a/b", "a/b"},
        {"/srv/games/disc.cue", "disc.cue"},
        {"\\\\server\\share\\disc.cue missing", "disc.cue missing"},
        {"path=/home/p/cards/1.mcd", "path=1.mcd"},
        {"first /a/b.cue\nsecond \"/c/d.bin\"\nplain", "first b.cue\nsecond \"d.bin\"\nplain"},
        {"/", "/"},
        {"", ""},
        // Each character a path may follow, and places that start no path.
        {"a\t/x/y.cue", "a\ty.cue"},
        {"it's '/x/y.cue'", "it's 'y.cue'"},
        {"see /x here", "see /x here"},
        {"a / b/c", "a / b/c"},
        {"//a/b", "//a/b"},
        {"ab/c/d", "ab/c/d"},
        {"C;\\x\\y", "C;\\x\\y"},
        {"C:", "C:"},
        {"open E:\\a\\b.cue", "open b.cue"},
        {"at \\\\srv\\share\\f.cue", "at f.cue"},
        {"one \\x\\y", "one \\x\\y"},
        {"x /a/b\n", "x b\n"},
        // Paths that end at their root, a path one character in, a digit before ':'.
        {"x C:\\", "x "},
        {"a \\\\", "a "},
        {"\\\\", ""},
        {"(/a/b", "(b"},
        {"1:\\x\\y", "1:\\x\\y"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_folders(c.in), c.out) << c.in;
    EXPECT_EQ(without_folders("abcdef", 4), "abc");
    EXPECT_EQ(without_folders("abcdef", 1), "");
    EXPECT_EQ(without_folders(nullptr), "");
    char untouched[4] = "xyz";
    psx_start_refusal_without_folders(untouched, 0, "abc");
    EXPECT_STREQ(untouched, "xyz");
    psx_start_refusal_without_folders(nullptr, 4, "abc");
}

// Each text of the record is cut to its own room: 47, 95 and 1023 bytes, the
// launcher rows to 319 and the disc warning to 1023.
TEST(StartRefusal, TextsAreCutToTheirRoom)
{
    psx_start_refusal_reset();
    const std::string long_text(3000, 'k');
    ASSERT_EQ(psx_start_refusal_set(long_text.c_str(), long_text.c_str(), long_text.c_str()), 1);
    EXPECT_EQ(std::strlen(psx_start_refusal_kind()), 47u);
    EXPECT_EQ(std::strlen(host::start_refusal_current()->title), 95u);
    EXPECT_EQ(std::strlen(host::start_refusal_current()->message), 1023u);
    psx_start_note_launcher("bios", long_text.c_str());
    psx_start_note_launcher("disc", long_text.c_str());
    std::string rows(2048, '\0');
    rows.resize(psx_start_launcher_status_json(rows.data(), rows.size()));
    EXPECT_EQ(rows, "{\"bios\": \"" + std::string(319, 'k') + "\", \"disc\": \"" + std::string(319, 'k') + "\"}");
    psx_disc_warning_set(long_text.c_str());
    EXPECT_EQ(std::strlen(host::disc_warning_text()), 1023u);
    psx_disc_warning_set("");

    // A reset clears the record and both rows.
    psx_start_refusal_reset();
    EXPECT_EQ(host::start_refusal_current(), nullptr);
    EXPECT_EQ(psx_start_launcher_status_json(rows.data(), rows.size()), 4u);
    EXPECT_STREQ(rows.c_str(), "null");
    psx_start_note_launcher("disc", "Disc at /d/e/g.cue");
    rows.assign(2048, '\0');
    rows.resize(psx_start_launcher_status_json(rows.data(), rows.size()));
    EXPECT_EQ(rows, R"({"bios": "", "disc": "Disc at g.cue"})");
    psx_start_refusal_reset();
}

// Every report text at every buffer size: the whole text when it fits with its
// terminator, else "null" when that fits, else an empty text and 0.
TEST(StartRefusal, ReportTextsAtEveryBufferSize)
{
    psx_start_refusal_reset();
    // Each byte class: blank-like controls, the first printable, DEL, a lone
    // 0x80, two-, three- and four-byte UTF-8, and a sequence cut by the end.
    psx_start_refusal_set("k", "\x01 !\x7f\x80\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "m\xe2\x82");
    psx_start_note_launcher("bios", "b");
    psx_start_note_launcher("disc", "\"d\"");
    psx_disc_warning_set("w\\");
    using Writer = size_t (*)(char*, size_t);
    const struct {
        Writer write;
        std::string whole;
    } cases[] = {
        {psx_start_refusal_json,
         "{\"kind\": \"k\", \"title\": \"  !\x7f\\u0080\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\", \"message\": "
         "\"m\\u00e2\\u0082\"}"},
        {psx_start_launcher_status_json, R"({"bios": "b", "disc": "\"d\""})"},
        {psx_disc_warning_json, R"("w\\")"},
    };
    for (const auto& c : cases) {
        for (size_t size = 1; size <= c.whole.size() + 2; ++size) {
            std::string buf(size, '#');
            const size_t n = c.write(buf.data(), size);
            std::string expected = size > c.whole.size() ? c.whole : size >= 5 ? "null" : "";
            EXPECT_EQ(n, expected.size()) << c.whole << " in " << size;
            EXPECT_EQ(std::string(buf.c_str()), expected) << c.whole << " in " << size;
        }
        char none = '#';
        EXPECT_EQ(c.write(&none, 0), 0u);
        EXPECT_EQ(none, '#');
    }
    psx_disc_warning_set("");
    psx_start_refusal_reset();
}

TEST(StartRefusal, FirstRefusalOfTheRunIsKept)
{
    psx_start_refusal_reset();
    EXPECT_EQ(refusal_json(), "null");
    EXPECT_EQ(psx_start_refusal_set("", "t", "m"), 0);
    EXPECT_EQ(psx_start_refusal_kind(), nullptr);
    EXPECT_EQ(psx_start_refusal_set("no_disc", "No disc selected", "Missing /home/p/game.cue"), 1);
    EXPECT_EQ(psx_start_refusal_set("no_bios", "Other", "Other"), 0);
    EXPECT_STREQ(psx_start_refusal_kind(), "no_disc");
    EXPECT_EQ(refusal_json(), R"({"kind": "no_disc", "title": "No disc selected", "message": "Missing game.cue"})");
    // Too small for the object: "null"; below 5 bytes: an empty text.
    EXPECT_EQ(refusal_json(20), "null");
    char tiny[4] = "xyz";
    EXPECT_EQ(psx_start_refusal_json(tiny, sizeof tiny), 0u);
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(psx_start_refusal_json(nullptr, 10), 0u);
    psx_start_refusal_reset();
    EXPECT_EQ(psx_start_refusal_kind(), nullptr);
}

TEST(StartRefusal, JsonEncodingAndLauncherRows)
{
    psx_start_refusal_reset();
    char out[512];
    psx_start_launcher_status_json(out, sizeof out);
    EXPECT_STREQ(out, "null");
    psx_start_note_launcher("bios", "SCPH-1001 at /home/p/bios/SCPH1001.BIN");
    psx_start_note_launcher("other", "ignored");
    psx_start_note_launcher(nullptr, "ignored");
    psx_start_launcher_status_json(out, sizeof out);
    EXPECT_STREQ(out, R"({"bios": "SCPH-1001 at SCPH1001.BIN", "disc": ""})");

    // Tab -> blank, CR dropped, a lone 0xFF escaped, well-formed UTF-8 kept, quotes and LF escaped.
    psx_start_refusal_set("k", "a\tb\rc\xff", "caf\xc3\xa9 \"q\"\nx\\");
    psx_start_refusal_json(out, sizeof out);
    EXPECT_STREQ(out, "{\"kind\": \"k\", \"title\": \"a bc\\u00ff\", \"message\": \"caf\xc3\xa9 \\\"q\\\"\\nx\\\\\"}");
    psx_start_refusal_reset();
}

TEST(StartRefusal, OneMessageForThePlayer)
{
    psx_start_refusal_reset();
    {
        PlayerMessages messages(true);
        testing::internal::CaptureStderr();
        host::refuse_start("no_disc", "No disc selected", "No disc image was selected, so the game cannot start.",
                           s_player_message_seq);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "lumivane: start refused (no_disc)\n");
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "No disc selected");
        EXPECT_STREQ(psx_crash_trace_exit_origin(), "start_refused");
    }
    psx_start_refusal_reset();
    {
        // A step already told the player: its message is recorded, no second box.
        PlayerMessages messages(true);
        const unsigned seen = s_player_message_seq;
        launcher::launcher_warning("BIOS Mismatch", "That BIOS (1 bytes, CRC32 00000000) is not an image ...");
        boxes().clear();
        host::refuse_start("no_bios", "No PlayStation BIOS selected", "generic", seen);
        EXPECT_TRUE(boxes().empty());
        EXPECT_STREQ(host::start_refusal_current()->title, "BIOS Mismatch");
        EXPECT_STREQ(host::start_refusal_current()->code, "no_bios");
    }
    psx_start_refusal_reset();
    {
        // Headless: recorded without a box.
        PlayerMessages messages(true, true);
        host::refuse_start("no_disc", "No disc selected", "text", s_player_message_seq);
        EXPECT_TRUE(boxes().empty());
        EXPECT_STREQ(psx_start_refusal_kind(), "no_disc");
    }
    psx_start_refusal_reset();
    {
        // A start that is not interactive records without a box.
        PlayerMessages messages(false);
        host::refuse_start("no_disc", "No disc selected", "text", s_player_message_seq);
        EXPECT_TRUE(boxes().empty());
        EXPECT_STREQ(psx_start_refusal_kind(), "no_disc");
    }
    psx_start_refusal_reset();
    {
        // A refusal handed over whole, and a quiet one.
        PlayerMessages messages(true);
        launcher::LaunchRefusal refusal{"wrong_disc", "Wrong disc", "Disc /a/b/c.cue", s_player_message_seq};
        psx_crash_trace_set_exit_origin("");
        host::refuse_start(refusal);
        EXPECT_EQ(boxes().size(), 1u);
        EXPECT_STREQ(host::start_refusal_current()->message, "Disc c.cue");
        EXPECT_STREQ(psx_crash_trace_exit_origin(), "start_refused");
        psx_start_refusal_reset();
        boxes().clear();
        psx_crash_trace_set_exit_origin("");
        testing::internal::CaptureStderr();
        host::refuse_start_quietly("already_running", "Running", "Already /x/y");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "lumivane: start refused (already_running)\n");
        EXPECT_TRUE(boxes().empty());
        EXPECT_STREQ(host::start_refusal_current()->message, "Already y");
        EXPECT_STREQ(psx_crash_trace_exit_origin(), "start_refused");
        psx_start_refusal_reset();
        testing::internal::CaptureStderr();
        host::refuse_start_quietly(nullptr, "t", "m");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "lumivane: start refused ()\n");
        EXPECT_EQ(host::start_refusal_current(), nullptr);
    }
    psx_start_refusal_reset();
}

TEST(StartRefusal, ProgramRefusesAMissingDiscWithOneMessage)
{
    TempTree tree;
    tree.write("app/.git/HEAD", "");
    const std::filesystem::path exe = tree.path("app/bin/brinefall_2");
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(std::string(GUEST_DIR) + "/../brinefall_2", exe);
    tree.write("app/game.toml", "[game]\nname = \"Brinefall 2\"\nid = \"SLUS_012.34\"\nexe = \"none.exe\"\n"
                                "load_address = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n");
    const std::string missing = tree.path("discs/game.cue").string();
    const std::string err =
        run_output("cd " + launch_test::quoted(tree.root()) + " && env PSX_HEADLESS=1 " + launch_test::quoted(exe) +
                   " --headless --disc " + launch_test::quoted(missing) + " 2>&1 >/dev/null; echo status=$?");
    const size_t warning = err.find("Disc Image Not Found: ");
    const size_t refused = err.find("lumivane: start refused (no_disc)\n");
    EXPECT_NE(warning, std::string::npos) << err;
    EXPECT_NE(err.find("\n\nSelected path:\n" + missing + "\n"), std::string::npos) << err;
    EXPECT_LT(warning, refused);
    EXPECT_NE(err.find("status=1"), std::string::npos) << err;
}

// The disc warning reaches the run's report as a JSON string without folders;
// one that does not fit, or none, is null.
TEST(StartRefusal, DiscWarningForTheReport)
{
    char out[64];
    psx_disc_warning_set("Disc at /home/p/games/x.cue is \"odd\"");
    EXPECT_STREQ(host::disc_warning_text(), "Disc at x.cue is \"odd\"");
    EXPECT_EQ(psx_disc_warning_json(out, sizeof out), std::strlen("\"Disc at x.cue is \\\"odd\\\"\""));
    EXPECT_STREQ(out, "\"Disc at x.cue is \\\"odd\\\"\"");
    EXPECT_EQ(psx_disc_warning_json(out, 10), 4u);
    EXPECT_STREQ(out, "null");
    EXPECT_EQ(psx_disc_warning_json(out, 4), 0u) << "not even null fits";
    EXPECT_EQ(psx_disc_warning_json(nullptr, sizeof out), 0u);
    psx_disc_warning_set("");
    EXPECT_EQ(psx_disc_warning_json(out, sizeof out), 4u);
    EXPECT_STREQ(out, "null");
}
