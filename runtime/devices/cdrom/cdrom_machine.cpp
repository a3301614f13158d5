// The controller's seam to the machine: the clock, interrupt line 2, DMA
// channel 3's state, the debug records, and the registrations that give the
// bus its registers, the clock its events and DMA its data port.
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/gte/host_services.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/video_timing.h"
#include "runtime/state/state_fields.h"

namespace cdrom {

namespace {

constexpr uint32_t ALL_LINES = 0xFF;

// Byte and word accesses reach the four registers (folded over the window); halfwords are not decoded.
uint32_t io_read(uint32_t address, uint32_t width)
{
    if (width == 2) return io_open_read();
    return cdrom_read(address & io::CDROM_FOLD);
}

void io_write(uint32_t address, uint32_t value, uint32_t width)
{
    if (width == 2) return io_open_write();
    cdrom_write(address & io::CDROM_FOLD, value);
}

uint32_t cycles_to_event() { return cdrom_cycles_to_irq(ALL_LINES); }

// The status and the interrupt flag or enable change only at the controller's
// clock events and through register writes; the response and data FIFOs move
// with every read.
uint64_t poll_until(uint32_t address, uint32_t width)
{
    if (width == 2) return ~0ull;
    const uint32_t reg = address & io::CDROM_FOLD;
    return reg == io::CDROM_BASE || reg == io::CDROM_BASE + 3 ? ~0ull : 0;
}

void poll_repeat(uint32_t address, uint32_t width, uint64_t reads)
{
    if (width != 2) cdrom_reads_repeated(address & io::CDROM_FOLD, reads);
}

}  // namespace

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
bool netplay_active() { return g_host_services.psx_netplay_active() != 0; }

void debug_record(CdromDebugRecord* record)
{
    CdromDebugSnapshot snap{};
    cdrom_debug_snapshot(&snap);
    record->sector_size = snap.data_size;
    record->read_pos = snap.data_pos;
    record->available = snap.data_pending;
    record->mode = snap.mode_reg;
}

void install_machine_ports()
{
    // Without a timing model a read only answers from the register file (and
    // traces it): it needs the devices brought up to date only when an event
    // is due. A model may step the tray at a read.
    static const PsxIoDevice registers = {"CD-ROM", io::CDROM_BASE, io::CDROM_LAST, io_read, io_write};
    static const PsxIoDevice lazy_registers = {"CD-ROM",   io::CDROM_BASE,
                                               io::CDROM_LAST, io_read,
                                               io_write,   io_device_flags::LAZY_READS,
                                               poll_until, poll_repeat};
    psx_io_register(models.any() ? &registers : &lazy_registers);

    static const PsxClockDevice events = {"CD-ROM", cycles_to_event, cdrom_advance, cdrom_cycles_to_irq};
    psx_clock_register(psxclock::SLOT_CDROM, &events);

    PsxCdromServices services{};
    services.cdrom_debug_snapshot = debug_record;
    services.cdrom_dma_read = cdrom_dma_read;
    services.cdrom_dma_read_padded = cdrom_dma_read_padded;
    services.cdrom_dma_ready = cdrom_dma_ready;
    services.cdrom_dma_sector_word_count = cdrom_dma_sector_word_count;
    services.cdrom_get_setloc_lba = cdrom_get_setloc_lba;
    services.cdrom_load_in_progress = cdrom_load_in_progress;
    services.cdrom_notify_game_started = cdrom_notify_game_started;
    services.cdrom_get_delivered_lba = cdrom_get_delivered_lba;
    cdrom_services_install(&services);

    static const PsxStateSection section = {CDROM_STATE_SECTION,    "CD-ROM",
                                            cdrom_snapshot_bytes,   cdrom_snapshot_write,
                                            cdrom_snapshot_validate, cdrom_snapshot_read};
    psx_state_register_section(&section);
}

}  // namespace cdrom
