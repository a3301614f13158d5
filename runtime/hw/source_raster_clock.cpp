/*
 * Runs a video raster clock from CPU cycles, jumping from one line-phase boundary to the next.
 * Stepping converts cycles to GPU clocks, and cross_boundary updates line, field, blanking and
 * readout row at each boundary and reports events to an optional sink. The look-ahead runs the
 * same boundary code on a copy, so forecast and stepping agree. The record can be saved and
 * reloaded, and a loaded one must pass the consistency check.
 */
#include "runtime/hw/source_raster_clock.h"

#include <cstdio>

#include "runtime/state/state_fields.h"

using namespace source_clock;

namespace {

// Two fields have at most 2 x 263 lines of two phases, or 1052, so this covers them.
constexpr uint32_t LOOKAHEAD_PHASES = 1056;  // two fields of line phases

bool line480(const SourceRasterClock* c) { return (c->mode & (MODE_480 | MODE_INTERLACE)) == (MODE_480 | MODE_INTERLACE); }

void display_line(SourceRasterClock* c)
{
    // In 480-line mode each field shows every other row: offset 3 in readout field 1 gives row 7
    // below the top. Rows wrap at 512.
    const uint32_t d = line480(c) ? 2 * c->y_offset + c->readout_field : c->y_offset;
    c->readout_y = (c->y_start + d) & 511;
    c->y_offset = (c->y_offset + 1) & 511;
}

void report(SourceRasterEventSink sink, void* ctx, uint64_t cycle, int kind, int level)
{
    if (sink) sink(ctx, cycle, kind, level);
}

// Crosses the boundary that ends the current phase, at CPU cycle k. Returns
// true when the VBlank rose there.
bool cross_boundary(SourceRasterClock* c, uint64_t k, SourceRasterEventSink sink, void* ctx)
{
    if (c->line_phase == 0) {
        c->line_phase = 1;
        c->remaining = LINE_TAIL;
        report(sink, ctx, k, EVENT_HBLANK, int(c->blank));
        return false;
    }
    c->line_phase = 0;
    c->line_parity ^= 1;
    // The parity was flipped just above, so parity 1 gives a body of 3212 clocks and parity 0
    // gives 3213.
    c->remaining = LINE_BODY + 1 - c->line_parity;
    // Settled on entering the last line, because the wrap below takes the next field's length from
    // it: field 0 has 263 lines, field 1 has 262. Without interlace the field stays 0.
    if (c->scanline == c->lines - 2) c->field = (c->mode & MODE_INTERLACE) ? c->field ^ 1 : 0;
    if (++c->scanline >= c->lines) {
        c->scanline = 0;
        c->lines = FIELD_LINES - c->field;
    }
    const uint32_t was_blank = c->blank;
    const uint32_t line = c->scanline;
    bool rose = false;
    // The end is tested before the start so that an empty range, where both are the same line,
    // raises no VBlank.
    if (line == c->end) {
        c->blank = 1;
        if (!was_blank) {
            c->y_offset = 0;
            c->readout_field = line480(c) ? c->field ^ 1 : 0;
            if (line == c->start) {
                c->blank = 0;  // an empty display range: the blank never shows
            } else {
                c->vblank_cycle = k;
                ++c->vblank_count;
                rose = true;
                report(sink, ctx, k, EVENT_VBLANK_LEVEL, 1);
            }
        } else if (line == c->start) {
            c->blank = 0;
            report(sink, ctx, k, EVENT_VBLANK_LEVEL, 0);
        }
    } else if (line == c->start) {
        c->blank = 0;
        if (was_blank) report(sink, ctx, k, EVENT_VBLANK_LEVEL, 0);
    }
    // During blank the readout row rests at the top and y_offset does not advance.
    if (c->blank) c->readout_y = c->y_start;
    else display_line(c);
    return rose;
}

}  // namespace

extern "C" {

SourceRasterClock source_raster_clock_power_on(void)
{
    SourceRasterClock c{};
    c.remaining = LINE_BODY;
    c.lines = FIELD_LINES;
    c.start = 16;
    c.end = 256;
    c.blank = 1;
    return c;
}

uint64_t source_gpu_clocks_to_cycles(uint64_t g, uint32_t fraction)
{
    // Finds the fewest CPU cycles whose GPU clocks, added to the carried fraction, reach g. Adding
    // the divisor less one rounds up: 3212 clocks with fraction 0 take 2027 cycles. The divisor is
    // a multiple of 8, so shifting both sides by 3 loses nothing.
    return ((g * 65536 - fraction + (GPU_PER_CPU_Q16 - 1)) >> 3) / (GPU_PER_CPU_Q16 >> 3);
}

void source_raster_clock_step_events(SourceRasterClock* c, uint32_t n, SourceRasterEventSink sink, void* ctx)
{
    const uint64_t start_cycle = c->raster_cycle;
    const uint32_t start_fraction = c->fraction;
    const uint64_t total = uint64_t(n) * GPU_PER_CPU_Q16 + c->fraction;
    uint64_t whole = total >> 16;
    uint64_t consumed = 0;
    // The test includes equality, so remaining is at least 1 when the loop ends.
    while (whole >= c->remaining) {
        whole -= c->remaining;
        consumed += c->remaining;
        // Each boundary is timed from the start of the step by the total consumed, so rounding
        // does not build up from line to line.
        cross_boundary(c, start_cycle + source_gpu_clocks_to_cycles(consumed, start_fraction), sink, ctx);
    }
    c->remaining -= uint32_t(whole);
    c->fraction = uint32_t(total & 0xFFFF);
    c->raster_cycle += n;
}

void source_raster_clock_step(SourceRasterClock* c, uint32_t n) { source_raster_clock_step_events(c, n, nullptr, nullptr); }

uint64_t source_raster_clock_cycles_to_rise(const SourceRasterClock* clock)
{
    // Works on a copy, so the caller's clock is untouched. A range whose end line is never
    // reached, or equals its start, yields no rise.
    SourceRasterClock c = *clock;
    uint64_t clocks = 0;
    for (uint32_t i = 0; i < LOOKAHEAD_PHASES; ++i) {
        clocks += c.remaining;
        if (cross_boundary(&c, 0, nullptr, nullptr)) return source_gpu_clocks_to_cycles(clocks, clock->fraction);
    }
    return ~0ull;
}

}  // extern "C"

namespace {

// One field list serves the writer, the reader and the size check, so its order is the stored
// format: two 64-bit and sixteen 32-bit fields make 80 bytes.
template <typename V>
constexpr void wire_fields(V& v, SourceRasterClock& c)
{
    v.u64(c.raster_cycle), v.u64(c.vblank_cycle);
    v.u32(c.fraction), v.u32(c.remaining), v.u32(c.line_phase), v.u32(c.line_parity), v.u32(c.scanline);
    v.u32(c.lines), v.u32(c.field), v.u32(c.mode), v.u32(c.start), v.u32(c.end), v.u32(c.blank);
    v.u32(c.vblank_count), v.u32(c.y_start), v.u32(c.y_offset), v.u32(c.readout_y), v.u32(c.readout_field);
}
static_assert(state_fields::section_bytes<SourceRasterClock>([](auto& v, SourceRasterClock& c) { wire_fields(v, c); }) ==
              WIRE_BYTES);

}  // namespace

extern "C" {

int source_raster_clock_check(const SourceRasterClock* c)
{
    // Each step carries the low 16 bits, so the fraction follows from the cycle alone: cycle 2
    // gives 76720 - 65536 = 11184.
    const uint32_t want = uint32_t((c->raster_cycle * FRACTION_PER_CYCLE) & 0xFFFF);
    if (c->fraction != want) {
        std::fprintf(stderr, "[raster-wire] refusing raster state: fraction %u inconsistent with cycle %llu (want %u)\n",
                     c->fraction, static_cast<unsigned long long>(c->raster_cycle), want);
        return 0;
    }
    if (c->remaining < 1 || c->remaining > LINE_BODY + 1 || c->line_phase > 1 || c->line_parity > 1) return 0;
    if (c->line_phase == 1 && c->remaining > LINE_TAIL) return 0;
    if (c->field > 1 || c->start > 1023 || c->end > 1023 || c->blank > 1) return 0;
    if (c->y_start > 511 || c->y_offset > 511 || c->readout_y > 511 || c->readout_field > 1) return 0;
    if (c->mode & ~MODE_MASK) return 0;
    if ((c->lines != FIELD_LINES && c->lines != FIELD_LINES - 1) || c->scanline >= c->lines) return 0;
    return c->vblank_cycle <= c->raster_cycle;
}

void source_raster_clock_wire_write(const SourceRasterClock* clock, uint8_t* out)
{
    if (!out || !clock) return;
    SourceRasterClock c = *clock;
    StateWriter w;
    state_writer_init(&w, out, WIRE_BYTES);
    state_fields::Writer v{&w};
    wire_fields(v, c);
}

int source_raster_clock_wire_read(const uint8_t* data, uint32_t length, SourceRasterClock* clock)
{
    if (!data || !clock || length != WIRE_BYTES) return 0;
    // Decoded into a local first, so a refused record leaves the caller's clock as it was.
    SourceRasterClock c{};
    state_fields::Reader r{data};
    wire_fields(r, c);
    if (!source_raster_clock_check(&c)) return 0;
    *clock = c;
    return 1;
}

}  // extern "C"
