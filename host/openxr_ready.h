#pragma once
// The one-shot readiness receipt for an outside XR launcher: written once per
// XR session when the session runs and submits frames and the start-up state
// load (PSX_LOAD_SLOT) has finished, or at once when that load failed.
#include <cstddef>
#include <cstdint>

struct PsxOpenXrStats;
struct SavestateStatus;

struct OpenXrReadyLoadRequest {
    uint64_t id;
    uint64_t execution;
    uint32_t status_generation;
    int32_t slot;         // -1 none or invalid
    const char* error;    // static text of a request that failed at once
};

extern uint64_t g_openxr_ready_execution_generation;
extern OpenXrReadyLoadRequest g_openxr_ready_load_request;

void openxr_ready_record_load_request(int32_t slot, const char* error);
void openxr_ready_report_tick(uint64_t frame);

// What the tick reads: the XR statistics, the save-state status and its JSON
// members, and the monotonic clock. The defaults are the runtime's own; a
// launcher-less harness may give others (null restores the defaults).
struct OpenXrReadySources {
    PsxOpenXrStats* (*xr_stats)(PsxOpenXrStats* out);
    void (*savestate_status)(SavestateStatus* out);
    int32_t (*savestate_json)(char* buffer, size_t size);
    uint64_t (*now_ms)();
};
void openxr_ready_set_sources(const OpenXrReadySources* sources);
