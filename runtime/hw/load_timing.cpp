// Timed guest loads: region waits, DMA penalty and the load interlock.
#include "runtime/hw/load_timing.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/hook_table.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/state_services.h"

namespace {

using psxmem::IO_BASE;
using psxmem::IO_END;
using psxmem::KSEG2_BASE;
using psxmem::PHYS_MASK;
using psxmem::RAM_WINDOW;
using psxmem::SCRATCH_BASE;
constexpr uint32_t SCRATCH_MASK = ~(psxmem::SCRATCH_SIZE - 1);
constexpr uint32_t IO_WAIT_END = io::EXP2_LAST + 1;  // waits stop at expansion 3
constexpr uint32_t SPU_SELECT_MASK = 0x1F803C00;
constexpr uint32_t NO_PREV_DEST = 0x20;  // load_prev_dest bit: no earlier load destination
// The RAM wait of 3 from region_wait() plus the base of 2 that timed_load() passes to
// psx_cyc_readmem(); the three must change together.
constexpr uint32_t FAST_RAM_ARM = 5;

using psxclock::NO_REGISTER;

struct Range {
    uint32_t lo, hi;  // inclusive
    bool has(uint32_t a) const { return a >= lo && a <= hi; }
};
constexpr Range CDROM{io::CDROM_BASE, io::CDROM_LAST};
constexpr Range SIO{io::SIO0_BASE, io::SIO1_LAST};
constexpr Range IRQ_REGS{io::I_STAT, io::I_MASK + 3};
constexpr Range GPU_PORTS{io::GPU_GP0, io::GPU_GP1 + 3};
constexpr Range MDEC{io::MDEC_BASE, io::MDEC_LAST};
constexpr Range DMA{io::DMA_BASE, io::DMA_LAST};
constexpr Range TIMERS{io::TIMERS_BASE, 0x1F80113F};  // the whole block, spare counter included
constexpr Range DMA_AND_TIMERS{io::DMA_BASE, TIMERS.hi};
constexpr Range MEM_CTRL_LOW{io::MEM_CTRL_BASE, 0x1F801023};

// The default for both hooks. Its address also marks a hook as not installed, so dma_holds_cpu()
// and psx_load_timing_plain_ram() compare against it.
uint32_t zero() { return 0; }

const PsxLoadTimingHooks k_default_hooks = {zero, zero};
PsxLoadTimingHooks s_hooks = k_default_hooks;

// Environment switches, read on first use.
struct Switches {
    bool read = false;
    bool load_delay = true;
    bool mmio_wait = true;      // normal mode: off when the text starts with "0"
    bool mmio_wait_ref = true;  // reference mode: off when its integer value is 0
    uint32_t poll_proof = 0;
};
Switches s_sw;

const Switches& switches()
{
    if (!s_sw.read) {
        s_sw.read = true;
        if (const char* v = std::getenv("PSX_LOAD_DELAY")) s_sw.load_delay = v[0] != '0';
        // The two modes parse the text differently: 0x1 turns the normal-mode waits off, as it
        // starts with 0, but leaves the reference waits on, as its value is 1.
        if (const char* v = std::getenv("PSX_MMIO_WAIT")) {
            s_sw.mmio_wait = v[0] != '0';
            s_sw.mmio_wait_ref = std::strtol(v, nullptr, 0) != 0;
        }
        if (const char* v = std::getenv("PSX_POLL_PROOF")) {
            long n = std::strtol(v, nullptr, 0);
            s_sw.poll_proof = n > 0 ? uint32_t(n) : 0;
        }
    }
    return s_sw;
}

bool reference_mode() { return psx_reference_timing_active() != 0; }
bool in_io_window(uint32_t phys) { return phys >= IO_BASE && phys < IO_END; }
bool is_ram(uint32_t phys) { return phys < RAM_WINDOW; }
bool is_scratchpad(uint32_t phys) { return (phys & SCRATCH_MASK) == SCRATCH_BASE; }
bool is_spu(uint32_t phys) { return (phys & SPU_SELECT_MASK) == io::SPU_BASE; }

// Registers of the one-cycle devices behind the I/O decode.
bool is_fast_io(uint32_t phys)
{
    return SIO.has(phys) || IRQ_REGS.has(phys) || GPU_PORTS.has(phys) || MDEC.has(phys) || DMA.has(phys) ||
           TIMERS.has(phys) || MEM_CTRL_LOW.has(phys);
}

// Extra wait beyond the base cycles the caller adds. The RAM wait comes before the switch test, so
// PSX_MMIO_WAIT cannot remove it. A word from the CD-ROM range waits 24, a byte 6.
uint32_t region_wait(uint32_t phys, uint32_t width)
{
    if (is_ram(phys)) return 3;
    if (phys < IO_BASE || phys >= IO_WAIT_END || !switches().mmio_wait) return 0;
    if (is_spu(phys)) return width == 4 ? 36 : 16;
    if (CDROM.has(phys)) return 6 * width;
    return is_fast_io(phys) ? 1 : 0;
}

// Whole cost of an access, 4 more than region_wait() gives for RAM and the named devices: RAM 3 +
// 4 = 7, an SPU word 36 + 4 = 40. A result must stay at 4 or more, because t172_memory_before()
// subtracts up to 4 from it in unsigned arithmetic.
uint32_t reference_region_cost(uint32_t phys, uint32_t width)
{
    if (is_ram(phys)) return 7;
    if (!switches().mmio_wait_ref) return 4;
    if (CDROM.has(phys)) return 6 * width + 4;
    if (is_spu(phys)) return width == 4 ? 40 : 20;
    if (SIO.has(phys) || IRQ_REGS.has(phys) || GPU_PORTS.has(phys) || MDEC.has(phys) || DMA_AND_TIMERS.has(phys) ||
        MEM_CTRL_LOW.has(phys))
        return 5;
    return 4;
}

inline uint8_t& stall_slot(CPUState* ctx, uint32_t reg) { return ctx->load_stall[reg <= NO_REGISTER ? reg : NO_REGISTER]; }

// The instruction's own cycle, unless the interlock countdown absorbs it.
inline void cyc_base(CPUState* ctx)
{
    // A count armed by an earlier load pays for later instructions one by one: with 3 left, three
    // cost nothing here and the fourth costs 1 cycle, unless the count is cleared first.
    uint8_t& stall = stall_slot(ctx, ctx->load_stall_reg);
    if (stall != 0) {
        --stall;
    } else {
        psx_cyc_charge_inline(1);
    }
}

// Source registers are ready; the previous load retires into the countdown.
inline void load_bookkeeping(CPUState* ctx, uint32_t dest, uint32_t srcmask)
{
    psx_load_stall_clear(ctx, srcmask);
    // A second load into the same register replaces the first, so the first one's wait goes to
    // slot 0 instead of that register's.
    uint32_t prev = ctx->load_last_dest == dest ? 0 : ctx->load_last_dest;
    // load_stall_arm still holds the previous load's wait here; psx_cyc_readmem() overwrites it,
    // so this must run first.
    stall_slot(ctx, prev) = uint8_t(ctx->load_stall_arm);
    ctx->load_prev_dest = uint8_t(prev);
    ctx->load_stall_reg |= uint8_t(prev & 31);
    ctx->load_last_dest = NO_REGISTER;
}

// Poll-proof cycles skip the service while they stay under the fast limit.
void charge_poll_proof()
{
    const uint32_t c = switches().poll_proof;
    if (c == 0 || g_ls_replay_active) return;
    // The cycles are added unscaled, so this is right only at a scale of exactly one; a zero limit
    // takes the full charge below.
    if (g_psx_gcs_recip_q16 == cycle_scale::ONE_Q16 && !g_event_step_conservative && g_psx_cycle_fast_limit &&
        psx_cycle_count + c <= g_psx_cycle_fast_limit) {
        psx_cycle_count += c;
        return;
    }
    psx_cpu_charge(c);
}

// Lockstep shadow or replay, or data-shard recording: RAM must go through the bus.
bool shadow_or_shard_active() { return (g_ls_mode | g_ls_replay_active | g_ds_recording) != 0; }

bool direct_ram_allowed(uint32_t address)
{
    // The raw address is tested first because masking would fold a KSEG2 address onto RAM. A read
    // watch or a running DMA also sends the read to the bus.
    return address < KSEG2_BASE && is_ram(address & PHYS_MASK) && !shadow_or_shard_active() &&
           !g_diag_services.debug_server_trace_ram_read_watch && g_dma_exec_depth <= 0;
}

// The second mask folds RAM mirrors: with 2 MB, 80200010h becomes offset 10h.
uint32_t ram_offset(uint32_t address) { return address & PHYS_MASK & g_psx_ram_mask; }

static_assert(std::endian::native == std::endian::little, "guest RAM is read in host byte order");

// Little-endian read of width bytes; only a read across the end of RAM wraps byte by byte.
inline uint32_t read_ram_le(uint32_t offset, uint32_t width)
{
    // With 2 MB of RAM, a word at offset 1FFFFEh fails this test and takes bytes 1FFFFEh, 1FFFFFh,
    // 0 and 1 in the loop below. Inside RAM, memcpy serves unaligned offsets too.
    if (offset + width - 1 <= g_psx_ram_mask) [[likely]] {
        if (width == 4) {
            uint32_t v;
            std::memcpy(&v, g_psx_ram + offset, 4);
            return v;
        }
        if (width == 2) {
            uint16_t v;
            std::memcpy(&v, g_psx_ram + offset, 2);
            return v;
        }
        return g_psx_ram[offset];
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= uint32_t(g_psx_ram[(offset + i) & g_psx_ram_mask]) << (8 * i);
    return v;
}

uint32_t bus_read(uint32_t address, uint32_t width)
{
    if (width == 4) return psx_read_word(address);
    if (width == 2) return psx_read_half(address);
    return psx_read_byte(address);
}

// The normal-mode timed load shared by the word, half and byte entry points.
uint32_t timed_load(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask, uint32_t width, bool direct_ok)
{
    if (reference_mode()) return source_bus_load(ctx, address, dest, srcmask, width, 0, 0);
    // With the delay off, a normal-mode load charges nothing here, not even its own cycle.
    if (!switches().load_delay) return bus_read(address, width);
    cyc_base(ctx);
    load_bookkeeping(ctx, dest, srcmask);
    // The wait is charged before the read and the deferred part after it, so a device sees the
    // access in between. A one-wait register with an earlier load destination and no DMA penalty
    // costs 1 + 2 = 3: 1 before, 2 after.
    uint32_t deferred = psx_cyc_readmem(ctx, address & PHYS_MASK, width, 2, dest, 1);
    uint32_t v = (direct_ok && direct_ram_allowed(address)) ? read_ram_le(ram_offset(address), width)
                                                             : bus_read(address, width);
    if (deferred) psx_cpu_charge(deferred);
    return v;
}

// The DMA controller holds the CPU; the default hook never does, so it is not called.
inline bool dma_holds_cpu() { return s_hooks.dma_cpu_read_wait != zero && s_hooks.dma_cpu_read_wait() != 0; }

// Interpreter RAM path: no bus decode; equals the slow path without DMA penalty.
inline bool fast_ram_path(uint32_t address)
{
    return address < KSEG2_BASE && !dma_holds_cpu() && !shadow_or_shard_active() && is_ram(address & PHYS_MASK);
}

inline uint32_t fast_ram_load(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask, uint32_t width)
{
    if (switches().load_delay) {
        cyc_base(ctx);
        load_bookkeeping(ctx, dest, srcmask);
        stall_slot(ctx, ctx->load_stall_reg) = 0;
        ctx->load_stall_reg = 0;
        ctx->load_stall_arm = FAST_RAM_ARM;
        // Same sums as psx_cyc_readmem() for RAM: 5 cycles, or 7 when no earlier load destination
        // is recorded.
        psx_cyc_charge_inline((ctx->load_prev_dest & NO_PREV_DEST) ? FAST_RAM_ARM + 2 : FAST_RAM_ARM);
        ctx->load_last_dest = uint8_t(dest);
    }
    const uint32_t off = ram_offset(address);
    const uint32_t v = read_ram_le(off, width);
    if (g_diag_services.debug_server_trace_ram_read_watch) g_diag_services.debug_server_trace_ram_read_watch(off, v);
    return v;
}

}  // namespace

extern "C" {

void load_timing_hooks_install(const PsxLoadTimingHooks* hooks) { hook_table_install(s_hooks, hooks); }
void load_timing_hooks_reset_defaults(void) { s_hooks = k_default_hooks; }

void psx_load_timing_reset_switches(void) { s_sw = Switches{}; }

int psx_load_delay_enabled(void) { return switches().load_delay ? 1 : 0; }

int32_t psx_load_timing_plain_ram(void)
{
    // With no poll-proof cycles, both DMA hooks at their default and no read watch, a RAM load
    // costs just its fixed cycles and nothing observes it.
    const Switches& sw = switches();
    return sw.load_delay && sw.poll_proof == 0 && s_hooks.dma_cpu_read_penalty == zero &&
           s_hooks.dma_cpu_read_wait == zero && !g_diag_services.debug_server_trace_ram_read_watch;
}

void psx_cyc_base(CPUState* ctx) { cyc_base(ctx); }

uint32_t psx_cyc_readmem(CPUState* ctx, uint32_t phys, uint32_t width, uint32_t base, uint32_t dest, int defer)
{
    // If load_stall_reg was 0, this is the slot load_bookkeeping() has just filled from the
    // previous load, so back-to-back loads do not hide their waits in each other.
    stall_slot(ctx, ctx->load_stall_reg) = 0;
    ctx->load_stall_reg = 0;
    if (is_scratchpad(phys)) {
        // The scratchpad costs no wait, but the destination is still recorded so the next load
        // finds an earlier one.
        ctx->load_stall_arm = 0;
        ctx->load_last_dest = uint8_t(dest);
        return 0;
    }
    const uint32_t w = region_wait(phys, width);
    const uint32_t p = s_hooks.dma_cpu_read_penalty();
    // The countdown gets the full wait even when part of the charge is deferred. A CD-ROM byte
    // without penalty arms 6 + 2 = 8, charges 6 now and hands 2 back; the caller must charge those
    // after its read.
    ctx->load_stall_arm = w + base + p;
    const uint32_t deferred = (in_io_window(phys) && defer) ? base : 0;
    uint32_t charge = w + base + p - deferred;
    if (ctx->load_prev_dest & NO_PREV_DEST) charge += 2;
    psx_cpu_charge(charge);
    ctx->load_last_dest = uint8_t(dest);
    if (is_ram(phys)) charge_poll_proof();
    return deferred;
}

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask)
{
    return timed_load(ctx, address, dest, srcmask, 4, false);
}

uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask)
{
    return uint16_t(timed_load(ctx, address, dest, srcmask, 2, false));
}

uint8_t psx_cyc_load_byte(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask)
{
    return uint8_t(timed_load(ctx, address, dest, srcmask, 1, true));
}

// Unlike timed_load(), this charges no cycle for the instruction itself and retires no earlier
// load, and its base is 1, so RAM arms 4 without a penalty. With NO_REGISTER as destination, the
// next load sees no earlier one.
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t address)
{
    if (reference_mode()) return source_bus_load(ctx, address, NO_REGISTER, 0, 4, 0, 1);
    const uint32_t deferred = psx_cyc_readmem(ctx, address & PHYS_MASK, 4, 1, NO_REGISTER, 1);
    const uint32_t off = ram_offset(address);
    const bool inside = (address & PHYS_MASK & g_psx_ram_mask) + 3 <= g_psx_ram_mask;
    const uint32_t v = (direct_ram_allowed(address) && inside) ? read_ram_le(off, 4) : psx_read_word(address);
    if (deferred) psx_cpu_charge(deferred);
    return v;
}

uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask)
{
    if (!fast_ram_path(address)) return psx_cyc_load_word_slow(ctx, address, dest, srcmask);
    return fast_ram_load(ctx, address, dest, srcmask, 4);
}

uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask)
{
    if (!fast_ram_path(address)) return psx_cyc_load_half_slow(ctx, address, dest, srcmask);
    return uint16_t(fast_ram_load(ctx, address, dest, srcmask, 2));
}

void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask)
{
    if (reference_mode()) {
        source_bus_load(ctx, address, dest, srcmask, 4, 1, 0);
        return;
    }
    if (!switches().load_delay) return;
    cyc_base(ctx);
    load_bookkeeping(ctx, dest, srcmask);
    psx_cyc_readmem(ctx, address & PHYS_MASK, 4, 2, dest, 0);
}

// First half of a reference-mode load: charges the cycles due before the read and returns those
// the caller must add after it. For a RAM word without penalty, t and u are 7, the countdown is
// armed with 5, and the total is 5, or 7 with no earlier destination.
uint32_t t172_memory_before(CPUState* ctx, uint32_t address, uint32_t width, uint32_t dest, uint32_t srcmask,
                            int lwc2, int read)
{
    const uint32_t l = lwc2 ? 1 : 0;
    if (!lwc2) {
        cyc_base(ctx);
        load_bookkeeping(ctx, dest, srcmask);
    }
    stall_slot(ctx, ctx->load_stall_reg) = 0;
    ctx->load_stall_reg = 0;
    const uint32_t phys = address & PHYS_MASK;
    if (is_scratchpad(phys)) {
        ctx->load_stall_arm = 0;
        ctx->load_last_dest = uint8_t(dest);
        return 0;
    }
    const uint32_t t = reference_region_cost(phys, width);
    const uint32_t u = t - l + s_hooks.dma_cpu_read_penalty();
    ctx->load_stall_arm = u - 2;
    const uint32_t total = (ctx->load_prev_dest & NO_PREV_DEST) ? u : u - 2;
    uint32_t deferred = in_io_window(phys) ? 2 - l : 0;
    bool service = false;
    if (address < KSEG2_BASE) {
        const bool synced_read = lwc2 ? CDROM.has(phys)
                                      : read && (CDROM.has(phys) || IRQ_REGS.has(phys) || DMA.has(phys) ||
                                                 (width == 4 && GPU_PORTS.has(phys)));
        if (synced_read) {
            // Moves the wait behind the read, so the device is read early in the access. A CD-ROM
            // byte costs t = 10, so 8 cycles follow the read and 0 or 2 precede it, plus any DMA
            // penalty.
            deferred = t - l - 2;
            service = true;
        }
    }
    psx_advance_cycles(total - deferred);
    // Runs after the advance, so devices have caught up to the cycle at which the read happens.
    if (service) psx_devices_service_to_now();
    ctx->load_last_dest = uint8_t(dest);
    if (is_ram(phys) && !g_ls_replay_active && switches().poll_proof) psx_advance_cycles(switches().poll_proof);
    return deferred;
}

uint32_t source_bus_load(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask, uint32_t width,
                         int timing_only, int lwc2)
{
    uint32_t deferred = 0;
    // An LWC2 load is timed even with the load delay switched off.
    if (lwc2 || switches().load_delay) deferred = t172_memory_before(ctx, address, width, dest, srcmask, lwc2, !timing_only);
    // A timing-only call touches no bus and returns 0, but still pays the deferred cycles.
    const uint32_t v = timing_only ? 0 : bus_read(address, width);
    if (deferred) psx_advance_cycles(deferred);
    return v;
}

}  // extern "C"
