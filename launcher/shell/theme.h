#pragma once
// The launcher's look: seventeen colours, eleven metrics and the scanline
// switch, chosen by the console's platform id.

struct KvtColor {
    float r, g, b, a;
};

struct LauncherTheme {
    KvtColor window_bg, panel_bg, surface, surface_hi, control_bg, control_hover, border, accent, accent_dim,
        on_accent, eyebrow, text, text_muted, success, warning, info, shadow;
    float space_xs, space_s, space_m, space_l, rounding, panel_rounding, row_height, font_size, aux_metric_1,
        aux_metric_2, outline_width;
    int scanlines;
};

enum class LauncherPalette { Psx, Gba, Nds, N64, Nes, Gbc, Gb, Genesis, Default };

LauncherPalette launcher_palette_for(const char* platform_id);
LauncherTheme launcher_theme_by_name(const char* platform_id);
// Turns the theme into the Dear ImGui style and makes it current.
void launcher_theme_apply_style(const LauncherTheme& theme);

// The theme the running loop uses, for widgets without a theme argument.
extern const LauncherTheme* g_th;
