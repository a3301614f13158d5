#pragma once
// Function-entry tracing and the game-start state.
#include <cstdint>

struct CPUState;

extern "C" {

void fntrace_record(CPUState* cpu, uint32_t pc);
// Who needs the whole hook at every function entry; compiled code calls
// fntrace_record only while one does (g_fntrace_hot nonzero), so that an
// entry costs one test otherwise. The dispatch tail and the stack-domain
// ring, which only the debug server reads, fill while it serves.
enum : uint32_t {
    FNTRACE_LISTEN_MODS = 1,
    FNTRACE_LISTEN_PARITY = 2,
    FNTRACE_LISTEN_ARMED = 4,
    FNTRACE_LISTEN_GAME_START = 8,
    FNTRACE_LISTEN_UNKNOWN = 16,
    FNTRACE_LISTEN_TEXT = 32,
    FNTRACE_LISTEN_DEBUG = 64,
};
extern uint32_t g_fntrace_hot;
// The bail counter (g_psx_bail_flattened) as the hook last recorded it.
extern uint32_t g_fntrace_bail_seen;
void fntrace_listen(uint32_t who, int32_t on);
// fntrace_game_start_pending for loops that ask at every control transfer.
inline bool fntrace_game_start_awaited() { return g_fntrace_hot & FNTRACE_LISTEN_GAME_START; }
void fntrace_set_game_range(uint32_t entry);
int32_t fntrace_is_game_started(void);
int32_t fntrace_restore_game_started(int32_t flag);
void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t pc);
// A game entry is known and the game has not started yet.
int32_t fntrace_game_start_pending(void);
void fntrace_mark_game_started(CPUState* cpu, uint32_t pc);
void fntrace_arm(int32_t target);
void fntrace_arm_clear(void);
int32_t fntrace_arm_count(void);
uint32_t fntrace_arm_get(uint32_t index);
void fntrace_clear(void);
void fntrace_arm_from_env(const char* name);
uint64_t fntrace_record_count(void);
// Armed-trace record at a sequence number (null when out of range).
struct FntraceRecord {
    uint32_t frame, pc, r31, r4, r5, r6, r7, r19, r29;
};
const FntraceRecord* fntrace_get(uint64_t seq);
// Every traced entry: the last FNTRACE_DISPATCH_TAIL targets (slot = count mod size).
struct FntraceDispatchRecord {
    uint64_t cycle;
    uint32_t pc, r31, r29;
};
constexpr uint32_t FNTRACE_DISPATCH_TAIL = 128;
uint64_t fntrace_dispatch_tail(const FntraceDispatchRecord** ring);
// A record whenever bits 16-31 of the stack pointer change at a traced entry.
struct FntraceSpDomainRecord {
    uint64_t seq, cycle;
    uint32_t prev_sp, new_sp, pc, r31, tcb, frame;
};
constexpr uint32_t FNTRACE_SP_DOMAINS = 512;
uint64_t fntrace_sp_domains(const FntraceSpDomainRecord** ring);
uint32_t parity_host_frame(void);
uint64_t parity_host_cycle(void);
uint32_t parity_rw_cb(CPUState* cpu, uint32_t addr);

int32_t psx_game_address_in_text(uint32_t pc);
int32_t psx_game_text_native_ok(uint32_t pc);
int32_t psx_game_text_native_ok_full(void);
int32_t psx_game_source_page_crc32(uint32_t* a, uint32_t* b, uint32_t* c);


}  // extern "C"
