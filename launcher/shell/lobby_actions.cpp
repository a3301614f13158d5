/*
 * Carries out the player's netplay actions: naming, listing, hosting and joining lobbies,
 * queueing, chatting and starting an agreed match, and draws some of the widgets around them.
 * Requests go through the callback table from np_table, which may be null or lack entries.
 * Outcomes land in the model's room state, in g_np or in the status line, and dialogs are
 * requested by setting an open flag there. Lobbies are picked by list index, so the entry is
 * fetched again at the moment of joining. A started match is copied into the settings before the
 * window is asked to close.
 */
#include <imgui.h>

#include <cctype>
#include <string>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/netplay_local.h"
#include "launcher/shell/emoji.h"
#include "launcher/shell/lobby_snapshot.h"
#include "launcher/shell/lobby_views.h"
#include "launcher/shell/netplay_views.h"
#include "launcher/shell/widgets.h"

namespace {

ImU32 col(const KvtColor& c, float alpha = 1.0f) { return kvt_u32(c, alpha); }

const char* player_name(const LauncherModel* m) { return m->settings.player_name; }

// The name the lobby server knows the player by: the signed-in account's, else the player name.
const char* display_name(const LauncherModel* m, const TolvikLauncherCNetplayCallbacks* t)
{
    // Only account state 2 lets the account name through; a null or empty one still falls back to
    // the player name.
    if (t && t->account_state && t->account_state(t->user) == 2 && t->account_name) {
        const char* a = t->account_name(t->user);
        if (a && *a) return a;
    }
    return player_name(m);
}

}  // namespace

const char* np_display_name(const LauncherModel* m) { return display_name(m, np_table(m)); }

void np_open_name_dialog(const char* name)
{
    // A null name opens the dialog with an empty field, and the error of an earlier attempt is
    // cleared.
    copy_str(g_np.name_field, sizeof g_np.name_field, name ? name : "");
    g_np.name_error[0] = 0;
    g_np.name_open = true;
}

// An invisible button takes the input and the look is painted over its rectangle from p to q. The
// item queries must follow the button directly, because they answer for the last item submitted.
bool neon_cta(const char* id, const char* label, ImVec2 size, bool enabled, bool play_arrow)
{
    const LauncherTheme& t = *g_th;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    if (!enabled) ImGui::BeginDisabled();
    const bool pressed = ImGui::InvisibleButton(id, size, ImGuiButtonFlags_MouseButtonLeft);
    const bool hovered = enabled && ImGui::IsItemHovered();
    const bool focused = ImGui::IsItemFocused();
    if (!enabled) ImGui::EndDisabled();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + size.x, p.y + size.y);
    if (enabled) {
        const float base = hovered ? 0.16f : 0.1f;
        // Six rectangles are stacked from largest to smallest, so the glow thickens towards the
        // button. Without hover, k = 1 reaches 12 pixels out at alpha 0.1 / 6, about 0.017, and k
        // = 6 reaches 2 pixels out at the full 0.1.
        for (int k = 1; k <= 6; ++k) {
            const float grow = float(14 - 2 * k);  // 12 for k = 1 (faintest) .. 2 for k = 6
            dl->AddRectFilled(ImVec2(p.x - grow, p.y - grow), ImVec2(q.x + grow, q.y + grow),
                              col(t.accent, base * float(k) / 6), t.rounding + grow);
        }
    }
    const KvtColor& body = enabled ? t.accent_dim : t.surface;
    dl->AddRectFilled(p, q, col(body), t.rounding);
    dl->PushClipRect(p, q, true);
    const ImU32 top = col(enabled ? t.accent : t.surface_hi);
    // Colours run clockwise from the top left, so two top and two body colours make a vertical
    // fade.
    dl->AddRectFilledMultiColor(p, q, top, top, col(body), col(body));
    dl->PopClipRect();
    dl->AddRect(p, q, enabled ? col(t.accent, hovered ? 0.9f : 0.5f) : col(t.border), t.rounding, 0, 1);
    if (focused)
        dl->AddRect(ImVec2(p.x - 2, p.y - 2), ImVec2(q.x + 2, q.y + 2), col(t.info), t.rounding + 2, 0, t.outline_width);
    // Without a suffix end is null, which makes both text calls read up to the terminator.
    const char* end = std::strstr(label, "##");  // an id suffix is not shown
    const ImVec2 ts = ImGui::CalcTextSize(label, end);
    const float lead = play_arrow ? 21.0f : 0.0f;
    // The lead of 21 is an 11 pixel arrow and a 10 pixel gap. It counts towards the width, so
    // arrow and text are centred as one: for a 200 pixel button and 79 pixels of text, x is p.x +
    // 50.
    const float x = p.x + (size.x - (lead + ts.x)) / 2, y = p.y + (size.y - ts.y) / 2;
    const ImU32 fg = col(enabled ? t.on_accent : t.text_muted);
    if (play_arrow) {
        const float cy = p.y + size.y / 2;
        dl->AddTriangleFilled(ImVec2(x, cy - 6.05f), ImVec2(x + 11, cy), ImVec2(x, cy + 6.05f), fg);
    }
    dl->AddText(ImVec2(x + lead, y), fg, label, end);
    return pressed && enabled;
}

bool np_mode_card(const LauncherTheme& t, const char* id, const char* title, const char* body, float width, bool accented)
{
    // The caller's id keeps cards apart, since each uses the same "##card" inside.
    ImGui::PushID(id);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton("##card", ImVec2(width, 150));
    const bool lit = ImGui::IsItemHovered() || ImGui::IsItemFocused();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + width, p.y + 150);
    dl->AddRectFilled(p, q, col(lit ? t.surface_hi : t.surface), 10);
    if (lit) dl->AddRect(p, q, col(accented ? t.accent : t.info), 10, 0, 2);
    else dl->AddRect(p, q, col(t.border), 10, 0, 1);
    // Texts as items, so readers of the window (and its log) see them.
    ImGui::SetCursorScreenPos(ImVec2(p.x + 20, p.y + 18));
    ImGui::TextColored(kvt_v4(accented ? t.eyebrow : t.text), "%s", title);
    ImGui::SetCursorScreenPos(ImVec2(p.x + 20, p.y + 50));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 20 - 28);
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", body);
    ImGui::PopTextWrapPos();
    // Moves to 14 pixels below the card however tall the body text came out. The empty item that
    // follows makes the window count this position in its content size.
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + 150 + 14));
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::PopID();
    return pressed;
}

void np_copyable_readonly_input(const char* id, char* buffer, size_t capacity, const LauncherTheme& t)
{
    // One darkened colour serves the idle, hovered and active states, so the field does not light
    // up like an editable one, while its text can still be selected and copied.
    const ImVec4 f(t.control_bg.r * 0.65f, t.control_bg.g * 0.65f, t.control_bg.b * 0.65f, t.control_bg.a);
    ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, f);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, f);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, f);
    ImGui::InputText(id, buffer, capacity, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopStyleColor(4);
}

void np_connect_and_list(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t) return;
    // The name is handed over ahead of the connect and list calls; an empty name is not sent.
    if (t->lobby_set_player_name && player_name(m)[0]) t->lobby_set_player_name(t->user, player_name(m));
    const bool connected = t->lobby_is_connected && t->lobby_is_connected(t->user);
    const bool connecting = t->lobby_is_connecting && t->lobby_is_connecting(t->user);
    // Connects only when no connection exists or is under way, so repeated refreshes do not start
    // a second attempt.
    if (!connected && !connecting && t->lobby_connect) t->lobby_connect(t->user);
    if (t->lobby_request_list) t->lobby_request_list(t->user);
    m->room.list_requested = 1;
    // connected was read before lobby_connect, so the message also appears on the very call that
    // starts the attempt.
    if (!connected) np_set_status("Connecting to lobby server\xE2\x80\xA6");
}

void np_refresh_lobby_list(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t) return;
    // Source 1 is the LAN list, the same test that decides hosting_lan when hosting. It is
    // requested without connecting to the lobby server.
    if (m->room.list_source == 1) {
        if (t->lobby_set_list_source) t->lobby_set_list_source(t->user, 1);
        if (t->lobby_request_list) t->lobby_request_list(t->user);
        m->room.list_requested = 1;
        np_set_status("%s", "");
    } else {
        np_connect_and_list(m);
    }
    // The selection is an index, and after a refresh the same index may mean another lobby.
    m->room.selected = -1;
}

void np_refresh_host_ip(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t) return;
    LauncherLobbyModel& r = m->room;
    r.address_count = 0;
    // Asks for at most eight addresses and stops at the first index that gives none. Empty and
    // repeated ones are skipped, so address_count can fall behind i: replies A, A, B leave two
    // entries.
    for (int i = 0; t->local_address_get && i < 8; ++i) {
        TolvikLauncherCNetAddress a{};
        if (!t->local_address_get(t->user, i, &a)) break;
        // The texts are terminated here because the comparison and the copies below rely on it.
        a.address[sizeof a.address - 1] = 0;
        a.label[sizeof a.label - 1] = 0;
        if (!a.address[0]) continue;
        const bool listed = std::any_of(r.addresses, r.addresses + r.address_count,
                                        [&](const TolvikLauncherCNetAddress& e) { return !std::strcmp(e.address, a.address); });
        if (!listed) r.addresses[r.address_count++] = a;
    }
    // The primary address is a fallback for when the enumeration gave nothing usable.
    if (r.address_count == 0 && t->local_address_primary) {
        char primary[64] = {};
        if (t->local_address_primary(t->user, primary, sizeof primary) && primary[0]) {
            r.addresses[0] = {};
            copy_str(r.addresses[0].address, sizeof r.addresses[0].address, primary);
            copy_str(r.addresses[0].label, sizeof r.addresses[0].label, "Local network");
            r.address_count = 1;
        }
    }
    if (r.address_count == 0) {
        // Returns with preferred_address untouched, so an earlier choice is looked for again once
        // addresses are back.
        copy_str(r.shown_address, sizeof r.shown_address, "Unavailable");
        return;
    }
    // The preferred address goes before the one shown last. If the wanted one is no longer listed,
    // pick stays 0 and the first address replaces it in both fields.
    const char* wanted = r.preferred_address[0] ? r.preferred_address : r.shown_address;
    int pick = 0;
    for (int i = 0; i < r.address_count; ++i)
        if (!std::strcmp(r.addresses[i].address, wanted)) {
            pick = i;
            break;
        }
    copy_str(r.shown_address, sizeof r.shown_address, r.addresses[pick].address);
    copy_str(r.preferred_address, sizeof r.preferred_address, r.addresses[pick].address);
}

namespace {

// Joins a lobby entry from this machine's own UDP end; true when joined.
bool join_entry(LauncherModel* m, const TolvikLauncherCNetplayCallbacks* t, const TolvikLauncherCLobbyEntry& e,
                const char* password)
{
    // Turns the result code into a status message; success leaves the status as it was.
    const int res = np_join_entry(m, t, e, password);
    if (res == kNpNoGuestPort) np_set_status("No free UDP port near 7778. Try again.");
    else if (res == -3) np_set_status("No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
    else if (res == -2 && password[0]) np_set_status("Incorrect password.");
    else if (res != 0) np_set_status("Could not join lobby.");
    return res == 0;
}

}  // namespace

// Joins without touching the status line, so callers word their own messages from the code: 0,
// kNpNoGuestPort or what lobby_join returned. lobby_join is called untested, so callers must check
// that it is there. The room fields change only after a successful join.
int np_join_entry(LauncherModel* m, const TolvikLauncherCNetplayCallbacks* t, const TolvikLauncherCLobbyEntry& e,
                  const char* password)
{
    LauncherLobbyModel& r = m->room;
    char bind[64];
    // The local UDP end is prepared first, because lobby_join needs its address text.
    if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) return kNpNoGuestPort;
    const int res = t->lobby_join(t->user, &e, password, bind);
    if (res != 0) return res;
    const bool lan = std::strncmp(e.endpoint, "lan:", 4) == 0;
    r.lan_room = lan ? 1 : 0;
    // Skips the four characters of the prefix, so "lan:host" is stored as "host".
    if (lan) std::snprintf(r.room_lan_address, sizeof r.room_lan_address, "%.95s", e.endpoint + 4);
    else r.room_lan_address[0] = 0;
    // A limit of 0 or 1 is not taken as a room size; the model's own limit for this kind of room
    // is used instead.
    r.room_size = e.max_players > 1 ? e.max_players : launcher_model_netplay_room_max_players(m, lan);
    return 0;
}

bool np_join_with_password(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    TolvikLauncherCLobbyEntry e{};
    // The dialog may have been open for a while, so the entry is read again by index and the join
    // is given up if it is gone.
    if (!t || !t->lobby_join || !t->lobby_list_get || m->room.selected < 0 ||
        !t->lobby_list_get(t->user, m->room.selected, &e)) {
        np_set_status("Selected lobby is no longer available.");
        return false;
    }
    e.endpoint[sizeof e.endpoint - 1] = 0;
    const int res = np_join_entry(m, t, e, m->room.join_password);
    if (res == 0) {
        np_set_status("%s", "");
        return true;
    }
    np_set_status("%s", res == kNpNoGuestPort ? "No free UDP port near 7778. Try again."
                        : res == -3           ? "No LAN/Direct IP lobby at that address."
                        : res == -2           ? "Incorrect password."
                                              : "Could not join lobby.");
    return false;
}

void np_join_selected(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t) return;
    LauncherLobbyModel& r = m->room;
    if (r.selected < 0) return np_set_status("Select a lobby from the server list.");
    TolvikLauncherCLobbyEntry e{};
    if (!t->lobby_list_get || !t->lobby_list_get(t->user, r.selected, &e))
        return np_set_status("Selected lobby is no longer available.");
    e.endpoint[sizeof e.endpoint - 1] = 0;
    // A locked lobby is not joined here. The password dialog is requested with an empty field, and
    // np_join_with_password finishes the join from the same selection.
    if (e.locked) {
        r.join_password[0] = 0;
        r.join_password_open = 1;
        return;
    }
    if (t->lobby_join) join_entry(m, t, e, "");
}

void np_try_launch(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t || !t->launch_take) return;
    TolvikLauncherCNetplayLaunch rec{};
    // An inactive record counts as no pending match.
    if (!t->launch_take(t->user, &rec) || !rec.active) return;
    const char* noun = m->media_noun && *m->media_noun ? m->media_noun : "ROM";
    // Without a usable game the match is released, so this refusal is final, unlike the mod
    // failure below, which leaves it pending.
    if (!launcher_model_can_launch(m)) {
        std::fprintf(stderr, "netplay: launch refused: no verified %s selected\n", noun);
        np_set_status("Cannot start: select your %s first.", noun);
        if (t->launch_release) t->launch_release(t->user);
        return;
    }
    const TolvikLauncherCModProvider* p = m->mod_provider;
    // Mods are committed before the record is stored. If that fails, neither the settings nor
    // close_request have changed, and the provider's own error text is preferred for the message.
    if (p && p->commit_netplay && !p->commit_netplay(p->user, launcher_model_rom_path(m))) {
        const char* err = p->error ? p->error(p->user) : nullptr;
        copy_str(m->mod_error, sizeof m->mod_error, err && *err ? err : "The mod operation failed.");
        // Not released: the pending match is tried again next frame.
        np_set_status("Cannot start: %s",
                      m->mod_error[0] ? m->mod_error : "this lobby's mods could not be applied on this machine.");
        return;
    }
    // rec is a local copy, so it is stored before the release, and the close request comes last,
    // when the settings already hold the match.
    m->settings.netplay_launch = rec;
    if (t->launch_release) t->launch_release(t->user);
    m->close_request = 1;
}

void np_host_lobby_action(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t) return;
    // The disc and name checks come before any change, so a refused attempt neither connects nor
    // opens the host dialog.
    if (!launcher_model_netplay_disc_ok(m))
        return np_set_status("%s", m->disc_note[0] ? m->disc_note : "Mount the supported .cue dump before hosting.");
    const char* name = display_name(m, t);
    // display_name is empty only when the player name is empty too, so the dialog starts blank.
    // Hosting does not resume by itself from here.
    if (!name[0]) return np_open_name_dialog(player_name(m));
    m->room.hosting_lan = m->room.list_source == 1 ? 1 : 0;
    if (m->room.list_source != 1) np_connect_and_list(m);
    np_refresh_host_ip(m);
    // A name already in the field is kept; otherwise the player Ann gets "Ann's Lobby". The
    // password is cleared every time.
    if (!g_np.host_name[0]) std::snprintf(g_np.host_name, sizeof g_np.host_name, "%.63s's Lobby", name);
    g_np.host_password[0] = 0;
    g_np.host_open = true;
}

void np_automatch_action(LauncherModel* m, const TolvikLauncherCNetplayCallbacks* t, bool queued)
{
    if (!t) return;
    // The same action works both ways: a queued player leaves, another one joins.
    if (queued) {
        if (t->automatch_leave) t->automatch_leave(t->user);
        return;
    }
    // With two or more queues the player has to choose, so only the picker is opened. Otherwise
    // the join goes out directly.
    if (t->automatch_queue_count && t->automatch_queue_count(t->user) >= 2) {
        m->room.automatch_picker_open = 1;
        return;
    }
    if (!np_table(m) || !t->automatch_join) return;
    // Anything but 0 is a failure; the matchmaking message explains it if there is one.
    if (t->automatch_join(t->user, "") != 0) {
        const char* msg = t->matchmaking_message ? t->matchmaking_message(t->user) : nullptr;
        np_set_status("%s", msg && *msg ? msg : "Could not join the automatch queue.");
    } else {
        np_set_status("%s", "");
    }
}

// Context menu of the item drawn just before the call, so call it directly after the player's
// name. The popup id is fixed, so rows need an ID scope of their own, as the chat panel gives each
// line.
void np_player_menu(LauncherModel* m, const LauncherTheme& th, const char* account, const char* name, const char* message_id)
{
    // EndPopup belongs only to a popup that did open, so both refusals return before it.
    if (m->room.list_source != 2 || !ImGui::BeginPopupContextItem("##player_menu")) return;
    char shown[96];
    emoji_display(name && *name ? name : "Player", shown, sizeof shown);
    ImGui::TextColored(kvt_v4(th.text_muted), "%s", shown);
    ImGui::Separator();
    if (account && *account) {
        const int level = tolvik_moderation_level(account);
        // Level 1 is ignored and level 2 is blocked. Blocking includes ignoring, so at level 2
        // this item is ticked but disabled, and a click can only switch between 0 and 1.
        if (ImGui::MenuItem("Ignore Player", nullptr, level == 1 || level == 2, level != 2))
            tolvik_moderation_set(account, name, level ? 0 : 1);
        // The disabled item must still answer to hovering, since its tooltip explains why it is
        // disabled.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", level == 2 ? "Already blocked, which includes this"
                                               : "Hide their chat. They can still be in your lobby.");
        // Blocking replaces an ignore, and unblocking goes to 0, not back to 1.
        if (ImGui::MenuItem("Block Player", nullptr, level == 2)) tolvik_moderation_set(account, name, level == 2 ? 0 : 2);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("Hide their chat, hide them from the lists, and ask the matchmaker not to pair you.");
        const TolvikLauncherCNetplayCallbacks* t = np_table(m);
        // A null message_id means there is no line to report, and the item is left out.
        if (message_id && t && t->report_message) {
            ImGui::Separator();
            if (ImGui::MenuItem("Report Message...")) {
                LauncherLobbyModel& r = m->room;
                // Id and name are copied because the chat panel passes pointers into a line that
                // lives for one loop pass only, while the report dialog stays open longer.
                std::snprintf(r.report_message_id, sizeof r.report_message_id, "%s", message_id);
                std::snprintf(r.report_name, sizeof r.report_name, "%s", name && *name ? name : "Player");
                r.report_reason = 0;
                r.report_comment[0] = r.report_status[0] = 0;
                r.report_open = 1;
            }
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("Send this line to the server's moderation queue. The server records what IT "
                                  "relayed, not text from here.");
        }
        ImGui::Separator();
        if (ImGui::MenuItem("Moderation list...")) m->room.moderation_open = 1;
    } else {
        ImGui::TextColored(kvt_v4(th.text_muted), "Signed-out players cannot be ignored:");
        ImGui::TextColored(kvt_v4(th.text_muted), "there is no account to remember.");
    }
    ImGui::EndPopup();
}

// Draws the log, the edit field and the send button. The caller owns input, which must hold at
// least 256 bytes, and keeps scroll_marker and focus between frames.
void draw_chat_panel(LauncherModel* m, const LauncherTheme& th, const ChatPanelIo& io, const char* id, const char* title,
                     const char* empty_text, const char* hint, const char* failure_text, char* input,
                     uint32_t* scroll_marker, uint8_t* focus)
{
    ImGui::PushID(id);
    ImGui::TextColored(kvt_v4(th.eyebrow), "%s", title);
    ImGui::Spacing();
    // Leaves room for the input row and 10 pixels, but never less than 80 for the log: 400
    // available and a 23 pixel row give 367.
    const float h = std::max(80.0f, ImGui::GetContentRegionAvail().y - (ImGui::GetFrameHeight() + 10));
    if (ImGui::BeginChild("##chat_log", ImVec2(0, h), true)) {
        ImGui::PushTextWrapPos(0);
        const int n = io.line_count ? io.line_count(io.user) : 0;
        uint32_t last = 0;
        if (n <= 0) ImGui::TextColored(kvt_v4(th.text_muted), "%s", empty_text);
        for (int i = 0; i < n; ++i) {
            TolvikLauncherCChatLine line{};
            if (!io.line_get || !io.line_get(io.user, i, &line)) continue;
            line.author[sizeof line.author - 1] = line.text[sizeof line.text - 1] = 0;
            line.author_account[sizeof line.author_account - 1] = line.message_id[sizeof line.message_id - 1] = 0;
            // Taken before the ignore test, so a hidden line still moves the marker.
            last = uint32_t(line.serial);
            char text[640];
            emoji_display(line.text, text, sizeof text);
            if (line.system) {
                ImGui::TextColored(kvt_v4(th.text_muted), "%s", text);
                continue;
            }
            // System lines were handled above and the player's own are exempt, so only other
            // players' lines can be hidden.
            if (!line.self && tolvik_moderation_is_ignored(line.author_account)) continue;
            char author[128];
            emoji_display(line.author[0] ? line.author : "?", author, sizeof author);
            ImGui::PushID(i);
            ImGui::TextColored(kvt_v4(line.self ? th.success : th.accent), "%s", author);
            if (!line.self) np_player_menu(m, th, line.author_account, line.author, line.message_id);
            ImGui::SameLine(0, 6);
            ImGui::TextUnformatted(text);
            ImGui::PopID();
        }
        // Scrolls to the bottom once when the newest serial changes. In other frames the position
        // is left alone, so the player can read older lines.
        if (last != *scroll_marker) {
            ImGui::SetScrollHereY(1.0f);
            *scroll_marker = last;
        }
        ImGui::PopTextWrapPos();
    }
    ImGui::EndChild();
    // Leaves 72 pixels for the button and 8 for the gap.
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 72 - 8);
    if (*focus) {
        // Applies to the next widget submitted, so it must stay directly before the edit field.
        ImGui::SetKeyboardFocusHere();
        *focus = 0;
    }
    bool send = ImGui::InputTextWithHint("##chat_edit", hint, input, 256,
                                         ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit,
                                         emoji_input_callback);
    // Enter ends the editing, so focus is requested for the next frame and the player can go on
    // typing.
    if (send) *focus = 1;
    ImGui::SameLine(0, 8);
    // The button stands first in the expression; after "send ||" it would be skipped, and so not
    // drawn, in the frame where Enter was pressed.
    send = ImGui::Button(launcher_i18n_text("Send"), ImVec2(72, 0)) || send;
    if (send) np_chat_submit(io, input, failure_text);
    ImGui::PopID();
}

void np_chat_submit(const ChatPanelIo& io, char* input, const char* failure_text)
{
    // Only spaces are trimmed, at both ends; a line with nothing else is not sent and stays in the
    // field.
    const char* b = input;
    while (*b == ' ') ++b;
    std::string text(b);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) return;
    // Only real emoji leave the launcher, never the sprites' private characters.
    char restored[1024];
    emoji_restore(text.c_str(), restored);
    // A failed send keeps the typed text, so the player can try again.
    if (io.send && io.send(io.user, restored) != 0) np_set_status("%s", failure_text);
    else input[0] = 0;
}

void np_draw_country_flag(const LauncherTheme& th, const char* code)
{
    // Checked in order, so a one-letter code ends at its terminator. Unusable codes draw nothing
    // and do not move the cursor.
    if (!code || !code[0] || !code[1]) return;
    // toupper takes an unsigned char value; a negative char would be undefined behaviour.
    const char a = char(std::toupper(static_cast<unsigned char>(code[0])));
    const char b = char(std::toupper(static_cast<unsigned char>(code[1])));
    if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return;
    // A backend named directwrite does not count as able to draw flags; there the flag must be in
    // the launcher's own set, or the letters are shown.
    const bool backend = tolvik_emoji_backend_available() && std::strcmp(tolvik_emoji_backend_name(), "directwrite") != 0;
    if (tolvik_emoji_flags_has(a, b) || backend) {
        // A flag is a pair of regional indicator symbols, which differ only in the last UTF-8
        // byte: A is 0xA6 and Z is 0xBF, so DE ends in 0xA9 and 0xAA.
        const char seq[9] = {'\xF0', '\x9F', '\x87', char(0xA6 + (a - 'A')), '\xF0', '\x9F', '\x87', char(0xA6 + (b - 'A')), 0};
        char shown[32];
        emoji_display(seq, shown, sizeof shown);
        ImGui::TextUnformatted(shown);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%c%c", a, b);
    } else {
        ImGui::TextColored(kvt_v4(th.text_muted), "[%c%c]", a, b);
    }
    // Keeps the line open, so the caller's next item lands 6 pixels to the right of the flag.
    ImGui::SameLine(0, 6);
}
