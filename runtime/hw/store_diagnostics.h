#pragma once
// Diagnostic notes of guest RAM stores: the ring of stores to the word the
// game keeps its card state in, and the parity-trace and card-write checks of
// the debug server, with the DMA transfer that made a store when there is one.
#include <cstdint>

namespace store_diag {
constexpr uint32_t D44_OFFSET = 0x79D44;
constexpr uint32_t D44_RING = 32;
}  // namespace store_diag

extern "C" {

struct PsxD44Entry {
    uint64_t seq;
    uint32_t new_value;
    uint32_t old_value;
    uint32_t store_pc;
    uint32_t dma_depth;
    uint32_t dma_channel;
    uint32_t dma_madr;
    uint32_t dma_bcr;
    uint32_t frame;
};

extern PsxD44Entry g_d44_ring[store_diag::D44_RING];
extern uint64_t g_d44_seq;

void store_diagnostics_install(void);

}  // extern "C"
