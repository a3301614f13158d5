/*
 * Turns text such as "0x80010000,0x80020000" into physical address ranges.
 * psx_debug_parse_trace_ranges moves one cursor through the text and has parse_u32 read both
 * numbers of each pair.
 */
#include "diagnostics/trace_ranges.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFF;

const char* skip_space(const char* p)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

}  // namespace

extern "C" {

bool parse_u32(const char** cursor, uint32_t* out)
{
    if (!cursor || !*cursor || !out) return false;
    const char* p = skip_space(*cursor);
    // strtoull would accept a minus sign and return the negated value, so it is refused
    // beforehand.
    if (!*p || *p == '-') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 0);
    if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    *cursor = end;
    return true;
}

int psx_debug_parse_trace_ranges(const char* text, PsxTraceRange* out, int capacity)
{
    if (!text || !out || capacity < 0) return -1;
    const char* p = skip_space(text);
    if (!*p) return 0;
    int stored = 0;
    for (;;) {
        uint32_t lo = 0, hi = 0;
        if (!parse_u32(&p, &lo)) return -1;
        p = skip_space(p);
        if (*p != ',') return -1;
        ++p;
        if (!parse_u32(&p, &hi)) return -1;
        lo &= kPhysMask;
        hi &= kPhysMask;
        // Compared after masking: 0x80010000,0x80020000 becomes 0x00010000,0x00020000, while a hi
        // of 0x20000000 becomes 0 and is rejected.
        if (hi <= lo) return -1;
        // Ranges stored before an error stay in out.
        if (stored == capacity) return -2;
        out[stored++] = PsxTraceRange{lo, hi};
        p = skip_space(p);
        if (!*p) return stored;
        if (*p != ';') return -1;
        p = skip_space(p + 1);
        if (!*p) return -1;
    }
}

}  // extern "C"
