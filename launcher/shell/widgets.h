#pragma once
// The launcher's hand-drawn widgets: tab rows, check and cross marks, corner
// and segment buttons, section captions, fitted images and settings rows.
#include <imgui.h>

#include <cstdint>

#include "launcher/shell/theme.h"
#include "platform/launcher_window.h"

struct TuiPlayerTabsLook {
    uint32_t idle_fill, hover_fill, selected_fill, border;
    uint32_t text[2];  // 0 other tabs, 1 current tab
    uint32_t accent_bar, dot_on, dot_off;
    float tab_height, gap, rounding;
};

struct SettingsChoice {
    int value;
    const char* label;
};

extern uint8_t g_psx_compact_settings;

const char* launcher_i18n_text(const char* text);
const char* launcher_i18n_language();

uint32_t kvt_u32(const KvtColor& c, float alpha_scale = 1.0f);
inline ImVec4 kvt_v4(const KvtColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
TuiPlayerTabsLook dash_tabs_look(const LauncherTheme& theme);
int tui_player_tabs(int count, int selected, const bool* connected, float width, const TuiPlayerTabsLook& look,
                    const char* label);
int tui_tab_rows(const char* id, int count, int selected, const char* const* labels, const bool* marks, float width,
                 const TuiPlayerTabsLook& look, int max_columns, int step);
// The column count the tab rows use for the widest tab.
int tui_tab_columns(int n, int max_columns, float widest, float width, float gap);
void state_mark(bool ok, const LauncherTheme& theme, const KvtColor* colour);
bool corner_button(const char* id, float size, bool enabled, int glyph, const LauncherTheme& theme);
bool segment_button(const char* id, const char* label, float w, float h, bool selected, bool enabled,
                    const LauncherTheme& theme);
void eyebrow_tracked(const char* text);
// The text as the last item's tooltip while it is hovered, disabled or not; nothing for an empty text.
void tooltip_any(const char* text);
void image_fit_centered(const LauncherTexture& texture, float box_w, float box_h, float avail_w);
void row_label_right(const char* label, const LauncherTheme& theme, float control_w);
float settings_fit_w(const char* label, const LauncherTheme& theme, float content_w, bool with_arrow);
float vsync_combo_w(const LauncherTheme& theme);
int settings_combo_row(const char* label, const LauncherTheme& theme, const char* id, const SettingsChoice* choices,
                       int count, int value);
void settings_measure_label(const char* text, void* max_w);
// A child window as tall as its content: Dear ImGui 1.86 does not size child
// windows to fit, so the height the content took last frame is used.
// max_height above 0 caps the child; content taller than the cap scrolls.
bool begin_fit_child(const char* id, float width, bool border, int flags = 0, float max_height = 0);
void end_fit_child();
// The text when the font has its first glyph, else the fallback.
const char* glyph_or(const char* utf8, const char* fallback);

// The width of a settings control: the wanted width when the row has room, else max(room, 150).
float settings_control_width(float wanted_content, float frame_pad_x, float arrow_w, float avail, float label_w);
