// The cycle-driven packet-chain walker on its own, over a small word memory.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "runtime/hw/dma_linked_list.h"

namespace {

struct Emitted {
    uint32_t address, word;
    bool operator==(const Emitted&) const = default;
};

struct Client {
    std::map<uint32_t, uint32_t> mem;
    std::vector<Emitted> emitted;
    std::vector<int> completions;
    std::vector<Emitted> begun;  // node and its word count
};

constexpr GpuLinkedListOps kOps = {
    nullptr,
    [](void* c, uint32_t a) { return static_cast<Client*>(c)->mem[a]; },
    nullptr,
    [](void* c, uint32_t node, uint32_t count) {
        static_cast<Client*>(c)->begun.push_back({node, count});
        return 1;
    },
    [](void* c, uint32_t a, uint32_t w) { static_cast<Client*>(c)->emitted.push_back({a, w}); },
    [](void* c, int error) { static_cast<Client*>(c)->completions.push_back(error); },
};

// 0x100: three words, then an empty node at 0x200, then two words at 0x300 ending the chain.
Client chain()
{
    Client c;
    c.mem = {{0x100, 0x03000200}, {0x104, 0xA1}, {0x108, 0xA2}, {0x10C, 0xA3},
             {0x200, 0x00000300}, {0x300, 0x02FFFFFF}, {0x304, 0xC1}, {0x308, 0xC2}};
    return c;
}
constexpr uint32_t CHAIN_CYCLES = 4 + 1 + 3;

TEST(LinkedListWalker, AnEndMarkerHeaderEndsAfterOneCycle)
{
    Client c;
    c.mem[0x100] = 0x00FFFFFF;
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x100, 0x40000);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);
    dma_gpu_ll_advance(&w, 1, &kOps, &c);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(w.rank, 0u);
    EXPECT_EQ(w.nodes, 1u);
    EXPECT_TRUE(c.emitted.empty());
    EXPECT_EQ(c.completions, std::vector<int>{0});
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
}

TEST(LinkedListWalker, ANodeCostsItsHeaderAndOneCyclePerWord)
{
    Client c;
    c.mem = {{0x100, 0x03FFFFFF}, {0x104, 1}, {0x108, 2}, {0x10C, 3}};
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x100, 0x40000);
    dma_gpu_ll_advance(&w, 1, &kOps, &c);
    EXPECT_EQ(w.countdown, 0u);  // the begin step is free...
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);  // ...but waiting for it reads as 1
    dma_gpu_ll_advance(&w, 2, &kOps, &c);
    EXPECT_EQ(w.active, 1);
    dma_gpu_ll_advance(&w, 1, &kOps, &c);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(c.emitted, (std::vector<Emitted>{{0x104, 1}, {0x108, 2}, {0x10C, 3}}));
    EXPECT_EQ(w.words, 4u);
}

TEST(LinkedListWalker, AnyCycleSplitGivesTheSameWalk)
{
    Client whole = chain();
    GpuLinkedListWalk ww;
    dma_gpu_ll_start(&ww, 0x100, 0x40000);
    dma_gpu_ll_advance(&ww, CHAIN_CYCLES - 1, &kOps, &whole);
    EXPECT_EQ(ww.active, 1);
    dma_gpu_ll_advance(&ww, 1000, &kOps, &whole);
    EXPECT_EQ(ww.active, 0);
    EXPECT_EQ(whole.emitted.size(), 5u);
    EXPECT_EQ(ww.rank, 0u);  // one empty node passed
    EXPECT_EQ(whole.begun, (std::vector<Emitted>{{0x100, 3}, {0x200, 0}, {0x300, 2}}));

    for (uint32_t chunk : {1u, 2u, 3u, 5u}) {
        Client part = chain();
        GpuLinkedListWalk pw;
        dma_gpu_ll_start(&pw, 0x100, 0x40000);
        uint32_t used = 0;
        while (pw.active) {
            dma_gpu_ll_advance(&pw, chunk, &kOps, &part);
            used += chunk;
        }
        EXPECT_EQ(used, (CHAIN_CYCLES + chunk - 1) / chunk * chunk) << chunk;
        EXPECT_EQ(part.emitted, whole.emitted) << chunk;
        EXPECT_EQ(part.completions, whole.completions) << chunk;
        EXPECT_EQ(std::memcmp(&pw, &ww, sizeof pw), 0) << chunk;
    }
}

TEST(LinkedListWalker, AnUnknownStateEndsWithTheErrorFlag)
{
    Client c = chain();
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x100, 0x40000);
    w.state = 0;
    dma_gpu_ll_advance(&w, 1, &kOps, &c);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(w.error, 1);
    EXPECT_EQ(w.node, 0x100u);
    EXPECT_EQ(c.completions, std::vector<int>{1});
}

}  // namespace
