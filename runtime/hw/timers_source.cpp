// Source-profile root counter clocks for timing comparisons against a reference
// core: timer 1 on raster events, timer 2 lazily evaluated to a deadline.
#include "runtime/hw/timers_source.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/halt.h"
#include "runtime/hw/clock.h"
#include "runtime/bus/diag_services.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/state/state_fields.h"

extern "C" {
// Runs two root counters, 1 and 2, as switchable comparison clocks whose state lives in one
// file-level State. Counter 1 is pushed along: raster events and finish calls carry an absolute
// cycle, and the span since the last one is counted under the gate then in force. Counter 2 is
// lazy: timer2_advance piles up cycles until a deadline, where a flush counts them in one step,
// raises an interrupt if due and sets the next deadline. Register access therefore needs
// timers_source_raster_finish or timer2_flush_if_on first. Both counters share one save block, and
// unsupported setups stop the run.
extern uint64_t g_timer_irq_fired[3];
}

namespace {

using namespace timer_mode;

constexpr const char* MODEL_NAME = "calderine-2.2.2";
// select_field_model in the video timing code spells out this same string for itself, so changing
// one alone leaves no setting that both accept.
constexpr const char* RASTER_MODEL_NAME = "calderine-2.2.2-ntsc-raster";
// Caps how many cycles timer 2 may leave uncounted. An event 5000 cycles away is reached in hops:
// four flushes of 1024 without an interrupt, then one of 904.
constexpr uint32_t MAX_DEADLINE = 1024;
using io::IRQ_TIMER2;
constexpr int EXIT_COMPARISON_CLOCK = 4;

struct SourceTimer1 {
    uint32_t mode;
    uint32_t value;
    uint32_t target;
    int32_t gate;   // 1 counting, 0 paused, -1 waiting for the first edge
    int32_t level;  // last vertical-blank level seen
    uint64_t cycle; // counted up to here
};

struct SourceTimer2 {
    uint32_t value;
    uint32_t mode;
    uint32_t target;
    // Cycles into the current group of eight, 0 to 7 after each evaluation.
    uint32_t sub;
    // Set to 1 when an interrupt fires; in one-shot mode it blocks another until a value or mode
    // write clears it.
    int32_t latch;
    // Stays 0 until a mode write sets it, and timer2_evaluate counts nothing while it is 0.
    int32_t armed;
    uint32_t elapsed;
    // Must be neither 0 nor below elapsed, since timer2_cycles_left subtracts the two unsigned.
    uint32_t deadline;
};

struct State {
    // Both switches come from the environment and stay out of the wire block, so loading a state
    // image turns no clock on or off.
    uint32_t timer1_enabled;
    uint32_t timer2_enabled;
    SourceTimer1 timer1;
    SourceTimer2 timer2;
};
State s;

// The wire block's one field list, in its byte order.
struct Wire {
    SourceTimer1 t1;
    SourceTimer2 t2;
};

// One list serves the size check, the writer and the reader, so they cannot drift apart. Order and
// widths are the saved format.
template <typename V>
constexpr void wire_fields(V& v, Wire& w)
{
    v.u32(w.t1.mode), v.u32(w.t1.value), v.u32(w.t1.target), v.i32(w.t1.gate), v.i32(w.t1.level);
    v.u64(w.t1.cycle);
    v.u32(w.t2.value), v.u32(w.t2.mode), v.u32(w.t2.target), v.u32(w.t2.sub), v.i32(w.t2.latch);
    v.i32(w.t2.armed), v.u32(w.t2.elapsed), v.u32(w.t2.deadline);
}
static_assert(state_fields::section_bytes<Wire>([](auto& v, Wire& w) { wire_fields(v, w); }) ==
              timers_source::WIRE_BYTES);

// Present in state images only while a source clock runs.
uint32_t section_bytes() { return (s.timer1_enabled || s.timer2_enabled) ? timers_source::WIRE_BYTES : 0; }

void section_write(StateWriter* writer)
{
    Wire w{s.timer1, s.timer2};
    state_fields::Writer v{writer};
    wire_fields(v, w);
}

int section_validate(const uint8_t* data, uint32_t length)
{
    if (!data || length != timers_source::WIRE_BYTES) return 0;
    Wire w{};
    state_fields::Reader r{data};
    wire_fields(r, w);
    // A block whose timer 2 has run past its deadline could never be flushed again.
    return w.t2.deadline != 0 && w.t2.deadline <= MAX_DEADLINE && w.t2.elapsed <= w.t2.deadline;
}

// Validates before touching anything, so a rejected block leaves both clocks as they were.
int section_read(const uint8_t* data, uint32_t length)
{
    if (!section_validate(data, length)) return 0;
    Wire w{};
    state_fields::Reader r{data};
    wire_fields(r, w);
    s.timer1 = w.t1;
    s.timer2 = w.t2;
    return 1;
}

// Callers count on this not returning: timer1_write would otherwise go on to store a mode it
// cannot run.
[[noreturn]] void comparison_clock_fatal(const char* message)
{
    std::fputs(message, stderr);
    std::fflush(stderr);
    psx_halt_silent(EXIT_COMPARISON_CLOCK, message);
}

bool env_set(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

bool env_is(const char* name, const char* want)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, want) == 0;
}

// Ticks until the counter next arrives at target, going round through 0xFFFF if needed: from
// 0xFFF0 to 0x0010 is 0x20. Sitting on the target counts as a full lap, not 0, so a hit already
// made is not reported again.
uint32_t distance(uint32_t value, uint32_t target)
{
    return value == target ? 0x10000u : ((target - value) & 0xFFFFu);
}

// Register reads of both source counters: a mode read clears the wrap flag, and
// the target flag only once the counter has left the target.
template <typename T>
uint32_t read_register(T& t, uint32_t reg)
{
    switch (reg) {
    case timer_regs::VALUE:
        return t.value;
    case timer_regs::MODE: {
        // Taken before the clearing below, so the reader still sees the flags this read drops.
        const uint32_t m = t.mode;
        t.mode &= ~REACHED_WRAP;
        if (t.value != t.target) t.mode &= ~REACHED_TARGET;
        return m;
    }
    case timer_regs::TARGET:
        return t.target;
    default:
        return 0;
    }
}

// ---- timer 1 ----

void timer1_step(uint64_t k)
{
    SourceTimer1& t = s.timer1;
    const uint32_t d = distance(t.value, t.target);
    const bool at_target = t.value == t.target;
    const bool reached = k >= d && !(at_target && (t.mode & RESET_AT_TARGET));
    // This local sum hides the file-level s from here on, and is 64 bits wide because value + k
    // can pass 32 bits.
    uint64_t s = t.value + k;
    if ((t.mode & RESET_AT_TARGET) && (at_target || reached)) s = t.target ? s % t.target : 0;
    if (reached) t.mode |= REACHED_TARGET;
    if (s > 0xFFFF) t.mode |= REACHED_WRAP;
    t.value = uint32_t(s & 0xFFFF);
}

// Settles a hit made by a register write, which timer1_step would miss because it treats equality
// as a full lap away.
void timer1_target_hit()
{
    SourceTimer1& t = s.timer1;
    t.mode |= REACHED_TARGET;
    if (t.mode & RESET_AT_TARGET) t.value = 0;
}

[[noreturn]] void timer1_unsupported_mode(uint32_t written)
{
    char line[96];
    std::snprintf(line, sizeof line, "[timer1-source-clock] IRQ-enabled mode 0x%04X unsupported\n", written);
    comparison_clock_fatal(line);
}

// ---- timer 2 ----

struct Evaluation {
    bool irq;
};

// Counts e pending cycles into t and reports whether an interrupt is due, leaving the raising to
// the caller so that timer2_slot can run it on a copy.
Evaluation timer2_evaluate(SourceTimer2& t, uint32_t e)
{
    if ((t.mode & CLOCK_SOURCE_A) || !t.armed) return {false};
    const uint64_t total = uint64_t(t.sub) + e;
    // The remainder carries over: on the divided clock, sub 3 and 20 cycles make 23, so two ticks
    // now and 7 kept. Coming before the sync test, it lets a paused counter still move its phase.
    t.sub = uint32_t(total & 7);
    if (t.mode & SYNC_ENABLE) return {false};
    const uint64_t k = (t.mode & CLOCK_SOURCE_B) ? total >> 3 : e;
    const bool reset = t.mode & RESET_AT_TARGET;
    const bool repeat = t.mode & IRQ_REPEAT;
    const bool at_target = t.value == t.target;
    if (repeat && k > 0 && !(reset && at_target)) t.latch = 0;

    const uint32_t d = distance(t.value, t.target);
    const uint64_t s = t.value + k;
    bool irq = false;
    bool wrapped = false;
    const bool passed = k >= d;
    auto wrap_rule = [&] {
        if ((t.mode & IRQ_ON_WRAP) && (t.latch == 0 || repeat)) {
            t.latch = 1;
            irq = true;
        }
    };
    if (passed) {
        t.value = reset ? uint32_t(t.target ? s % t.target : 0) : uint32_t(s & 0xFFFF);
        // Reset to a non-zero target keeps the count below 0x10000, so such a span is not a wrap.
        const bool overflow = (reset && t.target != 0) ? false : s > 0xFFFF;
        if (reset && at_target) {
            // Counting on from a target it already sat on: no flag, no interrupt.
        } else if (overflow) {
            // The span covered both events, yet at most one interrupt results, the target setting
            // taking precedence. For example, 0xFFF0 plus 0x20 ticks with target 0x10 ends at 0x10
            // with both flags set.
            t.mode |= REACHED_TARGET | REACHED_WRAP;
            wrapped = true;
            if (t.mode & IRQ_ON_TARGET) {
                if (t.latch == 0 || repeat) {
                    t.latch = 1;
                    irq = true;
                }
            } else {
                wrap_rule();
            }
        } else {
            t.mode |= REACHED_TARGET;
            if ((t.mode & IRQ_ON_TARGET) && (t.latch == 0 || repeat)) {
                t.latch = 1;
                irq = true;
            }
        }
    } else {
        t.value = (reset && at_target) ? uint32_t(t.target ? s % t.target : 0) : uint32_t(s & 0xFFFF);
        if (s > 0xFFFF) {
            t.mode |= REACHED_WRAP;
            wrapped = true;
            wrap_rule();
        }
    }
    // In repeat mode a wrap frees the latch, except when wrap interrupts are on and the target was
    // not passed.
    if (wrapped && repeat && (!(t.mode & IRQ_ON_WRAP) || passed)) t.latch = 0;
    return {irq};
}

// Finds how far off the next possible interrupt is, so that a flush lands on it. Pending cycles
// must already be counted, because the result is measured from the current value.
void timer2_recompute_deadline()
{
    SourceTimer2& t = s.timer2;
    if ((t.mode & (RESET_AT_TARGET | IRQ_ANY)) == (RESET_AT_TARGET | IRQ_ON_WRAP) && t.value == t.target) {
        t.deadline = 1;
        return;
    }
    if (t.armed && (t.mode & IRQ_ANY) && !(t.mode & SYNC_ENABLE)) {
        const bool to_target =
            (t.mode & IRQ_ON_TARGET) || ((t.mode & RESET_AT_TARGET) && (t.mode & IRQ_ON_WRAP));
        // At or above the target the next stop is the wrap, so ticks is at least 1 for a 16-bit
        // value.
        const uint32_t next = to_target ? (t.value < t.target ? t.target : 0x10000u) : 0x10000u;
        const uint64_t ticks = next - t.value;
        // Cycles already spent in the current group of eight come off: 3 ticks with sub 5 need 24
        // - 5 = 19.
        const uint64_t cycles = (t.mode & CLOCK_SOURCE_B) ? ticks * 8 - t.sub : ticks;
        t.deadline = uint32_t(std::min<uint64_t>(cycles, MAX_DEADLINE));
        return;
    }
    t.deadline = MAX_DEADLINE;
}

void timer2_raise()
{
    ++g_timer_irq_fired[2];
    psx_irq_raise(IRQ_TIMER2, 0);
    g_diag_services.event_ring_record_aux(event_kind::FIRED, event_code::ROOT_COUNTER_BASE + 2, s.timer2.value);
}

// Evaluation comes first because it uses elapsed, and because the interrupt record and the new
// deadline both read the updated value.
void timer2_flush()
{
    if (timer2_evaluate(s.timer2, s.timer2.elapsed).irq) timer2_raise();
    s.timer2.elapsed = 0;
    timer2_recompute_deadline();
}

// Settles a hit made by the write itself. The deadline is worked out again even without a hit, as
// a changed mode, value or target moves the next event.
void timer2_after_write()
{
    SourceTimer2& t = s.timer2;
    if (t.value == t.target) {
        t.mode |= REACHED_TARGET;
        if (t.mode & RESET_AT_TARGET) t.value = 0;
        if ((t.mode & IRQ_ON_TARGET) && t.latch == 0) {
            t.latch = 1;
            timer2_raise();
        }
    }
    timer2_recompute_deadline();
}

}  // namespace

namespace timers_source {

void init_from_env()
{
    s = State{};
    if (env_set("PSX_TIMER1_MODEL")) {
        if (!env_is("PSX_TIMER1_MODEL", MODEL_NAME) || !env_is("PSX_INPUT_ROUTE_FIELD_MODEL", RASTER_MODEL_NAME) ||
            !env_set("PSX_INPUT_ROUTE_FILE"))
            comparison_clock_fatal("[timer1-source-clock] requires named model, file route and NTSC raster clock\n");
        std::fputs("[timer1-source-clock] experimental source-profile timer1; IRQ-enabled modes and restore "
                   "unsupported; timer2 has a separate option\n",
                   stderr);
        s.timer1_enabled = 1;
    }
    // Starts as if in vertical blank, so a first reported level of 0 counts as a falling edge.
    s.timer1.level = 1;
    if (env_set("PSX_TIMER2_MODEL")) {
        if (!env_is("PSX_TIMER2_MODEL", MODEL_NAME) || !s.timer1_enabled)
            comparison_clock_fatal("[timer2-source-clock] requires named model and source timer1 profile\n");
        std::fputs("[timer2-source-clock] experimental source-profile timer2; timer0 IRQ modes and restore "
                   "unsupported\n",
                   stderr);
        s.timer2_enabled = 1;
    }
    // With a deadline of 0, the first timer2_advance of a non-zero span would stop the run.
    s.timer2.deadline = MAX_DEADLINE;
}

void register_section()
{
    static const PsxStateSection section = {timers_source::STATE_SECTION, "reference root-counter clocks",
                                            section_bytes, section_write, section_validate, section_read};
    psx_state_register_section(&section);
}

bool timer1_on() { return s.timer1_enabled != 0; }
bool timer2_on() { return s.timer2_enabled != 0; }

uint32_t timer1_read(uint32_t reg) { return read_register(s.timer1, reg); }

// Counts no cycles itself, so those before the write must already have been counted under the old
// mode and gate.
void timer1_write(uint32_t reg, uint32_t value)
{
    SourceTimer1& t = s.timer1;
    switch (reg) {
    case timer_regs::VALUE:
        t.value = value & 0xFFFF;
        if (t.value == t.target) timer1_target_hit();
        break;
    case timer_regs::TARGET:
        t.target = value & 0xFFFF;
        if (t.value == t.target) timer1_target_hit();
        break;
    case timer_regs::MODE: {
        if (value & IRQ_ANY) timer1_unsupported_mode(value);
        t.mode = (value & 0x3CF) | (t.mode & (REACHED_TARGET | REACHED_WRAP));
        t.value = 0;
        if (!(value & SYNC_ENABLE)) {
            t.gate = 1;
        } else {
            switch ((value & SYNC_MODE_MASK) >> SYNC_MODE_SHIFT) {
            // The stored level decides the gate at once: in sync mode 0 with the blank in
            // progress, the counter starts paused.
            case 0: t.gate = 1 - t.level; break;
            case 1: t.gate = 1; break;
            case 2: t.gate = t.level; break;
            default: t.gate = -1; break;
            }
        }
        // Value has just been zeroed, so a target of 0 is hit at once.
        if (t.target == 0) timer1_target_hit();
        break;
    }
    default:
        timer1_unsupported_mode(value);
    }
}

void before_register_write(int counter, uint32_t reg, uint32_t value)
{
    if (!s.timer2_enabled) return;
    // The scheduler must see the source clock's new deadline at once.
    psx_next_service_cycle = 0;
    g_psx_cycle_fast_limit = 0;
    if (counter == 0 && reg == timer_regs::MODE && (value & IRQ_ANY))
        comparison_clock_fatal("[timer2-source-clock] timer0 IRQ modes unsupported in combined source profile\n");
}

void timer2_flush_if_on()
{
    if (s.timer2_enabled) timer2_flush();
}

uint32_t timer2_read(uint32_t reg) { return read_register(s.timer2, reg); }

// Cycles still pending at this point would later be counted under the new settings, hence the
// flush beforehand.
void timer2_write(uint32_t reg, uint32_t value)
{
    SourceTimer2& t = s.timer2;
    switch (reg) {
    case timer_regs::VALUE:
        t.value = value & 0xFFFF;
        t.latch = 0;
        break;
    case timer_regs::MODE:
        t.mode = (value & WRITABLE) | (t.mode & (REACHED_TARGET | REACHED_WRAP));
        t.value = 0;
        t.latch = 0;
        t.armed = 1;
        break;
    case timer_regs::TARGET:
        // Unlike the other two writes, this keeps the latch, so moving the target does not repeat
        // a one-shot interrupt already taken.
        t.target = value & 0xFFFF;
        break;
    default:
        return;
    }
    timer2_after_write();
}

void timer2_advance(uint32_t cycles)
{
    SourceTimer2& t = s.timer2;
    // With 1000 of 1024 cycles used, 24 more flush the timer and 25 stop the run, since an
    // interrupt could have been passed over.
    if (cycles > t.deadline - t.elapsed)
        comparison_clock_fatal("[timer2-source-clock] scheduler crossed timer deadline\n");
    t.elapsed += cycles;
    if (t.elapsed == t.deadline) timer2_flush();
}

uint32_t timer2_cycles_left() { return s.timer2.deadline - s.timer2.elapsed; }

Slot timer1_slot()
{
    return Slot{uint16_t(s.timer1.value), s.timer1.mode, uint16_t(s.timer1.target), 0};
}

Slot timer2_slot()
{
    SourceTimer2 copy = s.timer2;
    // The irq result is dropped, so looking at the timer raises nothing.
    timer2_evaluate(copy, copy.elapsed);
    return Slot{uint16_t(copy.value), copy.mode, uint16_t(copy.target), copy.sub};
}

}  // namespace timers_source

extern "C" {

int timers_source_active(void) { return (s.timer1_enabled || s.timer2_enabled) ? 1 : 0; }
uint32_t timers_source_raster_enabled(void) { return s.timer1_enabled; }

void timers_source_raster_finish(uint64_t cycle)
{
    if (!s.timer1_enabled) return;
    SourceTimer1& t = s.timer1;
    // Cycles must arrive in order; an equal cycle is accepted and counts nothing.
    if (cycle < t.cycle || cycle - t.cycle >= (1ull << 32))
        comparison_clock_fatal("[timer1-source-clock] invalid ordered clock interval\n");
    if (!(t.mode & CLOCK_SOURCE_A) && t.gate > 0) timer1_step(cycle - t.cycle);
    // Moves on even while the counter is paused, so the skipped cycles are not counted later.
    t.cycle = cycle;
}

void timers_source_raster_event(void*, uint64_t cycle, int kind, int level)
{
    if (!s.timer1_enabled) return;
    // Counting up to the event first puts those cycles under the gate that held before it.
    timers_source_raster_finish(cycle);
    SourceTimer1& t = s.timer1;
    if (kind == timers_source::RASTER_HBLANK) {
        if ((t.mode & CLOCK_SOURCE_A) && t.gate > 0) timer1_step(1);
        return;
    }
    if (kind != timers_source::RASTER_VBLANK_LEVEL) return;
    const int32_t old = t.level;
    t.level = level ? 1 : 0;
    if (!(t.mode & SYNC_ENABLE)) return;
    const uint32_t sync = (t.mode & SYNC_MODE_MASK) >> SYNC_MODE_SHIFT;
    const bool falling = old == 1 && t.level == 0;
    const bool rising = old == 0 && t.level == 1;
    // Both modes zero the counter as the blank ends; mode 1 counts throughout, mode 2 while the
    // level is 1.
    if (sync == 1 || sync == 2) {
        if (falling) {
            t.value = 0;
            if (t.target == 0) t.mode |= REACHED_TARGET;
        }
        t.gate = sync == 1 ? 1 : t.level;
    } else if (sync == 0) {
        t.gate = 1 - t.level;
    } else if (rising && t.gate == -1) {
        // Two edges are needed: a rise takes the gate from -1 to 0, and the next fall opens it.
        t.gate = 0;
    } else if (falling && t.gate == 0) {
        t.gate = 1;
    }
}

int timers_source_hblank_counter_read(uint32_t address)
{
    return address >= 0x1F801110 && address <= 0x1F801113 && s.timer1_enabled &&
           (s.timer1.mode & CLOCK_SOURCE_A);
}

uint32_t timers_source_wire_bytes(void) { return timers_source::WIRE_BYTES; }

uint8_t* timers_source_wire_write(uint8_t* out)
{
    return state_fields::write_block(out, timers_source::WIRE_BYTES, section_write);
}

int timers_source_wire_read(const uint8_t* data, int length)
{
    // The sign is tested before the cast, which would turn a negative length into a huge one.
    return length >= 0 && section_read(data, uint32_t(length));
}

// Flips the lowest counter bit, 100 becoming 101, without recomputing the deadline. Null or
// another name changes nothing and returns 0.
int timers_source_perturb(const char* name)
{
    if (!name || std::strcmp(name, "timer2_counter") != 0) return 0;
    s.timer2.value ^= 1;
    return 1;
}

}  // extern "C"
