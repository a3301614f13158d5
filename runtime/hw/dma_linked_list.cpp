/*
 * Walks a GPU linked list as a state machine paid for in cycles, reaching memory and the receiver
 * of the words only through the caller's callbacks. dma_gpu_ll_start arms the walk, and
 * dma_gpu_ll_advance spends cycles on steps that read a header, begin the node and pass on its
 * words, until END_MARKER ends the list and complete is called. A node of two words costs 0 + 1 +
 * 1 + 1 = 3 cycles up to the next header, an empty one 1.
 */
#include "runtime/hw/dma_linked_list.h"

#include <algorithm>
#include <cstring>

using namespace gpu_ll;

namespace {

uint32_t resolve(const GpuLinkedListOps* ops, void* ctx, uint32_t address)
{
    return ops->resolve ? ops->resolve(ctx, address) : address;
}

// One step of the walk; returns the cost of the next step (0 or 1).
uint32_t step(GpuLinkedListWalk* w, const GpuLinkedListOps* ops, void* ctx, bool* ended)
{
    switch (w->state) {
        case STATE_HEADER: {
            w->node = resolve(ops, ctx, w->node);
            const uint32_t header = ops->read(ctx, w->node);
            if (ops->observe) ops->observe(ctx, w->node, header);
            w->count = header >> COUNT_SHIFT;
            w->index = 0;
            w->next = header & NEXT_MASK;
            ++w->nodes;
            ++w->words;
            if (w->count > 0) {
                w->state = STATE_BEGIN;
                w->accepted = 1;
                return 0;  // beginning a node with words costs nothing
            }
            // Counts empty nodes only; it starts at 0xFFFFFFFF, so the first one wraps it to 0.
            ++w->rank;
            w->accepted = !ops->begin || ops->begin(ctx, w->node, 0) != 0;
            if (w->next == END_MARKER) {
                *ended = true;
                return 0;
            }
            w->node = resolve(ops, ctx, w->next);
            return 1;
        }
        case STATE_BEGIN:
            w->accepted = !ops->begin || ops->begin(ctx, w->node, w->count) != 0;
            w->state = STATE_WORDS;
            return 1;
        case STATE_WORDS: {
            const uint32_t a = resolve(ops, ctx, w->node + 4 * w->index + 4);
            // A refused node's words are neither read nor emitted, yet they are still stepped over
            // at the same cost.
            if (w->accepted && ops->emit) ops->emit(ctx, a, ops->read(ctx, a));
            ++w->index;
            ++w->words;
            if (w->index >= w->count) {
                if (w->next == END_MARKER) {
                    *ended = true;
                    return 0;
                }
                w->state = STATE_HEADER;
                w->node = resolve(ops, ctx, w->next);
            }
            return 1;
        }
        default:
            w->error = 1;
            *ended = true;
            return 0;
    }
}

}  // namespace

extern "C" {

void dma_gpu_ll_start(GpuLinkedListWalk* walk, uint32_t address, uint32_t limit)
{
    std::memset(walk, 0, sizeof *walk);
    walk->active = 1;
    walk->state = STATE_HEADER;
    walk->start = walk->node = address;
    walk->countdown = 1;
    walk->limit = limit;
    walk->rank = 0xFFFFFFFFu;
}

void dma_gpu_ll_cancel(GpuLinkedListWalk* walk) { std::memset(walk, 0, sizeof *walk); }

uint32_t dma_gpu_ll_cycles_to_event(const GpuLinkedListWalk* walk)
{
    return walk->active ? std::max<uint32_t>(walk->countdown, 1) : NO_EVENT;
}

void dma_gpu_ll_advance(GpuLinkedListWalk* w, uint32_t c, const GpuLinkedListOps* ops, void* ctx)
{
    if (!ops || c == 0 || !w->active || !ops->read) return;
    if (w->countdown > c) {
        w->countdown -= c;
        return;
    }
    bool ended = false;
    for (;;) {
        const bool was_free = w->countdown == 0;
        c -= w->countdown;
        w->countdown = 0;
        const uint32_t cost = step(w, ops, ctx, &ended);
        if (ended) break;
        w->countdown = cost;
        // A step that uses up the last cycle ends the call even if the next step is free. Starting
        // with c = 1, the header is read and the free begin step waits for the next call.
        if (c == 0 && !was_free) return;
        if (c < cost) {
            w->countdown = cost - c;
            return;
        }
    }
    // The walk is marked inactive before the callback runs, while its node and word counts stay
    // readable there.
    w->active = 0;
    w->state = 0;
    w->countdown = 0;
    if (ops->complete) ops->complete(ctx, w->error != 0);
}

}  // extern "C"
