// PLAY's gate and its short launch state machine, the start-from choice, and
// the small netplay answers.
#include <algorithm>
#include <cstring>

#include "launcher/launcher_model.h"

namespace {

// Decides whether PLAY may start the loaded game, then steps the launch through launch_state in
// the model: a request moves 0 to 1, two polls of launch_due move it to 2 and then 3, and
// launch_finish leaves it at 3 or puts it back to 0. The start-from rows are copied into the
// model, one is selected by index, and the handover turns that selection into a slot or a path.
// The remaining functions answer netplay questions from the same model. Disc consoles are judged
// by disc_verdict, other systems by their file fields.
bool disc_console(const LauncherModel* m) { return m->profile && m->profile->needs_disc(); }

}  // namespace

// Returns 1 when no condition blocks the launch. It changes nothing and does not look at
// launch_state, so it can be asked at any time, while launch_request does not ask it: the caller
// has to.
int launcher_model_can_launch(LauncherModel* m)
{
    if (!m || !m->has_file || std::strcmp(m->file_size_text, "--") == 0) return 0;
    // A patch switched on without a chosen file blocks PLAY; switching the patch off lifts the
    // block.
    if (m->rom_patch_offered && m->settings.rom_patch_apply && !m->settings.rom_patch_path[0]) return 0;
    if (disc_console(m)) {
        // Verdicts 0 and 3 block a disc, and any other value passes. This is looser than the mods
        // and netplay checks below, which accept verdict 1 alone.
        if (m->disc_verdict == 0 || m->disc_verdict == 3) return 0;
    } else if (launcher_model_rom_has_fingerprint(m) && m->file_verdict != 1) {
        return 0;
    }
    if (m->bios_row_applies && !m->bios_ok) return 0;
    return m->job_running ? 0 : 1;
}

// Without a disc console the mods view needs no loaded file. With one, the disc must be present
// and have verdict 1.
bool launcher_model_can_open_mods(LauncherModel* m)
{
    if (!m || m->closing_for_region || m->job_running) return false;
    if (!disc_console(m)) return true;
    return m->has_file && m->file_path[0] && m->disc_verdict == 1;
}

// Acts from state 0 alone, so a second press during a launch cannot restart the sequence.
void launcher_model_launch_request(LauncherModel* m)
{
    if (m && m->launch_state == 0) m->launch_state = 1;
}

int launcher_model_launch_announced(LauncherModel* m) { return m && m->launch_state != 0; }

// Meant to be polled. The first poll after a request returns 0 and the next can return 1, which
// leaves a full interval in which launch_announced is already true before the launch happens.
int launcher_model_launch_due(LauncherModel* m)
{
    if (!m) return 0;
    if (m->launch_state == 1) {
        m->launch_state = 2;
        return 0;
    }
    // A pending close_request holds the launch at state 2 until it clears. Moving to 3 makes the
    // answer 1 a single event: later polls return 0 until launch_finish(m, false) and a new
    // request.
    if (m->launch_state == 2 && m->close_request == 0) {
        m->launch_state = 3;
        return 1;
    }
    return 0;
}

// Passing false returns to state 0, the one state from which a new request is accepted.
void launcher_model_launch_finish(LauncherModel* m, bool done)
{
    if (m) m->launch_state = done ? 3 : 0;
}

int launcher_model_start_from_available(LauncherModel* m) { return m && m->start_from_offered ? 1 : 0; }

// Replaces the whole list and returns how many rows were kept: 60 rows give 48, and null rows or a
// count below 1 give an empty list. The rows are copied, so the caller keeps its own array.
int launcher_model_set_start_entries(LauncherModel* m, const LauncherStartEntry* rows, int count,
                                     const StartScanSummary* summary)
{
    if (!m) return 0;
    if (!rows || count < 1) count = 0;
    count = std::min(count, 48);
    if (count) std::memcpy(m->start_entries, rows, sizeof(LauncherStartEntry) * size_t(count));
    m->start_count = count;
    // The old index would point at an unrelated row of the new list.
    m->selected_start = -1;
    m->start_extra = summary ? *summary : StartScanSummary{};
    return count;
}

int launcher_model_start_count(LauncherModel* m) { return launcher_model_start_from_available(m) ? m->start_count : 0; }

// The bound comes from launcher_model_start_count, which is 0 for a null model or when start-from
// is not offered, so the model is not dereferenced in those cases. The pointer refers to storage
// inside the model and its contents change with the next set_start_entries.
const LauncherStartEntry* launcher_model_start_entry(LauncherModel* m, int i)
{
    return i >= 0 && i < launcher_model_start_count(m) ? &m->start_entries[i] : nullptr;
}

int launcher_model_start_selected(LauncherModel* m)
{
    if (!m || m->selected_start < 0 || m->selected_start >= launcher_model_start_count(m)) return -1;
    return m->selected_start;
}

// An index outside the list, or a row whose kind is neither 1 nor 2, clears the selection.
void launcher_model_select_start(LauncherModel* m, int i)
{
    if (!m) return;
    const LauncherStartEntry* e = launcher_model_start_entry(m, i);
    if (!e || (e->kind != 1 && e->kind != 2)) {
        m->selected_start = -1;
        return;
    }
    // A kind 1 row may belong to a certain disc. The loop finds the index whose disc number
    // matches and switches to it if another is selected; with no match the disc stays as it is.
    if (e->kind == 1 && e->disc > 0) {
        for (int k = 0; k < launcher_model_disc_count(m); ++k) {
            if (launcher_model_disc_number(m, k) != e->disc) continue;
            if (k != m->selected_disc) {
                m->selected_start = -1;
                launcher_model_select_disc(m, k);
            }
            break;
        }
    }
    // Written after the disc switch, so the chosen row stands whatever that call leaves in
    // selected_start.
    m->selected_start = i;
    m->settings.record_replay = 0;
}

// Returns 1 with a slot, 2 with a path, or 0 for no usable choice. Both outputs are reset first,
// so a caller reads -1 and null for whatever was not supplied. The path points into the model's
// row and must be used before the list is replaced.
int launcher_model_start_handover(LauncherModel* m, int* slot_out, const char** path_out)
{
    if (slot_out) *slot_out = -1;
    if (path_out) *path_out = nullptr;
    const int i = launcher_model_start_selected(m);
    if (i < 0) return 0;
    const LauncherStartEntry& e = m->start_entries[i];
    if (e.kind == 1) {
        if (e.slot < 0) return 0;
        if (slot_out) *slot_out = e.slot;
        return 1;
    }
    if (e.kind == 2 && e.path[0]) {
        if (path_out) *path_out = e.path;
        return 2;
    }
    return 0;
}

bool launcher_model_netplay_disc_ok(LauncherModel* m)
{
    if (!m || !m->netplay_enabled) return false;
    if (!disc_console(m)) return true;
    return m->has_file && m->disc_verdict == 1 && m->disc_checked && m->disc_title[0];
}

// A player_count below 1 counts as 2, and a callback answer below 2 is ignored. The clamp covers
// the rest: player_count 1 without a callback gives 2, and a callback answer of 12 gives 8.
int launcher_model_netplay_room_max_players(LauncherModel* m, bool flag)
{
    if (!m) return 2;
    int n = m->player_count < 1 ? 2 : m->player_count;
    if (m->netplay_enabled && m->netplay && m->netplay->room_max_players) {
        const int r = m->netplay->room_max_players(m->netplay->user, flag ? 1 : 0);
        if (r >= 2) n = r;
    }
    return std::clamp(n, 2, 8);
}

// Returns null for an empty or unknown code, so the caller must have its own fallback text. The
// host_side flag changes the wording of relay_unavailable alone.
const char* launcher_model_relay_error_text(const char* code, bool host_side)
{
    if (!code || !*code) return nullptr;
    if (!std::strcmp(code, "ice_not_connected"))
        return "Couldn't start: not every player has a connection to the host yet. Wait for each seat to show "
               "connected, remove anyone stuck, and press Play again. Spectators can't join a match carried by the "
               "host.";
    if (!std::strcmp(code, "host_relay_unproven"))
        return "Couldn't start through the host: a guest hasn't proven it can reach you. Wait for every seat to "
               "show connected, then press Play again.";
    if (!std::strcmp(code, "host_relay_spectators"))
        return "A match carried by the host can't include spectators. Remove them and press Play again.";
    if (!std::strcmp(code, "relay_unavailable"))
        return host_side ? "Couldn't start through the host. A guest has no connection to you yet. Wait for each "
                           "seat to show connected and remove any spectators."
                         : "Couldn't start through the host. A guest can't reach your port, or no public endpoint "
                           "was found. Check port forwarding/UPnP and remove any spectators.";
    return nullptr;
}
