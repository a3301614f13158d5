// One format, two readers: what the launcher writes into input.ini,
// keybinds.ini and the [KeyMap] of config.ini is what the game's loaders read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/hotkeys.h"
#include "launcher/bindings.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "tests/config/temp_tree.h"

namespace {

// The default map: the one a player with no device of its own gets.
const PsxButtonMap* default_map()
{
    static const PlayerInput none{};
    return controller_map_for(&none);
}

const PsxButtonMap& row(const PsxButtonMap* map, const char* name)
{
    for (int r = 0; r < input::kMapRows; ++r)
        if (std::strcmp(map[r].name, name) == 0) return map[r];
    return map[0];
}

TEST(BindingFiles, LauncherAndRuntimeReadTheSameFiles)
{
    TempTree tree;
    auto m = std::make_unique<LauncherModel>();
    TolvikLauncherCGameInfo g{};
    g.system_name = "PLAYSTATION";
    g.player_count = 8;
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    const std::string config = tree.path("config.ini").string(), keybinds = tree.path("keybinds.ini").string();
    tree.write("config.ini", "[Video]\nscale = 3\n");
    tree.write("input.ini", "[controller]\nenabled = true\ndeadzone = 4000\n[mapping]\ncross = a, x\n");
    launcher_binds_load(m.get(), config.c_str(), keybinds.c_str());

    // Gamepad profile: one button moved to the left shoulder for one device.
    const char* guid = "030000005e040000ea02000010010000";
    std::strcpy(m->settings.gamepad_id[0], guid);
    launcher_binds_set_pad_button(m.get(), 1, 7, 1, 9, 0);  // square <- leftshoulder
    EXPECT_STREQ(m->pad_texts[0][7], "leftshoulder");
    // Keyboard: player 7 and a two-key line.
    launcher_binds_set_button_slot(m.get(), 7, 6, 0, 20);
    launcher_binds_set_button_slot(m.get(), 7, 6, 1, 44);
    // Hotkey: Quick save on Ctrl+F6.
    const int32_t f6 = 0x4000003F;
    launcher_binds_set_hotkey_slot(m.get(), 18, 0, f6, 0x0040);

    testing::internal::CaptureStdout();
    load_input_config(tree.root().c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(controller_deadzone, 4000) << "the game's own section is kept";
    using S = std::vector<ControllerSource>;
    EXPECT_EQ(row(default_map(), "cross").sources, (S{{input::SOURCE_BUTTON, 0}, {input::SOURCE_BUTTON, 2}}));
    PlayerInput pad;
    std::strcpy(pad.guid, guid);
    EXPECT_EQ(row(controller_map_for(&pad), "square").sources, (S{{input::SOURCE_BUTTON, 9}}));
    EXPECT_EQ(row(controller_map_for(&pad), "cross").sources, (S{{input::SOURCE_BUTTON, 0}, {input::SOURCE_BUTTON, 2}}));

    EXPECT_EQ(psx_keybinds_get_button(7, 4), 20u);  // the runtime's row 4 is cross
    EXPECT_EQ(psx_keybinds_get_button_alt(7, 4), 44u);
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 27u);

    host_keymap_load(config.c_str());
    EXPECT_TRUE(host_keymap_match(HOST_ACTION_QUICK_SAVE, f6, 0x0040));
    EXPECT_FALSE(host_keymap_match(HOST_ACTION_QUICK_SAVE, f6, 0));
    EXPECT_EQ(TempTree::read(config).rfind("[Video]\nscale = 3\n\n[KeyMap]\nQuickSave = Ctrl+F6\n", 0), 0u);

    // The runtime's own rewrite keeps the launcher's players 6-8 and the sections it does not own.
    tree.write("keybinds.ini", TempTree::read(keybinds) + "[notes]\nmine = 1\n");
    testing::internal::CaptureStdout();
    psx_keybinds_init((tree.root() / "").c_str());
    psx_keybinds_save();
    testing::internal::GetCapturedStdout();
    const std::string text = TempTree::read(keybinds);
    EXPECT_NE(text.find("[player7]\n"), std::string::npos);
    EXPECT_NE(text.find("[notes]\nmine = 1\n"), std::string::npos);
    tui_psx_binds_init(keybinds.c_str());
    EXPECT_EQ(tui_psx_binds_get_slot(keybinds.c_str(), 6, 6, 1), 44u);
}

}  // namespace
