/*
 * Turns a set of flags into one item array and creates a menu from it. The builder walks a fixed
 * table, copies the rows whose flag is set, fills in limits and view modes from the host's
 * settings, then appends the host's own items. Prompts and view choices go into side arrays built
 * along the way. Until the menu exists the builder owns all of these arrays and frees them on
 * failure; afterwards the menu's fields hold them.
 */
#include "ui/runtime/runtime_ui_standard.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// The position of a name is its choice index, so order matters, and a list's length must agree
// with its table row: three names here, choice_count 3, max 2.
const char* const kFullscreen[] = {"Windowed", "Borderless", "Exclusive"};
const char* const kTextureFilter[] = {"Nearest", "Linear"};
const char* const kFmvFilter[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};

struct Builtin {
    // A bit position, not a mask: 19 here corresponds to MENU_LOOK, 1 << 19. Rows may share a
    // position, and one flag then places them all.
    uint64_t bit;
    const char* key;
    const char* section;
    const char* label;
    int32_t kind, min, max, step;  // max -1/-2/-3: window scale, resolution scale, state slot limits
    const char* const* choices;
    size_t choice_count;
    const char* help;
    const char* prompt;
};

constexpr int32_t kWindowMax = -1, kResMax = -2, kSlotMax = -3;

// Placed in this order whatever the order of the bits.
const Builtin kBuiltins[] = {
    {0, "display.fullscreen", "Display", "Fullscreen", 2, 0, 2, 0, kFullscreen, 3,
     "Choose windowed or fullscreen output.", nullptr},
    {1, "display.window_scale", "Display", "Window scale", 1, 1, kWindowMax, 1, nullptr, 0,
     "Resize the window in native-size steps.", nullptr},
    {2, "display.view_mode", "Display", "View mode", 2, 0, 2, 0, nullptr, 0,
     "Native, fixed widescreen, or live window aspect.", nullptr},
    {3, "display.widescreen_hud", "Display", "Edge HUD", 0, 0, 1, 0, nullptr, 0,
     "Anchor status groups to widescreen edges.", nullptr},
    {19, "display.menu_dim", "Display", "Game dimming", 1, 0, 100, 10, nullptr, 0,
     "How dark the game gets behind a menu.", nullptr},
    {19, "display.menu_opacity", "Display", "Menu opacity", 1, 0, 100, 10, nullptr, 0,
     "How solid the menus' backgrounds are.", nullptr},
    {4, "graphics.integer_scale", "Graphics", "Integer scaling", 0, 0, 1, 0, nullptr, 0,
     "Snap output to whole native-pixel multiples.", nullptr},
    {5, "graphics.linear_filter", "Graphics", "Linear filter", 0, 0, 1, 0, nullptr, 0, "Smooth the final game image.",
     nullptr},
    {6, "graphics.texture_filter", "Graphics", "Texture filtering", 2, 0, 1, 0, kTextureFilter, 2,
     "Choose nearest or linear sampling.", nullptr},
    {16, "graphics.fmv_filter", "Graphics", "FMV filtering", 2, 0, 3, 0, kFmvFilter, 4,
     "Choose how full-motion video is scaled up.", nullptr},
    {7, "graphics.resolution_scale", "Graphics", "Resolution scale", 1, 1, kResMax, 1, nullptr, 0,
     "Set the internal rendering resolution.", nullptr},
    {8, "graphics.color_correction", "Graphics", "Color correction", 0, 0, 1, 0, nullptr, 0,
     "Use display-aware handheld color correction.", nullptr},
    {9, "graphics.lcd_ghosting", "Graphics", "LCD ghosting", 0, 0, 1, 0, nullptr, 0,
     "Simulate the original LCD response.", nullptr},
    {10, "audio.enabled", "Audio", "Audio", 0, 0, 1, 0, nullptr, 0, "Enable or mute game audio output.", nullptr},
    {11, "audio.volume", "Audio", "Volume", 1, 0, 100, 5, nullptr, 0, "Set the in-game mixer volume.", nullptr},
    {12, "system.resume", "System", "Resume game", 3, 0, 0, 0, nullptr, 0, "Close settings and return to the game.",
     nullptr},
    {21, "system.state_slot", "System", "State slot", 1, 1, kSlotMax, 1, nullptr, 0,
     "The slot Save state and Load state use.", nullptr},
    {13, "system.save_state", "System", "Save state", 3, 0, 0, 0, nullptr, 0, "Save the current state.", nullptr},
    {14, "system.load_state", "System", "Load state", 3, 0, 0, 0, nullptr, 0, "Load the current state slot.", nullptr},
    {20, "system.pause_in_menu", "System", "Pause in menu", 0, 0, 1, 0, nullptr, 0,
     "Hold the game while a menu is open.", nullptr},
    {15, "system.reset", "System", "Reset game", 3, 0, 0, 0, nullptr, 0, "Reset the emulated machine.", nullptr},
    {17, "system.return_to_launcher", "System", "Return to launcher", 3, 0, 0, 0, nullptr, 0,
     "Close the game, open the launcher. Press twice.", "Press again for the launcher"},
    {18, "system.quit", "System", "Quit game", 3, 0, 0, 0, nullptr, 0, "Close the game. Press twice.",
     "Press again to quit"},
};

}  // namespace

// Returns null for a null argument, for a request with neither flags nor extra items, and when an
// allocation or the menu's creation fails.
extern "C" TolvikRuntimeUi* tolvik_runtime_ui_create_standard(const TolvikRuntimeUiStandard* st)
{
    if (!st) return nullptr;
    const uint64_t f = st->flags;
    // A count without an array is treated as zero, so the copy below never reads from null.
    const size_t extra = st->extra_items ? st->extra_count : 0;
    // Upper bound on the items: one per flag, one more for the second menu-look row, plus the
    // extras. MENU_LOOK and QUIT with two extras give 2 + 1 + 2 = 5. A flag without a table row
    // only leaves a spare slot, since n counts what is really placed.
    const size_t capacity = size_t(std::popcount(f)) + (f & tolvik_std::MENU_LOOK ? 1 : 0) + extra;
    if (!capacity) return nullptr;
    auto* items = static_cast<TolvikRuntimeUiItem*>(std::calloc(capacity, sizeof(TolvikRuntimeUiItem)));
    const char** prompts = nullptr;
    const char** view_labels = nullptr;
    int32_t* view_values = nullptr;
    // Captures by reference, so it sees whatever has been allocated by the time it runs; pointers
    // still null are harmless to free. It must not run once the menu holds the arrays.
    auto fail = [&]() -> TolvikRuntimeUi* {
        std::free(items);
        std::free(prompts);
        std::free(view_labels);
        std::free(view_values);
        return nullptr;
    };
    if (!items) return fail();
    // Only these two rows carry a prompt. The array still covers the full capacity so that it
    // shares the item index, and calloc leaves the other entries null.
    if (f & (tolvik_std::RETURN_TO_LAUNCHER | tolvik_std::QUIT)) {
        prompts = static_cast<const char**>(std::calloc(capacity, sizeof(char*)));
        if (!prompts) return fail();
    }
    size_t views = 0;
    if (f & tolvik_std::VIEW_MODE) {
        const size_t n = 1 + (st->view_modes & tolvik_std::VIEW_FIXED ? 1 : 0) +
                         (st->view_modes & tolvik_std::VIEW_ADAPTIVE ? 1 : 0);
        view_labels = static_cast<const char**>(std::calloc(n, sizeof(char*)));
        view_values = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
        if (!view_labels || !view_values) return fail();
        // Native needs no flag and always comes first with value 0. Host labels are stored as
        // pointers, not copied, so they must outlive the menu.
        view_labels[views] = st->view_native_label ? st->view_native_label : "Native";
        view_values[views++] = 0;
        if (st->view_modes & tolvik_std::VIEW_FIXED) {
            view_labels[views] = st->view_fixed_label ? st->view_fixed_label : "16:9 fixed";
            view_values[views++] = 1;
        }
        if (st->view_modes & tolvik_std::VIEW_ADAPTIVE) {
            view_labels[views] = st->view_adaptive_label ? st->view_adaptive_label : "Adaptive";
            view_values[views++] = 2;
        }
    }
    size_t n = 0;
    for (const Builtin& b : kBuiltins) {
        if (!(f & (1ull << b.bit))) continue;
        TolvikRuntimeUiItem& it = items[n];
        // Leaves choice_values null for every row but the view mode, which sets it below.
        it = TolvikRuntimeUiItem{};
        it.key = b.key;
        it.section = b.section;
        it.label = b.label;
        it.help = b.help;
        it.kind = b.kind;
        it.min = b.min;
        it.step = b.step;
        // Negative table limits are replaced by the host's, or by a default if that is zero or
        // less: a window_scale_max of 5 gives 5, and 0 gives 8. Ordinary limits, such as 100 for
        // the volume, pass through.
        it.max = b.max == kWindowMax ? (st->window_scale_max > 0 ? st->window_scale_max : 8)
                 : b.max == kResMax  ? (st->resolution_scale_max > 0 ? st->resolution_scale_max : 8)
                 : b.max == kSlotMax ? (st->state_slot_max > 0 ? st->state_slot_max : 10)
                                     : b.max;
        it.choices = b.choices;
        it.choice_count = b.choice_count;
        // Position 2 is VIEW_MODE, the same flag that allocated these arrays, so they are filled
        // whenever this row is placed.
        if (b.bit == 2) {
            it.choices = view_labels;
            it.choice_count = views;
            it.choice_values = view_values;
        }
        if (b.prompt && prompts) prompts[n] = b.prompt;
        ++n;
    }
    // Copies the item structs but not the strings and choice arrays they point to, so those must
    // stay alive in the host.
    if (extra) std::memcpy(items + n, st->extra_items, extra * sizeof(TolvikRuntimeUiItem));
    n += extra;
    // Works on a copy, so the host's base is left unchanged; any items set there are replaced by
    // the built array.
    TolvikRuntimeUiDesc d = st->base;
    d.items = items;
    d.item_count = n;
    TolvikRuntimeUi* ui = tolvik_runtime_ui_create(&d);
    if (!ui) return fail();
    // From here on the builder must not free the arrays, as the menu refers to them.
    ui->owned_items = items;
    ui->confirm_prompts = prompts;
    ui->owned_view_labels = view_labels;
    ui->owned_view_values = view_values;
    return ui;
}
