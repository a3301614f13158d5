/*
 * Runs a phase machine over one shared state, s, that snapshots the guest, records a span of
 * frames and replays it several times to see whether the results repeat. The frame-end call counts
 * boundaries, records or compares one row and decides the next phase, while the safe-point poll
 * does the work that needs a stopped guest: saving and reloading. A reload waits until a present
 * has been reported, then jumps back into the guest from inside the poll. Uncounted priming passes
 * come first, then three counted ones, each held against the pass before it. Init must have run
 * with the check switched on, or the phase stays OFF and the other entries do next to nothing.
 */
#include "runtime/savestate/rollback_selfcheck.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gte/host_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/video_timing.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/savestate/savestate_frontend.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/state_digests.h"
#include "runtime/savestate/state_image.h"

namespace {

using namespace selfcheck;

// The order matters: the queries at the end of the file and the host's input and present handling
// rest on comparisons such as phase >= RECORDING, so a new phase has to go in at the right place.
enum Phase : int { OFF, IDLE, ARMED, RECORDING, RELOAD_PENDING, REPLAYING };

struct PadRow {
    uint16_t buttons;
    uint8_t axes[4];
    uint8_t pad_type;
    // Zero when no pad was noted for this port in the frame; apply_pads then leaves the SIO pad
    // state alone.
    uint8_t present;
};
// 2 + 4 + 1 + 1 bytes, so there is no padding.
static_assert(sizeof(PadRow) == 8);

// One frame: the pads, then the digests.
struct Row {
    PadRow pads[PORTS];
    CoreDigestParts core;
    uint32_t av, aux, cd, spad, dma;
    SioDigestParts sio;
};
// The pads take 64 bytes and the five single digests 20, which leaves 48 for the two digest
// structs.
static_assert(sizeof(Row) == 132);

// Raw values kept beside the digests. A digest only tells that something differs; these let the
// log show which register, cycle count or pc it was.
struct Regs {
    uint32_t gpr[32];
    uint64_t cycle;
    uint32_t csv;
    uint32_t pc;
};

struct Settings {
    uint32_t interval = 600, span = 32, prime = 1, rate = 75, seed = 12648430;
    int32_t fault = 0, mash = 0;
};

// The generated pad input. The word is active low, so 0xFFFF means nothing is pressed, and
// last_frame starts at -1 so that boundary 0 already counts as a new frame.
struct Mash {
    uint32_t rng = 1;
    uint16_t word = 0xFFFF;
    uint32_t hold = 0;
    int64_t last_frame = -1;
    uint32_t edges = 0;
};

// Mismatching frames by comparison: drift is the recording against pass 1, cold is pass 1 against
// 2, warm is pass 2 against 3. Each first value is the row index where that kind was first seen.
struct Counters {
    uint32_t drift = 0, drift_first = 0;
    char drift_parts[128] = "";
    uint32_t cold = 0, cold_first = 0, warm = 0, warm_first = 0;
};

struct State {
    Phase phase = OFF;
    // These count frame boundaries, not host frames, since s_frame_count is set back by each
    // reload. The deadline serves both the wait for a snapshot and the wait for a reload.
    uint32_t boundary = 0, next_window = FIRST_WINDOW, window = 0, arm_deadline = 0;
    uint32_t snap_frame = 0, snap_csv = 0;
    uint64_t snap_host_frame = 0;
    // Owned here and released with free_blob; it must survive until the last pass, because every
    // reload reads it again.
    uint8_t* blob = nullptr;
    size_t blob_len = 0;
    // pass is 0 until the first counted reload and then runs from 1 to 3; priming passes do not
    // advance it.
    uint32_t pass = 0, warm_left = 0;
    bool warming = false;
    uint32_t replay_index = 0;
    bool load_after_present = false;
    bool present_seen = false;  // the reload that waited for a present may run
    CPUState* cpu = nullptr;
    uint32_t bios = 0, entry = 0;
    PadRow staged[PORTS]{};
    Row recorded[MAX_SPAN]{};
    // Rows of the latest counted pass, overwritten as the next one goes along, so pass 3 meets the
    // rows of pass 2.
    Row prev[MAX_SPAN]{};
    Regs prev_regs[MAX_SPAN]{};
    Row post_load{};
    Regs post_load_regs{};
    uint64_t post_load_host_frame = 0;
    Counters n;
    uint32_t passed = 0, failed = 0;
};

Settings cfg;
Mash mash;
State s;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

uint32_t env_u32(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    // Text that is not a number gives 0, not the fallback; init's limits then apply, so an
    // interval of "abc" ends up as 120.
    return uint32_t(std::strtoul(v, nullptr, 10));
}

uint32_t xorshift(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Zero would map to itself forever, so it is replaced by a nonzero constant.
    return x ? x : 0xA5A5A5A5u;
}

bool netplay() { return g_host_services.psx_netplay_active() != 0; }

void freeze_overlays(bool on) { g_savestate_frontend.overlay_loader_set_load_freeze(on ? 1 : 0); }

void free_blob()
{
    std::free(s.blob);
    s.blob = nullptr;
    s.blob_len = 0;
}

// Ends a window without a verdict: neither passed nor failed changes. Overlay loading is released,
// and with an interval of 600 an abort at boundary 1500 sets the next window for 2100.
void abort_window(const char* reason)
{
    say("lumivane: selfcheck win#%u aborted (%s)\n", s.window, reason);
    free_blob();
    freeze_overlays(false);
    s.load_after_present = false;
    s.present_seen = false;
    s.warming = false;
    s.phase = IDLE;
    s.next_window = s.boundary + cfg.interval;
}

Row capture_row(const PadRow* pads)
{
    Row r{};
    if (pads) std::memcpy(r.pads, pads, sizeof r.pads);
    CPUState copy = *s.cpu;
    // The pc is zeroed in a copy so that a different stopping address alone does not change the
    // cpu digest; the log reports the raw pc separately.
    copy.pc = 0;
    netplay_core_digest_parts(&copy, &r.core);
    r.av = netplay_av_digest();
    r.aux = netplay_aux_digest();
    r.cd = netplay_cdrom_digest();
    r.spad = netplay_spad_digest();
    r.dma = netplay_dma_digest();
    netplay_sio_digest_parts(&r.sio);
    return r;
}

Regs capture_regs()
{
    Regs g{};
    std::memcpy(g.gpr, s.cpu->gpr, sizeof g.gpr);
    g.cycle = psx_get_cycle_count();
    g.csv = interrupts_get_cycles_since_vblank();
    g.pc = s.cpu->pc;
    return g;
}

// The differing parts of two rows, counted and named (the mods' and total
// words and the adapters' tail are left out).
int compare_rows(const Row& a, const Row& b, char names[128])
{
    const struct {
        const char* name;
        uint32_t x, y;
    } parts[] = {
        {"cpu", a.core.cpu, b.core.cpu},     {"clk", a.core.core, b.core.core},     {"tim", a.core.timers, b.core.timers},
        {"ram", a.core.ram, b.core.ram},     {"dirty", a.core.dirty, b.core.dirty}, {"av", a.av, b.av},
        {"aux", a.aux, b.aux},               {"cd", a.cd, b.cd},                    {"spad", a.spad, b.spad},
        {"dma", a.dma, b.dma},               {"sioR", a.sio.part[0], b.sio.part[0]}, {"sioP", a.sio.part[1], b.sio.part[1]},
        {"sioM", a.sio.part[2], b.sio.part[2]}, {"sioT", a.sio.part[3], b.sio.part[3]},
    };
    int count = 0;
    std::string list;
    for (const auto& p : parts) {
        if (p.x == p.y) continue;
        ++count;
        if (!list.empty()) list += ',';
        list += p.name;
    }
    // Writes an empty string when nothing differs, so callers can print names in either case.
    std::snprintf(names, 128, "%s", list.c_str());
    return count;
}

void gpr_diff(const char* tag, const uint32_t* kept, const uint32_t* now)
{
    std::string list;
    int written = 0;
    // Lists at most twelve registers, each as the kept value and then the present one, to keep the
    // line readable.
    for (int r = 0; r < 32 && written < 12; ++r) {
        if (kept[r] == now[r]) continue;
        char entry[32];
        std::snprintf(entry, sizeof entry, "%sr%d=%08x/%08x", written ? " " : "", r, kept[r], now[r]);
        list += entry;
        ++written;
    }
    say("lumivane: selfcheck %s gpr_diff n=%d %s%s\n", tag, written, written ? list.c_str() : "(none)",
        written == 12 ? " ..." : "");
}

void apply_pads(const Row& row)
{
    // The one emulated pad sits in port 0; the other ports take nothing.
    const PadRow& p = row.pads[0];
    if (!p.present) return;
    sio_set_pad_state_slot(0, p.buttons);
    sio_set_pad_sticks(0, p.axes[0], p.axes[1], p.axes[2], p.axes[3]);
}

// Only warm mismatches fail a window. Drift and cold differences are printed for information, so a
// window with 3 cold mismatches and no warm ones still passes.
void report()
{
    char drift[200];
    if (s.n.drift)
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", s.n.drift, cfg.span,
                      s.n.drift_first, s.n.drift_parts);
    else
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", cfg.span);
    char mash_tail[32] = "";
    if (cfg.mash) std::snprintf(mash_tail, sizeof mash_tail, " mash_edges=%u", mash.edges);
    if (s.n.warm) {
        ++s.failed;
        say("lumivane: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
            "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)%s\n",
            s.window, s.n.warm, cfg.span, s.n.warm_first, s.n.cold, cfg.span, s.n.cold_first, drift, s.passed,
            s.failed, mash_tail);
    } else {
        ++s.passed;
        say("lumivane: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s (pass=%u "
            "fail=%u)%s\n",
            s.window, cfg.span, cfg.span, s.n.cold, cfg.span, drift, s.passed, s.failed, mash_tail);
    }
    freeze_overlays(false);
}

void keep_prev(uint32_t i, const Row& fresh, const Row& recorded_row)
{
    s.prev[i] = fresh;
    std::memcpy(s.prev[i].pads, recorded_row.pads, sizeof fresh.pads);
    s.prev_regs[i] = capture_regs();
}

// Handles one replayed frame: feeds in its recorded pads, digests the state, compares by pass, and
// at the end of the span either asks for another reload or reports. Priming passes run the same
// frames with no comparison.
void replay_step(uint32_t b)
{
    const uint32_t i = s.replay_index;
    const Row& rec = s.recorded[i];
    // The pads go in before the digests are taken, as capture_row reads the SIO state too.
    apply_pads(rec);
    const Row fresh = capture_row(rec.pads);
    char names[128];
    if (!s.warming && s.pass == 1) {
        // compare_rows fills names on each call, but only the first drifting frame has its index
        // and parts kept.
        if (compare_rows(fresh, rec, names) && s.n.drift++ == 0) {
            s.n.drift_first = i;
            std::snprintf(s.n.drift_parts, sizeof s.n.drift_parts, "%s", names);
        }
        // Pass 1 leaves its rows for pass 2 to compare with.
        keep_prev(i, fresh, rec);
    } else if (!s.warming && s.pass == 2) {
        if (compare_rows(s.prev[i], fresh, names) && s.n.cold++ == 0) {
            s.n.cold_first = i;
            say("lumivane: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", s.window, i, names,
                s.prev_regs[i].pc, s.cpu->pc);
            char tag[48];
            std::snprintf(tag, sizeof tag, "win#%u cold idx=%u", s.window, i);
            gpr_diff(tag, s.prev_regs[i].gpr, s.cpu->gpr);
            interrupts_log_last_vblank_irqctx(tag);
        }
        // Replaces the row of pass 1 only after the comparison, so that pass 3 is measured against
        // pass 2.
        keep_prev(i, fresh, rec);
    } else if (!s.warming && s.pass == 3 && compare_rows(s.prev[i], fresh, names)) {
        const Regs now = capture_regs();
        const Regs& was = s.prev_regs[i];
        const Row& p = s.prev[i];
        // Pairs are pass 2 and then pass 3. The cycle difference is taken unsigned and cast to
        // signed, so 1000 against 990 prints as -10.
        say("lumivane: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
            "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u host_f=%llu "
            "raw_pc=%08x/%08x\n",
            s.window, i, names, p.core.total, fresh.core.total, p.core.ram, fresh.core.ram, p.core.cpu,
            fresh.core.cpu, p.core.core, fresh.core.core, p.av, fresh.av, p.cd, fresh.cd, p.sio.part[3],
            fresh.sio.part[3], (unsigned long long)was.cycle, (unsigned long long)now.cycle,
            (long long)(now.cycle - was.cycle), was.csv, now.csv, (unsigned long long)s_frame_count, was.pc, now.pc);
        // Every diverging frame gets its line above, but the registers are listed for the first
        // one only.
        if (s.n.warm++ == 0) {
            s.n.warm_first = i;
            char tag[48];
            std::snprintf(tag, sizeof tag, "win#%u idx=%u", s.window, i);
            gpr_diff(tag, was.gpr, now.gpr);
        }
    }
    if (++s.replay_index < cfg.span) return;
    if (s.warming) {
        // reload lowers warm_left as a priming pass begins. With prime = 1 it is already 0 when
        // that pass ends, and the next reload starts counted pass 1.
        if (s.warm_left == 0) {
            say("lumivane: selfcheck win#%u ambient-prime done — starting counted resims\n", s.window);
            s.warming = false;
            s.pass = 0;
        } else {
            say("lumivane: selfcheck win#%u ambient-prime pass done (%u left)\n", s.window, s.warm_left);
        }
    } else if (s.pass == 1 && cfg.fault) {
        s.prev[cfg.span / 2].core.ram ^= 1;
        say("lumivane: selfcheck win#%u fault injected idx=%u\n", s.window, cfg.span / 2);
    } else if (s.pass == 3) {
        report();
        free_blob();
        s.load_after_present = false;
        s.phase = IDLE;
        s.next_window = b + cfg.interval;
        return;
    }
    // Another pass needs a fresh load of the same image, and it has to find a present and a safe
    // point within ARM_FRAMES boundaries.
    s.phase = RELOAD_PENDING;
    s.load_after_present = true;
    s.present_seen = false;
    s.arm_deadline = b + ARM_FRAMES;
}

// Tells whether the guest can be resumed at pc: it must be word-aligned and dispatchable, and not
// an exception vector. Boot ROM addresses are accepted directly; the rest must lie in RAM above
// the first 4 KB.
bool snapshot_pc_ok(uint32_t pc)
{
    if ((pc & 3) || !psx_is_dispatchable(pc)) return false;
    // The mask ignores bit 7 and the low two bits, so 0x80000000 and 0x80000080 are both turned
    // down.
    if ((pc & ~0x83u) == 0x80000000u || pc == PSX_VECTOR_BEV) return false;
    if (pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu) return true;
    // Drops the segment bits, so 0x80010000 is checked as 0x00010000.
    const uint32_t phys = pc & 0x1FFFFFFF;
    return phys > 4095 && phys < memory_get_ram_bytes();
}

void take_snapshot(CPUState* cpu, uint32_t resume_pc)
{
    // In order of preference: the address given by the safe point comes first, and the others
    // stand in when it cannot be resumed.
    const uint32_t candidates[] = {resume_pc, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc(), cpu->gpr[31],
                                   cpu->pc};
    uint32_t pc = 0;
    for (uint32_t c : candidates) {
        if (snapshot_pc_ok(c)) {
            pc = c;
            break;
        }
    }
    // The phase stays ARMED, so the next poll tries again until the deadline passes.
    if (!pc) return;
    // The chosen pc goes into a copy; the running guest's context is left as it was.
    CPUState copy = *cpu;
    copy.pc = pc;
    free_blob();
    if (!boot_state_save_buffer_raw(&copy, s.bios, s.entry, &s.blob, &s.blob_len)) {
        abort_window("snap save failed");
        return;
    }
    // Row 0 belongs to the first boundary after this one. The cycle count since VBlank and the
    // host frame number are kept apart from the image because reload puts them back itself.
    s.snap_frame = s.boundary;
    s.snap_csv = interrupts_get_cycles_since_vblank();
    s.snap_host_frame = s_frame_count;
    s.phase = RECORDING;
    say("lumivane: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n", s.window,
        s.snap_frame, pc, s.blob_len, cfg.span, s.snap_csv, (unsigned long long)s.snap_host_frame,
        pc != resume_pc ? " (picked)" : "");
}

// Logs values from around the guest just before a load, so that passes that differ can be matched
// with what differed beforehand. The pass is printed as pass + 1 because reload has not counted it
// yet, and as 0 while priming.
void ambient_line(const char* via)
{
    KernelBlessStats kb{};
    psx_kernel_bless_stats(&kb);
    say("lumivane: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x irq_chk_pc=%08x "
        "irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu ls_sup=%d ls_mode=%d "
        "idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
        s.window, s.warming ? 0 : int(s.pass + 1), via, g_dirty_safe_resume_pc, psx_compiled_irq_resume_pc(),
        psx_last_irq_check_pc(), (unsigned long long)psx_last_irq_check_cycle(),
        (unsigned long long)psx_interrupt_total_checks(), unsigned(psx_interrupt_fast_maintenance()),
        g_dirty_ram_code_gen, (unsigned long long)g_guest_store_count, (unsigned long long)g_irqctx_seq, int(g_ls_suppress_record), int(g_ls_mode),
        int(g_idle_skip_enabled), int(g_savestate_frontend.overlay_loader_registered_count()),
        dirty_ram_text_diverged_pages(), (unsigned long long)kb.clean, (unsigned long long)kb.differing);
}

// RETURN means the window was aborted and the poll just goes back; RESUME means the context was
// replaced and the caller has to jump to its pc.
enum class ReloadOutcome { RETURN, RESUME };

// Loads the image, brings the host side back into step with it and starts a replay. It does not
// jump itself: poll_work does that on RESUME, after updating the poll request.
ReloadOutcome reload(const char* via)
{
    if (!s.cpu) {
        abort_window("load with null cpu");
        return ReloadOutcome::RETURN;
    }
    if (!s.blob) {
        abort_window("no snap blob");
        return ReloadOutcome::RETURN;
    }
    s.load_after_present = false;
    s.present_seen = false;
    ambient_line(via);
    if (!boot_state_load_buffer(s.blob, s.blob_len, s.bios, s.entry, s.cpu)) {
        abort_window("snap load failed");
        return ReloadOutcome::RETURN;
    }
    // These steps need the restored state, so they follow the load. The saved cycles since VBlank
    // go in after the interrupt resync so that they are the value that stands.
    psx_cycles_resync_after_restore();
    interrupts_resync_after_restore();
    interrupts_set_cycles_since_vblank(s.snap_csv);
    // Each pass therefore starts from the same host frame number.
    s_frame_count = s.snap_host_frame;
    g_savestate_frontend.overlay_loader_clear_lazy_miss();
    spu_cd_audio_reset();
    g_savestate_frontend.psx_frontend_on_rb_snap_loaded();
    gpu_vblank_release_present_flush_guard();
    gpu_vblank_clear_deferred_present();
    s.replay_index = 0;
    s.phase = REPLAYING;
    const uint32_t pc = s.cpu->pc;
    // A priming pass neither counts nor keeps a post-load row.
    if (s.warming) {
        if (s.warm_left) --s.warm_left;
        say("lumivane: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", s.window, pc, cfg.span, via);
        return ReloadOutcome::RESUME;
    }
    // The counters start afresh with the first counted pass of a window.
    if (s.pass == 0) s.n = Counters{};
    ++s.pass;
    const Row row = capture_row(nullptr);
    const Regs regs = capture_regs();
    const int frozen = 1;
    // Pass 1 sets the reference for the state straight after a load. Later passes compare with it,
    // which separates a load that lands differently from frames that run differently. The result
    // is only logged and does not enter the verdict.
    if (s.pass == 1) {
        s.post_load = row;
        s.post_load_regs = regs;
        s.post_load_host_frame = s_frame_count;
        say("lumivane: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x cpu=%08x "
            "clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
            s.window, pc, cfg.span, row.core.total, row.core.ram, row.core.cpu, row.core.core,
            (unsigned long long)regs.cycle, (unsigned long long)s_frame_count,
            int(g_savestate_frontend.overlay_loader_registered_count()), frozen);
        return ReloadOutcome::RESUME;
    }
    char names[128];
    const int differing = compare_rows(s.post_load, row, names);
    const Row& k = s.post_load;
    say("lumivane: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s core=%08x/%08x "
        "ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d freeze=%d\n",
        s.window, int(s.pass), pc, cfg.span, differing ? "MISMATCH" : "MATCH", differing ? names : "-", k.core.total,
        row.core.total, k.core.ram, row.core.ram, k.core.cpu, row.core.cpu, k.core.core, row.core.core,
        (unsigned long long)s.post_load_regs.cycle, (unsigned long long)regs.cycle,
        (unsigned long long)s.post_load_host_frame, (unsigned long long)s_frame_count,
        int(g_savestate_frontend.overlay_loader_registered_count()), frozen);
    char tag[40];
    const bool gpr_differ = std::memcmp(s.post_load_regs.gpr, regs.gpr, sizeof regs.gpr) != 0;
    if (differing || gpr_differ) {
        std::snprintf(tag, sizeof tag, differing ? "win#%u post_load" : "win#%u post_load_gpr", s.window);
        gpr_diff(tag, s.post_load_regs.gpr, regs.gpr);
    }
    // The pc needs its own check, since capture_row leaves it out of the digest.
    if (s.post_load_regs.pc != pc)
        say("lumivane: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s.window, s.post_load_regs.pc, pc);
    return ReloadOutcome::RESUME;
}

void finish_frame(int32_t hold)
{
    if (s.phase == OFF) return;
    // Netplay ends the check for good, not just the window: nothing but init leaves OFF.
    if (netplay()) {
        say("lumivane: selfcheck off (netplay active)\n");
        free_blob();
        freeze_overlays(false);
        s.phase = OFF;
        return;
    }
    if (s.phase == REPLAYING) psx_scheduler_top_level_resume_clear();
    const uint32_t b = ++s.boundary;
    switch (s.phase) {
    case IDLE:
        // When the number is reached but another condition fails, the window is not skipped; the
        // test is repeated at each boundary.
        if (!hold && b >= s.next_window && fntrace_is_game_started() && !gpu_display_is_depth24() &&
            !savestate_pending()) {
            ++s.window;
            std::memset(s.staged, 0, sizeof s.staged);
            // Stays on for the whole window, until report or abort_window lifts it.
            freeze_overlays(true);
            s.phase = ARMED;
            s.arm_deadline = b + ARM_FRAMES;
        }
        break;
    case ARMED:
        // Drops the pads of a frame in which no snapshot was taken. Those noted between this
        // boundary and the snapshot stay staged and belong to row 0.
        std::memset(s.staged, 0, sizeof s.staged);
        // Armed at boundary 900, the deadline is 910 and the abort comes at 911.
        if (b > s.arm_deadline) abort_window("no BB-edge save opportunity");
        break;
    case RECORDING: {
        if (savestate_pending()) {
            abort_window("user savestate during record");
            break;
        }
        // With the snapshot at boundary 905, boundary 906 fills row 0. For a span of 32, row 31 is
        // filled at 937, and 937 - 905 = 32 ends the recording.
        const uint32_t i = b - 1 - s.snap_frame;
        if (i < cfg.span) {
            s.recorded[i] = capture_row(s.staged);
        }
        std::memset(s.staged, 0, sizeof s.staged);
        if (b - s.snap_frame >= cfg.span) {
            s.pass = 0;
            s.warm_left = cfg.prime;
            // With prime at 0 the first reload is already counted pass 1.
            s.warming = cfg.prime != 0;
            s.phase = RELOAD_PENDING;
            s.load_after_present = true;
            s.present_seen = false;
            s.arm_deadline = b + ARM_FRAMES;
        }
        break;
    }
    case RELOAD_PENDING:
        if (b > s.arm_deadline) abort_window("no BB-edge load opportunity");
        break;
    case REPLAYING:
        if (savestate_pending()) {
            abort_window("user savestate during replay");
        } else if (s.replay_index >= cfg.span) {
            s.phase = IDLE;
            s.next_window = b + cfg.interval;
        } else {
            replay_step(b);
        }
        break;
    default:
        break;
    }
}

// Native code reaches the poll only when asked to: while a snapshot or a
// reload waits for one.
void sync_poll()
{
    // Has to be brought up to date after each phase change, so the entry points call this last. A
    // reload still waiting for its present does not ask for polls.
    const bool wait = s.phase == ARMED || (s.phase == RELOAD_PENDING && (!s.load_after_present || s.present_seen));
    psx_poll_want(PSX_POLL_SELFCHECK, wait);
}

void poll_work(CPUState* cpu, uint32_t resume_pc)
{
    if (!cpu || netplay()) return;
    if (s.phase == ARMED) {
        take_snapshot(cpu, resume_pc);
        return;
    }
    if (s.phase != RELOAD_PENDING) return;
    // A reload that waits for a present runs at the first safe point after it,
    // so that the resume never unwinds the host's frame.
    if (s.load_after_present && !s.present_seen) return;
    const char* via = s.present_seen ? "present" : "poll";
    if (reload(via) == ReloadOutcome::RESUME) {
        // The jump below does not come back to psx_selfcheck_poll, so its closing sync_poll would
        // be missed; the request is updated here first.
        sync_poll();
        psx_scheduler_resume_at(s.cpu->pc);
    }
}

}  // namespace

extern "C" {

void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    const char* on = std::getenv("PSX_RB_SELFCHECK");
    // Unset, empty, or anything starting with 0 leaves the check off.
    if (!on || !*on || on[0] == '0') return;
    if (!psx_hle_scheduler_enabled()) {
        say("lumivane: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
        return;
    }
    cfg.interval = std::clamp<uint32_t>(env_u32("PSX_RB_SELFCHECK_INTERVAL", 600), 120, 1000000);
    // The upper limit is the size of the row arrays, which are indexed up to span - 1.
    cfg.span = std::clamp<uint32_t>(env_u32("PSX_RB_SELFCHECK_SPAN", 32), 4, MAX_SPAN);
    cfg.fault = env_u32("PSX_RB_SELFCHECK_FAULT", 0) != 0;
    cfg.prime = std::min<uint32_t>(env_u32("PSX_RB_SELFCHECK_PRIME", 1), 4);
    cfg.mash = env_u32("PSX_RB_SELFCHECK_MASH", 0) != 0;
    cfg.rate = std::clamp<uint32_t>(env_u32("PSX_RB_SELFCHECK_MASH_RATE", 75), 1, 100);
    // Keeps the generator away from zero.
    cfg.seed = std::max<uint32_t>(env_u32("PSX_RB_SELFCHECK_MASH_SEED", 12648430), 1);
    s = State{};
    s.cpu = cpu;
    s.bios = bios_checksum;
    s.entry = entry_pc;
    mash = Mash{};
    mash.rng = cfg.seed;
    s.phase = IDLE;
    // Turned off before any window opens, so that recording and replays run under the same
    // setting.
    if (psx_idle_skip_is_enabled()) {
        g_idle_skip_enabled = 0;
        say("lumivane: selfcheck — idle_skip forced off\n");
    }
    say("lumivane: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n", cfg.interval,
        cfg.span, cfg.fault, cfg.prime, cfg.mash, cfg.rate, cfg.seed);
    sync_poll();
}

void psx_selfcheck_finish_frame(int32_t hold)
{
    finish_frame(hold);
    sync_poll();
}

void psx_selfcheck_poll(CPUState* cpu, uint32_t resume_pc)
{
    poll_work(cpu, resume_pc);
    sync_poll();
}

void psx_selfcheck_flush_load(void)
{
    // Only marks that the present has happened; the reload itself runs at the next poll.
    if (s.phase == RELOAD_PENDING && s.load_after_present && !netplay()) s.present_seen = true;
    sync_poll();
}

void psx_selfcheck_note_pad(int32_t port, uint16_t buttons, const uint8_t axes[4], uint8_t pad_type)
{
    // ARMED is accepted as well because the snapshot falls between two boundaries, and pads noted
    // earlier in that frame belong to row 0.
    if (port < 0 || port >= PORTS || (s.phase != ARMED && s.phase != RECORDING)) return;
    PadRow& p = s.staged[port];
    p.buttons = buttons;
    // Without axes the port keeps what is staged, which is zero after the clearing at the last
    // boundary.
    if (axes) std::memcpy(p.axes, axes, 4);
    p.pad_type = pad_type;
    p.present = 1;
}

int32_t psx_selfcheck_mash_override(uint16_t* out)
{
    // Stops once a reload is pending, since replays take their pads from the recorded rows.
    if (!cfg.mash || (s.phase != IDLE && s.phase != ARMED && s.phase != RECORDING) || !out) return 0;
    static constexpr uint16_t BUTTONS[12] = {16, 64, 128, 32, 4096, 8192, 16384, 32768, 1024, 2048, 256, 512};
    // Advances once per boundary; further calls in the same frame return the same word.
    if (int64_t(s.boundary) != mash.last_frame) {
        mash.last_frame = s.boundary;
        const uint16_t before = mash.word;
        if (mash.hold) {
            --mash.hold;
        } else {
            const uint32_t c = xorshift(mash.rng);
            if (c % 100 < cfg.rate) {
                uint32_t x = xorshift(c);
                // One to three draws from the table; the same button may come up twice, so fewer
                // bits can be set.
                const uint32_t n = x % 3 + 1;
                uint16_t bits = 0;
                for (uint32_t k = 0; k < n; ++k) {
                    x = xorshift(x);
                    bits |= BUTTONS[x % 12];
                }
                const uint32_t t = xorshift(x);
                if (t % 100 < 8) bits |= 8;
                // Inverted to active low: bits 16 and 64 give 0xFFAF.
                mash.word = uint16_t(~bits);
                mash.rng = xorshift(t);
                // The count excludes the present frame, so a press lasts 2 to 4 frames; the idle
                // word below, with 0 to 2, lasts 1 to 3.
                mash.hold = mash.rng % 3 + 1;
            } else {
                mash.word = 0xFFFF;
                mash.rng = xorshift(c);
                mash.hold = mash.rng % 3;
            }
        }
        if (mash.word != before) ++mash.edges;
    }
    *out = mash.word;
    return 1;
}

int32_t psx_selfcheck_enabled(void) { return s.phase != OFF; }
// The queries below lean on the order of Phase. Presents are deferred from ARMED on, input counts
// as locked from RECORDING on, and replayed input starts only at RELOAD_PENDING, because the
// recording still needs pads to record.
int32_t psx_selfcheck_defer_present(void) { return s.phase >= ARMED; }
int32_t psx_selfcheck_resim_active(void) { return s.phase >= RECORDING; }
int32_t psx_selfcheck_replay_input(void) { return s.phase >= RELOAD_PENDING; }
int32_t psx_selfcheck_input_locked(void) { return s.phase >= RECORDING; }

}  // extern "C"
