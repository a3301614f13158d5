// The raster comparison clock that times VBlank edges like the reference core.
#include "runtime/hw/input_route_raster.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/bus/halt.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/timers.h"
#include "runtime/state/state_fields.h"

namespace {

using namespace source_clock;
using input_route_raster::NO_DEADLINE;

constexpr int EXIT_COMPARISON = 4;
constexpr uint32_t ISR1_TAG = 0x31525349;  // "ISR1"
using input_route_raster::ISR1_BYTES;
constexpr uint32_t ISR1_MODE_RASTER = 1;
constexpr uint32_t ISR1_MODE_GPU_STATUS = 3;

// GP1 commands the clock mirrors, and the word bits that, all clear, leave
// only 00h and 08h.
constexpr uint32_t GP1_RESET = 0x00, GP1_DISPLAY_AREA = 0x05, GP1_V_RANGE = 0x07, GP1_DISPLAY_MODE = 0x08;
constexpr uint32_t GP1_RECOMPUTE_CLEAR_BITS = (1u << 24) | (1u << 25) | (1u << 26) | (1u << 28) | (1u << 29);
constexpr uint32_t GPUSTAT_ODD_LINE = 1u << 31;
constexpr uint32_t GPUSTAT_FIELD_SHIFT = 13;

// advance() steps raster and turns new rises into pending; deliver_rise() takes them off again.
// The deadline is derived from raster and is in neither saved form, so code that replaces or
// reprograms raster must call input_route_raster_recompute() afterwards.
struct State {
    uint8_t source_raster;      // the raster clock runs
    uint8_t source_gpu_status;  // and supplies GPUSTAT bits 31 and 13
    RasterClockState raster;
    uint32_t pending;           // undelivered rises, 0 or 1
    uint64_t deadline = NO_DEADLINE;  // cycle of the next rise
};
State s;
uint8_t s_state_load_raster_present;

[[noreturn]] void unsupported(const char* message)
{
    std::fputs(message, stderr);
    std::fflush(stderr);
    psx_halt_silent(EXIT_COMPARISON, message);
}

// One field list serves both Writer and Reader, so the 12-byte header keeps the same order, tag,
// mode, pending, when saved and loaded.
template <typename V>
void isr1_fields(V& v, uint32_t& tag, uint32_t& mode, uint32_t& pending)
{
    v.u32(tag), v.u32(mode), v.u32(pending);
}

// The mode stored in the block must equal this on load, so a state saved with the GPUSTAT model is
// refused by a run without it, and the reverse.
uint32_t isr1_mode() { return s.source_gpu_status ? ISR1_MODE_GPU_STATUS : ISR1_MODE_RASTER; }

}  // namespace

namespace input_route_raster {

void start(bool gpu_status)
{
    s = State{};
    s.source_raster = 1;
    s.source_gpu_status = gpu_status ? 1 : 0;
    s.raster = source_raster_clock_power_on();
    input_route_raster_recompute();
    std::fprintf(stderr,
                 "[input-raster-clock] experimental NTSC raster VBlank deadlines; first=%llu; native IRQ "
                 "deferral/GPUSTAT/timers retained\n",
                 static_cast<unsigned long long>(s.deadline));
}

void stop()
{
    s = State{};
    s_state_load_raster_present = 0;
}

bool active() { return s.source_raster != 0; }

void advance(uint32_t n)
{
    // The rise count is compared before and after the step; the unsigned difference stays right
    // even if the counter wraps.
    const uint32_t rises = s.raster.vblank_count;
    const bool timers = timers_source_raster_enabled() != 0;
    source_raster_clock_step_events(&s.raster, n, timers ? timers_source_raster_event : nullptr, nullptr);
    if (timers) timers_source_raster_finish(s.raster.raster_cycle);
    // The deadline is an absolute cycle, so it stays valid until a rise passes it.
    if (s.raster.vblank_count == rises) return;
    s.pending += s.raster.vblank_count - rises;
    // Two are reached by one long step over two rises, or by a rise while an earlier one still
    // waits. The saved block refuses a count of 2 as well.
    if (s.pending >= 2) unsupported("[input-raster-clock] more than one undelivered VBlank; comparison unsupported\n");
    input_route_raster_recompute();
}

uint32_t cycles_to_vblank()
{
    if (s.pending) return 0;
    if (s.deadline == NO_DEADLINE) return psxclock::NO_EVENT;
    if (s.deadline <= s.raster.raster_cycle) return 0;
    // With the deadline at 5000 and the raster at 4900 this gives 100; the clamp keeps a far
    // deadline from being cut to a small number by the 32-bit cast.
    return uint32_t(std::min<uint64_t>(s.deadline - s.raster.raster_cycle, psxclock::NO_EVENT));
}

bool rise_pending() { return s.pending != 0; }

uint64_t period() { return s.deadline == NO_DEADLINE ? NO_DEADLINE : s.deadline - s.raster.vblank_cycle; }

uint32_t deliver_rise()
{
    if (s.pending) --s.pending;
    return uint32_t(s.raster.raster_cycle - s.raster.vblank_cycle);
}

uint64_t deadline() { return s.deadline; }
uint32_t field() { return s.raster.field; }
bool state_load_raster_present() { return s_state_load_raster_present != 0; }

}  // namespace input_route_raster

extern "C" {

int32_t interrupts_raster_comparison_active(void) { return s.source_raster; }

void input_route_raster_recompute(void)
{
    const uint64_t d = source_raster_clock_cycles_to_rise(&s.raster);
    // Turns the distance into an absolute cycle: raster cycle 1000 and distance 500 give 1500. A
    // sum that would pass 64 bits counts as no deadline rather than wrapping into the past.
    s.deadline = (d == NO_DEADLINE || d > NO_DEADLINE - s.raster.raster_cycle) ? NO_DEADLINE : s.raster.raster_cycle + d;
}

void interrupts_raster_gp1(uint32_t word)
{
    if (!s.source_raster) return;
    // The new settings hold from the raster's current position, so the raster must stand at
    // exactly the CPU's cycle; otherwise the run ends.
    if (s.raster.raster_cycle != psx_cycle_count)
        unsupported("[input-raster-clock] unsynchronized GP1 or unsupported PAL mode\n");
    RasterClockState& r = s.raster;
    const uint32_t command = (word >> 24) & 0x3F;
    switch (command) {
    case GP1_RESET:
        r.mode = 0, r.start = 16, r.end = 256, r.y_start = 0;
        break;
    case GP1_DISPLAY_AREA:
        r.y_start = (word >> 10) & 0x1FF;
        break;
    case GP1_V_RANGE:
        // The word 07040010h gives start 16 and end 256, the same range a reset sets.
        r.start = word & 0x3FF;
        r.end = (word >> 10) & 0x3FF;
        break;
    case GP1_DISPLAY_MODE:
        if (word & MODE_PAL) unsupported("[input-raster-clock] unsynchronized GP1 or unsupported PAL mode\n");
        r.mode = word & MODE_MASK;
        break;
    default:
        break;
    }
    // Of the commands mirrored above, 05h moves only y_start and leaves the deadline alone; the
    // others can move the next rise.
    if (command == GP1_V_RANGE || (word & GP1_RECOMPUTE_CLEAR_BITS) == 0) {
        input_route_raster_recompute();
        // The rise may now come sooner than the limit in force allowed for; a zero limit rules out
        // the direct cycle add that skips the service.
        g_psx_cycle_fast_limit = 0;
        psx_devices_mmio_sync();
    }
}

int32_t interrupts_raster_gpu_status(uint32_t* out)
{
    if (!s.source_raster || !s.source_gpu_status || !out) return 0;
    if (s.raster.raster_cycle != psx_cycle_count) unsupported("[input-raster-status] unsynchronized GPUSTAT read\n");
    *out = ((s.raster.readout_y & 1) ? GPUSTAT_ODD_LINE : 0) | ((s.raster.field ^ 1) << GPUSTAT_FIELD_SHIFT);
    return 1;
}

uint32_t interrupts_raster_wire_bytes(void) { return WIRE_BYTES; }

void interrupts_raster_wire_write(uint8_t* out) { source_raster_clock_wire_write(&s.raster, out); }

int32_t interrupts_raster_wire_read(const uint8_t* data, uint32_t length)
{
    if (!source_raster_clock_wire_read(data, length, &s.raster)) return 0;
    input_route_raster_recompute();
    return 1;
}

uint32_t interrupts_source_snapshot_bytes(void) { return s.source_raster ? ISR1_BYTES : 0; }

void interrupts_source_snapshot_write(uint8_t* out)
{
    if (!out || !s.source_raster) return;
    uint32_t tag = ISR1_TAG, mode = isr1_mode(), pending = s.pending;
    StateWriter w;
    state_writer_init(&w, out, 12);
    state_fields::Writer v{&w};
    isr1_fields(v, tag, mode, pending);
    source_raster_clock_wire_write(&s.raster, out + 12);
}

int32_t interrupts_source_snapshot_read(const uint8_t* data, uint32_t length, int32_t apply)
{
    if (!s.source_raster) return length == 0 ? 1 : 0;
    if (!data || length != ISR1_BYTES) return 0;
    uint32_t tag = 0, mode = 0, pending = 0;
    state_fields::Reader r{data};
    isr1_fields(r, tag, mode, pending);
    if (tag != ISR1_TAG || mode != isr1_mode() || pending >= 2) return 0;
    // Decoded into a copy, so a bad wire or a validate-only call leaves the live clock as it was.
    RasterClockState copy{};
    if (!source_raster_clock_wire_read(data + 12, WIRE_BYTES, &copy)) return 0;
    if (!apply) return 1;
    s.raster = copy;
    s.pending = pending;
    input_route_raster_recompute();
    // The loaded deadline may lie before the service cycle planned for the old state, so that plan
    // is dropped.
    psx_next_service_cycle = 0;
    return 1;
}

uint32_t interrupts_raster_pending(void) { return s.pending; }
// Any nonzero count becomes 1, which keeps the 0-or-1 rule that advance() checks.
void interrupts_raster_set_pending(uint32_t pending) { s.pending = pending ? 1 : 0; }

void interrupts_note_state_load(int32_t raster_present)
{
    s_state_load_raster_present = raster_present ? 1 : 0;
    if (s.source_raster) input_route_raster_recompute();
}

int32_t interrupts_raster_perturb(const char* name)
{
    if (!name) return 0;
    RasterClockState& r = s.raster;
    if (std::strcmp(name, "raster_fraction") == 0) {
        ++r.fraction;
        std::fprintf(stderr, "[tas-stateio] negative control: raster.fraction -> %u\n", r.fraction);
    } else if (std::strcmp(name, "raster_cycle") == 0) {
        ++r.raster_cycle;
        std::fprintf(stderr, "[tas-stateio] negative control: raster.cycle -> %llu\n",
                     static_cast<unsigned long long>(r.raster_cycle));
    } else if (std::strcmp(name, "raster_rises") == 0) {
        ++r.vblank_count;
        std::fprintf(stderr, "[tas-stateio] negative control: raster.rises -> %u\n", r.vblank_count);
    } else {
        return 0;
    }
    return 1;
}

}  // extern "C"
