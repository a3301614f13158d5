#pragma once
// Wait-loop fast-forward: an interpreted loop that only reads registers (or
// memory) and branches back, storing nothing, is a fixed point of the machine
// until some device event or register change alters what it reads. Once one
// pass is seen to leave the CPU exactly as it found it, the passes before that
// cycle are accounted for in bulk (their cycles, counters, interrupt checks and
// the reads' effects) instead of being run, so timing and results stay the
// same as running them. A loop may also leave by branches it did not take, and
// count its passes in one register (a poll with a time-out): the passes
// skipped then end before that count would make any branch go the other way,
// and the register takes the count the passes would have left.
#include <cstdint>

struct CPUState;

extern "C" {

// On unless PSX_WAIT_LOOP_SKIP begins with "0" (read once); the setter wins.
int32_t psx_wait_loop_skip_enabled(void);
void psx_wait_loop_skip_set_enabled(int32_t on);

extern uint64_t g_wait_loop_skips;
extern uint64_t g_wait_loop_skipped_passes;
extern uint64_t g_wait_loop_skipped_cycles;

}  // extern "C"

namespace wait_loop {

// What the interpreter loop that runs the wait loop must keep. With polls it
// counts the skipped instructions, keeps that count below `limit` and polls
// the debug server whenever `counted` plus the count at a back branch is a
// multiple of 4096; without, it keeps nothing.
struct RunBounds {
    uint64_t counted;
    uint32_t executed;  // the count at the back branch just taken
    uint32_t limit;
    bool polls;
};

// At the head of a loop just re-entered by the backward plain branch at
// `branch`, after its quiet interrupt check, with the branch counted. Returns
// how many loop instructions (as the run counts them) were skipped.
uint64_t at_head(CPUState* cpu, uint32_t head, uint32_t branch, const RunBounds& bounds);
// Whether the back branch at `branch` is already known to close no wait loop,
// so that at_head would return 0 at once and change nothing.
bool known_ordinary(uint32_t head, uint32_t branch);
// Drops the observation (the run is leaving).
void forget();

}  // namespace wait_loop

extern "C" {
// Native code at the head of a loop it may be polling in, just re-entered by
// the backward branch at `branch` after its interrupt check, with the cycles
// and the whole load state in the context.
void lv_wait_loop(CPUState* cpu, uint32_t head, uint32_t branch);
}
