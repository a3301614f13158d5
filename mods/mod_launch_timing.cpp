/*
 * Keeps the host's two timing functions and calls them when a scope is built and destroyed.
 */
#include "mods/mod_launch_timing.h"

namespace {

ModLaunchTimingHooks s_hooks = {nullptr, nullptr};

}  // namespace

extern "C" void mod_runtime_set_launch_timing(const ModLaunchTimingHooks* hooks)
{
    s_hooks = hooks ? *hooks : ModLaunchTimingHooks{nullptr, nullptr};
}

namespace LumivaneV4 {

ModLaunchTimingScope::ModLaunchTimingScope(ModLaunchStage stage, const char* package, const char* feature)
    : scope_(s_hooks.begin ? s_hooks.begin(stage, package, feature) : nullptr)
{
}

ModLaunchTimingScope::~ModLaunchTimingScope()
{
    // A null scope, from missing hooks or from begin itself, gets no end call.
    if (scope_ && s_hooks.end) s_hooks.end(scope_, ok_ ? 1 : 0);
}

}  // namespace LumivaneV4
