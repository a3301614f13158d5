/*
 * Collects GP0 words into whole commands and passes each one to a sink as soon as its last word
 * arrives. All state sits in one global model: gp0 routes a word to a running upload, a running
 * polyline or the command buffer, in that order of priority, and run_command then updates the
 * tracked drawing state and dispatches. gp1 resets or aborts that state, while the read, status
 * and copy callbacks work from it. The init function must run first, since it resets the model and
 * installs these callbacks as the source GPU services.
 */
#include "runtime/machine/source_gpu_standin.h"

#include <algorithm>
#include <cstring>

#include "runtime/bus/state_services.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/gpu_source.h"

namespace {

constexpr uint32_t kQuad = 1u << 27;
constexpr uint32_t kShaded = 1u << 28;
constexpr uint32_t kTextured = 1u << 26;
constexpr uint32_t kPhaseUpload = 4;
constexpr uint32_t kPhaseReadout = 8;
constexpr uint32_t kStatusDmaRequest = 1u << 25, kStatusReadyCmd = 1u << 26, kStatusReadySend = 1u << 27,
                   kStatusReadyBlock = 1u << 28;

// The sink sits outside st, so the GP1 reset that replaces st leaves a chosen sink in place.
struct Model {
    bool on = false;
    SourceGpuDispatchSink sink = gpu_source_dispatch;
    SourceCommandState st{};
    uint32_t buf[16] = {};
    uint32_t n = 0, need = 0;
    uint32_t polyline_vertices = 0;  // vertices of the running polyline
    bool polyline_want_colour = false;
};
Model m;

void dispatch(int32_t kind, uint32_t count, const uint32_t* words)
{
    SourceDispatchRecord& rec = m.st.record;
    rec.kind = kind;
    rec.words = int32_t(count);
    // The record is zero-padded and keeps at most 12 words, while the sink receives the full
    // count.
    std::memset(rec.data, 0, sizeof rec.data);
    std::memcpy(rec.data, words, std::min<size_t>(count, 12) * 4);
    m.sink(kind, int32_t(count), words);
}

uint32_t transfer_words(uint32_t size)
{
    // A size field of 0 means the maximum, 1024 wide or 512 high. Two pixels share a word, rounded
    // up: 3 by 3 gives (9 + 1) / 2 = 5 words.
    const uint32_t w = (size & 0x3FF) ? size & 0x3FF : 1024, h = ((size >> 16) & 0x1FF) ? (size >> 16) & 0x1FF : 512;
    return (w * h + 1) / 2;
}

void note_environment(uint32_t w)
{
    switch (w >> 24) {
        case 0xE1: m.st.draw_mode = w & 0x3FFF; break;
        case 0xE2: m.st.texture_window = w & 0xFFFFF; break;
        case 0xE3: m.st.clip_x1 = w & 0x3FF, m.st.clip_y1 = (w >> 10) & 0x3FF; break;
        case 0xE4: m.st.clip_x2 = w & 0x3FF, m.st.clip_y2 = (w >> 10) & 0x3FF; break;
        case 0xE5:
            m.st.offset_x = gpu::sign_extend11(w);
            m.st.offset_y = gpu::sign_extend11(w >> 11);
            break;
        case 0xE6: m.st.mask = w & 3; break;
        default: break;
    }
}

void run_command()
{
    const uint32_t op = m.buf[0] >> 24;
    m.st.last_command = op;
    note_environment(m.buf[0]);
    // Ops 0x20 to 0x3F are polygons. When textured, the second vertex's texture word carries the
    // page: index 4 in a flat packet, 5 in a shaded one, which has an extra colour word before
    // that vertex.
    if (op >= 0x20 && op < 0x40) {
        ++m.st.polygon_count;
        // A textured polygon's page attribute becomes the drawing mode's page.
        if (m.buf[0] & kTextured) m.st.draw_mode = (m.st.draw_mode & ~0x1FFu) | ((m.buf[4 + ((m.buf[0] & kShaded) ? 1 : 0)] >> 16) & 0x1FF);
        if (m.buf[0] & kQuad) {
            // Both halves get the whole four-vertex packet and differ only in kind; the return
            // below skips the single COMMAND dispatch.
            dispatch(source_dispatch::QUAD_FIRST, m.n, m.buf);
            dispatch(source_dispatch::QUAD_SECOND, m.n, m.buf);
            ++m.st.quad_tail_count;
            return;
        }
    }
    dispatch(source_dispatch::COMMAND, m.n, m.buf);
    if (op >= 0xA0 && op < 0xC0) {
        m.st.phase = kPhaseUpload;
        m.st.transfer_remaining = transfer_words(m.buf[2]);
    } else if (op >= 0xC0 && op < 0xE0) {
        m.st.phase = kPhaseReadout;
        m.st.transfer_remaining = transfer_words(m.buf[2]);
    }
}

// Polylines reach the GPU as separate two-point lines.
void polyline_word(uint32_t w)
{
    const bool shaded = m.st.polyline_command & (kShaded >> 24);
    const bool end = (w & gpu::kPolylineEndMask) == gpu::kPolylineEnd;
    // Clearing bit 3 turns the polyline op into a single-line op: 0x48 becomes 0x40 and 0x58
    // becomes 0x50.
    const uint32_t line_op = (m.st.polyline_command & ~0x08u) << 24;
    if (shaded && m.polyline_want_colour) {
        // In a shaded polyline the end marker counts only where a colour is due and after two
        // vertices; before that the same bits are taken as data.
        if (end && m.polyline_vertices >= 2) {
            m.st.polyline_active = 0;
            return;
        }
        // buf[2] is free as scratch here, since gp0 keeps n at 0 while a polyline runs.
        m.buf[2] = w & 0xFFFFFF;
        m.polyline_want_colour = false;
        return;
    }
    if (!shaded && end && m.polyline_vertices >= 2) {
        m.st.polyline_active = 0;
        return;
    }
    // The first vertex only sets the start point; each later one closes a segment and becomes the
    // next start, so four vertices give three lines.
    if (m.polyline_vertices > 0) {
        if (shaded) {
            const uint32_t seg[4] = {line_op | (m.st.polyline_colour & 0xFFFFFF), m.st.polyline_vertex, m.buf[2], w};
            dispatch(source_dispatch::COMMAND, 4, seg);
            m.st.polyline_colour = m.buf[2];
        } else {
            const uint32_t seg[3] = {line_op | (m.st.polyline_colour & 0xFFFFFF), m.st.polyline_vertex, w};
            dispatch(source_dispatch::COMMAND, 3, seg);
        }
    }
    m.st.polyline_vertex = w;
    ++m.polyline_vertices;
    m.polyline_want_colour = shaded;
}

int active() { return m.on ? 1 : 0; }

void gp0(uint32_t w)
{
    ++m.st.queued;  // words seen, for diagnostics
    // Upload data is tested first, because pixel words can look like any command.
    if (m.st.phase == kPhaseUpload) {
        dispatch(source_dispatch::DATA_WORD, 1, &w);
        if (--m.st.transfer_remaining == 0) m.st.phase = 0;
        return;
    }
    if (m.st.polyline_active) return polyline_word(w);
    if (m.n == 0) {
        const uint32_t op = w >> 24;
        const uint32_t count = gpu_gp0_command_word_count(int32_t(op));
        if (count == 0) {
            // The collector reports the unknown command.
            dispatch(source_dispatch::DATA_WORD, 1, &w);
            return;
        }
        if (count == gpu::kPolylineWords) {
            m.st.polyline_active = 1;
            m.st.polyline_command = op;
            m.st.polyline_colour = w & 0xFFFFFF;
            m.polyline_vertices = 0;
            m.polyline_want_colour = false;
            return;
        }
        m.need = count;
    }
    m.buf[m.n++ & 15] = w;
    if (m.n < m.need) return;
    run_command();
    m.n = m.need = 0;
}

void gp1(uint32_t w)
{
    switch ((w >> 24) & 0x3F) {
        case 0x00: {
            // The last dispatch record outlives the reset, while a half-collected command is
            // dropped with n and need.
            const SourceDispatchRecord keep = m.st.record;
            m.st = SourceCommandState{};
            m.st.polygon_field_permit = 1;
            m.st.record = keep;
            m.n = m.need = 0;
            break;
        }
        case 0x01:
            m.st.phase = 0;
            m.st.transfer_remaining = 0;
            m.st.polyline_active = 0;
            m.n = m.need = 0;
            break;
        case 0x04: m.st.dma_direction = w & 3; break;
        case 0x08: m.st.display_mode = w & 0xFF; break;
        default: break;
    }
}

void copy(uint8_t* clock_out, uint8_t* state_out)
{
    if (clock_out) std::memset(clock_out, 0, 128);
    if (!state_out) return;
    const int32_t skipped = gpu_raster_skipped_row();
    // A negative row from the rasteriser is stored as parity 0.
    m.st.field_parity = skipped >= 0 ? uint32_t(skipped) : 0;
    std::memcpy(state_out, &m.st, sizeof m.st);
}

void read_word()
{
    if (m.st.phase != kPhaseReadout || m.st.transfer_remaining == 0) return;
    if (--m.st.transfer_remaining == 0) m.st.phase = 0;
}

int ready() { return 1; }

uint32_t status_bits()
{
    const bool sending = m.st.phase == kPhaseReadout;
    uint32_t s = kStatusReadyCmd | kStatusReadyBlock | (sending ? kStatusReadySend : 0);
    // Directions 1 and 2 request DMA in any phase; 3 requests it only while a readout has words
    // left.
    switch (m.st.dma_direction) {
        case 1:
        case 2: s |= kStatusDmaRequest; break;
        case 3:
            if (sending) s |= kStatusDmaRequest;
            break;
        default: break;
    }
    return s;
}

void set_sink(SourceGpuDispatchSink sink)
{
    if (sink) m.sink = sink;
}

}  // namespace

extern "C" void source_gpu_standin_init(void)
{
    m = Model{};
    m.on = true;
    m.st.polygon_field_permit = 1;
    PsxStateServices services{};
    services.source_gpu_runtime_active = active;
    services.source_gpu_runtime_gp0 = gp0;
    services.source_gpu_runtime_gp1 = gp1;
    services.source_gpu_runtime_copy = copy;
    services.source_gpu_runtime_read = read_word;
    services.source_gpu_runtime_ready = ready;
    services.source_gpu_runtime_status_bits = status_bits;
    services.source_gpu_runtime_set_dispatch_sink = set_sink;
    state_services_install(&services);
}
