// Trace range lists as native code and hosts write them: physical ranges out
// of any segment's addresses, and every malformed list refused whole.
#include <gtest/gtest.h>

#include "diagnostics/trace_ranges.h"

TEST(TraceRanges, ReadsPairsAndRefusesMalformedLists)
{
    PsxTraceRange r[4] = {};
    EXPECT_EQ(psx_debug_parse_trace_ranges("0x1000,0x2000; 0x80010000 , 0x80010100 ", r, 4), 2);
    EXPECT_EQ(r[0].lo, 0x1000u);
    EXPECT_EQ(r[0].hi, 0x2000u);
    EXPECT_EQ(r[1].lo, 0x00010000u);
    EXPECT_EQ(r[1].hi, 0x00010100u);
    EXPECT_EQ(psx_debug_parse_trace_ranges("16,32;010,020", r, 4), 2) << "decimal and octal";
    EXPECT_EQ(r[0].lo, 16u);
    EXPECT_EQ(r[1].lo, 8u);
    EXPECT_EQ(r[1].hi, 16u);
    EXPECT_EQ(psx_debug_parse_trace_ranges("   ", r, 4), 0);
    EXPECT_EQ(psx_debug_parse_trace_ranges("", r, 0), 0);

    const char* const malformed[] = {
        "0x2000,0x1000",          // hi below lo
        "0x1000,0x1000",          // empty range
        "0xA0001000,0x00001000",  // the same address in two segments
        "1,2;",                   // trailing semicolon
        "1,2; ",                  // trailing semicolon before blanks
        "1 2",                    // no comma
        "1,2 3,4",                // no semicolon
        "-1,2",                   // a sign
        "1,0x100000000",          // beyond 32 bits
        "1,",                     // no hi
        "x,2",                    // no number
    };
    for (const char* text : malformed) EXPECT_EQ(psx_debug_parse_trace_ranges(text, r, 4), -1) << text;
    EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, r, 4), -1);
    EXPECT_EQ(psx_debug_parse_trace_ranges("1,2", nullptr, 4), -1);
    EXPECT_EQ(psx_debug_parse_trace_ranges("1,2", r, -1), -1);

    // More ranges than room: the first ones are stored, then -2.
    PsxTraceRange two[2] = {};
    EXPECT_EQ(psx_debug_parse_trace_ranges("1,2;3,4;5,6", two, 2), -2);
    EXPECT_EQ(two[0].lo, 1u);
    EXPECT_EQ(two[1].hi, 4u);
}

TEST(TraceRanges, ParseU32MovesOnlyPastANumber)
{
    const char* text = "  0x10 rest";
    const char* at = text;
    uint32_t v = 7;
    EXPECT_TRUE(parse_u32(&at, &v));
    EXPECT_EQ(v, 16u);
    EXPECT_STREQ(at, " rest");
    EXPECT_FALSE(parse_u32(&at, &v));
    EXPECT_EQ(v, 16u);
    EXPECT_STREQ(at, " rest") << "unchanged on failure";
    const char* neg = " -5";
    EXPECT_FALSE(parse_u32(&neg, &v));
    const char* big = "4294967296";
    EXPECT_FALSE(parse_u32(&big, &v));
    const char* max = "4294967295";
    EXPECT_TRUE(parse_u32(&max, &v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
}
