#include "runtime/hw/interrupts.h"

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/hw/pad_services.h"
#include "runtime/hw/video_timing.h"

namespace {

uint32_t i_stat;
uint32_t i_mask;
uint32_t* s_cause_ptr;

ImaskTraceEntry imask_trace[interrupts::IMASK_TRACE_LEN];
uint32_t imask_trace_idx;
uint32_t imask_trace_count;
uint32_t imask_bit7_set_count;
uint32_t imask_bit7_clear_count;
int32_t (*s_exception_probe)(void);

// I_STAT is read after the serial port catches up, so its request bit is current.
uint32_t read_istat()
{
    if (!g_psx_render_pass_active) g_pad_services.sio_tick(0);
    return i_stat;
}

// I_STAT and I_MASK are 32-bit registers; narrow accesses see and change their lanes.
uint32_t io_read(uint32_t addr, uint32_t width)
{
    const uint32_t word = addr < io::I_MASK ? read_istat() : i_mask;
    return io_lane::read(word, addr, width);
}

void io_write(uint32_t addr, uint32_t value, uint32_t width)
{
    const uint32_t bits = io_lane::bits(value, addr, width), lane = io_lane::lane(addr, width);
    if (addr < io::I_MASK) interrupts_acknowledge(bits, lane);
    else interrupt_write_mask_masked(bits, lane, width * 8);
}

constexpr PsxIoDevice k_io = {"interrupt controller", io::I_STAT, io::I_MASK + 3, io_read, io_write};

}  // namespace

extern "C" {

uint64_t g_vblank_raise_count;
uint64_t g_vblank_ack_count;

uint32_t* psx_irq_refresh_cause_ip2(void)
{
    if (s_cause_ptr) {
        const bool pending = (i_stat & i_mask & io::IRQ_BITS) != 0;
        *s_cause_ptr = (*s_cause_ptr & ~cop0::CAUSE_IP2) | (pending ? cop0::CAUSE_IP2 : 0);
    }
    return s_cause_ptr;
}

void psx_irq_raise(uint32_t n, uint32_t detail)
{
    i_stat |= 1u << (n & 31);
    psx_irq_refresh_cause_ip2();
    g_diag_services.device_trace_note(n, detail);
}

void psx_irq_set_cause_ptr(uint32_t* cause)
{
    s_cause_ptr = cause;
    if (cause) psx_irq_refresh_cause_ip2();
}

void interrupts_init(void)
{
    i_stat = 0;
    i_mask = 0;
    g_vblank_raise_count = 0;
    interrupts_set_cycles_since_vblank(0);
    interrupts_vblank_sio_baseline();
    psx_irq_refresh_cause_ip2();
    psx_io_register(&k_io);
}

void interrupts_set_exception_probe(int32_t (*probe)(void)) { s_exception_probe = probe; }

uint32_t interrupts_get_stat(void) { return i_stat; }
uint32_t interrupts_get_mask(void) { return i_mask; }

void interrupts_set_registers(uint32_t stat, uint32_t mask)
{
    i_stat = stat;
    i_mask = mask & io::IRQ_BITS;
    psx_irq_refresh_cause_ip2();
}

void interrupts_acknowledge(uint32_t value, uint32_t lane_mask)
{
    const uint32_t before = i_stat;
    i_stat &= value | ~lane_mask | interrupts::ISTAT_STICKY;
    if ((before & 1) && !(i_stat & 1)) ++g_vblank_ack_count;
    psx_irq_refresh_cause_ip2();
}

void interrupt_write_mask_masked(uint32_t value, uint32_t lane_mask, uint32_t width_bits)
{
    using interrupts::SIO_BIT;
    const uint32_t old = i_mask;
    const uint32_t merged = old ^ (lane_mask & (value ^ old));
    i_mask = merged & io::IRQ_BITS;

    ImaskTraceEntry& e = imask_trace[imask_trace_idx];
    e.old_mask = old;
    e.new_mask = i_mask;
    e.func_addr = g_debug_current_func_addr;
    e.store_pc = g_debug_last_store_pc;
    e.width_bits = uint8_t(width_bits);
    e.bit7_set = !(old & SIO_BIT) && (merged & SIO_BIT);
    e.bit7_cleared = (old & SIO_BIT) && !(merged & SIO_BIT);
    e.in_exception = s_exception_probe && s_exception_probe() ? 1 : 0;
    if (e.bit7_set) ++imask_bit7_set_count;
    if (e.bit7_cleared) ++imask_bit7_clear_count;
    imask_trace_idx = (imask_trace_idx + 1) % interrupts::IMASK_TRACE_LEN;
    ++imask_trace_count;

    g_pad_services.sio_card_handoff_on_imask(old, i_mask);
    psx_irq_refresh_cause_ip2();
}

uint32_t memory_get_imask_bit7_set_count(void) { return imask_bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count(void) { return imask_bit7_clear_count; }

const ImaskTraceEntry* memory_get_imask_trace(int* idx, int* count)
{
    if (idx) *idx = int(imask_trace_idx);
    if (count) *count = int(imask_trace_count);
    return imask_trace;
}

}  // extern "C"
