// The mods of a netplay game. With a title netplay profile the player's mods
// give way to a small plan both sides can verify; without one the host's
// offer is adopted, a direct LAN session publishes its own plan, or only the
// features that change this player's own view stay. Ending netplay gives the
// player back the selections they had before.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "mods/mod_function_overrides.h"
#include "mods/mod_live_options.h"
#include "mods/mod_netplay.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_values.h"
#include "runtime/bus/hash.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

bool netplay_content_negotiation_enabled = false;
// Null until a source is registered; the offer is asked for anew at each use, not stored.
const ModNetplayOffer* (*offer_source)() = nullptr;

// The player's own manager while a netplay plan stands in for it; empty means nothing was
// replaced.
std::optional<ModPackageManager>& offline_manager_before_netplay()
{
    static std::optional<ModPackageManager> kept;
    return kept;
}

// Returns false so that callers can report and leave in one statement; in the functions returning
// int that false becomes 0, their failure result. A null error drops the message.
bool refuse(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

// The first manager kept wins. A second netplay plan committed before the first one ended would
// otherwise store already altered selections as the player's own.
void keep_offline_manager(ModPackageManager&& manager)
{
    if (!offline_manager_before_netplay()) offline_manager_before_netplay() = std::move(manager);
}

const ModPackage* selected(const std::string& id) { return mod_runtime_state().manager.selected_package(id); }

// Such a package is switched as a whole through set_enabled, not by feature names.
bool single_legacy_feature(const ModPackage& p) { return p.features.size() == 1 && p.features[0].implicit; }

// Works out the settings both sides must share and fingerprints them. It edits a copy of the
// manager, so the player's selections stay as they are. A profile without a settings package
// succeeds with an empty fingerprint; a profile with one must name settings_feature as well.
bool prepare_profile_settings(const PSXModNetplayProfile& profile, const ModNetplayOffer* offer, ModResolution& plan,
                              std::string& fingerprint, std::string* error)
{
    RuntimeMods& r = mod_runtime_state();
    if (!r.initialized) return refuse(error, "Title netplay settings catalog is not initialized");
    fingerprint.clear();
    if (!profile.settings_package) return true;
    const std::string package_id = profile.settings_package;
    const std::string feature = profile.settings_feature;
    const ModPackage* p = r.manager.selected_package(package_id);
    if (!p || !r.manager.selected_feature(package_id, feature))
        return refuse(error, "Title netplay settings feature is not installed");
    ModPackageManager copy = r.manager;
    std::string message;
    if (!copy.set_feature_enabled(package_id, feature, true, &message)) return refuse(error, message);
    const bool offer_mode = offer && offer->present && offer->package_entry_count != 0;
    std::string offered;
    if (offer_mode) {
        // The offer must consist of the declared package alone, at the version selected locally;
        // no other version is switched to here.
        const ModNetplayOffer::Entry& e = offer->package_entries[0];
        if (offer->package_entry_count != 1 || package_id != e.id || p->version != e.version)
            return refuse(error, "Title netplay profile accepts only its declared settings package");
        offered = e.features;
        // The list must be one feature name, optionally followed by = and more text. For a feature
        // named view, view=... passes, while other=... or a list with a comma is refused.
        if (offered.substr(0, offered.find('=')) != feature || offered.find(',') != std::string::npos)
            return refuse(error, "Title netplay profile accepts only its declared settings feature");
    }
    for (const ModOption& o : p->options) {
        if (o.feature != feature) continue;
        // With an offer, each option starts from its default and the offered values go on top.
        // Starting from the local choice would let a setting the host did not mention change the
        // fingerprint. Without an offer the player's own values are used.
        const std::string value =
            offer_mode ? o.default_value : r.manager.feature_option_value(package_id, feature, o.id);
        if (!copy.set_feature_option(package_id, feature, o.id, value, &message)) return refuse(error, message);
    }
    if (offer_mode && !feat_csv_apply_options(copy, package_id, feature, offered.c_str(), error)) return false;

    ModSelection selection;
    selection.version = p->version;
    ModFeatureSelection& fs = selection.features[feature];
    fs.enabled = fs.enabled_set = true;
    // Values are read back from the copy, so the fingerprint covers what the manager holds after
    // the changes, not what was asked for.
    for (const ModOption& o : p->options)
        if (o.feature == feature) fs.values[o.id] = copy.feature_option_value(package_id, feature, o.id);
    // The hashed text has one line each for the tag, package, version and feature, then one
    // id=value line per option. Both sides must build it byte for byte alike, so a change to its
    // layout makes them disagree.
    std::string text = "psx-trusted-settings-v1\n" + package_id + "\n" + p->version + "\n" + feature + "\n";
    for (const auto& [id, value] : fs.values) text += id + "=" + value + "\n";
    // fs refers into selection, so the text has to be finished before selection is moved away.
    plan.selections[package_id] = std::move(selection);
    uint8_t digest[32];
    psx_sha256_compute(text.data(), text.size(), digest);
    fingerprint = hex_text(digest, sizeof digest);
    return true;
}

// The title's loading plan: the manager restricted to its loading option,
// the offer applied, resolved to nothing but the loading plugin.
int commit_loading_plan(const PSXModNetplayProfile& profile, const fs::path& disc_path, const ModNetplayOffer* offer,
                        ModResolution& plan, ModPackageManager& manager, bool& loading_enabled,
                        std::string& fingerprint, std::string* error)
{
    RuntimeMods& r = mod_runtime_state();
    // A reduced copy to work on. It replaces the player's manager later, in
    // mod_runtime_commit_netplay, once the checks there have passed.
    manager = title_loading_selection(r.manager);
    const std::string package_id = profile.loading_package;
    const std::string feature = profile.loading_feature;
    const bool offered = offer && offer->present;
    if (offered) {
        const ModNetplayOffer::Entry& e = offer->package_entries[0];
        // An offer either names the loading package with exactly this feature, which switches it
        // on, or has no entries, which switches it off. Without an offer the local choice stands.
        if (offer->package_entry_count > 1 ||
            (offer->package_entry_count == 1 && (package_id != e.id || feature != e.features)))
            return refuse(error, "Unsupported mod in the title netplay loading plan");
        std::string message;
        if (offer->package_entry_count == 1) {
            if (!manager.select_version(package_id, e.version, &message) ||
                !manager.set_feature_enabled(package_id, feature, true, &message))
                return refuse(error, message);
        } else if (offer->package_entry_count == 0 && !manager.set_feature_enabled(package_id, feature, false, &message)) {
            return refuse(error, message);
        }
    }
    loading_enabled = manager.feature_enabled(package_id, feature);
    r.disc_path = disc_path;
    // Cleared first so that a failed hash does not leave the digest of an earlier disc next to the
    // new path.
    r.disc_sha256.clear();
    if (!mod_runtime_content_sha256(disc_path, r.disc_sha256, error)) return 0;
    plan = manager.resolve(r.game_id, r.exe_sha256, r.disc_sha256, false);
    // The plan may hold no writes, overlays, derived discs or resources, and exactly 1 plugin when
    // loading is enabled or 0 when it is not. The count is tested before plugins[0] is read, so an
    // empty list is not indexed.
    const bool only_plugin = plan.ok && plan.writes.empty() && plan.overlays.empty() && plan.derived_discs.empty() &&
                             plan.resources.empty() && plan.plugins.size() == (loading_enabled ? 1u : 0u) &&
                             (!loading_enabled || (plan.plugins[0].id == profile.loading_plugin &&
                                                   mod_plugin_registered(profile.loading_plugin)));
    if (!only_plugin) return refuse(error, "Title loading option must resolve to its native plugin");
    // Names and version were matched above; this makes both sides arrive at the same resolved plan
    // as well.
    if (offered && offer->package_entry_count == 1 && plan.fingerprint != offer->plan_fingerprint)
        return refuse(error, "Title loading option differs from the host's verified plan");
    fingerprint = plan.fingerprint;
    return 1;
}

// Installs only the features whose every effect is a plugin with a netplay
// role; false with the reason when that installation failed.
bool commit_netplay_own_features(const fs::path& disc_path, std::string* error, bool host_only_only)
{
    std::string scratch;
    // Clearing comes first, so the early returns below leave a vanilla session. Uninitialised
    // mods, a failed resolve or no suitable feature count as success with nothing installed.
    mod_runtime_clear_for_netplay(&scratch);
    RuntimeMods& r = mod_runtime_state();
    if (!r.initialized) return true;
    // The digest is reused while the path stays the same. A failed hash is not an error here: the
    // digest stays empty and resolving goes on with it.
    if (disc_path != r.disc_path || r.disc_sha256.empty()) {
        std::string digest;
        if (!mod_runtime_content_sha256(disc_path, digest, nullptr)) digest.clear();
        r.disc_path = disc_path;
        r.disc_sha256 = digest;
    }
    const ModResolution full = r.manager.resolve(r.game_id, r.exe_sha256, r.disc_sha256, false);
    if (!full.ok) return true;
    std::vector<std::string> keys = mod_runtime_netplay_view_features(full);
    // Narrows the list to host-only features, for an offer without packages. The key is split at
    // its first slash: pack/hud gives package pack and feature hud.
    if (host_only_only) {
        std::erase_if(keys, [](const std::string& key) {
            const size_t slash = key.find('/');
            return !mod_runtime_feature_host_only(key.substr(0, slash), key.substr(slash + 1));
        });
    }
    if (keys.empty()) return true;
    // The narrowed selections are a trial copy, swapped in for one resolve and swapped back right
    // after it. The player's choices survive that way without a kept manager.
    std::map<std::string, ModSelection> trial = r.manager.selections;
    for (const auto& [id, versions] : r.manager.catalog) {
        const ModPackage* p = r.manager.selected_package(id);
        if (!p) continue;
        for (const ModFeature& f : p->features) {
            if (f.implicit) continue;
            ModFeatureSelection& entry = trial[id].features[f.id];
            if (std::find(keys.begin(), keys.end(), id + "/" + f.id) == keys.end()) {
                entry.enabled = false;
                entry.enabled_set = true;
            }
        }
    }
    std::swap(r.manager.selections, trial);
    ModResolution plan = r.manager.resolve(r.game_id, r.exe_sha256, r.disc_sha256, false);
    std::swap(r.manager.selections, trial);
    std::string install_error;
    if (!install_plan(std::move(plan), false, false, &install_error)) {
        std::fprintf(stderr, "lumivane: netplay own-view mods unavailable (%s)\n", install_error.c_str());
        mod_runtime_clear_for_netplay(nullptr);
        // The game would otherwise start without the view the player chose and without being told.
        return refuse(error, install_error);
    }
    // Set after the install because mod_runtime_clear_for_netplay resets it. The two queries at
    // the end of the file answer false without it.
    r.own_features_plan = true;
    for (const std::string& key : keys)
        std::printf("lumivane: netplay keeps %s for this player's own view only\n", key.c_str());
    if (error) error->clear();
    return true;
}

}  // namespace

void mod_runtime_set_netplay_offer_source(const ModNetplayOffer* (*source)())
{
    offer_source = source;
}

const ModNetplayOffer* mod_runtime_netplay_offer()
{
    return offer_source ? offer_source() : nullptr;
}

// After this, mod_runtime_end_netplay has no earlier selections to bring back.
void netplay_forget_offline_manager()
{
    offline_manager_before_netplay().reset();
}

// Empties the running plan and its indexes but leaves the manager alone, so the player's
// selections outlive the call. Returns true in every case.
bool mod_runtime_clear_for_netplay(std::string* error)
{
    mod_reset_plugin_sessions();
    netplay_profile_reset_session(true);
    RuntimeMods& r = mod_runtime_state();
    if (r.initialized) {
        mod_runtime_clear_function_entry_hooks();
        mod_runtime_clear_disc_content();
        r.plan = ModResolution{};
        // The empty plan counts as committed, since vanilla is the session's actual state and not
        // a pending one.
        r.plan_committed = true;
        reset_live_option_overrides();
        psx_mod_clear_function_replacements();
        r.last_plan = ModResolution{};
        r.raw_write_index.clear();
        r.user_write_index.clear();
        r.raw_overlay_index.clear();
        r.user_overlay_index.clear();
        r.derived_disc_path.clear();
        r.main_writes_done = r.disc_patches_enabled = r.disc_overlay_disabled = r.own_features_plan = false;
        mod_runtime_note_dispatch_listening();
        r.last_error.clear();
        arm_plugin_function_overrides(false, nullptr);
        std::printf("lumivane: mods cleared for netplay (vanilla session)\n");
    }
    if (error) error->clear();
    return true;
}

// Returns 1 when the title's plan is in place, or when there is no profile and the session stays
// vanilla, and 0 on refusal. Mods are cleared before the checks and r.plan is assigned after them,
// so a refusal leaves no half-built plan installed.
int mod_runtime_commit_netplay(const fs::path& disc_path, std::string* error)
{
    mod_runtime_clear_for_netplay(error);
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    if (!profile) return 1;
    RuntimeMods& r = mod_runtime_state();
    if (!r.initialized || !mod_plugin_registered(profile->simulation_plugin))
        return refuse(error, "Title netplay simulation plugin is not registered");
    ModResolution plan;
    std::string fingerprint;
    const ModNetplayOffer* offer = mod_runtime_netplay_offer();
    const bool offered = offer && offer->present;
    ModPackageManager loading_manager;
    bool loading_enabled = false;
    // A loading plugin takes precedence: plan and fingerprint then come from the loading feature,
    // and prepare_profile_settings is not run.
    if (profile->loading_plugin) {
        if (!commit_loading_plan(*profile, disc_path, offer, plan, loading_manager, loading_enabled, fingerprint,
                                 error))
            return 0;
    } else if (!prepare_profile_settings(*profile, offer, plan, fingerprint, error)) {
        return 0;
    }
    if (profile->settings_package && offered && offer->package_entry_count != 0 &&
        fingerprint != offer->plan_fingerprint)
        return refuse(error, "Title netplay settings fingerprint does not match the host offer");
    // The renderer plugin is wanted for a nonzero aspect mode, or when the renderer option has the
    // value the profile names. The lookup is given plan because the agreed selections are there
    // and not in the player's manager.
    bool renderer_wanted = psx_mod_netplay_aspect() != 0;
    if (profile->renderer_option && profile->settings_package)
        renderer_wanted = renderer_wanted || r.manager.feature_option_value(plan, profile->settings_package,
                                                                            profile->settings_feature,
                                                                            profile->renderer_option) ==
                                                 profile->renderer_option_value;
    if (renderer_wanted && profile->renderer_plugin && !mod_plugin_registered(profile->renderer_plugin))
        return refuse(error, "Title netplay renderer plugin is not registered");
    if (!profile->settings_package && !profile->loading_plugin && offered && offer->package_entry_count != 0)
        return refuse(error, "Title netplay profile does not accept package mod plans");
    if (!psx_mod_netplay_set_options_identity(fingerprint.c_str()))
        return refuse(error, "Title netplay settings identity is invalid");
    if (profile->loading_plugin) psx_mod_netplay_set_loading(loading_enabled);

    plan.ok = true;
    // The profile version stands for the plan as long as there is no fingerprint of settings or
    // loading content. With one, the content identity replaces it if it can be computed.
    plan.fingerprint = profile->version;
    if (!fingerprint.empty()) {
        char identity[65];
        if (psx_mod_netplay_content_identity("", identity)) plan.fingerprint = identity;
    }
    ModResolution::Plugin simulation;
    simulation.id = profile->simulation_plugin;
    simulation.package = profile->settings_package ? profile->settings_package : "";
    simulation.feature = profile->settings_feature ? profile->settings_feature : "";
    // Added on top of what was resolved, so a title plan has its simulation plugin with or without
    // settings, loading or renderer.
    plan.plugins.push_back(simulation);
    if (renderer_wanted && profile->renderer_plugin) {
        ModResolution::Plugin renderer;
        renderer.id = profile->renderer_plugin;
        plan.plugins.push_back(renderer);
    }
    r.disc_path = disc_path;
    r.plan = std::move(plan);
    r.plan_committed = true;
    reset_live_option_overrides();
    if (profile->loading_plugin) {
        // The full manager has to be put aside before the reduced one overwrites it;
        // mod_runtime_end_netplay brings it back.
        keep_offline_manager(std::move(r.manager));
        r.manager = std::move(loading_manager);
        mod_runtime_set_session_plan_fp(fingerprint);
        std::printf("lumivane: title netplay loading = %s\n",
                    loading_enabled ? "resident assets" : "original disc loader");
    } else {
        mod_runtime_set_session_plan_fp("");
    }
    psx_mod_netplay_set_active(1);
    std::printf("lumivane: title netplay profile %s (%s)\n", profile->version, profile->simulation_plugin);
    return 1;
}

// A dry run of the settings check: the resolution is thrown away and the fingerprint is the
// result. An offer without exactly one package is refused with out left empty.
bool mod_runtime_netplay_settings_fingerprint(const ModNetplayOffer* offer, std::string& out, std::string* error)
{
    out.clear();
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    if (profile && profile->settings_package && offer && offer->present && offer->package_entry_count == 1) {
        ModResolution scratch;
        return prepare_profile_settings(*profile, offer, scratch, out, error);
    }
    return refuse(error, "Title netplay settings offer is missing");
}

ModPackageManager title_loading_selection(const ModPackageManager& manager)
{
    ModPackageManager copy = manager;
    const PSXModNetplayProfile* profile = psx_mod_netplay_profile();
    const std::string loading_package = profile && profile->loading_package ? profile->loading_package : "";
    // Walks the original while changing the copy, so the loop's container is not modified under
    // it. Refusals are ignored here; commit_loading_plan checks the resolved plan afterwards.
    for (const auto& [id, selection] : manager.selections) {
        const ModPackage* p = manager.selected_package(id);
        if (!p) continue;
        std::string ignored;
        if (id != loading_package) copy.set_enabled(id, false, &ignored);
        for (const ModFeature& f : p->features)
            if (!psx_mod_netplay_loading_feature(id.c_str(), f.id.c_str()))
                copy.set_feature_enabled(id, f.id, false, &ignored);
    }
    return copy;
}

void mod_runtime_set_netplay_content_negotiation(bool enabled)
{
    netplay_content_negotiation_enabled = enabled;
}

bool mod_runtime_netplay_content_negotiation()
{
    return netplay_content_negotiation_enabled;
}

// Picks the plan in a fixed order: the title profile, the player's own plan when there is no
// offer, host-only features when the offer has no packages, and last the host's packages. In that
// last case the manager is changed in place and put back if adopting or committing fails.
bool mod_runtime_commit_for_netplay(const fs::path& disc_path, std::string* error)
{
    if (psx_mod_netplay_profile()) return mod_runtime_commit_netplay(disc_path, error) == 1;
    const ModNetplayOffer* offer = mod_runtime_netplay_offer();
    if (!offer || !offer->present) return mod_runtime_commit_for_direct_netplay(disc_path, error);
    if (offer->package_entry_count <= 0) {
        mod_runtime_set_session_plan_fp("");
        return commit_netplay_own_features(disc_path, error, true);
    }
    if (!offer->plan_fingerprint[0]) return refuse(error, "Netplay mod plan is missing its fingerprint.");
    RuntimeMods& r = mod_runtime_state();
    ModPackageManager backup = r.manager;
    const std::string backup_fp = mod_runtime_session_plan_fp();
    mod_runtime_set_session_plan_fp(offer->plan_fingerprint);
    // The count comes from the offer while package_entries holds 12, so a larger number must not
    // become the loop bound.
    const int count = std::min(offer->package_entry_count, 12);
    auto entry_for = [&](const std::string& id) -> const ModNetplayOffer::Entry* {
        for (int i = 0; i < count; ++i)
            if (id == offer->package_entries[i].id) return &offer->package_entries[i];
        return nullptr;
    };
    std::string message;
    auto adopt = [&]() -> bool {
        if (!r.initialized) return true;
        // Versions are chosen first because the features and options handled below are those of
        // the selected version. An entry with an empty id or version is passed over.
        for (int i = 0; i < count; ++i) {
            const ModNetplayOffer::Entry& e = offer->package_entries[i];
            if (!e.id[0] || !e.version[0] || r.manager.select_version(e.id, e.version, &message)) continue;
            if (message.empty()) message = std::string(e.id) + " " + e.version + " is not installed";
            return false;
        }
        // A refused switch-off of a feature is not an error here, as it may succeed after other
        // changes. If turning B off in pass 1 lifts the refusal for A, pass 2 turns A off. The
        // passes end when nothing changed, or after 8.
        for (int pass = 0; pass < 8; ++pass) {
            bool changed = false;
            for (const auto& [id, versions] : r.manager.catalog) {
                const ModPackage* p = r.manager.selected_package(id);
                if (!p) continue;
                const ModNetplayOffer::Entry* e = entry_for(id);
                if (single_legacy_feature(*p)) {
                    const bool should = e != nullptr;
                    if (should == r.manager.feature_enabled(id, p->features[0].id)) continue;
                    std::string ignored;
                    const bool ok = r.manager.set_enabled(id, should, should ? &message : &ignored);
                    if (should && !ok) return false;
                    changed = true;
                    continue;
                }
                for (const ModFeature& f : p->features) {
                    // Host-only features stay at the local player's choice; the offer does not
                    // decide them.
                    if (f.host_only) continue;
                    const bool on = r.manager.feature_enabled(id, f.id);
                    const bool wanted = e ? feat_csv_wants(e->features, f.id) : false;
                    if (e ? on == wanted : !on) continue;
                    std::string failure;
                    if (r.manager.set_feature_enabled(id, f.id, wanted, &failure)) changed = true;
                    else if (wanted) return message = failure, false;
                }
            }
            if (!changed) break;
        }
        // The passes above neither apply options nor notice unknown names, so the offer's entries
        // are gone through once more.
        for (int i = 0; i < count; ++i) {
            const ModNetplayOffer::Entry& e = offer->package_entries[i];
            if (!e.id[0]) continue;
            const ModPackage* p = selected(e.id);
            if (!p) return message = std::string(e.id) + " is not installed", false;
            if (single_legacy_feature(*p)) {
                if (!r.manager.set_enabled(e.id, true, &message)) return false;
                continue;
            }
            if (e.features[0]) {
                const std::string list = e.features;
                size_t start = 0;
                // Cuts the list at commas. In wide,cam the first token is wide with the comma at
                // 4, the second runs from 5 to the end at 8, and start = 9 ends the loop.
                while (start < list.size()) {
                    size_t comma = list.find(',', start);
                    if (comma == std::string::npos) comma = list.size();
                    std::string name, value;
                    feat_token_split(list.substr(start, comma - start), name, value);
                    bool known = false;
                    for (const ModFeature& f : p->features) known = known || f.id == name;
                    // Skipping an unknown name would leave this side with fewer features than the
                    // host listed, so it fails the whole offer.
                    if (!known) return message = std::string(e.id) + ": unknown netplay feature " + name, false;
                    start = comma + 1;
                }
            }
            for (const ModFeature& f : p->features) {
                if (f.host_only) continue;
                const bool wanted = feat_csv_wants(e.features, f.id);
                // A refused switch-off is tolerated, a refused switch-on is not. Options follow
                // once the feature is on.
                if (!r.manager.set_feature_enabled(e.id, f.id, wanted, &message) && wanted) return false;
                if (wanted && !feat_csv_apply_options(r.manager, e.id, f.id, e.features, &message)) return false;
            }
        }
        return true;
    };
    // The commit runs if adopting worked. On failure of either, manager and session fingerprint go
    // back together, as the host's fingerprint does not describe the player's own selections.
    if (!adopt() || !mod_runtime_commit(disc_path, &message, false)) {
        r.manager = std::move(backup);
        mod_runtime_set_session_plan_fp(backup_fp);
        return refuse(error, message);
    }
    keep_offline_manager(std::move(backup));
    return true;
}

bool mod_runtime_commit_for_direct_netplay(const fs::path& disc_path, std::string* error)
{
    if (psx_mod_netplay_profile()) return mod_runtime_commit_netplay(disc_path, error) == 1;
    RuntimeMods& r = mod_runtime_state();
    if (!r.initialized) {
        mod_runtime_set_session_plan_fp("");
        return true;
    }
    // The backup serves both ways out: put back on failure, kept as the offline manager on
    // success.
    ModPackageManager backup = r.manager;
    const std::string backup_fp = mod_runtime_session_plan_fp();
    mod_runtime_set_session_plan_fp("");
    auto restore = [&] {
        r.manager = std::move(backup);
        mod_runtime_set_session_plan_fp(backup_fp);
        return false;
    };
    if (!mod_runtime_commit(disc_path, error, false)) return restore();
    const std::string fingerprint = mod_runtime_plan_fingerprint_portable(r.disc_path, nullptr);
    // A SHA-256 digest in hex has 64 characters; another length means there is no fingerprint the
    // other side could check.
    if (fingerprint.size() == 64) {
        mod_runtime_set_session_plan_fp(fingerprint);
        keep_offline_manager(std::move(backup));
        return true;
    }
    // The plan committed above has no verified fingerprint; it must not stay
    // installed for a game the other side cannot check.
    std::string scratch;
    mod_runtime_clear_for_netplay(&scratch);
    // The clear above writes to scratch and restore does not touch error, so this reason reaches
    // the caller.
    refuse(error, "LAN mods did not produce a verified content fingerprint.");
    return restore();
}

bool mod_runtime_commit_netplay_view(const fs::path& disc_path, std::string* error)
{
    if (psx_mod_netplay_profile()) return mod_runtime_commit_netplay(disc_path, error) == 1;
    // Passing false keeps view, input and host output features too, not just the host-only ones.
    return commit_netplay_own_features(disc_path, error, false);
}

// Lists features as package/feature, sorted by key. A feature qualifies when each of its plugins
// has one of the four roles tested below: one view plugin beside one plain plugin is not enough.
std::vector<std::string> mod_runtime_netplay_view_features(const ModResolution& plan)
{
    std::map<std::string, bool> keys;
    auto note = [&](const std::string& key, bool value) {
        auto [it, fresh] = keys.emplace(key, value);
        if (!fresh) it->second = it->second && value;
    };
    for (const ModResolution::Plugin& p : plan.plugins)
        note(p.package + "/" + p.feature, p.local_view || p.input || p.host_output || p.host_only);
    // Assigning false overrides what the plugins noted, so a feature with a view plugin and a
    // single write is dropped.
    for (const ModResolution::Write& w : plan.writes) keys[w.package + "/" + w.feature] = false;
    for (const ModResolution::Overlay& o : plan.overlays) keys[o.package + "/" + o.feature] = false;
    for (const ModResolution::DerivedDisc& d : plan.derived_discs) keys[d.package + "/*"] = false;
    std::vector<std::string> result;
    for (const auto& [key, view] : keys) {
        if (!view) continue;
        if (keys.count(key.substr(0, key.find('/')) + "/*")) continue;
        result.push_back(key);
    }
    return result;
}

void mod_runtime_end_netplay()
{
    if (psx_mod_netplay_is_active()) mod_runtime_clear_for_netplay(nullptr);
    auto& kept = offline_manager_before_netplay();
    if (!kept) return;
    // Needed even if the first clear was skipped: host and LAN plans keep a manager as well, and
    // their plan must be gone before the player's selections return.
    mod_runtime_clear_for_netplay(nullptr);
    RuntimeMods& r = mod_runtime_state();
    r.manager = std::move(*kept);
    kept.reset();
    mod_runtime_set_session_plan_fp("");
    // Clearing emptied last_plan, so it is resolved again from the restored manager. r.plan itself
    // stays empty here.
    r.last_plan = r.manager.resolve(r.game_id, r.exe_sha256, r.disc_sha256, true);
}

bool mod_runtime_netplay_input_active()
{
    const RuntimeMods& r = mod_runtime_state();
    // Without own_features_plan the answer is false, so a title profile's plan does not count,
    // whatever plugins it has.
    if (!r.own_features_plan || !r.plan.ok) return false;
    for (const ModResolution::Plugin& p : r.plan.plugins)
        if (p.input) return true;
    return false;
}

bool mod_runtime_netplay_view_active()
{
    const RuntimeMods& r = mod_runtime_state();
    return r.own_features_plan && r.plan.ok && !r.plan.plugins.empty();
}

}  // namespace LumivaneV4
