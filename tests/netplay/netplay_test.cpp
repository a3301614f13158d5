/*
 * Pins what the netplay and lobby calls answer when no session exists, together with the helpers
 * that work without one: configuration from the environment, pad clean-up, the BIOS choice and pad
 * release. Queries give neutral values and requests give refusals, and output buffers are filled
 * with old text first so that a missing write shows. The configuration tests share a fixture that
 * fills a record with defaults, lets environment variables override them and clears up afterwards.
 * Environment, title profile and serial port state belong to the whole process, so a test that
 * changes them can affect later ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "mods/mod_netplay.h"
#include "netplay/netplay.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/savestate/netplay_rollback.h"
#include "runtime/devices/sio/sio.h"

namespace {

// The answers are not all zero: a local slot or port is -1 because 0 would be a real seat, and the
// waiting-for-admission poll returns 1.
TEST(Netplay, EveryQueryAnswersNoSession)
{
    EXPECT_EQ(psx_netplay_active(), 0);
    EXPECT_EQ(psx_netplay_is_running(), 0);
    EXPECT_EQ(psx_netplay_is_resimulating(), 0);
    EXPECT_EQ(psx_netplay_catchup_budget(), 0);
    EXPECT_EQ(psx_netplay_sim_tick(), 0u);
    EXPECT_EQ(psx_lobby_connected(), 0);
    EXPECT_EQ(psx_lobby_list_get(0), nullptr);
    EXPECT_EQ(psx_netplay_local_slot(), -1);
    EXPECT_EQ(psx_netplay_local_port(), -1);
    EXPECT_EQ(psx_lobby_connect("ws://example:8765"), -1);
    EXPECT_EQ(psx_lobby_set_ready(0), -1);
    EXPECT_STREQ(psx_lobby_display_name(), "");
    EXPECT_STREQ(psx_lobby_player_id(), "");
    EXPECT_STREQ(psx_netplay_transport_name(), "none");
    EXPECT_EQ(psx_netplay_poll_admit(), 1);
    // The same delay that the configuration defaults give further down.
    EXPECT_EQ(psx_netplay_input_delay(), 2);
    EXPECT_EQ(psx_netplay_running_liveness_timeout_ms(), 1500);
    EXPECT_STREQ(psx_lobby_game_version(), "0.1.0");
    // Well above the seats 0 to 7 that the seat check accepts, so the two ranges cannot meet.
    EXPECT_EQ(psx_lobby_spectator_slot_base(), 64);

    PsxNetplayConfig c{};
    psx_netplay_config_defaults(&c);
    // Enabled on top of complete defaults, so the refusal of the start cannot come from a missing
    // setting.
    c.enabled = 1;
    EXPECT_EQ(psx_netplay_start(&c), -1);

    const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
    // Must stop here on null, since the next lines read through the pointer. The lobby records are
    // present even when offline, with valid at 0, so callers test that field.
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->valid, 0);
    EXPECT_EQ(caps->aspect_num, 0);
    EXPECT_EQ(psx_lobby_join_info()->valid, 0);
    EXPECT_EQ(psx_lobby_bios_offer()->valid, 0);
}

// Without a netplay engine or a lobby client every query gives the answer of
// no session, and every request is refused: the launcher, the frame loop and
// the menus take those answers to stay offline.
TEST(Netplay, EveryStubAnswersOffline)
{
    using Query = int (*)(void);
    // Queries whose offline answer is 0. They are called through one pointer type, so a change to
    // a signature stops the build here.
    const Query zero[] = {
        psx_netplay_peer_seats, psx_netplay_ice_failed, psx_netplay_is_spectator, psx_netplay_host_spectates,
        psx_netplay_input_player, psx_netplay_seat_count, psx_netplay_local_view_shed, psx_netplay_ice_stash_from_lobby,
        psx_netplay_ice_stash_held, psx_netplay_cd_bisect_active, psx_netplay_needs_local_sample,
        psx_netplay_input_desync, psx_netplay_peer_disconnected, psx_netplay_is_host, psx_netplay_in_load_barrier,
        psx_netplay_consume_load_apply_failed, psx_netplay_remote_lead, psx_netplay_rollback_mode,
        psx_lobby_connecting, psx_lobby_list_count, psx_lobby_online_count, psx_lobby_relay_host_pref,
        psx_lobby_host_relay_status, psx_lobby_relay_via_ice_pref, psx_lobby_ice_available, psx_lobby_host_ice_status,
        psx_lobby_ice_take_guest_agent, psx_lobby_allow_spectators_pref, psx_lobby_allow_spectators,
        psx_lobby_max_spectators, psx_lobby_spectator_count, psx_lobby_local_is_spectator, psx_lobby_in_lobby,
        psx_lobby_is_host, psx_lobby_need_mods_count, psx_lobby_need_mods_can_transfer, psx_lobby_encode_match_caps,
        psx_lobby_decode_match_caps, psx_lobby_member_count, psx_lobby_server_chat_count, psx_lobby_poll_signal,
        psx_lobby_local_ready, psx_lobby_all_ready, psx_lobby_automatch_available, psx_lobby_automatch_ruleset_count,
        psx_lobby_automatch_state, psx_lobby_automatch_queued_secs, psx_lobby_automatch_pool,
        psx_lobby_automatch_room, psx_lobby_seat_swap_incoming, psx_lobby_seat_swap_outgoing, psx_lobby_chat_count,
        psx_lobby_handoff_active, psx_lobby_launch_pending,
    };
    // A function pointer has no printable name, so a failure shows the position in the table.
    for (size_t i = 0; i < std::size(zero); ++i) EXPECT_EQ(zero[i](), 0) << "query " << i;
    // Requests that fail offline, along with two slot queries that use -1 because 0 is a valid
    // seat.
    const Query refused[] = {
        psx_lobby_leave, psx_lobby_ice_take_hub, psx_lobby_spectator_slot, psx_lobby_local_wire_slot,
        psx_lobby_mod_xfer_start, psx_lobby_mod_xfer_progress, psx_lobby_set_match_caps,
        psx_lobby_request_turn_credentials, psx_lobby_set_blocks, psx_lobby_automatch_request_rulesets,
        psx_lobby_automatch_cancel, psx_lobby_automatch_accept, psx_lobby_request_start, psx_lobby_ready_message,
        psx_lobby_start_message,
    };
    for (size_t i = 0; i < std::size(refused); ++i) EXPECT_EQ(refused[i](), -1) << "request " << i;
    using Numbered = int (*)(int);
    const Numbered zero_for[] = {psx_netplay_request_save, psx_netplay_request_load, psx_lobby_member_is_host};
    for (size_t i = 0; i < std::size(zero_for); ++i) EXPECT_EQ(zero_for[i](1), 0) << "numbered query " << i;
    // The latency query belongs with the refusals: 0 would look like a measured time.
    const Numbered refused_for[] = {psx_lobby_kick,          psx_lobby_member_latency_ms, psx_lobby_report_chat,
                                    psx_lobby_automatch_queue, psx_lobby_seat_move_self,  psx_lobby_seat_swap_request,
                                    psx_lobby_seat_swap_respond};
    for (size_t i = 0; i < std::size(refused_for); ++i) EXPECT_EQ(refused_for[i](1), -1) << "numbered request " << i;
    using Texted = int (*)(const char*);
    const Texted refused_text[] = {psx_lobby_create, psx_lobby_join, psx_lobby_send_server_chat, psx_lobby_send_signal,
                                   psx_lobby_send_chat};
    for (size_t i = 0; i < std::size(refused_text); ++i) EXPECT_EQ(refused_text[i]("x"), -1) << "text request " << i;
    EXPECT_EQ(psx_netplay_content_note("fp"), 0);
    EXPECT_EQ(psx_lobby_move_member(1, 2), -1);
    using Entry = const void* (*)(int);
    // The matching counts are 0, so index 0 is already past the end and must give null.
    const Entry none[] = {psx_lobby_online_get,         psx_lobby_need_mods_get, psx_lobby_member_get,
                          psx_lobby_server_chat_get,    psx_lobby_automatch_ruleset_get,
                          psx_lobby_automatch_found_get, psx_lobby_chat_get};
    for (size_t i = 0; i < std::size(none); ++i) EXPECT_EQ(none[i](0), nullptr) << "entry " << i;
    using Text = const char* (*)(void);
    // These return an empty string, never null, so callers can print or compare the result
    // directly.
    const Text empty[] = {psx_lobby_disc_fp, psx_lobby_ice_launch_error, psx_lobby_host_player_id,
                          psx_lobby_automatch_error};
    for (size_t i = 0; i < std::size(empty); ++i) EXPECT_STREQ(empty[i](), "") << "text " << i;
    EXPECT_EQ(psx_netplay_resolved_through(), 0u);
    EXPECT_EQ(psx_netplay_hash_confirm_through(), 0u);
    PsxNetPad pad{};
    EXPECT_EQ(psx_netplay_sim_pad(0, &pad), 0);
    int x = 0, y = 0, w = 0, h = 0;
    EXPECT_EQ(psx_netplay_local_view(0, &x, &y, &w, &h), 0);
    // Present even when offline, like the capability record in the test above.
    EXPECT_NE(psx_lobby_turn_credentials(), nullptr);
    EXPECT_NE(psx_lobby_mod_offer(), nullptr);
    EXPECT_NE(psx_lobby_memcard_offer(), nullptr);
    // The old text shows whether a call writes. A key that is not found empties the buffer.
    char buf[8] = "old";
    EXPECT_EQ(psx_lobby_json_str("{}", "k", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // Filled again, because the call before left the buffer empty and the next one must leave it
    // alone.
    std::strcpy(buf, "old");
    EXPECT_EQ(psx_lobby_json_str("{}", "k", buf, 0), 0);
    EXPECT_STREQ(buf, "old") << "no room, nothing written";
    EXPECT_EQ(psx_lobby_json_str("{}", "k", nullptr, 8), 0);
    // The size is signed, and a negative one counts as no room instead of turning into a huge
    // length.
    EXPECT_EQ(psx_lobby_json_str("{}", "k", buf, -1), 0);
    EXPECT_STREQ(buf, "old");
    // The request fails with a reason, but a single byte has room only for its terminator.
    EXPECT_EQ(psx_lobby_replay_room("room", buf, 1), -1);
    EXPECT_STREQ(buf, "") << "a buffer of one holds the terminator";
    EXPECT_EQ(host_pause_refuse_netplay("pause"), 0);
}


// The frame, the present gates, the guest scheduler and the save-state code ask
// these unconditionally: each answer keeps its caller on the no-rollback path.
TEST(Netplay, TheRollbackQueriesAnswerNoRollbackSession)
{
    EXPECT_EQ(psx_netplay_rb_tip_holding(), 0);
    EXPECT_EQ(psx_netplay_rb_fmv_media_active(), 0);
    EXPECT_EQ(psx_netplay_rb_media_kf_busy(), 0);
    EXPECT_EQ(psx_netplay_rb_active(), 0);
    EXPECT_EQ(psx_netplay_rb_is_resimulating(), 0);
    EXPECT_EQ(psx_netplay_rb_boot_dig0_mismatch_since_ms(), 0);
    EXPECT_EQ(psx_netplay_rb_episode_target(), 0);
    EXPECT_EQ(psx_netplay_rb_confirmed_remaining(), 0);
    EXPECT_EQ(psx_netplay_rb_take_replay_ticks(), 0u);
    EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), 0u);
    CPUState cpu{};
    // A plausible guest address. A call that reports no recovery must leave it as it was.
    uint32_t pc = 0x80010000;
    EXPECT_EQ(psx_netplay_rb_recover_null_pc(&cpu, &pc), 0);
    EXPECT_EQ(pc, 0x80010000u);
}

TEST(Netplay, DiagnosticTextsAreOffAndTheLobbyExplainsItself)
{
    char buf[64];
    // Nonzero at the start, so the zeros below prove that both outputs are written even though the
    // call returns 0.
    uint32_t a = 9, b = 9;
    EXPECT_EQ(psx_netplay_diag_snapshot(buf, sizeof buf, &a, &b), 0);
    EXPECT_STREQ(buf, "off");
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    psx_netplay_link_diag(buf, sizeof buf);
    EXPECT_STREQ(buf, "off");
    // off needs four bytes with its terminator, so three bytes show the cut.
    char two[3];
    int x = 5, y = 5;
    psx_netplay_admit_wait_info(two, sizeof two, &x, &y);
    EXPECT_STREQ(two, "of") << "cut to size - 1 and terminated";
    // Overwritten first, so the terminator seen below must come from this call and not from an
    // earlier one.
    two[0] = 'x';
    psx_netplay_link_diag(two, 1);
    EXPECT_EQ(two[0], '\0') << "a buffer of one holds the terminator";
    // Two letters and the terminator fill the array exactly; the calls with size 0 and -1 must not
    // change them.
    std::strcpy(two, "ab");
    psx_netplay_link_diag(two, 0);
    psx_netplay_link_diag(two, -1);
    EXPECT_STREQ(two, "ab") << "no room, nothing written";
    // The buffer and the number outputs may be null, even together.
    psx_netplay_link_diag(nullptr, 8);
    psx_netplay_admit_wait_info(nullptr, 8, nullptr, nullptr);
    EXPECT_EQ(psx_netplay_diag_snapshot(nullptr, 8, nullptr, nullptr), 0);
    // Both began at 5, and the wait query above reset them to 0.
    EXPECT_EQ(x + y, 0);

    EXPECT_EQ(psx_lobby_replay_room("room", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "this build has no lobby client");
    // Emptied so that the message expected next cannot be left over from the replay call, which
    // gives the same text.
    buf[0] = '\0';
    EXPECT_EQ(psx_lobby_ingest_record("rec", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "this build has no lobby client");
    // No transfer has failed, so the answer is 0 and the text is emptied instead of giving the
    // missing-client reason.
    EXPECT_EQ(psx_lobby_mod_xfer_failed(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    uint16_t buttons = 0;
    EXPECT_EQ(psx_netplay_live_pad_buttons(&buttons), 0);
    // Pad buttons are active low: a set bit is a released button, so 0xFFFF means nothing is
    // pressed. It is written even though the call reports no live pad, while 0 would read as
    // everything held down.
    EXPECT_EQ(buttons, 0xFFFF);
    EXPECT_EQ(psx_netplay_live_pad_buttons(nullptr), 0);
}

TEST(Netplay, SeatsAndSessionBios)
{
    // Eight seats, numbered 0 to 7.
    EXPECT_EQ(psx_lobby_seat_valid(0), 1);
    EXPECT_EQ(psx_lobby_seat_valid(7), 1);
    EXPECT_EQ(psx_lobby_seat_valid(8), 0);
    EXPECT_EQ(psx_lobby_seat_valid(-1), 0);

    // Nine bytes are exactly enough for openbios and its terminator.
    char id[9], text[16] = "x";
    int out = 7;
    EXPECT_EQ(psx_lobby_settle_session_bios(id, sizeof id, &out, text, sizeof text), 0);
    EXPECT_STREQ(id, "openbios");
    // Started at 7, so the 0 proves that the call wrote it.
    EXPECT_EQ(out, 0);
    EXPECT_STREQ(text, "");
    char small[8];
    // One byte too few is refused outright. The diagnostic texts may be cut, but a shortened BIOS
    // id would no longer match the real one.
    EXPECT_EQ(psx_lobby_settle_session_bios(small, sizeof small, &out, text, sizeof text), -1);
    EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 64, &out, text, sizeof text), -1);
}

TEST(Netplay, LobbyEndpointFollowsTheEnvironment)
{
    // Removes a value inherited from the shell, so that the built-in address is what gets read.
    unsetenv("PSX_NET_LOBBY_URL");
    // Copied into a string, to be compared again after the variable has changed.
    std::string def = psx_lobby_default_url();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(def.rfind("ws://", 0), 0u);
    EXPECT_NE(def.find(":8765"), std::string::npos);
    setenv("PSX_NET_LOBBY_URL", "ws://lobby.test:9000", 1);
    EXPECT_STREQ(psx_lobby_default_url(), "ws://lobby.test:9000");
    // A variable that is set but empty counts as not set.
    setenv("PSX_NET_LOBBY_URL", "", 1);
    EXPECT_EQ(std::string(psx_lobby_default_url()), def);
    unsetenv("PSX_NET_LOBBY_URL");
}

TEST(Netplay, PadNormalisation)
{
    // In mode 1 a stick value up to 23 away from the centre of 128 snaps to it: 105 and 151 become
    // 128, while 104 and 152 stay. Mode 3 has a smaller dead zone: 110 is centred but 105 is kept.
    // Mode 0 centres the sticks whatever they hold, and the unknown modes 4 and 9 become mode 0.
    // The last field ends as 1 in each row.
    const struct {
        PsxNetPad in;
        PsxNetPad want;
    } cases[] = {
        {{0x1234, {104, 105, 151, 152}, 1, 0}, {0x1234, {104, 128, 128, 152}, 1, 1}},
        {{0, {104, 105, 151, 152}, 3, 0}, {0, {104, 105, 151, 152}, 3, 1}},
        {{0, {110, 105, 151, 152}, 3, 0}, {0, {128, 105, 151, 152}, 3, 1}},
        {{0, {0, 255, 10, 20}, 0, 0}, {0, {128, 128, 128, 128}, 0, 1}},
        {{0, {0, 255, 10, 20}, 9, 0}, {0, {128, 128, 128, 128}, 0, 1}},
        {{0, {0, 255, 10, 20}, 4, 0}, {0, {128, 128, 128, 128}, 0, 1}},
    };
    for (const auto& c : cases) {
        PsxNetPad p = c.in;
        psx_netplay_normalize_pad(&p);
        // Compares the whole record, so a field that should have stayed the same is checked too.
        // The cast prints the mode as a number.
        EXPECT_EQ(std::memcmp(&p, &c.want, sizeof p), 0) << int(c.in.mode);
    }
    psx_netplay_normalize_pad(nullptr);
}

// Keeps environment changes and the rollback probe from reaching later tests.
class NetplayEnv : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Not a list of all the variables used below: the defaults test removes its own at its
        // end. A new test that sets another one must remove it or add it here.
        for (const char* v : {"PSX_NETPLAY", "PSX_NET_TRANSPORT", "PSX_NET_MODE", "PSX_NET_BIND",
                              "PSX_NET_SLOT", "PSX_NET_SESSION_ID", "PSX_NET_HOST_SPECTATES"})
            unsetenv(v);
        // The probe is a process-wide pointer that would otherwise go on steering later
        // configurations.
        psx_netplay_set_rollback_probe(nullptr);
    }
    static PsxNetplayConfig apply()
    {
        PsxNetplayConfig c;
        // Filled with a junk pattern first, so a field that the defaults fail to set is visible
        // instead of being zero by luck.
        std::memset(&c, 0xAB, sizeof c);
        // Defaults must come first. Applied after the environment they would wipe out the
        // overrides.
        psx_netplay_config_defaults(&c);
        psx_netplay_apply_env(&c);
        return c;
    }
};

TEST_F(NetplayEnv, DefaultsAndOverrides)
{
    PsxNetplayConfig c = apply();
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.slot_count, 2);
    EXPECT_EQ(c.input_player, -1);
    EXPECT_EQ(c.delay, 2);
    EXPECT_EQ(c.prediction, 4);
    EXPECT_EQ(c.session_id, 1u);
    EXPECT_STREQ(c.bind_address, "0.0.0.0:7777");
    EXPECT_STREQ(c.peer_address, "");
    EXPECT_EQ(c.seat_count, 0) << "defaults zero the whole record";

    // Empty and 0 both mean off; yes shows that other text can switch it on.
    for (const char* off : {"0", ""}) {
        setenv("PSX_NETPLAY", off, 1);
        EXPECT_EQ(apply().enabled, 0) << off;
    }
    setenv("PSX_NETPLAY", "yes", 1);
    EXPECT_EQ(apply().enabled, 1);

    // The name is accepted in all lower or all upper case, but not mixed; an unknown spelling
    // leaves transport 0.
    setenv("PSX_NET_TRANSPORT", "Ice", 1);
    EXPECT_EQ(apply().transport, 0);
    setenv("PSX_NET_TRANSPORT", "ice", 1);
    EXPECT_EQ(apply().transport, 1);
    setenv("PSX_NET_TRANSPORT", "LAN", 1);
    EXPECT_EQ(apply().transport, 2);

    setenv("PSX_NET_BIND", std::string(100, 'b').c_str(), 1);
    // The field has 64 bytes, so 63 characters remain before the terminator.
    EXPECT_EQ(std::string(apply().bind_address), std::string(63, 'b'));
    // A long address is cut inside its field and ended there, whatever the field held.
    struct {
        // A second array right behind the field, to catch a write past its end.
        char field[64];
        char after[8];
    } held;
    // No zero byte anywhere, so the end of the copied text must have been written by the copy.
    std::memset(&held, 'x', sizeof held);
    netplay::netplay_copy_address(held.field, std::string(100, 'b').c_str());
    EXPECT_EQ(std::string(held.field), std::string(63, 'b'));
    // The neighbour still holds its eight x characters.
    EXPECT_EQ(std::string(held.after, sizeof held.after), std::string(8, 'x'));

    setenv("PSX_NET_SLOT", "abc", 1);
    EXPECT_EQ(apply().slot, 0) << "text that is not a number reads as 0";
    // Above the signed 32-bit maximum of 2147483647, so the value has to be read as unsigned.
    setenv("PSX_NET_SESSION_ID", "4000000000", 1);
    EXPECT_EQ(apply().session_id, 4000000000u);
    // A switch that begins with 0 stays off even with letters after it.
    setenv("PSX_NET_HOST_SPECTATES", "0no", 1);
    EXPECT_EQ(apply().host_spectates, 0);

    // Each number and switch of the environment reaches its field.
    const struct {
        const char* name;
        const char* value;
    } numbers[] = {{"PSX_NET_SLOT", "1"},         {"PSX_NET_SLOTS", "4"},      {"PSX_NET_INPUT_PLAYER", "3"},
                   {"PSX_NET_DELAY", "5"},        {"PSX_NET_PREDICTION", "7"}, {"PSX_NET_HOST_SPECTATES", "1"},
                   {"PSX_NET_GUEST_MEMCARD", "yes"}, {"PSX_NET_FORCE_TURN", "1"}, {"PSX_NET_PEER", "10.0.0.2:7777"},
                   {"PSX_NET_MODE", "rb"}};
    // Set together before a single apply, so a variable that landed in the wrong field would
    // disturb another expected value.
    for (const auto& n : numbers) setenv(n.name, n.value, 1);
    c = apply();
    EXPECT_EQ(c.slot, 1);
    EXPECT_EQ(c.slot_count, 4);
    EXPECT_EQ(c.input_player, 3);
    EXPECT_EQ(c.delay, 5);
    EXPECT_EQ(c.prediction, 7);
    EXPECT_EQ(c.host_spectates, 1);
    EXPECT_EQ(c.guest_memcard, 1);
    EXPECT_EQ(c.force_turn, 1);
    EXPECT_STREQ(c.peer_address, "10.0.0.2:7777");
    EXPECT_EQ(c.mode, 1);
    setenv("PSX_NET_MODE", "delay-sync", 1);
    EXPECT_EQ(apply().mode, 0);
    setenv("PSX_NET_MODE", "rollback", 1);
    EXPECT_EQ(apply().mode, 1);
    // The delay mode asked for in the environment goes over one chosen before.
    for (const char* delay : {"delay", "delay-sync"}) {
        setenv("PSX_NET_MODE", delay, 1);
        // The record already has mode 0 from the environment, so rollback is put in by hand and
        // the environment applied once more. This shows that delay is actively written and not
        // just left at its default.
        PsxNetplayConfig chosen = apply();
        chosen.mode = 1;
        psx_netplay_apply_env(&chosen);
        EXPECT_EQ(chosen.mode, 0) << delay;
    }
    setenv("PSX_NET_TRANSPORT", "lan", 1);
    EXPECT_EQ(apply().transport, 2);
    setenv("PSX_NET_TRANSPORT", "ICE", 1);
    EXPECT_EQ(apply().transport, 1);
    for (const auto& n : numbers) unsetenv(n.name);
}

// Start-up asks the mod runtime's title profile, as here: a title that forbids
// rollback keeps the delay mode whatever the environment asks.
TEST_F(NetplayEnv, RollbackFollowsTheTitleProfile)
{
    // Start with no profile registered: the first check depends on that, so it has to come before
    // the registration below.
    psx_netplay_set_rollback_probe(psx_mod_netplay_rollback_supported);
    setenv("PSX_NET_MODE", "rb", 1);
    EXPECT_EQ(apply().mode, 1) << "no title profile: rollback allowed";
    // Static, so the profile outlives this test however the registry refers to it.
    static const PSXModNetplayProfile no_rollback = {"sim", "1.0", 0, 1, 0, 0, nullptr, nullptr, 0,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(psx_mod_register_netplay_profile(&no_rollback), 1);
    // Both sides of a match compare this value, so its bytes are fixed: with no
    // aspect modes offered the selected mode hashes as 0.
    char identity[65];
    // The array has room for 64 hex digits and the terminator.
    ASSERT_EQ(psx_mod_netplay_content_identity("", identity), 1);
    EXPECT_STREQ(identity, "7d94626bd46d0582feda02fb40eb1bb78db62f4120272ff97f8dcf189a12ed7a");
    setenv("PSX_NET_MODE", "rollback", 1);
    // The same kind of request that gave mode 1 before the registration now gives delay: the title
    // overrules the environment.
    EXPECT_EQ(apply().mode, 0);
    // Both calls must accept a null record and do nothing.
    psx_netplay_apply_env(nullptr);
    psx_netplay_config_defaults(nullptr);
}

// Releasing the pads puts the serial port's pad back to the state both peers
// start from, whatever the player had plugged and pressed.
TEST(Netplay, ReleasingThePadsCanonicalizesPortOne)
{
    // Begins from a known port state; the calls after it move swap, sticks, buttons and device
    // away from what is expected at the end, so a value that release forgets would show.
    sio_init();
    sio_set_pads_swapped(1);
    sio_set_pad_analog(0, 1, 10, 20, 30, 40);
    sio_set_pad_state(0x1234);
    sio_set_port_device(0, sio::DEVICE_GUNCON);
    psx_netplay_release_pads();
    EXPECT_EQ(sio_get_pads_swapped(), 0);
    EXPECT_EQ(sio_get_port_device(0), sio::DEVICE_PAD);
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    // Analog was switched on above with four off-centre stick values, so both the mode and the
    // sticks have to be restored.
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    // Active low again: no button is held, although 0x1234 had several pressed.
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFFF);
    // Zeroed first, so the centre value 0x80, which is the 128 of the pad clean-up, must come from
    // the port.
    uint8_t sticks[4] = {};
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(std::vector<uint8_t>(sticks, sticks + 4), std::vector<uint8_t>(4, 0x80));
    // The pad can still enter its configuration mode but is not in it, so both peers begin the pad
    // protocol at the same point.
    EXPECT_EQ(sio_get_pad_config_capable(0), 1);
    EXPECT_EQ(sio_get_pad_config_mode(0), 0);
}

}  // namespace
