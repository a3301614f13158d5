/*
 * Decodes guest accesses to I/O registers by address and width and passes them to the owning
 * device, DMA, timer or interrupt code. The public functions share two templates that synchronise
 * the devices, count the access, call the router for that width and trace the value. Narrow
 * accesses to word-wide registers go through common lane helpers that shift and mask. Addresses
 * that no router claims end in the open-bus helpers, which read as 0 or drop the write and count
 * it.
 */
#include "runtime/core/mmio.h"

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/diag_services.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io_devices.h"
#include "runtime/core/io_regs.h"
#include "runtime/core/memory.h"
#include "runtime/core/mod_memory.h"
#include "runtime/core/render_pass_services.h"
#include "runtime/core/timers.h"

using namespace io;

namespace {

constexpr uint32_t HALF = 0xFFFF;
constexpr uint32_t BYTE = 0xFF;

// Both bounds are inclusive, which is why the ranges use LAST constants.
inline bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }
// Bit position of the addressed halfword in its word: offset 2 gives 16. The byte version below
// gives 24 for offset 3.
inline uint32_t shift16(uint32_t a) { return (a & 2) * 8; }
inline uint32_t shift8(uint32_t a) { return (a & 3) * 8; }
// The lane is the unshifted width mask. Old 0x11223344, value 0xAA, lane 0xFF and shift 8 give
// 0x1122AA44.
inline uint32_t merge(uint32_t old, uint32_t value, uint32_t lane, uint32_t shift)
{
    return (old & ~(lane << shift)) | ((value & lane) << shift);
}

uint32_t open_read()
{
    ++g_io_openbus_reads;
    return 0;
}

void open_write() { ++g_io_openbus_writes; }

void sync_and_count()
{
    // Synchronising comes before the router runs, so the register is looked at or changed only
    // after the devices have been synchronised.
    psx_devices_mmio_sync();
    ++g_mmio_access_count;
    // Adds the watch value itself, so the hit count moves only while the watch is nonzero.
    g_shadow_mmio_hits += uint64_t(int64_t(g_shadow_mmio_watch));
}

bool read_refused(uint32_t addr, int width)
{
    // The service is asked only during a pass; normal reads skip the call.
    return g_psx_render_pass_active &&
           !g_render_pass_services.render_pass_mmio_read_allowed(addr, width);
}

// Returns a reference so that reads, full writes and lane merges share one slot. The final mask
// keeps the index in 0-15; base plus 8 gives slot 2.
uint32_t& mem_ctrl_word(uint32_t addr) { return memory_control_regs()[((addr - MEM_CTRL_BASE) >> 2) & 15]; }

// I_STAT is read after the serial port catches up, so its request bit is current.
uint32_t read_istat()
{
    // Zero steps are requested, and none at all during a render pass, so code re-run for an extra
    // view does not touch the serial port.
    if (!g_psx_render_pass_active) g_io_devices.sio_tick(0);
    return interrupts_get_stat();
}

bool is_istat(uint32_t addr) { return in(addr, I_STAT, I_STAT + 3); }
bool is_imask(uint32_t addr) { return in(addr, I_MASK, I_MASK + 3); }
bool is_ram_size(uint32_t addr) { return in(addr, RAM_SIZE, RAM_SIZE + 3); }

// Registers that narrow reads see through lane selection; fills *word and
// returns true when addr belongs to one of them.
bool lane_register(uint32_t addr, uint32_t& word)
{
    // The caller gets the whole word and must shift it itself. DMA and MDEC addresses are first
    // reduced by their lane masks, since those ports are read as words here. On false, word stays
    // unset and must not be used.
    if (in(addr, MEM_CTRL_BASE, MEM_CTRL_LAST)) word = mem_ctrl_word(addr);
    else if (is_ram_size(addr)) word = *memory_ram_size_reg();
    else if (is_istat(addr)) word = read_istat();
    else if (is_imask(addr)) word = interrupts_get_mask();
    else if (in(addr, DMA_BASE, DMA_LAST)) word = dma_read(addr & DMA_LANE_MASK);
    else if (in(addr, MDEC_BASE, MDEC_LAST)) word = g_io_devices.mdec_read(addr & MDEC_LANE_MASK);
    else return false;
    return true;
}

uint32_t route_read32(uint32_t addr)
{
    const PsxIoDevices& d = g_io_devices;
    // Single-word registers answer a 32-bit read only at their first byte: I_STAT plus 2 falls
    // inside the range but counts as open bus, whereas the narrow routers pick a lane there.
    if (in(addr, MEM_CTRL_BASE, MEM_CTRL_LAST)) return mem_ctrl_word(addr);
    if (in(addr, SIO0_BASE, SIO1_LAST)) return d.sio_read(addr);
    if (is_ram_size(addr)) return addr == RAM_SIZE ? *memory_ram_size_reg() : open_read();
    if (is_istat(addr)) return addr == I_STAT ? read_istat() : open_read();
    if (is_imask(addr)) return addr == I_MASK ? interrupts_get_mask() : open_read();
    if (in(addr, DMA_BASE, DMA_LAST)) return dma_read(addr);
    if (in(addr, TIMERS_BASE, TIMERS_LAST)) return timers_read(addr);
    if (in(addr, CDROM_BASE, CDROM_LAST)) return d.cdrom_read(addr & CDROM_FOLD);
    if (addr == GPU_GP0) return d.gpu_read_gpuread();
    if (addr == GPU_GP1) return d.gpu_read_gpustat();
    if (addr == MDEC_DATA || addr == MDEC_CTRL) return d.mdec_read(addr);
    if (in(addr, SPU_BASE, SPU_LAST)) return d.spu_read(addr);
    // This range reads as 0 as well, but is claimed, so it does not raise the open-bus count.
    if (in(addr, EXP2_BASE, EXP2_LAST)) return 0;
    return open_read();
}

uint32_t route_read16(uint32_t addr)
{
    const PsxIoDevices& d = g_io_devices;
    uint32_t word;
    // Serial, timer and SPU ports get the halfword address as it is and return the value in the
    // low bits, so they must be handled before the lane path, which would shift it.
    if (in(addr, SIO0_BASE, SIO1_LAST)) return d.sio_read(addr) & HALF;
    if (in(addr, TIMERS_BASE, TIMERS_LAST)) return timers_read(addr) & HALF;
    if (in(addr, SPU_BASE, SPU_LAST)) return d.spu_read(addr);
    if (lane_register(addr, word)) return (word >> shift16(addr)) & HALF;
    return open_read();
}

uint32_t route_read8(uint32_t addr)
{
    const PsxIoDevices& d = g_io_devices;
    uint32_t word;
    if (in(addr, SIO0_BASE, SIO0_LAST)) return d.sio_read(addr & ~3u) & BYTE;
    if (in(addr, CDROM_BASE, CDROM_LAST)) return d.cdrom_read(addr & CDROM_FOLD);
    if (in(addr, EXP2_BASE, EXP2_LAST)) return 0;
    if (lane_register(addr, word)) return (word >> shift8(addr)) & BYTE;
    // Timer, SPU and GPU addresses are not claimed for byte reads and so end here.
    return open_read();
}

uint32_t gp0_source()
{
    // The BIOS GPU send routine passes the packet in a0; name the packet, not the port.
    if (debug_cpu_ptr && scph1001_relocated_store(0x80050B1Cu, 0xBFC38B1Cu))
        return psx_gpu_packet_key(debug_cpu_ptr->gpr[4] - 4);
    // For other stores the packet address is not known, so the port address is the source.
    return GPU_GP0;
}

// Follows the same rule as the 32-bit read: a word write to a single-word register counts only at
// its first byte, otherwise it goes to the open bus.
void route_write32(uint32_t addr, uint32_t value)
{
    const PsxIoDevices& d = g_io_devices;
    if (in(addr, MEM_CTRL_BASE, MEM_CTRL_LAST)) mem_ctrl_word(addr) = value;
    else if (in(addr, SIO0_BASE, SIO1_LAST)) d.sio_write(addr, value);
    else if (is_ram_size(addr)) addr == RAM_SIZE ? void(*memory_ram_size_reg() = value) : open_write();
    else if (is_istat(addr)) addr == I_STAT ? interrupts_acknowledge(value, 0xFFFFFFFFu) : open_write();
    else if (is_imask(addr)) addr == I_MASK ? interrupt_write_mask_masked(value, 0xFFFFFFFFu, 32) : open_write();
    else if (in(addr, DMA_BASE, DMA_LAST)) dma_write(addr, value);
    else if (in(addr, TIMERS_BASE, TIMERS_LAST)) timers_write(addr, value);
    else if (in(addr, CDROM_BASE, CDROM_LAST)) d.cdrom_write(addr & CDROM_FOLD, value);
    else if (addr == GPU_GP0) {
        // The source has to be set before the word is sent, so that it is in place when the GPU
        // receives that word.
        d.gpu_set_gp0_source(gp0_source());
        d.gpu_write_gp0(value);
    } else if (addr == GPU_GP1) d.gpu_write_gp1(value);
    else if (addr == MDEC_DATA || addr == MDEC_CTRL) d.mdec_write(addr, value);
    else if (in(addr, SPU_BASE, SPU_LAST)) d.spu_write(addr, value);
    else if (in(addr, EXP2_BASE, EXP2_LAST)) return;
    else open_write();
}

// Narrow writes to registers that take a lane merge; returns false when addr
// is not one of them.
bool lane_write(uint32_t addr, uint32_t value, uint32_t lane, uint32_t sh, uint32_t width_bits)
{
    // Each branch moves the value to its place in the word. Plain storage is merged in place,
    // while registers with write effects receive the shifted value together with a mask of the
    // bits really written.
    if (in(addr, MEM_CTRL_BASE, MEM_CTRL_LAST)) {
        uint32_t& r = mem_ctrl_word(addr);
        r = merge(r, value, lane, sh);
    } else if (is_imask(addr)) {
        interrupt_write_mask_masked((value & lane) << sh, lane << sh, width_bits);
    } else if (is_istat(addr)) {
        // A byte 0xFE written to I_STAT plus 1 becomes 0xFE00 with lane 0xFF00, so it can clear
        // request 8 but leaves 0-7 alone. Without the lane, the zero low bits would acknowledge
        // those too.
        interrupts_acknowledge((value & lane) << sh, lane << sh);
    } else if (is_ram_size(addr)) {
        uint32_t& r = *memory_ram_size_reg();
        r = merge(r, value, lane, sh);
    } else if (in(addr, DMA_BASE, DMA_LAST)) {
        dma_write_masked(addr & DMA_LANE_MASK, (value & lane) << sh, lane << sh);
    } else if (in(addr, MDEC_BASE, MDEC_LAST)) {
        const uint32_t a = addr & MDEC_LANE_MASK;
        // The MDEC port takes no lane mask, so the missing bits are read back first; a narrow
        // write therefore also performs a device read.
        g_io_devices.mdec_write(a, merge(g_io_devices.mdec_read(a), value, lane, sh));
    } else {
        return false;
    }
    return true;
}

void route_write16(uint32_t addr, uint32_t value)
{
    const PsxIoDevices& d = g_io_devices;
    // Lane registers are tried first; what is left are ports that accept a halfword directly.
    if (lane_write(addr, value, HALF, shift16(addr), 16)) return;
    if (in(addr, SIO0_BASE, SIO1_LAST)) d.sio_write(addr, value);
    else if (in(addr, TIMERS_BASE, TIMERS_LAST)) timers_write(addr, value);
    else if (in(addr, SPU_BASE, SPU_LAST)) d.spu_write(addr, value);
    else open_write();
}

void route_write8(uint32_t addr, uint32_t value)
{
    const PsxIoDevices& d = g_io_devices;
    if (lane_write(addr, value, BYTE, shift8(addr), 8)) return;
    if (in(addr, SIO0_BASE, SIO1_LAST)) d.sio_write(addr & SIO_BYTE_MASK, value);
    else if (in(addr, TIMERS_BASE, TIMERS_LAST)) {
        const uint32_t a = addr & TIMERS_BYTE_MASK;
        // Timers are written through their wider register, so the bits outside the byte are read
        // back and rewritten unchanged.
        timers_write(a, merge(timers_read(a), value, BYTE, shift8(addr)));
    } else if (in(addr, CDROM_BASE, CDROM_LAST)) d.cdrom_write(addr & CDROM_FOLD, value);
    else if (in(addr, EXP2_BASE, EXP2_LAST)) return;
    else open_write();
}

template <int W>
uint32_t mmio_read(uint32_t addr, uint32_t (*route)(uint32_t))
{
    // A refused read returns 0 before anything else happens: no synchronising, no counting and no
    // trace entry.
    if (read_refused(addr, W)) return 0;
    sync_and_count();
    const uint32_t v = route(addr);
    // Traced after routing because the value is not known earlier.
    g_diag_services.debug_server_trace_mmio_read(addr, v, W);
    return v;
}

template <int W>
void mmio_write(uint32_t addr, uint32_t value, void (*route)(uint32_t, uint32_t))
{
    sync_and_count();
    // Traced before routing, so the write is logged ahead of whatever it sets off in a device.
    // There is no refusal test on this path.
    g_diag_services.debug_server_trace_mmio_write(addr, value, W);
    route(addr, value);
}

}  // namespace

extern "C" {

uint64_t g_mmio_access_count;
uint64_t g_io_openbus_reads;
uint64_t g_io_openbus_writes;
int32_t g_shadow_mmio_watch;
uint64_t g_shadow_mmio_hits;

uint32_t mmio_read32(uint32_t addr) { return mmio_read<4>(addr, route_read32); }
uint16_t mmio_read16(uint32_t addr) { return uint16_t(mmio_read<2>(addr, route_read16)); }
uint8_t mmio_read8(uint32_t addr) { return uint8_t(mmio_read<1>(addr, route_read8)); }
void mmio_write32(uint32_t addr, uint32_t value) { mmio_write<4>(addr, value, route_write32); }
void mmio_write16(uint32_t addr, uint16_t value) { mmio_write<2>(addr, value, route_write16); }
void mmio_write8(uint32_t addr, uint8_t value) { mmio_write<1>(addr, value, route_write8); }

void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t width)
{
    // The value is cut to the width here; a width other than 2 or 4 is handled as a byte.
    if (width == 2) mmio_write16(addr, uint16_t(value));
    else if (width == 4) mmio_write32(addr, value);
    else mmio_write8(addr, uint8_t(value));
}

}  // extern "C"
