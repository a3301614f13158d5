#pragma once
// System calls and CPU traps: SYSCALL, BREAK, overflow, address errors and
// dispatches to guest addresses that have no native code.
#include <cstdint>

struct CPUState;

extern "C" {

// 1 when cpu->pc names where execution continues; 0 with pc = 0 when the call
// was served in place.
int32_t psx_syscall(CPUState* cpu, uint32_t code);
int32_t psx_guest_syscalls_active(void);
[[noreturn]] void psx_break(CPUState* cpu, uint32_t code, uint32_t pc);
[[noreturn]] void psx_arith_overflow(CPUState* cpu);
[[noreturn]] void psx_unaligned_access(CPUState* cpu, uint32_t address, uint32_t pc);
void psx_game_break(CPUState* cpu, uint32_t code, uint32_t pc, int32_t no_vector);
int32_t psx_break_enter_guest_vector(CPUState* cpu, uint32_t pc);
void psx_unknown_dispatch(CPUState* cpu, uint32_t target, uint32_t physical);
[[noreturn]] void trap_crash(const char* message);
uint32_t traps_parity_rw(CPUState* cpu, uint32_t address);
void psx_break_guest_vector_stats(uint32_t out[3]);

// Why a service answered with pc 0.
extern uint32_t g_pc0_reason;
extern uint64_t g_sentinel_dispatch_traps;
extern uint64_t g_sentinel_async_resumes;

// Re-reads the trap settings from the environment (tests change them).
void psx_traps_reset_settings(void);

}  // extern "C"

namespace traps {
constexpr uint32_t PC0_FIBER_START = 0;
constexpr uint32_t PC0_SAME_THREAD = 1;
constexpr uint32_t PC0_FIBER_RETURNED = 2;
constexpr uint32_t PC0_CRITICAL_SECTION = 3;
constexpr uint32_t PC0_DISPATCH_NOTHING = 4;
constexpr uint32_t CAUSE_MASK_DEFAULT = 0x7FFFFF83u;
constexpr uint32_t CAUSE_MASK_REFERENCE = 0xFF00u;
constexpr uint32_t CAUSE_MASK_KEEP_BD = 0xFFFFFF83u;
constexpr uint32_t CAUSE_SYSCALL = 0x20;
constexpr uint32_t CAUSE_BREAK = 0x24;
}  // namespace traps
