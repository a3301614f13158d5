#pragma once
// The menu renderers' view of the launcher's theme record: the colours and
// metrics the in-game menu uses, under the roles the menu gives them.
#include <cstdint>

#include "launcher/shell/theme.h"

namespace tolvik_ui {

struct MenuColours {
    KvtColor window_bg, panel, panel_hover, button, highlight, border, accent_active, focus, text, text_dim;
};

inline MenuColours menu_colours(const LauncherTheme& t)
{
    return {t.window_bg, t.surface,    t.surface_hi, t.control_bg, t.control_hover,
            t.border,    t.accent_dim, t.eyebrow,    t.text,       t.text_muted};
}

// 24-bit RGB as the software renderer uses it: each channel times 255, truncated.
inline uint32_t rgb24(KvtColor c)
{
    auto ch = [](float v) { return uint32_t(int(v * 255.0f)) & 0xFFu; };
    return ch(c.r) << 16 | ch(c.g) << 8 | ch(c.b);
}

}  // namespace tolvik_ui
