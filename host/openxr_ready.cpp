/*
 * Works out, tick by tick, when an XR session is submitting frames and the start-up state load is
 * settled, and then writes a one-line JSON receipt to the path in PSX_OPENXR_READY_FILE.
 * openxr_ready_record_load_request leaves the newest request in a global; the tick adopts it,
 * watches the save-state status for its result and compares the submitted count with a floor. A
 * new execution or XR session resets that progress, so a fresh receipt can follow.
 */
#include "host/openxr_ready.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/atomic_write.h"
#include "present/host_clock.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/savestate/savestate_requests.h"

// When this number changes, the tick starts its wait again, and a load request recorded under the
// old number is no longer adopted.
uint64_t g_openxr_ready_execution_generation = 0;
OpenXrReadyLoadRequest g_openxr_ready_load_request{0, 0, 0, -1, nullptr};

namespace {

constexpr int32_t kLastSlot = 11;
constexpr uint64_t kRetryMs = 1000;

struct LoadWait {
    uint64_t execution = 0;
    uint64_t request_id = 0;
    uint32_t status_generation = 0;
    uint32_t wanted = 0;
    bool seen = false;
    // For a wanted load, done with ok 0 means failure. When no load is wanted, done is set at once
    // and ok stays 0.
    uint32_t done = 0;
    uint32_t ok = 0;
    int32_t slot = -1;
    const char* error = nullptr;
};

struct Tick {
    bool initialized = false;
    std::string path;
    bool requested = false;
    LoadWait load;
    uint64_t observed_execution = 0;
    uint64_t observed_session = 0;
    bool published_for_session = false;
    uint64_t retry_at_ms = 0;
    uint64_t submission_floor = 0;
};

Tick s_tick;

const OpenXrReadySources kDefaultSources{psx_openxr_stats, savestate_get_status, savestate_status_json, psx_host_mono_ms};
OpenXrReadySources s_src = kDefaultSources;

uint32_t status_generation()
{
    SavestateStatus st{};
    s_src.savestate_status(&st);
    return uint32_t(st.generation);
}

// A whole number 0..11 (strtol's leading blanks and sign are not numbers here).
int32_t slot_from_text(const char* text)
{
    // The scan turns away blanks and signs before strtol sees them: 11 gives 11, while 12 and +3
    // give -1. Empty text would give 0, so the caller tests for it first.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return -1;
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    return errno || v < 0 || v > kLastSlot ? -1 : int32_t(v);
}

// Takes a request once, told by its id, and only if it belongs to the execution being waited for.
// A request that carries an error is done at once with ok 0.
void adopt_request(LoadWait& w)
{
    const OpenXrReadyLoadRequest& r = g_openxr_ready_load_request;
    if (!w.wanted || r.execution != w.execution || r.id == 0 || r.id == w.request_id) return;
    w.request_id = r.id;
    w.status_generation = r.status_generation;
    w.slot = r.slot;
    w.error = r.error;
    w.seen = true;
    w.done = r.error != nullptr;
    w.ok = 0;
}

void restart_wait(Tick& t)
{
    LoadWait& w = t.load;
    w.execution = g_openxr_ready_execution_generation;
    w.request_id = 0;
    w.status_generation = 0;
    w.seen = false;
    w.ok = 0;
    w.error = nullptr;
    w.done = !w.wanted;
    adopt_request(w);
}

void publish(Tick& t, uint64_t frame, const PsxOpenXrStats& xr, bool ready)
{
    const LoadWait& w = t.load;
    char savestate[512];
    // The status gives members only: the receipt wraps them in their object.
    if (s_src.savestate_json(savestate, sizeof savestate) <= 0) savestate[0] = 0;
    const char* error = ready ? "" : w.error ? w.error : "state_load_failed";
    char line[2048];
    std::snprintf(line, sizeof line,
                  "{\"schema\":2,\"ready\":%d,\"error\":\"%s\",\"frame\":%llu,\"openxr\":{\"session_generation\":%llu,"
                  "\"submitted_session_generation\":%llu,\"running\":%u,\"tracking\":%u,\"submitted\":%llu,"
                  "\"empty\":%llu,\"failures\":%llu},\"savestate\":{%s}}\n",
                  ready ? 1 : 0, error, (unsigned long long)frame, (unsigned long long)xr.session_generation,
                  (unsigned long long)xr.submitted_session_generation, xr.running, xr.tracking,
                  (unsigned long long)xr.submitted, (unsigned long long)xr.empty, (unsigned long long)xr.failures,
                  savestate);
    std::string why;
    if (psx::atomic_write_file(t.path, line, &why)) {
        t.published_for_session = true;
        return;
    }
    // published_for_session stays false after a failed write, so the tick tries again once a
    // second has passed.
    t.retry_at_ms = s_src.now_ms() + kRetryMs;
    std::fprintf(stderr, "lumivane: cannot publish OpenXR startup receipt '%s': %s\n", t.path.c_str(), why.c_str());
}

}  // namespace

void openxr_ready_set_sources(const OpenXrReadySources* sources) { s_src = sources ? *sources : kDefaultSources; }

void openxr_ready_record_load_request(int32_t slot, const char* error)
{
    OpenXrReadyLoadRequest& r = g_openxr_ready_load_request;
    // Id 0 stands for no request, so a counter that wraps skips it.
    if (++r.id == 0) r.id = 1;
    r.execution = g_openxr_ready_execution_generation;
    r.status_generation = status_generation();
    r.slot = slot;
    r.error = error;
}

void openxr_ready_report_tick(uint64_t frame)
{
    Tick& t = s_tick;
    if (!t.initialized) {
        // Set before the path is looked at, so a missing or refused path is settled for the whole
        // run.
        t.initialized = true;
        const char* path = std::getenv("PSX_OPENXR_READY_FILE");
        if (!path || !*path) return;
        struct stat st {};
        // lstat does not follow links, so a link that points nowhere still counts as existing and
        // is refused.
        const bool exists = ::lstat(path, &st) == 0;
        if (exists || errno != ENOENT) {
            std::fprintf(stderr, "lumivane: refusing %s OpenXR readiness path '%s'\n", exists ? "existing" : "unreadable",
                         path);
            return;
        }
        t.path = path;
        t.requested = true;
        const char* slot = std::getenv("PSX_LOAD_SLOT");
        t.load.wanted = slot && *slot ? 1 : 0;
        t.load.slot = t.load.wanted ? slot_from_text(slot) : -1;
        t.load.execution = t.observed_execution = g_openxr_ready_execution_generation;
        t.load.done = !t.load.wanted;
        // A bad slot becomes a request with an error. adopt_request takes it later in this same
        // tick, which leads to a receipt with ready 0.
        if (t.load.wanted && t.load.slot == -1) openxr_ready_record_load_request(-1, "state_load_request_invalid");
    }
    if (!t.requested) return;

    PsxOpenXrStats xr{};
    if (g_openxr_ready_execution_generation != t.observed_execution) {
        t.observed_execution = g_openxr_ready_execution_generation;
        restart_wait(t);
        s_src.xr_stats(&xr);
        t.submission_floor = xr.submitted;
        t.published_for_session = false;
    } else {
        adopt_request(t.load);
        s_src.xr_stats(&xr);
    }

    if (xr.session_generation != 0 && xr.session_generation != t.observed_session) {
        if (t.observed_session != 0) restart_wait(t);
        t.observed_session = xr.session_generation;
        t.submission_floor = xr.submitted;
        t.published_for_session = false;
    }

    LoadWait& w = t.load;
    SavestateStatus st{};
    s_src.savestate_status(&st);
    // The generation must have passed the one noted with the request, or the result of an earlier
    // load would be taken for this one.
    if (w.wanted && w.seen && !w.done && !st.pending && uint32_t(st.generation) > w.status_generation && st.last_load &&
        st.last_slot == w.slot) {
        w.done = 1;
        w.ok = st.last_ok ? 1 : 0;
        t.submission_floor = xr.submitted;
    }

    if (s_src.now_ms() < t.retry_at_ms || t.published_for_session) return;
    const bool ready = !(w.wanted && w.done && !w.ok);
    const bool outstanding = w.wanted && (!w.done || !w.ok);
    // With the floor at 120, a count of 120 is not fresh and 121 is. The floor is raised at a new
    // execution, a new session and a finished load, so a frame must follow the latest of them.
    const bool fresh = xr.session_generation != 0 && xr.session_generation == xr.submitted_session_generation &&
                       xr.submitted > t.submission_floor;
    if (!ready || (!outstanding && xr.enabled && xr.running && fresh)) publish(t, frame, xr, ready);
}
