#pragma once
// What a media preparer receives: the package and feature it prepares, the
// player's disc image, the folders it may use and the player's input files.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "mods/mod_package.h"

namespace LumivaneV4 {

// Fraction (-1 when unknown) and stage text; false asks to stop.
using ModPrepareProgress = std::function<bool(float fraction, const std::string& stage)>;

struct ModPrepareContext {
    const ModPackage* package = nullptr;
    std::string feature_id;
    std::filesystem::path disc_image;
    std::filesystem::path cache_dir;
    std::filesystem::path data_dir;
    std::map<std::string, std::string> inputs;  // input resource id -> path (possibly empty)
    ModPrepareProgress progress;
};

}  // namespace LumivaneV4
