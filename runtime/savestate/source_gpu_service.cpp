// The reference GPU service model: the GP0/GP1 ports, the service clock that
// runs command and DMA services at most 128 cycles apart, the draw raster,
// readiness and GPUSTAT, the scheduler's deadlines and the frame return.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/icache.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/interrupts.h"
#include "runtime/savestate/source_gpu_runtime.h"

namespace source_gpu_model {

// Runs GPU commands against a time budget and keeps the raster, DMA service and frame requests on
// the same cycle count. GP0 words enter the FIFO and are processed at once as far as the budget
// allows, while GP1 writes, DMA writes and clock callbacks first bring the model up to
// psx_cycle_count through service_to. That loop steps the service raster and calls command_service
// at each due time, where elapsed cycles refill the budget and the dispatch sink's return value is
// taken from it. A frame request latched by the raster stays pending until
// source_gpu_runtime_frame_return completes it and copies the state into the return images. Time
// may only move forward, and a step back halts the run.
Model m;
SourceGpuDispatchSink g_sink = nullptr;

void fatal(const char* reason)
{
    std::fprintf(stderr, "[source-gpu-service] %s at %llu\n", reason, (unsigned long long)psx_cycle_count);
    std::fflush(stderr);
    psx_halt_silent(2, reason);
}

}  // namespace source_gpu_model

namespace {

using namespace source_gpu_model;

// I_MASK lines whose interrupts pull the slice deadline in to the next service: VBlank, SIO, and the controller.
constexpr uint32_t SLICE_IRQ_LINES = 0x602;
constexpr uint32_t STAT_DMA_REQUEST = 1u << 25, STAT_READY_COMMAND = 1u << 26, STAT_READY_SEND = 1u << 27,
                   STAT_READY_BLOCK = 1u << 28;
constexpr uint32_t PAL = 1u << 3;

bool s_first_quad_printed = false;

uint64_t phase_cycles_left(const SourceRasterClock& c) { return source_gpu_clocks_to_cycles(c.remaining, c.fraction); }

// Drops the scheduler's stored limits, so a deadline worked out from the old register values is
// not kept after a change.
void reschedule() 
{
    psx_next_service_cycle = 0;
    g_psx_cycle_fast_limit = 0;
}

void update_field_parity()
{
    // Uses the draw raster, not the service raster. A readout_field of 1 with y_start 16 gives 17
    // & 1 = 1.
    m.command.field_parity = (m.draw.readout_field + m.draw.y_start) & 1;
}

int32_t dispatch()
{
    SourceDispatchRecord& r = m.command.record;
    // With no record or no sink the cost is 0, so callers can always subtract the result from the
    // budget.
    if (r.kind == 0 || !g_sink) return 0;
    return g_sink(r.kind, r.words, r.data);
}

// Steps the service clock's raster and latches a frame request on the reference core's triggers.
void step_service_raster(uint64_t n)
{
    SourceServiceClock& c = m.clock;
    const uint32_t old_line = c.raster.scanline, old_blank = c.raster.blank;
    source_raster_clock_step(&c.raster, uint32_t(n));
    const uint32_t line = c.raster.scanline;
    // The triggers are only looked at when the step ends on another line. Services lie at most 128
    // cycles apart, far less than an NTSC scanline, so no line is jumped over.
    if (line == old_line) return;
    if (line == 0) c.frame_armed = 1;
    const bool trigger = line == 256 || (!old_blank && c.raster.blank && line >= 232) || line == c.raster.lines - 1;
    if (c.frame_armed && !c.frame_latched && trigger) {
        c.frame_latched = 1;
        c.frame_request = c.raster.raster_cycle;
    }
}

// Kinds of command service: a command due, a DMA service due, a DMA register write, a frame return.
enum ServiceKind { SERVICE_COMMAND = 1, SERVICE_DMA = 2, SERVICE_DMA_WRITE = 3, SERVICE_FRAME = 4 };

void command_service(uint64_t c, int kind)
{
    SourceCommandState& st = m.command;
    // A second call at the same cycle is allowed, an earlier cycle is not. An error already
    // recorded is kept and halts here too.
    if (st.error || c < st.last_service_cycle) {
        if (!st.error) st.error = ERROR_TIME;
        fatal("unsupported command service");
    }
    st.record.kind = 0;
    if (c > st.last_service_cycle) {
        // The budget regains two units per cycle, up to 256: -100 after 128 cycles becomes 156,
        // while 200 would reach 456 and is held at 256. A budget already above 256 is neither
        // raised nor cut. The 64-bit sum cannot overflow on a long gap.
        const int64_t b = int64_t(st.budget) + 2 * int64_t(c - st.last_service_cycle);
        if (b <= 256) st.budget = int32_t(b);
        else if (st.budget < 257) st.budget = 256;
        st.last_service_cycle = c;
        command_process(st);
        if (st.error) fatal("unsupported command service");
        // The cost may push the budget below zero, and later refills pay it back: 256 less a cost
        // of 400 leaves -144, which takes 72 cycles to clear.
        st.budget -= dispatch();
    }
    st.record.kind = 0;
    // The step function takes a 32-bit count, so a larger gap would be cut off; a draw raster
    // ahead of c would wrap the subtraction.
    if (c < m.draw.raster_cycle || c - m.draw.raster_cycle >= (uint64_t(1) << 32)) fatal("invalid draw raster time");
    // The draw raster catches up only after the commands have run, so field_parity during
    // command_process is still the value from before this service.
    source_raster_clock_step(&m.draw, uint32_t(c - m.draw.raster_cycle));
    update_field_parity();
    // DMA comes last, after the command pass has taken what it can from the queue.
    if (kind == SERVICE_DMA || kind == SERVICE_DMA_WRITE) dma_source_gpu_service_at(c);
}

// The next service comes after 128 cycles or at the end of the raster phase, whichever is sooner:
// with 50 cycles left in the phase it is due in 50. It reads service_cycle, which must already
// have been moved to the present service.
uint64_t next_command_due() { return m.clock.service_cycle + std::min<uint64_t>(SERVICE_STEP, phase_cycles_left(m.clock.raster)); }

bool service_to(uint64_t target)
{
    SourceServiceClock& c = m.clock;
    // Refuses to go back and changes nothing; the callers turn this into a halt.
    if (target < c.service_cycle) return false;
    uint64_t next = std::min(c.gpu_due, c.dma_due);
    // Services due exactly at target are included, so on return both due times lie after
    // service_cycle. From 0 with both due at 128 and no phase end in between, a target of 300
    // gives services at 128 and 256, then 44 cycles of raster alone.
    while (next <= target) {
        step_service_raster(next - c.service_cycle);
        c.service_cycle = next;
        if (next >= c.gpu_due) {
            command_service(next, SERVICE_COMMAND);
            c.gpu_due = next_command_due();
        }
        // When both are due at one cycle the command service goes first. This second call then
        // finds no elapsed time, so it adds no budget and runs no second command pass.
        if (next >= c.dma_due) {
            command_service(next, SERVICE_DMA);
            c.dma_due = next + SERVICE_STEP;
        }
        next = std::min(c.gpu_due, c.dma_due);
    }
    step_service_raster(target - c.service_cycle);
    c.service_cycle = target;
    return true;
}

void service_now(const char* reason)
{
    if (!service_to(psx_cycle_count)) fatal(reason);
}

// Where the queued words' last command ends; false when it is still incomplete.
bool queued_commands_complete(const SourceCommandState& st)
{
    uint32_t i = 0;
    while (i < st.queued) {
        const uint32_t w = st.fifo[i], op = w >> 24;
        uint32_t len = uint32_t(command_length(w));
        // Bit 27 marks a quad, which needs a fourth vertex, plus a colour word if shaded and a
        // texture word if textured. Op 0x3C has all three bits set and gets 1 + 1 + 1 = 3 more
        // words.
        if (op >= 0x20 && op <= 0x3F && (w & (1u << 27))) len += 1 + ((w >> 28) & 1) + ((w >> 26) & 1);
        // The third word of an upload holds its size, so the data length can be added only once
        // that word is queued. A 16 by 16 upload adds 128 words.
        if (op == 0xA0 && i + 2 < st.queued) len += transfer_words(st.fifo[i + 2]);
        if (op >= 0x40 && op <= 0x5F && (w & (1u << 27))) {
            // A polyline has no length of its own: it runs until a word of the form 5xxx5xxx,
            // which belongs to the command. If none is queued yet the command is incomplete.
            uint32_t j = i + len;
            while (j < st.queued && (st.fifo[j] & 0xF000F000u) != 0x50005000u) ++j;
            if (j >= st.queued) return false;
            len = j + 1 - i;
        }
        i += len;
    }
    // The walk overshoots when the last command lacks words: a four-word command with two queued
    // ends at i = 4, not 2. An empty queue counts as complete.
    return i == st.queued;
}

bool supported(uint32_t op)
{
    return op <= 0x1E || (op >= 0x20 && op <= 0x80) || op == 0xA0 || op == 0xC0 || (op >= 0xE1 && op <= 0xE6);
}

// Head words the reference core does not count while it waits for budget.
uint32_t uncounted_words(uint32_t head)
{
    const uint32_t op = head >> 24;
    if (op >= 0x20 && op <= 0x5F) return 0;
    // Op 0x68, a fixed size without texture, gives 1. Op 0x60 with its own size word and op 0x64
    // with a texture both give 2.
    if (op >= 0x60 && op <= 0x7F) return (((head >> 27) & 3) != 0 && !(head & (1u << 26))) ? 1 : 2;
    if (op == 0x02) return 2;
    return 1;
}

[[noreturn]] void reject(uint32_t w)
{
    std::fprintf(stderr, "[source-gpu-service] rejected incoming GP0=%08X error=%u\n", w, m.command.error);
    fatal("unsupported GP0 word");
}

void note_first_quad(uint32_t polygons_before)
{
    const SourceCommandState& st = m.command;
    // Prints once, and only when this GP0 word takes the count from zero; a first polygon started
    // by a timed service leaves no line.
    if (polygons_before != 0 || st.polygon_count == 0 || s_first_quad_printed) return;
    s_first_quad_printed = true;
    std::fprintf(stderr,
                 "[source-gpu-service] first quad at %llu; budget=%d phase=%u queued=%u clip=%d,%d..%d,%d offset=%d,%d "
                 "mode=%02X mask=%u\n",
                 (unsigned long long)psx_get_cycle_count(), st.budget, st.phase, st.queued, int(st.clip_x1),
                 int(st.clip_y1), int(st.clip_x2), int(st.clip_y2), st.offset_x, st.offset_y, st.display_mode, st.mask);
}

// The port is ready while fewer words than this are queued. A result of 1 therefore means not
// ready as soon as the head word is in, and 2 leaves room for one word behind it.
uint32_t ready_threshold(uint32_t h)
{
    const uint32_t op = h >> 24;
    if (op == 0x80 || op == 0xA0 || op == 0xC0) return 2;
    if (h < 0x01000000u) return 1;
    if (op == 0xE1 || op == 0xE2 || op == 0x01 || op == 0xE6) return 2;
    // Rectangles with a size word or a texture give 3, as for 0x60 and 0x6C; an untextured fixed
    // size such as 0x68 gives 2.
    if (op >= 0x60 && op <= 0x7F) return 2 | ((((h >> 27) & 3) == 0 || (h & (1u << 26))) ? 1 : 0);
    if (op >= 0x20 && op <= 0x5F) return 1;
    return uint32_t(command_length(h));
}

void both_rasters(void (*change)(SourceRasterClock&, uint32_t), uint32_t value)
{
    change(m.clock.raster, value);
    change(m.draw, value);
}

void reset_fifo(SourceCommandState& st)
{
    st.polyline_active = 0;
    st.transfer_remaining = 0;
    st.record.kind = 0;
    std::memset(st.fifo, 0, sizeof st.fifo);
    st.queued = 0;
    st.phase = PHASE_IDLE;
    st.last_command = 0;
    // A reset forgives debt but keeps unspent budget: -500 becomes 0, and 100 stays 100.
    st.budget = std::max(st.budget, 0);
}

void copy_returns()
{
    m.return_clock = m.clock;
    m.return_command = m.command;
}

}  // namespace

extern "C" {

int g_source_gpu_runtime_enabled = 0;

int source_gpu_runtime_active(void) { return g_source_gpu_runtime_enabled; }

void source_gpu_runtime_set_dispatch_sink(SourceGpuDispatchSink sink) { g_sink = sink; }

void source_gpu_runtime_init(void)
{
    // The model must see the run from cycle 0 and be the only user of the step-boundary callback,
    // so a second init or a late one halts.
    if (g_source_gpu_runtime_enabled || psx_get_cycle_count() != 0 || g_psx_cpu_step_boundary_callback)
        fatal("cold initialization/CPU owner required");
    source_gpu_boundary_reset();
    m.clock = SourceServiceClock{};
    m.clock.raster = source_raster_clock_power_on();
    m.clock.gpu_due = SERVICE_STEP;
    m.clock.dma_due = SERVICE_STEP;
    m.command = SourceCommandState{};
    m.command.polygon_field_permit = 1;
    m.draw = source_raster_clock_power_on();
    s_first_quad_printed = false;
    g_source_gpu_runtime_enabled = 1;
    state_services_refresh_reference_timing();
    g_psx_cpu_step_boundary_callback = cpu_boundary;
    // Static, so that a pointer held by the clock stays valid after this function returns.
    static const PsxClockDevice device = {"reference GPU", source_gpu_runtime_cycles_to_event,
                                          [](uint32_t) { source_gpu_runtime_advance(); }, nullptr};
    psx_clock_register(psxclock::SLOT_SOURCE_GPU, &device);
    // Gives readers of the return images the power-on state until the first frame return replaces
    // it.
    copy_returns();
    reschedule();
}

void source_gpu_runtime_reset_for_tests(void)
{
    // Released only if it is still the model's own, so another owner's callback is left alone.
    if (g_psx_cpu_step_boundary_callback == cpu_boundary) g_psx_cpu_step_boundary_callback = nullptr;
    if (g_source_gpu_runtime_enabled) psx_clock_register(psxclock::SLOT_SOURCE_GPU, nullptr);
    g_source_gpu_runtime_enabled = 0;
    state_services_refresh_reference_timing();
    m = Model{};
}

void source_gpu_runtime_gp0(uint32_t w)
{
    if (!g_source_gpu_runtime_enabled) return;
    SourceCommandState& st = m.command;
    if (st.error) reject(w);
    st.record.kind = 0;
    const uint32_t polygons_before = st.polygon_count;
    bool queue = true;
    // Only a word that begins a command has an op in its top byte. Inside a command, a polyline or
    // a transfer the word is data, and checking it would reject valid coordinates or pixels.
    if (!st.polyline_active && st.phase == PHASE_IDLE && queued_commands_complete(st)) {
        if (!supported(w >> 24)) {
            st.error = ERROR_UNSUPPORTED;
            reject(w);
        }
        // Immediate commands skip the FIFO only when it is empty; otherwise they would overtake
        // commands queued before them.
        if (st.queued == 0 && immediate_command(w >> 24)) {
            apply_immediate(st, w);
            st.record.kind = source_dispatch::COMMAND;
            st.record.words = 1;
            std::memset(st.record.data, 0, sizeof st.record.data);
            st.record.data[0] = w;
            st.budget -= dispatch();
            st.record.kind = 0;
            queue = false;
        }
    }
    if (queue) {
        uint32_t fill = st.queued;
        // While the head waits for budget, its uncounted words are left out of the limit. With op
        // 0x60 at the head, 17 queued words count as 15 and another is accepted.
        if (!st.polyline_active && st.phase == PHASE_IDLE && st.queued > 0 && st.budget < 0)
            fill -= std::min(fill, uncounted_words(st.fifo[0]));
        if (fill >= 16) {
            st.error = ERROR_OVERFLOW;
            reject(w);
        }
        // At most two words are ever discounted, so queued is at most 17 here and the index stays
        // well inside the 32-word FIFO.
        st.fifo[st.queued++] = w;
        // The word is tried at once instead of at the next service, but no budget is added here;
        // that happens only with elapsed cycles in command_service.
        command_process(st);
        if (st.error) reject(w);
        st.budget -= dispatch();
        st.record.kind = 0;
    }
    note_first_quad(polygons_before);
}

void source_gpu_runtime_gp1(uint32_t w)
{
    if (!g_source_gpu_runtime_enabled) return;
    // Cycles up to now must run under the old settings, so the model is brought up to date before
    // any register changes.
    service_now("reversed device time");
    SourceCommandState& st = m.command;
    // Only six bits select the command, so 0x41 acts as 0x01.
    switch ((w >> 24) & 0x3F) {
        case 0x00:
            reset_fifo(st);
            st.clip_x1 = st.clip_y1 = st.clip_x2 = st.clip_y2 = 0;
            st.offset_x = st.offset_y = 0;
            st.draw_mode = st.texture_window = st.mask = st.display_mode = st.dma_direction = 0;
            for (SourceRasterClock* c : {&m.clock.raster, &m.draw}) {
                c->mode = 0;
                c->start = 16;
                c->end = 256;
                c->y_start = 0;
            }
            break;
        case 0x01: reset_fifo(st); break;
        case 0x04: st.dma_direction = w & 3; break;
        case 0x05:
            both_rasters([](SourceRasterClock& c, uint32_t v) { c.y_start = (v >> 10) & 0x1FF; }, w);
            break;
        case 0x07:
            both_rasters(
                [](SourceRasterClock& c, uint32_t v) {
                    // For example 0x07040010 gives start 16 and end 256, the same 240-line range
                    // that the reset command sets.
                    c.start = v & 0x3FF;
                    c.end = (v >> 10) & 0x3FF;
                },
                w);
            break;
        case 0x08:
            st.display_mode = w & 0xFF;
            // Both rasters follow NTSC timing, so a PAL mode halts the run instead of being timed
            // wrongly.
            if (w & PAL) fatal("unsupported GP1 control");
            both_rasters([](SourceRasterClock& c, uint32_t v) { c.mode = v & 0xF7; }, w);
            break;
        default: break;
    }
    // A new y_start changes the parity at once, without waiting for the next service.
    update_field_parity();
    reschedule();
}

void source_gpu_runtime_read(void)
{
    if (!g_source_gpu_runtime_enabled) return;
    SourceCommandState& st = m.command;
    if (st.phase != PHASE_READOUT || st.transfer_remaining == 0) return;
    // The last word frees the port, but commands already queued are not run here; they wait for
    // the next service or GP0 word.
    if (--st.transfer_remaining == 0) st.phase = PHASE_IDLE;
}

void source_gpu_runtime_dma_write(void)
{
    if (!g_source_gpu_runtime_enabled) return;
    service_now("invalid DMA write time");
    // An extra service at the write itself. It leaves gpu_due and dma_due alone, so the regular
    // services keep their times.
    command_service(psx_cycle_count, SERVICE_DMA_WRITE);
}

void source_gpu_runtime_advance(void)
{
    if (!g_source_gpu_runtime_enabled) return;
    service_now("reversed device time");
}

int source_gpu_runtime_ready(void)
{
    if (!g_source_gpu_runtime_enabled) return source_gpu::READY_MODEL_OFF;
    const SourceCommandState& st = m.command;
    // During a transfer the port takes words only when none is left in the queue.
    if (st.phase == PHASE_UPLOAD || st.phase == PHASE_READOUT) return st.queued == 0 ? 1 : 0;
    if (st.polyline_active || st.phase != PHASE_IDLE) return 0;
    if (st.queued == 0) return 1;
    return st.queued < ready_threshold(st.fifo[0]) ? 1 : 0;
}

uint32_t source_gpu_runtime_status_bits(void)
{
    if (!g_source_gpu_runtime_enabled) return 0;
    const SourceCommandState& st = m.command;
    uint32_t bits = 0;
    if (st.dma_direction & 2) bits |= STAT_DMA_REQUEST;
    // Debt alone clears this bit: with an empty queue and a budget of -10 it stays clear for five
    // cycles, until a service adds them.
    if (st.queued == 0 && st.phase == PHASE_IDLE && st.budget >= 0) bits |= STAT_READY_COMMAND;
    if (st.phase == PHASE_READOUT) bits |= STAT_READY_SEND;
    if (source_gpu_runtime_ready() == 1) bits |= STAT_READY_BLOCK;
    return bits;
}

uint32_t source_gpu_runtime_cycles_to_event(void)
{
    if (!g_source_gpu_runtime_enabled) return source_gpu::NO_DEADLINE;
    if (m.clock.frame_latched) return 0;
    const uint64_t d = std::min(m.clock.gpu_due, m.clock.dma_due);
    // An overdue service reports 1, never 0, because 0 is kept for a latched frame request.
    return d > psx_cycle_count ? uint32_t(std::min<uint64_t>(d - psx_cycle_count, 0xFFFFFFFEu)) : 1;
}

uint32_t source_gpu_runtime_cycles_to_slice_deadline(void)
{
    if (!g_source_gpu_runtime_enabled) return source_gpu::NO_DEADLINE;
    if (m.clock.frame_latched) return 0;
    // With nothing waiting on the GPU a slice may run to the end of the raster phase. An active
    // DMA, a halted CPU or any of bits 1, 9 and 10 in I_MASK brings the deadline in to the next
    // service.
    uint64_t d = m.clock.service_cycle + phase_cycles_left(m.clock.raster);
    if (dma_source_transfer_active() || dma_channels_busy_mask() || dma_cpu_source_halted() ||
        (interrupts_get_mask() & SLICE_IRQ_LINES))
        d = std::min({d, m.clock.gpu_due, m.clock.dma_due});
    return d > psx_cycle_count ? uint32_t(std::min<uint64_t>(d - psx_cycle_count, 0xFFFFFFFEu)) : 1;
}

void source_gpu_runtime_copy(void* clock_out, void* command_out)
{
    if (clock_out) std::memcpy(clock_out, &m.clock, sizeof m.clock);
    if (command_out) std::memcpy(command_out, &m.command, sizeof m.command);
}

void source_gpu_runtime_copy_return(void* clock_out, void* command_out)
{
    if (clock_out) std::memcpy(clock_out, &m.return_clock, sizeof m.return_clock);
    if (command_out) std::memcpy(command_out, &m.return_command, sizeof m.return_command);
}

int source_gpu_runtime_set_frame_returns(int n)
{
    if (!g_source_gpu_runtime_enabled) return 0;
    m.clock.frame_returns = uint32_t(n);
    // Copies the whole clock, not just the count, while the return image of the command state
    // stays as it was.
    m.return_clock = m.clock;
    return 1;
}

void source_gpu_runtime_rederive_returns(void) { copy_returns(); }

int source_gpu_service_queue_empty(void) { return m.command.queued == 0 ? 1 : 0; }

int source_gpu_service_perturb(const char* what)
{
    if (!what || !what[0] || !g_source_gpu_runtime_enabled) return 0;
    if (std::strcmp(what, "service_cycle") == 0) {
        ++m.clock.service_cycle;
        return 1;
    }
    if (std::strcmp(what, "service_frame_returns") == 0) {
        ++m.clock.frame_returns;
        return 1;
    }
    if (std::strcmp(what, "service_budget") == 0) {
        if (m.command.budget == INT32_MAX) return 0;
        ++m.command.budget;
        return 1;
    }
    if (std::strcmp(what, "service_budget_debt") == 0) {
        // The bound is INT32_MIN + 1000000, so the subtraction below cannot overflow.
        if (m.command.budget < -2146483648LL) return 0;
        m.command.budget -= 1000000;
        return 1;
    }
    return 0;
}

void source_gpu_runtime_cpu_boundary(void) {}

int source_gpu_runtime_frame_latched(void) { return g_source_gpu_runtime_enabled && m.clock.frame_latched ? 1 : 0; }

void source_gpu_runtime_frame_return(uint64_t c)
{
    psx_devices_service_to_now();
    if (!service_to(c)) fatal("invalid CPU boundary");
    SourceServiceClock& clock = m.clock;
    // Tested only after the service above, which may itself have stepped the raster onto a trigger
    // line.
    if (clock.frame_latched) {
        if (!service_to(c)) fatal("invalid CPU boundary");
        command_service(c, SERVICE_FRAME);
        // The frame service restarts the command interval from c, while dma_due keeps its earlier
        // time.
        clock.gpu_due = next_command_due();
        command_service(c, SERVICE_DMA);
        clock.frame_armed = 0;
        clock.frame_latched = 0;
        ++clock.frame_returns;
    }
    // Taken even when no request was latched, so the return images match the latest call.
    copy_returns();
}

}  // extern "C"

extern "C" void source_gpu_runtime_install(void)
{
    PsxStateServices s{};
    s.source_gpu_runtime_active = source_gpu_runtime_active;
    s.source_gpu_runtime_advance = source_gpu_runtime_advance;
    // The table passes byte pointers and the function takes void pointers, so a lambda joins the
    // two; the other entries fit as they are.
    s.source_gpu_runtime_copy = [](uint8_t* clock, uint8_t* command) { source_gpu_runtime_copy(clock, command); };
    s.source_gpu_runtime_cycles_to_event = source_gpu_runtime_cycles_to_event;
    s.source_gpu_runtime_cycles_to_slice_deadline = source_gpu_runtime_cycles_to_slice_deadline;
    s.source_gpu_runtime_dma_write = source_gpu_runtime_dma_write;
    s.source_gpu_runtime_gp0 = source_gpu_runtime_gp0;
    s.source_gpu_runtime_gp1 = source_gpu_runtime_gp1;
    s.source_gpu_runtime_read = source_gpu_runtime_read;
    s.source_gpu_runtime_ready = source_gpu_runtime_ready;
    s.source_gpu_runtime_set_dispatch_sink = source_gpu_runtime_set_dispatch_sink;
    s.source_gpu_runtime_snapshot_bytes = source_gpu_runtime_snapshot_bytes;
    s.source_gpu_runtime_snapshot_read = source_gpu_runtime_snapshot_read;
    s.source_gpu_runtime_snapshot_write = source_gpu_runtime_snapshot_write;
    s.source_gpu_runtime_status_bits = source_gpu_runtime_status_bits;
    s.source_gpu_runtime_init = source_gpu_runtime_init;
    s.source_gpu_runtime_rederive_returns = source_gpu_runtime_rederive_returns;
    s.source_gpu_raster_wire_write = source_gpu_raster_wire_write;
    s.source_gpu_raster_wire_read = source_gpu_raster_wire_read;
    state_services_install(&s);
    source_gpu_model::register_sections();
}
