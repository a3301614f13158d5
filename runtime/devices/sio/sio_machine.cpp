// Where the serial port meets the machine: its register range on the I/O
// decode and its event on the device scheduler.
#include "runtime/core/io_devices.h"
#include "runtime/core/pad_services.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/sio/sio_machine.h"

namespace {

uint32_t read_port(uint32_t address) { return sio_read(address); }

}  // namespace

void sio_machine_attach()
{
    PsxIoDevices ports{};
    ports.sio_read = read_port;
    ports.sio_write = sio_write;
    ports.sio_tick = sio_tick;
    ports.sio_card_handoff_on_imask = sio_card_handoff_on_imask;
    io_devices_install(&ports);

    PsxPadServices events{};
    events.sio_advance = sio_advance;
    events.sio_card_protocol_active = sio_card_protocol_active;
    events.sio_cycles_to_irq = sio_cycles_to_irq;
    events.sio_get_seq = sio_get_seq;
    events.sio_hold_present_for_card = sio_hold_present_for_card;
    pad_services_install(&events);
}
