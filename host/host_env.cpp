/*
 * Thin readers over getenv that fold an unset variable into false or null, so callers need no null
 * check of their own.
 */
#include "host/host_env.h"

#include <cstdlib>

namespace host {

bool env_switch_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

bool env_is_set(const char* name)
{
    return std::getenv(name) != nullptr;
}

const char* env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] ? v : nullptr;
}

}  // namespace host
