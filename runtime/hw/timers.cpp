// Root counters: segment-wise lazy advance between targets and wraps.
#include "runtime/hw/timers.h"

#include <algorithm>

#include "runtime/hw/clock.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers_source.h"
#include "runtime/hw/video_timing.h"
#include "runtime/state/state_fields.h"

extern "C" {
uint64_t g_timer_irq_fired[3];
}

namespace {

using namespace timer_mode;

// Value and target are 16 bits wide, so arithmetic on them must be widened to see a wrap. toggle
// is 1 while a toggled interrupt line is held low.
struct Counter {
    uint16_t value;
    uint32_t mode;
    uint16_t target;
    uint32_t toggle;
};

struct State {
    Counter counters[3];
    uint32_t frac[3];  // cycles toward the next tick of a divided clock
};
// When timers_source takes over timer 1 or 2, register accesses go there and the entry here is no
// longer the live one.
State s;
constexpr uint32_t timer_irq[3] = {io::IRQ_TIMER0, io::IRQ_TIMER1, io::IRQ_TIMER2};

// The state-image section, packed by register kind in this order.
struct Section {
    uint16_t values[3];
    uint32_t modes[3];
    uint16_t targets[3];
    uint32_t toggles[3];
    uint32_t fracs[3];
};

// Writer, reader and size check share this list, so its order is the saved layout: 6 + 12 + 6 + 12
// + 12 = 48 bytes.
template <typename V>
constexpr void section_fields(V& v, Section& x)
{
    for (uint16_t& w : x.values) v.u16(w);
    for (uint32_t& w : x.modes) v.u32(w);
    for (uint16_t& w : x.targets) v.u16(w);
    for (uint32_t& w : x.toggles) v.u32(w);
    for (uint32_t& w : x.fracs) v.u32(w);
}
static_assert(state_fields::section_bytes<Section>([](auto& v, Section& x) { section_fields(v, x); }) ==
              timer_regs::SECTION_BYTES);

uint32_t section_bytes() { return timer_regs::SECTION_BYTES; }

void section_write(StateWriter* writer)
{
    Section x{};
    // Goes through the snapshot call so that counters run by timers_source are saved with their
    // live values.
    timers_get_snapshot(x.values, x.modes, x.targets, x.toggles, x.fracs);
    state_fields::Writer w{writer};
    section_fields(w, x);
}

int section_validate(const uint8_t* section, uint32_t length) { return section && length == timer_regs::SECTION_BYTES; }

int section_read(const uint8_t* section, uint32_t length)
{
    // The length is checked before decoding because the reader is given only a pointer.
    if (!section_validate(section, length)) return 0;
    Section x{};
    state_fields::Reader r{section};
    section_fields(r, x);
    timers_set_snapshot(x.values, x.modes, x.targets, x.toggles, x.fracs);
    return 1;
}

// Ticks from value to the target: a target equal to the value is a full turn away.
uint32_t distance_to_target(const Counter& t)
{
    // The 16-bit subtraction carries the distance across the wrap: value 0xFFF0 and target 0x0010
    // are 0x20 ticks apart.
    return t.value == t.target ? 0x10000u : uint32_t(uint16_t(t.target - t.value));
}

// Timer 2 is left out because its divided clock is chosen by CLOCK_SOURCE_B.
bool uses_source_a(int c, const Counter& t) { return c < 2 && (t.mode & CLOCK_SOURCE_A); }

uint32_t tick_divider(int c, const Counter& t)
{
    if (c == 0 && (t.mode & CLOCK_SOURCE_A)) return timer_regs::DOTCLOCK_DIVIDER;
    // Falls back to 1 while the line length is zero, since timers_advance divides by this result.
    if (c == 1 && (t.mode & CLOCK_SOURCE_A)) return g_psx_hblank_cycles ? g_psx_hblank_cycles : 1;
    if (c == 2 && (t.mode & CLOCK_SOURCE_B)) return timer_regs::SYSCLOCK_DIVIDER;
    return 1;
}

// Counts ticks in segments that end at the target or the wrap, never tick by tick.
void count_ticks(int c, uint64_t ticks)
{
    Counter& t = s.counters[c];
    while (ticks) {
        uint32_t dist = distance_to_target(t);
        uint32_t to_wrap = 0x10000u - t.value;
        // Stops at whichever comes first. From 0xFFFE with target 2, the first segment is 2 ticks
        // to the wrap and the second is 2 ticks to the target. Both distances are at least 1, so
        // the loop always makes progress.
        uint32_t step = uint32_t(std::min<uint64_t>(ticks, std::min(dist, to_wrap)));
        uint32_t old = t.value;
        t.value = uint16_t(old + step);
        ticks -= step;
        if (step == dist) {
            t.mode |= REACHED_TARGET;
            // Fires before the reset below, so the event record shows the target value rather than
            // 0. Firing may also clear the enable bits, which is why the wrap test below reads the
            // mode afresh.
            if (t.mode & IRQ_ON_TARGET) timer_fire_irq(c);
            if (t.mode & RESET_AT_TARGET) t.value = 0;
        }
        // Uses the widened sum because t.value has already wrapped or been reset. With target 0
        // both blocks run in the same segment, and a one-shot counter still fires only once.
        if (old + step > 0xFFFF) {
            t.mode |= REACHED_WRAP;
            if (t.mode & IRQ_ON_WRAP) timer_fire_irq(c);
        }
    }
}

uint32_t cycles_to_irq_of(int c)
{
    const Counter& t = s.counters[c];
    if (!(t.mode & IRQ_ANY)) return psxclock::NO_EVENT;
    uint32_t to_wrap = 0x10000u - t.value;
    uint32_t ticks = to_wrap;
    if (t.mode & IRQ_ON_TARGET) {
        ticks = distance_to_target(t);
        // With both interrupts enabled the nearer one decides.
        if ((t.mode & IRQ_ON_WRAP) && to_wrap < ticks) ticks = to_wrap;
    }
    uint64_t cycles = uint64_t(ticks) * tick_divider(c, t);
    // Cycles already gathered toward the next tick are taken off: 3 ticks of a divide-by-8 clock
    // with 5 cycles gathered are 24 - 5 = 19 away.
    cycles = cycles > s.frac[c] ? cycles - s.frac[c] : 0;
    return uint32_t(std::min<uint64_t>(cycles, 0xFFFFFFFEu));
}

// Counter registers answer halfword and word accesses; a byte store merges
// into the halfword register it lands in, a byte read is open bus.
uint32_t io_read(uint32_t addr, uint32_t width)
{
    if (width == 1) return io_open_read();
    return timers_read(addr) & io_lane::mask(width);
}

void io_write(uint32_t addr, uint32_t value, uint32_t width)
{
    if (width != 1) return timers_write(addr, value);
    const uint32_t a = addr & io::TIMERS_BYTE_MASK;
    // The merged value takes the normal write path, so a byte store to the mode register of a
    // counter kept here also restarts it from zero.
    timers_write(a, io_lane::merge(timers_read(a), value, addr, 1));
}

constexpr PsxIoDevice k_io = {"timers", io::TIMERS_BASE, io::TIMERS_LAST, io_read, io_write};

}  // namespace

extern "C" {

void timers_init(void)
{
    psx_io_register(&k_io);
    timers_source::init_from_env();
    // Clears the counters and their fractions; g_timer_irq_fired keeps its counts.
    s = State{};
    // Static, so the descriptor stays valid after this function returns.
    static const PsxStateSection section = {timer_regs::STATE_SECTION, "root counters", section_bytes, section_write,
                                            section_validate, section_read};
    psx_state_register_section(&section);
    timers_source::register_section();
}

uint32_t timers_read(uint32_t address)
{
    if (address < timer_regs::BASE || address >= timer_regs::END) return 0;
    timers_source::timer2_flush_if_on();
    // Bits 4 and 5 pick the counter and the low four bits the register, so an address ending in
    // 0x14 is the mode of counter 1.
    const int c = int((address >> 4) & 3);
    const uint32_t reg = address & 0xF;
    if (c == 1 && timers_source::timer1_on()) return timers_source::timer1_read(reg);
    if (c == 2 && timers_source::timer2_on()) return timers_source::timer2_read(reg);
    Counter& t = s.counters[c];
    switch (reg) {
    case timer_regs::VALUE:
        return t.value;
    case timer_regs::MODE: {
        uint32_t m = t.mode;
        // Reading the mode clears both reached flags, after the returned copy was taken. A
        // debugging read through here therefore changes what the guest sees next.
        t.mode &= ~(REACHED_TARGET | REACHED_WRAP);
        return m;
    }
    case timer_regs::TARGET:
        return t.target;
    default:
        return 0;
    }
}

void timers_write(uint32_t address, uint32_t value)
{
    if (address < timer_regs::BASE || address >= timer_regs::END) return;
    timers_source::timer2_flush_if_on();
    const int c = int((address >> 4) & 3);
    const uint32_t reg = address & 0xF;
    // Called for each counter, before the write is routed and while the old register contents are
    // still in place.
    timers_source::before_register_write(c, reg, value);
    if (c == 1 && timers_source::timer1_on()) {
        timers_source::timer1_write(reg, value);
        return;
    }
    if (c == 2 && timers_source::timer2_on()) {
        timers_source::timer2_write(reg, value);
        return;
    }
    Counter& t = s.counters[c];
    switch (reg) {
    case timer_regs::VALUE:
        // Leaves the divider fraction alone, so the next tick may come sooner than a full period.
        t.value = uint16_t(value);
        break;
    case timer_regs::MODE:
        // Keeps the ten writable bits, marks the line idle and drops the reached flags: writing
        // 0xFFFF stores 0x7FF. It also re-arms a one-shot counter, whose enable bits were cleared
        // when it fired.
        t.mode = (value & WRITABLE) | IRQ_LINE_IDLE;
        t.value = 0;
        t.toggle = 0;
        // The first tick after a mode write then takes a full divider period.
        s.frac[c] = 0;
        g_diag_services.event_ring_record_aux(event_kind::ARMED, event_code::ROOT_COUNTER_BASE + c, t.target);
        break;
    case timer_regs::TARGET:
        t.target = uint16_t(value);
        break;
    default:
        break;
    }
}

void timers_advance(uint32_t cycles)
{
    if (cycles == 0) return;
    for (int c = 0; c < 3; ++c) {
        // Timer 1 gets no cycles from here while timers_source runs it.
        if (c == 1 && timers_source::timer1_on()) continue;
        if (c == 2 && timers_source::timer2_on()) {
            timers_source::timer2_advance(cycles);
            continue;
        }
        uint32_t div = tick_divider(c, s.counters[c]);
        uint64_t ticks = cycles;
        if (div != 1) {
            // The remainder is carried to the next call, so splitting an advance loses no ticks:
            // 20 cycles plus 5 carried, divided by 8, give 3 ticks and leave 1.
            uint64_t total = uint64_t(cycles) + s.frac[c];
            ticks = total / div;
            s.frac[c] = uint32_t(total % div);
        }
        count_ticks(c, ticks);
    }
}

// Returns the cycles to the nearest timer interrupt, skipping counters kept here whose bit in mask
// is clear. Timer 1 is left out when timers_source runs it.
uint32_t timers_cycles_to_irq(uint32_t mask)
{
    uint32_t d = psxclock::NO_EVENT;
    if (mask & io::irq_bit(timer_irq[0])) d = std::min(d, cycles_to_irq_of(0));
    if ((mask & io::irq_bit(timer_irq[1])) && !timers_source::timer1_on()) d = std::min(d, cycles_to_irq_of(1));
    // In this case the distance is used whatever the mask holds.
    if (timers_source::timer2_on()) return std::min(d, timers_source::timer2_cycles_left());
    if (mask & io::irq_bit(timer_irq[2])) d = std::min(d, cycles_to_irq_of(2));
    return d;
}

void timer_fire_irq(int counter)
{
    Counter& t = s.counters[counter];
    // Counts events, including the toggle events that raise no interrupt.
    ++g_timer_irq_fired[counter];
    if (t.mode & IRQ_TOGGLE) {
        // Each event flips the line, and only the fall requests an interrupt, so a repeating
        // counter raises on every second event.
        uint32_t was = t.toggle;
        t.toggle ^= 1;
        if (was) {
            t.mode |= IRQ_LINE_IDLE;
        } else {
            t.mode &= ~IRQ_LINE_IDLE;
            psx_irq_raise(timer_irq[counter], 0);
        }
    } else {
        // Pulse mode: the line is low only around the raise and is idle again on return.
        t.mode &= ~IRQ_LINE_IDLE;
        psx_irq_raise(timer_irq[counter], 0);
        t.mode |= IRQ_LINE_IDLE;
    }
    // A one-shot counter loses both enables after its first event, so cycles_to_irq_of reports
    // none until the mode is written again.
    if (!(t.mode & IRQ_REPEAT)) t.mode &= ~(IRQ_ON_TARGET | IRQ_ON_WRAP | IRQ_REPEAT);
    g_diag_services.event_ring_record_aux(event_kind::FIRED, event_code::ROOT_COUNTER_BASE + counter, t.value);
}

void timers_tick(uint32_t cycles)
{
    // Adds a whole frame of lines whatever cycles says, so one call stands for one frame. The loop
    // below then skips this counter to avoid counting it twice.
    if (s.counters[1].mode & CLOCK_SOURCE_A) count_ticks(1, g_psx_lines_per_frame);
    for (int c = 0; c < 3; ++c) {
        if (uses_source_a(c, s.counters[c])) continue;
        // The division drops its remainder here; s.frac is neither read nor updated.
        uint64_t ticks = (c == 2 && (s.counters[c].mode & CLOCK_SOURCE_B)) ? cycles / timer_regs::SYSCLOCK_DIVIDER : cycles;
        count_ticks(c, ticks);
    }
}

void timers_get_snapshot(uint16_t values[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t fracs[3])
{
    for (int c = 0; c < 3; ++c) {
        values[c] = s.counters[c].value;
        modes[c] = s.counters[c].mode;
        targets[c] = s.counters[c].target;
        toggles[c] = s.counters[c].toggle;
        fracs[c] = s.frac[c];
    }
    // Replaces the idle entry with the live slot. A slot supplies no toggle, so 0 is reported, and
    // its sub goes out as the fraction.
    auto substitute = [&](int c, const timers_source::Slot& slot) {
        values[c] = slot.value;
        modes[c] = slot.mode;
        targets[c] = slot.target;
        toggles[c] = 0;
        fracs[c] = slot.sub;
    };
    if (timers_source::timer1_on()) substitute(1, timers_source::timer1_slot());
    if (timers_source::timer2_on()) substitute(2, timers_source::timer2_slot());
}

void timers_set_snapshot(const uint16_t values[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t fracs[3])
{
    // Restores only the counters kept here and raises no interrupts; the state held by
    // timers_source is not touched.
    for (int c = 0; c < 3; ++c) {
        s.counters[c].value = values[c];
        s.counters[c].mode = modes[c];
        s.counters[c].target = targets[c];
        s.counters[c].toggle = toggles[c];
        s.frac[c] = fracs[c];
    }
}

void timers_get_debug(int index, uint16_t* value, uint16_t* target, uint32_t* mode, uint64_t* irq_count)
{
    // A bad index leaves the outputs unwritten, and null outputs are skipped. Values come from the
    // counters kept here, even when timers_source runs timer 1 or 2.
    if (index < 0 || index > 2) return;
    if (value) *value = s.counters[index].value;
    if (target) *target = s.counters[index].target;
    if (mode) *mode = s.counters[index].mode;
    if (irq_count) *irq_count = g_timer_irq_fired[index];
}

}  // extern "C"
