/*
 * Keeps a shadow record beside guest memory words and registers, holding more precise coordinates
 * than the native value, and decides when those records still count. Each record is stamped with
 * the generation it was written in, so advancing one counter makes the whole set stale without
 * touching it. Addresses map to one flat index, which lookups, writes and the checkpoint log
 * share. A checkpoint saves registers and control state up front and memory entries at their first
 * write; rollback puts them back. Session arming merges settings, environment switches and a mod
 * request into the live options, while counters and ring buffers record stores, misses and
 * triangles for diagnostics.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/gte/first_write_log.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/gte/pgxp_internal.h"

namespace pgxp_detail {
Shadows g_sh{};
// Zeroed entries carry gen 0, so starting at 1 makes them stale from the outset.
// advance_generation skips 0 on wrap to keep that true.
uint32_t g_gen = 1;
int32_t g_cpu_mode = 0;
Stats g_stats{};
}  // namespace pgxp_detail

using namespace pgxp_detail;

extern "C" {
// Derived from s_enabled and s_suppress by refresh_active, which has to run after either changes
// or this flag goes out of step.
int g_pgxp_active = 0;
}

namespace {

// Sum of the three windows mapped by entry_index: 0x200000 RAM words, 0x200000 from
// ARENA_GPU_DMA_BASE and 0x40000 from ARENA_GUEST_BASE. Widening a window means moving the bases
// after it and this total.
constexpr uint32_t MEM_ENTRIES = 0x440000;
constexpr uint32_t ARENA_GPU_DMA_BASE = 0x200000;
constexpr uint32_t ARENA_GUEST_BASE = 0x400000;
constexpr uint32_t SCRATCH_ENTRIES = 256;
constexpr uint32_t STORE_RING = 0x40000;
constexpr uint32_t TRI_RING = 65536;
constexpr uint32_t MISS_RING = 8192;

using StoreRecord = PgxpStoreRecord;

struct TriRecord {
    uint8_t bytes[80];
};

// One undo step: where the entry lives, its index in the first-write log, and its contents before
// the checkpoint's first change to it.
struct CheckpointLog {
    PGXPValue* entry;
    uint32_t bit;
    PGXPValue old;
};

int32_t s_enabled = 0;
int32_t s_projection_tracking = 0;
float s_tolerance = 0.5f;
int32_t s_position_fallback = 1;
int32_t s_preserve_projection = 0;
int32_t s_culling = 0;
int32_t s_suppress = 0;
// Set when an invalidation arrives during suppression; pgxp_suppress_end then performs it once,
// however many were asked for.
bool s_deferred = false;
int32_t s_mod_request = 0, s_mod_request_cpu = 0, s_mod_request_cull = 0;

// Allocated on first enable and kept when the feature is switched off, so its address changes at
// most once, from null.
PGXPValue* s_mem = nullptr;
PGXPValue s_scratch[SCRATCH_ENTRIES];

StoreRecord* s_store_ring = nullptr;
// Counts records ever written, not the slot. Records are numbered from 1, so record n sits in slot
// (n - 1) % STORE_RING; the other two rings work the same way.
uint64_t s_store_seq = 0;
TriRecord s_tri_ring[TRI_RING];
uint64_t s_tri_seq = 0;
PgxpWordMiss s_miss_ring[MISS_RING];
uint64_t s_miss_seq = 0;
const uint32_t* s_trace_pc = nullptr;
const uint64_t* s_trace_frame = nullptr;

// Checkpoint.
int32_t s_ck_depth = 0;
FirstWriteLog<CheckpointLog> s_ck;
Shadows* s_ck_regs = nullptr;
// Generation at the start of the outermost checkpoint. Captured word shadows are accepted for
// restore only if they carry this same generation.
uint32_t s_ck_gen = 0;
int32_t s_ck_suppress = 0;
bool s_ck_deferred = false;
// s_mem as it was when the checkpoint opened. A difference later means the array was allocated in
// between, and the log can't describe that change.
PGXPValue* s_ck_mem = nullptr;

uint32_t s_vz_ot_untagged = 0, s_vz_ot_code = 0, s_vz_ot_glow = 0, s_vz_ot_box = 0, s_vz_sibling = 0;

void refresh_active() { g_pgxp_active = s_enabled && s_suppress == 0; }

void clear_all_stores()
{
    if (s_mem) std::memset(s_mem, 0, size_t(MEM_ENTRIES) * sizeof(PGXPValue));
    std::memset(s_scratch, 0, sizeof(s_scratch));
    g_sh = Shadows{};
}

void advance_generation()
{
    // Wrapping to 0 would let old stamps match again as the counter climbs, so every store is
    // wiped and counting restarts at 1. The wipe bypasses the checkpoint log, hence the lossy mark
    // on an open checkpoint.
    if (++g_gen == 0) {
        clear_all_stores();
        if (s_ck_depth) s_ck.lossy = true;
        g_gen = 1;
    }
}

bool allocate()
{
    // Only the memory shadow is essential. If the store ring can't be allocated the feature still
    // turns on, note_store does nothing and pgxp_store_ring reports capacity 0.
    if (!s_mem) s_mem = static_cast<PGXPValue*>(std::calloc(MEM_ENTRIES, sizeof(PGXPValue)));
    if (!s_mem) return false;
    if (!s_store_ring) s_store_ring = static_cast<StoreRecord*>(std::calloc(STORE_RING, sizeof(StoreRecord)));
    return true;
}

// Index of a word in the memory shadow (or MEM_ENTRIES + scratchpad index).
bool entry_index(uint32_t addr, uint32_t* index)
{
    // Dropping the top three bits folds the KUSEG, KSEG0 and KSEG1 views of an address onto one
    // entry, so 0x80000010 and 0xA0000010 both reach index 4.
    uint32_t phys = addr & 0x1FFFFFFF;
    // The RAM mask folds mirrors inside this 8 MB range, so a write through one mirror is seen
    // through the others.
    if (phys < 0x800000) {
        *index = (phys & g_psx_ram_mask) >> 2;
        return true;
    }
    if (phys < 0x1000000) {
        *index = ARENA_GPU_DMA_BASE + ((phys - 0x800000) >> 2);
        return true;
    }
    if (phys >= 0x1F000000 && phys < 0x1F100000) {
        *index = ARENA_GUEST_BASE + ((phys - 0x1F000000) >> 2);
        return true;
    }
    // Scratchpad indices follow directly after the memory ones: 0x1F800010 gives word 4 and index
    // 0x440004, which entry_at turns back into s_scratch[4].
    if (phys >= 0x1F800000 && phys < 0x1F800400) {
        *index = MEM_ENTRIES + ((phys >> 2) & 0xFF);
        return true;
    }
    return false;
}

PGXPValue* entry_at(uint32_t index)
{
    if (index >= MEM_ENTRIES) return &s_scratch[index - MEM_ENTRIES];
    // Null until the first successful enable, so callers must check the result even for an address
    // that maps. Scratchpad entries always exist.
    return s_mem ? &s_mem[index] : nullptr;
}

// Must run before the entry is modified, because it copies the current contents as the value to
// roll back to. Later writes to the same index keep that first copy.
void log_for_checkpoint(PGXPValue* e, uint32_t index)
{
    if (s_ck_depth == 0) return;
    if (s_ck_mem != s_mem) {
        s_ck.lossy = true;
        return;
    }
    if (CheckpointLog* slot = s_ck.first_write(index, 0x10000)) *slot = {e, index, *e};
}

// Capture/restore share the address rule: aligned, below KSEG2, with a shadow.
PGXPValue* shadow_for_transfer(uint32_t addr, uint32_t* index)
{
    if ((addr & 3) || addr > 0xBFFFFFFFu) return nullptr;
    uint32_t phys = addr & 0x1FFFFFFF;
    if (phys >= 0x1F000000 && phys < 0x1F100000) return nullptr;
    if (!entry_index(addr, index)) return nullptr;
    return entry_at(*index);
}

// Puts a captured shadow back, but only within an open, intact checkpoint and only if the native
// value and generation match the capture. A relocated restore skips just the address test. Returns
// 0 with nothing changed when refused.
int32_t restore_shadow(uint32_t addr, uint32_t value, const PGXPWordShadow* in, bool relocated)
{
    if (!in || s_ck_depth == 0 || s_ck.lossy) return 0;
    if ((!relocated && in->addr != (addr & 0x1FFFFFFF)) || in->value != value || in->gen != s_ck_gen) return 0;
    if (in->valid > 1 || (in->valid && !s_enabled)) return 0;
    uint32_t index;
    PGXPValue* e = shadow_for_transfer(addr, &index);
    if (!e) return 0;
    // Logging first makes the restore itself undoable by a later rollback.
    log_for_checkpoint(e, index);
    if (in->valid) {
        e->x = in->x;
        e->y = in->y;
        e->z = in->z;
        e->flags = in->flags;
        e->value = value;
        // Stamped with the present generation, not the captured one, so the entry is current even
        // if an invalidation has happened since the checkpoint opened.
        e->gen = g_gen;
        std::memcpy(e->proj, in->proj, sizeof(e->proj));
    } else {
        *e = PGXPValue{};
    }
    return 1;
}

// Three results: -1 when the variable is unset, 0 when it is empty or starts with '0', otherwise
// 1. Only the first character counts, so "01" is off and "off" is on.
int env_switch(const char* name)
{
    const char* v = std::getenv(name);
    if (!v) return -1;
    return (v[0] != '\0' && v[0] != '0') ? 1 : 0;
}

}  // namespace

namespace pgxp_detail {

PGXPValue* word_shadow(uint32_t addr)
{
    uint32_t index;
    if (!entry_index(addr, &index)) return nullptr;
    return entry_at(index);
}

// Route for changing a memory shadow: it saves the old entry for an open checkpoint before handing
// out the pointer. Writing through word_shadow instead would leave a change that rollback can't
// undo.
PGXPValue* word_for_write(uint32_t addr)
{
    uint32_t index;
    if (!entry_index(addr, &index)) return nullptr;
    PGXPValue* e = entry_at(index);
    if (e) log_for_checkpoint(e, index);
    return e;
}

void note_store(uint8_t kind, uint32_t addr, uint32_t value, uint8_t src_reg, const PGXPValue* src,
                const PGXPValue* word)
{
    if (!s_store_ring) return;
    // The slot comes from the count before the increment, so the first record has seq 1 in slot 0,
    // and once the ring is full the oldest record is overwritten.
    StoreRecord& r = s_store_ring[s_store_seq % STORE_RING];
    r = StoreRecord{};
    r.seq = ++s_store_seq;
    // Without sources of their own, records carry the guest store's PC and the host frame.
    r.frame = s_trace_frame ? decltype(r.frame)(*s_trace_frame) : int32_t(s_frame_count);
    r.pc = s_trace_pc ? *s_trace_pc : g_debug_last_store_pc;
    r.addr = addr;
    r.value = value;
    r.kind = kind;
    r.src_reg = src_reg;
    r.src_current = src && current(*src);
    r.src_flags = src ? src->flags : 0;
    // Flags of a stale word are reported as 0, while src_flags keeps the source's raw flags and
    // leaves src_current to tell whether they count.
    r.word_flags = word && current(*word) ? word->flags : 0;
    if (word) {
        r.x = word->x;
        r.y = word->y;
    }
}

void note_word_miss(uint32_t addr, uint32_t value, const PGXPValue* s, uint8_t reason)
{
    PgxpWordMiss& m = s_miss_ring[s_miss_seq % MISS_RING];
    m.seq = ++s_miss_seq;
    m.addr = addr;
    m.value = value;
    m.recorded = s ? s->value : 0;
    m.flags = s ? uint8_t(s->flags) : 0;
    m.current = s && current(*s);
    m.reason = reason;
    // Reasons 1 to 4 map to counters 0 to 3; any other reason is still logged in the ring but not
    // counted.
    if (reason >= 1 && reason <= 4) ++g_stats.word_misses[reason - 1];
}

}  // namespace pgxp_detail

extern "C" {

// Returns 0 only when the memory shadow can't be allocated. Shadows are dropped on a real change
// of state, so repeating the current setting leaves them intact.
int pgxp_set_enabled(int32_t on)
{
    on = on != 0;
    if (on && !allocate()) {
        if (s_enabled) {
            s_enabled = 0;
            pgxp_invalidate_all();
            refresh_active();
        }
        return 0;
    }
    if (on != s_enabled) {
        s_enabled = on;
        pgxp_invalidate_all();
    }
    refresh_active();
    return 1;
}

int32_t pgxp_enabled(void) { return s_enabled; }
int32_t pgxp_active(void) { return g_pgxp_active; }
void pgxp_set_cpu_mode(int32_t on) { g_cpu_mode = on != 0; }
int32_t pgxp_cpu_mode(void) { return g_cpu_mode; }

void pgxp_set_projection_tracking(int32_t on)
{
    on = on != 0;
    // Existing entries were recorded under the other setting, so a change discards them all.
    if (on != s_projection_tracking) {
        s_projection_tracking = on;
        pgxp_invalidate_all();
    }
}

int32_t pgxp_projection_tracking(void) { return s_projection_tracking; }
void pgxp_set_tolerance(float t) { s_tolerance = t; }
float pgxp_tolerance(void) { return s_tolerance; }
void pgxp_set_position_fallback(int32_t on) { s_position_fallback = on != 0; }
int32_t pgxp_position_fallback(void) { return s_position_fallback; }
void pgxp_set_preserve_projection(int32_t on) { s_preserve_projection = on != 0; }
int32_t pgxp_preserve_projection(void) { return s_preserve_projection; }
void pgxp_set_culling(int32_t on) { s_culling = on != 0; }
int32_t pgxp_culling(void) { return s_culling; }

// Temporarily forces tracking and CPU mode on, saving both prior settings in the caller's scope.
// The open field must be zero on entry; if enabling fails it stays zero, which makes the matching
// end call a no-op.
int32_t pgxp_projective_scope_begin(PgxpProjectiveScope* scope)
{
    if (!scope || scope->open) return 0;
    scope->saved_enabled = s_enabled;
    scope->saved_cpu_mode = g_cpu_mode;
    if (!s_enabled && !pgxp_set_enabled(1)) return 0;
    g_cpu_mode = 1;
    scope->open = 1;
    return 1;
}

void pgxp_projective_scope_end(PgxpProjectiveScope* scope)
{
    if (!scope || !scope->open) return;
    g_cpu_mode = scope->saved_cpu_mode;
    // Tracking is switched off only if begin had to switch it on, so shadows survive a scope
    // opened while tracking was already enabled.
    if (!scope->saved_enabled) pgxp_set_enabled(0);
    scope->open = 0;
}

void pgxp_mod_request(int32_t enable, int32_t cpu, int32_t cull)
{
    s_mod_request = enable != 0;
    // The two sub-options are kept only together with the main request, so enable 0 with cpu 1
    // stores 0 for both.
    s_mod_request_cpu = s_mod_request && cpu;
    s_mod_request_cull = s_mod_request && cull;
}

int32_t pgxp_mod_requested(int32_t* cpu, int32_t* cull)
{
    if (cpu) *cpu = s_mod_request_cpu;
    if (cull) *cull = s_mod_request_cull;
    return s_mod_request;
}

// Reads the request and clears it, so one mod request influences a single session arming.
int32_t pgxp_mod_request_take(int32_t* cpu, int32_t* cull)
{
    int32_t r = pgxp_mod_requested(cpu, cull);
    psx_pgxp_session_reset();
    return r;
}

void psx_pgxp_session_reset(void) { s_mod_request = s_mod_request_cpu = s_mod_request_cull = 0; }

// Resolves each option from its sources, pushes the results to the setters and returns them as a
// bit mask. A null st means all-zero settings. The pending mod request is consumed even where an
// environment switch overrides it.
int32_t psx_pgxp_session_arm(const PgxpSessionSettings* st, PgxpSessionReport* out)
{
    PgxpSessionSettings zero{};
    if (!st) st = &zero;
    const int env_geom = env_switch("PSX_GEOMETRY_CORRECTION");
    const int env_persp = env_switch("PSX_PERSPECTIVE_TEXTURING");
    const int env_cpu = env_switch("PSX_PGXP_CPU_MODE");
    const int env_cull = env_switch("PSX_PGXP_CULLING");
    int32_t mod_cpu = 0, mod_cull = 0;
    const int32_t mod = pgxp_mod_request_take(&mod_cpu, &mod_cull);

    int32_t geom;
    // Environment first, then an explicit setting, then the default or the mod. With a
    // non-explicit setting of 1 and defaults blocked, the result is 0 without a mod request and 1
    // with one.
    if (env_geom >= 0) geom = env_geom;
    else if (st->geometry_correction_explicit) geom = st->geometry_correction != 0;
    else geom = (st->geometry_correction && !st->defaults_blocked) || mod;

    int32_t persp;
    if (env_persp >= 0) persp = env_persp;
    else if (st->perspective_texturing_explicit) persp = st->perspective_texturing != 0;
    else if (st->defaults_blocked) persp = mod;
    else persp = st->perspective_texturing || mod;

    int32_t cull;
    // Culling depends on geometry correction, so a block or geometry resolved to 0 beats even the
    // environment switch. The stored settings can't turn culling on by themselves.
    if (st->culling_blocked || !geom) cull = 0;
    else if (env_cull >= 0) cull = env_cull;
    else if (mod) cull = mod_cull;
    else cull = 0;

    int32_t cpu;
    // CPU mode has no explicit flag: without an environment switch, either an unblocked setting or
    // the mod is enough. Unlike culling it doesn't depend on geometry.
    if (env_cpu >= 0) cpu = env_cpu;
    else cpu = (st->cpu_mode && !st->defaults_blocked) || (mod && mod_cpu);

    pgxp_set_tolerance(st->tolerance_given ? st->tolerance : 0.5f);
    pgxp_set_position_fallback(st->position_fallback_given ? st->position_fallback : 1);
    pgxp_set_preserve_projection(st->preserve_projection);
    pgxp_set_culling(cull);
    gte_geometry_correction_set(geom);
    gte_neighbour_hooks().texture_correction_set(persp);
    pgxp_set_cpu_mode(cpu);

    // Reports the inputs as they were before merging, so a caller can explain the outcome; an env
    // field of -1 means the variable was not set.
    if (out) {
        *out = PgxpSessionReport{};
        out->setting_geometry = st->geometry_correction != 0;
        out->setting_perspective = st->perspective_texturing != 0;
        out->setting_cpu = st->cpu_mode != 0;
        out->env_geometry = env_geom;
        out->env_perspective = env_persp;
        out->env_cpu = env_cpu;
        out->env_culling = env_cull;
        out->mod_request = mod;
        out->mod_cpu = mod_cpu;
        out->mod_cull = mod_cull;
        out->defaults_blocked = st->defaults_blocked != 0;
        out->culling_blocked = st->culling_blocked != 0;
        out->geometry_explicit = st->geometry_correction_explicit != 0;
        out->perspective_explicit = st->perspective_texturing_explicit != 0;
    }
    return (geom ? PGXP_ARM_GEOMETRY : 0) | (persp ? PGXP_ARM_PERSPECTIVE : 0) | (cull ? PGXP_ARM_CULLING : 0) |
           (cpu ? PGXP_ARM_CPU_MODE : 0);
}

void pgxp_invalidate_all(void)
{
    // During suppression the request is only remembered, so existing shadows keep their stamps
    // until the outermost pgxp_suppress_end.
    if (s_suppress > 0) {
        s_deferred = true;
        return;
    }
    advance_generation();
}

void pgxp_invalidate_word(uint32_t addr)
{
    if (!g_pgxp_active) return;
    // Generation 0 marks just this word stale; its coordinates stay in place, and the write is
    // logged for rollback.
    if (PGXPValue* e = word_for_write(addr)) e->gen = 0;
}

// Suppression nests: tracking stays inactive until each begin has its end, and the returned depth
// shows how many are open.
int32_t pgxp_suppress_begin(void)
{
    ++s_suppress;
    refresh_active();
    return s_suppress;
}

int32_t pgxp_suppress_end(void)
{
    if (s_suppress == 0) return 0;
    // Only the last end acts on a deferred invalidation. Two requests made while suppressed
    // therefore advance the generation once.
    if (--s_suppress == 0 && s_deferred) {
        s_deferred = false;
        advance_generation();
    }
    refresh_active();
    return s_suppress;
}

// Only the outermost call takes a snapshot; nested ones just raise the depth. Registers are copied
// whole, while memory entries are logged lazily as they are first written.
void pgxp_checkpoint_begin(void)
{
    if (s_ck_depth++ > 0) return;
    s_ck.open(MEM_ENTRIES + SCRATCH_ENTRIES);
    if (!s_ck_regs) s_ck_regs = new (std::nothrow) Shadows;
    // Without room for the register copy the checkpoint can't be restored exactly, so rollback
    // will fall back to invalidating everything.
    if (!s_ck_regs) s_ck.lossy = true;
    if (s_ck_regs) *s_ck_regs = g_sh;
    s_ck_gen = g_gen;
    s_ck_suppress = s_suppress;
    s_ck_deferred = s_deferred;
    s_ck_mem = s_mem;
}

// Inner calls only lower the depth; the outermost one restores entries, registers, generation and
// suppression state. Calling it with no checkpoint open does nothing.
void pgxp_checkpoint_rollback(void)
{
    if (s_ck_depth == 0 || --s_ck_depth > 0) return;
    bool reallocated = s_ck_mem != s_mem;
    if (!reallocated) {
        // Each entry gets its saved contents back and its first-write mark cleared, so the next
        // checkpoint can log it again.
        for (size_t i = s_ck.count; i-- > 0;) {
            *s_ck.entries[i].entry = s_ck.entries[i].old;
            s_ck.unmark(s_ck.entries[i].bit);
        }
    }
    s_ck.count = 0;
    if (s_ck_regs) g_sh = *s_ck_regs;
    // Entries written since the checkpoint have had their old stamps restored, so they agree with
    // the old generation again.
    g_gen = s_ck_gen;
    s_suppress = s_ck_suppress;
    s_deferred = s_ck_deferred;
    refresh_active();
    // Runs after the generation and suppression state are restored, so it acts on the restored
    // values: if suppression was active at the checkpoint, the invalidation is deferred once more.
    if (s_ck.lossy || reallocated) pgxp_invalidate_all();
    s_ck.lossy = false;
}

// Records the shadow of one word for a later restore. It returns 1 even when the word has no
// matching shadow, with valid set to 0, because that absence is also worth restoring; 0 means the
// address can't be captured.
int32_t pgxp_capture_word_shadow(uint32_t addr, uint32_t value, PGXPWordShadow* out)
{
    uint32_t index;
    PGXPValue* e = out ? shadow_for_transfer(addr, &index) : nullptr;
    if (!e) return 0;
    *out = PGXPWordShadow{};
    out->addr = addr & 0x1FFFFFFF;
    out->value = value;
    out->gen = g_gen;
    // A current stamp isn't enough: the shadow must also describe the very value held by the word,
    // or its coordinates belong to something overwritten.
    out->valid = current(*e) && e->value == value;
    if (out->valid) {
        out->x = e->x;
        out->y = e->y;
        out->z = e->z;
        out->flags = e->flags;
        std::memcpy(out->proj, e->proj, sizeof(out->proj));
    }
    return 1;
}

int32_t pgxp_restore_word_shadow(uint32_t addr, uint32_t value, const PGXPWordShadow* in)
{
    return restore_shadow(addr, value, in, false);
}

int32_t pgxp_restore_relocated_word_shadow(uint32_t addr, uint32_t value, const PGXPWordShadow* in)
{
    return restore_shadow(addr, value, in, true);
}

void pgxp_get_stats(uint8_t* dst)
{
    if (!dst) return;
    const Stats& c = g_stats;
    // Filled by position, so this list must keep the member order of PgxpStats; inserting a
    // counter in only one of them shifts all later ones. dst needs room for the full struct, at
    // any alignment.
    const PgxpStats out{c.vertex_requests,       c.vertex_shadow_hits,   c.vertex_cache_hits,
                        c.vertex_misses,         c.vertex_value_mismatch, c.vertex_reject_integer,
                        c.vertex_reject_tolerance, c.vertex_depth_only,  c.vertex_precise_depth,
                        c.vertex_precise,        c.gte_reg_stores,       c.ppp_accepts,
                        c.ppp_rejects,           c.tri_all,              c.tri_some,
                        c.tri_none,              c.rect_bypass[0],       c.rect_bypass[1],
                        c.nclip_decisions,       c.nclip_precise_differs, c.nclip_culled,
                        c.word_lookups,          c.word_hits,            c.word_misses[0],
                        c.word_misses[1],        c.word_misses[2],       c.word_misses[3]};
    std::memcpy(dst, &out, sizeof out);
}

void pgxp_note_rect_bypass(int32_t which) { ++g_stats.rect_bypass[which ? 1 : 0]; }

void pgxp_note_nclip(int32_t precise_differs, int32_t culled)
{
    ++g_stats.nclip_decisions;
    if (precise_differs) ++g_stats.nclip_precise_differs;
    if (culled) ++g_stats.nclip_culled;
}

void pgxp_note_triangle(int32_t precise_vertices)
{
    if (precise_vertices >= 3) ++g_stats.tri_all;
    else if (precise_vertices > 0) ++g_stats.tri_some;
    else ++g_stats.tri_none;
}

void pgxp_note_triangle_detail(const uint8_t record[80])
{
    if (!record) return;
    TriRecord& r = s_tri_ring[s_tri_seq % TRI_RING];
    std::memcpy(r.bytes, record, 80);
    uint64_t seq = ++s_tri_seq;
    // The caller's first 8 bytes are replaced by the sequence number in host byte order, and byte
    // 17 becomes 1 while a checkpoint is open.
    std::memcpy(r.bytes, &seq, 8);
    r.bytes[17] = s_ck_depth > 0 ? 1 : record[17];
}

// Returns the total ever written, which can exceed the capacity. At 65537 the newest record is in
// slot 0 and the oldest surviving one in slot 1.
uint64_t pgxp_tri_ring(const uint8_t** base, uint32_t* capacity)
{
    if (base) *base = s_tri_ring[0].bytes;
    if (capacity) *capacity = TRI_RING;
    return s_tri_seq;
}

uint64_t pgxp_store_ring(const uint8_t** base, uint32_t* capacity)
{
    if (base) *base = reinterpret_cast<const uint8_t*>(s_store_ring);
    if (capacity) *capacity = s_store_ring ? STORE_RING : 0;
    return s_store_seq;
}

uint64_t pgxp_word_miss_ring(const uint8_t** base, uint32_t* capacity)
{
    if (base) *base = reinterpret_cast<const uint8_t*>(s_miss_ring);
    if (capacity) *capacity = MISS_RING;
    return s_miss_seq;
}

// The pointers are kept and read at each recorded store, so their targets must outlive their use
// here. Passing null returns that field to its fallback source.
void pgxp_set_trace_sources(const uint32_t* pc, const uint64_t* frame)
{
    s_trace_pc = pc;
    s_trace_frame = frame;
}

// For type 0 the index is a guest address, otherwise a register number. A stale entry is still
// copied to out but returns 0, so the return value alone doesn't tell stale from absent.
int32_t pgxp_debug_shadow(int32_t type, uint32_t index, PGXPValue* out)
{
    if (!out) return 0;
    const PGXPValue* s = nullptr;
    if (type == 0) s = word_shadow(index);
    else if (type == 1 && index < uint32_t(GPR_SHADOWS)) s = &g_sh.gpr[index];
    else if (type == 2 && index < 32) s = &g_sh.gte_data[index];
    else if (type == 3 && index < 32) s = &g_sh.gte_ctrl[index];
    if (!s) return 0;
    *out = *s;
    return current(*s) ? 1 : 0;
}

// Unlike pgxp_debug_shadow, a stale scalar leaves the outputs untouched.
int32_t pgxp_debug_scalar(int32_t type, uint32_t index, double* value, uint32_t* native)
{
    const PGXPScalar* s = nullptr;
    if (type == 1 && index < uint32_t(GPR_SHADOWS)) s = &g_sh.gpr_sc[index];
    else if (type == 2 && index < 32) s = &g_sh.gte_data_sc[index];
    else if (type == 3 && index < 32) s = &g_sh.gte_ctrl_sc[index];
    if (!s || s->gen != g_gen) return 0;
    if (value) *value = s->v;
    if (native) *native = s->value;
    return 1;
}

uint32_t psx_vz_note_wood_batch_ot(uint32_t ot)
{
    // Only word-aligned addresses from 0x800F0000 to 0x800F7FFC pass: 0x800F1234 masks to
    // 0x800F0000 and is recorded, while 0x800F8000 keeps bit 15 and is not. The masked address is
    // returned either way.
    if ((ot & ~0x7FFCu) == 0x800F0000u) s_vz_ot_untagged = ot;
    return ot & ~0x7FFCu;
}

uint32_t psx_vz_note_wood_batch_ot_tagged(uint32_t ot, uint32_t tag)
{
    uint32_t r = psx_vz_note_wood_batch_ot(ot);
    if ((ot & ~0x7FFCu) != 0x800F0000u) return r;
    // Packs the first character into the lowest byte, so "CODE" is 0x45444F43. An unknown tag
    // updates only the untagged slot, already set by the call above.
    auto fourcc = [](const char* s) { return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24; };
    if (tag == fourcc("CODE")) s_vz_ot_code = ot;
    else if (tag == fourcc("GLOW")) s_vz_ot_glow = ot;
    else if (tag == fourcc("BOX_")) s_vz_ot_box = ot;
    return r;
}

// Zero means not recorded. Nothing clears the tagged slots, so once a CODE address is noted it
// wins over any later GLOW, BOX_ or untagged one.
uint32_t psx_vz_wood_batch_ot(void)
{
    if (s_vz_ot_code) return s_vz_ot_code;
    if (s_vz_ot_glow) return s_vz_ot_glow;
    if (s_vz_ot_box) return s_vz_ot_box;
    return s_vz_ot_untagged;
}

void psx_vz_note_sibling_ot_hint(uint32_t ot) { s_vz_sibling = ot; }
uint32_t psx_vz_sibling_ot_hint(void) { return s_vz_sibling; }

void pgxp_test_seed_gte_sxy(uint32_t i, uint32_t value, int32_t x, int32_t y, uint16_t depth, int32_t cur)
{
    if (i > 3) return;
    // Registers 12 to 15 are the GTE's SXY0, SXY1, SXY2 and SXYP. A depth of 0 leaves the Z flag
    // clear.
    PGXPValue& e = g_sh.gte_data[12 + i];
    e = PGXPValue{};
    e.x = x;
    e.y = y;
    e.z = int16_t(depth);
    e.flags = PGXP_VALID_X | PGXP_VALID_Y | (depth ? PGXP_VALID_Z : 0);
    e.value = value;
    e.gen = cur ? g_gen : 0;
}

void pgxp_test_seed_gpr(uint32_t r, const PGXPValue* v, int32_t cur)
{
    // Register 0 is refused because it is hardwired to zero on MIPS.
    if (!v || r == 0 || r >= uint32_t(GPR_SHADOWS)) return;
    g_sh.gpr[r] = *v;
    g_sh.gpr[r].gen = cur ? g_gen : g_gen - 1;
}

void pgxp_test_seed_gpr_scalar(uint32_t r, double v, uint32_t native)
{
    if (r == 0 || r >= uint32_t(GPR_SHADOWS)) return;
    g_sh.gpr_sc[r] = {v, native, g_gen};
}

void pgxp_test_seed_word(uint32_t addr, const PGXPValue* v, int32_t cur)
{
    // Goes through word_for_write, so a seeded word is undone by a checkpoint rollback like any
    // other write.
    PGXPValue* w = v ? word_for_write(addr) : nullptr;
    if (!w) return;
    *w = *v;
    w->gen = cur ? g_gen : g_gen - 1;
}

void pgxp_test_seed_gte(int32_t type, uint32_t index, const PGXPValue* v, int32_t cur, double scalar,
                        uint32_t scalar_native)
{
    if (!v || index >= 32 || (type != 2 && type != 3)) return;
    PGXPValue& s = type == 2 ? g_sh.gte_data[index] : g_sh.gte_ctrl[index];
    s = *v;
    s.gen = cur ? g_gen : g_gen - 1;
    (type == 2 ? g_sh.gte_data_sc : g_sh.gte_ctrl_sc)[index] = {scalar, scalar_native, g_gen};
}

void pgxp_test_get_gte_sxy(uint32_t i, uint32_t* value, int32_t* x, int32_t* y, uint16_t* depth, int32_t* valid)
{
    if (i > 3) return;
    const PGXPValue& e = g_sh.gte_data[12 + i];
    if (value) *value = e.value;
    if (x) *x = e.x;
    if (y) *y = e.y;
    if (depth) *depth = uint16_t(e.z);
    if (valid) *valid = current(e) && (e.flags & PGXP_VALID_X) && (e.flags & PGXP_VALID_Y);
}

uint32_t pgxp_test_generation(void) { return g_gen; }
// Changes the counter alone and restamps nothing. Setting 0xFFFFFFFF makes the next advance take
// the wrap path, which wipes the stores and ends at 1.
void pgxp_test_set_generation(uint32_t gen) { g_gen = gen; }
int32_t pgxp_test_suppress_depth(void) { return s_suppress; }
int32_t pgxp_test_active(void) { return g_pgxp_active; }

}  // extern "C"
