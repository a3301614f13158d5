#pragma once
// The post-load probe: after a state load with PSX_POST_LOAD_PROBE=1, one line
// of machine counters per VBlank for 300 VBlanks on standard error, with the
// VBlanks on which the GPU got no command (stalls) and the guest addresses
// seen during them.
#include <cstdint>

// Armed by every state load; reads PSX_POST_LOAD_PROBE once.
void post_load_probe_arm(void);
// One VBlank's step: turbo is the frame's turbo value, reached whether it presented.
void post_load_probe_step(int turbo, int reached);
// Steps still to run (0: disarmed).
int post_load_probe_left(void);

// The addresses of one stall: up to eight, each with a count.
struct ProbePcList {
    uint32_t pc[8];
    uint32_t n[8];
    int used;
};
void probe_pc_note(ProbePcList* list, uint32_t pc);

// Brackets the frame body: the probe step runs on every way out of the frame.
struct PostLoadProbeScope {
    int turbo = 0;
    int reached = 0;
    ~PostLoadProbeScope() { post_load_probe_step(turbo, reached); }
};

// Forgets the environment switch and disarms (tests).
void post_load_probe_reset(void);
