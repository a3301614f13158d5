// The launcher's binding stores over real files: the [KeyMap] editor, the
// gamepad profiles of input.ini, the keyboard bindings of keybinds.ini, the
// capture operations and the gamepad assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "launcher/bindings.h"
#include "launcher/sibling_binds.h"
#include "platform/ini_sections.h"
#include "tests/config/temp_tree.h"

namespace {

std::unique_ptr<LauncherModel> psx_model(TempTree& tree, int players = 2)
{
    auto m = std::make_unique<LauncherModel>();
    TolvikLauncherCGameInfo g{};
    g.title = "Brinefall 2";
    g.system_name = "PLAYSTATION";
    g.player_count = players;
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    static std::string config, keybinds;
    config = tree.path("config.ini").string();
    keybinds = tree.path("keybinds.ini").string();
    launcher_binds_load(m.get(), config.c_str(), keybinds.c_str());
    return m;
}

TEST(LauncherKeyMap, IniEditorKeepsTheRestOfTheFile)
{
    TempTree tree;
    const std::string p = tree.path("config.ini").string();
    struct Case {
        const char* before;
        const char* key;
        const char* after;
    } cases[] = {
        {"[Video]\nscale = 2", "QuickSave", "[Video]\nscale = 2\n\n[KeyMap]\nQuickSave = F5\n"},
        {"[keymap]\r\nquicksave=F2\r\n[Other]\r\na = 1\r\n", "QuickSave", "[keymap]\nQuickSave = F5\n[Other]\na = 1\n"},
        {"[KeyMap]\n# QuickSave = F9\nTurbo = Tab\n", "QuickSave", "[KeyMap]\nQuickSave = F5\nTurbo = Tab\n"},
        {"[KeyMap]\nTurbo = Tab\n\n\n[Other]\n", "QuickSave", "[KeyMap]\nTurbo = Tab\nQuickSave = F5\n\n\n[Other]\n"},
        // Blanks before the key and around the equals sign, spaces or tabs.
        {"[KeyMap]\n \tQuickSave\t =F2\n", "QuickSave", "[KeyMap]\nQuickSave = F5\n"},
        // The active line wins over a commented one; a commented one may be indented.
        {"[KeyMap]\n# QuickSave = F9\nQuickSave = F2\n", "QuickSave", "[KeyMap]\n# QuickSave = F9\nQuickSave = F5\n"},
        {"[KeyMap]\nTurbo = Tab\n  #\tQuickSave = F9\n", "QuickSave", "[KeyMap]\nTurbo = Tab\nQuickSave = F5\n"},
        // Only a hash sign comments; other keys, even with the same start, are not this one.
        {"[KeyMap]\n;QuickSave = F9\n", "QuickSave", "[KeyMap]\n;QuickSave = F9\nQuickSave = F5\n"},
        {"[KeyMap]\nQuickSaveSlot = 3\nXuickSave = 1\nQuickSave F2\n#QuickSaveX = 1\n", "QuickSave",
         "[KeyMap]\nQuickSaveSlot = 3\nXuickSave = 1\nQuickSave F2\n#QuickSaveX = 1\nQuickSave = F5\n"},
        // The section by its whole name; the first of two; another section's line of the key is not touched.
        {"[XeyMap]\nQuickSave = F2\n[KeyMapOld]\nQuickSave = F2\n", "QuickSave",
         "[XeyMap]\nQuickSave = F2\n[KeyMapOld]\nQuickSave = F2\n\n[KeyMap]\nQuickSave = F5\n"},
        {"[Other]\nQuickSave = F2\n[KeyMap]\nA = 1\n[Next]\n[KeyMap]\nQuickSave = F2\n", "QuickSave",
         "[Other]\nQuickSave = F2\n[KeyMap]\nA = 1\nQuickSave = F5\n[Next]\n[KeyMap]\nQuickSave = F2\n"},
        // An empty or blank body takes the line first; a file ending in an empty line gets no second one.
        {"[KeyMap]\n  \n\t\n[Other]\n", "QuickSave", "[KeyMap]\nQuickSave = F5\n  \n\t\n[Other]\n"},
        {"[KeyMap]", "QuickSave", "[KeyMap]\nQuickSave = F5\n"},
        {"[Video]\nscale = 2\n\n", "QuickSave", "[Video]\nscale = 2\n\n[KeyMap]\nQuickSave = F5\n"},
        {"", "QuickSave", "[KeyMap]\nQuickSave = F5\n"},
        // Only the first line of the key changes.
        {"[KeyMap]\nQuickSave = F1\nQuickSave = F2\n", "QuickSave", "[KeyMap]\nQuickSave = F5\nQuickSave = F2\n"},
    };
    for (const Case& c : cases) {
        tree.write("config.ini", c.before);
        ASSERT_TRUE(launcher_ini_kv_write(p.c_str(), "KeyMap", c.key, "F5"));
        EXPECT_EQ(TempTree::read(p), c.after) << c.before;
    }

    // A line is cut at 767 characters.
    std::filesystem::remove(p);
    ASSERT_TRUE(launcher_ini_kv_write(p.c_str(), "KeyMap", "Rewind", std::string(800, 'x').c_str()));
    EXPECT_EQ(TempTree::read(p), "[KeyMap]\nRewind = " + std::string(767 - 9, 'x') + "\n");
    std::filesystem::remove(p);
    ASSERT_TRUE(launcher_ini_kv_write(p.c_str(), "KeyMap", "Rewind", nullptr)) << "a missing file is made";
    EXPECT_EQ(TempTree::read(p), "[KeyMap]\nRewind = \n");
    EXPECT_FALSE(launcher_ini_kv_write(nullptr, "KeyMap", "Rewind", "F8"));
    EXPECT_FALSE(launcher_ini_kv_write("", "KeyMap", "Rewind", "F8"));
    EXPECT_FALSE(launcher_ini_kv_write(p.c_str(), nullptr, "Rewind", "F8"));
    EXPECT_FALSE(launcher_ini_kv_write(p.c_str(), "KeyMap", nullptr, "F8"));
    EXPECT_EQ(TempTree::read(p), "[KeyMap]\nRewind = \n");

    // A binding file that is there but cannot be read (here: beyond the size
    // the editors read) is left as it is, not rewritten from nothing.
    const std::string huge = "[Video]\n" + std::string(5u << 20, '#') + "\n";
    for (const char* name : {"config.ini", "keybinds.ini"}) {
        tree.write(name, huge);
        const std::string path = tree.path(name).string();
        EXPECT_FALSE(std::strcmp(name, "config.ini") == 0 ? launcher_ini_kv_write(path.c_str(), "KeyMap", "QuickSave", "F5")
                                                          : psx_kb_write_ini(path.c_str()))
            << name;
        EXPECT_EQ(TempTree::read(path).size(), huge.size()) << name;
    }
}

TEST(LauncherKeyMap, HotkeyListsReadAndWritten)
{
    TempTree tree;
    tree.write("config.ini", "[Audio]\nvolume = 5\n[keymap]\nquicksave=F2 # mine\nRewind = (unbound)\n");
    auto m = psx_model(tree);
    EXPECT_STREQ(m->hotkey_texts[18], "F2");
    EXPECT_STREQ(m->hotkey_texts[14], "(unbound)");
    EXPECT_STREQ(m->hotkey_texts[0], "F11,Alt+Return,Ctrl+F");  // the psx default

    char chords[4][64];
    EXPECT_EQ(launcher_binds_hotkey_slots(m.get(), 0, chords), 3);
    EXPECT_STREQ(chords[2], "Ctrl+F");

    const int32_t f6 = 0x4000003F;  // SDL's key code of F6
    launcher_binds_set_hotkey_slot(m.get(), 18, 0, f6, 0x0040);
    launcher_binds_set_hotkey_slot(m.get(), 18, 2, f6, 0);  // beyond the count: refused
    launcher_binds_set_hotkey_slot(m.get(), 18, 1, f6, 0x0001 | 0x0100);
    EXPECT_STREQ(m->hotkey_texts[18], "Ctrl+F6,Alt+Shift+F6");
    launcher_binds_set_hotkey_slot(m.get(), 18, 0, 0, 0);
    launcher_binds_set_hotkey_slot(m.get(), 18, 0, 0, 0);
    EXPECT_STREQ(m->hotkey_texts[18], "(unbound)");
    EXPECT_EQ(TempTree::read(tree.path("config.ini")), "[Audio]\nvolume = 5\n[keymap]\nQuickSave = None\nRewind = (unbound)\n");

    launcher_binds_reset_hotkeys(m.get(), 1u << 18);
    EXPECT_STREQ(m->hotkey_texts[18], "F5");

    EXPECT_TRUE(launcher_binds_hotkeys_equal("ctrl+shift+F5", "Shift+Ctrl+F5"));
    EXPECT_FALSE(launcher_binds_hotkeys_equal("Ctrl+F5", "F5"));
    EXPECT_FALSE(launcher_binds_hotkeys_equal("Ctrl+NoSuchKey", "Ctrl+NoSuchKey"));
}

// The reader: blanks, comments and letter case as a player writes them, and
// only the [KeyMap] section's own keys.
TEST(LauncherKeyMap, ReaderTakesOnlyTheSectionsOwnKeys)
{
    TempTree tree;
    tree.write("config.ini",
               "QuickSave = F1\n[KeyMap]\n  Turbo\t=\t Q , W # two\r\nPauseDimmed = X\nXewind = F3\n# Rewind = F2\n"
               "solarlive = NONE\nReset =\nQuickLoad\n\n[KeyMapOld]\nScanlines = F1\n[keymap]\nReplayRecord = F4\n"
               "[#]\nAnalogMode = F2\n[KeyMap]\nFullscreen = F2\nRewind = (UNBOUND)\n");
    auto m = psx_model(tree);
    struct Want {
        int row;
        const char* text;
    };
    for (const Want& w : {Want{4, "Q , W"}, Want{2, "Shift+P"}, Want{3, "X"}, Want{14, "(unbound)"}, Want{13, "(unbound)"},
                          Want{1, "(unbound)"}, Want{19, "Shift+F5"}, Want{20, "F6"}, Want{21, "F4"}, Want{5, ""},
                          Want{16, "Ctrl+L,F10"}, Want{18, "F5"}, Want{22, "F3"}, Want{0, "F2"}})
        EXPECT_STREQ(m->hotkey_texts[w.row], w.text) << w.row;

    // Another console takes the plain defaults.
    TempTree other;
    auto n = std::make_unique<LauncherModel>();
    TolvikLauncherCGameInfo g{};
    g.system_name = "SUPER NINTENDO";
    launcher_model_init(n.get(), nullptr, &g, nullptr);
    const std::string config = other.path("config.ini").string(), keybinds = other.path("keybinds.ini").string();
    launcher_binds_load(n.get(), config.c_str(), keybinds.c_str());
    EXPECT_STREQ(n->hotkey_texts[0], "Alt+Return");
    EXPECT_STREQ(n->hotkey_texts[16], "Ctrl+L");
    EXPECT_STREQ(launcher_hotkey_default(m.get(), 0), "F11,Alt+Return,Ctrl+F");
    EXPECT_STREQ(launcher_hotkey_default(nullptr, 0), "Alt+Return");
    EXPECT_STREQ(launcher_hotkey_default(m.get(), 27), "");
    EXPECT_STREQ(launcher_hotkey_default(m.get(), -1), "");
    reload_hotkey_display(nullptr);
    EXPECT_STREQ(launcher_hotkey_key(0), "Fullscreen");
    EXPECT_STREQ(launcher_hotkey_key(26), "CaptureMark");
    EXPECT_EQ(launcher_hotkey_key(27), nullptr);
    EXPECT_EQ(launcher_hotkey_key(-1), nullptr);
    EXPECT_STREQ(launcher_hotkey_name(0), "Fullscreen");
    EXPECT_STREQ(launcher_hotkey_name(27), "?");
    EXPECT_STREQ(launcher_hotkey_name(-1), "?");
}

// Slots of a list: at most four, empty and unbound pieces skipped; a slot is
// replaced, appended at the end, or removed, and the result written back.
TEST(LauncherKeyMap, SlotsAreReadReplacedAppendedAndRemoved)
{
    TempTree tree;
    tree.write("config.ini", "[KeyMap]\nTurbo = a, ,None,(UNBOUND),b,c,d,e\nRewind = A,B,C\n");
    auto m = psx_model(tree);
    char chords[4][64] = {};
    EXPECT_EQ(launcher_binds_hotkey_slots(m.get(), 4, chords), 4);
    EXPECT_STREQ(chords[0], "a");
    EXPECT_STREQ(chords[3], "d");
    EXPECT_EQ(launcher_binds_hotkey_slots(m.get(), 4, nullptr), 4);
    EXPECT_EQ(launcher_binds_hotkey_slots(m.get(), 27, chords), 0);
    EXPECT_EQ(launcher_binds_hotkey_slots(m.get(), -1, chords), 0);
    EXPECT_EQ(launcher_binds_hotkey_slots(nullptr, 4, chords), 0);

    const int32_t f6 = 0x4000003F;  // SDL's key code of F6
    const std::string before = TempTree::read(tree.path("config.ini"));
    for (const auto& [row, slot] : {std::pair{4, 4}, {14, 4}, {14, -1}, {4, -1}, {18, 2}, {27, 0}, {-1, 0}})
        launcher_binds_set_hotkey_slot(m.get(), row, slot, f6, 0);
    launcher_binds_set_hotkey_slot(nullptr, 14, 0, f6, 0);
    EXPECT_EQ(TempTree::read(tree.path("config.ini")), before) << "refused without effect";
    EXPECT_STREQ(m->hotkey_texts[4], "a, ,None,(UNBOUND),b,c,d,e");

    launcher_binds_set_hotkey_slot(m.get(), 14, 1, 0, 0);  // the middle one removed
    EXPECT_STREQ(m->hotkey_texts[14], "A,C");
    launcher_binds_set_hotkey_slot(m.get(), 14, 2, f6, 0x0080 | 0x0200 | 0x0002);  // appended, right-hand modifiers
    EXPECT_STREQ(m->hotkey_texts[14], "A,C,Ctrl+Alt+Shift+F6");
    launcher_binds_set_hotkey_slot(m.get(), 14, 3, f6, 0);
    launcher_binds_set_hotkey_slot(m.get(), 14, 0, f6, 0x0001);
    EXPECT_STREQ(m->hotkey_texts[14], "Shift+F6,C,Ctrl+Alt+Shift+F6,F6");
    EXPECT_EQ(TempTree::read(tree.path("config.ini")),
              "[KeyMap]\nTurbo = a, ,None,(UNBOUND),b,c,d,e\nRewind = Shift+F6,C,Ctrl+Alt+Shift+F6,F6\n");

    char out[64] = "stale";
    launcher_hotkey_chord(f6, 0x0040 | 0x0100, out, sizeof out);
    EXPECT_STREQ(out, "Ctrl+Alt+F6");
    launcher_hotkey_chord(f6, 0x0040, out, 5);
    EXPECT_STREQ(out, "Ctrl");
    launcher_hotkey_chord(0, 0x0040, out, sizeof out);
    EXPECT_STREQ(out, "");
    std::strcpy(out, "stale");
    launcher_hotkey_chord(0x7FFFFFF0, 0, out, sizeof out);
    EXPECT_STREQ(out, "") << "a key SDL has no name for";
    launcher_hotkey_chord(f6, 0, nullptr, 8);
    std::strcpy(out, "stale");
    launcher_hotkey_chord(f6, 0, out, 0);
    launcher_hotkey_chord(0, 0, out, 0);
    EXPECT_STREQ(out, "stale") << "no room: nothing written";
    launcher_hotkey_chord(f6, 0, out, 1);
    EXPECT_STREQ(out, "");

    // Resetting: the default list, "None" for an empty default, and a running capture ends.
    m->hotkey_capture = 1;
    launcher_binds_reset_hotkeys(nullptr, ~0u);
    launcher_binds_reset_hotkeys(m.get(), (1u << 14) | (1u << 5));
    EXPECT_EQ(m->hotkey_capture, 0);
    EXPECT_STREQ(m->hotkey_texts[14], "F8");
    EXPECT_STREQ(m->hotkey_texts[5], "(unbound)");
    EXPECT_STREQ(m->hotkey_texts[4], "a, ,None,(UNBOUND),b,c,d,e") << "not in the mask";
    EXPECT_EQ(TempTree::read(tree.path("config.ini")),
              "[KeyMap]\nTurbo = a, ,None,(UNBOUND),b,c,d,e\nRewind = F8\nWindowBigger = None\n");

    // Hotkey 0 takes a slot like any other, and a reset of every bit writes all 27 defaults.
    launcher_binds_set_hotkey_slot(m.get(), 0, 0, f6, 0);
    EXPECT_STREQ(m->hotkey_texts[0], "F6,Alt+Return,Ctrl+F");
    launcher_binds_reset_hotkeys(m.get(), ~0u);
    EXPECT_STREQ(m->hotkey_texts[0], "F11,Alt+Return,Ctrl+F");
    EXPECT_STREQ(m->hotkey_texts[4], "Tab");
    const std::string all = TempTree::read(tree.path("config.ini"));
    EXPECT_NE(all.find("\nFullscreen = F11,Alt+Return,Ctrl+F\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\nCaptureMark = Ctrl+M\n"), std::string::npos) << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 28) << all;

    EXPECT_EQ(launcher_binds_hotkeys_equal("ctrl+shift+F5", "Shift+Ctrl+F5"), 1);
    EXPECT_TRUE(launcher_binds_hotkeys_equal("  Ctrl+F5 ", "ctrl+f5"));
    EXPECT_FALSE(launcher_binds_hotkeys_equal("Alt+F5", "Ctrl+F5"));
    EXPECT_FALSE(launcher_binds_hotkeys_equal("Shift+F5", "Alt+F5"));
    EXPECT_FALSE(launcher_binds_hotkeys_equal("F5", "F6"));
    EXPECT_FALSE(launcher_binds_hotkeys_equal("Ctrl+", "Ctrl+"));
    EXPECT_FALSE(launcher_binds_hotkeys_equal(nullptr, "F5"));
    EXPECT_FALSE(launcher_binds_hotkeys_equal("F5", ""));
}

TEST(LauncherPadProfiles, ReadsRepairsAndKeepsOtherSections)
{
    TempTree tree;
    const std::string p = tree.path("input.ini").string();
    // An older layout without stick directions: rewritten, keeping the game's
    // section and comments but not its empty lines.
    tree.write("input.ini",
               "; mine\n[controller]\nenabled = true\n\n[mapping]\ncross = A, X\nl2 = Disabled\nsquare = none\n"
               "[mapping.0300abcd]\nup = dpdown\ndown = dpdown\nname = Pad One\n");
    tui_psx_pad_binds_init(p.c_str());
    const std::string text = TempTree::read(p);
    EXPECT_EQ(text.rfind("; mine\n[controller]\nenabled = true\n[gamepads]\n0300abcd = Pad One\n\n[mapping]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\ncross     = a, x\n"), std::string::npos) << text;  // the whole list survives
    EXPECT_NE(text.find("\nl2        = none\n"), std::string::npos);
    EXPECT_NE(text.find("\nls_up     = lefty-\n"), std::string::npos);
    EXPECT_NE(text.find("[mapping.0300abcd]\ndeadzone  = 10\nname_custom = 0\nup        = dpup\n"), std::string::npos)
        << "the crossed direction is repaired";

    char out[64];
    tui_psx_pad_binds_label(p.c_str(), "0300abcd", 6, out, sizeof out);
    EXPECT_STREQ(out, "a, x");  // from the default mapping
    tui_psx_pad_binds_label(p.c_str(), "0300abcd", 40, out, sizeof out);
    EXPECT_STREQ(out, "(unbound)");

    // Names: "Gamepad" is never taken, and a custom name is never replaced.
    tui_psx_pad_binds_remember(p.c_str(), "0300abcd", "Gamepad", -1);
    tui_psx_pad_binds_name(p.c_str(), "0300abcd", out, sizeof out);
    EXPECT_STREQ(out, "Pad One");
    tui_psx_pad_binds_rename(p.c_str(), "0300abcd", "Mine");
    tui_psx_pad_binds_remember(p.c_str(), "0300abcd", "Other", 30);
    tui_psx_pad_binds_name(p.c_str(), "0300abcd", out, sizeof out);
    EXPECT_STREQ(out, "Mine");
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "0300abcd"), 30);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "unknown"), 10);

    tui_psx_pad_binds_save_profile(p.c_str(), "030000005e040000ea02000010010000", "Gamepad", 0, -1);
    char id[40], name[64];
    ASSERT_TRUE(tui_psx_pad_binds_known_at(p.c_str(), 1, id, sizeof id, name, sizeof name));
    EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "10010000");
    EXPECT_EQ(tui_psx_pad_binds_known_count(p.c_str()), 2);
    tui_psx_pad_binds_delete(p.c_str(), "0300abcd");
    EXPECT_EQ(tui_psx_pad_binds_known_count(p.c_str()), 1);
    EXPECT_NE(TempTree::read(p).find("; mine\n[controller]\n"), std::string::npos);

    tui_pad_binds_sibling_path("/cfg/keybinds.ini", "input.ini", out, sizeof out);
    EXPECT_STREQ(out, "/cfg/input.ini");
    tui_pad_binds_sibling_path("keybinds.ini", "input.ini", out, sizeof out);
    EXPECT_STREQ(out, "input.ini");
    tui_pad_binds_sibling_path("/cfg/keybinds.ini", "", out, sizeof out);
    EXPECT_STREQ(out, "");

    // Another file is read anew, not served from the one read before.
    const std::string q = tree.path("other_input.ini").string();
    tree.write("other_input.ini", "[mapping.0300ffff]\nname = Pad Two\n");
    EXPECT_EQ(tui_psx_pad_binds_known_count(q.c_str()), 1);
    tui_psx_pad_binds_name(q.c_str(), "0300ffff", out, sizeof out);
    EXPECT_STREQ(out, "Pad Two");
    EXPECT_EQ(tui_psx_pad_binds_known_count(p.c_str()), 1);
}

// A source list keeps every item, trimmed and lower-cased; empty items and the
// words for "unbound" are dropped.
TEST(LauncherPadProfiles, SourceListsAreCleanedAndKeptWhole)
{
    TempTree tree;
    const std::string p = tree.write("input.ini", "[mapping]\ncross = A,, none, B , Disabled, c\ncircle = ,\n").string();
    tui_psx_pad_binds_init(p.c_str());
    char out[64];
    tui_psx_pad_binds_label(p.c_str(), "", 6, out, sizeof out);
    EXPECT_STREQ(out, "a, b, c");
    const std::string text = TempTree::read(p);
    EXPECT_NE(text.find("\ncross     = a, b, c\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ncircle    = none\n"), std::string::npos) << text;
}

// A small layout of the generic store: a button before the directions whose key
// is longer than the narrowest column, and one more key and default past its count.
const char* const kTestPadKeys[7] = {"long_key_name", "up", "down", "left", "right", "fire", "past_the_count_key"};
const char* const kTestPadDefaults[7] = {"a", "dpup", "dpdown", "dpleft", "dpright", "start", "back"};
const TuiPadSpec kTestPadSpec = {kTestPadKeys, kTestPadDefaults, 6, 4, 15, 0, "; test pad\n\n", nullptr, 1};

std::string label(const char* path, const char* id, int button)
{
    char out[64];
    tui_pad_binds_label(&kTestPadSpec, path, id, button, out, sizeof out);
    return out;
}

// The rewritten file, whole: kept lines, the named pads, the default mapping and
// every profile in slot order, with the key column as wide as the longest key.
TEST(LauncherPadProfiles, AnotherLayoutIsReadRepairedAndWrittenWhole)
{
    TempTree tree;
    const std::string p = tree.write("pads.ini",
                                     "; kept comment\n[gamepads] ; id = name\n0300AA =Pad A\n; 0300bb = Old\n# 0300cc = Old\n0300dd\n"
                                     "[Other]\nx = 1\n\n[mapping.]\ny = 2\n"
                                     "[mapping.0300aa]\ndeadzone = 150\nname_custom = 1\nup = start\nnot a line\n"
                                     "[Mapping.b]\nname = B\nname = Later\nDeadZone = -5\ndown = dpleft\n# up = dpleft\n"
                                     "[MAPPING]\nlong_key_name = B, none, A\nUP = dpdown\ndown = dpdown\nleft = dpright\n"
                                     "right = dpleft\nfire = dpup\npast_the_count_key = x\n")
                              .string();
    tui_pad_binds_init(&kTestPadSpec, p.c_str());
    const std::string rows_default = "long_key_name = b, a\nup            = dpup\ndown          = dpdown\n"
                                     "left          = dpright\nright         = dpleft\nfire          = dpup\n\n";
    const std::string rows_b = "long_key_name = a\nup            = dpup\ndown          = dpdown\nleft          = dpleft\n"
                               "right         = dpright\nfire          = start\n\n";
    // Up in the default mapping held down's own default and is repaired; left and right are swapped and stay;
    // a button past the directions is no direction. In b, down held left's default.
    EXPECT_EQ(TempTree::read(p), "; kept comment\n[Other]\nx = 1\n[mapping.]\ny = 2\n[gamepads]\n0300aa = Pad A\nb = B\n\n"
                                 "[mapping]\n" + rows_default +
                                     "[mapping.0300aa]\ndeadzone      = 100\nname_custom   = 1\nlong_key_name = a\n"
                                     "up            = start\ndown          = dpdown\nleft          = dpleft\n"
                                     "right         = dpright\nfire          = start\n\n"
                                     "[mapping.b]\ndeadzone      = 0\nname_custom   = 0\n" + rows_b);
    EXPECT_EQ(tui_pad_binds_known_count(&kTestPadSpec, p.c_str()), 2);
    EXPECT_EQ(tui_pad_binds_deadzone(&kTestPadSpec, p.c_str(), "0300aa"), 100);
    EXPECT_EQ(tui_pad_binds_deadzone(&kTestPadSpec, p.c_str(), "b"), 0);
    EXPECT_EQ(tui_pad_binds_deadzone(&kTestPadSpec, p.c_str(), "unknown"), 15);
    EXPECT_EQ(tui_pad_binds_deadzone(&kTestPadSpec, p.c_str(), ""), 15) << "a free slot is no profile";
    EXPECT_EQ(tui_pad_binds_name_is_custom(&kTestPadSpec, p.c_str(), "0300aa"), 1);
    EXPECT_EQ(tui_pad_binds_name_is_custom(&kTestPadSpec, p.c_str(), "b"), 0);
    EXPECT_EQ(tui_pad_binds_name_is_custom(&kTestPadSpec, p.c_str(), nullptr), 0);
    // No layout is no store, while stores are still free.
    EXPECT_EQ(tui_pad_binds_deadzone(nullptr, p.c_str(), "b"), 0);
    EXPECT_EQ(tui_pad_binds_known_count(nullptr, p.c_str()), 0);

    // Labels: the profile's source, then the default mapping's, then the layout's own.
    EXPECT_EQ(label(p.c_str(), "0300aa", 1), "start");
    EXPECT_EQ(label(p.c_str(), "unknown", 0), "b, a");
    EXPECT_EQ(label(p.c_str(), nullptr, 5), "dpup");
    EXPECT_EQ(label(p.c_str(), "b", 6), "(unbound)") << "past the layout's count";
    EXPECT_EQ(label(p.c_str(), "b", -1), "(unbound)");
    char small[4];
    tui_pad_binds_label(&kTestPadSpec, p.c_str(), "b", 3, small, sizeof small);
    EXPECT_STREQ(small, "dpl");

    // Captured sources: a button by its name, an axis with its direction, nothing for anything else.
    struct Capture {
        int kind, index, direction;
        const char* source;
    } captures[] = {{1, 1, 0, "b"}, {2, 1, -1, "lefty-"}, {2, 0, 0, "leftx+"}, {2, 99, 1, "axis+"}, {1, 99, 0, "b, a"},
                    {0, 1, 0, "b, a"}};
    for (const Capture& c : captures) {
        tui_pad_binds_set(&kTestPadSpec, p.c_str(), "b", 0, c.kind, c.index, c.direction);
        EXPECT_EQ(label(p.c_str(), "b", 0), c.source) << c.kind << " " << c.index;
    }
    tui_pad_binds_set(&kTestPadSpec, p.c_str(), "b", 6, 1, 2, 0);
    tui_pad_binds_set(&kTestPadSpec, p.c_str(), "b", -1, 1, 2, 0);
    tui_pad_binds_set(&kTestPadSpec, p.c_str(), "", 0, 1, 2, 0);
    tui_pad_binds_set(&kTestPadSpec, p.c_str(), nullptr, 0, 1, 2, 0);
    EXPECT_EQ(tui_pad_binds_known_count(&kTestPadSpec, p.c_str()), 2) << "no profile without an id";
    EXPECT_NE(TempTree::read(p).find("[mapping.b]\ndeadzone      = 0\nname_custom   = 0\nlong_key_name = none\n"),
              std::string::npos)
        << TempTree::read(p);

    // A freed slot is taken whole by the next pad: no name, flag or deadzone of the one before. A new
    // profile starts from the default mapping where it has a source.
    tui_pad_binds_delete(&kTestPadSpec, p.c_str(), "0300aa");
    tui_pad_binds_delete(&kTestPadSpec, p.c_str(), "0300aa");
    tui_pad_binds_delete(&kTestPadSpec, p.c_str(), nullptr);
    tui_pad_binds_set(&kTestPadSpec, p.c_str(), "c", 2, 1, 0, 0);
    EXPECT_EQ(TempTree::read(p), "; kept comment\n[Other]\nx = 1\n[mapping.]\ny = 2\n[gamepads]\nb = B\n\n"
                                 "[mapping]\n" + rows_default +
                                     "[mapping.c]\ndeadzone      = 15\nname_custom   = 0\nlong_key_name = b, a\n"
                                     "up            = dpup\ndown          = a\nleft          = dpright\n"
                                     "right         = dpleft\nfire          = dpup\n\n"
                                     "[mapping.b]\ndeadzone      = 0\nname_custom   = 0\nlong_key_name = none\n" +
                                     rows_b.substr(rows_b.find("up ")));
    char id[8], name[32];
    ASSERT_EQ(tui_pad_binds_known_at(&kTestPadSpec, p.c_str(), 0, id, sizeof id, name, sizeof name), 1);
    EXPECT_STREQ(id, "c");
    EXPECT_STREQ(name, "Controller");
    ASSERT_EQ(tui_pad_binds_known_at(&kTestPadSpec, p.c_str(), 1, nullptr, 0, name, sizeof name), 1);
    EXPECT_STREQ(name, "B");
    EXPECT_EQ(tui_pad_binds_known_at(&kTestPadSpec, p.c_str(), 2, id, sizeof id, name, sizeof name), 0);
    EXPECT_EQ(tui_pad_binds_known_at(&kTestPadSpec, p.c_str(), -1, id, sizeof id, name, sizeof name), 0);
    EXPECT_EQ(tui_pad_binds_known_at(&kTestPadSpec, p.c_str(), 1, id, sizeof id, nullptr, 0), 1);
    EXPECT_STREQ(id, "b");

    // Without a named pad there is no list; a reset takes the layout's defaults, not the default mapping.
    tui_pad_binds_delete(&kTestPadSpec, p.c_str(), "b");
    tui_pad_binds_reset(&kTestPadSpec, p.c_str(), "c");
    tui_pad_binds_reset(&kTestPadSpec, p.c_str(), "");
    EXPECT_EQ(TempTree::read(p), "; kept comment\n[Other]\nx = 1\n[mapping.]\ny = 2\n[mapping]\n" + rows_default +
                                     "[mapping.c]\ndeadzone      = 15\nname_custom   = 0\n" + rows_b);
}

// Names, flags and deadzones through the operations that set them, ids of every
// length, and the seventeenth pad that finds no slot.
TEST(LauncherPadProfiles, NamesDeadzonesAndTheSlotLimit)
{
    TempTree tree;
    const std::string p = tree.path("input.ini").string();
    tui_psx_pad_binds_init(p.c_str());
    const auto name_of = [&](const char* id) {
        char out[64];
        tui_psx_pad_binds_name(p.c_str(), id, out, sizeof out);
        return std::string(out);
    };
    tui_psx_pad_binds_remember(p.c_str(), "abcdefg", "Pad", 250);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "abcdefg"), 100);
    tui_psx_pad_binds_remember(p.c_str(), "abcdefg", "", 0);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "abcdefg"), 0);
    EXPECT_EQ(name_of("abcdefg"), "Pad");
    tui_psx_pad_binds_remember(p.c_str(), "abcdefg", "Other", -1);
    EXPECT_EQ(name_of("abcdefg"), "Other") << "a name that is not custom follows the pad";
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "abcdefg"), 0);

    tui_psx_pad_binds_save_profile(p.c_str(), "abcdefg", "", 1, 250);
    EXPECT_EQ(name_of("abcdefg"), "Other");
    EXPECT_EQ(tui_psx_pad_binds_name_is_custom(p.c_str(), "abcdefg"), 1);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "abcdefg"), 100);
    tui_psx_pad_binds_save_profile(p.c_str(), "abcdefg", "Named", 0, -3);
    EXPECT_EQ(name_of("abcdefg"), "Named");
    EXPECT_EQ(tui_psx_pad_binds_name_is_custom(p.c_str(), "abcdefg"), 0);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "abcdefg"), 10);
    tui_psx_pad_binds_save_profile(p.c_str(), "abcdefg", nullptr, 0, 0);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "abcdefg"), 0);

    // A custom name with an empty text is taken by the next remember.
    tui_psx_pad_binds_save_profile(p.c_str(), "abcdefgh", nullptr, 1, -1);
    tui_psx_pad_binds_remember(p.c_str(), "abcdefgh", "Seen", -1);
    EXPECT_EQ(name_of("abcdefgh"), "Seen");
    tui_psx_pad_binds_rename(p.c_str(), "abcdefgh", "");
    tui_psx_pad_binds_rename(p.c_str(), "", "Lost");
    tui_psx_pad_binds_rename(p.c_str(), nullptr, "Lost");
    tui_psx_pad_binds_rename(p.c_str(), "abcdefgh", nullptr);
    tui_psx_pad_binds_remember(p.c_str(), "abcdefgh", nullptr, -1);
    EXPECT_EQ(name_of("abcdefgh"), "Seen");
    // A custom name of one letter is a name like any other.
    tui_psx_pad_binds_rename(p.c_str(), "abcdefgh", "Q");
    EXPECT_NE(TempTree::read(p).find("abcdefgh = Q\n"), std::string::npos) << TempTree::read(p);
    EXPECT_NE(TempTree::read(p).find("[mapping.abcdefgh]\ndeadzone  = 10\nname_custom = 1\n"), std::string::npos);
    tui_psx_pad_binds_remember(p.c_str(), "abcdefgh", "Seen", -1);
    EXPECT_EQ(name_of("abcdefgh"), "Q");
    tui_psx_pad_binds_rename(p.c_str(), "abcdefgh", "Seen");
    tui_psx_pad_binds_save_profile(p.c_str(), "abcdefgh", nullptr, 0, -1);
    EXPECT_EQ(tui_psx_pad_binds_known_count(p.c_str()), 2);
    EXPECT_EQ(name_of("nobody"), "");

    // Display names: the id's last eight characters once it is longer than seven.
    tui_psx_pad_binds_save_profile(p.c_str(), "abcdefg", "Gamepad", 0, -1);
    tui_psx_pad_binds_save_profile(p.c_str(), "abcdefgh", "Gamepad", 0, -1);
    char id[40], name[64];
    ASSERT_TRUE(tui_psx_pad_binds_known_at(p.c_str(), 0, id, sizeof id, name, sizeof name));
    EXPECT_STREQ(name, "Controller");
    ASSERT_TRUE(tui_psx_pad_binds_known_at(p.c_str(), 1, id, sizeof id, name, sizeof name));
    EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "abcdefgh");

    // Ids are kept to 39 characters, from the list and from a section alike.
    const std::string long_id(45, 'e');
    tree.write("long.ini", "[gamepads]\n" + long_id + " = Long\n[mapping." + std::string(44, 'f') + "]\nup = dpdown\n");
    const std::string q = tree.path("long.ini").string();
    EXPECT_EQ(tui_psx_pad_binds_known_count(q.c_str()), 2);
    char name2[64];
    tui_psx_pad_binds_name(q.c_str(), std::string(39, 'e').c_str(), name2, sizeof name2);
    EXPECT_STREQ(name2, "Long");
    ASSERT_TRUE(tui_psx_pad_binds_known_at(q.c_str(), 1, id, sizeof id, nullptr, 0));
    EXPECT_EQ(std::string(id), std::string(39, 'f'));

    // Sixteen pads fill the store; the seventeenth gets no profile and reads the default mapping.
    for (int i = 0; i < 18; ++i) {
        const std::string pad = "pad" + std::to_string(i);
        tui_psx_pad_binds_set(p.c_str(), pad.c_str(), 0, 1, 0, 0);
    }
    EXPECT_EQ(tui_psx_pad_binds_known_count(p.c_str()), 16);
    char out[32];
    tui_psx_pad_binds_label(p.c_str(), "pad13", 0, out, sizeof out);
    EXPECT_STREQ(out, "a");
    tui_psx_pad_binds_label(p.c_str(), "pad14", 0, out, sizeof out);
    EXPECT_STREQ(out, "dpup");
    tui_psx_pad_binds_remember(p.c_str(), "pad14", "Late", 40);
    tui_psx_pad_binds_save_profile(p.c_str(), "pad15", "Late", 1, 40);
    tui_psx_pad_binds_rename(p.c_str(), "pad16", "Late");
    tui_psx_pad_binds_reset(p.c_str(), "pad17");
    EXPECT_EQ(tui_psx_pad_binds_deadzone(p.c_str(), "pad14"), 10);
    EXPECT_EQ(TempTree::read(p).find("pad14"), std::string::npos);
    EXPECT_EQ(tui_psx_pad_binds_known_count(p.c_str()), 16);

    // The same holds for sections of a file: the seventeenth and its lines are dropped.
    std::string many;
    for (int i = 0; i < 17; ++i) many += "[mapping.file" + std::to_string(i) + "]\ndeadzone = 20\n";
    const std::string r = tree.write("many.ini", many).string();
    EXPECT_EQ(tui_psx_pad_binds_known_count(r.c_str()), 16);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(r.c_str(), "file16"), 10);

    // A button past either end of the layout is no change: the file is not even written again.
    const auto inode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t before = inode(p);
    tui_psx_pad_binds_set(p.c_str(), "pad0", 24, 1, 9, 0);
    tui_psx_pad_binds_set(p.c_str(), "pad0", -1, 1, 9, 0);
    EXPECT_EQ(inode(p), before);
    const std::string q2 = tree.path("layout.ini").string();
    tui_pad_binds_init(&kTestPadSpec, q2.c_str());
    const ino_t layout = inode(q2);
    tui_pad_binds_set(&kTestPadSpec, q2.c_str(), "pad0", 6, 1, 9, 0);
    EXPECT_EQ(inode(q2), layout);
}

// A file of the current layout is read and left as it is; the store follows the
// file when it is initialised again.
TEST(LauncherPadProfiles, ACurrentFileIsLeftAsItIs)
{
    TempTree tree;
    // Triangle is no direction, so its source may be a direction's default.
    const std::string text = "; hand comment\n\n[mapping]\n  ls_up = lefty-\nup = x\ntriangle = dpdown\ncross = b\n"
                             "circle = none\n\n\n[mapping.0300abcd]\nup = DPUP\n";
    const std::string p = tree.write("input.ini", text).string();
    tui_psx_pad_binds_init(p.c_str());
    EXPECT_EQ(TempTree::read(p), text);
    char out[32];
    tui_psx_pad_binds_label(p.c_str(), "0300abcd", 6, out, sizeof out);
    EXPECT_STREQ(out, "b");
    tui_psx_pad_binds_label(p.c_str(), "unknown", 6, out, sizeof out);
    EXPECT_STREQ(out, "b");
    tui_psx_pad_binds_label(p.c_str(), "unknown", 4, out, sizeof out);
    EXPECT_STREQ(out, "dpdown");
    tui_psx_pad_binds_label(p.c_str(), "unknown", 5, out, sizeof out);
    EXPECT_STREQ(out, "b") << "an unbound default shows the layout's own";
    char one[1] = {'x'};
    tui_psx_pad_binds_label(p.c_str(), "unknown", 5, one, sizeof one);
    EXPECT_EQ(one[0], '\0');
    one[0] = 'x';
    tui_psx_pad_binds_label(p.c_str(), "unknown", 5, one, 0);
    tui_psx_pad_binds_label(p.c_str(), "unknown", 5, nullptr, 8);
    EXPECT_EQ(one[0], 'x');

    // Every operation serves the path it has read from memory: an edit behind the store's back waits for
    // the next initialisation.
    const char* id = "0300abcd";
    const std::vector<std::function<void()>> ops = {
        [&] { tui_psx_pad_binds_label(p.c_str(), id, 6, out, sizeof out); },
        [&] { tui_psx_pad_binds_name(p.c_str(), id, out, sizeof out); },
        [&] { tui_psx_pad_binds_name_is_custom(p.c_str(), id); },
        [&] { tui_psx_pad_binds_deadzone(p.c_str(), id); },
        [&] { tui_psx_pad_binds_known_at(p.c_str(), 0, out, sizeof out, nullptr, 0); },
        [&] { tui_psx_pad_binds_known_count(p.c_str()); },
        [&] { tui_psx_pad_binds_set(p.c_str(), id, 0, 1, 11, 0); },
        [&] { tui_psx_pad_binds_reset(p.c_str(), id); },
        [&] { tui_psx_pad_binds_remember(p.c_str(), id, "Gamepad", -1); },
        [&] { tui_psx_pad_binds_save_profile(p.c_str(), id, nullptr, 0, -1); },
        [&] { tui_psx_pad_binds_rename(p.c_str(), id, "Pad"); },
        [&] { tui_psx_pad_binds_delete(p.c_str(), "nobody"); },
    };
    for (const auto& op : ops) {
        tree.write("input.ini", text + "[mapping.0300ffff]\n");
        op();
    }
    EXPECT_EQ(tui_psx_pad_binds_known_count(p.c_str()), 1) << "the same path is served from memory";
    tui_psx_pad_binds_init(p.c_str());
    EXPECT_EQ(tui_psx_pad_binds_known_count(p.c_str()), 2);

    // A file the store cannot read (a folder) is never replaced, and nothing of the file before is left.
    const std::string dir = tree.mkdir("folder.ini").string();
    tui_psx_pad_binds_init(dir.c_str());
    tui_psx_pad_binds_label(dir.c_str(), "0300abcd", 0, out, sizeof out);
    EXPECT_STREQ(out, "dpup");
    EXPECT_EQ(tui_psx_pad_binds_known_count(dir.c_str()), 0);
    tui_psx_pad_binds_set(dir.c_str(), "0300abcd", 0, 1, 0, 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    const std::string big = tree.write("big.ini", std::string(psx::kIniMaxBytes, ';') + "\n").string();
    tui_psx_pad_binds_init(big.c_str());
    tui_psx_pad_binds_set(big.c_str(), "0300abcd", 0, 1, 0, 0);
    EXPECT_EQ(std::filesystem::file_size(big), psx::kIniMaxBytes + 1) << "too large to read, so never rewritten";

    tui_pad_binds_sibling_path("/cfg/keybinds.ini", "input.ini", out, 8);
    EXPECT_STREQ(out, "/cfg/in");
    tui_pad_binds_sibling_path(nullptr, "input.ini", out, sizeof out);
    EXPECT_STREQ(out, "input.ini");
    tui_pad_binds_sibling_path("/keybinds.ini", nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
    tui_pad_binds_sibling_path("/keybinds.ini", "input.ini", out, sizeof out);
    EXPECT_STREQ(out, "/input.ini");
    one[0] = 'x';
    tui_pad_binds_sibling_path("/keybinds.ini", "input.ini", one, 0);
    tui_pad_binds_sibling_path("/keybinds.ini", "input.ini", nullptr, 8);
    tui_pad_binds_sibling_path("/keybinds.ini", "", one, 0);
    EXPECT_EQ(one[0], 'x');
    tui_pad_binds_sibling_path("/keybinds.ini", "input.ini", one, sizeof one);
    EXPECT_EQ(one[0], '\0');
}

// Four layouts claim the four stores; a fifth is refused and every operation of
// it answers as for an unknown pad without touching its file.
TEST(LauncherPadProfiles, AFifthLayoutFindsNoStore)
{
    TempTree tree;
    const std::string p = tree.path("input.ini").string();
    for (const TuiPadSpec* spec : {&kPsxPadSpec, &kSnesPadSpec, &kN64PadSpec, &kTestPadSpec})
        EXPECT_EQ(tui_pad_binds_known_count(spec, tree.path("claim.ini").c_str()), 0);
    static const TuiPadSpec fifth = {kTestPadKeys, kTestPadDefaults, 6, 4, 25, 0, "; fifth\n", nullptr, 1};
    tui_pad_binds_init(&fifth, p.c_str());
    tui_pad_binds_set(&fifth, p.c_str(), "0300aa", 0, 1, 0, 0);
    tui_pad_binds_remember(&fifth, p.c_str(), "0300aa", "Pad", 5);
    char out[32] = "x";
    tui_pad_binds_label(&fifth, p.c_str(), "0300aa", 0, out, sizeof out);
    EXPECT_STREQ(out, "(unbound)");
    EXPECT_EQ(tui_pad_binds_known_count(&fifth, p.c_str()), 0);
    EXPECT_EQ(tui_pad_binds_known_at(&fifth, p.c_str(), 0, out, sizeof out, nullptr, 0), 0);
    EXPECT_EQ(tui_pad_binds_deadzone(&fifth, p.c_str(), "0300aa"), 25);
    EXPECT_EQ(tui_pad_binds_deadzone(nullptr, p.c_str(), "0300aa"), 0);
    EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(LauncherKeyboardBinds, ReadsListsMouseAndKeepsPartlyBoundFiles)
{
    TempTree tree;
    const std::string p = tree.path("keybinds.ini").string();
    // Only directions and start: kept as it is, defaults fill the rest; the
    // runtime's own section survives every rewrite.
    tree.write("keybinds.ini", "# hand comment\n[player1]\nup = W\nstart = Return\n\n[guncon]\ntrigger = Mouse1\n");
    tui_psx_binds_init(p.c_str());
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, 0), 26u);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, 6), 27u);
    EXPECT_EQ(TempTree::read(p).rfind("# hand comment", 0), 0u) << "not rewritten on load";
    tui_psx_binds_save(p.c_str());
    EXPECT_EQ(TempTree::read(p).find("# hand comment"), std::string::npos) << "a rewrite drops the preamble";
    // A file without any player binding is written whole, its own sections kept: inputs named before the
    // first header, under a section of the runtime's or under [player0] bind no player and count for nothing.
    const std::string bare =
        tree.write("bare.ini", "cross = K\n[player0]\ncross = K\n[guncon]\ntrigger = Mouse1\ncross = K\n").string();
    EXPECT_EQ(psx_kb_load_ini(bare.c_str()), 0);
    tui_psx_binds_init(bare.c_str());
    EXPECT_NE(TempTree::read(bare).find("[player1]\n"), std::string::npos) << TempTree::read(bare);
    EXPECT_NE(TempTree::read(bare).find("trigger = Mouse1"), std::string::npos);

    tree.write("keybinds.ini", "[player1]\ncross = X, Space\nl1 = mouse3\nup = NONE\n[player7]\ncross = Q\n"
                               "[player9]\ncross = Z\nnot_an_input = Y\n[guncon]\ntrigger = Mouse1\n");
    tui_psx_binds_init(p.c_str());
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 0, 6, 0), 27u);
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 0, 6, 1), 44u);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, 8), 515u);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, 0), 0u);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 6, 6), 20u);  // players 6-8 are stored too
    tui_psx_binds_save(p.c_str());
    const std::string text = TempTree::read(p);
    EXPECT_NE(text.find("[player1]\nup        = None\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ncross     = X, Space\n"), std::string::npos);
    EXPECT_NE(text.find("\nl1        = Mouse3\n"), std::string::npos);
    EXPECT_NE(text.find("[player8]\n"), std::string::npos);
    EXPECT_EQ(text.find("[player9]"), std::string::npos);
    EXPECT_NE(text.find("\n[guncon]\ntrigger = Mouse1\n"), std::string::npos);

    tui_psx_binds_set_slot(p.c_str(), 0, 6, 1, 27);  // the alternate takes the primary's key
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 0, 6, 0), 0u);

    // A key serves one slot of an input: taking the other slot's key clears
    // that slot, another key leaves it. Player 2's triangle, step by step.
    struct Step {
        int slot;  // 0 through tui_psx_binds_set, 1 and 2 through tui_psx_binds_set_slot
        uint32_t key, primary, alternate;
    } steps[] = {{1, 44, 4, 44}, {0, 22, 22, 44}, {0, 44, 44, 0}, {1, 7, 44, 7}, {1, 44, 0, 44},
                 {2, 44, 44, 0}, {1, 9, 44, 9}, {0, 0, 0, 9}, {1, 0, 0, 0}};
    for (const Step& st : steps) {
        if (st.slot == 0) tui_psx_binds_set(p.c_str(), 1, 4, st.key);
        else tui_psx_binds_set_slot(p.c_str(), 1, 4, st.slot, st.key);
        EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 1, 4, 0), st.primary) << st.slot << " " << st.key;
        EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 1, 4, 1), st.alternate) << st.slot << " " << st.key;
        // Each change is in the file at once.
        const auto name = [](uint32_t key) {
            return std::string(key == 4 ? "A" : key == 7 ? "D" : key == 9 ? "F" : key == 22 ? "S" : key == 44 ? "Space"
                                                                                                    : "None");
        };
        const std::string line = "\ntriangle  = " + name(st.primary) + (st.alternate ? ", " + name(st.alternate) : "") + "\n";
        const std::string now = TempTree::read(p);
        const size_t section = now.find("[player2]\n");
        EXPECT_EQ(now.find(line, section), now.find("\ntriangle", section)) << st.slot << " " << st.key << ": " << line;
    }
    tui_psx_binds_set_slot(p.c_str(), 1, 4, 1, 9);
    const std::string second = TempTree::read(p);
    const size_t player2 = second.find("[player2]\n");
    EXPECT_EQ(second.find("\ntriangle  = None, F\n", player2), second.find("\ntriangle", player2)) << second;

    tree.write("other.ini", "[player1]\ncross = K\ntriangle = J\n");
    EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), 2, tree.path("other.ini").c_str()), 1);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 2, 6), 14u);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, 8), 515u) << "other players untouched";
    const std::string saved = TempTree::read(p);
    const size_t third = saved.find("[player3]\n");
    ASSERT_NE(third, std::string::npos) << saved;
    EXPECT_EQ(saved.find("\ncross     = K\n", third), saved.find("\ncross", third)) << "the loaded profile is saved";
    EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), 2, tree.path("missing.ini").c_str()), 0);
    // The player's own section is taken before player 1's; a file with
    // neither, or with nothing counted, changes nothing.
    tree.write("both.ini", "[player1]\ncross = K\n[player3]\ncross = L, M\n");
    EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), 2, tree.path("both.ini").c_str()), 1);
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 2, 6, 0), 15u);
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 2, 6, 1), 16u);
    tree.write("second.ini", "[player2]\ncross = J\n");
    tree.write("uncounted.ini", "[player1]\nl2 = J\n");
    for (const char* other : {"second.ini", "uncounted.ini"}) {
        EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), 2, tree.path(other).c_str()), 0) << other;
        EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 2, 6, 0), 15u) << other;
        EXPECT_EQ(tui_psx_binds_get(p.c_str(), 1, 6), 27u) << other << ": the other players keep their keys";
    }
    EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), TUI_PSX_KB_PLAYERS, tree.path("both.ini").c_str()), 0);
    EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), -1, tree.path("both.ini").c_str()), 0);
    EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), 2, ""), 0);
    EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), 2, nullptr), 0);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 2, 6), 15u);
    // What the other file leaves out is the default, not this store's key.
    tui_psx_binds_set(p.c_str(), 0, 7, 44);
    tree.write("partial.ini", "[player1]\ncircle = K\n");
    EXPECT_EQ(tui_psx_binds_load_profile(p.c_str(), 2, tree.path("partial.ini").c_str()), 1);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 2, 7), 29u);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, 7), 44u);
    const std::string before_reset = TempTree::read(p);
    tui_psx_binds_reset(p.c_str(), TUI_PSX_KB_PLAYERS);  // no such player: nothing changes
    tui_psx_binds_save(p.c_str());
    EXPECT_EQ(TempTree::read(p), before_reset);

    // Resetting a player brings back the default keys and drops the alternates.
    tui_psx_binds_reset(p.c_str(), 0);
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 0, 6, 0), 27u);
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 0, 6, 1), 0u);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, 8), tui_psx_binds_get(p.c_str(), 1, 8));
    const std::string reset = TempTree::read(p);
    const size_t first = reset.find("[player1]\n");
    ASSERT_NE(first, std::string::npos) << reset;
    EXPECT_EQ(reset.find("\ncross     = X\n", first), reset.find("\ncross", first)) << reset;
}

// With no file, the store writes the whole default file: the header, then
// every player's 24 inputs with their default keys in table order.
TEST(LauncherKeyboardBinds, WritesTheDefaultFileWhole)
{
    TempTree tree;
    const std::string p = tree.path("keybinds.ini").string();
    tui_psx_binds_init(p.c_str());
    const char* const inputs[][2] = {
        {"up", "Up"},         {"down", "Down"},       {"left", "Left"},      {"right", "Right"},
        {"triangle", "A"},    {"circle", "S"},        {"cross", "X"},        {"square", "Z"},
        {"l1", "Q"},          {"l2", "E"},            {"r1", "W"},           {"r2", "R"},
        {"l3", "T"},          {"r3", "Y"},            {"start", "Return"},   {"select", "Right Shift"},
        {"ls_up", "Up"},      {"ls_down", "Down"},    {"ls_left", "Left"},   {"ls_right", "Right"},
        {"rs_up", "None"},    {"rs_down", "None"},    {"rs_left", "None"},   {"rs_right", "None"}};
    std::string want = "# Lumivane Keyboard Keybinds (keyboard -> DualShock).\n"
                       "# Written by tolvik-ui's launcher (psx_keybinds-compatible format);\n"
                       "# also read/regenerated by the game's own runtime. Edit values and\n"
                       "# restart, or rebind live in the launcher's Controls page.\n"
                       "# Use SDL key names, or \"None\" to leave an input unbound.\n"
                       "\n";
    for (int player = 1; player <= TUI_PSX_KB_PLAYERS; ++player) {
        want += "[player" + std::to_string(player) + "]\n";
        for (const auto& [input, key] : inputs) want += (std::string(input) + "         ").substr(0, 9) + " = " + key + "\n";
        want += "\n";
    }
    EXPECT_EQ(TempTree::read(p), want);
    for (int input = 0; input < 24; ++input) EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 4, input, 1), 0u) << input;
    // Out of range: nothing, and nothing changes.
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), TUI_PSX_KB_PLAYERS, 0), 0u);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, 24), 0u);
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), -1, 0, 1), 0u);
    tui_psx_binds_set(p.c_str(), 0, 24, 5);
    tui_psx_binds_set_slot(p.c_str(), TUI_PSX_KB_PLAYERS, 0, 1, 5);
    tui_psx_binds_reset(p.c_str(), -1);
    EXPECT_EQ(TempTree::read(p), want);

    // Counted lines: the face buttons, L1, R1 and the stick directions, each
    // once per line; the input name in any letter case.
    for (int input = 0; input < 24; ++input) {
        const bool counted = (input >= 4 && input <= 8) || input == 10 || input >= 16;
        std::string name = inputs[input][0];
        for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
        tree.write("one.ini", "[player1]\n" + name + " = K\n[player2]\n" + inputs[input][0] + " = K\n");
        EXPECT_EQ(psx_kb_load_ini(tree.path("one.ini").c_str()), counted ? 2 : 0) << name;
        EXPECT_EQ(tui_psx_binds_get(p.c_str(), 0, input), 14u) << name;
    }
    tui_psx_binds_init(p.c_str());
    for (int input = 20; input < 24; ++input) EXPECT_EQ(tui_psx_binds_get(p.c_str(), 3, input), 0u) << input;
}

// Only lines under a [player1] .. [player8] header bind; a line is read up
// to 255 characters; mouse buttons and keys without a name are written by
// their names.
TEST(LauncherKeyboardBinds, ReadsPlayerSectionsAndWritesKeyNames)
{
    TempTree tree;
    const std::string p = tree.path("keybinds.ini").string();
    // The comma at the 255th character is read; the key after it is not.
    std::string cut = "cross = X";
    cut += std::string(254 - cut.size(), ' ') + ",X";  // 256 characters
    tree.write("keybinds.ini", "cross = Q\n[abcdef4]\ncross = Q\n  [player6]\ncross = E\n[player]\ncross = Q\n[player0]\ncross = Q\n"
                               "[player+2]\ncross = Q\n[player 2]\ncross = Q\n[player9]\ncross = Q\n"
                               "[player8]\ncross = W\n[player4]\ncross\nsquare=K\ncircle=K,L\n"
                               "[player3]\nno equals sign\n" + cut + "\n");
    tui_psx_binds_init(p.c_str());
    for (int player = 0; player < 7; ++player) {
        if (player != 2 && player != 5) {
            EXPECT_EQ(tui_psx_binds_get(p.c_str(), player, 6), 27u) << "player " << player + 1;
        }
    }
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 5, 6), 8u) << "an indented header";
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 7, 6), 26u) << "player 8";
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 2, 6, 0), 27u);
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 2, 6, 1), 0u) << "the key after the 255th character is cut off";
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 3, 7), 14u) << "no blanks around the equals sign";
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 3, 5, 1), 15u) << "none after the comma";
    EXPECT_EQ(psx_kb_load_ini(nullptr), 0);
    EXPECT_FALSE(psx_kb_write_ini(nullptr));
    // Inputs out of range read nothing and change nothing (player 1's last
    // input lies just before player 2's first).
    tui_psx_binds_set(p.c_str(), 0, 23, 5);
    tui_psx_binds_set_slot(p.c_str(), 0, 23, 1, 6);
    const std::string before = TempTree::read(p);
    EXPECT_EQ(tui_psx_binds_get(p.c_str(), 1, -1), 0u);
    EXPECT_EQ(tui_psx_binds_get_slot(p.c_str(), 1, -1, 1), 0u);
    tui_psx_binds_set(p.c_str(), 1, -1, 7);
    tui_psx_binds_set_slot(p.c_str(), 1, -1, 1, 7);
    tui_psx_binds_save(p.c_str());
    EXPECT_EQ(TempTree::read(p), before);
    // A reset gives the right stick's inputs no key.
    tui_psx_binds_reset(p.c_str(), 3);
    for (int input = 20; input < 24; ++input) EXPECT_EQ(tui_psx_binds_get(p.c_str(), 3, input), 0u) << input;
    EXPECT_FALSE(psx_kb_write_ini(""));

    // Mouse buttons 1 to 5 and keys SDL has no name for.
    struct Named {
        uint32_t code;
        const char* name;
    };
    for (const Named& k : {Named{513, "Mouse1"}, Named{517, "Mouse5"}, Named{512, "None"}, Named{518, "None"},
                           Named{300, "None"}, Named{44, "Space"}}) {
        tui_psx_binds_set_slot(p.c_str(), 0, 6, 1, k.code);
        const std::string text = TempTree::read(p);
        const size_t first = text.find("[player1]\n");
        EXPECT_EQ(text.find("\ncross     = X, " + std::string(k.name) + "\n", first), text.find("\ncross", first))
            << k.code;
    }
}

// The first call of any accessor reads the file it is given (each in a fresh
// copy of the program, where the store starts empty); a player whose keys the
// file leaves all unbound gets the defaults.
TEST(LauncherKeyboardBinds, TheFirstAccessReadsTheFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempTree tree;
    std::string text = "[player2]\ncross = K\n[player1]\n";
    for (const char* input : {"up", "down", "left", "right", "triangle", "circle", "cross", "square", "l1", "l2", "r1",
                              "r2", "l3", "r3", "start", "select", "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",
                              "rs_down", "rs_left", "rs_right"})
        text += std::string(input) + " = None\n";
    const std::string p = tree.write("keybinds.ini", text).string();
    const char* path = p.c_str();
    const auto first = [&](void (*access)(const char*)) {
        access(path);
        return tui_psx_binds_get_slot(path, 1, 6, 0) == 14 && tui_psx_binds_get(path, 0, 6) == 27 ? 0 : 1;
    };
    EXPECT_EXIT(std::_Exit(first([](const char* f) {
                    if (tui_psx_binds_get(f, 1, 6) != 14) std::_Exit(2);
                })),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(first([](const char* f) {
                    if (tui_psx_binds_get_slot(f, 1, 6, 0) != 14) std::_Exit(2);
                })),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(first([](const char* f) { tui_psx_binds_set(f, 0, 0, 5); })), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(first([](const char* f) { tui_psx_binds_set_slot(f, 0, 0, 1, 5); })),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(first([](const char* f) { tui_psx_binds_save(f); })), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(first([](const char* f) { tui_psx_binds_reset(f, 2); })), ::testing::ExitedWithCode(0), "");
    static std::string other;
    other = tree.write("other.ini", "[player1]\ncircle = J\n").string();
    EXPECT_EXIT(std::_Exit(first([](const char* f) { tui_psx_binds_load_profile(f, 2, other.c_str()); })),
                ::testing::ExitedWithCode(0), "");
}

TEST(LauncherPlayers, SourcesCaptureAndMapAll)
{
    TempTree tree;
    auto m = psx_model(tree);
    auto snes = std::make_unique<LauncherModel>();
    launcher_model_init(snes.get(), nullptr, nullptr, nullptr);
    launcher_model_set_source(snes.get(), 0, 3, 3, nullptr, nullptr);
    EXPECT_EQ(snes->settings.source_kind[0], 0);

    m->assist_default_index = 0;
    EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 0, 5), 1032);
    EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 1, 5), 6);
    EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 1, 0), 1);
    EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 1, 31), 32);
    EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 1, 32), 0) << "no such button";
    EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 1, -1), 0);

    // Memory-card tabs stay within the two psx cards; other consoles have none.
    for (const auto& [tab, want] : {std::pair{-1, 0}, {1, 1}, {5, 1}}) {
        m->card_tab = tab;
        EXPECT_EQ(launcher_model_card_tab(m.get()), want) << tab;
    }
    snes->card_tab = 1;
    EXPECT_EQ(launcher_model_card_tab(snes.get()), 0);

    // Analog on the multitap needs psx, more than two players and a pad mode that may be analog.
    struct Tap {
        bool psx;
        int players, fixed_mode, per_player, want;
    };
    for (const Tap& c : {Tap{true, 2, 0, 1, 0}, Tap{true, 3, 0, 1, 1}, Tap{false, 3, 0, 1, 0}, Tap{true, 3, 2, 0, 0},
                         Tap{true, 3, 2, 1, 1}, Tap{true, 3, 1, 0, 1}}) {
        LauncherModel* x = c.psx ? m.get() : snes.get();
        x->player_count = c.players;
        x->fixed_pad_mode = c.fixed_mode;
        x->per_player_pad_mode = c.per_player;
        EXPECT_EQ(launcher_model_multitap_analog_available(x), c.want) << c.psx << c.players << c.fixed_mode;
    }
    m->player_count = 2;

    // A captured key goes to the model and to keybinds.ini; escape-free path.
    m->config_player = 0;
    launcher_model_begin_capture_slot(m.get(), 6, 1);
    EXPECT_TRUE(m->capturing && m->capture_alt_slot);
    launcher_model_begin_capture(m.get(), 6);
    EXPECT_FALSE(m->capture_alt_slot) << "a plain capture goes to the primary key";
    launcher_model_begin_capture_slot(m.get(), 6, 1);
    launcher_model_set_captured_key(m.get(), 44);
    launcher_binds_set_button_slot(m.get(), 1, 6, 1, 44);
    EXPECT_STREQ(m->alt_key_texts[0][6], "Space");
    EXPECT_EQ(m->settings.key_binds[0][6], 44);
    launcher_binds_set_button(m.get(), 1, 6, 514);
    EXPECT_STREQ(m->key_texts[0][6], "Mouse2");
    launcher_binds_set_button(m.get(), 1, 6, 0);
    EXPECT_STREQ(m->key_texts[0][6], "(unbound)");

    // Map-all walks the 24 buttons in the pad order, then ends.
    launcher_model_begin_map_all(m.get());
    std::vector<int> seen{m->capture_button};
    for (int i = 0; i < 30 && m->map_all_active; ++i) {
        launcher_model_map_all_advance(m.get());
        if (m->capturing) seen.push_back(m->capture_button);
    }
    EXPECT_FALSE(m->map_all_active || m->capturing);
    EXPECT_EQ(seen, std::vector<int>(std::begin(kPsxGamepadBindOrder), std::end(kPsxGamepadBindOrder)));

    // Another keybinds file loads into one of the eight players.
    tree.write("other.ini", "[player1]\ncross = K\n");
    const std::string other = tree.path("other.ini").string();
    EXPECT_EQ(launcher_binds_load_psx_keyboard(m.get(), 1, other.c_str()), 1);
    EXPECT_STREQ(m->key_texts[0][6], "K");
    EXPECT_EQ(launcher_binds_load_psx_keyboard(m.get(), 8, other.c_str()), 1);
    for (int player : {0, 9}) EXPECT_EQ(launcher_binds_load_psx_keyboard(m.get(), player, other.c_str()), 0) << player;
    EXPECT_EQ(launcher_binds_load_psx_keyboard(snes.get(), 1, other.c_str()), 0);

    // A gamepad player without an id changes no pad binding.
    launcher_binds_set_pad_button(m.get(), 2, 0, 1, 0, 0);
    EXPECT_EQ(tui_psx_pad_binds_known_count(launcher_binds_psx_pad_path()), 0);
}

// Stepping a player's source: None, Keyboard, Gamepad and round again, with
// PS1 Mouse and GunCon before the wrap on psx; each step sets the pad mode the
// new source starts in where the console has no pad-mode table. The deadzone
// moves by a step and stays within 0..100.
TEST(LauncherPlayers, SourceCycleAndDeadzoneSteps)
{
    TempTree tree;
    auto psx = psx_model(tree);
    auto snes = std::make_unique<LauncherModel>();
    launcher_model_init(snes.get(), nullptr, nullptr, nullptr);
    snes->per_player_pad_mode = 1;
    struct Case {
        LauncherModel* m;
        std::vector<int> kinds;
    } cases[] = {{snes.get(), {1, 2, 0, 1}}, {psx.get(), {1, 2, 3, 4, 0, 1}}};
    for (const Case& c : cases) {
        c.m->settings.source_kind[1] = 0;
        for (int kind : c.kinds) {
            launcher_model_cycle_player_src(c.m, 1);
            EXPECT_EQ(c.m->settings.source_kind[1], kind) << c.m->profile->platform_id;
        }
    }
    // Without a pad-mode table a gamepad starts analog and a keyboard digital; psx keeps its mode.
    snes->settings.source_kind[1] = 1;
    launcher_model_cycle_player_src(snes.get(), 1);
    EXPECT_EQ(snes->settings.pad_mode[1], 1);
    launcher_model_cycle_player_src(snes.get(), 1);
    launcher_model_cycle_player_src(snes.get(), 1);
    EXPECT_EQ(snes->settings.pad_mode[1], 2);
    psx->per_player_pad_mode = 1;
    psx->settings.pad_mode[1] = 3;
    launcher_model_cycle_player_src(psx.get(), 1);
    EXPECT_EQ(psx->settings.pad_mode[1], 3);

    // Players beyond the eight clamp; a kind out of the range comes back into it.
    psx->settings.source_kind[7] = 0;
    launcher_model_cycle_player_src(psx.get(), 12);
    EXPECT_EQ(psx->settings.source_kind[7], 1);
    snes->settings.source_kind[0] = -2;
    launcher_model_cycle_player_src(snes.get(), -1);
    EXPECT_EQ(snes->settings.source_kind[0], 2);
    snes->settings.source_kind[0] = 4;  // a psx pointer kind left in another console's settings
    launcher_model_cycle_player_src(snes.get(), 0);
    EXPECT_EQ(snes->settings.source_kind[0], 2);

    struct Step {
        int player, from, delta, want, slot;
    } steps[] = {{0, 10, 5, 15, 0},   {0, 10, -5, 5, 0},  {0, 98, 5, 100, 0}, {0, 3, -10, 0, 0},
                 {9, 50, 1, 51, 7},   {-2, 50, -1, 49, 0}, {0, 50, INT_MAX, 100, 0}, {0, 50, INT_MIN, 0, 0}};
    for (const Step& s : steps) {
        psx->settings.deadzone[s.slot] = s.from;
        launcher_model_deadzone_delta(psx.get(), s.player, s.delta);
        EXPECT_EQ(psx->settings.deadzone[s.slot], s.want) << s.player << " " << s.from << " " << s.delta;
    }
    launcher_model_cycle_player_src(nullptr, 0);
    launcher_model_deadzone_delta(nullptr, 0, 1);
}

// Player 1's source on a one-player PlayStation game: the mouse takes port 1
// and moves what was there to an empty port 2, a pad in port 1 cannot also
// serve port 2, and the mouse leaves port 2 when player 1 picks something
// else. With two players the choice is player 1's alone.
TEST(LauncherPlayers, PrimarySourceKeepsOnePadAndOneMouse)
{
    TempTree tree;
    struct Port {
        int kind;
        std::string id;
    };
    struct Case {
        const char* what;
        int players;
        Port before[2];
        Port pick;
        Port after[2];
    } cases[] = {
        {"mouse moves the keyboard aside", 1, {{1, ""}, {0, ""}}, {3, ""}, {{3, ""}, {1, ""}}},
        {"mouse on an empty machine", 1, {{0, ""}, {0, ""}}, {3, ""}, {{3, ""}, {0, ""}}},
        {"mouse already in port 2", 1, {{2, "A"}, {3, ""}}, {3, ""}, {{2, "A"}, {3, ""}}},
        {"mouse already in port 1", 1, {{3, ""}, {1, ""}}, {3, ""}, {{3, ""}, {1, ""}}},
        {"port 2 taken: mouse without a swap", 1, {{1, ""}, {2, "B"}}, {3, ""}, {{3, ""}, {2, "B"}}},
        {"a pad clears the mouse of port 2", 1, {{1, ""}, {3, ""}}, {2, "B"}, {{2, "B"}, {0, ""}}},
        {"the keyboard clears it too", 1, {{2, "A"}, {3, ""}}, {1, ""}, {{1, ""}, {0, ""}}},
        {"port 2's pad taken by port 1", 1, {{1, ""}, {2, "A"}}, {2, "A"}, {{2, "A"}, {0, ""}}},
        {"another pad leaves port 2", 1, {{1, ""}, {2, "A"}}, {2, "B"}, {{2, "B"}, {2, "A"}}},
        {"two pads without ids", 1, {{1, ""}, {2, ""}}, {2, ""}, {{2, ""}, {2, ""}}},
        {"two players: port 2 is player 2's", 2, {{1, ""}, {2, "A"}}, {2, "A"}, {{2, "A"}, {2, "A"}}},
        {"two players: mouse without a swap", 2, {{1, ""}, {0, ""}}, {3, ""}, {{3, ""}, {0, ""}}},
        {"the mouse stays alone in port 1", 1, {{3, ""}, {0, ""}}, {3, ""}, {{3, ""}, {0, ""}}},
        {"port 1's pad gives way to the mouse", 1, {{2, "A"}, {1, ""}}, {3, ""}, {{3, ""}, {1, ""}}},
        {"the mouse leaves no pad of its own behind", 1, {{1, ""}, {3, "B"}}, {1, ""}, {{1, ""}, {0, ""}}},
    };
    for (const Case& c : cases) {
        auto m = psx_model(tree, c.players);
        for (int p = 0; p < 2; ++p) {
            // A port with an id had a pad: a mouse there keeps the pad's fields, as a hand-edited settings file can.
            launcher_model_set_source(m.get(), p, c.before[p].id.empty() ? c.before[p].kind : 2, p + 4, nullptr,
                                      c.before[p].id.c_str());
            m->settings.source_kind[p] = c.before[p].kind;  // a mouse left in port 2 by an earlier choice
        }
        m->settings.deadzone[0] = 10;
        m->settings.deadzone[1] = 20;
        launcher_model_set_primary_source(m.get(), c.pick.kind, 9, nullptr, c.pick.id.c_str());
        // Only the keyboard moved aside takes port 1's other settings along.
        const bool swapped = c.before[0].kind == 1 && c.after[1].kind == 1 && c.before[1].kind == 0;
        EXPECT_EQ(m->settings.deadzone[0], swapped ? 20 : 10) << c.what;
        for (int p = 0; p < 2; ++p) {
            EXPECT_EQ(m->settings.source_kind[p], c.after[p].kind) << c.what << ", port " << p + 1;
            EXPECT_EQ(m->settings.gamepad_id[p], c.after[p].id) << c.what << ", port " << p + 1;
            if (c.after[p].kind != 2) {
                EXPECT_EQ(m->settings.gamepad_slot[p], 0) << c.what << ", port " << p + 1;
            }
        }
    }
    // A pad swapped into port 2 keeps its device slot.
    auto m = psx_model(tree, 1);
    launcher_model_set_source(m.get(), 0, 2, 4, "Pad", "A");
    launcher_model_set_source(m.get(), 1, 0, 0, nullptr, nullptr);
    launcher_model_set_primary_source(m.get(), 3, 0, nullptr, nullptr);
    EXPECT_EQ(m->settings.gamepad_slot[1], 5);
    EXPECT_STREQ(m->gamepad_name[1], "Pad");
    EXPECT_EQ(m->settings.source_kind[0], 3);

    // The mouse in port 1 starts in port 1's default mode; other consoles have no mouse.
    auto os = psx_model(tree, 1);
    LauncherSystemProfile plain = *os->profile;
    plain.pad_modes = nullptr;
    plain.pad_mode_count = 0;
    os->profile = &plain;
    os->title = "Ossarift";
    os->per_player_pad_mode = 1;
    launcher_model_set_source(os.get(), 0, 1, 0, nullptr, nullptr);
    launcher_model_set_source(os.get(), 1, 2, 0, nullptr, "B");
    os->settings.pad_mode[0] = os->settings.pad_mode[1] = 0;
    launcher_model_set_primary_source(os.get(), 3, 0, nullptr, nullptr);
    EXPECT_EQ(os->settings.pad_mode[0], 2);
    EXPECT_EQ(os->settings.pad_mode[1], 0);
    auto snes = std::make_unique<LauncherModel>();
    launcher_model_init(snes.get(), nullptr, nullptr, nullptr);
    snes->player_count = 1;
    launcher_model_set_primary_source(snes.get(), 3, 0, nullptr, nullptr);
    EXPECT_EQ(snes->settings.source_kind[0], 0);
}

// The pad mode a player may pick: one of the console's own modes where it has
// a table, else analog or digital (NeGcon on psx only), a keyboard only ever
// digital; player 1 sets port 1, every other player port 2.
TEST(LauncherPlayers, PadModesFollowTheConsoleAndTheSource)
{
    TempTree tree;
    auto psx = psx_model(tree);
    LauncherSystemProfile psx_plain = *psx->profile;  // psx without its mode table
    psx_plain.pad_modes = nullptr;
    psx_plain.pad_mode_count = 0;
    LauncherSystemProfile empty_table = *psx->profile, count_only = psx_plain, one_mode = *psx->profile;
    empty_table.pad_mode_count = 0;
    count_only.pad_mode_count = 2;
    one_mode.pad_mode_count = 1;  // Auto only: NeGcon lies past the table's end
    auto snes = std::make_unique<LauncherModel>();
    launcher_model_init(snes.get(), nullptr, nullptr, nullptr);
    struct Case {
        LauncherModel* m;
        const LauncherSystemProfile* profile;
        int per_player, player, source, from, mode, port, want;
    };
    const LauncherSystemProfile* own = psx->profile;
    const LauncherSystemProfile* none = snes->profile;
    for (const Case& c : std::vector<Case>{
             {psx.get(), own, 1, 0, 2, 1, 3, 0, 3},       // NeGcon is in the table
             {psx.get(), own, 1, 0, 2, 3, 1, 0, 1},       // and so is Auto
             {psx.get(), own, 1, 0, 2, 1, 2, 0, 1},       // digital is not
             {psx.get(), own, 1, 5, 2, 1, 3, 1, 3},       // any later player sets port 2
             {psx.get(), own, 1, 1, 1, 1, 3, 1, 3},       // a table's mode suits a keyboard too
             {psx.get(), own, 0, 0, 2, 1, 3, 0, 1},       // no choice per player
             {psx.get(), &psx_plain, 1, 0, 2, 1, 3, 0, 3},
             {snes.get(), none, 1, 0, 2, 1, 3, 0, 1},     // NeGcon is psx's alone
             {snes.get(), none, 1, 0, 2, 1, 2, 0, 2},
             {snes.get(), none, 1, 0, 2, 2, 0, 0, 1},     // below 2 is analog
             {snes.get(), none, 1, 0, 2, 1, 7, 0, 2},     // above it digital
             {snes.get(), none, 1, 1, 1, 2, 1, 1, 2},     // a keyboard stays digital
             {snes.get(), none, 1, 1, 1, 1, 2, 1, 2},
             {snes.get(), none, 1, 1, 2, 2, 1, 1, 1},     // a pad in port 2 may go analog
             {snes.get(), none, 0, 0, 2, 1, 2, 0, 1},
             {psx.get(), &one_mode, 1, 0, 2, 1, 3, 0, 1},
             {psx.get(), &one_mode, 1, 0, 2, 3, 1, 0, 1},
             {psx.get(), &empty_table, 1, 0, 2, 1, 2, 0, 2},  // a table needs modes
             {psx.get(), &count_only, 1, 0, 2, 1, 2, 0, 2},   // and modes need a table
             {psx.get(), nullptr, 1, 0, 2, 1, 2, 0, 2},
         }) {
        c.m->profile = c.profile;
        c.m->per_player_pad_mode = c.per_player;
        c.m->settings.source_kind[c.port] = c.source;
        c.m->settings.pad_mode[0] = c.m->settings.pad_mode[1] = c.from;
        launcher_model_set_pad_mode(c.m, c.player, c.mode);
        EXPECT_EQ(c.m->settings.pad_mode[c.port], c.want)
            << (c.profile ? c.profile->platform_id : "none") << " player " << c.player << " mode " << c.mode;
        EXPECT_EQ(c.m->settings.pad_mode[1 - c.port], c.from) << "the other port is left alone";
    }
    psx->profile = own;
    launcher_model_set_pad_mode(nullptr, 0, 1);
}

// The mode a new source starts in, with pad modes per player and no mode
// table: a gamepad analog, a keyboard digital, NeGcon kept; "Ossarift" has no
// use for the stick, so only a mode that is neither becomes digital. Player 1
// sets port 1, every later player port 2.
TEST(LauncherPlayers, ANewSourceStartsInItsPadMode)
{
    TempTree tree;
    auto psx = psx_model(tree);
    const LauncherSystemProfile* own = psx->profile;
    LauncherSystemProfile plain = *own;
    plain.pad_modes = nullptr;
    plain.pad_mode_count = 0;
    LauncherSystemProfile empty_table = *own, count_only = plain, one_mode = *own;
    empty_table.pad_mode_count = 0;
    count_only.pad_mode_count = 2;
    one_mode.pad_mode_count = 1;
    struct Case {
        const LauncherSystemProfile* profile;
        const char* title;
        int per_player, player, kind, from, port, want;
    };
    for (const Case& c : std::vector<Case>{
             {own, "Brinefall 2", 1, 0, 2, 2, 0, 2},  // the table decides
             {&plain, "Brinefall 2", 0, 0, 2, 2, 0, 2},
             {&plain, "Brinefall 2", 1, 0, 2, 3, 0, 3},
             {&plain, "Brinefall 2", 1, 0, 2, 2, 0, 1},
             {&plain, "Brinefall 2", 1, 0, 1, 1, 0, 2},
             {&plain, "Brinefall 2", 1, 0, 0, 1, 0, 1},
             {&plain, "Brinefall 2", 1, 0, 3, 2, 0, 2},
             {&plain, "Brinefall 2", 1, 3, 2, 2, 1, 1},
             {&plain, "Ossarift", 1, 0, 2, 2, 0, 2},
             {&plain, "Ossarift", 1, 0, 1, 1, 0, 1},
             {&plain, "Ossarift", 1, 0, 2, 0, 0, 2},
             {&plain, "Ossarift", 1, 5, 0, 7, 1, 2},
             {&plain, "Ossarift", 1, 0, 2, 3, 0, 3},
             {&plain, "Ossarift", 0, 0, 2, 0, 0, 0},
             {&empty_table, "Brinefall 2", 1, 0, 2, 2, 0, 1},  // a table needs modes
             {&count_only, "Brinefall 2", 1, 0, 2, 2, 0, 1},   // and modes need a table
             {&one_mode, "Brinefall 2", 1, 0, 2, 2, 0, 2},
             {nullptr, "Ossarift", 1, 0, 2, 2, 0, 1},         // no profile: not psx, no table
         }) {
        psx->profile = c.profile;
        psx->title = c.title;
        psx->per_player_pad_mode = c.per_player;
        psx->settings.pad_mode[0] = psx->settings.pad_mode[1] = c.from;
        launcher_model_set_source(psx.get(), c.player, c.kind, 0, nullptr, nullptr);
        EXPECT_EQ(psx->settings.pad_mode[c.port], c.want) << c.title << " player " << c.player << " kind " << c.kind;
        EXPECT_EQ(psx->settings.pad_mode[1 - c.port], c.from) << "the other port is left alone";
    }
    psx->profile = own;
}

// The kinds a player's source may take: pointers on psx only, none below 0,
// at most 4; a gamepad keeps its device, name and id within their fields.
TEST(LauncherPlayers, SetSourceKeepsTheKindsTheConsoleOffers)
{
    TempTree tree;
    auto psx = psx_model(tree);
    auto snes = std::make_unique<LauncherModel>();
    launcher_model_init(snes.get(), nullptr, nullptr, nullptr);
    struct Case {
        LauncherModel* m;
        int kind, want;
    };
    for (const Case& c : {Case{psx.get(), -1, 0}, Case{psx.get(), 3, 3}, Case{psx.get(), 4, 4}, Case{psx.get(), 5, 4},
                          Case{psx.get(), 9, 4}, Case{snes.get(), -3, 0}, Case{snes.get(), 1, 1}, Case{snes.get(), 2, 2},
                          Case{snes.get(), 3, 0}, Case{snes.get(), 4, 0}}) {
        c.m->settings.source_kind[2] = 1;
        launcher_model_set_source(c.m, 2, c.kind, 0, nullptr, nullptr);
        EXPECT_EQ(c.m->settings.source_kind[2], c.want) << c.m->profile->platform_id << " kind " << c.kind;
    }
    const std::string name(80, 'n'), id(60, 'i');
    launcher_model_set_source(psx.get(), 1, 2, 3, name.c_str(), id.c_str());
    EXPECT_EQ(std::string(psx->gamepad_name[1]), name.substr(0, 63));
    EXPECT_EQ(std::string(psx->settings.gamepad_id[1]), id.substr(0, 39));
    EXPECT_EQ(psx->gamepad_index[1], 3);
    EXPECT_EQ(psx->settings.gamepad_slot[1], 4);
    launcher_model_set_source(psx.get(), 1, 2, 0, nullptr, nullptr);
    EXPECT_STREQ(psx->gamepad_name[1], "Gamepad");
    EXPECT_STREQ(psx->settings.gamepad_id[1], "");
    launcher_model_set_source(psx.get(), 1, 1, 0, "Pad", "X");
    EXPECT_STREQ(psx->gamepad_name[1], "");
    EXPECT_EQ(psx->settings.gamepad_slot[1], 0);
    launcher_model_set_source(nullptr, 0, 1, 0, nullptr, nullptr);
    launcher_model_set_primary_source(nullptr, 1, 0, nullptr, nullptr);
}

// A one-player PlayStation game pairs the mouse with a controller in the other
// port; moving the mouse to the other port swaps the two ports' whole setup.
TEST(LauncherPlayers, TheMouseMovesBetweenThePortsOfAOnePlayerGame)
{
    TempTree tree;
    auto m = psx_model(tree, 1);
    struct Pair {
        int kind0, kind1, port, seat;
    };
    for (const Pair& c : {Pair{3, 2, 1, 1}, Pair{1, 3, 2, 0}, Pair{2, 1, 0, -1}, Pair{0, 4, 0, -1}}) {
        m->settings.source_kind[0] = c.kind0;
        m->settings.source_kind[1] = c.kind1;
        EXPECT_EQ(launcher_model_mouse_pair_port(m.get()), c.port) << c.kind0 << " " << c.kind1;
        EXPECT_EQ(launcher_model_mouse_pair_pad_seat(m.get()), c.seat) << c.kind0 << " " << c.kind1;
    }
    auto two = psx_model(tree, 2);
    two->settings.source_kind[0] = 3;
    EXPECT_EQ(launcher_model_mouse_pair_port(two.get()), 0) << "two players own their ports";
    auto snes = std::make_unique<LauncherModel>();
    launcher_model_init(snes.get(), nullptr, nullptr, nullptr);
    snes->player_count = 1;
    snes->settings.source_kind[0] = 3;
    EXPECT_EQ(launcher_model_mouse_pair_port(snes.get()), 0) << "the mouse pairs on psx only";

    launcher_model_set_source(m.get(), 0, 3, 0, nullptr, nullptr);
    launcher_model_set_source(m.get(), 1, 2, 6, "Pad", "P");
    m->settings.pad_mode[0] = 1;
    m->settings.pad_mode[1] = 3;
    m->settings.deadzone[0] = 10;
    m->settings.deadzone[1] = 30;
    const auto ports = [&] {
        const auto& s = m->settings;
        return std::to_string(s.source_kind[0]) + s.gamepad_id[0] + m->gamepad_name[0] +
               std::to_string(m->gamepad_index[0]) + "/" + std::to_string(s.gamepad_slot[0]) + "/" +
               std::to_string(s.pad_mode[0]) + "/" + std::to_string(s.deadzone[0]) + " | " +
               std::to_string(s.source_kind[1]) + s.gamepad_id[1] + m->gamepad_name[1] +
               std::to_string(m->gamepad_index[1]) + "/" + std::to_string(s.gamepad_slot[1]) + "/" +
               std::to_string(s.pad_mode[1]) + "/" + std::to_string(s.deadzone[1]);
    };
    const std::string before = ports();
    for (int port : {1, 0, 3, -1}) {
        launcher_model_set_mouse_pair_port(m.get(), port);
        EXPECT_EQ(ports(), before) << "port " << port;
    }
    launcher_model_set_mouse_pair_port(m.get(), 2);
    EXPECT_EQ(ports(), "2PPad6/7/3/30 | 30/0/1/10");
    EXPECT_EQ(launcher_model_mouse_pair_port(m.get()), 2);
    launcher_model_set_mouse_pair_port(m.get(), 1);
    EXPECT_EQ(ports(), before);

    two->settings.source_kind[0] = 3;
    two->settings.source_kind[1] = 1;
    launcher_model_set_mouse_pair_port(two.get(), 2);
    EXPECT_EQ(two->settings.source_kind[0], 3) << "no pairing with two players";
}

TEST(LauncherPadAssignment, MatchesPadsByGuid)
{
    TempTree tree;
    auto m = psx_model(tree);
    m->settings.source_kind[0] = m->settings.source_kind[1] = 2;
    LauncherPadInfo pad{7, "Real Pad", "030000005e040000ea02000010010000", 0, 0};
    launcher_binds_sync_psx_pad_sources(m.get(), &pad, 1);
    EXPECT_STREQ(m->settings.gamepad_id[0], pad.guid);
    EXPECT_STREQ(m->settings.gamepad_id[1], pad.guid);
    EXPECT_EQ(m->settings.gamepad_slot[0], 8);
    EXPECT_EQ(m->settings.gamepad_slot[1], 0) << "the pad serves the first player only";
    EXPECT_STREQ(m->gamepad_name[0], "Real Pad");

    // A player-chosen name survives the pad's own name, and is what the player shows.
    launcher_binds_rename_psx_gamepad(m.get(), 1, "Q");
    copy_str(m->gamepad_name[0], 64, "Shown");
    launcher_binds_sync_psx_pad_sources(m.get(), &pad, 1);
    EXPECT_STREQ(m->gamepad_name[0], "Q");
    launcher_binds_rename_psx_gamepad(m.get(), 1, "Couch");
    launcher_binds_sync_psx_pad_sources(m.get(), &pad, 1);
    EXPECT_STREQ(m->gamepad_name[0], "Couch");
    copy_str(m->gamepad_name[0], 64, "Real Pad");
    launcher_binds_apply_psx_pad_profile(m.get(), 0);
    EXPECT_STREQ(m->gamepad_name[0], "Couch") << "the stored profile names the pad";

    launcher_binds_delete_psx_gamepad(m.get(), 1);
    EXPECT_EQ(m->settings.source_kind[0], 1);
    EXPECT_EQ(m->settings.source_kind[1], 1);

    // Without pads, two known profiles go to two players.
    tui_psx_pad_binds_save_profile(launcher_binds_psx_pad_path(), "aaaa", "One", 0, -1);
    tui_psx_pad_binds_save_profile(launcher_binds_psx_pad_path(), "bbbb", "Two", 0, -1);
    m->settings.source_kind[0] = m->settings.source_kind[1] = 2;
    launcher_binds_sync_psx_pad_sources(m.get(), nullptr, 0);
    EXPECT_STREQ(m->settings.gamepad_id[0], "aaaa");
    EXPECT_STREQ(m->settings.gamepad_id[1], "bbbb");
    EXPECT_STREQ(m->gamepad_name[1], "Two");

    // Players without an id take the first pads that have a GUID and nobody else holds.
    TempTree fresh;
    auto n = psx_model(fresh);
    n->settings.source_kind[0] = n->settings.source_kind[1] = 2;
    const LauncherPadInfo plugged[3] = {{3, "No Id", "", 0, 0}, {7, "Pad A", "aaaa", 0, 0}, {9, "Pad B", "bbbb", 0, 0}};
    launcher_binds_sync_psx_pad_sources(n.get(), plugged, 3);
    EXPECT_STREQ(n->settings.gamepad_id[0], "aaaa");
    EXPECT_STREQ(n->settings.gamepad_id[1], "bbbb");

    char name[64];
    launcher_pad_fallback_name("030000005e040000ea02000010010000", name, sizeof name);
    EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "10010000");
    launcher_pad_fallback_name("abcdefgh", name, sizeof name);
    EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "abcdefgh");
    launcher_pad_fallback_name("abcdefg", name, sizeof name);
    EXPECT_STREQ(name, "Controller abcdefg");
    launcher_pad_fallback_name("", name, sizeof name);
    EXPECT_STREQ(name, "Controller");
    launcher_pad_fallback_name(nullptr, name, sizeof name);
    EXPECT_STREQ(name, "Controller");
}

// A gamepad player of the psx model, tied to `id`, with `name` and a device marker.
void give_pad(LauncherModel* m, int p, const char* id, const char* name, int marker)
{
    m->settings.source_kind[p] = 2;
    copy_str(m->settings.gamepad_id[p], 40, id);
    copy_str(m->gamepad_name[p], 64, name);
    m->settings.gamepad_slot[p] = marker;
    m->gamepad_index[p] = marker ? marker - 1 : 0;
}

std::string profile_name(const char* id)
{
    char out[64] = "";
    tui_psx_pad_binds_name(launcher_binds_psx_pad_path(), id, out, sizeof out);
    return out;
}

// A player's own device first, then the first one of its GUID nobody holds;
// the names each case ends with.
TEST(LauncherPadAssignment, DevicesAndNamesFollowTheGuidAndTheMarker)
{
    TempTree tree;
    auto m = psx_model(tree);
    // Two pads of one model: the first player is tied to the second pad.
    const LauncherPadInfo twins[2] = {{4, "Twin", "cccc", 0, 0}, {6, "Twin", "cccc", 0, 0}};
    give_pad(m.get(), 0, "cccc", "Twin", 7);
    give_pad(m.get(), 1, "cccc", "Gamepad", 0);
    launcher_binds_sync_psx_pad_sources(m.get(), twins, 2);
    EXPECT_EQ(m->settings.gamepad_slot[0], 7) << "its own marker";
    EXPECT_EQ(m->gamepad_index[0], 6);
    EXPECT_EQ(m->settings.gamepad_slot[1], 5) << "the other twin, nobody else's";
    EXPECT_EQ(m->gamepad_index[1], 4);
    EXPECT_STREQ(m->gamepad_name[1], "Twin");
    EXPECT_EQ(profile_name("cccc"), "Twin") << "a new SDL name is remembered";
    // The same again changes nothing.
    launcher_binds_sync_psx_pad_sources(m.get(), twins, 2);
    EXPECT_EQ(m->settings.gamepad_slot[0], 7);
    EXPECT_EQ(m->settings.gamepad_slot[1], 5);

    // A pad whose SDL name says nothing keeps the player's name; a keyboard player is left alone.
    const LauncherPadInfo plain = {9, "Gamepad", "dddd", 0, 0};
    give_pad(m.get(), 0, "dddd", "Desk Pad", 0);
    m->settings.source_kind[1] = 1;
    copy_str(m->settings.gamepad_id[1], 40, "dddd");
    launcher_binds_sync_psx_pad_sources(m.get(), &plain, 1);
    EXPECT_STREQ(m->gamepad_name[0], "Desk Pad");
    EXPECT_EQ(m->settings.gamepad_slot[0], 10);
    EXPECT_EQ(m->settings.gamepad_slot[1], 5) << "a keyboard player is left alone";

    // A marker names a device only together with its GUID; a device two players
    // mark goes to the later one, the earlier one taking the twin.
    const LauncherPadInfo other = {4, "B", "bbbb", 0, 0};
    give_pad(m.get(), 0, "aaaa", "A", 5);
    launcher_binds_sync_psx_pad_sources(m.get(), &other, 1);
    EXPECT_EQ(m->settings.gamepad_slot[0], 0) << "instance 4 is another device now";
    give_pad(m.get(), 0, "cccc", "Twin", 5);
    give_pad(m.get(), 1, "cccc", "Twin", 5);
    launcher_binds_sync_psx_pad_sources(m.get(), twins, 2);
    EXPECT_EQ(m->settings.gamepad_slot[0], 7);
    EXPECT_EQ(m->settings.gamepad_slot[1], 5);

    // A pad's new SDL name is remembered for its id; the same name writes nothing.
    const LauncherPadInfo renamed = {13, "New", "kkkk", 0, 0};
    give_pad(m.get(), 0, "kkkk", "Old", 0);
    launcher_binds_sync_psx_pad_sources(m.get(), &renamed, 1);
    EXPECT_EQ(profile_name("kkkk"), "New");
    const LauncherPadInfo same = {14, "Same", "llll", 0, 0};
    give_pad(m.get(), 0, "llll", "Same", 0);
    const int known = tui_psx_pad_binds_known_count(launcher_binds_psx_pad_path());
    launcher_binds_sync_psx_pad_sources(m.get(), &same, 1);
    EXPECT_EQ(tui_psx_pad_binds_known_count(launcher_binds_psx_pad_path()), known);

    // A keyboard player's old marker or id holds nothing back.
    const LauncherPadInfo g_pad = {11, "G", "gggg", 0, 0};
    give_pad(m.get(), 0, "gggg", "G", 0);
    m->settings.source_kind[1] = 1;
    m->settings.gamepad_slot[1] = 12;
    launcher_binds_sync_psx_pad_sources(m.get(), &g_pad, 1);
    EXPECT_EQ(m->settings.gamepad_slot[0], 12);
    m->settings.gamepad_slot[1] = 5;

    // Unplugged: the profile's name, else a meaningful current one, else the fallback; no device.
    tui_psx_pad_binds_save_profile(launcher_binds_psx_pad_path(), "eeee", "Stored", 0, -1);
    struct Case {
        const char* id;
        const char* name;
        const char* want;
    };
    for (const Case& c : {Case{"eeee", "Old", "Stored"}, Case{"ffff", "Kept", "Kept"}, Case{"ffff", "Gamepad", "Controller ffff"},
                          Case{"ffff", "", "Controller ffff"}}) {
        give_pad(m.get(), 0, c.id, c.name, 3);
        launcher_binds_sync_psx_pad_sources(m.get(), &plain, 1);
        EXPECT_STREQ(m->gamepad_name[0], c.want) << c.id << " " << c.name;
        EXPECT_EQ(m->settings.gamepad_slot[0], 0);
        EXPECT_EQ(m->gamepad_index[0], 0);
    }

    // Only the visible players are matched: without the multitap a psx game shows two.
    auto four = psx_model(tree, 4);
    for (int p = 0; p < 4; ++p) four->settings.source_kind[p] = 2;
    const LauncherPadInfo pads[2] = {{1, "Pad A", "aaaa", 0, 0}, {2, "Pad B", "bbbb", 0, 0}};
    launcher_binds_sync_psx_pad_sources(four.get(), pads, 2);
    EXPECT_STREQ(four->settings.gamepad_id[2], "") << "player 3 is hidden";
    EXPECT_STREQ(four->settings.gamepad_id[0], "aaaa");
    EXPECT_STREQ(four->settings.gamepad_id[1], "bbbb");
    four->settings.multitap = 1;
    launcher_binds_sync_psx_pad_sources(four.get(), pads, 2);
    EXPECT_STREQ(four->settings.gamepad_id[2], "aaaa") << "every pad is held: the first one";

    // Another console's model is not touched.
    TolvikLauncherCGameInfo g{};
    g.system_name = "SUPER NINTENDO";
    auto snes = std::make_unique<LauncherModel>();
    launcher_model_init(snes.get(), nullptr, &g, nullptr);
    snes->settings.source_kind[0] = 2;
    launcher_binds_sync_psx_pad_sources(snes.get(), pads, 2);
    launcher_binds_prepare_psx_launch(snes.get(), pads, 2);
    EXPECT_STREQ(snes->settings.gamepad_id[0], "");
    give_pad(snes.get(), 1, "eeee", "", 0);
    snes->settings.deadzone[1] = 55;
    launcher_binds_hydrate_psx_pad_names(snes.get());
    launcher_binds_apply_psx_pad_profile(snes.get(), 1);
    launcher_binds_save_psx_gamepad(snes.get(), 2);
    launcher_binds_rename_psx_gamepad(snes.get(), 2, "Snes");
    launcher_binds_delete_psx_gamepad(snes.get(), 2);
    EXPECT_STREQ(snes->gamepad_name[1], "");
    EXPECT_EQ(snes->settings.deadzone[1], 55);
    EXPECT_EQ(snes->settings.source_kind[1], 2);
    EXPECT_EQ(profile_name("eeee"), "Stored") << "the psx store is not touched";
    const std::string keybinds = launcher_binds_keybinds_path();
    const bool had = std::filesystem::exists(keybinds);
    const std::string before = had ? TempTree::read(keybinds) : "";
    launcher_binds_save_psx_keyboard(snes.get(), 1);
    EXPECT_EQ(launcher_binds_load_psx_keyboard(snes.get(), 1, keybinds.c_str()), 0);
    EXPECT_EQ(std::filesystem::exists(keybinds), had);
    if (had) {
        EXPECT_EQ(TempTree::read(keybinds), before);
    }
    launcher_binds_sync_psx_pad_sources(nullptr, pads, 2);
}

// Without pads the known profiles are handed out; a profile without an id
// only names the player.
TEST(LauncherPadAssignment, KnownProfilesGoToPlayersWithoutPads)
{
    TempTree tree;
    auto m = psx_model(tree);
    const std::string path = launcher_binds_psx_pad_path();
    // No pads and no profiles: the player stays as it was.
    m->settings.source_kind[0] = 2;
    copy_str(m->gamepad_name[0], 64, "");
    launcher_binds_sync_psx_pad_sources(m.get(), nullptr, 0);
    EXPECT_STREQ(m->settings.gamepad_id[0], "");
    EXPECT_STREQ(m->gamepad_name[0], "");
    const char* guid = "030000005e040000ea02000010010000";
    tui_psx_pad_binds_save_profile(path.c_str(), guid, "Gamepad", 0, -1);
    m->settings.source_kind[0] = 2;
    m->settings.gamepad_slot[0] = 4;
    m->gamepad_index[0] = 3;
    const LauncherPadInfo pad = {7, "Real", "zzzz", 0, 0};
    launcher_binds_sync_psx_pad_sources(m.get(), &pad, 0) ;  // a count of 0: nothing connected
    EXPECT_STREQ(m->settings.gamepad_id[0], guid);
    EXPECT_STREQ(m->gamepad_name[0], "Controller \xE2\x80\xA6" "10010000") << "a profile name that says nothing";
    EXPECT_EQ(m->settings.gamepad_slot[0], 0);
    EXPECT_EQ(m->gamepad_index[0], 0);
    m->settings.source_kind[1] = 2;
    launcher_binds_sync_psx_pad_sources(m.get(), nullptr, 5);
    EXPECT_STREQ(m->settings.gamepad_id[1], "") << "the only profile is the first player's";
    // A keyboard player's leftover id does not hold the profile.
    m->settings.source_kind[0] = 1;
    launcher_binds_sync_psx_pad_sources(m.get(), nullptr, 0);
    EXPECT_STREQ(m->settings.gamepad_id[1], guid);
}

// Before the game starts every gamepad player of all eight gets a device, a
// name and a saved profile.
TEST(LauncherPadAssignment, LaunchSettlesEveryGamepadPlayer)
{
    TempTree tree;
    auto m = psx_model(tree, 8);
    const char* path = launcher_binds_psx_pad_path();
    const LauncherPadInfo pads[2] = {{3, "No Id", "", 0, 0}, {5, "Pad B", "bbbb", 0, 0}};
    m->settings.source_kind[6] = 2;  // hidden player 7, no id: takes the first pad even without a GUID
    give_pad(m.get(), 0, "bbbb", "Gamepad", 0);
    m->settings.deadzone[0] = 150;
    give_pad(m.get(), 1, "cccc", "Couch", 0);
    m->settings.deadzone[1] = -5;
    tui_psx_pad_binds_save_profile(path, "dddd", "Chosen", 1, 20);
    give_pad(m.get(), 2, "dddd", "Other", 0);
    tui_psx_pad_binds_save_profile(path, "eeee", "", 1, 20);
    give_pad(m.get(), 3, "eeee", "Other", 0);
    launcher_binds_prepare_psx_launch(m.get(), pads, 2);

    EXPECT_STREQ(m->gamepad_name[0], "Pad B");
    EXPECT_EQ(m->settings.gamepad_slot[0], 6);
    EXPECT_EQ(m->gamepad_index[0], 5);
    EXPECT_EQ(profile_name("bbbb"), "Pad B");
    EXPECT_EQ(tui_psx_pad_binds_deadzone(path, "bbbb"), 100);
    EXPECT_EQ(profile_name("cccc"), "Couch") << "not connected: its own name";
    EXPECT_EQ(tui_psx_pad_binds_deadzone(path, "cccc"), 0);
    EXPECT_EQ(profile_name("dddd"), "Chosen");
    EXPECT_EQ(tui_psx_pad_binds_name_is_custom(path, "dddd"), 1);
    EXPECT_STREQ(m->gamepad_name[2], "Other") << "a custom profile name is saved, not shown";
    EXPECT_EQ(profile_name("eeee"), "Controller eeee");
    EXPECT_EQ(m->settings.gamepad_slot[6], 4);
    EXPECT_STREQ(m->gamepad_name[6], "No Id");
    EXPECT_EQ(tui_psx_pad_binds_known_count(path), 4) << "the pad without a GUID has no profile";
    launcher_binds_prepare_psx_launch(m.get(), nullptr, 3);
    EXPECT_STREQ(m->gamepad_name[0], "Pad B");

    EXPECT_EQ(m->settings.source_kind[4], 0) << "a player without a gamepad source takes no pad";
    EXPECT_STREQ(m->settings.gamepad_id[4], "");

    // At launch a pad without a GUID is taken when it comes first; one pad is enough.
    TempTree fresh;
    auto n = psx_model(fresh);
    n->settings.source_kind[0] = 2;
    const LauncherPadInfo first_no_id[2] = {{3, "No Id", "", 0, 0}, {8, "Pad Z", "zzzz", 0, 0}};
    launcher_binds_prepare_psx_launch(n.get(), first_no_id, 2);
    EXPECT_EQ(n->settings.gamepad_slot[0], 4);
    n->settings.source_kind[0] = 2;
    copy_str(n->settings.gamepad_id[0], 40, "");
    const LauncherPadInfo one = {8, "X", "zzzz", 0, 0};
    launcher_binds_prepare_psx_launch(n.get(), &one, 1);
    EXPECT_STREQ(n->settings.gamepad_id[0], "zzzz");
    EXPECT_STREQ(n->gamepad_name[0], "X");
    EXPECT_EQ(profile_name("zzzz"), "X");
    // Not connected and nameless: the profile is saved under the fallback name.
    give_pad(n.get(), 1, "ffff", "Gamepad", 0);
    launcher_binds_prepare_psx_launch(n.get(), nullptr, 0);
    EXPECT_EQ(profile_name("ffff"), "Controller ffff");
}

// The profile operations of one player: each refuses a player out of range,
// a player without an id and a keyboard player.
TEST(LauncherPadAssignment, ProfileOperationsActOnTheirPlayerOnly)
{
    TempTree tree;
    auto m = psx_model(tree, 8);
    const char* path = launcher_binds_psx_pad_path();
    give_pad(m.get(), 0, "aaaa", "", 0);
    give_pad(m.get(), 1, "bbbb", "Named", 0);
    give_pad(m.get(), 7, "hhhh", "Gamepad", 0);
    m->settings.source_kind[2] = 1;
    copy_str(m->settings.gamepad_id[2], 40, "cccc");
    copy_str(m->gamepad_name[2], 64, "");
    tui_psx_pad_binds_save_profile(path, "hhhh", "Last", 0, 40);
    m->settings.source_kind[3] = 2;  // a gamepad player without an id keeps its empty name
    launcher_binds_hydrate_psx_pad_names(m.get());
    EXPECT_STREQ(m->gamepad_name[3], "");
    EXPECT_STREQ(m->gamepad_name[0], "Controller aaaa");
    EXPECT_STREQ(m->gamepad_name[1], "Named");
    EXPECT_STREQ(m->gamepad_name[7], "Last");
    EXPECT_STREQ(m->gamepad_name[2], "") << "a keyboard player";

    // Saving: players 1..8, the deadzone clamped, the profile's custom flag kept.
    m->settings.deadzone[7] = 250;
    for (int player : {0, 9}) launcher_binds_save_psx_gamepad(m.get(), player);
    launcher_binds_save_psx_gamepad(m.get(), 3);
    EXPECT_EQ(tui_psx_pad_binds_known_count(path), 1) << "nothing saved";
    launcher_binds_save_psx_gamepad(m.get(), 8);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(path, "hhhh"), 100);
    m->settings.deadzone[0] = 35;
    copy_str(m->gamepad_name[0], 64, "Gamepad");
    launcher_binds_save_psx_gamepad(m.get(), 1);
    EXPECT_EQ(profile_name("aaaa"), "Controller aaaa");
    EXPECT_STREQ(m->gamepad_name[0], "Controller aaaa");
    launcher_binds_rename_psx_gamepad(m.get(), 1, "Mine");
    launcher_binds_save_psx_gamepad(m.get(), 1);
    EXPECT_EQ(tui_psx_pad_binds_name_is_custom(path, "aaaa"), 1);
    EXPECT_EQ(launcher_binds_psx_name_is_custom("aaaa"), 1);
    EXPECT_EQ(launcher_binds_psx_name_is_custom("hhhh"), 0);
    EXPECT_EQ(launcher_binds_psx_name_is_custom(""), 0);
    EXPECT_EQ(launcher_binds_psx_name_is_custom(nullptr), 0);

    // Applying: the profile's name and deadzone; the player index is clamped; no profile gives 10.
    copy_str(m->gamepad_name[0], 64, "Shown");
    m->settings.deadzone[0] = 0;
    launcher_binds_apply_psx_pad_profile(m.get(), -3);
    EXPECT_STREQ(m->gamepad_name[0], "Mine");
    EXPECT_EQ(m->settings.deadzone[0], 35);
    m->settings.deadzone[7] = 0;
    launcher_binds_apply_psx_pad_profile(m.get(), 12);
    EXPECT_EQ(m->settings.deadzone[7], 100);
    m->settings.deadzone[1] = 0;
    launcher_binds_apply_psx_pad_profile(m.get(), 1);
    EXPECT_EQ(m->settings.deadzone[1], 10) << "no profile yet";
    EXPECT_STREQ(m->gamepad_name[1], "Named");
    m->settings.deadzone[2] = 0;
    launcher_binds_apply_psx_pad_profile(m.get(), 2);
    EXPECT_EQ(m->settings.deadzone[2], 0) << "a keyboard player";

    // Applying and saving reload that player's labels, keyboard ones too.
    tui_psx_pad_binds_set(path, "aaaa", 0, 1, 3, 0);
    char want[32];
    tui_psx_pad_binds_label(path, "aaaa", 0, want, sizeof want);
    for (int step = 0; step < 4; ++step) {
        copy_str(m->pad_texts[0][0], 32, "stale");
        copy_str(m->key_texts[0][0], 32, "stale");
        if (step == 0) launcher_binds_apply_psx_pad_profile(m.get(), 0);
        if (step == 1) launcher_binds_save_psx_gamepad(m.get(), 1);
        if (step == 2) launcher_binds_save_psx_keyboard(m.get(), 1);
        if (step == 3) launcher_binds_load_psx_keyboard(m.get(), 1, launcher_binds_keybinds_path());
        EXPECT_STREQ(m->pad_texts[0][0], want) << step;
        EXPECT_STRNE(m->key_texts[0][0], "stale") << step;
    }
    copy_str(m->key_texts[7][0], 32, "stale");
    launcher_binds_save_psx_keyboard(m.get(), 8);
    EXPECT_STRNE(m->key_texts[7][0], "stale") << "player 8";
    copy_str(m->key_texts[0][0], 32, "stale");
    for (int player : {0, 9}) {
        launcher_binds_save_psx_keyboard(m.get(), player);
        EXPECT_EQ(launcher_binds_load_psx_keyboard(m.get(), player, launcher_binds_keybinds_path()), 0);
    }
    EXPECT_STREQ(m->key_texts[0][0], "stale") << "players out of range";

    // Renaming needs a name and an id.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) launcher_binds_rename_psx_gamepad(m.get(), 1, name);
    launcher_binds_rename_psx_gamepad(m.get(), 9, "Far");
    launcher_binds_rename_psx_gamepad(m.get(), 4, "Nobody");  // player 4 has no id
    EXPECT_STREQ(m->gamepad_name[3], "");
    EXPECT_EQ(profile_name("aaaa"), "Mine");
    // A player without an id keeps its deadzone and name when applied or saved.
    m->settings.deadzone[3] = 33;
    launcher_binds_apply_psx_pad_profile(m.get(), 3);
    launcher_binds_save_psx_gamepad(m.get(), 4);
    EXPECT_EQ(m->settings.deadzone[3], 33);
    EXPECT_STREQ(m->gamepad_name[3], "");
    // Player 8 is in range for every operation; a deadzone of 0 is saved as 0.
    launcher_binds_rename_psx_gamepad(m.get(), 8, "Eight");
    EXPECT_EQ(profile_name("hhhh"), "Eight");
    m->settings.deadzone[7] = 0;
    launcher_binds_save_psx_gamepad(m.get(), 8);
    EXPECT_EQ(tui_psx_pad_binds_deadzone(path, "hhhh"), 0);
    EXPECT_EQ(tui_psx_pad_binds_known_count(path), 2);

    // Deleting switches every gamepad player of that id to the keyboard, and only them.
    give_pad(m.get(), 4, "aaaa", "Twin", 0);
    m->settings.source_kind[5] = 1;
    copy_str(m->settings.gamepad_id[5], 40, "aaaa");
    for (int player : {0, 9, 4}) launcher_binds_delete_psx_gamepad(m.get(), player);
    EXPECT_EQ(tui_psx_pad_binds_known_count(path), 2) << "refused";
    EXPECT_EQ(m->settings.source_kind[3], 2) << "player 4 without an id stays on its gamepad";
    copy_str(m->pad_texts[4][0], 32, "stale");
    launcher_binds_delete_psx_gamepad(m.get(), 5);
    EXPECT_STRNE(m->pad_texts[4][0], "stale") << "labels reloaded";
    EXPECT_STREQ(m->settings.gamepad_id[5], "aaaa") << "a keyboard player is not switched";
    EXPECT_EQ(tui_psx_pad_binds_known_count(path), 1);
    EXPECT_EQ(m->settings.source_kind[0], 1);
    EXPECT_EQ(m->settings.source_kind[4], 1);
    EXPECT_EQ(m->settings.source_kind[1], 2);
    EXPECT_EQ(m->settings.source_kind[7], 2);
    EXPECT_EQ(launcher_binds_psx_known_count(), 1);
    char id[40], name[64];
    ASSERT_TRUE(launcher_binds_psx_known_at(0, id, sizeof id, name, sizeof name));
    EXPECT_STREQ(id, "hhhh");
    launcher_binds_delete_psx_gamepad(m.get(), 8);
    EXPECT_EQ(launcher_binds_psx_known_count(), 0);
    EXPECT_EQ(m->settings.source_kind[7], 1);
}

}  // namespace
