/*
 * Holds two fixed arenas that extend guest memory, one for general use and one that GPU DMA can
 * address. Allocation only moves a used mark forward, and address lookups accept nothing beyond
 * that mark. During a render pass, stores save each touched page once in a journal, and the
 * rollback copies those pages back. Snapshots carry the used bytes of both arenas and load only
 * into an identical layout, so the same amounts must be allocated before a restore. A session
 * reset clears both arenas and the journal.
 */
#include "runtime/bus/mod_memory.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/render_pass_services.h"

using namespace mod_arena;

namespace {

struct Arena {
    uint8_t* bytes;
    uint32_t cap;
    uint32_t used;
    // First bit of this arena in the shared journal bitmap; the GPU-DMA pages follow the guest
    // pages.
    uint32_t journal_bit_base;
};

alignas(64) uint8_t mod_memory[GUEST_CAP];
alignas(64) uint8_t mod_gpu_dma_memory[GPU_DMA_CAP];
Arena s_guest{mod_memory, GUEST_CAP, 0, 0};
Arena s_gpu_dma{mod_gpu_dma_memory, GPU_DMA_CAP, 0, GUEST_PAGES};

struct JournalEntry {
    uint8_t* page;
    // Kept so that the rollback can clear the page's mark without working out its arena.
    uint32_t bit;
    uint8_t saved[PAGE];
};

JournalEntry* s_rp_mod_log;
uint32_t s_rp_mod_n;
uint32_t s_rp_mod_cap;
uint8_t s_rp_mod_bits[(GUEST_PAGES + GPU_DMA_PAGES) / 8];

static_assert(sizeof(s_rp_mod_bits) == 288);

// Rounds the used mark up to the alignment, a power of two up to PAGE, with 0 taken as 1. With
// used at 10, alignment 16 and length 20, the offset is 16 and the mark moves to 36. A failure
// leaves the mark alone.
bool allocate(Arena& a, uint32_t length, uint32_t alignment, uint32_t& offset)
{
    if (length == 0 || alignment > PAGE) return false;
    const uint32_t align = alignment ? alignment : 1;
    if (align & (align - 1)) return false;
    offset = (a.used + align - 1) & ~(align - 1);
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // offset + length.
    if (offset > a.cap || a.cap - offset < length) return false;
    std::memset(a.bytes + offset, 0, length);
    a.used = offset + length;
    return true;
}

// Offset into the GPU-DMA arena of an access at address (any segment alias),
// when all width bytes lie in its used part.
bool gpu_dma_offset(uint32_t address, uint32_t width, uint32_t& o)
{
    // Tests address bits 23-28 and ignores the segment bits above them: 0x80800010 and 0x00800010
    // both give 1.
    if (((address >> 23) & 0x3F) != 1 || s_gpu_dma.used > GPU_DMA_CAP) return false;
    o = (address & 0xFFFFFF) - GPU_DMA_BASE;
    // An address below the base wraps to a huge offset and fails the first comparison.
    return o <= s_gpu_dma.used && s_gpu_dma.used - o >= width;
}

bool guest_offset(uint32_t phys, uint32_t width, uint32_t& o)
{
    if (phys < GUEST_BASE) return false;
    o = phys - GUEST_BASE;
    return o <= s_guest.used && s_guest.used - o >= width;
}

bool bit_set(uint32_t bit) { return s_rp_mod_bits[bit >> 3] & (1u << (bit & 7)); }
void bit_put(uint32_t bit, bool on)
{
    if (on) s_rp_mod_bits[bit >> 3] |= uint8_t(1u << (bit & 7));
    else s_rp_mod_bits[bit >> 3] &= uint8_t(~(1u << (bit & 7)));
}

// Doubles the log, starting from 64 entries. When realloc fails the old log stays valid and its
// entries can still be rolled back.
bool journal_grow()
{
    const uint32_t cap = s_rp_mod_cap ? s_rp_mod_cap * 2 : 64;
    void* p = std::realloc(s_rp_mod_log, size_t(cap) * sizeof(JournalEntry));
    if (!p) return false;
    s_rp_mod_log = static_cast<JournalEntry*>(p);
    s_rp_mod_cap = cap;
    return true;
}

// Saves every page of [offset, offset + length) not yet saved in this pass.
bool rp_mod_journal(Arena& a, uint32_t offset, uint32_t length)
{
    // Without this, a zero length at offset 0 would wrap the last page number. A store of 4 bytes
    // at PAGE - 2 covers pages 0 and 1.
    if (length == 0) return true;
    for (uint32_t page = offset / PAGE; page <= (offset + length - 1) / PAGE; ++page) {
        const uint32_t bit = a.journal_bit_base + page;
        if (bit_set(bit)) continue;
        // Room is secured before the bit is set, so a marked page always has an entry to restore
        // it from.
        if (s_rp_mod_n == s_rp_mod_cap && !journal_grow()) return false;
        bit_put(bit, true);
        JournalEntry& e = s_rp_mod_log[s_rp_mod_n++];
        e.page = a.bytes + size_t(page) * PAGE;
        e.bit = bit;
        std::memcpy(e.saved, e.page, PAGE);
        ++g_render_pass_mod_pages;
    }
    return true;
}

// Writes the low bytes in guest order whatever the host's: 0x11223344 with width 2 stores 44 33.
void put_le(uint8_t* p, uint32_t value, uint32_t width)
{
    for (uint32_t i = 0; i < width; ++i) p[i] = uint8_t(value >> (8 * i));
}

void put_u32(uint8_t* p, uint32_t v) { put_le(p, v, 4); }
uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The store is skipped when its page cannot be saved, since the rollback could not undo it.
bool journal_arena_store(Arena& a, uint32_t o, uint32_t value, uint32_t width)
{
    if (!rp_mod_journal(a, o, width)) return false;
    put_le(a.bytes + o, value, width);
    return true;
}

}  // namespace

extern "C" {

uint64_t g_render_pass_mod_pages;
uint64_t g_render_pass_dropped_writes[6];

// Returns a KSEG0 guest address, or 0 when the allocation fails.
uint32_t psx_mod_memory_alloc(uint32_t length, uint32_t alignment)
{
    uint32_t o;
    return allocate(s_guest, length, alignment, o) ? (GUEST_KSEG0 | o) : 0;
}

uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t length, uint32_t alignment)
{
    uint32_t o;
    return allocate(s_gpu_dma, length, alignment, o) ? (GPU_DMA_KSEG0 + o) : 0;
}

int psx_mod_gpu_dma_memory_contains(uint32_t address, uint32_t length)
{
    uint32_t o;
    return length != 0 && gpu_dma_offset(address, length, o);
}

// Reduces any alias of a packet address to one word-aligned key. Arena keys keep bit 23 set and
// RAM keys have it cleared, so the two cannot collide: 0x80800013 inside the arena gives 0x800010.
uint32_t psx_gpu_packet_key(uint32_t address)
{
    uint32_t o;
    if (gpu_dma_offset(address & ~3u, 4, o)) return address & 0xFFFFFC;
    return address & g_psx_ram_mask & 0x7FFFFC;
}

uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address)
{
    return psx_gpu_packet_key(address);
}

// An address in the GPU-DMA window but past its used part gives null without trying the guest
// arena. Stores made through the returned pointer bypass the journal.
uint8_t* mod_memory_map(uint32_t phys, uint32_t width)
{
    uint32_t o;
    if ((phys & 0x1F800000) == GPU_DMA_BASE) {
        if (gpu_dma_offset(phys, width, o)) return s_gpu_dma.bytes + o;
        return nullptr;
    }
    if (guest_offset(phys, width, o)) return s_guest.bytes + o;
    return nullptr;
}

uint32_t mod_memory_guest_used(void) { return s_guest.used; }
uint32_t mod_memory_gpu_dma_used(void) { return s_gpu_dma.used; }

uint32_t psx_mod_memory_snapshot_bytes(void)
{
    if (s_guest.used == 0 && s_gpu_dma.used == 0) return 0;
    return SNAPSHOT_HEADER + s_guest.used + s_gpu_dma.used;
}

uint32_t psx_mod_memory_layout_cookie(void)
{
    const uint32_t m = s_guest.used, g = s_gpu_dma.used;
    if (m == 0 && g == 0) return 0;
    // The multiplication makes the cookie depend on which arena has which size; with a plain XOR,
    // sizes 1 and 2 would match 2 and 1.
    return g ^ (m * 16777619u) ^ LAYOUT_COOKIE_TAG;
}

void psx_mod_memory_snapshot_write(uint8_t* out)
{
    if (!out || psx_mod_memory_snapshot_bytes() == 0) return;
    put_u32(out + 0, SNAPSHOT_VERSION);
    put_u32(out + 4, GPU_DMA_CAP);
    put_u32(out + 8, s_guest.used);
    put_u32(out + 12, s_gpu_dma.used);
    std::memcpy(out + SNAPSHOT_HEADER, s_guest.bytes, s_guest.used);
    std::memcpy(out + SNAPSHOT_HEADER + s_guest.used, s_gpu_dma.bytes, s_gpu_dma.used);
}

// With nothing allocated the expected size is 0, which no block with a header can match, so
// validation fails.
int psx_mod_memory_snapshot_validate(const uint8_t* block, uint32_t length)
{
    if (!block || length < SNAPSHOT_HEADER || length != psx_mod_memory_snapshot_bytes()) return 0;
    return get_u32(block) == SNAPSHOT_VERSION && get_u32(block + 4) == GPU_DMA_CAP &&
           get_u32(block + 8) == s_guest.used && get_u32(block + 12) == s_gpu_dma.used;
}

int psx_mod_memory_snapshot_read(const uint8_t* block, uint32_t length)
{
    if (!psx_mod_memory_snapshot_validate(block, length)) return 0;
    // Both arenas are journaled before either is overwritten, so a failure here leaves their
    // contents unchanged and a rollback can undo the whole restore.
    if (g_psx_render_pass_active &&
        (!rp_mod_journal(s_guest, 0, s_guest.used) || !rp_mod_journal(s_gpu_dma, 0, s_gpu_dma.used)))
        return 0;
    std::memcpy(s_guest.bytes, block + SNAPSHOT_HEADER, s_guest.used);
    std::memcpy(s_gpu_dma.bytes, block + SNAPSHOT_HEADER + s_guest.used, s_gpu_dma.used);
    return 1;
}

int psx_mod_memory_reset_session(void)
{
    if (g_psx_render_pass_active) return 0;
    // Empties the journal first; entries left in it would later copy old bytes into the cleared
    // arenas.
    render_pass_mod_arenas_rollback();
    std::memset(s_rp_mod_bits, 0, sizeof(s_rp_mod_bits));
    std::memset(s_guest.bytes, 0, s_guest.cap);
    std::memset(s_gpu_dma.bytes, 0, s_gpu_dma.cap);
    s_guest.used = 0;
    s_gpu_dma.used = 0;
    g_render_pass_mod_pages = 0;
    return 1;
}

// A zero flag keeps the arenas as they are and reports success.
int psx_mod_memory_begin_session(int flag)
{
    if (flag == 0) return 1;
    return psx_mod_memory_reset_session();
}

// The log's storage is kept for the next pass. Clearing each bit lets that pass save the page
// again.
void render_pass_mod_arenas_rollback(void)
{
    while (s_rp_mod_n > 0) {
        JournalEntry& e = s_rp_mod_log[--s_rp_mod_n];
        std::memcpy(e.page, e.saved, PAGE);
        bit_put(e.bit, false);
    }
}

// Hashes only the used bytes, guest arena first, so the result depends on that order.
uint64_t render_pass_mod_arenas_hash(void)
{
    uint64_t h = HASH_SEED;
    for (const Arena* a : {&s_guest, &s_gpu_dma})
        for (uint32_t i = 0; i < a->used; ++i) h = (h ^ a->bytes[i]) * HASH_PRIME;
    return h;
}

// Arena hits are journaled and stored here, ahead of the cache isolation test; everything else
// goes to the render pass service. Addresses from 0xC0000000 up skip the arena lookup, as they are
// not aliases of physical memory.
void render_pass_store(uint32_t address, uint32_t value, uint32_t width)
{
    if (address < 0xC0000000u) {
        const uint32_t phys = address & psxmem::PHYS_MASK;
        uint32_t o;
        if (phys >= psxmem::RAM_WINDOW) {
            if (gpu_dma_offset(address, width, o)) {
                journal_arena_store(s_gpu_dma, o, value, width);
                return;
            }
            if (guest_offset(phys, width, o)) {
                journal_arena_store(s_guest, o, value, width);
                return;
            }
        }
    }
    RenderPassStoreTarget target{memory_get_ram_ptr(), g_psx_ram_size, memory_get_scratchpad_ptr(),
                                 psxmem::SCRATCH_SIZE, 0, render_pass_mmio_write};
    // Cache isolation does not apply while DMA is executing, and a host store in progress keeps
    // the target unisolated.
    if ((memory_get_sr() & cop0::SR_ISC) && g_dma_exec_depth <= 0) {
        target.isolated = g_host_store_depth <= 0;
        if (target.isolated) memory_isolated_store(address, value, width);
    }
    const int reason = g_render_pass_services.render_pass_store_to(&target, address, value, width);
    // A negative result counts no dropped write.
    if (reason >= 0 && reason < render_pass::DROP_REASONS) ++g_render_pass_dropped_writes[reason];
}

}  // extern "C"
