/*
 * Advances a raster clock by CPU cycles, turning them into GPU clocks in 16.16 fixed point and
 * carrying the fraction between steps. Each line is a body followed by a tail, and the end of the
 * tail moves the scanline, field, blanking and displayed row. All state lives in the caller's
 * struct, so splitting a step in two ends in the same place.
 */
#include "runtime/savestate/source_raster_clock.h"

using namespace source_clock;

namespace {

// Uses y_offset before advancing it. With y_start 10, y_offset 3 and readout_field 1, the row is
// 13 normally and 10 + 2 * 3 + 1 = 17 in interlaced 480-line mode; rows wrap at 512.
void display_line(SourceRasterClock* c)
{
    const bool line480 = (c->mode & (MODE_480 | MODE_INTERLACE)) == (MODE_480 | MODE_INTERLACE);
    const uint32_t d = line480 ? 2 * c->y_offset + c->readout_field : c->y_offset;
    c->readout_y = (c->y_start + d) & 511;
    c->y_offset = (c->y_offset + 1) & 511;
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
    // Dividing both sides by 8 is exact for the divisor, 103896 / 8 = 12987, so the rounding up is
    // unchanged. For g = 3212 and no fraction the result is 2027.
    return ((g * 65536 - fraction + (GPU_PER_CPU_Q16 - 1)) >> 3) / (GPU_PER_CPU_Q16 >> 3);
}

void source_raster_clock_step(SourceRasterClock* c, uint32_t n)
{
    const uint64_t start_cycle = c->raster_cycle;
    const uint32_t start_fraction = c->fraction;
    const uint64_t total = uint64_t(n) * GPU_PER_CPU_Q16 + c->fraction;
    uint64_t whole = total >> 16;
    // Strictly less: a step that uses up the segment exactly goes through the loop, so remaining
    // does not rest at 0.
    if (whole < c->remaining) {
        c->remaining -= uint32_t(whole);
        c->fraction = uint32_t(total & 0xFFFF);
        c->raster_cycle += n;
        return;
    }
    uint64_t consumed = 0;
    uint64_t len = c->remaining;
    while (whole >= len) {
        consumed += len;
        if (c->line_phase == 0) {
            c->remaining = LINE_TAIL;
            c->line_phase = 1;
        } else {
            c->line_phase = 0;
            c->line_parity ^= 1;
            c->remaining = LINE_BODY + 1 - c->line_parity;
            // The field flips at the end of the last line but one, before the wrap below derives
            // the new length from it: 263 lines for field 0, 262 for field 1.
            if (c->scanline == c->lines - 2) c->field = (c->mode & MODE_INTERLACE) ? c->field ^ 1 : 0;
            if (++c->scanline >= c->lines) {
                c->scanline = 0;
                c->lines = FIELD_LINES - c->field;
            }
            const uint32_t old_blank = c->blank;
            if (c->scanline == c->end) {
                c->blank = 1;
                if (!old_blank) {
                    c->y_offset = 0;
                    const bool line480 =
                        (c->mode & (MODE_480 | MODE_INTERLACE)) == (MODE_480 | MODE_INTERLACE);
                    c->readout_field = line480 ? c->field ^ 1 : 0;
                }
            }
            if (c->scanline == c->start) {
                c->blank = 0;
                display_line(c);
            } else if (!old_blank && c->blank) {
                // Dates the VBlank within the step from the clocks consumed so far, so a long step
                // still gives the cycle of the line's end and not of the step's end.
                c->vblank_cycle = start_cycle + source_gpu_clocks_to_cycles(consumed, start_fraction);
                ++c->vblank_count;
                c->readout_y = c->y_start;
            } else if (c->blank) {
                c->readout_y = c->y_start;
            } else {
                display_line(c);
            }
        }
        whole -= len;
        len = c->remaining;
    }
    c->remaining = uint32_t(len - whole);
    c->fraction = uint32_t(total & 0xFFFF);
    c->raster_cycle += n;
}

}  // extern "C"
