/*
 * Writes a JSON snapshot of the guest at exit: pc, ra and sp, the latest function-entry records,
 * and a window of stack memory. The text is built in a memory stream and reaches the disk in one
 * step at the end.
 */
#include "diagnostics/exit_trace.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/atomic_write.h"

#include "runtime/bus/cpu_state.h"
#include "runtime/native/fntrace.h"

namespace diagnostics {

namespace {

constexpr uint64_t kTailMax = 128;
constexpr uint32_t kStackWords = 40;
// In bytes, not words: 16 of the 40 words lie below sp and 24 from sp upward.
constexpr uint32_t kStackBelow = 64;

}  // namespace

bool write_exit_trace(const CPUState& cpu, const char* path)
{
    // Composed in memory and then put in place whole, so a failed write keeps the last trace.
    char* data = nullptr;
    size_t size = 0;
    std::FILE* f = path && path[0] ? ::open_memstream(&data, &size) : nullptr;
    if (!f) return false;
    const uint64_t seq = fntrace_record_count();
    std::fprintf(f,
                 "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
                 "  \"fntrace_seq\": %" PRIu64 ",\n  \"tail\": [\n",
                 cpu.pc, cpu.gpr[31], cpu.gpr[29], seq);
    // With 200 entries recorded, the tail runs from 72 to 199.
    const uint64_t count = seq < kTailMax ? seq : kTailMax;
    for (uint64_t n = seq - count; n < seq; ++n) {
        const FntraceRecord* r = fntrace_get(n);
        // An entry that cannot be fetched is printed as zeros, so the tail keeps its length and
        // numbering.
        const FntraceRecord e = r ? *r : FntraceRecord{};
        std::fprintf(f,
                     "    {\"seq\":%" PRIu64 ",\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                     n, e.frame, e.pc, e.r31, e.r29, e.r4, e.r5, n + 1 < seq ? "," : "");
    }
    std::fputs("  ],\n  \"stack\": [\n", f);
    // Aligns sp down to a word before stepping back. For sp 0x801FFF00 the window runs from
    // 0x801FFEC0 to 0x801FFF5C.
    const uint32_t base = (cpu.gpr[29] & ~3u) - kStackBelow;
    for (uint32_t i = 0; i < kStackWords; ++i) {
        const uint32_t addr = base + 4 * i;
        // Without a memory reader the addresses are still listed, with zero values.
        const uint32_t val = cpu.read_word ? cpu.read_word(addr) : 0;
        std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val, i + 1 < kStackWords ? "," : "");
    }
    std::fputs("  ]\n}\n", f);
    // Closing finalises data and size, so it has to precede the write; data is freed whether or
    // not either step succeeds.
    bool ok = std::fclose(f) == 0;
    ok = ok && psx::atomic_write_file(path, std::string_view(data, size), nullptr);
    std::free(data);
    return ok;
}

}  // namespace diagnostics
