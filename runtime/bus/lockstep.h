#pragma once
// Lockstep shadow: the bus records or replays guest accesses through these.
#include <cstdint>

extern "C" {
extern uint32_t g_ls_mode;             // 0 off, 1 recording, 2 replaying
extern int32_t g_ls_suppress_record;   // depth of host-access suppression
uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value);
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value);
void ls_shadow_record_unreplayable(void);
// A guest exception taken while recording: the recorded stretch is not one call.
void ls_shadow_record_exception(void);

// One memory trace shared by its users: record a stretch of guest execution,
// then replay it (reads answered from the trace, writes compared and dropped).
// Begin answers 0 while another recording or replay is active.
int32_t ls_shadow_record_begin(void);
// Returns 1 when the trace can be replayed (not overflowed, nothing unreplayable).
int32_t ls_shadow_record_end(uint32_t* trace_ops, int32_t* exception_seen);
int32_t ls_shadow_replay_begin(void);
// Returns 1 when the replay used the whole trace without a mismatch.
int32_t ls_shadow_replay_end(uint32_t* trace_ops, uint32_t* replay_ops, uint32_t* mismatch_kind, uint32_t* pc,
                             uint32_t* address, uint32_t* expected, uint32_t* actual);
void ls_shadow_abort(void);

// Bracket host accesses (debug polling, interrupt delivery) that must not be traced.
void ls_suppress_begin(void);
void ls_suppress_end(void);

// The trace as it stands: recorded and replayed counts, overflow and the first
// replay mismatch (expected is the recorded side, actual the replaying side).
struct LsTraceStatus {
    uint32_t n, pos, overflow, mismatch, mismatch_write, pc, address, expected, actual;
};
void ls_trace_status(LsTraceStatus* out);
// Recorded access i; 0 past the end.
int32_t ls_trace_record(uint32_t i, uint32_t* write, uint32_t* width, uint32_t* address, uint32_t* value);
}

namespace lockstep {
constexpr uint32_t MODE_OFF = 0;
constexpr uint32_t MODE_RECORD = 1;
constexpr uint32_t MODE_REPLAY = 2;
constexpr uint32_t TRACE_CAP = 65536;
// Replay mismatch kinds.
constexpr uint32_t MISMATCH_NONE = 0;
constexpr uint32_t MISMATCH_ACCESS = 1;  // another kind, address or width than recorded
constexpr uint32_t MISMATCH_VALUE = 2;   // a store of another value
constexpr uint32_t MISMATCH_EXTRA = 3;   // more accesses than recorded
constexpr uint32_t MISMATCH_SHORT = 4;   // fewer accesses than recorded
}
