/*
 * Turns the netplay table's answers into what the lobby draws. np_lobby_snapshot asks the table
 * for room size, seats and members, then derives the counts and name lists, using
 * lobby_files_labels for other players' files and lobby_local_missing_files for this player's own.
 * Separately, np_ingest_last_error takes the table's last error code, writes a sentence through
 * np_set_status or sets the name dialog fields in g_np, and clears the code. Table callbacks may
 * be null; nearly all are tested before the call, with a fallback answer when absent.
 */
#include "launcher/shell/lobby_snapshot.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "launcher/shell/netplay_views.h"

namespace {

// Appends "sep item" within a fixed text field, cutting silently.
void append_item(char* field, size_t size, const std::string& item)
{
    // The field must already hold a terminated string, which the snapshot's zeroing provides.
    // Since snprintf terminates within the size given, used stays below size and the subtraction
    // cannot wrap; a full field leaves room for the terminator alone.
    const size_t used = std::strlen(field);
    std::snprintf(field + used, size - used, "%s%s", used ? ", " : "", item.c_str());
}

std::string join(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

void add_unique(std::vector<std::string>* items, const std::string& s)
{
    if (std::find(items->begin(), items->end(), s) == items->end()) items->push_back(s);
}

struct ErrorText {
    const char* code;
    const char* text;
};
// Searched before the relay text, so these sentences win when the relay helper also knows the
// code.
constexpr ErrorText kStatusTexts[] = {
    {"password_invalid", "That password can't be used. Use a shorter one without control characters."},
    {"need_players", "Need two players before starting."},
    {"missing_endpoints", "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
};
// Searched only after the relay helper has returned no text for the code.
constexpr ErrorText kLaterTexts[] = {
    {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
    {"not_host", "Only the host can start the match."},
    {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy tolvik-net-server main."},
    {"connect_timeout_ice", "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
    {"connect_timeout_lan",
     "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
    {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
    {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
    {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
    {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
    {"version_mismatch", "Game version does not match the lobby."},
    {"game_mismatch", "This lobby is for a different game."},
    {"peer_needs_mods",
     "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
    {"peer_not_ready", "Cannot start yet: a player has not selected their copy of the game."},
    {"local_not_ready", "Cannot start yet: select your copy of the game first."},
    {"peer_needs_files",
     "Cannot start yet: a player has not selected the files this lobby's mods need (a ROM of another game)."},
    {"need_mods", "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
    {"mod_offer_too_large", "Too many mods installed to announce to the lobby. Remove some and try again."},
};

}  // namespace

void np_set_status(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Longer text is cut to the buffer. Outside text has to be passed as an argument to "%s",
    // because a percent sign in the format itself would be read as a conversion.
    std::vsnprintf(g_np.status, sizeof g_np.status, format, ap);
    va_end(ap);
}

const TolvikLauncherCNetplayCallbacks* np_table(const LauncherModel* m)
{
    // Only the exact value 1 enables netplay; another nonzero value still gives null.
    return m && m->netplay_enabled == 1 ? m->netplay : nullptr;
}

void np_ingest_last_error(LauncherModel* m, const TolvikLauncherCNetplayCallbacks* t)
{
    if (!m || !t || !t->last_error) return;
    const char* code = t->last_error(t->user);
    if (!code || !*code) return;
    const std::string c = code;  // the table may reuse its buffer once cleared
    const char* relay = launcher_model_relay_error_text(
        c.c_str(), t->relay_transport_is_ice ? t->relay_transport_is_ice(t->user) != 0 : false);
    // The first match wins. The loops run on without a break, so this flag is what stops a later
    // table or the fallback from replacing the sentence.
    bool done = false;
    if (c == "name_rejected") {
        copy_str(g_np.name_error, sizeof g_np.name_error, "That name can't be used. Please pick another one.");
        // The refused name is dropped from both the settings and the edit field. This branch and
        // the lobby name one report through their own error fields and leave the status line
        // alone.
        m->settings.player_name[0] = 0;
        g_np.name_field[0] = 0;
        g_np.name_open = true;
        g_np.name_asked = true;
        done = true;
    } else if (c == "lobby_name_rejected") {
        copy_str(g_np.lobby_name_error, sizeof g_np.lobby_name_error,
                 "That lobby name can't be used. Please rename the lobby.");
        g_np.host_open = true;
        done = true;
    }
    for (const ErrorText& e : kStatusTexts)
        if (!done && c == e.code) np_set_status("%s", e.text), done = true;
    if (!done && relay) np_set_status("%s", relay), done = true;
    for (const ErrorText& e : kLaterTexts)
        if (!done && c == e.code) np_set_status("%s", e.text), done = true;
    if (!done && c == "cooldown") {
        const char* msg = t->matchmaking_message ? t->matchmaking_message(t->user) : nullptr;
        np_set_status("Matchmaking: %s", msg && *msg ? msg : "Cooldown For Declining");
        done = true;
    }
    // A code with no sentence is shown raw, so it still reaches the player.
    if (!done) np_set_status("Lobby error: %s", c.c_str());
    // Comes last because the cooldown branch still reads text from the table. A table that keeps
    // its code until cleared would otherwise have the same error handled again on the next call.
    if (t->clear_error) t->clear_error(t->user);
}

// Walks the lobby's mod plan, splits each installed entry's feature list and collects required
// resources that are not present. A missing callback gives an empty list, the same result as
// nothing missing.
std::vector<LobbyMissingFile> lobby_local_missing_files(LauncherModel* m, const TolvikLauncherCNetplayCallbacks* t)
{
    std::vector<LobbyMissingFile> out;
    const TolvikLauncherCModProvider* p = m ? m->mod_provider : nullptr;
    if (!t || !p || !t->mod_plan_count || !t->mod_plan_get || !p->feature_resource_count || !p->feature_resource_get)
        return out;
    const int plans = t->mod_plan_count(t->user);
    for (int i = 0; i < plans; ++i) {
        TolvikLauncherCLobbyPlanEntry plan{};
        if (!t->mod_plan_get(t->user, i, &plan) || !plan.installed) continue;
        plan.feature_ids[sizeof plan.feature_ids - 1] = 0;
        const std::string ids = plan.feature_ids;
        // The bound includes the end so that the last item is handled: "a,b" gives "a" at 0, "b"
        // at 2, then a becomes 4 and the loop stops. An empty list makes one pass and is skipped
        // as an empty feature.
        for (size_t a = 0; a <= ids.size();) {
            size_t b = ids.find(',', a);
            if (b == std::string::npos) b = ids.size();
            const std::string feature = ids.substr(a, b - a);
            a = b + 1;
            if (feature.empty()) continue;
            const int n = p->feature_resource_count(p->user, plan.package_id, feature.c_str());
            for (int r = 0; r < n; ++r) {
                LobbyMissingFile f{};
                if (!p->feature_resource_get(p->user, plan.package_id, feature.c_str(), r, &f.resource)) continue;
                if (!f.resource.required || f.resource.present) continue;
                // One file can serve several features, so entries are merged by label; the first
                // package and feature that asked for it are kept.
                const bool seen = std::any_of(out.begin(), out.end(), [&](const LobbyMissingFile& o) {
                    return std::strcmp(o.resource.label, f.resource.label) == 0;
                });
                if (seen) continue;
                f.package_id = plan.package_id;
                f.feature_id = feature;
                f.package_name = plan.name;
                out.push_back(f);
            }
        }
    }
    return out;
}

// Reads "package/feature" items separated by semicolons; "p/x;p/y" asks for the required resources
// of x and y in p. Items without a slash are dropped. Whether a resource is present here is not
// checked, since the list describes another player's files.
std::string lobby_files_labels(const LauncherModel* m, const char* list)
{
    if (!list) return {};
    const TolvikLauncherCModProvider* p = m ? m->mod_provider : nullptr;
    const bool resources = p && p->feature_resource_count && p->feature_resource_get;
    std::vector<std::string> labels;
    const std::string all = list;
    for (size_t a = 0; a <= all.size();) {
        size_t b = all.find(';', a);
        if (b == std::string::npos) b = all.size();
        const std::string item = all.substr(a, b - a);
        a = b + 1;
        const size_t slash = item.find('/');
        if (item.empty() || slash == std::string::npos) continue;
        const std::string pkg = item.substr(0, slash), feature = item.substr(slash + 1);
        bool any = false;
        if (resources) {
            const int n = p->feature_resource_count(p->user, pkg.c_str(), feature.c_str());
            for (int r = 0; r < n; ++r) {
                TolvikLauncherCModResource res{};
                if (!p->feature_resource_get(p->user, pkg.c_str(), feature.c_str(), r, &res) || !res.required) continue;
                add_unique(&labels, res.label);
                any = true;
            }
        }
        // With no required resource known locally, the feature id itself stands in as the label.
        if (!any) add_unique(&labels, feature);
    }
    return join(labels);
}

void np_lobby_snapshot(LauncherModel* m, const TolvikLauncherCNetplayCallbacks* t, LobbySnapshot* s)
{
    *s = {};
    // The snapshot is already zeroed here, so room_size is 0 on this path, outside its usual 2 to
    // 8.
    if (!m || !t) return;
    s->local_is_host = t->room_is_host && t->room_is_host(t->user) ? 1 : 0;
    const int members = t->room_member_count ? t->room_member_count(t->user) : 0;

    int size = 0;
    const int asked = t->room_size ? t->room_size(t->user) : 0;
    // A usable answer is also stored in the model. If the table says 4 and later 0, the room stays
    // at 4.
    if (asked >= 2) size = m->room.room_size = asked;
    else if (m->room.room_size > 0) size = m->room.room_size;
    else size = launcher_model_netplay_room_max_players(m, m->room.lan_room != 0);
    s->room_size = std::clamp(size, 2, 8);

    if (t->room_spectators_enabled && t->room_spectators_enabled(t->user)) {
        // Capped at 4, the length of the spectators array.
        s->spectator_seats = t->room_spectator_seats ? std::min(4, t->room_spectator_seats(t->user)) : 0;
        s->spectator_first_seat = t->room_first_seat ? t->room_first_seat(t->user, 0) : 0;
    }
    if (s->spectator_first_seat <= 0) s->spectator_seats = 0;
    s->spectator_seats = std::max(0, s->spectator_seats);

    for (int i = 0; i < members && t->room_member_get; ++i) {
        TolvikLauncherCLobbyMember r{};
        if (!t->room_member_get(t->user, i, &r)) continue;
        r.name[sizeof r.name - 1] = 0;
        r.account_id[sizeof r.account_id - 1] = 0;
        r.missing_file_list[sizeof r.missing_file_list - 1] = 0;
        if (r.spectator) {
            // Spectator seats are numbered from the first spectator seat: with first seat 5, seat
            // 6 lands in slot 1.
            const int slot = r.seat - s->spectator_first_seat;
            if (slot < 0 || slot >= s->spectator_seats) continue;
            s->spectators[slot] = r;
            s->spectator_present[slot] = r.name[0] != 0;
        } else if (r.seat >= 0 && r.seat < 8) {
            s->players[r.seat] = r;
            // A member without a name counts as an empty seat. If two records share a seat, the
            // later one replaces the earlier.
            s->player_present[r.seat] = r.name[0] != 0;
        }
    }
    // Only seats inside the room size are counted; in a room of 4, a member in seat 6 is stored
    // but not added to seated.
    for (int i = 0; i < s->room_size; ++i) {
        if (!s->player_present[i]) continue;
        ++s->seated;
        const TolvikLauncherCLobbyMember& r = s->players[i];
        if (r.host) continue;
        // Files are reported only once no mods are missing; missing mods put the player in the
        // not-ready list below instead. This player's own files go to local_missing_labels.
        if (r.mods_known && !r.self && r.missing_mods == 0 && r.missing_files > 0) {
            ++s->files_needed_count;
            append_item(s->files_needed, sizeof s->files_needed,
                        std::string(r.name) + " (" + lobby_files_labels(m, r.missing_file_list) + ")");
        }
        if (!r.game_ready || (r.mods_known && r.missing_mods > 0)) {
            ++s->not_ready_count;
            append_item(s->not_ready_names, sizeof s->not_ready_names, r.name);
        }
    }
    const std::vector<LobbyMissingFile> missing = lobby_local_missing_files(m, t);
    // The count stays exact even when the label text is cut.
    s->local_missing_count = int(missing.size());
    for (const LobbyMissingFile& f : missing) append_item(s->local_missing_labels, sizeof s->local_missing_labels, f.resource.label);
    s->local_game_missing = launcher_model_can_launch(m) ? 0 : 1;
    // Tests the size before clamping. Rooms of 2 or 3 keep link_room at 0; in larger ones link
    // mode 1 decides alone, and otherwise the layout callback does.
    if (size > 3) {
        if (t->room_link_mode && t->room_link_mode(t->user) == 1) s->link_room = 1;
        else if (t->room_link_layout) s->link_room = t->room_link_layout(t->user) ? 1 : 0;
    }
}
