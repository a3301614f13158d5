// The controller's seam to the machine: the clock, interrupt line 2, DMA
// channel 3's state, the debug records, and the ports the bus and the device
// scheduler call.
#include "runtime/core/cdrom_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/diag_services.h"
#include "runtime/core/dma.h"
#include "runtime/core/frame_counter.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io_devices.h"
#include "runtime/core/io_regs.h"
#include "runtime/core/memory.h"
#include "runtime/core/module_registry.h"
#include "runtime/core/video_timing.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

uint64_t now() { return psx_get_cycle_count(); }
void raise_irq_line() { psx_irq_raise(io::IRQ_CDROM, s.irq_flag); }
uint32_t i_stat() { return interrupts_get_stat(); }
bool dma_transfer_running() { return dma_cdrom_transfer_active() != 0; }
uint32_t host_frame() { return uint32_t(s_frame_count); }
uint32_t cycles_since_vblank() { return interrupts_get_cycles_since_vblank(); }
void event_record(int32_t kind, int32_t value) { g_diag_services.event_ring_record(kind, value); }
void event_record_aux(int32_t kind, uint32_t code, uint32_t value)
{
    g_diag_services.event_ring_record_aux(kind, code, value);
}
uint32_t guest_ra() { return g_diag_services.debug_guest_ra(); }
uint32_t guest_func_addr() { return g_debug_current_func_addr; }
uint32_t guest_store_pc() { return g_debug_last_store_pc; }

void install_machine_ports()
{
    PsxIoDevices ports{};
    ports.cdrom_read = cdrom_read;
    ports.cdrom_write = cdrom_write;
    io_devices_install(&ports);

    PsxCdromServices services{};
    services.cdrom_advance = cdrom_advance;
    services.cdrom_cycles_to_irq = cdrom_cycles_to_irq;
    services.cdrom_dma_read = cdrom_dma_read;
    services.cdrom_dma_read_padded = cdrom_dma_read_padded;
    services.cdrom_dma_ready = cdrom_dma_ready;
    services.cdrom_dma_sector_word_count = cdrom_dma_sector_word_count;
    services.cdrom_get_setloc_lba = cdrom_get_setloc_lba;
    services.cdrom_load_in_progress = cdrom_load_in_progress;
    services.cdrom_notify_game_started = cdrom_notify_game_started;
    cdrom_services_install(&services);
}

}  // namespace cdrom
