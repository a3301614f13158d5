// Throughput of the packet-chain walker: a 4096-node ordering table with
// four-word packets in every other slot, walked in one large advance.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/hw/dma_linked_list.h"

namespace {

struct Chain {
    std::vector<uint32_t> mem;
    uint64_t emitted = 0;
};

std::vector<uint32_t> build_chain(uint32_t nodes)
{
    std::vector<uint32_t> mem(nodes * 5 + 1);
    for (uint32_t i = 0; i < nodes; ++i) {
        // Links are byte addresses: node 0 points to 1 * 5 * 4 = 20, which is word 5, where node 1
        // starts; the last node holds 0xFFFFFF to end the list.
        const uint32_t at = i * 5, next = i + 1 == nodes ? 0xFFFFFF : (i + 1) * 5 * 4;
        // Odd nodes declare no words, so a walk of 4096 nodes carries 2048 * 4 = 8192 payload
        // words.
        const uint32_t words = (i & 1) ? 0 : 4;
        mem[at] = (words << 24) | next;
        for (uint32_t k = 1; k <= 4; ++k) mem[at + k] = 0x20000000 | (i * 7 + k);
    }
    return mem;
}

// The read callback turns a byte address into a word index; the emit callback adds up each word's
// low bit, cheap work whose result is used after the loop.
constexpr GpuLinkedListOps kOps = {
    nullptr,
    [](void* c, uint32_t a) { return static_cast<Chain*>(c)->mem[a >> 2]; },
    nullptr,
    nullptr,
    [](void* c, uint32_t, uint32_t w) { static_cast<Chain*>(c)->emitted += w & 1; },
    nullptr,
};

void BM_LinkedListWalk(benchmark::State& state)
{
    Chain chain{build_chain(4096)};
    uint64_t words = 0;
    for (auto _ : state) {
        GpuLinkedListWalk walk;
        dma_gpu_ll_start(&walk, 0, 0x40000);
        dma_gpu_ll_advance(&walk, 0xFFFFFFFF, &kOps, &chain);
        words += walk.words;
    }
    benchmark::DoNotOptimize(chain.emitted);
    state.SetItemsProcessed(int64_t(words));
}
BENCHMARK(BM_LinkedListWalk);

}  // namespace
