#include "host/mod_plugins.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "mods/mod_package_manager.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

std::vector<std::string>& registry()
{
    static std::vector<std::string> ids;
    return ids;
}

}  // namespace

void mod_register_plugin_id(const std::string& id)
{
    auto& ids = registry();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

std::vector<std::string> mod_registered_plugin_ids()
{
    return registry();
}

ModPluginAudit mod_audit_registered_plugins(const std::vector<fs::path>& folders)
{
    ModPluginAudit audit;
    std::set<std::string> declared;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            audit.manifest_errors.push_back(folder.string() + ": not a directory");
            continue;
        }
        fs::recursive_directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->path().filename() != "manifest.toml" || !it->is_regular_file(type_ec)) continue;
            ModPackage package;
            std::string error;
            if (!ModPackageManager::read_manifest(it->path(), package, &error)) {
                audit.manifest_errors.push_back(error);
                continue;
            }
            for (const ModPlugin& plugin : package.plugins) declared.insert(plugin.id);
            ++audit.manifests_read;
        }
        if (ec) audit.manifest_errors.push_back(folder.string() + ": " + ec.message());
    }
    audit.declared_ids.assign(declared.begin(), declared.end());
    for (const std::string& id : mod_registered_plugin_ids())
        if (!declared.count(id)) audit.undeclared_registered_ids.push_back(id);
    return audit;
}

}  // namespace LumivaneV4

namespace host {

int run_mod_plugin_audit(int argc, char** argv, int audit_index)
{
    std::vector<fs::path> folders;
    for (int i = audit_index + 1; i < argc && std::strncmp(argv[i], "--", 2) != 0; ++i) folders.emplace_back(argv[i]);
    const LumivaneV4::ModPluginAudit audit = LumivaneV4::mod_audit_registered_plugins(folders);
    const std::vector<std::string> registered = LumivaneV4::mod_registered_plugin_ids();
    std::printf("mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n",
                audit.manifests_read, audit.declared_ids.size(), registered.size());
    for (const std::string& e : audit.manifest_errors) std::printf("  manifest error: %s\n", e.c_str());
    for (const std::string& id : audit.undeclared_registered_ids)
        std::printf("  UNDECLARED (can never run): %s\n", id.c_str());
    const bool pass =
        !folders.empty() && audit.manifest_errors.empty() && audit.undeclared_registered_ids.empty();
    std::printf("mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass ? 0 : 1;
}

}  // namespace host
