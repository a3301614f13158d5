// The lobby screens over a recorded room: the snapshot, the error sentences,
// the room view and its actions, and the network settings file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <string>
#include <vector>

#include "launcher/netplay_local.h"
#include "launcher/shell/emoji.h"
#include "launcher/shell/lobby_snapshot.h"
#include "launcher/shell/lobby_views.h"
#include "launcher/shell/netplay_views.h"
#include "launcher/shell/views.h"
#include "tests/launcher_shell/fake_game.h"
#include "tests/launcher_shell/headless_ui.h"
#include "tests/launcher_shell/recorded_lobby.h"

namespace {

const std::string kRoom = TEST_SOURCE_DIR "/lobby/room_host.json";

// The match is a case-sensitive substring test, so a negative check needs a piece that cannot turn
// up inside some other text on the screen.
bool shows(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

class Lobby : public HeadlessUi {
protected:
    void SetUp() override
    {
        // The base goes first: it creates the Dear ImGui context and sets the theme, without which
        // no view can be drawn.
        HeadlessUi::SetUp();
        g_np = NetplayViewState{};
        m_ = shell_test::model_with("", 1);
        m_->netplay_enabled = 1;
        m_->netplay = &lobby_.table;
        m_->mod_provider = &lobby_.provider;
        m_->room.list_source = 2;
    }
    shell_test::RecordedLobby lobby_{kRoom};
    std::unique_ptr<LauncherModel> m_;
};

// Takes the snapshot of one recorded room that holds the awkward cases together: too many seats
// asked for, two claims on one seat, a seat outside the room, and a file label listed twice. It
// then edits the recording to reach the fallbacks for the room size.
TEST_F(Lobby, SnapshotSeatsMembersAndCountsWhoIsNotReady)
{
    LobbySnapshot s;
    np_lobby_snapshot(m_.get(), &lobby_.table, &s);
    EXPECT_EQ(s.room_size, 8);  // 12 asked, 8 seats at most
    // The limit applies to the snapshot alone. The model keeps the 12 it was told, and the next
    // snapshot below starts from that number again.
    EXPECT_EQ(m_->room.room_size, 12);
    EXPECT_EQ(s.link_room, 1);
    EXPECT_EQ(s.spectator_seats, 4);
    EXPECT_EQ(s.spectator_first_seat, 8);
    EXPECT_STREQ(s.players[2].name, "Ossi");  // the later claim on a seat wins
    EXPECT_TRUE(s.spectator_present[1]);
    EXPECT_STREQ(s.spectators[1].name, "Quiet");
    EXPECT_EQ(s.seated, 3);  // seat 9 without the spectator flag is dropped
    EXPECT_EQ(s.not_ready_count, 1);
    EXPECT_STREQ(s.not_ready_names, "Ossi");  // the host never counts
    EXPECT_EQ(s.files_needed_count, 1);
    EXPECT_STREQ(s.files_needed, "Tamsin (Coastline ROM)");
    EXPECT_EQ(s.local_missing_count, 1);  // the second file of the same label is left out
    EXPECT_STREQ(s.local_missing_labels, "Coastline ROM");
    EXPECT_EQ(s.local_game_missing, 1);
    EXPECT_EQ(s.local_is_host, 1);

    // The room's own size rules: an answer below 2 keeps the stored size, none stored falls back to the model.
    lobby_.room["room_size"] = 1;
    // With the first seat at 0 the recording offers no spectator seats, so the count drops from 4
    // to 0.
    lobby_.room["first_seat"] = 0;
    np_lobby_snapshot(m_.get(), &lobby_.table, &s);
    // The answer of 1 is below 2, so the stored 12 is used and again cut to 8.
    EXPECT_EQ(s.room_size, 8);
    EXPECT_EQ(s.spectator_seats, 0);
    m_->room.room_size = 0;
    lobby_.room["link_mode"] = 0;
    np_lobby_snapshot(m_.get(), &lobby_.table, &s);
    // With the stored size cleared as well, the result is 2, the same as player_count in the fake
    // game.
    EXPECT_EQ(s.room_size, 2);
    EXPECT_EQ(s.link_room, 0);
    // No feature of the provider goes by these ids, so the part after the slash serves as the
    // label. An entry without a slash has no such part and is dropped. A null list gives an empty
    // text.
    EXPECT_EQ(lobby_files_labels(m_.get(), "a/b;c/d;nofeature"), "b, d");
    EXPECT_EQ(lobby_files_labels(m_.get(), nullptr), "");
}

// The recording pairs each error code with the sentence expected for it, so a new code is covered
// by adding an entry to the file. Each round also checks that taking the error in clears it at the
// source exactly once; otherwise the same error would be reported again on the next pass.
TEST_F(Lobby, EveryErrorCodeBecomesItsSentenceOnce)
{
    for (const auto& e : lobby_.room["errors"]) {
        lobby_.error = e["code"].get<std::string>();
        // Entries without an "ice" key run with 0, which also resets the value left by the entry
        // before.
        lobby_.ice = e.value("ice", 0);
        const int cleared = lobby_.cleared;
        np_ingest_last_error(m_.get(), &lobby_.table);
        EXPECT_STREQ(g_np.status, e["status"].get<std::string>().c_str()) << lobby_.error;
        EXPECT_EQ(lobby_.cleared, cleared + 1);
    }
    std::strcpy(m_->settings.player_name, "Taken");
    // This code takes another path than the rest: its sentence goes to the name dialog, the
    // rejected name is wiped from the settings and the dialog is opened so the player can choose
    // again.
    lobby_.error = "name_rejected";
    np_ingest_last_error(m_.get(), &lobby_.table);
    EXPECT_STREQ(g_np.name_error, "That name can't be used. Please pick another one.");
    EXPECT_STREQ(m_->settings.player_name, "");
    EXPECT_TRUE(g_np.name_open);
    // Nothing to say: the line stays.
    np_ingest_last_error(m_.get(), &lobby_.table);
    // This is still the sentence of an unknown code from the loop above. Neither the rejected
    // name, which has its own line, nor the empty error has overwritten it.
    EXPECT_STREQ(g_np.status, "Lobby error: made_up_code");
}

// Draws the whole room and then the moderation list. An ignored player loses the chat lines but
// keeps the seat: Ossi must still appear in the table while the line Ossi wrote does not.
TEST_F(Lobby, RoomViewDrawsSeatsNotesAndChatAndHidesIgnoredAuthors)
{
    // The moderation list is read from the test's own temporary tree. In these tests level 1
    // ignores a player and level 2 blocks one.
    tolvik_moderation_load(tree_.root().c_str());
    tolvik_moderation_set("acc-ossi", "Ossi", 1);
    const std::string shown = in_window([&] { draw_lobby(m_.get(), theme_); });
    for (const char* piece : {"PLAYERS", "3 / 8 seated", "PSX-Link lobby", "Console A", "Ossi", "Needs mods", "Needs files",
                              "Host", "Spectators", "Quiet", "Watching", "61 ms", "[FR]",
                              "1 or more users lacks proprietary BIOS", "CHAT", "Tamsin joined", "hello",
                              "Drag a row to move a player; drag between the tables"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    EXPECT_FALSE(shows(shown, "ignored line"));
    m_->room.moderation_open = 1;
    const std::string list = frame([&] {
        ImGui::Begin("test");
        draw_netplay_dialogs(m_.get(), theme_);
        ImGui::End();
    });
    EXPECT_TRUE(shows(list, "Ossi")) << list;
    EXPECT_TRUE(shows(list, "Ignored")) << list;
    // Drawing the lobby is what pumps the table; nothing else in this test does it.
    EXPECT_GT(lobby_.pumped, 0);
    EXPECT_EQ(m_->room.chat_scroll_marker, 4u);

    // Without netplay nothing is drawn and the table is never called.
    m_->netplay_enabled = 0;
    // The counter is taken before the draw and compared after it, which shows that the table was
    // left alone and not merely that nothing appeared. The join and host actions must return just
    // as quietly, without a status line.
    const int pumped = lobby_.pumped;
    EXPECT_FALSE(shows(in_window([&] { draw_lobby(m_.get(), theme_); }), "PLAYERS"));
    EXPECT_EQ(lobby_.pumped, pumped);
    np_join_selected(m_.get());
    np_host_lobby_action(m_.get());
    EXPECT_STREQ(g_np.status, "");
}

// Walks through the room's actions in the order a player meets them: choosing an address, joining,
// being offered a match, and chatting. The steps share one model, so each part starts with the
// state the one before left behind.
TEST_F(Lobby, ActionsTakeAddressesLaunchesAndChat)
{
    std::strcpy(m_->room.preferred_address, "10.9.9.9");
    np_refresh_host_ip(m_.get());
    ASSERT_EQ(m_->room.address_count, 2);
    EXPECT_STREQ(m_->room.addresses[1].address, "10.0.0.7");
    EXPECT_STREQ(m_->room.shown_address, "192.168.1.20");  // an unlisted preference gives way to the first
    EXPECT_STREQ(m_->room.preferred_address, "192.168.1.20");

    // Joining: a selection is needed, a locked lobby asks for its password, a LAN one records its address.
    m_->room.selected = -1;
    // A selection of -1 means that no row is chosen, and it gets its own sentence. Index 5 further
    // down is a row that has vanished from the list since it was chosen, and that gets another.
    np_join_selected(m_.get());
    EXPECT_STREQ(g_np.status, "Select a lobby from the server list.");
    m_->room.selected = 1;
    np_join_selected(m_.get());
    EXPECT_EQ(m_->room.join_password_open, 1);
    // Asking for the password must come before the join call, so the log of joins is still empty
    // here.
    EXPECT_TRUE(lobby_.joins.empty());
    std::strcpy(m_->room.join_password, "pw");
    EXPECT_TRUE(np_join_with_password(m_.get()));
    ASSERT_EQ(lobby_.joins.size(), 1u);
    // The log joins endpoint, password and local address with bars. rfind with position 0 tests
    // the beginning alone, and the expected text stops after "77" because the rest of the port is
    // not fixed.
    EXPECT_EQ(lobby_.joins[0].rfind("srv-42|pw|0.0.0.0:77", 0), 0u) << lobby_.joins[0];
    // The size of the chosen lobby is taken over on joining. For this one the list gives 4.
    EXPECT_EQ(m_->room.room_size, 4);
    EXPECT_EQ(m_->room.lan_room, 0);
    m_->room.selected = 0;
    np_join_selected(m_.get());
    EXPECT_EQ(m_->room.lan_room, 1);
    EXPECT_STREQ(m_->room.room_lan_address, "192.168.1.50:7791");
    EXPECT_EQ(m_->room.room_size, 2);  // no limit given: the model's rule
    // The recording now answers the join with -3, which for a LAN row becomes the sentence about a
    // host that may be reachable through the server list.
    lobby_.room["join_result"] = -3;
    np_join_selected(m_.get());
    EXPECT_STREQ(g_np.status, "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
    m_->room.selected = 5;
    np_join_selected(m_.get());
    EXPECT_STREQ(g_np.status, "Selected lobby is no longer available.");

    // A match offered while no game file is chosen is refused and released.
    lobby_.pending = {};
    // The match is put in by hand. The model was made with an empty disc path, so the launch has
    // to refuse it, release it once and leave close_request at 0, which keeps the launcher open.
    lobby_.pending.active = 1;
    lobby_.pending.session_id = 9;
    np_try_launch(m_.get());
    EXPECT_STREQ(g_np.status, "Cannot start: select your Disc first.");
    EXPECT_EQ(lobby_.released, 1);
    EXPECT_EQ(m_->close_request, 0);

    // Chat: spaces only are not sent; a refused line stays in the field; sent text carries the real emoji.
    const ChatPanelIo io{&lobby_, lobby_.table.chat_send, lobby_.table.chat_line_count, lobby_.table.chat_line_get};
    char input[256] = "   ";
    np_chat_submit(io, input, "Chat is not available in this room.");
    EXPECT_TRUE(lobby_.sent.empty());
    g_emoji_sprites.clear();
    // A sprite entry made by hand, so no atlas or flag sheet is needed. It ties the first sprite
    // code point, the three bytes typed into the field below, to the two-letter flag sequence that
    // must go out.
    g_emoji_sprites.push_back({"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", kEmojiCodePointBase, 0, 0, {}, true, -1});
    // The spaces at both ends are trimmed from what is sent, but the field itself keeps them as
    // long as the line is refused.
    std::strcpy(input, "  go \xEE\x80\x80  ");
    np_chat_submit(io, input, "Chat is not available in this room.");
    ASSERT_EQ(lobby_.sent.size(), 1u);
    EXPECT_EQ(lobby_.sent[0], "go \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8");
    // Until chat_send_result is set the room refuses the line. The field keeps the sprite
    // character and not the restored sequence, so the player can try again with the same text.
    EXPECT_STREQ(input, "  go \xEE\x80\x80  ");
    EXPECT_STREQ(g_np.status, "Chat is not available in this room.");
    lobby_.room["chat_send_result"] = 0;
    np_chat_submit(io, input, "Chat is not available in this room.");
    // A result of 0 means the line was taken, and then the field is emptied.
    EXPECT_STREQ(input, "");
    // The sprite store belongs to the process, so the handmade entry is removed before another
    // test looks at it.
    g_emoji_sprites.clear();
}

// Draws the online page three times with a change to the moderation list before each draw, then
// looks at what was sent in total.
TEST_F(Lobby, BlockedPlayersReachTheServerOnceEachChange)
{
    tolvik_moderation_load(tree_.root().c_str());
    tolvik_moderation_set("acc-x", "X", 2);
    lobby_.room["connected"] = 1;
    g_np.name_asked = true;
    g_np.settings_read = true;
    in_window([&] { draw_netplay(m_.get(), theme_); });
    tolvik_moderation_set("acc-y", "Y", 1);  // ignoring is not the server's business
    in_window([&] { draw_netplay(m_.get(), theme_); });
    tolvik_moderation_set("acc-z", "Z", 2);
    in_window([&] { draw_netplay(m_.get(), theme_); });
    // Three draws give two messages. The first carries acc-x; the second draw sends nothing,
    // because ignoring acc-y leaves the blocked set as it was; the third carries the whole set
    // again and not just the newcomer acc-z.
    EXPECT_EQ(lobby_.blocked_sent, (std::vector<std::string>{"acc-x", "acc-x;acc-z"}));
}

TEST_F(Lobby, NetworkSettingsRoundTripThroughTheirFile)
{
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The settings path is relative, so the test moves into its temporary tree to keep the real
    // file out of reach. The working directory belongs to the process and has to be put back at
    // the end. The checks in between are EXPECTs, so a failing one still gets there.
    ASSERT_EQ(chdir(tree_.root().c_str()), 0);
    std::strcpy(m_->lobby_server, "wss://lobby.test");
    std::strcpy(m_->room.shown_address, "192.168.1.20");
    std::strcpy(m_->room.preferred_port, "7790");
    np_save_network_settings(m_.get());
    // No address has been preferred yet, so the one shown is written as preferred_ip.
    EXPECT_EQ(TempTree::read(tree_.path(kNpNetworkSettingsPath)),
              "lobby_url=wss://lobby.test\npreferred_ip=192.168.1.20\npreferred_port=7790\n");
    auto fresh = shell_test::model_with("", 1);
    // Reading into a second model proves that the values come from the file. The saved address
    // comes back as the preferred one, whichever field it was saved from.
    np_read_network_settings(fresh.get(), kNpNetworkSettingsPath);
    EXPECT_STREQ(fresh->lobby_server, "wss://lobby.test");
    EXPECT_STREQ(fresh->room.preferred_address, "192.168.1.20");
    EXPECT_STREQ(fresh->room.preferred_port, "7790");
    // The preferred address wins over the shown one; the rewrite leaves no temporary behind.
    std::strcpy(m_->room.preferred_address, "10.0.0.7");
    np_save_network_settings(m_.get());
    EXPECT_TRUE(shows(TempTree::read(tree_.path(kNpNetworkSettingsPath)), "preferred_ip=10.0.0.7\n"));
    // Counts the entries of the directory: the settings file alone gives 1, and a temporary left
    // from the rewrite would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree_.path("saves/netplay")), {}), 1);
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace

namespace {

// Each case is a state of the server together with the label, the tip and the enabled flag the
// button must show. The order of the rules matters: a missing operation comes before a server that
// offers no automatch, and an open offer disables the button although automatch is offered.
TEST_F(Lobby, AutomatchButtonFollowsTheServerTheQueueAndTheOffer)
{
    struct Case {
        nlohmann::json room;
        bool join_op, enabled;
        const char* label;
        const char* tip;
    } cases[] = {
        {{}, false, false, "Automatch", "This build has no automatch support yet"},
        {{}, true, false, "Automatch", "This lobby server does not offer automatch"},
        {{{"automatch_offered", 1}, {"offer", {{"opponent", "Rin"}}}}, true, false, "Automatch",
         "Answer the match offer to continue"},
        {{{"automatch_offered", 1}}, true, true, "Automatch", "Queue for a match against anyone else waiting"},
        {{{"automatch_offered", 1}, {"queued", 1}, {"queue_waiting", 2}, {"queue_seconds", 65}}, true, true,
         "Queued 1:05", "Others are waiting in this queue - click to leave"},
        {{{"automatch_offered", 1}, {"queued", 1}, {"queue_seconds", 600}}, true, true, "Queued 10:00",
         "Nobody else is waiting yet - click to leave"},
    };
    for (const Case& c : cases) {
        // An empty pair of braces makes a null JSON value, and looking up a key with value()
        // throws on null. The case therefore gets an empty object, in which every key is simply
        // absent.
        lobby_.room = c.room.is_null() ? nlohmann::json::object() : c.room;
        if (!c.join_op) lobby_.table.automatch_join = nullptr;
        const NpAutomatchButton b = np_automatch_button(m_.get());
        EXPECT_EQ(b.enabled, c.enabled) << c.tip;
        // The waiting time is shown as minutes and two-digit seconds: 65 becomes 1:05 and 600
        // becomes 10:00.
        EXPECT_TRUE(shows(b.label, c.label)) << b.label;
        EXPECT_STREQ(b.tip, c.tip);
        // The operation may have been nulled for this case, so it is fetched again from a newly
        // built recording. Without this the following cases would all report a build without
        // automatch.
        lobby_.table.automatch_join = shell_test::RecordedLobby(kRoom).table.automatch_join;
    }
}

// With two queues the button's action must not join anything by itself; it opens the picker, and
// the click there decides. The server's refusal is recorded in advance to see both the join and
// its error in one go.
TEST_F(Lobby, AutomatchPickerJoinsTheChosenQueueOrSaysThereAreNone)
{
    lobby_.room["queues"] = {{{"name", "ranked"}, {"label", "Ranked"}, {"description", "Best of three"}, {"release", "1.2"}},
                             {{"name", "casual"}}};
    lobby_.room["queue_join_result"] = -1;
    lobby_.mm = "Queue closed for maintenance";
    np_automatch_action(m_.get(), &lobby_.table, false);  // two queues: the player picks
    ASSERT_EQ(m_->room.automatch_picker_open, 1);
    const auto draw = [&] { draw_netplay_dialogs(m_.get(), theme_); };
    const std::string text = frame(draw);
    // The second queue has no label, so its name "casual" is what the player reads.
    for (const char* piece : {"Pick a queue.", "Ranked", "Best of three", "Release 1.2", "casual"})
        EXPECT_TRUE(shows(text, piece)) << piece;
    // The clicks move down from the top in steps of 6 pixels and stop at the first join, so it is
    // the upper row, "ranked", that gets chosen.
    EXPECT_TRUE(click_until(draw, "Automatch", 0.3f, false, [&] { return !lobby_.queue_joins.empty(); }));
    EXPECT_EQ(lobby_.queue_joins, std::vector<std::string>{"ranked"});
    // The refusal is told in the server's own words, and the picker closes even though the join
    // failed.
    EXPECT_STREQ(g_np.status, "Queue closed for maintenance");
    EXPECT_EQ(m_->room.automatch_picker_open, 0);

    // An empty array is a server without queues. The picker is opened directly here, since the
    // action is not what is being tested.
    lobby_.room["queues"] = nlohmann::json::array();
    m_->room.automatch_picker_open = 1;
    EXPECT_TRUE(shows(frame(draw), "This server has no automatch queues."));
}

// The dialog has no open flag for the test to set: it follows the offer in the recording, appears
// with it, changes with it and goes when the offer is erased.
TEST_F(Lobby, MatchFoundDialogLastsAsLongAsTheOffer)
{
    const auto draw = [&] { draw_netplay_dialogs(m_.get(), theme_); };
    lobby_.room["offer"] = {{"opponent", "Rin"}, {"handle", "rin_k"}, {"queue", "Ranked"}, {"seconds_left", 12}};
    std::string text = frame(draw);
    // The offer carries no latency, so the estimate reads "unknown"; the second offer below has 48
    // and shows it.
    for (const char* piece : {"Rin", "@rin_k", "Queue: Ranked", "Estimated latency: unknown", "Auto-declines in 12s",
                              "An opponent is ready.", "short queue cooldown"})
        EXPECT_TRUE(shows(text, piece)) << piece;
    // Searches upwards from the bottom edge near the left side, where the first button to give an
    // answer is the accepting one.
    EXPECT_TRUE(click_until(draw, "Match found", 0.1f, true, [&] { return !lobby_.offer_answers.empty(); }));
    EXPECT_EQ(lobby_.offer_answers, std::vector<std::string>{"accept"});

    // An offer without a name falls back to "Opponent". Once accepted by this player, the text
    // changes from the countdown to waiting for the other side.
    lobby_.room["offer"] = {{"latency", 48}, {"accepted", 1}};
    text = frame(draw);
    for (const char* piece : {"Opponent", "Estimated latency: ~48 ms", "Waiting for the other player to accept...",
                              "front of the queue"})
        EXPECT_TRUE(shows(text, piece)) << piece;
    lobby_.room.erase("offer");
    EXPECT_FALSE(shows(frame(draw), "Auto-declines"));
}

// Sends the same report twice, first refused and then accepted. After a refusal the dialog has to
// stay open with what the player typed, so that nothing must be written again; it closes once the
// report is through.
TEST_F(Lobby, ReportSendsIdReasonAndNoteAndKeepsTheDialogOnFailure)
{
    const auto draw = [&] { draw_netplay_dialogs(m_.get(), theme_); };
    LauncherLobbyModel& r = m_->room;
    std::strcpy(r.report_message_id, "msg-9");
    std::strcpy(r.report_name, "Vex");
    std::strcpy(r.report_comment, "slurs in chat");
    r.report_reason = 1;
    r.report_open = 1;
    std::string text = frame(draw);
    for (const char* piece : {"Reporting a message from", "Vex", "Hate speech", "Anything to add (optional)",
                              "Nothing is sent from here except the reason and your note."})
        EXPECT_TRUE(shows(text, piece)) << piece;
    const auto sent = [&] { return !lobby_.reports.empty(); };
    ASSERT_TRUE(click_until(draw, "Report Message", 0.1f, true, sent));
    // The log joins message id, reason number and note with bars. Reason 1 is the one the dialog
    // shows as "Hate speech".
    EXPECT_EQ(lobby_.reports, std::vector<std::string>{"msg-9|1|slurs in chat"});
    EXPECT_TRUE(shows(frame(draw), "Could not send the report. Are you still connected?"));
    EXPECT_EQ(r.report_open, 1);

    // The log has to be emptied first. The search stops as soon as it holds an entry, so with the
    // old one in place the first click would end it wherever it landed.
    lobby_.reports.clear();
    lobby_.room["report_result"] = 1;
    ASSERT_TRUE(click_until(draw, "Report Message", 0.1f, true, sent));
    EXPECT_EQ(r.report_open, 0);
    EXPECT_STREQ(g_np.status, "Report sent to the moderation queue.");
    EXPECT_FALSE(shows(frame(draw), "Reporting a message from"));
}

}  // namespace

namespace {

// Checks the order in which the conditions for starting are named, then the numbers the match is
// started with. The snapshot is filled by hand, so one condition can be lifted at a time.
TEST_F(Lobby, PlayNamesTheFirstMissingConditionAndStartsWithDelayFromTheWorstLatency)
{
    LobbySnapshot s{};
    EXPECT_STREQ(np_play_blocker(s), "Waiting for another player to join");
    s.seated = 2;
    s.local_game_missing = 1;
    // Two conditions are unmet at once now, and the one the local player can fix is named first.
    // The same order shows when each is lifted in turn.
    s.not_ready_count = 1;
    EXPECT_STREQ(np_play_blocker(s), "Select your copy of the game first");
    s.local_game_missing = 0;
    EXPECT_STREQ(np_play_blocker(s), "Waiting for every player to be ready (their copy of the game, or this lobby's mods)");
    s.not_ready_count = 0;
    s.files_needed_count = 1;
    EXPECT_STREQ(np_play_blocker(s), "Waiting for every player to select the files this lobby's mods need");
    s.files_needed_count = 0;
    // A null pointer is the sign that nothing stands in the way; callers must test for it before
    // using the text.
    EXPECT_EQ(np_play_blocker(s), nullptr);

    s.player_present[0] = s.player_present[1] = 1;
    s.players[0].latency_ms = 40;
    // Seat 1 has the worse connection, 100 ms against 40, and its latency is the one that decides
    // the delay of 7 frames.
    s.players[1].latency_ms = 100;
    lobby_.room["start_result"] = 0;
    for (bool rollback : {false, true}) {
        m_->room.rollback = rollback;
        // Both manual flags are cleared in each round, so the delay and the window are worked out
        // anew and not kept from the player's choice.
        m_->room.manual_delay = m_->room.manual_prediction = 0;
        np_start_match(m_.get(), s);
        ASSERT_FALSE(lobby_.started.empty());
        EXPECT_EQ(lobby_.started.back().input_delay, 7);
        // The delay is the same in both modes. The rollback window is 0 when rollback is off.
        EXPECT_EQ(lobby_.started.back().rollback_window, rollback ? 11 : 0);
        EXPECT_EQ(lobby_.started.back().spectators, 1);
    }
    EXPECT_STREQ(g_np.status, "Starting match\xE2\x80\xA6");
    // A delay the player chose stays; the window follows it.
    m_->room.manual_delay = 1;
    m_->room.input_delay = 14;
    np_start_match(m_.get(), s);
    EXPECT_EQ(lobby_.started.back().input_delay, 14);
    // The window is recomputed from the chosen delay: 16 goes with 14 frames, where 11 went with
    // 7.
    EXPECT_EQ(lobby_.started.back().rollback_window, 16);
    lobby_.room["start_result"] = -1;
    np_start_match(m_.get(), s);
    EXPECT_STREQ(g_np.status, "Could not start lobby (need at least two players, or server rejected start).");
}

// Starts in view 7, the lobby, and presses the footer's leftmost button. The player must end up in
// view 3, the online page, with list_requested still set, so that the list already fetched is
// shown again.
TEST_F(Lobby, LeavingTheLobbyReturnsToTheListWithoutAskingForItAgain)
{
    g_np.list_requested = true;
    m_->lobby_entered = 1;
    launcher_model_set_view(m_.get(), 7);
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("footer");
        draw_lobby_footer(m_.get(), theme_, 900);
        ImGui::End();
    };
    const std::string text = frame(draw);
    EXPECT_TRUE(shows(text, "Settings")) << text;
    // The column at a twentieth of the width runs through the leave button; the search stops at
    // the first click that leaves the room.
    EXPECT_TRUE(click_until(draw, "footer", 0.05f, false, [&] { return lobby_.left > 0; }));
    EXPECT_EQ(lobby_.left, 1);
    EXPECT_EQ(m_->view, 3);
    EXPECT_TRUE(g_np.list_requested);
}

}  // namespace

namespace {

// The chat panel depends on the table's operations and not on a setting: the first draw runs
// without them and the second with them, in the same window.
TEST_F(Lobby, OnlineViewGivesTheBottomToServerChatWhenTheServerHasIt)
{
    g_np.name_asked = g_np.settings_read = true;
    g_np.mode = 2;
    lobby_.room["connected"] = 1;
    const auto draw = [&] {
        ImGui::SetNextWindowSize(ImVec2(1000, 800));
        ImGui::Begin("online");
        draw_netplay(m_.get(), theme_);
        ImGui::End();
    };
    EXPECT_FALSE(shows(frame(draw), "SERVER CHAT"));
    // The room's chat functions stand in for the server's, so the panel has lines to draw without
    // a second recording.
    lobby_.table.server_chat_send = lobby_.table.chat_send;
    lobby_.table.server_chat_line_count = lobby_.table.chat_line_count;
    lobby_.table.server_chat_line_get = lobby_.table.chat_line_get;
    const std::string text = frame(draw);
    EXPECT_TRUE(shows(text, "LOBBIES"));
    EXPECT_TRUE(shows(text, "SERVER CHAT"));
    // The window is 800 pixels high, so the chat has to take more than half of it.
    EXPECT_GT(child_rect("netplay_server_chat").GetHeight(), 400);
}

}  // namespace

namespace {

// The follow-up runs before the header: the frame that finds the player in a
// room already shows the lobby's title, not the online view's Back button.
TEST_F(Lobby, EnteringARoomShowsTheLobbyHeaderInTheSameFrame)
{
    lobby_.room["room_active"] = 1;
    launcher_model_set_view(m_.get(), 3);
    s_logged.clear();
    // The frame is opened by hand because frame() draws three and returns the last, and this test
    // is about the very first. The text log has to be opened after NewFrame; LogFinish then passes
    // the text to the clipboard function, which fills s_logged.
    ImGui::NewFrame();
    ImGui::LogToClipboard();
    draw_ui(m_.get(), theme_, 1100);
    ImGui::LogFinish();
    ImGui::Render();
    EXPECT_EQ(m_->view, 7);
    // "Mods: " belongs to the lobby header and "< Back" to the online one, so the pair shows which
    // of the two was drawn.
    EXPECT_TRUE(shows(s_logged, "Mods: ")) << s_logged;
    EXPECT_FALSE(shows(s_logged, "< Back")) << s_logged;
}

const std::string kServer = TEST_SOURCE_DIR "/lobby/server_online.json";

// A signed-in player on the lobby server (the recording above), in online mode.
class OnlineServer : public Lobby {
protected:
    void SetUp() override
    {
        Lobby::SetUp();
        g_np.mode = 2;
        g_np.name_asked = g_np.settings_read = true;
        // From here on the model talks to server_ instead of lobby_. The tests below must
        // therefore change server_.room; changes to lobby_.room would not reach the netplay views.
        // The mod provider is still the one of lobby_.
        m_->netplay = &server_.table;
        m_->room.list_source = 2;
    }
    // The width can be given because the online page lays itself out by it: a narrow window has no
    // room for the players' column.
    std::string window(const std::function<void()>& draw, float width = 1000)
    {
        return frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width, 700));
            ImGui::Begin("np");
            draw();
            ImGui::End();
        });
    }
    std::string dialogs() { return window([&] { draw_netplay_dialogs(m_.get(), theme_); }); }
    shell_test::RecordedLobby server_{kServer};
};

// Changes the sign-in state between draws and reads the card each time: signed in, failed with and
// without a reason, still being checked, and a server with no sign-in at all.
TEST_F(OnlineServer, ChooserAndSignInViewFollowTheSignInState)
{
    const auto chooser = [&] { return window([&] { draw_netplay_mode_page(m_.get(), theme_); }); };
    std::string text = chooser();
    for (const char* piece : {"Sign in with Discord so your name is yours across sessions.", "Signed in as", "Mara"})
        EXPECT_TRUE(shows(text, piece)) << piece << "\n" << text;

    // State 3 is a sign-in that failed. The server's reason is added after a colon, and without
    // one the line ends before it.
    server_.room["signin_state"] = 3;
    server_.room["signin_error"] = "Discord said no";
    EXPECT_TRUE(shows(chooser(), "Not signed in: Discord said no"));
    server_.room.erase("signin_error");
    EXPECT_TRUE(shows(chooser(), "Not signed in"));

    // A sign-in pending when the chooser opens is the saved one being checked: the online card waits.
    server_.room["signin_state"] = 1;
    // Sets the frame in which the chooser was last drawn far back, so that the next draw counts as
    // opening it anew.
    g_np.chooser_frame = -10;
    text = chooser();
    EXPECT_TRUE(shows(text, "Checking your saved sign-in\xE2\x80\xA6")) << text;
    EXPECT_FALSE(shows(text, "Find players on the lobby server."));
    // Moves the start of the wait back instead of sleeping: the three frames of a draw advance
    // Dear ImGui's clock by just 0.05 seconds. After this long the player is no longer held up and
    // may go on as a guest.
    g_np.quiet_since -= 6;
    text = chooser();
    EXPECT_TRUE(shows(text, "Still checking your saved sign-in \xE2\x80\x94 you can continue as a guest.")) << text;
    EXPECT_TRUE(shows(text, "Sign in with Discord so your name"));

    // Without sign-in operations the server is played as a guest.
    server_.table.signin_start = nullptr;
    g_np.chooser_frame = -10;
    EXPECT_TRUE(shows(chooser(), "This server does not offer sign-in, so you will play as a guest."));
}

// Follows one sign-in through the view: the start fails, the wait begins, a retry is offered when
// it drags on, and success leads on without a click.
TEST_F(OnlineServer, SignInViewStartsRetriesAndMovesOnWhenSignedIn)
{
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1000, 700));
        ImGui::Begin("signin");
        draw_netplay_sign_in(m_.get(), theme_);
        ImGui::End();
    };
    server_.room["signin_state"] = 0;
    // The failing start is recorded first, so the click can be tested on its error line while the
    // view stays where it is.
    server_.room["signin_start_result"] = -1;
    launcher_model_set_view(m_.get(), 9);
    std::string text = frame(draw);
    for (const char* piece : {"SIGN IN", "Online play on this server needs an account.", "Sign in with Discord", "Back"})
        EXPECT_TRUE(shows(text, piece)) << piece;
    ASSERT_TRUE(click_until(draw, "signin", 0.1f, false, [&] { return server_.signin_starts > 0; }));
    EXPECT_TRUE(shows(frame(draw), "Could not start the sign-in."));

    server_.room["signin_state"] = 1;
    text = frame(draw);
    EXPECT_TRUE(shows(text, "Waiting for Discord\xE2\x80\xA6"));
    EXPECT_FALSE(shows(text, "Retry Discord Sign In"));
    // The retry must not be offered straight away, since the browser page may still be opening.
    // Setting the start of the wait 11 back brings the button and the longer text.
    g_np.signin_wait_since -= 11;
    text = frame(draw);
    EXPECT_TRUE(shows(text, "Still waiting. If the browser never opened")) << text;
    EXPECT_TRUE(shows(text, "Retry Discord Sign In"));

    server_.room["signin_state"] = 2;
    // Drawing the view is enough: it notices state 2 by itself and switches from view 9 to the
    // online page, with a status line about connecting.
    frame(draw);
    EXPECT_EQ(m_->view, 3);
    EXPECT_STREQ(g_np.status, "Connecting to lobby server\xE2\x80\xA6");
}

// The two moderation levels differ in this column. Vex, ignored, stays listed with a mark, while
// Quiet, blocked, is missing altogether.
TEST_F(OnlineServer, PlayersOnlineColumnLeavesOutBlockedPlayers)
{
    tolvik_moderation_load(tree_.root().c_str());
    tolvik_moderation_set("acc-vex", "Vex", 1);
    tolvik_moderation_set("acc-quiet", "Quiet", 2);
    const auto online = [&](float width) { return window([&] { draw_netplay(m_.get(), theme_); }, width); };
    std::string text = online(1000);
    for (const char* piece : {"LOBBIES", "PLAYERS ONLINE", "Player", "Where", "Mara", "(you)", "Ossi", "Hosting", "Tamsin",
                              "In lobby", "Vex", "(ignored)", "Browsing", "[US]"})
        EXPECT_TRUE(shows(text, piece)) << piece << "\n" << text;
    EXPECT_FALSE(shows(text, "Quiet"));
    EXPECT_NEAR(child_rect("netplay_online").GetWidth(), 300, 1);
    EXPECT_GT(server_.discovery, 0);  // both discovery switches are on
    EXPECT_STREQ(m_->settings.player_name, "Mara");  // the signed-in name is the one used

    EXPECT_FALSE(shows(online(860), "PLAYERS ONLINE"));  // too narrow for the column
    // The list has one entry, the player's own. That counts as nobody else, so the column shows
    // its sentence for an empty list.
    server_.room["online"] = {{{"name", "Mara"}, {"self", 1}}};
    EXPECT_TRUE(shows(online(1000), "Nobody else is online for this game."));
    g_np.mode = 1;
    EXPECT_FALSE(shows(online(1000), "PLAYERS ONLINE"));
}

// Covers both halves of the dialog. Signed in, a new name must be accepted by the server; signed
// out, it is stored in the settings, and a lobby name made from the old one is changed with it.
TEST_F(OnlineServer, PlayerNameDialogSignsInAndOutAndRenames)
{
    g_np.name_open = true;
    std::string text = dialogs();
    for (const char* piece : {"Signed in as", "Mara", "@mara_k", "Sign out", "Display name (other players see this)"})
        EXPECT_TRUE(shows(text, piece)) << piece << "\n" << text;
    EXPECT_FALSE(shows(text, "Player name"));
    // Signed in, the server keeps the name: a refused one stays in the dialog.
    copy_str(g_np.name_field, sizeof g_np.name_field, "Admin");
    // This name is refused before the server is asked: the list of names sent, checked below,
    // holds "Marabelle" twice and no "Admin".
    EXPECT_FALSE(np_save_player_name(m_.get()));
    EXPECT_STREQ(g_np.name_error, "That name can't be used. Please pick another one.");
    EXPECT_TRUE(shows(dialogs(), "That name can't be used."));
    copy_str(g_np.name_field, sizeof g_np.name_field, "Marabelle");
    server_.room["display_name_result"] = -1;
    EXPECT_FALSE(np_save_player_name(m_.get()));
    server_.room["display_name_result"] = 0;
    EXPECT_TRUE(np_save_player_name(m_.get()));
    // Both tries reached the account, the refused one and the accepted one. The lobby heard of the
    // name just once, after the account had taken it.
    EXPECT_EQ(server_.display_names, (std::vector<std::string>{"Marabelle", "Marabelle"}));
    EXPECT_EQ(server_.player_names, std::vector<std::string>{"Marabelle"});
    EXPECT_FALSE(g_np.name_open);

    // Signed out: the sign-in block offers Discord, and a rename carries the lobby's name along.
    server_.room["signin_state"] = 0;
    server_.room["signin_start_result"] = -1;
    server_.room["signin_start_message"] = "Browser could not be opened.";
    g_np.name_open = true;
    text = dialogs();
    for (const char* piece : {"Sign in with Discord so your name is yours across sessions. Optional", "Player name"})
        EXPECT_TRUE(shows(text, piece)) << piece << "\n" << text;
    // The reason is written to the buffer the caller passes, here the dialog's own error line, so
    // the same function can serve other views.
    EXPECT_FALSE(np_start_signin(m_.get(), g_np.name_error, sizeof g_np.name_error));
    EXPECT_STREQ(g_np.name_error, "Browser could not be opened.");
    std::strcpy(m_->settings.player_name, "Mara");
    std::strcpy(g_np.host_name, "Mara's Lobby");
    copy_str(g_np.name_field, sizeof g_np.name_field, "Rin");
    EXPECT_TRUE(np_save_player_name(m_.get()));
    EXPECT_STREQ(m_->settings.player_name, "Rin");
    // "Mara's Lobby" was built from the old name and becomes "Rin's Lobby". "Friday Night" below
    // does not follow that pattern, so it counts as the player's own choice and is kept.
    EXPECT_STREQ(g_np.host_name, "Rin's Lobby");
    std::strcpy(g_np.host_name, "Friday Night");
    copy_str(g_np.name_field, sizeof g_np.name_field, "Sol");
    EXPECT_TRUE(np_save_player_name(m_.get()));
    EXPECT_STREQ(g_np.host_name, "Friday Night");

    server_.room["signin_state"] = 1;
    g_np.name_open = true;
    EXPECT_TRUE(shows(dialogs(), "Finish signing in on the page that opened in your browser, then come back here."));
}

// Draws the dialog for each kind of room and checks which rows come and go. The type and the LAN
// flag are changed between draws while the dialog stays open.
TEST_F(OnlineServer, HostLobbyDialogOffersTypeSizeSpectatorsOnlineAndTheAddressOnLan)
{
    np_refresh_host_ip(m_.get());
    g_np.host_open = true;
    std::string text = dialogs();
    for (const char* piece : {"Lobby name", "Lobby Type", "Standard \xE2\x80\x94 1 console, 2 players", "Max Players",
                              "Allow Spectators", "up to 4, on top of the players", "Password (optional)", "Create Lobby"})
        EXPECT_TRUE(shows(text, piece)) << piece << "\n" << text;
    EXPECT_FALSE(shows(text, "Advertised IP Address"));
    // The two-console type fixes the number of players, so drawing the dialog writes 4 into the
    // model and the size can no longer be picked.
    server_.kind = 1;
    text = dialogs();
    EXPECT_TRUE(shows(text, "P1/P2 on console A, P3/P4 on console B")) << text;
    EXPECT_TRUE(shows(text, "(set by lobby type)"));
    EXPECT_EQ(m_->room.room_size, 4);

    // LAN rooms are smaller here, and announce one of this machine's addresses.
    server_.kind = 0;
    // A LAN room swaps the rows: address and port come in, spectators go out, and the limit falls
    // to 2, with a hint that 4 can play online.
    m_->room.hosting_lan = 1;
    text = dialogs();
    for (const char* piece : {"Advertised IP Address", "Port", "192.168.1.20 (Wi-Fi)", "(LAN / Direct IP rooms are 2-player)",
                              "Host online for up to 4 players."})
        EXPECT_TRUE(shows(text, piece)) << piece << "\n" << text;
    EXPECT_FALSE(shows(text, "Allow Spectators"));
    // Without the two-console operation and with both limits at 0 the server says nothing about
    // sizes, and the dialog falls back to the game's 2 players.
    server_.table.room_two_console_supported = nullptr;
    server_.room["lan_max_players"] = 0;
    server_.room["online_max_players"] = 0;
    EXPECT_TRUE(shows(dialogs(), "(this game is 2-player)"));
}

// Takes a real UDP port away from the lobby to see what each kind of room does about it. On LAN
// the chosen port is what others type in, so it is kept and the player is told; online another one
// is found.
TEST_F(OnlineServer, CreateLobbyFindsAPortPassesTheRoomAndSaysWhatWentWrong)
{
    np_refresh_host_ip(m_.get());
    std::strcpy(m_->file_sha1, "0123456789abcdef0123456789abcdef01234567");
    // A port this test holds is busy for the lobby.
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The socket was bound with port 0, which lets the system pick a free one, and getsockname
    // tells which it was. ntohs is needed because the number is stored in network byte order.
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int busy = ntohs(a.sin_port);
    std::snprintf(m_->room.preferred_port, sizeof m_->room.preferred_port, "%d", busy);

    m_->room.hosting_lan = 1;
    EXPECT_FALSE(np_create_lobby(m_.get()));
    EXPECT_EQ(std::string(g_np.host_status),
              "Port " + std::to_string(busy) + " is already in use. Choose a different port for this LAN lobby.");
    // The port is tested before the server is asked, so no room has been created that nobody could
    // reach.
    EXPECT_TRUE(server_.creates.empty());

    // Online the next free port is taken; an empty name becomes "Netplay Lobby".
    m_->room.hosting_lan = 0;
    m_->room.room_size = 3;
    g_np.host_spectators = true;
    std::strcpy(g_np.host_password, "pw");
    ASSERT_TRUE(np_create_lobby(m_.get()));
    ASSERT_EQ(server_.creates.size(), 1u);
    const std::string made = server_.creates[0];
    EXPECT_EQ(made.rfind("Netplay Lobby|192.168.1.20:", 0), 0u) << made;
    // The chosen port differs from run to run, so the test can say only that it is not the busy
    // one.
    EXPECT_FALSE(shows(made, (":" + std::to_string(busy) + "|").c_str())) << made;
    // The rest of the record: the password, the hash of the game file, a 0 and the room size of 3
    // set above.
    EXPECT_TRUE(shows(made, "|pw|0123456789abcdef0123456789abcdef01234567|0|3")) << made;
    EXPECT_EQ(server_.spectators_set, std::vector<int>{1});
    EXPECT_EQ(m_->view, 7);
    EXPECT_EQ(m_->lobby_entered, 1);
    EXPECT_EQ(m_->room.lan_room, 0);
    // The port is given back only now, because it had to stay busy throughout the online attempt
    // too.
    close(sock);

    std::strcpy(g_np.host_name, "Admin's Lobby");
    EXPECT_FALSE(np_create_lobby(m_.get()));
    // A refused lobby name has an error line of its own beside the name; host_status is for what
    // goes wrong while creating.
    EXPECT_STREQ(g_np.lobby_name_error, "That lobby name can't be used. Please rename the lobby.");
    std::strcpy(g_np.host_name, "Fine");
    std::strcpy(m_->room.preferred_port, "7790");
    // -4 means that no port was found and names the one the search began at. -1 below has no
    // reason to give and gets the general sentence.
    server_.room["create_result"] = -4;
    EXPECT_FALSE(np_create_lobby(m_.get()));
    EXPECT_STREQ(g_np.host_status, "No free UDP port near 7790. Try again.");
    server_.room["create_result"] = -1;
    EXPECT_FALSE(np_create_lobby(m_.get()));
    EXPECT_STREQ(g_np.host_status, "Could not create lobby.");
    g_np.host_open = true;
    EXPECT_TRUE(shows(dialogs(), "Could not create lobby."));

    // A port out of range keeps Create Lobby shut.
    for (const char* port : {"0", "65536"}) {
        std::strcpy(m_->room.preferred_port, port);
        EXPECT_FALSE(np_port_valid(m_->room.preferred_port)) << port;
    }
}

// Joins by address first and then through the password prompt of a listed lobby. Both use the same
// result codes, but the sentences and the source of the room size differ.
TEST_F(OnlineServer, JoinDialogsRecordTheLanFlagAndRoomSize)
{
    std::strcpy(g_np.direct_host, "10.0.0.5");
    std::strcpy(g_np.direct_port, "7800");
    g_np.direct_open = true;
    server_.room["join_result"] = -2;
    EXPECT_FALSE(np_join_direct(m_.get()));
    EXPECT_STREQ(g_np.status, "Incorrect password.");
    // The dialog stays open after a failure so the password or the address can be corrected, and
    // closes when the join succeeds.
    EXPECT_TRUE(g_np.direct_open);
    server_.room["join_result"] = -3;
    EXPECT_FALSE(np_join_direct(m_.get()));
    EXPECT_TRUE(shows(g_np.status, "No response from that IP:port."));
    server_.room["join_result"] = 0;
    ASSERT_TRUE(np_join_direct(m_.get()));
    // A typed address is marked with "lan:" in front. The empty field between the two bars is the
    // password that was not given.
    EXPECT_EQ(server_.joins.back().rfind("lan:10.0.0.5:7800||0.0.0.0:", 0), 0u) << server_.joins.back();
    EXPECT_EQ(m_->room.lan_room, 1);
    EXPECT_STREQ(m_->room.room_lan_address, "10.0.0.5:7800");
    EXPECT_EQ(m_->room.room_size, 2);  // the LAN room's own limit
    EXPECT_FALSE(g_np.direct_open);

    // The password prompt of a listed lobby: its own answers, and the online room's size.
    server_.room["lobbies"] = {{{"endpoint", "srv-7"}, {"max_players", 0}, {"locked", 1}}};
    m_->room.selected = 0;
    server_.room["join_result"] = -3;
    EXPECT_FALSE(np_join_with_password(m_.get()));
    // The same -3 as above, but worded for the prompt, which has no typed port to speak of.
    EXPECT_STREQ(g_np.status, "No LAN/Direct IP lobby at that address.");
    server_.room["join_result"] = 0;
    EXPECT_TRUE(np_join_with_password(m_.get()));
    EXPECT_EQ(m_->room.lan_room, 0);
    // The entry gives max_players as 0, so the server's limit for online rooms, 4, is used
    // instead.
    EXPECT_EQ(m_->room.room_size, 4);
}

}  // namespace

namespace {

// The match settings a recorded room answers with, and what the dialogs send back.
struct RoomSettings {
    // The values are static because the table takes plain function pointers: a lambda can be
    // turned into one only when it captures nothing, so it has to find its data here.
    static inline int delay = 25, prediction = 4, rollback = 1, mods_changed = 0;
    static inline std::vector<int> delays_sent;
    static void install(TolvikLauncherCNetplayCallbacks& t)
    {
        // Static values outlive a test, so installing the callbacks also puts back the starting
        // values and forgets the delays sent before.
        delay = 25, prediction = 4, rollback = 1, mods_changed = 0;
        delays_sent.clear();
        t.room_input_delay = [](void*) { return delay; };
        t.room_input_prediction = [](void*) { return prediction; };
        t.room_rollback_enabled = [](void*) { return rollback; };
        t.room_set_input_delay = [](void*, int frames) { delays_sent.push_back(frames); };
        // An answer of 0 means that no public address is known; the dialog then shows
        // "Unavailable".
        t.public_address = [](void*, char*, int) { return 0; };
        t.room_mods_changed = [](void*) { ++mods_changed; };
    }
};

}  // namespace

// Goes through the dialog as host and as guest in one room. The host's fields are filled from the
// table once and then belong to the host; a guest's follow the table in every frame.
TEST_F(Lobby, SettingsDialogShowsTheRoomAndLetsOnlyTheHostChangeTheMatch)
{
    RoomSettings::install(lobby_.table);
    // This flag belongs to the process and says that the host's values have been read. It is
    // cleared so that the first draw reads them, whatever an earlier test left.
    g_lobby_settings_synced = false;
    m_->room.settings_open = 1;
    m_->room.lan_room = 1;
    std::strcpy(m_->room.room_lan_address, "192.168.1.50:7791");
    const auto draw = [&] { draw_lobby_settings_dialog(m_.get(), theme_); };
    std::string shown = frame(draw);
    for (const char* piece : {"ROOM", "LAN IP Address", "Port", "Public IP Address", "MATCH SETTINGS",
                              "Manual Input Delay", "(frames)", "Manual Input Prediction", "Close"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    EXPECT_FALSE(shows(shown, "(set by the host)"));
    EXPECT_STREQ(m_->room.public_address, "Unavailable");
    EXPECT_EQ(m_->room.input_delay, 20) << "the table's 25 frames are clamped";
    // The host reads the table once; the manual field then sends what the host sets.
    RoomSettings::delay = 6;
    frame(draw);
    EXPECT_EQ(m_->room.input_delay, 20);
    ASSERT_TRUE(press_item(draw, "Lobby Settings", "##manual_input_delay"));
    EXPECT_EQ(m_->room.manual_delay, 1);
    // Dear ImGui puts the step buttons of a number field in an ID scope named after the field, so
    // "+" has to be looked up under that label.
    ASSERT_TRUE(press_item(draw, "Lobby Settings", "+", {"##lobby_input_delay"}));
    EXPECT_EQ(m_->room.input_delay, 20) << "no more than 20 frames";
    ASSERT_FALSE(RoomSettings::delays_sent.empty());
    // The value is sent even though the limit kept it at 20, and it is the limited number that
    // goes out, not 21.
    EXPECT_EQ(RoomSettings::delays_sent.back(), 20);
    // With rollback off the prediction controls are disabled, for the host too.
    RoomSettings::rollback = 0;
    g_lobby_settings_synced = false;
    // press_item finds no point on a disabled item and returns false, which is how these tests
    // check that a control is shut.
    EXPECT_FALSE(press_item(draw, "Lobby Settings", "##manual_input_prediction"));
    EXPECT_EQ(m_->room.manual_prediction, 0);

    // A guest sees the host's values every frame, disabled.
    lobby_.room["is_host"] = 0;
    RoomSettings::delay = 1;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "(set by the host)")) << shown;
    // The table says 1 and the field shows 2. Together with the 25 that became 20, this gives both
    // ends of the range.
    EXPECT_EQ(m_->room.input_delay, 2);
    EXPECT_FALSE(press_item(draw, "Lobby Settings", "##manual_input_delay"));
    // Closing is the one control that must still work for a guest.
    ASSERT_TRUE(press_item(draw, "Lobby Settings", "Close"));
    EXPECT_EQ(m_->room.settings_open, 0);
    EXPECT_FALSE(shows(frame(draw), "MATCH SETTINGS"));

    // An online room names its lobby server instead of addresses.
    m_->room.lan_room = 0;
    m_->room.settings_open = 1;
    std::strcpy(m_->lobby_server, "wss://lobby.example:8765");
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Lobby Server")) << shown;
    EXPECT_FALSE(shows(shown, "LAN IP Address"));
}

// The host half ticks features and watches who is told; the guest half takes the plan from the
// recording and steps through the states of a download.
TEST_F(Lobby, ModsDialogLetsTheHostPickAndTellsAGuestWhatIsMissing)
{
    RoomSettings::install(lobby_.table);
    // Static for the same reason as in RoomSettings: the provider's callbacks cannot capture
    // anything.
    static std::vector<TolvikLauncherCModFeature> features;
    static int refuse = 0;
    features.assign(2, TolvikLauncherCModFeature{});
    std::strcpy(features[0].package_id, "tracks");
    std::strcpy(features[0].package_name, "Extra Tracks");
    std::strcpy(features[0].package_version, "1.2");
    std::strcpy(features[0].id, "night");
    std::strcpy(features[0].name, "Night races");
    std::strcpy(features[1].package_id, "paint");
    std::strcpy(features[1].id, "gold");
    std::strcpy(features[1].name, "Gold paint");
    refuse = 0;
    lobby_.provider.feature_count = [](void*) { return int(features.size()); };
    lobby_.provider.feature_get = [](void*, int i, TolvikLauncherCModFeature* out) {
        // An index outside the list is answered with 0 and leaves the output alone, which tells
        // the caller that there is no such feature.
        if (i < 0 || size_t(i) >= features.size()) return 0;
        *out = features[size_t(i)];
        return 1;
    };
    lobby_.provider.feature_enable = [](void*, const char*, const char* id, int on) {
        if (refuse) return 0;
        for (auto& f : features)
            if (!std::strcmp(f.id, id)) f.enabled = on;
        return 1;
    };
    m_->room.mods_open = 1;
    const auto draw = [&] { draw_lobby_mods_dialog(m_.get(), theme_); };

    std::string shown = frame(draw);
    for (const char* piece : {"Everyone in this lobby runs the mods you pick here.", "Night races", "(Extra Tracks 1.2)",
                              "Gold paint", "Close"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    // Every checkbox in the list has the same label, so the package id and the feature id around
    // it are what tells one from another.
    ASSERT_TRUE(press_item(draw, "##lobby_mod_list", "##en", {"tracks", "night"}));
    EXPECT_EQ(features[0].enabled, 1);
    EXPECT_EQ(RoomSettings::mods_changed, 1) << "the room hears of the change";
    refuse = 1;
    ASSERT_TRUE(press_item(draw, "##lobby_mod_list", "##en", {"paint", "gold"}));
    // A refused change must not show as made: the feature stays off and the general sentence
    // appears in the dialog.
    EXPECT_EQ(features[1].enabled, 0);
    EXPECT_STREQ(m_->mod_error, "The mod operation failed.");
    EXPECT_TRUE(shows(frame(draw), "The mod operation failed."));
    // The error line is cleared so that the guest half starts without the host's message.
    m_->mod_error[0] = 0;

    // A guest: the host's plan, one package missing and made for another image.
    lobby_.room["is_host"] = 0;
    static int missing = 1, progress = 100, supported = 1;
    lobby_.table.mod_plan_missing = [](void*) { return missing; };
    lobby_.table.mod_download_progress = [](void*) { return progress; };
    lobby_.table.mod_download_supported = [](void*) { return supported; };
    lobby_.table.mod_download_all = [](void*) { return -1; };
    shown = frame(draw);
    for (const char* piece : {"The host picks this lobby's mods.", "Extra Tracks", "Paint Job", "made for another image", "1 mod(s) unavailable. The match cannot start until they are.",
                              "target a different dump of this game", "Download All fetches the 1 missing mod(s)"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;
    // The label is compared as a whole through its ID, so "Download" for one mod cannot be
    // confused with "Download All". The recorded download answers -1, which brings the sentence
    // about leaving and joining again.
    ASSERT_TRUE(press_item(draw, "Lobby Mods", "Download"));
    EXPECT_STREQ(m_->mod_error, "The download did not start. Leave and re-join to be offered these mods, or install "
                                "them yourself.");
    missing = 2;
    EXPECT_TRUE(press_item(draw, "Lobby Mods", "Download All"));
    // A progress of 40 is a download under way and 100 is none, so the same button disappears and
    // Cancel takes its place.
    progress = 40;
    EXPECT_FALSE(press_item(draw, "Lobby Mods", "Download All")) << "a download runs: its bar and Cancel instead";
    EXPECT_TRUE(press_item(draw, "Lobby Mods", "Cancel"));
    supported = 0;
    EXPECT_TRUE(shows(frame(draw), "This build cannot download mods from the host yet.")) << frame(draw);
    ASSERT_TRUE(press_item(draw, "Lobby Mods", "Close"));
    EXPECT_EQ(m_->room.mods_open, 0);
}

// "Later" holds for the set of files that was missing when it was pressed. The test shows the
// dialog staying away for the same set, and coming back for a larger one.
TEST_F(Lobby, FilesDialogDismissedStaysAwayUntilTheSetGrows)
{
    const auto draw = [&] { draw_lobby_files_dialog(m_.get(), theme_, false); };
    std::string shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Mods enabled for this lobby use files from your own copy of other games.")) << shown;
    EXPECT_TRUE(shows(shown, "Coastline ROM"));
    EXPECT_TRUE(shows(shown, "(Extra Tracks)"));
    ASSERT_TRUE(press_item(draw, "Mod files needed", "Later"));
    EXPECT_FALSE(shows(frame(draw), "Coastline ROM"));
    // The file found: nothing asks. Then it goes missing again with a second one: the grown set asks again.
    lobby_.room["resources"]["tracks/extra"][0]["present"] = 1;
    lobby_.room["resources"]["tracks/night"][0]["present"] = 1;
    // Every file is present now, so there is nothing to ask for, with or without the dismissal.
    EXPECT_FALSE(shows(frame(draw), "Coastline ROM"));
    lobby_.room["resources"]["tracks/extra"][0]["present"] = 0;
    lobby_.room["resources"]["tracks/night"][1]["present"] = 0;
    shown = frame(draw);
    EXPECT_TRUE(shows(shown, "Night sounds")) << shown;
    EXPECT_TRUE(shows(shown, "Coastline ROM"));
}

namespace {

// The vertices a window drew in the last frame, by colour.
struct Spread {
    int count = 0;
    // The limits start the wrong way round so that the first vertex sets both. With a count of 0
    // they mean nothing, so the count is checked before the limits are used.
    ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
};
// Colours are compared exactly, alpha included, which lets the faint layers of a glow be told from
// a solid shape in the same accent colour. The window must have been drawn before, since its name
// is looked up without a test for null.
Spread spread_of(const char* window, const std::vector<ImU32>& colours)
{
    Spread s;
    for (const ImDrawVert& v : ImGui::FindWindowByName(window)->DrawList->VtxBuffer) {
        if (std::find(colours.begin(), colours.end(), v.col) == colours.end()) continue;
        ++s.count;
        s.min = ImVec2(std::min(s.min.x, v.pos.x), std::min(s.min.y, v.pos.y));
        s.max = ImVec2(std::max(s.max.x, v.pos.x), std::max(s.max.y, v.pos.y));
    }
    return s;
}

}  // namespace

// The call-to-action glows 12 pixels round itself only while enabled, centres
// arrow and label as one, and mutes its label when disabled; a mode card takes
// its 150 pixels and the 14 below whatever its texts.
TEST_F(Lobby, NetplayWidgetsGlowCentreTheirArrowAndKeepTheirHeight)
{
    const ImVec2 at(100, 100), size(210, 46);
    // Without title bar, scrollbar and background the window adds no shapes of its own that could
    // be counted with the widget's.
    constexpr ImGuiWindowFlags kBare = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground;
    bool pressed = false;
    const auto draw_cta = [&](bool enabled) {
        // The flag is copied into the returned function because the parameter is gone by the time
        // the frame runs. The other variables live as long as the test and are taken by reference.
        return [&, enabled] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(600, 400));
            ImGui::Begin("cta", nullptr, kBare);
            ImGui::SetCursorScreenPos(at);
            // The result is overwritten in each frame. A button reports its press when the mouse
            // is released, and click() ends with that frame, so the value left over is the one
            // wanted.
            pressed = neon_cta("##cta", "PLAY", size, enabled, true);
            ImGui::End();
        };
    };
    std::vector<ImU32> glow;
    // The glow is made of six layers with alpha rising from about 0.017 to 0.1; listing all six
    // colours makes the measured area reach the outermost one.
    for (int k = 1; k <= 6; ++k) glow.push_back(kvt_u32(theme_.accent, 0.1f * float(k) / 6));
    const ImU32 label = kvt_u32(theme_.on_accent), muted = kvt_u32(theme_.text_muted);

    frame(draw_cta(true));
    EXPECT_FALSE(pressed) << "only a click presses it";
    const Spread halo = spread_of("cta", glow);
    ASSERT_GT(halo.count, 0);
    EXPECT_NEAR(halo.min.x, at.x - 12, 1.0f);
    EXPECT_NEAR(halo.min.y, at.y - 12, 1.0f);
    // In numbers: the button runs from 100 to 310 across and from 100 to 146 down, so the halo
    // reaches from 88 to 322 and from 88 to 158.
    EXPECT_NEAR(halo.max.x, at.x + size.x + 12, 1.0f);
    EXPECT_NEAR(halo.max.y, at.y + size.y + 12, 1.0f);
    const float text_w = ImGui::CalcTextSize("PLAY").x;
    const Spread fg = spread_of("cta", {label});
    ASSERT_GT(fg.count, 0);
    // The arrow and its gap take 21 pixels before the text. With a text 29 wide the pair is 50,
    // and (210 - 50) / 2 = 80 puts the arrow at 180.
    EXPECT_NEAR(fg.min.x, at.x + (size.x - (21 + text_w)) / 2, 1.0f) << "the arrow leads the centred pair";
    click(draw_cta(true), ImVec2(at.x + 5, at.y + 5));
    EXPECT_TRUE(pressed);

    frame(draw_cta(false));
    EXPECT_EQ(spread_of("cta", glow).count, 0) << "no glow while disabled";
    EXPECT_EQ(spread_of("cta", {label}).count, 0);
    EXPECT_GT(spread_of("cta", {muted}).count, 0);
    click(draw_cta(false), ImVec2(at.x + 5, at.y + 5));
    EXPECT_FALSE(pressed);

    // An empty body and one that wraps over several lines must leave the cursor at the same
    // height, so cards placed side by side or below each other line up.
    for (const char* body : {"", "A body long enough to wrap over several lines of the card, and then some more."}) {
        float below = 0;
        frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(600, 400));
            ImGui::Begin("card", nullptr, kBare);
            ImGui::SetCursorScreenPos(at);
            np_mode_card(theme_, "lan", "LAN", body, 240, false);
            below = ImGui::GetCursorScreenPos().y;
            // A wrap position left on the stack would go on breaking the lines of whatever the
            // window draws after the card.
            EXPECT_EQ(ImGui::GetCurrentWindow()->DC.TextWrapPosStack.Size, 0) << "the body's wrap is popped";
            char address[] = "192.168.1.20";
            // The size of the colour stack is taken before the call and compared after it, so the
            // check holds whatever colours were already pushed.
            const int colours = GImGui->ColorStack.Size;
            np_copyable_readonly_input("##ip", address, sizeof address, theme_);
            EXPECT_EQ(GImGui->ColorStack.Size, colours) << "the field's colours are popped";
            ImGui::End();
        });
        // The move is closed by an empty item, which adds the usual item spacing.
        EXPECT_EQ(below, at.y + 150 + 14 + ImGui::GetStyle().ItemSpacing.y) << body;
    }
}
