/*
 * Defines the flags and the settings struct from which tolvik_runtime_ui_create_standard builds a
 * menu. The host fills in base with its callbacks, picks items through flags and may add its own
 * after them.
 */
#pragma once
// The standard settings items every game's in-game menu offers, chosen by a
// bit set and followed by the host's own items.
#include "ui/runtime/runtime_ui.h"

extern "C" {

namespace tolvik_std {
// Each shift must equal the bit column of the matching row in kBuiltins; change both together.
constexpr uint64_t FULLSCREEN = 1ull << 0;
constexpr uint64_t WINDOW_SCALE = 1ull << 1;
constexpr uint64_t VIEW_MODE = 1ull << 2;
constexpr uint64_t WIDESCREEN_HUD = 1ull << 3;
constexpr uint64_t INTEGER_SCALE = 1ull << 4;
constexpr uint64_t LINEAR_FILTER = 1ull << 5;
constexpr uint64_t TEXTURE_FILTER = 1ull << 6;
constexpr uint64_t RESOLUTION_SCALE = 1ull << 7;
constexpr uint64_t COLOR_CORRECTION = 1ull << 8;
constexpr uint64_t LCD_GHOSTING = 1ull << 9;
constexpr uint64_t AUDIO_ENABLED = 1ull << 10;
constexpr uint64_t VOLUME = 1ull << 11;
constexpr uint64_t RESUME = 1ull << 12;
constexpr uint64_t SAVE_STATE = 1ull << 13;
constexpr uint64_t LOAD_STATE = 1ull << 14;
constexpr uint64_t RESET = 1ull << 15;
constexpr uint64_t FMV_FILTER = 1ull << 16;
constexpr uint64_t RETURN_TO_LAUNCHER = 1ull << 17;
constexpr uint64_t QUIT = 1ull << 18;
constexpr uint64_t MENU_LOOK = 1ull << 19;  // two items: game dimming and menu opacity
constexpr uint64_t PAUSE_IN_MENU = 1ull << 20;
constexpr uint64_t STATE_SLOT = 1ull << 21;
// The shifts match the values the choices get, 1 for fixed and 2 for adaptive. Native is 0 and has
// no flag because it is always offered.
constexpr uint32_t VIEW_FIXED = 1u << 1;
constexpr uint32_t VIEW_ADAPTIVE = 1u << 2;
}  // namespace tolvik_std

struct TolvikRuntimeUiStandard {
    TolvikRuntimeUiDesc base;
    uint64_t flags;
    uint32_t view_modes;
    // A null label falls back to a built-in text, "Native" for this one.
    const char* view_native_label;
    const char* view_fixed_label;
    const char* view_adaptive_label;
    int32_t window_scale_max;
    int32_t resolution_scale_max;
    const TolvikRuntimeUiItem* extra_items;
    size_t extra_count;
    // Zero or less means 10 slots.
    int32_t state_slot_max;
};

TolvikRuntimeUi* tolvik_runtime_ui_create_standard(const TolvikRuntimeUiStandard* standard);

}  // extern "C"
