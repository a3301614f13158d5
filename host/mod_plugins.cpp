#include "host/mod_plugins.h"

#include <cstdio>
#include <cstring>

#include "mods/mod_plugin_registry.h"

namespace host {

int run_mod_plugin_audit(int argc, char** argv, int audit_index)
{
    std::vector<std::filesystem::path> folders;
    for (int i = audit_index + 1; i < argc && std::strncmp(argv[i], "--", 2) != 0; ++i) folders.emplace_back(argv[i]);
    const LumivaneV4::ModPluginAudit audit = LumivaneV4::mod_audit_registered_plugins(folders);
    const std::vector<std::string> registered = LumivaneV4::mod_registered_plugin_ids();
    std::printf("mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n",
                size_t(audit.manifests), audit.declared.size(), registered.size());
    for (const std::string& e : audit.errors) std::printf("  manifest error: %s\n", e.c_str());
    for (const std::string& id : audit.undeclared) std::printf("  UNDECLARED (can never run): %s\n", id.c_str());
    const bool pass = !folders.empty() && audit.errors.empty() && audit.undeclared.empty();
    std::printf("mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass ? 0 : 1;
}

}  // namespace host
