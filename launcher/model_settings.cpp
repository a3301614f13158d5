/*
 * Changes and describes the launcher settings held in a LauncherModel: each setting pairs cycle,
 * toggle or set functions that edit m->settings in place with label functions that turn the stored
 * value into display text. What the game offers comes from the *_offered flags, counts and lists
 * in the model, and many of the editing functions check these before they write. A null model is
 * accepted by the launcher_model_ functions, which then do nothing or return a fallback. Labels
 * built from a number share one static buffer, so such a text lasts only until the next one is
 * built. At the end, one function restores the defaults and another lists a setting's labels by
 * cycling a scratch copy.
 */
#include "launcher/model_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/bindings.h"

namespace {

constexpr int kWindowWidths[] = {960, 1280, 1600, 1920};
// 0 stands for following the display refresh, as launcher_model_interp_fps_label shows; the other
// entries are frame rates.
constexpr int kInterpFpsTable[] = {0, 90, 120, 144, 165, 240};
constexpr int kFreqTable[] = {32000, 44100, 48000, 32040};
// The order of the entries is the cycling order. The label functions and
// launcher_model_restore_defaults also use these two rewind tables to decide whether a stored
// value is acceptable, so removing an entry changes how saved settings are read.
constexpr int kRewindDepths[] = {50, 100, 150, 200};
constexpr int kRewindIntervals[] = {1, 4, 8, 12, 15, 30};
// Used when the profile supplies no names of its own. launcher_model_screen_kind_count returns a
// literal 4 for this case, which has to match the number of names here.
const char* const kScreenKindNames[] = {"Raw", "CRT", "Composite", "Trinitron"};

// Shared by fmt and launcher_model_window_size_label. Two formatted labels can't be held at once:
// the second overwrites the first.
char s_label[64];

// Needs lo <= hi. Callers that pass count - 1 as hi check first that count is positive, since with
// a count of 0 the result would be -1 and would then be used as an index.
template <typename T>
T clamp(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }

// Gives the position of the first match, or -1, which callers use as the test for a value that is
// not in the table.
template <size_t N>
int index_of(const int (&table)[N], int v)
{
    for (size_t i = 0; i < N; ++i)
        if (table[i] == v) return int(i);
    return -1;
}

// The next entry, wrapping; a value not in the table goes to `unknown`.
template <size_t N>
int cycle_table(const int (&table)[N], int v, int unknown)
{
    // The modulo wraps the last entry to the first: for kInterpFpsTable, 240 is at index 5, and (5
    // + 1) % 6 gives entry 0.
    const int i = index_of(table, v);
    return i < 0 ? unknown : table[(size_t(i) + 1) % N];
}

const char* fmt(const char* format, int v)
{
    std::snprintf(s_label, sizeof s_label, format, v);
    return s_label;
}

// A model without a profile counts as not PSX. The model itself must not be null here, so callers
// test it first.
bool psx(const LauncherModel* m) { return m->profile && m->profile->is_psx(); }

// True when the game lists no view modes and no extra aspects. The view is then chosen with the
// widescreen flag, not with the aspect number.
bool simple_view(const LauncherModel* m) { return m->view_mode_count == 0 && m->aspect_mask == 0; }

// Strips spaces and tabs at both ends, keeps inner ones, and cuts the rest to fit. For example, "
// ab  " becomes "ab", or "a" if size is 2. The size must be at least 1, because size - 1 is
// unsigned and the terminator is always written.
void trim_copy(char* dst, size_t size, const char* src)
{
    // A null source is stored as an empty string, which clears the setting.
    if (!src) src = "";
    while (*src == ' ' || *src == '\t') ++src;
    size_t n = std::strlen(src);
    while (n > 0 && (src[n - 1] == ' ' || src[n - 1] == '\t')) --n;
    // The cut comes after the trimming, so blanks at the ends don't use up room in the
    // destination.
    n = std::min(n, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Working copy for launcher_model_each_cycle_label, so that trying out values leaves the caller's
// model alone.
LauncherModel s_scratch;

}  // namespace

// Window and scaling.
void launcher_model_cycle_scale(LauncherModel* m)
{
    if (!m || m->settings.fullscreen) return;
    int& s = m->settings.window_scale;
    // Scales run from 1 to 6. 5 becomes 6, while 6 and anything out of range go back to 1. In
    // fullscreen the function has already returned, so the window scale is kept as it was.
    s = s >= 1 && s <= 5 ? s + 1 : 1;
}

void launcher_model_set_scale(LauncherModel* m, int scale)
{
    if (!m || m->settings.fullscreen) return;
    m->settings.window_scale = scale <= 0 ? 1 : std::min(scale, 6);
}

const char* launcher_model_scale_label(LauncherModel* m)
{
    return fmt("%dx", m && m->settings.window_scale >= 2 ? m->settings.window_scale : 1);
}

// Steps through kWindowWidths and returns the new width. 1280 becomes 1600 and 1920 wraps to 960.
// An unlisted 1000 becomes 1280, and 2000, above all entries, falls back to 960.
int launcher_model_cycle_window_size(LauncherModel* m)
{
    if (!m) return 0;
    int& w = m->settings.window_width;
    const int i = index_of(kWindowWidths, w);
    if (i >= 0) {
        // The 4 is the length of kWindowWidths and has to change with it.
        w = kWindowWidths[(size_t(i) + 1) % 4];
    } else {
        // An unlisted width moves to the next listed one above it.
        int next = kWindowWidths[0];
        for (int c : kWindowWidths)
            if (c > w) {
                next = c;
                break;
            }
        w = next;
    }
    return w;
}

const char* launcher_model_window_size_label(LauncherModel* m)
{
    // A width that is zero or negative is shown as 960, the first width in the table, but the
    // stored setting isn't changed.
    const int w = m && m->settings.window_width > 0 ? m->settings.window_width : 960;
    const int aspect = m ? m->settings.aspect : 0;
    // The height follows from the width and the aspect, with integer division rounding down. A
    // width of 1280 gives 960 for 4:3, 720 for 16:9 and 548 for 21:9. Multiplying before dividing
    // keeps the precision.
    const int h = aspect <= 0 ? w * 3 / 4 : aspect == 1 ? w * 9 / 16 : w * 9 / 21;
    std::snprintf(s_label, sizeof s_label, "%d × %d", w, h);
    return s_label;
}

void launcher_model_set_fullscreen(LauncherModel* m, int mode)
{
    if (m) m->settings.fullscreen = clamp(mode, 0, 2);
}

int launcher_model_cycle_fullscreen(LauncherModel* m)
{
    if (!m) return 0;
    // Clamping first brings a stray stored value into range before the step, so the result is
    // always 0, 1 or 2.
    const int cur = clamp(m->settings.fullscreen, 0, 2);
    m->settings.fullscreen = (cur + 1) % 3;
    return m->settings.fullscreen;
}

// Switches between windowed and borderless. From exclusive (2) it goes to off, and it never
// selects exclusive; launcher_model_cycle_fullscreen does that.
int launcher_model_toggle_fullscreen(LauncherModel* m)
{
    if (!m) return 0;
    m->settings.fullscreen = m->settings.fullscreen ? 0 : 1;
    return m->settings.fullscreen;
}

const char* launcher_model_fullscreen_label(LauncherModel* m)
{
    static const char* const names[] = {"Off", "Borderless", "Exclusive"};
    return names[clamp(m ? m->settings.fullscreen : 0, 0, 2)];
}

void launcher_model_toggle_filter(LauncherModel* m)
{
    if (!m) return;
    m->settings.linear_filter = !m->settings.linear_filter;
    // Linear and sharp exclude each other. Without this reset the label, which tests sharp first,
    // would still say "Sharp fractional" after linear was turned on.
    if (m->settings.linear_filter && m->sharp_filter_offered) m->settings.sharp_filter = 0;
}

// Goes round nearest, linear, sharp and back to nearest. The state is spread over two flags: both
// clear means nearest, and the step from sharp clears both.
void launcher_model_cycle_scaling_filter(LauncherModel* m)
{
    if (!m || !m->sharp_filter_offered) return;
    TolvikLauncherCSettings& s = m->settings;
    if (s.sharp_filter) {
        s.sharp_filter = s.linear_filter = 0;
    } else if (s.linear_filter) {
        s.linear_filter = 0;
        s.sharp_filter = 1;
    } else {
        s.linear_filter = 1;
    }
}

const char* launcher_model_scaling_filter_label(LauncherModel* m)
{
    if (!m) return "Nearest";
    return m->settings.sharp_filter ? "Sharp fractional" : m->settings.linear_filter ? "Linear" : "Nearest";
}

void launcher_model_toggle_integer_scale(LauncherModel* m)
{
    if (m && m->integer_scale_offered) m->settings.integer_scale = !m->settings.integer_scale;
}

void launcher_model_toggle_affine_filter(LauncherModel* m)
{
    if (m && m->affine_filter_offered) m->settings.affine_filter = !m->settings.affine_filter;
}

void launcher_model_toggle_frame_blend(LauncherModel* m)
{
    if (m && m->frame_blend_offered) m->settings.frame_blend = !m->settings.frame_blend;
}

// Aspect, view modes, layouts.
void launcher_model_toggle_widescreen(LauncherModel* m)
{
    if (m && m->widescreen_offered) m->settings.widescreen = !m->settings.widescreen;
}

void launcher_model_toggle_adaptive_view(LauncherModel* m)
{
    if (m && m->adaptive_view_offered) m->settings.adaptive_view = !m->settings.adaptive_view;
}

// Moves to the next view. A simple view goes native, widescreen, adaptive, native, leaving out
// what isn't offered. Otherwise it walks the aspects and then adaptive before returning to aspect
// 0. With aspect_mask 4 and adaptive offered, the order is 4:3, 21:9, adaptive, 4:3.
void launcher_model_cycle_view_mode(LauncherModel* m)
{
    if (!m) return;
    TolvikLauncherCSettings& s = m->settings;
    const bool simple = simple_view(m);
    // Adaptive is the last stop, so leaving it starts the round again. The widescreen flag or
    // aspect still holds its value from before adaptive was entered, and must be reset here to
    // land on the native view.
    if (m->adaptive_view_offered && s.adaptive_view) {
        s.adaptive_view = 0;
        if (simple) s.widescreen = 0;
        else s.aspect = 0;
        return;
    }
    if (simple) {
        // Reached from widescreen, or straight from native when widescreen isn't offered. Without
        // an adaptive view, this just goes back to native.
        if (!m->widescreen_offered || s.widescreen) {
            s.widescreen = 0;
            if (m->adaptive_view_offered) s.adaptive_view = 1;
        } else {
            s.widescreen = 1;
        }
        return;
    }
    // Stays false when no further aspect is available; the code below then ends the round.
    bool advanced = false;
    if (m->view_mode_count > 0) {
        if (s.aspect + 1 < m->view_mode_count) {
            ++s.aspect;
            advanced = true;
        }
    } else {
        // Bit 1 of the mask (value 2) offers aspect 1 and bit 2 (value 4) offers aspect 2. If 16:9
        // is missing, the second test lets aspect 0 go directly to 2.
        const int a = clamp(s.aspect, 0, 2);
        if (a == 0 && (m->aspect_mask & 2)) {
            s.aspect = 1;
            advanced = true;
        } else if (a <= 1 && (m->aspect_mask & 4)) {
            s.aspect = 2;
            advanced = true;
        }
    }
    if (!advanced) {
        if (m->adaptive_view_offered) s.adaptive_view = 1;
        else s.aspect = 0;
    }
}

const char* launcher_model_aspect_label(LauncherModel* m)
{
    // A game's own view mode names replace the built-in ones. The clamp keeps the index inside the
    // list even if the stored aspect came from a longer one.
    if (m && m->view_mode_count > 0) return m->view_mode_labels[clamp(m->settings.aspect, 0, m->view_mode_count - 1)];
    static const char* const names[] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};
    return names[clamp(m ? m->settings.aspect : 0, 0, 2)];
}

// Tests in order of precedence: adaptive hides the aspect or widescreen value, which stays stored
// underneath while adaptive is on.
const char* launcher_model_view_mode_label(LauncherModel* m)
{
    if (!m) return "Native";
    if (m->adaptive_view_offered && m->settings.adaptive_view) return "Adaptive";
    if (m->view_mode_count > 0 || m->aspect_mask) return launcher_model_aspect_label(m);
    return m->settings.widescreen ? "16:9 fixed" : "Native";
}

// Aspect 0 is offered regardless of the mask, even for a null model; kinds 1 and 2 depend on their
// mask bits.
int launcher_model_aspect_offered(LauncherModel* m, int kind)
{
    if (kind == 0) return 1;
    if (!m) return 0;
    if (kind == 1) return (m->aspect_mask & 2) ? 1 : 0;
    if (kind == 2) return (m->aspect_mask & 4) ? 1 : 0;
    return 0;
}

// Changes the aspect alone and leaves the adaptive flag as it is, unlike
// launcher_model_cycle_view_mode. While adaptive view is on in fullscreen it does nothing.
void launcher_model_cycle_aspect(LauncherModel* m)
{
    if (!m) return;
    TolvikLauncherCSettings& s = m->settings;
    if (m->adaptive_view_offered && s.adaptive_view && s.fullscreen) return;
    if (m->view_mode_count > 0) {
        s.aspect = s.aspect < 0 ? 1 : (clamp(s.aspect, 0, m->view_mode_count - 1) + 1) % m->view_mode_count;
    } else if (m->aspect_mask) {
        int a = clamp(s.aspect, 0, 2);
        // Looks for the next offered aspect. Aspect 0 is always accepted, so three steps are
        // enough to find a stop. With mask 4, 0 skips 1 and stops at 2, and the next call returns
        // to 0.
        for (int step = 0; step < 3; ++step) {
            a = (a + 1) % 3;
            if (a == 0 || (m->aspect_mask & (1 << a))) break;
        }
        s.aspect = a;
    }
}

void launcher_model_cycle_display_layout(LauncherModel* m)
{
    if (!m || m->display_layout_count <= 0) return;
    m->settings.display_layout =
        (clamp(m->settings.display_layout, 0, m->display_layout_count - 1) + 1) % m->display_layout_count;
}

const char* launcher_model_display_layout_label(LauncherModel* m)
{
    if (!m || m->display_layout_count <= 0) return "Default";
    return m->display_layout_labels[clamp(m->settings.display_layout, 0, m->display_layout_count - 1)];
}

void launcher_model_ws_cells_delta(LauncherModel* m, int delta)
{
    if (!m || !m->profile || !m->profile->widescreen_cells()) return;
    // 0 means not set and counts as 8, the same as in the label. A delta of 1 from an unset value
    // therefore stores 9.
    const int cur = m->settings.widescreen_cells == 0 ? 8 : m->settings.widescreen_cells;
    m->settings.widescreen_cells = clamp(cur + delta, 1, 16);
}

const char* launcher_model_ws_cells_label(LauncherModel* m)
{
    const int v = !m || m->settings.widescreen_cells == 0 ? 8 : clamp(m->settings.widescreen_cells, 1, 16);
    return fmt("%d cells", v);
}

// Renderer.
void launcher_model_apply_renderer_settings(LauncherModel* m)
{
    if (!m || !m->renderer_offered) return;
    TolvikLauncherCSettings& s = m->settings;
    // When there are ids, the stored id decides and the index is worked out from it, so a choice
    // survives a change in the list's order. An unknown id selects entry 0, and its id is then
    // written back.
    if (m->renderer_id_count > 0) {
        int found = 0;
        for (int i = 0; i < m->renderer_id_count; ++i)
            if (m->renderer_ids[i] && std::strcmp(m->renderer_ids[i], s.renderer_id) == 0) {
                found = i;
                break;
            }
        s.renderer = found;
        copy_str(s.renderer_id, sizeof s.renderer_id, m->renderer_ids[found]);
    } else if (m->renderer_label_count > 0) {
        // Without ids the stored index is kept if it is in range. Otherwise the first label
        // containing "OpenGL" is chosen, or entry 0 if there is none.
        if (s.renderer < 0 || s.renderer >= m->renderer_label_count) {
            s.renderer = 0;
            for (int i = 0; i < m->renderer_label_count; ++i)
                if (m->renderer_labels[i] && std::strstr(m->renderer_labels[i], "OpenGL")) {
                    s.renderer = i;
                    break;
                }
        }
    } else {
        // With neither ids nor labels there are two choices, 0 and 1, named by the fallbacks in
        // launcher_model_renderer_label_at.
        s.renderer = s.renderer ? 1 : 0;
    }
}

void launcher_model_toggle_renderer(LauncherModel* m)
{
    if (!m) return;
    TolvikLauncherCSettings& s = m->settings;
    if (m->renderer_id_count > 0) {
        s.renderer = (clamp(s.renderer, 0, m->renderer_id_count - 1) + 1) % m->renderer_id_count;
        // The index and the id have to move together, because
        // launcher_model_apply_renderer_settings would otherwise restore the old choice from the
        // id.
        copy_str(s.renderer_id, sizeof s.renderer_id, m->renderer_ids[s.renderer]);
    } else if (m->renderer_label_count > 0) {
        s.renderer = (clamp(s.renderer, 0, m->renderer_label_count - 1) + 1) % m->renderer_label_count;
    } else {
        s.renderer = s.renderer ? 0 : 1;
    }
}

// Without an id list or labels the count is 2, for the built-in pair. An id list that is present
// but empty gives 0, which launcher_model_renderer_offered reports as not offered.
int launcher_model_renderer_count(LauncherModel* m)
{
    if (!m) return 0;
    if (m->renderer_ids) return m->renderer_id_count;
    return m->renderer_label_count > 0 ? m->renderer_label_count : 2;
}

int launcher_model_renderer_offered(LauncherModel* m)
{
    return m && m->renderer_offered && (!m->renderer_ids || m->renderer_id_count >= 1) ? 1 : 0;
}

const char* launcher_model_renderer_id(LauncherModel* m) { return m ? m->settings.renderer_id : ""; }

// An id that isn't in the list is ignored and the current choice stays.
void launcher_model_set_renderer_id(LauncherModel* m, const char* id)
{
    if (!m || !m->renderer_offered || m->renderer_id_count <= 0 || !id || !*id) return;
    for (int i = 0; i < m->renderer_id_count; ++i)
        if (m->renderer_ids[i] && std::strcmp(m->renderer_ids[i], id) == 0) {
            m->settings.renderer = i;
            copy_str(m->settings.renderer_id, sizeof m->settings.renderer_id, id);
            return;
        }
}

void launcher_model_set_renderer(LauncherModel* m, int index)
{
    if (!m || !m->renderer_offered) return;
    const int count = launcher_model_renderer_count(m);
    if (count <= 0) return;
    // An index outside the list is pulled to the nearest end. When the game uses no ids, the
    // stored id is emptied so that it can't disagree with the index.
    m->settings.renderer = clamp(index, 0, count - 1);
    copy_str(m->settings.renderer_id, sizeof m->settings.renderer_id,
             m->renderer_id_count > 0 ? m->renderer_ids[m->settings.renderer] : "");
}

// Names come from the id list first, then the model's labels, then the profile, then the built-in
// pair. With ids, an index out of range gives an empty text; in the label and profile cases it is
// clamped.
const char* launcher_model_renderer_label_at(LauncherModel* m, int i)
{
    if (!m) return "";
    if (m->renderer_id_count > 0) {
        if (i < 0 || i >= m->renderer_id_count) return "";
        // The label list may be shorter than the id list or have blank entries; the id itself is
        // then shown.
        if (i < m->renderer_label_count && m->renderer_labels[i] && *m->renderer_labels[i])
            return m->renderer_labels[i];
        return m->renderer_ids[i] ? m->renderer_ids[i] : "";
    }
    if (m->renderer_label_count > 0) return m->renderer_labels[clamp(i, 0, m->renderer_label_count - 1)];
    if (m->profile && m->profile->renderer_labels) return m->profile->renderer_labels[clamp(i, 0, 1)];
    return i == 0 ? "Software" : "OpenGL";
}

const char* launcher_model_renderer_label(LauncherModel* m)
{
    return launcher_model_renderer_label_at(m, m ? m->settings.renderer : 0);
}

const char* launcher_model_renderer_note(LauncherModel* m) { return m ? m->renderer_note : nullptr; }

// The pipeline options belong to renderer index 1, so switching renderer can make them appear or
// vanish.
int launcher_model_render_pipeline_offered(LauncherModel* m)
{
    return m && m->render_pipeline_offered && m->settings.renderer == 1 ? 1 : 0;
}

int launcher_model_render_pipeline_children_enabled(LauncherModel* m)
{
    return launcher_model_render_pipeline_offered(m) && m->settings.render_thread ? 1 : 0;
}

void launcher_model_set_vsync(LauncherModel* m, int mode)
{
    if (!m || !m->vsync_offered) return;
    // Mode 4 (VRR) is accepted for PSX profiles alone. Other unsupported modes are ignored, not
    // clamped.
    if ((mode >= 1 && mode <= 3) || (mode == 4 && psx(m))) m->settings.vsync = mode;
}

void launcher_model_cycle_vsync(LauncherModel* m)
{
    if (!m || !m->vsync_offered) return;
    int v = m->settings.vsync;
    if (v < 1 || v > 4) v = 1;
    const int last = psx(m) ? 4 : 3;
    // Using >= also handles a stored 4 on a profile that isn't PSX, where the last mode is 3: it
    // goes back to 1.
    m->settings.vsync = v >= last ? 1 : v + 1;
}

// Off (2) becomes on (1), and each other mode, including adaptive and VRR, becomes off. The
// earlier mode isn't remembered.
void launcher_model_toggle_vsync(LauncherModel* m)
{
    if (m && m->vsync_offered) m->settings.vsync = m->settings.vsync == 2 ? 1 : 2;
}

const char* launcher_model_vsync_label(LauncherModel* m)
{
    switch (m ? m->settings.vsync : 1) {
    case 2: return "Off";
    case 3: return "Adaptive";
    case 4: return "VRR";
    default: return "On";
    }
}

// Asks the mod provider for its features in order and returns the name of the first enabled one
// that turns vsync off, or null if there is none. The text stays valid until the next call that
// finds such a feature.
const char* launcher_model_vsync_forced_off_by(LauncherModel* m)
{
    static char name[128];
    if (!m || !m->mod_provider || !m->mod_provider->feature_count || !m->mod_provider->feature_get) return nullptr;
    const TolvikLauncherCModProvider* p = m->mod_provider;
    const int n = p->feature_count(p->user);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModFeature f{};
        if (!p->feature_get(p->user, i, &f)) continue;
        if (f.enabled && f.vsync_off) {
            // f is a local of this loop, so its text is copied to the static buffer before
            // returning. A feature without a name is shown by its id.
            copy_str(name, sizeof name, f.name[0] ? f.name : f.id);
            return name;
        }
    }
    return nullptr;
}

// Returns the value from before the change, not the new one. Levels run from 1 to 4 and an unset 0
// counts as 1, so 0 becomes 2 and 4 becomes 1.
int launcher_model_cycle_supersampling(LauncherModel* m)
{
    if (!m) return 0;
    const int old = m->settings.supersampling;
    const int cur = old == 0 ? 1 : clamp(old, 1, 4);
    m->settings.supersampling = cur % 4 + 1;
    return old;
}

const char* launcher_model_supersampling_label(LauncherModel* m)
{
    const int v = m ? m->settings.supersampling : 1;
    return v >= 2 && v <= 4 ? fmt("%dx", v) : "1x";
}

// Returns the previous value. The order is 0, 2, 4, 8, 0, and any other stored value goes to 0.
int launcher_model_cycle_aa(LauncherModel* m)
{
    if (!m) return 0;
    const int old = m->settings.anti_aliasing;
    m->settings.anti_aliasing = old == 0 ? 2 : old == 2 ? 4 : old == 4 ? 8 : 0;
    return old;
}

const char* launcher_model_aa_label(LauncherModel* m)
{
    switch (m ? m->settings.anti_aliasing : 0) {
    case 0: return "Off";
    case 2: return "2x";
    case 4: return "4x";
    case 8: return "8x";
    default: return "On";
    }
}

// Returns an acceptable value without storing it. A value the game doesn't list becomes the first
// listed one; without a list the result is 0 or 1.
int launcher_model_normalize_texture_filter(LauncherModel* m, int value)
{
    if (m && m->texture_filter_values && m->texture_filter_count > 0) {
        for (int i = 0; i < m->texture_filter_count; ++i)
            if (m->texture_filter_values[i] == value) return value;
        return m->texture_filter_values[0];
    }
    return value ? 1 : 0;
}

// With a list this cycles through it. For values 0, 2, 5, a stored 2 becomes 5, 5 wraps to 0, and
// an unlisted 3 becomes 0. Returns the new value.
int launcher_model_toggle_texture_filter(LauncherModel* m)
{
    if (!m) return 0;
    int& v = m->settings.texture_filter;
    if (m->texture_filter_values && m->texture_filter_count > 0) {
        int next = m->texture_filter_values[0];
        for (int i = 0; i < m->texture_filter_count; ++i)
            if (m->texture_filter_values[i] == v) {
                next = m->texture_filter_values[(i + 1) % m->texture_filter_count];
                break;
            }
        v = next;
    } else {
        v = v ? 0 : 1;
    }
    return v;
}

const char* launcher_model_texture_filter_label(LauncherModel* m)
{
    if (m && m->texture_filter_labels && m->texture_filter_count > 0) {
        // Labels and values are parallel lists: the position of the stored value picks the label.
        // If nothing matches, the first label is shown.
        if (m->texture_filter_values)
            for (int i = 0; i < m->texture_filter_count; ++i)
                if (m->texture_filter_values[i] == m->settings.texture_filter) return m->texture_filter_labels[i];
        return m->texture_filter_labels[0];
    }
    return m && m->settings.texture_filter ? "Bilinear" : "Nearest";
}

void launcher_model_cycle_fmv_filter(LauncherModel* m)
{
    if (!m || !m->fmv_filter_offered) return;
    int& v = m->settings.fmv_filter;
    // The label shows anything other than 1 to 3 as "Bicubic", so an unset 0 steps to 1 exactly as
    // 4 does.
    v = v >= 1 && v <= 3 ? v + 1 : 1;
}

const char* launcher_model_fmv_filter_label(LauncherModel* m)
{
    switch (m ? m->settings.fmv_filter : 4) {
    case 1: return "Nearest";
    case 2: return "Bilinear";
    case 3: return "Sharp";
    default: return "Bicubic";
    }
}

void launcher_model_set_shader_path(LauncherModel* m, const char* path)
{
    if (!m || !m->shader_offered) return;
    copy_str(m->settings.shader_path, sizeof m->settings.shader_path, path);
    // Choosing a shader also selects present mode 2 and renderer 1, with the id set to match that
    // index. An empty path changes the path alone.
    if (path && *path) {
        m->settings.present_mode = 2;
        m->settings.renderer = 1;
        copy_str(m->settings.renderer_id, sizeof m->settings.renderer_id,
                 m->renderer_id_count >= 2 ? m->renderer_ids[1] : "");
    }
}

// Removes the path but leaves the present mode and renderer that choosing a shader had set.
void launcher_model_clear_shader_path(LauncherModel* m)
{
    if (m && m->shader_offered) m->settings.shader_path[0] = '\0';
}

int launcher_model_screen_kind_count(LauncherModel* m)
{
    if (m && m->profile && m->profile->screen_kind_names && m->profile->screen_kind_count > 0)
        return m->profile->screen_kind_count;
    return 4;
}

const char* launcher_model_screen_kind_name(LauncherModel* m, int i)
{
    const int count = launcher_model_screen_kind_count(m);
    // The count is at least 1 in both cases, so the clamped index is valid for whichever name list
    // is used below.
    i = clamp(i, 0, count - 1);
    if (m && m->profile && m->profile->screen_kind_names && m->profile->screen_kind_count > 0)
        return m->profile->screen_kind_names[i];
    return kScreenKindNames[i];
}

const char* launcher_model_screen_kind_label(LauncherModel* m)
{
    return launcher_model_screen_kind_name(m, m ? m->settings.screen_kind : 0);
}

// Returns 1 when the step lands on kind 0, and 0 otherwise, unlike the cycle functions that return
// a value of the setting.
int launcher_model_cycle_screen_kind(LauncherModel* m)
{
    if (!m) return 0;
    const int count = launcher_model_screen_kind_count(m);
    int& k = m->settings.screen_kind;
    k = k < 0 ? 1 : (clamp(k, 0, count - 1) + 1) % count;
    return k == 0 ? 1 : 0;
}

void launcher_model_set_screen_kind(LauncherModel* m, int kind)
{
    if (m && m->screen_kind_offered) m->settings.screen_kind = clamp(kind, 0, launcher_model_screen_kind_count(m) - 1);
}

void launcher_model_toggle_scanlines(LauncherModel* m)
{
    if (!m || !m->scanlines_offered) return;
    m->settings.scanlines = !m->settings.scanlines;
    // A strength of 0 means it was never chosen, so switching scanlines on fills in 50. The setter
    // stores at least 1, which keeps 0 free for this meaning.
    if (m->settings.scanlines && m->settings.scanline_strength == 0) m->settings.scanline_strength = 50;
}

void launcher_model_set_scanline_strength_pct(LauncherModel* m, int pct)
{
    if (m && m->scanlines_offered) m->settings.scanline_strength = pct <= 0 ? 1 : std::min(pct, 100);
}

// A stored value outside 1 to 100 reads as 50 instead of being pulled to the nearest end: 0 and
// 150 both give 50.
int launcher_model_scanline_strength_pct(LauncherModel* m)
{
    const int v = m ? m->settings.scanline_strength : 0;
    return v >= 1 && v <= 100 ? v : 50;
}

void launcher_model_toggle_frame_interp(LauncherModel* m)
{
    if (m) m->settings.frame_interp = !m->settings.frame_interp;
}

int launcher_model_cycle_interp_fps(LauncherModel* m)
{
    if (!m) return 0;
    m->settings.interp_fps = cycle_table(kInterpFpsTable, m->settings.interp_fps, 0);
    return m->settings.interp_fps;
}

const char* launcher_model_interp_fps_label(LauncherModel* m)
{
    const int v = m ? m->settings.interp_fps : 0;
    return v == 0 ? "Display refresh" : fmt("%d fps", v);
}

// The single gate for the internal resolution functions: the flag, both lists and a positive count
// are all required.
int launcher_model_internal_resolution_offered(LauncherModel* m)
{
    return m && m->internal_resolution_offered && m->internal_resolution_labels && m->internal_resolution_values &&
                   m->internal_resolution_count > 0
               ? 1
               : 0;
}

int launcher_model_internal_resolution_count(LauncherModel* m)
{
    // Gives 0 for a null model too, so the callers' range checks and loops end before they touch
    // the model or its lists.
    return launcher_model_internal_resolution_offered(m) ? m->internal_resolution_count : 0;
}

const char* launcher_model_internal_resolution_label_at(LauncherModel* m, int i)
{
    if (i < 0 || i >= launcher_model_internal_resolution_count(m)) return "";
    return m->internal_resolution_labels[i];
}

// The setting stores a value, not a position. This finds its position in the list, or -1 if it is
// missing or the option isn't offered.
int launcher_model_internal_resolution_index(LauncherModel* m)
{
    for (int i = 0; i < launcher_model_internal_resolution_count(m); ++i)
        if (m->internal_resolution_values[i] == m->settings.internal_resolution) return i;
    return -1;
}

const char* launcher_model_internal_resolution_label(LauncherModel* m)
{
    const int i = launcher_model_internal_resolution_index(m);
    return i < 0 ? "" : m->internal_resolution_labels[i];
}

void launcher_model_set_internal_resolution(LauncherModel* m, int i)
{
    if (i < 0 || i >= launcher_model_internal_resolution_count(m)) return;
    m->settings.internal_resolution = m->internal_resolution_values[i];
}

const char* launcher_model_internal_resolution_note(LauncherModel* m)
{
    return launcher_model_internal_resolution_offered(m) ? m->internal_resolution_note : nullptr;
}

// Replaces a stored value the game doesn't list with the first listed one, so that the label has
// an entry to show.
void launcher_model_apply_internal_resolution_settings(LauncherModel* m)
{
    if (launcher_model_internal_resolution_offered(m) && launcher_model_internal_resolution_index(m) < 0)
        m->settings.internal_resolution = m->internal_resolution_values[0];
}

// Audio.
int launcher_model_cycle_freq(LauncherModel* m)
{
    if (!m) return 0;
    // Follows table order, so 48000 goes to 32040 and then to 32000. An unlisted rate becomes
    // 32000.
    m->settings.audio_rate = cycle_table(kFreqTable, m->settings.audio_rate, 32000);
    return m->settings.audio_rate;
}

const char* launcher_model_freq_label(LauncherModel* m) { return fmt("%d Hz", m ? m->settings.audio_rate : 0); }

void launcher_model_volume_delta(LauncherModel* m, int delta)
{
    if (m) m->settings.volume = clamp(m->settings.volume + delta, 0, 100);
}

void launcher_model_set_audio_device(LauncherModel* m, const char* name)
{
    if (m) copy_str(m->settings.audio_device, sizeof m->settings.audio_device, name);
}

const char* launcher_model_audio_device_label(LauncherModel* m)
{
    return m && m->settings.audio_device[0] ? m->settings.audio_device : "(system default)";
}

void launcher_model_toggle_spu_hq(LauncherModel* m)
{
    if (m) m->settings.spu_hq = !m->settings.spu_hq;
}

// System, rewind and game features.
void launcher_model_toggle_skip_fmv(LauncherModel* m)
{
    if (m) m->settings.skip_fmv = !m->settings.skip_fmv;
}

int launcher_model_toggle_turbo_loads(LauncherModel* m)
{
    if (!m) return 0;
    m->settings.turbo_loads = !m->settings.turbo_loads;
    return m->settings.turbo_loads;
}

void launcher_model_toggle_rewind_enabled(LauncherModel* m)
{
    if (m && m->rewind_offered) m->settings.rewind_enabled = !m->settings.rewind_enabled;
}

void launcher_model_cycle_rewind_depth(LauncherModel* m)
{
    // An unlisted depth goes to 100, not to the first entry, because the label shows such a value
    // as 50. The step then matches what the user sees.
    if (m && m->rewind_offered) m->settings.rewind_depth = cycle_table(kRewindDepths, m->settings.rewind_depth, 100);
}

const char* launcher_model_rewind_depth_label(LauncherModel* m)
{
    const int v = m ? m->settings.rewind_depth : 50;
    return fmt("%d", index_of(kRewindDepths, v) >= 0 ? v : 50);
}

void launcher_model_cycle_rewind_interval(LauncherModel* m)
{
    // The same pairing as for the depth: an unlisted interval is shown as 15, so the next one is
    // 30.
    if (m && m->rewind_offered)
        m->settings.rewind_interval = cycle_table(kRewindIntervals, m->settings.rewind_interval, 30);
}

const char* launcher_model_rewind_interval_label(LauncherModel* m)
{
    const int v = m ? m->settings.rewind_interval : 15;
    return fmt("%d", index_of(kRewindIntervals, v) >= 0 ? v : 15);
}

void launcher_model_set_run_ahead(LauncherModel* m, int frames)
{
    if (m && m->run_ahead_offered) m->settings.run_ahead = clamp(frames, 0, 4);
}

void launcher_model_toggle_record_replay(LauncherModel* m)
{
    if (!m || !m->record_replay_offered) return;
    m->settings.record_replay = !m->settings.record_replay;
    // Recording clears the chosen start by setting it to -1. Turning recording off doesn't bring
    // the earlier choice back.
    if (m->settings.record_replay) m->selected_start = -1;
}

void launcher_model_cycle_language(LauncherModel* m)
{
    if (m && m->language_count > 0) m->settings.language = (clamp(m->settings.language, 0, m->language_count - 1) + 1) % m->language_count;
}

const char* launcher_model_language_label(LauncherModel* m)
{
    if (!m || m->language_count <= 0) return "";
    return m->languages[clamp(m->settings.language, 0, m->language_count - 1)];
}

void launcher_model_cycle_deadzone_pct(LauncherModel* m)
{
    if (!m) return;
    // Rounds down to a multiple of 5 before stepping: 12 becomes 10, then 15. After 50 the cycle
    // returns to 0.
    const int cur = clamp(m->settings.deadzone[0], 0, 50) / 5 * 5;
    const int next = cur >= 50 ? 0 : cur + 5;
    // Both entries get the same value, computed from the first, so a difference between them is
    // lost on the first step.
    m->settings.deadzone[0] = m->settings.deadzone[1] = next;
}

const char* launcher_model_deadzone_pct_label(LauncherModel* m)
{
    return fmt("%d%%", clamp(m ? m->settings.deadzone[0] : 0, 0, 50));
}

// Turning the skip off takes effect at once. Turning it on just opens a confirmation, and
// launcher_model_skip_confirm then stores the setting.
void launcher_model_request_skip_toggle(LauncherModel* m)
{
    if (!m) return;
    if (m->settings.skip_launcher) m->settings.skip_launcher = 0;
    else m->skip_confirm_open = 1;
}

void launcher_model_skip_confirm(LauncherModel* m)
{
    if (!m) return;
    m->settings.skip_launcher = 1;
    m->skip_confirm_open = 0;
}

void launcher_model_skip_cancel(LauncherModel* m)
{
    if (m) m->skip_confirm_open = 0;
}

void launcher_model_toggle_msu1(LauncherModel* m)
{
    if (m && m->msu1_offered) m->settings.msu1_enabled = !m->settings.msu1_enabled;
}

void launcher_model_set_msu1_dir(LauncherModel* m, const char* dir)
{
    if (m) copy_str(m->settings.msu1_dir, sizeof m->settings.msu1_dir, dir);
}

void launcher_model_set_hdpack_dir(LauncherModel* m, const char* dir)
{
    if (m) copy_str(m->settings.hd_pack_dir, sizeof m->settings.hd_pack_dir, dir);
}

void launcher_model_toggle_hdpack(LauncherModel* m)
{
    if (m && m->hd_pack_offered) m->settings.hd_pack = !m->settings.hd_pack;
}

void launcher_model_set_solar_zip(LauncherModel* m, const char* text)
{
    if (m && m->solar_offered) trim_copy(m->settings.solar_zip, sizeof m->settings.solar_zip, text);
}

void launcher_model_set_solar_country(LauncherModel* m, const char* text)
{
    if (m && m->solar_offered) trim_copy(m->settings.solar_country, sizeof m->settings.solar_country, text);
}

void launcher_model_set_solar_source(LauncherModel* m, int source)
{
    if (m && m->solar_offered) m->settings.solar_source = source ? 1 : 0;
}

void launcher_model_set_solar_manual_step(LauncherModel* m, int step)
{
    if (m && m->solar_offered) m->settings.solar_manual_step = clamp(step, 0, 8);
}

void launcher_model_set_solar_full_sun(LauncherModel* m, int value)
{
    if (m && m->solar_offered) m->settings.solar_full_sun = clamp(value, 300, 1200);
}

int launcher_model_virtual_stylus_available(LauncherModel* m) { return m && m->virtual_stylus_offered ? 1 : 0; }

// Zero or more counts as on and a negative value as off, so a setting left at 0 is enabled
// wherever the stylus is offered. The toggle writes 1 or -1.
int launcher_model_virtual_stylus_enabled(LauncherModel* m)
{
    return m && m->virtual_stylus_offered && m->settings.virtual_stylus >= 0 ? 1 : 0;
}

void launcher_model_toggle_virtual_stylus(LauncherModel* m)
{
    if (m && m->virtual_stylus_offered) m->settings.virtual_stylus = m->settings.virtual_stylus >= 0 ? -1 : 1;
}

// The light-gun switches travel in the settings record when the game keeps its
// bindings there, else in the console's bindings store.
void launcher_model_toggle_zapper_mouse(LauncherModel* m)
{
    if (!m || !m->zapper_offered) return;
    m->zapper_mouse = !m->zapper_mouse;
    // The override is stored as 1 or -1, so an explicit off differs from 0. The bindings store
    // takes both switches in one call, so the unchanged one is passed along.
    if (m->settings_bindings) m->settings.zapper_mouse_override = m->zapper_mouse ? 1 : -1;
    else launcher_binds_set_zapper(m->zapper_mouse, m->zapper_crosshair);
}

void launcher_model_toggle_zapper_crosshair(LauncherModel* m)
{
    if (!m || !m->zapper_offered) return;
    m->zapper_crosshair = !m->zapper_crosshair;
    if (m->settings_bindings) m->settings.zapper_crosshair_override = m->zapper_crosshair ? 1 : -1;
    else launcher_binds_set_zapper(m->zapper_mouse, m->zapper_crosshair);
}

// Defaults.
int launcher_model_can_restore_defaults(LauncherModel* m) { return m && m->defaults_valid ? 1 : 0; }

void launcher_model_request_restore_defaults(LauncherModel* m)
{
    if (m && m->defaults_valid) m->restore_defaults_open = 1;
}

void launcher_model_cancel_restore_defaults(LauncherModel* m)
{
    if (m) m->restore_defaults_open = 0;
}

// Copies the stored defaults over the settings, except record_replay, and closes the dialog. Does
// nothing until the model holds valid defaults.
void launcher_model_restore_defaults(LauncherModel* m)
{
    if (!m || !m->defaults_valid) return;
    // Saved before the assignment, which overwrites the whole record.
    const int keep = m->settings.record_replay;
    m->settings = m->defaults;
    m->settings.record_replay = keep;
    TolvikLauncherCSettings& s = m->settings;
    // The defaults may hold values the rewind tables don't list. They become 50 and 15, the same
    // values the labels show for unlisted ones.
    if (index_of(kRewindDepths, s.rewind_depth) < 0) s.rewind_depth = 50;
    if (index_of(kRewindIntervals, s.rewind_interval) < 0) s.rewind_interval = 15;
    s.run_ahead = clamp(s.run_ahead, 0, 4);
    m->restore_defaults_open = 0;
}

// Emits each different label a cycle function can reach, starting from the current one, and
// returns how many were emitted. It stops at the first repeated label or after 64. With
// supersampling at 2 it emits 2x, 3x, 4x, 1x and returns 4. A cycle that refuses to move gives one
// label.
int launcher_model_each_cycle_label(LauncherModel* m, void (*cycle)(LauncherModel*),
                                    const char* (*label)(LauncherModel*), void (*emit)(const char*, void*),
                                    void* user)
{
    if (!m || !cycle || !label || !emit) return 0;
    // This table and s_scratch are static, so emit must not call this function again: the inner
    // call would overwrite both.
    static char seen[64][64];
    // The copy is shallow: pointers in it still lead to the caller's lists. The cycle function
    // should therefore change nothing but fields of the model itself.
    std::memcpy(static_cast<void*>(&s_scratch), m, sizeof s_scratch);
    int n = 0;
    for (; n < 64; ++n) {
        char text[64];
        // Label may return the shared s_label buffer, which the next formatted label overwrites,
        // so the text is copied first. The copy is local, so emit can use the pointer only during
        // its call.
        copy_str(text, sizeof text, label(&s_scratch));
        for (int k = 0; k < n; ++k)
            if (std::strcmp(seen[k], text) == 0) return n;
        std::memcpy(seen[n], text, sizeof text);
        emit(text, user);
        cycle(&s_scratch);
    }
    return n;
}
