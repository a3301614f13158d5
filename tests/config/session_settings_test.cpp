/*
 * Checks how a session's configuration is built up from built-in defaults, the game's description,
 * the player's settings, environment variables and the command line, and which message a refused
 * value prints. Many tests go through merge(), which loads a fake environment, runs the real merge
 * with both output streams captured, and hands back the configuration with the two texts. Others
 * walk kSessionSettings row by row or call the apply and finish steps directly on a default
 * configuration. The fake environment is one shared map that merge() replaces on each call, so
 * variables do not carry over from one merge to the next. The helper functions near the table
 * walks make values that differ from the default, so a row wired to the wrong member shows up as a
 * field that did not change.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <type_traits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <cstring>

#include "config/environment_switches.h"
#include "config/player_settings_table.h"
#include "config/runtime_config.h"
#include "config/session_settings.h"
#include "platform/toml_guard.h"
#include "tests/config/temp_tree.h"

namespace fs = std::filesystem;
using LumivaneV4::CommandLineSettings;
using LumivaneV4::GameConfig;
using LumivaneV4::SessionConfig;
using LumivaneV4::UserSettings;

namespace {

// The environment of one merge.
std::map<std::string, std::string>& fake_env()
{
    // A function-local static, because lookup() is handed over as a plain function pointer and
    // cannot carry a map of its own.
    static std::map<std::string, std::string> env;
    return env;
}

// Stands in for getenv: an unset name gives null, while a name set to nothing gives an empty
// string. Several cases depend on that difference, such as PSX_DYNRES, which reads as 0 when empty
// and as -1 when unset. The pointer leads into the map and lasts until the next merge() replaces
// it.
const char* lookup(const char* name)
{
    const auto it = fake_env().find(name);
    return it == fake_env().end() ? nullptr : it->second.c_str();
}

// What one merge produced. The two streams are kept apart because the messages are split between
// them: a refused PSX_AA_MODE is reported on stdout, a refused projection scale on stderr.
struct Merged {
    SessionConfig config;
    std::string out, err;
};

// Null for game or settings means that the source is absent. Leaving out env gives an empty
// environment rather than the one of the call before, and the process's real variables play no
// part, since the merge reads through lookup().
Merged merge(const GameConfig* game, const UserSettings* settings, const CommandLineSettings& options,
             std::map<std::string, std::string> env = {})
{
    // The map has to be filled before the merge runs, because lookup() reads it during the call.
    fake_env() = std::move(env);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Merged m;
    m.config = LumivaneV4::merge_session_config(game, settings, options, lookup);
    // Both captures are closed here whatever the merge did. googletest allows one open capture per
    // stream, so a capture left open would break the next merge() or the next direct capture in a
    // test.
    m.out = testing::internal::GetCapturedStdout();
    m.err = testing::internal::GetCapturedStderr();
    return m;
}

}  // namespace

TEST(SessionSettings, EveryRowIsWhole)
{
    // The set is there to find duplicates: insert() reports false in its second member when a key
    // has been seen before, and a lookup by key could then reach just one of the two rows.
    std::set<std::string> keys;
    for (size_t i = 0; i < LumivaneV4::kSessionSettingCount; ++i) {
        const LumivaneV4::SessionSetting& row = LumivaneV4::kSessionSettings[i];
        EXPECT_TRUE(keys.insert(row.key).second) << "duplicate " << row.key;
        EXPECT_TRUE(row.game || row.player || row.option || row.env) << row.key << " has no source";
        // A row that names a variable needs two more things: an entry in the table of environment
        // switches, and a way of reading it other than EnvRead::None. Without the second the
        // variable would be listed but have no reader.
        if (row.env) {
            EXPECT_NE(LumivaneV4::environment_switch_named(row.env), nullptr) << row.env;
            EXPECT_NE(row.env_read, LumivaneV4::EnvRead::None) << row.key;
        }
        // An extra row gets its player value as text under its own key, so the same key must exist
        // among the player settings.
        if (row.extra) {
            EXPECT_NE(LumivaneV4::player_setting_named(row.key), nullptr) << row.key;
        }
        // The default is one of the row's own values and reads back as written.
        if (row.fallback && !std::holds_alternative<std::monostate>(row.field)) {
            // The text goes in and comes out again, so a default has to be spelled exactly as
            // session_setting_text prints it. A default that is merely equal in value but written
            // differently fails here.
            SessionConfig c = LumivaneV4::session_config_defaults();
            EXPECT_TRUE(LumivaneV4::session_setting_set_text(row, row.fallback, c)) << row.key;
            EXPECT_EQ(LumivaneV4::session_setting_text(row, c), row.fallback) << row.key;
        }
    }
    // Every setting of the launcher's pages has a session row, the card folder aside.
    for (const auto& spec : LumivaneV4::kExistingPlayerSettings) {
        const std::string id = LumivaneV4::player_setting_id(spec);
        if (id != "memcard.dir") {
            EXPECT_NE(LumivaneV4::session_setting_named(id.c_str()), nullptr) << id;
        }
    }
    for (const auto& spec : LumivaneV4::kExtraPlayerSettings) {
        const std::string id = LumivaneV4::player_setting_id(spec);
        EXPECT_NE(LumivaneV4::session_setting_named(id.c_str()), nullptr) << id;
    }
    EXPECT_EQ(LumivaneV4::session_setting_named(nullptr), nullptr);
    // The name of a table alone is not a key; the lookup wants the full dotted form, such as
    // "video.bloom".
    EXPECT_EQ(LumivaneV4::session_setting_named("video"), nullptr);
}

// Every variable the program's code reads by name is in the one table that `--help` prints.
TEST(SessionSettings, EveryEnvironmentReadIsListed)
{
    // Matches a call of getenv, setenv, env or a function named env_ and more, followed by a
    // quoted name, and captures the name. A space or line break after the bracket is allowed. A
    // name passed through a variable or a macro does not match, so such a read is not covered by
    // this test.
    const std::regex read(R"re(\b(?:getenv|env_[a-z0-9_]+|env|setenv)\(\s*"([A-Za-z][A-Za-z0-9_]*)")re");
    // A set, so a variable read in many places is reported once, and in alphabetical order.
    std::set<std::string> missing;
    size_t files = 0;
    // The directories are listed by hand: code in a new top-level directory is not searched until
    // its name is added here.
    for (const char* dir : {"runtime", "config", "setup", "platform", "diagnostics", "netplay", "present", "launcher",
                            "host"}) {
        for (const auto& e : fs::recursive_directory_iterator(fs::path(SOURCE_DIR) / dir)) {
            const std::string ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
            ++files;
            const std::string text = TempTree::read(e.path());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), read); it != std::sregex_iterator(); ++it)
                if (!LumivaneV4::environment_switch_named((*it)[1].str().c_str())) missing.insert((*it)[1].str());
        }
    }
    // Guards against a search that finds nothing: with no files read, the set of missing names
    // would be empty and the test would pass without having checked anything.
    EXPECT_GT(files, 100u);
    // ADD_FAILURE does not stop the test, so one run names all the unlisted variables.
    for (const std::string& name : missing) ADD_FAILURE() << name << " is read but not listed";

    char* text = nullptr;
    size_t size = 0;
    // open_memstream writes into a buffer that it allocates and grows itself. The pointer and the
    // size can be relied on after fclose, which is why the string is made after it, and the buffer
    // then belongs to the caller and is released with free.
    std::FILE* out = open_memstream(&text, &size);
    LumivaneV4::print_environment_switches(out);
    std::fclose(out);
    const std::string help(text, size);
    std::free(text);
    EXPECT_NE(help.find("  PSX_GTE_FOV_SCALE "), std::string::npos);
    // One line break per switch: a summary that contained a line break, or a heading printed above
    // the list, would upset this count.
    EXPECT_EQ(size_t(std::count(help.begin(), help.end(), '\n')), LumivaneV4::kEnvironmentSwitchCount);
    // The summaries stand in one column, two spaces past the longest name.
    size_t width = 0;
    for (size_t i = 0; i < LumivaneV4::kEnvironmentSwitchCount; ++i)
        width = std::max(width, std::strlen(LumivaneV4::kEnvironmentSwitches[i].name));
    const LumivaneV4::EnvironmentSwitch* appimage = LumivaneV4::environment_switch_named("APPIMAGE");
    ASSERT_NE(appimage, nullptr);
    EXPECT_STREQ(appimage->name, "APPIMAGE");
    // Rebuilds one help line by hand. "APPIMAGE" has 8 letters, so with a longest name of 20 it
    // gets 12 spaces of padding and then the 2 that separate the columns. The subtraction cannot
    // wrap below zero, since the assertion above has shown that this name is in the table and
    // width is at least its length.
    const std::string line = "  APPIMAGE" + std::string(width - 8, ' ') + "  " + appimage->summary + "\n";
    // The leading line break ties the match to the start of a line, which also means that this
    // switch cannot be the first one printed.
    EXPECT_NE(help.find("\n" + line), std::string::npos) << line;
    EXPECT_EQ(LumivaneV4::environment_switch_named("PSX_NO_SUCH_SWITCH"), nullptr);
    EXPECT_EQ(LumivaneV4::environment_switch_named(""), nullptr);
    EXPECT_EQ(LumivaneV4::environment_switch_named(nullptr), nullptr);
}

TEST(SessionSettings, RendererFromEverySourceInOrder)
{
    // The sources are added one at a time and each newcomer has to win: the built-in OpenGL, then
    // the game's software renderer, then the player's Vulkan, then the command line's software
    // renderer. Each step uses a value different from the one before, so a source that was ignored
    // would show.
    GameConfig game;
    UserSettings player;
    CommandLineSettings cli;
    EXPECT_EQ(merge(nullptr, nullptr, cli).config.renderer, RendererKind::OpenGL);
    // Without a game nothing offers Vulkan.
    UserSettings vulkan;
    vulkan.has_renderer = true;
    vulkan.renderer = RendererKind::Vulkan;
    EXPECT_EQ(merge(nullptr, &vulkan, cli).config.renderer, RendererKind::OpenGL);

    // From here the game asks for software while the player asks for Vulkan, so the refused
    // request can be told apart from both: the result is OpenGL, not a return to the game's own
    // choice.
    game.runtime.renderer = RendererKind::Software;
    EXPECT_EQ(merge(&game, nullptr, cli).config.renderer, RendererKind::Software);

    player.has_renderer = true;
    player.renderer = RendererKind::Vulkan;
    Merged m = merge(&game, &player, cli);
    EXPECT_EQ(m.config.renderer, RendererKind::OpenGL) << "Vulkan only where the game offers it";
    EXPECT_EQ(m.out, "lumivane: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using "
                     "OpenGL.\n");
    // The player's choice is recorded as made even though the renderer itself was replaced.
    EXPECT_TRUE(m.config.renderer_chosen);
    game.runtime.offer_vulkan = true;
    m = merge(&game, &player, cli);
    EXPECT_EQ(m.config.renderer, RendererKind::Vulkan);
    EXPECT_EQ(m.out, "");

    // Only Vulkan needs the game's offer: the player's software renderer stays without it, and nothing is said.
    game.runtime.offer_vulkan = false;
    player.renderer = RendererKind::Software;
    m = merge(&game, &player, cli);
    EXPECT_EQ(m.config.renderer, RendererKind::Software);
    EXPECT_EQ(m.out, "");
    // Puts the offer and the Vulkan request back, so that the command line below is tested against
    // a player choice that would otherwise have been honoured.
    game.runtime.offer_vulkan = true;
    player.renderer = RendererKind::Vulkan;

    cli.renderer = RendererKind::Software;
    EXPECT_EQ(merge(&game, &player, cli).config.renderer, RendererKind::Software);

    // Names are matched with their case, so "OpenGL" is refused, and a refused name leaves the
    // output as it was. The starting value is Vulkan so that a stray write of OpenGL would be
    // seen. The loop then checks that each kind's own name reads back to the same kind.
    RendererKind kind = RendererKind::Vulkan;
    EXPECT_FALSE(renderer_kind_from_name("OpenGL", &kind));
    EXPECT_EQ(kind, RendererKind::Vulkan);
    for (RendererKind k : {RendererKind::Software, RendererKind::OpenGL, RendererKind::Vulkan}) {
        ASSERT_TRUE(renderer_kind_from_name(renderer_kind_name(k), &kind));
        EXPECT_EQ(kind, k);
    }
}

TEST(SessionSettings, ProjectionScaleFromEverySourceWithItsMessages)
{
    TempTree tree;
    GameConfig game;
    // The scale is not set on the game object but written to a file: the merge reads it from the
    // description at config_path.
    game.config_path = tree.write("game.toml", "[video]\nfov_scale = 1.5\n").string();
    EXPECT_EQ(merge(&game, nullptr, {}).config.fov_scale, 1.5);

    // One player value with the scale and the stderr text it should lead to. An accepted value
    // replaces the game's 1.5 silently; a refused one leaves 1.5 and is reported.
    struct PlayerCase {
        double value;
        double result;
        const char* err;
    };
    // The range leaves out 0 and takes in 8. The value 8.0000001 is refused although the message
    // shows it as 8, because the printed form has fewer digits than the comparison. NaN needs a
    // case of its own, as it compares false with both bounds.
    const PlayerCase player_cases[] = {
        {8, 8, ""},
        {0.5, 0.5, ""},
        {8.0000001, 1.5, "lumivane: settings.toml [video] fov_scale 8 ignored (must be > 0 and <= 8)\n"},
        {0, 1.5, "lumivane: settings.toml [video] fov_scale 0 ignored (must be > 0 and <= 8)\n"},
        {-1, 1.5, "lumivane: settings.toml [video] fov_scale -1 ignored (must be > 0 and <= 8)\n"},
        {std::nan(""), 1.5, "lumivane: settings.toml [video] fov_scale nan ignored (must be > 0 and <= 8)\n"},
    };
    for (const PlayerCase& c : player_cases) {
        UserSettings player;
        player.has_fov_scale = true;
        player.fov_scale = c.value;
        const Merged m = merge(&game, &player, {});
        EXPECT_EQ(m.config.fov_scale, c.result) << c.value;
        EXPECT_EQ(m.err, c.err) << c.value;
    }

    // The player's 3 now lies under the variable, so a result of 3 means that the variable was
    // refused and the source below it kept. That is also how the loop decides whether a message is
    // expected.
    UserSettings player;
    player.has_fov_scale = true;
    player.fov_scale = 3;
    struct EnvCase {
        const char* text;
        double result;
    };
    // A trailing space is accepted but a trailing letter is not. The empty text is refused with a
    // message rather than taken as unset, and 1e999 is refused because it overflows a double.
    for (const EnvCase& c : {EnvCase{"2.5 ", 2.5}, EnvCase{"2.5x", 3}, EnvCase{"", 3}, EnvCase{"1e999", 3}}) {
        const Merged m = merge(&game, &player, {}, {{"PSX_GTE_FOV_SCALE", c.text}});
        EXPECT_EQ(m.config.fov_scale, c.result) << '"' << c.text << '"';
        const std::string message =
            std::string("lumivane: PSX_GTE_FOV_SCALE=\"") + c.text + "\" ignored (must be a number > 0 and <= 8)\n";
        EXPECT_EQ(m.err, c.result == 3 ? message : "") << '"' << c.text << '"';
    }
}

TEST(SessionSettings, DescriptionProjectionScaleIsReadOnce)
{
    // A missing key or a missing table is an ordinary description and gives 1.0 without a word. A
    // key that is present but unusable, by type or by range, also gives 1.0 but says why. The
    // whole number 2 counts as a number here, although TOML keeps integers and floats apart.
    struct Case {
        const char* text;
        double scale;
        const char* message;
    } cases[] = {
        {"[video]\nfov_scale = 1.25\n", 1.25, ""},
        {"[video]\nfov_scale = 2\n", 2.0, ""},
        {"[video]\nwidth = 3\n", 1.0, ""},
        {"[audio]\nfov_scale = 3\n", 1.0, ""},
        {"[video]\nfov_scale = \"wide\"\n", 1.0,
         "lumivane: [video] fov_scale ignored (must be a number); using 1.0 (faithful)\n"},
        {"[video]\nfov_scale = 9.0\n", 1.0,
         "lumivane: [video] fov_scale ignored (must be > 0 and <= 8); using 1.0 (faithful)\n"},
        {"[video]\nfov_scale = 0\n", 1.0,
         "lumivane: [video] fov_scale ignored (must be > 0 and <= 8); using 1.0 (faithful)\n"},
    };
    TempTree tree;
    for (const Case& c : cases) {
        const std::string path = tree.write("game.toml", c.text).string();
        testing::internal::CaptureStderr();
        EXPECT_DOUBLE_EQ(LumivaneV4::psx_projection_scale_load_config(path.c_str()), c.scale) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
    }
    // The table header lacks its closing bracket, so the file does not parse at all and the
    // reader's own error stands in the message.
    const std::string broken = tree.write("broken.toml", "[video\nfov_scale = 1.5\n").string();
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(LumivaneV4::psx_projection_scale_load_config(broken.c_str()), 1.0);
    // The reader's first line, whole, is the reason given.
    const std::string error = LumivaneV4::read_toml_file(broken).error;
    ASSERT_FALSE(error.empty());
    // The reader's error may run over several lines, and just the part before the first line break
    // is expected. Without a line break find() gives npos and substr() takes the whole text. The
    // capture is still open during the second reading above, so read_toml_file must not print to
    // stderr itself.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lumivane: [video] fov_scale ignored (" +
                                                          error.substr(0, error.find('\n')) +
                                                          "); using 1.0 (faithful)\n");
}

// The game's direct pad shortcut: an action and a button by either of their
// names become that action's chord; anything else is named and ignored. A
// game without the Select shortcuts clears the three that use it.
TEST(SessionSettings, GameDirectShortcutAndSelectShortcuts)
{
    // The numbers are what the names should turn into: shortcut is the action's index, 0 to 3 for
    // rewind, save-state menu, fast forward and the toggle, and -1 for a pair that is not
    // recognised. For those pairs button_number is not looked at.
    struct Case {
        const char *action, *button;
        int32_t shortcut, button_number;
    };
    // Covers both names of a button, as "south" and "a" are both 0, and the refusals: an unknown
    // action, an unknown button, a capital letter in the action, and an empty button.
    const Case cases[] = {
        {"rewind", "south", 0, 0},           {"save_state_menu", "a", 1, 0}, {"fast_forward", "b", 2, 1},
        {"fast_forward_toggle", "x", 3, 2},  {"rewind", "y", 0, 3},          {"rewind", "misc6", 0, 25},
        {"fast_forward", "dpright", 2, 14},  {"jump", "a", -1, 0},           {"rewind", "z", -1, 0},
        {"Rewind", "a", -1, 0},              {"rewind", "", -1, 0},
    };
    TempTree tree;
    // An empty but existing file keeps stderr quiet about the projection scale. Without a path the
    // scale reader would report "no file", and the exact comparisons of m.err below would fail.
    const std::string description = tree.write("game.toml", "").string();
    for (const Case& c : cases) {
        GameConfig game;
        game.config_path = description;
        game.runtime.direct_shortcut = c.action;
        game.runtime.direct_shortcut_button = c.button;
        const Merged m = merge(&game, nullptr, {});
        const std::string what = std::string(c.action) + " / " + c.button;
        EXPECT_EQ(m.config.direct_shortcut, c.shortcut) << what;
        if (c.shortcut < 0) {
            EXPECT_EQ(m.err, "lumivane: [controller] direct_shortcut '" + std::string(c.action) + "' / button '" +
                                 c.button + "' not recognised; ignored\n")
                << what;
            continue;
        }
        EXPECT_EQ(m.err, "") << what;
        EXPECT_EQ(m.config.direct_button, c.button_number) << what;
        // Laid out in the order of the action indexes, so that the expected shortcut can be used
        // as the index.
        const int32_t codes[] = {m.config.hotkey_rewind, m.config.hotkey_save_state_menu, m.config.hotkey_fast_forward,
                                 m.config.hotkey_fast_forward_toggle};
        // A chord is 1000 plus one bit for each button held. "fast_forward" with "b" is action 2
        // and button 1, so its code is 1000 + 2 = 1002; "dpright" is button 14 and gives 1000 +
        // 16384 = 17384.
        EXPECT_EQ(codes[c.shortcut], 1000 + (1 << c.button_number)) << what;
        EXPECT_EQ(LumivaneV4::session_shortcut_pad_default(m.config, c.shortcut), 1000 + (1 << c.button_number));
    }

    GameConfig plain;
    plain.config_path = description;
    // The same game with and without the Select shortcuts. The first result must be non-zero, or
    // the zeros of the second would prove nothing. The toggle has no Select chord and so has to be
    // the same in both.
    const Merged with = merge(&plain, nullptr, {});
    plain.runtime.select_shortcuts = false;
    const Merged without = merge(&plain, nullptr, {});
    EXPECT_NE(with.config.hotkey_rewind, 0);
    EXPECT_EQ(without.config.hotkey_rewind, 0);
    EXPECT_EQ(without.config.hotkey_save_state_menu, 0);
    EXPECT_EQ(without.config.hotkey_fast_forward, 0);
    EXPECT_EQ(without.config.hotkey_fast_forward_toggle, with.config.hotkey_fast_forward_toggle);
    for (int action = 0; action < 3; ++action)
        EXPECT_EQ(LumivaneV4::session_shortcut_pad_default(without.config, action), 0) << action;
}

// The dynamic-resolution variables, and the projection-scale file read with no
// path or a file that is not a description.
TEST(SessionSettings, DynamicResolutionVariablesAndProjectionFileEdges)
{
    TempTree tree;
    GameConfig game;
    game.config_path = tree.write("game.toml", "").string();
    // Each case names the variable, its text and, through a pointer to member, the field it should
    // land in, so one loop can check fields of different names.
    const struct {
        const char *name, *text;
        int32_t SessionConfig::* member;
        int32_t expected;
        const char* out;
    } cases[] = {
        {"PSX_DYNRES", "1", &SessionConfig::dynamic_resolution_env, 1, ""},
        {"PSX_DYNRES", "yes", &SessionConfig::dynamic_resolution_env, 1, ""},
        {"PSX_DYNRES", "0", &SessionConfig::dynamic_resolution_env, 0, ""},
        {"PSX_DYNRES", "", &SessionConfig::dynamic_resolution_env, 0, ""},
        {"PSX_DYNRES_MIN", "1080p", &SessionConfig::dynres_min_env, 1080, ""},
        {"PSX_DYNRES_MIN", "480", &SessionConfig::dynres_min_env, 480, ""},
        {"PSX_DYNRES_MIN", "auto", &SessionConfig::dynres_min_env, 0,
         "lumivane: PSX_DYNRES_MIN=auto not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)\n"},
        {"PSX_DYNRES_MIN", "", &SessionConfig::dynres_min_env, 0,
         "lumivane: PSX_DYNRES_MIN= not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)\n"},
    };
    // For the lower limit 0 stands for no limit given, and a text that is not understood leaves it
    // at 0 and is reported. "auto" is among the refused words here, though parse_resolution_text
    // takes it for a game's resolution.
    for (const auto& c : cases) {
        const Merged m = merge(&game, nullptr, {}, {{c.name, c.text}});
        EXPECT_EQ(m.config.*c.member, c.expected) << c.name << "=" << c.text;
        EXPECT_EQ(m.out, c.out) << c.name << "=" << c.text;
    }
    // Three states: -1 when the variable is absent, otherwise 0 or 1. The merged value can
    // therefore tell "not set" from "switched off".
    EXPECT_EQ(merge(&game, nullptr, {}).config.dynamic_resolution_env, -1);
    const Merged warp = merge(&game, nullptr, {}, {{"PSX_FRAME_GEN_METHOD", "warp"}});
    EXPECT_EQ(warp.config.frame_generation_method, 0);
    EXPECT_EQ(warp.err, "lumivane: PSX_FRAME_GEN_METHOD=warp ignored (redraw|reprojection)\n");

    // Well-formed TOML in which video is an array instead of a table. It is treated like a
    // description without the key: 1.0 and no message, whereas a null or an empty path is
    // reported.
    const std::string list = tree.write("list.toml", "video = [1, 2]\n").string();
    const struct {
        const char* path;
        const char* message;
    } files[] = {
        {nullptr, "lumivane: [video] fov_scale ignored (no file); using 1.0 (faithful)\n"},
        {"", "lumivane: [video] fov_scale ignored (no file); using 1.0 (faithful)\n"},
        {list.c_str(), ""},
    };
    for (const auto& f : files) {
        testing::internal::CaptureStderr();
        EXPECT_DOUBLE_EQ(LumivaneV4::psx_projection_scale_load_config(f.path), 1.0) << (f.path ? f.path : "null");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), f.message) << (f.path ? f.path : "null");
    }
}

// The session's video overrides read as their variables say; a value that is
// not understood keeps what the sources below gave.
TEST(SessionSettings, EnvironmentReaders)
{
    // The game sets these three away from the built-in values, so that a case can show whether a
    // refused text kept the game's value or reset it: FXAA in capitals keeps the antialiasing mode
    // at 1.
    GameConfig game;
    game.runtime.vsync = 1;
    game.runtime.frame_interpolation_fps = 120;
    game.runtime.antialiasing_mode = 1;
    struct Case {
        const char* name;
        const char* text;
        int32_t SessionConfig::* member;
        int32_t expected;
        const char* out;
    };
    // Not all refusals look alike. The thread counts go to 3 and 2 for numbers below 1, without a
    // message. An interpolation rate of 60 is passed over in favour of the game's 120, while 0 is
    // taken as off. PSX_VSYNC with a word reads as 0 and does not keep the game's 1. The
    // supersampling factor is held in thousandths, so "2x" becomes 2000.
    const Case cases[] = {
        {"PSX_AA_MODE", "fxaa_hq", &SessionConfig::aa_mode, 2, ""},
        {"PSX_AA_MODE", "FXAA", &SessionConfig::aa_mode, 1,
         "lumivane: PSX_AA_MODE=FXAA not understood (off, fxaa, fxaa_hq)\n"},
        {"PSX_PRESENT_THREAD_SLOTS", "0", &SessionConfig::present_thread_slots, 3, ""},
        {"PSX_PRESENT_THREAD_SLOTS", "5", &SessionConfig::present_thread_slots, 5, ""},
        {"PSX_RENDER_THREAD_FRAMES", "-1", &SessionConfig::render_thread_frames, 2, ""},
        {"PSX_FRAME_GEN_METHOD", "", &SessionConfig::frame_generation_method, 0, ""},
        {"PSX_FRAME_GEN_METHOD", "reprojection", &SessionConfig::frame_generation_method, 1, ""},
        {"PSX_FRAME_INTERPOLATION_FPS", "60", &SessionConfig::frame_interpolation_fps, 120, ""},
        {"PSX_FRAME_INTERPOLATION_FPS", "0", &SessionConfig::frame_interpolation_fps, 0, ""},
        {"PSX_VSYNC", "junk", &SessionConfig::vsync, 0, ""},
        {"PSX_VSYNC", "-1", &SessionConfig::vsync, -1, ""},
        {"PSX_INTERNAL_RESOLUTION", "1080p", &SessionConfig::internal_resolution_env, 1080, ""},
        {"PSX_INTERNAL_RESOLUTION", "2", &SessionConfig::internal_resolution_env, 2, ""},
        {"PSX_INTERNAL_RESOLUTION", "huge", &SessionConfig::internal_resolution_env, 0,
         "lumivane: PSX_INTERNAL_RESOLUTION=huge not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or "
         "lines)\n"},
        {"PSX_SUPERSAMPLE", "2x", &SessionConfig::supersample_milli, 2000, ""},
        {"PSX_SUPERSAMPLE", "5", &SessionConfig::supersample_milli, 1000,
         "lumivane: PSX_SUPERSAMPLE=5 not understood (1.0..4.0)\n"},
        {"PSX_GPU_DRAW_TIMING", "", &SessionConfig::gpu_draw_timing, 0, ""},
    };
    for (const Case& c : cases) {
        const Merged m = merge(&game, nullptr, {}, {{c.name, c.text}});
        EXPECT_EQ(m.config.*c.member, c.expected) << c.name << "=" << c.text;
        EXPECT_EQ(m.out, c.out) << c.name << "=" << c.text;
    }
    EXPECT_EQ(merge(&game, nullptr, {}).config.gpu_draw_timing, -1) << "left to the GPU unless set";

    // These switches go by the text, not by its meaning: empty and "0" are off, and "no" is on.
    // The first element is spelled out as std::pair because the type of the list is deduced from
    // it; the braces after it then convert to that type.
    for (const auto& [text, on] : {std::pair{"0", false}, {"", false}, {"no", true}}) {
        EXPECT_EQ(merge(&game, nullptr, {}, {{"PSX_SCANLINES", text}}).config.scanlines, on) << text;
        EXPECT_EQ(merge(&game, nullptr, {}, {{"PSX_SMOOTH_60FPS", on ? "2" : "0"}}).config.smooth_60fps, on);
    }
    // 1.5 lies outside 0 to 1 and is dropped, not clamped to 1: the built-in 0.5 stays.
    EXPECT_EQ(merge(&game, nullptr, {}, {{"PSX_SCANLINE_STRENGTH", "1.5"}}).config.scanline_strength, 0.5);
    EXPECT_EQ(merge(&game, nullptr, {}, {{"PSX_SCANLINE_STRENGTH", "0.25"}}).config.scanline_strength, 0.25);
}

// Values that the game locks or that mods own end the merge whatever set them.
TEST(SessionSettings, GameDescriptionTablesReachTheSession)
{
    // An untouched game first, so that the values checked after the changes are known not to be
    // there from the start. A global deadzone of -1 means that none was given.
    GameConfig game;
    Merged m = merge(&game, nullptr, {});
    EXPECT_FALSE(m.config.dynamic_resolution);
    EXPECT_EQ(m.config.p1_mode, LumivaneV4::kPadModeAnalog);
    EXPECT_EQ(m.config.global_deadzone, -1);
    EXPECT_FALSE(m.config.pgxp_position_fallback_set);

    ASSERT_TRUE(LumivaneV4::parse_resolution_text("auto", game.runtime.internal_resolution));
    game.runtime.has_deadzone = true;
    game.runtime.deadzone = 5000;
    // The flag is set while the value itself is left at its default: giving the setting at all is
    // what must reach the session.
    game.runtime.has_pgxp_position_fallback = true;
    game.runtime.aspect_ratio_w = 21;
    game.runtime.aspect_ratio_h = 9;
    // The game's one deadzone ends up in two fields, the global one and the first player's.
    m = merge(&game, nullptr, {});
    EXPECT_EQ(m.config.aspect_num, 21);
    EXPECT_EQ(m.config.aspect_den, 9);
    EXPECT_TRUE(m.config.dynamic_resolution) << "an automatic resolution is a dynamic one";
    EXPECT_EQ(m.config.global_deadzone, 5000);
    EXPECT_EQ(m.config.p1_deadzone, 5000);
    EXPECT_TRUE(m.config.pgxp_position_fallback_set);
}

TEST(SessionSettings, LocksAndModOwnedSettingsWinLast)
{
    // The player asks for the opposite of what the game locks. A digital lock carries further than
    // the pad mode: it also closes analog as a whole and turns off the multitap's analog mode that
    // the player had switched on.
    GameConfig game;
    game.runtime.lock_mode = true;
    game.runtime.has_pad_modes = true;
    game.runtime.p1_mode = LumivaneV4::kPadModeDigital;
    // This comes from the game's own description and is still forced off, with a note on stdout,
    // so ownership by a mod outranks the game as well as the player.
    game.runtime.auto_skip_fmv = true;
    UserSettings player;
    player.has_player_mode[0] = true;
    player.player_mode[0] = LumivaneV4::kPadModeAnalog;
    player.has_multitap_analog = true;
    player.multitap_analog = true;
    const Merged m = merge(&game, &player, {});
    EXPECT_EQ(m.config.p1_mode, LumivaneV4::kPadModeDigital);
    EXPECT_FALSE(m.config.analog_allowed);
    EXPECT_FALSE(m.config.multitap_analog);
    EXPECT_FALSE(m.config.auto_skip_fmv);
    EXPECT_EQ(m.out, "lumivane: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
}

// Every ranged row takes both of its ends and refuses a step past either;
// integer rows refuse a fraction. Each ranged row of the table is listed here.
TEST(SessionSettings, EveryRangedRowTakesItsEndsOnly)
{
    // The bounds are kept as text because text is what session_setting_set_text reads. lo and hi
    // must be accepted, while below and above lie just outside them.
    struct Bounds {
        const char* key;
        const char *lo, *hi, *below, *above;
    };
    // The four hotkey rows end at 2098151, which is 1000 + 2097151, the code of a chord with the
    // 21 bits from 0 to 20 all set.
    const Bounds bounds[] = {
        {"video.fov_scale", "0.000001", "8", "0.00000099", "8.0001"},
        {"video.frame_interpolation_fps", "0", "1000", "-1", "1001"},
        {"video.supersample", "1", "4", "0.999", "4.001"},
        {"video.anisotropic_filtering", "1", "16", "0", "17"},
        {"video.pgxp_depth_threshold", "0", "1e12", "-0.001", "1.000001e12"},
        {"video.present_thread_slots", "1", "64", "0", "65"},
        {"video.render_thread_frames", "1", "64", "0", "65"},
        {"video.scanline_strength", "0", "1", "-0.01", "1.01"},
        {"video.supersampling", "1", "32", "0", "33"},
        {"video.resolution_reference_lines", "120", "1024", "119", "1025"},
        {"video.match_display_max_lines", "0", "8640", "-1", "8641"},
        {"video.supersample_disable_at_lines", "0", "8640", "-1", "8641"},
        {"video.window_width", "640", "7680", "639", "7681"},
        {"video.bloom", "0", "2", "-0.01", "2.01"},
        {"video.depth24_trailing_margin", "0", "64", "-1", "65"},
        {"video.pgxp_tolerance", "-1", "1e12", "-1.001", "1.000001e12"},
        {"video.fullscreen", "0", "2", "-1", "3"},
        {"hotkeys.rewind_pad", "0", "2098151", "-1", "2098152"},
        {"hotkeys.save_state_menu_pad", "0", "2098151", "-1", "2098152"},
        {"hotkeys.fast_forward_pad", "0", "2098151", "-1", "2098152"},
        {"hotkeys.fast_forward_toggle_pad", "0", "2098151", "-1", "2098152"},
        {"hotkeys.fast_forward_speed", "1", "5", "0.99", "5.01"},
        {"audio.buffer_ms", "30", "500", "29", "501"},
        {"controller.p1_deadzone", "0", "32767", "-1", "32768"},
        {"controller.deadzone", "-1", "32767", "-2", "32768"},
        {"controller.anti_deadzone", "0", "32767", "-1", "32768"},
        {"controller.mouse_sensitivity", "0.05", "10", "0.0499", "10.01"},
    };
    using LumivaneV4::SettingKind;
    // Collects the keys tested, so that the loop at the end can compare them with the table in
    // both directions.
    std::set<std::string> listed;
    for (const Bounds& b : bounds) {
        SCOPED_TRACE(b.key);
        listed.insert(b.key);
        const LumivaneV4::SessionSetting* row = LumivaneV4::session_setting_named(b.key);
        ASSERT_NE(row, nullptr);
        SessionConfig c = LumivaneV4::session_config_defaults();
        // A range error left by an earlier read is not this value's.
        errno = ERANGE;
        // The C number readers set errno on a failure and do not clear it on success. The value is
        // accepted here only if the old ERANGE is cleared, or otherwise disregarded, before the
        // text is judged.
        EXPECT_TRUE(LumivaneV4::session_setting_set_text(*row, b.lo, c));
        for (const char* text : {b.lo, b.hi}) {
            EXPECT_TRUE(LumivaneV4::session_setting_set_text(*row, text, c)) << text;
            // Some members are floats: compared at a float's precision.
            EXPECT_FLOAT_EQ(std::strtod(LumivaneV4::session_setting_text(*row, c).c_str(), nullptr),
                            std::strtod(text, nullptr))
                << text;
        }
        // The loop ended on the upper bound, so this is what each refused text has to leave in
        // place. For audio.buffer_ms it is 500, which is neither the default nor what a text read
        // as 0 would give.
        const std::string kept = LumivaneV4::session_setting_text(*row, c);
        // Besides the near misses these are texts that a lax number reader would let through.
        // 1e-999 underflows to 0, which lies within many of the ranges, so it has to be refused
        // for the range error and not for its value.
        for (const char* text : {b.below, b.above, "", "1x", "nan", "inf", "1e999", "1e-999"}) {
            EXPECT_FALSE(LumivaneV4::session_setting_set_text(*row, text, c)) << text;
            EXPECT_EQ(LumivaneV4::session_setting_text(*row, c), kept) << text;
        }
        if (row->kind == SettingKind::Integer) {
            // For audio.buffer_ms this is "30.5": inside the range, so a refusal can come from
            // nothing but the fraction. A row that starts at -1 gets "-1.5".
            EXPECT_FALSE(LumivaneV4::session_setting_set_text(*row, std::string(b.lo) + ".5", c));
            EXPECT_EQ(LumivaneV4::session_setting_text(*row, c), kept);
        }
    }
    for (size_t i = 0; i < LumivaneV4::kSessionSettingCount; ++i) {
        const LumivaneV4::SessionSetting& row = LumivaneV4::kSessionSettings[i];
        // The comparison works both ways: a new ranged row without an entry above fails, and so
        // does an entry whose row is no longer of a ranged kind.
        const bool ranged =
            row.kind == SettingKind::Integer || row.kind == SettingKind::Real || row.kind == SettingKind::Thousandths;
        EXPECT_EQ(ranged, listed.count(row.key) == 1) << row.key;
    }
}

namespace {

// A value of the row's kind other than the one the configuration holds.
std::string other_value(const LumivaneV4::SessionSetting& row, const SessionConfig& config)
{
    using LumivaneV4::SettingKind;
    // The text of the current value is what the result must differ from, since the callers compare
    // texts and not fields.
    const std::string now = LumivaneV4::session_setting_text(row, config);
    switch (row.kind) {
    case SettingKind::Bool:
        return now == "true" ? "false" : "true";
    case SettingKind::Integer:
    case SettingKind::Real:
    case SettingKind::Thousandths:
        // Both ends of the range are acceptable values, so the upper one is used unless the row
        // already holds it. The number is then spelled by the same function that writes player
        // settings.
        return LumivaneV4::player_setting_text(std::strtod(now.c_str(), nullptr) == row.max ? row.min : row.max);
    case SettingKind::Choice: {
        // The choices are items parted by commas, each a word with an optional "=" and a value. In
        // "a=0,b=1" the first comma is at 3, which gives the item "a=0" and the word "a"; the
        // search goes on at 4, finds no further comma, takes "b=1" up to the end at 7, and the
        // next start of 8 ends the loop.
        const std::string choices = row.choices;
        for (size_t at = 0; at < choices.size();) {
            const size_t comma = std::min(choices.find(',', at), choices.size());
            const std::string item = choices.substr(at, comma - at);
            const std::string word = item.substr(0, item.find('='));
            // Tries the word on a copy and reads it back instead of comparing the word with the
            // current text. Two words may stand for one value, and the first to change what is
            // read back is the one wanted.
            SessionConfig probe = config;
            if (LumivaneV4::session_setting_set_text(row, word, probe) &&
                LumivaneV4::session_setting_text(row, probe) != now)
                return word;
            at = comma + 1;
        }
        // No word changes the setting. The caller then gets the current text back, and its check
        // that an extra row has changed fails for it.
        return now;
    }
    case SettingKind::Resolution:
        return now == "1080p" ? "720p" : "1080p";
    case SettingKind::Renderer:
        return now == "software" ? "vulkan" : "software";
    case SettingKind::Text:
        return now == "shaders/a.glsl" ? "shaders/b.glsl" : "shaders/a.glsl";
    }
    return now;
}

}  // namespace

// The player's extra settings reach the session through their rows, by the player step; a row
// whose player value comes from the file's own members takes nothing from
// the extra texts.
TEST(SessionSettings, ExtraPlayerTextsReachOnlyTheirOwnRows)
{
    // The settings that are expected to come in as text. The list is separate from the row table
    // on purpose, so a row that gains or loses its place among the extras must be changed here
    // too.
    const std::set<std::string> extra = {
        "video.supersample", "video.antialiasing_mode", "video.dynamic_resolution_min", "video.pgxp_depth_buffer",
        "video.pgxp_color_correction", "video.pgxp_seam", "video.fmv_chroma_smoothing", "video.fmv_crop_to_picture",
        "runtime.gpu_draw_timing", "video.texture_lod", "video.anisotropic_filtering", "video.accurate_blending",
        "video.dithering", "video.pgxp_depth_threshold", "video.texture_window_batching", "textures.pack",
        "textures.replace", "textures.dump", "video.frame_generation_method", "video.match_display_max_lines",
        "video.supersample_disable_at_lines", "video.bloom", "video.post_shader", "video.geometry_correction",
        "video.perspective_texturing", "video.pgxp_tolerance", "video.pgxp_position_fallback",
        "video.pgxp_preserve_projection", "controller.select_shortcuts", "runtime.bios_hle_keep_intro",
        "audio.buffer_ms", "controller.anti_deadzone", "controller.experimental_jogcon_force_feedback_invert"};
    // Ties the list to the size of the player's own table and stops the test early, since the loop
    // below means little when the two disagree.
    ASSERT_EQ(extra.size(), size_t(LumivaneV4::kExtraPlayerSettingCount));
    std::set<std::string> reached;
    size_t refused = 0;
    for (size_t i = 0; i < LumivaneV4::kSessionSettingCount; ++i) {
        const LumivaneV4::SessionSetting& row = LumivaneV4::kSessionSettings[i];
        if (std::holds_alternative<std::monostate>(row.field)) continue;
        SCOPED_TRACE(row.key);
        const SessionConfig before = LumivaneV4::session_config_defaults();
        UserSettings s;
        const std::string value = other_value(row, before);
        // The text is offered under the key of each row that has a session field, extra or not.
        // For the rows that are not extras the point is that it has no effect.
        s.player_setting_values[row.key] = value;
        SessionConfig after = before;
        LumivaneV4::session_config_apply_player(s, true, after);
        const LumivaneV4::PlayerSettingSpec* spec = LumivaneV4::player_setting_named(row.key);
        // other_value() works from the session row, while the player's page has rules of its own.
        // A value that the page refuses cannot show whether the row is connected, so it is counted
        // and skipped. The count must be 0 at the end, which keeps this branch from quietly
        // leaving rows out.
        if (spec && !LumivaneV4::player_setting_valid(*spec, value)) {
            ++refused;
            continue;
        }
        if (extra.count(row.key)) {
            EXPECT_NE(LumivaneV4::session_setting_text(row, after), LumivaneV4::session_setting_text(row, before))
                << value;
            reached.insert(row.key);
            // The refusal check is skipped for free text, where an arbitrary string is an ordinary
            // value.
            if (row.kind == LumivaneV4::SettingKind::Text) continue;
            // A value the player's page refuses is not taken.
            UserSettings bad;
            bad.player_setting_values[row.key] = "no such value";
            SessionConfig kept = before;
            LumivaneV4::session_config_apply_player(bad, true, kept);
            EXPECT_EQ(LumivaneV4::session_setting_text(row, kept), LumivaneV4::session_setting_text(row, before));
        } else {
            EXPECT_EQ(LumivaneV4::session_setting_text(row, after), LumivaneV4::session_setting_text(row, before))
                << value;
        }
    }
    // Set equality, so a key in the list above that matches no row with a field is caught here,
    // although the loop never came across it.
    EXPECT_EQ(reached, extra);
    EXPECT_EQ(refused, 0u);

    // The rows that mark the player's choice mark it only when the text is taken.
    UserSettings s;
    // Two of the choices here are "false", to show that the mark records that a choice was made
    // and not that the setting is on. "sharp" is not a number, so the tolerance is refused and its
    // mark stays clear.
    s.player_setting_values["video.geometry_correction"] = "true";
    s.player_setting_values["video.perspective_texturing"] = "false";
    s.player_setting_values["video.pgxp_position_fallback"] = "false";
    s.player_setting_values["video.pgxp_tolerance"] = "sharp";
    SessionConfig c = LumivaneV4::session_config_defaults();
    LumivaneV4::session_config_apply_player(s, true, c);
    EXPECT_TRUE(c.geometry_correction && c.geometry_correction_chosen);
    EXPECT_TRUE(!c.perspective_texturing && c.perspective_texturing_chosen);
    EXPECT_TRUE(!c.pgxp_position_fallback && c.pgxp_position_fallback_set);
    EXPECT_FALSE(c.pgxp_tolerance_set);
}

// The player's pad hotkey codes: 0 is none, single buttons 1..26, the named
// pad codes 100..111 and chords above 1000 are kept; anything else is the
// action's fallback (the game's direct shortcut, else the Select chord, else
// none; the toggle has none).
TEST(SessionSettings, PlayerPadHotkeyCodes)
{
    // The one code is given to all four actions. rewind is the result for the three that have a
    // Select chord to fall back on, written as rewind's own, and toggle is the result for the
    // action that has none.
    struct Case {
        int32_t code;
        int32_t rewind, toggle;
    };
    // The cases stand at the edges of the accepted blocks: 26 and 27, 99 and 100, 111 and 112,
    // 1000 and 1001. The code 1272 means that the fallback was used: 1000 + 256 + 16, which is bit
    // 8 together with bit 4, the bit shared by the three Select chords.
    const Case cases[] = {
        {0, 0, 0},       {1, 1, 1},          {26, 26, 26},       {27, 1272, 0},     {99, 1272, 0},
        {100, 100, 100}, {111, 111, 111},    {112, 1272, 0},     {1000, 1272, 0},   {1001, 1001, 1001},
        {-5, 1272, 0},   {2098151, 2098151, 2098151},
    };
    TempTree tree;
    GameConfig game;
    game.config_path = tree.write("game.toml", "").string();
    for (const Case& c : cases) {
        UserSettings player;
        player.has_rewind_pad = player.has_save_state_menu_pad = player.has_fast_forward_pad =
            player.has_fast_forward_toggle_pad = true;
        player.rewind_pad = player.save_state_menu_pad = player.fast_forward_pad = player.fast_forward_toggle_pad =
            c.code;
        const Merged m = merge(&game, &player, {});
        EXPECT_EQ(m.config.hotkey_rewind, c.rewind) << c.code;
        // 1272 does not occur among the codes given, so it safely marks a fallback here. The
        // menu's own chord is then expected, 1000 + 1024 + 16 = 2040, and in the next line fast
        // forward's, 1000 + 512 + 16 = 1528.
        EXPECT_EQ(m.config.hotkey_save_state_menu, c.rewind == 1272 ? 2040 : c.rewind) << c.code;
        EXPECT_EQ(m.config.hotkey_fast_forward, c.rewind == 1272 ? 1528 : c.rewind) << c.code;
        EXPECT_EQ(m.config.hotkey_fast_forward_toggle, c.toggle) << c.code;
    }
    // The game's direct shortcut is the fallback of its own action; without
    // the Select shortcuts the others fall back on none.
    game.runtime.select_shortcuts = false;
    game.runtime.direct_shortcut = "save_state_menu";
    game.runtime.direct_shortcut_button = "north";
    UserSettings player;
    player.has_rewind_pad = player.has_save_state_menu_pad = true;
    // 27 is one past the last single button, so both actions go to their fallback: the menu to the
    // game's "north", button 3 and code 1008, and rewind to none.
    player.rewind_pad = player.save_state_menu_pad = 27;
    const Merged m = merge(&game, &player, {});
    EXPECT_EQ(m.config.hotkey_rewind, 0);
    EXPECT_EQ(m.config.hotkey_save_state_menu, 1000 + (1 << 3));
    for (int action : {-1, 4}) EXPECT_EQ(LumivaneV4::session_shortcut_pad_default(m.config, action), 0) << action;
    EXPECT_EQ(LumivaneV4::session_shortcut_pad_default(m.config, 1), 1000 + (1 << 3));
    EXPECT_EQ(LumivaneV4::session_shortcut_pad_default(m.config, 0), 0);
    game.runtime.select_shortcuts = true;
    game.runtime.direct_shortcut.clear();
    // The Select shortcuts are on again and there is no direct shortcut, so this shows the plain
    // chords. The configuration is used once more at the end of the test, after the game object
    // has been changed.
    const Merged plain = merge(&game, nullptr, {});
    const int32_t chords[] = {1272, 2040, 1528, 0};
    for (int action = 0; action < 4; ++action)
        EXPECT_EQ(LumivaneV4::session_shortcut_pad_default(plain.config, action), chords[action]) << action;
    // The toggle's fallback is always none, even when the game's direct shortcut is the toggle.
    game.runtime.direct_shortcut = "fast_forward_toggle";
    game.runtime.direct_shortcut_button = "south";
    UserSettings toggle;
    toggle.has_fast_forward_toggle_pad = true;
    toggle.fast_forward_toggle_pad = 50;
    // The player's 50 is not a valid code. The fallback for the toggle is 0 even though the game's
    // direct shortcut names this action, while a player without a value of his own gets the
    // shortcut's 1001, as the next line shows.
    EXPECT_EQ(merge(&game, &toggle, {}).config.hotkey_fast_forward_toggle, 0);
    EXPECT_EQ(merge(&game, nullptr, {}).config.hotkey_fast_forward_toggle, 1001);
    game.runtime.direct_shortcut.clear();
    // No action outside the four has a default, with the Select shortcuts on and no direct shortcut (-1) either.
    for (int action : {-1, 4, 5}) EXPECT_EQ(LumivaneV4::session_shortcut_pad_default(plain.config, action), 0) << action;
}

// The game description's controller and video values that the merge takes
// apart from the rows.
TEST(SessionSettings, TheGamesOwnValuesReachTheSession)
{
    TempTree tree;
    GameConfig game;
    game.config_path = tree.write("game.toml", "").string();
    // The built-in values, which the later steps have to move away from or leave alone.
    Merged m = merge(&game, nullptr, {});
    EXPECT_TRUE(m.config.multitap);
    EXPECT_TRUE(m.config.multitap_analog);
    EXPECT_EQ(m.config.p1_device, "keyboard");
    EXPECT_EQ(m.config.p1_deadzone, 3277);
    EXPECT_EQ(m.config.anti_deadzone, 0);
    EXPECT_FALSE(m.config.lock_mode);
    EXPECT_FALSE(m.config.depth24_trailing_margin_set);
    EXPECT_FALSE(m.config.pgxp_tolerance_set);
    EXPECT_EQ(m.out, "");
    // Kept for the check further down that a game width of 0 means no width, so that the expected
    // number is not written out here.
    const int32_t default_width = m.config.window_width;

    // A game whose own default says off keeps the player's value in charge.
    game.runtime.multitap = false;
    // The values are changed without their has_ flags, so they are only the description's defaults
    // and must not reach the session. The flags set below then let the same values through.
    game.runtime.multitap_analog = false;
    game.runtime.p1_device = "gamepad";
    EXPECT_TRUE(merge(&game, nullptr, {}).config.multitap);
    EXPECT_TRUE(merge(&game, nullptr, {}).config.multitap_analog);
    EXPECT_EQ(merge(&game, nullptr, {}).config.p1_device, "keyboard");

    game.runtime.has_multitap = game.runtime.has_multitap_analog = game.runtime.has_p1_device = true;
    game.runtime.window_width = 1280;
    game.runtime.has_anti_deadzone = true;
    game.runtime.anti_deadzone = 900;
    game.runtime.lock_mode = true;
    game.runtime.has_pad_modes = true;
    // The counterpart of the digital lock in the test above: the lock is on, but what it holds is
    // analog, so analog stays allowed.
    game.runtime.p1_mode = LumivaneV4::kPadModeAnalog;
    game.runtime.has_depth24_trailing_margin = true;
    game.runtime.has_pgxp_tolerance = true;
    game.runtime.experimental_jogcon_force_feedback = true;
    m = merge(&game, nullptr, {});
    EXPECT_FALSE(m.config.multitap);
    EXPECT_FALSE(m.config.multitap_analog);
    EXPECT_EQ(m.config.p1_device, "gamepad");
    EXPECT_EQ(m.config.window_width, 1280);
    EXPECT_EQ(m.config.anti_deadzone, 900);
    EXPECT_TRUE(m.config.lock_mode);
    EXPECT_TRUE(m.config.analog_allowed) << "an analog lock allows analog";
    EXPECT_TRUE(m.config.depth24_trailing_margin_set);
    EXPECT_TRUE(m.config.pgxp_tolerance_set);
    EXPECT_TRUE(m.config.jogcon_force_feedback);
    EXPECT_EQ(m.out, "lumivane: EXPERIMENTAL JogCon force feedback on by the title's default (wheels only; the player "
                     "setting overrides)\n");

    game.runtime.window_width = 0;
    EXPECT_EQ(merge(&game, nullptr, {}).config.window_width, default_width);
    // A game without a width of its own keeps the one the session already has.
    SessionConfig sized = LumivaneV4::session_config_defaults();
    sized.window_width = 1024;
    testing::internal::CaptureStdout();
    LumivaneV4::session_config_apply_game(game, sized);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sized.window_width, 1024);

    // Without a lock the player's pad mode stays.
    game.runtime.lock_mode = false;
    // The game still names a digital pad mode, but without the lock this is no more than a
    // default: the player's mode wins and analog stays open.
    game.runtime.p1_mode = LumivaneV4::kPadModeDigital;
    UserSettings player;
    player.has_player_mode[0] = true;
    player.player_mode[0] = 3;
    m = merge(&game, &player, {});
    EXPECT_EQ(m.config.p1_mode, 3);
    EXPECT_TRUE(m.config.analog_allowed);

    // The legacy turbo-load value is mod-owned and forced off with its note.
    SessionConfig turbo = LumivaneV4::session_config_defaults();
    turbo.turbo_loads = true;
    testing::internal::CaptureStdout();
    LumivaneV4::session_config_finish(turbo);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
    EXPECT_FALSE(turbo.turbo_loads);
    // The last step decides afresh: a configuration that a digital lock once closed opens again without the lock.
    turbo.analog_allowed = false;
    turbo.lock_mode = false;
    LumivaneV4::session_config_finish(turbo);
    EXPECT_TRUE(turbo.analog_allowed);
}

// The player's typed values, each in its place, and the fast-forward speed
// kept to 1..5 in tenths.
TEST(SessionSettings, ThePlayersOwnValuesReachTheSession)
{
    // One player file with many typed values at once, each different from the built-in one. The
    // second player's values differ from the first player's, so a mix-up of the two indexes would
    // show.
    TempTree tree;
    GameConfig game;
    game.config_path = tree.write("game.toml", "").string();
    UserSettings player;
    player.has_aspect_ratio = true;
    player.aspect_num = 16;
    player.aspect_den = 10;
    player.has_jogcon_force_feedback = true;
    player.jogcon_force_feedback = true;
    player.has_player_device[0] = true;
    player.player_device[0] = "mouse";
    // The second player's values stay with the second player.
    player.has_player_device[1] = player.has_player_mode[1] = player.has_player_deadzone[1] = true;
    player.player_device[1] = "gamepad";
    player.player_mode[1] = 2;
    player.player_deadzone[1] = 99;
    player.has_player_deadzone[0] = true;
    player.player_deadzone[0] = 1234;
    player.has_mouse_sensitivity = true;
    player.mouse_sensitivity = 2.5;
    player.has_mouse_capture = true;
    player.mouse_capture = false;
    Merged m = merge(&game, &player, {});
    EXPECT_EQ(m.config.aspect_num, 16);
    EXPECT_EQ(m.config.aspect_den, 10);
    EXPECT_TRUE(m.config.jogcon_force_feedback);
    EXPECT_EQ(m.config.p1_device, "mouse");
    // The file names no pad mode for the first player, so the built-in mode has to stay and must
    // not become the second player's 2.
    EXPECT_EQ(m.config.p1_mode, 1);
    EXPECT_EQ(m.config.p1_deadzone, 1234);
    EXPECT_EQ(m.config.mouse_sensitivity, 2.5);
    EXPECT_TRUE(m.config.mouse_sensitivity_chosen);
    EXPECT_FALSE(m.config.mouse_capture);
    EXPECT_TRUE(m.config.mouse_capture_chosen);
    UserSettings second;
    second.has_player_device[1] = second.has_player_mode[1] = second.has_player_deadzone[1] = true;
    second.player_device[1] = "gamepad";
    second.player_mode[1] = 2;
    second.player_deadzone[1] = 99;
    // The first player's values count only where the file named them.
    second.player_device[0] = "mouse";
    second.player_mode[0] = 3;
    second.player_deadzone[0] = 555;
    const Merged other = merge(&game, &second, {});
    EXPECT_EQ(other.config.p1_device, "keyboard");
    EXPECT_EQ(other.config.p1_mode, 1);
    EXPECT_EQ(other.config.p1_deadzone, 3277);
    const Merged plain = merge(&game, nullptr, {});
    EXPECT_FALSE(plain.config.mouse_sensitivity_chosen);
    EXPECT_FALSE(plain.config.mouse_capture_chosen);
    EXPECT_FALSE(plain.config.renderer_chosen);
    EXPECT_EQ(plain.config.aspect_num, 4);

    // The game turns the force feedback on; the player's own switch turns it off.
    game.runtime.experimental_jogcon_force_feedback = true;
    // This takes a false value from the player over a true one from the game: the present flag
    // decides, not whether the setting is on.
    player.jogcon_force_feedback = false;
    EXPECT_FALSE(merge(&game, &player, {}).config.jogcon_force_feedback);

    // The speed is rounded to the nearest tenth, with halves going up, and held within 1 and 5.
    // 2.25 becomes 2.3 and 1.04 becomes 1.0, 0.5 is raised to 1 and 7 lowered to 5. NaN and
    // infinity are not clamped but dropped, which leaves the built-in 4.0.
    const std::pair<double, double> speeds[] = {{2.25, 2.3}, {1.04, 1.0}, {1.05, 1.1}, {0.5, 1.0}, {7, 5.0},
                                                {5, 5.0},    {1, 1.0},    {std::nan(""), 4.0}, {INFINITY, 4.0}};
    for (const auto& [value, speed] : speeds) {
        UserSettings p;
        p.has_fast_forward_speed = true;
        p.fast_forward_speed = value;
        EXPECT_DOUBLE_EQ(merge(&game, &p, {}).config.fast_forward_speed, speed) << value;
    }
    EXPECT_EQ(merge(&game, nullptr, {}).config.fast_forward_speed, 4.0);
}

// Variables read as numbers keep their fractions where the member is real;
// the thread counts and the interpolation rate have edges of their own.
TEST(SessionSettings, EnvironmentNumbersAndTheirEdges)
{
    TempTree tree;
    GameConfig game;
    game.config_path = tree.write("game.toml", "").string();
    game.runtime.frame_interpolation_fps = 120;
    // A real member keeps the fraction, while in the line below an integer member cuts "8.9" down
    // to 8 and does not round it to 9.
    EXPECT_FLOAT_EQ(merge(&game, nullptr, {}, {{"PSX_PGXP_DEPTH_THRESHOLD", "12.5"}}).config.pgxp_depth_threshold, 12.5f);
    EXPECT_EQ(merge(&game, nullptr, {}, {{"PSX_ANISO", "8.9"}}).config.anisotropic_filtering, 8);
    EXPECT_EQ(merge(&game, nullptr, {}, {{"PSX_ANISO", "16"}}).config.anisotropic_filtering, 16);
    struct Case {
        const char* name;
        const char* text;
        int32_t SessionConfig::* member;
        int32_t expected;
    };
    // Tries the thread counts at 1, the lowest number they accept, and below it. The interpolation
    // rate is accepted from 90 upwards, so 89 and -1 leave the game's 120.
    const Case cases[] = {
        {"PSX_PRESENT_THREAD_SLOTS", "1", &SessionConfig::present_thread_slots, 1},
        {"PSX_PRESENT_THREAD_SLOTS", "-2", &SessionConfig::present_thread_slots, 3},
        {"PSX_RENDER_THREAD_FRAMES", "1", &SessionConfig::render_thread_frames, 1},
        {"PSX_RENDER_THREAD_FRAMES", "0", &SessionConfig::render_thread_frames, 2},
        {"PSX_RENDER_THREAD_FRAMES", "3", &SessionConfig::render_thread_frames, 3},
        // Decimal numbers of two digits.
        {"PSX_PRESENT_THREAD_SLOTS", "12", &SessionConfig::present_thread_slots, 12},
        {"PSX_RENDER_THREAD_FRAMES", "10", &SessionConfig::render_thread_frames, 10},
        {"PSX_FRAME_INTERPOLATION_FPS", "90", &SessionConfig::frame_interpolation_fps, 90},
        {"PSX_FRAME_INTERPOLATION_FPS", "89", &SessionConfig::frame_interpolation_fps, 120},
        {"PSX_FRAME_INTERPOLATION_FPS", "-1", &SessionConfig::frame_interpolation_fps, 120},
    };
    for (const Case& c : cases) {
        const Merged m = merge(&game, nullptr, {}, {{c.name, c.text}});
        EXPECT_EQ(m.config.*c.member, c.expected) << c.name << "=" << c.text;
    }
    // Both ends, 0 and 1, are accepted; a step past either leaves the built-in 0.5.
    for (const auto& [text, strength] : {std::pair{"0", 0.0}, {"1", 1.0}, {"-0.1", 0.5}, {"1.01", 0.5}})
        EXPECT_EQ(merge(&game, nullptr, {}, {{"PSX_SCANLINE_STRENGTH", text}}).config.scanline_strength, strength)
            << text;
    // An empty method is no method: nothing to report.
    EXPECT_EQ(merge(&game, nullptr, {}, {{"PSX_FRAME_GEN_METHOD", ""}}).err, "");

    // A switch row over a number member reads -1 (left to the device) and 0 as off.
    const LumivaneV4::SessionSetting* timing = LumivaneV4::session_setting_named("runtime.gpu_draw_timing");
    ASSERT_NE(timing, nullptr);
    SessionConfig c = LumivaneV4::session_config_defaults();
    // Goes from the field to the text only: numbers above 0 read as "true", so 2 is on as well,
    // and the two kinds of off, -1 and 0, read alike.
    for (const auto& [value, text] : {std::pair{-1, "false"}, {0, "false"}, {1, "true"}, {2, "true"}}) {
        c.gpu_draw_timing = value;
        EXPECT_EQ(LumivaneV4::session_setting_text(*timing, c), text) << value;
    }
    // The return value is 1 for a number taken and 0 for a refusal, including a null text and a
    // null place for the result. The 7 is a start value that no text below contains, so the first
    // accepted parse is seen to write.
    double scale = 7;
    EXPECT_EQ(LumivaneV4::psx_projection_scale_parse(nullptr, &scale), 0);
    EXPECT_EQ(LumivaneV4::psx_projection_scale_parse("2", nullptr), 0);
    EXPECT_EQ(LumivaneV4::psx_projection_scale_parse("1e-999", &scale), 0);
    // A result below the normal range is a range error, though it is above 0.
    EXPECT_EQ(LumivaneV4::psx_projection_scale_parse("1e-310", &scale), 0);
    // Any mix of the six C white-space characters may follow the number. From here scale is 2, and
    // the refused texts below must leave it so.
    EXPECT_EQ(LumivaneV4::psx_projection_scale_parse("2\t\n\r\f\v ", &scale), 1);
    EXPECT_EQ(scale, 2.0);
    EXPECT_EQ(LumivaneV4::psx_projection_scale_parse("3 x", &scale), 0);
    EXPECT_EQ(scale, 2.0);
    for (const char* text : {"0", "-1", "8.0001", "nan", "inf"}) {
        EXPECT_EQ(LumivaneV4::psx_projection_scale_parse(text, &scale), 0) << text;
        EXPECT_EQ(scale, 2.0) << text;
    }
    // The upper bound itself is accepted, and the changed value shows that refusals before it have
    // not stopped later writes.
    EXPECT_EQ(LumivaneV4::psx_projection_scale_parse("8", &scale), 1);
    EXPECT_EQ(scale, 8.0);
}

namespace {

// A value of the member's type that differs from `now`.
template <typename T>
T another(const T& now)
{
    // The branches are chosen at compile time, because "now + 7" would not compile for the
    // renderer and would not give the other value of a bool. The 0.375 added to real numbers is
    // 3/8, which binary floating point holds exactly.
    if constexpr (std::is_same_v<T, bool>)
        return !now;
    else if constexpr (std::is_same_v<T, std::string>)
        return now + "x";
    else if constexpr (std::is_same_v<T, RendererKind>)
        return now == RendererKind::Vulkan ? RendererKind::Software
                                                       : RendererKind::Vulkan;
    else if constexpr (std::is_floating_point_v<T>)
        return now + T(0.375);
    else
        return now + 7;
}

// Sets the record's member to another value and returns it as the session's field type would hold it; false when
// the row has no such pair.
template <typename Record>
bool set_another(Record& record, const LumivaneV4::SettingMember<Record>& member,
                 const LumivaneV4::SettingMember<SessionConfig>& field, const SessionConfig& base, SessionConfig& want)
{
    // Stays false when either member is monostate, or when the two types can neither be equal nor
    // converted as numbers. record and want are untouched in that case.
    bool done = false;
    std::visit(
        [&](auto m, auto f) {
            using None = std::monostate;
            // The visitor is compiled for each combination of the two variants' alternatives,
            // including the empty one, for which "record.*m" is not valid code. The compile-time
            // test removes those bodies.
            if constexpr (!std::is_same_v<decltype(m), None> && !std::is_same_v<decltype(f), None>) {
                using M = std::remove_cvref_t<decltype(record.*m)>;
                using F = std::remove_cvref_t<decltype(want.*f)>;
                if constexpr (std::is_same_v<M, F>) {
                    // The new value is derived from the session's default and not from the
                    // record's own, because the caller has to see the session field change.
                    record.*m = another(base.*f);
                    want.*f = record.*m;
                    done = true;
                } else if constexpr (std::is_arithmetic_v<M> && std::is_arithmetic_v<F>) {
                    // The change is made in the record's type and then converted the way the
                    // session would hold it. With a bool in the record and an int of -1 in the
                    // session, -1 reads as true, the other value is false, and 0 is expected.
                    // Changing the int first would ask for 6, which a bool cannot carry.
                    record.*m = static_cast<M>(another(static_cast<M>(base.*f)));
                    want.*f = static_cast<F>(record.*m);
                    done = true;
                }
            }
        },
        member, field);
    return done;
}

// Compares one field by the row's pointer to member. A row without a field gives false, so it
// cannot pass as a match by accident. Real numbers are compared exactly, which suits values that
// were made by the same conversion.
bool same_field(const LumivaneV4::SettingMember<SessionConfig>& field, const SessionConfig& a, const SessionConfig& b)
{
    bool same = false;
    std::visit(
        [&](auto f) {
            if constexpr (!std::is_same_v<decltype(f), std::monostate>) same = a.*f == b.*f;
        },
        field);
    return same;
}

}  // namespace

// Every row's member of the game's runtime tables, and every typed member of the
// player's file, reaches the row's session field, across types where they differ.
TEST(SessionSettings, EveryGameAndPlayerMemberReachesItsField)
{
    using LumivaneV4::kSessionSettingCount;
    using LumivaneV4::kSessionSettings;
    TempTree tree;
    const SessionConfig base = LumivaneV4::session_config_defaults();
    size_t game_rows = 0, player_rows = 0, converted = 0;
    for (size_t i = 0; i < kSessionSettingCount; ++i) {
        const LumivaneV4::SessionSetting& row = kSessionSettings[i];
        // A fresh game and a fresh player for each row: exactly one member is set away from its
        // default at a time, so a field that changes can be put down to that member.
        GameConfig game;
        game.config_path = tree.write("game.toml", "").string();
        SessionConfig want = base;
        if (set_another(game.runtime, row.from_game, row.field, base, want)) {
            ++game_rows;
            // Equal indexes mean the same kind of member on both sides, so this counts the rows
            // whose value passes through a conversion.
            if (row.from_game.index() != row.field.index()) ++converted;
            SessionConfig got = base;
            // Some values print a note when they are applied. The text is not checked in this test
            // and is kept out of the test's output.
            testing::internal::CaptureStdout();
            LumivaneV4::session_config_apply_game(game, got);
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(same_field(row.field, got, want)) << row.key << " from the game";
        }
        UserSettings player;
        want = base;
        // The pointer is tested first, since many rows have no typed player member. want is reset
        // above because the game's half of the loop may have changed it.
        if (row.from_player && set_another(player, row.from_player->value, row.field, base, want)) {
            ++player_rows;
            // The arrow binds before ".*", so this sets the flag member that the row's from_player
            // names. Without the flag the player's value would count as not given.
            player.*row.from_player->present = true;
            SessionConfig got = base;
            testing::internal::CaptureStdout();
            LumivaneV4::session_config_apply_player(player, true, got);
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(same_field(row.field, got, want)) << row.key << " from the player";
            if (row.chosen) {
                EXPECT_TRUE(got.*row.chosen) << row.key;
            }
        }
    }
    // Lower bounds, so that the loop cannot pass by finding no pairs at all. They leave room for
    // the table to grow, unlike the exact count of converted rows, which has to be updated when
    // such a row is added.
    EXPECT_GT(game_rows, 50u);
    EXPECT_GT(player_rows, 15u);
    EXPECT_EQ(converted, 3u) << "the rows whose game member and session field differ in type";
}

// The rows without a range take only their own words, and a refused text leaves the field as it was.
TEST(SessionSettings, EveryWordRowRefusesOtherTexts)
{
    using LumivaneV4::SettingKind;
    size_t tried = 0;
    for (size_t i = 0; i < LumivaneV4::kSessionSettingCount; ++i) {
        const LumivaneV4::SessionSetting& row = LumivaneV4::kSessionSettings[i];
        if (std::holds_alternative<std::monostate>(row.field)) continue;
        // Near misses for the word kinds: padding before or after, a capital letter, and "1" or
        // "yes" for true. A row accepts its own words and nothing looser.
        std::vector<std::string> texts = {"", "bogus", " true", "True", "1", "yes", "off ", "Opengl"};
        // Resolution rows have their own list, since some numbers are valid for them. Bare 0 and 1
        // are refused here, unlike in PSX_INTERNAL_RESOLUTION, whose separate reader accepts 2.
        if (row.kind == SettingKind::Resolution) texts = {"", "bogus", "0", "1", "8641", "1080P ", "-5", "2x2"};
        // Ranged rows are left to the test of their bounds, and text rows have no fixed words to
        // refuse.
        if (row.kind != SettingKind::Bool && row.kind != SettingKind::Choice && row.kind != SettingKind::Resolution &&
            row.kind != SettingKind::Renderer)
            continue;
        ++tried;
        SessionConfig c = LumivaneV4::session_config_defaults();
        const std::string kept = LumivaneV4::session_setting_text(row, c);
        for (const std::string& text : texts) {
            EXPECT_FALSE(LumivaneV4::session_setting_set_text(row, text, c)) << row.key << " " << text;
            EXPECT_EQ(LumivaneV4::session_setting_text(row, c), kept) << row.key << " " << text;
        }
    }
    EXPECT_GT(tried, 40u);
}

// What a run holds before any source speaks: every row at its built-in default, the pad mode analog and allowed,
// the aspect 4:3, and the renderer's and GPU's own switches and the environment's resolutions left unset.
TEST(SessionSettings, TheConfigurationNoSourceChanges)
{
    // The plain defaults and a merge without any source go through the same checks, so the steps
    // of the merge and its finish must not change anything when there is nothing to apply.
    for (const SessionConfig& c :
         {LumivaneV4::session_config_defaults(), merge(nullptr, nullptr, {}).config}) {
        EXPECT_EQ(c.aspect_num, 4);
        EXPECT_EQ(c.aspect_den, 3);
        EXPECT_EQ(c.direct_shortcut, -1);
        EXPECT_EQ(c.direct_button, -1);
        EXPECT_EQ(c.internal_resolution_env, 0);
        EXPECT_EQ(c.dynamic_resolution_env, -1);
        EXPECT_EQ(c.dynres_min_env, 0);
        EXPECT_EQ(c.texture_window_batching, -1);
        EXPECT_EQ(c.gpu_draw_timing, -1);
        EXPECT_EQ(c.locked_p1_mode, LumivaneV4::kPadModeAnalog);
        EXPECT_TRUE(c.analog_allowed);
        for (size_t i = 0; i < LumivaneV4::kSessionSettingCount; ++i) {
            const LumivaneV4::SessionSetting& row = LumivaneV4::kSessionSettings[i];
            // Rows without a built-in default or without a session field have nothing to compare.
            if (row.fallback && !std::holds_alternative<std::monostate>(row.field)) {
                EXPECT_EQ(LumivaneV4::session_setting_text(row, c), row.fallback) << row.key;
            }
        }
    }
}
