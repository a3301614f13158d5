/*
 * Translates resolution texts to integer codes and back, and parses supersampling factors. One
 * table serves both directions: a text is looked up by key first and read as a plain line count
 * only if no key matches.
 */
#include "config/ir_presets.h"

// Multipliers are coded as -100 minus the factor, so 4x is -104, which keeps them apart from the
// positive line counts. Keys must be lower case, because the search lowers only the caller's text.
const PsxIrPreset k_psx_ir_presets[kPsxIrPresetCount] = {
    {"1x", "1x (Native)", -101}, {"2x", "2x", -102},   {"3x", "3x", -103},   {"4x", "4x", -104},
    {"5x", "5x", -105},          {"6x", "6x", -106},   {"7x", "7x", -107},   {"8x", "8x", -108},
    {"9x", "9x", -109},          {"10x", "10x", -110}, {"11x", "11x", -111}, {"12x", "12x", -112},
    {"13x", "13x", -113},        {"14x", "14x", -114}, {"15x", "15x", -115}, {"16x", "16x", -116},
    {"17x", "17x", -117},        {"18x", "18x", -118}, {"19x", "19x", -119}, {"20x", "20x", -120},
    {"21x", "21x", -121},        {"22x", "22x", -122}, {"23x", "23x", -123}, {"24x", "24x", -124},
    {"25x", "25x", -125},        {"26x", "26x", -126}, {"27x", "27x", -127}, {"28x", "28x", -128},
    {"29x", "29x", -129},        {"30x", "30x", -130}, {"31x", "31x", -131}, {"32x", "32x", -132},
    {"native", "Native", 1},     {"720p", "720p", 720}, {"1080p", "1080p", 1080}, {"1440p", "1440p", 1440},
    {"4k", "4K", 2160},          {"5k", "5K", 2880},   {"8k", "8K", 4320},   {"display", "Match display", -1},
    {"auto", "Auto", -2},
};

const PsxIrPreset* psx_ir_preset_find(const char* text)
{
    for (const PsxIrPreset& p : k_psx_ir_presets) {
        const char* a = text;
        const char* b = p.key;
        while (*a && *b) {
            const char ca = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
            if (ca != *b) break;
            ++a;
            ++b;
        }
        // Both strings must end together, so "1" does not match "1x".
        if (!*a && !*b) return &p;
    }
    return nullptr;
}

int psx_ir_parse(const char* text, int* code)
{
    if (!text || !*text || !code) return 0;
    if (const PsxIrPreset* p = psx_ir_preset_find(text)) {
        *code = p->code;
        return 1;
    }
    int value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        // Checked after every digit, so a long number is refused before it can overflow.
        if (value > 8640) return 0;
    }
    if (value < 2) return 0;
    *code = value;
    return 1;
}

const char* psx_ir_label_for(int code)
{
    // Skips the search for codes in the gaps between the table's groups. A code such as 1081
    // passes here and still finds no label.
    if (code == 0 || (code > 1 && code < 720) || code < -132 || (code > -101 && code < -2)) return nullptr;
    for (const PsxIrPreset& p : k_psx_ir_presets)
        if (p.code == code) return p.label;
    return nullptr;
}

int psx_ss_parse_milli(const char* text)
{
    if (!text || *text < '0' || *text > '9') return 0;
    int integer = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        integer = integer * 10 + (*c - '0');
        if (integer > 100) return 0;
    }
    int fraction = 0, used = 0;
    if (*c == '.') {
        for (++c; *c >= '0' && *c <= '9'; ++c) {
            // Digits after the third are dropped, not rounded: 1.2349 gives 1234.
            if (used < 3) {
                fraction = fraction * 10 + (*c - '0');
                ++used;
            }
        }
    }
    if (*c == 'x' || *c == 'X') ++c;
    if (*c) return 0;
    static constexpr int kPow10[] = {1, 10, 100, 1000};
    // Scales the fraction by its digit count: "1.5" has one digit, so 5 * 100 makes 1500, and
    // "1.25X" gives 25 * 10, so 1250.
    const int value = integer * 1000 + fraction * (1000 / kPow10[used]);
    return value >= 1000 && value <= 4000 ? value : 0;
}
