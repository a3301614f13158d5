#include "runtime/machine/device_standins.h"

#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"

namespace {

// An idle device reads 0 and ignores writes at the widths its registers
// decode; other widths are open bus, as on the console.
template <uint32_t Widths>
uint32_t idle_read(uint32_t, uint32_t width)
{
    return (Widths & width) ? 0 : io_open_read();
}

template <uint32_t Widths>
void idle_write(uint32_t, uint32_t, uint32_t width)
{
    if (!(Widths & width)) io_open_write();
}

constexpr uint32_t BYTE = 1, HALF = 2, WORD = 4;

void register_idle(const PsxIoDevice& d) { psx_io_register(&d); }

}  // namespace

extern "C" {

void spu_init(void)
{
    static const PsxIoDevice io = {"sound processor (idle)", io::SPU_BASE, io::SPU_LAST, idle_read<HALF | WORD>,
                                   idle_write<HALF | WORD>};
    register_idle(io);
}

void spu_shadow_set_enabled(int32_t) {}

}  // extern "C"
