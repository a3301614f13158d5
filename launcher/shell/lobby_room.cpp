/*
 * Runs the lobby screen: it draws the seats, chat and room settings and turns drags and clicks
 * into calls on the netplay callback table. lobby_follow_room decides when the view is shown.
 * draw_lobby is the per-frame path: it pumps the connection, takes a snapshot into a Room, points
 * the seat tables at it and hands that Room to the seat drawing and two of the dialogs, so these
 * work from one picture of the seats. Requests go out through the callbacks, many of them optional
 * and tested before use, and the outcome is read back on later frames.
 */
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/bindings.h"
#include "launcher/shell/emoji.h"
#include "launcher/shell/lobby_snapshot.h"
#include "launcher/shell/lobby_views.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/netplay_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

// False until the host has copied the room's settings into the edit fields. lobby_follow_room
// clears it on entering and on leaving a room, so the settings dialog reads them afresh next time.
bool g_lobby_settings_synced = false;

namespace {

double s_swap_decline_until = 0;
// Set by Later in the game file dialog so that it stays away; cleared once the game is no longer
// missing, so a new loss prompts again.
bool s_lobby_rom_dismissed = false;

constexpr const char* kSaveNote = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";

const char* noun_of(const LauncherModel* m) { return m->media_noun && *m->media_noun ? m->media_noun : "ROM"; }
bool is_psx(const LauncherModel* m) { return m->profile && m->profile->platform_id && !std::strcmp(m->profile->platform_id, "psx"); }

// The local player's slot-1 card can come along to the match.
bool memcard_available(const LauncherModel* m)
{
    const auto& s = m->settings;
    // Index 0 is slot 1. The card is held back when a path is set, card_created is 1 and
    // card_valid is not 1; an enabled slot with an empty path still counts as available.
    return is_psx(m) && s.memcard_enabled[0] && !(s.memcard_path[0][0] && m->card_created[0] == 1 && m->card_valid[0] != 1);
}

void muted(const LauncherTheme& t, const char* text) { ImGui::TextColored(kvt_v4(t.text_muted), "%s", text); }
void wrapped(const KvtColor& c, const char* text, float width = 0)
{
    // A wrap position of 0 makes ImGui wrap at the window's right edge. A positive width is
    // measured from the cursor, for popups that size themselves to their content and so have no
    // fixed edge.
    ImGui::PushTextWrapPos(width > 0 ? ImGui::GetCursorPosX() + width : 0);
    ImGui::TextColored(kvt_v4(c), "%s", text);
    ImGui::PopTextWrapPos();
}

// A view of one seat table. Row k holds seat first_seat + k, and members and present are indexed
// by row, not by seat. It borrows the snapshot's data and must not outlive it.
struct SeatTable {
    const TolvikLauncherCLobbyMember* members;
    const uint8_t* present;
    int rows, first_seat;
    bool spectator;
    const char* prefix;
};

// What the helpers share during one frame. s is filled before tables are pointed at it, and just
// the first table_count entries of tables are in use.
struct Room {
    LauncherModel* m;
    const TolvikLauncherCNetplayCallbacks* t;
    const LauncherTheme& th;
    LobbySnapshot s;
    SeatTable tables[2];
    int table_count;
};

// The table and row a seat number lies in; false when it lies in none.
bool locate(const Room& r, int seat, int* table, int* row)
{
    for (int i = 0; i < r.table_count; ++i) {
        // For example, with 4 player rows from seat 0 and 2 spectator rows from seat 8, seat 9
        // gives k = 9 in the first table, out of range, and k = 1 in the second. Seat 5 lies in
        // neither.
        const int k = seat - r.tables[i].first_seat;
        if (k >= 0 && k < r.tables[i].rows) {
            *table = i;
            *row = k;
            return true;
        }
    }
    return false;
}

// Handles a member dragged from one seat onto a row. The host moves others outright; somebody
// moving themselves asks for an empty seat or for a swap with its occupant. Moves that involve the
// spectator table get extra checks, because the host may not be able to run the match from there.
// Failures are reported through np_set_status.
void drop(Room& r, int from, int to_table, int to_row)
{
    const TolvikLauncherCNetplayCallbacks* t = r.t;
    const SeatTable& dst = r.tables[to_table];
    const int to = dst.first_seat + to_row;
    int src_table, src_row;
    // The seat comes from a drag payload, so it is looked up before its row is used as an index; a
    // seat that no table holds ends the drop.
    if (from == to || !locate(r, from, &src_table, &src_row)) return;
    const TolvikLauncherCLobbyMember& who = r.tables[src_table].members[src_row];
    const bool crossing = r.tables[src_table].spectator || dst.spectator;
    const char* spectator_text = "This room cannot run the match with the host in the spectator table.";
    const bool host = r.s.local_is_host;
    auto move = [&] {
        if (t->room_move_member(t->user, from, to) != 0)
            np_set_status("Could not move %s to %s%d.", who.name, dst.prefix, to_row + 1);
    };
    // Returns even when room_move_member is absent, because the requests further down concern the
    // local player's own seat and must not be sent for somebody else.
    if (host && !who.self) {
        if (t->room_move_member) move();
        return;
    }
    if (!who.self) return;  // a guest cannot move anybody else
    const bool can_spectate = t->room_host_can_spectate && t->room_host_can_spectate(t->user);
    // A host who may spectate also moves itself directly when either end is a spectator seat.
    // Between two player seats the host goes on to the seat request or swap below, as a guest
    // does.
    if (host && crossing && can_spectate && t->room_move_member) return move();
    if (host && dst.spectator && !can_spectate) return np_set_status("%s", spectator_text);
    const bool occupied = dst.present[to_row];
    // A swap would send the host to the seat the guest came from. With a spectator seat at one
    // end, that is turned down here unless the host can spectate.
    if (!host && crossing && occupied && dst.members[to_row].host && !can_spectate)
        return np_set_status("%s", spectator_text);
    if (!occupied) {
        if (!t->room_request_seat || t->room_request_seat(t->user, to) != 0)
            np_set_status("Could not move to %s%d (seat refused by the host).", dst.prefix, to_row + 1);
    } else if (!t->room_request_swap) {
        np_set_status("%s%d is taken.", dst.prefix, to_row + 1);
    } else if (t->room_request_swap(t->user, to) != 0) {
        np_set_status("Could not ask %s to swap seats.", dst.members[to_row].name);
    }
}

// Draws the card icon beside P2 and handles clicks on it. The card is in when P2 offers it and the
// host allows it, so the owner's click switches the offer and the host's click switches the
// permission. Without the permission callback, guest cards count as allowed.
void p2_memcard_toggle(Room& r, const TolvikLauncherCLobbyMember& mem)
{
    const LauncherTheme& th = r.th;
    const TolvikLauncherCNetplayCallbacks* t = r.t;
    const bool allowed = !t->room_guest_memcards_allowed || t->room_guest_memcards_allowed(t->user);
    const bool offered = mem.memcard_capable && mem.has_memcard && mem.card_offered;
    const bool on = offered && allowed;
    const bool own = mem.self != 0;
    // The host can click while cards are blocked, to allow them, or while one is offered, to block
    // it. With cards allowed and none offered there is nothing for the host to switch, and other
    // guests cannot click.
    const bool clickable = own ? (mem.memcard_capable && mem.has_memcard) : (r.s.local_is_host && (!allowed || offered));
    ImGui::SameLine();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton("##p2_memcard", ImVec2(26, 18));
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + 26, p.y + 18);
    ImU32 outline;
    if (on) {
        dl->AddRectFilled(p, q, kvt_u32(th.accent, hovered ? 0.55f : 0.35f), 3);
        outline = kvt_u32(th.accent);
    } else if (!mem.memcard_capable || (!mem.has_memcard && allowed)) {
        // The dim colour marks a card that cannot come: the launcher lacks support, or cards are
        // allowed but P2 has none. While cards are blocked, a capable P2 without a card gets the
        // brighter outline instead, since the host can still click.
        outline = kvt_u32(th.border);
    } else {
        outline = kvt_u32(clickable && hovered ? th.text : th.text_muted);
    }
    dl->AddRect(p, q, outline, 3);
    dl->AddRectFilled(ImVec2(p.x + 4, p.y + 3), ImVec2(q.x - 4, p.y + 7), outline);
    if (pressed && clickable) {
        // The owner flips card_offered and the host flips on. For the host, on matches allowed in
        // the clickable states, since allowed without an offer is not clickable; so blocked sends
        // 1 and a card that is in sends 0.
        if (own && t->room_memcard_offer) t->room_memcard_offer(t->user, memcard_available(r.m), mem.card_offered ? 0 : 1);
        else if (!own && t->room_set_guest_memcards_allowed) t->room_set_guest_memcards_allowed(t->user, on ? 0 : 1);
    }
    if (!hovered) return;
    if (on) {
        ImGui::SetTooltip("P2's memory card is in: %s brings their slot-1 card and it becomes\nslot 2 for everyone this "
                          "match. The host's slot-2 card is not used.%s",
                          mem.name, clickable ? "\nClick to turn it off." : "");
    } else if (!mem.memcard_capable || allowed) {
        if (!mem.memcard_capable) ImGui::SetTooltip("%s's launcher cannot bring a memory card (older build).", mem.name);
        else if (mem.has_memcard && own)
            ImGui::SetTooltip("Bring your memory card: your slot-1 card becomes slot 2 for\neveryone this match (needed "
                              "for games like Duskelm! where each\nplayer duels from their own card). Click to turn it on.");
        else if (mem.has_memcard)
            ImGui::SetTooltip("%s has a memory card but has not offered it. Only %s can turn\nthat on.", mem.name, mem.name);
        else if (own)
            ImGui::SetTooltip("No memory card enabled in your slot 1. Enable one on the\ndashboard to bring it to the match.");
        else
            ImGui::SetTooltip("%s has no slot-1 memory card to bring.", mem.name);
    } else {
        ImGui::SetTooltip("Guest memory cards are turned off by the host \xE2\x80\x94 the match uses the\nhost's slot choices only.%s",
                          r.s.local_is_host ? "\nClick to allow P2's card." : "");
    }
}

// Draws rows first_row to end_row - 1 of one table. Taking a range lets a linked room split its
// player table into two blocks while the seat numbers and labels keep counting across them. The
// table must have at least end_row rows.
void seat_table(Room& r, const char* id, const char* title, int which, int first_row, int end_row)
{
    const LauncherTheme& th = r.th;
    const TolvikLauncherCNetplayCallbacks* t = r.t;
    const SeatTable& tb = r.tables[which];
    if (title) muted(th, title);
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchSame;
    if (!ImGui::BeginTable(id, 6, flags)) return;
    ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32);
    ImGui::TableSetupColumn("Slot", ImGuiTableColumnFlags_WidthFixed, 40);
    ImGui::TableSetupColumn(tb.spectator ? "Spectator" : "Player", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed, 100);
    ImGui::TableSetupColumn("Latency", ImGuiTableColumnFlags_WidthFixed, 72);
    ImGui::TableSetupColumn("Kick", ImGuiTableColumnFlags_WidthFixed, 56);
    ImGui::TableHeadersRow();
    const float text_dy = (42 - ImGui::GetTextLineHeight()) / 2;
    for (int row = first_row; row < end_row; ++row) {
        const int seat = tb.first_seat + row;
        const bool present = tb.present[row];
        const TolvikLauncherCLobbyMember& mem = tb.members[row];
        ImGui::PushID(seat);
        ImGui::TableNextRow(0, 42);
        ImGui::TableSetColumnIndex(0);
        const ImVec2 row_top = ImGui::GetCursorScreenPos();
        // The selectable covers the whole row as a drop target. It comes first and allows overlap
        // so that the grip and the kick button placed over it still receive the mouse.
        ImGui::Selectable("##drop", false, ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
                          ImVec2(0, 42));
        if (ImGui::BeginDragDropTarget()) {
            // The payload is the dragged member's seat as an int32_t, and its size is checked
            // before the cast. A drop sends a request; the rows go on showing this frame's
            // snapshot.
            if (const ImGuiPayload* pl = ImGui::AcceptDragDropPayload("NETPLAY_MEMBER_SLOT"))
                if (pl->DataSize == sizeof(int32_t)) drop(r, *static_cast<const int32_t*>(pl->Data), which, row);
            ImGui::EndDragDropTarget();
        }
        // Drag handle.
        ImGui::SetCursorScreenPos(row_top);
        // The host can drag whoever is present if moving is supported; others can drag just
        // themselves, if seats can be requested or swapped. The grip colour that follows from this
        // is reused for the faint text in the columns to the right.
        const bool draggable = present && ((r.s.local_is_host && t->room_move_member) ||
                                           (mem.self && (t->room_request_seat || t->room_request_swap)));
        ImGui::InvisibleButton("##grip", ImVec2(28, 42));
        const KvtColor& grip = draggable ? th.text_muted : th.border;
        if (draggable && ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const ImVec2 gc(row_top.x + 14, row_top.y + 21);
        for (int k = -1; k <= 1; ++k)
            ImGui::GetWindowDrawList()->AddLine(ImVec2(gc.x - 7, gc.y + 4.0f * k), ImVec2(gc.x + 7, gc.y + 4.0f * k),
                                                kvt_u32(grip), 1.5f);
        if (draggable && ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
            const int32_t payload = seat;
            ImGui::SetDragDropPayload("NETPLAY_MEMBER_SLOT", &payload, sizeof payload);
            ImGui::Text("%s%d", tb.prefix, row + 1);
            ImGui::TextUnformatted(mem.name);
            ImGui::TextColored(kvt_v4(th.success), "%s", mem.host ? "Host" : tb.spectator ? "Watching" : "Connected");
            ImGui::EndDragDropSource();
        }
        ImGui::TableSetColumnIndex(1);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_dy);
        ImGui::Text("%s%d", tb.prefix, row + 1);
        ImGui::TableSetColumnIndex(2);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_dy);
        if (present) {
            np_draw_country_flag(th, mem.country);
            char name[128];
            emoji_display(mem.name, name, sizeof name);
            ImGui::TextUnformatted(name);
            if (!mem.self) np_player_menu(r.m, th, mem.account_id, mem.name, nullptr);
            if (!tb.spectator && row == 1 && is_psx(r.m) && t->room_memcard_offer) p2_memcard_toggle(r, mem);
        } else {
            ImGui::TextColored(kvt_v4(grip), "%s", tb.spectator ? "Open seat" : "Open slot");
        }
        ImGui::TableSetColumnIndex(3);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_dy);
        if (present) {
            // The first match wins: missing mods hide missing files, and both hide the state of
            // the game copy. A member lacking 2 mods and 1 file shows Needs mods until the mods
            // are in place.
            if (mem.host) ImGui::TextColored(kvt_v4(th.success), "Host");
            else if (tb.spectator) ImGui::TextColored(kvt_v4(grip), "Watching");
            else if (mem.mods_known && mem.missing_mods > 0) ImGui::TextColored(kvt_v4(th.warning), "Needs mods");
            else if (mem.mods_known && mem.missing_files > 0) ImGui::TextColored(kvt_v4(th.warning), "Needs files");
            else if (mem.game_ready) ImGui::TextColored(kvt_v4(th.success), "Connected");
            else ImGui::TextColored(kvt_v4(th.warning), "Not ready");
            if (ImGui::IsItemHovered()) {
                const bool player = !mem.host && !tb.spectator;
                // The game copy is named as the reason just when no missing mods or files are
                // known, which matches the Not ready text in the cell. Under Needs mods neither
                // player reason applies, and the BIOS line appears if one was reported.
                if (player && !mem.game_ready && (!mem.mods_known || (!mem.missing_mods && !mem.missing_files)))
                    ImGui::SetTooltip("Has not selected their copy of the game yet.");
                else if (player && mem.mods_known && !mem.missing_mods && mem.missing_files)
                    ImGui::SetTooltip("Has to select: %s", lobby_files_labels(r.m, mem.missing_file_list).c_str());
                else if (tb.spectator) ImGui::SetTooltip("Runs the match in sync. Its controllers do not reach the game.");
                else if (mem.bios_reported)
                    ImGui::SetTooltip("BIOS: %s%s", mem.uses_openbios ? "OpenBIOS" : "SCPH-1001",
                                      mem.has_scph1001 ? "" : " (no SCPH dump)");
            }
        } else {
            ImGui::TextColored(kvt_v4(grip), "Waiting");
        }
        ImGui::TableSetColumnIndex(4);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_dy);
        if (present && !mem.self && mem.latency_ms >= 0) ImGui::Text("%d ms", mem.latency_ms);
        else ImGui::TextColored(kvt_v4(grip), "\xE2\x80\x94");
        ImGui::TableSetColumnIndex(5);
        // Centres the 34 wide button in the column; the 4 added below does the same for the
        // height, (42 - 34) / 2.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - 34) / 2);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
        const char* boot = "\xF0\x9F\xA5\xBE";
        if (r.s.local_is_host && present && !mem.host && t->room_kick) {
            if (ImGui::Button("##kick", ImVec2(34, 34))) t->room_kick(t->user, seat);
            const ImVec2 c = ImGui::GetItemRectMin();
            const ImVec2 bs = ImGui::CalcTextSize(glyph_or(boot, "X"));
            ImGui::GetWindowDrawList()->AddText(ImVec2(c.x + (34 - bs.x) / 2, c.y + (34 - bs.y) / 2), kvt_u32(th.text),
                                                glyph_or(boot, "X"));
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("Kick player");
        } else {
            // The unavailable button is painted by hand over a Dummy of the same size, so the
            // column lines up and hovering can still explain why there is no kick.
            const ImVec2 c = ImGui::GetCursorScreenPos();
            ImGui::Dummy(ImVec2(34, 34));
            ImGui::GetWindowDrawList()->AddRect(c, ImVec2(c.x + 34, c.y + 34), kvt_u32(th.border),
                                                ImGui::GetStyle().FrameRounding);
            const ImVec2 bs = ImGui::CalcTextSize(glyph_or(boot, "X"));
            ImGui::GetWindowDrawList()->AddText(ImVec2(c.x + (34 - bs.x) / 2, c.y + (34 - bs.y) / 2),
                                                ImGui::GetColorU32(ImGuiCol_TextDisabled), glyph_or(boot, "X"));
            // The reasons go from viewer to target: not being the host, then an empty seat, then
            // the host's own row. What remains is an absent room_kick callback.
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ImGui::SetTooltip("%s", !r.s.local_is_host ? "Only the host can kick"
                                        : !present         ? (tb.spectator ? "Open seat" : "Open slot")
                                        : mem.host         ? "Cannot kick the host"
                                                           : "Kick unavailable");
        }
        ImGui::PopID();
    }
    ImGui::EndTable();
}

void seats_region(Room& r)
{
    const LauncherTheme& th = r.th;
    const TolvikLauncherCNetplayCallbacks* t = r.t;
    const LobbySnapshot& s = r.s;
    ImGui::TextColored(kvt_v4(th.eyebrow), "PLAYERS");
    ImGui::SameLine(0, 0);
    ImGui::TextColored(kvt_v4(th.text_muted), "  %d / %d seated", s.seated, s.room_size);
    if (g_np.status[0]) wrapped(th.warning, g_np.status);
    const bool spectators = r.table_count > 1;
    if (s.link_room) {
        ImGui::TextColored(kvt_v4(th.accent), "PSX-Link lobby");
        ImGui::SameLine(0, 0);
        muted(th, " \xE2\x80\x94 two linked consoles, 2 players each");
        // Both consoles are slices of table 0, so players 3 and 4 keep seats 2 and 3 and members
        // can be dragged from one block to the other.
        seat_table(r, "lobby_players_a", "Console A \xE2\x80\x94 Players 1 & 2", 0, 0, 2);
        ImGui::Spacing();
        seat_table(r, "lobby_players_b", "Console B \xE2\x80\x94 Players 3 & 4", 0, 2, std::min(s.room_size, 4));
        // A room of 2 has no seats on console B, a room of 3 has index 2 and a larger one has 2
        // and 3. The sizes are told apart so that seats beyond the room's size are not consulted.
        const bool b_empty = s.room_size == 2 || (s.room_size == 3 ? !s.player_present[2]
                                                                   : !s.player_present[2] && !s.player_present[3]);
        if (b_empty) muted(th, "Console B is empty \xE2\x80\x94 the match will start as a standard 2-player race.");
    } else {
        seat_table(r, "lobby_players", spectators ? "Players" : nullptr, 0, 0, s.room_size);
    }
    const TolvikLauncherCLobbyMember& p2 = s.players[1];
    if (s.room_size > 1 && s.player_present[1] && t->room_memcard_offer && is_psx(r.m) && p2.memcard_capable &&
        p2.has_memcard && p2.card_offered && (!t->room_guest_memcards_allowed || t->room_guest_memcards_allowed(t->user))) {
        char text[160];
        std::snprintf(text, sizeof text, "P2 (%s) brings their memory card \xE2\x80\x94 it is slot 2 for everyone this match.",
                      p2.name);
        muted(th, text);
    }
    if (spectators) {
        ImGui::Spacing();
        seat_table(r, "lobby_spectators", "Spectators", 1, 0, r.tables[1].rows);
        for (int i = 0; i < s.spectator_seats; ++i)
            if (s.spectator_present[i] && s.spectators[i].host) {
                wrapped(th.text_muted, s.local_is_host ? "You are hosting from the spectator table: you keep save states "
                                                         "and the host controls; your controller is not in the game."
                                                       : "The host is spectating and still runs the match.");
                break;
            }
    }
    // The room's BIOS agreement.
    const TolvikLauncherCLobbyMember* host = nullptr;
    int present = 0;
    // Drops to false at the first seated player who lacks the dump or has not reported a BIOS, so
    // an unknown BIOS counts as a missing one.
    bool all_dump = true;
    for (int i = 0; i < s.room_size; ++i) {
        if (!s.player_present[i]) continue;
        ++present;
        if (s.players[i].host) host = &s.players[i];
        all_dump = all_dump && s.players[i].bios_reported && s.players[i].has_scph1001;
    }
    // The loop covers player seats alone, so with the host among the spectators host stays null
    // and the note is left out.
    if (is_psx(r.m) && present && host) {
        // A host that has not reported is treated as using OpenBIOS. If the host chose SCPH1001
        // and one of three players lacks the dump, openbios and all_dump are both false, which
        // gives the fallback note in the warning colour.
        const bool openbios = host->bios_reported ? host->uses_openbios != 0 : true;
        const std::string note = std::string(openbios   ? "Host has selected OpenBIOS for this session."
                                             : all_dump ? "All users agree on proprietary BIOS SCPH1001.bin for this session."
                                                        : "1 or more users lacks proprietary BIOS, using OpenBIOS for this "
                                                          "session instead.") +
                                 kSaveNote;
        wrapped(openbios || all_dump ? th.success : th.warning, note.c_str());
    }
    if (t->room_swap_result) {
        const int res = t->room_swap_result(t->user);
        // -1 stays on screen until the user presses OK, 2 is cleared without a message and 1 is
        // still pending. Other values draw nothing.
        if (res == -1) {
            ImGui::TextColored(kvt_v4(th.warning), "That player kept their seat.");
            ImGui::SameLine();
            if (ImGui::SmallButton("OK##swapres") && t->room_swap_result_clear) t->room_swap_result_clear(t->user);
        } else if (res == 2) {
            if (t->room_swap_result_clear) t->room_swap_result_clear(t->user);
        } else if (res == 1) {
            muted(th, "Waiting for the other player to accept the seat swap\xE2\x80\xA6");
        }
    }
    const double now = ImGui::GetTime();
    // The countdown adds 1 after truncating: with 29.4 s left it shows 30, and in the last
    // fraction of a second it shows 1 rather than 0.
    if (now < s_swap_decline_until)
        ImGui::TextColored(kvt_v4(th.text_muted), "Declining seat requests for another %d s.",
                           int(s_swap_decline_until - now) + 1);
    if (s.local_is_host && (t->room_move_member || t->room_kick))
        muted(th, spectators ? "Drag a row to move a player; drag between the tables to move somebody in or out of play."
                             : "Drag a row to move a player to another seat.");
}

// Polls for a swap request and answers it with 1 to accept or 0 to refuse. Name and seat are
// locals filled anew on each frame, so the request has to be read again before the text is drawn.
void swap_dialog(Room& r)
{
    const TolvikLauncherCNetplayCallbacks* t = r.t;
    char name[64] = {};
    int seat = -1;
    if (t->room_swap_request && t->room_swap_request(t->user, name, sizeof name, &seat)) {
        name[sizeof name - 1] = 0;
        if (ImGui::GetTime() < s_swap_decline_until) {
            if (t->room_swap_answer) t->room_swap_answer(t->user, 0);
        } else if (!ImGui::IsPopupOpen("Swap seats?")) {
            ImGui::OpenPopup("Swap seats?");
        }
    }
    if (!ImGui::BeginPopupModal("Swap seats?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::Text("%s wants to swap seats with you.", name[0] ? name : "Another player");
    const int first = r.s.spectator_first_seat;
    // Turns the seat into the label the tables use: with spectators from seat 8, seat 9 becomes
    // S2. A seat left at -1 shows no line.
    if (seat >= 0 && r.s.spectator_seats > 0 && seat >= first && seat < first + r.s.spectator_seats)
        ImGui::TextColored(kvt_v4(r.th.text_muted), "They are watching from S%d; you would move there and they would take your seat.",
                           seat - first + 1);
    else if (seat >= 0)
        ImGui::TextColored(kvt_v4(r.th.text_muted), "They are in P%d; you would move there.", seat + 1);
    if (ImGui::Button("Swap", ImVec2(120, 0))) {
        if (t->room_swap_answer) t->room_swap_answer(t->user, 1);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Keep my seat", ImVec2(140, 0))) {
        if (t->room_swap_answer) t->room_swap_answer(t->user, 0);
        // Refusing also starts a 30 second quiet period, in which the code above answers further
        // requests with 0 and opens no popup.
        s_swap_decline_until = ImGui::GetTime() + 30;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Prompts for the local game copy while the snapshot says it is missing, and closes itself once it
// is found. It holds back while the file picker is open and returns if the picked file did not
// settle the matter.
void game_file_dialog(Room& r)
{
    LauncherModel* m = r.m;
    const char* id = "Game ROM needed";
    if (!r.s.local_game_missing) {
        s_lobby_rom_dismissed = false;
        // CloseCurrentPopup acts on the popup being drawn, so the modal has to be begun in order
        // to be closed. If it is not open, BeginPopupModal returns false and nothing happens.
        if (ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        return;
    }
    if (!s_lobby_rom_dismissed && !g_picker.open && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    if (!ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    const char* title = m->title && *m->title ? m->title : "this game";
    char text[512];
    std::snprintf(text, sizeof text, "Every player runs the match from their own copy of %s. Select your %s so the match can start.",
                  title, noun_of(m));
    wrapped(r.th.text, text, 520);
    if (m->has_file && m->file_display_name[0]) {
        std::snprintf(text, sizeof text, "%s is not a recognized copy of %s.", m->file_display_name, title);
        wrapped(r.th.warning, text, 520);
    }
    char button[64];
    std::snprintf(button, sizeof button, "Select %s\xE2\x80\xA6", noun_of(m));
    if (ImGui::Button(button, ImVec2(180, 0))) lobby_pick_game_rom(m);
    ImGui::SameLine();
    if (ImGui::Button("Later", ImVec2(120, 0))) {
        s_lobby_rom_dismissed = true;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

// Opens the file picker with the first filter available: the model's patterns, then the profile's,
// then none. A pattern list is used just with a positive count, so an empty one falls through to
// the next source.
void lobby_pick_game_rom(LauncherModel* m)
{
    char title[64];
    std::snprintf(title, sizeof title, "Select %s", noun_of(m));
    if (m->picker_patterns && m->picker_pattern_count > 0)
        request_rom_picker(m, title, m->picker_patterns, m->picker_pattern_count, m->picker_label, false);
    else if (m->profile && m->profile->file_patterns && m->profile->file_pattern_count > 0)
        request_rom_picker(m, title, m->profile->file_patterns, m->profile->file_pattern_count, m->profile->picker_label,
                           false);
    else
        request_rom_picker(m, title, nullptr, 0, nullptr, false);
}

// Keeps the view in step with the room: an active room switches to view 7, and losing the room
// while view 7 is up switches to view 3. In other cases it changes nothing, so it can be called
// repeatedly.
void lobby_follow_room(LauncherModel* m)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t) return;
    const bool active = (t->room_active && t->room_active(t->user)) || m->room.lan_room;
    if (active && m->view != 7) {
        g_lobby_settings_synced = false;
        launcher_model_set_view(m, 7);
    } else if (!active && m->view == 7) {
        m->room.lan_room = 0;
        // These flags belong to the room just left. If they stayed set, the dialogs would open by
        // themselves in the next room.
        m->room.settings_open = m->room.mods_open = 0;
        m->room.list_requested = 0;
        g_lobby_settings_synced = false;
        launcher_model_set_view(m, 3);
    }
}

// Draws one frame of the lobby. The pump and the reports on local state come first, then a pending
// launch, and the snapshot last, so that the screen shows what the pump brought in.
void draw_lobby(LauncherModel* m, const LauncherTheme& th)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    if (!t) return;
    np_display_combo(m);
    if (t->lobby_pump) t->lobby_pump(t->user);
    np_ingest_last_error(m, t);
    // Reports on each frame whether the local card is available. The last argument is -1 here,
    // whereas a click in p2_memcard_toggle passes 0 or 1 as the new offer.
    if (t->room_memcard_offer && is_psx(m)) t->room_memcard_offer(t->user, memcard_available(m), -1);
    if (t->local_can_launch) t->local_can_launch(t->user, launcher_model_can_launch(m));
    if (t->launch_pending && t->launch_pending(t->user)) np_try_launch(m);
    const bool in_room = t->room_active ? t->room_active(t->user) != 0 : m->room.lan_room != 0;
    if (!in_room) {
        muted(th, "Leaving lobby\xE2\x80\xA6");
        return;
    }
    Room r{m, t, th, {}, {}, 0};
    np_lobby_snapshot(m, t, &r.s);
    // Players are table 0, and spectators, if the room has seats for them, are table 1.
    // seats_region depends on this order.
    r.tables[0] = {r.s.players, r.s.player_present, r.s.room_size, 0, false, "P"};
    r.table_count = 1;
    if (r.s.spectator_seats > 0)
        r.tables[r.table_count++] = {r.s.spectators, r.s.spectator_present, r.s.spectator_seats, r.s.spectator_first_seat,
                                     true, "S"};

    const float avail = ImGui::GetContentRegionAvail().x;
    // At 920 the seats get 920 - 380 - 20 = 520 beside the side panel of 380. Narrower windows
    // stack the two, with the side panel 320 high below the seats.
    const bool wide = avail >= 920;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    if (wide) {
        if (ImGui::BeginChild("lobby_seats", ImVec2(avail - 380 - 20, 0))) seats_region(r);
        ImGui::EndChild();
        ImGui::SameLine(0, 20);
        ImGui::BeginChild("lobby_side", ImVec2(380, 0));
    } else {
        if (begin_fit_child("lobby_seats", avail, false)) seats_region(r);
        end_fit_child();
        ImGui::Dummy(ImVec2(0, 12));
        ImGui::BeginChild("lobby_side", ImVec2(0, 320));
    }
    if (t->chat_line_count && t->chat_line_get && t->chat_send) {
        const ChatPanelIo io{t->user, t->chat_send, t->chat_line_count, t->chat_line_get};
        draw_chat_panel(m, th, io, "lobby_chat", "CHAT", "Say hello \xE2\x80\x94 everyone in the room sees this.",
                        "Message the lobby\xE2\x80\xA6", "Chat is not available in this room.", m->room.chat_input,
                        &m->room.chat_scroll_marker, &m->room.chat_focus);
    } else {
        ImGui::TextColored(kvt_v4(th.eyebrow), "CHAT");
        ImGui::Spacing();
        wrapped(th.text_muted, "This build does not have lobby chat.");
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();

    // The dialogs come after the child windows have ended, so their popups are opened and looked
    // up in the same parent window.
    draw_lobby_settings_dialog(m, th);
    swap_dialog(r);
    game_file_dialog(r);
    draw_lobby_mods_dialog(m, th);
    draw_lobby_files_dialog(m, th, r.s.local_game_missing);
}

// Shows connection details and match settings while settings_open is set. The host edits; guests
// see the same fields disabled and refreshed from the room. Here r is the lobby model, not the
// Room that the helpers above use.
void draw_lobby_settings_dialog(LauncherModel* m, const LauncherTheme& th)
{
    const TolvikLauncherCNetplayCallbacks* t = np_table(m);
    LauncherLobbyModel& r = m->room;
    if (!t) return;
    if (r.settings_open && !ImGui::IsPopupOpen("Lobby Settings")) ImGui::OpenPopup("Lobby Settings");
    ImGui::SetNextWindowSize(ImVec2(520, 0));
    bool open = true;
    if (!ImGui::BeginPopupModal("Lobby Settings", &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        if (!open) r.settings_open = 0;
        return;
    }
    const bool host = t->room_is_host && t->room_is_host(t->user);
    ImGui::TextColored(kvt_v4(th.eyebrow), "ROOM");
    ImGui::Spacing();
    if (r.lan_room) {
        char address[64] = {}, port[16] = "7777";
        // Splits at the last colon: host:9000 gives the address host and the port 9000. Without a
        // colon the whole text is the address and the port stays at 7777.
        const char* colon = std::strrchr(r.room_lan_address, ':');
        if (colon) {
            std::snprintf(address, sizeof address, "%.*s", int(colon - r.room_lan_address), r.room_lan_address);
            std::snprintf(port, sizeof port, "%.15s", colon + 1);
        } else {
            std::snprintf(address, sizeof address, "%.63s", r.room_lan_address);
        }
        // Asked once and remembered, because this code runs on every frame the dialog is up. A
        // failure is stored as Unavailable and not tried again while the flag is set.
        if (!r.public_address_asked) {
            r.public_address_asked = 1;
            char pub[64] = {};
            const bool ok = t->public_address && t->public_address(t->user, pub, sizeof pub) && pub[0];
            copy_str(r.public_address, sizeof r.public_address, ok ? pub : "Unavailable");
        }
        const float w = ImGui::GetContentRegionAvail().x;
        muted(th, "LAN IP Address");
        ImGui::SameLine(ImGui::GetCursorPosX() + w - 96);
        muted(th, "Port");
        // The address takes w - 96 - 8 and the port 96, so with the gap of 8 the pair fills the
        // width: 396 + 8 + 96 = 500.
        ImGui::SetNextItemWidth(w - 96 - 8);
        np_copyable_readonly_input("##lobby_ip", address, sizeof address, th);
        ImGui::SameLine(0, 8);
        ImGui::SetNextItemWidth(96);
        np_copyable_readonly_input("##lobby_port", port, sizeof port, th);
        ImGui::Spacing();
        muted(th, "Public IP Address");
        ImGui::SetNextItemWidth(w - ImGui::GetFrameHeight() - 8);
        np_copyable_readonly_input("##lobby_public_ip", r.public_address, sizeof r.public_address, th);
        ImGui::SameLine(0, 8);
        ImGui::Button("?", ImVec2(ImGui::GetFrameHeight(), ImGui::GetFrameHeight()));
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(360);
            ImGui::TextUnformatted(
                "Direct IP over the internet needs UDP port forwarding on your router.\n\n1. On your router, forward the "
                "Port shown above (UDP) from the Public IP Address to this PC's LAN IP Address.\n2. Remote friends Join "
                "Direct with your Public IP and that Port.\n3. Players on your local network can keep using the LAN IP "
                "Address.\n\nRouter menus differ (Port Forwarding, Virtual Server, or NAT). Leave the lobby open while "
                "they connect.");
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    } else {
        char label[256];
        const char* l = t->lobby_server_label ? t->lobby_server_label(t->user) : nullptr;
        std::snprintf(label, sizeof label, "%s", l && *l ? l : m->lobby_server[0] ? m->lobby_server : "lobby server");
        muted(th, "Lobby Server");
        ImGui::SetNextItemWidth(-1);
        np_copyable_readonly_input("##lobby_server", label, sizeof label, th);
        char relay[200] = {};
        if (t->room_relay_info && t->room_relay_info(t->user, relay, sizeof relay) && relay[0]) {
            copy_str(r.relay_text, sizeof r.relay_text, relay);
            ImGui::Spacing();
            muted(th, "Match Relay");
            wrapped(th.text, r.relay_text);
        }
    }
    ImGui::Dummy(ImVec2(0, 14));
    ImGui::TextColored(kvt_v4(th.eyebrow), "MATCH SETTINGS");
    if (!host) {
        ImGui::SameLine(0, 0);
        muted(th, " (set by the host)");
    }
    // Guests copy the room's values on every frame and so follow the host's changes. The host
    // copies them once and then edits the local fields, which further copies would overwrite.
    if (!host || !g_lobby_settings_synced) {
        // The flag is set for the host alone, so a guest who becomes host in the same room still
        // gets one fresh copy first.
        g_lobby_settings_synced = g_lobby_settings_synced || host;
        // The limits are those of the edit rows below, 2 to 20 for delay and 2 to 16 for
        // prediction; a delay of 30 from the room shows as 20.
        if (t->room_input_delay) r.input_delay = std::clamp(t->room_input_delay(t->user), 2, 20);
        if (t->room_input_prediction) r.input_prediction = std::clamp(t->room_input_prediction(t->user), 2, 16);
        if (t->room_rollback_enabled) r.rollback = t->room_rollback_enabled(t->user) ? 1 : 0;
        if (r.lan_room) {
            r.option_a = r.option_b = 0;
        } else {
            if (t->room_option_a) r.option_a = t->room_option_a(t->user) ? 1 : 0;
            if (t->room_option_b) r.option_b = t->room_option_b(t->user) ? 1 : 0;
        }
    }
    // Covers the settings down to the Close button, which lies outside so that guests can still
    // use it.
    ImGui::BeginDisabled(!host);
    if (t->transport_count && t->transport_get && t->transport_current && t->transport_count(t->user) > 0) {
        const int n = t->transport_count(t->user), current = t->transport_current(t->user);
        const char* preview = "Unsupported connection type";
        for (int i = 0; i < n; ++i) {
            int id = 0;
            const char* label = t->transport_get(t->user, i, &id);
            if (label && id == current) preview = label;
        }
        if (ImGui::BeginCombo("Connection type", preview)) {
            for (int i = 0; i < n; ++i) {
                int id = 0;
                const char* label = t->transport_get(t->user, i, &id);
                if (label && ImGui::Selectable(label, id == current) && t->transport_select) t->transport_select(t->user, id);
            }
            ImGui::EndCombo();
        }
    }
    // Draws one row: a checkbox for manual mode, a number field and a help button. Delay and
    // prediction share it with their own ranges and send callbacks, which may be null. It writes
    // through manual and value straight into the lobby model.
    auto frames_row = [&](const char* title, const char* check_id, uint8_t* manual, const char* check_tip, const char* field,
                          int* value, int lo, int hi, void (*send)(void*, int), const char* help_id, const char* help) {
        ImGui::TextUnformatted(title);
        ImGui::SameLine();
        muted(th, "(frames)");
        bool on = *manual != 0;
        if (ImGui::Checkbox(check_id, &on)) *manual = on ? 1 : 0;
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", check_tip);
        ImGui::SameLine();
        // Reads *manual after the checkbox may have changed it, so the field unlocks in the same
        // frame. Nested disabled blocks add up, so this cannot unlock the field for a guest.
        ImGui::BeginDisabled(!*manual);
        ImGui::SetNextItemWidth(140);
        // A change is pulled into the range before it is sent: 25 entered in a field of 2 to 20 is
        // kept and sent as 20. The same is done again below when the edit ends, so the final value
        // goes out clamped too.
        if (ImGui::InputInt(field, value, 1)) {
            *value = std::clamp(*value, lo, hi);
            if (send) send(t->user, *value);
        }
        if (ImGui::IsItemDeactivatedAfterEdit()) {
            *value = std::clamp(*value, lo, hi);
            if (send) send(t->user, *value);
        }
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::Button(help_id, ImVec2(ImGui::GetFrameHeight(), ImGui::GetFrameHeight()));
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", help);
    };
    // The literals are broken where a digit follows a hex escape, because such an escape takes in
    // as many hex digits as come next; joined up, the digits 59 would become part of the character
    // code before them.
    frames_row("Manual Input Delay", "##manual_input_delay", &r.manual_delay,
               "Off (default): at match start the host sets input delay from the highest peer latency in the lobby.\n\nOn: "
               "use the frame value to the right for every player.",
               "##lobby_input_delay", &r.input_delay, 2, 20, t->room_set_input_delay, "?##input_delay_help",
               "Committed input delay D (send lead / buffer).\n\nWith rollback (Disable Rollback off), auto D from max "
               "peer RTT (\xC2\xA7" "59/\xC2\xA7" "60 WAN-aware):\n  0\xE2\x80\x93" "50 ms \xE2\x86\x92 4, 50\xE2\x80\x93" "80 \xE2\x86\x92 5, "
               "80\xE2\x80\x93" "120 \xE2\x86\x92 7,\n  120\xE2\x80\x93" "160 \xE2\x86\x92 8, 160\xE2\x80\x93" "200 \xE2\x86\x92 9, 200+ "
               "\xE2\x86\x92 10.\nForced TURN floors at 6 (lobby RTT underestimates the relay path).\n\nWith delay-sync "
               "(Disable Rollback on), auto D covers one-way RTT at 60 Hz plus a 3-frame jitter pad:\n  D = ceil(RTT_ms / "
               "33.3) + 3  (min 3, max 20)\n\nToo low stalls when packets arrive late. Too high adds input lag for everyone.");
    // Locks the prediction row while rollback is off, on top of the locks for guests and for the
    // automatic mode.
    ImGui::BeginDisabled(!r.rollback);
    frames_row("Manual Input Prediction", "##manual_input_prediction", &r.manual_prediction,
               "Rollback invent runway P. Off (default): host sets P from peer RTT at match start. On: use the frame value "
               "to the right.\n\nLocked when Disable Rollback is on (delay-sync).",
               "##lobby_input_prediction", &r.input_prediction, 2, 16, t->room_set_input_prediction,
               "?##input_prediction_help",
               "How far ahead of the remote tip a peer may invent hold-last inputs before stalling (phase_lock).\n\nTip: "
               "prediction should be 4 + delay.\n\nAuto (checkbox off): P = 4 + D (clamped 6..16).\nManual: keep the same "
               "relationship unless you are deliberately tuning.\n\nOutside this window the fast peer freezes until the "
               "buffer refills; sustained freezes raise delay.");
    ImGui::EndDisabled();
    if (launcher_model_multitap_analog_available(m)) {
        // The room's value wins when its callback exists, otherwise the local setting is shown. A
        // change is written to the local setting and also sent to the room.
        bool on = t->room_multitap_analog ? t->room_multitap_analog(t->user) != 0 : m->settings.multitap_analog != 0;
        if (ImGui::Checkbox("Multitap analog (hack)", &on)) {
            m->settings.multitap_analog = on ? 1 : 0;
            if (t->room_set_multitap_analog) t->room_set_multitap_analog(t->user, on ? 1 : 0);
        }
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("Host-enforced DualShock sticks on multitap tap seats for this match "
                              "(match_caps.multitap_analog). Off = faithful digital taps. Peers apply the host setting at "
                              "launch.");
    }
    ImGui::EndDisabled();
    if (ImGui::Button(launcher_i18n_text("Close"), ImVec2(120, 0))) {
        // Has to be cleared along with the popup, or the next frame would open the dialog again.
        r.settings_open = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
