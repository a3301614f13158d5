// The launcher shell's rules that need no window: palettes, window fitting,
// the geometry file, the hand-over status file and the launch record checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/setup_jobs.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/shell/theme.h"
#include "tests/config/temp_tree.h"

namespace {

TEST(LauncherTheme, PaletteFollowsThePlatformId)
{
    const struct {
        const char* id;
        LauncherPalette want;
    } cases[] = {
        {"PSX", LauncherPalette::Psx},     {"psx", LauncherPalette::Psx},      {"Ps", LauncherPalette::Psx},
        {"pc", LauncherPalette::Default},  {"GB", LauncherPalette::Gb},        {"gbz", LauncherPalette::Gb},
        {"gbA", LauncherPalette::Gba},     {"gbc", LauncherPalette::Gbc},      {"ge", LauncherPalette::Genesis},
        {"gg", LauncherPalette::Default},  {"N64", LauncherPalette::N64},      {"n6x", LauncherPalette::Default},
        {"NES", LauncherPalette::Nes},     {"nds", LauncherPalette::Nds},      {"snes", LauncherPalette::Default},
        {"", LauncherPalette::Default},    {nullptr, LauncherPalette::Default}, {"n", LauncherPalette::Default},
    };
    for (const auto& c : cases) EXPECT_EQ(launcher_palette_for(c.id), c.want) << (c.id ? c.id : "(null)");

    const LauncherTheme psx = launcher_theme_by_name("psx");
    EXPECT_FLOAT_EQ(psx.accent.b, 1.0f);
    EXPECT_FLOAT_EQ(psx.eyebrow.g, psx.accent.g);  // the psx eyebrow repeats its accent
    EXPECT_EQ(psx.scanlines, 0);
    EXPECT_FLOAT_EQ(psx.font_size, 18);
    EXPECT_EQ(launcher_theme_by_name("snes").scanlines, 1);
    const LauncherTheme gb = launcher_theme_by_name("gb");
    EXPECT_FLOAT_EQ(gb.on_accent.r, gb.window_bg.r);
}

TEST(LauncherWindowFit, RequestedSizeIsFittedToTheUsableBounds)
{
    const struct {
        int uw, uh, want_w, want_h;
    } cases[] = {
        {1000, 700, 820, 636},  // scaled to 795 x 636, the width raised to 820
        {800, 600, int(1100 * std::min(736.0f / 1100, 536.0f / 880)), int(880 * std::min(736.0f / 1100, 536.0f / 880))},
        {64, 64, 1100, 880},    // too small to judge: kept
        {0, 0, 1100, 880},      // no display: kept
        {1920, 1080, 1100, 880}, // fits
        {2000, 700, 820, 636},   // wide enough, too short: still scaled
        {884, 700, 820, 636},    // the narrowest display that gets the 820 floor
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        launcher_fit_window_size(c.uw, c.uh, 1100, 880, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.uw << "x" << c.uh;
        EXPECT_EQ(h, c.want_h) << c.uw << "x" << c.uh;
    }
    int w = 0, h = 0;
    EXPECT_TRUE(launcher_parse_usable_bounds("1000x700", &w, &h));
    EXPECT_FALSE(launcher_parse_usable_bounds("1000x0", &w, &h));
    EXPECT_FALSE(launcher_parse_usable_bounds("0x700", &w, &h));
    EXPECT_TRUE(launcher_parse_usable_bounds("1000x1", &w, &h));
    EXPECT_EQ(h, 1);
    EXPECT_FALSE(launcher_parse_usable_bounds("", &w, &h));
    EXPECT_FLOAT_EQ(launcher_forced_scale(1.0f, "1.0"), 1.0f);
    EXPECT_FLOAT_EQ(launcher_forced_scale(1.0f, "5"), 1.0f);
    EXPECT_FLOAT_EQ(launcher_forced_scale(1.0f, "2"), 2.0f);
    EXPECT_FLOAT_EQ(launcher_forced_scale(0.0f, nullptr), 1.0f);
}

TEST(LauncherWindowFit, ColourKeyClearsPixelsNearTheCornerColour)
{
    // Key 10,20,30; a near pixel, an exact one and a far one.
    uint8_t px[] = {10, 20, 30, 255, 30, 40, 50, 255, 10, 20, 30, 255, 200, 0, 0, 255};
    uint8_t exact[sizeof px];
    std::memcpy(exact, px, sizeof px);
    launcher_apply_colorkey(exact, 4, 1, -5);
    EXPECT_EQ(exact[3], 0);
    EXPECT_EQ(exact[7], 255);
    EXPECT_EQ(exact[11], 0);
    launcher_apply_colorkey(px, 4, 1, 24);
    EXPECT_EQ(px[7], 0);
    EXPECT_EQ(px[15], 255);
    LauncherTexture none{};
    launcher_texture_free(&none);  // a zero name is left alone
    EXPECT_EQ(launcher_texture_load("/nonexistent.png").id, 0u);
}

TEST(LauncherGeometry, FileRoundTripsAndRejectsBadValues)
{
    TempTree tree;
    char path[1100];
    ASSERT_TRUE(launcher_geometry_path((tree.root() / "config.ini").c_str(), path, sizeof path));
    EXPECT_EQ(std::string(path), (tree.root() / "launcher-window.ini").string());
    ASSERT_TRUE(launcher_geometry_path("config.ini", path, sizeof path));
    EXPECT_STREQ(path, "launcher-window.ini");
    ASSERT_TRUE(launcher_geometry_path("C:\\game\\cfg/x\\config.ini", path, sizeof path));
    EXPECT_STREQ(path, "C:\\game\\cfg/x\\launcher-window.ini") << "the later of the two separators";
    ASSERT_TRUE(launcher_geometry_path("/a\\b/config.ini", path, sizeof path));
    EXPECT_STREQ(path, "/a\\b/launcher-window.ini");
    // A folder of 1,004 bytes still takes the name; one of 1,005 does not.
    ASSERT_TRUE(launcher_geometry_path((std::string(1003, 'd') + "/c.ini").c_str(), path, sizeof path));
    EXPECT_EQ(std::string(path), std::string(1003, 'd') + "/launcher-window.ini");
    EXPECT_FALSE(launcher_geometry_path((std::string(1004, 'd') + "/c.ini").c_str(), path, sizeof path));
    EXPECT_STREQ(path, "");
    std::strcpy(path, "kept");
    EXPECT_FALSE(launcher_geometry_path("/g/config.ini", path, 0));
    EXPECT_STREQ(path, "kept");
    EXPECT_FALSE(launcher_geometry_path("/g/config.ini", nullptr, sizeof path));
    EXPECT_FALSE(launcher_geometry_path("", path, sizeof path));
    EXPECT_STREQ(path, "");
    std::strcpy(path, "kept");
    EXPECT_FALSE(launcher_geometry_path(nullptr, path, sizeof path));
    EXPECT_STREQ(path, "");

    const std::string file = tree.path("launcher-window.ini").string();
    launcher_geometry_write(file.c_str(), 900, 640);
    EXPECT_EQ(TempTree::read(file), "# Launcher dimensions in logical UI units.\nlogical_width=900\nlogical_height=640\n");
    int w = 0, h = 0;
    ASSERT_TRUE(launcher_geometry_read(file.c_str(), &w, &h));
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 640);
    launcher_geometry_write(file.c_str(), 199, 640);  // too narrow: the good file stays
    EXPECT_TRUE(launcher_geometry_read(file.c_str(), &w, &h));
    EXPECT_EQ(w, 900);
    // No file, no path: nothing is read and nothing is written.
    w = h = 7;
    EXPECT_FALSE(launcher_geometry_read(tree.path("missing.ini").c_str(), &w, &h));
    EXPECT_FALSE(launcher_geometry_read("", &w, &h));
    EXPECT_FALSE(launcher_geometry_read(nullptr, &w, &h));
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 7);
    launcher_geometry_write(nullptr, 900, 640);
    launcher_geometry_write("", 900, 640);
    launcher_geometry_write(file.c_str(), 900, 16385);  // too tall
    launcher_geometry_write(file.c_str(), 16385, 640);  // too wide
    EXPECT_TRUE(launcher_geometry_read(file.c_str(), &w, &h));
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 640);
    launcher_geometry_write(file.c_str(), 16384, 200);  // both limits are still sizes to keep
    ASSERT_TRUE(launcher_geometry_read(file.c_str(), &w, &h));
    EXPECT_EQ(w, 16384);
    EXPECT_EQ(h, 200);

    const struct {
        const char* text;
        bool usable;
        int w;
    } cases[] = {
        {"logical_width=800\n", false, 0},
        {"logical_width=150\nlogical_height=700\n", false, 0},
        {"logical_width=800 \nlogical_height=700\r\n", true, 800},
        {"logical_width=800x\nlogical_height=700\n", false, 0},
        {"logical_width=800\nlogical_width=abc\nlogical_height=700\n", false, 0},
        {"logical_width=800\nlogical_height=700\nlogical_height=16385\n", false, 0},
        {"logical_width=800\t\nlogical_height=700\n", true, 800},
        {"logical_height=700\n", false, 0},
        {"logical_width=800\nlogical_height=700\nlogical_width=900x\n", false, 0},  // a later bad line clears
        {"logical_width=800\nlogical_height=700\nlogical_width=900\n", true, 900},   // a later good one replaces
    };
    for (const auto& c : cases) {
        tree.write("g.ini", c.text);
        int cw = 0, ch = 0;
        EXPECT_EQ(launcher_geometry_read(tree.path("g.ini").c_str(), &cw, &ch), c.usable) << c.text;
        if (c.usable) {
            EXPECT_EQ(cw, c.w);
        }
    }
}

// A game side that settles every match it is given, unless told to refuse.
struct FakeMatch {
    int parsed = 0;
    int released = 0;
    std::string text;
    const char* refusal = nullptr;  // parse fails, leaving this message
    bool unsettled = false;         // parse succeeds, settling fails
    int settle_answer = 1;          // with active: what settling answers for a settled record
    int active = 1;
    const char* error = "seat taken";
    static int parse(void* user, const char* text, char* message, size_t size)
    {
        auto* self = static_cast<FakeMatch*>(user);
        ++self->parsed;
        self->text = text;
        if (!self->refusal) return 1;
        std::snprintf(message, size, "%s", self->refusal);
        return 0;
    }
    static int settle(void* user, TolvikLauncherCNetplayLaunch* out)
    {
        *out = {};
        auto* self = static_cast<FakeMatch*>(user);
        if (self->unsettled) return 0;
        out->active = self->active;
        out->slot = 2;
        out->session_id = 77;
        return self->settle_answer;
    }
    static void release(void* user) { ++static_cast<FakeMatch*>(user)->released; }
    static const char* last_error(void* user) { return static_cast<FakeMatch*>(user)->error; }
};

TEST(LauncherHandover, StatusFileSitsBesideTheRecordAndExplainsFailures)
{
    TempTree tree;
    FakeMatch match;
    TolvikLauncherCNetplayCallbacks table{};
    table.user = &match;
    table.parse_launch = FakeMatch::parse;
    table.launch_take = FakeMatch::settle;
    table.launch_release = FakeMatch::release;
    table.last_error = FakeMatch::last_error;
    TolvikLauncherCGameInfo info{};
    info.netplay = &table;

    const std::string empty = tree.write("match.rec", "").string();
    char out[1024] = "untouched";
    EXPECT_EQ(launcher_netplay_handover(empty.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(empty + ".status"),
              "{\"ok\":false,\"why\":\"the launch record " + empty + " is empty or too large\"}\n");
    EXPECT_EQ(match.parsed, 0);

    // A record that is no regular file is refused without reading it.
    const std::string fifo = tree.path("pipe.rec").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(launcher_netplay_handover(fifo.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_NE(TempTree::read(fifo + ".status").find("cannot read the launch record"), std::string::npos);

    const std::string good = tree.write("good.rec", "{\"match\":1}").string();
    TolvikLauncherCSettings settings{};
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), &settings, &info, "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_STREQ(out, "/d.cue");
    EXPECT_EQ(settings.netplay_launch.session_id, 77u);
    EXPECT_EQ(TempTree::read(good + ".status"), "{\"ok\":true}\n");
    EXPECT_EQ(match.text, "{\"match\":1}");  // the whole record, ended where the file ends
    EXPECT_EQ(match.released, 1);

    // No output buffer, or one of no size, takes nothing.
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", nullptr, 1024), kLauncherPlay);
    std::strcpy(out, "kept");
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, 0), kLauncherPlay);
    EXPECT_STREQ(out, "kept");

    // The game must offer both reading and settling.
    table.parse_launch = nullptr;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_NE(TempTree::read(good + ".status").find("update the game"), std::string::npos);
    table.parse_launch = FakeMatch::parse;
    table.launch_take = nullptr;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_NE(TempTree::read(good + ".status").find("update the game"), std::string::npos);
    table.launch_take = FakeMatch::settle;

    // A record of exactly the size limit is read whole.
    const std::string limit = tree.write("limit.rec", std::string(4194304, 'L')).string();
    EXPECT_EQ(launcher_netplay_handover(limit.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_EQ(match.text.size(), 4194304u);

    // The smallest record still reaches the game; one past the size limit does not.
    const std::string tiny = tree.write("tiny.rec", "x").string();
    EXPECT_EQ(launcher_netplay_handover(tiny.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_EQ(match.text, "x");
    const std::string huge = tree.write("huge.rec", std::string(4194305, ' ')).string();
    const int parsed_before = match.parsed;
    EXPECT_EQ(launcher_netplay_handover(huge.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(match.parsed, parsed_before);
    EXPECT_NE(TempTree::read(huge + ".status").find("is empty or too large"), std::string::npos);

    // The game's refusal, with and without its own words, and a match it cannot settle.
    match.refusal = "wrong build";
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(good + ".status"), "{\"ok\":false,\"why\":\"wrong build\"}\n");
    match.refusal = "";
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(good + ".status"), "{\"ok\":false,\"why\":\"the game refused the launch record\"}\n");
    match.refusal = nullptr;
    match.unsettled = true;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(good + ".status"),
              "{\"ok\":false,\"why\":\"the game could not settle the match: seat taken\"}\n");
    EXPECT_EQ(match.released, 5);  // once for each match settled
    // A one-letter refusal is the game's own; a record settled but not active, or active but refused, fails;
    // without the game's error text the message ends at "match".
    match.unsettled = false;
    match.refusal = "x";
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(TempTree::read(good + ".status"), "{\"ok\":false,\"why\":\"x\"}\n");
    match.refusal = nullptr;
    const struct {
        int answer, active;
        const char* error;
        bool with_error_operation;
        const char* why;
    } unsettled[] = {
        {1, 0, "seat taken", true, "the game could not settle the match: seat taken"},
        {0, 1, "seat taken", true, "the game could not settle the match: seat taken"},
        {0, 1, "", true, "the game could not settle the match"},
        {0, 1, nullptr, true, "the game could not settle the match"},
        {0, 1, "seat taken", false, "the game could not settle the match"},
    };
    for (const auto& c : unsettled) {
        match.settle_answer = c.answer;
        match.active = c.active;
        match.error = c.error;
        table.last_error = c.with_error_operation ? FakeMatch::last_error : nullptr;
        EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherClosed);
        EXPECT_EQ(TempTree::read(good + ".status"), std::string("{\"ok\":false,\"why\":\"") + c.why + "\"}\n");
    }
    EXPECT_EQ(match.released, 5);
    match.settle_answer = match.active = 1;
    table.last_error = FakeMatch::last_error;

    // The game's mods are cleared for the match with the disc the host chose; a refusal ends the hand-over.
    struct Mods {
        int result = 1;
        std::string disc = "none";
        static int commit(void* user, const char* disc)
        {
            auto* self = static_cast<Mods*>(user);
            self->disc = disc;
            return self->result;
        }
    } mods;
    TolvikLauncherCModProvider provider{};
    provider.user = &mods;
    info.mod_provider = &provider;
    match.unsettled = false;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_EQ(mods.disc, "none");  // a provider without the operation is passed by
    provider.commit_netplay = Mods::commit;
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, &info, nullptr, out, sizeof out), kLauncherPlay);
    EXPECT_EQ(mods.disc, "");
    EXPECT_STREQ(out, "");
    mods.result = 0;
    const int released = match.released;
    TolvikLauncherCSettings untouched{};
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), &untouched, &info, "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_EQ(mods.disc, "/d.cue");
    EXPECT_EQ(match.released, released);
    EXPECT_EQ(untouched.netplay_launch.active, 0);
    EXPECT_EQ(TempTree::read(good + ".status"),
              "{\"ok\":false,\"why\":\"the game's mods could not be cleared for the match\"}\n");

    // Without the game's hand-over operations.
    EXPECT_EQ(launcher_netplay_handover(good.c_str(), nullptr, nullptr, nullptr, out, sizeof out), kLauncherClosed);
    EXPECT_NE(TempTree::read(good + ".status").find("update the game"), std::string::npos);

    handoff_status(good.c_str(), false, "say \"no\"\there \\ caf\xc3\xa9!\x01\x20\x21");
    EXPECT_EQ(TempTree::read(good + ".status"),
              "{\"ok\":false,\"why\":\"say \\\"no\\\" here \\\\ caf\xc3\xa9!  !\"}\n");

    // Without a record path there is no status file, not even one in the working folder.
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(tree.mkdir("cwd"));
    handoff_status("", false, "x");
    handoff_status(nullptr, true, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
    std::filesystem::current_path(was);
}

// The entry's two runs that open no window: the file-picker self-test and a
// match handed over through TOLVIK_NETPLAY_LAUNCH.
TEST(LauncherEntry, SelfTestAndHandOverRunWithoutAWindow)
{
    TempTree tree;
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", tree.mkdir("no-pickers").c_str(), 1);
    const std::string record = tree.write("match.rec", "{\"match\":1}").string();
    FakeMatch match;
    TolvikLauncherCNetplayCallbacks table{};
    table.user = &match;
    table.parse_launch = FakeMatch::parse;
    table.launch_take = FakeMatch::settle;
    TolvikLauncherCGameInfo info{};
    info.netplay = &table;
    char out[1024] = "untouched";
    TolvikLauncherCSettings settings{};

    // The self-test comes first; a relaunch path of an earlier run is forgotten.
    launcher::launcher_record_relaunch_exe("/old/brinefall_2");
    setenv("TOLVIK_UI_PICKER_SELFTEST", "1", 1);
    setenv("TOLVIK_NETPLAY_LAUNCH", record.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tolvik_launcher_run_window("T", &settings, &info, "", "/d.cue", out, sizeof out), kLauncherNoWindow);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("builtin_fallback=yes"), std::string::npos);
    char exe[512] = "none";
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(exe, sizeof exe), 0);
    EXPECT_NE(std::getenv("TOLVIK_NETPLAY_LAUNCH"), nullptr);
    EXPECT_EQ(match.parsed, 0);
    unsetenv("TOLVIK_UI_PICKER_SELFTEST");

    // The hand-over answers for the entry and takes the variable with it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolvik_launcher_run_window("T", &settings, &info, "", "/d.cue", out, sizeof out), kLauncherPlay);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("netplay handoff: /d.cue -> session 77, slot 2"),
              std::string::npos);
    EXPECT_EQ(std::getenv("TOLVIK_NETPLAY_LAUNCH"), nullptr);
    EXPECT_STREQ(out, "/d.cue");
    EXPECT_EQ(settings.netplay_launch.session_id, 77u);
    EXPECT_EQ(match.text, "{\"match\":1}");
    EXPECT_EQ(TempTree::read(record + ".status"), "{\"ok\":true}\n");

    // A failed hand-over also takes the variable and opens no window.
    setenv("TOLVIK_NETPLAY_LAUNCH", record.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolvik_launcher_run_window("T", nullptr, nullptr, "", "/d.cue", out, sizeof out), kLauncherClosed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("update the game"), std::string::npos);
    EXPECT_EQ(std::getenv("TOLVIK_NETPLAY_LAUNCH"), nullptr);
    EXPECT_NE(TempTree::read(record + ".status").find("\"ok\":false"), std::string::npos);
    setenv("PATH", saved_path.c_str(), 1);
}

// The relaunch path is given whole or not at all: a cut path names no program.
TEST(LauncherEntry, RelaunchPathIsGivenWholeOrNotAtAll)
{
    char out[600];
    launcher::launcher_record_relaunch_exe(nullptr);
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, sizeof out), 0);
    launcher::launcher_record_relaunch_exe("/p/brinefall_2");
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, 15), 1);
    EXPECT_STREQ(out, "/p/brinefall_2");
    EXPECT_EQ(out[15], 'x') << "nothing is written past the terminator";
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, 14), 0);
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, 0), 0);
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(nullptr, sizeof out), 0);
    launcher::launcher_record_relaunch_exe(std::string(511, 'a').c_str());
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, sizeof out), 1);
    EXPECT_EQ(std::strlen(out), 511u);
    launcher::launcher_record_relaunch_exe(std::string(512, 'a').c_str());
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(out, sizeof out), 0);
    launcher::launcher_record_relaunch_exe(nullptr);
}

}  // namespace
