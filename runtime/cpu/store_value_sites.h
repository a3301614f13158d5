#pragma once
// Guest store instructions whose stored value the host may hand back changed:
// the interpreter's side of the hook that compiled code calls at the same
// stores (a game's persistent options give the first value they store).
#include <cstdint>

extern "C" {

// (guest address stored to, value the guest stores) -> the value to store.
typedef uint32_t (*PsxStoreValueHook)(uint32_t address, uint32_t value);

// Replaces the sites (guest addresses of SB, SH or SW instructions, matched
// on their low 29 bits) and the hook; a count of 0 or a null hook clears them.
// Extra sites beyond the table's room are ignored.
void psx_interp_set_store_value_sites(const uint32_t* pcs, int32_t count, PsxStoreValueHook hook);

}  // extern "C"

namespace interp {

constexpr int32_t STORE_VALUE_SITES_MAX = 64;

// The hook when pc is a site, else null.
PsxStoreValueHook store_value_hook_at(uint32_t pc);

}  // namespace interp
