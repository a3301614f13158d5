/*
 * Draws the launcher's whole window anew on every call of draw_ui: backdrop, header, a body pane,
 * footer, then the dialogs. The number in m->view ties these parts together, since the header and
 * footer buttons change it through launcher_model_set_view and draw_ui, header and footer all
 * branch on it. Launching goes through play_area, which asks the model whether play is possible
 * and, when the button is disabled, shows the text from play_disabled_reason. Settings are read
 * from the model on each pass and changed by calls on it, so widgets keep no copy between frames.
 */
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/model_settings.h"
#include "launcher/shell/emoji.h"
#include "launcher/shell/lobby_views.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/netplay_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

// The line breaks are placed by hand because an ImGui tooltip set with SetTooltip does not wrap by
// itself.
constexpr const char* kReplayTooltip =
    "Record this session from power-on until you quit, or stop\nwith the replay hotkey (F12 by default). Files go "
    "to\nsaves/replays in the\ngame folder. Only for this launch: it is not remembered.\n\nRecorded: Player 1's pad, "
    "the memory cards at boot and the\nsettings that change game timing.\nNot recorded: Player 2 (port 2 gets no "
    "input while\nrecording).\nNeeds a pad or the keyboard in port 1: with a mouse, neGcon\nor GunCon in either port, "
    "nothing is recorded.\n\nThe replay plays on this build for Windows, Linux and\nmacOS, with the same disc file and "
    "BIOS. A later build may\nnot stay in sync with it: record again on that build.\n\nWhile it records, save states "
    "and rewind are off, and\noverlays run interpreted, so some games run slower.";

// An empty noun counts as unset, so messages such as "Select a valid %s first" never end up with a
// gap in them.
const char* media_noun(const LauncherModel* m) { return m->media_noun && *m->media_noun ? m->media_noun : "ROM"; }

// Unset, empty and exactly "0" mean off; any other value, even "false" or "00", turns the trace
// on.
bool trace_on()
{
    const char* v = std::getenv("VKDN482_SETTINGS_ACTIONS_TRACE");
    return v && *v && std::strcmp(v, "0") != 0;
}

// The room's title says which mods the match runs with.
std::string lobby_title(const LauncherModel* m)
{
    // Without a provider the title is plain "LOBBY"; a provider that lists nothing gives the
    // vanilla title instead.
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!p) return launcher_i18n_text("LOBBY");
    int listed = 0;
    std::string first;
    // Both callbacks are optional. If either is null the count stays 0 and the loop, which calls
    // feature_get unchecked, never runs.
    const int n = p->feature_count && p->feature_get ? p->feature_count(p->user) : 0;
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModFeature f{};
        if (!p->feature_get(p->user, i, &f) || !launcher_mod_feature_listed(p, &f)) continue;
        // Only the first listed name is kept, copied into a std::string that outlives f; later
        // ones just raise the count. Three listed features therefore read as the first name
        // followed by "+2 more".
        if (listed++ == 0) first = f.name;
    }
    char buf[256];
    if (listed == 0) return launcher_i18n_text("Mods: vanilla match");
    // The translated text is used as the format string, so a translation must keep the same
    // placeholders in the same order. A long name is cut to fit buf.
    if (listed == 1) std::snprintf(buf, sizeof buf, launcher_i18n_text("Mods: %s"), first.c_str());
    else std::snprintf(buf, sizeof buf, launcher_i18n_text("Mods: %s +%d more"), first.c_str(), listed - 1);
    return buf;
}

// Lays out logo, title and top-right buttons by moving the cursor by hand, so each section has to
// restore the position that the next one relies on.
void header(LauncherModel* m, const LauncherTheme& t)
{
    const float top = ImGui::GetCursorPosY();
    // Height of the title group worked out before it is drawn, so that the logo can be centred
    // against it: one line at 1.55 scale, the spacing, and one normal line.
    const float title_block = 1.55f * ImGui::GetFontSize() + ImGui::GetStyle().ItemSpacing.y + ImGui::GetTextLineHeight();
    if (g_brand.id && g_brand.height > 0) {
        // The logo is fitted into a box, 44 by 33 by default. A profile's own image gets a height
        // of 32 and a width from its aspect ratio, capped at 130: 200x50 gives 128x32, while
        // 400x50 hits the cap and shrinks to 130x16.25.
        float bw = 44, bh = 33;
        if (m->profile && m->profile->brand_image) {
            bh = 32;
            bw = std::min(130.0f, float(g_brand.width) * 32.0f / float(g_brand.height));
        }
        const float s = std::min(bw / float(g_brand.width), bh / float(g_brand.height));
        const ImVec2 size(s * float(g_brand.width), s * float(g_brand.height));
        ImGui::SetCursorPosY(top + (title_block - size.y) / 2);
        ImGui::Image(reinterpret_cast<ImTextureID>(uintptr_t(g_brand.id)), size);
        ImGui::SameLine(0, 12);
        // The logo was moved down to centre it; going back to top keeps the title from starting at
        // the logo's offset.
        ImGui::SetCursorPosY(top);
    }
    ImGui::BeginGroup();
    ImGui::SetWindowFontScale(1.55f);
    ImGui::TextUnformatted(m->title ? m->title : "(null)");
    ImGui::SetWindowFontScale(1.0f);
    if (g_wordmark.id) {
        ImGui::Dummy(ImVec2(0, 2));
        image_fit_centered(g_wordmark, 240, 20, 240);
    } else if (m->system_name && *m->system_name) {
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", m->system_name);
    }
    ImGui::EndGroup();
    // Saved now because placing the buttons moves the cursor back up.
    const float bottom = ImGui::GetCursorPosY();

    // Top-bar buttons, right-aligned.
    const float right = ImGui::GetWindowContentRegionMax().x;
    const ImVec2 bsize(110, 34);
    auto button_at = [&](float x, const char* label) {
        ImGui::SetCursorPos(ImVec2(x, top + 6));
        return ImGui::Button(launcher_i18n_text(label), bsize);
    };
    if (m->view == 0) {
        struct Btn {
            const char* label;
            int view;
        };
        // Four slots cover Settings plus the three optional buttons. Another button needs a larger
        // array.
        Btn buttons[4];
        int n = 0;
        buttons[n++] = {"Settings", 1};
        const bool mods = m->mod_provider != nullptr;
        if (mods) buttons[n++] = {"Mods", 4};
        if (m->assist_tools_present) buttons[n++] = {"Assist Tools", 5};
        if (m->credits_text) buttons[n++] = {"Credits", 6};
        // Buttons are 110 wide with gaps of 6, hence the step of 116. Three of them take 2*6 +
        // 3*110 = 342, so the row starts 342 left of the right edge.
        float x = right - (float(n - 1) * 6 + float(n) * 110);
        for (int i = 0; i < n; ++i, x += 116) {
            const bool disabled = buttons[i].view == 4 && !launcher_model_can_open_mods(m);
            if (disabled) ImGui::BeginDisabled();
            if (button_at(x, buttons[i].label)) launcher_model_set_view(m, buttons[i].view);
            if (disabled) {
                ImGui::EndDisabled();
                // Disabled items do not report hovering unless this flag is given. The check comes
                // after EndDisabled, so the tooltip is not dimmed with the button.
                if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                    ImGui::SetTooltip("%s", launcher_i18n_text("Please select a valid game disc first."));
            }
        }
    } else if (m->view == 7) {
        // In the lobby the title takes the place of the Back button, so the header offers no way
        // to change view there.
        const std::string title = lobby_title(m);
        const ImVec2 size = ImGui::CalcTextSize(title.c_str());
        ImGui::SetCursorPos(ImVec2(right - size.x, top + (34 - size.y) / 2));
        ImGui::TextColored(kvt_v4(t.eyebrow), "%s", title.c_str());
    } else {
        if ((m->view == 3 || m->view == 8) && m->netplay_enabled) {
            const char* name = np_display_name(m);
            char shown[96];
            emoji_display(name[0] ? name : launcher_i18n_text("Set player name"), shown, sizeof shown);
            ImGui::SetCursorPos(ImVec2(right - 110 - 170 - 6, top + 6));
            // The label is the player's own name, so the extra ID scope keeps a name equal to
            // another button's label from clashing with that button.
            ImGui::PushID("player_name_button");
            if (ImGui::Button(shown, ImVec2(170, 34))) np_open_name_dialog(name);
            ImGui::PopID();
        }
        // Back climbs one level: views 3 and 9 return to the netplay mode page (8), and the rest,
        // 8 included, return to the dashboard (0).
        if (button_at(right - 110, "< Back")) launcher_model_set_view(m, (m->view == 3 || m->view == 9) ? 8 : 0);
    }
    // Continue below whichever reaches lower, the title group or the buttons, which end at 6 + 34
    // = 40.
    ImGui::SetCursorPosY(std::max(bottom, top + 40));

    // The glowing divider under the header.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    // Three rectangles, from the largest and faintest to the smallest and strongest, overlap into
    // a soft glow. They span only the left half, where the line drawn next is brightest.
    for (int i = 0; i < 3; ++i) {
        const float grow = 6.0f - 2.0f * float(i);
        const float alpha = i == 0 ? t.eyebrow.a / 60 : i == 1 ? t.eyebrow.a / 30 : t.eyebrow.a * 0.05f;
        dl->AddRectFilled(ImVec2(p.x - grow, p.y - grow), ImVec2(p.x + w / 2 + grow, p.y + 2 + grow),
                          kvt_u32({t.eyebrow.r, t.eyebrow.g, t.eyebrow.b, alpha}), 1);
    }
    dl->AddRectFilledMultiColor(p, ImVec2(p.x + w, p.y + 2), kvt_u32(t.eyebrow, 0.9f), kvt_u32(t.eyebrow, 0.15f),
                                kvt_u32(t.eyebrow, 0.15f), kvt_u32(t.eyebrow, 0.9f));
    // Draw list calls take up no layout space, so this reserves the line's height.
    ImGui::Dummy(ImVec2(w, 2));
}

// Draws the right side of the footer: an optional quit or netplay button and the play button. It
// also handles the keys that bring focus back to play.
void play_area(LauncherModel* m, const LauncherTheme&)
{
    const ImGuiIO& io = ImGui::GetIO();
    bool rehome = false;
    // Focus is only pulled back while nothing else can want the key: Backspace must still edit
    // text, and cancel must still reach an open popup.
    if (!io.WantTextInput && !ImGui::IsAnyItemActive() &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) {
        // A down duration of 0 holds only on the frame the button goes down, so holding cancel
        // does not grab focus repeatedly. The false passed for Backspace likewise turns key repeat
        // off.
        const bool pad = (io.NavInputs[ImGuiNavInput_Cancel] > 0 && io.NavInputsDownDuration[ImGuiNavInput_Cancel] == 0) ||
                         launcher_pad_start_pressed();
        rehome = pad || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false);
    }
    const float right = ImGui::GetWindowContentRegionMax().x;
    const float y = ImGui::GetCursorPosY();
    const bool host_driven = m->host_driven != 0;
    // A host-driven session shows QUIT GAME on every view that gets here, and it takes the slot
    // from NETPLAY, which is limited to views 0 to 2.
    if (host_driven || (m->netplay_enabled && m->view <= 2)) {
        ImGui::SetCursorPos(ImVec2(right - 210 - 12 - 170, y));
        if (host_driven) {
            if (ImGui::Button(launcher_i18n_text("QUIT GAME"), ImVec2(170, 46))) m->close_request = 2;
        } else if (ImGui::Button(launcher_i18n_text("NETPLAY"), ImVec2(170, 46))) {
            launcher_model_set_view(m, 8);
        }
    }
    // The netplay mode page has no play button, but the quit button above has already been drawn
    // for it.
    if (m->view == 8) return;
    ImGui::SetCursorPos(ImVec2(right - 210, y));
    const bool announced = launcher_model_launch_announced(m);
    const bool bios_blocks = launcher_model_bios_blocks_play(m);
    // A BIOS problem leaves the button clickable on purpose, because the click then opens the BIOS
    // prompt. An announced launch disables it in every case, which prevents a second request.
    const bool enabled = (launcher_model_can_launch(m) || bios_blocks) && !announced;
    const char* label = announced ? "Launching..." : host_driven ? "RESUME" : "PLAY";
    // SetKeyboardFocusHere aims at the next widget submitted, so nothing may be inserted between
    // these calls and neon_cta.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    if (rehome) {
        ImGui::SetKeyboardFocusHere();
        ImGui::GetIO().NavVisible = true;
    }
    if (neon_cta("##play", launcher_i18n_text(label), ImVec2(210, 46), enabled, false)) {
        // The BIOS test comes first, so neither resuming nor launching can bypass the prompt.
        if (bios_blocks) launcher_model_bios_play_prompt(m);
        else if (host_driven) launch_play_now(m);
        else launcher_model_launch_request(m);
    }
    ImGui::SetItemDefaultFocus();
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        const std::string reason = play_disabled_reason(m);
        if (!reason.empty()) {
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
            ImGui::TextUnformatted(reason.c_str());
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    }
    // Printing is tied to key presses, otherwise an enabled trace would write a line every frame.
    // Since io is a reference, nav_visible already includes the change made above.
    if (trace_on() && (rehome || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space))))
        std::fprintf(stderr, "[vkdn482-trace] play rehome=%d nav_visible=%d enabled=%d announced=%d\n", rehome ? 1 : 0,
                     io.NavVisible ? 1 : 0, enabled ? 1 : 0, announced ? 1 : 0);
}

void footer(LauncherModel* m, const LauncherTheme& t)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    dl->AddRectFilledMultiColor(p, ImVec2(p.x + w, p.y + 1.5f), kvt_u32(t.border, 0.2f), kvt_u32(t.eyebrow, 0.7f),
                                kvt_u32(t.eyebrow, 0.7f), kvt_u32(t.border, 0.2f));
    const float row_y = ImGui::GetCursorPosY() + 23.75f - ImGui::GetStyle().ItemSpacing.y;
    ImGui::SetCursorPosY(row_y);
    const float x0 = ImGui::GetCursorPosX();
    if (m->view == 1 && launcher_model_can_restore_defaults(m)) {
        ImGui::SetCursorPos(ImVec2(x0, row_y + 6));
        if (ImGui::Button(launcher_i18n_text("Restore Defaults"), ImVec2(150, 34)))
            launcher_model_request_restore_defaults(m);
    }
    if (m->view == 0) {
        // Centres the checkbox on the 46-high play button that shares this row.
        ImGui::SetCursorPos(ImVec2(x0, row_y + (46 - ImGui::GetFrameHeight()) / 2));
        // The checkbox flips only this local copy. The tick follows the model's setting, which is
        // read again on the next frame.
        bool skip = m->settings.skip_launcher != 0;
        if (ImGui::Checkbox(launcher_i18n_text("Skip launcher on boot"), &skip)) launcher_model_request_skip_toggle(m);
        if (m->record_replay_offered) {
            ImGui::SameLine(0, 18);
            bool record = m->settings.record_replay != 0;
            if (ImGui::Checkbox(launcher_i18n_text("Record replay"), &record)) launcher_model_toggle_record_replay(m);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text(kReplayTooltip));
        }
    }
    // The controls on the left moved the cursor down, so the row is restored before the right side
    // is drawn.
    ImGui::SetCursorPosY(row_y);
    // Views 3 and 7 bring their own footers, so the play button and its focus keys do not exist
    // there.
    if (m->view == 3) draw_netplay_footer(m, t, ImGui::GetContentRegionAvail().x);
    else if (m->view == 7) draw_lobby_footer(m, t, ImGui::GetContentRegionAvail().x);
    else play_area(m, t);
}

}  // namespace

// Returns the first reason that applies, so the order of the checks sets their priority: with no
// file chosen and a job running, the user is told to select a file, not to wait.
std::string play_disabled_reason(LauncherModel* m)
{
    char buf[2300];
    const char* noun = media_noun(m);
    if (m->bios_file_label && launcher_model_bios_missing(m)) {
        std::snprintf(buf, sizeof buf, launcher_i18n_text("Select the %s first"), m->bios_file_label);
        return buf;
    }
    if (launcher_model_bios_applies(m) && !m->bios_ok)
        return launcher_i18n_text(launcher_model_bundled_bios_offered(m)
                                      ? "Select a valid BIOS first (or Use OpenBIOS when this build allows it)."
                                      : "Select a valid BIOS first.");
    // A size text of "--" is treated the same as having no file at all.
    if (!m->has_file || std::strcmp(m->file_size_text, "--") == 0) {
        std::snprintf(buf, sizeof buf, launcher_i18n_text("Select a valid %s first"), noun);
        return buf;
    }
    // The disc verdict matters only for profiles that need a disc; for others, verdicts 0 and 3
    // are ignored here.
    const bool needs_verified = m->profile && m->profile->needs_disc();
    if (needs_verified && (m->disc_verdict == 3 || m->disc_verdict == 0)) {
        std::snprintf(buf, sizeof buf, launcher_i18n_text("Select a verified %s first"), noun);
        return buf;
    }
    if (m->job_running) return launcher_i18n_text("Wait for the current setup job to finish");
    // The report follows the headline on its own line, and snprintf cuts the pair if it exceeds
    // buf.
    if (m->file_report[0]) {
        char headline[64] = {};
        launcher_model_rom_headline(m, headline, sizeof headline);
        std::snprintf(buf, sizeof buf, "%s\n%s", headline, m->file_report);
        return buf;
    }
    // Fallback when no check above matched, so the result is still a usable message.
    std::snprintf(buf, sizeof buf, launcher_i18n_text("Select a valid %s first"), noun);
    return buf;
}

// Takes its colours from the global theme g_th, not from the theme passed to draw_ui, and paints
// nothing until that pointer is set.
void draw_crt_background(float x, float y, float w, float h)
{
    if (!g_th) return;
    const LauncherTheme& t = *g_th;
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    // Two gradients meet 42% of the way down, at 420 for a height of 1000: window colour at the
    // top, panel colour at the seam, window colour again at the bottom.
    const float split = y + h * 0.42f;
    const uint32_t win = kvt_u32(t.window_bg), panel = kvt_u32(t.panel_bg);
    dl->AddRectFilledMultiColor(ImVec2(x, y), ImVec2(x + w, split), win, win, panel, panel);
    dl->AddRectFilledMultiColor(ImVec2(x, split), ImVec2(x + w, y + h), panel, panel, win, win);
    // The end colour is the accent with zero alpha instead of transparent black, so the 90-pixel
    // glow fades without darkening.
    const uint32_t glow = kvt_u32(t.accent, 0.1f), clear = kvt_u32({t.accent.r, t.accent.g, t.accent.b, 0});
    dl->AddRectFilledMultiColor(ImVec2(x, y), ImVec2(x + w, y + 90), glow, glow, clear, clear);
    if (t.scanlines) {
        // Scanlines go to the foreground list so that they cover windows and dialogs too. One line
        // every 3 pixels means 300 lines for a height of 900.
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        for (float ly = y; ly < y + h; ly += 3) fg->AddLine(ImVec2(x, ly), ImVec2(x + w, ly), kvt_u32(t.shadow), 1);
    }
}

void draw_ui(LauncherModel* m, const LauncherTheme& t, float logical_width)
{
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    draw_crt_background(vp->Pos.x, vp->Pos.y, vp->Size.x, vp->Size.y);
    // The window must be see-through, or it would hide the backdrop in the background draw list.
    // Begin consumes the colour, so it can be popped straight after.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleColor();
    lobby_follow_room(m);
    header(m, t);

    // Keeps 92 pixels for the footer: 600 available leaves a body of 508. With 150 available the
    // body stays at 80, not 58, and the footer is pushed down.
    const float body_h = std::max(80.0f, ImGui::GetContentRegionAvail().y - 92);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    if (ImGui::BeginChild("body", ImVec2(0, body_h), false)) {
        switch (m->view) {
        case 0:
            draw_dashboard(m, t, logical_width);
            break;
        case 1:
            draw_settings(m, t);
            break;
        case 2:
            draw_controller_page(m, t);
            break;
        case 3:
            draw_netplay(m, t);
            break;
        case 4:
            draw_mods_page(m, t);
            break;
        case 5:
            draw_assist_tools_page(m, t);
            break;
        case 8:
            draw_netplay_mode_page(m, t);
            break;
        case 9:
            draw_netplay_sign_in(m, t);
            break;
        case 7:
            draw_lobby(m, t);
            break;
        case 6:
            if (ImGui::BeginChild("credits_page", ImVec2(0, 0), true)) {
                eyebrow_tracked(launcher_i18n_text("CREDITS"));
                ImGui::PushTextWrapPos(0);
                ImGui::TextUnformatted(m->credits_text ? m->credits_text
                                                       : launcher_i18n_text("Credits have not been supplied for this title."));
                ImGui::PopTextWrapPos();
            }
            ImGui::EndChild();
            break;
        // An unknown view leaves the body empty, while the header still offers Back to the
        // dashboard.
        default:
            break;
        }
        // One-shot request: the flag is cleared before scrolling, so the user can scroll away
        // afterwards. This has to run inside the body child, because the window position and
        // scroll calls act on the current window.
        if (g_disc_note_reveal) {
            g_disc_note_reveal = false;
            const float top = ImGui::GetWindowPos().y, bottom = top + ImGui::GetWindowHeight();
            const float d = launcher_model_scroll_into_view(g_disc_note_top, g_disc_note_bottom, top, bottom, 10);
            if (d != 0) ImGui::SetScrollY(ImGui::GetScrollY() + d);
        }
    }
    // ImGui requires EndChild even when BeginChild returned false, so it stays outside the if.
    ImGui::EndChild();
    ImGui::PopStyleColor();
    footer(m, t);
    // Dialogs are submitted after the body child is closed and whatever the view is, so they do
    // not depend on which page is showing.
    draw_setup_wizard_modal(m, t);
    draw_dialogs(m, t);
    draw_netplay_dialogs(m, t);
    ImGui::End();
}
