/*
 * Holds the interrupt request and mask registers and mirrors their combined state into the IP2 bit
 * of a cause word owned elsewhere. Functions here that change either register recompute that bit
 * before returning, so the CPU side can test the cause word alone. Mask writes are also logged in
 * a ring buffer.
 */
#include "runtime/core/interrupts.h"

#include "runtime/core/cpu_state.h"
#include "runtime/core/diag_services.h"
#include "runtime/core/interrupt_delivery.h"
#include "runtime/core/io_devices.h"
#include "runtime/core/io_regs.h"
#include "runtime/core/memory.h"
#include "runtime/core/module_registry.h"
#include "runtime/core/video_timing.h"

namespace {

uint32_t i_stat;
uint32_t i_mask;
uint32_t* s_cause_ptr;

ImaskTraceEntry imask_trace[interrupts::IMASK_TRACE_LEN];
uint32_t imask_trace_idx;
uint32_t imask_trace_count;
uint32_t imask_bit7_set_count;
uint32_t imask_bit7_clear_count;

}  // namespace

extern "C" {

uint64_t g_vblank_raise_count;
uint64_t g_vblank_ack_count;

// IP2 follows the level and is not latched: masking off the only pending request clears it
// although i_stat keeps the request. Returns null when no cause word is attached.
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
    // Reducing n to 0-31 keeps the shift defined.
    i_stat |= 1u << (n & 31);
    psx_irq_refresh_cause_ip2();
    g_diag_services.device_trace_note(n, detail);
}

void psx_irq_set_cause_ptr(uint32_t* cause)
{
    s_cause_ptr = cause;
    // A newly attached word may carry a stale IP2, so it is synchronised at once; null just
    // detaches.
    if (cause) psx_irq_refresh_cause_ip2();
}

void interrupts_init(void)
{
    i_stat = 0;
    i_mask = 0;
    g_vblank_raise_count = 0;
    interrupts_set_cycles_since_vblank(0);
    interrupt_delivery_reset();
    interrupts_vblank_sio_baseline();
    psx_irq_refresh_cause_ip2();
}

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
    // Writing 0 clears a request and writing 1 keeps it; bits outside the lane and sticky bits
    // survive. With non-sticky bits 0 and 2 pending, a full write of 0xFFFFFFFE clears only bit 0.
    i_stat &= value | ~lane_mask | interrupts::ISTAT_STICKY;
    // Only a real 1-to-0 change of bit 0 counts, not an acknowledge with nothing pending.
    if ((before & 1) && !(i_stat & 1)) ++g_vblank_ack_count;
    psx_irq_refresh_cause_ip2();
}

void interrupt_write_mask_masked(uint32_t value, uint32_t lane_mask, uint32_t width_bits)
{
    using interrupts::SIO_BIT;
    const uint32_t old = i_mask;
    // Takes lane bits from value and the rest from old: old 0x181, value 0x04 and lane 0xFF give
    // 0x104.
    const uint32_t merged = old ^ (lane_mask & (value ^ old));
    i_mask = merged & io::IRQ_BITS;

    ImaskTraceEntry& e = imask_trace[imask_trace_idx];
    e.old_mask = old;
    e.new_mask = i_mask;
    e.func_addr = g_debug_current_func_addr;
    e.store_pc = g_debug_last_store_pc;
    e.width_bits = uint8_t(width_bits);
    // These flags mark transitions, so rewriting the same mask sets neither.
    e.bit7_set = !(old & SIO_BIT) && (merged & SIO_BIT);
    e.bit7_cleared = (old & SIO_BIT) && !(merged & SIO_BIT);
    e.in_exception = psx_get_in_exception() ? 1 : 0;
    if (e.bit7_set) ++imask_bit7_set_count;
    if (e.bit7_cleared) ++imask_bit7_clear_count;
    // The index names the next slot to fill, which is the oldest entry once the ring is full; the
    // count is not wrapped with it.
    imask_trace_idx = (imask_trace_idx + 1) % interrupts::IMASK_TRACE_LEN;
    ++imask_trace_count;

    // Called after i_mask is stored, so the handler gets both values and a read of the mask agrees
    // with the new one.
    g_io_devices.sio_card_handoff_on_imask(old, i_mask);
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
