// Loader controls and diagnostics: the loader's state instance, its last
// message, the environment switches read at start-up, the native-execution
// switch, the native block list, the load freeze, the counters, and the
// connection to the machine core's setup-services seam.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/bus/setup_services.h"
#include "runtime/native/code_modules.h"
#include "setup/overlay_loader/overlay_loader_state.h"

using namespace overlay;
using namespace overlay::detail;

namespace {

// The object sits in calloc memory, so it must be taken down by hand as
// overlay_loader_reset_for_tests does: destructor first, then free. A plain delete would not match
// how the memory was obtained.
LoaderState* allocate_state()
{
    // Zeroed pages cost nothing until touched; placement-new sets the members
    // whose power-on value is not zero.
    void* mem = std::calloc(1, sizeof(LoaderState));
    if (!mem) return nullptr;
    return new (mem) LoaderState;
}

// A switch is on when set, not empty and not starting with '0'.
bool env_set(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

// Looser than env_set: a value of "0" counts as given. The numeric switches use it, so a rate
// limit of 0 still reaches its own clamping below.
bool env_nonempty(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

// Entries are separated by spaces, tabs or commas. For "0x10 bad,0x20" the loop adds 0x10, steps
// over "bad", adds 0x20 and, on an empty list, records 2 entries.
void seed_native_block_from_env()
{
    const char* v = std::getenv("PSX_NATIVE_BLOCK");
    if (!v || !*v) return;
    int seeded = 0;
    const char* p = v;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        if (!*p) break;
        char* end = nullptr;
        // Base 0 lets each entry pick its notation: 0x10 is hexadecimal, 010 is octal 8 and 10 is
        // decimal.
        const unsigned long n = std::strtoul(p, &end, 0);
        // Nothing was converted, so p has to be moved past the word by hand; otherwise the outer
        // loop would parse the same text forever.
        if (end == p) {
            while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
            continue;
        }
        p = end;
        // Zero is dropped, so address 0 cannot be blocked through the environment, only through
        // overlay_loader_native_block_add.
        if (n == 0) continue;
        const int before = g->native_block_n;
        // The add returns the unchanged count for a duplicate and -1 for a full list, so this
        // comparison counts just the addresses that really went in.
        if (overlay_loader_native_block_add(uint32_t(n)) > before) ++seeded;
    }
    record("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded, seeded == 1 ? "y" : "ies", v);
}

}  // namespace

namespace overlay::detail {

// Set during static initialisation, so initialisers in other source files must not rely on it:
// their order relative to this one is not fixed.
LoaderState* g = allocate_state();

// Formats into the single message buffer in the state and returns that buffer. The next call
// overwrites it, so a caller that wants to keep the text must copy it, and last_msg itself must
// not be passed as an argument. Text too long for the buffer is cut and still terminated.
const char* record(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g->last_msg, sizeof g->last_msg, fmt, ap);
    va_end(ap);
    return g->last_msg;
}

// The first message wins, the reverse of record: once the buffer holds text, later calls change
// nothing.
void note_stale(const char* msg)
{
    if (!g->stale_cache_msg[0]) std::snprintf(g->stale_cache_msg, sizeof g->stale_cache_msg, "%s", msg);
}

// Compares against stored addresses that are already masked, so phys must have been through
// PHYS_MASK; a raw program counter could miss its entry.
bool native_blocked(uint32_t phys)
{
    for (int i = 0; i < g->native_block_n; ++i)
        if (g->native_block[i] == phys) return true;
    return false;
}

// Each switch that is found overwrites the last message, so after start-up last_msg names only the
// last one that recorded something. Switches that are not set leave the state's own defaults in
// place.
void read_environment_controls(void)
{
    seed_native_block_from_env();
    if (env_set("PSX_OVERLAY_NATIVE_OFF")) {
        g->native_exec = 0;
        record("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    } else if (const char* v = std::getenv("PSX_NATIVE"); v && v[0] == '0') {
        // Every guest instruction is interpreted then, the overlays' too.
        g->native_exec = 0;
        record("PSX_NATIVE=0 set: native overlay exec OFF from boot");
    }
    // Full suppression takes precedence, and the rate limit variable is not even looked at when
    // both are set. Both modes set suppress_irq; irq_ratelimit tells them apart, with 0 for full
    // suppression and at least 1 for a rate.
    if (env_set("PSX_OVERLAY_IRQ_SUPPRESS")) {
        g->suppress_irq = 1;
        g->irq_ratelimit = 0;
        g->irq_ratelimit_count = 0;
        record("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (env_nonempty("PSX_OVERLAY_IRQ_RATELIMIT")) {
        const unsigned long n = std::strtoul(std::getenv("PSX_OVERLAY_IRQ_RATELIMIT"), nullptr, 0);
        g->suppress_irq = 1;
        // The clamp keeps a rate from becoming 0, which would mean full suppression. "0", "1" and
        // text that is no number all give 1, while "8" gives 8.
        g->irq_ratelimit = n < 2 ? 1 : uint32_t(n);
        g->irq_ratelimit_count = 0;
        record("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", g->irq_ratelimit);
    }
    if (env_nonempty("PSX_OVERLAY_IRQ_BUDGET")) {
        g->irq_budget_cycles = uint32_t(std::strtoul(std::getenv("PSX_OVERLAY_IRQ_BUDGET"), nullptr, 0));
        g->irq_last_check_cycle = -1;
        record("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", g->irq_budget_cycles);
    }
    if (env_set("PSX_OVERLAY_IRQ_NO_CDROM")) {
        g->irq_suppress_cdrom_only = 1;
        record("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (env_set("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        g->irq_defer_cdrom = 1;
        record("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (env_set("PSX_OVERLAY_IRQ_POST_PUMP")) {
        g->irq_post_pump = 1;
        g->irq_last_check_cycle = -1;
        record("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
    if (env_set("PSX_OVERLAY_DIFF")) {
        g->diff_mode = 1;
        record("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    }
    if (env_nonempty("PSX_OVERLAY_DIFF_ADDR")) {
        g->diff_addr = uint32_t(std::strtoul(std::getenv("PSX_OVERLAY_DIFF_ADDR"), nullptr, 0));
        record("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g->diff_addr);
    }
    if (const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG"); v && *v && *v != '0') g->hot_enabled = true;
    // Unlike env_set, only a value starting with 1, y or Y turns this on. Anything else, the empty
    // string included, turns it off, and an unset variable keeps the default.
    if (const char* v = std::getenv("PSX_OVERLAY_UNIT_IRQ_DEFER"))
        g->unit_irq_defer = (*v == '1' || *v == 'y' || *v == 'Y');
    // The whole value must be a decimal number from 1 to 255. "16" gives 16, while "300", "12x"
    // and "0" all fall back to 8. An empty value leaves the default alone.
    if (const char* v = std::getenv("PSX_OVERLAY_MODTEXT_LOAD_LIMIT"); v && *v) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        g->modtext_load_limit = (end != v && *end == 0 && n >= 1 && n <= 255) ? int(n) : 8;
    }
}

}  // namespace overlay::detail

extern "C" {

const char* overlay_loader_last_msg(void) { return g->last_msg; }
const char* overlay_loader_stale_cache_msg(void) { return g->stale_cache_msg; }
uint32_t overlay_loader_abi_tag(void) { return ABI; }
int overlay_loader_codegen_ver(void) { return CODEGEN_VERSION; }
uint32_t overlay_loader_codegen_hash(void) { return CODEGEN_HASH; }
const char* overlay_loader_arch_abi(void) { return ARCH; }
int overlay_loader_active(void) { return g->active ? 1 : 0; }

int32_t overlay_loader_native_exec(void) { return g->native_exec; }
int32_t overlay_loader_get_native_exec(void) { return g->native_exec; }

// Returns the number of entries after the call, or -1 when the list is full. The duplicate test
// comes before the capacity test, so adding a known address again succeeds even on a full list.
int overlay_loader_native_block_add(uint32_t pc)
{
    const uint32_t phys = pc & PHYS_MASK;
    if (native_blocked(phys)) return g->native_block_n;
    if (g->native_block_n >= NATIVE_BLOCK_CAP) return -1;
    g->native_block[g->native_block_n++] = phys;
    return g->native_block_n;
}

// Old addresses stay in the array, but readers stop at native_block_n. The hit count restarts too,
// so it speaks only for the list built from here on.
void overlay_loader_native_block_clear(void)
{
    g->native_block_n = 0;
    g->stats.native_block_hits = 0;
}

// Returns the full count even if fewer entries were copied, so a null out asks for the size. With
// 5 entries and a capacity of 3, three are written and 5 is returned.
int overlay_loader_native_block_list(uint32_t* out, int capacity)
{
    for (int i = 0; out && i < capacity && i < g->native_block_n; ++i) out[i] = g->native_block[i];
    return g->native_block_n;
}

uint64_t overlay_loader_native_block_hits(void) { return g->stats.native_block_hits; }

// Replaces the whole probe record, so results gathered for an earlier address are lost. The
// negative values are the starting marks that overlay_loader_cps_probe_get hands out until
// something overwrites them.
void overlay_loader_cps_probe_set(uint32_t pc)
{
    g->probe = {pc & PHYS_MASK, 0, 0, -2, -1, -1, -1, 0};
    g->probe_armed = true;
}

void overlay_loader_cps_probe_get(uint32_t* pc, uint64_t* count, uint32_t* found, int32_t* candidate,
                                  int32_t* range_count, int32_t* matched, int32_t* outcome, int32_t* in_range)
{
    const LoaderState::CpsProbe& p = g->probe;
    if (pc) *pc = p.pc;
    if (count) *count = p.count;
    if (found) *found = p.found;
    if (candidate) *candidate = p.cand;
    if (range_count) *range_count = p.range_count;
    if (matched) *matched = p.matched;
    if (outcome) *outcome = p.outcome;
    if (in_range) *in_range = p.in_range;
}

// The rate is stored as given, without the lower bound applied to the environment variable, so 0
// with on set gives the same settings as PSX_OVERLAY_IRQ_SUPPRESS. Both the rate counter and the
// suppressed total restart.
void overlay_loader_set_irq_suppress(int32_t on, uint32_t rate_limit)
{
    g->suppress_irq = on ? 1 : 0;
    g->irq_ratelimit = rate_limit;
    g->irq_ratelimit_count = 0;
    g->irq_suppressed = 0;
}

void overlay_loader_get_irq_suppress(int32_t* on, uint32_t* rate_limit, uint64_t* suppressed)
{
    if (on) *on = g->suppress_irq;
    if (rate_limit) *rate_limit = g->irq_ratelimit;
    if (suppressed) *suppressed = g->irq_suppressed;
}

void overlay_loader_set_diff_mode(int32_t on) { g->diff_mode = on ? 1 : 0; }
void overlay_loader_set_diff_addr(uint32_t address) { g->diff_addr = address & PHYS_MASK; }
uint32_t overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }

int32_t overlay_loader_registered_count(void) { return g->cand_n; }
int overlay_loader_cache_count(void) { return g->cache_idx_count; }
int overlay_loader_loaded_count(void) { return g->nloaded_paths; }

void overlay_loader_get_stats(OverlayLoaderStats* out)
{
    if (!out) return;
    *out = g->stats;
    // These two come from the live counts in the state and must follow the structure copy, which
    // would otherwise overwrite them.
    out->candidates = g->cand_n;
    out->libraries = g->ndlls;
}

// Order matters: the tiers are released while the state still exists, then the record arrays are
// freed, and only then does the state go. Pointers taken from the old state, such as the one from
// overlay_loader_last_msg, dangle afterwards. The new state holds defaults; the environment is not
// read again.
void overlay_loader_reset_for_tests(void)
{
    while (g->holders[0]) overlay_loader_tier_release(0);
    while (g->holders[1]) overlay_loader_tier_release(1);
    for (int i = 0; i < g->loaded_pair_n; ++i) std::free(g->loaded_pairs[i].records);
    g->~LoaderState();
    std::free(g);
    g = allocate_state();
}

// Starts from a copy of the current table, so services set by others survive and only the slots
// named here change. Lambdas without captures convert to plain function pointers; those for
// library close and overlay_fp_log also discard whatever the call returns.
void overlay_loader_install_services(void)
{
    PsxSetupServices s = g_setup_services;
    s.overlay_loader_note_code_write = overlay_loader_note_code_write;
    s.overlay_loader_active_write_check = [](uint32_t address, uint32_t length) {
        return overlay_loader_active_write_check(address, length);
    };
    s.overlay_loader_resync_validation_after_restore = overlay_loader_resync_validation_after_restore;
    s.overlay_loader_arch_abi = overlay_loader_arch_abi;
    s.overlay_loader_call_native = overlay_loader_call_native;
    s.overlay_loader_callbacks = overlay_loader_callbacks;
    s.overlay_loader_dispatch = overlay_loader_dispatch;
    s.overlay_loader_is_candidate = overlay_loader_is_candidate;
    s.overlay_loader_native_inprogress = overlay_loader_native_inprogress;
    s.overlay_loader_shadow_escape_fixup = overlay_loader_shadow_escape_fixup;
    s.overlay_loader_shadow_scheduler_escape_fixup = overlay_loader_shadow_scheduler_escape_fixup;
    s.psx_overlay_posix_library_open = psx_overlay_posix_library_open;
    s.psx_overlay_posix_library_symbol = psx_overlay_posix_library_symbol;
    s.psx_overlay_posix_library_close = [](void* h) { psx_overlay_posix_library_close(h); };
    s.overlay_fp_enabled = overlay_fp_enabled;
    s.overlay_fp_log = [](uint32_t pc, const OverlayRegsSnapshot* before, const CPUState* cpu, int32_t flag) {
        overlay_fp_log(pc, before, cpu, flag);
    };
    s.overlay_regs_snap = overlay_regs_snap;
    s.psx_overlay_resident_crc_at = psx_overlay_resident_crc_at;
    s.psx_overlay_shadow_diff_active = psx_overlay_shadow_diff_active;
    s.overlay_loader_shadow_native_thread_switch_bail = overlay_loader_shadow_native_thread_switch_bail;
    setup_services_install(&s);
}

}  // extern "C"
