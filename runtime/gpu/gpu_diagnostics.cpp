// Read-only records of GP0 traffic for the debug server: the command counters,
// who uploaded to VRAM (GP0 A0h) and who read it back (GP0 C0h), and a capture
// of shaded quadrilaterals. None of it changes what the GPU draws.
#include "runtime/gpu/gpu_diagnostics.h"

#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu_regs.h"

namespace {

// Keeps fixed-size records of GPU traffic in one static State: the recorders in namespace gpu
// write it and the C getters read it. Starting an upload or a read-back opens an entry, and the
// word recorders then fill that entry through a pointer until the last word closes it. Uploads are
// kept from the start until the array is full, while read-backs go round a ring, so the two
// histories index differently.
constexpr int kA0Entries = 128;
constexpr int kC0Entries = 256;
constexpr int kStackWords = 10;
constexpr int kQuadCaptures = 32;

// data holds the first four words, while words counts each one that arrives. The register and
// stack fields are a snapshot taken when the upload starts.
struct A0Entry {
    int16_t x, y, w, h;
    uint32_t data[4];
    int32_t words;
    uint32_t func;
    uint32_t sp, ra, s1, s2, a0, a1;
    uint32_t frame;
    uint32_t stack[kStackWords];
};
static_assert(sizeof(A0Entry) == 100);

struct C0Entry {
    int16_t x, y, w, h;
    uint32_t func, sp, s1;
    uint32_t data[4];
    int32_t words;
    uint32_t frame;
};
static_assert(sizeof(C0Entry) == 44);

struct State {
    A0Entry a0_history[kA0Entries];
    int32_t a0_history_count;
    C0Entry c0_history_fwd[kC0Entries];
    uint64_t c0_history_count_fwd;
    uint8_t sq_cap_armed;
    int32_t sq_cap_count;
    GpuShadedQuadCapture sq_cap_buf[kQuadCaptures];
    // Both pointers point into the arrays of this same State and are null while no transfer is
    // being recorded.
    A0Entry* a0_open;  // the upload whose data words are arriving
    C0Entry* c0_open;  // the read whose words GPUREAD is handing out
};
State s{};

uint32_t reg(int n) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[n] : 0; }

// A guest word read without side effects, 0 outside RAM.
uint32_t ram_word(uint32_t addr)
{
    // Dropping the top three bits folds the cached and uncached mirrors together: 0x80001000 and
    // 0xA0001000 both become 0x1000. Addresses from 0xC0000000 up are refused, because they would
    // fold onto RAM as well.
    const uint32_t phys = addr & 0x1FFFFFFF;
    if (addr >= 0xC0000000u || phys + 4 > g_psx_ram_size) return 0;
    uint32_t w;
    // Clearing the low two bits aligns downwards, so an address ending in 2 reads the word that
    // contains it.
    std::memcpy(&w, g_psx_ram + (phys & g_psx_ram_mask & ~3u), 4);
    return w;
}

uint32_t frame() { return uint32_t(s_frame_count); }

}  // namespace

namespace gpu {

void diag_reset()
{
    s = State{};
}

void diag_note_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // Closed before the capacity test, so the words of an upload that finds the array full are not
    // added to an earlier entry.
    s.a0_open = nullptr;
    if (s.a0_history_count >= kA0Entries) return;
    A0Entry& e = s.a0_history[s.a0_history_count++];
    e = A0Entry{};
    e.x = int16_t(x), e.y = int16_t(y), e.w = int16_t(w), e.h = int16_t(h);
    e.func = g_debug_current_func_addr;
    // By the MIPS convention 29 is sp, 31 is ra, 17 and 18 are s1 and s2, and 4 and 5 are a0 and
    // a1.
    e.sp = reg(29), e.ra = reg(31), e.s1 = reg(17), e.s2 = reg(18), e.a0 = reg(4), e.a1 = reg(5);
    e.frame = frame();
    // Without a CPU the saved sp is 0, and reading through it would record low RAM as if it were a
    // stack.
    for (int i = 0; i < kStackWords; ++i) e.stack[i] = debug_cpu_ptr ? ram_word(e.sp + 4 * uint32_t(i)) : 0;
    s.a0_open = &e;
}

void diag_note_upload_word(uint32_t word, bool last)
{
    A0Entry* e = s.a0_open;
    if (!e) return;
    if (e->words < 4) e->data[e->words] = word;
    ++e->words;
    if (last) s.a0_open = nullptr;
}

void diag_note_readback(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // The total keeps growing and its remainder picks the slot, so the 257th read-back overwrites
    // slot 0.
    C0Entry& e = s.c0_history_fwd[s.c0_history_count_fwd++ % kC0Entries];
    e = C0Entry{};
    e.x = int16_t(x), e.y = int16_t(y), e.w = int16_t(w), e.h = int16_t(h);
    e.func = g_debug_current_func_addr;
    e.sp = reg(29), e.s1 = reg(17);
    e.frame = frame();
    s.c0_open = &e;
}

void diag_note_readback_word(uint32_t word, bool last)
{
    C0Entry* e = s.c0_open;
    if (!e) return;
    if (e->words < 4) e->data[e->words] = word;
    ++e->words;
    if (last) s.c0_open = nullptr;
}

void diag_note_shaded_quad(const int32_t x[4], const int32_t y[4], const uint32_t colour[4])
{
    // A full buffer ignores further quads until it is armed again, so the first 32 are the ones
    // kept.
    if (!s.sq_cap_armed || s.sq_cap_count >= kQuadCaptures) return;
    GpuShadedQuadCapture& q = s.sq_cap_buf[s.sq_cap_count++];
    // The mask drops the top byte, where a GP0 command word carries its opcode.
    for (int i = 0; i < 4; ++i) q.x[i] = x[i], q.y[i] = y[i], q.colour[i] = colour[i] & 0xFFFFFF;
}

}  // namespace gpu

extern "C" {

uint64_t gpu_get_gp0_count(void) { return gpu::counters.gp0_write_count; }

void gpu_get_gp0_stats(uint64_t* nops, uint64_t* fills, uint64_t* draws, uint64_t* envs, uint64_t* copies)
{
    // All or nothing: a single null pointer leaves the other outputs unwritten too.
    if (!nops || !fills || !draws || !envs || !copies) return;
    *nops = gpu::counters.gp0_nop_count;
    *fills = gpu::counters.gp0_fill_count;
    *draws = gpu::counters.gp0_draw_count;
    *envs = gpu::counters.gp0_env_count;
    *copies = gpu::counters.gp0_copy_count;
}

uint32_t gpu_get_opcode_count(uint32_t op) { return op < 256 ? gpu::counters.gp0_opcode_count[op] : 0; }

int32_t gpu_get_a0_count(void) { return s.a0_history_count; }

int32_t gpu_get_a0_history(int32_t idx, int32_t* x, int32_t* y, int32_t* w, int32_t* h, int32_t* d0, int32_t* d1,
                           int32_t* words)
{
    if (idx < 0 || idx >= s.a0_history_count) return 0;
    const A0Entry& e = s.a0_history[idx];
    if (x) *x = e.x;
    if (y) *y = e.y;
    if (w) *w = e.w;
    if (h) *h = e.h;
    if (d0) *d0 = int32_t(e.data[0]);
    if (d1) *d1 = int32_t(e.data[1]);
    if (words) *words = e.words;
    return 1;
}

int32_t gpu_get_a0_extra(int32_t idx, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint8_t stack[40])
{
    if (idx < 0 || idx >= s.a0_history_count) return 0;
    const A0Entry& e = s.a0_history[idx];
    if (func) *func = e.func;
    if (sp) *sp = e.sp;
    if (ra) *ra = e.ra;
    if (s1) *s1 = e.s1;
    // Copies 40 bytes, the ten words of kStackWords, so the array in the signature must grow with
    // that constant.
    if (stack) std::memcpy(stack, e.stack, sizeof e.stack);
    return 1;
}

int32_t gpu_get_a0_src(int32_t idx, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame_out)
{
    if (idx < 0 || idx >= s.a0_history_count) return 0;
    const A0Entry& e = s.a0_history[idx];
    if (s2) *s2 = e.s2;
    if (a0) *a0 = e.a0;
    if (a1) *a1 = e.a1;
    if (frame_out) *frame_out = e.frame;
    return 1;
}

uint64_t gpu_get_c0_total(void) { return s.c0_history_count_fwd; }

int32_t gpu_get_c0_count(void)
{
    return int32_t(s.c0_history_count_fwd < kC0Entries ? s.c0_history_count_fwd : kC0Entries);
}

namespace {
const C0Entry* c0_entry(int32_t idx)
{
    if (idx < 0 || idx >= gpu_get_c0_count()) return nullptr;
    const uint64_t total = s.c0_history_count_fwd;
    // Once the ring has wrapped, the oldest entry sits where the next write will go. With a total
    // of 300, index 0 gives slot 44 and index 255 gives slot 43, the newest. The mask works only
    // while kC0Entries is a power of two.
    return &s.c0_history_fwd[total <= kC0Entries ? uint64_t(idx) : (total + uint64_t(idx)) & (kC0Entries - 1)];
}
}  // namespace

int32_t gpu_get_c0_history(int32_t idx, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h, uint32_t* func,
                           uint32_t* sp, uint32_t* s1, int32_t* d0, int32_t* d1, int32_t* words)
{
    const C0Entry* e = c0_entry(idx);
    if (!e) return 0;
    // The 16-bit fields are sign-extended first, so a stored -1 comes out as 0xFFFFFFFF.
    if (x) *x = uint32_t(e->x);
    if (y) *y = uint32_t(e->y);
    if (w) *w = uint32_t(e->w);
    if (h) *h = uint32_t(e->h);
    if (func) *func = e->func;
    if (sp) *sp = e->sp;
    if (s1) *s1 = e->s1;
    if (d0) *d0 = int32_t(e->data[0]);
    if (d1) *d1 = int32_t(e->data[1]);
    if (words) *words = e->words;
    return 1;
}

uint32_t gpu_get_c0_frame(int32_t idx)
{
    const C0Entry* e = c0_entry(idx);
    return e ? e->frame : 0;
}

void gpu_arm_shaded_quad_capture(void)
{
    s.sq_cap_armed = 1;
    s.sq_cap_count = 0;
}

int32_t gpu_get_shaded_quad_capture(GpuShadedQuadCapture** out)
{
    // Disarming keeps the records still while the caller reads them. The pointer refers to static
    // storage, whose contents are overwritten after the next arming.
    s.sq_cap_armed = 0;
    if (out) *out = s.sq_cap_buf;
    return s.sq_cap_count;
}

// The GP0 word ring is an interface without a recorder: its queries answer
// that nothing was kept.
void gpu_gp0_ring_set_frozen(int32_t) {}
uint32_t gpu_gp0_ring_total(void) { return 0; }
uint32_t gpu_gp0_ring_capacity(void) { return 0; }
uint32_t gpu_gp0_ring_max_words(void) { return 12; }
int32_t gpu_gp0_ring_dump_frame(uint32_t, uint32_t*, int32_t) { return 0; }
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last)
{
    if (first) *first = 0;
    if (last) *last = 0;
}

}  // extern "C"
