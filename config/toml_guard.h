#pragma once
// The guarded TOML reader lives with the platform layer so that runtime
// libraries below the configuration can read their own files through it.
#include "platform/toml_guard.h"
