// The netplay wording and decisions: start failures with their report form,
// LAN join lines, the transport and the relay hub's seat map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "netplay/netplay_texts.h"

namespace {

std::string failure(int code, const char* bind, int stage, int error, const char* text, bool report = false,
                    const char* peer = "")
{
    char out[512];
    (report ? netplay_start_failure_report_text : netplay_start_failure_text)(code, 1, bind, peer, stage, error, text,
                                                                               out, sizeof out);
    return out;
}

}  // namespace

TEST(NetplayTexts, StartFailures)
{
    EXPECT_EQ(failure(-3, "192.168.1.5:7777", 1, 48, ""),
              "Netplay could not open UDP port 7777 on 192.168.1.5 (system error 48). Another program or the operating "
              "system holds that port. Choose another port and start again.");
    EXPECT_NE(failure(-3, ":7777", 1, 13, "").find("port 7777 on 0.0.0.0 (system error 13). The operating system"),
              std::string::npos);
    EXPECT_EQ(failure(-3, "10.0.0.2:7777", 1, 99, "", true),
              "Netplay could not listen on (address) (system error 99). That address is not one of this computer's "
              "addresses. Check the listen address and start again.");
    EXPECT_EQ(failure(-3, "10.0.0.2:123456", 2, 0, "", true),
              "Netplay could not start: \"(address)\" is not an address and a port to listen on.");
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 1, 5, "Input/output error"),
              "Netplay could not open UDP port 5 on 1.2.3.4 (system error 5: Input/output error).");
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 3, 5, "has\ta tab"), "Netplay could not open a network socket (system error 5).");
    EXPECT_EQ(failure(-3, "1.2.3.4:5", 3, 5, std::string(81, 'x').c_str()),
              "Netplay could not open a network socket (system error 5).");
    EXPECT_EQ(failure(-3, "b", 4, 0, "", false, "peer:1"),
              "Netplay could not start: the other player's address \"peer:1\" could not be used.");
    EXPECT_EQ(failure(-4, "", 0, 0, ""), "Netplay could not start the online connection.");

    // The report form keeps a port of one to five digits and never an address.
    struct Report {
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
        {"10.0.0.2", "", 9, "Netplay could not start its connection on (address)."},
        {"10.0.0.2:7777", "", 9, "Netplay could not start its connection on (address):7777."},
        {"b:1", "192.168.1.9:7000", 4, "Netplay could not start: the other player's address \"(address)\" could not be used."},
        {"b:1", "", 4, "Netplay could not start: the other player's address \"\" could not be used."},
    };
    for (const Report& r : reports) EXPECT_EQ(failure(-3, r.bind, r.stage, 0, "", true, r.peer), r.text) << r.bind;
    EXPECT_EQ(failure(-3, "10.0.0.2:7777", 1, 48, "", true),
              "Netplay could not open UDP port 7777 on (address) (system error 48). Another program or the operating "
              "system holds that port. Choose another port and start again.");
    EXPECT_EQ(failure(-9, "", 0, 0, ""), "Netplay could not start (code -9).");
    char out[128];
    netplay_start_failure_text(-3, 0, "", "", 1, 0, "", out, sizeof out);
    EXPECT_STREQ(out, "This build has no netplay: it was built without the netplay library.");
    EXPECT_EQ(netplay_exit_reason_text("netplay_load_stall"),
              std::string("The match ended: loading the shared save state timed out."));
    EXPECT_EQ(netplay_exit_reason_text("other"), nullptr);
}

TEST(NetplayTexts, SeatsBootSwitchesAndJoinLines)
{
    char out[200];
    EXPECT_EQ(netplay_seat_refusal(0, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    const std::pair<int, const char*> devices[] = {
        {1, "PS1 Mouse"}, {2, "neGcon"}, {3, "GunCon"}, {4, "device that is not a pad"}, {-1, "device that is not a pad"}};
    for (const auto& [type, word] : devices) {
        std::strcpy(out, "old");
        EXPECT_EQ(netplay_seat_refusal(type, 2, out, sizeof out), 1) << type;
        EXPECT_EQ(std::string(out), std::string("Netplay needs a pad or the keyboard: port 2 is set to a ") + word +
                                        ". Change the controller for that port and start again.");
    }
    std::strcpy(out, "old");
    EXPECT_EQ(netplay_seat_refusal(0, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "") << "cleared";

    const int match[3] = {5, 0, 1};
    int local[3] = {1, 0, 1};
    EXPECT_EQ(netplay_boot_mode_settle(match, local), 0);
    local[1] = 7;
    EXPECT_EQ(netplay_boot_mode_settle(match, local), 1);
    EXPECT_EQ(local[1], 0);
    EXPECT_EQ(netplay_boot_mismatch_final(0xFFFFFFF0u, 0x10u, 0x20u), 1) << "the clock wraps";
    EXPECT_EQ(netplay_boot_mismatch_final(0, 100, 1), 0);

    const char* join = "1\n2\n3\n4\n5\n6\n 1.2\r\nCaf\xC3\xA9\x01\n";
    netplay_lan_join_version(join, out, sizeof out);
    EXPECT_STREQ(out, " 1.2");
    netplay_lan_join_game(join, out, sizeof out);
    EXPECT_STREQ(out, "Caf\xC3\xA9?");
    netplay_lan_join_version("1\n2\n3\n4\n5\n6", out, sizeof out);
    EXPECT_STREQ(out, "") << "six lines: no version";
    EXPECT_EQ(netplay_lan_version_ok(" 1.2\r\n", "1.2"), 1);
    EXPECT_EQ(netplay_lan_version_ok("", "dev"), 1);
    EXPECT_EQ(netplay_lan_game_ok("", ""), 0);
    EXPECT_EQ(netplay_lan_game_ok("Brinefall 2 ", "Brinefall 2"), 1);
}

TEST(NetplayTexts, TransportAndSeatMap)
{
    EXPECT_EQ(psx_transport_decide(1, 1, 0, 0, 0, 0, 1), 2);
    EXPECT_EQ(psx_transport_decide(2, 1, 0, 0, 0, 0, 1), -1);
    EXPECT_EQ(psx_transport_decide(1, 0, 1, 0, 0, 0, 1), 0);
    EXPECT_EQ(psx_transport_decide(1, 0, 0, 1, 0, 0, 1), -1);
    EXPECT_EQ(psx_transport_decide(1, 0, 0, 0, 1, 1, 1), 0);
    EXPECT_EQ(psx_transport_decide(1, 0, 0, 0, 0, 0, 1), 1);
    EXPECT_EQ(psx_transport_decide(1, 0, 0, 0, 0, 0, 0), 0);

    int out[8] = {}, error = -1;
    const int zero[1] = {0}, twice[2] = {0, 0};
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 2, 1, zero, 1, out, &error), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 2, 0, zero, 1, out, &error), -1);
    EXPECT_EQ(error, 2);
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 3, 1, twice, 2, out, &error), -1);
    EXPECT_EQ(error, 3);
    EXPECT_EQ(psx_ice_hub_map_seats(nullptr, 0, 3, 1, zero, 1, out, &error), -1);
    EXPECT_EQ(error, 4);
    const int connections[3] = {-1, 42, 7}, seats[2] = {7, 42};
    EXPECT_EQ(psx_ice_hub_map_seats(connections, 1, 3, 0, seats, 2, out, &error), 0);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 1);
    EXPECT_STREQ(psx_ice_hub_map_error_text(4), "a session slot has no connection");
    EXPECT_STREQ(psx_ice_hub_map_error_text(9), "unknown");
}
