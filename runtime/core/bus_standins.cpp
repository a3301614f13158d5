// Stand-ins for machine-core pieces that other work brings (DMA, interrupt
// delivery, kernel bless, instruction cache, PGXP, function tracing, module
// registry, lockstep, data shards, host frame count).
// They answer like an idle machine: open-bus reads, ignored writes, nothing
// armed. Remove this file when the real components land.
#include "runtime/core/data_shard.h"
#include "runtime/core/dma.h"
#include "runtime/core/fntrace.h"
#include "runtime/core/frame_counter.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupt_delivery.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/memory.h"
#include "runtime/core/module_registry.h"
#include "runtime/core/pgxp.h"

extern "C" {

uint32_t dma_read(uint32_t) { return 0; }
void dma_write(uint32_t, uint32_t) {}
void dma_write_masked(uint32_t, uint32_t, uint32_t) {}
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr;
uint32_t g_dma_cur_bcr;
uint32_t g_dma_initiator_pc;

int32_t psx_get_in_exception(void) { return 0; }

void psx_kernel_bless_reset_for_boot(void) {}
void psx_kernel_bless_resync_after_restore(void) {}
void psx_kernel_bless_note_store(uint32_t) {}
void psx_kernel_bless_note_range(uint32_t offset, uint32_t length)
{
    if (offset < psxmem::LOW_RAM_BYTES)
        memory_low_ram_shadow_note(offset, memory_get_ram_ptr() + offset, length);
}

void psx_icache_attach_ram(uint8_t*, uint32_t) {}
void psx_icache_reset(void) {}
void psx_icache_isc_store(uint32_t, uint32_t, uint32_t) {}

void pgxp_invalidate_word(uint32_t) {}

int32_t fntrace_is_game_started(void) { return 0; }

BiosImageInfo psx_bios_image;
uint32_t g_debug_current_func_addr;

uint32_t g_ls_mode;
int32_t g_ls_suppress_record;
uint32_t ls_read_hook(uint32_t, uint32_t, uint32_t value) { return value; }
void ls_write_hook(uint32_t, uint32_t, uint32_t) {}
void ls_shadow_record_unreplayable(void) {}

uint32_t g_ds_recording;
void ds_note_read(uint32_t, int) {}
void ds_note_write(uint32_t, int) {}
void ds_note_dma_write(void) {}

uint64_t s_frame_count;

}  // extern "C"
