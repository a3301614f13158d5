#include "runtime/hw/interrupts.h"

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/hw/pad_services.h"
#include "runtime/hw/video_timing.h"
#include "runtime/state/state_fields.h"

namespace {

using interrupts::SIO_BIT;

struct State {
    uint32_t stat;  // I_STAT
    uint32_t mask;  // I_MASK
};
State s;

template <typename V>
constexpr void register_fields(V& v, State& st)
{
    v.u32(st.stat), v.u32(st.mask);
}

// The section adds the video timing's phase to the two registers.
struct Section {
    State regs;
    uint32_t cycles_since_vblank;
};

template <typename V>
constexpr void section_fields(V& v, Section& x)
{
    register_fields(v, x.regs);
    v.u32(x.cycles_since_vblank);
}

static_assert(state_fields::section_bytes<State>([](auto& v, State& st) { register_fields(v, st); }) ==
              interrupts::SECTION_BYTES_REGISTERS_ONLY);
static_assert(state_fields::section_bytes<Section>([](auto& v, Section& x) { section_fields(v, x); }) ==
              interrupts::SECTION_BYTES);

// Every I_MASK write, for the serial port's diagnostics.
struct MaskTrace {
    ImaskTraceEntry ring[interrupts::IMASK_TRACE_LEN];
    uint32_t idx, count;
    uint32_t bit7_set_count, bit7_clear_count;
};
MaskTrace trace;

uint32_t* s_cause_ptr;
int32_t (*s_exception_probe)(void);

uint32_t section_bytes() { return interrupts::SECTION_BYTES; }

void section_write(StateWriter* writer)
{
    Section x{s, interrupts_get_cycles_since_vblank()};
    state_fields::Writer w{writer};
    section_fields(w, x);
}

int section_validate(const uint8_t* section, uint32_t length)
{
    return section && (length == interrupts::SECTION_BYTES || length == interrupts::SECTION_BYTES_REGISTERS_ONLY);
}

int section_read(const uint8_t* section, uint32_t length)
{
    if (!section_validate(section, length)) return 0;
    Section x{};
    state_fields::Reader r{section};
    if (length == interrupts::SECTION_BYTES) section_fields(r, x);
    else register_fields(r, x.regs);
    interrupts_set_registers(x.regs.stat, x.regs.mask);
    // Under a comparison clock the VBlank phase waits for the image to set it
    // once every section is in: the raster section restored later decides
    // whether it may be. Otherwise the section restores it itself.
    if (!video_timing_field_clock_active() && !interrupts_raster_comparison_active())
        interrupts_set_cycles_since_vblank(x.cycles_since_vblank);
    return 1;
}

// I_STAT is read after the serial port catches up, so its request bit is current.
uint32_t read_istat()
{
    if (!g_psx_render_pass_active) g_pad_services.sio_tick(0);
    return s.stat;
}

// I_STAT and I_MASK are 32-bit registers; narrow accesses see and change their lanes.
uint32_t io_read(uint32_t addr, uint32_t width)
{
    const uint32_t word = addr < io::I_MASK ? read_istat() : s.mask;
    return io_lane::read(word, addr, width);
}

void io_write(uint32_t addr, uint32_t value, uint32_t width)
{
    const uint32_t bits = io_lane::bits(value, addr, width), lane = io_lane::lane(addr, width);
    if (addr < io::I_MASK) interrupts_acknowledge(bits, lane);
    else interrupt_write_mask_masked(bits, lane, width * 8);
}

// Both registers change only when a device raises an interrupt (at its clock
// event) or through writes. An I_STAT read also steps the serial port, which
// does nothing unless an untimed interrupt counts down by reads: then every
// read must run.
uint64_t poll_until(uint32_t addr, uint32_t)
{
    if (addr < io::I_MASK && g_pad_services.sio_tick_pending()) return 0;
    return ~0ull;
}

constexpr PsxIoDevice k_io = {"interrupt controller", io::I_STAT, io::I_MASK + 3, io_read, io_write,
                              io_device_flags::LAZY_READS, poll_until, nullptr};

}  // namespace

extern "C" {

uint64_t g_vblank_raise_count;
uint64_t g_vblank_ack_count;

uint32_t* psx_irq_refresh_cause_ip2(void)
{
    if (s_cause_ptr) {
        const bool pending = (s.stat & s.mask & io::IRQ_BITS) != 0;
        *s_cause_ptr = (*s_cause_ptr & ~cop0::CAUSE_IP2) | (pending ? cop0::CAUSE_IP2 : 0);
    }
    return s_cause_ptr;
}

void psx_irq_raise(uint32_t n, uint32_t detail)
{
    s.stat |= io::irq_bit(n & 31);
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
    s = State{};
    g_vblank_raise_count = 0;
    video_timing_select_comparison_clock();
    interrupts_vblank_sio_baseline();
    psx_irq_refresh_cause_ip2();
    psx_io_register(&k_io);
    static const PsxStateSection section = {interrupts::STATE_SECTION, "interrupt controller", section_bytes,
                                            section_write, section_validate, section_read};
    psx_state_register_section(&section);
}

void interrupts_set_exception_probe(int32_t (*probe)(void)) { s_exception_probe = probe; }
int32_t interrupts_cpu_in_exception(void) { return s_exception_probe && s_exception_probe() ? 1 : 0; }

uint32_t interrupts_get_stat(void) { return s.stat; }
uint32_t interrupts_get_mask(void) { return s.mask; }

void interrupts_set_registers(uint32_t stat, uint32_t mask)
{
    s.stat = stat;
    s.mask = mask & io::IRQ_BITS;
    psx_irq_refresh_cause_ip2();
}

void interrupts_acknowledge(uint32_t value, uint32_t lane_mask)
{
    const uint32_t before = s.stat;
    s.stat &= value | ~lane_mask | interrupts::ISTAT_STICKY;
    constexpr uint32_t vblank = io::irq_bit(io::IRQ_VBLANK);
    if ((before & vblank) && !(s.stat & vblank)) ++g_vblank_ack_count;
    psx_irq_refresh_cause_ip2();
}

void interrupt_write_mask_masked(uint32_t value, uint32_t lane_mask, uint32_t width_bits)
{
    const uint32_t old = s.mask;
    const uint32_t merged = old ^ (lane_mask & (value ^ old));
    s.mask = merged & io::IRQ_BITS;

    ImaskTraceEntry& e = trace.ring[trace.idx];
    e.old_mask = old;
    e.new_mask = s.mask;
    e.func_addr = g_debug_current_func_addr;
    e.store_pc = g_debug_last_store_pc;
    e.width_bits = uint8_t(width_bits);
    e.bit7_set = !(old & SIO_BIT) && (merged & SIO_BIT);
    e.bit7_cleared = (old & SIO_BIT) && !(merged & SIO_BIT);
    e.in_exception = uint8_t(interrupts_cpu_in_exception());
    if (e.bit7_set) ++trace.bit7_set_count;
    if (e.bit7_cleared) ++trace.bit7_clear_count;
    trace.idx = (trace.idx + 1) % interrupts::IMASK_TRACE_LEN;
    ++trace.count;

    g_pad_services.sio_card_handoff_on_imask(old, s.mask);
    psx_irq_refresh_cause_ip2();
}

uint32_t memory_get_imask_bit7_set_count(void) { return trace.bit7_set_count; }
uint32_t memory_get_imask_bit7_clear_count(void) { return trace.bit7_clear_count; }

const ImaskTraceEntry* memory_get_imask_trace(int* idx, int* count)
{
    if (idx) *idx = int(trace.idx);
    if (count) *count = int(trace.count);
    return trace.ring;
}

}  // extern "C"
