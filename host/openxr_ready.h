#pragma once
// The one-shot readiness receipt for an outside XR launcher: written once per
// XR session when the session runs and submits frames and the start-up state
// load (PSX_LOAD_SLOT) has finished, or at once when that load failed.
#include <cstdint>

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
