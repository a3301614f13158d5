// The controller configuration page's camera card and the other consoles'
// binding editor, drawn headless and clicked where the player would click.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/bindings.h"
#include "launcher/shell/controller_views.h"
#include "launcher/shell/views.h"
#include "tests/launcher_shell/fake_game.h"
#include "tests/launcher_shell/headless_ui.h"

namespace {

bool shows(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

class ControllerViews : public HeadlessUi {
protected:
    // The controller picture the last frame drew in the child window whose name holds `part`: 1 plain, 2 analog, 3 digital.
    static int drawn_pad(const char* part)
    {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && std::strstr(w->Name, part))
                for (const ImDrawCmd& c : w->DrawList->CmdBuffer)
                    if (const auto id = reinterpret_cast<intptr_t>(c.TextureId); id >= 1 && id <= 3) return int(id);
        return 0;
    }
    void SetUp() override
    {
        HeadlessUi::SetUp();
        g_pad = {1, 132, 86};
        g_pad_analog = {2, 132, 86};
        g_pad_digital = {3, 132, 86};
    }
    void TearDown() override
    {
        g_pad = g_pad_analog = g_pad_digital = {};
        HeadlessUi::TearDown();
    }
};

// A provider with one feature; `camera` says whether it runs a 3D camera.
struct CameraMods {
    explicit CameraMods(int camera)
    {
        table.user = this;
        table.feature_count = [](void*) { return 1; };
        table.feature_get = [](void* u, int, TolvikLauncherCModFeature* out) {
            std::strcpy(out->id, "look");
            std::strcpy(out->package_id, "rivuv");
            out->enabled = 1;
            out->camera = static_cast<CameraMods*>(u)->camera;
            return 1;
        };
        this->camera = camera;
    }
    TolvikLauncherCModProvider table{};
    int camera = 0;
};

TEST_F(ControllerViews, CameraCardShowsTheNesKeysAndCapturesOnItsRow)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfileNes;
    const std::string kb = tree_.path("keybinds.ini").string();
    launcher_binds_load(m.get(), "", kb.c_str());
    CameraMods mods(1);
    m->mod_provider = &mods.table;
    m->player_count = 2;
    auto page = [&] {
        ImGui::SetNextWindowSize(ImVec2(700, 1600));
        ImGui::Begin("test");
        panel_controller_config_draw(m.get(), &theme_);
        ImGui::End();
    };
    std::string shown = frame([&] {
        ImGui::LogToClipboard();
        page();
    });
    for (const char* piece : {"Active while the enabled Rivuv mod is running.", "Look up", "Keypad 8", "Right stick up", "Toggle Rivuv 3D", "Reset Camera Bindings"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;

    // The first keyboard cell of the table is "Look up".
    EXPECT_TRUE(click_until(page, "cfg_camera", 0.53f, false, [&] { return m->camera_capture != 0; }));
    EXPECT_EQ(m->camera_capture_slot, 0);
    shown = frame([&] {
        ImGui::LogToClipboard();
        page();
    });
    EXPECT_TRUE(shows(shown, "[ press a key... ]")) << shown;
    EXPECT_TRUE(shows(shown, "Listening... (Esc cancels, Backspace unbinds)"));
    launcher_model_cancel_camera_capture(m.get());

    m->config_player = 1;  // player 2 never gets the card
    EXPECT_FALSE(shows(frame([&] {
                           ImGui::LogToClipboard();
                           page();
                       }),
                       "Active while the enabled Rivuv mod"));
    CameraMods plain(0);  // a feature without a camera
    m->mod_provider = &plain.table;
    m->config_player = 0;
    EXPECT_FALSE(shows(frame([&] {
                           ImGui::LogToClipboard();
                           page();
                       }),
                       "Active while the enabled Rivuv mod"));
}

TEST_F(ControllerViews, GenericEditorReadsTheFixedGridDownItsColumnsAndAutoMapsInThatOrder)
{
    static const char* const names[12] = {"B0", "B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8", "B9", "B10", "B11"};
    static const int order[12] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    LauncherSystemProfile profile = kSystemProfileSnes;
    profile.pad_buttons = names;
    profile.gamepad_bind_order = order;
    profile.bind_grid_cols = 3;
    profile.bind_grid_rows = 4;
    auto m = shell_test::model_with("", 1);
    m->profile = &profile;
    m->settings.source_kind[0] = 1;
    const std::string cfg = tree_.path("config.ini").string(), kb = tree_.path("keybinds.ini").string();
    launcher_binds_load(m.get(), cfg.c_str(), kb.c_str());
    auto card = [&] {
        ImGui::SetNextWindowSize(ImVec2(1000, 900));
        ImGui::Begin("test");
        cfg_card_binds(m.get(), theme_, 0);
        ImGui::End();
    };
    const std::string shown = frame([&] {
        ImGui::LogToClipboard();
        card();
    });
    EXPECT_TRUE(shows(shown, "KEYBOARD BINDINGS - PLAYER 1")) << shown;
    // Three columns of four rows: the first row holds entries 0, 4 and 8 of the order.
    const size_t a = shown.find("B11"), b = shown.find("B7"), c = shown.find("B3"), d = shown.find("B10");
    ASSERT_NE(d, std::string::npos) << shown;
    EXPECT_TRUE(a < b && b < c && c < d) << shown;

    // "Auto Map All" stands at the card's lower left; its first capture is the first entry of the order.
    EXPECT_FALSE(m->capturing);
    EXPECT_TRUE(click_until(card, "cfg_binds", 0.05f, true, [] { return controller_automap_running(); }));
    const std::string mapping = frame([&] {
        ImGui::LogToClipboard();
        card();
    });
    EXPECT_TRUE(m->capturing);
    EXPECT_EQ(m->capture_button, 11);
    EXPECT_TRUE(shows(mapping, "Auto Map 1/12 - press B11")) << mapping;
    EXPECT_TRUE(shows(mapping, "Cancel Auto Map"));
    launcher_binds_set_button(m.get(), 1, m->capture_button, 44);
    launcher_model_cancel_capture(m.get());
    frame(card);
    EXPECT_EQ(m->capture_button, 10);  // the next frame without a capture starts the next step
    EXPECT_STREQ(m->key_texts[0][11], "Space");
    controller_automap_stop();
    launcher_model_cancel_capture(m.get());
    EXPECT_FALSE(controller_automap_running());
}

}  // namespace

namespace {

// A netplay table whose launch record and room members the test sets.
struct FakeRoom {
    FakeRoom()
    {
        table.user = this;
        table.launch_take = [](void* u, TolvikLauncherCNetplayLaunch* out) {
            *out = static_cast<FakeRoom*>(u)->launch;
            return out->active;
        };
        table.default_name = [](void* u) { return static_cast<FakeRoom*>(u)->default_name; };
        table.room_member_count = [](void*) { return 2; };
        table.room_member_get = [](void* u, int i, TolvikLauncherCLobbyMember* out) {
            *out = static_cast<FakeRoom*>(u)->members[i];
            return 1;
        };
        table.launch_release = [](void* u) { ++static_cast<FakeRoom*>(u)->released; };
    }
    TolvikLauncherCNetplayCallbacks table{};
    TolvikLauncherCNetplayLaunch launch{};
    const char* default_name = "";
    TolvikLauncherCLobbyMember members[2] = {member(2, "ann"), member(-1, "bob")};

    static TolvikLauncherCLobbyMember member(int32_t seat, const char* name)
    {
        TolvikLauncherCLobbyMember m{};
        m.seat = seat;
        std::snprintf(m.name, sizeof m.name, "%s", name);
        return m;
    }
    int released = 0;
};

TEST_F(ControllerViews, LocalNetplaySeatComesFromTheLaunchRecordOrTheRoomsMembers)
{
    auto m = shell_test::model_with("", 1);
    EXPECT_EQ(np_guess_local_seat(m.get()), 0);  // no table in this build
    EXPECT_EQ(np_guess_local_seat(nullptr), 0);
    m->netplay_enabled = 1;
    EXPECT_EQ(np_guess_local_seat(m.get()), 0) << "netplay on without a table";
    FakeRoom room;
    room.table.user = nullptr;
    m->netplay = &room.table;
    EXPECT_EQ(np_guess_local_seat(m.get()), 0) << "a table without its user";
    room.table.user = &room;
    const struct {
        int settled, slot;
        const char* name;
        const char* default_name;
        int seat, released;
    } cases[] = {
        {1, 3, "ann", "", 3, 0},     // a settled match names the seat
        {1, -1, "ann", "", 2, 0},    // an unknown slot falls back to the members
        {0, 0, "bob", "", 1, 0},     // a member without a seat is seat i
        {0, 0, "", "ann", 2, 0},     // without a name of its own, the default name
        {0, 0, "carl", "", 0, 1},    // nobody matches: released, seat 0
    };
    for (const auto& c : cases) {
        room.launch = {};
        room.launch.active = c.settled;
        room.launch.slot = c.slot;
        room.default_name = c.default_name;
        room.released = 0;
        std::strcpy(m->settings.player_name, c.name);
        EXPECT_EQ(np_guess_local_seat(m.get()), c.seat) << c.name;
        EXPECT_EQ(room.released, c.released) << c.name;
    }
    m->netplay_enabled = 0;
    EXPECT_EQ(np_guess_local_seat(m.get()), 0);
}

TEST_F(ControllerViews, ButtonTabLayoutKeepsItsPlayerWhileVisibleAndShowsThePakPicker)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfileN64;
    m->pak_port_count = 4;
    m->player_count = 2;
    auto panel = [&] {
        ImGui::SetNextWindowSize(ImVec2(900, 700));
        ImGui::Begin("test");
        panel_controller_draw(m.get(), &theme_);
        ImGui::End();
    };
    const std::string shown = frame([&] {
        ImGui::LogToClipboard();
        panel();
    });
    EXPECT_TRUE(shows(shown, "PLAYER 2")) << shown;
    EXPECT_TRUE(shows(shown, "Configure"));
    EXPECT_GT(child_rect("/player0").GetWidth(), 0);
    // The tab row sits at the top of the window, player 2's tab right of player 1's.
    const ImRect window = child_rect("test");
    const ImVec2 pad = ImGui::GetStyle().WindowPadding;
    click(panel, ImVec2(window.Min.x + pad.x + 120 + 4 + 40, window.Min.y + ImGui::GetFrameHeight() + pad.y + 15));
    frame(panel);
    EXPECT_GT(child_rect("/player1").GetWidth(), 0);
    m->player_count = 1;
    frame(panel);
    EXPECT_GT(child_rect("/player0").GetWidth(), 0);
    EXPECT_EQ(child_rect("/player1").GetWidth(), 0);
    EXPECT_EQ(drawn_pad("/player0"), 1) << "a console without an analog picture shows its one pad";
    EXPECT_TRUE(press_item(panel, "/player0", "##pakkind", {0, "pak"}));
}

}  // namespace

namespace {

// The psx dashboard's tabbed card: a player tab picks the card; with one
// player and the mouse in port 2 the card is in paired form, its controller
// row names port 1, "Configure" opens that seat, and the port-1 segment moves
// the mouse there, after which the row names port 2 and edits its seat.
TEST_F(ControllerViews, TabbedCardPicksThePlayerAndPairsTheMouseWithTheOtherPort)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfilePsx;
    m->pad_modes_offered = 1;
    m->per_player_pad_mode = 1;
    // Moving the mouse refreshes the bindings, which reads the keybinds file.
    const std::string kb = tree_.path("keybinds.ini").string();
    launcher_binds_load(m.get(), "", kb.c_str());
    auto panel = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 700));
        ImGui::Begin("test");
        panel_controller_draw(m.get(), &theme_);
        ImGui::End();
    };
    m->player_count = 2;
    m->settings.source_kind[0] = 0;
    m->settings.source_kind[1] = 2;
    frame(panel);
    EXPECT_GT(child_rect("/player0").GetWidth(), 0);
    ASSERT_TRUE(press_item(panel, "test", "##tab", {"player_tabs", 1}));
    EXPECT_EQ(launcher_model_player_tab(m.get()), 1);
    frame(panel);
    EXPECT_GT(child_rect("/player1").GetWidth(), 0);
    EXPECT_TRUE(shows(drawn_letters("/player1"), "PLAYER2")) << drawn_letters("/player1");
    ASSERT_TRUE(press_item(panel, "/player1", "##src", {1}));
    ASSERT_TRUE(press_item(panel, "##Combo", "Keyboard"));
    EXPECT_EQ(m->settings.source_kind[1], 1);

    m->player_count = 1;
    m->settings.source_kind[0] = 1;  // the keyboard drives the controller in port 1
    m->settings.source_kind[1] = 3;  // the mouse sits in port 2
    m->settings.pad_mode[0] = 1;
    std::string shown = frame(panel);
    EXPECT_TRUE(shows(shown, "PS1 Mouse")) << shown;
    EXPECT_TRUE(shows(shown, "Controller in port 1")) << shown;
    EXPECT_EQ(drawn_pad("/player0"), 2) << "a keyboard in analog mode shows the analog pad";
    m->settings.pad_mode[0] = 2;
    frame(panel);
    EXPECT_EQ(drawn_pad("/player0"), 3);
    EXPECT_TRUE(shows(shown, "connected")) << shown;
    EXPECT_FALSE(press_item(panel, "player0", "##padtype", {0})) << "the mouse's own pad type is fixed";
    ASSERT_TRUE(press_item(panel, "player0", "Configure", {0}));
    EXPECT_EQ(m->config_player, 0);
    EXPECT_EQ(m->view, 2);
    m->view = 0;

    ASSERT_TRUE(press_item(panel, "player0", "##segment", {0, "mouseport1"}));
    EXPECT_EQ(m->settings.source_kind[0], 3);
    EXPECT_EQ(m->settings.source_kind[1], 1);
    // A right click steps neither the mouse's seat nor the pad paired with it.
    ASSERT_TRUE(press_item(panel, "player0", "##src", {0}, 1));
    ASSERT_TRUE(press_item(panel, "player0", "##pairpad", {0, "pairpad"}, 1));
    EXPECT_EQ(m->settings.source_kind[0], 3);
    EXPECT_EQ(m->settings.source_kind[1], 1);
    shown = frame(panel);
    EXPECT_TRUE(shows(shown, "Controller in port 2")) << shown;
    ASSERT_TRUE(press_item(panel, "player0", "Configure", {0}));
    EXPECT_EQ(m->config_player, 1);
    EXPECT_TRUE(press_item(panel, "player0", "##padtype", {0, "pairpad"})) << "the paired keyboard's pad type is open";
    // Back in port 2, the mouse goes when player 1 picks the keyboard for itself.
    click(panel, ImVec2(890, 690));  // closes the pad type list
    ASSERT_TRUE(press_item(panel, "player0", "##segment", {0, "mouseport2"}));
    ASSERT_EQ(m->settings.source_kind[1], 3);
    ASSERT_TRUE(press_item(panel, "player0", "##src", {0}));
    ASSERT_TRUE(press_item(panel, "##Combo", "Keyboard"));
    EXPECT_EQ(m->settings.source_kind[0], 1);
    EXPECT_EQ(m->settings.source_kind[1], 0);
    EXPECT_FALSE(shows(frame(panel), "Controller in port"));
    // Player 1's combo that may also pair the mouse does not step on a right click.
    click(panel, ImVec2(890, 690));
    ASSERT_TRUE(press_item(panel, "player0", "##src", {0}, 1));
    EXPECT_EQ(m->settings.source_kind[0], 1);

    // In a netplay match player 1's caption names the local seat.
    EXPECT_TRUE(shows(drawn_letters("/player0"), "PLAYER1")) << drawn_letters("/player0");
    FakeRoom room;
    room.launch.active = 1;
    room.launch.slot = 2;
    m->netplay = &room.table;
    m->netplay_enabled = 1;
    frame(panel);
    EXPECT_TRUE(shows(drawn_letters("/player0"), "PLAYER3/NETPLAY")) << drawn_letters("/player0");
    m->netplay = nullptr;
}

// The psx card: the keyboard editor marks a key bound twice (the default
// keys give Up and L-Stick Up the same key) and clears a slot on a right
// click; with a gamepad as the source the gamepad editor takes its place and
// saves the pad's profile.
TEST_F(ControllerViews, PsxCardMarksDuplicatesClearsSlotsAndSavesTheGamepadProfile)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfilePsx;
    const std::string kb = tree_.path("keybinds.ini").string();
    launcher_binds_load(m.get(), "", kb.c_str());
    launcher_binds_refresh(m.get());
    m->settings.source_kind[0] = 1;
    auto card = [&] {
        ImGui::SetNextWindowSize(ImVec2(1000, 900));
        ImGui::Begin("test");
        cfg_card_binds(m.get(), theme_, 0);
        ImGui::End();
    };
    std::string shown = frame(card);
    EXPECT_TRUE(shows(shown, "KEYBOARD BINDINGS - PLAYER 1")) << shown;
    EXPECT_TRUE(shows(shown, "yellow = bound more than once"));
    ASSERT_STREQ(m->key_texts[0][0], "Up");

    // Hover each point of the card until Up's primary slot answers with its tooltip.
    const ImRect r = child_rect("cfg_binds");
    ImVec2 at(-1, -1);
    for (float y = r.Min.y + 2; y < r.Max.y && at.x < 0; y += 6)
        for (float x = r.Min.x + 2; x < r.Max.x && at.x < 0; x += 12) {
            const std::string hover = frame(card, ImVec2(x, y));
            if (shows(hover, "Primary bind: Up")) {
                EXPECT_TRUE(shows(hover, "Also bound to: L-Stick Up")) << hover;
                at = ImVec2(x, y);
            }
        }
    ASSERT_GE(at.x, 0.0f);
    for (bool down : {true, false}) {
        ImGui::GetIO().MousePos = at;
        ImGui::GetIO().MouseDown[1] = down;
        ImGui::NewFrame();
        card();
        ImGui::Render();
    }
    EXPECT_STREQ(m->key_texts[0][0], "(unbound)") << "a right click clears the slot";
    EXPECT_STREQ(m->key_texts[0][16], "Up") << "the other binding stays";
    EXPECT_NE(TempTree::read(kb).find("up        = None"), std::string::npos) << TempTree::read(kb);

    m->settings.source_kind[0] = 2;
    std::snprintf(m->settings.gamepad_id[0], sizeof m->settings.gamepad_id[0], "%s", "0300aabb");
    shown = frame(card);
    EXPECT_TRUE(shows(shown, "GAMEPAD BINDINGS - PLAYER 1")) << shown;
    EXPECT_FALSE(shows(shown, "Load Profile"));
    ASSERT_TRUE(press_item(card, "cfg_binds", "Save Profile"));
    EXPECT_TRUE(shows(frame(card), "Input Profile Saved!"));
    EXPECT_NE(TempTree::read(launcher_binds_psx_pad_path()).find("0300aabb"), std::string::npos)
        << TempTree::read(launcher_binds_psx_pad_path());
}

// A right click on a closed source combo steps the player to the next source,
// on the dashboard card and on the configuration page, past the pointer
// devices another player holds; the deadzone's - and + step it by five
// percent within 0..100.
TEST_F(ControllerViews, SourceCombosStepOnARightClickAndTheDeadzoneStepsByFive)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfilePsx;
    const std::string kb = tree_.path("keybinds.ini").string();
    launcher_binds_load(m.get(), "", kb.c_str());
    m->player_count = 2;
    m->settings.source_kind[0] = 0;
    m->settings.source_kind[1] = 3;  // player 2 holds the mouse
    const auto panel = sized_window("test", 900, 700, [&] { panel_controller_draw(m.get(), &theme_); });
    const std::string up_key = m->key_texts[0][0];
    ASSERT_FALSE(up_key.empty());
    for (int want : {1, 2, 0}) {  // Keyboard, Gamepad, then past PS1 Mouse and GunCon to None
        std::snprintf(m->key_texts[0][0], sizeof m->key_texts[0][0], "stale");
        ASSERT_TRUE(press_item(panel, "/player0", "##src", {0}, 1));
        EXPECT_EQ(m->settings.source_kind[0], want);
        EXPECT_EQ(m->key_texts[0][0], up_key) << "the bind rows are read again for the new source";
    }
    frame(panel);
    EXPECT_EQ(child_rect("##Combo").GetWidth(), 0) << "a right click opens no list";

    m->config_player = 1;
    m->settings.deadzone[1] = 10;
    const int first = m->settings.deadzone[0];
    const auto page = sized_window("test", 900, 1600, [&] { panel_controller_config_draw(m.get(), &theme_); });
    m->settings.source_kind[2] = 3;  // a player past the visible two holds a mouse: it does not count
    ASSERT_TRUE(press_item(page, "cfg_src", "##csrc", {}, 1));
    EXPECT_EQ(m->settings.source_kind[1], 4) << "nobody else holds a pointer device";
    ASSERT_TRUE(press_item(page, "cfg_src", "##csrc", {}, 1));
    EXPECT_EQ(m->settings.source_kind[1], 0);
    m->settings.source_kind[0] = 3;  // player 1 holds the mouse: player 2 passes over both pointer devices
    m->settings.source_kind[1] = 2;
    ASSERT_TRUE(press_item(page, "cfg_src", "##csrc", {}, 1));
    EXPECT_EQ(m->settings.source_kind[1], 0);
    m->settings.source_kind[0] = 0;
    m->settings.source_kind[2] = 0;

    ASSERT_TRUE(press_item(page, "cfg_src", "-##glyph", {"dz"}));
    EXPECT_EQ(m->settings.deadzone[1], 5);
    ASSERT_TRUE(press_item(page, "cfg_src", "+##glyph", {"dz"}));
    ASSERT_TRUE(press_item(page, "cfg_src", "+##glyph", {"dz"}));
    EXPECT_EQ(m->settings.deadzone[1], 15);
    EXPECT_EQ(m->settings.deadzone[0], first) << "only the configured player";
    m->settings.deadzone[1] = 98;
    ASSERT_TRUE(press_item(page, "cfg_src", "+##glyph", {"dz"}));
    EXPECT_EQ(m->settings.deadzone[1], 100);
}

}  // namespace

// The assist shortcuts card: the fast-forward speed in scale units (slider,
// typed speed clamped to the game's range, presets unclamped), its tooltips,
// the controller column that needs player 1's gamepad connected, the
// "select + " of single-button PlayStation shortcuts, and the captures.
TEST_F(ControllerViews, AssistCardScalesTheSpeedAndBindsEachActionToAKeyAndAPadInput)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfilePsx;
    static const char* const names[] = {"Fast-forward", "Rewind", "Slow motion", "Screenshot"};
    m->assist_names = names;
    m->assist_count = 4;
    m->fast_forward_scale = 10;
    m->fast_forward_min = 20;
    m->fast_forward_max = 50;
    m->settings.fast_forward_speed = 30;
    m->settings.fast_forward_toggle = 0;
    m->settings.assist_keys[0] = 4;  // SDL's A
    m->settings.assist_keys[1] = 0;
    m->settings.assist_keys[3] = 2;  // a scancode without a name
    m->settings.assist_pads[2] = 1003;  // a chord
    m->settings.source_kind[0] = 2;
    std::snprintf(m->settings.gamepad_id[0], sizeof m->settings.gamepad_id[0], "%s", "03001234");
    g_pad_count = 0;
    int player = 0;
    const auto card = sized_window("test", 900, 800, [&] { cfg_card_assist(m.get(), theme_, player); });

    std::string shown = frame(card);
    for (const char* piece : {"HOST SHORTCUTS", "(keyboard and controller)", "FAST FORWARD", "3.0x", "Hold", "Target speed: 1.0x to 5.0x",
                              "Fast-forward", "Screenshot", "(unbound)", "Controller shortcuts hidden: Player 1's gamepad is not connected."})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    EXPECT_FALSE(shows(shown, "Listening..."));
    int unbound = 0;
    for (size_t at = shown.find("(unbound)"); at != std::string::npos; at = shown.find("(unbound)", at + 1)) ++unbound;
    EXPECT_EQ(unbound, 3) << "no key, and a key without a name";
    EXPECT_TRUE(shows(hovered_text(card, "cfg_assist_binds", "4x"), "Select this fast-forward speed preset."));
    EXPECT_TRUE(shows(hovered_text(card, "cfg_assist_binds", "##ff_slider"), "Music and sound also speed up."));
    EXPECT_TRUE(shows(hovered_text(card, "cfg_assist_binds", "Shortcut mode"), "Toggle: press once to start"));
    EXPECT_TRUE(shows(hovered_text(card, "cfg_assist_binds", "Speed"), "Enter a target speed from 1.0x to 5.0x."));
    // The combo shows the stored mode ("Toggle" is also in the note below it).
    const auto toggles = [&] {
        const std::string text = frame(card);
        int n = 0;
        for (size_t at = text.find("Toggle"); at != std::string::npos; at = text.find("Toggle", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(toggles(), 1);
    m->settings.fast_forward_toggle = 1;
    EXPECT_EQ(toggles(), 2) << "the stored mode is shown";
    m->settings.fast_forward_toggle = 0;
    // A stored speed outside the range stays until the player changes it.
    m->settings.fast_forward_speed = 60;
    frame(card);
    EXPECT_EQ(m->settings.fast_forward_speed, 60);
    ASSERT_TRUE(press_item(card, "cfg_assist_binds", "2x"));
    EXPECT_EQ(m->settings.fast_forward_speed, 20);
    for (const char* none : {"0x", "1x", "6x"}) EXPECT_FALSE(press_item(card, "cfg_assist_binds", none)) << none;
    ASSERT_TRUE(press_item(card, "cfg_assist_binds", "4x"));
    EXPECT_EQ(m->settings.fast_forward_speed, 40);
    ASSERT_TRUE(press_item(card, "cfg_assist_binds", "5x"));
    EXPECT_EQ(m->settings.fast_forward_speed, 50) << "a preset is stored as it stands";

    // A typed speed is clamped to the game's range and stored rounded in scale units.
    const auto type_speed = [&](const char* text) {
        click(card, ImVec2(890, 790));  // off every field: the next press selects the whole text
        ASSERT_TRUE(press_item(card, "cfg_assist_binds", "Speed"));
        for (const char* c = text; *c; ++c) ImGui::GetIO().AddInputCharacter(*c);
        frame(card);
    };
    type_speed("7");
    EXPECT_EQ(m->settings.fast_forward_speed, 50);
    type_speed("2.34");
    EXPECT_EQ(m->settings.fast_forward_speed, 23);
    type_speed("1");
    EXPECT_EQ(m->settings.fast_forward_speed, 20);

    // Player 1's pad listed but not counted as connected, or connected while player 1 is on the
    // keyboard, or matched by neither its instance nor its GUID: no controller column.
    g_pads[0] = LauncherPadInfo{};
    std::snprintf(g_pads[0].guid, sizeof g_pads[0].guid, "%s", "03001234");
    const auto column_shown = [&] { return !shows(frame(card), "Controller shortcuts hidden"); };
    EXPECT_FALSE(column_shown()) << "a listed pad that is not connected";
    g_pad_count = 1;
    m->settings.source_kind[0] = 1;
    EXPECT_FALSE(column_shown()) << "player 1 on the keyboard";
    m->settings.source_kind[0] = 2;
    m->settings.gamepad_id[0][0] = 0;
    EXPECT_FALSE(column_shown()) << "no GUID and no instance to match";
    g_pads[0].id = 5;
    m->gamepad_index[0] = 5;
    EXPECT_TRUE(column_shown()) << "matched by its instance";
    m->gamepad_index[0] = 6;
    EXPECT_FALSE(column_shown());
    m->gamepad_index[0] = 0;
    g_pads[0].id = 0;
    EXPECT_FALSE(column_shown()) << "instance 0 names no pad";
    g_pads[0].guid[0] = 0;
    EXPECT_FALSE(column_shown()) << "an empty GUID matches no empty setting";
    std::snprintf(g_pads[0].guid, sizeof g_pads[0].guid, "%s", "03001234");
    std::snprintf(m->settings.gamepad_id[0], sizeof m->settings.gamepad_id[0], "%s", "0300ffff");
    EXPECT_FALSE(column_shown()) << "another pad's GUID";
    std::snprintf(m->settings.gamepad_id[0], sizeof m->settings.gamepad_id[0], "%s", "03001234");
    // Player 1's gamepad connected: the controller column, a chord without "select + ", a single button with it.
    shown = frame(card);
    for (const char* head : {"Action", "Keyboard", "Controller"}) EXPECT_TRUE(shows(shown, head)) << head << "\n" << shown;
    EXPECT_FALSE(shows(shown, "Controller shortcuts hidden"));
    // Each row's key is in the middle column.
    ImVec2 key_at;
    ASSERT_TRUE(hover_point(card, "cfg_assist_binds", "A", {"controller_assist_binds", 0, "key"}, &key_at));
    EXPECT_GT(key_at.x, 0.3f * 900) << "the key cell follows the action's name";
    EXPECT_FALSE(shows(shown, "Single-button shortcuts fire with Select held")) << "no row holds a single button";
    EXPECT_FALSE(shows(shown, "select + ")) << shown;
    m->settings.assist_pads[1] = 1;
    shown = frame(card);
    char label[96];
    settings_pad_label(1, label, sizeof label);
    EXPECT_TRUE(shows(shown, (std::string("select + ") + label).c_str())) << shown;
    EXPECT_TRUE(shows(shown, "Single-button shortcuts fire with Select held"));
    // Codes up to 999 are single buttons, from 1000 on chords; other consoles have no Select rule.
    char text[112];
    EXPECT_TRUE(assist_pad_shown(m.get(), 999, text, sizeof text));
    EXPECT_FALSE(assist_pad_shown(m.get(), 1000, text, sizeof text));
    m->profile = &kSystemProfileN64;
    EXPECT_FALSE(assist_pad_shown(m.get(), 1, text, sizeof text));
    EXPECT_STREQ(text, label);
    m->profile = &kSystemProfilePsx;
    // The controller cell follows the key cell, and a press there starts a pad capture.
    ImVec2 pad_at;
    ASSERT_TRUE(hover_point(card, "cfg_assist_binds", "(unbound)", {"controller_assist_binds", 0, "pad"}, &pad_at));
    EXPECT_GT(pad_at.x, key_at.x + 50);
    ASSERT_TRUE(press_item(card, "cfg_assist_binds", "(unbound)", {"controller_assist_binds", 0, "pad"}));
    EXPECT_TRUE(m->capturing && m->capture_assist && m->capture_from_pad);
    EXPECT_EQ(m->capture_button, 0);
    m->capturing = 0;

    // A capture of row 3's controller input shows its prompt in that cell only; a press on a key cell starts a key capture.
    launcher_model_begin_assist_capture(m.get(), 3, true);
    shown = frame(card);
    EXPECT_EQ(shown.find("[ button... ]"), shown.rfind("[ button... ]")) << shown;
    EXPECT_TRUE(shows(shown, "[ button... ]"));
    EXPECT_FALSE(shows(shown, "[ key... ]"));
    EXPECT_TRUE(shows(shown, "Listening... (Esc cancels, Backspace unbinds)"));
    m->capturing = 0;
    ASSERT_TRUE(press_item(card, "cfg_assist_binds", "(unbound)", {"controller_assist_binds", 1, "key"}));
    EXPECT_TRUE(m->capturing && m->capture_assist && !m->capture_from_pad);
    EXPECT_EQ(m->capture_button, 1);
    shown = frame(card);
    EXPECT_TRUE(shows(shown, "[ key... ]"));
    EXPECT_EQ(shown.find("[ key... ]"), shown.rfind("[ key... ]")) << "only the captured row";
    EXPECT_FALSE(shows(shown, "[ button... ]")) << "a key capture";
    // A capture that is over, or one for another page's binding, prompts nothing.
    for (const bool from_pad : {false, true}) {
        m->capture_from_pad = from_pad;
        m->capture_assist = 1;
        m->capturing = 0;
        shown = frame(card);
        EXPECT_FALSE(shows(shown, "[ key... ]") || shows(shown, "[ button... ]") || shows(shown, "Listening...")) << "ended";
        m->capturing = 1;
        m->capture_assist = 0;
        shown = frame(card);
        EXPECT_FALSE(shows(shown, "[ key... ]") || shows(shown, "[ button... ]") || shows(shown, "Listening..."))
            << "not an assist capture";
    }
    m->capturing = 0;
    m->capture_from_pad = 0;

    // Assist Tools present and a scale of 1: the other title, no speed controls.
    m->assist_tools_present = 1;
    m->fast_forward_scale = 1;
    shown = frame(card);
    EXPECT_TRUE(shows(shown, "ASSIST SHORTCUTS")) << shown;
    EXPECT_TRUE(shows(shown, "(global; requires Assist Tools)"));
    EXPECT_FALSE(shows(shown, "FAST FORWARD"));
    EXPECT_FALSE(shows(shown, "Shortcut mode"));
    m->fast_forward_scale = 2;
    EXPECT_TRUE(shows(frame(card), "FAST FORWARD")) << "a scale above 1 has speed controls";

    // Player 2 sees the same table read-only, under the note.
    player = 1;
    shown = frame(card);
    EXPECT_TRUE(shows(shown, "Host shortcuts fire from Player 1's controller.")) << shown;
    EXPECT_TRUE(shows(shown, "Fast-forward"));
    ImVec2 at;
    EXPECT_TRUE(hover_point(card, "cfg_assist_binds", "A", {"controller_assist_binds", 0, "key"}, &at, true));
    EXPECT_FALSE(press_item(card, "cfg_assist_binds", "A", {"controller_assist_binds", 0, "key"})) << "disabled for other players";
    g_pad_count = 0;
    g_pads[0] = LauncherPadInfo{};

    bool drawn = false;
    in_window([&] { drawn = cfg_card_assist(m.get(), theme_, 0); });
    EXPECT_TRUE(drawn);
    // Eight shortcuts at most have rows.
    static const char* const nine[] = {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"};
    m->assist_names = nine;
    m->assist_count = 9;
    shown = in_window([&] { cfg_card_assist(m.get(), theme_, 0); });
    EXPECT_TRUE(shows(shown, "S8")) << shown;
    EXPECT_FALSE(shows(shown, "S9"));
    m->assist_names = names;
    m->assist_count = 1;
    drawn = false;
    shown = in_window([&] { drawn = cfg_card_assist(m.get(), theme_, 0); });
    EXPECT_TRUE(drawn) << "one shortcut has its card";
    EXPECT_TRUE(shows(shown, "Fast-forward"));
    EXPECT_FALSE(shows(shown, "Rewind"));
    m->assist_names = nullptr;
    EXPECT_FALSE(cfg_card_assist(m.get(), theme_, 0)) << "no names, no card";
    m->assist_names = names;
    m->assist_count = 0;
    EXPECT_FALSE(cfg_card_assist(m.get(), theme_, 0)) << "no shortcuts, no card";
}
