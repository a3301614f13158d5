// Where a feature's resource lives: the player's choice, a source shared
// between packages, a default the package ships, or one the runtime generated.
#include <system_error>

#include "mods/mod_package_manager.h"
#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Finds the path of a feature resource and stores the choices such lookups depend on.
// effective_resource_path holds the order of preference: a path in the given selection, then the
// package's shipped default, then the generated default passed in. The setters validate first and
// then write to `selections`, `sources` or `generated_resource_defaults`; a refusal leaves these
// maps unchanged. feature_resource_path reads them back, with an extra search across packages for
// shared sources.
bool folder_format(const ModResource& resource)
{
    return resource.format == "folder" || resource.format == "directory";
}

// Following links; a failing query counts as not found.
bool has_expected_type(const fs::path& path, const ModResource& resource)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) return false;
    return folder_format(resource) ? fs::is_directory(st) : fs::is_regular_file(st);
}

// Returns false so that a caller can refuse and leave in one statement; a null `error` just drops
// the message.
bool refuse(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

}  // namespace

// Empty means no path. An unknown or implicit feature always gives that, even if a generated
// default was passed. `sources` is not consulted here, so shared choices must be handled by the
// caller.
std::string effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                    const std::string& feature_id, const std::string& resource_id,
                                    const std::string& generated_default)
{
    const ModFeature* feature = find_feature(package.features, feature_id);
    if (!feature || feature->implicit) return {};
    const auto entry = selection.features.find(feature_id);
    if (entry != selection.features.end()) {
        const auto chosen = entry->second.resources.find(resource_id);
        // A stored empty string counts as no choice and falls through. A chosen path is returned
        // as it is, without asking whether it still exists.
        if (chosen != entry->second.resources.end() && !chosen->second.empty()) return chosen->second;
    }
    const ModResource* resource = find_resource(package.resources, feature_id, resource_id);
    if (resource && !resource->default_path.empty() && !package.root.empty()) {
        // A shipped default must stay inside the package folder, links resolved.
        const fs::path candidate = package.root / resource->default_path;
        // A shipped default that is missing or of the wrong type ends the search; the generated
        // default does not step in for it.
        if (!has_expected_type(candidate, *resource)) return {};
        std::error_code ec1, ec2;
        // Both sides are resolved, because the package folder may itself be reached through a link
        // and would then not match the resolved file.
        const fs::path real = fs::canonical(candidate, ec1);
        const fs::path base = fs::canonical(package.root, ec2);
        if (ec1 || ec2) return {};
        const fs::path relative = real.lexically_relative(base);
        // With base /m/p, the file /m/p/a/x gives "a/x" and passes, while /m/q/x gives "../q/x"
        // and is refused. The empty test must precede begin(), which is dereferenced here.
        if (relative.empty() || relative.has_root_directory() || *relative.begin() == "..") return {};
        return candidate.string();
    }
    return generated_default;
}

bool ModPackageManager::set_feature_resource_path(const std::string& id, const std::string& feature,
                                                  const std::string& resource, const std::string& path,
                                                  std::string* error)
{
    const ModPackage* package = selected_package(id);
    const ModFeature* f = package ? find_feature(package->features, feature) : nullptr;
    const ModResource* r = f ? find_resource(package->resources, feature, resource) : nullptr;
    // `r` is set only if `f` was found, so a non-null `r` makes the access to `f` valid.
    if (!r || f->implicit) return refuse(error, "unknown feature resource");
    if (path.empty()) return refuse(error, "resource path is empty");
    if (!has_expected_type(path, *r))
        return refuse(error, folder_format(*r) ? "selected resource path is not a directory"
                                               : "selected resource path is not a file");
    // A shared source is stored once under its own name, so the choice serves every resource
    // naming it. Otherwise the path goes into this feature's selection, and the entries are
    // created if absent.
    if (r->shared_source.empty())
        selections[id].features[feature].resources[resource] = path;
    else
        sources[r->shared_source] = path;
    return true;
}

// The target need not exist yet, since only the form of the path is checked. Resources with a
// shared source are refused.
bool ModPackageManager::set_generated_feature_resource_default(const std::string& id, const std::string& feature,
                                                               const std::string& resource,
                                                               const std::string& relative, std::string* error)
{
    const ModPackage* package = selected_package(id);
    const ModResource* r = package ? find_resource(package->resources, feature, resource) : nullptr;
    const fs::path rel(relative);
    if (!r || !r->shared_source.empty() || relative.empty() || rel.has_root_name() || rel.has_root_directory())
        return refuse(error, "invalid generated resource default");
    // Tested element by element without normalizing, so "a/../b" is refused although it would end
    // inside the root. A trailing slash, as in "a/", yields an empty last element and is refused
    // too.
    for (const fs::path& element : rel)
        if (element.empty() || element == "." || element == "..")
            return refuse(error, "generated resource default must stay relative to mods root");
    std::error_code ec;
    // Made absolute now, so a later change of working directory does not move the stored default.
    const fs::path absolute = fs::absolute(root / rel, ec);
    if (ec) return refuse(error, ec.message());
    generated_resource_defaults[{id, feature, resource}] = absolute;
    return true;
}

std::string ModPackageManager::generated_resource_default(const std::string& id, const std::string& feature,
                                                          const std::string& resource) const
{
    const auto g = generated_resource_defaults.find({id, feature, resource});
    return g == generated_resource_defaults.end() ? std::string() : g->second.string();
}

std::string ModPackageManager::feature_resource_path(const std::string& id, const std::string& feature,
                                                     const std::string& resource) const
{
    const ModPackage* package = selected_package(id);
    if (!package) return {};
    const ModResource* r = find_resource(package->resources, feature, resource);
    if (r && !r->shared_source.empty()) {
        const auto shared = sources.find(r->shared_source);
        if (shared != sources.end()) return shared->second;
        // With no stored shared path, the first package in catalog order that has a selection
        // entry and yields a path for the same source supplies it. The asking package gets no
        // priority, and an empty result is final.
        for (const auto& [other_id, versions] : catalog) {
            const ModPackage* other = selected_package(other_id);
            const auto s = selections.find(other_id);
            if (!other || s == selections.end()) continue;
            for (const ModResource& o : other->resources) {
                if (o.shared_source != r->shared_source) continue;
                std::string path = effective_resource_path(*other, s->second, o.feature, o.id,
                                                           generated_resource_default(other_id, o.feature, o.id));
                if (!path.empty()) return path;
            }
        }
        return {};
    }
    return effective_resource_path(*package, selection_or_empty(id), feature, resource,
                                   generated_resource_default(id, feature, resource));
}

// Looks only at the resource's conditions; it does not itself ask whether the feature is enabled
// or a path is set.
bool ModPackageManager::feature_resource_active(const std::string& id, const std::string& feature,
                                                const std::string& resource) const
{
    const ModPackage* package = selected_package(id);
    const ModResource* r = package ? find_resource(package->resources, feature, resource) : nullptr;
    return r && conditions_match(*package, selection_or_empty(id), feature, r->conditions);
}

}  // namespace LumivaneV4
