// Watch-table, trace-range and dispatch-observer commands over a real socket.
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_periphery_commands.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/hw/clock.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Sends watch, trace, break and probe commands to a polled debug server and checks the JSON
// replies, while dispatches are simulated by calling the observer function directly with a target
// address and optional registers. The dirty break and the cycle watch share that one observer and
// its hook pointer in g_diag_services, so tests that expect the pointer to be null first clear the
// other user. Server state, the frame counter and the cycle counter are globals, so tests compare
// hit counts with a starting value and put changed counters back.
class WatchCommands : public PolledDebugServer {
protected:
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
};

}  // namespace

TEST_F(WatchCommands, WatchSlotsAndTraceRanges)
{
    // A JSON number is taken by value and a string is read as hex, so 4096 and "1000" name the
    // same address. This watch takes slot 0.
    EXPECT_EQ(ask_json(R"({"cmd":"watch","addr":4096})")["addr"], "0x00001000");
    EXPECT_EQ(ask_json(R"({"cmd":"watch","addr":"80010000"})")["slot"], 1);
    // Repeated addresses are not merged: slots 0 and 1 are in use, and these six fill the
    // remaining ones of the eight.
    for (int i = 0; i < 6; ++i) ask(R"({"cmd":"watch","addr":"80010000"})");
    EXPECT_EQ(ask_json(R"({"cmd":"watch","addr":"80010000"})")["error"], "all watchpoint slots full (max 8)");
    EXPECT_EQ(ask_json(R"({"cmd":"unwatch","addr":"1000"})")["ok"], true);
    EXPECT_EQ(ask_json(R"({"cmd":"unwatch","addr":"1000"})")["error"], "watchpoint not found");
    // A freed slot is given out again before the table counts as full.
    EXPECT_EQ(ask_json(R"({"cmd":"watch","addr":"2000"})")["slot"], 0);

    // The server starts with the default ranges; arming masks to physical addresses.
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_stats"})")["ranges"], 22);
    // The 22 default ranges occupy slots 0 to 21, so the new one lands in 22.
    const json armed = ask_json(R"({"cmd":"wtrace_arm","lo":"80010000","hi":"80010010"})");
    EXPECT_EQ(armed, json::parse(R"({"id":0,"ok":true,"slot":22,"lo":"0x00010000","hi":"0x00010010"})"));
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_arm","hi":"10"})")["error"], "missing lo");
    // Slot 23 is one past the last range in use.
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_disarm","slot":23})")["error"], "invalid slot");
    // Removing slot 0 moves the later ranges down in order: the count drops from 23 to 22, and the
    // range just armed moves from slot 22 to 21.
    ask(R"({"cmd":"wtrace_disarm","slot":0})");
    const json ranges = ask_json(R"({"cmd":"wtrace_ranges"})");
    EXPECT_EQ(ranges["count"], 22);
    EXPECT_EQ(ranges["ranges"][0]["lo"], "0x00079DF0");
    EXPECT_EQ(ranges["ranges"][21]["lo"], "0x00010000");
    // Setting a single range replaces the whole list, and an empty one leaves no ranges at all.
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
    // Two default ranges and these six identical ones fill the table of eight, so the next request
    // is refused.
    for (int i = 0; i < 6; ++i) ask(R"({"cmd":"rtrace_arm","lo":"0","hi":"4"})");
    EXPECT_EQ(ask_json(R"({"cmd":"rtrace_arm","lo":"0","hi":"4"})")["error"], "max ranges reached");
    EXPECT_EQ(ask_json(R"({"cmd":"wtrace_all_stats"})")["capacity"], 4194304);
}

TEST_F(WatchCommands, DispatchObserversCatchAndCount)
{
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_range","lo":"80010000","hi":"80010000"})")["error"], "invalid range");
    // Hits are never reset by arming, so the test takes a baseline and checks only the difference.
    const uint64_t hits = ask_json(R"({"cmd":"dirty_break_state"})")["hits"];  // kept across tests
    ask(R"({"cmd":"dirty_break_range","lo":"80010000","hi":"80020000"})");
    CPUState cpu{};
    // Register 31 holds the return address, which the state reports as "ra".
    cpu.gpr[31] = 0x80012340u;
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80000FFCu, &cpu), 0);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010008u, &cpu), 1);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010008u, &cpu), 0);  // one shot
    const json state = ask_json(R"({"cmd":"dirty_break_state"})");
    EXPECT_EQ(state["active"], false);
    EXPECT_EQ(state["hits"], hits + 1);
    EXPECT_EQ(state["target"], "0x80010008");
    EXPECT_EQ(state["ra"], "0x80012340");
    // Arming again forgets the caught target but keeps the hit count.
    ask(R"({"cmd":"dirty_break_range","lo":"80010000","hi":"80020000"})");
    const json rearmed = ask_json(R"({"cmd":"dirty_break_state"})");
    EXPECT_EQ(rearmed["hits"], hits + 1);
    EXPECT_EQ(rearmed["target"], "0x00000000");

    // With the break cleared, the cycle watch alone keeps the dispatch path's hook in place.
    ask(R"({"cmd":"dirty_break_clear"})");
    // Without an end address the watch only counts its anchor, so region is 0. The limit of 5000
    // is cut down to 1024.
    const json cyc = ask_json(R"({"cmd":"cyc_watch","pc":"80010000","n":5000})");
    EXPECT_EQ(cyc["anchor_phys"], "0x00010000");
    EXPECT_EQ(cyc["region"], 0);
    EXPECT_EQ(cyc["max_hits"], 1024);
    // A limit of 0 is raised to 1, so the single dispatch below both records a hit and uses up the
    // watch.
    EXPECT_EQ(ask_json(R"({"cmd":"cyc_watch","pc":"10000","n":0})")["max_hits"], 1);
    ASSERT_NE(g_diag_services.debug_server_dirty_break_maybe_pause, nullptr);
    // The call goes through the installed hook, as the dispatch path does. The target 0x80010000
    // matches the anchor given as 10000 because both have the same physical address.
    g_diag_services.debug_server_dirty_break_maybe_pause(0x80010000u, nullptr);
    const json dump = ask_json(R"({"cmd":"cyc_watch_dump"})");
    EXPECT_EQ(dump["hits"], 1);
    EXPECT_EQ(dump["armed"], 0);  // switched off at its maximum
    EXPECT_EQ(dump["entries"][0]["pc"], "0x00010000");
    EXPECT_EQ(ask_json(R"({"cmd":"cyc_watch"})")["error"], "cyc_watch requires pc");

    // Both spellings mask to 0x00010000, so the second one is dropped as a duplicate.
    EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_arm","pcs":"0x80010000 0x00010000"})")["n_pcs"], 1);
    // The sample limit "n" is 32 unless given, and kept to 1..64.
    for (const auto& [n, limit] : std::initializer_list<std::pair<const char*, int>>{
             {"", 32}, {R"(,"n":0)", 1}, {R"(,"n":64)", 64}, {R"(,"n":65)", 64}})
        EXPECT_EQ(ask_json(std::string(R"({"cmd":"pc_probe_arm","pcs":"0x80010000")") + n + "}")["sample_max"], limit)
            << n;
    // Address 0 is not taken as a probe, which leaves the list empty and the request refused.
    EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_arm","pcs":"0"})")["error"],
              "pc_probe_arm needs pcs=... and/or vz_intro=1..5");
    const json preset = ask_json(R"({"cmd":"pc_probe_arm","vz_intro":7})");
    EXPECT_EQ(preset["n_pcs"], 9);
    EXPECT_EQ(preset["vz_intro"], 7);
    EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_dump"})")["slots"][0]["count"], 0);
}

// The break fires once for a target in [lo, hi) and keeps the caller's
// registers; the hook stays installed only while the break or the cycle watch can act.
TEST_F(WatchCommands, DirtyBreakFiresOnceInsideItsRangeAndKeepsTheCall)
{
    // An armed cycle watch would keep the hook installed after the break fires, and the null check
    // below would fail.
    ask(R"({"cmd":"cyc_watch_clear"})");
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_range","hi":"80020000"})")["error"], "missing lo");
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_range","lo":"80010000"})")["error"], "missing hi");
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_range","lo":"80020000","hi":"80010000"})")["error"], "invalid range");
    // The break keeps its bounds as given, unlike wtrace_arm, which masks them to physical
    // addresses.
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_range","lo":"80010000","hi":"80010100","id":7})"),
              json::parse(R"({"id":7,"ok":true,"active":true,"lo":"0x80010000","hi":"0x80010100"})"));
    EXPECT_NE(g_diag_services.debug_server_dirty_break_maybe_pause, nullptr);
    json armed = ask_json(R"({"cmd":"dirty_break_state"})");
    EXPECT_EQ(armed["active"], true);
    EXPECT_EQ(armed["lo"], "0x80010000");
    EXPECT_EQ(armed["hi"], "0x80010100");
    const uint64_t hits = armed["hits"];

    CPUState cpu{};
    // Each register holds its own number in the low byte, so a value in the reply tells which
    // register it came from: ra must end in 1F (31), sp in 1D (29), and a0 to a3 in 04 to 07.
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x11000000u + uint32_t(r);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010100u, &cpu), 0);  // hi is outside
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x8000FFFCu, &cpu), 0);
    const uint64_t saved_frame = s_frame_count;
    // The frame is 321 only during the call that fires, so the state must have stored it then and
    // cannot be reading the counter when asked.
    s_frame_count = 321;
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010000u, &cpu), 1);  // lo is inside
    s_frame_count = saved_frame;
    // The break is used up and no cycle watch is armed, so nothing needs the hook any more.
    EXPECT_EQ(g_diag_services.debug_server_dirty_break_maybe_pause, nullptr);
    // After firing, the state still shows the range that was armed, along with the registers
    // caught.
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_state","id":2})"),
              json::parse(R"({"id":2,"ok":true,"active":false,"lo":"0x80010000","hi":"0x80010100","hits":)" +
                          std::to_string(hits + 1) +
                          R"(,"target":"0x80010000","ra":"0x1100001F","a0":"0x11000004","a1":"0x11000005",
                             "a2":"0x11000006","a3":"0x11000007","sp":"0x1100001D","frame":321,"paused":false})"));

    // Without registers the call's fields read 0; a clear removes the hook.
    ask(R"({"cmd":"dirty_break_range","lo":"0","hi":"1"})");
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0, nullptr), 1);
    json bare = ask_json(R"({"cmd":"dirty_break_state"})");
    EXPECT_EQ(bare["ra"], "0x00000000");
    EXPECT_EQ(bare["a0"], "0x00000000");
    EXPECT_EQ(bare["a1"], "0x00000000");
    EXPECT_EQ(bare["a2"], "0x00000000");
    EXPECT_EQ(bare["a3"], "0x00000000");
    EXPECT_EQ(bare["sp"], "0x00000000");
    EXPECT_EQ(bare["hits"], hits + 2);
    ask(R"({"cmd":"dirty_break_range","lo":"0","hi":"10"})");
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_clear","id":3})"), json::parse(R"({"id":3,"ok":true})"));
    EXPECT_EQ(g_diag_services.debug_server_dirty_break_maybe_pause, nullptr);
    // Target 4 lies inside the range armed above, so the 0 comes from the clear and not from a
    // miss.
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(4, &cpu), 0);
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_break_state"})")["active"], false);
}

// The cycle watch counts dispatches of its anchor (by physical address, one per
// guest cycle), or with an end the cycles from anchor to end, up to its limit.
TEST_F(WatchCommands, CycleWatchTimesItsAnchorOrItsRegion)
{
    // With the break out of the way, the hook's presence depends on the cycle watch alone.
    ask(R"({"cmd":"dirty_break_clear"})");
    const uint64_t saved_cycle = psx_cycle_count;
    // Sets the clock, then dispatches one target by calling the function itself and not the hook
    // pointer, so it also works once the hook has been removed.
    const auto at = [](uint64_t cycle, uint32_t target) {
        psx_cycle_count = cycle;
        debug_server_dirty_break_maybe_pause(target, nullptr);
    };
    EXPECT_EQ(ask_json(R"({"cmd":"cyc_watch","pc":"80010000","n":3,"id":4})"),
              json::parse(R"({"id":4,"ok":true,"anchor":"0x80010000","anchor_phys":"0x00010000","end":"0x00000000",
                              "end_phys":"0x00000000","region":0,"max_hits":3})"));
    // Leaving out n gives the default of 16, not the 3 from the request before.
    EXPECT_EQ(ask_json(R"({"cmd":"cyc_watch","pc":"80010000"})")["max_hits"], 16);
    ask(R"({"cmd":"cyc_watch","pc":"80010000","n":3})");
    at(100, 0x80010004u);  // another target at the same cycle does not hide the anchor
    // 0xA0010000 and 0x80010000 share the physical address 0x00010000. The first counts at cycle
    // 100, and the second is skipped because that cycle already has its hit.
    at(100, 0xA0010000u);
    at(100, 0x80010000u);  // the same dispatch seen twice at one cycle
    at(150, 0x80010004u);
    at(200, 0x00010000u);
    ASSERT_NE(g_diag_services.debug_server_dirty_break_maybe_pause, nullptr);
    // In this mode "cycles" holds the clock value at the hit, here 100 and 200, and not the time
    // between hits.
    json two = ask_json(R"({"cmd":"cyc_watch_dump","id":5})");
    EXPECT_EQ(two, json::parse(R"({"id":5,"ok":true,"anchor":"0x80010000","anchor_phys":"0x00010000","end":"0x00000000",
                                   "end_phys":"0x00000000","region":0,"armed":1,"max_hits":3,"hits":2,"entries":[
                                   {"hit_index":0,"pc":"0x00010000","cycles":100},
                                   {"hit_index":1,"pc":"0x00010000","cycles":200}]})"))
        << two.dump();
    // The third hit reaches the limit, which disarms the watch and removes the hook, so the
    // dispatch at 400 is not recorded.
    at(300, 0x80010000u);
    at(400, 0x80010000u);
    json full = ask_json(R"({"cmd":"cyc_watch_dump"})");
    EXPECT_EQ(full["hits"], 3);
    EXPECT_EQ(full["armed"], 0);
    EXPECT_EQ(full["entries"].size(), 3u);
    EXPECT_EQ(g_diag_services.debug_server_dirty_break_maybe_pause, nullptr);

    // A region: from the anchor to the end, the anchor again inside it not restarting the count.
    json region = ask_json(R"({"cmd":"cyc_watch","pc":"80010000","end":"A0010010","n":2})");
    EXPECT_EQ(region["end"], "0x00010010");
    EXPECT_EQ(region["end_phys"], "0x00010010");
    EXPECT_EQ(region["region"], 1);
    // The end at 1000 has no open anchor and is ignored. The anchor at 1100 opens the region, the
    // one at 1150 changes nothing, and the end at 1250 records 1250 - 1100 = 150. The end at 1300
    // finds the region closed. The pair at 2000 and 2007 records 7, the second hit, which reaches
    // the limit and disarms the watch.
    at(1000, 0x80010010u);  // an end before any anchor
    at(1100, 0x80010000u);
    at(1150, 0x80010000u);
    at(1180, 0x80010008u);
    at(1250, 0x80010010u);
    at(1300, 0x80010010u);  // outside the region again
    at(2000, 0x80010000u);
    at(2007, 0x80010010u);
    json timed = ask_json(R"({"cmd":"cyc_watch_dump"})");
    EXPECT_EQ(timed["region"], 1);
    EXPECT_EQ(timed["armed"], 0);
    EXPECT_EQ(timed["hits"], 2);
    EXPECT_EQ(timed["entries"], json::parse(R"([{"hit_index":0,"pc":"0x00010010","cycles":150},
                                                {"hit_index":1,"pc":"0x00010010","cycles":7}])"))
        << timed.dump();

    // A clear forgets the watch but keeps its limit.
    ask(R"({"cmd":"cyc_watch","pc":"80010000","n":9})");
    // One hit out of nine gives the clear something to erase while the watch is still armed.
    at(5000, 0x80010000u);
    EXPECT_EQ(ask_json(R"({"cmd":"cyc_watch_clear","id":8})"), json::parse(R"({"id":8,"ok":true})"));
    EXPECT_EQ(g_diag_services.debug_server_dirty_break_maybe_pause, nullptr);
    json cleared = ask_json(R"({"cmd":"cyc_watch_dump"})");
    EXPECT_EQ(cleared["armed"], 0);
    EXPECT_EQ(cleared["hits"], 0);
    EXPECT_EQ(cleared["max_hits"], 9);
    EXPECT_EQ(cleared["anchor"], "0x00000000");
    EXPECT_EQ(cleared["entries"], json::array());
    psx_cycle_count = saved_cycle;
}

// Probe lists: each preset names its own addresses, lists take any separator,
// and a dump reports every slot; a clear keeps the sample limit.
TEST_F(WatchCommands, PcProbesArmFromPresetsAndListsAndClear)
{
    // Counts alone do not tell the presets apart, as several share 8 or 9, so the second address
    // is checked as well.
    const struct {
        int preset;
        int count;
        const char* second;
    } presets[] = {{1, 9, "0x00044C80"}, {2, 8, "0x000440A0"}, {3, 8, "0x0006A564"},
                   {4, 9, "0x00023094"}, {5, 8, "0x0006AB58"}, {6, 9, "0x00044C80"}};
    for (const auto& p : presets) {
        // Each request replaces the previous list: after the nine probes of preset 1, preset 2
        // reports 8 and not 17.
        json reply = ask_json("{\"cmd\":\"pc_probe_arm\",\"vz_intro\":" + std::to_string(p.preset) + "}");
        EXPECT_EQ(reply["n_pcs"], p.count) << p.preset;
        EXPECT_EQ(reply["armed"], 1) << p.preset;
        EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_dump"})")["slots"][1]["pc"], p.second) << p.preset;
    }
    // The eight preset addresses come first, then the listed ones. Four are listed, but 0x80044580
    // masks to an address the preset already holds, so the total is 8 + 3 = 11.
    json both = ask_json(R"({"cmd":"pc_probe_arm","vz_intro":2,"pcs":"0x80044580,0x12340 0x23450, 0xA0034560","n":5,"id":3})");
    EXPECT_EQ(both, json::parse(R"({"id":3,"ok":true,"armed":1,"n_pcs":11,"sample_max":5,"vz_intro":2})"));
    json dump = ask_json(R"({"cmd":"pc_probe_dump","id":4})");
    EXPECT_EQ(dump["armed"], 1);
    EXPECT_EQ(dump["n_pcs"], 11);
    EXPECT_EQ(dump["sample_max"], 5);
    EXPECT_EQ(dump["samples_n"], 0);
    ASSERT_EQ(dump["slots"].size(), 11u);
    EXPECT_EQ(dump["slots"][10], json::parse(R"({"pc":"0x00034560","count":0,"t0_zero":0,"t0_nonzero":0,
        "last_t0":"0x00000000","last_fp":"0x00000000","last_v0":"0x00000000","last_mode":"0x00000000",
        "last_depth":"0x00000000","last_ot_base":"0x00000000","last_ot_index":"0x00000000","last_frame":0})"));
    // Slot 8 is the first after the preset, and it holds the second listed address because the
    // first was a duplicate. The last listed address therefore ends up in slot 10, masked from
    // 0xA0034560.
    EXPECT_EQ(dump["slots"][8]["pc"], "0x00012340");
    EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_clear","id":6})"), json::parse(R"({"id":6,"ok":true})"));
    json cleared = ask_json(R"({"cmd":"pc_probe_dump"})");
    EXPECT_EQ(cleared["armed"], 0);
    EXPECT_EQ(cleared["n_pcs"], 0);
    EXPECT_EQ(cleared["sample_max"], 5);
    EXPECT_EQ(cleared["slots"], json::array());
    // Preset 0 counts as no preset, so without a list there is nothing to arm.
    EXPECT_EQ(ask_json(R"({"cmd":"pc_probe_arm","vz_intro":0})")["error"],
              "pc_probe_arm needs pcs=... and/or vz_intro=1..5");
}
