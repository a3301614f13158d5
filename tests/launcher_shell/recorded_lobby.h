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

class RecordedLobby {
public:
    explicit RecordedLobby(const std::string& path)
    {
        std::ifstream in(path);
        room = nlohmann::json::parse(in);
        table.user = this;
        table.room_is_host = [](void* u) { return self(u).num("is_host"); };
        table.room_active = [](void* u) { return self(u).num("room_active"); };
        table.room_size = [](void* u) { return self(u).num("room_size"); };
        table.room_link_mode = [](void* u) { return self(u).num("link_mode"); };
        table.room_spectators_enabled = [](void* u) { return self(u).num("spectators_enabled"); };
        table.room_spectator_seats = [](void* u) { return self(u).num("spectator_seats"); };
        table.room_first_seat = [](void* u, int) { return self(u).num("first_seat"); };
        table.room_member_count = [](void* u) { return int(self(u).room["members"].size()); };
        table.room_member_get = [](void* u, int i, TolvikLauncherCLobbyMember* out) {
            const nlohmann::json& j = self(u).room["members"].at(size_t(i));
            out->seat = j.value("seat", 0);
            copy(out->name, j.value("name", ""));
            copy(out->account_id, j.value("account", ""));
            out->game_ready = j.value("ready", 0);
            out->host = j.value("host", 0);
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
            self(u).sent.push_back(text);
            return self(u).num("chat_send_result");
        };
        table.last_error = [](void* u) { return self(u).error.empty() ? nullptr : self(u).error.c_str(); };
        table.clear_error = [](void* u) {
            self(u).error.clear();
            ++self(u).cleared;
        };
        table.relay_transport_is_ice = [](void* u) { return self(u).ice; };
        mm = room.value("matchmaking_message", "");
        table.matchmaking_message = [](void* u) { return self(u).mm.c_str(); };
        table.local_address_get = [](void* u, int i, TolvikLauncherCNetAddress* out) {
            const nlohmann::json& a = self(u).room["addresses"];
            if (size_t(i) >= a.size()) return 0;
            copy(out->address, a[size_t(i)].value("address", ""));
            copy(out->label, a[size_t(i)].value("label", ""));
            return 1;
        };
        table.lobby_pump = [](void* u) { ++self(u).pumped; };
        table.launch_take = [](void* u, TolvikLauncherCNetplayLaunch* out) {
            *out = self(u).pending;
            return out->settled ? 1 : 0;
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
            self(u).joins.push_back(std::string(e->endpoint) + "|" + password + "|" + bind);
            return self(u).num("join_result");
        };
        table.lobby_is_connected = [](void* u) { return self(u).num("connected"); };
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
        table.automatch_status = [](void* u, int* waiting, int* seconds) {
            *waiting = self(u).num("queue_waiting");
            *seconds = self(u).num("queue_seconds");
            return self(u).num("queued");
        };
        table.match_offer_get = [](void* u, TolvikLauncherCMatchOffer* out) {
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
            self(u).started.push_back(*st);
            return self(u).num("start_result");
        };
        table.room_leave = [](void* u) { ++self(u).left; };
        table.match_offer_accept = [](void* u) { self(u).offer_answers.push_back("accept"); };
        table.match_offer_decline = [](void* u) { self(u).offer_answers.push_back("decline"); };

        provider.user = this;
        provider.feature_resource_count = [](void* u, const char* pkg, const char* feature) {
            return int(self(u).resources(pkg, feature).size());
        };
        provider.feature_resource_get = [](void* u, const char* pkg, const char* feature, int i,
                                           TolvikLauncherCModResource* out) {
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
    TolvikLauncherCNetplayCallbacks table{};
    TolvikLauncherCModProvider provider{};
    std::string error;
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

private:
    static RecordedLobby& self(void* u) { return *static_cast<RecordedLobby*>(u); }
    int num(const char* key) const { return room.value(key, 0); }
    nlohmann::json resources(const char* pkg, const char* feature) const
    {
        const std::string key = std::string(pkg) + "/" + feature;
        return room["resources"].contains(key) ? room["resources"][key] : nlohmann::json::array();
    }
    template <size_t N>
    static void copy(char (&dst)[N], const std::string& src)
    {
        std::snprintf(dst, N, "%s", src.c_str());
    }
};

}  // namespace shell_test
