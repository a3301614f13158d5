// The disc, loading, runtime-menu and dispatch commands against the records
// they read and a host double in the session hooks: each hook sees what the
// command asked, each reply shows what the host and the rings answered.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_session_hooks.h"
#include "diagnostics/dispatch_rings.h"
#include "diagnostics/guest_records.h"
#include "diagnostics/rings.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/native/fntrace.h"
#include "tests/support/polled_debug_server.h"

extern "C" {
// These declarations are written by hand with C linkage. Their types and array sizes must agree
// with the definitions, since the linker doesn't compare them.
extern uint32_t g_cd_int_overwrite_count;
extern uint32_t g_cd_int_overwrite_first[3];
extern uint32_t g_cd_int_overwrite_last[3];
}

namespace {

using nlohmann::json;

// The host double: the calls it saw and the answers it gives.
struct Host {
    std::vector<std::pair<int, int>> cycles;  // disc, origin
    // 0 stands for a completed cycle; the commands answer ok false for the other values tried
    // here.
    int cycle_result = 0;
    int discs = 0, mounted = 0;
    // Discs are numbered from 1, so paths[0] belongs to disc 1.
    std::vector<std::string> paths;
    // Kept oldest first, the order in which the hook hands them out.
    std::vector<DebugTrayEvent> events;
    // Set apart from the size of the list, so a test can tell whether a reply shows the host's
    // total or merely counts the events it received.
    uint64_t events_total = 0;
    // Holds each value passed to the hooks, including the -1 that asks without switching.
    std::vector<int> turbo_sets, sink_sets;
    int turbo = 0, sink = 0, sink_active = 0;
    uint64_t turbo_frames = 0;
    // The results start at 1, meaning the host accepts, and a test sets one to 0 to see the
    // refusal.
    int menu_open_result = 1, menu_is_open = 0, menu_selected = 0, menu_insert_result = 1, menu_select_result = 1;
    int menu_closes = 0;
    std::vector<int> menu_selects, menu_inputs, menu_repeats;
};
// The hook lambdas capture nothing and reach the double through this pointer, so it must be set
// whenever a command can call them.
Host* h = nullptr;

DebugSessionHooks host_hooks()
{
    // Starts from empty hooks and fills in the whole double. Tests call this again to restore
    // hooks they have set to null.
    DebugSessionHooks k{};
    k.disc_tray_cycle = [](int disc, int origin) {
        h->cycles.push_back({disc, origin});
        return h->cycle_result;
    };
    k.disc_count = [] { return h->discs; };
    k.mounted_disc = [] { return h->mounted; };
    // Gives null for a number outside the roster and for an empty path. The pointer refers to the
    // string in the list, so it holds only until that list is changed.
    k.disc_path = [](int d) { return d >= 1 && size_t(d) <= h->paths.size() && !h->paths[size_t(d - 1)].empty()
                                         ? h->paths[size_t(d - 1)].c_str()
                                         : nullptr; };
    k.disc_tray_events = [](DebugTrayEvent* out, int max, uint64_t* total) {
        const int n = std::min<int>(max, int(h->events.size()));
        // Copies the newest n events, oldest of them first. With two events and room for one,
        // out[0] is events[1], which is what a caller that wants just the latest result needs.
        for (int i = 0; i < n; ++i) out[i] = h->events[h->events.size() - size_t(n) + size_t(i)];
        *total = h->events_total;
        return n;
    };
    // Only origin 3 has a name of its own here, so a reply that shows "debug_select" proves that
    // the event's origin reached the hook.
    k.tray_origin_name = [](uint32_t o) { return o == 3 ? "debug_select" : "menu"; };
    k.tray_result_name = [](uint32_t r) { return r == 0 ? "ok" : "refused"; };
    // Records the request in any case, but changes the switch only for values of 0 or more. The
    // answer is the state after the call, so -1 reads it.
    k.turbo_loads = [](int set) {
        h->turbo_sets.push_back(set);
        if (set >= 0) h->turbo = set;
        return h->turbo;
    };
    k.turbo_frames = [] { return h->turbo_frames; };
    // Works like the switch above, with a second answer through the pointer: whether the sink is
    // active is independent of whether it is enabled.
    k.turbo_audio_sink = [](int set, int* active) {
        h->sink_sets.push_back(set);
        if (set >= 0) h->sink = set;
        *active = h->sink_active;
        return h->sink;
    };
    k.menu_open = [] { return h->menu_open_result; };
    k.menu_close = [] { ++h->menu_closes; };
    k.menu_is_open = [] { return h->menu_is_open; };
    // Records the code and the repeat flag in parallel lists, so an input dropped before it
    // reaches the host leaves no entry in either.
    k.menu_input = [](int code, int repeat) {
        h->menu_inputs.push_back(code);
        h->menu_repeats.push_back(repeat);
        return 1;
    };
    k.menu_select_disc = [](int n) {
        h->menu_selects.push_back(n);
        return h->menu_select_result;
    };
    k.menu_selected_disc = [] { return h->menu_selected; };
    k.menu_insert = [] { return h->menu_insert_result; };
    return k;
}

class SessionCommands : public PolledDebugServer {
protected:
    void SetUp() override
    {
        // The fixture is built anew for every test, so the double starts with its default answers.
        // The pointer is set before the hooks that use it are installed.
        h = &host_;
        g_debug_session_hooks = host_hooks();
    }
    void TearDown() override
    {
        // The hooks go first, so none is left installed once the pointer they use is null.
        g_debug_session_hooks = {};
        h = nullptr;
    }
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
    Host host_;
};

using DiscCommands = SessionCommands;
using DispatchCommands = SessionCommands;

TEST_F(DiscCommands, ReadLogListsTheNewestTransfersInsideTheirBounds)
{
    // The transfer log outlives a single test, so the totals are checked against the count from
    // before.
    const uint64_t before = cd_dma_log_get_total();
    // The destination carries the low byte of the sector number, which ties each address to its
    // entry: sector 20 gives 0x80100014 and sector 100 gives 0x80100064.
    for (const int32_t lba : {16, 17, 20, 100}) dma::debug_cd_log(lba, 0x80100000u + uint32_t(lba & 0xFF), 2048);
    ASSERT_EQ(cd_dma_log_get_total(), before + 4);
    const auto lbas = [](const json& reply) {
        std::vector<int> out;
        for (const json& e : reply["entries"]) out.push_back(e["lba"].get<int>());
        return out;
    };
    // The tail picks the newest two transfers, yet they are listed oldest first.
    EXPECT_EQ(ask(R"({"cmd":"cd_read_log","id":2,"tail":2})"),
              "{\"id\":2,\"ok\":true,\"total\":" + std::to_string(before + 4) +
                  ",\"count\":2,\"entries\":[{\"lba\":20,\"dest\":\"0x80100014\",\"size\":2048},"
                  "{\"lba\":100,\"dest\":\"0x80100064\",\"size\":2048}]}\n");
    EXPECT_EQ(lbas(ask_json(R"({"cmd":"cd_read_log","tail":4})")), (std::vector<int>{16, 17, 20, 100}));
    EXPECT_EQ(ask_json(R"({"cmd":"cd_read_log","tail":4})")["count"], 4);
    // Both sector bounds are inclusive: 17 stays with lba_lo 17, 20 stays with lba_hi 20, and
    // equal bounds select a single sector.
    EXPECT_EQ(lbas(ask_json(R"({"cmd":"cd_read_log","tail":4,"lba_lo":17})")), (std::vector<int>{17, 20, 100}));
    EXPECT_EQ(lbas(ask_json(R"({"cmd":"cd_read_log","tail":4,"lba_hi":20})")), (std::vector<int>{16, 17, 20}));
    EXPECT_EQ(lbas(ask_json(R"({"cmd":"cd_read_log","tail":4,"lba_lo":17,"lba_hi":17})")), (std::vector<int>{17}));
    // The tail is taken first and the cap then stops the listing from its old end, so 16 and 17
    // are shown and not the two newest.
    EXPECT_EQ(lbas(ask_json(R"({"cmd":"cd_read_log","tail":4,"max_entries":2})")), (std::vector<int>{16, 17}));
    // A negative tail selects nothing and still gets a regular reply with an empty list.
    const json none = ask_json(R"({"cmd":"cd_read_log","tail":-4})");
    EXPECT_EQ(none["count"], 0);
    EXPECT_EQ(none["entries"], json::array());

    // Past the log's size the oldest held transfer comes first.
    dma::debug_cd_log(0, 0x80100000u, 2048);  // the disc's first sector is listed like any other
    EXPECT_EQ(lbas(ask_json(R"({"cmd":"cd_read_log","tail":1})")), (std::vector<int>{0}));
    // Writes as many transfers as the log can hold, which pushes out everything before them and
    // leaves sector 1000 as the oldest.
    for (uint32_t i = 0; i < CD_DMA_LOG_ENTRIES; ++i) dma::debug_cd_log(int32_t(1000 + i), 0x80000000u, 4);
    const json wrapped = ask_json(R"({"cmd":"cd_read_log","tail":1000000,"max_entries":1})");
    // A tail beyond the log's size is cut down to it. The count tells how many transfers the tail
    // covers, not how many max_entries lets through: the list holds just one here.
    EXPECT_EQ(wrapped["count"], CD_DMA_LOG_ENTRIES);
    EXPECT_EQ(lbas(wrapped), (std::vector<int>{1000}));
    // Without a tail the newest 256 transfers are covered.
    EXPECT_EQ(ask_json(R"({"cmd":"cd_read_log"})")["count"], 256);
}

TEST_F(DiscCommands, TrayLogSelectAndReinsertGoThroughTheHost)
{
    EXPECT_EQ(ask(R"({"cmd":"disc_tray_log","id":3})"), "{\"id\":3,\"ok\":true,\"total\":0,\"events\":[]}\n");
    // The fields are seq, cycle, origin, requested disc, disc before, disc after, result and
    // rewind_dropped. The second event has origin 3 and result 1, which the double names
    // "debug_select" and "refused".
    host_.events = {{4, 1000, 1, 2, 1, 2, 0, 0}, {5, 2000, 3, 1, 2, 1, 1, 3}};
    host_.events_total = 6;
    EXPECT_EQ(ask_json(R"({"cmd":"disc_tray_log"})"),
              json::parse(R"({"id":0,"ok":true,"total":6,"events":[
        {"seq":4,"cycle":1000,"origin":"menu","requested":2,"from":1,"to":2,"result":"ok","rewind_dropped":0},
        {"seq":5,"cycle":2000,"origin":"debug_select","requested":1,"from":2,"to":1,"result":"refused","rewind_dropped":3}]})"));
    // The naming hooks are optional: without them the events are still listed, with "unknown" for
    // both names.
    g_debug_session_hooks.tray_origin_name = nullptr;
    g_debug_session_hooks.tray_result_name = nullptr;
    const json unnamed = ask_json(R"({"cmd":"disc_tray_log"})");
    EXPECT_EQ(unnamed["events"][0]["origin"], "unknown");
    EXPECT_EQ(unnamed["events"][0]["result"], "unknown");

    // A roster of one disc is listed; without the roster's count, refused.
    host_.discs = 1;
    EXPECT_EQ(ask_json(R"({"cmd":"disc_select"})")["count"], 1);
    // A host that can't give the number of discs is treated like one without a roster.
    g_debug_session_hooks.disc_count = nullptr;
    EXPECT_EQ(ask_json(R"({"cmd":"disc_select"})")["error"], "no multi-disc roster registered");
    // Brings back the hook just removed, so the refusal that follows comes from a count of 0 and
    // not from the missing hook.
    g_debug_session_hooks = host_hooks();
    host_.discs = 0;
    // No roster: refused, nothing cycled.
    EXPECT_EQ(ask(R"({"cmd":"disc_select","id":4,"n":1})"),
              "{\"id\":4,\"ok\":false,\"error\":\"no multi-disc roster registered\"}\n");
    host_.discs = 2;
    host_.mounted = 1;
    // The hook gives null for the empty second path, and the reply has to show it as an empty
    // string and keep the disc's place in the list.
    host_.paths = {"/discs/one.cue", ""};
    // These figures come from the drive itself and not from the double, so the expected text is
    // built from its current state.
    const std::string tail = std::string(",\"has_disc\":") + (cdrom_has_disc() ? "true" : "false") +
                             ",\"sectors\":" + std::to_string(cdrom_mounted_sector_count()) +
                             ",\"tracks\":" + std::to_string(cdrom_mounted_track_count()) + "}\n";
    EXPECT_EQ(ask(R"({"cmd":"disc_select","id":5})"),
              "{\"id\":5,\"ok\":true,\"count\":2,\"selected\":1,\"discs\":[\"/discs/one.cue\",\"\"]" + tail);
    EXPECT_TRUE(host_.cycles.empty()) << "n 0 only lists the roster";
    // A nonzero n goes to the host as the disc number with origin 3. The reply is ok when the host
    // answers 0, so the 7 set next turns the same command into a failure.
    EXPECT_EQ(ask_json(R"({"cmd":"disc_select","n":2})")["ok"], true);
    host_.cycle_result = 7;
    EXPECT_EQ(ask_json(R"({"cmd":"disc_select","n":1})")["ok"], false);
    // The refused change was passed on as well, and the earlier listings added nothing.
    EXPECT_EQ(host_.cycles, (std::vector<std::pair<int, int>>{{2, 3}, {1, 3}}));
    // Paths and the mounted disc are optional for a listing: without their hooks the two discs
    // keep their places with empty names and the selected number is 0.
    g_debug_session_hooks.disc_path = nullptr;
    g_debug_session_hooks.mounted_disc = nullptr;
    const json bare = ask_json(R"({"cmd":"disc_select"})");
    EXPECT_EQ(bare["discs"], (json{"", ""}));
    EXPECT_EQ(bare["selected"], 0);
    // Without the cycle hook even a plain listing is refused, although the count is still
    // available.
    g_debug_session_hooks.disc_tray_cycle = nullptr;
    EXPECT_EQ(ask_json(R"({"cmd":"disc_select"})")["error"], "no multi-disc roster registered");
    // With no source of events the log reads as empty and isn't an error.
    g_debug_session_hooks.disc_tray_events = nullptr;
    EXPECT_EQ(ask(R"({"cmd":"disc_tray_log","id":4})"), "{\"id\":4,\"ok\":true,\"total\":0,\"events\":[]}\n");

    // The cycle hook is still missing here, so nothing can be reinserted. The reply says ok false
    // without an error text and still tells whether a disc is present.
    EXPECT_EQ(ask(R"({"cmd":"cd_reinsert","id":6})"),
              std::string("{\"id\":6,\"ok\":false,\"has_disc\":") + (cdrom_has_disc() ? "true" : "false") + "}\n");
    g_debug_session_hooks = host_hooks();
    host_.cycles.clear();
    host_.cycle_result = 0;
    EXPECT_EQ(ask_json(R"({"cmd":"cd_reinsert"})")["ok"], true);
    host_.cycle_result = 2;
    EXPECT_EQ(ask_json(R"({"cmd":"cd_reinsert"})")["ok"], false);
    // Reinserting goes through the same host call as selecting, with disc 0 and origin 4, so the
    // host can tell the two apart.
    EXPECT_EQ(host_.cycles, (std::vector<std::pair<int, int>>{{0, 4}, {0, 4}}));
}

// Without a native module that watches for them there are no overwrites: the
// power-on figures, seen only in a process of their own.
TEST_F(DiscCommands, NoOverwritesAreCountedAtPowerOn)
{
    // The threadsafe style starts the binary again for the child, which asks before any other test
    // could have written the counters. The comparison itself becomes the exit code, since the
    // parent can't see the child's reply.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(ask(R"({"cmd":"cd_overwrite","id":1})") ==
                                   "{\"id\":1,\"ok\":true,\"overwrites\":0,\"first\":{\"prev_int\":0,\"new_int\":0,"
                                   "\"frame\":0},\"last\":{\"prev_int\":0,\"new_int\":0,\"frame\":0}}\n"
                               ? 0
                               : 1),
                testing::ExitedWithCode(0), "");
}

TEST_F(DiscCommands, OverwritesAndTheTurboSwitches)
{
    g_cd_int_overwrite_count = 3;
    // The three words are the previous interrupt, the new interrupt and the frame. The values
    // differ between the first and last record wherever a mix-up has to be noticed.
    const uint32_t first[3] = {1, 2, 30}, last[3] = {3, 1, 90};
    std::copy(first, first + 3, g_cd_int_overwrite_first);
    std::copy(last, last + 3, g_cd_int_overwrite_last);
    EXPECT_EQ(ask(R"({"cmd":"cd_overwrite","id":7})"),
              "{\"id\":7,\"ok\":true,\"overwrites\":3,\"first\":{\"prev_int\":1,\"new_int\":2,\"frame\":30},"
              "\"last\":{\"prev_int\":3,\"new_int\":1,\"frame\":90}}\n");
    // These are globals of the process, so they are set back to zero for the tests that follow.
    g_cd_int_overwrite_count = 0;
    std::fill(g_cd_int_overwrite_first, g_cd_int_overwrite_first + 3, 0u);
    std::fill(g_cd_int_overwrite_last, g_cd_int_overwrite_last + 3, 0u);

    // 0 and 1 switch; anything else, or nothing, keeps.
    host_.turbo_frames = 77;
    // The enabled figure is the host's answer after the switch. The load and game flags aren't
    // under the double's control, so they are compared with the live functions.
    const json on = ask_json(R"({"cmd":"turbo_loads","id":8,"n":1})");
    EXPECT_EQ(on, (json{{"id", 8}, {"ok", true}, {"enabled", 1}, {"load_active", cdrom_load_in_progress() ? 1 : 0},
                        {"game_started", fntrace_is_game_started() ? 1 : 0}, {"turbo_frames", 77}}));
    // A read burst of this frame is a load under way; a game that has started is shown.
    cdrom::burst_note_sector(1, 1);
    // The started flag is shared by the whole process. It is saved, forced to 1 for one command
    // and put back as soon as the reply is held.
    const int32_t started = fntrace_is_game_started();
    fntrace_restore_game_started(1);
    const json loading = ask_json(R"({"cmd":"turbo_loads"})");
    fntrace_restore_game_started(started);
    EXPECT_EQ(loading["load_active"], 1);
    EXPECT_EQ(loading["game_started"], 1);
    ask(R"({"cmd":"turbo_loads","n":2})");
    ask(R"({"cmd":"turbo_loads"})");
    EXPECT_EQ(ask_json(R"({"cmd":"turbo_loads","n":0})")["enabled"], 0);
    // Five commands reached the host: 1, the plain query during the load, the out-of-range 2,
    // another plain query and 0. The three in the middle all arrive as -1, so the host needs no
    // range check of its own.
    EXPECT_EQ(host_.turbo_sets, (std::vector<int>{1, -1, -1, -1, 0}));

    host_.sink_active = 1;
    const uint64_t frames = g_turbo_audio_sink_frames;
    // The discarded frames come from the audio output's counter, read beforehand, while enabled
    // and active come from the host.
    EXPECT_EQ(ask(R"({"cmd":"turbo_audio_sink","id":9,"n":1})"),
              "{\"id\":9,\"ok\":true,\"enabled\":1,\"active\":1,\"discarded_spu_frames\":" + std::to_string(frames) +
                  "}\n");
    ask(R"({"cmd":"turbo_audio_sink","n":-1})");
    EXPECT_EQ(host_.sink_sets, (std::vector<int>{1, -1}));

    // With no hooks the request to switch on has nothing to act on, so the replies give 0 for
    // every state and count.
    g_debug_session_hooks = {};
    EXPECT_EQ(ask_json(R"({"cmd":"turbo_loads","n":1})")["enabled"], 0);
    EXPECT_EQ(ask_json(R"({"cmd":"turbo_loads"})")["turbo_frames"], 0);
    const json off = ask_json(R"({"cmd":"turbo_audio_sink","n":1})");
    EXPECT_EQ(off["enabled"], 0);
    EXPECT_EQ(off["active"], 0);
}

TEST_F(DiscCommands, LoadTransitionsListTheNewestEdgesOldestFirst)
{
    const uint64_t before = load_transition_total();
    for (uint32_t i = 0; i < 3; ++i) {
        // The fields are frame, host_ms, load_run, read, load and turbo. For i = 2 that gives
        // frame 102, 5002 ms, run 2, read 0, load 1 and turbo 1, which the reply lists in another
        // order.
        const LoadTransitionRecord r{100 + i, 5000 + i, uint16_t(i), uint8_t(i & 1), 1, uint8_t(i == 2)};
        load_transition_note(&r);
    }
    const uint64_t total = before + 3;
    // Sequence numbers start at 0, so the newest edge is total - 1. With a total of 3, a count of
    // 2 lists edges 1 and 2.
    EXPECT_EQ(ask(R"({"cmd":"load_transitions","id":2,"count":2})"),
              "{\"id\":2,\"ok\":true,\"total\":" + std::to_string(total) + ",\"edges\":[{\"seq\":" +
                  std::to_string(total - 2) +
                  ",\"frame\":101,\"host_ms\":5001,\"read\":1,\"load\":1,\"turbo\":0,\"load_run\":1},{\"seq\":" +
                  std::to_string(total - 1) +
                  ",\"frame\":102,\"host_ms\":5002,\"read\":0,\"load\":1,\"turbo\":1,\"load_run\":2}]}\n");
    // A count of 0 is raised to 1, so the newest edge is still shown.
    EXPECT_EQ(ask_json(R"({"cmd":"load_transitions","count":0})")["edges"].size(), 1u);
    EXPECT_EQ(ask_json(R"({"cmd":"load_transitions","count":0})")["edges"][0]["frame"], 102);

    // Fills the whole ring, so the edges noted above are gone and frame 1000 is the oldest one
    // left. Sequence numbers keep counting through this.
    for (uint32_t i = 0; i < kLoadTransitionRingSize; ++i) {
        const LoadTransitionRecord r{1000 + i, 0, 0, 0, 0, 0};
        load_transition_note(&r);
    }
    const json all = ask_json(R"({"cmd":"load_transitions","count":100000})");
    ASSERT_EQ(all["edges"].size(), kLoadTransitionRingSize);
    EXPECT_EQ(all["edges"][0]["frame"], 1000);
    EXPECT_EQ(all["edges"].back()["seq"], total + kLoadTransitionRingSize - 1);
    // Without a count the newest 128 edges are listed.
    EXPECT_EQ(ask_json(R"({"cmd":"load_transitions"})")["edges"].size(), 128u);
}

TEST_F(DispatchCommands, RuntimeMenuOperationsReachTheHost)
{
    host_.menu_is_open = 1;
    host_.menu_selected = 2;
    host_.mounted = 1;
    // The seventh field is the result, so the events carry 4 and 5 while the host's total says 10.
    host_.events = {{8, 1, 0, 0, 0, 0, 4, 0}, {9, 1, 0, 0, 0, 0, 5, 0}};  // the newest one's result is shown
    host_.events_total = 10;
    // Leaving out op gives the status, the same as naming it below.
    EXPECT_EQ(ask(R"({"cmd":"runtime_menu","id":3})"),
              "{\"id\":3,\"ok\":true,\"open\":true,\"selected\":2,\"mounted\":1,\"tray_events\":10,\"last_result\":5}"
              "\n");
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"status"})")["ok"], true);
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"open"})")["ok"], true);
    host_.menu_open_result = 0;
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"open"})")["ok"], false);
    // The close hook returns nothing, so the command can't report a refusal; the call count shows
    // that the host was reached.
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"close"})")["ok"], true);
    EXPECT_EQ(host_.menu_closes, 1);
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"select","n":2})")["ok"], true);
    host_.menu_select_result = 0;
    // Without n the host is asked for disc 0, and its answer of 0 becomes ok false.
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"select"})")["ok"], false);
    EXPECT_EQ(host_.menu_selects, (std::vector<int>{2, 0}));
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"insert"})")["ok"], true);
    host_.menu_insert_result = 0;
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"insert"})")["ok"], false);
    // Buttons 0 to 6 are passed on; others are dropped and still answered.
    for (int button : {-1, 0, 6, 7}) {
        const json r = ask_json(R"({"cmd":"runtime_menu","op":"input","button":)" + std::to_string(button) + "}");
        EXPECT_EQ(r["ok"], true) << button;
    }
    // An input without a button is dropped like one out of range, which is why the list below
    // holds just 0 and 6.
    ask(R"({"cmd":"runtime_menu","op":"input"})");
    EXPECT_EQ(host_.menu_inputs, (std::vector<int>{0, 6}));
    EXPECT_EQ(host_.menu_repeats, (std::vector<int>{0, 0})) << "each is a press of its own, not a repeat";
    // An unknown operation is refused instead of being treated as a status request.
    EXPECT_EQ(ask_json(R"({"cmd":"runtime_menu","op":"spin"})")["ok"], false);

    // Without a host: closed, nothing selected, every operation that needs it refused.
    g_debug_session_hooks = {};
    EXPECT_EQ(ask(R"({"cmd":"runtime_menu","id":4})"),
              "{\"id\":4,\"ok\":true,\"open\":false,\"selected\":0,\"mounted\":0,\"tray_events\":0,\"last_result\":0}"
              "\n");
    // These three need an answer from the host, so without one they fail.
    for (const char* op : {"open", "select", "insert"})
        EXPECT_EQ(ask_json(std::string(R"({"cmd":"runtime_menu","op":")") + op + "\"}")["ok"], false) << op;
    // Closing and input have no result to wait for, so they are answered ok even when nobody
    // receives them.
    for (const char* op : {"close", "input"})
        EXPECT_EQ(ask_json(std::string(R"({"cmd":"runtime_menu","op":")") + op + "\",\"button\":1}")["ok"], true)
            << op;
}

TEST_F(DispatchCommands, MissesStatsAndTheFixedAnswers)
{
    // Starts from zero, which allows exact totals and sequence numbers in the replies.
    psx_segment_miss_reset();
    // The arguments are pc, home, ra, sp, frame and kind, where 0 is shown as "game" and 1 as
    // "bios". The third call repeats the first pc, so there are 3 misses but 2 unique addresses.
    psx_segment_miss_record_kind(0x80030000, 0x80020000, 0x80011000, 0x801FFF00, 5, 0);
    psx_segment_miss_record_kind(0xBFC01000, 0xBFC00000, 0x80011004, 0x801FFE00, 6, 1);
    psx_segment_miss_record_kind(0x80030000, 0x80020000, 0x80011008, 0x801FFD00, 7, 0);
    EXPECT_EQ(ask(R"({"cmd":"segment_misses","id":5,"tail":2})"),
              "{\"id\":5,\"ok\":true,\"total\":3,\"unique\":2,\"tail\":2,\"entries\":["
              "{\"seq\":1,\"pc\":\"0xBFC01000\",\"home\":\"0xBFC00000\",\"ra\":\"0x80011004\",\"sp\":\"0x801FFE00\","
              "\"frame\":6,\"kind\":\"bios\"},"
              "{\"seq\":2,\"pc\":\"0x80030000\",\"home\":\"0x80020000\",\"ra\":\"0x80011008\",\"sp\":\"0x801FFD00\","
              "\"frame\":7,\"kind\":\"game\"}]}\n\n");
    // A tail longer than the record is cut to the 3 misses held, and the reply shows the corrected
    // figure.
    EXPECT_EQ(ask_json(R"({"cmd":"segment_misses","tail":100})")["tail"], 3);
    EXPECT_EQ(ask_json(R"({"cmd":"segment_misses","tail":1})")["entries"].size(), 1u);
    uint32_t pcs[2], homes[2], kinds[2];
    uint64_t counts[2];
    // The expected summary is read from the records themselves, so the test doesn't depend on the
    // order in which they list the addresses.
    ASSERT_EQ(psx_segment_miss_summary(pcs, homes, counts, kinds, 2), 2);
    json summary = json::array();
    for (int i = 0; i < 2; ++i) {
        char pc[16], home[16];
        std::snprintf(pc, sizeof pc, "0x%08X", pcs[i]);
        std::snprintf(home, sizeof home, "0x%08X", homes[i]);
        summary.push_back({{"pc", pc}, {"home", home}, {"count", counts[i]}, {"kind", kinds[i] == 1 ? "bios" : "game"}});
    }
    // Without a tail the reply groups the misses by address and has no list of single ones; a
    // negative tail does the same.
    EXPECT_EQ(ask_json(R"({"cmd":"segment_misses"})"),
              (json{{"id", 0}, {"ok", true}, {"total", 3}, {"unique", 2}, {"summary", summary}}));
    EXPECT_EQ(ask_json(R"({"cmd":"segment_misses","tail":-1})")["summary"], summary);
    // The segment figures are known from the reset above. The others count for the whole process,
    // so they are compared with their live values.
    EXPECT_EQ(ask_json(R"({"cmd":"dispatch_stats","id":2})"),
              (json{{"id", 2}, {"ok", true}, {"static_hits", g_dispatch_static_hits},
                    {"miss_total", crash_trace_unknown_seq_get()}, {"miss_unique", unknown_unique_count()},
                    {"segment_miss_total", 3}, {"segment_miss_unique", 2}}));
    // The summary lists at most 200 addresses.
    for (uint32_t i = 0; i < 205; ++i) psx_segment_miss_record_kind(0x80040000 + 8 * i, 0x80020000, 0, 0, 1, 0);
    EXPECT_EQ(ask_json(R"({"cmd":"segment_misses"})")["summary"].size(), 200u);
    // Leaves no misses behind for later tests.
    psx_segment_miss_reset();

    // Address 0 is reported as found and 0x80010000 as not found, with a total of 0 in both cases.
    EXPECT_EQ(ask(R"({"cmd":"dispatch_check","id":6,"addr":"0"})"),
              "{\"id\":6,\"ok\":true,\"addr\":\"0x00000000\",\"found\":true,\"total\":0}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"dispatch_check","addr":"0x80010000"})"),
              json::parse(R"({"id":0,"ok":true,"addr":"0x80010000","found":false,"total":0})"));
    // Digits without a prefix are read as decimal here, so "16" is 0x10; hexadecimal needs the 0x.
    EXPECT_EQ(ask_json(R"({"cmd":"dispatch_check","addr":"16"})")["addr"], "0x00000010");
    // This command and the two after it answer with a complete but empty reply, so a client can
    // read the usual keys without a special case.
    EXPECT_EQ(ask(R"({"cmd":"dispatch_tail","id":7})"), "{\"id\":7,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[]}\n");
    EXPECT_EQ(ask(R"({"cmd":"gte_frame_stats","id":8})"), "{\"id\":8,\"ok\":true,\"emitted\":0,\"frames\":[]}\n");
    EXPECT_EQ(ask(R"({"cmd":"gte_latch_dump","id":9})"),
              "{\"id\":9,\"ok\":true,\"latch_total\":0,\"emitted\":0,\"entries\":[]}\n");
}

}  // namespace
