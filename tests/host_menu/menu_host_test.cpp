// The menu host's callbacks: what a provider may post, what is refused, and
// how the input sink treats the menu keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/hotkeys.h"
#include "host/menu/menu_host.h"
#include "host/menu/menu_keys.h"
#include "host/menu/runtime_menu.h"
#include "host/menu/savestate_menu.h"
#include "host/menu/savestate_menu_image.h"
#include "config/user_settings.h"
#include "mods/mod_runtime.h"
#include "launcher/launcher_records.h"
#include "present/present_config.h"
#include "present/video_settings.h"
#include "tests/config/temp_tree.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "present/disc_tray.h"
#include "present/osd.h"
#include "present/video_state.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/input/input.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "tests/present/test_display.h"
#include "ui/runtime/psx_menu_provider.h"
#include "ui/runtime/runtime_ui.h"

namespace {

// The state is static because the callbacks are plain functions. It outlives a test, so a test
// that reads the counters sets them to 0 first. Counting the set_open calls shows a double toggle
// that the open flag alone would hide.
struct FakeProvider {
    static inline int open = 0, events = 0, toggles = 0;
    static int is_open(void*) { return open; }
    static void set_open(void*, int o)
    {
        open = o;
        ++toggles;
    }
    static int event(void*, const void*)
    {
        ++events;
        return 0;
    }
};

// Builds a key press from a zeroed event. The scancode and the key are separate because the keymap
// matches on the scancode: the chord cases below pass 0 as the key and still match.
platform::InputEvent key_down(int scancode, int32_t key, uint16_t mods = 0, bool repeat = false)
{
    platform::InputEvent e{};
    e.type = platform::event_type::kKeyDown;
    e.scancode = scancode;
    e.key = key;
    e.mods = mods;
    e.repeat = repeat;
    return e;
}

// The menus read the host keymap, with its built-in bindings.
void install_keymap()
{
    // There is no file at this path, so the bindings do not depend on a configuration on the
    // machine that runs the tests.
    host_keymap_load("/nonexistent/config.ini");
    // The whole table is assigned, which also undoes a match_event that a test has replaced.
    g_menu_hotkeys = {host_keymap_match_event, host_keymap_label, host_keymap_load};
}

class MenuHost : public ::testing::Test {
protected:
    void SetUp() override { install_keymap(); }
    // Posted requests and the hotkey table are process-wide, so both are put back here even when a
    // test stops early at a failed ASSERT.
    void TearDown() override
    {
        menu_host_reset();
        install_keymap();
    }
};

}  // namespace

// Two ways of refusing meet here: mh_disc_insert answers -1, while the session and video calls
// answer 0.
TEST_F(MenuHost, RefusesOutOfRangeRequests)
{
    EXPECT_EQ(mh_disc_insert(0), -1);
    // One past the current count is the smallest number that must be refused, whatever roster is
    // set.
    EXPECT_EQ(mh_disc_insert(mh_disc_count() + 1), -1);
    EXPECT_EQ(mh_session_set(2, 101), 0) << "volume above 100";
    EXPECT_EQ(mh_session_set(2, 40), 1);
    int v = 0;
    EXPECT_EQ(mh_session_get(2, &v), 1);
    EXPECT_EQ(v, 40) << "the posted volume until it is applied";
    EXPECT_EQ(mh_session_get(2, nullptr), 0);
    EXPECT_EQ(mh_session_set(5, 2), 0) << "restart takes only 1";
    // 0 and 15 lie just outside the row numbers that these tests use, which run from 2 to 14.
    EXPECT_EQ(mh_session_enabled(0), 0);
    EXPECT_EQ(mh_session_enabled(15), 0);
    EXPECT_EQ(mh_set_paused(1), 1);
    EXPECT_EQ(mh_video_apply(nullptr), 0);
}

TEST_F(MenuHost, GameInfoForInGamePagesKeepsTheCallersOtherFields)
{
    ASSERT_NE(g_menu_host.launcher_game_info, nullptr);
    // The callback fills in a struct that already holds values. vsync_offered starts at 1 to show
    // that it is overwritten, while the region label and the fast forward limit must come through
    // unchanged.
    TolvikLauncherCGameInfo info{};
    info.region_label = "NTSC-U";
    info.vsync_offered = 1;
    info.fast_forward_max = 50;
    g_menu_host.launcher_game_info(&info);
    EXPECT_STREQ(info.platform_id, "psx");
    EXPECT_STREQ(info.system_name, "PLAYSTATION");
    ASSERT_EQ(info.renderer_label_count, 2) << "no Vulkan while a game runs";
    EXPECT_STREQ(info.renderer_labels[1], "OpenGL");
    EXPECT_EQ(info.vsync_offered, 0);
    EXPECT_EQ(info.renderer_offered, 1);
    EXPECT_STREQ(info.region_label, "NTSC-U");
    EXPECT_EQ(info.fast_forward_max, 50);
    // There is no result to compare; the call just has to return.
    g_menu_host.launcher_game_info(nullptr);
}

TEST_F(MenuHost, LookSettingsPostModChangesAndAreSavedForThePlayer)
{
    // The smallest provider that attaches: a version, an attach that answers 1 and an event
    // callback. The other callbacks stay null because the struct is zeroed.
    PsxMenuProvider p{};
    p.version = 1;
    p.attach = [](void*, void*, void*, const PsxMenuHost*) { return 1; };
    p.event = FakeProvider::event;
    ASSERT_EQ(psx_menu_set_provider(&p), 1);
    g_gl_active = 1;
    // Setup prints a line when the menu is ready; the capture keeps it out of the test output.
    testing::internal::CaptureStdout();
    tolvik_overlay_setup("/nowhere/brinefall_2", "Demo");
    testing::internal::GetCapturedStdout();
    TempTree tree;
    // Saves go to the test's own tree. The path is cleared at the end so that a later test does
    // not write there.
    g_video.overlay_settings_path = tree.path("settings.toml");

    // Without the enhancement packages a look row cannot be kept: refused, not "saved".
    std::string error;
    ASSERT_TRUE(LumivaneV4::mod_runtime_initialize(tree.path("bare/mods"), "", 0x80010000, {}, &error)) << error;
    EXPECT_EQ(mh_session_set(10, 1), 0);
    EXPECT_EQ(mh_session_set(6, 2), 0);

    // The packages the build ships.
    std::filesystem::create_directories(tree.path("app/mods"));
    // The mod runtime gets its own copy of the packages, so state.toml is written in the test's
    // tree and not beside the originals.
    std::filesystem::copy(BUNDLED_DIR, tree.path("app/mods/bundled"), std::filesystem::copy_options::recursive);
    ASSERT_TRUE(LumivaneV4::mod_runtime_initialize(tree.path("app/mods"), "", 0x80010000, {}, &error)) << error;

    // Scanlines on while the CRT filter is not selected: the filter first, then the option; from the next start.
    EXPECT_EQ(mh_session_set(10, 0), 1) << "off needs nothing while the filter is not selected";
    EXPECT_EQ(mh_session_set(10, 2), 0) << "two choices";
    // Three answers are told apart: 0 refuses, 1 accepts, and 2 accepts with effect from the next
    // start. The row needs the filter as well, so one post leads to two changes in the saved
    // state.
    EXPECT_EQ(mh_session_set(10, 1), 2);
    int v = -1;
    EXPECT_EQ(mh_session_get(10, &v), 1);
    EXPECT_EQ(v, 1) << "the value set until the mod runtime has it";
    EXPECT_EQ(mh_session_get(7, &v), 1);
    EXPECT_EQ(v, 0) << "PGXP is not selected";

    // The value in force is read first, so the test does not depend on the default. With vsync at
    // 1, posting 1 answers 1 and posting 0 answers 2, and 0 is what gets saved.
    const int vsync = present::config().vsync != 0 ? 1 : 0;
    EXPECT_EQ(mh_session_set(13, vsync), 1) << "already in force";
    EXPECT_EQ(mh_session_set(13, 1 - vsync), 2) << "from the next start";
    EXPECT_EQ(mh_session_set(9, 1), 1);
    EXPECT_EQ(mh_session_set(14, 2), 1);
    // The posts are carried out and written here, so the settings and the state file can be read
    // back only after this call.
    host_pause_service();
    const LumivaneV4::UserSettings saved = LumivaneV4::load_user_settings(g_video.overlay_settings_path);
    // Choice numbers are saved as names: 1 in row 9 becomes "fxaa" and 2 in row 14 becomes "fine".
    EXPECT_EQ(saved.player_setting_values.at("video.antialiasing_mode"), "fxaa");
    EXPECT_EQ(saved.player_setting_values.at("video.dithering"), "fine");
    EXPECT_TRUE(saved.has_vsync);
    EXPECT_EQ(saved.vsync, 1 - vsync);
    // The look rows are the player's selections: the next start reads them.
    const std::string state = TempTree::read(tree.path("app/mods/state.toml"));
    // The search text spans three whole lines, so the order and spacing of the written keys are
    // part of this check.
    EXPECT_NE(state.find("package_id = \"psx.enhancement.crt-filter\"\nid = \"crt-filter\"\nenabled = true\n"),
              std::string::npos) << state;
    EXPECT_NE(state.find("\"scanlines\" = \"on\""), std::string::npos) << state;
    // An empty folder takes the mod runtime off the test's tree, and a null error pointer is
    // accepted here. The globals below are put back for the same reason: the next test runs in
    // this process.
    LumivaneV4::mod_runtime_initialize({}, "", 0, {}, nullptr);
    g_video.overlay_settings_path.clear();
    g_gl_active = 0;
    psx_menu_set_provider(nullptr);
}

// The launcher's settings pages inside the game read and post through the
// host's table: frame generation posted there reaches the renderer, and a
// bindings reload reads "input.ini" beside the program again.
TEST_F(MenuHost, LauncherPagesAndBindingsReloadReachTheSession)
{
    PsxMenuProvider p{};
    p.version = 1;
    p.attach = [](void*, void*, void*, const PsxMenuHost*) { return 1; };
    p.event = FakeProvider::event;
    ASSERT_EQ(psx_menu_set_provider(&p), 1);
    g_gl_active = 1;
    TempTree tree;
    // The program path lies inside the tree, so the folder searched for input.ini is one that the
    // test can write to.
    const std::string argv0 = tree.path("brinefall_2").string();
    testing::internal::CaptureStdout();
    tolvik_overlay_setup(argv0.c_str(), "Demo");
    ASSERT_NE(g_menu_host.reload_bindings, nullptr);
    ASSERT_NE(g_menu_host.launcher_settings_get, nullptr);
    ASSERT_NE(g_menu_host.launcher_settings_apply, nullptr);

    auto ls = std::make_unique<TolvikLauncherCSettings>();
    // Two marker values: 7 must be replaced by the host's renderer, and 55 must survive because
    // the host does not fill in the volume.
    ls->renderer = 7;
    ls->volume = 55;
    // A kind other than the 0 restored at the end, so that source_kind[0] can be seen to come from
    // the player table.
    g_players[0].kind = 2;
    g_menu_host.launcher_settings_get(ls.get());
    EXPECT_EQ(ls->renderer, g_video.renderer) << "the host's own fields are written";
    EXPECT_EQ(ls->frame_generation, 0);
    EXPECT_EQ(ls->source_kind[0], 2);
    EXPECT_EQ(ls->pad_mode[0], 1);
    EXPECT_EQ(ls->volume, 55) << "the others stay as the caller filled them";
    g_menu_host.launcher_settings_get(nullptr);

    ls->frame_generation = 1;
    // Only the top bit of the answer is compared here, while the null call below must give exactly
    // 0.
    EXPECT_EQ(g_menu_host.launcher_settings_apply(ls.get()) & 0x80000000, 0);
    EXPECT_EQ(g_menu_host.launcher_settings_apply(nullptr), 0);
    EXPECT_EQ(gl_renderer_frame_generation(), 0) << "applied by the host's service, not by the post";
    host_pause_service();
    EXPECT_EQ(gl_renderer_frame_generation(), 1);
    PsxHostVideoSettings v{};
    // video_apply takes a whole struct, so it is filled by video_get first; the later post then
    // changes frame generation and hands the other settings back as they were.
    g_menu_host.video_get(&v);
    EXPECT_EQ(v.frame_generation, 1);
    // The video page's switch takes the same way back.
    v.frame_generation = 0;
    g_menu_host.video_apply(&v);
    host_pause_service();
    EXPECT_EQ(gl_renderer_frame_generation(), 0);

    tree.write("input.ini", "[controller]\ndeadzone = 1234\n");
    // 3277 differs from the file's 1234, so the global itself shows whether the file has been
    // read. The first service pass must leave it alone, and the one after reload_bindings must
    // change it.
    controller_deadzone = 3277;
    host_pause_service();
    EXPECT_EQ(controller_deadzone, 3277) << "nothing asked for a reload yet";
    g_menu_host.reload_bindings();
    host_pause_service();
    EXPECT_EQ(controller_deadzone, 1234);
    testing::internal::GetCapturedStdout();

    controller_deadzone = 3277;
    g_players[0].kind = 0;
    g_gl_active = 0;
    psx_menu_set_provider(nullptr);
}

// A look row whose selection cannot be written (the mods' state file replaced
// by a folder): the open menu says so on its status line instead of "Saved".
TEST_F(MenuHost, AChangeThatCannotBeWrittenSaysSoWhereSavedWouldBe)
{
    TempTree tree;
    std::filesystem::create_directories(tree.path("app/mods"));
    std::filesystem::copy(BUNDLED_DIR, tree.path("app/mods/bundled"), std::filesystem::copy_options::recursive);
    std::string error;
    ASSERT_TRUE(LumivaneV4::mod_runtime_initialize(tree.path("app/mods"), "", 0x80010000, {}, &error)) << error;
    std::filesystem::remove(tree.path("app/mods/state.toml"));
    // Writing a file below this path makes state.toml a folder. Saving then fails with the
    // system's "Is a directory", the text that the status line has to carry.
    tree.write("app/mods/state.toml/keep", "");
    g_gl_active = 1;
    testing::internal::CaptureStdout();
    tolvik_overlay_setup("/nowhere/brinefall_2", "Demo");
    testing::internal::GetCapturedStdout();
    // No provider is registered in this test, so setup attaches the default one, whose model is
    // driven directly below.
    ASSERT_EQ(menu_provider_attached(), 1);
    tolvik_ui_psx_menu_input(TOLVIK_UI_IN_MENU);
    {
        // The model is read and changed under this lock. The block ends before host_pause_service
        // runs, because that call updates the status text of the same model.
        std::lock_guard<std::mutex> hold(tui_psx::lock());
        TolvikRuntimeUi* ui = tui_psx::model();
        ASSERT_TRUE(ui && tolvik_runtime_ui_open_section(ui, "Graphics"));
        bool found = false;
        // The row is found by its key, so the test does not depend on the order of rows on the
        // page. Setting ui->row matters because tolvik_runtime_ui_adjust_current acts on the
        // current row.
        for (size_t i = 0; i < tolvik_runtime_ui_view_row_count(ui) && !found; ++i) {
            TolvikRuntimeUiRow row{};
            if (tolvik_runtime_ui_view_row(ui, i, &row) && row.item && row.item->key &&
                std::string(row.item->key) == "graphics.crt_filter") {
                ui->row = i;
                found = true;
            }
        }
        ASSERT_TRUE(found);
        tolvik_runtime_ui_adjust_current(ui, 1, 0, 0);
        // The text is set when the change is posted, before anything is written; the service pass
        // below replaces it once the write has failed.
        EXPECT_STREQ(ui->status_text, "Saved") << "taken when posted";
    }
    testing::internal::CaptureStderr();
    host_pause_service();
    const std::string err = testing::internal::GetCapturedStderr();
    {
        std::lock_guard<std::mutex> hold(tui_psx::lock());
        const std::string shown = tui_psx::model()->status_text;
        // rfind with position 0 tests for a prefix: it can match only at the start of the text.
        EXPECT_EQ(shown.rfind("Setting not saved: ", 0), 0u) << shown;
        EXPECT_NE(shown.find("Is a directory"), std::string::npos) << shown;
        // The same message goes to stderr behind "lumivane: ", so the two texts have to stay equal
        // word for word.
        EXPECT_NE(err.find("lumivane: " + shown + "\n"), std::string::npos) << err;
    }
    LumivaneV4::mod_runtime_initialize({}, "", 0, {}, nullptr);
    g_gl_active = 0;
}

// On an OpenGL window with its render thread running, the video page's frame
// generation switch reaches the renderer: the renderer's own report turns
// generation on (and running) and off again with the switch.
TEST_F(MenuHost, FrameGenerationSwitchRunsInTheRendererOfAWindow)
{
    TestDisplay display;
    // Checked before anything is created, so a skipped run has nothing to release.
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    std::string err;
    platform::Window* window = platform::window_create("menu", 640, 480, false, &err, true);
    ASSERT_NE(window, nullptr) << err;
    // Each step builds on the one before: the renderer is installed and selected before gpu_init,
    // and the window's context exists before the render thread starts.
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    ASSERT_EQ(gl_renderer_init_context(window), 1);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    g_gl_active = 1;
    PsxMenuProvider p{};
    p.version = 1;
    p.attach = [](void*, void*, void*, const PsxMenuHost*) { return 1; };
    p.event = FakeProvider::event;
    ASSERT_EQ(psx_menu_set_provider(&p), 1);
    testing::internal::CaptureStdout();
    tolvik_overlay_setup("/nowhere/brinefall_2", "Demo");
    testing::internal::GetCapturedStdout();
    const auto report = [] {
        // The buffer starts as an empty string, so if nothing is written the search fails and an
        // empty report is shown.
        char json[4096] = "";
        gl_renderer_frame_gen_json(json, sizeof json);
        return std::string(json);
    };
    EXPECT_NE(report().find("\"enabled\":0,\"active\":0,"), std::string::npos) << report();

    // Does what the video page does: reads all settings, changes one, posts them and lets one
    // service pass apply them. Without that pass the renderer would still report the old state.
    const auto page_switch = [](int on) {
        PsxHostVideoSettings v{};
        g_menu_host.video_get(&v);
        v.frame_generation = on;
        g_menu_host.video_apply(&v);
        host_pause_service();
    };
    page_switch(1);
    EXPECT_NE(report().find("\"enabled\":1,\"active\":1,"), std::string::npos) << report();
    page_switch(0);
    EXPECT_NE(report().find("\"enabled\":0,\"active\":0,"), std::string::npos) << report();

    psx_menu_set_provider(nullptr);
    g_gl_active = 0;
    // The render thread stops before the renderer shuts down, and the window goes after both,
    // since the renderer draws into it.
    gl_renderer_render_thread_stop();
    gl_renderer_shutdown();
    gr_set_backend(0);
    platform::window_destroy(window);
    platform::video_quit();
}

TEST_F(MenuHost, SinkTogglesTheProviderAndWarnsOnAConflict)
{
    PsxMenuProvider p{};
    p.version = 1;
    p.name = "fake";
    // Attaching depends on the host table having version 1, so the attached check below also
    // covers the table that was passed.
    p.attach = [](void*, void*, void*, const PsxMenuHost* host) { return host && host->version == 1 ? 1 : 0; };
    p.is_open = FakeProvider::is_open;
    p.set_open = FakeProvider::set_open;
    p.event = FakeProvider::event;
    FakeProvider::open = FakeProvider::toggles = FakeProvider::events = 0;
    // In the built-in keymap scancode 67 is bound to HOST_ACTION_OPEN_LAUNCHER and 58 to
    // HOST_ACTION_RUNTIME_MENU.
    const platform::InputEvent f10 = key_down(67, 0x40000043), f1 = key_down(58, 0x4000003A);
    EXPECT_EQ(ovl_sink(&f10, nullptr), 0) << "no provider attached yet";
    ASSERT_EQ(psx_menu_set_provider(&p), 1);
    g_gl_active = 1;
    testing::internal::CaptureStdout();
    tolvik_overlay_setup("/nowhere/brinefall_2", "Demo");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: in-game menu ready (fake)\n");
    // The flag is needed for setup only; the provider must stay attached and keep toggling after
    // it is cleared.
    g_gl_active = 0;
    ASSERT_EQ(menu_provider_attached(), 1);
    EXPECT_EQ(g_menu_host.default_selection, 0) << "a registered provider wins";

    EXPECT_EQ(ovl_sink(&f10, nullptr), 1);
    EXPECT_EQ(FakeProvider::open, 1);
    // The repeat still answers 1, so it is kept from others, but a key held down does not make the
    // menu open and close in turn.
    const platform::InputEvent held = key_down(67, 0x40000043, 0, true);
    EXPECT_EQ(ovl_sink(&held, nullptr), 1);
    EXPECT_EQ(FakeProvider::toggles, 1) << "a repeat does not toggle";
    const platform::InputEvent other = key_down(4, 97);
    EXPECT_EQ(ovl_sink(&other, nullptr), 0);
    // The count is 1 and not 3: the two F10 events before this one were not passed on to the
    // provider.
    EXPECT_EQ(FakeProvider::events, 1) << "other keys reach the provider";

    // F1 bound to both RuntimeMenu and QuickSave warns and toggles nothing.
    g_menu_hotkeys.match_event = [](int32_t action, int32_t, int32_t scancode, int32_t) {
        return scancode == 58 && (action == HOST_ACTION_RUNTIME_MENU || action == HOST_ACTION_QUICK_SAVE) ? 1 : 0;
    };
    // Any earlier message is cleared, so the image found after the key press is the conflict's.
    host_osd_reset();
    EXPECT_EQ(ovl_sink(&f1, nullptr), 1);
    EXPECT_EQ(FakeProvider::toggles, 1);
    EXPECT_EQ(host_osd_image(nullptr, nullptr, nullptr), 1) << "the conflict message is up";

    char json[768];
    psx_debug_menu_host_json(json, sizeof json);
    // One search text covers four neighbouring fields, so their order counts. The open value is
    // still 1 from the F10 press, which shows that the conflict did not close the menu.
    EXPECT_NE(std::string(json).find("\"provider\":\"fake\",\"attached\":1,\"default_selection\":0,\"open\":1"),
              std::string::npos)
        << json;
    psx_menu_set_provider(nullptr);
}

TEST_F(MenuHost, QuickLoadOfAnEmptySlotSaysWhich)
{
    // Removes an earlier message, so that the image found below belongs to the refused load.
    host_osd_reset();
    EXPECT_EQ(savestate_submit_slot(2, 0), 0);
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(host_osd_image(&px, &w, &h), 1) << "a message is up";
}

TEST(MenuKeys, TheMenusReadTheKeymapsChordsExactly)
{
    // This test does not use the fixture, so it has to install the keymap itself.
    install_keymap();
    // want is 1 for a match. Scancode 62 alone is quick save and with 0x0002 it is quick load, so
    // a modifier can turn one action into another. The bit 0x1000 does not spoil the match of
    // scancode 64, whose label below is plain "F7".
    struct Case {
        int action, scancode;
        uint16_t mods;
        int want;
    } cases[] = {
        {HOST_ACTION_RUNTIME_MENU, 58, 0, 1},       {HOST_ACTION_RUNTIME_MENU, 58, 0x0001, 0},
        {HOST_ACTION_OPEN_LAUNCHER, 67, 0, 1},      {HOST_ACTION_OPEN_LAUNCHER, 15, 0x0080, 1},
        {HOST_ACTION_OPEN_LAUNCHER, 15, 0, 0},      {HOST_ACTION_SAVE_STATE_MENU, 64, 0x1000, 1},
        {HOST_ACTION_QUICK_SAVE, 62, 0, 1},         {HOST_ACTION_QUICK_LOAD, 62, 0x0002, 1},
        {HOST_ACTION_QUICK_SAVE, 62, 0x0002, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(menu_hotkey_matches(c.action, key_down(c.scancode, 0, c.mods)), c.want)
            << c.action << " " << c.scancode;
    char label[16];
    EXPECT_STREQ(menu_hotkey_label(HOST_ACTION_SAVE_STATE_MENU, label, sizeof label), "F7");
}

namespace {

// snprintf cuts text that does not fit the event's buffer, so the long name further down is sent
// in pieces of 31 characters.
platform::InputEvent text(const char* t)
{
    platform::InputEvent e{};
    e.type = platform::event_type::kTextInput;
    std::snprintf(e.text, sizeof e.text, "%s", t);
    return e;
}

// Global because rename_slot is a plain function pointer, and a lambda given to it cannot capture
// a local variable.
std::string g_renamed;

}  // namespace

TEST_F(MenuHost, NumberRowKeysPickTheSaveStateSlots)
{
    namespace sc = platform::scancode;
    savestate_menu_toggle(0);
    ASSERT_TRUE(savestate_menu_is_open());
    // The scancodes of the keys 1 to 9 are consecutive, so k1 + 4 is the 5 key and picks slot 4.
    // The 0 key follows the 9 as slot 9, then minus and equals give 10 and 11.
    const struct {
        int scancode, slot;
    } keys[] = {{sc::k1, 0}, {sc::k1 + 4, 4}, {sc::k1 + 8, 8}, {sc::k0, 9}, {sc::kMinus, 10}, {sc::kEquals, 11}};
    for (const auto& k : keys) {
        savestate_menu_event(key_down(k.scancode, 0));
        // The starting values are ones that a correct call must replace. Open has to stay 1, since
        // picking a slot does not close the menu.
        int open = 0, selected = -1, unavailable = 0;
        psx_savestate_menu_get_state(&open, &selected, &unavailable);
        EXPECT_EQ(open, 1);
        EXPECT_EQ(selected, k.slot) << "scancode " << k.scancode;
    }
    savestate_menu_event(key_down(sc::kEscape, 27));
    EXPECT_FALSE(savestate_menu_is_open());
    // Slot 11 was the last one picked; the reset keeps that choice from reaching the next test,
    // which expects slot 0.
    savestate_menu_reset();
}

TEST_F(MenuHost, ReplaysAreRenamedFromTheSaveStateMenu)
{
    namespace sc = platform::scancode;
    // Only slot 0 has a replay, and its name always reads back as "Run". Each F2 therefore starts
    // again from "Run", not from the name given in the previous renaming.
    g_savestate_menu_replays = {[](int slot) { return slot == 0 ? 1 : 0; },
                                [](int, char* name, size_t size, uint32_t*) {
                                    std::snprintf(name, size, "Run");
                                    return 1;
                                },
                                nullptr};
    g_savestate_menu_replay_ops = {};
    g_savestate_menu_replay_ops.rename_slot = [](int slot, const char* name) {
        g_renamed = std::to_string(slot) + ":" + name;
        return 1;
    };
    g_renamed.clear();
    savestate_menu_toggle(0);
    ASSERT_TRUE(savestate_menu_is_open());
    savestate_menu_event(key_down(sc::kTab, 9));
    const platform::InputEvent f2 = key_down(59, 0x4000003B), enter = key_down(sc::kReturn, 13),
                               escape = key_down(sc::kEscape, 27);
    savestate_menu_event(f2);  // the replay's name to edit
    // One character of two UTF-8 bytes. Deleting a single byte would leave the other in front of
    // "-2" and the name below would not match.
    savestate_menu_event(text("\xC3\xA9"));
    savestate_menu_event(key_down(sc::kBackspace, 8));  // both bytes of the character
    savestate_menu_event(text("-2"));
    savestate_menu_event(enter);
    EXPECT_EQ(g_renamed, "0:Run-2");

    // "Run" has 3 characters and three pieces of 31 add 93, which makes exactly 96. The "q" is
    // therefore the first character past the limit.
    const std::string x31(31, 'x');
    savestate_menu_event(f2);
    for (int i = 0; i < 3; ++i) savestate_menu_event(text(x31.c_str()));
    savestate_menu_event(text("q"));  // past 96 characters: dropped
    savestate_menu_event(enter);
    EXPECT_EQ(g_renamed, "0:Run" + x31 + x31 + x31);

    // Cleared so that an empty string after Escape proves that rename_slot was not called.
    g_renamed.clear();
    savestate_menu_event(f2);
    savestate_menu_event(text("zz"));
    savestate_menu_event(escape);
    EXPECT_EQ(g_renamed, "") << "Escape ends the renaming only";
    EXPECT_TRUE(savestate_menu_is_open());
    savestate_menu_event(escape);
    EXPECT_FALSE(savestate_menu_is_open());
    // These tables outlive the test, so the lambdas are taken out again.
    g_savestate_menu_replays = {};
    g_savestate_menu_replay_ops = {};
}

namespace {

// The built-in game menu without a disc roster: it opens only while enabled,
// starts on disc 1, and a disc change it cannot make leaves it open and says why.
TEST(FallbackMenu, OpensOnlyWhileEnabledAndExplainsAnUnavailableDiscChange)
{
    TolvikRuntimeUi* ui = psx_runtime_menu_init();
    ASSERT_NE(ui, nullptr);
    psx_runtime_menu_set_fallback_enabled(0);
    EXPECT_EQ(psx_runtime_menu_open(), 0);
    EXPECT_FALSE(psx_runtime_menu_is_open());
    psx_runtime_menu_set_fallback_enabled(1);
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    EXPECT_EQ(psx_runtime_menu_selected_disc(), 1);
    EXPECT_EQ(psx_runtime_menu_select_disc(2), 0) << "no roster to choose from";
    // The insert fails but keeps the menu open, because the reason is shown on the menu's own
    // status line.
    EXPECT_EQ(psx_runtime_menu_insert(), 0);
    EXPECT_TRUE(psx_runtime_menu_is_open());
    EXPECT_STREQ(ui->status_text, "Disc changes are unavailable in this game mode.");
    psx_runtime_menu_close();

    // The menu names the disc in the drive and starts on it (else on disc 1).
    const char* roster[2] = {"disc1.cue", "disc2.cue"};
    // Discs count from 1, and a selected value of 0 stands for an empty drive. The subtitle tells
    // an empty drive from a missing roster, but in both cases the menu starts on disc 1.
    const struct {
        int count, selected;
        const char* subtitle;
        int starts_on;
    } cases[] = {
        {2, 1, "Mounted: Disc 1", 1},
        {2, 2, "Mounted: Disc 2", 2},
        {2, 0, "No disc inserted", 1},
        {1, 0, "No disc inserted", 1},
        {0, 0, "No disc roster configured", 1},
    };
    for (const auto& c : cases) {
        cdrom_disc_roster_set(c.count ? roster : nullptr, c.count, c.selected);
        ASSERT_EQ(psx_runtime_menu_open(), 1);
        EXPECT_STREQ(ui->subtitle, c.subtitle) << c.count << " " << c.selected;
        EXPECT_EQ(psx_runtime_menu_selected_disc(), c.starts_on) << c.count << " " << c.selected;
        psx_runtime_menu_close();
    }
    cdrom_disc_roster_set(roster, 2, 2);
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    EXPECT_EQ(psx_runtime_menu_select_disc(1), 1);
    EXPECT_EQ(psx_runtime_menu_select_disc(3), 0) << "past the roster";
    psx_runtime_menu_close();
    cdrom_disc_roster_set(nullptr, 0, 0);
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    psx_runtime_menu_set_fallback_enabled(0);
    EXPECT_FALSE(psx_runtime_menu_is_open()) << "turning the fallback off closes it";
    // The flag is shared by the whole process; it is left on, as it is after the menu has been
    // made.
    psx_runtime_menu_set_fallback_enabled(1);
}

// The input numbers that psx_runtime_menu_input takes. They run from 1 to 6 without a gap, and 7
// is refused in a test below.
enum MenuCode { kBack = 1, kUp = 2, kDown = 3, kLeft = 4, kRight = 5, kAccept = 6 };

// Returns the number of attempts so far and not the number of entries kept, so tests compare it
// before and after an action.
uint64_t tray_attempts()
{
    const DiscTrayLogEntry* entries = nullptr;
    return psx_disc_tray_log(&entries);
}

// The log is a ring, so the newest entry is at the total minus one, modulo its size: with one
// attempt more than the size it is at index 0 again. At least one attempt must have been made,
// since 0 minus 1 wraps round. The reference points into the log, so fetch it again after each
// attempt.
const DiscTrayLogEntry& last_tray_attempt()
{
    const DiscTrayLogEntry* entries = nullptr;
    const uint64_t total = psx_disc_tray_log(&entries);
    return entries[(total - 1) % kDiscTrayLogSize];
}

// The game menu as the player drives it: into the Disc page, the disc picked
// with left and right within the roster, inserted from the menu; a disc that
// cannot be opened leaves the menu open with the reason and no disc in the drive.
TEST(FallbackMenu, PlayerPicksADiscWithinTheRosterAndInsertsIt)
{
    // Named strings keep the roster's c_str pointers valid for the whole test. The third path has
    // no file behind it and serves the insert that must fail.
    const std::string one = std::string(DEMO_DIR) + "/demo.cue", two = std::string(DEMO_DIR) + "/demo2.cue";
    const char* roster[3] = {one.c_str(), two.c_str(), "/nonexistent/brinefall-disc3.cue"};
    cdrom_disc_roster_set(roster, 3, 1);
    TolvikRuntimeUi* ui = psx_runtime_menu_init();
    ASSERT_NE(ui, nullptr);
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    EXPECT_STREQ(ui->subtitle, "Mounted: Disc 1");
    EXPECT_EQ(psx_runtime_menu_input(kAccept, 0), 1) << "into the Disc page";
    int picked[6] = {};
    // Starting on disc 1, three steps right give 2, 3 and 3, and three steps left give 2, 1 and 1:
    // the choice stops at both ends and does not wrap.
    const int moves[6] = {kRight, kRight, kRight, kLeft, kLeft, kLeft};
    for (int i = 0; i < 6; ++i) {
        psx_runtime_menu_input(moves[i], 0);
        picked[i] = psx_runtime_menu_selected_disc();
    }
    EXPECT_EQ(std::vector<int>(picked, picked + 6), (std::vector<int>{2, 3, 3, 2, 1, 1})) << "one disc a step, 1 to 3";

    const uint64_t before = tray_attempts();
    // The choice stands on disc 1 here, so one step right makes it 2. Down then moves to the
    // insert row, which accept carries out.
    psx_runtime_menu_input(kRight, 0);
    psx_runtime_menu_input(kDown, 0);
    psx_runtime_menu_input(kAccept, 0);  // Insert disc and resume
    EXPECT_FALSE(psx_runtime_menu_is_open()) << "inserted: back to the game";
    ASSERT_EQ(tray_attempts(), before + 1);
    EXPECT_EQ(last_tray_attempt().origin, DISC_TRAY_ORIGIN_MENU);
    EXPECT_EQ(last_tray_attempt().disc, 2);
    EXPECT_EQ(last_tray_attempt().result, 0);
    EXPECT_EQ(psx_disc_tray_mounted_disc(), 2);
    // The same from the menu's own calls, as a provider's page makes them.
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    ASSERT_EQ(psx_runtime_menu_select_disc(1), 1);
    EXPECT_EQ(psx_runtime_menu_insert(), 1);
    EXPECT_FALSE(psx_runtime_menu_is_open());
    EXPECT_EQ(psx_disc_tray_mounted_disc(), 1);
    // Disc 2 goes back in first, so the failing insert below starts with a disc in the drive and
    // the empty drive afterwards is a real change.
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    ASSERT_EQ(psx_runtime_menu_select_disc(2), 1);
    ASSERT_EQ(psx_runtime_menu_insert(), 1);

    ASSERT_EQ(psx_runtime_menu_open(), 1);
    EXPECT_STREQ(ui->subtitle, "Mounted: Disc 2");
    EXPECT_EQ(psx_runtime_menu_selected_disc(), 2);
    // Into the Disc page, from disc 2 to the missing disc 3, down to the insert row, and accept.
    psx_runtime_menu_input(kAccept, 0);
    psx_runtime_menu_input(kRight, 0);
    psx_runtime_menu_input(kDown, 0);
    psx_runtime_menu_input(kAccept, 0);
    EXPECT_TRUE(psx_runtime_menu_is_open());
    EXPECT_EQ(last_tray_attempt().disc, 3);
    EXPECT_STREQ(ui->status_text, "Could not open that disc. Check its image files and try again.");
    EXPECT_STREQ(ui->subtitle, "No disc inserted") << "the drive is left empty";
    psx_runtime_menu_close();
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    EXPECT_STREQ(ui->status_text, "") << "a new opening starts without the old reason";
    EXPECT_EQ(psx_runtime_menu_selected_disc(), 1) << "nothing mounted: it starts on disc 1";

    // Resume, on the Game page, closes the menu and touches no disc.
    const uint64_t attempts = tray_attempts();
    // Down moves from the Disc page's entry to the Game page's, the first accept enters that page
    // and the second takes Resume.
    psx_runtime_menu_input(kDown, 0);
    psx_runtime_menu_input(kAccept, 0);
    psx_runtime_menu_input(kAccept, 0);
    EXPECT_FALSE(psx_runtime_menu_is_open());
    EXPECT_EQ(tray_attempts(), attempts);
    cdrom_disc_roster_set(nullptr, 0, 0);
}

TEST(FallbackMenu, DiscItemsNeedARosterAndInputsAreTheMenusSix)
{
    // media is the enabled state expected of both disc items: 0 without a roster and 1 with one.
    // Resume must be enabled in either case.
    struct Case {
        int count;
        int media;
    };
    const char* roster[1] = {"/nonexistent/brinefall-disc1.cue"};
    for (const Case c : {Case{0, 0}, Case{1, 1}}) {
        SCOPED_TRACE(c.count);
        cdrom_disc_roster_set(c.count ? roster : nullptr, c.count, 0);
        TolvikRuntimeUi* ui = psx_runtime_menu_init();
        ASSERT_NE(ui, nullptr);
        const TolvikRuntimeUiItem* disc = tolvik_runtime_ui_section_item(ui, 0, 0);
        const TolvikRuntimeUiItem* insert = tolvik_runtime_ui_section_item(ui, 0, 1);
        const TolvikRuntimeUiItem* resume = tolvik_runtime_ui_section_item(ui, 1, 0);
        ASSERT_TRUE(disc && insert && resume);
        EXPECT_STREQ(disc->key, "media.disc");
        EXPECT_EQ(tolvik_runtime_ui_item_enabled(ui, disc), c.media);
        EXPECT_EQ(tolvik_runtime_ui_item_enabled(ui, insert), c.media);
        EXPECT_EQ(tolvik_runtime_ui_item_enabled(ui, resume), 1);
        // Holds for an empty roster too, so the range does not shrink to nothing when there are no
        // discs.
        EXPECT_EQ(disc->max, 1) << "a range of at least one disc";
    }
    cdrom_disc_roster_set(nullptr, 0, 0);

    cdrom_disc_roster_set(roster, 1, 0);
    // Making the menu again also drops the disc picked in earlier tests, which is why the
    // selection is 0 here and becomes 1 only on opening.
    ASSERT_NE(psx_runtime_menu_init(), nullptr);
    EXPECT_EQ(psx_runtime_menu_selected_disc(), 0) << "none picked before it opens";
    const uint64_t attempts = tray_attempts();
    // Disc 1 is in the roster at this point, so the closed menu is what refuses it, and the
    // refused insert must not reach the tray log.
    EXPECT_EQ(psx_runtime_menu_select_disc(1), 0) << "closed";
    EXPECT_EQ(psx_runtime_menu_insert(), 0) << "closed";
    EXPECT_EQ(tray_attempts(), attempts);
    cdrom_disc_roster_set(nullptr, 0, 0);
    EXPECT_EQ(psx_runtime_menu_input(kAccept, 0), 0) << "closed";
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    EXPECT_EQ(psx_runtime_menu_input(7, 0), 0) << "not one of the menu's inputs";
    EXPECT_EQ(psx_runtime_menu_input(kAccept, 0), 1);
    EXPECT_EQ(psx_runtime_menu_select_disc(0), 0);
    EXPECT_TRUE(psx_runtime_menu_is_open());
    EXPECT_EQ(psx_runtime_menu_input(kBack, 0), 1);
    EXPECT_EQ(psx_runtime_menu_input(kBack, 0), 1);
    EXPECT_FALSE(psx_runtime_menu_is_open()) << "back out of the page, then out of the menu";

    // Any nonzero value enables the fallback; a new menu enables it again.
    psx_runtime_menu_set_fallback_enabled(2);
    EXPECT_EQ(psx_runtime_menu_open(), 1);
    psx_runtime_menu_set_fallback_enabled(0);
    EXPECT_EQ(psx_runtime_menu_open(), 0);
    // The fallback was switched off just above and nothing switches it on by name, so the opening
    // that follows shows that init does.
    ASSERT_NE(psx_runtime_menu_init(), nullptr);
    EXPECT_EQ(psx_runtime_menu_open(), 1);
    psx_runtime_menu_close();
}

// Before the host makes the menu there is none to open, and nothing to draw
// (checked in a process of its own, as a player's session starts).
TEST(FallbackMenu, NoMenuBeforeItIsMade)
{
    // In this style the child process runs the test program afresh with this test alone. A plain
    // fork would carry over a menu that an earlier test had made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The result travels in the exit code: 0 if opening was refused and no menu is open, otherwise
    // 1.
    EXPECT_EXIT(std::exit(psx_runtime_menu_open() == 0 && !psx_runtime_menu_is_open() ? 0 : 1),
                testing::ExitedWithCode(0), "");
}

// The overlay image is the open menu drawn at 640x480 over the menu's backdrop colour.
TEST(FallbackMenu, OverlayImageIsTheOpenMenuAt640x480)
{
    TolvikRuntimeUi* ui = psx_runtime_menu_init();
    ASSERT_NE(ui, nullptr);
    uint32_t* pixels = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(psx_runtime_menu_overlay_image(&pixels, &w, &h), 0) << "closed";
    EXPECT_EQ(psx_host_menu_overlay_image(&pixels, &w, &h), 0) << "no menu open";
    ASSERT_EQ(psx_runtime_menu_open(), 1);
    // The psx look, with the keys and buttons it answers named in its hints.
    EXPECT_STREQ(ui->title, "Game menu");
    EXPECT_STREQ(ui->theme_name, "psx");
    EXPECT_STREQ(ui->accept_hint, "Enter / Cross");
    EXPECT_STREQ(ui->back_hint, "Esc / Circle");
    // Each output pointer is left out in turn while the menu is open, so the missing pointer is
    // the cause of the 0.
    EXPECT_EQ(psx_runtime_menu_overlay_image(nullptr, &w, &h), 0);
    EXPECT_EQ(psx_runtime_menu_overlay_image(&pixels, nullptr, &h), 0);
    EXPECT_EQ(psx_runtime_menu_overlay_image(&pixels, &w, nullptr), 0);
    ASSERT_EQ(psx_runtime_menu_overlay_image(&pixels, &w, &h), 1);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    // The expected image is built independently: a field of the backdrop colour with the menu
    // drawn over it. The row length of 2560 is 640 pixels of 4 bytes each.
    std::vector<uint32_t> want(640 * 480, 0xFF10151Cu);
    tolvik_runtime_ui_render_argb8888(ui, want.data(), 640, 480, 2560);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), pixels));
    // Without this check, a renderer that draws nothing would pass the comparison above with two
    // plain backdrops.
    EXPECT_NE(std::count(want.begin(), want.end(), 0xFF10151Cu), long(want.size())) << "the menu drew something";
    // Set back to null so that the pointer compared below must have been written by the second
    // call.
    pixels = nullptr;
    ASSERT_EQ(psx_host_menu_overlay_image(&pixels, &w, &h), 1) << "the game menu first";
    EXPECT_TRUE(std::equal(want.begin(), want.end(), pixels));
    psx_runtime_menu_close();
}

}  // namespace
