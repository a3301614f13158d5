/* The one header recompiled guest code includes: the guest CPU context as
   native code sees it, the runtime's exported functions and counters it
   calls, and the small inline pieces every generated function shares.
   Generated code reaches the runtime only through what is declared here. */
#ifndef LUMIVANE_MODULE_H
#define LUMIVANE_MODULE_H

/* Raised whenever what generated code calls here changes shape; generated
   files check it so stale C fails with a clear message, not odd errors. */
#define LV_MODULE_INTERFACE 11

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*LvReadFn)(uint32_t address);
typedef void (*LvWriteFn)(uint32_t address, uint32_t value);

#ifndef LV_HAVE_CPUSTATE
/* Byte for byte the runtime's CPUState; modules address it by offset. */
typedef struct CPUState {
    uint32_t gpr[32];
    uint32_t pc;
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t gte_data[32];
    uint32_t gte_ctrl[32];
    uint8_t reserved0[4];
    LvReadFn read_word;
    LvWriteFn write_word;
    LvReadFn read_half;
    LvWriteFn write_half;
    LvReadFn read_byte;
    LvWriteFn write_byte;
    uint64_t muldiv_ready_cycle;
    uint64_t gte_ready_cycle;
    uint8_t load_stall[33];
    uint8_t load_stall_reg;
    uint8_t load_prev_dest;
    uint8_t load_last_dest;
    uint32_t load_stall_arm;
    uint32_t pending_load_reg;
    uint32_t pending_load_value;
    uint32_t pending_load_active;
    uint8_t reserved1[4];
} CPUState;

#ifndef __cplusplus
_Static_assert(sizeof(CPUState) == 648, "CPUState layout");
_Static_assert(offsetof(CPUState, load_stall) == 592, "CPUState layout");
_Static_assert(offsetof(CPUState, pending_load_active) == 640, "CPUState layout");
#endif

/* The module interface of a native BIOS backend. */
typedef struct BiosImageInfo {
    uint32_t kbless_ram_lo;
    uint32_t kbless_ram_hi;
    uint32_t kbless_rom_off;
    uint32_t shell_entry_phys;
    uint32_t deliver_event_ret;
    uint32_t size;
    uint32_t crc32;
    uint32_t image_wordsum;
    const char* sha256;
    const char* image_id;
    uint32_t bundled;
    uint32_t reserved;
} BiosImageInfo;

typedef struct BiosBackend {
    const BiosImageInfo* image;
    void (*dispatch)(CPUState* cpu, uint32_t pc);
    void (*dispatch_call)(CPUState* cpu, uint32_t pc, uint32_t return_address);
    const void* kernel_bodies;
    uint32_t kernel_body_count;
    const void* kernel_patch_ranges;
    uint32_t kernel_patch_range_count;
    int32_t (*is_entry)(CPUState* cpu, uint32_t pc);
} BiosBackend;
#endif /* LV_HAVE_CPUSTATE */

/* Guest cycle clock. */
extern uint64_t psx_cycle_count;
extern uint64_t psx_next_service_cycle;
extern uint32_t g_psx_cyc_batch;
void psx_advance_cycles(uint32_t n);

/* Memory: timed loads, bus stores, RAM. */
uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t srcmask);
uint16_t psx_cyc_load_half(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t srcmask);
uint8_t psx_cyc_load_byte(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t srcmask);
uint32_t psx_read_word(uint32_t address);
void psx_write_word(uint32_t address, uint32_t value);
void psx_write_half(uint32_t address, uint32_t value);
void psx_write_byte(uint32_t address, uint32_t value);
extern uint8_t* g_psx_ram;
extern uint32_t g_psx_ram_mask;
extern uint32_t g_debug_last_store_pc;
/* Guest console output: a BIOS's character output hands each byte here. */
void psx_guest_tty_putchar(int c);

/* Instruction cache, multiply/divide, coprocessor 0. */
extern uint32_t g_psx_icache_tv[1024];
extern int32_t g_psx_icache_active;
void psx_icache_fetch_miss(CPUState* cpu, uint32_t pc);
void psx_muldiv_stall(CPUState* cpu);
extern const uint8_t PSX_MULT_TAB24[24];
int32_t psx_rfe_mark_escape(void);

/* The interpreter, for the instructions native code hands it. */
int32_t exec_one(CPUState* cpu, uint32_t pc, uint32_t* next);
int32_t exec_delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t target, int32_t taken);

/* Which RAM pages still hold the code the module was built from. */
extern uint32_t dirty_ram_bitmap[64];
extern uint32_t text_modified_bitmap[64];
extern uint32_t g_text_image_lo;
extern uint32_t g_overlay_region_floor;
extern uint8_t* text_ref_image;
extern uint32_t text_ref_lo;
extern uint32_t text_ref_hi;
extern uint32_t g_text_foreign_pages;
extern uint32_t g_dirty_ram_code_gen;
/* Text pages loaded at run time (so marked as written) that the toolkit found
   equal to the reference image; valid while the runtime's code generation
   and reference image stay those recorded. */
extern uint32_t lv_text_ok_bitmap[64];
extern uint32_t lv_text_ok_gen;
extern const uint8_t* lv_text_ok_image;
/* Text pages where every registered program's own code bytes equal the
   reference image's: valid while lv_mod_text_image is the reference image. */
extern uint32_t lv_mod_text_bitmap[64];
extern const uint8_t* lv_mod_text_image;

/* Toolkit support linked into the product (toolkit/runtime/lumivane_native.cpp). */
typedef void (*LvFn)(CPUState* cpu, uint32_t entry);
typedef struct LvEntry {
    uint32_t pc;
    LvFn fn;
} LvEntry;
typedef struct LvTable {
    const char* stem;
    const LvEntry* entries;
    uint32_t count;
    uint32_t flavor;
    /* The code bytes the functions were compiled from, when they lay in RAM:
       physical address, size and the CRC-32 of each 4 KiB page's share
       (size 0: none; such a table's RAM functions never run natively). */
    uint32_t text_lo;
    uint32_t text_size;
    const uint32_t* text_page_crcs;
} LvTable;

enum { LV_FLAVOR_BOOT = 1, LV_FLAVOR_RAM = 2 };

/* What may make a control transfer's interrupt check do more than count. */
typedef struct LvWatch {
    const uint8_t* in_exception;
    const uint32_t* defer_switch;
    const int32_t* poll_wanted; /* a save, load, self-check or rewind waits for a poll */
    const uint32_t* call_bail;
    const int32_t* rfe_pending;
    uint32_t always;
    /* Idle skip watches loops of straight code that store nothing: their
       back branch always checks, the rest only when a check can do more. */
    uint32_t loops;
} LvWatch;
extern LvWatch lv_watch;
/* RAM code may run natively at all (no switch sends it to the interpreter). */
extern int32_t lv_ram_native_on;

/* A program's native code as linked into the product: its table, the
   backend when it is a BIOS, and what it configures in the runtime when it is
   registered (null: nothing). */
typedef struct LvModuleDesc {
    const char* stem;
    const LvTable* table;
    const BiosBackend* backend;
    void (*init)(void);
} LvModuleDesc;

/* The game's video-blank query: configured by the program that holds it; at
   the routine's entry the runtime replays one pass of it (1, the caller's
   return address in pc) or declines (0) and the routine runs. */
void psx_vsync_query_hle_configure(uint32_t routine_pc, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr);
void psx_vsync_query_hle_set_horizon_any(int32_t on);
int32_t psx_vsync_query_hle_try(CPUState* cpu, uint32_t pc);
/* What a store of a persistent game option's first value writes: the value
   kept from an earlier run, or its own. */
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);

void lv_run_table(CPUState* cpu, uint32_t pc, uint32_t ret, const LvTable* bios);
void lv_dispatch_call_table(CPUState* cpu, uint32_t pc, uint32_t ret, const LvTable* bios);
int32_t lv_pump_needed_slow(const CPUState* cpu, uint32_t flavor);
/* At the head of a loop that may only be polling, re-entered by the branch at
   `branch` with the cycles and the load state committed: the passes before
   anything it reads can change may be accounted for without running them. */
void lv_wait_loop(CPUState* cpu, uint32_t head, uint32_t branch);
uint32_t lv_transfer(CPUState* cpu, uint32_t target, uint32_t flavor);
/* lv_transfer at the back branch (at branch) of such a loop starting at head;
   a check made only for idle skip still lets the wait-loop watch see the pass. */
uint32_t lv_loop_transfer(CPUState* cpu, uint32_t target, uint32_t head, uint32_t branch, uint32_t flavor);
uint32_t lv_after_exec(CPUState* cpu, uint32_t flavor);
uint32_t lv_settle(CPUState* cpu, uint32_t pc, uint32_t flavor);
uint32_t lv_sw_pump(CPUState* cpu, uint32_t next);
uint32_t lv_unsupported(CPUState* cpu, uint32_t pc, uint32_t flavor);
void lv_call(CPUState* cpu, uint32_t target, uint32_t ret, uint32_t flavor);
LvFn lv_native_at(uint32_t pc);
/* The function for a guest address, before the checks lv_native_at makes. */
LvFn lv_lookup_raw(uint32_t pc);
/* Native code may run in the current mode; bumped whenever tables change. */
extern int32_t lv_native_now;
extern uint32_t lv_table_gen;
int32_t lv_ram_code_ok_slow(uint32_t pc);
void lv_table_register(const LvTable* table);

#if defined(__GNUC__) || defined(__clang__)
#define LV_LIKELY(x) __builtin_expect(!!(x), 1)
#define LV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define LV_INLINE static inline __attribute__((always_inline))
#else
#define LV_LIKELY(x) (x)
#define LV_UNLIKELY(x) (x)
#define LV_INLINE static inline
#endif

/* The runtime's function-entry hook, run as a guest function starts, before
   it reads its registers: tracing, the game-start check, the mods' and the
   translation overlay's entry hooks (which may rewrite the arguments). Called
   only while one of them listens (g_fntrace_hot nonzero) or a bail was
   flattened since the hook last looked (its ledger records it), so that an
   entry costs one test and the store of the current function otherwise. */
void fntrace_record(CPUState* cpu, uint32_t pc);
extern uint32_t g_fntrace_hot;
extern uint32_t g_debug_current_func_addr;
extern uint32_t g_psx_bail_flattened;
extern uint32_t g_fntrace_bail_seen;
#define LV_ENTRY_HOT() (g_fntrace_hot | (g_psx_bail_flattened ^ g_fntrace_bail_seen))

/* The lockstep shadow's hooks at block leaders and around calls: set only
   while a debug window is open, so each costs one test otherwise. */
extern uint32_t g_ls_hooks_on;
void ls_at_leader(uint32_t block_pc, CPUState* cpu);
void ls_func_enter(uint32_t pc, int32_t enabled);
void ls_func_exit(uint32_t pc, CPUState* cpu, int32_t ok);
#define LV_LS_LEADER(cpu, pc)                                    \
    do {                                                         \
        if (LV_UNLIKELY(g_ls_hooks_on)) ls_at_leader(pc, cpu);   \
    } while (0)
#define LV_LS_ENTER(pc)                                          \
    do {                                                         \
        if (LV_UNLIKELY(g_ls_hooks_on)) ls_func_enter(pc, 1);    \
    } while (0)
#define LV_LS_EXIT(pc, cpu, ok)                                  \
    do {                                                         \
        if (LV_UNLIKELY(g_ls_hooks_on)) ls_func_exit(pc, cpu, ok); \
    } while (0)

/* The precise-slice gate at block starts: on only when precise slicing was
   asked for, so each costs one test otherwise. The interlock state and the
   charged cycles are committed first; a block the gate ran in the interpreter
   continues wherever that run stopped. */
extern int32_t g_psx_precise_slice;
int32_t psx_slice_block_impl(CPUState* cpu, uint32_t pc, uint32_t block_cycles, int32_t force);
#define LV_SLICE(cpu_, at_, n_)                                                                \
    do {                                                                                       \
        if (LV_UNLIKELY(g_psx_precise_slice)) {                                                \
            (cpu_)->load_stall[idx] = (uint8_t)s;                                              \
            (cpu_)->load_stall_reg = (uint8_t)idx;                                             \
            lv_flush(&cyc, &pq);                                                               \
            if (psx_slice_block_impl((cpu_), (at_), (n_), 0)) {                                \
                entry = (cpu_)->pc;                                                            \
                goto lv_dyn;                                                                   \
            }                                                                                  \
        }                                                                                      \
    } while (0)

/* Data shards: a guest call memoised while the debug server has them on.
   The enter replays a recorded call (cpu->pc is then the return address) or
   starts recording one; the return after the call closes the recording. */
extern uint32_t g_ds_enabled;
extern uint32_t g_ds_recording;
int32_t psx_datashard_enter(CPUState* cpu, uint32_t key);
void psx_datashard_ret(CPUState* cpu);
#define LV_DS_ENTER(cpu, t) (LV_UNLIKELY(g_ds_enabled) && psx_datashard_enter(cpu, t))
#define LV_DS_RET(cpu)                                                  \
    do {                                                                \
        if (LV_UNLIKELY(g_ds_recording)) psx_datashard_ret(cpu);        \
    } while (0)

/* Any hook a call or a block start must pass through: read when a
   generated function starts and again after code outside it ran. */
#define LV_HOOKS() \
    ((g_ls_hooks_on != 0) | (g_ds_enabled != 0) | (g_ds_recording != 0) | (g_psx_precise_slice != 0))

/* Commits the charged cycles; services devices when their time has come.
   Servicing may raise an interrupt, so the cached interrupt answer (*pq) is
   then asked again at the next control transfer. Always inlined: a call
   would take the addresses of the function's cycle count and interrupt
   answer, and keep them in memory throughout. */
LV_INLINE void lv_flush(uint32_t* cyc, uint32_t* pq)
{
    const uint64_t c = psx_cycle_count + *cyc;
    if (LV_LIKELY(c < psx_next_service_cycle && g_psx_cyc_batch == 0)) {
        psx_cycle_count = c;
    } else {
        psx_advance_cycles(*cyc);
        *pq = 2;
    }
    *cyc = 0;
}

/* Cycles native code may still charge before a device is due: while its
   uncommitted count stays below this, committing would only move the
   counter. 0 when every charge goes through the clock. */
static inline uint32_t lv_lim(void)
{
    const uint64_t n = psx_next_service_cycle, c = psx_cycle_count;
    if (g_psx_cyc_batch || n <= c) return 0;
    return n - c > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)(n - c);
}

LV_INLINE void lv_flush_slow(uint32_t* cyc, uint32_t* pq, uint32_t* lim)
{
    lv_flush(cyc, pq);
    *lim = lv_lim();
}

/* Guest addresses [lv_ck_base, lv_ck_base + lv_ck_len) lv_ram_code_ok found
   runnable, all in one page and inside the text bounds, so its answer holds
   for each of them while no runtime code runs: generated code empties the
   run wherever it reads the store gate again (sg = 2), and on entry from the
   runtime. */
extern uint32_t lv_ck_base, lv_ck_len;

/* The uncommitted cycles of a generated function (cyc) reach the clock when
   a device may be due; otherwise they are committed before anything outside
   the function runs. Devices that ran may have changed the hooks and what
   the store gate reads. */
#define LV_FL()                                      \
    do {                                             \
        if (LV_UNLIKELY(cyc >= lim)) {               \
            lv_flush_slow(&cyc, &pq, &lim);          \
            sg = 2;                                  \
            lv_ck_len = 0;                           \
            hk = LV_HOOKS();                         \
        }                                            \
    } while (0)

/* What sends stores of generated code to the bus, read at the first store
   after code outside the function has run (sg: 2 not known, 1 the bus, 0 RAM
   may take them directly when the page is not watched). Cache isolation is
   part of it: only runtime code (a delegated MTC0 or RFE, an exception)
   changes the status register. */
extern uint64_t g_guest_store_count;
extern uint32_t g_psx_track_last_store;
extern int g_psx_render_pass_active;
extern void (*g_overlay_flush_pending_cycles)(void);
extern uint8_t g_ram_watch_pages[2048];
extern uint32_t g_ram_watch_all;
extern uint32_t g_ls_mode;
static inline uint32_t lv_store_gate(const CPUState* cpu)
{
    return (g_ls_mode | g_ds_recording | g_psx_track_last_store | g_ram_watch_all |
            (uint32_t)g_psx_render_pass_active | (cpu->cop0[12] & 0x10000u)) != 0 ||
           g_overlay_flush_pending_cycles != NULL;
}
/* The store goes to the bus: the gate, read first when not known. */
#define LV_STORE_GATED() (LV_UNLIKELY(sg) && (sg != 2u || (sg = lv_store_gate(cpu)) != 0u))
/* After runtime code that runs no guest code (a device, a cache fill). */
#define LV_REFRESH_DEV()    \
    do {                    \
        lim = lv_lim();     \
        sg = 2;             \
        lv_ck_len = 0;      \
        hk = LV_HOOKS();    \
    } while (0)
/* After runtime code that may have run guest code. */
#define LV_REFRESH()        \
    do {                    \
        LV_REFRESH_DEV();   \
        kx->ext = 1;        \
    } while (0)

/* A store that lands in plain RAM directly, the store gate open: inside the
   RAM window (not KSEG2) and no watcher on the page. Gives the RAM offset. */
static inline int lv_st_ram(uint32_t a, uint32_t* off)
{
    if (a >= 0xC0000000u || (a & 0x1FFFFFFFu) >= 0x800000u) return 0;
    *off = a & g_psx_ram_mask;
    if (g_ram_watch_pages[*off >> 12]) return 0;
    ++g_guest_store_count;
    return 1;
}

static inline int lv_sw_ram(uint32_t a, uint32_t v)
{
    uint32_t off;
    if (!lv_st_ram(a, &off)) return 0;
    memcpy(g_psx_ram + off, &v, 4);
    return 1;
}

static inline int lv_sh_ram(uint32_t a, uint32_t v)
{
    uint32_t off;
    const uint16_t h = (uint16_t)v;
    if (!lv_st_ram(a, &off)) return 0;
    memcpy(g_psx_ram + off, &h, 2);
    return 1;
}

static inline int lv_sb_ram(uint32_t a, uint32_t v)
{
    uint32_t off;
    if (!lv_st_ram(a, &off)) return 0;
    g_psx_ram[off] = (uint8_t)v;
    return 1;
}

/* What a generated function hands the native code it calls and gets back:
   the cycles not yet committed, their limit (lv_lim at the last commit, 0 to
   have it read again) and the cached interrupt answer; ext is set when code
   outside native code ran meanwhile (an interrupt or exception handler may
   have changed any register). The hooks (hk) and the store gate (sg) travel
   with them: only runtime code changes either, and code that ran it reads
   them again. On entry idx and s are the interlock slot and its countdown as
   the caller left them in the context. */
typedef struct LvCtx {
    uint32_t cyc;
    uint32_t lim;
    uint32_t pq;
    uint32_t ext;
    uint32_t hk;
    uint32_t sg;
    uint32_t idx;
    uint32_t s;
} LvCtx;
typedef void (*LvIFn)(CPUState* cpu, uint32_t entry, LvCtx* k);
/* The quick form of a leaf function (only register operations, then its
   return): run from its start, returning to t, with the caller's interlock
   slot in the context, no countdown, hook or interrupt check pending and the
   caller's uncommitted cycles and their limit; gives those cycles with its
   own added, or 0 when it did not run (it then changed nothing). */
typedef uint32_t (*LvQFn)(CPUState* cpu, uint32_t t, uint32_t cyc, uint32_t lim);
/* Leaving a generated function: with its state, or after code outside it ran. */
#define LV_RET()          \
    do {                  \
        kx->cyc = cyc;    \
        kx->lim = lim;    \
        kx->pq = pq;      \
        kx->hk = hk;      \
        kx->sg = sg;      \
        return;           \
    } while (0)
#define LV_OUT()             \
    do {                     \
        kx->cyc = cyc;       \
        kx->lim = 0;         \
        kx->pq = 2;          \
        kx->hk = LV_HOOKS(); \
        kx->sg = 2;          \
        lv_ck_len = 0;       \
        return;              \
    } while (0)

/* Leaving a function at its start before it ran anything: the caller keeps
   its cycles and reads everything again. */
#define LV_LEAVE_AT_START()  \
    do {                     \
        cpu->pc = entry;     \
        kx->lim = 0;         \
        kx->pq = 2;          \
        kx->ext = 1;         \
        kx->hk = LV_HOOKS(); \
        kx->sg = 2;          \
        lv_ck_len = 0;       \
        return;              \
    } while (0)

/* A load is still in flight in the context (one the interpreter left, or
   one native code handed over): compiled code then cannot start clean. */
#define LV_LOAD_IN_FLIGHT(cpu) \
    (LV_UNLIKELY((cpu)->load_last_dest != 32u) || LV_UNLIKELY((cpu)->pending_load_reg != 0u))

/* Whether the interrupt check after a control transfer can do anything. */
static inline int lv_pump_needed(const CPUState* cpu, uint32_t flavor)
{
    const uint32_t sr = cpu->cop0[12], cause = cpu->cop0[13];
    uint32_t attn = (uint32_t)*lv_watch.in_exception | *lv_watch.defer_switch |
                    (uint32_t)*lv_watch.poll_wanted | lv_watch.always;
    if (flavor == LV_FLAVOR_RAM) attn |= *lv_watch.call_bail | (uint32_t)*lv_watch.rfe_pending;
    if (LV_UNLIKELY(attn)) return 1;
    return (sr & cause & 0x300u) != 0 || ((cause & 0x400u) && (sr & 0x401u) == 0x401u);
}

/* The interrupt check after a control transfer is due: the cached answer
   (pq), asked when not known (2). */
#define LV_PUMP(flavor) \
    (LV_UNLIKELY(pq) && (pq != 2u || (pq = (uint32_t)lv_pump_needed(cpu, flavor)) != 0u))
/* The same at the back branch of a loop idle skip may watch (head: where
   it starts), unless a pass of it was found reading a device register. */
extern uint32_t lv_io_loop_heads[16];
/* A loop idle skip found at work sits out some passes unwatched. */
extern uint32_t g_idle_rest_pc;
extern uint32_t g_idle_rest_checks;
LV_INLINE int lv_idle_resting(uint32_t head)
{
    if (LV_LIKELY(head != g_idle_rest_pc) || !g_idle_rest_checks) return 0;
    --g_idle_rest_checks;
    return 1;
}
#define LV_PUMP_LOOP(flavor, head)                                                                     \
    ((LV_UNLIKELY(lv_watch.loops) && lv_io_loop_heads[((head) >> 2) & 15u] != (head) && !lv_idle_resting(head)) || \
     LV_PUMP(flavor))

/* Loads read RAM directly unless a lockstep trace records or replays them. */
extern uint32_t g_ls_mode;
static inline int lv_is_ram(uint32_t a)
{
    return a < 0xC0000000u && (a & 0x1FFFFFFFu) < 0x800000u && LV_LIKELY(g_ls_mode == 0);
}

/* The RAM mask is the size less one (2 or 8 MB): it drops the segment bits too. */
static inline uint32_t lv_ram_off(uint32_t a) { return a & g_psx_ram_mask; }

static inline uint32_t lv_ram_r32(uint32_t a)
{
    uint32_t v;
    memcpy(&v, g_psx_ram + lv_ram_off(a), 4);
    return v;
}

static inline uint32_t lv_ram_r16(uint32_t a)
{
    uint16_t v;
    memcpy(&v, g_psx_ram + lv_ram_off(a), 2);
    return v;
}

static inline uint32_t lv_ram_r8(uint32_t a) { return g_psx_ram[lv_ram_off(a)]; }

/* The page of RAM offset off (physical address phys) still holds the code
   the native code was compiled from. */
LV_INLINE int lv_ram_page_holds_text(uint32_t phys, uint32_t off)
{
    const uint32_t page = off >> 12, bit = 1u << (page & 31);
    return text_ref_image && phys < 0x800000u && off >= text_ref_lo && off < text_ref_hi &&
           off >= g_text_image_lo && off < g_overlay_region_floor && !g_text_foreign_pages &&
           (lv_mod_text_bitmap[page >> 5] & bit) && lv_mod_text_image == text_ref_image &&
           !(text_modified_bitmap[page >> 5] & bit) &&
           (!(dirty_ram_bitmap[page >> 5] & bit) ||
            ((lv_text_ok_bitmap[page >> 5] & bit) && lv_text_ok_gen == g_dirty_ram_code_gen &&
             lv_text_ok_image == text_ref_image));
}

/* Native code compiled from RAM may run while its page still holds that code. */
LV_INLINE int lv_ram_code_ok(uint32_t pc)
{
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (LV_LIKELY(lv_ram_page_holds_text(phys, phys & g_psx_ram_mask))) return lv_ram_native_on;
    return lv_ram_code_ok_slow(pc);
}

/* A function entered at its start, while the function-entry hook listens:
   the caller's cycles are committed, so that the hook sees the guest clock
   where the interpreter would, then the hook runs. What it runs may change
   what the store gate, the remembered runnable range and the interrupt
   answer read. Out of line, so that a function pays one test for it. */
void lv_fn_entry_slow(CPUState* cpu, uint32_t pc, LvCtx* kx);
/* The same for a game function compiled from RAM, and whether it may still
   run natively: what the hook ran (a mod patching the program at its entry,
   a device writing RAM) may have replaced its code. */
int32_t lv_fn_entry_ram_slow(CPUState* cpu, uint32_t pc, LvCtx* kx);


/* lv_ram_code_ok with its answer remembered (see lv_ck_base). */
LV_INLINE int lv_ram_code_ok_ck(uint32_t pc)
{
    if (LV_LIKELY(pc - lv_ck_base < lv_ck_len)) return 1;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    const uint32_t off = phys & g_psx_ram_mask;
    if (LV_LIKELY(lv_ram_page_holds_text(phys, off))) {
        if (lv_ram_native_on) {
            uint32_t lo = off & ~0xFFFu, hi = lo + 0x1000u;
            if (lo < text_ref_lo) lo = text_ref_lo;
            if (lo < g_text_image_lo) lo = g_text_image_lo;
            if (hi > text_ref_hi) hi = text_ref_hi;
            if (hi > g_overlay_region_floor) hi = g_overlay_region_floor;
            lv_ck_base = pc - (off - lo);
            lv_ck_len = hi - lo;
        }
        return lv_ram_native_on;
    }
    return lv_ram_code_ok_slow(pc);
}

static inline uint32_t lv_mult_latency_s(uint32_t v)
{
    const uint32_t mag = v ^ (uint32_t)((int32_t)v >> 31);
    return PSX_MULT_TAB24[__builtin_clz(mag | 0x400u)];
}

static inline uint32_t lv_mult_latency_u(uint32_t v) { return PSX_MULT_TAB24[__builtin_clz(v | 0x400u)]; }

/* Partial-word loads merge with the register (or the load still in flight to it). */
static inline uint32_t lv_lwl(uint32_t m, uint32_t old, uint32_t a)
{
    switch (a & 3u) {
    case 0: return (m << 24) | (old & 0x00FFFFFFu);
    case 1: return (m << 16) | (old & 0x0000FFFFu);
    case 2: return (m << 8) | (old & 0x000000FFu);
    default: return m;
    }
}

static inline uint32_t lv_lwr(uint32_t m, uint32_t old, uint32_t a)
{
    switch (a & 3u) {
    case 0: return m;
    case 1: return (m >> 8) | (old & 0xFF000000u);
    case 2: return (m >> 16) | (old & 0xFFFF0000u);
    default: return (m >> 24) | (old & 0xFFFFFF00u);
    }
}

static inline uint32_t lv_swl(uint32_t m, uint32_t v, uint32_t a)
{
    switch (a & 3u) {
    case 0: return (m & 0xFFFFFF00u) | (v >> 24);
    case 1: return (m & 0xFFFF0000u) | (v >> 16);
    case 2: return (m & 0xFF000000u) | (v >> 8);
    default: return v;
    }
}

static inline uint32_t lv_swr(uint32_t m, uint32_t v, uint32_t a)
{
    switch (a & 3u) {
    case 0: return v;
    case 1: return (v << 8) | (m & 0xFFu);
    case 2: return (v << 16) | (m & 0xFFFFu);
    default: return (v << 24) | (m & 0xFFFFFFu);
    }
}

/* A load still in its delay slot when control reached here lands now. Its
   register may be 32, the load that names no register, which writes nothing. */
static inline void lv_commit_active(CPUState* cpu)
{
    if (cpu->pending_load_reg && cpu->pending_load_active) {
        if (cpu->pending_load_reg < 32u) cpu->gpr[cpu->pending_load_reg] = cpu->pending_load_value;
        cpu->pending_load_reg = 0;
        cpu->pending_load_value = 0;
        cpu->pending_load_active = 0;
        cpu->gpr[0] = 0;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* LUMIVANE_MODULE_H */
