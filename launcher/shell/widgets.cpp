/*
 * Draws the launcher's small controls with Dear ImGui: self-sizing child windows, tabs, buttons,
 * marks and labelled settings rows. Tabs and buttons read the screen cursor, submit an invisible
 * button for space and input, then paint that place through the window draw list. A settings row
 * measures with settings_fit_w, places its label with row_label_right and then submits the
 * control; both helpers read the compact flag, so it must not change between them. Child heights
 * are kept between frames by ID, which makes begin_fit_child and end_fit_child a strict pair.
 */
#include "launcher/shell/widgets.h"

#include "platform/utf8.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

// Nonzero puts a row's label in a left column with the control beside it, instead of pushing the
// control to the right edge.
uint8_t g_psx_compact_settings = 0;

namespace {

struct TooltipRow {
    const char* label;
    const char* tooltip;
};

constexpr TooltipRow kRowTooltips[] = {
    {"Volume", "Adjust output volume without changing game speed."},
    {"Sample rate", "Choose the host audio output sample rate; game speed is unchanged."},
    {"High-quality SPU", "Enhanced audio processing where supported; audible differences can be subtle."},
    {"VSync", "Synchronize presentation with the display to reduce tearing. This does not increase game simulation "
              "speed."},
    {"Renderer", "Choose the graphics backend. OpenGL is needed for external texture replacements."},
    {"Internal resolution", "Choose the resolution used to draw the game; higher settings require more GPU work."},
    {"Dynamic resolution", "Allow internal resolution to decrease when the GPU cannot keep up."},
    {"Lowest resolution", "Lowest resolution permitted by dynamic resolution."},
    {"Antialiasing", "Smooth polygon edges; higher quality can require more GPU work."},
    {"FMV filtering", "Choose how original video frames are scaled. This does not add video detail."},
    {"Language", "Select the launcher interface language. The game's own language may be selected separately."},
};

constexpr float kMinControl = 150.0f;

// Takes 48% of the row up to 190, so a width of 300 gives 144 and 500 gives 190.
float compact_label_w(float avail) { return std::min(0.48f * avail, 190.0f); }

// True only in the frame the input goes down, when its held time is exactly 0; holding it does not
// repeat.
bool nav_pressed(int input)
{
    const ImGuiIO& io = ImGui::GetIO();
    return io.NavInputs[input] > 0.0f && io.NavInputsDownDuration[input] == 0.0f;
}

}  // namespace

namespace {
std::unordered_map<ImGuiID, float> s_fit_heights;
std::vector<ImGuiID> s_fit_stack;
}  // namespace

// Uses the content height measured last time, because Dear ImGui wants the size before the content
// exists. A child not seen before is 1 high for one frame; 0 would mean filling the rest of the
// parent. Above max_height the height is cut and a scrollbar allowed, and a max_height of 0 or
// less means no limit. end_fit_child must follow whatever this returns, as with BeginChild.
bool begin_fit_child(const char* id, float width, bool border, int flags, float max_height)
{
    // Taken in the parent window. Inside the child the same string hashes to another ID, so the
    // key waits on the stack for end_fit_child.
    const ImGuiID key = ImGui::GetID(id);
    const auto it = s_fit_heights.find(key);
    float h = it == s_fit_heights.end() ? 1.0f : it->second;
    const bool capped = max_height > 0 && h > max_height;
    if (capped) h = max_height;
    s_fit_stack.push_back(key);
    return ImGui::BeginChild(id, ImVec2(width, h), border, capped ? flags : flags | ImGuiWindowFlags_NoScrollbar);
}

void end_fit_child()
{
    const ImGuiID key = s_fit_stack.back();
    s_fit_stack.pop_back();
    // The bottom padding matches the top one the window started its cursor at.
    const float content = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + ImGui::GetCursorStartPos().y;
    s_fit_heights[key] = std::max(1.0f, content);
    ImGui::EndChild();
}

const char* glyph_or(const char* utf8, const char* fallback)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    const size_t n = psx::utf8_sequence(p, std::strlen(utf8));
    if (n == 0) return fallback;
    // The lead byte of a longer sequence holds its value below n + 1 marker bits. For E2 80 94, n
    // is 3, so E2 & 0F gives 2; each further byte then adds six bits, giving hex 80 and finally
    // 2014, the em dash.
    unsigned int c = n == 1 ? p[0] : p[0] & (0xFFu >> (n + 1));
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3Fu);
    const ImFont* font = ImGui::GetFont();
    return font && font->FindGlyphNoFallback(ImWchar(c)) ? utf8 : fallback;
}

const char* launcher_i18n_text(const char* text) { return text ? text : ""; }
const char* launcher_i18n_language() { return "en"; }

// GetColorU32 also multiplies in the style's global alpha, so custom drawing fades along with
// regular widgets.
uint32_t kvt_u32(const KvtColor& c, float alpha_scale)
{
    return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

TuiPlayerTabsLook dash_tabs_look(const LauncherTheme& t)
{
    TuiPlayerTabsLook l{};
    l.idle_fill = kvt_u32(t.control_bg);
    l.hover_fill = kvt_u32(t.control_hover);
    l.selected_fill = kvt_u32(t.surface);
    l.border = kvt_u32(t.border);
    l.text[0] = kvt_u32(t.text_muted);
    l.text[1] = kvt_u32(t.text);
    l.accent_bar = kvt_u32(t.accent);
    l.dot_on = kvt_u32(t.success);
    l.dot_off = kvt_u32(t.text_muted);
    l.tab_height = 34;
    l.gap = 4;
    l.rounding = t.rounding;
    return l;
}

// When the widest tab does not fit, the count drops to 2 and then to 1, without trying 3. With 8
// tabs, at most 4 columns, width 400 and gap 4, a column is (400 - 12) / 4 = 97; a tab needing 100
// leads to two columns of 198.
int tui_tab_columns(int n, int max_columns, float widest, float width, float gap)
{
    int c = std::max(1, std::min(n, max_columns));
    if (c >= 2 && widest > (width - float(c - 1) * gap) / float(c)) {
        if (c == 2) c = 1;
        else c = widest <= (width - gap) / 2.0f ? 2 : 1;
    }
    return c;
}

// Draws at most 8 tabs and returns the index to select: a clicked tab, else the stepped one, else
// selected clamped into range. The highlight follows current, so a click shows once the caller
// passes the result back in. labels needs one entry per tab, though an entry may be null; marks
// may be null as a whole.
int tui_tab_rows(const char* id, int count, int selected, const char* const* labels, const bool* marks, float width,
                 const TuiPlayerTabsLook& look, int max_columns, int step)
{
    if (count < 1) return 0;
    const int n = std::min(count, 8);
    const int sel = std::clamp(selected, 0, n - 1);
    // Adding n keeps the remainder from going negative: from tab 0 of 4, a step of -1 gives (0 + 4
    // - 1) % 4 = 3.
    const int current = step ? (sel + n + step) % n : sel;
    float widest = 0;
    for (int i = 0; i < n; ++i)
        widest = std::max(widest, ImGui::CalcTextSize(labels[i] ? labels[i] : "").x + 32.0f);
    const int cols = tui_tab_columns(n, max_columns, widest, width, look.gap);
    const float w = (width - look.gap * float(cols - 1)) / float(cols);
    int result = current;
    ImGui::PushID(id);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            if (i % cols != 0) ImGui::SameLine(0, look.gap);
            else ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + look.gap);
        }
        ImGui::PushID(i);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        if (ImGui::InvisibleButton("##tab", ImVec2(w, look.tab_height))) result = i;
        // -1 means the item just submitted, so this has to follow the button directly. It moves
        // keyboard and pad focus along with the step.
        if (step && i == current) ImGui::SetKeyboardFocusHere(-1);
        const bool hovered = ImGui::IsItemHovered();
        const bool cur = i == current;
        const ImVec2 q(p.x + w, p.y + look.tab_height);
        dl->AddRectFilled(p, q, cur ? look.selected_fill : hovered ? look.hover_fill : look.idle_fill, look.rounding);
        if (cur) {
            dl->AddRect(p, q, look.border, look.rounding, 0, 1.0f);
            dl->AddRectFilled(ImVec2(p.x + look.rounding, q.y - 3), ImVec2(q.x - look.rounding, q.y), look.accent_bar,
                              1.5f);
        }
        const char* label = labels[i] ? labels[i] : "";
        const ImVec2 ts = ImGui::CalcTextSize(label);
        const float x0 = p.x + (w - (ts.x + 16.0f)) / 2.0f;
        const ImVec2 dot(x0 + 5, p.y + look.tab_height / 2);
        if (marks && marks[i]) dl->AddCircleFilled(dot, 5, look.dot_on);
        else dl->AddCircle(dot, 5, look.dot_off, 0, 1.5f);
        dl->AddText(ImVec2(x0 + 16, p.y + (look.tab_height - ImGui::GetTextLineHeight()) / 2), look.text[cur ? 1 : 0],
                    label);
        ImGui::PopID();
    }
    ImGui::PopID();
    return result;
}

int tui_player_tabs(int count, int selected, const bool* connected, float width, const TuiPlayerTabsLook& look,
                    const char* label)
{
    static char texts[8][48];
    const char* labels[8];
    const int n = std::min(std::max(count, 0), 8);
    for (int i = 0; i < n; ++i) {
        std::snprintf(texts[i], sizeof texts[i], "%s %d", launcher_i18n_text(label), i + 1);
        labels[i] = texts[i];
    }
    int step = 0;
    const ImGuiIO& io = ImGui::GetIO();
    // Tabs do not step while text is typed, an item is active or a popup is open, nor while Menu
    // is held, because Dear ImGui uses Menu with these same inputs to switch windows.
    const bool busy = io.WantTextInput || ImGui::IsAnyItemActive() ||
                      ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) ||
                      io.NavInputs[ImGuiNavInput_Menu] > 0.0f;
    if (!busy) step = (nav_pressed(ImGuiNavInput_FocusNext) ? 1 : 0) - (nav_pressed(ImGuiNavInput_FocusPrev) ? 1 : 0);
    return tui_tab_rows("player_tabs", n, selected, labels, connected, width, look, 4, step);
}

void state_mark(bool ok, const LauncherTheme& theme, const KvtColor* colour)
{
    const float h = ImGui::GetTextLineHeight();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float m = p.y + h / 2;
    const uint32_t col = ok ? kvt_u32(theme.success) : kvt_u32(colour ? *colour : theme.warning);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (ok) {
        dl->AddLine(ImVec2(p.x + 0.16f * h, m), ImVec2(p.x + 0.40f * h, m + 0.26f * h), col, 2);
        dl->AddLine(ImVec2(p.x + 0.40f * h, m + 0.26f * h), ImVec2(p.x + 0.84f * h, m - 0.26f * h), col, 2);
    } else {
        dl->AddLine(ImVec2(p.x + 0.22f * h, m - 0.24f * h), ImVec2(p.x + 0.78f * h, m + 0.24f * h), col, 2);
        dl->AddLine(ImVec2(p.x + 0.78f * h, m - 0.24f * h), ImVec2(p.x + 0.22f * h, m + 0.24f * h), col, 2);
    }
    ImGui::Dummy(ImVec2(h, h));
}

// Refers to the item submitted last, so call it right after that item. Without the flag a disabled
// item would count as not hovered.
void tooltip_any(const char* text)
{
    if (text && *text && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

bool corner_button(const char* id, float size, bool enabled, int glyph, const LauncherTheme& t)
{
    if (!enabled) ImGui::BeginDisabled();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton(id, ImVec2(size, size));
    const bool hovered = enabled && ImGui::IsItemHovered();
    // Disabling ends before the painting, as kvt_u32 would otherwise add Dear ImGui's disabled
    // alpha on top of the 0.45 below.
    if (!enabled) ImGui::EndDisabled();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + size, p.y + size);
    dl->AddRectFilled(p, q, kvt_u32(hovered ? t.control_hover : t.control_bg), t.rounding);
    dl->AddRect(p, q, kvt_u32(t.border), t.rounding, 0, 1);
    const KvtColor& g = hovered ? t.accent : enabled ? t.text : t.text_muted;
    const uint32_t col = kvt_u32(g, enabled ? 1.0f : 0.45f);
    // The glyph coordinates are laid out for a size of 30; at 45, u is 1.5 and an offset of 8
    // becomes 12.
    const float u = size / 30.0f;
    const ImVec2 c(p.x + size / 2, p.y + size / 2);
    if (glyph == 0) {
        dl->AddLine(ImVec2(c.x, c.y - 8 * u), ImVec2(c.x, c.y + 3 * u), col, 2 * u);
        dl->AddLine(ImVec2(c.x - 5 * u, c.y - 2 * u), ImVec2(c.x, c.y + 3.5f * u), col, 2 * u);
        dl->AddLine(ImVec2(c.x + 5 * u, c.y - 2 * u), ImVec2(c.x, c.y + 3.5f * u), col, 2 * u);
        const ImVec2 tray[] = {ImVec2(c.x - 8 * u, c.y + 4 * u), ImVec2(c.x - 8 * u, c.y + 8 * u),
                               ImVec2(c.x + 8 * u, c.y + 8 * u), ImVec2(c.x + 8 * u, c.y + 4 * u)};
        dl->AddPolyline(tray, 4, col, 0, 2 * u);
    } else {
        dl->AddRect(ImVec2(c.x - 8 * u, c.y - 8 * u), ImVec2(c.x + 8 * u, c.y + 8 * u), col, 3 * u, 0, 2 * u);
        dl->AddRectFilled(ImVec2(c.x - 4 * u, c.y - 4 * u), ImVec2(c.x + 4 * u, c.y + 4 * u), col, u);
    }
    return pressed && enabled;
}

// Works without BeginDisabled: a disabled segment still takes the mouse, but shows no hover fill,
// and its press is masked in the return value. Selected wins over hovered and disabled for both
// fill and text.
bool segment_button(const char* id, const char* label, float w, float h, bool selected, bool enabled,
                    const LauncherTheme& t)
{
    ImGui::PushID(id);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton("##segment", ImVec2(w, h));
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + w, p.y + h);
    const KvtColor& fill = selected ? t.accent : (enabled && hovered) ? t.control_hover : t.control_bg;
    dl->AddRectFilled(p, q, kvt_u32(fill), t.rounding);
    dl->AddRect(p, q, kvt_u32(t.border), t.rounding, 0, 1);
    const char* text = launcher_i18n_text(label);
    const ImVec2 ts = ImGui::CalcTextSize(text);
    const ImVec2 at(std::floor(p.x + (w - ts.x) / 2), std::floor(p.y + (h - ts.y) / 2));
    dl->AddText(at, kvt_u32(selected ? t.on_accent : enabled ? t.text : t.text_muted), text);
    ImGui::PopID();
    return pressed && enabled;
}

// Dear ImGui has no letter spacing, so each byte is drawn as its own string with 2.2 added after
// it. The text has to be ASCII, since a multi-byte UTF-8 character would be split.
void eyebrow_tracked(const char* text)
{
    const KvtColor colour = g_th ? g_th->eyebrow : KvtColor{1, 1, 1, 1};
    const float h = ImGui::GetTextLineHeight();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const uint32_t col = kvt_u32(colour);
    dl->AddRectFilled(ImVec2(p.x, p.y + 0.12f * h), ImVec2(p.x + 3, p.y + 0.9f * h), col, 1.5f);
    float x = p.x + 10;
    for (const char* c = text ? text : ""; *c; ++c) {
        const char one[2] = {*c, 0};
        dl->AddText(ImVec2(x, p.y), col, one);
        x += ImGui::CalcTextSize(one).x + 2.2f;
    }
    ImGui::Dummy(ImVec2(x - p.x, h));
    ImGui::Spacing();
}

// Scales to the largest size that fits the box, enlarging small images too. A 200 by 100 image in
// a 100 by 100 box is drawn 100 by 50, and with avail_w 300 it moves 100 to the right. An unusable
// texture leaves a gap of the full box size.
void image_fit_centered(const LauncherTexture& tex, float box_w, float box_h, float avail_w)
{
    const bool usable = tex.id && tex.width > 0 && tex.height > 0;
    const float s = usable ? std::min(box_w / float(tex.width), box_h / float(tex.height)) : 0.0f;
    const float drawn = usable ? s * float(tex.width) : box_w;
    if ((avail_w - drawn) / 2 > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail_w - drawn) / 2);
    if (usable)
        ImGui::Image(reinterpret_cast<ImTextureID>(uintptr_t(tex.id)), ImVec2(s * float(tex.width), s * float(tex.height)));
    else ImGui::Dummy(ImVec2(box_w, box_h));
}

void row_label_right(const char* label, const LauncherTheme& t, float control_w)
{
    const char* text = launcher_i18n_text(label);
    const ImVec4 muted(t.text_muted.r, t.text_muted.g, t.text_muted.b, t.text_muted.a);
    if (g_psx_compact_settings) {
        const ImVec2 p = ImGui::GetCursorPos();
        const float c = p.x + compact_label_w(ImGui::GetContentRegionAvail().x);
        ImGui::PushTextWrapPos(c - t.space_s);
        ImGui::TextColored(muted, "%s", text);
        ImGui::PopTextWrapPos();
        // Goes back to the top of the row, so a label wrapped over several lines does not push the
        // control down.
        ImGui::SetCursorPos(ImVec2(c, p.y));
        return;
    }
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(muted, "%s", text);
    if (ImGui::IsItemHovered())
        for (const TooltipRow& row : kRowTooltips)
            if (label && std::strcmp(label, row.label) == 0) ImGui::SetTooltip("%s", launcher_i18n_text(row.tooltip));
    ImGui::SameLine(0, 0);
    // Right-aligns the control in what the label left over: with 400 left, a control of 150 moves
    // 250 on. In a narrow row at least space_m stays between them.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(t.space_m, ImGui::GetContentRegionAvail().x - control_w));
}

// Gives the wanted width if the row has room, else the room, but never less than kMinControl.
// Content 200, padding 16 and arrow 34 want 266. Beside a label of 100, a row of 500 gives 266, a
// row of 300 gives 184, and a row of 200 gives 150 although only 84 is left.
float settings_control_width(float wanted_content, float frame_pad_x, float arrow_w, float avail, float label_w)
{
    const float wanted = std::max(kMinControl, wanted_content + 2 * frame_pad_x + arrow_w);
    const float room = avail - label_w - 16.0f;
    return room >= wanted ? wanted : std::max(room, kMinControl);
}

// Call it before the label is drawn, as it measures the row from the current cursor. Compact rows
// ignore content_w and take what is beside the label column, up to 230.
float settings_fit_w(const char* label, const LauncherTheme&, float content_w, bool with_arrow)
{
    const float avail = ImGui::GetContentRegionAvail().x;
    if (g_psx_compact_settings) return std::min(avail - compact_label_w(avail), 230.0f);
    return settings_control_width(content_w, ImGui::GetStyle().FramePadding.x, with_arrow ? ImGui::GetFrameHeight() : 0,
                                  avail, ImGui::CalcTextSize(launcher_i18n_text(label)).x);
}

float vsync_combo_w(const LauncherTheme& t)
{
    float w = 0;
    for (const char* s : {"Off", "On", "Adaptive", "VRR"}) w = std::max(w, ImGui::CalcTextSize(launcher_i18n_text(s)).x);
    return settings_fit_w("VSync", t, w, true);
}

// Returns the picked choice's value, not its index, and the given value in a frame without a pick.
// All labels are measured, so the width does not depend on the selection. A value that matches no
// choice shows an empty preview.
int settings_combo_row(const char* label, const LauncherTheme& t, const char* id, const SettingsChoice* choices,
                       int count, int value)
{
    float widest = 0;
    const char* preview = "";
    for (int i = 0; i < count; ++i) {
        if (choices[i].label && *choices[i].label)
            widest = std::max(widest, ImGui::CalcTextSize(launcher_i18n_text(choices[i].label)).x);
        if (choices[i].value == value) preview = launcher_i18n_text(choices[i].label);
    }
    const float w = settings_fit_w(label, t, widest, true);
    row_label_right(label, t, w);
    int result = value;
    ImGui::SetNextItemWidth(w);
    if (ImGui::BeginCombo(id, preview)) {
        for (int i = 0; i < count; ++i) {
            ImGui::PushID(i);
            if (ImGui::Selectable(launcher_i18n_text(choices[i].label), choices[i].value == value))
                result = choices[i].value;
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return result;
}

// Keeps a running maximum over several calls: max_w has to point to a float the caller has
// initialised. Null is ignored.
void settings_measure_label(const char* text, void* max_w)
{
    float* w = static_cast<float*>(max_w);
    if (w) *w = std::max(*w, ImGui::CalcTextSize(launcher_i18n_text(text)).x);
}
