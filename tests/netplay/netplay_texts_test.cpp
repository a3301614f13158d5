// The netplay wording and decisions: start failures with their report form,
// LAN join lines, the transport and the relay hub's seat map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "netplay/netplay_texts.h"

namespace {

// Runs one failure through the report form or the plain form and hands back the sentence. The
// fixed 1 is the flag that says netplay is built in, so the code and stage decide the wording.
// Note that the wrapped functions take the peer before the stage, while here it comes last so that
// most calls can omit it.
std::string failure(int code, const char* bind, int stage, int error, const char* text, bool report = false,
                    const char* peer = "")
{
    // The buffer starts without contents, so the string built from it relies on the wrapped call
    // to write a terminated text for every input, null arguments included. Cases with no buffer or
    // a size of 0 therefore call the functions directly.
    char out[512];
    (report ? netplay_start_failure_report_text : netplay_start_failure_text)(code, 1, bind, peer, stage, error, text,
                                                                               out, sizeof out);
    return out;
}

}  // namespace

// Code -3 is the one whose wording depends on the stage: 1 names the port and host, 2 quotes the
// listen address, 3 is the socket itself and 4 quotes the other player's address. Full sentences
// are compared, so any change of wording has to be made here too.
TEST(NetplayTexts, StartFailures)
{
    EXPECT_EQ(failure(-3, "192.168.1.5:7777", 1, 48, ""),
              "Netplay could not open UDP port 7777 on 192.168.1.5 (system error 48). Another program or the operating "
              "system holds that port. Choose another port and start again.");
    // An empty host before the colon is shown as 0.0.0.0. Error 13 selects the advice that begins
    // with the operating system, not the one about another program.
    EXPECT_NE(failure(-3, ":7777", 1, 13, "").find("port 7777 on 0.0.0.0 (system error 13). The operating system"),
              std::string::npos);
    // Error 99 selects a different opening, "could not listen on", which has no place for the
    // port. The report form thus shows only the placeholder, although 7777 would be a valid port
    // to keep.
    EXPECT_EQ(failure(-3, "10.0.0.2:7777", 1, 99, "", true),
              "Netplay could not listen on (address) (system error 99). That address is not one of this computer's "
              "addresses. Check the listen address and start again.");
    // Six digits are one too many for a port, so the whole tail is dropped instead of being cut to
    // five digits.
    EXPECT_EQ(failure(-3, "10.0.0.2:123456", 2, 0, "", true),
              "Netplay could not start: \"(address)\" is not an address and a port to listen on.");
    // Error 5 belongs to no known kind of bind failure. The sentence then ends after the system's
    // own text, with no advice following it.
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 1, 5, "Input/output error"),
              "Netplay could not open UDP port 5 on 1.2.3.4 (system error 5: Input/output error).");
    // One unprintable character discards the system's text as a whole, but the error number stays.
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 3, 5, "has\ta tab"), "Netplay could not open a network socket (system error 5).");
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 3, 5, std::string(81, 'x').c_str()),
              "Netplay could not open a network socket (system error 5).");
    // Stage 4 is about the peer alone: the listen address "b" has no colon and does not affect the
    // result.
    EXPECT_EQ(failure(-3, "b", 4, 0, "", false, "peer:1"),
              "Netplay could not start: the other player's address \"peer:1\" could not be used.");
    EXPECT_EQ(failure(-4, "", 0, 0, ""), "Netplay could not start the online connection.");

    // The report form keeps a port of one to five digits and never an address.
    struct Report {
        // One listen or peer address and the exact report sentence it must give. The rows use
        // stages 2, 4 and 9, where the address appears as one piece.
        const char* bind;
        const char* peer;
        int stage;
        const char* text;
    };
    const Report reports[] = {
        {"10.0.0.2:7777", "", 2, "Netplay could not start: \"(address):7777\" is not an address and a port to listen on."},
        {"10.0.0.2:7", "", 2, "Netplay could not start: \"(address):7\" is not an address and a port to listen on."},
        {"10.0.0.2:65535", "", 2, "Netplay could not start: \"(address):65535\" is not an address and a port to listen on."},
        {"10.0.0.2:77a7", "", 2, "Netplay could not start: \"(address)\" is not an address and a port to listen on."},
        {"10.0.0.2:", "", 2, "Netplay could not start: \"(address)\" is not an address and a port to listen on."},
        {"10.0.0.2:9", "", 2, "Netplay could not start: \"(address):9\" is not an address and a port to listen on."},
        {"10.0.0.2:0", "", 2, "Netplay could not start: \"(address):0\" is not an address and a port to listen on."},
        {"10.0.0.2:7/7", "", 2, "Netplay could not start: \"(address)\" is not an address and a port to listen on."},
        {"10.0.0.2:7:7", "", 2, "Netplay could not start: \"(address):7\" is not an address and a port to listen on."},
        {"10.0.0.2", "", 9, "Netplay could not start its connection on (address)."},
        {"10.0.0.2:7777", "", 9, "Netplay could not start its connection on (address):7777."},
        {"b:1", "192.168.1.9:7000", 4, "Netplay could not start: the other player's address \"(address)\" could not be used."},
        {"b:1", "", 4, "Netplay could not start: the other player's address \"\" could not be used."},
    };
    for (const Report& r : reports) EXPECT_EQ(failure(-3, r.bind, r.stage, 0, "", true, r.peer), r.text) << r.bind;
    // Here host and port stand apart in the sentence, so hiding the address must replace the host
    // and still leave 7777 in its own place.
    EXPECT_EQ(failure(-3, "10.0.0.2:7777", 1, 48, "", true),
              "Netplay could not open UDP port 7777 on (address) (system error 48). Another program or the operating "
              "system holds that port. Choose another port and start again.");
    EXPECT_EQ(failure(-9, "", 0, 0, ""), "Netplay could not start (code -9).");
    char out[128];
    // With the second argument 0 the code -3 and stage 1 no longer matter: the answer is that the
    // build has no netplay.
    netplay_start_failure_text(-3, 0, "", "", 1, 0, "", out, sizeof out);
    EXPECT_STREQ(out, "This build has no netplay: it was built without the netplay library.");
    // The std::string on the right makes this a comparison of contents; two plain char pointers
    // would be compared by address.
    EXPECT_EQ(netplay_exit_reason_text("netplay_load_stall"),
              std::string("The match ended: loading the shared save state timed out."));
    EXPECT_EQ(netplay_exit_reason_text("other"), nullptr);
}

TEST(NetplayTexts, SeatsBootSwitchesAndJoinLines)
{
    char out[200];
    // Type 0 is accepted, and the buffer must come back as an empty string. It has not been
    // written before this call, so the terminator can only come from the function.
    EXPECT_EQ(netplay_seat_refusal(0, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // Types 1 to 3 have their own names; 4 and -1 show that values on either side of the known
    // range share one general wording.
    const std::pair<int, const char*> devices[] = {
        {1, "PS1 Mouse"}, {2, "neGcon"}, {3, "GunCon"}, {4, "device that is not a pad"}, {-1, "device that is not a pad"}};
    for (const auto& [type, word] : devices) {
        // Old text is put in first, so a refusal that failed to write its message would be
        // noticed.
        std::strcpy(out, "old");
        EXPECT_EQ(netplay_seat_refusal(type, 2, out, sizeof out), 1) << type;
        EXPECT_EQ(std::string(out), std::string("Netplay needs a pad or the keyboard: port 2 is set to a ") + word +
                                        ". Change the controller for that port and start again.");
    }
    std::strcpy(out, "old");
    EXPECT_EQ(netplay_seat_refusal(0, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "") << "cleared";

    // The match's 5 and the local 1 both mean on, so no switch differs and the result is 0.
    const int match[3] = {5, 0, 1};
    int local[3] = {1, 0, 1};
    EXPECT_EQ(netplay_boot_mode_settle(match, local), 0);
    // A local 7 against the match's 0 is a real difference: the switch is set to 0 and the change
    // is reported.
    local[1] = 7;
    EXPECT_EQ(netplay_boot_mode_settle(match, local), 1);
    EXPECT_EQ(local[1], 0);
    // The elapsed time is an unsigned difference: 0x10 minus 0xFFFFFFF0 wraps to 0x20, which just
    // reaches the limit. Comparing the two clock values directly would get this wrong.
    EXPECT_EQ(netplay_boot_mismatch_final(0xFFFFFFF0u, 0x10u, 0x20u), 1) << "the clock wraps";
    // A start of 0 means that no mismatch is being timed, so 100 ticks against a limit of 1 still
    // decide nothing.
    EXPECT_EQ(netplay_boot_mismatch_final(0, 100, 1), 0);

    // The seventh line is the version and the eighth is the game. The version keeps its leading
    // blank and loses the carriage return; in the game the two bytes of the accented letter
    // survive and the control byte 0x01 becomes a question mark.
    const char* join = "1\n2\n3\n4\n5\n6\n 1.2\r\nCaf\xC3\xA9\x01\n";
    netplay_lan_join_version(join, out, sizeof out);
    EXPECT_STREQ(out, " 1.2");
    netplay_lan_join_game(join, out, sizeof out);
    EXPECT_STREQ(out, "Caf\xC3\xA9?");
    netplay_lan_join_version("1\n2\n3\n4\n5\n6", out, sizeof out);
    EXPECT_STREQ(out, "") << "six lines: no version";
    EXPECT_EQ(netplay_lan_version_ok(" 1.2\r\n", "1.2"), 1);
    // An empty version counts as "dev", so a side that states none matches a development build.
    EXPECT_EQ(netplay_lan_version_ok("", "dev"), 1);
    EXPECT_EQ(netplay_lan_game_ok("", ""), 0);
    EXPECT_EQ(netplay_lan_game_ok("Brinefall 2 ", "Brinefall 2"), 1);
}

// The results are 2 for the relay, 1 for ICE, 0 for LAN and -1 for a refusal. The arguments are
// the request, force, direct address, two relay hints, LAN fallback and whether ICE is available.
TEST(NetplayTexts, TransportAndSeatMap)
{
    EXPECT_EQ(psx_transport_decide(1, 1, 0, 0, 0, 0, 1), 2);
    // Request 2 asks for LAN, which contradicts a forced relay, so it is refused and neither wish
    // silently wins.
    EXPECT_EQ(psx_transport_decide(2, 1, 0, 0, 0, 0, 1), -1);
    EXPECT_EQ(psx_transport_decide(1, 0, 1, 0, 0, 0, 1), 0);
    EXPECT_EQ(psx_transport_decide(1, 0, 0, 1, 0, 0, 1), -1);
    EXPECT_EQ(psx_transport_decide(1, 0, 0, 0, 1, 1, 1), 0);
    EXPECT_EQ(psx_transport_decide(1, 0, 0, 0, 0, 0, 1), 1);
    EXPECT_EQ(psx_transport_decide(1, 0, 0, 0, 0, 0, 0), 0);

    int out[8] = {}, error = -1;
    const int zero[1] = {0}, twice[2] = {0, 0};
    // Without a lookup a seat's slot is the seat number plus the shift: seat 0 with shift 1 takes
    // slot 1, the only one to fill when there are two slots.
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 2, 1, zero, 1, out, &error), 0);
    EXPECT_EQ(out[0], 1);
    // With shift 0 the same seat would land on slot 0, which no seat may hold, hence error 2.
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 2, 0, zero, 1, out, &error), -1);
    EXPECT_EQ(error, 2);
    // Both entries lead to slot 1. The duplicate is reported as error 3, even though slot 2 is
    // also left empty.
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 3, 1, twice, 2, out, &error), -1);
    EXPECT_EQ(error, 3);
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 3, 1, zero, 1, out, &error), -1);
    EXPECT_EQ(error, 4);
    // With the lookup on, each seat entry is a connection to search for: 7 is found at index 2 and
    // 42 at index 1. The output follows the order of the seats, not that of the slots.
    const int connections[3] = {-1, 42, 7}, seats[2] = {7, 42};
    EXPECT_EQ(psx_ice_hub_map_seats(connections, 1, 3, 0, seats, 2, out, &error), 0);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 1);
    EXPECT_STREQ(psx_ice_hub_map_error_text(4), "a session slot has no connection");
    EXPECT_STREQ(psx_ice_hub_map_error_text(9), "unknown");
}

// The start failure's parts: the listen address is split at its last colon
// only when the host fits in 63 characters, the system's text is shown only
// when it is 1 to 80 printable ASCII characters, and each system error number
// names its kind of bind failure.
TEST(NetplayTexts, FailurePartsAndBindErrorKinds)
{
    // The two hosts lie on either side of the 63-character limit for splitting. When split, the
    // sentence shows only the first 15 characters of the host: 37 characters up to the host, 15 of
    // it and the 4 of " (sy" make the 56 compared.
    const std::string host63 = "h" + std::string(62, '1'), host64 = "h" + std::string(63, '1');
    EXPECT_EQ(failure(-3, (host63 + ":7").c_str(), 1, 48, "").substr(0, 56),
              "Netplay could not open UDP port 7 on " + host63.substr(0, 15) + " (sy");
    // One character more and nothing is split, so port and host are both blank. This differs from
    // an empty host before a colon, which is shown as 0.0.0.0.
    EXPECT_EQ(failure(-3, (host64 + ":7").c_str(), 1, 48, "").substr(0, 52),
              "Netplay could not open UDP port  on  (system error 4");
    EXPECT_EQ(failure(-3, nullptr, 1, 48, "").substr(0, 45), "Netplay could not open UDP port  on  (system ");
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 4, 0, "", false, nullptr),
              "Netplay could not start: the other player's address \"\" could not be used.");

    // The rows sit on the edges of the rule: space and tilde are the first and last printable
    // characters, 0x1f and 0x7f lie just outside them, and 80 characters is the longest text
    // shown.
    const struct {
        std::string text;
        bool shown;
    } texts[] = {
        {"a~", true},           {" ", true},     {std::string(80, 'x'), true}, {"a\x7f", false},
        {"\x1f", false},         {"caf\xc3\xa9", false}, {"", false},
    };
    for (const auto& t : texts) {
        const std::string got = failure(-3, "1.2.3.4:5", 3, 5, t.text.c_str());
        EXPECT_EQ(got, t.shown ? "Netplay could not open a network socket (system error 5: " + t.text + ")."
                               : std::string("Netplay could not open a network socket (system error 5)."))
            << t.text;
    }
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 3, 5, nullptr), "Netplay could not open a network socket (system error 5).");

    // Each stage of a bind failure, and a stage none of them names.
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 0, 0, ""), "Netplay could not start its connection on 1.2.3.4:5.");
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 5, 0, ""), "Netplay could not start its connection on 1.2.3.4:5.");
    // Stage and error 48 are filled in on purpose: for codes other than -3 they must not change
    // the sentence.
    for (int stage = 1; stage <= 4; ++stage) {
        EXPECT_EQ(failure(-4, "1.2.3.4:5", stage, 48, ""), "Netplay could not start the online connection.") << stage;
        EXPECT_EQ(failure(-2, "1.2.3.4:5", stage, 48, ""), "Netplay could not start (code -2).") << stage;
    }
    char report[128];
    // A null peer gives empty quotes in the report too, whereas a null listen address gives the
    // placeholder, as the next call shows.
    netplay_start_failure_report_text(-3, 1, "b:1", nullptr, 4, 0, "", report, sizeof report);
    EXPECT_STREQ(report, "Netplay could not start: the other player's address \"\" could not be used.");
    netplay_start_failure_report_text(-3, 1, nullptr, "", 9, 0, "", report, sizeof report);
    EXPECT_STREQ(report, "Netplay could not start its connection on (address).");
    // A size of 0 forbids even the terminator, so the old contents must remain.
    char untouched[4] = "old";
    netplay_start_failure_text(-3, 1, "a:1", "", 1, 48, "", untouched, 0);
    EXPECT_STREQ(untouched, "old");
    // There is nothing to compare here: the call passes by returning without writing through the
    // null pointer.
    netplay_start_failure_text(-3, 1, "a:1", "", 1, 48, "", nullptr, 16);

    // Kind 1 leads to the advice about another program, 2 to the one about the operating system
    // and 3 to the one about a foreign address. The neighbours of the known numbers, and -13, must
    // give 0, so neither a range check nor dropping the sign would pass.
    const std::pair<int, int> kinds[] = {{13, 2},    {10013, 2}, {48, 1}, {98, 1}, {10048, 1}, {49, 3},  {99, 3},
                                         {10049, 3}, {0, 0},     {12, 0}, {14, 0}, {47, 0},    {50, 0},  {97, 0},
                                         {100, 0},   {10012, 0}, {10014, 0}, {10047, 0}, {10050, 0}, {-13, 0}};
    for (const auto& [e, kind] : kinds) EXPECT_EQ(bind_error_kind(e), kind) << e;
    const char* const names[] = {"netplay_boot_mismatch", "netplay_peer_disconnect", "netplay_load_failed",
                                 "netplay_load_stall",    "netplay_link_stall",      "netplay_admit_stall"};
    for (const char* name : names) {
        const char* text = netplay_exit_reason_text(name);
        // This has to be an ASSERT: it leaves the test on null, before the next check builds a
        // std::string from the pointer.
        ASSERT_NE(text, nullptr) << name;
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix.
        EXPECT_EQ(std::string(text).rfind("The match ended: ", 0), 0u) << name;
    }
    EXPECT_STREQ(netplay_exit_reason_text("netplay_peer_disconnect"),
                 "The match ended: the other player left or stopped responding.");
    EXPECT_EQ(netplay_exit_reason_text(nullptr), nullptr);
    // The text is the beginning of two known names, which shows that names are compared whole.
    EXPECT_EQ(netplay_exit_reason_text("netplay_load"), nullptr);
}

// Join lines: each is cut at its line end and to the buffer; the version line
// shows printable ASCII only, the game line keeps bytes of 0x80 and above.
// Versions and games compare without the blanks around them.
TEST(NetplayTexts, JoinLinesAndTheirComparison)
{
    // The carriage return ends the version's text but does not start a new line in the count:
    // "rest" is dropped and the game is still found after the next line feed.
    const char* join = "0\n1\n2\n3\n4\n5\nv\x1f\x7e\x7f\x80 x\rrest\nG\x1f\x7e\x7f\x80\xff \n";
    char out[64];
    netplay_lan_join_version(join, out, sizeof out);
    EXPECT_STREQ(out, "v?~?? x");
    netplay_lan_join_game(join, out, sizeof out);
    EXPECT_STREQ(out, "G?~?\x80\xff ");
    netplay_lan_join_game("0\n1\n2\n3\n4\n5\n6\nLast", out, sizeof out);
    EXPECT_STREQ(out, "Last") << "the text's end ends the line";
    // A size of 4 leaves three characters and the terminator; the replaced control byte takes up
    // one of them.
    netplay_lan_join_version(join, out, 4);
    EXPECT_STREQ(out, "v?~");
    netplay_lan_join_version(join, out, 1);
    EXPECT_STREQ(out, "");
    std::strcpy(out, "old");
    netplay_lan_join_version(join, out, 0);
    EXPECT_STREQ(out, "old");
    // Without a join text the result is an empty string, so no earlier version stays in the
    // buffer.
    netplay_lan_join_version(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
    netplay_lan_join_game("0\n1\n2\n3\n4\n5\n6", out, sizeof out);
    EXPECT_STREQ(out, "") << "seven lines: no game";
    netplay_lan_join_game(join, nullptr, 8);

    // Each pair is compared as a version and as a game. Carriage returns and line feeds are
    // dropped only at the end, so "\r1.2" differs from "1.2", and blanks inside count, as in "1.
    // 2". Null and blank texts act as empty: equal as versions, never a match as games.
    const struct {
        const char* a;
        const char* b;
        int version, game;
    } rows[] = {
        {" \t1.2 \t\r\n", "1.2", 1, 1}, {"1.2\t", "1.2", 1, 1},   {"1.2\r", "1.2", 1, 1},   {"1.2\n", "1.2", 1, 1},
        {"\r1.2", "1.2", 0, 0},         {"\n1.2", "1.2", 0, 0},   {"1. 2", "1.2", 0, 0},    {"1.2x", "1.2", 0, 0},
        {nullptr, "dev", 1, 0},         {" \t ", "", 1, 0},       {"1.2", "", 0, 0},        {"", "1.2", 0, 0},
        {"A", "A", 1, 1},               {nullptr, nullptr, 1, 0}, {"\t", "\t", 1, 0},
    };
    for (const auto& r : rows) {
        // The null checks matter for the message only, since streaming a null char pointer is
        // undefined.
        EXPECT_EQ(netplay_lan_version_ok(r.a, r.b), r.version) << (r.a ? r.a : "(null)") << " / " << (r.b ? r.b : "");
        EXPECT_EQ(netplay_lan_game_ok(r.a, r.b), r.game) << (r.a ? r.a : "(null)") << " / " << (r.b ? r.b : "");
    }
}

// Boot switches take the match's (any value but 0 is on) and say whether one
// changed; the mismatch is final once `limit` has passed since a nonzero start.
// A seat refusal without a buffer still refuses.
TEST(NetplayTexts, BootSwitchesMismatchAndRefusalsWithoutABuffer)
{
    // The second row shows that tidying is not a change: match 7 and local 3 are both on, so the
    // result is 0, yet the local 3 is still rewritten as 1.
    const struct {
        int match[3], local[3];
        int changed;
        int after[3];
    } rows[] = {
        {{0, 2, 0}, {0, 0, 1}, 1, {0, 1, 0}}, {{0, 0, 7}, {0, 0, 3}, 0, {0, 0, 1}}, {{1, 0, 0}, {0, 0, 0}, 1, {1, 0, 0}},
        {{0, 0, 0}, {0, 0, 5}, 1, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}, 0, {0, 0, 0}},
    };
    for (const auto& r : rows) {
        // The function writes into the local switches, so it gets a copy and the table row stays
        // as it was.
        int local[3] = {r.local[0], r.local[1], r.local[2]};
        EXPECT_EQ(netplay_boot_mode_settle(r.match, local), r.changed);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(local[i], r.after[i]) << i;
    }
    // Three switches, no more.
    const int match4[4] = {0, 0, 0, 1};
    // The fourth entries differ, 1 against 5, so reading a fourth switch would report a change and
    // overwrite the 5.
    int local4[4] = {0, 0, 0, 5};
    EXPECT_EQ(netplay_boot_mode_settle(match4, local4), 0);
    EXPECT_EQ(local4[3], 5);
    int local[3] = {};
    EXPECT_EQ(netplay_boot_mode_settle(nullptr, local), 0);
    EXPECT_EQ(netplay_boot_mode_settle(local, nullptr), 0);

    // The limit itself counts as passed: 130 - 100 is 30 and final, while 29 in the next check is
    // not.
    EXPECT_EQ(netplay_boot_mismatch_final(100, 130, 30), 1);
    EXPECT_EQ(netplay_boot_mismatch_final(100, 129, 30), 0);
    EXPECT_EQ(netplay_boot_mismatch_final(1, 1, 0), 1);
    // The limit of 0 has been reached at once, but a start of 0 still means that nothing is being
    // timed.
    EXPECT_EQ(netplay_boot_mismatch_final(0, 0, 0), 0);

    EXPECT_EQ(netplay_seat_refusal(1, 1, nullptr, 64), 1);
    char out[4] = "old";
    EXPECT_EQ(netplay_seat_refusal(2, 1, out, 0), 1);
    EXPECT_STREQ(out, "old");
    // Acceptance normally clears the buffer; with a size of 0 even that write must not happen.
    EXPECT_EQ(netplay_seat_refusal(0, 1, out, 0), 0);
    EXPECT_STREQ(out, "old");
}

// The transport: a forced relay needs ICE and no LAN request; a direct address
// or a LAN request is LAN; a relay hint falls back to LAN or refuses; else ICE
// when asked for and available.
TEST(NetplayTexts, TransportForEveryRule)
{
    // Several rows set rules against each other to fix their order. A forced relay beats a direct
    // address and relay hints, a direct address or LAN request beats a hint, and the fallback flag
    // alone does not turn ICE into LAN. Requests 0 and 3 end as LAN because only 1 asks for ICE.
    const struct {
        int requested, force, direct, relay_a, relay_b, fallback, ice;
        int transport;
    } rows[] = {
        {1, 1, 0, 0, 0, 0, 1, 2}, {0, 1, 0, 0, 0, 0, 1, 2},  {2, 1, 0, 0, 0, 0, 1, -1}, {1, 1, 0, 0, 0, 0, 0, -1},
        {1, 1, 1, 1, 1, 1, 1, 2}, {1, 0, 1, 0, 0, 0, 1, 0},  {2, 0, 0, 0, 0, 0, 1, 0},  {2, 0, 0, 1, 0, 0, 1, 0},
        {1, 0, 1, 1, 0, 0, 1, 0}, {1, 0, 0, 1, 0, 0, 1, -1}, {1, 0, 0, 0, 1, 0, 1, -1}, {1, 0, 0, 1, 0, 1, 1, 0},
        {1, 0, 0, 0, 1, 1, 0, 0}, {1, 0, 0, 0, 0, 0, 1, 1},  {1, 0, 0, 0, 0, 1, 1, 1},  {0, 0, 0, 0, 0, 0, 1, 0},
        {3, 0, 0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 0, 0, 0, 0},
    };
    // On failure the seven inputs are printed as one run of digits, such as 1001001, which
    // identifies the row.
    for (const auto& r : rows)
        EXPECT_EQ(psx_transport_decide(r.requested, r.force, r.direct, r.relay_a, r.relay_b, r.fallback, r.ice),
                  r.transport)
            << r.requested << r.force << r.direct << r.relay_a << r.relay_b << r.fallback << r.ice;
}

// The relay hub's seat map refuses what it cannot map, with the reason.
TEST(NetplayTexts, SeatMapRefusals)
{
    int out[8] = {};
    // The list holds eight seats, yet one row passes a count of 9. The count must therefore be
    // refused before any seat is read.
    const int seats8[8] = {0, 1, 2, 3, 4, 5, 6, 7}, seat0[1] = {0}, negative[1] = {-1}, conn[3] = {5, 6, 7};
    const int with_negative[3] = {5, -1, 7}, past[4] = {5, 6, 7, 8}, seat1[1] = {1};
    // Error 1 covers arguments refused outright, such as slot counts of 1 and 33. Seats 0 to 7
    // with shift 1 need slots 1 to 8, so eight slots give error 2. Seats 0 to 6 fill slots 1 to 7
    // of nine and leave slot 8 empty, which is error 4. The lookup rows show that only indexes
    // from 1 to the slot count less one are searched.
    const struct {
        const char* name;
        const int* connections;
        int lookup, slot_count, shift;
        const int* seats;
        int seat_count;
        int* slots;
        int result, error;
    } rows[] = {
        {"one slot", nullptr, 0, 1, 1, seat0, 1, out, -1, 1},
        {"33 slots", nullptr, 0, 33, 1, seat0, 1, out, -1, 1},
        {"no seats", nullptr, 0, 2, 1, seat0, 0, out, -1, 1},
        {"nine seats", nullptr, 0, 10, 1, seats8, 9, out, -1, 1},
        {"no seat list", nullptr, 0, 2, 1, nullptr, 1, out, -1, 1},
        {"no output", nullptr, 0, 2, 1, seat0, 1, nullptr, -1, 1},
        {"lookup without connections", nullptr, 1, 2, 0, seat0, 1, out, -1, 1},
        {"negative seat", nullptr, 0, 2, 1, negative, 1, out, -1, 2},
        {"negative seat looked up", conn, 1, 3, 0, negative, 1, out, -1, 2},
        {"seat past the slots", nullptr, 0, 8, 1, seats8, 8, out, -1, 2},
        {"seven seats in nine slots", nullptr, 0, 9, 1, seats8, 7, out, -1, 4},
        {"connection of slot 0 is not looked at", conn, 1, 3, 0, conn, 1, out, -1, 2},
        {"the last slot is looked up", conn, 1, 3, 0, conn + 2, 1, out, -1, 4},
        {"a negative seat is not looked up", with_negative, 1, 3, 0, negative, 1, out, -1, 2},
        {"a connection past the slots is not looked at", past, 1, 3, 0, past + 3, 1, out, -1, 2},
        {"slot 1 left empty", nullptr, 0, 3, 1, seat1, 1, out, -1, 4},
    };
    for (const auto& r : rows) {
        // Set anew for each row, so a call that left the error unwritten could not pass on the
        // value of the row before.
        int error = -1;
        EXPECT_EQ(psx_ice_hub_map_seats(r.connections, r.lookup, r.slot_count, r.shift, r.seats, r.seat_count, r.slots,
                                        &error),
                  r.result)
            << r.name;
        EXPECT_EQ(error, r.error) << r.name;
    }
    // Eight seats over 32 slots cannot fill them; eight over nine can.
    int error = -1;
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 32, 1, seats8, 8, out, &error), -1);
    EXPECT_EQ(error, 4);
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 9, 1, seats8, 8, out, &error), 0);
    // Success writes 0 over the 4 left by the call before, so a caller may read the error after
    // either outcome.
    EXPECT_EQ(error, 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i + 1) << i;
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 9, 1, seats8, 8, out, nullptr), 0) << "no error wanted";
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 1, 1, seats8, 8, out, nullptr), -1);
    // A seat connected twice takes the first slot that names it.
    const int twice_connected[3] = {-1, 7, 7}, seven[1] = {7};
    // Cleared so that the 1 checked below must come from this call. The seat takes slot 1, then
    // slot 2 is found without a seat and the map is refused. The output can thus hold entries even
    // when the result is -1.
    out[0] = 0;
    EXPECT_EQ(psx_ice_hub_map_seats(twice_connected, 1, 3, 0, seven, 1, out, &error), -1);
    EXPECT_EQ(error, 4);
    EXPECT_EQ(out[0], 1);
    const int last[2] = {6, 7};
    EXPECT_EQ(psx_ice_hub_map_seats(conn, 1, 3, 0, last, 2, out, &error), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    // Codes 0 to 3 have a text of their own; the values -1 and 5 below, just outside the known
    // codes, fall back to "unknown".
    for (int code = 0; code <= 3; ++code) EXPECT_STRNE(psx_ice_hub_map_error_text(code), "unknown") << code;
    EXPECT_STREQ(psx_ice_hub_map_error_text(1), "bad arguments");
    EXPECT_STREQ(psx_ice_hub_map_error_text(2), "a connected seat holds no session slot");
    EXPECT_STREQ(psx_ice_hub_map_error_text(3), "two connections for one seat");
    EXPECT_STREQ(psx_ice_hub_map_error_text(0), "ok");
    EXPECT_STREQ(psx_ice_hub_map_error_text(-1), "unknown");
    EXPECT_STREQ(psx_ice_hub_map_error_text(5), "unknown");
}
