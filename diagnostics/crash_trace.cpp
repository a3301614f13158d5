/*
 * Builds a JSON report about the run in one static buffer and writes it to a file in the working
 * directory. Three paths lead there: a crash signal, a fatal halt of the emulation, and normal
 * process exit. All of them go through render_report, which resets the buffer and lets each
 * section append its own piece, so only one report can be rendered at a time. The first fatal
 * reason is kept in shared state, and the exit path checks it so that a plain exit report does not
 * replace the fatal one. Handlers and hooks take effect once psx_crash_trace_install_handlers has
 * run.
 */
#include "diagnostics/crash_trace.h"
#include "setup/overlay_capture/overlay_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "diagnostics/debug_server.h"
#include "diagnostics/debug_session_hooks.h"
#include "diagnostics/dispatch_rings.h"
#include "diagnostics/freeze_dump.h"
#include "diagnostics/guest_records.h"
#include "diagnostics/interp_report.h"
#include "diagnostics/rings.h"
#include "platform/atomic_write.h"
#include "platform/quit_signal.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/cpu_traps.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/dirty_ram_logs.h"
#include "runtime/native/kernel_bless.h"
#include "setup/overlay_loader/overlay_loader.h"

namespace {

constexpr const char* kReportFile = "psx_last_run_report.json";
// Buffers passed to copy_reason must have exactly this size or more, since it takes no size
// argument.
constexpr size_t kReasonField = 384;
constexpr size_t kReportBytes = size_t(8) << 20;
constexpr size_t kStackProfileBytes = 24576;
constexpr size_t kInterpDetailBytes = 16384;

// Everything the report needs lives in static storage, so a crash signal can
// write it without allocating.
char s_report[kReportBytes];
// Offset of the terminating zero in the report. It stays below kReportBytes, so the space left is
// never zero and the subtraction in append_fmt cannot wrap.
size_t s_at = 0;
char s_exit_origin[64] = "unknown";
char s_fatal_reason[kReasonField];
const char* g_psx_fatal_reason = nullptr;
// Set only by psx_crash_trace_note_fatal; a crash signal sets the reason pointer but leaves this
// false.
bool s_halted = false;
// In order: the file's settings format, the current format, and whether boot keys were ignored (0
// or 1).
int s_settings_note[3] = {0, 0, 0};
// One buffer for each sub-report. They are separate from the report buffer because a piece is
// rendered whole and its length checked before it is inserted.
char s_stack_profile[kStackProfileBytes];
char s_interp_detail[kInterpDetailBytes];
char s_start_refused[7072];
char s_launcher_status[3904];
char s_disc_warning[6148];
char s_capture_queue[512];
char s_site_stats[8192];
char s_xprobe[size_t(1) << 20];
char s_ce_profile[49152];
PsxCrashReportHostSources s_host_reports{};

void append_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
void append_fmt(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The result is the length the whole text would need, without its terminator. With 10 bytes
    // left, a text of 9 is kept; one of 10 is dropped, and the terminator is put back at the old
    // end.
    const int n = std::vsnprintf(s_report + s_at, kReportBytes - s_at, format, args);
    va_end(args);
    // A text that does not fit whole is left out.
    if (n >= 0 && size_t(n) < kReportBytes - s_at) s_at += size_t(n);
    else s_report[s_at] = '\0';
}

// The autocompiler's degradation reason gets a wider field than the reason.
constexpr size_t kDegradedField = 640;

// Quotes and backslashes escaped, control characters dropped or made blanks;
// copied while fewer than field - 2 bytes are written, so an escape begun
// below the cut is kept whole.
void copy_escaped(char* out, size_t field, const char* text, bool blank_controls)
{
    size_t n = 0;
    // The last character may start at index field - 3. If it needs a backslash it takes field - 3
    // and field - 2, which still leaves field - 1 for the terminator. With 384 bytes that is 381,
    // 382 and 383.
    for (const char* p = text ? text : ""; *p && n < field - 2; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32) {
            if (!blank_controls) continue;
            c = ' ';
        }
        if (c == '"' || c == '\\') out[n++] = '\\';
        out[n++] = char(c);
    }
    out[n] = '\0';
}

void copy_reason(char* out, const char* reason)
{
    copy_escaped(out, kReasonField, reason, false);
    // Tested after the copy, so a null reason, an empty one and one made only of control
    // characters all become the same placeholder.
    if (!*out) std::strcpy(out, "(unknown)");
}

// The UTC calendar from the epoch seconds without the C library's time zone
// machinery, which a signal handler may not use.
void utc_stamp(long long t, char* out, size_t size)
{
    long long days = t / 86400;
    const long long secs = t % 86400;
    // Moves day zero from 1970-01-01 to 0000-03-01. Starting years in March puts the leap day at
    // the end of the year, so month lengths follow one formula. Eras are the 400-year cycles of
    // 146097 days.
    days += 719468;
    const long long era = days / 146097;
    const long long doe = days - era * 146097;
    // For t = 0 the shifted day is 719468, giving era 4, day of era 135080, year of era 369 and
    // day of year 306.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Here 0 means March and 11 means February. Day of year 306 gives 10, which becomes day 1 of
    // month 1.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1
    // = 1970.
    const long long year = yoe + era * 400 + (month <= 2);
    std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", int(year % 10000), int(month), int(day),
                  int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
}

// Bytes of guest RAM or scratchpad read straight from their arrays: no bus
// access, so nothing a device sees, and safe in a signal handler.
const uint8_t* guest_bytes(uint32_t address, uint32_t length)
{
    // Drops the segment bits, so cached and uncached addresses of the same byte meet: 0x80165000
    // and 0xA0165000 both become 0x00165000.
    const uint32_t phys = address & 0x1FFFFFFF;
    if (g_psx_ram && g_psx_ram_size && phys < 0x00800000) {
        // RAM repeats through the first 8 MB. With 2 MB fitted, physical 0x00365000 reads offset
        // 0x165000. A range that would run past the end of the array is refused rather than
        // wrapped.
        const uint32_t off = phys % g_psx_ram_size;
        if (off + length <= g_psx_ram_size) return g_psx_ram + off;
    }
    const uint8_t* pad = memory_get_scratchpad_ptr();
    if (pad && phys >= 0x1F800000 && phys + length <= 0x1F800400) return pad + (phys - 0x1F800000);
    return nullptr;
}

void append_ram_peek(const char* name, uint32_t address, uint32_t length, bool separator)
{
    const uint8_t* bytes = length ? guest_bytes(address, length) : nullptr;
    // A range that cannot be read is reported with length 0 and an empty hex string, so the key is
    // present in either case.
    if (!bytes) length = 0;
    append_fmt("%s\"%s\": {\"addr\": \"0x%08X\", \"len\": %u, \"hex\": \"", separator ? ", " : "", name, address,
               length);
    static const char kDigits[] = "0123456789abcdef";
    // Digits are stored directly instead of through append_fmt, so this loop does its own bounds
    // check. It needs room for two digits and the terminator written after the loop.
    for (uint32_t i = 0; i < length && s_at + 3 < kReportBytes; ++i) {
        s_report[s_at++] = kDigits[bytes[i] >> 4];
        s_report[s_at++] = kDigits[bytes[i] & 15];
    }
    s_report[s_at] = '\0';
    append_fmt("\"}");
}

void append_cpu()
{
    const CPUState* cpu = debug_cpu_ptr;
    // Without a CPU the "ram_peeks" key is left out as well, since its addresses come from the
    // registers.
    if (!cpu) {
        append_fmt("  \"cpu\": null,\n");
        return;
    }
    const uint32_t sr = cpu->cop0[cop0::SR];
    append_fmt("  \"cpu\": {\"pc\": \"0x%08X\", \"hi\": \"0x%08X\", \"lo\": \"0x%08X\", \"sr\": \"0x%08X\", "
               "\"cause\": \"0x%08X\", \"epc\": \"0x%08X\", \"iec\": %u, \"im2\": %u, \"gpr\": [",
               cpu->pc, cpu->hi, cpu->lo, sr, cpu->cop0[cop0::CAUSE], cpu->cop0[cop0::EPC], sr & 1, (sr >> 10) & 1);
    for (int r = 0; r < 32; ++r) append_fmt("%s\"0x%08X\"", r ? ", " : "", cpu->gpr[r]);
    append_fmt("]},\n");

    // Registers can hold anything at a crash, so they are aligned down to a word before they serve
    // as addresses.
    const uint32_t ra = cpu->gpr[31] & ~3u;
    const uint32_t s0 = cpu->gpr[16] & ~3u;
    append_fmt("  \"ram_peeks\": {");
    // The window reaches 32 bytes back and 32 forward from the return address: 0x80010040 shows
    // 0x80010020 to 0x8001005F. The test keeps a small address from wrapping below zero.
    append_ram_peek("ra", ra >= 32 ? ra - 32 : ra, 64, false);
    append_ram_peek("s0", s0 >= 16 ? s0 - 16 : s0, 48, true);
    uint32_t jal = 0, jal_len = 0;
    // The return address lies after the call's delay slot, so the call itself is 8 bytes before
    // it. The bytes are assembled in little-endian order.
    if (const uint8_t* call = ra >= 8 ? guest_bytes(ra - 8, 4) : nullptr) {
        const uint32_t word = uint32_t(call[0]) | uint32_t(call[1]) << 8 | uint32_t(call[2]) << 16 |
                              uint32_t(call[3]) << 24;
        const uint32_t op = word >> 26;
        // Opcodes 2 and 3 are J and JAL, which carry their target in the word. For a call through
        // a register the target is not in the instruction, so the peek stays at address 0 with
        // length 0.
        if (op == 2 || op == 3) {
            // The low 26 bits count words, and the top four bits come from the delay slot's
            // address. With return address 0x80010008 and word 0x0C059400, the target is
            // 0x00165000 joined with 0x80000000, or 0x80165000.
            jal = ((ra - 4) & 0xF0000000) | (word & 0x03FFFFFF) << 2;
            jal_len = 64;
        }
    }
    append_ram_peek("jal_target", jal, jal_len, true);
    append_ram_peek("overlay_80165000", 0x80165000, 64, true);
    append_ram_peek("scratchpad", 0x1F800000, memory_get_scratchpad_ptr() ? 1024 : 0, true);
    append_fmt("},\n");
}

// A sub-report rendered by its owner into a fixed buffer: inserted as it
// comes, or the fallback when it failed or did not fit.
void append_sub_report(const char* key, char* buffer, size_t size, size_t length, const char* fallback)
{
    // A length equal to the buffer size counts as not fitting, because no room would be left for
    // the terminator. The fallback must itself be valid JSON.
    if (length > 0 && length < size) append_fmt("  \"%s\": %s,\n", key, buffer);
    else append_fmt("  \"%s\": %s,\n", key, fallback);
}

void append_host_report(const char* key, size_t (*render)(char*, size_t), char* buffer, size_t size)
{
    // A source that was never set gives length 0 and so appears as null.
    const size_t n = render ? render(buffer, size) : 0;
    append_sub_report(key, buffer, size, n, "null");
}

void append_interp_unsupported()
{
    const DirtyUnsupportedStop& u = g_dirty_ram_last_unsupported;
    char why[kReasonField] = "(none)";
    // The placeholder "(none)" means no reason was recorded; "(unknown)" appears if the recorded
    // one has no printable characters.
    if (u.reason && *u.reason) copy_reason(why, u.reason);
    append_fmt("  \"interp_unsupported\": {\"midblock_count\": %llu, \"pc\": \"0x%08X\", \"insn\": \"0x%08X\", "
               "\"reason\": \"%s\", \"block_entry\": \"0x%08X\", \"entry_ra\": \"0x%08X\", \"entry_sp\": \"0x%08X\", "
               "\"insns_into_block\": %llu},\n",
               (unsigned long long)g_dirty_ram_unsupported_midblock, u.pc, u.insn, why, u.entry, u.entry_ra,
               u.entry_sp, (unsigned long long)u.insns);
}

void append_kernel_bless()
{
    uint32_t rows = 0, capacity = 0;
    const int32_t fits = psx_kernel_bless_table_fits(&rows, &capacity);
    KernelBlessStats k{};
    psx_kernel_bless_stats(&k);
    KernelBlessParanoidStats p{};
    psx_kernel_bless_paranoid_stats(&p);
    char off[kReasonField] = "";
    if (const char* why = psx_kernel_bless_off_reason(); why && *why) copy_reason(off, why);
    append_fmt("  \"kbless\": {\"table_entries\": %u, \"capacity\": %u, \"disabled_by_overflow\": %d, \"state\": %d, "
               "\"off_reason\": \"%s\", \"clean\": %llu, \"mismatch\": %llu, \"native_hits\": %llu, \"verifies\": %llu, "
               "\"invalidations\": %llu, \"paranoid\": %llu, \"paranoid_checks\": %llu, \"paranoid_bytes\": %llu, "
               "\"paranoid_stale_clean\": %llu, \"paranoid_stale_mismatch\": %llu},\n",
               rows, capacity, fits ? 0 : 1, psx_kernel_bless_state(), off, (unsigned long long)k.clean,
               (unsigned long long)k.differing, (unsigned long long)k.native_hits, (unsigned long long)k.verifies,
               (unsigned long long)k.invalidations, (unsigned long long)p.paranoid, (unsigned long long)p.checks,
               (unsigned long long)p.bytes, (unsigned long long)p.stale_clean, (unsigned long long)p.stale_mismatch);
}

void append_overlay_loader()
{
    int32_t active = 0, valid = 0, checked = 0, listed = 0, lazy = 0;
    uint32_t last_crc = 0;
    char root[4], game[4];
    overlay_loader_get_status(&active, &valid, &checked, root, sizeof root, game, sizeof game, nullptr, 0, &listed,
                              &last_crc, &lazy);
    int32_t candidates = 0;
    overlay_loader_get_reload_debug(nullptr, nullptr, &candidates, nullptr, nullptr, nullptr, nullptr, nullptr);
    uint64_t loads = 0, invalidations = 0, native = 0, interp = 0, stale = 0, revalidations = 0;
    overlay_loader_get_counters(&loads, &invalidations, nullptr, &native, &interp, &stale, nullptr, nullptr, nullptr,
                                nullptr, &revalidations);
    uint64_t native_kernel = 0, interp_kernel = 0;
    overlay_loader_get_kernel_window_dispatch(&native_kernel, &interp_kernel);
    // Until the preload total is available, every interpreted dispatch counts as preload, so the
    // figure for after game entry stays 0.
    uint64_t preload = interp;
    const bool started = psx_interp_preload_miss_total(&preload);
    // With 900 interpreted dispatches and 350 of them before game entry, this gives 550. The
    // comparison keeps the unsigned subtraction from wrapping to a huge number.
    const uint64_t after = started && interp > preload ? interp - preload : 0;
    const int32_t frozen = overlay_loader_load_frozen() ? 1 : 0;
    const int32_t resimulating = 0;  // there is no netplay rollback
    append_fmt("  \"overlay_loader\": {\"inprogress\": \"0x%08X\", \"load_freeze\": %d, \"resimulating\": %d, "
               "\"loads_allowed\": %d, \"active\": %d, \"valid_count\": %d, \"registered\": %d, "
               "\"regions_checked\": %d, \"last_crc\": \"0x%08X\", \"last_file_found\": %d, \"loads\": %llu, "
               "\"invalidations\": %llu, \"revalidations\": %llu, \"stale_blocked\": %llu, \"disp_native\": %llu, "
               "\"disp_interp\": %llu, \"disp_interp_preload\": %llu, \"disp_interp_after_game_entry\": %llu, "
               "\"disp_native_kernel\": %llu, \"disp_interp_kernel\": %llu, \"disp_native_overlay\": %llu, "
               "\"disp_interp_overlay\": %llu},\n",
               overlay_loader_native_inprogress(), frozen, resimulating, !frozen && !resimulating ? 1 : 0, active,
               valid, candidates, checked, last_crc, lazy, (unsigned long long)loads,
               (unsigned long long)invalidations, (unsigned long long)revalidations, (unsigned long long)stale,
               (unsigned long long)native, (unsigned long long)interp, (unsigned long long)preload,
               (unsigned long long)after, (unsigned long long)native_kernel, (unsigned long long)interp_kernel,
               (unsigned long long)(native > native_kernel ? native - native_kernel : 0),
               (unsigned long long)(interp > interp_kernel ? interp - interp_kernel : 0));
}

void append_recent_functions()
{
    append_fmt("  \"recursion_func\": \"0x%08X\",\n", g_psx_recursion_func);
    const uint64_t total = g_psx_recent_fn_i;
    // The total runs on without limit while the ring holds only the newest slots, so the count is
    // the smaller of the two.
    const uint64_t count = total < PSX_RECENT_FN_SLOTS ? total : PSX_RECENT_FN_SLOTS;
    append_fmt("  \"recent_fn\": {\"total\": %llu, \"count\": %llu, \"addrs\": [", (unsigned long long)total,
               (unsigned long long)count);
    // Walks from the oldest kept call to the newest. If the total is 6 above the slot count, it
    // starts at index 6, the slot that would be overwritten next.
    for (uint64_t i = total - count; i < total; ++i)
        append_fmt("%s\"0x%08X\"", i == total - count ? "" : ", ", g_psx_recent_fn[i % PSX_RECENT_FN_SLOTS]);
    append_fmt("]},\n");
}

// Each section ends with a comma and a newline, so optional ones can be left out without breaking
// the JSON. The last section has no comma and must stay last.
void render_report(const char* reason)
{
    // Starting again from the beginning lets a later report replace an earlier one in memory;
    // nothing is carried over.
    s_at = 0;
    s_report[0] = '\0';
    char field[kReasonField];
    copy_reason(field, reason);
    char origin[kReasonField];
    copy_reason(origin, s_exit_origin);
    char stamp[48];  // room for any value the fields can take, not only real dates
    psx_crash_trace_utc_stamp(static_cast<long long>(std::time(nullptr)), stamp, sizeof stamp);
    const char* notice = s_settings_note[2]
                             ? "settings.toml has fast_boot or bios_hle lines but no settings_format = 2 line. The two "
                               "lines are ignored and the game's own values are used. To choose a value yourself, "
                               "save the settings once in the launcher and add the line again."
                             : "";
    append_fmt("{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n", field, origin);
    const char* degraded = autocompile_degraded_reason();
    char degraded_field[kDegradedField] = "";
    // The separate flag tells a missing reason from an empty one: both give an empty string, but
    // only a non-null pointer reports 1.
    if (degraded) copy_escaped(degraded_field, kDegradedField, degraded, true);
    append_fmt("  \"autocompile_degraded\": %d,\n  \"autocompile_degraded_reason\": \"%s\",\n", degraded ? 1 : 0,
               degraded_field);
    append_fmt("  \"build\": \"brinefall_2 " __DATE__ " " __TIME__ "\",\n  \"timestamp\": \"%s\",\n", stamp);
    append_fmt("  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n", (unsigned long long)s_frame_count,
               g_psx_dispatch_depth);
    append_fmt("  \"last_func_addr\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n", g_debug_current_func_addr,
               g_debug_last_store_pc);
    append_interp_unsupported();
    append_host_report("start_refused", s_host_reports.start_refused_json, s_start_refused, sizeof s_start_refused);
    append_host_report("launcher_status", s_host_reports.launcher_status_json, s_launcher_status,
                       sizeof s_launcher_status);
    append_host_report("disc_warning", s_host_reports.disc_warning_json, s_disc_warning, sizeof s_disc_warning);
    // The owner gives the first target before the first frame.
    uint32_t change[6] = {};
    psx_changethread_in_handler_stats(change);
    // The last two values are printed in swapped order: element 5 is the frame and element 4 the
    // target.
    append_fmt("  \"changethread_in_handler\": {\"switches\": %u, \"same_thread\": %u, \"not_taken\": %u, "
               "\"first_epc\": \"0x%08X\", \"first_frame\": %u, \"first_target\": \"0x%08X\"},\n",
               change[0], change[1], change[2], change[3], change[5], change[4]);
    // A report that does not fit its buffer is shown empty, never cut.
    const int interp = psx_interp_report_current(s_interp_detail, sizeof s_interp_detail);
    append_sub_report("interp_detail", s_interp_detail, sizeof s_interp_detail, interp > 0 ? size_t(interp) : 0, "{}");
    const int queue = overlay_capture_queue_report_json(s_capture_queue, int(sizeof s_capture_queue));
    append_sub_report("overlay_capture_queue", s_capture_queue, sizeof s_capture_queue, queue > 0 ? size_t(queue) : 0,
                      "{}");
    append_fmt("  \"settings\": {\"file_format\": %d, \"current_format\": %d, \"boot_keys_ignored\": %d, "
               "\"notice\": \"%s\"},\n",
               s_settings_note[0], s_settings_note[1], s_settings_note[2], notice);
    append_kernel_bless();
    uint32_t brk[3] = {};
    psx_break_guest_vector_stats(brk);
    append_fmt("  \"break_guest_vector\": {\"count\": %u, \"first_pc\": \"0x%08X\", \"first_code\": \"0x%05X\"},\n",
               brk[0], brk[1], brk[2]);
    append_cpu();
    // The 16 bytes are printed as four groups of four with a blank between them, and null is
    // written when no copy of them exists.
    if (uint8_t low[16]; memory_low_ram_at_entry(low)) {
        append_fmt("  \"low_ram_at_entry\": \"");
        for (int i = 0; i < 16; ++i) append_fmt("%02x%s", low[i], i == 15 ? "" : (i % 4 == 3 ? " " : ""));
        append_fmt("\",\n");
    } else {
        append_fmt("  \"low_ram_at_entry\": null,\n");
    }
    uint64_t starts = 0, silent = 0, silent_max = 0;
    cdrom_silent_read_stats(&starts, &silent, &silent_max);
    append_fmt("  \"cdrom\": {\"read_starts\": %llu, \"silent_reads\": %llu, \"silent_run_max\": %llu},\n",
               (unsigned long long)starts, (unsigned long long)silent, (unsigned long long)silent_max);
    append_overlay_loader();
    append_recent_functions();
    // The dispatch sites' statistics bring their own keys, one line each.
    if (const int32_t n = dirty_ram_re954_json(s_site_stats, int32_t(sizeof s_site_stats));
        n > 0 && size_t(n) < sizeof s_site_stats - 1)
        append_fmt("%s", s_site_stats);
    if (stack_profile_json(s_stack_profile, int(sizeof s_stack_profile)) > 0)
        append_fmt("  \"stack_profile\": %s,\n", s_stack_profile);
    // A text that may have filled its buffer is skipped together with its key, so readers must
    // accept that the key can be absent.
    if (const int32_t n = dirty_ram_xprobe_json(s_xprobe, int32_t(sizeof s_xprobe));
        n > 0 && size_t(n) < sizeof s_xprobe - 1)
        append_fmt("  \"xprobe\": %s,\n", s_xprobe);
    if (const int n = ce_profile_json(s_ce_profile, int(sizeof s_ce_profile)); n > 0 && size_t(n) < sizeof s_ce_profile - 1)
        append_fmt("  \"ce_profile\": %s,\n", s_ce_profile);
    // This runtime keeps no dispatch ring: its tail is empty.
    append_fmt("  \"dispatch_tail\": {\"total\": 0, \"count\": 0, \"addrs\": []},\n");
    const uint64_t misses = crash_trace_unknown_seq_get();
    // At most the newest 50 are listed, oldest first: with 120 misses the loop runs from sequence
    // 70 to 119.
    const uint64_t shown = misses < 50 ? misses : 50;
    append_fmt("  \"unknown_dispatch_tail\": {\"total\": %llu, \"count\": %llu, \"entries\": [",
               (unsigned long long)misses, (unsigned long long)shown);
    for (uint64_t i = misses - shown; i < misses; ++i) {
        UnknownDispatchEntry e{};
        crash_trace_unknown_get(&e, uint32_t(i));
        append_fmt("%s\n    {\"seq\": %llu, \"addr\": \"0x%08X\", \"phys\": \"0x%08X\", \"ra\": \"0x%08X\", "
                   "\"a0\": \"0x%08X\", \"a1\": \"0x%08X\", \"frame\": %u}",
                   i == misses - shown ? "" : ",", (unsigned long long)e.seq, e.target, e.phys, e.ra, e.a0, e.a1, e.frame);
    }
    append_fmt("]},\n");
    // Static arrays keep about a kilobyte off the stack. The 50 passed to the summary call below
    // must match their size.
    static uint32_t pcs[50], homes[50], kinds[50];
    static uint64_t counts[50];
    const int top = psx_segment_miss_summary(pcs, homes, counts, kinds, 50);
    append_fmt("  \"segment_misses\": {\"total\": %llu, \"unique\": %u, \"top\": [",
               (unsigned long long)psx_segment_miss_total(), psx_segment_miss_unique());
    for (int i = 0; i < top; ++i)
        append_fmt("%s{\"pc\": \"0x%08X\", \"home\": \"0x%08X\", \"count\": %llu, \"kind\": \"%s\"}", i ? ", " : "",
                   pcs[i], homes[i], (unsigned long long)counts[i], psx_segment_miss_kind_name(kinds[i]));
    append_fmt("]},\n");
    // Only the latest block record is kept, so the tail holds one entry, or none before the first
    // block has run.
    const DirtyBlockLogRecord& b = g_dirty_block_log;
    const uint64_t blocks = g_dirty_block_log_seq;
    append_fmt("  \"dirty_block_tail\": {\"total\": %llu, \"count\": %d, \"entries\": [", (unsigned long long)blocks,
               blocks ? 1 : 0);
    if (blocks)
        append_fmt("{\"seq\": %llu, \"target\": \"0x%08X\", \"ra\": \"0x%08X\", \"a0\": \"0x%08X\", \"a1\": \"0x%08X\", "
                   "\"frame\": %u}",
                   (unsigned long long)b.seq, b.target, b.ra, b.a0, b.a1, b.frame);
    append_fmt("]}\n}\n");
}

// A crash signal handler calls it too: the writer uses only async-signal-safe calls.
void write_report_raw()
{
    psx::crash_write_file(kReportFile, s_report, s_at);
}

// Writes the report first and the freeze dump second, so trouble in the second step cannot cost
// the first. The process then dies from the same signal, and its parent sees the real cause.
void psx_signal_handler(int sig)
{
    static char reason[64];
    std::snprintf(reason, sizeof reason, "signal_%d", sig);
    render_report(reason);
    write_report_raw();
    // A reason noted earlier by a fatal halt stays; the signal's own name is used only when there
    // is none.
    if (!g_psx_fatal_reason) {
        std::memcpy(s_fatal_reason, reason, sizeof reason);
        g_psx_fatal_reason = s_fatal_reason;
    }
    freeze_heartbeat_fatal_dump(reason);
    // The signal is blocked while its handler runs, so the raised one is delivered with the
    // default action when this function returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

void psx_atexit_handler()
{
    // A fatal reason means a report was already written; dumping again here would replace it with
    // one that says only "atexit".
    if (!g_psx_fatal_reason) psx_crash_trace_dump("atexit");
}

// Stays false when the halt returns at once because no debug server listens, so the caller can
// tell the two endings apart.
bool s_halt_ended_softly = false;

// The fatal halt's own step: keep the first reason and its report, then, while
// the debug server listens, answer its requests until a quit signal arrives.
void psx_fatal_halt_hook(const char* reason)
{
    std::fprintf(stderr, "FATAL: %s\n", reason ? reason : "(fatal)");
    std::fflush(stderr);
    // Comes before the wait below, so the report shows the state at the halt and exists on disk
    // even if the process is killed while waiting.
    psx_crash_trace_note_fatal(reason);
    freeze_heartbeat_fatal_dump(reason);
    int listening = 0, port = 0;
    debug_server_get_status(&listening, &port, nullptr);
    if (!listening) return;
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem "
                 "ring queries.\n",
                 reason ? reason : "(fatal)", port);
    std::fflush(stderr);
    const char* origin = nullptr;
    while (!origin) {
        // Checked on each turn before the server is polled, so a quit signal wins over a quit
        // request that arrives in the same turn.
        if (const int sig = platform::quit_signal_pending()) {
            origin = psx_crash_trace_signal_origin(sig);
            break;
        }
        debug_server_poll();
        if (debug_server_quit_requested()) origin = "tcp_quit";
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked to end, the halted run ends as any soft exit does: with status 0.
    std::printf("lumivane: quit requested (%s)\n", origin);
    std::fflush(stdout);
    psx_crash_trace_set_exit_origin(origin);
    s_halt_ended_softly = true;
}

}  // namespace

extern "C" {

void psx_crash_trace_install_handlers(void)
{
    static bool installed = false;
    // Later calls do nothing, which keeps the exit handler from being registered twice.
    if (installed) return;
    installed = true;
    platform::quit_signals_install();
    struct sigaction sa {};
    sa.sa_handler = psx_signal_handler;
    sigemptyset(&sa.sa_mask);
    // The handler is removed as it starts, so a second fault of the same kind inside it ends the
    // process instead of starting the report over.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
    PsxDiagServices hooks{};
    hooks.psx_fatal_halt = psx_fatal_halt_hook;
    hooks.psx_crash_trace_dump = psx_crash_trace_dump;
    hooks.psx_unknown_dispatch_record = psx_unknown_dispatch_record;
    hooks.psx_publish_note = [](int32_t site, uint32_t address, uint32_t value) {
        psx_publish_note(site, address, value);
    };
    diag_services_install(&hooks);
    psx_interp_preload_install();
    // Covers a return from main and calls to exit; a process killed by a signal does not run it.
    std::atexit(psx_atexit_handler);
}

int psx_fatal_halt_ended_softly(void) { return s_halt_ended_softly ? 1 : 0; }

void psx_crash_trace_set_exit_origin(const char* word)
{
    // Null leaves the earlier word in place. Longer words are cut to 63 characters.
    if (word) std::snprintf(s_exit_origin, sizeof s_exit_origin, "%s", word);
}

const char* psx_crash_trace_exit_origin(void) { return s_exit_origin; }

const char* psx_crash_trace_signal_origin(int sig)
{
    if (sig == SIGINT) return "signal_sigint";
    if (sig == SIGTERM) return "signal_sigterm";
    return "signal_soft";
}

void psx_crash_trace_note_settings(int file_format, int current_format, int dropped_boot_keys)
{
    s_settings_note[0] = file_format;
    s_settings_note[1] = current_format;
    s_settings_note[2] = dropped_boot_keys ? 1 : 0;
}

void psx_crash_trace_dump(const char* reason)
{
    // Rendering overwrites the shared buffer, so the text of an earlier report survives only in
    // its file, and only until the write below succeeds.
    render_report(reason);
    // A report that cannot be written is not reported.
    psx::atomic_write_file(kReportFile, std::string_view(s_report, s_at), nullptr);
}

void psx_crash_trace_note_fatal(const char* reason)
{
    // The first fatal reason wins: later ones change neither the text nor the file.
    if (s_halted) return;
    s_halted = true;
    std::snprintf(s_fatal_reason, sizeof s_fatal_reason, "%s", reason && *reason ? reason : "(fatal)");
    // Set before the dump, so the exit handler already knows that a fatal report exists.
    g_psx_fatal_reason = s_fatal_reason;
    psx_crash_trace_dump(s_fatal_reason);
}

// Non-null only after a fatal halt; a reason stored by the signal handler is not returned here.
const char* psx_crash_trace_fatal_reason(void) { return s_halted ? s_fatal_reason : nullptr; }

void psx_crash_trace_utc_stamp(long long seconds, char* out, size_t size) { utc_stamp(seconds, out, size); }

void psx_crash_trace_set_host_sources(const PsxCrashReportHostSources* sources)
{
    // Passing null clears all the sources, and their sections then print null. The callbacks also
    // run inside the crash signal handler, so they have to suit that setting.
    s_host_reports = sources ? *sources : PsxCrashReportHostSources{};
}

}  // extern "C"
