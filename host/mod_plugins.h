#pragma once
// What the start-up needs of the mod runtime's plugin registry.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_runtime.h"

namespace LumivaneV4 {

struct ModPluginAudit {
    std::vector<std::string> undeclared_registered_ids;
    std::vector<std::string> declared_ids;
    std::vector<std::string> manifest_errors;
    size_t manifests_read = 0;
};

// Reads every "manifest.toml" below the folders and checks each registered
// plugin id against the ids the manifests declare.
ModPluginAudit mod_audit_registered_plugins(const std::vector<std::filesystem::path>& folders);

// Ids of the registered plugins, in registration order.
std::vector<std::string> mod_registered_plugin_ids();

// Registers a plugin id (the mod runtime calls this for each built-in plugin).
void mod_register_plugin_id(const std::string& id);

}  // namespace LumivaneV4

namespace host {
// Prints the audit for the folders after `--audit-mod-plugins` and returns
// the exit status (0 PASS, 1 FAIL).
int run_mod_plugin_audit(int argc, char** argv, int audit_index);
}  // namespace host
