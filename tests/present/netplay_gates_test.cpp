// The netplay gates pass straight through without a session; the admission
// barrier, driven by a local fake peer, admits, stages pads, logs its waits
// and ends stalled matches with the reason words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SDL.h>

#include "platform/platform_input.h"
#include "mods/mod_netplay.h"
#include "present/host_interface.h"
#include "present/netplay_gates.h"
#include "present/run_mode.h"
#include "present/window.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/pad_host.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/widescreen.h"
#include "tests/config/temp_tree.h"

namespace {

TEST(NetplayGates, WithoutASessionEveryGatePassesThrough)
{
    std::vector<uint32_t> px = {1, 2, 3, 4};
    int width = 2;
    EXPECT_EQ(crop_present_to_netplay_local_viewport(px.data(), &width, 2), 0);
    EXPECT_EQ(width, 2);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), px);
    EXPECT_EQ(netplay_local_viewport_slot(), -1);
    setenv("PSX_NETPLAY_TIMING", "1", 1);
    netplay_gates_forget_env();
    netplay_note_present();
    netplay_note_present();
    EXPECT_EQ(netplay_present_gaps(nullptr), 0);
    unsetenv("PSX_NETPLAY_TIMING");
    GpuDisplayInfo info{};
    info.width = 320;
    info.height = 240;
    uint32_t x = 0, y = 0, w = 0, h = 0;
    EXPECT_FALSE(netplay_game_local_view(info, &x, &y, &w, &h));

    // No session: the barrier returns at once and prints nothing.
    netplay_barrier_set_port(nullptr);
    EXPECT_EQ(netplay_barrier_port().mods_drive_input(), 0) << "no mod plan drives the input";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    netplay_barrier_admit(-1);
    EXPECT_EQ(testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout(), "");
}

// The local-viewport choice reaches the widescreen layer: with a vertical split
// on screen the local half gets its own wide layout, and a session without the
// choice switches it off again.
TEST(NetplayGates, TheLocalViewportChoiceSwitchesTheWidescreenLocalViewport)
{
    gpu_services_reset_defaults();
    gr_set_backend(0);
    gr_set_scale(1);
    gpu_init();
    const auto gp0 = [](uint32_t w) { psx_write_word(io::GPU_GP0, w); };
    const auto gp1 = [](uint32_t w) { psx_write_word(io::GPU_GP1, w); };
    gp1(0x08000001);  // 320 wide
    gp1(0x06000000);
    gp1(0x07000000 | (256u << 10) | 16u);
    gp1(0x03000000);
    gpu_ws_configure(16, 9, 0, 0, 2);
    const auto split_frames = [&] {
        for (int f = 0; f < 2; ++f) {
            gp0(0xE3000000);
            gp0(0xE4000000 | (239u << 10) | 159u);
            gp0(0xE3000000 | 160u);
            gp0(0xE4000000 | (239u << 10) | 319u);
            gpu_vblank_tick();
        }
    };
    const int32_t keep_num = g_video_aspect_num, keep_den = g_video_aspect_den;
    g_netplay_local_viewport = 1;
    g_netplay_local_viewport_aspect = 1;
    testing::internal::CaptureStdout();
    apply_netplay_local_viewport_aspect(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: mod selected fixed display aspect 16:9\n");
    split_frames();
    int32_t base = -1, w = 0;
    ASSERT_EQ(ws_local_viewport_layout(&base, &w, nullptr, nullptr), 1);
    EXPECT_EQ(base, 0) << "no live match: the first port's half";
    EXPECT_EQ(w, 160);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);

    // A later session without netplay turns the local viewport off.
    apply_netplay_local_viewport_aspect(false);
    split_frames();
    EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0);

    g_netplay_local_viewport = 0;
    g_netplay_local_viewport_aspect = 0;
    g_video_aspect_num = keep_num;
    g_video_aspect_den = keep_den;
    gpu_ws_configure(4, 3, 0, 0, 0);
}

TEST(NetplayGates, HoldIntervalAndCatchupPresents)
{
    EXPECT_EQ(netplay_hold_interval_ms(16.683), 17);
    EXPECT_EQ(netplay_hold_interval_ms(40.0), 33);
    EXPECT_EQ(netplay_hold_interval_ms(0.0), 8);
    netplay_gates_forget_env();
    testing::internal::CaptureStderr();
    EXPECT_EQ(netplay_replay_catchup_should_live_present(25), 1);
    EXPECT_EQ(netplay_replay_catchup_should_live_present(25), 0);
    EXPECT_EQ(netplay_replay_catchup_should_live_present(24), 0);
    // The target is the rollback engine's episode target, which reports none.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: rb catchup frontier_rem=25 sim=0 target=0 present=live\n");
}

TEST(NetplayGates, AdmitStallLimitFromTheEnvironment)
{
    const struct {
        const char* value;
        uint32_t ms;
    } cases[] = {{"1000", 20000}, {"700000", 20000}, {"2000", 2000}, {"x", 20000}};
    for (const auto& c : cases) {
        setenv("PSX_NET_ADMIT_STALL_MS", c.value, 1);
        netplay_gates_forget_env();
        EXPECT_EQ(netplay_admit_stall_ms(), c.ms) << c.value;
    }
    unsetenv("PSX_NET_ADMIT_STALL_MS");
    netplay_gates_forget_env();
}

// A peer on this machine: a clock it advances itself, a link that may be up,
// progress that may rise, and an admission after a number of passes.
struct FakePeer {
    uint32_t now = 1000;
    uint32_t step_ms = 100;
    int running = 1;
    int progress_rises = 1;
    int progress = 0;
    int admit_after = -1;  // passes; -1 never
    int in_barrier = 0;
    int needs_sample = 0;
    uint32_t tick = 100;
    int passes = 0;
    int disconnected = 0, load_failed = 0;
    const char* wait_text = "peer";
    uint32_t boot_mismatch_since = 0;
    int tip_holding = 0, media_holding = 0;
    int watchdog_paused = 0;
    int paused_while_waiting = 0, paused_in_flush = 0;  // passes that saw the watchdog paused
    int gamepad_updates = 0, holds = 0, heartbeats = 0;
    int spectator = 0, slot = 0, mods_input = 0;
    void (*on_wait)(int pass) = nullptr;  // what happens on the link between passes
    std::vector<PsxNetPad> staged;
    std::vector<std::string> exits;
};
FakePeer* g_peer = nullptr;

NetplayBarrierPort fake_port()
{
    NetplayBarrierPort p{};
    p.active = [] { return 1; };
    p.is_running = [] { return g_peer->running; };
    p.wait_info = [](char* text, int size, int* sim, int* lead) {
        std::snprintf(text, size_t(size), "%s", g_peer->wait_text);
        *sim = int(g_peer->tick);
        *lead = g_peer->progress;
    };
    p.pump = [] {};
    p.touch_peer_liveness = [] {};
    p.running_liveness = [] {};
    p.peer_disconnected = [] { return g_peer->disconnected; };
    p.consume_load_apply_failed = [] {
        const int failed = g_peer->load_failed;
        g_peer->load_failed = 0;
        return failed;
    };
    p.in_load_barrier = [] { return g_peer->in_barrier; };
    p.lobby_pump = [] {};
    p.input_desync = [](uint32_t*, uint32_t*, uint32_t*) { return 0; };
    p.needs_local_sample = [] { return g_peer->needs_sample; };
    p.sim_tick = [] { return g_peer->tick; };
    p.stage_local = [](const PsxNetPad* pad) { g_peer->staged.push_back(*pad); };
    p.poll_admit = [] {
        g_peer->paused_while_waiting += g_peer->watchdog_paused;
        return g_peer->admit_after >= 0 && ++g_peer->passes > g_peer->admit_after ? 1 : 0;
    };
    p.wait_recv = [] {
        g_peer->now += g_peer->step_ms;
        if (g_peer->progress_rises) ++g_peer->progress;
        if (g_peer->on_wait) g_peer->on_wait(g_peer->passes);
    };
    p.link_diag = [](char* buf, int size) { std::snprintf(buf, size_t(size), "%s", "no route"); };
    // The soft exit of a lobby match: the barrier's wait ends.
    p.soft_exit = [](const char* reason) {
        g_peer->exits.push_back(reason);
        g_peer->disconnected = 0;  // the session is shut down
        g_peer->admit_after = 0;
        g_peer->passes = 1;
    };
    p.now_ms = [] { return g_peer->now; };
    p.poll_window = [] { return 0; };
    p.update_gamepads = [] { ++g_peer->gamepad_updates; };
    p.pause_watchdog = [](int paused) { g_peer->watchdog_paused = paused; };
    p.boot_mismatch_since_ms = [] { return g_peer->boot_mismatch_since; };
    p.mono_ms = [] { return g_peer->now; };
    p.rb_tip_holding = [] { return g_peer->tip_holding; };
    p.rb_media_holding = [] { return g_peer->media_holding; };
    p.rb_flush_resume = [] { g_peer->paused_in_flush += g_peer->watchdog_paused; };
    p.hold_last_frame = [] { ++g_peer->holds; };
    p.heartbeat = [] { ++g_peer->heartbeats; };
    p.is_spectator = [] { return g_peer->spectator; };
    p.local_slot = [] { return g_peer->slot; };
    p.mods_drive_input = [] { return g_peer->mods_input; };
    return p;
}

class Barrier : public testing::Test {
protected:
    void SetUp() override
    {
        g_peer = &peer;
        const NetplayBarrierPort p = fake_port();
        netplay_barrier_set_port(&p);
        netplay_gates_forget_env();
        g_headless = 1;
    }
    void TearDown() override
    {
        netplay_barrier_set_port(nullptr);
        g_peer = nullptr;
        g_headless = 0;
    }
    std::string admit(int pad_override = -1)
    {
        testing::internal::CaptureStderr();
        netplay_barrier_admit(pad_override);
        return testing::internal::GetCapturedStderr();
    }
    // The pad one admission stages for the peers.
    PsxNetPad staged(int pad_override = -1)
    {
        peer.admit_after = 0;
        peer.passes = 0;
        peer.needs_sample = 1;
        peer.staged.clear();
        admit(pad_override);
        EXPECT_EQ(peer.staged.size(), 1u);
        return peer.staged.empty() ? PsxNetPad{} : peer.staged.back();
    }
    FakePeer peer;
};

TEST_F(Barrier, AdmitsAndStagesTheLocalPad)
{
    peer.admit_after = 3;
    peer.needs_sample = 1;
    peer.tick = 63;
    g_players[0].pad_mode = 1;  // analog: the word's d-pad would move the left stick
    admit(0xFFEF);
    EXPECT_EQ(peer.passes, 4);
    ASSERT_EQ(peer.staged.size(), 4u);
    EXPECT_EQ(peer.staged[0].buttons, 0xFFFF) << "the first 64 sim ticks (0..63) stage a neutral pad";
    EXPECT_EQ(std::vector<int>(peer.staged[0].sticks, peer.staged[0].sticks + 4),
              (std::vector<int>{0x80, 0x80, 0x80, 0x80}));
    peer.tick = 64;
    peer.passes = 0;
    peer.staged.clear();
    admit(0xFFEF);
    ASSERT_FALSE(peer.staged.empty());
    EXPECT_EQ(peer.staged[0].buttons, 0xFFEF) << "the input route's word";
    EXPECT_EQ(peer.staged[0].sticks[1], 0x00) << "Up on the left stick";
    g_players[0] = PlayerInput{};
    EXPECT_TRUE(peer.exits.empty());
}

std::vector<int> pad_of(const PsxNetPad& p)
{
    return {p.buttons, p.sticks[0], p.sticks[1], p.sticks[2], p.sticks[3], p.mode, p.valid};
}

uint32_t s_policy_answer = 0;
PSXModControllerQuery s_policy_asked{};

// Player 1's devices and the mods' pad hooks as each test sets them, put back afterwards.
class LocalPad : public Barrier {
protected:
    void SetUp() override
    {
        Barrier::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_TRUE(platform::input_init(nullptr));
        keep_host_ = input::pad_host();
        testing::internal::CaptureStdout();
        load_input_config(files_.root().c_str());  // the default gamepad map
        testing::internal::GetCapturedStdout();
        g_players[0] = PlayerInput{};
        g_players[0].kind = input::KIND_KEYBOARD;
    }
    void TearDown() override
    {
        press(kCross, false);
        close_player(&g_players[0]);
        g_players[0] = PlayerInput{};
        if (instance_ >= 0) platform::virtual_gamepad_detach(instance_);
        input::set_pad_host(keep_host_);
        LumivaneV4::mod_runtime_set_netplay_content_negotiation(false);
        mod_pad_transform_reset();
        Barrier::TearDown();
    }
    // A key of the default keyboard binds, as the drained key events leave it.
    static void press(int scancode, bool down)
    {
        platform::push_key_event(nullptr, scancode, down, 0);
        platform::pump_input_events([](const platform::InputEvent&) {});
    }
    // A mod's mode policy that answers s_policy_answer.
    static void install_policy(uint32_t answer)
    {
        s_policy_answer = answer;
        PadHostServices h = input::pad_host();
        h.mod_policy_installed = [] { return 1; };
        h.mod_policy_ask = [](const PSXModControllerQuery* q) {
            s_policy_asked = *q;
            return s_policy_answer;
        };
        input::set_pad_host(h);
    }
    // A software gamepad as player 1's device, in the given pad mode.
    void plug_gamepad(const char* name, int pad_mode)
    {
        instance_ = platform::virtual_gamepad_attach(name);
        ASSERT_GE(instance_, 0);
        g_players[0] = PlayerInput{};
        set_player_device(&g_players[0], "gamepad", pad_mode);
        testing::internal::CaptureStdout();
        refresh_player_devices();
        testing::internal::GetCapturedStdout();
        ASSERT_NE(g_players[0].gamepad, nullptr);
    }
    static constexpr int kCross = 27;  // X: Cross in the default binds
    int32_t instance_ = -1;
    PadHostServices keep_host_{};
    TempTree files_;
};

// The input route's word stands in for the devices: player 1's pad mode (or a
// mod policy's answer) decides the type, and an analog pad mirrors the d-pad
// onto its left stick (Right and Down winning).
TEST_F(LocalPad, TheOverrideWordTakesPlayerOnesModeAndMirrorsTheDpad)
{
    const struct {
        int pad_mode, wheel;
        uint32_t policy;  // 0: none installed
        uint16_t word;
        std::vector<int> pad;
    } cases[] = {
        {1, 0, 0, 0xFF9F, {0xFF9F, 0xFF, 0xFF, 0x80, 0x80, 1, 1}},  // Right and Down
        {1, 0, 0, 0xFF6F, {0xFF6F, 0x00, 0x00, 0x80, 0x80, 1, 1}},  // Left and Up
        {1, 0, 0, 0xFF0F, {0xFF0F, 0xFF, 0xFF, 0x80, 0x80, 1, 1}},  // all four
        {1, 0, 0, 0xBFFF, {0xBFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}},
        {1, 0, 0, 0x0000, {0x0000, 0xFF, 0xFF, 0x80, 0x80, 1, 1}},  // the word 0: every button held
        {2, 0, 0, 0xFF9F, {0xFF9F, 0x80, 0x80, 0x80, 0x80, 0, 1}},  // digital
        {2, 1, 0, 0xFF9F, {0xFF9F, 0x80, 0x80, 0x80, 0x80, 2, 1}},  // a wheel: the JogCon
        {1, 0, 2, 0xFF9F, {0xFF9F, 0x80, 0x80, 0x80, 0x80, 0, 1}},  // the policy makes it digital
        {2, 0, 1, 0xFF9F, {0xFF9F, 0xFF, 0xFF, 0x80, 0x80, 1, 1}},  // ... or analog
    };
    for (const auto& c : cases) {
        g_players[0].pad_mode = c.pad_mode;
        g_players[0].is_wheel = uint8_t(c.wheel);
        input::set_pad_host(keep_host_);
        if (c.policy) install_policy(c.policy);
        EXPECT_EQ(pad_of(staged(c.word)), c.pad) << c.pad_mode << " " << c.policy << " " << c.word;
    }
    // A policy answering neither mode is reported and the player's mode stays.
    install_policy(7);
    g_players[0].pad_mode = 2;
    g_players[0].is_wheel = 0;
    peer.admit_after = 0, peer.passes = 0, peer.staged.clear();
    const std::string err = admit(0xFF9F);
    ASSERT_EQ(peer.staged.size(), 1u);
    EXPECT_NE(err.find("lumivane: mod controller policy returned invalid mode 7 (player 1)\n"), std::string::npos)
        << err;
    EXPECT_EQ(pad_of(peer.staged.back()), (std::vector<int>{0xFF9F, 0x80, 0x80, 0x80, 0x80, 0, 1}));
    // The policy was asked about player 1 on port 0 with the word, its d-pad held and centred sticks.
    const PSXModControllerQuery& q = s_policy_asked;
    EXPECT_EQ((std::vector<uint32_t>{q.struct_size, q.player, q.port, q.default_mode, q.current_mode, q.stick_active,
                                     q.dpad_active, q.buttons, q.lx, q.ly, q.rx, q.ry}),
              (std::vector<uint32_t>{48, 1, 0, 2, 2, 0, 1, 0xFF9F, 0x80, 0x80, 0x80, 0x80}));
    g_players[0].pad_mode = 1;
    EXPECT_EQ(pad_of(staged(0xBFFF)), (std::vector<int>{0xBFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}));
    EXPECT_EQ((std::vector<uint32_t>{q.default_mode, q.current_mode, q.dpad_active}), (std::vector<uint32_t>{1, 1, 0}));
    // A policy without its question changes nothing; a player with no device keeps the configured mode.
    PadHostServices h = keep_host_;
    h.mod_policy_installed = [] { return 1; };
    h.mod_policy_ask = nullptr;
    input::set_pad_host(h);
    g_players[0] = PlayerInput{};
    g_players[0].pad_mode = 2;
    EXPECT_EQ(pad_of(staged(0xFF9F)), (std::vector<int>{0xFF9F, 0x80, 0x80, 0x80, 0x80, 0, 1})) << "no device";
    input::set_pad_host(keep_host_);
    override_pad_view(0xFFFF, nullptr);  // nowhere to put it
}

// With development input on (read once: a fresh process), a player 1 with no
// device drives the override word as an analog pad whatever mode is configured.
TEST_F(LocalPad, DevelopmentInputMakesADevicelessPlayerAnalog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto check = [this] {
        setenv("PSX_DEV_INPUT", "1", 1);
        g_players[0] = PlayerInput{};
        g_players[0].pad_mode = 2;
        const std::vector<int> as_analog{0xFF9F, 0xFF, 0xFF, 0x80, 0x80, 1, 1};
        const std::vector<int> as_digital{0xFF9F, 0x80, 0x80, 0x80, 0x80, 0, 1};
        const bool analog = pad_of(staged(0xFF9F)) == as_analog;
        g_players[0].kind = input::KIND_KEYBOARD;
        const bool digital = pad_of(staged(0xFF9F)) == as_digital;
        return analog && digital;
    };
    EXPECT_EXIT(std::exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// The extras a gamepad adds to a transform's frame belong to port 0's own
// gamepad only: another port, a keyboard, or a gamepad player whose pad is gone
// add none.
TEST_F(LocalPad, OnlyPlayerOnesGamepadAddsTriggerExtras)
{
    const auto extras = [](int port) {
        uint32_t e[3] = {9, 9, 9};
        pad_ext_host_extras(port, &e[0], &e[1], &e[2]);
        return std::vector<uint32_t>(e, e + 3);
    };
    const std::vector<uint32_t> none{0, 0, 0};
    EXPECT_EQ(extras(0), none) << "keyboard";
    plug_gamepad("Brinefall Netplay Pad", 1);
    platform::virtual_gamepad_set_axis(instance_, 4, 32767);
    platform::virtual_gamepad_set_axis(instance_, 5, 0);
    platform::update_input_state();
    EXPECT_EQ(extras(0), (std::vector<uint32_t>{7, 255, 127})) << "L2 all the way, R2 half";
    EXPECT_EQ(extras(1), none) << "another port";
    platform::Gamepad* pad = g_players[0].gamepad;
    g_players[0].gamepad = nullptr;
    EXPECT_EQ(extras(0), none) << "the gamepad is gone";
    g_players[0].gamepad = pad;
    g_players[0].kind = input::KIND_KEYBOARD;
    EXPECT_EQ(extras(0), none) << "a keyboard player with a gamepad left open";
    g_players[0].kind = input::KIND_GAMEPAD;
    platform::virtual_gamepad_set_axis(instance_, 4, 0);
}

// A headless peer never reads the devices: its pad is idle and analog, or,
// with the match's content negotiated, the idle word in player 1's own mode.
TEST_F(LocalPad, AHeadlessPeerStagesAnIdlePad)
{
    g_players[0].pad_mode = 2;
    press(kCross, true);
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}));
    LumivaneV4::mod_runtime_set_netplay_content_negotiation(true);
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 1}));
    g_headless = 0;
    EXPECT_EQ(staged().buttons, 0xBFFF) << "with a window the devices count";
}

// With a window the pad is player 1's own device: the keyboard's binds, or
// the gamepad through its map with the sticks of an analog pad (the left
// stick steers the d-pad of a digital one); a mod policy may choose the mode.
// A mouse or a GunCon gives an idle analog pad.
TEST_F(LocalPad, PlayerOnesDeviceDrivesTheLivePad)
{
    g_headless = 0;
    press(kCross, true);
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xBFFF, 0x80, 0x80, 0x80, 0x80, 1, 1})) << "keyboard";
    // Player 1's own keyboard binds move the left stick of an analog pad.
    constexpr int kLStickRight = 19, kKeyK = 14;
    const uint32_t bound = psx_keybinds_get_button(1, kLStickRight);
    psx_keybinds_set_button(1, kLStickRight, kKeyK);
    press(kKeyK, true);
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xBFFF, 0xFF, 0x80, 0x80, 0x80, 1, 1})) << "keyboard stick";
    press(kKeyK, false);
    psx_keybinds_set_button(1, kLStickRight, bound);
    // Player 1's binds, not another player's: Cross moved to K for player 1 only.
    constexpr int kCrossRow = 4;
    press(kCross, false);
    psx_keybinds_set_button(1, kCrossRow, kKeyK);
    press(kKeyK, true);
    EXPECT_EQ(staged().buttons, 0xBFFF) << "player 1's own Cross bind";
    press(kKeyK, false);
    psx_keybinds_set_button(1, kCrossRow, kCross);
    press(kCross, true);
    g_players[0].kind = input::KIND_MOUSE;
    g_players[0].pad_mode = 2;
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1})) << "mouse";
    press(kCross, false);

    plug_gamepad("Brinefall Netplay Pad", 1);
    platform::virtual_gamepad_set_button(instance_, 0, true);  // Cross
    platform::virtual_gamepad_set_axis(instance_, 0, 32767);   // left stick right
    platform::update_input_state();
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xBFFF, 0xFF, 0x80, 0x80, 0x80, 1, 1})) << "analog";
    g_players[0].pad_mode = 2;
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xBFDF, 0x80, 0x80, 0x80, 0x80, 0, 1})) << "digital";
    g_players[0].is_wheel = 1;
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xBFFF, 0x80, 0x80, 0x80, 0x80, 2, 1}))
        << "a wheel: the JogCon, its stick no d-pad";
    g_players[0].is_wheel = 0;
    install_policy(1);
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xBFFF, 0xFF, 0x80, 0x80, 0x80, 1, 1})) << "the policy's analog";
    // The policy is asked about player 1 on port 0, with the pad as the devices give it.
    const PSXModControllerQuery& q = s_policy_asked;
    EXPECT_EQ((std::vector<uint32_t>{q.struct_size, q.player, q.port, q.default_mode, q.current_mode}),
              (std::vector<uint32_t>{48, 1, 0, 2, 2}));
    EXPECT_EQ((std::vector<uint32_t>{q.stick_active, q.dpad_active, q.buttons, q.lx, q.ly, q.rx, q.ry}),
              (std::vector<uint32_t>{1, 0, 0xBFFF, 0xFF, 0x80, 0x80, 0x80}))
        << "the stick kept apart from the d-pad";
    // A gamepad button player 1 has claimed for the host counts neither for the pad nor for the policy.
    g_p1_claimed_buttons = 1u << 0;
    EXPECT_EQ(staged().buttons, 0xFFFF);
    EXPECT_EQ(s_policy_asked.buttons, 0xFFFFu);
    g_p1_claimed_buttons = 0;
    // A diagonal goes through the pad's round stick mapping as a pair (no twist of the first axis).
    platform::virtual_gamepad_set_axis(instance_, 0, 20000);
    platform::virtual_gamepad_set_axis(instance_, 1, 20000);
    platform::update_input_state();
    const int32_t dz = g_players[0].stick_deadzone > 0 ? g_players[0].stick_deadzone : controller_deadzone;
    uint8_t want[2] = {};
    psx_stick_to_dualshock(20000, 20000, dz, controller_anti_deadzone, &want[0], &want[1]);
    ASSERT_NE(want[0], psx_stick_axis_to_byte(20000, dz, controller_anti_deadzone));
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xBFFF, want[0], want[1], 0x80, 0x80, 1, 1}));
    // A stick just off the centre is sent centred, as every peer reads it.
    int nudge = 0;
    for (int x = 0; x <= 32767 && !nudge; x += 256) {
        uint8_t bx = 0, by = 0;
        psx_stick_to_dualshock(x, 0, dz, controller_anti_deadzone, &bx, &by);
        if (bx > 0x80 && bx <= 151) nudge = x;
    }
    ASSERT_NE(nudge, 0);
    platform::virtual_gamepad_set_axis(instance_, 0, int16_t(nudge));
    platform::virtual_gamepad_set_axis(instance_, 1, 0);
    platform::update_input_state();
    EXPECT_EQ(staged().sticks[0], 0x80);
    platform::virtual_gamepad_set_axis(instance_, 0, 32767);
    platform::update_input_state();
    g_players[0].kind = input::KIND_GUNCON;
    EXPECT_EQ(pad_of(staged()), (std::vector<int>{0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1})) << "GunCon";
}

PSXModPadFrame s_transform_saw{};

int transform_to_circle(const PSXModPadFrame* frame, PSXModPadOutput* out)
{
    s_transform_saw = *frame;
    out->buttons = 0xDFFF;  // Circle
    out->pad_type = 1;
    out->lx = 0x10;
    return 1;
}

int transform_to_digital(const PSXModPadFrame*, PSXModPadOutput* out)
{
    out->pad_type = 0;
    return 1;
}

// When the mods' plan drives the match's input, the first player's pad goes
// through their pad transform (with the gamepad's extras when the devices were
// read) before it is staged; a spectator or another slot sends its own pad.
TEST_F(LocalPad, TheModsPadTransformShapesTheFirstPlayersPad)
{
    PSXModPadTransform xf{24, 0x3, 1, 0, transform_to_circle};
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    g_players[0].pad_mode = 1;
    const std::vector<int> transformed{0xDFFF, 0x10, 0x80, 0x80, 0x80, 1, 1};
    const std::vector<int> own{0xBFFF, 0x80, 0x80, 0x80, 0x80, 1, 1};
    const struct {
        int mods_input, spectator, slot;
        bool shaped;
    } cases[] = {{1, 0, 0, true}, {0, 0, 0, false}, {1, 1, 0, false}, {1, 0, 1, false}};
    for (const auto& c : cases) {
        peer.mods_input = c.mods_input;
        peer.spectator = c.spectator;
        peer.slot = c.slot;
        EXPECT_EQ(pad_of(staged(0xBFFF)), c.shaped ? transformed : own)
            << c.mods_input << c.spectator << c.slot;
    }
    peer.mods_input = 1, peer.spectator = 0, peer.slot = 0;
    s_transform_saw = {};
    staged(0xBFFF);
    {
        const PSXModPadFrame& f = s_transform_saw;
        EXPECT_EQ((std::vector<uint32_t>{f.struct_size, f.port, f.buttons, f.lx, f.ly, f.rx, f.ry, f.pad_type,
                                         f.host_flags, f.l2, f.r2}),
                  (std::vector<uint32_t>{44, 0, 0xBFFF, 0x80, 0x80, 0x80, 0x80, 1, 0, 0, 0}))
            << "an override word has no host extras";
    }

    g_headless = 0;
    plug_gamepad("Brinefall Netplay Pad", 1);
    platform::virtual_gamepad_set_axis(instance_, 0, 32767);   // left stick right
    platform::virtual_gamepad_set_axis(instance_, 2, -32768);  // right stick left
    platform::virtual_gamepad_set_axis(instance_, 4, 32767);   // L2 all the way
    platform::update_input_state();
    staged();
    // The frame holds the device pad whole, with the gamepad's extras.
    const PSXModPadFrame& f = s_transform_saw;
    EXPECT_EQ((std::vector<uint32_t>{f.struct_size, f.port, f.buttons, f.lx, f.ly, f.rx, f.ry, f.pad_type,
                                     f.host_flags, f.l2, f.r2}),
              (std::vector<uint32_t>{44, 0, 0xFEFF, 0xFF, 0x80, 0x00, 0x80, 1, 7, 255, 0})) << "L2 pressed through the map";
    platform::virtual_gamepad_set_axis(instance_, 2, 0);
    platform::virtual_gamepad_set_axis(instance_, 4, 0);
    // A digital answer centres the sticks.
    xf.callback = transform_to_digital;
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    platform::virtual_gamepad_set_axis(instance_, 0, 32767);
    platform::update_input_state();
    const PsxNetPad pad = staged();
    EXPECT_EQ(pad.mode, 0);
    EXPECT_EQ(std::vector<int>(pad.sticks, pad.sticks + 4), (std::vector<int>{0x80, 0x80, 0x80, 0x80}));
}

// With start-bisect logging, a pad read from the devices logs a "cap" record
// and a pass that samples no pad a "spin" record, with a window only (a fresh
// process: the switches are read once).
TEST_F(LocalPad, StartBisectLogsCaptureAndSpinRecords)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_START_BISECT", "1", 1);
            setenv("PSX_START_BISECT_SPIN", "1", 1);
            // Headless, a pass that samples nothing logs no record (the numbers below start at 1).
            peer.admit_after = 1;
            netplay_barrier_admit(-1);
            peer.passes = 0;
            g_headless = 0;
            press(40, true);  // Enter: Start
            peer.admit_after = 1;
            netplay_barrier_admit(-1);
            peer.admit_after = 0;
            peer.passes = 0;
            peer.needs_sample = 1;
            netplay_barrier_admit(-1);
            press(40, false);
            std::exit(peer.staged.size() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "start-bisect n=1 mode=offline path=spin wall_ms=[0-9]+ sim=100 sdl=1 cap=na deb=na sio=na latch=0 "
        "tip_hold=0 resim=0\n"
        ".*start-bisect n=2 mode=offline path=spin .*\n"
        ".*start-bisect n=3 mode=offline path=cap wall_ms=[0-9]+ sim=100 sdl=1 cap=1 deb=na sio=na latch=0 "
        "tip_hold=0 resim=0\n");
    // The bisect switch that stops a tip hold from sampling the pad (a fresh process reads it once).
    EXPECT_EXIT(
        {
            setenv("PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "1", 1);
            peer.admit_after = 3;
            peer.tip_holding = 1;
            netplay_barrier_admit(-1);
            std::exit(peer.staged.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "NO TipHold capture");
}

TEST_F(Barrier, WaitsAreLoggedEveryTwoSeconds)
{
    peer.admit_after = 25;  // 2.5 s at 100 ms a pass
    const std::string err = admit();
    EXPECT_NE(err.find("lumivane: netplay admit waiting sim=100 stall=peer lead="), std::string::npos) << err;
    peer.running = 0;
    peer.passes = 0;
    const std::string linking = admit();
    EXPECT_NE(linking.find(", linking)\n"), std::string::npos) << linking;
    EXPECT_NE(linking.find("lumivane: netplay link not up: no route\n"), std::string::npos) << linking;
}

TEST_F(Barrier, StallsEndTheMatchWithTheirReasons)
{
    // No progress while running: the admission stall limit (20 s) ends it.
    peer.progress_rises = 0;
    std::string err = admit();
    ASSERT_EQ(peer.exits, std::vector<std::string>{"netplay_admit_stall"});
    EXPECT_NE(err.find("lumivane: netplay admit stall timeout sim=100 stall=peer lead=0"), std::string::npos) << err;
    EXPECT_EQ(peer.now, 21000u) << "ended on the pass 20 s after the last progress";

    // Rising progress never hits the admission limit; a dead link ends after 90 s.
    FakePeer link;
    link.running = 0;
    link.wait_text = "";
    g_peer = &link;
    err = admit();
    EXPECT_EQ(link.exits, std::vector<std::string>{"netplay_link_stall"});
    EXPECT_NE(err.find("lumivane: netplay link stall timeout sim=100 stall=? lead="), std::string::npos) << err;
    EXPECT_GE(link.now - 1000, 90000u);

    FakePeer load;
    load.in_barrier = 1;
    g_peer = &load;
    err = admit();
    EXPECT_EQ(load.exits, std::vector<std::string>{"netplay_load_stall"});
    EXPECT_NE(err.find("lumivane: netplay state barrier timeout"), std::string::npos);
    g_peer = &peer;
}

TEST_F(Barrier, ScriptedTestInputChangesEveryEightTicks)
{
    setenv("PSX_NET_TEST_INPUT_SEED", "1", 1);
    setenv("PSX_NET_TEST_INPUT_FROM", "16", 1);
    netplay_gates_forget_env();
    testing::internal::CaptureStderr();
    std::vector<uint16_t> words;
    for (uint32_t t = 0; t < 64; ++t) {
        peer.tick = t;
        PsxNetPad pad{};
        ASSERT_TRUE(netplay_test_input(&pad));
        words.push_back(pad.buttons);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("lumivane: netplay TEST INPUT on (PSX_NET_TEST_INPUT_SEED=1, from sim tick 16)"),
              std::string::npos);
    for (uint32_t t = 0; t < 16; ++t) EXPECT_EQ(words[t], 0xFFFF) << t;
    for (uint32_t t = 16; t < 64; ++t) EXPECT_EQ(words[t], words[t & ~7u]) << t;
    // The scripted pad is what the match is sent, even over the input route's word.
    peer.tick = 64;
    PsxNetPad scripted{};
    ASSERT_TRUE(netplay_test_input(&scripted));
    EXPECT_EQ(staged(0x1234).buttons, scripted.buttons);
    unsetenv("PSX_NET_TEST_INPUT_SEED");
    unsetenv("PSX_NET_TEST_INPUT_FROM");
    netplay_gates_forget_env();
}

TEST_F(Barrier, TimedFramesAreTakenOnceForTheFpsLine)
{
    setenv("PSX_NETPLAY_TIMING", "1", 1);
    netplay_gates_forget_env();
    NetplayTimingFigures f{};
    EXPECT_FALSE(netplay_timing_take(&f)) << "no frame timed yet";
    for (int i = 0; i < 3; ++i) {
        peer.admit_after = 1;
        peer.passes = 0;
        admit();
    }
    ASSERT_TRUE(netplay_timing_take(&f));
    EXPECT_EQ(f.frames, 2u) << "the first admit only starts the clock";
    EXPECT_EQ(f.gaps, 0u);
    EXPECT_EQ(f.gap_p95_ms, 0u);
    EXPECT_FALSE(netplay_timing_take(&f)) << "a take clears the sums";
    unsetenv("PSX_NETPLAY_TIMING");
    netplay_gates_forget_env();
}

// While the frame waits the freeze watchdog is paused (but for the rollback
// flush) and watches again once it is admitted; the gamepads are brought up to
// date, the starvation watchdog is fed, and the last frame is shown again
// whenever the rollback layer holds.
TEST_F(Barrier, WaitingPausesTheWatchdogUpdatesThePadsAndRepeatsTheLastFrame)
{
    peer.admit_after = 4;
    admit();
    EXPECT_EQ(peer.paused_while_waiting, 5) << "every pass waits with the freeze watchdog paused";
    EXPECT_EQ(peer.paused_in_flush, 0) << "the rollback flush runs watched";
    EXPECT_EQ(peer.watchdog_paused, 0) << "admitted: the watchdog watches again";
    EXPECT_EQ(peer.gamepad_updates, 4);
    EXPECT_EQ(peer.heartbeats, 4);
    EXPECT_EQ(peer.holds, 0) << "nothing holds: no repeat";

    const struct {
        int tip, media, holds, staged;
    } cases[] = {{1, 0, 4, 5}, {0, 1, 4, 0}, {1, 1, 4, 5}};
    for (const auto& c : cases) {
        FakePeer held;
        held.admit_after = 4;
        held.tip_holding = c.tip;
        held.media_holding = c.media;
        g_peer = &held;
        admit();
        EXPECT_EQ(held.holds, c.holds) << c.tip << c.media;
        EXPECT_EQ(held.staged.size(), size_t(c.staged)) << "a tip hold samples the pad: " << c.tip << c.media;
    }
    g_peer = &peer;
}

// A peer gone, or a state load that failed, ends the match on the pass that sees it.
TEST_F(Barrier, DisconnectAndFailedLoadEndTheMatch)
{
    const struct {
        int disconnected, load_failed;
        const char* reason;
    } cases[] = {{1, 0, "netplay_peer_disconnect"}, {0, 1, "netplay_load_failed"}};
    for (const auto& c : cases) {
        FakePeer ended;
        ended.disconnected = c.disconnected;
        ended.load_failed = c.load_failed;
        g_peer = &ended;
        admit();
        EXPECT_EQ(ended.exits, std::vector<std::string>{c.reason});
        EXPECT_EQ(ended.now, 1000u);
    }
    g_peer = &peer;
}

// Boot digests that keep differing for 3 s end the match; a mismatch that
// clears in time, or none at all, does not.
TEST_F(Barrier, HeldBootMismatchEndsTheMatch)
{
    peer.boot_mismatch_since = 500;  // started while the previous frame ran
    const std::string err = admit();
    ASSERT_EQ(peer.exits, std::vector<std::string>{"netplay_boot_mismatch"});
    EXPECT_NE(err.find("lumivane: netplay boot digest mismatch held 3000 ms \xE2\x80\x94 returning to lobby\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(peer.now, 3500u) << "ended on the first pass at 3 s";

    FakePeer agreed;
    agreed.admit_after = 60;  // 6 s
    g_peer = &agreed;
    admit();
    EXPECT_TRUE(agreed.exits.empty());
    g_peer = &peer;
}

// The real window poll on SDL's event queue: a close asked before the frame
// waited is the game's, a close or Escape while waiting ends the match with
// its reason, and a gamepad plugged in meanwhile reaches player 1.
TEST_F(Barrier, WindowCloseEscapeAndHotplugWhileWaiting)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    netplay_barrier_set_port(nullptr);
    NetplayBarrierPort p = fake_port();
    p.poll_window = netplay_barrier_port().poll_window;
    p.update_gamepads = netplay_barrier_port().update_gamepads;
    netplay_barrier_set_port(&p);
    g_headless = 0;

    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    peer.admit_after = 5;
    admit();
    EXPECT_TRUE(peer.exits.empty()) << peer.exits[0];

    const struct {
        void (*on_wait)(int);
        const char* reason;
    } cases[] = {{[](int pass) {
                      SDL_Event e{};
                      e.type = SDL_QUIT;
                      if (pass == 2) SDL_PushEvent(&e);
                  },
                  "sdl_window_close"},
                 {[](int pass) {
                      if (pass != 2) return;
                      platform::push_key_event(nullptr, platform::scancode::kSpace, true, 0);
                      platform::push_key_event(nullptr, platform::scancode::kEscape, true, 0);
                  },
                  "netplay_barrier_escape"}};
    for (const auto& c : cases) {
        FakePeer waiting;
        waiting.on_wait = c.on_wait;
        waiting.admit_after = 50;
        g_peer = &waiting;
        admit();
        EXPECT_EQ(waiting.exits, std::vector<std::string>{c.reason}) << "once, on the pass after the event";
        EXPECT_EQ(waiting.now, 1300u);
    }

    FakePeer plugging;
    plugging.admit_after = 6;
    static int32_t s_plugged = -1;
    plugging.on_wait = [](int pass) {
        if (pass == 2) s_plugged = platform::virtual_gamepad_attach("Brinefall Barrier Pad");
    };
    g_peer = &plugging;
    g_players[0] = PlayerInput{};
    set_player_device(&g_players[0], "gamepad", 1);
    testing::internal::CaptureStdout();
    refresh_player_devices();
    EXPECT_EQ(g_players[0].gamepad, nullptr);
    admit();
    testing::internal::GetCapturedStdout();
    ASSERT_GE(s_plugged, 0);
    EXPECT_NE(g_players[0].gamepad, nullptr) << "the pad plugged in while waiting is player 1's";
    close_player(&g_players[0]);
    platform::virtual_gamepad_detach(s_plugged);
    g_peer = &peer;
}

}  // namespace
