// The PlayStation settings page: its General and Display pages, whose rows are
// mostly options of the runtime-settings and enhancement features the mod
// provider lists, and the two picture presets.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "launcher/bindings.h"
#include "launcher/bios_launch.h"
#include "launcher/model_settings.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/settings_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

// The mod provider is asked for packages by these exact strings, and the preset tables and the
// cards share them so both act on the same settings.
constexpr const char* kRuntime = "psx.runtime.settings";
constexpr const char* kRes = "psx.enhancement.internal-resolution";
constexpr const char* kFilter = "psx.enhancement.image-filtering";
constexpr const char* kPgxp = "psx.enhancement.pgxp";
constexpr const char* kCrt = "psx.enhancement.crt-filter";

struct PresetRow {
    const char* package;
    const char* feature;
    const char* option;
    const char* faithful;
    const char* best;
};

// psx_apply_preset writes these in order and psx_preset_in_force checks them all. Rows with equal
// values, such as bloom at 0 and 0, pin an option for both presets, so changing it makes the page
// show Custom. The size must grow with the table; a size larger than the rows would leave null
// strings for strcmp to read.
const PresetRow kPsxPreset[15] = {
    {kRes, "internal-resolution", "resolution", "1x", "4x"},
    {kFilter, "image-filtering", "smoothing", "sharp", "smooth"},
    {kFilter, "image-filtering", "texture_filtering", "nearest", "bilinear"},
    {kFilter, "image-filtering", "fmv_filtering", "nearest", "bicubic"},
    {kRuntime, "display", "video.geometry_correction", "false", "true"},
    {kRuntime, "display", "video.perspective_texturing", "false", "true"},
    {kRuntime, "display", "video.antialiasing_mode", "off", "fxaa_hq"},
    {kRuntime, "display", "video.dithering", "on", "fine"},
    {kRuntime, "display", "video.texture_lod", "off", "mipmap"},
    {kRuntime, "display", "video.anisotropic_filtering", "1", "16"},
    {kRuntime, "display", "video.fmv_chroma_smoothing", "false", "true"},
    {kRuntime, "display", "video.accurate_blending", "true", "true"},
    {kRuntime, "display", "video.bloom", "0", "0"},
    {kRuntime, "display", "video.post_shader", "", ""},
    {kRuntime, "display", "video.supersample", "1", "1"},
};

struct FeatureState {
    const char* package;
    const char* feature;
    bool on;
};
// Both presets want the same switches: resolution and filtering on, PGXP and CRT off. What tells
// Faithful from Best is in the option rows above.
const FeatureState kPresetFeatures[4] = {
    {kRes, "internal-resolution", true}, {kFilter, "image-filtering", true}, {kPgxp, "pgxp", false}, {kCrt, "crt-filter", false}};

// Frame in which the display page was last drawn. The negative start cannot be one less than a
// real frame number, so the first visit counts as fresh.
int s_last_display_frame = -10;

bool starts(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Asks the provider for each choice in turn and compares the stored value, not the label. It calls
// feature_choice_get without testing it, so the caller has to check that pointer first.
bool choice_has(const LauncherModel* m, const PresetRow& r, const TolvikLauncherCModOption& o, const char* value)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    for (int c = 0; c < o.choice_count; ++c) {
        TolvikLauncherCModChoice ch{};
        if (p->feature_choice_get(p->user, r.package, r.feature, r.option, c, &ch) && std::strcmp(ch.value, value) == 0)
            return true;
    }
    return false;
}

// A card; groups that bring their own caption pass none.
void card_begin(const char* id, const char* caption)
{
    begin_fit_child(id, 0, true);
    if (caption) eyebrow_tracked(launcher_i18n_text(caption));
}

void card_end() { end_fit_child(); }

// Draws the options of one runtime feature that fall in the given group and on the given side of
// the advanced split. With any set it draws no row and only reports whether one exists, which
// psx_advanced_section needs before it shows a header.
void psx_runtime_rows(LauncherModel* m, const char* feature, const char* group, bool advanced, bool* any = nullptr)
{
    TolvikLauncherCModFeature f{};
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!mod_find_feature(m, kRuntime, feature, &f) || !p->feature_option_get) return;
    ImGui::PushID(kRuntime);
    ImGui::PushID(feature);
    ImGui::BeginDisabled(!launcher_model_can_open_mods(m));
    for (int j = 0; j < f.option_count; ++j) {
        TolvikLauncherCModOption o{};
        if (!p->feature_option_get(p->user, kRuntime, f.id, j, &o)) continue;
        if (std::strcmp(psx_option_group(o.id), group) != 0 || psx_option_advanced(o.id) != advanced) continue;
        if (any) {
            *any = true;
            // Skips on instead of returning, because the two ids and the disabled block still have
            // to be closed below.
            continue;
        }
        const char* cannot = nullptr;
        // The provider's label is replaced in this local copy only. When the configured BIOS rules
        // the skip out, cannot holds the reason, which greys the row and is printed under it.
        if (std::strcmp(o.id, "video.fast_boot") == 0) {
            copy_str(o.label, sizeof o.label, "Skip BIOS");
            cannot = launcher::bios_boot_skip_unavailable(m->settings.bios_path);
        }
        ImGui::BeginDisabled(cannot != nullptr);
        draw_mod_feature_option(m, f, o);
        ImGui::EndDisabled();
        if (cannot) {
            ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(g_th->text_muted));
            ImGui::TextWrapped("%s", launcher_i18n_text(cannot));
            ImGui::PopStyleColor();
        }
    }
    ImGui::EndDisabled();
    ImGui::PopID();
    ImGui::PopID();
}

// Runs the rows twice, first to look and then to draw, so a group with no advanced options shows
// no empty header. The group id keeps the open state of one Advanced header apart from another's.
void psx_advanced_section(LauncherModel* m, const char* feature, const char* group)
{
    bool any = false;
    psx_runtime_rows(m, feature, group, true, &any);
    if (!any) return;
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushID(group);
    if (ImGui::CollapsingHeader(launcher_i18n_text("Advanced"))) psx_runtime_rows(m, feature, group, true);
    ImGui::PopID();
}

// Draws the feature's switch from the state the caller has just read from the provider. A click is
// passed on through change_mod_feature and not kept here, so the next frame shows what the
// provider then reports.
void psx_switch_row(LauncherModel* m, const LauncherTheme& t, const char* label, const TolvikLauncherCModFeature& f)
{
    row_label_right(label, t, ImGui::GetFrameHeight());
    if (g_psx_compact_settings) {
        // The checkbox is as wide as a frame is high. With the content ending at 400 and a height
        // of 24 it starts at 376, flush right. The test below only moves it rightward, so it is
        // not pulled back over the label.
        const float right = ImGui::GetWindowContentRegionMax().x - ImGui::GetFrameHeight();
        if (right > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right);
    }
    bool on = f.enabled != 0;
    if (ImGui::Checkbox("##switch", &on)) change_mod_feature(m, f, on);
    if (f.description[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", f.description);
}

// A feature's card: its switch, then its options, disabled while it is off.
void psx_feature_card(LauncherModel* m, const LauncherTheme& t, const char* id, const char* title, const char* package)
{
    TolvikLauncherCModFeature f{};
    // Leaving before card_begin means a package the provider does not list gets no empty frame.
    if (!mod_find_feature(m, package, nullptr, &f)) return;
    const TolvikLauncherCModProvider* p = m->mod_provider;
    card_begin(id, title);
    ImGui::PushID(package);
    ImGui::PushID(f.id);
    ImGui::BeginDisabled(!launcher_model_can_open_mods(m));
    psx_switch_row(m, t, "Enabled", f);
    // The second block covers the options alone, so the switch above stays usable while the
    // feature is off.
    ImGui::BeginDisabled(!f.enabled);
    for (int j = 0; p->feature_option_get && j < f.option_count; ++j) {
        TolvikLauncherCModOption o{};
        if (p->feature_option_get(p->user, package, f.id, j, &o)) draw_mod_feature_option(m, f, o);
    }
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    if (f.description[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
        ImGui::TextWrapped("%s", f.description);
        ImGui::PopStyleColor();
    }
    ImGui::PopID();
    ImGui::PopID();
    card_end();
}

// Places two cards side by side, stacks them when the width is under 760, and gives left the full
// width when right is empty. For 1016 each column gets (1016 - 16) / 2 = 500 with a gap of 16.
void psx_card_row(const LauncherTheme& t, const char* id, const std::function<void()>& left, const std::function<void()>& right)
{
    const float w = ImGui::GetContentRegionAvail().x;
    if (!right) {
        left();
        return;
    }
    if (w < 760) {
        left();
        ImGui::Dummy(ImVec2(0, t.space_m));
        right();
        return;
    }
    char name[64];
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    std::snprintf(name, sizeof name, "%s_l", id);
    if (begin_fit_child(name, (w - 16) / 2, false)) left();
    end_fit_child();
    ImGui::SameLine(0, 16);
    std::snprintf(name, sizeof name, "%s_r", id);
    if (begin_fit_child(name, (w - 16) / 2, false)) right();
    end_fit_child();
    ImGui::PopStyleColor();
}

// Gives the option its own combo, sized to its widest choice, when it is a choice list. Any other
// kind goes through the common option row under the same label.
void resolution_row(LauncherModel* m, const LauncherTheme& t)
{
    TolvikLauncherCModFeature f{};
    TolvikLauncherCModOption o{};
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!p || !p->feature_option_get || !mod_find_feature(m, kRes, nullptr, &f) ||
        !mod_find_option(m, kRes, f.id, "resolution", &o))
        return;
    const bool editable = !o.disabled && f.enabled;
    ImGui::PushID(o.id);
    if (o.kind == 1 && p->feature_choice_get && o.choice_count > 0) {
        float widest = 0;
        const char* preview = o.value;
        // preview points into this copy, since ch is gone at the end of each pass while BeginCombo
        // still needs the text. If no choice matches, preview stays at the raw value.
        static TolvikLauncherCModChoice shown;
        for (int c = 0; c < o.choice_count; ++c) {
            TolvikLauncherCModChoice ch{};
            if (!p->feature_choice_get(p->user, kRes, f.id, o.id, c, &ch)) continue;
            widest = std::max(widest, ImGui::CalcTextSize(ch.label[0] ? ch.label : ch.value).x);
            if (std::strcmp(ch.value, o.value) == 0) {
                shown = ch;
                preview = shown.label[0] ? shown.label : shown.value;
            }
        }
        const float w = settings_fit_w("Internal resolution", t, widest, true);
        row_label_right("Internal resolution", t, w);
        ImGui::SetNextItemWidth(w);
        ImGui::BeginDisabled(!editable);
        if (ImGui::BeginCombo("##choice", preview)) {
            for (int c = 0; c < o.choice_count; ++c) {
                TolvikLauncherCModChoice ch{};
                if (!p->feature_choice_get(p->user, kRes, f.id, o.id, c, &ch)) continue;
                ImGui::PushID(c);
                const bool current = std::strcmp(ch.value, o.value) == 0;
                if (ImGui::Selectable(ch.label[0] ? ch.label : ch.value, current) && editable)
                    mod_set_option(m, kRes, f.id, "resolution", ch.value);
                if (current) ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        ImGui::EndDisabled();
    } else {
        copy_str(o.label, sizeof o.label, "Internal resolution");
        ImGui::BeginDisabled(!editable);
        draw_mod_feature_option(m, f, o);
        ImGui::EndDisabled();
    }
    ImGui::PopID();
}

void display_card(LauncherModel* m, const LauncherTheme& t)
{
    card_begin("psx_display", "DISPLAY");
    // Listed in the order shown; values below gives the stored number at the same index, so
    // Exclusive is 2, Borderless 1 and Windowed 0. A new mode needs an entry in both, a case in
    // preview and a larger loop bound.
    static const char* const kModes[] = {"Exclusive", "Borderless", "Windowed"};
    float widest = 0;
    for (const char* s : kModes) widest = std::max(widest, ImGui::CalcTextSize(launcher_i18n_text(s)).x);
    const float w = settings_fit_w("Display Mode", t, widest, true);
    row_label_right("Display Mode", t, w);
    ImGui::PushID("psx_display_mode");
    ImGui::SetNextItemWidth(w);
    const int fs = m->settings.fullscreen;
    const char* preview = fs == 1 ? "Borderless" : fs == 2 ? "Exclusive" : "Windowed";
    if (ImGui::BeginCombo("##mode", launcher_i18n_text(preview))) {
        const int values[] = {2, 1, 0};
        for (int i = 0; i < 3; ++i)
            if (ImGui::Selectable(launcher_i18n_text(kModes[i]), fs == values[i])) launcher_model_set_fullscreen(m, values[i]);
        ImGui::EndCombo();
    }
    ImGui::PopID();
    draw_aspect_row(m, t);
    if (m->window_size_offered) {
        float ww = 0;
        launcher_model_each_cycle_label(
            m, [](LauncherModel* x) { launcher_model_cycle_window_size(x); }, launcher_model_window_size_label,
            settings_measure_label, &ww);
        const float bw = settings_fit_w("Window size", t, ww, false);
        row_label_right("Window size", t, bw);
        ImGui::BeginDisabled(fs != 0);
        if (ImGui::Button(launcher_model_window_size_label(m), ImVec2(bw, 30))) launcher_model_cycle_window_size(m);
        ImGui::EndDisabled();
        // ImGui reports no hover for a disabled item unless asked to, and the disabled state is
        // just when this tip is needed.
        if (fs != 0 && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", launcher_i18n_text("Only used in Windowed mode."));
    }
    resolution_row(m, t);
    // Calling the override function is part of the test: when it returns true the combo is left
    // out, and when VSync is not offered it is not called.
    if (m->vsync_offered && !draw_vsync_overridden_row(m, t)) {
        const float vw = vsync_combo_w(t);
        row_label_right("VSync", t, vw);
        ImGui::PushID("psx_vsync");
        ImGui::SetNextItemWidth(vw);
        if (ImGui::BeginCombo("##vsync", launcher_i18n_text(launcher_model_vsync_label(m)))) {
            // Each label carries its stored value because the menu order is not the number order:
            // Off is 2 and comes first, On is 1.
            const SettingsChoice modes[] = {{2, "Off"}, {1, "On"}, {3, "Adaptive"}, {4, "VRR"}};
            for (const SettingsChoice& c : modes)
                if (ImGui::Selectable(launcher_i18n_text(c.label), m->settings.vsync == c.value)) launcher_model_set_vsync(m, c.value);
            ImGui::EndCombo();
        }
        ImGui::PopID();
    }
    if (ImGui::CollapsingHeader(launcher_i18n_text("Advanced"))) {
        if (launcher_model_renderer_offered(m)) {
            // As wide as the widest renderer's name with the padding and the arrow.
            float widest = 0;
            for (int i = 0; i < launcher_model_renderer_count(m); ++i)
                if (const char* l = launcher_model_renderer_label_at(m, i); l && *l)
                    widest = std::max(widest, ImGui::CalcTextSize(launcher_i18n_text(l)).x);
            const float combo_w = widest + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetFrameHeight();
            row_label_right("Renderer", t, combo_w);
            ImGui::SetNextItemWidth(combo_w);
            if (ImGui::BeginCombo("##renderer", launcher_i18n_text(launcher_model_renderer_label(m)))) {
                for (int i = 0; i < launcher_model_renderer_count(m); ++i) {
                    const char* l = launcher_model_renderer_label_at(m, i);
                    // Skipping a nameless renderer leaves the numbering alone, since i itself is
                    // the value compared with settings.renderer.
                    if (!l || !*l) continue;
                    ImGui::PushID(i);
                    if (ImGui::Selectable(launcher_i18n_text(l), m->settings.renderer == i)) launcher_model_set_renderer(m, i);
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            const char* note = launcher_model_renderer_note(m);
            if (note && *note) ImGui::TextColored(kvt_v4(t.text_muted), "%s", note);
        }
        if (m->frame_interp_offered && m->settings.renderer != 0) {
            row_label_right("Frame interpolation", t, ImGui::GetFrameHeight());
            bool fi = m->settings.frame_interp != 0;
            if (ImGui::Checkbox("##fi", &fi)) launcher_model_toggle_frame_interp(m);
            if (m->settings.frame_interp) {
                float widest = 0;
                launcher_model_each_cycle_label(
                    m, [](LauncherModel* x) { launcher_model_cycle_interp_fps(x); }, launcher_model_interp_fps_label,
                    settings_measure_label, &widest);
                const float bw = settings_fit_w("Presentation target", t, widest, false);
                row_label_right("Presentation target", t, bw);
                // One id for every label the button cycles through.
                const std::string label = std::string(launcher_i18n_text(launcher_model_interp_fps_label(m))) + "###interp_fps";
                if (ImGui::Button(label.c_str(), ImVec2(bw, 30))) launcher_model_cycle_interp_fps(m);
            }
        }
        if (m->skip_fmv_offered) {
            row_label_right("Skip FMVs", t, ImGui::GetFrameHeight());
            bool v = m->settings.skip_fmv != 0;
            if (ImGui::Checkbox("##skipfmv", &v)) launcher_model_toggle_skip_fmv(m);
        }
    }
    card_end();
}

// The image-filtering switch is the player's: the card never turns it back on.
void image_quality_card(LauncherModel* m, const LauncherTheme& t)
{
    card_begin("psx_image", "IMAGE QUALITY");
    TolvikLauncherCModFeature f{};
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (mod_find_feature(m, kFilter, nullptr, &f)) {
        ImGui::PushID(kFilter);
        ImGui::BeginDisabled(!launcher_model_can_open_mods(m));
        psx_switch_row(m, t, "Image filtering", f);
        ImGui::BeginDisabled(!f.enabled);
        for (int j = 0; p->feature_option_get && j < f.option_count; ++j) {
            TolvikLauncherCModOption o{};
            if (p->feature_option_get(p->user, kFilter, f.id, j, &o)) draw_mod_feature_option(m, f, o);
        }
        ImGui::EndDisabled();
        ImGui::EndDisabled();
        ImGui::PopID();
    }
    psx_runtime_rows(m, "display", "Image", false);
    psx_advanced_section(m, "display", "Image");
    card_end();
}

// Card for one option group of the display feature, plain rows first and advanced ones folded
// below. caption is only the heading: the card titled PGXP shows the group named Display.
void rows_card(LauncherModel* m, const char* id, const char* caption, const char* group)
{
    card_begin(id, caption);
    psx_runtime_rows(m, "display", group, false);
    psx_advanced_section(m, "display", group);
    card_end();
}

// Decides both the column count and whether the input card is drawn, so the two cannot disagree.
// The cast is there because the stylus query takes a non-const model.
bool input_offered(const LauncherModel* m)
{
    return launcher_model_multitap_available(m) || launcher_model_multitap_analog_available(m) ||
           launcher_model_virtual_stylus_available(const_cast<LauncherModel*>(m));
}

void general_page(LauncherModel* m, const LauncherTheme& t)
{
    const int cols = psx_general_columns(m, ImGui::GetContentRegionAvail().x);
    if (!ImGui::BeginTable("psx_general_groups", cols, ImGuiTableFlags_SizingStretchSame)) return;
    int cell = 0;
    // Opens the next cell and starts a row at each multiple of cols. With two columns, cells 0 and
    // 1 share the first row and 2 and 3 the second.
    auto next = [&] {
        if (cell++ % cols == 0) ImGui::TableNextRow();
        ImGui::TableNextColumn();
    };
    next();
    card_begin("psx_system", nullptr);
    draw_system_controls(m, t);
    psx_runtime_rows(m, "general", "System", false);
    psx_advanced_section(m, "general", "System");
    card_end();
    next();
    card_begin("psx_audio", nullptr);
    draw_audio_controls(m, t);
    psx_runtime_rows(m, "general", "Audio", false);
    TolvikLauncherCModFeature audio{};
    // Enhanced audio belongs to another package but shows here as a bare switch, without its
    // options. The row is left out if the provider cannot enable features or does not list it.
    if (m->mod_provider && m->mod_provider->feature_enable && mod_find_feature(m, "psx.enhancement.enhanced-audio", nullptr, &audio)) {
        ImGui::PushID(audio.package_id);
        ImGui::PushID(audio.id);
        ImGui::BeginDisabled(!launcher_model_can_open_mods(m));
        psx_switch_row(m, t, "Enhanced Audio", audio);
        ImGui::EndDisabled();
        ImGui::PopID();
        ImGui::PopID();
    }
    psx_advanced_section(m, "general", "Audio");
    card_end();
    next();
    psx_feature_card(m, t, "psx_rewind", "REWIND", "psx.feature.rewind");
    if (input_offered(m)) {
        next();
        card_begin("psx_input", nullptr);
        draw_input_controls(m, t);
        card_end();
    }
    ImGui::EndTable();
}

void display_page(LauncherModel* m, const LauncherTheme& t)
{
    const char* preset = psx_preset_in_force(m);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(launcher_i18n_text("Picture preset"));
    ImGui::SameLine();
    ImGui::TextDisabled("%s", launcher_i18n_text(preset));
    const bool available = psx_preset_available(m);
    ImGui::SameLine(0, 16);
    ImGui::BeginDisabled(!available);
    if (ImGui::Button(launcher_i18n_text("Faithful"))) psx_apply_preset(m, false);
    ImGui::SameLine();
    if (ImGui::Button(launcher_i18n_text("Best"))) psx_apply_preset(m, true);
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(360);
        ImGui::TextUnformatted(launcher_i18n_text(
            "Faithful: native resolution, 4:3, original geometry, nearest filtering and PS1 dithering.\nBest: 4x "
            "resolution, corrected geometry/textures and higher-quality filtering. More GPU work; hardware may limit "
            "resolution.\nBoth use 4:3 and keep original game timing and motion. Audio, bindings, cards and "
            "game-specific tuning are retained. Applies next launch; explicit command-line and environment overrides "
            "still win."));
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    if (m->mod_error[0]) ImGui::TextColored(kvt_v4(t.warning), "%s", m->mod_error);
    const int frame = ImGui::GetFrameCount();
    // A gap in the frame numbers means the page was left and opened again. Last drawn at 100,
    // frame 101 is not fresh but 250 is, and then the Display tab is selected. While the page
    // stays open the player's own tab choice is kept.
    const bool fresh = frame != s_last_display_frame + 1;
    s_last_display_frame = frame;
    if (!ImGui::BeginTabBar("PSX display tabs")) return;
    if (ImGui::BeginTabItem(launcher_i18n_text("Display"), nullptr, fresh ? ImGuiTabItemFlags_SetSelected : 0)) {
        psx_card_row(t, "psxdisp", [&] { display_card(m, t); }, [&] { image_quality_card(m, t); });
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("PGXP")) {
        psx_card_row(t, "psxpgxp", [&] { rows_card(m, "psx_pgxp", "PGXP", "Display"); },
                 [&] { psx_feature_card(m, t, "psx_pgxp_cpu", "PGXP CPU / CULLING", kPgxp); });
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(launcher_i18n_text("Presentation"))) {
        // Passing no right card lets the left one use the full width; psx_feature_card would
        // otherwise leave an empty half when the filter is not listed.
        const bool crt = mod_find_feature(m, kCrt, nullptr, nullptr);
        psx_card_row(t, "psxpres", [&] { rows_card(m, "psx_presentation", "PRESENTATION", "Effects"); },
                 crt ? std::function<void()>([&] { psx_feature_card(m, t, "psx_crt", "CRT FILTER", kCrt); }) : nullptr);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

}  // namespace

// Maps an option id to the group name that the cards pass to psx_runtime_rows, so the strings must
// match exactly. The first match wins and the fallback comes last: video.fast_boot goes to System
// although it starts with video, video.pgxp_ ids go to Display, and an id named nowhere here, such
// as video.bloom, goes to Effects.
const char* psx_option_group(const char* id)
{
    if (starts(id, "audio.")) return "Audio";
    if (starts(id, "controller.")) return "Input";
    if (!std::strcmp(id, "video.geometry_correction") || !std::strcmp(id, "video.perspective_texturing")) return "Picture";
    if (starts(id, "video.pgxp_")) return "Display";
    if (!std::strcmp(id, "video.fast_boot") || !std::strcmp(id, "video.bios_hle") ||
        !std::strcmp(id, "video.low_latency_input") || starts(id, "runtime.") || starts(id, "memcard."))
        return "System";
    for (const char* image : {"video.fov_scale", "video.texture_lod", "video.anisotropic_filtering",
                              "video.fmv_chroma_smoothing", "video.accurate_blending", "video.dithering"})
        if (!std::strcmp(id, image)) return "Image";
    return "Effects";
}

// Works apart from the grouping, and both together place a row: video.texture_lod is Image and
// advanced, so it lands in the folded part of that card, while video.dithering stays in the open
// part. An id not listed is shown openly.
bool psx_option_advanced(const char* id)
{
    for (const char* a : {"video.bios_hle", "runtime.bios_hle_keep_intro", "video.low_latency_input", "video.fov_scale",
                          "video.texture_lod", "video.anisotropic_filtering", "video.fmv_chroma_smoothing",
                          "video.accurate_blending"})
        if (!std::strcmp(id, a)) return true;
    return false;
}

// A width of 700 gives one column, 1000 gives two, and 1200 gives three, or four when there is an
// input card to fill the last.
int psx_general_columns(const LauncherModel* m, float w)
{
    if (w < 760) return 1;
    if (w < 1180) return 2;
    return input_offered(m) ? 4 : 3;
}

// Checks what psx_apply_preset is going to touch before anything is written, so a missing option
// greys the buttons instead of stopping a preset halfway. A null model gives false.
bool psx_preset_available(const LauncherModel* cm)
{
    LauncherModel* m = const_cast<LauncherModel*>(cm);
    const TolvikLauncherCModProvider* p = m ? m->mod_provider : nullptr;
    if (!p || !p->feature_option_get || !p->feature_set_option || !p->feature_enable || !p->feature_count ||
        !p->feature_get)
        return false;
    if (!launcher_model_can_open_mods(m) || !launcher_model_renderer_offered(m) || !m->frame_interp_offered) return false;
    for (const PresetRow& r : kPsxPreset) {
        TolvikLauncherCModOption o{};
        if (!mod_find_option(m, r.package, r.feature, r.option, &o) || o.disabled) return false;
        // Options of kind 1 come with a list of choices, and both presets' values must be on it.
        // The pointer and count tests come first because choice_has calls that pointer untested.
        if (o.kind == 1 && (!p->feature_choice_get || o.choice_count < 1 || !choice_has(m, r, o, r.faithful) ||
                            !choice_has(m, r, o, r.best)))
            return false;
    }
    for (const FeatureState& f : kPresetFeatures)
        if (!mod_find_feature(m, f.package, f.feature, nullptr)) return false;
    return true;
}

// Writes the options, then the feature switches, then the launcher's own settings. The first
// refusal stops the remaining writes, and the settings are changed only after the provider has
// taken everything.
bool psx_apply_preset(LauncherModel* m, bool best)
{
    if (!psx_preset_available(m)) return false;
    const TolvikLauncherCModProvider* p = m->mod_provider;
    bool ok = true;
    for (const PresetRow& r : kPsxPreset)
        if (ok) ok = p->feature_set_option(p->user, r.package, r.feature, r.option, best ? r.best : r.faithful) != 0;
    for (const FeatureState& f : kPresetFeatures)
        if (ok) ok = p->feature_enable(p->user, f.package, f.feature, f.on ? 1 : 0) != 0;
    if (!ok) {
        // What was already written stays: the player sees the error and can retry.
        mod_note_error(m);
        return false;
    }
    // These values mirror the first test in psx_preset_in_force; if one side changes alone, the
    // page shows Custom right after a preset is applied.
    launcher_model_set_renderer(m, 1);
    m->settings.aspect = 0;
    m->settings.widescreen = 0;
    m->settings.frame_interp = 0;
    m->settings.frame_generation = 0;
    if (m->bios_row_applies && (m->bios_verify || m->bios_verify_ex)) launcher_model_refresh_bios_status(m);
    return true;
}

// Works the name out from the current values, with no memory of which button was pressed, so
// reaching the Best values by hand also reads as Best. An unavailable preset reads as Custom. The
// result is untranslated; display_page looks it up.
const char* psx_preset_in_force(const LauncherModel* m)
{
    if (!psx_preset_available(m) || m->settings.renderer != 1 || m->settings.aspect != 0 || m->settings.widescreen ||
        m->settings.frame_interp || m->settings.frame_generation)
        return "Custom";
    for (const FeatureState& fs : kPresetFeatures) {
        TolvikLauncherCModFeature f{};
        if (!mod_find_feature(m, fs.package, fs.feature, &f) || (f.enabled != 0) != fs.on) return "Custom";
    }
    // Each row can only clear a flag. One option away from both, such as bloom at 1, ends with
    // both false and gives Custom. Both cannot stay true because rows such as resolution differ,
    // 1x against 4x.
    bool faithful = true, best = true;
    for (const PresetRow& r : kPsxPreset) {
        TolvikLauncherCModOption o{};
        mod_find_option(m, r.package, r.feature, r.option, &o);
        faithful &= std::strcmp(o.value, r.faithful) == 0;
        best &= std::strcmp(o.value, r.best) == 0;
    }
    return faithful ? "Faithful" : best ? "Best" : "Custom";
}

// Page 0 is General and 1 is Display; any other number goes to the hotkeys panel, or draws nothing
// if that panel is not found.
void draw_psx_settings_page(LauncherModel* m, const LauncherTheme& t, int page)
{
    if (page != 0 && page != 1) {
        if (const LauncherPanel* hk = launcher_panel_find("hotkeys")) hk->draw(m, &t);
        return;
    }
    // psx_switch_row reads this flag, so it is set only around these two pages. The page functions
    // may return early, but they return here, and the flag is cleared either way.
    g_psx_compact_settings = 1;
    if (page == 0) general_page(m, t);
    else display_page(m, t);
    g_psx_compact_settings = 0;
}
