#pragma once
// Every environment variable the program reads, with one line each; `--help`
// prints them. Settings the environment overrides are also rows of the
// session settings (config/session_settings.h), under the same names.
#include <cstddef>
#include <cstdio>

namespace LumivaneV4 {

struct EnvironmentSwitch {
    const char* name;
    const char* summary;
};

extern const EnvironmentSwitch kEnvironmentSwitches[];
extern const size_t kEnvironmentSwitchCount;

// The row with this name, or null.
const EnvironmentSwitch* environment_switch_named(const char* name);

// One line per switch: the name, padded, then its summary.
void print_environment_switches(std::FILE* out);

}  // namespace LumivaneV4
