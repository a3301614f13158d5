// Runtime side of recompiled guest code: the dispatch loop of a native BIOS
// backend, the lookup from guest address to native function, and the slow
// paths generated code calls (interrupt checks after control transfers,
// instructions the interpreter runs, calls into code that has no native
// function). Only this file and lumivane_native.h see runtime headers.
#include "toolkit/runtime/lumivane_native.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/hle/bios_hle.h"
#include "runtime/hle/boot_rom_backend.h"
#include "runtime/hw/clock.h"
#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/diag_services.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/bus/text_services.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/bus/hash.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/bus/mmio.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/load_timing.h"
#include "runtime/bus/lockstep.h"
#include "runtime/cpu/lockstep_shadow.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/immediate_sites.h"

namespace {

constexpr uint32_t kSiteControlTransfer = dirty_dispatch::SITE_CONTROL_TRANSFER;
constexpr uint32_t kMaxTables = 16;

struct Slot {
    uint32_t pc;
    LvFn fn;
};

// The pages where some table has a function: interpreted code runs on until
// it jumps to one of them. A game's RAM pages count only while its code may
// run there (see entry_pages()): a fast run stopped at every jump into code
// that can only be interpreted costs more than the native code ever saves.
uint32_t s_native_pages[INTERP_PAGE_BITS / 32];
constexpr uint32_t kRamPageWords = 64;
uint32_t s_game_ram_pages[kRamPageWords];
uint32_t s_entry_pages[INTERP_PAGE_BITS / 32];
uint32_t s_pages_gen = 1;

// One table's guest addresses in an open-addressing hash.
struct Index {
    const LvTable* table = nullptr;
    std::vector<Slot> slots;
    uint32_t mask = 0;

    void build(const LvTable* t, bool game)
    {
        table = t;
        ++s_pages_gen;
        uint32_t size = 16;
        while (size < t->count * 2u) size <<= 1;
        slots.assign(size, Slot{0, nullptr});
        mask = size - 1;
        for (uint32_t i = 0; i < t->count; ++i) {
            const uint32_t page = (t->entries[i].pc & 0x1FFFFFFFu) >> 12;
            if (game && (page >> 5) < kRamPageWords)
                s_game_ram_pages[page >> 5] |= 1u << (page & 31);
            else
                s_native_pages[page >> 5] |= 1u << (page & 31);
            uint32_t h = hash(t->entries[i].pc);
            while (slots[h].fn && slots[h].pc != t->entries[i].pc) h = (h + 1) & mask;
            slots[h] = Slot{t->entries[i].pc, t->entries[i].fn};
        }
    }
    uint32_t hash(uint32_t pc) const { return ((pc >> 2) * 0x9E3779B1u >> 7) & mask; }
    LvFn find(uint32_t pc) const
    {
        if (!table) return nullptr;
        for (uint32_t h = hash(pc);; h = (h + 1) & mask) {
            const Slot& s = slots[h];
            if (!s.fn) return nullptr;
            if (s.pc == pc) return s.fn;
        }
    }
};

Index s_game[kMaxTables];
uint32_t s_game_count = 0;
Index s_bios[kMaxTables];
uint32_t s_bios_count = 0;
const Index* s_active = nullptr;

int s_native_setting = -1;
int s_ram_native = -1;

bool env_off(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] == '0';
}

bool env_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

bool native_setting()
{
    if (s_native_setting < 0) s_native_setting = env_off("PSX_NATIVE") ? 0 : 1;
    return s_native_setting;
}

bool ram_native()
{
    if (s_ram_native < 0) s_ram_native = !env_on("PSX_FORCE_INTERP") && !env_on("PSX_SHELLWIN_INTERP");
    return s_ram_native;
}

// Native code charges the interpreter's own cycles only in the plain timing
// mode; every other mode (reference timing, scaled or stepped clock, lockstep,
// hooks on every instruction) runs the interpreter.
bool mode_allows(CPUState* cpu)
{
    if (!native_setting()) return false;
    if (exec_reference_timing_active() || g_precise_mode || g_ls_replay_active || (g_ls_mode && !g_ls_native_recording) ||
        g_ds_recording)
        return false;
    if (g_psx_gcs_recip_q16 != cycle_scale::ONE_Q16 || g_event_step_conservative || g_psx_cyc_local_acc ||
        g_psx_cyc_bb_defer > 0)
        return false;
    if (g_psx_cpu_step_boundary_callback || g_input_instruction_histogram_active || g_pgxp_active) return false;
    if (g_psx_mod_instruction_hooks || g_psx_mod_immediate_live || g_psx_mod_function_entry_hooks) return false;
    if (!psx_icache_enabled() || !psx_load_timing_plain_ram()) return false;
    return psx_irq_refresh_cause_ip2() == &cpu->cop0[cop0::CAUSE];
}

// Which text pages of the reference image every registered program's own
// code bytes equal, so that a program's native code never runs over another
// program's code at its addresses. Worked out again for each reference image.
// Each 4 KiB page's share of a table's code bytes, in order: f(pos, end,
// crc) with the CRC-32 the toolkit recorded for it, until f gives false.
template <class F>
void each_text_page(const LvTable* table, F&& f)
{
    const uint32_t lo = table->text_lo & 0x1FFFFFFFu, hi = lo + table->text_size;
    for (uint32_t pos = lo, n = 0; table->text_page_crcs && pos < hi; ++n) {
        const uint32_t end = std::min((pos & ~0xFFFu) + 0x1000u, hi);
        if (!f(pos, end, table->text_page_crcs[n])) return;
        pos = end;
    }
}

void refresh_module_text()
{
    std::memset(lv_mod_text_bitmap, 0, sizeof lv_mod_text_bitmap);
    lv_mod_text_image = text_ref_image;
    if (!text_ref_image) return;
    uint32_t conflict[64] = {};
    for (uint32_t t = 0; t < s_game_count; ++t) {
        const LvTable* table = s_game[t].table;
        if (table->flavor != LV_FLAVOR_RAM || !table->count) continue;
        uint32_t differ = 0;
        if ((table->text_lo & 0x1FFFFFFFu) + table->text_size <= psxmem::RAM_WINDOW) {
            each_text_page(table, [&](uint32_t pos, uint32_t end, uint32_t crc) {
                const uint32_t page = (pos & g_psx_ram_mask) >> 12, word = page >> 5, bit = 1u << (page & 31);
                const bool same = pos >= text_ref_lo && end <= text_ref_hi &&
                                  crc32_compute(text_ref_image + (pos - text_ref_lo), end - pos) == crc;
                if (same && !(conflict[word] & bit)) {
                    lv_mod_text_bitmap[word] |= bit;
                } else {
                    conflict[word] |= bit;
                    lv_mod_text_bitmap[word] &= ~bit;
                    ++differ;
                }
                return true;
            });
        }
        if (!table->text_page_crcs || !table->text_size) {
            std::printf("lumivane: native code %s carries no copy of its code bytes; it runs interpreted\n",
                        table->stem);
        } else if (differ) {
            std::printf("lumivane: native code %s was compiled from other code than this program's on %u of its "
                        "pages; they run interpreted\n",
                        table->stem, differ);
        }
    }
}

// RAM code at phys belongs to a page where the native code was compiled from
// the very bytes the reference image holds.
bool module_text_ok(uint32_t phys)
{
    if (lv_mod_text_image != text_ref_image) refresh_module_text();
    const uint32_t page = (phys & g_psx_ram_mask) >> 12;
    return (lv_mod_text_bitmap[page >> 5] >> (page & 31)) & 1u;
}

void refresh_watch()
{
    // Idle skip sees a wait loop at its back branch; only store-counter loops,
    // which may branch inside, need every check.
    lv_watch.loops = psx_idle_skip_is_enabled() ? 1u : 0u;
    lv_watch.always = lv_watch.loops && psx_idle_skip_watches_every_check() ? 1u : 0u;
    // A mod's function override runs where interpreted code calls the
    // function: native callers would pass it by, so the game's code is
    // interpreted while one is armed.
    const int32_t ram_on = ram_native() && !g_psx_func_override_hook ? 1 : 0;
    if (!ram_on && lv_ram_native_on && ram_native() && s_game_count)
        std::printf("lumivane: a mod overrides game functions; the game's code runs interpreted\n");
    lv_ram_native_on = ram_on;
}

inline uint32_t phys29(uint32_t a) { return a & 0x1FFFFFFFu; }

// The BIOS call vector or shell entry the BIOS HLE layer is asked about at
// pc, 0 for none: only while its hook is installed.
uint32_t hle_vector(uint32_t pc)
{
    if (!g_psx_bios_hle_hook) return 0;
    const uint32_t phys = phys29(pc);
    if (phys == 0xA0u || phys == 0xB0u || phys == 0xC0u) return phys;
    return psx_bios_image.shell_entry_phys && phys == psx_bios_image.shell_entry_phys ? phys : 0;
}

// Whether the active BIOS's native function at pc may run: not where the
// BIOS HLE layer is still to be asked (hle_asked: it was, and left the call
// to the BIOS code); at a RAM address, where the boot copied it, only while
// kernel bless finds that copy equal to the ROM.
bool bios_body_runs(uint32_t pc, bool hle_asked)
{
    if (!hle_asked && hle_vector(pc)) return false;
    const uint32_t phys = phys29(pc);
    return phys >= psxmem::RAM_WINDOW || psx_kernel_bless_dispatchable(phys);
}

LvFn lookup(uint32_t pc, bool hle_asked = false)
{
    // A BIOS copy in RAM that no longer runs may have given way to the game's code.
    if (s_active)
        if (LvFn f = s_active->find(pc); f && bios_body_runs(pc, hle_asked)) return f;
    for (uint32_t i = 0; i < s_game_count; ++i) {
        if (LvFn f = s_game[i].find(pc)) return lv_ram_code_ok(pc) ? f : nullptr;
    }
    return nullptr;
}

// The pages a fast interpreted run stops at: every BIOS table's, and a game
// table's RAM pages where its code bytes equal the reference image's (none
// without one, where lv_ram_code_ok never passes). Worked out again when the
// tables or the image change.
const uint32_t* entry_pages()
{
    static uint32_t gen = 0;
    static const uint8_t* image = nullptr;
    static bool ram_on = false, hle_on = false;
    const bool ram = lv_ram_native_on && dirty_ram_text_image_registered();
    if (lv_mod_text_image != text_ref_image) refresh_module_text();
    const bool hle = g_psx_bios_hle_hook != nullptr;
    if (gen != s_pages_gen || image != text_ref_image || ram_on != ram || hle_on != hle) {
        std::memcpy(s_entry_pages, s_native_pages, sizeof s_entry_pages);
        // The call vectors' page: the BIOS HLE layer is asked there.
        if (hle) s_entry_pages[0] |= 1u;
        hle_on = hle;
        if (ram)
            for (uint32_t w = 0; w < kRamPageWords; ++w) s_entry_pages[w] |= s_game_ram_pages[w] & lv_mod_text_bitmap[w];
        gen = s_pages_gen;
        image = text_ref_image;
        ram_on = ram;
    }
    return s_entry_pages;
}

// Instructions a boot ROM fast run may take before the loop looks again.
constexpr uint32_t kBootRunLimit = 4096;

// The included boot ROM's interpreter step, as its backend runs it. A run
// (run_on) goes on fast up to the next control transfer or ret, which the loop
// then follows so that jumps into native code and the game's entry are still
// seen; settling a pending load takes exactly one instruction.
uint32_t boot_step(CPUState* cpu, uint32_t pc, uint32_t ret, bool run_on, uint32_t* last = nullptr)
{
    uint32_t next = pc + 4;
    int32_t r;
    if (last) *last = pc;
    if (run_on && interp_fast_path_ready(exec_reference_timing_active())) {
        InterpRun run;
        // It follows jumps as the interpreted boot ROM does (with its interrupt
        // checks and wait-loop skips), up to one that may reach native code or
        // enter an overlay; until the game starts, every jump comes back so its
        // entry is seen.
        const uint32_t transfers = fntrace_game_start_awaited() ? INTERP_TRANSFERS_NONE : INTERP_TRANSFERS_ANY;
        InterpRunLimits limits{kBootRunLimit, ret, transfers, 1, 0, lv_native_now ? entry_pages() : nullptr};
        if (g_overlay_loader_installed) limits.entry_pages = dirty_ram_overlay_entry_pages();
        interp_run_fast(cpu, pc, limits, &run);
        if (last) *last = run.pc;
        next = run.next;
        r = run.result;
    } else {
        r = exec_one(cpu, pc, &next);
    }
    interp_halt_if_unsupported();
    ++g_dirty_ram_insns_run;
    if (r == 0) return next;
    return lv_after_exec(cpu, LV_FLAVOR_BOOT);
}

// Code without a native function under a RAM backend: dirty RAM goes to the
// dirty-RAM dispatch, anything else is interpreted up to its next transfer.
uint32_t ram_step(CPUState* cpu, uint32_t pc, uint32_t ret)
{
    if (dirty_ram_dispatch(cpu, pc, ret)) return cpu->pc;
    uint32_t next = pc + 4;
    g_unsupported_seen = 0;
    const int32_t r = exec_one(cpu, pc, &next);
    interp_halt_if_unsupported();
    ++g_dirty_ram_insns_run;
    if (r == 0) return next;
    return lv_after_exec(cpu, LV_FLAVOR_RAM);
}

// Runs guest code from pc until control reaches ret (when not 0) or pc 0.
void run(CPUState* cpu, uint32_t pc, uint32_t ret, const Index* bios)
{
    s_active = bios;
    const uint32_t flavor = bios->table->flavor;
    refresh_watch();
    // The instruction or native function that ran last: code entered from it may be an overlay's.
    uint32_t from = 0;
    for (;;) {
        if (pc == 0) {
            cpu->pc = 0;
            return;
        }
        if (ret && pc == ret) {
            cpu->pc = ret;
            return;
        }
        // Code reaches the game's entry through this loop, whether it runs
        // natively or not (the jump there needs no interrupt check).
        if (fntrace_game_start_awaited()) [[unlikely]]
            fntrace_maybe_mark_game_started(cpu, pc);
        // A mod may arm or drop a function override while the game runs.
        if ((lv_ram_native_on != 0) != (ram_native() && !g_psx_func_override_hook)) [[unlikely]]
            refresh_watch();
        // The BIOS HLE layer serves a kernel call (or skips the shell) in place
        // of the BIOS code: the call then returns to its caller.
        const uint32_t vector = hle_vector(pc);
        if (vector) [[unlikely]] {
            cpu->pc = pc;
            if (reinterpret_cast<BiosHleHookFn>(g_psx_bios_hle_hook)(cpu, vector)) {
                pc = cpu->gpr[31];
                continue;
            }
        }
        lv_native_now = mode_allows(cpu) ? 1 : 0;
        if (LvFn fn = lv_native_now ? lookup(pc, vector != 0) : nullptr) {
            cpu->pc = pc;
            fn(cpu, pc);
            from = pc;
            pc = cpu->pc;
            continue;
        }
        if (flavor != LV_FLAVOR_BOOT) {
            pc = ram_step(cpu, pc, ret);
            continue;
        }
        // Interpreted code entering an overlay: the overlay loader may run it natively.
        if (dirty_ram_overlay_entry(cpu, from, pc, lv_native_now)) {
            from = pc;
            pc = cpu->pc;
            continue;
        }
        pc = boot_step(cpu, pc, ret, true, &from);
    }
}

const Index* bios_index(const LvTable* table)
{
    for (uint32_t i = 0; i < s_bios_count; ++i)
        if (s_bios[i].table == table) return &s_bios[i];
    if (s_bios_count == kMaxTables) return nullptr;
    s_bios[s_bios_count].build(table, false);
    return &s_bios[s_bios_count++];
}

// Everything generated code calls, kept in every executable that links this
// file, so that modules built later bind to it.
[[gnu::used]] const void* const kRuntimeExports[] = {
    (const void*)&psx_cycle_count, (const void*)&psx_next_service_cycle, (const void*)&g_psx_cyc_batch,
    (const void*)&psx_advance_cycles, (const void*)&psx_cyc_load_word, (const void*)&psx_cyc_load_half,
    (const void*)&psx_cyc_load_byte, (const void*)&psx_read_word, (const void*)&psx_write_word,
    (const void*)&psx_write_half, (const void*)&psx_write_byte, (const void*)&g_psx_ram, (const void*)&g_psx_ram_mask,
    (const void*)&g_debug_last_store_pc, (const void*)&psx_guest_tty_putchar, (const void*)&g_psx_icache_tv,
    (const void*)&g_psx_icache_active,
    (const void*)&psx_icache_fetch_miss, (const void*)&psx_muldiv_stall, (const void*)&PSX_MULT_TAB24,
    (const void*)&psx_rfe_mark_escape, (const void*)&exec_one, (const void*)&exec_delay_slot,
    (const void*)&dirty_ram_bitmap, (const void*)&text_modified_bitmap, (const void*)&g_text_image_lo,
    (const void*)&g_overlay_region_floor, (const void*)&text_ref_image, (const void*)&text_ref_lo,
    (const void*)&text_ref_hi, (const void*)&g_text_foreign_pages, (const void*)&g_dirty_ram_code_gen,
    (const void*)&fntrace_record, (const void*)&g_guest_store_count, (const void*)&g_psx_track_last_store,
    (const void*)&g_psx_render_pass_active, (const void*)&g_overlay_flush_pending_cycles,
    (const void*)&g_ram_watch_pages, (const void*)&g_ram_watch_all, (const void*)&g_fntrace_hot,
    (const void*)&lv_fn_entry_slow, (const void*)&lv_fn_entry_ram_slow, (const void*)&g_debug_current_func_addr,
    (const void*)&g_psx_bail_flattened, (const void*)&g_fntrace_bail_seen, (const void*)&lv_loop_transfer,
    (const void*)&lv_io_loop_heads,
};

}  // namespace

extern "C" {

LvWatch lv_watch = {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
uint32_t lv_io_loop_heads[16];
uint32_t lv_text_ok_bitmap[64];
uint32_t lv_text_ok_gen;
const uint8_t* lv_text_ok_image;
uint32_t lv_mod_text_bitmap[64];
const uint8_t* lv_mod_text_image;
int32_t lv_ram_native_on = 1;
uint32_t lv_ck_base, lv_ck_len;
int32_t lv_native_now = 0;
uint32_t lv_table_gen = 1;

void lv_watch_init(void)
{
    lv_watch.in_exception = psx_in_exception_flag();
    lv_watch.defer_switch = psx_defer_switch_flag();
    lv_watch.poll_wanted = &g_psx_poll_wanted;
    lv_watch.call_bail = &g_psx_call_bail;
    lv_watch.rfe_pending = &g_rfe_escape_pending;
    std::memset(lv_io_loop_heads, 0, sizeof lv_io_loop_heads);
    refresh_watch();
}

void lv_table_register(const LvTable* table)
{
    if (!table) return;
    ++lv_table_gen;
    for (uint32_t i = 0; i < s_game_count; ++i)
        if (s_game[i].table == table) return;
    if (s_game_count < kMaxTables) s_game[s_game_count++].build(table, true);
    // The pages its code bytes allow are worked out again before they run.
    std::memset(lv_mod_text_bitmap, 0, sizeof lv_mod_text_bitmap);
    lv_mod_text_image = nullptr;
}

void lv_tables_reset(void)
{
    for (Index& i : s_game) i = Index{};
    for (Index& i : s_bios) i = Index{};
    std::memset(s_native_pages, 0, sizeof s_native_pages);
    std::memset(s_game_ram_pages, 0, sizeof s_game_ram_pages);
    ++s_pages_gen;
    s_game_count = s_bios_count = 0;
    s_active = nullptr;
    std::memset(lv_mod_text_bitmap, 0, sizeof lv_mod_text_bitmap);
    lv_mod_text_image = nullptr;
    ++lv_table_gen;
    s_native_setting = s_ram_native = -1;
}

void lv_run_table(CPUState* cpu, uint32_t pc, uint32_t ret, const LvTable* bios)
{
    if (!lv_watch.in_exception) lv_watch_init();
    const Index* idx = bios_index(bios);
    if (!idx) return;
    run(cpu, pc, ret, idx);
}

void lv_dispatch_call_table(CPUState* cpu, uint32_t pc, uint32_t ret, const LvTable* bios)
{
    lv_run_table(cpu, pc, ret, bios);
    if (ret && cpu->pc == ret) cpu->pc = 0;
}

LvFn lv_native_at(uint32_t pc) { return lv_native_now ? lookup(pc) : nullptr; }

LvFn lv_lookup_raw(uint32_t pc)
{
    if (s_active)
        if (LvFn f = s_active->find(pc)) return f;
    for (uint32_t i = 0; i < s_game_count; ++i)
        if (LvFn f = s_game[i].find(pc)) return f;
    return nullptr;
}

void lv_call(CPUState* cpu, uint32_t target, uint32_t ret, uint32_t)
{
    if (!s_active) {
        cpu->pc = target;
        return;
    }
    // Native code entered passes the function-entry hook itself; code that
    // does not run natively is entered here.
    if (g_fntrace_hot && !(mode_allows(cpu) && lookup(target))) fntrace_record(cpu, target);
    run(cpu, target, ret, s_active);
}

int32_t lv_game_text_matches(uint32_t lo, const uint8_t* code, uint32_t size)
{
    lo &= 0x1FFFFFFFu;
    for (uint32_t t = 0; t < s_game_count; ++t) {
        const LvTable* table = s_game[t].table;
        if (table->flavor != LV_FLAVOR_RAM || !table->text_page_crcs || !table->text_size) continue;
        const uint32_t tlo = table->text_lo & 0x1FFFFFFFu;
        if (tlo < lo || uint64_t(tlo) + table->text_size > uint64_t(lo) + size) continue;
        bool same = true;
        each_text_page(table, [&](uint32_t pos, uint32_t end, uint32_t crc) {
            return same = crc32_compute(code + (pos - lo), end - pos) == crc;
        });
        if (same) return 1;
    }
    return 0;
}

int32_t lv_ram_code_ok_slow(uint32_t pc)
{
    const uint32_t phys = phys29(pc);
    // A function of the active BIOS that its generated code calls through
    // this check: code the boot copied into RAM, or the shell's entry.
    if (s_active && (phys < psxmem::RAM_WINDOW || hle_vector(pc)) && s_active->find(pc))
        return bios_body_runs(pc, false) ? 1 : 0;
    if (!lv_ram_native_on || !dirty_ram_text_image_registered()) return 0;
    if (phys >= psxmem::RAM_WINDOW || !module_text_ok(phys)) return 0;
    const uint32_t off = phys & g_psx_ram_mask;
    // A text page the disc load wrote (so marked as written) still holds the
    // reference when no store changed it and its bytes equal the image's.
    const uint32_t page = off >> 12, word = page >> 5, bit = 1u << (page & 31);
    if (off >= text_ref_lo && off < text_ref_hi && off >= g_text_image_lo && off < g_overlay_region_floor &&
        !g_text_foreign_pages && !(text_modified_bitmap[word] & bit) && (dirty_ram_bitmap[word] & bit)) {
        if (lv_text_ok_gen != g_dirty_ram_code_gen || lv_text_ok_image != text_ref_image) {
            std::memset(lv_text_ok_bitmap, 0, sizeof lv_text_ok_bitmap);
            lv_text_ok_gen = g_dirty_ram_code_gen;
            lv_text_ok_image = text_ref_image;
        }
        const uint32_t lo = std::max(page << 12, text_ref_lo), hi = std::min((page + 1) << 12, text_ref_hi);
        if (std::memcmp(g_psx_ram + lo, text_ref_image + (lo - text_ref_lo), hi - lo) == 0) {
            lv_text_ok_bitmap[word] |= bit;
            return 1;
        }
    }
    if (dirty_ram_is_dirty(phys)) return 0;
    return dirty_ram_text_native_ok(off);
}

int32_t lv_pump_needed_slow(const CPUState* cpu, uint32_t flavor)
{
    const uint32_t sr = cpu->cop0[cop0::SR], cause = cpu->cop0[cop0::CAUSE];
    if (lv_watch.always || g_psx_poll_wanted) return 1;
    if (flavor == LV_FLAVOR_RAM && (g_psx_call_bail || g_rfe_escape_pending)) return 1;
    if (sr & cause & 0x300u) return 1;
    if (*lv_watch.defer_switch) return 1;
    if (*lv_watch.in_exception) return (sr & cop0::SR_IEC) != 0;
    if (interrupts_get_stat() & interrupts_get_mask()) return (sr & 0x401u) == 0x401u;
    return 0;
}

// The loop whose last pass idle skip watched, and the device accesses then.
static uint32_t s_watched_head = 0;
static uint64_t s_watched_io = 0;

uint32_t lv_transfer(CPUState* cpu, uint32_t target, uint32_t flavor)
{
    if (flavor == LV_FLAVOR_BOOT) {
        cpu->pc = target;
        if (target == 0) return 0;
        // The boot ROM enters the game's program by a jump, as its interpreted backend sees it. The jump
        // has finished, so a state may be saved or loaded here.
        fntrace_maybe_mark_game_started(cpu, target);
        dirty_ram_pump_at(cpu, target, kSiteControlTransfer);
        if (cpu->pc == 0) cpu->pc = target;
        return cpu->pc;
    }
    // As the dirty-RAM loop treats a control transfer.
    cpu->pc = target;
    if (g_psx_call_bail) return 0;
    if (g_rfe_escape_pending) psx_rfe_escape_check(cpu);
    if (target == 0) return 0;
    dirty_ram_pump_at(cpu, target, kSiteControlTransfer);
    if (g_psx_call_bail) return 0;
    if (cpu->pc == 0) {
        cpu->pc = target;
        ++g_async_rfe_fire_count;
    }
    if (phys29(cpu->pc) != phys29(target)) return 0;
    if (psx_defer_switch_pending() && !psx_get_in_exception()) return 0;
    return cpu->pc;
}

uint32_t lv_loop_transfer(CPUState* cpu, uint32_t target, uint32_t head, uint32_t branch, uint32_t flavor)
{
    // A check made only for idle skip is a quiet one unless its skip brought
    // an interrupt: then, and for any other reason to check, the full transfer.
    if (lv_pump_needed_slow(cpu, flavor) || LV_LOAD_IN_FLIGHT(cpu)) return lv_transfer(cpu, target, flavor);
    if (target == head && head == s_watched_head && g_mmio_access_count != s_watched_io) {
        // A pass that read a device register: every pass of this stay in the
        // loop reads the same one (its load addresses stay), so idle skip never
        // takes it. Its checks are left to need alone from now on, its exit
        // too: what runs unwatched lies between a watched loop's exit and the
        // next watched loop, which starts its watch afresh.
        lv_io_loop_heads[(head >> 2) & 15u] = head;
        s_watched_head = 0;
        psx_idle_skip_reset_observation();
        cpu->pc = target;
        lv_wait_loop(cpu, head, branch);
        return target;
    }
    if (!psx_check_interrupts_quiet_at(cpu, target)) return lv_transfer(cpu, target, flavor);
    cpu->pc = target;
    g_dirty_last_pump_insns = g_dirty_ram_insns_run;
    s_watched_head = target == head ? head : 0;
    s_watched_io = g_mmio_access_count;
    if (target == head) lv_wait_loop(cpu, head, branch);
    return target;
}

uint32_t lv_after_exec(CPUState* cpu, uint32_t flavor)
{
    const uint32_t pc = cpu->pc;
    if (flavor == LV_FLAVOR_BOOT && pc == 0) return 0;
    return lv_transfer(cpu, pc, flavor);
}

uint32_t lv_settle(CPUState* cpu, uint32_t pc, uint32_t flavor)
{
    return flavor == LV_FLAVOR_BOOT ? boot_step(cpu, pc, 0, false) : ram_step(cpu, pc, 0);
}

uint32_t lv_unsupported(CPUState* cpu, uint32_t pc, uint32_t flavor)
{
    if (flavor == LV_FLAVOR_BOOT) {
        // The included boot ROM's loop halts on it with its own message.
        cpu->pc = pc;
        return 0;
    }
    // As the dirty-RAM loop meets it after the first instruction of a block.
    g_unsupported_seen = 0;
    uint32_t next = pc + 4;
    const int32_t r = exec_one(cpu, pc, &next);
    if (g_unsupported_seen) {
        ++g_dirty_ram_unsupported_midblock;
        g_dirty_ram_last_unsupported = {pc, cpu->gpr[31], cpu->gpr[29], 0, g_unsupported_pc, g_unsupported_insn,
                                        g_unsupported_reason};
        cpu->pc = 0;
        return 0;
    }
    ++g_dirty_ram_insns_run;
    return r ? lv_after_exec(cpu, flavor) : next;
}

uint32_t lv_sw_pump(CPUState* cpu, uint32_t next)
{
    cpu->pc = next;
    const uint32_t saved = g_dirty_safe_resume_pc;
    g_dirty_safe_resume_pc = next;
    dirty_ram_ld_delay_flush(cpu);
    psx_check_interrupts(cpu);
    g_dirty_safe_resume_pc = saved;
    return cpu->pc;
}

void lv_fn_entry_slow(CPUState* cpu, uint32_t pc, LvCtx* kx)
{
    lv_flush_slow(&kx->cyc, &kx->pq, &kx->lim);
    fntrace_record(cpu, pc);
    kx->pq = 2;
    kx->sg = 2;
    kx->hk = LV_HOOKS();
    lv_ck_len = 0;
}

int32_t lv_fn_entry_ram_slow(CPUState* cpu, uint32_t pc, LvCtx* kx)
{
    const uint32_t gen = g_dirty_ram_code_gen;
    lv_fn_entry_slow(cpu, pc, kx);
    return gen == g_dirty_ram_code_gen || lv_ram_code_ok(pc);
}

void lv_native_reset_settings(void)
{
    s_native_setting = -1;
    s_ram_native = -1;
    lv_watch_init();
}

int32_t lv_register_linked(const char* boot_rom_path)
{
    lv_watch_init();
    int32_t native_boot = 0;
    bool boot_done = false;
    const BiosBackend* linked_boot = nullptr;
    for (const LvModuleDesc* const* p = lv_linked_modules; *p; ++p) {
        const LvModuleDesc& d = **p;
        if (d.init) d.init();
        if (!d.backend) {
            lv_table_register(d.table);
            continue;
        }
        // A BIOS backend's dispatch brings its own table.
        const BiosBackend* b = d.backend;
        if (!b->image->bundled) {
            psx_bios_register(b);
            continue;
        }
        // The included boot ROM: native only for the very image it was built from.
        if (!linked_boot) linked_boot = b;
        if (boot_done || !boot_rom_path) continue;
        std::ifstream in(boot_rom_path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() != b->image->size || crc32_compute(bytes.data(), bytes.size()) != b->image->crc32) {
            std::printf("lumivane: included boot ROM %s differs from the one compiled in; it runs interpreted\n",
                        boot_rom_path);
            continue;
        }
        if (!native_setting()) {
            std::printf("lumivane: native code off (PSX_NATIVE=0); the boot ROM runs interpreted\n");
            continue;
        }
        if (psx_bios_register(b)) {
            boot_done = true;
            native_boot = 1;
        }
    }
    // Without a usable image beside it (missing, or not a ROM's size) the
    // build still ships its own BIOS: registered, it lets the launch say the
    // bundled image is missing rather than call the product a setup host.
    if (!native_boot && boot_rom_path && !psx_boot_rom_register(boot_rom_path) && linked_boot)
        psx_bios_register(linked_boot);
    return native_boot;
}

}  // extern "C"
