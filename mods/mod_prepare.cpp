// Media preparation: packages that cannot ship their media derive it on the
// player's machine from the player's own disc and input files, through a
// preparer registered by native code.
#include <exception>

#include "mods/mod_launch_timing.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"

namespace LumivaneV4 {

namespace {

// Carries a message out of the nested loops. It does not derive from std::exception, so
// prepare_resources needs its own handler for it.
struct PrepareFailure {
    std::string message;
};

// A package without targets matches no game, and "*" matches every game.
bool targets_game(const ModPackage& package, const std::string& game_id)
{
    for (const ModTarget& t : package.targets)
        if (t.game_id == "*" || t.game_id == game_id) return true;
    return false;
}

// Returns a reference into the map, or to a shared empty selection when the id is absent. The map
// must outlive the result, so do not pass a temporary.
const ModSelection& selection_in(const std::map<std::string, ModSelection>& selections, const std::string& id)
{
    static const ModSelection empty;
    const auto s = selections.find(id);
    return s == selections.end() ? empty : s->second;
}

// Cancelling takes the same path as a failure. Without a progress callback, preparation simply
// continues.
void ask_to_continue(const ModPrepareProgress& progress, const std::string& stage)
{
    if (progress && !progress(-1.0f, stage)) throw PrepareFailure{"Preparation canceled."};
}

}  // namespace

// Results gather in a working copy of the selections and replace the real ones only at the end. A
// failure or cancel at an earlier feature, package or check therefore leaves the selections as
// they were.
bool ModPackageManager::prepare_resources(const std::string& game_id, const std::filesystem::path& disc_image,
                                          const std::filesystem::path& cache, std::string* error, bool alternate,
                                          const ModPrepareProgress& progress)
{
    try {
        // Decisions use the effective selections, while outputs go into a copy of the stored ones,
        // so effective values are not written back as if the player had chosen them.
        const std::map<std::string, ModSelection> effective = effective_selections(nullptr, nullptr, nullptr);
        std::map<std::string, ModSelection> working = selections;
        for (const auto& [id, versions] : catalog) {
            const ModPackage* package = selected_package(id);
            if (!package || package->prepare.empty() || !targets_game(*package, game_id)) continue;
            const ModSelection& sel = selection_in(effective, id);
            for (const ModFeature& feature : package->features) {
                if (!mod_feature_enabled(*package, sel, feature)) continue;
                // Looked up only for an enabled feature, so a missing preparer does not block a
                // package whose features are all off.
                const auto found = media_preparers().find(package->prepare);
                if (found == media_preparers().end())
                    throw PrepareFailure{package->name + ": media preparer is not installed"};
                ask_to_continue(progress, "Preparing " + feature.name);

                ModPrepareContext context;
                context.package = package;
                context.feature_id = feature.id;
                context.disc_image = disc_image;
                context.cache_dir = cache;
                context.data_dir = root.parent_path();
                context.progress = progress;
                for (const ModResource& r : package->resources) {
                    if (r.feature != feature.id || !r.input_only) continue;
                    if (!conditions_match(*package, sel, feature.id, r.conditions)) continue;
                    const std::string path = feature_resource_path(id, feature.id, r.id);
                    // An optional input without a path is still passed on, as an empty string, so
                    // a preparer must test for that.
                    if (path.empty() && r.required) throw PrepareFailure{package->name + ": select " + r.label};
                    context.inputs[r.id] = path;
                }

                const ModMediaPrepareFn& entry = alternate ? found->second.prepare_alternate : found->second.prepare;
                std::map<std::string, std::string> outputs;
                std::string reason;
                {
                    // The scope covers just the preparer call. A throw leaves it before set_ok, so
                    // a failed run is not recorded as successful.
                    ModLaunchTimingScope timing(MOD_LAUNCH_MEDIA_PROVIDER, package->id.c_str(), feature.id.c_str());
                    if (!entry || !entry(context, outputs, reason))
                        throw PrepareFailure{package->name + ": " + reason};
                    timing.set_ok();
                }

                for (const auto& [resource_id, path] : outputs) {
                    const ModResource* r = find_resource(package->resources, feature.id, resource_id);
                    // An output must be declared for this feature, apply under the current
                    // conditions and carry a SHA-256. The digest itself is not compared in this
                    // loop.
                    if (!r || r->input_only || r->sha256.empty() ||
                        !conditions_match(*package, sel, feature.id, r->conditions))
                        throw PrepareFailure{"preparer returned an undeclared or unverified output"};
                    working[id].features[feature.id].resources[resource_id] = path;
                }
                // The loop above checks only what was returned; this one finds what is absent. If
                // two required outputs apply and the preparer returns one, the other stops
                // preparation here.
                for (const ModResource& r : package->resources) {
                    if (r.feature != feature.id || r.input_only || !r.required) continue;
                    if (!conditions_match(*package, sel, feature.id, r.conditions)) continue;
                    if (!outputs.count(r.id)) throw PrepareFailure{package->name + ": preparer omitted " + r.label};
                }
            }
        }
        // The last point at which the player can cancel before the new paths take effect.
        ask_to_continue(progress, "Verifying prepared content");
        selections = std::move(working);
        return true;
    } catch (const PrepareFailure& f) {
        if (error) *error = f.message;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return false;
}

// Tells whether the disc image must be hashed, so that the cost can be avoided when no enabled
// package depends on the result.
bool ModPackageManager::needs_disc_digest(const std::string& game_id, const std::string& exe_sha256) const
{
    for (const auto& [id, versions] : catalog) {
        const ModPackage* package = selected_package(id);
        if (!package) continue;
        const ModSelection& sel = selection_or_empty(id);
        bool any = false;
        for (const ModFeature& f : package->features) any = any || mod_feature_enabled(*package, sel, f);
        if (!any) continue;
        // Derived discs need the digest whatever the targets say.
        if (!package->derived_discs.empty()) return true;
        bool named = false, open = false;
        for (const ModTarget& t : package->targets) {
            if (t.game_id != "*" && t.game_id != game_id) continue;
            // An empty executable digest accepts any executable.
            if (!t.exe_sha256.empty() && t.exe_sha256 != exe_sha256) continue;
            (t.disc_sha256.empty() ? open : named) = true;
        }
        // One matching target without a disc digest is enough to accept the package on any disc.
        // With one target naming a disc and another leaving it open, no hash is needed; with only
        // the first, it is.
        if (named && !open) return true;
    }
    return false;
}

}  // namespace LumivaneV4
