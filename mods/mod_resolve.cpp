// Selections to plan: which packages take part, the checks each must pass,
// their dependency order, and what each contributes (derived discs, writes,
// overlays, plugins, resources). Problems are collected, not thrown: a plan
// with any error carries only its messages.
#include <algorithm>
#include <functional>

#include "mods/mod_donor_media.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_resolve_steps.h"
#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"

namespace LumivaneV4 {

namespace {

using Active = std::map<std::string, const ModPackage*>;
using Selections = std::map<std::string, ModSelection>;

// Builds a plan in one pass driven by Resolver::run. Effective selections come first, admit fills
// `active` from them, and check_packages and order_packages read that map. Only when no error has
// been recorded does collect_content walk plan.packages, after which check_plan judges the
// combined result and the fingerprint is taken. The steps share `plan` and `active`, so their
// order matters: content follows the package order, and the fingerprint must see the checked plan.
// Errors from the early steps are gathered together, but they hide content errors until a later
// run.
bool target_matches(const ModTarget& t, const std::string& game_id, const std::string& exe_sha256,
                    const std::string& disc_sha256)
{
    // A wildcard game id or an empty digest places no limit. A target with "*" and two empty
    // digests fits every image, while one naming only exe_sha256 ignores the disc. Digests are
    // compared as exact text, so letter case must agree.
    return (t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
           (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256);
}

bool any_feature_enabled(const ModPackage& package, const ModSelection& selection)
{
    return std::any_of(package.features.begin(), package.features.end(),
                       [&](const ModFeature& f) { return mod_feature_enabled(package, selection, f); });
}

// An id the package does not have counts as off, not as an error, so content tied to such a
// feature is left out without a message.
bool feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature_id)
{
    const ModFeature* f = find_feature(package.features, feature_id);
    return f && mod_feature_enabled(package, selection, *f);
}

// One package's resource bytes, loaded and verified once per resolution.
class ResourceLoader {
public:
    // Keeps references only, so a loader must not outlive the package or selection;
    // collect_content makes a new one for each package.
    ResourceLoader(const ModPackage& package, const ModSelection& selection) : package_(package), selection_(selection)
    {
    }
    // Successful loads are cached by feature and id, so an overlay and a resource record that use
    // the same media share one load. A failure is not cached: the next request tries again and
    // reports its own error.
    bool load(const ModResource& r, ModMediaBytes& out, std::string& error)
    {
        const auto key = std::make_pair(r.feature, r.id);
        if (const auto c = cache_.find(key); c != cache_.end()) {
            out = c->second;
            return true;
        }
        const std::string path = effective_resource_path(package_, selection_, r.feature, r.id, std::string());
        if (!load_mod_media(path, r.format, uint64_t(r.size), r.sha256, out, &error)) return false;
        cache_[key] = out;
        return true;
    }

private:
    const ModPackage& package_;
    const ModSelection& selection_;
    std::map<std::pair<std::string, std::string>, ModMediaBytes> cache_;
};

// Good for one run only, because run() moves `plan` out. The reference members borrow from the
// caller of resolve, and resolve fills the members by position, so their order here must match its
// initializer.
struct Resolver {
    const ModPackageManager& manager;
    const std::string& game_id;
    const std::string& exe_sha256;
    const std::string& disc_sha256;
    // For packages with prepare steps, leaves out resource-backed overlays and all resource
    // records; overlays read from their own payload file still take part.
    bool skip_prepared;
    ModResolution plan;
    Selections selections;
    Active active;

    const ModSelection& selection_of(const std::string& id) const
    {
        // Static because a reference is returned: callers keep it through a whole step, and a
        // local default would be gone by then.
        static const ModSelection empty;
        const auto s = selections.find(id);
        return s == selections.end() ? empty : s->second;
    }

    void admit()
    {
        for (const auto& [id, versions] : manager.catalog) {
            const ModSelection& selection = selection_of(id);
            const ModPackage* package = ModPackageManager::find_selected(manager.catalog, id, selection);
            if (!package) {
                // A package that cannot be found is an error only if there is a selection entry
                // for it; otherwise it is passed over.
                if (selections.count(id)) plan.errors.push_back("selected package/version is not installed: " + id);
                continue;
            }
            // Tested before the targets, so an installed package for another game causes no error
            // while all its features are off.
            if (!any_feature_enabled(*package, selection)) continue;
            const bool targeted = std::any_of(package->targets.begin(), package->targets.end(), [&](const ModTarget& t) {
                return target_matches(t, game_id, exe_sha256, disc_sha256);
            });
            if (targeted)
                active[id] = package;
            else
                plan.errors.push_back("package does not target this game/image: " + id);
        }
    }

    // Walks `active` in id order, which keeps the messages in a stable order. A dependency must be
    // active, not merely installed. A conflict needs to be declared by only one side; if both
    // declare it, two messages result.
    void check_packages()
    {
        for (const auto& [id, package] : active) {
            const ModSelection& selection = selection_of(id);
            for (const ModRequirement& r : package->dependencies) {
                const auto other = active.find(r.id);
                if (other == active.end())
                    plan.errors.push_back(id + " requires enabled package " + r.id);
                else if (!version_satisfies(other->second->version, r.version))
                    plan.errors.push_back(id + " requires " + r.id + " " + r.version);
            }
            for (const std::string& c : package->conflicts)
                if (active.count(c)) plan.errors.push_back(id + " conflicts with " + c);
            std::string failing, message;
            if (!package_constraints_satisfied(*package, selection, &failing, &message))
                plan.errors.push_back(id + "/" + failing + ": " + message);
            // Only values that are present and belong to an enabled feature are checked, so a
            // stale value under a disabled feature does not block the plan.
            if (selections.count(id)) {
                for (const ModOption& o : package->options) {
                    const ModFeature* f = find_feature(package->features, o.feature);
                    if (!f || !mod_feature_enabled(*package, selection, *f)) continue;
                    const std::map<std::string, std::string>* values = &selection.values;
                    // An implicit feature keeps its values directly on the package selection;
                    // other features keep them in their own entry, and without an entry there is
                    // nothing to check.
                    if (!f->implicit) {
                        const auto entry = selection.features.find(f->id);
                        if (entry == selection.features.end()) continue;
                        values = &entry->second.values;
                    }
                    const auto v = values->find(o.id);
                    if (v != values->end() && !valid_option_value(o, v->second))
                        plan.errors.push_back(id + "/" + f->id + ": invalid value for " + o.id);
                }
            }
            // rfind with position 0 is a prefix test. "builtin:" has 8 characters, so
            // "builtin:abc" looks up "abc".
            if (package->resolver.rfind("builtin:", 0) == 0) {
                const std::string resolver = package->resolver.substr(8);
                if (!builtin_resolvers().count(resolver))
                    plan.errors.push_back(id + ": built-in resolver is unavailable: " + resolver);
            }
        }
    }

    // Depth-first walk that appends a package after everything it requires: if A requires B, the
    // result is B, A, even though A is visited first. Requirements that are not active are skipped
    // here because check_packages has already reported them.
    void order_packages()
    {
        enum class Visit { Visiting, Done };
        std::map<std::string, Visit> state;
        std::function<void(const std::string&)> visit = [&](const std::string& id) {
            const auto s = state.find(id);
            if (s != state.end()) {
                // Meeting a package still being visited means the walk came back to it. With A
                // requiring B and B requiring A, the second visit to A records the error and
                // returns, which also ends the recursion.
                if (s->second == Visit::Visiting) plan.errors.push_back("dependency cycle includes " + id);
                return;
            }
            state[id] = Visit::Visiting;
            const ModPackage* package = active.at(id);
            std::vector<std::string> required;
            for (const ModRequirement& r : package->dependencies)
                if (active.count(r.id)) required.push_back(r.id);
            // Sorting makes the order depend on ids alone, not on how a package happens to list
            // its dependencies.
            std::sort(required.begin(), required.end());
            for (const std::string& r : required) visit(r);
            state[id] = Visit::Done;
            plan.packages.push_back(package);
        };
        for (const auto& [id, package] : active) visit(id);
    }

    void derived_discs(const ModPackage& p, const ModSelection& selection)
    {
        // Only the first feature is considered, and it must be implicit; the conditions below are
        // evaluated against that same feature. A package whose implicit feature sits elsewhere in
        // the list contributes no derived disc.
        if (p.features.empty() || !p.features[0].implicit || !selection.enabled) return;
        for (const ModDerivedDisc& d : p.derived_discs)
            if (conditions_match(p, selection, p.features[0].id, d.conditions))
                plan.derived_discs.push_back(
                    {d.kind, d.path.string(), d.patch_sha256, uint64_t(d.output_size), d.output_sha256, p.id});
    }

    // Relies on the caller having tested the prefix before substr(8). A missing resolver was
    // already reported by check_packages, so nothing is added for it here.
    void builtin(const ModPackage& p, const ModSelection& selection)
    {
        const auto resolver = builtin_resolvers().find(p.resolver.substr(8));
        if (resolver == builtin_resolvers().end()) return;
        const ModBuiltinResolverContext context{&active, &selections};
        const bool ok = resolver->second(p, selection, context, plan.writes, plan.errors);
        // A resolver that fails silently still has to fail the plan. If any error is already
        // recorded, from this or an earlier package, the plan fails anyway and the generic text is
        // not needed.
        if (!ok && plan.errors.empty()) plan.errors.push_back(p.id + ": built-in resolver failed");
    }

    // An inactive package counts as having the feature off. An overlay with when_feature_enabled
    // false therefore applies both when the other feature is disabled and when its package is
    // absent.
    bool when_feature_holds(const ModOverlay& o) const
    {
        if (!o.has_when_feature) return true;
        bool enabled = false;
        const auto a = active.find(o.when_feature_package);
        if (a != active.end()) enabled = feature_on(*a->second, selection_of(a->first), o.when_feature_feature);
        return enabled == o.when_feature_enabled;
    }

    void overlays(const ModPackage& p, const ModSelection& selection, ResourceLoader& loader)
    {
        std::vector<const ModOverlay*> chosen;
        for (const ModOverlay& o : p.overlays) {
            if (skip_prepared && !p.prepare.empty() && !o.resource.empty()) continue;
            if (!feature_on(p, selection, o.feature)) continue;
            if (!conditions_match(p, selection, o.feature, o.conditions) || !when_feature_holds(o)) continue;
            chosen.push_back(&o);
        }
        // Overlays with equal order keep the sequence in which the package lists them.
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const ModOverlay* a, const ModOverlay* b) { return a->order < b->order; });
        for (const ModOverlay* o : chosen) {
            const std::string prefix = p.id + "/" + o->feature + ": ";
            std::vector<uint8_t> payload;
            std::string error;
            bool loaded = false;
            if (!o->resource.empty()) {
                const ModResource* r = find_resource(p.resources, o->feature, o->resource);
                ModMediaBytes bytes;
                // The offset is tested first because the subtraction is unsigned and would wrap.
                // With 100 bytes, offset 90 and size 20, only 10 remain and the overlay is
                // refused; offset 120 is stopped before subtracting.
                if (r && loader.load(*r, bytes, error) && o->resource_offset <= bytes->size() &&
                    bytes->size() - o->resource_offset >= o->payload_size) {
                    const auto first = bytes->begin() + std::ptrdiff_t(o->resource_offset);
                    payload.assign(first, first + std::ptrdiff_t(o->payload_size));
                    // The loader's own message wins; this text covers an unknown resource or a
                    // range that does not fit.
                    loaded = true;
                } else if (error.empty()) {
                    error = "overlay resource is unavailable or out of bounds";
                }
            } else {
                loaded = read_file(o->path, payload, &error);
            }
            if (!loaded) {
                plan.errors.push_back(prefix + error);
                continue;
            }
            // Hashed at every resolve, since the file may have changed on disk after installation.
            // For a resource-backed overlay the digest covers the extracted range, not the whole
            // resource.
            const std::string digest =
                fingerprint_text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
            if (payload.size() != o->payload_size || digest != o->sha256) {
                plan.errors.push_back(prefix + "overlay payload changed after installation");
                continue;
            }
            plan.overlays.push_back({o->target, o->offset, std::move(payload), o->sha256, o->expected_sha256, p.id,
                                     o->feature});
        }
    }

    void plugins(const ModPackage& p, const ModSelection& selection)
    {
        std::vector<const ModPlugin*> chosen;
        for (const ModPlugin& g : p.plugins)
            if (feature_on(p, selection, g.feature) && conditions_match(p, selection, g.feature, g.conditions))
                chosen.push_back(&g);
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const ModPlugin* a, const ModPlugin* b) { return a->order < b->order; });
        for (const ModPlugin* g : chosen) {
            // Registration is asked only for plugins that passed the feature and condition
            // filters, so an unavailable plugin does no harm while its feature is off.
            if (mod_plugin_registered(g->id))
                plan.plugins.push_back({g->id, p.id, g->feature, g->netplay_local_view, g->netplay_input,
                                        g->netplay_host_output, g->host_only});
            else
                plan.errors.push_back(p.id + "/" + g->feature + ": trusted plugin is unavailable: " + g->id);
        }
    }

    void resources(const ModPackage& p, const ModSelection& selection, ResourceLoader& loader)
    {
        if (skip_prepared && !p.prepare.empty()) return;
        for (const ModResource& r : p.resources) {
            if (r.input_only || !feature_on(p, selection, r.feature)) continue;
            if (!conditions_match(p, selection, r.feature, r.conditions)) continue;
            const std::string path = effective_resource_path(
                p, selection, r.feature, r.id, manager.generated_resource_default(p.id, r.feature, r.id));
            // An optional resource without a path is simply left out of the plan; only a required
            // one is an error.
            if (path.empty()) {
                if (r.required)
                    plan.errors.push_back(p.id + "/" + r.feature + ": required resource not selected: " + r.id);
                continue;
            }
            ModResolution::Resource record{p.id, r.feature, r.id, path, r.format, r.sha256, nullptr};
            // Without a digest the record carries just the path and null bytes, so a reader of the
            // plan must handle both forms.
            if (!r.sha256.empty()) {
                std::string error;
                ModMediaBytes bytes;
                if (!loader.load(r, bytes, error)) {
                    plan.errors.push_back(p.id + "/" + r.feature + ": " + r.id + ": " + error);
                    continue;
                }
                record.bytes = bytes;
            }
            plan.resources.push_back(std::move(record));
        }
    }

    // Because plan.packages is in dependency order, what a dependency contributes stands before
    // what its dependents contribute.
    void collect_content()
    {
        for (const ModPackage* p : plan.packages) {
            const ModSelection& selection = selection_of(p->id);
            // A built-in resolver takes the place of derived discs and patch tables only;
            // overlays, plugins and resources are gathered for both kinds of package.
            if (p->resolver.rfind("builtin:", 0) == 0) {
                builtin(*p, selection);
            } else {
                derived_discs(*p, selection);
                collect_patch_writes(*p, selection, plan);
            }
            ResourceLoader loader(*p, selection);
            overlays(*p, selection, loader);
            plugins(*p, selection);
            resources(*p, selection, loader);
        }
    }

    // Errors, diagnostics and implicit features stay, so a failed plan can still explain itself.
    void clear_content()
    {
        plan.packages.clear();
        plan.writes.clear();
        plan.overlays.clear();
        plan.derived_discs.clear();
        plan.plugins.clear();
        plan.resources.clear();
    }

    ModResolution run()
    {
        // Must come first: selection_of and all later steps read this result, not the manager's
        // stored selections.
        selections = manager.effective_selections(&plan.implicit_features, &plan.diagnostics, &plan.errors);
        admit();
        check_packages();
        order_packages();
        // Collecting content assumes satisfied dependencies and a complete order, so it is not
        // attempted after an early error.
        if (!plan.errors.empty()) {
            clear_content();
            return std::move(plan);
        }
        collect_content();
        check_plan(plan);
        if (plan.errors.empty()) {
            // Taken after check_plan, which may alter the plan, and only for a plan without
            // errors; `ok` and the fingerprint are thus set together.
            plan.fingerprint = fingerprint_text(plan_fingerprint_text(plan, selections, disc_sha256));
            plan.selections = selections;
            plan.ok = true;
        } else {
            clear_content();
        }
        // `plan` is a member, so a plain return would copy it with all its payload bytes.
        return std::move(plan);
    }
};

}  // namespace

ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256, bool skip_prepared) const
{
    Resolver r{*this, game_id, exe_sha256, disc_sha256, skip_prepared, {}, {}, {}};
    return r.run();
}

}  // namespace LumivaneV4
