#include <gtest/gtest.h>

#include <cstring>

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
    };
    for (const auto& c : cases) EXPECT_EQ(without_folders(c.in), c.out) << c.in;
    EXPECT_EQ(without_folders("abcdef", 4), "abc");
    EXPECT_EQ(without_folders(nullptr), "");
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
