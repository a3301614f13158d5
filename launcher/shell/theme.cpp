/*
 * Picks a fixed colour set from a short platform id and turns it into the launcher's look.
 * launcher_theme_by_name gets an enumerator from launcher_palette_for, uses it as the row of
 * kPalettes, and adds status colours and metrics that are the same for every platform. The result
 * is a plain value with no link back to the table. launcher_theme_apply_style then copies part of
 * it into the Dear ImGui style, so that step needs a live ImGui context while the others do not.
 */
#include "launcher/shell/theme.h"
#include "launcher/shell/widgets.h"

#include <imgui.h>

#include <cctype>

// Starts null and is not set here, so a reader has to cope with null, as eyebrow_tracked does by
// falling back to white.
const LauncherTheme* g_th = nullptr;

namespace {

struct Rgb {
    float r, g, b;
};

// The table rows are initialised by position, so the order of these fields is the order of the
// cells: swapping two colours here recolours the launcher without a compile error. A new colour
// needs a cell in each row and a line in launcher_theme_by_name.
struct Palette {
    Rgb window_bg, panel_bg, surface, surface_hi, control_bg, control_hover, border, accent, accent_dim, on_accent,
        eyebrow, text, text_muted;
    int scanlines;
};

constexpr Rgb kWhite{1, 1, 1};
constexpr Rgb kLilac{.604f, .361f, 1};

// The "= accent" and "= window_bg" cells repeat those colours.
constexpr Palette kPalettes[] = {
    {{.039f, .047f, .078f}, {.063f, .078f, .122f}, {.071f, .094f, .149f}, {.110f, .153f, .251f}, {.086f, .114f, .180f},
     {.129f, .176f, .271f}, {.157f, .196f, .282f}, {.180f, .490f, 1}, {.102f, .353f, .839f}, kWhite, {.180f, .490f, 1},
     {.910f, .925f, .961f}, {.494f, .541f, .639f}, 0},
    {{.047f, .043f, .090f}, {.082f, .075f, .145f}, {.094f, .086f, .165f}, {.145f, .133f, .247f}, {.118f, .110f, .200f},
     {.161f, .149f, .271f}, {.204f, .188f, .325f}, {.463f, .427f, .945f}, {.325f, .290f, .741f}, kWhite,
     {.463f, .427f, .945f}, {.922f, .918f, .957f}, {.525f, .510f, .647f}, 0},
    {{.035f, .043f, .055f}, {.059f, .071f, .086f}, {.075f, .086f, .102f}, {.114f, .133f, .157f}, {.094f, .110f, .129f},
     {.133f, .165f, .192f}, {.204f, .235f, .267f}, {.078f, .788f, .886f}, {.047f, .553f, .667f}, {.020f, .043f, .055f},
     {.329f, .573f, .929f}, {.925f, .941f, .957f}, {.557f, .596f, .639f}, 0},
    {{.075f, .078f, .086f}, {.106f, .110f, .122f}, {.098f, .102f, .114f}, {.145f, .153f, .169f}, {.125f, .129f, .145f},
     {.176f, .184f, .204f}, {.204f, .212f, .235f}, {.878f, .227f, .184f}, {.686f, .145f, .114f}, kWhite,
     {.204f, .451f, .878f}, {.929f, .933f, .945f}, {.541f, .557f, .596f}, 0},
    {{.051f, .055f, .063f}, {.086f, .094f, .106f}, {.098f, .106f, .118f}, {.149f, .161f, .180f}, {.125f, .137f, .153f},
     {.173f, .188f, .212f}, {.200f, .216f, .239f}, {.898f, .196f, .153f}, {.659f, .118f, .090f}, kWhite,
     {.898f, .196f, .153f}, {.925f, .925f, .933f}, {.541f, .557f, .588f}, 1},
    {{.055f, .039f, .063f}, {.090f, .063f, .102f}, {.102f, .071f, .114f}, {.157f, .106f, .176f}, {.129f, .090f, .145f},
     {.180f, .125f, .204f}, {.235f, .161f, .263f}, {.859f, .239f, .616f}, {.643f, .157f, .451f}, kWhite, kLilac,
     {.937f, .918f, .945f}, {.596f, .541f, .620f}, 0},
    {{.043f, .055f, .031f}, {.071f, .090f, .051f}, {.082f, .102f, .059f}, {.122f, .153f, .086f}, {.098f, .125f, .071f},
     {.141f, .176f, .098f}, {.180f, .220f, .125f}, {.545f, .675f, .059f}, {.376f, .510f, .098f}, {.043f, .055f, .031f},
     kLilac, {.914f, .929f, .878f}, {.545f, .573f, .475f}, 0},
    {{.035f, .047f, .075f}, {.059f, .082f, .129f}, {.067f, .094f, .149f}, {.106f, .153f, .235f}, {.082f, .114f, .176f},
     {.122f, .173f, .263f}, {.149f, .204f, .298f}, {.090f, .635f, .902f}, {.055f, .451f, .702f}, kWhite,
     {.090f, .635f, .902f}, {.914f, .929f, .961f}, {.498f, .545f, .643f}, 1},
    {{.039f, .051f, .086f}, {.071f, .090f, .145f}, {.078f, .102f, .157f}, {.125f, .165f, .243f}, {.106f, .137f, .208f},
     {.145f, .188f, .278f}, {.169f, .208f, .314f}, kLilac, {.431f, .247f, .812f}, kWhite, kLilac,
     {.925f, .933f, .965f}, {.529f, .565f, .659f}, 1},
};

KvtColor opaque(Rgb c) { return {c.r, c.g, c.b, 1.0f}; }

// std::tolower is undefined for negative values other than EOF, and plain char may be signed, so
// the byte goes through unsigned char first.
char lower(const char* id, int i) { return char(std::tolower(static_cast<unsigned char>(id[i]))); }


}  // namespace

// Decides on at most the first three letters, ignoring case; null, empty and unknown ids give
// Default. "GBA" gives Gba, while "gb" and "gbx" both give Gb. Later letters are not looked at,
// and for 'p' only two count, so "ps2" gives Psx just as "psx" does.
LauncherPalette launcher_palette_for(const char* id)
{
    if (!id || !*id) return LauncherPalette::Default;
    // A letter is read only when the one before it is not the terminator, so a short id is never
    // read past its end. Missing letters become 0, which matches no test below.
    const char a = lower(id, 0), b = id[1] ? lower(id, 1) : 0, c = b && id[2] ? lower(id, 2) : 0;
    switch (a) {
    case 'p':
        return b == 's' ? LauncherPalette::Psx : LauncherPalette::Default;
    case 'g':
        // The three-letter tests have to come before the plain 'b' test, which would otherwise
        // take "gba" and "gbc" too.
        if (b == 'b' && c == 'a') return LauncherPalette::Gba;
        if (b == 'b' && c == 'c') return LauncherPalette::Gbc;
        if (b == 'b') return LauncherPalette::Gb;
        if (b == 'e') return LauncherPalette::Genesis;
        return LauncherPalette::Default;
    case 'n':
        if (b == 'd' && c == 's') return LauncherPalette::Nds;
        if (b == '6' && c == '4') return LauncherPalette::N64;
        if (b == 'e' && c == 's') return LauncherPalette::Nes;
        return LauncherPalette::Default;
    default:
        return LauncherPalette::Default;
    }
}

LauncherTheme launcher_theme_by_name(const char* platform_id)
{
    // The enumerator is the row number, so kPalettes needs one row per LauncherPalette value in
    // the same order: Psx is row 0, Default row 8. An enumerator added without a row would make
    // Default index past the table.
    const Palette& p = kPalettes[int(launcher_palette_for(platform_id))];
    LauncherTheme t{};
    t.window_bg = opaque(p.window_bg);
    t.panel_bg = opaque(p.panel_bg);
    t.surface = opaque(p.surface);
    t.surface_hi = opaque(p.surface_hi);
    t.control_bg = opaque(p.control_bg);
    t.control_hover = opaque(p.control_hover);
    t.border = opaque(p.border);
    t.accent = opaque(p.accent);
    t.accent_dim = opaque(p.accent_dim);
    t.on_accent = opaque(p.on_accent);
    t.eyebrow = opaque(p.eyebrow);
    t.text = opaque(p.text);
    t.text_muted = opaque(p.text_muted);
    t.success = {0.275f, 0.89f, 0.608f, 1};
    t.warning = {0.961f, 0.698f, 0.235f, 1};
    t.info = {0.22f, 0.882f, 0.902f, 1};
    t.shadow = {0, 0, 0, 0.18f};
    t.space_xs = 4;
    t.space_s = 8;
    t.space_m = 16;
    t.space_l = 24;
    t.rounding = 6;
    t.panel_rounding = 14;
    t.row_height = 44;
    t.font_size = 18;
    t.aux_metric_1 = 34;
    t.aux_metric_2 = 13;
    t.outline_width = 2.5f;
    t.scanlines = p.scanlines;
    return t;
}

void launcher_theme_apply_style(const LauncherTheme& t)
{
    // Starts from a fresh style, not the current one, so a second theme keeps nothing of the
    // first. Whatever is not set below falls back to Dear ImGui's defaults and dark colours, which
    // also drops any scaling applied to the current style earlier.
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(t.space_l, t.space_l);
    style.WindowRounding = t.panel_rounding;
    style.ChildRounding = t.panel_rounding;
    style.ChildBorderSize = 1;
    style.FrameBorderSize = 1;
    style.FramePadding = ImVec2(t.space_m, t.space_s);
    style.ItemSpacing = ImVec2(t.space_m, t.space_s);
    style.FrameRounding = t.rounding;
    style.GrabRounding = t.rounding;
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = kvt_v4(t.text);
    c[ImGuiCol_TextDisabled] = kvt_v4(t.text_muted);
    c[ImGuiCol_WindowBg] = kvt_v4(t.window_bg);
    c[ImGuiCol_ChildBg] = kvt_v4(t.surface);
    c[ImGuiCol_PopupBg] = kvt_v4(t.surface);
    c[ImGuiCol_Border] = kvt_v4(t.border);
    c[ImGuiCol_FrameBg] = kvt_v4(t.control_bg);
    c[ImGuiCol_FrameBgHovered] = kvt_v4(t.control_hover);
    c[ImGuiCol_FrameBgActive] = kvt_v4(t.control_hover);
    c[ImGuiCol_ScrollbarBg] = kvt_v4(t.surface);
    c[ImGuiCol_ScrollbarGrab] = kvt_v4(t.border);
    c[ImGuiCol_ScrollbarGrabHovered] = kvt_v4(t.control_hover);
    c[ImGuiCol_CheckMark] = kvt_v4(t.accent);
    c[ImGuiCol_Button] = kvt_v4(t.control_bg);
    c[ImGuiCol_ButtonHovered] = kvt_v4(t.control_hover);
    c[ImGuiCol_ButtonActive] = kvt_v4(t.accent);
    c[ImGuiCol_Header] = kvt_v4(t.control_hover);
    c[ImGuiCol_HeaderHovered] = kvt_v4(t.control_hover);
    c[ImGuiCol_HeaderActive] = kvt_v4(t.accent);
    c[ImGuiCol_Separator] = kvt_v4(t.border);
    // Dear ImGui 1.86 has no text-link colour; the navigation highlight takes the info colour.
    c[ImGuiCol_NavHighlight] = kvt_v4(t.info);
    ImGui::GetStyle() = style;
}
