// Watch-table, trace-range and dispatch-observer commands over a real socket.
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_periphery_commands.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

class WatchCommands : public PolledDebugServer {
protected:
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
};

}  // namespace

TEST_F(WatchCommands, WatchSlotsAndTraceRanges)
{
    EXPECT_EQ(ask_json(R"({"cmd":"watch","addr":4096})")["addr"], "0x00001000");
    EXPECT_EQ(ask_json(R"({"cmd":"watch","addr":"80010000"})")["slot"], 1);
    for (int i = 0; i < 6; ++i) ask(R"({"cmd":"watch","addr":"80010000"})");
    EXPECT_EQ(ask_json(R"({"cmd":"watch","addr":"80010000"})")["error"], "all watchpoint slots full (max 8)");
    EXPECT_EQ(ask_json(R"({"cmd":"unwatch","addr":"1000"})")["ok"], true);
    EXPECT_EQ(ask_json(R"({"cmd":"unwatch","addr":"1000"})")["error"], "watchpoint not found");
    EXPECT_EQ(ask_json(R"({"cmd":"watch","addr":"2000"})")["slot"], 0);

    // The server starts with the default ranges; arming masks to physical addresses.
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_stats"})")["ranges"], 22);
    const json armed = ask_json(R"({"cmd":"wtrace_arm","lo":"80010000","hi":"80010010"})");
    EXPECT_EQ(armed, json::parse(R"({"id":0,"ok":true,"slot":22,"lo":"0x00010000","hi":"0x00010010"})"));
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_arm","hi":"10"})")["error"], "missing lo");
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_disarm","slot":23})")["error"], "invalid slot");
    ask(R"({"cmd":"wtrace_disarm","slot":0})");
    const json ranges = ask_json(R"({"cmd":"wtrace_ranges"})");
    EXPECT_EQ(ranges["count"], 22);
    EXPECT_EQ(ranges["ranges"][0]["lo"], "0x00079DF0");
    EXPECT_EQ(ranges["ranges"][21]["lo"], "0x00010000");
    ask(R"({"cmd":"wtrace_range","lo":"100","hi":"100"})");
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_ranges"})")["ranges"], json::array());
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_dump"})"),
              json::parse(R"({"id":0,"ok":true,"total":0,"available":0,"pc_lo":"0x00000000","pc_hi":"0xFFFFFFFF",
                              "entries":[],"emitted":0})"));

    // The read-trace list is written in pieces, one line each.
    EXPECT_EQ(ask(R"({"cmd":"rtrace_ranges"})"),
              "{\"id\":0,\"ok\":true,\"count\":2,\"ranges\":[\n"
              "{\"slot\":0,\"lo\":\"0x1F801800\",\"hi\":\"0x1F801804\"}\n,\n"
              "{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}\n]}\n");
    for (int i = 0; i < 6; ++i) ask(R"({"cmd":"rtrace_arm","lo":"0","hi":"4"})");
    EXPECT_EQ(ask_json(R"({"cmd":"rtrace_arm","lo":"0","hi":"4"})")["error"], "max ranges reached");
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_all_stats"})")["capacity"], 4194304);
}

TEST_F(WatchCommands, DispatchObserversCatchAndCount)
{
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_range","lo":"80010000","hi":"80010000"})")["error"], "invalid range");
    ask(R"({"cmd":"dirty_break_range","lo":"80010000","hi":"80020000"})");
    CPUState cpu{};
    cpu.gpr[31] = 0x80012340u;
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80000FFCu, &cpu), 0);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010008u, &cpu), 1);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010008u, &cpu), 0);  // one shot
    const json state = ask_json(R"({"cmd":"dirty_break_state"})");
    EXPECT_EQ(state["active"], false);
    EXPECT_EQ(state["hits"], 1);
    EXPECT_EQ(state["target"], "0x80010008");
    EXPECT_EQ(state["ra"], "0x80012340");
    ask(R"({"cmd":"dirty_break_range","lo":"80010000","hi":"80020000"})");
    const json rearmed = ask_json(R"({"cmd":"dirty_break_state"})");
    EXPECT_EQ(rearmed["hits"], 1);
    EXPECT_EQ(rearmed["target"], "0x00000000");

    // With the break cleared, the cycle watch alone keeps the dispatch path's hook in place.
    ask(R"({"cmd":"dirty_break_clear"})");
    const json cyc = ask_json(R"({"cmd":"cyc_watch","pc":"80010000","n":5000})");
    EXPECT_EQ(cyc["anchor_phys"], "0x00010000");
    EXPECT_EQ(cyc["region"], 0);
    EXPECT_EQ(cyc["max_hits"], 1024);
    EXPECT_EQ(ask_json(R"({"cmd":"cyc_watch","pc":"10000","n":0})")["max_hits"], 1);
    ASSERT_NE(g_diag_services.debug_server_dirty_break_maybe_pause, nullptr);
    g_diag_services.debug_server_dirty_break_maybe_pause(0x80010000u, nullptr);
    const json dump = ask_json(R"({"cmd":"cyc_watch_dump"})");
    EXPECT_EQ(dump["hits"], 1);
    EXPECT_EQ(dump["armed"], 0);  // switched off at its maximum
    EXPECT_EQ(dump["entries"][0]["pc"], "0x00010000");
    EXPECT_EQ(ask_json(R"({"cmd":"cyc_watch"})")["error"], "cyc_watch requires pc");

    EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_arm","pcs":"0x80010000 0x00010000"})")["n_pcs"], 1);
    // The sample limit "n" is 32 unless given, and kept to 1..64.
    for (const auto& [n, limit] : std::initializer_list<std::pair<const char*, int>>{
             {"", 32}, {R"(,"n":0)", 1}, {R"(,"n":64)", 64}, {R"(,"n":65)", 64}})
        EXPECT_EQ(ask_json(std::string(R"({"cmd":"pc_probe_arm","pcs":"0x80010000")") + n + "}")["sample_max"], limit)
            << n;
    EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_arm","pcs":"0"})")["error"],
              "pc_probe_arm needs pcs=... and/or vz_intro=1..5");
    const json preset = ask_json(R"({"cmd":"pc_probe_arm","vz_intro":7})");
    EXPECT_EQ(preset["n_pcs"], 9);
    EXPECT_EQ(preset["vz_intro"], 7);
    EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_dump"})")["slots"][0]["count"], 0);
}
