#pragma once
// Mod memory arenas in guest space the console leaves unmapped (a 1 MiB guest
// arena at 0x1F000000 and an 8 MiB GPU-DMA arena at 0x00800000), and the page
// journal that makes render-pass stores into them reversible.
#include <cstdint>

namespace mod_arena {
constexpr uint32_t GUEST_BASE = 0x1F000000;
constexpr uint32_t GUEST_CAP = 0x100000;
constexpr uint32_t GUEST_KSEG0 = 0x9F000000;
constexpr uint32_t GPU_DMA_BASE = 0x00800000;
constexpr uint32_t GPU_DMA_CAP = 0x800000;
constexpr uint32_t GPU_DMA_KSEG0 = 0x80800000;
constexpr uint32_t PAGE = 4096;
constexpr uint32_t GUEST_PAGES = GUEST_CAP / PAGE;      // journal bits 0-255
constexpr uint32_t GPU_DMA_PAGES = GPU_DMA_CAP / PAGE;  // journal bits 256-2303
constexpr uint32_t SNAPSHOT_VERSION = 1;
constexpr uint32_t SNAPSHOT_HEADER = 16;
constexpr uint32_t LAYOUT_COOKIE_TAG = 0x4D4F4402;
constexpr uint64_t HASH_SEED = 0x14650FB0739D0383ull;
constexpr uint64_t HASH_PRIME = 0x100000001B3ull;
}  // namespace mod_arena

extern "C" {

extern uint64_t g_render_pass_mod_pages;
extern uint64_t g_render_pass_dropped_writes[6];

uint32_t psx_mod_memory_alloc(uint32_t length, uint32_t alignment);
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t length, uint32_t alignment);
int psx_mod_gpu_dma_memory_contains(uint32_t address, uint32_t length);
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address);
uint32_t psx_gpu_packet_key(uint32_t address);

uint32_t psx_mod_memory_snapshot_bytes(void);
uint32_t psx_mod_memory_layout_cookie(void);
void psx_mod_memory_snapshot_write(uint8_t* out);
int psx_mod_memory_snapshot_validate(const uint8_t* block, uint32_t length);
int psx_mod_memory_snapshot_read(const uint8_t* block, uint32_t length);
int psx_mod_memory_begin_session(int flag);
int psx_mod_memory_reset_session(void);

void render_pass_store(uint32_t address, uint32_t value, uint32_t width);
void render_pass_mod_arenas_rollback(void);
uint64_t render_pass_mod_arenas_hash(void);

// Host pointer to an arena access of width bytes at a physical address, when it
// lies entirely in the used part of an arena; null otherwise.
uint8_t* mod_memory_map(uint32_t phys, uint32_t width);
// Used sizes, for diagnostics and tests.
uint32_t mod_memory_guest_used(void);
uint32_t mod_memory_gpu_dma_used(void);

}  // extern "C"
