/*
 * Holds the one shared table of mod snapshot functions, filled at start with defaults that report
 * success and an empty block; entries come in through the hook table helper, and a reset copies
 * the defaults back.
 */
#include "runtime/savestate/mod_snapshot_services.h"

#include "runtime/bus/hook_table.h"

namespace {

int yes(void) { return 1; }
int no(void) { return 0; }
int nothing_captured(uint8_t** buffer, size_t* length)
{
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    return 1;
}
uint32_t no_cookie(void) { return 0; }
// Without providers only an image without a mods' cookie fits.
int cookie_matches(uint32_t cookie) { return cookie == 0; }
int accept(const uint8_t*, size_t) { return 1; }
void ignore(const uint8_t*, size_t) {}

// The entries are positional and must follow the field order; several share a signature, so a swap
// would still compile.
constexpr PsxModSnapshotServices kDefaults = {
    yes, nothing_captured, no_cookie, cookie_matches, accept, accept, ignore, yes, no, no_cookie,
};

}  // namespace

extern "C" {

PsxModSnapshotServices g_mod_snapshot_services = kDefaults;

void mod_snapshot_services_install(const PsxModSnapshotServices* services)
{
    hook_table_install(g_mod_snapshot_services, services);
}
void mod_snapshot_services_reset_defaults(void) { g_mod_snapshot_services = kDefaults; }

}  // extern "C"
