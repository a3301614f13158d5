#pragma once
// The exit trace: where the guest stood when the scheduler returned.

struct CPUState;

namespace diagnostics {

// "psx_cps_exit_trace.json": registers, the function-entry tail and 40 stack
// words around sp. False when the file cannot be opened (nothing written).
bool write_exit_trace(const CPUState& cpu, const char* path);

}  // namespace diagnostics
