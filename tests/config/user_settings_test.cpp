/*
 * Checks how player settings travel between settings.toml, the UserSettings record and the
 * launcher's settings pages, mostly by writing a small file, calling the loader or saver, and
 * comparing exact text or members. In the record a typed value counts when its has_ flag is set,
 * while the extra rows live as text in a map keyed by section and key. The launcher tests call
 * player_settings_configure first, because set, merge and the value lookups work on the file it
 * names. Further tests cover how paths are shortened against the settings folder, how one boolean
 * in game.toml is edited as text, and how the settings pages join a mod provider.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/player_settings_table.h"
#include "config/player_settings_values.h"
#include "config/settings_paths.h"
#include "config/user_settings.h"
#include "tests/config/temp_tree.h"

using LumivaneV4::UserSettings;
namespace fs = std::filesystem;

namespace {

// Saved files are compared with this byte for byte. It ends with the [video] table already open,
// which is why expected texts put video keys straight after it, while other sections start with a
// blank line and their own header.
const char kHeader[] =
    "# lumivane user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n"
    "\n"
    "settings_format = 2\n"
    "\n"
    "[video]\n";

// Python's own TOML reader: "ok" or its error, per file.
std::string tomllib_check(const std::vector<fs::path>& files)
{
    // The Python source stands in single quotes for the shell, so it uses double quotes inside.
    // The try sits within the loop: a file that does not parse prints its exception and the next
    // file is still checked, which gives the caller one answer per file in the order passed.
    std::string cmd = "python3 -c 'import sys, tomllib\nfor f in sys.argv[1:]:\n"
                      "    try:\n        tomllib.load(open(f, \"rb\")); print(\"ok\")\n"
                      "    except Exception as e: print(e)' ";
    // Quoting keeps a path with spaces as one argument. The paths must hold no single quote
    // themselves, which is true of the names these tests make up.
    for (const fs::path& f : files) cmd += "'" + f.string() + "' ";
    std::string out;
    // Only standard output comes through the pipe. If the shell or python3 cannot be started, the
    // result stays empty, and the caller's comparison with "ok" fails instead of passing
    // unnoticed.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        // fgets stops at a line end or after 511 characters, so a long error message arrives in
        // pieces that the loop joins again.
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

}  // namespace

// The base case for the later tests: a record with no flag set is saved as the header alone. The
// format number 2 read back comes from that header line, since a file without a usable
// settings_format loads as 0.
TEST(UserSettings, DefaultRecordWritesOnlyTheHeader)
{
    TempTree tree;
    // Neither nested nor dir exists yet, so the save has to create the parent folders before it
    // can write the file.
    const fs::path path = tree.path("nested/dir/settings.toml");
    ASSERT_TRUE(LumivaneV4::save_user_settings(path, UserSettings{}));
    EXPECT_EQ(TempTree::read(path), kHeader);
    const UserSettings back = LumivaneV4::load_user_settings(path);
    EXPECT_FALSE(back.parse_failed);
    EXPECT_EQ(back.settings_format, 2);
    EXPECT_FALSE(back.has_renderer);
    EXPECT_TRUE(back.player_setting_values.empty());

    // One controller value alone still gets its [controller] table.
    for (bool UserSettings::*flag :
         {&UserSettings::has_multitap_analog, &UserSettings::has_jogcon_force_feedback,
          &UserSettings::has_mouse_sensitivity, &UserSettings::has_mouse_capture}) {
        // A new record each round keeps the flags apart. Just the flag is set, so the value
        // written is the record's default. If the [controller] header were left out, the key would
        // fall into the open [video] table and the flag would not come back.
        UserSettings one;
        one.*flag = true;
        ASSERT_TRUE(LumivaneV4::save_user_settings(path, one));
        EXPECT_TRUE(LumivaneV4::load_user_settings(path).*flag) << TempTree::read(path);
    }
}

// One record gathers values that need care on the way out: numbers outside the named choices,
// strings with quotes and control characters, and paths inside and outside the settings folder.
// The result is checked in three ways: by another TOML parser, by exact lines in the text, and by
// loading it back.
TEST(UserSettings, WrittenFilesParseWithTomllibAndRoundTrip)
{
    TempTree tree;
    UserSettings s;
    s.has_renderer = true;
    s.renderer = RendererKind(7);  // written as "software"
    s.has_vsync = true;
    // A negative vsync is written as "adaptive", and that word reads back as -1. So -5 is not kept
    // as a number, which the check after loading expects.
    s.vsync = -5;
    s.has_fov_scale = true;
    s.fov_scale = 1.25;
    s.has_player_name = true;
    // Quotes, backslashes and these control bytes may not stand raw in a TOML basic string, so
    // they must be escaped and still come back unchanged. A C++ hex escape takes every hex digit
    // that follows, so \x01c is the single byte 0x1C and the text goes on with "ontrol".
    s.player_name = "Ann \"the\" \\ player\twith\x01control\x7f";
    s.has_lobby_url = true;
    s.lobby_url = "line\nbreak\r";
    s.has_fast_forward_speed = true;
    // Speeds are kept to one decimal. 2.25 is written as 2.3, and the loaded double must equal the
    // literal 2.3, not the value set here.
    s.fast_forward_speed = 2.25;
    s.has_bios_path = true;
    // This path lies below the folder of the settings file, so the writer stores the relative form
    // bios/SCPH1001.BIN. The loader hands that form back as it stands; it is not made absolute
    // again.
    s.bios_path = tree.path("bios/SCPH1001.BIN");
    s.has_memcard_dir = true;
    s.memcard_dir = "/elsewhere/cards";
    s.has_global_deadzone = true;
    s.global_deadzone = 3000;
    s.has_player_deadzone[0] = true;
    s.player_deadzone[0] = 4000;
    s.has_player_mode[1] = true;
    s.player_mode[1] = 3;
    s.has_mouse_sensitivity = true;
    s.mouse_sensitivity = 1.0;
    s.has_timing_mode = true;
    s.timing_mode = "easy";
    s.player_setting_values["video.dithering"] = "fine";
    // The value holds quotes itself, so it shows that text in the extra map is escaped in the same
    // way as the typed strings.
    s.player_setting_values["video.post_shader"] = "fx/\"q\".pfx";
    s.player_setting_values["audio.buffer_ms"] = "120";
    s.has_volume = true;
    s.volume = 35;
    s.player_setting_values["video.bloom"] = "9";  // invalid: not written
    // Switches and numbers away from their defaults, each of which must come back.
    s.has_render_thread = s.render_thread = true;
    // The chained assignment sets the flag and the switch together, which works because both are
    // true. A switch that should be stored as false needs two statements, as card2_enabled does
    // below.
    s.has_frame_generation = s.frame_generation = true;
    s.has_fast_forward_mode = s.fast_forward_toggle = true;
    s.has_fast_forward_pad = true;
    s.fast_forward_pad = 77;
    s.has_card2_enabled = true;
    s.card2_enabled = false;
    s.has_timing_extra_early = true;
    s.timing_extra_early = 0;
    const fs::path path = tree.path("settings.toml");
    ASSERT_TRUE(LumivaneV4::save_user_settings(path, s));
    const fs::path empty = tree.path("empty.toml");
    ASSERT_TRUE(LumivaneV4::save_user_settings(empty, UserSettings{}));
    // The header-only file is checked too, because it ends in a [video] table with nothing in it,
    // which must still be valid TOML. Two files that parse give two "ok" lines.
    EXPECT_EQ(tomllib_check({path, empty}), "ok\nok\n") << TempTree::read(path);

    const std::string text = TempTree::read(path);
    // RendererKind(7) names no renderer and falls back to "software". The search text includes the
    // column padding, so a change in the writer's alignment fails here even though the TOML would
    // mean the same.
    EXPECT_NE(text.find("renderer          = \"software\"\n"), std::string::npos);
    EXPECT_NE(text.find("vsync             = \"adaptive\"\n"), std::string::npos);
    EXPECT_NE(text.find("fast_forward_speed = 2.3\n"), std::string::npos);
    EXPECT_NE(text.find("path = \"bios/SCPH1001.BIN\"\n"), std::string::npos);
    // Mouse sensitivity is written with three fixed decimals, unlike the speed, which is printed
    // as short as its rounded value allows.
    EXPECT_NE(text.find("mouse_sensitivity = 1.000\n"), std::string::npos);
    // Bloom ends at 2, so "9" fails validation when the record is written. The save still succeeds
    // and simply leaves the key out, rather than refusing the whole record.
    EXPECT_EQ(text.find("bloom"), std::string::npos);

    const UserSettings back = LumivaneV4::load_user_settings(path);
    EXPECT_FALSE(back.parse_failed);
    // A record whose renderer key is refused keeps OpenGL, so Software here proves that the
    // fallback word was really written and then read.
    EXPECT_EQ(back.renderer, RendererKind::Software);
    EXPECT_EQ(back.vsync, -1);
    EXPECT_EQ(back.fov_scale, 1.25);
    EXPECT_EQ(back.player_name, s.player_name);
    EXPECT_EQ(back.lobby_url, s.lobby_url);
    EXPECT_EQ(back.fast_forward_speed, 2.3);
    // The comparison is with the relative path, not with s.bios_path, because the shortening done
    // on save is not undone on load.
    EXPECT_EQ(back.bios_path, fs::path("bios/SCPH1001.BIN"));
    EXPECT_EQ(back.player_mode[1], 3);
    EXPECT_EQ(back.timing_mode, "easy");
    EXPECT_EQ(back.player_setting_values.at("video.post_shader"), "fx/\"q\".pfx");
    EXPECT_EQ(back.player_setting_values.at("audio.buffer_ms"), "120");
    // The extra row and the typed volume share one table. The header must appear once with both
    // keys under it, since TOML refuses a table that is defined twice.
    EXPECT_NE(text.find("[audio]\nbuffer_ms = 120\nvolume = 35\n"), std::string::npos) << text;
    EXPECT_TRUE(back.has_volume);
    EXPECT_EQ(back.volume, 35);
    // Per-player deadzones keep their own values; the shared one keeps its own.
    EXPECT_EQ(back.player_deadzone[0], 4000);
    EXPECT_EQ(back.global_deadzone, 3000);
    // Only p1_deadzone and the shared deadzone were written. The loader fills the slots that have
    // no key of their own with the shared value, so indexes 1 to 4 read 3000 while index 0 stays
    // at 4000.
    for (int p = 1; p < 5; ++p) EXPECT_EQ(back.player_deadzone[p], 3000) << p;
    EXPECT_TRUE(back.has_render_thread && back.render_thread);
    EXPECT_TRUE(back.has_frame_generation && back.frame_generation);
    EXPECT_TRUE(back.has_fast_forward_mode && back.fast_forward_toggle);
    EXPECT_TRUE(back.has_fast_forward_pad);
    EXPECT_EQ(back.fast_forward_pad, 77);
    EXPECT_TRUE(back.has_card2_enabled);
    EXPECT_FALSE(back.card2_enabled);
    EXPECT_TRUE(back.has_timing_extra_early) << "0 is the low end of its range";
    EXPECT_EQ(back.timing_extra_early, 0);
}

// Walks through what the loader does at its limits: when a file counts as failed, when a value is
// dropped or clamped, and which of two competing keys wins. A refused value is never a failed
// file; parse_failed is kept for files that cannot be read as TOML at all.
TEST(UserSettings, ReaderEdgeCases)
{
    TempTree tree;
    // Writing truncates the old content, so s.toml holds just the text of the current call and the
    // record returned owes nothing to the load before it.
    auto load = [&](const std::string& text) {
        return LumivaneV4::load_user_settings(tree.write("s.toml", text));
    };
    // No path and a path without a file both mean that there are no settings yet. Neither is a
    // failure, so a first start is not reported as a broken file.
    EXPECT_FALSE(LumivaneV4::load_user_settings("").parse_failed);
    EXPECT_FALSE(LumivaneV4::load_user_settings(tree.path("missing.toml")).parse_failed);
    EXPECT_TRUE(load("[video\n").parse_failed);
    // TOML forbids setting a key twice. The duplicate fails the whole file; there is no rule that
    // the last value wins.
    EXPECT_TRUE(load("a = 1\na = 2\n").parse_failed);
    // What kind of failure it was: not TOML, not a file, or a file whose bytes cannot be read.
    struct {
        fs::path path;
        bool unreadable, not_a_file;
    } const failures[] = {{tree.write("bad.toml", "[video\n"), false, false},
                          {tree.mkdir("folder.toml"), false, true},
                          {"/proc/self/mem", true, false}};
    // /proc/self/mem can be opened by its own process, but a read at offset 0 fails because
    // nothing is mapped there. That gives a read error which also happens for root, where a file
    // without permission bits would still be readable.
    for (const auto& f : failures) {
        const UserSettings s = LumivaneV4::load_user_settings(f.path);
        EXPECT_TRUE(s.parse_failed) << f.path;
        EXPECT_EQ(s.unreadable, f.unreadable) << f.path;
        EXPECT_EQ(s.not_a_file, f.not_a_file) << f.path;
        EXPECT_FALSE(s.load_error.empty()) << f.path;
    }

    // With no settings_format the file counts as format 0. Below format 2 a fast_boot key is not
    // taken, and legacy_boot_keys_dropped records that it was present, so the caller can tell this
    // from a file without the key.
    UserSettings s = load("[video]\nfast_boot = true\n");
    EXPECT_TRUE(s.legacy_boot_keys_dropped);
    EXPECT_FALSE(s.has_fast_boot);
    // Each value here sits just outside a rule. 639 is one below the smallest window width and
    // "ON" has the wrong case, so both are dropped. Fullscreen -1 becomes 0 but keeps its flag. 60
    // falls in the gap between 0 and 90 for the interpolation rate. Speed 5.04 would round to 5.0
    // yet is refused, so the range is checked before rounding. Disc -3 is raised to 1.
    s = load("settings_format = 2\n[video]\nfast_boot = true\nwindow_width = 639\nfullscreen = -1\nvsync = \"ON\"\n"
             "frame_interpolation_fps = 60\n[hotkeys]\nfast_forward_speed = 5.04\n[disc]\nselected = -3\n");
    EXPECT_TRUE(s.has_fast_boot);
    EXPECT_FALSE(s.has_window_width);
    EXPECT_TRUE(s.has_fullscreen);
    EXPECT_EQ(s.fullscreen, 0);
    EXPECT_FALSE(s.has_vsync);
    EXPECT_FALSE(s.has_frame_interpolation_fps);
    EXPECT_FALSE(s.has_fast_forward_speed);
    EXPECT_EQ(s.disc_selected, 1);
    // The edges that are kept, and format 1 still drops the old boot keys.
    s = load("settings_format = 1\n[video]\nfast_boot = true\nwindow_width = 640\nfullscreen = 2\n"
             "frame_interpolation_fps = 90\n[controller]\np1_analog = false\np1_deadzone = 32767\np2_deadzone = 32768\n"
             "p2_analog = true\n");
    EXPECT_TRUE(s.legacy_boot_keys_dropped);
    EXPECT_FALSE(s.has_fast_boot);
    EXPECT_TRUE(s.has_window_width);
    EXPECT_EQ(s.window_width, 640);
    EXPECT_EQ(s.fullscreen, 2);
    EXPECT_TRUE(s.has_frame_interpolation_fps);
    EXPECT_EQ(s.frame_interpolation_fps, 90);
    EXPECT_TRUE(s.has_player_mode[0]);
    EXPECT_EQ(s.player_mode[0], 2);
    EXPECT_EQ(s.player_mode[1], 1);
    EXPECT_TRUE(s.has_player_deadzone[0]);
    EXPECT_EQ(s.player_deadzone[0], 32767);
    EXPECT_FALSE(s.has_player_deadzone[1]);
    // fullscreen may be a switch; the fast-forward mode is "hold" or "toggle", nothing else.
    struct {
        const char* text;
        bool has_fullscreen;
        int fullscreen;
        bool has_mode, toggle;
    } const rows[] = {{"[video]\nfullscreen = true\n[hotkeys]\nfast_forward_mode = \"hold\"\n", true, 1, true, false},
                      {"[video]\nfullscreen = false\n[hotkeys]\nfast_forward_mode = \"toggle\"\n", true, 0, true, true},
                      {"[video]\nfullscreen = \"yes\"\n[hotkeys]\nfast_forward_mode = \"turbo\"\n", false, 0, false, false}};
    // The flag separates a refused value from one that is really 0. Fullscreen "yes" and mode
    // "turbo" leave their flags clear, while false and "hold" set the flag and store 0.
    for (const auto& row : rows) {
        s = load(row.text);
        EXPECT_EQ(s.has_fullscreen, row.has_fullscreen) << row.text;
        EXPECT_EQ(s.fullscreen, row.fullscreen) << row.text;
        EXPECT_EQ(s.has_fast_forward_mode, row.has_mode) << row.text;
        EXPECT_EQ(s.fast_forward_toggle, row.toggle) << row.text;
    }
    // video is a number where a table belongs, so it is passed over and the later tables still
    // load. Player 2's own deadzone 100 beats the shared 5000, which goes to player 1. p2_mode
    // beats p2_analog: false alone would give 2, "NegCon" gives 3. The unknown "dualshock" keeps
    // the default mode 1 but still sets the flag, and "STOCK" is stored in lower case.
    s = load("video = 1\n[hotkeys]\nrewind_pad = 0\n[controller]\ndeadzone = 5000\np2_deadzone = 100\n"
             "p2_analog = false\np2_mode = \"NegCon\"\np3_mode = \"dualshock\"\n[velotta_timing]\nmode = \"STOCK\"\n");
    EXPECT_TRUE(s.has_rewind_pad);
    EXPECT_EQ(s.player_deadzone[1], 100);
    EXPECT_EQ(s.player_deadzone[0], 5000);
    EXPECT_EQ(s.player_mode[1], 3);
    EXPECT_EQ(s.player_mode[2], 1);
    EXPECT_TRUE(s.has_player_mode[2]);
    EXPECT_EQ(s.timing_mode, "stock");
}

// A save must replace the old file completely or leave it alone. The first half takes away write
// permission on the folder, and the second half puts a folder where the file should go.
TEST(UserSettings, FailedSaveLeavesTheOldFileByteIdentical)
{
    TempTree tree;
    // The comment line and the vulkan value differ from what saving s would produce, so even a
    // partial rewrite would show in the comparison.
    const fs::path path = tree.write("cfg/settings.toml", "# mine\n[video]\nrenderer = \"vulkan\"\n");
    ::chmod(tree.path("cfg").c_str(), 0555);
    UserSettings s;
    s.has_renderer = true;
    // The folder is read-only at this moment, so no file can be created in it or renamed over the
    // target. The result is kept and judged later, because a test that stopped here would leave a
    // folder the TempTree could not empty.
    const bool saved = LumivaneV4::save_user_settings(path, s);
    ::chmod(tree.path("cfg").c_str(), 0755);
    // Root is not held back by permission bits, so for root the save may succeed. The old bytes
    // are then compared only if the save reported a failure.
    if (::geteuid() != 0) {
        EXPECT_FALSE(saved);
    }
    if (!saved) {
        EXPECT_EQ(TempTree::read(path), "# mine\n[video]\nrenderer = \"vulkan\"\n");
    }
    // A target that is a folder cannot be replaced: the save fails and nothing is left behind.
    tree.mkdir("cfg/dir.toml/sub");
    // The sub folder makes dir.toml a folder with content. A file cannot be renamed over it, and
    // removing it as an empty folder would fail too, so the save has to give up, for root as well.
    EXPECT_FALSE(LumivaneV4::save_user_settings(tree.path("cfg/dir.toml"), s));
    size_t entries = 0;
    // Leftover temporary files are known by the .tmp. in their names. The comparison adds 0 or 1
    // per entry, so the sum is the number of leftovers from both failed saves.
    for (const auto& e : fs::directory_iterator(tree.path("cfg")))
        entries += e.path().filename().string().find(".tmp.") != std::string::npos;
    EXPECT_EQ(entries, 0u);
}

// A path in a legacy encoding cannot be TOML text: it is refused by name, and
// every other value is still saved in a file the next start can read.
TEST(UserSettings, NonUtf8ValueIsRefusedAndTheRestSaved)
{
    TempTree tree;
    const fs::path path = tree.path("settings.toml");
    UserSettings s;
    s.has_renderer = true;
    s.renderer = RendererKind::Vulkan;
    s.has_disc_path = true;
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but the "s" after it is no continuation
    // byte, so the path is not valid text. In Latin-1 the same byte is an accented e.
    s.disc_path = "/media/Jeux/Br\xe9sil.cue";
    s.has_player_name = true;
    s.player_name = "Ana";
    std::string error;
    // The save returns false although it has written the file. A false result therefore does not
    // mean the old file is still there; the error text tells whether one value was left out or
    // nothing was saved.
    EXPECT_FALSE(LumivaneV4::save_user_settings(path, s, &error));
    EXPECT_THAT(error, testing::HasSubstr("[disc] path"));
    EXPECT_THAT(error, testing::HasSubstr("not UTF-8"));
    const UserSettings back = LumivaneV4::load_user_settings(path);
    EXPECT_FALSE(back.parse_failed);
    // The refused path is left out completely, not stored in a changed form, so the next start
    // sees no disc path instead of a wrong one.
    EXPECT_FALSE(back.has_disc_path);
    EXPECT_TRUE(back.has_renderer && back.renderer == RendererKind::Vulkan);
    EXPECT_EQ(back.player_name, "Ana");
}

// Drives player_setting_valid through a table of ids and texts, then checks the lookup by id and
// the number-to-text conversion that the launcher rows depend on.
TEST(PlayerSettings, Validation)
{
    struct Case {
        const char* id;
        std::string value;
        bool ok;
    };
    // For number rows the whole text must be a number in range. "1.5x" and "wide" fail, "1e999"
    // overflows, and "1e-400" is refused as too small for a double even though 0 is allowed for
    // bloom. Integer rows judge the value and not the spelling, so "16.0" passes and "16.5" does
    // not. Choices and booleans compare exactly: "ON" and "on " are refused. A text row takes an
    // empty value and up to 255 bytes, but no line break.
    const Case cases[] = {
        {"video.fov_scale", "8", true},          {"video.fov_scale", "0.5", true},
        {"video.fov_scale", "0", false},         {"video.fov_scale", "8.0001", false},
        {"video.fov_scale", "1e999", false},     {"video.fov_scale", "nan", false},
        {"video.fov_scale", "wide", false},      {"video.anisotropic_filtering", "16.0", true},
        {"video.anisotropic_filtering", "16.5", false}, {"video.anisotropic_filtering", "17", false},
        {"video.match_display_max_lines", "0", true},   {"video.match_display_max_lines", "239", false},
        {"video.match_display_max_lines", "8640", true}, {"video.dynamic_resolution_min", "DISPLAY", true},
        {"video.dynamic_resolution_min", "8K", true},   {"video.dynamic_resolution_min", "0240", true},
        {"video.dynamic_resolution_min", "auto", false}, {"video.dynamic_resolution_min", "AUTO", false},
        {"video.dynamic_resolution_min", "33x", false}, {"video.dynamic_resolution_min", "-5", false},
        {"video.dynamic_resolution_min", "", false},    {"video.dithering", "fine", true},
        {"video.dithering", "on", true},                {"video.dithering", "off", true},
        {"video.dithering", "ON", false},               {"video.dithering", "on,off", false},
        {"video.dithering", "on ", false}, {"video.dithering", "", false},              {"video.fast_boot", "true", true},
        {"video.fast_boot", "True", false},             {"video.fast_boot", "1", false},
        // Each number's range, at and just past both ends.
        {"video.fov_scale", "1e-6", true},       {"video.fov_scale", "5e-7", false},
        {"controller.mouse_sensitivity", "0.05", true}, {"controller.mouse_sensitivity", "0.04", false},
        {"controller.mouse_sensitivity", "10", true},   {"controller.mouse_sensitivity", "10.5", false},
        {"video.bloom", "0", true},              {"video.bloom", "0.5", true},
        {"video.bloom", "2", true},              {"video.bloom", "2.5", false},
        {"video.bloom", "", false},             {"video.bloom", "1.5x", false},
        {"video.bloom", "1e-400", false},
        {"video.supersample", "1", true},        {"video.supersample", "1.5", true},
        {"video.supersample", "0.9", false},     {"video.supersample", "4", true},
        {"video.supersample", "4.5", false},     {"video.pgxp_tolerance", "-1", true},
        {"video.pgxp_tolerance", "-1.5", false}, {"video.anisotropic_filtering", "1", true},
        {"video.anisotropic_filtering", "0", false}, {"video.pgxp_depth_threshold", "0.5", true},
        {"video.pgxp_depth_threshold", "-1", false}, {"video.match_display_max_lines", "8641", false},
        {"video.supersample_disable_at_lines", "0", true}, {"video.supersample_disable_at_lines", "240", true}, {"video.supersample_disable_at_lines", "8641", false}, {"video.supersample_disable_at_lines", "239", false},
        {"audio.buffer_ms", "30", true},         {"audio.buffer_ms", "29", false},
        {"audio.buffer_ms", "500", true},        {"audio.buffer_ms", "501", false},
        {"controller.anti_deadzone", "0", true}, {"controller.anti_deadzone", "32767", true},
        {"controller.anti_deadzone", "32768", false},
        {"memcard.dir", "", true},                      {"memcard.dir", std::string(255, 'a'), true},
        {"memcard.dir", std::string(256, 'a'), false},  {"memcard.dir", "a\nb", false},
    };
    // Two rows have rules beyond a plain range. The line limits accept 0 or 240 to 8640, so 239 is
    // refused although 0 is fine. dynamic_resolution_min takes some names in either case,
    // multipliers where 33x is too much, and plain heights such as 0240, but neither "auto" nor an
    // empty text.
    for (const Case& c : cases) {
        const LumivaneV4::PlayerSettingSpec* row = LumivaneV4::player_setting_named(c.id);
        // An unknown id must stop the test here, because the next line dereferences row.
        ASSERT_NE(row, nullptr) << c.id;
        EXPECT_EQ(LumivaneV4::player_setting_valid(*row, c.value), c.ok) << c.id << " = " << c.value;
    }
    // The lookup takes null as not found. It also needs the section in front of the key and the
    // exact letter case.
    EXPECT_EQ(LumivaneV4::player_setting_named(nullptr), nullptr);
    EXPECT_EQ(LumivaneV4::player_setting_named("fov_scale"), nullptr);
    EXPECT_EQ(LumivaneV4::player_setting_named("VIDEO.FOV_SCALE"), nullptr);
    // Addresses are compared, which shows that the lookup returns the table's own entry and not a
    // copy, so callers may keep the pointer.
    EXPECT_EQ(LumivaneV4::player_setting_named("video.fov_scale"), &LumivaneV4::kExistingPlayerSettings[0]);
    EXPECT_EQ(LumivaneV4::player_setting_text(1.0), "1");
    // The text carries enough digits to give back the same double. 0.1 has no exact binary form
    // and needs 17 significant digits, while 1.0 is complete as "1".
    EXPECT_EQ(LumivaneV4::player_setting_text(0.1), "0.10000000000000001");
}

// Follows one settings page through a refused value, a saved one, a file broken by hand and a
// place that cannot be written. After each step the error text is read at once, since the next
// call to set replaces it.
TEST(PlayerSettings, LauncherSetterErrorsAndSaves)
{
    TempTree tree;
    const fs::path path = tree.path("settings.toml");
    // Sets the file that the launcher functions work on; the map would give start-up values for
    // single rows. This state outlasts the call and even the test, so each launcher test
    // configures its own path before it does anything else.
    LumivaneV4::player_settings_configure(path, {});
    const char* pkg = LumivaneV4::kPlayerSettingsPackage;
    EXPECT_EQ(LumivaneV4::player_settings_count(nullptr), 3);
    // fast_boot is a valid row and "true" a valid value, but the row belongs to the general page.
    // Asking through display is refused with the same message as a bad value.
    EXPECT_EQ(LumivaneV4::player_settings_set(nullptr, pkg, "display", "video.fast_boot", "true"), 0);
    EXPECT_STREQ(LumivaneV4::player_settings_error(nullptr), "That setting value is not valid.");
    // A successful set saves at once and clears the error of the call before. The two lookups that
    // follow check the copy on disk and the copy in memory separately, since they could drift
    // apart.
    EXPECT_EQ(LumivaneV4::player_settings_set(nullptr, pkg, "display", "video.bloom", "1.5"), 1);
    EXPECT_STREQ(LumivaneV4::player_settings_error(nullptr), "");
    EXPECT_EQ(LumivaneV4::load_user_settings(path).player_setting_values.at("video.bloom"), "1.5");
    EXPECT_EQ(LumivaneV4::player_setting_values().at("video.bloom"), "1.5");

    // The launcher's change reaches a record the start-up holds.
    UserSettings held;
    held.player_setting_values["video.bloom"] = "0.7";
    // The held record still says 0.7 from before the launcher ran. Merging replaces it with the
    // saved 1.5; without this step the game would start with the old value and could later write
    // it back.
    LumivaneV4::player_settings_merge(held);
    EXPECT_EQ(held.player_setting_values.at("video.bloom"), "1.5");

    // The file changes between two sets. The setter has to load it first to keep its other values,
    // and when that load fails it refuses to save, so the player's broken but repairable text is
    // left byte for byte as it was.
    tree.write("settings.toml", "[video\n");
    EXPECT_EQ(LumivaneV4::player_settings_set(nullptr, pkg, "general", "video.fast_boot", "true"), 0);
    EXPECT_STREQ(LumivaneV4::player_settings_error(nullptr), "Settings file changed and is invalid. Fix it before saving.");
    EXPECT_EQ(TempTree::read(path), "[video\n");

    tree.write("plainfile", "x");
    // plainfile is a regular file used here as if it were a folder. No permission, not even
    // root's, can create a file below it, so the save fails in the same way on every machine.
    LumivaneV4::player_settings_configure(tree.path("plainfile/settings.toml"), {});
    EXPECT_EQ(LumivaneV4::player_settings_set(nullptr, pkg, "general", "video.fast_boot", "true"), 0);
    EXPECT_THAT(LumivaneV4::player_settings_error(nullptr),
                testing::StartsWith("Could not save settings.toml. " + tree.path("plainfile/settings.toml").string()));
    // The settings pages cannot be turned off: a request to disable is refused with 0, and one to
    // enable is accepted with 1.
    EXPECT_EQ(LumivaneV4::player_settings_enable(nullptr, pkg, "general", 0), 0);
    EXPECT_EQ(LumivaneV4::player_settings_enable(nullptr, pkg, "general", 1), 1);
    // A new settings page starts without the last page's error.
    LumivaneV4::player_settings_configure(path, {});
    EXPECT_EQ(LumivaneV4::player_settings_last_error(), "");
}

// The memory-card folder row: settings.toml keeps the folder relative to
// itself, and the row shows the folder itself after a save and a new start.
TEST(PlayerSettings, MemoryCardFolderRowShowsTheFolderAfterASave)
{
    TempTree tree;
    // app holds the settings file and cards lies beside it, so both a folder equal to the settings
    // folder and one reached through ".." can be tried.
    const fs::path app = tree.mkdir("games/app");
    tree.mkdir("games/cards");
    const fs::path path = app / "settings.toml";
    const char* pkg = LumivaneV4::kPlayerSettingsPackage;
    LumivaneV4::player_settings_configure(path, {{"memcard.dir", app.string()}});
    // Choosing the settings file's own folder is the edge case of shortening, since the relative
    // path then has no name left and must be written as a dot.
    ASSERT_EQ(LumivaneV4::player_settings_set(nullptr, pkg, "general", "memcard.dir", app.string().c_str()), 1);
    EXPECT_NE(TempTree::read(path).find("dir     = \".\""), std::string::npos) << TempTree::read(path);
    // Configuring again stands for a new start. The dot in the file has to be resolved against the
    // file's folder; otherwise the row would show "." to the player, and a later change of working
    // folder would alter its meaning.
    LumivaneV4::player_settings_configure(path, {{"memcard.dir", app.string()}});
    EXPECT_EQ(LumivaneV4::player_setting_values().at("memcard.dir"), app.string());

    tree.write("games/app/settings.toml", "[memcard]\ndir = \"../cards\"\n");
    // The start-up map names app, but the file names ../cards, and the file wins. The row must
    // show the resolved folder without the ".." entry. Dithering is not in the file, so its
    // start-up value has to survive the same call.
    LumivaneV4::player_settings_configure(path, {{"memcard.dir", app.string()}, {"video.dithering", "fine"}});
    EXPECT_EQ(LumivaneV4::player_setting_values().at("memcard.dir"), tree.path("games/cards").string());
    EXPECT_EQ(LumivaneV4::player_setting_values().at("video.dithering"), "fine") << "only its own row";
    // A file that names no folder leaves the row at the start-up's folder.
    tree.write("games/app/settings.toml", "[audio]\nvolume = 50\n");
    // An absolute start-up folder that does not exist is enough here, since the row is expected to
    // repeat it as given.
    LumivaneV4::player_settings_configure(path, {{"memcard.dir", "/cards/base"}});
    EXPECT_EQ(LumivaneV4::player_setting_values().at("memcard.dir"), "/cards/base");
}

// The view and timing values the launcher wrote reach the start-up's record
// with their presence: one the file no longer has is absent afterwards too.
TEST(PlayerSettings, MergeTakesViewAndTimingValuesWithTheirPresence)
{
    TempTree tree;
    const fs::path path = tree.path("settings.toml");
    LumivaneV4::player_settings_configure(path, {});
    // The file is written after configure has run, so the values below can only be found if merge
    // reads the file at the moment it is called.
    tree.write("settings.toml", "[video]\nadaptive_view = true\n[velotta_timing]\nmode = \"easy\"\nextra_early = 5\n"
                                "extra_late = 7\n");
    UserSettings held;
    // The held record starts with a timing mode of its own, so "easy" after the merge shows that
    // the file's value replaces a value already present.
    held.has_timing_mode = true;
    held.timing_mode = "stock";
    LumivaneV4::player_settings_merge(held);
    EXPECT_TRUE(held.has_adaptive_view && held.adaptive_view);
    EXPECT_TRUE(held.has_timing_mode);
    EXPECT_EQ(held.timing_mode, "easy");
    EXPECT_TRUE(held.has_timing_extra_early);
    EXPECT_EQ(held.timing_extra_early, 5);
    EXPECT_TRUE(held.has_timing_extra_late);
    EXPECT_EQ(held.timing_extra_late, 7);

    tree.write("settings.toml", "[video]\nbloom = 0.5\n");
    // None of the view and timing keys are left in the file. Copying only what is present would
    // keep the earlier ones, so merge must also clear flags; the held record is the one filled a
    // few lines above.
    LumivaneV4::player_settings_merge(held);
    EXPECT_FALSE(held.has_adaptive_view);
    EXPECT_FALSE(held.has_timing_mode);
    EXPECT_FALSE(held.has_timing_extra_early);
    EXPECT_FALSE(held.has_timing_extra_late);
}

// The rows kept in typed members of the settings record: the file's values
// show as the row texts, reach a held record with their presence, and the
// launcher writes them back in their typed keys.
TEST(PlayerSettings, TypedRowsShowMergeAndSaveTheirValues)
{
    TempTree tree;
    const fs::path path = tree.path("settings.toml");
    // The format line is needed for fast_boot and bios_hle, which the loader drops below format 2.
    // The other four keys would load without it.
    tree.write("settings.toml", "settings_format = 2\n[video]\nfast_boot = true\nbios_hle = false\nlow_latency_input = true\n"
                                "fov_scale = 1.25\n[controller]\nmouse_capture = false\nmouse_sensitivity = 2.5\n");
    // The start-up values are the opposite switch and another number than the file's, so a row
    // that ignored the file would show "false" or "1" and fail the comparison.
    LumivaneV4::player_settings_configure(path, {{"video.fast_boot", "false"}, {"video.fov_scale", "1"}});
    const auto& shown = LumivaneV4::player_setting_values();
    const std::pair<const char*, const char*> rows[] = {
        {"video.fast_boot", "true"},          {"video.bios_hle", "false"},
        {"video.low_latency_input", "true"},  {"video.fov_scale", "1.25"},
        {"controller.mouse_capture", "false"}, {"controller.mouse_sensitivity", "2.5"},
    };
    for (const auto& [id, text] : rows) {
        // The check has to stop the test when a row is absent, because at() in the next line would
        // throw.
        ASSERT_TRUE(shown.count(id)) << id;
        EXPECT_EQ(shown.at(id), text) << id;
    }

    UserSettings held;
    // Each of these three switches starts opposite to the value in the file. A merge that set the
    // flag but forgot the value would therefore be caught.
    held.fast_boot = false;
    held.bios_hle = true;
    held.mouse_capture = true;
    LumivaneV4::player_settings_merge(held);
    EXPECT_TRUE(held.has_fast_boot && held.fast_boot);
    EXPECT_TRUE(held.has_bios_hle && !held.bios_hle);
    EXPECT_TRUE(held.has_low_latency_input && held.low_latency_input);
    EXPECT_TRUE(held.has_mouse_capture && !held.mouse_capture);
    EXPECT_TRUE(held.has_fov_scale);
    EXPECT_DOUBLE_EQ(held.fov_scale, 1.25);
    EXPECT_TRUE(held.has_mouse_sensitivity);
    EXPECT_DOUBLE_EQ(held.mouse_sensitivity, 2.5);
    EXPECT_TRUE(held.player_setting_values.empty()) << "typed rows stay out of the extra values";

    // A file without them leaves a new record's typed values unflagged.
    tree.write("settings.toml", "[video]\nbloom = 0.5\n");
    UserSettings bare;
    LumivaneV4::player_settings_merge(bare);
    // fast_boot would be dropped from this file anyway for want of a format line, but the keys are
    // not there at all, so the flags must stay clear for the simpler reason that nothing was read.
    EXPECT_FALSE(bare.has_fast_boot || bare.has_fov_scale || bare.has_mouse_capture || bare.has_mouse_sensitivity);

    // The launcher's values land in the typed keys and read back.
    const char* pkg = LumivaneV4::kPlayerSettingsPackage;
    // The file on disk has no settings_format at this point. The save adds the header with format
    // 2, and without that line the loader would drop the fast_boot value that was just written.
    ASSERT_EQ(LumivaneV4::player_settings_set(nullptr, pkg, "general", "video.fast_boot", "true"), 1)
        << LumivaneV4::player_settings_error(nullptr);
    ASSERT_EQ(LumivaneV4::player_settings_set(nullptr, pkg, "display", "video.fov_scale", "1.5"), 1)
        << LumivaneV4::player_settings_error(nullptr);
    const UserSettings back = LumivaneV4::load_user_settings(path);
    EXPECT_TRUE(back.has_fast_boot && back.fast_boot);
    EXPECT_TRUE(back.has_fov_scale);
    EXPECT_DOUBLE_EQ(back.fov_scale, 1.5);
    // fov_scale belongs to a typed member. A second copy in the extra map would give one key two
    // sources that could disagree.
    EXPECT_EQ(back.player_setting_values.count("video.fov_scale"), 0u);
    EXPECT_EQ(LumivaneV4::player_setting_values().at("video.fov_scale"), "1.5");
    EXPECT_EQ(LumivaneV4::player_settings_last_error(), "");
}

// Covers shortening a path against the settings folder, then the same rule as the saver applies it
// to real keys, and finally the names used for pad modes.
TEST(SettingsPaths, RelativePathsAndPadModes)
{
    TempTree tree;
    const fs::path app = tree.mkdir("games/app");
    tree.mkdir("games/cards");
    // The arguments are the path, the settings folder and the install root, where an empty root
    // means there is none. A relative path is returned as it came, since it is already in the form
    // the file stores.
    EXPECT_EQ(LumivaneV4::relative_to_folder("rel/x.bin", app, {}), fs::path("rel/x.bin"));
    EXPECT_EQ(LumivaneV4::relative_to_folder(app / "bios/image.bin", app, {}), fs::path("bios/image.bin"));
    EXPECT_EQ(LumivaneV4::relative_to_folder(app, app, {}), fs::path("."));
    EXPECT_EQ(LumivaneV4::relative_to_folder("/other/x.bin", app, {}), fs::path("/other/x.bin"));
    const fs::path card = tree.path("games/cards/card1.mcd");
    // The card lies beside app and not in it. Because the root, games, is app's parent and also
    // holds the card, one step up is allowed. With "/" as the root the same card keeps its whole
    // path.
    EXPECT_EQ(LumivaneV4::relative_to_folder(card, app, tree.path("games")), fs::path("../cards/card1.mcd"));
    EXPECT_EQ(LumivaneV4::relative_to_folder(card, app, "/"), card);
    // The link and app are two names for the same folder. The function compares resolved paths, so
    // a file given by one name is still found inside the folder given by the other.
    fs::create_directory_symlink(app, tree.path("link"));
    EXPECT_EQ(LumivaneV4::relative_to_folder(app / "x.bin", tree.path("link"), {}), fs::path("x.bin"));

    // The install root set at start lets a card path step out of the settings folder once; the BIOS path never.
    LumivaneV4::set_user_settings_install_root(tree.path("games"));
    UserSettings s;
    // Both keys get the same file, so the different results in the saved text come from the rule
    // for each key and not from the path.
    s.has_card1_path = s.has_bios_path = true;
    s.card1_path = card;
    s.bios_path = card;
    ASSERT_TRUE(LumivaneV4::save_user_settings(app / "settings.toml", s));
    // The install root is shared by the whole process. It is emptied right after the save, because
    // later saves in other tests would otherwise step out to "../" paths of a folder that is gone.
    LumivaneV4::set_user_settings_install_root({});
    EXPECT_THAT(TempTree::read(app / "settings.toml"), testing::HasSubstr("card1   = \"../cards/card1.mcd\"\n"));
    EXPECT_THAT(TempTree::read(app / "settings.toml"), testing::HasSubstr("path = \"" + card.string() + "\"\n"));
    // Outside the install root, or with no root, the path stays whole.
    EXPECT_EQ(LumivaneV4::relative_to_folder("/elsewhere/c.mcd", app, tree.path("games")), fs::path("/elsewhere/c.mcd"));
    EXPECT_EQ(LumivaneV4::relative_to_folder(card, app, {}), card);
    EXPECT_EQ(LumivaneV4::relative_to_folder(card, {}, tree.path("games")), card);
    // An empty path stays empty and does not turn into a dot, which would name the settings folder
    // itself.
    EXPECT_EQ(LumivaneV4::relative_to_folder({}, app, {}), fs::path());

    // The second argument is the mode returned for an unknown name, which is why "dualshock" with
    // 2 gives 2. Known names ignore case, and "Hybrid" counts as analog.
    EXPECT_EQ(LumivaneV4::pad_mode_from_settings_string("Analog", 2), 1);
    EXPECT_EQ(LumivaneV4::pad_mode_from_settings_string("NEGCON", 1), 3);
    EXPECT_EQ(LumivaneV4::pad_mode_from_settings_string("Hybrid", 2), 1);
    EXPECT_EQ(LumivaneV4::pad_mode_from_settings_string("dualshock", 2), 2);
    // Mode 0 shares the name "analog" with mode 1, so a saved 0 is read back as 1.
    EXPECT_STREQ(LumivaneV4::pad_mode_to_string(0), "analog");
}

// The rules of the portable path, one row each, on a real tree with a symbolic
// link and a link loop. Relative paths are asked with the working folder inside
// the settings folder, where making them canonical would change them.
TEST(SettingsPaths, RelativeToFolderRules)
{
    TempTree tree;
    // The temporary folder may itself be reached through a link. Starting from its canonical path
    // means that the links in the rows built from t are the two made below.
    const fs::path t = fs::canonical(tree.root());
    const fs::path games = tree.mkdir("games");
    const fs::path app = tree.mkdir("games/app");
    tree.mkdir("games/app/sub");
    tree.mkdir("games/cards");
    const fs::path card = t / "games/cards/card1.mcd";
    fs::create_directory_symlink(games, t / "games-link");
    // The link points at itself, so resolving anything through it fails with too many levels of
    // links. It stands in for a path, a folder or a root that cannot be resolved, and in those
    // rows the input path must come back unchanged.
    fs::create_directory_symlink("loop", t / "loop");
    struct Row {
        // path, folder and root are the arguments; want equals path wherever the rule is to leave
        // it whole.
        fs::path path, folder, root, want;
        const char* why;
    };
    // The root rule traced with real values: the card is games/cards/card1.mcd, the folder
    // games/app and the root games. The root is the folder's direct parent and holds the card, so
    // the answer is ../cards/card1.mcd. With t as root, or app/sub as folder, the distance is two
    // steps and the path stays whole. Rows that do not exist on disk show that resolving must not
    // depend on the file being there.
    const Row rows[] = {
        {"rel/x.bin", app, {}, "rel/x.bin", "a relative path stays as given"},
        {"./x.bin", app, games, "./x.bin", "a relative path with a dot entry stays as given"},
        {{}, app, games, {}, "an empty path"},
        {card, {}, games, card, "an empty folder"},
        {app / "bios/image.bin", app, {}, "bios/image.bin", "inside the folder"},
        {app / "./bios/../bios/image.bin", app, {}, "bios/image.bin", "dot entries resolved"},
        {app / "sub/.." / "x.bin", app / "sub/..", {}, "x.bin", "a folder with a dot-dot entry"},
        {app, app, {}, ".", "the folder itself"},
        {app / "missing/deeper/x.bin", app, {}, "missing/deeper/x.bin", "a path that does not exist yet"},
        {games / "new/x.bin", games / "new", {}, "x.bin", "a folder that does not exist yet"},
        {t / "games-link/app/x.bin", app, {}, "x.bin", "a path through a link"},
        {app / "x.bin", t / "games-link/app", {}, "x.bin", "a folder through a link"},
        {"/other/x.bin", app, {}, "/other/x.bin", "outside the folder with no root"},
        {card, app, games, "../cards/card1.mcd", "one step beside the folder inside the root"},
        {card, app, t / "games-link", "../cards/card1.mcd", "a root through a link"},
        {card, app, "/", card, "the root is not the folder's parent"},
        {t / "outside/x.bin", app, t, t / "outside/x.bin", "the root two steps above the folder"},
        {card, app / "sub", games, card, "the folder two steps below the root"},
        {t / "elsewhere/c.mcd", app, games, t / "elsewhere/c.mcd", "outside the root"},
        {app / "x.bin", t / "loop/app", {}, app / "x.bin", "a folder that cannot be resolved"},
        {t / "loop/x.bin", t, {}, t / "loop/x.bin", "a path that cannot be resolved"},
        {card, app, t / "loop", card, "a root that cannot be resolved"},
    };
    const fs::path was = fs::current_path();
    // From here, rel/x.bin made absolute would lie in app/sub and come out as sub/rel/x.bin, so a
    // function that resolves relative input would give a visibly different answer.
    fs::current_path(app / "sub");
    for (const Row& r : rows)
        EXPECT_EQ(LumivaneV4::relative_to_folder(r.path, r.folder, r.root), r.want) << r.why;
    // The working folder has to be put back before tree is destroyed, or the process would be left
    // standing in a deleted folder. The loop uses EXPECT, which does not leave the test early and
    // skip this line.
    fs::current_path(was);
}

// Checks an editor that changes one boolean in game.toml as text, so that comments and the order
// of other lines survive. The first table holds texts it can change, the second those it must
// refuse without touching the file.
TEST(SettingsPaths, ControllerFlagEditor)
{
    struct Case {
        const char* before;  // null: no file
        const char* after;
    };
    // Without a [controller] table the editor appends a blank line, the header and the key, after
    // adding a final line end if there is none. With a table it replaces the line that sets the
    // key, losing indentation and trailing comment, or puts a new line after the last non-blank
    // line of the table. In the fourth case the key goes after lock_mode and before the empty
    // line, so the gap in front of [video] stays.
    const Case cases[] = {
        {"[game]\nname = \"x\"", "[game]\nname = \"x\"\n\n[controller]\nmultitap_analog = true\n"},
        {nullptr, "\n[controller]\nmultitap_analog = true\n"},
        {"[controller]\n  multitap_analog = false # old\n[video]\nmultitap_analog = false\n",
         "[controller]\nmultitap_analog = true\n[video]\nmultitap_analog = false\n"},
        {"[controller]\n# multitap_analog = false\nlock_mode = true\n\n[video]\n",
         "[controller]\n# multitap_analog = false\nlock_mode = true\nmultitap_analog = true\n\n[video]\n"},
        {"[game]\r\nname = \"x\"\r\n[controller]\r\nlock_mode = true\r\n",
         "[game]\nname = \"x\"\n[controller]\nlock_mode = true\nmultitap_analog = true\n"},
        {"[game]\r\nname = \"x\"\r\n", "[game]\r\nname = \"x\"\r\n\n[controller]\nmultitap_analog = true\n"},
        {"[controller]\nlock_mode = true", "[controller]\nlock_mode = true\nmultitap_analog = true"},
        // Only a header line names the table: not a value holding its name, an empty array, or a line in a string.
        {"[game]\nnotes = \"[controller]\"\n", "[game]\nnotes = \"[controller]\"\n\n[controller]\nmultitap_analog = true\n"},
        {"[game]\nx = [\n  [],\n]\n", "[game]\nx = [\n  [],\n]\n\n[controller]\nmultitap_analog = true\n"},
        {"[game]\nnotes = \"\"\"\n[controller\n\"\"\"\n",
         "[game]\nnotes = \"\"\"\n[controller\n\"\"\"\n\n[controller]\nmultitap_analog = true\n"},
        {"  [controller]\nlock_mode = true\n", "  [controller]\nlock_mode = true\nmultitap_analog = true\n"},
        // An empty table: the key goes right under its header, not into the next table.
        {"[controller]\n[video]\nx = 1\n", "[controller]\nmultitap_analog = true\n[video]\nx = 1\n"},
        // Only the first line setting the key is replaced: a later one inside a string stays as it is.
        {"[controller]\nmultitap_analog = false\nnotes = \"\"\"\nmultitap_analog = 1\n\"\"\"\n",
         "[controller]\nmultitap_analog = true\nnotes = \"\"\"\nmultitap_analog = 1\n\"\"\"\n"},
        // Only the key itself is replaced: not a longer key it begins, nor one of the same length.
        {"[controller]\nmultitap_analog_x = true\nlock_mode_abcde = true\nmultitap_analog\t= false\n",
         "[controller]\nmultitap_analog_x = true\nlock_mode_abcde = true\nmultitap_analog = true\n"},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so the case without a file cannot find the one written by
        // the case before it.
        TempTree tree;
        const fs::path path = tree.path("game.toml");
        if (c.before) tree.write("game.toml", c.before);
        EXPECT_TRUE(LumivaneV4::upsert_game_toml_controller_bool(path, "multitap_analog", true)) << c.before;
        // Line ends are part of the comparison. When a line is changed or added inside a table,
        // CRLF becomes LF throughout; when a table is only appended, the old CRLF lines stay. A
        // text that ended without a line end still ends without one after a key is added inside
        // its last table.
        EXPECT_EQ(TempTree::read(path), c.after) << (c.before ? c.before : "(none)");
    }
    // Spellings the line edit cannot follow, and files that do not load, are left as they are.
    const char* const refused[] = {
        "[ controller ]\nlock_mode = true\n",
        "[\"controller\"]\nlock_mode = true\n",
        "controller.lock_mode = true\n",
        "controller = { lock_mode = true }\n",
        "[[controller]]\nx = 1\n",
        "[game]\nnotes = \"\"\"\n[controller]\n\"\"\"\n",
        "[controller\n",
        // The header and the key inside a string: the edit would change the string, not the table.
        "[game]\nnotes = \"\"\"\n[controller]\nmultitap_analog = false\n\"\"\"\n[controller]\nmultitap_analog = true\n",
        // The header inside a string with the real table elsewhere: the key would land in the wrong table,
        // not at all, or leave the flag as it was.
        "[game]\nnotes = \"\"\"\n[controller]\n\"\"\"\n[controller]\nlock_mode = true\n",
        "[game]\nnotes = \"\"\"\n[controller]\n\"\"\"\n[controller]\nmultitap_analog = 1\n",
        "[game]\nnotes = \"\"\"\n[controller]\nmultitap_analog = true\n\"\"\"\n[controller]\nmultitap_analog = false\n",
        "controller.lock_mode = true\n[game]\nnotes = \"\"\"\n[controller]\n\"\"\"\n",
        "controller = 1\n[game]\nnotes = \"\"\"\n[controller]\n\"\"\"\n",
        // The replaced line closed a string: the value named controller becomes text and a table appears.
        "s = \"\"\"\n[controller]\nmultitap_analog = \"\"\"\ncontroller = 1\nt = \"\"\"\n[controller]\nmultitap_analog = true\n# \"\"\"\n",
        // A table made only by its sub-tables has no header line to edit.
        "[controller.sub]\nx = 1\n",
    };
    for (const char* before : refused) {
        TempTree tree;
        tree.write("game.toml", before);
        std::string error;
        // The same call that succeeds above must fail here and name the file. The file's bytes are
        // then compared, because a refusal after writing would be no better than a wrong edit.
        EXPECT_FALSE(LumivaneV4::upsert_game_toml_controller_bool(tree.path("game.toml"), "multitap_analog", true, &error))
            << before;
        EXPECT_THAT(error, testing::HasSubstr("game.toml was not changed")) << before;
        EXPECT_EQ(TempTree::read(tree.path("game.toml")), before);
        // A file that does not load says so; otherwise the table's spelling is named, with the
        // reader's words when the edited text would not load.
        const bool broken = std::string(before) == "[controller\n";
        EXPECT_EQ(error.find("it does not load as it is.\n") != std::string::npos, broken) << before;
        EXPECT_EQ(error.find("cannot change (write it as a plain [controller] header line and try again).") !=
                      std::string::npos,
                  !broken)
            << before;
        // Adding a plain [controller] header to a file that already has ["controller"] defines the
        // same table twice. The edited text then fails to load, and the reader's own words are
        // placed after the hint.
        if (std::string(before).rfind("[\"controller\"]", 0) == 0) {
            EXPECT_THAT(error, testing::HasSubstr("try again).\n")) << "the reader's words follow";
        }
    }
    TempTree tree;
    std::string error;
    // A null or empty key is refused before any file work, which the check for the file's absence
    // confirms further down.
    EXPECT_FALSE(LumivaneV4::upsert_game_toml_controller_bool(tree.path("game.toml"), nullptr, true, &error));
    EXPECT_EQ(error, "no key to set");
    // Cleared so that the next comparison cannot pass on the text left by the null key.
    error.clear();
    EXPECT_FALSE(LumivaneV4::upsert_game_toml_controller_bool(tree.path("game.toml"), "", true, &error));
    EXPECT_EQ(error, "no key to set");
    EXPECT_FALSE(fs::exists(tree.path("game.toml")));
    // A one-letter key is a key like any other: set anew, then replaced in place.
    EXPECT_TRUE(LumivaneV4::upsert_game_toml_controller_bool(tree.path("game.toml"), "x", true, &error)) << error;
    EXPECT_TRUE(LumivaneV4::upsert_game_toml_controller_bool(tree.path("game.toml"), "x", false, &error)) << error;
    // The file did not exist, so it starts with the blank line put before an appended table. The
    // single x line shows that the second call replaced the first one's line instead of adding
    // another.
    EXPECT_EQ(TempTree::read(tree.path("game.toml")), "\n[controller]\nx = false\n");
    // The file has to go before a folder can be made under the same name.
    fs::remove(tree.path("game.toml"));
    // A description that exists but cannot be read is left alone, not replaced.
    tree.mkdir("game.toml");
    EXPECT_FALSE(LumivaneV4::upsert_game_toml_controller_bool(tree.path("game.toml"), "multitap_analog", true));
    EXPECT_TRUE(fs::is_directory(tree.path("game.toml")));
}

// Every key the record can hold, each away from its default: the whole file is
// compared with the text written out by hand, and reading it back and saving
// again gives the same file.
TEST(UserSettings, EveryKeyIsWrittenInItsPlaceAndReadsBack)
{
    TempTree tree;
    const fs::path path = tree.path("game/settings.toml");
    // The comparison sees only what is set here. A key added to the record is covered once it gets
    // a value in this block and a line in expected.
    UserSettings s;
    s.has_renderer = true;
    s.renderer = RendererKind::Vulkan;
    s.has_window_width = true;
    s.window_width = 1920;
    s.has_fov_scale = true;
    s.fov_scale = 1.5;
    s.has_auto_skip_fmv = s.auto_skip_fmv = true;
    // The loader accepts this key but the saver leaves it out, so it has no line in expected and
    // its flag is clear in the record read back.
    s.has_turbo_loads = s.turbo_loads = true;  // read only: never written
    s.has_fast_boot = s.fast_boot = true;
    s.has_bios_hle = true;
    s.bios_hle = false;
    s.has_fullscreen = true;
    s.fullscreen = 2;
    s.has_low_latency_input = true;
    s.low_latency_input = false;
    s.has_render_thread = s.render_thread = true;
    s.has_present_thread = s.present_thread = true;
    s.has_frame_generation = s.frame_generation = true;
    s.has_vsync = true;
    s.vsync = 2;
    s.has_frame_interpolation = s.frame_interpolation = true;
    s.has_frame_interpolation_fps = true;
    s.frame_interpolation_fps = 120;
    s.has_aspect_ratio = true;
    s.aspect_num = 16;
    s.aspect_den = 9;
    s.has_adaptive_view = s.adaptive_view = true;
    // std::map sorts these ids, but the saver follows the order of its settings table:
    // anisotropic_filtering sorts first among the video ids here and is written last. The expected
    // text therefore also pins the table order.
    s.player_setting_values = {{"video.antialiasing_mode", "fxaa"}, {"video.bloom", "1.5"},
                               {"video.anisotropic_filtering", "8"}, {"runtime.gpu_draw_timing", "true"},
                               {"runtime.bios_hle_keep_intro", "false"}, {"audio.buffer_ms", "120"},
                               {"controller.anti_deadzone", "100"}, {"controller.select_shortcuts", "true"},
                               {"textures.pack", "packs/hd"}, {"textures.replace", "false"}};
    s.has_volume = true;
    s.volume = 35;
    s.has_rewind_pad = true;
    s.rewind_pad = 1003;
    s.has_save_state_menu_pad = true;
    s.save_state_menu_pad = 0;
    s.has_fast_forward_speed = true;
    // 7.3 is above the limit of 5, so 5 is written. The loader would refuse a larger number and
    // fall back to its default of 4, so limiting on save keeps the value close to what was set.
    s.fast_forward_speed = 7.3;
    s.has_fast_forward_mode = s.fast_forward_toggle = true;
    s.has_fast_forward_pad = true;
    // The highest number the reader accepts for a pad hotkey; 2098152 is refused. Using the limit
    // shows that the saver does not shorten or reject it.
    s.fast_forward_pad = 2098151;
    s.has_fast_forward_toggle_pad = true;
    s.fast_forward_toggle_pad = 1;
    s.has_skip_launcher = s.skip_launcher = true;
    s.has_player_name = true;
    s.player_name = "Ann";
    s.has_lobby_url = true;  // empty: not written
    s.has_bios_path = true;
    s.bios_path = "/opt/bios/scph1001.bin";
    s.has_disc_path = true;
    // The settings file lives in game, so this disc is stored as discs/game.cue. The BIOS and card
    // paths lie outside that folder and are written whole.
    s.disc_path = tree.path("game/discs/game.cue");
    s.has_disc_selected = true;
    s.disc_selected = 2;
    s.has_memcard_dir = true;
    s.memcard_dir = "/cards";
    s.has_card1_path = true;
    s.card1_path = "/cards/one.mcd";
    s.has_card2_path = true;
    s.card2_path = "/cards/two.mcd";
    s.has_card1_enabled = true;
    s.card1_enabled = false;
    s.has_card2_enabled = s.card2_enabled = true;
    // Player 1 gets only the flag, so the line written for it shows the device a new record starts
    // with, the keyboard. Player 2 gets a device of its own.
    s.has_player_device[0] = s.has_player_device[1] = true;
    s.player_device[1] = "pad0";
    s.has_player_mode[1] = s.has_player_mode[2] = s.has_player_mode[3] = true;
    s.player_mode[1] = 3;
    s.player_mode[2] = 2;
    // Mode 0 is written as "analog", which reads back as 1. This is the one value in the record
    // that changes on its way through the file, and it gets its own check below.
    s.player_mode[3] = 0;
    s.has_player_deadzone[0] = s.has_player_deadzone[4] = true;
    s.player_deadzone[0] = 4000;
    // 0 is a real dead zone and not the mark of an absent one. Without the flag, player 5 would
    // take the shared 3000 after loading.
    s.player_deadzone[4] = 0;
    s.has_multitap = true;
    s.multitap = false;
    s.has_multitap_analog = true;
    s.multitap_analog = false;
    s.has_jogcon_force_feedback = s.jogcon_force_feedback = true;
    s.has_mouse_sensitivity = true;
    s.mouse_sensitivity = 0.05;
    s.has_mouse_capture = true;
    s.mouse_capture = false;
    s.has_global_deadzone = true;
    s.global_deadzone = 3000;
    s.has_language = true;
    s.language = "ja";
    s.has_timing_mode = true;
    s.timing_mode = "medium";
    s.has_timing_extra_early = true;
    s.timing_extra_early = 60;
    s.has_timing_extra_late = true;
    s.timing_extra_late = 0;
    ASSERT_TRUE(LumivaneV4::save_user_settings(path, s));
    // The text is spelled out instead of being built from the saver's parts, so a change in order,
    // padding or number format fails here. In [video] the extra rows follow the typed keys, while
    // in [audio] and [controller] they come first. The lobby address is absent because a flagged
    // but empty text is not written.
    const std::string expected = std::string(kHeader) +
                                 "renderer          = \"vulkan\"\n"
                                 "window_width      = 1920\n"
                                 "fov_scale         = 1.5\n"
                                 "auto_skip_fmv     = true\n"
                                 "fast_boot         = true\n"
                                 "bios_hle          = false\n"
                                 "fullscreen        = 2\n"
                                 "low_latency_input = false\n"
                                 "render_thread = true\n"
                                 "present_thread = true\n"
                                 "frame_generation = true\n"
                                 "vsync             = \"vrr\"\n"
                                 "frame_interpolation = true\n"
                                 "frame_interpolation_fps = 120\n"
                                 "aspect_ratio      = \"16:9\"\n"
                                 "adaptive_view     = true\n"
                                 "antialiasing_mode = \"fxaa\"\n"
                                 "bloom = 1.5\n"
                                 "anisotropic_filtering = 8\n"
                                 "\n[runtime]\n"
                                 "bios_hle_keep_intro = false\n"
                                 "gpu_draw_timing = true\n"
                                 "\n[audio]\n"
                                 "buffer_ms = 120\n"
                                 "volume = 35\n"
                                 "\n[textures]\n"
                                 "pack = \"packs/hd\"\n"
                                 "replace = false\n"
                                 "\n[hotkeys]\n"
                                 "rewind_pad = 1003\n"
                                 "save_state_menu_pad = 0\n"
                                 "fast_forward_speed = 5\n"
                                 "fast_forward_mode = \"toggle\"\n"
                                 "fast_forward_pad = 2098151\n"
                                 "fast_forward_toggle_pad = 1\n"
                                 "\n[launcher]\n"
                                 "skip_launcher = true\n"
                                 "\n[netplay]\n"
                                 "player_name = \"Ann\"\n"
                                 "\n[bios]\n"
                                 "path = \"/opt/bios/scph1001.bin\"\n"
                                 "\n[disc]\n"
                                 "path = \"discs/game.cue\"\n"
                                 "selected = 2\n"
                                 "\n[memcard]\n"
                                 "dir     = \"/cards\"\n"
                                 "card1   = \"/cards/one.mcd\"\n"
                                 "card2   = \"/cards/two.mcd\"\n"
                                 "enable1 = false\n"
                                 "enable2 = true\n"
                                 "\n[controller]\n"
                                 "anti_deadzone = 100\n"
                                 "select_shortcuts = true\n"
                                 "p1_device = \"keyboard\"\n"
                                 "p1_deadzone = 4000\n"
                                 "p2_device = \"pad0\"\n"
                                 "p2_mode   = \"negcon\"\n"
                                 "p3_mode   = \"digital\"\n"
                                 "p4_mode   = \"analog\"\n"
                                 "p5_deadzone = 0\n"
                                 "multitap  = false\n"
                                 "multitap_analog = false\n"
                                 "jogcon_force_feedback = true\n"
                                 "mouse_sensitivity = 0.050\n"
                                 "mouse_capture = false\n"
                                 "deadzone  = 3000\n"
                                 "\n[localization]\n"
                                 "language = \"ja\"\n"
                                 "\n[velotta_timing]\n"
                                 "mode = \"medium\"\n"
                                 "extra_early = 60\n"
                                 "extra_late = 0\n";
    EXPECT_EQ(TempTree::read(path), expected);

    const UserSettings back = LumivaneV4::load_user_settings(path);
    ASSERT_FALSE(back.parse_failed);
    // Equality of the whole map shows two things at once: no extra row was lost or respelled, and
    // no typed key slipped in among them.
    EXPECT_EQ(back.player_setting_values, s.player_setting_values);
    EXPECT_FALSE(back.has_turbo_loads);
    EXPECT_EQ(back.player_mode[3], 1);
    // Players 2 to 4 had no dead zone in the file and receive the shared one. The loop stops
    // before index 4, which has its own 0, checked below.
    for (int p = 1; p < 4; ++p) {
        EXPECT_EQ(back.player_deadzone[p], 3000) << p;
    }
    EXPECT_EQ(back.player_deadzone[0], 4000);
    EXPECT_EQ(back.player_deadzone[4], 0);
    ASSERT_TRUE(LumivaneV4::save_user_settings(path, back));
    std::string again = expected;
    // Loading gave players 2 to 4 the shared dead zone together with its flag, so saving that
    // record adds three lines. Each one goes right after the player's mode line, which is found by
    // the first two letters: p2, p3, and otherwise p4. The p4 line itself does not change, because
    // modes 0 and 1 are written alike.
    for (const char* line : {"p2_deadzone = 3000\n", "p3_deadzone = 3000\n", "p4_deadzone = 3000\n"}) {
        const std::string after = std::string(line).substr(0, 2) == "p2" ? "p2_mode   = \"negcon\"\n"
                                  : std::string(line).substr(0, 2) == "p3" ? "p3_mode   = \"digital\"\n"
                                                                           : "p4_mode   = \"analog\"\n";
        again.insert(again.find(after) + after.size(), line);
    }
    EXPECT_EQ(TempTree::read(path), again) << "a second round keeps every value";
}

// Joins flag and value into one text, so a row can state both in a few characters: a width of 640
// that was accepted is "1:640". Booleans print as 0 or 1, and doubles with the stream's default
// six significant digits.
template <class T>
std::string flag_text(bool has, const T& value)
{
    std::ostringstream o;
    // The branch that does not fit T is dropped at compile time. Both are needed: a scoped enum
    // has no stream output, and int(value) would not compile for a string.
    if constexpr (std::is_enum_v<T>) {
        o << (has ? 1 : 0) << ":" << int(value);
    } else {
        o << (has ? 1 : 0) << ":" << value;
    }
    return o.str();
}

// Each key of the reader at and around the edges of what it accepts: the
// member it fills, shown as "presence:value" (or the value alone where the
// key has no presence flag), after reading a file holding only that key.
TEST(UserSettings, EachKeyTakesOnlyWhatItAccepts)
{
    using Get = std::string (*)(const UserSettings&);
    struct Row {
        // text is the complete file for the row, so a key that depends on the format number must
        // bring its own settings_format line.
        const char* text;
        Get get;
        // When a value is refused, the part after the colon is the default of a new record.
        // "0:1280" means that the width was not taken and stayed at 1280.
        const char* want;
    };
// Builds a lambda without captures, which converts to the plain function pointer Get. The two
// names need not belong together: has_fast_boot with legacy_boot_keys_dropped shows in one text
// whether the key was taken and whether it was dropped as too old. The value may also be an
// expression on a member, such as disc_path.string().
#define FIELD(has, value) [](const UserSettings& s) { return flag_text(s.has, s.value); }
    // Most keys are refused outside their range, while a few are bent into it: fullscreen 3
    // becomes 0 and disc 0 becomes 1, both with the flag set. Fullscreen, the interpolation rate
    // and the disc number keep the low 32 bits of a larger number: 4294967298 is 2 to the power 32
    // plus 2 and reads as 2, and 4294967386 reads as 90. Types are not mixed: 1920.0 is no integer
    // and 1 is no boolean, although fov_scale accepts the integer 2.
    const Row rows[] = {
        {"settings_format = 0\n", [](const UserSettings& s) { return std::to_string(s.settings_format); }, "0"},
        {"settings_format = 1\n", [](const UserSettings& s) { return std::to_string(s.settings_format); }, "1"},
        {"settings_format = 999\n", [](const UserSettings& s) { return std::to_string(s.settings_format); }, "999"},
        {"settings_format = 1000\n", [](const UserSettings& s) { return std::to_string(s.settings_format); }, "0"},
        {"settings_format = \"2\"\n", [](const UserSettings& s) { return std::to_string(s.settings_format); }, "0"},
        {"settings_format = -1\n", [](const UserSettings& s) { return std::to_string(s.settings_format); }, "0"},
        {"[video]\nrenderer = \"software\"\n", FIELD(has_renderer, renderer), "1:0"},
        {"[video]\nrenderer = \"opengl\"\n", FIELD(has_renderer, renderer), "1:1"},
        {"[video]\nrenderer = \"vulkan\"\n", FIELD(has_renderer, renderer), "1:2"},
        {"[video]\nrenderer = \"Vulkan\"\n", FIELD(has_renderer, renderer), "0:1"},
        {"[video]\nrenderer = 2\n", FIELD(has_renderer, renderer), "0:1"},
        {"[video]\nwindow_width = 639\n", FIELD(has_window_width, window_width), "0:1280"},
        {"[video]\nwindow_width = 640\n", FIELD(has_window_width, window_width), "1:640"},
        {"[video]\nwindow_width = 7680\n", FIELD(has_window_width, window_width), "1:7680"},
        {"[video]\nwindow_width = 7681\n", FIELD(has_window_width, window_width), "0:1280"},
        {"[video]\nwindow_width = 1920.0\n", FIELD(has_window_width, window_width), "0:1280"},
        {"[video]\nfov_scale = 2\n", FIELD(has_fov_scale, fov_scale), "1:2"},
        {"[video]\nfov_scale = 0.5\n", FIELD(has_fov_scale, fov_scale), "1:0.5"},
        {"[video]\nfov_scale = \"2\"\n", FIELD(has_fov_scale, fov_scale), "0:1"},
        {"[video]\nauto_skip_fmv = true\n", FIELD(has_auto_skip_fmv, auto_skip_fmv), "1:1"},
        {"[video]\nauto_skip_fmv = 1\n", FIELD(has_auto_skip_fmv, auto_skip_fmv), "0:0"},
        {"[video]\nturbo_loads = true\n", FIELD(has_turbo_loads, turbo_loads), "1:1"},
        {"settings_format = 2\n[video]\nbios_hle = true\n", FIELD(has_bios_hle, bios_hle), "1:1"},
        {"[video]\nbios_hle = true\n", FIELD(has_bios_hle, legacy_boot_keys_dropped), "0:1"},
        {"settings_format = 2\n[video]\nfast_boot = false\n", FIELD(has_fast_boot, legacy_boot_keys_dropped), "1:0"},
        {"settings_format = 2\n", FIELD(has_fast_boot, legacy_boot_keys_dropped), "0:0"},
        {"[launcher]\nskip_launcher = true\n", FIELD(has_fast_boot, legacy_boot_keys_dropped), "0:0"},
        {"[video]\nfullscreen = 0\n", FIELD(has_fullscreen, fullscreen), "1:0"},
        {"[video]\nfullscreen = 1\n", FIELD(has_fullscreen, fullscreen), "1:1"},
        {"[video]\nfullscreen = 2\n", FIELD(has_fullscreen, fullscreen), "1:2"},
        {"[video]\nfullscreen = 3\n", FIELD(has_fullscreen, fullscreen), "1:0"},
        {"[video]\nfullscreen = -1\n", FIELD(has_fullscreen, fullscreen), "1:0"},
        {"[video]\nfullscreen = 4294967298\n", FIELD(has_fullscreen, fullscreen), "1:2"},
        {"[video]\nfullscreen = true\n", FIELD(has_fullscreen, fullscreen), "1:1"},
        {"[video]\nfullscreen = 1.0\n", FIELD(has_fullscreen, fullscreen), "0:0"},
        {"[video]\nlow_latency_input = false\n", FIELD(has_low_latency_input, low_latency_input), "1:0"},
        {"[video]\nrender_thread = true\n", FIELD(has_render_thread, render_thread), "1:1"},
        {"[video]\npresent_thread = true\n", FIELD(has_present_thread, present_thread), "1:1"},
        {"[video]\nframe_generation = true\n", FIELD(has_frame_generation, frame_generation), "1:1"},
        {"[video]\nvsync = \"on\"\n", FIELD(has_vsync, vsync), "1:1"},
        {"[video]\nvsync = \"vsync\"\n", FIELD(has_vsync, vsync), "1:1"},
        {"[video]\nvsync = \"off\"\n", FIELD(has_vsync, vsync), "1:0"},
        {"[video]\nvsync = \"immediate\"\n", FIELD(has_vsync, vsync), "1:0"},
        {"[video]\nvsync = \"adaptive\"\n", FIELD(has_vsync, vsync), "1:-1"},
        {"[video]\nvsync = \"vrr\"\n", FIELD(has_vsync, vsync), "1:2"},
        {"[video]\nvsync = \"Off\"\n", FIELD(has_vsync, vsync), "0:1"},
        {"[video]\nvsync = false\n", FIELD(has_vsync, vsync), "0:1"},
        {"[video]\nframe_interpolation = true\n", FIELD(has_frame_interpolation, frame_interpolation), "1:1"},
        {"[video]\nframe_interpolation_fps = 0\n", FIELD(has_frame_interpolation_fps, frame_interpolation_fps), "1:0"},
        {"[video]\nframe_interpolation_fps = 89\n", FIELD(has_frame_interpolation_fps, frame_interpolation_fps),
         "0:0"},
        {"[video]\nframe_interpolation_fps = 90\n", FIELD(has_frame_interpolation_fps, frame_interpolation_fps),
         "1:90"},
        {"[video]\nframe_interpolation_fps = -1\n", FIELD(has_frame_interpolation_fps, frame_interpolation_fps),
         "0:0"},
        {"[video]\nframe_interpolation_fps = 4294967386\n",
         FIELD(has_frame_interpolation_fps, frame_interpolation_fps), "1:90"},
        {"[video]\nframe_interpolation_fps = 120.0\n", FIELD(has_frame_interpolation_fps, frame_interpolation_fps),
         "0:0"},
        {"[video]\naspect_ratio = \"16:9\"\n", FIELD(has_aspect_ratio, aspect_num), "1:16"},
        {"[video]\naspect_ratio = \"16:9\"\n", FIELD(has_aspect_ratio, aspect_den), "1:9"},
        {"[video]\naspect_ratio = \"1:9\"\n", FIELD(has_aspect_ratio, aspect_num), "0:4"},
        {"[video]\nadaptive_view = true\n", FIELD(has_adaptive_view, adaptive_view), "1:1"},
        {"[hotkeys]\nrewind_pad = -1\n", FIELD(has_rewind_pad, rewind_pad), "0:1272"},
        {"[hotkeys]\nrewind_pad = 0\n", FIELD(has_rewind_pad, rewind_pad), "1:0"},
        {"[hotkeys]\nrewind_pad = 2098151\n", FIELD(has_rewind_pad, rewind_pad), "1:2098151"},
        {"[hotkeys]\nrewind_pad = 2098152\n", FIELD(has_rewind_pad, rewind_pad), "0:1272"},
        {"[hotkeys]\nsave_state_menu_pad = 2098151\n", FIELD(has_save_state_menu_pad, save_state_menu_pad),
         "1:2098151"},
        {"[hotkeys]\nsave_state_menu_pad = 2098152\n", FIELD(has_save_state_menu_pad, save_state_menu_pad),
         "0:2040"},
        {"[hotkeys]\nfast_forward_pad = 2098151\n", FIELD(has_fast_forward_pad, fast_forward_pad), "1:2098151"},
        {"[hotkeys]\nfast_forward_pad = 2098152\n", FIELD(has_fast_forward_pad, fast_forward_pad), "0:1528"},
        {"[hotkeys]\nfast_forward_pad = 0\n", FIELD(has_fast_forward_pad, fast_forward_pad), "1:0"},
        {"[hotkeys]\nfast_forward_toggle_pad = 0\n", FIELD(has_fast_forward_toggle_pad, fast_forward_toggle_pad),
         "1:0"},
        {"[hotkeys]\nsave_state_menu_pad = 0\n", FIELD(has_save_state_menu_pad, save_state_menu_pad), "1:0"},
        {"[hotkeys]\nfast_forward_toggle_pad = 2098151\n", FIELD(has_fast_forward_toggle_pad, fast_forward_toggle_pad),
         "1:2098151"},
        {"[hotkeys]\nfast_forward_toggle_pad = -1\n", FIELD(has_fast_forward_toggle_pad, fast_forward_toggle_pad),
         "0:0"},
        {"[hotkeys]\nfast_forward_speed = 1.0\n", FIELD(has_fast_forward_speed, fast_forward_speed), "1:1"},
        {"[hotkeys]\nfast_forward_speed = 0.99\n", FIELD(has_fast_forward_speed, fast_forward_speed), "0:4"},
        {"[hotkeys]\nfast_forward_speed = 5.0\n", FIELD(has_fast_forward_speed, fast_forward_speed), "1:5"},
        {"[hotkeys]\nfast_forward_speed = 5.01\n", FIELD(has_fast_forward_speed, fast_forward_speed), "0:4"},
        {"[hotkeys]\nfast_forward_speed = 2.26\n", FIELD(has_fast_forward_speed, fast_forward_speed), "1:2.3"},
        {"[hotkeys]\nfast_forward_speed = 2.24\n", FIELD(has_fast_forward_speed, fast_forward_speed), "1:2.2"},
        {"[hotkeys]\nfast_forward_speed = 3\n", FIELD(has_fast_forward_speed, fast_forward_speed), "1:3"},
        {"[hotkeys]\nfast_forward_speed = nan\n", FIELD(has_fast_forward_speed, fast_forward_speed), "0:4"},
        {"[hotkeys]\nfast_forward_speed = \"3\"\n", FIELD(has_fast_forward_speed, fast_forward_speed), "0:4"},
        {"[hotkeys]\nfast_forward_mode = \"toggle\"\n", FIELD(has_fast_forward_mode, fast_forward_toggle), "1:1"},
        {"[hotkeys]\nfast_forward_mode = \"hold\"\n", FIELD(has_fast_forward_mode, fast_forward_toggle), "1:0"},
        {"[hotkeys]\nfast_forward_mode = \"Toggle\"\n", FIELD(has_fast_forward_mode, fast_forward_toggle), "0:0"},
        {"[launcher]\nskip_launcher = true\n", FIELD(has_skip_launcher, skip_launcher), "1:1"},
        {"[audio]\nvolume = -1\n", FIELD(has_volume, volume), "0:100"},
        {"[audio]\nvolume = 0\n", FIELD(has_volume, volume), "1:0"},
        {"[audio]\nvolume = 100\n", FIELD(has_volume, volume), "1:100"},
        {"[audio]\nvolume = 101\n", FIELD(has_volume, volume), "0:100"},
        {"[netplay]\nplayer_name = \"\"\n", FIELD(has_player_name, player_name), "0:"},
        {"[netplay]\nplayer_name = \"Ann\"\n", FIELD(has_player_name, player_name), "1:Ann"},
        {"[netplay]\nlobby_url = \"\"\n", FIELD(has_lobby_url, lobby_url), "0:"},
        {"[netplay]\nlobby_url = \"l:1\"\n", FIELD(has_lobby_url, lobby_url), "1:l:1"},
        {"[bios]\npath = \"\"\n", FIELD(has_bios_path, bios_path.string()), "0:"},
        {"[bios]\npath = \"b.bin\"\n", FIELD(has_bios_path, bios_path.string()), "1:b.bin"},
        {"[disc]\npath = \"\"\n", FIELD(has_disc_path, disc_path.string()), "0:"},
        {"[disc]\npath = \"d.cue\"\n", FIELD(has_disc_path, disc_path.string()), "1:d.cue"},
        {"[disc]\nselected = 0\n", FIELD(has_disc_selected, disc_selected), "1:1"},
        {"[disc]\nselected = 3\n", FIELD(has_disc_selected, disc_selected), "1:3"},
        {"[disc]\nselected = 4294967298\n", FIELD(has_disc_selected, disc_selected), "1:2"},
        {"[disc]\nselected = \"2\"\n", FIELD(has_disc_selected, disc_selected), "0:1"},
        {"[memcard]\ndir = \"\"\n", FIELD(has_memcard_dir, memcard_dir.string()), "0:"},
        {"[memcard]\ndir = \"c\"\n", FIELD(has_memcard_dir, memcard_dir.string()), "1:c"},
        {"[memcard]\ncard1 = \"1.mcd\"\n", FIELD(has_card1_path, card1_path.string()), "1:1.mcd"},
        {"[memcard]\ncard2 = \"2.mcd\"\n", FIELD(has_card2_path, card2_path.string()), "1:2.mcd"},
        {"[memcard]\nenable1 = false\n", FIELD(has_card1_enabled, card1_enabled), "1:0"},
        {"[memcard]\nenable2 = false\n", FIELD(has_card2_enabled, card2_enabled), "1:0"},
        {"[localization]\nlanguage = \"\"\n", FIELD(has_language, language), "0:en"},
        {"[localization]\nlanguage = \"fr\"\n", FIELD(has_language, language), "1:fr"},
        {"[velotta_timing]\nmode = \"OFF\"\n", FIELD(has_timing_mode, timing_mode), "1:off"},
        {"[velotta_timing]\nmode = \"easy\"\n", FIELD(has_timing_mode, timing_mode), "1:easy"},
        {"[velotta_timing]\nmode = \"Medium\"\n", FIELD(has_timing_mode, timing_mode), "1:medium"},
        {"[velotta_timing]\nmode = \"custom\"\n", FIELD(has_timing_mode, timing_mode), "1:custom"},
        {"[velotta_timing]\nmode = \"permissive\"\n", FIELD(has_timing_mode, timing_mode), "1:permissive"},
        {"[velotta_timing]\nmode = \"fast\"\n", FIELD(has_timing_mode, timing_mode), "0:stock"},
        {"[velotta_timing]\nextra_early = 61\n", FIELD(has_timing_extra_early, timing_extra_early), "0:0"},
        {"[velotta_timing]\nextra_early = 60\n", FIELD(has_timing_extra_early, timing_extra_early), "1:60"},
        {"[velotta_timing]\nextra_late = 60\n", FIELD(has_timing_extra_late, timing_extra_late), "1:60"},
        {"[velotta_timing]\nextra_late = -1\n", FIELD(has_timing_extra_late, timing_extra_late), "0:0"},
        {"[velotta_timing]\nextra_late = 61\n", FIELD(has_timing_extra_late, timing_extra_late), "0:0"},
        {"[velotta_timing]\nextra_early = 0\n", FIELD(has_timing_extra_early, timing_extra_early), "1:0"},
        {"[controller]\np5_device = \"pad1\"\n", FIELD(has_player_device[4], player_device[4]), "1:pad1"},
        {"[controller]\np5_device = \"\"\n", FIELD(has_player_device[4], player_device[4]), "0:none"},
        {"[controller]\np5_analog = false\n", FIELD(has_player_mode[4], player_mode[4]), "1:2"},
        {"[controller]\np5_analog = \"no\"\n", FIELD(has_player_mode[4], player_mode[4]), "0:1"},
        {"[controller]\np5_analog = false\np5_mode = \"hybrid\"\n", FIELD(has_player_mode[4], player_mode[4]), "1:1"},
        {"[controller]\np5_mode = \"digital\"\n", FIELD(has_player_mode[4], player_mode[4]), "1:2"},
        {"[controller]\np5_mode = 2\n", FIELD(has_player_mode[4], player_mode[4]), "0:1"},
        {"[controller]\np5_deadzone = 0\n", FIELD(has_player_deadzone[4], player_deadzone[4]), "1:0"},
        {"[controller]\np5_deadzone = 32768\n", FIELD(has_player_deadzone[4], player_deadzone[4]), "0:3277"},
        {"[controller]\nmultitap = false\n", FIELD(has_multitap, multitap), "1:0"},
        {"[controller]\nmultitap_analog = false\n", FIELD(has_multitap_analog, multitap_analog), "1:0"},
        {"[controller]\njogcon_force_feedback = true\n", FIELD(has_jogcon_force_feedback, jogcon_force_feedback),
         "1:1"},
        {"[controller]\nmouse_sensitivity = 0.049\n", FIELD(has_mouse_sensitivity, mouse_sensitivity), "0:1"},
        {"[controller]\nmouse_sensitivity = 0.05\n", FIELD(has_mouse_sensitivity, mouse_sensitivity), "1:0.05"},
        {"[controller]\nmouse_sensitivity = 10\n", FIELD(has_mouse_sensitivity, mouse_sensitivity), "1:10"},
        {"[controller]\nmouse_sensitivity = 10.01\n", FIELD(has_mouse_sensitivity, mouse_sensitivity), "0:1"},
        {"[controller]\nmouse_capture = false\n", FIELD(has_mouse_capture, mouse_capture), "1:0"},
        {"[controller]\ndeadzone = 32767\n", FIELD(has_global_deadzone, global_deadzone), "1:32767"},
        {"[controller]\ndeadzone = 32768\n", FIELD(has_global_deadzone, global_deadzone), "0:3277"},
        {"[controller]\ndeadzone = -1\n", FIELD(has_player_deadzone[2], player_deadzone[2]), "0:3277"},
        {"[controller]\ndeadzone = 0\n", FIELD(has_player_deadzone[2], player_deadzone[2]), "1:0"},
        {"[controller]\ndeadzone = 256\n", FIELD(has_global_deadzone, global_deadzone), "1:256"},
        {"[controller]\ndeadzone = 256\n", FIELD(has_player_deadzone[4], player_deadzone[4]), "1:256"},
        {"controller = 1\n[memcard]\nenable1 = false\n", FIELD(has_card1_enabled, card1_enabled), "1:0"},
        {"controller = [1]\n", FIELD(has_multitap, multitap), "0:1"},
    };
#undef FIELD
    TempTree tree;
    // The file is replaced for each row, so no row depends on the one before. Every text is valid
    // TOML, which is why parse_failed must stay clear even where the value is refused: a bad value
    // costs that value and not the file.
    for (const Row& row : rows) {
        const UserSettings s = LumivaneV4::load_user_settings(tree.write("s.toml", row.text));
        EXPECT_FALSE(s.parse_failed) << row.text;
        EXPECT_EQ(row.get(s), row.want) << row.text;
    }

    // The extra player settings: the value's text by the row's type, stored only when the row accepts it.
    const struct {
        // The text holds one extra row at most; id is the map key under which it would be stored.
        const char* text;
        const char* id;
        const char* want;  // "-": not stored
    } extras[] = {
        {"[video]\npgxp_depth_buffer = true\n", "video.pgxp_depth_buffer", "true"},
        {"[video]\npgxp_depth_buffer = 1\n", "video.pgxp_depth_buffer", "-"},
        {"[video]\nbloom = 1\n", "video.bloom", "1"},
        {"[video]\nbloom = 0.1\n", "video.bloom", "0.10000000000000001"},
        {"[video]\nbloom = 2.5\n", "video.bloom", "-"},
        {"[video]\nbloom = \"1\"\n", "video.bloom", "-"},
        {"[video]\nanisotropic_filtering = 8.0\n", "video.anisotropic_filtering", "8"},
        {"[video]\nanisotropic_filtering = 8.5\n", "video.anisotropic_filtering", "-"},
        {"[video]\npost_shader = \"fx/a.pfx\"\n", "video.post_shader", "fx/a.pfx"},
        {"[video]\npost_shader = 1\n", "video.post_shader", "-"},
        {"[video]\ndithering = \"fine\"\n", "video.dithering", "fine"},
        {"[video]\ndithering = \"coarse\"\n", "video.dithering", "-"},
        {"[video]\ndithering = 1\n", "video.dithering", "-"},
        {"[video]\ndynamic_resolution_min = \"720\"\n", "video.dynamic_resolution_min", "720"},
        {"[video]\ndynamic_resolution_min = 480\n", "video.dynamic_resolution_min", "480"},
        {"[video]\ndynamic_resolution_min = \"x\"\n", "video.dynamic_resolution_min", "-"},
        {"[video]\ndynamic_resolution_min = true\n", "video.dynamic_resolution_min", "-"},
        {"video = 1\n[audio]\nbuffer_ms = 30\n", "audio.buffer_ms", "30"},
    };
    // The file's number is turned into the same text the launcher uses, so 0.1 is stored with 17
    // digits and 8.0 becomes "8". dynamic_resolution_min is text but also takes the number 480 as
    // "480". Dithering does not accept a number, and the quoted "1" is no number for bloom.
    for (const auto& e : extras) {
        const UserSettings s = LumivaneV4::load_user_settings(tree.write("s.toml", e.text));
        const auto it = s.player_setting_values.find(e.id);
        EXPECT_EQ(it == s.player_setting_values.end() ? std::string("-") : it->second, e.want) << e.text;
        // The size is checked as well, so that a refused value cannot hide in the map under some
        // other id.
        EXPECT_EQ(s.player_setting_values.size(), std::string(e.want) == "-" ? 0u : 1u) << e.text;
    }
}

// A key of another type is passed over and reading goes on with the next key:
// a file where every key has the wrong type leaves every flag clear (the
// record writes back as the header alone) and the last key of all still counts.
TEST(UserSettings, WrongTypesArePassedOverAndReadingGoesOn)
{
    TempTree tree;
    // [controller] is opened last because the loop below appends the keys of the five players to
    // it. Each value has a type its key does not take, for example a number for a switch or a
    // quoted number for a width.
    std::string text =
        "settings_format = \"2\"\n[video]\nrenderer = 1\nwindow_width = \"640\"\nfov_scale = \"1\"\n"
        "auto_skip_fmv = 1\nturbo_loads = 1\nfast_boot = 1\nbios_hle = 1\nfullscreen = \"1\"\nlow_latency_input = 1\n"
        "render_thread = 1\npresent_thread = 1\nframe_generation = 1\nvsync = 1\nframe_interpolation = 1\n"
        "frame_interpolation_fps = \"90\"\naspect_ratio = 16\nadaptive_view = 1\nbloom = \"1\"\ndithering = 1\n"
        "pgxp_position_fallback = 1\ndynamic_resolution_min = true\n"
        "[hotkeys]\nrewind_pad = \"1\"\nsave_state_menu_pad = \"1\"\nfast_forward_speed = \"2\"\n"
        "fast_forward_mode = 1\nfast_forward_pad = \"1\"\nfast_forward_toggle_pad = \"1\"\n"
        "[launcher]\nskip_launcher = 1\n[audio]\nvolume = \"5\"\n[netplay]\nplayer_name = 1\nlobby_url = 1\n"
        "[bios]\npath = 1\n[disc]\npath = 1\nselected = \"2\"\n"
        "[memcard]\ndir = 1\ncard1 = 1\ncard2 = 1\nenable1 = 1\nenable2 = 1\n[localization]\nlanguage = 1\n"
        "[velotta_timing]\nmode = 1\nextra_early = \"1\"\nextra_late = \"1\"\n[controller]\n";
    // Four keys for each player, p1 to p5: device and mode get a number instead of text, analog a
    // number instead of a switch, and deadzone a text instead of a number.
    for (int p = 1; p <= 5; ++p) {
        text += "p" + std::to_string(p) + "_device = 1\np" + std::to_string(p) + "_analog = 1\np" +
                std::to_string(p) + "_mode = 1\np" + std::to_string(p) + "_deadzone = \"1\"\n";
    }
    // [textures] closes the text with the one value of the right type. It can only be found if the
    // reader has passed over everything before it.
    text += "multitap = 1\nmultitap_analog = 1\njogcon_force_feedback = 1\nmouse_sensitivity = \"1\"\n"
            "mouse_capture = 1\ndeadzone = \"1\"\nanti_deadzone = \"5\"\n[textures]\ndump = true\n";
    const UserSettings s = LumivaneV4::load_user_settings(tree.write("s.toml", text));
    EXPECT_FALSE(s.parse_failed);
    EXPECT_EQ(s.settings_format, 0);
    // Checked on its own, because turbo_loads is never written and a flag set by mistake would not
    // show in the saved text below.
    EXPECT_FALSE(s.has_turbo_loads);
    // The format is below 2, but fast_boot = 1 is no boolean. A key of the wrong type does not
    // count as an old boot key that was dropped.
    EXPECT_FALSE(s.legacy_boot_keys_dropped);
    EXPECT_EQ(s.player_setting_values, (std::map<std::string, std::string>{{"textures.dump", "true"}}));
    const fs::path back = tree.path("back.toml");
    ASSERT_TRUE(LumivaneV4::save_user_settings(back, s));
    // Saving the record checks the other flags together: a flag set by mistake would add a line to
    // the text. This is shorter than testing each one, and it covers the five players too.
    EXPECT_EQ(TempTree::read(back), std::string(kHeader) + "\n[textures]\ndump = true\n");

    // A file with no key at all sets no flag either.
    ASSERT_TRUE(LumivaneV4::save_user_settings(back, LumivaneV4::load_user_settings(tree.write("e.toml", "# x\n"))));
    EXPECT_EQ(TempTree::read(back), kHeader);

    // A settings file is read up to 1 MiB; a larger one is refused as a whole.
    const std::string line = "[launcher]\nskip_launcher = true\n#";
    const size_t limit = size_t(1) << 20;
    // The two sizes lie one byte apart, 1048576 and 1048577, so a limit that is off by one in
    // either direction fails.
    for (const size_t size : {limit, limit + 1}) {
        const UserSettings big =
            LumivaneV4::load_user_settings(tree.write("big.toml", line + std::string(size - line.size(), 'x')));
        EXPECT_EQ(big.parse_failed, size > limit) << size;
        // The key stands at the very start of the file. A clear flag for the larger size shows
        // that an oversized file is not read up to the limit and used in part.
        EXPECT_EQ(big.has_skip_launcher, size <= limit) << size;
    }
}

// Each section is written when one of its own values is there, and only then:
// a record with one value set is written as the header and that section alone.
TEST(UserSettings, EachSectionStandsForItsOwnValues)
{
    TempTree tree;
    const fs::path path = tree.path("settings.toml");
    using Edit = void (*)(UserSettings&);
    // Both the flag and a non-empty text are needed for the [netplay] keys. A name without its
    // flag writes nothing, and neither does a flag without a name. The BIOS path differs: its flag
    // alone gives path = "". An extra row opens its section before the value is judged, so the
    // refused buffer_ms of 5 leaves an [audio] header with no key under it.
    const struct {
        Edit edit;
        // Holds everything expected after the header. Video keys therefore stand without a section
        // line, since the header has already opened [video].
        const char* after_header;
    } rows[] = {
        {[](UserSettings& s) { s.has_volume = true; }, "\n[audio]\nvolume = 100\n"},
        {[](UserSettings& s) { s.player_setting_values["audio.buffer_ms"] = "60"; }, "\n[audio]\nbuffer_ms = 60\n"},
        {[](UserSettings& s) { s.player_setting_values["audio.buffer_ms"] = "5"; }, "\n[audio]\n"},  // not valid
        {[](UserSettings& s) { s.player_setting_values["video.dynamic_resolution_min"] = "2x"; },
         "dynamic_resolution_min = \"2x\"\n"},
        {[](UserSettings& s) { s.has_player_name = true; }, ""},
        {[](UserSettings& s) { s.player_name = "Ann"; }, ""},
        {[](UserSettings& s) {
             // With the flag and the text both set, the line finally appears; the two rows before
             // this one each lack one half.
             s.has_player_name = true;
             s.player_name = "Ann Lee";
         },
         "\n[netplay]\nplayer_name = \"Ann Lee\"\n"},
        {[](UserSettings& s) { s.lobby_url = "l"; }, ""},
        {[](UserSettings& s) {
             // Both values belong to [netplay], but the name has text without a flag. Its presence
             // in the record must not carry it into the section that the lobby address opens.
             s.has_lobby_url = true;
             s.lobby_url = "l";
             s.player_name = "not chosen";
         },
         "\n[netplay]\nlobby_url = \"l\"\n"},
        {[](UserSettings& s) { s.has_disc_selected = true; }, "\n[disc]\nselected = 1\n"},
        {[](UserSettings& s) { s.has_bios_path = true; }, "\n[bios]\npath = \"\"\n"},
        {[](UserSettings& s) { s.has_timing_mode = true; }, "\n[velotta_timing]\nmode = \"stock\"\n"},
        {[](UserSettings& s) { s.has_timing_extra_early = true; }, "\n[velotta_timing]\nextra_early = 0\n"},
        {[](UserSettings& s) { s.has_timing_extra_late = true; }, "\n[velotta_timing]\nextra_late = 0\n"},
        {[](UserSettings& s) { s.has_card2_enabled = true; }, "\n[memcard]\nenable2 = true\n"},
        {[](UserSettings& s) { s.has_fast_forward_toggle_pad = true; }, "\n[hotkeys]\nfast_forward_toggle_pad = 0\n"},
        {[](UserSettings& s) { s.has_player_mode[4] = true; }, "\n[controller]\np5_mode   = \"analog\"\n"},
        {[](UserSettings& s) { s.player_setting_values["controller.select_shortcuts"] = "false"; },
         "\n[controller]\nselect_shortcuts = false\n"},
        {[](UserSettings& s) {
             // 1.04 rounds to 1.0 and is printed without decimals.
             s.has_fast_forward_speed = true;
             s.fast_forward_speed = 1.04;
         },
         "\n[hotkeys]\nfast_forward_speed = 1\n"},
        {[](UserSettings& s) {
             // A NaN compares false with every limit, so clamping alone would not catch it. The
             // saver writes the default speed 4 instead of a value the loader would refuse.
             s.has_fast_forward_speed = true;
             s.fast_forward_speed = std::nan("");
         },
         "\n[hotkeys]\nfast_forward_speed = 4\n"},
        {[](UserSettings& s) {
             // vsync 3 has no word of its own and is written as "on". The renderer line comes
             // first because the order is fixed by the saver and not by the order in which the
             // flags were set.
             s.has_vsync = true;
             s.vsync = 3;
             s.has_renderer = true;
             s.renderer = RendererKind::OpenGL;
         },
         "renderer          = \"opengl\"\nvsync             = \"on\"\n"},
        {[](UserSettings& s) {
             s.has_language = true;
             s.language = std::string("a\b\f\x1f\x20~", 6);
         },
         "\n[localization]\nlanguage = \"a\\b\\f\\u001F ~\"\n"},
    };
    for (const auto& row : rows) {
        UserSettings s;
        row.edit(s);
        ASSERT_TRUE(LumivaneV4::save_user_settings(path, s));
        EXPECT_EQ(TempTree::read(path), std::string(kHeader) + row.after_header);
    }
    // With "vrr" for 2, these are the words the saver uses. 0 is written as "immediate", although
    // the loader also accepts "off" for it.
    for (const auto& [vsync, text] : {std::pair<int, const char*>{0, "immediate"}, {-1, "adaptive"}, {1, "on"}}) {
        UserSettings s;
        s.has_vsync = true;
        s.vsync = vsync;
        ASSERT_TRUE(LumivaneV4::save_user_settings(path, s));
        EXPECT_EQ(TempTree::read(path), std::string(kHeader) + "vsync             = \"" + text + "\"\n") << vsync;
    }

    // Any one value alone, its default included, is written under its header and read back.
    std::vector<bool UserSettings::*> flags = {
        &UserSettings::has_renderer, &UserSettings::has_window_width, &UserSettings::has_fov_scale,
        &UserSettings::has_auto_skip_fmv, &UserSettings::has_fast_boot, &UserSettings::has_bios_hle,
        &UserSettings::has_fullscreen, &UserSettings::has_low_latency_input, &UserSettings::has_render_thread,
        &UserSettings::has_present_thread, &UserSettings::has_frame_generation, &UserSettings::has_vsync,
        &UserSettings::has_frame_interpolation, &UserSettings::has_frame_interpolation_fps,
        &UserSettings::has_aspect_ratio, &UserSettings::has_adaptive_view, &UserSettings::has_rewind_pad,
        &UserSettings::has_save_state_menu_pad, &UserSettings::has_fast_forward_pad,
        &UserSettings::has_fast_forward_toggle_pad, &UserSettings::has_fast_forward_speed,
        &UserSettings::has_fast_forward_mode, &UserSettings::has_skip_launcher, &UserSettings::has_volume,
        &UserSettings::has_disc_selected, &UserSettings::has_card1_enabled, &UserSettings::has_card2_enabled,
        &UserSettings::has_global_deadzone, &UserSettings::has_multitap, &UserSettings::has_multitap_analog,
        &UserSettings::has_jogcon_force_feedback, &UserSettings::has_mouse_sensitivity,
        &UserSettings::has_mouse_capture, &UserSettings::has_language, &UserSettings::has_timing_mode,
        &UserSettings::has_timing_extra_early, &UserSettings::has_timing_extra_late};
    // Setting just the flag writes the default, so every default must itself pass the loader's
    // checks or its flag would be lost on the next start. turbo_loads is not in the list because
    // it is never written. Names and paths are left out too, since their empty defaults are not
    // flagged when they are read. The index in the message stands in for the member's name, which
    // a pointer to member cannot give.
    for (size_t i = 0; i < flags.size(); ++i) {
        UserSettings one;
        one.*flags[i] = true;
        ASSERT_TRUE(LumivaneV4::save_user_settings(path, one));
        EXPECT_TRUE(LumivaneV4::load_user_settings(path).*flags[i]) << i << "\n" << TempTree::read(path);
    }
    using Paths = fs::path UserSettings::*;
    // Paths need a real value, since an empty path is not taken on load. The pairs tie each flag
    // to its own member, so a key written from, or read into, the wrong member shows up as a
    // different path.
    for (const auto& [has, value] : {std::pair<bool UserSettings::*, Paths>{&UserSettings::has_bios_path,
                                                                              &UserSettings::bios_path},
                                     {&UserSettings::has_disc_path, &UserSettings::disc_path},
                                     {&UserSettings::has_memcard_dir, &UserSettings::memcard_dir},
                                     {&UserSettings::has_card1_path, &UserSettings::card1_path},
                                     {&UserSettings::has_card2_path, &UserSettings::card2_path}}) {
        UserSettings one;
        one.*has = true;
        // Outside the settings folder, so it is stored whole and can be compared without thinking
        // about the shortening rules.
        one.*value = "/p";
        ASSERT_TRUE(LumivaneV4::save_user_settings(path, one));
        EXPECT_EQ((LumivaneV4::load_user_settings(path).*value), fs::path("/p")) << TempTree::read(path);
    }
    for (int p = 0; p < UserSettings::kPlayers; ++p) {
        // which selects one of the three flag arrays: 0 for the device, 1 for the mode, 2 for the
        // dead zone. Setting a single slot per round shows that index p is written as player p + 1
        // and is read back into the same slot.
        for (int which = 0; which < 3; ++which) {
            UserSettings one;
            (which == 0 ? one.has_player_device : which == 1 ? one.has_player_mode : one.has_player_deadzone)[p] = true;
            ASSERT_TRUE(LumivaneV4::save_user_settings(path, one));
            const UserSettings back = LumivaneV4::load_user_settings(path);
            EXPECT_TRUE((which == 0 ? back.has_player_device : which == 1 ? back.has_player_mode
                                                                           : back.has_player_deadzone)[p])
                << p << " " << which << "\n" << TempTree::read(path);
        }
    }

    // Every value left out is named with its section, in the order written.
    UserSettings s;
    // The bytes 0xFF here and 0xFE below can never occur in UTF-8. One value lives in the extra
    // map and the other in a typed member, so both ways of writing text are shown to refuse it.
    s.player_setting_values["video.post_shader"] = "fx/\xff.pfx";
    s.has_card1_path = true;
    s.card1_path = "/cards/\xfe.mcd";
    std::string error;
    EXPECT_FALSE(LumivaneV4::save_user_settings(path, s, &error));
    // The list follows the order of the file, so [video] comes before [memcard]. The full text is
    // compared because it is what the player gets to see.
    EXPECT_EQ(error, path.string() + ": [video] post_shader, [memcard] card1 not saved: the text is not UTF-8, which "
                                     "settings files must be. Every other setting was saved.");
    // The card's flag opened the [memcard] section before its path was refused, so the header
    // stays with no key. The [video] header belongs to the fixed start of the file.
    EXPECT_EQ(TempTree::read(path), std::string(kHeader) + "\n[memcard]\n");
}

// The launcher's three pages list every row of their panel once, built-in rows
// first, in table order, each with the kind and bounds its type gives.
TEST(PlayerSettings, EachPageListsItsPanelsRowsInOrder)
{
    struct Row {
        // The order of the rows in these vectors is the order in which the launcher lists them, so
        // an index here is also the option index to ask for.
        const char* id;
        int kind;  // 0 boolean, 1 choice, 2 integer, 3 text
        // Set for integer rows only. The other kinds report 0 for both, and the loop below
        // compares them without exception.
        int64_t min = 0, max = 0;
        const char* choices = nullptr;  // a choice row's items, comma-separated
    };
    // Settings with fractions, such as mouse_sensitivity, are listed as text, kind 3, although
    // they are checked as numbers when set. Kind 2 is used for whole numbers and brings bounds
    // with it.
    const std::vector<Row> general = {
        {"video.fast_boot", 0},
        {"video.bios_hle", 0},
        {"video.low_latency_input", 0},
        {"memcard.dir", 3},
        {"controller.mouse_sensitivity", 3},
        {"controller.mouse_capture", 0},
        {"runtime.bios_hle_keep_intro", 0},
        {"audio.buffer_ms", 2, 30, 500},
        {"controller.anti_deadzone", 2, 0, 32767},
        {"controller.experimental_jogcon_force_feedback_invert", 0},
        {"controller.select_shortcuts", 0},
    };
    // The position matters beyond this table: video.dithering is option 14 of this page, and that
    // index is used directly below and again in the provider test. A row inserted before it moves
    // it.
    const std::vector<Row> display = {
        {"video.fov_scale", 3},
        {"video.antialiasing_mode", 1, 0, 0, "off,fxaa,fxaa_hq"},
        {"video.bloom", 3},
        {"video.post_shader", 3},
        {"video.supersample", 3},
        {"video.pgxp_tolerance", 3},
        {"video.pgxp_position_fallback", 0},
        {"video.pgxp_preserve_projection", 0},
        {"video.pgxp_depth_buffer", 0},
        {"video.fmv_chroma_smoothing", 0},
        {"video.fmv_crop_to_picture", 0},
        {"video.texture_lod", 1, 0, 0, "off,mipmap"},
        {"video.anisotropic_filtering", 2, 1, 16},
        {"video.accurate_blending", 0},
        {"video.dithering", 1, 0, 0, "off,on,fine"},
        {"video.pgxp_color_correction", 0},
        {"video.pgxp_seam", 1, 0, 0, "off,fine,wide"},
        {"video.pgxp_depth_threshold", 3},
        {"video.texture_window_batching", 0},
        {"video.frame_generation_method", 1, 0, 0, "redraw,reprojection"},
        {"video.dynamic_resolution_min", 3},
        {"video.match_display_max_lines", 2, 0, 8640},
        {"video.supersample_disable_at_lines", 2, 0, 8640},
        {"video.geometry_correction", 0},
        {"video.perspective_texturing", 0},
        {"textures.pack", 3},
        {"textures.replace", 0},
        {"textures.dump", 0},
    };
    const std::vector<Row> advanced = {{"runtime.gpu_draw_timing", 0}};
    const struct {
        const char* feature;
        const char* panel;
        const char* name;
        // A reference, so the pages borrow the vectors above instead of copying them; the vectors
        // have to live as long as pages is in use.
        const std::vector<Row>& rows;
    } pages[] = {{"general", "General", "Startup and input preferences", general},
                 {"display", "Display", "Advanced graphics", display},
                 {"advanced", "Advanced", "Advanced", advanced}};

    TempTree tree;
    // The file does not exist, so values come from the start-up map or from defaults. Dithering is
    // given here so that one option has a value that can be recognised later.
    LumivaneV4::player_settings_configure(tree.path("settings.toml"), {{"video.dithering", "fine"}});
    const char* pkg = LumivaneV4::kPlayerSettingsPackage;
    for (int k = 0; k < 3; ++k) {
        const auto& page = pages[k];
        TolvikLauncherCModFeature f{};
        // Filled with a non-zero pattern so that a field or a string end that the call fails to
        // write shows as rubbish. A zeroed struct would hide it, since zero looks like an empty
        // text or a clear flag.
        std::memset(&f, 0x55, sizeof f);
        ASSERT_EQ(LumivaneV4::player_settings_feature(nullptr, k, &f), 1);
        EXPECT_STREQ(f.id, page.feature);
        EXPECT_STREQ(f.package_id, pkg);
        EXPECT_STREQ(f.name, page.name);
        EXPECT_STREQ(f.group, page.panel);
        EXPECT_STREQ(f.note, "Saved immediately. Applies on the next game launch; command-line and environment "
                             "overrides still win.");
        EXPECT_EQ(f.has_note, 1);
        EXPECT_EQ(f.enabled, 1);
        EXPECT_EQ(f.option_count, int(page.rows.size())) << page.feature;
        for (size_t i = 0; i < page.rows.size(); ++i) {
            const Row& want = page.rows[i];
            TolvikLauncherCModOption o{};
            ASSERT_EQ(LumivaneV4::player_settings_option(nullptr, pkg, page.feature, int(i), &o), 1)
                << page.feature << " " << i;
            EXPECT_STREQ(o.id, want.id) << page.feature << " " << i;
            EXPECT_STREQ(o.group, page.panel) << want.id;
            EXPECT_EQ(o.kind, want.kind) << want.id;
            // The bounds are what the launcher offers, not the whole rule. 239 lies between the 0
            // and 8640 reported for match_display_max_lines, yet player_setting_valid refuses it.
            EXPECT_EQ(o.min, want.min) << want.id;
            EXPECT_EQ(o.max, want.max) << want.id;
            EXPECT_EQ(o.step, want.kind == 2 ? 1 : 0) << want.id;
            std::vector<std::string> items;
            // Splits the comma list: "off,on,fine" gives three items. At the last one find returns
            // npos, so substr takes the whole remainder and rest becomes empty, which ends the
            // loop. A row without choices starts empty and yields none.
            for (std::string rest = want.choices ? want.choices : ""; !rest.empty();) {
                const size_t comma = rest.find(',');
                items.push_back(rest.substr(0, comma));
                rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
            }
            EXPECT_EQ(o.choice_count, int(items.size())) << want.id;
            // The loop deliberately goes one past the end. That last index must return 0, and for
            // a row without choices index 0 is the only one asked for, so such a row has to refuse
            // it.
            for (size_t c = 0; c <= items.size(); ++c) {
                TolvikLauncherCModChoice choice{};
                const int got = LumivaneV4::player_settings_choice(nullptr, pkg, page.feature, want.id, int(c), &choice);
                EXPECT_EQ(got, c < items.size() ? 1 : 0) << want.id << " " << c;
                if (c < items.size()) {
                    // Value and label are the same word, so what the player sees is also what is
                    // written to the file.
                    EXPECT_EQ(choice.value, items[c]) << want.id;
                    EXPECT_EQ(choice.label, items[c]) << want.id;
                }
            }
            // The label is the row's own; the description names where the value is saved, and four rows say more.
            const LumivaneV4::PlayerSettingSpec* spec = LumivaneV4::player_setting_named(want.id);
            // A row the table does not know would make the label check dereference null, so the
            // test stops here.
            ASSERT_NE(spec, nullptr) << want.id;
            EXPECT_STREQ(o.label, spec->label) << want.id;
            const std::string id = want.id;
            const std::string extra =
                id == "video.fast_boot"
                    ? " Skips the boot animation only; kernel initialization and executable loading still run."
                : id == "video.bios_hle"
                    ? " Computes supported BIOS kernel services in the host; this is separate from skipping the animation."
                : id == "memcard.dir"              ? " Explicit per-card paths still take precedence."
                : id == "video.dynamic_resolution_min" ? " Use native,720p,1080p,4k,display,1x-32x or a fixed height."
                                                   : "";
            // The id is cut at its first dot into section and key: audio.buffer_ms gives a
            // description that begins "Saved to [audio] buffer_ms." The text thus tells the player
            // which line of the file to look for.
            const size_t dot = id.find('.');
            EXPECT_EQ(std::string(o.description), "Saved to [" + id.substr(0, dot) + "] " + id.substr(dot + 1) +
                                                      ". Applies next launch. Explicit command-line/environment "
                                                      "overrides win." + extra);
        }
        TolvikLauncherCModOption o{};
        // One past the last row and -1 must both be refused, so an index from the launcher cannot
        // run out of the table on either side.
        EXPECT_EQ(LumivaneV4::player_settings_option(nullptr, pkg, page.feature, int(page.rows.size()), &o), 0);
        EXPECT_EQ(LumivaneV4::player_settings_option(nullptr, pkg, page.feature, -1, &o), 0);
    }
    TolvikLauncherCModFeature f{};
    // There are three pages, 0 to 2. The calls after this one try an index on each side and then a
    // null output, which must be refused before anything is written through it.
    EXPECT_EQ(LumivaneV4::player_settings_feature(nullptr, 3, &f), 0);
    EXPECT_EQ(LumivaneV4::player_settings_feature(nullptr, -1, &f), 0);
    EXPECT_EQ(LumivaneV4::player_settings_feature(nullptr, 0, nullptr), 0);
    TolvikLauncherCModOption o{};
    // Counted from fov_scale at 0, option 14 is dithering. Its value is the "fine" passed to
    // configure, which shows that an option reports the current setting and not the table's
    // default.
    ASSERT_EQ(LumivaneV4::player_settings_option(nullptr, pkg, "display", 14, &o), 1);
    EXPECT_STREQ(o.value, "fine");
    EXPECT_EQ(LumivaneV4::player_settings_option(nullptr, pkg, "General", 0, &o), 0) << "feature ids, not panel names";
    EXPECT_EQ(LumivaneV4::player_settings_option(nullptr, pkg, nullptr, 0, &o), 0);
    EXPECT_EQ(LumivaneV4::player_settings_option(nullptr, pkg, "general", 0, nullptr), 0);
    TolvikLauncherCModChoice choice{};
    EXPECT_EQ(LumivaneV4::player_settings_choice(nullptr, pkg, "display", "video.dithering", -1, &choice), 0);
    EXPECT_EQ(LumivaneV4::player_settings_choice(nullptr, pkg, "display", "video.dithering", 0, nullptr), 0);
    EXPECT_EQ(LumivaneV4::player_settings_choice(nullptr, pkg, "display", nullptr, 0, &choice), 0);
    // A row that does not exist has no choices, so even index 0 is refused.
    EXPECT_EQ(LumivaneV4::player_settings_choice(nullptr, pkg, "display", "video.no_such_row", 0, &choice), 0);
    // An unknown row and a missing value are refused like a bad value.
    const std::pair<const char*, const char*> refused[] = {{"video.no_such_row", "true"}, {"video.fast_boot", nullptr}};
    for (const auto& [row, value] : refused) {
        // The first pair has a good value for a row that is not there, the second a real row with
        // a null value. Both must be caught before the value is read as text.
        EXPECT_EQ(LumivaneV4::player_settings_set(nullptr, pkg, "general", row, value), 0) << row;
        EXPECT_STREQ(LumivaneV4::player_settings_error(nullptr), "That setting value is not valid.") << row;
    }
    // Another package, or none, goes to the mod runtime's provider; with none wrapped there is nothing.
    for (const char* other : {static_cast<const char*>(nullptr), "mod"}) {
        // These results hold in a process where no provider has been wrapped. The wrap below
        // happens in a child process, so the order in which the tests run does not change the
        // answer here.
        EXPECT_EQ(LumivaneV4::player_settings_option(nullptr, other, "general", 0, &o), 0);
        EXPECT_EQ(LumivaneV4::player_settings_choice(nullptr, other, "display", "video.dithering", 0, &choice), 0);
        EXPECT_EQ(LumivaneV4::player_settings_set(nullptr, other, "display", "video.dithering", "fine"), 0);
        // The loop before this one left an error behind. The set for another package must clear
        // it, or the launcher would show a settings error after an action on a mod.
        EXPECT_STREQ(LumivaneV4::player_settings_error(nullptr), "");
        EXPECT_EQ(LumivaneV4::player_settings_enable(nullptr, other, "general", 1), 0);
    }
}

namespace {

// A mod runtime's launcher provider with two features of its own; each
// callback answers with something only it gives.
int fake_feature_count(void*) { return 2; }
// The index becomes part of the id, so the caller can see which number was passed on. It is not
// checked here: a wrapper that sent index 2 to the mod would get "mod-2" back instead of the first
// panel.
int fake_feature_get(void*, int index, TolvikLauncherCModFeature* out)
{
    std::snprintf(out->id, sizeof out->id, "mod-%d", index);
    return 1;
}
// All inputs are ignored. The fixed id only shows that the call arrived here and was not answered
// by the settings pages.
int fake_option_get(void*, const char*, const char*, int, TolvikLauncherCModOption* out)
{
    std::snprintf(out->id, sizeof out->id, "mod-option");
    return 1;
}
int fake_choice_get(void*, const char*, const char*, const char*, int, TolvikLauncherCModChoice* out)
{
    std::snprintf(out->value, sizeof out->value, "mod-choice");
    return 1;
}
int fake_enable(void*, const char*, const char*, int) { return 7; }
int fake_set_option(void*, const char*, const char*, const char*, const char*) { return 5; }
const char* fake_error(void*) { return "the mod runtime's error"; }
// Not called by the test. Its address is compared, to see that callbacks the wrapper has no
// interest in are copied over as they are.
int fake_package_count(void*) { return 9; }

// Starts from a zeroed struct, so user and any callback not named here are null. It returns a new
// copy each time, which lets the test remove single callbacks without spoiling the next round.
TolvikLauncherCModProvider fake_provider()
{
    TolvikLauncherCModProvider p{};
    p.package_count = fake_package_count;
    p.error = fake_error;
    p.feature_count = fake_feature_count;
    p.feature_get = fake_feature_get;
    p.feature_option_get = fake_option_get;
    p.feature_choice_get = fake_choice_get;
    p.feature_enable = fake_enable;
    p.feature_set_option = fake_set_option;
    return p;
}

}  // namespace

// The launcher's provider gains the three settings panels after the mod
// runtime's own features; a provider without every feature callback is passed
// on as it is. The wrap is process-wide, so it is looked at in a child.
TEST(PlayerSettings, TheWrappedProviderAddsThePanelsAfterTheModFeatures)
{
    // Returns the first thing that went wrong as text, or an empty string. It runs in a child
    // process, whose only ways to report back are its exit code and its error output, so the usual
    // EXPECT checks would be lost there.
    auto check = []() -> std::string {
        using T = TolvikLauncherCModProvider;
        // Each round takes away one of the five callbacks the wrapper depends on. Getting the same
        // pointer back shows that the provider was passed through and not partly wrapped.
        for (int drop = 0; drop < 5; ++drop) {
            T p = fake_provider();
            if (drop == 0) p.feature_count = nullptr;
            if (drop == 1) p.feature_get = nullptr;
            if (drop == 2) p.feature_option_get = nullptr;
            if (drop == 3) p.feature_set_option = nullptr;
            if (drop == 4) p.feature_enable = nullptr;
            if (LumivaneV4::player_settings_wrap_provider(&p) != &p)
                return "a provider missing callback " + std::to_string(drop) + " was wrapped";
        }
        if (LumivaneV4::player_settings_wrap_provider(nullptr) != nullptr) return "no provider became one";
        // Destroyed when the lambda returns, which happens before the child ends with _Exit. The
        // folder is therefore removed although _Exit itself runs no destructors.
        TempTree tree;
        LumivaneV4::player_settings_configure(tree.path("settings.toml"), {{"video.dithering", "fine"}});
        // Static storage keeps the provider alive until the process ends, so its callbacks stay
        // valid whether or not the wrapper holds on to the address.
        static const T original = fake_provider();
        const T* w = LumivaneV4::player_settings_wrap_provider(&original);
        if (w == &original || !w) return "not wrapped";
        // Every callback below is called with the wrapped provider's own user pointer, as a
        // launcher that knows only this struct would do it.
        void* u = w->user;
        const char* pkg = LumivaneV4::kPlayerSettingsPackage;
        if (w->package_count != fake_package_count) return "the other callbacks are not the mod runtime's";
        // Two features from the mod and three settings pages make 5.
        if (w->feature_count(u) != 5) return "count " + std::to_string(w->feature_count(u));
        TolvikLauncherCModFeature f{};
        if (w->feature_get(u, 0, &f) != 1 || std::string(f.id) != "mod-0") return "mod feature 0";
        if (w->feature_get(u, 1, &f) != 1 || std::string(f.id) != "mod-1") return "mod feature 1";
        // Indexes 0 and 1 belong to the mod. From 2 on, the mod's count is taken off, so 2 is page
        // 0, general, and 4 is page 2, advanced. Index 5 is past both and must not reach the mod
        // again.
        if (w->feature_get(u, 2, &f) != 1 || std::string(f.id) != "general") return "first panel";
        if (w->feature_get(u, 4, &f) != 1 || std::string(f.id) != "advanced") return "last panel";
        if (w->feature_get(u, 5, &f) != 0) return "a feature past the panels";
        TolvikLauncherCModOption o{};
        if (w->feature_option_get(u, "mod", "mod-0", 0, &o) != 1 || std::string(o.id) != "mod-option")
            return "a mod's option";
        // The package name decides who answers: the settings package goes to the pages, where
        // option 14 of display is dithering with its start-up value.
        if (w->feature_option_get(u, pkg, "display", 14, &o) != 1 || std::string(o.value) != "fine")
            return "a settings option";
        TolvikLauncherCModChoice c{};
        if (w->feature_choice_get(u, "mod", "mod-0", "x", 0, &c) != 1 || std::string(c.value) != "mod-choice")
            return "a mod's choice";
        // Choice 2 of off, on and fine, counted from 0.
        if (w->feature_choice_get(u, pkg, "display", "video.dithering", 2, &c) != 1 || std::string(c.value) != "fine")
            return "a settings choice";
        // The 7 comes from the mod's callback. The 0 is the settings page refusing to be turned
        // off, so the wrapper keeps that refusal apart from the mod's answer.
        if (w->feature_enable(u, "mod", "mod-0", 1) != 7 || w->feature_enable(u, pkg, "general", 0) != 0)
            return "enable";
        if (w->feature_set_option(u, "mod", "mod-0", "x", "y") != 5) return "a mod's option set";
        if (w->feature_option_get(u, nullptr, "mod-0", 0, &o) != 1 ||
            w->feature_choice_get(u, nullptr, "mod-0", "x", 0, &c) != 1 ||
            w->feature_set_option(u, nullptr, "mod-0", "x", "y") != 5 || w->feature_enable(u, nullptr, "mod-0", 1) != 7)
            return "no package is the mod runtime's";
        // The order of these steps matters, because the error belongs to whoever was asked to set
        // an option last. After the mod's set it is the mod's text; after the refused "ON" it has
        // to be the settings message, although the mod's callback still offers its own.
        if (std::string(w->error(u)) != "the mod runtime's error") return "the mod runtime's error is not passed on";
        if (w->feature_set_option(u, pkg, "display", "video.dithering", "ON") != 0) return "a bad value taken";
        if (std::string(w->error(u)) != "That setting value is not valid.") return std::string("error ") + w->error(u);
        // The choice and error callbacks are optional: without them a mod's choice and error are empty.
        static T bare = fake_provider();
        // Unlike the five removed in the loop above, these two may be null without stopping the
        // wrap, so the wrapper must test them before each call.
        bare.feature_choice_get = nullptr;
        bare.error = nullptr;
        const T* b = LumivaneV4::player_settings_wrap_provider(&bare);
        if (b == &bare || b->feature_choice_get(b->user, "mod", "mod-0", "x", 0, &c) != 0) return "a missing choice";
        // This set also clears the message left by the refused "ON". Without it, the next check
        // would find that old text instead of the empty one.
        if (b->feature_set_option(b->user, "mod", "mod-0", "x", "y") != 5) return "a mod's option set, again";
        if (std::string(b->error(b->user)) != "") return "a missing error";
        return "";
    };
    // The child prints the failure text to its error output, and the pattern allows only an empty
    // one, so a failing step shows its own words in the test report. The explicit flush is needed
    // because _Exit does not have to flush streams, and it also skips exit handlers and static
    // destructors that belong to the parent.
    EXPECT_EXIT(
        {
            const std::string failure = check();
            std::fprintf(stderr, "%s", failure.c_str());
            std::fflush(stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}
