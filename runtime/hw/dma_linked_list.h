#pragma once
// A cycle-driven walker over a chain of GPU packets in guest RAM: each node
// starts with a header (top byte: packet words, low 24 bits: next node;
// 0xFFFFFF ends the chain). Clients supply the memory and GPU side through a
// table of callbacks, so DMA channel 2 and other users share one walker.
#include <cstdint>

extern "C" {

struct GpuLinkedListWalk {
    uint8_t active;
    uint8_t state;     // gpu_ll::STATE_*
    uint8_t accepted;  // the current node's words are emitted (else only read past)
    uint8_t error;     // the walk ended in an invalid state
    uint32_t start;
    uint32_t node;
    uint32_t next;     // next-node field of the current header
    uint32_t count;    // words in the current node
    uint32_t index;    // words of the current node handled
    uint32_t countdown;
    uint32_t nodes;    // headers read
    uint32_t limit;
    uint32_t words;    // headers and words handled
    uint32_t rank;     // empty nodes passed, starting at 0xFFFFFFFF
};
static_assert(sizeof(GpuLinkedListWalk) == 44);

struct GpuLinkedListOps {
    uint32_t (*resolve)(void* context, uint32_t address);
    uint32_t (*read)(void* context, uint32_t address);
    void (*observe)(void* context, uint32_t node, uint32_t header);
    int (*begin)(void* context, uint32_t node, uint32_t count);
    void (*emit)(void* context, uint32_t address, uint32_t word);
    void (*complete)(void* context, int error);
};

void dma_gpu_ll_start(GpuLinkedListWalk* walk, uint32_t address, uint32_t limit);
void dma_gpu_ll_cancel(GpuLinkedListWalk* walk);
uint32_t dma_gpu_ll_cycles_to_event(const GpuLinkedListWalk* walk);
void dma_gpu_ll_advance(GpuLinkedListWalk* walk, uint32_t cycles, const GpuLinkedListOps* ops,
                        void* context);

}  // extern "C"

namespace gpu_ll {
constexpr uint8_t STATE_HEADER = 1;
constexpr uint8_t STATE_BEGIN = 2;
constexpr uint8_t STATE_WORDS = 3;
constexpr uint32_t END_MARKER = 0xFFFFFF;
constexpr uint32_t NEXT_MASK = 0xFFFFFF;
constexpr uint32_t COUNT_SHIFT = 24;
constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;
}  // namespace gpu_ll
