// More of the reference timing mode's frame-return work: the device history
// probe (CD-ROM register accesses, DMA events and the sound processor's state
// per return), the state saves asked for at given returns, and the survey of
// transient device state live at frame returns.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bus/halt.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/spu/spu_debug.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/savestate/savestate_slots.h"
#include "runtime/savestate/source_gpu_runtime.h"
#include "runtime/savestate/state_image.h"
#include "runtime/savestate/tas_stateio.h"

namespace {

// Does diagnostic work at frame returns: it appends CD, DMA and SPU rows to tab-separated logs,
// saves the machine state when a return is listed for it, and counts how often transient device
// state is live. The logs copy from trace rings kept by the devices, and next_dma and next_cd
// remember how far earlier calls got, so the probe must be called before a ring wraps past them. A
// save that finds no PC to resume from is carried in s_deferred_save to a later call. The log and
// survey switches are read from the environment once and kept until source_gpu_history_reset.
constexpr uint32_t CD_DATA_PORT = 0x1F801800u;

[[noreturn]] void probe_failure() { psx_halt_silent(1, "reference timing probe failed"); }

bool env_is_one(const char* name)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

FILE* create_history_file(const char* name, const char* header)
{
    const char* dir = std::getenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    if (!dir || !*dir) probe_failure();
    const std::string path = std::string(dir) + "/" + name;
    // A path of 4095 characters still passes; one more halts the run.
    if (path.size() >= 4096) probe_failure();
    // The "x" makes fopen fail when the file already exists, so a second run into the same capture
    // directory halts instead of overwriting the earlier logs.
    FILE* f = std::fopen(path.c_str(), "wx");
    if (!f) probe_failure();
    std::fputs(header, f);
    return f;
}

struct History {
    bool decided = false, on = false;
    FILE *cd = nullptr, *spu = nullptr, *dma = nullptr;
    // Sequence numbers of the first records not yet written. Both start at 0, so the first probe
    // needs a ring that still holds everything since the trace began.
    uint64_t next_dma = 0, next_cd = 0;
    // The last value printed per (register index & 3, address & 3), for
    // leaving out repeated reads of an unchanged register.
    uint32_t cd_last[16] = {};
    // Tells a register that was never printed from one whose last printed value was 0; without it
    // a first read of 0 would be left out.
    bool cd_seen[16] = {};
};
History s_history;

void history_dma(uint32_t r)
{
    const DmaTraceRecord* ring = nullptr;
    const uint64_t end = dma_debug_get_trace(&ring);
    // Halts if the trace went backwards or if more records arrived than the ring holds, since the
    // oldest unread ones would then be overwritten and the log would have a silent gap.
    if (end < s_history.next_dma || end - s_history.next_dma > DMA_TRACE_ENTRIES) probe_failure();
    for (uint64_t seq = s_history.next_dma; seq < end; ++seq) {
        const DmaTraceRecord& e = ring[seq % DMA_TRACE_ENTRIES];
        // The slot must still carry the sequence number it was looked up by, otherwise the row
        // would be filed under the wrong record.
        if (e.seq != seq) probe_failure();
        std::fprintf(s_history.dma,
                     "%u\t%llu\t%llu\t%c\t%u\t%u\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%08X\t%"
                     "08X\n",
                     r, (unsigned long long)seq, (unsigned long long)e.cycle, char(e.kind), e.ch, e.words, e.addr,
                     e.val, e.mask, e.madr, e.bcr, e.chcr, e.dpcr, e.dicr_before, e.dicr_after, e.i_stat_before,
                     e.i_stat_after, e.func, e.pc);
    }
    s_history.next_dma = end;
}

void history_cd(uint32_t r)
{
    const CdTraceEntry* ring = nullptr;
    const uint64_t end = cdrom_debug_get_trace(&ring);
    // Same range test as for DMA, but a marker row is written and flushed first, so the log itself
    // shows where the history breaks off.
    if (end < s_history.next_cd || end - s_history.next_cd > CD_TRACE_ENTRIES) {
        std::fprintf(s_history.cd, "RING_OVERFLOW last=%llu end=%llu\n", (unsigned long long)s_history.next_cd,
                     (unsigned long long)end);
        std::fflush(s_history.cd);
        probe_failure();
    }
    for (uint64_t seq = s_history.next_cd; seq < end; ++seq) {
        const CdTraceEntry& e = ring[seq % CD_TRACE_ENTRIES];
        if (e.seq != seq) probe_failure();
        // Writes to this address are dropped, while reads of it still pass through the filter
        // below.
        if (e.kind == 'W' && e.a == CD_DATA_PORT) continue;
        if (e.kind == 'R') {
            // Two bits of index and two of address make a slot from 0 to 15: index 1 and address
            // 0x1F801803 give (1 << 2) | 3 = 7.
            const uint32_t slot = ((e.index_reg & 3u) << 2) | (e.a & 3u);
            // A read equal to the last one printed for its slot is skipped, so gaps in the seq
            // column are normal. Writes do not reset the filter.
            if (s_history.cd_seen[slot] && s_history.cd_last[slot] == e.b) continue;
            s_history.cd_seen[slot] = true;
            s_history.cd_last[slot] = e.b;
        }
        std::fprintf(s_history.cd, "%u\t%llu\t%llu\t%c\t%08X\t%08X\t%08X\t%08X\t%u\t%u\t%u\t%u\t%d\n", r,
                     (unsigned long long)seq, (unsigned long long)e.cycle, char(e.kind), e.a, e.b, e.store_pc,
                     e.i_stat, e.index_reg, e.irq_enable, e.irq_flag, e.pending_cmd, e.pending_due_in);
    }
    s_history.next_cd = end;
}

// --- State saves at frame returns ---

uint32_t s_deferred_save = 0;

// Scans a comma-separated list of decimal return numbers. With "120,300" and r = 300 the first
// pass reads 120, steps over the comma and then matches 300. Text that is not a number ends the
// scan with no match, but entries before it still count.
bool save_listed(uint32_t r)
{
    const char* at = std::getenv("PSX_TAS_SAVE_STATE_AT");
    if (!at || !*at) return false;
    for (const char* p = at; *p;) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p) return false;
        if (v == r) return true;
        if (*end != ',') return false;
        p = end + 1;
    }
    return false;
}

// 64-bit FNV-1a over the 2 MiB of main RAM, giving a saved state a value to be compared by.
// Returns 0 when there is no RAM pointer.
uint64_t ram_fnv1a()
{
    const uint8_t* ram = memory_get_ram_ptr();
    if (!ram) return 0;
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < 2097152; ++i) h = (h ^ ram[i]) * 0x100000001B3ull;
    return h;
}

// --- Survey ---

struct Survey {
    bool decided = false, on = false;
    // words_total and words_nonzero add up FIFO words over all counted calls. The other counters
    // here and below rise by at most one per call, so they can be read as a share of boundaries.
    uint64_t boundaries = 0, queue_nonzero = 0, words_nonzero = 0, words_total = 0, budget_nonzero = 0;
    uint64_t upload = 0, ll = 0, spu = 0, irq_slot = 0, defer_switch = 0, pad_ack = 0, memcard = 0;
};
Survey s_survey;

}  // namespace

extern "C" {

void source_device_history_probe(uint32_t r)
{
    if (!s_history.decided) {
        s_history.decided = true;
        s_history.on = env_is_one("PSX_SOURCE_DEVICE_HISTORY_PROBE");
    }
    if (!s_history.on) return;
    // The cd pointer stands for all three files: each creation either succeeds or halts, so they
    // are open together or not at all.
    if (!s_history.cd) {
        s_history.cd = create_history_file("cd-history.tsv",
                                           "return\tseq\tcycle\tkind\taddr\tval\tpc\ti_stat\tindex\tirq_enable"
                                           "\tirq_flag\tpending_cmd\tpending_delay\n");
        s_history.spu = create_history_file("spu-boundary.tsv", "return\tctrl\tcapture_pos\tirq_flag\n");
        s_history.dma = create_history_file("dma-history.tsv",
                                            "return\tseq\tcycle\tkind\tchannel\twords\taddr\tval\tmask\tmadr\tbcr"
                                            "\tchcr\tdpcr\tdicr_before\tdicr_after\ti_stat_before\ti_stat_after"
                                            "\tfunc\tstore_pc\n");
    }
    history_dma(r);
    history_cd(r);
    SpuGlobalState spu{};
    spu_get_global_state(&spu);
    std::fprintf(s_history.spu, "%u\t%04X\t%u\t%u\n", r, spu.ctrl, spu.capture_pos, spu.irq_flag);
    // Flushing at each return keeps the rows of finished returns on disk if the run halts later,
    // and ferror also catches a write that failed earlier in this call.
    for (FILE* f : {s_history.cd, s_history.spu, s_history.dma})
        if (std::ferror(f) || std::fflush(f) != 0) probe_failure();
}

void source_gpu_frame_state_save(CPUState* cpu, uint32_t pc, uint32_t r, uint64_t cycle)
{
    if (!cpu || (!s_deferred_save && !save_listed(r))) return;
    // Zero means execution cannot be resumed at this pc, so no state is written here.
    const uint32_t resume = dirty_ram_checkpoint_pc(pc);
    if (!resume) {
        // Keeps the earliest request. If returns 10 and 11 are both listed and neither can be
        // resumed, the value stays 10 and the next return that can be saved serves both.
        if (!s_deferred_save) s_deferred_save = r;
        std::fprintf(stderr,
                     "[tas-stateio] return %u has no represented instruction continuation; capture deferred to the "
                     "next return\n",
                     r);
        return;
    }
    const uint32_t requested = s_deferred_save ? s_deferred_save : r;
    // Cleared before the path and permission checks, so a save that is refused or fails below is
    // not tried again at the next return.
    s_deferred_save = 0;
    std::string path;
    if (const char* p = std::getenv("PSX_TAS_SAVE_STATE_PATH"); p && *p) {
        path = p;
    } else if (const char* dir = std::getenv("PSX_INPUT_ROUTE_CAPTURE_DIR"); dir && *dir) {
        char name[32];
        // Named after the return actually saved, not the one asked for: a request for 10 that was
        // deferred to 12 gives /tas-state-000012.pst.
        std::snprintf(name, sizeof name, "/tas-state-%06u.pst", r);
        path = std::string(dir) + name;
    } else {
        std::fprintf(stderr, "[tas-stateio] save refused: no state path or capture dir at return %u\n", r);
        return;
    }
    if (!tas_stateio_save_allowed(path.c_str(), r)) return;
    uint32_t bios = 0, entry = 0;
    savestate_get_integrity(&bios, &entry);
    // The resume address goes into a copy, because the live CPU must carry on from its own pc.
    CPUState copy = *cpu;
    copy.pc = resume;
    if (!boot_state_save(&copy, bios, entry, path.c_str())) {
        std::fprintf(stderr, "[tas-stateio] save failed at return %u\n", r);
        return;
    }
    tas_stateio_finish_requested(path.c_str(), r, requested, cycle, ram_fnv1a(), bios, entry);
}

void e_survey_report(void)
{
    const Survey& s = s_survey;
    std::fprintf(stderr, "[e-survey] boundaries=%llu queue_nonzero=%llu words_nonzero=%llu words_total=%llu "
                         "budget_nonzero=%llu\n",
                 (unsigned long long)s.boundaries, (unsigned long long)s.queue_nonzero,
                 (unsigned long long)s.words_nonzero, (unsigned long long)s.words_total,
                 (unsigned long long)s.budget_nonzero);
    std::fprintf(stderr, "[e-survey] source-dma live: upload=%llu ll=%llu spu=%llu (of %llu boundaries)\n",
                 (unsigned long long)s.upload, (unsigned long long)s.ll, (unsigned long long)s.spu,
                 (unsigned long long)s.boundaries);
    std::fprintf(stderr,
                 "[e-survey] IRQ_TIMING transient: source_irq_slot_nonzero=%llu s_defer_switch_nonzero=%llu (of %llu)\n",
                 (unsigned long long)s.irq_slot, (unsigned long long)s.defer_switch, (unsigned long long)s.boundaries);
    std::fprintf(stderr, "[e-survey] source-sio fsm live: pad_ack=%llu memcard=%llu (of %llu boundaries)\n",
                 (unsigned long long)s.pad_ack, (unsigned long long)s.memcard, (unsigned long long)s.boundaries);
    uint32_t pads = 0, card = 0, pace = 0, plain = 0, slots = 0;
    sio_source_survey_sizes(&pads, &card, &pace, &plain, &slots);
    std::fprintf(stderr, "[e-survey] source-sio sizes: pads=%u memcard=%u fsm_pace=%u unemitted_scalars=%u mc_slots=%u\n",
                 pads, card, pace, plain, slots);
}

namespace {
// A run that ends on a halt prints it before the process ends, any other at exit.
void e_survey_report_once(void)
{
    // The report is hooked to both the halt path and atexit, and a run may pass through both; the
    // flag lets only the first one print.
    static bool printed = false;
    if (printed) return;
    printed = true;
    e_survey_report();
}
}  // namespace

void source_gpu_survey_count(void)
{
    if (!s_survey.decided) {
        s_survey.decided = true;
        s_survey.on = env_is_one("PSX_E_SURVEY");
        if (s_survey.on) {
            std::atexit(e_survey_report_once);
            psx_halt_exit_report_add(e_survey_report_once);
        }
    }
    if (!s_survey.on) return;
    Survey& s = s_survey;
    SourceCommandState cmd{};
    source_gpu_runtime_copy(nullptr, &cmd);
    ++s.boundaries;
    s.words_total += cmd.queued;
    if (cmd.queued > 0) {
        ++s.queue_nonzero;
        // The FIFO_WORDS bound keeps the index inside the array whatever the queued count says.
        for (uint32_t i = 0; i < cmd.queued && i < source_gpu_model::FIFO_WORDS; ++i)
            if (cmd.fifo[i]) ++s.words_nonzero;
    }
    if (cmd.budget != 0) ++s.budget_nonzero;
    int32_t upload = 0, ll = 0, spu = 0;
    dma_source_dma_live(&upload, &ll, &spu);
    // Each comparison yields 0 or 1, so a value of 5 still counts as one boundary.
    s.upload += upload != 0, s.ll += ll != 0, s.spu += spu != 0;
    s.irq_slot += interrupts_source_irq_slot_live() != 0;
    s.defer_switch += psx_defer_switch_pending() != 0;
    int32_t pad_ack = 0, memcard = 0;
    sio_source_fsm_live(&pad_ack, &memcard);
    s.pad_ack += pad_ack != 0, s.memcard += memcard != 0;
}

void source_gpu_history_reset(void)
{
    for (FILE* f : {s_history.cd, s_history.spu, s_history.dma})
        if (f) std::fclose(f);
    // Clears the decided flags as well, so the next calls read the environment again, and sets
    // both sequence marks back to 0.
    s_history = History{};
    s_deferred_save = 0;
    s_survey = Survey{};
}

}  // extern "C"
