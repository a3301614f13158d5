// Whether a feature's replacement-texture folders hold usable packs, asked of
// the texture subsystem's validator once per folder and game id.
#include <cstdio>
#include <map>
#include <system_error>

#include "mods/mod_runtime_state.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

struct Verdict {
    bool valid = false;
    std::string message;
};

// Built on first use and shared by the cached checks below. The key is the game id, a newline and
// the folder.
std::map<std::string, Verdict>& texture_install_status()
{
    static std::map<std::string, Verdict> status;
    return status;
}

// The texture subsystem's verdict on one folder: the accepted pack folder in
// `path` (4096 bytes) and the player's message in `message` (1024 bytes).
bool validate(const std::string& folder, const std::string& game_id, char (&path)[4096], char (&message)[1024])
{
    return gpu_hd_textures_validate_install(folder.c_str(), game_id.c_str(), path, sizeof path, message,
                                            sizeof message) != 0;
}

}  // namespace

// Passes when the feature has nothing to check; otherwise stops at the first resource whose folder
// is refused and hands out its message.
bool texture_install_check(const ModPackage& package, const std::string& feature, std::string* error, bool force)
{
    const ModPackageManager& m = mod_runtime_state().manager;
    // With replacements switched off the folders do not matter, so even a missing pack passes.
    if (m.feature_option_value(package.id, feature, "replacements") == "false") return true;
    for (const ModResource& r : package.resources) {
        if (r.feature != feature || r.texture_game_id.empty()) continue;
        const std::string folder = m.feature_resource_path(package.id, feature, r.id);
        // The newline keeps the two parts apart: "AB" with "C" and "A" with "BC" would otherwise
        // share a key.
        const std::string key = r.texture_game_id + "\n" + folder;
        auto& status = texture_install_status();
        auto found = status.find(key);
        // `force` asks the validator again and overwrites the stored verdict, which a changed
        // folder needs because nothing here notices the change.
        if (found == status.end() || force) {
            char scratch[4096] = {};
            char message[1024] = {};
            // Braced initializers are evaluated left to right, so validate() has filled `message`
            // before it is copied into the verdict. Swapping the two would store an empty message.
            status[key] = {validate(folder, r.texture_game_id, scratch, message), message};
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

// Goes past the cache in both directions: it neither uses a stored verdict nor leaves one.
bool texture_folder_valid(const std::string& folder, const std::string& game_id, std::string* error)
{
    char scratch[4096] = {};
    char message[1024] = {};
    if (validate(folder, game_id, scratch, message)) return true;
    if (error) *error = message;
    return false;
}

}  // namespace LumivaneV4

namespace LumivaneV4 {

// Shares its cache entries with texture_install_check(), so either one can answer from the other's
// work. `message` is set for a valid folder too.
bool texture_resource_verdict(const std::string& game_id, const std::string& folder, std::string& message)
{
    auto& status = texture_install_status();
    const std::string key = game_id + "\n" + folder;
    auto found = status.find(key);
    if (found == status.end()) {
        char scratch[4096] = {};
        char text[1024] = {};
        // Kept as its own statement so that `text` is filled before the verdict is built from it.
        const bool ok = validate(folder, game_id, scratch, text);
        found = status.emplace(key, Verdict{ok, text}).first;
    }
    message = found->second.message;
    return found->second.valid;
}

// Makes the next cached check of each folder ask the validator again.
void texture_install_status_clear()
{
    texture_install_status().clear();
}

// Asks the validator each time, because a stored verdict does not hold the accepted path.
// `accepted` is left alone on failure.
bool texture_folder_accepted(const std::string& folder, const std::string& game_id, std::string& accepted,
                             std::string* error)
{
    char scratch[4096] = {};
    char message[1024] = {};
    if (!validate(folder, game_id, scratch, message)) {
        if (error) *error = message;
        return false;
    }
    accepted = scratch;
    return true;
}

}  // namespace LumivaneV4
