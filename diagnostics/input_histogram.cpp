/*
 * Counts the guest instruction fetches of chosen frames per PC and writes the tables out when each
 * frame ends. Setting a range arms the shared state in s_h and installs the fetch callback, but
 * counting starts only when a boundary call opens a frame inside the range. The callback then
 * fills the hashed PC table and, for selected addresses, the two site tables; the next boundary
 * writes them out before clearing anything. A frame still open at process exit is written as
 * partial. The replay decisions at the end use their own state and share nothing with the
 * histogram.
 */
#include "diagnostics/input_histogram.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/debug_device_commands.h"
#include "platform/coverage_flush.h"
#include "runtime/bus/halt.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/savestate/input_route_observer.h"

namespace {

// Past this many counted fetches in one frame, the rest only raise the dropped count.
constexpr uint64_t kEventsMax = 1000000;
constexpr uint32_t kRows = 16384;
// Shared by all the selected sites: a row is used per fetch, not per address, so one busy site can
// fill the table.
constexpr uint32_t kSiteRows = 8192;

// The first_ fields and the cache fields are taken when the row is claimed and never updated by
// later fetches of the same PC.
struct Row {
    uint32_t pc, count;
    bool used;
    uint64_t first_seq, first_cycle, first_effective;
    uint32_t cache_tag;
    int32_t cache_active;
};
struct SiteRow {
    uint32_t pc;
    uint64_t seq, cycle, effective;
    uint32_t cache_tag;
    int32_t cache_active;
};
// Parallel to s_site_rows: the same index describes the same fetch, so both rows must be filled
// together.
struct ContextRow {
    int32_t precise, in_exception, i_stat, i_mask, slice_block, slice_committed;
    uint64_t slices, takes;
};

// The range first to last is inclusive. Once partial is set it stays set, as only the exit hook
// sets it.
struct Histogram {
    bool configured = false;
    uint32_t first = 0, last = 0;
    uint32_t sites[kHistogramSitesMax] = {};
    int site_count = 0;
    int32_t frame = 0;
    uint64_t events = 0, dropped = 0, start_cycle = 0;
    uint32_t site_retained = 0, site_dropped = 0;
    bool partial = false;
} s_h;

Row s_rows[kRows];
SiteRow s_site_rows[kSiteRows];
ContextRow s_context_rows[kSiteRows];
InputUpdateReplay s_update;

uint64_t effective_cycle()
{
    return psx_get_cycle_count();  // the committed clock with the charges not yet published
}

// Bits 2 to 11 of the address pick one of 1,024 entries: 0x80010008 gives 8 >> 2 = 2, and so does
// 0x80011008, 4 KB further on.
uint32_t cache_tag(uint32_t pc) { return g_psx_icache_tv[(pc & 0xFFC) >> 2]; }

// A file that cannot be completed ends the run: a half-written histogram must not pass for a whole one.
[[noreturn]] void fail(const char* message)
{
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    // A partial write runs inside the exit hook, where calling exit again is undefined. _Exit ends
    // the process at once but skips the remaining hooks, so coverage is flushed by hand first.
    if (s_h.partial) {
        platform::flush_coverage();
        std::_Exit(4);
    }
    psx_halt_silent(4, message);
}

// The format must take the prefix and then the frame number: frame 42 gives
// instructions-000042.tsv, or partial-instructions-000042.tsv from the exit hook. Callers skip a
// file whose handle comes back null.
std::FILE* open_file(const char* format)
{
    char name[96];
    std::snprintf(name, sizeof name, format, s_h.partial ? "partial-" : "", unsigned(s_h.frame));
    return input_route_observer_output(name);
}

// fclose writes out what is still buffered, so a full disk may show up only here.
void close_or_fail(std::FILE* file, const char* message)
{
    if (file && std::fclose(file) != 0) fail(message);
}

void write_frame_files()
{
    if (std::FILE* f = open_file("%sinstructions-%06u.tsv")) {
        std::fprintf(f, "# retained=%llu dropped=%llu start_cycle=%llu end_cycle=%llu\npc\tcount\n",
                     (unsigned long long)s_h.events, (unsigned long long)s_h.dropped,
                     (unsigned long long)s_h.start_cycle, (unsigned long long)psx_cycle_count);
        // Rows come out in hash order, not by address.
        for (const Row& r : s_rows)
            if (r.used) std::fprintf(f, "%08X\t%u\n", r.pc, r.count);
        close_or_fail(f, "instruction histogram close failed");
    }
    if (std::FILE* f = open_file("%sinstruction-first-%06u.tsv")) {
        std::fprintf(f, "# first observed cache-fetch site per PC; not complete retired execution; effective clock "
                        "includes unpublished charges\npc\tfirst_sequence\tfirst_cycle\teffective_cycle\tcache_tag\t"
                        "cache_active\n");
        for (const Row& r : s_rows)
            if (r.used)
                std::fprintf(f, "%08X\t%llu\t%llu\t%llu\t%08X\t%d\n", r.pc, (unsigned long long)r.first_seq,
                             (unsigned long long)r.first_cycle, (unsigned long long)r.first_effective, r.cache_tag,
                             r.cache_active);
        close_or_fail(f, "histogram first-site close failed");
    }
    if (s_h.site_count) {
        if (std::FILE* f = open_file("%sinstruction-sites-%06u.tsv")) {
            std::fprintf(f, "# selected cache-fetch sites; retained=%u dropped=%u; cycles before fetch; effective clock "
                            "includes unpublished charges\npc\tsequence\tcycle\teffective_cycle\tcache_tag\t"
                            "cache_active\n",
                         s_h.site_retained, s_h.site_dropped);
            // Only the first site_retained rows belong to this frame; rows beyond that can be left
            // over from an earlier one.
            for (uint32_t i = 0; i < s_h.site_retained; ++i) {
                const SiteRow& r = s_site_rows[i];
                std::fprintf(f, "%08X\t%llu\t%llu\t%llu\t%08X\t%d\n", r.pc, (unsigned long long)r.seq,
                             (unsigned long long)r.cycle, (unsigned long long)r.effective, r.cache_tag,
                             r.cache_active);
            }
            close_or_fail(f, "instruction sites close failed");
        }
        if (std::FILE* f = open_file("%sinstruction-context-%06u.tsv")) {
            std::fprintf(f, "# passive context at selected pre-fetch sites; same sequence as instruction-sites; no "
                            "device service\npc\tsequence\tprecise\tin_exception\ti_stat\ti_mask\tslice_block\t"
                            "slice_committed\tslices\ttakes\n");
            for (uint32_t i = 0; i < s_h.site_retained; ++i) {
                const ContextRow& c = s_context_rows[i];
                std::fprintf(f, "%08X\t%llu\t%d\t%d\t%08X\t%08X\t%08X\t%08X\t%llu\t%llu\n", s_site_rows[i].pc,
                             (unsigned long long)s_site_rows[i].seq, c.precise, c.in_exception, c.i_stat, c.i_mask,
                             c.slice_block, c.slice_committed, (unsigned long long)c.slices,
                             (unsigned long long)c.takes);
            }
            close_or_fail(f, "instruction context close failed");
        }
    }
    if (std::FILE* f = open_file("%sdma-at-%06u.json")) {
        std::string dma = "{";
        debug_dma_trace_json(dma, 128);
        std::fputs(dma.c_str(), f);
        close_or_fail(f, "histogram DMA context close failed");
    }
    if (std::FILE* f = open_file("%ssio-at-%06u.json")) {
        std::fputs("[]", f);
        close_or_fail(f, "histogram SIO context close failed");
    }
}

// "%u,%u" and nothing after: at most eight frames, none past 60,000.
bool parse_range(const char* text, uint32_t& first, uint32_t& last)
{
    unsigned a = 0, b = 0;
    int used = 0;
    // %n stores how many characters were read and is not part of sscanf's result. It is set only
    // after both numbers matched, so text[used] is looked at only then; "100,107x" fails on the x.
    if (std::sscanf(text, "%u,%u%n", &a, &b, &used) != 2 || text[used] != '\0') return false;
    first = a;
    last = b;
    // The order test comes first because the unsigned difference would wrap for a reversed range.
    // 100,107 passes with a difference of 7; 100,108 is refused.
    return last >= first && last - first <= 7 && last <= 60000;
}

// Up to 16 distinct word-aligned guest addresses of exactly eight hexadecimal digits.
bool parse_sites(const char* text, uint32_t* sites, int& count)
{
    count = 0;
    const char* p = text;
    while (true) {
        // Reached again after each comma, so a seventeenth address is refused before it can be
        // stored past the array.
        if (count == kHistogramSitesMax) return false;
        uint32_t v = 0;
        for (int i = 0; i < 8; ++i, ++p) {
            const char c = *p;
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F'           ? c - 'A' + 10
                                                               : -1;
            // The terminator is not a digit either, so a short address or a trailing comma stops
            // here without reading past the end.
            if (digit < 0) return false;
            v = v << 4 | uint32_t(digit);
        }
        if (v % 4) return false;
        for (int i = 0; i < count; ++i)
            if (sites[i] == v) return false;
        sites[count++] = v;
        if (*p == '\0') return true;
        if (*p++ != ',') return false;
    }
}

}  // namespace

extern "C" {

int input_instruction_histogram_configure(void)
{
    const char* range = std::getenv("PSX_INPUT_HISTOGRAM_RANGE");
    const char* sites_text = std::getenv("PSX_INPUT_HISTOGRAM_SITES");
    // Sites without a range are an error; neither variable set means there is nothing to do, which
    // counts as success.
    if (!range) return sites_text ? 0 : 1;
    uint32_t first = 0, last = 0, sites[kHistogramSitesMax] = {};
    int count = 0;
    // Both texts are parsed before any state changes, so a bad value leaves the histogram as it
    // was.
    if (!parse_range(range, first, last) || (sites_text && !parse_sites(sites_text, sites, count))) return 0;
    return input_instruction_histogram_set_range(first, last, sites, count);
}

int input_instruction_histogram_set_range(uint32_t first, uint32_t last, const uint32_t* sites, int site_count)
{
    static bool exit_registered = false;
    // The static flag keeps a second call from registering the hook again. If registration fails,
    // nothing has been armed yet.
    if (!exit_registered && std::atexit(input_instruction_histogram_exit) != 0) return 0;
    exit_registered = true;
    s_h.configured = true;
    s_h.first = first;
    s_h.last = last;
    // Clamped to the array size; with a count of 0 or less, sites is never read and may be null.
    s_h.site_count = site_count < 0 ? 0 : site_count > kHistogramSitesMax ? kHistogramSitesMax : site_count;
    for (int i = 0; i < s_h.site_count; ++i) s_h.sites[i] = sites[i];
    g_input_instruction_histogram_callback = input_instruction_histogram_record;
    // Frame 0 is opened here directly instead of waiting for a boundary call.
    if (first == 0) input_instruction_histogram_boundary(0);
    return 1;
}

void input_instruction_histogram_record(uint32_t pc)
{
    // Fetches made while g_ls_replay_active is set are left out altogether, neither counted nor
    // dropped.
    if (!g_input_instruction_histogram_active || g_ls_replay_active) return;
    if (s_h.events >= kEventsMax) {
        ++s_h.dropped;
        return;
    }
    // Losing a site row does not lose the fetch: both breaks lead on to the per-PC count below.
    for (int i = 0; i < s_h.site_count; ++i) {
        if (s_h.sites[i] != pc) continue;
        if (s_h.site_retained >= kSiteRows) {
            ++s_h.site_dropped;
            break;
        }
        // The sequence is the event count before this fetch is added, so the frame's first fetch
        // has sequence 0 and matches first_seq in the PC table.
        s_site_rows[s_h.site_retained] = {pc, s_h.events, psx_cycle_count, effective_cycle(), cache_tag(pc),
                                          g_psx_icache_active};
        s_context_rows[s_h.site_retained] = {exec_precise_mode(),
                                             psx_get_in_exception(),
                                             int32_t(interrupts_get_stat()),
                                             int32_t(interrupts_get_mask()),
                                             0,
                                             0,
                                             g_slice_fired,
                                             g_slice_irq_taken};
        ++s_h.site_retained;
        break;
    }
    // The low two bits of a word-aligned PC carry nothing, so they are divided away. For
    // 0x80010008 the low 16 bits of the product are 45922, which modulo 16384 gives row 13154. PCs
    // 64 KB apart start at the same row.
    const uint32_t h = uint16_t((pc / 4) * 14769u) % kRows;
    // Linear probing that wraps at the end of the table. Rows are never freed within a frame, so
    // meeting an unused row proves the PC has not been seen.
    for (uint32_t k = 0; k < kRows; ++k) {
        Row& r = s_rows[(h + k) % kRows];
        if (r.used && r.pc != pc) continue;
        // Claimed with a count of 0, because the shared increment below makes it 1.
        if (!r.used) r = {pc, 0, true, s_h.events, psx_cycle_count, effective_cycle(), cache_tag(pc), g_psx_icache_active};
        ++r.count;
        ++s_h.events;
        return;
    }
    // Reached only when every row belongs to another PC.
    ++s_h.dropped;
}

void input_instruction_histogram_boundary(int32_t frame)
{
    // The finished frame is written first, since the file names and contents come from the state
    // that opening the next frame overwrites.
    if (g_input_instruction_histogram_active) {
        write_frame_files();
        g_input_instruction_histogram_active = 0;
    }
    // The sign test must precede the casts: -1, which the exit hook passes just to close a frame,
    // would otherwise become 4294967295.
    if (s_h.configured && frame >= 0 && uint32_t(frame) >= s_h.first && uint32_t(frame) <= s_h.last) {
        std::memset(s_rows, 0, sizeof s_rows);
        s_h.frame = frame;
        s_h.events = s_h.dropped = 0;
        s_h.site_retained = s_h.site_dropped = 0;
        s_h.start_cycle = psx_cycle_count;
        g_input_instruction_histogram_active = 1;
    }
}

void input_instruction_histogram_exit(void)
{
    if (!g_input_instruction_histogram_active) return;
    // Set before the boundary call, as it selects both the file prefix and the way a failure ends
    // the process.
    s_h.partial = true;
    input_instruction_histogram_boundary(-1);
}

// Still holds the last frame's value after that frame closes, until another one opens.
uint64_t input_instruction_histogram_counted(void) { return s_h.events; }
uint64_t input_instruction_histogram_dropped(void) { return s_h.dropped; }

InputUpdateReplay& input_update_state(void) { return s_update; }

// Returns false only on failure, which is permanent: later polls fail at once. *out is -1 whenever
// there is no word to hand out, including after all of them are accepted.
bool input_update_poll(uint64_t decision_frame, int advance, int16_t* out)
{
    *out = -1;
    InputUpdateReplay& u = s_update;
    if (u.failed) return false;
    if (u.running && u.accepted < u.total) {
        // After an advance, the accepted count must have moved on to the word handed out. With
        // words 1, 2 and accepted 0, advancing hands out 2; if accepted is still 0 at the next
        // poll, 1 is found instead and the replay fails.
        const bool moved_off = u.previous_advance && u.expected != int32_t(u.words[u.accepted]);
        // Decision frames must strictly increase. From the default last_decision_frame of 0, the
        // first valid one is 1.
        if (moved_off || decision_frame <= u.last_decision_frame) {
            u.failed = true;
            return false;
        }
        u.last_decision_frame = decision_frame;
        u.previous_advance = advance != 0;
        // Advancing from the last word puts this at total: no word is handed out and expected
        // becomes -1, yet the poll succeeds.
        const uint32_t at = u.accepted + (advance ? 1 : 0);
        u.expected = at < u.total ? int32_t(u.words[at]) : -1;
        if (at < u.total) *out = int16_t(u.words[at]);
    }
    return true;
}

bool input_update_set_contexts(const uint8_t* flags)
{
    InputUpdateReplay& u = s_update;
    // total is checked before the first two flags are read, both of which must be 0. This has to
    // happen before the replay runs.
    if (u.failed || u.running || !flags || u.total < 2 || flags[0] || flags[1]) return false;
    for (uint32_t i = 0; i < u.total; ++i)
        if (flags[i] > 1) return false;
    // Only the pointer is kept, so the caller's array of total flags must outlive the replay.
    u.contexts = flags;
    return true;
}

}  // extern "C"
