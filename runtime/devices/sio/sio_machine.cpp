// Where the serial port meets the machine: its registers on the I/O decode,
// its event on the device scheduler, the I_STAT and I_MASK hooks, and its
// section of the state image.
#include "runtime/devices/sio/sio_machine.h"

#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/pad_services.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/state/state_fields.h"

namespace {

constexpr uint32_t STATE_SECTION = 13;
constexpr uint32_t ALL_LINES = 0xFFFFFFFFu;

// The registers are 16-bit: a word read answers the halfword, a byte read the
// low byte of the word it lies in; byte writes land on the word-aligned register.
uint32_t sio0_read(uint32_t address, uint32_t width)
{
    const uint32_t reg = width == 1 ? address & ~3u : address;
    // As a device whose every read brings the others up to date, for the reads that need it.
    const bool sync = sio_read_needs_sync(reg);
    if (sync && g_io_sync) g_io_sync();
    const uint32_t v = width == 1 ? sio_read(reg) & 0xFFu : sio_read(reg);
    if (sync && g_io_schedule_touched) g_io_schedule_touched();
    return v;
}

uint64_t sio0_poll_until(uint32_t address, uint32_t width)
{
    return sio_read_steady(width == 1 ? address & ~3u : address) ? ~0ull : 0;
}

void sio0_poll_repeat(uint32_t, uint32_t, uint64_t reads) { sio_reads_repeated(reads); }

uint32_t sio1_read(uint32_t address, uint32_t width) { return width == 1 ? io_open_read() : sio_read(address); }

void port_write(uint32_t address, uint32_t value, uint32_t width)
{
    sio_write(width == 1 ? address & io::SIO_BYTE_MASK : address, value);
}

uint32_t cycles_to_event(void) { return sio_cycles_to_irq(ALL_LINES); }

}  // namespace

void sio_machine_attach()
{
    static const PsxIoDevice sio0 = {"serial port 0", io::SIO0_BASE, io::SIO0_LAST,   sio0_read,      port_write,
                                     io_device_flags::LAZY_READS, sio0_poll_until, sio0_poll_repeat};
    static const PsxIoDevice sio1 = {"serial port 1", io::SIO1_BASE, io::SIO1_LAST, sio1_read, port_write};
    psx_io_register(&sio0);
    psx_io_register(&sio1);

    static const PsxClockDevice clock = {"serial port", cycles_to_event, sio_advance, sio_cycles_to_irq};
    psx_clock_register(psxclock::SLOT_SIO, &clock);

    PsxPadServices services{};
    services.sio_card_protocol_active = sio_card_protocol_active;
    services.sio_get_seq = sio_get_seq;
    services.sio_hold_present_for_card = sio_hold_present_for_card;
    services.sio_tick = sio_tick;
    services.sio_tick_pending = sio_tick_pending;
    services.sio_card_handoff_on_imask = sio_card_handoff_on_imask;
    pad_services_install(&services);

    static const PsxStateSection section = {STATE_SECTION,          "serial port",         sio_snapshot_bytes,
                                            sio_snapshot_write_to,  sio_snapshot_validate, sio_snapshot_read};
    psx_state_register_section(&section);
    sio_host_pad_section_register();
}
