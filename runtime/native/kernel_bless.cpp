// Kernel bless: compares a kernel body's RAM copy with the ROM once and
// caches the verdict until a store into the kernel window.
#include "runtime/native/kernel_bless.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/native/code_modules.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/memory.h"

namespace {

// 524288 bytes is 512 KiB; every ROM offset computed in this file is checked against it.
constexpr uint32_t ROM_BYTES = 524288;

// -1 means the settings have not been read yet, 0 is off and 1 is on. The first dispatch query
// moves it away from -1.
int32_t kbless_enabled = -1;
const char* kbless_off_reason = "";
uint32_t s_kb_lo = 0, s_kb_span = 0, s_kb_rom_off = 0;
const KernelPatchRange* s_kb_pr = nullptr;
uint32_t s_kb_pr_n = 0;
// One verdict per table row, at the same index: 0 is not compared yet, 1 is equal to the ROM, 2 is
// different.
uint8_t kbless_state[KBLESS_MAX_ENTRIES];
uint32_t kbless_paranoid = 0;
uint8_t kbless_source_diag = 0;
uint64_t kbless_native_hits, kbless_verifies, kbless_mismatches, kbless_invalidations, kbless_patch_skips;
uint64_t kbless_paranoid_checks, kbless_paranoid_bytes, kbless_paranoid_stale_clean, kbless_paranoid_stale_mismatch;
uint32_t s_paranoid_prints = 0;

const KernelBodyRow* rows() { return (const KernelBodyRow*)psx_bios_kernel_bodies; }
// A missing table counts as zero rows, so the search and the loops below never touch a null
// pointer.
uint32_t row_count() { return rows() ? psx_bios_kernel_body_count : 0; }

bool env_starts(const char* name, char c)
{
    const char* v = std::getenv(name);
    return v && v[0] == c;
}

// Runs from the first dispatch query after a boot reset, so the environment and the image record
// are read then and kept until the next reset.
void initialise()
{
    kbless_enabled = env_starts("PSX_KERNEL_BLESS", '0') ? 0 : 1;
    // The dispatch query indexes kbless_state by row number without a bound check of its own, so a
    // table larger than the array has to stop the run here.
    if (row_count() > KBLESS_MAX_ENTRIES) {
        std::fprintf(stderr, "FATAL: kernel-bless table has %u rows; the runtime holds %u (PSX_KBLESS_MAX_ENTRIES)\n",
                     row_count(), KBLESS_MAX_ENTRIES);
        psx_halt_silent(1, "kernel-bless table too large");
    }
    s_kb_lo = psx_bios_image.kbless_ram_lo;
    s_kb_span = psx_bios_image.kbless_ram_hi - s_kb_lo;
    s_kb_rom_off = psx_bios_image.kbless_rom_off;
    s_kb_pr = (const KernelPatchRange*)psx_bios_kernel_patch_ranges;
    s_kb_pr_n = s_kb_pr ? psx_bios_kernel_patch_range_count : 0;
    // A value starting with 0 drops the patch ranges, after which patched bytes are compared like
    // all others.
    if (env_starts("PSX_KERNEL_PATCH_RANGES", '0')) {
        s_kb_pr = nullptr;
        s_kb_pr_n = 0;
    }
    kbless_off_reason = kbless_enabled ? "" : "PSX_KERNEL_BLESS=0";
    kbless_source_diag = 0;
    // Reference timing switches bless off unless the diagnostic variable starts with 1. The reason
    // text set here is what the off message and the getter report.
    if (kbless_enabled && exec_reference_timing_active()) {
        if (env_starts("PSX_KERNEL_BLESS_SOURCE_DIAG", '1')) {
            kbless_source_diag = 1;
        } else {
            kbless_enabled = 0;
            kbless_off_reason = "source mode";
        }
    }
    // An empty window overrides the earlier choice and its reason, because no key could fall
    // inside it.
    if (s_kb_span == 0) {
        kbless_enabled = 0;
        kbless_off_reason = "image has no bless window";
        kbless_paranoid = 0;
    } else if (kbless_enabled && std::getenv("PSX_KERNEL_BLESS_PARANOID")) {
        kbless_paranoid = env_starts("PSX_KERNEL_BLESS_PARANOID", '1');
        if (kbless_paranoid)
            std::fprintf(stderr, "lumivane: kernel-bless paranoid mode ON (diagnostic: every kernel dispatch "
                                 "re-compares its body)\n");
    }
    // The sum is taken in 64 bits so that it cannot wrap past the test. Offset 0x70000 with span
    // 0x10000 gives 0x80000, exactly the ROM size, and passes; one byte more halts.
    if (s_kb_span != 0 && (uint64_t)s_kb_rom_off + s_kb_span > ROM_BYTES) {
        std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                     s_kb_rom_off, s_kb_span, ROM_BYTES);
        psx_halt_silent(1, "kernel-bless window exceeds the ROM");
    }
    if (kbless_enabled)
        std::printf("lumivane: kernel bless: on%s\n",
                    kbless_source_diag ? " (source mode, PSX_KERNEL_BLESS_SOURCE_DIAG=1: diagnostic, not a "
                                         "qualified configuration)"
                                       : "");
    else
        std::printf("lumivane: kernel bless: off (%s)\n", kbless_off_reason);
    std::fflush(stdout);
}

bool body_differs(const KernelBodyRow& r, uint64_t* bytes)
{
    // An empty or reversed range adds 0, where the plain unsigned difference could be huge.
    if (bytes) *bytes += r.ram_end > r.ram_start ? r.ram_end - r.ram_start : 0;
    return psx_kernel_patch_cmp(s_kb_pr, s_kb_pr_n, memory_get_ram_ptr(), memory_get_bios_ptr(), s_kb_lo,
                                s_kb_rom_off, r.ram_start, r.ram_end, &kbless_patch_skips) != 0;
}

void clear_all_verdicts()
{
    // Only nonzero verdicts are cleared and counted, so kbless_invalidations tells how many
    // verdicts were lost, not how many rows were visited.
    const uint32_t n = row_count() < KBLESS_MAX_ENTRIES ? row_count() : KBLESS_MAX_ENTRIES;
    for (uint32_t i = 0; i < n; ++i)
        if (kbless_state[i]) {
            kbless_state[i] = 0;
            ++kbless_invalidations;
        }
}

}  // namespace

extern "C" {

int32_t psx_kernel_patch_ends_at(const KernelPatchRange* ranges, uint32_t count, uint32_t offset)
{
    for (uint32_t i = 0; ranges && i < count; ++i)
        if (ranges[i].end == offset) return 1;
    return 0;
}

int32_t psx_kernel_patch_range_ends_at(uint32_t offset)
{
    // Until the settings are read, the patch range pointer is unset, so no offset can match.
    if (kbless_enabled < 0) return 0;
    return psx_kernel_patch_ends_at(s_kb_pr, s_kb_pr_n, offset);
}

// Walks the patch ranges in order and compares only the gaps between them; 1 means a difference.
// For a body 0x500..0x600 and a patch 0x540..0x548 it compares 0x500..0x540, counts one skip, then
// compares 0x548..0x600. Ranges must be sorted by start.
int32_t psx_kernel_patch_cmp(const KernelPatchRange* ranges, uint32_t count, const uint8_t* ram, const uint8_t* rom,
                             uint32_t window_lo, uint32_t rom_off, uint32_t start, uint32_t end, uint64_t* skips)
{
    if (!ram || !rom || end <= start) return 0;
    auto differs = [&](uint32_t a, uint32_t b) {
        if (b <= a) return false;
        // Moves a RAM offset to its ROM place: with window_lo 0x500 and rom_off 0x10000, offset
        // 0x540 reads the ROM at 0x10040.
        const uint32_t r = rom_off + (a - window_lo);
        // A piece that runs past the ROM's end counts as different, so memcmp does not read beyond
        // the image.
        if (r + (b - a) > ROM_BYTES) return true;
        return std::memcmp(ram + a, rom + r, b - a) != 0;
    };
    uint32_t pos = start;
    for (uint32_t i = 0; ranges && i < count && pos < end; ++i) {
        if (ranges[i].end <= pos) continue;
        // With sorted ranges, no later one can reach into this body either.
        if (ranges[i].start >= end) break;
        if (differs(pos, ranges[i].start > pos ? ranges[i].start : pos)) return 1;
        if (skips) ++*skips;
        // A patch that runs past the body is cut at its end, which leaves the last comparison
        // empty.
        pos = ranges[i].end < end ? ranges[i].end : end;
    }
    return differs(pos, end) ? 1 : 0;
}

int32_t psx_kernel_bless_dispatchable(uint32_t key)
{
    if (kbless_enabled < 0) initialise();
    // One unsigned subtraction tests both window edges: a key below s_kb_lo wraps to a huge
    // number. With s_kb_lo 0x500, key 0x4FC gives 0xFFFFFFFC and is refused.
    if (!kbless_enabled || key - s_kb_lo >= s_kb_span) return 0;
    const KernelBodyRow* t = rows();
    uint32_t lo = 0, hi = row_count();
    // Finds the first row whose key is not below the wanted one, so the table must be sorted by
    // ascending key.
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (t[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    if (lo >= row_count() || t[lo].key != key) return 0;
    const KernelBodyRow& r = t[lo];
    uint8_t& v = kbless_state[lo];
    // Paranoid mode compares again only where a verdict is cached. A stale clean verdict is turned
    // into a mismatch and refused at once; a stale mismatch is only counted, and the body stays
    // refused.
    if (kbless_paranoid && v) {
        ++kbless_paranoid_checks;
        const bool diff = body_differs(r, &kbless_paranoid_bytes);
        if (v == 1 && diff) {
            ++kbless_paranoid_stale_clean;
            if (s_paranoid_prints++ < 16)
                std::fprintf(stderr, "KBLESS PARANOID: key %08X body [%08X,%08X) is marked clean but differs from the ROM\n",
                             key, r.ram_start, r.ram_end);
            v = 2;
            ++kbless_mismatches;
            return 0;
        }
        if (v == 2 && !diff) ++kbless_paranoid_stale_mismatch;
    }
    if (v == 2) return 0;
    if (v == 1) {
        ++kbless_native_hits;
        return 1;
    }
    // No verdict yet: compare once and keep the result, so later calls return from the tests above
    // without reading the body.
    ++kbless_verifies;
    if (body_differs(r, nullptr)) {
        v = 2;
        ++kbless_mismatches;
        return 0;
    }
    v = 1;
    ++kbless_native_hits;
    return 1;
}

// Clears mismatches as well as clean verdicts, since a store may also bring a body back to the
// ROM's bytes. The next dispatch query then compares again.
void psx_kernel_bless_note_store(uint32_t offset)
{
    if (kbless_enabled != 1 || offset - s_kb_lo >= s_kb_span) return;
    const KernelBodyRow* t = rows();
    const uint32_t n = row_count() < KBLESS_MAX_ENTRIES ? row_count() : KBLESS_MAX_ENTRIES;
    // Rows are ordered by key, not by RAM range, and several bodies may contain the same byte, so
    // the scan does not stop at the first hit.
    for (uint32_t i = 0; i < n; ++i)
        if (kbless_state[i] && offset >= t[i].ram_start && offset < t[i].ram_end) {
            kbless_state[i] = 0;
            ++kbless_invalidations;
        }
}

void psx_kernel_bless_note_range(uint32_t offset, uint32_t length)
{
    // The shadow update comes before the bless test because it is needed even when bless is off. A
    // write that crosses the end of low RAM is noted only up to that end.
    if (offset < psxmem::LOW_RAM_BYTES) {
        const uint32_t n = offset + length > psxmem::LOW_RAM_BYTES ? psxmem::LOW_RAM_BYTES - offset : length;
        memory_low_ram_shadow_note(offset, memory_get_ram_ptr() + offset, n);
    }
    if (!length || kbless_enabled != 1) return;
    // Both ranges are half-open, so a write ending exactly at s_kb_lo does not overlap. On overlap
    // all verdicts go, without looking for the bodies that were hit.
    if (offset < s_kb_lo + s_kb_span && offset + length > s_kb_lo) clear_all_verdicts();
}

void psx_kernel_bless_resync_after_restore(void)
{
    // RAM was replaced as a whole, so no verdict holds. They are dropped without counting as
    // invalidations.
    std::memset(kbless_state, 0, sizeof kbless_state);
}

void psx_kernel_bless_reset_for_boot(void)
{
    // Back to -1, so the next dispatch query reads the image record and environment again. The
    // statistics counters are kept and run on across boots.
    kbless_enabled = -1;
    kbless_off_reason = "";
    s_kb_lo = s_kb_span = s_kb_rom_off = 0;
    s_kb_pr = nullptr;
    s_kb_pr_n = 0;
    kbless_paranoid = 0;
    kbless_source_diag = 0;
    std::memset(kbless_state, 0, sizeof kbless_state);
    // Registers the range note for bulk writes, which do not go through the single-store note.
    memory_set_bulk_write_hook(psx_kernel_bless_note_range);
}

int32_t psx_kernel_bless_state(void) { return kbless_enabled; }
const char* psx_kernel_bless_off_reason(void) { return kbless_off_reason; }

// Reads only the table, so it works before the settings are read and reports an oversized table
// without halting.
int32_t psx_kernel_bless_table_fits(uint32_t* rows_out, uint32_t* capacity)
{
    if (rows_out) *rows_out = row_count();
    if (capacity) *capacity = KBLESS_MAX_ENTRIES;
    return row_count() <= KBLESS_MAX_ENTRIES;
}

void psx_kernel_bless_stats(KernelBlessStats* out)
{
    if (!out) return;
    *out = {};
    out->rows = row_count();
    // Clean and differing are counted from the current verdicts, while the hit, verify and
    // invalidation numbers are running totals.
    const uint32_t n = row_count() < KBLESS_MAX_ENTRIES ? row_count() : KBLESS_MAX_ENTRIES;
    for (uint32_t i = 0; i < n; ++i) {
        if (kbless_state[i] == 1) ++out->clean;
        if (kbless_state[i] == 2) ++out->differing;
    }
    out->native_hits = kbless_native_hits;
    out->verifies = kbless_verifies;
    out->invalidations = kbless_invalidations;
    out->patch_ranges = s_kb_pr_n;
    out->patch_skips = kbless_patch_skips;
}

void psx_kernel_bless_paranoid_stats(KernelBlessParanoidStats* out)
{
    if (!out) return;
    *out = {kbless_paranoid, kbless_paranoid_checks, kbless_paranoid_bytes, kbless_paranoid_stale_clean,
            kbless_paranoid_stale_mismatch};
}

}  // extern "C"
