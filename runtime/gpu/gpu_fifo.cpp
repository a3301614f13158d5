// GP0 FIFO and draw-time model: how GP0 words reach the collector, what each
// command costs in drawing time, and when the GPU takes DMA words.
#include "runtime/gpu/gpu_fifo.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/hw/clock.h"
#include "runtime/bus/diag_services.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_regs.h"

extern "C" {
// Decides how GP0 words reach the collector and when the GPU is ready for more. Under the
// reference model words go to an outside service; with the queue enabled they wait in a 16-word
// FIFO; otherwise they run at once, with draw timing optionally delaying DMA. Both timed modes use
// a credit that regains 2 units per cycle and pays for each finished command, so a negative credit
// means the GPU is still drawing. gpu_fifo_init connects this to the clock and to the DMA code,
// and the cycles-to-event query tells them when the state can change.
uint32_t gpu_draw_timing_on;
int32_t gpu_draw_credit;
uint64_t gpu_draw_cycle;
uint64_t gpu_dma_resume_at;
GpuQueue gpu_queue;
// A second result of gpu_queue_command_cost: the share of a quad's second triangle. It is written
// only for quads, so callers clear it around the call.
int32_t gpu_queue_quad_second;
uint32_t gpu_walk_quad_pending;
// The credit level at which the first triangle of the last quad is paid for.
int32_t gpu_walk_quad_floor;
uint32_t source_gpu_queue_enabled;
uint32_t source_ll_incomplete_terminator;
}

namespace {

using gpu::r;

constexpr int32_t CREDIT_MAX = 256;
constexpr uint32_t QUEUE_WORDS = 16;
constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;

constexpr uint32_t POLY_QUAD = 1u << 27;
constexpr uint32_t POLY_SHADED = 1u << 28;
constexpr uint32_t TEXTURED = 1u << 26;
constexpr uint32_t SEMI_TRANSPARENT = 1u << 25;

bool reference_model() { return psx_reference_timing_active() != 0; }
bool queue_model() { return source_gpu_queue_enabled && !reference_model(); }

// Credit after refilling 2 units per cycle from `from` to `now`, at most 256.
int64_t refilled(int32_t credit, uint64_t from, uint64_t now)
{
    // A credit already above the cap is returned unchanged rather than cut down. now must not be
    // before from, because the difference is unsigned.
    if (credit > CREDIT_MAX) return credit;
    return std::min<int64_t>(int64_t(credit) + 2 * int64_t(now - from), CREDIT_MAX);
}

// The upload state is masked out, so a transfer waiting for its data does not count as a
// half-collected command.
bool collecting() { return (r.gp0_state & ~uint32_t(gpu::GP0_STATE_VRAM_WRITE)) != 0; }
bool idle_or_upload(uint32_t state) { return state == gpu::GP0_STATE_IDLE || state == gpu::GP0_STATE_VRAM_WRITE; }

GpuCostState cost_state()
{
    GpuCostState st;
    st.area_left = r.draw_area_left, st.area_top = r.draw_area_top;
    st.area_right = r.draw_area_right, st.area_bottom = r.draw_area_bottom;
    st.offset_x = r.draw_offset_x, st.offset_y = r.draw_offset_y;
    st.mask_flags = (r.check_mask_bit ? 2 : 0) | (r.set_mask_bit ? 1 : 0);
    // Holds the parity of the rows not drawn, or -1 if each row is drawn.
    st.skipped_field = (r.vres == 1 && r.vertical_interlace && !r.draw_to_display) ? (r.interlace_field & 1) : -1;
    return st;
}

bool row_skipped(const GpuCostState& st, int64_t row) { return st.skipped_field >= 0 && (row & 1) == st.skipped_field; }

int64_t drawn_rows(const GpuCostState& st, int64_t first, int64_t last)
{
    int64_t n = 0;
    for (int64_t y = first; y <= last; ++y) n += !row_skipped(st, y);
    return n;
}

int64_t ceil_div(int64_t num, int64_t den)
{
    // Moves the sign to the numerator and then rounds towards positive infinity: 7 / 2 gives 4 and
    // -7 / 2 gives -3. den must not be 0.
    if (den < 0) num = -num, den = -den;
    return num >= 0 ? (num + den - 1) / den : -((-num) / den);
}

uint32_t word(int i) { return r.gp0_cmd_buf[i & 15]; }

int32_t line_cost()
{
    const uint32_t w0 = word(0);
    // A shaded line has its second colour between the two vertices, which moves the second vertex
    // to word 3.
    const uint32_t a = word(1), b = (w0 & POLY_SHADED) ? word(3) : word(2);
    const int32_t dx = std::abs(gpu::sign_extend11(b) - gpu::sign_extend11(a));
    const int32_t dy = std::abs(gpu::sign_extend11(b >> 16) - gpu::sign_extend11(a >> 16));
    // A line too long to be drawn costs only the setup. One spanning 100 by 40 costs 2 * 100 + 18
    // = 218.
    if (dx > 1023 || dy > 511) return 18;
    return 2 * std::max(dx, dy) + 18;
}

int32_t fill_cost(const GpuCostState& st)
{
    const uint32_t w = word(2) & 0x3FF, h = (word(2) >> 16) & 0x1FF, y = (word(1) >> 16) & 0x1FF;
    const int64_t rows = st.skipped_field >= 0 ? drawn_rows(st, y, int64_t(y) + h - 1) : h;
    // Width is charged in blocks of 16 pixels: 320 by 240 with no skipped rows is 240 * (2 * 20 +
    // 9) + 48 = 11808.
    return int32_t(rows * (2 * ((w + 15) / 16) + 9) + 48);
}

int32_t copy_cost()
{
    const uint32_t w = word(3) & 0xFFFF, h = word(3) >> 16;
    // Subtracting before masking makes a size of 0 mean the maximum, 1024 wide or 512 high, while
    // 16 stays 16.
    const uint32_t W = ((w - 1) & 0x3FF) + 1, H = ((h - 1) & 0x1FF) + 1;
    return int32_t(2 * W * H + 2);
}

int32_t rect_cost(const GpuCostState& st)
{
    const uint32_t w0 = word(0);
    int32_t w, h;
    switch ((w0 >> 27) & 3) {
        case 0: {
            // A textured rectangle has a texture word before its size, so the size moves from word
            // 2 to word 3.
            const uint32_t size = word((w0 & TEXTURED) ? 3 : 2);
            w = int32_t(size & 0x3FF), h = int32_t((size >> 16) & 0x1FF);
            break;
        }
        case 1: w = h = 1; break;
        case 2: w = h = 8; break;
        default: w = h = 16; break;
    }
    const int32_t x = gpu::sign_extend11(word(1)) + st.offset_x;
    const int32_t y = gpu::sign_extend11(word(1) >> 16) + st.offset_y;
    const int32_t left = std::max(x, st.area_left);
    // All four edges are inclusive after clipping, hence the -1 here and the +1 in the pixel count
    // below.
    const int32_t right = x + w > st.area_right ? st.area_right : x + w - 1;
    const int32_t top = std::max(y, st.area_top);
    const int32_t bottom = y + h > st.area_bottom ? st.area_bottom : y + h - 1;
    if (right < left || bottom < top) return 18;
    int64_t p = right - left + 1;
    // Blending or mask checking adds one unit for each even-aligned pixel pair touched: columns 1
    // to 4 are 4 pixels in 3 pairs, so a row costs 7.
    if ((w0 & SEMI_TRANSPARENT) || (st.mask_flags & 2)) p += (right >> 1) - (left >> 1) + 1;
    return int32_t(18 + p * drawn_rows(st, top, bottom));
}

int32_t polygon_cost(const GpuCostState& st)
{
    const int32_t first = source_gpu_command_polygon_cost(&st, 0);
    // The cost function answers -1 for a triangle it cannot walk, which counts as free here.
    int32_t total = std::max(first, 0);
    if (word(0) & POLY_QUAD) {
        gpu_queue_quad_second = std::max(source_gpu_command_polygon_cost(&st, 1), 0);
        total += gpu_queue_quad_second;
    }
    return total;
}

void refill_queue()
{
    const uint64_t now = psx_get_cycle_count();
    // The refill uses an unsigned difference, so a clock running backwards would look like an
    // enormous wait and fill the credit.
    if (now < gpu_queue.last_cycle) psx_fatal_halt("GPU queue clock moved backwards");
    gpu_queue.credit = int32_t(refilled(gpu_queue.credit, gpu_queue.last_cycle, now));
    gpu_queue.last_cycle = now;
}

int32_t segment_cost(int32_t old_x, int32_t old_y)
{
    // Must run after the collector has taken the vertex: r then holds the new end point and the
    // arguments hold the old one.
    const int32_t dx = std::abs(r.polyline_prev_x - old_x), dy = std::abs(r.polyline_prev_y - old_y);
    if (dx >= 1024 || dy > 511) return 16;
    return 2 * std::max(dx, dy) + 16;
}

// Feeds queued words to the collector while the credit allows.
void gpu_queue_consume()
{
    // A command may start at any credit from 0 up and is charged after it has run, so one large
    // command can push the credit far below zero and hold back the next word. A VRAM read in
    // progress stops the queue as well.
    while (gpu_queue.count > 0 && gpu_queue.credit >= 0 && !r.vram_read_active) {
        const uint32_t w = gpu_queue.words[0], source = gpu_queue.sources[0], rank = gpu_queue.ranks[0];
        --gpu_queue.count;
        std::copy(gpu_queue.words + 1, gpu_queue.words + 1 + gpu_queue.count, gpu_queue.words);
        std::copy(gpu_queue.sources + 1, gpu_queue.sources + 1 + gpu_queue.count, gpu_queue.sources);
        std::copy(gpu_queue.ranks + 1, gpu_queue.ranks + 1 + gpu_queue.count, gpu_queue.ranks);

        // The word runs with the source address and rank it was queued with. The current values
        // are put back afterwards, since they belong to whatever is being written now.
        const uint32_t saved_source = r.gp0_next_source_addr;
        const int16_t saved_rank = r.gp0_ot_rank;
        r.gp0_next_source_addr = source;
        r.gp0_ot_rank = int16_t(rank);
        // The collector changes these values, so they are saved to tell what the word did.
        const uint32_t before = r.gp0_state, had_prev = r.polyline_has_prev;
        const int32_t old_x = r.polyline_prev_x, old_y = r.polyline_prev_y;
        {
            gpu::GpuPhase phase;
            gpu_write_gp0_body(w);
        }
        r.gp0_next_source_addr = saved_source;
        r.gp0_ot_rank = saved_rank;

        if (before == gpu::GP0_STATE_VRAM_WRITE || before == gpu::GP0_STATE_POLYLINE ||
            before == gpu::GP0_STATE_POLYLINE_SHADED) {
            // Polylines are charged per segment as vertices arrive. A word that ends a flat
            // polyline leaves this state and costs nothing.
            const bool mono_segment = before == gpu::GP0_STATE_POLYLINE && had_prev >= 1 &&
                                      r.gp0_state == gpu::GP0_STATE_POLYLINE;
            const bool shaded_segment = before == gpu::GP0_STATE_POLYLINE_SHADED && had_prev == 2;
            if (mono_segment || shaded_segment) gpu_queue.credit -= segment_cost(old_x, old_y);
        } else if (idle_or_upload(r.gp0_state)) {
            const int32_t credit_before = gpu_queue.credit;
            gpu_queue_quad_second = 0;
            const int32_t d = gpu_queue_command_cost();
            gpu_queue.credit -= d;
            const int32_t f = gpu_queue_quad_second;
            gpu_walk_quad_pending = (f > 0 && f < d) ? 1 : 0;
            // With credit 100 and triangles costing 300 and 200, the credit drops to -400 and the
            // floor is -100. It is reached after 150 cycles, when the first triangle is paid for
            // but the second is not.
            if (gpu_walk_quad_pending) gpu_walk_quad_floor = credit_before - f;
        }
    }
}

void queue_write(uint32_t w)
{
    refill_queue();
    // Runs what the credit allows before testing for room, so words that are already due do not
    // cause an overflow. The second call below lets the new word run at once if nothing holds it
    // back.
    gpu_queue_consume();
    if (gpu_queue.count >= QUEUE_WORDS) psx_fatal_halt("source GPU FIFO overflow");
    gpu_queue.words[gpu_queue.count] = w;
    gpu_queue.sources[gpu_queue.count] = r.gp0_next_source_addr;
    gpu_queue.ranks[gpu_queue.count] = uint16_t(r.gp0_ot_rank);
    ++gpu_queue.count;
    gpu_queue_consume();
    psx_next_service_cycle = 0;
}

// Draw-time mode: a completed command moves the point from which the GPU
// takes DMA words again to where its earlier work is done.
void charge_draw_time()
{
    const int32_t d = gpu_queue_command_cost();
    gpu_queue_quad_second = 0;
    // gpu_draw_cycle can lie in the future when earlier commands are still being paid off, so a
    // new command starts from there.
    uint64_t now = std::max(psx_get_cycle_count(), gpu_draw_cycle);
    int64_t g = refilled(gpu_draw_credit, gpu_draw_cycle, now);
    if (g < 0) {
        // Waits just long enough to clear the debt: a credit of -5 needs 3 cycles and becomes 1,
        // and -4 needs 2 and becomes 0.
        now += uint64_t((1 - g) / 2);
        g = std::min<int64_t>(g + ((1 - g) & ~int64_t(1)), CREDIT_MAX);
    }
    gpu_dma_resume_at = now;
    // This command's cost is taken off after the resume time is set, so it delays the next command
    // rather than itself.
    gpu_draw_credit = int32_t(g - d);
    gpu_draw_cycle = now;
}

void reset_draw_time()
{
    const uint64_t now = psx_get_cycle_count();
    gpu_draw_credit = 0;
    gpu_draw_cycle = gpu_dma_resume_at = now;
}

void reset_queue()
{
    gpu_queue = GpuQueue{};
    if (!reference_model()) gpu_queue.last_cycle = psx_get_cycle_count();
    gpu_walk_quad_pending = 0;
    gpu_walk_quad_floor = 0;
}

// Set, non-empty and not starting with '0' turns draw timing on.
bool draw_timing_env()
{
    const char* v = std::getenv("PSX_GPU_DRAW_TIMING");
    return v && v[0] && v[0] != '0';
}

}  // namespace

extern "C" {

void gpu_write_gp0(uint32_t w)
{
    // The order of the tests sets the priority: the reference model first, then the queue, then
    // draw timing.
    if (reference_model()) {
        g_state_services.source_gpu_runtime_gp0(w);
        return;
    }
    gpu::GpuPhase phase;
    if (source_gpu_queue_enabled) {
        queue_write(w);
        return;
    }
    if (!gpu_draw_timing_on) {
        gpu_write_gp0_body(w);
        return;
    }
    const uint32_t before = r.gp0_state;
    gpu_write_gp0_body(w);
    // Only the word that completes a command is charged; upload data and polyline vertices start
    // from other states and are not.
    if ((before == gpu::GP0_STATE_IDLE || before == gpu::GP0_STATE_COLLECT) && idle_or_upload(r.gp0_state))
        charge_draw_time();
}

void gpu_queue_service(void)
{
    if (!queue_model()) return;
    refill_queue();
    gpu_queue_consume();
}

uint32_t gpu_queue_cycles_to_event(void)
{
    if (reference_model()) return NO_EVENT;
    if (source_gpu_queue_enabled) {
        // Nothing can move during a VRAM read, so no event is given then. A credit of -5 needs 3
        // cycles to reach zero, while words waiting with credit in hand ask for service on the
        // next cycle.
        if ((gpu_queue.count > 0 || gpu_queue.credit < 0) && !r.vram_read_active)
            return gpu_queue.credit < 0 ? uint32_t((1 - int64_t(gpu_queue.credit)) / 2) : 1;
        return NO_EVENT;
    }
    if (gpu_draw_timing_on) {
        const uint64_t now = psx_get_cycle_count();
        // The cap keeps a very long wait from being mistaken for NO_EVENT.
        if (now < gpu_dma_resume_at) return uint32_t(std::min<uint64_t>(gpu_dma_resume_at - now, 0xFFFFFFF0u));
    }
    return NO_EVENT;
}

uint32_t gpu_queue_has_space(void)
{
    if (source_gpu_queue_enabled || reference_model()) return gpu_queue.count < QUEUE_WORDS;
    if (!gpu_draw_timing_on) return 1;
    return psx_get_cycle_count() >= gpu_dma_resume_at;
}

uint32_t gpu_dma_walk_ready(void)
{
    if (reference_model()) return 1;
    if (source_gpu_queue_enabled) {
        refill_queue();
        gpu_queue_consume();
    }
    // The walk continues only once the queue is empty and no command is partly collected.
    if (gpu_queue.count > 0 || collecting()) return 0;
    if (!gpu_walk_quad_pending) return 1;
    // After a quad the walk waits for the first triangle only, not for the whole quad. The flag is
    // then cleared, so the test applies once per quad.
    if (gpu_queue.credit < gpu_walk_quad_floor) return 0;
    gpu_walk_quad_pending = 0;
    return 1;
}

int32_t gpu_dma_source_ll_ready(void)
{
    const int32_t model = g_state_services.source_gpu_runtime_ready();
    // A running source model decides alone; the rules below apply only when it is off.
    if (model != source_gpu::READY_MODEL_OFF) return model;
    if (r.vram_read_active || source_ll_incomplete_terminator) return -1;
    // Gives 0 for a flat polyline that already has enough vertices, -1 for any other unfinished
    // command and 1 when idle.
    if (r.gp0_state != gpu::GP0_STATE_IDLE)
        return (r.gp0_state == gpu::GP0_STATE_POLYLINE && r.polyline_has_prev >= 2) ? 0 : -1;
    return 1;
}

int32_t gpu_set_draw_timing(int32_t on)
{
    gpu_draw_timing_on = on != 0;
    return int32_t(gpu_draw_timing_on);
}

uint32_t gpu_draw_timing(void) { return gpu_draw_timing_on; }

int32_t gpu_queue_command_cost(void)
{
    // Reads the command from gp0_cmd_buf, so it has to be called after the last word is collected
    // and before another command overwrites the buffer.
    const GpuCostState st = cost_state();
    const uint32_t op = word(0) >> 24;
    if (op >= 0x20 && op <= 0x3F) return polygon_cost(st);
    if (op >= 0x80 && op <= 0x9F) return copy_cost();
    if (op == 0x02) return fill_cost(st);
    if (op >= 0x40 && op <= 0x5F) return line_cost();
    if (op >= 0x60 && op <= 0x7F) return rect_cost(st);
    // No-ops and the drawing-area and offset settings are free; opcodes not listed cost 2.
    if (op == 0x00 || (op >= 0xE3 && op <= 0xE5)) return 0;
    return 2;
}

int32_t source_gpu_command_polygon_cost(const GpuCostState* st, int32_t second)
{
    const uint32_t w0 = word(0);
    const bool shaded = w0 & POLY_SHADED, textured = w0 & TEXTURED;
    // Words per vertex: the position, plus one for a colour and one for texture coordinates. The
    // first colour shares the command word, so vertex 0 is at word 1 in each format.
    const int s = 1 + shaded + textured;
    // The second triangle of a quad uses vertices 1, 2 and 3.
    const int first_vertex = second ? 1 : 0;
    int64_t X[3], Y[3];
    for (int i = 0; i < 3; ++i) {
        const uint32_t v = word(1 + (first_vertex + i) * s);
        X[i] = gpu::sign_extend11(v) + st->offset_x;
        Y[i] = gpu::sign_extend11(v >> 16) + st->offset_y;
    }
    int32_t base = second ? 46 : 84;
    base += shaded && textured ? 450 : shaded ? 288 : textured ? 180 : 0;
    const int64_t min_x = std::min({X[0], X[1], X[2]}), max_x = std::max({X[0], X[1], X[2]});
    const int64_t min_y = std::min({Y[0], Y[1], Y[2]}), max_y = std::max({Y[0], Y[1], Y[2]});
    const int64_t cross = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
    // Oversized triangles and those without area are not walked and cost only their setup, for
    // example 84 + 180 = 264 for a textured first triangle.
    if (max_x - min_x >= 1024 || max_y - min_y >= 512 || cross == 0) return base;

    // Picks a leftmost vertex as the starting row for the two walks below. Ties go to 2 over 1, to
    // 1 over 0 and to 0 over 2.
    int core = 0;
    if (X[2] < X[0] && X[2] <= std::min(X[0], X[1])) core = 2;
    else if (X[1] < X[2] && X[1] == min_x) core = 1;

    const bool wide_pixels = shaded || textured;
    const bool blended = (w0 & SEMI_TRANSPARENT) || (st->mask_flags & 2);
    bool invalid = false;
    // Cost of one row, or -1 when the walk in that direction ends here.
    auto row_cost = [&](int64_t row, bool increasing) -> int64_t {
        const int32_t y = gpu::sign_extend11(uint32_t(row));
        // Past the drawing area in the walking direction nothing more can be visible, so the walk
        // stops. Rows before the area is reached still cost 2 each.
        if (increasing ? y > st->area_bottom : y < st->area_top) return -1;
        if (y < st->area_top || y > st->area_bottom) return 2;
        if (row_skipped(*st, row)) return 0;
        int64_t xs[2];
        int found = 0;
        for (int e = 0; e < 3; ++e) {
            const int a = e, b = (e + 1) % 3;
            // An edge includes its top row but not its bottom one. A vertex shared by two edges is
            // therefore not counted twice, and horizontal edges never match, which keeps the
            // divisor below from being 0.
            if (!(std::min(Y[a], Y[b]) <= row && row < std::max(Y[a], Y[b]))) continue;
            if (found == 2) {
                found = 3;
                break;
            }
            xs[found++] = X[a] + ceil_div((row - Y[a]) * (X[b] - X[a]), Y[b] - Y[a]);
        }
        if (found != 2) {
            invalid = true;
            return 0;
        }
        const int64_t lo = std::min(xs[0], xs[1]);
        const int64_t L = gpu::sign_extend11(uint32_t(lo)), D = std::max(xs[0], xs[1]) - lo;
        // The span excludes its right end, so the inclusive area_right needs + 1 to be compared
        // with it.
        const int64_t w = std::min<int64_t>(L + D, st->area_right + 1) - std::max<int64_t>(L, st->area_left);
        if (w <= 0) return 0;
        if (wide_pixels) return 2 * w;
        // Blended flat pixels cost one and a half units, rounded up: 5 pixels cost 8.
        return blended ? w + (w + 1) / 2 : w;
    };
    int64_t sum = 0;
    // Walks down from the starting vertex, then up from the row above it. With that vertex at row
    // 10 in a triangle from 5 to 20, the rows are 10 to 19 and then 9 to 5.
    for (int64_t row = Y[core]; row <= max_y - 1 && !invalid; ++row) {
        const int64_t c = row_cost(row, true);
        if (c < 0) break;
        sum += c;
    }
    for (int64_t row = Y[core] - 1; row >= min_y && !invalid; --row) {
        const int64_t c = row_cost(row, false);
        if (c < 0) break;
        sum += c;
    }
    if (invalid || sum < 0) return -1;
    return int32_t(base + sum);
}

void gpu_fifo_init(void)
{
    // A variable that is set decides the mode even when its value turns it off; without it the
    // current setting stays.
    if (std::getenv("PSX_GPU_DRAW_TIMING")) gpu_draw_timing_on = draw_timing_env();
    // Static because the clock is given its address, which must outlive this call.
    static const PsxClockDevice clock = {"GPU queue", gpu_queue_cycles_to_event,
                                         [](uint32_t) { gpu_queue_service(); }, nullptr};
    psx_clock_register(psxclock::SLOT_GPU_QUEUE, &clock);
    PsxGpuDmaServices dma{};
    dma.gpu_queue_has_space = gpu_queue_has_space;
    dma.gpu_queue_cycles_to_event = gpu_queue_cycles_to_event;
    dma.gpu_dma_source_ll_ready = gpu_dma_source_ll_ready;
    gpu_dma_services_install(&dma);
    gpu_fifo_reset();
}

void gpu_fifo_reset(void)
{
    reset_draw_time();
    gpu_queue_quad_second = 0;
    reset_queue();
}

void gpu_fifo_reset_command_buffer(void)
{
    reset_draw_time();
    // Outside queue mode the queue fields are left alone here, whereas gpu_fifo_reset clears them
    // in any mode.
    if (source_gpu_queue_enabled) reset_queue();
}

// Restarts draw timing from the clock as it now stands; the queue and its credit are not touched.
void gpu_fifo_after_state_load(void) { reset_draw_time(); }

}  // extern "C"
