/*
 * Draws the netplay screens with ImGui and turns clicks into calls on the model's callback table.
 * A player picks LAN or online play, signs in where the server asks for it, and reaches the lobby
 * list, from which hosting or joining leads to the waiting room and its start button. Pages pump
 * the lobby client and then read its state back from the table. Text fields, flags and the status
 * line live between frames in g_np and the room model: buttons raise a flag there, and
 * draw_netplay_dialogs opens the matching popup and clears the flag when it closes.
 */
#include "launcher/shell/netplay_views.h"

#include <imgui.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "launcher/disc_digest.h"
#include "launcher/netplay_local.h"
#include "launcher/shell/emoji.h"
#include "launcher/shell/lobby_snapshot.h"
#include "launcher/shell/lobby_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/atomic_write.h"
#include "platform/file_read.h"

// ImGui keeps no copy of these values for the caller, so whatever must survive a frame (typed
// text, open flags, timers, the status line) sits in this one shared object.
NetplayViewState g_np;
const char kNoLobbyClientText[] = "this build has no lobby client";
// Relative to the working directory. np_save_network_settings creates the two parent directories
// before it writes here.
const char kNpNetworkSettingsPath[] = "saves/netplay/network settings";

namespace {


// Null for a null model as well as for a model without a lobby client, so one test of the result
// covers both.
const TolvikLauncherCNetplayCallbacks* table(const LauncherModel* m) { return m ? m->netplay : nullptr; }

// Takes a pointer to a member of the table and tells whether the table exists and that slot is
// filled. Once it returns true, the caller can use table(m) and call the slot without further
// tests.
template <typename F>
bool has(const LauncherModel* m, F TolvikLauncherCNetplayCallbacks::*op)
{
    return table(m) && table(m)->*op;
}

// Sign-in is offered when the table has its operations and the server says so.
bool signin_offered(const LauncherModel* m)
{
    // The sign-in pages also read the state and start a sign-in, so a table lacking either
    // operation counts as not offering it. The tests run before the call, which needs a filled
    // slot.
    return has(m, &TolvikLauncherCNetplayCallbacks::signin_offered) && has(m, &TolvikLauncherCNetplayCallbacks::signin_state) &&
           has(m, &TolvikLauncherCNetplayCallbacks::signin_start) && table(m)->signin_offered(table(m)->user);
}
// The pages read 1 as a sign-in in progress, 2 as signed in and 3 as failed with signin_error
// holding the reason. A missing callback gives 0, which they treat as signed out.
int signin_state(const LauncherModel* m)
{
    return has(m, &TolvikLauncherCNetplayCallbacks::signin_state) ? table(m)->signin_state(table(m)->user) : 0;
}
// Turns a missing callback and a null result into an empty string, so callers can test the first
// character without a null check. The text still belongs to the table.
const char* text_of(const LauncherModel* m, const char* (*TolvikLauncherCNetplayCallbacks::*op)(void*))
{
    const char* s = has(m, op) ? (table(m)->*op)(table(m)->user) : nullptr;
    return s ? s : "";
}
const char* signin_error(const LauncherModel* m) { return text_of(m, &TolvikLauncherCNetplayCallbacks::signin_error); }
const char* signed_in_name(const LauncherModel* m) { return text_of(m, &TolvikLauncherCNetplayCallbacks::account_name); }

// Null clears the line, and longer text is cut to fit the buffer. Callers in this code mostly
// store English, which the lobby page translates when it draws.
void set_status(const char* text) { std::snprintf(g_np.status, sizeof g_np.status, "%s", text ? text : ""); }

// The chooser and the sign-in page call this before they read the sign-in state, so a change the
// pump brings in shows in the same frame.
void poll(LauncherModel* m)
{
    if (has(m, &TolvikLauncherCNetplayCallbacks::lobby_pump)) table(m)->lobby_pump(table(m)->user);
}

// The table's last error becomes the status line; without a lobby client that
// is the build's fixed answer.
void ingest_error(LauncherModel* m)
{
    if (!table(m)) set_status(kNoLobbyClientText);
    else np_ingest_last_error(m, table(m));
}

void refresh_list(LauncherModel* m)
{
    // Stops draw_netplay from asking again on each frame. Changing the mode or the server sets it
    // back to false, which triggers one new request.
    g_np.list_requested = true;
    // The selection is a row index into the old list, so it can't be carried over to the new one.
    g_np.selected = -1;
    // Set before the request, which receives just the model and has to find the source there: 1
    // for LAN mode, 2 for anything else.
    m->room.list_source = g_np.mode == 1 ? 1 : 2;
    np_refresh_lobby_list(m);
    if (!has(m, &TolvikLauncherCNetplayCallbacks::lobby_count)) set_status(kNoLobbyClientText);
}


// With a lobby client the table decides what hosting needs first.
void host_lobby(LauncherModel* m)
{
    m->room.list_source = g_np.mode == 1 ? 1 : 2;
    // The host form, the room size limits and np_create_lobby all read this flag, so it must be
    // set before the dialog can open.
    m->room.hosting_lan = g_np.mode == 1 ? 1 : 0;
    // Without a table the dialog still opens, but its Create button stays disabled.
    if (np_table(m)) np_host_lobby_action(m);
    else g_np.host_open = true;
}

// The address the table is using now; the model's copy without a table.
const char* current_server(const LauncherModel* m)
{
    const char* s = has(m, &TolvikLauncherCNetplayCallbacks::server_text) ? table(m)->server_text(table(m)->user) : nullptr;
    return s ? s : m->lobby_server;
}

// The position in this array is the reason value handed to report_message, so reordering or
// inserting an entry changes what each number means to the receiver.
const char* const kReportReasons[] = {"Harassment", "Hate speech",    "Threats",       "Sexual content",
                                      "Spam",       "Cheating claim", "Something else"};

// Looks up the translation itself, so callers pass the source text and not a translated one. The
// wrap position is measured from the window, which is why the width is added to the cursor's x.
void wrapped_text(const KvtColor& c, const char* text, float width)
{
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextColored(kvt_v4(c), "%s", launcher_i18n_text(text));
    ImGui::PopTextWrapPos();
}

void draw_report_dialog(LauncherModel* m, const LauncherTheme& t)
{
    LauncherLobbyModel& r = m->room;
    // Nothing may be drawn and EndPopup must not be called while the popup is closed, hence the
    // early return.
    if (!ImGui::BeginPopupModal("Report Message", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Reporting a message from"));
    char author[128];
    emoji_display(r.report_name, author, sizeof author);
    ImGui::TextUnformatted(author);
    ImGui::TextUnformatted(launcher_i18n_text("Reason"));
    const int n_reasons = int(sizeof kReportReasons / sizeof *kReportReasons);
    // The stored index is brought into range before it is used on the array in the next statement.
    if (r.report_reason < 0 || r.report_reason >= n_reasons) r.report_reason = 0;
    if (ImGui::BeginCombo("##report_reason", launcher_i18n_text(kReportReasons[r.report_reason]))) {
        for (int i = 0; i < n_reasons; ++i)
            if (ImGui::Selectable(launcher_i18n_text(kReportReasons[i]), i == r.report_reason)) r.report_reason = i;
        ImGui::EndCombo();
    }
    ImGui::TextUnformatted(launcher_i18n_text("Anything to add (optional)"));
    ImGui::InputTextWithHint("##report_note", launcher_i18n_text("What happened, in a sentence"), r.report_comment,
                             sizeof r.report_comment);
    wrapped_text(t.text_muted,
                 "The server already has the message and records its own copy, along with a little of the conversation "
                 "around it. Nothing is sent from here except the reason and your note.",
                 420);
    if (r.report_status[0]) wrapped_text(t.warning, r.report_status, 420);
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    // A disabled button can't report a click, so this test is also what lets the code below use tb
    // and its callback unchecked.
    ImGui::BeginDisabled(!tb || !tb->report_message || !r.report_message_id[0]);
    bool close = false;
    if (ImGui::Button(launcher_i18n_text("Send Report"), ImVec2(150, 0))) {
        // Here a nonzero result means success, unlike automatch_join and room_start, where nonzero
        // means failure.
        if (tb->report_message(tb->user, r.report_message_id, r.report_reason, r.report_comment) != 0) {
            set_status("Report sent to the moderation queue.");
            close = true;
        } else {
            // A failed send leaves the dialog open with the reason and note intact, so the player
            // can try again.
            copy_str(r.report_status, sizeof r.report_status, "Could not send the report. Are you still connected?");
        }
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) close = true;
    // Sending and cancelling both end here. The flag has to be cleared together with the popup, or
    // draw_netplay_dialogs would open it again on the next frame.
    if (close) {
        r.report_open = 0;
        r.report_status[0] = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void draw_automatch_dialog(LauncherModel* m, const LauncherTheme& t)
{
    if (!ImGui::BeginPopupModal("Automatch", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    wrapped_text(t.text,
                 "Pick a queue. The server owns these settings for the whole match -- both players agreed to them by "
                 "queueing here, so neither side can change them once a pair is found.",
                 420);
    // Stays 0 without a table, so the loop never runs and tb isn't touched there.
    const int count = tb && tb->automatch_queue_count ? tb->automatch_queue_count(tb->user) : 0;
    bool close = false, listed = false;
    for (int i = 0; i < count && tb->automatch_queue_get; ++i) {
        TolvikLauncherCAutomatchQueue q{};
        if (!tb->automatch_queue_get(tb->user, i, &q)) continue;
        // The table fills these fixed-size arrays, so the last byte of each is set to zero before
        // they are used as strings.
        q.name[sizeof q.name - 1] = q.label[sizeof q.label - 1] = q.release[sizeof q.release - 1] = 0;
        q.description[sizeof q.description - 1] = 0;
        listed = true;
        // Two queues may carry the same label, and ImGui tells buttons apart by label within one
        // ID scope.
        ImGui::PushID(i);
        if (ImGui::Button(q.label[0] ? q.label : q.name, ImVec2(280, 34)) && tb->automatch_join) {
            // The button shows the label, but the queue is joined by its name. A nonzero result is
            // a failure, and the reason comes from matchmaking_message when it has one.
            if (tb->automatch_join(tb->user, q.name) != 0) {
                const char* e = tb->matchmaking_message ? tb->matchmaking_message(tb->user) : nullptr;
                set_status(e && *e ? e : "Could not join the automatch queue.");
            } else {
                set_status("");
            }
            // Closes on failure too, since the reason was put in the page's status line and not in
            // this dialog.
            close = true;
        }
        if (q.description[0]) wrapped_text(t.text_muted, q.description, 420);
        if (q.release[0]) ImGui::TextColored(kvt_v4(t.text_muted), launcher_i18n_text("Release %s"), q.release);
        ImGui::PopID();
    }
    // Also shown when queues were counted but none of them could be read.
    if (!listed) ImGui::TextColored(kvt_v4(t.warning), "%s", launcher_i18n_text("This server has no automatch queues."));
    if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) close = true;
    if (close) {
        m->room.automatch_picker_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void draw_match_found_dialog(const LauncherModel* m, const LauncherTheme& t, const TolvikLauncherCMatchOffer& o)
{
    // The dialog has no way to close itself. It goes away when the table stops reporting an offer,
    // which draw_netplay_dialogs checks on each frame. That caller opens it just when the table
    // delivered an offer, so tb is set here.
    if (!ImGui::BeginPopupModal("Match found", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    char name[128];
    emoji_display(o.opponent[0] ? o.opponent : launcher_i18n_text("Opponent"), name, sizeof name);
    np_draw_country_flag(t, o.country);
    ImGui::SameLine();
    ImGui::TextUnformatted(name);
    if (o.handle[0]) ImGui::TextColored(kvt_v4(t.text_muted), "@%s", o.handle);
    ImGui::Text(launcher_i18n_text("Queue: %s"), o.queue);
    // A negative latency means no estimate; 0 is a real value and shows as ~0 ms.
    if (o.latency_ms >= 0) ImGui::Text(launcher_i18n_text("Estimated latency: ~%d ms"), o.latency_ms);
    else ImGui::TextUnformatted(launcher_i18n_text("Estimated latency: unknown"));
    ImGui::TextColored(kvt_v4(t.text_muted), launcher_i18n_text("Auto-declines in %ds"), o.seconds_left);
    // Once accepted, the buttons are replaced by the waiting text, so the player can't answer the
    // same offer twice.
    if (!o.accepted) {
        ImGui::TextUnformatted(launcher_i18n_text("An opponent is ready."));
        if (ImGui::Button(launcher_i18n_text("Accept"), ImVec2(120, 0)) && tb->match_offer_accept)
            tb->match_offer_accept(tb->user);
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Decline"), ImVec2(120, 0)) && tb->match_offer_decline)
            tb->match_offer_decline(tb->user);
        wrapped_text(t.text_muted, "Declining or letting this lapse puts you on a short queue cooldown.", 420);
    } else {
        char waiting[160];
        // Uses the converted name when the offer carries one. The placeholder in name would read
        // badly in this sentence, so an empty opponent gets its own wording.
        std::snprintf(waiting, sizeof waiting, launcher_i18n_text("Waiting for %s to accept..."),
                      o.opponent[0] ? name : launcher_i18n_text("the other player"));
        ImGui::TextColored(kvt_v4(t.eyebrow), "%s", waiting);
        wrapped_text(t.text_muted, "If they decline you go back to the front of the queue, not the back.", 420);
    }
    ImGui::EndPopup();
}

void copy_field(char* dst, size_t size, const std::string& value) { std::snprintf(dst, size, "%s", value.c_str()); }

}  // namespace

namespace {

// The address a hosted lobby is announced at: the chosen local one, else what the model knows.
const char* advertised_ip(const LauncherModel* m)
{
    // The result can be a placeholder such as "Unavailable" and not an address. The host form
    // checks for that before it enables Create Lobby.
    return m->room.shown_address[0] ? m->room.shown_address : m->lobby_public_address;
}
// LAN and online rooms can have different limits, so the result changes with hosting_lan. The cap
// of 8 matches the eight player slots np_start_match walks through.
int host_room_max(LauncherModel* m) { return std::min(8, launcher_model_netplay_room_max_players(m, m->room.hosting_lan != 0)); }
// A two-console room seats four; otherwise the chosen size within the room's limit.
int host_room_size(LauncherModel* m)
{
    // With a limit of 4, a chosen size of 6 becomes 4 and 1 becomes 2. std::clamp needs its bounds
    // in order, so the limit has to be at least 2.
    return g_np.host_kind == 1 ? 4 : std::clamp(m->room.room_size, 2, host_room_max(m));
}
// What guests compare their disc against: the track layout the game expects, else the dump's SHA-1.
std::string disc_fingerprint(LauncherModel* m)
{
    const char* rom = launcher_model_rom_path(m);
    // A null or empty path skips the lookup and leaves the string empty, which selects the SHA-1
    // on the next line.
    std::string fp = rom && *rom ? launcher::netplay_expect_for_disc(rom).toc_fingerprint : std::string();
    return fp.empty() ? std::string(m->file_sha1) : fp;
}

// The Host Lobby dialog's form (`draw_netplay_host_modal`); the caller owns the popup.
void draw_host_lobby_form(LauncherModel* m, const LauncherTheme& t)
{
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    LauncherLobbyModel& r = m->room;
    const bool lan = r.hosting_lan != 0;
    ImGui::TextUnformatted(launcher_i18n_text("Lobby name"));
    ImGui::SetNextItemWidth(430);
    ImGui::InputText("##host_lobby_name", g_np.host_name, sizeof g_np.host_name);
    // A refused name is shown ahead of a failed creation, and the two never appear together.
    if (g_np.lobby_name_error[0]) wrapped_text(t.warning, g_np.lobby_name_error, 430);
    else if (g_np.host_status[0]) wrapped_text(t.warning, g_np.host_status, 430);

    const bool two_console = tb && tb->room_two_console_supported && tb->room_two_console_supported(tb->user);
    if (two_console) {
        // The table's kind overwrites the local one on each frame, so a new choice lasts just as
        // far as room_set_kind passes it on below.
        if (tb->room_kind) g_np.host_kind = tb->room_kind(tb->user) == 1 ? 1 : 0;
        const char* kinds[] = {"Standard \xE2\x80\x94 1 console, 2 players", "PSX-Link \xE2\x80\x94 2 consoles, 4 players"};
        ImGui::TextUnformatted(launcher_i18n_text("Lobby Type"));
        ImGui::SetNextItemWidth(270);
        if (ImGui::BeginCombo("##host_lobby_kind", launcher_i18n_text(kinds[g_np.host_kind]))) {
            for (int k = 0; k < 2; ++k)
                if (ImGui::Selectable(launcher_i18n_text(kinds[k]), k == g_np.host_kind) && k != g_np.host_kind) {
                    g_np.host_kind = k;
                    if (tb->room_set_kind) tb->room_set_kind(tb->user, k);
                    // Changing the kind resets the size, so a size picked for the other kind isn't
                    // kept: 4 for two consoles, 2 for one.
                    r.room_size = k == 1 ? 4 : 2;
                }
            ImGui::EndCombo();
        }
        if (g_np.host_kind == 1)
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("P1/P2 on console A, P3/P4 on console B"));
    } else {
        // Needed because host_room_size gives 4 whenever the kind is 1, even if the table no
        // longer supports two consoles.
        g_np.host_kind = 0;
    }

    const int most = host_room_max(m);
    // Worked out after the kind is settled and on each frame, so a size chosen earlier is pulled
    // back into range when the kind or the LAN flag changes.
    r.room_size = host_room_size(m);
    ImGui::TextUnformatted(launcher_i18n_text("Max Players"));
    ImGui::SetNextItemWidth(120);
    // Locked when 2 is the one possible size or when the lobby type fixes the size at 4.
    ImGui::BeginDisabled(most < 3 || g_np.host_kind == 1);
    char shown[8];
    std::snprintf(shown, sizeof shown, "%d", r.room_size);
    if (ImGui::BeginCombo("##host_max_players", shown)) {
        for (int n = 2; n <= most; ++n) {
            // The buffer held the preview text, which BeginCombo has already used, so it can be
            // filled again for each entry.
            std::snprintf(shown, sizeof shown, "%d", n);
            if (ImGui::Selectable(shown, n == r.room_size)) {
                r.room_size = n;
                // Asked when a size is picked, because room for spectators depends on the number
                // of players. If they no longer fit, the choice is switched off too, so a hidden
                // tick can't reach np_create_lobby.
                if (!lan && tb && tb->room_spectators_fit) {
                    g_np.host_spectators_fit = tb->room_spectators_fit(tb->user, n) != 0;
                    if (!g_np.host_spectators_fit) g_np.host_spectators = false;
                }
            }
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    const int online_most = std::min(8, launcher_model_netplay_room_max_players(m, false));
    // With a LAN limit of 2 and an online limit of 4, the host reads that LAN rooms are 2-player
    // and that hosting online allows up to 4.
    if (lan && most < online_most) {
        ImGui::TextColored(kvt_v4(t.text_muted), launcher_i18n_text("(LAN / Direct IP rooms are %d-player)"), most);
        ImGui::TextColored(kvt_v4(t.text_muted), launcher_i18n_text("Host online for up to %d players."), online_most);
    } else if (g_np.host_kind == 1) {
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("(set by lobby type)"));
    } else if (most < 3) {
        ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                           launcher_i18n_text(two_console ? "(one console seats 2)" : "(this game is 2-player)"));
    } else {
        // Ends the line that SameLine kept open above; without it the next control would land
        // beside the size box.
        ImGui::NewLine();
    }

    if (!lan && tb && tb->room_spectators_supported && tb->room_spectators_supported(tb->user)) {
        ImGui::BeginDisabled(!g_np.host_spectators_fit);
        ImGui::Checkbox(launcher_i18n_text("Allow Spectators"), &g_np.host_spectators);
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::TextColored(kvt_v4(t.text_muted), launcher_i18n_text("up to %d, on top of the players"), 4);
    }

    // BeginTable runs just for LAN hosting. EndTable belongs inside this block, since ImGui allows
    // it only after BeginTable returned true.
    if (lan && ImGui::BeginTable("##host_lan_conn", 2, ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn(launcher_i18n_text("Advertised IP Address"));
        ImGui::TableSetupColumn(launcher_i18n_text("Port"));
        ImGui::TableHeadersRow();
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::SetNextItemWidth(-1);
        // Two or more known addresses are offered as a list; with one or none the field can be
        // typed in.
        if (r.address_count >= 2) {
            auto label = [](const TolvikLauncherCNetAddress& a, char* out, size_t n) {
                std::snprintf(out, n, "%s (%s)", a.address, a.label);
            };
            // Stays empty if the address in use matches none of the known ones.
            char preview[140] = {};
            for (int i = 0; i < r.address_count; ++i)
                if (!std::strcmp(r.addresses[i].address, r.shown_address)) label(r.addresses[i], preview, sizeof preview);
            if (ImGui::BeginCombo("##host_ip", preview)) {
                for (int i = 0; i < r.address_count; ++i) {
                    char item[140];
                    label(r.addresses[i], item, sizeof item);
                    ImGui::PushID(i);
                    if (ImGui::Selectable(item, !std::strcmp(r.addresses[i].address, r.shown_address))) {
                        // shown_address is what the lobby is announced at, and preferred_address
                        // is what np_save_network_settings writes first, so both must change
                        // together.
                        copy_str(r.shown_address, sizeof r.shown_address, r.addresses[i].address);
                        copy_str(r.preferred_address, sizeof r.preferred_address, r.addresses[i].address);
                        np_save_network_settings(m);
                    }
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
        } else {
            // Each keystroke updates the preferred address, but the file is written when the field
            // is left after an edit, which avoids one write per key.
            if (ImGui::InputText("##host_ip", r.shown_address, sizeof r.shown_address))
                copy_str(r.preferred_address, sizeof r.preferred_address, r.shown_address);
            if (ImGui::IsItemDeactivatedAfterEdit()) np_save_network_settings(m);
        }
        ImGui::TableSetColumnIndex(1);
        ImGui::SetNextItemWidth(-1);
        // This flag also lets through characters such as '.', '+' and '-', so the text is checked
        // by np_port_valid before a lobby can be created.
        ImGui::InputText("##host_port", r.preferred_port, sizeof r.preferred_port, ImGuiInputTextFlags_CharsDecimal);
        if (ImGui::IsItemDeactivatedAfterEdit()) np_save_network_settings(m);
        ImGui::EndTable();
    }

    ImGui::TextUnformatted(launcher_i18n_text("Password (optional)"));
    ImGui::InputText("##host_password", g_np.host_password, sizeof g_np.host_password, ImGuiInputTextFlags_Password);
    if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) {
        // Drops both messages so that old errors don't greet the host next time, and lowers the
        // flag so that the popup isn't opened again.
        g_np.host_status[0] = g_np.lobby_name_error[0] = 0;
        g_np.host_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    const char* ip = advertised_ip(m);
    // These two texts are shown in place of an address, so they must not count as one. They are
    // compared exactly and must match the strings stored elsewhere.
    const bool ip_known = ip[0] && std::strcmp(ip, "Unavailable") != 0 && std::strcmp(ip, "Detecting...") != 0;
    const bool disc_ok = launcher_model_netplay_disc_ok(m);
    const bool ok = np_port_valid(r.preferred_port) && ip_known && disc_ok && tb && tb->create;
    ImGui::BeginDisabled(!ok);
    // np_create_lobby runs just on a click and lowers host_open when it succeeds. On failure the
    // popup stays open with the reason in host_status or lobby_name_error.
    if (ImGui::Button(launcher_i18n_text("Create Lobby"), ImVec2(150, 0)) && np_create_lobby(m)) ImGui::CloseCurrentPopup();
    ImGui::EndDisabled();
    // Refers to the Create button. ImGui reports no hover for disabled items by default, and this
    // hint is needed exactly while the button is disabled.
    if (!disc_ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", m->disc_note[0] ? m->disc_note
                                : !m->has_file ? launcher_i18n_text("Mount the supported .cue dump for netplay.")
                                               : launcher_i18n_text("Disc TOC not valid for netplay."));
}

}  // namespace

bool np_port_valid(const char* text)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // strtol skips leading blanks and accepts a sign, so the first character must be a digit, and
    // the end must be the end of the text. "7777" passes; " 80", "+80", "80x", "0" and "65536" do
    // not. An overflowing number comes back as the largest long and fails the upper bound.
    return *end == 0 && text[0] >= '0' && text[0] <= '9' && v >= 1 && v <= 65535;
}

bool np_start_signin(LauncherModel* m, char* error, size_t size)
{
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    // Leaves the caller's error text as it was, so a caller sees false without a new message.
    if (!tb || !tb->signin_start) return false;
    char why[128] = {};
    // The table reports success as 0, while this function returns true for it.
    if (tb->signin_start(tb->user, why, int(sizeof why)) == 0) {
        // The size test protects the direct write; snprintf further down accepts a size of 0 by
        // itself.
        if (size) error[0] = 0;
        return true;
    }
    why[sizeof why - 1] = 0;
    std::snprintf(error, size, "%s", why[0] ? why : launcher_i18n_text("Could not start the sign-in."));
    return false;
}

// Checks the name, then changes either the account's display name or the local setting, then tells
// the lobby client, and finally lowers name_open. Returning false leaves the dialog open, with
// name_error set unless the name was empty.
bool np_save_player_name(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    const char* name = g_np.name_field;
    if (!name[0]) return false;
    const char* refused = "That name can't be used. Please pick another one.";
    if (tb && tb->name_allowed && !tb->name_allowed(tb->user, name)) {
        copy_str(g_np.name_error, sizeof g_np.name_error, refused);
        return false;
    }
    // State 2 comes from a table callback, so tb is known to be set in this branch. The local
    // player_name isn't written here; draw_netplay copies the account name into it.
    if (signin_state(m) == 2) {
        if (tb->set_display_name && tb->set_display_name(tb->user, name) != 0) {
            copy_str(g_np.name_error, sizeof g_np.name_error, refused);
            return false;
        }
    } else {
        // A lobby still named after the old name follows the rename.
        char old_title[96];
        // Must be built before player_name is overwritten in the next line. Cutting the name to 63
        // characters bounds the result at 63 + 8 + 1 = 72 bytes, which fits the buffer.
        std::snprintf(old_title, sizeof old_title, "%.63s's Lobby", m->settings.player_name);
        copy_str(m->settings.player_name, sizeof m->settings.player_name, name);
        // With the old name "Ann", an empty title or "Ann's Lobby" is rewritten, while a title the
        // host typed, such as "Friday games", is kept.
        if (!g_np.host_name[0] || std::strcmp(g_np.host_name, old_title) == 0)
            std::snprintf(g_np.host_name, sizeof g_np.host_name, "%.63s's Lobby", np_display_name(m));
    }
    if (tb && tb->lobby_set_player_name) tb->lobby_set_player_name(tb->user, name);
    g_np.name_error[0] = 0;
    g_np.name_open = false;
    return true;
}

// Checks the lobby name, settles the port, hands the room settings to the table and then creates
// the room. Each failure returns false with a message for the form and leaves host_open as it is,
// so the host can correct the entry and try again.
bool np_create_lobby(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    if (!tb || !tb->create) return false;
    LauncherLobbyModel& r = m->room;
    // An empty name skips the check because "Netplay Lobby" is sent in its place.
    if (tb->name_allowed && g_np.host_name[0] && !tb->name_allowed(tb->user, g_np.host_name)) {
        copy_str(g_np.lobby_name_error, sizeof g_np.lobby_name_error, "That lobby name can't be used. Please rename the lobby.");
        return false;
    }
    g_np.lobby_name_error[0] = 0;
    const bool lan = r.hosting_lan != 0;
    const char* ip = advertised_ip(m);
    const char* port = r.preferred_port[0] ? r.preferred_port : "7777";
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "%s:%s", ip[0] ? ip : "127.0.0.1", port);
    char port_message[160];
    // Prepared up front because both the port test and a -4 from create use it. LAN hosting names
    // the exact port; online hosting speaks of ports near it.
    if (lan)
        std::snprintf(port_message, sizeof port_message,
                      launcher_i18n_text("Port %s is already in use. Choose a different port for this LAN lobby."), port);
    else std::snprintf(port_message, sizeof port_message, launcher_i18n_text("No free UDP port near %s. Try again."), port);
    const int wanted = launcher_endpoint_port(endpoint);
    if (lan) {
        // A LAN host gives the port out to guests, so a busy one is refused and not quietly
        // replaced. The comma expression stores the message and then returns false.
        if (!launcher_udp_port_available(wanted)) return copy_str(g_np.host_status, sizeof g_np.host_status, port_message), false;
    } else {
        // Online, a nearby free port will do, and the endpoint is rewritten with it before create
        // sees it. A result of 0 or less means none was found.
        const int free_port = launcher_udp_find_free_port(wanted, 32);
        if (free_port <= 0) return copy_str(g_np.host_status, sizeof g_np.host_status, port_message), false;
        launcher_endpoint_set_port(endpoint, sizeof endpoint, free_port);
    }
    const int size = host_room_size(m);
    int window = r.input_prediction;
    // The room settings go to the table before create, so they are already in place when the room
    // comes into being. Each setter is optional.
    if (tb->room_set_rollback) tb->room_set_rollback(tb->user, r.rollback, size);
    if (tb->room_set_input_prediction) tb->room_set_input_prediction(tb->user, window);
    if (tb->room_set_input_delay) tb->room_set_input_delay(tb->user, r.input_delay);
    // Forced off for LAN rooms, even if the box was ticked while hosting online earlier.
    if (tb->room_set_spectators) tb->room_set_spectators(tb->user, !lan && g_np.host_spectators ? 1 : 0);
    const std::string fingerprint = disc_fingerprint(m);
    const int res = tb->create(tb->user, g_np.host_name[0] ? g_np.host_name : "Netplay Lobby", endpoint, g_np.host_password,
                               fingerprint.c_str(), lan ? 1 : 0, size);
    // create can still report a port problem after the test above; -4 gets the port message and
    // any other negative value the general one. Zero and positive results count as success.
    if (res == -4) return copy_str(g_np.host_status, sizeof g_np.host_status, port_message), false;
    if (res < 0) return copy_str(g_np.host_status, sizeof g_np.host_status, launcher_i18n_text("Could not create lobby.")), false;
    g_np.host_status[0] = 0;
    // Lowered so that the form's CloseCurrentPopup lasts; with the flag still up the dialog would
    // return on the next frame.
    g_np.host_open = false;
    r.lan_room = lan ? 1 : 0;
    r.room_size = size;
    // Keeps the full address with its port for a LAN room; for an online room the old value is
    // left alone.
    if (lan) copy_str(r.room_lan_address, sizeof r.room_lan_address, endpoint);
    m->lobby_entered = 1;
    launcher_model_set_view(m, 7);
    return true;
}

bool np_join_direct(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    if (!tb || !tb->lobby_join) return false;
    TolvikLauncherCLobbyEntry l{};
    std::snprintf(l.endpoint, sizeof l.endpoint, "lan:%s:%s", g_np.direct_host[0] ? g_np.direct_host : "127.0.0.1",
                  g_np.direct_port[0] ? g_np.direct_port : "7777");
    const int r = np_join_entry(m, tb, l, g_np.direct_password);
    // 0 clears the status. The text appears inside the Join Direct popup, which stays open after a
    // failure.
    set_status(r == 0                ? ""
               : r == kNpNoGuestPort ? "No free UDP port near 7778. Try again."
               : r == -3 ? "No response from that IP:port. Check the host is in the LAN waiting room, UDP is forwarded, and "
                           "the firewall allows the game port."
               : r == -2 ? "Incorrect password."
                         : "Could not join (lobby full, already started, or game/version mismatch).");
    if (r == 0) g_np.direct_open = false;
    return r == 0;
}

// Picks an input delay from a latency in milliseconds, and for rollback also the prediction
// window. np_start_match uses it with the worst latency in the room.
int np_input_delay(int l, bool rollback, int* window)
{
    int delay;
    // Rollback goes by steps: 49 gives 4, 50 gives 5, 130 gives 8, and 200 or more gives 10.
    if (rollback) delay = l < 50 ? 4 : l < 80 ? 5 : l < 120 ? 7 : l < 160 ? 8 : l < 200 ? 9 : 10;
    else if (l <= 0) delay = 4;
    else {
        // Divides by 33, rounding up, so 100 gives n = 132 / 33 = 4 and a delay of 7. The delay
        // stops at 20, which is reached at 529. Zero or negative latency takes the smallest delay,
        // 4, in the branch above.
        const int n = (l + 32) / 33;
        delay = n >= 17 ? 20 : n + 3;
    }
    // The window is four above the delay, so 4 gives 8 and 10 gives 14; without rollback it is 0.
    // Callers that don't need it may pass null.
    if (window) *window = rollback ? std::min(16, delay < 3 ? 6 : delay + 4) : 0;
    return delay;
}

void np_display_combo(LauncherModel* m)
{
    if (m->netplay_display_count <= 1 || !m->netplay_display_names) return;
    ImGui::SetNextItemWidth(200);
    // A reference, so picking an entry writes straight into the settings.
    int& v = m->settings.netplay_view_index;
    // An index outside the list shows an empty preview and is left unchanged until the player
    // picks an entry. ImGui hides the part after ## and uses it for the item's identity.
    if (ImGui::BeginCombo(launcher_i18n_text("Your display##netplay_view"),
                          v >= 0 && v < m->netplay_display_count ? m->netplay_display_names[v] : "")) {
        for (int i = 0; i < m->netplay_display_count; ++i)
            if (ImGui::Selectable(m->netplay_display_names[i], i == v)) v = i;
        ImGui::EndCombo();
    }
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", launcher_i18n_text("Only changes your view. Other players can use a different size."));
    ImGui::Spacing();
}

// Reads key=value lines and fills the model. Lines without '=', unknown keys and empty values are
// passed over, so the fields they would have set keep what they hold.
void np_read_network_settings(LauncherModel* m, const char* path)
{
    std::istringstream in = psx::bounded_stream(path);
    std::string line;
    while (in && std::getline(in, line)) {
        // Limits the line before it is split, so at most 319 characters of key and value are used.
        if (line.size() > 319) line.resize(319);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Splits at the first '=', so a value may contain more of them: "lobby_url=x?a=b" gives
        // the value "x?a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (value.empty()) continue;
        if (key == "lobby_url") {
            copy_field(m->lobby_server, sizeof m->lobby_server, value);
            // The table gets the copy in the model, already cut to the field's size, so both work
            // with the same address.
            if (has(m, &TolvikLauncherCNetplayCallbacks::set_server)) table(m)->set_server(table(m)->user, m->lobby_server);
        } else if (key == "preferred_ip") {
            // One saved address fills three fields: the one announced when none is chosen, the
            // host address, and the preferred one that is written back on the next save.
            copy_field(m->lobby_public_address, sizeof m->lobby_public_address, value);
            copy_field(m->lobby_host_address, sizeof m->lobby_host_address, value);
            copy_field(m->room.preferred_address, sizeof m->room.preferred_address, value);
        } else if (key == "preferred_port") {
            copy_field(m->lobby_port, sizeof m->lobby_port, value);
            copy_field(m->room.preferred_port, sizeof m->room.preferred_port, value);
        }
    }
}

void np_save_network_settings(LauncherModel* m)
{
    if (!m) return;
    // Falls back to the address in use when the player hasn't chosen one.
    const char* ip = m->room.preferred_address[0] ? m->room.preferred_address : m->room.shown_address;
    // The three keys must stay the same as those np_read_network_settings looks for, or a saved
    // value would be ignored on the next start.
    const std::string text = "lobby_url=" + std::string(m->lobby_server) + "\npreferred_ip=" + ip +
                             "\npreferred_port=" + m->room.preferred_port + "\n";
    ::mkdir("saves", 0755);
    ::mkdir("saves/netplay", 0755);
    // Through a temporary sibling, so a failed write keeps the last good file.
    psx::atomic_write_file(kNpNetworkSettingsPath, text, nullptr);
}

void draw_netplay_mode_page(LauncherModel* m, const LauncherTheme& t)
{
    np_display_combo(m);
    poll(m);
    const bool offered = signin_offered(m);
    const int state = signin_state(m);
    // A sign-in still pending when the chooser opens is the saved one being checked.
    const int frame = ImGui::GetFrameCount();
    // Drawn on consecutive frames, the page sees a difference of 1. A larger gap, say last drawn
    // at frame 100 and now 140, means it has just been opened again, so the check and its timer
    // start afresh.
    if (frame - g_np.chooser_frame > 1) {
        g_np.quiet_check = offered && state == 1;
        g_np.quiet_since = ImGui::GetTime();
    }
    // Has to follow the test above, which needs the frame of the previous drawing.
    g_np.chooser_frame = frame;
    // Once the state leaves 1 the check is over, and a sign-in started later during this visit
    // isn't taken for it.
    if (state != 1) g_np.quiet_check = false;
    // The Online card is held back for at most five seconds. After that still_checking turns true,
    // checking turns false and the card can be clicked, while the line below says the check goes
    // on.
    const bool still_checking = g_np.quiet_check && ImGui::GetTime() - g_np.quiet_since >= 5;
    const bool checking = g_np.quiet_check && !still_checking;

    ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("NETPLAY"));
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::min(760.0f, avail));
    ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                       launcher_i18n_text("How do you want to play? You can change this any time by coming back here."));
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 18));
    // Two cards of 420 on a wide page; otherwise half of the space less 30. At 800 each is 385
    // wide, and 385 + 24 + 385 = 794 fits.
    const float w = avail > 900 ? 420 : (avail - 30) / 2;
    // The second card and the line under the cards are placed from this position, not from
    // wherever the last item ended.
    const ImVec2 top = ImGui::GetCursorPos();
    if (np_mode_card(t, "lan", launcher_i18n_text("LAN / Direct IP"),
                     launcher_i18n_text("Play with someone on your network, or connect straight to an address they give "
                                        "you. No account, no lobby server."),
                     w, false)) {
        // Mode 1 is LAN play and 2 online play. Clearing list_requested makes draw_netplay fetch
        // the list for the new mode.
        g_np.mode = 1;
        g_np.list_requested = false;
        set_status("");
        launcher_model_set_view(m, 3);
    }
    ImGui::SetCursorPos(ImVec2(top.x + w + 24, top.y));
    const char* online_text =
        checking  ? "Checking your saved sign-in\xE2\x80\xA6"
        : offered ? "Find players on the lobby server. Sign in with Discord so your name is yours across sessions."
                  : "Find players on the lobby server. This server does not offer sign-in, so you will play as a guest.";
    ImGui::BeginDisabled(checking);
    const bool online = np_mode_card(t, "online", launcher_i18n_text("Online Netplay"), launcher_i18n_text(online_text), w, true);
    ImGui::EndDisabled();
    if (online && !checking) {
        // A player who is signed in, or whose server offers no sign-in, goes straight on. Others
        // are sent to the view for signing in.
        if (!offered || state == 2) {
            g_np.mode = 2;
            g_np.list_requested = false;
            // draw_netplay recognises this status by its first word and replaces it once the
            // connection is made or has failed, so the wording must keep beginning with
            // "Connecting".
            set_status("Connecting to lobby server\xE2\x80\xA6");
            launcher_model_set_view(m, 3);
        } else {
            launcher_model_set_view(m, 9);
        }
    }
    ImGui::SetCursorPos(ImVec2(top.x, top.y + 190));
    if (state == 2) {
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Signed in as"));
        ImGui::SameLine();
        char shown[128];
        emoji_display(signed_in_name(m), shown, sizeof shown);
        ImGui::TextColored(kvt_v4(t.success), "%s", shown);
    } else if (g_np.quiet_check) {
        ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                           launcher_i18n_text(still_checking ? "Still checking your saved sign-in \xE2\x80\x94 you can "
                                                               "continue as a guest."
                                                             : "Checking your saved sign-in\xE2\x80\xA6"));
    } else if (state == 3) {
        const char* e = signin_error(m);
        char line[320];
        // The two %s take a separator and the reason: with a reason it reads "Not signed in:
        // reason", without one just "Not signed in".
        std::snprintf(line, sizeof line, launcher_i18n_text("Not signed in%s%s"), e[0] ? ": " : "", e);
        wrapped_text(t.warning, line, 760);
    }
}

void draw_netplay_sign_in(LauncherModel* m, const LauncherTheme& t)
{
    poll(m);
    const int state = signin_state(m);
    // A finished sign-in moves on by itself, with the same mode and status as the Online card
    // sets. The rest of this page is still drawn for this frame.
    if (state == 2) {
        g_np.mode = 2;
        set_status("Connecting to lobby server\xE2\x80\xA6");
        launcher_model_set_view(m, 3);
    }
    // signin_waiting still holds the previous frame's answer here, so the timer starts just once,
    // on the change to state 1. Swapping this with the next line would keep it from ever starting.
    if (state == 1 && !g_np.signin_waiting) g_np.signin_wait_since = ImGui::GetTime();
    g_np.signin_waiting = state == 1;
    ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("SIGN IN"));
    wrapped_text(t.text,
                 "Signing in with Discord gives you a name that is yours across sessions and devices, on this server and "
                 "any other that uses it.",
                 640);
    wrapped_text(t.text_muted,
                 "Online play on this server needs an account. LAN and Direct IP do not \xE2\x80\x94 go back and pick those "
                 "to play without signing in.",
                 640);
    ImGui::Dummy(ImVec2(0, 16));
    if (state == 1) {
        ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("Waiting for Discord\xE2\x80\xA6"));
        wrapped_text(t.text_muted,
                     "Finish signing in on the page that opened in your browser. This screen will move on by itself.", 640);
        // After ten seconds of waiting a second attempt is offered, because a closed browser page
        // may leave the state at 1.
        if (ImGui::GetTime() - g_np.signin_wait_since >= 10) {
            wrapped_text(t.text_muted,
                         "Still waiting. If the browser never opened, or you closed the page, start again:", 640);
            if (ImGui::Button(launcher_i18n_text("Retry Discord Sign In"), ImVec2(240, 36))) {
                // Makes the next frame in state 1 restart the timer, so the Retry button
                // disappears for another ten seconds.
                g_np.signin_waiting = false;
                np_start_signin(m, g_np.signin_message, sizeof g_np.signin_message);
            }
        }
    } else {
        ImGui::BeginDisabled(!signin_offered(m));
        if (ImGui::Button(launcher_i18n_text("Sign in with Discord"), ImVec2(240, 40)))
            np_start_signin(m, g_np.signin_message, sizeof g_np.signin_message);
        ImGui::EndDisabled();
        if (state == 3 && signin_error(m)[0]) wrapped_text(t.warning, signin_error(m), 640);
    }
    // Hidden while a sign-in is running, so a message from an earlier failed start doesn't show
    // beside the waiting text.
    if (state != 1 && g_np.signin_message[0]) wrapped_text(t.warning, g_np.signin_message, 640);
    ImGui::Dummy(ImVec2(0, 20));
    if (ImGui::Button(launcher_i18n_text("Back"), ImVec2(120, 34))) launcher_model_set_view(m, 8);
}

namespace {

// The lobby server's players for this game, blocked ones left out.
void draw_online_players(LauncherModel* m, const LauncherTheme& t)
{
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    // A negative count is read as zero. The number in the heading includes this player and blocked
    // ones, so it can exceed the rows below.
    const int count = std::max(0, tb->online_player_count(tb->user));
    ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("PLAYERS ONLINE"));
    ImGui::SameLine();
    ImGui::TextColored(kvt_v4(t.text_muted), "%d", count);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text("Players on the lobby server for this game."));
    int others = 0;
    if (ImGui::BeginTable("netplay_online_table", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn(launcher_i18n_text("Player"));
        ImGui::TableSetupColumn(launcher_i18n_text("Where"));
        ImGui::TableHeadersRow();
        for (int i = 0; i < count && tb->online_player_get; ++i) {
            TolvikLauncherCOnlinePlayer p{};
            if (!tb->online_player_get(tb->user, i, &p)) continue;
            p.name[sizeof p.name - 1] = p.account_id[sizeof p.account_id - 1] = p.country[sizeof p.country - 1] = 0;
            // Comes before others is counted, so a list holding just blocked players ends with the
            // note that nobody else is online. The player's own entry is never hidden.
            if (!p.self && tolvik_moderation_is_blocked(p.account_id)) continue;
            if (!p.self) ++others;
            ImGui::PushID(i);
            ImGui::TableNextRow(0, 26);
            ImGui::TableSetColumnIndex(0);
            np_draw_country_flag(t, p.country);
            char shown[128];
            emoji_display(p.name[0] ? p.name : "?", shown, sizeof shown);
            ImGui::TextColored(kvt_v4(p.self ? t.success : t.text), "%s", shown);
            if (!p.self) np_player_menu(m, t, p.account_id, p.name, nullptr);
            if (p.self || tolvik_moderation_is_ignored(p.account_id)) {
                ImGui::SameLine();
                ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text(p.self ? "(you)" : "(ignored)"));
            }
            ImGui::TableSetColumnIndex(1);
            ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                               launcher_i18n_text(p.where == 2 ? "Hosting" : p.where == 1 ? "In lobby" : "Browsing"));
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    if (others == 0) ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Nobody else is online for this game."));
}

}  // namespace

void draw_netplay(LauncherModel* m, const LauncherTheme& t)
{
    np_display_combo(m);
    // Done once per run, and ahead of refresh_list below, because the file may name another server
    // than the one the list would be fetched from.
    if (!g_np.settings_read) {
        g_np.settings_read = true;
        np_read_network_settings(m, kNpNetworkSettingsPath);
    }
    // Both calls are repeated on each frame this page is drawn, so the callbacks have to accept
    // being told the same thing again.
    if (has(m, &TolvikLauncherCNetplayCallbacks::discovery_listen)) table(m)->discovery_listen(table(m)->user, 1);
    if (has(m, &TolvikLauncherCNetplayCallbacks::discovery_announce)) table(m)->discovery_announce(table(m)->user, 1);
    np_refresh_host_ip(m);
    // The host form knows this text as a placeholder and refuses to create a lobby with it.
    if (!m->lobby_public_address[0]) copy_str(m->lobby_public_address, sizeof m->lobby_public_address, "Unavailable");
    const char* account = signin_state(m) == 2 ? signed_in_name(m) : "";
    // While signed in, the account's name replaces the local one on each frame, so a rename of the
    // account shows up here without further work.
    if (*account) {
        copy_str(m->settings.player_name, sizeof m->settings.player_name, account);
    } else if (!g_np.name_asked && !m->settings.player_name[0]) {
        // Keeps the dialog from being raised again on each frame while the name is empty.
        // Cancelling it without a name clears this, so the player is asked on the next visit.
        g_np.name_asked = true;
        np_open_name_dialog(m->settings.player_name);
    }
    if (!g_np.list_requested) refresh_list(m);
    poll(m);
    // Runs after the pump, so an error that the pump has just caused reaches the status line in
    // this frame.
    ingest_error(m);
    // Checked on each frame, since a match can become ready to launch some time after it was
    // started.
    if (has(m, &TolvikLauncherCNetplayCallbacks::launch_pending) && table(m)->launch_pending(table(m)->user)) np_try_launch(m);
    const bool connected = has(m, &TolvikLauncherCNetplayCallbacks::lobby_is_connected) && table(m)->lobby_is_connected(table(m)->user);
    const bool connecting = has(m, &TolvikLauncherCNetplayCallbacks::lobby_is_connecting) && table(m)->lobby_is_connecting(table(m)->user);
    // The lobby server hides blocked players once it knows them; it hears of every change.
    static std::string s_sent;  // a fresh connection hears the list once
    // A value that stands for nothing sent. It differs even from an empty list, so after
    // connecting the first comparison below fails and the list is sent once.
    if (!connected) s_sent = "\n";
    if (connected && has(m, &TolvikLauncherCNetplayCallbacks::set_blocked_list)) {
        // Static to keep about 10 KB off the stack; it is filled anew on each pass.
        static char blocked[10496];
        tolvik_moderation_blocked_list(blocked, sizeof blocked);
        if (s_sent != blocked) {
            s_sent = blocked;
            table(m)->set_blocked_list(table(m)->user, blocked);
        }
    }
    // The test works on the stored English text, so a status must not be translated before it is
    // stored. With neither a connection nor an attempt running it turns into a failure message,
    // and with a connection it is cleared.
    const bool reports_connecting = std::strncmp(g_np.status, "Connecting", 10) == 0;
    if (!connected && !connecting && reports_connecting) set_status("Could not reach lobby server.");
    else if (connected && reports_connecting) set_status("");

    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    // All three callbacks are needed because the chat panel below receives them together. A true
    // result also proves that tb is set.
    const bool chat = g_np.mode == 2 && tb && tb->server_chat_send && tb->server_chat_line_count && tb->server_chat_line_get;
    const float avail_h = ImGui::GetContentRegionAvail().y;
    const float gap = std::max(10.0f, ImGui::GetStyle().ItemSpacing.y);
    // The lobby list keeps 230 and the chat takes the rest: with 700 free and a gap of 10 it gets
    // 700 - 230 - 20 - 2 = 448. At 430 or less the chat is left out.
    const float chat_h = chat && avail_h > 430 ? avail_h - 230 - 2 * gap - 2 : 0;
    const bool players = g_np.mode == 2 && tb && tb->online_player_count && ImGui::GetContentRegionAvail().x >= 880;
    const float top_h = chat_h > 0 ? 230 : 0;
    // A negative width leaves that much free at the right: 320 holds the 20 gap and the 300 wide
    // player list. A height of 0 takes all that remains.
    if (ImGui::BeginChild("netplay_lobbies", ImVec2(players ? -320.0f : 0.0f, top_h), true)) {
        ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("LOBBIES"));
        if (g_np.status[0]) ImGui::TextColored(kvt_v4(t.warning), "%s", launcher_i18n_text(g_np.status));
        // Set before the count is read, so the count and the rows belong to the chosen source.
        if (has(m, &TolvikLauncherCNetplayCallbacks::lobby_set_list_source))
            table(m)->lobby_set_list_source(table(m)->user, g_np.mode == 1 ? 1 : 2);
        const int count = has(m, &TolvikLauncherCNetplayCallbacks::lobby_count) ? table(m)->lobby_count(table(m)->user) : 0;
        if (ImGui::BeginTable("netplay_lobby_table", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
            for (const char* c : {"Lobby", "Players", "Spectators", "Latency", "Join"})
                ImGui::TableSetupColumn(launcher_i18n_text(c));
            ImGui::TableHeadersRow();
            for (int i = 0; i < count; ++i) {
                TolvikLauncherCLobbyEntry l{};
                if (!table(m)->lobby_list_get || !table(m)->lobby_list_get(table(m)->user, i, &l)) continue;
                ImGui::PushID(i);
                ImGui::TableNextRow(0, 32);
                ImGui::TableSetColumnIndex(0);
                // An unlabelled selectable covers the whole row. Allowing overlap is what lets the
                // Join button in the last column still receive its own clicks.
                if (ImGui::Selectable("##lobby_row", g_np.selected == i,
                                      ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick |
                                          ImGuiSelectableFlags_AllowItemOverlap)) {
                    // Both copies of the index are set before np_join_selected, which is given
                    // just the model.
                    g_np.selected = m->room.selected = i;
                    set_status("");
                    if (ImGui::IsMouseDoubleClicked(0)) np_join_selected(m);
                }
                ImGui::SameLine();
                ImGui::Text("%s%s", l.name[0] ? l.name : launcher_i18n_text("Unnamed lobby"),
                            l.two_console && l.locked ? "  [PSX-Link] [locked]" : l.two_console ? "  [PSX-Link]" : l.locked ? "  [locked]" : "");
                ImGui::TableSetColumnIndex(1);
                ImGui::Text("%d/%d", l.players, l.max_players);
                ImGui::TableSetColumnIndex(2);
                if (l.max_spectators > 0) ImGui::Text("%d/%d", l.spectators, l.max_spectators);
                else ImGui::TextUnformatted(launcher_i18n_text("No"));
                ImGui::TableSetColumnIndex(3);
                // A negative latency is unknown and shows a dash; an estimated one is marked with
                // "~".
                if (l.latency_ms < 0) ImGui::TextUnformatted("\xE2\x80\x94");
                else ImGui::Text(l.latency_estimated ? "~%d ms" : "%d ms", l.latency_ms);
                ImGui::TableSetColumnIndex(4);
                const bool ok = launcher_model_netplay_disc_ok(m);
                ImGui::BeginDisabled(!ok);
                if (ImGui::Button(launcher_i18n_text("Join"))) {
                    g_np.selected = m->room.selected = i;
                    np_join_selected(m);
                }
                ImGui::EndDisabled();
                if (!ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                    ImGui::SetTooltip("%s", m->disc_note[0] ? m->disc_note
                                                            : launcher_i18n_text("Mount the supported .cue dump before joining."));
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        if (count == 0) ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("No lobbies yet - host one."));
    }
    // Called whatever BeginChild returned, as ImGui requires; the same goes for the player list
    // below.
    ImGui::EndChild();
    if (players) {
        ImGui::SameLine(0, 20);
        if (ImGui::BeginChild("netplay_online", ImVec2(300, top_h), true)) draw_online_players(m, t);
        ImGui::EndChild();
    }
    if (chat_h > 0 && ImGui::BeginChild("netplay_server_chat", ImVec2(0, chat_h), true)) {
        const ChatPanelIo io{tb->user, tb->server_chat_send, tb->server_chat_line_count, tb->server_chat_line_get};
        draw_chat_panel(m, t, io, "server_chat", "SERVER CHAT",
                        "Everyone online for this game sees this \xE2\x80\x94 no history, only what is said while you are here.",
                        "Message everyone playing this game\xE2\x80\xA6", "Server chat is not available right now.",
                        g_np.server_chat_input, &g_np.server_chat_marker, &g_np.server_chat_focus);
    }
    // Tests the same condition that decided whether BeginChild ran, not its result. A chat pane
    // that is clipped returns false but still needs its EndChild.
    if (chat_h > 0) ImGui::EndChild();
}

// Works out label, state and hint once, so the wide footer and the small menu show the same
// button. The button enters the queue when idle and leaves it when queued.
NpAutomatchButton np_automatch_button(const LauncherModel* m)
{
    NpAutomatchButton b;
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    int seconds = 0;
    // The callback fills in both numbers. Without it they keep their starting values and the
    // player counts as not queued.
    b.queued = tb && tb->automatch_status && tb->automatch_status(tb->user, &b.waiting, &seconds) != 0;
    TolvikLauncherCMatchOffer offer{};
    const bool offer_pending = tb && tb->match_offer_get && tb->match_offer_get(tb->user, &offer) != 0;
    char label[80];
    if (b.queued)
        std::snprintf(label, sizeof label, "\xE2\x9A\xA1 %s %d:%02d", launcher_i18n_text("Queued"), seconds / 60, seconds % 60);
    else std::snprintf(label, sizeof label, "\xE2\x9A\xA1 %s", launcher_i18n_text("Automatch"));
    emoji_display(label, b.label, sizeof b.label);
    const bool supported = tb && tb->automatch_join;
    const bool offered = supported && tb->automatch_offered && tb->automatch_offered(tb->user) != 0;
    // Blocked while an offer waits for an answer, so the player settles that before joining or
    // leaving a queue.
    b.enabled = offered && !offer_pending;
    // The first reason that applies wins, from the most lasting obstacle to the current queue
    // state.
    b.tip = !supported       ? "This build has no automatch support yet"
            : !offered       ? "This lobby server does not offer automatch"
            : offer_pending  ? "Answer the match offer to continue"
            : !b.queued      ? "Queue for a match against anyone else waiting"
            : b.waiting > 0  ? "Others are waiting in this queue - click to leave"
                             : "Nobody else is waiting yet - click to leave";
    return b;
}

void draw_netplay_footer(LauncherModel* m, const LauncherTheme& t, float width)
{
    const ImVec2 at = ImGui::GetCursorPos();
    const char* tip = "Reload server lobbies and rescan LAN/Direct IP";
    const NpAutomatchButton am = np_automatch_button(m);
    auto open_network = [m] {
        // Loads the field before the dialog opens, so editing starts from the server in use and
        // not from text left over from an earlier visit.
        copy_str(g_np.server_field, sizeof g_np.server_field, current_server(m));
        g_np.network_open = true;
    };
    // Asks about the item drawn last, so each call has to follow its button directly. The hint
    // must also appear while the button is disabled, when it explains why.
    auto automatch_tip = [&am] {
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", launcher_i18n_text(am.tip));
    };
    // The wide row needs this room: Refresh ends at 380 + 120 = 500, and at a width of 708 the
    // right-hand button begins at 708 - 190 = 518. Anything narrower puts the actions in a menu.
    if (width < 708) {
        if (ImGui::Button(launcher_i18n_text("Actions##np_footer"), ImVec2(190, 46))) ImGui::OpenPopup("##netplay_footer_menu");
        if (ImGui::BeginPopup("##netplay_footer_menu")) {
            if (ImGui::BeginChild("##np_footer_scroll", ImVec2(220, 168), false, ImGuiWindowFlags_AlwaysVerticalScrollbar)) {
                if (ImGui::Selectable(launcher_i18n_text("Host Lobby"))) host_lobby(m);
                if (ImGui::Selectable(launcher_i18n_text("Network Settings"))) open_network();
                if (ImGui::Selectable(launcher_i18n_text("Refresh"))) refresh_list(m);
                if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text(tip));
                if (g_np.mode == 1) {
                    if (ImGui::Selectable(launcher_i18n_text("Join Direct"))) g_np.direct_open = true;
                } else {
                    if (ImGui::Selectable(am.label, false, am.enabled ? 0 : ImGuiSelectableFlags_Disabled))
                        np_automatch_action(m, table(m), am.queued);
                    automatch_tip();
                }
            }
            // EndChild runs even if the child was clipped, while EndPopup belongs to an open popup
            // and stays inside the if.
            ImGui::EndChild();
            ImGui::EndPopup();
        }
        return;
    }
    if (neon_cta("##np_host", launcher_i18n_text("Host Lobby"), ImVec2(190, 46), true, false)) host_lobby(m);
    ImGui::SetCursorPos(ImVec2(at.x + 200, at.y));
    if (ImGui::Button(launcher_i18n_text("Network Settings"), ImVec2(170, 46))) open_network();
    ImGui::SetCursorPos(ImVec2(at.x + 380, at.y));
    if (ImGui::Button(launcher_i18n_text("Refresh"), ImVec2(120, 46))) refresh_list(m);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text(tip));
    if (g_np.mode == 1) {
        ImGui::SetCursorPos(ImVec2(at.x + width - 190, at.y));
        if (ImGui::Button(launcher_i18n_text("Join Direct"), ImVec2(190, 46))) g_np.direct_open = true;
        return;
    }
    if (am.queued) {
        char waiting[40];
        std::snprintf(waiting, sizeof waiting, launcher_i18n_text("%d waiting"), am.waiting);
        // One text line above the button, so the count doesn't move the row itself.
        ImGui::SetCursorPos(ImVec2(at.x + width - 190, at.y - ImGui::GetTextLineHeightWithSpacing()));
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", waiting);
    }
    ImGui::SetCursorPos(ImVec2(at.x + width - 190, at.y));
    if (neon_cta("##np_automatch", am.label, ImVec2(190, 46), am.enabled, false)) np_automatch_action(m, table(m), am.queued);
    automatch_tip();
}

// Why the host cannot start yet, or null when it can.
const char* np_play_blocker(const LobbySnapshot& s)
{
    // The order sets which reason is shown: an empty seat first, then what this player must do,
    // then what the others still owe.
    if (s.seated < 2) return "Waiting for another player to join";
    if (s.local_game_missing) return "Select your copy of the game first";
    if (s.local_missing_count > 0) return "Select the files this lobby's mods need first";
    if (s.not_ready_count > 0) return "Waiting for every player to be ready (their copy of the game, or this lobby's mods)";
    if (s.files_needed_count > 0) return "Waiting for every player to select the files this lobby's mods need";
    return nullptr;
}

// Settles delay and prediction from the players present, hands them to the table and asks it to
// start. The caller has to make sure np_play_blocker gave null, as this function doesn't check it.
void np_start_match(LauncherModel* m, const LobbySnapshot& s)
{
    const TolvikLauncherCNetplayCallbacks* tb = np_table(m);
    if (!tb) return;
    LauncherLobbyModel& r = m->room;
    if (tb->room_set_rollback) tb->room_set_rollback(tb->user, r.rollback, s.room_size);
    // Takes the worst latency of the seated players. Starting from 0 means a negative, unknown
    // value has no effect.
    int latency = 0;
    for (int i = 0; i < 8; ++i)
        if (s.player_present[i]) latency = std::max(latency, s.players[i].latency_ms);
    // A delay the host set by hand is kept. Otherwise a worst latency of 100 gives 7 with
    // rollback, and also 7 without it.
    if (!r.manual_delay) {
        r.input_delay = np_input_delay(latency, r.rollback != 0, nullptr);
        if (tb->room_set_input_delay) tb->room_set_input_delay(tb->user, r.input_delay);
    }
    // Uses the delay that will really be played, which may have been set by hand: 2 gives 6, 7
    // gives 11, and 14 gives 18, cut to 16.
    if (r.rollback && !r.manual_prediction) {
        const int window = r.input_delay < 3 ? 6 : r.input_delay + 4;
        r.input_prediction = std::min(16, window);
        if (tb->room_set_input_prediction) tb->room_set_input_prediction(tb->user, r.input_prediction);
    }
    TolvikLauncherCMatchSettings settings{};
    settings.rollback = r.rollback;
    settings.input_delay = r.input_delay;
    // Zero without rollback, so a prediction value kept from earlier doesn't reach the match.
    settings.rollback_window = r.rollback ? r.input_prediction : 0;
    settings.spectators = tb->room_spectators_enabled ? tb->room_spectators_enabled(tb->user) : 0;
    // Zero means the start was accepted; a missing callback is treated like a refusal.
    if (!tb->room_start || tb->room_start(tb->user, &settings) != 0) {
        set_status("Could not start lobby (need at least two players, or server rejected start).");
        return;
    }
    set_status("");
    // Launches at once if the table is already waiting for it. Otherwise the status says the match
    // is starting, and a later check of launch_pending has to pick it up.
    if (tb->launch_pending && tb->launch_pending(tb->user)) np_try_launch(m);
    else set_status("Starting match\xE2\x80\xA6");
}

void draw_lobby_footer(LauncherModel* m, const LauncherTheme& t, float width)
{
    const TolvikLauncherCNetplayCallbacks* tb = np_table(m);
    // Zeroed, so without a table the host flag and the counts read as nothing.
    LobbySnapshot s{};
    if (tb) np_lobby_snapshot(m, tb, &s);
    const ImVec2 at = ImGui::GetCursorPos();
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.62f, 0.12f, 0.12f, 1));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    if (ImGui::Button(launcher_i18n_text("Leave Lobby"), ImVec2(150, 46))) {
        m->lobby_entered = 0;
        // The snapshot was taken before this, so the rest of the footer still shows the room as it
        // was for this one frame.
        if (tb && tb->room_leave) tb->room_leave(tb->user);
        launcher_model_set_view(m, 3);
    }
    ImGui::PopStyleColor(2);
    // Without a table the Leave button is all that is offered, so a player can still get out of
    // the view.
    if (!tb) return;
    const bool host = s.local_is_host != 0;
    ImGui::SameLine();
    if (ImGui::Button(launcher_i18n_text(host ? "Settings" : "Room Info"), ImVec2(130, 46))) m->room.settings_open = 1;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", launcher_i18n_text(host ? "Room address, match settings, and the mod plan"
                                                        : "Room address and the settings the host chose"));
    if (m->mod_provider) {
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text(host ? "Mods" : "View Mods"), ImVec2(130, 46))) m->room.mods_open = 1;
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", launcher_i18n_text(host ? "Pick the mods everyone in this lobby will run"
                                                            : "See the mods the host has enabled for this lobby"));
    }
    // The right-hand side has three forms: the host's start button, a file choice for a guest who
    // lacks the game, and otherwise a waiting line.
    if (host) {
        ImGui::SetCursorPos(ImVec2(at.x + width - 210, at.y));
        const char* blocker = np_play_blocker(s);
        if (neon_cta("##lobby_play", "PLAY", ImVec2(210, 46), !blocker, true)) np_start_match(m, s);
        if (blocker && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", launcher_i18n_text(blocker));
    } else if (s.local_game_missing) {
        char label[64];
        std::snprintf(label, sizeof label, launcher_i18n_text("Select %s\xE2\x80\xA6"),
                      m->media_noun && *m->media_noun ? m->media_noun : "ROM");
        ImGui::SetCursorPos(ImVec2(at.x + width - 210, at.y));
        if (neon_cta("##lobby_select_rom", label, ImVec2(210, 46), true, false)) lobby_pick_game_rom(m);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", launcher_i18n_text("The match cannot start until you select your copy of the game."));
    } else {
        const char* waiting = launcher_i18n_text("Waiting for the host to start\xE2\x80\xA6");
        // Centres the text on the buttons, which are 46 high: a line of 16 starts (46 - 16) / 2 =
        // 15 lower.
        ImGui::SetCursorPos(ImVec2(at.x + width - 210 - ImGui::CalcTextSize(waiting).x,
                                   at.y + (46 - ImGui::GetTextLineHeight()) / 2));
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", waiting);
    }
}

// Opens the popups in one place, because ImGui finds a popup by its name and the ID level it was
// opened at. The buttons that ask for one may sit in a child window or a menu, so they just raise
// a flag.
void draw_netplay_dialogs(LauncherModel* m, const LauncherTheme& t)
{
    auto centred = [] { ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f)); };
    // A flag that stays up brings its popup back on the next frame. Each way of closing a dialog
    // must therefore lower the flag as well as call CloseCurrentPopup.
    auto open = [](bool& flag, const char* name) {
        if (flag && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    };
    open(g_np.name_open, "Player Name");
    centred();
    if (ImGui::BeginPopupModal("Player Name", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        const int state = signin_state(m);
        const bool signed_in = signin_offered(m) && state == 2;
        if (signin_offered(m)) {
            if (state == 2) {
                ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Signed in as"));
                char shown[128];
                emoji_display(signed_in_name(m)[0] ? signed_in_name(m) : launcher_i18n_text("Signed in"), shown, sizeof shown);
                ImGui::TextColored(kvt_v4(t.success), "%s", shown);
                const char* handle = text_of(m, &TolvikLauncherCNetplayCallbacks::account_handle);
                if (handle[0]) ImGui::TextColored(kvt_v4(t.text_muted), "@%s", handle);
                if (ImGui::Button(launcher_i18n_text("Sign out"), ImVec2(120, 0))) {
                    // table(m) needs no test of its own, as signin_offered already returned true
                    // through it.
                    if (table(m)->signin_sign_out) table(m)->signin_sign_out(table(m)->user);
                    g_np.name_error[0] = 0;
                }
            } else if (state == 1) {
                ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("Waiting for Discord\xE2\x80\xA6"));
                wrapped_text(t.text_muted, "Finish signing in on the page that opened in your browser, then come back here.", 360);
            } else {
                wrapped_text(t.text,
                             "Sign in with Discord so your name is yours across sessions. Optional \xE2\x80\x94 you can play "
                             "as a guest.",
                             360);
                if (ImGui::Button(launcher_i18n_text("Sign in with Discord"), ImVec2(200, 0)))
                    np_start_signin(m, g_np.name_error, sizeof g_np.name_error);
                if (state == 3 && signin_error(m)[0]) wrapped_text(t.warning, signin_error(m), 360);
            }
            ImGui::Spacing();
            ImGui::Separator();
            ImGui::Spacing();
        }
        ImGui::TextUnformatted(launcher_i18n_text(signed_in ? "Display name (other players see this)" : "Player name"));
        ImGui::SetNextItemWidth(320);
        const bool enter = ImGui::InputText("##player_name", g_np.name_field, sizeof g_np.name_field,
                                            ImGuiInputTextFlags_EnterReturnsTrue);
        // Typing drops the old message at once, since it was about the previous text.
        if (ImGui::IsItemEdited()) g_np.name_error[0] = 0;
        else if (g_np.name_error[0]) wrapped_text(t.warning, g_np.name_error, 320);
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) {
            // Puts the name in use back into the field, so an abandoned edit isn't there when the
            // dialog opens again.
            const char* current = signed_in && signed_in_name(m)[0] ? signed_in_name(m) : m->settings.player_name;
            copy_str(g_np.name_field, sizeof g_np.name_field, current);
            g_np.name_open = false;
            g_np.name_error[0] = 0;
            // Online play needs some name, so cancelling without one leaves the page, and the
            // question comes again on the next visit.
            if (!current[0]) {
                g_np.name_asked = false;
                launcher_model_set_view(m, 0);
            }
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        ImGui::BeginDisabled(!g_np.name_field[0]);
        // Enter in the text field works even while the button is disabled. np_save_player_name
        // refuses an empty name itself, so that path is covered.
        if ((ImGui::Button(launcher_i18n_text("Save"), ImVec2(120, 0)) || enter) && np_save_player_name(m))
            ImGui::CloseCurrentPopup();
        ImGui::EndDisabled();
        ImGui::EndPopup();
    }

    open(g_np.network_open, "Network Settings");
    centred();
    ImGui::SetNextWindowSize(ImVec2(520, 0), ImGuiCond_Appearing);
    if (ImGui::BeginPopupModal("Network Settings", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted(launcher_i18n_text("Lobby server URL"));
        ImGui::SetNextItemWidth(480);
        const bool enter = ImGui::InputText("##lobby_server_url", g_np.server_field, sizeof g_np.server_field,
                                            ImGuiInputTextFlags_EnterReturnsTrue);
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) {
            copy_str(g_np.server_field, sizeof g_np.server_field, current_server(m));
            g_np.network_open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
        ImGui::BeginDisabled(!g_np.server_field[0]);
        // The field is tested again because Enter gets past the disabled button, and an empty
        // address must not be saved.
        if ((ImGui::Button(launcher_i18n_text("Save"), ImVec2(120, 0)) || enter) && g_np.server_field[0]) {
            if (has(m, &TolvikLauncherCNetplayCallbacks::set_server)) table(m)->set_server(table(m)->user, g_np.server_field);
            // The model's copy has to be updated before the save, which writes lobby_server from
            // the model.
            copy_str(m->lobby_server, sizeof m->lobby_server, g_np.server_field);
            np_save_network_settings(m);
            // Makes draw_netplay ask the new server for its list.
            g_np.list_requested = false;
            g_np.network_open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndDisabled();
        ImGui::EndPopup();
    }

    open(g_np.host_open, "Host Lobby");
    centred();
    if (ImGui::BeginPopupModal("Host Lobby", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        draw_host_lobby_form(m, t);
        ImGui::EndPopup();
    }

    // The room model keeps its flags as numbers and open takes a bool, so a local copy is passed.
    // Closing has to reset the model's field, not this copy.
    bool join_prompt = m->room.join_password_open != 0;
    open(join_prompt, "Join Lobby");
    centred();
    if (ImGui::BeginPopupModal("Join Lobby", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::SetNextItemWidth(320);
        ImGui::InputText(launcher_i18n_text("Password"), m->room.join_password, sizeof m->room.join_password,
                         ImGuiInputTextFlags_Password);
        if (g_np.status[0]) ImGui::TextColored(kvt_v4(t.warning), "%s", g_np.status);
        bool close = ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0));
        ImGui::SameLine();
        // The join stands on the left so that it runs on a click whatever close holds. If it
        // fails, the popup stays open with the status above the buttons.
        if (ImGui::Button(launcher_i18n_text("Join"), ImVec2(120, 0))) close = np_join_with_password(m) || close;
        if (close) {
            m->room.join_password_open = 0;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    bool moderation = m->room.moderation_open != 0;
    open(moderation, "Ignored & Blocked");
    centred();
    if (ImGui::BeginPopupModal("Ignored & Blocked", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("Names are only labels -- the list follows the account, so renaming does not escape it.");
        const int n = tolvik_moderation_count();
        if (n == 0) {
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", "Nobody is ignored or blocked.");
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", "Right-click a player's name to add one.");
        } else if (ImGui::BeginTable("##moderation_list", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
            // The entry is removed after the loop, because taking it out while walking the list
            // would shift the indexes still to come.
            int remove = -1;
            char id[40], name[64], shown[128];
            for (int i = 0; i < n; ++i) {
                int level = 0;
                if (!tolvik_moderation_get(i, id, sizeof id, name, sizeof name, &level)) continue;
                ImGui::PushID(i);
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                emoji_display(name[0] ? name : "(unknown)", shown, sizeof shown);
                ImGui::TextUnformatted(shown);
                ImGui::TableSetColumnIndex(1);
                ImGui::TextColored(kvt_v4(level == 2 ? t.warning : t.text_muted), "%s", level == 2 ? "Blocked" : "Ignored");
                ImGui::TableSetColumnIndex(2);
                if (ImGui::Button("Remove", ImVec2(84, 0))) remove = i;
                ImGui::PopID();
            }
            ImGui::EndTable();
            // The id buffer holds the last row's id by now, so the chosen entry is read again
            // before it is set to level 0.
            if (remove >= 0 && tolvik_moderation_get(remove, id, sizeof id, nullptr, 0, nullptr))
                tolvik_moderation_set(id, nullptr, 0);
        }
        if (ImGui::Button(launcher_i18n_text("Close"), ImVec2(120, 0))) {
            m->room.moderation_open = 0;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    open(g_np.direct_open, "Join Direct");
    centred();
    if (ImGui::BeginPopupModal("Join Direct", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 480);
        ImGui::TextUnformatted(launcher_i18n_text(
            "Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh \xE2\x80\x94 hosts announce "
            "via UDP broadcast). The host must create with LAN/Direct IP Only checked and keep the waiting room open. Use "
            "their LAN IP on the same network, or their Public IP with UDP port-forwarded to the host PC. Online (Vesk) "
            "lobbies: join from the server list instead."));
        ImGui::PopTextWrapPos();
        ImGui::InputText(launcher_i18n_text("Host IP"), g_np.direct_host, sizeof g_np.direct_host);
        ImGui::InputText(launcher_i18n_text("Port"), g_np.direct_port, sizeof g_np.direct_port, ImGuiInputTextFlags_CharsDecimal);
        ImGui::InputText(launcher_i18n_text("Password (optional)"), g_np.direct_password, sizeof g_np.direct_password,
                         ImGuiInputTextFlags_Password);
        if (g_np.status[0]) ImGui::TextColored(kvt_v4(t.warning), "%s", g_np.status);
        ImGui::BeginDisabled(!has(m, &TolvikLauncherCNetplayCallbacks::lobby_join));
        // np_join_direct lowers direct_open when it succeeds; after a failure the flag and the
        // popup both stay.
        if (ImGui::Button(launcher_i18n_text("Join Direct"), ImVec2(150, 0)) && np_join_direct(m)) ImGui::CloseCurrentPopup();
        ImGui::EndDisabled();
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) {
            g_np.direct_open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    bool report = m->room.report_open != 0;
    open(report, "Report Message");
    centred();
    // Calls BeginPopupModal itself, so opening and centring must come right before it. The
    // automatch dialog below works the same way.
    draw_report_dialog(m, t);

    bool picker = m->room.automatch_picker_open != 0;
    open(picker, "Automatch");
    centred();
    draw_automatch_dialog(m, t);

    // Open exactly while the matchmaker holds an offer for this player.
    const TolvikLauncherCNetplayCallbacks* tb = table(m);
    TolvikLauncherCMatchOffer offer{};
    bool offered = tb && tb->match_offer_get && tb->match_offer_get(tb->user, &offer) != 0;
    // Ends the strings even when no offer was read, which is harmless because the struct starts
    // zeroed.
    offer.opponent[sizeof offer.opponent - 1] = offer.handle[sizeof offer.handle - 1] = 0;
    offer.country[sizeof offer.country - 1] = offer.queue[sizeof offer.queue - 1] = 0;
    open(offered, "Match found");
    centred();
    // CloseCurrentPopup works just between begin and end of the popup it closes. When the offer
    // has gone, the popup is therefore begun once more, empty, to be closed.
    if (!offered && ImGui::IsPopupOpen("Match found")) {
        if (ImGui::BeginPopupModal("Match found")) {
            ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
    } else {
        draw_match_found_dialog(m, t, offer);
    }
}
