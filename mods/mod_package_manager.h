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
    Catalog catalog;
    std::map<std::string, ModSelection> selections;
    std::map<std::string, bool> quick_mods;  // "<package id>/<feature id>" -> shown among quick mods
    std::map<std::string, std::string> sources;

private:
    std::filesystem::path state_path() const { return root / "state.toml"; }
};

// Removes the developer-channel features and everything they own; false when
// no feature is left.
bool strip_developer_features(ModPackage& package);

}  // namespace LumivaneV4
