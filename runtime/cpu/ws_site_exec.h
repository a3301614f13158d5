#pragma once
// The interpreter at the widescreen layer's cull sites: the instruction runs
// as usual, then its result is replaced by the widened one (a register value,
// a loaded word or a branch outcome), or the value it stores is widened first.
#include <cstdint>

#include "runtime/bus/cpu_state.h"

namespace interp {

struct WsSiteAction {
    // REPLACE: the instruction is not run; its register gets the value.
    enum Kind : uint8_t { NONE, SET_REG, BRANCH, LOAD, STORE, REPLACE };
    Kind kind = NONE;
    uint8_t reg = 0;     // SET_REG, STORE, REPLACE: the register
    uint8_t load = 0;    // LOAD: the site kind bit of the transform
    uint32_t value = 0;  // SET_REG, REPLACE: the result; BRANCH: the instruction word to run; STORE: the value
};

// What the instruction at pc (word w) does differently at a site; false for
// none (and always while the margin is 0).
bool ws_site_prepare(const CPUState* cpu, uint32_t pc, uint32_t w, WsSiteAction* out);
// A word loaded at a load site, widened.
uint32_t ws_site_load(const WsSiteAction& a, uint32_t loaded);

}  // namespace interp

// The BLTZ at pc (word, rs value) decided with the widescreen rules: 1 taken.
extern "C" int32_t dirty_ram_bltz_taken(uint32_t pc, uint32_t word, uint32_t value);
