/*
 * Takes a snapshot of the guest machine before a render pass and puts it back afterwards, so that
 * the pass leaves the guest as it found it. save fills one static checkpoint plus two heap buffers
 * for RAM and DMA, and restore writes them back; the GPU and the GTE precision data keep their own
 * checkpoints, which are driven from here. state_hash condenses the machine into one number for
 * comparing two moments. nesting_balanced and nesting_describe compare the live call bookkeeping
 * with the saved one, so they belong between the pass and restore. There is a single checkpoint,
 * so passes cannot be nested.
 */
#include "runtime/render/passes/pass_checkpoint.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/spu/spu_snapshot.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/video_timing.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/state/state_writer.h"

namespace {

constexpr uint64_t kHashStart = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;

struct Timers {
    uint16_t values[3];
    uint32_t modes[3];
    uint16_t targets[3];
    uint32_t toggles[3];
    uint32_t fracs[3];
};

// What a pass can disturb of the host's own call and DMA bookkeeping.
struct Nesting {
    int32_t dispatch_depth;
    uint32_t call_bail;
    int32_t call_unit_depth;
    int32_t dma_exec_depth;
    int32_t host_store_depth;
    int32_t dma_cur_ch;
    uint32_t dma_cur_madr, dma_cur_bcr, dma_initiator_pc;
    int32_t interp_active;
    int32_t exec_phase;
    int32_t precise_mode;
    uint32_t safe_resume_pc;
    uint32_t ld_delay[4];
    void (*flush_hook)(void);
    ModFunctionEntryContext mod_context;
    uint32_t host_call_depth;
    uint32_t span_lo, span_hi;
};

// RAM and DMA contents live outside this struct because their sizes are known only at run time;
// ram_size and dma_size tell how much of those buffers is valid.
struct Checkpoint {
    CPUState cpu;
    uint32_t ram_size;
    uint8_t scratchpad[psxmem::SCRATCH_SIZE];
    uint32_t icache[PSX_ICACHE_WORDS];
    uint32_t i_stat, i_mask;
    uint32_t cycles_since_vblank;
    Timers timers;
    uint32_t dma_size;
    uint64_t guest_stores, mmio_accesses;
    uint32_t last_store_pc, current_func;
    Nesting nesting;
    RenderPose pose;
};

Checkpoint s_ck;
// Both buffers are kept from pass to pass and only ever grow, which spares an allocation for each
// save.
uint8_t* s_ram_copy = nullptr;
uint32_t s_ram_cap = 0;
uint8_t* s_dma_copy = nullptr;
uint32_t s_dma_cap = 0;
const char* s_failure = nullptr;
char s_abort_detail[192];

Nesting nesting_now()
{
    Nesting n{};
    n.dispatch_depth = g_psx_dispatch_depth;
    n.call_bail = g_psx_call_bail;
    n.call_unit_depth = g_psx_call_unit_depth;
    n.dma_exec_depth = g_dma_exec_depth;
    n.host_store_depth = g_host_store_depth;
    n.dma_cur_ch = g_dma_cur_ch;
    n.dma_cur_madr = g_dma_cur_madr;
    n.dma_cur_bcr = g_dma_cur_bcr;
    n.dma_initiator_pc = g_dma_initiator_pc;
    n.interp_active = g_dirty_interp_active;
    n.exec_phase = g_exec_phase;
    n.precise_mode = g_precise_mode;
    n.safe_resume_pc = g_dirty_safe_resume_pc;
    dirty_ram_ld_delay_save(n.ld_delay);
    n.flush_hook = g_overlay_flush_pending_cycles;
    g_mod_services.mod_runtime_function_entry_context_save(&n.mod_context);
    n.host_call_depth = psx_snapshot_host_call_depth();
    dirty_ram_span_get(&n.span_lo, &n.span_hi);
    return n;
}

// Writes back only the plain globals. The pending load, flush hook, mod context, host call depth
// and guest span are put back by restore itself, so a new Nesting field needs a line in one of the
// two.
void nesting_apply(const Nesting& n)
{
    g_psx_dispatch_depth = n.dispatch_depth;
    g_psx_call_bail = n.call_bail;
    g_psx_call_unit_depth = n.call_unit_depth;
    g_dma_exec_depth = n.dma_exec_depth;
    g_host_store_depth = n.host_store_depth;
    g_dma_cur_ch = n.dma_cur_ch;
    g_dma_cur_madr = n.dma_cur_madr;
    g_dma_cur_bcr = n.dma_cur_bcr;
    g_dma_initiator_pc = n.dma_initiator_pc;
    g_dirty_interp_active = n.interp_active;
    g_exec_phase = n.exec_phase;
    g_precise_mode = n.precise_mode;
    g_dirty_safe_resume_pc = n.safe_resume_pc;
}

// Write position and item count for add; nesting_describe resets both before it builds a new text.
size_t s_detail_used = 0;
int s_detail_items = 0;

// One item of the abort detail, joined to the others by ", ".
__attribute__((format(printf, 1, 2))) void add(const char* format, ...)
{
    char item[96];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(item, sizeof item, format, ap);
    va_end(ap);
    ++s_detail_items;
    const int n = std::snprintf(s_abort_detail + s_detail_used, sizeof s_abort_detail - s_detail_used, "%s%s",
                                s_detail_items > 1 ? ", " : "", item);
    // snprintf returns the length it wanted to write, not what fitted. With 180 characters used
    // and a 30-character item, only 11 fit, and the sum of 210 is capped at 191 so that the
    // position stays on the terminator. Later items then add no text but are still counted.
    if (n > 0) s_detail_used = std::min(sizeof s_abort_detail - 1, s_detail_used + size_t(n));
}

// The multiplication makes the result depend on order, so two hashes can be compared only if the
// same values were folded in the same sequence.
uint64_t fold(uint64_t h, uint64_t v) { return (h ^ v) * kHashPrime; }

uint64_t fold_bytes(uint64_t h, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) h = fold(h, p[i]);
    return h;
}

// A device snapshot hashed through its writer; skipped when no buffer is to be had.
uint64_t fold_section(uint64_t h, uint32_t bytes, void (*write)(StateWriter*))
{
    if (bytes == 0) return h;
    auto* buf = static_cast<uint8_t*>(std::malloc(bytes));
    if (!buf) return h;
    StateWriter w;
    state_writer_init(&w, buf, bytes);
    write(&w);
    // The whole buffer is hashed, not just the part up to the writer's position, so a writer has
    // to fill all the bytes its size function announced.
    h = fold_bytes(h, buf, bytes);
    std::free(buf);
    return h;
}

// Gives the serial port's writer, which takes a bare pointer, the signature fold_section expects.
void sio_write(StateWriter* w)
{
    if (w->cur) sio_snapshot_write(w->cur);
}

// Compared by field, because memcmp would also look at any padding.
bool mod_context_equal(const ModFunctionEntryContext& a, const ModFunctionEntryContext& b)
{
    return a.hook_depth == b.hook_depth && a.replacement_depth == b.replacement_depth &&
           a.current_plugin == b.current_plugin && a.function_finished == b.function_finished;
}

}  // namespace

namespace pass_checkpoint {

// Returns 1 on success, or 0 with s_failure naming the step that failed. With baseline set, the
// caller vouches that the guest has not changed since the last full save: RAM, CPU and device
// copies are then reused, ctx is not read, and just the GPU and GTE precision checkpoints are
// taken anew.
int save(CPUState* ctx, bool baseline)
{
    const uint32_t dma_size = dma_snapshot_bytes();
    const uint32_t ram_size = memory_get_ram_bytes();
    s_failure = nullptr;
    // Reuse needs both buffers and unchanged sizes. If RAM had gone from 2 MB to 8 MB since the
    // last save, the old copy would cover just a quarter of it, so a full save follows instead.
    if (baseline && s_ram_copy && s_dma_copy && s_ck.ram_size == ram_size && s_ck.dma_size == dma_size) {
        if (!gpu_pass_checkpoint_save()) {
            s_failure = "checkpoint_gpu";
            return 0;
        }
        gte_precision_checkpoint_begin();
        return 1;
    }
    if (s_ram_cap < ram_size) {
        auto* grown = static_cast<uint8_t*>(std::realloc(s_ram_copy, ram_size));
        // A failed realloc leaves the old block allocated, so s_ram_copy and its capacity stay as
        // they were.
        if (!grown) {
            s_failure = "checkpoint_ram";
            return 0;
        }
        s_ram_copy = grown;
        s_ram_cap = ram_size;
    }
    if (s_dma_cap < dma_size) {
        // Sized once; the DMA section does not change size within a run.
        std::free(s_dma_copy);
        s_dma_copy = static_cast<uint8_t*>(std::malloc(dma_size));
        // A capacity of 0 after a failed allocation makes the next save try again, and the null
        // pointer rules out baseline reuse until then.
        s_dma_cap = s_dma_copy ? dma_size : 0;
        if (!s_dma_copy) {
            s_failure = "checkpoint_dma";
            return 0;
        }
    }
    // This is the last step that can fail, and it comes before s_ck is touched, so the saved
    // fields never mix two moments.
    if (!gpu_pass_checkpoint_save()) {
        s_failure = "checkpoint_gpu";
        return 0;
    }
    // Without a ctx the CPU copy of an earlier save stays in place, so a caller that passes one to
    // restore must have passed one to the full save as well.
    if (ctx) s_ck.cpu = *ctx;
    s_ck.ram_size = ram_size;
    std::memcpy(s_ram_copy, memory_get_ram_ptr(), ram_size);
    std::memcpy(s_ck.scratchpad, memory_get_scratchpad_ptr(), sizeof s_ck.scratchpad);
    std::memcpy(s_ck.icache, g_psx_icache_tv, sizeof s_ck.icache);
    s_ck.i_stat = interrupts_get_stat();
    s_ck.i_mask = interrupts_get_mask();
    s_ck.cycles_since_vblank = interrupts_get_cycles_since_vblank();
    Timers& t = s_ck.timers;
    timers_get_snapshot(t.values, t.modes, t.targets, t.toggles, t.fracs);
    StateWriter w;
    state_writer_init(&w, s_dma_copy, dma_size);
    dma_snapshot_write(&w);
    s_ck.dma_size = dma_size;
    s_ck.guest_stores = g_guest_store_count;
    s_ck.mmio_accesses = g_mmio_access_count;
    s_ck.last_store_pc = g_debug_last_store_pc;
    s_ck.current_func = g_debug_current_func_addr;
    s_ck.nesting = nesting_now();
    gte_render_pose_get(&s_ck.pose);
    // Opened on both successful paths and closed by the rollback at the end of restore.
    gte_precision_checkpoint_begin();
    return 1;
}

// Needs a save that succeeded, since the buffers are used without a check. A null ctx skips the
// CPU registers and restores everything else.
void restore(CPUState* ctx)
{
    gpu_pass_checkpoint_restore();
    dma_snapshot_read(s_dma_copy, s_ck.dma_size);
    const Timers& t = s_ck.timers;
    timers_set_snapshot(t.values, t.modes, t.targets, t.toggles, t.fracs);
    interrupts_set_cycles_since_vblank(s_ck.cycles_since_vblank);
    interrupts_set_registers(s_ck.i_stat, s_ck.i_mask);
    std::memcpy(memory_get_ram_ptr(), s_ram_copy, s_ck.ram_size);
    // The copy above bypasses the guest's store path, so all of RAM is reported as changed by
    // hand.
    psx_kernel_bless_note_range(0, s_ck.ram_size);
    std::memcpy(memory_get_scratchpad_ptr(), s_ck.scratchpad, sizeof s_ck.scratchpad);
    std::memcpy(g_psx_icache_tv, s_ck.icache, sizeof s_ck.icache);
    if (ctx) *ctx = s_ck.cpu;
    // Has to follow both the interrupt registers and the CPU state: the Cause bit it refreshes
    // sits in cop0 and depends on I_STAT and I_MASK. Done earlier, it would be overwritten by the
    // saved registers.
    psx_irq_refresh_cause_ip2();
    // Putting the counters back keeps the pass's own stores and device accesses out of the guest's
    // totals.
    g_guest_store_count = s_ck.guest_stores;
    g_mmio_access_count = s_ck.mmio_accesses;
    g_debug_last_store_pc = s_ck.last_store_pc;
    g_debug_current_func_addr = s_ck.current_func;
    const Nesting& n = s_ck.nesting;
    nesting_apply(n);
    dirty_ram_ld_delay_restore(n.ld_delay);
    g_overlay_flush_pending_cycles = n.flush_hook;
    g_mod_services.mod_runtime_function_entry_context_restore(&n.mod_context);
    psx_snapshot_host_call_restore(n.host_call_depth);
    gte_render_pose_set(&s_ck.pose);
    dirty_ram_span_set(n.span_lo, n.span_hi);
    render_pass_mod_arenas_rollback();
    gte_precision_checkpoint_rollback();
}

// Changes nothing in the guest. Hashes to be compared must agree on whether ctx is given, since a
// null ctx leaves out the registers.
uint64_t state_hash(const CPUState* ctx)
{
    uint64_t h = kHashStart;
    if (ctx) {
        for (uint32_t r : ctx->gpr) h = fold(h, r);
        h = fold(fold(h, ctx->hi), ctx->lo);
        for (uint32_t r : ctx->cop0) h = fold(h, r);
        for (uint32_t r : ctx->gte_data) h = fold(h, r);
        for (uint32_t r : ctx->gte_ctrl) h = fold(h, r);
    }
    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t ram_size = memory_get_ram_bytes();
    uint32_t i = 0;
    // Eight bytes per step keep this cheap, 262144 steps for 2 MB, and memcpy avoids any alignment
    // demand on the pointer. The value depends on the host's byte order, so it is meant for
    // comparison on one machine. The bytes left over when the size is no multiple of 8 are folded
    // singly below.
    for (; i + 8 <= ram_size; i += 8) {
        uint64_t word;
        std::memcpy(&word, ram + i, 8);
        h = fold(h, word);
    }
    h = fold_bytes(h, ram + i, ram_size - i);
    const uint8_t* sp = memory_get_scratchpad_ptr();
    // There is no loop for a remainder as there is for RAM, so SCRATCH_SIZE must be a multiple of
    // 8.
    for (uint32_t k = 0; k < psxmem::SCRATCH_SIZE; k += 8) {
        uint64_t word;
        std::memcpy(&word, sp + k, 8);
        h = fold(h, word);
    }
    h = fold(h, render_pass_mod_arenas_hash());
    // Two words are folded per step, the first in the upper half: 1 and 2 become
    // 0x0000000100000002. This requires an even PSX_ICACHE_WORDS.
    for (uint32_t k = 0; k < PSX_ICACHE_WORDS; k += 2) h = fold(h, uint64_t(g_psx_icache_tv[k]) << 32 | g_psx_icache_tv[k + 1]);
    const uint32_t irq[2] = {interrupts_get_stat(), interrupts_get_mask()};
    h = fold_bytes(h, reinterpret_cast<const uint8_t*>(irq), sizeof irq);
    h = fold(h, interrupts_get_cycles_since_vblank());
    h = fold(h, psx_cycle_count);
    PsxGuestCycleScaleState scale;
    psx_guest_cycle_scale_snapshot(&scale);
    h = fold(fold(fold(h, scale.frac), scale.mod_gate_open), scale.ram_gates_matched);
    Timers t;
    timers_get_snapshot(t.values, t.modes, t.targets, t.toggles, t.fracs);
    for (int k = 0; k < 3; ++k) {
        h = fold(h, t.values[k]);
        h = fold(h, t.modes[k]);
        h = fold(h, t.targets[k]);
        h = fold(h, t.toggles[k]);
        h = fold(h, t.fracs[k]);
    }
    h = fold_section(h, dma_snapshot_bytes(), dma_snapshot_write);
    h = fold(h, gpu_pass_state_hash());
    // save keeps no copy of the CD-ROM, sound, serial port or movie decoder. Hashing them here
    // makes a pass that disturbed one of them show up as a difference.
    h = fold_section(h, cdrom_snapshot_bytes(), cdrom_snapshot_write);
    h = fold_section(h, spu_snapshot_bytes(), spu_snapshot_write);
    h = fold_section(h, sio_snapshot_bytes(), sio_write);
    h = fold_section(h, mdec_snapshot_bytes(), mdec_snapshot_write);
    return h;
}

// Null after a successful save; otherwise a string literal, which the caller must not free.
const char* failure() { return s_failure; }

// Returns 1 if the pass left every call, DMA and mod scope it entered. Fields such as the dispatch
// depth, the bail flag and the current DMA channel are left out, although restore puts them back
// too.
int nesting_balanced()
{
    const Nesting now = nesting_now();
    const Nesting& ck = s_ck.nesting;
    return now.call_unit_depth == ck.call_unit_depth && now.dma_exec_depth == ck.dma_exec_depth &&
           now.host_store_depth == ck.host_store_depth && now.interp_active == ck.interp_active &&
           now.exec_phase == ck.exec_phase && now.precise_mode == ck.precise_mode &&
           now.flush_hook == ck.flush_hook && now.span_lo == ck.span_lo && now.span_hi == ck.span_hi &&
           mod_context_equal(now.mod_context, ck.mod_context) && now.host_call_depth == ck.host_call_depth;
}

// Rebuilds the abort text from scratch and returns the number of differences found, 0 meaning
// none. The cycle deferral comes in as a parameter because the checkpoint does not hold it. A
// pending load is listed here but not tested by nesting_balanced, so the two can disagree.
int nesting_describe(int32_t saved_deferral)
{
    const Nesting now = nesting_now();
    const Nesting& ck = s_ck.nesting;
    s_detail_used = 0;
    s_detail_items = 0;
    s_abort_detail[0] = 0;
    // The sign is always printed: a deferral of 3 against a saved 1 reads "cycle deferral +2".
    if (g_psx_cyc_bb_defer != saved_deferral) add("cycle deferral %+d", g_psx_cyc_bb_defer - saved_deferral);
    if (now.call_unit_depth != ck.call_unit_depth) add("call unit %+d", now.call_unit_depth - ck.call_unit_depth);
    if (now.flush_hook != ck.flush_hook) add("shard cycle hook");
    if (now.dma_exec_depth != ck.dma_exec_depth) add("DMA depth %+d", now.dma_exec_depth - ck.dma_exec_depth);
    if (now.host_store_depth != ck.host_store_depth)
        add("host store depth %+d", now.host_store_depth - ck.host_store_depth);
    if (now.interp_active != ck.interp_active) add("interpreter flag");
    if (now.precise_mode != ck.precise_mode) add("precise flag");
    if (now.exec_phase != ck.exec_phase) add("exec phase %d->%d", now.exec_phase, ck.exec_phase);
    if (std::memcmp(now.ld_delay, ck.ld_delay, sizeof now.ld_delay) != 0) add("pending load");
    // Hooks and replacements are added up for the text: one hook still open reads "mod entries
    // +1".
    const int entries_now = now.mod_context.hook_depth + now.mod_context.replacement_depth;
    const int entries_ck = ck.mod_context.hook_depth + ck.mod_context.replacement_depth;
    if (entries_now != entries_ck) add("mod entries %+d", entries_now - entries_ck);
    if (now.mod_context.current_plugin != ck.mod_context.current_plugin) add("mod owner");
    if (now.mod_context.function_finished != ck.mod_context.function_finished) add("mod completion context");
    if (now.host_call_depth != ck.host_call_depth)
        add("host adapter depth %u->%u", ck.host_call_depth, now.host_call_depth);
    if (now.span_lo != ck.span_lo || now.span_hi != ck.span_hi) add("guest span");
    return s_detail_items;
}

// Points at the static buffer, so the text lasts until the next nesting_describe or
// clear_abort_detail.
const char* abort_detail() { return s_abort_detail; }
void clear_abort_detail() { s_abort_detail[0] = 0; }
// The size from the last full save, 0 before the first; a baseline save leaves it unchanged.
uint32_t ram_bytes_saved() { return s_ck.ram_size; }

}  // namespace pass_checkpoint
