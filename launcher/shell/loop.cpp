#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/boot_timing.h"
#include "launcher/bindings.h"
#include "launcher/netplay_local.h"
#include "launcher/shell/controller_views.h"
#include "launcher/shell/cover_tools.h"
#include "launcher/shell/emoji.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/shell/mod_commit.h"
#include "launcher/shell/pak_cards.h"
#include "launcher/sibling_binds.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/file_read.h"
#include "platform/platform_input.h"

LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark, g_memcard;
LauncherTexture g_verdict_ok, g_verdict_warn, g_verdict_bad, g_verdict_none;
LauncherPadInfo g_pads[8];
int g_pad_count = 0;

namespace {

bool s_pad_nav_armed = false;
bool s_pad_nav_was_on = false;
// Navigation inputs held when pad navigation started; each stays masked
// until it is let go, so a held button cannot press the focused widget.
bool s_nav_lock_pending = false;
uint32_t s_nav_locked = 0;
static_assert(ImGuiNavInput_COUNT <= 32);
// Dear ImGui 1.86 has no navigation input for Start, so the loop reads it from
// the polled pads, with the same hold-at-start lock as the other inputs.
bool s_start_was_held = false;
bool s_start_locked = false;
bool s_start_pressed = false;
float s_fonts_scale = 0;
bool s_fonts_marked = false;
bool s_emoji_reported = false;

// KVT_GLYPH_CHECK: a character the fonts lack is drawn with a glyph of its own
// (a private-use code) instead of the fallback '?', and every frame that draws
// it is reported, so a test can tell a missing glyph from a real question mark.
constexpr ImWchar kMissingGlyph = 0xE000;
int s_missing_rect = -1;
int s_missing_view = -1;  // the view last reported

bool glyph_check_on()
{
    const char* v = std::getenv("KVT_GLYPH_CHECK");
    return v && *v && std::strcmp(v, "0") != 0;
}

void glyph_check_prepare(ImFontAtlas* fonts, ImFont* font, float pixels)
{
    s_missing_rect = -1;
    if (!glyph_check_on() || !font) return;
    const int w = std::max(2, int(pixels * 0.4f)), h = std::max(2, int(pixels * 0.7f));
    s_missing_rect = fonts->AddCustomRectFontGlyph(font, kMissingGlyph, w, h, float(w + 2));
}

void glyph_check_install(ImFont* font)
{
    if (s_missing_rect < 0 || !font) return;
    const ImFontGlyph* g = font->FindGlyphNoFallback(kMissingGlyph);
    if (!g) return;
    font->FallbackChar = kMissingGlyph;
    font->FallbackGlyph = g;
    font->FallbackAdvanceX = g->AdvanceX;
}

// After the frame is built: any quad textured with the missing-glyph cell,
// reported once for each view it shows in.
void glyph_check_frame(int view)
{
    if (s_missing_rect < 0) return;
    const ImFont* font = ImGui::GetFont();
    const ImFontGlyph* g = font ? font->FindGlyphNoFallback(kMissingGlyph) : nullptr;
    const ImDrawData* dd = ImGui::GetDrawData();
    if (!g || !dd) return;
    for (int l = 0; l < dd->CmdListsCount; ++l) {
        const ImDrawList* list = dd->CmdLists[l];
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.uv.x != g->U0 || v.uv.y != g->V0) continue;
            if (view != s_missing_view) std::fprintf(stderr, "[tui] missing glyph drawn (view %d)\n", view);
            s_missing_view = view;
            return;
        }
    }
}
// The pointer as the window's events last placed it; the platform backend
// reads the pointer only while the window holds the keyboard focus.
ImVec2 s_pointer(-FLT_MAX, -FLT_MAX);

constexpr int kScancodeEscape = 41;
constexpr int kScancodeBackspace = 42;

bool capture_active(const LauncherModel* m) { return m->capturing || m->hotkey_capture || m->camera_capture; }

void cancel_captures(LauncherModel* m)
{
    m->capturing = 0;
    m->capture_from_pad = 0;
    m->map_all_active = 0;
    m->capture_wait_release = 0;
    m->hotkey_capture = 0;
    m->camera_capture = 0;
    controller_automap_stop();
}

bool trace_on()
{
    const char* v = std::getenv("VKDN482_SETTINGS_ACTIONS_TRACE");
    return v && *v && std::strcmp(v, "0") != 0;
}

// A picture that carries its own alpha (a 32-bit TGA) keeps it; others are keyed on their corner colour.
LauncherTexture load_pad_picture(const std::string& path)
{
    unsigned char header[18] = {};
    bool own_alpha = false;
    if (std::FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr)) {
        own_alpha = std::fread(header, 1, sizeof header, f) == sizeof header && header[16] == 32;
        std::fclose(f);
    }
    return own_alpha ? launcher_texture_load(path.c_str()) : launcher_texture_load_colorkey(path.c_str(), 24);
}

std::string img(const char* name) { return asset((std::string("assets/img/") + name).c_str()); }

void load_images(LauncherModel* m, const TolvikLauncherCGameInfo*)
{
    const LauncherSystemProfile* prof = m->profile;
    g_boxart = launcher_texture_load(asset(m->boxart_path ? m->boxart_path : "assets/img/boxart.tga").c_str());
    g_pad = load_pad_picture(img(prof && prof->pad_image ? prof->pad_image : "pad.tga"));
    if (prof && prof->pad_image_analog) g_pad_analog = launcher_texture_load(img(prof->pad_image_analog).c_str());
    if (prof && prof->pad_image_digital) g_pad_digital = launcher_texture_load(img(prof->pad_image_digital).c_str());
    const char* brand = prof ? prof->brand_image : "brand_mark.tga";
    if (brand && *brand) g_brand = launcher_texture_load(img(brand).c_str());
    if (prof && prof->wordmark_image && *prof->wordmark_image) g_wordmark = launcher_texture_load(img(prof->wordmark_image).c_str());
    if (launcher_model_pak_ports(m) > 0) {
        const char* carts[5] = {"cart_empty.tga", "cart_red.tga", "cart_blue.tga", "cart_yellow.tga", "cart_green.tga"};
        for (int i = 0; i < 5; ++i) g_cart[i] = launcher_texture_load(img(carts[i]).c_str());
        g_tpak = launcher_texture_load(img("tpak_empty.tga").c_str());
    }
    g_verdict_ok = launcher_texture_load(img("verdict_ok.tga").c_str());
    g_verdict_warn = launcher_texture_load(img("verdict_warn.tga").c_str());
    g_verdict_bad = launcher_texture_load(img("verdict_bad.tga").c_str());
    g_verdict_none = launcher_texture_load(img("verdict_none.tga").c_str());
    g_memcard = launcher_texture_load(img("memcard.tga").c_str());
    if (launcher_model_dashboard_tabbed(m)) cover_show(m);
}

void free_images()
{
    for (LauncherTexture* t : {&g_boxart, &g_pad, &g_pad_analog, &g_pad_digital, &g_brand, &g_wordmark, &g_verdict_ok,
                               &g_verdict_warn, &g_verdict_bad, &g_verdict_none, &g_memcard, &g_tpak, &g_cart[0],
                               &g_cart[1], &g_cart[2], &g_cart[3], &g_cart[4]})
        launcher_texture_free(t);
    start_thumbs_free();
    g_artwork.clear();
}

bool file_exists(const std::string& path)
{
    std::FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (f) std::fclose(f);
    return f != nullptr;
}

// The script and symbol fonts fill in what the Latin face lacks; each is
// merged only when its file ships with the program.
void merge_fallback_fonts(ImFontAtlas* fonts, float pixels)
{
    static const ImWchar kSymbols[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0, 0x25FF,
                                       0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};
    struct Merged {
        const char* file;
        const ImWchar* ranges;
    };
#ifdef IMGUI_USE_WCHAR32
    static const ImWchar kEmoji[] = {0x1F300, 0x1F5FF, 0x1F600, 0x1F64F, 0x1F680, 0x1F6FF, 0x1F900, 0x1F9FF, 0};
    const Merged merged[] = {{"assets/fonts/NotoSansJP-Subset.ttf", fonts->GetGlyphRangesJapanese()},
                             {"assets/fonts/NotoSansSymbols2-Regular.ttf", kSymbols},
                             {"assets/fonts/OpenMoji-black-glyf.ttf", kEmoji}};
#else
    // 16-bit characters cannot name the emoji planes: emoji are drawn as sprites only.
    const Merged merged[] = {{"assets/fonts/NotoSansJP-Subset.ttf", fonts->GetGlyphRangesJapanese()},
                             {"assets/fonts/NotoSansSymbols2-Regular.ttf", kSymbols}};
#endif
    for (const auto& f : merged) {
        const std::string path = asset(f.file);
        if (!file_exists(path)) continue;
        ImFontConfig cfg;
        cfg.OversampleH = cfg.OversampleV = 2;
        cfg.MergeMode = true;
        cfg.PixelSnapH = true;
        fonts->AddFontFromFileTTF(path.c_str(), pixels, &cfg, f.ranges);
    }
}

void apply_scale(const LauncherTheme& t, float scale)
{
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    const float s = scale > 0 ? scale : 1.0f;
    ImFontConfig cfg;
    cfg.OversampleH = cfg.OversampleV = 2;
    cfg.SizePixels = t.font_size * s;
    static const ImWchar kLatin[] = {0x20, 0xFF, 0x2010, 0x2027, 0};
    const std::string latin = asset("assets/fonts/LatoLatin-Regular.ttf");
    ImFont* font = nullptr;
    if (file_exists(latin)) font = io.Fonts->AddFontFromFileTTF(latin.c_str(), t.font_size * s, &cfg, kLatin);
    if (!font) font = io.Fonts->AddFontDefault(&cfg);
    merge_fallback_fonts(io.Fonts, t.font_size * s);
    glyph_check_prepare(io.Fonts, font, t.font_size * s);
    io.FontGlobalScale = 1.0f / s;
    emoji_atlas_add_glyphs(io.Fonts, font, t.font_size * s);
    io.Fonts->Build();
    glyph_check_install(font);
    emoji_atlas_copy_pixels(io.Fonts);
    launcher_imgui_rebuild_fonts();
    if (!s_emoji_reported) {
        s_emoji_reported = true;
        std::printf("[tui] color emoji backend: %s; flags: %s\n", tolvik_emoji_backend_name(),
                    tolvik_emoji_flags_available() ? "bundled sheet" : "provider");
    }
    launcher_theme_apply_style(t);
    s_fonts_scale = scale;
    if (!s_fonts_marked) {
        s_fonts_marked = true;
        launcher_boot_timing_mark("tui:fonts_built");
    }
}

bool modifier_scancode(int sc) { return sc >= 224 && sc <= 231; }

// After a button capture: the next map-all button, or the end of the capture.
void capture_done(LauncherModel* m)
{
    if (m->map_all_active) launcher_model_map_all_advance(m);
    else launcher_model_cancel_capture(m);
}

// The connected pad that drives a player: by its remembered instance, or by
// the identifier the player chose; -1 when none is connected.
int64_t player_pad(const LauncherModel* m, int p)
{
    if (m->settings.gamepad_slot[p] > 0) return m->settings.gamepad_slot[p] - 1;
    if (m->settings.source_kind[p] == 2 && m->settings.gamepad_id[p][0])
        for (int i = 0; i < g_pad_count; ++i)
            if (std::strcmp(g_pads[i].guid, m->settings.gamepad_id[p]) == 0) return g_pads[i].id;
    return -1;
}

bool pad_event(const LauncherEvent& e)
{
    return e.kind == LauncherEventKind::PadButtonDown || e.kind == LauncherEventKind::PadButtonUp ||
           e.kind == LauncherEventKind::PadAxis;
}

// A key or mouse button for the binding being captured: to the settings
// record when the game keeps its bindings there, else to the binding files.
void bind_key(LauncherModel* m, int player, int code)
{
    if (m->capture_assist || (m->settings_bindings && !(m->profile && m->profile->is_psx()))) {
        launcher_model_set_captured_key(m, code);
    } else if (m->profile && m->profile->key_slots > 1 && m->profile->is("n64")) {
        launcher_binds_set_field(m, player + 1, m->capture_button, m->capture_alt_slot, code ? 1 : 0, code ? code : -1);
    } else if (m->profile && m->profile->key_slots > 1) {
        launcher_binds_set_button_slot(m, player + 1, m->capture_button, m->capture_alt_slot, code);
    } else {
        launcher_binds_set_button(m, player + 1, m->capture_button, code);
    }
}

void bind_pad(LauncherModel* m, int player, int kind, int index, int direction)
{
    if (m->settings_bindings && !(m->profile && m->profile->is_psx())) {
        launcher_model_set_captured_pad(m, kind == 0 ? 0 : kind == 1 ? index + 1 : 100 + index * 2 + (direction < 0 ? 0 : 1));
        return;
    }
    launcher_binds_set_pad_button(m, player + 1, m->capture_button, kind, index, direction);
}

// A shortcut's controller input: an axis direction, a chord of held buttons,
// or one button (Select alone is the shortcut modifier, so it is skipped).
void complete_assist_pad(LauncherModel* m, const LauncherEvent& e)
{
    constexpr int kBack = 4;
    if (e.kind == LauncherEventKind::PadAxis) {
        if (e.value < 20000 && e.value > -20000) return;
        launcher_model_set_captured_pad(m, (e.value > 0 ? 1 : 0) + 2 * e.axis + 100);
    } else if (e.kind == LauncherEventKind::PadButtonDown && e.button >= 0 && e.button < 32) {
        const uint32_t mask = launcher_input_gamepad_button_mask(e.pad_id) | (1u << e.button);
        if (mask & (mask - 1)) {
            launcher_model_set_captured_pad(m, int(1000 + mask));
        } else if (e.button == kBack) {
            return;
        } else {
            launcher_model_set_captured_pad(m, launcher_model_assist_pad_button_capture_binding(m, m->capture_button, e.button));
        }
    } else {
        return;
    }
    launcher_model_cancel_capture(m);
}

// A key, button or axis event ends the capture the views started.
void complete_capture(LauncherModel* m, const LauncherEvent& e)
{
    const int player = std::clamp(m->config_player, 0, 7);
    const bool psx = m->profile && m->profile->is_psx();
    if (e.kind == LauncherEventKind::KeyDown && !modifier_scancode(e.scancode)) {
        // Backspace unbinds: the slot is stored empty.
        const bool unbind = e.scancode == kScancodeBackspace;
        if (e.repeat && (unbind || m->map_all_active || m->hotkey_capture)) return;
        if (m->hotkey_capture) {
            launcher_binds_set_hotkey_slot(m, m->hotkey_capture_slot, m->hotkey_chord_slot,
                                           unbind ? 0 : platform::key_from_scancode(e.scancode), e.mods);
            launcher_model_cancel_hk_capture(m);
        } else if (m->camera_capture) {
            launcher_binds_set_camera(m, m->camera_capture_slot, unbind ? 0 : e.scancode);
            launcher_model_cancel_camera_capture(m);
        } else if (m->capturing && !m->capture_from_pad) {
            bind_key(m, player, unbind ? 0 : e.scancode);
            capture_done(m);
        } else if (m->capturing && m->capture_from_pad && unbind) {
            if (m->capture_assist) launcher_model_set_captured_pad(m, 0);
            else bind_pad(m, player, 0, 0, 0);
            capture_done(m);
        }
        return;
    }
    if (e.kind == LauncherEventKind::MouseButtonDown && m->capturing && !m->capture_from_pad && !m->capture_assist &&
        m->profile && m->profile->key_slots > 1 && e.button >= 1 && e.button <= 5) {
        launcher_binds_set_button_slot(m, player + 1, m->capture_button, m->capture_alt_slot, 0x200 | e.button);
        capture_done(m);
        return;
    }
    if (!m->capturing || !m->capture_from_pad || !pad_event(e)) return;
    if (m->capture_assist) {
        complete_assist_pad(m, e);
        return;
    }
    // Only the player's own pad binds; psx waits for it to be connected.
    const int64_t pad = player_pad(m, player);
    if (pad < 0 ? psx : int64_t(e.pad_id) != pad) return;
    if (m->capture_wait_release) {
        if (e.kind != LauncherEventKind::PadButtonDown && launcher_input_gamepad_at_rest(e.pad_id))
            m->capture_wait_release = 0;
        return;
    }
    const int row = m->capture_button;
    if (e.kind == LauncherEventKind::PadAxis) {
        if (e.value < 20000 && e.value > -20000) return;
        // The sticks drive the stick rows only.
        if (psx && e.axis <= 3 && (row < 16 || row > 23)) return;
        bind_pad(m, player, 2, e.axis, e.value < 0 ? -1 : 1);
    } else if (e.kind == LauncherEventKind::PadButtonDown) {
        // The d-pad rows take their own d-pad button and nothing else does.
        constexpr int kDpadFirst = 11;
        const bool dpad_row = row >= 0 && row <= 3, dpad_button = e.button >= kDpadFirst && e.button <= kDpadFirst + 3;
        if (psx && (dpad_row ? e.button != row + kDpadFirst : dpad_button)) return;
        bind_pad(m, player, 1, e.button, 0);
    } else {
        return;
    }
    capture_done(m);
}

// While a mod commit runs a close waits for it, and events reach only the modal.
bool route_commit_event(const LauncherEvent& e)
{
    LaunchCommitState* state = s_launch_commit;
    if (!state || !state->prep.job.running) return false;
    if (e.kind == LauncherEventKind::Quit) {
        state->close_when_done = true;
        if (state->prep.job.commit_with_progress) state->prep.job.cancel_requested = true;
    }
    launcher_imgui_process(&e);
    return true;
}

void route_event(LauncherPlatform* p, LauncherModel* m, const LauncherEvent& e)
{
    if (route_commit_event(e)) return;
    if (e.kind == LauncherEventKind::Quit) p->quit_requested = true;
    if (e.kind == LauncherEventKind::MouseMotion || e.kind == LauncherEventKind::MouseButtonDown ||
        (e.kind == LauncherEventKind::Other && e.button)) {
        const float ratio = p->content_scale > 0 ? p->content_scale : 1.0f;
        s_pointer = ImVec2(e.x / ratio, e.y / ratio);
    }
    if (!capture_active(m)) {
        if (e.kind == LauncherEventKind::PadButtonDown || e.kind == LauncherEventKind::JoyButtonDown) s_pad_nav_armed = true;
        if (trace_on() && (e.kind == LauncherEventKind::KeyDown || e.kind == LauncherEventKind::KeyUp))
            std::fprintf(stderr, "[vkdn482-trace] receive type=%u key=%d scancode=%d backend_called=1\n",
                         unsigned(e.kind), e.scancode, e.scancode);
        launcher_imgui_process(&e);
        return;
    }
    // A capture holds the input: the window's widgets do not see it.
    if (e.kind == LauncherEventKind::KeyDown && e.scancode == kScancodeEscape) {
        cancel_captures(m);
        return;
    }
    complete_capture(m, e);
}

// Events held back to the next frame (see route_frame_events).
std::vector<LauncherEvent> s_held_events;

bool press_away_from_pointer(const LauncherPlatform* p, const LauncherEvent& e)
{
    if (e.kind != LauncherEventKind::MouseButtonDown) return false;
    const float ratio = p->content_scale > 0 ? p->content_scale : 1.0f;
    const ImVec2 seen = ImGui::GetIO().MousePos;
    return std::fabs(e.x / ratio - seen.x) >= 0.5f || std::fabs(e.y / ratio - seen.y) >= 0.5f;
}

// Waits for this frame's events and routes them. Dear ImGui lets a tab take a
// click only when it was already under the pointer the frame before, so a
// press that arrives together with the move onto its widget (a tap, a remote
// pointer, a scripted click) waits one frame, with everything after it, while
// the widget sees the pointer arrive; a press held back once is not held again.
void route_frame_events(LauncherPlatform* p, LauncherModel* m)
{
    std::vector<LauncherEvent> batch;
    batch.swap(s_held_events);
    const size_t held = batch.size();
    LauncherEvent e;
    if (launcher_platform_next_event(held ? 0 : 16, &e)) {
        batch.push_back(e);
        while (launcher_platform_next_event(0, &e)) batch.push_back(e);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i >= held && !capture_active(m) && press_away_from_pointer(p, batch[i])) {
            s_held_events.assign(batch.begin() + std::ptrdiff_t(i), batch.end());
            return;
        }
        route_event(p, m, batch[i]);
    }
}

}  // namespace

void launcher_pad_nav_lock_held_keys() { s_nav_lock_pending = true; }

void launcher_pad_nav_filter_held()
{
    ImGuiIO& io = ImGui::GetIO();
    bool start_held = false;
    if (io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad)
        for (int i = 0; i < g_pad_count && !start_held; ++i)
            start_held = (launcher_input_gamepad_button_mask(g_pads[i].id) >> kLauncherPadButtonStart) & 1u;
    if (s_nav_lock_pending && start_held) s_start_locked = true;
    if (!start_held) s_start_locked = false;
    s_start_pressed = start_held && !s_start_was_held && !s_start_locked;
    s_start_was_held = start_held;
    for (int i = 0; i < ImGuiNavInput_COUNT; ++i) {
        const uint32_t bit = 1u << i;
        if (s_nav_lock_pending && io.NavInputs[i] > 0) s_nav_locked |= bit;
        if (!(s_nav_locked & bit)) continue;
        if (io.NavInputs[i] > 0) io.NavInputs[i] = 0;
        else s_nav_locked &= ~bit;
    }
    s_nav_lock_pending = false;
}

bool launcher_pad_start_pressed() { return s_start_pressed; }

std::string asset(const char* name)
{
    std::string n = name ? name : "";
    for (char& c : n)
        if (c == '\\') c = '/';
    const bool absolute = (!n.empty() && n[0] == '/') ||
                          (n.size() >= 3 && std::isalpha(static_cast<unsigned char>(n[0])) && n[1] == ':' && n[2] == '/');
    if (absolute) return n;
    std::string dir = lm_exe_dir();
    if (dir.empty()) return n;
    for (char& c : dir)
        if (c == '\\') c = '/';
    if (dir.back() != '/') dir += '/';
    return dir + n;
}

int launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme& theme)
{
    launcher_boot_timing_mark("tui:backend_run:begin");
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.IniFilename = nullptr;
    s_pad_nav_armed = false;
    s_pad_nav_was_on = false;
    s_nav_lock_pending = false;
    s_nav_locked = 0;
    s_start_was_held = s_start_locked = s_start_pressed = false;
    s_fonts_scale = 0;
    s_pointer = ImVec2(-FLT_MAX, -FLT_MAX);
    s_held_events.clear();
    const char* nav_always = std::getenv("KVT_NAV_ALWAYS");
    const bool nav_visible_always = nav_always && nav_always[0] == '1';
    g_th = &theme;
    if (!launcher_imgui_init(p)) {
        ImGui::DestroyContext();
        g_th = nullptr;
        return 2;
    }
    launcher_boot_timing_mark("tui:imgui_gl_ready");
    load_images(m, nullptr);
    tolvik_moderation_load(asset("").c_str());
    if (!tolvik_emoji_flags_load(asset("assets/img/flags.png").c_str()))
        std::printf("[tui] no flag sheet at assets/img/flags.png; flags fall back to the emoji provider\n");
    launcher_boot_timing_mark("tui:textures_loaded");
    launcher_debug_init();
    LaunchCommitState commit_state;
    s_launch_commit = &commit_state;
    LauncherModCommitJob& commit_job = commit_state.prep.job;
    const char* smoke = std::getenv("KVT_SMOKE_FRAMES");
    const int budget = smoke ? std::atoi(smoke) : 0;
    int frame = 0;
    bool first_swap = false;

    for (;;) {
        if ((m->close_request || p->quit_requested) && !commit_job.running) break;
        if (!launch_commit_reap(&commit_state, m, p->quit_requested)) break;
        if (budget > 0 && frame >= budget) {
            if (commit_job.running) {
                commit_state.close_when_done = true;
            } else {
                p->quit_requested = true;
                break;
            }
        }
        ++frame;
        route_frame_events(p, m);
        launcher_platform_refresh_metrics(p);
        if (p->display_scale != s_fonts_scale || g_emoji_atlas_dirty) apply_scale(theme, p->display_scale);

        g_pad_count = launcher_input_poll(g_pads, 8, m->gyro_offered);
        launcher_binds_sync_psx_pad_sources(m, g_pads, g_pad_count);
        launcher_binds_hydrate_snes_pad_names(m, g_pads, g_pad_count);
        if (m->capture_wait_release) {
            const int player = std::clamp(m->config_player, 0, 7);
            if (launcher_input_gamepad_at_rest(uint32_t(m->gamepad_index[player]))) m->capture_wait_release = 0;
        }
        const bool nav = !capture_active(m) && !controller_automap_running() && s_pad_nav_armed;
        if (nav) io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
        else io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
        if (nav && !s_pad_nav_was_on) launcher_pad_nav_lock_held_keys();
        s_pad_nav_was_on = nav;

        if (launcher_model_launch_due(m)) launcher_model_launch_finish(m, launch_play_now(m) != 0);

        launcher_imgui_new_frame();
        launcher_pad_nav_filter_held();
        if (!ImGui::IsMousePosValid(&io.MousePos) && ImGui::IsMousePosValid(&s_pointer)) io.MousePos = s_pointer;
        if (launcher_platform_window_minimized(p)) io.DisplaySize = ImVec2(0, 0);
        ImGui::NewFrame();
        if (nav_visible_always) io.NavVisible = true;
        if (commit_job.running) {
            const ImGuiViewport* vp = ImGui::GetMainViewport();
            draw_crt_background(vp->Pos.x, vp->Pos.y, vp->Size.x, vp->Size.y);
            draw_launch_commit_modal(&commit_state);
        } else {
            draw_ui(m, theme, float(p->logical_width));
            const bool busy = ImGui::IsAnyItemActive() ||
                              ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
            if (!p->quit_requested) launch_commit_idle(&commit_state, m, busy);
        }
        ImGui::Render();
        glyph_check_frame(m->view);
        if (commit_job.start_pending) {
            if (p->quit_requested) commit_state.close_when_done = true;
            commit_job.start();
        }
        const float clear[4] = {theme.window_bg.r, theme.window_bg.g, theme.window_bg.b, theme.window_bg.a};
        launcher_imgui_render_and_clear(p, clear);
        // A scripted step waits while a held-back press has yet to reach the widgets.
        if (!commit_job.running && s_held_events.empty()) launcher_debug_step(p, m);
        launcher_platform_present(p);
        if (!first_swap) {
            first_swap = true;
            launcher_boot_timing_mark("tui:first_swap");
        }
    }

    launcher_boot_timing_mark("tui:action_requested");
    launcher_input_shutdown();
    launcher_boot_timing_mark("tui:input_closed");
    free_images();
    tolvik_emoji_flags_unload();
    launcher_imgui_shutdown();
    ImGui::DestroyContext();
    g_th = nullptr;
    launcher_boot_timing_mark("tui:backend_closed");
    // Closed over a running game: it resumes with the current selection.
    if (p->quit_requested && m->close_request == 0 && m->host_driven) {
        mod_commit_launch(m);
        m->close_request = 1;
    }
    if (p->quit_requested && m->close_request == 0) m->close_request = 2;
    s_launch_commit = nullptr;
    return m->close_request;
}
