#pragma once
// Lists of guest address ranges as native code and hosts hand them to the
// traces: "lo,hi" pairs separated by semicolons, each number decimal, 0x
// hexadecimal or 0-prefixed octal, white space allowed around everything.
#include <cstdint>

extern "C" {

struct PsxTraceRange {
    uint32_t lo;  // physical (29-bit), inclusive
    uint32_t hi;  // physical (29-bit), exclusive
};

// One unsigned 32-bit number at *cursor (leading white space skipped, no
// sign); true with the cursor moved behind it, false with both unchanged.
bool parse_u32(const char** cursor, uint32_t* out);
// The number of ranges stored; -1 for malformed text (hi not above lo, a
// trailing semicolon, a missing comma, null arguments), -2 when more ranges
// follow than capacity holds.
int psx_debug_parse_trace_ranges(const char* text, PsxTraceRange* out, int capacity);

}  // extern "C"
