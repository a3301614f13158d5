/*
 * Draws the two modal dialogs that settle a lobby's mod set and the game files those mods need.
 * The mods dialog gives the host a list of features to switch on and gives a guest the host's
 * plan, with downloads per row or in bulk; failures on both sides land in m->mod_error, which the
 * dialog prints below the list. The files dialog watches the local list of missing resources and
 * pops up when it grows. Both are drawn per frame and keep their wanted state outside ImGui, so a
 * popup that gave way to the file picker is reopened later.
 */
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/shell/lobby_snapshot.h"
#include "launcher/shell/lobby_views.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

// Key of the missing files as last seen, for two entries a/b/c;a/b/d;. It outlives the popup, so
// dismissing the dialog does not make the same set ask again.
std::string s_lobby_files_seen;
bool s_lobby_files_open = false;

void wrapped(const KvtColor& c, const char* text)
{
    // The wrap position is an x coordinate in the window, not a width, so the cursor's x is added
    // to keep indented text 520 wide as well.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520);
    ImGui::TextColored(kvt_v4(c), "%s", text);
    ImGui::PopTextWrapPos();
}

// Stores the provider's own error text, or a generic line when the provider, its callback or the
// text is absent, so the dialog has something to show.
void mod_failed(LauncherModel* m)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    const char* e = p && p->error ? p->error(p->user) : nullptr;
    copy_str(m->mod_error, sizeof m->mod_error, e && *e ? e : "The mod operation failed.");
}

// Lists the provider's features and, for enabled ones, their options. It reads p without a null
// check, so the caller must have made sure a provider exists.
void host_mods(LauncherModel* m, const LauncherTheme& th, const TolvikLauncherCNetplayCallbacks* t)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    const int count = p->feature_count ? p->feature_count(p->user) : 0;
    wrapped(th.text_muted, "Everyone in this lobby runs the mods you pick here.");
    int listed = 0;
    if (ImGui::BeginChild("##lobby_mod_list", ImVec2(520, 300), true)) {
        for (int i = 0; i < count && p->feature_get; ++i) {
            TolvikLauncherCModFeature f{};
            if (!p->feature_get(p->user, i, &f) || !launcher_mod_feature_listed(p, &f)) continue;
            ++listed;
            // Both ids are pushed because the rows reuse the ##en label and two packages may share
            // a feature id. The continue above comes before the pushes, so the two PopID calls
            // stay balanced.
            ImGui::PushID(f.package_id);
            ImGui::PushID(f.id);
            bool on = f.enabled != 0;
            if (ImGui::Checkbox("##en", &on)) {
                // The provider is changed first, and the room is told just when that succeeded.
                // After a refusal f.enabled keeps its value, and the next frame reads the feature
                // afresh.
                if (p->feature_enable && p->feature_enable(p->user, f.package_id, f.id, on ? 1 : 0)) {
                    if (t->room_mods_changed) t->room_mods_changed(t->user);
                    if (on) prompt_missing_mod_resources(m, f.package_id, f.id, 0);
                    // f is this frame's copy; updating it makes the option rows below appear or
                    // vanish at once instead of a frame later.
                    f.enabled = on ? 1 : 0;
                } else {
                    mod_failed(m);
                }
            }
            ImGui::SameLine();
            TolvikLauncherCModDiagnostic d{};
            if (p->diagnostic_count && p->diagnostic_get && p->diagnostic_count(p->user, f.package_id, f.id) > 0 &&
                p->diagnostic_get(p->user, f.package_id, f.id, 0, &d)) {
                ImGui::TextColored(kvt_v4(th.warning), "!");
                if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", d.message);
                ImGui::SameLine();
            }
            ImGui::TextUnformatted(f.name);
            if (f.package_version[0] || f.package_name[0]) {
                ImGui::SameLine();
                ImGui::TextColored(kvt_v4(th.text_muted), "(%s %s)", f.package_name[0] ? f.package_name : f.package_id,
                                   f.package_version);
            }
            if (f.enabled && f.option_count > 0 && p->feature_option_get) {
                ImGui::Indent();
                for (int k = 0; k < f.option_count; ++k) {
                    TolvikLauncherCModOption o{};
                    if (p->feature_option_get(p->user, f.package_id, f.id, k, &o)) draw_mod_feature_option(m, f, o);
                }
                ImGui::Unindent();
            }
            ImGui::Separator();
            ImGui::PopID();
            ImGui::PopID();
        }
        if (!listed)
            ImGui::TextColored(kvt_v4(th.text_muted), "%s",
                               launcher_mod_listed_feature_count(p) > 0 ? "No mods enabled \xE2\x80\x94 vanilla match."
                                                                        : "No mod features installed.");
    }
    ImGui::EndChild();
}

// Paints a download glyph in a square of side s with its top left at p. With s = 20 the shaft runs
// from y 4 to 13, the head from 10 to 14.4, overlapping the shaft, and the base line sits at 16.4.
// It adds no ImGui item, so the caller supplies the hit area.
void download_arrow(ImDrawList* dl, ImVec2 p, float s, ImU32 c)
{
    const float cx = p.x + s / 2;
    dl->AddLine(ImVec2(cx, p.y + s * 0.2f), ImVec2(cx, p.y + s * 0.65f), c, 1.5f);
    dl->AddTriangleFilled(ImVec2(cx - s * 0.22f, p.y + s * 0.5f), ImVec2(cx + s * 0.22f, p.y + s * 0.5f),
                          ImVec2(cx, p.y + s * 0.72f), c);
    dl->AddLine(ImVec2(p.x + s * 0.2f, p.y + s * 0.82f), ImVec2(p.x + s * 0.8f, p.y + s * 0.82f), c, 1.5f);
}

// Shows the host's plan and the guest's download controls. Absent callbacks count as an empty
// plan, nothing missing and no bulk download running (-1), but as downloads supported.
void guest_mods(LauncherModel* m, const LauncherTheme& th, const TolvikLauncherCNetplayCallbacks* t)
{
    wrapped(th.text_muted, "The host picks this lobby's mods. You will run this set when the match starts.");
    const int plans = t->mod_plan_count ? t->mod_plan_count(t->user) : 0;
    const int missing = t->mod_plan_missing ? t->mod_plan_missing(t->user) : 0;
    const int progress = t->mod_download_progress ? t->mod_download_progress(t->user) : -1;
    const bool supported = t->mod_download_supported ? t->mod_download_supported(t->user) != 0 : true;
    bool other_dump = false;
    if (ImGui::BeginChild("##lobby_plan_list", ImVec2(520, 260), true)) {
        for (int i = 0; i < plans && t->mod_plan_get; ++i) {
            TolvikLauncherCLobbyPlanEntry e{};
            if (!t->mod_plan_get(t->user, i, &e)) continue;
            // A callback filled these fixed buffers, so the last byte of each is set to zero
            // before strstr, strchr and the %s formats read them.
            e.package_id[sizeof e.package_id - 1] = e.name[sizeof e.name - 1] = e.status[sizeof e.status - 1] = 0;
            e.version[sizeof e.version - 1] = e.host_commands[sizeof e.host_commands - 1] = 0;
            if (e.installed && !launcher_mod_package_listed(m->mod_provider, e.package_id)) continue;
            if (!e.installed && std::strstr(e.status, "image")) other_dump = true;
            ImGui::PushID(i);
            const float row_top = ImGui::GetCursorPosY();
            if (e.installed) ImGui::TextColored(kvt_v4(th.success), "OK");
            else ImGui::TextColored(kvt_v4(th.warning), "--");
            ImGui::SameLine();
            ImGui::TextUnformatted(e.name);
            // -2 is a failed download and 0 to 99 a percentage. Other values draw the arrow, and
            // so does -2, which lets a failed row be tried again.
            const int state = t->mod_download_state ? t->mod_download_state(t->user, i) : -1;
            const char* word = state == -2 ? "download failed" : e.status[0] ? e.status : e.installed ? "" : "not installed";
            ImGui::TextColored(kvt_v4(th.text_muted), "%s%s%s%s", e.version, *word ? "  \xE2\x80\x94 " : "", word,
                               e.builtin ? "  [built-in]" : "");
            const float cell = ImGui::GetTextLineHeight() + 4;
            const float x_end = ImGui::GetWindowContentRegionMax().x;
            // The download cell belongs at the right end of the row's first line but is drawn
            // after the text, so the cursor jumps up there and then returns to back for the
            // command lines.
            const ImVec2 back = ImGui::GetCursorPos();
            ImGui::SetCursorPos(ImVec2(x_end - cell, row_top));
            if (state >= 0 && state <= 99) {
                ImGui::ProgressBar(float(state) / 100.0f, ImVec2(cell, cell), "");
                if (ImGui::IsItemHovered()) ImGui::SetTooltip("Downloading\xE2\x80\xA6 %d%%", state);
            } else {
                const ImVec2 p = ImGui::GetCursorScreenPos();
                ImDrawList* dl = ImGui::GetWindowDrawList();
                if (supported) {
                    const bool click = ImGui::InvisibleButton("##get", ImVec2(cell, cell));
                    const bool hovered = ImGui::IsItemHovered();
                    if (hovered) dl->AddRectFilled(p, ImVec2(p.x + cell, p.y + cell), kvt_u32(th.accent, 0.14f), 3);
                    download_arrow(dl, p, cell, kvt_u32(hovered ? th.accent : th.text));
                    if (hovered)
                        ImGui::SetTooltip(e.installed ? "Get %s %s from the host again (replaces your copy \xE2\x80\x94 use this "
                                                        "if the mod is not working)"
                                                      : "Download %s %s from the host",
                                          e.name, e.version);
                    if (click) {
                        // 0 means started and clears the old error, -2 means another download is
                        // running, and other results, including -1 for an absent callback, count
                        // as a plain failure.
                        const int res = t->mod_download_start ? t->mod_download_start(t->user, i) : -1;
                        if (res == 0) m->mod_error[0] = 0;
                        else if (res == -2)
                            std::snprintf(m->mod_error, sizeof m->mod_error,
                                          "Already downloading \xE2\x80\x94 let it finish, then get %s.", e.name);
                        else std::snprintf(m->mod_error, sizeof m->mod_error, "Could not start the download for %s.", e.name);
                    }
                } else {
                    ImGui::Dummy(ImVec2(cell, cell));
                    download_arrow(dl, p, cell, kvt_u32(th.text_muted, 0.45f));
                    if (ImGui::IsItemHovered())
                        ImGui::SetTooltip("%s %s cannot be downloaded from the host in this build", e.name, e.version);
                }
            }
            ImGui::SetCursorPos(back);
            // Walks newline-separated commands without copying them. Three lines of which the
            // middle one is empty, a, nothing and b, give n = 1, 0, 1, and the empty one is not
            // drawn. The print is limited to n because the text does not end at the newline.
            for (const char* c = e.host_commands; *c;) {
                const char* nl = std::strchr(c, '\n');
                const int n = nl ? int(nl - c) : int(std::strlen(c));
                if (n > 0) {
                    ImGui::Indent();
                    ImGui::TextColored(kvt_v4(th.text_muted), "host runs: %.*s", n, c);
                    ImGui::Unindent();
                }
                c += n + (nl ? 1 : 0);
            }
            ImGui::Separator();
            ImGui::PopID();
        }
        if (plans == 0) ImGui::TextColored(kvt_v4(th.text_muted), "The host has not enabled any mods \xE2\x80\x94 vanilla match.");
    }
    ImGui::EndChild();
    if (missing <= 0) {
        if (plans > 0) wrapped(th.success, "You have every mod this lobby needs.");
    } else {
        char text[400];
        std::snprintf(text, sizeof text, "%d mod(s) unavailable. The match cannot start until they are.", missing);
        wrapped(th.warning, text);
        if (other_dump)
            wrapped(th.warning, "One or more mods target a different dump of this game than yours. Downloading will not "
                                "help \xE2\x80\x94 the host and you need the same disc image.");
        if (supported) {
            std::snprintf(text, sizeof text,
                          "Download All fetches the %d missing mod(s) one after another; the arrow beside a row fetches "
                          "just that one. Downloading runs the host's code on your machine \xE2\x80\x94 only accept mods "
                          "from a host you trust.",
                          missing);
            wrapped(th.text_muted, text);
            // 0 to 99 means a bulk download is under way and shows a bar with Cancel; a negative
            // value or 100 and up counts as idle and offers the button.
            if (progress > 99 || progress < 0) {
                if (ImGui::Button(missing == 1 ? "Download" : "Download All", ImVec2(200, 0))) {
                    if (t->mod_download_all && t->mod_download_all(t->user) == 0) m->mod_error[0] = 0;
                    else
                        copy_str(m->mod_error, sizeof m->mod_error,
                                 "The download did not start. Leave and re-join to be offered these mods, or install "
                                 "them yourself.");
                }
            } else {
                ImGui::ProgressBar(float(progress) / 100.0f, ImVec2(320, 0));
                ImGui::SameLine();
                if (ImGui::Button("Cancel", ImVec2(100, 0)) && t->mod_download_cancel) t->mod_download_cancel(t->user);
            }
        } else {
            wrapped(th.text_muted, "This build cannot download mods from the host yet. Install them yourself to play. You "
                                   "can stay in the lobby \xE2\x80\x94 the match simply will not start until every "
                                   "player has them.");
        }
        char error[256] = {};
        if (t->mod_transfer_error && t->mod_transfer_error(t->user, error, sizeof error) && error[0]) {
            error[sizeof error - 1] = 0;
            std::snprintf(text, sizeof text, "Transfer failed: %s", error);
            wrapped(th.warning, text);
        }
    }
}

}  // namespace

void draw_lobby_mods_dialog(LauncherModel* m, const LauncherTheme& th)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t || !m->mod_provider) return;
    // mods_open is the lasting wish and the popup follows it, so the dialog comes back by itself
    // once the file picker has closed.
    if (m->room.mods_open && !g_picker.open && !ImGui::IsPopupOpen("Lobby Mods")) ImGui::OpenPopup("Lobby Mods");
    bool open = true;
    // After a click on the title bar's close button ImGui returns false with open cleared.
    // mods_open has to drop as well, or the next frame would open the dialog again. EndPopup must
    // not be called on this path.
    if (!ImGui::BeginPopupModal("Lobby Mods", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        if (!open) m->room.mods_open = 0;
        return;
    }
    if (t->room_is_host && t->room_is_host(t->user)) host_mods(m, th, t);
    else guest_mods(m, th, t);
    if (m->mod_error[0]) wrapped(th.warning, m->mod_error);
    if (ImGui::Button("Close", ImVec2(120, 0))) {
        m->room.mods_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void draw_lobby_files_dialog(LauncherModel* m, const LauncherTheme& th, bool local_game_missing)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    // Gives way to the mods dialog and to the prompt for the game itself. Returning before the key
    // is compared leaves s_lobby_files_seen as it was, so files that became necessary meanwhile
    // still raise the prompt afterwards.
    if (!t || (m->room.mods_open && m->mod_provider) || local_game_missing) return;
    const std::vector<LobbyMissingFile> files = lobby_local_missing_files(m, t);
    std::string key;
    for (const LobbyMissingFile& f : files) key += f.package_id + "/" + f.feature_id + "/" + f.resource.id + ";";
    // The test below compares the length of the whole key, not the number of files: going from
    // a/b/c; (6 characters) to a/b/c;a/b/d; (12) opens the dialog. The key is stored in either
    // case, so a file that goes away and comes back counts as growth.
    if (key != s_lobby_files_seen) {
        // A grown set asks again; a shrunk or equally long one does not.
        if (key.size() > s_lobby_files_seen.size()) s_lobby_files_open = true;
        s_lobby_files_seen = key;
    }
    const char* id = "Mod files needed";
    // BeginPopupModal gets this flag as its open state, so clearing it also closes a popup that is
    // still up when the last file has been found.
    if (files.empty()) s_lobby_files_open = false;
    else if (s_lobby_files_open && !g_picker.open && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    if (!ImGui::BeginPopupModal(id, &s_lobby_files_open, ImGuiWindowFlags_AlwaysAutoResize)) return;
    const bool host = t->room_is_host && t->room_is_host(t->user);
    wrapped(th.text, host ? "Mods enabled for this lobby use files from your own copy of other games. Select them before "
                            "you start the match."
                          : "The host enabled mods that use files from your own copy of other games. Select them so the "
                            "match can start.");
    ImGui::Spacing();
    for (const LobbyMissingFile& f : files) {
        const std::string row = f.package_id + "/" + f.feature_id + "/" + f.resource.id;
        ImGui::PushID(row.c_str());
        ImGui::Separator();
        ImGui::TextUnformatted(f.resource.label);
        ImGui::SameLine();
        ImGui::TextColored(kvt_v4(th.text_muted), "(%s)", f.package_name.c_str());
        if (f.resource.description[0]) wrapped(th.text_muted, f.resource.description);
        wrapped(th.warning, f.resource.status[0] ? f.resource.status : "Not selected");
        if (ImGui::Button(f.resource.path[0] ? "Change file" : "Select file"))
            pick_mod_feature_resource(m, f.package_id.c_str(), f.feature_id.c_str(), f.resource, nullptr);
        ImGui::PopID();
    }
    ImGui::Separator();
    ImGui::Spacing();
    if (ImGui::Button("Later", ImVec2(120, 0))) {
        // Without this the popup would be reopened from the flag on the next frame.
        s_lobby_files_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
