// Function-entry tracing: the hook compiled code calls at every guest
// function entry, and the game-start detection.
#include "runtime/native/fntrace.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/dirty_ram_logs.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/text_services.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/bus/memory.h"

extern "C" {
}

namespace {

constexpr uint32_t ARM_MAX = 32;
constexpr uint64_t FNTRACE_RING = 4194304;

uint32_t s_game_entry_phys = 0;
uint32_t s_game_started = 0;
uint32_t s_arm_targets[ARM_MAX];
uint32_t s_arm_count = 0;
uint32_t s_arm_record_all = 0;
int s_trace_all = -1;

FntraceSpDomainRecord g_spdom_ring[FNTRACE_SP_DOMAINS];
uint64_t g_spdom_seq = 0;

// The armed-trace ring is large; it is allocated on the first record.
FntraceRecord* g_fntrace_ring = nullptr;
uint64_t g_fntrace_seq = 0;
uint32_t s_listeners = 0;

bool trace_all()
{
    if (s_trace_all < 0) {
        const char* v = std::getenv("PSX_FNTRACE_ALL");
        s_trace_all = v && *v && v[0] != '0';
    }
    return s_trace_all;
}

// Every entry goes through the whole hook while the game's start is awaited,
// the armed trace records or another consumer listens.
void update_hot()
{
    const bool armed = s_arm_count || s_arm_record_all || trace_all();
    const bool pending = s_game_entry_phys && !s_game_started;
    g_fntrace_hot = s_listeners | (armed ? FNTRACE_LISTEN_ARMED : 0u) | (pending ? FNTRACE_LISTEN_GAME_START : 0u);
}

uint32_t parity_word_reader(uint32_t address, void* context)
{
    return parity_rw_cb(static_cast<CPUState*>(context), address);
}

// A guest word of RAM (0 outside it), as the bus reads it.
uint32_t ram_word(uint32_t phys)
{
    if (phys >= psxmem::RAM_WINDOW || !g_psx_ram) return 0;
    uint32_t v;
    std::memcpy(&v, g_psx_ram + (phys & g_psx_ram_mask & ~3u), 4);
    return v;
}

bool is_separator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; }

}  // namespace

extern "C" {

static FntraceDispatchRecord g_disp_tail[FNTRACE_DISPATCH_TAIL];
static uint64_t g_disp_tail_seq = 0;
static uint32_t s_spdom_prev_sp = 0;
// The bail counter as the hook last saw it: compiled code takes the hook when they differ.
uint32_t g_fntrace_bail_seen = 0;
// Until it is first worked out, every entry takes the whole hook.
uint32_t g_fntrace_hot = FNTRACE_LISTEN_UNKNOWN;

void fntrace_listen(uint32_t who, int32_t on)
{
    s_listeners = on ? (s_listeners | who) : (s_listeners & ~who);
    update_hot();
}

void fntrace_record(CPUState* cpu, uint32_t pc)
{
    if (g_fntrace_hot & FNTRACE_LISTEN_UNKNOWN) [[unlikely]]
        update_hot();
    // The call that starts the game hands the mods' entry writes to the
    // game-start mark below, which makes them after the program's pages are
    // taken as clean, so that the pages they change run from RAM.
    const bool starts_game = s_game_entry_phys && !s_game_started && (pc & 0x1FFFFFFF) == s_game_entry_phys;
    if (!starts_game) g_mod_services.mod_runtime_on_dispatch(pc);
    g_disp_tail[g_disp_tail_seq % FNTRACE_DISPATCH_TAIL] = {psx_get_cycle_count(), pc, cpu->gpr[31], cpu->gpr[29]};
    ++g_disp_tail_seq;

    const uint32_t sp = cpu->gpr[29];
    if ((sp ^ s_spdom_prev_sp) >= 0x10000) [[unlikely]] {
        if (s_spdom_prev_sp) {
            // Only RAM is read: a trace must not touch a device register.
            const uint32_t ptr = ram_word(0x108);
            const uint32_t probe = ptr ? ram_word(ptr & 0x1FFFFFFF) : 0;
            g_spdom_ring[g_spdom_seq % FNTRACE_SP_DOMAINS] = {g_spdom_seq, psx_get_cycle_count(), s_spdom_prev_sp, sp, pc,
                                               cpu->gpr[31], probe, (uint32_t)s_frame_count};
            ++g_spdom_seq;
        }
        s_spdom_prev_sp = sp;
    }
    if (g_text_dispatch_hook) g_text_dispatch_hook(cpu, pc);
    if (g_diag_services.parity_trace_is_armed())
        g_diag_services.parity_trace_record(0, pc, cpu->gpr[31], cpu->gpr[29], pc, parity_word_reader, cpu);
    if (g_psx_bail_flattened != g_fntrace_bail_seen) {
        g_fntrace_bail_seen = g_psx_bail_flattened;
        psx_bail_record(g_debug_current_func_addr, cpu->gpr[29], pc, cpu->gpr[31]);
    }
    // From here on the entered function is the one the game is in.
    g_debug_current_func_addr = pc;
    if (!s_game_started && s_game_entry_phys) fntrace_maybe_mark_game_started(cpu, pc);

    // The freeze is the instruction log's own, so the debug server's
    // "insn_freeze" re-arms both.
    const bool was_frozen = g_insn_log_frozen != 0;
    if ((pc & 0x1FFFFFFF) < 0x40) g_insn_log_frozen = 1;

    bool record = trace_all() || s_arm_record_all;
    for (uint32_t i = 0; !record && i < s_arm_count; ++i) record = s_arm_targets[i] == pc;
    if (!record || was_frozen) return;
    if (!g_fntrace_ring) g_fntrace_ring = (FntraceRecord*)std::calloc(FNTRACE_RING, sizeof(FntraceRecord));
    if (!g_fntrace_ring) return;
    g_fntrace_ring[g_fntrace_seq & (FNTRACE_RING - 1)] = {(uint32_t)s_frame_count, pc, cpu->gpr[31], cpu->gpr[4],
                                                          cpu->gpr[5], cpu->gpr[6], cpu->gpr[7], cpu->gpr[19],
                                                          cpu->gpr[29]};
    ++g_fntrace_seq;
}

void fntrace_set_game_range(uint32_t entry)
{
    s_game_entry_phys = entry & 0x1FFFFFFF;
    s_game_started = 0;
    update_hot();
}

int32_t fntrace_is_game_started(void) { return (int32_t)s_game_started; }

int32_t fntrace_restore_game_started(int32_t flag)
{
    s_game_started = flag ? 1 : 0;
    update_hot();
    return (int32_t)s_game_started;
}

void fntrace_mark_game_started(CPUState* cpu, uint32_t pc)
{
    s_game_started = 1;
    update_hot();
    if (g_fntrace_game_entry_hook) g_fntrace_game_entry_hook(cpu, pc);
    dirty_ram_clear_image_baseline();
    memory_note_game_entry();
    dirty_ram_pc_table_game_load();
    // The mods' entry writes land after the text image is taken as clean, so
    // the pages they change run from RAM.
    g_mod_services.mod_runtime_on_dispatch(pc);
    g_cdrom_services.cdrom_notify_game_started();
    g_state_services.boot_state_trigger_capture(cpu);
}

void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t pc)
{
    if (s_game_started || !s_game_entry_phys) return;
    const bool at_entry = (pc & 0x1FFFFFFF) == s_game_entry_phys;
    const bool in_text = dirty_ram_text_image_registered() && psx_game_address_in_text(pc) && psx_game_text_native_ok(pc);
    if (at_entry || in_text) fntrace_mark_game_started(cpu, pc);
}

int32_t fntrace_game_start_pending(void) { return s_game_entry_phys && !s_game_started; }

void fntrace_arm(int32_t target)
{
    if (target == -1) {
        s_arm_record_all = 1;
        update_hot();
        return;
    }
    if (target == 0) {
        fntrace_arm_clear();
        return;
    }
    for (uint32_t i = 0; i < s_arm_count; ++i)
        if (s_arm_targets[i] == (uint32_t)target) return;
    if (s_arm_count < ARM_MAX) s_arm_targets[s_arm_count++] = (uint32_t)target;
    update_hot();
}

void fntrace_arm_clear(void)
{
    s_arm_count = 0;
    s_arm_record_all = 0;
    update_hot();
}

int32_t fntrace_arm_count(void) { return (int32_t)s_arm_count; }
uint32_t fntrace_arm_get(uint32_t index) { return index < s_arm_count ? s_arm_targets[index] : 0; }
void fntrace_clear(void) { g_fntrace_seq = 0; }
uint64_t fntrace_record_count(void) { return g_fntrace_seq; }

uint64_t fntrace_dispatch_tail(const FntraceDispatchRecord** ring)
{
    if (ring) *ring = g_disp_tail;
    return g_disp_tail_seq;
}

uint64_t fntrace_sp_domains(const FntraceSpDomainRecord** ring)
{
    if (ring) *ring = g_spdom_ring;
    return g_spdom_seq;
}

const FntraceRecord* fntrace_get(uint64_t seq)
{
    if (!g_fntrace_ring || seq >= g_fntrace_seq) return nullptr;
    return &g_fntrace_ring[seq & (FNTRACE_RING - 1)];
}

void fntrace_arm_from_env(const char* name)
{
    const char* p = name ? std::getenv(name) : nullptr;
    while (p && *p) {
        while (*p && is_separator(*p)) ++p;
        if (!*p) break;
        if (std::strncmp(p, "all", 3) == 0 || (std::tolower((unsigned char)p[0]) == 'a' &&
                                                std::tolower((unsigned char)p[1]) == 'l' &&
                                                std::tolower((unsigned char)p[2]) == 'l')) {
            if (!p[3] || is_separator(p[3])) {
                s_arm_record_all = 1;
                update_hot();
                p += 3;
                continue;
            }
        }
        char* end = nullptr;
        const long v = std::strtol(p, &end, 0);
        if (end != p && (!*end || is_separator(*end))) {
            fntrace_arm((int32_t)v);
            p = end;
            continue;
        }
        while (*p && !is_separator(*p)) ++p;
    }
}

uint32_t parity_host_frame(void) { return (uint32_t)s_frame_count; }
uint64_t parity_host_cycle(void) { return psx_get_cycle_count(); }
uint32_t parity_rw_cb(CPUState* cpu, uint32_t addr) { return cpu->read_word(addr); }

int32_t psx_game_address_in_text(uint32_t) { return 0; }
int32_t psx_game_text_native_ok(uint32_t) { return 0; }
int32_t psx_game_text_native_ok_full(void) { return 0; }
int32_t psx_game_source_page_crc32(uint32_t* a, uint32_t* b, uint32_t* c)
{
    if (a) *a = 0;
    if (b) *b = 0;
    if (c) *c = 0;
    return 0;
}

}  // extern "C"
