/*
 * Keeps at most one state image for each tick in a fixed array searched from end to end.
 * rbe_snap_ring_capture fills the spare entry and swaps it in, while rbe_snap_ring_store takes
 * over a buffer allocated elsewhere. Both let place choose the entry, and count has to equal the
 * number of entries in use, because place relies on it to tell a full ring from one with a gap. A
 * pointer from rbe_snap_ring_peek still belongs to the ring and holds only until its entry is
 * replaced, dropped or cleared.
 */
#include "runtime/savestate/snapshot_ring.h"

#include <cstdlib>
#include <new>

#include "runtime/savestate/state_image.h"

namespace {

using namespace snapshot_ring;

// Leaves the ring's count alone; the caller has to adjust it.
void free_entry(RbeSnapEntry& e)
{
    std::free(e.buffer);
    e = RbeSnapEntry{};
}

// Accepts a null ring, which lets the lookups built on it do so too.
RbeSnapEntry* find(const RbeSnapRing* ring, uint32_t tick)
{
    if (!ring) return nullptr;
    for (uint32_t i = 0; i < ring->depth; ++i)
        if (ring->entries[i].in_use && ring->entries[i].tick == tick) return &ring->entries[i];
    return nullptr;
}

// Where an image for tick goes: its own entry, a free one searched from next,
// else the oldest (the highest index among equal oldest ticks).
RbeSnapEntry* place(RbeSnapRing* ring, uint32_t tick)
{
    if (!ring->depth) return nullptr;
    if (RbeSnapEntry* same = find(ring, tick)) return same;
    uint32_t index = 0;
    // count below depth means the loop is sure to meet a free entry.
    if (ring->count < ring->depth) {
        for (uint32_t k = 0; k < ring->depth; ++k) {
            index = (ring->next + k) % ring->depth;
            if (!ring->entries[index].in_use) break;
        }
    } else {
        // With ticks 7, 5 and 6 this picks index 1, and next becomes 2.
        for (uint32_t i = 1; i < ring->depth; ++i)
            if (ring->entries[i].tick <= ring->entries[index].tick) index = i;
    }
    ring->next = (index + 1) % ring->depth;
    return &ring->entries[index];
}

struct Capture {
    CPUState* cpu;
    uint32_t bios_checksum, entry_pc;
};

int capture(void* user, uint32_t, uint8_t** buffer, uint64_t* capacity, uint64_t* size)
{
    const Capture* c = static_cast<const Capture*>(user);
    size_t cap = size_t(*capacity), len = 0;
    // The callee takes size_t pointers, so local copies stand between. The capacity goes back even
    // on failure, since the buffer may have grown by then.
    const int ok = boot_state_capture_raw(c->cpu, c->bios_checksum, c->entry_pc, buffer, &cap, &len);
    *capacity = cap;
    *size = len;
    return ok;
}

}  // namespace

extern "C" {

RbeSnapRing* rbe_snap_ring_create(uint32_t depth)
{
    auto* ring = new (std::nothrow) RbeSnapRing{};
    if (!ring) return nullptr;
    // 0 becomes 40 and 1000 becomes 512.
    ring->depth = depth == 0 ? DEFAULT_DEPTH : (depth > MAX_DEPTH ? MAX_DEPTH : depth);
    ring->entries = new (std::nothrow) RbeSnapEntry[ring->depth]{};
    if (!ring->entries) {
        delete ring;
        return nullptr;
    }
    return ring;
}

void rbe_snap_ring_destroy(RbeSnapRing* ring)
{
    if (!ring) return;
    rbe_snap_ring_clear(ring);
    delete[] ring->entries;
    delete ring;
}

void rbe_snap_ring_clear(RbeSnapRing* ring)
{
    if (!ring) return;
    for (uint32_t i = 0; i < ring->depth; ++i) free_entry(ring->entries[i]);
    // The spare goes too, so the next capture has to allocate.
    free_entry(ring->spare);
    ring->count = 0;
    ring->next = 0;
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring) { return ring ? ring->depth : 0; }
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring) { return ring ? ring->count : 0; }
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick) { return find(ring, tick) ? 1 : 0; }

int rbe_snap_ring_capture(RbeSnapRing* ring, uint32_t tick, RbeSnapFill fill, void* user)
{
    if (!ring || !fill) return 0;
    RbeSnapEntry& spare = ring->spare;
    uint64_t size = 0;
    // Filling the spare first means a failed capture leaves the stored images untouched, an older
    // one for the same tick included.
    const int ok = fill(user, tick, &spare.buffer, &spare.capacity, &size);
    if (!ok || !spare.buffer || size == 0 || size > spare.capacity) {
        // The buffer is kept for the next attempt, and capacity stays in step with it.
        spare.size = 0;
        if (!spare.buffer) spare.capacity = 0;
        return 0;
    }
    RbeSnapEntry* e = place(ring, tick);
    if (!e) {
        spare.size = 0;
        return 0;
    }
    const bool was_in_use = e->in_use;
    // Copied before the entry is overwritten, because its buffer becomes the new spare.
    const RbeSnapEntry old = *e;
    *e = RbeSnapEntry{1, tick, spare.buffer, size, spare.capacity};
    spare = RbeSnapEntry{0, 0, old.buffer, 0, old.capacity};
    if (!was_in_use) ++ring->count;
    return 1;
}

int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* buffer, uint64_t size)
{
    if (!ring || !buffer || !size) return 0;
    RbeSnapEntry* e = place(ring, tick);
    if (!e) {
        std::free(buffer);
        return 0;
    }
    if (!e->in_use) ++ring->count;
    // The ring now owns buffer, which must come from malloc. Its capacity is set to size, as
    // nothing larger is known.
    std::free(e->buffer);
    *e = RbeSnapEntry{1, tick, buffer, size, size};
    return 1;
}

int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, RbeSnapSource source, void* user)
{
    if (!ring || !source) return 0;
    uint8_t* buffer = nullptr;
    uint64_t size = 0;
    if (!source(user, tick, &buffer, &size)) {
        // A source may have allocated before it failed; free accepts null if it had not.
        std::free(buffer);
        return 0;
    }
    return rbe_snap_ring_store(ring, tick, buffer, size);
}

const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size)
{
    const RbeSnapEntry* e = find(ring, tick);
    if (size) *size = e ? e->size : 0;
    return e ? e->buffer : nullptr;
}

int rbe_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, RbeSnapSink sink, void* user)
{
    const RbeSnapEntry* e = find(ring, tick);
    return e && sink ? sink(user, tick, e->buffer, e->size) : 0;
}

int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick)
{
    RbeSnapEntry* e = find(ring, tick);
    if (!e) return 0;
    free_entry(*e);
    --ring->count;
    return 1;
}

// The given tick itself stays: with 3, 5 and 8 stored, 5 drops only 8 and returns 1.
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick)
{
    if (!ring) return 0;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < ring->depth; ++i) {
        if (ring->entries[i].in_use && ring->entries[i].tick > tick) {
            free_entry(ring->entries[i]);
            ++dropped;
        }
    }
    ring->count -= dropped;
    return dropped;
}

uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring)
{
    // The flag is needed because 0 is a valid tick. An empty ring also gives 0, so ask for the
    // count to tell them apart.
    bool any = false;
    uint32_t t = 0;
    for (uint32_t i = 0; ring && i < ring->depth; ++i)
        if (ring->entries[i].in_use && (!any || ring->entries[i].tick < t)) t = ring->entries[i].tick, any = true;
    return t;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring)
{
    uint32_t t = 0;
    for (uint32_t i = 0; ring && i < ring->depth; ++i)
        if (ring->entries[i].in_use && ring->entries[i].tick > t) t = ring->entries[i].tick;
    return t;
}

int psx_capture_ring_save(RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    Capture c{cpu, bios_checksum, entry_pc};
    // The local c is enough, as the callback runs before this call returns.
    return rbe_snap_ring_capture(ring, tick, capture, &c);
}

}  // extern "C"
