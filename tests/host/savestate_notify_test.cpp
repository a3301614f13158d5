// What the player is told when a save or load finishes or is refused, the
// pad input guard after a load, and the post-load probe switch.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/game_options.h"
#include "diagnostics/debug_input.h"
#include "host/frame_reports.h"
#include "host/hotkeys.h"
#include "host/savestate_notify.h"
#include "mods/mod_hooks.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_snapshots.h"
#include "present/disc_tray.h"
#include "present/dynres.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/smooth_60.h"
#include "present/post_load_probe.h"
#include "present/present_config.h"
#include "present/present_dispatch.h"
#include "present/software_present.h"
#include "present/video_state.h"
#include "present/window.h"
#include "present/video_telemetry.h"
#include "platform/platform.h"
#include "platform/platform_video.h"
#include "present/run_mode.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/media_services.h"
#include "runtime/render/passes/projection_replay.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/savestate/savestate_frontend.h"
#include "tests/config/temp_tree.h"
#include "tests/render_opengl/gl_fixture.h"
#include "tests/render_vulkan/vk_fixture.h"
#include "tests/support/fresh_process.h"

namespace {

int s_slot_notes = 0;

class SavestateNotify : public testing::Test {
protected:
    void SetUp() override
    {
        host_osd_reset();
        s_slot_notes = 0;
        g_savestate_slots_changed = [] { ++s_slot_notes; };
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    }
    void TearDown() override
    {
        g_savestate_slots_changed = nullptr;
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        unsetenv("PSX_POST_LOAD_PROBE");
        post_load_probe_reset();
    }
};

TEST_F(SavestateNotify, MessagesNameTheQuickSlotOrTheSlotFromOne)
{
    struct Case {
        int op, slot, ok;
        const char* text;
        int slot_notes;
    } cases[] = {
        {0, 12, 1, "Quick saved", 1},     {0, 12, 0, "Quick save failed", 0}, {0, 3, 1, "Saved slot 4", 1},
        {0, 3, 0, "Save failed slot 4", 0}, {1, 12, 1, "Quick loaded", 0},    {1, 0, 1, "Loaded slot 1", 0},
        {1, 12, 0, "Quick load failed", 0}, {1, 0, 0, "Load failed slot 1", 0},
    };
    for (const Case& c : cases) {
        s_slot_notes = 0;
        psx_frontend_on_savestate_notify(c.op, c.slot, c.ok);
        EXPECT_STREQ(host_osd_message(), c.text);
        EXPECT_EQ(s_slot_notes, c.slot_notes) << c.text;
    }
    psx_frontend_on_savestate_refused(1, 2, "Slot 3 is from another disc");
    EXPECT_STREQ(host_osd_message(), "Slot 3 is from another disc");
}

uint32_t s_now_ms = 0;

// A finished save or load is shown for two seconds, a refusal for three.
TEST_F(SavestateNotify, MessagesLastTwoSecondsAndRefusalsThree)
{
    host_osd_set_clock([] { return s_now_ms; });
    const auto shown_at = [](uint32_t ms) {
        s_now_ms = ms;
        host_osd_needs_present();
        return std::string(host_osd_message());
    };
    s_now_ms = 1000;
    psx_frontend_on_savestate_notify(0, 3, 1);
    EXPECT_EQ(shown_at(2999), "Saved slot 4");
    EXPECT_EQ(shown_at(3000), "");
    psx_frontend_on_savestate_refused(1, 2, "Slot 3 is from another disc");
    EXPECT_EQ(shown_at(5999), "Slot 3 is from another disc");
    EXPECT_EQ(shown_at(6000), "");
    host_osd_set_clock(nullptr);
}

// Installed, the save-state layer's hooks are these. The rewind panel asks
// it for the menu key's label: it gets it with 1, or 0 when there is none or
// nowhere to put it.
TEST_F(SavestateNotify, TheInstalledHooksReachTheHostAndTheKeyLabelSaysWhetherThereIsOne)
{
    const SavestateFrontendHooks saved = g_savestate_frontend;
    savestate_notify_install();
    g_savestate_frontend.psx_frontend_on_savestate_notify(0, 3, 1);
    EXPECT_STREQ(host_osd_message(), "Saved slot 4");
    g_savestate_frontend.psx_frontend_on_savestate_refused(1, 2, "Refused");
    EXPECT_STREQ(host_osd_message(), "Refused");
    const uint64_t epoch = s_fmv_timeline_epoch;
    g_savestate_frontend.psx_frontend_on_savestate_loaded();
    g_savestate_frontend.psx_frontend_on_rb_snap_loaded();
    EXPECT_EQ(s_fmv_timeline_epoch, epoch + 2);
    g_dynres.pending_hold_s = 0;
    g_audio_cycle_resync = 0;
    host_keymap_load(nullptr);  // the default keys
    const auto label = g_savestate_frontend.host_keymap_label;
    char buffer[16] = "xxxxxxxxxxxxxxx";
    EXPECT_EQ(label(HOST_ACTION_REWIND, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "F8");
    std::memset(buffer, 'x', sizeof buffer - 1);
    EXPECT_EQ(label(-1, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
    std::memset(buffer, 'x', sizeof buffer - 1);
    EXPECT_EQ(label(HOST_ACTION_REWIND, buffer, 0), 0);
    EXPECT_EQ(label(HOST_ACTION_REWIND, nullptr, 16), 0);
    savestate_frontend_install(&saved);
}

// A load forgets what described the old timeline: the pacer's deadline, the
// smoothing history, and the audio clock is re-aligned at the next pump.
TEST_F(SavestateNotify, ALoadForgetsTheOldTimelinesPacingSmoothingAndAudioClock)
{
    for (void (*load)() : {psx_frontend_on_savestate_loaded, psx_frontend_on_rb_snap_loaded}) {
        s_frame_pacer.next_deadline = 12345;
        g_smooth_60_state.prev = {1, 2, 3};
        g_smooth_60_state.valid = true;
        g_smooth_60_state.hash = 7;
        g_audio_cycle_resync = 0;
        load();
        EXPECT_EQ(g_audio_cycle_resync, 1);
        if (load == psx_frontend_on_savestate_loaded) {
            EXPECT_EQ(s_frame_pacer.next_deadline, 0u);
            EXPECT_TRUE(g_smooth_60_state.prev.empty());
            EXPECT_FALSE(g_smooth_60_state.valid);
            EXPECT_EQ(g_smooth_60_state.hash, 0u);
        }
    }
    g_audio_cycle_resync = 0;
    g_dynres.pending_hold_s = 0;
    s_frame_pacer = FramePacer{};
    g_smooth_60_state = Smooth60State{};
}

TEST_F(SavestateNotify, ALoadGuardsThePadsForAtLeast90Ms)
{
    psx_frontend_on_savestate_notify(1, 0, 1);
    EXPECT_EQ(g_savestate_input_guard_max_until - g_savestate_input_guard_min_until, 610u);
    EXPECT_EQ(savestate_input_guard_active(), 1);
}

TEST_F(SavestateNotify, ALoadResetsThePresentationAndArmsTheProbeOnlyWhenAsked)
{
    const uint64_t epoch = s_fmv_timeline_epoch;
    testing::internal::CaptureStderr();
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s_fmv_timeline_epoch, epoch + 1);
    EXPECT_EQ(g_dynres.pending_hold_s, 2.0);
    EXPECT_EQ(post_load_probe_left(), 0);
    g_dynres.pending_hold_s = 0;

    post_load_probe_reset();
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    testing::internal::CaptureStderr();
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
    EXPECT_EQ(post_load_probe_left(), 300);
    g_dynres.pending_hold_s = 0;
}

// A loaded state brings its own RAM: the game options saved at exit are
// what it holds, not the values kept until the game's first store.
TEST_F(SavestateNotify, ALoadMakesTheGameOptionsRamTheirValues)
{
    TempTree tree;
    const std::string file = tree.path("options").string();
    const uint32_t addrs[] = {0x80010000};
    const uint8_t sizes[] = {1}, hooked[] = {1};
    const char* names[] = {"volume"};
    game_options::set_byte_reader([](uint32_t) { return 9u; });
    const std::string head = "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n";
    for (const bool load : {false, true}) {
        tree.write("options", "format_version=1\nvolume=5\n");
        game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 1);
        game_options_expect_first_store(hooked, 1);
        if (load) psx_frontend_on_savestate_loaded();
        game_options_save_now();
        EXPECT_EQ(TempTree::read(file), head + (load ? "volume=9\n" : "volume=5\n")) << load;
    }
    game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    game_options::set_byte_reader(nullptr);
    g_dynres.pending_hold_s = 0;
}

// A loaded state brings the unpatched program back: the mods' patches are
// written into it again, behind their guards.
TEST_F(SavestateNotify, ALoadWritesTheModPatchesAgain)
{
    using namespace LumivaneV4;
    TempTree tree;
    mod_clear_plugins_for_tests();
    mod_snapshot_clear_for_tests();
    ModHostDiscServices host;
    host.content_sha256 = [](const std::string&, std::string& d, std::string*) {
        d.clear();
        return true;
    };
    mod_runtime_set_host_disc_services(host);
    tree.write("mods/installed/p/1.0.0/manifest.toml",
               "format_version = 11\nid = \"p\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n"
               "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
               "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 2147549200\nexpected = \"0102\"\n"
               "replace = \"aabb\"\n");
    std::string error;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
    ASSERT_TRUE(mod_runtime_commit({}, &error, true)) << error;
    mod_runtime_activate_plugins();
    psx_write_byte(0x80010010, 1);
    psx_write_byte(0x80010011, 2);
    psx_frontend_on_savestate_loaded();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(psx_read_byte(0x80010010), 0xAAu);
    EXPECT_EQ(psx_read_byte(0x80010011), 0xBBu);
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    mod_runtime_activate_plugins();
    mod_clear_plugins_for_tests();
    mod_snapshot_clear_for_tests();
    mod_runtime_set_host_disc_services(ModHostDiscServices{});
    psx_write_byte(0x80010010, 0);
    psx_write_byte(0x80010011, 0);
    g_dynres.pending_hold_s = 0;
}

// A debug route armed to wait for a state load starts with it.
TEST_F(SavestateNotify, ALoadStartsTheDebugRouteWaitingForIt)
{
    DebugInputState& d = debug_input_state();
    const DebugInputState saved = d;
    d.route[0] = {10, 0xFFFE};
    d.route_count = 1;
    d.route_port = 1;
    d.route_index = 0;
    d.route_start_frame = 0;
    d.route_wait_load = true;
    d.route_active = true;
    EXPECT_NE(debug_server_get_input_override(), 0xFFFE) << "waiting";
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(debug_server_get_input_override(), 0xFFFE);
    debug_input_route_stop();
    d = saved;
    g_dynres.pending_hold_s = 0;
}

// The projection history recorded before a load describes frames that are
// gone: the capture stops and nothing recorded is replayed.
TEST_F(SavestateNotify, ALoadDropsTheProjectionHistories)
{
    ProjectionHistory* h = psx_projection_create(4);
    ASSERT_NE(h, nullptr);
    psx_projection_capture_begin(h);
    ASSERT_NE(g_psx_projection_command, nullptr);
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(g_psx_projection_command, nullptr);
    psx_projection_destroy(h);
    g_dynres.pending_hold_s = 0;
}

// The frame rate readout measures from the loaded frame: a period begun
// before the load is not reported after it.
TEST_F(SavestateNotify, ALoadStartsTheFrameRateReadoutOver)
{
    const uint8_t headless = g_headless;
    g_headless = 1;
    const bool was_on = fps_telemetry_enabled();
    if (!was_on) fps_telemetry_toggle();
    for (const bool load : {false, true}) {
        fps_readout_reset();
        fps_telemetry_tick(1000);
        const uint64_t start = platform::performance_counter(), freq = platform::performance_frequency();
        while (platform::performance_counter() - start < freq + freq / 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (load) psx_frontend_on_savestate_loaded();
        testing::internal::CaptureStderr();
        fps_telemetry_tick(load ? 10 : 1060);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[FPS] game: "), load ? std::string::npos : 0u) << load << " " << err;
    }
    if (!was_on) fps_telemetry_toggle();
    fps_readout_reset();
    g_headless = headless;
    host_osd_reset();
    g_dynres.pending_hold_s = 0;
}

// What a load changes in the next pictures, seen through the software
// present of each frame in a window of its own: the screen is drawn again
// even while the display is off, and the 24-bit movie black-out and rows
// start over from the loaded frame.
class SavestateNotifyPresent : public SavestateNotify {
protected:
    static constexpr uint64_t kHundredth = 338688;  // cycles of one 1/100 s

    void SetUp() override
    {
        SavestateNotify::SetUp();
        // The dummy driver's window reads back what was presented, whatever
        // display an earlier test left the video on.
        platform::video_quit();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        std::string error;
        ASSERT_TRUE(platform::video_init(&error)) << error;
        sdl_window = platform::window_create("load", 640, 480, true, &error, false, false);
        ASSERT_NE(sdl_window, nullptr) << error;
        config_ = present::config();
        LumivaneV4::SessionConfig c = config_;
        c.scale = 1;
        c.smooth_60fps = false;
        c.low_latency_input = false;
        present::configure(c);
        aspect_[0] = g_video_aspect_num, aspect_[1] = g_video_aspect_den;
        g_video_aspect_num = 4, g_video_aspect_den = 3;
        media_ = g_media_services;
        cycles_ = psx_cycle_count;
        psx_cycle_count = 1000 * kHundredth;
        mdec_init();  // the real decoder's clock of its last colour picture
        gpu_init();
        present_session_reset();
        uint16_t* vram = gpu_get_vram();
        for (int i = 0; i < 1024 * 512; ++i) vram[i] = 0xFFFF;  // white in either depth
    }
    void TearDown() override
    {
        sw_present_release();
        if (sdl_window) platform::window_destroy(sdl_window);
        sdl_window = nullptr;
        platform::video_quit();
        mdec_init();
        g_media_services = media_;
        psx_cycle_count = cycles_;
        present::configure(config_);
        g_video_aspect_num = aspect_[0], g_video_aspect_den = aspect_[1];
        gpu_init();
        present_session_reset();
        g_dynres.pending_hold_s = 0;
        g_audio_cycle_resync = 0;
        s_frame_pacer = FramePacer{};
        g_smooth_60_state = Smooth60State{};
        SavestateNotify::TearDown();
    }
    // A 320 x 240 display, 24-bit or not, on or off.
    static void show(bool depth24, bool on = true)
    {
        gpu_write_gp1(0x00000000);
        gpu_write_gp1(0x05000000);
        gpu_write_gp1(0x06000000 | (3168u << 12) | 608u);
        gpu_write_gp1(0x07000000 | (256u << 10) | 16u);
        gpu_write_gp1(depth24 ? 0x08000011 : 0x08000001);
        gpu_write_gp1(on ? 0x03000000 : 0x03000001);
    }
    static void decode_now()
    {
        mdec_write(0x1F801820, 0x38000006);  // decode: 15-bit colour, six words
        for (int i = 0; i < 6; ++i) mdec_write(0x1F801820, 0xFE000000);  // blocks of their DC term alone
    }
    // A movie's upload of the rows around the middle of the 24-bit picture.
    static void upload_rows()
    {
        gpu_write_gp0(0xA0000000);
        gpu_write_gp0(100u << 16);
        gpu_write_gp0((40u << 16) | 480u);
        for (int i = 0; i < 480 * 40 / 2; ++i) gpu_write_gp0(0xFFFFFFFF);
    }
    // The presents one frame made.
    static uint64_t present()
    {
        VideoTelemetrySnapshot before{}, after{};
        psx_video_telemetry_snapshot(&before);
        present_dispatch(false, true, -1);
        psx_video_telemetry_snapshot(&after);
        return after.presents - before.presents;
    }
    // Whether the middle of the window shows the picture (not black).
    static bool lit()
    {
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        if (!platform::renderer_read_rgb(sdl_renderer, &rgb, &w, &h) || w <= 0 || h <= 0) return false;
        return rgb[(size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3] > 200;
    }

    PsxMediaServices media_{};
    uint64_t cycles_ = 0;
    LumivaneV4::SessionConfig config_;
    int32_t aspect_[2] = {};
};

// The display off is shown black once; a load shows it again, a rollback
// only while a movie may be playing: a 24-bit display or a colour decode
// within the last eight hundredths.
TEST_F(SavestateNotifyPresent, ALoadDrawsTheScreenOffAgainARollbackOnlyInAMovie)
{
    show(false, false);
    EXPECT_EQ(present(), 1u);
    EXPECT_EQ(present(), 0u);
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(present(), 1u);
    EXPECT_EQ(present(), 0u);

    constexpr int64_t kNone = -1;
    const int64_t eight = int64_t(8 * kHundredth + kHundredth / 2);
    const struct {
        const char* name;
        bool depth24;
        int64_t decode_age;
        uint64_t presents;
    } cases[] = {
        {"still picture", false, kNone, 0},
        {"24-bit display", true, kNone, 1},
        {"decoder ran now", false, 0, 1},
        {"decoder ran eight hundredths ago", false, eight, 1},
        {"decoder ran just before that", false, eight + 1, 0},
        {"disc streaming a movie", false, kNone, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mdec_init();
        show(c.depth24, false);
        if (c.decode_age != kNone) {
            decode_now();
            psx_cycle_count += uint64_t(c.decode_age);
        }
        const bool stream = c.presents && !c.depth24 && c.decode_age == kNone;
        cdrom::s.reading = stream ? 1 : 0;
        cdrom::s.mode_reg = stream ? cdrom::mode::XA_FILTER | cdrom::mode::XA_ADPCM : 0;
        present();
        EXPECT_EQ(present(), 0u) << "the screen off was shown already";
        psx_frontend_on_rb_snap_loaded();
        EXPECT_EQ(present(), c.presents);
        cdrom::s.reading = 0;
        cdrom::s.mode_reg = 0;
    }
}

// A 24-bit picture that a decode starts blacks out for two frames, once a
// gap came first. A load starts that watch over from the loaded frame: a
// decode just after it is the movie going on, not a new one.
TEST_F(SavestateNotifyPresent, ALoadStartsTheMovieBlackOutOver)
{
    for (void (*load)() : {psx_frontend_on_savestate_loaded, psx_frontend_on_rb_snap_loaded}) {
        SCOPED_TRACE(load == psx_frontend_on_savestate_loaded ? "state load" : "rollback");
        mdec_init();
        present_session_reset();
        show(true);
        psx_cycle_count += 40 * kHundredth;
        present();
        ASSERT_TRUE(lit()) << "no movie yet: the picture";
        load();
        decode_now();
        upload_rows();
        present();
        EXPECT_TRUE(lit());
    }

    // A black-out still pending when a rollback lands on a still picture is
    // dropped with it.
    mdec_init();
    present_session_reset();
    show(true);
    present();
    decode_now();
    upload_rows();
    present();
    ASSERT_FALSE(lit()) << "the movie's first frame is black";
    show(false);
    psx_cycle_count += 40 * kHundredth;
    psx_frontend_on_rb_snap_loaded();
    show(true);
    present();
    EXPECT_TRUE(lit());
}

// The rows a movie uploaded before the load are not the loaded frame's: they
// stay black until the movie uploads again.
TEST_F(SavestateNotifyPresent, ALoadForgetsTheMoviesUploadedRows)
{
    show(true);
    decode_now();
    upload_rows();
    present();
    ASSERT_TRUE(lit());
    psx_frontend_on_savestate_loaded();
    present();
    EXPECT_FALSE(lit());
    upload_rows();
    present();
    EXPECT_TRUE(lit());
}

// The renderers run in a process of their own: Mesa's threads and exit
// handlers would stay behind in this one, and a later test's forked child
// would meet them.
bool renderer_child() { return std::getenv("SAVESTATE_NOTIFY_RENDERER_CHILD") != nullptr; }

TEST(SavestateNotifyRenderers, ALoadOrARollbackGivesBothRenderersTheLoadedVram)
{
    if (renderer_child()) return;
    EXPECT_TRUE(passes_in_a_fresh_process("SAVESTATE_NOTIFY_RENDERER_CHILD=1", "SavestateNotifyGl.*:SavestateNotifyVk.*"));
}

// A renderer's fixture that runs only in the child process, and leaves the
// host's pacing state as it found it.
template <class Renderer>
class InRendererChild : public Renderer {
protected:
    void SetUp() override
    {
        if (!renderer_child()) GTEST_SKIP() << "run by SavestateNotifyRenderers in a process of its own";
    }
    void TearDown() override
    {
        if (!renderer_child()) return;
        g_dynres.pending_hold_s = 0;
        g_audio_cycle_resync = 0;
        s_frame_pacer = FramePacer{};
        g_smooth_60_state = Smooth60State{};
        Renderer::TearDown();
    }
};

// The OpenGL renderer keeps VRAM of its own: a load or a rollback, which
// write the machine's VRAM, hand the renderer the loaded picture.
using SavestateNotifyGl = InRendererChild<GlTest>;

TEST_F(SavestateNotifyGl, ALoadOrARollbackGivesTheRendererTheLoadedVram)
{
    start(1, false);
    uint16_t value = 0x1234;
    for (void (*load)() : {psx_frontend_on_savestate_loaded, psx_frontend_on_rb_snap_loaded}) {
        SCOPED_TRACE(load == psx_frontend_on_savestate_loaded ? "state load" : "rollback");
        std::vector<uint16_t> got(16 * 16, 0);
        ASSERT_EQ(gl_renderer_fbo_peek(100, 100, 16, 16, got.data()), 1);
        ASSERT_NE(got[0], value);
        uint16_t* vram = gpu_get_vram();
        for (int i = 0; i < 1024 * 512; ++i) vram[i] = value;  // as the state image writes it
        load();
        ASSERT_EQ(gl_renderer_fbo_peek(100, 100, 16, 16, got.data()), 1);
        EXPECT_EQ(got, std::vector<uint16_t>(16 * 16, value));
        value = 0x4321;
    }
}

// So does the Vulkan renderer's: what it drew before the load is not what
// it copies from after it.
using SavestateNotifyVk = InRendererChild<VkTest>;

TEST_F(SavestateNotifyVk, ALoadOrARollbackGivesTheRendererTheLoadedVram)
{
    start();
    uint16_t value = 0x1234;
    for (void (*load)() : {psx_frontend_on_savestate_loaded, psx_frontend_on_rb_snap_loaded}) {
        SCOPED_TRACE(load == psx_frontend_on_savestate_loaded ? "state load" : "rollback");
        gp0({0x020000FF, xy(96, 96), xy(32, 32)});  // drawn by the renderer before the load
        vk_renderer_sync_cpu();
        ASSERT_NE(px(100, 100), value);
        uint16_t* vram = gpu_get_vram();
        for (int i = 0; i < 1024 * 512; ++i) vram[i] = value;  // as the state image writes it
        load();
        gp0({0x80000000, xy(96, 96), xy(400, 96), xy(32, 32)});  // a copy the renderer makes from its own VRAM
        const std::vector<uint16_t> after = vulkan_vram();
        EXPECT_EQ(after[100 * 1024 + 410], value);
        EXPECT_EQ(after, std::vector<uint16_t>(1024 * 512, value));
        value = 0x4321;
    }
}

}  // namespace
