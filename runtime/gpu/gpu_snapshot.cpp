// The GPU's state-image section: the packed "GPR1" register block (296 bytes,
// little-endian) written and read through one field list, then the blocks of
// the timing models that are on.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/hw/input_route_raster.h"
#include "runtime/hw/video_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_fifo.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/gpu_source.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/bus/state_services.h"
#include "runtime/state/state_writer.h"
#include "runtime/state/state_fields.h"

namespace {

using gpu::r;

constexpr uint32_t kMagicGpr1 = 0x31525047u;  // "GPR1"
constexpr uint32_t kRegisterBlockBytes = 296;
// Marks a present word that keeps skip in a bit of its own, above the hold value in bits 0 to 7. A
// hold of 2 with skip set is stored as 0x302, and without skip as 0x202.
constexpr uint32_t kPresentMarker = 0x200;
constexpr uint32_t kPresentSkip = 0x100;

// Values that are not plain registers: encoded around the field list.
struct Extras {
    uint32_t present_word = 0;
    uint32_t magic = 0;
    uint32_t upload_x1 = 0;
    int32_t prev_height = 0;
};

// The field list of the register block, in wire order.
template <typename V>
constexpr void fields(V& v, gpu::Regs& s, Extras& e) {
    // One list drives the size count, the writer and the reader, so they agree on order and width.
    // Values are packed without padding: polyline_prev_x, for example, starts at byte 226. Adding,
    // removing or moving an entry changes the image format, and may move the words that
    // gpu_snapshot_mask_present_helpers finds by a fixed offset.
    v.i32(s.texpage_x), v.i32(s.texpage_y), v.i32(s.semi_transparency), v.i32(s.texpage_colors);
    v.i32(s.dither_enabled), v.i32(s.draw_to_display), v.i32(s.texture_disable);
    v.u32(s.texture_window_value);
    v.i32(s.set_mask_bit), v.i32(s.check_mask_bit), v.i32(s.interlace_field), v.i32(s.reverse_flag);
    v.i32(s.draw_area_left), v.i32(s.draw_area_top), v.i32(s.draw_area_right), v.i32(s.draw_area_bottom);
    v.i32(s.draw_offset_x), v.i32(s.draw_offset_y);
    v.i32(s.hres1), v.i32(s.hres2), v.i32(s.vres), v.i32(s.video_mode), v.i32(s.display_depth);
    v.i32(s.vertical_interlace), v.i32(s.display_disabled), v.i32(s.irq1_flag), v.i32(s.dma_direction);
    v.u32(s.lcf);
    v.i32(s.display_area_x), v.i32(s.display_area_y);
    v.i32(s.h_display_x1), v.i32(s.h_display_x2), v.i32(s.v_display_y1), v.i32(s.v_display_y2);
    v.u32(s.gpuread_latch), v.u32(s.gp0_state);
    for (uint32_t& w : s.gp0_cmd_buf) v.u32(w);
    v.i32(s.gp0_words_collected), v.u32(s.gp0_words_needed);
    v.u32(s.gp0_next_source_addr), v.u32(s.gp0_cmd_source_addr);
    v.u16(s.polyline_color), v.i32(s.polyline_prev_x), v.i32(s.polyline_prev_y);
    v.u16(s.polyline_prev_c), v.u32(s.polyline_semi_trans), v.u32(s.polyline_has_prev);
    v.u16(s.vram_write_x), v.u16(s.vram_write_y), v.u16(s.vram_write_w), v.u16(s.vram_write_h);
    v.u16(s.vram_write_col), v.u16(s.vram_write_row);
    v.u32(s.vram_write_remaining), v.u32(s.vram_read_active);
    v.u16(s.vram_read_x), v.u16(s.vram_read_y), v.u16(s.vram_read_w), v.u16(s.vram_read_h);
    v.u16(s.vram_read_col), v.u16(s.vram_read_row);
    // These four words start at bytes 276, 280, 284 and 288. The magic therefore sits near the end
    // of the block, and parse settles the length before reading it.
    v.u32(e.upload_x1), v.u32(e.present_word), v.i32(e.prev_height), v.u32(e.magic);
    v.u32(s.gpuread_data_last);
}

// The register block with the values encoded around it.
struct Block {
    gpu::Regs regs;
    Extras extras;
};

// Runs the field list at compile time to total its bytes, so a field added without raising the
// constant stops the build.
constexpr uint32_t register_block_bytes() {
    return state_fields::section_bytes<Block>([](auto& v, Block& b) { fields(v, b.regs, b.extras); });
}
static_assert(register_block_bytes() == kRegisterBlockBytes, "GPR1 block is 296 bytes");

// After the register block, with the queue model on: the "GSQ1" queue block.
constexpr uint32_t kMagicGsq1 = 0x31515347u;  // "GSQ1"
constexpr uint32_t kQueueBlockBytes = 236;
constexpr uint32_t kReferenceConfigBit = 0x20;

struct QueueBlock {
    uint32_t magic = 0, config = 0;
    GpuQueue queue{};
    uint32_t walk_quad_pending = 0;
    int32_t walk_quad_floor = 0, quad_second = 0;
    uint32_t polyline_vertices = 0, incomplete_terminator = 0;
};

template <typename V>
constexpr void queue_fields(V& v, QueueBlock& b) {
    // Two header words take 8 bytes, three arrays of 16 words take 192, count, credit and the
    // 64-bit cycle take 16, and the five last words take 20: 236 in all.
    v.u32(b.magic), v.u32(b.config);
    for (uint32_t& w : b.queue.words) v.u32(w);
    for (uint32_t& a : b.queue.sources) v.u32(a);
    for (uint32_t& k : b.queue.ranks) v.u32(k);
    v.u32(b.queue.count), v.i32(b.queue.credit), v.u64(b.queue.last_cycle);
    v.u32(b.walk_quad_pending), v.i32(b.walk_quad_floor), v.i32(b.quad_second);
    v.u32(b.polyline_vertices), v.u32(b.incomplete_terminator);
}

constexpr uint32_t queue_block_bytes() {
    return state_fields::section_bytes<QueueBlock>([](auto& v, QueueBlock& b) { queue_fields(v, b); });
}
static_assert(queue_block_bytes() == kQueueBlockBytes, "GSQ1 block is 236 bytes");

bool queue_model_on() { return source_gpu_queue_enabled != 0; }
bool reference_runs() { return psx_reference_timing_active() != 0; }
// Folds whether the reference timing runs into the configuration word, because queue_block_valid
// compares the whole word. With a configuration of 0x03 the stored value is 0x23 while it runs and
// 0x03 otherwise, so either image is refused in the other mode.
uint32_t queue_config() { return source_gpu_config | (reference_runs() ? kReferenceConfigBit : 0); }

// A monochrome polyline's vertices so far, as the linked-list readiness
// counts them; the register block carries them, the block repeats them.
uint32_t polyline_vertices() {
    // A register value of 3 is reported as 2. Outside the polyline state the register is ignored,
    // whatever it still holds.
    return r.gp0_state == gpu::GP0_STATE_POLYLINE ? std::min(r.polyline_has_prev, 2u) : 0;
}

// Collects the live queue globals into one block for queue_fields to write. The applying pass of
// gpu_source_tail_read puts them back, apart from the magic, the configuration and the vertex
// count.
QueueBlock queue_block_now() {
    QueueBlock b;
    b.magic = kMagicGsq1;
    b.config = queue_config();
    b.queue = gpu_queue;
    b.walk_quad_pending = gpu_walk_quad_pending;
    b.walk_quad_floor = gpu_walk_quad_floor;
    b.quad_second = gpu_queue_quad_second;
    b.polyline_vertices = polyline_vertices();
    b.incomplete_terminator = source_ll_incomplete_terminator;
    return b;
}

bool queue_block_valid(const QueueBlock& b) {
    // The configuration must match exactly: a queue saved under other timing settings is refused,
    // not converted.
    if (b.magic != kMagicGsq1 || b.config != queue_config()) return false;
    for (uint32_t k : b.queue.ranks)
        if (k > 0xFFFF) return false;
    // A count of 16 is a full queue and is accepted. The two flags must be 0 or 1.
    return b.queue.count <= 16 && b.queue.credit <= 256 && b.walk_quad_pending < 2 && b.quad_second >= 0 &&
           b.polyline_vertices <= 2 && b.incomplete_terminator < 2;
}

// Then the reference GPU model's "SGR1" block and, while that model runs,
// the source texture and palette cache, which decides what the next
// primitive samples.
uint32_t model_block_bytes() { return g_state_services.source_gpu_runtime_snapshot_bytes(); }
uint32_t texture_block_bytes() { return reference_runs() ? kSourceTextureWireBytes : 0; }
// The size follows the models that are on at the time of the call, so an image that fits now can
// be refused after a model is switched.
uint32_t tail_bytes() {
    return (queue_model_on() ? kQueueBlockBytes : 0) + model_block_bytes() + texture_block_bytes();
}

// Checks (apply 0) or restores the tail behind the register block.
bool gpu_source_tail_read(const uint8_t* tail, int32_t apply)
{
    // The blocks come in the order section_write emits them: queue, model, texture. Each one moves
    // the pointer on by its size, so a block left out or sized differently would shift all that
    // follow. No length is passed in, so the caller must have matched the total length first.
    if (queue_model_on()) {
        QueueBlock b;
        state_fields::Reader rd{tail};
        queue_fields(rd, b);
        // This check runs in the applying pass too, before the queue globals are changed.
        if (!queue_block_valid(b)) return false;
        // The vertex count is not copied back: polyline_vertices() derives it from the restored
        // registers.
        if (apply) {
            gpu_queue = b.queue;
            gpu_walk_quad_pending = b.walk_quad_pending;
            gpu_walk_quad_floor = b.walk_quad_floor;
            gpu_queue_quad_second = b.quad_second;
            source_ll_incomplete_terminator = b.incomplete_terminator;
        }
        tail += kQueueBlockBytes;
    }
    if (model_block_bytes() && !g_state_services.source_gpu_runtime_snapshot_read(tail, model_block_bytes(), apply))
        return false;
    tail += model_block_bytes();
    return !texture_block_bytes() || sw_source_texture_snapshot_read(tail, kSourceTextureWireBytes, apply);
}

// Last, while the raster comparison clock runs: its "ISR1" block.
uint32_t raster_bytes() { return interrupts_source_snapshot_bytes(); }
// With no tail and no raster block active, an image is held to its length and magic alone. Either
// one also brings in the register ranges.
bool range_checks_apply() { return tail_bytes() != 0 || raster_bytes() != 0; }

// An image saved before the cache joined the section carries the register
// block alone; it loads with the cache flushed, as after GP0(01h).
bool without_cache_block(uint32_t len) {
    // This holds only while a texture block is expected. The tail is then missing as a whole, so
    // parse looks for no queue or model block either.
    return texture_block_bytes() != 0 && len == kRegisterBlockBytes + raster_bytes();
}

bool in_range(const gpu::Regs& s, const Extras& e) {
    // The cast turns a negative value into a large one, so a single comparison covers both ends:
    // -1 becomes 0xFFFFFFFF and fails against 16.
    auto below = [](int32_t v, uint32_t limit) { return uint32_t(v) < limit; };
    auto signed_in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    // Limits given with < are one past the largest accepted value: vram_write_remaining may reach
    // 262144, the words needed for 1024 by 512 pixels at two pixels a word. The last test ignores
    // bits 0, 1 and 8 of the present word and wants exactly the marker in the rest. So 0x302
    // passes, while 0x102 (no marker) and 0x204 (a hold of 4) fail.
    const bool ok =
        below(s.texpage_x, 16) && below(s.texpage_y, 2) && below(s.semi_transparency, 4) &&
        below(s.texpage_colors, 4) && below(s.dither_enabled, 2) && below(s.draw_to_display, 2) &&
        below(s.texture_disable, 2) && below(s.set_mask_bit, 2) && below(s.check_mask_bit, 2) &&
        below(s.interlace_field, 2) && below(s.reverse_flag, 2) && below(s.hres2, 2) &&
        s.texture_window_value < 0x100000 && below(s.draw_area_left, 1024) &&
        below(s.draw_area_top, 1024) && below(s.draw_area_right, 1024) &&
        below(s.draw_area_bottom, 1024) && signed_in(s.draw_offset_x, -1024, 1023) &&
        signed_in(s.draw_offset_y, -1024, 1023) && below(s.hres1, 4) && below(s.vres, 2) &&
        below(s.video_mode, 2) && below(s.display_depth, 2) && below(s.vertical_interlace, 2) &&
        below(s.display_disabled, 2) && below(s.irq1_flag, 2) && s.lcf <= 1 &&
        below(s.dma_direction, 4) && below(s.display_area_x, 1024) &&
        below(s.display_area_y, 512) && below(s.h_display_x1, 4096) &&
        below(s.h_display_x2, 4096) && below(s.v_display_y1, 1024) &&
        below(s.v_display_y2, 1024) && s.gp0_state < 5 && below(s.gp0_words_collected, 17) &&
        s.gp0_words_needed < 17 && signed_in(s.polyline_prev_x, -2048, 2047) &&
        signed_in(s.polyline_prev_y, -2048, 2047) && s.polyline_semi_trans < 2 &&
        s.polyline_has_prev < 4 && s.vram_write_remaining < 262145 && s.vram_read_active < 2 &&
        s.vram_write_x < 1024 && s.vram_read_x < 1024 && s.vram_write_y < 512 &&
        s.vram_read_y < 512 && s.vram_write_w < 1025 && s.vram_read_w < 1025 &&
        s.vram_write_h < 513 && s.vram_read_h < 513 && e.upload_x1 <= 1024 &&
        signed_in(e.prev_height, 0, 1023) && (e.present_word & ~0x103u) == kPresentMarker;
    if (!ok) return false;
    // A command being collected must have at least one word and still lack one: 3 of 4 words is
    // accepted, 0 of 4 or 4 of 4 is not.
    if (s.gp0_state == gpu::GP0_STATE_COLLECT &&
        !(s.gp0_words_collected > 0 && uint32_t(s.gp0_words_collected) < s.gp0_words_needed &&
          s.gp0_words_needed >= 2))
        return false;
    // An open upload needs a nonzero size, a cursor inside its rectangle and words still to come.
    // With a width of 64, column 63 is accepted and column 64 is refused.
    if (s.gp0_state == gpu::GP0_STATE_VRAM_WRITE &&
        !(s.vram_write_w && s.vram_write_h && s.vram_write_col < s.vram_write_w &&
          s.vram_write_row < s.vram_write_h && s.vram_write_remaining))
        return false;
    // The cursor of a read is checked only while the read is active; otherwise its old column and
    // row may hold anything.
    if (s.vram_read_active && !(s.vram_read_w && s.vram_read_h && s.vram_read_col < s.vram_read_w &&
                                s.vram_read_row < s.vram_read_h))
        return false;
    return true;
}

// Fills only the caller's copies and runs the block readers in their checking mode, so a refused
// image leaves the machine as it was. On failure the copies may be partly filled and must be
// dropped.
bool parse(const uint8_t* data, uint32_t len, gpu::Regs& s, Extras& e) {
    const bool cache_block = !without_cache_block(len);
    if (cache_block && len != gpu_snapshot_bytes()) return false;
    // The raster block is found from the end of the image, which works with or without the tail in
    // between. The length test comes first because the subtraction would otherwise wrap below
    // zero.
    if (len < raster_bytes() || !interrupts_source_snapshot_read(data + len - raster_bytes(), raster_bytes(), 0))
        return false;
    if (cache_block && tail_bytes() && !gpu_source_tail_read(data + kRegisterBlockBytes, 0)) return false;
    state_fields::Reader rd{data};
    // The caller passes a copy of the live registers, so members outside the field list keep their
    // current values.
    fields(rd, s, e);
    if (e.magic != kMagicGpr1) return false;
    return !range_checks_apply() || in_range(s, e);
}

// Writes the registers, queue, model, texture and raster blocks in that order. The total must
// equal gpu_snapshot_bytes(), which uses the same conditions; a block added here needs its size
// added there and a matching step in the reader.
void section_write(StateWriter* writer) {
    Extras e;
    e.upload_x1 = r.d24_upload_x1;
    // The hold is cut to its low byte so that it can't spill into the skip and marker bits above
    // it.
    e.present_word = (uint32_t(r.d24_present_hold) & 0xFF) | kPresentMarker |
                     (r.d24_present_skip ? kPresentSkip : 0);
    e.prev_height = r.d24_prev_disp_h;
    e.magic = kMagicGpr1;
    state_fields::Writer w{writer};
    fields(w, r, e);
    if (queue_model_on()) {
        QueueBlock b = queue_block_now();
        state_fields::Writer qw{writer};
        queue_fields(qw, b);
    }
    // The model writes straight into reserved space. If the reservation gives null, its block is
    // skipped and the writing goes on.
    if (model_block_bytes())
        if (uint8_t* block = state_write_reserve(writer, model_block_bytes()))
            g_state_services.source_gpu_runtime_snapshot_write(block);
    if (texture_block_bytes()) {
        uint8_t cache[kSourceTextureWireBytes];
        sw_source_texture_snapshot_write(cache);
        state_write_bytes(writer, cache, sizeof cache);
    }
    if (raster_bytes()) {
        // The buffer has the fixed ISR1 size, while the number of bytes passed on comes from
        // raster_bytes(), so that number must not exceed the buffer.
        uint8_t block[input_route_raster::ISR1_BYTES];
        interrupts_source_snapshot_write(block);
        state_write_bytes(writer, block, raster_bytes());
    }
}

int section_validate(const uint8_t* data, uint32_t len) { return gpu_snapshot_validate(data, len); }
int section_read(const uint8_t* data, uint32_t len) { return gpu_snapshot_read(data, len); }

}  // namespace

void gpu::register_state_section() {
    // Static storage keeps the descriptor's address valid after this function returns.
    static const PsxStateSection section = {gpu::STATE_SECTION, "GPU", gpu_snapshot_bytes, section_write,
                                            section_validate, section_read};
    psx_state_register_section(&section);
}

extern "C" {

// With only the queue model on, this is 296 + 236 = 532 bytes.
uint32_t gpu_snapshot_bytes(void) { return kRegisterBlockBytes + tail_bytes() + raster_bytes(); }

// Tests the length alone, by the same two cases parse accepts; the contents can still be refused.
int32_t gpu_snapshot_length_accepted(uint32_t len) {
    return len == gpu_snapshot_bytes() || without_cache_block(len) ? 1 : 0;
}

// The buffer must hold gpu_snapshot_bytes() bytes, asked for under the same model settings as this
// call.
void gpu_snapshot_write(uint8_t* out) {
    if (!out) return;
    state_fields::write_block(out, gpu_snapshot_bytes(), section_write);
}

int32_t gpu_snapshot_validate(const uint8_t* data, uint32_t len) {
    if (!data) return 0;
    // Parsing into a copy leaves the live registers untouched even when the image is valid.
    gpu::Regs s = r;
    Extras e;
    return parse(data, len, s, e) ? 1 : 0;
}

int32_t gpu_snapshot_read(const uint8_t* data, uint32_t len) {
    if (!data) return 0;
    gpu::Regs s = r;
    Extras e;
    // Everything is checked before the first change, so a refusal returns 0 with the old state
    // intact. The applying calls below rely on this and ignore their results.
    if (!parse(data, len, s, e)) return 0;
    // The shorter image has nothing at the tail's offset to restore, so the texture cache is
    // cleared in place of reading it.
    if (without_cache_block(len)) sw_source_texture_control(SOURCE_TEX_CLEAR_CACHE, 0);
    else if (tail_bytes()) gpu_source_tail_read(data + kRegisterBlockBytes, 1);
    interrupts_source_snapshot_read(data + len - raster_bytes(), raster_bytes(), 1);
    // The copy still carries the present helpers of the running machine, because the field list
    // keeps them in Extras. They must be assigned after this line or they would be overwritten.
    r = s;
    r.d24_upload_x1 = e.upload_x1;
    r.d24_prev_disp_h = e.prev_height;
    // A word of 0x302 gives a hold of 2 and a skip of 1.
    r.d24_present_hold = int32_t(e.present_word & 0xFF);
    // Blocks written before the marker bit existed carry skip as any low bit.
    r.d24_present_skip = (e.present_word & kPresentMarker) ? ((e.present_word & kPresentSkip) ? 1 : 0)
                                                           : ((e.present_word & 0x1FF) ? 1 : 0);
    psx_video_timing_set_pal(r.video_mode);
    // The widescreen layer's per-scene trackers and tags describe frames the
    // loaded machine never drew: they start over, as after a GPU reset.
    gpu_ws_reset_detection();
    gpu_ws_tags_reset();
    // From here the renderer is brought into line with the registers, so these calls must follow
    // the assignment to r.
    gr_set_draw_area(r.draw_area_left, r.draw_area_top, r.draw_area_right, r.draw_area_bottom);
    gr_set_dither(r.dither_enabled);
    // The backend keeps mask bits and the texture window between primitives, so
    // they follow the restored registers whatever timing model is in use.
    gr_set_mask_bits(r.set_mask_bit, r.check_mask_bit);
    gr_set_texture_window(r.texture_window_value);
    gr_set_draw_offset(r.draw_offset_x, r.draw_offset_y);
    gr_set_semi_transparency(0, r.semi_transparency);
    // An image taken in the middle of an upload reopens it here, so that the words still to come
    // have an open upload to go to; in any other state it is closed.
    gr_vram_upload_set_open(r.gp0_state == gpu::GP0_STATE_VRAM_WRITE);
    gpu_fifo_after_state_load();
    ws_nw_sync_target();
    return 1;
}

void gpu_snapshot_mask_present_helpers(uint8_t* block, uint32_t len) {
    // Clears bytes 276 to 287, which are upload_x1, present_word and prev_height, and stops short
    // of the magic at 288. Two blocks that differ only in these become equal. A cleared present
    // word has no marker, so in_range refuses such a block. A block shorter than the register
    // block is left alone.
    if (block && len >= kRegisterBlockBytes) std::memset(block + 276, 0, 12);
}

uint32_t gpu_cosim_snapshot_bytes(void) { return gpu_snapshot_bytes(); }
void gpu_cosim_snapshot_write(uint8_t* out) { gpu_snapshot_write(out); }

// Writes the registers as one line of name and hexadecimal value pairs, cut to fit the buffer. The
// present helpers are left out.
void gpu_cosim_dump(char* buf, int32_t size) {
    if (!buf || size <= 0) return;
    size_t used = 0;
    // Makes the result a valid empty string even when the size is 1 and nothing else fits.
    buf[0] = 0;
    auto add = [&](const char* name, unsigned long long value) {
        if (used + 1 >= size_t(size)) return;
        const int n = std::snprintf(buf + used, size_t(size) - used, " %s %llx", name, value);
        // snprintf returns the length it wanted, not what it stored, so the sum is capped at the
        // terminator's place. With a size of 16, 10 bytes used and 12 wanted, the result is 15
        // instead of 22, and later calls stop at the test above.
        if (n > 0) used = std::min(size_t(size) - 1, used + size_t(n));
    };
    // Widening through a signed type extends the sign: a signed register of -1 prints sixteen f
    // digits, while an unsigned 0xFFFFFFFF prints eight.
    auto u = [](int64_t v) { return static_cast<unsigned long long>(v); };
// The printed name is the member's own name, so renaming a register changes the dump's text.
#define GPU_DUMP(f) add(#f, u(r.f))
    GPU_DUMP(texpage_x), GPU_DUMP(texpage_y), GPU_DUMP(semi_transparency), GPU_DUMP(texpage_colors);
    GPU_DUMP(dither_enabled), GPU_DUMP(draw_to_display), GPU_DUMP(texture_disable);
    GPU_DUMP(texture_window_value), GPU_DUMP(set_mask_bit), GPU_DUMP(check_mask_bit);
    GPU_DUMP(interlace_field), GPU_DUMP(reverse_flag), GPU_DUMP(draw_area_left);
    GPU_DUMP(draw_area_top), GPU_DUMP(draw_area_right), GPU_DUMP(draw_area_bottom);
    GPU_DUMP(draw_offset_x), GPU_DUMP(draw_offset_y), GPU_DUMP(hres1), GPU_DUMP(hres2);
    GPU_DUMP(vres), GPU_DUMP(video_mode), GPU_DUMP(display_depth), GPU_DUMP(vertical_interlace);
    GPU_DUMP(display_disabled), GPU_DUMP(irq1_flag), GPU_DUMP(dma_direction), GPU_DUMP(lcf);
    GPU_DUMP(display_area_x), GPU_DUMP(display_area_y), GPU_DUMP(h_display_x1);
    GPU_DUMP(h_display_x2), GPU_DUMP(v_display_y1), GPU_DUMP(v_display_y2);
    GPU_DUMP(gpuread_latch), GPU_DUMP(gpuread_data_last), GPU_DUMP(gp0_state);
    // The command words are padded to eight digits, unlike the other values, and numbered from 0
    // to 15.
    for (int i = 0; i < 16 && used + 1 < size_t(size); ++i) {
        const int n = std::snprintf(buf + used, size_t(size) - used, " gp0_cmd_buf%d %08x", i,
                                    r.gp0_cmd_buf[i]);
        if (n > 0) used = std::min(size_t(size) - 1, used + size_t(n));
    }
    GPU_DUMP(gp0_words_collected), GPU_DUMP(gp0_words_needed), GPU_DUMP(gp0_next_source_addr);
    GPU_DUMP(gp0_cmd_source_addr), GPU_DUMP(polyline_color), GPU_DUMP(polyline_prev_x);
    GPU_DUMP(polyline_prev_y), GPU_DUMP(polyline_prev_c), GPU_DUMP(polyline_semi_trans);
    GPU_DUMP(polyline_has_prev), GPU_DUMP(vram_write_x), GPU_DUMP(vram_write_y);
    GPU_DUMP(vram_write_w), GPU_DUMP(vram_write_h), GPU_DUMP(vram_write_col);
    GPU_DUMP(vram_write_row), GPU_DUMP(vram_write_remaining), GPU_DUMP(vram_read_active);
    GPU_DUMP(vram_read_x), GPU_DUMP(vram_read_y), GPU_DUMP(vram_read_w), GPU_DUMP(vram_read_h);
    GPU_DUMP(vram_read_col), GPU_DUMP(vram_read_row);
#undef GPU_DUMP
    // The newline needs a free byte besides the terminator, so a dump that filled the buffer ends
    // without one.
    if (used + 1 < size_t(size)) {
        buf[used++] = '\n';
        buf[used] = 0;
    }
}

}  // extern "C"
