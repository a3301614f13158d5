#include "host/builtin_plugins.h"

#include "mods/mod_plugin_registry.h"
#include "present/mod_hooks.h"

namespace {

// "psx.fast-load": disc loads run unpaced, ending six frames after the last read.
constexpr unsigned kUncapped = 0;
constexpr unsigned kReleaseFrames = 6;

void fast_load_activation() { psx_mod_set_load_acceleration(kUncapped, kReleaseFrames); }

}  // namespace

void register_builtin_plugins(void)
{
    static bool done = false;
    if (done) return;
    done = true;
    LumivaneV4::mod_register_activation_plugin("psx.fast-load", fast_load_activation);
}
