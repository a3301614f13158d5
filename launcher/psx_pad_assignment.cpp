// Ties each PlayStation gamepad player to a device by its GUID, so the choice
// survives restarts and unplugging, while the SDL instance ids change from one
// run to the next; names and profiles live in "input.ini".
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/bindings.h"

namespace {

bool psx(const LauncherModel* m) { return m && m->profile && m->profile->is_psx(); }
// "Gamepad" counts as no name, so a stored or made-up name can take its place.
bool meaningful(const char* name) { return name && *name && std::strcmp(name, "Gamepad") != 0; }
bool is_gamepad(const LauncherModel* m, int p) { return m->settings.source_kind[p] == 2; }
const char* path() { return launcher_binds_psx_pad_path(); }

// A slot holds the instance id plus 1, so that 0 can mean no connected pad: id 3 is slot 4. All
// eight players are searched, including those not visible.
bool claimed_by_other(const LauncherModel* m, int self, uint32_t instance)
{
    for (int q = 0; q < 8; ++q)
        if (q != self && is_gamepad(m, q) && m->settings.gamepad_slot[q] == int(instance) + 1) return true;
    return false;
}

bool id_held_by_other(const LauncherModel* m, int self, const char* id)
{
    for (int q = 0; q < 8; ++q)
        if (q != self && is_gamepad(m, q) && std::strcmp(m->settings.gamepad_id[q], id) == 0) return true;
    return false;
}

void take_pad(LauncherModel* m, int p, const LauncherPadInfo& pad)
{
    launcher_model_set_source(m, p, 2, int(pad.id), pad.name, pad.guid);
}

// The connected pad of the player: its own marker first, then the first pad
// with its GUID that no other player claims.
const LauncherPadInfo* find_device(const LauncherModel* m, int p, const LauncherPadInfo* pads, int count)
{
    // Two pads may share a GUID, so the slot decides first: with ids 3 and 5 and slot 6, the
    // player keeps pad 5. The GUID is compared in this pass too, as after a restart the old slot
    // may point at another device; the second pass then goes by GUID alone.
    const char* id = m->settings.gamepad_id[p];
    for (int i = 0; i < count; ++i)
        if (int(pads[i].id) + 1 == m->settings.gamepad_slot[p] && std::strcmp(pads[i].guid, id) == 0 &&
            !claimed_by_other(m, p, pads[i].id))
            return &pads[i];
    for (int i = 0; i < count; ++i)
        if (std::strcmp(pads[i].guid, id) == 0 && !claimed_by_other(m, p, pads[i].id)) return &pads[i];
    return nullptr;
}

const LauncherPadInfo* first_free(const LauncherModel* m, int p, const LauncherPadInfo* pads, int count, bool need_guid)
{
    for (int i = 0; i < count; ++i)
        if ((!need_guid || pads[i].guid[0]) && !claimed_by_other(m, p, pads[i].id)) return &pads[i];
    // With no suitable pad left, the first one is returned all the same. Null comes only from an
    // empty list, so callers test count before they dereference.
    return count > 0 ? &pads[0] : nullptr;
}

void profile_name(const char* id, char* out, size_t size) { tui_psx_pad_binds_name(path(), id, out, size); }

}  // namespace

// Shows the last eight characters of a long id: "0123456789abcdef" becomes "Controller …89abcdef".
// A shorter id appears whole, and a null or empty one gives plain "Controller".
void launcher_pad_fallback_name(const char* id, char* out, size_t size)
{
    const size_t n = id ? std::strlen(id) : 0;
    if (n == 0) copy_str(out, size, "Controller");
    else if (n < 8) std::snprintf(out, size, "Controller %s", id);
    else std::snprintf(out, size, "Controller \xE2\x80\xA6%s", id + n - 8);
}

// Brings each visible gamepad player in line with the connected pads: an id is sought if there is
// none, then the pad for that id, then index, slot and name are set. Players are handled in order,
// and a slot set here counts as a claim when the next player searches.
void launcher_binds_sync_psx_pad_sources(LauncherModel* m, const LauncherPadInfo* pads, int count)
{
    if (!psx(m)) return;
    if (!pads) count = 0;
    const int visible = launcher_model_visible_player_count(m);
    for (int p = 0; p < visible; ++p) {
        if (!is_gamepad(m, p)) continue;
        if (!m->settings.gamepad_id[p][0]) {
            if (count > 0) {
                take_pad(m, p, *first_free(m, p, pads, count, true));
            } else {
                // With no pad connected, the first remembered profile not held by another player
                // is adopted, so the player has an id to wait for; index and slot stay 0 until
                // that pad appears.
                const int known = tui_psx_pad_binds_known_count(path());
                for (int k = 0; k < known; ++k) {
                    char id[40], name[64];
                    if (!tui_psx_pad_binds_known_at(path(), k, id, sizeof id, name, sizeof name)) continue;
                    if (id[0] && id_held_by_other(m, p, id)) continue;
                    copy_str(m->settings.gamepad_id[p], 40, id);
                    copy_str(m->gamepad_name[p], 64, meaningful(name) ? name : "Controller");
                    m->gamepad_index[p] = 0;
                    m->settings.gamepad_slot[p] = 0;
                    break;
                }
            }
            if (!m->settings.gamepad_id[p][0]) continue;
        }
        const char* id = m->settings.gamepad_id[p];
        char stored[64];
        profile_name(id, stored, sizeof stored);
        const LauncherPadInfo* pad = find_device(m, p, pads, count);
        if (!pad) {
            // The id is kept while the pad is away, so the pad is recognised when it returns. The
            // stored name comes first, then the one in the model, then one made from the id.
            if (meaningful(stored)) copy_str(m->gamepad_name[p], 64, stored);
            else if (!meaningful(m->gamepad_name[p])) launcher_pad_fallback_name(id, m->gamepad_name[p], 64);
            m->gamepad_index[p] = 0;
            m->settings.gamepad_slot[p] = 0;
            continue;
        }
        m->gamepad_index[p] = int(pad->id);
        m->settings.gamepad_slot[p] = int(pad->id) + 1;
        // A custom name outranks the one the device reports.
        if (tui_psx_pad_binds_name_is_custom(path(), id)) {
            if (stored[0]) copy_str(m->gamepad_name[p], 64, stored);
        } else if (meaningful(pad->name)) {
            // Compared before the copy, which would make the two equal. The store is told only
            // about a changed name, not on each sync.
            const bool changed = std::strcmp(pad->name, m->gamepad_name[p]) != 0;
            copy_str(m->gamepad_name[p], 64, pad->name);
            if (changed) tui_psx_pad_binds_remember(path(), id, pad->name, -1);
        }
    }
}

// Saves a profile for each gamepad player with an id, hidden players included. Here a pad without
// a GUID may be picked as well, but a player who still has no id is skipped, as profiles are
// stored by id.
void launcher_binds_prepare_psx_launch(LauncherModel* m, const LauncherPadInfo* pads, int count)
{
    if (!psx(m)) return;
    if (!pads) count = 0;
    for (int p = 0; p < 8; ++p) {
        if (!is_gamepad(m, p)) continue;
        if (!m->settings.gamepad_id[p][0] && count > 0) take_pad(m, p, *first_free(m, p, pads, count, false));
        const char* id = m->settings.gamepad_id[p];
        if (!id[0]) continue;
        char name[64];
        const int custom = tui_psx_pad_binds_name_is_custom(path(), id);
        if (custom) {
            profile_name(id, name, sizeof name);
            if (!name[0]) launcher_pad_fallback_name(id, name, sizeof name);
        } else {
            if (meaningful(m->gamepad_name[p])) copy_str(name, sizeof name, m->gamepad_name[p]);
            else launcher_pad_fallback_name(id, name, sizeof name);
            // The connected pad's own name wins over the model's, and its instance id is refreshed
            // for this run.
            if (const LauncherPadInfo* pad = find_device(m, p, pads, count)) {
                if (pad->name[0]) copy_str(name, sizeof name, pad->name);
                copy_str(m->gamepad_name[p], 64, name);
                m->gamepad_index[p] = int(pad->id);
                m->settings.gamepad_slot[p] = int(pad->id) + 1;
            }
        }
        // The custom flag goes back as it was read, so the save does not turn a device name into a
        // custom one. A dead zone of 130 is passed on as 100.
        tui_psx_pad_binds_save_profile(path(), id, name, custom, std::clamp(m->settings.deadzone[p], 0, 100));
    }
}

// Only fills in names that are missing and needs no device list, so it can run before the pads are
// known.
void launcher_binds_hydrate_psx_pad_names(LauncherModel* m)
{
    if (!psx(m)) return;
    for (int p = 0; p < 8; ++p) {
        const char* id = m->settings.gamepad_id[p];
        if (!is_gamepad(m, p) || !id[0] || meaningful(m->gamepad_name[p])) continue;
        char stored[64];
        profile_name(id, stored, sizeof stored);
        if (meaningful(stored)) copy_str(m->gamepad_name[p], 64, stored);
        else launcher_pad_fallback_name(id, m->gamepad_name[p], 64);
    }
}

void launcher_binds_apply_psx_pad_profile(LauncherModel* m, int player)
{
    if (!psx(m)) return;
    // Here player counts from 0 and is clamped, while launcher_binds_refresh_player and the
    // functions below count from 1, hence the p + 1.
    const int p = std::clamp(player, 0, 7);
    const char* id = m->settings.gamepad_id[p];
    if (!is_gamepad(m, p) || !id[0]) return;
    char stored[64];
    profile_name(id, stored, sizeof stored);
    if (meaningful(stored)) copy_str(m->gamepad_name[p], 64, stored);
    m->settings.deadzone[p] = tui_psx_pad_binds_deadzone(path(), id);
    launcher_binds_refresh_player(m, p + 1);
}

void launcher_binds_save_psx_gamepad(LauncherModel* m, int player)
{
    if (!psx(m) || player < 1 || player > 8) return;
    const int p = player - 1;
    const char* id = m->settings.gamepad_id[p];
    if (!is_gamepad(m, p) || !id[0]) return;
    // The name is settled once and goes to both the store and the model, so the two agree.
    char name[64];
    if (meaningful(m->gamepad_name[p])) copy_str(name, sizeof name, m->gamepad_name[p]);
    else launcher_pad_fallback_name(id, name, sizeof name);
    tui_psx_pad_binds_save_profile(path(), id, name, tui_psx_pad_binds_name_is_custom(path(), id),
                                   std::clamp(m->settings.deadzone[p], 0, 100));
    copy_str(m->gamepad_name[p], 64, name);
    launcher_binds_refresh_player(m, player);
}

void launcher_binds_rename_psx_gamepad(LauncherModel* m, int player, const char* name)
{
    if (!psx(m) || player < 1 || player > 8 || !name || !*name) return;
    const int p = player - 1;
    if (!m->settings.gamepad_id[p][0]) return;
    tui_psx_pad_binds_rename(path(), m->settings.gamepad_id[p], name);
    copy_str(m->gamepad_name[p], 64, name);
}

void launcher_binds_delete_psx_gamepad(LauncherModel* m, int player)
{
    if (!psx(m) || player < 1 || player > 8) return;
    // The loop needs its own copy, because resetting a source may change the id in the model, and
    // later players holding the same id would then no longer match.
    char id[40];
    copy_str(id, sizeof id, m->settings.gamepad_id[player - 1]);
    if (!id[0]) return;
    tui_psx_pad_binds_delete(path(), id);
    for (int q = 0; q < 8; ++q)
        if (is_gamepad(m, q) && std::strcmp(m->settings.gamepad_id[q], id) == 0) launcher_model_set_source(m, q, 1, 0, nullptr, nullptr);
    // Several players may have held the pad, so the refresh covers more than the one passed in.
    launcher_binds_refresh(m);
}

void launcher_binds_save_psx_keyboard(LauncherModel* m, int player)
{
    if (!psx(m) || player < 1 || player > 8) return;
    // The store writes the rows of all players, though only this player's view is refreshed.
    tui_psx_binds_save(launcher_binds_keybinds_path());
    launcher_binds_refresh_player(m, player);
}

int launcher_binds_load_psx_keyboard(LauncherModel* m, int player, const char* other_path)
{
    if (!psx(m) || player < 1 || player > 8) return 0;
    // The store counts players from 0. The refresh runs even when the result is 0.
    const int r = tui_psx_binds_load_profile(launcher_binds_keybinds_path(), player - 1, other_path);
    launcher_binds_refresh_player(m, player);
    return r;
}

int launcher_binds_psx_known_count() { return tui_psx_pad_binds_known_count(path()); }

int launcher_binds_psx_known_at(int index, char* id, size_t id_size, char* name, size_t name_size)
{
    return tui_psx_pad_binds_known_at(path(), index, id, id_size, name, name_size);
}

int launcher_binds_psx_name_is_custom(const char* id)
{
    return id && *id ? tui_psx_pad_binds_name_is_custom(path(), id) : 0;
}
