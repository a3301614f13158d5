#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/openxr_ready.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/savestate/savestate_requests.h"
#include "tests/config/temp_tree.h"

// Each start-up load request gets a new, never-zero id, so the receipt tells a
// new request from the one it has already answered.
TEST(OpenXrReady, LoadRequestsAreNumberedAndCarryTheirExecution)
{
    const OpenXrReadyLoadRequest saved = g_openxr_ready_load_request;
    const uint64_t saved_execution = g_openxr_ready_execution_generation;
    g_openxr_ready_execution_generation = 5;
    g_openxr_ready_load_request.id = 41;
    openxr_ready_record_load_request(3, nullptr);
    EXPECT_EQ(g_openxr_ready_load_request.id, 42u);
    EXPECT_EQ(g_openxr_ready_load_request.execution, 5u);
    EXPECT_EQ(g_openxr_ready_load_request.slot, 3);
    EXPECT_EQ(g_openxr_ready_load_request.error, nullptr);

    g_openxr_ready_load_request.id = UINT64_MAX;
    openxr_ready_record_load_request(-1, "state_load_request_invalid");
    EXPECT_EQ(g_openxr_ready_load_request.id, 1u) << "0 is skipped when the counter wraps";
    EXPECT_EQ(g_openxr_ready_load_request.slot, -1);
    EXPECT_STREQ(g_openxr_ready_load_request.error, "state_load_request_invalid");

    g_openxr_ready_load_request = saved;
    g_openxr_ready_execution_generation = saved_execution;
}

namespace {

// What the tick reads, set by each step of a run.
struct Fakes {
    PsxOpenXrStats xr{};
    SavestateStatus status{};
    uint64_t now = 0;
    bool json_fails = false;  // the status writes junk and answers json_result
    int32_t json_result = 0;
};
Fakes f;

const OpenXrReadySources kFakeSources{
    [](PsxOpenXrStats* out) { return &(*out = f.xr); },
    [](SavestateStatus* out) { *out = f.status; },
    [](char* buffer, size_t size) {
        if (f.json_fails) {
            std::snprintf(buffer, size, "junk");
            return f.json_result;
        }
        return int32_t(std::snprintf(buffer, size, "\"generation\":%d", f.status.generation));
    },
    [] { return f.now; },
};

// An XR session that runs and has submitted `submitted` frames in session `session`.
void xr_running(uint64_t session, uint64_t submitted)
{
    f.xr.enabled = 1;
    f.xr.running = 1;
    f.xr.session_generation = session;
    f.xr.submitted_session_generation = session;
    f.xr.submitted = submitted;
}

// A finished save-state operation.
void finished(int32_t generation, bool load, int32_t slot, bool ok)
{
    f.status = SavestateStatus{generation, 0, ok ? 1 : 0, load ? 1 : 0, slot};
}

struct Outcome {
    std::string seen;  // per step: 1 when the receipt existed after its tick
    std::string receipt, err;
};

// The tick keeps its state for the life of the process, so each run is a
// process of its own: the environment is set, `start` runs (the start-up's
// load request), then each step changes the fakes and ticks with frame
// 100 + its index. A step may also remove the receipt, to see whether it is
// written again.
Outcome run_ticks(const TempTree& tree, const std::vector<std::pair<const char*, std::string>>& env,
                  const std::function<void()>& start, const std::vector<std::function<void()>>& steps,
                  const std::string& receipt = "")
{
    const std::string path = receipt.empty() ? tree.path("ready.json").string() : receipt;
    const std::string seen_path = tree.path("seen.txt").string(), err_path = tree.path("stderr.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(err_path.c_str(), "w", stderr)) _exit(127);
        unsetenv("PSX_OPENXR_READY_FILE");
        unsetenv("PSX_LOAD_SLOT");
        for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
        f = Fakes{};
        openxr_ready_set_sources(&kFakeSources);
        if (start) start();
        std::string seen;
        for (size_t i = 0; i < steps.size(); ++i) {
            steps[i]();
            openxr_ready_report_tick(100 + i);
            struct stat st {};
            seen += ::stat(path.c_str(), &st) == 0 ? '1' : '0';
        }
        std::fflush(stderr);
        FILE* out = std::fopen(seen_path.c_str(), "w");
        if (!out) _exit(126);
        std::fputs(seen.c_str(), out);
        std::fclose(out);
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Outcome o{TempTree::read(seen_path), "", TempTree::read(err_path)};
    if (std::filesystem::exists(path)) o.receipt = TempTree::read(path);
    return o;
}

std::string receipt_line(int ready, const char* error, uint64_t frame, const std::string& openxr, int generation)
{
    return "{\"schema\":2,\"ready\":" + std::to_string(ready) + ",\"error\":\"" + error + "\",\"frame\":" +
           std::to_string(frame) + ",\"openxr\":{" + openxr + "},\"savestate\":{\"generation\":" +
           std::to_string(generation) + "}}\n";
}

const std::string kNoXr = "\"session_generation\":0,\"submitted_session_generation\":0,\"running\":0,\"tracking\":0,"
                          "\"submitted\":0,\"empty\":0,\"failures\":0";

}  // namespace

// The receipt path must not exist yet; a malformed or out-of-range start-up
// slot is reported at once, even with no XR session at all.
TEST(OpenXrReady, RefusedPathsAndInvalidSlots)
{
    const auto nothing = [] {};
    {
        TempTree tree;
        tree.write("ready.json", "old");
        // An existing path is refused whatever errno held before.
        const Outcome o = run_ticks(tree, {{"PSX_OPENXR_READY_FILE", tree.path("ready.json").string()}, {"PSX_LOAD_SLOT", "12"}},
                                    [] { errno = ENOENT; }, {nothing, [] { xr_running(1, 5); }, [] { xr_running(1, 9); }});
        EXPECT_EQ(o.receipt, "old");
        EXPECT_EQ(o.err, "lumivane: refusing existing OpenXR readiness path '" + tree.path("ready.json").string() + "'\n");
    }
    {
        TempTree tree;
        tree.write("file", "x");
        const std::string path = tree.path("file/ready.json").string();
        const Outcome o = run_ticks(tree, {{"PSX_OPENXR_READY_FILE", path}, {"PSX_LOAD_SLOT", "12"}}, nullptr, {nothing, nothing},
                                    path);
        EXPECT_EQ(o.seen, "00");
        EXPECT_EQ(o.err, "lumivane: refusing unreadable OpenXR readiness path '" + path + "'\n");
    }
    for (const char* slot : {"12", "-1", "3x", " 3", "+3", "99999999999999999999"}) {
        TempTree tree;
        const std::string path = tree.path("ready.json").string();
        const std::string kept = tree.path("kept.json").string();
        // Written once per session: moved away after the first tick, it comes back only for a session.
        const Outcome o = run_ticks(tree, {{"PSX_OPENXR_READY_FILE", path}, {"PSX_LOAD_SLOT", slot}}, nullptr,
                                    {[] { f.status.generation = 4; }, [&] { std::filesystem::rename(path, kept); },
                                     [] { xr_running(1, 5); }});
        EXPECT_EQ(o.seen, "101") << slot;
        EXPECT_EQ(o.receipt.substr(0, 80), receipt_line(0, "state_load_request_invalid", 102, kNoXr, 4).substr(0, 80)) << slot;
        EXPECT_EQ(TempTree::read(kept), receipt_line(0, "state_load_request_invalid", 100, kNoXr, 4)) << slot;
        EXPECT_EQ(o.err, "") << slot;
    }
    // A status that cannot be written leaves the receipt's member empty.
    for (const auto& fails : std::vector<std::function<void()>>{[] { f.json_result = 0; }, [] { f.json_result = -1; }}) {
        TempTree tree;
        const Outcome o = run_ticks(tree, {{"PSX_OPENXR_READY_FILE", tree.path("ready.json").string()}, {"PSX_LOAD_SLOT", "12"}},
                                    [&] {
                                        f.json_fails = true;
                                        fails();
                                    },
                                    {[] {}});
        const std::string tail = "\"failures\":0},\"savestate\":{}}\n";
        ASSERT_GE(o.receipt.size(), tail.size()) << o.receipt;
        EXPECT_EQ(o.receipt.substr(o.receipt.size() - tail.size()), tail) << o.receipt;
    }
    for (const char* slot : {"0", "9", "11", "011"}) {
        // A whole number from 0 to 11 is a slot to wait for: nothing yet.
        TempTree tree;
        const Outcome o = run_ticks(tree, {{"PSX_OPENXR_READY_FILE", tree.path("ready.json").string()}, {"PSX_LOAD_SLOT", slot}},
                                    nullptr, {[] {}, [] { xr_running(1, 5); }, [] { f.xr.submitted = 6; }});
        EXPECT_EQ(o.seen, "000") << slot;
    }
    {
        // Unset, or set to nothing: no receipt at all, whatever the XR session does.
        TempTree tree;
        const Outcome o = run_ticks(tree, {}, nullptr, {[] { xr_running(1, 5); }, [] { xr_running(1, 9); }});
        EXPECT_EQ(o.seen, "00");
        EXPECT_EQ(o.err, "");
        const Outcome e = run_ticks(tree, {{"PSX_OPENXR_READY_FILE", ""}}, nullptr, {[] { xr_running(1, 5); }, [] { xr_running(1, 9); }});
        EXPECT_EQ(e.seen, "00");
        EXPECT_EQ(e.err, "");
    }
    {
        // An empty PSX_LOAD_SLOT asks for no load: the session alone makes the receipt.
        TempTree tree;
        const Outcome o = run_ticks(tree, {{"PSX_OPENXR_READY_FILE", tree.path("ready.json").string()}, {"PSX_LOAD_SLOT", ""}},
                                    nullptr, {[] { xr_running(1, 5); }, [] { f.xr.submitted = 6; }});
        EXPECT_EQ(o.seen, "01");
    }
}

// Without a start-up load the receipt waits for a running, active session
// that has submitted a frame beyond the count seen when it was first
// observed, is written once per session, and again for a new session or a new
// execution.
TEST(OpenXrReady, TheReceiptWaitsForFramesOfARunningSession)
{
    TempTree tree;
    const std::string path = tree.path("ready.json").string(), kept = tree.path("kept.json").string();
    const auto remove = [path] { std::filesystem::remove(path); };
    const Outcome o = run_ticks(
        tree, {{"PSX_OPENXR_READY_FILE", path}}, nullptr,
        {
            [] { f.xr.enabled = f.xr.running = 1; f.xr.submitted = 5; },  // 100: frames, but no session
            [] { xr_running(3, 10); },                   // 101: first seen at 10 submitted
            [] { f.xr.submitted = 11; f.xr.running = 0; },  // 102: not running
            [] { f.xr.running = 1; f.xr.enabled = 0; },  // 103: not active
            [] { f.xr.enabled = 1; f.xr.submitted_session_generation = 2; },  // 104: frames of the last session
            [&] {                                        // 105: ready
                f.xr.submitted_session_generation = 3;
                f.xr.tracking = 1;
                f.xr.empty = 2;
                f.xr.failures = 4;
                f.status.generation = 9;
            },
            [&] { remove(); f.xr.submitted = 12; },      // 106: once per session
            [] { xr_running(4, 20); },                   // 107: a new session, seen at 20
            [] { f.xr.submitted = 21; },                 // 108: written again
            [&] { remove(); ++g_openxr_ready_execution_generation; },  // 109: a new execution, seen at 21
            [] {},                                       // 110: no new frame yet
            [] { f.xr.submitted = 22; },                 // 111: written again
            [&] {                                        // 112: the session ends
                std::filesystem::rename(path, kept);
                f.xr.session_generation = f.xr.submitted_session_generation = 0;
            },
            [] { xr_running(4, 23); },                   // 113: and the same one is back: nothing new
            [] { f.xr.submitted = 24; },
        });
    EXPECT_EQ(o.seen, "000001001001000");
    EXPECT_EQ(TempTree::read(kept), receipt_line(1, "", 111,
                                                 "\"session_generation\":4,\"submitted_session_generation\":4,\"running\":1,"
                                                 "\"tracking\":1,\"submitted\":22,\"empty\":2,\"failures\":4",
                                                 9));
    EXPECT_EQ(o.err, "");
}

// With PSX_LOAD_SLOT the receipt also waits for the load the start-up staged:
// a finished load of that slot, newer than the request; a failed one is
// reported at once, as is a request that failed when it was made.
TEST(OpenXrReady, TheReceiptWaitsForTheStartupLoad)
{
    const std::vector<std::pair<const char*, std::string>> slot0 = {{"PSX_LOAD_SLOT", "0"}};
    const auto staged = [] {
        f.status.generation = 5;
        openxr_ready_record_load_request(0, nullptr);
    };
    struct Case {
        const char* what;
        std::function<void()> start;
        std::vector<std::function<void()>> steps;
        const char* seen;
        int ready;
        const char* error;
    } cases[] = {
        {"loaded",
         staged,
         // Each step brings a new frame: a load counted too early would let the next one publish.
         {[] { xr_running(1, 10); }, [] { f.xr.submitted = 11; },          // session fresh, load outstanding
          [] { finished(6, true, 1, true); f.xr.submitted = 12; },          // another slot
          [] { finished(7, false, 0, true); f.xr.submitted = 13; },         // a save of the slot
          [] { finished(8, true, 0, true); f.status.pending = 1; f.xr.submitted = 14; },  // still busy
          [] { f.status.pending = 0; f.xr.submitted = 15; },                // done: frames from now on count
          [] { f.xr.submitted = 16; }},
         "0000001", 1, ""},
        {"a load no newer than the request", [] { f.status.generation = 5; openxr_ready_record_load_request(0, nullptr); finished(5, true, 0, true); },
         {[] { xr_running(1, 10); }, [] { f.xr.submitted = 11; }, [] { f.xr.submitted = 12; }}, "000", 1, ""},
        {"failed", staged, {[] {}, [] { finished(6, true, 0, false); }}, "01", 0, "state_load_failed"},
        {"refused at the start", [] { openxr_ready_record_load_request(0, "state_load_request_refused"); }, {[] {}},
         "1", 0, "state_load_request_refused"},
        {"a request of another execution",
         [] {
             openxr_ready_record_load_request(0, "state_load_request_refused");
             ++g_openxr_ready_execution_generation;
         },
         {[] {}, [] { finished(6, true, 0, false); }}, "00", 0, ""},
        {"no request yet", nullptr, {[] { xr_running(1, 10); }, [] { finished(6, true, 0, false); f.xr.submitted = 11; }}, "00", 0, ""},
        {"a refused request after a finished load", staged,
         {[] { finished(6, true, 0, true); }, [] { openxr_ready_record_load_request(0, "state_load_request_refused"); }}, "01", 0,
         "state_load_request_refused"},
        {"a new execution's request", staged,
         {[] {},
          [] {
              ++g_openxr_ready_execution_generation;
              openxr_ready_record_load_request(0, nullptr);
          },
          [] { finished(6, true, 0, false); }},
         "001", 0, "state_load_failed"},
        {"loaded, then a new session", staged,
         {[] { xr_running(1, 10); }, [] { finished(8, true, 0, true); }, [] { f.xr.submitted = 11; },
          [] {
              std::filesystem::remove(std::getenv("PSX_OPENXR_READY_FILE"));
              xr_running(2, 20);
          },
          [] { f.xr.submitted = 21; }},
         "00101", 1, ""},
        {"a new execution without a request", staged,
         {[] { finished(8, true, 0, true); }, [] { xr_running(1, 10); }, [] { f.xr.submitted = 11; },
          [] {
              std::filesystem::remove(std::getenv("PSX_OPENXR_READY_FILE"));
              ++g_openxr_ready_execution_generation;
          },
          [] { f.xr.submitted = 12; }, [] { f.xr.submitted = 13; }},
         "001000", 1, ""},
        {"a request after the first tick", nullptr,
         {[] {}, [] { openxr_ready_record_load_request(0, "state_load_unavailable_netplay"); }}, "01", 0,
         "state_load_unavailable_netplay"},
    };
    for (const Case& c : cases) {
        TempTree tree;
        std::vector<std::pair<const char*, std::string>> env = slot0;
        env.emplace_back("PSX_OPENXR_READY_FILE", tree.path("ready.json").string());
        const Outcome o = run_ticks(tree, env, c.start, c.steps);
        EXPECT_EQ(o.seen, c.seen) << c.what;
        if (o.receipt.empty()) continue;
        const std::string want = "{\"schema\":2,\"ready\":" + std::to_string(c.ready) + ",\"error\":\"" + c.error + "\",";
        EXPECT_EQ(o.receipt.substr(0, want.size()), want) << c.what << ": " << o.receipt;
    }
}

// A failed write is said once and tried again a second later.
TEST(OpenXrReady, AFailedWriteIsRetriedAfterASecond)
{
    TempTree tree;
    const std::string path = tree.path("later/ready.json").string();
    const std::string dir = tree.path("later").string();
    const Outcome o = run_ticks(tree, {{"PSX_OPENXR_READY_FILE", path}, {"PSX_LOAD_SLOT", "x"}}, nullptr,
                                {[] { f.now = 5000; },  // fails: no folder
                                 [&] { std::filesystem::create_directory(dir); f.now = 5999; },
                                 [] { f.now = 6000; }},
                                path);
    EXPECT_EQ(o.seen, "001");
    EXPECT_EQ(o.receipt, receipt_line(0, "state_load_request_invalid", 102, kNoXr, 0));
    const std::string said = "lumivane: cannot publish OpenXR startup receipt '" + path + "': ";
    ASSERT_EQ(o.err.rfind(said, 0), 0u) << o.err;
    EXPECT_EQ(o.err.find(said, 1), std::string::npos) << "said once: " << o.err;
}
