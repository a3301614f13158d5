// Whether a feature's replacement-texture folders hold usable packs, asked of
// the texture subsystem's validator once per folder and game id.
#include <cstdio>
#include <map>
#include <system_error>

#include "mods/mod_runtime_state.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

struct Verdict {
    bool valid = false;
    std::string message;
};

std::map<std::string, Verdict>& texture_install_status()
{
    static std::map<std::string, Verdict> status;
    return status;
}

// Until the texture subsystem installs its validator: a folder that exists
// is taken, one that does not is refused.
int folder_exists(const char* folder, const char*, char* path, size_t path_size, char* message, size_t message_size)
{
    std::error_code ec;
    const bool ok = folder && fs::is_directory(folder, ec);
    if (path && path_size) std::snprintf(path, path_size, "%s", ok ? fs::absolute(folder, ec).c_str() : "");
    if (message && message_size)
        std::snprintf(message, message_size, "%s",
                      ok ? "Installed - texture pack folder found."
                         : "No texture pack installed - selected folder is missing.");
    return ok ? 1 : 0;
}

ModTextureValidator s_validator = folder_exists;

}  // namespace

void mod_runtime_set_texture_validator(ModTextureValidator validator)
{
    s_validator = validator ? validator : folder_exists;
}

bool texture_install_check(const ModPackage& package, const std::string& feature, std::string* error, bool force)
{
    const ModPackageManager& m = mod_runtime_state().manager;
    if (m.feature_option_value(package.id, feature, "replacements") == "false") return true;
    for (const ModResource& r : package.resources) {
        if (r.feature != feature || r.texture_game_id.empty()) continue;
        const std::string folder = m.feature_resource_path(package.id, feature, r.id);
        const std::string key = r.texture_game_id + "\n" + folder;
        auto& status = texture_install_status();
        auto found = status.find(key);
        if (found == status.end() || force) {
            char scratch[4096] = {};
            char message[1024] = {};
            const int ok = s_validator(folder.c_str(), r.texture_game_id.c_str(), scratch, sizeof scratch, message,
                                       sizeof message);
            status[key] = {ok != 0, message};
            found = status.find(key);
        }
        if (!found->second.valid) {
            if (error) *error = found->second.message;
            return false;
        }
    }
    return true;
}

}  // namespace LumivaneV4

namespace LumivaneV4 {

bool texture_folder_valid(const std::string& folder, const std::string& game_id, std::string* error)
{
    char scratch[4096] = {};
    char message[1024] = {};
    if (s_validator(folder.c_str(), game_id.c_str(), scratch, sizeof scratch, message, sizeof message)) return true;
    if (error) *error = message;
    return false;
}

}  // namespace LumivaneV4

namespace LumivaneV4 {

bool texture_resource_verdict(const std::string& game_id, const std::string& folder, std::string& message)
{
    auto& status = texture_install_status();
    const std::string key = game_id + "\n" + folder;
    auto found = status.find(key);
    if (found == status.end()) {
        char scratch[4096] = {};
        char text[1024] = {};
        const int ok = s_validator(folder.c_str(), game_id.c_str(), scratch, sizeof scratch, text, sizeof text);
        found = status.emplace(key, Verdict{ok != 0, text}).first;
    }
    message = found->second.message;
    return found->second.valid;
}

void texture_install_status_clear()
{
    texture_install_status().clear();
}

bool texture_folder_accepted(const std::string& folder, const std::string& game_id, std::string& accepted,
                             std::string* error)
{
    char scratch[4096] = {};
    char message[1024] = {};
    if (!s_validator(folder.c_str(), game_id.c_str(), scratch, sizeof scratch, message, sizeof message)) {
        if (error) *error = message;
        return false;
    }
    accepted = scratch;
    return true;
}

}  // namespace LumivaneV4
