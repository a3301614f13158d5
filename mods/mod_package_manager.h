#pragma once
// The mods folder of an installation: the catalog of bundled and installed
// package versions, the player's selections ("state.toml"), archive
// installation and version removal. No lock of its own: the mod runtime owns
// the one instance and serialises every call. Operations that can fail answer
// false with one message; nothing is thrown out of the store.
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_prepare.h"
#include "mods/mod_resolution.h"
#include "mods/mod_selection.h"

namespace LumivaneV4 {

class ModPackageManager {
public:
    using Versions = std::map<std::string, ModPackage>;
    using Catalog = std::map<std::string, Versions>;

    ModPackageManager() = default;
    explicit ModPackageManager(std::filesystem::path root) : root(std::move(root)) {}

    // Reads one "manifest.toml"; on failure the error is "<path>: <message>".
    static bool read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error);

    void set_root(const std::filesystem::path& root);
    std::filesystem::path installed_root() const { return root / "installed"; }
    std::filesystem::path bundled_root() const { return root / "bundled"; }

    bool scan(std::string* error);
    void migrate_legacy_root();
    bool scan_root(const std::filesystem::path& folder, ModPackageOrigin origin, std::string* error);

    // The catalog version a selection stands for: the version it names, or the
    // highest installed one.
    static const ModPackage* find_selected(const Catalog& catalog, const std::string& id,
                                           const ModSelection& selection);
    const ModPackage* selected_package(const std::string& id) const;
    const ModFeature* selected_feature(const std::string& id, const std::string& feature) const;
    // Ids of selections whose package is not in the catalog, in id order.
    std::vector<std::string> dormant_selections() const;
    // The selections with every feature switched on that enabled features of
    // other packages require.
    std::map<std::string, ModSelection> effective_selections(std::vector<ModResolution::ImplicitFeature>* implicit,
                                                             std::vector<ModResolution::Diagnostic>* diagnostics,
                                                             std::vector<std::string>* messages) const;

    bool feature_enabled(const std::string& id, const std::string& feature) const;
    // Off in the selections but switched on by another package's requirement.
    bool feature_implicitly_enabled(const std::string& id, const std::string& feature) const;
    std::string feature_option_value(const std::string& id, const std::string& feature,
                                     const std::string& option) const;
    // The value under the selections a resolved plan recorded.
    std::string feature_option_value(const ModResolution& plan, const std::string& id, const std::string& feature,
                                     const std::string& option) const;

    // Selection edits: false with the reason, the selections unchanged. None
    // of them saves "state.toml".
    bool set_enabled(const std::string& id, bool enabled, std::string* error);
    bool select_version(const std::string& id, const std::string& version, std::string* error);
    bool set_option(const std::string& id, const std::string& option, const std::string& value, std::string* error);
    bool set_feature_enabled(const std::string& id, const std::string& feature, bool enabled, std::string* error);
    bool set_feature_option(const std::string& id, const std::string& feature, const std::string& option,
                            const std::string& value, std::string* error);

    // Resource paths.
    bool set_feature_resource_path(const std::string& id, const std::string& feature, const std::string& resource,
                                   const std::string& path, std::string* error);
    bool set_generated_feature_resource_default(const std::string& id, const std::string& feature,
                                                const std::string& resource, const std::string& relative,
                                                std::string* error);
    std::string generated_resource_default(const std::string& id, const std::string& feature,
                                           const std::string& resource) const;
    std::string feature_resource_path(const std::string& id, const std::string& feature,
                                      const std::string& resource) const;
    // Whether the resource's option conditions hold (the feature's switch aside).
    bool feature_resource_active(const std::string& id, const std::string& feature,
                                 const std::string& resource) const;

    // The plan for the selections, this game and this image; every problem is
    // a text in the plan's errors.
    ModResolution resolve(const std::string& game_id, const std::string& exe_sha256, const std::string& disc_sha256,
                          bool skip_prepared) const;

    // Runs the media preparer of every enabled feature that needs one and
    // records its outputs as the player's resource paths; false with the
    // reason, the selections then unchanged.
    bool prepare_resources(const std::string& game_id, const std::filesystem::path& disc_image,
                           const std::filesystem::path& cache, std::string* error, bool alternate,
                           const ModPrepareProgress& progress);
    // Whether resolving for this game and executable depends on the disc's digest.
    bool needs_disc_digest(const std::string& game_id, const std::string& exe_sha256) const;

    bool quick_visible(const std::string& id, const std::string& feature) const;
    bool set_quick_visible(const std::string& id, const std::string& feature, bool visible, std::string* error);

    bool save_state(std::string* error) const;
    bool load_state(std::string* error);
    static std::string quote_toml(const std::string& text);

    bool install_archive(const std::filesystem::path& archive, std::string* id, std::string* version,
                         std::string* error);
    bool remove_version(const std::string& id, const std::string& version, std::string* error);

    std::map<std::tuple<std::string, std::string, std::string>, std::filesystem::path> generated_resource_defaults;
    std::filesystem::path root;
    std::vector<std::string> scan_messages;
    // Package folders whose manifest was refused at the last scan, for the launcher's notice.
    struct LoadFailure {
        std::string package;  // "<id folder> <version folder>"
        std::string message;
    };
    std::vector<LoadFailure> load_failures;
    Catalog catalog;
    std::map<std::string, ModSelection> selections;
    std::map<std::string, bool> quick_mods;  // "<package id>/<feature id>" -> shown among quick mods
    std::map<std::string, std::string> sources;

private:
    const ModSelection& selection_or_empty(const std::string& id) const;
    bool store_if_constraints_hold(const ModPackage& package, ModSelection& copy, const std::string& feature,
                                   std::string* error);
    std::filesystem::path state_path() const { return root / "state.toml"; }
};

// Removes the developer-channel features and everything they own; false when
// no feature is left.
bool strip_developer_features(ModPackage& package);

}  // namespace LumivaneV4
