#pragma once
// A bounded set of state images keyed by a tick (a frame number), evicting the
// oldest when full. Every entry owns its buffer and a spare receives the next
// capture, swapping with the entry it replaces: once the ring has filled,
// captures neither allocate nor free unless an image outgrows its buffer.
#include <cstddef>
#include <cstdint>

struct CPUState;

namespace snapshot_ring {
constexpr uint32_t DEFAULT_DEPTH = 40;
constexpr uint32_t MAX_DEPTH = 512;
}  // namespace snapshot_ring

extern "C" {

struct RbeSnapEntry {
    uint32_t in_use;
    uint32_t tick;
    uint8_t* buffer;  // malloc'd, owned
    uint64_t size;
    uint64_t capacity;
};

struct RbeSnapRing {
    RbeSnapEntry* entries;
    uint32_t depth;
    uint32_t count;
    uint32_t next;
    RbeSnapEntry spare;
};

// Fills *buffer (growing it with realloc and updating *capacity when needed)
// with an image for tick; nonzero with *size on success.
typedef int (*RbeSnapFill)(void* user, uint32_t tick, uint8_t** buffer, uint64_t* capacity, uint64_t* size);
// Allocates an image (malloc) for tick; nonzero on success.
typedef int (*RbeSnapSource)(void* user, uint32_t tick, uint8_t** buffer, uint64_t* size);
typedef int (*RbeSnapSink)(void* user, uint32_t tick, const uint8_t* buffer, uint64_t size);

RbeSnapRing* rbe_snap_ring_create(uint32_t depth);
void rbe_snap_ring_destroy(RbeSnapRing* ring);
void rbe_snap_ring_clear(RbeSnapRing* ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring);
int rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick);
int rbe_snap_ring_capture(RbeSnapRing* ring, uint32_t tick, RbeSnapFill fill, void* user);
int rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* buffer, uint64_t size);
int rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, RbeSnapSource source, void* user);
const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* size);
int rbe_snap_ring_load(const RbeSnapRing* ring, uint32_t tick, RbeSnapSink sink, void* user);
int rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick);
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring);

// Captures a raw image of the machine into the ring under tick.
int psx_capture_ring_save(RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios_checksum,
                          uint32_t entry_pc);

}  // extern "C"
