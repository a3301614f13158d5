// The watch table, the write- and read-trace range lists and the trace-store
// queries; the recorded frame's RAM reads; and the dispatch-time observers:
// the one-shot dirty-code break, the cycle watch and the PC probes. No hook of
// this build records into the trace stores, so their dumps are empty and their
// statistics report the capacities; the stores are therefore not allocated
// (nothing would ever be written to them), and their resets have nothing to
// clear.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/frame_history.h"
#include "diagnostics/guest_records.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/bus/diag_services.h"
#include "runtime/hw/clock.h"
#include "runtime/native/fntrace.h"

namespace {

// Drops the top three address bits, so the mirrored segments compare equal: 0x80012340 and
// 0xA0012340 both become 0x00012340.
constexpr uint32_t kPhys = 0x1FFFFFFF;

struct Range {
    uint32_t lo, hi;
};

// byte is the value read when the watch was set. An active value of 0 marks the slot as free,
// whatever the other two fields still hold.
struct Watchpoint {
    uint32_t addr;
    uint8_t byte;
    uint32_t active;
};

// The refusal texts of handle_watch and handle_wtrace_add spell out this limit and the next one,
// so the numbers have to change together.
constexpr int kWatchSlots = 8;
constexpr int kWriteRangesMax = 64;
constexpr int kReadRangesMax = 8;

Watchpoint s_watchpoints[kWatchSlots];
// Used from slot 0 up to the count without gaps; handle_wtrace_del closes the hole it makes.
Range s_wtrace_ranges[kWriteRangesMax];
int s_wtrace_range_count = 0;
Range s_rtrace_ranges[kReadRangesMax];
int s_rtrace_range_count = 0;
// Copied into the live list at setup. The 22 entries leave 42 of the 64 slots for ranges added
// later.
const Range kDefaultWriteRanges[] = {
    {0x79EB0, 0x79EC0}, {0x79DF0, 0x79E04}, {0xE044, 0xE054},     {0x66940, 0x66954}, {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},   {0x7528, 0x7530},   {0x755A, 0x755C},     {0x7520, 0x7524},   {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},   {0x74B8, 0x74C0},   {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},   {0x66BC0, 0x66BD0},
    {0x97420, 0x97430}, {0xB4E2C, 0xB4E40}, {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4}, {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270}};
const Range kDefaultReadRanges[] = {{0x1F801800, 0x1F801804}, {0x1F801070, 0x1F801078}};
// This count and the next start at 1 and grow by the number of ranges taken from the environment;
// the stats commands report them.
int s_wtrace_boot_range_count = 1;
int s_wtrace_trans_range_count = 1;
constexpr int kEnvRangesMax = 8;
Range s_wtrace_env_ranges[kEnvRangesMax];
int s_wtrace_env_range_count = 0;
// Keeps the reason for a refused environment setting, so that the stats commands can still show it
// long after startup.
char s_wtrace_env_error[96] = "";

// The frame whose accesses are recorded, and what was recorded.
constexpr uint32_t kRecordsMax = 400000;
// The values index the names in access_kind_name and are also the numbers a client sends as
// "kind", so their order is part of the command's interface.
enum AccessKind : uint8_t { RAM_WRITE = 0, SCRATCH_WRITE = 1, MMIO_WRITE = 2, MMIO_READ = 3, RAM_READ = 4 };
struct AccessRecord {
    uint8_t kind;
    uint32_t address, value, pc, ra;
    uint64_t cycle;
};
// -1 means no frame is armed.
int64_t s_rec_frame = -1;
// Allocated at the first read that is recorded and then kept for later frames. A count above 0
// therefore implies that the buffer exists.
AccessRecord* s_rec_buf = nullptr;
uint32_t s_rec_count = 0;
// Counts reads that fell inside the range on the armed frame but could not be stored.
uint32_t s_rec_overflow = 0;
// Bounds of the watched reads, hi excluded; as long as lo is not below hi the read hook stays out.
uint32_t s_rwatch_lo = 0, s_rwatch_hi = 0;

const char* access_kind_name(uint8_t kind)
{
    static const char* const kNames[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
    // The range test protects the table lookup from a kind it has no name for.
    return kind <= RAM_READ ? kNames[kind] : "?";
}

// Starts a fresh recording. Negative frames fold to -1, and zeroing the count is enough to hide
// old records, so the buffer is reused as it is.
void record_frame_arm(int64_t frame)
{
    s_rec_frame = frame < 0 ? -1 : frame;
    s_rec_count = 0;
    s_rec_overflow = 0;
}

// The range and switch of the break, plus a snapshot from its latest hit. hits is carried across a
// new arming, while the snapshot is not.
struct DirtyBreak {
    bool active = false;
    uint32_t lo = 0, hi = 0;
    uint64_t hits = 0;
    uint32_t target = 0, ra = 0, a0 = 0, a1 = 0, a2 = 0, a3 = 0, sp = 0, frame = 0;
} s_break;

// Also the ceiling for max_hits wherever the watch is armed, so hits stays within the ring and no
// entry is overwritten.
constexpr int kCycHitsMax = 1024;
struct CycHit {
    uint32_t index, pc;
    uint64_t cycles;
};
// Works in two modes. With end_phys 0 it notes the absolute cycle count at each arrival at the
// anchor; otherwise it notes the cycles spent between the anchor and the end address.
struct CycleWatch {
    bool armed = false;
    uint32_t anchor = 0, anchor_phys = 0, end = 0, end_phys = 0;
    bool in_region = false;
    uint64_t region_start = 0;
    uint32_t max_hits = 16, hits = 0;
    // Start values that a masked 32-bit target cannot equal, so the first dispatch is not mistaken
    // for a repeat.
    uint64_t last_target = ~0ull, last_cycle = ~0ull;
    CycHit ring[kCycHitsMax];
} s_cyc;

// The dispatch path calls the hook only while the cycle watch or the break can act.
void sync_dispatch_watch()
{
    // Has to run after a change to s_cyc.armed or s_break.active. If it were left out after
    // arming, the hook would not be called at all.
    diag_services_set_dispatch_watch(s_cyc.armed || s_break.active ? debug_server_dirty_break_maybe_pause : nullptr);
}

// The RAM read paths call the hook only while a read range is watched.
void sync_read_watch()
{
    // The same rule as for the dispatch hook: call this after changing the bounds, since an empty
    // range passes null and removes the hook.
    diag_services_set_ram_read_watch(s_rwatch_lo < s_rwatch_hi ? debug_server_trace_ram_read_watch : nullptr);
}

// Replaces the whole watch, so earlier hits and a half-finished region are discarded. An end of 0
// selects the single-address mode.
void cyc_watch_arm(uint32_t pc, uint32_t end, uint32_t max_hits)
{
    s_cyc = CycleWatch{};
    s_cyc.anchor = pc;
    s_cyc.anchor_phys = pc & kPhys;
    s_cyc.end = end;
    s_cyc.end_phys = end & kPhys;
    s_cyc.max_hits = max_hits;
    s_cyc.armed = true;
    sync_dispatch_watch();
}

const char* env_text(const char* name)
{
    // A variable set to the empty text counts as unset, so callers need just a null check.
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void skip_blanks(const char*& p)
{
    while (*p == ' ' || *p == '\t') ++p;
}

// Up to 8 "lo-hi" hexadecimal ranges separated by commas; false with the error text.
bool parse_boot_ranges(const char* text, Range* out, int* count, char* error, size_t error_size)
{
    const char* p = text;
    int n = 0;
    for (;;) {
        // Ranges are numbered from 1 in the error texts.
        const int k = n + 1;
        skip_blanks(p);
        char* end = nullptr;
        const unsigned long lo = std::strtoul(p, &end, 16);
        // strtoul leaves end at p when it finds no digits; that is how a missing number is told
        // apart from a real 0.
        bool formed = end != p;
        p = end;
        skip_blanks(p);
        formed = formed && *p == '-';
        unsigned long hi = 0;
        if (formed) {
            ++p;
            skip_blanks(p);
            hi = std::strtoul(p, &end, 16);
            formed = end != p;
            p = end;
        }
        if (!formed) {
            std::snprintf(error, error_size, "range %d: expected hex lo-hi", k);
            return false;
        }
        // Compared as physical addresses, because one range may mix segments: 80010000-00010010
        // passes as 10000 below 10010. The values are stored as written.
        if ((hi & kPhys) <= (lo & kPhys)) {
            std::snprintf(error, error_size, "range %d: hi must exceed lo (physical)", k);
            return false;
        }
        out[n++] = {uint32_t(lo), uint32_t(hi)};
        skip_blanks(p);
        // Ending is allowed right after a complete range. A trailing comma goes round the loop
        // again and fails there for want of a number.
        if (!*p) break;
        if (*p != ',') {
            std::snprintf(error, error_size, "range %d: expected hex lo-hi", n + 1);
            return false;
        }
        // Tested after the comma and before the next store, so eight ranges are accepted and a
        // ninth is refused without writing past the array.
        if (n == kEnvRangesMax) {
            std::snprintf(error, error_size, "more than %d ranges", kEnvRangesMax);
            return false;
        }
        ++p;
    }
    *count = n;
    // The count is handed over on success alone; after a failure the output array may be partly
    // filled, and the caller's count stays as it was.
    return true;
}

// "lo", then a comma, dash, colon or semicolon, then "hi" above lo; blanks allowed around the separator.
bool parse_fn_filter(const char* text, uint32_t* lo, uint32_t* hi)
{
    // Base 0 here, unlike the boot ranges: "0x1000-0x2000" needs its prefixes, and "1000-2000" is
    // read as decimal.
    char* end = nullptr;
    const unsigned long a = std::strtoul(text, &end, 0);
    const char* p = end;
    skip_blanks(p);
    if (*p != ',' && *p != '-' && *p != ':' && *p != ';') return false;
    ++p;
    skip_blanks(p);
    const unsigned long b = std::strtoul(p, &end, 0);
    // Refuses a missing second number and an empty or reversed range, leaving the caller's values
    // untouched.
    if (end == p || b <= a) return false;
    *lo = uint32_t(a);
    *hi = uint32_t(b);
    return true;
}

void ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

// Reads "lo" then "hi"; false after answering the missing-member error.
bool range_members(int id, const char* request, uint32_t* lo, uint32_t* hi)
{
    if (!debug_hex_member(request, "lo", lo)) {
        debug_reply_error(id, "missing lo");
        return false;
    }
    if (!debug_hex_member(request, "hi", hi)) {
        debug_reply_error(id, "missing hi");
        return false;
    }
    return true;
}

void append_ranges(std::string& out, const Range* ranges, int count)
{
    // The slot shown is the index in the list, which is the number that handle_wtrace_del expects.
    for (int i = 0; i < count; ++i)
        json_append(out, "%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, ranges[i].lo,
                    ranges[i].hi);
}

}  // namespace

// The dispatch hook of the dirty-code break and the cycle watch: 1 when the
// break fires (one shot).
extern "C" int debug_server_dirty_break_maybe_pause(uint32_t target, const CPUState* cpu)
{
    if (s_cyc.armed) {
        // Masked, so a dispatch through a mirrored segment still matches the anchor.
        const uint64_t t = target & kPhys, c = psx_get_cycle_count();
        // A repeat of the same target at the same cycle is taken as the same dispatch, so it
        // cannot count twice.
        if (t != s_cyc.last_target || c != s_cyc.last_cycle) {
            s_cyc.last_target = t;
            s_cyc.last_cycle = c;
            if (s_cyc.end_phys) {
                // Reaching the anchor again while inside the region does not restart the
                // measurement; the first arrival stays the start.
                if (!s_cyc.in_region && t == s_cyc.anchor_phys) {
                    s_cyc.in_region = true;
                    s_cyc.region_start = c;
                } else if (s_cyc.in_region && t == s_cyc.end_phys) {
                    // Stores the elapsed cycles: anchor at 1000 and end at 1250 give 250. The
                    // entry is written before hits moves on, so the index in the entry matches its
                    // place in the ring.
                    s_cyc.ring[s_cyc.hits % kCycHitsMax] = {s_cyc.hits, uint32_t(t), c - s_cyc.region_start};
                    s_cyc.in_region = false;
                    // The watch switches itself off at the limit; the hook is taken out further
                    // down, once the break has been looked at too.
                    if (++s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = false;
                }
            } else if (t == s_cyc.anchor_phys) {
                if (s_cyc.hits < s_cyc.max_hits) {
                    // Without an end address the entry holds the absolute cycle count, not a
                    // difference.
                    s_cyc.ring[s_cyc.hits % kCycHitsMax] = {s_cyc.hits, uint32_t(t), c};
                    ++s_cyc.hits;
                }
                if (s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = false;
            }
        }
    }
    // The target is compared unmasked, unlike in the cycle watch, so the range must use the same
    // address form as the dispatched targets. hi is excluded.
    if (!s_break.active || target < s_break.lo || target >= s_break.hi) {
        // Reached with the cycle watch off, perhaps since this very call; the hook then goes
        // unless the break still needs it.
        if (!s_cyc.armed) sync_dispatch_watch();
        return 0;
    }
    // Switched off before the snapshot is taken, which makes the break fire once per arming.
    s_break.active = false;
    sync_dispatch_watch();
    ++s_break.hits;
    s_break.target = target;
    // Register numbers follow the MIPS convention: 31 is ra, 29 is sp and 4 to 7 are the
    // arguments. Without a CPU state they are stored as 0.
    s_break.ra = cpu ? cpu->gpr[31] : 0;
    s_break.a0 = cpu ? cpu->gpr[4] : 0;
    s_break.a1 = cpu ? cpu->gpr[5] : 0;
    s_break.a2 = cpu ? cpu->gpr[6] : 0;
    s_break.a3 = cpu ? cpu->gpr[7] : 0;
    s_break.sp = cpu ? cpu->gpr[29] : 0;
    s_break.frame = uint32_t(s_frame_count);
    return 1;
}

extern "C" void debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value)
{
    if (offset < s_rwatch_lo || offset >= s_rwatch_hi) return;
    // The negative test comes first because the cast would turn -1 into a huge frame number.
    if (s_rec_frame < 0 || uint64_t(s_rec_frame) != s_frame_count) return;
    // Allocated on first use, so a session that records nothing does not pay for 400000 entries.
    if (!s_rec_buf) s_rec_buf = static_cast<AccessRecord*>(std::calloc(kRecordsMax, sizeof(AccessRecord)));
    // A failed allocation is counted like a full buffer, and the next matching read tries to
    // allocate again.
    if (!s_rec_buf || s_rec_count >= kRecordsMax) {
        ++s_rec_overflow;
        return;
    }
    // pc and ra are stored as 0, since this hook receives just the offset and the value.
    s_rec_buf[s_rec_count++] = {RAM_READ, offset, value, 0, 0, psx_get_cycle_count()};
}

extern "C" int debug_server_dump_watched_writes(FILE* file, const uint32_t* addresses, uint32_t count)
{
    // Returns 1 without writing when an argument is missing or more than 32 addresses are given; 0
    // means the lines were written.
    if (!file || !addresses || count > 32) return 1;
    // No write trace is kept: the coverage line reports none.
    std::fprintf(file, "{\"kind\":\"coverage\",\"total_writes\":%llu,\"retained_writes\":%u}\n", 0ull, 0u);
    // With no frame armed, the coverage line above is the whole output.
    if (s_rec_frame < 0) return 0;
    std::fprintf(file, "{\"kind\":\"recorded_frame_coverage\",\"frame\":%lld,\"count\":%u,\"overflow\":%u}\n",
                 (long long)s_rec_frame, s_rec_count, s_rec_overflow);
    for (uint32_t i = 0; i < s_rec_count; ++i) {
        const AccessRecord& r = s_rec_buf[i];
        // Stays null for a record that gets no general line, such as a scratch write or a RAM
        // access outside the list.
        const char* kind = nullptr;
        if (r.kind == MMIO_WRITE && r.address == 0x1F801040)
            std::fprintf(file,
                         "{\"kind\":\"recorded_sio_write\",\"i\":%u,\"frame\":%lld,\"cycle\":%llu,\"new\":%u,\"pc\":%u,"
                         "\"ra\":%u}\n",
                         i, (long long)s_rec_frame, (unsigned long long)r.cycle, r.value, r.pc, r.ra);
        // Register accesses are listed whatever their address; RAM accesses must equal one of the
        // given addresses exactly.
        if (r.kind == MMIO_WRITE || r.kind == MMIO_READ)
            kind = r.kind == MMIO_WRITE ? "recorded_mmio_write" : "recorded_mmio_read";
        else if ((r.kind == RAM_WRITE || r.kind == RAM_READ) &&
                 std::find(addresses, addresses + count, r.address) != addresses + count)
            kind = r.kind == RAM_WRITE ? "recorded_write" : "recorded_read";
        if (kind)
            std::fprintf(file,
                         "{\"kind\":\"%s\",\"i\":%u,\"frame\":%lld,\"cycle\":%llu,\"addr\":%u,\"new\":%u,\"pc\":%u,"
                         "\"ra\":%u}\n",
                         kind, i, (long long)s_rec_frame, (unsigned long long)r.cycle, r.address, r.value, r.pc, r.ra);
    }
    return 0;
}

void debug_watch_arm_from_env(void)
{
    // Base 0 accepts decimal, 0x and octal forms; a negative number leaves recording disarmed.
    if (const char* v = env_text("PSX_RECORD_FRAME")) record_frame_arm(std::strtoll(v, nullptr, 0));
    if (const char* v = env_text("PSX_READ_WATCH")) {
        // Worked on as a copy because the text is cut at the comma, and the environment's own
        // string must not be altered. Text beyond 63 characters is dropped.
        char text[64];
        std::snprintf(text, sizeof text, "%s", v);
        // Without a comma the setting is ignored and the bounds stay as they were.
        if (char* comma = std::strchr(text, ',')) {
            *comma = '\0';
            s_rwatch_lo = uint32_t(std::strtoul(text, nullptr, 0));
            s_rwatch_hi = uint32_t(std::strtoul(comma + 1, nullptr, 0));
            sync_read_watch();
        }
    }
    if (const char* v = env_text("PSX_CYC_WATCH")) {
        char* end = nullptr;
        const uint32_t anchor = uint32_t(std::strtoul(v, &end, 0));
        // "0x80010000-0x80010040" measures the stretch between the two addresses; a lone address
        // leaves the end at 0 and logs single arrivals.
        const uint32_t end_pc = *end == '-' ? uint32_t(std::strtoul(end + 1, nullptr, 0)) : 0;
        long n = 16;
        if (const char* m = env_text("PSX_CYC_WATCH_N")) n = std::strtol(m, nullptr, 0);
        // Brings the number into the ring's range: 5000 becomes 1024 and -3 becomes 1.
        const uint32_t max_hits = uint32_t(std::clamp<long>(n, 1, kCycHitsMax));
        cyc_watch_arm(anchor, end_pc, max_hits);
        std::printf("lumivane: cyc_watch armed from boot pc=0x%08X end=0x%08X n=%u\n", anchor, end_pc, max_hits);
        std::fflush(stdout);
    }
}

void debug_trace_stores_setup(void)
{
    // While the server serves, every function entry fills its rings.
    fntrace_listen(FNTRACE_LISTEN_DEBUG, 1);
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    // Without a filter, or with one that does not parse, the full address span is set with the
    // flag false.
    uint32_t lo = 0, hi = 0;
    const char* filter = env_text("PSX_FN_FILTER");
    if (filter && parse_fn_filter(filter, &lo, &hi)) debug_fn_filter_set(lo, hi, true);
    else debug_fn_filter_set(0, 0xFFFFFFFFu, false);
    // The PGXP store ring stamps its records with the storing PC and the debug frame.
    pgxp_set_trace_sources(&g_debug_last_store_pc, &s_frame_count);

    // Puts the default ranges back in place of whatever was in the list, so running the setup
    // again also undoes changes made by commands.
    std::copy(std::begin(kDefaultWriteRanges), std::end(kDefaultWriteRanges), s_wtrace_ranges);
    s_wtrace_range_count = int(std::size(kDefaultWriteRanges));
    // Reset before the environment is read; otherwise a second setup would add its ranges on top
    // of the first.
    s_wtrace_boot_range_count = 1;
    s_wtrace_trans_range_count = 1;
    s_wtrace_env_range_count = 0;
    s_wtrace_env_error[0] = '\0';
    if (const char* v = env_text("PSX_WTRACE_BOOT_RANGES")) {
        int n = 0;
        // On success both counts grow alike: two ranges make each of them 3. On refusal they stay
        // at 1, even if some ranges had parsed before the bad one.
        if (parse_boot_ranges(v, s_wtrace_env_ranges, &n, s_wtrace_env_error, sizeof s_wtrace_env_error)) {
            s_wtrace_env_range_count = n;
            s_wtrace_boot_range_count += n;
            s_wtrace_trans_range_count += n;
        } else {
            std::printf("lumivane: PSX_WTRACE_BOOT_RANGES refused (%s); no extra write-ring ranges armed\n",
                        s_wtrace_env_error);
            std::fflush(stdout);
        }
    }

    std::copy(std::begin(kDefaultReadRanges), std::end(kDefaultReadRanges), s_rtrace_ranges);
    s_rtrace_range_count = int(std::size(kDefaultReadRanges));
    // Frees the watch slots as well, so no watchpoint survives a new setup.
    std::fill(std::begin(s_watchpoints), std::end(s_watchpoints), Watchpoint{});
    for (int slot = 0; slot < 4; ++slot) debug_server_set_snapshot(slot, 0, 0);
}

namespace debug_cmd {

void handle_record_frame(int id, const char* request)
{
    // A missing frame becomes -1 and disarms. The reply gives the current frame too, because a
    // recording needs a frame that is still running or yet to come.
    record_frame_arm(json_get_int(request, "frame", -1));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id,
                          (long long)s_rec_frame, (unsigned long long)s_frame_count);
}

void handle_record_frame_dump(int id, const char* request)
{
    // A position in the recording, counted before the kind filter. To fetch the next page of a
    // filtered dump, continue from the last "i" received plus 1.
    const int offset = std::max(0, json_get_int(request, "offset", 0));
    const int count = std::clamp(json_get_int(request, "count", 1500), 1, 4000);
    const int kind = json_get_int(request, "kind", -1);
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[",
                id, (long long)s_rec_frame, s_rec_count, s_rec_overflow, offset);
    int written = 0;
    for (uint32_t i = uint32_t(offset); i < s_rec_count && written < count; ++i) {
        const AccessRecord& r = s_rec_buf[i];
        // A negative kind, which is also the default, lets each record through.
        if (kind >= 0 && r.kind != kind) continue;
        json_append(out,
                    "%s{\"i\":%u,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\","
                    "\"ra\":\"0x%08X\",\"cyc\":%llu}",
                    written ? "," : "", i, access_kind_name(r.kind), r.address, r.value, r.pc, r.ra,
                    (unsigned long long)r.cycle);
        ++written;
    }
    out += "]}\n";
    debug_server_send_line(out.c_str());
}

void handle_record_reads_dump(int id, const char* request)
{
    const int offset = std::max(0, json_get_int(request, "offset", 0));
    const int count = std::clamp(json_get_int(request, "count", 1500), 1, 4000);
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[", id,
                (long long)s_rec_frame, s_rec_count, offset);
    int seen = 0, written = 0;
    for (uint32_t i = 0; i < s_rec_count && written < count; ++i) {
        const AccessRecord& r = s_rec_buf[i];
        // Here the offset counts matching records, not positions in the recording. seen moves on
        // just for a match, because the kind is tested first.
        if (r.kind != MMIO_READ || seen++ < offset) continue;
        json_append(out, "%s{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", written ? "," : "",
                    i, r.address, r.value, r.pc);
        ++written;
    }
    out += "]}\n";
    debug_server_send_line(out.c_str());
}

void handle_watch(int id, const char* request)
{
    uint32_t addr = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    // Takes the first free slot. Addresses are not compared with those already watched, so
    // watching one address twice uses two slots.
    for (int slot = 0; slot < kWatchSlots; ++slot) {
        if (s_watchpoints[slot].active) continue;
        s_watchpoints[slot] = {addr, uint8_t(psx_read_byte(addr)), 1};
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
    }
    debug_reply_error(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int id, const char* request)
{
    uint32_t addr = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    // Frees the first slot with exactly this address. The form must match the one given to watch,
    // since no mask is applied.
    for (Watchpoint& w : s_watchpoints)
        if (w.active && w.addr == addr) {
            w.active = 0;
            return ok(id);
        }
    debug_reply_error(id, "watchpoint not found");
}

void handle_wtrace_add(int id, const char* request)
{
    if (s_wtrace_range_count >= kWriteRangesMax) return debug_reply_error(id, "write-trace range list full (max 64)");
    uint32_t lo = 0, hi = 0;
    if (!range_members(id, request, &lo, &hi)) return;
    // The slot is claimed after both bounds have been read, so a request that lacks one leaves the
    // list unchanged.
    const int slot = s_wtrace_range_count++;
    s_wtrace_ranges[slot] = {lo & kPhys, hi & kPhys};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo & kPhys,
                          hi & kPhys);
}

void handle_wtrace_del(int id, const char* request)
{
    const int slot = json_get_int(request, "slot", -1);
    if (slot < 0 || slot >= s_wtrace_range_count) return debug_reply_error(id, "invalid slot");
    // Moves the later ranges down by one: deleting slot 2 of 5 turns slots 3 and 4 into 2 and 3.
    // Slot numbers a client noted earlier may be out of date after this.
    std::copy(s_wtrace_ranges + slot + 1, s_wtrace_ranges + s_wtrace_range_count, s_wtrace_ranges + slot);
    --s_wtrace_range_count;
    ok(id);
}

void handle_wtrace_disarm_all(int id, const char*)
{
    // Setting the count to 0 is enough, as the list is read just up to its count.
    s_wtrace_range_count = 0;
    ok(id);
}

void handle_wtrace_ranges(int id, const char*)
{
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_wtrace_range_count);
    append_ranges(out, s_wtrace_ranges, s_wtrace_range_count);
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_wtrace_range(int id, const char* request)
{
    uint32_t lo = 0, hi = 0;
    if (!range_members(id, request, &lo, &hi)) return;
    // Replaces the whole list with this one range. Equal bounds after masking leave the list
    // empty: 0x80001000 and 0x00001000 are the same physical address.
    s_wtrace_ranges[0] = {lo & kPhys, hi & kPhys};
    s_wtrace_range_count = (lo & kPhys) != (hi & kPhys) ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo & kPhys, hi & kPhys);
}

void handle_wtrace_dump(int id, const char* request)
{
    // Missing bounds default to the full address span; whatever is used is echoed in the reply.
    uint32_t pc_lo = 0, pc_hi = 0xFFFFFFFFu;
    debug_hex_member(request, "pc_lo", &pc_lo);
    debug_hex_member(request, "pc_hi", &pc_hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
                          "\"entries\":[],\"emitted\":0}",
                          id, pc_lo, pc_hi);
}

void handle_wtrace_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,"
                          "\"ranges\":%d}",
                          id, s_wtrace_range_count);
}

void handle_wtrace_boot_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0}", id);
}

void handle_wtrace_boot_summary(int id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}", id);
}

void handle_wtrace_boot_stats(int id, const char*)
{
    // env_error carries the refusal text, which explains an env_ranges of 0 even though the
    // variable was set.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0,"
                          "\"ranges\":%d,\"full\":false,\"env_ranges\":%d,\"env_error\":%s}",
                          id, s_wtrace_boot_range_count, s_wtrace_env_range_count,
                          json_quoted(s_wtrace_env_error).c_str());
}

// The dumps of the all-writes, transition, MMIO, read and GP1 traces.
void handle_empty_trace_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

void handle_wtrace_all_stats(int id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":0}", id);
}

void handle_wtrace_trans_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0,"
                          "\"ranges\":%d,\"env_ranges\":%d,\"env_error\":%s}",
                          id, s_wtrace_trans_range_count, s_wtrace_env_range_count,
                          json_quoted(s_wtrace_env_error).c_str());
}

void handle_call_focus_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,"
                          "\"entries\":[],\"emitted\":0}",
                          id);
}

void handle_call_focus_stats(int id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0}", id);
}

void handle_rtrace_arm(int id, const char* request)
{
    // After setup two of the eight slots hold the defaults, which leaves six for this command.
    if (s_rtrace_range_count >= kReadRangesMax) return debug_reply_error(id, "max ranges reached");
    uint32_t lo = 0, hi = 0;
    if (!range_members(id, request, &lo, &hi)) return;
    const int slot = s_rtrace_range_count++;
    s_rtrace_ranges[slot] = {lo & kPhys, hi & kPhys};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo & kPhys,
                          hi & kPhys);
}

void handle_rtrace_ranges(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_rtrace_range_count);
    for (int i = 0; i < s_rtrace_range_count; ++i) {
        if (i) debug_server_send_line(",");
        debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, s_rtrace_ranges[i].lo,
                              s_rtrace_ranges[i].hi);
    }
    debug_server_send_line("]}");
}

void handle_rtrace_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,"
                          "\"ranges\":%d}",
                          id, s_rtrace_range_count);
}

void handle_dirty_break_range(int id, const char* request)
{
    uint32_t lo = 0, hi = 0;
    if (!range_members(id, request, &lo, &hi)) return;
    if (lo >= hi) return debug_reply_error(id, "invalid range");
    // Saved because the assignment below rebuilds the whole record; the hit count runs on across
    // armings, while the old register snapshot is zeroed.
    const uint64_t hits = s_break.hits;
    s_break = DirtyBreak{true, lo, hi, hits};
    sync_dispatch_watch();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_dirty_break_clear(int id, const char*)
{
    // Just the switch changes. The range, the hit count and the last snapshot stay readable
    // through the state command.
    s_break.active = false;
    sync_dispatch_watch();
    ok(id);
}

void handle_dirty_break_state(int id, const char*)
{
    const DirtyBreak& b = s_break;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,"
                          "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                          "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
                          id, b.active ? "true" : "false", b.lo, b.hi, (unsigned long long)b.hits, b.target, b.ra,
                          b.a0, b.a1, b.a2, b.a3, b.sp, b.frame);
}

void handle_cyc_watch(int id, const char* request)
{
    uint32_t pc = 0, end = 0;
    if (!debug_hex_member(request, "pc", &pc)) return debug_reply_error(id, "cyc_watch requires pc");
    debug_hex_member(request, "end", &end);
    const uint32_t n = uint32_t(std::clamp(json_get_int(request, "n", 16), 1, kCycHitsMax));
    // The end address is masked here, so the reply shows the same value for end and end_phys,
    // while the anchor appears as it was sent.
    cyc_watch_arm(pc, end & kPhys, n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
                          id, s_cyc.anchor, s_cyc.anchor_phys, s_cyc.end, s_cyc.end_phys, s_cyc.end_phys ? 1 : 0, n);
}

void handle_cyc_watch_dump(int id, const char*)
{
    // Reading leaves the watch as it is, so it can be dumped while still armed. In region mode
    // "cycles" is a duration, otherwise an absolute count.
    const CycleWatch& c = s_cyc;
    std::string out;
    json_append(out,
                "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                id, c.anchor, c.anchor_phys, c.end, c.end_phys, c.end_phys ? 1 : 0, c.armed ? 1 : 0, c.max_hits,
                c.hits);
    for (uint32_t i = 0; i < std::min<uint32_t>(c.hits, kCycHitsMax); ++i)
        json_append(out, "%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", c.ring[i].index,
                    c.ring[i].pc, (unsigned long long)c.ring[i].cycles);
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_cyc_watch_clear(int id, const char*)
{
    // max_hits is the one setting that outlives the clear; the addresses and the hits are lost.
    const uint32_t max_hits = s_cyc.max_hits;
    s_cyc = CycleWatch{};
    s_cyc.max_hits = max_hits;
    sync_dispatch_watch();
    ok(id);
}

void handle_pc_probe_arm(int id, const char* request)
{
    // The reset comes first, so that the preset and the listed addresses below make up the new set
    // together.
    pc_probe_reset(uint32_t(std::clamp(json_get_int(request, "n", 32), 1, 64)));
    const int preset = json_get_int(request, "vz_intro", 0);
    pc_probe_add_preset(preset);
    char pcs[512];
    if (json_get_str(request, "pcs", pcs, sizeof pcs)) pc_probe_parse_list(pcs);
    // Tested after both sources have been tried, so either one is enough. An empty set is refused
    // before arming.
    if (!pc_probe_count()) return debug_reply_error(id, "pc_probe_arm needs pcs=... and/or vz_intro=1..5");
    pc_probe_set_armed(true);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"vz_intro\":%d}", id,
                          pc_probe_count(), pc_probe_sample_max(), preset);
}

void handle_pc_probe_dump(int id, const char*)
{
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":0,\"slots\":[",
                id, pc_probe_armed() ? 1 : 0, pc_probe_count(), pc_probe_sample_max());
    const PcProbeSlot* slots = pc_probe_slots();
    // The slot array is read just up to the probe count.
    for (int i = 0; i < pc_probe_count(); ++i) {
        const PcProbeSlot& p = slots[i];
        json_append(out,
                    "%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
                    "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\","
                    "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
                    i ? "," : "", p.pc, (unsigned long long)p.count, p.t0_zero, p.t0_nonzero, p.last_t0, p.last_fp,
                    p.last_v0, p.last_mode, p.last_depth, p.last_ot_base, p.last_ot_index, p.last_frame);
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_pc_probe_clear(int id, const char*)
{
    // Passes the current sample limit back in, so a clear does not return it to a default.
    pc_probe_reset(pc_probe_sample_max());
    ok(id);
}

}  // namespace debug_cmd
