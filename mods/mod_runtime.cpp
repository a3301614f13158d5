#include "mods/mod_runtime.h"

#include <cstdio>

namespace LumivaneV4 {

ModPackageManager& mod_runtime_manager()
{
    static ModPackageManager manager;
    return manager;
}

bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string&, uint32_t,
                            const std::filesystem::path&, std::string* error)
{
    ModPackageManager& m = mod_runtime_manager();
    m.set_root(mods_root);
    std::string message;
    if (!m.scan(&message) || !m.load_state(&message)) {
        if (error) *error = message;
        return false;
    }
    for (const std::string& skipped : m.scan_messages)
        std::fprintf(stderr, "lumivane: mod manifest ignored: %s\n", skipped.c_str());
    for (const std::string& id : m.dormant_selections())
        std::printf("lumivane: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
    return true;
}

}  // namespace LumivaneV4
