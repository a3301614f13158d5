// The cycle-driven packet-chain walker on its own, over a small word memory.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/hw/dma_linked_list.h"

namespace {

struct Emitted {
    uint32_t address, word;
    bool operator==(const Emitted&) const = default;
};

// Memory and call log in one. Tests pass its address as the walker's void* context, and each kOps
// callback casts it back. Reading an address absent from mem inserts and returns 0.
struct Client {
    std::map<uint32_t, uint32_t> mem;
    std::vector<Emitted> emitted;
    std::vector<int> completions;
    std::vector<Emitted> begun;  // node and its word count
};

// The slots are positional: resolve, read, observe, begin, emit, complete. Without a resolver
// addresses are used as they stand, and begin returns 1 to accept every node.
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
    // A header holds the word count in its top byte and the next node in its low 24 bits:
    // 0x03000200 means three words, then node 0x200.
    c.mem = {{0x100, 0x03000200}, {0x104, 0xA1}, {0x108, 0xA2}, {0x10C, 0xA3},
             {0x200, 0x00000300}, {0x300, 0x02FFFFFF}, {0x304, 0xC1}, {0x308, 0xC2}};
    return c;
}
// One cycle per header plus one per word, for the nodes at 0x100, 0x200 and 0x300 in turn.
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
    // The rank starts at 0xFFFFFFFF and rises by one at each empty node, so this one wraps it to
    // 0. The end marker's node counts as empty too.
    EXPECT_EQ(w.rank, 0u);
    EXPECT_EQ(w.nodes, 1u);
    EXPECT_TRUE(c.emitted.empty());
    EXPECT_EQ(c.completions, std::vector<int>{0});
    // The all-ones distance means no event is due, since the walk is over.
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
}

TEST(LinkedListWalker, ANodeCostsItsHeaderAndOneCyclePerWord)
{
    Client c;
    c.mem = {{0x100, 0x03FFFFFF}, {0x104, 1}, {0x108, 2}, {0x10C, 3}};
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x100, 0x40000);
    dma_gpu_ll_advance(&w, 1, &kOps, &c);
    EXPECT_EQ(w.state, gpu_ll::STATE_BEGIN);
    EXPECT_EQ(w.accepted, 1);
    EXPECT_EQ(w.countdown, 0u);  // the begin step is free...
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 1u);  // ...but waiting for it reads as 1
    // The begin step takes none of these two cycles, so they pay for two words and the third stays
    // pending. In total the node costs 1 + 3 = 4 cycles.
    dma_gpu_ll_advance(&w, 2, &kOps, &c);
    EXPECT_EQ(w.active, 1);
    dma_gpu_ll_advance(&w, 1, &kOps, &c);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(c.emitted, (std::vector<Emitted>{{0x104, 1}, {0x108, 2}, {0x10C, 3}}));
    // The count includes the header as well as the three data words.
    EXPECT_EQ(w.words, 4u);
}

TEST(LinkedListWalker, AnyCycleSplitGivesTheSameWalk)
{
    Client whole = chain();
    GpuLinkedListWalk ww;
    dma_gpu_ll_start(&ww, 0x100, 0x40000);
    // Seven of the eight cycles leave just the word at 0x308 to move.
    dma_gpu_ll_advance(&ww, CHAIN_CYCLES - 1, &kOps, &whole);
    EXPECT_EQ(ww.active, 1);
    // The surplus is dropped when the chain ends, which lets the final state match the chunked
    // walks below.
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
        // The last chunk may overshoot, so the total is the eight cycles rounded up to a multiple
        // of the chunk: 8 for 1 and 2, 9 for 3, 10 for 5.
        EXPECT_EQ(used, (CHAIN_CYCLES + chunk - 1) / chunk * chunk) << chunk;
        EXPECT_EQ(part.emitted, whole.emitted) << chunk;
        EXPECT_EQ(part.completions, whole.completions) << chunk;
        // A byte comparison is sound here because start overwrites the whole structure, so no
        // stale stack bytes can differ.
        EXPECT_EQ(std::memcmp(&pw, &ww, sizeof pw), 0) << chunk;
    }
}

TEST(LinkedListWalker, AnUnknownStateEndsWithTheErrorFlag)
{
    Client c = chain();
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x100, 0x40000);
    // State 0 is what a finished walk holds. Paired with active still set, it matches no step, so
    // the walk stops at its current node and reports error 1.
    w.state = 0;
    dma_gpu_ll_advance(&w, 1, &kOps, &c);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(w.error, 1);
    EXPECT_EQ(w.node, 0x100u);
    EXPECT_EQ(c.completions, std::vector<int>{1});
}


// Every callback in the order the walker makes it, for a chain whose next
// fields carry high bits the resolver strips, an empty node, and a node the
// client refuses (its word is passed, not read).
struct Tracer {
    std::map<uint32_t, uint32_t> mem;
    std::vector<std::string> calls;
    void note(const char* what, uint32_t a, uint32_t b = 0)
    {
        calls.push_back(std::string(what) + " " + hex(a) + " " + hex(b));
    }
    static std::string hex(uint32_t v)
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%X", v);
        return buf;
    }
};

constexpr GpuLinkedListOps kTraceOps = {
    [](void* c, uint32_t a) {
        static_cast<Tracer*>(c)->note("resolve", a);
        // Keeps 16 bits, turning 0x810100 into 0x100, so the trace shows which addresses are
        // passed raw and which already resolved.
        return a & 0xFFFFu;
    },
    [](void* c, uint32_t a) {
        auto* t = static_cast<Tracer*>(c);
        t->note("read", a);
        return t->mem[a];
    },
    [](void* c, uint32_t node, uint32_t header) { static_cast<Tracer*>(c)->note("observe", node, header); },
    [](void* c, uint32_t node, uint32_t count) {
        static_cast<Tracer*>(c)->note("begin", node, count);
        // Refusing 0x300 does not end the walk: its word still costs a cycle and the chain goes on
        // to 0x400.
        return node == 0x300 ? 0 : 1;
    },
    [](void* c, uint32_t a, uint32_t w) { static_cast<Tracer*>(c)->note("emit", a, w); },
    [](void* c, int error) { static_cast<Tracer*>(c)->note("complete", uint32_t(error)); },
};

TEST(LinkedListWalker, CallbacksFollowTheChainInOrder)
{
    Tracer t;
    t.mem = {{0x100, 0x02810200}, {0x104, 0xA1}, {0x108, 0xA2}, {0x200, 0x00000300},
             {0x300, 0x01000400}, {0x304, 0xB1}, {0x400, 0x00FFFFFF}};
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x810100, 0x40000);
    // Headers 4 cycles, emitted or passed words 3, the non-empty begins free.
    dma_gpu_ll_advance(&w, 6, &kTraceOps, &t);
    EXPECT_EQ(w.active, 1);
    EXPECT_EQ(w.accepted, 0);  // the refused node
    dma_gpu_ll_advance(&w, 1, &kTraceOps, &t);
    // A next address is resolved when its node is left and again when its header is read, so
    // 810200 is followed by 200. The refused word at 304 is resolved but neither read nor emitted,
    // and the end marker is never resolved.
    const std::vector<std::string> expected = {
        "resolve 810100 0", "read 100 0", "observe 100 2810200", "begin 100 2",
        "resolve 104 0", "read 104 0", "emit 104 A1",
        "resolve 108 0", "read 108 0", "emit 108 A2", "resolve 810200 0",
        "resolve 200 0", "read 200 0", "observe 200 300", "begin 200 0", "resolve 300 0",
        "resolve 300 0", "read 300 0", "observe 300 1000400", "begin 300 1",
        "resolve 304 0", "resolve 400 0",
        "resolve 400 0", "read 400 0", "observe 400 FFFFFF", "begin 400 0", "complete 0 0",
    };
    EXPECT_EQ(t.calls, expected);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(w.state, 0);
    EXPECT_EQ(w.accepted, 1);
    EXPECT_EQ(w.error, 0);
    // The start keeps the address as given, while node holds the resolved one.
    EXPECT_EQ(w.start, 0x810100u);
    EXPECT_EQ(w.node, 0x400u);
    EXPECT_EQ(w.next, 0xFFFFFFu);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(w.nodes, 4u);
    // Four headers and three data words, the refused one included.
    EXPECT_EQ(w.words, 7u);
    // Two empty nodes, 0x200 and 0x400, take the rank from 0xFFFFFFFF through 0 to 1.
    EXPECT_EQ(w.rank, 1u);
    EXPECT_EQ(w.countdown, 0u);
}

TEST(LinkedListWalker, StartSetsEveryFieldAndCancelClearsThem)
{
    GpuLinkedListWalk w;
    // The fill pattern exposes any byte that start leaves untouched.
    std::memset(&w, 0xAB, sizeof w);
    dma_gpu_ll_start(&w, 0x1234, 0x40000);
    GpuLinkedListWalk expected{};
    expected.active = 1;
    expected.state = gpu_ll::STATE_HEADER;
    expected.start = expected.node = 0x1234;
    expected.countdown = 1;
    expected.limit = 0x40000;
    expected.rank = 0xFFFFFFFFu;
    EXPECT_EQ(std::memcmp(&w, &expected, sizeof w), 0);

    std::memset(&w, 0xAB, sizeof w);
    dma_gpu_ll_cancel(&w);
    const GpuLinkedListWalk zero{};
    EXPECT_EQ(std::memcmp(&w, &zero, sizeof w), 0);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 0xFFFFFFFFu);
}

TEST(LinkedListWalker, AdvancesThatDoNothing)
{
    constexpr GpuLinkedListOps kNoReader = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    struct Case {
        const char* name;
        const GpuLinkedListOps* ops;
        uint32_t cycles;
        bool active;
    };
    const Case cases[] = {
        {"no ops", nullptr, 10, true},
        {"no cycles", &kOps, 0, true},  // even with a free step due
        {"not active", &kOps, 10, false},
        {"no reader", &kNoReader, 10, true},
    };
    for (const Case& k : cases) {
        Client c = chain();
        GpuLinkedListWalk w;
        dma_gpu_ll_start(&w, 0x100, 0x40000);
        w.active = k.active;
        if (k.cycles == 0) {
            // Leaves the walker with a countdown of 0, the one position where a call with zero
            // cycles could wrongly run a step.
            dma_gpu_ll_advance(&w, 1, &kOps, &c);  // the header: the begin step is free
            // Drops what the preparing cycle may have logged, so the check below sees only the
            // call under test.
            c.begun.clear();
        }
        const GpuLinkedListWalk before = w;
        dma_gpu_ll_advance(&w, k.cycles, k.ops, &c);
        EXPECT_EQ(std::memcmp(&w, &before, sizeof w), 0) << k.name;
        EXPECT_TRUE(c.emitted.empty() && c.completions.empty() && c.begun.empty()) << k.name;
    }

    // A countdown beyond the cycles only counts down.
    Client c = chain();
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x100, 0x40000);
    // Set by hand, as start gives 1. Three cycles leave 2, and no header is read.
    w.countdown = 5;
    dma_gpu_ll_advance(&w, 3, &kOps, &c);
    EXPECT_EQ(w.countdown, 2u);
    EXPECT_EQ(w.nodes, 0u);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), 2u);
}

TEST(LinkedListWalker, AReaderAloneWalksTheChain)
{
    // The reader is the only callback supplied. With no begin callback to refuse them, nodes count
    // as accepted, and the words are still paid for and counted though nobody receives them.
    constexpr GpuLinkedListOps kReadOnly = {
        nullptr, [](void* c, uint32_t a) { return static_cast<Client*>(c)->mem[a]; }, nullptr, nullptr, nullptr,
        nullptr};
    Client c = chain();
    GpuLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x100, 0x40000);
    dma_gpu_ll_advance(&w, CHAIN_CYCLES, &kReadOnly, &c);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(w.accepted, 1);
    EXPECT_EQ(w.nodes, 3u);
    EXPECT_EQ(w.words, 3u + 5u);
}

}  // namespace
