// Dirty-RAM dispatch: runs guest code that has no valid native code through
// the interpreter and hands the next PC back to the caller, which dispatches
// it natively.
#include "runtime/native/dirty_ram_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/native/fntrace.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/bus/memory.h"

using namespace dirty_dispatch;

extern "C" {
DirtyUnsupportedStop g_dirty_ram_last_unsupported = {0, 0, 0, 0, 0, 0, ""};
const char* g_dirty_ram_guard_reason = "";
}

namespace {

constexpr uint32_t SENTINEL = PSX_EXCEPTION_SENTINEL;
// Works as a modulo only while DIRTY_PC_TABLE_ROWS is a power of two.
constexpr uint32_t PC_TABLE_MASK = DIRTY_PC_TABLE_ROWS - 1;
constexpr uint32_t PC_TABLE_PROBES = 128;

// A negative value here and in s_entry_poll means that the environment has not been read yet.
int32_t s_rec_limit = -1;
// Stays set once the recursion limit has been exceeded, so the halt is requested only once until
// the settings are reset.
bool s_rec_guard = false;
int s_entry_poll = -1;
SpanFailure s_span_failure{};
DirtyPcEntry* s_pc_table = nullptr;
// The overlay region's pages for the floor and RAM size they were made for.
uint32_t s_entry_pages[INTERP_PAGE_BITS / 32];
// The cached pages are valid only for this pair of values; a change of either one rebuilds them.
uint32_t s_entry_pages_floor = 0, s_entry_pages_ram = 0;

// Counts events per video frame and keeps the last 32 finished frames in a ring. The initial
// cur_frame of 0xFFFFFFFF means that no frame is open yet.
struct PerFrameRecord {
    struct Item {
        uint32_t frame, count;
        uint64_t cycle;
    } ring[32];
    uint64_t ring_count;
    uint32_t cur_count;
    uint32_t cur_frame = 0xFFFFFFFFu;
    uint32_t max_per_frame;
};
PerFrameRecord s_reentry_954, s_dispatch_954, s_dispatch_46264;

void per_frame_note(PerFrameRecord& r)
{
    const uint32_t frame = (uint32_t)s_frame_count;
    if (frame == r.cur_frame) {
        ++r.cur_count;
        return;
    }
    // A frame is closed only when an event arrives in a different one. Frames without events leave
    // no item, the stored cycle is the time of closing, and max_per_frame does not yet include the
    // open frame.
    if (r.cur_frame != 0xFFFFFFFFu) {
        r.ring[r.ring_count % 32] = {r.cur_frame, r.cur_count, psx_get_cycle_count()};
        ++r.ring_count;
        if (r.cur_count > r.max_per_frame) r.max_per_frame = r.cur_count;
    }
    r.cur_frame = frame;
    r.cur_count = 1;
}

int32_t recursion_limit()
{
    if (s_rec_limit < 0) {
        const char* v = std::getenv("PSX_RECURSION_LIMIT");
        if (!v || !*v) {
            s_rec_limit = 256;
        } else {
            const long l = std::strtol(v, nullptr, 10);
            // Values below 33 become 32, and so does text without a number, since strtol gives 0
            // for it. "100" stays 100, and an unset or empty variable means 256.
            s_rec_limit = l < 33 ? 32 : (int32_t)l;
        }
    }
    return s_rec_limit;
}

bool entry_poll_on()
{
    if (s_entry_poll < 0) {
        const char* v = std::getenv("PSX_DIRTY_ENTRY_POLL");
        // Polling is on unless the variable starts with '0'.
        s_entry_poll = !(v && v[0] == '0');
    }
    return s_entry_poll;
}

inline uint32_t ram_offset(uint32_t phys) { return phys & g_psx_ram_mask; }
inline uint32_t phys29(uint32_t a) { return a & 0x1FFFFFFF; }

inline void set_word_bit(uint8_t* bitmap, uint32_t phys)
{
    // One bit stands for one instruction word. Offset 0x1024 is word 0x409, which lands in byte
    // 0x81, bit 1.
    const uint32_t idx = (phys & (psxmem::RAM_WINDOW - 1)) >> 2;
    bitmap[idx >> 3] |= (uint8_t)(1u << (idx & 7));
}

// Finds or claims a row by open addressing. The search starts at a hash of pc but matches on phys,
// and phys 0 marks a free row, which is what the zeroed allocation provides. Null means that the
// allocation failed or that 128 probes found neither a match nor a free row, so callers must test
// the result.
DirtyPcEntry* pc_table_row(uint32_t pc, uint32_t phys)
{
    if (!s_pc_table) s_pc_table = (DirtyPcEntry*)std::calloc(DIRTY_PC_TABLE_ROWS, sizeof(DirtyPcEntry));
    if (!s_pc_table) return nullptr;
    const uint32_t h = pc * 227761u;
    for (uint32_t k = 0; k < PC_TABLE_PROBES; ++k) {
        DirtyPcEntry& row = s_pc_table[(h + k) & PC_TABLE_MASK];
        if (row.phys == phys) return &row;
        if (row.phys == 0) {
            row.phys = phys;
            return &row;
        }
    }
    return nullptr;
}

// True when an enabled hardware source is pending, SR allows interrupts globally and on line IM2,
// and no exception is being handled.
bool interrupt_ready(CPUState* cpu)
{
    const uint32_t sr = cpu->cop0[cop0::SR];
    return (interrupts_get_stat() & interrupts_get_mask()) && (sr & cop0::SR_IEC) && !psx_get_in_exception() &&
           (sr & cop0::SR_IM2);
}

bool mod_takes(CPUState* cpu, uint32_t pc)
{
    // Entry hooks come before replacements, and a hook that returns true ends the matter. The
    // flags are tested first, so without mods no service is called.
    if (g_psx_mod_function_entry_hooks && g_mod_services.psx_mod_function_entry(cpu, pc)) return true;
    return g_psx_mod_function_replacements && g_mod_services.psx_mod_try_function_replacement(cpu, pc) != 0;
}

// A software interrupt requested by an MTC0 to SR is taken before the next
// instruction, with every load in flight landed first.
void software_interrupt_pump(CPUState* cpu, uint32_t next)
{
    const uint32_t resume = next;
    cpu->pc = resume;
    // The former resume address is put back afterwards, because this can run while an outer caller
    // has set its own.
    const uint32_t saved = g_dirty_safe_resume_pc;
    g_dirty_safe_resume_pc = resume;
    dirty_ram_ld_delay_flush(cpu);
    psx_check_interrupts(cpu);
    g_dirty_safe_resume_pc = saved;
}

// Checks for interrupts on the way out of a dispatch, but only after at least PUMP_GAP interpreted
// instructions since the last pump. Short blocks therefore do not pay for a check each time.
void exit_pump(CPUState* cpu)
{
    const uint64_t gap = g_dirty_ram_insns_run - g_dirty_last_pump_insns;
    if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
    if (gap < PUMP_GAP) return;
    ++g_dirty_pump_count;
    g_dirty_last_pump_insns = g_dirty_ram_insns_run;
    const uint32_t pc = cpu->pc;
    const uint32_t saved_site = g_cosim_dirty_pump_site;
    g_cosim_dirty_pump_site = SITE_EXIT;
    g_dirty_safe_resume_pc = pc;
    psx_check_interrupts(cpu);
    // A zero pc after the check means that there is no other place to go on, so the address from
    // before is restored. A pc that was already zero stays zero.
    if (cpu->pc == 0 && pc) {
        cpu->pc = pc;
        ++g_async_rfe_fire_count;
    }
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = saved_site;
}

// The values to put back on leaving, so that a dispatch nested inside another does not clear the
// outer one's active flag and phase.
struct DispatchFrame {
    int32_t saved_active;
    int32_t saved_phase;
};

// The overlay loader's first-pass log of a dispatch it did not take.
struct FirstPassLog {
    OverlayRegsSnapshot before{};
    bool armed = false;
};

// Common exit for a dispatch that was handled, reported by returning 1. The paths that return 0
// restore the two saved values by hand, because they must neither pump interrupts nor log.
int32_t finish(CPUState* cpu, const DispatchFrame& f, uint32_t entry_pc, const FirstPassLog* fp)
{
    if (fp && fp->armed) g_setup_services.overlay_fp_log(entry_pc, &fp->before, cpu, 0);
    if (cpu->pc == 0) {
        ++g_pczero_count;
        // Only the first zero pc is recorded in detail, and before the pump below can change the
        // resume addresses.
        if (!g_pczero_latch.latched)
            g_pczero_latch = {1, entry_pc, cpu->gpr[31], (uint32_t)psx_get_in_exception(), g_async_rfe_resume_pc,
                        g_dirty_safe_resume_pc};
    }
    exit_pump(cpu);
    // Restored after the pump, so interrupt handling still sees the interpreter as active.
    g_dirty_interp_active = f.saved_active;
    g_exec_phase = f.saved_phase;
    return 1;
}

}  // namespace

extern "C" {

// Forgets the cached settings, so the next dispatch reads the environment again.
void dirty_ram_dispatch_reset_settings(void)
{
    s_rec_limit = -1;
    s_rec_guard = false;
    s_entry_poll = -1;
}

void dirty_ram_note_exec_pc(uint32_t phys) { interp_note_exec_pc(phys); }

void dirty_ram_note_dispatch_entry(uint32_t pc)
{
    const uint32_t phys = phys29(pc);
    set_word_bit(g_dirty_ram_dispatch_pc_bitmap, phys);
    // The first bitmap merges all address segments, while this index picks a plane for one
    // segment: 0x00010000 goes to plane 0, 0x80010000 to 1 and 0xA0010000 to 2. Other segments are
    // noted only in the merged bitmap.
    int seg = -1;
    if (pc < 0x20000000u) seg = 0;
    else if ((pc & 0xE0000000u) == 0x80000000u) seg = 1;
    else if ((pc & 0xE0000000u) == 0xA0000000u) seg = 2;
    if (seg >= 0) set_word_bit(g_dirty_ram_dispatch_seg_bitmap[seg], phys);
}

const uint32_t* dirty_ram_overlay_entry_pages(void)
{
    if (s_entry_pages_floor != g_overlay_region_floor || s_entry_pages_ram != g_psx_ram_size) {
        std::memset(s_entry_pages, 0, sizeof s_entry_pages);
        // Rounding down includes the page that contains the floor. Page 40 becomes bit 8 of word
        // 1.
        for (uint32_t page = g_overlay_region_floor >> 12; page < (g_psx_ram_size >> 12); ++page)
            s_entry_pages[page >> 5] |= 1u << (page & 31);
        s_entry_pages_floor = g_overlay_region_floor;
        s_entry_pages_ram = g_psx_ram_size;
    }
    return s_entry_pages;
}

// Acts only when control crosses from outside the overlay region into it. Returns 1 when the
// loader ran native code for pc; otherwise 0, with the entry counted and noted.
int32_t dirty_ram_overlay_entry(CPUState* cpu, uint32_t from, uint32_t pc, int32_t native)
{
    if (!g_overlay_loader_installed) return 0;
    const uint32_t* pages = dirty_ram_overlay_entry_pages();
    if (!interp_page_marked(pages, pc) || interp_page_marked(pages, from)) return 0;
    if (native && g_setup_services.overlay_loader_call_native(cpu, pc)) return 1;
    ++g_dirty_window_dispatches;
    dirty_ram_note_dispatch_entry(pc);
    return 0;
}

// Runs guest code from pc until control leaves the interpreter's reach. Returns 1 when the
// dispatch was handled, with cpu->pc as the next address or 0, and returns 0 when the caller has
// to run pc by other means. Overlay libraries and mods get the first chance, then a poll for
// interrupts, and then the instruction loop. return_pc is the address at which the caller expects
// control back; 0 switches that test off.
int32_t dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t return_pc)
{
    // The limit itself is still allowed: with the default of 256, depth 257 is the first to trip
    // the guard.
    if (!s_rec_guard && g_psx_dispatch_depth > recursion_limit()) {
        s_rec_guard = true;
        psx_fatal_halt("dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + "
                       "dirty_block cycle for the recursing PC)");
    }
    fntrace_maybe_mark_game_started(cpu, pc);
    if (pc == 0x8001A954u) per_frame_note(s_dispatch_954);
    if (pc == 0x80046264u) per_frame_note(s_dispatch_46264);

    const DispatchFrame frame{g_dirty_interp_active, g_exec_phase};
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    const uint32_t phys = phys29(pc);

    // The sentinel marks the end of an exception handler and is not code to run. Outside an
    // exception, a recorded asynchronous resume address takes the place of the zero pc.
    if (pc == SENTINEL) {
        ++g_sentinel_reach_dirty;
        if (!psx_get_in_exception()) ++g_sentinel_reach_traps;
        g_sentinel_reach_async = g_async_rfe_resume_pc;
        cpu->pc = 0;
        if (psx_get_in_exception()) psx_exception_longjmp();
        if (g_async_rfe_resume_pc) {
            ++g_async_rfe_fire_count;
            cpu->pc = g_async_rfe_resume_pc;
        }
        return finish(cpu, frame, pc, nullptr);
    }

    // Inside a forced span the overlay loader, mods and per-address statistics are bypassed, so
    // the range is really interpreted.
    const bool in_span = g_dirty_span_lo <= phys && phys < g_dirty_span_hi;
    const uint32_t off = ram_offset(phys);
    FirstPassLog fp;
    if (!in_span) {
        const bool candidate_area = phys < KERNEL_END || phys >= g_overlay_region_floor || dirty_ram_is_dirty(phys);
        if (g_setup_services.overlay_fp_enabled() && candidate_area && g_setup_services.overlay_loader_is_candidate(phys)) {
            // The registers are captured before the loader runs, because the log needs the state
            // from before as well as after.
            g_setup_services.overlay_regs_snap(&fp.before, cpu);
            if (g_setup_services.overlay_loader_dispatch(cpu, pc)) {
                g_setup_services.overlay_fp_log(pc, &fp.before, cpu, 1);
                return finish(cpu, frame, pc, nullptr);
            }
            // The loader declined, so the log entry is written by finish(), once interpretation
            // has produced the registers to compare.
            fp.armed = true;
        } else if (g_setup_services.overlay_loader_dispatch(cpu, pc)) {
            return finish(cpu, frame, pc, nullptr);
        }
    }

    if (!in_span && !dirty_ram_is_dirty(phys)) {
        // A clean address is interpreted only inside RAM, either from the overlay floor upwards or
        // between the kernel and the text image, and only if its first word looks like an
        // instruction. Anything else goes back to the caller untouched.
        const bool window = off < memory_get_ram_bytes() &&
                            (off >= g_overlay_region_floor || (off >= KERNEL_END && off < g_text_image_lo));
        if (!window || !dirty_ram_word_looks_decodable(fetch_word(pc))) {
            g_dirty_interp_active = frame.saved_active;
            g_exec_phase = frame.saved_phase;
            return 0;
        }
        dirty_ram_mark_executable_range(off, 4);
    }

    DirtyPcEntry* row = nullptr;
    // True from offset 0x10000 upwards. An entry below that leaves the loop at its first control
    // transfer.
    const bool entry_above_kernel = off > 0xFFFF;
    if (!in_span) {
        if (phys < KERNEL_END || phys >= g_overlay_region_floor || dirty_ram_is_dirty(phys)) ++g_dirty_window_dispatches;
        g_unsupported_seen = 0;
        if (mod_takes(cpu, pc)) return finish(cpu, frame, pc, nullptr);
        row = pc_table_row(pc, phys);
        if (row) ++row->hits;
        dirty_ram_note_dispatch_entry(pc);
        // hits counts each dispatch of the address, while entries leaves out those that merely
        // continue the preceding interpreted block. The checksum and return address are refreshed
        // only on such real entries.
        if (row && pc != g_dirty_interp_chain_target) {
            ++row->entries;
            uint32_t crc_flag = 0;
            row->resident_crc = g_setup_services.psx_overlay_resident_crc_at(phys, &crc_flag);
            row->crc_flag = (uint8_t)crc_flag;
            row->entry_ra = cpu->gpr[31];
        }
    }
    // Cleared at once, so a chain target can match only the dispatch directly after the block that
    // set it.
    g_dirty_interp_chain_target = 0;

    if (entry_poll_on()) {
        const bool ready = interrupt_ready(cpu);
        bool poll;
        // A pending deferred switch is polled for at each entry outside an exception. Otherwise a
        // ready interrupt polls at once, and without one only every 64th counted entry does.
        if (psx_defer_switch_pending())
            poll = ready || !psx_get_in_exception();
        else
            poll = ready || (++g_dirty_interp_entry_poll % 64) == 0;
        if (poll) {
            // The guest state must name this entry as the current address before an interrupt can
            // be taken here.
            cpu->pc = pc;
            g_dirty_last_pump_insns = g_dirty_ram_insns_run;
            psx_check_interrupts_at(cpu, pc);
            if (cpu->pc == 0) cpu->pc = pc;
            // The interrupt check moved control elsewhere. No instruction of this block has run,
            // so the new address is handed back as a continuation.
            if (phys29(cpu->pc) != phys) {
                ++g_dirty_ram_blocks_run;
                g_dirty_interp_chain_target = cpu->pc;
                return finish(cpu, frame, pc, &fp);
            }
        }
    }

    // The interpreter loop. A stop left over from an earlier dispatch must not
    // be taken for this one's (a forced span skips the clear above).
    g_unsupported_seen = 0;
    const uint32_t entry_ra = cpu->gpr[31], entry_sp = cpu->gpr[29];
    uint64_t i = 0;
    uint32_t cur = pc;
    // The entry's own page, when dirty, needs no second look before the run starts.
    uint32_t dirty_page = dirty_ram_is_dirty(phys) ? phys >> 12 : 0xFFFFFFFFu;
    auto hand_back = [&](bool chain) {
        ++g_dirty_ram_blocks_run;
        // i counts the instructions before the current one, so the current one is added here.
        if (row) row->insns += i + 1;
        if (chain) g_dirty_interp_chain_target = cpu->pc;
        return finish(cpu, frame, pc, &fp);
    };
    // Interpreted code may enter the game itself. Its pages stop being dirty
    // then, so the page last found dirty is looked at again.
    auto note_game_entry = [&](uint32_t at) {
        fntrace_maybe_mark_game_started(cpu, at);
        if (!fntrace_game_start_awaited()) dirty_page = 0xFFFFFFFFu;
    };
    const bool ref_timing = exec_reference_timing_active();
    for (;;) {
        uint32_t next = cur + 4;
        // Zero means that execution goes on at next. A nonzero result means that the instruction
        // put its destination in cpu->pc.
        int32_t r;
        uint32_t word;
        if (interp_fast_path_ready(ref_timing)) {
            // Code on a page already found dirty runs on without coming back
            // here while this loop would only continue (and pump a quiet check).
            const bool known_page = (phys29(cur) >> 12) == dirty_page && phys29(cur) >= KERNEL_END;
            InterpRunLimits limits{1, return_pc, INTERP_TRANSFERS_NONE, 0, i, nullptr};
            if (known_page) {
                // The run may use only what is left of the instruction guard, so a fast run cannot
                // carry i past it.
                limits.limit = uint32_t(INSN_GUARD - i);
                // Until the game starts, every jump comes back here so its entry is seen.
                if (entry_above_kernel && !fntrace_game_start_awaited()) limits.transfers = INTERP_TRANSFERS_DIRTY_PAGE;
            }
            InterpRun run;
            interp_run_fast(cpu, cur, limits, &run);
            // The last instruction of the run is left for the increment at the loop's end: five
            // instructions starting from i = 0 give 4 here and 5 there.
            i += run.executed - 1;
            cur = run.pc;
            next = run.next;
            r = run.result;
            word = run.word;
        } else {
            word = ref_timing ? interp_fetch_instruction(cur) : interp_ram_word(cur);
            r = exec_one_fetched_known_mode(cpu, cur, word, &next, ref_timing);
        }
        if (g_unsupported_seen) {
            // Nothing has been executed yet, so the caller can still treat this address as not
            // handled.
            if (i == 0) {
                g_dirty_interp_active = frame.saved_active;
                g_exec_phase = frame.saved_phase;
                return 0;
            }
            ++g_dirty_ram_unsupported_midblock;
            g_dirty_ram_last_unsupported = {pc, entry_ra, entry_sp, i, g_unsupported_pc, g_unsupported_insn,
                                            g_unsupported_reason};
            // Earlier instructions have already changed guest state, so the dispatch can no longer
            // be declined. It ends with a zero pc, and the details are kept in the record above.
            cpu->pc = 0;
            return finish(cpu, frame, pc, &fp);
        }
        ++g_dirty_ram_insns_run;
        // The mask ignores the lowest bit of the register field, so this matches MTC0 to both SR
        // (12) and CAUSE (13). Either write can make a software interrupt due.
        if ((word & 0xFFE0F000u) == 0x40806000u) {
            const uint32_t sr = cpu->cop0[cop0::SR];
            // The enable bits in SR and the request bits in CAUSE share positions, so one AND
            // finds a request that is both raised and enabled.
            if ((sr & cop0::SR_IEC) && (sr & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW)) {
                software_interrupt_pump(cpu, r == 0 ? (next ? next : cur + 4) : cpu->pc);
                // The interrupt led somewhere other than the next instruction, so the loop must
                // not run on from here.
                if (r == 0 && cpu->pc != next) return hand_back(true);
            }
        }

        if (r == 0) {
            // A fast run hands back a jump it did not follow as its next address.
            if (fntrace_game_start_awaited()) [[unlikely]]
                note_game_entry(next);
            // Control is back where the caller waits. An interrupt may be taken at this boundary,
            // and if that leaves pc at zero, the return address is put back.
            if (return_pc && next == return_pc) {
                cpu->pc = return_pc;
                dirty_ram_pump_at(cpu, return_pc, SITE_RETURN_ADDRESS);
                if (g_psx_call_bail) return hand_back(false);
                if (cpu->pc == 0) {
                    cpu->pc = return_pc;
                    ++g_async_rfe_fire_count;
                }
                return hand_back(true);
            }
            const uint32_t nphys = phys29(next);
            // Leaves the interpreter at the end of a patched kernel range when the code after it
            // may run natively. A load still in its delay keeps interpretation going, so that it
            // lands first.
            if (!dirty_ram_ld_delay_armed() && nphys < KERNEL_END && psx_kernel_patch_range_ends_at(nphys) &&
                psx_kernel_bless_dispatchable(nphys)) {
                cpu->pc = next;
                ++g_dirty_ram_native_handoffs;
                return hand_back(true);
            }
            // The test against the remembered page spares a lookup while code stays on one dirty
            // page.
            if ((nphys >> 12) == dirty_page || dirty_ram_is_dirty(nphys)) {
                dirty_page = nphys >> 12;
                cur = next;
            } else {
                // The next address is on a clean page, so it is published and handed back for
                // native dispatch.
                cpu->pc = next;
                g_diag_services.psx_publish_note(10, next, pc);
                dirty_ram_pump_at(cpu, next, SITE_STATIC_CODE);
                if (!g_psx_call_bail && cpu->pc == 0) cpu->pc = next;
                return hand_back(!g_psx_call_bail);
            }
        } else {
            if (g_psx_call_bail) return hand_back(false);
            if (g_rfe_escape_pending) psx_rfe_escape_check(cpu);
            // Read after the escape check, which may have changed pc.
            const uint32_t target = cpu->pc;
            if (target) {
                dirty_ram_pump_at(cpu, target, SITE_CONTROL_TRANSFER);
                if (g_psx_call_bail) return hand_back(false);
                if (cpu->pc == 0) {
                    cpu->pc = target;
                    ++g_async_rfe_fire_count;
                }
                // An interrupt sent control to another address, which the caller has to dispatch.
                if (phys29(cpu->pc) != phys29(target)) return hand_back(true);
                if (psx_defer_switch_pending() && !psx_get_in_exception()) return hand_back(true);
            }
            const uint32_t t = cpu->pc;
            if (fntrace_game_start_awaited()) [[unlikely]]
                note_game_entry(t);
            const uint32_t toff = ram_offset(phys29(t));
            const uint32_t tphys = phys29(t);
            const bool target_dirty = (tphys >> 12) == dirty_page || dirty_ram_is_dirty(tphys) ||
                                      (g_dirty_span_lo <= tphys && tphys < g_dirty_span_hi);
            // The loop follows a transfer only if the block began above the kernel and the target
            // is nonzero, above the kernel, dirty or inside the forced span, and not the return
            // address.
            if (t == return_pc || t == 0 || !entry_above_kernel || toff < KERNEL_END || !target_dirty)
                return hand_back(true);
            if (g_overlay_loader_installed && g_setup_services.overlay_loader_is_candidate(phys29(t)) &&
                g_setup_services.overlay_loader_dispatch(cpu, t)) {
                ++g_dirty_ram_native_handoffs;
                ++g_dirty_ram_blocks_run;
                // The overlay has already run and set its own pc. No chain target is set, so the
                // next dispatch counts as a real entry.
                return finish(cpu, frame, pc, &fp);
            }
            if (mod_takes(cpu, t)) {
                ++g_dirty_ram_native_handoffs;
                return hand_back(true);
            }
            cur = t;
            dirty_page = phys29(t) >> 12;
            // Tested only after a control transfer, so the debug server is polled when a transfer
            // falls on a multiple of 4096 instructions.
            if (((i + 1) & 4095) == 0) {
                g_diag_services.debug_server_poll();
                g_diag_services.debug_server_wait_if_paused();
            }
        }

        // A block that never leaves the loop is cut off here. cur has not run yet, so the next
        // dispatch resumes exactly there, and loads in flight are landed before interrupts are
        // checked.
        if (++i >= INSN_GUARD) {
            ++g_dirty_ram_guard_yields;
            g_dirty_ram_guard_reason = "instruction guard";
            g_dirty_ram_last_unsupported.pc = cur;
            g_dirty_ram_last_unsupported.insn = fetch_word(cur);
            cpu->pc = cur;
            if (row) row->insns += INSN_GUARD;
            if (g_dirty_ram_insns_run - g_dirty_last_pump_insns >= PUMP_GAP) {
                dirty_ram_ld_delay_flush(cpu);
                dirty_ram_pump_at(cpu, cur, SITE_GUARD);
                if (cpu->pc == 0) cpu->pc = cur;
            }
            ++g_dirty_ram_blocks_run;
            g_dirty_interp_chain_target = cpu->pc;
            return finish(cpu, frame, pc, &fp);
        }
    }
}

// Interprets the code from start up to end, even where native code exists, while functions called
// from inside the span run through normal dispatch. Returns 1 when control arrives at end;
// otherwise 0, with the reason kept for dirty_ram_span_last_failure.
int32_t dirty_ram_run_span(CPUState* cpu, uint32_t start, uint32_t end, uint64_t budget)
{
    const uint64_t insns_start = g_dirty_ram_insns_run;
    auto fail = [&](uint32_t reason, uint32_t pc) {
        s_span_failure = {reason, pc, start, end, cpu ? cpu->gpr[31] : 0, cpu ? cpu->pc : 0,
                          g_dirty_ram_insns_run - insns_start};
        // The span bounds are cleared on failure as well, or each later span request would be
        // refused as nested.
        g_dirty_span_lo = g_dirty_span_hi = 0;
        return 0;
    };
    // Spans cannot nest, both ends must lie in one address segment, in order and aligned to a
    // word. Such a refusal has reason 6 and leaves the bounds alone, as they may belong to a
    // running span.
    if (!cpu || g_dirty_span_lo || g_dirty_span_hi || (start >> 29) != (end >> 29) || phys29(start) > phys29(end) ||
        (start & 3) || (end & 3)) {
        s_span_failure = {6, start, start, end, 0, 0, 0};
        return 0;
    }
    g_dirty_span_lo = phys29(start);
    g_dirty_span_hi = phys29(end);
    cpu->pc = start;
    // An empty span succeeds without executing anything.
    if (start == end) {
        g_dirty_span_lo = g_dirty_span_hi = 0;
        return 1;
    }
    for (;;) {
        const uint32_t pc = cpu->pc, ra = cpu->gpr[31];
        if (pc == 0) return fail(1, pc);
        if (g_psx_call_bail) return fail(3, pc);
        const uint32_t p = phys29(pc);
        if (g_dirty_span_lo <= p && p < g_dirty_span_hi) {
            // The budget is checked between dispatches, so one dispatch can overshoot it.
            if (g_dirty_ram_insns_run - insns_start > budget) return fail(4, pc);
            if (!dirty_ram_dispatch(cpu, pc, end)) return fail(5, pc);
            if (cpu->pc == end) break;
            continue;
        }
        // A call puts the address after its delay slot in register 31, so the call itself sits 8
        // bytes earlier: a return address of 0x80020010 points to a call at 0x80020008.
        const uint32_t call_site = phys29(ra - 8);
        const uint32_t w = fetch_word(ra - 8);
        const bool via_call = (g_dirty_span_lo <= call_site && call_site < g_dirty_span_hi) &&
                              (end == ra || (g_dirty_span_lo <= phys29(ra) && phys29(ra) < g_dirty_span_hi)) &&
                              (mips::op(w) == mips::JAL || (mips::op(w) == mips::SPECIAL && mips::funct(w) == mips::JALR));
        // Leaving the span is accepted only through a JAL or JALR inside it that returns into the
        // span or to its end. A plain jump out fails with reason 2.
        if (!via_call) return fail(2, pc);
        // Zeroed so the result can be judged afterwards: 0 or the return address means that the
        // function returned normally, and anything else is reason 7.
        cpu->pc = 0;
        psx_dispatch_call(cpu, pc, ra);
        if (g_psx_call_bail) return fail(3, pc);
        if (cpu->pc != 0 && cpu->pc != ra) return fail(7, pc);
        cpu->pc = ra;
        // The call was the last thing in the span, so its return completes the run.
        if (ra == end) break;
    }
    g_dirty_span_lo = g_dirty_span_hi = 0;
    return 1;
}

void dirty_ram_span_last_failure(SpanFailure* out)
{
    if (out) *out = s_span_failure;
}

int32_t dirty_ram_interp_is_active(void) { return g_dirty_interp_active; }
int32_t psx_exec_phase(void) { return g_exec_phase; }

const DirtyPcEntry* dirty_ram_pc_table(void) { return s_pc_table; }

// Scans the whole table, because the hash depends on the full pc and only the physical address is
// known here.
const DirtyPcEntry* dirty_ram_pc_table_find(uint32_t phys)
{
    if (!s_pc_table) return nullptr;
    for (uint32_t k = 0; k < DIRTY_PC_TABLE_ROWS; ++k)
        if (s_pc_table[k].phys == phys) return &s_pc_table[k];
    return nullptr;
}

namespace {
DirtyBootPhaseRecord s_boot_phase{};
}  // namespace

void dirty_ram_pc_table_game_load(void)
{
    // Only the first call takes the snapshot; later ones leave the boot figures untouched.
    if (s_boot_phase.closed) return;
    g_diag_services.psx_interp_preload_close();
    s_boot_phase.blocks_run = g_dirty_ram_blocks_run;
    s_boot_phase.insns_run = g_dirty_ram_insns_run;
    s_boot_phase.aborts = g_dirty_ram_aborts;
    s_boot_phase.guard_yields = g_dirty_ram_guard_yields;
    s_boot_phase.native_handoffs = g_dirty_ram_native_handoffs;
    if (s_pc_table) {
        for (uint32_t k = 0; k < DIRTY_PC_TABLE_ROWS; ++k) {
            DirtyPcEntry& row = s_pc_table[k];
            if (!row.phys || !row.hits) continue;
            // Region 0 is the kernel, 1 the text image below the overlay floor, and 2 everything
            // else.
            const int region = row.phys < KERNEL_END ? 0
                               : (ram_offset(row.phys) >= g_text_image_lo && ram_offset(row.phys) < g_overlay_region_floor) ? 1
                                                                                                                       : 2;
            ++s_boot_phase.rows[region];
            s_boot_phase.hits[region] += row.hits;
            s_boot_phase.entries[region] += row.entries;
            // The address survives the reset. An emptied row would break the probe sequence of
            // rows placed behind it.
            const uint32_t keep = row.phys;
            row = DirtyPcEntry{};
            row.phys = keep;
        }
    }
    s_boot_phase.frame = (uint32_t)s_frame_count;
    s_boot_phase.closed = 1;
}

// The caller's buffer must have room for a whole DirtyBootPhaseRecord. Before the game load the
// copied record still has closed at 0.
void* dirty_ram_pc_table_preload(void* out)
{
    if (!out) return nullptr;
    std::memcpy(out, &s_boot_phase, sizeof s_boot_phase);
    return out;
}

int32_t dirty_ram_re954_json(char* buf, int32_t size)
{
    if (!buf || size <= 0) return 0;
    int n = 0;
    const struct {
        const char* name;
        const PerFrameRecord* r;
    } recs[] = {{"reentry_interp_8001A954", &s_reentry_954},
                {"dispatch_8001A954", &s_dispatch_954},
                {"dispatch_80046264", &s_dispatch_46264}};
    for (const auto& rec : recs) {
        const PerFrameRecord& r = *rec.r;
        n += std::snprintf(buf + n, size - n,
                           "  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[",
                           rec.name, r.max_per_frame, r.cur_frame, r.cur_count);
        // snprintf returns the length it wanted to write, so reaching size means the text was cut
        // off. The result is then the number of characters that fit before the terminator.
        if (n >= size) return size - 1;
        const uint64_t count = r.ring_count < 32 ? r.ring_count : 32;
        // Stops adding items when fewer than 96 bytes remain, which is more than the longest item
        // needs. Older frames are thus kept in preference to newer ones.
        for (uint64_t k = 0; k < count && size - n >= 96; ++k) {
            // Goes from the oldest kept frame to the newest: after 40 finished frames it starts at
            // slot 8 and wraps around.
            const auto& it = r.ring[(r.ring_count - count + k) % 32];
            n += std::snprintf(buf + n, size - n, "%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", k ? "," : "", it.frame,
                               it.count, (unsigned long long)it.cycle);
        }
        n += std::snprintf(buf + n, size - n, "]},\n");
        if (n >= size) return size - 1;
    }
    return n;
}


}  // extern "C"
