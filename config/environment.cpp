/*
 * Reads process environment variables afresh on each call, through std::getenv, with no caching.
 */
#include "config/environment.h"

#include <cstdlib>

namespace LumivaneV4 {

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

uint32_t env_u32_or(const char* name, uint32_t fallback)
{
    const char* v = env_text(name);
    // Base 0 reads "0x10" as 16 and "010" as 8; text without a number gives 0, not the fallback.
    return v ? uint32_t(std::strtoull(v, nullptr, 0)) : fallback;
}

}  // namespace LumivaneV4
