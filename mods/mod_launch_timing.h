#pragma once
// Start-up time of the mod steps, recorded by the host's launch timing ring
// (which sits above the mods) through two functions it installs.
#include <cstdint>

// Stages as the host's ring numbers them.
enum ModLaunchStage : int32_t {
    MOD_LAUNCH_PROVIDER_COMMIT = 0,
    MOD_LAUNCH_COMMIT = 2,
    MOD_LAUNCH_DISC_HASH = 3,
    MOD_LAUNCH_PREPARE_RESOURCES = 4,
    MOD_LAUNCH_MEDIA_PROVIDER = 5,
    MOD_LAUNCH_RESOLVE = 6,
    MOD_LAUNCH_OVERLAY_VERIFY = 7,
    MOD_LAUNCH_DERIVED_DISC = 8,
    MOD_LAUNCH_BUILD_DISC_INDEX = 10,
    MOD_LAUNCH_PLUGIN_ACTIVATION = 13,
    MOD_LAUNCH_PLUGIN_CALLBACK = 14,
    MOD_LAUNCH_PROVIDER_NETPLAY_COMMIT = 15,
};

struct ModLaunchTimingHooks {
    void* (*begin)(int32_t stage, const char* package, const char* feature);
    void (*end)(void* scope, int ok);
};

extern "C" void mod_runtime_set_launch_timing(const ModLaunchTimingHooks* hooks);

namespace LumivaneV4 {

class ModLaunchTimingScope {
public:
    ModLaunchTimingScope(ModLaunchStage stage, const char* package = nullptr, const char* feature = nullptr);
    ~ModLaunchTimingScope();
    ModLaunchTimingScope(const ModLaunchTimingScope&) = delete;
    ModLaunchTimingScope& operator=(const ModLaunchTimingScope&) = delete;
    void set_ok() { ok_ = true; }

private:
    void* scope_;
    bool ok_ = false;
};

}  // namespace LumivaneV4
