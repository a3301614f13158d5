#pragma once
// Halts: states the machine cannot go on from. The runtime never ends the
// process; it records the halt (status and reason) and leaves the running code
// through the innermost catcher: the guest scheduler's run loop while guest
// code runs, or the host's catcher around a start-up call. The host then ends
// the process with the recorded status.
#include <csetjmp>
#include <cstdint>

extern "C" {

// Prints "FATAL: <reason>" (through the diagnostics hook, which a debug
// server may hold to keep answering), records the halt and unwinds.
[[noreturn]] void psx_halt(int status, const char* reason);
// The same for a site that printed its own lines already.
[[noreturn]] void psx_halt_silent(int status, const char* reason);

int psx_halt_pending(void);
int psx_halt_status(void);
const char* psx_halt_reason(void);
void psx_halt_clear(void);

// A process that ends on a halt skips the exit handlers (the state they would
// walk was abandoned mid-way). Reports that only print what they counted
// register here as well, and the host runs them before it ends such a process.
void psx_halt_exit_report_add(void (*report)(void));
void psx_halt_exit_reports_run(void);

// Runs fn(arg) with a catcher: 0 when it returned, else the status of the halt
// that ended it (the halt stays pending for the caller to read).
int psx_run_catching_halts(void (*fn)(void* arg), void* arg);

// For a run loop with its own jump buffer: halts longjmp to it with value 2
// while it is pushed. Pushes and pops nest.
void psx_halt_push_catcher(std::jmp_buf* buffer);
void psx_halt_pop_catcher(void);

}  // extern "C"

constexpr int PSX_HALT_JUMP = 2;
