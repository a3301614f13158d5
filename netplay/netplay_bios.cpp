/*
 * Picks one BIOS for a whole match from the players' reports, and turns CRC values and refusals
 * into text. netplay_bios_settle scans the reports once and gives a verdict. A refusal carries the
 * indices of the reports behind it, which netplay_bios_describe_refusal uses to choose its
 * sentence, so it needs the same report array. A CRC of 0 stands for no image throughout.
 */
#include "netplay/netplay_bios.h"

#include <cstdio>

#include "runtime/native/code_modules.h"

namespace {

constexpr int32_t kOpenBios = 0, kRetail = 1, kRefused = 2;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// snprintf returns the length it wanted, so this turns it into the length stored: 8 wanted in a
// buffer of 5 gives 4. A capacity of 0 would wrap, so the callers rule it out first.
size_t written(int n, size_t capacity) { return n < 0 ? 0 : size_t(n) < capacity ? size_t(n) : capacity - 1; }

}  // namespace

extern "C" {

NetplayBiosSettlement netplay_bios_settle(const NetplayBiosReport* reports, int count)
{
    NetplayBiosSettlement out{kOpenBios, 0, -1, -1};
    if (!reports || count <= 0) return out;
    bool consistent = true, all_openbios = true, openbios_wish = false, retail_pick = false;
    int first_usable = -1;
    for (int i = 0; i < count; ++i) {
        const NetplayBiosReport& r = reports[i];
        if (r.present) {
            if (!r.openbios_ok) all_openbios = false;
            if (r.wants_openbios) openbios_wish = true;
            // A report that wishes for both kinds counts as an OpenBIOS wish only.
            if (r.wants_retail && r.retail_ok && !r.wants_openbios) retail_pick = true;
        }
        const bool usable = r.present && r.retail_ok && r.retail_crc != 0;
        if (!usable) {
            // Only the first problem is recorded. An unusable report sets first and leaves second
            // at -1, which later selects the sentence about a missing dump.
            if (consistent) out.first = i, consistent = false;
        } else if (first_usable < 0) {
            first_usable = i;
        } else if (consistent && r.retail_crc != reports[first_usable].retail_crc) {
            out.first = first_usable, out.second = i, consistent = false;
        }
    }
    if (consistent) {
        out.first = out.second = -1;
        // With one shared retail image, OpenBIOS wins only if somebody wants it, no present report
        // lacks it and nobody picked retail.
        if (retail_pick || !openbios_wish || !all_openbios) out.verdict = kRetail, out.crc = reports[first_usable].retail_crc;
        return out;
    }
    // Without a shared retail image, OpenBIOS still saves the match, even if nobody asked for it.
    if (all_openbios) return NetplayBiosSettlement{kOpenBios, 0, -1, -1};
    out.verdict = kRefused;
    return out;
}

const char* netplay_bios_token(int kind) { return kind == 0 ? "openbios" : kind == 1 ? "scph1001" : ""; }

size_t netplay_bios_format_crc(uint32_t crc, char* buffer, size_t capacity)
{
    if (!buffer || !capacity) return 0;
    if (crc == 0) {
        buffer[0] = 0;
        return 0;
    }
    // Padding to eight digits matters because netplay_bios_parse_crc accepts no shorter form: 0x1f
    // is written as "0000001f".
    return written(std::snprintf(buffer, capacity, "%08x", crc), capacity);
}

uint32_t netplay_bios_parse_crc(const char* text)
{
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        // The terminator is not a hex digit, so short text ends here with 0 and is not read past
        // its end.
        const int d = hex_digit(text[i]);
        if (d < 0) return 0;
        value = value << 4 | uint32_t(d);
    }
    for (const char* p = text + 8; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return 0;
    return value;
}

size_t netplay_bios_describe_crc(uint32_t crc, char* buffer, size_t capacity)
{
    if (!buffer || !capacity) return 0;
    for (const PsxKnownBiosImage& known : psx_known_bios_images)
        if (known.crc32 == crc) return written(std::snprintf(buffer, capacity, "%s", known.label), capacity);
    return written(std::snprintf(buffer, capacity, "BIOS %08x", crc), capacity);
}

void netplay_bios_describe_refusal(const NetplayBiosSettlement* settlement, const NetplayBiosReport* reports, int count,
                                   char* buffer, size_t capacity)
{
    if (!buffer || !capacity) return;
    buffer[0] = 0;
    if (!settlement || settlement->verdict != kRefused) return;
    const auto in_range = [&](int i) { return i >= 0 && i < count; };
    // Two valid indices mean two differing images; one alone falls through to the general
    // sentence.
    if (reports && in_range(settlement->first) && in_range(settlement->second)) {
        char a[32], b[32];
        netplay_bios_describe_crc(reports[settlement->first].retail_crc, a, sizeof a);
        netplay_bios_describe_crc(reports[settlement->second].retail_crc, b, sizeof b);
        std::snprintf(buffer, capacity,
                      "Players use different BIOS images (%s and %s), and not everyone has OpenBIOS. Use the same BIOS "
                      "dump.",
                      a, b);
        return;
    }
    std::snprintf(buffer, capacity,
                  "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.");
}

}  // extern "C"
