/*
 * Checks launcher start-up helpers against real files, the process environment and replaceable
 * message sinks. The guard test arms a text range from a local executable or a disc image, then
 * reads it back from the runtime and from the captured log line. The path test covers how the
 * executable's folder is found and how other paths hang on it. The warning test swaps in recording
 * sinks. Environment variables, mode flags and sinks are process-wide, so the order of changes and
 * restores matters.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "launcher/player_message.h"
#include "launcher/runtime_paths.h"
#include "launcher/text_image_guard.h"
#include "platform/platform_message.h"
#include "present/run_mode.h"
#include "runtime/native/dirty_ram.h"
#include "tests/launcher/launch_fixtures.h"

using namespace launch_test;
namespace fs = std::filesystem;

namespace {

// Reads back the range the last arming left in the runtime, as a byte count; 0 stands for no
// range, so a failed arming can't pass for a real size.
uint32_t guarded_bytes()
{
    uint32_t lo = 0, hi = 0;
    return dirty_ram_text_image_range(&lo, &hi) ? hi - lo : 0;
}

}  // namespace

TEST(TextImageGuard, LocalExecutableThenTheDiscsBootFile)
{
    TempTree tree;
    const fs::path disc = make_iso(tree, "game.iso", "SLUS_123.45", "boot = cdrom:\\\\SLUS_123.45;1\r\n");
    testing::internal::CaptureStdout();
    // The first 2048 bytes are the executable's header and are not text: 2560 - 2048 = 512 =
    // 0x200, which puts the end at 0x80010200.
    launcher::arm_text_image_guard(tree.write("main.exe", std::string(2048 + 512, 'x')).string(), 0x80010000, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "lumivane: text image guard armed (0x80010000..0x80010200, local EXE)\n");
    EXPECT_EQ(guarded_bytes(), 512u);

    // A header-only local file is skipped; the lower-case SYSTEM.CNF names the disc's file.
    testing::internal::CaptureStdout();
    // Exactly 2048 bytes leaves no text after the header, so the disc's boot file is used, and its
    // 2048 bytes of text end at 0x80010800.
    launcher::arm_text_image_guard(tree.write("short.exe", std::string(2048, 'x')).string(), 0x80010000, disc.string());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "lumivane: text image guard armed (0x80010000..0x80010800, disc SLUS_123.45)\n");
    EXPECT_EQ(guarded_bytes(), 2048u);

    // A missing local path whose name is on the disc.
    testing::internal::CaptureStdout();
    launcher::arm_text_image_guard("/nowhere/SLUS_123.45", 0x80010000, disc.string());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("disc SLUS_123.45"), std::string::npos);

    // Undescribed, the boot file's own header says where its code loads.
    uint32_t seen_lo = 0, seen_size = 0;
    // The callback gets the load address, the bytes and the size, and its false becomes the
    // function's own result. The mask drops the top three address bits, so 0xC0B9B2AB is reported
    // as 0x00B9B2AB.
    EXPECT_FALSE(launcher::arm_text_image_guard_from_boot_exe(disc.string(), [&](uint32_t lo, const uint8_t*, uint32_t size) {
        seen_lo = lo;
        seen_size = size;
        return false;
    }));
    EXPECT_EQ(seen_lo, 0xC0B9B2ABu & 0x1FFFFFFFu) << "t_addr at 0x18 of the fixture's byte pattern";
    EXPECT_EQ(seen_size, 2048u);

    testing::internal::CaptureStdout();
    launcher::arm_text_image_guard("", 0x80010000, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "lumivane: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch "
              "will be conservative\n");
}

TEST(RuntimePaths, AnchorsOnTheExecutableFolder)
{
    TempTree tree;
    // The folder lookup reads this variable before it looks at argv, so a value inherited from the
    // shell would change the results below.
    unsetenv("APPIMAGE");
    EXPECT_EQ(launcher::exe_dir_from_argv(nullptr), fs::path("."));
    EXPECT_EQ(launcher::exe_dir_from_argv("brinefall_2"), fs::current_path());
    // An empty value counts as unset, and argv decides.
    setenv("APPIMAGE", "", 1);
    EXPECT_EQ(launcher::exe_dir_from_argv("/opt/app/brinefall_2"), fs::path("/opt/app"));
    // A set image path wins over argv, which here points into a temporary mount.
    setenv("APPIMAGE", "/images/Brinefall.AppImage", 1);
    EXPECT_EQ(launcher::exe_dir_from_argv("/tmp/.mount/brinefall_2"), fs::path("/images"));
    setenv("APPIMAGE", "b", 1);
    EXPECT_EQ(launcher::exe_dir_from_argv("/opt/app/brinefall_2"), fs::current_path()) << "a relative image path";
    unsetenv("APPIMAGE");
    EXPECT_EQ(launcher::exe_dir_from_argv("b"), fs::current_path());
    EXPECT_TRUE(launcher::exe_file_from_argv("").empty());
    EXPECT_TRUE(launcher::exe_file_from_argv(nullptr).empty());
    EXPECT_EQ(launcher::exe_file_from_argv("b"), fs::current_path() / "b");
    EXPECT_EQ(launcher::exe_file_from_argv("/opt/app/brinefall_2"), fs::path("/opt/app/brinefall_2"));
    // Starts with an error set, so the check below can tell a cleared code from an untouched one.
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(LumivaneV4::host_absolute("/opt/app", ec), fs::path("/opt/app"));
    EXPECT_FALSE(ec) << "a rooted path clears the error it was given";

    // A relative path is joined to the executable's folder and then folded:
    // /opt/app/cards/../cards/one becomes /opt/app/cards/one.
    EXPECT_EQ(launcher::anchor_card_path("/opt/app/brinefall_2", "cards/../cards/one"), fs::path("/opt/app/cards/one"));
    EXPECT_EQ(launcher::anchor_card_path("/opt/app/brinefall_2", "/abs/cards"), fs::path("/abs/cards"));
    EXPECT_EQ(launcher::anchor_card_path("/opt/app/brinefall_2", "/abs/x/../cards"), fs::path("/abs/x/../cards"))
        << "a rooted path is the player's own, not folded";
    // Empty stays empty instead of turning into the executable's folder.
    EXPECT_TRUE(launcher::anchor_card_path("/opt/app/brinefall_2", "").empty());
    EXPECT_TRUE(launcher::anchor_on_exe_dir("/opt/app/brinefall_2", "").empty());
    EXPECT_EQ(launcher::anchor_on_exe_dir("/opt/app/brinefall_2", "keybinds.ini"), fs::path("/opt/app/keybinds.ini"));

    // The climb from a/b/c/file.txt passes c and b and stops at a, returning the folder that holds
    // tools/x.txt, not the match itself.
    tree.write("a/tools/x.txt", "");
    const fs::path file = tree.write("a/b/c/file.txt", "");
    EXPECT_EQ(launcher::find_upward(file, "tools/x.txt"), tree.path("a"));
    EXPECT_TRUE(launcher::find_upward(tree.path("a/b"), "tools/none.txt").empty());
    // The root is its own parent path, so the search must test it once and still end.
    EXPECT_EQ(launcher::find_upward("/", "."), fs::path("/"));
}

namespace {

struct SeenBox {
    int count = 0;
    launcher::PlayerBoxKind kind{};
    std::string title, text;
} s_box;

void catch_box(launcher::PlayerBoxKind kind, const char* title, const char* text)
{
    // The count tells a repeated box from none at all, since the other fields keep their last
    // values.
    ++s_box.count;
    s_box.kind = kind;
    s_box.title = title;
    s_box.text = text;
}

}  // namespace

// A warning is posted and printed always, and shown in a box only when the
// run has a window the player sees.
TEST(RuntimePaths, PlayerWarningsArePostedPrintedAndShownOnlyWithAWindow)
{
    const launcher::PlayerMessageSink platform = launcher::set_player_message_sink(catch_box);
    s_box = {};
    const int headless = g_headless, hidden = g_hidden_window;
    struct Case {
        int headless, hidden;
        bool shown;
    } cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {1, 1, false}};
    for (const Case& c : cases) {
        g_headless = c.headless;
        g_hidden_window = c.hidden;
        // Taken anew for each case, so the checks measure one warning's effect whatever was posted
        // before.
        const unsigned seq = s_player_message_seq;
        const int boxes = s_box.count;
        testing::internal::CaptureStderr();
        launcher::launcher_warning("Disc missing", "Insert it.");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Disc missing: Insert it.\n");
        EXPECT_EQ(s_player_message_seq, seq + 1);
        EXPECT_EQ(s_player_message_title, "Disc missing");
        EXPECT_EQ(s_player_message_text, "Insert it.");
        EXPECT_EQ(s_box.count, boxes + (c.shown ? 1 : 0)) << c.headless << c.hidden;
    }
    // Only the first case shows a box, so these values date from it and also prove that the later
    // cases left the sink alone.
    EXPECT_EQ(s_box.kind, launcher::PlayerBoxKind::Warning);
    EXPECT_EQ(s_box.title, "Disc missing");
    EXPECT_EQ(s_box.text, "Insert it.");
    // Both flags are still 1 from the last case, the mode in which a warning shows no box.
    launcher::show_player_box(launcher::PlayerBoxKind::Info, "Saved", "Done.");
    EXPECT_EQ(s_box.kind, launcher::PlayerBoxKind::Info) << "a box of its own is shown whatever the mode";
    g_headless = headless;
    g_hidden_window = hidden;

    // A null sink puts the platform's box back, of the same kind.
    EXPECT_EQ(launcher::set_player_message_sink(nullptr), catch_box);
    // Static, because a lambda used as a plain function pointer can't capture locals.
    static platform::MessageKind shown_kind;
    static std::string shown_title;
    // Stands in for the native box, so the calls below record their kind and title instead of
    // opening a window.
    const platform::MessageSink native = platform::set_message_sink([](platform::MessageKind kind, const char* title,
                                                                       const char*) {
        shown_kind = kind;
        shown_title = title;
    });
    launcher::show_player_box(launcher::PlayerBoxKind::Info, "Saved", "Done.");
    EXPECT_EQ(shown_kind, platform::MessageKind::Info);
    EXPECT_EQ(shown_title, "Saved");
    launcher::show_player_box(launcher::PlayerBoxKind::Warning, "Disc missing", "Insert it.");
    EXPECT_EQ(shown_kind, platform::MessageKind::Warning);
    platform::set_message_sink(native);
    // Getting the first sink back shows that null had reinstalled it, provided no other sink was
    // set when the test began.
    EXPECT_EQ(launcher::set_player_message_sink(platform), platform);
}
