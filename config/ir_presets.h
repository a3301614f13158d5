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
