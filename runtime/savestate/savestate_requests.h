#pragma once
// Save-state requests and the safe-point poll: every save or load is queued
// and carried out by savestate_poll, which the interrupt check of running
// guest code calls where the code can be left and re-entered. A load done
// there resumes the guest through the scheduler and does not return.
#include <cstddef>
#include <cstdint>

struct CPUState;

namespace savestate_requests {
constexpr double DEFER_LIMIT_MS = 2000.0;
constexpr size_t MAX_BLOB_BYTES = 64u << 20;
}  // namespace savestate_requests

extern "C" {

struct SavestateStatus {
    int32_t generation;
    int32_t pending;
    int32_t last_ok;
    int32_t last_load;
    int32_t last_slot;
};

// 1 when queued, 0 when refused (each refusal says why on standard error and,
// for the player's requests, to the frontend).
int32_t savestate_request_save(int32_t slot);
int32_t savestate_request_load(int32_t slot);
// A line printed after "savestate: not configured" that names what the start
// lacks (null: none).
void savestate_set_unconfigured_note(const char* line);
int32_t savestate_request_save_protocol(int32_t slot);
// A save to a named file at the next safe point; tag names it in the log lines.
int32_t savestate_request_save_path(const char* path, uint32_t tag);
int32_t savestate_request_load_protocol(int32_t slot);
int32_t savestate_request_load_blob_protocol(const uint8_t* image, size_t size);
int32_t savestate_request_load_blob_quiet(const uint8_t* image, size_t size);
// Anchors: an image taken at a safe point and loaded back at once, so that a
// recording starts from a state that loads identically.
int32_t savestate_request_anchor(void);
// 1 with the anchor image (the caller frees it), -1 failed, 0 none; then cleared.
int32_t savestate_take_anchor(uint8_t** image, size_t* size);

int32_t savestate_pending(void);
int32_t savestate_take_load_completed(void);
int32_t savestate_take_load_failed(void);
int32_t savestate_take_save_failed(void);
uint32_t savestate_last_save_pc(void);
void savestate_get_status(SavestateStatus* status);
// Seven JSON members without the braces.
int32_t savestate_status_json(char* buffer, size_t size);

void savestate_poll(CPUState* cpu, uint32_t hint);
uint32_t savestate_resolve_resume_pc(const CPUState* cpu, uint32_t hint);
int savestate_resume_pc_ok(uint32_t pc);

// Fails everything queued (title block, content scope change).
void savestate_cancel_queued(void);

}  // extern "C"
