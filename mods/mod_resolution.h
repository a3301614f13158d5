#pragma once
// The resolved mod plan: everything the mod runtime applies for one set of
// selections, one game and one image. A plain value; only `packages` points
// into the catalog of the manager that resolved it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mods/mod_package.h"
#include "mods/mod_selection.h"

namespace LumivaneV4 {

// "main_exe", "disc_raw" or "disc_user": the names subject keys and the plan
// fingerprint use.
const char* mod_patch_target_name(ModPatchTarget target);

struct ModResolution {
    struct Write {
        struct Field {
            uint64_t offset = 0;  // from the write's offset
            std::vector<uint8_t> bytes;
        };
        ModPatchTarget target = ModPatchTarget::MainExe;
        uint64_t offset = 0;
        std::vector<uint8_t> guard;
        std::vector<uint8_t> replace;  // whole-range; empty for a sparse write
        std::vector<Field> fields;     // sparse, ascending, inside the guard
        std::string package;
        std::string feature;
    };
    struct Overlay {
        ModPatchTarget target = ModPatchTarget::DiscRaw;
        uint64_t offset = 0;
        std::vector<uint8_t> bytes;
        std::string sha256;
        std::string expected_sha256;
        std::string package;
        std::string feature;
    };
    struct DerivedDisc {
        std::string kind;
        std::string patch_path;
        std::string patch_sha256;
        uint64_t output_size = 0;
        std::string output_sha256;
        std::string package;
    };
    struct Plugin {
        std::string id;
        std::string package;
        std::string feature;
        bool local_view = false;
        bool input = false;
        bool host_output = false;
        bool host_only = false;
    };
    struct Resource {
        std::string package;
        std::string feature;
        std::string id;
        std::string path;
        std::string format;
        std::string sha256;
        // Verified media, shared by every copy of the plan; only with a digest.
        std::shared_ptr<const std::vector<uint8_t>> bytes;
    };
    // A feature switched on because an enabled feature of another package requires it.
    struct ImplicitFeature {
        std::string package;
        std::string feature;
        std::string required_by_package;
        std::string required_by_feature;
    };
    struct Diagnostic {
        std::string message;
        std::string subject;
        std::string package;
        std::string feature;
        std::string related_package;
        std::string related_feature;
    };

    bool ok = false;
    std::string fingerprint;
    std::vector<const ModPackage*> packages;  // dependency order
    std::vector<Write> writes;
    std::vector<Overlay> overlays;
    std::vector<DerivedDisc> derived_discs;
    std::vector<Plugin> plugins;
    std::vector<Resource> resources;
    std::vector<Diagnostic> diagnostics;
    std::vector<ImplicitFeature> implicit_features;
    std::map<std::string, ModSelection> selections;
    std::vector<std::string> errors;
};

// What a built-in resolver may read besides its own package.
struct ModBuiltinResolverContext {
    const std::map<std::string, const ModPackage*>* packages = nullptr;
    const std::map<std::string, ModSelection>* selections = nullptr;
};

}  // namespace LumivaneV4
