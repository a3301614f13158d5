#pragma once
// Internal-resolution presets shared by the video options, the runtime tables
// and the player settings.
#include <cstdint>

struct PsxIrPreset {
    const char* key;
    const char* label;
    int32_t code;
};

constexpr int kPsxIrPresetCount = 41;
extern const PsxIrPreset k_psx_ir_presets[kPsxIrPresetCount];

// The row whose key equals the text, letter case ignored; null when none.
const PsxIrPreset* psx_ir_preset_find(const char* text);

// 1 and the code for a preset key (letter case ignored) or a line count
// 2..8640; 0 otherwise, the code untouched.
int psx_ir_parse(const char* text, int* code);
// The preset label of a code, null when the code has none.
const char* psx_ir_label_for(int code);
// Supersampling factor "1.5", "2x", "1.25X" in thousandths (1000..4000), 0 when invalid.
int psx_ss_parse_milli(const char* text);
