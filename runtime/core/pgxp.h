#pragma once
// PGXP precision shadow: stores made by DMA or the host drop a word's shadow.
#include <cstdint>

extern "C" {
void pgxp_invalidate_word(uint32_t addr);
}
