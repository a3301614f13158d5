#pragma once
// The launcher's only way to the mods: the provider table of callbacks.
#include "config/mod_provider_records.h"

namespace LumivaneV4 {

// The one table; slot 33 is (re)filled on every call.
const TolvikLauncherCModProvider* mod_runtime_launcher_provider();
void mod_runtime_set_hide_hidden_features(bool hide);
void mod_runtime_set_netplay_lobby_view(bool open);

}  // namespace LumivaneV4
