/*
 * Plays back a room from a JSON file through the launcher's callback tables and logs what the
 * launcher asks for. The constructor parses the file into room and fills table and provider with
 * lambdas that find their object through the user pointer. Queries mostly read room at the moment
 * of the call, so a test can edit it between calls and see the new answer. Requests are appended
 * to public vectors or counted, and those that return a result take it from the recording. A few
 * answers, such as the last error, the room kind and the pending launch, come from plain members
 * instead.
 */
#pragma once
// A netplay table and mod provider that answer from a recorded room (JSON),
// and count the calls the launcher makes, so the lobby views can be driven
// without a lobby client.
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "launcher/launcher_records.h"

namespace shell_test {

// Both tables hold this object's address in their user field, so the object must stay in place and
// outlive their use: the tables inside a copy would still answer from the original.
class RecordedLobby {
public:
    explicit RecordedLobby(const std::string& path)
    {
        // A file that cannot be opened raises nothing here, but parse then sees empty input and
        // throws, so construction fails instead of giving an empty room.
        std::ifstream in(path);
        room = nlohmann::json::parse(in);
        table.user = this;
        // The lambdas capture nothing and reach the object through u alone, so callers must pass
        // table.user back as the first argument.
        table.room_is_host = [](void* u) { return self(u).num("is_host"); };
        table.room_active = [](void* u) { return self(u).num("room_active"); };
        table.room_size = [](void* u) { return self(u).num("room_size"); };
        table.room_link_mode = [](void* u) { return self(u).num("link_mode"); };
        table.room_spectators_enabled = [](void* u) { return self(u).num("spectators_enabled"); };
        table.room_spectator_seats = [](void* u) { return self(u).num("spectator_seats"); };
        // The seat argument is ignored: each call gives the one recorded first_seat.
        table.room_first_seat = [](void* u, int) { return self(u).num("first_seat"); };
        // On a room that is not const, operator[] adds a null for a missing key, and null has size
        // 0. A recording without members therefore counts none.
        table.room_member_count = [](void* u) { return int(self(u).room["members"].size()); };
        table.room_member_get = [](void* u, int i, TolvikLauncherCLobbyMember* out) {
            // at() throws for an index past the end, so callers must stay below room_member_count:
            // with two members, 0 and 1 are valid and 2 throws.
            const nlohmann::json& j = self(u).room["members"].at(size_t(i));
            out->seat = j.value("seat", 0);
            copy(out->name, j.value("name", ""));
            copy(out->account_id, j.value("account", ""));
            out->game_ready = j.value("ready", 0);
            out->host = j.value("host", 0);
            // A member recorded without a latency reports -1, which keeps it apart from a recorded
            // 0.
            out->latency_ms = j.value("latency", -1);
            out->self = j.value("self", 0);
            out->bios_reported = j.value("bios_reported", 0);
            out->has_scph1001 = j.value("scph1001", 0);
            out->uses_openbios = j.value("openbios", 0);
            out->spectator = j.value("spectator", 0);
            out->memcard_capable = j.value("memcard_capable", 0);
            out->has_memcard = j.value("has_memcard", 0);
            out->card_offered = j.value("card_offered", 0);
            copy(out->country, j.value("country", ""));
            out->mods_known = j.value("mods_known", 0);
            out->missing_mods = j.value("missing_mods", 0);
            out->missing_files = j.value("missing_files", 0);
            copy(out->missing_file_list, j.value("missing_file_list", ""));
            return 1;
        };
        table.mod_plan_count = [](void* u) { return int(self(u).room["plan"].size()); };
        table.mod_plan_get = [](void* u, int i, TolvikLauncherCLobbyPlanEntry* out) {
            const nlohmann::json& j = self(u).room["plan"].at(size_t(i));
            copy(out->package_id, j.value("package_id", ""));
            copy(out->version, j.value("version", ""));
            copy(out->name, j.value("name", ""));
            out->installed = j.value("installed", 0);
            copy(out->status, j.value("status", ""));
            copy(out->feature_ids, j.value("feature_ids", ""));
            return 1;
        };
        table.chat_line_count = [](void* u) { return int(self(u).room["chat"].size()); };
        table.chat_line_get = [](void* u, int i, TolvikLauncherCChatLine* out) {
            const nlohmann::json& j = self(u).room["chat"].at(size_t(i));
            copy(out->author, j.value("author", ""));
            copy(out->message_id, j.value("id", ""));
            copy(out->author_account, j.value("account", ""));
            copy(out->text, j.value("text", ""));
            out->self = j.value("self", 0);
            out->system = j.value("system", 0);
            out->serial = j.value("serial", 0);
            return 1;
        };
        table.chat_send = [](void* u, const char* text) {
            // Logged before the result is read, so a message that the recording answers with a
            // failure still shows up in sent.
            self(u).sent.push_back(text);
            return self(u).num("chat_send_result");
        };
        // The pointer leads into the error member, so it holds only until error is changed or
        // cleared.
        table.last_error = [](void* u) { return self(u).error.empty() ? nullptr : self(u).error.c_str(); };
        table.clear_error = [](void* u) {
            self(u).error.clear();
            ++self(u).cleared;
        };
        table.relay_transport_is_ice = [](void* u) { return self(u).ice; };
        // Copied once at construction: later edits to room do not reach this message, so a test
        // changes mm instead.
        mm = room.value("matchmaking_message", "");
        table.matchmaking_message = [](void* u) { return self(u).mm.c_str(); };
        table.local_address_get = [](void* u, int i, TolvikLauncherCNetAddress* out) {
            const nlohmann::json& a = self(u).room["addresses"];
            // An index past the end returns 0 instead of throwing, so a caller can walk the
            // addresses until the first 0. A missing list ends at once.
            if (size_t(i) >= a.size()) return 0;
            copy(out->address, a[size_t(i)].value("address", ""));
            copy(out->label, a[size_t(i)].value("label", ""));
            return 1;
        };
        table.lobby_pump = [](void* u) { ++self(u).pumped; };
        // pending is copied out and left as it was, so repeated calls report the same launch for
        // as long as its active field is set.
        table.launch_take = [](void* u, TolvikLauncherCNetplayLaunch* out) {
            *out = self(u).pending;
            return out->active ? 1 : 0;
        };
        table.launch_release = [](void* u) { ++self(u).released; };
        table.lobby_list_get = [](void* u, int i, TolvikLauncherCLobbyEntry* out) {
            const nlohmann::json& l = self(u).room["lobbies"];
            if (size_t(i) >= l.size()) return 0;
            copy(out->endpoint, l[size_t(i)].value("endpoint", ""));
            out->max_players = l[size_t(i)].value("max_players", 0);
            out->locked = l[size_t(i)].value("locked", 0);
            return 1;
        };
        table.lobby_join = [](void* u, const TolvikLauncherCLobbyEntry* e, const char* password, const char* bind) {
            // The three parts are joined with bars in call order. Joining endpoint E with an empty
            // password and bind gives "E||". Neither string may be null.
            self(u).joins.push_back(std::string(e->endpoint) + "|" + password + "|" + bind);
            return self(u).num("join_result");
        };
        table.lobby_is_connected = [](void* u) { return self(u).num("connected"); };
        // One entry per call, holding the whole list as it was sent, so the last entry is the
        // latest list.
        table.set_blocked_list = [](void* u, const char* ids) { self(u).blocked_sent.push_back(ids); };
        table.room_kick = [](void* u, int seat) { self(u).kicked.push_back(seat); };
        table.report_message = [](void* u, const char* id, int reason, const char* note) {
            self(u).reports.push_back(std::string(id) + "|" + std::to_string(reason) + "|" + note);
            return self(u).num("report_result");
        };
        table.automatch_offered = [](void* u) { return self(u).num("automatch_offered"); };
        table.automatch_queue_count = [](void* u) { return int(self(u).room["queues"].size()); };
        table.automatch_queue_get = [](void* u, int i, TolvikLauncherCAutomatchQueue* out) {
            const nlohmann::json& q = self(u).room["queues"].at(size_t(i));
            copy(out->name, q.value("name", ""));
            copy(out->label, q.value("label", ""));
            copy(out->description, q.value("description", ""));
            copy(out->release, q.value("release", ""));
            return 1;
        };
        table.automatch_join = [](void* u, const char* queue) {
            self(u).queue_joins.push_back(queue);
            return self(u).num("queue_join_result");
        };
        // Both outputs are written even when the result is 0, so the pointers must be valid
        // whether or not the player is queued.
        table.automatch_status = [](void* u, int* waiting, int* seconds) {
            *waiting = self(u).num("queue_waiting");
            *seconds = self(u).num("queue_seconds");
            return self(u).num("queued");
        };
        table.match_offer_get = [](void* u, TolvikLauncherCMatchOffer* out) {
            // A missing offer reads as null, which is not an object, so the call returns 0 and
            // leaves out untouched.
            const nlohmann::json& o = self(u).room["offer"];
            if (!o.is_object()) return 0;
            copy(out->opponent, o.value("opponent", ""));
            copy(out->handle, o.value("handle", ""));
            copy(out->queue, o.value("queue", ""));
            out->latency_ms = o.value("latency", -1);
            out->seconds_left = o.value("seconds_left", 0);
            out->accepted = o.value("accepted", 0);
            return 1;
        };
        table.room_start = [](void* u, const TolvikLauncherCMatchSettings* st) {
            // The settings are stored by value, so a test can inspect them after the caller's
            // struct is gone.
            self(u).started.push_back(*st);
            return self(u).num("start_result");
        };
        table.room_leave = [](void* u) { ++self(u).left; };
        // Accept and decline share one vector, which keeps the order in which the answers came.
        table.match_offer_accept = [](void* u) { self(u).offer_answers.push_back("accept"); };
        table.match_offer_decline = [](void* u) { self(u).offer_answers.push_back("decline"); };

        // The lobby server's accounts, its players online and hosting a room.
        table.signin_offered = [](void* u) { return self(u).num("signin_offered"); };
        table.signin_state = [](void* u) { return self(u).num("signin_state"); };
        table.signin_start = [](void* u, char* message, int capacity) {
            ++self(u).signin_starts;
            // The text is cut to fit capacity, with its terminator included. The temporary string
            // lives until snprintf returns.
            std::snprintf(message, size_t(capacity), "%s", self(u).room.value("signin_start_message", "").c_str());
            return self(u).num("signin_start_result");
        };
        table.signin_sign_out = [](void* u) { ++self(u).sign_outs; };
        table.signin_error = [](void* u) { return self(u).text("signin_error"); };
        table.account_name = [](void* u) { return self(u).text("account_name"); };
        table.account_handle = [](void* u) { return self(u).text("account_handle"); };
        table.name_allowed = [](void* u, const char* name) {
            // Names are compared whole and by case: a refused "Bob" does not refuse "bob".
            for (const auto& n : self(u).room.value("refused_names", nlohmann::json::array()))
                if (n == name) return 0;
            return 1;
        };
        table.set_display_name = [](void* u, const char* name) {
            self(u).display_names.push_back(name);
            return self(u).num("display_name_result");
        };
        table.lobby_set_player_name = [](void* u, const char* name) { self(u).player_names.push_back(name); };
        table.online_player_count = [](void* u) { return int(self(u).room.value("online", nlohmann::json::array()).size()); };
        table.online_player_get = [](void* u, int i, TolvikLauncherCOnlinePlayer* out) {
            const nlohmann::json& p = self(u).room["online"].at(size_t(i));
            copy(out->name, p.value("name", ""));
            copy(out->account_id, p.value("account", ""));
            copy(out->country, p.value("country", ""));
            out->self = p.value("self", 0);
            out->where = p.value("where", 0);
            return 1;
        };
        // Listening and announcing add to the same counter, and switching off with 0 adds nothing.
        // Listen 1, announce 1, listen 0 leaves discovery at 2.
        table.discovery_listen = [](void* u, int on) { self(u).discovery += on; };
        table.discovery_announce = [](void* u, int on) { self(u).discovery += on; };
        table.room_two_console_supported = [](void* u) { return self(u).num("two_console"); };
        // The kind starts at 0 and is not read from the recording; room_set_kind changes what the
        // next call returns.
        table.room_kind = [](void* u) { return self(u).kind; };
        table.room_set_kind = [](void* u, int kind) { self(u).kind = kind; };
        table.room_spectators_supported = [](void* u) { return self(u).num("spectators_supported"); };
        table.room_spectators_fit = [](void* u, int) { return self(u).num("spectators_fit"); };
        table.room_set_spectators = [](void* u, int on) { self(u).spectators_set.push_back(on); };
        table.room_max_players = [](void* u, int lan) { return self(u).num(lan ? "lan_max_players" : "online_max_players"); };
        table.create = [](void* u, const char* name, const char* endpoint, const char* password, const char* fp, int lan,
                          int size) {
            // Six fields in argument order: name A, endpoint E, no password, fp F, lan 1 and size
            // 2 give "A|E||F|1|2".
            self(u).creates.push_back(std::string(name) + "|" + endpoint + "|" + password + "|" + fp + "|" +
                                      std::to_string(lan) + "|" + std::to_string(size));
            return self(u).num("create_result");
        };

        provider.user = this;
        provider.feature_resource_count = [](void* u, const char* pkg, const char* feature) {
            return int(self(u).resources(pkg, feature).size());
        };
        provider.feature_resource_get = [](void* u, const char* pkg, const char* feature, int i,
                                           TolvikLauncherCModResource* out) {
            // resources returns a copy, so it is kept in a local: j refers into it and must stay
            // valid until the fields are written.
            const nlohmann::json list = self(u).resources(pkg, feature);
            const nlohmann::json& j = list.at(size_t(i));
            copy(out->id, j.value("id", ""));
            copy(out->label, j.value("label", ""));
            out->required = j.value("required", 0);
            out->present = j.value("present", 0);
            return 1;
        };
    }

    nlohmann::json room;
    // Value-initialised, so entries the constructor does not assign are not left indeterminate.
    TolvikLauncherCNetplayCallbacks table{};
    TolvikLauncherCModProvider provider{};
    std::string error;
    // ice is an answer the test sets; the other three count calls.
    int ice = 0, cleared = 0, pumped = 0, released = 0;
    TolvikLauncherCNetplayLaunch pending{};
    std::vector<std::string> sent;
    std::vector<int> kicked;
    std::vector<std::string> joins;
    std::vector<std::string> blocked_sent;
    std::vector<std::string> reports, queue_joins, offer_answers;
    std::vector<TolvikLauncherCMatchSettings> started;
    int left = 0;
    std::string mm;
    int signin_starts = 0, sign_outs = 0, discovery = 0, kind = 0;
    std::vector<std::string> display_names, player_names, creates;
    std::vector<int> spectators_set;

private:
    static RecordedLobby& self(void* u) { return *static_cast<RecordedLobby*>(u); }
    // A missing key reads as 0, so a result left out of the recording, such as join_result, comes
    // back as 0.
    int num(const char* key) const { return room.value(key, 0); }
    // A text of the recording that outlives the call (null when absent).
    const char* text(const char* key)
    {
        if (!room.contains(key)) return nullptr;
        // The string is kept in texts under its key, and map entries do not move when others are
        // added. Asking for the same key again rewrites its string, so an earlier pointer should
        // not be kept.
        return (texts[key] = room[key].get<std::string>()).c_str();
    }
    std::map<std::string, std::string> texts;
    nlohmann::json resources(const char* pkg, const char* feature) const
    {
        const std::string key = std::string(pkg) + "/" + feature;
        // Lists are keyed by package and feature, as in "pkg/feature", and an unlisted pair gives
        // an empty array. Here room is const, so operator[] cannot add a missing key: the
        // recording must contain resources.
        return room["resources"].contains(key) ? room["resources"][key] : nlohmann::json::array();
    }
    // N is deduced from the destination, so only true arrays are accepted, not pointers. Longer
    // text is cut to N - 1 characters and still terminated: an 8-byte field keeps 7.
    template <size_t N>
    static void copy(char (&dst)[N], const std::string& src)
    {
        std::snprintf(dst, N, "%s", src.c_str());
    }
};

}  // namespace shell_test
